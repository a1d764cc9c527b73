// Formatting and scanning timestamps under a time format, the expansion of
// the locale's own formats, and the time format of a T or t specifier.
//
// Calls the time parsers (formatparser.cpp), the locale information, the
// timestamp conversions of KQTime and the C run time's strftime. strftime
// runs with its own "C" locale object (strftime_l), made once and never
// freed, so the process locale is neither read nor changed; struct tm is
// filled from the engine's 64-bit local date, never from a 32-bit time_t.
// Nothing here keeps state between calls, so nothing locks.

#include <clocale>
#include <cstring>
#include <ctime>
#include <locale.h>

#include "mgsource/debug/dbgtools.h"
#include "mgsource/debug/qxexcept.h"
#include "mgsource/text/formatparser.h"
#include "mgsource/text/localeinfo.h"
#include "mgsource/time/KQTime.h"

namespace {

// The function-local static is initialised once, even when threads race for the first call. If
// newlocale fails, the null result is kept for the life of the process, so callers must test it.
locale_t CLocale() {
    static const locale_t loc = newlocale(LC_ALL_MASK, "C", locale_t(0));
    return loc;
}

// DateRec counts month, weekday and yearday from 1 and holds the full year, while struct tm counts
// them from 0 and holds years since 1900. For example 1 January 1904, a Friday (month 1, weekday
// 6, yearday 1), becomes tm_mon 0, tm_wday 5, tm_yday 0 and tm_year 4.
struct tm TmFromDate(const DateRec& d) {
    struct tm t = {};
    t.tm_sec = d.second;
    t.tm_min = d.minute;
    t.tm_hour = d.hour;
    t.tm_mday = d.day;
    t.tm_mon = d.month - 1;
    t.tm_year = d.year - 1900;
    t.tm_wday = d.weekday - 1;
    t.tm_yday = d.yearday - 1;
    t.tm_isdst = d.dst;
    return t;
}

// One code through strftime (a 254-byte buffer); false when it gives nothing.
bool StrftimeCode(char code, const DateRec& d, std::string* out) {
    char fmt[3] = {'%', code, 0};
    char buf[254];
    struct tm t = TmFromDate(d);
    const locale_t loc = CLocale();
    if (!loc) return false;
    size_t n = strftime_l(buf, sizeof buf, fmt, &t, loc);
    // strftime_l returns 0 both for an empty result and for one that does not fit, and the buffer
    // contents are then unspecified, so nothing is appended.
    if (n == 0) return false;
    out->append(buf, n);
    return true;
}

// Removes the leading zeros of every number in text[from..].
void StripLeadingZeros(std::string* text, size_t from) {
    std::string r;
    bool inNumber = false;
    for (size_t i = from; i < text->size(); ++i) {
        const char c = (*text)[i];
        const bool digit = c >= '0' && c <= '9';
        // A dropped zero leaves inNumber false, so a run of zeros goes one by one while the last
        // digit always stays: "007" becomes "7", "00" becomes "0", "10:05" becomes "10:5". Zeros
        // inside a number such as "100" are kept because inNumber is already true.
        if (digit && !inNumber && c == '0' && i + 1 < text->size() && (*text)[i + 1] >= '0' && (*text)[i + 1] <= '9')
            continue; // a leading zero with more digits after it
        inNumber = digit;
        r.push_back(c);
    }
    text->replace(from, std::string::npos, r);
}

// The fraction of the second as "." and digits, truncated (never rounded up
// into the next second), exact from the 64-bit fraction of the timestamp.
void AppendFraction(const AbsTime& t, int32 digits, std::string* out) {
    if (digits <= 0) return;
    if (digits > 20) digits = 20;
    // f is the fraction scaled by 2^64. Each turn multiplies it by 10 in two 32-bit halves,
    // because the product would not fit in 64 bits; what lies above bit 63 is the next decimal
    // digit and the rest becomes the new fraction. For one half, fracHi is 0x80000000, hi10
    // becomes 0x500000000, the digit is 5 and 0 remains, so three digits give ".500".
    uInt64 f = (uInt64(t.fracHi) << 32) | t.fracLo;
    out->push_back('.');
    for (int32 i = 0; i < digits; ++i) {
        const uInt64 lo10 = (f & 0xFFFFFFFFu) * 10;
        const uInt64 hi10 = (f >> 32) * 10 + (lo10 >> 32);
        out->push_back(char('0' + int32(hi10 >> 32)));
        f = (hi10 << 32) | (lo10 & 0xFFFFFFFFu);
    }
}

// The output is parsed again as a time format, so a "%" in literal text must be doubled or it
// would start a code there.
void AppendEscaped(std::string_view text, std::string* out) {
    for (char c : text) {
        out->push_back(c);
        if (c == '%') out->push_back('%');
    }
}

// Walks the format once and appends each element's text. The locale codes c, x and X are expanded
// into simpler codes and formatted by a recursive call, which depth limits to one level. On a
// parser failure the text already appended stays in *out.
MgErr FormatCore(std::string_view timeFormat, const AbsTime& t, std::string* out, int32 fractionDigits, int32 depth) {
    DateRec d{};
    float64 frac = 0;
    const bool convertible = AbsTimeToLocalDate(&t, &d, &frac) != 0;
    const LocaleInfo* loc = GetLocaleInfoObj();
    TimeFormatParser tp(timeFormat);
    for (int32 st = tp.Start(); st != kFmtEnd; st = tp.Next()) {
        // Only negative codes stop the loop; an unknown code (12) is positive and goes out as
        // literal text.
        if (st < 0) return kMgErrArg;
        if (tp.IsLiteral()) {
            out->append(tp.LiteralText());
            continue;
        }
        const char c = tp.Code();
        if (!convertible) {
            out->append(tp.Placeholder());
            continue;
        }
        switch (c) {
        case 'A':
        case 'a':
            out->append(loc->DayName(d.weekday - 1, c == 'a'));
            break;
        case 'B':
        case 'b':
            out->append(loc->MonthName(d.month - 1, c == 'b'));
            break;
        case 'p':
            // Hour 12 already belongs to the second half of the day. Is24Hour reflects the hour
            // codes read so far, so the position of "p" relative to the hour code matters.
            out->append(loc->GetNameString(d.hour > 11 ? 1 : 0, tp.Is24Hour()));
            break;
        case 'c':
        case 'x':
        case 'X': {
            std::string expanded;
            // When the locale's format cannot be expanded, or this is already the nested call, the
            // "C" locale's form of the code is used instead.
            if (depth == 0 && GetOSTimeFormat(tp, &expanded) == kFmtOK &&
                FormatCore(expanded, t, out, fractionDigits, depth + 1) == kMgErrNone)
                break;
            StrftimeCode(c, d, out);
            break;
        }
        case 'u':
            // A number in the code wins, then the caller's fractionDigits, then 3. A resulting
            // count of 0 writes nothing, not even the point.
            AppendFraction(t, tp.Number() >= 0 ? tp.Number() : (fractionDigits >= 0 ? fractionDigits : 3), out);
            break;
        default: {
            // Remembering where this code's text begins confines the stripping to it; digits
            // written by earlier elements must keep their zeros.
            const size_t from = out->size();
            StrftimeCode(c, d, out);
            if (tp.Hash()) StripLeadingZeros(out, from);
            break;
        }
        }
    }
    return kMgErrNone;
}

// Reads text from *p field by field as a time format parser's fields say,
// calling field(code, value, read) for each (code 0: literal text); the
// first parser or text error is the result, with *p where it stopped.
template <class Parser, class Field> int32 ScanFields(Parser& tp, const uChar** p, const uChar* end, Field field) {
    // The order is fixed: Start or Next selects an element, then TextIter consumes text for it.
    // The callback runs only for elements that matched, so a failure leaves the fields before it
    // already delivered.
    for (int32 st = tp.Start(); st != kFmtEnd; st = tp.Next()) {
        if (st < 0) return st;
        char code = 0;
        float64 v = 0;
        const int32 r = tp.TextIter(p, end, &code, &v);
        if (r < 0) return r;
        field(code, v, r);
    }
    return kFmtOK;
}

} // namespace

