// Floating-point unit helpers: the thread's x87 state, the powers-of-ten
// table, exact conversion between extended values and decimal records, and
// loading and storing every numeric type through extended precision, and
// the float classifier (ClassifyFloatNumber, exported; qxdata/numprims.h).
//
// Calls nothing but the C library's maths. Keeps no mutable state: the
// powers-of-ten table is constant, built from correctly rounded literals so
// that its entries do not carry the error of repeated multiplication.
//
// Decimal records are rounded exactly: the value is written as a ratio of two
// big integers P / Q (its binary significand and exponent against the power of
// ten of the last digit kept), the quotient is estimated from the leading bits
// and corrected by exact remainders. This keeps the largest and smallest
// extended values and denormals correct to the last digit, where scaling in
// extended precision would be off by a few units.

#include "mgsource/text/fpu.h"

#include <cfenv>
#include <climits>
#include <cmath>

#include "mgsource/text/numtypes.h"
#include "qxdata/numprims.h"

namespace {

constexpr long double kPow10Table[kPow10TableSize] = {1e0L,  1e1L,   1e2L,   1e4L,   1e8L,    1e16L,   1e32L,
                                                      1e64L, 1e128L, 1e256L, 1e512L, 1e1024L, 1e2048L, 1e4096L};

// 10^k for 0 <= k <= 8191 as a product of table entries (k below 28 is exact).
long double Pow10Abs(int32 k) {
    if (k < 28) {
        // 5^27 < 2^64: these are exact in extended precision.
        long double p = 1.0L;
        long double base = 10.0L;
        for (int32 b = k; b; b >>= 1) {
            if (b & 1) p *= base;
            base *= base;
        }
        return p;
    }
    long double p = 1.0L;
    for (int32 i = 0; i < kPow10TableSize - 1; ++i)
        if (k & (1 << i)) p *= kPow10Table[i + 1];
    return p;
}

// ---- Big integers for exact rounding -------------------------------------
// Little-endian 32-bit limbs; large enough for 5^4970 * 2^64 and 2^16500.
constexpr int32 kBigLimbs = 560;

struct Big {
    uInt32 w[kBigLimbs];
    int32 n; // limbs in use; w[n-1] != 0 unless n == 0

