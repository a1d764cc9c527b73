// Proxy callers through the VI Server, entry-point pools and the DLL exports:
// VIs called from the test's own threads standing in for external code.

#include <atomic>
#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "qxsource/conn/asyncref.h"
#include "qxsource/exec/pxcaller.h"
#include "qxsource/vi/appquit.h"
#include "qxsource/vi/linkername.h"
#include "qxsource/vi/viobj.h"
#include "qxsource/vi/viopen.h"
#include "tests/qxsource/exec/vicall_fixture.h"
#include "tests/support/report_capture.h"

namespace qxtest {
namespace {

// The slow VI's gate: every run waits in its hook until the test opens it.
struct Gate {
    std::mutex lock;
    std::condition_variable cv;
    bool open = false;
    int32 inside = 0;
    int32 maxInside = 0;
    int32 runs = 0;
};
Gate* gGate = nullptr;

void SlowHook(ParamTable* pt) {
    std::unique_lock<std::mutex> hold(gGate->lock);
    ++gGate->inside;
    ++gGate->runs;
    if (gGate->inside > gGate->maxInside) gGate->maxInside = gGate->inside;
    gGate->cv.notify_all();
    gGate->cv.wait(hold, [] { return gGate->open; });
    --gGate->inside;
    // The output is the input plus one.
    SetParamI32(pt, 1, ParamI32(pt, 0) + 1);
}

class PoolTest : public CallTest {
protected:
    void SetUp() override {
        CallTest::SetUp();
        gGate = &mGate;
    }
    void TearDown() override {
        OpenGate();
        gGate = nullptr;
        CallTest::TearDown();
    }
    void OpenGate() {
        std::lock_guard<std::mutex> hold(mGate.lock);
        mGate.open = true;
        mGate.cv.notify_all();
    }
    int32 Inside() {
        std::lock_guard<std::mutex> hold(mGate.lock);
        return mGate.inside;
    }
    // A DLL client of the given VI names (the folder last), started and ready.
    QXClient* StartDLLClient(std::vector<const char*> names) {
        mNames = std::move(names);
        mNames.push_back("C:\\lib\\exported");
        mList = {int32(mNames.size()), mNames.data()};
        QXClient* c = nullptr;
        EXPECT_EQ(InitQXClient(&c, kQXClientDLL, &mList), kMgErrNone);
        if (c) {
            EXPECT_TRUE(Pump([&] { return QXClientEntry(c, 0) != nullptr; }, 20000));
        }
        return c;
    }

    // A pool of the adder whose two clones are reserved by a foreign thread
    // (so that the main thread does not grow it); null on failure.
    VIEntryPoint* FullPool(ParamTable* pt[2], int32 slot[2]) {
        if (!MakeAdder()) return nullptr;
        const int32 ref = OpenRef("adder", kVIRefOptLocal);
        VIEntryPoint* pool = nullptr;
        const MgErr err = VIEntryCreate(&pool, ref);
        ReleaseVIRef(ref);
        if (err) return nullptr;
        std::thread holder([&] {
            for (int32 i = 0; i < 2; ++i)
                EXPECT_EQ(VIEntryReserve(pool, &pt[i], &slot[i]), kMgErrNone);
        });
        holder.join();
        return pool;
    }

