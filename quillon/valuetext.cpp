// The networking library's value text conversions.
//
// Every double that becomes an integer here is first checked to be finite
// and in range, so no conversion is undefined: elapsed codes fill with
// asterisks at 2^31 - 1 or more (and for NaN), hexadecimal codes take the
// integer part modulo 2^32, calendar codes take the day number modulo 65536
// (and fill for NaN and the infinities). Totals of hours and minutes are
// 64-bit. A negative elapsed value is printed as its magnitude after a "-".

#include "quillon/valuetext.h"

#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <ctime>

#include "platform/clock.h"

namespace {

// Turns numbers into text and text back into numbers. FormatVarData picks a path by code range: a
// printf pattern, FormatElapsed, or FormatCalendar, which takes its fields from SplitSerialDate;
// text too long for the buffer is replaced by asterisks. The readers work on local variables and
// store a result once the whole text has been accepted, so one reader can fail and another be
// tried on the same output, as TextToDateA does. Wide numbers and dates are narrowed and passed to
// the narrow readers, while wide Booleans are compared directly. The state shared between calls is
// the cached current year, which ParseDateA uses for missing and two-digit years.
constexpr const char* kTrueWords[] = {"on", "yes", "y", "true", "t", "it just works", "unbelievable!"};
constexpr const char* kFalseWords[] = {"off", "no", "n", "false", "nil", "yeah, right"};
// The wide lists repeat the narrow ones word for word; a word added to one pair has to be added to
// the other, or TextToBoolA and TextToBoolW will disagree.
constexpr const char16_t* kTrueWordsW[] = {u"on", u"yes", u"y", u"true", u"t", u"it just works", u"unbelievable!"};
constexpr const char16_t* kFalseWordsW[] = {u"off", u"no", u"n", u"false", u"nil", u"yeah, right"};

// A true or a false word, whatever its case; false (out untouched) for any
// other text.
template <class Char, size_t T, size_t F>
bool TextToBool(const Char* text, const Char* const (&trueWords)[T], const Char* const (&falseWords)[F],
                int32_t (*compare)(const Char*, const Char*), bool* out) {
    // Empty text is neither true nor false. The match is on the whole text without trimming, so
    // "yes " with a trailing space is rejected too.
    if (text == nullptr || text[0] == 0 || out == nullptr) return false;
    for (const Char* word : trueWords)
        if (compare(text, word) == 0) return *out = true, true;
    for (const Char* word : falseWords)
        if (compare(text, word) == 0) return *out = false, true;
    return false;
}

// February stands at 28 here; MonthLength and SplitSerialDate put in 29 themselves for leap years.
constexpr uint16_t kMonthLengths[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};

// 0 can mark the empty cache because QnCurrentYear stores nothing below 1988. It is atomic since
// several threads may fill it at once.
std::atomic<uint16_t> gCurrentYear{0};

// Large enough for any "%f" of a double with 8 decimals.
constexpr size_t kScratch = 400;

// Removes leading zeros of the exponent after "E" and its sign, keeping at
// least one digit (1.0E+005 and 1.0E+05 both become 1.0E+5).
void ShortenExponent(char* text) {
    char* e = std::strchr(text, 'E');
    if (e == nullptr) return;
    char* digits = e + 1;
    if (*digits == '+' || *digits == '-') ++digits;
    char* first = digits;
    // A zero is skipped only while another digit follows it, so "E+00" keeps its last zero and
    // becomes "E+0".
    while (first[0] == '0' && first[1] >= '0' && first[1] <= '9')
        ++first;
    // Source and destination overlap, hence memmove; the extra byte carries the terminator along.
    if (first != digits) std::memmove(digits, first, std::strlen(first) + 1);
}

// Copies text into buffer when it fits, else the overflow fill.
int32_t Emit(const char* text, char* buffer, int32_t size) {
    size_t length = std::strlen(text);
    // A length equal to size is already too long, because the terminator needs a byte. The cast
    // relies on size being positive, which FormatVarData checks before any path leads here.
    if (length >= size_t(size)) return FormatOverflowFill(buffer, size);
    std::memcpy(buffer, text, length + 1);
    return int32_t(length);
}

// Codes 1 to 9 give 0 to 8 decimals, 10 to 18 give 0 to 8 decimals with an exponent, and 19 to 25
// give a whole number padded with zeros to a width of 2 to 8. For example, code 3 prints 1.5 as
// "1.50" and code 21 prints 7 as "0007". Codes above 25 must not be passed in.
void PrintCode(char* out, double value, int32_t code) {
    if (code == 0) {
        std::snprintf(out, kScratch, "%G", value);
    } else if (code <= 9) {
        std::snprintf(out, kScratch, "%0.*f", int(code - 1), value);
    } else if (code <= 18) {
        std::snprintf(out, kScratch, "%0.*E", int(code - 10), value);
    } else {
        std::snprintf(out, kScratch, "%0*.0f", int(code - 17), value);
    }
    if (code == 0 || (code >= 10 && code <= 18)) ShortenExponent(out);
}

// Splits a non-negative fraction of a day into ms of the day.
uint32_t DayMilliseconds(double fraction) {
    // The added hundred-millionth of a day is 0.864 ms. It lifts a fraction that rounding left
    // just under a whole millisecond before truncation, which would otherwise lose that
    // millisecond: 0.5 becomes 43200000.864 and then 43200000.
    double ms = std::trunc((fraction + 0.00000001) * 86400000.0);
    // Written as a negation so that NaN also ends up as 0 instead of reaching the integer
    // conversion.
    if (!(ms >= 0)) return 0;
    if (ms > 86400000.0) return 86400000;
    return uint32_t(ms);
}

// Works on the magnitude and prints the sign separately. Codes 35 to 39 count total hours and 40
// to 43 total minutes, so whole days are folded into the first field: 1.5 days is "36:00:00" under
// code 36 and "2160:00" under code 40. The first field has at least two digits and grows as
// needed.
int32_t FormatElapsed(double value, int32_t code, char* buffer, int32_t size) {
    if (std::isnan(value) || std::fabs(value) >= 2147483647.0) return FormatOverflowFill(buffer, size);
    const char* sign = value < 0 ? "-" : "";
    double magnitude = std::fabs(value);
    double wholeDays = std::trunc(magnitude);
    uint64_t days = uint64_t(wholeDays);
    uint32_t ms = DayMilliseconds(magnitude - wholeDays);
    uint64_t hours = ms / 3600000, rest = ms % 3600000;
    uint64_t minutes = rest / 60000;
    rest %= 60000;
    uint32_t seconds = uint32_t(rest / 1000), milli = uint32_t(rest % 1000);
    // If DayMilliseconds rounds up to a full day, hours is 24 and the sum still gives the right
    // total.
    unsigned long long totalHours = days * 24 + hours;
    unsigned long long totalMinutes = days * 1440 + hours * 60 + minutes;
    unsigned m = unsigned(minutes);
    char text[kScratch];
    switch (code) {
    case 35:
        std::snprintf(text, sizeof text, "%s%2.2llu:%2.2u", sign, totalHours, m);
        break;
    case 36:
        std::snprintf(text, sizeof text, "%s%2.2llu:%2.2u:%2.2u", sign, totalHours, m, seconds);
        break;
    case 37:
        // Tenths and hundredths are cut from the milliseconds, not rounded: 999 ms prints as ".9"
        // here, so no carry into the seconds can arise.
        std::snprintf(text, sizeof text, "%s%2.2llu:%2.2u:%2.2u.%1u", sign, totalHours, m, seconds, milli / 100);
        break;
    case 38:
        std::snprintf(text, sizeof text, "%s%2.2llu:%2.2u:%2.2u.%2.2u", sign, totalHours, m, seconds, milli / 10);
        break;
    case 39:
        std::snprintf(text, sizeof text, "%s%2.2llu:%2.2u:%2.2u.%3.3u", sign, totalHours, m, seconds, milli);
        break;
    case 40:
        std::snprintf(text, sizeof text, "%s%2.2llu:%2.2u", sign, totalMinutes, seconds);
        break;
    case 41:
        std::snprintf(text, sizeof text, "%s%2.2llu:%2.2u.%1u", sign, totalMinutes, seconds, milli / 100);
        break;
    case 42:
        std::snprintf(text, sizeof text, "%s%2.2llu:%2.2u.%2.2u", sign, totalMinutes, seconds, milli / 10);
        break;
    default:
        std::snprintf(text, sizeof text, "%s%2.2llu:%2.2u.%3.3u", sign, totalMinutes, seconds, milli);
        break;
    }
    return Emit(text, buffer, size);
}

int32_t FormatCalendar(double value, int32_t code, char* buffer, int32_t size) {
    if (!std::isfinite(value)) return FormatOverflowFill(buffer, size);
    QnSerialDate d = SplitSerialDate(value);
    unsigned y = d.year, y2 = d.year % 100u, mo = d.month, da = d.day;
    unsigned h = d.hour, mi = d.minute, s = d.second, tenths = d.millisecond / 100u;
    char text[kScratch];
    // Codes 51 to 55 and 67 to 69 put the day before the month.
    bool dayFirst = (code >= 51 && code <= 55) || (code >= 67 && code <= 69);
    // The patterns below print a before b, so one pattern serves both the month-first code and its
    // day-first partner.
    unsigned a = dayFirst ? da : mo, b = dayFirst ? mo : da;
    switch (code) {
    case 44:
        std::snprintf(text, sizeof text, "%2.2u:%2.2u", h, mi);
        break;
    case 45:
        std::snprintf(text, sizeof text, "%2.2u:%2.2u:%2.2u", h, mi, s);
        break;
    case 46:
    case 51:
        std::snprintf(text, sizeof text, "%2.2u/%2.2u %2.2u:%2.2u", a, b, h, mi);
        break;
    case 47:
    case 52:
        std::snprintf(text, sizeof text, "%2.2u/%2.2u %2.2u:%2.2u:%2.2u", a, b, h, mi, s);
        break;
    case 48:
    case 53:
        std::snprintf(text, sizeof text, "%2.2u/%2.2u/%2.2u", a, b, y2);
        break;
    case 49:
    case 54:
        std::snprintf(text, sizeof text, "%2.2u/%2.2u/%2.2u %2.2u:%2.2u", a, b, y2, h, mi);
        break;
    case 50:
    case 55:
        std::snprintf(text, sizeof text, "%2.2u/%2.2u/%2.2u %2.2u:%2.2u:%2.2u", a, b, y2, h, mi, s);
        break;
    case 64:
    case 67:
        std::snprintf(text, sizeof text, "%2.2u/%2.2u/%4.4u", a, b, y);
        break;
    case 65:
    case 68:
        std::snprintf(text, sizeof text, "%2.2u/%2.2u/%4.4u %2.2u:%2.2u", a, b, y, h, mi);
        break;
    case 66:
    case 69:
        std::snprintf(text, sizeof text, "%2.2u/%2.2u/%4.4u %2.2u:%2.2u:%2.2u", a, b, y, h, mi, s);
        break;
    case 70:
        std::snprintf(text, sizeof text, "%4.4u-%2.2u-%2.2u", y, mo, da);
        break;
    case 71:
        std::snprintf(text, sizeof text, "%4.4u-%2.2u-%2.2u %2.2u:%2.2u", y, mo, da, h, mi);
        break;
    case 72:
        std::snprintf(text, sizeof text, "%4.4u-%2.2u-%2.2u %2.2u:%2.2u:%2.2u", y, mo, da, h, mi, s);
        break;
    // Among the codes FormatVarData sends here, 73 is the one without a case of its own: a time of
    // day with tenths.
    default:
        std::snprintf(text, sizeof text, "%2.2u:%2.2u:%2.2u.%1u", h, mi, s, tenths);
        break;
    }
    return Emit(text, buffer, size);
}

// Number reader character classes and states.
enum NumClass { kNcSpace, kNcZero, kNcDigit, kNcSign, kNcPoint, kNcE, kNcX, kNcHex, kNcCount };
enum NumAction : uint8_t { kNaNone, kNaDigit, kNaFraction, kNaSign, kNaExpSign, kNaExponent, kNaHex };
struct NumStep {
    int8_t next; // -1 rejects
    NumAction action;
};
// R fills the table cells where a character class is not allowed in a state.
constexpr NumStep R = {-1, kNaNone};
// Rows are states, columns follow NumClass. 0 is the start, 1 after a sign, 2 a leading zero, 3
// whole digits, 4 a point still needing a digit, 5 the fraction, 6 after E, 7 after the exponent's
// sign, 8 exponent digits, 9 trailing spaces, 10 after "0x", 11 hexadecimal digits. "0x1E" runs 0,
// 2, 10, 11, 11 and gives 1 * 16 + 14 = 30. State 1 sends a zero to state 3, which has no X, so a
// signed hexadecimal text is rejected.
constexpr NumStep kNumberTable[12][kNcCount] = {
    // space, 0, 1-9, sign, ., E, X, A-D F
    {{0, kNaNone}, {2, kNaNone}, {3, kNaDigit}, {1, kNaSign}, {4, kNaNone}, R, R, R},
    {R, {3, kNaNone}, {3, kNaDigit}, R, {4, kNaNone}, R, R, R},
    {R, {2, kNaNone}, {3, kNaDigit}, R, {4, kNaNone}, {6, kNaNone}, {10, kNaNone}, R},
    {{9, kNaNone}, {3, kNaDigit}, {3, kNaDigit}, R, {5, kNaNone}, {6, kNaNone}, R, R},
    {R, {5, kNaFraction}, {5, kNaFraction}, R, R, R, R, R},
    {{9, kNaNone}, {5, kNaFraction}, {5, kNaFraction}, R, R, {6, kNaNone}, R, R},
    {R, {8, kNaNone}, {8, kNaExponent}, {7, kNaExpSign}, R, R, R, R},
    {R, {8, kNaNone}, {8, kNaExponent}, R, R, R, R, R},
    {{9, kNaNone}, {8, kNaExponent}, {8, kNaExponent}, R, R, R, R, R},
    {{9, kNaNone}, R, R, R, R, R, R, R},
    {R, {11, kNaHex}, {11, kNaHex}, R, R, {11, kNaHex}, R, {11, kNaHex}},
    {R, {11, kNaHex}, {11, kNaHex}, R, R, {11, kNaHex}, R, {11, kNaHex}},
};
// The states in which the text may end. An empty text stops in 0, "-" in 1, "1E" in 6 and "0x" in
// 10, and all of these are rejected.
constexpr bool kNumberAccepts[12] = {false, false, true, true, false, true, false, false, true, true, false, true};

// Returns a column of kNumberTable, or -1 for a character that no state accepts, such as a tab.
int NumberClass(char c) {
    switch (c) {
    case ' ':
        return kNcSpace;
    case '0':
        return kNcZero;
    case '+':
    case '-':
        return kNcSign;
    case '.':
        return kNcPoint;
    case 'E':
    case 'e':
        return kNcE;
    case 'X':
    case 'x':
        return kNcX;
    default:
        break;
    }
    if (c >= '1' && c <= '9') return kNcDigit;
    // E is missing from these ranges because it has its own class: it starts an exponent after
    // decimal digits and counts as the digit 14 after "0x".
    if ((c >= 'A' && c <= 'D') || c == 'F' || (c >= 'a' && c <= 'd') || c == 'f') return kNcHex;
    return -1;
}

// The character must already be classed as a hexadecimal digit; the table guarantees that for
// kNaHex.
int HexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    return QnFoldLower(c) - 'a' + 10;
}