    void Set64(uInt64 v) {
        w[0] = uInt32(v);
        w[1] = uInt32(v >> 32);
        n = w[1] ? 2 : (w[0] ? 1 : 0);
    }
    void Trim() {
        while (n > 0 && w[n - 1] == 0)
            --n;
    }
    void MulSmall(uInt32 m) {
        uInt64 carry = 0;
        for (int32 i = 0; i < n; ++i) {
            uInt64 t = uInt64(w[i]) * m + carry;
            w[i] = uInt32(t);
            carry = t >> 32;
        }
        if (carry) w[n++] = uInt32(carry);
    }
    void MulPow5(int32 k) {
        // 5^13 is the largest power of five below 2^32.
        while (k >= 13) {
            MulSmall(1220703125u);
            k -= 13;
        }
        static constexpr uInt32 kPow5[13] = {1,     5,      25,      125,     625,      3125,     15625,
                                             78125, 390625, 1953125, 9765625, 48828125, 244140625};
        if (k) MulSmall(kPow5[k]);
    }
    void ShiftLeft(int32 bits) {
        if (n == 0 || bits == 0) return;
        int32 limbs = bits / 32;
        int32 rem = bits % 32;
        if (rem) {
            uInt32 carry = 0;
            for (int32 i = 0; i < n; ++i) {
                uInt32 v = w[i];
                w[i] = (v << rem) | carry;
                carry = v >> (32 - rem);
            }
            if (carry) w[n++] = carry;
        }
        if (limbs) {
            for (int32 i = n - 1; i >= 0; --i)
                w[i + limbs] = w[i];
            for (int32 i = 0; i < limbs; ++i)
                w[i] = 0;
            n += limbs;
        }
    }
    int32 BitLength() const {
        if (n == 0) return 0;
        return (n - 1) * 32 + (32 - __builtin_clz(w[n - 1]));
    }
    // The top 64 bits as an integer, with the bit position of their lowest bit.
    uInt64 Top64(int32* shift) const {
        int32 len = BitLength();
        if (len <= 64) {
            *shift = 0;
            uInt64 v = 0;
            for (int32 i = n - 1; i >= 0; --i)
                v = (v << 32) | w[i];
            return v;
        }
        int32 s = len - 64;
        *shift = s;
        uInt64 v = 0;
        for (int32 bit = 0; bit < 64; bit += 32) {
            // Gather 32 bits starting at s + bit.
            int32 pos = s + bit;
            int32 limb = pos / 32, off = pos % 32;
            uInt64 lo = w[limb] >> off;
            if (off && limb + 1 < n) lo |= uInt64(w[limb + 1]) << (32 - off);
            v |= (lo & 0xFFFFFFFFu) << bit;
        }
        return v;
    }
};

int32 Compare(const Big& a, const Big& b) {
    if (a.n != b.n) return a.n < b.n ? -1 : 1;
    for (int32 i = a.n - 1; i >= 0; --i)
        if (a.w[i] != b.w[i]) return a.w[i] < b.w[i] ? -1 : 1;
    return 0;
}

// a -= b; requires a >= b.
void Subtract(Big& a, const Big& b) {
    int64 borrow = 0;
    for (int32 i = 0; i < a.n; ++i) {
        int64 t = int64(a.w[i]) - (i < b.n ? b.w[i] : 0) - borrow;
        borrow = t < 0;
        a.w[i] = uInt32(t + (borrow << 32));
    }
    a.Trim();
}

// out = b * m (m below 2^64).
void MulBy64(Big& out, const Big& b, uInt64 m) {
    uInt32 lo = uInt32(m), hi = uInt32(m >> 32);
    out.n = b.n + 2;
    for (int32 i = 0; i < out.n; ++i)
        out.w[i] = 0;
    for (int32 pass = 0; pass < 2; ++pass) {
        uInt32 f = pass ? hi : lo;
        if (!f) continue;
        uInt64 carry = 0;
        for (int32 i = 0; i < b.n; ++i) {
            uInt64 t = uInt64(b.w[i]) * f + out.w[i + pass] + carry;
            out.w[i + pass] = uInt32(t);
            carry = t >> 32;
        }
        for (int32 i = b.n + pass; carry; ++i) {
            uInt64 t = uInt64(out.w[i]) + carry;
            out.w[i] = uInt32(t);
            carry = t >> 32;
        }
    }
    out.Trim();
}

struct DivResult {
    uInt64 quotient; // floor(P / Q); UINT64_MAX when it does not fit
    int32 roundUp;   // 1 when the quotient rounds up (to nearest, ties to even)
};

// floor(P / Q) for a quotient below 2^63, and the direction of rounding.
// Clobbers P.
DivResult DivideRound(Big& P, const Big& Q, Big& T) {
    int32 ps = 0, qs = 0;
    uInt64 pt = P.Top64(&ps), qt = Q.Top64(&qs);
    long double est = std::ldexp((long double)pt / (long double)qt, ps - qs);
    if (!(est < 9.2e18L)) return {UINT64_MAX, 0};
    uInt64 q = est < 1 ? 0 : uInt64(est);
    MulBy64(T, Q, q);
    // The estimate is within a unit or two of the quotient; correct it exactly.
    for (int32 guard = 0; Compare(T, P) > 0 && guard < 8; ++guard) {
        --q;
        Subtract(T, Q);
    }
    Subtract(P, T); // P is now the remainder
    for (int32 guard = 0; Compare(P, Q) >= 0 && guard < 8; ++guard) {
        ++q;
        Subtract(P, Q);
    }
    P.ShiftLeft(1);
    int32 c = Compare(P, Q);
    return {q, c > 0 || (c == 0 && (q & 1))};
}

constexpr uInt64 kPow10U64[19] = {1ull,
                                  10ull,
                                  100ull,
                                  1000ull,
                                  10000ull,
                                  100000ull,
                                  1000000ull,
                                  10000000ull,
                                  100000000ull,
                                  1000000000ull,
                                  10000000000ull,
                                  100000000000ull,
                                  1000000000000ull,
                                  10000000000000ull,
                                  100000000000000ull,
                                  1000000000000000ull,
                                  10000000000000000ull,
                                  100000000000000000ull,
                                  1000000000000000000ull};

int32 DigitCount(uInt64 v) {
    int32 n = 1;
    while (n < 19 && v >= kPow10U64[n])
        ++n;
    return n;
}

void SetBcd(DecRecord* rec, uInt64 d, bool negative) {
    // One 64-bit division, then 32-bit arithmetic (64-bit division is a
    // library call on this processor).
    uInt32 parts[2] = {uInt32(d % 1000000000u), uInt32(d / 1000000000u)};
    int32 nibble = 0;
    std::memset(rec->bcd, 0, sizeof rec->bcd);
    for (uInt32 part : parts) {
        for (int32 k = 0; k < 9; ++k, ++nibble) {
            rec->bcd[nibble / 2] |= uChar((part % 10) << (nibble % 2 * 4));
            part /= 10;
        }
    }
    rec->bcd[9] = negative ? 0x80 : 0;
}

uInt64 GetBcd(const DecRecord* rec) {
    uInt64 d = 0;
    for (int32 i = 8; i >= 0; --i)
        d = d * 100 + (rec->bcd[i] >> 4) * 10 + (rec->bcd[i] & 15);
    return d;
}

// Decomposes a finite non-zero |x| = m * 2^q with m odd.
void Decompose(long double x, uInt64* m, int32* q) {
    uChar bytes[kExtSize];
    ExtStore(bytes, x);
    uInt64 mant = 0;
    std::memcpy(&mant, bytes, 8);
    int32 biased = (bytes[8] | bytes[9] << 8) & 0x7FFF;
    // Denormals have biased exponent 0 and behave as exponent 1.
    int32 e = (biased ? biased : 1) - 16383 - 63;
    int32 tz = __builtin_ctzll(mant);
    *m = mant >> tz;
    *q = e + tz;
}

// floor(|x| / 10^s) and its rounding for a finite non-zero x.
DivResult RoundAtPow10(uInt64 m, int32 q, int32 s) {
    Big P, Q, T;
    P.Set64(m);
    Q.Set64(1);
    if (q - s > 0)
        P.ShiftLeft(q - s);
    else
        Q.ShiftLeft(s - q);
    if (s < 0)
        P.MulPow5(-s);
    else
        Q.MulPow5(s);
    return DivideRound(P, Q, T);
}

// floor(log10 ax) for ax = m * 2^q (m odd), exact within 10^-27..10^27 and
// otherwise within one (the callers correct that).
int32 EstimateExponent(long double ax, uInt64 m, int32 q) {
    int32 lg2 = 63 - __builtin_clzll(m) + q; // floor(log2 ax)
    if (lg2 < -85 || lg2 > 85) return int32(std::floor(std::log10(ax)));
    // floor(lg2 * log10 2) <= floor(log10 ax) <= that + 1.
    int32 e = int32(std::floor(lg2 * 0.30102999566398119521L));
    int32 next = e + 1;
    bool above = next >= 0 ? ax >= Pow10Abs(next) : ax * Pow10Abs(-next) >= 1.0L;
    return above ? next : e;
}

} // namespace

