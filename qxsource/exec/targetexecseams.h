// The TargetExecSeams table targetexec.cpp calls through, apart from its module's header (targetexec.h).
#pragma once

#include "qxseams.h"
#include "qxsource/exec/targetexec.h"

// What the run command asks of the host protocol, remote panels and VI
// references, installed by the composition root.
struct TargetExecSeams {
    // The run mark of the VI reference the data space runs through: -1 when
    // it runs through none, 1 when that reference's run is active, else 0
    // (with claim, the reference is marked run-active in the same step).
    int32 (*viRefRun)(QXDataSpaceHeader* ds, bool claim);
    bool (*hostConnected)();
    bool (*hostOwnsDS)(QXDataSpaceHeader* ds);
    void (*hostDisconnect)(int32 flags);
    // Control state (0 none) of a remote-panel client serving the VI's panel.
    int32 (*remoteControl)(VIRec* vi);
    void (*remoteRun)(VIRec* vi);
    void (*remoteFreeRun)(VIRec* vi);
    void (*remoteActivity)(VIRec* vi);
};
// least table: no host, no remote panels, no references
extern QXSeam<TargetExecSeams> gTargetExecSeams;
