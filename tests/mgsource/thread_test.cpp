// Thread manager: the thread table, priority classes, ThMutex, ThEvent,
// ThTmoEvent and the atomic helpers, on real threads.

#include "mgsource/threads/thread.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <thread>
#include <utility>
#include <vector>

#include "mgsource/debug/dbgtools.h"
#include "mgsource/memory/memory.h"
#include "mgsource/threads/mgappseams.h"
#include "mgsource/threads/occurmgr.h"
#include "mgsource/threads/thmainloopseams.h"
#include "platform/eventlog.h"
#include "platform/sync.h"
#include "platform/threads.h"
#include "tests/support/heap_in_use.h"
#include "tests/support/occur_settings.h"
#include "tests/support/report_capture.h"
#include "tests/support/seam_scope.h"
#include "tests/support/target_root.h"

namespace {

struct EventGuard {
    ThEvent e = nullptr;
    EventGuard() { EXPECT_EQ(ThEventCreate(&e, nullptr, 0), kMgErrNone); }
    ~EventGuard() { ThEventDestroy(e); }
};

// A thread that waits for its event, then ends.
MgErr CreateWaitingThread(ThThread* t, ThEvent release) {
    return ThThreadCreate(
        t,
        [](void* e) -> int32 {
            ThEventWait(static_cast<ThEvent>(e));
            return 0;
        },
        release);
}

// ---- Threads ------------------------------------------------------------------

struct SeenByThread {
    ThThread self = nullptr;
    int32 index = -1;
    Bool32 isMain = 1;
};

int32 RecordSelf(void* p) {
    auto* seen = static_cast<SeenByThread*>(p);
    seen->self = ThThreadSelf();
    seen->index = ThThreadGetIndex(nullptr);
    seen->isMain = ThIsMainThread();
    return 42;
}

TEST(ThThreadCreate, NewThreadSeesItsOwnRecordAndIndexAtOnce) {
    SeenByThread seen;
    ThThread t = nullptr;
    ASSERT_EQ(ThThreadCreate(&t, RecordSelf, &seen), kMgErrNone);
    ASSERT_NE(t, nullptr);
    int32 index = ThThreadGetIndex(t);
    EXPECT_GT(index, 0);
    EXPECT_LT(index, kThMaxThreads);
    pl::HANDLE handle = nullptr;
    ASSERT_TRUE(pl::DuplicateHandle(pl::GetCurrentProcess(), t->handle, pl::GetCurrentProcess(), &handle, 0, 0,
                                    pl::DUPLICATE_SAME_ACCESS));
    ThThreadDestroy(t); // waits for the end
    EXPECT_EQ(seen.self, t);
    EXPECT_EQ(seen.index, index);
    EXPECT_FALSE(seen.isMain);
    pl::DWORD code = 0;
    EXPECT_TRUE(pl::GetExitCodeThread(handle, &code));
    EXPECT_EQ(code, 42u);
    pl::CloseHandle(handle);
}

TEST(ThThreadCreate, MainThreadHoldsSlotZero) {
    EXPECT_TRUE(ThIsMainThread());
    ThThread self = ThThreadSelf();
    ASSERT_NE(self, nullptr);
    EXPECT_EQ(self->tag, kThThreadTag);
    EXPECT_EQ(ThThreadGetIndex(nullptr), 0);
    EXPECT_EQ(ThThreadGetIndex(self), 0);
    EXPECT_EQ(ThInit(), kMgErrNone); // a second start changes nothing
    EXPECT_EQ(ThThreadSelf(), self);
    EXPECT_EQ(ThStartupHook(), 1);
}

TEST(ThThreadCreate, ThreadIsRunningUntilItsProcedureEnds) {
    EventGuard release;
    ThThread t = nullptr;
    ASSERT_EQ(CreateWaitingThread(&t, release.e), kMgErrNone);
    EXPECT_TRUE(ThThreadIsRunning(t));
    ThEventSignal(release.e);
    ThThreadDestroy(t);
    EXPECT_FALSE(ThThreadIsRunning(nullptr));
}

TEST(ThThreadCreate, FullTableNeverStartsTheProcedure) {
    std::vector<ThThread> pseudo;
    std::atomic<int> ran{0};
    MgErr createErr = kMgErrNone;
    ThThread created = reinterpret_cast<ThThread>(1);
    qxtest::ReportCapture capture;
    // Fill every free slot with records of one helper thread, then try to
    // create a thread, then empty the table again, all from that helper.
    std::thread filler([&] {
        for (int i = 0; i < kThMaxThreads; ++i) {
            ThThread t = nullptr;
            if (ThPseudoThreadCreate(&t) != kMgErrNone) {
                EXPECT_EQ(t, nullptr);
                break;
            }
            pseudo.push_back(t);
        }
        EXPECT_EQ(ThThreadCount(), kThMaxThreads);
        createErr = ThThreadCreate(
            &created,
            [](void* r) -> int32 {
                static_cast<std::atomic<int>*>(r)->fetch_add(1);
                return 0;
            },
            &ran);
        for (auto it = pseudo.rbegin(); it != pseudo.rend(); ++it)
            ThThreadDestroy(*it);
    });
    filler.join();
    EXPECT_EQ(createErr, kMgErrMemFull);
    EXPECT_EQ(created, nullptr);
    EXPECT_EQ(ran.load(), 0);
    EXPECT_GE(capture.Count("Thread Array full!!", kDbgPrintf), 2); // the pseudo thread and the created one
    EXPECT_LT(ThThreadCount(), kThMaxThreads);
    EXPECT_FALSE(pseudo.empty());
}

TEST(ThPseudoThreadCreate, AdoptsTheCallingThread) {
    qxtest::ReportCapture capture;
    std::thread other([&capture] {
        EXPECT_EQ(ThThreadSelf(), nullptr);
        ThThread t = nullptr;
        ASSERT_EQ(ThPseudoThreadCreate(&t), kMgErrNone);
        EXPECT_EQ(ThThreadSelf(), t);
        EXPECT_EQ(t->kind, kThThreadPseudo);
        EXPECT_EQ(t->threadId, pl::GetCurrentThreadId());
        EXPECT_GT(ThThreadGetIndex(nullptr), 0);
        EXPECT_FALSE(ThIsMainThread());
        ThThreadSetInfo(t, &capture, 7);
        void* data = nullptr;
        EXPECT_EQ(ThThreadGetInfo(t, &data), 7);
        EXPECT_EQ(data, &capture);
        ThThreadDestroy(t);
        EXPECT_EQ(ThThreadSelf(), nullptr);
    });
    other.join();
    EXPECT_EQ(capture.Count("WARNING: Destroying PseudoThread from another thread"), 0);
    void* data = &capture;
    EXPECT_EQ(ThThreadGetInfo(nullptr, &data), 0);
    EXPECT_EQ(data, nullptr);
}

TEST(ThThreadGetIndex, UnknownThreadsAndBadRecordsAreReported) {
    qxtest::ReportCapture capture;
    ThThreadRec bad{};
    EXPECT_EQ(ThThreadGetIndex(&bad), kThMaxThreads);
    int32 fromStranger = 0;
    std::thread stranger([&] { fromStranger = ThThreadGetIndex(nullptr); });
    stranger.join();
    EXPECT_EQ(fromStranger, kThMaxThreads);
    EXPECT_EQ(capture.Count("bad ThThread in ThThreadGetIndex()", kDbgWarn), 2);
    ThThreadDestroy(&bad);
    EXPECT_EQ(capture.Count("threadp does not have correct verifier in ThThreadDestroy", kDbgWarn), 1);
}

TEST(ThThreadDestroy, AThreadMayRemoveItself) {
    EventGuard go;
    struct Args {
        ThEvent go;
        ThThread selfAfter;
    } args{go.e, reinterpret_cast<ThThread>(1)};
    qxtest::ReportCapture capture;
    int32 before = ThThreadCount();
    ThThread t = nullptr;
    ASSERT_EQ(ThThreadCreate(
                  &t,
                  [](void* p) -> int32 {
                      auto* a = static_cast<Args*>(p);
                      ThEventWait(a->go);
                      ThThreadDestroy(ThThreadSelf()); // returns at once
                      a->selfAfter = ThThreadSelf();
                      return 0;
                  },
                  &args),
              kMgErrNone);
    pl::HANDLE handle = nullptr;
    ASSERT_TRUE(pl::DuplicateHandle(pl::GetCurrentProcess(), t->handle, pl::GetCurrentProcess(), &handle, 0, 0,
                                    pl::DUPLICATE_SAME_ACCESS));
    ThEventSignal(go.e);
    EXPECT_EQ(pl::WaitForSingleObject(handle, 30000), pl::WAIT_OBJECT_0);
    pl::CloseHandle(handle);
    EXPECT_EQ(args.selfAfter, nullptr);
    EXPECT_EQ(ThThreadCount(), before);
    for (const auto& r : capture.Reports())
        EXPECT_EQ(r.message.rfind("Terminating thread", 0), std::string::npos);
}

// Destroys t, a thread that does not end, with a wait short enough to give
// up on it; answers a handle of its kernel thread that outlives the record
// (null if none could be made: t is then left alone).
pl::HANDLE DestroyGivingUp(ThThread t) {
    pl::HANDLE handle = nullptr;
    if (!pl::DuplicateHandle(pl::GetCurrentProcess(), t->handle, pl::GetCurrentProcess(), &handle, 0, 0,
                             pl::DUPLICATE_SAME_ACCESS))
        return nullptr;
    ThSetTerminateTimeout(20);
    ThThreadDestroy(t);
    ThSetTerminateTimeout(10000);
    return handle;
}

TEST(ThThreadDestroy, GivesUpWaitingAfterTheTimeout) {
    EventGuard release;
    ThThread t = nullptr;
    ASSERT_EQ(CreateWaitingThread(&t, release.e), kMgErrNone);
    qxtest::ReportCapture capture;
    const pl::HANDLE handle = DestroyGivingUp(t);
    ASSERT_NE(handle, nullptr);
    EXPECT_EQ(capture.Count("TerminateThread returns FALSE: why???, LastError = 0x32", kDbgPrintf), 1);
    bool terminating = false;
    for (const auto& r : capture.Reports())
        terminating |= r.message.rfind("Terminating thread 0x", 0) == 0;
    EXPECT_TRUE(terminating);
    // The kernel refuses to terminate: let the thread end by itself (it no
    // longer touches its record) before its event goes away.
    ThEventSignal(release.e);
    EXPECT_EQ(pl::WaitForSingleObject(handle, pl::INFINITE), pl::WAIT_OBJECT_0);
    pl::CloseHandle(handle);
}

// A thread the destroy gave up on (its wait shortened here) runs on with
// its record: it still finds itself and its user words, but no longer a slot
// of the table (which another thread may have taken), and frees the record
// as it leaves.
TEST(ThThreadDestroy, AThreadGivenUpOnKeepsItsRecordUntilItLeaves) {
    struct Seen {
        EventGuard release;
        std::atomic<int32> index{-1};
        std::atomic<int32> value{0};
        std::atomic<void*> data{nullptr};
        std::atomic<bool> self{false};
    } seen;
    const int32 before = ThThreadCount();
    ThThread t = nullptr;
    ASSERT_EQ(ThThreadCreate(
                  &t,
                  [](void* p) -> int32 {
                      auto* s = static_cast<Seen*>(p);
                      ThEventWait(s->release.e);
                      const ThThread self = ThThreadSelf();
                      s->self = self != nullptr;
                      void* data = nullptr;
                      s->value = ThThreadGetInfo(self, &data);
                      s->data = data;
                      s->index = ThThreadGetIndex(nullptr);
                      return 0;
                  },
                  &seen),
              kMgErrNone);
    ThThreadSetInfo(t, &seen, 77);
    pl::HANDLE handle = nullptr;
    {
        qxtest::ReportCapture capture;
        handle = DestroyGivingUp(t);
    }
    ASSERT_NE(handle, nullptr);
    EXPECT_EQ(ThThreadCount(), before);
    ThEventSignal(seen.release.e);
    EXPECT_EQ(pl::WaitForSingleObject(handle, pl::INFINITE), pl::WAIT_OBJECT_0);
    pl::CloseHandle(handle);
    EXPECT_TRUE(seen.self.load());
    EXPECT_EQ(seen.value.load(), 77);
    EXPECT_EQ(seen.data.load(), &seen);
    EXPECT_EQ(seen.index.load(), kThMaxThreads);
}

// The record a thread given up on keeps is its own, one per such thread,
// and goes when the thread leaves: rounds of threads given up on that then
// leave (each before the next is made) leave the heap where the warm-up
// left it.
TEST(ThThreadDestroy, RecordsOfThreadsGivenUpOnGoWhenTheyLeave) {
    if (!qxtest::kCountsHeap) GTEST_SKIP() << "the heap in use cannot be counted in this build";
    auto round = [] {
        EventGuard release;
        ThThread t = nullptr;
        ASSERT_EQ(CreateWaitingThread(&t, release.e), kMgErrNone);
        pl::HANDLE handle = nullptr;
        {
            qxtest::ReportCapture capture;
            handle = DestroyGivingUp(t);
        }
        ASSERT_NE(handle, nullptr);
        ThEventSignal(release.e);
        EXPECT_EQ(pl::WaitForSingleObject(handle, pl::INFINITE), pl::WAIT_OBJECT_0);
        pl::CloseHandle(handle);
    };
    // A record kept per thread given up raises the lowest reading of every
    // segment of the rounds; what another thread holds for a moment does not.
    constexpr int kWarmUp = 5, kSegments = 5, kRounds = 10;
    const qxtest::HeapTrend trend = qxtest::MeasureHeapTrend(kWarmUp, kSegments, kRounds, [&](int) { round(); });
    ASSERT_FALSE(HasFatalFailure());
    EXPECT_LT(trend.LeakRise(), kRounds * 8) << trend.Describe();
}

// The main thread's slot, freed by ThExit, comes back at the next ThInit
// without the occurrence alias it had been given: the main thread, which
// does not register again, is its own queue's.
TEST(ThExit, TheMainThreadsSlotComesBackWithoutItsOccurrenceAlias) {
    ASSERT_EQ(qxtest::InitOccurrencesWithoutSettings(), kMgErrNone);
    ASSERT_EQ(OccurAliasThread(0, 1), kMgErrNone);
    EXPECT_EQ(OccurCallerIndex(), 1);
    EndOccurrences();
    ThExit();
    ASSERT_EQ(ThInit(), kMgErrNone);
    EXPECT_EQ(ThThreadGetIndex(nullptr), 0);
    EXPECT_EQ(OccurCallerIndex(), 0);
}

// ---- Priorities ---------------------------------------------------------------

TEST(ThPriority, PreferenceValuesAreSortedIntoTheClasses) {
    {
        // The preference file of a target root of its own.
        qxtest::TempTargetRoot root;
        qxtest::WriteFile(root.Host("C/kq-rt.ini"), "[qxrt]\r\nthpri_high=-5\r\n"); // below "thpri_normal"
        ThExit();
        ASSERT_EQ(ThInit(), kMgErrNone);
        const int32 expected[kThPriorityClasses] = {-15, -5, 0, 2, 15};
        for (int32 c = 0; c < kThPriorityClasses; ++c) {
            int32 value = 99;
            EXPECT_EQ(ThPriorityMapGetSet(c, nullptr, &value), kMgErrNone);
            EXPECT_EQ(value, expected[c]) << c;
        }
    }
    // Without the preference: the defaults.
    ThExit();
    ASSERT_EQ(ThInit(), kMgErrNone);
    int32 normal = 99;
    ThPriorityMapGetSet(kThPriNormal, nullptr, &normal);
    EXPECT_EQ(normal, 0);
    EXPECT_TRUE(ThIsMainThread());
    EXPECT_EQ(ThThreadGetIndex(nullptr), 0);
}

TEST(ThPriority, SetPriorityMapsTheClass) {
    EventGuard release;
    ThThread t = nullptr;
    ASSERT_EQ(CreateWaitingThread(&t, release.e), kMgErrNone);
    int32 newValue = 3, old = 0;
    EXPECT_EQ(ThPriorityMapGetSet(kThPriVeryHigh, &newValue, &old), kMgErrNone);
    EXPECT_EQ(old, 2);
    EXPECT_EQ(ThThreadSetPriority(t, kThPriVeryHigh), kMgErrNone);
    EXPECT_EQ(pl::GetThreadPriority(t->handle), 3);
    EXPECT_EQ(ThPriorityMapGetSet(kThPriVeryHigh, &old, nullptr), kMgErrNone);
    EXPECT_EQ(ThThreadSetPriority(t, kThPriTimeCritical), kMgErrNone);
    EXPECT_EQ(pl::GetThreadPriority(t->handle), 15);
    // The change went through the event log's SetThreadPriority, which the
    // kernel's thread information reflects.
    pl::KernelThreadInfo info{};
    ASSERT_TRUE(pl::EtsReadThreadInternalInfo(t->handle, &info));
    EXPECT_EQ(info.priority, 15);

    qxtest::ReportCapture capture;
    EXPECT_EQ(ThThreadSetPriority(t, 5), kMgErrNone);
    EXPECT_EQ(ThThreadSetPriority(nullptr, 1), kMgErrNone);
    EXPECT_EQ(capture.Count("bad argument to ThThreadSetPriority()", kDbgWarn), 2);
    EXPECT_EQ(ThPriorityMapGetSet(5, nullptr, &old), kMgErrArg);
    EXPECT_EQ(ThPriorityMapGetSet(-1, nullptr, &old), kMgErrArg);
    int32 limits[3] = {};
    ThGetPriorityLimits(limits);
    EXPECT_EQ(limits[0], 1);
    EXPECT_EQ(limits[1], 3);
    EXPECT_EQ(limits[2], 1);

    ThEventSignal(release.e);
    ThThreadDestroy(t);
}

// ---- Mutexes ------------------------------------------------------------------

struct CounterArgs {
    ThMutex m;
    ThEvent start;
    int32* counter;
    std::atomic<int32>* notHeld; // acquisitions that did not see themselves as holder
};

int32 IncrementMany(void* p) {
    auto* a = static_cast<CounterArgs*>(p);
    ThEventWait(a->start);
    for (int i = 0; i < 50000; ++i) {
        ThMutexAcquire(a->m);
#ifndef NDEBUG
        if (!ThMutexHeldByMe(a->m)) a->notHeld->fetch_add(1);
#endif
        int32 v = *a->counter; // plain read-modify-write: only the lock protects it
        *a->counter = v + 1;
        ThMutexRelease(a->m);
    }
    return 0;
}

TEST(ThMutex, ContendedCounterLosesNoUpdate) {
    ThMutex m = nullptr;
    ASSERT_EQ(ThMutexCreate(&m, "counter"), kMgErrNone);
    EXPECT_EQ(m->tag, kThMutexTag);
    EXPECT_EQ(m->count, -1);
    int32 counter = 0;
    std::atomic<int32> notHeld{0};
    constexpr int kThreads = 4;
    EventGuard starts[kThreads];
    CounterArgs args[kThreads];
    ThThread threads[kThreads] = {};
    for (int i = 0; i < kThreads; ++i) {
        args[i] = {m, starts[i].e, &counter, &notHeld};
        ASSERT_EQ(ThThreadCreate(&threads[i], IncrementMany, &args[i]), kMgErrNone);
    }
    for (auto& s : starts)
        ThEventSignal(s.e);
    for (ThThread t : threads)
        ThThreadDestroy(t);
    EXPECT_EQ(counter, kThreads * 50000);
    EXPECT_EQ(m->count, -1);
    // Every holder, whether it took a free mutex or was handed it by a
    // release, knew itself as the holder.
    EXPECT_EQ(notHeld.load(), 0);
    ThMutexDestroy(m);
}

#ifndef NDEBUG
TEST(ThMutexHeldByMe, TrueOnlyForTheHolderWhileItHolds) {
    ThMutex m = nullptr;
    ASSERT_EQ(ThMutexCreate(&m, "held"), kMgErrNone);
    EXPECT_FALSE(ThMutexHeldByMe(m));
    ThMutexAcquire(m);
    EXPECT_TRUE(ThMutexHeldByMe(m));
    bool otherSees = true;
    std::thread([&] { otherSees = ThMutexHeldByMe(m); }).join();
    EXPECT_FALSE(otherSees);
    ThMutexRelease(m);
    EXPECT_FALSE(ThMutexHeldByMe(m));
    // Released by another thread (any thread may release): nobody holds it.
    ThMutexAcquire(m);
    std::thread([m] { ThMutexRelease(m); }).join();
    EXPECT_FALSE(ThMutexHeldByMe(m));
    // A null mutex locks nothing, so every thread holds it.
    EXPECT_TRUE(ThMutexHeldByMe(nullptr));
    ThMutexDestroy(m);
}

TEST(ThMutexHeldByMeDeathTest, AssertHeldEndsTheProcessWhenTheCallerDoesNotHold) {
    ThMutex m = nullptr;
    ASSERT_EQ(ThMutexCreate(&m, "unheld"), kMgErrNone);
    ThMutexAcquire(m);
    QX_ASSERT_HELD(m); // held: no report
    ThMutexRelease(m);
    EXPECT_EXIT(QX_ASSERT_HELD(m), ::testing::ExitedWithCode(1), "");
    ThMutexDestroy(m);
}
#endif

// ---- Biased mutexes ----------------------------------------------------------

// Makes m favour the calling thread and takes and frees it alone until its
// releases have given it the bias; false when the bias is not to be had here
// or did not come within the bound.
bool FavourAndBias(ThMutex m) {
    if (ThMutexFavour(m) != kMgErrNone) return false;
    for (int i = 0; i < 1000 && __atomic_load_n(&m->count, __ATOMIC_ACQUIRE) != kThMutexBiased; ++i) {
        ThMutexEnter(m);
        ThMutexLeave(m);
    }
    return __atomic_load_n(&m->count, __ATOMIC_ACQUIRE) == kThMutexBiased;
}

// The favoured thread takes the bias after a few rounds alone and keeps
// taking the mutex through it; three other threads take it meanwhile, each
// first take revoking the bias, which the favoured thread takes again: a
// plain counter that only the mutex guards loses no update, and every holder
// knows itself as the holder.
TEST(ThMutexFavour, FavouredAndOtherThreadsLoseNoUpdate) {
    ThMutex m = nullptr;
    ASSERT_EQ(ThMutexCreate(&m, "favour"), kMgErrNone);
    if (!FavourAndBias(m)) {
        ThMutexDestroy(m);
        GTEST_SKIP() << "the barrier a revocation needs is refused here";
    }
    // Held through the bias: no locked instruction, the count left as it was.
    ThMutexEnter(m);
    EXPECT_EQ(m->biasInside, 1);
    EXPECT_EQ(m->count, kThMutexBiased);
    ThMutexLeave(m);
    EXPECT_EQ(m->biasInside, 0);
    int32 counter = 0;
    std::atomic<int32> notHeld{0};
    constexpr int kThreads = 3;
    constexpr int kRounds = 20000;
    std::vector<std::thread> others;
    for (int t = 0; t < kThreads; ++t)
        others.emplace_back([&] {
            for (int i = 0; i < kRounds; ++i) {
                ThMutexLock hold(m);
#ifndef NDEBUG
                if (!ThMutexHeldByMe(m)) notHeld.fetch_add(1);
#endif
                int32 v = counter; // plain read-modify-write: only the lock protects it
                counter = v + 1;
            }
        });
    for (int i = 0; i < kRounds; ++i) {
        // The others join while the favoured thread runs on.
        ThMutexEnter(m);
#ifndef NDEBUG
        if (!ThMutexHeldByMe(m)) notHeld.fetch_add(1);
#endif
        int32 v = counter;
        counter = v + 1;
        ThMutexLeave(m);
    }
    for (auto& th : others)
        th.join();
    EXPECT_EQ(counter, (kThreads + 1) * kRounds);
    EXPECT_EQ(notHeld.load(), 0);
    EXPECT_EQ(m->biasInside, 0);
    // Free (or biased again) with nobody waiting.
    EXPECT_TRUE(m->count == -1 || m->count == kThMutexBiased) << m->count;
    ThMutexDestroy(m);
}

// Another thread that wants the mutex while the favoured thread holds it
// through the bias revokes the bias and waits for the favoured thread to
// leave: it never gets in while the favoured thread is inside, and gets in
// once it has left. Round after round, the revocation coming while the
// favoured thread is inside; then the favoured thread queues behind the
// revoker the ordinary way.
TEST(ThMutexFavour, ARevokerWaitsForTheFavouredThreadToLeave) {
    ThMutex m = nullptr;
    ASSERT_EQ(ThMutexCreate(&m, "revoke"), kMgErrNone);
    constexpr int kRounds = 50;
    int revoked = 0;
    for (int round = 0; round < kRounds; ++round) {
        if (!FavourAndBias(m)) {
            ThMutexDestroy(m);
            if (round == 0) GTEST_SKIP() << "the barrier a revocation needs is refused here";
            FAIL() << "no bias in round " << round;
        }
        ThMutexEnter(m);
        ASSERT_EQ(m->biasInside, 1);
        std::atomic<int> inside{1}; // the favoured thread's mark, cleared before it leaves
        std::atomic<bool> gotIn{false};
        int sawInside = -1;
        std::thread other([&] {
            ThMutexLock hold(m);
            sawInside = inside.load();
            gotIn.store(true);
        });
        // The revoker takes the count from the bias, then waits for this
        // thread to leave: it sleeps on the mutex's revocation event.
        const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while ((__atomic_load_n(&m->count, __ATOMIC_ACQUIRE) == kThMutexBiased ||
                __atomic_load_n(&m->biasRevoked->waiters, __ATOMIC_ACQUIRE) == 0) &&
               !gotIn.load() && std::chrono::steady_clock::now() < limit)
            std::this_thread::yield();
        revoked += __atomic_load_n(&m->biasRevoked->waiters, __ATOMIC_ACQUIRE) > 0;
        EXPECT_FALSE(gotIn.load());
        inside.store(0);
        ThMutexLeave(m);
        // Queued behind the revoker, the ordinary way.
        ThMutexEnter(m);
        EXPECT_TRUE(gotIn.load());
        EXPECT_EQ(m->biasInside, 0);
        ThMutexLeave(m);
        other.join();
        EXPECT_EQ(sawInside, 0);
    }
    EXPECT_EQ(revoked, kRounds);
    ThMutexDestroy(m);
}

// A mutex that favours no thread is never biased; a null one is refused.
TEST(ThMutexFavour, OnlyAFavouringMutexTakesTheBias) {
    ThMutex m = nullptr;
    ASSERT_EQ(ThMutexCreate(&m, "plain"), kMgErrNone);
    for (int i = 0; i < 100; ++i) {
        ThMutexEnter(m);
        ThMutexLeave(m);
    }
    EXPECT_EQ(m->count, -1);
    EXPECT_EQ(m->favoured, nullptr);
    EXPECT_NE(ThMutexFavour(nullptr), kMgErrNone);
    ThMutexDestroy(m);
}

TEST(ThMutex, ReleaseOfAFreeMutexIsReportedAndLeavesItUsable) {
    ThMutex m = nullptr;
    ASSERT_EQ(ThMutexCreate(&m, "misused"), kMgErrNone);
    qxtest::ReportCapture capture;
    ThMutexRelease(m);
    EXPECT_EQ(capture.Count("ThMutexRelease of a mutex that is not held", kDbgWarn), 1);
    EXPECT_EQ(m->count, -1);
    // Still a working lock: another thread can take and give it back.
    std::thread other([m] {
        ThMutexAcquire(m);
        ThMutexRelease(m);
    });
    other.join();
    ThMutexAcquire(m);
    EXPECT_EQ(m->count, 0);
    ThMutexRelease(m);
    ThMutexDestroy(m);
}

TEST(ThMutex, NullMutexIsAcceptedAndBadTagReported) {
    ThMutexAcquire(nullptr);
    ThMutexRelease(nullptr);
    ThMutexDestroy(nullptr);
    EXPECT_EQ(ThMutexCreate(nullptr, "x"), kMgErrArg);
    qxtest::ReportCapture capture;
    ThMutexRec bad{};
    ThMutexDestroy(&bad);
    EXPECT_EQ(capture.Count("bad mutex verifier in ThMutexDestroy", kDbgWarn), 1);
}

// ---- Events -------------------------------------------------------------------

struct PingPong {
    ThEvent ping;
    ThEvent pong;
    int32 rounds;
};

TEST(ThEvent, PingPongBetweenTwoThreads) {
    EventGuard ping, pong;
    PingPong pp{ping.e, pong.e, 0};
    ThThread t = nullptr;
    ASSERT_EQ(ThThreadCreate(
                  &t,
                  [](void* p) -> int32 {
                      auto* s = static_cast<PingPong*>(p);
                      for (int i = 0; i < 2000; ++i) {
                          ThEventWait(s->ping);
                          ++s->rounds;
                          ThEventSignal(s->pong);
                      }
                      return 0;
                  },
                  &pp),
              kMgErrNone);
    for (int i = 0; i < 2000; ++i) {
        ThEventSignal(ping.e);
        ThEventWait(pong.e);
        ASSERT_EQ(pp.rounds, i + 1);
    }
    ThThreadDestroy(t);
}

TEST(ThEvent, TwoSignalsWithNobodyWaitingLetExactlyOneWaitThrough) {
    EventGuard ev;
    EXPECT_EQ(ThEventSignal(ev.e), 0);
    EXPECT_EQ(ThEventSignal(ev.e), 0);
    EXPECT_TRUE(ThEventWaitTimeout(ev.e, 0));
    EXPECT_FALSE(ThEventWaitTimeout(ev.e, 0));
    EXPECT_FALSE(ThEventWaitTimeout(ev.e, 5));

    ThEvent set = nullptr;
    ASSERT_EQ(ThEventCreate(&set, nullptr, 1), kMgErrNone);
    ThEventWait(set); // created signalled
    EXPECT_FALSE(ThEventWaitTimeout(set, 0));
    ThEventDestroy(set);
}

TEST(ThEvent, SignalReachesAWaiterInTheKernel) {
    EventGuard ev, started;
    struct Args {
        ThEvent ev, started;
        Bool32 got;
    } args{ev.e, started.e, 0};
    ThThread t = nullptr;
    ASSERT_EQ(ThThreadCreate(
                  &t,
                  [](void* p) -> int32 {
                      auto* a = static_cast<Args*>(p);
                      ThEventSignal(a->started);
                      a->got = ThEventWaitTimeout(a->ev, -1);
                      return 0;
                  },
                  &args),
              kMgErrNone);
    ThEventWait(started.e);
    // Signal until the waiter is seen in the kernel or has taken it.
    int32 viaKernel = 0;
    while (!viaKernel && ThThreadIsRunning(t)) {
        viaKernel = ThEventSignal(ev.e);
        if (!viaKernel) pl::Sleep(0);
    }
    ThThreadDestroy(t);
    EXPECT_TRUE(args.got);
}

TEST(ThEvent, TimeoutIsADeadlineNotRestartedBySpuriousWakeups) {
    EventGuard ev;
    std::atomic<bool> waiting{false}, done{false};
    Bool32 result = 1;
    std::thread waiter([&] {
        waiting = true;
        result = ThEventWaitTimeout(ev.e, 100);
        done = true;
    });
    while (!waiting)
        std::this_thread::yield();
    // Wake the waiter's kernel wait again and again without a signal: each
    // wake finds the bit taken and waits only for the rest of its time.
    int spurious = 0;
    for (; !done && spurious < 5000; ++spurious) {
        pl::SetEvent(ev.e->kevent);
        pl::Sleep(1);
    }
    waiter.join();
    EXPECT_TRUE(done);
    EXPECT_FALSE(result);
    EXPECT_LT(spurious, 5000);
}

TEST(ThEventDeathTest, SignalOfABadEventAborts) {
    EXPECT_EXIT(
        {
            ThEventRec bad{};
            ThEventSignal(&bad);
        },
        ::testing::ExitedWithCode(1), "");
}

TEST(ThEvent, WaitPumpingRunsAMainLoopPassOnTheMainThread) {
    static ThEvent sEvent = nullptr;
    static int32 sPasses = 0;
    static int32 sArg = 0;
    EventGuard ev;
    sEvent = ev.e;
    sPasses = 0;
    static constexpr ThMainLoopSeams kWatched = {[](int32 loopForever, int32 wait) -> int32 {
        EXPECT_EQ(loopForever, 0);
        sArg = wait;
        if (++sPasses == 1) ThEventSignal(sEvent);
        return 0;
    }};
    qxtest::SeamScope<ThMainLoopSeams> passes(gThMainLoopSeams, &kWatched);
    ThEventWaitPumping(ev.e, 9);
    EXPECT_EQ(sPasses, 1);
    EXPECT_EQ(sArg, 9);
    std::thread other([] { ThPumpMainLoop(1); });
    other.join();
    EXPECT_EQ(sPasses, 1); // elsewhere nothing happens
}

// ---- Timed events ---------------------------------------------------------------

struct TmoArgs {
    ThTmoEvent tmo;
    ThEvent waiting;
    ThEvent done;
};

int32 WaitTmo(void* p) {
    auto* a = static_cast<TmoArgs*>(p);
    ThEventSignal(a->waiting);
    ThTmoEventWait(a->tmo);
    ThEventSignal(a->done);
    return 0;
}

TEST(ThTmoEvent, EarlierTimeFromAnotherThreadWakesTheWaiter) {
    ThTmoEvent tmo = nullptr;
    ASSERT_EQ(ThTmoEventCreate(&tmo), kMgErrNone);
    EXPECT_EQ(tmo->tag, kThEventTag);
    EventGuard waiting, done;
    TmoArgs args{tmo, waiting.e, done.e};
    ThTmoEventSetTime(tmo, MilliSecs() + 600000); // ten minutes
    ThThread t = nullptr;
    ASSERT_EQ(ThThreadCreate(&t, WaitTmo, &args), kMgErrNone);
    ThEventWait(waiting.e);
    EXPECT_FALSE(ThEventWaitTimeout(done.e, 20)); // still asleep
    std::thread setter([tmo] { ThTmoEventSetTime(tmo, MilliSecs()); });
    setter.join();
    EXPECT_TRUE(ThEventWaitTimeout(done.e, 30000));
    ThThreadDestroy(t);
    ThTmoEventDestroy(tmo);
}

TEST(ThTmoEvent, NoTimeWaitsUntilOneIsSetPassedTimeReturnsAtOnce) {
    ThTmoEvent tmo = nullptr;
    ASSERT_EQ(ThTmoEventCreate(&tmo), kMgErrNone);
    ThTmoEventSetTime(tmo, MilliSecs() - 5);
    ThTmoEventWait(tmo); // already passed

    EventGuard waiting, done;
    TmoArgs args{tmo, waiting.e, done.e};
    ThTmoEventSetTime(tmo, 0); // none: wait without limit
    ThThread t = nullptr;
    ASSERT_EQ(ThThreadCreate(&t, WaitTmo, &args), kMgErrNone);
    ThEventWait(waiting.e);
    EXPECT_FALSE(ThEventWaitTimeout(done.e, 20));
    ThTmoEventSetTime(tmo, MilliSecs() + 5);
    EXPECT_TRUE(ThEventWaitTimeout(done.e, 30000));
    ThThreadDestroy(t);
    ThTmoEventDestroy(tmo);
}

// ---- Clock, sleep and atomics ---------------------------------------------------

TEST(ThClock, MillisecCmpAcrossTheWrapAndSleepUntil) {
    EXPECT_EQ(MillisecCmp(5, 0xFFFFFFFB), 10);
    EXPECT_EQ(MillisecCmp(0xFFFFFFFB, 5), -10);
    uInt32 now = MilliSecs();
    EXPECT_EQ(ThSleepUntil(now - 10, now), now);
    EXPECT_EQ(ThSleepUntil(now, now), now);
    uInt32 after = ThSleepUntil(now + 2, now);
    EXPECT_GE(MillisecCmp(after, now), 2);
}

TEST(ThAtomic, CompareAndSwapExchangeAndCopy64) {
    int32 v = 5;
    EXPECT_TRUE(ThCompareAndSwap(&v, 7, 5));
    EXPECT_EQ(v, 7);
    EXPECT_FALSE(ThCompareAndSwap(&v, 9, 5));
    EXPECT_EQ(v, 7);
    EXPECT_EQ(ThAtomicExchange(&v, 11), 7);
    EXPECT_EQ(v, 11);

    ThMutex m = nullptr;
    ASSERT_EQ(ThMutexCreate(&m, "copy"), kMgErrNone);
    uInt64 a = 0x0102030405060708ULL, b = 0;
    ThAtomicCopy64(&b, &a, 0, m);
    EXPECT_EQ(b, a);
    uInt64 c = 0, d = 0xAABBCCDDEEFF0011ULL;
    ThAtomicCopy64(&d, &c, 1, nullptr); // reverse: from dst to src
    EXPECT_EQ(c, 0xAABBCCDDEEFF0011ULL);
    ThMutexDestroy(m);
}

TEST(ThThreadCPUTime, GrowsWithWork) {
    Time64 before{}, after{};
    ThThreadCPUTime(&before);
    volatile uInt32 sink = 0;
    for (uInt32 i = 0; i < 20000000; ++i)
        sink = sink + i;
    ThThreadCPUTime(&after);
    uInt64 b = uInt64(before.hi) << 32 | before.lo;
    uInt64 a = uInt64(after.hi) << 32 | after.lo;
    EXPECT_GE(a, b);
}

TEST(RTGlobalsInit, TheEndReachesTheRoutineThatSawTheStartOnce) {
    static std::vector<std::pair<int, int32>> seen;
    seen.clear(); // what an earlier run of this test saw
    MgAppSeams a = gMgAppSeams.Now();
    MgAppSeams b = a;
    a.rtGlobalsInit = [](int32 start) { seen.push_back({1, start}); };
    b.rtGlobalsInit = [](int32 start) { seen.push_back({2, start}); };
    const MgAppSeams* saved = gMgAppSeams.Current();
    RTGlobalsInit(0); // the end of this process's own start
    gMgAppSeams.Install(&a);
    RTGlobalsInit(1);
    gMgAppSeams.Install(&b);
    RTGlobalsInit(0);
    RTGlobalsInit(0);
    gMgAppSeams.Restore(saved);
    RTGlobalsInit(1); // the process's globals start again
    const std::vector<std::pair<int, int32>> want = {{1, 1}, {1, 0}};
    EXPECT_EQ(seen, want);
}

} // namespace
