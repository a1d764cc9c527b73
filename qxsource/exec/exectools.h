// The execution system's watching tools share the clump loop's trace seam
// (execsys.h): this module's table hands each report to the profiler
// (trace-flag bit 0) and the trace tool (bit 1). The composition root
// installs it.
#pragma once

#include "qxsource/exec/execsys.h"
#include "qxsource/exec/exectraceseams.h"

extern const ExecTraceSeams kExecToolsTrace;
