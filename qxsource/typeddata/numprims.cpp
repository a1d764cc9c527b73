// Numeric primitives for compiled code.
//
// Owns the 237 real and complex routines that compiled VI code calls by slot
// (their rows and slots are listed once, in qxdata/numprims.h; the float
// classifier `ClassifyFloatNumber` is the floating-point helpers',
// mgsource/text/fpu.cpp). Every routine loads its operands into the x87 unit's
// extended precision, computes there and rounds once when it stores the
// result, so domain errors give NaN and infinities, never traps (the unit's
// exceptions are masked by the engine's control word). The elementary
// complex and hyperbolic functions come from the floating-point helpers
// (mgsource/text/fpu.h).
//
// The extended routines other than Abs, Negate, the tests and the
// comparisons are not part of the compiled-code contract (compiled code does
// its extended arithmetic inline): each computes its result in full
// extended precision and reports "finish ???" (the round row: "This function
// not completed ???") as an internal warning, so that a compiler that starts
// calling them is noticed without the engine stopping.
//
// Operands lie in packed data spaces: they are read and written through
// memcpy, never through typed pointers. Leaf routines: no allocation, no
// locks, no state.

#include "qxdata/numprims.h"

#include <array>
#include <cmath>
#include <cstring>

#include "mgsource/debug/dbgtools.h"
#include "mgsource/text/fpu.h"
#include "qxsource/typeddata/gencode.h"

