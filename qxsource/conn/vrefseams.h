// The VI Server's one seam to the host connection, front-panel observers
// and the TCP VI Server.
//
// VI references ask the host for downloads, tell observers and log to the
// TCP VI Server; those modules sit on floors above this one. Every such call
// of this subsystem goes through gVIServerSeams.Now(). Its least table
// answers as a target without those services would:
//   - host: "no host" (not connected; requests answer 64);
//   - observers: "no observers" (nothing offered, result 0);
//   - TCP VI Server: no connections, no protocol log.
// The loader, the event queue and the execution system (reserving, running
// and resetting data spaces, reentrant clones, proxy callers, cleanup
// procedures, the connector-pane check) are below this floor: references
// call them directly (vrefexec.h; work for the main thread is posted with
// WPostProcEvent).
// The application installs one constant table (qxsource/app/): its entries
// answer as the least table does while their module is not running.
#pragma once

#include "qxapi/paths.h"
#include "qxseams.h"
#include "qxsource/exec/vrefexec.h"
#include "qxtypes.h"

class VIRec;
struct VIRef;

// Cleanup-procedure kinds the run method registers (the execution system's).
constexpr int32 kVIServerCleanupRunEnded = kVIRefExecCleanupEnded;
constexpr int32 kVIServerCleanupRunAborted = kVIRefExecCleanupAborted;
using VIServerCleanupProc = VIRefExecCleanupProc;

struct VIServerSeams {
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
