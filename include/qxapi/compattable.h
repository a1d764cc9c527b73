// The compatibility routine table, as external code sees it.
//
// External code reaches the engine's services through one table of routine
// addresses at fixed slot numbers instead of linking against the exports by
// name. A library receives the table's address through its PatchQXRTGlobal
// entry (qxapi/loader.h) each time the engine resolves one of its functions;
// code resources find it in their header; the table is also exported under
// the name QXRTTable.
//
//     using StrLenProc = int32 (*)(ConstCStr);
//     int32 n = reinterpret_cast<StrLenProc>(table[18])("abc");   // 3
//
// Slot n holds the routine with that number for good: calling it is a plain
// call of the routine, in the C convention, with that routine's own
// arguments and result. A slot whose routine this engine does not offer holds
// a routine that reports the call and stops the engine.
//
// Slots 0..kQXRTTableSlots-1 are the contract. The kQXRTTableGuardSlots
// entries that follow them belong to the same object and each holds a
// routine that reports a call past the end of the table and answers 1 (bad
// argument), so that an index a little past the end is refused rather than
// called through whatever memory follows. QXRTTableLookup checks a slot
// number before anything is called.
#pragma once

#include "qxexport.h"
#include "qxtypes.h"

constexpr int32 kQXRTTableSlots = 1732;
constexpr int32 kQXRTTableGuardSlots = 316; // the table and its guard fill 2048 words

extern "C" {

// The table. Nothing writes it at run time.
QX_EXPORT extern void* const QXRTTable[kQXRTTableSlots + kQXRTTableGuardSlots];

// The routine in a slot, for code that takes a slot number from elsewhere:
// 0 and *routine set for a slot 0..1731; a slot outside the table is refused
// with a report, 1 and *routine null. A null routine pointer answers 1.
QX_EXPORT MgErr QXRTTableLookup(int32 slot, void** routine);

} // extern "C"
