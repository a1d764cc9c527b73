// Timestamps: AbsTime (64.64 fixed-point seconds since 1904 UTC) and its
// conversions to doubles, FILETIME (100-ns units since 1601) and local dates.
//
// Supported range of the local-date and pinning conversions: 0 (1904-01-01
// 00:00:00 UTC) to 2082844800 + 2147483647 seconds with a zero fraction
// (2038-01-19 03:14:07 UTC).
#pragma once

#include "qxexport.h"
#include "qxtypes.h"

#include "KQTime/AbsTime.h"
#include "mgsource/time/timemgr.h"
#include "platform/win32.h"
#include "qxapi/abstime.h"
