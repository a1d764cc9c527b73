// A ThMutex made on first use and kept for the life of the process, for the
// host protocol's modules whose locks must exist before (and after) their
// init and uninit: posters and exports may come from any thread at any time.
// Two threads racing to make it agree on one; the loser's is destroyed.
#pragma once

#include <atomic>

#include "mgsource/threads/thread.h"

// The mutex in slot, made under name when the slot is empty; null only when
// it cannot be made.
inline ThMutex RQXLockOnce(std::atomic<ThMutex>* slot, const char* name) {
    ThMutex m = slot->load(std::memory_order_acquire);
    if (m) return m;
    ThMutex made = nullptr;
    if (ThMutexCreate(&made, name) != kMgErrNone) return nullptr;
    ThMutex expected = nullptr;
    if (!slot->compare_exchange_strong(expected, made)) {
        ThMutexDestroy(made);
        return expected;
    }
    return made;
}
