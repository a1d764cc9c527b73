// What a pass of the main loop and WQuit (window.h) ask of the host
// protocol above the manager layer: whether writes to the host are pending,
// one write step, and the disconnect of WQuit. The composition root installs
// the host protocol's table (qxseams.h).
#pragma once

#include "qxseams.h"
#include "qxtypes.h"

struct WHostSeams {
    Bool32 (*hasPendingWrites)();
    void (*writePending)();
    MgErr (*disconnect)(int32 flags);
};
// Least table: no host connection (nothing pending, nothing to write or to
// disconnect).
extern QXSeam<WHostSeams> gWHostSeams;
