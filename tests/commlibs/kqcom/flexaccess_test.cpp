// Converting reads of flex scalar data: one table of sources against every
// numeric getter, the Boolean and complex getters, and mismatched sources.

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <vector>

#include "commlibs/kqcom/flexdata/flexaccess.h"

namespace {

using Bytes = std::vector<uChar>;

// Copies the value's bytes as they lie in memory, with no size or code in front, which is the bare
// data form the getters take. On a little-endian host Of<int16>(-300) gives D4 FE.
template <class T> Bytes Of(T v) {
    Bytes b(sizeof v);
    std::memcpy(b.data(), &v, sizeof v);
    return b;
}

constexpr KQResult kOk = kS_OK;
constexpr KQResult kOver = kDISP_E_OVERFLOW;
constexpr KQResult kMis = kDISP_E_TYPEMISMATCH;

// One getter's answer: its result and, when S_OK, its value (overflow and
// mismatch always give 0).
template <class T> struct Want {
    // The value is compared even when the result is a failure, so a row for a failing read must
    // hold 0 here.
    KQResult r;
    T v;
};

TEST(FlexAccess, NumericGettersOverEverySource) {
    // One row is a type code, the bare data of that type and the answer of five getters. The data
    // is not a whole flex block: the code travels beside it as its own argument.
    struct Case {
        const char* name;
        uInt16 code;
        Bytes data;
        Want<int32> asLong;
        Want<uInt32> asULong;
        Want<int64> asInt64;
        Want<uInt64> asUInt64;
        Want<double> asDouble;
    };
    // Only the double getter can hand NaN on; the four integer getters must answer overflow for
    // it, since no integer stands for it.
    const double nan = std::numeric_limits<double>::quiet_NaN();
    // The rows pin some uneven rules. A 64-bit integer read as 32 bits keeps its low half, so 2^32
    // + 7 gives 7 with S_OK, yet i64 -1 overflows both unsigned getters while i8 -2 wraps. For
    // floating and u32 sources the 64-bit getters keep the 32-bit limits: 2^31 overflows Int64 and
    // 1e10 overflows UInt64. The limit is tested before the fraction is dropped, so 2147483647.5
    // overflows Long although 2147483647 would fit.
    const Case cases[] = {
        {"i8 -2", 0x0100, Of<int8>(-2), {kOk, -2}, {kOk, 0xFFFFFFFEu}, {kOk, -2}, {kOk, ~uInt64(1)}, {kOk, -2.0}},
        {"u8 200", 0x0101, Of<uInt8>(200), {kOk, 200}, {kOk, 200}, {kOk, 200}, {kOk, 200}, {kOk, 200.0}},
        {"i16 -300",
         0x0200,
         Of<int16>(-300),
         {kOk, -300},
         {kOk, uInt32(-300)},
         {kOk, -300},
         {kOk, uInt64(-300)},
         {kOk, -300.0}},
        {"u16 65535",
         0x0201,
         Of<uInt16>(65535),
         {kOk, 65535},
         {kOk, 65535},
         {kOk, 65535},
         {kOk, 65535},
         {kOk, 65535.0}},
        {"i32 -5", 0x0300, Of<int32>(-5), {kOk, -5}, {kOk, uInt32(-5)}, {kOk, -5}, {kOk, uInt64(-5)}, {kOk, -5.0}},
        {"u32 2^31",
         0x0301,
         Of<uInt32>(0x80000000u),
         {kOver, 0},
         {kOk, 0x80000000u},
         {kOver, 0},
         {kOk, 0x80000000u},
         {kOk, 2147483648.0}},
        {"u32 2^31 - 1",
         0x0301,
         Of<uInt32>(0x7FFFFFFFu),
         {kOk, 0x7FFFFFFF},
         {kOk, 0x7FFFFFFFu},
         {kOk, 0x7FFFFFFF},
         {kOk, 0x7FFFFFFF},
         {kOk, 2147483647.0}},
        {"sgl 3.9", 0x0302, Of<float>(3.9f), {kOk, 3}, {kOk, 3}, {kOk, 3}, {kOk, 3}, {kOk, double(3.9f)}},
        {"sgl -3.9", 0x0302, Of<float>(-3.9f), {kOk, -3}, {kOver, 0}, {kOk, -3}, {kOver, 0}, {kOk, double(-3.9f)}},
        {"sgl 1e10", 0x0302, Of<float>(1e10f), {kOver, 0}, {kOver, 0}, {kOver, 0}, {kOver, 0}, {kOk, double(1e10f)}},
        {"sgl 2^31",
         0x0302,
         Of<float>(2147483648.0f),
         {kOver, 0},
         {kOk, 0x80000000u},
         {kOver, 0},
         {kOk, 0x80000000u},
         {kOk, 2147483648.0}},
        {"i64 -1", 0x0400, Of<int64>(-1), {kOk, -1}, {kOver, 0}, {kOk, -1}, {kOver, 0}, {kOk, -1.0}},
        {"i64 2^32 + 7",
         0x0400,
         Of<int64>(0x100000007LL),
         {kOk, 7},
         {kOk, 7},
         {kOk, 0x100000007LL},
         {kOk, 0x100000007ULL},
         {kOk, 4294967303.0}},
        {"u64 2^32",
         0x0401,
         Of<uInt64>(0x100000000ULL),
         {kOk, 0},
         {kOk, 0},
         {kOk, 0x100000000LL},
         {kOk, 0x100000000ULL},
         {kOk, 4294967296.0}},
        {"u64 max",
         0x0401,
         Of<uInt64>(~uInt64(0)),
         {kOk, -1},
         {kOk, 0xFFFFFFFFu},
         {kOk, -1},
         {kOk, ~uInt64(0)},
         {kOk, 18446744073709551616.0}},
        {"dbl 3.9", 0x0402, Of<double>(3.9), {kOk, 3}, {kOk, 3}, {kOk, 3}, {kOk, 3}, {kOk, 3.9}},
        {"dbl -3.9", 0x0402, Of<double>(-3.9), {kOk, -3}, {kOver, 0}, {kOk, -3}, {kOver, 0}, {kOk, -3.9}},
        {"dbl 1e10", 0x0402, Of<double>(1e10), {kOver, 0}, {kOver, 0}, {kOver, 0}, {kOver, 0}, {kOk, 1e10}},
        {"dbl 2147483647",
         0x0402,
         Of<double>(2147483647.0),
         {kOk, 2147483647},
         {kOk, 2147483647u},
         {kOk, 2147483647},
         {kOk, 2147483647u},
         {kOk, 2147483647.0}},
        {"dbl 2147483647.5",
         0x0402,
         Of<double>(2147483647.5),
         {kOver, 0},
         {kOk, 2147483647u},
         {kOver, 0},
         {kOk, 2147483647u},
         {kOk, 2147483647.5}},
        {"dbl -2^31",
         0x0402,
         Of<double>(-2147483648.0),
         {kOk, INT32_MIN},
         {kOver, 0},
         {kOk, INT32_MIN},
         {kOver, 0},
         {kOk, -2147483648.0}},
        {"dbl 2^32",
         0x0402,
         Of<double>(4294967296.0),
         {kOver, 0},
         {kOver, 0},
         {kOver, 0},
         {kOver, 0},
         {kOk, 4294967296.0}},
        {"dbl nan", 0x0402, Of<double>(nan), {kOver, 0}, {kOver, 0}, {kOver, 0}, {kOver, 0}, {kOk, nan}},
        {"string", 0x0900, Of<int32>(0), {kMis, 0}, {kMis, 0}, {kMis, 0}, {kMis, 0}, {kMis, 0}},
        {"csg", 0x0403, Bytes(8), {kMis, 0}, {kMis, 0}, {kMis, 0}, {kMis, 0}, {kMis, 0}},
        {"i32 kind 0x0305", 0x0305, Of<int32>(1), {kMis, 0}, {kMis, 0}, {kMis, 0}, {kMis, 0}, {kMis, 0}},
    };
    // The trace puts the row's name in each failure message; without it a failed comparison in
    // this shared loop would not tell which source was being read.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // No row expects 99, so a getter that reports a failure but leaves its output alone is
        // caught by the value check that follows.
        int32 l = 99;
        uInt32 ul = 99;
        int64 i64 = 99;
        uInt64 u64 = 99;
        double d = 99;
        EXPECT_EQ(QXFlexReadLong(c.code, c.data.data(), &l), c.asLong.r);
        EXPECT_EQ(l, c.asLong.v);
        EXPECT_EQ(QXFlexReadULong(c.code, c.data.data(), &ul), c.asULong.r);
        EXPECT_EQ(ul, c.asULong.v);
        EXPECT_EQ(QXFlexReadInt64(c.code, c.data.data(), &i64), c.asInt64.r);
        EXPECT_EQ(i64, c.asInt64.v);
        EXPECT_EQ(QXFlexReadUInt64(c.code, c.data.data(), &u64), c.asUInt64.r);
        EXPECT_EQ(u64, c.asUInt64.v);
        EXPECT_EQ(QXFlexReadDouble(c.code, c.data.data(), &d), c.asDouble.r);
        // NaN compares unequal to itself, so EXPECT_EQ could not pass for the row that expects it;
        // every other row needs exact equality.
        if (std::isnan(c.asDouble.v))
            EXPECT_TRUE(std::isnan(d));
        else
            EXPECT_EQ(d, c.asDouble.v);
    }
}

