// Application event queue: posting and merging, growth, the filter and the
// ordering keys, purging, and posters on many threads.

#include "mgsource/main/eventq.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <thread>
#include <vector>

#include "mgsource/debug/dbgtools.h"
#include "tests/mgsource/mainloop_fixture.h"
#include "tests/support/report_capture.h"

namespace {

using EventQueueTest = qxtest::MainLoopFixture;

// Value initialisation leaves every field not set here at zero, so two records built from the same
// arguments are equal word for word. Only data[0] can be given; tests that need more data words
// fill them in afterwards.
WEventRec Ev(int32 kind, int32 window = kWAppWindow, int32 data0 = 0) {
    WEventRec ev{};
    ev.kind = kind;
    ev.window = WWindowFromValue(window);
    ev.data[0] = data0;
    return ev;
}

// An event copied out of its packed record into naturally aligned fields,
// so that assertions may bind references to them.
struct Got {
    int32 kind;
    WindowRef window;
    int32 posted;
    int32 data[8];
};

Got ToGot(const WEventRec& ev) {
    // The scalar fields are read by value, while the data words are copied as bytes from their
    // offset in the record, so no reference or pointer to a possibly misaligned int32 is formed.
    Got g{ev.kind, ev.window, ev.posted, {}};
    std::memcpy(g.data, reinterpret_cast<const char*>(&ev) + offsetof(WEventRec, data), sizeof g.data);
    return g;
}

// Takes everything that is queued (the filter applies).
std::vector<Got> Drain() {
    std::vector<Got> out;
    WEventRec ev;
    // The limit of 10000 ends the loop even if the queue never reports itself empty, so a broken
    // Get shows up as a wrong size rather than a hang. A filter that holds records back ends the
    // loop early too.
    for (int i = 0; i < 10000 && WEventQueueGet(&ev); ++i)
        out.push_back(ToGot(ev));
    return out;
}

TEST_F(EventQueueTest, MergingKeepsOneOfEqualEvents) {
    WEventRec start = Ev(kWEvStart);
    EXPECT_EQ(WEventQueuePost(&start, 1, kWKeyFirst), kMgErrNone);
    // The second argument asks for merging. An equal event is already queued, so the post still
    // answers kMgErrNone but adds no record, and the count stays at 1.
    EXPECT_EQ(WEventQueuePost(&start, 1, kWKeyFirst), kMgErrNone);
    EXPECT_EQ(WEventQueueCount(), 1);
    EXPECT_EQ(WEventQueuePost(&start, 0, kWKeyFirst), kMgErrNone); // no merging asked
    EXPECT_EQ(WEventQueueCount(), 2);
    EXPECT_EQ(Drain().size(), 2u);
}

// Which pairs of events count as equal.
struct EqualityCase {
    const char* name;
    WEventRec a, b;
    bool equal;
};

TEST_F(EventQueueTest, EqualityComparesDataOnlyForProcedureAndEightWordKinds) {
    // The words fill data from index 0 and the rest stay zero. There is no bounds check, so a row
    // may list eight words at most.
    auto withData = [](int32 kind, int32 w, std::initializer_list<int32> words) {
        WEventRec ev = Ev(kind, w);
        int i = 0;
        for (int32 v : words)
            ev.data[i++] = v;
        return ev;
    };
    // For a procedure event, word 0 is the procedure and words 1 to 4 are its arguments. The rows
    // therefore change word 4 to expect a difference and word 5 to expect none.
    const EqualityCase cases[] = {
        {"other kinds ignore data", withData(7, -2, {1, 2}), withData(7, -2, {3, 4}), true},
        {"window differs", Ev(7, -2), Ev(7, 0x1000), false},
        {"kind differs", Ev(7), Ev(8), false},
        {"procedure and arguments equal", withData(kWEvProc, -2, {9, 1, 2, 3, 4}),
         withData(kWEvProc, -2, {9, 1, 2, 3, 4}), true},
        {"procedure argument differs", withData(kWEvProc, -2, {9, 1, 2, 3, 4}), withData(kWEvProc, -2, {9, 1, 2, 3, 5}),
         false},
        {"procedure ignores words past the fourth argument", withData(kWEvProc, -2, {9, 1, 2, 3, 4, 5}),
         withData(kWEvProc, -2, {9, 1, 2, 3, 4, 6}), true},
        {"1000 compares all eight words", withData(1000, -2, {0, 0, 0, 0, 0, 0, 0, 1}),
         withData(1000, -2, {0, 0, 0, 0, 0, 0, 0, 2}), false},
        {"-1000 compares all eight words", withData(-1000, -2, {5, 6, 7, 8, 9, 10, 11, 12}),
         withData(-1000, -2, {5, 6, 7, 8, 9, 10, 11, 12}), true},
    };
    for (const auto& c : cases)
        EXPECT_EQ(WEventsEqual(c.a, c.b), c.equal) << c.name;
}

TEST_F(EventQueueTest, QueueGrowsBySixteenRecords) {
    EXPECT_EQ(WEventQueueCapacity(), kWQueueInitialCapacity);
    // The handle holds 8 bytes and then 50 bytes for each record, with room for one record more
    // than the capacity: 8 + 65 * 50 = 3258 for a capacity of 64.
    EXPECT_EQ(WEventQueueHandleSize(), 3258);
    // Merging is off and data[0] numbers the events, so every add makes a record of its own and
    // the order can be checked at the end.
    for (int i = 0; i < 64; ++i) {
        WEventRec ev = Ev(100, -2, i);
        ASSERT_EQ(WEventQueueAdd(&ev, 0, 0), kMgErrNone);
    }
    // Exactly 64 records fit without growth; only the 65th add below moves the capacity to 80.
    EXPECT_EQ(WEventQueueCapacity(), 64);
    WEventRec ev = Ev(100, -2, 64);
    WEventQueueAdd(&ev, 0, 0);
    EXPECT_EQ(WEventQueueCapacity(), 80);
    EXPECT_EQ(WEventQueueHandleSize(), 8 + 81 * 50);
    // These 16 adds bring the total to 81 records. The first 15 fill the capacity of 80 and the
    // last one forces the step to 96.
    for (int i = 65; i < 81; ++i) {
        ev = Ev(100, -2, i);
        WEventQueueAdd(&ev, 0, 0);
    }
    EXPECT_EQ(WEventQueueCapacity(), 96);
    auto got = Drain();
    ASSERT_EQ(got.size(), 81u);
    for (int i = 0; i < 81; ++i)
        EXPECT_EQ(got[i].data[0], i); // posting order kept
}

TEST_F(EventQueueTest, WindowZeroIsDeliveredWithTheApplicationWindow) {
    WEventRec ev = Ev(5, 0);
    WEventQueuePost(&ev, 0, kWKeyFirst);
    WEventRec ev2;
    ASSERT_TRUE(WEventQueueGet(&ev2));
    Got got = ToGot(ev2);
    EXPECT_EQ(got.window, WGetAppWindow());
    // Without this check the comparison above would also pass if both windows were null.
    EXPECT_NE(got.window, nullptr);
}

TEST_F(EventQueueTest, PostingFlagAndKeysFollowTheKeyMode) {
    // The filter is a plain function pointer, so its lambda can't capture and has to write to a
    // static. The static outlives the test body, hence the clear before use when the test is
    // repeated in one process.
    static std::vector<int32> keys;
    keys.clear();
    WEventQueueSetFilter([](const WEventQueueRec* rec) -> Bool32 {
        keys.push_back(int32(rec->key));
        return 1; // hold everything back
    });
    const int32 modes[] = {kWKeyLast, kWKeyFirst, kWKeyHeld, kWKeyOuter};
    for (int32 m : modes) {
        // The kind varies with the mode, so the four records stay distinct from each other.
        WEventRec ev = Ev(10 + m);
        WEventQueueAdd(&ev, 0, m);
    }
    WEventRec got;
    EXPECT_FALSE(WEventQueueGet(&got));
    // A single Get offers all four held records to the filter, and the keys line up with the modes
    // array: kWKeyLast gives 0x7FFF, kWKeyFirst and kWKeyOuter give 1, and kWKeyHeld gives 0xFFFF.
    EXPECT_EQ(keys, (std::vector<int32>{0x7FFF, 1, 0xFFFF, 1}));
    WEventQueueSetFilter(nullptr);
    auto all = Drain();
    ASSERT_EQ(all.size(), 4u);
    // Ev leaves posted at zero, so the -1 was written by the queue when the record was added with
    // kWKeyLast.
    EXPECT_EQ(all[0].posted, -1);
    for (int i = 1; i < 4; ++i)
        EXPECT_EQ(all[i].posted, 0);
}

TEST_F(EventQueueTest, FilterThatRejectsTheHeadLetsTheSecondThrough) {
    // A nonzero answer holds the record back, so this filter blocks kind 1 and lets the others
    // pass.
    WEventQueueSetFilter([](const WEventQueueRec* rec) -> Bool32 { return rec->ev.kind == 1; });
    WEventRec a = Ev(1), b = Ev(2), c = Ev(3);
    WEventQueuePost(&a, 0, kWKeyFirst);
    WEventQueuePost(&b, 0, kWKeyFirst);
    WEventQueuePost(&c, 0, kWKeyFirst);
    EXPECT_EQ(WEventQueueCount(), 2); // from the first accepted record to the end
    WEventRec taken;
    ASSERT_TRUE(WEventQueueGet(&taken));
    EXPECT_EQ(ToGot(taken).kind, 2);
    // The filter has to go before the drain, since otherwise the record of kind 1 would stay
    // queued and only kind 3 would come out.
    WEventQueueSetFilter(nullptr);
    auto rest = Drain();
    ASSERT_EQ(rest.size(), 2u);
    EXPECT_EQ(rest[0].kind, 1); // still at the head
    EXPECT_EQ(rest[1].kind, 3);
}

TEST_F(EventQueueTest, SecondFilterIsReportedAndReplacesTheFirst) {
    qxtest::ReportCapture reports;
    WEventQueueSetFilter([](const WEventQueueRec*) -> Bool32 { return 1; });
    WEventQueueSetFilter([](const WEventQueueRec*) -> Bool32 { return 0; });
    // Both installs happen while reports are captured, so a count of one also shows that the first
    // install was silent.
    EXPECT_EQ(reports.Count("A second filter really shouldn't be installed over the first"), 1);
    WEventRec ev = Ev(4);
    WEventQueuePost(&ev, 0, kWKeyFirst);
    // The first filter would hold the event back, so one drained event proves that the second one
    // is in force.
    EXPECT_EQ(Drain().size(), 1u);
}

TEST_F(EventQueueTest, FilterThatPostsIsRefusedInsteadOfDeadlocking) {
    qxtest::ReportCapture reports;
    // It starts as kMgErrNone so that the kMgErrArg expected below can only come from a post made
    // inside the filter.
    static MgErr postResult = kMgErrNone;
    WEventQueueSetFilter([](const WEventQueueRec*) -> Bool32 {
        WEventRec inner = Ev(99);
        postResult = WEventQueuePost(&inner, 0, kWKeyFirst);
        // Zero lets the outer event through, so the drain yields that event alone and the refused
        // inner one never appears.
        return 0;
    });
    WEventRec ev = Ev(4);
    WEventQueuePost(&ev, 0, kWKeyFirst);
    EXPECT_EQ(Drain().size(), 1u);
    EXPECT_EQ(postResult, kMgErrArg);
    EXPECT_EQ(reports.Count("WEventQueuePost called from the event filter; event dropped", kDbgWarn), 1);
}

TEST_F(EventQueueTest, PurgedEventBecomesANullEventForTheCurrentWindow) {
    WEventRec keep = Ev(7, kWAppWindow, 1), drop = Ev(8, kWAppWindow, 2);
    WEventQueuePost(&keep, 0, kWKeyFirst);
    WEventQueuePost(&drop, 0, kWKeyFirst);
    EXPECT_EQ(WEventQueuePurgeKind(8), 1);
    auto got = Drain();
    // Purging doesn't shorten the queue: the record keeps its place and is turned into a null
    // event, so the drain still finds two.
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[0].kind, 7);
    EXPECT_EQ(got[1].kind, kWEvNull);
    EXPECT_EQ(got[1].window, WGetCurrentWindow());
}

