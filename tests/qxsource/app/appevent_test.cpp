// The application event handler on a started application: every internal
// sub-kind reaches its handler with its parameters, unknown ones are
// reported, messages posted before the start wait for it, messages posted
// from other threads while the application stops are dropped with a report
// and never run, the nesting level of posts, timers, the purge matchers and
// the status log.

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "qxsource/app/apphandler.h"
#include "qxsource/app/apphandlerseams.h"
#include "qxsource/app/appscheduleseams.h"
#include "qxsource/exec/execrecords.h"
#include "qxsource/exec/vistate.h"
#include "qxsource/vi/appconfig.h"
#include "qxsource/vi/appevent.h"
#include "qxsource/vi/appfolders.h"
#include "qxsource/vi/viobj.h"
#include "tests/qxsource/app/app_env.h"

namespace {

using qxtest::AppEnv;

// What the recording handler saw.
struct Seen {
    int32 subKind = -1;
    int32 p[8] = {};
    int32 calls = 0;
};
Seen gSeen;

void Record(const AppInternalMsg& m) {
    gSeen.subKind = m.subKind;
    for (int32 i = 1; i <= 7; ++i)
        gSeen.p[i] = m.p[i];
    ++gSeen.calls;
}

// The one sub-kind (and timer 18) whose routine a test watches; the others
// run as the application's handler has them.
int32 gWatchedKind = -1;
AppInternalProc gWatchedProc = nullptr;
AppTimerProc gWatchedTimer = nullptr;
AppInternalProc WatchedInternal(int32 subKind) {
    return subKind == gWatchedKind ? gWatchedProc : AppHandlerFor(subKind);
}
AppTimerProc WatchedTimer(int32 timerId) {
    return timerId == 18 && gWatchedTimer ? gWatchedTimer : AppTimerFor(timerId);
}
constexpr AppHandlerSeams kWatched = {&WatchedInternal, &WatchedTimer};

const int32 kSubKinds[] = {1,  2,  3,  6,  7,  8,  9,  10, 11, 12, 13, 14, 15, 16,
                           17, 18, 19, 21, 22, 23, 25, 29, 34, 35, 36, 42, 46, 50};

class AppEvents : public AppEnv {
protected:
    void SetUp() override {
        AppEnv::SetUp();
        gSeen = Seen{};
    }
    void TearDown() override {
        Watch(-1, nullptr);
        gWatchedTimer = nullptr;
        mSchedule.Restore();
        AppSetNestingLevel(0);
        AppEnv::TearDown();
    }
    static void Watch(int32 subKind, AppInternalProc proc) {
        gWatchedKind = subKind;
        gWatchedProc = proc;
    }
    qxtest::SeamOverride<AppScheduleSeams> mSchedule{gAppScheduleSeams};
    qxtest::SeamScope<AppHandlerSeams> mHandlers{gAppHandlerSeams, &kWatched};
};

class AppSubKinds : public AppEvents, public ::testing::WithParamInterface<int32> {};

TEST_P(AppSubKinds, EachSubKindReachesItsHandlerWithItsParameters) {
    const int32 k = GetParam();
    ASSERT_EQ(Start(), kMgErrNone);
    EXPECT_TRUE(AppInternalSubKindKnown(k));
    Watch(k, &Record);
    ASSERT_EQ(PostInternalAppEvent(kWAppWindow, k, 11, 22, 33, 44, 55, 0, kWKeyLast, 1), kMgErrNone);
    WDispatchPendingEvents();
    EXPECT_EQ(gSeen.calls, 1);
    EXPECT_EQ(gSeen.subKind, k);
    EXPECT_EQ(gSeen.p[1], 11);
    EXPECT_EQ(gSeen.p[5], 55);
    // Kind +1000 is the same message.
    WEventRec e{};
    e.kind = kAppEvInternalAlt;
    e.window = WWindowFromValue(kWAppWindow);
    e.data[0] = k;
    e.data[1] = 7;
    ASSERT_EQ(WPostEvent(&e, 0, kWKeyLast), kMgErrNone);
    WDispatchPendingEvents();
    EXPECT_EQ(gSeen.calls, 2);
    EXPECT_EQ(gSeen.p[1], 7);
}

INSTANTIATE_TEST_SUITE_P(Table, AppSubKinds, ::testing::ValuesIn(kSubKinds));

TEST_F(AppEvents, UnknownSubKindsAreReportedAndIgnored) {
    ASSERT_EQ(Start(), kMgErrNone);
    for (int32 k : {0, 4, 5, 20, 99, -3}) {
        EXPECT_FALSE(AppInternalSubKindKnown(k)) << k;
        ASSERT_EQ(PostInternalAppEvent(kWAppWindow, k, 0, 0, 0, 0, 0, 0, kWKeyLast, 1), kMgErrNone);
        WDispatchPendingEvents();
        EXPECT_TRUE(Reported("internal message of unknown sub-kind " + std::to_string(k) + " ignored")) << AllReports();
    }
}

// Posted procedures (3), the front-panel transfer request (6), host read
// completions (17) and probe housekeeping (29) reach no module of this
// engine: reported, nothing run.
TEST_F(AppEvents, SubKindsOfAbsentModulesAreReportedNotRun) {
    ASSERT_EQ(Start(), kMgErrNone);
    for (int32 k : {3, 6, 17, 29}) {
        ASSERT_EQ(PostInternalAppEvent(kWAppWindow, k, 0, 0, 0, 0, 0, 0, kWKeyLast, 1), kMgErrNone);
        WDispatchPendingEvents();
        EXPECT_TRUE(Reported("internal message " + std::to_string(k) + ": no module serves it on this engine"))
            << AllReports();
    }
}

// The messages that name a data space, an element, a VI or a reference
// look them up among the live ones first: one that went since the post is
// reported or ignored, never touched.
TEST_F(AppEvents, MessagesNamingWhatWentAreIgnoredSafely) {
    ASSERT_EQ(Start(), kMgErrNone);
    const uChar name[] = "\x04"
                         "Gone";
    VIRec* vi = NewVICore(kVITypeProxyCallee, name, 0, false);
    ASSERT_NE(vi, nullptr);
    const int32 viWord = int32(reinterpret_cast<intptr_t>(vi));
    const int32 dsWord = int32(reinterpret_cast<intptr_t>(vi->mainDS));
    const int32 blockWord = int32(reinterpret_cast<intptr_t>(*vi->mainDS));
    QE* e1 = DSElement1(DSHeader(vi->mainDS));
    const int32 e1Word = int32(reinterpret_cast<intptr_t>(e1));
    // Live: the waiting element of a VI that waits for nothing further is
    // left alone by the error dialog.
    e1->state = kQEStarted;
    ASSERT_EQ(PostInternalAppEvent(kWAppWindow, 42, e1Word, 7, 0, 0, 0, 0, kWKeyLast, 1), kMgErrNone);
    WDispatchPendingEvents();
    EXPECT_FALSE(Reported("internal message 42")) << AllReports();
    DisposeVI(vi, true);
    struct Case {
        int32 subKind, p1, p2;
        const char* report; // null: ignored without a report
    };
    const Case cases[] = {
        {18, dsWord, 0, "internal message 18: data space"},
        {42, e1Word, 7, "internal message 42: element"},
        {12, blockWord, viWord, nullptr},
        {22, 0x1234, 0, nullptr},
        {25, viWord, 0, nullptr},
    };
    for (const Case& c : cases) {
        ASSERT_EQ(PostInternalAppEvent(kWAppWindow, c.subKind, c.p1, c.p2, 0, 0, 0, 0, kWKeyLast, 1), kMgErrNone);
        WDispatchPendingEvents();
        if (c.report) {
            EXPECT_TRUE(Reported(c.report)) << c.subKind << AllReports();
        }
    }
    EXPECT_FALSE(Reported("no module serves it")) << AllReports();
}

// The panel messages of waiting clumps and the execution system's requests
// on one VI's main data space and its own element; the elements put back
// to work are recorded instead of run (a proxy VI has no clump code).
std::vector<QE*> gScheduled;
void RecordSchedule(QE* qe) {
    gScheduled.push_back(qe);
}

class AppClumpMessages : public AppEvents {
protected:
    void SetUp() override {
        AppEvents::SetUp();
        gScheduled.clear();
        ASSERT_EQ(Start(), kMgErrNone);
        mSchedule.Use({&RecordSchedule});
        const uChar name[] = "\x07"
                             "Waiting";
        mVI = NewVICore(kVITypeProxyCallee, name, 0, false);
        ASSERT_NE(mVI, nullptr);
        mDS = DSHeader(mVI->mainDS);
        mQE = DSElement1(mDS);
        mSerial = int32(DSA(mDS)->generation);
    }
    void TearDown() override {
        if (mVI && IsVIInMemory(mVI)) DisposeVI(mVI, true);
        AppEvents::TearDown();
    }
    static int32 W(const void* p) { return int32(reinterpret_cast<intptr_t>(p)); }
    void Send(int32 subKind, int32 p1, int32 p2, int32 p3, int32 p4, int32 p5) {
        ASSERT_EQ(PostInternalAppEvent(kWAppWindow, subKind, p1, p2, p3, p4, p5, 0, kWKeyLast, 1), kMgErrNone);
        WDispatchPendingEvents();
    }
    // A panel message (1, 2, 46) about mQE with the given serial.
    void SendPanel(int32 subKind, int32 serial, int32 p2 = 0) {
        Send(subKind, W(mVI), p2 ? p2 : W(mQE), W(mDS), serial, 0);
    }