namespace {

using LD = long double;

// ---- Operand kinds ------------------------------------------------------------------

template <class T> struct RealK {
    // Tested at compile time by Note, so a single or double routine carries no reporting code.
    static constexpr bool kExt = false;
    static constexpr int32 kSize = sizeof(T);
    // Widening to extended is exact for finite values, so the operation starts from precisely the
    // stored number.
    static LD Ld(const void* p) {
        T v;
        std::memcpy(&v, p, sizeof v);
        return v;
    }
    // The cast narrows the extended result to T under the rounding mode in force. With round to
    // nearest, a result too large for T is stored as an infinity: 1e39 computed for a float32,
    // whose largest value is about 3.4e38, becomes +infinity.
    static void St(void* p, LD v) {
        T t = T(v);
        std::memcpy(p, &t, sizeof t);
    }
};
// Operand kind for the packed ten-byte extended format. The size is written out because
// sizeof(long double) usually includes padding (12 or 16 bytes) and would put the imaginary part
// of a complex value at the wrong offset.
struct ExtK {
    static constexpr bool kExt = true;
    static constexpr int32 kSize = 10;
    static LD Ld(const void* p) { return ExtLoad(p); }
    static void St(void* p, LD v) { ExtStore(p, v); }
};
using SglK = RealK<float32>;
using DblK = RealK<float64>;

// The imaginary part directly follows the real part without padding, at byte 4, 8 or 10 depending
// on the kind.
template <class K> FpComplex CxLd(const void* p) {
    const uChar* b = static_cast<const uChar*>(p);
    return {K::Ld(b), K::Ld(b + K::kSize)};
}
// Takes z by value, so both parts are already out of memory when the first store happens; the
// destination may therefore be the operand itself.
template <class K> void CxSt(void* p, FpComplex z) {
    uChar* b = static_cast<uChar*>(p);
    K::St(b, z.re);
    K::St(b + K::kSize, z.im);
}

// The report of an extended routine that compiled code is not meant to call.
enum ExtNote { kNoNote = 0, kNoteFinish = 1, kNoteRound = 2 };
// Only an extended kind reports, and kNoNote reports nothing even there. The shapes call this
// after storing their results, so the caller's output is already complete when the warning is
// raised.
template <class K> void Note(int32 note) {
    if constexpr (K::kExt) {
        if (note == kNoteFinish) DWarnInternal("finish ???");
        if (note == kNoteRound) DWarnInternal("This function not completed ???");
    } else {
        (void)note;
    }
}

// True when at least one operand is NaN. The comparisons below test this first, because the plain
// C++ operators answer false for NaN while these routines must answer true for some relations.
bool Unordered(LD x, LD y) {
    return std::isunordered(x, y);
}

// ---- Real operations ---------------------------------------------------------------

// Ties go to the even integer, as floor(x + 0.5) corrected by 2 floor(r / 2)
// does; the unit's own rounding gives the same without the intermediate sum.
LD OpRoundNearest(LD x) {
    // nearbyint follows the rounding mode in force, so the tie rule depends on that being round to
    // nearest even: 2.5 gives 2, 3.5 gives 4, and -0.5 gives -0.
    return std::nearbyint(x);
}
LD OpAbs(LD x) {
    return std::fabs(x);
}
LD OpNegate(LD x) {
    return -x;
}
LD OpSqrt(LD x) {
    return std::sqrt(x);
}
LD OpLn(LD x) {
    return std::log(x);
}
LD OpLog10(LD x) {
    return std::log10(x);
}
LD OpLog2(LD x) {
    return std::log2(x);
}
LD OpLn1p(LD x) {
    return FpLn1pL(x);
}
LD OpExp(LD x) {
    return std::exp(x);
}
LD OpExpM1(LD x) {
    // exp(x) - 1 would lose the digits of a small x: for x = 1e-25 exp(x) rounds to exactly 1 in
    // extended precision and the difference would be 0, where expm1 returns about 1e-25.
    return std::expm1(x);
}
LD OpPow10(LD x) {
    return exp10l(x);
}
LD OpPow2(LD x) {
    return FpExp2L(x);
}
LD OpRecip(LD x) {
    // A zero operand gives an infinity that carries the sign of the zero.
    return 1.0L / x;
}
LD OpCeil(LD x) {
    return std::ceil(x);
}
LD OpFloor(LD x) {
    return std::floor(x);
}
LD OpIncr(LD x) {
    return x + 1.0L;
}
LD OpDecr(LD x) {
    return x - 1.0L;
}
LD OpSign(LD x) {
    // NaN has to leave here: it fails both tests below and would otherwise come out as 1.
    if (std::isnan(x)) return x;
    // Matches -0 as well, so the result for either zero is +0.
    if (x == 0) return 0.0L;
    return x < 0 ? -1.0L : 1.0L;
}
LD OpSin(LD x) {
    return std::sin(x);
}
LD OpCos(LD x) {
    return std::cos(x);
}
LD OpTan(LD x) {
    return std::tan(x);
}
LD OpSec(LD x) {
    return 1.0L / std::cos(x);
}
LD OpCsc(LD x) {
    return 1.0L / std::sin(x);
}
LD OpCot(LD x) {
    return 1.0L / std::tan(x);
}
LD OpASin(LD x) {
    return std::asin(x);
}
LD OpACos(LD x) {
    return std::acos(x);
}
LD OpATan(LD x) {
    // With a second argument of 1 this is the plain arctangent, in the range -pi/2 to pi/2; an
    // infinite x gives the end of that range with its sign.
    return std::atan2(x, 1.0L);
}
LD OpSinH(LD x) {
    return FpSinhL(x);
}
LD OpCosH(LD x) {
    return FpCoshL(x);
}
LD OpTanH(LD x) {
    return FpTanhL(x);
}
LD OpASinH(LD x) {
    return FpASinhL(x);
}
LD OpACosH(LD x) {
    return FpACoshL(x);
}
LD OpATanH(LD x) {
    return FpATanhL(x);
}
LD OpSinc(LD x) {
    // At zero the quotient would be 0/0, so its limit 1 is returned. NaN takes the same exit and
    // also gives 1, whereas an infinite x goes on to the division and gives NaN.
    if (x == 0 || std::isnan(x)) return 1.0L;
    return std::sin(x) / x;
}

// Two results.
void OpMantExp(LD x, LD* m, LD* e) {
    FpSplitL(x, m, e);
}
void OpSinCos(LD x, LD* s, LD* c) {
    *s = std::sin(x);
    *c = std::cos(x);
}

// Tests and comparisons follow the unit's comparison flags: a NaN operand
// makes equal, less and less-or-equal true and their negations false.
int32 OpIsNaN(LD x) {
    return std::isnan(x);
}
int32 OpIsZero(LD x) {
    // The NaN test is part of the result and not just a guard: OpCxMul relies on it to count a NaN
    // imaginary part as zero.
    return std::isnan(x) || x == 0;
}
int32 OpIsNotZero(LD x) {
    return !std::isnan(x) && x != 0;
}
int32 OpIsGEZero(LD x) {
    // The quiet comparison is false for NaN, which keeps this the exact opposite of OpIsNeg; the
    // same pairing holds for OpIsGTZero and OpIsLEZero.
    return std::isgreaterequal(x, 0.0L);
}
int32 OpIsLEZero(LD x) {
    return std::isnan(x) || x <= 0;
}
int32 OpIsGTZero(LD x) {
    return std::isgreater(x, 0.0L);
}
int32 OpIsNeg(LD x) {
    return std::isnan(x) || x < 0;
}
int32 OpIsEqual(LD x, LD y) {
    // NaN compares equal to everything here, itself included, so equality with some value does not
    // prove that an operand is a number; OpIsNaN does.
    return Unordered(x, y) || x == y;
}
int32 OpIsNotEqual(LD x, LD y) {
    // True only when one operand is strictly less than the other, hence false for NaN, where the
    // C++ operator != would be true. This keeps it the opposite of OpIsEqual.
    return std::islessgreater(x, y);
}
int32 OpIsGE(LD x, LD y) {
    return std::isgreaterequal(x, y);
}
int32 OpIsLE(LD x, LD y) {
    return Unordered(x, y) || x <= y;
}
int32 OpIsGT(LD x, LD y) {
    return std::isgreater(x, y);
}
int32 OpIsLT(LD x, LD y) {
    return Unordered(x, y) || x < y;
}

LD OpAdd(LD x, LD y) {
    return x + y;
}
LD OpSub(LD x, LD y) {
    return x - y;
}
LD OpMul(LD x, LD y) {
    return x * y;
}
LD OpDiv(LD x, LD y) {
    return x / y;
}
LD OpLogBase(LD b, LD x) {
    // The base is the first operand: b = 2, x = 8 gives ln 8 / ln 2 = 3. A base of 1 divides by
    // zero and gives an infinity, or NaN when x is 1 too.
    return std::log(x) / std::log(b);
}
LD OpPow(LD x, LD y) {
    return std::pow(x, y);
}
LD OpATan2(LD x, LD y) {
    // The operands arrive as x, then y, the reverse of the library's order, so they are swapped
    // here: x = 0, y = 1 gives pi/2.
    return std::atan2(y, x);
}
// Remainder of the floored quotient, so a nonzero result takes the sign of the divisor, unlike
// fmod: -7 and 3 give floor(-2.33) = -3 and -7 + 9 = 2, while 7 and -3 give 7 - 9 = -2. A zero
// divisor gives NaN.
LD OpRem(LD x, LD y) {
    LD q = std::floor(x / y);
    return x - q * y;
}
LD OpRemAlt(LD x, LD y) {
    return OpRem(x, y);
}
// Orders two values. Equal operands both come out as x. With a NaN operand no order exists, so y
// goes to hi and x to lo, and each operand still appears once in the results.
void OpHighLow(LD x, LD y, LD* hi, LD* lo) {
    bool nan = Unordered(x, y);
    *hi = (nan || x < y) ? y : x;
    *lo = (nan || x <= y) ? x : y;
}
// The same floored rule as OpRem, with the quotient delivered as a floating-point number: -7 and 3
// give q = -3 and r = 2, so that x = q * y + r.
void OpQuotRem(LD x, LD y, LD* q, LD* r) {
    *q = std::floor(x / y);
    *r = x - *q * y;
}

// ---- Complex operations --------------------------------------------------------------

FpComplex OpCxRecip(FpComplex z) {
    return FpCRecipL(z);
}
FpComplex OpCxSin(FpComplex z) {
    return FpCSinL(z);
}
FpComplex OpCxCos(FpComplex z) {
    return FpCCosL(z);
}
FpComplex OpCxTan(FpComplex z) {
    return FpCTanL(z);
}
FpComplex OpCxCot(FpComplex z) {
    return FpCCotL(z);
}
FpComplex OpCxASin(FpComplex z) {
    return FpCASinL(z);
}
FpComplex OpCxACos(FpComplex z) {
    return FpCACosL(z);
}
// The zero test also matches -0, so the helper is never handed a negative zero as real part.
FpComplex OpCxATan(FpComplex z) {
    // A zero or NaN real part is taken as +0 (the branch cut on the imaginary axis).
    if (z.re == 0 || std::isnan(z.re)) z.re = 0.0L;
    return FpCATanL(z);
}
FpComplex OpCxSinH(FpComplex z) {
    return FpCSinhL(z);
}
FpComplex OpCxCosH(FpComplex z) {
    return FpCCoshL(z);
}
FpComplex OpCxTanH(FpComplex z) {
    return FpCTanhL(z);
}
FpComplex OpCxASinH(FpComplex z) {
    return FpCASinhL(z);
}
// Chooses one representative among the equivalent results. cosh is even, so w and -w are both
// inverses of the same z; the negation makes the real part non-negative, and the step after it
// settles the sign of the imaginary part on the boundary.
FpComplex OpCxACosH(FpComplex z) {
    FpComplex w = FpCACoshL(z);
    if (w.re < 0) w = {-w.re, -w.im};
    // Slightly below true pi, so an imaginary part of -pi computed in extended precision still
    // passes the <= test below.
    constexpr LD kPi = 3.141592653589793L;
    // Must follow the negation, which can itself produce the case: -2 + pi i becomes 2 - pi i and
    // then 2 + pi i. On the imaginary axis 0 - 1.5i becomes 0 + 1.5i, which has the same cosine.
    // The 2e-16 admits real parts that are zero but for rounding.
    if (w.im <= -kPi || (w.re < 2e-16L && w.im < 0)) w.im = -w.im;
    return w;
}
FpComplex OpCxATanH(FpComplex z) {
    return FpCATanhL(z);
}
FpComplex OpCxSinc(FpComplex z) {
    return FpCSincL(z);
}
// The polar form travels in the same pair type, magnitude in re and angle in radians in im: 3 + 4i
// becomes 5 and about 0.927. OpCxFromPolar reads its operand in that layout.
FpComplex OpCxToPolar(FpComplex z) {
    return FpRectToPolarL(z);
}
FpComplex OpCxFromPolar(FpComplex z) {
    return FpPolarToRectL(z.re, z.im);
}
// Takes the root of the magnitude and halves the angle: -4 + 0i is 4 at angle pi, becomes 2 at
// pi/2 and so gives 2i, up to rounding in the real part.
FpComplex OpCxSqrt(FpComplex z) {
    FpComplex p = FpRectToPolarL(z);
    return FpPolarToRectL(std::sqrt(p.re), p.im * 0.5L);
}
// The logarithm of the magnitude becomes the real part and the angle the imaginary part: -1 + 0i
// gives 0 + pi i. A zero operand has magnitude 0 and so a real part of -infinity.
FpComplex OpCxLn(FpComplex z) {
    FpComplex p = FpRectToPolarL(z);
    return {std::log(p.re), p.im};
}
FpComplex OpCxAdd(FpComplex a, FpComplex b) {
    return {a.re + b.re, a.im + b.im};
}
FpComplex OpCxMul(FpComplex a, FpComplex b) {
    // Two real operands (a NaN imaginary part counts as zero here) keep a
    // zero imaginary part, where the full product would turn an infinite
    // real part into NaN.
    if (OpIsZero(a.im) && OpIsZero(b.im)) return {a.re * b.re, 0.0L};
    // In the general product an infinite a.re times a zero b.im is NaN, which is why purely real
    // operands must not get this far.
    return {a.re * b.re - a.im * b.im, a.re * b.im + a.im * b.re};
}
FpComplex OpCxDiv(FpComplex a, FpComplex b) {
    return FpCDivL(a, b);
}

// ---- Routine shapes ----------------------------------------------------------------

template <class K, LD (*F)(LD), int32 N> void Unary(const void* x, void* out) {
    K::St(out, F(K::Ld(x)));
    Note<K>(N);
}
// Both results are computed before either is stored, so an output may overlay the operand. A null
// output pointer means that result is not wanted and is skipped.
template <class K, void (*F)(LD, LD*, LD*), int32 N> void Split(const void* x, void* o1, void* o2) {
    LD a, b;
    F(K::Ld(x), &a, &b);
    if (o1) K::St(o1, a);
    if (o2) K::St(o2, b);
    Note<K>(N);
}
// No note parameter here or in Compare: the extended tests and comparisons are meant to be called
// by compiled code and must stay silent.
template <class K, int32 (*F)(LD)> int32 Test(const void* x) {
    return F(K::Ld(x));
}
template <class K, int32 (*F)(LD, LD)> int32 Compare(const void* x, const void* y) {
    return F(K::Ld(x), K::Ld(y));
}
// Both operands are read before the store, so out may coincide with either of them.
template <class K, LD (*F)(LD, LD), int32 N> void Binary(const void* x, const void* y, void* out) {
    K::St(out, F(K::Ld(x), K::Ld(y)));
    Note<K>(N);
}
// Two operands, two optional results: a null o1 or o2 is skipped, and since a and b are held
// locally, storing the first result cannot disturb the second.
template <class K, void (*F)(LD, LD, LD*, LD*), int32 N> void Pair(const void* x, const void* y, void* o1, void* o2) {
    LD a, b;
    F(K::Ld(x), K::Ld(y), &a, &b);
    if (o1) K::St(o1, a);
    if (o2) K::St(o2, b);
    Note<K>(N);
}
template <class K, FpComplex (*F)(FpComplex), int32 N> void CxUnary(const void* z, void* out) {
    CxSt<K>(out, F(CxLd<K>(z)));
    Note<K>(N);
}
// CxLd returns copies, so the result may overwrite a or b even though it is written in two halves.
template <class K, FpComplex (*F)(FpComplex, FpComplex), int32 N>
void CxBinary(const void* a, const void* b, void* out) {
    CxSt<K>(out, F(CxLd<K>(a), CxLd<K>(b)));
    Note<K>(N);
}

// The extended unary rows: Abs and Negate work on the sign bit alone (NaN
// payloads kept); the round row rounds as the double row does; the others
// compute in extended precision and report.
template <int32 SlotExt, LD (*F)(LD)> void UnaryExt(const QxExt* x, QxExt* out) {
    // The row is recognised by its extended slot number, so renumbering one of these rows in the
    // table means changing the numbers here too. F is not called on this path.
    if constexpr (SlotExt == 53 || SlotExt == 59) {
        QxExt v = *x;
        // Byte 9 is the last of the ten and holds the sign in its top bit. For -2.0 it is 0xC0,
        // and both flipping and clearing that bit give 0x40, the byte of +2.0; for +2.0 flipping
        // gives 0xC0 and clearing changes nothing.
        v.b[9] = SlotExt == 59 ? uChar(v.b[9] ^ 0x80) : uChar(v.b[9] & 0x7F);
        *out = v;
    } else if constexpr (SlotExt == 56) {
        // Passing through double drops the extra digits before the rounding, which can decide a
        // tie: 2.5 + 2^-60 becomes 2.5 and gives 2, where rounding the extended value directly
        // would give 3.
        ExtStore(out, F(LD(double(ExtLoad(x)))));
        Note<ExtK>(kNoteRound);
    } else {
        // F works on the full extended value here, without the detour through double.
        Unary<ExtK, F, kNoteFinish>(x, out);
    }
}

} // namespace

