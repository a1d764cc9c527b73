// The calling thread's user words in one call, for look-ups on every hot path
// (the execution context of the calling thread).
#pragma once

#include "mgsource/threads/thread.h"
#include "qxtypes.h"

// The calling thread's user data word when its user value word is value, else
// null (also before ThInit and for a thread without a record): ThThreadSelf
// and ThThreadGetInfo in one call.
void* QXThreadSelfData(int32 value);

// The thread manager's words QXThreadSelfData reads: the calling thread's
// record, and the "gCreateThread" mutex, which exists exactly while the
// manager is started (ThIsInitialised).
namespace qxth {
extern __thread ThThread tSelf;
extern ThMutex gCreateThread;
} // namespace qxth

// QXThreadSelfData in the caller's own code, for the hottest callers.
inline void* QXThreadSelfDataInLine(int32 value) {
    if (!__atomic_load_n(&qxth::gCreateThread, __ATOMIC_RELAXED)) return nullptr;
    const ThThread t = qxth::tSelf;
    return t && t->userValue == value ? t->userData : nullptr;
}