    VIRec* mVI = nullptr;
    QXDataSpaceHeader* mDS = nullptr;
    QE* mQE = nullptr;
    int32 mSerial = 0;
};

struct PanelCase {
    const char* what;
    int32 subKind;
    uInt8 state;     // the element's wait state before
    int32 serialAdd; // added to the data space's serial in the message
    uInt8 abortMark;
    uInt8 panelBefore;
    uInt8 stateAfter;
    uInt8 panelAfter;
    int32 scheduled;
};
void PrintTo(const PanelCase& c, std::ostream* os) {
    *os << c.what;
}
class AppPanelMessages : public AppClumpMessages, public ::testing::WithParamInterface<PanelCase> {};

TEST_P(AppPanelMessages, EffectOnTheWaitingElementAndItsPanel) {
    const PanelCase c = GetParam();
    mQE->state = c.state;
    mQE->abortMark = c.abortMark;
    DSB(mDS)->panelActive2 = c.panelBefore;
    SendPanel(c.subKind, mSerial + c.serialAdd);
    EXPECT_EQ(mQE->state, c.stateAfter);
    EXPECT_EQ(DSB(mDS)->panelActive2, c.panelAfter);
    // Opening or closing the panel recomputes the data space's debug summary.
    if (c.panelBefore != c.panelAfter) {
        EXPECT_EQ(DSB(mDS)->debugBits & 1, c.panelAfter);
    }
    EXPECT_EQ(int32(gScheduled.size()), c.scheduled);
    for (QE* q : gScheduled)
        EXPECT_EQ(q, mQE);
    EXPECT_FALSE(Reported("no longer exists")) << AllReports();
    EXPECT_FALSE(Reported("no module serves it")) << AllReports();
    mQE->state = kQEIdle;
    mQE->abortMark = 0;
}

INSTANTIATE_TEST_SUITE_P(Table, AppPanelMessages,
                         ::testing::Values(
                             // Open at entry: the panel is marked open and, without a host, the
                             // element goes on at once.
                             PanelCase{"open", 1, kQESuspendEntry, 0, 0, 0, kQEStarted, 1, 1},
                             PanelCase{"open, stale serial", 1, kQESuspendEntry, 1, 0, 0, kQESuspendEntry, 0, 0},
                             PanelCase{"open, element not at entry", 1, kQESuspendExit, 0, 0, 0, kQESuspendExit, 0, 0},
                             PanelCase{"open, element being reset", 1, kQESuspendEntry, 0, 1, 0, kQEStarted, 0, 1},
                             // Close at exit, at the main loop's root level.
                             PanelCase{"close", 2, kQESuspendExit, 0, 0, 1, kQEStarted, 0, 1},
                             PanelCase{"close, stale serial", 2, kQESuspendExit, -1, 0, 1, kQESuspendExit, 1, 0},
                             PanelCase{"close, element not at exit", 2, kQESuspendEntry, 0, 0, 1, kQESuspendEntry, 1,
                                       0},
                             PanelCase{"close, element being reset", 2, kQESuspendExit, 0, 1, 1, kQEStarted, 1, 1},
                             // A deferred close: serial or serial - 1 of the message; no element.
                             PanelCase{"deferred close", 46, kQEIdle, 0, 0, 1, kQEIdle, 0, 0},
                             PanelCase{"deferred close, serial one more", 46, kQEIdle, 1, 0, 1, kQEIdle, 0, 0},
                             PanelCase{"deferred close, stale serial", 46, kQEIdle, 2, 0, 1, kQEIdle, 1, 0}));

// Inside a nested main loop a panel close waits for the outer loop: message
// 2 clears the panel mark, lets the element go on and posts the deferred
// close (46) with the serial one more; a deferred close that finds the
// panel open inside the nested loop posts itself again unchanged. The outer
// loop then closes the panel.
int32 gQueuedCloses = 0;
int32 gQueuedSerial = 0;
void NestedLoop(const AppInternalMsg&) {
    WMainLoop(false, false);
    gQueuedCloses = 0;
    WEventQueuePurge(
        [](const WEventRec* ev, void*) -> Bool32 {
            if (ev->kind == kAppEvInternal && ev->data[0] == kAppSubKindDeferredClose) {
                ++gQueuedCloses;
                gQueuedSerial = ev->data[4];
            }
            return 0;
        },
        nullptr);
}

TEST_F(AppClumpMessages, ClosesInsideANestedLoopWaitForTheOuterLoop) {
    Watch(50, &NestedLoop);
    for (int32 subKind : {2, 46}) {
        SCOPED_TRACE(subKind);
        gScheduled.clear();
        gQueuedCloses = 0;
        mQE->state = kQESuspendExit;
        DSB(mDS)->panelActive2 = 1;
        ASSERT_EQ(PostInternalAppEvent(kWAppWindow, 50, 0, 0, 0, 0, 0, 0, kWKeyLast, 1), kMgErrNone);
        ASSERT_EQ(PostInternalAppEvent(kWAppWindow, subKind, W(mVI), W(mQE), W(mDS), mSerial, 0, 0, kWKeyLast, 1),
                  kMgErrNone);
        WMainLoop(false, false);
        EXPECT_EQ(gQueuedCloses, 1);
        EXPECT_EQ(gQueuedSerial, subKind == 2 ? mSerial + 1 : mSerial);
        EXPECT_EQ(int32(gScheduled.size()), subKind == 2 ? 1 : 0);
        EXPECT_EQ(mQE->state, subKind == 2 ? kQEStarted : kQESuspendExit);
        WDispatchPendingEvents();
        EXPECT_EQ(DSB(mDS)->panelActive2, 0);
    }
    mQE->state = kQEIdle;
    EXPECT_FALSE(Reported("no longer exists")) << AllReports();
}

TEST_F(AppClumpMessages, CloseFPRequestWithoutElementClearsTheMainPanel) {
    DSB(mDS)->panelActive2 = 1;
    EXPECT_EQ(CloseFPRequest(mVI, nullptr, true), 0);
    EXPECT_EQ(DSB(mDS)->panelActive2, 0);
    DSB(mDS)->panelActive2 = 1;
    EXPECT_EQ(CloseFPRequest(mVI, mQE, false), 1);
    EXPECT_EQ(DSB(mDS)->panelActive2, 0);
    EXPECT_EQ(CloseFPRequest(nullptr, mQE, true), 0);
}

TEST_F(AppClumpMessages, ExecutionRequestsReachTheVIAndItsElement) {
    // 7: a reset that no caller asked for leaves the VI resuming.
    SetVIEState(mVI, 7);
    Send(7, W(mDS), 0, 0, 0, 0);
    EXPECT_EQ(GetVIEState(mVI), 12u);
    // 9: without a suspend request in the call chain a suspended VI's
    // reservation suspension ends; with one it suspends on call.
    SetVIEState(mVI, 7);
    Send(9, W(mVI), 0, 0, 0, 0);
    EXPECT_EQ(GetVIEState(mVI), 12u);
    DSB(mDS)->suspendAtExit = 1;
    SetVIEState(mVI, 5);
    Send(9, W(mVI), 0, 0, 0, 0);
    EXPECT_EQ(GetVIEState(mVI), 13u);
    DSB(mDS)->suspendAtExit = 0;
    // A VI of subroutine priority leaves its suspension on call.
    mVI->viFlags |= kVIFlagSubroutinePriority;
    SetVIEState(mVI, 12);
    Send(9, W(mVI), 0, 0, 0, 0);
    EXPECT_EQ(GetVIEState(mVI), 4u);
    mVI->viFlags &= ~kVIFlagSubroutinePriority;
    SetVIEState(mVI, 1);
    // 11: the element that stopped for the main thread goes back to work.
    Send(11, W(mDS), W(mQE), 0, 0, 0);
    ASSERT_EQ(gScheduled.size(), 1u);
    EXPECT_EQ(gScheduled[0], mQE);
    // 8 with a serial that is no longer the data space's: nothing is reset.
    Send(8, W(mVI->mainDS), W(mVI), 0, 0, mSerial + 1);
    EXPECT_EQ(GetVIEState(mVI), 1u);
    // 10 and 21 go to the host, which is not connected: nothing is sent.
    Send(10, W(mVI), W(mDS), 0, 3, 0);
    Send(21, W(mVI), 0, 0, 0, 0);
    EXPECT_FALSE(Reported("no longer exists")) << AllReports();
    EXPECT_FALSE(Reported("no module serves it")) << AllReports();
}

// Every pointer a message carries is looked up among the live objects: an
// element of another data space, a data space of another VI, or a VI, data
// space or element that went since the post is reported and nothing is
// touched or scheduled.
TEST_F(AppClumpMessages, StalePointersAreReportedAndNeverUsed) {
    const uChar otherName[] = "\x05"
                              "Other";
    VIRec* other = NewVICore(kVITypeProxyCallee, otherName, 0, false);
    ASSERT_NE(other, nullptr);
    QXDataSpaceHeader* otherDS = DSHeader(other->mainDS);
    QE* otherQE = DSElement1(otherDS);
    otherQE->state = kQESuspendEntry;
    mQE->state = kQESuspendEntry;
    // The element and the data space must belong to the VI the message names.
    Send(1, W(mVI), W(otherQE), W(mDS), mSerial, 0);
    Send(1, W(mVI), W(mQE), W(otherDS), mSerial, 0);
    Send(11, W(mDS), W(otherQE), 0, 0, 0);
    Send(8, W(other->mainDS), W(mVI), 0, 0, 0);
    EXPECT_EQ(mQE->state, kQESuspendEntry);
    EXPECT_EQ(otherQE->state, kQESuspendEntry);
    EXPECT_TRUE(gScheduled.empty());
    EXPECT_TRUE(Reported("internal message 1: data space")) << AllReports();
    EXPECT_TRUE(Reported("internal message 11: data space")) << AllReports();
    EXPECT_TRUE(Reported("internal message 8: data space")) << AllReports();
    otherQE->state = kQEIdle;
    mQE->state = kQEIdle;
    // Everything of the other VI goes; messages that name it come after.
    const int32 viWord = W(other), dsWord = W(otherDS), qeWord = W(otherQE), handleWord = W(other->mainDS);
    const int32 serial = int32(DSA(otherDS)->generation);
    DisposeVI(other, true);
    struct Case {
        int32 subKind, p1, p2, p3, p4, p5;
        const char* report;
    };
    const Case cases[] = {
        {1, viWord, qeWord, dsWord, serial, 0, "internal message 1: VI"},
        {2, viWord, qeWord, dsWord, serial, 0, "internal message 2: VI"},
        {46, viWord, 1, dsWord, serial, 0, "internal message 46: VI"},
        {7, dsWord, 0, 0, 0, 0, "internal message 7: data space"},
        {8, handleWord, viWord, 0, 0, serial, "internal message 8: data space"},
        {9, viWord, 0, 0, 0, 0, "internal message 9: VI"},
        {10, viWord, dsWord, 0, 0, 0, "internal message 10: data space"},
        {10, W(mVI), W(mDS), dsWord, 0, 0, "internal message 10: data space"},
        {11, dsWord, qeWord, 0, 0, 0, "internal message 11: data space"},
        {21, viWord, 0, 0, 0, 0, "internal message 21: VI"},
    };
    for (const Case& c : cases) {
        Send(c.subKind, c.p1, c.p2, c.p3, c.p4, c.p5);
        EXPECT_TRUE(Reported(c.report)) << c.subKind << AllReports();
    }
    EXPECT_TRUE(gScheduled.empty());
}

TEST_F(AppEvents, CloseVIMessageDisposesTheVIAndIgnoresOneAlreadyGone) {
    ASSERT_EQ(Start(), kMgErrNone);
    const uChar name[] = "\x06"
                         "Callee";
    VIRec* vi = NewVICore(kVITypeProxyCallee, name, 0, false);
    ASSERT_NE(vi, nullptr);
    ASSERT_EQ(FindVIByName(reinterpret_cast<ConstPStr>("\x06"
                                                       "CALLEE")),
              vi);
    const int32 word = int32(reinterpret_cast<intptr_t>(vi));
    ASSERT_EQ(PostInternalAppEvent(kWAppWindow, 23, word, 0, 0, 0, 0, 0, kWKeyLast, 1), kMgErrNone);
    WDispatchPendingEvents();
    EXPECT_FALSE(IsVIInMemory(vi));
    // The same message again names a VI that no longer exists.
    ASSERT_EQ(PostInternalAppEvent(kWAppWindow, 23, word, 0, 0, 0, 0, 0, kWKeyLast, 1), kMgErrNone);
    WDispatchPendingEvents();
    EXPECT_TRUE(Reported("internal message 23: VI")) << AllReports();
}

// Disposing a VI takes the queued messages that name it, or its data
// space, off the main loop's queue; the others stay.
TEST_F(AppEvents, DisposingAVIPurgesItsQueuedMessages) {
    ASSERT_EQ(Start(), kMgErrNone);
    const uChar name[] = "\x06"
                         "Purged";
    VIRec* vi = NewVICore(kVITypeProxyCallee, name, 0, false);
    ASSERT_NE(vi, nullptr);
    const int32 word = int32(reinterpret_cast<intptr_t>(vi));
    const int32 handle = int32(reinterpret_cast<intptr_t>(vi->mainDS));
    ASSERT_EQ(PostInternalAppEvent(kWAppWindow, 21, word, 0, 0, 0, 0, 0, kWKeyLast, 1), kMgErrNone);
    ASSERT_EQ(PostInternalAppEvent(kWAppWindow, 18, handle, 0, 0, 0, 0, 0, kWKeyLast, 1), kMgErrNone);
    ASSERT_EQ(PostInternalAppEvent(kWAppWindow, 21, word + 4, 0, 0, 0, 0, 0, kWKeyLast, 1), kMgErrNone);
    DisposeVI(vi, true);
    // Purged records stay in place as null events.
    std::vector<int32> left;
    alignas(4) WEventRec e{};
    for (int32 guard = 0; guard < 1000 && WEventQueueGet(&e); ++guard)
        if (e.kind == kAppEvInternal) left.push_back(e.data[1]);
    EXPECT_EQ(left, std::vector<int32>{word + 4});
}

TEST_F(AppEvents, MessagesPostedBeforeTheStartWaitForIt) {
    Watch(9, &Record);
    ASSERT_EQ(PostInternalAppEvent(kWAppWindow, 9, 1, 0, 0, 0, 0, 0, kWKeyLast, -1), kMgErrNone);
    WDispatchPendingEvents();
    EXPECT_EQ(gSeen.calls, 0);
    ASSERT_EQ(Start(), kMgErrNone);
    WDispatchPendingEvents();
    EXPECT_EQ(gSeen.calls, 1);
}

TEST_F(AppEvents, MessagesAfterAFailedStartNeverRun) {
    ASSERT_TRUE(AppSetStep("TreeInit", []() -> MgErr { return kMgErrGeneric; }));
    Watch(9, &Record);
    ASSERT_EQ(Start(), kMgErrGeneric);
    ASSERT_EQ(PostInternalAppEvent(kWAppWindow, 9, 1, 0, 0, 0, 0, 0, kWKeyLast, -1), kMgErrNone);
    // The quitting main loop takes it without running it; the stop event
    // finds nothing left.
    WDispatchPendingEvents();
    MGSendStopEvent();
    WDispatchPendingEvents();
    EXPECT_EQ(gSeen.calls, 0);
}

// Messages from another thread while the application stops: each one either
// runs while the application is up or is dropped with a report; none runs
// once the stop event began.
std::atomic<int32> gRan{0};
std::atomic<int32> gRanLate{0};
void Count(const AppInternalMsg&) {
    ++gRan;
    if (!AppAcceptingMessages()) ++gRanLate;
}

TEST_F(AppEvents, MessagesFromOtherThreadsDuringShutdownAreDroppedWithAReport) {
    ASSERT_EQ(Start(), kMgErrNone);
    Watch(9, &Count);
    gRan = 0;
    gRanLate = 0;
    const int32 droppedBefore = AppDroppedMessages();
    constexpr int32 kPosts = 4000;
    std::atomic<int32> posted{0};
    std::thread poster([&] {
        for (int32 i = 0; i < kPosts; ++i) {
            PostInternalAppEvent(kWAppWindow, 9, i, 0, 0, 0, 0, 0, kWKeyLast, 1);
            ++posted;
        }
    });
    // Some messages are in flight and some run before the stop.
    for (int32 i = 0; i < 1000000 && posted.load() < 200; ++i)
        std::this_thread::yield();
    WDispatchPendingEvents();
    MGSendStopEvent();
    poster.join();
    WDispatchPendingEvents();
    EXPECT_EQ(posted.load(), kPosts);
    EXPECT_EQ(gRanLate.load(), 0);
    EXPECT_EQ(gRan.load() + (AppDroppedMessages() - droppedBefore), kPosts);
    if (gRan.load() < kPosts) {
        EXPECT_TRUE(Reported("dropped: the application is stopping")) << gRan.load();
    }
    // Nothing of kind -1000 is left in the queue.
    struct Count {
        int32 n = 0;
    } left;
    WEventQueuePurge(
        [](const WEventRec* ev, void* d) -> Bool32 {
            if (ev->kind == kAppEvInternal) ++static_cast<Count*>(d)->n;
            return 0;
        },
        &left);
    EXPECT_EQ(left.n, 0);
}

TEST_F(AppEvents, NestingLevelOfPosts) {
    ASSERT_EQ(Start(), kMgErrNone);
    Watch(9, &Record);
    // An invalid level is reported and the message still posted.
    WEventRec e{};
    e.kind = kAppEvInternal;
    e.window = WWindowFromValue(kWAppWindow);
    e.data[0] = 9;
    ASSERT_EQ(WPostEventCI(&e, 0, kWKeyLast, 5), kMgErrNone);
    EXPECT_TRUE(Reported("Event posted with invalid call instrument nesting level")) << AllReports();
    WDispatchPendingEvents();
    EXPECT_EQ(gSeen.calls, 1);
    // Inside a nested level a message of the main thread (level 1) waits;
    // one of another thread (-1) is delivered at any level.
    AppSetNestingLevel(2);
    ASSERT_EQ(PostInternalAppEvent(kWAppWindow, 9, 100, 0, 0, 0, 0, 0, kWKeyLast, 0), kMgErrNone);
    std::thread([] { PostInternalAppEvent(kWAppWindow, 9, 200, 0, 0, 0, 0, 0, kWKeyLast, 1); }).join();
    WDispatchPendingEvents();
    EXPECT_EQ(gSeen.calls, 2);
    EXPECT_EQ(gSeen.p[1], 200);
    AppSetNestingLevel(0);
    WDispatchPendingEvents();
    EXPECT_EQ(gSeen.calls, 3);
    EXPECT_EQ(gSeen.p[1], 100);
}

int32 gTimerCalls = 0;
TEST_F(AppEvents, TimersReachTheirHandlersAndIgnoredIdsDoNothing) {
    ASSERT_EQ(Start(), kMgErrNone);
    gTimerCalls = 0;
    gWatchedTimer = [](int32) { ++gTimerCalls; };
    for (int32 id : {18, 23, 200, 19}) {
        WEventRec e{};
        e.kind = kWEvTimer;
        e.data[0] = id;
        EXPECT_EQ(AppEventHandler(&e, nullptr), 0);
    }
    EXPECT_EQ(gTimerCalls, 1);
}

TEST(AppEventsDeathTest, AnOutOfRangeTimerIsAnInternalError) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    WEventRec e{};
    e.kind = kWEvTimer;
    e.data[0] = 21;
    EXPECT_EXIT(AppEventHandler(&e, nullptr), ::testing::ExitedWithCode(1), "");
}

