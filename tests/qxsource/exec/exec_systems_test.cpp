// Execution systems and run queues: thread counts and resolved systems for
// tables of token settings, queue operations and their checks, contexts and
// per-thread info, extra systems and adopted threads, the time-slice tick,
// ConfigExec, and work scheduled after the execution system stopped.

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <mutex>
#include <string>
#include <sys/mman.h>
#include <thread>
#include <vector>

#include "mgsource/extcode/extcode.h"
#include "mgsource/memory/memory.h"
#include "mgsource/threads/thread.h"
#include "platform/addrspace.h"
#include "platform/execmem.h"
#include "qxapi/occur.h"
#include "qxapi/timemgr.h"
#include "qxsource/typeddata/gencode.h"
#include "qxsource/typeddata/scanstr.h"
#include "tests/qxsource/exec/exec_fixture.h"
#include "tests/support/report_capture.h"

namespace qxtest {
namespace {

struct TokenCase {
    const char* name;
    const char* prefs;
    int32 queues;  // run queues in use
    int32 threads; // threads, the main thread included
    // {index, expected resolved index, expected thread count}
    int32 checks[6][3];
};

const TokenCase kTokenCases[] = {
    {"Defaults", "", 21, 66, {{1, 2, 0}, {2, 2, 4}, {5, 5, 1}, {6, 7, 0}, {4, 4, 4}, {0, 0, 1}}},
    {"NoThreads", "token139=0\n", 1, 1, {{1, 0, 0}, {2, 0, 0}, {7, 0, 0}, {25, 0, 0}, {13, 0, 0}, {0, 0, 1}}},
    {"OnePerSystem", "token139=1\n", 21, 21, {{2, 2, 1}, {3, 3, 1}, {5, 5, 1}, {1, 2, 0}, {11, 12, 0}, {0, 0, 1}}},
    {"StandardNormalOff",
     "token139=-1\ntoken141=0\n",
     20,
     62,
     {{2, 0, 0}, {1, 0, 0}, {3, 3, 4}, {7, 7, 4}, {6, 7, 0}, {5, 5, 1}}},
    {"InstrNormalOffToo",
     "token139=-1\ntoken141=0\ntoken146=0\n",
     19,
     58,
     {{7, 0, 0}, {6, 0, 0}, {2, 0, 0}, {8, 8, 4}, {12, 12, 4}, {0, 0, 1}}},
    {"JumpAcrossKinds",
     "token139=-1\ntoken141=0\ntoken146=0\ntoken147=0\n",
     18,
     54,
     {{8, 0, 0}, {9, 9, 4}, {3, 3, 4}, {7, 0, 0}, {4, 4, 4}, {0, 0, 1}}},
};

class TokenTest : public ExecTest, public ::testing::WithParamInterface<TokenCase> {
protected:
    std::string Prefs() const override { return GetParam().prefs; }
};

TEST_P(TokenTest, CountsAndResolvedSystems) {
    const TokenCase& c = GetParam();
    EXPECT_EQ(ExecQueuesInUse(), c.queues);
    EXPECT_EQ(ExecThreadsTotal(), c.threads);
    EXPECT_EQ(ExecContextCount(), c.threads + 64);
    for (auto& chk : c.checks) {
        EXPECT_EQ(ESysResolved(chk[0]), chk[1]) << "index " << chk[0];
        EXPECT_EQ(ESysThreadCount(chk[0]), chk[2]) << "index " << chk[0];
        EXPECT_EQ(ESysPrEQ(chk[0]), ESysPrEQ(chk[1])) << "index " << chk[0];
    }
    // Every standard-kind pair resolves through the index table.
    for (int32 pr = 0; pr < 5; ++pr) {
        EXPECT_EQ(ESysIndexOf(pr, 0), 0);
        EXPECT_EQ(ESysIndexOf(pr, 1), ESysResolved(1 + pr));
        EXPECT_EQ(ESysIndexOf(pr, -1), ESysResolved(1 + pr));
    }
}

INSTANTIATE_TEST_SUITE_P(Tokens, TokenTest, ::testing::ValuesIn(kTokenCases),
                         [](const auto& info) { return std::string(info.param.name); });

class OneThreadTest : public ExecTest {
protected:
    std::string Prefs() const override { return "token139=1\n"; }
};

TEST_F(OneThreadTest, ThreadsStartForUsedSystemsAndStopAtFinish) {
    // A VI at high priority on instrument I/O: standard normal always runs,
    // and the priority and kind in use get their threads.
    TestVI* t = MakeVI("hi", {.priority = 3, .execSystem = 2, .entry = Code(QXT_Simple)});
    ASSERT_NE(t, nullptr);
    StartThreadsForLoadedVIs(5);
    auto started = [](int32 idx) {
        ExecContext* c = ESysFirstContext(idx);
        return c && c->thread && c->inLoop;
    };
    // Priority 3 is in use; standard is always a kind in use.
    EXPECT_TRUE(started(4));
    EXPECT_TRUE(started(9));
    EXPECT_FALSE(started(2));
    EXPECT_FALSE(started(7));
    EXPECT_FALSE(started(14));
    EXPECT_FALSE(started(5));
    StartThreadsForLoadedVIs(1);
    EXPECT_TRUE(started(2));
    EXPECT_TRUE(started(7));
    // Each thread records its system's priority.
    EXPECT_EQ(ESysFirstContext(9)->priority, 3);
    FinishExec();
    mStarted = false;
    EXPECT_FALSE(ExecInitialised());
}

std::mutex gBlockLock;
std::condition_variable gBlockCv;
bool gRelease = false;
std::atomic<bool> gInHook{false};
void BlockingHook(QE*) {
    gInHook = true;
    std::unique_lock hold(gBlockLock);
    gBlockCv.wait_for(hold, std::chrono::seconds(60), [] { return gRelease; });
}

TEST_F(OneThreadTest, StuckClumpIsReportedAndLeftAlone) {
    // A clump that never gives its thread up: waits for the data space and
    // for the thread are bounded and reported, and nothing the thread still
    // uses is freed.
    ExecParams p = Params();
    p.finishWaitMs = 200;
    p.idleWaitMs = 200;
    ExecSetParams(p);
    TestVI* t = MakeVI("stuck", {.entry = Code(QXT_Simple)});
    ASSERT_NE(t, nullptr);
    gRelease = false;
    gInHook = false;
    t->data()->hook = BlockingHook;
    ASSERT_EQ(GoVI(t->ds), kMgErrNone);
    ASSERT_TRUE(WaitFor([&] { return gInHook.load(); }));
    ExecContext* c = ESysFirstContext(2);
    ReportCapture reports;
    EXPECT_NE(WaitDataSpaceIdle(t->ds), kMgErrNone);
    FinishExec();
    mStarted = false;
    int found = 0;
    for (auto& r : reports.Reports()) {
        found += r.message.find("still runs VI code") != std::string::npos ? 1 : 0;
        found += r.message.find("WaitDataSpaceIdle") != std::string::npos ? 1 : 0;
    }
    EXPECT_EQ(found, 2);
    {
        std::lock_guard hold(gBlockLock);
        gRelease = true;
    }
    gBlockCv.notify_all();
    // The thread finishes its clump and leaves its loop on its own.
    EXPECT_TRUE(WaitFor([&] { return c->inLoop == 0; }));
    t->data()->hook = nullptr;
}

// Execution threads started again after a stop that left a thread stuck in
// VI code: the stuck thread keeps its thread slot, so the next run's threads
// land in slots that threads of an earlier run had aliased to their system's
// first thread. Each new thread still serves its own occurrence queue: a
// handler armed with a time-out on it runs when the time-out passes.
std::atomic<int32> gTimeOutRuns{0};
OccurHdlr gTimeOutHdlr = 0;
void CountTimeOut(void*) {
    ++gTimeOutRuns;
}
void ArmTimeOut(QE*) {
    if (OnOccurrenceWithTimeout(gTimeOutHdlr, 1, 1) != kMgErrNone) gTimeOutRuns = -1000;
}

class RestartTest : public ExecTest {
protected:
    // Starts the execution system again with these settings and bounds.
    void Restart(const std::string& prefs, const ExecParams& p) {
        WriteFile(mRoot->Host("C/kq-rt.ini"), "[qxrt]\n" + prefs);
        ExecSetParams(p);
        ASSERT_EQ(InitExec(), kMgErrNone);
        mStarted = true;
    }
    void Stop() {
        FinishExec();
        mStarted = false;
    }
};

TEST_F(RestartTest, ThreadsStartedAfterAStuckStopServeTheirOwnTimeOuts) {
    // A run with four threads on standard normal: three aliased to the first.
    StartThreadsForLoadedVIs(1);
    ASSERT_NE(ESysThreadCount(2), 0);
    ASSERT_NE(ESysFirstContext(2)->thread, nullptr);
    Stop();
    // A run with one thread per system, stopped while its thread is stuck.
    ExecParams p = Params();
    p.finishWaitMs = 200;
    p.idleWaitMs = 200;
    Restart("token139=1\n", p);
    TestVI* stuck = MakeVI("stuck", {.entry = Code(QXT_Simple)});
    ASSERT_NE(stuck, nullptr);
    gRelease = false;
    gInHook = false;
    stuck->data()->hook = BlockingHook;
    ASSERT_EQ(GoVI(stuck->ds), kMgErrNone);
    ASSERT_TRUE(WaitFor([&] { return gInHook.load(); }));
    ExecContext* stuckCtx = ESysFirstContext(2);
    const int32 stuckSlot = ThThreadGetIndex(stuckCtx->thread);
    {
        ReportCapture reports;
        Stop();
    }
    {
        std::lock_guard hold(gBlockLock);
        gRelease = true;
    }
    gBlockCv.notify_all();
    ASSERT_TRUE(WaitFor([&] { return stuckCtx->inLoop == 0; }));
    stuck->data()->hook = nullptr;
    // The next run: its thread's handler, armed with a 1 ms time-out from VI
    // code, runs on that thread.
    Restart("token139=1\n", Params());
    Occurrence occ = AllocOccur();
    ASSERT_NE(occ, 0u);
    gTimeOutRuns = 0;
    ASSERT_NE(AllocOccurHdlr(occ, CountTimeOut, nullptr, &gTimeOutHdlr), 0u);
    TestVI* waker = MakeVI("waker", {.entry = Code(QXT_Simple)});
    ASSERT_NE(waker, nullptr);
    waker->data()->hook = ArmTimeOut;
    ASSERT_EQ(GoVI(waker->ds), kMgErrNone);
    const bool ran = WaitFor([] { return gTimeOutRuns.load() != 0; }, 10000);
    const int32 slot = ESysFirstContext(2)->thread ? ThThreadGetIndex(ESysFirstContext(2)->thread) : -1;
    Stop();
    DeallocOccurHdlr(gTimeOutHdlr);
    DeallocOccur(occ);
    EXPECT_NE(slot, stuckSlot);
    EXPECT_TRUE(ran) << "slot of the stuck thread " << stuckSlot << ", of the new one " << slot;
    EXPECT_EQ(gTimeOutRuns.load(), 1);
}

// Compiled code tells a substring output (the record's address with bit 31
// set) from a string output (the plain address of its handle) only while
// what it is handed lies below 2 GB, as on the controller. Once the execution
// system is up, a mapping asked for at 3 GB lands below 2 GB, and so do a
// data space, small and large blocks of the DS zone, a code block and an
// execution thread's stack; a string output there is filled, a substring
// record there refers to the text.
std::atomic<uintptr_t> gStackSeen{0};
void NoteStack(QE*) {
    int32 local = 0;
    gStackSeen = reinterpret_cast<uintptr_t>(&local);
}

TEST_F(OneThreadTest, WhatCompiledCodeIsHandedLiesBelowTwoGigabytes) {
    ReportCapture reports;
    constexpr size_t kLen = 1 << 16;
    void* hinted = mmap(reinterpret_cast<void*>(uintptr_t(0xC0000000u)), kLen, PROT_READ | PROT_WRITE,
                        MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    ASSERT_NE(hinted, MAP_FAILED);
    EXPECT_TRUE(pl::BelowCompiledCodeLimit(hinted, kLen)) << hinted;
    munmap(hinted, kLen);
    UHandle big = DSNewHClr(8 << 20);
    ASSERT_NE(big, nullptr);
    EXPECT_TRUE(pl::BelowCompiledCodeLimit(*big, 8 << 20)) << static_cast<void*>(*big);
    for (int32 size = 1; size <= 64 << 10; size += 1 + size / 16) {
        UHandle h = DSNewHClr(size);
        ASSERT_NE(h, nullptr);
        EXPECT_TRUE(pl::BelowCompiledCodeLimit(*h, size_t(size))) << size << " " << static_cast<void*>(*h);
        EXPECT_TRUE(pl::BelowCompiledCodeLimit(h, sizeof(UPtr))) << size << " " << static_cast<void*>(h);
        DSDisposeHandle(h);
    }
    void* code = pl::ExecAlloc(4096);
    ASSERT_NE(code, nullptr);
    EXPECT_TRUE(pl::BelowCompiledCodeLimit(code, 4096)) << code;
    pl::ExecFree(code);
    TestVI* t = MakeVI("low", {.entry = Code(QXT_Simple)});
    ASSERT_NE(t, nullptr);
    EXPECT_TRUE(pl::BelowCompiledCodeLimit(t->ds, kTSize)) << t->ds;
    t->data()->hook = NoteStack;
    gStackSeen = 0;
    ASSERT_TRUE(RunToIdle(t));
    ASSERT_NE(gStackSeen.load(), 0u);
    EXPECT_TRUE(pl::BelowCompiledCodeLimit(reinterpret_cast<void*>(gStackSeen.load()), 4)) << gStackSeen.load();
    // A string output in the DS block and a substring record in the data
    // space, as compiled code hands them over.
    const char text[] = "tail";
    auto* slot = reinterpret_cast<LStrHandle*>(*big + 64);
    EXPECT_EQ(SetRemainingString(4, text, slot), kMgErrNone);
    ASSERT_NE(*slot, nullptr);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>((**slot)->str), size_t((**slot)->cnt)), "tail");
    auto* rec = reinterpret_cast<int32*>(t->data());
    const uintptr_t tagged = reinterpret_cast<uintptr_t>(rec) | pl::kCompiledCodeAddressLimit;
    EXPECT_EQ(SetRemainingString(2, text + 2, reinterpret_cast<void*>(tagged)), kMgErrNone);
    EXPECT_EQ(rec[0], int32(reinterpret_cast<uintptr_t>(text + 2)));
    EXPECT_EQ(rec[1], 2);
    EXPECT_EQ(rec[2], 1);
    DSDisposeHandle(reinterpret_cast<UHandle>(*slot));
    DSDisposeHandle(big);
    for (auto& r : reports.Reports())
        EXPECT_EQ(r.message.find("above 2 GB"), std::string::npos) << r.message;
}

// A block of len bytes above 2 GB, taken from the reserved range (mapped
// over it), or null. The reserved range is a page that is taken (a mapping
// that may not replace one fails there, or lands elsewhere) where the
// process's maps show nothing but an inaccessible anonymous range of 16 MB
// or more, or nothing at all (an emulator does not list it).
void* TakeFromReservedRange(size_t len) {
    struct Mapping {
        unsigned long lo, hi;
        bool reserved;
    };
    std::vector<Mapping> listed;
    std::ifstream maps("/proc/self/maps");
    for (std::string line; std::getline(maps, line);) {
        unsigned long lo = 0, hi = 0, inode = 1;
        char perms[8] = {};
        if (std::sscanf(line.c_str(), "%lx-%lx %7s %*s %*s %lu", &lo, &hi, perms, &inode) != 4) continue;
        listed.push_back({lo, hi, std::strcmp(perms, "---p") == 0 && inode == 0 && hi - lo >= (16u << 20)});
    }
    // Below 3 GB: under emulation a memory checker keeps no shadow above.
    for (uintptr_t at = 0x90000000u; at < 0xC0000000u; at += 16u << 20) {
        bool ours = true;
        for (const Mapping& m : listed)
            if (m.lo < at + len && m.hi > at) ours = ours && m.reserved;
        void* want = reinterpret_cast<void*>(at);
        void* p = mmap(want, 4096, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE | MAP_FIXED_NOREPLACE, -1, 0);
        const bool taken = p == MAP_FAILED ? errno == EEXIST : p != want;
        if (p != MAP_FAILED) munmap(p, 4096);
        if (!ours || !taken) continue;
        p = mmap(want, len, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED, -1, 0);
        return p == want ? p : nullptr;
    }
    return nullptr;
}

// Where a data space lies above 2 GB all the same (the reservation could not
// be made), the execution system refuses it, with a report, instead of
// letting compiled code write through its outputs elsewhere. The block is
// taken from the reserved range and given back to it.
TEST_F(OneThreadTest, ADataSpaceAboveTwoGigabytesIsRefused) {
    TestVI* t = MakeVI("model", {.entry = Code(QXT_Simple)});
    ASSERT_NE(t, nullptr);
    constexpr size_t kLen = 64 << 10;
    void* high = TakeFromReservedRange(kLen);
    ASSERT_NE(high, nullptr);
    std::memcpy(high, t->ds, kTSize);
    auto* ds = static_cast<QXDataSpaceHeader*>(high);
    ds->dsHandle = 0; // its size as recorded
    DSEntry(ds)->sig = 0;
    {
        ReportCapture reports;
        EXPECT_EQ(ExecInitDataSpace(ds, false), kMgErrMemFull);
        int found = 0;
        for (auto& r : reports.Reports())
            found += r.message.find("a data space at") != std::string::npos &&
                     r.message.find("above 2 GB") != std::string::npos;
        EXPECT_EQ(found, 1);
    }
    EXPECT_NE(DSEntry(ds)->sig, kVIEntrySig);
    EXPECT_EQ(mmap(high, kLen, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE | MAP_FIXED, -1, 0), high);
}

class QueueTest : public ExecTest {};

// Elements on a fake data space of a given priority.
struct FakeDS {
    QXDataSpaceHeader hdr{};
    QE qe[4]{};
    explicit FakeDS(uInt8 prio) {
        hdr.priority = prio;
        std::memcpy(hdr.signature, kQXDataSpaceSignature, 4);
        for (int i = 0; i < 4; ++i)
            qe[i].ds = &hdr;
    }
};

TEST_F(QueueTest, PriorityOrderLevelClampAndChecks) {
    ExecQ* q5 = nullptr;
    ExecQ* q1 = nullptr;
    ASSERT_EQ(NewExecQ(&q5, 5), kMgErrNone);
    ASSERT_EQ(NewExecQ(&q1, 1), kMgErrNone);
    ExecQ* bad = nullptr;
    EXPECT_EQ(NewExecQ(&bad, 0), kMgErrArg);
    EXPECT_EQ(NewExecQ(&bad, 6), kMgErrArg);
    FakeDS low(0), high(4);
    EnQUnprotected(q5, &low.qe[0]);
    EnQUnprotected(q5, &high.qe[0]);
    EnQUnprotected(q5, &low.qe[1]);
    EXPECT_EQ(ExecQCount(q5), 3);
    EXPECT_EQ(DeQUnprotected(q5), &high.qe[0]);
    EXPECT_EQ(DeQUnprotected(q5), &low.qe[0]);
    // An element of priority 4 on a one-level queue sits on the top level.
    EnQUnprotected(q1, &high.qe[1]);
    EXPECT_EQ(high.qe[1].level, 0);
    {
        ReportCapture reports;
        // Linked once only.
        EXPECT_EQ(EnQUnprotected(q1, &high.qe[1]), 1);
        EXPECT_EQ(ExecQCount(q1), 1);
        // A stored level beyond the queue's levels is refused, nothing unlinked.
        QE stray = high.qe[2];
        stray.level = 3;
        EXPECT_EQ(RemQUnprotected(q1, &stray), 0);
        stray.level = 9;
        EXPECT_EQ(RemQUnprotected(q5, &stray), 0);
        EXPECT_EQ(reports.Count("bad QE priority in RemQUnprotected!"), 2);
        EXPECT_EQ(RemQUnprotected(nullptr, &stray), 0);
        EXPECT_EQ(reports.Count("NULL or bad ExecQ in EnQUnprotected!"), 1);
    }
    EXPECT_EQ(RemQUnprotected(q1, &high.qe[1]), 1);
    EXPECT_EQ(ExecQCount(q1), 0);
    // The swap takes an element of equal or higher priority only.
    EnQUnprotected(q5, &low.qe[2]);
    EXPECT_EQ(DeQSwapUnprotected(q5, &high.qe[3]), nullptr);
    EXPECT_EQ(DeQUnprotected(q5), &low.qe[1]);
    EXPECT_EQ(DeQSwapUnprotected(q5, &low.qe[3]), &low.qe[2]);
    EXPECT_EQ(DeQUnprotected(q5), &low.qe[3]);
    DisposeExecQ(q5);
    DisposeExecQ(q1);
}

TEST_F(QueueTest, ScheduledTwiceIsQueuedOnce) {
    TestVI* t = MakeVI("twice", {.execSystem = 0, .entry = Code(QXT_Simple)});
    ASSERT_NE(t, nullptr);
    QE* qe = t->elem(0);
    qe->codeAddr = Code(QXT_Simple);
    ReportCapture reports;
    ScheduleQE(qe);
    ScheduleQE(qe);
    EXPECT_EQ(ExecQCount(ESysPrEQ(0)->runQ), 1);
    ThMutexAcquire(ESysPrEQ(0)->lock);
    QE* got = DeQUnprotected(ESysPrEQ(0)->runQ);
    ThMutexRelease(ESysPrEQ(0)->lock);
    EXPECT_EQ(got, qe);
}

TEST_F(QueueTest, DeferredElementsWaitForAMergeOrEverySecondYield) {
    TestVI* t = MakeVI("deferred", {.execSystem = 0, .entry = Code(QXT_Simple)});
    ASSERT_NE(t, nullptr);
    PrEQ* p = ESysPrEQ(0);
    for (int32 i = 0; i < 3; ++i)
        t->elem(i)->ctx = MainExecContext();
    EnqDeferredQE(t->elem(0));
    t->elem(1)->abortMark = 1; // an aborted element goes straight to the run queue
    EnqDeferredQE(t->elem(1));
    EXPECT_EQ(ExecQCount(p->deferredQ), 1);
    EXPECT_EQ(ExecQCount(p->runQ), 1);
    EXPECT_EQ(p->deferredNotEmpty, 1u);
    // Yields merge the deferred queue every second time.
    QE* cur = t->elem(2);
    QE* got = YieldQE(p, cur);
    EXPECT_EQ(got, t->elem(1));
    EXPECT_EQ(ExecQCount(p->deferredQ), 1);
    got = YieldQE(p, got);
    EXPECT_EQ(got, cur);
    EXPECT_EQ(ExecQCount(p->deferredQ), 0);
    EXPECT_EQ(ExecQCount(p->runQ), 2);
    // The walk lists each queued element's index.
    int32 buf[12] = {};
    int32* end = ExecQWalk(p->runQ, buf);
    EXPECT_EQ(end - buf, 6);
    EXPECT_EQ(buf[0], int32(t->elem(0)->index)); // merged behind the others
    EXPECT_EQ(buf[3], int32(t->elem(1)->index)); // yielded last
    ThMutexAcquire(p->lock);
    while (DeQUnprotected(p->runQ)) {
    }
    ThMutexRelease(p->lock);
    EnqDeferredQE(t->elem(0));
    MergeAllDeferredQueues();
    EXPECT_EQ(ExecQCount(p->deferredQ), 0);
    EXPECT_EQ(ExecQCount(p->runQ), 1);
    ThMutexAcquire(p->lock);
    DeQUnprotected(p->runQ);
    ThMutexRelease(p->lock);
    t->elem(1)->abortMark = 0;
}

TEST_F(QueueTest, HardWaitOnlyForHardWaitedPriorities) {
    ExecContext normal{};
    normal.priority = 1;
    ExecContext critical{};
    critical.priority = 4; // "HardWaitTimeCritical" is on by default
    const uInt32 now = MilliSecs();
    EXPECT_EQ(HardWaitUntil(nullptr, now + 5, now), 0);
    EXPECT_EQ(HardWaitUntil(&normal, now + 5, now), 0);
    EXPECT_EQ(HardWaitUntil(&critical, now + 5, now), 1);
    EXPECT_GE(int32(MilliSecs() - (now + 5)), 0);
    // A target already passed returns at once.
    EXPECT_EQ(HardWaitUntil(&critical, now - 10, now), 1);
}

TEST_F(QueueTest, ScheduleAfterFinishExecDropsWithReport) {
    TestVI* t = MakeVI("late", {.entry = Code(QXT_Simple)});
    ASSERT_NE(t, nullptr);
    FinishExec();
    mStarted = false;
    ReportCapture reports;
    ScheduleQE(t->e1());
    EnqPrRunQ(2, t->e1());
    int dropped = 0;
    for (auto& r : reports.Reports())
        dropped += r.message.find("after the execution system stopped") != std::string::npos ? 1 : 0;
    EXPECT_EQ(dropped, 1);
    EXPECT_GE(ExecDroppedAfterFinish(), 1);
}

TEST_F(QueueTest, CondSchedClmpFireCounts) {
    TestVI* t = MakeVI("fire", {.execSystem = 0, .entry = Code(QXT_Simple)});
    ASSERT_NE(t, nullptr);
    ExecContext* main = MainExecContext();
    QE* me = t->elem(0);
    me->ctx = main;
    QE* qe = t->elem(1);
    qe->fireCount = 3;
    EXPECT_EQ(CondSchedClmp(qe, 0, 0, me), 0);
    EXPECT_EQ(CondSchedClmp(qe, 0, 0, me), 0);
    EXPECT_EQ(qe->fireCount, 1);
    EXPECT_EQ(CondSchedClmp(qe, 0, 0, me), 1);
    EXPECT_EQ(qe->fireCount, 1); // left for compiled code to reset
    EXPECT_EQ(main->current, qe);
    EXPECT_EQ(qe->ctx, main);
    main->current = nullptr;
    ReportCapture reports;
    qe->fireCount = 0;
    EXPECT_EQ(CondSchedClmp(qe, 0, 1, me), 0);
    EXPECT_EQ(qe->fireCount, -1);
    EXPECT_EQ(reports.Count("zero shortCount!! in CondSchedClmp()"), 1);
    EXPECT_EQ(ExecQCount(ESysPrEQ(0)->runQ), 0);
}

TEST_F(QueueTest, GetSetQXInfoNeedsContextAndPointer) {
    // No info pointer yet: reads answer 0 and nothing is written.
    EXPECT_EQ(GetSetQXInfo(0, 0), 0);
    EXPECT_EQ(GetSetQXInfo(1, 5), 0);
    EXPECT_EQ(GetSetQXInfo(3, 0), 0);
    int32 cell[2] = {7, 0};
    GetSetQXInfo(2, int32(uintptr_t(cell)));
    EXPECT_EQ(GetSetQXInfo(0, 0), 7);
    EXPECT_EQ(GetSetQXInfo(1, 9), 7);
    EXPECT_EQ(cell[0], 9);
    EXPECT_EQ(GetSetQXInfo(3, 0), int32(uintptr_t(cell) + 4));
    auto* globals = reinterpret_cast<int32*>(uintptr_t(uInt32(GetSetQXInfo(4, 0))));
    ASSERT_NE(globals, nullptr);
    EXPECT_EQ(globals[2], int32(uintptr_t(MainExecContext())));
    EXPECT_EQ(GetSetQXInfo(99, 0), 0);
    GetSetQXInfo(2, 0);
    // A thread without a context gets 0 for everything.
    int32 results[5] = {-1, -1, -1, -1, -1};
    std::thread other([&] {
        for (int32 s = 0; s < 5; ++s)
            results[s] = GetSetQXInfo(s, 1);
    });
    other.join();
    for (int32 r : results)
        EXPECT_EQ(r, 0);
}

TEST_F(QueueTest, ConfigExecChecksItsHandle) {
    EXPECT_EQ(ConfigExec(nullptr, 0), kMgErrArg);
    UHandle h = DSNewHClr(8);
    ASSERT_NE(h, nullptr);
    EXPECT_EQ(ConfigExec(h, 3), kMgErrArg);
    // Selector 2 needs a well-formed handle: nothing is read past a short one.
    EXPECT_EQ(ConfigExec(h, 2), kMgErrArg);
    ASSERT_EQ(ConfigExec(h, 0), kMgErrNone);
    ASSERT_EQ(DSGetHandleSize(h), 112);
    int32 w[28];
    std::memcpy(w, *h, sizeof w);
    EXPECT_EQ(w[0], 27);
    EXPECT_EQ(w[2], 4);   // standard normal
    EXPECT_EQ(w[1], 0);   // background
    EXPECT_EQ(w[26], -2); // token 139 not configured
    // Written and read back from the preference file.
    w[26] = -1;
    for (int32 i = 1; i <= 25; ++i)
        w[i] = -2;
    w[2] = 2;
    std::memcpy(*h, w, sizeof w);
    ASSERT_EQ(ConfigExec(h, 2), kMgErrNone);
    ASSERT_EQ(ConfigExec(h, 1), kMgErrNone);
    std::memcpy(w, *h, sizeof w);
    EXPECT_EQ(w[26], -1);
    EXPECT_EQ(w[2], 2);
    EXPECT_EQ(w[3], -2);
    DSDisposeHandle(h);
}

TEST_F(QueueTest, ForeignThreadsTakeExtraContextsAndReleaseThem) {
    std::atomic<int32> index{-1};
    std::thread other([&] {
        ExecContext* c = GetExecContext();
        index = c ? int32(c->esIndex) : -2;
        ReleaseForeignExecContext(true);
    });
    other.join();
    EXPECT_TRUE(IsExtraESysIndex(uInt32(index.load())));
    EXPECT_EQ(StopExtraESystem(2), 1);
    int32 idx = StartNewExtraESystem();
    ASSERT_TRUE(IsExtraESysIndex(uInt32(idx)));
    ExecContext* c = ESysFirstContext(idx);
    ASSERT_NE(c, nullptr);
    EXPECT_TRUE(c->inLoop);
    EXPECT_EQ(StopExtraESystem(idx), 0);
    EXPECT_EQ(ESysPrEQ(idx), nullptr);
}

TEST_F(QueueTest, FinishExecLeavesAdoptedThreadsAlive) {
    std::atomic<int32> step{0};
    std::atomic<bool> contextGone{false}, recordKept{false};
    std::thread outside([&] {
        step = GetExecContext() ? 1 : -1;
        WaitFor([&] { return step.load() == 2; });
        contextGone = CurExecContext() == nullptr;
        recordKept = ThThreadSelf() != nullptr;
    });
    ASSERT_TRUE(WaitFor([&] { return step.load() != 0; }));
    EXPECT_EQ(step.load(), 1);
    FinishExec();
    mStarted = false;
    step = 2;
    outside.join();
    EXPECT_TRUE(contextGone.load());
    EXPECT_TRUE(recordKept.load());
}

TEST_F(OneThreadTest, TickTakesTimeSliceOnlyWhereWorkWaits) {
    TestVI* t = MakeVI("tick", {.entry = Code(QXT_Simple)});
    ASSERT_NE(t, nullptr);
    ASSERT_EQ(StartESystemThreads(2), kMgErrNone);
    ExecContext* c = ESysFirstContext(2);
    PrEQ* p = ESysPrEQ(2);
    // Nothing waits: the word stays.
    c->timeSlice = 1;
    TimeSliceTick();
    EXPECT_EQ(c->timeSlice, 1);
    // Work waits on its queue: one word is lowered. The queue's lock is held
    // throughout, so the thread cannot take the element before the tick
    // sees it (the tick only reads the counts).
    ThMutexAcquire(p->lock);
    EnQUnprotected(p->runQ, t->elem(0));
    TimeSliceTick();
    EXPECT_EQ(c->timeSlice, 0);
    RemQUnprotected(p->runQ, t->elem(0));
    ThMutexRelease(p->lock);
    // A reset takes every slice at the next tick.
    c->timeSlice = 1;
    MainExecContext()->timeSlice = 1;
    ExecSetResetPending();
    TimeSliceTick();
    EXPECT_EQ(c->timeSlice, 0);
    EXPECT_EQ(MainExecContext()->timeSlice, 0);
}

// The external-code loader asks whether it runs on an execution thread (such
// threads load directly, never through the host): the engine's seam answers
// yes inside a clump and no on the user-interface thread.
void NoteExecThread(QE* qe) {
    auto* data = reinterpret_cast<ExecTestData*>(reinterpret_cast<uInt8*>(qe->ds) + kTData);
    std::atomic_ref<int32>(data->spare).store(ExtCodeOnExecThread() ? 1 : 2);
}

TEST_F(OneThreadTest, ExternalCodeSeesTheExecutionThreadsOfTheEngine) {
    EXPECT_FALSE(ExtCodeOnExecThread());
    TestVI* t = MakeVI("onthread", {.entry = Code(QXT_Simple)});
    ASSERT_NE(t, nullptr);
    t->data()->hook = &NoteExecThread;
    ASSERT_EQ(GoVI(t->ds), kMgErrNone);
    int32 seen = 0;
    ASSERT_TRUE(PumpUntil([&] { return (seen = std::atomic_ref<int32>(t->data()->spare).load()) != 0; }));
    EXPECT_EQ(seen, 1);
    ASSERT_TRUE(PumpUntil([&] { return t->state() == kVIStateIdle; }));
}

TEST(ExecCallbacks, RoutinesSitInTheirTableSlots) {
    ASSERT_EQ(InitGenCode(1), kMgErrNone);
    EXPECT_EQ(GenCodeRoutineAt(429), GenCodeProcOf(&VIEntrance));
    EXPECT_EQ(GenCodeRoutineAt(431), GenCodeProcOf(&CondSchedClmp));
    EXPECT_EQ(GenCodeRoutineAt(432), GenCodeProcOf(&VIExit));
    EXPECT_EQ(GenCodeRoutineAt(435), GenCodeProcOf(&ResetDSInsert));
    EXPECT_EQ(GenCodeRoutineAt(442), GenCodeProcOf(&SubroutineEntrance));
    EXPECT_EQ(GenCodeRoutineAt(451), GenCodeProcOf(&InitDSLayout));
    EXPECT_EQ(GenCodeRoutineAt(455), GenCodeProcOf(&RTSetCleanupProc));
    for (int32 slot : {426, 427, 430, 434, 440, 444, 445, 745, 761, 762})
        EXPECT_TRUE(GenCodeSlotFilled(slot)) << slot;
    InitGenCode(0);
}

} // namespace
} // namespace qxtest