uInt16 CheckFPStat(void) {
    uInt16 status = 0;
    __asm__ __volatile__("fnstsw %0" : "=m"(status));
    return status;
}

uInt16 FpGetControlWord(void) {
    uInt16 cw = 0;
    __asm__ __volatile__("fnstcw %0" : "=m"(cw));
    return cw;
}

void MoveNonOverLapBlock(const void* src, void* dst, int32 n) {
    if (n <= 0 || !src || !dst) return;
    std::memcpy(dst, src, size_t(n));
}

void InitPow10Table() {}

long double Pow10Entry(int32 i) {
    return (i >= 0 && i < kPow10TableSize) ? kPow10Table[i] : 0.0L;
}

long double ScaleByPow10(long double v, int32 k) {
    if (k == 0 || v == 0 || !std::isfinite(v)) return v;
    // Beyond these bounds the result is zero or infinite whatever v is.
    if (k > 10000) return v * 1e4096L * 1e4096L * 1e4096L;
    if (k < -10000) return v / 1e4096L / 1e4096L / 1e4096L;
    int32 a = k < 0 ? -k : k;
    // 10^4932 is the largest power of ten an extended value holds; larger
    // scales are applied in two steps, the second ending at the result.
    if (a > 4932) {
        long double first = Pow10Abs(a - 4932);
        v = k > 0 ? v * first : v / first;
        a = 4932;
    }
    long double p = Pow10Abs(a);
    return k > 0 ? v * p : v / p;
}

