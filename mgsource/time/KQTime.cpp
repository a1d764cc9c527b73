// Timestamps. Owns the conversions of AbsTime (64.64 fixed-point seconds
// since 1904-01-01 UTC) to and from FILETIME and local dates, and the
// pinning to the supported range, and the conversions to and from doubles.
// Those to and from the other numbers are the typed-data layer's
// (qxsource/typeddata/timestamp.cpp).
//
// Calls the platform clock for the current time and the time manager for
// local-time conversion (which takes "gLocalTimeRights"); holds no lock of
// its own. The 128-bit arithmetic is in include/KQTime/AbsTime.h: the 32-bit
// target has no native 128-bit integer, so products and shifts go word by
// word.

#include "mgsource/time/KQTime.h"

#include <cmath>
#include <cstdint>
#include <cstring>

#include "platform/clock.h"
#include "qxdata/timestamp.h"

namespace {

constexpr uInt32 kTicksPerSec = 10000000u; // FILETIME units per second
constexpr uInt64 kFileTimeMax = 0x7FFFFFFFFFFFFFFFull;
constexpr float64 kTwo32 = 4294967296.0;

AbsTime MakeAbsTime(int64 secs, uInt32 fracHi, uInt32 fracLo) {
    return AbsTime{fracLo, fracHi, uInt32(uInt64(secs)), int32(uInt64(secs) >> 32)};
}

int64 WholeSecs(const AbsTime& t) {
    return int64(uInt64(uInt32(t.secHi)) << 32 | t.secLo);
}

// Multiplies a non-negative 128-bit value by m in place; returns the bits
// that overflowed beyond 128 (non-zero means overflow).
uInt32 MulBy(I128* v, uInt32 m) {
    uInt64 carry = 0;
    for (uInt32& w : v->w) {
        uInt64 p = uInt64(w) * m + carry;
        w = uInt32(p);
        carry = p >> 32;
    }
    return uInt32(carry);
}

// Exact timestamp of a non-negative FILETIME offset from 1904, in 100-ns units.
I128 AbsFromUnits(uInt64 units) {
    uInt64 secs = units / kTicksPerSec;
    uInt64 rem = units % kTicksPerSec; // < 2^24
    // fraction = rem / 10^7 as 64 binary digits, long division word by word.
    uInt64 n1 = rem << 32;
    uInt32 fracHi = uInt32(n1 / kTicksPerSec);
    uInt64 n2 = (n1 % kTicksPerSec) << 32;
    uInt32 fracLo = uInt32(n2 / kTicksPerSec);
    return AsI128(MakeAbsTime(int64(secs), fracHi, fracLo));
}

uInt64 FileTimeValue(const QXFileTime& ft) {
    return uInt64(ft.high) << 32 | ft.low;
}

void SetFileTime(uInt64 v, QXFileTime* out) {
    out->low = uInt32(v);
    out->high = uInt32(v >> 32);
}

} // namespace

// ---- Doubles --------------------------------------------------------------------------

extern "C" void AbsTimeFromDouble(float64 secs, AbsTime* out) {
    if (!out) return;
    uInt64 bits;
    std::memcpy(&bits, &secs, sizeof bits);
    const bool negative = (bits >> 63) != 0;
    const int32 e = int32((bits >> 52) & 0x7FF);
    // Infinity and NaN, and (saturating rather than dropping the top bits)
    // every magnitude of 2^63 s or more: the ends of the range by sign.
    // -2^63 itself is the smallest timestamp exactly.
    if (e >= 1023 + 63) {
        *out = negative ? kAbsTimeMin : kAbsTimeLargest;
        return;
    }
    // The significand with its integer bit, scaled so that bit 64 is 1 s: a
    // shift by 1011 - e bits (right when positive).
    const int32 n = 1011 - e;
    if (n >= 128) { // zero, subnormals and magnitudes below 2^-116 s
        *out = kAbsTimeZero;
        return;
    }
    const uInt64 mant = (bits & 0x000FFFFFFFFFFFFFull) | (1ull << 52);
    I128 v = {{uInt32(mant), uInt32(mant >> 32), 0, 0}};
    I128Shift(&v, n, false);
    if (negative) I128Negate(&v);
    *out = AsAbsTime(v);
}

long double AbsTimeToLongDouble(const AbsTime* t) {
    I128 v = AsI128(*t);
    const bool negative = I128IsNegative(&v);
    if (negative) I128Negate(&v); // -2^63 stays itself: its words read unsigned are 2^63
    constexpr long double kTwo32L = 4294967296.0L;
    long double sum = (long double)v.w[0] / (kTwo32L * kTwo32L) + (long double)v.w[1] / kTwo32L + (long double)v.w[2] +
                      (long double)v.w[3] * kTwo32L;
    return negative ? -sum : sum;
}

extern "C" float64 AbsTimeToDouble(const AbsTime* t) {
    if (!t) return 0;
    return float64(AbsTimeToLongDouble(t));
}