// base raised to exponent by repeated squaring over the exponent's bits.
double PowerBySquaring(double base, uint16_t exponent) {
    double result = 1.0;
    // For exponent 5, binary 101, the result takes base and base^4, so 10 gives 10 * 10000 =
    // 100000. Exponent 0 leaves 1.
    for (; exponent != 0; exponent >>= 1) {
        if (exponent & 1) result *= base;
        base *= base;
    }
    return result;
}

bool IsDigit(char c) {
    return c >= '0' && c <= '9';
}

// The narrow form of a wide text cut to 31 characters; false when a character
// has no narrow form.
bool WideToNarrow31(const char16_t* text, char (&out)[32]) {
    if (text == nullptr) return false;
    // Stopping at 31 keeps the last element free for the terminator. Characters beyond that are
    // not examined, so they cannot cause a rejection.
    size_t i = 0;
    for (; i < 31 && text[i] != 0; ++i) {
        if (text[i] > 0xFF) return false;
        out[i] = char(uint8_t(text[i]));
    }
    out[i] = 0;
    return true;
}

// Month must be 1 to 12, as it indexes the table. The plain rule of every fourth year makes 1900 a
// leap year, in line with SplitSerialDate and SerialDayNumber.
uint16_t MonthLength(uint16_t month, uint32_t year) {
    if (month == 2 && year % 4 == 0) return 29;
    return kMonthLengths[month - 1];
}

} // namespace

