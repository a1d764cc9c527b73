// The networking library's value text conversions: the readers, the
// formatter and the calendar, as tables of texts and values.

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <random>
#include <string>

#include "quillon/valuetext.h"

namespace {

// Runs tables of texts and values through the readers and the formatter, and checks that dates
// survive the way out and back. Times are fractions of a day and dates are day numbers with 1
// January 1900 as 1, so one double holds both: 61.5 is noon on 1 March 1900. The current year,
// which completes dates written without a full year, is shared state; tests that fix it set it
// back to 0 at the end.
constexpr double kHour = 1.0 / 24, kMinute = 1.0 / 1440, kSecond = 1.0 / 86400;

struct NumberCase {
    const char* text;
    bool accepted;
    double value;
};

// Spaces may surround a decimal number but not follow a hexadecimal one, which takes no sign
// either. A point needs a digit beside it and an exponent needs digits after it. An exponent that
// is too large is accepted and gives infinity, yet 0e400 must stay 0: zero times an infinite power
// of ten would be not a number.
TEST(ParseNumberA, ReadsDecimalAndHexadecimalForms) {
    const NumberCase cases[] = {
        {"  12.5  ", true, 12.5},
        {"0x1F", true, 31},
        {"0x1f ", false, 0},
        {"-0x10", false, 0},
        {".5", true, 0.5},
        {"5.", true, 5},
        {".", false, 0},
        {"1e3", true, 1000},
        {"1e", false, 0},
        {"+", false, 0},
        {"", false, 0},
        {"-2.5e-2", true, -0.025},
        {"007", true, 7},
        {"0", true, 0},
        {"0e400", true, 0},
        {"1e400", true, HUGE_VAL},
        {"12a", false, 0},
        {"1 2", false, 0},
        {"0xAbCdEf", true, 0xABCDEF},
        {"0x", false, 0},
        {"1.2.3", false, 0},
        {"- 1", false, 0},
        {"1e+5", true, 1e5},
    };
    for (const auto& c : cases) {
        double out = -99;
        EXPECT_EQ(ParseNumberA(c.text, &out), c.accepted) << c.text;
        if (c.accepted) {
            EXPECT_DOUBLE_EQ(out, c.value) << c.text;
        }
    }
    double out = 0;
    EXPECT_FALSE(ParseNumberA(nullptr, &out));
}

// Every decimal text the number reader accepts, strtod reads to the same
// value up to its trailing spaces (random texts over the reader's alphabet,
// fixed seed).
TEST(ParseNumberA, AgreesWithStrtodOnTheDecimalTextsItAccepts) {
    static const char kAlphabet[] = " 0123456789+-.eE";
    std::mt19937 rng(5426);
    int accepted = 0;
    for (int i = 0; i < 20000; ++i) {
        std::string text;
        for (size_t n = rng() % 10; n > 0; --n)
            text.push_back(kAlphabet[rng() % (sizeof kAlphabet - 1)]);
        double ours = 0;
        // The check runs one way: strtod takes the longest number at the front, so it also reads
        // texts such as 1.2.3, which the reader refuses.
        if (!ParseNumberA(text.c_str(), &ours)) continue;
        ++accepted;
        char* end = nullptr;
        double theirs = std::strtod(text.c_str(), &end);
        ASSERT_NE(end, text.c_str()) << "[" << text << "]";
        ASSERT_EQ(std::string(end).find_first_not_of(' '), std::string::npos) << "[" << text << "]";
        if (std::fabs(theirs) > 1e-290 && std::fabs(theirs) < 1e290) {
            ASSERT_NEAR(ours, theirs, std::fabs(theirs) * 1e-9) << "[" << text << "]";
        } else if (std::isinf(theirs)) {
            ASSERT_EQ(ours, theirs) << "[" << text << "]";
        }
    }
    EXPECT_GT(accepted, 100); // the alphabet reaches the accepting states
}

// Fields count from the right: seconds, minutes, hours, days, and no more than these four. The
// first field written may run past its unit, so 25:00:00 is 25 hours, but a field with another
// before it may not: 1:60 and 1:25:00:00 are refused. Only the seconds take a fraction. An empty
// or blank text is accepted as 0.
TEST(ParseElapsedA, ReadsFieldsFromSecondsUp) {
    const NumberCase cases[] = {
        {"90", true, 90 * kSecond},
        {"1:30", true, 90 * kSecond},
        {"1:60", false, 0},
        {"25:00:00", true, 25 * kHour},
        {"1:25:00:00", false, 0},
        {"1:2:3:4:5", false, 0},
        {"1:02:03:04", true, 1 + 2 * kHour + 3 * kMinute + 4 * kSecond},
        {"1.5", true, 1.5 * kSecond},
        {".", false, 0},
        {"", true, 0},
        {"  ", true, 0},
        {" 5 ", true, 5 * kSecond},
        {"5 6", false, 0},
        {"1.5:2", false, 0},
        {"1..5", false, 0},
        {"a", false, 0},
    };
    for (const auto& c : cases) {
        double out = -99;
        EXPECT_EQ(ParseElapsedA(c.text, &out), c.accepted) << c.text;
        if (c.accepted) {
            EXPECT_NEAR(out, c.value, 1e-12) << c.text;
        }
    }
}

// The first field is hours and a second is required, so 12:30 is 12.5 hours where ParseElapsedA
// would read 12 minutes 30 seconds. Hours stop below 24 even though they come first, and an empty
// text is refused.
TEST(ParseTimeA, ReadsHoursMinutesAndSeconds) {
    const NumberCase cases[] = {
        {"12:30", true, 12.5 * kHour},
        {"24:00", false, 0},
        {"12", false, 0},
        {" 1:02:03 ", true, kHour + 2 * kMinute + 3 * kSecond},
        {":", false, 0},
        {"1:2:3:4", false, 0},
        {"1: 2", false, 0},
        {"12:60", false, 0},
        {"", false, 0},
    };
    for (const auto& c : cases) {
        double out = -99;
        EXPECT_EQ(ParseTimeA(c.text, &out), c.accepted) << c.text;
        if (c.accepted) {
            EXPECT_NEAR(out, c.value, 1e-12) << c.text;
        }
    }
}

struct DateCase {
    const char* text;
    int32_t code;
    bool accepted;
    int day, month, year;
    double timeOfDay;
};

// Code 0 reads the month first, or the year first as in 2003-01-02; 51 and 67 read the day first,
// 70 the year. Two-digit years fall between 50 years before the current one and 49 after it: with
// 2024, 74 becomes 1974 and 73 becomes 2073. Years outside 1900 to 2078 are refused.
TEST(ParseDateA, ReadsDatesInEachOrderAroundTheCachedYear) {
    QnSetCurrentYear(2024);
    const DateCase cases[] = {
        {"1/2/2003", 0, true, 2, 1, 2003, 0},
        {"2003-01-02", 0, true, 2, 1, 2003, 0},
        {"1/2", 0, true, 2, 1, 2024, 0},
        {"13/1/2003", 0, false, 0, 0, 0, 0},
        {"2/29/2003", 0, false, 0, 0, 0, 0},
        {"2/29/2004", 0, true, 29, 2, 2004, 0},
        {"1/2/03", 0, true, 2, 1, 2003, 0},
        {"1/2/80", 0, true, 2, 1, 1980, 0},
        {"1/2/73", 0, true, 2, 1, 2073, 0},
        {"1/2/74", 0, true, 2, 1, 1974, 0},
        {"1/2/1850", 0, false, 0, 0, 0, 0},
        {"1/2/2079", 0, false, 0, 0, 0, 0},
        {"1/2/2003 13:45", 0, true, 2, 1, 2003, 13 * kHour + 45 * kMinute},
        {"1/2/2003 ", 0, false, 0, 0, 0, 0},
        {"1/2-2003", 0, false, 0, 0, 0, 0},
        {"  1/2/2003", 0, true, 2, 1, 2003, 0},
        {"/1/2", 0, false, 0, 0, 0, 0},
        {"2003", 0, false, 0, 0, 0, 0},
        {"1/2/3/4", 0, false, 0, 0, 0, 0},
        {"1/2/2003x", 0, false, 0, 0, 0, 0},
        {"2/1/2003", 51, true, 2, 1, 2003, 0},
        {"2/1/2003", 67, true, 2, 1, 2003, 0},
        {"2003/01/02", 70, true, 2, 1, 2003, 0},
        {"2003-01-02", 70, true, 2, 1, 2003, 0},
        {"2003-01-02", 51, false, 0, 0, 0, 0},
        {"02-01-1899", 0, false, 0, 0, 0, 0},
        {"2/29/1900", 0, true, 29, 2, 1900, 0},
        {"", 0, false, 0, 0, 0, 0},
    };
    for (const auto& c : cases) {
        double out = -99;
        EXPECT_EQ(ParseDateA(c.text, &out, c.code), c.accepted) << c.text << " code " << c.code;
        if (c.accepted) {
            double expected = SerialDayNumber(uint16_t(c.day), uint16_t(c.month), uint16_t(c.year)) + c.timeOfDay;
            EXPECT_NEAR(out, expected, 1e-9) << c.text;
        }
    }
    QnSetCurrentYear(0);
    EXPECT_GE(QnCurrentYear(), 1988); // read from the clock again
}

// The calendar gives 1900 a 29 February, day 60, which the real year did not have. That is why 1
// March is 61 and the year has 366 days.
TEST(SerialDates, DayNumbersAndCalendarFieldsAgree) {
    EXPECT_EQ(SerialDayNumber(1, 1, 1900), 1);
    EXPECT_EQ(SerialDayNumber(29, 2, 1900), 60);
    EXPECT_EQ(SerialDayNumber(1, 3, 1900), 61);
    QnSerialDate d = SplitSerialDate(61.5);
    EXPECT_EQ(d.year, 1900);
    EXPECT_EQ(d.month, 3);
    EXPECT_EQ(d.day, 1);
    EXPECT_EQ(d.hour, 12);
    EXPECT_EQ(d.minute, 0);
    EXPECT_EQ(d.second, 0);
    EXPECT_EQ(d.millisecond, 0);
    EXPECT_EQ(d.weekday, 5);
    EXPECT_EQ(d.dayOfYear, 61);
    EXPECT_EQ(d.monthLength, 31);
    EXPECT_EQ(d.yearLength, 366);
    // Outside 0..65535 the day number wraps; the time of day is the
    // distance above the value's floor.
    QnSerialDate wrapped = SplitSerialDate(65536 + 61.5);
    EXPECT_EQ(wrapped.month, 3);
    EXPECT_EQ(wrapped.day, 1);
    QnSerialDate negative = SplitSerialDate(-0.25);
    QnSerialDate last = SplitSerialDate(65535);
    // The floor of -0.25 is -1, which wraps to 65535. The distance above that floor is 0.75 of a
    // day, so the hour is 18.
    EXPECT_EQ(negative.year, last.year);
    EXPECT_EQ(negative.day, last.day);
    EXPECT_EQ(negative.hour, 18);
    // Infinities, not a number and values too large for a day number must still give a month from
    // 1 to 12, so that a table indexed by it is not overrun.
    for (double odd : {std::nan(""), HUGE_VAL, -HUGE_VAL, 1e300, -1e300}) {
        QnSerialDate s = SplitSerialDate(odd);
        EXPECT_GE(s.month, 1);
        EXPECT_LE(s.month, 12);
    }
}

// The span is the parser's full range of years, 65380 days with 29 February 1900 among them. Both
// directions take the same code, so the parser expects the field order the formatter wrote.
TEST(SerialDates, EveryDayRoundTripsThroughFormatAndParse) {
    QnSetCurrentYear(2024);
    int32_t first = SerialDayNumber(1, 1, 1900), last = SerialDayNumber(31, 12, 2078);
    for (int32_t n = first; n <= last; ++n) {
        for (int32_t code : {64, 70}) {
            char text[32];
            ASSERT_GT(FormatVarData(n, code, text, sizeof text), 0);
            double back = -1;
            ASSERT_TRUE(ParseDateA(text, &back, code)) << text;
            ASSERT_EQ(back, double(n)) << text;
        }
    }
    QnSetCurrentYear(0);
}

struct FormatCase {
    double value;
    int32_t code;
    int32_t size;
    const char* text;
};

// Elapsed codes do not stop at a day: 1.5 with code 35 is 36:00. Hexadecimal codes drop the
// fraction and keep the low 32 bits, so 4294967297.9, which is 2^32 + 1.9, gives 0x1. Codes 74 and
// -1 lie outside the known range and write the form of code 0. A number too long for its fixed
// form falls back to the exponent form, as 1e300 does.
TEST(FormatVarData, WritesEachCodesForm) {
    const FormatCase cases[] = {
        {1234567.0, 0, 32, "1.23457E+6"},
        {1e-12, 0, 32, "1E-12"},
        {1e100, 0, 32, "1E+100"},
        {0.5, 0, 32, "0.5"},
        {3.14159, 3, 32, "3.14"},
        {3.14159, 1, 32, "3"},
        {100000.0, 11, 32, "1.0E+5"},
        {1e12, 12, 32, "1.00E+12"},
        {7, 21, 32, "0007"},
        {7, 25, 32, "00000007"},
        {0.5, 26, 32, "12"},
        {0.5, 30, 32, "720.0"},
        {0.5, 34, 32, "43200.00"},
        {0.5, 36, 32, "12:00:00"},
        {1.5, 35, 32, "36:00"},
        {1.5 + 1.5 * kSecond, 37, 32, "36:00:01.5"},
        {2.0 * kMinute + 3.25 * kSecond, 43, 32, "02:03.250"},
        {-0.5, 36, 32, "-12:00:00"},
        {100000000.0, 35, 32, "2400000000:00"},
        {100000000.0, 40, 32, "144000000000:00"},
        {2147483647.0, 35, 32, "***************"},
        {255.0, 59, 32, "0x00FF"},
        {-1.0, 63, 32, "0xFFFFFFFF"},
        {4294967297.9, 56, 32, "0x1"},
        {61.5, 45, 32, "12:00:00"},
        {61.5, 47, 32, "03/01 12:00:00"},
        {61.5, 50, 32, "03/01/00 12:00:00"},
        {61.5, 52, 32, "01/03 12:00:00"},
        {61.5, 66, 32, "03/01/1900 12:00:00"},
        {61.5, 69, 32, "01/03/1900 12:00:00"},
        {61.5, 72, 32, "1900-03-01 12:00:00"},
        {61.5 + 0.5 * kSecond, 73, 32, "12:00:00.5"},
        {1234567.0, 74, 32, "1.23457E+6"},
        {1234567.0, -1, 32, "1.23457E+6"},
        {1234567.0, 1, 6, "1.23457E+6"},
        {12345.678, 5, 4, "***"},
        {61.5, 66, 4, "***"},
        {1e300, 2, 8, "1E+300"},
    };
    for (const auto& c : cases) {
        char buffer[64];
        std::memset(buffer, 'z', sizeof buffer);
        int32_t n = FormatVarData(c.value, c.code, buffer, c.size);
        std::string expected = c.text;
        if (expected.size() >= size_t(c.size)) {
            // Whatever does not fit ends as asterisks.
            EXPECT_LT(n, 0) << c.code;
            // The fill leaves room for the null and stops at 15 asterisks: a size of 6 gives 5.
            EXPECT_EQ(std::string(buffer), std::string(size_t(std::min(c.size, 16) - 1), '*')) << c.code;
        } else {
            EXPECT_EQ(std::string(buffer), expected) << c.value << " code " << c.code;
            // A negative count marks asterisks and its magnitude is their number, so *** in 4
            // bytes returns -3.
            EXPECT_EQ(n, expected[0] == '*' ? -int32_t(expected.size()) : int32_t(expected.size()));
        }
        EXPECT_EQ(buffer[c.size], 'z') << "wrote past the buffer, code " << c.code;
    }
    char buffer[4] = {'x', 0, 0, 0};
    EXPECT_EQ(FormatVarData(1, 0, nullptr, 4), 0);
    EXPECT_EQ(FormatVarData(1, 0, buffer, 0), 0);
    EXPECT_EQ(buffer[0], 'x');
    EXPECT_EQ(FormatOverflowFill(buffer, 1), 0);
    EXPECT_EQ(buffer[0], 0);
}

// Exact texts are not compared here, only what must hold whatever the value and code: the text
// ends inside the 40 bytes, the byte after them is untouched, and the count's magnitude is the
// text's length.
TEST(FormatVarData, OddValuesThroughEveryCodeStayBounded) {
    const double odd[] = {std::numeric_limits<double>::quiet_NaN(),
                          HUGE_VAL,
                          -HUGE_VAL,
                          1e300,
                          -1e300,
                          4294967296.0 * 65536,
                          -2147483648.0};
    for (double v : odd) {
        for (int32_t code = 0; code <= kQnFormatCodeMax; ++code) {
            char buffer[48];
            std::memset(buffer, 'z', sizeof buffer);
            int32_t n = FormatVarData(v, code, buffer, 40);
            // Asserted before the rest, because strlen below would run on past an unterminated
            // text.
            ASSERT_NE(std::memchr(buffer, 0, 40), nullptr) << code;
            EXPECT_EQ(buffer[40], 'z');
            EXPECT_EQ(n < 0 ? size_t(-n) : size_t(n), std::strlen(buffer)) << v << " code " << code;
        }
    }
}

struct BoolCase {
    const char* text;
    bool recognised;
    bool value;
};

// Words match whole and in either case: yes with a trailing space is refused, and "yeah, right" is
// false although it starts like a true word.
TEST(TextToBool, ReadsTheTrueAndFalseWordsInBothWidths) {
    const BoolCase cases[] = {
        {"YES", true, true},
        {"Nil", true, false},
        {"maybe", false, false},
        {"", false, false},
        {"on", true, true},
        {"OFF", true, false},
        {"y", true, true},
        {"n", true, false},
        {"t", true, true},
        {"True", true, true},
        {"false", true, false},
        {"It Just Works", true, true},
        {"unbelievable!", true, true},
        {"yeah, right", true, false},
        {"yes ", false, false},
    };
    for (const auto& c : cases) {
        // Starts at the opposite of the expected value, so an output left unwritten fails.
        bool out = !c.value;
        EXPECT_EQ(TextToBoolA(c.text, &out), c.recognised) << c.text;
        if (c.recognised) {
            EXPECT_EQ(out, c.value) << c.text;
        }
        std::u16string wide;
        for (const char* p = c.text; *p; ++p)
            wide.push_back(char16_t(uint8_t(*p)));
        bool wout = !c.value;
        EXPECT_EQ(TextToBoolW(wide.c_str(), &wout), c.recognised) << c.text;
        if (c.recognised) {
            EXPECT_EQ(wout, c.value) << c.text;
        }
    }
    bool out = false;
    EXPECT_FALSE(TextToBoolA(nullptr, &out));
    EXPECT_FALSE(TextToBoolW(nullptr, &out));
}

TEST(TextToWide, ConvertsThenReadsAtMost31Characters) {
    double out = 0;
    EXPECT_TRUE(TextToDoubleW(u"  42.5", &out));
    EXPECT_EQ(out, 42.5);
    EXPECT_FALSE(TextToDoubleW(u"4\u01002", &out)); // no narrow form
    // 31 digits then a letter: the letter is cut off before reading.
    std::u16string longText(31, u'1');
    // This is the 32nd character. Read in full, the text would be refused, as 12a is.
    longText += u"x";
    EXPECT_TRUE(TextToDoubleW(longText.c_str(), &out));
    // A text with no date in it is read as elapsed time: 90 seconds, not the 5400 of half past
    // one.
    EXPECT_TRUE(TextToDateW(u"1:30", &out));
    EXPECT_NEAR(out, 90 * kSecond, 1e-12);
    QnSetCurrentYear(2024);
    EXPECT_TRUE(TextToDateA("1/2/2003", &out));
    EXPECT_EQ(out, SerialDayNumber(2, 1, 2003));
    EXPECT_FALSE(TextToDateA("abc", &out));
    QnSetCurrentYear(0);
}

} // namespace
