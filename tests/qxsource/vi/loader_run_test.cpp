// VIs loaded through the real loader from the independent fixture builder's
// files run for real on the execution system: the code binder prepares each
// VI's code and readies its data space (code pointers, execution settings,
// layout), GoVI and TargetExecRun start the top VI on execution threads, the
// subVIs are entered through their VIEntry, the leaf adds its numbers and
// every VI of the hierarchy ends idle. From a folder and from a library
// archive; twice in a row; two callers of one subVI on an execution system
// of its own served in turn; a reentrant subVI's clone with the stored
// defaults; a VI whose data space has no room for its execution tables loads
// but is refused at run time. Every wait is bounded and paced by the main
// thread's wake event.

#include <atomic>
#include <chrono>
#include <functional>

#include "qxsource/exec/codebind.h"
#include "qxsource/exec/codemsgs.h"
#include "qxsource/exec/codeprocs.h"
#include "qxsource/exec/execapp.h"
#include "qxsource/exec/execsys.h"
#include "qxsource/exec/runctl.h"
#include "qxsource/exec/targetexec.h"
#include "qxsource/exec/vistate.h"
#include "qxsource/typeddata/gencode.h"
#include "tests/qxsource/vi/loaded_exec_fixture.h"
#include "tests/support/report_capture.h"
#include "tests/support/wait_until.h"