int32_t FormatOverflowFill(char* buffer, int32_t size) {
    if (buffer == nullptr || size < 1) return 0;
    // One byte is kept for the terminator: size 5 gives "****" and -4, size 16 or more gives 15
    // asterisks, and size 1 gives an empty text and 0.
    int32_t stars = (size < 16 ? size : 16) - 1;
    std::memset(buffer, '*', size_t(stars));
    buffer[stars] = 0;
    return -stars;
}

int32_t FormatVarData(double value, int32_t code, char* buffer, int32_t size) {
    if (buffer == nullptr || size <= 0) return 0;
    if (code < 0 || code > kQnFormatCodeMax) code = 0;
    if (code <= 25) {
        char text[kScratch];
        PrintCode(text, value, code);
        // A text too long for the buffer is tried again in the general form before asterisks are
        // used: 0.5 under code 9 is "0.50000000", which does not fit in 8 bytes, so "0.5" is
        // written instead.
        if (std::strlen(text) >= size_t(size)) PrintCode(text, value, 0);
        return Emit(text, buffer, size);
    }
    if (code <= 34) {
        // Codes 26 to 28 express the days as hours, 29 to 31 as minutes and 32 to 34 as seconds,
        // each with 0, 1 or 2 decimals. Code 30 has group 1 and one decimal, so 0.25 prints as
        // "360.0".
        static constexpr double kScale[3] = {24.0, 1440.0, 86400.0};
        int32_t group = (code - 26) / 3, decimals = (code - 26) % 3;
        char text[kScratch];
        std::snprintf(text, sizeof text, "%0.*f", int(decimals), value * kScale[group]);
        return Emit(text, buffer, size);
    }
    if (code <= 43) return FormatElapsed(value, code, buffer, size);
    if (code >= 56 && code <= 63) {
        if (!std::isfinite(value)) return FormatOverflowFill(buffer, size);
        // fmod keeps the sign of its operand, so a negative remainder is moved up by 2^32 before
        // the unsigned conversion: -1 becomes 4294967295 and prints as "0xFFFFFFFF". The width
        // from the code is a minimum and does not cut digits.
        double low = std::fmod(std::trunc(value), 4294967296.0);
        if (low < 0) low += 4294967296.0;
        char text[kScratch];
        std::snprintf(text, sizeof text, "0x%0*X", int(code - 55), unsigned(uint32_t(low)));
        return Emit(text, buffer, size);
    }
    return FormatCalendar(value, code, buffer, size);
}

