// Data-space set-up from the layout record (element table, parameter table,
// checks of every table and code offset), the default code procs, and the
// copy procedures of front-panel values.

#include <cstring>
#include <vector>

#include "mgsource/memory/memory.h"
#include "qxexec/exec_offsets.inc"
#include "qxsource/exec/codemsgs.h"
#include "qxsource/exec/panelseams.h"
#include "qxsource/exec/runctl.h"
#include "tests/qxsource/exec/exec_fixture.h"
#include "tests/support/report_capture.h"
#include "tests/support/seam_scope.h"

namespace qxtest {
namespace {

class LayoutTest : public ExecTest {};

TEST_F(LayoutTest, ElementsParamsAndOnlyOnce) {
    TestVI* t = MakeVI("layout", {.entry = Code(QXT_Simple), .start = Code(QXT_SubStart)});
    ASSERT_NE(t, nullptr);
    EXPECT_EQ(DSB(t->ds)->elemCount, kTElemCount);
    for (int32 i = 0; i < kTElemCount; ++i) {
        EXPECT_EQ(t->elem(i)->index, uInt32(3 + i));
        EXPECT_EQ(t->elem(i)->fireCount, 1);
        EXPECT_EQ(QEFromIdx(t->ds, uInt32(3 + i)), t->elem(i));
        EXPECT_TRUE(IsValidQE(t->elem(i)));
    }
    EXPECT_EQ(QEFromIdx(t->ds, 1), t->e1());
    EXPECT_EQ(QEFromIdx(t->ds, 2), DSEntryQE(t->ds));
    EXPECT_EQ(QEFromIdx(t->ds, 3 + kTElemCount), nullptr);
    EXPECT_EQ(DSEntryQE(t->ds)->fireCount, 1);
    EXPECT_EQ(DSB(t->ds)->startCode, Code(QXT_SubStart));
    auto* l = reinterpret_cast<DSLayout*>(reinterpret_cast<uInt8*>(t->ds) + kTLayout);
    EXPECT_EQ(l->w[kLayElemDS], kTElems);
    const uInt8* run = reinterpret_cast<uInt8*>(t->ds) + kTRun;
    EXPECT_EQ(run[0] + run[1] + run[2] + run[3], 4);
    ParamTable* pt = DSB(t->ds)->params;
    ASSERT_NE(pt, nullptr);
    EXPECT_EQ(pt->sig, kParamTableSig);
    EXPECT_EQ(pt->count, 2);
    EXPECT_EQ(pt->entries[0].data, reinterpret_cast<uInt8*>(t->ds) + kTValues);
    EXPECT_EQ(pt->entries[0].word, kParamInput);
    EXPECT_EQ(pt->entries[1].word, kParamOutput);
    // Once per data space: a second call changes nothing.
    t->elem(0)->fireCount = 7;
    EXPECT_EQ(InitDSLayout(t->ds), kMgErrNone);
    EXPECT_EQ(t->elem(0)->fireCount, 7);
}

// A value of a front-panel object is copied with the object's own copy
// procedure; an object or procedure index out of range is refused.
TEST_F(LayoutTest, CopyDCOValueTakesTheObjectsCopyProcedure) {
    TestVI* t = MakeVI("dcocopy", {.entry = Code(QXT_Simple)});
    ASSERT_NE(t, nullptr);
    ASSERT_EQ(DSC(t->ds)->fpCount, 2);
    const uInt8 from[8] = {1, 2, 3, 4, 5, 6, 7, 8};
    uInt8 to[8] = {};
    EXPECT_EQ(CopyDCOValue(t->ds, 1, const_cast<uInt8*>(from), to), kMgErrNone);
    EXPECT_EQ(std::memcmp(to, from, 4), 0); // procedure 3: four bytes
    EXPECT_EQ(to[4], 0);
    ReportCapture reports;
    EXPECT_EQ(CopyDCOValue(t->ds, 2, const_cast<uInt8*>(from), to), MgErr(1));
    EXPECT_EQ(CopyDCOValue(t->ds, -1, const_cast<uInt8*>(from), to), MgErr(1));
    DSC(t->ds)->fpObjs[0].copyProcIdx = 17;
    std::memset(to, 0, sizeof to);
    EXPECT_EQ(CopyDCOValue(t->ds, 0, const_cast<uInt8*>(from), to), MgErr(1));
    EXPECT_EQ(reports.Count("copyProcIdx is out of range fpe->copyProcIdx:17"), 1);
    EXPECT_EQ(to[0], 0);
    DSC(t->ds)->fpObjs[0].copyProcIdx = 3;
}

// The object messages reach code-proc slots 11, 14 and 15 with their
// arguments; a compile-bad VI answers 2 and an empty slot 1.
TEST_F(LayoutTest, ObjectMessagesCallTheirSlots) {
    TestVI* t = MakeVI("dcomsgs", {.entry = Code(QXT_Simple)});
    ASSERT_NE(t, nullptr);
    CodeProcTable* table = DSProcs(t->ds);
    ASSERT_NE(table, nullptr);
    static int32 seen[3];
    struct Slot {
        QX_CALLBACK static uInt32 Aux(QXDataSpaceHeader*, int32 a, int32 b) noexcept { return uInt32(seen[0] = a + b); }
        QX_CALLBACK static uInt32 In(QXDataSpaceHeader*, int32 n, void*) noexcept { return uInt32(seen[1] = n + 100); }
        QX_CALLBACK static uInt32 Out(QXDataSpaceHeader*, int32 n, void*) noexcept { return uInt32(seen[2] = n + 200); }
    };
    const CodeProcTable saved = *table;
    table->slot[kCPAux] = uInt32(uintptr_t(&Slot::Aux));
    table->slot[kCPDCOToDS] = uInt32(uintptr_t(&Slot::In));
    table->slot[kCPDSToDCO] = uInt32(uintptr_t(&Slot::Out));
    EXPECT_EQ(CodeAuxMsg(t->ds, 3, 4), 7u);
    EXPECT_EQ(CodeDCOToDSMsg(t->ds, 1, nullptr), 101u);
    EXPECT_EQ(CodeDSToDCOMsg(t->ds, 1, nullptr), 201u);
    table->slot[kCPAux] = 0;
    EXPECT_EQ(CodeAuxMsg(t->ds, 3, 4), 1u);
    t->vi->viFlags |= kVIFlagBrokenCode;
    EXPECT_EQ(CodeDCOToDSMsg(t->ds, 1, nullptr), 2u);
    EXPECT_EQ(CodeDSToDCOMsg(t->ds, 1, nullptr), 2u);
    t->vi->viFlags &= ~kVIFlagBrokenCode;
    *table = saved;
}

// The DCO writes that reach the front-panel side, recorded; the side
// answers gWriteError.
struct DCOWrite {
    int32 n;
    const void* value;
    int32 kind;
};
std::vector<DCOWrite> gWrites;
MgErr gWriteError = kMgErrNone;
// The transfer reads likewise (destination, mode); the side answers
// gTransferError.
std::vector<DCOWrite> gTransfers;
MgErr gTransferError = kMgErrNone;

ExecPanelSeams RecordingPanel() {
    ExecPanelSeams t = gExecPanelSeams.Now();
    t.writeDCO = [](QXDataSpaceHeader*, int32 n, const void* value, int32 kind) -> MgErr {
        gWrites.push_back({n, value, kind});
        return gWriteError;
    };
    t.transferDCO = [](QXDataSpaceHeader*, int32 n, void* destination, int32 mode) -> MgErr {
        gTransfers.push_back({n, destination, mode});
        return gTransferError;
    };
    return t;
}

std::vector<int32> Objects(const std::vector<DCOWrite>& calls) {
    std::vector<int32> n;
    for (const DCOWrite& c : calls)
        n.push_back(c.n);
    return n;
}

class DCOWriteTest : public ExecTest {
protected:
    void SetUp() override {
        ExecTest::SetUp();
        gWrites.clear();
        gWriteError = kMgErrNone;
        gTransfers.clear();
        gTransferError = kMgErrNone;
        mT = MakeVI("dcowrite", {.entry = Code(QXT_Simple)});
        ASSERT_NE(mT, nullptr);
        mFP = DSC(mT->ds)->fpObjs;
        ASSERT_NE(mFP, nullptr);
    }
    uInt8* At(int32 off) const { return reinterpret_cast<uInt8*>(mT->ds) + off; }
    const ExecPanelSeams mTable = RecordingPanel();
    qxtest::SeamScope<ExecPanelSeams> mPanel{gExecPanelSeams, &mTable};
    TestVI* mT = nullptr;
    FPObjEntry* mFP = nullptr;
};

// The default slots 14 and 11 write an object's value to its DCO: without a
// value the object's value slot (its connector's parameter slot) with the
// kind its bytes say, a given value with kind 2; slot 11 with "all" set is
// refused and writes nothing.
TEST_F(DCOWriteTest, DefaultSlotsWriteTheValueSlotWithItsKind) {
    ParamTable* pt = DSB(mT->ds)->params;
    ASSERT_NE(pt, nullptr);
    int32 given = 5;
    uInt8 elsewhere[4] = {};
    struct Case {
        const char* what;
        int32 n;
        uInt8 update;
        uInt32 flags;
        void* value;
        const void* written;
        int32 kind;
    } cases[] = {
        {"control: kind 0 from its parameter slot", 0, 0, 0, nullptr, At(kTValues), 0},
        {"indicator not linked: kind 2", 1, 0, kFPOutput, nullptr, At(kTValues + 4), 2},
        {"update byte set: kind 3", 1, 1, kFPOutput, nullptr, At(kTValues + 4), 3},
        {"indicator linked in place: kind 0", 1, 0, kFPOutput | kFPInPlace, nullptr, At(kTValues + 4), 0},
        {"a value given: kind 2", 0, 1, 0, &given, &given, 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        gWrites.clear();
        mFP[c.n].updateByte = c.update;
        mFP[c.n].flags = c.flags;
        EXPECT_EQ(CodeDCOToDSMsg(mT->ds, c.n, c.value), 0u);
        ASSERT_EQ(gWrites.size(), 1u);
        EXPECT_EQ(gWrites[0].n, c.n);
        EXPECT_EQ(gWrites[0].value, c.written);
        EXPECT_EQ(gWrites[0].kind, c.kind);
        mFP[c.n].updateByte = 0;
    }
    mFP[1].flags = kFPOutput;
    // A connector whose parameter slot points elsewhere is written from there.
    pt->entries[1].data = elsewhere;
    gWrites.clear();
    EXPECT_EQ(CodeAuxMsg(mT->ds, 1, 0), 0u);
    ASSERT_EQ(gWrites.size(), 1u);
    EXPECT_EQ(gWrites[0].value, elsewhere);
    EXPECT_EQ(gWrites[0].kind, 2);
    pt->entries[1].data = At(kTValues + 4);
    // The panel side's error comes back; a missing object and "all" set
    // write nothing.
    gWrites.clear();
    gWriteError = MgErr(7);
    EXPECT_EQ(CodeDCOToDSMsg(mT->ds, 1, nullptr), 7u);
    gWriteError = kMgErrNone;
    ReportCapture reports;
    gWrites.clear();
    EXPECT_EQ(CodeDCOToDSMsg(mT->ds, 2, nullptr), 1u);
    EXPECT_EQ(CodeDCOToDSMsg(mT->ds, -1, &given), 1u);
    EXPECT_EQ(CodeAuxMsg(mT->ds, 1, 1), uInt32(kMgErrNotSupported));
    EXPECT_TRUE(gWrites.empty());
}

// Before the entry checks the run procedure writes the listed outputs that
// changed and the conditional indicators the panel or the object asks for;
// a conditional indicator nobody asks for loses its change mark; an object
// flagged 8 is not written; stage 20 leaves the conditional list alone. An
// error sets status 16, is reported through the skipped-call procedure and
// ends its list.
TEST_F(DCOWriteTest, RunProcedureWritesTheOutputsBeforeTheEntryChecks) {
    auto* l = reinterpret_cast<DSLayout*>(At(kTLayout));
    // Output list: object 1; conditional list: object 0 (the block lies over
    // the two values, which only their addresses are read of here).
    const int32 objs[2] = {1, 0};
    std::memcpy(At(kTValues), objs, sizeof objs);
    l->w[kLayListOut] = 1;
    l->w[kLayListCond] = 1;
    l->w[kLayListTD] = kTValues;
    DSB(mT->ds)->layoutDone = 0;
    ASSERT_EQ(InitDSLayout(mT->ds), kMgErrNone);
    QE* eq = DSEntryQE(mT->ds);
    DSB(mT->ds)->callHasFlags = 1;
    struct Case {
        const char* what;
        int32 stage;
        uInt8 outChanged, panelActive, condRequest, condFlags;
        MgErr error;
        std::vector<int32> written;
        uInt8 condChangedAfter, status;
        int32 reported;
    } cases[] = {
        {"changed output and active panel", kRunStageWriteOutputs, 1, 1, 0, 0, kMgErrNone, {1, 0}, 1, 0, 0},
        {"unchanged output, write request", kRunStageWriteOutputs, 0, 0, 1, 0, kMgErrNone, {0}, 1, 0, 0},
        {"nobody asks: change mark cleared", kRunStageWriteOutputs, 0, 0, 0, 0, kMgErrNone, {}, 0, 0, 0},
        {"flagged 8 is not written", kRunStageWriteOutputs, 1, 1, 0, 8, kMgErrNone, {1}, 1, 0, 0},
        {"top level: no conditional list", kRunStageTopLevelOutputs, 1, 1, 1, 0, kMgErrNone, {1}, 1, 0, 0},
        {"an error sets status 16", kRunStageWriteOutputs, 1, 0, 0, 0, MgErr(7), {1}, 0, 16, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ExecDropInternalEvents();
        gWrites.clear();
        gWriteError = c.error;
        DSB(mT->ds)->status = 0;
        DSB(mT->ds)->panelActive1 = c.panelActive;
        mFP[1].changed = c.outChanged;
        mFP[0].changed = 1;
        mFP[0].updateByte = c.condRequest;
        mFP[0].flags = c.condFlags;
        eq->state = 0;
        eq->abortMark = 0;
        eq->stage = uInt8(c.stage);
        EXPECT_EQ(NormalVIRunProc(mT->ds, eq), uInt32(kRunResultContinue));
        std::vector<int32> written;
        for (const DCOWrite& w : gWrites)
            written.push_back(w.n);
        EXPECT_EQ(written, c.written);
        EXPECT_EQ(mFP[0].changed, c.condChangedAfter);
        EXPECT_EQ(DSB(mT->ds)->status, c.status);
        EXPECT_EQ(ExecPendingInternalEvents(), c.reported);
    }
    ExecDropInternalEvents();
    gWriteError = kMgErrNone;
    mFP[0].updateByte = 0;
    mFP[0].flags = 0;
    DSB(mT->ds)->panelActive1 = 0;
    DSB(mT->ds)->callHasFlags = 0;
}

// The default slot 15 reads an object's DCO value into its value slot (a
// pending value, mode 0): a control on the connector pane, not linked in
// place, has its parameter slot pointed back at its own place first; an
// indicator or a linked control keeps the slot it has; an object off the
// pane takes its place; a given value is the destination as it is.
TEST_F(DCOWriteTest, DefaultSlotTransfersIntoTheValueSlot) {
    ParamTable* pt = DSB(mT->ds)->params;
    ASSERT_NE(pt, nullptr);
    int32 given = 5;
    uInt8 elsewhere[4] = {};
    struct Case {
        const char* what;
        int32 n, connNum;
        uInt32 flags;
        void* value;
        const void* destination;
        const void* slotAfter;
    } cases[] = {
        {"control: slot pointed at its place", 0, 0, 0, nullptr, At(kTValues), At(kTValues)},
        {"control linked in place: slot kept", 0, 0, kFPInPlace, nullptr, elsewhere, elsewhere},
        {"indicator: slot kept", 1, 1, kFPOutput, nullptr, elsewhere, elsewhere},
        {"off the pane: its place", 1, -1, kFPOutput, nullptr, At(kTValues + 4), elsewhere},
        {"a value given", 0, 0, 0, &given, &given, elsewhere},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        gTransfers.clear();
        const int32 slot = c.n;
        pt->entries[slot].data = elsewhere;
        mFP[c.n].connNum = c.connNum;
        mFP[c.n].flags = c.flags;
        EXPECT_EQ(CodeDSToDCOMsg(mT->ds, c.n, c.value), 0u);
        ASSERT_EQ(gTransfers.size(), 1u);
        EXPECT_EQ(gTransfers[0].n, c.n);
        EXPECT_EQ(gTransfers[0].value, c.destination);
        EXPECT_EQ(gTransfers[0].kind, 0);
        EXPECT_EQ(pt->entries[slot].data, c.slotAfter);
        EXPECT_TRUE(gWrites.empty());
        mFP[c.n].connNum = c.n;
    }
    pt->entries[0].data = At(kTValues);
    pt->entries[1].data = At(kTValues + 4);
    mFP[0].flags = 0;
    mFP[1].flags = kFPOutput;
    // The panel side's error comes back; a missing object reads nothing.
    gTransferError = MgErr(7);
    EXPECT_EQ(CodeDSToDCOMsg(mT->ds, 1, nullptr), 7u);
    gTransferError = kMgErrNone;
    ReportCapture reports;
    gTransfers.clear();
    EXPECT_EQ(CodeDSToDCOMsg(mT->ds, 2, nullptr), 1u);
    EXPECT_EQ(CodeDSToDCOMsg(mT->ds, -1, &given), 1u);
    EXPECT_TRUE(gTransfers.empty());
}

// When the code leaves, stages 13 and 14 write the conditional indicators
// of the layout's list to their DCOs (an entry without its conditional mark
// is left) and transfer the listed outputs that changed. The first error
// sets status 16, is reported through the skipped-call procedure and ends
// the transfer; stage 13 then gives up the element, stage 14 goes on.
TEST_F(DCOWriteTest, RunProcedureTransfersTheIndicatorsOut) {
    auto* l = reinterpret_cast<DSLayout*>(At(kTLayout));
    // Output list: object 1; conditional list: object 0.
    const int32 objs[2] = {1, 0};
    std::memcpy(At(kTValues), objs, sizeof objs);
    l->w[kLayListOut] = 1;
    l->w[kLayListCond] = 1;
    l->w[kLayListTD] = kTValues;
    DSB(mT->ds)->layoutDone = 0;
    ASSERT_EQ(InitDSLayout(mT->ds), kMgErrNone);
    QE* eq = DSEntryQE(mT->ds);
    ReportCapture reports;
    struct Case {
        const char* what;
        int32 stage;
        uInt8 condMark, outChanged;
        MgErr writeError, transferError;
        std::vector<int32> written, transferred;
        uInt32 result;
        uInt8 status;
        int32 reported;
    } cases[] = {
        {"written and transferred", kRunStageTransferOut, 1, 1, kMgErrNone, kMgErrNone, {0}, {1}, 4, 0, 0},
        {"unchanged output stays", kRunStageTransferOut, 1, 0, kMgErrNone, kMgErrNone, {0}, {}, 4, 0, 0},
        {"entry without its mark left", kRunStageTransferOut, 0, 1, kMgErrNone, kMgErrNone, {}, {1}, 4, 0, 0},
        {"write error ends it", kRunStageTransferOut, 1, 1, MgErr(7), kMgErrNone, {0}, {}, 0, 16, 1},
        {"transfer error", kRunStageTransferOut, 1, 1, kMgErrNone, MgErr(9), {0}, {1}, 0, 16, 1},
        {"stage 14 goes on after an error", kRunStageTransferOutHilite, 1, 1, MgErr(7), kMgErrNone, {0}, {}, 4, 16, 1},
        {"stage 14 transfers", kRunStageTransferOutHilite, 1, 1, kMgErrNone, kMgErrNone, {0}, {1}, 4, 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ExecDropInternalEvents();
        gWrites.clear();
        gTransfers.clear();
        gWriteError = c.writeError;
        gTransferError = c.transferError;
        DSB(mT->ds)->status = 0;
        mFP[0].condMark = c.condMark;
        mFP[1].changed = c.outChanged;
        eq->state = 0;
        eq->abortMark = 0;
        eq->stage = uInt8(c.stage);
        EXPECT_EQ(NormalVIRunProc(mT->ds, eq), c.result);
        EXPECT_EQ(Objects(gWrites), c.written);
        EXPECT_EQ(Objects(gTransfers), c.transferred);
        // The output's transfer goes into its connector's slot.
        if (!gTransfers.empty()) {
            EXPECT_EQ(gTransfers[0].value, DSB(mT->ds)->params->entries[1].data);
        }
        EXPECT_EQ(DSB(mT->ds)->status, c.status);
        EXPECT_EQ(ExecPendingInternalEvents(), c.reported);
    }
    ExecDropInternalEvents();
    gWriteError = gTransferError = kMgErrNone;
    mFP[0].condMark = 0;
    mFP[1].changed = 0;
}

// Resuming passes every connector object whose parameter slot holds a value
// to its front-panel object and marks it changed; a connector without a
// value is left.
TEST_F(DCOWriteTest, ResumePassesTheConnectorsToThePanel) {
    ParamTable* pt = DSB(mT->ds)->params;
    ASSERT_NE(pt, nullptr);
    pt->entries[1].data = nullptr;
    mFP[0].changed = mFP[1].changed = 0;
    EXPECT_EQ(CodeResumeMsg(mT->ds), uInt32(uintptr_t(DSEntryQE(mT->ds))));
    EXPECT_EQ(Objects(gTransfers), std::vector<int32>{0});
    EXPECT_EQ(mFP[0].changed, 1);
    EXPECT_EQ(mFP[1].changed, 0);
    pt->entries[1].data = At(kTValues + 4);
    gTransfers.clear();
    EXPECT_EQ(CodeResumeMsg(mT->ds), uInt32(uintptr_t(DSEntryQE(mT->ds))));
    EXPECT_EQ(Objects(gTransfers), (std::vector<int32>{0, 1}));
    EXPECT_EQ(mFP[1].changed, 1);
    mFP[0].changed = mFP[1].changed = 0;
}

// The parameter table as compiled code reads it: flags at 12, the bytes
// "PTAB" at 20, the call record pointer at 24, the entries from 28 on; the
// assembler offsets agree. A table the engine makes keeps its call record
// in its own first three words.
static_assert(QX_PT_FLAGS == 12 && QX_PT_SIG == 20 && QX_PT_CALL == 24 && QX_PT_ENTRIES == 28);
static_assert(QX_PT_SIGNATURE == 0x42415450 && QX_PCR_REFNUM == 0 && QX_PCR_RESULT == 8);

TEST_F(LayoutTest, ParamTableHasTheLayoutCompiledCodeReads) {
    TestVI* t = MakeVI("ptab", {.entry = Code(QXT_Simple)});
    ASSERT_NE(t, nullptr);
    ParamTable* pt = DSB(t->ds)->params;
    ASSERT_EQ(reinterpret_cast<uInt8*>(pt), reinterpret_cast<uInt8*>(t->ds) + kTParams);
    const uInt8* bytes = reinterpret_cast<const uInt8*>(pt);
    EXPECT_EQ(std::memcmp(bytes + 20, "PTAB", 4), 0);
    ParamCallRecord* call = nullptr;
    std::memcpy(&call, bytes + 24, 4);
    EXPECT_EQ(call, &pt->own);
    EXPECT_EQ(static_cast<const void*>(call), static_cast<const void*>(bytes));
    void* first = nullptr;
    std::memcpy(&first, bytes + 28, 4);
    EXPECT_EQ(first, reinterpret_cast<uInt8*>(t->ds) + kTValues);
    uInt32 word = 0;
    std::memcpy(&word, bytes + 28 + 8 + 4, 4);
    EXPECT_EQ(word, kParamOutput);
    EXPECT_EQ(ParamTableBytes(2), 44);
    // A call starts with the call record's result cleared.
    call->result = 77;
    ASSERT_TRUE(RunToIdle(t));
    EXPECT_EQ(call->result, 0);
}

TEST_F(LayoutTest, InPlaceConnectorTakesTheOthersPointer) {
    TestVI* t = MakeVI("inplace", {.entry = Code(QXT_Simple)});
    ASSERT_NE(t, nullptr);
    auto* fp = reinterpret_cast<FPObjEntry*>(reinterpret_cast<uInt8*>(t->ds) + kTFP);
    fp[1].flags = kFPInPlace;
    fp[1].inPlaceConn = 0;
    DSB(t->ds)->layoutDone = 0;
    ASSERT_EQ(InitDSLayout(t->ds), kMgErrNone);
    ParamTable* pt = DSB(t->ds)->params;
    EXPECT_EQ(pt->entries[1].data, pt->entries[0].data);
    EXPECT_EQ(pt->entries[0].word, kParamOutput);
}

TEST_F(LayoutTest, ObjectListsShareOneBlock) {
    TestVI* t = MakeVI("lists", {.entry = Code(QXT_Simple)});
    ASSERT_NE(t, nullptr);
    uInt8* base = reinterpret_cast<uInt8*>(t->ds);
    auto* l = reinterpret_cast<DSLayout*>(base + kTLayout);
    // The two list words lie over the two values, which this VI's run leaves alone.
    const int32 objs[2] = {1, 0};
    std::memcpy(base + kTValues, objs, sizeof objs);
    l->w[kLayListOut] = 1;
    l->w[kLayListClear] = 1;
    l->w[kLayListTD] = kTValues;
    l->w[30] = 77;
    DSB(t->ds)->layoutDone = 0;
    ASSERT_EQ(InitDSLayout(t->ds), kMgErrNone);
    EXPECT_EQ(l->w[19], kTValues);
    EXPECT_EQ(l->w[24], kTValues + 4);
    EXPECT_EQ(l->w[22], 0);
    EXPECT_EQ(l->w[30], 0);
    // A call clears the change marks of the listed objects (list 23: object 0).
    auto* fp = reinterpret_cast<FPObjEntry*>(base + kTFP);
    fp[0].changed = 1;
    fp[1].changed = 1;
    ASSERT_TRUE(RunToIdle(t));
    EXPECT_EQ(fp[0].changed, 0);
    EXPECT_EQ(fp[1].changed, 1);
}

struct BadLayoutCase {
    const char* name;
    void (*breakIt)(QXDataSpaceHeader* ds, DSLayout* l, FPObjEntry* fp);
};

const BadLayoutCase kBadLayouts[] = {
    {"NoLayoutRecord", [](QXDataSpaceHeader* ds, DSLayout*, FPObjEntry*) { DSB(ds)->layoutOffset = 0; }},
    {"LayoutPastTheEnd", [](QXDataSpaceHeader* ds, DSLayout*, FPObjEntry*) { DSB(ds)->layoutOffset = kTSize - 8; }},
    {"ElementsOverTheLayout", [](QXDataSpaceHeader*, DSLayout* l, FPObjEntry*) { l->w[kLayElemCount] = 100; }},
    {"NegativeCount", [](QXDataSpaceHeader*, DSLayout* l, FPObjEntry*) { l->w[kLayRunByteCount] = -1; }},
    {"TableInTheHeader",
     [](QXDataSpaceHeader*, DSLayout* l, FPObjEntry*) {
         l->w[kLayNodeCount] = 1;
         l->w[kLayNodeTD] = 8;
     }},
    {"StartOutsideTheCode", [](QXDataSpaceHeader*, DSLayout* l, FPObjEntry*) { l->w[kLayStart] = 0x1000000; }},
    {"NegativeResume", [](QXDataSpaceHeader*, DSLayout* l, FPObjEntry*) { l->w[kLayResume] = -4; }},
    {"ValueOutsideTheData", [](QXDataSpaceHeader*, DSLayout*, FPObjEntry* fp) { fp[0].dataOffset = kTSize; }},
    {"CopyProcOutOfRange", [](QXDataSpaceHeader*, DSLayout*, FPObjEntry* fp) { fp[1].copyProcIdx = 17; }},
    {"OwnCopyRoutineOutsideTheCode",
     [](QXDataSpaceHeader*, DSLayout*, FPObjEntry* fp) {
         fp[1].copyProcIdx = 15;
         fp[1].copyRoutine = -1;
     }},
    {"NegativeListCount", [](QXDataSpaceHeader*, DSLayout* l, FPObjEntry*) { l->w[kLayListCond] = -2; }},
    {"ListsOverTheLayout",
     [](QXDataSpaceHeader*, DSLayout* l, FPObjEntry*) {
         l->w[kLayListHold] = 40;
         l->w[kLayListTD] = kTValues;
     }},
    {"ListNamesAMissingObject",
     [](QXDataSpaceHeader* ds, DSLayout* l, FPObjEntry*) {
         const int32 obj = 9;
         std::memcpy(reinterpret_cast<uInt8*>(ds) + kTValues, &obj, 4);
         l->w[kLayListOut] = 1;
         l->w[kLayListTD] = kTValues;
     }},
    {"FurtherTableInTheHeader",
     [](QXDataSpaceHeader*, DSLayout* l, FPObjEntry*) {
         l->w[kLayExtraDS] = 1;
         l->w[kLayExtraTD] = 12;
     }},
    {"ParamTableOverTheLayout", [](QXDataSpaceHeader*, DSLayout* l, FPObjEntry*) { l->w[kLayParamCount] = 1000; }},
};

class BadLayoutTest : public ExecTest, public ::testing::WithParamInterface<BadLayoutCase> {};

TEST_P(BadLayoutTest, MarksTheVICompileBadAndWritesNothing) {
    TestVI* t = MakeVI("bad", {.entry = Code(QXT_Simple)});
    ASSERT_NE(t, nullptr);
    // A fresh set-up with a broken record over a data area full of a pattern.
    uInt8* base = reinterpret_cast<uInt8*>(t->ds);
    std::memset(base + kTElems, 0xA5, kTFP - kTElems);
    std::memset(base + kTRun, 0xA5, 4);
    DSB(t->ds)->layoutDone = 0;
    DSB(t->ds)->params = nullptr;
    GetParam().breakIt(t->ds, reinterpret_cast<DSLayout*>(base + kTLayout), reinterpret_cast<FPObjEntry*>(base + kTFP));
    ReportCapture reports;
    EXPECT_NE(InitDSLayout(t->ds), kMgErrNone);
    EXPECT_TRUE(t->vi->viFlags & kVIFlagBrokenCode);
    std::vector<uInt8> elems(base + kTElems, base + kTFP);
    for (uInt8 b : elems)
        ASSERT_EQ(b, 0xA5);
    for (int i = 0; i < 4; ++i)
        EXPECT_EQ(base[kTRun + i], 0xA5);
    EXPECT_EQ(DSB(t->ds)->params, nullptr);
    // Such a VI does not run.
    EXPECT_NE(GoVI(t->ds), kMgErrNone);
}

INSTANTIATE_TEST_SUITE_P(Layouts, BadLayoutTest, ::testing::ValuesIn(kBadLayouts),
                         [](const auto& info) { return std::string(info.param.name); });

// ---- Copy procedures ----

struct BlockCase {
    int32 idx;
    int32 dataSize;
    int32 copied; // bytes that change
};
const BlockCase kBlocks[] = {{1, 0, 1}, {2, 0, 2}, {3, 0, 4},   {4, 0, 8},  {5, 0, 16},
                             {6, 0, 0}, {6, 3, 3}, {6, 32, 32}, {6, 40, 40}};

class CopyBlockTest : public ::testing::TestWithParam<BlockCase> {};

TEST_P(CopyBlockTest, CopiesExactlyItsBytes) {
    const BlockCase& c = GetParam();
    uInt8 from[64], to[64];
    for (int i = 0; i < 64; ++i) {
        from[i] = uInt8(i + 1);
        to[i] = 0xEE;
    }
    FPObjEntry fpe{};
    fpe.dataSize = c.dataSize;
    ASSERT_EQ(CopyProcCall(c.idx, nullptr, &fpe, from, to), kMgErrNone);
    for (int i = 0; i < 64; ++i)
        EXPECT_EQ(to[i], i < c.copied ? from[i] : 0xEE) << "byte " << i;
}

INSTANTIATE_TEST_SUITE_P(Blocks, CopyBlockTest, ::testing::ValuesIn(kBlocks));

class CopyHandleTest : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_EQ(MemInit(), kMgErrNone); }
    static UHandle Str(const char* s) {
        int32 n = int32(std::strlen(s));
        UHandle h = DSNewHandle(4 + n);
        std::memcpy(*h, &n, 4);
        std::memcpy(*h + 4, s, size_t(n));
        return h;
    }
    static std::string Text(UHandle h) {
        int32 n = 0;
        std::memcpy(&n, *h, 4);
        return std::string(reinterpret_cast<char*>(*h + 4), size_t(n));
    }
};

TEST_F(CopyHandleTest, InPlaceStringNeedsRoomInTheTarget) {
    FPObjEntry fpe{};
    UHandle src = Str("hello world");
    UHandle small = Str("hi");
    UHandle big = Str("0123456789abcdef");
    EXPECT_NE(CopyProcCall(13, nullptr, &fpe, &src, &small), kMgErrNone);
    EXPECT_EQ(Text(small), "hi");
    EXPECT_EQ(CopyProcCall(13, nullptr, &fpe, &src, &big), kMgErrNone);
    EXPECT_EQ(Text(big), "hello world");
    UHandle none = nullptr;
    EXPECT_EQ(CopyProcCall(13, nullptr, &fpe, &none, &big), kMgErrNone);
    DSDisposeHandle(src);
    DSDisposeHandle(small);
    DSDisposeHandle(big);
}

TEST_F(CopyHandleTest, InPlaceArrayNeedsRoomAndAValidSource) {
    FPObjEntry fpe{};
    fpe.dims = 1;
    fpe.elemSize = 4;
    UHandle src = DSNewHandle(4 + 12);
    int32 words[4] = {3, 10, 20, 30};
    std::memcpy(*src, words, sizeof words);
    UHandle small = DSNewHClr(8);
    UHandle big = DSNewHClr(32);
    EXPECT_NE(CopyProcCall(10, nullptr, &fpe, &src, &small), kMgErrNone);
    EXPECT_EQ(CopyProcCall(10, nullptr, &fpe, &src, &big), kMgErrNone);
    EXPECT_EQ(std::memcmp(*big, words, sizeof words), 0);
    // A dimension that claims more than the source holds is refused.
    int32 lie = 1000;
    std::memcpy(*src, &lie, 4);
    EXPECT_NE(CopyProcCall(10, nullptr, &fpe, &src, &big), kMgErrNone);
    EXPECT_NE(CopyProcCall(9, nullptr, &fpe, &src, &small), kMgErrNone);
    ReportCapture reports;
    UHandle none = nullptr;
    EXPECT_EQ(CopyProcCall(10, nullptr, &fpe, &none, &big), kMgErrNone);
    EXPECT_EQ(reports.Count("NULL source handle ??? why"), 1);
    EXPECT_EQ(CopyProcCall(17, nullptr, &fpe, &src, &big), kMgErrArg);
    DSDisposeHandle(src);
    DSDisposeHandle(small);
    DSDisposeHandle(big);
}

TEST_F(CopyHandleTest, ArrayOfStrings) {
    UHandle arr = DSNewHClr(4 + 8);
    int32 n = 2;
    std::memcpy(*arr, &n, 4);
    UHandle a = Str("alpha"), b = Str("beta");
    std::memcpy(*arr + 4, &a, 4);
    std::memcpy(*arr + 8, &b, 4);
    UHandle dst = nullptr;
    ASSERT_EQ(CopyArrayOfLStrs(&arr, &dst), kMgErrNone);
    ASSERT_NE(dst, nullptr);
    UHandle d0 = nullptr, d1 = nullptr;
    std::memcpy(&d0, *dst + 4, 4);
    std::memcpy(&d1, *dst + 8, 4);
    EXPECT_EQ(Text(d0), "alpha");
    EXPECT_EQ(Text(d1), "beta");
    EXPECT_NE(d0, a);
    // A null source disposes the target and leaves it null.
    UHandle none = nullptr;
    ASSERT_EQ(CopyArrayOfLStrs(&none, &dst), kMgErrNone);
    EXPECT_EQ(dst, nullptr);
    ReportCapture reports;
    EXPECT_EQ(CopyArrayOfLStrs(nullptr, &dst), kMgErrArg);
    EXPECT_EQ(reports.Count("NULL Arrays in CopyArrayOfLStrs"), 1);
    DSDisposeHandle(a);
    DSDisposeHandle(b);
    DSDisposeHandle(arr);
}

} // namespace
} // namespace qxtest
