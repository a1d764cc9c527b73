// Elementary real and complex functions that compiled code reaches through
// the first thirty slots of the code-callback table, and the C++ halves of
// the register-stack entries of fpustack.S.
//
// Everything works in extended precision on the calling thread's unit; the
// libm long double primitives (expm1l, log1pl, powl, ...) give the accuracy,
// the formulas below give the rules compiled code relies on (signs,
// infinities, NaN, the zero and negative bases of power). No state, no locks.
//
// The FpImpl* functions are called by the thunks with the stack arguments
// spilled to an array (in[0] was on top) and fill an array of results
// (out[0] ends on top); see fpu.h for the order of each slot.

#include <cmath>
#include <complex>

#include "mgsource/text/fpu.h"
#include "mgsource/text/numtypes.h"

namespace {

using Cx = std::complex<long double>;

constexpr long double kLn2 = 0.693147180559945309417232121458176568L;

Cx ToCx(FpComplex z) {
    return Cx(z.re, z.im);
}
FpComplex FromCx(Cx z) {
    return {z.real(), z.imag()};
}

long double Sign(long double x) {
    return std::signbit(x) ? -1.0L : 1.0L;
}

// Both halves of a quotient whose denominator overflowed: the sign of the
// numerator times zero, or the limit one.
long double SafeDiv(long double num, long double den) {
    if (std::isinf(den) && std::isfinite(num)) return std::copysign(0.0L, num) * Sign(den);
    return num / den;
}

} // namespace

long double FpSinhL(long double x) {
    if (std::isinf(x) || std::isnan(x)) return x;
    long double e = std::expm1(std::fabs(x));
    if (std::isinf(e)) return std::copysign(e, x);
    return Sign(x) * 0.5L * (e + e / (e + 1.0L));
}

long double FpCoshL(long double x) {
    long double e = std::exp(std::fabs(x));
    return 0.5L * (e + 1.0L / e);
}

long double FpTanhL(long double x) {
    if (std::isnan(x)) return x;
    long double e = std::expm1(2.0L * std::fabs(x));
    if (std::isinf(e)) return Sign(x);
    return Sign(x) * e / (e + 2.0L);
}

long double FpASinhL(long double x) {
    if (std::isnan(x) || std::isinf(x)) return x;
    long double a = std::fabs(x);
    // x^2 would overflow: ln(2|x|) is exact to the last bit there.
    if (a > 1e2000L) return Sign(x) * (std::log(a) + kLn2);
    long double a2 = a * a;
    return Sign(x) * std::log1p(a + a2 / (1.0L + std::sqrt(1.0L + a2)));
}

long double FpACoshL(long double x) {
    if (std::isnan(x)) return x;
    if (x < 1.0L) return NAN;
    if (x > 1e2000L) return std::log(x) + kLn2;
    // ln(x + sqrt(x^2 - 1)) written as ln(1 + t) so that values near 1 keep their digits.
    long double t = x - 1.0L;
    return std::log1p(t + std::sqrt(t * (x + 1.0L)));
}

long double FpATanhL(long double x) {
    if (std::isnan(x)) return x;
    long double a = std::fabs(x);
    if (a > 1.0L) return NAN;
    if (a == 1.0L) return std::copysign((long double)INFINITY, x);
    return Sign(x) * 0.5L * std::log1p(2.0L * a / (1.0L - a));
}

long double FpLn1pL(long double x) {
    return std::log1p(x);
}

long double FpPowerL(long double x, long double y) {
    if (std::isnan(x) || std::isnan(y)) return NAN;
    if (x == 0) {
        if (y == 0) return 1.0L;
        return y < 0 ? (long double)INFINITY : 0.0L;
    }
    if (x < 0) {
        if (std::isinf(y)) return std::pow(-x, y);
        if (std::nearbyint(y) != y) return NAN;
        long double r = std::pow(-x, y);
        // |y| at or above 2^64 is even.
        bool odd = std::fabs(y) < 18446744073709551616.0L && std::fmod(y, 2.0L) != 0;
        return odd ? -r : r;
    }
    return std::pow(x, y);
}

long double FpExp2L(long double x) {
    if (std::isinf(x) && x < 0) return 0.0L;
    return std::exp2(x);
}

FpComplex FpCASinL(FpComplex z) {
    return FromCx(std::asin(ToCx(z)));
}
FpComplex FpCACosL(FpComplex z) {
    return FromCx(std::acos(ToCx(z)));
}
FpComplex FpCASinhL(FpComplex z) {
    return FromCx(std::asinh(ToCx(z)));
}
FpComplex FpCACoshL(FpComplex z) {
    return FromCx(std::acosh(ToCx(z)));
}

