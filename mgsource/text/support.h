// String utilities of the manager layer: short strings (PStr), long strings
// (LStr in an LStrHandle), C strings, concatenated short-string lists (CPStr),
// the wildcard matcher and line-end conversion.
//
// All routines are plain procedures without state and without locks: the
// strings and handles belong to the caller. Case conversion uses fixed ASCII
// tables, never the process locale.
//
// Comparison results are the difference of the first differing bytes
// (unsigned, or case-folded), else the difference of the lengths; 0 means
// equal. Long strings created here live in the DS zone unless a routine takes
// a zone flag (non-zero: AZ zone, zero: DS zone).
#pragma once

#include "qxapi/strings.h"
#include "qxexport.h"
#include "qxtypes.h"

// Upper and lower case of one byte by the fixed ASCII rule (bytes above 127
// are left as they are).
uChar QxToUpper(uChar c);
uChar QxToLower(uChar c);

// Byte count of a long string (0 for a null handle or block).
inline int32 LStrLenH(LStrHandle h) {
    return (h && *h) ? (*h)->cnt : 0;
}