    Gate mGate;
    std::vector<const char*> mNames;
    struct {
        int32 n;
        const char* const* names;
    } mList{};
};

TEST_F(PoolTest, ReferenceRunsTheRealVIThroughItsProxyCaller) {
    TestVI* adder = MakeAdder();
    ASSERT_NE(adder, nullptr);
    const int32 ref = OpenRef("adder", kVIRefOptLocal | kVIRefOptReserve);
    ASSERT_NE(ref, 0);
    void* pt = nullptr;
    UHandle pxDS = nullptr;
    ASSERT_EQ(VIRefGetVIParamTable(ref, &pt, &pxDS, true), kMgErrNone);
    ASSERT_TRUE(pt && pxDS);
    auto* table = static_cast<ParamTable*>(pt);
    ASSERT_EQ(table->count, 3);
    EXPECT_EQ(table->entries[2].word & 0x80000000u, 0x80000000u);
    SetParamI32(table, 0, 40);
    SetParamI32(table, 1, 2);
    MgErr result = -1;
    std::thread caller([&] { result = VIEntryRunInApp(DSHeader(pxDS), nullptr, false); });
    caller.join();
    EXPECT_EQ(result, kMgErrNone);
    EXPECT_EQ(ParamI32(table, 2), 42);
    EXPECT_EQ(adder->data()->counter, 1);
    // An asynchronous start of the proxy call (the TCP VI Server's) runs
    // the VI too, and the end of the run finishes the call: its waiter is
    // called back once, with the outputs in the table.
    static std::atomic<int32> finished;
    static std::atomic<int32> calls;
    finished = -1;
    calls = 0;
    auto* px = static_cast<ProxyCallerAsyncRef*>(ResolveVIRef(ref)->pxAsync);
    ASSERT_NE(px, nullptr);
    px->cbak = [](AsyncRef* a, uInt32) {
        finished = static_cast<ProxyCallerAsyncRef*>(a)->stag.load();
        ++calls;
    };
    SetParamI32(table, 0, 5);
    SetParamI32(table, 1, 6);
    AsyncRef* pending = nullptr;
    ASSERT_EQ(VIRefStartProxyCall(ref, &pending), kMgErrNone);
    EXPECT_EQ(pending, px);
    ASSERT_TRUE(Pump([] { return calls.load() > 0; }));
    EXPECT_EQ(finished.load(), 2); // done, not aborted
    EXPECT_EQ(calls.load(), 1);
    EXPECT_EQ(ParamI32(table, 2), 11);
    EXPECT_EQ(adder->data()->counter, 2);
    EXPECT_EQ(px->stag.load(), 0); // ready for the next call
    px->cbak = nullptr;
    EXPECT_EQ(ReleaseVIRef(ref), kMgErrNone);
}

TEST_F(PoolTest, ProxyCallerIsSharedAndGoesWithItsLastClone) {
    // A reference reserved for calling and a second caller of the same VI
    // share one proxy caller with a clone each.
    TestVI* adder = MakeAdder();
    ASSERT_NE(adder, nullptr);
    const int32 a = OpenRef("adder", kVIRefOptLocal | kVIRefOptReserve);
    ASSERT_NE(a, 0);
    VIRef* ra = ResolveVIRef(a);
    ASSERT_NE(ra, nullptr);
    VIRec* px = nullptr;
    UHandle ds = nullptr;
    ASSERT_EQ(PxCallerNew(adder->vi, &px, &ds), kMgErrNone);
    EXPECT_EQ(px, ra->pxClient);
    EXPECT_NE(ds, ra->pxDS);
    EXPECT_EQ(FindPxCaller(adder->vi), px);
    EXPECT_EQ(px->connPane, adder->vi->connPane);
    EXPECT_EQ(CountProxyCallers(), 1);
    EXPECT_EQ(VIParallelDataSpaceCount(px), 2);
    EXPECT_EQ(ReleaseVIRef(a), kMgErrNone);
    ASSERT_TRUE(Pump([&] { return !IsAVIRef(a); }, 20000));
    EXPECT_EQ(FindPxCaller(adder->vi), px);
    EXPECT_EQ(VIParallelDataSpaceCount(px), 1);
    EXPECT_EQ(DisposePxCallerClient(px, ds), kMgErrNone);
    EXPECT_EQ(FindPxCaller(adder->vi), nullptr);
    EXPECT_EQ(CountProxyCallers(), 0);
}

// The clean-up at shutdown comes to a proxy caller while a thread's call
// through it is in progress (started, its end still to come): it waits for
// the call's end before it disposes of the proxy caller, and the thread's
// release of its clone afterwards finds the caller gone and leaves it (ASan).
TEST_F(PoolTest, TheCleanUpWaitsForACallInProgressBeforeItDisposesTheProxyCaller) {
    TestVI* adder = MakeAdder();
    ASSERT_NE(adder, nullptr);
    const std::unique_ptr<TestVI> owned = TakeFromFixture(adder);
    VIRec* px = nullptr;
    UHandle ds = nullptr;
    ASSERT_EQ(PxCallerNew(adder->vi, &px, &ds), kMgErrNone);
    PxCallerCallStarted(ds);
    ReportCapture reports;
    auto reached = [&] {
        for (const CapturedReport& r : reports.Reports())
            if (r.message.rfind("Killing off ProxyCaller VI in CleanUpTestSet()", 0) == 0) return true;
        return false;
    };
    std::atomic<bool> listedAtItsEnd{false};
    std::thread caller([&] {
        // The call ends once the clean-up has come to the proxy caller.
        for (int32 spin = 0; !reached() && spin < (1 << 22); ++spin)
            std::this_thread::yield();
        listedAtItsEnd = IsVIInMemory(px);
        PxCallerCallNotStarted(ds);
        DisposePxCallerClient(px, ds);
    });
    CleanUpTestSet(0);
    caller.join();
    EXPECT_TRUE(reached());
    EXPECT_TRUE(listedAtItsEnd.load());
    EXPECT_EQ(VIListHead(), nullptr);
    EXPECT_EQ(reports.Count("CleanUpTestSet: a proxy VI is still in use; it is left to its thread"), 0);
}

// The clean-up comes to a VI while a thread's synchronous call through a
// proxy caller runs inside it (not reentrant: the call runs in the VI's own
// data space). The proxy caller goes first, once the call has ended, and the
// VI after it; the call never runs in a freed VI (ASan).
TEST_F(PoolTest, TheCleanUpDisposesOfAVIOnlyAfterACallThroughAProxyCallerHasLeftIt) {
    TestVI* slow = MakeHooked("serial", SlowHook, true);
    ASSERT_NE(slow, nullptr);
    const std::unique_ptr<TestVI> owned = TakeFromFixture(slow);
    VIRec* px = nullptr;
    UHandle ds = nullptr;
    ASSERT_EQ(PxCallerNew(slow->vi, &px, &ds), kMgErrNone);
    MgErr result = -1;
    std::thread caller([&] {
        result = VIEntryRunInApp(DSHeader(ds), nullptr, false);
        DisposePxCallerClient(px, ds); // the clean-up may have disposed of both
    });
    ASSERT_TRUE(Pump([&] { return Inside() == 1; }, 20000));
    ReportCapture reports;
    auto reached = [&] {
        for (const CapturedReport& r : reports.Reports())
            if (r.message.rfind("Killing off ProxyCaller VI in CleanUpTestSet()", 0) == 0) return true;
        return false;
    };
    // The run goes on once the clean-up has come to the proxy caller.
    std::thread opener([&] {
        for (int32 spin = 0; !reached() && spin < (1 << 22); ++spin)
            std::this_thread::yield();
        OpenGate();
    });
    CleanUpTestSet(0);
    opener.join();
    caller.join();
    EXPECT_TRUE(reached());
    EXPECT_EQ(result, kMgErrNone);
    EXPECT_EQ(VIListHead(), nullptr);
    EXPECT_EQ(reports.Count("CleanUpTestSet: a VI is still in use through a proxy VI; it is left to its thread"), 0);
    EXPECT_EQ(reports.Count("CleanUpTestSet: a proxy VI is still in use; it is left to its thread"), 0);
}

// A purge comes while a thread's call through a proxy caller runs in a VI
// that no reference holds (reentrant: the call runs in a clone of the VI's
// data space; not reentrant: in the VI's own). The VI stays and the call ends
// with its result; once the proxy caller has gone with its clone, the next
// purge disposes of the VI. The call never runs in a freed VI (ASan).
TEST_F(PoolTest, APurgeLeavesAVIThatACallThroughAProxyCallerRunsIn) {
    for (const bool plain : {false, true}) {
        SCOPED_TRACE(plain ? "not reentrant" : "reentrant");
        {
            std::lock_guard<std::mutex> hold(mGate.lock);
            mGate.open = false;
        }
        TestVI* slow = MakeHooked(plain ? "purged plain" : "purged reentrant", SlowHook, plain);
        ASSERT_NE(slow, nullptr);
        const std::unique_ptr<TestVI> owned = TakeFromFixture(slow);
        // A VI like any other: a purge may take it once nobody uses it.
        QXFlagWordClear(&slow->vi->viFlags3, kVIFlag3NeverPurge);
        ASSERT_TRUE(VICanBeDisposed(slow->vi));
        VIRec* px = nullptr;
        UHandle ds = nullptr;
        ASSERT_EQ(PxCallerNew(slow->vi, &px, &ds), kMgErrNone);
        MgErr result = -1;
        std::thread caller([&] { result = VIEntryRunInApp(DSHeader(ds), nullptr, false); });
        const bool inside = Pump([&] { return Inside() == 1; }, 20000);
        if (inside) PurgeUnusedVIs(false);
        const bool stayed = IsVIInMemory(slow->vi);
        OpenGate();
        caller.join();
        ASSERT_TRUE(inside);
        ASSERT_TRUE(stayed) << "the purge disposed of a VI a call runs in";
        EXPECT_EQ(result, kMgErrNone);
        EXPECT_EQ(DisposePxCallerClient(px, ds), kMgErrNone);
        EXPECT_EQ(FindPxCaller(slow->vi), nullptr);
        PurgeUnusedVIs(false);
        EXPECT_FALSE(IsVIInMemory(slow->vi)) << "a VI nobody uses was not purged";
    }
}

// A call through a proxy caller outlasts the clean-up's wait (bounded) at the
// end: the proxy caller and the VI it calls stay with the call's thread, and
// its release of its clone, after the list of VIs and the linker's names
// have gone, frees nothing (no freed name is touched; ASan).
TEST_F(PoolTest, AProxyCallerLeftToItsThreadAtTheEndIsNotFreedAfterTheNames) {
    TestVI* adder = MakeAdder();
    ASSERT_NE(adder, nullptr);
    const std::unique_ptr<TestVI> owned = TakeFromFixture(adder);
    VIRec* px = nullptr;
    UHandle ds = nullptr;
    ASSERT_EQ(PxCallerNew(adder->vi, &px, &ds), kMgErrNone);
    PxCallerCallStarted(ds);
    ReportCapture reports;
    VIObjUninit(); // waits out its bound for the call
    LinkerNamesUninit();
    EXPECT_EQ(reports.Count("CleanUpTestSet: a proxy VI is still in use; it is left to its thread"), 1);
    EXPECT_EQ(reports.Count("CleanUpTestSet: a VI is still in use through a proxy VI; it is left to its thread"), 1);
    // The call ends on its own thread, which then releases its clone.
    std::thread caller([&] {
        PxCallerCallNotStarted(ds);
        EXPECT_EQ(DisposePxCallerClient(px, ds), kMgErrNone);
        DisposePxCaller(px);
    });
    caller.join();
    EXPECT_FALSE(IsVIInMemory(px));
    ASSERT_EQ(LinkerNamesInit(), kMgErrNone); // for the fixture's end
    VIObjInit();
}

TEST_F(PoolTest, ProxyCallerOfANameTooLongForItsOwnNameIsRefused) {
    const std::string name(250, 'n');
    TestVI* t = MakeAdder(name.c_str());
    ASSERT_NE(t, nullptr);
    VIRec* px = nullptr;
    UHandle ds = nullptr;
    EXPECT_EQ(PxCallerNew(t->vi, &px, &ds), kMgErrArg);
    EXPECT_EQ(px, nullptr);
    EXPECT_EQ(CountProxyCallers(), 0);
    // One that just fits: 243 + "." + "ProxyCaller" is 255.
    TestVI* fits = MakeAdder(std::string(243, 'f').c_str());
    ASSERT_NE(fits, nullptr);
    ASSERT_EQ(PxCallerNew(fits->vi, &px, &ds), kMgErrNone);
    EXPECT_EQ(DisposePxCallerClient(px, ds), kMgErrNone);
}

TEST_F(PoolTest, ThreadsMakingTheProxyCallerOfOneVIAtOnceShareOne) {
    TestVI* adder = MakeAdder();
    ASSERT_NE(adder, nullptr);
    constexpr int32 kThreads = 8;
    for (int32 round = 0; round < 10; ++round) {
        ReportCapture reports;
        std::atomic<int32> ready{0};
        std::atomic<bool> go{false};
        VIRec* px[kThreads] = {};
        UHandle ds[kThreads] = {};
        MgErr err[kThreads] = {};
        std::vector<std::thread> threads;
        for (int32 i = 0; i < kThreads; ++i) {
            threads.emplace_back([&, i] {
                ready.fetch_add(1);
                while (!go.load())
                    std::this_thread::yield();
                err[i] = PxCallerNew(adder->vi, &px[i], &ds[i]);
            });
        }
        while (ready.load() < kThreads)
            std::this_thread::yield();
        go = true;
        for (auto& t : threads)
            t.join();
        for (int32 i = 0; i < kThreads; ++i) {
            EXPECT_EQ(err[i], kMgErrNone);
            EXPECT_EQ(px[i], px[0]);
        }
        EXPECT_EQ(CountProxyCallers(), 1);
        EXPECT_EQ(VIParallelDataSpaceCount(px[0]), kThreads);
        for (auto& r : reports.Reports())
            EXPECT_EQ(r.message.find("Public already exists"), std::string::npos) << r.message;
        for (int32 i = 0; i < kThreads; ++i)
            DisposePxCallerClient(px[i], ds[i]);
        ASSERT_EQ(CountProxyCallers(), 0);
    }
}

struct PoolCase {
    const char* name;
    int32 callers;
    int32 poolAfter; // clones once every caller is inside or waiting
    int32 inside;    // callers running at once
};
const PoolCase kPool[] = {
    {"one", 1, 2, 1},      {"two", 2, 2, 2},         {"three", 3, 6, 3}, // one waiter: (1 + 2) rounded up to 4 more
    {"forty", 40, 40, 40}, {"fortyOne", 41, 40, 40},
};

class PoolSizeTest : public PoolTest, public ::testing::WithParamInterface<PoolCase> {};

TEST_P(PoolSizeTest, ConcurrentCallersGetClonesUpToForty) {
    const PoolCase& c = GetParam();
    ASSERT_NE(MakeHooked("slow", SlowHook), nullptr);
    QXClient* client = StartDLLClient({"slow"});
    ASSERT_NE(client, nullptr);
    char text[64] = "x";
    ASSERT_EQ(WaitQXDLLReady(client, text, sizeof text), kMgErrNone);
    EXPECT_STREQ(text, "");
    VIEntryPoint* pool = QXClientEntry(client, 0);
    ASSERT_NE(pool, nullptr);
    EXPECT_EQ(VIEntryCount(pool), 2);
    std::vector<MgErr> results(size_t(c.callers), -1);
    std::vector<int32> outputs(size_t(c.callers), 0);
    std::atomic<int32> done{0};
    std::vector<std::thread> threads;
    for (int32 i = 0; i < c.callers; ++i) {
        threads.emplace_back([&, i] {
            DLLDataSpaceInfo info{};
            int32 slot = -1;
            MgErr err = ReserveEPDS(0, client, &info, &slot);
            if (!err) {
                auto* params = static_cast<ParamEntry*>(info.params);
                *static_cast<int32*>(params[0].data) = 100 * i;
                err = CallVIFromDll(0, client, &info);
                outputs[size_t(i)] = *static_cast<int32*>(params[1].data);
                MgErr rel = ReleaseEPDS(0, client, &info, slot);
                if (!err) err = rel;
            }
            results[size_t(i)] = err;
            ReleaseThreadEC();
            done.fetch_add(1);
        });
    }
    // Every caller that can get a clone is inside the VI; the rest wait.
    const int32 waiting = c.callers - c.inside;
    ASSERT_TRUE(Pump([&] { return Inside() == c.inside && VIEntryWaiters(pool) == waiting; }, 60000))
        << "inside " << Inside() << " waiting " << VIEntryWaiters(pool);
    EXPECT_EQ(VIEntryCount(pool), c.poolAfter);
    EXPECT_EQ(VIEntryInUse(pool), c.inside);
    OpenGate();
    ASSERT_TRUE(Pump([&] { return done.load() == c.callers; }, 60000));
    for (auto& t : threads)
        t.join();
    for (int32 i = 0; i < c.callers; ++i) {
        EXPECT_EQ(results[size_t(i)], kMgErrNone) << i;
        EXPECT_EQ(outputs[size_t(i)], 100 * i + 1) << i;
    }
    EXPECT_EQ(mGate.runs, c.callers);
    EXPECT_LE(mGate.maxInside, 40);
    EXPECT_LE(VIEntryCount(pool), 40);
    EXPECT_EQ(VIEntryInUse(pool), 0);
    EXPECT_EQ(UninitQXClient(client), kMgErrNone);
    EXPECT_EQ(QXClientLiveCount(), 0);
}

INSTANTIATE_TEST_SUITE_P(Callers, PoolSizeTest, ::testing::ValuesIn(kPool),
                         [](const auto& info) { return std::string(info.param.name); });

// Two proxy callers' clones of one VI that is not reentrant, run from two
// threads at once: the second waits in the VI's entry until the first run
// has left it, as a second subVI caller would; both then complete.
struct SerialCase {
    const char* name;
    bool subroutine; // the VI runs as a subroutine: its entry has a busy word
};
const SerialCase kSerial[] = {{"Entry", false}, {"Subroutine", true}};

class SerialTest : public PoolTest, public ::testing::WithParamInterface<SerialCase> {};

TEST_P(SerialTest, TwoProxyClonesOfANonReentrantVIRunItOneAtATime) {
    TestVI* slow = MakeHooked("serial", SlowHook, true, GetParam().subroutine);
    ASSERT_NE(slow, nullptr);
    ASSERT_EQ(slow->vi->viFlags & kVIFlagReentrant, 0u);
    VIRec* px[2] = {};
    UHandle ds[2] = {};
    ParamTable* pt[2] = {};
    for (int32 i = 0; i < 2; ++i) {
        ASSERT_EQ(PxCallerNew(slow->vi, &px[i], &ds[i]), kMgErrNone);
        pt[i] = PxCallerParamTable(ds[i], nullptr, nullptr);
        ASSERT_NE(pt[i], nullptr);
        SetParamI32(pt[i], 0, 10 * (i + 1));
    }
    ASSERT_EQ(px[0], px[1]);
    MgErr results[2] = {-1, -1};
    std::atomic<int32> done{0};
    std::vector<std::thread> threads;
    for (int32 i = 0; i < 2; ++i)
        threads.emplace_back([&, i] {
            results[i] = VIEntryRunInApp(DSHeader(ds[i]), nullptr, false);
            done.fetch_add(1);
        });
    // One run is inside; the other waits for the entry (or, were the two not
    // kept apart, is inside as well).
    auto secondWaits = [&] {
        if (GetParam().subroutine)
            return DSElement1(DSHeader(ds[0]))->state == kQEBusyWait ||
                   DSElement1(DSHeader(ds[1]))->state == kQEBusyWait;
        return ExecQCount(static_cast<ExecQ*>(slow->entry()->waiting)) == 1;
    };
    ASSERT_TRUE(Pump([&] { return Inside() == 2 || (Inside() == 1 && secondWaits()); }, 20000));
    EXPECT_EQ(Inside(), 1);
    OpenGate();
    ASSERT_TRUE(Pump([&] { return done.load() == 2; }, 20000));
    for (auto& t : threads)
        t.join();
    EXPECT_EQ(mGate.runs, 2);
    EXPECT_EQ(mGate.maxInside, 1);
    for (int32 i = 0; i < 2; ++i) {
        EXPECT_EQ(results[i], kMgErrNone) << i;
        EXPECT_EQ(ParamI32(pt[i], 1), 10 * (i + 1) + 1) << i;
        EXPECT_EQ(*static_cast<int32*>(DSB(DSHeader(ds[i]))->callObject), 2) << i;
    }
    EXPECT_EQ(slow->entry()->owner, nullptr);
    if (!GetParam().subroutine) {
        EXPECT_EQ(ExecQCount(static_cast<ExecQ*>(slow->entry()->waiting)), 0);
    }
    for (int32 i = 0; i < 2; ++i)
        DisposePxCallerClient(px[i], ds[i]);
    EXPECT_EQ(CountProxyCallers(), 0);
}

INSTANTIATE_TEST_SUITE_P(Targets, SerialTest, ::testing::ValuesIn(kSerial),
                         [](const auto& info) { return std::string(info.param.name); });

// A proxy call that waits for the entry of a VI that is not reentrant is
// reset: it leaves the entry's queue and ends aborted at once, while the run
// inside, another call's, goes on to its end without a reset.
TEST_F(PoolTest, ResettingAProxyCallThatWaitsForTheVIEndsItAtOnce) {
    TestVI* slow = MakeHooked("serial", SlowHook, true);
    ASSERT_NE(slow, nullptr);
    VIRec* px[2] = {};
    UHandle ds[2] = {};
    for (int32 i = 0; i < 2; ++i)
        ASSERT_EQ(PxCallerNew(slow->vi, &px[i], &ds[i]), kMgErrNone);
    MgErr results[2] = {-1, -1};
    std::atomic<bool> done[2] = {false, false};
    auto run = [&](int32 i) {
        results[i] = VIEntryRunInApp(DSHeader(ds[i]), nullptr, false);
        done[i] = true;
    };
    std::thread first(run, 0);
    ASSERT_TRUE(Pump([&] { return Inside() == 1; }, 20000));
    std::thread second(run, 1);
    auto* waiting = static_cast<ExecQ*>(slow->entry()->waiting);
    ASSERT_TRUE(Pump([&] { return ExecQCount(waiting) == 1; }, 20000));
    ResetPxCaller(ds[1]);
    ASSERT_TRUE(Pump([&] { return done[1].load(); }, 20000));
    second.join();
    EXPECT_EQ(results[1], kMgErrNone);
    EXPECT_EQ(*static_cast<int32*>(DSB(DSHeader(ds[1]))->callObject), 4); // aborted
    EXPECT_EQ(ExecQCount(waiting), 0);
    EXPECT_EQ(Inside(), 1); // the first run is still inside, its VI not reset
    EXPECT_FALSE(done[0].load());
    EXPECT_EQ(DSB(slow->ds)->resetting, 0);
    OpenGate();
    first.join();
    EXPECT_EQ(results[0], kMgErrNone);
    EXPECT_EQ(*static_cast<int32*>(DSB(DSHeader(ds[0]))->callObject), 2);
    EXPECT_EQ(mGate.runs, 1);
    EXPECT_EQ(slow->entry()->owner, nullptr);
    for (int32 i = 0; i < 2; ++i)
        DisposePxCallerClient(px[i], ds[i]);
}

// A subVI caller and a proxy call of one VI that is not reentrant take turns
// in its entry, whichever is inside first: the one inside hands the entry to
// the other when it leaves (the subVI call through VIExit, the proxy call at
// the end of its run).
struct MixedCase {
    const char* name;
    bool subVIFirst;
};
const MixedCase kMixed[] = {{"SubVICallFirst", true}, {"ProxyCallFirst", false}};

class MixedTest : public PoolTest, public ::testing::WithParamInterface<MixedCase> {};

// The shared VI's hook: the proxy call's run passes its parameter table, the
// subVI start code its entry element (which only counts).
void SharedHook(ParamTable* pt) {
    if (pt && pt->sig == kParamTableSig) SlowHook(pt);
}

TEST_P(MixedTest, ASubVICallAndAProxyCallOfOneVITakeTurns) {
    TestVI* target = MakeHooked("shared", SharedHook, true);
    TestVI* user = MakeVI("subVIUser", {.entry = Code(QXT_CallerEntry)});
    ASSERT_TRUE(target && user);
    DSB(target->ds)->startCode = Code(QXT_SubStart); // as a subVI: held by its gate word
    user->data()->subEntry = target->entry();
    VIRec* px = nullptr;
    UHandle ds = nullptr;
    ASSERT_EQ(PxCallerNew(target->vi, &px, &ds), kMgErrNone);
    ParamTable* pt = PxCallerParamTable(ds, nullptr, nullptr);
    ASSERT_NE(pt, nullptr);
    SetParamI32(pt, 0, 6);
    auto* waiting = static_cast<ExecQ*>(target->entry()->waiting);
    MgErr result = -1;
    std::atomic<bool> done{false};
    auto runProxy = [&] {
        result = VIEntryRunInApp(DSHeader(ds), nullptr, false);
        done = true;
    };
    std::thread caller;
    if (GetParam().subVIFirst) {
        OpenGate();
        target->data()->gate = 1;
        ASSERT_EQ(GoVI(user->ds), kMgErrNone);
        ASSERT_TRUE(Pump([&] { return target->entry()->owner == user->e1(); }, 20000));
        caller = std::thread(runProxy);
        ASSERT_TRUE(Pump([&] { return ExecQCount(waiting) == 1; }, 20000));
        EXPECT_EQ(mGate.runs, 0);
        std::atomic_ref<int32>(target->data()->gate).store(0);
    } else {
        caller = std::thread(runProxy);
        ASSERT_TRUE(Pump([&] { return Inside() == 1; }, 20000));
        ASSERT_EQ(GoVI(user->ds), kMgErrNone);
        ASSERT_TRUE(Pump([&] { return ExecQCount(waiting) == 1; }, 20000));
        EXPECT_EQ(target->data()->counter, 0); // the proxy run counts once it leaves its hook
        OpenGate();
    }
    ASSERT_TRUE(Pump([&] { return done.load() && user->state() == kVIStateIdle; }, 20000));
    caller.join();
    EXPECT_EQ(result, kMgErrNone);
    EXPECT_EQ(ParamI32(pt, 1), 7);
    EXPECT_EQ(*static_cast<int32*>(DSB(DSHeader(ds))->callObject), 2);
    EXPECT_EQ(user->data()->done, 1);
    EXPECT_EQ(target->data()->counter, 2); // one run each way
    EXPECT_EQ(mGate.runs, 1);
    EXPECT_EQ(mGate.maxInside, 1);
    EXPECT_EQ(target->entry()->owner, nullptr);
    EXPECT_EQ(ExecQCount(waiting), 0);
    EXPECT_EQ(DSB(target->ds)->entered, 0);
    DisposePxCallerClient(px, ds);
}

INSTANTIATE_TEST_SUITE_P(Turns, MixedTest, ::testing::ValuesIn(kMixed),
                         [](const auto& info) { return std::string(info.param.name); });

// A proxy call inside a VI that is not reentrant holds the VI's entry;
// resetting the call still resets the VI it runs (the proxy caller's reset
// procedure passes the reset on to its target).
TEST_F(PoolTest, ResettingAProxyCallInsideANonReentrantVIResetsTheVI) {
    TestVI* slow = MakeHooked("serial", SlowHook, true);
    ASSERT_NE(slow, nullptr);
    VIRec* px = nullptr;
    UHandle ds = nullptr;
    ASSERT_EQ(PxCallerNew(slow->vi, &px, &ds), kMgErrNone);
    MgErr result = -1;
    std::thread caller([&] { result = VIEntryRunInApp(DSHeader(ds), nullptr, false); });
    ASSERT_TRUE(Pump([&] { return Inside() == 1; }, 20000));
    EXPECT_EQ(slow->entry()->owner, DSElement1(DSHeader(ds)));
    ResetPxCaller(ds);
    EXPECT_EQ(DSB(slow->ds)->resetting, 1);
    EXPECT_EQ(slow->e1()->abortMark, 1);
    OpenGate();
    caller.join();
    EXPECT_EQ(result, kMgErrNone);
    EXPECT_EQ(*static_cast<int32*>(DSB(DSHeader(ds))->callObject), 4); // aborted
    EXPECT_EQ(slow->entry()->owner, nullptr);
    DisposePxCallerClient(px, ds);
}

TEST_F(PoolTest, AdderCalledFromManyThreadsAddsForEach) {
    ASSERT_NE(MakeAdder(), nullptr);
    QXClient* client = StartDLLClient({"adder"});
    ASSERT_NE(client, nullptr);
    constexpr int32 kThreads = 6, kCalls = 20;
    std::atomic<int32> bad{0}, done{0};
    std::vector<std::thread> threads;
    for (int32 t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            for (int32 k = 0; k < kCalls; ++k) {
                DLLDataSpaceInfo info{};
                int32 slot = -1;
                if (ReserveEPDS(0, client, &info, &slot)) {
                    bad.fetch_add(1);
                    continue;
                }
                auto* params = static_cast<ParamEntry*>(info.params);
                *static_cast<int32*>(params[0].data) = t;
                *static_cast<int32*>(params[1].data) = k;
                if (CallVIFromDll(0, client, &info) || *static_cast<int32*>(params[2].data) != t + k) bad.fetch_add(1);
                ReleaseEPDS(0, client, &info, slot);
            }
            done.fetch_add(1);
        });
    }
    ASSERT_TRUE(Pump([&] { return done.load() == kThreads; }, 60000));
    for (auto& t : threads)
        t.join();
    EXPECT_EQ(bad.load(), 0);
    EXPECT_EQ(UninitQXClient(client), kMgErrNone);
}