QnSerialDate SplitSerialDate(double value) {
    QnSerialDate d{};
    if (!std::isfinite(value)) value = 0;
    double whole = std::trunc(value);
    double fraction = value - whole;
    // trunc rounds toward zero, so a negative value with a fraction is moved down to the day
    // below, which leaves a time of day that counts forward.
    if (fraction < 0) {
        fraction += 1.0;
        whole -= 1.0;
    }
    double wrapped = std::fmod(whole, 65536.0);
    if (wrapped < 0) wrapped += 65536.0;
    uint32_t n = uint32_t(wrapped);
    // Day 61, 1 March 1900, gives 67 % 7 + 1 = 5, a Thursday.
    d.weekday = uint16_t((n + 6) % 7 + 1);
    uint32_t ms = DayMilliseconds(fraction);
    // Days are grouped into four-year blocks of 1461 days, each starting with its leap year. Day 0
    // is handled apart because n - 1 would wrap around; it comes out as day 0 of January 1900.
    uint32_t b = n == 0 ? 0 : (n - 1) / 1461;
    uint32_t year = 1900 + 4 * b;
    uint32_t r = n - 1461 * b;
    uint16_t february = 29;
    d.yearLength = 366;
    // r counts from 1 within the block: 1 to 366 is the leap year, then 365 days each up to 731,
    // 1096 and 1461. Day 1461 thus has r = 1461, year 1903 and day of year 365, while day 1462
    // opens the next block as 1 January 1904.
    if (r > 366) {
        february = 28;
        d.yearLength = 365;
        if (r < 732) {
            year += 1;
            r -= 366;
        } else if (r < 1097) {
            year += 2;
            r -= 731;
        } else {
            year += 3;
            r -= 1096;
        }
    }
    d.year = uint16_t(year);
    d.dayOfYear = uint16_t(r);
    uint16_t month = 1;
    for (;;) {
        uint16_t length = month == 2 ? february : kMonthLengths[month - 1];
        // Day 60 leaves January with 29 remaining and stops in a 29-day February. The test for
        // December keeps month within the table.
        if (r <= length || month == 12) {
            d.monthLength = length;
            break;
        }
        r -= length;
        ++month;
    }
    d.month = month;
    d.day = uint16_t(r);
    d.hour = uint16_t(ms / 3600000);
    ms %= 3600000;
    d.minute = uint16_t(ms / 60000);
    ms %= 60000;
    d.second = uint16_t(ms / 1000);
    d.millisecond = uint16_t(ms % 1000);
    return d;
}

