// The calling thread's user words in one call, for look-ups on every hot path
// (the execution context of the calling thread).
#pragma once

#include "qxtypes.h"

// The calling thread's user data word when its user value word is value, else
// null (also before ThInit and for a thread without a record): ThThreadSelf
// and ThThreadGetInfo in one call.
void* QXThreadSelfData(int32 value);
