// Entry-point records: a pool of up to 40 reentrant clones of one VI for
// calls from outside (external code, the event system, the VI Server's
// in-process calls), and the synchronous run of a reserved clone on the
// calling thread.
#pragma once

#include "qxsource/exec/execrecords.h"
#include "qxtypes.h"

struct ExecContext;
struct VIEntryPoint;

constexpr int32 kVIEntryMaxSlots = 40;
constexpr MgErr kVIEntryErrArg = 1018;
constexpr MgErr kVIEntryErrNoRef = 1026;
constexpr MgErr kVIEntryErrDisposed = 1122;

MgErr VIEntryCreate(VIEntryPoint** out, int32 viRef);
// Waits for a free clone (growing the pool through the main thread);
// 1018 when the record closes or a quit is requested while waiting.
MgErr VIEntryReserve(VIEntryPoint* rec, ParamTable** paramTableOut, int32* slotOut);
// 0, or 1122 when the release disposed a closing record.
MgErr VIEntryRelease(VIEntryPoint* rec, ParamTable* paramTable, int32 slot);
void VIEntryDispose(VIEntryPoint** recRef);
MgErr VIEntryRunInApp(QXDataSpaceHeader* ds, ExecContext* ctx, bool keepCallerMark);
// The data space and connector-pane type of a reserved slot.
UHandle VIEntrySlotDS(VIEntryPoint* rec, int32 slot);
void* VIEntryConnPane(VIEntryPoint* rec);
// For checks: clones in the pool, clones reserved, threads waiting.
int32 VIEntryCount(VIEntryPoint* rec);
int32 VIEntryInUse(VIEntryPoint* rec);
int32 VIEntryWaiters(VIEntryPoint* rec);
MgErr VIEntryError(VIEntryPoint* rec);

// Wakes every thread waiting for a clone or a context so that it looks at
// the quit request (ExecQuitRequested).
void VIEntryWakeAll();
