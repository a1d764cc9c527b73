// The main thread's posted work (a released reference's destroy, a call
// deferred to the main thread), run as the main loop runs it, for the
// benchmarks that stand in for the main loop. Header-only.
#pragma once

#include <cstdint>

#include "qxapi/events.h"

namespace qxbench {

// Runs the posted procedures among the next events, at most `most` events.
inline void ServeMain(int32 most) {
    WEventRec ev{};
    for (int32 i = 0; i < most && WEventQueueGet(&ev); ++i)
        if (ev.kind == kWEvProc && ev.data[0])
            reinterpret_cast<WPostedProc>(uintptr_t(uInt32(ev.data[0])))(ev.data[1], ev.data[2], ev.data[3],
                                                                         ev.data[4]);
}

} // namespace qxbench
