// The scoped lock of the hot paths (subVI entrance and exit, reference
// look-ups). ThMutexLock itself takes a free mutex inline now; the name stays
// for the callers that asked for the inline step explicitly.
#pragma once

#include "mgsource/threads/thread.h"

using ThMutexFastLock = ThMutexLock;