struct PurgeCase {
    int32 subKind;
    int32 word; // which parameter names the VI: 1 or 2, 0 none
};
void PrintTo(const PurgeCase& c, std::ostream* os) {
    *os << c.subKind;
}
class AppPurgeVI : public ::testing::TestWithParam<PurgeCase> {};

TEST_P(AppPurgeVI, MatchesTheMessagesThatNameTheVI) {
    const PurgeCase c = GetParam();
    int dummy = 0;
    void* vi = &dummy;
    const int32 word = int32(reinterpret_cast<intptr_t>(vi));
    for (int32 at = 1; at <= 2; ++at) {
        WEventRec e{};
        e.kind = kAppEvInternal;
        e.data[0] = c.subKind;
        e.data[at] = word;
        EXPECT_EQ(PurgeVIEvents(&e, vi) != 0, at == c.word) << c.subKind << " p" << at;
        e.data[at] = word + 4;
        EXPECT_FALSE(PurgeVIEvents(&e, vi));
    }
}

INSTANTIATE_TEST_SUITE_P(Table, AppPurgeVI,
                         ::testing::Values(PurgeCase{1, 1}, PurgeCase{2, 1}, PurgeCase{9, 1}, PurgeCase{10, 1},
                                           PurgeCase{13, 1}, PurgeCase{14, 1}, PurgeCase{21, 1}, PurgeCase{23, 1},
                                           PurgeCase{25, 1}, PurgeCase{46, 1}, PurgeCase{8, 2}, PurgeCase{12, 2},
                                           PurgeCase{7, 0}, PurgeCase{22, 0}));

