// Tests of numbers and timestamps as text: the number-to-string nodes, the
// significant-digit and trailing-zero helpers, and time text, against the
// texts their rules give; and the nodes' callback-table slots.

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <ctime>
#include <string>

#include "mgsource/text/formatparser.h"
#include "qxsource/typeddata/gencode.h"
#include "qxsource/typeddata/numformat.h"
#include "tests/qxsource/typeddata/fmt_util.h"
#include "tests/qxsource/typeddata/gencode_caller.h"
#include "tests/support/report_capture.h"

using namespace fmtutil;

namespace {

// One handle serves all calls: it starts null, each node replaces its text, and it is freed once
// at the end. For hexadecimal and octal text the last argument is the number of bytes taken from
// the value, so the 32 one-bits of -1 cut to 1 byte give FF, and the width of 4 pads that with
// zeros to 00FF.
TEST(NumToString, IntegerNodes) {
    LStrHandle out = nullptr;
    ASSERT_EQ(NumToHexString(4, uInt32(-1), &out, 1), 0);
    EXPECT_EQ(S(out), "00FF");
    ASSERT_EQ(NumToHexString(4, uInt32(-1), &out, 2), 0);
    EXPECT_EQ(S(out), "FFFF");
    // The width is a minimum: all eight digits stay although only two were asked for.
    ASSERT_EQ(NumToHexString(2, uInt32(-1), &out, 4), 0);
    EXPECT_EQ(S(out), "FFFFFFFF");
    ASSERT_EQ(NumToOctString(5, 8, &out, 4), 0);
    EXPECT_EQ(S(out), "00010");
    // Decimal text is padded with spaces, and the sign counts toward the width.
    ASSERT_EQ(NumToDecString(4, -5, &out), 0);
    EXPECT_EQ(S(out), "  -5");
    ASSERT_EQ(NumToUDecString(0, 0xFFFFFFFFu, &out), 0);
    EXPECT_EQ(S(out), "4294967295");
    Free(out);
}

TEST(NumToString, RealNodes) {
    LStrHandle out = nullptr;
    double pi = 3.14159;
    ASSERT_EQ(NumToFracString(0, 2, 0, &out, kTDDBL, &pi), 0);
    EXPECT_EQ(S(out), "3.14");
    // A negative precision leaves no fraction and no point here.
    ASSERT_EQ(NumToFracString(0, -1, 0, &out, kTDDBL, &pi), 0);
    EXPECT_EQ(S(out), "3");
    // The text 3.14E+0 has seven characters, so three spaces fill the width of 10; the exponent is
    // not padded with zeros.
    ASSERT_EQ(NumToExpString(10, 2, 0, &out, kTDDBL, &pi), 0);
    EXPECT_EQ(S(out), "   3.14E+0");
    double big = 12345.678;
    // Engineering form keeps the exponent a multiple of three: 12345.678 is 12.345678 times 10^3,
    // which three decimals round to 12.346.
    ASSERT_EQ(NumToEngString(0, 3, 0, &out, kTDDBL, &big), 0);
    EXPECT_EQ(S(out), "12.346E+3");
    int32 i = 7;
    ASSERT_EQ(NumToFracString(0, 1, 1, &out, kTDI32, &i), 0);
    EXPECT_EQ(S(out), "7.0");
    Free(out);
}

TEST(NumToString, NodesHaveTheirSlots) {
    ASSERT_EQ(InitGenCode(1), kMgErrNone);
    EXPECT_EQ(GenCodeRoutineAt(562), GenCodeProcOf(&FormatDateTimeString));
    EXPECT_EQ(GenCodeRoutineAt(587), GenCodeProcOf(&NumToDecString));
    EXPECT_EQ(GenCodeRoutineAt(588), GenCodeProcOf(&NumToUDecString));
    EXPECT_EQ(GenCodeRoutineAt(589), GenCodeProcOf(&NumToExpString));
    EXPECT_EQ(GenCodeRoutineAt(590), GenCodeProcOf(&NumToFracString));
    EXPECT_EQ(GenCodeRoutineAt(591), GenCodeProcOf(&NumToHexString));
    EXPECT_EQ(GenCodeRoutineAt(592), GenCodeProcOf(&NumToOctString));
    EXPECT_EQ(GenCodeRoutineAt(593), GenCodeProcOf(&NumToEngString));
    static LStrHandle out = nullptr;
    int32 kept = 0;
    // The values go in the order of the node's parameters: width, number, address of the handle,
    // byte count. 0xABC has three digits, so width 6 adds three zeros.
    EXPECT_EQ(qxtest::CallSlot(591, {6, qxtest::Word(int32(0xABC)), qxtest::Word(&out), 4}, &kept), 0);
    EXPECT_EQ(kept, 1);
    EXPECT_EQ(S(out), "000ABC");
    Free(out);
}

TEST(SigFigs, LimitsDigitsAndZeros) {
    EXPECT_EQ(SigDigitsLimit(kTDU8), 3);
    EXPECT_EQ(SigDigitsLimit(kTDI16), 5);
    EXPECT_EQ(SigDigitsLimit(kTDU32), 10);
    EXPECT_EQ(SigDigitsLimit(kTDCSG), 6);
    EXPECT_EQ(SigDigitsLimit(kTDCXT), 13);
    qxtest::ReportCapture cap;
    EXPECT_EQ(SigDigitsLimit(kTDString), 0);
    EXPECT_EQ(cap.Count("Bad tc"), 1);
    int32 d = 0;
    double x = 12355, z = 0, n = NAN, small = 0.012;
    // The result is the decimal exponent plus one: 5 for 12355 and -1 for 0.012, whose first
    // significant digit follows one zero after the point. Zero has no such exponent and gives 0,
    // and NaN is refused with an error.
    EXPECT_EQ(DigitsBeforePoint(kTDDBL, &x, &d), 0);
    EXPECT_EQ(d, 5);
    EXPECT_EQ(DigitsBeforePoint(kTDDBL, &z, &d), 0);
    EXPECT_EQ(d, 0);
    EXPECT_EQ(DigitsBeforePoint(kTDDBL, &small, &d), 0);
    EXPECT_EQ(d, -1);
    EXPECT_EQ(DigitsBeforePoint(kTDDBL, &n, &d), kMgErrGeneric);
    // Rounding only adds half of 10^2, so 12355 becomes 12405 and the lower digits stay. Clearing
    // them is left to the text step, ZeroDigitsBeyond. A negative value moves away from zero by
    // the same 50.
    RoundAtDigit(Num(kTDDBL), &x, 2);
    EXPECT_EQ(x, 12405);
    double neg = -12355;
    RoundAtDigit(Num(kTDDBL), &neg, 2);
    EXPECT_EQ(neg, -12405);
    char text[] = "-0.0012345E+3 +98.76 i";
    QXSubString v = QXSubString::FromBuf(text, int32(sizeof text - 1));
    // Leading zeros do not count as significant, so 1 and 2 are kept and 345 becomes 000. The
    // exponent is left alone, and the count starts again for the second number.
    ZeroDigitsBeyond(2, &v);
    EXPECT_STREQ(text, "-0.0012000E+3 +98.00 i");
}

TEST(SigFigs, SpecRewrites) {
    NumFormatSpec nf;
    ASSERT_TRUE(ParseNumFormatSpec("%#.4f", &nf));
    double x = 1.5;
    // 1.5 with four decimals would be 1.5000; dropping the three zeros leaves a precision of 1.
    TrimTrailingZeros(&nf, Num(kTDDBL), &x);
    EXPECT_EQ(nf.precision, 1);
    ASSERT_TRUE(ParseNumFormatSpec("%g", &nf));
    double tiny = 1e-7;
    ResolveGFormat(&nf, Num(kTDDBL), &tiny);
    EXPECT_EQ(nf.conversion, 'e');
    ASSERT_TRUE(ParseNumFormatSpec("%^g", &nf));
    ResolveGFormat(&nf, Num(kTDDBL), &x);
    EXPECT_EQ(nf.conversion, 'f');
    EXPECT_EQ(nf.caret, 0);
    char buf[64];
    // The text is read by the returned length, not up to a terminator.
    const int32 len = FormatNumberWithOptions(&x, kTDDBL, 7, -1, buf, 64, '.', nullptr, 0, 1);
    EXPECT_EQ(std::string(buf, size_t(len)), "1.5E+0");
    EXPECT_EQ(x, 1.5); // the caller's datum is never changed
    int32 i = 12345;
    const int32 n2 = FormatNumberWithOptions(&i, kTDI32, 64, 2, buf, 64, '.', nullptr, 1, 0);
    EXPECT_EQ(std::string(buf, size_t(n2)), "12000");
    EXPECT_EQ(i, 12345);
}

// Pins the time zone to UTC, so that the expected dates do not depend on the machine, and puts the
// old setting back after each test.
class UtcZone : public ::testing::Test {
protected:
    void SetUp() override {
        const char* tz = std::getenv("TZ");
        // The value is copied before setenv, which may invalidate the pointer from getenv. mHad is
        // kept apart because mOld alone cannot tell an unset variable from an empty one.
        mOld = tz ? tz : "";
        mHad = tz != nullptr;
        setenv("TZ", "UTC", 1);
        tzset();
    }
    void TearDown() override {
        if (mHad)
            setenv("TZ", mOld.c_str(), 1);
        else
            unsetenv("TZ");
        tzset();
    }
    std::string mOld;
    bool mHad = false;
};

TEST_F(UtcZone, FormatDateTimeString) {
    LStrHandle fmt = L("%Y"), out = nullptr;
    int32 zero = 0;
    ASSERT_EQ(FormatDateTimeString(fmt, kTDI32, &zero, &out), 0);
    EXPECT_EQ(S(out), "1904");
    // Second 0 is the start of 1904, a leap year, so 366 days lead exactly to 1 January 1905. The
    // half second shows up as .50 through %2u.
    double secs = 86400.0 * 366 + 0.5;
    Free(fmt);
    fmt = L("%Y-%m-%d %H:%M:%S%2u");
    ASSERT_EQ(FormatDateTimeString(fmt, kTDDBL, &secs, &out), 0);
    EXPECT_EQ(S(out), "1905-01-01 00:00:00.50");
    AbsTime t{0, 0, 86400u * 366u, 0};
    ASSERT_EQ(FormatDateTimeString(fmt, 0x54, &t, &out), 0);
    EXPECT_EQ(S(out), "1905-01-01 00:00:00.00");
    double nan = NAN;
    ASSERT_EQ(FormatDateTimeString(fmt, kTDDBL, &nan, &out), 0);
    EXPECT_EQ(S(out), "NaN");
    qxtest::ReportCapture cap;
    Free(out);
    // The known text proves that a bad type code returns 1 and leaves the output as it was.
    out = L("keep");
    EXPECT_EQ(FormatDateTimeString(fmt, kTDString, &zero, &out), 1);
    EXPECT_EQ(S(out), "keep");
    EXPECT_EQ(cap.Count("FormatDateTimeString called with bad datatype"), 1);
    // An absent format means "%c".
    std::string c;
    AbsTime t0{};
    ASSERT_EQ(FormatAbsTime("%c", t0, &c, 0, 0), kMgErrNone);
    ASSERT_EQ(FormatDateTimeString(nullptr, kTDI32, &zero, &out), 0);
    EXPECT_EQ(S(out), c);
    Free(fmt);
    Free(out);
}

} // namespace
