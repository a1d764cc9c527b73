// What a pass of the main loop (window.h) asks of the application above the
// manager layer: its background routine, called once per pass with the
// pass's argument, and its status query (2: more background work is
// waiting, which keeps the events-pending flag set). The composition root
// installs the application's table (qxseams.h).
#pragma once

#include "qxseams.h"
#include "qxtypes.h"

struct WBackgroundSeams {
    void (*background)(int32 arg);
    int32 (*status)();
};
// Least table: no application (no background work, nothing waiting).
extern QXSeam<WBackgroundSeams> gWBackgroundSeams;
