// Tests of the numeric specifiers, format strings, time formats, and the
// formatting and scanning of timestamps (under fixed POSIX TZ rules).

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "mgsource/memory/memory.h"
#include "mgsource/text/formatparser.h"
#include "mgsource/text/localeinfo.h"
#include "mgsource/text/support.h"
#include "mgsource/threads/thread.h"
#include "mgsource/time/KQTime.h"
#include "mgsource/time/timemgr.h"
#include "platform/environ.h"
#include "tests/support/report_capture.h"

namespace {

// Fixture for the tests that depend on local time. It pins the zone through the TZ variable, so
// the expected texts don't depend on the machine running them.
class FormatTimeTest : public ::testing::Test {
protected:
    // Runs once, before the first test of the suite. A failed ASSERT returns at once, so the later
    // managers are not initialised after an earlier one fails.
    static void SetUpTestSuite() {
        ASSERT_EQ(MemInit(), kMgErrNone);
        ASSERT_EQ(ThInit(), kMgErrNone);
        ASSERT_EQ(TimeMgrInit(), kMgErrNone);
    }
    // Set again before each test, because RoundTripsAcrossDaylightSaving replaces the zone in its
    // own body and the next test must start from UTC.
    void SetUp() override { ASSERT_TRUE(pl::SetEnvironmentVariableA("TZ", "UTC0")); }
    void TearDown() override { pl::SetEnvironmentVariableA("TZ", nullptr); }
};

// Builds a timestamp from signed seconds since 1904. fracHi is the upper word of a binary fraction
// of a second, so 0x80000000 is .5 s and 0x40000000 is .25 s; fracLo stays 0.
AbsTime AtSecs(int64 secs1904, uInt32 fracHi = 0) {
    AbsTime t{};
    t.fracHi = fracHi;
    t.secLo = uInt32(uInt64(secs1904));
    // The shift keeps the sign, so a time before 1904 gets a negative upper word while the lower
    // word stays unsigned.
    t.secHi = int32(secs1904 >> 32);
    return t;
}

// Computes the expected values with plain calendar arithmetic, independently of the time code
// under test. The year is counted from March, so January and February belong to the year before
// and a leap day falls at the end. For 1970-01-01: y becomes 1969, era 4, yoe 369, doy 306, doe
// 135080, and 584388 + 135080 - 719468 gives day 0.
int64 Secs1904(int y, int mo, int d, int h, int mi, int s) {
    // Days from civil (proleptic Gregorian), then seconds since 1904 (UTC).
    y -= mo <= 2;
    // Subtracting 399 first makes the division round down for negative years; plain integer
    // division would round toward zero.
    const int64 era = (y >= 0 ? y : y - 399) / 400;
    const int64 yoe = y - era * 400;
    // The 153 is the length of five months counted from March, and the integer division spreads
    // the 30 and 31 day months correctly. March 1 gives 0 and January 1 gives 1532 / 5 = 306.
    const int64 doy = (153 * (mo + (mo > 2 ? -3 : 9)) + 2) / 5 + d - 1;
    const int64 doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    // 146097 is the number of days in 400 Gregorian years, and 719468 the number from 0000-03-01
    // to 1970-01-01.
    const int64 days1970 = era * 146097 + doe - 719468;
    return (days1970 * 86400 + h * 3600 + mi * 60 + s) + int64(kUnixEpochSecs1904);
}

// Compares the raw bytes, so a difference in the lowest bit of the fraction counts as a mismatch.
bool SameTime(const AbsTime& a, const AbsTime& b) {
    return std::memcmp(&a, &b, sizeof a) == 0;
}

// ---- Numeric specifiers ----

struct SpecCase {
    const char* text;
    // The code is exact, so a row also fixes which error is reported for a bad specifier, not only
    // that it is refused.
    int32 code;       // of NumFormatSpecParsePrefix
    const char* back; // NumFormatSpecToText (null: not checked)
};

TEST(NumFormatSpecTest, ParsesAndPrintsBack) {
    // A repeated flag is an error of its own, and a leading 0 counts as a flag, so "%00d" fails
    // like "%--f". Text that ends before the conversion letter, as in "%5", gives the same code as
    // an unknown letter such as "%k".
    const SpecCase cases[] = {
        {"%-08.3f", kFmtOK, "%-08.3f"},
        {"%--f", kFmtRepeatedFlag, nullptr},
        {"f", kFmtNoPercent, nullptr},
        {"%5", kFmtBadConversion, nullptr},
        {"%_4g", kFmtOK, "%_4g"},
        {"%+#10.2e", kFmtOK, "%+#10.2e"},
        {"%^.2e", kFmtOK, "%^.2e"},
        {"%_g", kFmtOK, "%_g"},
        {"%d", kFmtOK, "%d"},
        {"%k", kFmtBadConversion, nullptr},
        {"%00d", kFmtRepeatedFlag, nullptr},
        {"%s", kFmtBadConversion, nullptr},
    };
    for (const SpecCase& c : cases) {
        SCOPED_TRACE(c.text);
        NumFormatSpec fspec;
        int32 used = 0;
        EXPECT_EQ(NumFormatSpecParsePrefix(c.text, &fspec, &used), c.code);
        // A null back also marks the rows that ParseNumFormatSpec must refuse. The accepted rows
        // must print back character for character, which shows that no flag or number is lost in
        // the record.
        if (c.back) {
            std::string back;
            EXPECT_TRUE(NumFormatSpecToText(fspec, &back));
            EXPECT_EQ(back, c.back);
            EXPECT_TRUE(ParseNumFormatSpec(c.text, &fspec));
        } else {
            EXPECT_FALSE(ParseNumFormatSpec(c.text, &fspec));
        }
    }
}

TEST(NumFormatSpecTest, FieldsOfTheParse) {
    NumFormatSpec fspec;
    ASSERT_TRUE(ParseNumFormatSpec("%-08.3f", &fspec));
    EXPECT_EQ(fspec.leftJustify, 1);
    // The zero flag sets the pad character even when the field is also left-justified.
    EXPECT_EQ(fspec.pad, '0');
    EXPECT_EQ(fspec.width, 8);
    EXPECT_EQ(fspec.precision, 3);
    EXPECT_EQ(fspec.conversion, 'f');
    ASSERT_TRUE(ParseNumFormatSpec("%_4g", &fspec));
    // The underscore asks for significant digits and turns the number after it into the precision:
    // "%_4g" yields precision 4, where "%5.2f" reads its leading 5 as a width.
    EXPECT_EQ(fspec.significant, 1);
    EXPECT_EQ(fspec.precision, 4);
    // The whole-text parser refuses trailing characters.
    EXPECT_FALSE(ParseNumFormatSpec("%5.2fx", &fspec)); // not the whole text
    NumFormatSpecInit(&fspec);
    EXPECT_EQ(fspec.conversion, 'f');
    EXPECT_EQ(fspec.pad, ' ');
    // A precision of -1 means none was given, which keeps it distinct from an explicit 0.
    EXPECT_EQ(fspec.precision, -1);
    // A record without a conversion letter has no textual form, so printing must fail instead of
    // producing a bare percent sign.
    fspec.conversion = 0;
    std::string out;
    EXPECT_FALSE(NumFormatSpecToText(fspec, &out));
}

TEST(NumFormatSpecTest, DefaultPrecision) {
    // The defaults are 6 for the floating-point conversions, 3 for the two time conversions and 0
    // for the integer ones. A flag such as ^ does not change the default.
    const std::pair<const char*, int32> cases[] = {{"%^e", 6}, {"%T", 3}, {"%t", 3}, {"%b", 0}, {"%x", 0},
                                                   {"%h", 0},  {"%e", 6}, {"%f", 6}, {"%g", 6}, {"%p", 6}};
    for (const auto& [text, expected] : cases) {
        NumFormatSpec fspec;
        ASSERT_TRUE(ParseNumFormatSpec(text, &fspec)) << text;
        EXPECT_EQ(DefaultPrecision(fspec), expected) << text;
    }
    qxtest::ReportCapture reports;
    NumFormatSpec fspec;
    NumFormatSpecInit(&fspec);
    // The letter is put straight into the record, bypassing the parser, to reach the fallback: it
    // returns 0 and files one report.
    fspec.conversion = 'q';
    EXPECT_EQ(DefaultPrecision(fspec), 0);
    EXPECT_EQ(reports.Count("What is default precision?"), 1);
}

// ---- Format strings ----

struct FormatCase {
    const char* format;
    // Status right after construction, which describes the first element only. "50%" starts with a
    // good literal and gives kFmtOK, although the lone percent sign later makes the whole format
    // invalid.
    int32 firstStatus;
    bool valid;
    // Compared only for valid formats; in the other rows the number has no effect.
    int32 elements;
};

TEST(FormatParserTest, ValidityAndElements) {
    // A valid format needs at least one specifier, so pure text such as "abc %% def" and the empty
    // string are not valid. An unknown letter inside the angle brackets is tolerated, but %Y is
    // refused under the t conversion, which takes relative time codes only. "Value: %.2f V and %d"
    // counts 4 elements: two literals and two specifiers.
    const FormatCase cases[] = {
        {"%<%H:%M:%S>T", kFmtOK, true, 1},
        {"%<%H", kFmtNoCloseAngle, false, 0},
        {"%<%H>", kFmtNoConversionAfterAngle, false, 0},
        {"%<%H>q", kFmtBadTimeConversion, false, 0},
        {"abc %% def", kFmtOK, false, 1},
        {"Value: %.2f V and %d", kFmtOK, true, 4},
        {"%s items", kFmtOK, true, 2},
        {"%<%Y>t", kFmtOK, false, 1},
        {"%<%H:%M>t", kFmtOK, true, 1},
        {"%<%Q %H>T", kFmtOK, true, 1},
        {"", kFmtEnd, false, 0},
        {"50%", kFmtOK, false, 1},
    };
    qxtest::ReportCapture reports;
    for (const FormatCase& c : cases) {
        SCOPED_TRACE(c.format);
        FormatParser fp(c.format);
        EXPECT_EQ(fp.Status(), c.firstStatus);
        EXPECT_EQ(fp.IsValid(), c.valid);
        if (c.valid) {
            EXPECT_EQ(fp.ElementCount(), c.elements);
        }
    }
}

TEST(FormatParserTest, WalksElements) {
    // Splits into four elements: the literal "T=", the bracketed time specifier, the literal ", %"
    // and the numeric specifier.
    FormatParser fp("T=%<%H:%M:%S%3u>T, %%%-6.2f");
    ASSERT_TRUE(fp.IsValid());
    // IsValid looks at the whole format, yet the parser must still stand on the first element
    // afterwards.
    ASSERT_EQ(fp.Status(), kFmtOK);
    EXPECT_EQ(fp.ElementKind(), FormatParser::kLiteral);
    EXPECT_EQ(fp.LiteralText(), "T=");
    ASSERT_EQ(fp.Next(), kFmtOK);
    EXPECT_EQ(fp.ElementKind(), FormatParser::kTime);
    EXPECT_EQ(fp.TimeSection(), "%H:%M:%S%3u");
    EXPECT_EQ(fp.NumSpec().conversion, 'T');
    EXPECT_EQ(fp.Precision(), 3);
    ASSERT_EQ(fp.Next(), kFmtOK);
    // The escaped percent sign joins the text before it in one literal, and is already reduced to
    // a single character.
    EXPECT_EQ(fp.LiteralText(), ", %");
    ASSERT_EQ(fp.Next(), kFmtOK);
    EXPECT_EQ(fp.ElementKind(), FormatParser::kNumeric);
    EXPECT_EQ(fp.ElementText(), "%-6.2f");
    EXPECT_EQ(fp.Precision(), 2);
    EXPECT_EQ(fp.Next(), kFmtEnd);
    // Start rewinds a parser that has reached the end, so one object can be walked again.
    EXPECT_EQ(fp.Start(), kFmtOK); // back to the first element
    EXPECT_EQ(fp.LiteralText(), "T=");
}

TEST(FormatParserTest, SpecifierTimeFormats) {
    struct Case {
        const char* format;
        float64 value;
        const char* expected;
    };
    // Without a bracketed section the format is chosen from the value: 4000 s reaches an hour and
    // shows hours, 90 s shows minutes and seconds, 5 s only seconds. The precision becomes the
    // digits of %u, and .0 leaves %u out. The hash moves to the first code. %T gives time and date
    // whatever the value, and a bracketed section is returned unchanged.
    const Case cases[] = {
        {"%.2t", 4000, "%H:%M:%S%2u"}, {"%.2t", 90, "%M:%S%2u"},       {"%t", 5, "%S%3u"},
        {"%#.0t", 7200, "%#H:%M:%S"},  {"%T", 0, "%H:%M:%S %m/%d/%Y"}, {"%<%j>T", 0, "%j"},
    };
    for (const Case& c : cases) {
        FormatParser fp(c.format);
        std::string out;
        EXPECT_EQ(SpecifierTimeFormat(fp, c.value, &out), 0) << c.format;
        EXPECT_EQ(out, c.expected) << c.format;
    }
    // %d is no time specifier, so there is no time format to return.
    FormatParser fp("%d");
    std::string out;
    qxtest::ReportCapture reports;
    EXPECT_EQ(SpecifierTimeFormat(fp, 0, nullptr), 1);
    EXPECT_EQ(SpecifierTimeFormat(fp, 0, &out), 1);
    // The two failing calls file different reports, whose texts differ only in the case of one
    // letter, so the counts must distinguish case.
    EXPECT_EQ(reports.Count("Bad arg"), 1);
    EXPECT_EQ(reports.Count("Bad Arg"), 1);
}

// ---- Time formats ----

TEST(TimeFormatParserTest, CodesNumbersAndUnknownLetters) {
    // One format covers a hash flag, a digit count with and without a dot, an unknown letter and
    // an escaped percent sign. The blanks are literal elements too, and need a Next of their own.
    TimeFormatParser tp("%#d.%3u %.6u %Q%%%H");
    ASSERT_EQ(tp.Start(), kFmtOK);
    EXPECT_EQ(tp.Code(), 'd');
    EXPECT_TRUE(tp.Hash());
    ASSERT_EQ(tp.Next(), kFmtOK);
    EXPECT_TRUE(tp.IsLiteral());
    EXPECT_EQ(tp.LiteralText(), ".");
    ASSERT_EQ(tp.Next(), kFmtOK);
    EXPECT_EQ(tp.Code(), 'u');
    EXPECT_EQ(tp.Number(), 3);
    ASSERT_EQ(tp.Next(), kFmtOK);
    ASSERT_EQ(tp.Next(), kFmtOK);
    // "%.6u" and "%6u" mean the same; the dot is optional.
    EXPECT_EQ(tp.Number(), 6);
    ASSERT_EQ(tp.Next(), kFmtOK); // " "
    // An unknown letter is reported through the status, yet the parser stands on it as a literal
    // holding both characters and the walk can go on. Callers must not treat this code as the end.
    EXPECT_EQ(tp.Next(), kFmtUnknownCode);
    EXPECT_TRUE(tp.IsLiteral());
    EXPECT_EQ(tp.LiteralText(), "%Q");
    ASSERT_EQ(tp.Next(), kFmtOK);
    // The escaped percent sign is an element separate from the "%Q" before it.
    EXPECT_EQ(tp.LiteralText(), "%");
    ASSERT_EQ(tp.Next(), kFmtOK);
    EXPECT_TRUE(tp.Is24Hour());
    EXPECT_EQ(tp.Next(), kFmtEnd);

    // A hash with nothing after it gets a code of its own, and only when the walk reaches it; the
    // elements before it are still delivered.
    TimeFormatParser hashEnd("%H %#");
    ASSERT_EQ(hashEnd.Start(), kFmtOK);
    ASSERT_EQ(hashEnd.Next(), kFmtOK);
    EXPECT_EQ(hashEnd.Next(), kFmtHashAtEnd);

    // The relative parser accepts %H but refuses %Y, since a calendar year has no meaning in a
    // duration.
    RelTimeFormatParser rel("%H:%Y");
    ASSERT_EQ(rel.Start(), kFmtOK);
    ASSERT_EQ(rel.Next(), kFmtOK);
    EXPECT_EQ(rel.Next(), kFmtNotRelativeCode);
}

struct IterCase {
    const char* format;
    const char* text;
    int32 result;
    // Checked only when the result is kFmtOK.
    float64 value;
    // Bytes the cursor moved, counting skipped leading blanks. It is 0 in the failing rows, so a
    // caller can retry or report at the same place.
    int32 consumed;
};

TEST(TimeFormatParserTest, TextIterReadsPinsAndFails) {
    // Out-of-range numbers are pinned instead of refused: hour 25 becomes 23, day 400 becomes 366,
    // weekday 9 becomes 6, year 1800 becomes 1902. %W is not pinned and returns 77. Month and
    // weekday names ignore case and count from 0, so "mar" is 2. For %u the digits are a fraction
    // with or without the dot, so "5" is 0.5. The placeholder texts written for undisplayable
    // times are recognised and give no value.
    const IterCase cases[] = {
        {"%H", "25", kFmtOK, 23, 2},
        {"%H", "xx", -130, 0, 0},
        {"%I", "0", kFmtOK, 1, 1},
        {"%M", " 07 ", kFmtOK, 7, 3},
        {"%y", "05", kFmtOK, 5, 2},
        {"%Y", "1800", kFmtOK, 1902, 4},
        {"%j", "400", kFmtOK, 366, 3},
        {"%u", ".25", kFmtOK, 0.25, 3},
        {"%u", "5", kFmtOK, 0.5, 1},
        {"%u", "x", -142, 0, 0},
        {"%b", "mar", kFmtOK, 2, 3},
        {"%B", "SEPTEMBER", kFmtOK, 8, 9},
        {"%B", "Foo", -145, 0, 0},
        {"%A", "thursday", kFmtOK, 4, 8},
        {"%a", "Sun", kFmtOK, 0, 3},
        {"%p", "pm", kFmtOK, 1, 2},
        {"%Z", "?", kFmtOK, 0, 1},
        {"%Z", "UTC", -147, 0, 0},
        {"%d", "DD", kFmtPlaceholder, 0, 2},
        {"%Y", "yyyy", kFmtPlaceholder, 0, 4},
        {"%a", "swknm", kFmtPlaceholder, 0, 5},
        {"%w", "9", kFmtOK, 6, 1},
        {"%W", "77", kFmtOK, 77, 2},
    };
    qxtest::ReportCapture reports;
    for (const IterCase& c : cases) {
        SCOPED_TRACE(std::string(c.format) + " / " + c.text);
        TimeFormatParser tp(c.format);
        ASSERT_EQ(tp.Start(), kFmtOK);
        const uChar* p = reinterpret_cast<const uChar*>(c.text);
        const uChar* end = p + std::strlen(c.text);
        char code = 0;
        float64 v = -1;
        EXPECT_EQ(tp.TextIter(&p, end, &code, &v), c.result);
        if (c.result == kFmtOK) {
            EXPECT_DOUBLE_EQ(v, c.value);
        }
        // In " 07 " the cursor stops after 3 bytes: the leading blank is skipped, the trailing one
        // left for the next element.
        EXPECT_EQ(p - reinterpret_cast<const uChar*>(c.text), c.consumed);
    }
    // Blanks in a literal match a run of any length in the text, so " - " consumes "  -  " and
    // leaves the cursor on the x.
    TimeFormatParser lit(" - ");
    ASSERT_EQ(lit.Start(), kFmtOK);
    const char* text = "  -  x";
    const uChar* p = reinterpret_cast<const uChar*>(text);
    char code = 1;
    float64 v = 0;
    EXPECT_EQ(lit.TextIter(&p, p + 6, &code, &v), kFmtOK);
    // Code 0 tells the caller that a literal was matched and that there is no value to store.
    EXPECT_EQ(code, 0);
    EXPECT_EQ(*p, 'x');
    EXPECT_EQ(lit.TextIter(&p, p + 1, &code, &v), kFmtLiteralMismatch);
    EXPECT_EQ(lit.TextIter(nullptr, p, &code, &v), kFmtBadArgs);
}

TEST(TimeFormatParserTest, RelativeTimes) {
    // The sign applies to the whole duration: "-1:30" is -(3600 + 1800) = -5400, not -3600 + 1800.
    // Blanks around the numbers and the colon are skipped.
    const std::pair<const char*, float64> cases[] = {{"-1:30", -5400.0}, {"1:30", 5400.0}, {" 2 : 05", 7500.0}};
    for (const auto& [text, secs] : cases) {
        int32 pos = 0;
        float64 got = 0;
        EXPECT_EQ(ScanRelTime("%H:%M", text, &pos, &got), kFmtOK) << text;
        EXPECT_DOUBLE_EQ(got, secs) << text;
        EXPECT_EQ(pos, int32(std::strlen(text)));
    }
    int32 pos = 0;
    float64 got = 0;
    EXPECT_EQ(ScanRelTime("%D %H:%M:%S%u", "1 02:03:04.5", &pos, &got), kFmtOK);
    EXPECT_DOUBLE_EQ(got, 86400 + 7200 + 180 + 4.5);
    // Scanning starts at pos and moves it, so it must be set back before another text is read.
    pos = 0;
    EXPECT_EQ(ScanRelTime("%H:%M", "a:30", &pos, &got), -130);
}

// ---- Formatting and scanning timestamps ----

TEST_F(FormatTimeTest, FormatsCodes) {
    const AbsTime t = AtSecs(Secs1904(2026, 3, 5, 14, 7, 9), 0x80000000u); // .5 s, a Thursday
    struct Case {
        const char* format;
        const char* expected;
    };
    // %p is empty unless the format has a 12-hour code, hence "14 ". %u writes its own dot,
    // defaults to three digits and disappears with %0u. Day 064 is 31 + 28 + 5. A digit count on
    // %X adds a fraction, and a hash on %x drops the leading zeros. An unknown code is copied as
    // it stands.
    const Case cases[] = {
        {"%d", "05"},
        {"%#d", "5"},
        {"%Y-%m-%d %H:%M:%S", "2026-03-05 14:07:09"},
        {"%I:%M %p", "02:07 PM"},
        {"%#I:%M", "2:07"},
        {"%H %p", "14 "},
        {"%A %a %B %b", "Thursday Thu March Mar"},
        {"%S%3u", "09.500"},
        {"%S%u", "09.500"},
        {"%S%1u|%0u", "09.5|"},
        {"%j %y %w", "064 26 4"},
        {"%x", "03/05/2026"},
        {"%X", "14:07:09"},
        {"%2X", "14:07:09.50"},
        {"%#x", "3/5/2026"},
        {"%c", "14:07:09 03/05/2026"},
        {"100%% %Q", "100% %Q"},
    };
    for (const Case& c : cases) {
        // The old content must vanish, because the fourth argument 0 means replace; the call with
        // 1 further down appends.
        std::string out = "old";
        EXPECT_EQ(FormatAbsTime(c.format, t, &out, 0, -1), kMgErrNone) << c.format;
        EXPECT_EQ(out, c.expected) << c.format;
    }
    std::string out = "<";
    EXPECT_EQ(FormatAbsTime("%H", t, &out, 1, -1), kMgErrNone);
    EXPECT_EQ(out, "<14");
    EXPECT_EQ(FormatAbsTime("%H", t, nullptr, 0, -1), kMgErrArg);
    // The last argument supplies the digits for a %u that has no number; -1 falls back to three.
    EXPECT_EQ(FormatAbsTime("%u", t, &out, 0, 2), kMgErrNone); // digits of a bare %u
    EXPECT_EQ(out, ".50");
    EXPECT_EQ(FormatAbsTime("%Z|%U|%W", t, &out, 0, -1), kMgErrNone);
    // Only the end is compared, which leaves the text of the zone name open.
    EXPECT_EQ(out.substr(out.size() - 6), "|09|09");
    // Fractions are cut, never rounded up into the next second.
    const AbsTime almost = AtSecs(Secs1904(2026, 3, 5, 14, 7, 9), 0xFFFFFFFFu);
    EXPECT_EQ(FormatAbsTime("%S%3u", almost, &out, 0, -1), kMgErrNone);
    EXPECT_EQ(out, "09.999");
}

TEST_F(FormatTimeTest, PlaceholdersForTimesThatCannotBeShown) {
    AbsTime far{};
    // About 2^62 seconds, well outside what the calendar conversion can handle.
    far.secHi = 0x40000000; // far beyond any local date
    std::string out;
    EXPECT_EQ(FormatAbsTime("%H:%M %d/%m/%Y %y %a %A %b %B %w %Z %p %3u|%x", far, &out, 0, -1), kMgErrNone);
    // Date fields turn into letters, while the clock fields, the fraction and %w show zeros. %p
    // prints PM here although no 12-hour code is present.
    EXPECT_EQ(out, "00:00 DD/MM/YYYY YY SWkNm LWkNm SMnNm LMnNm 0 ### PM .000|MM/DD/YYYY");
    // The scanner accepts the placeholders literally and changes nothing.
    AbsTime t = AtSecs(Secs1904(2001, 2, 3, 4, 5, 6));
    const AbsTime before = t;
    int32 pos = 0;
    // TextIter reports kFmtPlaceholder for these fields, but the complete scan turns that into
    // success and consumes the whole text.
    EXPECT_EQ(ScanAbsTime("%d/%m/%Y", "DD/MM/YYYY", &pos, &t), kFmtOK);
    EXPECT_EQ(pos, 10);
    EXPECT_TRUE(SameTime(t, before));
}

TEST_F(FormatTimeTest, ScansFieldsOverTheStartingDate) {
    // Fields that a format doesn't mention must keep the values of this date.
    const AbsTime start = AtSecs(Secs1904(2010, 6, 15, 10, 20, 30));
    struct Case {
        const char* format;
        const char* text;
        int32 result;
        int64 expected;
    };
    // Two-digit years map to 1970 for 70 and to 2037 for 37. 12 AM is hour 0 and 12 PM is hour 12.
    // %j replaces both month and day, so 32 is February 1. A day beyond the end of the month is
    // pinned, giving February 28 in 2010. An empty text fails with the code of its first field and
    // changes nothing.
    const Case cases[] = {
        {"%H", "25", kFmtOK, Secs1904(2010, 6, 15, 23, 20, 30)},
        {"%y", "05", kFmtOK, Secs1904(2005, 6, 15, 10, 20, 30)},
        {"%y", "70", kFmtOK, Secs1904(1970, 6, 15, 10, 20, 30)},
        {"%y", "37", kFmtOK, Secs1904(2037, 6, 15, 10, 20, 30)},
        {"%I %p", "12 AM", kFmtOK, Secs1904(2010, 6, 15, 0, 20, 30)},
        {"%I %p", "12 pm", kFmtOK, Secs1904(2010, 6, 15, 12, 20, 30)},
        {"%I %p", "3 PM", kFmtOK, Secs1904(2010, 6, 15, 15, 20, 30)},
        {"%H %p", "3 PM", kFmtOK, Secs1904(2010, 6, 15, 3, 20, 30)}, // the marker applies to %I only
        {"%j", "32", kFmtOK, Secs1904(2010, 2, 1, 10, 20, 30)},
        {"%B %d", "February 31", kFmtOK, Secs1904(2010, 2, 28, 10, 20, 30)},
        {"%x", "12/25/1999", kFmtOK, Secs1904(1999, 12, 25, 10, 20, 30)},
        {"%H:%M", "11:x", -132, Secs1904(2010, 6, 15, 11, 20, 30)}, // fields before the failure apply
        {"%H", "", -130, Secs1904(2010, 6, 15, 10, 20, 30)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.format) + " / " + c.text);
        AbsTime t = start;
        int32 pos = 0;
        EXPECT_EQ(ScanAbsTime(c.format, c.text, &pos, &t), c.result);
        EXPECT_TRUE(SameTime(t, AtSecs(c.expected)));
    }
    AbsTime t = start;
    int32 pos = 99;
    EXPECT_EQ(ScanAbsTime("%H", "12", &pos, &t), kFmtBadArgs); // position outside the text
}

