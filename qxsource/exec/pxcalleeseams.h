// The proxy callees' seam to the remote side: the TCP VI Server's client,
// which sends a proxy callee's call to the remote VI Server and, when the
// call is reset, tells the remote side. The proxy callees reach it through
// gPxCalleeSeams.Now(). The application installs the client's table; its
// entries answer as the least table does while the client is not running.
#pragma once

#include "qxseams.h"
#include "qxtypes.h"

struct QXDataSpaceHeader;

struct PxCalleeSeams {
    // Starts the call of ds; *pending receives the pending reference, null
    // when the reply will reschedule the element without one.
    MgErr (*startCall)(QXDataSpaceHeader* ds, void** pending);
    void (*sendResetDown)(QXDataSpaceHeader* ds, void* pending);
};

extern const PxCalleeSeams kPxCalleeSeamsLeast;
// Least table: no remote server; a started call fails at once with 64,
// nothing is sent down.
extern QXSeam<PxCalleeSeams> gPxCalleeSeams;
