// The front-panel bindings' own measures (fptessline.cpp): where a binding's
// status goes on the main thread, and where the update queue finds a VI's
// table of bindings. The least table is the real service (FPTLStatusToHost;
// the VI's stored table, vi->fptlBindings); nothing installs another, a test
// that watches statuses or keeps its own table puts its table in for a while
// (tests/support/seam_scope.h).
#pragma once

#include "qxseams.h"
#include "qxsource/publishing/fptessline.h"

struct FPTLSeams {
    void (*status)(VIRec* vi, int32 controlKey, int32 state, int32 hr, const char* text);
    FPTLBindingTableHandle (*tableOf)(VIRec* vi);
};
extern const FPTLSeams kFPTLSeamsLeast;
extern QXSeam<FPTLSeams> gFPTLSeams;
