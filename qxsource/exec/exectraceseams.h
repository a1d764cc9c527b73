// The ExecTraceSeams table execsys.cpp calls through, apart from its module's header (execsys.h).
#pragma once

#include "qxseams.h"
#include "qxsource/exec/execsys.h"

// Profiler and trace-tool seam: with profiling or tracing on, every
// context's trace flags follow (bit 0 profiling, bit 1 trace tool) and the
// clump loop reports each element it runs, stops and schedules to the
// watching tools' table (exectools.h), installed by the composition root.
struct ExecTraceSeams {
    void (*runs)(ExecContext* ctx, QE* qe, uInt32 flags);
    void (*stops)(ExecContext* ctx, QE* qe, uInt32 flags);
    void (*scheduled)(ExecContext* ctx, QE* qe, uInt32 flags);
    void (*profilerStopped)(); // profiling went off while a context had it on
};
extern QXSeam<ExecTraceSeams> gExecTraceSeams; // least table: no watching tools
