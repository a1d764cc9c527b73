// The application's memory accounting and reclaiming: the sizes of the
// handles a value holds (the VI Server's memory properties and the probes
// ask for them) and the memory reclaimer, which frees the handles held in
// the data of idle VIs when an allocation fails.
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

// The memory reclaimer: frees the handles held in the data spaces of idle VIs
// (not while a host connection owns the front panels) and answers the bytes
// freed. When nothing could be freed the failure is recorded with size and
// the zone's failure tag, and with mode 1 the user is alerted. Main thread.
int32 ReclaimMemory(int32 size, int32 mode);
// Whether a host connection owns the front panels (the reclaimer leaves the
// data alone then); null: none does.
using AppHostOwnsPanelsProc = bool (*)();
void AppSetHostOwnsPanelsProc(AppHostOwnsPanelsProc proc);