// Posted work runs in order: when this marker has run, so has everything
// posted before it.
void MarkPosted(void* arg) {
    static_cast<std::atomic<bool>*>(arg)->store(true);
}

TEST_F(PoolTest, ExportedVIStaysInMemoryWhileItsClientLives) {
    // A VI that nothing else holds: the client's reference to it is closed as
    // soon as the entry point is made, and that close is posted.
    TestVI* adder = MakeAdder();
    ASSERT_NE(adder, nullptr);
    VIRec* vi = adder->vi;
    vi->viFlags3 &= ~kVIFlag3NeverPurge;
    QXClient* client = StartDLLClient({"adder"});
    ASSERT_NE(client, nullptr);
    std::atomic<bool> marked{false};
    ASSERT_EQ(VIPostProc(&MarkPosted, &marked), kMgErrNone);
    ASSERT_TRUE(Pump(
        [&] {
            VIRunPostedProcs();
            return marked.load();
        },
        20000));
    PurgeUnusedVIs(false);
    ASSERT_TRUE(IsVIInMemory(vi));
    EXPECT_FALSE(IsPurgeable(vi));
    // Its clones call it.
    std::atomic<int32> bad{0}, done{0};
    std::thread caller([&] {
        DLLDataSpaceInfo info{};
        int32 slot = -1;
        if (ReserveEPDS(0, client, &info, &slot) == kMgErrNone) {
            auto* params = static_cast<ParamEntry*>(info.params);
            *static_cast<int32*>(params[0].data) = 40;
            *static_cast<int32*>(params[1].data) = 2;
            if (CallVIFromDll(0, client, &info) || *static_cast<int32*>(params[2].data) != 42) bad.fetch_add(1);
            ReleaseEPDS(0, client, &info, slot);
        } else {
            bad.fetch_add(1);
        }
        ReleaseThreadEC();
        done.fetch_add(1);
    });
    ASSERT_TRUE(Pump([&] { return done.load() == 1; }, 60000));
    caller.join();
    EXPECT_EQ(bad.load(), 0);
    // Once the client is gone the VI may go too.
    EXPECT_EQ(UninitQXClient(client), kMgErrNone);
    ASSERT_TRUE(Pump([&] { return IsPurgeable(vi); }, 20000));
    EXPECT_TRUE(IsVIInMemory(vi));
    vi->viFlags3 |= kVIFlag3NeverPurge; // the fixture disposes of it
}

