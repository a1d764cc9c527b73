// Main loop, window records and window timers: the real loop fed by
// producer threads, timers served by the occurrence timer thread, deferred
// window destruction, quitting, loop depth and the hooks of a pass.

#include "mgsource/main/window.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "mgsource/debug/dbgtools.h"
#include "mgsource/main/wbackgroundseams.h"
#include "mgsource/main/whostseams.h"
#include "mgsource/main/wloopseams.h"
#include "mgsource/memory/memory.h"
#include "mgsource/threads/occurmgr.h"
#include "mgsource/threads/thread.h"
#include "mgsource/time/timemgr.h"
#include "qxdoorbell.h"
#include "tests/mgsource/mainloop_fixture.h"
#include "tests/support/report_capture.h"
#include "tests/support/seam_scope.h"

namespace {

using qxtest::PumpUntil;
using qxtest::SeamScope;
using WindowTest = qxtest::MainLoopFixture;

// Events a window's handler received (kind and first data word).
struct Received {
    std::vector<std::pair<int32, int32>> events;
    int32 Count(int32 kind) const {
        int32 n = 0;
        for (auto& e : events)
            n += e.first == kind;
        return n;
    }
};

int32 RecordEvent(WEventRec* ev, void* user) {
    int32 kind = ev->kind, data0 = 0;
    std::memcpy(&data0, reinterpret_cast<const char*>(ev) + offsetof(WEventRec, data), 4);
    static_cast<Received*>(user)->events.emplace_back(kind, data0);
    return 0;
}

// The application window's handler records into got (the user data lives in
// the record; WSetEventHandler sets only the handler).
void RecordAppEvents(Received* got) {
    WSetEventHandler(WWindowFromValue(kWAppWindow), RecordEvent);
    (*WGetAppWindow())->userData = got;
}

WEventRec Ev(int32 kind, WindowRef window, int32 data0 = 0) {
    WEventRec ev{};
    ev.kind = kind;
    ev.window = window;
    ev.data[0] = data0;
    return ev;
}

// ---- The loop fed by producers ------------------------------------------------------

struct Feed {
    static constexpr int kProducers = 4;
    static constexpr int kEach = 500;
    std::vector<int> next = std::vector<int>(kProducers, 0);
    std::atomic<int> received{0};
    bool inOrder = true;
    bool onMainThread = true;
};
Feed* gFeed = nullptr;

void Consume(int32 producer, int32 seq, int32, int32) {
    if (!ThIsMainThread()) gFeed->onMainThread = false;
    if (gFeed->next[producer] != seq) gFeed->inOrder = false;
    gFeed->next[producer] = seq + 1;
    if (++gFeed->received == Feed::kProducers * Feed::kEach) WQuit();
}

TEST_F(WindowTest, ProducerThreadsFeedTheRealMainLoop) {
    Feed feed;
    gFeed = &feed;
    std::vector<std::thread> producers;
    for (int p = 0; p < Feed::kProducers; ++p) {
        producers.emplace_back([p] {
            for (int i = 0; i < Feed::kEach; ++i)
                WPostProcEvent(Consume, 0, kWKeyFirst, p, i, 0, 0);
        });
    }
    // Runs until the last procedure calls WQuit; a watchdog ends a stuck loop.
    ThEvent finished = nullptr;
    ASSERT_EQ(ThEventCreate(&finished, nullptr, 0), kMgErrNone);
    std::thread watchdog([finished] {
        if (!ThEventWaitTimeout(finished, 20000))
            WPostProcEvent([](int32, int32, int32, int32) { WQuit(); }, 0, kWKeyFirst, 0, 0, 0, 0);
    });
    WMainLoop(1, 1);
    ThEventSignal(finished);
    watchdog.join();
    ThEventDestroy(finished);
    for (auto& t : producers)
        t.join();
    gFeed = nullptr;
    EXPECT_EQ(feed.received, Feed::kProducers * Feed::kEach);
    EXPECT_TRUE(feed.inOrder);
    EXPECT_TRUE(feed.onMainThread);
    EXPECT_TRUE(WQuitting());
    EXPECT_EQ(WMainLoop(1, 1), 0); // returns at once after WQuit
}

// The pause before a pass ends as soon as another thread posts: with a pause
// stretched to a minute, a procedure posted from a producer still runs at
// once. The producer posts again until the procedure has run, in case its
// first post came before the loop took its ticket (a merged post of an event
// already queued notes nothing new, so these are not merged).
ThEvent gRan = nullptr;
void RunAndQuit(int32, int32, int32, int32) {
    ThEventSignal(gRan);
    WQuit();
}

TEST_F(WindowTest, PauseEndsWhenAnotherThreadPostsWork) {
    ASSERT_EQ(ThEventCreate(&gRan, nullptr, 0), kMgErrNone);
    WSetLoopPause(60000);
    std::atomic<bool> ran{false};
    std::thread producer([&ran] {
        for (int i = 0; i < 100 && !ran; ++i) {
            WPostProcEvent(RunAndQuit, 0, kWKeyFirst, 0, 0, 0, 0);
            if (ThEventWaitTimeout(gRan, 100)) ran = true;
        }
        // Never leave the loop waiting out its minute.
        if (!ran) WPostProcEvent([](int32, int32, int32, int32) { WQuit(); }, 0, kWKeyFirst, 0, 0, 0, 0);
    });
    WMainLoop(1, 1);
    producer.join();
    WSetLoopPause(1);
    ThEventDestroy(gRan);
    gRan = nullptr;
    EXPECT_TRUE(ran);
}

// After a pass that asked for an answer that rings the loop (a read ahead
// through the RT proxy notes one), the pause spins for it before it sleeps.
// The answer, posted by another thread at once (it may land before the
// pause, while it spins or once it sleeps), still ends the pause at once,
// here a pause of a minute, round after round; a lost wake would leave the
// loop to the watchdog.
struct DueRounds {
    static constexpr int kRounds = 300;
    std::atomic<int> ran{0};
    ThEvent done = nullptr;
};
DueRounds* gDue = nullptr;

void AnswerArrives(int32 round, int32, int32, int32) {
    QxNoteAnswerDue(); // as a read ahead submitted in this pass does
    gDue->ran.store(round + 1);
    if (round + 1 == DueRounds::kRounds) {
        ThEventSignal(gDue->done);
        WQuit();
    }
}

TEST_F(WindowTest, APauseThatSpinsForAnAnswerDueStillEndsAtThePost) {
    DueRounds due;
    gDue = &due;
    ASSERT_EQ(ThEventCreate(&due.done, nullptr, 0), kMgErrNone);
    WSetLoopPause(60000);
    std::atomic<bool> stop{false};
    std::thread answers([&] {
        // The first post may come before the loop took its first ticket:
        // work noted before that ends no pause, so it is posted again every
        // 100 ms until it ran (a posted round that runs twice notes the same).
        // Each later post comes after the round before it ran, within a
        // pass or a pause of the loop: those are the ones that must end the
        // pause at once.
        while (due.ran.load() == 0 && !stop.load()) {
            WPostProcEvent(AnswerArrives, 0, kWKeyFirst, 0, 0, 0, 0);
            const auto posted = std::chrono::steady_clock::now();
            while (due.ran.load() == 0 && !stop.load() &&
                   std::chrono::steady_clock::now() - posted < std::chrono::milliseconds(100))
                std::this_thread::yield();
        }
        for (int r = 1; r < DueRounds::kRounds && !stop.load(); ++r) {
            WPostProcEvent(AnswerArrives, 0, kWKeyFirst, r, 0, 0, 0);
            while (due.ran.load() <= r && !stop.load())
                std::this_thread::yield();
        }
    });
    std::thread watchdog([&] {
        if (!ThEventWaitTimeout(due.done, 30000)) {
            stop.store(true);
            WPostProcEvent([](int32, int32, int32, int32) { WQuit(); }, 0, kWKeyFirst, 0, 0, 0, 0);
        }
    });
    WMainLoop(1, 1);
    stop.store(true);
    ThEventSignal(due.done);
    answers.join();
    watchdog.join();
    WSetLoopPause(1);
    ThEventDestroy(due.done);
    gDue = nullptr;
    EXPECT_EQ(due.ran.load(), DueRounds::kRounds);
    // Nobody posts: a wait after an answer due still ends at its interval,
    // and takes the note with it.
    QxNoteAnswerDue();
    const uInt32 ticket = WLoopTicket();
    WLoopWait(ticket, 1);
    EXPECT_FALSE(QxTakeAnswerDue());
}

TEST_F(WindowTest, AfterQuitOnlyStopAndDestructionAreDelivered) {
    Received app;
    RecordAppEvents(&app);
    static int procCalls = 0;
    procCalls = 0;
    WQuit();
    WPostProcEvent([](int32, int32, int32, int32) { ++procCalls; }, 0, kWKeyFirst, 0, 0, 0, 0);
    WEventRec stop = Ev(kWEvStop, WWindowFromValue(kWAppWindow));
    WEventRec other = Ev(5, WWindowFromValue(kWAppWindow));
    WEventQueuePost(&other, 0, kWKeyFirst);
    WEventQueuePost(&stop, 0, kWKeyFirst);
    WDispatchPendingEvents();
    EXPECT_EQ(procCalls, 0);
    ASSERT_EQ(app.events.size(), 1u);
    EXPECT_EQ(app.events[0].first, kWEvStop);
}

TEST_F(WindowTest, QuitDisconnectsTheHostAndQuitRequestIsMerged) {
    static int32 disconnectFlags = -1;
    static constexpr WHostSeams kHost{[]() -> Bool32 { return 0; }, [] {},
                                      [](int32 flags) -> MgErr {
                                          disconnectFlags = flags;
                                          return kMgErrNone;
                                      }};
    SeamScope host(gWHostSeams, &kHost);
    EXPECT_EQ(WPostQuitRequest(), kMgErrNone);
    EXPECT_EQ(WPostQuitRequest(), kMgErrNone);
    EXPECT_EQ(WEventQueueCount(), 1);
    Received app;
    RecordAppEvents(&app);
    WMainLoop(0, 0);
    ASSERT_EQ(app.events.size(), 1u);
    EXPECT_EQ(app.events[0].first, kWEvQuitReq);
    WQuit();
    EXPECT_EQ(disconnectFlags, 0);
}

// ---- Passes ---------------------------------------------------------------------------

struct PassLog {
    int passes = 0;
    int lastArg = -1;
    int32 depthSeen = 0;
    int status = 0;
};
PassLog* gPass = nullptr;

TEST_F(WindowTest, SinglePassRunsEveryStepOnce) {
    PassLog log;
    gPass = &log;
    static int writes = 0;
    writes = 0;
    static constexpr WBackgroundSeams kPass{[](int32 arg) {
                                                ++gPass->passes;
                                                gPass->lastArg = arg;
                                                gPass->depthSeen = WGetLoopDepth();
                                            },
                                            [] { return int32(gPass->status); }};
    SeamScope background(gWBackgroundSeams, &kPass);
    static constexpr WHostSeams kHost{[]() -> Bool32 { return 0; }, [] { ++writes; },
                                      [](int32) -> MgErr { return kMgErrNone; }};
    SeamScope host(gWHostSeams, &kHost);
    EXPECT_EQ(WMainLoop(0, 1), 0);
    EXPECT_EQ(log.passes, 1);
    EXPECT_EQ(log.lastArg, 1);
    EXPECT_EQ(log.depthSeen, 1);
    EXPECT_EQ(writes, 1);
    EXPECT_EQ(WGetLoopDepth(), 0);
    EXPECT_FALSE(WEventsPending());
    // More background work keeps the pending flag set.
    log.status = 2;
    WMainLoop(0, 7);
    EXPECT_EQ(log.passes, 2);
    EXPECT_EQ(log.lastArg, 7);
    EXPECT_TRUE(WEventsPending());
    // ThPumpMainLoop runs one pass on the main thread, none elsewhere.
    ThPumpMainLoop(3);
    EXPECT_EQ(log.passes, 3);
    std::thread([] { ThPumpMainLoop(3); }).join();
    EXPECT_EQ(log.passes, 3);
    gPass = nullptr;
}

TEST_F(WindowTest, PassDispatchesOnlyWhatWasQueuedWhenItBegan) {
    static int calls = 0;
    calls = 0;
    // Each procedure posts another: one pass takes only the first.
    WPostProcEvent(
        [](int32, int32, int32, int32) {
            ++calls;
            WPostProcEvent([](int32, int32, int32, int32) { ++calls; }, 0, kWKeyFirst, 0, 0, 0, 0);
        },
        0, kWKeyFirst, 0, 0, 0, 0);
    WMainLoop(0, 0);
    EXPECT_EQ(calls, 1);
    EXPECT_TRUE(WEventsPending());
    WMainLoop(0, 0);
    EXPECT_EQ(calls, 2);
    EXPECT_FALSE(WEventsPending());
}

TEST_F(WindowTest, RecordedAllocationFailureIsReportedAfterAnEvent) {
    qxtest::ReportCapture reports;
    MemRecordFailure(1 << 30, 0);
    WPostProcEvent([](int32, int32, int32, int32) {}, 0, kWKeyFirst, 0, 0, 0, 0);
    WMainLoop(0, 0);
    EXPECT_FALSE(MemGetFailure(nullptr));
    EXPECT_EQ(reports.Count("Not enough memory to complete this operation."), 1);
}

TEST_F(WindowTest, EventAvailRunsTheMainThreadsHandlersAndReportsWork) {
    static int ran = 0;
    ran = 0;
    Occurrence occ = AllocOccur();
    OccurHdlr h = AllocOccurHdlr(
        occ, [](void*) { ++ran; }, nullptr, nullptr);
    OnOccurrence(h, 1);
    Occur(occ);
    EXPECT_FALSE(WEventAvail());
    EXPECT_EQ(ran, 1);
    int32 savedDepth = 0, savedModal = 0;
    WModalEnterLeave(1, &savedDepth, &savedModal, nullptr);
    EXPECT_TRUE(WEventAvail()); // a modal section is open
    WModalEnterLeave(0, &savedDepth, &savedModal, nullptr);
    static Bool32 hostWrites;
    hostWrites = 1;
    static constexpr WHostSeams kHost{[] { return hostWrites; }, [] {}, [](int32) -> MgErr { return kMgErrNone; }};
    SeamScope host(gWHostSeams, &kHost);
    EXPECT_TRUE(WEventAvail());
    hostWrites = 0;
    EXPECT_FALSE(WEventAvail());
    WPostQuitRequest();
    EXPECT_TRUE(WEventAvail());
    DeallocOccurHdlr(h);
    DeallocOccur(occ);
}

TEST_F(WindowTest, KeyModeThreeFollowsTheLoopDepth) {
    static std::vector<int32> keys;
    keys.clear();
    WEventQueueSetFilter([](const WEventQueueRec* rec) -> Bool32 {
        if (rec->ev.kind == 77) keys.push_back(int32(rec->key));
        return rec->ev.kind == 77;
    });
    // Posted at depth 0, 1 (inside a pass) and 3 (a pass nested two deep).
    WEventRec ev = Ev(77, WWindowFromValue(kWAppWindow));
    WEventQueueAdd(&ev, 0, kWKeyOuter);
    WPostProcEvent(
        [](int32, int32, int32, int32) {
            WEventRec e = Ev(77, WWindowFromValue(kWAppWindow));
            WEventQueueAdd(&e, 0, kWKeyOuter);
            int32 saved[2];
            WModalEnterLeave(1, &saved[0], &saved[1], nullptr);
            EXPECT_EQ(WGetLoopDepth(), 0);
            WModalEnterLeave(0, &saved[0], &saved[1], nullptr);
            EXPECT_EQ(WGetLoopDepth(), 1);
            WNativeDialogEnter();
            WNativeDialogEnter(); // reported, still counted
            EXPECT_EQ(WGetLoopDepth(), 3);
            EXPECT_FALSE(WIsAtRootLevel());
            WEventQueueAdd(&e, 0, kWKeyOuter);
            WNativeDialogRestore();
            WNativeDialogRestore();
        },
        0, kWKeyFirst, 0, 0, 0, 0);
    WMainLoop(0, 0);
    WEventQueueSetFilter(nullptr);
    WEventQueueSetFilter([](const WEventQueueRec* rec) -> Bool32 {
        if (rec->ev.kind == 77) keys.push_back(int32(rec->key));
        return 1;
    });
    keys.clear();
    WEventQueueCount();
    EXPECT_EQ(keys, (std::vector<int32>{1, 1, 2}));
    EXPECT_TRUE(WIsAtRootLevel());
}

TEST_F(WindowTest, LoopModeChangesAskForTheirMessageOnlyWhenEventsArePending) {
    static std::vector<std::pair<Bool32, int32>> messages;
    messages.clear();
    static constexpr WLoopModeSeams kUI{[](Bool32 post, int32 message) { messages.emplace_back(post, message); }};
    qxtest::SeamScope ui(gWLoopModeSeams, &kUI);
    EXPECT_EQ(WSetLoopMode(0), 0);
    EXPECT_EQ(WSetLoopMode(3), 0); // already 3
    EXPECT_EQ(WSetLoopMode(4), 3); // nothing pending: no message
    EXPECT_TRUE(messages.empty());
    WNoteEventPending();
    EXPECT_EQ(WSetLoopMode(3), 4);
    EXPECT_EQ(WSetLoopMode(4), 3); // the first message is still outstanding
    WLoopModeMessageDone();
    EXPECT_EQ(WSetLoopMode(3), 4);
    EXPECT_EQ(messages, (std::vector<std::pair<Bool32, int32>>{{1, 1027}, {1, 1027}}));
    WLoopModeMessageDone();
    EXPECT_EQ(WSetLoopMode(4), 3);
    EXPECT_EQ(messages.back(), (std::pair<Bool32, int32>{0, 768}));
}

// ---- Windows --------------------------------------------------------------------------

TEST_F(WindowTest, StartUpMakesTwoManagerWindows) {
    WindowRef current = WGetCurrentWindow(), app = WGetAppWindow();
    ASSERT_NE(current, nullptr);
    ASSERT_NE(app, nullptr);
    EXPECT_NE(current, app);
    EXPECT_EQ(WGetStyle(current), kWStyleManager);
    EXPECT_EQ(WGetStyle(WWindowFromValue(kWAppWindow)), kWStyleManager);
    EXPECT_FALSE(WHasOwner(app));
    EXPECT_EQ(WInitWindows(), kMgErrNone); // a second start changes nothing
    EXPECT_EQ(WGetAppWindow(), app);
}

TEST_F(WindowTest, DestroyedWindowsEventsArePurgedAndItsRecordFreed) {
    Received got;
    WindowRef w = WCreate(0, RecordEvent, &got, 5);
    ASSERT_TRUE(WIsLiveWindow(w));
    for (int i = 0; i < 3; ++i) {
        WEventRec ev = Ev(40 + i, w);
        WEventQueuePost(&ev, 0, kWKeyLast);
    }
    Received app;
    RecordAppEvents(&app);
    WEventRec appEv = Ev(50, WWindowFromValue(kWAppWindow));
    WEventQueuePost(&appEv, 0, kWKeyLast);
    WDestroy(w);
    EXPECT_TRUE(WIsLiveWindow(w)); // freed only when its -134 event is handled
    ASSERT_TRUE(PumpUntil([&] { return !WIsLiveWindow(w) && app.Count(50) == 1; }));
    EXPECT_TRUE(got.events.empty());
    // An event posted late through a stale reference is dropped.
    qxtest::ReportCapture reports;
    WEventRec late = Ev(41, w);
    WEventQueuePost(&late, 0, kWKeyLast);
    WMainLoop(0, 0);
    EXPECT_TRUE(got.events.empty());
    EXPECT_EQ(reports.Count("event 41 for an unknown window dropped", kDbgWarn), 1);
}

TEST_F(WindowTest, ActiveWindowIsFreedOnlyOnceNoLongerActive) {
    WindowRef w = WCreate(0, nullptr, nullptr, 0);
    WSetActiveWindow(w);
    WDestroy(w);
    for (int i = 0; i < 5; ++i)
        WMainLoop(0, 0);
    EXPECT_TRUE(WIsLiveWindow(w)); // the -134 event keeps coming back
    WSetActiveWindow(nullptr);
    ASSERT_TRUE(PumpUntil([&] { return !WIsLiveWindow(w); }));
}

TEST_F(WindowTest, BusyWindowIsReportedAndKept) {
    qxtest::ReportCapture reports;
    WindowRef w = WCreate(0, nullptr, nullptr, 0);
    (*w)->busy = 1;
    WDestroy(w);
    WMainLoop(0, 0);
    EXPECT_TRUE(WIsLiveWindow(w));
    EXPECT_EQ(reports.Count("destroyed window " + std::to_string((*w)->id) + " is still busy; record kept", kDbgWarn),
              1);
    // The kept record stays for good; the test frees it (no longer busy,
    // destroyed afresh) so that it leaves no record behind.
    (*w)->busy = 0;
    (*w)->destroyed = 0;
    WDestroy(w);
    ASSERT_TRUE(PumpUntil([&] { return !WIsLiveWindow(w); }));
}

TEST_F(WindowTest, DestroyingTheTrackingWindowIsReported) {
    qxtest::ReportCapture reports;
    WindowRef w = WCreate(0, nullptr, nullptr, 0);
    WEventRec down = Ev(1, w);
    WEventQueuePost(&down, 0, kWKeyFirst);
    WMainLoop(0, 0);
    WDestroy(w);
    EXPECT_EQ(reports.Count("WDestroy called on tracking window."), 1);
    ASSERT_TRUE(PumpUntil([&] { return !WIsLiveWindow(w); }));
}

TEST_F(WindowTest, MouseUpGoesToTheTrackedWindow) {
    Received a, b;
    WindowRef wa = WCreate(0, RecordEvent, &a, 0);
    WindowRef wb = WCreate(0, RecordEvent, &b, 0);
    WEventRec down = Ev(1, wa), up = Ev(2, wb), again = Ev(2, wb);
    WEventQueuePost(&down, 0, kWKeyFirst);
    WEventQueuePost(&up, 0, kWKeyFirst);
    WEventQueuePost(&again, 0, kWKeyFirst);
    WMainLoop(0, 0);
    EXPECT_EQ(a.events.size(), 2u); // the down and the first up
    EXPECT_EQ(b.events.size(), 1u);
    WDestroy(wa);
    WDestroy(wb);
}

TEST_F(WindowTest, ExitDestroysOpenWindowsButKeepsThoseMarkedToStay) {
    WindowRef plain = WCreate(0, nullptr, nullptr, 0);
    WindowRef unlisted = WCreate(kWStyleUnlisted, nullptr, nullptr, 0);
    WindowRef kept = WCreate(kWStyleKeepAtExit, nullptr, nullptr, 0);
    WindowRef gone = WCreate(0, nullptr, nullptr, 0);
    WDestroy(gone); // queued before the end
    WEndWindows();
    EXPECT_FALSE(WIsLiveWindow(plain));
    EXPECT_FALSE(WIsLiveWindow(gone));
    EXPECT_TRUE(WIsLiveWindow(unlisted)); // not on the window list
    EXPECT_TRUE(WIsLiveWindow(kept));
    EXPECT_EQ(WGetCurrentWindow(), nullptr);
    EXPECT_EQ(WGetAppWindow(), nullptr);
    EXPECT_EQ(WEventQueuePurgeKind(kWEvDestroyed), 0); // every destruction finished
    ASSERT_EQ(WInitWindows(), kMgErrNone);
    // The two that stayed go now, so that no window of this test outlives it
    // in a process that runs further tests.
    WDestroy(unlisted);
    WDestroy(kept);
    WEndWindows();
    EXPECT_FALSE(WIsLiveWindow(unlisted));
    EXPECT_FALSE(WIsLiveWindow(kept));
    ASSERT_EQ(WInitWindows(), kMgErrNone);
}

// ---- Timers ---------------------------------------------------------------------------

TEST_F(WindowTest, TimersFireInDueOrder) {
    Received got;
    WindowRef w = WCreate(0, RecordEvent, &got, 0);
    // Due times far apart: on a loaded machine the starts themselves may
    // be tens of milliseconds apart.
    const int32 delays[] = {600, 200, 400};
    for (int32 d : delays)
        EXPECT_TRUE(WStartTimer(w, d, d));
    EXPECT_EQ(WTimerCount(), 3);
    ASSERT_TRUE(PumpUntil([&] { return got.Count(kWEvTimer) == 3; }));
    std::vector<int32> ids;
    for (auto& e : got.events)
        if (e.first == kWEvTimer) ids.push_back(e.second);
    EXPECT_EQ(ids, (std::vector<int32>{200, 400, 600}));
    EXPECT_EQ(WTimerCount(), 0);
    WDestroy(w);
}

TEST_F(WindowTest, SameTimerTwiceKeepsTheFirstDueTime) {
    Received got;
    WindowRef w = WCreate(0, RecordEvent, &got, 0);
    EXPECT_TRUE(WStartTimer(w, 10, 1));
    EXPECT_FALSE(WStartTimer(w, 100000, 1)); // would never fire in this test
    EXPECT_TRUE(WStartTimer(w, 15, 2));
    ASSERT_TRUE(PumpUntil([&] { return got.Count(kWEvTimer) == 2; }));
    EXPECT_EQ(got.events[0].second, 1);
    EXPECT_EQ(got.events[1].second, 2);
    WDestroy(w);
}

TEST_F(WindowTest, KilledTimersAndTimersOfDestroyedWindowsNeverFire) {
    Received got, app;
    RecordAppEvents(&app);
    WindowRef w = WCreate(0, RecordEvent, &got, 0);
    WStartTimer(w, 5, 1);
    WStartTimer(w, 6, 2);
    WStartTimer(w, 7, 3);
    EXPECT_TRUE(WKillTimer(w, 2));
    EXPECT_FALSE(WKillTimer(w, 2));
    WindowRef doomed = WCreate(0, RecordEvent, &got, 0);
    WStartTimer(doomed, 5, 9);
    WDestroy(doomed);
    // A later application timer marks the end of the observation.
    WStartTimer(WWindowFromValue(kWAppWindow), 40, 100);
    ASSERT_TRUE(PumpUntil([&] { return app.Count(kWEvTimer) == 1; }));
    std::vector<int32> ids;
    for (auto& e : got.events)
        ids.push_back(e.second);
    EXPECT_EQ(ids, (std::vector<int32>{1, 3}));
    EXPECT_FALSE(WKillTimer(w, -1));
    WDestroy(w);
}

TEST_F(WindowTest, KillTimerWithAnyIdRemovesEachOfTheWindowsTimers) {
    WindowRef w = WCreate(0, nullptr, nullptr, 0);
    for (int32 id = 1; id <= 9; ++id)
        EXPECT_TRUE(WStartTimer(w, 100000 + id, id));
    WStartTimer(WWindowFromValue(kWAppWindow), 100000, 1);
    EXPECT_EQ(WTimerCount(), 10);
    int removed = 0;
    while (WKillTimer(w, -1) && removed < 100)
        ++removed;
    EXPECT_EQ(removed, 9);
    EXPECT_EQ(WTimerCount(), 1);
    EXPECT_TRUE(WKillTimer(WWindowFromValue(kWAppWindow), 1));
    WDestroy(w);
}

TEST_F(WindowTest, TimersOfTheApplicationWindowMayStartOnAnyThread) {
    qxtest::ReportCapture reports;
    Received app;
    RecordAppEvents(&app);
    std::thread([] {
        for (int32 id = 1; id <= 3; ++id)
            WStartTimer(WWindowFromValue(kWAppWindow), 3 * id, id);
    }).join();
    ASSERT_TRUE(PumpUntil([&] { return app.Count(kWEvTimer) == 3; }));
    EXPECT_TRUE(reports.Reports().empty());
}

TEST_F(WindowTest, NegativeTimerIdsAreNotPosted) {
    qxtest::ReportCapture reports;
    Received got, app;
    RecordAppEvents(&app);
    WindowRef w = WCreate(0, RecordEvent, &got, 0);
    WStartTimer(w, 1, -5);
    WStartTimer(WWindowFromValue(kWAppWindow), 1, -6);
    WStartTimer(WWindowFromValue(kWAppWindow), 20, 1);
    ASSERT_TRUE(PumpUntil([&] { return app.Count(kWEvTimer) == 1; }));
    EXPECT_TRUE(got.events.empty());
    EXPECT_EQ(reports.Count("timerId= -5", kDbgWarn), 1);
    EXPECT_EQ(reports.Count("timerId= -6"), 0);
    WDestroy(w);
}

// ---- Stubs ----------------------------------------------------------------------------

TEST_F(WindowTest, StubsAnswerTheTargetsFixedValues) {
    uChar buf[256];
    GetOSName(buf);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(buf + 1), buf[0]), "PharLap");
    GetOSVersionString(buf);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(buf + 1), buf[0]), "4.0");
    for (int32 n : {0, 1, 99})
        EXPECT_EQ(GetNthNamedItemStub(n), kMgErrNotSupported);
    WRunStateStub();
    qxtest::ReportCapture reports;
    std::thread([] {
        WNativeNonUIDialogSetup();
        WNativeNonUIDialogRestore();
    }).join();
    EXPECT_EQ(reports.Reports().size(), 2u);
}

} // namespace
