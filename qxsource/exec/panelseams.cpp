// The execution system's table of front-panel calls (panelseams.h) and its
// least table: a target without front panels.
#include "qxsource/exec/panelseams.h"

namespace {

const ExecPanelSeams kExecPanelLeast = {
    [](QXDataSpaceHeader*) -> MgErr { return kMgErrNone; },
    [](UHandle, VIRec*) {},
    [](QXDataSpaceHeader*) -> int32 { return 0; },
    [](QXDataSpaceHeader*, int32) -> int32 { return -1; },
    [](QXDataSpaceHeader*, int32, const void*, int32) -> MgErr { return kMgErrNone; },
    [](QXDataSpaceHeader*, int32, void*, int32) -> MgErr { return kMgErrNone; },
    [](QXDataSpaceHeader*) {},
    [](VIRec*) -> MgErr { return kMgErrNone; },
    [](VIRec*, bool) {},
    [](QXDataSpaceHeader*, void*, bool) {},
    [](VIRec*) { return false; },
    [](QXDataSpaceHeader*) -> void* { return nullptr; },
    [](VIRec*) { return false; },
    [](VIRec*, int32) -> MgErr { return kMgErrArg; },
};

} // namespace

constinit QXSeam<ExecPanelSeams> gExecPanelSeams{&kExecPanelLeast};
