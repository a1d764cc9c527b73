// The time manager: the millisecond tick, seconds since 1904, local date
// records, date and time texts and the Time64 helpers. Timestamps (AbsTime)
// and FILETIME conversions are in KQTime.h.
//
//   tick        uInt32 milliseconds, wraps; compare with MillisecCmp
//   secs        uInt32 seconds since 1904-01-01 00:00 UTC
//   DateRec     local calendar fields (month 1-12, full year, Sunday = 1)
//
// Local time follows the TZ variable (a POSIX TZ text needs no zone
// database); the names of days and months and the AM/PM designators come
// from a fixed English table, never from the process locale.
#pragma once

#include <cstddef>

#include "qxapi/timemgr.h"
#include "qxexport.h"
#include "qxtypes.h"

struct Time64; // thread.h

// Formatters behind the texts. WinDateCString walks a date format text
// (quotes, M..MMMM, d..dddd, y..yyyy) and appends to buf; WinTimeCString
// appends the time text. Both keep the text within size bytes (with its
// NUL) and leave buf unchanged, after a DWarn, when the time cannot be
// converted.
char* WinDateCString(uInt32 secs, const char* format, char* buf, int32 size);
char* WinTimeCString(uInt32 secs, Bool32 withSeconds, char* buf, int32 size);

// The fixed English locale table the texts and the scanner use.
struct TimeLocaleInfo {
    const char* shortDate;     // "M/d/yyyy"
    const char* dateSeparator; // "/"
    const char* timeFormat;    // "h:mm:ss tt"
    const char* timeSeparator; // ":"
    const char* amDesignator;  // "AM"
    const char* pmDesignator;  // "PM"
    const char* dayNames[7];   // Sunday first
    const char* dayAbbrevs[7];
    const char* monthNames[12];
    const char* monthAbbrevs[12];
};
const TimeLocaleInfo& TimeLocale();

// Local-time conversion of seconds since 1970 (64-bit) under
// "gLocalTimeRights"; false when the C library cannot convert the time.
bool LocalDateFromUnix(int64 unixSecs, DateRec* d);
// The reverse (after correcting an invalid day of the month); false when the
// fields describe no representable time.
bool UnixFromLocalDate(const DateRec* d, int64* unixSecs);

// Start and end (the support module's start-up and shutdown call them);
// idempotent. TimeMgrInit creates "gLocalTimeRights" and builds date format 2.
MgErr TimeMgrInit();
void TimeMgrExit();
// The date format text of DateCString's format 0..2.
const char* TimeDateFormat(int32 format);
