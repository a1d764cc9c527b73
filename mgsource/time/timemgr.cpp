// The time manager. Owns the millisecond tick entries, the seconds-since-1904
// conversions, local date records, the date and time texts (with their date
// formats and the fixed English locale table), the Time64 helpers and the
// local date/time scanner.
//
// Calls the platform clock (tick, system time), the C library's local-time
// conversion (localtime_r, mktime; the zone comes from TZ, which the
// environment stand-in hands to the C library) and the thread manager for
// "gLocalTimeRights".
//
// Locking: "gLocalTimeRights" serialises every local-time conversion (the C
// library's time-zone state is shared by the process); nothing else is
// taken while it is held. Texts are built in buffers of the calling thread
// (thread_local), so no two threads ever share a text buffer and no thread
// record or table index is needed to find one. The tick and the other
// conversions need no lock.
//
// Invariants:
//   1. A DateRec always carries month 1-12, the full year and Sunday = 1; the
//      C library's calendar form (month 0-11, year - 1900, Sunday = 0) exists
//      only inside the conversions and in ScanLocaleDateTime's record.
//   2. Every text written into a buffer stays within its size, NUL included.

#include "mgsource/time/timemgr.h"

#include <cstring>
#include <ctime>
#include <mutex>

#include "mgsource/debug/dbgtools.h"
#include "mgsource/threads/thread.h"
#include "platform/clock.h"