namespace {

// Loads z once and computes each wanted part from that copy, so writing the sine over the operand
// does not spoil the cosine. Either output may be null. The note affects the extended kind only.
template <class K> void CxSinCos(const void* z, void* s, void* c) {
    FpComplex v = CxLd<K>(z);
    if (s) CxSt<K>(s, FpCSinL(v));
    if (c) CxSt<K>(c, FpCCosL(v));
    Note<K>(kNoteFinish);
}

} // namespace

// ---- The routines ----------------------------------------------------------------------

#define QX_DEF_UNARY(Name, s, d, e)                                                                                    \
    void Name##SGL(const float32* x, float32* out) noexcept {                                                          \
        Unary<SglK, Op##Name, 0>(x, out);                                                                              \
    }                                                                                                                  \
    void Name##DBL(const float64* x, float64* out) noexcept {                                                          \
        Unary<DblK, Op##Name, 0>(x, out);                                                                              \
    }                                                                                                                  \
    void Name##EXT(const QxExt* x, QxExt* out) noexcept {                                                              \
        UnaryExt<e, Op##Name>(x, out);                                                                                 \
    }

extern "C" {

// Each row of the table defines three C-linkage functions, suffixed SGL, DBL and EXT, around the
// Op function of the same name; a new row therefore needs a matching Op function above. The row's
// extended slot also selects the path inside UnaryExt.
QX_NUMPRIM_UNARY_ROWS(QX_DEF_UNARY)

#define QX_DEF_SPLIT(Name, s, d, e)                                                                                    \
    void Name##SGL(const float32* x, float32* o1, float32* o2) noexcept {                                              \
        Split<SglK, Op##Name, 0>(x, o1, o2);                                                                           \
    }                                                                                                                  \
    void Name##DBL(const float64* x, float64* o1, float64* o2) noexcept {                                              \
        Split<DblK, Op##Name, 0>(x, o1, o2);                                                                           \
    }                                                                                                                  \
    void Name##EXT(const QxExt* x, QxExt* o1, QxExt* o2) noexcept {                                                    \
        Split<ExtK, Op##Name, kNoteFinish>(x, o1, o2);                                                                 \
    }
