// A VI whose code makes a user event, registers for it, sets up its event
// structure, generates the event and handles it, all through the callback
// table's slots on an execution thread; when the VI stops, the cleanup
// procedures it registered dispose the user event and the registration.
// A second VI waits on its structure's occurrence: its clump gives its
// thread up and is relaunched by the occurrence when another thread
// generates an event.
#include <atomic>
#include <cstring>
#include <thread>
#include <vector>

#include "qxapi/memory.h"
#include "qxsource/exec/eventoracle.h"
#include "qxsource/exec/eventrt.h"
#include "qxsource/typeddata/gencode.h"
#include "tests/qxsource/exec/exec_fixture.h"

extern "C" void QXT_EventStep();

namespace qxtest {
namespace {

struct VIEventState {
    UHandle types = nullptr;
    UHandle cases = nullptr;
    Occurrence occ = 0;
    int32 userEvent = 0;
    int32 reg = 0;
    int32 current = 0;
    int32 queue = -1;
    int32 which = -1;
    int32 result = 0;
    int32 value = 0;
    int32 doneRuns = 0;
};
VIEventState gVI;

template <class F> F Slot(int32 n) {
    return reinterpret_cast<F>(GenCodeCallbackTable[n]);
}

void CaseFinished(int32 arg) {
    gVI.doneRuns += arg;
}

// The structure's code, as compiled code calls the routines.
void EventStructureHook(QE* qe) {
    QXDataSpaceHeader* ds = qe->ds;
    gVI.userEvent = Slot<int32 (*)(UHandle, int32)>(740)(gVI.types, 0);
    UHandle h = Slot<UHandle (*)(int32, int32, int32*)>(736)(1, 0, &gVI.reg);
    if (!h) return;
    QXRegEntry& e = RegRec(h)->entries[0];
    e.eventType = kEvTypeUser;
    e.source = kEvSourceUser;
    e.value = gVI.userEvent;
    if (Slot<MgErr (*)(UHandle, int32)>(739)(h, 1)) return;
    QXEventStructInfo info{gVI.occ, gVI.cases, 0, 0, &CaseFinished, 1};
    int32 own = -1;
    if (Slot<MgErr (*)(QXDataSpaceHeader*, QXEventStructInfo*, int32*, int32)>(695)(ds, &info, &own, 1)) return;
    Slot<void (*)(int32, const int32*, int32*, Occurrence)>(737)(1, &gVI.reg, &gVI.current, gVI.occ);
    int32 v = 42;
    Slot<MgErr (*)(int32, UHandle, int32, void*)>(742)(gVI.userEvent, gVI.types, 0, &v);
    int32 q = own;
    void* rec = nullptr;
    int32 type, source, flags, ref;
    gVI.which = Slot<int32 (*)(int32*, int32, const int32*, void**, int32*, int32*, int32*, int32*)>(735)(
        &q, 1, &gVI.reg, &rec, &type, &source, &flags, &ref);
    void* record = nullptr;
    gVI.result = Slot<int32 (*)(QXDataSpaceHeader*, QXEventStructInfo*, int32, void**, int32)>(696)(ds, &info, q,
                                                                                                    &record, gVI.which);
    if (record) std::memcpy(&gVI.value, static_cast<QXEvent*>(record)->Data(), 4);
    Slot<int32 (*)(int32, QXEventStructInfo*, int32, int32, void*, int32)>(697)(q, &info, 0, 0, nullptr, 0);
    gVI.queue = q;
    Slot<MgErr (*)(QXDataSpaceHeader*, QXEventStructInfo*, int32*, int32)>(695)(ds, &info, &own, 0);
}

class EventVITest : public ExecTest {
protected:
    void SetUp() override {
        ExecTest::SetUp();
        ASSERT_EQ(InitGenCode(1), kMgErrNone);
        ASSERT_EQ(EventOracleInit(), 0);
        ASSERT_EQ(EventRTInit(), 0);
        gVI = VIEventState{};
        gVI.types = DSNewHClr(8);
        uInt16 size = 4;
        std::memcpy(*gVI.types, &size, 2);
        reinterpret_cast<uChar*>(*gVI.types)[2] = 0x03; // int32
        gVI.cases = DSNewHClr(4 + sizeof(QXEventCase));
        *reinterpret_cast<int32*>(*gVI.cases) = 1;
        auto* c = reinterpret_cast<QXEventCase*>(reinterpret_cast<uChar*>(*gVI.cases) + 4);
        *c = QXEventCase{5, 0, 0, kEvSourceUser, kEvTypeUser, 0, 0, 0, 1};
        gVI.occ = AllocOccur();
    }
    void TearDown() override {
        EventRTUninit();
        EventOracleUninit();
        DeallocOccur(gVI.occ);
        DSDisposeHandle(gVI.types);
        DSDisposeHandle(gVI.cases);
        ExecTest::TearDown();
        InitGenCode(0);
    }
};

TEST_F(EventVITest, EventRoutinesSitInTheirSlots) {
    for (int32 slot : {695, 696, 697, 735, 736, 737, 738, 739, 740, 741, 742, 765, 766})
        EXPECT_TRUE(GenCodeSlotFilled(slot)) << slot;
    EXPECT_EQ(GenCodeRoutineAt(742), GenCodeProcOf(&UserEventGenerate));
}

TEST_F(EventVITest, VIHandlesItsOwnUserEventAndCleansUp) {
    TestVI* t = MakeVI("events", {.entry = Code(QXT_Simple)});
    ASSERT_NE(t, nullptr);
    t->ds->fpHeap = 1; // the structure's owner has a panel heap
    t->data()->hook = EventStructureHook;
    ASSERT_TRUE(RunToIdle(t));
    EXPECT_EQ(gVI.which, 1);
    EXPECT_EQ(gVI.result, 5);
    EXPECT_EQ(gVI.value, 42);
    EXPECT_EQ(gVI.doneRuns, 1);
    EXPECT_NE(gVI.userEvent, 0);
    // The VI's end ran the cleanup procedures it registered.
    EXPECT_TRUE(WaitFor([&] { return !IsUserEventRefnum(gVI.userEvent) && !IsRegRefnum(gVI.reg); }, 20000));
    EXPECT_EQ(TheEventOracle().Queue(gVI.queue), nullptr);
}

// ---- A structure that waits -------------------------------------------------------------

// State of the waiting VI: written by its clump (one entry at a time),
// read by the test after the run or through the atomics.
struct WaitState {
    int32 expected = 0;
    std::atomic<int32> userEvent{0}; // published once registered
    std::atomic<int32> entries{0};
    std::atomic<int32> waits{0}; // times the clump gave its thread up
    std::atomic<bool> failed{false};
    OccurHdlr relaunch = 0;
    int32 own = -1;
    QXEventStructInfo info{};
    std::vector<int32> received;
    std::vector<int32> results;
    std::atomic<int32> finished{0};
};
WaitState* gWait = nullptr;

// The occurrence's handler, run on the thread that armed it: the waiting
// element goes back on its run queue.
void RelaunchStructure(void* qe) {
    ScheduleQE(static_cast<QE*>(qe));
}

// Takes every pending event: select, take, handle (the case result and the
// value are kept), done.
void DrainEvents(QXDataSpaceHeader* ds, WaitState& w) {
    for (int32 guard = 0; guard < 100; ++guard) {
        int32 q = w.own, type = 0, source = 0, flags = 0, ref = 0;
        void* rec = nullptr;
        const int32 which = Slot<int32 (*)(int32*, int32, const int32*, void**, int32*, int32*, int32*, int32*)>(735)(
            &q, 1, &gVI.reg, &rec, &type, &source, &flags, &ref);
        if (type == 0) return;
        void* record = nullptr;
        const int32 result = Slot<int32 (*)(QXDataSpaceHeader*, QXEventStructInfo*, int32, void**, int32)>(696)(
            ds, &w.info, q, &record, which);
        int32 value = -1;
        if (record) std::memcpy(&value, static_cast<QXEvent*>(record)->Data(), 4);
        w.results.push_back(result);
        w.received.push_back(value);
        Slot<int32 (*)(int32, QXEventStructInfo*, int32, int32, void*, int32)>(697)(q, &w.info, 0, 0, nullptr, 0);
    }
}

// The waiting structure's clump. First entry: user event, registration,
// structure queue, observer, relaunch handler. Every entry: handle what is
// pending; with fewer than the expected events, arm the handler and give
// the thread up (nothing of the clump's own is touched after arming: the
// relaunched clump may already run elsewhere).
extern "C" QX_CALLBACK uInt32 EventWaitStep(QXDataSpaceHeader* ds, QE* qe) noexcept {
    WaitState& w = *gWait;
    qe->codeAddr = Code(QXT_EventStep);
    if (w.entries.fetch_add(1) == 0) {
        const int32 ue = Slot<int32 (*)(UHandle, int32)>(740)(gVI.types, 0);
        UHandle h = Slot<UHandle (*)(int32, int32, int32*)>(736)(1, 0, &gVI.reg);
        w.info = QXEventStructInfo{gVI.occ, gVI.cases, 0, 0, nullptr, 0};
        if (!ue || !h) {
            w.failed = true;
            return RunProcTrampolineAddr();
        }
        QXRegEntry& e = RegRec(h)->entries[0];
        e.eventType = kEvTypeUser;
        e.source = kEvSourceUser;
        e.value = ue;
        if (Slot<MgErr (*)(UHandle, int32)>(739)(h, 1) ||
            Slot<MgErr (*)(QXDataSpaceHeader*, QXEventStructInfo*, int32*, int32)>(695)(ds, &w.info, &w.own, 1)) {
            w.failed = true;
            return RunProcTrampolineAddr();
        }
        Slot<void (*)(int32, const int32*, int32*, Occurrence)>(737)(1, &gVI.reg, &gVI.current, gVI.occ);
        w.relaunch = AllocOccurHdlr(gVI.occ, &RelaunchStructure, qe, nullptr);
        if (!w.relaunch) {
            w.failed = true;
            return RunProcTrampolineAddr();
        }
        w.userEvent = ue;
    }
    DrainEvents(ds, w);
    if (int32(w.received.size()) >= w.expected) {
        DeallocOccurHdlr(w.relaunch);
        Slot<MgErr (*)(QXDataSpaceHeader*, QXEventStructInfo*, int32*, int32)>(695)(ds, &w.info, &w.own, 0);
        w.finished = 1;
        return RunProcTrampolineAddr();
    }
    const OccurHdlr relaunch = w.relaunch;
    w.waits.fetch_add(1);
    if (OnOccurrence(relaunch, 0)) w.failed = true;
    return 0;
}

class EventWaitTest : public EventVITest {
protected:
    void SetUp() override {
        EventVITest::SetUp();
        gWait = &mWait;
    }
    void TearDown() override {
        EventVITest::TearDown();
        gWait = nullptr;
    }
    TestVI* MakeWaitingVI(int32 expected) {
        mWait.expected = expected;
        TestVI* t = MakeVI("waits", {.entry = Code(QXT_EventStep)});
        if (!t) return nullptr;
        t->ds->fpHeap = 1; // the structure's owner has a panel heap
        t->data()->hook = reinterpret_cast<ClumpHook>(reinterpret_cast<uintptr_t>(&EventWaitStep));
        return t;
    }
    WaitState mWait;
};

// Each event is generated on a thread of the test's own only after the
// clump has given its thread up: every one relaunches it through the
// structure's occurrence.
TEST_F(EventWaitTest, StructureWaitsOnItsOccurrenceAndIsRelaunchedByEventsFromAnotherThread) {
    constexpr int32 kEvents = 3;
    TestVI* t = MakeWaitingVI(kEvents);
    ASSERT_NE(t, nullptr);
    ASSERT_EQ(GoVI(t->ds), kMgErrNone);
    std::atomic<int32> generated{0}, genErrors{0};
    std::thread producer([&] {
        if (!WaitFor([&] { return mWait.userEvent.load() != 0 || mWait.failed.load(); })) return;
        for (int32 i = 1; i <= kEvents && !mWait.failed.load(); ++i) {
            // The clump has handled the events before this one and waits.
            if (!WaitFor([&] { return mWait.waits.load() >= i; })) return;
            int32 v = 10 * i;
            if (UserEventGenerate(mWait.userEvent.load(), gVI.types, 0, &v)) genErrors++;
            generated++;
        }
    });
    const bool ended = PumpUntil([&] { return mWait.finished.load() == 1 || mWait.failed.load(); });
    producer.join();
    ASSERT_TRUE(ended);
    ASSERT_FALSE(mWait.failed.load());
    EXPECT_EQ(generated.load(), kEvents);
    EXPECT_EQ(genErrors.load(), 0);
    EXPECT_EQ(mWait.received, (std::vector<int32>{10, 20, 30}));
    EXPECT_EQ(mWait.results, (std::vector<int32>(kEvents, 5)));
    EXPECT_GE(mWait.waits.load(), kEvents);
    EXPECT_EQ(mWait.entries.load(), mWait.waits.load() + 1); // every wait ended in a relaunch
    // The run ends; its cleanup procedures dispose the user event and the
    // registration.
    EXPECT_TRUE(PumpUntil([&] { return t->state() == kVIStateIdle; }));
    EXPECT_TRUE(WaitFor([&] { return !IsUserEventRefnum(mWait.userEvent) && !IsRegRefnum(gVI.reg); }, 20000));
}

// -1 as a VI refnum stands for the VI whose code registers: without a
// front-panel record it answers 1001, with one 53.
struct CallingVIResult {
    int32 queue = -1;
    MgErr result = -1;
};
CallingVIResult gCalling;

void RegisterOnCallingVI(QE*) {
    gCalling.result = DynEventRegister(gCalling.queue, 0, 0x4000001A, 2, 0, nullptr, -1, true, 0, 0, 0, 0);
}

TEST_F(EventVITest, CallingVIRefnumResolvesToTheVIWhoseCodeRegisters) {
    ASSERT_EQ(TheEventOracle().CreateQueueObject(&gCalling.queue, 0, 0), 0);
    TestVI* t = MakeVI("registers", {.entry = Code(QXT_Simple)});
    ASSERT_NE(t, nullptr);
    t->data()->hook = RegisterOnCallingVI;
    UHandle panel = DSNewHClr(4);
    for (const auto& [hasPanel, want] : {std::pair{false, 1001}, std::pair{true, 53}}) {
        t->vi->fpHeap = hasPanel ? panel : nullptr;
        gCalling.result = -1;
        ASSERT_TRUE(RunToIdle(t));
        EXPECT_EQ(gCalling.result, want) << hasPanel;
    }
    t->vi->fpHeap = nullptr;
    DSDisposeHandle(panel);
    EXPECT_EQ(TheEventOracle().HandlerCount(0, 0x4000001A, 2), 0);
    TheEventOracle().DestroyQueueObject(gCalling.queue, true);
}

} // namespace
} // namespace qxtest