// Two functions with the same signature allow events whose arguments match and which differ only
// in the procedure word.
void NoOp(int32, int32, int32, int32) {}
void OtherNoOp(int32, int32, int32, int32) {}

TEST_F(EventQueueTest, ProcedureEventsMergeAndPurgeByProcedureAndArguments) {
    EXPECT_EQ(WPostProcEvent(NoOp, 1, kWKeyFirst, 1, 2, 3, 4), kMgErrNone);
    EXPECT_EQ(WPostProcEvent(NoOp, 1, kWKeyFirst, 1, 2, 3, 4), kMgErrNone); // merged
    EXPECT_EQ(WPostProcEvent(NoOp, 1, kWKeyFirst, 1, 2, 3, 5), kMgErrNone);
    EXPECT_EQ(WPostProcEvent(OtherNoOp, 0, kWKeyFirst, 1, 2, 3, 4), kMgErrNone);
    // Four posts leave three records: the second merged into the first, the third differs in its
    // last argument and the fourth in its procedure.
    EXPECT_EQ(WEventQueueCount(), 3);
    EXPECT_EQ(WPurgeProcEvents(NoOp, 1, 2, 3, 4), 1);
    EXPECT_EQ(WPurgeProcEvents(NoOp, 9, 9, 9, 9), 0);
    auto got = Drain();
    ASSERT_EQ(got.size(), 3u);
    EXPECT_EQ(got[0].kind, kWEvNull);
    EXPECT_EQ(got[1].kind, kWEvProc);
    // The surviving NoOp event is the one posted with 5 as its last argument, which sits in word 4
    // behind the procedure and the first three arguments.
    EXPECT_EQ(got[1].data[4], 5);
    EXPECT_EQ(got[2].data[0], int32(reinterpret_cast<intptr_t>(OtherNoOp)));
}