TEST_F(AppEvents, StatusLogKeepsThePreviousRunAsBackup) {
    ASSERT_EQ(Start(), kMgErrNone);
    Path log = AppStatusLogPath();
    ASSERT_NE(log, nullptr);
    const std::string file = mRoot.Host("C/temp/QXStatus.txt");
    qxtest::WriteFile(file, "previous run\r\n");
    StatusLogReset();
    AppSettingSetInt(kSetNumStatusItemsToLog, 1);
    StatusLogPrintf("Loading: %s", "a.vi");
    StatusLogPrintf("Loading: %d", 2);
    EXPECT_EQ(qxtest::ReadFile(file), "Loading: a.vi\r\nLoading: 2\r\n");
    EXPECT_EQ(qxtest::ReadFile(file + ".bk"), "previous run\r\n");
}

TEST_F(AppEvents, StatusLogIsWrittenOnlyWhenNumStatusItemsToLogIsSet) {
    ASSERT_EQ(Start(), kMgErrNone) << AllReports();
    ASSERT_EQ(AppSettingInt(kSetNumStatusItemsToLog), 0);
    const std::string file = mRoot.Host("C/temp/QXStatus.txt");
    qxtest::WriteFile(file, "previous run\r\n");
    StatusLogReset();
    StatusLogPrintf("Loading: %s", "a.vi");
    EXPECT_EQ(qxtest::ReadFile(file), "previous run\r\n");
    EXPECT_FALSE(std::filesystem::exists(file + ".bk"));
}

