// The millisecond clock of the library's waits: the timer and Sleep bound
// from the engine's exports (outside.h), or, where the engine offers none,
// the host's monotonic clock and sleep, so a wait always ends.
#pragma once

#include "qxtypes.h"

// Milliseconds on a clock that wraps at 2^32; differences are taken
// unsigned.
uInt32 MotionTimeMs();
// Sleeps ms with the library's lock released (the caller's depth of it is
// taken again before it returns). The error slot is the caller's again on
// return: what other callers left in it meanwhile is not seen.
void MotionSleepUnlocked(uInt32 ms);
