// Window timer 19 (the remote panels' control timer) through the engine's
// main loop: a controller's time limit runs out on the server's clock, the
// application window's timer fires in a main-loop pass, the application's
// event handler runs the control time-out, and the controller is told that
// its control ended.

#include "mgsource/main/window.h"
#include "qxapi/window.h"
#include "qxsource/app/apphandler.h"
#include "qxsource/vi/appevent.h"
#include "tests/qxsource/hostproto/fpmsg_fixture.h"
#include "tests/support/wait_until.h"

namespace qxtest {
namespace {

// The application window's handler: timers go to the application's own
// handler (as the engine's), the remote panels' events to their server.
int32 AppWindowHandler(WEventRec* ev, void*) {
    if (ev && ev->kind == kWEvTimer) return AppEventHandler(ev, nullptr);
    FPHandleAppEvent(ev);
    return 0;
}

class FPControlTimerTest : public FPMsgTest {
protected:
    void TearDown() override {
        AppHandlerPartOn(AppHandlerPart::kControlTimer, false);
        if (mWindows) WEndWindows();
        FPMsgTest::TearDown();
    }
    // Main-loop passes (the manager's loop, not the tests' stand-in) until
    // pred holds; false when the deadline passes first.
    template <typename Pred> bool Loop(Pred pred) {
        return WaitUntil(pred, kWaitMs, [] {
            OccurRunPendingHere(); // this thread's occurrences: the window timers' handler
            WMainLoop(0, 0);
            FPPWriteAllPendingMsges();
            std::this_thread::sleep_for(std::chrono::microseconds(200));
        });
    }
    bool mWindows = false;
};

TEST_F(FPControlTimerTest, AControlLimitRunsOutWhenTheMainLoopsWindowTimerFires) {
    TestVI* t = PanelVI("fpv.vi");
    ASSERT_NE(t, nullptr);
    ASSERT_EQ(WInitWindows(), kMgErrNone);
    mWindows = true;
    const WindowRef app = WWindowFromValue(kWAppWindow);
    WSetEventHandler(app, &AppWindowHandler);
    // As the remote-panel server's start-up step does.
    AppHandlerPartOn(AppHandlerPart::kControlTimer, true);

    Seat a{"a", kInControl}, b{"b"};
    ASSERT_NO_FATAL_FAILURE(Attach("fpv.vi", {&a, &b}));
    RPPacket p;
    // B asks: A's clock starts with the default limit and timer 19 with it.
    ASSERT_TRUE(C([&] { return b->Send(10, b.ref), b->WaitFor(26, &p); }));
    EXPECT_EQ(p.Word(5), 1);
    ASSERT_TRUE(Expect(a, 58, &p));
    EXPECT_EQ(p.Word(5), 300);
    ASSERT_GT(ControlTimerSecs(), 0);

    // The limit passes on the server's clock; the timer is brought forward
    // so that the loop need not wait out the real seconds.
    gNow += 301;
    ASSERT_TRUE(WKillTimer(app, kFPControlTimerId));
    ASSERT_TRUE(WStartTimer(app, 1, kFPControlTimerId));
    EXPECT_EQ(StatusOf(t, a.ref), kFPStatusControlling);
    // Only the main loop runs now: its timer fires and the time-out follows.
    ASSERT_TRUE(Loop([&] { return StatusOf(t, a.ref) == kFPStatusReleased; }));
    EXPECT_EQ(ControlTimerSecs(), -1); // no deadline left: not started again
    ASSERT_TRUE(Expect(a, 35, &p));
    EXPECT_EQ(p.Word(5), 0);
    EXPECT_EQ(StatusOf(t, b.ref), kFPStatusWaiting);
    a->Close();
    b->Close();
}

} // namespace
} // namespace qxtest
