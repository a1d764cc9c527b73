// The compiled-code callback table and the code-generator options record.
//
// `GenCodeCallbackTable` is the array of 772 run-time routines that compiled
// VI code calls by index, followed by a sentinel word holding the table's own
// address. Its order is part of the compiled-code format. Every slot starts
// out holding a routine of its own that reports which slot was called and
// ends the engine (an empty slot is a compiler/engine mismatch); slots
// 630-632 answer 53 (not supported on this target). Modules put their
// routines in the slots their owners give through a registration list that
// InitGenCode (1) runs once.
//
// Routines in the table follow the compiled-code convention: extern "C",
// noexcept, QX_CALLBACK (the stack is realigned on entry), no struct results.
//
// The options record is read by the data-layout routines (AlignDatum) and the
// aligned block allocator: alignment setting 1 (packed), cache alignment from
// "i386_CacheAlign" (default 32), layout mode 0.
#pragma once

#include <cstddef>

#include "qxexport.h"
#include "qxtypes.h"

constexpr int32 kGenCodeSlotCount = 772;

// A routine address in the table (compiled code calls it with the slot's own
// arguments).
using GenCodeProc = void (*)();

extern "C" {
// 772 routines and the sentinel (the table's own address).
extern GenCodeProc GenCodeCallbackTable[kGenCodeSlotCount + 1];
}

// One entry of a module's registration list.
struct GenCodeEntry {
    int32 slot;
    GenCodeProc proc;
};

// Casts a routine of any signature to the table's routine type.
template <class F> GenCodeProc GenCodeProcOf(F* f) {
    return reinterpret_cast<GenCodeProc>(f);
}

// Puts a routine into a slot; 1 for a slot outside 0..771 or a null routine,
// 42 when the slot is already filled by another routine (reported).
MgErr GenCodeRegister(int32 slot, GenCodeProc proc);
// Registers a list (stops at the first failure and answers its code).
MgErr GenCodeRegisterList(const GenCodeEntry* entries, int32 count);
// The routine in a slot (null outside 0..771).
GenCodeProc GenCodeRoutineAt(int32 slot);
// Whether a slot holds a registered routine rather than its empty-slot
// reporter (or, for 630-632, the not-supported routine).
bool GenCodeSlotFilled(int32 slot);
// The empty-slot routine of a slot (for checks).
GenCodeProc GenCodeEmptySlotRoutine(int32 slot);

// The code-generator options record.
struct GenCodeOptions {
    int16 alignment; // 1 on this target: data is packed
    int16 reserved;
    int32 cacheAlign; // alignment of data-space blocks, "i386_CacheAlign"
    char platform[4]; // "i386"
    int32 errorFlags; // bit value 8: a patch error happened
    int32 cleared;
    int32 layoutMode; // 0 on this target
};
static_assert(offsetof(GenCodeOptions, alignment) == 0 && offsetof(GenCodeOptions, cacheAlign) == 4 &&
              offsetof(GenCodeOptions, platform) == 8 && offsetof(GenCodeOptions, errorFlags) == 12 &&
              offsetof(GenCodeOptions, cleared) == 16 && offsetof(GenCodeOptions, layoutMode) == 20 &&
              sizeof(GenCodeOptions) == 24);
constexpr int32 kGenCodeDefaultCacheAlign = 32;
constexpr int32 kGenCodePatchErrorFlag = 8;

// The one record (constant-initialised with the target's values, so that
// layout routines called before start-up see them).
const GenCodeOptions& GenCodeOptionsRec();
// Layout settings for checks of the other alignment rules; the target's
// values are (1, 0). Not used by the engine itself.
void GenCodeSetLayout(int16 alignment, int32 layoutMode);
void GenCodeSetErrorFlags(int32 flags);

// With start non-zero: makes the options record (reads "i386_CacheAlign"),
// and fills the table from every module's registration list; with 0: puts the
// empty-slot routines back. Idempotent. Answers the first registration error.
MgErr InitGenCode(int32 start);
// The start-up check of the table: a wrong sentinel ends the engine with
// "Callback table is out of sync". Answers true when the table is sound.
bool GenCodeTableIntact();
