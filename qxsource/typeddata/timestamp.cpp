// Timestamps as typed data. Owns the conversions between `AbsTime` (signed
// 64.64 fixed-point seconds since 1904-01-01 UTC) and extended values and
// every numeric type (those to and from doubles are the manager layer's,
// mgsource/time/KQTime.cpp), and the timestamp operations that compiled
// code calls by slot (723 IncTime ... 728 SubTime).
//
// All arithmetic is two's complement on the four words (KQTime/AbsTime.h)
// and wraps modulo 2^128; conversions truncate the magnitude at 2^-64 s and
// saturate at the ends of the range. Numbers are read through the numeric
// loader of the floating-point helpers (mgsource/text/fpu.h), data through memcpy
// (operands lie in packed data spaces). Leaf routines: no state, no locks.
// Unsupported operand types are reported as debug warnings and answered
// with the documented fallback; nothing here fails.

#include "qxdata/timestamp.h"

#include <cmath>
#include <cstring>

#include "mgsource/debug/dbgtools.h"
#include "mgsource/text/fpu.h"
#include "mgsource/text/numtypes.h"
#include "mgsource/time/KQTime.h"
#include "qxsource/typeddata/gencode.h"

namespace {

constexpr I128 kOneSecond = {{0, 0, 1, 0}};

AbsTime Load(const void* p) {
    AbsTime t;
    std::memcpy(&t, p, sizeof t);
    return t;
}
void Store(void* p, const AbsTime& t) {
    std::memcpy(p, &t, sizeof t);
}

bool IsZero(const I128& v) {
    return (v.w[0] | v.w[1] | v.w[2] | v.w[3]) == 0;
}

// A type code whose low byte is a numeric code.
bool IsNumberType(int32 type) {
    int32 low = type & 0xFF;
    return low >= 1 && low <= 30;
}

// A number of any numeric type as a double (complex: the real part).
double NumberAsDouble(int32 type, const void* p) {
    long double re, im;
    LoadNumL(type & 0xFF, p, &re, &im);
    return double(re);
}

// The number at p of type as a timestamp (the conversion direction of
// ConvTime that reads a number).
AbsTime NumberToAbsTime(int32 type, const void* p) {
    AbsTime t;
    if (NumBaseType(type & 0xFF) == kNumEXT)
        AbsTimeFromExt(p, &t);
    else
        AbsTimeFromDouble(NumberAsDouble(type, p), &t);
    return t;
}

int32 ClampI32(int32 v, int32 lo, int32 hi) {
    return v < lo ? lo : v > hi ? hi : v;
}

// Brings an operand of CmpTime to a timestamp; an unknown type counts as 0.
AbsTime CmpOperand(int32 type, const void* p, const char* badTypeText) {
    if (IsNumberType(type)) return NumberToAbsTime(type, p);
    if (int16(type) == kAbsTimeTypeCode) return Load(p);
    DWarn("%s", badTypeText);
    return kAbsTimeZero;
}

} // namespace

// ---- Extended values ------------------------------------------------------------------

void AbsTimeFromExt(const void* ext10, AbsTime* out) {
    const uChar* e = static_cast<const uChar*>(ext10);
    uInt64 sig = 0;
    for (int32 i = 7; i >= 0; --i)
        sig = sig << 8 | e[i];
    const uInt16 word = uInt16(e[8] | e[9] << 8);
    const bool negative = (word & 0x8000) != 0;
    const int32 b = word & 0x7FFF;
    const int32 u = b - 16383;
    if (b == 0x7FFF || u >= 63) { // NaN, infinity, |x| >= 2^63 s
        *out = negative ? kAbsTimeMin : kAbsTimeMax;
        return;
    }
    if (b == 0) { // zero and denormals
        *out = kAbsTimeZero;
        return;
    }
    // 1.fraction with the integer bit moved to bit 64 + u: a left shift of
    // u + 1 from bit 63 (a right shift when u + 1 is negative).
    sig |= 0x8000000000000000ull;
    I128 v = {{uInt32(sig), uInt32(sig >> 32), 0, 0}};
    const int32 left = u + 1;
    if (left <= -128)
        v = {{0, 0, 0, 0}};
    else
        I128Shift(&v, -left, false);
    if (negative) I128Negate(&v);
    *out = AsAbsTime(v);
}