TEST_F(PoolTest, UnknownVINameIsReportedAndLaterVIsAreNotLoaded) {
    ASSERT_NE(MakeAdder(), nullptr);
    ASSERT_NE(MakeAdder("adder2"), nullptr);
    QXClient* client = StartDLLClient({"adder", "nosuch", "adder2"});
    ASSERT_NE(client, nullptr);
    char text[64] = {};
    const MgErr err = WaitQXDLLReady(client, text, sizeof text);
    EXPECT_EQ(err, kMgErrNotFound); // not in memory, and no such file to load
    EXPECT_STREQ(text, "nosuch");
    EXPECT_NE(QXClientEntry(client, 0), nullptr);
    EXPECT_EQ(QXClientEntry(client, 1), nullptr);
    EXPECT_EQ(QXClientEntry(client, 2), nullptr);
    DLLDataSpaceInfo info{reinterpret_cast<void*>(1), reinterpret_cast<void*>(1), nullptr};
    int32 slot = 5;
    EXPECT_EQ(ReserveEPDS(0, client, &info, &slot), err);
    EXPECT_EQ(slot, -1);
    EXPECT_EQ(info.params, nullptr);
    EXPECT_EQ(UninitQXClient(client), kMgErrNone);
}

struct TextCase {
    const char* name;
    int32 size;
    const char* expect; // null: the buffer is untouched
};
const TextCase kText[] = {
    {"zero", 0, nullptr}, {"negative", -1, nullptr},       {"one", 1, ""},
    {"four", 4, "Inv"},   {"whole", 64, "Invalid client"},
};
class ErrTextTest : public PoolTest, public ::testing::WithParamInterface<TextCase> {};

