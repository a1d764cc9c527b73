// C-text and number routines for external code and compiled VIs.
//
// Owns nothing but code: every routine is a pure function of its arguments.
// The character classes are fixed ASCII tables, never the C library's
// locale-dependent ones, so the answers stay the same whatever a library
// loaded into the process does to the locale. The NaN test asks the
// typed-data layer's float classifier (qxdata/numprims.h).
//
// No locks: nothing is shared.
#include "mgsource/text/ansi.h"

#include <cfloat>
#include <cmath>
#include <cstring>

#include "mgsource/text/numtypes.h"
#include "qxdata/numprims.h"

namespace {

inline uChar Byte(int32 c) {
    return uChar(c & 0xFF);
}

// The C library's tolower/toupper in the "C" locale.
inline uChar LowerByte(uChar c) {
    return (c >= 'A' && c <= 'Z') ? uChar(c + ('a' - 'A')) : c;
}
inline uChar UpperByte(uChar c) {
    return (c >= 'a' && c <= 'z') ? uChar(c - ('a' - 'A')) : c;
}

inline const uChar* Text(ConstCStr s) {
    static const uChar kEmpty = 0;
    return s ? reinterpret_cast<const uChar*>(s) : &kEmpty;
}

template <typename Lower> int32 Compare(ConstCStr a, ConstCStr b, int64 limit, Lower lower) {
    const uChar* p = Text(a);
    const uChar* q = Text(b);
    for (int64 i = 0; i < limit; ++i) {
        const int32 x = lower(p[i]), y = lower(q[i]);
        if (x != y) return x - y;
        if (!x) break;
    }
    return 0;
}

uChar Same(uChar c) {
    return c;
}

} // namespace

extern "C" {

int32 Abs(int32 n) noexcept {
    // The magnitude of the smallest int32 does not fit: it stays as it is.
    return n < 0 ? int32(0u - uInt32(n)) : n;
}
int32 Min(int32 a, int32 b) noexcept {
    return a < b ? a : b;
}
int32 Max(int32 a, int32 b) noexcept {
    return a > b ? a : b;
}

Bool32 IsDigit(int32 c) noexcept {
    const uChar b = Byte(c);
    return b >= '0' && b <= '9';
}
Bool32 IsAlpha(int32 c) noexcept {
    const uChar b = Byte(c);
    return (b >= 'a' && b <= 'z') || (b >= 'A' && b <= 'Z');
}
Bool32 IsPunct(int32 c) noexcept {
    const uChar b = Byte(c);
    return (b >= 33 && b <= 47) || (b >= 58 && b <= 64) || (b >= 91 && b <= 96) || (b >= 123 && b <= 126);
}
Bool32 IsLower(int32 c) noexcept {
    const uChar b = Byte(c);
    return UpperByte(b) != b;
}
Bool32 IsUpper(int32 c) noexcept {
    const uChar b = Byte(c);
    return LowerByte(b) != b;
}
int32 ToLower(int32 c) noexcept {
    return LowerByte(Byte(c));
}
int32 ToUpper(int32 c) noexcept {
    return UpperByte(Byte(c));
}

int32 StrLen(ConstCStr s) noexcept {
    return s ? int32(std::strlen(s)) : 0;
}

int32 StrCat(CStr dst, ConstCStr src) noexcept {
    if (!dst) return 0;
    const size_t n = std::strlen(dst);
    const size_t m = src ? std::strlen(src) : 0;
    std::memmove(dst + n, Text(src), m);
    dst[n + m] = 0;
    return int32(n + m);
}

CStr StrCpy(CStr dst, ConstCStr src) noexcept {
    if (!dst) return dst;
    const size_t m = src ? std::strlen(src) : 0;
    std::memmove(dst, Text(src), m);
    dst[m] = 0;
    return dst;
}

CStr QX_STDCALL lstrcpyA(CStr dst, ConstCStr src) noexcept {
    return StrCpy(dst, src);
}

CStr StrNCpy(CStr dst, ConstCStr src, int32 n) noexcept {
    if (!dst || n <= 0) return dst;
    const uChar* s = Text(src);
    int32 i = 0;
    for (; i < n && s[i]; ++i)
        dst[i] = char(s[i]);
    for (; i < n; ++i)
        dst[i] = 0;
    return dst;
}

int32 StrCmp(ConstCStr a, ConstCStr b) noexcept {
    return Compare(a, b, INT64_MAX, Same);
}
int32 StrNCmp(ConstCStr a, ConstCStr b, int32 n) noexcept {
    return n > 0 ? Compare(a, b, n, Same) : 0;
}

} // extern "C"

Bool32 IsInfDbl(double x) {
    uInt64 bits;
    std::memcpy(&bits, &x, sizeof bits);
    // Exponent all ones: infinity or NaN.
    return ((bits >> 52) & 0x7FF) == 0x7FF;
}

Bool32 IsNaNDbl(double x) {
    return ClassifyFloatNumber(&x, kNumDBL) == kQxFloatNaN;
}

double Log1p(double x) {
    const long double xe = x;
    const long double u = 1.0L + xe;
    if (u == 1.0L) return x;
    if (std::fabs(xe) > 0.75L) return double(std::log(u));
    // (1 + x) - 1 is the part of x that survived the rounding of 1 + x; the
    // quotient corrects the logarithm for what was lost.
    return double(xe * std::log(u) / (u - 1.0L));
}

Bool32 StrNEqual(ConstCStr a, ConstCStr b, int32 n) {
    return StrNCmp(a, b, n) == 0;
}

int32 CStrCaseCmp(ConstCStr a, ConstCStr b) {
    return Compare(a, b, INT64_MAX, LowerByte);
}
int32 CStrNCaseCmp(ConstCStr a, ConstCStr b, int32 n) {
    return n > 0 ? Compare(a, b, n, LowerByte) : 0;
}
