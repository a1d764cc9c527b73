// ThMutexAcquire and ThMutexRelease with the uncontended case inline, for
// the hot paths (subVI entrance and exit, reference look-ups): a free mutex
// taken, a mutex nobody waits for freed, exactly as their first step does.
// Release builds only, which record no holder; everything else goes to them.
#pragma once

#include "mgsource/thread.h"

inline void ThMutexEnter(ThMutex m) {
#ifdef NDEBUG
    int32 c = -1;
    if (m && __atomic_compare_exchange_n(&m->count, &c, 0, false, __ATOMIC_ACQ_REL, __ATOMIC_RELAXED)) return;
#endif
    ThMutexAcquire(m);
}

inline void ThMutexLeave(ThMutex m) {
#ifdef NDEBUG
    int32 c = 0;
    if (m && __atomic_compare_exchange_n(&m->count, &c, -1, false, __ATOMIC_ACQ_REL, __ATOMIC_RELAXED)) return;
#endif
    ThMutexRelease(m);
}

// Holds a ThMutex for the lifetime of the object (null accepted), as
// ThMutexLock does.
class ThMutexFastLock {
public:
    explicit ThMutexFastLock(ThMutex m) : mMutex(m) { ThMutexEnter(mMutex); }
    ~ThMutexFastLock() { ThMutexLeave(mMutex); }
    ThMutexFastLock(const ThMutexFastLock&) = delete;
    ThMutexFastLock& operator=(const ThMutexFastLock&) = delete;

private:
    ThMutex mMutex;
};
