// The list of work owed to the main loop: fixed slots first, then blocks
// from the heap, taken in the order owed; refused only without memory.

#include "qxsource/hostproto/owedlist.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "tests/support/failalloc.h"

namespace {

struct Item {
    int32 thread;
    int32 seq;
};

std::vector<int32> TakeSeqs(QXOwedList<Item, 4>& list) {
    std::vector<int32> out;
    list.TakeAll([&](const Item& i) { out.push_back(i.seq); });
    return out;
}

// Past the fixed slots, items go to the heap in order; without memory the
// item that needs a new block is refused, and those before it stay. A post
// is tried only while nothing is owed.
TEST(OwedListTest, ItemsPastTheSlotsAreKeptInOrderUnlessNoMemoryCanBeHad) {
    QXOwedList<Item, 4> list;
    using Outcome = QXOwedList<Item, 4>::Outcome;
    int posts = 0;
    auto postOk = [&] { return ++posts, true; };
    auto postFails = [&] { return ++posts, false; };
    EXPECT_EQ(list.PostOrOwe({0, -1}, postOk), Outcome::kPosted);
    EXPECT_EQ(list.PostOrOwe({0, 0}, postFails), Outcome::kOwed);
    EXPECT_EQ(list.PostOrOwe({0, 1}, postOk), Outcome::kOwed) << "posted past an owed item";
    EXPECT_EQ(posts, 2);
    for (int32 i = 2; i < 200; ++i)
        ASSERT_TRUE(list.Owe({0, i}));
    EXPECT_EQ(list.Count(), 200);
    {
        qxtest::FailAllocs dry;
        // The 196 past the slots fill three blocks of 64 and 4 of a fourth:
        // 60 more fit without memory.
        for (int32 i = 200; i < 260; ++i)
            ASSERT_TRUE(list.Owe({0, i})) << i;
        EXPECT_FALSE(list.Owe({0, 260})) << "a block was had without memory";
        EXPECT_EQ(list.PostOrOwe({0, 261}, postOk), Outcome::kRefused);
        EXPECT_GT(dry.Refused(), 0);
    }
    EXPECT_TRUE(list.Owe({0, 262}));
    std::vector<int32> expected;
    for (int32 i = 0; i < 260; ++i)
        expected.push_back(i);
    expected.push_back(262);
    EXPECT_EQ(TakeSeqs(list), expected);
    EXPECT_EQ(list.Count(), 0);
    EXPECT_TRUE(TakeSeqs(list).empty());
    // Empty again: a post is tried first.
    EXPECT_EQ(list.PostOrOwe({0, 0}, postOk), Outcome::kPosted);
    // Items owed while the taker hands them out wait for its next turn.
    for (int32 i = 0; i < 6; ++i)
        ASSERT_TRUE(list.Owe({0, i}));
    std::vector<int32> first;
    list.TakeAll([&](const Item& i) {
        first.push_back(i.seq);
        if (i.seq == 0) {
            EXPECT_TRUE(list.Owe({0, 100}));
        }
    });
    EXPECT_EQ(first, (std::vector<int32>{0, 1, 2, 3, 4, 5}));
    EXPECT_EQ(TakeSeqs(list), std::vector<int32>{100});
}

// Several threads owe at once while one takes: every item arrives once, each
// thread's in its own order.
TEST(OwedListTest, ThreadsOwingWhileTheMainLoopTakesLoseNothing) {
    QXOwedList<Item, 4> list;
    constexpr int32 kThreads = 4, kEach = 2000;
    std::vector<std::vector<int32>> got(kThreads);
    std::atomic<int32> running{kThreads};
    std::vector<std::thread> owers;
    for (int32 t = 0; t < kThreads; ++t)
        owers.emplace_back([&, t] {
            for (int32 i = 0; i < kEach; ++i)
                EXPECT_TRUE(list.Owe({t, i}));
            --running;
        });
    auto take = [&] { list.TakeAll([&](const Item& i) { got[size_t(i.thread)].push_back(i.seq); }); };
    while (running.load() > 0)
        take();
    for (auto& o : owers)
        o.join();
    take();
    for (int32 t = 0; t < kThreads; ++t) {
        ASSERT_EQ(got[size_t(t)].size(), size_t(kEach)) << t;
        for (int32 i = 0; i < kEach; ++i)
            ASSERT_EQ(got[size_t(t)][size_t(i)], i) << t;
    }
}

} // namespace
