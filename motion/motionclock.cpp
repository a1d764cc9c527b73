// The waits' clock (motionclock.h).

#include "motion/motionclock.h"

#include <errno.h>
#include <time.h>

#include "motion/motionobjects.h"
#include "motion/motionstatus.h"
#include "motion/outside.h"

// Supplies time and sleep to the library's waits, preferring the bound imports over the host's
// calls; the narrowing to 32 bits gives the host clock its wrap.
uInt32 MotionTimeMs() {
    if (auto now = QXMotionImports().mTimeGetTime) return now();
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return uInt32(uInt64(ts.tv_sec) * 1000u + uInt64(ts.tv_nsec) / 1000000u);
}

void MotionSleepUnlocked(uInt32 ms) {
    CMotionStatus& status = MotionStatus();
    int32 mine = status.Peek();
    // Taken while the lock is held: detach changes the bindings under it.
    auto sleep = QXMotionImports().mSleep;
    {
        QXMotionUnlocked unlocked;
        if (sleep) {
            sleep(ms);
        } else {
            timespec ts{time_t(ms / 1000u), long(ms % 1000u) * 1000000L};
            // nanosleep writes the unslept remainder back into ts, so an interrupted sleep resumes
            // and does not start over.
            while (nanosleep(&ts, &ts) != 0 && errno == EINTR) {
            }
        }
    }
    // Runs after the inner block has retaken the lock.
    status.Set(mine);
}
