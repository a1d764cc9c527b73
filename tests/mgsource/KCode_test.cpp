// Tests of the display-format codes and the locale information.

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "mgsource/text/KCode.h"
#include "mgsource/text/localeinfo.h"
#include "mgsource/text/numtypes.h"
#include "tests/support/report_capture.h"

namespace {

// Returns the printed format by value. The result is empty for a code that ToBase cannot print,
// which the round-trip test relies on.
std::string ToBase(int16 k) {
    std::string s;
    KCode(k).ToBase(&s);
    return s;
}

TEST(KCodeTest, FormatStringsToCodesAndBack) {
    // Fixed formats store the digits negated, so %.3f is -3, and exponent formats store digits
    // plus one, so %.3e is 4. A missing precision counts as 6, and oversized ones are clamped:
    // %.70f gives -63. Absolute times are 512 plus their time bits. Some spellings share a code,
    // such as %x and %h, or %.2g and %.2e.
    const std::pair<const char*, int16> cases[] = {
        {"%.3f", -3},
        {"%.3e", 4},
        {"%d", 64},
        {"%x", 66},
        {"%h", 66},
        {"%^.2e", 133},
        {"%.2p", 102},
        {"%o", 67},
        {"%b", 68},
        {"%u", 65},
        {"%f", -6},
        {"%.70f", -63},
        {"%.99e", 63},
        {"%.2g", 3},
        {"%<%H:%M:%S%3u>t", 203},
        {"%.4t", 204},
        {"%<%H:%M:%S%3u>T", 512 + 0x70 + 3},
        {"%<%x>T", 512 + 0x2080},
        {"%<%c>T", 512 + 0x3090},
        {"%<%Y-%m-%d>T", 512 + 0xA80},
        {"%<%I:%M %p>T", 512 + 0x10},
    };
    for (const auto& [format, code] : cases) {
        EXPECT_EQ(KCode(format).Value(), code) << format;
    }
    // Checked only for spellings that ToBase itself produces; %h, for example, shares its code
    // with %x and so cannot come back as written for both.
    EXPECT_EQ(ToBase(-3), "%.3f");
    EXPECT_EQ(ToBase(4), "%.3e");
    EXPECT_EQ(ToBase(133), "%^.2e");
    EXPECT_EQ(ToBase(64), "%d");
    EXPECT_EQ(ToBase(203), "%<%H:%M:%S%3u>t");
}

// Every numeric and relative-time k-code prints a format that reads back as
// the same k-code.
TEST(KCodeTest, ExhaustiveRoundTripOfNumericKinds) {
    // Collects -63 to 68, 100 to 162 and 200 to 299. The gaps between them are left out because
    // codes such as 69, 99 and 163 are rejected, as BadCodesAndFormatsAreReported checks.
    std::vector<int16> codes;
    for (int16 k = -63; k <= 68; ++k)
        codes.push_back(k);
    for (int16 k = 100; k <= 162; ++k)
        codes.push_back(k);
    for (int16 k = 200; k <= 299; ++k)
        codes.push_back(k);
    for (int16 k : codes) {
        const std::string format = ToBase(k);
        // Stops at the first unprintable code, since parsing an empty format would say nothing
        // about the round trip.
        ASSERT_FALSE(format.empty()) << k;
        EXPECT_EQ(KCode(format).Value(), k) << k << " " << format;
    }
}

TEST(KCodeTest, AbsoluteTimeFormats) {
    // 1000 is 512 + 0x1E8. The low hex digit of the time bits is the precision, here 8, and the
    // printed format shows no trace of it because it has no seconds field.
    KCode k(1000);
    EXPECT_EQ(k.Base(), kKindAbsTime);
    EXPECT_EQ(k.TimeBits(), 0x1E8);
    EXPECT_EQ(k.Precision(), 8);
    EXPECT_EQ(ToBase(1000), "%<%d/%m>T");
    // These are bare time bits, without the 512 that a full code adds. In 0x73 the final 3 becomes
    // the %3u after the seconds.
    const std::pair<int32, const char*> cases[] = {
        {0x73, "%<%H:%M:%S%3u>T"}, {0x10, "%<%I:%M %p>T"},   {0x1012, "%<%X%2u>T"},
        {0x3090, "%<%X\n%x>T"},    {0x0A80, "%<%m/%d/%Y>T"}, {0x0E80, "%<%Y/%m/%d>T"},
        {0x0F80, "%<%Y/%d/%m>T"},  {0x0280, "%<%m/%d/%y>T"}, {0x00F0, "%<%H:%M:%S\n%m/%d>T"},
    };
    for (const auto& [bits, expected] : cases) {
        std::string out;
        KCode::TimeFormatString(bits, &out);
        EXPECT_EQ(out, expected) << std::hex << bits;
    }
    // The canonical forms read back to their bits.
    for (int16 code : {int16(512 + 0x73), int16(512 + 0x3090), int16(512 + 0x2080), int16(512 + 0x10)})
        EXPECT_EQ(KCode(ToBase(code)).Value(), code) << ToBase(code);
}

TEST(KCodeTest, SetFormatCarriesThePrecision) {
    struct Case {
        int16 from, kind, expected;
    };
    // The digit count moves to the new kind's own scale: -3 has three digits and becomes 4 as an
    // exponent, 103 as SI and -93 would be its polar counterpart, just as -5 becomes -95. Limits
    // still apply, so -50 becomes 130, the 30-digit SI maximum. Hex has no digits and drops them,
    // and 64 supplies none, giving 0.
    const Case cases[] = {
        {-3, kKindExponent, 4}, {40, kKindFixed, -39},   {-3, kKindSI, 103},       {-50, kKindSI, 130},
        {4, kKindCaret, 134},   {-2, kKindRelTime, 202}, {203, kKindAbsTime, 515}, {-5, kKindPolar, -95},
        {-5, kKindHex, 66},     {64, kKindFixed, 0},     {133, kKindFixed, -2},
    };
    for (const Case& c : cases) {
        KCode k(c.from);
        EXPECT_EQ(k.SetFormat(c.kind), c.kind);
        EXPECT_EQ(k.Value(), c.expected) << c.from << " -> " << c.kind;
    }
    // Capturing starts after the valid conversions. 7 is not a kind, so SetFormat reports it and
    // the code falls back to 0 instead of staying -3.
    qxtest::ReportCapture reports;
    KCode k(-3);
    k.SetFormat(7);
    EXPECT_EQ(k.Value(), 0);
    EXPECT_EQ(reports.Count("Wrong output k-code in SetFormat function:7"), 1);
}

TEST(KCodeTest, BadCodesAndFormatsAreReported) {
    qxtest::ReportCapture reports;
    // One below the lowest fixed code, -63. A rejected code acts as fixed, so callers still get a
    // usable kind.
    KCode bad(-64);
    EXPECT_EQ(bad.Base(), kKindFixed);
    EXPECT_EQ(reports.Count("Bad k_code: -64"), 1);
    // These sit in the gaps or just past the ends of the valid ranges. 16896 is 512 + 0x4000, one
    // more than fourteen time bits can hold.
    for (int16 v : {int16(69), int16(99), int16(163), int16(300), int16(511), int16(16896)})
        EXPECT_EQ(KCode(v).Base(), kKindFixed) << v;
    KCode polar(-70);
    EXPECT_EQ(polar.Base(), kKindPolar);
    EXPECT_EQ(polar.Precision(), 30);
    // Starts non-empty to prove that ToBase clears the string when it fails. Polar is a kind that
    // Base recognises but ToBase has no format for.
    std::string out = "x";
    polar.ToBase(&out);
    EXPECT_EQ(out, "");
    EXPECT_EQ(reports.Count("Wrong k-code in ToBase function"), 1);
    // A format that cannot be read leaves the code at -2, and the report quotes the offending
    // text.
    KCode k("abc");
    EXPECT_EQ(k.Value(), -2);
    EXPECT_EQ(reports.Count("FormatInfo called with bad KCode: abc"), 1);
    // A format may hold only one conversion, so a second valid one spoils the whole string.
    KCode two("%d %d");
    EXPECT_EQ(two.Value(), -2);
    KCode badTime("%<%Y>t"); // a relative time has no year
    EXPECT_EQ(badTime.Value(), -2);
    EXPECT_EQ(reports.Count("FormatInfo called with bad KCode: %<%Y>t"), 1);
    KCode text("%s");
    EXPECT_EQ(text.Value(), -2);
    EXPECT_EQ(reports.Count("unknown percentChar: [s]"), 1);
}

TEST(KCodeTest, FormatInfoRecord) {
    KCode k;
    // Zeroed first, so the flags and width checked below must have been written by the call.
    FormatInfo info{};
    // The code keeps only kind and precision, giving -3; the minus flag, the zero flag and the
    // width 8 have no place in it and are returned through the record.
    k.FormatInfo("%-08.3f", &info);
    EXPECT_EQ(k.Value(), -3);
    EXPECT_EQ(info.leftJustify, 1);
    EXPECT_EQ(info.zeroPad, 1);
    EXPECT_EQ(info.width, 8);
}

TEST(KCodeTest, ScanNumber) {
    uInt8 b = 0;
    // The k-code picks the number base, the length bounds the text, and the type constant must
    // match the variable behind the pointer, as it decides how many bytes are stored.
    EXPECT_TRUE(KCode(66).ScanNumber(reinterpret_cast<const uChar*>("ff"), 2, kNumU8, &b));
    EXPECT_EQ(b, 255);
    int32 v = 0;
    // Trailing blanks inside the given length are accepted, while the x in the next call makes the
    // scan fail.
    EXPECT_TRUE(KCode(64).ScanNumber(reinterpret_cast<const uChar*>("12  "), 4, kNumI32, &v));
    EXPECT_EQ(v, 12);
    EXPECT_FALSE(KCode(64).ScanNumber(reinterpret_cast<const uChar*>("12x"), 3, kNumI32, &v));
    // Code 68 reads binary, so 101 is 4 + 1 = 5; code 67 below reads octal, so 17 is 8 + 7 = 15.
    EXPECT_TRUE(KCode(68).ScanNumber(reinterpret_cast<const uChar*>("101"), 3, kNumI32, &v));
    EXPECT_EQ(v, 5);
    EXPECT_TRUE(KCode(67).ScanNumber(reinterpret_cast<const uChar*>("17"), 2, kNumI32, &v));
    EXPECT_EQ(v, 15);
    EXPECT_TRUE(KCode(-3).ScanNumber(reinterpret_cast<const uChar*>("-42"), 3, kNumI32, &v));
    EXPECT_EQ(v, -42);
    int64 q = 0;
    EXPECT_TRUE(KCode(64).ScanNumber(reinterpret_cast<const uChar*>("-7"), 2, kNumI64, &q));
    EXPECT_EQ(q, -7);
    qxtest::ReportCapture reports;
    // 0x40 is no number type. The 64 in the message is that type in decimal, not the k-code, which
    // happens to be 64 as well.
    EXPECT_FALSE(KCode(64).ScanNumber(reinterpret_cast<const uChar*>("1"), 1, 0x40, &v));
    EXPECT_EQ(reports.Count("Cannot convert string to type 64."), 1);
}

// ---- Locale information ----

TEST(LocaleInfoTest, NamesMarkersAndFormats) {
    const LocaleInfo* loc = GetLocaleInfoObj();
    // Days count from 0 for Sunday and months from 0 for January; the flag selects the short name.
    EXPECT_EQ(loc->DayName(0, false), "Sunday");
    EXPECT_EQ(loc->DayName(6, true), "Sat");
    EXPECT_EQ(loc->MonthName(11, false), "December");
    EXPECT_EQ(loc->MonthName(8, true), "Sep");
    EXPECT_EQ(loc->GetNameString(0, false), "AM");
    EXPECT_EQ(loc->GetNameString(1, false), "PM");
    EXPECT_EQ(loc->GetNameString(1, true), "");
    EXPECT_EQ(loc->DefaultFormat('x'), "%m/%d/%Y");
    EXPECT_EQ(loc->DefaultFormat('X'), "%H:%M:%S");
    EXPECT_EQ(loc->DefaultFormat('c'), "%H:%M:%S %m/%d/%Y");
    EXPECT_EQ(loc->TimeSeparator(), ":");
    // Opened before the three bad lookups, each of which must return an empty string and add one
    // report.
    qxtest::ReportCapture reports;
    EXPECT_EQ(loc->DayName(7, false), "");
    EXPECT_EQ(loc->MonthName(-1, true), "");
    EXPECT_EQ(loc->DefaultFormat('q'), "");
    EXPECT_EQ(reports.Count("Bad args"), 3);
}

TEST(LocaleInfoTest, Matching) {
    const LocaleInfo* loc = GetLocaleInfoObj();
    // The three Match methods share a signature, so one helper takes a member pointer and supplies
    // the cast and the text length.
    auto match = [](int32 (LocaleInfo::*fn)(const uChar*, int32, int32*) const, const char* text, int32* n) {
        return (GetLocaleInfoObj()->*fn)(reinterpret_cast<const uChar*>(text), int32(std::strlen(text)), n);
    };
    int32 n = 0;
    // Case is ignored and n receives the characters consumed: 9 for the name, leaving the
    // exclamation mark unread.
    EXPECT_EQ(match(&LocaleInfo::MatchDay, "WEDNESDAY!", &n), 3);
    EXPECT_EQ(n, 9);
    EXPECT_EQ(match(&LocaleInfo::MatchDay, "wed", &n), 3);
    EXPECT_EQ(n, 3);
    // Only the short name Sep matches, so n is 3 and the final t is left for the caller.
    EXPECT_EQ(match(&LocaleInfo::MatchMonth, "Sept", &n), 8);
    EXPECT_EQ(n, 3);
    EXPECT_EQ(match(&LocaleInfo::MatchMonth, "may", &n), 4);
    EXPECT_EQ(match(&LocaleInfo::MatchMarker, "pm", &n), 1);
    qxtest::ReportCapture reports;
    // Two letters are too few even for a short name, and Ma could begin March or May, so the
    // result is -1 with a report.
    EXPECT_EQ(match(&LocaleInfo::MatchMonth, "Ma", &n), -1);
    EXPECT_EQ(reports.Count("found == kNotAMonth: -1"), 1);
    EXPECT_EQ(loc->MatchDay(nullptr, 3, &n), -1);
}

// The object is built once and the same for every thread, however many ask
// at the same time.
TEST(LocaleInfoTest, OneImmutableObjectForAllThreads) {
    // Sized before any thread starts, so the vector never reallocates and each thread can write
    // its own slot without a lock.
    std::vector<const LocaleInfo*> seen(8, nullptr);
    std::vector<std::thread> threads;
    for (size_t i = 0; i < seen.size(); ++i)
        threads.emplace_back([&seen, i] {
            for (int n = 0; n < 1000; ++n) {
                const LocaleInfo* loc = GetLocaleInfoObj();
                // An empty name in the first round leaves the slot null, which the final
                // comparison catches.
                if (loc->MonthName(n % 12, false).empty()) return;
                seen[i] = loc;
            }
        });
    // Joining first makes the threads' writes visible here and keeps seen alive for as long as
    // they use it.
    for (auto& t : threads)
        t.join();
    for (const LocaleInfo* p : seen)
        EXPECT_EQ(p, GetLocaleInfoObj());
}

} // namespace
