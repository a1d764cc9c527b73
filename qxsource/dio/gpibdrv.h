// The GPIB driver binding: "GPIB-32.DLL" loaded through the kernel loader on
// the first call, its entry points resolved by name on their own first calls,
// and the engine's copy of the driver's status after every wrapped call.
#pragma once

#include "qxexport.h"
#include "qxtypes.h"

// The driver's status word bit for an error; a wrapper whose entry cannot be
// reached answers it with iberr 0.
constexpr int32 kGpibStatusError = 0x8000;

// The engine's copy of the driver's status, written as one unit after every
// wrapped call: status word, error code, count and long count (the two
// counts both from the driver's long count).
struct GpibStatusCopy {
    int32 ibsta;
    int32 iberr;
    int32 ibcnt;
    int32 ibcntl;
};

// A consistent snapshot of the copy (never half of one call and half of
// another).
GpibStatusCopy GpibStatusGet();

// The address of an entry point of the driver, loading the driver first when
// needed; null when the driver is unusable or lacks the entry, the status
// copy then holding 0x8000, iberr 0 and the system error in both counts.
void* GpibResolve(const char* entryName);

// The driver's library handle, null while it is not loaded.
void* GpibDriverModule();

// Releases the driver and forgets every resolved entry, so that the next call
// loads it anew. Nothing in the engine unloads the driver while it runs; this
// is for tests and must not race with a wrapped call.
void GpibDriverRelease();

// The wrappers, Gpib followed by the entry's name: an ib-entry's wrapper
// answers the entry's own result (0x8000 when the entry cannot be reached,
// or -1 for ibfindA, ibfindW and ibdev, whose result is a descriptor), an
// IEEE 488.2 routine's the status
// word the call left, and the four per-thread wrappers pass the call straight
// on (when unreachable ThreadIbsta answers 0x8000, ThreadIberr 0 and the two
// counts the system error). Each answers what its own call read, never a copy
// another thread's call may have written since.
#define QX_GPIB_IB(name, params, args) int32 Gpib##name params;
#define QX_GPIB_4882(name, params, args) int32 Gpib##name params;
#define QX_GPIB_THREAD(name) int32 Gpib##name();
#include "qxsource/dio/gpibentries.h"
#undef QX_GPIB_IB
#undef QX_GPIB_4882
#undef QX_GPIB_THREAD
