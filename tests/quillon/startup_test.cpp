// The library's counted start and stop, in a program of its own: no other
// test's transports hold the library here.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <thread>

#include "quillon/mainsocket.h"
#include "quillon/qnglobals.h"
#include "quillon/qnthread.h"

namespace {

// The counted start: two starts need two clean-ups; a transport made while
// the library is stopped starts it, and its end does not stop it.
TEST(StartupTest, StartsAndHoldsAreCounted) {
    for (int i = 0; i < 100 && QnStartupSnapshot().uses > 0; ++i)
        QuillonSocketCleanupWithin(100);
    ASSERT_EQ(QnStartupSnapshot().uses, 0u);
    ASSERT_EQ(QnStartupSnapshot().holders, 0u);
    EXPECT_FALSE(QnStartupSnapshot().started);
    EXPECT_TRUE(QuillonSocketStartup());
    EXPECT_TRUE(QuillonSocketStartup());
    EXPECT_EQ(QnStartupSnapshot().uses, 2u);
    QuillonSocketCleanup();
    EXPECT_TRUE(QnStartupSnapshot().started);
    EXPECT_NE(QnGetHosts(), nullptr);
    QuillonSocketCleanup();
    EXPECT_FALSE(QnStartupSnapshot().started);
    EXPECT_EQ(QnGetHosts(), nullptr);

    EXPECT_TRUE(QnHoldSocketLayer());
    EXPECT_TRUE(QnStartupSnapshot().started);
    EXPECT_EQ(QnStartupSnapshot().uses, 1u);
    QnDropSocketLayer();
    EXPECT_TRUE(QnStartupSnapshot().started) << "the hold's start stays until a clean-up";
    EXPECT_EQ(QnStartupSnapshot().holders, 0u);
    EXPECT_EQ(QuillonSocketCleanupWithin(1000), 0);
    EXPECT_FALSE(QnStartupSnapshot().started);

    EXPECT_TRUE(QuillonSocketStartup());
    EXPECT_TRUE(QnHoldSocketLayer());
    QuillonSocketCleanup();
    EXPECT_TRUE(QnStartupSnapshot().started) << "a transport still holds it";
    QnDropSocketLayer();
    EXPECT_FALSE(QnStartupSnapshot().started);
}

// The last clean-up waits for the library's threads only as long as it is
// told: a thread that does not end gives 0x8ABC0009 at the bound.
TEST(StartupTest, TheWaitForThreadsIsBounded) {
    struct Stuck final : QnThread {
        ~Stuck() override { Join(); }
        void Run() override {
            for (int i = 0; i < 4000 && !go.load(); ++i)
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        std::atomic<bool> go{false};
    } stuck;
    ASSERT_TRUE(QuillonSocketStartup());
    ASSERT_TRUE(stuck.Start(0));
    EXPECT_EQ(QuillonSocketCleanupWithin(100), int32_t(0x8ABC0009));
    EXPECT_FALSE(QnStartupSnapshot().started) << "the library stops all the same";
    stuck.go = true;
    stuck.Join();
    ASSERT_TRUE(QuillonSocketStartup());
    EXPECT_EQ(QuillonSocketCleanupWithin(1000), 0);
}

// A clean-up that gives up on a thread still holding a transport leaves the
// library started for that transport. The next start opens the thread
// registry again: the threads started from then on are registered and the
// next clean-up waits for them; the given-up thread's late end lets its
// transport go and touches nothing of the new start.
TEST(StartupTest, AStartAfterACleanupThatGaveUpRegistersItsThreads) {
    struct Holding final : QnThread {
        ~Holding() override { Join(); }
        void Run() override {
            const bool held = QnHoldSocketLayer();
            holding = held;
            for (int i = 0; i < 4000 && !go.load(); ++i)
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
            if (held) QnDropSocketLayer();
        }
        std::atomic<bool> holding{false};
        std::atomic<bool> go{false};
    };
    auto until = [](const std::function<bool()>& done) {
        for (int i = 0; i < 2000 && !done(); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        return done();
    };
    ASSERT_EQ(QnStartupSnapshot().uses, 0u);
    ASSERT_EQ(QnStartupSnapshot().holders, 0u);
    Holding old;
    ASSERT_TRUE(QuillonSocketStartup());
    ASSERT_TRUE(old.Start(0));
    ASSERT_TRUE(until([&] { return old.holding.load(); }));
    EXPECT_EQ(QuillonSocketCleanupWithin(100), int32_t(0x8ABC0009));
    EXPECT_TRUE(QnStartupSnapshot().started) << "the held transport keeps the library";
    EXPECT_FALSE(QnThreadRegistryHolds(old.Handle()));

    ASSERT_TRUE(QuillonSocketStartup());
    EXPECT_FALSE(QnThreadRegistrySnapshot().closed) << "the start did not open the thread registry";
    Holding fresh;
    ASSERT_TRUE(fresh.Start(0));
    ASSERT_TRUE(until([&] { return fresh.holding.load(); }));
    EXPECT_TRUE(QnThreadRegistryHolds(fresh.Handle())) << "a thread of the new start is not registered";
    // The given-up thread ends now: its transport goes, and the new start's
    // registration stays as it was.
    old.go = true;
    old.Join();
    EXPECT_EQ(QnStartupSnapshot().holders, 1u);
    EXPECT_TRUE(QnThreadRegistryHolds(fresh.Handle()));
    EXPECT_EQ(QnThreadRegistrySnapshot().live, 1);
    EXPECT_EQ(QnThreadRegistrySnapshot().entries, 1u);
    // The next clean-up waits for the new thread, and says when it gives up;
    // the start after it opens the registry again too.
    EXPECT_EQ(QuillonSocketCleanupWithin(100), int32_t(0x8ABC0009));
    EXPECT_TRUE(QnStartupSnapshot().started);
    ASSERT_TRUE(QuillonSocketStartup());
    EXPECT_FALSE(QnThreadRegistrySnapshot().closed) << "the second start did not open the thread registry";
    fresh.go = true;
    fresh.Join();
    EXPECT_EQ(QnStartupSnapshot().holders, 0u);
    EXPECT_TRUE(QnStartupSnapshot().started) << "the start holds it";
    EXPECT_EQ(QuillonSocketCleanupWithin(1000), 0);
    EXPECT_FALSE(QnStartupSnapshot().started);
    EXPECT_EQ(QnThreadRegistrySnapshot().entries, 0u);
    EXPECT_TRUE(QnThreadRegistrySnapshot().closed);
}

} // namespace