QX_NUMPRIM_SPLIT_ROWS(QX_DEF_SPLIT)

#define QX_DEF_TEST(Name, s, d, e)                                                                                     \
    int32 Name##SGL(const float32* x) noexcept {                                                                       \
        return Test<SglK, Op##Name>(x);                                                                                \
    }                                                                                                                  \
    int32 Name##DBL(const float64* x) noexcept {                                                                       \
        return Test<DblK, Op##Name>(x);                                                                                \
    }                                                                                                                  \
    int32 Name##EXT(const QxExt* x) noexcept {                                                                         \
        return Test<ExtK, Op##Name>(x);                                                                                \
    }
QX_NUMPRIM_TEST_ROWS(QX_DEF_TEST)

#define QX_DEF_COMPARE(Name, s, d, e)                                                                                  \
    int32 Name##SGL(const float32* x, const float32* y) noexcept {                                                     \
        return Compare<SglK, Op##Name>(x, y);                                                                          \
    }                                                                                                                  \
    int32 Name##DBL(const float64* x, const float64* y) noexcept {                                                     \
        return Compare<DblK, Op##Name>(x, y);                                                                          \
    }                                                                                                                  \
    int32 Name##EXT(const QxExt* x, const QxExt* y) noexcept {                                                         \
        return Compare<ExtK, Op##Name>(x, y);                                                                          \
    }
