// CallInstrument: a VI called by path with named parameters from external
// code, on the calling thread.
#pragma once

#include "qxapi/paths.h"
#include "qxexport.h"
#include "qxtypes.h"

class VIRec;
struct TD;

// One named parameter: terminal name, the caller's type and value.
struct CallInstrumentParam {
    ConstPStr name;
    const TD* td;
    void* value;
};
static_assert(sizeof(CallInstrumentParam) == 12);

extern "C" {
// params: nInputs input records followed by nOutputs output records.
QX_EXPORT MgErr CallInstrument(Path viPath, Bool32 showPanel, int32 nInputs, int32 nOutputs,
                               const CallInstrumentParam* params);
}
