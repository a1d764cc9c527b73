// The main thread's event queue filled, from this thread, with posts that do
// nothing, until it takes no more: with this thread's heap dry for blocks as
// large as the queue's growth (qxtest::FailAllocs), no post of this
// thread's can be queued while the fillers wait; other threads' are served
// as usual. The main loop's passes run the fillers.
#pragma once

#include "qxapi/events.h"

namespace qxtest {

// The heap size from which a FailAllocs refuses: the queue's growth asks for
// more, a command's own blocks are smaller.
constexpr size_t kQueueDryFrom = 2048;

inline void DoNothingPosted(int32, int32, int32, int32) {}

// True when the queue ended full (a last post failed).
inline bool FillEventQueue() {
    constexpr int32 kMostFillers = 100000;
    for (int32 i = 0; i < kMostFillers; ++i)
        if (WPostProcEvent(&DoNothingPosted, false, 0, i, 0, 0, 0) != kMgErrNone) break;
    return WPostProcEvent(&DoNothingPosted, false, 0, -1, 0, 0, 0) != kMgErrNone;
}

} // namespace qxtest