// ScanAbsTime(FormatAbsTime(t)) == t in UTC over a table of formats.
TEST_F(FormatTimeTest, RoundTripsThroughText) {
    struct Format {
        const char* text;
        bool keepsFraction;
    };
    // A fraction survives only where the format prints six digits. The row without separators
    // works only if a number stops at the width of its field. In the %j row the day comes before
    // the year, so day 366 must be resolved against the year read after it.
    const Format formats[] = {
        {"%Y-%m-%d %H:%M:%S", false},
        {"%d/%m/%Y %I:%M:%S %p", false},
        {"%A, %B %d, %Y %H:%M:%S%6u", true},
        {"%a %b %#d %Y %#H:%#M:%#S%6u", true},
        {"%c%6u", true},
        {"%x %6X", true},
        {"%j %Y %H:%M:%S", false},
        {"%Y%m%d%H%M%S", false},
        {"%#I:%M:%S %p %m/%d/%Y", false},
        {"[%Y] %%%m %d at %H.%M.%S", false},
    };
    // The fractions have exact decimal forms of at most six digits, 1/64 being .015625, so cutting
    // the text at six digits loses nothing.
    const AbsTime times[] = {
        AtSecs(0), // 1904-01-01 00:00:00
        AtSecs(Secs1904(1970, 1, 1, 0, 0, 0)),
        AtSecs(Secs1904(2024, 2, 29, 12, 34, 56), 0x40000000u),  // .25 s
        AtSecs(Secs1904(2000, 12, 31, 23, 59, 59), 0xC0000000u), // .75 s
        AtSecs(Secs1904(2037, 12, 31, 12, 0, 0)),
        AtSecs(Secs1904(1999, 7, 4, 0, 0, 1), 0x04000000u), // 1/64 s
    };
    for (const Format& f : formats) {
        const char* format = f.text;
        for (const AbsTime& t : times) {
            std::string text;
            ASSERT_EQ(FormatAbsTime(format, t, &text, 0, -1), kMgErrNone);
            SCOPED_TRACE(std::string(format) + " -> " + text);
            // Starts at zero, which is 1904-01-01, so a field the scan failed to set would show up
            // as a difference.
            AbsTime back{};
            int32 pos = 0;
            EXPECT_EQ(ScanAbsTime(format, text, &pos, &back), kFmtOK);
            EXPECT_EQ(pos, int32(text.size()));
            AbsTime expected = t;
            if (!f.keepsFraction) expected.fracHi = expected.fracLo = 0;
            EXPECT_TRUE(SameTime(back, expected));
        }
    }
}

