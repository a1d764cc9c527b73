/*
 * Runs events, semaphores, waits on one or many objects, handles and critical sections with real
 * threads. A typical test creates an object, starts PlThreads that block on it, polls
 * WaitUntilBlocked until they are counted, and only then signals; without that step the signal
 * could come before the wait and a different case would be tested. Waits with a time-out of zero
 * serve as probes: they show whether a signal is left, and take it if the object is a semaphore or
 * an auto-reset event.
 */
#include "platform/sync.h"

#include <gtest/gtest.h>

#include <atomic>
#include <vector>

#include "platform/handles.h"
#include "platform/threads.h"
#include "platform_test_util.h"

namespace {

using qxtest::PlThread;
using qxtest::WaitUntilBlocked;

// Closes a handle at scope end.
struct Handle {
    // Declare it before the PlThreads that wait on the handle: locals are destroyed in reverse
    // order, so the threads are joined before the handle is closed.
    explicit Handle(pl::HANDLE h) : h(h) {}
    ~Handle() {
        // Null is what a failed create answers, and there is nothing to close then.
        if (h) pl::CloseHandle(h);
    }
    pl::HANDLE h;
};

TEST(CreateEventA, AutoResetSetTwiceWithoutWaiterReleasesExactlyOneWait) {
    // The two flags are manual reset and initial state: this event resets itself and starts unset.
    Handle e(pl::CreateEventA(nullptr, pl::FALSE, pl::FALSE, nullptr));
    ASSERT_NE(e.h, nullptr);
    EXPECT_TRUE(pl::SetEvent(e.h));
    EXPECT_TRUE(pl::SetEvent(e.h));
    // A thread arriving later takes the one signal without blocking...
    PlThread t([&] { return pl::WaitForSingleObject(e.h, pl::INFINITE); });
    EXPECT_EQ(t.Join(), pl::WAIT_OBJECT_0);
    // ...and no second wait gets through.
    EXPECT_EQ(pl::WaitForSingleObject(e.h, 0), pl::WAIT_TIMEOUT);
}

TEST(CreateEventA, AutoResetReleasesOneOfTwoBlockedWaiters) {
    Handle e(pl::CreateEventA(nullptr, pl::FALSE, pl::FALSE, nullptr));
    std::atomic<int> released{0};
    auto waiter = [&] {
        pl::DWORD r = pl::WaitForSingleObject(e.h, pl::INFINITE);
        released++;
        return r;
    };
    PlThread a(waiter), b(waiter);
    // Both must be blocked before the signal, or the first thread could take it before the second
    // arrives.
    ASSERT_TRUE(WaitUntilBlocked(e.h, 2));
    pl::SetEvent(e.h);
    // Exactly one is released; the other stays blocked until the next signal.
    ASSERT_TRUE(WaitUntilBlocked(e.h, 1) && pl::detail::BlockedWaits(e.h) == 1);
    // A released wait leaves the blocked count before its thread gets to raise the counter, so the
    // counter is polled, for 10 s at most. The unsigned subtraction stays right if the tick count
    // wraps.
    pl::DWORD start = pl::GetTickCount();
    while (released.load() < 1 && pl::GetTickCount() - start < 10000)
        pl::Sleep(0);
    EXPECT_EQ(released.load(), 1);
    // Frees the second waiter; with two signals for two waits, none is left for the probe at the
    // end.
    pl::SetEvent(e.h);
    EXPECT_EQ(a.Join(), pl::WAIT_OBJECT_0);
    EXPECT_EQ(b.Join(), pl::WAIT_OBJECT_0);
    EXPECT_EQ(released.load(), 2);
    EXPECT_EQ(pl::WaitForSingleObject(e.h, 0), pl::WAIT_TIMEOUT); // consumed
}

TEST(CreateEventA, ManualResetStaysSetUntilReset) {
    Handle e(pl::CreateEventA(nullptr, pl::TRUE, pl::TRUE, nullptr));
    for (int i = 0; i < 3; i++)
        EXPECT_EQ(pl::WaitForSingleObject(e.h, 0), pl::WAIT_OBJECT_0);
    EXPECT_TRUE(pl::ResetEvent(e.h));
    EXPECT_EQ(pl::WaitForSingleObject(e.h, 0), pl::WAIT_TIMEOUT);

    // PlThread hands its own address to the thread and cannot be copied, so the vector holds
    // pointers and may grow without moving one.
    std::vector<std::unique_ptr<PlThread>> waiters;
    for (int i = 0; i < 4; i++)
        waiters.push_back(std::make_unique<PlThread>([&] { return pl::WaitForSingleObject(e.h, pl::INFINITE); }));
    ASSERT_TRUE(WaitUntilBlocked(e.h, 4));
    pl::SetEvent(e.h);
    for (auto& w : waiters)
        EXPECT_EQ(w->Join(), pl::WAIT_OBJECT_0);
    // Four released waits and the event is still set: a wait does not consume a manual-reset
    // event.
    EXPECT_EQ(pl::WaitForSingleObject(e.h, 0), pl::WAIT_OBJECT_0);
}

TEST(PulseEvent, ReleasesCurrentWaitersAndLeavesEventReset) {
    struct Case {
        pl::BOOL manual;
        int waiters;
        int released;
    };
    // With three waiters, a pulse frees all three on a manual-reset event but just one on an
    // auto-reset event.
    for (Case c : {Case{pl::TRUE, 3, 3}, Case{pl::FALSE, 3, 1}}) {
        SCOPED_TRACE(c.manual ? "manual reset" : "auto reset");
        Handle e(pl::CreateEventA(nullptr, c.manual, pl::FALSE, nullptr));
        // No waiter: the pulse is lost.
        EXPECT_TRUE(pl::PulseEvent(e.h));
        EXPECT_EQ(pl::WaitForSingleObject(e.h, 0), pl::WAIT_TIMEOUT);

        std::atomic<int> released{0};
        std::vector<std::unique_ptr<PlThread>> waiters;
        for (int i = 0; i < c.waiters; i++)
            waiters.push_back(std::make_unique<PlThread>([&] {
                pl::DWORD r = pl::WaitForSingleObject(e.h, pl::INFINITE);
                released++;
                return r;
            }));
        ASSERT_TRUE(WaitUntilBlocked(e.h, c.waiters));
        EXPECT_TRUE(pl::PulseEvent(e.h));
        // Read with no polling: the freed waits must be off the object by the time PulseEvent
        // returns. That leaves 3 - 3 = 0 for manual reset and 3 - 1 = 2 for auto reset.
        EXPECT_EQ(pl::detail::BlockedWaits(e.h), uint32_t(c.waiters - c.released));
        EXPECT_EQ(pl::WaitForSingleObject(e.h, 0), pl::WAIT_TIMEOUT);
        // Let the rest go.
        pl::SetEvent(e.h);
        // For auto reset this adds two signals to the one above, three for the two threads left.
        // For manual reset the loop does not run, as the pulse freed every waiter.
        for (int i = c.released; i < c.waiters; i++)
            pl::SetEvent(e.h);
        for (auto& w : waiters)
            EXPECT_EQ(w->Join(), pl::WAIT_OBJECT_0);
    }
}

TEST(WaitForSingleObject, TimesOutWith258) {
    Handle e(pl::CreateEventA(nullptr, pl::FALSE, pl::FALSE, nullptr));
    EXPECT_EQ(pl::WaitForSingleObject(e.h, 0), pl::WAIT_TIMEOUT);
    // Zero only polls; 20 ms makes the wait really block and then give up, which is the path that
    // has to take itself off the object.
    EXPECT_EQ(pl::WaitForSingleObject(e.h, 20), pl::WAIT_TIMEOUT);
    EXPECT_EQ(pl::detail::BlockedWaits(e.h), 0u); // the timed-out wait left no trace
}

TEST(WaitForSingleObject, BadHandlesFailWithInvalidHandle) {
    pl::HANDLE closed = pl::CreateEventA(nullptr, pl::FALSE, pl::TRUE, nullptr);
    ASSERT_TRUE(pl::CloseHandle(closed));
    // In turn: null, a handle already closed, a value that is a multiple of four like real handles
    // but names nothing open, one that is not such a multiple, and the process's pseudo handle,
    // which DuplicateHandle accepts but a wait does not.
    pl::HANDLE bad[] = {nullptr, closed, reinterpret_cast<pl::HANDLE>(0x1234), reinterpret_cast<pl::HANDLE>(3),
                        pl::GetCurrentProcess()};
    for (pl::HANDLE h : bad) {
        // Cleared on each turn, so an error left by the turn before cannot satisfy the check.
        pl::SetLastError(0);
        EXPECT_EQ(pl::WaitForSingleObject(h, 0), pl::WAIT_FAILED) << h;
        EXPECT_EQ(pl::GetLastError(), pl::ERROR_INVALID_HANDLE) << h;
    }
    pl::SetLastError(0);
    EXPECT_FALSE(pl::SetEvent(closed));
    EXPECT_EQ(pl::GetLastError(), pl::ERROR_INVALID_HANDLE);
    EXPECT_FALSE(pl::CloseHandle(closed));
    EXPECT_EQ(pl::GetLastError(), pl::ERROR_INVALID_HANDLE);
}

// Both handles are open and valid, so the refusal must come from the kind of object and not from a
// failed lookup.
TEST(WaitForSingleObject, WrongKindIsInvalidHandle) {
    Handle s(pl::CreateSemaphoreA(nullptr, 1, 1, nullptr));
    Handle e(pl::CreateEventA(nullptr, pl::FALSE, pl::FALSE, nullptr));
    EXPECT_FALSE(pl::SetEvent(s.h));
    EXPECT_EQ(pl::GetLastError(), pl::ERROR_INVALID_HANDLE);
    EXPECT_FALSE(pl::ReleaseSemaphore(e.h, 1, nullptr));
    EXPECT_EQ(pl::GetLastError(), pl::ERROR_INVALID_HANDLE);
}

TEST(CreateSemaphoreA, CountsAndRefusesPostsBeyondMaximum) {
    // Starts at 2 of at most 3: two waits pass, the third times out at 0.
    Handle s(pl::CreateSemaphoreA(nullptr, 2, 3, nullptr));
    ASSERT_NE(s.h, nullptr);
    EXPECT_EQ(pl::WaitForSingleObject(s.h, 0), pl::WAIT_OBJECT_0);
    EXPECT_EQ(pl::WaitForSingleObject(s.h, 0), pl::WAIT_OBJECT_0);
    EXPECT_EQ(pl::WaitForSingleObject(s.h, 0), pl::WAIT_TIMEOUT);
    pl::LONG previous = -1;
    // Goes from 0 straight to the maximum of 3; previous gets the count before the release.
    EXPECT_TRUE(pl::ReleaseSemaphore(s.h, 3, &previous));
    EXPECT_EQ(previous, 0);
    previous = -1;
    EXPECT_FALSE(pl::ReleaseSemaphore(s.h, 1, &previous));
    EXPECT_EQ(pl::GetLastError(), pl::ERROR_TOO_MANY_POSTS);
    EXPECT_EQ(previous, -1); // untouched on failure
    EXPECT_FALSE(pl::ReleaseSemaphore(s.h, 0, nullptr));
    EXPECT_EQ(pl::GetLastError(), pl::ERROR_INVALID_PARAMETER);
    // Adding this to the count of 3 would overflow a signed 32-bit number, so the limit has to be
    // checked without a wrapped sum.
    EXPECT_FALSE(pl::ReleaseSemaphore(s.h, 0x7FFFFFFF, nullptr)); // no overflow
    EXPECT_EQ(pl::GetLastError(), pl::ERROR_TOO_MANY_POSTS);
    // The refused releases changed nothing: exactly three units are there to take.
    for (int i = 0; i < 3; i++)
        EXPECT_EQ(pl::WaitForSingleObject(s.h, 0), pl::WAIT_OBJECT_0);
    EXPECT_EQ(pl::WaitForSingleObject(s.h, 0), pl::WAIT_TIMEOUT);
}

TEST(CreateSemaphoreA, RefusesBadCounts) {
    struct {
        // A negative initial count, a maximum of zero, an initial count above the maximum, and a
        // negative maximum.
        pl::LONG initial, maximum;
    } bad[] = {{-1, 1}, {0, 0}, {2, 1}, {0, -5}};
    for (auto c : bad) {
        EXPECT_EQ(pl::CreateSemaphoreA(nullptr, c.initial, c.maximum, nullptr), nullptr);
        EXPECT_EQ(pl::GetLastError(), pl::ERROR_INVALID_PARAMETER);
    }
}

TEST(ReleaseSemaphore, WakesBlockedWaitersUpToTheCount) {
    Handle s(pl::CreateSemaphoreA(nullptr, 0, 10, nullptr));
    std::vector<std::unique_ptr<PlThread>> waiters;
    for (int i = 0; i < 3; i++)
        waiters.push_back(std::make_unique<PlThread>([&] { return pl::WaitForSingleObject(s.h, pl::INFINITE); }));
    ASSERT_TRUE(WaitUntilBlocked(s.h, 3));
    EXPECT_TRUE(pl::ReleaseSemaphore(s.h, 2, nullptr));
    // The units are handed over inside ReleaseSemaphore: of three blocked waits, two are gone as
    // soon as it returns.
    EXPECT_EQ(pl::detail::BlockedWaits(s.h), 1u);
    EXPECT_EQ(pl::WaitForSingleObject(s.h, 0), pl::WAIT_TIMEOUT); // both units went to waiters
    EXPECT_TRUE(pl::ReleaseSemaphore(s.h, 1, nullptr));
    for (auto& w : waiters)
        EXPECT_EQ(w->Join(), pl::WAIT_OBJECT_0);
}

TEST(WaitForMultipleObjects, AnyAnswersLowestSignalledIndex) {
    Handle a(pl::CreateEventA(nullptr, pl::FALSE, pl::FALSE, nullptr));
    Handle b(pl::CreateEventA(nullptr, pl::FALSE, pl::FALSE, nullptr));
    Handle c(pl::CreateSemaphoreA(nullptr, 0, 5, nullptr));
    pl::HANDLE hs[] = {a.h, b.h, c.h};
    EXPECT_EQ(pl::WaitForMultipleObjects(3, hs, pl::FALSE, 0), pl::WAIT_TIMEOUT);
    pl::SetEvent(b.h);
    pl::ReleaseSemaphore(c.h, 1, nullptr);
    // Both b and c are signalled and the lower index wins. Only the winner is consumed, so c still
    // has its unit for the next call, which answers index 2.
    EXPECT_EQ(pl::WaitForMultipleObjects(3, hs, pl::FALSE, 0), pl::WAIT_OBJECT_0 + 1);
    EXPECT_EQ(pl::WaitForMultipleObjects(3, hs, pl::FALSE, 0), pl::WAIT_OBJECT_0 + 2);
    EXPECT_EQ(pl::WaitForMultipleObjects(3, hs, pl::FALSE, 0), pl::WAIT_TIMEOUT);

    // A blocked wait-any is ended by the one object signalled.
    PlThread t([&] { return pl::WaitForMultipleObjects(3, hs, pl::FALSE, pl::INFINITE); });
    // c is the last handle in the list; the wait has to be linked to it before the release can end
    // it.
    ASSERT_TRUE(WaitUntilBlocked(c.h, 1));
    pl::ReleaseSemaphore(c.h, 1, nullptr);
    EXPECT_EQ(t.Join(), pl::WAIT_OBJECT_0 + 2);
    EXPECT_EQ(pl::detail::BlockedWaits(a.h), 0u); // unlinked from every object
}

TEST(WaitForMultipleObjects, AllConsumesOnlyWhenEverythingIsSignalled) {
    Handle a(pl::CreateEventA(nullptr, pl::FALSE, pl::FALSE, nullptr));
    Handle s(pl::CreateSemaphoreA(nullptr, 0, 5, nullptr));
    pl::HANDLE hs[] = {a.h, s.h};
    pl::SetEvent(a.h);
    // The semaphore has no unit, so the wait for both runs out although the event is set.
    EXPECT_EQ(pl::WaitForMultipleObjects(2, hs, pl::TRUE, 10), pl::WAIT_TIMEOUT);
    // The event was not consumed by the wait that did not complete.
    EXPECT_EQ(pl::WaitForSingleObject(a.h, 0), pl::WAIT_OBJECT_0);

    PlThread t([&] { return pl::WaitForMultipleObjects(2, hs, pl::TRUE, pl::INFINITE); });
    ASSERT_TRUE(WaitUntilBlocked(a.h, 1));
    pl::ReleaseSemaphore(s.h, 1, nullptr);
    // Only one of two is signalled: still blocked, semaphore untouched.
    EXPECT_EQ(pl::detail::BlockedWaits(s.h), 1u);
    // Now both are ready, and the blocked wait takes the event and the unit together; the two
    // probes below find neither left.
    pl::SetEvent(a.h);
    EXPECT_EQ(t.Join(), pl::WAIT_OBJECT_0);
    EXPECT_EQ(pl::WaitForSingleObject(a.h, 0), pl::WAIT_TIMEOUT);
    EXPECT_EQ(pl::WaitForSingleObject(s.h, 0), pl::WAIT_TIMEOUT);
}

TEST(WaitForMultipleObjects, RefusesBadCountsAndDuplicatesInWaitAll) {
    Handle a(pl::CreateEventA(nullptr, pl::TRUE, pl::TRUE, nullptr));
    // A manual-reset event that is set, so it satisfies a wait again and again without being used
    // up.
    std::vector<pl::HANDLE> many(65, a.h);
    EXPECT_EQ(pl::WaitForMultipleObjects(0, many.data(), pl::FALSE, 0), pl::WAIT_FAILED);
    EXPECT_EQ(pl::GetLastError(), pl::ERROR_INVALID_PARAMETER);
    EXPECT_EQ(pl::WaitForMultipleObjects(65, many.data(), pl::FALSE, 0), pl::WAIT_FAILED);
    EXPECT_EQ(pl::GetLastError(), pl::ERROR_INVALID_PARAMETER);
    // 64 is the largest count accepted, and repeating a handle is allowed when any one will do.
    EXPECT_EQ(pl::WaitForMultipleObjects(64, many.data(), pl::FALSE, 0), pl::WAIT_OBJECT_0);
    // The same repeated handle is refused when the wait is for all.
    EXPECT_EQ(pl::WaitForMultipleObjects(2, many.data(), pl::TRUE, 0), pl::WAIT_FAILED);
    EXPECT_EQ(pl::GetLastError(), pl::ERROR_INVALID_PARAMETER);
    // The first handle is signalled, yet the call fails: a bad handle later in the list is not
    // passed over.
    pl::HANDLE mixed[] = {a.h, nullptr};
    EXPECT_EQ(pl::WaitForMultipleObjects(2, mixed, pl::FALSE, 0), pl::WAIT_FAILED);
    EXPECT_EQ(pl::GetLastError(), pl::ERROR_INVALID_HANDLE);
}

TEST(WaitForMultipleObjects, SixtyFourObjectsWaitAll) {
    std::vector<pl::HANDLE> hs;
    for (int i = 0; i < 64; i++)
        hs.push_back(pl::CreateSemaphoreA(nullptr, 0, 1, nullptr));
    // No wait for blocking here: whether the posts come before, during or after the start of the
    // wait, it can end only once all 64 semaphores have their unit.
    PlThread t([&] { return pl::WaitForMultipleObjects(64, hs.data(), pl::TRUE, pl::INFINITE); });
    for (pl::HANDLE h : hs)
        pl::ReleaseSemaphore(h, 1, nullptr);
    EXPECT_EQ(t.Join(), pl::WAIT_OBJECT_0);
    // The wait took the one unit of each semaphore.
    for (pl::HANDLE h : hs) {
        EXPECT_EQ(pl::WaitForSingleObject(h, 0), pl::WAIT_TIMEOUT);
        pl::CloseHandle(h);
    }
}

TEST(CloseHandle, ObjectStaysAliveForABlockedWaiter) {
    pl::HANDLE e = pl::CreateEventA(nullptr, pl::FALSE, pl::FALSE, nullptr);
    pl::HANDLE dup = nullptr;
    ASSERT_TRUE(pl::DuplicateHandle(pl::GetCurrentProcess(), e, pl::GetCurrentProcess(), &dup, 0, pl::FALSE,
                                    pl::DUPLICATE_SAME_ACCESS));
    EXPECT_NE(dup, e);
    PlThread t([&] { return pl::WaitForSingleObject(dup, pl::INFINITE); });
    // The thread waits through dup but is counted through e: blocked waits belong to the event,
    // not to the handle used.
    ASSERT_TRUE(WaitUntilBlocked(e, 1));
    EXPECT_TRUE(pl::CloseHandle(e)); // the duplicate still names the event
    EXPECT_TRUE(pl::SetEvent(dup));
    EXPECT_EQ(t.Join(), pl::WAIT_OBJECT_0);
    EXPECT_TRUE(pl::CloseHandle(dup));
}

TEST(CloseHandle, ValuesAreNotReusedAtOnce) {
    std::vector<pl::HANDLE> seen;
    // Each handle is closed before the next is made, so a table that gave back the first free
    // value would repeat itself at once. All 200 values must differ.
    for (int i = 0; i < 200; i++) {
        pl::HANDLE h = pl::CreateEventA(nullptr, pl::FALSE, pl::FALSE, nullptr);
        ASSERT_NE(h, nullptr);
        // Handles keep their two low bits clear and stay below 0x80000000, so they also fit a
        // positive signed 32-bit number.
        EXPECT_EQ(reinterpret_cast<uintptr_t>(h) & 3, 0u);
        EXPECT_LT(reinterpret_cast<uintptr_t>(h), 0x80000000u);
        for (pl::HANDLE old : seen)
            ASSERT_NE(h, old);
        seen.push_back(h);
        pl::CloseHandle(h);
    }
}

TEST(CreateEventA, FullHandleTableFailsAndRecovers) {
    std::vector<pl::HANDLE> hs;
    hs.reserve(pl::detail::kMaxHandles);
    pl::HANDLE h;
    while ((h = pl::CreateEventA(nullptr, pl::FALSE, pl::FALSE, nullptr)) != nullptr) {
        hs.push_back(h);
        // Also ends the loop if creation never fails.
        ASSERT_LT(hs.size(), size_t(pl::detail::kMaxHandles));
    }
    EXPECT_EQ(pl::GetLastError(), pl::ERROR_NOT_ENOUGH_MEMORY);
    // Leaves room for fewer than 100 entries that are not available to this test.
    EXPECT_GT(hs.size(), size_t(pl::detail::kMaxHandles) - 100);
    // Semaphores draw on the same table as events, so they fail too.
    EXPECT_EQ(pl::CreateSemaphoreA(nullptr, 0, 1, nullptr), nullptr);
    for (pl::HANDLE x : hs)
        ASSERT_TRUE(pl::CloseHandle(x));
    // Closing gave the slots back, and the new event carries its own initial state, set, unlike
    // the ones that filled the table.
    h = pl::CreateEventA(nullptr, pl::FALSE, pl::TRUE, nullptr);
    ASSERT_NE(h, nullptr);
    EXPECT_EQ(pl::WaitForSingleObject(h, 0), pl::WAIT_OBJECT_0);
    pl::CloseHandle(h);
}

TEST(CriticalSection, IsRecursiveAndExcludesOtherThreads) {
    pl::CRITICAL_SECTION cs;
    pl::InitializeCriticalSection(&cs);
    pl::EnterCriticalSection(&cs);
    pl::EnterCriticalSection(&cs);
    // A successful try counts as one more level, so three leaves are needed below.
    EXPECT_TRUE(pl::TryEnterCriticalSection(&cs));
    EXPECT_TRUE(pl::CriticalSectionHeldByMe(&cs));
    // The try has to come from another thread, since the holder's own would succeed.
    PlThread other([&] { return pl::DWORD(pl::TryEnterCriticalSection(&cs)); });
    EXPECT_EQ(other.Join(), pl::DWORD(pl::FALSE));
    pl::LeaveCriticalSection(&cs);
    pl::LeaveCriticalSection(&cs);
    // Two of three levels are left; the section is still owned.
    EXPECT_TRUE(pl::CriticalSectionHeldByMe(&cs));
    pl::LeaveCriticalSection(&cs);
    EXPECT_FALSE(pl::CriticalSectionHeldByMe(&cs));
    pl::DeleteCriticalSection(&cs);
}

TEST(CriticalSection, ContendedCounterLosesNoIncrement) {
    pl::CRITICAL_SECTION cs;
    pl::InitializeCriticalSection(&cs);
    constexpr int kThreads = 4, kRounds = 20000;
    long counter = 0; // plain: only the section protects it
    std::vector<std::unique_ptr<PlThread>> threads;
    for (int i = 0; i < kThreads; i++)
        threads.push_back(std::make_unique<PlThread>([&] {
            for (int r = 0; r < kRounds; r++) {
                pl::EnterCriticalSection(&cs);
                pl::EnterCriticalSection(&cs); // recursion inside contention
                // Read and write are separate steps, so two threads inside at once would overwrite
                // each other's increment and the total would fall short of 4 * 20000 = 80000.
                long v = counter;
                counter = v + 1;
                // The inner leave must keep the section held; only the outer one lets another
                // thread in.
                pl::LeaveCriticalSection(&cs);
                pl::LeaveCriticalSection(&cs);
            }
            return pl::DWORD(0);
        }));
    for (auto& t : threads)
        t->Join();
    EXPECT_EQ(counter, long(kThreads) * kRounds);
    pl::DeleteCriticalSection(&cs);
}

TEST(CriticalSection, HolderMayDeleteIt) {
    pl::CRITICAL_SECTION cs;
    pl::InitializeCriticalSection(&cs);
    pl::EnterCriticalSection(&cs);
    pl::EnterCriticalSection(&cs);
    // Deleted two levels deep with no leave before it. Neither the owner nor the depth may survive
    // into the section set up next in the same storage.
    pl::DeleteCriticalSection(&cs);
    // The storage can hold a new section at once.
    pl::InitializeCriticalSection(&cs);
    EXPECT_FALSE(pl::CriticalSectionHeldByMe(&cs));
    PlThread other([&] { return pl::DWORD(pl::TryEnterCriticalSection(&cs)); });
    EXPECT_EQ(other.Join(), pl::DWORD(pl::TRUE)); // free, though that thread now ends holding it
}

// The suite name ends in DeathTest, which makes gtest run it ahead of the other suites, before
// their threads exist.
TEST(CriticalSectionDeathTest, LeavingUnheldSectionAborts) {
    pl::CRITICAL_SECTION cs;
    pl::InitializeCriticalSection(&cs);
    // gtest runs the statement in a child process and looks for the text in its error output, so
    // the section here is untouched and can be deleted normally.
    EXPECT_DEATH(pl::LeaveCriticalSection(&cs), "does not hold it");
    pl::DeleteCriticalSection(&cs);
}

} // namespace