int32_t SerialDayNumber(uint16_t day, uint16_t month, uint16_t year) {
    int64_t m = month, y = year;
    // January and February count as months 13 and 14 of the year before, so the leap day falls at
    // the end of the counted year and needs no special case.
    if (m < 3) {
        m += 12;
        y -= 1;
    }
    // The factor 30.6001 yields the days of the months before this one, and 694037 shifts the
    // count so that 1 January 1900 is day 1: 428 + 1 + 474 + 693135 - 694037 = 1. There is no
    // century correction, which keeps 29 February 1900 in the count.
    int64_t n = (m + 1) * 306001 / 10000 + day + y / 4 + 365 * y - 694037;
    // y may be -1 (January of year 0): floor rather than truncate.
    if (y < 0 && y % 4 != 0) n -= 1;
    return int32_t(n);
}

// Runs the text through kNumberTable, one step per character. "-1.5E2" sets the sign, builds 1 and
// then 1.5, reads exponent 2 and yields -150. Spaces may come before the number.
bool ParseNumberA(const char* text, double* out) {
    if (text == nullptr || out == nullptr) return false;
    int state = 0;
    double value = 0, scale = 1;
    bool negative = false, negativeExponent = false;
    uint16_t exponent = 0;
    for (const char* p = text; *p != 0; ++p) {
        int cls = NumberClass(*p);
        if (cls < 0) return false;
        NumStep step = kNumberTable[state][cls];
        if (step.next < 0) return false;
        switch (step.action) {
        case kNaDigit:
            value = value * 10 + (*p - '0');
            break;
        case kNaFraction:
            scale /= 10;
            value += (*p - '0') * scale;
            break;
        case kNaSign:
            negative = *p == '-';
            break;
        case kNaExpSign:
            negativeExponent = *p == '-';
            break;
        case kNaExponent:
            // The exponent is gathered separately and applied once at the end, when its sign and
            // all its digits are known.
            exponent = uint16_t(exponent * 10 + (*p - '0'));
            break;
        case kNaHex:
            value = value * 16 + HexValue(*p);
            break;
        case kNaNone:
            break;
        }
        state = step.next;
    }
    if (!kNumberAccepts[state]) return false;
    // A zero stays zero under any exponent (no 0 x infinity).
    if (value != 0) value *= PowerBySquaring(negativeExponent ? 0.1 : 10.0, exponent);
    *out = negative ? -value : value;
    return true;
}