// A matcher that purges again from inside the purge: the inner purge ends
// first, and the queue must stay closed to takers until the outer one ends.
struct NestedPurge {
    bool nested = false;
    // It starts at -1 so that an inner purge that never ran can't be mistaken for one that matched
    // nothing.
    int inner = -1;
    int getsDuringOuter = 0;
};

Bool32 NestingMatcher(const WEventRec* ev, void* data) {
    auto* n = static_cast<NestedPurge*>(data);
    if (!n->nested) {
        // The flag must be set before the inner purge, because that purge calls this same matcher
        // and would otherwise recurse without end.
        n->nested = true;
        n->inner = WEventQueuePurge(NestingMatcher, data);
        WEventRec got;
        // By now the inner purge has finished but the outer one is still waiting in this call, so
        // a Get that succeeds would mean the guard was dropped too soon.
        if (WEventQueueGet(&got)) ++n->getsDuringOuter;
    }
    return ev->kind == 9;
}

TEST_F(EventQueueTest, PurgeGuardCountsOverlappingPurges) {
    qxtest::ReportCapture reports;
    for (int k : {9, 10, 9}) {
        WEventRec ev = Ev(k);
        WEventQueuePost(&ev, 0, kWKeyFirst);
    }
    NestedPurge n;
    // The outer purge sees the first record as it was; the inner one purges
    // both records of kind 9 while the outer waits in its matcher.
    EXPECT_EQ(WEventQueuePurge(NestingMatcher, &n), 1);
    // The inner purge turns both records of kind 9 into null events, and the outer one still
    // counts the first because it judges the record as it was before.
    EXPECT_EQ(n.inner, 2);
    EXPECT_EQ(n.getsDuringOuter, 0);
    EXPECT_EQ(reports.Count("Error purging events in event queue", kDbgWarn), 1);
    auto got = Drain();
    ASSERT_EQ(got.size(), 3u);
    EXPECT_EQ(got[1].kind, 10);
}