namespace {

// Producers post semaphore units while consumers take them with waits that
// time out all the time: every unit is taken exactly once, none is lost in a
// time-out racing a post.
TEST(WaitForMultipleObjects, TimedOutWaitsRacingPostsLoseNoUnit) {
    constexpr int kProducers = 3, kConsumers = 4, kUnitsEach = 3000;
    constexpr long kTotal = long(kProducers) * kUnitsEach;
    // The maximum is far above the 9000 units posted, so no release is refused for being over the
    // limit.
    pl::HANDLE sems[2] = {pl::CreateSemaphoreA(nullptr, 0, 0x7FFFFFFF, nullptr),
                          pl::CreateSemaphoreA(nullptr, 0, 0x7FFFFFFF, nullptr)};
    std::atomic<long> taken{0};
    std::atomic<bool> stop{false};
    std::vector<std::unique_ptr<PlThread>> threads;
    for (int c = 0; c < kConsumers; c++)
        threads.push_back(std::make_unique<PlThread>([&] {
            pl::DWORD start = pl::GetTickCount();
            // The 20 s limit lets the consumers finish if a unit is lost, so the test fails on the
            // count instead of hanging. It is shorter than the 30 s given to Join.
            while (!stop.load() && pl::GetTickCount() - start < 20000) {
                // A time-out of 1 ms keeps waits expiring while posts arrive, which is the race
                // under test.
                pl::DWORD r = pl::WaitForMultipleObjects(2, sems, pl::FALSE, 1);
                if (r == pl::WAIT_OBJECT_0 || r == pl::WAIT_OBJECT_0 + 1) {
                    // The atomic increment gives each consumer a different number, so exactly one
                    // of them sees 9000 and stops the rest.
                    if (++taken == kTotal) stop = true;
                } else if (r != pl::WAIT_TIMEOUT) {
                    return pl::DWORD(1);
                }
            }
            return pl::DWORD(0);
        }));
    for (int p = 0; p < kProducers; p++)
        threads.push_back(std::make_unique<PlThread>([&, p] {
            // The low bit of i + p alternates between the semaphores, and p makes neighbouring
            // producers start on different ones. Each producer posts 1500 units to each.
            for (int i = 0; i < kUnitsEach; i++)
                if (!pl::ReleaseSemaphore(sems[(i + p) & 1], 1, nullptr)) return pl::DWORD(1);
            return pl::DWORD(0);
        }));
    // Exit code 1 reports a failed wait or a refused release from inside a thread.
    for (auto& t : threads)
        EXPECT_EQ(t->Join(30000), 0u);
    EXPECT_EQ(taken.load(), kTotal);
    // A unit counted twice would let the total reach 9000 early and leave a real unit behind,
    // which this probe would find.
    EXPECT_EQ(pl::WaitForMultipleObjects(2, sems, pl::FALSE, 0), pl::WAIT_TIMEOUT); // nothing left over
    pl::CloseHandle(sems[0]);
    pl::CloseHandle(sems[1]);
}

} // namespace