void ExtToDecRecordL(long double x, int32 n, DecRecord* rec) {
    std::memset(rec, 0, sizeof *rec);
    if (std::isnan(x)) {
        rec->exp = kDecExpNaN;
        return;
    }
    bool negative = std::signbit(x);
    if (std::isinf(x)) {
        rec->exp = kDecExpInf;
        rec->bcd[9] = negative ? 0x80 : 0;
        return;
    }
    if (n > kDecMaxDigits) n = kDecMaxDigits;
    if (x == 0) return; // zero: no digits, exponent 0
    long double ax = std::fabs(x);
    uInt64 m;
    int32 q;
    Decompose(ax, &m, &q);
    int32 e = EstimateExponent(ax, m, q);
    bool significant = n >= 1;
    int32 s = significant ? e - n + 1 : n;
    if (!significant && e - s + 1 > kDecMaxDigits) {
        significant = true;
        n = kDecMaxDigits;
        s = e - n + 1;
    }
    DivResult r{};
    for (int32 attempt = 0; attempt < 4; ++attempt) {
        r = RoundAtPow10(m, q, s);
        if (significant) {
            // The exponent estimate may be off by one near powers of ten.
            if (r.quotient == UINT64_MAX || r.quotient >= kPow10U64[n]) {
                ++s;
                continue;
            }
            if (r.quotient < kPow10U64[n - 1]) {
                --s;
                continue;
            }
        } else if (r.quotient == UINT64_MAX || r.quotient >= kPow10U64[kDecMaxDigits]) {
            // More than 17 digits before the last fraction digit: keep the 17 leading ones.
            significant = true;
            n = kDecMaxDigits;
            s += r.quotient == UINT64_MAX ? 1 : DigitCount(r.quotient) - kDecMaxDigits;
            continue;
        }
        break;
    }
    uInt64 d = r.quotient + uInt64(r.roundUp);
    if (d == 0) return; // a fixed form of a value below half a unit of its last place
    int32 nd = DigitCount(d);
    int32 limit = significant ? n : kDecMaxDigits;
    if (nd > limit) {
        // Rounding carried into a new leading digit: 99.96 -> 100.0.
        d /= 10;
        ++s;
        nd = limit;
    }
    SetBcd(rec, d, negative);
    rec->exp = int16(s + nd - 1);
    rec->digits = int16(nd);
}

int32 FpDecimalExponent(long double x) {
    long double ax = std::fabs(x);
    if (!std::isfinite(ax) || ax == 0) return 0;
    uInt64 m;
    int32 q;
    Decompose(ax, &m, &q);
    return EstimateExponent(ax, m, q);
}

