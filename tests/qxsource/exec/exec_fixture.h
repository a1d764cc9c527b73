// Shared set-up of the execution tests: managers started once, a fresh
// target root with the preference file per test, the execution system
// started with short bounds and no countdown thread (tests drive the tick),
// and VIs with data spaces built through the VI objects' API whose clumps are
// the assembly routines of exec_clumps.S.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "qxsource/exec/clumploop.h"
#include "qxsource/exec/codeprocs.h"
#include "qxsource/exec/execapp.h"
#include "qxsource/exec/execsys.h"
#include "qxsource/exec/runctl.h"
#include "qxsource/exec/vistate.h"
#include "qxsource/vi/viobj.h"
#include "tests/support/target_root.h"

extern "C" {
void QXT_CodeBase();
void QXT_CodeEnd();
void QXT_Simple();
void QXT_JoinEntry();
void QXT_CallerEntry();
void QXT_CallLoop();
void QXT_SubStart();
void QXT_SubrCallerEntry();
void QXT_SubrStart();
void QXT_Loop();
void QXT_TargetEntry();
void QXT_Mark();
void QXT_ChainStart();
}

namespace qxtest {

using ClumpHook = void (*)(QE* qe);

// The block right after the data-space header that the clumps use.
struct ExecTestData {
    int32 counter;
    int32 passes;
    int32 aborted;
    int32 joinHits;
    VIEntry* subEntry;
    int32 ranOn;
    QXCallRecord call;
    int32 yields;
    int32 gate;
    int32 skipped;
    ClumpHook hook;
    QE* peer;
    int32 spare;
    int32 done;
};
static_assert(offsetof(ExecTestData, joinHits) == 12 && offsetof(ExecTestData, call) == 24);
static_assert(offsetof(ExecTestData, yields) == 36 && offsetof(ExecTestData, hook) == 48);
static_assert(offsetof(ExecTestData, done) == 60 && sizeof(ExecTestData) == 64);

inline uInt32 Code(void (*f)()) {
    return uInt32(reinterpret_cast<uintptr_t>(f));
}

// Data-space layout of the test VIs (offsets from the header).
constexpr int32 kTData = 328;
constexpr int32 kTElems = 392; // 4 elements
constexpr int32 kTElemCount = 4;
constexpr int32 kTFP = kTElems + kTElemCount * 48; // 584, 2 objects
constexpr int32 kTParams = kTFP + 2 * 60;          // 704
constexpr int32 kTRun = kTParams + 28 + 2 * 8;     // 748
constexpr int32 kTValues = kTRun + 4;              // 752, two int32 values
constexpr int32 kTLayout = kTValues + 8;           // 760
constexpr int32 kTSize = kTLayout + 192;           // 952

struct VIOpts {
    int16 type = kVITypeVI;
    uInt16 priority = 1;
    uInt32 execSystem = 1; // 255: same as caller
    bool subroutine = false;
    uInt32 entry = 0;     // code-proc slot 16
    uInt32 start = 0;     // start code (entry element)
    int32 extraBytes = 0; // data-space bytes after the test layout (tables of the caller's own)
};

struct TestVI {
    VIRec* vi = nullptr;
    UHandle dsh = nullptr;
    QXDataSpaceHeader* ds = nullptr;
    CodeProcTable procs{};
    ExecTestData* data() const { return reinterpret_cast<ExecTestData*>(reinterpret_cast<uInt8*>(ds) + kTData); }
    QE* e1() const { return DSElement1(ds); }
    QE* elem(int32 i) const { return &DSB(ds)->elemTable[i]; }
    VIEntry* entry() const { return DSEntry(ds); }
    uInt32 state() const { return GetVIEState(vi); }
};

// Fills a layout record for the test layout (start code relative to the
// code base); the caller may break fields afterwards.
void FillTestLayout(QXDataSpaceHeader* ds, uInt32 startCode);

// The execution system's bounds of the tests: no countdown thread, waits
// long enough for a loaded machine.
ExecParams ExecTestParams();
// Makes a test VI (on the list of VIs in memory, never purged, its data
// space laid out and ready to run); owner keeps it, its maker disposes of
// the data spaces after the execution system is finished.
TestVI* MakeExecTestVI(const char* name, const VIOpts& opts, std::vector<std::unique_ptr<TestVI>>* owner);

class ExecTest : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;
    // Preference-file lines for this test ("key=value"), read by InitExec.
    virtual std::string Prefs() const { return ""; }
    virtual ExecParams Params() const;

    TestVI* MakeVI(const char* name, const VIOpts& opts);
    // Serves the main thread (posted run ends, the user-interface system)
    // until pred holds or the deadline passes; false on the deadline.
    bool PumpUntil(const std::function<bool()>& pred, int32 deadlineMs = 30000);
    bool RunToIdle(TestVI* t, int32 deadlineMs = 30000);

    std::unique_ptr<TempTargetRoot> mRoot;
    std::vector<std::unique_ptr<TestVI>> mVIs;
    bool mStarted = false;
};

// An execution test with the clock's countdown on and an interval that never
// runs out during the test: the main thread's event check rests in its
// hold-off between the passes that ask for it.
template <class Param> class CountdownExecTest : public ExecTest, public ::testing::WithParamInterface<Param> {
protected:
    ExecParams Params() const override {
        ExecParams p = ExecTestParams();
        p.countdown = true;
        return p;
    }
    std::string Prefs() const override { return "CDIntervalTicks=3600000\n"; }
};

// Waits (bounded) on a condition that other threads make true, sleeping on
// the main wake event between looks.
bool WaitFor(const std::function<bool()>& pred, int32 deadlineMs = 30000);

// A callee hook for races on one entry: counts the runs inside the callee at
// once (overlaps) and the runs that do not see the caller they serve as the
// entry's owner, linked as the call chain's link, with its call marked in
// progress (unlinked: an exit that cleared a caller's mark after handing the
// caller on could clear the mark of that caller's next call).
struct OneAtATimeCounts {
    std::atomic<int32> inside{0};
    std::atomic<int32> overlaps{0};
    std::atomic<int32> unlinked{0};
    void Reset() {
        inside = 0;
        overlaps = 0;
        unlinked = 0;
    }
};
extern OneAtATimeCounts gOneAtATime;
void OneAtATime(QE* qe);

} // namespace qxtest
