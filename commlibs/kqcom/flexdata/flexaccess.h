// Converting reads of a flex value's scalar data: the rules every typed
// getter of a flex value container follows, on a type code and its data.
//
//     int32 n;
//     KQResult r = QXFlexReadLong(code, data, &n); // S_OK, mismatch or overflow
//
// data holds at least QXFlexFixedSize(code) bytes of a validated value. An
// unlisted source answers kDISP_E_TYPEMISMATCH, a value outside the target's
// range kDISP_E_OVERFLOW; both with a zero (false) output. Integer sources
// are sign- or zero-extended by their own kind, float sources truncated
// toward zero; a float that is not a number is outside every range. No
// state.
#pragma once

#include "kqcom/kqcom.h"

constexpr KQResult kDISP_E_TYPEMISMATCH = int32(0x80020005u);
constexpr KQResult kDISP_E_OVERFLOW = int32(0x8002000Au);

// 0x0102, 0x0202 and 0x0300: nonzero is true.
KQResult QXFlexReadBoolean(uInt16 code, const uChar* data, int32* out);
KQResult QXFlexReadLong(uInt16 code, const uChar* data, int32* out);
KQResult QXFlexReadULong(uInt16 code, const uChar* data, uInt32* out);
KQResult QXFlexReadInt64(uInt16 code, const uChar* data, int64* out);
KQResult QXFlexReadUInt64(uInt16 code, const uChar* data, uInt64* out);
KQResult QXFlexReadDouble(uInt16 code, const uChar* data, double* out);
// A real source gives its double and imaginary 0; 0x0403 and 0x0501 both
// parts; 0x0600 answers S_OK and leaves both outputs as they were.
KQResult QXFlexReadComplexSingle(uInt16 code, const uChar* data, float* re, float* im);
KQResult QXFlexReadComplexDouble(uInt16 code, const uChar* data, double* re, double* im);
