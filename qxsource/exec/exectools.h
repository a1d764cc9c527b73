// The execution system's watching tools share the clump loop's trace seam:
// this module installs one set of hooks that hands each report to the
// profiler (trace-flag bit 0) and the trace tool (bit 1).
#pragma once

// Installs the hooks (idempotent); the profiler's and the trace tool's
// start-up call it.
void ExecToolsInstallHooks();