TEST_F(FormatTimeTest, RoundTripsAcrossDaylightSaving) {
    // Central European rules: one hour ahead of UTC, two from the last Sunday in March to the last
    // Sunday in October. The two instants, both 10:00 UTC, print as 12:00 and 11:00.
    pl::SetEnvironmentVariableA("TZ", "CET-1CEST,M3.5.0,M10.5.0/3");
    const AbsTime summer = AtSecs(Secs1904(2021, 7, 1, 10, 0, 0));
    const AbsTime winter = AtSecs(Secs1904(2021, 1, 15, 10, 0, 0));
    for (const AbsTime& t : {summer, winter}) {
        std::string text;
        ASSERT_EQ(FormatAbsTime("%Y-%m-%d %H:%M:%S", t, &text, 0, -1), kMgErrNone);
        AbsTime back = summer; // a start in the other season must not shift the hour
        // The offset has to come from the scanned date; taking it from the starting value would
        // move the result by an hour.
        if (SameTime(t, summer)) back = winter;
        int32 pos = 0;
        EXPECT_EQ(ScanAbsTime("%Y-%m-%d %H:%M:%S", text, &pos, &back), kFmtOK);
        EXPECT_TRUE(SameTime(back, t)) << text;
    }
}

TEST_F(FormatTimeTest, LocaleFormatsExpand) {
    // The hash spreads to the month and day codes of the expansion but not to the year, and the
    // number on %X becomes a %u with that many digits.
    TimeFormatParser tp("%#x %3X %c %H");
    std::string out;
    ASSERT_EQ(tp.Start(), kFmtOK);
    EXPECT_EQ(GetOSTimeFormat(tp, &out), kFmtOK);
    EXPECT_EQ(out, "%#m/%#d/%Y");
    // Steps over the blank between two codes, which is a literal element.
    tp.Next();
    ASSERT_EQ(tp.Next(), kFmtOK);
    EXPECT_EQ(GetOSTimeFormat(tp, &out), kFmtOK);
    EXPECT_EQ(out, "%H:%M:%S%3u");
    tp.Next();
    ASSERT_EQ(tp.Next(), kFmtOK);
    EXPECT_EQ(GetOSTimeFormat(tp, &out), kFmtOK);
    EXPECT_EQ(out, "%H:%M:%S %m/%d/%Y");
    tp.Next();
    ASSERT_EQ(tp.Next(), kFmtOK);
    qxtest::ReportCapture reports;
    // %H has no locale expansion, so the call fails and files one report.
    EXPECT_EQ(GetOSTimeFormat(tp, &out), kFmtOSFormatFailed);
    EXPECT_EQ(reports.Count("GetOSTimeFormat bad Arg"), 1);
}

