// Timestamps as typed data: conversions between `AbsTime` and every numeric
// type, and the six timestamp operations that compiled VI code calls.
//
// AbsTime itself and the 128-bit integer helpers are in KQTime/AbsTime.h;
// AbsTimeFromDouble and AbsTimeToDouble (qxapi/abstime.h) and
// AbsTimeToLongDouble are the manager layer's (mgsource/time/KQTime.cpp). Numbers are passed by pointer with their type
// code (qxdata/td.h); a code whose low byte is 1..30 is a number, 0x54 a timestamp.
#pragma once

#include "KQTime/AbsTime.h"
#include "qxexport.h"
#include "qxtypes.h"

// The three constants the extended conversions use.
constexpr AbsTime kAbsTimeZero = {0, 0, 0, 0};
constexpr AbsTime kAbsTimeMax = {0, 0, 0, 0x7FFFFFFF};         // 0x7FFFFFFF00000000 s
constexpr AbsTime kAbsTimeMin = {0, 0, 0, int32(0x80000000u)}; // -2^63 s
// The largest representable value (2^63 - 2^-64 s).
constexpr AbsTime kAbsTimeLargest = {0xFFFFFFFFu, 0xFFFFFFFFu, 0xFFFFFFFFu, 0x7FFFFFFF};
// Seconds from 1904-01-01 to 1970-01-01 (UTC).
constexpr uInt32 kAbsTimeUnixEpochOffset = 2082844800u;

// The type code of a timestamp operand.
constexpr int32 kAbsTimeTypeCode = 0x54;

// An extended value (10 bytes) to a timestamp: the magnitude truncated to
// 2^-64 s; NaN, infinity and magnitudes of 2^63 s and more give kAbsTimeMin
// or kAbsTimeMax by sign; zero and denormals give zero.
void AbsTimeFromExt(const void* ext10, AbsTime* out);
// A timestamp to an extended value (10 bytes), the significand truncated.
void AbsTimeToExt(const AbsTime* t, void* ext10);
// A timestamp as extended seconds (magnitude's words summed, sign applied;
// mgsource/time/KQTime.cpp).
long double AbsTimeToLongDouble(const AbsTime* t);

extern "C" {
// direction non-zero: *t from the number at num of type; 0: the number from
// *t (I8, I16, U8, U16 clamp the whole seconds' low 32 bits; I32 and U32 take
// them as they are; SGL, DBL, EXT the value; any other type is reported and
// left alone).
QX_CALLBACK void ConvTime(AbsTime* t, int16 type, void* num, int32 direction) noexcept;
// dst = src + 1 s, and - 1 s (modulo 2^128).
QX_CALLBACK void IncTime(const AbsTime* src, AbsTime* dst) noexcept;
QX_CALLBACK void DecTime(const AbsTime* src, AbsTime* dst) noexcept;
// 1, 0 or -1 as x is above, equal to or below y (each a number or a
// timestamp by its type).
QX_CALLBACK int32 CmpTime(int32 xType, const void* x, int32 yType, const void* y) noexcept;
// dst = t + the number taken as seconds (through a double).
QX_CALLBACK void AddTime(const AbsTime* t, int16 type, const void* num, AbsTime* dst) noexcept;
// y a number: *out is the AbsTime x - y; y a timestamp: *out is the DBL x - y.
QX_CALLBACK void SubTime(const AbsTime* x, int16 yType, const void* y, void* out) noexcept;
}

struct GenCodeEntry;
// The registration list of the timestamp operations (slots 723-728).
const GenCodeEntry* TimestampGenCodeList(int32* count);
