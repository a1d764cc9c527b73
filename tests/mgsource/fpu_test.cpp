/*
 * Checks the x87 floating-point layer: control state, powers of ten, decimal records, number loads
 * and stores, and the real and complex functions. The functions called from C++ are measured
 * against glibc's printing and maths library or against known values. The routines that work
 * directly on the register stack are then run through an assembly helper and must match those C++
 * results exactly, while leaving the values beneath their arguments alone. Control word and status
 * belong to the running thread, so tests that read the flags reset the unit first or set it up
 * themselves.
 */
#include "mgsource/text/fpu.h"

#include <gtest/gtest.h>

#include <cfloat>
#include <cmath>
#include <complex>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <thread>

#include "mgsource/text/numtypes.h"

// The register-stack call helper (fpu_testcall.S).
struct FpTestCallRec {
    // Address of the routine to call.
    void* fn;
    int32 nLive;
    // Values loaded beneath the arguments, standing for what a caller might still hold in
    // registers.
    const long double* live;
    int32 nArgs;
    // The first entry ends up on top of the register stack; results are stored in the same order,
    // top first.
    const long double* args;
    int32 nResults;
    long double* results;
    // Receives the live values as they are after the call, for comparison with what was loaded.
    long double* liveOut;
    // The two integer arguments of the routine. Tests pass addresses here as 32-bit integers.
    int32 a1;
    int32 a2;
    int32 eax;
    // Register tags after everything has been popped; 0xFFFF means that all eight registers are
    // empty.
    int32 tagWord;
};
// The assembly reads the record by fixed offsets. Eight fields before a1 give 32 only with 4-byte
// pointers, so this also stops a 64-bit build. Adding or moving a field means changing the
// assembly as well.
static_assert(offsetof(FpTestCallRec, a1) == 32 && offsetof(FpTestCallRec, tagWord) == 44);
extern "C" int32 FpTestCall(FpTestCallRec* rec);

