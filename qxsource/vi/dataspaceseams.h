// The parts of a data space and of a VI that the execution system and the
// front panels keep: VI objects (viobj.h) make and dispose data spaces and
// VIs, and let those modules set up and take down their parts.
#pragma once

#include "qxseams.h"
#include "qxtypes.h"

class VIRec;
struct QXDataSpaceHeader;

struct DataSpaceSeams {
    // The execution system: whether execution threads run (their data
    // spaces need transfer locks), a new data space's entry record, locks
    // and elements (0, or 2 when memory is short), their disposal, and the
    // debug state derived from the data space's flags.
    bool (*execMultiThreaded)();
    MgErr (*execInit)(QXDataSpaceHeader* ds, bool subroutine);
    void (*execDispose)(QXDataSpaceHeader* ds);
    void (*updateDebugState)(QXDataSpaceHeader* ds);
    // The reset of a running VI's main data space before the VI is disposed
    // of, waited for: true when the VI is idle then, false when its run
    // still goes on (the VI must not go).
    bool (*resetForDisposal)(QXDataSpaceHeader* ds);
    // The disposal of a proxy VI under its module's lock (the threads that
    // call through proxy VIs make and free them): a proxy callee by reference
    // count (atCleanUp false: only one nobody holds), any proxy VI at the
    // clean-up once no call of it is under way (waited for, bounded). True
    // when the VI went; false when it stays.
    bool (*disposeProxyVI)(VIRec* vi, bool atCleanUp);
    // At the clean-up, before a VI goes: the proxy callers whose calls run in
    // it go first, once their calls have ended (waited for, bounded). False
    // when a call through a proxy VI still runs in it (a proxy caller's run,
    // or its own call of a remote VI through a proxy callee): the VI stays.
    bool (*endProxyCallsOf)(VIRec* vi);
    // Whether a proxy VI still reaches into vi: a proxy caller in memory
    // calls it (its clones point into vi's data space), or vi's own call of
    // a remote VI through a proxy callee is under way. A purge leaves it.
    bool (*proxyCallsIn)(VIRec* vi);
    // The list of VIs ends: proxy VIs still in memory stay with the threads
    // inside them for good (nothing frees them after the linker's names).
    void (*abandonProxyVIs)();
    // The front panels: a data space's update queue (ownsQueue: the main
    // data space's, or one without a VI) and a VI's panel observers.
    void (*panelDispose)(QXDataSpaceHeader* ds, bool ownsQueue);
    void (*disposeObservers)(VIRec* vi);
};
// Least table: no execution system and no front panels; a data space gets
// none of their parts (single-threaded, nothing to set up or dispose).
extern QXSeam<DataSpaceSeams> gDataSpaceSeams;
