// Tests of asynchronous references: the run method's inputs and its
// completions (finished, aborted → 1039 "VI was aborted", auto-release),
// the proxy call's stages, dump texts, the owners' pending lists under
// concurrent links and unlinks, KillQXObjAsyncRef on references that are not
// pending, and a bounded stress of runs ending on execution threads while
// references open and close.

#include <atomic>
#include <future>
#include <thread>

#include "qxsource/conn/vrefint.h"
#include "tests/qxsource/conn/vref_test_util.h"
#include "tests/support/report_capture.h"

namespace {

using qxtest::MakeFixtureVI;
using qxtest::ReportCapture;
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
    MakeFixtureVI("run.vi");
    int32 r = 0;
    ASSERT_EQ(Open("run.vi", 0x200, &r), 0);
    RunArgs args(c.wait, c.release);
    AsyncRef* pending = nullptr;
    EXPECT_EQ(VIRefDoMethod(r, 1003, 3, args.vec, 0x200, nullptr, &pending), c.result);
    EXPECT_EQ(pending != nullptr, c.pending);
    EXPECT_EQ(exec.runs.size(), 1u);
    EXPECT_EQ(exec.CleanupCount(), c.cleanups);
    EXPECT_EQ(AsyncRefListCount(ThisAppObj()) == 1, c.pending);
    VIRef* ref = ResolveVIRef(r);
    EXPECT_EQ((ref->flags & kVIRefFlagAutoDispose) != 0, c.autoDispose);
    EXPECT_TRUE(VIRefRunActive(ref));
    // The run ends.
    exec.RunCleanups(ref->vi, kVIServerCleanupRunEnded);
    EXPECT_EQ(exec.CleanupCount(), 0u);
    EXPECT_EQ(AsyncRefListCount(ThisAppObj()), 0);
    exec.RunPosted();
    if (pending) {
        EXPECT_EQ(pending->err, 0);
        AsyncRefDropWaiter(pending); // the waiter's hold
    }
    // With release at the end the reference is gone; otherwise it stays.
    EXPECT_EQ(IsAVIRef(r), !c.release);
    if (!c.release) {
        EXPECT_EQ(ReleaseVIRef(r), 0);
    }
}

INSTANTIATE_TEST_SUITE_P(Inputs, RunMethodInputs,
                         ::testing::Values(RunCase{false, false, 0, false, 0, false},
                                           RunCase{true, false, 55, true, 2, false},
                                           RunCase{false, true, 0, false, 1, true},
                                           RunCase{true, true, 55, true, 2, false}));

TEST_F(VIServerTest, RunDefaultsWaitAndNotRunnable) {
    VIRec* vi = MakeFixtureVI("d.vi");
    int32 r = 0;
    ASSERT_EQ(Open("d.vi", 0x200, &r), 0);
    AsyncRef* pending = nullptr;
    // No parameters: wait (default true), no release.
    EXPECT_EQ(VIRefDoMethod(r, 1003, 0, nullptr, 0x200, nullptr, &pending), 55);
    ASSERT_NE(pending, nullptr);
    Waiter w;
    ASSERT_TRUE(AsyncRefAttach(pending, &Waiter::Callback, uInt32(uintptr_t(&w))));
    exec.RunCleanups(vi, kVIServerCleanupRunEnded);
    EXPECT_EQ(w.calls.load(), 1);
    EXPECT_EQ(w.err, 0);
    // Completed: attaching now fails, the result stays readable.
    EXPECT_FALSE(AsyncRefAttach(pending, &Waiter::Callback, 0));
    EXPECT_EQ(pending->err, 0);
    AsyncRefDropWaiter(pending);
    // A VI that cannot run.
    vi->eState = kVIStateBad;
    EXPECT_EQ(VIRefDoMethod(r, 1003, 0, nullptr, 0x200, nullptr, &pending), 1003);
    EXPECT_EQ(pending, nullptr);
    // A run that fails to start leaves nothing pending.
    vi->eState = kVIStateIdle;
    exec.runError = 1000;
    EXPECT_EQ(VIRefDoMethod(r, 1003, 0, nullptr, 0x200, nullptr, &pending), 1000);
    EXPECT_EQ(pending, nullptr);
    EXPECT_EQ(AsyncRefListCount(ThisAppObj()), 0);
    EXPECT_EQ(exec.CleanupCount(), 0u);
    EXPECT_EQ(ReleaseVIRef(r), 0);
}

TEST_F(VIServerTest, AbortCompletesTheWaiterWith1039) {
    VIRec* vi = MakeFixtureVI("ab.vi");
    int32 r = 0;
    ASSERT_EQ(Open("ab.vi", 0x200, &r), 0);
    RunArgs args(true, false);
    AsyncRef* pending = nullptr;
    ASSERT_EQ(VIRefDoMethod(r, 1003, 3, args.vec, 0x200, nullptr, &pending), 55);
    Waiter w;
    ASSERT_TRUE(AsyncRefAttach(pending, &Waiter::Callback, uInt32(uintptr_t(&w))));
    // Abort (1004) resets the running main data space: the aborted procedure runs.
    vi->eState = kVIStateRunning;
    EXPECT_EQ(VIRefDoMethod(r, 1004, 0, nullptr, 0x200, nullptr, nullptr), 0);
    EXPECT_EQ(w.calls.load(), 1);
    EXPECT_EQ(w.err, 1039);
    EXPECT_EQ(w.text, "VI was aborted");
    EXPECT_EQ(exec.CleanupCount(), 0u);
    AsyncRefDropWaiter(pending);
    vi->eState = kVIStateIdle;
    EXPECT_EQ(VIRefDoMethod(r, 1004, 0, nullptr, 0x200, nullptr, nullptr), 1000); // nothing running
    EXPECT_EQ(ReleaseVIRef(r), 0);
}