void AbsTimeToExt(const AbsTime* t, void* ext10) {
    I128 v = AsI128(*t);
    uChar* e = static_cast<uChar*>(ext10);
    if (IsZero(v)) {
        std::memset(e, 0, 10);
        return;
    }
    const bool negative = I128IsNegative(&v);
    if (negative) I128Negate(&v);
    int32 p; // the most significant set bit of the magnitude
    if (I128IsNegative(&v)) {
        p = 127; // -2^63 s: its own negation, exactly 2^127 as a magnitude
    } else {
        int32 word = 3;
        while (v.w[word] == 0)
            --word;
        p = word * 32 + 31 - __builtin_clz(v.w[word]);
    }
    I128Shift(&v, -(127 - p), false); // the top bit to bit 127
    const uInt64 sig = uInt64(v.w[3]) << 32 | v.w[2];
    const uInt16 word = uInt16((negative ? 0x8000 : 0) | (p - 64 + 16383));
    for (int32 i = 0; i < 8; ++i)
        e[i] = uChar(sig >> (8 * i));
    e[8] = uChar(word);
    e[9] = uChar(word >> 8);
}

// ---- Operations for compiled code ----------------------------------------------------

extern "C" {

void ConvTime(AbsTime* t, int16 type, void* num, int32 direction) noexcept {
    if (direction) {
        *t = NumberToAbsTime(type, num);
        return;
    }
    const AbsTime v = *t;
    const int32 base = NumBaseType(type & 0xFF);
    // The whole seconds (the floor of the time) truncated to 32 bits.
    const int32 low = int32(v.secLo);
    switch (base) {
    case kNumI8: {
        const int8 r = int8(ClampI32(low, -128, 127));
        std::memcpy(num, &r, 1);
        return;
    }
    case kNumI16: {
        const int16 r = int16(ClampI32(low, -32768, 32767));
        std::memcpy(num, &r, 2);
        return;
    }
    case kNumU8: {
        const uInt8 r = uInt8(ClampI32(low, 0, 255));
        std::memcpy(num, &r, 1);
        return;
    }
    case kNumU16: {
        const uInt16 r = uInt16(ClampI32(low, 0, 65535));
        std::memcpy(num, &r, 2);
        return;
    }
    case kNumI32:
    case kNumU32:
        std::memcpy(num, &v.secLo, 4);
        return;
    case kNumSGL: {
        const float32 r = float32(AbsTimeToLongDouble(&v));
        std::memcpy(num, &r, 4);
        return;
    }
    case kNumDBL: {
        const float64 r = float64(AbsTimeToLongDouble(&v));
        std::memcpy(num, &r, 8);
        return;
    }
    case kNumEXT:
        AbsTimeToExt(&v, num);
        return;
    default:
        DWarn("Conversion from timestamp to %d type not supported", int(type));
        return;
    }
}

void IncTime(const AbsTime* src, AbsTime* dst) noexcept {
    I128 v = AsI128(Load(src));
    I128AddTo(&v, &kOneSecond);
    Store(dst, AsAbsTime(v));
}

void DecTime(const AbsTime* src, AbsTime* dst) noexcept {
    I128 v = AsI128(Load(src));
    I128SubFrom(&v, &kOneSecond);
    Store(dst, AsAbsTime(v));
}

int32 CmpTime(int32 xType, const void* x, int32 yType, const void* y) noexcept {
    const I128 a = AsI128(CmpOperand(xType, x, "Bad xtype in CmpTime"));
    const I128 b = AsI128(CmpOperand(yType, y, "Bad ytype in CmpTime"));
    return I128Cmp(&a, &b);
}

void AddTime(const AbsTime* t, int16 type, const void* num, AbsTime* dst) noexcept {
    AbsTime addend;
    AbsTimeFromDouble(NumberAsDouble(type, num), &addend);
    I128 v = AsI128(Load(t));
    const I128 a = AsI128(addend);
    I128AddTo(&v, &a);
    Store(dst, AsAbsTime(v));
}

void SubTime(const AbsTime* x, int16 yType, const void* y, void* out) noexcept {
    I128 v = AsI128(Load(x));
    if (IsNumberType(yType)) {
        AbsTime sub;
        AbsTimeFromDouble(NumberAsDouble(yType, y), &sub);
        const I128 s = AsI128(sub);
        I128SubFrom(&v, &s);
        Store(out, AsAbsTime(v));
        return;
    }
    const I128 s = AsI128(Load(y));
    I128SubFrom(&v, &s);
    const AbsTime diff = AsAbsTime(v);
    const float64 r = float64(AbsTimeToLongDouble(&diff));
    std::memcpy(out, &r, 8);
}

} // extern "C"

const GenCodeEntry* TimestampGenCodeList(int32* count) {
    static const GenCodeEntry entries[] = {
        {723, GenCodeProcOf(&IncTime)}, {724, GenCodeProcOf(&DecTime)}, {725, GenCodeProcOf(&ConvTime)},
        {726, GenCodeProcOf(&CmpTime)}, {727, GenCodeProcOf(&AddTime)}, {728, GenCodeProcOf(&SubTime)},
    };
    *count = int32(sizeof entries / sizeof entries[0]);
    return entries;
}