long double DecRecordToExtL(const DecRecord* rec) {
    bool negative = DecRecordNegative(rec);
    if (rec->exp == kDecExpNaN) return NAN;
    if (rec->exp == kDecExpInf) return negative ? -INFINITY : INFINITY;
    uInt64 d = GetBcd(rec);
    long double v = (long double)d;
    if (d != 0) v = ScaleByPow10(v, rec->exp - DigitCount(d) + 1);
    return negative ? -v : v;
}

int32 DecRecordDigits(const DecRecord* rec, char* out) {
    // Straight from the packed nibbles, most significant first.
    int32 n = 0;
    for (int32 nibble = 17; nibble >= 0; --nibble) {
        int32 digit = (rec->bcd[nibble / 2] >> (nibble % 2 * 4)) & 15;
        if (n == 0 && digit == 0) continue;
        out[n++] = char('0' + digit);
    }
    return n;
}

void DecRecordFromDigits(DecRecord* rec, const char* digits, int32 n, int32 exp, bool negative) {
    std::memset(rec, 0, sizeof *rec);
    uInt64 d = 0;
    if (n > 18) n = 18;
    for (int32 i = 0; i < n; ++i)
        d = d * 10 + uInt64(digits[i] - '0');
    SetBcd(rec, d, negative);
    rec->exp = int16(exp < -32000 ? -32000 : (exp > 32000 ? 32000 : exp));
    rec->digits = int16(n);
}

// ---- Loading and storing through extended precision ------------------------

namespace {

long double LoadReal(int32 base, const uChar* p) {
    // Every 64-bit integer is exact in extended precision.
    if (kNumTypeClass[base] == kNumClassSigned) return (long double)int64(NumLoadInteger(base, p));
    if (kNumTypeClass[base] == kNumClassUnsigned) return (long double)NumLoadInteger(base, p);
    switch (base) {
    case kNumSGL: {
        float32 v;
        std::memcpy(&v, p, 4);
        return v;
    }
    case kNumDBL: {
        float64 v;
        std::memcpy(&v, p, 8);
        return v;
    }
    case kNumEXT:
        return ExtLoad(p);
    default:
        return 0;
    }
}

// Signed conversion with saturation: NaN and values below lo give lo.
int64 SaturateSigned(long double x, int64 lo, int64 hi) {
    if (std::isnan(x) || x <= (long double)lo) return lo;
    if (x >= (long double)hi) return hi;
    int64 r = llrintl(x);
    return r < lo ? lo : (r > hi ? hi : r);
}

constexpr long double kTwo63 = 9223372036854775808.0L;

// The processor's int64 conversion: NaN and out-of-range values give the
// integer indefinite 0x8000000000000000.
bool ToInt64(long double x, int64* out) {
    if (std::isnan(x) || x >= kTwo63 || x < -kTwo63) {
        *out = INT64_MIN;
        return false;
    }
    *out = llrintl(x);
    return true;
}

// Integers are converted with each type's rule, then stored through the
// typed-access table; the result is 0 when the value did not fit.
int32 StoreReal(int32 base, uChar* p, long double x) {
    uInt64 bits = 0;
    int32 ok = 1;
    switch (base) {
    case kNumI8:
        bits = uInt64(SaturateSigned(x, INT8_MIN, INT8_MAX));
        break;
    case kNumI16:
        bits = uInt64(SaturateSigned(x, INT16_MIN, INT16_MAX));
        break;
    case kNumI32:
        bits = uInt64(SaturateSigned(x, INT32_MIN, INT32_MAX));
        break;
    case kNumU8:
    case kNumU16: {
        int64 max = base == kNumU8 ? 255 : 65535;
        int64 v = SaturateSigned(x, INT32_MIN, INT32_MAX);
        if (v < 0) v = 0, ok = 0;
        if (v > max) v = max, ok = 0;
        bits = uInt64(v);
        break;
    }
    case kNumU32:
        if (std::isnan(x) || x <= 0)
            bits = 0;
        else if (x >= 4294967295.0L)
            bits = UINT32_MAX;
        else
            bits = uInt32(llrintl(x));
        break;
    case kNumI64: {
        int64 v;
        ok = ToInt64(x, &v);
        bits = uInt64(v);
        break;
    }
    case kNumU64:
        if (x >= kTwo63 && x < 2 * kTwo63) {
            // Above int64's range: convert the part below the top bit.
            bits = uInt64(llrintl(x - kTwo63)) | (uInt64(1) << 63);
        } else {
            int64 s;
            ok = ToInt64(x, &s) && x >= 0;
            bits = uInt64(s);
        }
        break;
    case kNumSGL: {
        float32 v = float32(x);
        std::memcpy(p, &v, 4);
        return 1;
    }
    case kNumDBL: {
        float64 v = float64(x);
        std::memcpy(p, &v, 8);
        return 1;
    }
    case kNumEXT:
        ExtStore(p, x);
        return 1;
    default:
        return 0;
    }
    NumStoreInteger(base, p, bits);
    return ok;
}

} // namespace