TEST_F(VIServerTest, KillCancelsOnlyPendingReferences) {
    VIRec* vi = MakeFixtureVI("kill.vi");
    int32 r = 0;
    ASSERT_EQ(Open("kill.vi", 0x200, &r), 0);
    AsyncRef* pending = nullptr;
    ASSERT_EQ(VIRefDoMethod(r, 1003, 0, nullptr, 0x200, nullptr, &pending), 55);
    ReportCapture reports;
    // Pending: dumped, cancelled (the run is aborted; no callback), freed.
    EXPECT_EQ(KillQXObjAsyncRef(pending), 0);
    EXPECT_EQ(exec.resets.size(), 1u);
    EXPECT_EQ(AsyncRefListCount(ThisAppObj()), 0);
    EXPECT_EQ(exec.CleanupCount(), 0u);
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
    (void)vi;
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

TEST_F(VIServerTest, ProxyCallStages) {
    MakeFixtureVI("px.vi");
    int32 r = 0;
    ASSERT_EQ(Open("px.vi", 0x200 | kVIRefOptReserve, &r), 0);
    VIRef* ref = ResolveVIRef(r);
    ASSERT_NE(ref->pxAsync, nullptr);
    auto* px = static_cast<ProxyCallerAsyncRef*>(ref->pxAsync);
    auto* params = reinterpret_cast<qxtest::FakeExec::ProxyCaller*>(ref->pxDS)->params;
    // Stage 0 through the parameter table; the caller writes its inputs.
    void* table = nullptr;
    UHandle pxDS = nullptr;
    ASSERT_EQ(VIRefGetVIParamTable(r, &table, &pxDS, false), 0);
    EXPECT_EQ(pxDS, ref->pxDS);
    std::memset(params, 0x5A, 24);
    // Stage 1: started and linked; a second start → 1000.
    AsyncRef* started = nullptr;
    ASSERT_EQ(VIRefStartProxyCall(r, &started), 0);
    EXPECT_EQ(started, px);
    EXPECT_EQ(px->stag, 1);
    EXPECT_TRUE(AsyncRefIsLinked(ThisAppObj(), px));
    EXPECT_EQ(VIRefStartProxyCall(r, &started), 1000);
    // Stage 2 (ended) on an execution thread: callback, unlinked, parameters restored.
    Waiter w;
    px->cbak = &Waiter::Callback;
    px->uDat = uInt32(uintptr_t(&w));
    std::thread([&] { EXPECT_EQ(px->StartCall(2, 0, nullptr), 0); }).join();
    EXPECT_EQ(w.calls.load(), 1);
    EXPECT_EQ(px->stag, 0);
    EXPECT_FALSE(AsyncRefIsLinked(ThisAppObj(), px));
    for (int i = 0; i < 24; ++i)
        EXPECT_EQ(params[i], 0) << i;
    // Cancelling a finished call changes nothing.
    ReportCapture reports;
    px->UserCancel();
    EXPECT_EQ(exec.resets.size(), 0u);
    EXPECT_EQ(reports.Reports().size(), 1u);
    // A running call is aborted by a cancel.
    ASSERT_EQ(VIRefStartProxyCall(r, &started), 0);
    px->UserCancel();
    EXPECT_EQ(exec.resets.size(), 1u);
    EXPECT_FALSE(AsyncRefIsLinked(ThisAppObj(), px));
    // Finish is not for this class.
    reports.Clear();
    px->Finish(0, nullptr, nullptr);
    EXPECT_EQ(reports.Count("ProxyCallerAsyncRef::Finish: who called me??"), 1);
    EXPECT_EQ(ReleaseVIRef(r), 0);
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

// ---- Stress: runs ending on execution threads while references come and go ----

TEST_F(VIServerTest, RunsEndingOnExecutionThreadsWhileReferencesOpenAndClose) {
    constexpr int kVIs = 4;
    constexpr int kRounds = 60;
    VIRec* vis[kVIs];
    for (int i = 0; i < kVIs; ++i)
        vis[i] = qxtest::HoldFixtureVI(MakeFixtureVI(("s" + std::to_string(i) + ".vi").c_str()));
    std::atomic<bool> done{false};
    std::atomic<int> ended{0};
    // Execution threads end whatever runs are registered.
    std::vector<std::thread> enders;
    for (int t = 0; t < 2; ++t)
        enders.emplace_back([&, t] {
            for (int guard = 0; guard < 1000000 && !(done.load() && exec.RunningCount() == 0); ++guard) {
                ended.fetch_add(exec.EndRun(vis[(guard + t) % kVIs]));
                std::this_thread::yield();
            }
        });
    // Compiled code opens and drops VI-owned references meanwhile.
    std::thread opener([&] {
        for (int i = 0; i < kRounds * 4; ++i) {
            int32 r = 0;
            if (OpenThisVIRef(vis[i % kVIs], &r) == 0) VIRefDestroyMessage(r);
        }
    });
    int waited = 0;
    for (int i = 0; i < kRounds; ++i) {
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
        exec.RunPosted();
    }
    opener.join();
    done.store(true);
    for (auto& th : enders)
        th.join();
    exec.RunPosted();
    EXPECT_EQ(exec.CleanupCount(), 0u);
    EXPECT_EQ(AsyncRefListCount(ThisAppObj()), 0);
    EXPECT_GE(ended.load(), waited);
    for (VIRec* vi : vis) {
        int32 n = -1;
        EXPECT_FALSE(VIRefListCount(vi, &n));
    }
}

} // namespace