// Reads up to four fields separated by colons, the last being seconds, and returns days. A single
// number is seconds, so "86400" is 1; "2:12:30:00" is 2 + 12/24 + 30/1440, about 2.5208.
bool ParseElapsedA(const char* text, double* days) {
    if (text == nullptr || days == nullptr) return false;
    double fields[4] = {0, 0, 0, 0};
    int k = 0;
    bool started = false, sawDigit = false, inFraction = false, trailing = false, endsAfterPoint = false;
    double scale = 1;
    for (const char* p = text; *p != 0; ++p) {
        char c = *p;
        if (c == ' ') {
            if (started) trailing = true;
            continue;
        }
        if (trailing) return false;
        started = true;
        endsAfterPoint = false;
        if (IsDigit(c)) {
            sawDigit = true;
            if (inFraction) {
                scale /= 10;
                fields[k] += (c - '0') * scale;
            } else {
                fields[k] = fields[k] * 10 + (c - '0');
            }
        } else if (c == ':') {
            // A colon after a point is rejected, so only the last field can have a fraction; a
            // fourth colon would run past the array.
            if (inFraction || k == 3) return false;
            ++k;
        } else if (c == '.') {
            if (inFraction) return false;
            inFraction = true;
            endsAfterPoint = true;
        } else {
            return false;
        }
    }
    // Blank text is accepted as zero time, but a lone "." is not. Once there is a colon, an empty
    // field counts as 0, so ":30" is 30 seconds.
    if (!sawDigit && k == 0) {
        if (endsAfterPoint) return false;
        *days = 0;
        return true;
    }
    // The last field is seconds, then minutes, hours and days.
    double seconds = fields[k];
    double minutes = k >= 1 ? fields[k - 1] : 0;
    double hours = k >= 2 ? fields[k - 2] : 0;
    double wholeDays = k >= 3 ? fields[0] : 0;
    // Each limit applies only when a larger unit stands to the left. The first field may therefore
    // be any size: "90:00" is 90 minutes, while "1:90:00" is rejected.
    if (k >= 3 && hours >= 24) return false;
    if (k >= 2 && minutes >= 60) return false;
    if (k >= 1 && seconds >= 60) return false;
    *days = wholeDays + hours / 24 + minutes / 1440 + seconds / 86400;
    return true;
}

