// The VI Server's one seam to the execution system, the host connection,
// front-panel observers and the TCP VI Server.
//
// VI references reserve, run, reset and clean up data spaces, make proxy
// callers, ask the host for downloads and tell observers; those services
// live in other modules. Every such call of this subsystem goes through
// gVIServerSeams.Now(). Its least table answers as a target without those
// services would:
//   - execution (reserve, run, proxy callers, cleanup procedures): the error
//     of a VI that cannot run (1003), nothing reset, no procedure registered;
//   - host: "no host" (not connected; requests answer 64);
//   - observers: "no observers" (nothing offered, result 0);
//   - TCP VI Server: no connections, no protocol log.
// The loader, the event queue and the execution system's reentrant clones
// and connector-pane check are below this floor: references call them
// directly (work for the main thread is posted with WPostProcEvent).
// The application installs one constant table (qxsource/app/): its host,
// observer and TCP entries answer as the least table does while their
// module is not running.
#pragma once

#include "qxapi/paths.h"
#include "qxseams.h"
#include "qxtypes.h"

class VIRec;
struct VIRef;

// Cleanup-procedure kinds the run method registers.
constexpr int32 kVIServerCleanupRunEnded = 2;
constexpr int32 kVIServerCleanupRunAborted = 3;
using VIServerCleanupProc = void (*)(VIRec* vi, int32 kind, void* data);

struct VIServerSeams {
    // ---- Execution ----
    // Reserve / unreserve a data space of the VI for calls (and prepare or
    // release its subVI tree, start the threads of priority slot 5).
    MgErr (*reserveDS)(VIRec* vi, UHandle ds);
    void (*unreserveDS)(VIRec* vi, UHandle ds);
    // Start a data space (run state set to running and scheduled).
    MgErr (*runDS)(VIRec* vi, UHandle ds);
    // Reset (abort) a data space.
    void (*resetDS)(VIRec* vi, UHandle ds);
    // Proxy callers: made for a VI; *client and *ds receive the caller and
    // its data space. paramEntries is the 8-byte-per-terminal parameter area
    // of the proxy caller's ParamTable (count entries), null when none.
    MgErr (*pxCallerNew)(VIRec* vi, void** client, UHandle* ds);
    void (*pxCallerDispose)(void* client, UHandle ds);
    void* (*pxCallerParamTable)(UHandle ds, uChar** paramEntries, int32* count);
    // Cleanup procedures of a VI (per kind); remove answers whether one was
    // registered; run runs and removes those of a data space.
    MgErr (*addCleanupProc)(VIRec* vi, int32 kind, VIServerCleanupProc proc, void* data);
    bool (*removeCleanupProc)(VIRec* vi, int32 kind, VIServerCleanupProc proc, void* data);
    void (*runCleanupProcs)(VIRec* vi, UHandle ds);

    // ---- Host connection ----
    bool (*hostConnected)();
    // Asks the host to download the VI of path (name: the VI's name, options:
    // the open options); answers once the host has acknowledged.
    MgErr (*hostRequestDownload)(Path path, ConstPStr name, int32 options);
    // Asks the host to close a VI nothing on the target uses any more.
    MgErr (*hostRequestClose)(VIRec* vi);

    // ---- Front-panel observers ----
    // Offers an attribute vector / a method of an object reference to the
    // VI's observers; *pending receives an asynchronous reference for 55.
    MgErr (*observersAttrVector)(VIRec* vi, void* objRef, int32 count, void* vector, void** pending);
    MgErr (*observersDoMethod)(VIRec* vi, void* objRef, int32 methodId, int32 count, void* vector, void** pending);

    // ---- TCP VI Server ----
    int32 (*tcpConnectionCount)();
    void (*tcpLog)(const char* line1, const char* line2);
    MgErr (*tcpStop)();
};

extern const VIServerSeams kVIServerSeamsLeast;
extern QXSeam<VIServerSeams> gVIServerSeams; // least table: kVIServerSeamsLeast
