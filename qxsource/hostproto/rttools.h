// The host protocol's probe and profiling commands on the execution
// system's probes and profiler. Main thread (host-protocol handlers).
#pragma once

#include "qxtypes.h"

// Hooks a downloaded probe VI (its main data space probeDS) to the data
// space it watches; kMgErrArg without either.
MgErr RQXHookDownloadedProbe(UHandle probeDS, UHandle signalDS, int32 probeIndex, int32 probeData,
                             const uChar* probeBlock, int32 probeBlockSize, int32 loadAnyway);
// Appends the profiler's snapshot, in the current host's byte order, to
// handle (a DS handle of *size bytes).
MgErr RQXAppendProfileSnapshot(UHandle handle, int32* size);
