// Tests of timestamps and 128-bit arithmetic against an exact reference
// built on 64-bit halves (this 32-bit target has no __int128): carries,
// negative values and the extremes; conversions to and from every numeric
// type; the timestamp operations directly and through the callback table.

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <random>

#include "mgsource/time/KQTime.h"
#include "qxdata/timestamp.h"
#include "qxsource/typeddata/gencode.h"
#include "tests/qxsource/typeddata/gencode_caller.h"
#include "tests/support/report_capture.h"

namespace {

// The exact reference: a two's-complement 128-bit value as two 64-bit halves.
struct Ref {
    // Whole seconds in hi, read as signed, and the fraction in lo, in units of 2^-64 s. The
    // fraction counts upward even for negative times, so -0.5 s is hi = -1 with lo =
    // 0x8000000000000000.
    uInt64 hi, lo;
    bool operator==(const Ref&) const = default;
};
// The unsigned sum of the low halves wrapped exactly when it came out smaller than an operand, and
// that comparison is the carry. For example ~0 + 1 gives lo = 0, which is below ~0, so hi gains 1.
// An overflow of hi wraps modulo 2^128.
Ref Add(Ref a, Ref b) {
    const uInt64 lo = a.lo + b.lo;
    return {a.hi + b.hi + (lo < a.lo), lo};
}
// Two's-complement negation: invert both halves, then add one unit of 2^-64. Zero maps to itself
// because the carry runs out of the top, and so does the most negative value.
Ref Neg(Ref a) {
    return Add({~a.hi, ~a.lo}, {0, 1});
}
Ref Sub(Ref a, Ref b) {
    return Add(a, Neg(b));
}
int Cmp(Ref a, Ref b) {
    // Only the high half carries the sign. The low half is compared unsigned because it is a
    // fraction added to hi.
    if (a.hi != b.hi) return int64(a.hi) < int64(b.hi) ? -1 : 1;
    if (a.lo != b.lo) return a.lo < b.lo ? -1 : 1;
    return 0;
}
Ref Of(const AbsTime& t) {
    return {uInt64(uInt32(t.secHi)) << 32 | t.secLo, uInt64(t.fracHi) << 32 | t.fracLo};
}
AbsTime To(Ref r) {
    // The braces follow the member order of AbsTime, least significant word first: fracLo, fracHi,
    // secLo, secHi. This undoes Of bit for bit.
    return {uInt32(r.lo), uInt32(r.lo >> 32), uInt32(r.hi), int32(uInt32(r.hi >> 32))};
}
// x seconds exactly (|x| < 2^63, x a double): its 53-bit significand
// shifted into place, the magnitude truncated at 2^-64 s.
Ref FromDoubleExact(double x) {
    if (x == 0) return {0, 0};
    int e;
    const double m = std::frexp(std::fabs(x), &e); // |x| = m 2^e, 0.5 <= m < 1
    const uInt64 sig = uInt64(std::ldexp(m, 53));  // |x| = sig 2^(e-53)
    // For x = 1.5, m is 0.75, e is 1 and sig is 3 * 2^51, so shift is 12. The middle branch below
    // then gives hi = sig >> 52 = 1 and lo = 2^63, which is half a second.
    const int shift = e - 53 + 64;                 // value in units of 2^-64
    Ref r{0, 0};
    // The branches keep every shift count within 0 to 63, since shifting a 64-bit value by 64 is
    // undefined. With |x| < 2^63 the shift is at most 74, so the 53 bits move up by at most 10 and
    // fit in hi.
    if (shift >= 64)
        r = {sig << (shift - 64), 0};
    else if (shift > 0)
        r = {sig >> (64 - shift), sig << shift};
    else if (shift > -64)
        r = {0, sig >> -shift};
    // Negating after the truncation makes negative values round toward zero: -2^-70 gives 0, not
    // -1 unit.
    return x < 0 ? Neg(r) : r;
}
Ref Secs(int64 s) {
    return {uInt64(s), 0};
}

void ExpectTime(const AbsTime& got, const AbsTime& want) {
    EXPECT_EQ(got.fracLo, want.fracLo);
    EXPECT_EQ(got.fracHi, want.fracHi);
    EXPECT_EQ(got.secLo, want.secLo);
    EXPECT_EQ(got.secHi, want.secHi);
}

using LD = long double;
// An x87 extended value has ten significant bytes, and a long double is padded beyond them. The
// buffers here are exactly ten bytes long, so copying sizeof v would overrun them.
void StoreExt(void* p, LD v) {
    std::memcpy(p, &v, 10);
}
LD LoadExt(const void* p) {
    LD v = 0;
    std::memcpy(&v, p, 10);
    return v;
}

TEST(AbsTimeFromDouble, WordsExtremesAndTruncation) {
    constexpr double inf = std::numeric_limits<double>::infinity();
    struct Case {
        double x;
        AbsTime t;
    };
    // -1.5 s is stored as -2 s plus half a second, hence 0xFFFFFFFE beside a fraction of
    // 0x80000000. NaN is expected to give the same result as +infinity.
    for (Case c : {Case{1.5, {0, 0x80000000u, 1, 0}}, Case{-1.5, {0, 0x80000000u, 0xFFFFFFFEu, -1}},
                   Case{-0.0, kAbsTimeZero}, Case{5e-324, kAbsTimeZero}, Case{std::ldexp(1.0, -70), kAbsTimeZero},
                   Case{-std::ldexp(1.0, -70), kAbsTimeZero}, Case{std::ldexp(1.0, -64), {1, 0, 0, 0}},
                   Case{-std::ldexp(1.0, -64), {~0u, ~0u, ~0u, -1}}, Case{inf, kAbsTimeLargest},
                   Case{-inf, kAbsTimeMin}, Case{std::numeric_limits<double>::quiet_NaN(), kAbsTimeLargest},
                   Case{-std::ldexp(1.0, 63), kAbsTimeMin}, Case{std::ldexp(1.0, 62), {0, 0, 0, 0x40000000}},
                   // Magnitudes of 2^63 s and more saturate (their top bits are not dropped).
                   Case{std::ldexp(1.0, 63), kAbsTimeLargest}, Case{std::ldexp(1.0, 116), kAbsTimeLargest},
                   Case{-1e30, kAbsTimeMin}}) {
        // The sevens make sure that the conversion writes all four words, also when the result is
        // zero.
        AbsTime t{7, 7, 7, 7};
        AbsTimeFromDouble(c.x, &t);
        SCOPED_TRACE(c.x);
        ExpectTime(t, c.t);
    }
}

TEST(AbsTimeFromDouble, RandomValuesMatchTheExactReferenceAndComeBack) {
    std::mt19937 rng(7);
    std::uniform_real_distribution<double> mant(-1.0, 1.0);
    // The top exponent keeps |x| at or below 2^62, inside the range of FromDoubleExact and clear
    // of saturation. The lowest ones give values under 2^-64, which must truncate to zero.
    std::uniform_int_distribution<int> exp(-80, 62);
    for (int i = 0; i < 4000; ++i) {
        const double x = std::ldexp(mant(rng), exp(rng));
        AbsTime t;
        AbsTimeFromDouble(x, &t);
        ASSERT_EQ(Of(t), FromDoubleExact(x)) << x;
        // At 2^-11 the last of the 53 significand bits weighs 2^-63, still a whole number of
        // units, so the way back must be exact. Smaller values may have been truncated.
        if (std::fabs(x) >= std::ldexp(1.0, -11)) { // no bits lost below 2^-64
            EXPECT_EQ(AbsTimeToDouble(&t), x);
        }
    }
}

TEST(AbsTimeExt, ConversionsBothWays) {
    uChar e[10];
    AbsTime t;
    StoreExt(e, std::numeric_limits<LD>::infinity());
    AbsTimeFromExt(e, &t);
    ExpectTime(t, kAbsTimeMax);
    StoreExt(e, -std::numeric_limits<LD>::infinity());
    AbsTimeFromExt(e, &t);
    ExpectTime(t, kAbsTimeMin);
    StoreExt(e, std::numeric_limits<LD>::quiet_NaN());
    AbsTimeFromExt(e, &t);
    ExpectTime(t, kAbsTimeMax);
    StoreExt(e, std::ldexp(1.0L, -70));
    AbsTimeFromExt(e, &t);
    ExpectTime(t, kAbsTimeZero);
    StoreExt(e, -1.5L);
    AbsTimeFromExt(e, &t);
    ExpectTime(t, {0, 0x80000000u, 0xFFFFFFFEu, -1});
    // 2^63 s is one unit of 2^-64 s past the largest timestamp, so it saturates.
    StoreExt(e, std::ldexp(1.0L, 63));
    AbsTimeFromExt(e, &t);
    ExpectTime(t, kAbsTimeMax);

    // -2^63 s converts exactly.
    AbsTimeToExt(&kAbsTimeMin, e);
    EXPECT_EQ(LoadExt(e), -std::ldexp(1.0L, 63));
    AbsTimeToExt(&kAbsTimeZero, e);
    EXPECT_EQ(LoadExt(e), 0.0L);
    // -0.0 compares equal to 0.0, so the sign needs a check of its own.
    EXPECT_FALSE(std::signbit(LoadExt(e)));
    // Random timestamps: to EXT (the significand truncated to 64 bits) and
    // back give the value with the bits below the significand dropped.
    std::mt19937 rng(11);
    for (int i = 0; i < 2000; ++i) {
        // The random right shift varies the size of the seconds, so the leading bit falls in
        // different places. A negative value can arise only when the shift count is 0.
        AbsTime r{uInt32(rng()), uInt32(rng()), uInt32(rng()), int32(rng() >> (rng() % 32))};
        AbsTimeToExt(&r, e);
        const LD v = LoadExt(e);
        const LD exact = AbsTimeToLongDouble(&r);
        // Cutting to 64 bits loses less than 2^-63 of the value. The bound of 2^-62 leaves room
        // for the rounding in exact itself.
        EXPECT_LE(std::fabs(exact - v), std::fabs(exact) * std::ldexp(1.0L, -62));
        AbsTime back;
        AbsTimeFromExt(e, &back);
        const Ref diff = Sub(Of(r), Of(back));
        // Truncation moves a value toward zero, so r - back is at least 0 for a positive r and at
        // most 0 for a negative one. Flipping the sign by that of r gives one check for both.
        const Ref mag = int64(Of(r).hi) < 0 ? Neg(diff) : diff;
        EXPECT_GE(int64(mag.hi), 0) << "the magnitude only loses bits";
    }
}

TEST(ConvTime, TimestampToEveryNumericType) {
    AbsTime t3e9;
    AbsTimeFromDouble(3e9, &t3e9);
    AbsTime quarter;
    AbsTimeFromDouble(-0.25, &quarter);
    AbsTime big;
    AbsTimeFromDouble(70000.5, &big);
    AbsTime neg;
    AbsTimeFromDouble(-200.0, &neg);
    int32 i32 = 0;
    // The second argument is the type code of the number. The last one is the direction: 0 writes
    // the number from the timestamp, 1 writes the timestamp from the number.
    ConvTime(&t3e9, 3, &i32, 0);
    // The I32 takes the low 32 bits of the seconds without clamping: 3000000000 - 2^32 =
    // -1294967296.
    EXPECT_EQ(i32, int32(3000000000u));
    uInt32 u32 = 0;
    ConvTime(&t3e9, 7, &u32, 0);
    EXPECT_EQ(u32, 3000000000u);
    uInt8 u8 = 9;
    ConvTime(&t3e9, 5, &u8, 0);
    EXPECT_EQ(u8, 0) << "the low 32 bits read as negative clamp to the minimum";
    int16 i16 = 0;
    ConvTime(&quarter, 2, &i16, 0);
    // Whole seconds round down, not toward zero: -0.25 s is stored as -1 s plus 0.75 s.
    EXPECT_EQ(i16, -1);
    double d = 0;
    ConvTime(&quarter, 10, &d, 0);
    EXPECT_EQ(d, -0.25);
    float f = 0;
    ConvTime(&big, 9, &f, 0);
    EXPECT_EQ(f, 70000.5f);
    uInt16 u16 = 0;
    ConvTime(&big, 6, &u16, 0);
    // The 16-bit and 8-bit targets clamp to their range: 70000 becomes 65535 here and -200 becomes
    // -128 below.
    EXPECT_EQ(u16, 65535);
    int8 i8 = 0;
    ConvTime(&neg, 1, &i8, 0);
    EXPECT_EQ(i8, -128);
    uChar e[10];
    ConvTime(&big, 11, e, 0);
    EXPECT_EQ(LoadExt(e), 70000.5L);
    {
        qxtest::ReportCapture reports;
        // Type 4 is accepted as a source further down but not as a destination. The preset 42
        // shows that the refused conversion leaves the destination alone.
        int64 i64 = 42;
        ConvTime(&big, 4, &i64, 0);
        EXPECT_EQ(i64, 42);
        EXPECT_EQ(reports.Count("Conversion from timestamp to 4 type not supported"), 1);
    }
    // Numbers to timestamps: EXT directly, every other type through a double.
    AbsTime t;
    StoreExt(e, 1.5L);
    ConvTime(&t, 11, e, 1);
    ExpectTime(t, {0, 0x80000000u, 1, 0});
    // 2^53 + 1 is the smallest positive integer that a double cannot hold. It lies halfway between
    // two doubles and rounds to the even one, 2^53.
    const int64 huge = (int64(1) << 53) + 1;
    ConvTime(&t, 4, const_cast<int64*>(&huge), 1);
    EXPECT_EQ(Of(t), Secs(int64(1) << 53)) << "an I64 beyond 2^53 goes through a double";
    const uInt8 small = 200;
    ConvTime(&t, 0x15, const_cast<uInt8*>(&small), 1); // an enum of U8
    EXPECT_EQ(Of(t), Secs(200));
}

TEST(TimeOperations, IncDecCmpAddSubAgainstTheReference) {
    // Increment and decrement with carries and wrap-around.
    AbsTime out;
    // The low seconds word is full, so adding one second must carry into secHi and leave the
    // fraction words 5 and 6 untouched.
    const AbsTime carry{5, 6, 0xFFFFFFFFu, 0x7FFFFFFE};
    IncTime(&carry, &out);
    ExpectTime(out, {5, 6, 0, 0x7FFFFFFF});
    // One second below the minimum wraps to the largest whole second. The increment after it wraps
    // back and uses out as both source and destination, so working in place is covered too.
    DecTime(&kAbsTimeMin, &out);
    ExpectTime(out, {0, 0, 0xFFFFFFFFu, 0x7FFFFFFF});
    IncTime(&out, &out);
    ExpectTime(out, kAbsTimeMin);
    std::mt19937 rng(3);
    for (int i = 0; i < 2000; ++i) {
        const AbsTime a{uInt32(rng()), uInt32(rng()), uInt32(rng()), int32(rng())};
        const AbsTime b{uInt32(rng()), uInt32(rng()), uInt32(rng()), int32(rng() >> (rng() % 32))};
        IncTime(&a, &out);
        ASSERT_EQ(Of(out), Add(Of(a), Secs(1)));
        DecTime(&a, &out);
        ASSERT_EQ(Of(out), Sub(Of(a), Secs(1)));
        ASSERT_EQ(CmpTime(0x54, &a, 0x54, &b), Cmp(Of(a), Of(b)));
        double diff = 0;
        SubTime(&a, 0x54, &b, &diff);
        // The difference is taken in 128 bits, wrapping on overflow, and becomes a double only at
        // the end. Converting a and b to doubles first would lose the low bits when they are
        // close.
        const AbsTime d = To(Sub(Of(a), Of(b)));
        ASSERT_EQ(diff, double(AbsTimeToLongDouble(&d)));
        I128 x = AsI128(a);
        const I128 y = AsI128(b);
        I128SubFrom(&x, &y);
        ASSERT_EQ(Of(AsAbsTime(x)), Sub(Of(a), Of(b)));
    }
    // Mixed comparisons.
    AbsTime five;
    AbsTimeFromDouble(5, &five);
    const int32 i5 = 5;
    EXPECT_EQ(CmpTime(3, &i5, 0x54, &five), 0);
    // 5 s plus one unit of 2^-64 s. A comparison through a double would call it equal to 5, so the
    // -1 below shows that all 128 bits count.
    const AbsTime fiveAndTick{1, 0, 5, 0};
    EXPECT_EQ(CmpTime(3, &i5, 0x54, &fiveAndTick), -1);
    EXPECT_EQ(CmpTime(0x54, &fiveAndTick, 0x103, &i5), 1) << "only the low byte names a number";
    {
        qxtest::ReportCapture reports;
        // Both results are what a zero timestamp in place of the bad operand would give: 0 against
        // 0 is 0, and 5 s against 0 is 1.
        EXPECT_EQ(CmpTime(0x30, &i5, 0x54, &kAbsTimeZero), 0);
        EXPECT_EQ(CmpTime(0x54, &five, 0x50, &i5), 1);
        EXPECT_EQ(reports.Count("Bad xtype in CmpTime"), 1);
        EXPECT_EQ(reports.Count("Bad ytype in CmpTime"), 1);
    }
    // Add and subtract numbers and timestamps.
    AbsTime t;
    AbsTimeFromDouble(10, &t);
    const double onePointFive = 1.5;
    AddTime(&t, 10, &onePointFive, &out);
    EXPECT_EQ(Of(out), Add(Secs(10), {1, 0x8000000000000000ull}));
    AbsTime earlier;
    // The type code of the subtrahend decides what SubTime writes: a timestamp when it is a
    // number, as here, and a double of seconds when it is 0x54, as below. The last pointer must
    // match.
    SubTime(&t, 10, &onePointFive, &earlier);
    EXPECT_EQ(Of(earlier), Sub(Secs(10), {1, 0x8000000000000000ull}));
    double secs = 0;
    SubTime(&t, 0x54, &earlier, &secs);
    EXPECT_EQ(secs, 1.5);
    uChar e[10];
    // 0.1L has more significand bits than the double 0.1, so the sum shows whether the addend
    // passed through a double.
    StoreExt(e, 0.1L);
    AddTime(&t, 11, e, &out);
    AbsTime viaDouble;
    AbsTimeFromDouble(0.1, &viaDouble);
    EXPECT_EQ(Of(out), Add(Secs(10), Of(viaDouble))) << "an EXT addend keeps double precision";
}

TEST(I128Routines, ShiftsCopyAndSubtraction) {
    // Word 0 is the least significant. The top bit is set, so an arithmetic and a logical right
    // shift give different results.
    const I128 x{{0x89ABCDEFu, 0x01234567u, 0xFEDCBA98u, 0x80000001u}};
    struct Case {
        int32 n;
        bool arithmetic;
        I128 want;
    };
    // A positive count shifts right and a negative one left. Shifting right by 4 moves the low
    // digit of each word into the top of the word below: 0x89ABCDEF takes the 7 of 0x01234567 and
    // becomes 0x789ABCDE. Counts of 128 push every bit out.
    for (Case c :
         {Case{64, true, {{0xFEDCBA98u, 0x80000001u, ~0u, ~0u}}}, Case{64, false, {{0xFEDCBA98u, 0x80000001u, 0, 0}}},
          Case{-64, false, {{0, 0, 0x89ABCDEFu, 0x01234567u}}},
          Case{4, false, {{0x789ABCDEu, 0x80123456u, 0x1FEDCBA9u, 0x08000000u}}},
          Case{-4, false, {{0x9ABCDEF0u, 0x12345678u, 0xEDCBA980u, 0x0000001Fu}}},
          Case{128, true, {{~0u, ~0u, ~0u, ~0u}}}, Case{-128, true, {{0, 0, 0, 0}}}, Case{0, true, x}}) {
        I128 v = x;
        I128Shift(&v, c.n, c.arithmetic);
        EXPECT_EQ(std::memcmp(&v, &c.want, 16), 0) << c.n;
    }
    I128 d;
    EXPECT_EQ(I128Copy(&d, &x), &d);
    EXPECT_EQ(std::memcmp(&d, &x, 16), 0);
    I128 a{{0, 0, 0, 0}};
    const I128 one{{1, 0, 0, 0}};
    EXPECT_EQ(I128SubFrom(&a, &one), &a);
    EXPECT_EQ(a.w[0] & a.w[1] & a.w[2] & a.w[3], ~0u) << "borrow runs through every word";
}

TEST(TimeOperations, CalledThroughTheCallbackTableBySlot) {
    ASSERT_EQ(InitGenCode(1), kMgErrNone);
    for (int32 slot = 723; slot <= 728; ++slot)
        EXPECT_TRUE(GenCodeSlotFilled(slot)) << slot;
    int32 kept = 0;
    AbsTime t{0, 0x80000000u, 1, 0}, out{};
    // The arguments are 32-bit words in the order of the direct call, and a pointer fits in one
    // word on this target.
    qxtest::CallSlot(723, {qxtest::Word(&t), qxtest::Word(&out)}, &kept);
    ExpectTime(out, {0, 0x80000000u, 2, 0});
    qxtest::CallSlot(724, {qxtest::Word(&t), qxtest::Word(&out)}, &kept);
    ExpectTime(out, {0, 0x80000000u, 0, 0});
    double d = 0;
    qxtest::CallSlot(725, {qxtest::Word(&t), 10, qxtest::Word(&d), 0}, &kept);
    EXPECT_EQ(d, 1.5);
    const int32 two = 2;
    EXPECT_EQ(qxtest::CallSlot(726, {3, qxtest::Word(&two), 0x54, qxtest::Word(&t)}, &kept), 1);
    const double half = 0.5;
    // 1.5 s + 0.5 s leaves 2 s in out, and the next call subtracts t from that out to get 0.5, so
    // the two calls must stay in this order.
    qxtest::CallSlot(727, {qxtest::Word(&t), 10, qxtest::Word(&half), qxtest::Word(&out)}, &kept);
    ExpectTime(out, {0, 0, 2, 0});
    qxtest::CallSlot(728, {qxtest::Word(&out), 0x54, qxtest::Word(&t), qxtest::Word(&d)}, &kept);
    EXPECT_EQ(d, 0.5);
    EXPECT_EQ(kept, 1);
}

} // namespace