TEST_F(EventQueueTest, PostingToTheCurrentWindowEndsTheProcess) {
    // In this style the child process runs the test binary again from the start rather than going
    // on from a fork, so the fixture is set up afresh there.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    WEventRec ev = Ev(3, kWCurWindow);
    // ExitedWithCode(1) demands an ordinary exit with status 1; a child killed by a signal would
    // fail the test.
    EXPECT_EXIT(WEventQueuePost(&ev, 0, kWKeyFirst), testing::ExitedWithCode(1), "");
}

TEST_F(EventQueueTest, UnknownKeyModeEndsTheProcess) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    WEventRec ev = Ev(3);
    EXPECT_EXIT(WEventQueuePost(&ev, 0, 7), testing::ExitedWithCode(1), "");
}

TEST_F(EventQueueTest, WithoutAQueuePostsFailAndNothingIsTaken) {
    // An argument of 0 drops the queue and 1 creates it, so the calls up to the next init run with
    // no queue at all.
    WEventQueueInit(0);
    WEventRec ev = Ev(3);
    EXPECT_EQ(WEventQueuePost(&ev, 0, kWKeyFirst), kMgErrMemFull);
    EXPECT_FALSE(WEventQueueGet(&ev));
    EXPECT_EQ(WEventQueueCount(), 0);
    EXPECT_EQ(WEventQueuePurgeKind(3), 0);
    ASSERT_EQ(WEventQueueInit(1), kMgErrNone);
    EXPECT_EQ(WEventQueueInit(1), kMgErrNone); // a second create changes nothing
}

