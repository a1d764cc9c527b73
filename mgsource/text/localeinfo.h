// Locale information of the time formats: day and month names, the AM/PM
// markers, the time and date separators and the default date and time
// formats that the "x", "X" and "c" codes stand for.
//
// The engine never reads the process locale: the information is the fixed
// English table of the time manager (TimeLocale()), gathered once into one
// immutable object. Every accessor is safe from any thread without a lock.
#pragma once

#include <string_view>

#include "qxtypes.h"

class LocaleInfo {
public:
    // Full or three-letter name of a weekday (0 = Sunday .. 6) or a month
    // (0 = January .. 11). A bad index is reported ("Bad args") and gives "".
    std::string_view DayName(int32 weekday, bool abbreviated) const;
    std::string_view MonthName(int32 month, bool abbreviated) const;
    // The AM (index 0) or PM (index 1) marker; with is24Hour the empty pair
    // used beside a 24-hour clock. A bad index is reported and gives "".
    std::string_view GetNameString(int32 pmIndex, bool is24Hour) const;
    // The default format of code 'x' (date), 'X' (time) or 'c' (time and
    // date) written in the codes of the time formats; another code is
    // reported and gives "".
    std::string_view DefaultFormat(char code) const;
    std::string_view TimeSeparator() const { return mTimeSeparator; }
    std::string_view DateSeparator() const { return mDateSeparator; }

    // Name matching for scanning: the start of text (at most len bytes) is
    // compared, ignoring ASCII case, with the full names first and the
    // abbreviations second. The index of the match (and its length in
    // *matched) or -1. A failed month match is reported.
    int32 MatchDay(const uChar* text, int32 len, int32* matched) const;
    int32 MatchMonth(const uChar* text, int32 len, int32* matched) const;
    // 0 for AM, 1 for PM, -1 when neither starts the text.
    int32 MatchMarker(const uChar* text, int32 len, int32* matched) const;

    LocaleInfo();

private:
    const char* mDays[7];
    const char* mDayAbbrevs[7];
    const char* mMonths[12];
    const char* mMonthAbbrevs[12];
    const char* mMarkers[2];
    const char* mTimeSeparator;
    const char* mDateSeparator;
};

// The one locale object, built on first use and never changed afterwards.
const LocaleInfo* GetLocaleInfoObj();