// Parses the locale's format for the code and writes it out again, carrying over the flag and
// number of the original code. With a locale format of "%m/%d/%Y", "%#x" gives "%#m/%#d/%Y". On
// failure *out may hold a partial expansion and must not be used.
int32 GetOSTimeFormat(const TimeFormatParser& tp, std::string* out) {
    const char code = tp.Code();
    if (!out || tp.IsLiteral() || (code != 'c' && code != 'x' && code != 'X')) {
        DWarnInternal("GetOSTimeFormat bad Arg");
        return kFmtOSFormatFailed;
    }
    out->clear();
    TimeFormatParser lp(GetLocaleInfoObj()->DefaultFormat(code));
    for (int32 st = lp.Start(); st != kFmtEnd; st = lp.Next()) {
        // Stricter than formatting: an unknown code in the locale's format fails the expansion
        // rather than passing as literal text.
        if (st < 0 || st == kFmtUnknownCode) {
            DWarnInternal("GetOSTimeFormat bad Arg");
            return kFmtOSFormatFailed;
        }
        if (lp.IsLiteral()) {
            AppendEscaped(lp.LiteralText(), out);
            continue;
        }
        const char c = lp.Code();
        switch (c) {
        // A locale format that names another locale format could lead back to itself. Refusing it
        // also guarantees that a successful expansion holds none of these three codes.
        case 'c':
        case 'x':
        case 'X':
            DWarnInternal("Infinite Loop seems likely.");
            return kFmtOSFormatFailed;
        case 'H':
        case 'I':
        case 'd':
        case 'j':
        case 'm':
            out->push_back('%');
            if (tp.Hash() || lp.Hash()) out->push_back('#');
            if (lp.Number() >= 0) out->append(std::to_string(lp.Number()));
            out->push_back(c);
            break;
        case 'S':
            out->append("%S");
            // A number on c, x or X means fraction digits and belongs directly after the seconds:
            // "%3X" over "%H:%M:%S" gives "%H:%M:%S%3u".
            if (tp.Number() >= 0) out->append("%").append(std::to_string(tp.Number())).append("u");
            break;
        default:
            out->append(lp.ElementText());
            break;
        }
    }
    return kFmtOK;
}