QX_NUMPRIM_COMPARE_ROWS(QX_DEF_COMPARE)

#define QX_DEF_BINARY(Name, s, d, e)                                                                                   \
    void Name##SGL(const float32* x, const float32* y, float32* out) noexcept {                                        \
        Binary<SglK, Op##Name, 0>(x, y, out);                                                                          \
    }                                                                                                                  \
    void Name##DBL(const float64* x, const float64* y, float64* out) noexcept {                                        \
        Binary<DblK, Op##Name, 0>(x, y, out);                                                                          \
    }                                                                                                                  \
    void Name##EXT(const QxExt* x, const QxExt* y, QxExt* out) noexcept {                                              \
        Binary<ExtK, Op##Name, kNoteFinish>(x, y, out);                                                                \
    }
QX_NUMPRIM_BINARY_ROWS(QX_DEF_BINARY)

#define QX_DEF_PAIR(Name, s, d, e)                                                                                     \
    void Name##SGL(const float32* x, const float32* y, float32* o1, float32* o2) noexcept {                            \
        Pair<SglK, Op##Name, 0>(x, y, o1, o2);                                                                         \
    }                                                                                                                  \
    void Name##DBL(const float64* x, const float64* y, float64* o1, float64* o2) noexcept {                            \
        Pair<DblK, Op##Name, 0>(x, y, o1, o2);                                                                         \
    }                                                                                                                  \
    void Name##EXT(const QxExt* x, const QxExt* y, QxExt* o1, QxExt* o2) noexcept {                                    \
        Pair<ExtK, Op##Name, kNoteFinish>(x, y, o1, o2);                                                               \
    }
