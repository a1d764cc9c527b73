// Callback VIs of event registrations run for real: a VI with compiled code
// and a connector pane of nine I32 terminals (4 user parameter, 5 event
// data, 6 reference, 7 source, 8 filter output) is registered through a
// registration record for a user event; generating the event runs it on the
// generating thread with the event on its pane.
#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <functional>
#include <memory>
#include <thread>
#include <vector>

#include "qxapi/memory.h"
#include "qxapi/timemgr.h"
#include "qxsource/conn/vrefobj.h"
#include "qxsource/exec/appcloseevent.h"
#include "qxsource/exec/eventoracle.h"
#include "qxsource/exec/eventrt.h"
#include "qxsource/exec/pxcaller.h"
#include "qxsource/vi/appquit.h"
#include "tests/qxsource/exec/vicall_fixture.h"
#include "tests/support/report_capture.h"

namespace qxtest {
namespace {

struct Seen {
    std::atomic<int32> runs{0};
    std::atomic<int32> depth{0};
    std::atomic<int32> maxDepth{0};
    int32 userParam = 0, data = 0, ref = 0, source = 0;
    int32 userEvent = 0;
    UHandle types = nullptr;
    std::atomic<int32> nestedResults{0};
    bool nest = false;
    bool countOnly = false;   // many threads at once: only the count
    std::vector<int32> datas; // event data of every run, in order
    unsigned long thread = 0; // the thread of the last run
    // Work of the run after the above, given the user parameter.
    std::function<void(int32 userParam)> body;
};
Seen* gSeen = nullptr;

void CallbackHook(ParamTable* pt) {
    Seen& s = *gSeen;
    if (s.countOnly) {
        s.runs++;
        return;
    }
    const int32 d = ++s.depth;
    if (d > s.maxDepth) s.maxDepth = d;
    s.runs++;
    s.userParam = ParamI32(pt, 4);
    s.data = ParamI32(pt, 5);
    s.ref = ParamI32(pt, 6);
    s.source = ParamI32(pt, 7);
    s.datas.push_back(s.data);
    s.thread = static_cast<unsigned long>(pthread_self());
    SetParamI32(pt, 8, s.data * 2); // the filter output
    if (s.nest) {
        // The callback generates its own event again: one nesting deeper.
        int32 v = s.data + 1;
        if (UserEventGenerate(s.userEvent, s.types, 0, &v) != 0) s.nestedResults++;
    }
    if (s.body) s.body(s.userParam);
    --s.depth;
}

class EventCallbackTest : public CallTest {
protected:
    void SetUp() override {
        CallTest::SetUp();
        ASSERT_EQ(EventOracleInit(), 0);
        ASSERT_EQ(EventRTInit(), 0);
        EventInstallCallbackVIs(true);
        gSeen = &mSeen;
        mSeen.types = DSNewHClr(8);
        uInt16 size = 4;
        std::memcpy(*mSeen.types, &size, 2);
        (*mSeen.types)[2] = kTDI32;
    }
    void TearDown() override {
        if (mReg) RegRefnumDispose(mReg, 1);
        if (mSeen.userEvent) UserEventDestroy(mSeen.userEvent);
        if (mVIRef) ReleaseVIRef(mVIRef);
        Pump([] { return false; }, 0);
        EventRTUninit();
        EventOracleUninit();
        EventInstallCallbackVIs(false);
        DSDisposeHandle(mSeen.types);
        gSeen = nullptr;
        CallTest::TearDown();
    }

    // The callback VI (terminals given by outMask are indicators) and its
    // reference.
    bool MakeCallback(uInt32 outMask = 1u << 8) {
        TestVI* t = MakeCallVI("onevent", 9, outMask, QX4_Hooked);
        if (!t) return false;
        t->data()->hook = reinterpret_cast<ClumpHook>(&CallbackHook);
        mVIRef = OpenRef("onevent", kVIRefOptLocal);
        return mVIRef != 0;
    }
    // A user event and a registration record for it whose one entry needs
    // the callback VI; the user parameter is copied privately.
    MgErr Register(int32 userParam) {
        mSeen.userEvent = UserEventCreate(mSeen.types, 0);
        if (!mSeen.userEvent) return 2;
        UHandle h = RegRefnumObtain(1, 0, &mReg);
        if (!h) return 2;
        mUserParam = userParam;
        QXRegEntry& e = RegRec(h)->entries[0];
        e.eventType = kEvTypeUser;
        e.source = kEvSourceUser;
        e.options = 2;
        e.value = mSeen.userEvent;
        e.callbackVI = mVIRef;
        e.upType = int32(uintptr_t(*mSeen.types));
        e.upValue = int32(uintptr_t(&mUserParam));
        return RegRefnumUpdate(h, 1);
    }
    // Generates the user event on a thread of its own (as a producer would),
    // serving the main thread meanwhile; the generate's result.
    MgErr GenerateElsewhere(int32 value) {
        std::atomic<bool> done{false};
        MgErr result = -1;
        std::thread producer([&] {
            int32 v = value;
            result = UserEventGenerate(mSeen.userEvent, mSeen.types, 0, &v);
            done = true;
        });
        EXPECT_TRUE(Pump([&] { return done.load(); }));
        producer.join();
        return result;
    }

