// The networking library's value text conversions: the readers that turn
// texts into Booleans, numbers, elapsed times, times of day and dates, and
// the formatter that turns a number into text under a format code 0 to 73.
//
// Dates are serial day numbers: day 1 is 1 January 1900, every fourth year
// from 1900 is a leap year (so 29 February 1900 is day 60), and the fraction
// is the time of day. Calendar fields are defined for days 0 to 65535 (years
// 1900 to 2079); other day numbers are taken modulo 65536.
//
// Case folding and the narrow/wide conversion use fixed rules (A-Z folding;
// a wide character has a narrow form only below 256), never the process
// locale.
#pragma once

#include <cstdint>

// The calendar fields of a serial day number.
struct QnSerialDate {
    uint16_t year;
    uint16_t dayOfYear;
    uint16_t month;
    uint16_t day;
    uint16_t weekday; // 1 Sunday .. 7 Saturday (from 1 March 1900)
    uint16_t hour;
    uint16_t minute;
    uint16_t second;
    uint16_t millisecond;
    uint16_t monthLength;
    uint16_t yearLength;
};

// Highest format code; codes outside 0..kQnFormatCodeMax are treated as 0.
constexpr int32_t kQnFormatCodeMax = 73;

// Formats value under code into buffer (size bytes, always terminated):
// characters written, or the negated number of asterisks when the text did
// not fit; 0 without writing for a null buffer or size 0. NaN and the
// infinities print as the C library's "%G" forms under codes 0 to 34 and get
// the overflow fill under every code that needs an integer or calendar
// field (35 to 73). Elapsed codes (35 to 43) print a negative value as "-"
// and its magnitude; hexadecimal codes (56 to 63) print the integer part's
// low 32 bits in two's complement.
int32_t FormatVarData(double value, int32_t code, char* buffer, int32_t size);
// Writes min(size, 16) - 1 asterisks and a terminator; returns their negated
// count (0 for a null buffer or a size below 1).
int32_t FormatOverflowFill(char* buffer, int32_t size);

// The calendar fields of a day number. Day numbers outside 0..65535 are
// taken modulo 65536 (negative ones too: -1 is day 65535); the time of day
// is the value's distance above its floor, so -0.25 is 18:00 on day 65535.
// NaN and the infinities give the fields of day 0.
QnSerialDate SplitSerialDate(double value);
// The serial day number of a calendar date (no range check).
int32_t SerialDayNumber(uint16_t day, uint16_t month, uint16_t year);

// Readers: true when the text is accepted, with the result in out; false
// (out left alone) otherwise. A null text is rejected.
bool ParseNumberA(const char* text, double* out);
bool ParseElapsedA(const char* text, double* days);
bool ParseTimeA(const char* text, double* fraction);
// code selects the order of the date's fields (see QnDateOrderKind).
bool ParseDateA(const char* text, double* day, int32_t code);
// 0 month-day-year, 1 day-month-year, 2 year-month-day.
int32_t QnDateOrderKind(int32_t code);

bool TextToBoolA(const char* text, bool* out);
bool TextToDoubleA(const char* text, double* out);
bool TextToDateA(const char* text, double* out);
bool TextToBoolW(const char16_t* text, bool* out);
bool TextToDoubleW(const char16_t* text, double* out);
bool TextToDateW(const char16_t* text, double* out);

// The current-year cache that two-digit years are read around: 0 until the
// date reader first needs it, then the local year (at least 1988), fixed for
// the life of the process. QnCurrentYear fills it when empty and returns it.
uint16_t QnCurrentYear();
// Test hook: sets the cache (0 empties it, so the next use reads the clock).
void QnSetCurrentYear(uint16_t year);

// Fixed A-Z case folding of the library's texts.
inline char QnFoldLower(char c) {
    return (c >= 'A' && c <= 'Z') ? char(c - 'A' + 'a') : c;
}
inline char QnFoldUpper(char c) {
    return (c >= 'a' && c <= 'z') ? char(c - 'a' + 'A') : c;
}
inline char16_t QnFoldLowerW(char16_t c) {
    return (c >= u'A' && c <= u'Z') ? char16_t(c - u'A' + u'a') : c;
}
// Case-insensitive comparisons over the folded characters as unsigned
// values: negative, 0 or positive. Null counts as the empty text.
int32_t QnCompareNoCase(const char* a, const char* b);
int32_t QnCompareNoCaseW(const char16_t* a, const char16_t* b);
