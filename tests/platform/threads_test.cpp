/*
 * Runs the pl thread calls against real threads and checks exit codes, suspension, priorities,
 * times, duplicated handles, last errors, thread-local slots, sleeps, waits on many handles and
 * stack bounds. Where a case needs a thread to be still running, the thread parks on an event, the
 * case inspects it from outside, then sets the event and waits for the end. This order keeps the
 * results independent of scheduling. Results that a thread writes into the case's locals are read
 * only after a wait or join, which also keeps those locals alive long enough.
 */
#include "platform/threads.h"

#include <gtest/gtest.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <vector>

#include "platform/handles.h"
#include "platform/sync.h"
#include "platform_test_util.h"

namespace {

using qxtest::PlThread;
using qxtest::WaitUntilBlocked;

TEST(CreateThread, ExitCodeIsStillActiveThenTheReturnValue) {
    // A manual-reset event that starts unsignalled. The thread cannot return before SetEvent, so
    // STILL_ACTIVE and the timeout below are certain and not a matter of timing.
    pl::HANDLE go = pl::CreateEventA(nullptr, pl::TRUE, pl::FALSE, nullptr);
    PlThread t([&] {
        pl::WaitForSingleObject(go, pl::INFINITE);
        return pl::DWORD(1234);
    });
    ASSERT_NE(t.Handle(), nullptr);
    EXPECT_NE(t.Id(), 0u);
    EXPECT_NE(t.Id(), pl::GetCurrentThreadId());
    pl::DWORD code = 0;
    EXPECT_TRUE(pl::GetExitCodeThread(t.Handle(), &code));
    EXPECT_EQ(code, pl::STILL_ACTIVE);
    EXPECT_EQ(pl::WaitForSingleObject(t.Handle(), 0), pl::WAIT_TIMEOUT);
    pl::SetEvent(go);
    EXPECT_EQ(t.Join(), 1234u);
    // A thread handle stays signalled.
    EXPECT_EQ(pl::WaitForSingleObject(t.Handle(), 0), pl::WAIT_OBJECT_0);
    pl::CloseHandle(go);
}

TEST(CreateThread, ThreadIdIsTheThreadsOwnId) {
    std::atomic<pl::DWORD> inside{0};
    PlThread t([&] {
        inside = pl::GetCurrentThreadId();
        return pl::DWORD(0);
    });
    // The join comes first because `inside` holds the id only once the thread has run.
    t.Join();
    EXPECT_EQ(inside.load(), t.Id());
    EXPECT_EQ(pl::GetCurrentThreadId(), pl::DWORD(syscall(SYS_gettid))); // the Linux id
}

TEST(CreateThread, SuspendedThreadStartsOnResume) {
    std::atomic<bool> ran{false};
    PlThread t(
        [&] {
            ran = true;
            return pl::DWORD(7);
        },
        pl::CREATE_SUSPENDED);
    ASSERT_NE(t.Handle(), nullptr);
    EXPECT_NE(t.Id(), 0u); // known before it runs
    // The 20 ms give a thread that was wrongly started the time to set `ran` before it is checked.
    EXPECT_EQ(pl::WaitForSingleObject(t.Handle(), 20), pl::WAIT_TIMEOUT);
    EXPECT_FALSE(ran.load());
    // ResumeThread returns the suspend count from before the call: 1 for a thread created
    // suspended, and 0 further down, where the thread has already run and ended.
    EXPECT_EQ(pl::ResumeThread(t.Handle()), 1u);
    EXPECT_EQ(t.Join(), 7u);
    EXPECT_TRUE(ran.load());
    EXPECT_EQ(pl::ResumeThread(t.Handle()), 0u);
}

TEST(CreateThread, StackSizesBelowTheMinimumAreRaised) {
    // A tiny request would make a thread that cannot run; it gets the minimum.
    for (pl::DWORD size : {pl::DWORD(1), pl::DWORD(4096), pl::kMinThreadStack, pl::DWORD(1000000)}) {
        std::atomic<size_t> stack{0};
        struct Arg {
            std::atomic<size_t>* out;
        } arg{&stack};
        pl::HANDLE h = pl::CreateThread(
            nullptr, size,
            [](pl::LPVOID p) -> pl::DWORD {
                // The thread asks pthreads for its actual stack size. If the query fails, s stays
                // 0 and the lower bound below fails.
                pthread_attr_t attr;
                size_t s = 0;
                if (pthread_getattr_np(pthread_self(), &attr) == 0) {
                    pthread_attr_getstacksize(&attr, &s);
                    pthread_attr_destroy(&attr);
                }
                *static_cast<Arg*>(p)->out = s;
                return 0;
            },
            &arg, 0, nullptr);
        ASSERT_NE(h, nullptr);
        // The thread writes through &arg into `stack`, both locals of this iteration, so it must
        // have ended before they are read or go out of scope.
        EXPECT_EQ(pl::WaitForSingleObject(h, 10000), pl::WAIT_OBJECT_0);
        // The expected floor is the larger of request and minimum: a request of 1 must yield at
        // least kMinThreadStack, and a larger request at least itself.
        EXPECT_GE(stack.load(), size_t(std::max(size, pl::kMinThreadStack))) << size;
        pl::CloseHandle(h);
    }
}

TEST(CreateThread, RefusesNullProcedureAndImpossibleStacks) {
    // Taken before the first refused call; the same count at the end shows that no failure path
    // kept a table entry.
    uint32_t open = pl::detail::HandleCount();
    EXPECT_EQ(pl::CreateThread(nullptr, 0, nullptr, nullptr, 0, nullptr), nullptr);
    EXPECT_EQ(pl::GetLastError(), pl::ERROR_INVALID_PARAMETER);
    // A valid procedure leaves the stack size as the only ground for refusal.
    auto noop = [](pl::LPVOID) -> pl::DWORD { return 0; };
    // 0xF0000000 is 3.75 GiB. Rounding 0xFFFFFFFF up to a 4096-byte page in 32 bits would wrap to
    // 0 and look like a small request, yet it too must fail for lack of memory.
    for (pl::DWORD size : {pl::DWORD(0xFFFFFFFF), pl::DWORD(0xF0000000)}) {
        EXPECT_EQ(pl::CreateThread(nullptr, size, noop, nullptr, 0, nullptr), nullptr) << size;
        EXPECT_EQ(pl::GetLastError(), pl::ERROR_NOT_ENOUGH_MEMORY) << size;
    }
    EXPECT_EQ(pl::detail::HandleCount(), open); // no handle left behind
}

TEST(CreateThread, ObjectOutlivesItsClosedHandles) {
    pl::HANDLE go = pl::CreateEventA(nullptr, pl::FALSE, pl::FALSE, nullptr);
    pl::HANDLE done = pl::CreateEventA(nullptr, pl::FALSE, pl::FALSE, nullptr);
    struct Ctx {
        pl::HANDLE go, done;
        pl::DWORD code;
    } ctx{go, done, 0};
    // Counted after both events exist, so only the thread's handle can change the number: creation
    // adds it and CloseHandle must take it away again.
    uint32_t before = pl::detail::HandleCount();
    pl::HANDLE h = pl::CreateThread(
        nullptr, 0,
        [](pl::LPVOID p) -> pl::DWORD {
            auto* c = static_cast<Ctx*>(p);
            pl::WaitForSingleObject(c->go, pl::INFINITE);
            // The thread still names itself after every handle was closed.
            pl::GetExitCodeThread(pl::GetCurrentThread(), &c->code);
            pl::SetEvent(c->done);
            return 0;
        },
        &ctx, 0, nullptr);
    ASSERT_NE(h, nullptr);
    // The thread is still parked on `go` here, so its only handle is closed while it runs.
    EXPECT_TRUE(pl::CloseHandle(h));
    EXPECT_EQ(pl::detail::HandleCount(), before);
    pl::SetEvent(go);
    // With the handle closed, `done` is the only way to learn that the thread has stored its code.
    // The thread makes no use of ctx after this signal, so ctx may leave scope.
    EXPECT_EQ(pl::WaitForSingleObject(done, 10000), pl::WAIT_OBJECT_0);
    EXPECT_EQ(ctx.code, pl::STILL_ACTIVE);
    pl::CloseHandle(go);
    pl::CloseHandle(done);
}

TEST(ExitThread, EndsTheThreadWithItsCode) {
    // The lambda has no return statement: ExitThread does not come back, and its argument takes
    // the place of the return value.
    PlThread t([]() -> pl::DWORD { pl::ExitThread(99); });
    EXPECT_EQ(t.Join(), 99u);
}

TEST(TerminateThread, Refuses) {
    pl::HANDLE go = pl::CreateEventA(nullptr, pl::TRUE, pl::FALSE, nullptr);
    // The thread returns the result of its own wait, so joining with WAIT_OBJECT_0 shows that it
    // went on to its normal end after the refused termination.
    PlThread t([&] { return pl::WaitForSingleObject(go, pl::INFINITE); });
    EXPECT_FALSE(pl::TerminateThread(t.Handle(), 1));
    EXPECT_EQ(pl::GetLastError(), pl::ERROR_NOT_SUPPORTED);
    pl::DWORD code = 0;
    pl::GetExitCodeThread(t.Handle(), &code);
    EXPECT_EQ(code, pl::STILL_ACTIVE);
    pl::SetEvent(go);
    EXPECT_EQ(t.Join(), pl::WAIT_OBJECT_0);
    // A null handle is reported as such: the error is ERROR_INVALID_HANDLE and not the
    // ERROR_NOT_SUPPORTED that a real thread gets.
    EXPECT_FALSE(pl::TerminateThread(nullptr, 1));
    EXPECT_EQ(pl::GetLastError(), pl::ERROR_INVALID_HANDLE);
    pl::CloseHandle(go);
}

TEST(GetExitCodeThread, RefusesOtherKinds) {
    pl::HANDLE e = pl::CreateEventA(nullptr, pl::FALSE, pl::FALSE, nullptr);
    pl::DWORD code = 0;
    // The event handle is valid but names no thread, and is refused with the same error as null.
    EXPECT_FALSE(pl::GetExitCodeThread(e, &code));
    EXPECT_EQ(pl::GetLastError(), pl::ERROR_INVALID_HANDLE);
    EXPECT_FALSE(pl::GetExitCodeThread(nullptr, &code));
    EXPECT_EQ(pl::GetLastError(), pl::ERROR_INVALID_HANDLE);
    EXPECT_TRUE(pl::GetExitCodeThread(pl::GetCurrentThread(), &code));
    EXPECT_EQ(code, pl::STILL_ACTIVE);
    pl::CloseHandle(e);
}

TEST(SetThreadPriority, IsRecordedAndReported) {
    ASSERT_EQ(std::getenv("QXRT_RT"), nullptr); // never real-time in tests
    pl::HANDLE go = pl::CreateEventA(nullptr, pl::TRUE, pl::FALSE, nullptr);
    // Created suspended so that the priority can be set before the thread reads it. It returns
    // what it reads as its exit code.
    PlThread t([&] { return pl::DWORD(pl::GetThreadPriority(pl::GetCurrentThread())); }, pl::CREATE_SUSPENDED);
    EXPECT_EQ(pl::GetThreadPriority(t.Handle()), pl::THREAD_PRIORITY_NORMAL);
    // The last accepted value wins, so 2 is what must be reported afterwards.
    for (int p : {-15, -2, 1, 15, 2})
        EXPECT_TRUE(pl::SetThreadPriority(t.Handle(), p)) << p;
    EXPECT_EQ(pl::GetThreadPriority(t.Handle()), 2);
    // Values just past either end, -16 and 16, are refused, and the stored 2 must survive the
    // refusals.
    for (int p : {-16, 16, 31})
        EXPECT_FALSE(pl::SetThreadPriority(t.Handle(), p)) << p;
    EXPECT_EQ(pl::GetLastError(), pl::ERROR_INVALID_PARAMETER);
    EXPECT_EQ(pl::GetThreadPriority(t.Handle()), 2);
    pl::ResumeThread(t.Handle());
    EXPECT_EQ(t.Join(), 2u); // the thread sees its own priority
    EXPECT_EQ(pl::GetThreadPriority(nullptr), pl::THREAD_PRIORITY_ERROR_RETURN);
    pl::CloseHandle(go);
}

TEST(GetThreadTimes, ReportsCreationExitAndCpuTimes) {
    pl::HANDLE go = pl::CreateEventA(nullptr, pl::TRUE, pl::FALSE, nullptr);
    PlThread t([&] {
        // volatile keeps the compiler from removing the loop, which has to burn measurable user
        // time.
        volatile unsigned x = 0;
        for (unsigned i = 0; i < 20000000; i++)
            x = x + i;
        pl::WaitForSingleObject(go, pl::INFINITE);
        return pl::DWORD(0);
    });
    pl::FILETIME c, e, k, u;
    ASSERT_TRUE(pl::GetThreadTimes(t.Handle(), &c, &e, &k, &u));
    // A FILETIME counts 100 ns units from 1601, and its high half goes up by one about every 429
    // seconds, so any present-day time has a non-zero high half.
    EXPECT_NE(c.dwHighDateTime, 0u);
    EXPECT_EQ(e.dwHighDateTime | e.dwLowDateTime, 0u); // still running
    pl::SetEvent(go);
    t.Join();
    // The times are read again after the join, since the exit time is filled in only once the
    // thread has ended.
    ASSERT_TRUE(pl::GetThreadTimes(t.Handle(), &c, &e, &k, &u));
    // The two 32-bit halves are joined into one 64-bit count so that the times can be compared as
    // numbers.
    uint64_t created = uint64_t(c.dwHighDateTime) << 32 | c.dwLowDateTime;
    uint64_t exited = uint64_t(e.dwHighDateTime) << 32 | e.dwLowDateTime;
    EXPECT_GE(exited, created);
    EXPECT_GT(uint64_t(u.dwHighDateTime) << 32 | u.dwLowDateTime, 0u); // it spun
    ASSERT_TRUE(pl::GetThreadTimes(pl::GetCurrentThread(), &c, &e, &k, &u));
    pl::CloseHandle(go);
}

TEST(DuplicateHandle, MakesARealHandleOfThePseudoThreadHandle) {
    pl::HANDLE go = pl::CreateEventA(nullptr, pl::TRUE, pl::FALSE, nullptr);
    std::atomic<pl::HANDLE> real{nullptr};
    pl::HANDLE published = pl::CreateEventA(nullptr, pl::TRUE, pl::FALSE, nullptr);
    PlThread t([&] {
        pl::HANDLE h = nullptr;
        // The pseudo handle means whichever thread uses it, so the thread has to duplicate its
        // own; the test's thread could not do this for it. On failure it returns before setting
        // `published`, and the wait below then times out.
        if (!pl::DuplicateHandle(pl::GetCurrentProcess(), pl::GetCurrentThread(), pl::GetCurrentProcess(), &h, 0,
                                 pl::FALSE, pl::DUPLICATE_SAME_ACCESS))
            return pl::DWORD(1);
        real = h;
        // Set only after `real` is stored, so the waiter cannot load a null handle.
        pl::SetEvent(published);
        pl::WaitForSingleObject(go, pl::INFINITE);
        return pl::DWORD(5);
    });
    ASSERT_EQ(pl::WaitForSingleObject(published, 10000), pl::WAIT_OBJECT_0);
    pl::HANDLE h = real.load();
    EXPECT_NE(h, pl::GetCurrentThread());
    EXPECT_EQ(pl::WaitForSingleObject(h, 0), pl::WAIT_TIMEOUT);
    pl::SetEvent(go);
    // The duplicate names the other thread, not whoever uses it.
    EXPECT_EQ(pl::WaitForSingleObject(h, 10000), pl::WAIT_OBJECT_0);
    pl::DWORD code = 0;
    EXPECT_TRUE(pl::GetExitCodeThread(h, &code));
    // 5 is the worker's own return value. A handle that still meant the caller would give
    // STILL_ACTIVE here.
    EXPECT_EQ(code, 5u);
    EXPECT_TRUE(pl::CloseHandle(h));
    pl::CloseHandle(go);
    pl::CloseHandle(published);
}

TEST(DuplicateHandle, RefusesOtherProcessesAndClosesSourceOnRequest) {
    pl::HANDLE e = pl::CreateEventA(nullptr, pl::FALSE, pl::FALSE, nullptr);
    pl::HANDLE d = nullptr;
    // An event stands in the place of the source process, so the call is refused although the
    // handle to copy is valid.
    EXPECT_FALSE(pl::DuplicateHandle(e, e, pl::GetCurrentProcess(), &d, 0, pl::FALSE, 0));
    EXPECT_EQ(pl::GetLastError(), pl::ERROR_INVALID_HANDLE);
    EXPECT_TRUE(pl::DuplicateHandle(pl::GetCurrentProcess(), e, pl::GetCurrentProcess(), &d, 0, pl::FALSE,
                                    pl::DUPLICATE_CLOSE_SOURCE));
    // DUPLICATE_CLOSE_SOURCE has already closed e, so a second close fails, while the event itself
    // lives on through d.
    EXPECT_FALSE(pl::CloseHandle(e));
    EXPECT_TRUE(pl::SetEvent(d));
    EXPECT_EQ(pl::WaitForSingleObject(d, 0), pl::WAIT_OBJECT_0);
    EXPECT_TRUE(pl::CloseHandle(d));
    EXPECT_TRUE(pl::CloseHandle(pl::GetCurrentThread()));    // a no-op, as on Win32
    EXPECT_FALSE(pl::CloseHandle(pl::INVALID_HANDLE_VALUE)); // a failed open's result
    EXPECT_EQ(pl::GetLastError(), pl::ERROR_INVALID_HANDLE);
}

TEST(GetLastError, IsPerThread) {
    // 111, 222 and 333 are distinct, so a value leaking from one thread to the other shows up in
    // either direction.
    pl::SetLastError(111);
    pl::HANDLE ready = pl::CreateEventA(nullptr, pl::FALSE, pl::FALSE, nullptr);
    pl::HANDLE go = pl::CreateEventA(nullptr, pl::FALSE, pl::FALSE, nullptr);
    PlThread t([&] {
        pl::DWORD first = pl::GetLastError();
        pl::SetLastError(222);
        pl::SetEvent(ready);
        pl::WaitForSingleObject(go, pl::INFINITE);
        // 0 needs both: the new thread started with no error, and its 222 outlasted the 333 set by
        // the test's thread in the meantime.
        return first == 0 && pl::GetLastError() == 222 ? pl::DWORD(0) : pl::DWORD(1);
    });
    pl::WaitForSingleObject(ready, 10000);
    EXPECT_EQ(pl::GetLastError(), 111u);
    pl::SetLastError(333);
    pl::SetEvent(go);
    EXPECT_EQ(t.Join(), 0u);
    pl::CloseHandle(ready);
    pl::CloseHandle(go);
}

TEST(TlsAlloc, ValuesArePerThreadAndStartAtZero) {
    pl::DWORD slot = pl::TlsAlloc();
    ASSERT_NE(slot, pl::TLS_OUT_OF_INDEXES);
    int mine = 0, theirs = 0;
    EXPECT_EQ(pl::TlsGetValue(slot), nullptr);
    // Null is also a legal stored value, so a successful read sets ERROR_SUCCESS to tell an empty
    // slot from a refused index.
    EXPECT_EQ(pl::GetLastError(), pl::ERROR_SUCCESS);
    EXPECT_TRUE(pl::TlsSetValue(slot, &mine));
    PlThread t([&] {
        // Exit code 1 means the slot did not start empty in this thread, 2 that the stored value
        // did not read back.
        if (pl::TlsGetValue(slot) != nullptr) return pl::DWORD(1);
        pl::TlsSetValue(slot, &theirs);
        return pl::TlsGetValue(slot) == &theirs ? pl::DWORD(0) : pl::DWORD(2);
    });
    EXPECT_EQ(t.Join(), 0u);
    EXPECT_EQ(pl::TlsGetValue(slot), &mine);
    // A freed and re-allocated slot reads 0 again.
    EXPECT_TRUE(pl::TlsFree(slot));
    EXPECT_FALSE(pl::TlsFree(slot));
    EXPECT_EQ(pl::GetLastError(), pl::ERROR_INVALID_PARAMETER);
    EXPECT_FALSE(pl::TlsSetValue(slot, &mine));
    // The new slot may or may not have the freed index; either way the old &mine must not show
    // through.
    pl::DWORD again = pl::TlsAlloc();
    ASSERT_NE(again, pl::TLS_OUT_OF_INDEXES);
    EXPECT_EQ(pl::TlsGetValue(again), nullptr);
    pl::TlsFree(again);
}

TEST(TlsAlloc, OffersAtLeast64SlotsThenRunsOut) {
    std::vector<pl::DWORD> slots;
    // The cap of 10000 ends the loop even if slots never run out. A final count below it proves
    // that TLS_OUT_OF_INDEXES ended the loop.
    for (int i = 0; i < 10000; i++) {
        pl::DWORD s = pl::TlsAlloc();
        if (s == pl::TLS_OUT_OF_INDEXES) break;
        slots.push_back(s);
    }
    EXPECT_GE(slots.size(), 64u);
    EXPECT_LT(slots.size(), 10000u);
    EXPECT_EQ(pl::TlsAlloc(), pl::TLS_OUT_OF_INDEXES);
    EXPECT_EQ(pl::TlsGetValue(0xFFFF), nullptr);
    EXPECT_EQ(pl::GetLastError(), pl::ERROR_INVALID_PARAMETER);
    // Slots are shared by the whole process, so they are given back for later cases.
    for (pl::DWORD s : slots)
        pl::TlsFree(s);
}

TEST(Sleep, LastsAtLeastTheTimeAskedAndZeroOnlyYields) {
    // Lower bounds only: a slow or loaded machine makes sleeps longer, never
    // shorter.
    for (pl::DWORD ms : {1u, 5u, 20u}) {
        // steady_clock is monotonic, so a change of the system time cannot falsify the measured
        // length.
        auto start = std::chrono::steady_clock::now();
        pl::Sleep(ms);
        EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(ms)) << ms;
    }
    pl::Sleep(0); // yields and returns
}

} // namespace