// Any nonzero value must come back as exactly 1, so the byte 2 and the int32 -9 both give 1. The
// codes 0x0101 and 0x0301 are refused even when they hold 1.
TEST(FlexAccess, Boolean) {
    struct Case {
        uInt16 code;
        Bytes data;
        KQResult r;
        int32 v;
    };
    // The two-byte row {0, 1} has its nonzero byte second. A getter that looked at the first byte
    // alone would answer 0 and fail here.
    const Case cases[] = {
        {0x0102, {2}, kOk, 1},           {0x0102, {0}, kOk, 0},          {0x0202, {0, 1}, kOk, 1},
        {0x0300, Of<int32>(-9), kOk, 1}, {0x0300, Of<int32>(0), kOk, 0}, {0x0301, Of<uInt32>(1), kMis, 0},
        {0x0101, {1}, kMis, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.code);
        // Starting from 7, which no row expects, shows that a mismatch really writes 0 instead of
        // leaving the output alone.
        int32 v = 7;
        EXPECT_EQ(QXFlexReadBoolean(c.code, c.data.data(), &v), c.r);
        EXPECT_EQ(v, c.v);
    }
}

TEST(FlexAccess, Complex) {
    double re = 9, im = 9;
    // A real source is taken as a complex number with imaginary part 0. The temporary vector lives
    // until the end of the full expression, so the pointer stays good for the call.
    EXPECT_EQ(QXFlexReadComplexDouble(0x0402, Of<double>(1.5).data(), &re, &im), kOk);
    EXPECT_EQ(re, 1.5);
    EXPECT_EQ(im, 0.0);

    // The data of 0x0403 is the real part followed by the imaginary part, four bytes each. Both
    // values are exact in binary, so widening them to double allows exact comparison.
    Bytes csg = Of<float>(1.25f);
    const Bytes imag = Of<float>(-2.5f);
    csg.insert(csg.end(), imag.begin(), imag.end());
    EXPECT_EQ(QXFlexReadComplexDouble(0x0403, csg.data(), &re, &im), kOk);
    EXPECT_EQ(re, 1.25);
    EXPECT_EQ(im, -2.5);

    // 1e300 is beyond the range of float. Unlike the integer getters, the narrowing complex getter
    // does not answer overflow: it gives infinity with S_OK, and the other part is still
    // converted.
    Bytes cdb = Of<double>(1e300);
    const Bytes imag2 = Of<double>(0.5);
    cdb.insert(cdb.end(), imag2.begin(), imag2.end());
    float fr = 9, fi = 9;
    EXPECT_EQ(QXFlexReadComplexSingle(0x0501, cdb.data(), &fr, &fi), kOk);
    EXPECT_TRUE(std::isinf(fr));
    EXPECT_EQ(fi, 0.5f);

    // Complex extended: S_OK, outputs untouched.
    const Bytes cxt(32, 0x11);
    // Four different starting values, so an output that was written, or swapped with another,
    // would show.
    re = 9, im = 8;
    fr = 7, fi = 6;
    EXPECT_EQ(QXFlexReadComplexDouble(0x0600, cxt.data(), &re, &im), kOk);
    EXPECT_EQ(QXFlexReadComplexSingle(0x0600, cxt.data(), &fr, &fi), kOk);
    EXPECT_EQ(re, 9.0);
    EXPECT_EQ(im, 8.0);
    EXPECT_EQ(fr, 7.0f);
    EXPECT_EQ(fi, 6.0f);

    // A mismatch clears both parts, in contrast to the case above, which leaves them at 9 and 8.
    EXPECT_EQ(QXFlexReadComplexDouble(0x0900, Of<int32>(0).data(), &re, &im), kMis);
    EXPECT_EQ(re, 0.0);
    EXPECT_EQ(im, 0.0);
}

} // namespace