// Reads hours first, unlike ParseElapsedA: "12:30" is half past twelve here but 12 minutes 30
// seconds there. Leading spaces are skipped, which lets ParseDateA pass the text on from the space
// after the date.
bool ParseTimeA(const char* text, double* fraction) {
    if (text == nullptr || fraction == nullptr) return false;
    uint16_t fields[3] = {0, 0, 0};
    int count = 0; // separators seen
    bool sawDigit = false, started = false, trailing = false;
    for (const char* p = text; *p != 0; ++p) {
        char c = *p;
        if (c == ' ') {
            if (started) trailing = true;
            continue;
        }
        if (trailing) return false;
        started = true;
        if (IsDigit(c)) {
            sawDigit = true;
            fields[count] = uint16_t(fields[count] * 10 + (c - '0'));
        } else if (c == ':') {
            if (count == 2) return false;
            ++count;
        } else {
            return false;
        }
    }
    // At least one colon is required, so a bare number is not a time. Seconds left out stay 0.
    if (!sawDigit || count == 0) return false;
    if (fields[0] >= 24 || fields[1] >= 60 || fields[2] >= 60) return false;
    *fraction = fields[0] / 24.0 + fields[1] / 1440.0 + fields[2] / 86400.0;
    return true;
}

int32_t QnDateOrderKind(int32_t code) {
    // These are the codes FormatCalendar prints day first; the two lists must be changed together
    // for a printed date to be read in the same order.
    if ((code >= 51 && code <= 55) || (code >= 67 && code <= 69)) return 1;
    if (code >= 70 && code <= 72) return 2;
    return 0;
}

uint16_t QnCurrentYear() {
    uint16_t year = gCurrentYear.load();
    if (year != 0) return year;
    pl::FILETIME ft;
    pl::GetSystemTimeAsFileTime(&ft);
    int64_t hundredNs = (int64_t(ft.dwHighDateTime) << 32) | ft.dwLowDateTime;
    // The file time counts units of 100 ns, 10,000,000 to a second; the epoch is subtracted first
    // to get Unix time.
    time_t seconds = time_t((hundredNs - pl::kFileTimeUnixEpoch) / 10000000);
    struct tm local {};
    int32_t found = 0;
    if (localtime_r(&seconds, &local) != nullptr) found = local.tm_year + 1900;
    // found is still 0 when the local time could not be obtained, so this also supplies the
    // fallback year.
    if (found < 1988) found = 1988;
    if (found > 65535) found = 65535;
    // Concurrent first uses store the same value; the first store wins.
    uint16_t expected = 0;
    gCurrentYear.compare_exchange_strong(expected, uint16_t(found));
    // The cache is read again so that a thread whose exchange failed returns the stored year and
    // not its own.
    return gCurrentYear.load();
}

void QnSetCurrentYear(uint16_t year) {
    gCurrentYear.store(year);
}

