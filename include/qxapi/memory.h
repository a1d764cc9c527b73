// The memory manager as external code calls it: the DS zone of relocatable
// handles for data passed between modules, the AZ zone of the application's
// lockable objects, pointer blocks, the failure record and the block
// primitives.
#pragma once

#include "qxexport.h"
#include "qxtypes.h"

// Statistics record filled by the zone checks (8 int32 in this order).
struct MemStatRec {
    int32 totFreeSize;
    int32 maxFreeSize;
    int32 nFreeBlocks;
    int32 totAllocSize;
    int32 maxAllocSize;
    int32 nPointers;
    int32 nUnlockedHdls;
    int32 nLockedHdls;
};

// The four allocation counters of a zone, read and replaced as a group.
struct MemCounters {
    int32 handlesAllocated;
    int32 pointersAllocated;
    int32 resizes;
    int32 moves;
};

// The failure record as MemGetFailure reports it: {tag, size, 0, 0}.
struct MemFailureInfo {
    int32 tag;
    int32 size;
    int32 reserved1;
    int32 reserved2;
};

extern "C" {

// DS zone: data of VIs' data spaces and data passed between modules.
QX_EXPORT UHandle DSNewHandle(int32 size);
QX_EXPORT UHandle DSNewHClr(int32 size);
QX_EXPORT MgErr DSDisposeHandle(UHandle h);
QX_EXPORT int32 DSGetHandleSize(UHandle h); // 3 for a dead handle
QX_EXPORT MgErr DSSetHandleSize(UHandle h, int32 size);
QX_EXPORT MgErr DSSetHSzClr(UHandle h, int32 size);
QX_EXPORT MgErr DSCopyHandle(UHandle* ph, UHandle src);
QX_EXPORT MgErr DSHandToHand(UHandle* ph);
QX_EXPORT MgErr DSSetHandleFromPtr(UHandle* ph, const void* p, int32 n);
QX_EXPORT MgErr DSSetHandleSizeOrNew(UHandle* ph, int32 n);
QX_EXPORT MgErr DSAppendHandle(UHandle src, UHandle dst);
QX_EXPORT MgErr DSAppendBytes(const void* p, UHandle dst, int32 n);
QX_EXPORT MgErr DSNewHandleFromBytes(const void* p, UHandle* ph, int32 n);
QX_EXPORT UHandle DSRecoverHandle(UPtr p);
QX_EXPORT MgErr DSCheckHandle(UHandle h);
QX_EXPORT MgErr DSCheckPtr(UPtr p);
QX_EXPORT int32 DSMaxMem(void);
QX_EXPORT MgErr DSMemStats(MemStatRec* stats);
QX_EXPORT MgErr DSHeapCheck(Bool32 print);
QX_EXPORT void DSGetMemCounters(MemCounters* c);
QX_EXPORT void DSSetMemCounters(const MemCounters* c);

// AZ zone: the application's own long-lived objects (lockable).
QX_EXPORT UHandle AZNewHandle(int32 size);
QX_EXPORT UHandle AZNewHClr(int32 size);
QX_EXPORT MgErr AZDisposeHandle(UHandle h);
QX_EXPORT int32 AZGetHandleSize(UHandle h); // -1 for a dead handle
QX_EXPORT MgErr AZSetHandleSize(UHandle h, int32 size);
QX_EXPORT MgErr AZSetHSzClr(UHandle h, int32 size);
QX_EXPORT MgErr AZHandToHand(UHandle* ph);
QX_EXPORT MgErr AZSetHandleFromPtr(UHandle* ph, const void* p, int32 n);
QX_EXPORT MgErr AZSetHandleSizeOrNew(UHandle* ph, int32 n);
QX_EXPORT MgErr AZHandleAssign(UHandle* ph, UHandle src);
QX_EXPORT MgErr AZHandleToDS(UHandle* ph);
QX_EXPORT MgErr AZAppendHandle(UHandle src, UHandle dst);
QX_EXPORT MgErr AZAppendBytes(const void* p, UHandle dst, int32 n);
QX_EXPORT MgErr AZNewHandleFromBytes(const void* p, UHandle* ph, int32 n);
QX_EXPORT MgErr AZHLock(UHandle h);
QX_EXPORT MgErr AZHUnlock(UHandle h);
QX_EXPORT int32 AZHGetFlags(UHandle h);
QX_EXPORT MgErr AZHSetFlags(UHandle h, int32 flags);
QX_EXPORT MgErr AZHPurge(UHandle h);
QX_EXPORT MgErr AZHNoPurge(UHandle h);
QX_EXPORT UHandle AZRecoverHandle(UPtr p);
QX_EXPORT MgErr AZCheckHandle(UHandle h);
QX_EXPORT MgErr AZCheckPtr(UPtr p);
QX_EXPORT int32 AZMaxMem(void);
QX_EXPORT MgErr AZMemStats(MemStatRec* stats);
QX_EXPORT MgErr AZHeapCheck(Bool32 print);
QX_EXPORT void AZSetZoneName(const char* name);
QX_EXPORT void AZScheduleIdleCheck(void);
QX_EXPORT void AZGetMemCounters(MemCounters* c);
QX_EXPORT void AZSetMemCounters(const MemCounters* c);

// Pointer blocks (the DS and AZ families are one and the same).
QX_EXPORT UPtr DSNewPtr(int32 size);
QX_EXPORT UPtr DSNewPClr(int32 size);
QX_EXPORT MgErr DSDisposePtr(UPtr p);
QX_EXPORT UPtr AZNewPtr(int32 size);
QX_EXPORT UPtr AZNewPClr(int32 size);
QX_EXPORT MgErr AZDisposePtr(UPtr p);

QX_EXPORT MgErr MemHeapCheckAll(void);

// The failure record: the first failed allocation of a run.
QX_EXPORT int32 MemRecordFailure(int32 size, int32 tag);
QX_EXPORT Bool32 MemGetFailure(MemFailureInfo* info);
QX_EXPORT MgErr MemReportFailure(int32 index, int32 flags);
QX_EXPORT void MemClearFailure(void);
QX_EXPORT void MemDisposeAlertTexts(void);
QX_EXPORT int32 MemGetFailureTag(void);

// Block primitives (overlap-safe copy, exchange, zero fill).
QX_EXPORT void MoveBlock(const void* src, void* dst, int32 n);
QX_EXPORT void SwapBlock(void* a, void* b, int32 n);
QX_EXPORT void ClearMem(void* p, int32 n);
// Forward byte copy; the blocks must not overlap.
QX_EXPORT void MoveNonOverLapBlock(const void* src, void* dst, int32 n);

} // extern "C"
