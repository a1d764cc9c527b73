// The StepHostSeams table stepping.cpp calls through, apart from its module's header (stepping.h).
#pragma once

#include "qxseams.h"
#include "qxsource/exec/stepping.h"

// What the host protocol and the front panel learn, installed by the
// composition root.
struct StepHostSeams {
    void (*nodeRuns)(QXDataSpaceHeader* ds, QE* qe, int32 node);
    void (*hiliteDelete)(QXDataSpaceHeader* ds, QE* qe);
    void (*nodeCleared)(QXDataSpaceHeader* ds, QE* qe, int32 node);
    void (*hiliteEmpty)(VIRec* vi);
    void (*fpUpdate)(QXDataSpaceHeader* ds, int32 kind);
    bool (*hostOwnsDS)(QXDataSpaceHeader* ds);
    // Every internal event the debugger posts, before it is queued.
    void (*posted)(int32 sub, QXDataSpaceHeader* ds, QE* qe, int32 a, int32 b);
    // The host redraws the debug state of a call (the VI's data space, its
    // caller's, the caller's node).
    void (*debugInvalidate)(UHandle caller, UHandle callee, int32 value);
};
// least table: no host, no front panel (nothing told, nothing owned)
extern QXSeam<StepHostSeams> gStepHostSeams;