MgErr FormatAbsTime(std::string_view timeFormat, const AbsTime& t, std::string* out, Bool32 append,
                    int32 fractionDigits) {
    if (!out) {
        DWarnInternal("Bad arg");
        return kMgErrArg;
    }
    // The output is cleared before the format is read, so timeFormat must not view the storage of
    // *out.
    if (!append) out->clear();
    return FormatCore(timeFormat, t, out, fractionDigits, 0);
}

// Fields are collected into a local date first and combined after the scan, because codes may come
// in any order. Fields the format does not mention keep their values from *t.
int32 ScanAbsTime(std::string_view timeFormat, std::string_view text, int32* pos, AbsTime* t) {
    if (!pos || !t || *pos < 0 || size_t(*pos) > text.size()) {
        DWarnInternal("Bad arg");
        return kFmtBadArgs;
    }
    DateRec d{};
    float64 frac = 0;
    if (!AbsTimeToLocalDate(t, &d, &frac)) {
        // A timestamp without a local date starts from midnight on Friday, 1 January 1904.
        d = DateRec{0, 0, 0, 1, 1, 1904, 6, 1, -1};
        frac = 0;
    }
    const uChar* const begin = reinterpret_cast<const uChar*>(text.data());
    const uChar* const end = begin + text.size();
    const uChar* p = begin + *pos;
    bool scanned = false, hourFromI = false, daySet = false;
    int32 marker = -1, yearday = -1;
    TimeFormatParser tp(timeFormat);
    const int32 result = ScanFields(tp, &p, end, [&](char code, float64 v, int32 r) {
        // Literal text and placeholders carry no value; if nothing else matches, scanned stays
        // false and *t is left untouched.
        if (code == 0 || r == kFmtPlaceholder) return;
        scanned = true;
        const int32 iv = int32(v);
        switch (code) {
        case 'A':
        case 'a':
            d.weekday = iv + 1;
            break;
        case 'B':
        case 'b':
        case 'm':
            // Month names arrive as an index from 0, "m" as a number from 1: "March" gives 2 and
            // "03" gives 3, and both become month 3.
            d.month = code == 'm' ? iv : iv + 1;
            daySet = true;
            break;
        case 'H':
            d.hour = iv;
            // The last hour code decides whether a day-half marker applies, so "H" cancels an
            // earlier "I".
            hourFromI = false;
            break;
        case 'I':
            d.hour = iv;
            hourFromI = true;
            break;
        case 'M':
            d.minute = iv;
            break;
        case 'S':
            d.second = iv;
            break;
        case 'd':
            d.day = iv;
            daySet = true;
            break;
        case 'j':
            yearday = iv;
            break;
        case 'u':
            frac = v;
            break;
        case 'Y':
            d.year = iv;
            break;
        case 'y':
            // Two-digit years pivot at 38: 37 becomes 2037 and 38 becomes 1938. Values from 100 up
            // are taken as full years.
            d.year = iv >= 100 ? iv : iv >= 38 ? 1900 + iv : 2000 + iv;
            break;
        case 'p':
            if (iv >= 0) marker = iv;
            break;
        case 'c':
        case 'x':
        case 'X': {
            // This record uses C library counting, hence the additions for month and year below.
            // Its hour is taken as a 24-hour value, so a separate marker no longer shifts it.
            const DateRec& s = tp.ScannedDate();
            const int32 k = TimeFormatParser::kNotScanned;
            if (s.second != k) d.second = s.second;
            if (s.minute != k) d.minute = s.minute;
            if (s.hour != k) d.hour = s.hour, hourFromI = false;
            if (s.day != k) d.day = s.day, daySet = true;
            if (s.month != k) d.month = s.month + 1, daySet = true;
            if (s.year != k) d.year = s.year + 1900;
            if (tp.ScannedFraction() >= 0) frac = tp.ScannedFraction();
            break;
        }
        default: // U, w, W, D, Z: read, set nothing
            break;
        }
    });
    if (scanned) {
        // Done after the loop so that the marker may stand before or after the hour. With marker
        // 0, 12 becomes 0; with marker 1, 12 stays and 3 becomes 15.
        if (hourFromI && marker >= 0) {
            if (d.hour == 12 && marker == 0)
                d.hour = 0;
            else if (d.hour != 12 && marker == 1)
                d.hour += 12;
        }
        // A day of the year counts only if no month or day was read. It waits for the final year
        // because leap years shift it: day 60 leaves 29 after January, which is 29 February in
        // 2024, but in 2023 goes on to 1 March.
        if (yearday > 0 && !daySet) {
            static constexpr int32 kDays[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
            const bool leap = (d.year % 4 == 0 && d.year % 100 != 0) || d.year % 400 == 0;
            int32 left = yearday, m = 0;
            while (m < 11 && left > kDays[m] + (m == 1 && leap ? 1 : 0)) {
                left -= kDays[m] + (m == 1 && leap ? 1 : 0);
                ++m;
            }
            d.month = m + 1;
            d.day = left;
        }
        d.dst = -1; // the library settles daylight saving for the new fields
        AbsTime out{};
        // Returning here leaves both *t and *pos unchanged; an earlier scan failure takes
        // precedence over the conversion error.
        if (LocalDateToAbsTime(&d, frac, &out) != kMgErrNone) return result != kFmtOK ? result : kFmtBadArgs;
        AbsTimePinToRange(&out);
        *t = out;
    }
    *pos = int32(p - begin);
    return result;
}

// The total starts from 0, not from the old *secs, and is stored even when the scan fails partway.
// "1:02:03" under "%H:%M:%S" gives 3600 + 120 + 3 = 3723. The sign is applied once at the end, so
// "-1:30" under "%M:%S" is -90, not -30.
int32 ScanRelTime(std::string_view timeFormat, std::string_view text, int32* pos, float64* secs) {
    if (!pos || !secs || *pos < 0 || size_t(*pos) > text.size()) {
        DWarnInternal("Bad arg");
        return kFmtBadArgs;
    }
    const uChar* const begin = reinterpret_cast<const uChar*>(text.data());
    const uChar* const end = begin + text.size();
    const uChar* p = begin + *pos;
    float64 total = 0;
    RelTimeFormatParser tp(timeFormat);
    const int32 result = ScanFields(tp, &p, end, [&](char code, float64 v, int32) {
        switch (code) {
        case 'D':
            total += v * 86400;
            break;
        case 'H':
            total += v * 3600;
            break;
        case 'M':
            total += v * 60;
            break;
        case 'S':
        case 'u':
            total += v;
            break;
        default:
            break;
        }
    });
    *secs = tp.Negative() ? -total : total;
    *pos = int32(p - begin);
    return result;
}

// The value matters only for a "t" specifier without its own section. *out is cleared before the
// specifier is checked, so a return of 1 for a wrong element leaves it empty.
int32 SpecifierTimeFormat(const FormatParser& fp, float64 value, std::string* out) {
    if (!out) {
        DWarnInternal("Bad arg");
        return 1;
    }
    out->clear();
    const char conv = char(fp.NumSpec().conversion);
    if (fp.ElementKind() == FormatParser::kTime) {
        out->assign(fp.TimeSection());
        return 0;
    }
    if (fp.ElementKind() != FormatParser::kNumeric || (conv != 'T' && conv != 't')) {
        DWarnInternal("Bad Arg");
        return 1;
    }
    if (conv == 'T') {
        out->assign(GetLocaleInfoObj()->DefaultFormat('c'));
        return 0;
    }
    const std::string sep(GetLocaleInfoObj()->TimeSeparator());
    // The "#" flag goes on the leading code only, so later fields keep two digits: with ":" as
    // separator, 3725 seconds shows as "1:02:05" before any fraction.
    const std::string first = fp.NumSpec().alternate ? "%#" : "%";
    // The sign does not affect the choice: -90 selects minutes and seconds. NaN fails both
    // comparisons and gets the seconds form.
    const float64 mag = value < 0 ? -value : value;
    if (mag >= 3600)
        *out = first + "H" + sep + "%M" + sep + "%S";
    else if (mag >= 60)
        *out = first + "M" + sep + "%S";
    else
        *out = first + "S";
    // Without a given precision "t" defaults to 3, so 75 seconds yields "%M", the separator and
    // "%S%3u".
    const int32 precision = fp.Precision();
    if (precision > 0) out->append("%").append(std::to_string(precision)).append("u");
    return 0;
}

// Finds the first "T" specifier and scans the text with its time format alone; elements before it
// are skipped and never matched against the text. *out is also an input, since it supplies the
// fields the format leaves out.
extern "C" MgErr TextToAbsTimeFromY(LStrHandle format, LStrHandle text, int32* pos, AbsTime* out) {
    if (!format || !*format || !text || !*text || !pos || !out) return kMgErrArg;
    try {
        const int32 fn = (*format)->cnt, tn = (*text)->cnt;
        if (fn < 0 || tn < 0) return kMgErrArg;
        // The handles carry a byte count rather than a terminator, so the copies are made by
        // length.
        const std::string fmt(reinterpret_cast<const char*>((*format)->str), size_t(fn));
        const std::string txt(reinterpret_cast<const char*>((*text)->str), size_t(tn));
        FormatParser fp(fmt);
        int32 st = fp.Start();
        for (; st == kFmtOK; st = fp.Next())
            if (fp.ElementKind() != FormatParser::kLiteral && fp.NumSpec().conversion == 'T') break;
        // Reaching the end of the format without a "T" specifier lands here too, as does a parse
        // failure.
        if (st != kFmtOK) return kMgErrArg;
        std::string timeFormat;
        if (SpecifierTimeFormat(fp, 0, &timeFormat) != 0) return kMgErrArg;
        // ScanAbsTime may change its arguments even when it fails, so it works on copies, and the
        // caller's values are replaced only on success.
        int32 p = *pos;
        AbsTime t = *out;
        if (ScanAbsTime(timeFormat, txt, &p, &t) < 0) return kMgErrArg;
        *pos = p;
        *out = t;
        return kMgErrNone;
    } catch (...) {
        // A C++ exception must not leave this C entry point, so it is turned into an error code.
        QXExcept e;
        return QXExceptFromCurrent(e).GetError();
    }
}
