// The application's memory accounting: the sizes of the handles a value
// holds (the VI Server's memory properties and the probes ask for them).
// The memory reclaimer is qxsource/app/appreclaim.h.
#pragma once

#include "qxdata/td.h"
#include "qxtypes.h"

// Counts the handles held in data of type td (strings, paths, raw handles,
// arrays and their elements, cluster elements, fixed-count groups, the
// chosen member of a union; named wrappers are looked through) and sums
// their byte sizes. dataSize bounds the walk of the top-level value (0: the
// type's own size). handleAfterChildren only orders the walk, which the sums
// do not show. Answers 0, or 1 for a null argument; unreadable sizes and
// bad shapes are reported and counted as nothing.
MgErr DataHandlesSize(const void* data, int32 dataSize, const TD* td, int32 handleAfterChildren, int32* countOut,
                      int32* bytesOut);
