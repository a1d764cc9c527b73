// The thread manager's mutexes, as external code calls them.
//
// The thread manager: the table of every thread the engine knows, the five
// priority classes, and the three synchronisation objects every module uses:
//
//   ThMutex     a lock (not recursive, no owner; any thread may release it)
//   ThEvent     an auto-reset signal whose fast path avoids the kernel while
//               nobody waits
//   ThTmoEvent  a sleep until a settable millisecond time
//
// A null ThMutex is accepted by acquire, release and destroy and does nothing,
// so modules may run their locking code before their mutex exists.
#pragma once

#include <cstddef>

#include "qxexport.h"
#include "qxtypes.h"

struct ThMutexRec;
using ThMutex = ThMutexRec*;

extern "C" {
QX_EXPORT MgErr ThMutexCreate(ThMutex* out, const char* name);
QX_EXPORT void ThMutexDestroy(ThMutex m);
QX_EXPORT void ThMutexAcquire(ThMutex m);
QX_EXPORT void ThMutexRelease(ThMutex m);
}
