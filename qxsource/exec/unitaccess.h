// Unit access records: one shared unit (a bus, a session, a device) used by
// clumps in turn. Waiters queue by priority instead of blocking a thread; a
// record may name an execution-system kind on which holders run.
#pragma once

#include "qxsource/exec/execrecords.h"
#include "qxtypes.h"

constexpr uInt32 kUnitAccessSig = QXSig('U', 'A', 'C', 'C');
constexpr int32 kUnitAccessMinSize = 20;

// The record's first 20 bytes; a creator may ask for more and use the rest.
struct UnitAccessRec {
    uInt32 sig;     //  0 "UACC" (0 after disposal)
    ThMutex lock;   //  4 "UnitRights", or none
    int32 kind;     //  8 execution-system kind 0..5, -1 none
    QE* holder;     // 12
    ExecQ* waiting; // 16
};
static_assert(sizeof(UnitAccessRec) == kUnitAccessMinSize);
static_assert(offsetof(UnitAccessRec, kind) == 8 && offsetof(UnitAccessRec, holder) == 12);

// Operations and results of UnitAccess.
enum : int32 { kUnitCancel = 0, kUnitAcquire = 1, kUnitRelease = 2 };
enum : int32 { kUnitHeld = 0, kUnitGiveUp = 1, kUnitMovedBack = 2, kUnitDone = 3 };

UnitAccessRec* NewUnitAccessEx(int32 size, int32 levels, int32 kind, bool withLock);
UnitAccessRec* NewUnitAccess(int32 kind);
void DisposeUnitAccess(UnitAccessRec* rec);
void UnitAccessReleaseWaiters(UnitAccessRec* rec);
// Elements waiting (for checks).
int32 UnitAccessWaiting(UnitAccessRec* rec);

extern "C" {
QX_CALLBACK int32 UnitAccess(UnitAccessRec* rec, QE* qe, int32 operation) noexcept;
}