// The loader writes "Loading:" to the status log for every VI it loads when
// "numStatusItemsToLog" is set.
class AppStatusLoading : public AppEnv {
protected:
    std::string Prefs() const override { return "numStatusItemsToLog=5\r\n"; }
};

TEST_F(AppStatusLoading, TheLoaderLogsEveryVIItLoads) {
    std::filesystem::create_directories(mRoot.Host("C/vis"));
    for (const char* n : {"top.vi", "mid.vi", "leaf.vi"})
        std::filesystem::copy_file(std::string(VI_FIXTURE_DIR) + "/" + n, mRoot.Host(std::string("C/vis/") + n));
    StatusLogReset();
    ASSERT_EQ(Start(), kMgErrNone) << AllReports();
    EXPECT_EQ(AppSettingInt(kSetNumStatusItemsToLog), 5);
    Path p = nullptr;
    const char text[] = "C:\\vis\\top.vi";
    ASSERT_EQ(FTextToPath(reinterpret_cast<const uChar*>(text), int32(sizeof text - 1), &p), kMgErrNone);
    VIRec* vi = nullptr;
    EXPECT_EQ(AppOpenInstrument(p, 0, 0, &vi), kMgErrNone) << AllReports();
    FDestroyPath(&p);
    EXPECT_NE(vi, nullptr);
    EXPECT_EQ(qxtest::ReadFile(mRoot.Host("C/temp/QXStatus.txt")),
              "Loading: C:\\vis\\top.vi\r\nLoading: C:\\vis\\mid.vi\r\nLoading: C:\\vis\\leaf.vi\r\n");
}

} // namespace