namespace {

using namespace qxtest;

using LoadedRun = LoadedExecFixture;

struct RunCase {
    const char* name;
    bool archive;
    bool viaTargetExecRun;
};

class LoadedHierarchyRun : public LoadedRun, public ::testing::WithParamInterface<RunCase> {};

TEST_P(LoadedHierarchyRun, TopRunsItsSubVIsToTheLeafsSumAndEveryVIEndsIdle) {
    const RunCase& c = GetParam();
    VIRec* top = nullptr;
    if (c.archive) {
        Put("hierarchy.qlb", FixtureFile("hierarchy.qlb"));
        top = Open("hierarchy.qlb/top.vi");
    } else {
        for (const char* n : {"top.vi", "mid.vi", "leaf.vi"})
            PutAt(n, FixtureFile(n));
        top = Open("top.vi");
    }
    ASSERT_NE(top, nullptr);
    VIRec* mid = InMemory("mid.vi");
    VIRec* leaf = InMemory("leaf.vi");
    ASSERT_NE(mid, nullptr);
    ASSERT_NE(leaf, nullptr);
    for (VIRec* v : {top, mid, leaf}) {
        SCOPED_TRACE(std::string(reinterpret_cast<const char*>(v->linkerName->text + 1), v->linkerName->text[0]));
        // Bound code, a table filled by the code's InitCodePtrs, the layout
        // placed: an empty parameter table and the start code in the code.
        EXPECT_EQ(v->execFlags & kExecFlagNoUsableCode, 0u);
        EXPECT_EQ(v->viFlags & kVIFlagBrokenCode, 0u);
        QXDataSpaceHeader* ds = DSHeader(v->mainDS);
        ASSERT_NE(DSProcs(ds), nullptr);
        EXPECT_NE(DSProcs(ds)->slot[kCPEntry], 0u);
        EXPECT_EQ(DSProcs(ds)->slot[kCPInitCodePtrs], ds->codeBlock + *reinterpret_cast<uInt32*>(ds->codeBlock));
        ASSERT_NE(DSB(ds)->params, nullptr);
        EXPECT_EQ(DSB(ds)->params->count, 0);
        EXPECT_EQ(DSB(ds)->codeBase, ds->codeBlock);
        EXPECT_GT(DSB(ds)->startCode, DSB(ds)->codeBase);
        EXPECT_EQ(GetVIEState(v), uInt32(kVIStateIdle));
    }
    EXPECT_EQ(DSWord(leaf->mainDS, 336), 0u); // no sum before the run
    for (int run = 1; run <= 2; ++run) {
        SCOPED_TRACE(run);
        ASSERT_EQ(c.viaTargetExecRun ? TargetExecRun(DSHeader(top->mainDS), 0, 0) : GoVI(DSHeader(top->mainDS)),
                  kMgErrNone);
        ASSERT_TRUE(PumpUntil([&] { return Idle(top) && Idle(mid) && Idle(leaf); }))
            << GetVIEState(top) << " " << GetVIEState(mid) << " " << GetVIEState(leaf);
        EXPECT_EQ(DSWord(leaf->mainDS, 336), 5u); // 2 + 3
        EXPECT_NE(DSC(DSHeader(leaf->mainDS))->changed[0] & 1, 0);
        DSC(DSHeader(leaf->mainDS))->changed[0] = 0;
        // The subVI links are free again: no owner in either VIEntry.
        EXPECT_EQ(DSEntry(DSHeader(mid->mainDS))->owner, nullptr);
        EXPECT_EQ(DSEntry(DSHeader(leaf->mainDS))->owner, nullptr);
    }
}

INSTANTIATE_TEST_SUITE_P(FromFolderAndArchive, LoadedHierarchyRun,
                         ::testing::Values(RunCase{"FolderGoVI", false, false},
                                           RunCase{"FolderTargetExecRun", false, true},
                                           RunCase{"ArchiveGoVI", true, false},
                                           RunCase{"ArchiveTargetExecRun", true, true}),
                         [](const ::testing::TestParamInfo<RunCase>& i) { return std::string(i.param.name); });

// Once its code is ready the VI's (empty) front-panel heap attaches to the
// main data space: without a panel the data space is active while the VI's
// panel is open, as the saved state says, and idle otherwise.
TEST_F(LoadedRun, TheMainDataSpaceFollowsThePanelAttachedAtLoad) {
    struct Case {
        const char* name;
        uInt32 viFlags2;
        uInt8 active;
    };
    for (const Case& c : {Case{"shown.vi", kVIFlag2Panel, 1}, Case{"hidden.vi", 0, 0}}) {
        SCOPED_TRACE(c.name);
        vf::ViSpec plan;
        plan.name = c.name;
        plan.state.viFlags2 = c.viFlags2;
        plan.conPane = vf::ParseTd("Func(0; 0 I32 'x', 0 I32 'y', 0 I32 'sum')");
        for (const char* t : {"I32", "I32", "I32", "Block(236)"}) {
            vf::DataElem e;
            e.type = vf::ParseTd(t);
            plan.data.push_back(e);
        }
        auto code = resfixture::LoadFile(std::string(VI_CODE_DIR) + "/add.bin");
        ASSERT_TRUE(code);
        plan.code = *code;
        PutVI(plan);
        VIRec* vi = Open(c.name);
        ASSERT_NE(vi, nullptr);
        ASSERT_EQ(vi->execFlags & kExecFlagNoUsableCode, 0u);
        QXDataSpaceHeader* ds = DSHeader(vi->mainDS);
        EXPECT_EQ(DSFrontPanel(ds), nullptr);
        EXPECT_EQ(DSB(ds)->panelActive1, c.active);
        EXPECT_EQ(DSB(ds)->panelActive2, c.active);
        EXPECT_EQ(DSB(ds)->debugBits & 1, c.active);
    }
}

TEST_F(LoadedRun, TheLeafRunsAtTopLevelAlone) {
    PutAt("leaf.vi", FixtureFile("leaf.vi"));
    VIRec* leaf = Open("leaf.vi");
    ASSERT_NE(leaf, nullptr);
    ASSERT_EQ(GoVI(DSHeader(leaf->mainDS)), kMgErrNone);
    ASSERT_TRUE(PumpUntil([&] { return Idle(leaf); }));
    EXPECT_EQ(DSWord(leaf->mainDS, 336), 5u);
}

TEST_F(LoadedRun, AReentrantSubVIRunsInTheCloneMadeForItsCaller) {
    // user.vi calls reentrant.vi (add code): the linker gives
    // the caller a parallel data space, readied for the code like the main
    // one, that starts with the VI's stored defaults (x 10, y 20), and the
    // call adds there.
    PutAt("reentrant.vi", FixtureFile("reentrant.vi"));
    vf::ViSpec plan;
    plan.name = "user.vi";
    vf::DataElem slot;
    slot.type = vf::ParseTd("U32");
    plan.data.push_back(slot);
    vf::DataElem tables;
    tables.type = vf::ParseTd("Block(236)");
    plan.data.push_back(tables);
    vf::SubVICall call;
    call.name = "reentrant.vi";
    call.conPane = vf::ParseTd("Func(0; 0 I32 'x', 0 I32 'y', 0 I32 'sum')");
    call.dsOffset = vf::DataOffsetOf(plan, 0);
    plan.subVIs.push_back(call);
    auto code = resfixture::LoadFile(std::string(VI_CODE_DIR) + "/caller.bin");
    ASSERT_TRUE(code);
    plan.code = *code;
    PutVI(plan);
    VIRec* user = Open("user.vi");
    ASSERT_NE(user, nullptr);
    VIRec* sub = InMemory("reentrant.vi");
    ASSERT_NE(sub, nullptr);
    const uInt32 slotWord = DSWord(user->mainDS, 328);
    ASSERT_NE(slotWord, 0u);
    auto clone = reinterpret_cast<UHandle>(uintptr_t(slotWord));
    ASSERT_NE(clone, sub->mainDS);
    QXDataSpaceHeader* cds = DSHeader(clone);
    EXPECT_EQ(cds->codeBlock, DSHeader(sub->mainDS)->codeBlock);
    ASSERT_NE(DSB(cds)->params, nullptr);
    EXPECT_EQ(DSB(cds)->codeBase, cds->codeBlock);
    EXPECT_EQ(DSWord(clone, 328), 10u);
    EXPECT_EQ(DSWord(clone, 332), 20u);
    EXPECT_EQ(DSWord(clone, 336), 0u);
    EXPECT_EQ(cds->typeMap, DSHeader(sub->mainDS)->typeMap);
    ASSERT_EQ(GoVI(DSHeader(user->mainDS)), kMgErrNone);
    ASSERT_TRUE(PumpUntil([&] { return Idle(user) && Idle(sub); }));
    EXPECT_NE(DSC(cds)->changed[0] & 1, 0);  // the clone ran the code
    EXPECT_EQ(DSWord(sub->mainDS, 336), 0u); // the main data space did not
    EXPECT_EQ(DSWord(clone, 336), 30u);
}

// Two top-level callers of one subVI that runs on an execution system of
// its own (instrument I/O; the callers run on the user-interface system):
// the first is inside, held there, while the second waits in the subVI's
// entry; once released, the subVI serves the second caller as well and both
// callers end.
TEST_F(LoadedRun, TwoCallersOfASubVIOnItsOwnSystemAreServedInTurn) {
    VIRec* a = nullptr;
    VIRec* b = nullptr;
    VIRec* held = nullptr;
    ASSERT_TRUE(OpenHeldCallers({{"heldcallerA.vi", &a}, {"heldcallerB.vi", &b}}, &held));
    QXDataSpaceHeader* hds = DSHeader(held->mainDS);
    ASSERT_EQ(DSWord(a->mainDS, 328), uInt32(uintptr_t(held->mainDS)));
    ASSERT_EQ(DSWord(b->mainDS, 328), uInt32(uintptr_t(held->mainDS)));
    EXPECT_EQ(DSB(hds)->esysChoice, 2);
    QE* aElem = RunIntoHeldCall(a, held);
    ASSERT_NE(aElem, nullptr);
    ASSERT_EQ(GoVI(DSHeader(b->mainDS)), kMgErrNone);
    auto* waiting = static_cast<ExecQ*>(DSEntry(hds)->waiting);
    ASSERT_TRUE(PumpUntil([&] { return ExecQCount(waiting) == 1; }));
    EXPECT_EQ(DSWord(held->mainDS, 332), 0u);
    HoldCalls(held, false);
    ASSERT_TRUE(PumpUntil([&] { return Idle(a) && Idle(b) && Idle(held); }, 10000))
        << "runs " << DSWord(held->mainDS, 332) << ", states " << GetVIEState(a) << " " << GetVIEState(b) << " "
        << GetVIEState(held);
    EXPECT_EQ(DSWord(held->mainDS, 332), 2u);
    EXPECT_EQ(DSEntry(hds)->owner, nullptr);
    EXPECT_EQ(ExecQCount(waiting), 0);
    EXPECT_EQ(DSEntryQE(hds)->state, 0);
    EXPECT_EQ(DSB(hds)->entered, 0);
}

// A running VI nobody holds is asked to go while its subVI (on a system of
// its own) holds the call and hands nothing back until released: the VI's
// run is reset, and since the reset does not end while the call is held
// (the fixture's caller passes no reset on to its subVI), the VI stays,
// marked pending, instead of being freed under the call. Once the call
// returns the run ends aborted, and the next purge takes the VI.
TEST_F(LoadedRun, ARunningVIWhoseRunDoesNotEndStaysUntilItHasEnded) {
    VIRec* a = nullptr;
    VIRec* held = nullptr;
    ASSERT_TRUE(OpenHeldCallers({{"heldcallerA.vi", &a}}, &held));
    QXDataSpaceHeader* hds = DSHeader(held->mainDS);
    QE* aElem = RunIntoHeldCall(a, held);
    ASSERT_NE(aElem, nullptr);
    ASSERT_TRUE(IsPurgeable(a));
    // The wait for the reset is bounded: it runs out while the call is held.
    SetResetWaitMs(100);
    ReportCapture reports;
    TryDisposeVI(a, 0, false);
    EXPECT_EQ(InMemory("heldcallerA.vi"), a);
    EXPECT_NE(a->execFlags & kExecFlagPendingDisposal, 0u);
    EXPECT_EQ(reports.Count("TryDisposeVI: the run did not end; the VI stays until it has"), 1);
    EXPECT_EQ(reports.Count("Disposing VI without calling Reset on it!"), 0);
    EXPECT_EQ(std::atomic_ref<QE*>(DSEntry(hds)->owner).load(), aElem);
    HoldCalls(held, false);
    ASSERT_TRUE(PumpUntil([&] { return Idle(a) && Idle(held); }));
    EXPECT_EQ(DSWord(held->mainDS, 332), 1u);
    PurgeUnusedVIs(false);
    EXPECT_EQ(InMemory("heldcallerA.vi"), nullptr);
}

// A data space whose layout record lies outside it (as a VI would have that
// leaves its tables no room) is refused at set-up and cannot run. (The record
// is moved after loading: compiled code that wrote past its data space to
// show this would corrupt the heap itself.)
TEST_F(LoadedRun, ALayoutRecordOutsideTheDataSpaceIsRefusedAndTheVICannotRun) {
    PutAt("noop.vi", FixtureFile("noop.vi"));
    VIRec* vi = Open("noop.vi");
    ASSERT_NE(vi, nullptr);
    QXDataSpaceHeader* ds = DSHeader(vi->mainDS);
    ASSERT_EQ(vi->viFlags & kVIFlagBrokenCode, 0u);
    DSB(ds)->layoutOffset = DSC(ds)->dsSize;
    DSB(ds)->layoutDone = 0;
    ReportCapture cap;
    EXPECT_NE(InitDSLayout(ds), kMgErrNone);
    EXPECT_NE(vi->viFlags & kVIFlagBrokenCode, 0u);
    bool reported = false;
    for (const CapturedReport& r : cap.Reports())
        reported = reported || r.message.find("no layout record inside the data space") != std::string::npos;
    EXPECT_TRUE(reported);
    EXPECT_NE(GoVI(ds), kMgErrNone);
    EXPECT_NE(GetVIEState(vi), uInt32(kVIStateRunning));
}

} // namespace
