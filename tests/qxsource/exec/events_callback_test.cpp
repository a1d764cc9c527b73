// Callback VIs of event registrations run for real: a VI with compiled code
// and a connector pane of nine I32 terminals (4 user parameter, 5 event
// data, 6 reference, 7 source, 8 filter output) is registered through a
// registration record for a user event; generating the event runs it on the
// generating thread with the event on its pane.
#include <atomic>
#include <cstring>
#include <thread>
#include <vector>

#include "qxapi/memory.h"
#include "qxsource/exec/eventoracle.h"
#include "qxsource/exec/eventrt.h"
#include "qxsource/exec/pxcaller.h"
#include "tests/qxsource/exec/exec4_fixture.h"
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
    bool countOnly = false; // many threads at once: only the count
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
    SetParamI32(pt, 8, s.data * 2); // the filter output
    if (s.nest) {
        // The callback generates its own event again: one nesting deeper.
        int32 v = s.data + 1;
        if (UserEventGenerate(s.userEvent, s.types, 0, &v) != 0) s.nestedResults++;
    }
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

    Seen mSeen;
    int32 mVIRef = 0;
    int32 mReg = 0;
    int32 mUserParam = 0;
};

TEST_F(EventCallbackTest, GeneratedEventRunsTheCallbackVIWithTheEventOnItsPane) {
    ASSERT_TRUE(MakeCallback());
    ASSERT_EQ(Register(77), 0);
    const int32 queue = RegRec(RegRecordOf(mReg))->queue;
    // A plain queue registered too sees the record the filter output changed.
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
    // The callback took its event; the plain queue holds the shared record,
    // whose data the callback's output replaced.
    EXPECT_EQ(TheEventOracle().Queue(queue)->Count(), 0);
    QueueObject* pq = TheEventOracle().Queue(plain);
    ASSERT_EQ(pq->Count(), 1);
    QXEvent* rec = pq->FrontRecord(nullptr);
    ASSERT_NE(rec, nullptr);
    EXPECT_EQ(*static_cast<int32*>(rec->Data()), 42);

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

} // namespace
} // namespace qxtest
