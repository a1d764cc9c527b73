// Tests of asynchronous references: the run method's inputs and its
// completions (finished, aborted → 1039 "VI was aborted", auto-release),
// the proxy call's stages, dump texts, the owners' pending lists under
// concurrent links and unlinks, KillQXObjAsyncRef on references that are not
// pending, and a bounded stress of runs ending on execution threads while
// references open and close.

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <future>
#include <optional>
#include <thread>

#include "qxsource/conn/objrefseams.h"
#include "qxsource/conn/vrefint.h"
#include "tests/qxsource/conn/vref_test_util.h"
#include "tests/support/report_capture.h"
#include "tests/support/seam_scope.h"
#include "tests/support/wait_until.h"

namespace {

using qxtest::CountProxyCallers;
using qxtest::MakeFixtureVI;
using qxtest::ReportCapture;
using qxtest::TestVI;
using qxtest::VIServerTest;

struct Waiter {
    std::atomic<int> calls{0};
    MgErr err = -1;
    std::string text;
    static void Callback(AsyncRef* ref, uInt32 uDat) {
        auto* w = reinterpret_cast<Waiter*>(uintptr_t(uDat));
        w->err = ref->err;
        w->text = ref->eStr ? std::string(reinterpret_cast<const char*>(ref->eStr + 1), ref->eStr[0]) : "";
        w->calls.fetch_add(1);
    }
};

// Run-method parameters: error out, wait, release.
struct RunArgs {
    uChar wait;
    uChar release;
    QXAttrEntry vec[3];
    RunArgs(bool w, bool r) : wait(w), release(r) {
        vec[0] = {1, 0, nullptr, 0, nullptr};
        vec[1] = {0, 0, nullptr, 0, &wait};
        vec[2] = {0, 0, nullptr, 0, &release};
    }
};

struct RunCase {
    bool wait, release;
    MgErr result;
    bool pending;
    size_t cleanups; // procedures registered
    bool autoDispose;
};

class RunMethodInputs : public VIServerTest, public ::testing::WithParamInterface<RunCase> {};

TEST_P(RunMethodInputs, ResultPendingAndRegistrations) {
    const RunCase& c = GetParam();
    TestVI* t = MakeRunVI("run.vi");
    ASSERT_NE(t, nullptr);
    int32 r = 0;
    ASSERT_EQ(Open("run.vi", 0x200, &r), 0);
    RunArgs args(c.wait, c.release);
    AsyncRef* pending = nullptr;
    ReportCapture reports;
    EXPECT_EQ(VIRefDoMethod(r, 1003, 3, args.vec, 0x200, nullptr, &pending), c.result);
    EXPECT_EQ(pending != nullptr, c.pending);
    EXPECT_EQ(t->state(), uInt32(kVIStateRunning));
    EXPECT_EQ(CleanupCount(), int32(c.cleanups));
    EXPECT_EQ(AsyncRefListCount(ThisAppObj()) == 1, c.pending);
    VIRef* ref = ResolveVIRef(r);
    EXPECT_EQ((ref->flags & kVIRefFlagAutoDispose) != 0, c.autoDispose);
    EXPECT_TRUE(VIRefRunActive(ref));
    // The run ends on its execution thread: the completions run there.
    ASSERT_TRUE(EndRun(t));
    EXPECT_TRUE(WaitUntil([&] { return CleanupCount() == 0 && AsyncRefListCount(ThisAppObj()) == 0; }));
    RunPosted();
    if (pending) {
        EXPECT_EQ(pending->err, 0);
        AsyncRefDropWaiter(pending); // the waiter's hold
    }
    // With release at the end the reference is gone; otherwise it stays.
    EXPECT_EQ(IsAVIRef(r), !c.release);
    if (!c.release) {
        EXPECT_EQ(ReleaseVIRef(r), 0);
    }
    // The release at the end is the run's own completion: no cleanup
    // procedure of the VI is looked for, nor reported missing.
    char missing[96];
    std::snprintf(missing, sizeof missing,
                  "RemoveMainVIRefReleaseCleanupProc: Could not remove cleanup proc ?? viRef = %x", unsigned(r));
    EXPECT_EQ(reports.Count(missing), 0);
}

INSTANTIATE_TEST_SUITE_P(Inputs, RunMethodInputs,
                         ::testing::Values(RunCase{false, false, 0, false, 0, false},
                                           RunCase{true, false, 55, true, 2, false},
                                           RunCase{false, true, 0, false, 1, true},
                                           RunCase{true, true, 55, true, 2, false}));

TEST_F(VIServerTest, RunDefaultsWaitAndNotRunnable) {
    TestVI* t = MakeRunVI("d.vi");
    ASSERT_NE(t, nullptr);
    VIRec* vi = t->vi;
    int32 r = 0;
    ASSERT_EQ(Open("d.vi", 0x200, &r), 0);
    AsyncRef* pending = nullptr;
    // No parameters: wait (default true), no release.
    EXPECT_EQ(VIRefDoMethod(r, 1003, 0, nullptr, 0x200, nullptr, &pending), 55);
    ASSERT_NE(pending, nullptr);
    Waiter w;
    ASSERT_TRUE(AsyncRefAttach(pending, &Waiter::Callback, uInt32(uintptr_t(&w))));
    ASSERT_TRUE(EndRun(t));
    EXPECT_TRUE(WaitUntil([&] { return w.calls.load() == 1; }));
    EXPECT_EQ(w.err, 0);
    // Completed: attaching now fails, the result stays readable.
    EXPECT_FALSE(AsyncRefAttach(pending, &Waiter::Callback, 0));
    EXPECT_EQ(pending->err, 0);
    AsyncRefDropWaiter(pending);
    // A VI that cannot run.
    vi->eState = kVIStateBad;
    EXPECT_EQ(VIRefDoMethod(r, 1003, 0, nullptr, 0x200, nullptr, &pending), 1003);
    EXPECT_EQ(pending, nullptr);
    // A run that fails to start (the VI runs already) leaves nothing pending.
    vi->eState = kVIStateIdle;
    RunArgs noWait(false, false);
    ASSERT_EQ(VIRefDoMethod(r, 1003, 3, noWait.vec, 0x200, nullptr, &pending), 0);
    const int32 used = CleanupCount();
    EXPECT_EQ(VIRefDoMethod(r, 1003, 0, nullptr, 0x200, nullptr, &pending), 1000);
    EXPECT_EQ(pending, nullptr);
    EXPECT_EQ(AsyncRefListCount(ThisAppObj()), 0);
    EXPECT_EQ(CleanupCount(), used);
    ASSERT_TRUE(EndRun(t));
    EXPECT_EQ(ReleaseVIRef(r), 0);
}

// A run through a reference attaches the VI's front-panel data once per
// reference: the VI's panel-attached bit is set and its main data space,
// without a panel of its own, is active while the VI's panel is open. Both go
// with the last reference that attached: then the data space is detached and
// follows the VI's state again.
TEST_F(VIServerTest, RunsAttachThePanelDataUntilTheLastAttachedReferenceGoes) {
    TestVI* t = MakeRunVI("fp.vi");
    ASSERT_NE(t, nullptr);
    VIRec* vi = t->vi;
    vi->viFlags2 |= kVIFlag2Panel;
    int32 a = 0, b = 0, plain = 0;
    ASSERT_EQ(Open("fp.vi", 0x200, &a), 0);
    ASSERT_EQ(Open("fp.vi", 0x200, &b), 0);
    ASSERT_EQ(Open("fp.vi", 0x200, &plain), 0);
    EXPECT_EQ(DSB(t->ds)->panelActive1, 0);
    for (int32 r : {a, b, a}) {
        RunArgs noWait(false, false);
        AsyncRef* pending = nullptr;
        ASSERT_EQ(VIRefDoMethod(r, 1003, 3, noWait.vec, 0x200, nullptr, &pending), 0);
        ASSERT_TRUE(EndRun(t));
        EXPECT_NE(ResolveVIRef(r)->flags & kVIRefFlagFPAttached, 0u);
        EXPECT_NE(vi->viFlags3 & kVIFlag3WantsUpdates, 0u);
        EXPECT_EQ(DSB(t->ds)->panelActive1, 1);
        EXPECT_EQ(DSB(t->ds)->panelActive2, 1);
    }
    EXPECT_EQ(ResolveVIRef(plain)->flags & kVIRefFlagFPAttached, 0u);
    // The panel closes; a reference that attached nothing changes nothing,
    // nor does one while another still carries the attachment.
    vi->viFlags2 &= ~kVIFlag2Panel;
    EXPECT_EQ(ReleaseVIRef(plain), 0);
    EXPECT_EQ(ReleaseVIRef(a), 0);
    EXPECT_NE(vi->viFlags3 & kVIFlag3WantsUpdates, 0u);
    EXPECT_EQ(DSB(t->ds)->panelActive1, 1);
    EXPECT_EQ(ReleaseVIRef(b), 0);
    EXPECT_EQ(vi->viFlags3 & kVIFlag3WantsUpdates, 0u);
    EXPECT_EQ(DSB(t->ds)->panelActive1, 0);
    EXPECT_EQ(DSB(t->ds)->panelActive2, 0);
}

TEST_F(VIServerTest, AbortCompletesTheWaiterWith1039) {
    TestVI* t = MakeRunVI("ab.vi");
    ASSERT_NE(t, nullptr);
    int32 r = 0;
    ASSERT_EQ(Open("ab.vi", 0x200, &r), 0);
    RunArgs args(true, false);
    AsyncRef* pending = nullptr;
    ASSERT_EQ(VIRefDoMethod(r, 1003, 3, args.vec, 0x200, nullptr, &pending), 55);
    Waiter w;
    ASSERT_TRUE(AsyncRefAttach(pending, &Waiter::Callback, uInt32(uintptr_t(&w))));
    // Abort (1004) resets the running main data space: the aborted procedure runs.
    EXPECT_EQ(VIRefDoMethod(r, 1004, 0, nullptr, 0x200, nullptr, nullptr), 0);
    EXPECT_TRUE(WaitUntil([&] { return w.calls.load() == 1 && t->state() == kVIStateIdle; }));
    EXPECT_EQ(w.err, 1039);
    EXPECT_EQ(w.text, "VI was aborted");
    EXPECT_TRUE(WaitUntil([&] { return CleanupCount() == 0; }));
    AsyncRefDropWaiter(pending);
    EXPECT_EQ(VIRefDoMethod(r, 1004, 0, nullptr, 0x200, nullptr, nullptr), 1000); // nothing running
    EXPECT_EQ(ReleaseVIRef(r), 0);
}

TEST_F(VIServerTest, KillCancelsOnlyPendingReferences) {
    TestVI* t = MakeRunVI("kill.vi");
    ASSERT_NE(t, nullptr);
    int32 r = 0;
    ASSERT_EQ(Open("kill.vi", 0x200, &r), 0);
    AsyncRef* pending = nullptr;
    ASSERT_EQ(VIRefDoMethod(r, 1003, 0, nullptr, 0x200, nullptr, &pending), 55);
    ReportCapture reports;
    // Pending: dumped, cancelled (the run is aborted; no callback), freed.
    EXPECT_EQ(KillQXObjAsyncRef(pending), 0);
    EXPECT_TRUE(WaitUntil([&] { return t->state() == kVIStateIdle; }));
    EXPECT_EQ(AsyncRefListCount(ThisAppObj()), 0);
    EXPECT_TRUE(WaitUntil([&] { return CleanupCount() == 0; }));
    bool dumped = false;
    for (const auto& rep : reports.Reports())
        dumped = dumped || rep.message.rfind("++++++ KillQXObjAsyncRef:ThisAppVIMethAsyncRef (0x", 0) == 0;
    EXPECT_TRUE(dumped);
    // The same pointer again: the cancelled run freed it. Not pending, so
    // only reported, never touched.
    reports.Clear();
    EXPECT_EQ(KillQXObjAsyncRef(pending), 1);
    EXPECT_EQ(reports.Reports().size(), 1u);
    // A pointer that never was a reference.
    int junk = 0;
    EXPECT_EQ(KillQXObjAsyncRef(reinterpret_cast<AsyncRef*>(&junk)), 1);
    EXPECT_EQ(ReleaseVIRef(r), 0);
}

TEST_F(VIServerTest, DumpTexts) {
    // The engine's formatter writes hexadecimal digits in upper case.
    ThisAppVIMethAsyncRef ar(0x1234, 3, nullptr);
    ar.m_disposeVIRef = 1;
    ar.uDat = 0xABCD;
    ReportCapture reports;
    ar.Dump("pfx");
    const auto reps = reports.Reports();
    ASSERT_EQ(reps.size(), 3u);
    char head[64];
    std::snprintf(head, sizeof head, "++++++ pfx:ThisAppVIMethAsyncRef (0x%08lX) (AsyncRef)",
                  static_cast<unsigned long>(reinterpret_cast<uintptr_t>(&ar)));
    EXPECT_EQ(reps[0].message.rfind(head, 0), 0u) << reps[0].message;
    EXPECT_NE(reps[0].message.find("\t\tapro=0x"), std::string::npos);
    EXPECT_NE(reps[0].message.find("uDat=0x0000ABCD"), std::string::npos);
    EXPECT_NE(reps[0].message.find("\t\terr =   0; eStr="), std::string::npos);
    EXPECT_EQ(reps[1].message.rfind("... (MethAsyncRef continued)", 0), 0u);
    EXPECT_NE(reps[1].message.find("clas=0x00000002"), std::string::npos);
    EXPECT_NE(reps[1].message.find("msel=0x000003EB; nPar=   3; pVec=0x00000000"), std::string::npos);
    EXPECT_EQ(reps[2].message.rfind("... (ThisAppVIMethAsyncRef continued)", 0), 0u);
    EXPECT_NE(reps[2].message.find("\t\tvRef=0x00001234; m_disposeVIRef=1"), std::string::npos);
}

// ---- Proxy calls ----

// The proxy-called VI's gate: a call waits in its hook (bounded) until the
// test opens it.
std::atomic<int32> gInside{0};
std::atomic<bool> gOpen{true};
void GateHook(ParamTable*) {
    gInside.fetch_add(1);
    for (int i = 0; i < 30000 && !gOpen.load(); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    gInside.fetch_sub(1);
}

// The stage a proxy call ended with (2 ended, 4 aborted).
struct StageWaiter {
    std::atomic<int> calls{0};
    std::atomic<int32> stage{-1};
    static void Callback(AsyncRef* ref, uInt32 uDat) {
        auto* w = reinterpret_cast<StageWaiter*>(uintptr_t(uDat));
        w->stage.store(static_cast<ProxyCallerAsyncRef*>(ref)->stag);
        w->calls.fetch_add(1);
    }
};

TEST_F(VIServerTest, ProxyCallStages) {
    gOpen = false;
    ASSERT_NE(MakeHooked("px.vi", &GateHook, true), nullptr);
    int32 r = 0;
    ASSERT_EQ(Open("px.vi", 0x200 | kVIRefOptReserve, &r), 0);
    VIRef* ref = ResolveVIRef(r);
    ASSERT_NE(ref->pxAsync, nullptr);
    auto* px = static_cast<ProxyCallerAsyncRef*>(ref->pxAsync);
    auto stage = [px] { return px->stag.load(); };
    // Stage 0 through the parameter table; the caller points its entries at
    // its own values.
    void* table = nullptr;
    UHandle pxDS = nullptr;
    ASSERT_EQ(VIRefGetVIParamTable(r, &table, &pxDS, false), 0);
    EXPECT_EQ(pxDS, ref->pxDS);
    auto* pt = static_cast<ParamTable*>(table);
    ASSERT_NE(pt, nullptr);
    ASSERT_EQ(pt->count, 2);
    ParamEntry virgin[2];
    std::memcpy(virgin, pt->entries, sizeof virgin);
    int32 in = 5, out = 0;
    pt->entries[0].data = &in;
    pt->entries[1].data = &out;
    StageWaiter w;
    px->cbak = &StageWaiter::Callback;
    px->uDat = uInt32(uintptr_t(&w));
    // Stage 1: started and linked; a second start -> 1000.
    AsyncRef* started = nullptr;
    ASSERT_EQ(VIRefStartProxyCall(r, &started), 0);
    EXPECT_EQ(started, px);
    EXPECT_EQ(stage(), 1);
    EXPECT_TRUE(AsyncRefIsLinked(ThisAppObj(), px));
    EXPECT_EQ(VIRefStartProxyCall(r, &started), 1000);
    // Stage 2 (ended) on an execution thread: callback, unlinked, the
    // parameter entries restored.
    ASSERT_TRUE(WaitUntil([] { return gInside.load() == 1; }));
    gOpen = true;
    ASSERT_TRUE(WaitUntil([&] { return w.calls.load() == 1 && stage() == 0; }));
    EXPECT_EQ(w.stage.load(), 2);
    EXPECT_FALSE(AsyncRefIsLinked(ThisAppObj(), px));
    EXPECT_EQ(std::memcmp(pt->entries, virgin, sizeof virgin), 0);
    // Cancelling a finished call changes nothing.
    ReportCapture reports;
    px->UserCancel();
    EXPECT_EQ(reports.Reports().size(), 1u);
    // A running call is aborted by a cancel.
    gOpen = false;
    ASSERT_EQ(VIRefStartProxyCall(r, &started), 0);
    ASSERT_TRUE(WaitUntil([] { return gInside.load() == 1; }));
    px->UserCancel();
    EXPECT_FALSE(AsyncRefIsLinked(ThisAppObj(), px));
    gOpen = true;
    ASSERT_TRUE(WaitUntil([&] { return w.calls.load() == 2 && stage() == 0; }));
    EXPECT_EQ(w.stage.load(), 4);
    // So is a later one: the first reset is over with its run.
    gOpen = false;
    ASSERT_EQ(VIRefStartProxyCall(r, &started), 0);
    ASSERT_TRUE(WaitUntil([] { return gInside.load() == 1; }));
    px->UserCancel();
    gOpen = true;
    ASSERT_TRUE(WaitUntil([&] { return w.calls.load() == 3 && stage() == 0; }));
    EXPECT_EQ(w.stage.load(), 4);
    // Finish is not for this class.
    reports.Clear();
    px->Finish(0, nullptr, nullptr);
    EXPECT_EQ(reports.Count("ProxyCallerAsyncRef::Finish: who called me??"), 1);
    EXPECT_EQ(ReleaseVIRef(r), 0);
}

// A reference released while its proxy call runs: the run is reset, and
// the reference, which keeps the VI in memory, lasts as long as the run
// does, with the proxy caller's data space the run uses. Once the run ends
// the call is answered as reset and the reference goes.
TEST_F(VIServerTest, AReferenceReleasedWhileItsCallRunsLastsUntilTheRunEnds) {
    gOpen = false;
    TestVI* t = MakeHooked("busy.vi", &GateHook, true);
    ASSERT_NE(t, nullptr);
    int32 r = 0;
    ASSERT_EQ(Open("busy.vi", 0x200 | kVIRefOptReserve, &r), 0);
    auto* px = static_cast<ProxyCallerAsyncRef*>(ResolveVIRef(r)->pxAsync);
    ASSERT_NE(px, nullptr);
    ASSERT_EQ(VIRefGetVIParamTable(r, nullptr, nullptr, false), 0);
    StageWaiter w;
    px->cbak = &StageWaiter::Callback;
    px->uDat = uInt32(uintptr_t(&w));
    AsyncRef* started = nullptr;
    ASSERT_EQ(VIRefStartProxyCall(r, &started), 0);
    ASSERT_TRUE(WaitUntil([] { return gInside.load() == 1; }));
    EXPECT_EQ(ReleaseVIRef(r), 0);
    // Closing, and a second release is refused; the run goes on in its hook.
    const UHandle pxDS = ResolveVIRef(r)->pxDS;
    EXPECT_TRUE(WaitUntil([&] { return px->stag == 1 && DSElement1(DSHeader(pxDS))->abortMark != 0; }));
    EXPECT_EQ(ReleaseVIRef(r), kVIRefErrBadVIRef);
    EXPECT_TRUE(IsAVIRef(r));
    EXPECT_EQ(w.calls.load(), 0);
    EXPECT_FALSE(VICanBeDisposed(t->vi)); // the run still uses the VI
    EXPECT_EQ(CountProxyCallers(), 1);    // and its data space
    gOpen = true;
    EXPECT_TRUE(WaitUntil([&] { return w.calls.load() == 1 && !IsAVIRef(r); }));
    EXPECT_EQ(w.stage.load(), 4);
    EXPECT_TRUE(WaitUntil([] { return gInside.load() == 0 && CountProxyCallers() == 0; }));
    EXPECT_TRUE(WaitUntil([t] { return t->state() == kVIStateIdle; }));
}

// A proxy caller made in an earlier start of the VI Server starts its call
// after a stop and a restart whose jar is brought to its refnum for another
// VI's reference, with a proxy caller of its own: the start is answered as
// for a released reference, and the new reference runs nothing and counts
// no call.
TEST_F(VIServerTest, AnEarlierStartsProxyCallerStartsNoCall) {
    gOpen = true;
    ASSERT_NE(MakeHooked("pxold.vi", &GateHook, true), nullptr);
    TestVI* t = MakeHooked("pxnew.vi", &GateHook, true);
    ASSERT_NE(t, nullptr);
    int32 r = 0;
    ASSERT_EQ(Open("pxold.vi", 0x200 | kVIRefOptReserve, &r), 0);
    auto* px = static_cast<ProxyCallerAsyncRef*>(ResolveVIRef(r)->pxAsync);
    ASSERT_NE(px, nullptr);
    ASSERT_EQ(VIRefGetVIParamTable(r, nullptr, nullptr, false), 0);
    VIServerInit(false);
    ASSERT_EQ(VIServerInit(true), kMgErrNone);
    const int32 again = qxtest::OpenAtRefnum(t->vi, r, [this] {
        int32 n = 0;
        EXPECT_EQ(Open("pxnew.vi", 0x200 | kVIRefOptReserve, &n), 0);
        return n;
    });
    VIRef* ref = ResolveVIRef(again);
    ASSERT_NE(ref, nullptr);
    ASSERT_NE(ref->pxAsync, nullptr);
    ASSERT_EQ(VIRefGetVIParamTable(again, nullptr, nullptr, false), 0);
    EXPECT_EQ(px->StartCall(kPxCallRunning, kMgErrNone, nullptr), kVIRefErrBadVIRef);
    EXPECT_EQ(px->stag.load(), kPxCallIdle);
    EXPECT_FALSE(AsyncRefIsLinked(ThisAppObj(), px));
    EXPECT_EQ(ref->nativeCalls, 0);
    EXPECT_FALSE(VIRefRunActive(ref));
    // Had a run begun, it would end on an execution thread.
    EXPECT_TRUE(WaitUntil([t] { return t->state() == kVIStateIdle; }));
    EXPECT_EQ(ReleaseVIRef(again), kMgErrNone);
    EXPECT_FALSE(IsAVIRef(again));
}

// The proxy call through r (a gated VI's reference reserved for calling),
// started with w as its waiter and held in the gate while the VI Server
// stops: the stop times out waiting for it. The proxy caller's data space.
void StartACallOutlastingTheStop(int32 r, StageWaiter* w, UHandle* pxDS) {
    auto* px = static_cast<ProxyCallerAsyncRef*>(ResolveVIRef(r)->pxAsync);
    ASSERT_NE(px, nullptr);
    ASSERT_EQ(VIRefGetVIParamTable(r, nullptr, nullptr, false), 0);
    *pxDS = ResolveVIRef(r)->pxDS;
    px->cbak = &StageWaiter::Callback;
    px->uDat = uInt32(uintptr_t(w));
    AsyncRef* started = nullptr;
    ASSERT_EQ(VIRefStartProxyCall(r, &started), 0);
    const bool inside = qxtest::WaitUntil([] { return gInside.load() == 1; }, 30000);
    if (!inside) gOpen = true;
    ASSERT_TRUE(inside);
    ReportCapture reports;
    VIServerInit(false);
    EXPECT_EQ(reports.Count("VIServerInit: a call through a reference on another thread outlasts the VI Server's stop; "
                            "its locks and lists stay allocated"),
              1);
}

// A proxy call under way when the VI Server stops (the stop times out
// waiting for it) and starts again, with a reference of the same VI in the
// new start: let go there, the call still ends on its own start's record.
// Its waiter is answered once, with the run's end; the VI it called and its
// proxy caller leave the running state; the call's count goes from the kept
// start, which retires at the next stop; the new start's reference is left
// alone.
TEST_F(VIServerTest, AProxyCallOutlastingAStopAndRestartEndsOnItsOwnStart) {
    constexpr const char* kOutlasted = "VIServerInit: a call through a reference on another thread outlasts the VI "
                                       "Server's stop; its locks and lists stay allocated";
    // Starts kept by earlier tests whose calls have finished go first.
    VIServerInit(false);
    ASSERT_EQ(VIServerInit(true), kMgErrNone);
    const int32 keptBase = VIServerKeptStartCount();
    gOpen = false;
    TestVI* t = MakeHooked("pxacross.vi", &GateHook, true);
    ASSERT_NE(t, nullptr);
    qxtest::HoldFixtureVI(t->vi);
    int32 r = 0;
    ASSERT_EQ(Open("pxacross.vi", 0x200 | kVIRefOptReserve, &r), 0);
    auto* px = static_cast<ProxyCallerAsyncRef*>(ResolveVIRef(r)->pxAsync);
    StageWaiter w;
    UHandle pxDS = nullptr;
    ASSERT_NO_FATAL_FAILURE(StartACallOutlastingTheStop(r, &w, &pxDS));
    VIRec* pxVI = reinterpret_cast<VIRec*>(uintptr_t(DSHeader(pxDS)->vi));
    const MgErr restarted = VIServerInit(true);
    int32 n = 0;
    const MgErr reopened = restarted ? restarted : Open("pxacross.vi", 0x200, &n);
    gOpen = true;
    ASSERT_EQ(restarted, kMgErrNone);
    ASSERT_EQ(reopened, kMgErrNone);
    EXPECT_TRUE(WaitUntil([&] { return w.calls.load() == 1; }));
    EXPECT_EQ(w.stage.load(), kPxCallFinished);
    EXPECT_TRUE(WaitUntil([] { return gInside.load() == 0; }));
    EXPECT_TRUE(WaitUntil([t] { return t->state() == kVIStateIdle; }));
    EXPECT_TRUE(WaitUntil([pxVI] { return (GetVIEState(pxVI) & 0xF) == kVIStateIdle; }));
    EXPECT_EQ(w.calls.load(), 1);
    EXPECT_EQ(px->stag.load(), kPxCallIdle); // out of the running stage
    EXPECT_FALSE(AsyncRefIsLinked(ThisAppObj(), px));
    // The call's end was the last counted on its start: the start has gone.
    EXPECT_EQ(VIServerKeptStartCount(), keptBase);
    // The new start's reference is as it was.
    VIRef* now = ResolveVIRef(n);
    ASSERT_NE(now, nullptr);
    EXPECT_EQ(now->nativeCalls, 0);
    EXPECT_EQ(now->flags & kVIRefFlagClosing, 0u);
    EXPECT_EQ(ReleaseVIRef(n), kMgErrNone);
    // The call's start retires at the next stop, which no call outlasts.
    {
        ReportCapture reports;
        VIServerInit(false);
        EXPECT_EQ(reports.Count(kOutlasted), 0);
    }
    ASSERT_EQ(VIServerInit(true), kMgErrNone);
    EXPECT_EQ(VIServerKeptStartCount(), keptBase);
}

// A proxy call under way when the VI Server stops (the stop times out
// waiting for it) and starts again is cancelled in the new start, by its
// own cancel or by compiled code's: the call is found by the data space it
// runs in, as its end finds it, and its run is reset; the waiter is
// answered once, aborted, and the call's start goes with the call's end.
TEST_F(VIServerTest, AProxyCallOutlastingAStopAndRestartIsCancelledThere) {
    TestVI* t = MakeHooked("pxcancel.vi", &GateHook, true);
    ASSERT_NE(t, nullptr);
    qxtest::HoldFixtureVI(t->vi);
    for (const bool compiled : {false, true}) {
        SCOPED_TRACE(compiled ? "KillQXObjAsyncRef" : "UserCancel");
        VIServerInit(false);
        ASSERT_EQ(VIServerInit(true), kMgErrNone);
        const int32 keptBase = VIServerKeptStartCount();
        gOpen = false;
        int32 r = 0;
        ASSERT_EQ(Open("pxcancel.vi", 0x200 | kVIRefOptReserve, &r), 0);
        auto* px = static_cast<ProxyCallerAsyncRef*>(ResolveVIRef(r)->pxAsync);
        StageWaiter w;
        UHandle pxDS = nullptr;
        ASSERT_NO_FATAL_FAILURE(StartACallOutlastingTheStop(r, &w, &pxDS));
        const MgErr restarted = VIServerInit(true);
        MgErr cancelled = kMgErrNone;
        {
            ReportCapture reports;
            if (compiled)
                cancelled = KillQXObjAsyncRef(px);
            else
                px->UserCancel();
            for (const auto& rep : reports.Reports()) {
                EXPECT_NE(rep.message.rfind("ProxyCallerAsyncRef: unknown viref", 0), 0u) << rep.message;
                EXPECT_NE(rep.message.rfind("ThisApp_KillAsyncRef: asyncRef", 0), 0u) << rep.message;
                EXPECT_NE(rep.message.rfind("KillQXObjAsyncRef: asyncRef", 0), 0u) << rep.message;
            }
        }
        // The reset marks the run; it ends once it leaves the hook.
        EXPECT_TRUE(WaitUntil([&] { return DSElement1(DSHeader(pxDS))->abortMark != 0; }));
        gOpen = true;
        ASSERT_EQ(restarted, kMgErrNone);
        EXPECT_EQ(cancelled, kMgErrNone);
        EXPECT_TRUE(WaitUntil([&] { return w.calls.load() == 1; }));
        EXPECT_EQ(w.stage.load(), kPxCallAborted);
        EXPECT_TRUE(WaitUntil([] { return gInside.load() == 0; }));
        EXPECT_TRUE(WaitUntil([t] { return t->state() == kVIStateIdle; }));
        EXPECT_EQ(w.calls.load(), 1);
        EXPECT_EQ(px->stag.load(), kPxCallIdle);
        EXPECT_EQ(VIServerKeptStartCount(), keptBase);
    }
}

// A run through a reference, with the reference's release at its end (and
// a waiter or not), outlasts a stop of the VI Server (one that ends at once,
// or one that times out while a native call through another reference
// outlasts it) and a restart whose jar is brought to the run's refnum for a
// reference of another VI, marked running: the client let its own
// reference go meanwhile. When the run ends, its completions find nothing
// of the new start: the new reference is neither released nor unmarked.
struct LateRunCase {
    bool wait;
    bool timedOut;
};

class LateRunCompletion : public VIServerTest, public ::testing::WithParamInterface<LateRunCase> {};

TEST_P(LateRunCompletion, LeavesTheNextStartsReferenceAlone) {
    const LateRunCase& c = GetParam();
    TestVI* t = MakeRunVI("laterun.vi");
    ASSERT_NE(t, nullptr);
    qxtest::HoldFixtureVI(t->vi);
    VIRec* other = qxtest::MakeHeldFixtureVI("laterunnew.vi");
    int32 busy = 0; // the reference whose native call outlasts the stop
    if (c.timedOut) {
        qxtest::HoldFixtureVI(MakeFixtureVI("laterunnc.vi", kVITypeVI, kVIFlagReentrant));
        ASSERT_EQ(Open("laterunnc.vi", kVIRefOptLocal | kVIRefOptReentrant | kVIRefFlagClone, &busy), 0);
    }
    int32 r = 0;
    ASSERT_EQ(Open("laterun.vi", 0x200, &r), 0);
    RunArgs args(c.wait, true);
    AsyncRef* pending = nullptr;
    ASSERT_EQ(VIRefDoMethod(r, 1003, 3, args.vec, 0x200, nullptr, &pending), c.wait ? 55 : 0);
    ASSERT_EQ(ReleaseVIRef(r), kMgErrNone);
    EXPECT_FALSE(IsAVIRef(r));
    std::optional<qxtest::HeldNativeCall> call;
    if (c.timedOut) call.emplace(busy);
    {
        ReportCapture reports;
        VIServerInit(false);
        EXPECT_EQ(reports.Count("VIServerInit: a call through a reference on another thread outlasts the VI "
                                "Server's stop; its locks and lists stay allocated"),
                  c.timedOut ? 1 : 0);
    }
    ASSERT_EQ(VIServerInit(true), kMgErrNone);
    const int32 again = qxtest::OpenAtRefnum(other, r, [this] {
        int32 n = 0;
        EXPECT_EQ(Open("laterunnew.vi", 0x200, &n), 0);
        return n;
    });
    ASSERT_EQ(again, r);
    VIRefSetRunActive(ResolveVIRef(again));
    EXPECT_EQ(t->state(), uInt32(kVIStateRunning));
    ASSERT_TRUE(EndRun(t));
    EXPECT_TRUE(WaitUntil([&] { return CleanupCount() == 0; }));
    EXPECT_TRUE(VIRefRunActive(ResolveVIRef(again))); // the completions ran
    RunPosted();                                      // and what they posted
    VIRef* ref = ResolveVIRef(again);
    ASSERT_NE(ref, nullptr);
    EXPECT_TRUE(VIRefRunActive(ref));
    EXPECT_EQ(ref->flags & kVIRefFlagClosing, 0u);
    if (pending) {
        EXPECT_EQ(pending->err, 0);
        AsyncRefDropWaiter(pending);
    }
    EXPECT_EQ(ReleaseVIRef(again), kMgErrNone);
    if (call) call->Finish();
}

INSTANTIATE_TEST_SUITE_P(Stops, LateRunCompletion,
                         ::testing::Values(LateRunCase{false, false}, LateRunCase{true, false},
                                           LateRunCase{false, true}, LateRunCase{true, true}));

// A cleanup procedure of a VI that a reference's destroy runs (the proxy
// caller's), held until let go.
std::atomic<bool> gDestroyHeld{false};
std::atomic<bool> gDestroyGoes{false};
int32 HoldTheDestroy(int32) {
    gDestroyHeld.store(true);
    for (int i = 0; i < 30000 && !gDestroyGoes.load(); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    return 0;
}

class HeldDestroy : public VIServerTest {
protected:
    // The release of a reference of a new hooked VI named name, reserved for
    // calling, runs on release (setting ended at its end) and is held in its
    // destroy while the VI Server stops, timing out, and starts again.
    void HoldOverARestart(const char* name, TestVI** t, int32* r, std::thread* release, std::atomic<bool>* ended) {
        gOpen = true;
        *t = MakeHooked(name, &GateHook, true);
        ASSERT_NE(*t, nullptr);
        qxtest::HoldFixtureVI((*t)->vi);
        ASSERT_EQ(Open(name, 0x200 | kVIRefOptReserve, r), 0);
        ASSERT_NE(ResolveVIRef(*r)->pxAsync, nullptr);
        gDestroyHeld = false;
        gDestroyGoes = false;
        ASSERT_EQ(RTCleanupTableOp((*t)->vi, nullptr, &HoldTheDestroy, 0, kCleanTopEnd, nullptr), 1);
        *release = std::thread([refnum = *r, ended] {
            EXPECT_EQ(ReleaseVIRef(refnum), kMgErrNone);
            ended->store(true);
        });
        ASSERT_TRUE(WaitUntil([] { return gDestroyHeld.load(); }));
        {
            ReportCapture reports;
            VIServerInit(false);
            EXPECT_EQ(reports.Count("VIServerInit: a call through a reference on another thread outlasts the VI "
                                    "Server's stop; its locks and lists stay allocated"),
                      1);
        }
        ASSERT_EQ(VIServerInit(true), kMgErrNone);
    }
};

// A release's destroy is under way on another thread (held in a cleanup
// procedure that the release of the reference's proxy caller runs) when the
// VI Server stops: the stop times out, and the VI Server starts again with a
// reference of the same VI, while a thread of the new start keeps the new
// start's lock. The destroy ends on its own start (its jar, that jar's lock
// and the lists kept with it): at once, finding the reference on its VI's
// list; the new reference stays, alone on the list, and nothing is posted.
TEST_F(HeldDestroy, ADestroyOutlastingTheStopEndsOnItsOwnStart) {
    TestVI* t = nullptr;
    int32 r = 0;
    std::thread release;
    std::atomic<bool> ended{false};
    HoldOverARestart("dstop.vi", &t, &r, &release, &ended);
    if (HasFatalFailure()) {
        gDestroyGoes = true;
        if (release.joinable()) release.join();
        return;
    }
    int32 n = 0;
    ASSERT_EQ(Open("dstop.vi", 0x200, &n), 0);
    ReportCapture reports;
    {
        ThMutexLock lock(VIServerListLock());
        gDestroyGoes = true;
        for (int i = 0; i < 400 && !ended.load(); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        EXPECT_TRUE(ended.load()); // the destroy took nothing of the new start's
    }
    gDestroyGoes = true;
    release.join();
    char missing[96];
    std::snprintf(missing, sizeof missing, "ThisApp_ReleaseRef: didn't find ref (0x%lx) in \"dstop.vi\"'s reflist!!",
                  long(r));
    EXPECT_EQ(reports.Count(missing), 0);
    EXPECT_EQ(RunPosted(), 0);
    int32 refs[4] = {};
    ASSERT_EQ(VIRefListSnapshot(t->vi, refs, 4), 1);
    EXPECT_EQ(refs[0], n);
    EXPECT_TRUE(IsAVIRef(n));
    EXPECT_EQ(ReleaseVIRef(n), kMgErrNone);
}

// The same destroy, held while the VI Server stops (timing out) and starts
// again, when the VI's disposal comes in the new start, which has no
// reference of the VI: the disposal waits for the destroy of the kept
// start's reference, which still works on the VI, and only then takes the
// VI's entry out of the kept start's lists.
TEST_F(HeldDestroy, AVIsDisposalWaitsForADestroyOfAKeptStart) {
    TestVI* t = nullptr;
    int32 r = 0;
    std::thread release;
    std::atomic<bool> ended{false};
    HoldOverARestart("dkept.vi", &t, &r, &release, &ended);
    if (HasFatalFailure()) {
        gDestroyGoes = true;
        if (release.joinable()) release.join();
        return;
    }
    ReportCapture reports;
    std::atomic<bool> disposed{false};
    std::thread disposal([&] {
        DisposeVIRefList(t->vi);
        disposed.store(true);
    });
    // Time for the disposal to end, were it not waiting for the destroy.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_FALSE(disposed.load());
    gDestroyGoes = true;
    release.join();
    disposal.join();
    EXPECT_TRUE(disposed.load());
    char missing[96];
    std::snprintf(missing, sizeof missing, "ThisApp_ReleaseRef: didn't find ref (0x%lx) in \"dkept.vi\"'s reflist!!",
                  long(r));
    EXPECT_EQ(reports.Count(missing), 0); // the destroy found its entry, before the disposal took the VI's
    EXPECT_EQ(RunPosted(), 0);
    int32 refs[4] = {};
    EXPECT_EQ(VIRefListSnapshot(t->vi, refs, 4), 0);
}

// ---- Owners' pending lists ----

// Completions unlink on execution threads while the user-interface thread
// links: each list change must be atomic.
TEST_F(VIServerTest, PendingListUnderConcurrentLinksAndUnlinks) {
    constexpr int kThreads = 4;
    constexpr int kPerThread = 300;
    std::atomic<int> bad{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([&] {
            std::vector<PropAsyncRef*> mine;
            for (int i = 0; i < kPerThread; ++i) {
                auto* ar = new PropAsyncRef(ThisAppObj(), 3, 0, nullptr, nullptr);
                LinkAsyncRef(ThisAppObj(), ar);
                mine.push_back(ar);
            }
            for (PropAsyncRef* ar : mine) {
                if (UnlinkAsyncRef(ThisAppObj(), ar) != 0) bad.fetch_add(1);
                AsyncRefRelease(ar);
            }
        });
    for (auto& th : threads)
        th.join();
    EXPECT_EQ(bad.load(), 0);
    EXPECT_EQ(AsyncRefListCount(ThisAppObj()), 0);
}

TEST_F(VIServerTest, UnlinkOfAnUnlistedReferenceIsReported) {
    PropAsyncRef ar(ThisAppObj(), 3, 0, nullptr, nullptr);
    ReportCapture reports;
    EXPECT_EQ(UnlinkAsyncRef(ThisAppObj(), &ar), 1);
    EXPECT_EQ(reports.Reports().size(), 1u);
    LinkAsyncRef(ThisAppObj(), &ar);
    EXPECT_EQ(UnlinkAsyncRef(ThisAppObj(), &ar), 0);
}

// ---- Attaching while the operation completes ----

// An operation of the test's own that a helper thread completes: unlinks,
// finishes (calling back an attached waiter) and drops its own hold.
std::atomic<int> gRaceRefsDeleted{0};

class RaceRef final : public AsyncRef {
public:
    RaceRef() : AsyncRef(ThisAppObj()) {}
    ~RaceRef() override { gRaceRefsDeleted.fetch_add(1); }
    void UserCancel() override { cbak = nullptr; }
    void Finish(MgErr code, ConstPStr, void*) override {
        err = code;
        if (cbak) cbak(this, uDat);
    }
    const char* ClassName() const override { return "RaceRef"; }
    void SetCallback(AsyncRefCallback cb) override { cbak = cb; }
    AsyncRefCallback cbak = nullptr;
};

// Like every completion on another thread, the result is in place before
// the unlink.
void CompleteRaceRef(AsyncRef* ref, MgErr code) {
    ref->err = code;
    if (UnlinkAsyncRef(ref->apro, ref) == kMgErrNone) {
        ref->Finish(code, nullptr, nullptr);
        AsyncRefRelease(ref);
    }
}

// A completion may close the owner (a failed remote open closes its
// application object): an attach after it looks at the reference alone.
TEST_F(VIServerTest, AttachAfterCompletionDoesNotTouchTheOwner) {
    const int deleted = gRaceRefsDeleted.load();
    auto* ref = new RaceRef;
    AsyncRefHoldForWaiter(ref);
    LinkAsyncRef(ThisAppObj(), ref);
    CompleteRaceRef(ref, 42);
    // The owner is gone: its memory holds nothing an attach could use.
    alignas(AppRefObj) static unsigned char gone[sizeof(AppRefObj)];
    std::memset(gone, 0xA5, sizeof gone);
    ref->apro = reinterpret_cast<AppRefObj*>(gone);
    Waiter w;
    EXPECT_FALSE(AsyncRefAttach(ref, &Waiter::Callback, uInt32(uintptr_t(&w))));
    EXPECT_EQ(w.calls.load(), 0);
    EXPECT_EQ(ref->err, 42); // the waiter's hold keeps the result readable
    EXPECT_EQ(gRaceRefsDeleted.load(), deleted);
    AsyncRefDropWaiter(ref);
    EXPECT_EQ(gRaceRefsDeleted.load(), deleted + 1);
}

// Failing every pending reference takes the whole list in one step: the
// references pending then, in their order, and none linked afterwards.
TEST_F(VIServerTest, UnlinkAllTakesExactlyThePendingReferences) {
    const int deleted = gRaceRefsDeleted.load();
    RaceRef* refs[3] = {new RaceRef, new RaceRef, new RaceRef};
    for (RaceRef* r : refs)
        LinkAsyncRef(ThisAppObj(), r);
    AsyncRef* chain = UnlinkAllAsyncRefs(ThisAppObj());
    auto* later = new RaceRef;
    LinkAsyncRef(ThisAppObj(), later);
    EXPECT_EQ(AsyncRefListCount(ThisAppObj()), 1);
    Waiter w;
    int n = 0;
    while (chain) {
        AsyncRef* next = chain->next;
        ASSERT_LT(n, 3);
        EXPECT_EQ(chain, refs[n]);
        EXPECT_FALSE(AsyncRefAttach(chain, &Waiter::Callback, uInt32(uintptr_t(&w))));
        chain->next = nullptr;
        chain->Finish(66, nullptr, nullptr);
        AsyncRefRelease(chain);
        chain = next;
        ++n;
    }
    EXPECT_EQ(n, 3);
    EXPECT_EQ(gRaceRefsDeleted.load(), deleted + 3);
    EXPECT_TRUE(AsyncRefIsLinked(ThisAppObj(), later));
    EXPECT_EQ(UnlinkAllAsyncRefs(ThisAppObj()), later);
    AsyncRefRelease(later);
    EXPECT_EQ(UnlinkAllAsyncRefs(ThisAppObj()), nullptr);
}

// A completion on another thread races each attach: either the attach wins
// and the waiter is called back exactly once, or it fails and the result is
// final; the reference is freed exactly once, after both let go.
TEST_F(VIServerTest, AttachRacingCompletionOnAnotherThread) {
    constexpr int kRounds = 500;
    std::atomic<RaceRef*> slot{nullptr};
    std::atomic<bool> stop{false};
    std::atomic<int> completions{0};
    std::thread completer([&] {
        while (!stop.load()) {
            RaceRef* r = slot.exchange(nullptr);
            if (r) {
                CompleteRaceRef(r, 7);
                completions.fetch_add(1);
            } else {
                std::this_thread::yield();
            }
        }
    });
    const int deleted = gRaceRefsDeleted.load();
    int attached = 0;
    for (int i = 0; i < kRounds; ++i) {
        auto* ref = new RaceRef;
        AsyncRefHoldForWaiter(ref);
        LinkAsyncRef(ThisAppObj(), ref);
        slot.store(ref);
        for (int spin = i % 64; spin > 0; --spin)
            std::atomic_signal_fence(std::memory_order_seq_cst);
        Waiter w;
        const bool attachedNow = AsyncRefAttach(ref, &Waiter::Callback, uInt32(uintptr_t(&w)));
        if (attachedNow) {
            ++attached;
            ASSERT_TRUE(WaitUntil([&] { return w.calls.load() == 1; })) << i;
            EXPECT_EQ(w.err, 7);
        } else {
            EXPECT_EQ(ref->err, 7) << i;
        }
        ASSERT_TRUE(WaitUntil([&] { return completions.load() == i + 1; })) << i;
        EXPECT_EQ(w.calls.load(), attachedNow ? 1 : 0) << i;
        AsyncRefDropWaiter(ref);
    }
    stop.store(true);
    completer.join();
    EXPECT_EQ(gRaceRefsDeleted.load(), deleted + kRounds);
    EXPECT_EQ(AsyncRefListCount(ThisAppObj()), 0);
    // Both outcomes happen over the rounds (only a report if one never does).
    if (attached == 0 || attached == kRounds) std::printf("attach won %d of %d rounds\n", attached, kRounds);
}

// ---- A cancel racing the completion's callback ----

// Compiled code cancels a pending reference on an execution thread while
// the main thread (or the thread that ends the run) completes it: once the
// cancel has returned, the waiter lets go of what its user data names, so
// the callback must neither be under way nor come after. The cancel waits
// for a call under way (before, it cleared the callback unlocked and
// returned while the completion was still inside it).
struct CancelRace {
    uInt32 waitsBefore = 0;
    std::atomic<bool> found{false};      // the cancel found the reference pending
    std::atomic<bool> inCallback{false}; // the completion called the waiter back
    std::atomic<bool> cancelReturned{false};
    std::atomic<bool> calledAfterCancel{false};
};
CancelRace* gCancelRace = nullptr;

template <class Pred> bool WaitBounded(Pred pred) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!pred()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

// The cancel dumps the reference after it found it pending and before it
// cancels: there it waits until the completion is inside the callback.
template <class Base> class CancelHookRef final : public Base {
public:
    using Base::Base;
    void Dump(const char* prefix) const override {
        Base::Dump(prefix);
        gCancelRace->found.store(true);
        WaitBounded([] { return gCancelRace->inCallback.load(); });
    }
};

// Stays inside until the cancel has returned or waits for the call.
void HeldCallback(AsyncRef*, uInt32 uDat) {
    auto* race = reinterpret_cast<CancelRace*>(uintptr_t(uDat));
    race->inCallback.store(true);
    WaitBounded([&] { return race->cancelReturned.load() || AsyncRefCancelWaits() != race->waitsBefore; });
    race->calledAfterCancel.store(race->cancelReturned.load());
}

struct CancelRaceCase {
    const char* name;
    AsyncRef* (*make)();
    void (*complete)(AsyncRef* ref); // as the completion does, holding the reference
};

const CancelRaceCase kCancelRaces[] = {
    {"run method", []() -> AsyncRef* { return new CancelHookRef<ThisAppVIMethAsyncRef>(0, 0, nullptr, 0u); },
     [](AsyncRef* ref) { CompleteRaceRef(ref, kMgErrNone); }},
    {"panel property",
     []() -> AsyncRef* { return new CancelHookRef<PropAsyncRef>(ThisAppObj(), 3, 0, nullptr, nullptr); },
     [](AsyncRef* ref) {
         ref->Finish(kMgErrNone, nullptr, nullptr);
         AsyncRefRelease(ref);
     }},
};

TEST_F(VIServerTest, ACancelWaitsForTheCallbackUnderWayAndNoneComesAfterIt) {
    for (const CancelRaceCase& c : kCancelRaces) {
        SCOPED_TRACE(c.name);
        ReportCapture reports;
        CancelRace race;
        race.waitsBefore = AsyncRefCancelWaits();
        gCancelRace = &race;
        AsyncRef* ref = c.make();
        AsyncRefHoldForWaiter(ref);
        LinkAsyncRef(ThisAppObj(), ref);
        ASSERT_TRUE(AsyncRefAttach(ref, &HeldCallback, uInt32(uintptr_t(&race))));
        std::thread completer([&] {
            if (WaitBounded([&] { return race.found.load(); })) c.complete(ref);
        });
        EXPECT_EQ(KillQXObjAsyncRef(ref), kMgErrNone);
        race.cancelReturned.store(true);
        completer.join();
        gCancelRace = nullptr;
        EXPECT_TRUE(race.inCallback.load());
        EXPECT_FALSE(race.calledAfterCancel.load());
        EXPECT_EQ(AsyncRefCancelWaits(), race.waitsBefore + 1);
        EXPECT_EQ(AsyncRefListCount(ThisAppObj()), 0);
    }
}

// ---- Callbacks that cancel references ----

// A waiter's callback may cancel a reference with KillQXObjAsyncRef: its
// own, or another waiter's whose operation completes on another thread at
// the same moment and whose callback cancels this one's. Each callback runs
// under its reference's call lock, and a cancel waits for a callback under
// way; still no two of them wait for each other. A completion takes its
// reference off its owner's list before it calls back, and a cancel acts
// only on a reference it finds there: of two callbacks that cancel each
// other's reference, at most one finds the other's pending, so at most one
// waits. A cancelled callback either returned before its cancel did or never
// runs; a callback that cancels its own reference finds it completed.
struct CrossCancelSide {
    AsyncRef* ref = nullptr;
    CrossCancelSide* target = nullptr; // whose reference the callback cancels
    std::atomic<int> calls{0};
    std::atomic<MgErr> killed{-1};
    std::atomic<bool> cancelReturned{false}; // a cancel of ref found it pending and returned
    std::atomic<bool> calledAfterCancel{false};
    std::atomic<bool> completed{false};
};

void CancelOnCallback(AsyncRef*, uInt32 uDat) {
    auto* side = reinterpret_cast<CrossCancelSide*>(uintptr_t(uDat));
    if (side->cancelReturned.load()) side->calledAfterCancel.store(true);
    const MgErr err = KillQXObjAsyncRef(side->target->ref);
    if (err == kMgErrNone) side->target->cancelReturned.store(true);
    side->killed.store(err);
    side->calls.fetch_add(1);
}

struct CrossCancelCase {
    const char* name;
    bool own; // each callback cancels its own reference
    AsyncRef* (*make)();
    void (*complete)(AsyncRef* ref); // as the completion does: unlink, finish, drop the operation's hold
};

// As a run's end completes its reference: a cancel may have unlinked it.
void CompleteARun(AsyncRef* ref) {
    UnlinkAsyncRef(ref->apro, ref);
    ref->Finish(kMgErrNone, nullptr, nullptr);
    AsyncRefRelease(ref);
}

AsyncRef* NewRunRef() {
    return new ThisAppVIMethAsyncRef(0, 0, nullptr, 0u);
}

const CrossCancelCase kCrossCancels[] = {
    {"run methods, each other's", false, &NewRunRef, &CompleteARun},
    {"panel properties, each other's", false,
     []() -> AsyncRef* { return new PropAsyncRef(ThisAppObj(), 3, 0, nullptr, nullptr); },
     [](AsyncRef* ref) {
         ref->Finish(kMgErrNone, nullptr, nullptr);
         AsyncRefRelease(ref);
     }},
    {"run methods, their own", true, &NewRunRef, &CompleteARun},
};

TEST_F(VIServerTest, CallbacksCancellingEachOthersReferencesOnTwoThreadsNeverWaitForEachOther) {
    constexpr int kRounds = 150;
    for (const CrossCancelCase& c : kCrossCancels) {
        SCOPED_TRACE(c.name);
        ReportCapture reports;
        int oneCancelled = 0;
        for (int i = 0; i < kRounds; ++i) {
            CrossCancelSide sides[2];
            for (int s = 0; s < 2; ++s) {
                sides[s].ref = c.make();
                sides[s].target = c.own ? &sides[s] : &sides[1 - s];
                AsyncRefHoldForWaiter(sides[s].ref);
                LinkAsyncRef(ThisAppObj(), sides[s].ref);
                ASSERT_TRUE(AsyncRefAttach(sides[s].ref, &CancelOnCallback, uInt32(uintptr_t(&sides[s]))));
            }
            std::atomic<bool> go{false};
            std::thread completers[2];
            for (int s = 0; s < 2; ++s)
                completers[s] = std::thread([&, s] {
                    while (!go.load())
                        std::this_thread::yield();
                    // Each round shifts one completion against the other.
                    for (int spin = s ? i % 64 : (i / 64) % 8; spin > 0; --spin)
                        std::atomic_signal_fence(std::memory_order_seq_cst);
                    c.complete(sides[s].ref);
                    sides[s].completed.store(true);
                });
            go.store(true);
            if (!WaitBounded([&] { return sides[0].completed.load() && sides[1].completed.load(); })) {
                // Two threads wait for each other for good: nothing can end them.
                std::fprintf(stderr, "%s: round %d: the completions wait for each other\n", c.name, i);
                std::abort();
            }
            for (std::thread& t : completers)
                t.join();
            int cancels = 0;
            for (CrossCancelSide& side : sides) {
                // Cancelled while pending: no callback at all, or one that
                // had returned before the cancel did. Otherwise one.
                EXPECT_FALSE(side.calledAfterCancel.load()) << i;
                if (!side.cancelReturned.load()) {
                    EXPECT_EQ(side.calls.load(), 1) << i;
                }
                EXPECT_LE(side.calls.load(), 1) << i;
                // Its own cancel finds the reference completed (1).
                if (c.own) {
                    EXPECT_EQ(side.killed.load(), 1) << i;
                }
                cancels += side.cancelReturned.load() ? 1 : 0;
            }
            // Only the callback that ran first can find the other pending.
            EXPECT_LE(cancels, c.own ? 0 : 1) << i;
            oneCancelled += cancels;
            // The waiter's hold, where no cancel dropped it.
            for (CrossCancelSide& side : sides)
                if (!side.cancelReturned.load()) AsyncRefDropWaiter(side.ref);
            EXPECT_EQ(AsyncRefListCount(ThisAppObj()), 0) << i;
        }
        // Both outcomes happen over the rounds (only a report if one never does).
        if (!c.own && (oneCancelled == 0 || oneCancelled == kRounds))
            std::printf("%s: a callback found the other pending in %d of %d rounds\n", c.name, oneCancelled, kRounds);
    }
}

// A property request's answer is read into the waiter's vector only while
// the waiter is there: a cancel gives the vector up at once, though the
// waiter's hold is dropped only after it (before, the answer was still read
// in between).
struct ReplyCase {
    const char* name;
    bool cancelled;
    int reads;
};

int gReplyReads = 0;

TEST_F(VIServerTest, APropertyAnswerIsReadOnlyForAWaiterThatDidNotCancel) {
    static constexpr ConnObjRefSeams kReader{
        [](ProtocolConnection*, int32, int32, int32, QXAttrEntry*, VIRec*, int32*, MgErr*) -> MgErr {
            ++gReplyReads;
            return kMgErrNone;
        },
        [](const QXObjRef*) {}, [](int32) {}};
    qxtest::SeamScope reader(gConnObjRefSeams, &kReader);
    const ReplyCase cases[] = {{"waiting", false, 1}, {"cancelled", true, 0}};
    for (const ReplyCase& c : cases) {
        SCOPED_TRACE(c.name);
        gReplyReads = 0;
        QXAttrEntry vec[1] = {};
        auto* ref = new PropAsyncRef(ThisAppObj(), 3, 1, vec, nullptr);
        AsyncRefHoldForWaiter(ref);
        LinkAsyncRef(ThisAppObj(), ref);
        // The cancel as KillQXObjAsyncRef makes it: the waiter's hold goes after.
        if (c.cancelled) ref->UserCancel();
        int connection = 0; // stands for the connection; only the reader gets it
        ref->Finish(kMgErrNone, nullptr, &connection);
        AsyncRefRelease(ref);
        EXPECT_EQ(gReplyReads, c.reads);
        EXPECT_EQ(AsyncRefListCount(ThisAppObj()), 0);
        AsyncRefDropWaiter(ref);
    }
}

// ---- Stress: runs ending on execution threads while references come and go ----

TEST_F(VIServerTest, RunsEndingOnExecutionThreadsWhileReferencesOpenAndClose) {
    constexpr int kVIs = 4;
    constexpr int kRounds = 60;
    TestVI* vis[kVIs];
    for (int i = 0; i < kVIs; ++i) {
        vis[i] = MakeRunVI(("s" + std::to_string(i) + ".vi").c_str());
        ASSERT_NE(vis[i], nullptr);
    }
    auto idle = [&] {
        for (TestVI* t : vis)
            if (t->state() != kVIStateIdle) return false;
        return true;
    };
    std::atomic<bool> done{false};
    // The runs end on their execution threads: a helper keeps telling every
    // loop that its next pass is its last.
    std::thread ender([&] {
        for (int guard = 0; guard < 60000 && !(done.load() && idle()); ++guard) {
            for (TestVI* t : vis)
                std::atomic_ref<int32>(t->data()->passes).store(1);
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    });
    // Compiled code opens and drops VI-owned references meanwhile.
    std::thread opener([&] {
        for (int i = 0; i < kRounds * 4; ++i) {
            int32 r = 0;
            if (OpenThisVIRef(vis[i % kVIs]->vi, &r) == 0) VIRefDestroyMessage(r);
        }
    });
    int waited = 0;
    for (int i = 0; i < kRounds; ++i) {
        TestVI* t = vis[i % kVIs];
        // The VI is not reentrant: its last run ends before the next starts.
        ASSERT_TRUE(WaitUntil([t] { return t->state() == kVIStateIdle; }));
        int32 r = 0;
        ASSERT_EQ(Open(("s" + std::to_string(i % kVIs) + ".vi").c_str(), 0x200, &r), 0);
        RunArgs args(i % 2 == 0, i % 3 == 0);
        AsyncRef* pending = nullptr;
        const MgErr e = VIRefDoMethod(r, 1003, 3, args.vec, 0x200, nullptr, &pending);
        EXPECT_TRUE(e == 0 || e == 55) << e;
        if (e == 55) {
            ++waited;
            AsyncRefDropWaiter(pending);
        }
        if (i % 3 != 0) ReleaseVIRef(r);
        RunPosted();
    }
    opener.join();
    done.store(true);
    EXPECT_TRUE(WaitUntil(idle));
    ender.join();
    // Every completion ran and unlinked; every auto-release was posted.
    EXPECT_TRUE(WaitUntil([&] { return CleanupCount() == 0 && AsyncRefListCount(ThisAppObj()) == 0; }));
    RunPosted();
    EXPECT_GT(waited, 0);
    for (TestVI* t : vis) {
        int32 n = -1;
        EXPECT_FALSE(VIRefListCount(t->vi, &n));
    }
}

} // namespace
