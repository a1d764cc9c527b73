// What the VI objects (viobj.h) ask of the floors above the VI floor: the
// host protocol's part of a data space that goes, the VI Server's
// references that keep a VI and go before it, and the application's
// settings consulted when a VI object is made (qxseams.h).
#pragma once

#include "qxseams.h"
#include "qxtypes.h"

class VIRec;

struct VIObjSeams {
    // A VI's data space goes: the host forgets it (registration, run state,
    // channel) before its public link record goes.
    void (*dataSpaceGoing)(UHandle dsh);
    // VI Server references that keep the VI, other than its own.
    int32 (*viRefCount)(VIRec* vi);
    // The VI's references and object references go before it does; false
    // when their disposal gave way to another thread's disposal that waits
    // for a call on this thread, which calls on the other thread keep the
    // VI for: the VI then stays until it is disposed of again.
    bool (*disposeVIRefs)(VIRec* vi);
    // Configuration tokens 243, 251, 350 and -1 ("autoPreallocate").
    bool (*configBool)(int32 token);
    // Before the VIs of the test set go (the host's clean-up request, the
    // quit): the remote front panels' connections close, the TCP VI Server
    // stops, its clients told goodbye, and the engine's table of loaded
    // external libraries is emptied. Null: nothing to stop.
    void (*testSetGoing)();
};
// Least table: no host, no references, every token false.
extern QXSeam<VIObjSeams> gVIObjSeams;
