// Shared set-up of the execution tests (see exec_fixture.h).

#include "tests/qxsource/exec/exec_fixture.h"
#include "tests/support/wait_until.h"

#include <chrono>
#include <cstring>
#include <thread>

#include "mgsource/memory/memory.h"
#include "mgsource/threads/occurmgr.h"
#include "mgsource/threads/thread.h"
#include "mgsource/time/timemgr.h"
#include "qxsource/vi/linkername.h"

namespace qxtest {

namespace {

// InitExec in each test's set-up relies on these managers already running. gtest runs this once
// before the first test, and a failed ASSERT leaves the later managers unstarted.
class ExecEnvironment : public ::testing::Environment {
public:
    void SetUp() override {
        ASSERT_EQ(MemInit(), kMgErrNone);
        ASSERT_EQ(ThInit(), kMgErrNone);
        ASSERT_EQ(TimeMgrInit(), kMgErrNone);
        ASSERT_EQ(InitOccurrences(), kMgErrNone);
    }
};
// gtest takes ownership of the environment, so it is not deleted here; registration happens during
// static initialisation.
const auto* gEnv = ::testing::AddGlobalTestEnvironment(new ExecEnvironment);

} // namespace

// Shared by the whole process, so counts carry over from one test to the next until Reset is
// called.
OneAtATimeCounts gOneAtATime;

void OneAtATime(QE* qe) {
    OneAtATimeCounts& n = gOneAtATime;
    // fetch_add returns the count before this run entered: a second run arriving while one is
    // inside reads 1 and is counted as an overlap.
    if (n.inside.fetch_add(1) != 0) n.overlaps.fetch_add(1);
    QE* owner = std::atomic_ref<QE*>(DSEntry(qe->ds)->owner).load();
    auto* r = owner ? static_cast<QXCallRecord*>(owner->callRecord) : nullptr;
    // A missing owner leaves r null, so this first test also guards the read of owner->ds.
    if (!r || qe->ds->callerDS != uInt32(uintptr_t(owner->ds)) ||
        !(std::atomic_ref<uInt32>(r->callFlags).load() & kCallInProgress))
        n.unlinked.fetch_add(1);
    for (int32 i = 0; i < 64; ++i)
        std::atomic_signal_fence(std::memory_order_seq_cst); // a little time inside
    n.inside.fetch_sub(1);
}

// Unlike PumpUntil this does not call ExecWBackground, so a condition that depends on work served
// there needs PumpUntil instead.
bool WaitFor(const std::function<bool()>& pred, int32 deadlineMs) {
    return WaitUntil(pred, deadlineMs, [] {
        ThEvent e = ExecMainWakeEvent();
        if (e)
            ThEventWaitTimeout(e, 5);
        else
            std::this_thread::yield();
    });
}

ExecParams ExecTest::Params() const {
    return ExecTestParams();
}

ExecParams ExecTestParams() {
    ExecParams p;
    p.countdown = false;
    p.threadStartWaitMs = 20000;
    p.finishWaitMs = 5000;
    p.idleWaitMs = 2000;
    p.resetWaitMs = 20000;
    return p;
}

void ExecTest::SetUp() {
    mRoot = std::make_unique<TempTargetRoot>();
    std::string prefs = Prefs();
    // Must be written before InitExec, which reads it.
    if (!prefs.empty()) WriteFile(mRoot->Host("C/kq-rt.ini"), "[qxrt]\n" + prefs);
    ASSERT_EQ(LinkerNamesInit(), kMgErrNone);
    VIObjInit();
    ExecSetParams(Params());
    ASSERT_EQ(InitExec(), kMgErrNone);
    // Reached only when every ASSERT above has passed, so TearDown does not finish a system that
    // failed to start.
    mStarted = true;
}

void ExecTest::TearDown() {
    if (mStarted) FinishExec();
    // VIs that a test moved out of mVIs are skipped here, since their data spaces go with their
    // own disposal.
    for (auto& t : mVIs)
        ExecDisposeDataSpace(t->ds);
    VIObjUninit();
    // Each data space points at the proc table inside its TestVI, so the records go only after the
    // data spaces.
    mVIs.clear();
    RunLinkerNameSweep();
    LinkerNamesUninit();
    mRoot.reset();
}

void FillTestLayout(QXDataSpaceHeader* ds, uInt32 startCode) {
    auto* l = reinterpret_cast<DSLayout*>(reinterpret_cast<uInt8*>(ds) + kTLayout);
    std::memset(l, 0, sizeof *l);
    l->w[kLayElemCount] = kTElemCount;
    l->w[kLayElemTD] = kTElems;
    l->w[kLayFPCount] = 2;
    l->w[kLayFPTD] = kTFP;
    l->w[kLayParamCount] = 2;
    l->w[kLayParamTD] = kTParams;
    l->w[kLayRunByteCount] = 4;
    l->w[kLayRunByteTD] = kTRun;
    const uInt32 base = Code(QXT_CodeBase);
    // Code offsets are relative to the base: with a base of 0x1000, a start at 0x1040 is stored as
    // 0x40. No start code gives 0.
    const int32 start = startCode ? int32(startCode - base) : 0;
    l->w[kLayStart] = start;
    l->w[kLayResume] = start;
    l->w[kLayRetry] = start;
    auto* fp = reinterpret_cast<FPObjEntry*>(reinterpret_cast<uInt8*>(ds) + kTFP);
    std::memset(fp, 0, 2 * sizeof *fp);
    fp[0] = {};
    fp[0].dataOffset = kTValues;
    fp[0].dataSize = 4;
    fp[0].connNum = 0;
    // Procedure 3 copies four bytes, which matches dataSize.
    fp[0].copyProcIdx = 3;
    fp[0].isControl = 1;
    fp[1].dataOffset = kTValues + 4;
    fp[1].dataSize = 4;
    fp[1].connNum = 1;
    fp[1].copyProcIdx = 3;
    fp[1].flags = kFPOutput;
    DSB(ds)->layoutOffset = kTLayout;
    DSC(ds)->dsSize = kTSize;
    DSB(ds)->codeBase = base;
    // The extra byte keeps the address of QXT_CodeEnd itself inside the code range.
    DSC(ds)->codeSize = int32(Code(QXT_CodeEnd) - base + 1);
}

TestVI* ExecTest::MakeVI(const char* name, const VIOpts& o) {
    return MakeExecTestVI(name, o, &mVIs);
}

TestVI* MakeExecTestVI(const char* name, const VIOpts& o, std::vector<std::unique_ptr<TestVI>>* owner) {
    auto t = std::make_unique<TestVI>();
    auto* vi = new VIRec;
    uChar p[256];
    // A length-prefixed name: the single length byte limits it to 255 characters.
    p[0] = uChar(std::strlen(name));
    std::memcpy(p + 1, name, p[0]);
    LinkerNameFindOrCreate(p, &vi->linkerName);
    LinkerNameAddRef(vi->linkerName);
    vi->viType = o.type;
    vi->priority = o.priority;
    vi->execSystem = o.execSystem;
    vi->eState = kVIStateIdle;
    if (o.subroutine) vi->viFlags |= kVIFlagSubroutinePriority;
    // The fixture owns its VIs and disposes of their data spaces itself: the
    // engine's posted closes and purges must leave them.
    vi->viFlags3 |= kVIFlag3NeverPurge;
    InsertVIInList(vi);
    t->vi = vi;
    t->dsh = NewVIDataSpace(vi, nullptr, kTSize + o.extraBytes - int32(kQXDataSpaceHeaderSize), false);
    if (!t->dsh) return nullptr;
    t->ds = DSHeader(t->dsh);
    // Counters, gate and hook in ExecTestData thus start at zero.
    std::memset(reinterpret_cast<uInt8*>(t->ds) + kQXDataSpaceHeaderSize, 0,
                size_t(kTSize + o.extraBytes) - kQXDataSpaceHeaderSize);
    if (ExecInitDataSpace(t->ds, o.subroutine) != kMgErrNone) return nullptr;
    // The table lives in the heap-allocated TestVI, so its address holds when the owning vector
    // grows or the pointer moves to another vector.
    t->ds->procTable = uInt32(reinterpret_cast<uintptr_t>(&t->procs));
    InstallDefaultCodeProcs(t->ds);
    // Set after the defaults, which would otherwise overwrite it; an entry of 0 leaves the slot
    // empty.
    t->procs.slot[kCPEntry] = o.entry;
    FillTestLayout(t->ds, o.start);
    if (InitDSLayout(t->ds) != kMgErrNone) return nullptr;
    // FillTestLayout set the size to kTSize, so the caller's extra bytes are added back once the
    // layout is built: 100 extra give 1052.
    DSC(t->ds)->dsSize = kTSize + o.extraBytes;
    // Systems above 5 become 255, which is passed on as -1 below: 7 gives 255 and then -1, while 3
    // stays 3 in both places.
    const uInt8 choice = uInt8(o.execSystem > 5 ? 255 : o.execSystem);
    DSB(t->ds)->esysChoice = choice;
    t->ds->priority = uInt8(o.priority);
    DSA(t->ds)->cachedESys = ESysIndexOf(o.priority, choice == 255 ? -1 : choice);
    owner->push_back(std::move(t));
    return owner->back().get();
}

bool ExecTest::PumpUntil(const std::function<bool()>& pred, int32 deadlineMs) {
    // One pass before the first look, so work already posted can satisfy pred without a wait.
    ExecWBackground();
    return WaitUntil(pred, deadlineMs, [] {
        ThEventWaitTimeout(ExecMainWakeEvent(), 5);
        ExecWBackground();
    });
}

bool ExecTest::RunToIdle(TestVI* t, int32 deadlineMs) {
    if (GoVI(t->ds) != kMgErrNone) return false;
    // Both conditions are needed: the VI's state alone does not show that its first element has
    // been released.
    return PumpUntil([&] { return t->state() == kVIStateIdle && t->e1()->state == 0; }, deadlineMs);
}

} // namespace qxtest
