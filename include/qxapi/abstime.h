// Timestamps (AbsTime), as external code calls them.
//
// Timestamps: AbsTime (64.64 fixed-point seconds since 1904 UTC) and its
// conversions to doubles, FILETIME (100-ns units since 1601) and local dates.
//
// Supported range of the local-date and pinning conversions: 0 (1904-01-01
// 00:00:00 UTC) to 2082844800 + 2147483647 seconds with a zero fraction
// (2038-01-19 03:14:07 UTC).
#pragma once

#include "KQTime/AbsTime.h"
#include "qxapi/timemgr.h"
#include "qxexport.h"
#include "qxtypes.h"

// A FILETIME as external code passes it: 100-ns units since 1601-01-01 UTC,
// low word first.
struct QXFileTime {
    uInt32 low;
    uInt32 high;
};
static_assert(sizeof(QXFileTime) == 8);

// The 1904 epoch as a FILETIME: 100-ns units between 1601-01-01 and
// 1904-01-01.
constexpr uInt64 kFileTime1904 = 0x0153B281E0FB4000ull; // 95616288000000000

// Largest supported AbsTime, in whole seconds.
constexpr int64 kAbsTimeMaxSecs = int64(kUnixEpochSecs1904) + 2147483647;

extern "C" {

// Seconds since 1904 to a timestamp and back (defined by the manager layer,
// mgsource/time/KQTime.cpp). From a double: the magnitude
// truncated to 2^-64 s, then the sign applied; infinity, NaN and magnitudes
// of 2^63 s and more give the largest or the smallest timestamp by sign.
QX_EXPORT void AbsTimeFromDouble(float64 secs, AbsTime* out);
// To a double: the magnitude's words weighted 2^-64, 2^-32, 1, 2^32 summed
// in extended precision, the sign applied, rounded once.
QX_EXPORT float64 AbsTimeToDouble(const AbsTime* t);

// The current UTC time.
QX_EXPORT void AbsTimeNow(AbsTime* out);
// The current time as seconds since 1904.
QX_EXPORT void GetFloat64Time(float64* out);

// FILETIME to timestamp: (ft - 1904 epoch) * 10^-7 seconds, through a double.
QX_EXPORT void FileTimeToAbsTime(const QXFileTime* ft, AbsTime* out);
// Timestamp to FILETIME: the 64.64 value * 10^7 in 128-bit arithmetic,
// rounded to the nearest unit, plus
// the 1904 epoch (negative values negated before and after); results outside
// the FILETIME range are pinned to 0 or the largest FILETIME.
QX_EXPORT void AbsTimeToFileTime(const AbsTime* t, QXFileTime* out);
// FILETIME to seconds since 1904.
QX_EXPORT float64 FileTimeToSecs(const QXFileTime* ft);
// Seconds since 1904 to FILETIME; infinite or NaN gives the largest or
// smallest FILETIME by sign, as do values outside its range.
QX_EXPORT void SecsToWin32FileTime(float64 secs, QXFileTime* out);

// Replaces a time outside the supported range by the nearer limit; true when
// it changed something.
QX_EXPORT Bool32 AbsTimePinToRange(AbsTime* t);

// Local calendar fields of a timestamp and its fractional seconds (0 <=
// fraction < 1); false (fields zero) when the C library cannot convert it.
QX_EXPORT Bool32 AbsTimeToLocalDate(const AbsTime* t, DateRec* d, float64* fraction);
// The reverse; kMgErrArg when the fields describe no representable time.
QX_EXPORT MgErr LocalDateToAbsTime(const DateRec* d, float64 fraction, AbsTime* out);

} // extern "C"

extern "C" {
// Takes the first %<...>T specifier of format, scans text from *pos (a byte
// offset, advanced) into *out. kMgErrArg for bad arguments, a format without
// a T specifier, or text that does not scan.
QX_EXPORT MgErr TextToAbsTimeFromY(LStrHandle format, LStrHandle text, int32* pos, AbsTime* out);
}
