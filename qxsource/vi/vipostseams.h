// The posting of work for the event loop (viopen.cpp, VIPostProc). The least
// table is the real service: a procedure event, or the module's own queue
// until the event queue exists; nothing installs another, a test that counts
// or refuses the loader's posts puts its table in for a while
// (tests/support/seam_scope.h).
#pragma once

#include "qxseams.h"
#include "qxsource/vi/viopen.h"
#include "qxtypes.h"

struct VIPostSeams {
    MgErr (*post)(VIPostedProc proc, void* arg);
};
extern const VIPostSeams kVIPostSeamsLeast;
extern QXSeam<VIPostSeams> gVIPostSeams;
