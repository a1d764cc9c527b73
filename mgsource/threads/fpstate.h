// The floating-point unit's state every thread of the engine starts with:
// the thread manager sets it first in each thread it creates, and the
// numeric code (mgsource/text/fpu.h) relies on it.
#pragma once

#include "qxtypes.h"

// All exceptions masked, 64-bit precision, round to nearest.
constexpr uInt16 kFpControlWord = 0x37F;

// Resets the calling thread's unit and loads kFpControlWord. Run it at the
// start of every thread that formats or converts numbers.
void InitFPState();