// Collects up to three numbers into month, day and year slots, then fills in or widens the year,
// checks the ranges and adds an optional time. With order 0, "3/15/1995 12:00" gives the day
// number of 15 March 1995 plus 0.5.
bool ParseDateA(const char* text, double* day, int32_t code) {
    if (text == nullptr || day == nullptr) return false;
    int32_t kind = QnDateOrderKind(code);
    // Field slots: 0 month, 1 day, 2 year; the order kind picks which
    // number goes where.
    static constexpr int kSlots[3][3] = {{0, 1, 2}, {1, 0, 2}, {2, 0, 1}};
    uint16_t fields[3] = {0, 0, 0};
    uint16_t current = 0;
    int separators = 0;
    bool sawSlash = false, sawDash = false, sawDigit = false, lastWasDigit = false;
    double timeFraction = 0;
    const char* p = text;
    while (*p == ' ')
        ++p;
    for (; *p != 0; ++p) {
        char c = *p;
        if (IsDigit(c)) {
            current = uint16_t(current * 10 + (c - '0'));
            sawDigit = lastWasDigit = true;
        } else if (c == '/' || c == '-') {
            if (!sawDigit || separators == 2) return false;
            (c == '/' ? sawSlash : sawDash) = true;
            // One text may use slashes or dashes, not both, since a dash also affects the field
            // order below.
            if (sawSlash && sawDash) return false;
            fields[kSlots[kind][separators]] = current;
            current = 0;
            ++separators;
            lastWasDigit = false;
        } else if (c == ' ' && lastWasDigit) {
            // ParseTimeA takes everything that is left, so the loop ends here; a bad time rejects
            // the whole date.
            if (!ParseTimeA(p, &timeFraction)) return false;
            break;
        } else {
            return false;
        }
    }
    if (!sawDigit) return false;
    // The last number has no separator after it and is stored here.
    fields[kSlots[kind][separators]] = current;
    uint16_t month = fields[0], dayOfMonth = fields[1];
    uint32_t year = fields[2];
    // Dashes call for year first even when the code does not. Under order 0, "1995-03-15" lands as
    // month 1995, day 3, year 15, and the rotation turns that into month 3, day 15, year 1995. The
    // check on 1900 demands a full year, so "3-15-95" is rejected.
    if (sawDash && kind != 2) {
        uint16_t oldMonth = month;
        month = dayOfMonth;
        dayOfMonth = uint16_t(year);
        year = oldMonth;
        if (year < 1900) return false;
    }
    // A single number is not a date.
    if (separators == 0) return false;
    if (separators == 1) {
        year = QnCurrentYear();
    } else {
        if ((year >= 100 && year <= 1899) || year > 2078) return false;
        if (year <= 99) {
            int32_t cache = QnCurrentYear();
            // Places a two-digit year between 50 years before and 49 after the cached year. With
            // 2024 cached, 95 gives 2221 % 100...
            int32_t offset = ((int32_t(year) + 2150 - cache) % 100 + 100) % 100;
            year = uint32_t(cache + offset - 50);
        }
    }
    if (month < 1 || month > 12) return false;
    // The month check above must come first, because MonthLength uses the month as an index.
    if (dayOfMonth < 1 || dayOfMonth > MonthLength(month, year)) return false;
    // A two-digit year near a very high cached year can pass 65535; without this check the cast
    // below would wrap it.
    if (year > 65535) return false;
    *day = SerialDayNumber(dayOfMonth, month, uint16_t(year)) + timeFraction;
    return true;
}

bool TextToBoolA(const char* text, bool* out) {
    return TextToBool(text, kTrueWords, kFalseWords, QnCompareNoCase, out);
}

bool TextToDoubleA(const char* text, double* out) {
    return ParseNumberA(text, out);
}

bool TextToDateA(const char* text, double* out) {
    // Elapsed time is tried first, so "12:30" is 12 minutes 30 seconds and blank text is 0.
    // Slashes and dashes make ParseElapsedA fail without touching out, and the text is then read
    // as a month-first date.
    return ParseElapsedA(text, out) || ParseDateA(text, out, 0);
}

bool TextToBoolW(const char16_t* text, bool* out) {
    return TextToBool(text, kTrueWordsW, kFalseWordsW, QnCompareNoCaseW, out);
}

bool TextToDoubleW(const char16_t* text, double* out) {
    char narrow[32];
    // The narrow buffer is complete only when the conversion succeeds, so the order of the two
    // calls matters.
    return WideToNarrow31(text, narrow) && TextToDoubleA(narrow, out);
}

bool TextToDateW(const char16_t* text, double* out) {
    char narrow[32];
    return WideToNarrow31(text, narrow) && TextToDateA(narrow, out);
}

int32_t QnCompareNoCase(const char* a, const char* b) {
    if (a == nullptr) a = "";
    if (b == nullptr) b = "";
    for (;; ++a, ++b) {
        int32_t ca = uint8_t(QnFoldLower(*a)), cb = uint8_t(QnFoldLower(*b));
        // Ends at the first difference or at a shared terminator. A shorter text differs at its
        // end: "yes" against "yesterday" gives 0 - 116. Folding goes through uint8_t so that
        // characters from 128 up sort after ASCII.
        if (ca != cb || ca == 0) return ca - cb;
    }
}

int32_t QnCompareNoCaseW(const char16_t* a, const char16_t* b) {
    if (a == nullptr) a = u"";
    if (b == nullptr) b = u"";
    for (;; ++a, ++b) {
        // The 16-bit units are compared as they stand, without combining surrogate pairs.
        int32_t ca = QnFoldLowerW(*a), cb = QnFoldLowerW(*b);
        if (ca != cb || ca == 0) return ca - cb;
    }
}