QX_NUMPRIM_PAIR_ROWS(QX_DEF_PAIR)

#define QX_DEF_CX_UNARY(Name, s, d, e)                                                                                 \
    void Name##CSG(const QxCSG* z, QxCSG* out) noexcept {                                                              \
        CxUnary<SglK, Op##Name, 0>(z, out);                                                                            \
    }                                                                                                                  \
    void Name##CDB(const QxCDB* z, QxCDB* out) noexcept {                                                              \
        CxUnary<DblK, Op##Name, 0>(z, out);                                                                            \
    }                                                                                                                  \
    void Name##CXT(const QxCXT* z, QxCXT* out) noexcept {                                                              \
        CxUnary<ExtK, Op##Name, kNoteFinish>(z, out);                                                                  \
    }
QX_NUMPRIM_CX_UNARY_ROWS(QX_DEF_CX_UNARY)

#define QX_DEF_CX_BINARY(Name, s, d, e)                                                                                \
    void Name##CSG(const QxCSG* a, const QxCSG* b, QxCSG* out) noexcept {                                              \
        CxBinary<SglK, Op##Name, 0>(a, b, out);                                                                        \
    }                                                                                                                  \
    void Name##CDB(const QxCDB* a, const QxCDB* b, QxCDB* out) noexcept {                                              \
        CxBinary<DblK, Op##Name, 0>(a, b, out);                                                                        \
    }                                                                                                                  \
    void Name##CXT(const QxCXT* a, const QxCXT* b, QxCXT* out) noexcept {                                              \
        CxBinary<ExtK, Op##Name, kNoteFinish>(a, b, out);                                                              \
    }
