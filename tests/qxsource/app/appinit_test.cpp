// The application side of start-up: the event filter before and after the
// application's initialisation, quit requests in each state of the
// application, the start event's initialisation, and the globals record.

#include <gtest/gtest.h>

#include "mgsource/main/eventq.h"
#include "mgsource/main/mginit.h"
#include "mgsource/main/window.h"
#include "platform/drives.h"
#include "qxsource/app/appinit.h"
#include "qxsource/app/appstartseams.h"
#include "tests/support/seam_scope.h"
#include "tests/support/target_root.h"

namespace {

// Each case begins with the manager initialised over a temporary target root and the globals set,
// but with no start event sent. The cases then move the application on with MGSendStartEvent,
// AppRequestQuit and MGSendStopEvent, and read the outcome from the quit flag, the exit code and
// the event queue. That state outlives a case, so TearDown has to unwind it.
class AppInitTest : public ::testing::Test {
protected:
    void SetUp() override {
        pl::SetTargetRoot(mRoot.Dir().c_str());
        // A failed assertion here skips the case's body but not TearDown, which copes with an init
        // count of zero.
        ASSERT_EQ(MGInit(nullptr, nullptr), kMgErrNone);
        AppInitGlobals("qxengine");
    }
    void TearDown() override {
        mStart.Restore();
        // Unwinds however many initialisations are still counted, so the next case starts from
        // zero.
        while (MGInitCount() > 0)
            MGExit();
        WEventQueueSetFilter(nullptr);
    }
    // Queued records of a kind (the filter may hold them back).
    static int32 Queued(int32 kind) {
        struct Match {
            int32 kind;
            int32 n;
        } m{kind, 0};
        // The purge serves as a walk over the queue: the callback answers 0 for each record, so
        // counting removes nothing. The count travels through the data pointer because a plain
        // function pointer cannot capture.
        WEventQueuePurge(
            [](const WEventRec* ev, void* data) -> Bool32 {
                auto* mm = static_cast<Match*>(data);
                if (ev->kind == mm->kind) ++mm->n;
                return 0;
            },
            &m);
        return m.n;
    }
    qxtest::TempTargetRoot mRoot;
    // A case's own check at the end of the start, put back in TearDown.
    qxtest::SeamOverride<AppStartSeams> mStart{gAppStartSeams};
};

WEventQueueRec Rec(int32 kind, int32 key = 1) {
    WEventQueueRec r{};
    r.key = key;
    r.ev.kind = kind;
    r.ev.window = WWindowFromValue(kWAppWindow);
    return r;
}

TEST_F(AppInitTest, AppEventFilterHoldsBackAllButAFewKindsUntilTheApplicationIsInitialised) {
    // The filter answers 0 to let a record through and 1 to hold it back, so early=true expects 0
    // in the first pass.
    struct {
        int32 kind;
        bool early; // passes before MGQuit
    } cases[] = {{40, true},           {kWEvStart, true},  {kWEvDestroyed, true},  {kWEvOpenDoc, false},
                 {kWEvQuitReq, false}, {kWEvTimer, false}, {kWEvEndLaunch, false}, {kWEvProc, false}};
    for (auto& c : cases) {
        WEventQueueRec r = Rec(c.kind);
        EXPECT_EQ(AppEventFilter(&r), c.early ? 0 : 1) << c.kind;
    }
    // No start event is sent in this case; MGQuit alone opens the filter for all eight kinds.
    MGQuit(0);
    for (auto& c : cases) {
        WEventQueueRec r = Rec(c.kind);
        EXPECT_EQ(AppEventFilter(&r), 0) << c.kind;
    }
    // A null record is held back even now that the filter is open.
    EXPECT_EQ(AppEventFilter(nullptr), 1);
}

TEST_F(AppInitTest, StartEventRunsTheInitialisationAndMarksTheApplicationInitialised) {
    // The error text exists only between start and stop here, so its lock shows whether the
    // initialisation and the shutdown really ran.
    EXPECT_EQ(AppErrorTextLock(), nullptr);
    EXPECT_EQ(MGSendStartEvent(false), 0);
    EXPECT_TRUE(MGIsInitialised());
    EXPECT_FALSE(WQuitting());
    EXPECT_NE(AppErrorTextLock(), nullptr);
    EXPECT_NE(WGetAppWindow(), nullptr);
    // The stop event runs the shutdown.
    MGSendStopEvent();
    EXPECT_EQ(AppErrorTextLock(), nullptr);
}

TEST_F(AppInitTest, FailedInitialisationQuitsWithItsError) {
    // The replaced check fails the start; its error must come back both as the event's result and
    // as the exit code.
    mStart.Use({[]() -> MgErr { return kMgErrGeneric; }});
    EXPECT_EQ(MGSendStartEvent(false), kMgErrGeneric);
    EXPECT_TRUE(WQuitting());
    EXPECT_EQ(MGExitCode(), kMgErrGeneric);
}

TEST_F(AppInitTest, QuitRequestBeforeTheApplicationRunsIsHonouredWhenItsInitialisationEnds) {
    // The request is remembered rather than queued: there is no record and no quit until the start
    // event, which itself still succeeds with 0.
    AppRequestQuit();
    EXPECT_EQ(Queued(kWEvQuitReq), 0);
    EXPECT_FALSE(WQuitting());
    EXPECT_EQ(MGSendStartEvent(false), 0);
    EXPECT_TRUE(WQuitting());
}

TEST_F(AppInitTest, QuitRequestWhileRunningIsPostedAndEndsTheMainLoop) {
    ASSERT_EQ(MGSendStartEvent(false), 0);
    AppRequestQuit();
    EXPECT_EQ(Queued(kWEvQuitReq), 1);
    EXPECT_FALSE(WQuitting());
    // The loop takes the request; the handler quits; the loop ends.
    WMainLoop(1, 1);
    EXPECT_TRUE(WQuitting());
    EXPECT_EQ(Queued(kWEvQuitReq), 0);
}

TEST_F(AppInitTest, QuitRequestAfterTheStopEventIsIgnored) {
    ASSERT_EQ(MGSendStartEvent(false), 0);
    MGSendStopEvent();
    AppRequestQuit();
    EXPECT_EQ(Queued(kWEvQuitReq), 0);
}

TEST(AppInitDeathTest, EmptyApplicationFileNameIsACallerError) {
    // The threadsafe style runs each death test in a freshly executed child process. The empty
    // pattern accepts any error output, so only exit code 1 is checked.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(AppInitGlobals(""), ::testing::ExitedWithCode(1), "");
    EXPECT_EXIT(AppInitGlobals(nullptr), ::testing::ExitedWithCode(1), "");
}

TEST_F(AppInitTest, GlobalsRecordNameVersionAndHandler) {
    const MGAppGlobals& g = MGGetAppGlobals();
    EXPECT_STREQ(g.appName, "qxrt");
    // The version is a Pascal string: byte 0 holds the length, 6 for "7.0b61", and the text starts
    // at byte 1.
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(g.appVersion + 1), g.appVersion[0]), "7.0b61");
    EXPECT_EQ(g.eventHandler, &AppEventHandler);
}

} // namespace
