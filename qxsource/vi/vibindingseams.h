// The front-panel publishing bindings a VI carries: the loader hands the
// stored table (the bytes of the VI's 'TlEL' resource) to them once the VI's
// data space and code are ready, and the VI's disposal lets them go. The
// bindings belong to the publishing client's engine side, above this floor,
// so both calls go through gVIBindingSeams. Main thread only.
#pragma once

#include "qxseams.h"
#include "qxtypes.h"

class VIRec;

struct VIBindingSeams {
    // Reads the stored table into vi->fptlBindings and makes its bindings; a
    // table that does not fit its bytes exactly leaves the VI without.
    void (*load)(VIRec* vi, const uChar* stored, int32 size);
    // Disconnects and destroys the VI's bindings; vi->fptlBindings is null.
    void (*dispose)(VIRec* vi);
};
// Least table: no publishing client, the VI keeps no bindings.
extern QXSeam<VIBindingSeams> gVIBindingSeams;