extern "C" {

void AbsTimeNow(AbsTime* out) {
    if (!out) return;
    pl::FILETIME now;
    pl::GetSystemTimeAsFileTime(&now);
    const QXFileTime ft{now.dwLowDateTime, now.dwHighDateTime};
    FileTimeToAbsTime(&ft, out);
}

void GetFloat64Time(float64* out) {
    if (!out) return;
    AbsTime t;
    AbsTimeNow(&t);
    *out = AbsTimeToDouble(&t);
}

void FileTimeToAbsTime(const QXFileTime* ft, AbsTime* out) {
    if (!ft || !out) return;
    // Exact: whole seconds and a fraction of 10^-7 steps, no double rounding.
    uInt64 v = FileTimeValue(*ft);
    I128 r;
    if (v >= kFileTime1904) {
        r = AbsFromUnits(v - kFileTime1904);
    } else {
        r = AbsFromUnits(kFileTime1904 - v);
        I128Negate(&r);
    }
    *out = AsAbsTime(r);
}

void AbsTimeToFileTime(const AbsTime* t, QXFileTime* out) {
    if (!t || !out) return;
    I128 v = AsI128(*t);
    bool negative = I128IsNegative(&v);
    if (negative) I128Negate(&v); // the smallest value stays negative: pinned below
    uInt32 overflow = MulBy(&v, kTicksPerSec);
    // Round to the nearest 100 ns (half of the 64 fraction bits), so that a
    // FILETIME survives the trip through a timestamp whose fraction was cut.
    const I128 half{{0, 0x80000000u, 0, 0}};
    I128AddTo(&v, &half);
    // Whole units are the top 64 bits of the product.
    bool tooLarge = overflow != 0 || I128IsNegative(&v);
    uInt64 units = uInt64(v.w[3]) << 32 | v.w[2];
    uInt64 result;
    if (negative) {
        result = (tooLarge || units > kFileTime1904) ? 0 : kFileTime1904 - units;
    } else {
        result = (tooLarge || units > kFileTimeMax - kFileTime1904) ? kFileTimeMax : units + kFileTime1904;
    }
    SetFileTime(result, out);
}

float64 FileTimeToSecs(const QXFileTime* ft) {
    if (!ft) return 0;
    uInt64 v = FileTimeValue(*ft);
    if (v >= kFileTime1904) return float64(v - kFileTime1904) * 1e-7;
    return -float64(kFileTime1904 - v) * 1e-7;
}

void SecsToWin32FileTime(float64 secs, QXFileTime* out) {
    if (!out) return;
    AbsTime t;
    AbsTimeFromDouble(secs, &t); // infinite or NaN: the extremes by sign
    AbsTimeToFileTime(&t, out);
}

Bool32 AbsTimePinToRange(AbsTime* t) {
    if (!t) return 0;
    if (t->secHi < 0) {
        *t = AbsTime{0, 0, 0, 0};
        return 1;
    }
    int64 secs = WholeSecs(*t);
    if (secs > kAbsTimeMaxSecs || (secs == kAbsTimeMaxSecs && (t->fracHi || t->fracLo))) {
        *t = MakeAbsTime(kAbsTimeMaxSecs, 0, 0);
        return 1;
    }
    return 0;
}

Bool32 AbsTimeToLocalDate(const AbsTime* t, DateRec* d, float64* fraction) {
    if (!t || !d) return 0;
    // The fraction is always the non-negative part, so the whole seconds are
    // the floor even before 1904.
    int64 secs = WholeSecs(*t);
    float64 frac = float64(t->fracHi) / kTwo32 + float64(t->fracLo) / (kTwo32 * kTwo32);
    if (frac >= 1.0) frac = std::nextafter(1.0, 0.0); // x87 rounding of 1 - 2^-64
    if (secs < INT64_MIN + int64(kUnixEpochSecs1904) || !LocalDateFromUnix(secs - int64(kUnixEpochSecs1904), d)) {
        std::memset(d, 0, sizeof *d);
        if (fraction) *fraction = 0;
        return 0;
    }
    if (fraction) *fraction = frac;
    return 1;
}

MgErr LocalDateToAbsTime(const DateRec* d, float64 fraction, AbsTime* out) {
    if (!d || !out) return kMgErrArg;
    int64 unixSecs;
    if (!UnixFromLocalDate(d, &unixSecs)) return kMgErrArg;
    if (std::isnan(fraction) || std::isinf(fraction)) fraction = 0;
    float64 whole = std::floor(fraction);
    if (whole < -1e15 || whole > 1e15) return kMgErrArg;
    // Whole seconds stay in integers; only the fraction goes through doubles.
    int64 total = unixSecs + int64(kUnixEpochSecs1904) + int64(whole);
    AbsTime frac;
    AbsTimeFromDouble(fraction - whole, &frac); // 0 <= x < 1: seconds words 0
    *out = MakeAbsTime(total, frac.fracHi, frac.fracLo);
    return kMgErrNone;
}

} // extern "C"