namespace {

TEST(WaitForMultipleObjects, WaitAllOnThreadHandles) {
    constexpr int kThreads = 8;
    std::vector<pl::HANDLE> hs;
    for (int i = 0; i < kThreads; i++) {
        // The number travels in the pointer argument itself and comes back as the exit code, so no
        // shared storage is needed; thread 3 gets and returns 103.
        pl::HANDLE h = pl::CreateThread(
            nullptr, 0, [](pl::LPVOID p) -> pl::DWORD { return pl::DWORD(reinterpret_cast<uintptr_t>(p)); },
            reinterpret_cast<pl::LPVOID>(uintptr_t(100 + i)), pl::CREATE_SUSPENDED, nullptr);
        ASSERT_NE(h, nullptr);
        hs.push_back(h);
    }
    // With all threads still suspended, a wait for all with a zero timeout can only time out.
    EXPECT_EQ(pl::WaitForMultipleObjects(kThreads, hs.data(), pl::TRUE, 0), pl::WAIT_TIMEOUT);
    for (pl::HANDLE h : hs)
        EXPECT_EQ(pl::ResumeThread(h), 1u);
    // Waiting for all gives WAIT_OBJECT_0 only when each handle is signalled, so the exit codes
    // read next are final.
    EXPECT_EQ(pl::WaitForMultipleObjects(kThreads, hs.data(), pl::TRUE, 10000), pl::WAIT_OBJECT_0);
    for (int i = 0; i < kThreads; i++) {
        pl::DWORD code = 0;
        EXPECT_TRUE(pl::GetExitCodeThread(hs[i], &code));
        EXPECT_EQ(code, pl::DWORD(100 + i));
        EXPECT_TRUE(pl::CloseHandle(hs[i]));
    }
}

// The stack bounds hold the calling thread's own frames, on the main thread
// and on a thread of the table made with a requested size.
TEST(ThreadStackBounds, HoldTheCallersFrames) {
    uintptr_t low = 0, high = 0;
    int local = 0;
    ASSERT_TRUE(pl::ThreadStackBounds(&low, &high));
    // The address of a local lies in the current frame, so correct bounds must enclose it strictly
    // on both sides.
    EXPECT_LT(low, uintptr_t(&local));
    EXPECT_GT(high, uintptr_t(&local));
    struct Seen {
        uintptr_t low = 0, high = 0, local = 0;
        bool known = false;
    } seen;
    pl::HANDLE h = pl::CreateThread(
        nullptr, 1000000,
        [](pl::LPVOID p) -> pl::DWORD {
            auto* s = static_cast<Seen*>(p);
            int mine = 0;
            // The address is recorded inside the thread, as a plain number, because `mine` is gone
            // by the time the test compares it.
            s->local = uintptr_t(&mine);
            s->known = pl::ThreadStackBounds(&s->low, &s->high);
            return 0;
        },
        &seen, 0, nullptr);
    ASSERT_NE(h, nullptr);
    EXPECT_EQ(pl::WaitForSingleObject(h, 10000), pl::WAIT_OBJECT_0);
    pl::CloseHandle(h);
    ASSERT_TRUE(seen.known);
    EXPECT_LT(seen.low, seen.local);
    EXPECT_GT(seen.high, seen.local);
    // The reported range must span at least the 1000000 bytes requested.
    EXPECT_GE(seen.high - seen.low, uintptr_t(1000000));
    // Two live stacks cannot overlap, so one range must end at or below the start of the other.
    // Bounds of the wrong thread would fail this.
    EXPECT_TRUE(seen.high <= low || seen.low >= high); // another stack
}

} // namespace
