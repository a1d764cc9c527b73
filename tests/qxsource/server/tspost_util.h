// Requests that the TCP VI Server posts to the main loop (WPostProcEvent):
// they wait in the engine's event queue until the test's pump runs them.
#pragma once

#include "qxapi/window.h"

namespace qxtest::tspost {

// Runs the events queued now (those they post wait for the next call).
inline void RunPosted() {
    WDispatchPendingEvents();
}

} // namespace qxtest::tspost
