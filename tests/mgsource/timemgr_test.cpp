// Time manager and timestamps: the tick across its wrap, seconds since 1904,
// local dates and texts under several POSIX TZ rules, daylight-saving round
// trips, AbsTime/FILETIME/double conversions, the 128-bit helpers, Time64
// and the local date/time scanner.

#include "mgsource/time/timemgr.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <cstring>
#include <ctime>
#include <limits>
#include <string>
#include <thread>
#include <vector>

#include "mgsource/memory/memory.h"
#include "mgsource/threads/thread.h"
#include "mgsource/time/KQTime.h"
#include "platform/clock.h"
#include "platform/environ.h"
#include "tests/support/report_capture.h"

namespace {

// POSIX rules carry the offset and the changeover dates in the text itself, so the expected values
// need no zone database. Offsets count westwards: EST5 is five hours behind UTC, CET-1 one hour
// ahead. M10.5.0/3 means the last Sunday of October at 03:00 local time; without a slash the
// change comes at 02:00.
constexpr const char* kUtc = "UTC0";
constexpr const char* kNewYork = "EST5EDT,M3.2.0,M11.1.0";
constexpr const char* kBerlin = "CET-1CEST,M3.5.0,M10.5.0/3";

// Sets TZ through the environment stand-in (which hands it to the C
// library) and removes it again at the end.
struct ZoneGuard {
    explicit ZoneGuard(const char* tz) { EXPECT_TRUE(pl::SetEnvironmentVariableA("TZ", tz)); }
    // Removes TZ instead of putting back an earlier value, so guards must not be nested: the inner
    // one would leave the outer scope without its zone.
    ~ZoneGuard() { pl::SetEnvironmentVariableA("TZ", nullptr); }
};

// The sum is made in 64 bits so that dates before 1970 work: -2082844800 gives 0, the start of
// 1904. Narrowing then limits the result to 32 bits, whose last second falls in February 2040.
uInt32 Secs1904(int64 unixSecs) {
    return uInt32(unixSecs + int64(kUnixEpochSecs1904));
}

// ---- Tick -------------------------------------------------------------------------

TEST(MillisecCmp, DifferencesAcrossTheWrap) {
    struct Case {
        uInt32 a, b;
        int32 diff;
    };
    // The difference is taken modulo 2^32 and read as signed: 5 - 0xFFFFFFFB is 10, although the
    // first tick looks smaller. Two ticks therefore compare properly only while they are less than
    // 2^31 ms apart; 0x7FFFFFFF is the largest positive result.
    for (Case c : {Case{5, 0xFFFFFFFB, 10}, Case{0xFFFFFFFB, 5, -10}, Case{100, 100, 0},
                   Case{0x80000000, 1, 0x7FFFFFFF}, Case{1000, 0, 1000}, Case{0, 0xFFFFFFFF, 1}})
        EXPECT_EQ(MillisecCmp(c.a, c.b), c.diff) << c.a << " " << c.b;
}

TEST(MilliSecs, TwinsShowTheSameTickAndTheWrapComparesLater) {
    // The offset is global to the process, so it has to be put back before the test can return.
    int64 saved = pl::GetTickOffset();
    // Move the tick a minute short of the wrap (only the low 32 bits matter):
    // far enough that no slow machine passes it before the test steps it.
    uInt32 now = pl::GetTickCount();
    // The reading in now already contains the saved offset, so only the missing distance is added.
    // The unsigned subtraction keeps that distance between 0 and 2^32 - 1 wherever the tick
    // stands, and the new tick starts at 0xFFFF159F.
    pl::SetTickOffset(saved + int64(uInt32(0xFFFFFFFFu - 60000u - now)));
    uInt32 before = MilliSecs();
    EXPECT_GE(before, 0xFFFF0000u);
    // c must be read last: the unsigned differences below would turn huge if a or b were taken
    // after it.
    uInt32 a = GetTickCount(), b = EMBQXTickCount(), c = MilliSecs();
    EXPECT_LE(uInt32(c - a), 1000u);
    EXPECT_LE(uInt32(c - b), 1000u);
    // Step the tick two minutes on: past the wrap, however long this took.
    pl::SetTickOffset(pl::GetTickOffset() + 120000);
    uInt32 after = MilliSecs();
    // Restored ahead of the ASSERT, which leaves the function on failure and would otherwise pass
    // the shifted tick on to later tests.
    pl::SetTickOffset(saved);
    ASSERT_LT(after, before) << "the tick did not wrap";
    // Real time spent between the two readings comes on top of the two-minute step, hence a lower
    // bound and not equality.
    EXPECT_GE(MillisecCmp(after, before), 120000);
    EXPECT_LT(MillisecCmp(before, after), 0);
}

// ---- Seconds and dates --------------------------------------------------------------

TEST(TimeInSecs, AgreesWithTheSystemClock) {
    // The manager's reading is bracketed by two readings of the C library, with one second of
    // slack on either side because the clocks need not change second at the same instant.
    uInt32 t0 = Secs1904(int64(time(nullptr)));
    uInt32 s = TimeInSecs();
    uInt32 t1 = Secs1904(int64(time(nullptr)));
    EXPECT_GE(s + 1, t0);
    EXPECT_LE(s, t1 + 1);
    AbsTime now;
    AbsTimeNow(&now);
    // The three values are read one after another and two of them carry fractions, so they may
    // differ from the whole seconds in s even when they agree.
    EXPECT_LE(std::fabs(AbsTimeToDouble(&now) - double(s)), 2.0);
    double f = 0;
    GetFloat64Time(&f);
    EXPECT_LE(std::fabs(f - double(s)), 2.0);
}

TEST(SecsToDate, EpochIsAFridayInUtc) {
    ZoneGuard zone(kUtc);
    DateRec d;
    SecsToDate(0, &d);
    EXPECT_EQ(d.year, 1904);
    EXPECT_EQ(d.month, 1);
    EXPECT_EQ(d.day, 1);
    EXPECT_EQ(d.hour, 0);
    EXPECT_EQ(d.minute, 0);
    EXPECT_EQ(d.second, 0);
    // Weekdays count from 1 for Sunday, so Friday is 6. The day of the year starts at 1 too.
    EXPECT_EQ(d.weekday, 6);
    EXPECT_EQ(d.yearday, 1);
    EXPECT_EQ(d.dst, 0);
    DateRec e;
    // The largest 32-bit value must be taken as unsigned; read as signed it would be -1 and land
    // in 1903. The function also returns the record it was given.
    EXPECT_EQ(SecsToDateRec(0xFFFFFFFFu, &e), &e);
    EXPECT_EQ(e.year, 2040);
    EXPECT_EQ(e.month, 2);
    EXPECT_EQ(e.day, 6);
    EXPECT_EQ(DateToSecs(&d), 0u);
}

// One row holds an instant and the local fields it must show in a zone. The same row serves both
// directions, since the fields are turned back into seconds as well.
struct DateCase {
    const char* tz;
    int64 unixSecs;
    int32 year, month, day, hour, minute, second, weekday, dst;
};

class SecsToDateZones : public ::testing::TestWithParam<DateCase> {};

TEST_P(SecsToDateZones, FieldsAndTheWayBack) {
    const DateCase& c = GetParam();
    ZoneGuard zone(c.tz);
    DateRec d;
    SecsToDate(Secs1904(c.unixSecs), &d);
    EXPECT_EQ(d.year, c.year);
    EXPECT_EQ(d.month, c.month);
    EXPECT_EQ(d.day, c.day);
    EXPECT_EQ(d.hour, c.hour);
    EXPECT_EQ(d.minute, c.minute);
    EXPECT_EQ(d.second, c.second);
    EXPECT_EQ(d.weekday, c.weekday);
    EXPECT_EQ(d.dst, c.dst);
    // The way back depends on d.dst when the wall time is ambiguous, so the record is passed on
    // just as SecsToDate filled it.
    EXPECT_EQ(DateToSecs(&d), Secs1904(c.unixSecs));
}

// The first three rows are one instant, 00:07:09 UTC on a Friday. New York is five hours behind,
// which moves it to Thursday 19:07:09 and changes day and weekday; Berlin shows 01:07:09 on the
// same Friday. The last two rows lie 3600 s apart and differ only in dst.
INSTANTIATE_TEST_SUITE_P(Zones, SecsToDateZones,
                         ::testing::Values(DateCase{kUtc, 1078445229, 2004, 3, 5, 0, 7, 9, 6, 0},
                                           DateCase{kNewYork, 1078445229, 2004, 3, 4, 19, 7, 9, 5, 0},
                                           DateCase{kBerlin, 1078445229, 2004, 3, 5, 1, 7, 9, 6, 0},
                                           DateCase{kUtc, 1088963130, 2004, 7, 4, 17, 45, 30, 1, 0},
                                           DateCase{kNewYork, 1088963130, 2004, 7, 4, 13, 45, 30, 1, 1},
                                           DateCase{kBerlin, 1088963130, 2004, 7, 4, 19, 45, 30, 1, 1},
                                           // The two readings of 01:30 on the morning the clocks go back.
                                           DateCase{kNewYork, 1636263000, 2021, 11, 7, 1, 30, 0, 1, 1},
                                           DateCase{kNewYork, 1636266600, 2021, 11, 7, 1, 30, 0, 1, 0}));

TEST(DateToSecs, CorrectsAnInvalidDayOfTheMonth) {
    ZoneGuard zone(kUtc);
    // The initialisers run second, minute, hour, day, month, year. A day past the end of the month
    // is cut to its last day; it does not roll over into 1 May, as mktime would have it.
    DateRec d{0, 0, 12, 31, 4, 2004, 0, 0, 0}; // 31 April
    DateRec e{0, 0, 12, 30, 4, 2004, 0, 0, 0};
    EXPECT_EQ(DateToSecs(&d), DateToSecs(&e));
    DateRec feb{0, 0, 0, 30, 2, 2004, 0, 0, 0}; // leap year: 29 February
    DateRec feb29{0, 0, 0, 29, 2, 2004, 0, 0, 0};
    EXPECT_EQ(DateToSecs(&feb), DateToSecs(&feb29));
    // Years outside the 32-bit range are pinned to its ends and not wrapped. A result of 0 is
    // therefore ambiguous: it stands for the epoch, for an earlier date and for a null record.
    DateRec early{0, 0, 0, 1, 1, 1900, 0, 0, 0};
    EXPECT_EQ(DateToSecs(&early), 0u);
    DateRec late{0, 0, 0, 1, 1, 2100, 0, 0, 0};
    EXPECT_EQ(DateToSecs(&late), 0xFFFFFFFFu);
    EXPECT_EQ(DateToSecs(nullptr), 0u);
}

// ---- Texts ---------------------------------------------------------------------------

struct TextCase {
    const char* tz;
    int64 unixSecs;
    const char* format0;
    const char* format1;
    const char* format2;
    const char* timeWithSeconds;
    const char* time;
};

class DateTimeTexts : public ::testing::TestWithParam<TextCase> {};

TEST_P(DateTimeTexts, AllFormats) {
    const TextCase& c = GetParam();
    ZoneGuard zone(c.tz);
    uInt32 s = Secs1904(c.unixSecs);
    EXPECT_STREQ(DateCString(s, 0), c.format0);
    EXPECT_STREQ(DateCString(s, 1), c.format1);
    EXPECT_STREQ(DateCString(s, 2), c.format2);
    EXPECT_STREQ(TimeCString(s, 1), c.timeWithSeconds);
    EXPECT_STREQ(TimeCString(s, 0), c.time);
    // ASCIITime is the abbreviated date, one space and the time with seconds, so its expected text
    // is put together from two columns of the row.
    EXPECT_EQ(std::string(ASCIITime(s)), std::string(c.format2) + " " + c.timeWithSeconds);
    char buf[kTimeTextSize];
    // The Buf variants write to the caller's buffer and return that same pointer, so the call can
    // be used directly as an expression.
    EXPECT_EQ(DateCStringBuf(s, 1, buf), buf);
    EXPECT_STREQ(buf, c.format1);
    EXPECT_EQ(TimeCStringBuf(s, 0, buf), buf);
    EXPECT_STREQ(buf, c.time);
}

// The rows sit on the edges of the 12-hour clock: hour 0 prints as 12 AM, hour 12 as 12 PM and
// hour 13 as 1 PM. The short format keeps two year digits, so 1904 and 2004 both print as 04.
INSTANTIATE_TEST_SUITE_P(
    Zones, DateTimeTexts,
    ::testing::Values(
        TextCase{kUtc, 1078445229, "3/5/04", "Friday, March 5, 2004", "Fri, Mar 5, 2004", "12:07:09 AM", "12:07 AM"},
        TextCase{kNewYork, 1078445229, "3/4/04", "Thursday, March 4, 2004", "Thu, Mar 4, 2004", "7:07:09 PM",
                 "7:07 PM"},
        TextCase{kBerlin, 1078445229, "3/5/04", "Friday, March 5, 2004", "Fri, Mar 5, 2004", "1:07:09 AM", "1:07 AM"},
        // 12:00 to 12:59 is afternoon.
        TextCase{kUtc, 1078489800, "3/5/04", "Friday, March 5, 2004", "Fri, Mar 5, 2004", "12:30:00 PM", "12:30 PM"},
        TextCase{kBerlin, 1078484400, "3/5/04", "Friday, March 5, 2004", "Fri, Mar 5, 2004", "12:00:00 PM", "12:00 PM"},
        TextCase{kNewYork, 1078489800, "3/5/04", "Friday, March 5, 2004", "Fri, Mar 5, 2004", "7:30:00 AM", "7:30 AM"},
        TextCase{kUtc, 1078491600, "3/5/04", "Friday, March 5, 2004", "Fri, Mar 5, 2004", "1:00:00 PM", "1:00 PM"},
        TextCase{kNewYork, 1088963130, "7/4/04", "Sunday, July 4, 2004", "Sun, Jul 4, 2004", "1:45:30 PM", "1:45 PM"},
        TextCase{kBerlin, 1088963130, "7/4/04", "Sunday, July 4, 2004", "Sun, Jul 4, 2004", "7:45:30 PM", "7:45 PM"},
        TextCase{kUtc, -2082844800, "1/1/04", "Friday, January 1, 1904", "Fri, Jan 1, 1904", "12:00:00 AM", "12:00 AM"},
        TextCase{kUtc, 946684799, "12/31/99", "Friday, December 31, 1999", "Fri, Dec 31, 1999", "11:59:59 PM",
                 "11:59 PM"}));

TEST(DateCString, FormatIsClampedAndTheAbbreviatedFormatIsDerived) {
    ZoneGuard zone(kUtc);
    uInt32 s = Secs1904(1078445229);
    // A negative format falls back to 0. The value 3 also gives the short text, while 9 gives that
    // of format 2, so numbers above 2 do not share one result.
    EXPECT_STREQ(DateCString(s, -4), "3/5/04");
    EXPECT_STREQ(DateCString(s, 3), "3/5/04");
    EXPECT_STREQ(DateCString(s, 9), "Fri, Mar 5, 2004");
    // The separators are quoted in the format string, so that the formatter copies them and does
    // not read them as elements.
    EXPECT_STREQ(TimeDateFormat(2), "ddd', 'MMM' 'd', 'yyyy");
}

TEST(WinDateCString, FormatElements) {
    ZoneGuard zone(kUtc);
    uInt32 s = Secs1904(1078445229); // Friday 2004-03-05
    struct Case {
        const char* format;
        const char* text;
    };
    // Letters are taken in runs of at most four, and what is left starts a new element: MMMMM is
    // MMMM and then M, giving March3, and yyyyyy gives 2004 and 04. A run of one or three y has no
    // meaning and is copied as it stands. Single and double quotes both enclose literal text, and
    // an unclosed quote runs to the end.
    for (Case c : {Case{"MM/dd/yyyy", "03/05/2004"}, Case{"y yy yyy yyyy", "y 04 yyy 2004"},
                   Case{"MMM MMMM ddd dddd", "Mar March Fri Friday"}, Case{"'M d y' \"dd\"", "M d y dd"},
                   Case{"MMMMM", "March3"}, Case{"dddddddd", "FridayFriday"}, Case{"yyyyyy", "200404"},
                   Case{"[d]", "[5]"}, Case{"'unterminated d", "unterminated d"}}) {
        // The buffer has to begin as an empty string because the function appends to its contents.
        char buf[kTimeTextSize] = "";
        EXPECT_STREQ(WinDateCString(s, c.format, buf, kTimeTextSize), c.text) << c.format;
    }
    // Appends to what is there, never beyond the buffer.
    char small[8] = "ab";
    // The size counts the whole buffer, including the text already there and the final zero: 8
    // bytes leave room for ab, five more characters and the terminator.
    WinDateCString(s, "dddd, MMMM", small, sizeof small);
    EXPECT_STREQ(small, "abFrida");
    char tiny[6] = "";
    WinTimeCString(s, 1, tiny, sizeof tiny);
    EXPECT_STREQ(tiny, "12:07");
}

TEST(DateCString, EachThreadHasItsOwnBuffersEvenWithoutAThreadRecord) {
    ZoneGuard zone(kUtc);
    constexpr int kThreads = 4, kRounds = 300;
    const uInt32 days[kThreads] = {Secs1904(1078445229), Secs1904(1088963130), Secs1904(946684799),
                                   Secs1904(1636263000)};
    std::vector<std::string> expected;
    // The expected texts are built on the main thread before any worker starts, and copied into
    // strings because the next call may reuse the buffer behind the pointer.
    for (uInt32 s : days)
        expected.push_back(std::string(DateCString(s, 1)) + "|" + TimeCString(s, 1));
    std::atomic<int> wrong{0};
    // Each worker writes only its own element, so the vector needs no lock; the shared error count
    // does, and is atomic.
    std::vector<const char*> pointers(kThreads);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([&, t] {
            // A thread without a thread record: its texts need no table slot.
            if (ThThreadSelf() != nullptr) wrong++;
            for (int i = 0; i < kRounds; ++i) {
                const char* date = DateCString(days[t], 1);
                // Both pointers are used together below, so the time text must not overwrite the
                // date text of the same thread.
                const char* time = TimeCString(days[t], 1);
                pointers[size_t(t)] = date;
                if (std::string(date) + "|" + time != expected[size_t(t)]) wrong++;
            }
        });
    for (auto& th : threads)
        th.join();
    EXPECT_EQ(wrong.load(), 0);
    for (int t = 1; t < kThreads; ++t)
        EXPECT_NE(pointers[0], pointers[size_t(t)]);
}

// ---- AbsTime ----------------------------------------------------------------------------

TEST(AbsTimeFromDouble, WordsAndExtremes) {
    // The words run from lowest to highest: 64 bits of fraction, then 64 bits of signed seconds.
    struct Case {
        double secs;
        AbsTime t;
    };
    // Negative values are two's complement over the full width: -0.25 is -1 second plus a fraction
    // of 0.75, or 0xC0000000. Values too large for the seconds are pinned to the nearest end, and
    // a NaN goes to the end its sign bit points to.
    for (Case c :
         {Case{0, {0, 0, 0, 0}}, Case{1.5, {0, 0x80000000u, 1, 0}}, Case{-0.25, {0, 0xC0000000u, 0xFFFFFFFFu, -1}},
          Case{4294967296.75, {0, 0xC0000000u, 0, 1}}, Case{2082844800.0, {0, 0, 0x7C25B080u, 0}},
          Case{std::numeric_limits<double>::infinity(), {0xFFFFFFFFu, 0xFFFFFFFFu, 0xFFFFFFFFu, 0x7FFFFFFF}},
          Case{-std::numeric_limits<double>::infinity(), {0, 0, 0, int32(0x80000000u)}},
          Case{std::numeric_limits<double>::quiet_NaN(), {0xFFFFFFFFu, 0xFFFFFFFFu, 0xFFFFFFFFu, 0x7FFFFFFF}},
          Case{-std::numeric_limits<double>::quiet_NaN(), {0, 0, 0, int32(0x80000000u)}},
          Case{1e30, {0xFFFFFFFFu, 0xFFFFFFFFu, 0xFFFFFFFFu, 0x7FFFFFFF}}}) {
        // Filled with junk so that a word the conversion fails to write shows up.
        AbsTime t{1, 2, 3, 4};
        AbsTimeFromDouble(c.secs, &t);
        EXPECT_EQ(t.fracLo, c.t.fracLo) << c.secs;
        EXPECT_EQ(t.fracHi, c.t.fracHi) << c.secs;
        EXPECT_EQ(t.secLo, c.t.secLo) << c.secs;
        EXPECT_EQ(t.secHi, c.t.secHi) << c.secs;
        // The pinned values cannot come back, so they are left out. The others need few enough
        // bits to be held exactly by a double, which allows a plain equality.
        if (std::isfinite(c.secs) && std::fabs(c.secs) < 1e18) {
            EXPECT_EQ(AbsTimeToDouble(&t), c.secs);
        }
    }
    // One unit of the lowest word is 2^-64 s.
    AbsTime tiny{1, 0, 0, 0};
    EXPECT_EQ(AbsTimeToDouble(&tiny), std::ldexp(1.0, -64));
}

TEST(FileTimeToAbsTime, EpochsAndExactFractions) {
    struct Case {
        uInt64 fileTime;
        AbsTime t;
    };
    const uInt64 unix1970 = uInt64(pl::kFileTimeUnixEpoch);
    // FILETIME counts 100 ns units from 1601, so 5000000 units are half a second. Times before
    // 1904 become negative seconds with a positive fraction, and the FILETIME zero lies 9561628800
    // s before the epoch.
    for (Case c : {Case{kFileTime1904, {0, 0, 0, 0}}, Case{unix1970, {0, 0, 2082844800u, 0}},
                   Case{kFileTime1904 + 5000000, {0, 0x80000000u, 0, 0}},                 // half a second
                   Case{kFileTime1904 + 12500000, {0, 0x40000000u, 1, 0}},                // 1.25 s
                   Case{kFileTime1904 - 2500000, {0, 0xC0000000u, 0xFFFFFFFFu, -1}},      // -0.25 s
                   Case{0, {0, 0, uInt32(-9561628800LL), int32(-9561628800LL >> 32)}}}) { // 1601
        QXFileTime ft{uInt32(c.fileTime), uInt32(c.fileTime >> 32)};
        AbsTime t;
        FileTimeToAbsTime(&ft, &t);
        EXPECT_EQ(t.fracLo, c.t.fracLo) << c.fileTime;
        EXPECT_EQ(t.fracHi, c.t.fracHi) << c.fileTime;
        EXPECT_EQ(t.secLo, c.t.secLo) << c.fileTime;
        EXPECT_EQ(t.secHi, c.t.secHi) << c.fileTime;
        QXFileTime back{};
        AbsTimeToFileTime(&t, &back);
        EXPECT_EQ(uInt64(back.high) << 32 | back.low, c.fileTime);
        EXPECT_DOUBLE_EQ(FileTimeToSecs(&ft), AbsTimeToDouble(&t));
    }
    // Every 100-ns step survives the round trip (the fraction is exact).
    for (uInt64 units = 0; units < 10000000; units += 999983) {
        // Samples eleven offsets within one second, from 0 to 9999830 units. Most multiples of 100
        // ns have no finite binary fraction, so the way back must still arrive at the same unit
        // and not at the one below.
        uInt64 v = unix1970 + 17 * 10000000ull + units;
        QXFileTime ft{uInt32(v), uInt32(v >> 32)};
        AbsTime t;
        FileTimeToAbsTime(&ft, &t);
        QXFileTime back;
        AbsTimeToFileTime(&t, &back);
        EXPECT_EQ(uInt64(back.high) << 32 | back.low, v) << units;
    }
}

TEST(AbsTimeToFileTime, OutOfRangeIsPinned) {
    QXFileTime ft;
    // The high word counts steps of 2^32 s, which puts this far beyond what a FILETIME can hold.
    // The upper limit is the largest signed 64-bit value, though the two halves are unsigned.
    AbsTime huge{0, 0, 0, 0x7FFFFFFF};
    AbsTimeToFileTime(&huge, &ft);
    EXPECT_EQ(uInt64(ft.high) << 32 | ft.low, 0x7FFFFFFFFFFFFFFFull);
    // A time before 1601 has no FILETIME and becomes 0; -100 in the high word is about -4.3e11 s.
    AbsTime before1601{0, 0, 0, -100};
    AbsTimeToFileTime(&before1601, &ft);
    EXPECT_EQ(uInt64(ft.high) << 32 | ft.low, 0u);
    AbsTime smallest{0, 0, 0, int32(0x80000000u)};
    AbsTimeToFileTime(&smallest, &ft);
    EXPECT_EQ(uInt64(ft.high) << 32 | ft.low, 0u);

    SecsToWin32FileTime(std::numeric_limits<double>::infinity(), &ft);
    EXPECT_EQ(uInt64(ft.high) << 32 | ft.low, 0x7FFFFFFFFFFFFFFFull);
    SecsToWin32FileTime(-std::numeric_limits<double>::infinity(), &ft);
    EXPECT_EQ(uInt64(ft.high) << 32 | ft.low, 0u);
    // NaN fails every ordinary comparison, so it needs a defined result: the upper limit, as for
    // infinity.
    SecsToWin32FileTime(std::numeric_limits<double>::quiet_NaN(), &ft);
    EXPECT_EQ(uInt64(ft.high) << 32 | ft.low, 0x7FFFFFFFFFFFFFFFull);
    SecsToWin32FileTime(2082844800.5, &ft);
    EXPECT_EQ(uInt64(ft.high) << 32 | ft.low, uInt64(pl::kFileTimeUnixEpoch) + 5000000);
    SecsToWin32FileTime(0, &ft);
    EXPECT_EQ(uInt64(ft.high) << 32 | ft.low, kFileTime1904);
}

TEST(AbsTimePinToRange, LimitsOfTheSupportedRange) {
    struct Case {
        AbsTime in;
        AbsTime out;
        Bool32 changed;
    };
    const uInt32 maxLo = uInt32(kAbsTimeMaxSecs);
    // 2050-01-01 00:00:00 UTC is 4607452800 s after 1904.
    for (Case c :
         {Case{{0, 0, uInt32(4607452800LL), 1}, {0, 0, maxLo, 0}, 1}, Case{{0, 0, maxLo, 0}, {0, 0, maxLo, 0}, 0},
          Case{{1, 0, maxLo, 0}, {0, 0, maxLo, 0}, 1}, Case{{5, 6, 7, 0}, {5, 6, 7, 0}, 0},
          Case{{0, 0, 0, 0}, {0, 0, 0, 0}, 0}, Case{{0, 0x80000000u, 0xFFFFFFFFu, -1}, {0, 0, 0, 0}, 1}}) {
        AbsTime t = c.in;
        EXPECT_EQ(AbsTimePinToRange(&t), c.changed);
        // Four 32-bit words leave no padding, so comparing the raw bytes is sound.
        EXPECT_EQ(std::memcmp(&t, &c.out, sizeof t), 0) << c.in.secLo;
    }
    EXPECT_EQ(kAbsTimeMaxSecs, 4230328447LL); // 2038-01-19 03:14:07 UTC
    ZoneGuard zone(kUtc);
    AbsTime max{0, 0, maxLo, 0};
    DateRec d;
    // The fraction pointer may be null when only the date is wanted.
    ASSERT_TRUE(AbsTimeToLocalDate(&max, &d, nullptr));
    EXPECT_EQ(d.year, 2038);
    EXPECT_EQ(d.month, 1);
    EXPECT_EQ(d.day, 19);
    EXPECT_EQ(d.hour, 3);
    EXPECT_EQ(d.minute, 14);
    EXPECT_EQ(d.second, 7);
}

TEST(AbsTimeToLocalDate, RoundTripsAcrossDaylightSavingChanges) {
    // Every 10 minutes through the nights the clocks change, in each zone.
    struct Night {
        const char* tz;
        int64 start;
    };
    // Each start lies a few hours before the change, which the six-hour window then crosses:
    // 1615698000 is midnight in New York, two hours ahead of the spring change.
    for (Night n : {Night{kNewYork, 1615698000}, Night{kNewYork, 1636254000}, Night{kBerlin, 1616882400},
                    Night{kBerlin, 1635631200}, Night{kUtc, 1616882400}}) {
        ZoneGuard zone(n.tz);
        int32 dstSeen[2] = {0, 0};
        for (int64 u = n.start; u < n.start + 6 * 3600; u += 600) {
            // A quarter second is exact both in binary fraction words and in a double, so the
            // round trip can be compared bit for bit.
            AbsTime t{0, 0x40000000u, uInt32(u + kUnixEpochSecs1904), 0}; // .25 s
            DateRec d;
            double frac = -1;
            ASSERT_TRUE(AbsTimeToLocalDate(&t, &d, &frac));
            EXPECT_EQ(frac, 0.25);
            dstSeen[d.dst ? 1 : 0]++;
            AbsTime back;
            ASSERT_EQ(LocalDateToAbsTime(&d, frac, &back), kMgErrNone);
            // In autumn one local hour occurs twice with equal fields; only d.dst tells
            // LocalDateToAbsTime which of the two is meant.
            EXPECT_EQ(std::memcmp(&back, &t, sizeof t), 0) << n.tz << " " << u << " dst " << d.dst;
        }
        // Makes sure the window really held both kinds of time, without which the round trips
        // would prove nothing about the change.
        if (std::strcmp(n.tz, kUtc) != 0) {
            EXPECT_GT(dstSeen[0], 0) << n.tz;
            EXPECT_GT(dstSeen[1], 0) << n.tz;
        }
    }
}

TEST(LocalDateToAbsTime, FractionsAndBadRecords) {
    ZoneGuard zone(kBerlin);
    // A dst of -1 leaves it to the zone rules to decide whether daylight saving applies.
    DateRec d{0, 0, 12, 5, 3, 2004, 0, 0, -1}; // noon CET = 11:00 UTC
    AbsTime t;
    ASSERT_EQ(LocalDateToAbsTime(&d, 0.5, &t), kMgErrNone);
    EXPECT_EQ(AbsTimeToDouble(&t), double(1078484400 + int64(kUnixEpochSecs1904)) + 0.5);
    // The fraction may exceed one second: 2.75 adds 2 to the seconds and keeps 0.75.
    ASSERT_EQ(LocalDateToAbsTime(&d, 2.75, &t), kMgErrNone); // whole seconds carried
    EXPECT_EQ(AbsTimeToDouble(&t), double(1078484400 + int64(kUnixEpochSecs1904)) + 2.75);
    // A NaN fraction is not an error; it counts as no fraction.
    ASSERT_EQ(LocalDateToAbsTime(&d, std::numeric_limits<double>::quiet_NaN(), &t), kMgErrNone);
    EXPECT_EQ(t.fracHi, 0u);
    EXPECT_EQ(LocalDateToAbsTime(nullptr, 0, &t), kMgErrArg);
    DateRec far{0, 0, 0, 1, 1, int32(0x80000000u), 0, 0, 0};
    EXPECT_EQ(LocalDateToAbsTime(&far, 0, &t), kMgErrArg);
    // A timestamp the C library cannot break down.
    AbsTime huge{0, 0, 0, 0x7FFFFFFF};
    // Preset to non-zero values, because a failed conversion must clear the record and the
    // fraction instead of leaving old data.
    DateRec out{1, 1, 1, 1, 1, 1, 1, 1, 1};
    double frac = 9;
    EXPECT_FALSE(AbsTimeToLocalDate(&huge, &out, &frac));
    EXPECT_EQ(out.year, 0);
    EXPECT_EQ(frac, 0);
}

// ---- 128-bit helpers ----------------------------------------------------------------------

TEST(I128Shift, LeftRightArithmeticAndWide) {
    struct Case {
        I128 in;
        int32 n;
        bool arithmetic;
        I128 out;
    };
    const I128 x{{0x89ABCDEFu, 0x01234567u, 0xFEDCBA98u, 0x80000001u}};
    // Word 0 is the lowest; a positive count shifts right, a negative one left. Shifting left by 4
    // moves the 8 of 0x89ABCDEF into the next word, giving 0x12345678. Counts of 32 and 64 move
    // whole words, where a carry shift by 32 bits would be undefined in C++. From 128 on only the
    // fill remains: zeros, or ones for an arithmetic right shift of a negative value.
    for (Case c : {Case{x, 0, false, x}, Case{x, -4, false, {{0x9ABCDEF0u, 0x12345678u, 0xEDCBA980u, 0x0000001Fu}}},
                   Case{x, 4, false, {{0x789ABCDEu, 0x80123456u, 0x1FEDCBA9u, 0x08000000u}}},
                   Case{x, 4, true, {{0x789ABCDEu, 0x80123456u, 0x1FEDCBA9u, 0xF8000000u}}},
                   Case{x, 32, false, {{0x01234567u, 0xFEDCBA98u, 0x80000001u, 0}}},
                   Case{x, -64, false, {{0, 0, 0x89ABCDEFu, 0x01234567u}}},
                   Case{x, 100, true, {{0xF8000000u, 0xFFFFFFFFu, 0xFFFFFFFFu, 0xFFFFFFFFu}}},
                   Case{x, 127, false, {{1, 0, 0, 0}}}, Case{x, 128, false, {{0, 0, 0, 0}}},
                   Case{x, 128, true, {{~0u, ~0u, ~0u, ~0u}}}, Case{x, -128, false, {{0, 0, 0, 0}}},
                   Case{x, -200, true, {{0, 0, 0, 0}}}}) {
        I128 v = c.in;
        I128Shift(&v, c.n, c.arithmetic);
        for (int i = 0; i < 4; ++i)
            EXPECT_EQ(v.w[i], c.out.w[i]) << "n " << c.n << " word " << i;
    }
}

TEST(I128AddTo, CarriesAndNegation) {
    // Three full words make the carry travel through to the top one.
    I128 a{{0xFFFFFFFFu, 0xFFFFFFFFu, 0xFFFFFFFFu, 0}};
    I128 one{{1, 0, 0, 0}};
    I128AddTo(&a, &one);
    EXPECT_EQ(a.w[0], 0u);
    EXPECT_EQ(a.w[2], 0u);
    EXPECT_EQ(a.w[3], 1u);
    I128 n = one;
    I128Negate(&n);
    for (uInt32 w : n.w)
        EXPECT_EQ(w, ~0u);
    EXPECT_TRUE(I128IsNegative(&n));
    // -1 + 1 must give zero: the carry out of the top word is dropped.
    I128AddTo(&n, &one);
    for (uInt32 w : n.w)
        EXPECT_EQ(w, 0u);
    I128 c;
    I128Copy(&c, &a);
    EXPECT_EQ(I128Cmp(&a, &c), 0);
    I128 m = one;
    I128Negate(&m);
    // The order is signed: compared as unsigned, the all-ones pattern of -1 would be the larger
    // one.
    EXPECT_EQ(I128Cmp(&m, &one), -1);
    EXPECT_EQ(I128Cmp(&a, &one), 1);
}

// ---- Time64 -------------------------------------------------------------------------------

TEST(Time64, ArithmeticAndComparison) {
    Time64 a{1, 0xFFFFFFFFu}, b{0, 1}, r{9, 9};
    Time64Add(&a, &b, &r);
    EXPECT_EQ(r.hi, 2u);
    EXPECT_EQ(r.lo, 0u);
    // The result may be the same object as an operand, so the low word must not be overwritten
    // before the borrow is known.
    Time64Sub(&r, &b, &r);
    EXPECT_EQ(r.hi, 1u);
    EXPECT_EQ(r.lo, 0xFFFFFFFFu);
    EXPECT_EQ(Time64Cmp(&a, &b), 1);
    EXPECT_EQ(Time64Cmp(&b, &a), -1);
    EXPECT_EQ(Time64Cmp(&a, &r), 0);
    // The unit is 100 ns: 25000000 units are 2.5 s, and one step of the high word is 2^32 units,
    // or 429.4967296 s.
    Time64 t{0, 25000000};
    EXPECT_DOUBLE_EQ(Time64ToSecs(&t), 2.5);
    Time64 big{1, 0};
    EXPECT_DOUBLE_EQ(Time64ToSecs(&big), 429.4967296);
    Time64Clear(&a);
    EXPECT_EQ(a.hi, 0u);
    EXPECT_EQ(a.lo, 0u);
    uInt32 s = 77;
    StdToT(&s);
    TToStd(&s);
    EXPECT_EQ(s, 77u);
}

// ---- Scanner --------------------------------------------------------------------------------

struct ScanCase {
    const char* text;
    int32 code;
    int32 consumed; // 0: failure
    // Unlike the records used above, the month counts from 0 and the year from 1900, so March 2004
    // is 2 and 104.
    DateRec fields; // calendar form; -7 means "left as it was"
};

class ScanLocale : public ::testing::TestWithParam<ScanCase> {};

TEST_P(ScanLocale, Fields) {
    const ScanCase& c = GetParam();
    // The preset -7 tells a field the scanner left alone from one it set to 0.
    DateRec d{-7, -7, -7, -7, -7, -7, -7, -7, -7};
    const char* p = c.text;
    int32 n = ScanLocaleDateTime(&p, c.text + std::strlen(c.text), &d, c.code);
    EXPECT_EQ(n, c.consumed) << c.text;
    if (c.consumed == 0) {
        // A failed scan must have no effect: the position stays at the start and the six date and
        // time fields keep their values, even if part of the text was valid.
        EXPECT_EQ(p, c.text);
        for (int32 v : {d.second, d.minute, d.hour, d.day, d.month, d.year})
            EXPECT_EQ(v, -7);
        return;
    }
    EXPECT_EQ(p, c.text + n);
    EXPECT_EQ(d.second, c.fields.second) << c.text;
    EXPECT_EQ(d.minute, c.fields.minute) << c.text;
    EXPECT_EQ(d.hour, c.fields.hour) << c.text;
    EXPECT_EQ(d.day, c.fields.day) << c.text;
    EXPECT_EQ(d.month, c.fields.month) << c.text;
    EXPECT_EQ(d.year, c.fields.year) << c.text;
    EXPECT_EQ(d.dst, -7);
}

// The code picks the form: x for a date, X for a time, c for both; q is refused. The year 1903 is
// the earliest accepted here and 1902 fails. Missing seconds are allowed and leave their field
// alone, and text after the date stays unread.
INSTANTIATE_TEST_SUITE_P(
    Texts, ScanLocale,
    ::testing::Values(ScanCase{"3/5/2004", 'x', 8, {-7, -7, -7, 5, 2, 104, -7, -7, -7}},
                      ScanCase{"12/31/1999 rest", 'x', 10, {-7, -7, -7, 31, 11, 99, -7, -7, -7}},
                      ScanCase{"1/2/1903", 'x', 8, {-7, -7, -7, 2, 0, 3, -7, -7, -7}}, ScanCase{"1/2/1902", 'x', 0, {}},
                      ScanCase{"13/2/2004", 'x', 0, {}}, ScanCase{"March 5", 'x', 0, {}},
                      ScanCase{"1:02:03 PM", 'X', 10, {3, 2, 13, -7, -7, -7, -7, -7, -7}},
                      ScanCase{"12:15:00 AM", 'X', 11, {0, 15, 0, -7, -7, -7, -7, -7, -7}},
                      ScanCase{"12:15:00 PM", 'X', 11, {0, 15, 12, -7, -7, -7, -7, -7, -7}},
                      ScanCase{"11:59:59 pm", 'X', 11, {59, 59, 23, -7, -7, -7, -7, -7, -7}},
                      ScanCase{"10:30", 'X', 5, {-7, 30, 10, -7, -7, -7, -7, -7, -7}}, ScanCase{"25:00:00", 'X', 0, {}},
                      ScanCase{"1:02:03 XM", 'X', 0, {}},
                      ScanCase{"7/4/2004 7:45:30 PM", 'c', 19, {30, 45, 19, 4, 6, 104, -7, -7, -7}},
                      ScanCase{"", 'x', 0, {}}, ScanCase{"3/5/2004", 'q', 0, {}}));

TEST(ScanLocaleDateTime, StopsAtTheEndGiven) {
    const char* text = "3/5/2004";
    const char* p = text;
    DateRec d{};
    d.year = -7;
    // The end pointer limits the scan, not the terminating zero, so the year that follows in
    // memory is not read. A date cut off after the day still succeeds and leaves the year as it
    // was.
    EXPECT_EQ(ScanLocaleDateTime(&p, text + 3, &d, 'x'), 3); // "3/5": the scan stops at the end
    EXPECT_EQ(d.month, 2);
    EXPECT_EQ(d.day, 5);
    EXPECT_EQ(d.year, -7);
    // A null position, like a null pointer to it, yields 0 characters and no access.
    p = nullptr;
    EXPECT_EQ(ScanLocaleDateTime(&p, text, &d, 'x'), 0);
    EXPECT_EQ(ScanLocaleDateTime(nullptr, text, &d, 'x'), 0);
}

TEST(TimeMgrInit, StartAndEndAreIdempotent) {
    EXPECT_EQ(TimeMgrInit(), kMgErrNone);
    TimeMgrExit();
    // A second exit finds nothing left to release and must do no harm.
    TimeMgrExit();
    // Conversions still work without the lock (a null ThMutex does nothing).
    ZoneGuard zone(kUtc);
    EXPECT_STREQ(DateCString(0, 0), "1/1/04");
    EXPECT_EQ(TimeMgrInit(), kMgErrNone);
    // A repeated start reports success as well, and the test ends with the manager running again.
    EXPECT_EQ(TimeMgrInit(), kMgErrNone);
    EXPECT_STREQ(DateCString(0, 2), "Fri, Jan 1, 1904");
    EXPECT_STREQ(TimeLocale().monthNames[11], "December");
}

} // namespace
