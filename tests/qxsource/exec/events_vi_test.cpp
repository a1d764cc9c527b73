// A VI whose code makes a user event, registers for it, sets up its event
// structure, generates the event and handles it, all through the callback
// table's slots on an execution thread; when the VI stops, the cleanup
// procedures it registered dispose the user event and the registration.
#include <cstring>

#include "qxapi/memory.h"
#include "qxdata/gencode.h"
#include "qxsource/exec/eventoracle.h"
#include "qxsource/exec/eventrt.h"
#include "tests/qxsource/exec/exec_fixture.h"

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

} // namespace
} // namespace qxtest
