// The compatibility routine table's publication (the table and its lookup
// are in compattable_slots.cpp; the routines only the table holds and the
// withdrawal are vi/compattable.h).
#pragma once

#include "qxtypes.h"

// Checks the end marker of the compiled-code callback table (a wrong marker
// ends the engine at the fatal severity) and then publishes the
// compatibility table (ExtCodeSetQXRTTable). Idempotent; 0 when the table is
// sound.
MgErr CheckCallbackTable();
