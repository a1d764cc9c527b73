// Numeric type codes as the manager layer reads them.
//
// The typed-data layer owns the full type-code table; the number routines of
// the manager layer (loading and storing through extended precision, number
// text, typed printf arguments) need only the numeric codes. They use the low
// four bits of a code, so enumeration codes (0x15..0x17) act as U8..U32 and
// unit-bearing codes (0x19..0x1E) as SGL..CXT.
#pragma once

#include <cstring>

#include "qxtypes.h"

enum NumTypeCode : int32 {
    kNumI8 = 1,
    kNumI16 = 2,
    kNumI32 = 3,
    kNumI64 = 4,
    kNumU8 = 5,
    kNumU16 = 6,
    kNumU32 = 7,
    kNumU64 = 8,
    kNumSGL = 9,
    kNumDBL = 10,
    kNumEXT = 11,
    kNumCSG = 12,
    kNumCDB = 13,
    kNumCXT = 14,
};

// Classes of NumTypeClass.
enum NumClass : int32 {
    kNumClassSigned = 0,
    kNumClassUnsigned = 1,
    kNumClassFloat = 2,
    kNumClassComplex = 3,
    kNumClassNone = 0x40,
};

// Size in bytes of each base type, indexed by the low four bits of the code.
inline constexpr int32 kNumTypeSize[16] = {0, 1, 2, 4, 8, 1, 2, 4, 8, 4, 8, 10, 8, 16, 20, 0};
inline constexpr int32 kNumTypeClass[16] = {kNumClassNone,     kNumClassSigned,   kNumClassSigned,   kNumClassSigned,
                                            kNumClassSigned,   kNumClassUnsigned, kNumClassUnsigned, kNumClassUnsigned,
                                            kNumClassUnsigned, kNumClassFloat,    kNumClassFloat,    kNumClassFloat,
                                            kNumClassComplex,  kNumClassComplex,  kNumClassComplex,  kNumClassNone};

// The base code (1..14) of a numeric code, 0 when the code is not numeric.
// Codes outside 1..30 and the codes whose low bits are 0 or 15 are not numeric.
constexpr int32 NumBaseType(int32 code) {
    if (code < 1 || code > 30) return 0;
    int32 base = code & 15;
    return (base == 0 || base == 15) ? 0 : base;
}
constexpr int32 NumTypeSize(int32 code) {
    return kNumTypeSize[NumBaseType(code)];
}
constexpr int32 NumTypeClass(int32 code) {
    return kNumTypeClass[NumBaseType(code)];
}
constexpr bool NumIsInteger(int32 code) {
    return NumTypeClass(code) <= kNumClassUnsigned;
}
constexpr bool NumIsComplex(int32 code) {
    return NumTypeClass(code) == kNumClassComplex;
}
// The real component type of a complex code (CSG -> SGL ...), other codes as they are.
constexpr int32 NumComponentType(int32 code) {
    int32 base = NumBaseType(code);
    return base >= kNumCSG ? base - 3 : base;
}
static_assert(NumTypeSize(0x19) == 4 && NumTypeSize(0x1E) == 20 && NumTypeSize(16) == 0);

// Typed access to packed integers, driven by the size and class tables: every
// integer load and store of the number routines goes through these two.
// The integer of base type base (I8..U64) at p, sign- or zero-extended to 64
// bits.
inline uInt64 NumLoadInteger(int32 base, const void* p) {
    const int32 size = kNumTypeSize[base];
    uInt64 v = 0;
    std::memcpy(&v, p, size_t(size));
    if (kNumTypeClass[base] == kNumClassSigned && size < 8 && (v >> (size * 8 - 1)) & 1) v |= ~uInt64(0) << (size * 8);
    return v;
}
// Stores the low bytes of v as an integer of base type base (I8..U64) at p.
inline void NumStoreInteger(int32 base, void* p, uInt64 v) {
    std::memcpy(p, &v, size_t(kNumTypeSize[base]));
}
