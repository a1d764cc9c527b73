// Threads of external code: adopted with an extra execution context on first
// use, given back by ReleaseThreadEC or, when a thread ends without it, at
// the thread's exit.

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include "qxsource/vi/appquit.h"
#include "tests/qxsource/exec/vicall_fixture.h"

namespace qxtest {
namespace {

// Walks every index up to ExecContextCount() and skips null entries. The conditional covers the
// whole && chain, so an entry adds 1 only when it is both of the extra kind and at started 2.
int32 AdoptedContexts() {
    int32 n = 0;
    for (int32 i = 0; i < ExecContextCount(); ++i) {
        ExecContext* c = ExecContextAt(i);
        n += c && c->kind == kExecKindExtra && c->started == 2 ? 1 : 0;
    }
    return n;
}

using ThreadTest = CallTest;

TEST_F(ThreadTest, ThreadEndingWithoutReleaseGivesItsContextBack) {
    ASSERT_NE(MakeAdder(), nullptr);
    QXClient* client = nullptr;
    const char* names[] = {"adder", "C:\\lib"};
    struct {
        int32 n;
        const char* const* names;
    } list{2, names};
    ASSERT_EQ(InitQXClient(&client, kQXClientDLL, &list), kMgErrNone);
    ASSERT_TRUE(Pump([&] { return QXClientEntry(client, 0) != nullptr; }, 20000));
    // A baseline of zero, so the same count after the joins shows that what the threads adopted
    // came back.
    ASSERT_EQ(AdoptedContexts(), 0);
    constexpr int32 kThreads = 8;
    std::vector<std::thread> threads;
    std::atomic<int32> bad{0}, done{0};
    for (int32 i = 0; i < kThreads; ++i) {
        threads.emplace_back([&, i] {
            DLLDataSpaceInfo info{};
            int32 slot = -1;
            // A thread that fails here still raises done; otherwise the pump below would run to
            // its limit waiting for the eighth count.
            if (ReserveEPDS(0, client, &info, &slot) != kMgErrNone) {
                bad.fetch_add(1);
                done.fetch_add(1);
                return;
            }
            // Inputs are entries 0 and 1, the result is entry 2: thread 3 stores 3 and 1 and
            // expects 4. As i differs per thread, a result from another thread's call shows up as
            // bad.
            auto* params = static_cast<ParamEntry*>(info.params);
            *static_cast<int32*>(params[0].data) = i;
            *static_cast<int32*>(params[1].data) = 1;
            // A nonzero return short-circuits, so the result is not read after a failed call.
            if (CallVIFromDll(0, client, &info) || *static_cast<int32*>(params[2].data) != i + 1) bad.fetch_add(1);
            ReleaseEPDS(0, client, &info, slot);
            done.fetch_add(1);
            // Ends without ReleaseThreadEC.
        });
    }
    // Pumping comes before the joins, so the main thread does not sit blocked in join while calls
    // are still outstanding.
    ASSERT_TRUE(Pump([&] { return done.load() == kThreads; }, 60000));
    for (auto& t : threads)
        t.join();
    EXPECT_EQ(bad.load(), 0);
    // Valid only after the joins: done is raised before a thread exits, and the exit is what
    // returns the context.
    EXPECT_EQ(AdoptedContexts(), 0);
    EXPECT_EQ(UninitQXClient(client), kMgErrNone);
}

TEST_F(ThreadTest, SixtyFifthForeignThreadWaitsForAContext) {
    constexpr int32 kHolders = 64;
    std::mutex lock;
    std::condition_variable cv;
    int32 holding = 0, gotNull = 0;
    int32 releaseCount = 0; // holders allowed to release
    std::vector<std::thread> holders;
    for (int32 i = 0; i < kHolders; ++i) {
        holders.emplace_back([&] {
            // Taken before the mutex, since this call can block and would then stall the other
            // holders.
            ExecContext* c = GetExecContext();
            std::unique_lock<std::mutex> hold(lock);
            if (!c) ++gotNull;
            ++holding;
            cv.notify_all();
            // releaseCount works as tickets: each woken holder takes one and the rest go back to
            // sleep at 0. With 1 ticket, exactly one of the 64 leaves.
            cv.wait(hold, [&] { return releaseCount > 0; });
            --releaseCount;
            hold.unlock();
            ReleaseThreadEC();
        });
    }
    {
        std::unique_lock<std::mutex> hold(lock);
        ASSERT_TRUE(cv.wait_for(hold, std::chrono::seconds(60), [&] { return holding == kHolders; }));
        ASSERT_EQ(gotNull, 0);
    }
    EXPECT_EQ(AdoptedContexts(), kHolders);
    std::atomic<bool> got{false};
    std::thread late([&] {
        got = GetExecContext() != nullptr;
        ReleaseThreadEC();
    });
    // The 65th waits in the context wait; one release lets it in.
    {
        std::lock_guard<std::mutex> hold(lock);
        releaseCount = 1;
        cv.notify_all();
    }
    late.join();
    EXPECT_TRUE(got.load());
    {
        std::lock_guard<std::mutex> hold(lock);
        // One holder has already left, so 64 tickets cover the remaining 63.
        releaseCount = kHolders;
        cv.notify_all();
    }
    for (auto& t : holders)
        t.join();
    EXPECT_EQ(AdoptedContexts(), 0);
}

TEST_F(ThreadTest, QuitEndsTheWaitForAContext) {
    constexpr int32 kHolders = 64;
    std::mutex lock;
    std::condition_variable cv;
    int32 holding = 0;
    bool release = false;
    std::vector<std::thread> holders;
    for (int32 i = 0; i < kHolders; ++i) {
        holders.emplace_back([&] {
            GetExecContext();
            std::unique_lock<std::mutex> hold(lock);
            ++holding;
            cv.notify_all();
            cv.wait(hold, [&] { return release; });
        });
    }
    {
        std::unique_lock<std::mutex> hold(lock);
        ASSERT_TRUE(cv.wait_for(hold, std::chrono::seconds(60), [&] { return holding == kHolders; }));
    }
    std::atomic<int32> result{-1};
    // The initial -1 keeps "never stored" apart from 0 for null and 1 for a context.
    std::thread late([&] { result = GetExecContext() ? 1 : 0; });
    // Set before the wake, so a woken waiter finds the quit already noted. Nothing makes late
    // reach its wait first; null is expected in either order.
    AppNoteQuitInProgress(true);
    VIEntryWakeAll();
    late.join();
    EXPECT_EQ(result.load(), 0);
    AppNoteQuitInProgress(false);
    {
        std::lock_guard<std::mutex> hold(lock);
        release = true;
        cv.notify_all();
    }
    for (auto& t : holders)
        t.join();
    EXPECT_EQ(AdoptedContexts(), 0); // given back at their exits
}

} // namespace
} // namespace qxtest