void LoadNumL(int32 type, const void* p, long double* re, long double* im) {
    *re = 0;
    *im = 0;
    int32 base = NumBaseType(type);
    if (!p || !base) return;
    const uChar* bytes = static_cast<const uChar*>(p);
    if (base >= kNumCSG) {
        int32 comp = base - 3;
        *re = LoadReal(comp, bytes);
        *im = LoadReal(comp, bytes + kNumTypeSize[comp]);
    } else {
        *re = LoadReal(base, bytes);
    }
}

int32 StoreNumL(int32 type, void* p, long double re, long double im) {
    int32 base = NumBaseType(type);
    if (!p || !base) return 0;
    uChar* bytes = static_cast<uChar*>(p);
    if (base >= kNumCSG) {
        int32 comp = base - 3;
        StoreReal(comp, bytes, re);
        StoreReal(comp, bytes + kNumTypeSize[comp], im);
        return 1;
    }
    return StoreReal(base, bytes, re);
}

// ---- The float classifier ----------------------------------------------------------

extern "C" int32 ClassifyFloatNumber(const void* value, int32 typeCode) noexcept {
    if (!value) return kQxFloatFinite;
    bool special, zeroSignificand, negative;
    switch (typeCode) {
    case 9: {
        uInt32 b;
        std::memcpy(&b, value, 4);
        special = (b & 0x7F800000u) == 0x7F800000u;
        zeroSignificand = (b & 0x007FFFFFu) == 0;
        negative = (b >> 31) != 0;
        break;
    }
    case 10: {
        uInt64 b;
        std::memcpy(&b, value, 8);
        special = (b & 0x7FF0000000000000ull) == 0x7FF0000000000000ull;
        zeroSignificand = (b & 0x000FFFFFFFFFFFFFull) == 0;
        negative = (b >> 63) != 0;
        break;
    }
    case 11: {
        uInt32 lo, hi;
        uInt16 word;
        std::memcpy(&lo, value, 4);
        std::memcpy(&hi, static_cast<const uChar*>(value) + 4, 4);
        std::memcpy(&word, static_cast<const uChar*>(value) + 8, 2);
        special = (word & 0x7FFF) == 0x7FFF;
        zeroSignificand = lo == 0 && hi == 0x80000000u;
        negative = (word & 0x8000) != 0;
        break;
    }
    default:
        return kQxFloatFinite;
    }
    if (!special) return kQxFloatFinite;
    if (!zeroSignificand) return kQxFloatNaN;
    return negative ? kQxFloatNegInf : kQxFloatPosInf;
}