TEST_P(ErrTextTest, ErrorTextCopiesAtMostTheGivenSize) {
    const TextCase& c = GetParam();
    char buf[80];
    std::memset(buf, '#', sizeof buf);
    EXPECT_EQ(WaitQXDLLReady(nullptr, buf + 8, c.size), kQXClientErrArg);
    for (int32 i = 0; i < 8; ++i)
        EXPECT_EQ(buf[i], '#');
    if (!c.expect) {
        for (char ch : buf)
            EXPECT_EQ(ch, '#');
    } else {
        EXPECT_STREQ(buf + 8, c.expect);
        EXPECT_EQ(buf[8 + std::strlen(c.expect) + 1], '#');
    }
}
INSTANTIATE_TEST_SUITE_P(Sizes, ErrTextTest, ::testing::ValuesIn(kText),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(PoolTest, UninitialisingAClientTwiceDestroysItOnce) {
    QXClient* a = nullptr;
    QXClient* b = nullptr;
    QXClient* bad = reinterpret_cast<QXClient*>(1);
    EXPECT_EQ(InitQXClient(&bad, 5, nullptr), kMgErrArg);
    EXPECT_EQ(bad, nullptr);
    EXPECT_EQ(InitQXClient(nullptr, 2, nullptr), kMgErrNone);
    ASSERT_EQ(InitQXClient(&b, 4, nullptr), kMgErrNone);
    ASSERT_TRUE(Pump([&] { return WaitQXClientReady(b) == kMgErrNone; }, 20000));
    std::thread t([&] { EXPECT_EQ(WaitQXClientReady(b), kMgErrNone); });
    t.join();
    ASSERT_EQ(InitQXClient(&a, 2, nullptr), kMgErrNone); // its start-up is never served
    EXPECT_EQ(QXClientLiveCount(), 2);
    EXPECT_EQ(UninitQXClient(b), kMgErrNone);
    EXPECT_EQ(UninitQXClient(b), kMgErrNone); // freed: not a client any more
    EXPECT_EQ(WaitQXClientReady(b), kQXClientErrArg);
    EXPECT_EQ(QXClientLiveCount(), 1);
    EXPECT_EQ(sQuitRequests.load(), 0);
    // a never ran: its start-up is taken off the queue; the last client asks to quit.
    EXPECT_EQ(UninitQXClient(a), kMgErrNone);
    EXPECT_EQ(QXClientLiveCount(), 0);
    EXPECT_EQ(sQuitRequests.load(), 1);
    EXPECT_EQ(sQuitRan.load(), 0);
}

TEST_F(PoolTest, DisposingAPoolWithWaitersFreesItOnlyAfterTheyLeave) {
    ParamTable* pt[2] = {};
    int32 slot[2] = {-1, -1};
    VIEntryPoint* pool = FullPool(pt, slot);
    ASSERT_NE(pool, nullptr);
    EXPECT_NE(slot[0], slot[1]);
    std::atomic<MgErr> waiterResult{-1};
    std::thread waiter([&] {
        ParamTable* p = nullptr;
        int32 s = -1;
        waiterResult = VIEntryReserve(pool, &p, &s);
    });
    ASSERT_TRUE(WaitFor([&] { return VIEntryWaiters(pool) == 1; }));
    VIEntryPoint* doomed = pool;
    VIEntryDispose(&pool);
    EXPECT_EQ(pool, nullptr);
    waiter.join();
    EXPECT_EQ(waiterResult.load(), kVIEntryErrArg);
    EXPECT_EQ(VIEntryRelease(doomed, pt[0], slot[0]), kMgErrNone);
    EXPECT_EQ(VIEntryRelease(doomed, pt[1], slot[1]), kVIEntryErrDisposed);
    // The posted growth still holds the record; serving it frees the record.
    Pump([] { return false; }, 0);
}

TEST_F(PoolTest, QuitEndsTheWaitsOfOutsideCallers) {
    ParamTable* pt[2] = {};
    int32 slot[2] = {-1, -1};
    VIEntryPoint* pool = FullPool(pt, slot);
    ASSERT_NE(pool, nullptr);
    QXClient* client = nullptr;
    ASSERT_EQ(InitQXClient(&client, 2, nullptr), kMgErrNone); // its start-up is never served
    std::atomic<MgErr> clone{-1}, ready{-1};
    std::thread a([&] {
        ParamTable* p = nullptr;
        int32 s = -1;
        clone = VIEntryReserve(pool, &p, &s);
    });
    std::thread b([&] { ready = WaitQXClientReady(client); });
    ASSERT_TRUE(WaitFor([&] { return VIEntryWaiters(pool) == 1; }));
    AppNoteQuitInProgress(true);
    VIEntryWakeAll();
    a.join();
    b.join();
    EXPECT_EQ(clone.load(), kVIEntryErrArg);
    EXPECT_EQ(ready.load(), kQXClientErrArg);
    AppNoteQuitInProgress(false);
    VIEntryRelease(pool, pt[0], slot[0]);
    VIEntryRelease(pool, pt[1], slot[1]);
    VIEntryDispose(&pool);
    EXPECT_EQ(UninitQXClient(client), kMgErrNone);
    Pump([] { return false; }, 0);
}

} // namespace
} // namespace qxtest