namespace {

void SetControlWord(uInt16 cw) {
    __asm__ __volatile__("fldcw %0" : : "m"(cw));
}

// Raises the divide-by-zero flag through the unit itself.
void RaiseZeroDivide() {
    // Volatile keeps the compiler from folding the division, so that it runs on the unit and sets
    // the flag.
    volatile long double zero = 0.0L;
    volatile long double r = 1.0L / zero;
    (void)r;
}

// Control word and status on both sides of the reset, returned by value so that a worker thread
// can hand them to the test for checking.
struct FpStateSeen {
    uInt16 cwBefore;
    uInt16 cwAfter;
    uInt16 statusBefore;
    uInt16 statusAfter;
};

// Puts the unit into a state far from the default, records it, resets it and records it again. The
// control word has to come first: it masks the exceptions, so the division only sets a flag and
// doesn't trap.
FpStateSeen ScrambleThenReset() {
    FpStateSeen s{};
    SetControlWord(0x0C7F); // round toward zero, 24-bit precision, all exceptions masked
    RaiseZeroDivide();
    s.cwBefore = FpGetControlWord();
    s.statusBefore = CheckFPStat();
    InitFPState();
    s.cwAfter = FpGetControlWord();
    s.statusAfter = CheckFPStat();
    return s;
}

TEST(InitFPState, ResetsControlWordAndStatusOnThisThread) {
    FpStateSeen s = ScrambleThenReset();
    EXPECT_EQ(s.cwBefore, 0x0C7F);
    // Bit 2 of the status word is the zero-divide flag. Checking it here proves that there was
    // something for the reset to clear.
    EXPECT_NE(s.statusBefore & 0x04, 0) << "the divide-by-zero flag should have been raised";
    EXPECT_EQ(s.cwAfter, kFpControlWord);
    // The low six bits are the exception flags.
    EXPECT_EQ(s.statusAfter & 0x3F, 0) << "no pending exception";
    // Bits 11 to 13 hold the index of the top register, which is 0 in a freshly initialised unit.
    EXPECT_EQ(s.statusAfter & 0x3800, 0) << "empty register stack";
}

TEST(InitFPState, ResetsControlWordOnANewThread) {
    FpStateSeen s{};
    // Each thread has its own control word, so a reset on the main thread proves nothing about
    // another one. The join comes before s is read.
    std::thread t([&] { s = ScrambleThenReset(); });
    t.join();
    EXPECT_EQ(s.cwBefore, 0x0C7F);
    EXPECT_EQ(s.cwAfter, kFpControlWord);
    EXPECT_EQ(s.statusAfter & 0x3F, 0);
}

TEST(Pow10Table, HoldsCorrectlyRoundedPowers) {
    InitPow10Table();
    // After the first entry, entry i is 10 to the power 2^(i-1). A scale is put together from the
    // bits of the exponent: 27 uses 10^16, 10^8, 10^2 and 10^1.
    const long double expected[kPow10TableSize] = {1e0L,  1e1L,   1e2L,   1e4L,   1e8L,    1e16L,   1e32L,
                                                   1e64L, 1e128L, 1e256L, 1e512L, 1e1024L, 1e2048L, 1e4096L};
    for (int32 i = 0; i < kPow10TableSize; ++i)
        EXPECT_EQ(Pow10Entry(i), expected[i]) << i;
    EXPECT_EQ(ScaleByPow10(1.0L, 27), 1e27L);
    // The result lies below the smallest normal value, so scaling must pass into the denormal
    // range without dropping to zero or losing the last bit.
    EXPECT_EQ(ScaleByPow10(3.0L, -4950), 3e-4950L);
    // Beyond the range the result runs to infinity upwards and to zero downwards.
    EXPECT_TRUE(std::isinf(ScaleByPow10(1.0L, 5000)));
    EXPECT_EQ(ScaleByPow10(1.0L, -5000), 0.0L);
}

// ---- Decimal records --------------------------------------------------------

std::string Digits(const DecRecord& r) {
    char d[20];
    // The length comes from the return value, so the buffer needs no terminator. A record holds at
    // most 17 digits here, which fits into 20.
    int32 n = DecRecordDigits(&r, d);
    return std::string(d, size_t(n));
}

// Assembles the 10-byte extended format by hand: 64 bits of significand, 15 of exponent and the
// sign. Half the values spread over the full exponent range; the other kinds concentrate on the
// borders and on ordinary sizes.
long double RandomExtended(std::mt19937_64& rng) {
    uChar b[kExtSize];
    uInt64 m = rng();
    int32 kind = int32(rng() % 8);
    // The remainder stops at 32766, because exponent 32767 encodes infinity and NaN.
    int32 e = int32(rng() % 32767);
    if (kind == 0) e = 0;                                // denormal
    if (kind == 1) e = int32(rng() % 64);                // near the bottom
    if (kind == 2) e = 32766 - int32(rng() % 64);        // near the top
    if (kind == 3) e = 16383 + int32(rng() % 200) - 100; // everyday magnitudes
    // The extended format stores its leading significand bit. It must be set when the exponent is
    // nonzero and clear for a denormal; other combinations are not valid numbers.
    if (e)
        m |= uInt64(1) << 63;
    else
        m &= ~(uInt64(1) << 63);
    std::memcpy(b, &m, 8);
    b[8] = uChar(e);
    // The top byte carries the upper seven exponent bits and, in bit 7, the sign.
    b[9] = uChar(e >> 8) | ((rng() & 1) ? 0x80 : 0);
    return ExtLoad(b);
}

// glibc prints extended values correctly rounded: its 17 significant digits
// must be the record's. Values within 1e-6 units of a tie are skipped.
TEST(ExtToDecRecordL, MatchesCorrectlyRoundedGlibcDigits) {
    // The fixed seed makes a failure repeatable.
    std::mt19937_64 rng(2026);
    std::vector<long double> values = {LDBL_MAX,       -LDBL_MAX, LDBL_MIN, LDBL_TRUE_MIN,
                                       -LDBL_TRUE_MIN, 1.0L,      0.1L,     9.99999999999999999e99L,
                                       1e4932L,        3.6e-4951L};
    for (int i = 0; i < 4000; ++i)
        values.push_back(RandomExtended(rng));
    int checked = 0;
    for (long double x : values) {
        // A denormal whose random significand is zero is plain zero, which has no digits to
        // compare.
        if (!std::isfinite(x) || x == 0) continue;
        char wide[80];
        std::snprintf(wide, sizeof wide, "%.30Le", x);
        const char* p = wide + (wide[0] == '-');
        // In the text "d.ddd" the dot takes index 1, so index k holds digit k for k of 2 or more,
        // and index 18 is the first digit beyond the 17 kept.
        std::string tail(p + 18, p + 24); // digits 18..23 after the 17 kept
        if (tail == "500000" || tail == "499999") continue;
        char g[64];
        // Sixteen places after the point plus the leading digit make 17 significant digits.
        std::snprintf(g, sizeof g, "%.16Le", x);
        const char* q = g + (g[0] == '-');
        std::string gd;
        gd += q[0];
        const char* e = std::strchr(q, 'e');
        // Takes the digits between the dot and the exponent mark and leaves the dot out.
        gd.append(q + 2, e);
        int ge = std::atoi(e + 1);
        DecRecord r;
        ExtToDecRecordL(x, 17, &r);
        ASSERT_EQ(Digits(r), gd) << g;
        ASSERT_EQ(r.exp, ge) << g;
        // Trailing zeros count: 1.0 also yields 17 digits, not one.
        ASSERT_EQ(r.digits, 17) << g;
        ASSERT_EQ(DecRecordNegative(&r), g[0] == '-') << g;
        // Back to extended within a few units of the 17th digit.
        long double back = DecRecordToExtL(&r);
        // The outermost values are left out: 17 digits may round past the largest value, and
        // denormals have too few bits for a relative error of 1e-16.
        if (std::fabs(x) > 1e-4930L && std::fabs(x) < 1e4932L) {
            EXPECT_NEAR(double(back / x), 1.0, 1e-16) << g;
        }
        ++checked;
    }
    // Of 4010 candidates only a few may be skipped, so the filters above cannot quietly empty the
    // test.
    EXPECT_GT(checked, 3900);
}

struct FixedCase {
    double value;
    // A positive n asks for that many significant digits; zero or less asks for -n digits after
    // the decimal point.
    int32 n;
    const char* digits;
    // Power of ten of the first digit: 1234.57 has the digits 123457 and exponent 3.
    int32 exp;
};

TEST(ExtToDecRecordL, FixedAndSignificantForms) {
    // With n = -2, 9.996 becomes 10.00, so the carry adds a digit and moves the exponent to 1.
    // With n = 3, 99.96 becomes 100 and keeps three digits. For 1e300 the double lies slightly
    // above the power, which makes the seventeenth digit a 1.
    const FixedCase cases[] = {
        {1234.5678, -2, "123457", 3}, // fixed, two fraction digits
        {9.996, -2, "1000", 1},       // rounding carries into a new leading digit
        {0.004, -2, "", 0},           // below half a unit: zero
        {0.006, -2, "1", -2},         // rounds to one digit at the first place
        {0.5, 0, "", 0},              // ties to even: 0
        {1.5, 0, "2", 0},
        {2.5, 0, "2", 0},
        {1e300, -2, "10000000000000001", 300}, // more than 17 digits: the 17 leading ones
        {99.96, 3, "100", 2},
        {1234.5678, 3, "123", 3},
        {-0.0125, 2, "13", -2}, // 0.0125 as a double lies just above the tie
    };
    for (const FixedCase& c : cases) {
        DecRecord r;
        ExtToDecRecordL(c.value, c.n, &r);
        EXPECT_EQ(Digits(r), c.digits) << c.value << " n " << c.n;
        // A value rounded to zero has no digits, so its exponent carries no meaning and isn't
        // compared.
        if (*c.digits) {
            EXPECT_EQ(r.exp, c.exp) << c.value << " n " << c.n;
        }
    }
}

TEST(ExtToDecRecordL, SpecialValues) {
    DecRecord r;
    ExtToDecRecordL(NAN, 5, &r);
    // NaN and infinity are marked by reserved exponent values, not by digits. The sign is kept
    // apart, so negative infinity survives the way back.
    EXPECT_EQ(r.exp, kDecExpNaN);
    ExtToDecRecordL(-INFINITY, 5, &r);
    EXPECT_EQ(r.exp, kDecExpInf);
    EXPECT_TRUE(DecRecordNegative(&r));
    EXPECT_EQ(DecRecordToExtL(&r), -INFINITY);
    ExtToDecRecordL(0.0L, 5, &r);
    EXPECT_EQ(r.digits, 0);
    EXPECT_EQ(DecRecordToExtL(&r), 0.0L);
    // Changing the exponent alone is enough to turn the zero record into a NaN.
    r.exp = kDecExpNaN;
    EXPECT_TRUE(std::isnan(DecRecordToExtL(&r)));
}

TEST(DecRecordToExtL, ExtremesComeBack) {
    // Denormals with few significant bits survive 17 digits both ways (a
    // full extended significand needs 21); the largest value's 17 digits
    // round above it, to infinity.
    for (long double x : {LDBL_TRUE_MIN, -LDBL_TRUE_MIN, 2 * LDBL_TRUE_MIN, 12345 * LDBL_TRUE_MIN}) {
        DecRecord r;
        ExtToDecRecordL(x, 17, &r);
        EXPECT_EQ(DecRecordToExtL(&r), x) << double(r.exp);
    }
    DecRecord r;
    ExtToDecRecordL(LDBL_MAX, 17, &r);
    // The 17 digits are 1.1897314953572318, where the true value continues 1.18973149535723176.
    EXPECT_EQ(r.exp, 4932);
    EXPECT_TRUE(std::isinf(DecRecordToExtL(&r)));
    // With 15 digits the value rounds down, so it comes back finite and just below the maximum.
    ExtToDecRecordL(LDBL_MAX, 15, &r);
    EXPECT_LT(DecRecordToExtL(&r), LDBL_MAX);
    EXPECT_GT(DecRecordToExtL(&r), LDBL_MAX * (1 - 1e-14L));
    ExtToDecRecordL(LDBL_MIN, 17, &r);
    EXPECT_NEAR(double(DecRecordToExtL(&r) / LDBL_MIN), 1.0, 1e-16);
    char d[] = "123";
    // The exponent belongs to the first digit, so 123 with -2 is 1.23e-2; the last argument sets
    // the sign.
    DecRecordFromDigits(&r, d, 3, -2, true);
    EXPECT_EQ(DecRecordToExtL(&r), -0.0123L);
}

// ---- Loads and stores ----------------------------------------------------------

TEST(LoadNumL, ReadsEveryTypeIncludingU64AboveTwoTo63) {
    // The unit's integer load is signed and would read this pattern as -1. An extended value has
    // 64 significand bits, so the correct result is exact.
    uInt64 big = 0xFFFFFFFFFFFFFFFFull;
    long double re, im;
    LoadNumL(kNumU64, &big, &re, &im);
    EXPECT_EQ(re, 18446744073709551615.0L);
    uChar ext[kExtSize];
    ExtStore(ext, -2.5L);
    LoadNumL(kNumEXT, ext, &re, &im);
    EXPECT_EQ(re, -2.5L);
    float c[2] = {1.5f, -2.0f};
    LoadNumL(kNumCSG, c, &re, &im);
    EXPECT_EQ(re, 1.5L);
    EXPECT_EQ(im, -2.0L);
    int16 e16 = -7;
    LoadNumL(0x12, &e16, &re, &im); // low four bits: I16
    EXPECT_EQ(re, -7.0L);
    // A null source counts as zero.
    LoadNumL(kNumDBL, nullptr, &re, &im);
    EXPECT_EQ(re, 0.0L);
}

// ---- Elementary functions --------------------------------------------------------

double Ulps(long double got, long double want) {
    // Catches equal infinities and exact zeros, for which the division by the spacing below would
    // not give a usable number.
    if (got == want) return 0;
    if (std::isnan(got) && std::isnan(want)) return 0;
    // The unit is the gap from the expected magnitude to the next larger long double.
    long double ulp = std::nextafter(std::fabs(want), (long double)INFINITY) - std::fabs(want);
    return double(std::fabs(got - want) / ulp);
}

TEST(FpRealFunctions, AgreeWithLibmWithinAFewUlps) {
    std::mt19937_64 rng(7);
    // Keeps the largest error of each function, so the whole sweep ends in nine checks whose index
    // names the function.
    double worst[9] = {};
    for (int i = 0; i < 3000; ++i) {
        // Made in long double from an integer: a double from a distribution
        // may keep excess x87 precision in one use and be rounded in another,
        // so the two functions compared would see different arguments.
        long double x = ((long double)int64_t(rng() % 6000001) - 3000000) / 100000.0L;
        long double small = x / 31.0L; // inside (-1, 1)
        // At least 1, as acosh requires. Less 1.5 it is at least -0.5, which keeps ln1p above its
        // pole at -1.
        long double big = std::fabs(x) + 1.0L;
        worst[0] = std::max(worst[0], Ulps(FpSinhL(x), sinhl(x)));
        worst[1] = std::max(worst[1], Ulps(FpCoshL(x), coshl(x)));
        worst[2] = std::max(worst[2], Ulps(FpTanhL(small * 5), tanhl(small * 5)));
        worst[3] = std::max(worst[3], Ulps(FpASinhL(x), asinhl(x)));
        worst[4] = std::max(worst[4], Ulps(FpACoshL(big), acoshl(big)));
        worst[5] = std::max(worst[5], Ulps(FpATanhL(small), atanhl(small)));
        worst[6] = std::max(worst[6], Ulps(FpLn1pL(big - 1.5L), log1pl(big - 1.5L)));
        worst[7] = std::max(worst[7], Ulps(FpPowerL(big, small * 20), powl(big, small * 20)));
        worst[8] = std::max(worst[8], Ulps(FpExp2L(x), exp2l(x)));
    }
    for (int k = 0; k < 9; ++k)
        EXPECT_LE(worst[k], 8.0) << "function " << k;
}

struct SpecialCase {
    const char* name;
    // Computed while the table is built, so the loop below only compares.
    long double got;
    long double want;
};

TEST(FpRealFunctions, SpecialValues) {
    const long double inf = INFINITY;
    // A negative base is allowed for whole exponents and takes its sign from their parity; other
    // exponents give NaN. NaN^0 stays NaN here, whereas the C library's pow returns 1. For
    // asinh(1e3000) the square of the argument would overflow, so the result must equal the
    // logarithm of twice the argument.
    const SpecialCase cases[] = {
        {"(-8)^(1/3)", FpPowerL(-8, 1.0L / 3), NAN},
        {"(-2)^3", FpPowerL(-2, 3), -8},
        {"(-2)^4", FpPowerL(-2, 4), 16},
        {"0^-1", FpPowerL(0, -1), inf},
        {"0^0", FpPowerL(0, 0), 1},
        {"0^2", FpPowerL(0, 2), 0},
        {"NaN^0", FpPowerL(NAN, 0), NAN},
        {"atanh(1.5)", FpATanhL(1.5L), NAN},
        {"atanh(1)", FpATanhL(1), inf},
        {"tanh(+inf)", FpTanhL(inf), 1},
        {"tanh(-inf)", FpTanhL(-inf), -1},
        {"tanh(20000)", FpTanhL(20000), 1},
        {"sinh(-inf)", FpSinhL(-inf), -inf},
        {"sinh(20000)", FpSinhL(20000), inf},
        {"cosh(-inf)", FpCoshL(-inf), inf},
        {"acosh(0.5)", FpACoshL(0.5L), NAN},
        {"asinh(1e3000)", FpASinhL(1e3000L), logl(2e3000L)},
        {"2^-inf", FpExp2L(-inf), 0},
        {"2^10", FpExp2L(10), 1024},
        {"ln1p(-1)", FpLn1pL(-1), -inf},
    };
    for (const SpecialCase& c : cases) {
        // NaN is unequal to itself, so it needs a test of its own.
        if (std::isnan(c.want))
            EXPECT_TRUE(std::isnan(c.got)) << c.name;
        else
            EXPECT_LE(Ulps(c.got, c.want), 2.0) << c.name << " gave " << double(c.got);
    }
}

using Cx = std::complex<long double>;

// Relative error for results larger than 1 and absolute error below that, so a result near zero
// doesn't inflate the figure.
double CxError(FpComplex got, Cx want) {
    long double scale = std::max(std::abs(want), 1.0L);
    return double(std::abs(Cx(got.re, got.im) - want) / scale);
}

TEST(FpComplexFunctions, AgreeWithLibm) {
    std::mt19937_64 rng(11);
    std::uniform_real_distribution<double> d(-3.0, 3.0);
    double worst = 0;
    const char* worstName = "";
    for (int i = 0; i < 500; ++i) {
        Cx z(d(rng), d(rng)), w(d(rng), d(rng));
        FpComplex fz{z.real(), z.imag()}, fw{w.real(), w.imag()};
        // Each row calls one function and its standard library counterpart on the same point; a
        // new function needs only a row here.
        struct {
            const char* name;
            FpComplex got;
            Cx want;
        } checks[] = {
            {"asin", FpCASinL(fz), std::asin(z)},
            {"acos", FpCACosL(fz), std::acos(z)},
            {"asinh", FpCASinhL(fz), std::asinh(z)},
            {"acosh", FpCACoshL(fz), std::acosh(z)},
            {"atan", FpCATanL(fz), std::atan(z)},
            {"atanh", FpCATanhL(fz), std::atanh(z)},
            {"recip", FpCRecipL(fz), 1.0L / z},
            {"sinc", FpCSincL(fz), std::sin(z) / z},
            {"cot", FpCCotL(fz), 1.0L / std::tan(z)},
            {"tan", FpCTanL(fz), std::tan(z)},
            {"tanh", FpCTanhL(fz), std::tanh(z)},
            {"cos", FpCCosL(fz), std::cos(z)},
            {"cosh", FpCCoshL(fz), std::cosh(z)},
            {"div", FpCDivL(fz, fw), z / w},
            {"sin", FpCSinL(fz), std::sin(z)},
            {"sinh", FpCSinhL(fz), std::sinh(z)},
            {"polar", FpPolarToRectL(z.real(), z.imag()), std::polar(z.real(), z.imag())},
            {"rect", FpRectToPolarL(fz), Cx(std::abs(z), std::arg(z))},
        };
        for (auto& c : checks) {
            double e = CxError(c.got, c.want);
            // The name travels with the worst error, so the single check at the end can say which
            // function was responsible.
            if (e > worst) worst = e, worstName = c.name;
        }
    }
    EXPECT_LE(worst, 1e-16) << worstName;
}

TEST(FpComplexFunctions, SpecialValues) {
    // The quotient would be 0 / 0, so the limit 1 has to be returned as a special case.
    FpComplex one = FpCSincL({0, 0});
    EXPECT_EQ(one.re, 1);
    EXPECT_EQ(one.im, 0);
    FpComplex zero = FpRectToPolarL({0, 0});
    EXPECT_EQ(zero.re, 0);
    EXPECT_EQ(zero.im, 0);
    // One NaN part makes both results NaN.
    FpComplex nan = FpRectToPolarL({NAN, 1});
    EXPECT_TRUE(std::isnan(nan.re) && std::isnan(nan.im));
    FpComplex infRect = FpPolarToRectL(INFINITY, 0);
    EXPECT_EQ(infRect.re, INFINITY);
    EXPECT_EQ(infRect.im, 0); // no 0 * infinity
    // A zero radius wins over an angle that has no sine or cosine.
    FpComplex zr = FpPolarToRectL(0, INFINITY);
    EXPECT_EQ(zr.re, 0);
    EXPECT_EQ(zr.im, 0);
    // Far from the real axis the tangent tends to i. The hyperbolic terms would overflow at 1e5,
    // so the limit must be returned without dividing infinities.
    FpComplex t = FpCTanL({1, 1e5});
    EXPECT_EQ(t.im, 1);
    EXPECT_EQ(t.re, 0);
    long double s, e;
    FpSplitL(0, &s, &e);
    EXPECT_EQ(s, 0);
    EXPECT_EQ(e, 0);
    // Splits into significand and power of two: -12 = -1.5 * 2^3. Zero gives two zeros.
    FpSplitL(-12, &s, &e);
    EXPECT_EQ(s, -1.5L);
    EXPECT_EQ(e, 3);
}

// ---- Register-stack entries --------------------------------------------------------

struct StackCall {
    // Three unrelated values, so a routine that overwrites or swaps registers is noticed. With
    // four arguments they fill seven of the eight registers, leaving a routine one spare.
    long double live[3] = {11.25L, -7.5L, 1e100L};
    long double liveOut[3] = {};
    long double results[4] = {};
    FpTestCallRec rec{};

