// Time, dates and ticks, as external code calls them.
//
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

#include "qxexport.h"
#include "qxtypes.h"

struct Time64;

// Local date record: 9 int32 fields in this order. The same nine fields in
// the same order as the C library's calendar record, whose month is 0-11,
// year - 1900, day of week 0-6 and day of year 0-365.
struct DateRec {
    int32 second;  // 0-59 (60 for a leap second)
    int32 minute;  // 0-59
    int32 hour;    // 0-23
    int32 day;     // day of month 1-31
    int32 month;   // 1-12
    int32 year;    // full year, e.g. 2004
    int32 weekday; // 1 = Sunday ... 7 = Saturday
    int32 yearday; // 1-366
    int32 dst;     // daylight-saving flag as the C library gives it
};
static_assert(sizeof(DateRec) == 36);
static_assert(offsetof(DateRec, month) == 16);
static_assert(offsetof(DateRec, dst) == 32);

// Seconds between 1904-01-01 and 1970-01-01.
constexpr uInt32 kUnixEpochSecs1904 = 2082844800u; // 0x7C25B080

// Size a caller's buffer for DateCStringBuf, TimeCStringBuf and ASCIITime
// texts must have; every fixed format fits.
constexpr int32 kTimeTextSize = 64;

extern "C" {

// ---- Tick ------------------------------------------------------------------

// Free-running millisecond tick (wraps after 49.7 days).
QX_EXPORT uInt32 MilliSecs(void);
// a - b as int32: above 0 when a is later than b (valid while the two are
// less than 2^31 ms apart), across the wrap.
QX_EXPORT int32 MillisecCmp(uInt32 a, uInt32 b);
// The same tick for external code: GetTickCount, _GetTickCount@0 and
// _EMBQXTickCount@0 (the loader strips the stdcall decoration).
QX_EXPORT QX_STDCALL uInt32 GetTickCount(void);
QX_EXPORT QX_STDCALL uInt32 EMBQXTickCount(void);

// ---- Seconds and dates -------------------------------------------------------

// The current time as whole seconds since 1904.
QX_EXPORT uInt32 TimeInSecs(void);
// Seconds since 1904 to a local date record (all zero when the time cannot
// be converted).
QX_EXPORT void SecsToDate(uInt32 secs, DateRec* d);
QX_EXPORT DateRec* SecsToDateRec(uInt32 secs, DateRec* d);
// A local date record to seconds since 1904; an invalid day of the month is
// corrected first (31 April is 30 April). Times before 1904 give 0, times
// after 2040-02-06 give 0xFFFFFFFF.
QX_EXPORT uInt32 DateToSecs(const DateRec* d);

// Hooks between standard and local time bases; they change nothing.
QX_EXPORT void StdToT(uInt32* secs);
QX_EXPORT void TToStd(uInt32* secs);

// ---- Texts -------------------------------------------------------------------
//
// The returned texts live in buffers of the calling thread: each call on a
// thread overwrites that thread's previous text of the same kind, and calls
// on other threads never do.

// Date text: format 0 "M/d/yy", 1 "dddd', 'MMMM' 'd', 'yyyy", 2 the same
// with three-letter names; other values are clamped to 0..2 (3 is 0).
QX_EXPORT const char* DateCString(uInt32 secs, int32 format);
// Time text "h:mm" or "h:mm:ss", a blank and "AM" or "PM".
QX_EXPORT const char* TimeCString(uInt32 secs, Bool32 withSeconds);
// Date text (format 2), a blank and the time text with seconds.
QX_EXPORT const char* ASCIITime(uInt32 secs);
// The same into a caller's buffer of at least kTimeTextSize bytes; they
// return buf.
QX_EXPORT char* DateCStringBuf(uInt32 secs, int32 format, char* buf);
QX_EXPORT char* TimeCStringBuf(uInt32 secs, Bool32 withSeconds, char* buf);

// ---- Time64 (100-ns units, high word first) ---------------------------------

QX_EXPORT void Time64Clear(Time64* t);
QX_EXPORT void Time64Add(const Time64* a, const Time64* b, Time64* out);
QX_EXPORT void Time64Sub(const Time64* a, const Time64* b, Time64* out);
// -1, 0 or 1, comparing the high words first (unsigned).
QX_EXPORT int32 Time64Cmp(const Time64* a, const Time64* b);
// (high * 2^32 + low) * 10^-7 seconds.
QX_EXPORT float64 Time64ToSecs(const Time64* t);

// ---- Scanning ----------------------------------------------------------------

// Scans a date ('x'), a time ('X') or a date then a time ('c') in the
// locale's short date and time formats from *text (not beyond end) and
// advances *text. The fields found are written into *d in the C library's
// calendar form (month 0-11, year - 1900, day of week 0-6); the others are
// left as they were, so the caller presets them. Returns the number of
// characters consumed; 0 means failure (nothing usable, "S" in a format, a
// year before 1903, an unknown code).
QX_EXPORT int32 ScanLocaleDateTime(const char** text, const char* end, DateRec* d, int32 code);

} // extern "C"
