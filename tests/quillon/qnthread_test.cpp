// Library threads and the thread registry on real threads: registration
// before the first start-up, counted start-ups, joins from another thread
// and from the thread itself with reaping, the final clean-up, a thread that
// does not end within the clean-up's bound, and the destructor's join.

#include "quillon/qnthread.h"

#include <pthread.h>

#include <gtest/gtest.h>

#include <functional>
#include <future>
#include <memory>
#include <string>
#include <vector>

#include "platform/sync.h"
#include "platform/threads.h"

namespace {

// A library thread running a function; joined when destroyed.
class Body final : public QnThread {
public:
    explicit Body(std::function<void(Body&)> fn) : mFn(std::move(fn)) {}
    ~Body() override { Join(); }
    void Run() override { mFn(*this); }

private:
    std::function<void(Body&)> mFn;
};

// A manual-reset event of the platform.
struct Gate {
    pl::HANDLE h = pl::CreateEventA(nullptr, pl::TRUE, pl::FALSE, nullptr);
    ~Gate() { pl::CloseHandle(h); }
    void Open() { pl::SetEvent(h); }
    void Pass() { pl::WaitForSingleObject(h, pl::INFINITE); }
};

bool HandleClosed(pl::HANDLE h) {
    return pl::WaitForSingleObject(h, 0) == pl::WAIT_FAILED;
}

// Each test leaves the registry as it found it: closed and empty.
class QnThreadRegistry : public ::testing::Test {
protected:
    void SetUp() override {
        auto s = QnThreadRegistrySnapshot();
        ASSERT_EQ(s.startCount, 0);
        ASSERT_TRUE(s.closed);
        ASSERT_EQ(s.entries, 0u);
    }
    void TearDown() override {
        auto s = QnThreadRegistrySnapshot();
        EXPECT_EQ(s.startCount, 0);
        EXPECT_TRUE(s.closed);
        EXPECT_EQ(s.live, 0);
        EXPECT_EQ(s.exited, 0);
        EXPECT_EQ(s.entries, 0u);
    }
};

TEST_F(QnThreadRegistry, BeforeTheFirstStartupNothingIsRecorded) {
    Body t([](Body&) {});
    ASSERT_TRUE(t.Start(0));
    pl::HANDLE h = t.Handle();
    EXPECT_FALSE(QnThreadRegistryHolds(h));
    EXPECT_EQ(QnThreadRegistrySnapshot().live, 0);
    t.Join(); // the registry never held it: the join closes the handle
    EXPECT_FALSE(t.Started());
    EXPECT_TRUE(HandleClosed(h));
    EXPECT_EQ(QnThreadRegistryCleanup(), 0u); // no start-up to match
}

TEST_F(QnThreadRegistry, TwoStartupsNeedTwoCleanups) {
    QnThreadRegistryStartup();
    QnThreadRegistryStartup();
    EXPECT_EQ(QnThreadRegistryCleanup(), 0u);
    auto s = QnThreadRegistrySnapshot();
    EXPECT_FALSE(s.closed);
    EXPECT_EQ(s.startCount, 1);
    EXPECT_EQ(QnThreadRegistryCleanup(), 0u);
    EXPECT_TRUE(QnThreadRegistrySnapshot().closed);
}

TEST_F(QnThreadRegistry, JoinFromAnotherThreadClosesAtOnce) {
    QnThreadRegistryStartup();
    Gate go;
    Body t([&go](Body&) { go.Pass(); });
    ASSERT_TRUE(t.Start(4096)); // raised to the platform's minimum stack
    EXPECT_FALSE(t.Start(0));   // already started
    pl::HANDLE h = t.Handle();
    EXPECT_TRUE(QnThreadRegistryHolds(h));
    EXPECT_EQ(QnThreadRegistrySnapshot().live, 1);
    go.Open();
    t.Join();
    EXPECT_FALSE(QnThreadRegistryHolds(h));
    EXPECT_TRUE(HandleClosed(h));
    auto s = QnThreadRegistrySnapshot();
    EXPECT_EQ(s.live, 0);
    EXPECT_EQ(s.entries, 0u);
    EXPECT_EQ(t.Wait(), pl::WAIT_FAILED); // not started any more
    EXPECT_EQ(QnThreadRegistryCleanup(), 0u);
}

TEST_F(QnThreadRegistry, SelfJoinsAreReapedAndCleanedUp) {
    QnThreadRegistryStartup();
    std::promise<pl::HANDLE> firstHandle, secondHandle;
    Gate secondGo;
    Body second([&](Body& self) {
        secondGo.Pass();
        secondHandle.set_value(self.Handle());
        self.Join(); // its owner goes away on this very thread
    });
    Body first([&](Body& self) {
        firstHandle.set_value(self.Handle());
        self.Join();
    });
    ASSERT_TRUE(second.Start(8192));
    ASSERT_TRUE(first.Start(0));
    pl::HANDLE a = firstHandle.get_future().get();
    pl::WaitForSingleObject(a, pl::INFINITE); // the first has ended
    // One live and one exited thread: nothing is reaped.
    auto s = QnThreadRegistrySnapshot();
    EXPECT_EQ(s.live, 1);
    EXPECT_EQ(s.exited, 1);
    EXPECT_EQ(s.entries, 2u);
    EXPECT_TRUE(QnThreadRegistryHolds(a));
    EXPECT_FALSE(HandleClosed(a));

    // The second joins itself after the first ended: the first is reaped.
    secondGo.Open();
    pl::HANDLE b = secondHandle.get_future().get();
    pl::WaitForSingleObject(b, pl::INFINITE);
    s = QnThreadRegistrySnapshot();
    EXPECT_EQ(s.live, 0);
    EXPECT_FALSE(QnThreadRegistryHolds(a));
    EXPECT_TRUE(HandleClosed(a));
    EXPECT_TRUE(QnThreadRegistryHolds(b));
    EXPECT_EQ(s.exited, 1);

    // The last clean-up closes what the reaps left.
    EXPECT_EQ(QnThreadRegistryCleanup(), 0u);
    EXPECT_TRUE(HandleClosed(b));
}

TEST_F(QnThreadRegistry, CleanupGivesUpOnAStuckThreadAfterItsBound) {
    QnThreadRegistryStartup();
    Gate release;
    Body stuck([&release](Body&) { release.Pass(); });
    ASSERT_TRUE(stuck.Start(0));
    pl::HANDLE h = stuck.Handle();
    EXPECT_EQ(QnThreadRegistryCleanup(50), 1u); // reported, not waited for forever
    auto s = QnThreadRegistrySnapshot();
    EXPECT_TRUE(s.closed);
    EXPECT_EQ(s.entries, 0u);
    EXPECT_FALSE(HandleClosed(h)); // still its owner's
    release.Open();
    stuck.Join(); // the owner's join closes it
    EXPECT_TRUE(HandleClosed(h));
    EXPECT_EQ(QnThreadRegistrySnapshot().live, 0);
}

// A thread class whose destructor does not join: the base destructor does.
class Quick final : public QnThread {
public:
    void Run() override {}
};

TEST_F(QnThreadRegistry, DestructorJoinsAThreadStillStarted) {
    QnThreadRegistryStartup();
    auto t = std::make_unique<Quick>();
    ASSERT_TRUE(t->Start(0));
    pl::HANDLE h = t->Handle();
    t->Wait();
    EXPECT_TRUE(QnThreadRegistryHolds(h));
    t.reset();
    EXPECT_FALSE(QnThreadRegistryHolds(h));
    EXPECT_TRUE(HandleClosed(h));
    EXPECT_EQ(QnThreadRegistrySnapshot().live, 0);
    EXPECT_EQ(QnThreadRegistryCleanup(), 0u);
}

TEST_F(QnThreadRegistry, ThreadsAreNamedForTheDebugger) {
    std::string name;
    Body t([&name](Body&) {
        char buf[32] = {};
        pthread_getname_np(pthread_self(), buf, sizeof buf);
        name = buf;
        QnThreadYield();
    });
    ASSERT_TRUE(t.Start(0));
    t.Join();
    EXPECT_EQ(name, "Quillon Thread");
}

// Threads joining themselves, joined by their owner and ending on their own,
// all at once; the clean-up then waits for every one and closes every handle.
TEST_F(QnThreadRegistry, ManyThreadsJoinAndCleanUp) {
    QnThreadRegistryStartup();
    constexpr int kThreads = 12;
    std::vector<std::unique_ptr<Body>> threads;
    for (int i = 0; i < kThreads; ++i) {
        if (i % 2 == 0)
            threads.push_back(std::make_unique<Body>([](Body& self) { self.Join(); }));
        else
            threads.push_back(std::make_unique<Body>([](Body&) { QnThreadYield(); }));
        ASSERT_TRUE(threads.back()->Start(0));
    }
    for (int i = 1; i < kThreads; i += 4)
        threads[size_t(i)]->Join();
    // The rest of the owners join after the clean-up gave up on them.
    uint32_t givenUp = QnThreadRegistryCleanup(100);
    for (auto& t : threads)
        t->Join();
    EXPECT_LE(givenUp, uint32_t(kThreads / 2));
    threads.clear();
}

} // namespace