QX_NUMPRIM_CX_BINARY_ROWS(QX_DEF_CX_BINARY)

void Scale2SGL(const float32* x, int32 n, float32* out) noexcept {
    // Multiplies by 2 to the power n: 3 with n = -2 gives 0.75. The scaling happens in extended
    // range, so a product too large for a float32 turns into an infinity only in the store.
    SglK::St(out, std::scalbn(SglK::Ld(x), int(n)));
}
void Scale2DBL(const float64* x, int32 n, float64* out) noexcept {
    DblK::St(out, std::scalbn(DblK::Ld(x), int(n)));
}
void Scale2EXT(const QxExt* x, int32 n, QxExt* out) noexcept {
    // There is no wider format to absorb the scaling here, so scalbn itself overflows to an
    // infinity or underflows towards zero.
    ExtK::St(out, std::scalbn(ExtK::Ld(x), int(n)));
    Note<ExtK>(kNoteFinish);
}

// Written by hand, like its two siblings, because none of the row macros covers one complex
// operand with two complex results.
void CxSinCosCSG(const QxCSG* z, QxCSG* sine, QxCSG* cosine) noexcept {
    CxSinCos<SglK>(z, sine, cosine);
}
void CxSinCosCDB(const QxCDB* z, QxCDB* sine, QxCDB* cosine) noexcept {
    CxSinCos<DblK>(z, sine, cosine);
}
void CxSinCosCXT(const QxCXT* z, QxCXT* sine, QxCXT* cosine) noexcept {
    CxSinCos<ExtK>(z, sine, cosine);
}

} // extern "C"

