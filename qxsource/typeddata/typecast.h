// The type-cast primitive: a value of one type reinterpreted as a value of
// another through its big-endian byte image (the flattened standard form,
// with a byte-swapping fast path for the simple fixed-size types).
//
//     TypeCast(types, srcOff, types, dstOff, &i32, &str, 0);   // I32 -> its 4 bytes
//
// Strings and arrays are passed as their handles (src) or handle variables
// (dst); scalars and clusters by address. Bit 22 of options selects the old
// 16-bit Boolean image.
#pragma once

#include "qxdata/td.h"
#include "qxexport.h"
#include "qxtypes.h"

constexpr uInt32 kTypeCastOldBooleans = 1u << 22;

// The cast between two stripped descriptors: 0, 1 (an image too short for
// an array of general elements, or a type that cannot be cast) or 2 (memory,
// or a size at or above 2^30 bytes).
MgErr TypeCastCore(const TD* srcTD, const void* src, const TD* dstTD, void* dst, int32 oldBooleans);

extern "C" {
// Slot 504. A null src resets the destination (handles freed, bytes zeroed).
QX_CALLBACK MgErr TypeCast(UHandle srcTypes, int32 srcOffset, UHandle dstTypes, int32 dstOffset, const void* src,
                           void* dst, uInt32 options) noexcept;
}

struct GenCodeEntry;
const GenCodeEntry* TypeCastGenCodeList(int32* count);