    // Runs one routine with the live values beneath its arguments. The results stay in the object
    // for the test to read, and the integer result is returned.
    int32 Run(void* fn, std::initializer_list<long double> args, int32 nResults, int32 a1 = 0, int32 a2 = 0) {
        // Room for four arguments and no bounds check, so a longer list must not be passed. The
        // array is static and shared by all calls.
        static long double argv[4];
        int32 n = 0;
        for (long double a : args)
            argv[n++] = a;
        rec = FpTestCallRec{fn, 3, live, n, argv, nResults, results, liveOut, a1, a2, 0, 0};
        return FpTestCall(&rec);
    }
    void ExpectLiveKept() const {
        for (int i = 0; i < 3; ++i)
            EXPECT_EQ(liveOut[i], live[i]) << "live value " << i;
        // Each register has a two-bit tag, and 11 means empty. Another pattern means that the
        // routine left a value behind or popped too much.
        EXPECT_EQ(rec.tagWord & 0xFFFF, 0xFFFF) << "register stack not balanced";
    }
};

TEST(FpRoutines, RealSlotsKeepLiveValuesBelowTheirArguments) {
    struct {
        int32 slot;
        long double x;
        long double want;
    } cases[] = {
        {kFpSinh, 0.5L, FpSinhL(0.5L)},   {kFpCosh, 0.5L, FpCoshL(0.5L)},   {kFpTanh, 0.5L, FpTanhL(0.5L)},
        {kFpASinh, 2.0L, FpASinhL(2.0L)}, {kFpACosh, 2.0L, FpACoshL(2.0L)}, {kFpATanh, 0.5L, FpATanhL(0.5L)},
        {kFpLn1p, 0.25L, FpLn1pL(0.25L)}, {kFpExp2, 3.5L, FpExp2L(3.5L)},
    };
    for (auto& c : cases) {
        StackCall call;
        // The expected value is the C++ function's result for the same argument, compared for
        // exact equality: both entries must agree to the last bit.
        call.Run(gFpRoutines[c.slot], {c.x}, 1);
        EXPECT_EQ(call.results[0], c.want) << "slot " << c.slot;
        call.ExpectLiveKept();
    }
    StackCall power;
    // Computes (-2)^3; swapping the operands would give 3^-2 instead.
    power.Run(gFpRoutines[kFpPower], {3.0L, -2.0L}, 1); // exponent on top, base below
    EXPECT_EQ(power.results[0], -8.0L);
    power.ExpectLiveKept();
}

TEST(FpRoutines, ComplexSlotsKeepLiveValuesBelowTheirArguments) {
    FpComplex z{0.75L, -1.25L};
    struct {
        int32 slot;
        FpComplex want;
    } cases[] = {
        {kFpCASin, FpCASinL(z)},
        {kFpCACos, FpCACosL(z)},
        {kFpCASinh, FpCASinhL(z)},
        {kFpCACosh, FpCACoshL(z)},
        {kFpCATan, FpCATanL(z)},
        {kFpCATanh, FpCATanhL(z)},
        {kFpRectToPolar, FpRectToPolarL(z)},
        {kFpCRecip, FpCRecipL(z)},
        {kFpCSinc, FpCSincL(z)},
        {kFpCCot, FpCCotL(z)},
        {kFpCTan, FpCTanL(z)},
        {kFpCTanh, FpCTanhL(z)},
        {kFpCCos, FpCCosL(z)},
        {kFpCCosh, FpCCoshL(z)},
        {kFpCSin, FpCSinL(z)},
        {kFpCSinh, FpCSinhL(z)},
        {kFpPolarToRect, FpPolarToRectL(z.re, z.im)},
    };
    for (auto& c : cases) {
        StackCall call;
        // The real part is on top and the imaginary part beneath it, for the argument and for the
        // result.
        call.Run(gFpRoutines[c.slot], {z.re, z.im}, 2);
        EXPECT_EQ(call.results[0], c.want.re) << "slot " << c.slot;
        EXPECT_EQ(call.results[1], c.want.im) << "slot " << c.slot;
        call.ExpectLiveKept();
    }
    // Division: dividend below divisor.
    FpComplex a{3, 4}, b{1, -2};
    FpComplex q = FpCDivL(a, b);
    StackCall div;
    // The divisor is listed first because the first entry lies on top. Swapped pairs would compute
    // b / a.
    div.Run(gFpRoutines[kFpCDiv], {b.re, b.im, a.re, a.im}, 2);
    EXPECT_EQ(div.results[0], q.re);
    EXPECT_EQ(div.results[1], q.im);
    div.ExpectLiveKept();
    // Four results: cos on top, then sin.
    StackCall cs;
    cs.Run(gFpRoutines[kFpCCosSin], {z.re, z.im}, 4);
    EXPECT_EQ(cs.results[0], FpCCosL(z).re);
    EXPECT_EQ(cs.results[1], FpCCosL(z).im);
    EXPECT_EQ(cs.results[2], FpCSinL(z).re);
    EXPECT_EQ(cs.results[3], FpCSinL(z).im);
    cs.ExpectLiveKept();
    StackCall split;
    // Splits both parts of a complex number: the real part's significand and exponent come first,
    // followed by two zeros for the zero imaginary part.
    split.Run(gFpRoutines[kFpSplit], {-12.0L, 0.0L}, 4);
    EXPECT_EQ(split.results[0], -1.5L);
    EXPECT_EQ(split.results[1], 3.0L);
    EXPECT_EQ(split.results[2], 0.0L);
    EXPECT_EQ(split.results[3], 0.0L);
    split.ExpectLiveKept();
}

TEST(FpRoutines, StatusSlotAndCallStep) {
    // Clears flags that earlier calculations on this thread may have left, or the check for zero
    // could fail for no fault of the slot.
    InitFPState();
    StackCall call;
    // Takes no register arguments and leaves none; the status comes back as the integer result.
    int32 status = call.Run(gFpRoutines[kFpStatus], {}, 0);
    EXPECT_EQ(status & 0x3F, 0);
    call.ExpectLiveKept();

    // The function pointer is the first member, and the function receives the address of its own
    // record, so the step can leave its result there.
    struct Record {
        void (*fn)(Record*);
        int32 seen;
    } record{[](Record* r) { r->seen = 42; }, 0};
    FpCallStep(&record);
    EXPECT_EQ(record.seen, 42);
}

TEST(FpRoutines, DecimalRecordLoadAndStoreEntries) {
    DecRecord r{};
    StackCall toRec;
    // Passes the digit count 5 and the record's address as integers; the cast loses nothing, since
    // pointers have 4 bytes in this build.
    toRec.Run(reinterpret_cast<void*>(&ExtToDecRecord), {1234.5678L}, 0, 5, int32(reinterpret_cast<intptr_t>(&r)));
    EXPECT_EQ(Digits(r), "12346");
    EXPECT_EQ(r.exp, 3);
    toRec.ExpectLiveKept();

    StackCall fromRec;
    // Reads the record filled above, so the result is the rounded 1234.6 and not the original
    // value.
    fromRec.Run(reinterpret_cast<void*>(&DecRecordToExt), {}, 1, int32(reinterpret_cast<intptr_t>(&r)));
    EXPECT_EQ(fromRec.results[0], 1234.6L);
    fromRec.ExpectLiveKept();

    double c[2] = {1.5, -2.5};
    StackCall load;
    load.Run(reinterpret_cast<void*>(&LoadNum), {}, 2, kNumCDB, int32(reinterpret_cast<intptr_t>(c)));
    EXPECT_EQ(load.results[0], 1.5L); // real part on top
    EXPECT_EQ(load.results[1], -2.5L);
    load.ExpectLiveKept();

    uChar u8 = 0;
    StackCall store;
    // 300 doesn't fit into an unsigned byte and is stored as the largest one, 255. The integer
    // result tells the caller that the value was changed.
    int32 ok = store.Run(reinterpret_cast<void*>(&ConvertNumCore), {300.0L}, 0, kNumU8,
                         int32(reinterpret_cast<intptr_t>(&u8)));
    EXPECT_EQ(u8, 255);
    EXPECT_EQ(ok, 0) << "a saturated U8 store reports 0";
    store.ExpectLiveKept();

    float cs[2] = {};
    StackCall storeCx;
    // The complex store consumes both values, the real part from the top. Both fit exactly, so it
    // reports 1.
    ok = storeCx.Run(reinterpret_cast<void*>(&ConvertNumCore), {2.0L, -3.0L}, 0, kNumCSG,
                     int32(reinterpret_cast<intptr_t>(cs)));
    EXPECT_EQ(ok, 1);
    EXPECT_EQ(cs[0], 2.0f);
    EXPECT_EQ(cs[1], -3.0f);
    storeCx.ExpectLiveKept();
}

TEST(MoveNonOverLapBlock, CopiesForward) {
    char src[8] = "abcdefg", dst[8] = {};
    // The source comes first, unlike in memcpy. The 8 bytes include the terminator, which the
    // string comparison needs.
    MoveNonOverLapBlock(src, dst, 8);
    EXPECT_STREQ(dst, "abcdefg");
    // A zero length and a null source must simply return.
    MoveNonOverLapBlock(src, dst, 0);
    MoveNonOverLapBlock(nullptr, dst, 4);
}

} // namespace
