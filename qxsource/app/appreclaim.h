// The application's memory reclaimer, which frees the handles held in the
// data of idle VIs when an allocation fails.
#pragma once

#include "qxtypes.h"

// Frees the handles held in the data spaces of idle VIs
// (not while a host connection owns the front panels) and answers the bytes
// freed. When nothing could be freed the failure is recorded with size and
// the zone's failure tag, and with mode 1 the user is alerted. Main thread.
int32 ReclaimMemory(int32 size, int32 mode);
// Whether a host connection owns them: gAppReclaimSeams (appreclaimseams.h).
