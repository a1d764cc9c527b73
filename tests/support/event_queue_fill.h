// The main thread's event queue filled to its capacity, so that the next post
// must grow it: with the growth refused (qxtest::FailAllocs of
// EventQueueGrowthSize() and more), a post fails.
#pragma once

#include <cstddef>

#include "mgsource/main/eventq.h"
#include "qxtypes.h"

namespace qxtest {

inline void PostedNothing(int32, int32, int32, int32) {}

// Posts procedures that do nothing until the queue has grown once and is
// full again; its capacity then, 0 when it did not grow or a post failed.
inline int32 FillEventQueue() {
    const int32 capacity = WEventQueueCapacity();
    for (int32 i = 0; i < 4 * capacity && WEventQueueCapacity() == capacity; ++i)
        if (WPostProcEvent(&PostedNothing, 0, 0, 0, 0, 0, 0) != kMgErrNone) return 0;
    if (WEventQueueCapacity() <= capacity) return 0;
    for (int32 i = capacity + 1; i < WEventQueueCapacity(); ++i)
        if (WPostProcEvent(&PostedNothing, 0, 0, 0, 0, 0, 0) != kMgErrNone) return 0;
    return WEventQueueCapacity();
}

// A size below that of the queue's next growth and above any small record's.
inline size_t EventQueueGrowthSize(int32 full) {
    return size_t(full) * sizeof(WEventQueueRec);
}

} // namespace qxtest