// Makes a string handle from C text. The caller owns it and releases it with DSDisposeHandle.
LStrHandle MakeLStr(const char* text) {
    LStrHandle h = nullptr;
    EXPECT_EQ(LStrFromPtr(&h, int32(std::strlen(text)), text), kMgErrNone);
    return h;
}

TEST_F(FormatTimeTest, TextToAbsTimeFromY) {
    // Only the bracketed time section takes part in the scan. The text around it and the %.2f
    // before it are passed over and need not appear in the input.
    LStrHandle format = MakeLStr("at %.2f: %<%H:%M:%S %m/%d/%Y>T!");
    LStrHandle text = MakeLStr("x 12:30:15 03/04/2020 tail");
    LStrHandle noTime = MakeLStr("%d and %.3f");
    AbsTime t{};
    int32 pos = 2;
    EXPECT_EQ(TextToAbsTimeFromY(format, text, &pos, &t), kMgErrNone);
    EXPECT_TRUE(SameTime(t, AtSecs(Secs1904(2020, 3, 4, 12, 30, 15))));
    // 2 + 19: the scan began after "x " and read the 19 characters of the time and date.
    EXPECT_EQ(pos, 21); // just past the scanned text
    // Set back to a good position so that the missing time specifier is the only reason for the
    // failure.
    pos = 2;
    EXPECT_EQ(TextToAbsTimeFromY(noTime, text, &pos, &t), kMgErrArg);
    pos = 1000;
    EXPECT_EQ(TextToAbsTimeFromY(format, text, &pos, &t), kMgErrArg);
    // Here the scanner's own code for a bad hour is not passed on; the caller sees the general
    // argument error.
    pos = 0;
    EXPECT_EQ(TextToAbsTimeFromY(format, text, &pos, &t), kMgErrArg); // "x" is no hour
    EXPECT_EQ(TextToAbsTimeFromY(nullptr, text, &pos, &t), kMgErrArg);
    DSDisposeHandle(reinterpret_cast<UHandle>(format));
    DSDisposeHandle(reinterpret_cast<UHandle>(text));
    DSDisposeHandle(reinterpret_cast<UHandle>(noTime));
}

} // namespace
