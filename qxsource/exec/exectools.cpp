// The clump loop's trace seam, shared by the watching tools: elements that
// start running stamp the profiler's clock and log event 260, elements that
// stop charge the profiler, scheduled elements log event 258. No state of
// its own; no locks. Each tool does nothing while it is off.
#include "qxsource/exec/exectools.h"

#include "qxsource/exec/execsys.h"
#include "qxsource/exec/exectraceseams.h"
#include "qxsource/exec/profiler.h"
#include "qxsource/exec/tracetool.h"

namespace {

void Runs(ExecContext*, QE* qe, uInt32 flags) {
    if (flags & 2u) TraceToolLogQERun(qe);
    if (flags & 1u) ProfTimeSwitch(nullptr, qe);
}

void Stops(ExecContext*, QE* qe, uInt32 flags) {
    if (flags & 1u) ProfTimeSwitch(qe, nullptr);
}

void Scheduled(ExecContext*, QE* qe, uInt32 flags) {
    if (flags & 2u) TraceToolLogQEScheduled(qe);
}

void ProfilerStopped() {}

} // namespace

constinit const ExecTraceSeams kExecToolsTrace{&Runs, &Stops, &Scheduled, &ProfilerStopped};
