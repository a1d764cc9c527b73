// Execution in the application's life: start-up (InitExec) and shutdown
// (FinishExec after the cleanup procedures) and the main loop's background
// step (posted run requests, then the user-interface execution system). Runs
// of VIs go through the target execution behaviour (targetexec).
//
// Calls: execsys, clumploop, runctl, vistate. Main thread only.
#include "qxsource/exec/execapp.h"

#include "qxsource/exec/clumploop.h"
#include "qxsource/exec/execsys.h"
#include "qxsource/exec/runctl.h"
#include "qxsource/exec/vistate.h"
#include "qxsource/vi/viobj.h"

MgErr ExecAppInit() {
    return InitExec();
}

void ExecAppShutdown() {
    if (!ExecInitialised()) return;
    RTRunCleanupProcs(nullptr);
    FinishExec();
}

int32 ExecWBackground() {
    if (!ExecInitialised()) return 0;
    ExecServeInternalEvents(64);
    int32 r = ExecBackgroundStep();
    return r == 2 || ExecPendingInternalEvents() > 0 ? 2 : 0;
}
