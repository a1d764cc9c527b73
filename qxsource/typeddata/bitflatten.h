// The bit-compacted form: a value packed into a vector of 32-bit words with
// no padding at all (a Boolean one bit, a number exactly its width, strings
// only their bytes, arrays only their elements, no counts). It serves
// external code that moves values through fixed-width registers or bit
// streams. Types travel in the word-array form of a descriptor (an int32
// count of int16 words, then the words), values in variants.
//
// Word vectors are handles of {int32 count; count native uint32 words}. Bit
// 0 is 0x80000000 of word 0; a value that fits one word is right-aligned in
// it.
#pragma once

#include "qxdata/td.h"
#include "qxexport.h"
#include "qxsource/typeddata/qxvariant.h"
#include "qxtypes.h"

// A descriptor in word-array form, checked (count within the handle, the
// standard form it encodes validated) and converted into a new DS pointer;
// 1 for a bad array, 2 when memory is short. Dispose with DSDisposePtr.
MgErr QxTDFromWordArray(UHandle tdWords, TD** out);

extern "C" {
// Packs the variant's contents into *words (allocated when null).
QX_EXPORT QX_CALLBACK MgErr BitwiseFlatten(int32 reserved, QxVariant** value, UHandle* words) noexcept;
// Unpacks words as a value of the type in tdWords into *value (a new
// variant when null); 1 when the type cannot be unpacked.
QX_EXPORT QX_CALLBACK MgErr BitwiseUnflatten(int32 reserved, UHandle words, UHandle tdWords,
                                             QxVariant** value) noexcept;
// Whether the type needs the bit-compacted form, and its size in words.
QX_EXPORT QX_CALLBACK MgErr TypeRequiresBitwiseFlatten(int32 reserved, UHandle tdWords, int32* needsIt,
                                                       int32* nWords) noexcept;
}
