// The execution system's entries of the compiled-code callback table: run
// queues, the clump loop's scheduling and subVI calls, resets, per-thread
// info, hard waits, the default code procs and layout set-up, cleanup
// procedures, extra execution systems, unit access, library calls, script
// nodes and timed loops. Routines that are not already in the compiled-code
// convention get a thin entry of their own here.
//
// Calls: execsys, clumploop, codeprocs, runctl, vistate, unitaccess,
// extcall, scriptnode. No state, no lock.
#include "qxsource/exec/execgencode.h"

#include "qxsource/exec/clumploop.h"
#include "qxsource/exec/codemsgs.h"
#include "qxsource/exec/codeprocs.h"
#include "qxsource/exec/execsys.h"
#include "qxsource/exec/extcall.h"
#include "qxsource/exec/runctl.h"
#include "qxsource/exec/scriptnode.h"
#include "qxsource/exec/unitaccess.h"
#include "qxsource/exec/vistate.h"

namespace {

extern "C" {
QX_CALLBACK void QXGCEnqDeferredQE(QE* qe) noexcept {
    EnqDeferredQE(qe);
}
QX_CALLBACK void QXGCMergeAllDeferredQueues() noexcept {
    MergeAllDeferredQueues();
}
QX_CALLBACK void QXGCScheduleQE(QE* qe) noexcept {
    ScheduleQE(qe);
}
QX_CALLBACK void QXGCEnqPrRunQ(int32 esIndex, QE* qe) noexcept {
    EnqPrRunQ(esIndex, qe);
}
QX_CALLBACK int32 QXGCGetSetQXInfo(int32 selector, int32 value) noexcept {
    return GetSetQXInfo(selector, value);
}
QX_CALLBACK int32 QXGCHardWaitUntil(ExecContext* ctx, uInt32 target, uInt32 now) noexcept {
    return HardWaitUntil(ctx, target, now);
}
QX_CALLBACK int32 QXGCStartNewExtraESystem() noexcept {
    return StartNewExtraESystem();
}
QX_CALLBACK int32 QXGCStopExtraESystem(int32 index) noexcept {
    return StopExtraESystem(index);
}
}

} // namespace

const GenCodeEntry* ExecGenCodeList(int32* count) {
    static const GenCodeEntry kEntries[] = {
        {426, GenCodeProcOf(&QXGCEnqDeferredQE)},
        {427, GenCodeProcOf(&QXGCMergeAllDeferredQueues)},
        {429, GenCodeProcOf(&VIEntrance)},
        {430, GenCodeProcOf(&QXGCScheduleQE)},
        {431, GenCodeProcOf(&CondSchedClmp)},
        {432, GenCodeProcOf(&VIExit)},
        {434, GenCodeProcOf(&QXGCEnqPrRunQ)},
        {435, GenCodeProcOf(&ResetDSInsert)},
        {436, GenCodeProcOf(&UnitAccess)},
        {440, GenCodeProcOf(&QXGCGetSetQXInfo)},
        {442, GenCodeProcOf(&SubroutineEntrance)},
        {443, GenCodeProcOf(&SubroutineExit)},
        {444, GenCodeProcOf(&QXGCHardWaitUntil)},
        {445, GenCodeProcOf(&InstallDefaultCodeProcs)},
        {450, GenCodeProcOf(&ReportGeneratedCodeFailure)},
        {451, GenCodeProcOf(&InitDSLayout)},
        {455, GenCodeProcOf(&RTSetCleanupProc)},
        {456, GenCodeProcOf(&NoteVIHookCall)},
        {483, GenCodeProcOf(&WaitOnOccurrenceTimeout)},
        {484, GenCodeProcOf(&WaitOnOccurrence)},
        {604, GenCodeProcOf(&ScriptNodeExec)},
        {605, GenCodeProcOf(&ScriptServerCleanup)},
        {606, GenCodeProcOf(&ScriptServerInitNew)},
        {702, GenCodeProcOf(&CallExternalFunction)},
        {745, GenCodeProcOf(&MarkDataSpaceChanged)},
        {761, GenCodeProcOf(&QXGCStartNewExtraESystem)},
        {762, GenCodeProcOf(&QXGCStopExtraESystem)},
        {768, GenCodeProcOf(&TimedLoopWait)},
        {769, GenCodeProcOf(&TimedLoopSource)},
        {770, GenCodeProcOf(&TimedLoopActivate)},
        {771, GenCodeProcOf(&TimedLoopDeactivate)},
    };
    *count = int32(sizeof kEntries / sizeof kEntries[0]);
    return kEntries;
}