FpComplex FpCATanL(FpComplex z) {
    // atan z = i/2 * (ln(1 - iz) - ln(1 + iz)).
    if (z.re == 0 && z.im == 0) return z;
    Cx iz(-z.im, z.re);
    Cx d = std::log(Cx(1) - iz) - std::log(Cx(1) + iz);
    return {-0.5L * d.imag(), 0.5L * d.real()};
}

FpComplex FpCATanhL(FpComplex z) {
    // atanh z = 1/2 * (ln(1 + z) - ln(1 - z)).
    if (z.re == 0 && z.im == 0) return z;
    Cx w = ToCx(z);
    Cx d = std::log(Cx(1) + w) - std::log(Cx(1) - w);
    return {0.5L * d.real(), 0.5L * d.imag()};
}

FpComplex FpPolarToRectL(long double r, long double theta) {
    if (std::isnan(r) || std::isnan(theta)) return {NAN, NAN};
    if (r == 0) return {0, 0};
    long double c = std::cos(theta), s = std::sin(theta);
    if (std::isinf(r)) {
        // An infinite magnitude keeps the direction's signs; a zero component stays zero.
        return {c == 0 ? 0.0L : std::copysign(r, c * Sign(r)), s == 0 ? 0.0L : std::copysign(r, s * Sign(r))};
    }
    return {r * c, r * s};
}

FpComplex FpRectToPolarL(FpComplex z) {
    if (std::isnan(z.re) || std::isnan(z.im)) return {NAN, NAN};
    if (z.re == 0 && z.im == 0) return {0, 0};
    return {std::hypot(z.re, z.im), std::atan2(z.im, z.re)};
}

FpComplex FpCRecipL(FpComplex z) {
    long double d = z.re * z.re + z.im * z.im;
    if (std::isinf(d) && std::isfinite(z.re) && std::isfinite(z.im)) {
        // Scale to keep the squares in range.
        long double s = std::fmax(std::fabs(z.re), std::fabs(z.im));
        long double a = z.re / s, b = z.im / s;
        long double ds = a * a + b * b;
        return {a / ds / s, -b / ds / s};
    }
    return {z.re / d, -z.im / d};
}

FpComplex FpCDivL(FpComplex a, FpComplex b) {
    long double d = b.re * b.re + b.im * b.im;
    if (std::isinf(d) && std::isfinite(b.re) && std::isfinite(b.im)) {
        FpComplex r = FpCRecipL(b);
        return {a.re * r.re - a.im * r.im, a.re * r.im + a.im * r.re};
    }
    return {(a.re * b.re + a.im * b.im) / d, (a.im * b.re - a.re * b.im) / d};
}

FpComplex FpCSinL(FpComplex z) {
    return {std::sin(z.re) * FpCoshL(z.im), std::cos(z.re) * FpSinhL(z.im)};
}

FpComplex FpCCosL(FpComplex z) {
    return {std::cos(z.re) * FpCoshL(z.im), -std::sin(z.re) * FpSinhL(z.im)};
}

FpComplex FpCSinhL(FpComplex z) {
    return {FpSinhL(z.re) * std::cos(z.im), FpCoshL(z.re) * std::sin(z.im)};
}

FpComplex FpCCoshL(FpComplex z) {
    return {FpCoshL(z.re) * std::cos(z.im), FpSinhL(z.re) * std::sin(z.im)};
}

FpComplex FpCSincL(FpComplex z) {
    if (z.re == 0 && z.im == 0) return {1, 0};
    return FpCDivL(FpCSinL(z), z);
}

FpComplex FpCTanL(FpComplex z) {
    long double d = std::cos(2 * z.re) + FpCoshL(2 * z.im);
    return {SafeDiv(std::sin(2 * z.re), d), std::isinf(d) ? Sign(z.im) : FpSinhL(2 * z.im) / d};
}

FpComplex FpCCotL(FpComplex z) {
    return FpCRecipL(FpCTanL(z));
}

FpComplex FpCTanhL(FpComplex z) {
    long double d = FpCoshL(2 * z.re) + std::cos(2 * z.im);
    return {std::isinf(d) ? Sign(z.re) : FpSinhL(2 * z.re) / d, SafeDiv(std::sin(2 * z.im), d)};
}

