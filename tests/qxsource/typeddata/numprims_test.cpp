// Tests of the numeric primitives: the rows against the C library's long
// double functions over special values (NaN, infinities, signed zeros,
// denormals), the rules the rows state for their edge cases, the float
// classifier, the 16-byte stored form of extended values, and calls through
// the callback table by slot from the assembly caller.

#include <gtest/gtest.h>

#include <cfloat>
#include <cmath>
#include <complex>
#include <cstring>
#include <functional>
#include <limits>
#include <string>

#include "mgsource/files/Endianizer.h"
#include "qxdata/numprims.h"
#include "qxsource/typeddata/gencode.h"
#include "tests/qxsource/typeddata/gencode_caller.h"
#include "tests/support/report_capture.h"

namespace {

using LD = long double;
constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// An x87 extended value fills the first 10 bytes of a long double; the rest is padding and is not
// copied.
QxExt Ext(LD v) {
    QxExt e;
    std::memcpy(e.b, &v, 10);
    return e;
}
LD Ld(const QxExt& e) {
    LD v = 0;
    std::memcpy(&v, e.b, 10);
    return v;
}

// Same value: both NaN, or equal with the same sign of zero, or within a
// relative tolerance of a few units in the last place.
template <class T>::testing::AssertionResult Near(T got, T want, T relTol) {
    // NaN equals nothing, itself included, so it needs its own check before the comparisons.
    if (std::isnan(want) && std::isnan(got)) return ::testing::AssertionSuccess();
    // The sign bits are compared because 0 == -0 holds. Equal infinities also pass here, before a
    // subtraction could turn them into NaN.
    if (want == got && std::signbit(want) == std::signbit(got)) return ::testing::AssertionSuccess();
    // Without the finite checks, an infinite expected value would make the tolerance infinite and
    // accept any finite result. Without the zero check, a zero of the wrong sign would pass, since
    // 0 <= 0.
    if (std::isfinite(want) && std::isfinite(got) && want != 0 && std::fabs(got - want) <= relTol * std::fabs(want))
        return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << "got " << double(got) << " want " << double(want);
}

// One function in single and double precision, with a shared reference in extended precision. The
// reference is rounded to the tested type only when compared, so its own error stays far below the
// tolerance.
struct UnaryRow {
    const char* name;
    void (*sgl)(const float32*, float32*) noexcept;
    void (*dbl)(const float64*, float64*) noexcept;
    std::function<LD(LD)> ref;
};

// The C library's extended functions as the reference.
const UnaryRow kUnary[] = {
    {"Sqrt", SqrtSGL, SqrtDBL, [](LD x) { return sqrtl(x); }},
    {"Ln", LnSGL, LnDBL, [](LD x) { return logl(x); }},
    {"Log10", Log10SGL, Log10DBL, [](LD x) { return log10l(x); }},
    {"Log2", Log2SGL, Log2DBL, [](LD x) { return log2l(x); }},
    {"Ln1p", Ln1pSGL, Ln1pDBL, [](LD x) { return log1pl(x); }},
    {"Exp", ExpSGL, ExpDBL, [](LD x) { return expl(x); }},
    {"ExpM1", ExpM1SGL, ExpM1DBL, [](LD x) { return expm1l(x); }},
    {"Pow10", Pow10SGL, Pow10DBL, [](LD x) { return powl(10.0L, x); }},
    {"Pow2", Pow2SGL, Pow2DBL, [](LD x) { return exp2l(x); }},
    {"Recip", RecipSGL, RecipDBL, [](LD x) { return 1.0L / x; }},
    {"Ceil", CeilSGL, CeilDBL, [](LD x) { return ceill(x); }},
    {"Floor", FloorSGL, FloorDBL, [](LD x) { return floorl(x); }},
    {"Incr", IncrSGL, IncrDBL, [](LD x) { return x + 1; }},
    {"Decr", DecrSGL, DecrDBL, [](LD x) { return x - 1; }},
    {"Abs", AbsSGL, AbsDBL, [](LD x) { return fabsl(x); }},
    {"Negate", NegateSGL, NegateDBL, [](LD x) { return -x; }},
    {"RoundNearest", RoundNearestSGL, RoundNearestDBL, [](LD x) { return nearbyintl(x); }},
    {"Sin", SinSGL, SinDBL, [](LD x) { return sinl(x); }},
    {"Cos", CosSGL, CosDBL, [](LD x) { return cosl(x); }},
    {"Tan", TanSGL, TanDBL, [](LD x) { return tanl(x); }},
    {"Sec", SecSGL, SecDBL, [](LD x) { return 1 / cosl(x); }},
    {"Csc", CscSGL, CscDBL, [](LD x) { return 1 / sinl(x); }},
    {"Cot", CotSGL, CotDBL, [](LD x) { return 1 / tanl(x); }},
    {"ASin", ASinSGL, ASinDBL, [](LD x) { return asinl(x); }},
    {"ACos", ACosSGL, ACosDBL, [](LD x) { return acosl(x); }},
    {"ATan", ATanSGL, ATanDBL, [](LD x) { return atanl(x); }},
    {"SinH", SinHSGL, SinHDBL, [](LD x) { return sinhl(x); }},
    {"CosH", CosHSGL, CosHDBL, [](LD x) { return coshl(x); }},
    {"TanH", TanHSGL, TanHDBL, [](LD x) { return tanhl(x); }},
    {"ASinH", ASinHSGL, ASinHDBL, [](LD x) { return asinhl(x); }},
    {"ACosH", ACosHSGL, ACosHDBL, [](LD x) { return acoshl(x); }},
    {"ATanH", ATanHSGL, ATanHDBL, [](LD x) { return atanhl(x); }},
};

TEST(NumPrimsUnary, AgreeWithTheLibraryOnSpecialAndOrdinaryValues) {
    // The list mixes exact ties for rounding (2.5, 3.5, -2.5), arguments outside the domain of the
    // logarithms and inverse functions (-100), values that overflow or underflow the exponentials,
    // and denormals (DBL_MIN / 16).
    const double values[] = {0.0,  -0.0,   1.0,    -1.0,  0.5,  -0.5,  2.5,  3.5,          -2.5,          0.25,
                             10.0, -100.0, 1e-300, 1e300, kInf, -kInf, kNaN, DBL_MIN / 16, -DBL_MIN / 16, 0.999};
    for (const UnaryRow& row : kUnary) {
        SCOPED_TRACE(row.name);
        for (double x : values) {
            SCOPED_TRACE(x);
            // The start value is a marker: a row that fails to write its output is noticed.
            double got = 12345;
            row.dbl(&x, &got);
            EXPECT_TRUE(Near<double>(got, double(row.ref(x)), 4e-16));
            // The reference gets the narrowed value, not x. 0.999 is a slightly different number
            // as a float, and 1e-300 becomes 0, so a reference taken from x would answer another
            // question.
            const float xs = float(x);
            float gots = 12345;
            row.sgl(&xs, &gots);
            EXPECT_TRUE(Near<float>(gots, float(row.ref(xs)), 4e-7f));
        }
    }
}

TEST(NumPrimsUnary, EdgeCasesTheRowsState) {
    struct Case {
        void (*f)(const float64*, float64*) noexcept;
        double x, want;
    };
    // Ties go to the even neighbour: 2.5 to 2, 3.5 to 4, -2.5 to -2. 0.49999999999999994 is the
    // largest double below 0.5; adding 0.5 and taking the floor would wrongly give 1, because the
    // sum rounds up to 1. Sinc answers 1 for NaN as well as for 0.
    for (Case c : {Case{RoundNearestDBL, 2.5, 2}, Case{RoundNearestDBL, 3.5, 4}, Case{RoundNearestDBL, -2.5, -2},
                   Case{RoundNearestDBL, 0.49999, 0}, Case{RoundNearestDBL, 0.49999999999999994, 0},
                   Case{SincDBL, 0, 1}, Case{SincDBL, kNaN, 1}, Case{SignDBL, -0.0, 0}, Case{SignDBL, -3, -1},
                   Case{SignDBL, kInf, 1}, Case{LnDBL, 0, -kInf}, Case{ATanDBL, kInf, M_PI / 2}}) {
        double out = 99;
        c.f(&c.x, &out);
        EXPECT_EQ(out, c.want) << c.x;
    }
    const double nan = kNaN;
    double out = 0;
    // NaN is tested apart from the table, since EXPECT_EQ cannot match a NaN result.
    SignDBL(&nan, &out);
    EXPECT_TRUE(std::isnan(out));
    const float z = 0, m1 = -1;
    float fo = 0;
    LnSGL(&z, &fo);
    EXPECT_EQ(fo, -std::numeric_limits<float>::infinity());
    LnSGL(&m1, &fo);
    EXPECT_TRUE(std::isnan(fo));
}

TEST(NumPrimsCompare, NaNMakesEqualLessAndLessOrEqualTrue) {
    struct Case {
        int32 (*f)(const float64*, const float64*) noexcept;
        double x, y;
        int32 want;
    };
    // A NaN on either side counts as both equal and less. The tests therefore stay exact opposites
    // in pairs: not equal is the reverse of equal, greater or equal of less, and greater of less
    // or equal. This differs from the C++ operators, where only != is true for NaN, so a row must
    // not be rewritten as a plain comparison.
    for (Case c : {Case{IsEqualDBL, kNaN, 1, 1}, Case{IsNotEqualDBL, kNaN, 1, 0}, Case{IsGEDBL, kNaN, 1, 0},
                   Case{IsLEDBL, 1, kNaN, 1}, Case{IsGTDBL, kNaN, 1, 0}, Case{IsLTDBL, kNaN, 1, 1},
                   Case{IsEqualDBL, 0.0, -0.0, 1}, Case{IsNotEqualDBL, 1, 2, 1}, Case{IsGEDBL, 2, 2, 1},
                   Case{IsLTDBL, 2, 1, 0}, Case{IsGTDBL, kInf, 1e308, 1}, Case{IsLEDBL, 3, 2, 0}})
        EXPECT_EQ(c.f(&c.x, &c.y), c.want) << c.x << " " << c.y;

    struct TestCase {
        int32 (*f)(const float64*) noexcept;
        int32 (*e)(const QxExt*) noexcept;
        double x;
        int32 want;
    };
    // These follow the same NaN rule with zero as the second operand: NaN is zero, at most zero
    // and negative, but not above zero. Negative zero counts as zero and not as negative. The
    // denormals 1e-310 and DBL_MIN / 4 must not be flushed to zero, or they would lose their sign
    // and their difference from it.
    for (TestCase c : {TestCase{IsNaNDBL, IsNaNEXT, kNaN, 1}, TestCase{IsNaNDBL, IsNaNEXT, kInf, 0},
                       TestCase{IsZeroDBL, IsZeroEXT, kNaN, 1}, TestCase{IsZeroDBL, IsZeroEXT, -0.0, 1},
                       TestCase{IsZeroDBL, IsZeroEXT, DBL_MIN / 4, 0}, TestCase{IsNotZeroDBL, IsNotZeroEXT, kNaN, 0},
                       TestCase{IsNotZeroDBL, IsNotZeroEXT, -0.0, 0}, TestCase{IsGEZeroDBL, IsGEZeroEXT, kNaN, 0},
                       TestCase{IsGEZeroDBL, IsGEZeroEXT, -0.0, 1}, TestCase{IsLEZeroDBL, IsLEZeroEXT, kNaN, 1},
                       TestCase{IsLEZeroDBL, IsLEZeroEXT, 1e-310, 0}, TestCase{IsGTZeroDBL, IsGTZeroEXT, kNaN, 0},
                       TestCase{IsGTZeroDBL, IsGTZeroEXT, 1e-310, 1}, TestCase{IsNegDBL, IsNegEXT, kNaN, 1},
                       TestCase{IsNegDBL, IsNegEXT, -0.0, 0}, TestCase{IsNegDBL, IsNegEXT, -1e-310, 1}}) {
        EXPECT_EQ(c.f(&c.x), c.want) << c.x;
        // The extended tests answer as the others do, -0 and NaN included.
        const QxExt e = Ext(c.x);
        EXPECT_EQ(c.e(&e), c.want) << "EXT " << c.x;
    }
    // The two zeros differ in their sign bit, so a comparison of bytes would fail here; the rows
    // must compare as numbers.
    const QxExt pz = Ext(0.0L), nz = Ext(-0.0L), n = Ext(LD(kNaN)), one = Ext(1.0L);
    EXPECT_EQ(IsEqualEXT(&pz, &nz), 1);
    EXPECT_EQ(IsEqualEXT(&n, &one), 1);
    EXPECT_EQ(IsNotEqualEXT(&n, &one), 0);
}

TEST(NumPrimsPairs, HighLowQuotRemMantExpAndOptionalOutputs) {
    double hi = 0, lo = 0;
    double x = 1, y = 2;
    HighLowDBL(&x, &y, &hi, &lo);
    EXPECT_EQ(hi, 2);
    EXPECT_EQ(lo, 1);
    x = kNaN;
    // NaN counts as less, so it lands in the low output and the number 2 in the high one, although
    // NaN is the first operand.
    HighLowDBL(&x, &y, &hi, &lo);
    EXPECT_EQ(hi, 2);
    EXPECT_TRUE(std::isnan(lo));
    // Either output of a pair may be null and is then skipped; the calls below with nullptr check
    // the same for the other pair rows.
    HighLowDBL(&x, &y, nullptr, nullptr);

    double q = 0, r = 0;
    x = -7;
    y = 2;
    // The quotient is rounded down, not toward zero: -7 / 2 is -3.5, which gives -4, and the
    // remainder is -7 - 2 * -4 = 1. Truncation would give -3 and -1.
    QuotRemDBL(&x, &y, &q, &r);
    EXPECT_EQ(q, -4);
    EXPECT_EQ(r, 1);
    RemDBL(&x, &y, &r);
    EXPECT_EQ(r, 1);
    RemAltDBL(&x, &y, &r);
    EXPECT_EQ(r, 1);
    QuotRemDBL(&x, &y, nullptr, &r);

    struct Case {
        double x, m, e;
    };
    // The value equals m * 2^e with the size of m from 1 up to but not including 2, unlike frexp,
    // whose range is 0.5 to 1. So 12 is 1.5 * 2^3 and -0.75 is -1.5 * 2^-1. Zero gives 0 for both,
    // and an infinity keeps its sign in m while e is positive infinity. The last case lies just
    // below 1, where an exponent taken from a rounded logarithm could come out as 0.
    for (Case c : {Case{12, 1.5, 3}, Case{-0.75, -1.5, -1}, Case{0, 0, 0}, Case{kInf, kInf, kInf},
                   Case{-kInf, -kInf, kInf}, Case{1, 1, 0}, Case{0.9999999999999999, 1.9999999999999998, -1}}) {
        double m = 9, e = 9;
        MantExpDBL(&c.x, &m, &e);
        EXPECT_EQ(m, c.m) << c.x;
        EXPECT_EQ(e, c.e) << c.x;
    }
    double m = 0, e = 0;
    x = kNaN;
    MantExpDBL(&x, &m, &e);
    EXPECT_TRUE(std::isnan(m) && std::isnan(e));
    MantExpDBL(&x, nullptr, nullptr);

    double s = 0, c = 0;
    x = 0.5;
    SinCosDBL(&x, &s, &c);
    // Exact equality holds only if the row works in extended precision and rounds to double once,
    // as the reference does.
    EXPECT_EQ(s, double(sinl(0.5L)));
    EXPECT_EQ(c, double(cosl(0.5L)));
    SinCosDBL(&x, nullptr, &c);

    float f = 3, fo = 0;
    // The second argument is the power of two, passed by value: 3 * 2^4 = 48.
    Scale2SGL(&f, 4, &fo);
    EXPECT_EQ(fo, 48.0f);
    double b = 2, v = 1024, lb = 0;
    // The base comes first; with the operands swapped the result would be 0.1.
    LogBaseDBL(&b, &v, &lb);
    EXPECT_EQ(lb, 10);
    double ax = -1, ay = 0, at = 0;
    // The row takes x before y, the reverse of atan2l. The point (-1, 0) tells the orders apart:
    // the right one gives pi, the swapped one -pi / 2.
    ATan2DBL(&ax, &ay, &at); // atan2(y, x)
    EXPECT_EQ(at, double(atan2l(0.0L, -1.0L)));
}

TEST(NumPrimsComplex, RowsAgainstTheirDefinitions) {
    QxCDB z{0, 0}, out{};
    // sin(z) / z would be 0 / 0 here, so zero needs its own answer.
    CxSincCDB(&z, &out);
    EXPECT_EQ(out.re, 1);
    EXPECT_EQ(out.im, 0);
    // Two real operands keep a zero imaginary part, even with an infinity.
    QxCDB a{kInf, 0}, b{2, kNaN};
    // The imaginary part of b is NaN, yet b counts as real, in line with IsZeroDBL, which takes
    // NaN for zero. The full product formula would spread the NaN into both parts.
    CxMulCDB(&a, &b, &out);
    EXPECT_EQ(out.re, kInf);
    EXPECT_EQ(out.im, 0);
    a = {1, 2};
    b = {3, 4};
    // (1 + 2i)(3 + 4i) is 3 - 8 + (4 + 6)i, which is -5 + 10i.
    CxMulCDB(&a, &b, &out);
    EXPECT_EQ(out.re, -5);
    EXPECT_EQ(out.im, 10);
    CxAddCDB(&a, &b, &out);
    EXPECT_EQ(out.re, 4);
    EXPECT_EQ(out.im, 6);
    // The quotient is (11 + 2i) / 25. Neither 0.44 nor 0.08 has an exact binary form, hence the
    // tolerance.
    CxDivCDB(&a, &b, &out);
    EXPECT_NEAR(out.re, 0.44, 1e-15);
    EXPECT_NEAR(out.im, 0.08, 1e-15);
    CxRecipCDB(&b, &out);
    EXPECT_NEAR(out.re, 0.12, 1e-15);
    EXPECT_NEAR(out.im, -0.16, 1e-15);
    z = {-4, 0};
    // The principal root is expected, the one with a positive imaginary part: 2i, not -2i.
    CxSqrtCDB(&z, &out);
    EXPECT_NEAR(out.re, 0, 1e-15);
    EXPECT_NEAR(out.im, 2, 1e-15);
    z = {0, 0};
    CxToPolarCDB(&z, &out);
    EXPECT_EQ(out.re, 0);
    EXPECT_EQ(out.im, 0);
    z = {kInf, 0};
    // An infinite radius at angle 0 must stay on the real axis. Plain infinity * sin(0) would be
    // NaN.
    CxFromPolarCDB(&z, &out);
    EXPECT_EQ(out.re, kInf);
    EXPECT_EQ(out.im, 0);
    // The elementary rows against std::complex<long double>.
    using C = std::complex<LD>;
    struct Row {
        void (*f)(const QxCDB*, QxCDB*) noexcept;
        std::function<C(C)> ref;
    };
    const Row rows[] = {
        {CxSinCDB, [](C v) { return std::sin(v); }},     {CxCosCDB, [](C v) { return std::cos(v); }},
        {CxTanCDB, [](C v) { return std::tan(v); }},     {CxSinHCDB, [](C v) { return std::sinh(v); }},
        {CxCosHCDB, [](C v) { return std::cosh(v); }},   {CxTanHCDB, [](C v) { return std::tanh(v); }},
        {CxASinCDB, [](C v) { return std::asin(v); }},   {CxACosCDB, [](C v) { return std::acos(v); }},
        {CxATanCDB, [](C v) { return std::atan(v); }},   {CxASinHCDB, [](C v) { return std::asinh(v); }},
        {CxACosHCDB, [](C v) { return std::acosh(v); }}, {CxATanHCDB, [](C v) { return std::atanh(v); }},
        {CxLnCDB, [](C v) { return std::log(v); }},      {CxCotCDB, [](C v) { return C(1) / std::tan(v); }}};
    // The three points lie in different quadrants and off both axes, where the branch cuts of the
    // inverse functions run, so no result depends on which side of a cut is chosen.
    for (const Row& row : rows)
        for (QxCDB v : {QxCDB{0.5, 0.25}, QxCDB{-1.5, 2}, QxCDB{3, -0.5}}) {
            row.f(&v, &out);
            const C want = row.ref(C(v.re, v.im));
            EXPECT_NEAR(out.re, double(want.real()), 1e-13) << v.re << "," << v.im;
            EXPECT_NEAR(out.im, double(want.imag()), 1e-13) << v.re << "," << v.im;
        }
    QxCSG zs{1, 1}, ss{}, cs{};
    CxSinCosCSG(&zs, &ss, &cs);
    EXPECT_NEAR(ss.re, float(std::sin(C(1, 1)).real()), 1e-6);
    EXPECT_NEAR(cs.im, float(std::cos(C(1, 1)).imag()), 1e-6);
    CxSinCosCSG(&zs, nullptr, nullptr);
}

TEST(NumPrimsExtended, SignRowsTouchTheSignBitAndOthersComputeAndReport) {
    QxExt nan = Ext(LD(kNaN));
    // The lowest byte of the significand gets a mark that shows whether the sign rows copy the
    // bits or recompute the value.
    nan.b[0] = 0x5A; // a payload that must survive
    QxExt out{};
    NegateEXT(&nan, &out);
    // The sign is the top bit of byte 9. Negation flips that bit alone, and the other nine bytes
    // must be identical.
    EXPECT_EQ(out.b[9], nan.b[9] ^ 0x80);
    EXPECT_EQ(std::memcmp(out.b, nan.b, 9), 0);
    // Input and output are the same object, so the row must also work in place.
    AbsEXT(&out, &out);
    EXPECT_EQ(out.b[9], nan.b[9] & 0x7F);
    EXPECT_EQ(out.b[0], 0x5A);

    // The capture has to exist before the calls below. Some extended rows deliver a correct result
    // and still issue a report, and the counts check for exactly one per call.
    qxtest::ReportCapture reports;
    const QxExt two = Ext(2.0L);
    SqrtEXT(&two, &out);
    EXPECT_EQ(Ld(out), sqrtl(2.0L)) << "computed in full extended precision";
    EXPECT_EQ(reports.Count("finish ???"), 1);
    const QxExt half = Ext(2.5L);
    RoundNearestEXT(&half, &out);
    EXPECT_EQ(Ld(out), 2.0L);
    EXPECT_EQ(reports.Count("This function not completed ???"), 1);
    const QxExt x = Ext(12.0L);
    QxExt m{}, e{};
    MantExpEXT(&x, &m, &e);
    EXPECT_EQ(Ld(m), 1.5L);
    EXPECT_EQ(Ld(e), 3.0L);
    QxCXT cz{Ext(1.0L), Ext(2.0L)}, cw{Ext(3.0L), Ext(4.0L)}, co{};
    CxAddCXT(&cz, &cw, &co);
    EXPECT_EQ(Ld(co.re), 4.0L);
    EXPECT_EQ(Ld(co.im), 6.0L);
    // Reports from the calls above are already in the list, so the test checks that the count does
    // not grow rather than that it is zero.
    const int before = int(reports.Reports().size());
    AbsEXT(&two, &out);
    IsZeroEXT(&two);
    EXPECT_EQ(int(reports.Reports().size()), before) << "complete rows do not report";
}

TEST(ClassifyFloatNumber, ClassesOfEachFloatType) {
    // A double is infinite when its exponent bits are all ones and its fraction is zero. With all
    // 64 bits set the fraction is not zero, which makes it NaN despite the sign bit.
    const uInt64 negInf = 0xFFF0000000000000ull, posInf = 0x7FF0000000000000ull, nan = ~0ull;
    EXPECT_EQ(ClassifyFloatNumber(&negInf, 10), kQxFloatNegInf);
    EXPECT_EQ(ClassifyFloatNumber(&posInf, 10), kQxFloatPosInf);
    EXPECT_EQ(ClassifyFloatNumber(&nan, 10), kQxFloatNaN);
    // The type code decides how the data is read: under code 3 the bits of an infinity are just an
    // integer. The codes 9, 10 and 11 select float, double and extended.
    EXPECT_EQ(ClassifyFloatNumber(&negInf, 3), kQxFloatFinite) << "integer types are finite";
    // fMax is the largest finite float, one step below the bits of infinity, so it checks the edge
    // of the exponent test.
    const uInt32 fInf = 0x7F800000u, fNegInf = 0xFF800000u, fNaN = 0x7FC00000u, fMax = 0x7F7FFFFFu;
    EXPECT_EQ(ClassifyFloatNumber(&fInf, 9), kQxFloatPosInf);
    EXPECT_EQ(ClassifyFloatNumber(&fNegInf, 9), kQxFloatNegInf);
    EXPECT_EQ(ClassifyFloatNumber(&fNaN, 9), kQxFloatNaN);
    EXPECT_EQ(ClassifyFloatNumber(&fMax, 9), kQxFloatFinite);
    const QxExt ei = Ext(-std::numeric_limits<LD>::infinity()), en = Ext(LD(kNaN)), ed = Ext(LDBL_MIN / 4);
    EXPECT_EQ(ClassifyFloatNumber(&ei, 11), kQxFloatNegInf);
    EXPECT_EQ(ClassifyFloatNumber(&en, 11), kQxFloatNaN);
    EXPECT_EQ(ClassifyFloatNumber(&ed, 11), kQxFloatFinite);
    // Null data answers finite instead of being read.
    EXPECT_EQ(ClassifyFloatNumber(nullptr, 10), kQxFloatFinite);
}

TEST(ExtStandardForm, WordRuleAndRoundTripOfEveryClass) {
    uChar stored[16];
    QxExt e = Ext(1.0L);
    ExtToStandardForm(e.b, stored);
    // The sign and exponent word is stored first, high byte first. 1.0 has the exponent word
    // 0x3FFF, and its only significand bit, the explicit leading one, is not stored, so the other
    // 14 bytes are zero.
    const uChar one[16] = {0x3F, 0xFF};
    EXPECT_EQ(std::memcmp(stored, one, 16), 0);
    e = Ext(-0.0L);
    ExtToStandardForm(e.b, stored);
    const uChar negZero[16] = {0x80, 0x00};
    EXPECT_EQ(std::memcmp(stored, negZero, 16), 0);
    // A positive denormal (word 0) keeps its bits unshifted.
    QxExt den{};
    den.b[7] = 0x40; // significand 0x4000000000000000, exponent 0
    ExtToStandardForm(den.b, stored);
    // Byte 7 is the top byte of the significand and is stored right after the exponent word. A
    // shift by one bit, as for normal values, would make it 0x80.
    EXPECT_EQ(stored[2], 0x40);
    const uChar zero16[16] = {};
    QxExt back{};
    // Sixteen zero bytes must read back as +0; putting back the leading one bit here would spoil
    // the value.
    ExtFromStandardForm(zero16, back.b);
    EXPECT_EQ(std::memcmp(back.b, Ext(0.0L).b, 10), 0);
    // -0 and negative denormals come back as they were.
    for (LD v : {-0.0L, -LDBL_MIN / 8, LDBL_MIN / 8, 1.0L, -1.5L, LDBL_MAX, -LDBL_MIN,
                 std::numeric_limits<LD>::infinity(), -std::numeric_limits<LD>::infinity()}) {
        // The bytes are compared, not the values, since == would accept a zero that had lost its
        // sign. The list covers both sides of the limit between denormal and normal values, where
        // the rule for the shift changes.
        const QxExt x = Ext(v);
        ExtToStandardForm(x.b, stored);
        ExtFromStandardForm(stored, back.b);
        EXPECT_EQ(std::memcmp(back.b, x.b, 10), 0) << double(v);
    }
}

TEST(NumPrimsCallbackTable, EverySlotOfTheRowsIsFilledAndCallableByConvention) {
    ASSERT_EQ(InitGenCode(1), kMgErrNone);
    // Both ends belong to the range, so 237 slots are checked. InitGenCode has to run first, as it
    // fills the table.
    for (int32 slot = 51; slot <= 287; ++slot)
        EXPECT_TRUE(GenCodeSlotFilled(slot)) << slot;
    EXPECT_EQ(GenCodeRoutineAt(61), GenCodeProcOf(&SqrtDBL));
    EXPECT_EQ(GenCodeRoutineAt(212), GenCodeProcOf(&CxSinCosCXT));
    EXPECT_EQ(GenCodeRoutineAt(257), GenCodeProcOf(&Scale2EXT));

    int32 kept = 0;
    double x = 2, out = 0;
    qxtest::CallSlot(61, {qxtest::Word(&x), qxtest::Word(&out)}, &kept);
    EXPECT_EQ(out, std::sqrt(2.0));
    EXPECT_EQ(kept, 1);
    double n = kNaN, one = 1;
    // NaN is the first operand here and the second in the next call, and both answer 1, so the
    // rule also holds when the rows are reached through the table.
    EXPECT_EQ(qxtest::CallSlot(268, {qxtest::Word(&n), qxtest::Word(&one)}, &kept), 1); // IsEqualDBL
    EXPECT_EQ(qxtest::CallSlot(283, {qxtest::Word(&one), qxtest::Word(&n)}, &kept), 1); // IsLTDBL
    EXPECT_EQ(kept, 1);
    float f = 3, fo = 0;
    // The exponent travels as a plain word between two addresses: 3 * 2^-2 = 0.75. A negative
    // exponent also checks that its sign survives the call.
    qxtest::CallSlot(255, {qxtest::Word(&f), -2, qxtest::Word(&fo)}, &kept); // Scale2SGL
    EXPECT_EQ(fo, 0.75f);
    QxCSG a{1, 2}, b{3, 4}, c{};
    qxtest::CallSlot(264, {qxtest::Word(&a), qxtest::Word(&b), qxtest::Word(&c)}, &kept); // CxMulCSG
    EXPECT_EQ(c.re, -5);
    EXPECT_EQ(c.im, 10);
    EXPECT_EQ(kept, 1);
}

} // namespace