// ---- Registration --------------------------------------------------------------------

namespace {
// Turns a table row into three slot and procedure pairs. The trailing comma lets row lists be
// placed one after another inside a single initializer without separators.
#define QX_REG_REAL(Op, s, d, e)                                                                                       \
    {s, GenCodeProcOf(&Op##SGL)}, {d, GenCodeProcOf(&Op##DBL)}, {e, GenCodeProcOf(&Op##EXT)},
#define QX_REG_CX(Op, s, d, e) {s, GenCodeProcOf(&Op##CSG)}, {d, GenCodeProcOf(&Op##CDB)}, {e, GenCodeProcOf(&Op##CXT)},

// Fixes the array size and is also the count handed to the registrar, so it has to equal the
// number of entries whose slot is not negative; adjust it whenever the table gains or loses a
// slot.
constexpr int32 kNumPrimSlotCount = 237;

// Builds the list on the first call and returns the same array afterwards; the language guarantees
// that a function-local static is initialized once, even when threads race to it.
const std::array<GenCodeEntry, kNumPrimSlotCount>& Entries() {
    static const std::array<GenCodeEntry, kNumPrimSlotCount> entries = [] {
        // Every row, then only those with a slot.
        const GenCodeEntry all[] = {QX_NUMPRIM_UNARY_ROWS(QX_REG_REAL) QX_NUMPRIM_SPLIT_ROWS(QX_REG_REAL)
                                        QX_NUMPRIM_TEST_ROWS(QX_REG_REAL) QX_NUMPRIM_COMPARE_ROWS(QX_REG_REAL)
                                            QX_NUMPRIM_BINARY_ROWS(QX_REG_REAL) QX_NUMPRIM_PAIR_ROWS(QX_REG_REAL)
                                                QX_REG_REAL(Scale2, 255, 256, 257) QX_NUMPRIM_CX_UNARY_ROWS(QX_REG_CX)
                                                    QX_NUMPRIM_CX_BINARY_ROWS(QX_REG_CX)
                                                        QX_REG_CX(CxSinCos, 210, 211, 212)};
        // Value-initialized, so no element is left indeterminate before the copy below.
        std::array<GenCodeEntry, kNumPrimSlotCount> out{};
        size_t n = 0;
        // A negative slot marks a routine that is defined but not registered. The kept entries
        // close up in table order, which need not be slot order, and the bound on n keeps the copy
        // inside the array.
        for (const GenCodeEntry& e : all)
            if (e.slot >= 0 && n < out.size()) out[n++] = e;
        return out;
    }();
    return entries;
}
} // namespace

// The array has static storage: the caller must not free it, and the pointer stays valid between
// calls. count is written unconditionally and must not be null.
const GenCodeEntry* NumPrimsGenCodeList(int32* count) {
    *count = kNumPrimSlotCount;
    // Points at the first of *count consecutive entries.
    return Entries().data();
}
