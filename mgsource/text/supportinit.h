// Start and end of the support module: the values that string, printf,
// number and path callers share (line-end texts, the empty path and the
// not-a-path value, the special floating-point values, the process
// identifier) and the pseudo-random generator's seed and lock.
//
//     InitSupport();                       // manager start-up (also starts the time manager)
//     LStrHandle crlf = SupportCRLFText(); // owned by the module: never disposed by callers
//     FinishSupport();                     // manager exit
#pragma once

#include "mgsource/files/pathmgr.h"
#include "qxtypes.h"

// Creates the shared values in order: the time manager, the process
// identifier, the floating-point unit state and powers-of-ten table, the five
// text handles (AZ), the two paths, the special values, the decimal point,
// the random seeds and the generator's lock. 2 when a handle or path cannot
// be allocated; otherwise the decimal point's or the lock's result.
// Idempotent.
MgErr InitSupport();
// Stops the time manager, destroys the generator's lock, frees the paths and
// the text handles and clears their variables. Safe after a partial start.
void FinishSupport();
bool SupportStarted();

// The shared long strings (null before InitSupport and after FinishSupport).
LStrHandle SupportCRText();
LStrHandle SupportLFText();
LStrHandle SupportCRLFText();
LStrHandle SupportTabText();
LStrHandle SupportEmptyText();
// The empty path and the not-a-path value (null outside the start).
Path SupportEmptyPath();
Path SupportNotAPath();
// The process identifier recorded at start (temporary file names).
int32 SupportProcessId();

// The special floating-point values, by their bit patterns.
float32 SupportPosInf32();
float32 SupportNegInf32();
float64 SupportPosInf64();
float64 SupportNegInf64();
float64 SupportNaN64(); // all 64 bits set
