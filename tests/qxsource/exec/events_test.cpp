// Event records, the event oracle, user events, dynamic registration and the
// event-structure routines, called as compiled code and external code call
// them.
#include <algorithm>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <thread>

#include "qxapi/occur.h"
#include "qxapi/timemgr.h"
#include "qxsource/exec/mechcode.h"
#include "qxsource/typeddata/dataops.h"
#include "tests/qxsource/exec/events_fixture.h"
#include "tests/support/report_capture.h"

namespace qxtest {
namespace {

// Checks event records, queues and registrations by calling the oracle and the run time directly,
// without running a VI. The edge cases are plain functions listed in kEdgeCases and run by one
// parameterized test, so each starts with a fresh oracle. Most follow one path: create a queue,
// register it for a source and type, dispatch a cloned flag event, then read the queue's count.
// Whoever clones a record releases only its own reference; a queue holding the record keeps
// another.
constexpr int32 kI32 = 0x03;
constexpr int32 kDbl = 0x0A;

// ---- Records ------------------------------------------------------------------------------

TEST_F(EventTest, RecordHeaderFollowsTheVirtualTableWord) {
    QXFlagEvent ev(7, 25, 1000, 3, 1);
    EXPECT_EQ(QXEventHeaderOffsetOf(&ev), kQXEventHeaderOffset);
    EXPECT_EQ(ev.mHdr.guard, kEvGuard);
    EXPECT_EQ(ev.Flags(), 3);
    EXPECT_EQ(ev.Ref(), 0);
    EXPECT_TRUE(ev.IsViRefC(0));
    ReportCapture reports;
    ev.Dump();
    EXPECT_EQ(reports.Count("\t\t\t\tm_eSource = 25"), 1);
    // The type is dumped in hexadecimal, the source in decimal: 1000 appears as 0x3E8.
    EXPECT_EQ(reports.Count("\t\t\t\tm_eType = 0x3E8"), 1);
    EXPECT_EQ(reports.Reports().size(), 9u);
}

TEST_F(EventTest, DataEventsShareTheTypeHolder) {
    TypeTable t(kI32);
    EventTypeHolder* h = EventTypeHolderNew(t.td());
    ASSERT_NE(h, nullptr);
    EventTypeHolderRetain(h); // one for each data event
    auto* a = new QXDataEvent(1, 25, 1000, 0, 5, h, DSNewPClr(4));
    auto* b = new QXDataEvent(1, 25, 1000, 0, 5, h, nullptr); // null data: only the holder reference
    EventTypeHolderRetain(h);
    // One reference from creation plus two retains: the creator's and one for each data event.
    // Deleting an event gives back its own.
    EXPECT_EQ(h->refs.load(), 3);
    delete a;
    EXPECT_EQ(h->refs.load(), 2);
    delete b;
    EXPECT_EQ(h->refs.load(), 1);
    EventTypeHolderRelease(h); // frees the holder and its type copy (ASan checks)
}

// A notifier's send reaches a registration for notifier events (source 17,
// type 1000) with its value, even when the send itself fails (refnum 0).
TEST_F(EventTest, NotifierSendAlsoSendsItsValueAsAnEvent) {
    TypeTable t(kI32);
    int32 value = 42;
    EXPECT_EQ(NotifierSend(0, &value, t.h, 0), 1); // nobody registered: nothing sent
    const int32 q = NewQueue();
    ASSERT_EQ(O().Register(q, 17, 1000, 0, 0, nullptr, nullptr, 0, nullptr, 0, 0), 0);
    // The result is 1 with or without a registration, so only the queue's count shows that the
    // event went out.
    EXPECT_EQ(NotifierSend(0, &value, t.h, 0), 1);
    QueueObject* qo = O().Queue(q);
    ASSERT_NE(qo, nullptr);
    ASSERT_EQ(qo->Count(), 1);
    // ref starts at -1 so that the 0 expected below must have been written by PeekInfo.
    int32 source = 0, flags = -1, ref = -1;
    uInt32 time = 0;
    qo->PeekInfo(&source, &flags, &time, &ref);
    EXPECT_EQ(source, 17);
    EXPECT_EQ(ref, 0);
}

// ---- Oracle edge cases (one table) ----------------------------------------------------------

struct EdgeCase {
    const char* name;
    // Returns void because the ASSERT macros leave the function with a plain return on failure.
    void (*run)(EventTest* t, EventOracle& o);
};

void DuplicateRegistration(EventTest*, EventOracle& o) {
    int32 q = -1;
    ASSERT_EQ(o.CreateQueueObject(&q, 0, 0), 0);
    EXPECT_EQ(o.Register(q, 25, 1000, 0, 0, nullptr, nullptr, 9, nullptr, 0, 0), 0);
    // Repeating a registration with the same queue and reference succeeds but adds nothing, so the
    // count stays 1; reference 10 makes it 2.
    EXPECT_EQ(o.Register(q, 25, 1000, 0, 0, nullptr, nullptr, 9, nullptr, 0, 0), 0);
    EXPECT_EQ(o.HandlerCount(25, 1000, 0), 1);
    EXPECT_EQ(o.Register(q, 25, 1000, 0, 0, nullptr, nullptr, 10, nullptr, 0, 0), 0); // another ref
    EXPECT_EQ(o.HandlerCount(25, 1000, 0), 2);
    int32 dummy = 0;
    // Apart from the heap pointer the arguments are those accepted above, so the pointer alone
    // causes the 53.
    EXPECT_EQ(o.Register(q, 25, 1000, 0, 0, &dummy, nullptr, 9, nullptr, 0, 0), 53); // a panel heap
}

void Backlog(EventTest*, EventOracle& o) {
    int32 q = -1;
    ASSERT_EQ(o.CreateQueueObject(&q, 0, 0), 0);
    ASSERT_EQ(o.Register(q, 1, 7, 0, 0, nullptr, nullptr, 0, nullptr, 0, 0), 0);
    for (int i = 0; i < 3; ++i) {
        QXFlagEvent ev(MilliSecs(), 1, 7, 0, 1);
        auto* h = new RefCountedPtr(ev.Clone());
        EXPECT_EQ(EventOracle::DispatchEvent(h, 0, -1), 1);
        RefCountedRelease(h);
    }
    Occurrence occ = AllocOccur();
    // The three events were queued before anyone observed the queue. Observing it fires the
    // occurrence once for each, so none of the backlog is missed.
    EXPECT_EQ(o.Observe(q, occ), 0);
    EXPECT_EQ(DrainFirings(occ), 3);
    EXPECT_EQ(o.Observe(q, occ), 1); // already observed
    // Detached before the occurrence is freed, because the queue lives on after it.
    EXPECT_EQ(o.Unobserve(q, occ), 0);
    DeallocOccur(occ);
}

void FilterEvent(EventTest* t, EventOracle& o) {
    // Events of this type go to one queue at a time, unlike type 4 in EqualTimes, which reaches
    // both queues in one dispatch.
    const int32 type = int32(0x80000005u);
    int32 a = -1, b = -1;
    ASSERT_EQ(o.CreateQueueObject(&a, 0, 0), 0);
    ASSERT_EQ(o.CreateQueueObject(&b, 0, 0), 0);
    // The order of registration matters: the first dispatch stops at a, and naming a as the last
    // argument continues with b.
    ASSERT_EQ(o.Register(a, 1, type, 0, 0, nullptr, nullptr, 0, nullptr, 0, 0), 0);
    ASSERT_EQ(o.Register(b, 1, type, 0, 0, nullptr, nullptr, 0, nullptr, 0, 0), 0);
    (void)t;
    QXFlagEvent ev(MilliSecs(), 1, type, 0, 1);
    auto* h = new RefCountedPtr(ev.Clone());
    EXPECT_EQ(EventOracle::DispatchEvent(h, 0, -1), 1);
    EXPECT_EQ(o.Queue(a)->Count(), 1);
    EXPECT_EQ(o.Queue(b)->Count(), 0);
    // Passed on after queue a: the handlers registered after it.
    EXPECT_EQ(EventOracle::DispatchEvent(h, 0, a), 1);
    EXPECT_EQ(o.Queue(b)->Count(), 1);
    RefCountedRelease(h);
}

void ReferenceFilter(EventTest* t, EventOracle& o) {
    int32 a = -1, b = -1;
    ASSERT_EQ(o.CreateQueueObject(&a, 0, 0), 0);
    ASSERT_EQ(o.CreateQueueObject(&b, 0, 0), 0);
    ASSERT_EQ(o.Register(a, 25, 1000, 0, 0, nullptr, nullptr, 111, nullptr, 0, 0), 0);
    ASSERT_EQ(o.Register(b, 25, 1000, 0, 0, nullptr, nullptr, 222, nullptr, 0, 0), 0);
    EXPECT_EQ(t->DispatchFlag(25, 1000, 111), 1);
    EXPECT_EQ(o.Queue(a)->Count(), 1);
    EXPECT_EQ(o.Queue(b)->Count(), 0);
    EXPECT_EQ(t->DispatchFlag(25, 1000, 333), 0);
    // An event with reference 0 matches both registrations: a goes from 1 to 2 and b from 0 to 1.
    // The result is still 1, so it tells that someone received the event, not how many did.
    EXPECT_EQ(t->DispatchFlag(25, 1000, 0), 1);
    EXPECT_EQ(o.Queue(a)->Count(), 2);
    EXPECT_EQ(o.Queue(b)->Count(), 1);
    EXPECT_TRUE(EventOracle::IsEventRegistered(0, 25, 1000, 0, 222));
    EXPECT_FALSE(EventOracle::IsEventRegistered(0, 25, 1000, 0, 333));
}

void IndexMap(EventTest*, EventOracle&) {
    ReportCapture reports;
    int32 v = -1;
    // An index out of range is reported in hexadecimal (40 is 28) and gives 0; v starts at -1 to
    // prove that it is written.
    EventIndexMap(40, &v);
    EXPECT_EQ(v, 0);
    EXPECT_EQ(reports.Count("Event out of range 28"), 1);
    // With bit 30 set, index 2 gives 32, whereas the plain index 32 below gives 10.
    EventIndexMap(0x40000002, &v);
    EXPECT_EQ(v, 32);
    EventIndexMap(32, &v);
    EXPECT_EQ(v, 10);
}

void EqualTimes(EventTest*, EventOracle& o) {
    int32 r1 = 0, r2 = 0;
    UHandle h1 = RegRefnumObtain(0, 0, &r1);
    UHandle h2 = RegRefnumObtain(0, 0, &r2);
    ASSERT_TRUE(h1 && h2);
    // Each registration refnum brings its own queue, so none is created here.
    int32 q1 = RegRec(h1)->queue, q2 = RegRec(h2)->queue;
    ASSERT_EQ(o.Register(q1, 1, 4, 0, 0, nullptr, nullptr, 0, nullptr, 0, 0), 0);
    ASSERT_EQ(o.Register(q2, 1, 4, 0, 0, nullptr, nullptr, 0, nullptr, 0, 0), 0);
    QXFlagEvent ev(12345, 1, 4, 0, 1); // one record: equal times on both queues
    auto* h = new RefCountedPtr(ev.Clone());
    EXPECT_EQ(EventOracle::DispatchEvent(h, 0, -1), 1);
    RefCountedRelease(h);
    int32 own = -1; // the structure's own queue: none
    int32 regs[2] = {r1, r2};
    void* rec = nullptr;
    int32 type = 0, source = 0, flags = 0, ref = 0;
    // Both fronts carry time 12345, so the earlier entry in regs wins. The result is its position
    // counted from 1, and own is overwritten with the chosen queue.
    EXPECT_EQ(EventSelectQueue(&own, 2, regs, &rec, &type, &source, &flags, &ref), 1);
    EXPECT_EQ(own, q1);
    EXPECT_EQ(rec, h1);
    EXPECT_EQ(type, 4);
    // A strictly older front event on the second registration wins.
    QXFlagEvent older(12000, 1, 4, 0, 1);
    // Both queues still hold the event with time 12345. They are emptied so that the records
    // posted next become the fronts: 12345 on q1 and 12000 on q2.
    o.Queue(q1)->FlushEvents(nullptr, true);
    auto* ho = new RefCountedPtr(older.Clone());
    o.Queue(q2)->FlushEvents(nullptr, true);
    // Posted straight to the queue, since a dispatch would put the same record on both.
    o.Queue(q2)->Post(ho, 0, 0, nullptr, 0, 0);
    RefCountedRelease(ho);
    auto* hn = new RefCountedPtr(ev.Clone());
    o.Queue(q1)->Post(hn, 0, 0, nullptr, 0, 0);
    RefCountedRelease(hn);
    // The previous call left q1 here; -1 again means that the structure has no queue of its own.
    own = -1;
    EXPECT_EQ(EventSelectQueue(&own, 2, regs, &rec, &type, &source, &flags, &ref), 2);
    EXPECT_EQ(own, q2);
    RegRefnumDispose(r1, 1);
    RegRefnumDispose(r2, 1);
}

void DecrementHandlers(EventTest*, EventOracle& o) {
    int32 q = -1;
    ASSERT_EQ(o.CreateQueueObject(&q, 0, 0), 0);
    QueueObject* qo = o.Queue(q);
    EXPECT_EQ(qo->DecrementHandlers(nullptr, 0), 0); // nothing handed out: no change
    QXFlagEvent ev(1, 1, 4, 0, 1);
    auto* h = new RefCountedPtr(ev.Clone());
    qo->Post(h, 0, 0, nullptr, 0, 0);
    qo->Post(h, 0, 0, nullptr, 0, 0);
    // One reference from the clone and one for each of the two posts.
    EXPECT_EQ(h->Refs(), 3);
    // Taking an event hands it out but leaves it in the queue. The DecrementHandlers call that
    // follows removes it and drops its reference: the count goes from 2 to 1 and the references
    // from 3 to 2.
    ASSERT_NE(qo->TakeEvent(), nullptr);
    EXPECT_EQ(qo->Count(), 2);
    EXPECT_EQ(qo->DecrementHandlers(nullptr, 0), 0);
    EXPECT_EQ(qo->Count(), 1);
    EXPECT_EQ(h->Refs(), 2);
    RefCountedRelease(h);
}

// Each name becomes the suffix of a test name, such as Oracle/EventEdgeTest.Case/Backlog, so it
// must be unique and made of letters, digits or underscores.
const EdgeCase kEdgeCases[] = {
    {"DuplicateRegistration", &DuplicateRegistration},
    {"Backlog", &Backlog},
    {"FilterEvent", &FilterEvent},
    {"ReferenceFilter", &ReferenceFilter},
    {"IndexMap", &IndexMap},
    {"EqualTimes", &EqualTimes},
    {"DecrementHandlers", &DecrementHandlers},
};

class EventEdgeTest : public EventTest, public ::testing::WithParamInterface<EdgeCase> {};

TEST_P(EventEdgeTest, Case) {
    // The cases are free functions, so through this pointer they can reach only the public helpers
    // of EventTest.
    GetParam().run(this, O());
}

INSTANTIATE_TEST_SUITE_P(Oracle, EventEdgeTest, ::testing::ValuesIn(kEdgeCases),
                         [](const ::testing::TestParamInfo<EdgeCase>& i) { return std::string(i.param.name); });

} // namespace
} // namespace qxtest