void FpSplitL(long double x, long double* significand, long double* exponent) {
    if (x == 0) {
        *significand = 0;
        *exponent = 0;
        return;
    }
    if (!std::isfinite(x)) {
        *significand = x;
        *exponent = std::isnan(x) ? x : (long double)INFINITY;
        return;
    }
    long double e = std::logb(x);
    *exponent = e;
    *significand = std::scalbn(x, -int(e));
}

// ---- C++ halves of the register-stack entries ---------------------------------

extern "C" {

#define QX_FP_REAL1(name, fn)                                                                                          \
    void name(const long double* in, long double* out) {                                                               \
        out[0] = fn(in[0]);                                                                                            \
    }
QX_FP_REAL1(FpImplSinh, FpSinhL)
QX_FP_REAL1(FpImplCosh, FpCoshL)
QX_FP_REAL1(FpImplTanh, FpTanhL)
QX_FP_REAL1(FpImplASinh, FpASinhL)
QX_FP_REAL1(FpImplACosh, FpACoshL)
QX_FP_REAL1(FpImplATanh, FpATanhL)
QX_FP_REAL1(FpImplLn1p, FpLn1pL)
QX_FP_REAL1(FpImplExp2, FpExp2L)
#undef QX_FP_REAL1

void FpImplPower(const long double* in, long double* out) {
    out[0] = FpPowerL(in[1], in[0]);
}

#define QX_FP_CX1(name, fn)                                                                                            \
    void name(const long double* in, long double* out) {                                                               \
        FpComplex r = fn(FpComplex{in[0], in[1]});                                                                     \
        out[0] = r.re;                                                                                                 \
        out[1] = r.im;                                                                                                 \
    }
QX_FP_CX1(FpImplCASin, FpCASinL)
QX_FP_CX1(FpImplCACos, FpCACosL)
QX_FP_CX1(FpImplCASinh, FpCASinhL)
QX_FP_CX1(FpImplCACosh, FpCACoshL)
QX_FP_CX1(FpImplCATan, FpCATanL)
QX_FP_CX1(FpImplCATanh, FpCATanhL)
QX_FP_CX1(FpImplRectToPolar, FpRectToPolarL)
QX_FP_CX1(FpImplCRecip, FpCRecipL)
QX_FP_CX1(FpImplCSinc, FpCSincL)
QX_FP_CX1(FpImplCCot, FpCCotL)
QX_FP_CX1(FpImplCTan, FpCTanL)
QX_FP_CX1(FpImplCTanh, FpCTanhL)
QX_FP_CX1(FpImplCCos, FpCCosL)
QX_FP_CX1(FpImplCCosh, FpCCoshL)
QX_FP_CX1(FpImplCSin, FpCSinL)
QX_FP_CX1(FpImplCSinh, FpCSinhL)
#undef QX_FP_CX1

void FpImplPolarToRect(const long double* in, long double* out) {
    FpComplex r = FpPolarToRectL(in[0], in[1]);
    out[0] = r.re;
    out[1] = r.im;
}

void FpImplCDiv(const long double* in, long double* out) {
    FpComplex r = FpCDivL(FpComplex{in[2], in[3]}, FpComplex{in[0], in[1]});
    out[0] = r.re;
    out[1] = r.im;
}

void FpImplSplit(const long double* in, long double* out) {
    FpSplitL(in[0], &out[0], &out[1]);
    FpSplitL(in[1], &out[2], &out[3]);
}

void FpImplCCosSin(const long double* in, long double* out) {
    FpComplex z{in[0], in[1]};
    FpComplex c = FpCCosL(z), s = FpCSinL(z);
    out[0] = c.re;
    out[1] = c.im;
    out[2] = s.re;
    out[3] = s.im;
}

void FpImplExtToDecRecord(const long double* in, long double*, int32 n, DecRecord* rec) {
    if (rec) ExtToDecRecordL(in[0], n, rec);
}

void FpImplDecRecordToExt(const long double*, long double* out, const DecRecord* rec) {
    out[0] = rec ? DecRecordToExtL(rec) : 0.0L;
}

// Returns the number of results to push.
int32 FpImplLoadNum(const long double*, long double* out, int32 type, const void* p) {
    long double re, im;
    LoadNumL(type, p, &re, &im);
    out[0] = re;
    out[1] = im;
    return NumIsComplex(type) ? 2 : 1;
}

int32 FpImplStoreNum(const long double* in, long double*, int32 type, void* p) {
    return StoreNumL(type, p, in[0], NumIsComplex(type) ? in[1] : 0.0L);
}

} // extern "C"
