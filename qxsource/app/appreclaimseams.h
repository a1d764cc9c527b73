// Whether a host connection owns the front panels, which the memory
// reclaimer (appreclaim.cpp) asks before it frees the data of idle VIs.
// Least table: none does; the host protocol keeps no such ownership on this
// target, so nothing installs another, and a test that checks the reclaimer
// leaves owned data alone puts its table in for a while
// (tests/support/seam_scope.h).
#pragma once

#include "qxseams.h"

struct AppReclaimSeams {
    bool (*hostOwnsPanels)();
};
extern QXSeam<AppReclaimSeams> gAppReclaimSeams;
