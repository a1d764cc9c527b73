// The execution trace tool: records into the kernel's event log which
// elements are scheduled and run, which VIs are entered and left, and a
// description of every data space that took part, so that a viewer can
// rebuild a timeline. See tracetool.cpp for the locking rules.
#pragma once

#include "qxexport.h"
#include "qxsource/exec/execrecords.h"
#include "qxtypes.h"

// User-event codes of the trace tool.
constexpr uInt32 kTraceEvVI = 256;        // a VI entered or left (kind 1); logging off (kind 2, time stamp)
constexpr uInt32 kTraceEvScheduled = 258; // an element put on a run queue
constexpr uInt32 kTraceEvRun = 260;       // an element starts running
constexpr uInt32 kTraceEvDSGone = 262;    // buffer: a traced data space disposed
constexpr uInt32 kTraceEvAllDS = 264;     // buffer: every traced data space at switch-off
constexpr int32 kTraceBufferStep = 10000;
// The word of event 256 kind 1: the data space's trace identifier, with
// this bit when the VI is left.
constexpr uInt32 kTraceVIExitBit = 0x80000000u;

void TraceToolInit();
void TraceToolUninit();
extern "C" {
QX_EXPORT void TraceToolEnableLogging(int32 on);
}
bool TraceToolLogging();
bool TraceToolVITracing();

void TraceToolLogVIEvent(uInt32 word);
void TraceToolLogQEScheduled(QE* qe);
void TraceToolLogQERun(QE* qe);
// From the layout set-up and the disposal of a data space.
void TraceToolNoteDS(QXDataSpaceHeader* ds);
void TraceToolForgetDS(QXDataSpaceHeader* ds);
// The trace identifier of a noted data space (0 when not noted).
uInt32 TraceToolIdOf(QXDataSpaceHeader* ds);
int32 TraceToolTracedCount();
