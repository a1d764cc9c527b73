// The 128-bit timestamp and the integer arithmetic under it.
//
// AbsTime is 64.64 fixed-point seconds since 1904-01-01 00:00 UTC, held as
// four 32-bit words in memory order: fraction low, fraction high, seconds
// low, seconds high (signed). I128 is the same four words read as one
// two's-complement integer, least significant word first; the helpers below
// work on either through AsI128.
#pragma once

#include <cstring>

#include "qxtypes.h"

struct AbsTime {
    uInt32 fracLo;
    uInt32 fracHi;
    uInt32 secLo;
    int32 secHi;
};
static_assert(sizeof(AbsTime) == 16);

struct I128 {
    uInt32 w[4]; // w[0] least significant; w[3] holds the sign
};
static_assert(sizeof(I128) == 16);

inline I128 AsI128(const AbsTime& t) {
    I128 v;
    std::memcpy(&v, &t, sizeof v);
    return v;
}
inline AbsTime AsAbsTime(const I128& v) {
    AbsTime t;
    std::memcpy(&t, &v, sizeof t);
    return t;
}

// Copies the four words; returns the destination.
inline I128* I128Copy(I128* dst, const I128* src) {
    std::memcpy(dst, src, sizeof(I128));
    return dst;
}

inline bool I128IsNegative(const I128* v) {
    return (v->w[3] & 0x80000000u) != 0;
}

// Shifts by n bits: n below 0 to the left, above 0 to the right (filling
// with the sign bit when arithmetic is set). 128 or more bits clears the
// value, or fills it with the sign on an arithmetic right shift.
inline void I128Shift(I128* v, int32 n, bool arithmetic) {
    if (n == 0) return;
    const bool left = n < 0;
    const uInt32 count = left ? uInt32(-int64(n)) : uInt32(n);
    const uInt32 fill = (!left && arithmetic && I128IsNegative(v)) ? 0xFFFFFFFFu : 0;
    if (count >= 128) {
        for (uInt32& w : v->w)
            w = fill;
        return;
    }
    const uInt32 words = count / 32, bits = count % 32;
    uInt32 r[4];
    for (int32 i = 0; i < 4; ++i) {
        // Word i of the result draws on source words (i +/- words) and the one beside it.
        auto src = [&](int32 k) -> uInt32 { return (k >= 0 && k < 4) ? v->w[k] : fill; };
        if (left) {
            int32 k = i - int32(words);
            uInt32 hi = (k >= 0 && k < 4) ? v->w[k] : 0;
            uInt32 lo = (k - 1 >= 0 && k - 1 < 4) ? v->w[k - 1] : 0;
            r[i] = bits ? (hi << bits | lo >> (32 - bits)) : hi;
        } else {
            int32 k = i + int32(words);
            uInt32 lo = src(k), hi = src(k + 1);
            r[i] = bits ? (lo >> bits | hi << (32 - bits)) : lo;
        }
    }
    std::memcpy(v->w, r, sizeof r);
}

// acc += add, carrying across the words (modulo 2^128); returns acc.
inline I128* I128AddTo(I128* acc, const I128* add) {
    uInt64 carry = 0;
    for (int32 i = 0; i < 4; ++i) {
        uInt64 s = uInt64(acc->w[i]) + add->w[i] + carry;
        acc->w[i] = uInt32(s);
        carry = s >> 32;
    }
    return acc;
}

// acc -= sub, borrowing across the words (modulo 2^128); returns acc.
inline I128* I128SubFrom(I128* acc, const I128* sub) {
    uInt64 borrow = 0;
    for (int32 i = 0; i < 4; ++i) {
        uInt64 d = uInt64(acc->w[i]) - sub->w[i] - borrow;
        acc->w[i] = uInt32(d);
        borrow = (d >> 32) & 1;
    }
    return acc;
}

// Two's-complement negation (modulo 2^128).
inline void I128Negate(I128* v) {
    for (uInt32& w : v->w)
        w = ~w;
    I128 one{{1, 0, 0, 0}};
    I128AddTo(v, &one);
}

// Signed comparison: -1, 0 or 1.
inline int32 I128Cmp(const I128* a, const I128* b) {
    if (a->w[3] != b->w[3]) return int32(a->w[3]) < int32(b->w[3]) ? -1 : 1;
    for (int32 i = 2; i >= 0; --i)
        if (a->w[i] != b->w[i]) return a->w[i] < b->w[i] ? -1 : 1;
    return 0;
}
