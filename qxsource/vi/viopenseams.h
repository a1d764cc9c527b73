// What OpenInstrument (viopen.h) asks of the execution system above the VI
// floor: the run of a VI it opened, and the registration of a cleanup that
// runs when that run ends (qxseams.h).
#pragma once

#include "qxseams.h"
#include "qxtypes.h"

class VIRec;

struct VIOpenExecSeams {
    // Runs the VI (flags: the open's flag 0x100); 0 when it was started.
    MgErr (*run)(VIRec* vi, uInt32 flags);
    // Registers proc(vi) to run when the VI's run ends (mode as the
    // execution system's cleanups take it: kOpenCleanupAtRunEnd), or takes
    // back the registration of proc for vi (kOpenCleanupTakeBack). The
    // procedure is given null when the VI it was registered for has gone.
    MgErr (*setCleanupByName)(VIRec* vi, void (*proc)(void* arg), int32 mode);
};
constexpr int32 kOpenCleanupTakeBack = 0;
constexpr int32 kOpenCleanupAtRunEnd = 2;
// Least table: both answer 53, "not supported" (the VI is opened but not
// run).
extern QXSeam<VIOpenExecSeams> gVIOpenExecSeams;
