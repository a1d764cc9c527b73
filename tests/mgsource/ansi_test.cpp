// Tests of the C-text and number routines: character classes over every
// byte against their ASCII definitions, the copy, append and compare edge
// cases (StrCat's length, StrNCpy's zero fill and missing terminator,
// unsigned byte order), the float tests and Log1p against libm, and the
// application-message stubs.

#include "mgsource/text/ansi.h"
#include "qxdata/numprims.h"

#include <gtest/gtest.h>

#include <cfloat>
#include <cmath>
#include <cstring>
#include <limits>

#include "mgsource/main/appmsg.h"
#include "mgsource/text/numtypes.h"

namespace {

// The pair around the bottom of int32 marks the limit of Abs: -INT32_MAX still has a positive
// counterpart, while INT32_MIN is one below it and has none. A caller must therefore not assume
// that the result is nonnegative.
TEST(Ansi, AbsMinMax) {
    EXPECT_EQ(Abs(5), 5);
    EXPECT_EQ(Abs(-5), 5);
    EXPECT_EQ(Abs(0), 0);
    EXPECT_EQ(Abs(INT32_MAX), INT32_MAX);
    EXPECT_EQ(Abs(-INT32_MAX), INT32_MAX);
    EXPECT_EQ(Abs(INT32_MIN), INT32_MIN); // no magnitude fits: unchanged
    EXPECT_EQ(Min(-3, 2), -3);
    EXPECT_EQ(Max(-3, 2), 2);
    EXPECT_EQ(Min(INT32_MIN, INT32_MAX), INT32_MIN);
    EXPECT_EQ(Max(7, 7), 7);
}

// The expected classes are written out as ASCII ranges instead of taken from the C library, so the
// locale cannot change them. Bytes 128 to 255 belong to no class and pass through both case
// conversions unchanged.
TEST(Ansi, CharacterClassesOverEveryByte) {
    for (int32 c = 0; c < 256; ++c) {
        const bool digit = c >= '0' && c <= '9';
        const bool upper = c >= 'A' && c <= 'Z';
        const bool lower = c >= 'a' && c <= 'z';
        // The range starts after the space (32) and ends before DEL (127), so neither counts as
        // punctuation.
        const bool punct = c >= 33 && c <= 126 && !digit && !upper && !lower;
        // The cast to bool accepts a nonzero answer other than 1 as true.
        EXPECT_EQ(bool(IsDigit(c)), digit) << c;
        EXPECT_EQ(bool(IsAlpha(c)), upper || lower) << c;
        EXPECT_EQ(bool(IsPunct(c)), punct) << c;
        EXPECT_EQ(bool(IsUpper(c)), upper) << c;
        EXPECT_EQ(bool(IsLower(c)), lower) << c;
        EXPECT_EQ(ToUpper(c), lower ? c - 32 : c) << c;
        EXPECT_EQ(ToLower(c), upper ? c + 32 : c) << c;
    }
    // Characters are unsigned bytes: a sign-extended byte is the same character.
    EXPECT_EQ(IsDigit(int32(int8('7'))), IsDigit('7'));
    EXPECT_FALSE(IsAlpha(int32(int8(0xE9))));
    // int8(0xE9) is -23 and arrives sign-extended. The result is 233, so the conversion returns
    // the byte's unsigned value and not the negative argument.
    EXPECT_EQ(ToUpper(int32(int8(0xE9))), 0xE9);
    EXPECT_TRUE(IsAlpha(0x100 + 'a')); // only the low byte counts
}

TEST(Ansi, StrCatReturnsTheLengthAndStrCpyThePointer) {
    char buf[32] = "abc";
    // The result is the length of the joined text, 3 + 4 = 7. A null source counts as empty and
    // still yields the length of the destination; a null destination yields 0.
    EXPECT_EQ(StrCat(buf, "defg"), 7);
    EXPECT_STREQ(buf, "abcdefg");
    EXPECT_EQ(StrCat(buf, ""), 7);
    EXPECT_EQ(StrCat(buf, nullptr), 7);
    EXPECT_EQ(StrCat(nullptr, "x"), 0);

    char dst[16];
    // The 'z' fill makes stray writes visible: "hello" and its terminator take indexes 0 to 5, so
    // index 6 must keep its 'z'.
    std::memset(dst, 'z', sizeof dst);
    EXPECT_EQ(StrCpy(dst, "hello"), dst);
    EXPECT_STREQ(dst, "hello");
    EXPECT_EQ(dst[6], 'z'); // nothing past the terminator
    EXPECT_EQ(lstrcpyA(dst, "win"), dst);
    EXPECT_STREQ(dst, "win");
    // A null source empties the destination instead of leaving the earlier "win" in place.
    EXPECT_EQ(StrCpy(dst, nullptr), dst);
    EXPECT_STREQ(dst, "");
    EXPECT_EQ(StrCpy(nullptr, "x"), nullptr);

    EXPECT_EQ(StrLen("hello"), 5);
    EXPECT_EQ(StrLen(""), 0);
    EXPECT_EQ(StrLen(nullptr), 0);
}

TEST(Ansi, StrNCpyFillsWithZerosOrLeavesUnterminated) {
    char dst[12];
    std::memset(dst, 'z', sizeof dst);
    // Three characters are copied and the other five of the eight bytes become zero. memcmp is
    // needed to see them, since a string compare stops at the first zero.
    EXPECT_EQ(StrNCpy(dst, "abc", 8), dst);
    EXPECT_EQ(std::memcmp(dst, "abc\0\0\0\0\0", 8), 0);
    EXPECT_EQ(dst[8], 'z'); // never past n

    std::memset(dst, 'z', sizeof dst);
    StrNCpy(dst, "abcdef", 3);
    EXPECT_EQ(std::memcmp(dst, "abczzz", 6), 0); // unterminated

    std::memset(dst, 'z', sizeof dst);
    StrNCpy(dst, "abc", 3); // exactly the source length: no terminator either
    EXPECT_EQ(dst[3], 'z');
    StrNCpy(dst, "abc", 0);
    // A negative n must count as nothing to do. Taken as an unsigned length, -4 would send the
    // zero fill far past the 12-byte array.
    StrNCpy(dst, "abc", -4);
    EXPECT_EQ(dst[0], 'a');
    StrNCpy(dst, nullptr, 4);
    EXPECT_EQ(std::memcmp(dst, "\0\0\0\0", 4), 0);
}

TEST(Ansi, ComparisonsTable) {
    // The table holds exact results, not just signs: the difference of the first unequal bytes,
    // with the end of a string counting as 0. The case-blind forms fold to lower case first, which
    // can turn the order round: "Zeta" against "alpha" gives 'Z' - 'a' = -7 plainly, but 'z' - 'a'
    // = 25 folded.
    struct Case {
        const char* a;
        const char* b;
        int32 n; // for the bounded forms
        int32 cmp;
        int32 ncmp;
        int32 caseCmp;
        int32 nCaseCmp;
    } cases[] = {
        {"abc", "abc", 3, 0, 0, 0, 0},
        {"abc", "abd", 2, 'c' - 'd', 0, 'c' - 'd', 0},
        {"ab", "abc", 5, -'c', -'c', -'c', -'c'}, // shorter ranks first
        {"abc", "ab", 5, 'c', 'c', 'c', 'c'},
        {"ABC", "abc", 3, 'A' - 'a', 'A' - 'a', 0, 0},
        {"a\xE9", "a\x41", 2, 0xE9 - 0x41, 0xE9 - 0x41, 0xE9 - 'a', 0xE9 - 'a'}, // unsigned bytes
        {"Zeta", "alpha", 1, 'Z' - 'a', 'Z' - 'a', 'z' - 'a', 'z' - 'a'},
        {"", "", 4, 0, 0, 0, 0},
        {"x", "y", 0, 'x' - 'y', 0, 'x' - 'y', 0},
        {nullptr, "", 1, 0, 0, 0, 0},
    };
    for (const Case& c : cases) {
        // Only the first string is null in the table, so it alone needs a printable substitute.
        SCOPED_TRACE(testing::Message() << (c.a ? c.a : "(null)") << " / " << c.b << " n=" << c.n);
        EXPECT_EQ(StrCmp(c.a, c.b), c.cmp);
        EXPECT_EQ(StrNCmp(c.a, c.b, c.n), c.ncmp);
        // StrNEqual has to agree with StrNCmp on each row, including n = 0, where even "x" and "y"
        // are equal.
        EXPECT_EQ(bool(StrNEqual(c.a, c.b, c.n)), c.ncmp == 0);
        EXPECT_EQ(CStrCaseCmp(c.a, c.b), c.caseCmp);
        EXPECT_EQ(CStrNCaseCmp(c.a, c.b, c.n), c.nCaseCmp);
    }
}

TEST(Ansi, FloatTests) {
    const double inf = std::numeric_limits<double>::infinity();
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double snan = std::numeric_limits<double>::signaling_NaN();
    EXPECT_TRUE(IsInfDbl(inf));
    EXPECT_TRUE(IsInfDbl(-inf));
    // Code that must tell the two apart has to ask IsNaNDbl as well, which is false for infinity.
    EXPECT_TRUE(IsInfDbl(nan)); // NaN counts as infinite here
    EXPECT_FALSE(IsInfDbl(DBL_MAX));
    EXPECT_FALSE(IsInfDbl(0.0));
    EXPECT_TRUE(IsNaNDbl(nan));
    // Neither the sign bit nor the quiet or signaling kind of a NaN may change the answer.
    EXPECT_TRUE(IsNaNDbl(-nan));
    EXPECT_TRUE(IsNaNDbl(snan));
    EXPECT_FALSE(IsNaNDbl(inf));
    EXPECT_FALSE(IsNaNDbl(1.5));
}

TEST(Ansi, ClassifyFloatNumberByKind) {
    // Finite (whatever its size), minus and plus infinity, NaN; any type but
    // SGL, DBL and EXT is finite.
    const float fsub = FLT_MIN / 4, fnorm = 1.5f, fnan = std::nanf("");
    // DBL_MIN / 8 is denormal, yet neither it nor negative zero gets a kind of its own.
    const double dsub = DBL_MIN / 8, dinf = -HUGE_VAL, dzero = -0.0;
    uChar ext[10];
    const long double e = LDBL_MIN / 2;
    // An x87 long double has 10 bytes of value, and sizeof may add padding, so just those 10 are
    // copied.
    std::memcpy(ext, &e, 10);
    EXPECT_EQ(ClassifyFloatNumber(&fsub, kNumSGL), kQxFloatFinite);
    EXPECT_EQ(ClassifyFloatNumber(&fnorm, kNumSGL), kQxFloatFinite);
    EXPECT_EQ(ClassifyFloatNumber(&fnan, kNumSGL), kQxFloatNaN);
    EXPECT_EQ(ClassifyFloatNumber(&dsub, kNumDBL), kQxFloatFinite);
    EXPECT_EQ(ClassifyFloatNumber(&dinf, kNumDBL), kQxFloatNegInf);
    EXPECT_EQ(ClassifyFloatNumber(&dzero, kNumDBL), kQxFloatFinite);
    EXPECT_EQ(ClassifyFloatNumber(ext, kNumEXT), kQxFloatFinite);
    // The type is decisive: the same bits that are minus infinity as DBL are finite as I32. A null
    // pointer is answered as finite too.
    EXPECT_EQ(ClassifyFloatNumber(&dinf, kNumI32), kQxFloatFinite);
    EXPECT_EQ(ClassifyFloatNumber(nullptr, kNumDBL), kQxFloatFinite);
}

TEST(Ansi, Log1pKeepsSmallArguments) {
    // 1 + x rounds to 1 in extended precision: x itself.
    EXPECT_EQ(Log1p(1e-30), 1e-30);
    // The series x - x*x/2 shows why x is exact enough: the second term is near 5e-51, far below
    // the last digit of a double at 1e-25.
    EXPECT_EQ(Log1p(-1e-25), -1e-25);
    EXPECT_EQ(Log1p(0.0), 0.0);
    // The tolerance is relative to the result, so small arguments are held to the same precision
    // as large ones. At 1e-10, forming 1 + x in double would already cost a relative error of
    // about 8e-8.
    const double xs[] = {1e-10, -3e-7, 0.001, 0.5, -0.5, 0.75, 0.7500001, -0.9, 2.0, 1e10};
    for (double x : xs)
        EXPECT_NEAR(Log1p(x), std::log1p(x), std::fabs(std::log1p(x)) * 1e-15) << x;
    // At -1 the logarithm has its pole, and below it no real value exists, hence infinity and then
    // NaN.
    EXPECT_EQ(Log1p(-1.0), -HUGE_VAL);
    EXPECT_TRUE(std::isnan(Log1p(-2.0)));
}

TEST(AppMsg, StubsAnswerNeutrallyOrNotSupported) {
    EXPECT_EQ(AppMsgNotifyStub(12, nullptr), kMgErrNone);
    EXPECT_EQ(LinkDdeCallback(nullptr, 3, nullptr), kMgErrNotSupported);
    // These calls return nothing to compare; the test shows that they can be run in this order and
    // that a null message is accepted.
    AppMsgInit();
    AppMsgIdle();
    AppMsgPost(1, nullptr);
    AppMsgExit();
}

} // namespace