    // Dispatches a flag event (source, type) from table 0 on a thread of its
    // own, serving the main thread meanwhile; the dispatch's result.
    int32 DispatchFlagElsewhere(int32 source, int32 type) {
        std::atomic<bool> done{false};
        int32 result = -1;
        std::thread producer([&] {
            QXFlagEvent ev(MilliSecs(), source, type, 0, 1);
            auto* h = new RefCountedPtr(ev.Clone());
            result = EventOracle::DispatchEvent(h, 0, -1);
            RefCountedRelease(h);
            done = true;
        });
        EXPECT_TRUE(Pump([&] { return done.load(); }));
        producer.join();
        return result;
    }
    // The callback entry of queue's handler of (source, type) in table 0.
    static EventCallbackRef CallbackOf(int32 queue, int32 source, int32 type) {
        EventOracle& o = TheEventOracle();
        EventCallbackRef found;
        o.LockRegistrations();
        for (const EventReg& r : o.mTables[0].registrations)
            if (r.source == source && r.type == type)
                for (const EventHandler& h : r.handlers)
                    if (h.queue == queue) found = h.callback;
        o.UnlockRegistrations();
        return found;
    }
    void* CallbackVI() const { return reinterpret_cast<void*>(uintptr_t(mVIRef)); }

    Seen mSeen;
    int32 mVIRef = 0;
    int32 mReg = 0;
    int32 mUserParam = 0;
};

TEST_F(EventCallbackTest, GeneratedEventRunsTheCallbackVIWithTheEventOnItsPane) {
    ASSERT_TRUE(MakeCallback());
    ASSERT_EQ(Register(77), 0);
    const int32 queue = RegRec(RegRecordOf(mReg))->queue;
    // A plain queue registered too: an event structure there may read the
    // record while the callback runs, so the callback's filter output goes
    // to a copy of its own and the queued record keeps the generated value.
    int32 plain = -1;
    ASSERT_EQ(TheEventOracle().CreateQueueObject(&plain, 0, 0), 0);
    ASSERT_EQ(TheEventOracle().Register(plain, kEvSourceUser, kEvTypeUser, 0, 0, nullptr, nullptr, mSeen.userEvent,
                                        nullptr, 0, 0),
              0);

    EXPECT_EQ(GenerateElsewhere(21), 0);
    EXPECT_EQ(mSeen.runs.load(), 1);
    EXPECT_EQ(mSeen.userParam, 77);
    EXPECT_EQ(mSeen.data, 21);
    EXPECT_EQ(mSeen.ref, mSeen.userEvent);
    EXPECT_EQ(mSeen.source, kEvSourceUser);
    // The callback took its event; the plain queue holds the record as it
    // was generated, untouched by the callback's output (42).
    EXPECT_EQ(TheEventOracle().Queue(queue)->Count(), 0);
    QueueObject* pq = TheEventOracle().Queue(plain);
    ASSERT_EQ(pq->Count(), 1);
    QXEvent* rec = pq->FrontRecord(nullptr);
    ASSERT_NE(rec, nullptr);
    EXPECT_EQ(*static_cast<int32*>(rec->Data()), 21);

    // From the main thread as well; a changed user parameter is not seen
    // (the registration keeps its own copy).
    mUserParam = 5;
    int32 v = 3;
    EXPECT_EQ(UserEventGenerate(mSeen.userEvent, mSeen.types, 0, &v), 0);
    EXPECT_EQ(mSeen.runs.load(), 2);
    EXPECT_EQ(mSeen.data, 3);
    EXPECT_EQ(mSeen.userParam, 77);
    EXPECT_EQ(EventCallbackUINesting(), 0);
    TheEventOracle().DestroyQueueObject(plain, true);
}

// Two callback registrations around a plain queue: the first callback's
// filter output reaches the second callback, never the record the plain
// queue holds.
TEST_F(EventCallbackTest, AFilterOutputReachesTheNextCallbackButNotTheQueuedRecord) {
    ASSERT_TRUE(MakeCallback());
    ASSERT_EQ(Register(1), 0);
    int32 plain = -1;
    ASSERT_EQ(TheEventOracle().CreateQueueObject(&plain, 0, 0), 0);
    ASSERT_EQ(TheEventOracle().Register(plain, kEvSourceUser, kEvTypeUser, 0, 0, nullptr, nullptr, mSeen.userEvent,
                                        nullptr, 0, 0),
              0);
    int32 second = 0;
    UHandle h = RegRefnumObtain(1, 0, &second);
    ASSERT_NE(h, nullptr);
    QXRegEntry& e = RegRec(h)->entries[0];
    e.eventType = kEvTypeUser;
    e.source = kEvSourceUser;
    e.options = 2;
    e.value = mSeen.userEvent;
    e.callbackVI = mVIRef;
    ASSERT_EQ(RegRefnumUpdate(h, 1), 0);

    EXPECT_EQ(GenerateElsewhere(21), 0);
    EXPECT_EQ(mSeen.datas, (std::vector<int32>{21, 42}));
    QXEvent* rec = TheEventOracle().Queue(plain)->FrontRecord(nullptr);
    ASSERT_NE(rec, nullptr);
    EXPECT_EQ(*static_cast<int32*>(rec->Data()), 21);
    RegRefnumDispose(second, 1);
    TheEventOracle().DestroyQueueObject(plain, true);
}

TEST_F(EventCallbackTest, CallbacksNestAtMostTwentyDeepAndARefusedEventIsNotLeftBehind) {
    ASSERT_TRUE(MakeCallback());
    ASSERT_EQ(Register(1), 0);
    const int32 queue = RegRec(RegRecordOf(mReg))->queue;
    mSeen.nest = true;
    EXPECT_EQ(GenerateElsewhere(0), 0);
    EXPECT_EQ(mSeen.runs.load(), kEventCallbackDepthMax);
    EXPECT_EQ(mSeen.maxDepth.load(), kEventCallbackDepthMax);
    EXPECT_EQ(mSeen.nestedResults.load(), 0); // the generate itself succeeds
    EXPECT_EQ(TheEventOracle().Queue(queue)->Count(), 0);
    // The next event is the callback's own, not the refused one.
    mSeen.nest = false;
    EXPECT_EQ(GenerateElsewhere(500), 0);
    EXPECT_EQ(mSeen.data, 500);
    EXPECT_EQ(mSeen.runs.load(), kEventCallbackDepthMax + 1);
}

// A callback that posts to its own queue with its own callback nests one
// call deeper each time: twenty run, the twenty-first is refused (2, the
// innermost result and the only refusal); unregistering disposes the entry.
TEST_F(EventCallbackTest, CallbacksPostingToTheirOwnQueueNestTwentyDeepAndUnregisteringDisposesTheEntry) {
    ASSERT_TRUE(MakeCallback());
    EventOracle& o = TheEventOracle();
    const int32 none = CountProxyCallers();
    int32 q = -1;
    ASSERT_EQ(o.CreateQueueObject(&q, 0, 0), 0);
    ASSERT_EQ(o.Register(q, 1, 9, 0, 0, nullptr, nullptr, 0, CallbackVI(), 0, 0), 0);
    EXPECT_GT(CountProxyCallers(), none);
    EventCallbackRef cb = CallbackOf(q, 1, 9);
    ASSERT_TRUE(cb);
    std::vector<int32> results;
    mSeen.body = [&](int32) {
        if (mSeen.runs.load() > kEventCallbackDepthMax) return;
        QXFlagEvent ev(MilliSecs(), 1, 9, 0, 1);
        auto* h = new RefCountedPtr(ev.Clone());
        results.push_back(o.Queue(q)->Post(h, 0, 0, cb, 0, 0));
        RefCountedRelease(h);
    };
    EXPECT_EQ(DispatchFlagElsewhere(1, 9), 0); // a callback handler only
    mSeen.body = nullptr;
    EXPECT_EQ(mSeen.runs.load(), kEventCallbackDepthMax);
    EXPECT_EQ(mSeen.maxDepth.load(), kEventCallbackDepthMax);
    ASSERT_FALSE(results.empty());
    EXPECT_EQ(results.front(), 2);
    EXPECT_EQ(std::count(results.begin(), results.end(), 2), 1);
    EXPECT_EQ(o.Queue(q)->Count(), 0);
    std::weak_ptr<EventCallbackEntry> entry = cb;
    cb.reset();
    EXPECT_EQ(o.Unregister(q, 1, 9, 0, nullptr, nullptr, 0), 0);
    EXPECT_TRUE(entry.expired());
    EXPECT_TRUE(Pump([&] { return CountProxyCallers() == none; }, 20000));
    EXPECT_EQ(o.DestroyQueueObject(q, true), 0);
}

// A callback handler remembered by a dispatch stays usable when another
// callback unregisters it, destroys its queue and reuses the slot meanwhile.
TEST_F(EventCallbackTest, DispatchKeepsRememberedCallbacksAlive) {
    ASSERT_TRUE(MakeCallback());
    EventOracle& o = TheEventOracle();
    const int32 none = CountProxyCallers();
    int32 qa = -1, qb = -1;
    ASSERT_EQ(o.CreateQueueObject(&qa, 0, 0), 0);
    ASSERT_EQ(o.CreateQueueObject(&qb, 0, 0), 0);
    // The user parameters tell the two callbacks apart.
    int32 paramA = 1, paramB = 2;
    ASSERT_EQ(o.Register(qa, 1, 3, 0, 0, nullptr, nullptr, 0, CallbackVI(), 0, int32(uintptr_t(&paramA))), 0);
    ASSERT_EQ(o.Register(qb, 1, 3, 0, 0, nullptr, nullptr, 0, CallbackVI(), 0, int32(uintptr_t(&paramB))), 0);
    std::weak_ptr<EventCallbackEntry> b = CallbackOf(qb, 1, 3);
    ASSERT_FALSE(b.expired());
    int32 runsA = 0, runsB = 0, reused = -1;
    mSeen.body = [&](int32 userParam) {
        if (userParam != paramA) {
            ++runsB;
            return;
        }
        ++runsA;
        EXPECT_EQ(o.Unregister(qb, 1, 3, 0, nullptr, nullptr, 0), 0);
        EXPECT_FALSE(b.expired()); // still held by the dispatch
        EXPECT_EQ(o.DestroyQueueObject(qb, true), 0);
        EXPECT_EQ(o.CreateQueueObject(&reused, 0, 0), 0); // takes qb's slot
    };
    DispatchFlagElsewhere(1, 3);
    mSeen.body = nullptr;
    EXPECT_EQ(reused, qb);
    EXPECT_EQ(runsA, 1);
    EXPECT_EQ(runsB, 0); // its queue went away before its turn
    EXPECT_TRUE(b.expired());
    EXPECT_EQ(o.Queue(reused)->Count(), 0); // nothing leaked into the new queue
    EXPECT_EQ(o.Unregister(qa, 1, 3, 0, nullptr, nullptr, 0), 0);
    EXPECT_TRUE(Pump([&] { return CountProxyCallers() == none; }, 20000));
    EXPECT_EQ(o.DestroyQueueObject(qa, true), 0);
    EXPECT_EQ(o.DestroyQueueObject(reused, true), 0);
}

TEST_F(EventCallbackTest, UnregisteringDisposesTheCallbackEntryAndItsClones) {
    ASSERT_TRUE(MakeCallback());
    const int32 before = CountProxyCallers();
    ASSERT_EQ(Register(1), 0);
    EXPECT_GT(CountProxyCallers(), before);
    EXPECT_EQ(GenerateElsewhere(9), 0);
    EXPECT_EQ(mSeen.runs.load(), 1);
    RegRefnumDispose(mReg, 1);
    mReg = 0;
    EXPECT_TRUE(Pump([&] { return CountProxyCallers() == before; }, 20000));
    EXPECT_EQ(GenerateElsewhere(10), 0);
    EXPECT_EQ(mSeen.runs.load(), 1);
}

// Producers on four threads at once: each event runs the callback on its
// producer's thread with a clone of its own (the pool grows through the
// main thread, which the test serves meanwhile).
TEST_F(EventCallbackTest, ProducersOnFourThreadsEachRunTheCallbackOnce) {
    ASSERT_TRUE(MakeCallback());
    ASSERT_EQ(Register(1), 0);
    mSeen.countOnly = true;
    constexpr int32 kThreads = 4, kEach = 25;
    std::atomic<int32> done{0}, failed{0};
    std::vector<std::thread> producers;
    for (int32 t = 0; t < kThreads; ++t)
        producers.emplace_back([&, t] {
            for (int32 i = 0; i < kEach; ++i) {
                int32 v = t * 1000 + i;
                if (UserEventGenerate(mSeen.userEvent, mSeen.types, 0, &v) != 0) failed++;
            }
            done++;
        });
    EXPECT_TRUE(Pump([&] { return done.load() == kThreads; }));
    for (auto& t : producers)
        t.join();
    EXPECT_EQ(failed.load(), 0);
    EXPECT_EQ(mSeen.runs.load(), kThreads * kEach);
    EXPECT_EQ(TheEventOracle().Queue(RegRec(RegRecordOf(mReg))->queue)->Count(), 0);
}

TEST_F(EventCallbackTest, PaneMakingAnEventTerminalAnIndicatorIsRefusedWithoutRunning) {
    ASSERT_TRUE(MakeCallback((1u << 5) | (1u << 8)));
    ASSERT_EQ(Register(1), 0);
    ReportCapture cap;
    EXPECT_EQ(GenerateElsewhere(4), 0);
    EXPECT_EQ(mSeen.runs.load(), 0);
    EXPECT_EQ(cap.Count("CallEventCallbackVI: Param 5 - tdIndOnlyMask wrong"), 1);
    EXPECT_EQ(TheEventOracle().Queue(RegRec(RegRecordOf(mReg))->queue)->Count(), 0);
}

TEST_F(EventCallbackTest, RegistrationNamingNoVIIsRefused) {
    mSeen.userEvent = UserEventCreate(mSeen.types, 0);
    int32 q = -1;
    ASSERT_EQ(TheEventOracle().CreateQueueObject(&q, 0, 0), 0);
    // A refnum that names no VI: the entry-point record cannot be made.
    EXPECT_NE(TheEventOracle().Register(q, kEvSourceUser, kEvTypeUser, 0, 0, nullptr, nullptr, mSeen.userEvent,
                                        reinterpret_cast<void*>(uintptr_t(0x12345)), 0, 0),
              0);
    EXPECT_EQ(TheEventOracle().HandlerCount(kEvSourceUser, kEvTypeUser, 0), 0);
    TheEventOracle().DestroyQueueObject(q, true);
}

// The pane of MakeCallVI with terminal 5 replaced by a cluster of the given
// plain numeric fields (unnamed).
UHandle PaneWithCluster(int32 n, uInt32 outMask, const std::vector<uInt8>& fields) {
    const int32 clusterSize = 6 + 4 * int32(fields.size());
    const int32 size = 8 + 2 * n + 4 * (n - 1) + clusterSize;
    UHandle h = AZNewHClr(size);
    if (!h) return nullptr;
    uChar* p = *h;
    TDPutU16(p, uInt16(size));
    p[2] = uChar(functionCode);
    TDPutU16(p + 4, uInt16(n));
    uChar* td = p + 8 + 2 * n;
    for (int32 i = 0; i < n; ++i) {
        TDPutU16(p + 8 + 2 * i, uInt16((outMask >> i) & 1 ? 0x100 : 0));
        if (i != 5) {
            TDPutU16(td, 4);
            td[2] = kTDI32;
            td += 4;
            continue;
        }
        TDPutU16(td, uInt16(clusterSize));
        td[2] = kTDCluster;
        TDPutU16(td + 4, uInt16(fields.size()));
        for (size_t f = 0; f < fields.size(); ++f) {
            TDPutU16(td + 6 + 4 * f, 4);
            td[6 + 4 * f + 2] = fields[f];
        }
        td += clusterSize;
    }
    return h;
}

// What a callback VI with a cluster on terminal 5 saw there.
struct ClusterSeen {
    std::atomic<int32> runs{0};
    uChar bytes[32] = {};
    int32 size = 0;
    int32 source = -1;
};
ClusterSeen* gCluster = nullptr;

void ClusterHook(ParamTable* pt) {
    std::memcpy(gCluster->bytes, pt->entries[5].data, size_t(gCluster->size));
    gCluster->source = ParamI32(pt, 7);
    gCluster->runs++;
}

template <class T> T FieldAt(const uChar* bytes, int32 off) {
    T v;
    std::memcpy(&v, bytes + off, sizeof v);
    return v;
}

class EventCallbackDataTest : public EventCallbackTest {
protected:
    // A callback VI whose terminal 5 is a cluster of these fields (packed
    // size `size`), registered on a queue of its own for (source, type,
    // flags) with reference 0.
    bool MakeClusterCallback(const std::vector<uInt8>& fields, int32 size, int32 source, int32 type, int32 flags) {
        gCluster = &mCluster;
        mCluster.size = size;
        TestVI* t = MakeCallVI("ondata", 9, 0, QX4_Hooked);
        if (!t) return false;
        AZDisposeHandle(t->vi->connPane);
        t->vi->connPane = PaneWithCluster(9, 0, fields);
        if (!t->vi->connPane) return false;
        t->data()->hook = reinterpret_cast<ClumpHook>(&ClusterHook);
        mVIRef = OpenRef("ondata", kVIRefOptLocal);
        if (!mVIRef) return false;
        if (TheEventOracle().CreateQueueObject(&mQueue, 0, 0)) return false;
        return TheEventOracle().Register(mQueue, source, type, flags, 0, nullptr, nullptr, 0,
                                         reinterpret_cast<void*>(uintptr_t(uInt32(mVIRef))), 0, 0) == 0;
    }
    void TearDown() override {
        if (mQueue >= 0) TheEventOracle().DestroyQueueObject(mQueue, true);
        gCluster = nullptr;
        EventCallbackTest::TearDown();
    }
    // Dispatches a heap record (handed over) from a producer thread of its own.
    void DispatchElsewhere(QXEvent* rec) {
        std::atomic<bool> done{false};
        std::thread producer([&] {
            auto* holder = new RefCountedPtr(rec);
            TheEventOracle().DispatchEvent(holder, 0, -1);
            RefCountedRelease(holder);
            done = true;
        });
        EXPECT_TRUE(Pump([&] { return done.load(); }));
        producer.join();
    }
    ClusterSeen mCluster;
    int32 mQueue = -1;
};

// The application close event, as the quit hands it to its handlers: the
// callback's cluster gets source, type, time, reference and the
// programmatic-quit flag in order, each converted to its field's type.
TEST_F(EventCallbackDataTest, CloseEventFillsTheClusterFromTheApplicationEventFields) {
    ASSERT_TRUE(MakeClusterCallback({kTDI32, kTDI32, kTDU32, kTDI32, kTDI32}, 20, kAppEventSource, kAppCloseEventType,
                                    kAppEventKind));
    DispatchElsewhere(new ApplicationEventInfo(123456, kAppCloseEventType, true));
    ASSERT_EQ(mCluster.runs.load(), 1);
    EXPECT_EQ(FieldAt<int32>(mCluster.bytes, 0), kAppEventSource);
    EXPECT_EQ(FieldAt<int32>(mCluster.bytes, 4), kAppCloseEventType);
    EXPECT_EQ(FieldAt<uInt32>(mCluster.bytes, 8), 123456u);
    EXPECT_EQ(FieldAt<int32>(mCluster.bytes, 12), 0);
    EXPECT_EQ(FieldAt<int32>(mCluster.bytes, 16), 1); // the flag byte widened
    EXPECT_EQ(mCluster.source, kAppEventSource);
}

// Source 1 events are application events too; a cluster shorter than the
// application's fields takes the first ones, a non-cluster terminal nothing.
TEST_F(EventCallbackDataTest, SourceOneEventFillsAShorterClusterInOrder) {
    ASSERT_TRUE(MakeClusterCallback({kTDI32, kTDI32}, 8, 1, 7, 0));
    DispatchElsewhere(new QXFlagEvent(99, 1, 7, 0, 1));
    ASSERT_EQ(mCluster.runs.load(), 1);
    EXPECT_EQ(FieldAt<int32>(mCluster.bytes, 0), 1);
    EXPECT_EQ(FieldAt<int32>(mCluster.bytes, 4), 7);
}

// A two-value event (source 0, type 0x40000002) carries the earlier and the
// new value of its type one after the other: they fill the cluster's first
// two fields, converted (here I16 values into I32 fields; the third field
// keeps its default).
TEST_F(EventCallbackDataTest, TwoValueEventFillsTheFirstTwoFields) {
    ASSERT_TRUE(MakeClusterCallback({kTDI32, kTDI32, kTDI32}, 12, 0, 0x40000002, 0));
    static uChar i16[4] = {};
    TDPutU16(i16, 4);
    i16[2] = kTDI16;
    auto* values = static_cast<int16*>(static_cast<void*>(DSNewPClr(4)));
    ASSERT_NE(values, nullptr);
    values[0] = -5;
    values[1] = 300;
    DispatchElsewhere(new QXTypedEvent(7, 0, 0x40000002, values, 0, TDAt(i16)));
    ASSERT_EQ(mCluster.runs.load(), 1);
    EXPECT_EQ(FieldAt<int32>(mCluster.bytes, 0), -5);
    EXPECT_EQ(FieldAt<int32>(mCluster.bytes, 4), 300);
    EXPECT_EQ(FieldAt<int32>(mCluster.bytes, 8), 0);
}

// Dynamic registration tests a source-0 refnum by its kind: application
// refnums, VI references of the VI Server, panel-object references.
class DynRegRefnumTest : public EventCallbackTest {
protected:
    void SetUp() override {
        EventCallbackTest::SetUp();
        ASSERT_EQ(TheEventOracle().CreateQueueObject(&mQueue, 0, 0), 0);
        mVI = MakeCallVI("target", 2, 0, QX4_Hooked);
        ASSERT_NE(mVI, nullptr);
        mVIRef = OpenRef("target", kVIRefOptLocal);
        ASSERT_NE(mVIRef, 0);
        mHeap[0] = kObjRefFPHeapSignature;
    }
    void TearDown() override {
        DynRegSetFrontPanelSwitch(false);
        for (int32 r : mObjRefs)
            ReleaseQXObjRef(r);
        if (mVI) {
            mVI->vi->fpHeap = nullptr;
            mVI->vi->eState = kVIStateIdle;
        }
        TheEventOracle().DestroyQueueObject(mQueue, true);
        EventCallbackTest::TearDown();
    }
    int32 Reg(int32 kind, int32 refnum, bool reg = true) {
        return DynEventRegister(mQueue, 0, 0x4000001A, kind, 0, nullptr, refnum, reg, 0, 0, 0, 0);
    }
    int32 ObjRef(void* container, uInt32 flags = 0) {
        QXObjRef* r = nullptr;
        if (NewQXObjRef(mVI->vi, container, &mObject + mObjRefs.size(), kThisAppRefnum, 1, flags, 0, 0, &r, false))
            return 0;
        mObjRefs.push_back(r->cookie);
        return r->cookie;
    }
    int32 mQueue = -1;
    TestVI* mVI = nullptr;
    uInt32 mHeap[4] = {};
    int32 mObject[8] = {};
    std::vector<int32> mObjRefs;
};

TEST_F(DynRegRefnumTest, RefnumsResolveByKindAndAreRefusedAsTheirPanelStateSays) {
    UHandle fakeFP = reinterpret_cast<UHandle>(&mHeap);
    const int32 noPanelObj = ObjRef(nullptr);
    const int32 panelObj = ObjRef(&mHeap);
    ASSERT_NE(noPanelObj, 0);
    ASSERT_NE(panelObj, 0);
    struct Case {
        const char* what;
        int32 kind;
        int32 refnum;
        bool viHasPanel;
        uInt32 viState;
        bool fpSwitch;
        bool reg;
        MgErr want;
        const char* message;
    };
    const Case cases[] = {
        {"application -1", 1, -1, false, kVIStateIdle, false, true, 0, nullptr},
        {"application other", 1, 5, false, kVIStateIdle, false, true, 1025, "DynEventRegister err=1025"},
        {"VI unknown", 2, 0x12345, false, kVIStateIdle, false, true, 1026, "DynEventRegister err=1026"},
        {"calling VI outside VI code", 2, -1, false, kVIStateIdle, false, true, 1026, "DynEventRegister err=1026"},
        {"VI without panel", 2, mVIRef, false, kVIStateIdle, false, true, 1001, "DynEventRegister err=1001"},
        {"VI with panel", 2, mVIRef, true, kVIStateIdle, false, true, 53, nullptr},
        {"idle VI, switch on", 2, mVIRef, true, kVIStateIdle, true, true, 1027,
         "Dynamic event register on idle VI failed"},
        {"idle VI, switch on, unregister", 2, mVIRef, true, kVIStateIdle, true, false, 53, nullptr},
        {"running VI, switch on", 2, mVIRef, true, kVIStateRunning, true, true, 53, nullptr},
        {"object unknown", 4, 0x7654, false, kVIStateIdle, true, true, 1055, "DynEventRegister err=1055"},
        {"object, switch off", 4, panelObj, false, kVIStateIdle, false, true, 1001, "DynEventRegister err=1001"},
        {"object without panel part", 4, noPanelObj, false, kVIStateIdle, true, true, 1001,
         "DynEventRegister err=1001"},
        {"object, idle VI", 4, panelObj, false, kVIStateIdle, true, true, 1027,
         "Dynamic event register on idle VI failed"},
        {"object, running VI", 4, panelObj, false, kVIStateRunning, true, true, 53, nullptr},
        {"other kind", 8, 77, false, kVIStateIdle, false, true, 0, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        mVI->vi->fpHeap = c.viHasPanel ? fakeFP : nullptr;
        mVI->vi->eState = c.viState;
        DynRegSetFrontPanelSwitch(c.fpSwitch);
        ReportCapture cap;
        EXPECT_EQ(Reg(c.kind, c.refnum, c.reg), c.want);
        if (c.message) {
            EXPECT_EQ(cap.Count(c.message), 1);
        }
        EXPECT_EQ(cap.Count("DynEventRegister err=53"), 0);
    }
    // Only the accepted ones were registered.
    EXPECT_EQ(TheEventOracle().HandlerCount(0, 0x4000001A, 1), 1);
    EXPECT_EQ(TheEventOracle().HandlerCount(0, 0x4000001A, 8), 1);
    EXPECT_EQ(TheEventOracle().HandlerCount(0, 0x4000001A, 2), 0);
    EXPECT_EQ(TheEventOracle().HandlerCount(0, 0x4000001A, 4), 0);
}

// An object reference that is closing is refused as gone.
TEST_F(DynRegRefnumTest, ClosingObjectIsRefusedAsGone) {
    const int32 closing = ObjRef(&mHeap, kObjRefFlagClosing);
    ASSERT_NE(closing, 0);
    DynRegSetFrontPanelSwitch(true);
    EXPECT_EQ(Reg(4, closing), 1055);
}

// A loaded outside library posts the user event from a thread of its own
// with the exported PostQXUserEvent: each post runs the callback VI on that
// thread with the value posted; a refnum naming no user event is refused.
class EventExternalPostTest : public EventCallbackTest {
protected:
    using StartFn = void (*)(int32, int32, int32, int32);
    using DoneFn = int32 (*)();
    using ResultFn = int32 (*)(int32);
    using ThreadFn = unsigned long (*)();
    void SetUp() override {
        EventCallbackTest::SetUp();
        ASSERT_NO_FATAL_FAILURE(LoadFakeLibrary(*mRoot, QX_FAKE_EVPOST, "evpost.dll", &mLib));
        BindFakeFunc(mLib, "EvPost_Start", &mStart);
        BindFakeFunc(mLib, "EvPost_Done", &mDone);
        BindFakeFunc(mLib, "EvPost_Result", &mResult);
        BindFakeFunc(mLib, "EvPost_Thread", &mThread);
    }
    void TearDown() override {
        if (mLib) UnloadExternalLib(mLib);
        ExtCodeExit();
        EventCallbackTest::TearDown();
    }
    pl::HMODULE mLib = nullptr;
    StartFn mStart = nullptr;
    DoneFn mDone = nullptr;
    ResultFn mResult = nullptr;
    ThreadFn mThread = nullptr;
};

TEST_F(EventExternalPostTest, LibraryThreadPostsUserEventsThatRunTheCallbackOnItsThread) {
    ASSERT_TRUE(MakeCallback());
    ASSERT_EQ(Register(3), 0);
    constexpr int32 kPosts = 5;
    mStart(mSeen.userEvent, 100, kPosts, 0x7777);
    ASSERT_TRUE(Pump([&] { return mDone() == 1; }, 60000));
    for (int32 i = 0; i < kPosts; ++i)
        EXPECT_EQ(mResult(i), 0) << i;
    EXPECT_NE(mResult(16), 0); // no such user event
    EXPECT_EQ(mSeen.datas, (std::vector<int32>{100, 101, 102, 103, 104}));
    EXPECT_EQ(mSeen.userParam, 3);
    EXPECT_EQ(mSeen.ref, mSeen.userEvent);
    EXPECT_EQ(mSeen.thread, mThread());
    EXPECT_NE(mSeen.thread, static_cast<unsigned long>(pthread_self()));
    EXPECT_EQ(TheEventOracle().Queue(RegRec(RegRecordOf(mReg))->queue)->Count(), 0);
}

} // namespace
} // namespace qxtest
