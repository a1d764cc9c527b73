// BindOccurHdlr with a dead occurrence: it answers 1 and leaves the handler
// as it was (its occurrence, procedure, arming and timed wait).

#include <gtest/gtest.h>

#include <atomic>

#include "mgsource/threads/occurmgr.h"
#include "mgsource/threads/thread.h"
#include "tests/mgsource/mainloop_fixture.h"
#include "tests/support/report_capture.h"

namespace {

struct Recorder {
    std::atomic<int> count{0};
    std::atomic<int> timedOut{0};
    OccurHdlr h = 0;
    ThEvent done = nullptr;
    Recorder() { EXPECT_EQ(ThEventCreate(&done, nullptr, 0), kMgErrNone); }
    ~Recorder() { ThEventDestroy(done); }
};

void Record(void* p) {
    auto* r = static_cast<Recorder*>(p);
    if (HandlerTimedOut(r->h)) ++r->timedOut;
    ++r->count;
    ThEventSignal(r->done);
}

using BindOccurHdlrTest = qxtest::OccurFixture;

TEST_F(BindOccurHdlrTest, DeadOccurrenceAnswersOneAndChangesNothing) {
    Occurrence occ = AllocOccur();
    Occurrence dead = AllocOccur();
    ASSERT_EQ(DeallocOccur(dead), kMgErrNone);
    Recorder bound, other;

    // Bound, armed without a time-out: still reached by its occurrence and
    // still calling its own procedure after the refused rebinding.
    bound.h = AllocOccurHdlrImmediate(occ, Record, &bound, nullptr);
    ASSERT_NE(bound.h, 0u);
    ASSERT_EQ(OnOccurrence(bound.h, 1), kMgErrNone);
    {
        qxtest::ReportCapture capture;
        EXPECT_EQ(BindOccurHdlr(bound.h, dead, Record, &other), kMgErrArg);
        EXPECT_EQ(BindOccurHdlr(bound.h, dead, nullptr, nullptr), kMgErrArg);
        EXPECT_EQ(BindOccurHdlr(bound.h, 0x12345, nullptr, nullptr), kMgErrArg);
        EXPECT_TRUE(capture.Reports().empty()); // not even "Setting NULL callback proc"
    }
    EXPECT_EQ(Occur(occ), kMgErrNone);
    EXPECT_EQ(bound.count, 1);
    EXPECT_EQ(other.count, 0);

    // Armed with a time-out: the refused rebinding keeps it on the timed
    // list, so the time-out still comes.
    Recorder timed;
    timed.h = AllocOccurHdlrImmediate(occ, Record, &timed, nullptr);
    ASSERT_EQ(OnOccurrenceWithTimeout(timed.h, 1, 100), kMgErrNone);
    EXPECT_EQ(BindOccurHdlr(timed.h, dead, Record, &other), kMgErrArg);
    ASSERT_NE(ThEventWaitTimeout(timed.done, 5000), 0);
    EXPECT_EQ(timed.count, 1);
    EXPECT_EQ(timed.timedOut, 1);
    EXPECT_EQ(other.count, 0);

    // Binding to a live occurrence still works afterwards.
    Occurrence next = AllocOccur();
    EXPECT_EQ(BindOccurHdlr(bound.h, next, Record, &bound), kMgErrNone);
    ASSERT_EQ(OnOccurrence(bound.h, 1), kMgErrNone);
    Occur(occ);
    EXPECT_EQ(bound.count, 1);
    Occur(next);
    EXPECT_EQ(bound.count, 2);

    EXPECT_EQ(DeallocOccurHdlr(bound.h), kMgErrNone);
    EXPECT_EQ(DeallocOccurHdlr(timed.h), kMgErrNone);
    EXPECT_EQ(DeallocOccur(occ), kMgErrNone);
    EXPECT_EQ(DeallocOccur(next), kMgErrNone);
}

} // namespace
