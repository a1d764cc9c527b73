// The seam of copy with conversion toward the execution system's table of
// event codes: an enum copied from an old event-type enum into the current
// one is translated through it.
#pragma once

#include "qxseams.h"
#include "qxtypes.h"

struct EventCodeSeams {
    // The current event-type value of an old one (0 to 32) into *out, and
    // returned; beyond, reported and 0.
    int32 (*translate)(int32 oldValue, int32* out);
};
// Least table: the identity on 0 to 32 (reported and 0 beyond).
extern QXSeam<EventCodeSeams> gEventCodeSeams;

// The old value translated through the table in force; out may be null.
int32 EventCodeTranslate(int32 oldValue, int32* out);
