// Data operations by type: the default value of a type, the test for it,
// freeing and emptying the handles a value owns, giving back memory, deep
// copies (optionally to and from the old 16-bit Boolean form), resetting to
// the default, and scratch values on the caller's stack.
//
// Every operation walks a type descriptor recursively and acts on the value
// it describes; named wrappers are skipped and measurement data is reached
// through its flavour's operations (measuredata.h). Values are packed: handle
// variables and words inside them may lie at any address and are read and
// written through QxLoadHandle / QxStoreHandle and TDGetI32 / TDPutI32.
//
// Results: 0; 1 for a missing argument, a refused type or a preallocated
// string of the wrong room; 2 for exhausted memory, an array too large or a
// preallocated array of the wrong room. Refusals are reported (DWarn).
//
// Raw handles (code 0x31) are AZ handles that may come from outside: they
// are checked to be live handles of the zone before any use and otherwise
// reported and left alone.
#pragma once

#include <cstring>

#include "qxdata/td.h"
#include "qxexport.h"
#include "qxtypes.h"

struct PathRec;
using Path = PathRec**;

inline UHandle QxLoadHandle(const void* var) {
    UHandle h;
    std::memcpy(&h, var, sizeof h);
    return h;
}
inline void QxStoreHandle(void* var, UHandle h) {
    std::memcpy(var, &h, sizeof h);
}

// Flag of copydata2: Booleans go to (0x21 source) or come from (0x20 source)
// the old 16-bit form; Boolean arrays to and from the packed old form.
constexpr int32 kCopyOldBooleans = 1;

// ---- Defaults -----------------------------------------------------------------------

// The most one default value may hold beyond its DataSize bytes on the
// strength of its descriptor alone: the capacities of its bounded and fixed
// strings and arrays, nested ones included. A descriptor may be a peer's or a
// file's, and a few bytes of one can ask for gigabytes; past the allowance
// InflateDefData answers 2 before allocating anything. A parameter for tests
// and tuning; the default is below.
constexpr int32 kDefaultsAllowance = 16 << 20;
void DOSetDefaultsAllowance(int32 bytes);

// Writes the type's default over the DataSize bytes at data. On an error
// the block is left zero-filled, holding nothing.
MgErr InflateDefData(const TD* td, void* data);
// fillMissing 0: zero first, then allocate what the default needs;
// 1: only handle variables that are still null are filled.
MgErr InflateDefDataHelp(const TD* td, void* data, int32 fillMissing);
MgErr InflateMissingHandles(const TD* td, void* data);
// The TD lies at tdOffset in the block of types.
MgErr InflateMissingHandlesInBlock(UHandle types, int32 tdOffset, void* data);
bool IsDefaultDefaultValue(const TD* td, const void* data);

// ---- Freeing and shrinking -----------------------------------------------------------

// The walk behind the deflate family: frees (freeAll 1) or empties (0) the
// handles of the value at start whose parts begin before end; answers the
// bytes released.
int32 DeflateDataHelp(const TD* td, void* start, void* end, int32 freeAll);
// DeflateData over one value.
int32 DeflateValue(const TD* td, void* data);
// DeflateValue over count values laid back to back from data.
int32 DeflateValues(const TD* td, void* data, int32 count);
// Gives back memory held by the value; with keep only the walk happens.
int32 ShrinkData(const TD* td, void* start, void* end, int32 keep);

// ---- Copies --------------------------------------------------------------------------

// Deep copy into a destination that holds a valid value of td (handles are
// reused or resized).
MgErr copydata2(const TD* td, const void* src, void* dst, int32 flags);
MgErr CopyDataInBlock(UHandle types, int32 tdOffset, const void* src, void* dst, int32 flags);
// Copy into a zero-filled destination (fresh elements of an array): the
// destination first gets the type's default when the type has size limits.
MgErr CopyDataToZeroed(const TD* td, const void* src, void* dst);
// Long strings: the destination variable may lie at any address.
MgErr CopyLStrHandle(LStrHandle src, void* dstVar);
MgErr CopyBoundedLStr(LStrHandle src, void* dstVar, int32 bound);
MgErr CopyPathHandle(Path src, void* dstVar);
MgErr CopyAZHandle(UHandle src, void* dstVar);
MgErr CopyArrayData(const TD* arrayTD, UHandle src, void* dstVar, int32 flags);
MgErr ConvertBoolArray(const TD* arrayTD, UHandle src, void* dstVar);
// Packs (targetCode 0x20) or unpacks (0x21) count Booleans between 16-bit
// words (most significant bit first, each row of rowLength starting a new
// word) and bytes of 0 or 1.
MgErr ConvertBoolArrayElts(void* words, uChar* bytes, int32 count, int32 rowLength, int32 targetCode);

// ---- Reset ----------------------------------------------------------------------------

MgErr ResetToDefaultArrayData(const TD* arrayTD, void* handleVar);

// ---- Handle variables -----------------------------------------------------------------

// size 0 frees the handle and clears the variable; a null variable gets a
// new handle; otherwise the handle is resized.
MgErr DSSetHandleSizeOrFree(void* handleVar, int32 size);

// ---- Scratch values -------------------------------------------------------------------

// A temporary value of any type on the caller's stack: values up to 256
// bytes live in the inline buffer, larger ones in a zero-filled DS pointer.
struct ScratchData {
    int32 valid;
    uChar buffer[2048];
    void* data;
    const TD* td;
    int32 size;

    static constexpr int32 kInlineLimit = 256;

    ScratchData() : valid(0), data(nullptr), td(nullptr), size(0) {}
    ScratchData(const ScratchData&) = delete;
    ScratchData& operator=(const ScratchData&) = delete;
    ~ScratchData() { Release(0); }

    // size <= 0: DataSize of td. Sets valid when a block was obtained.
    void Init(const TD* type, int32 bytes);
    void* Ptr() const { return valid ? data : nullptr; }
    // Bytes released by the deflate (when asked); 1 when not valid.
    int32 Release(int32 deflate);
    int32 Free() { return Release(1); }
};

extern "C" {
// Exported for external code.
QX_EXPORT int32 DeflateData(const TD* td, void* start, void* end) noexcept;
QX_EXPORT int32 DeflateSubData(const TD* td, void* start, void* end) noexcept;
QX_EXPORT int32 DeflateSubData_Old(UHandle types, int32 tdOffset, void* start, void* end) noexcept;
QX_EXPORT MgErr CopyData(const TD* td, const void* src, void* dst) noexcept;
QX_EXPORT MgErr CopyString(LStrHandle src, LStrHandle* dst) noexcept;
QX_EXPORT MgErr ResetToDefaultData(const TD* td, void* data) noexcept;
}