TEST_F(EventQueueTest, ManyPostersKeepEachPostersOrder) {
    constexpr int kThreads = 6;
    constexpr int kEach = 2000;
    std::vector<std::thread> threads;
    std::atomic<int> failures{0};
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([t, &failures] {
            for (int i = 0; i < kEach; ++i) {
                // The kind names the poster and data[0] is its running number, so the taker can
                // check each thread's order however the threads interleave.
                WEventRec ev = Ev(200 + t, kWAppWindow, i);
                if (WEventQueueAdd(&ev, 0, kWKeyFirst) != kMgErrNone) ++failures;
            }
        });
    }
    // next[t] is the number expected next from poster t, starting at 0.
    std::vector<int> next(kThreads, 0);
    int taken = 0;
    bool inOrder = true;
    const bool done = qxtest::WaitUntil(
        [&] {
            WEventRec ev;
            // Each call of the condition empties what is queued at that moment and then tells
            // whether all 6 * 2000 = 12000 events have come through.
            while (WEventQueueGet(&ev)) {
                int t = ev.kind - 200;
                if (t < 0 || t >= kThreads || ev.data[0] != next[t]) inOrder = false;
                // After a gap the expectation follows the number just received; inOrder has
                // already recorded the failure and is never set back.
                if (t >= 0 && t < kThreads) next[t] = ev.data[0] + 1;
                ++taken;
            }
            return taken == kThreads * kEach;
        },
        20000);
    // The threads must be joined even if the wait timed out: they hold a reference to failures,
    // and destroying a joinable std::thread ends the program.
    for (auto& th : threads)
        th.join();
    EXPECT_TRUE(done);
    EXPECT_TRUE(inOrder);
    EXPECT_EQ(failures, 0);
}

// WEventQueueCount answers an empty queue without its lock: the answer follows
// every change of the records, and a post finished on another thread is seen.
TEST_F(EventQueueTest, WEventQueueCountFollowsPostsTakesAndAQueueMadeAgain) {
    WEventRec ev = Ev(3);
    EXPECT_EQ(WEventQueueCount(), 0);
    for (int32 i = 1; i <= 3; ++i) {
        // Merging is off, so posting the same record three times gives three records.
        ASSERT_EQ(WEventQueuePost(&ev, 0, kWKeyFirst), kMgErrNone);
        EXPECT_EQ(WEventQueueCount(), i);
    }
    EXPECT_EQ(WEventQueuePurgeKind(3), 3); // purged records stay as null events
    EXPECT_EQ(WEventQueueCount(), 3);
    WEventRec got;
    for (int32 i = 2; i >= 0; --i) {
        ASSERT_TRUE(WEventQueueGet(&got));
        EXPECT_EQ(WEventQueueCount(), i);
    }
    ASSERT_EQ(WEventQueuePost(&ev, 0, kWKeyFirst), kMgErrNone);
    WEventQueueInit(0); // dropped with its records
    EXPECT_EQ(WEventQueueCount(), 0);
    ASSERT_EQ(WEventQueueInit(1), kMgErrNone);
    EXPECT_EQ(WEventQueueCount(), 0);
    std::atomic<bool> posted{false};
    std::thread poster([&] {
        WEventRec mine = Ev(4);
        for (int i = 0; i < 5; ++i)
            WEventQueuePost(&mine, 0, kWKeyFirst);
        posted.store(true, std::memory_order_release);
    });
    poster.join();
    ASSERT_TRUE(posted.load(std::memory_order_acquire));
    // The join orders the poster's work before this read, so the count has to show all five posts
    // although none was made on this thread.
    EXPECT_EQ(WEventQueueCount(), 5);
    EXPECT_EQ(Drain().size(), 5u);
    EXPECT_EQ(WEventQueueCount(), 0);
}

} // namespace