namespace {

constexpr TimeLocaleInfo kEnglish = {
    "M/d/yyyy",
    "/",
    "h:mm:ss tt",
    ":",
    "AM",
    "PM",
    {"Sunday", "Monday", "Tuesday", "Wednesday", "Thursday", "Friday", "Saturday"},
    {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"},
    {"January", "February", "March", "April", "May", "June", "July", "August", "September", "October", "November",
     "December"},
    {"Jan", "Feb", "Mar", "Apr", "May", "Jun", "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"},
};

constexpr const char* kDateFormat0 = "M/d/yy";
constexpr const char* kDateFormat1 = "dddd', 'MMMM' 'd', 'yyyy";
constexpr int32 kDateFormatMax = 100; // bytes of the derived format 2

ThMutex gLocalTimeRights = nullptr;
std::mutex gStartLock; // serialises TimeMgrInit and TimeMgrExit (constexpr-constructed)
bool gTimeMgrStarted = false;
char gDateFormat2[kDateFormatMax + 1] = {};

// Per-thread text buffers of DateCString, TimeCString and ASCIITime.
thread_local char tDateText[kTimeTextSize];
thread_local char tTimeText[kTimeTextSize];
thread_local char tAsciiText[2 * kTimeTextSize];

// Derives the abbreviated format: the fourth letter of every run of four
// "M" or four "d" outside quotes is dropped, so names come out with three
// letters. Writes at most size - 1 bytes.
void BuildAbbreviatedFormat(const char* src, char* dst, int32 size) {
    int32 n = 0;
    char quote = 0;
    for (const char* p = src; *p && n < size - 1;) {
        char c = *p;
        if (quote) {
            if (c == quote) quote = 0;
            dst[n++] = *p++;
            continue;
        }
        if (c == '\'' || c == '"') {
            quote = c;
            dst[n++] = *p++;
            continue;
        }
        if (c == 'M' || c == 'd') {
            int32 run = 0;
            while (p[run] == c)
                ++run;
            p += run;
            for (int32 i = 0; i < run && n < size - 1; ++i)
                if (i % 4 != 3) dst[n++] = c;
            continue;
        }
        dst[n++] = *p++;
    }
    dst[n] = 0;
}

// Appending within a bounded buffer (invariant 2).
class TextSink {
public:
    TextSink(char* buf, int32 size) : mBuf(buf), mSize(size), mLen(int32(strnlen(buf, size_t(size > 0 ? size : 0)))) {
        if (mLen >= mSize) mLen = mSize - 1;
    }
    void Char(char c) {
        if (mLen < mSize - 1) mBuf[mLen++] = c;
        mBuf[mLen] = 0;
    }
    void Text(const char* s, int32 maxLen = 0x7FFFFFFF) {
        for (int32 i = 0; s[i] && i < maxLen; ++i)
            Char(s[i]);
    }
    void Number(int32 v, int32 minDigits) {
        char digits[12];
        int32 n = 0;
        uInt32 u = v < 0 ? uInt32(0) - uInt32(v) : uInt32(v);
        do {
            digits[n++] = char('0' + u % 10);
            u /= 10;
        } while (u);
        while (n < minDigits)
            digits[n++] = '0';
        if (v < 0) Char('-');
        while (n)
            Char(digits[--n]);
    }

private:
    char* mBuf;
    int32 mSize;
    int32 mLen;
};

void DateRecFromTm(const struct tm& t, DateRec* d) {
    d->second = t.tm_sec;
    d->minute = t.tm_min;
    d->hour = t.tm_hour;
    d->day = t.tm_mday;
    d->month = t.tm_mon + 1;
    d->year = t.tm_year + 1900;
    d->weekday = t.tm_wday + 1;
    d->yearday = t.tm_yday + 1;
    d->dst = t.tm_isdst;
}

bool IsLeapYear(int64 y) {
    return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
}

int32 DaysInMonth(int32 month, int64 year) {
    static constexpr int32 kDays[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    if (month < 1 || month > 12) return 31;
    return month == 2 && IsLeapYear(year) ? 29 : kDays[month - 1];
}

// mktime under the lock; false when the library cannot represent the time.
bool MakeTime(struct tm* t, int64* out) {
    t->tm_wday = -1; // mktime leaves the record alone on failure
    time_t r;
    {
        ThMutexLock hold(gLocalTimeRights);
        r = mktime(t);
    }
    if (t->tm_wday < 0) return false;
    *out = int64(r);
    return true;
}

bool LocalDateFromSecs1904(uInt32 secs, DateRec* d) {
    return LocalDateFromUnix(int64(secs) - int64(kUnixEpochSecs1904), d);
}

uInt32 NowSecs1904() {
    pl::FILETIME ft;
    pl::GetSystemTimeAsFileTime(&ft);
    uInt64 units = uInt64(ft.dwHighDateTime) << 32 | ft.dwLowDateTime;
    constexpr uInt64 kFileTime1904 = 0x0153B281E0FB4000ull;
    if (units < kFileTime1904) return 0;
    uInt64 secs = (units - kFileTime1904) / 10000000u;
    return secs > 0xFFFFFFFFull ? 0xFFFFFFFFu : uInt32(secs);
}

// ---- Scanner helpers ---------------------------------------------------------

struct ScanState {
    const char* p;
    const char* end;
};

bool AtEnd(const ScanState& s) {
    return s.p >= s.end || *s.p == 0;
}

// Reads up to maxDigits decimal digits; false when there is none.
bool ReadNumber(ScanState& s, int32 maxDigits, int32* value) {
    int32 v = 0, n = 0;
    while (n < maxDigits && !AtEnd(s) && *s.p >= '0' && *s.p <= '9') {
        v = v * 10 + (*s.p - '0');
        ++s.p;
        ++n;
    }
    if (n == 0) return false;
    *value = v;
    return true;
}

char AsciiLower(char c) {
    return (c >= 'A' && c <= 'Z') ? char(c - 'A' + 'a') : c;
}

// Length of name when the text begins with it (ASCII case ignored), else 0.
int32 MatchName(const ScanState& s, const char* name) {
    int32 n = int32(std::strlen(name));
    if (n == 0 || s.end - s.p < n) return 0;
    for (int32 i = 0; i < n; ++i)
        if (AsciiLower(s.p[i]) != AsciiLower(name[i])) return 0;
    return n;
}

// Index of the first name (full, then abbreviated) the text begins with;
// consumes it. -1 when none matches.
int32 MatchNameTable(ScanState& s, const char* const* full, const char* const* abbrev, int32 count) {
    for (int32 i = 0; i < count; ++i) {
        int32 n = MatchName(s, full[i]);
        if (!n) n = MatchName(s, abbrev[i]);
        if (n) {
            s.p += n;
            return i;
        }
    }
    return -1;
}

// Scans one locale format; the fields go into d in calendar form. False on
// a mismatch. Scanning stops without failure when the text runs out.
bool ScanFormat(ScanState& s, const char* fmt, DateRec* d) {
    const TimeLocaleInfo& loc = kEnglish;
    int32 ampm = 0; // 1 morning, 2 afternoon
    bool hourSeen = false;
    for (const char* f = fmt; *f;) {
        char c = *f;
        int32 run = 0;
        while (f[run] == c)
            ++run;
        bool letter = c == 'H' || c == 'h' || c == 'M' || c == 'd' || c == 'm' || c == 's' || c == 't' || c == 'y';
        if (c == 'S') return false;
        if (!letter) {
            for (int32 i = 0; i < run && !AtEnd(s); ++i)
                ++s.p; // skipped one for one
            f += run;
            continue;
        }
        f += run;
        if (AtEnd(s)) break;
        int32 v = 0;
        switch (c) {
        case 'H':
        case 'h':
            if (!ReadNumber(s, 2, &v) || v > 23) return false;
            d->hour = v;
            hourSeen = true;
            break;
        case 'm':
            if (!ReadNumber(s, 2, &v) || v > 59) return false;
            d->minute = v;
            break;
        case 's':
            if (!ReadNumber(s, 2, &v) || v > 60) return false;
            d->second = v;
            break;
        case 'M':
            if (run <= 2) {
                if (!ReadNumber(s, 2, &v) || v < 1 || v > 12) return false;
                d->month = v - 1;
            } else {
                v = MatchNameTable(s, loc.monthNames, loc.monthAbbrevs, 12);
                if (v < 0) return false;
                d->month = v;
            }
            break;
        case 'd':
            if (run <= 2) {
                if (!ReadNumber(s, 2, &v) || v < 1 || v > 31) return false;
                d->day = v;
            } else {
                v = MatchNameTable(s, loc.dayNames, loc.dayAbbrevs, 7);
                if (v < 0) return false;
                d->weekday = v;
            }
            break;
        case 't':
            if (int32 n = MatchName(s, loc.pmDesignator)) {
                s.p += n;
                ampm = 2;
            } else if (int32 m = MatchName(s, loc.amDesignator)) {
                s.p += m;
                ampm = 1;
            } else {
                return false;
            }
            break;
        case 'y':
            if (run >= 3) {
                if (!ReadNumber(s, 4, &v) || v < 1903) return false;
            } else {
                if (!ReadNumber(s, run == 1 ? 1 : 2, &v)) return false;
                v += v <= 37 ? 2000 : 1900;
            }
            d->year = v - 1900;
            break;
        }
    }
    // The designator applies to a 12-hour clock: 12 AM is midnight, 12 PM noon.
    if (hourSeen && ampm) d->hour = d->hour % 12 + (ampm == 2 ? 12 : 0);
    return true;
}

} // namespace

// ---- Local-time conversion -----------------------------------------------------

bool LocalDateFromUnix(int64 unixSecs, DateRec* d) {
    time_t t = time_t(unixSecs);
    struct tm out;
    bool ok;
    {
        // The calendar record is copied out before the lock is released.
        ThMutexLock hold(gLocalTimeRights);
        ok = localtime_r(&t, &out) != nullptr;
    }
    if (!ok) return false;
    DateRecFromTm(out, d);
    return true;
}

bool UnixFromLocalDate(const DateRec* d, int64* unixSecs) {
    if (!d || !unixSecs) return false;
    struct tm t = {};
    int64 year = d->year;
    if (year - 1900 < -0x7FFFFFFFLL || year - 1900 > 0x7FFFFFFFLL) return false;
    int32 day = d->day;
    int32 dim = DaysInMonth(d->month, year);
    if (day > dim) day = dim;
    if (day < 1) day = 1;
    t.tm_sec = d->second;
    t.tm_min = d->minute;
    t.tm_hour = d->hour;
    t.tm_mday = day;
    t.tm_mon = d->month - 1;
    t.tm_year = int(year - 1900);
    // Let the library decide whether daylight saving applies; a record that
    // came from a conversion carries its flag, which settles the repeated hour
    // when the clocks go back.
    struct tm probe = t;
    probe.tm_isdst = -1;
    int64 r;
    if (!MakeTime(&probe, &r)) return false;
    if ((d->dst == 0 || d->dst == 1) && probe.tm_isdst >= 0 && probe.tm_isdst != d->dst) {
        struct tm alt = t;
        alt.tm_isdst = d->dst;
        int64 r2;
        // Accept the other reading only when it names the same wall-clock
        // time (the ambiguous hour), not a shifted one.
        if (MakeTime(&alt, &r2) && alt.tm_hour == probe.tm_hour && alt.tm_min == probe.tm_min &&
            alt.tm_mday == probe.tm_mday && alt.tm_isdst == d->dst)
            r = r2;
    }
    *unixSecs = r;
    return true;
}

// ---- Start and end ---------------------------------------------------------------

MgErr TimeMgrInit() {
    std::lock_guard<std::mutex> hold(gStartLock);
    if (gTimeMgrStarted) return kMgErrNone;
    if (!gLocalTimeRights && ThMutexCreate(&gLocalTimeRights, "gLocalTimeRights") != kMgErrNone) {
        DPrintf("Couldn't create gLocalTimeRights");
        gLocalTimeRights = nullptr;
    }
    BuildAbbreviatedFormat(kDateFormat1, gDateFormat2, kDateFormatMax + 1);
    gTimeMgrStarted = true;
    return kMgErrNone;
}

void TimeMgrExit() {
    std::lock_guard<std::mutex> hold(gStartLock);
    if (!gTimeMgrStarted) return;
    gTimeMgrStarted = false;
    ThMutex m = gLocalTimeRights;
    gLocalTimeRights = nullptr;
    ThMutexDestroy(m);
}

const TimeLocaleInfo& TimeLocale() {
    return kEnglish;
}

const char* TimeDateFormat(int32 format) {
    switch (format) {
    case 1:
        return kDateFormat1;
    case 2:
        if (!gDateFormat2[0]) {
            // Before start-up: derive it on the caller's thread.
            thread_local char tFormat2[kDateFormatMax + 1];
            BuildAbbreviatedFormat(kDateFormat1, tFormat2, kDateFormatMax + 1);
            return tFormat2;
        }
        return gDateFormat2;
    default:
        return kDateFormat0;
    }
}

// ---- Formatters ------------------------------------------------------------------

char* WinDateCString(uInt32 secs, const char* format, char* buf, int32 size) {
    if (!buf || size <= 0) return buf;
    DateRec d;
    if (!LocalDateFromSecs1904(secs, &d)) {
        DWarn("LocalTime returned null in Win Date CString");
        return buf;
    }
    const TimeLocaleInfo& loc = kEnglish;
    TextSink out(buf, size);
    for (const char* p = format ? format : ""; *p;) {
        char c = *p;
        if (c == '\'' || c == '"') {
            ++p;
            while (*p && *p != c)
                out.Char(*p++);
            if (*p) ++p;
            continue;
        }
        if (c != 'M' && c != 'd' && c != 'y') {
            out.Char(c);
            ++p;
            continue;
        }
        int32 run = 0;
        while (p[run] == c)
            ++run;
        p += run;
        // Runs longer than four letters are taken four at a time.
        for (; run > 0; run -= 4) {
            int32 n = run > 4 ? 4 : run;
            switch (c) {
            case 'M':
                if (n <= 2)
                    out.Number(d.month, n);
                else
                    out.Text(loc.monthNames[d.month - 1], n == 3 ? 3 : 0x7FFFFFFF);
                break;
            case 'd':
                if (n <= 2)
                    out.Number(d.day, n);
                else
                    out.Text(loc.dayNames[d.weekday - 1], n == 3 ? 3 : 0x7FFFFFFF);
                break;
            case 'y':
                if (n == 2)
                    out.Number(((d.year % 100) + 100) % 100, 2);
                else if (n == 4)
                    out.Number(d.year, 1);
                else
                    out.Text(n == 1 ? "y" : "yyy");
                break;
            }
        }
    }
    return buf;
}

char* WinTimeCString(uInt32 secs, Bool32 withSeconds, char* buf, int32 size) {
    if (!buf || size <= 0) return buf;
    DateRec d;
    if (!LocalDateFromSecs1904(secs, &d)) {
        DWarn("LocalTime returned Null in WinTimeCString");
        return buf;
    }
    const TimeLocaleInfo& loc = kEnglish;
    TextSink out(buf, size);
    int32 h12 = d.hour % 12;
    out.Number(h12 == 0 ? 12 : h12, 1);
    out.Text(loc.timeSeparator);
    out.Number(d.minute, 2);
    if (withSeconds) {
        out.Text(loc.timeSeparator);
        out.Number(d.second, 2);
    }
    out.Char(' ');
    // 12:00 to 12:59 is afternoon: testing "hour above 12" would print half
    // past noon as "12:30 AM", midnight's text.
    out.Text(d.hour >= 12 ? loc.pmDesignator : loc.amDesignator);
    return buf;
}

extern "C" {

// ---- Tick --------------------------------------------------------------------------

uInt32 MilliSecs(void) {
    return pl::GetTickCount();
}

int32 MillisecCmp(uInt32 a, uInt32 b) {
    return int32(a - b);
}

QX_STDCALL uInt32 GetTickCount(void) {
    return pl::GetTickCount();
}

QX_STDCALL uInt32 EMBQXTickCount(void) {
    return pl::GetTickCount();
}

// ---- Seconds and dates -------------------------------------------------------------

uInt32 TimeInSecs(void) {
    return NowSecs1904();
}

void SecsToDate(uInt32 secs, DateRec* d) {
    if (!d) return;
    if (!LocalDateFromSecs1904(secs, d)) std::memset(d, 0, sizeof *d);
}

DateRec* SecsToDateRec(uInt32 secs, DateRec* d) {
    SecsToDate(secs, d);
    return d;
}

uInt32 DateToSecs(const DateRec* d) {
    int64 unixSecs;
    if (!UnixFromLocalDate(d, &unixSecs)) return 0;
    int64 s = unixSecs + int64(kUnixEpochSecs1904);
    if (s < 0) return 0;
    if (s > 0xFFFFFFFFLL) return 0xFFFFFFFFu;
    return uInt32(s);
}

void StdToT(uInt32*) {}
void TToStd(uInt32*) {}

// ---- Texts -------------------------------------------------------------------------

char* DateCStringBuf(uInt32 secs, int32 format, char* buf) {
    if (!buf) return buf;
    if (format < 0 || format == 3) format = 0;
    if (format > 2) format = 2;
    buf[0] = 0;
    return WinDateCString(secs, TimeDateFormat(format), buf, kTimeTextSize);
}

char* TimeCStringBuf(uInt32 secs, Bool32 withSeconds, char* buf) {
    if (!buf) return buf;
    buf[0] = 0;
    return WinTimeCString(secs, withSeconds, buf, kTimeTextSize);
}

const char* DateCString(uInt32 secs, int32 format) {
    return DateCStringBuf(secs, format, tDateText);
}

const char* TimeCString(uInt32 secs, Bool32 withSeconds) {
    return TimeCStringBuf(secs, withSeconds, tTimeText);
}

const char* ASCIITime(uInt32 secs) {
    char date[kTimeTextSize], time[kTimeTextSize];
    DateCStringBuf(secs, 2, date);
    TimeCStringBuf(secs, 1, time);
    tAsciiText[0] = 0;
    TextSink out(tAsciiText, int32(sizeof tAsciiText));
    out.Text(date);
    out.Char(' ');
    out.Text(time);
    return tAsciiText;
}

// ---- Time64 ----------------------------------------------------------------------------

void Time64Clear(Time64* t) {
    if (t) t->hi = t->lo = 0;
}

void Time64Add(const Time64* a, const Time64* b, Time64* out) {
    uInt64 s = (uInt64(a->hi) << 32 | a->lo) + (uInt64(b->hi) << 32 | b->lo);
    out->hi = uInt32(s >> 32);
    out->lo = uInt32(s);
}

void Time64Sub(const Time64* a, const Time64* b, Time64* out) {
    uInt64 s = (uInt64(a->hi) << 32 | a->lo) - (uInt64(b->hi) << 32 | b->lo);
    out->hi = uInt32(s >> 32);
    out->lo = uInt32(s);
}

int32 Time64Cmp(const Time64* a, const Time64* b) {
    if (a->hi != b->hi) return a->hi < b->hi ? -1 : 1;
    if (a->lo != b->lo) return a->lo < b->lo ? -1 : 1;
    return 0;
}

float64 Time64ToSecs(const Time64* t) {
    return (float64(t->hi) * 4294967296.0 + float64(t->lo)) * 1e-7;
}

// ---- Scanning ----------------------------------------------------------------------------

int32 ScanLocaleDateTime(const char** text, const char* end, DateRec* d, int32 code) {
    if (!text || !*text || !d || !end || end < *text) return 0;
    if (code != 'x' && code != 'X' && code != 'c') return 0;
    const TimeLocaleInfo& loc = kEnglish;
    ScanState s{*text, end};
    DateRec work = *d; // written back only on success
    if (code == 'x' || code == 'c') {
        if (!ScanFormat(s, loc.shortDate, &work)) return 0;
    }
    if (code == 'c')
        while (!AtEnd(s) && *s.p == ' ')
            ++s.p;
    if (code == 'X' || code == 'c') {
        if (!ScanFormat(s, loc.timeFormat, &work)) return 0;
    }
    int32 consumed = int32(s.p - *text);
    if (consumed <= 0) return 0;
    *d = work;
    *text = s.p;
    return consumed;
}

} // extern "C"
