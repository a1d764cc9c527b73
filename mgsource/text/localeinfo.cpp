// The locale information of the time formats.
//
// Owns the one LocaleInfo object. Its texts come from the time manager's
// fixed English table, so it is built once on first use (a function-local
// static, initialised under the C++ run time's own guard) and read without
// a lock from then on: nothing ever rebuilds it, so no reader can see it
// half-written. Reports go through the debug-report module.

#include "mgsource/text/localeinfo.h"

#include <cstring>

#include "mgsource/debug/dbgtools.h"
#include "mgsource/text/support.h"
#include "mgsource/time/timemgr.h"

namespace {

constexpr const char* kDateFormat = "%m/%d/%Y";
constexpr const char* kTimeFormat = "%H:%M:%S";
constexpr const char* kDateTimeFormat = "%H:%M:%S %m/%d/%Y";

// Length of name when it starts text (ignoring ASCII case), else 0.
int32 PrefixMatch(const char* name, const uChar* text, int32 len) {
    const int32 n = int32(std::strlen(name));
    if (n == 0 || n > len) return 0;
    for (int32 i = 0; i < n; ++i)
        if (QxToLower(uChar(name[i])) != QxToLower(text[i])) return 0;
    return n;
}

int32 MatchNames(const char* const* full, const char* const* shortNames, int32 count, const uChar* text, int32 len,
                 int32* matched) {
    if (matched) *matched = 0;
    if (!text || len <= 0) return -1;
    for (const char* const* list : {full, shortNames}) {
        for (int32 i = 0; i < count; ++i) {
            if (int32 n = PrefixMatch(list[i], text, len)) {
                if (matched) *matched = n;
                return i;
            }
        }
    }
    return -1;
}

} // namespace

LocaleInfo::LocaleInfo() {
    const TimeLocaleInfo& t = TimeLocale();
    for (int32 i = 0; i < 7; ++i) {
        mDays[i] = t.dayNames[i];
        mDayAbbrevs[i] = t.dayAbbrevs[i];
    }
    for (int32 i = 0; i < 12; ++i) {
        mMonths[i] = t.monthNames[i];
        mMonthAbbrevs[i] = t.monthAbbrevs[i];
    }
    mMarkers[0] = t.amDesignator;
    mMarkers[1] = t.pmDesignator;
    mTimeSeparator = t.timeSeparator;
    mDateSeparator = t.dateSeparator;
}

std::string_view LocaleInfo::DayName(int32 weekday, bool abbreviated) const {
    if (weekday < 0 || weekday > 6) {
        DWarnInternal("Bad args");
        return {};
    }
    return abbreviated ? mDayAbbrevs[weekday] : mDays[weekday];
}

std::string_view LocaleInfo::MonthName(int32 month, bool abbreviated) const {
    if (month < 0 || month > 11) {
        DWarnInternal("Bad args");
        return {};
    }
    return abbreviated ? mMonthAbbrevs[month] : mMonths[month];
}

std::string_view LocaleInfo::GetNameString(int32 pmIndex, bool is24Hour) const {
    if (pmIndex < 0 || pmIndex > 1) {
        DWarnInternal("Bad storage");
        return {};
    }
    return is24Hour ? std::string_view() : std::string_view(mMarkers[pmIndex]);
}

std::string_view LocaleInfo::DefaultFormat(char code) const {
    switch (code) {
    case 'x':
        return kDateFormat;
    case 'X':
        return kTimeFormat;
    case 'c':
        return kDateTimeFormat;
    default:
        DWarnInternal("Bad args");
        return {};
    }
}

int32 LocaleInfo::MatchDay(const uChar* text, int32 len, int32* matched) const {
    return MatchNames(mDays, mDayAbbrevs, 7, text, len, matched);
}

int32 LocaleInfo::MatchMonth(const uChar* text, int32 len, int32* matched) const {
    int32 found = MatchNames(mMonths, mMonthAbbrevs, 12, text, len, matched);
    if (found < 0) DWarnInternal("found == kNotAMonth: %d", int(found));
    return found;
}

int32 LocaleInfo::MatchMarker(const uChar* text, int32 len, int32* matched) const {
    return MatchNames(mMarkers, mMarkers, 2, text, len, matched);
}

const LocaleInfo* GetLocaleInfoObj() {
    static const LocaleInfo info;
    return &info;
}
