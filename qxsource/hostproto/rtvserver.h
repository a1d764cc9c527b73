// What the VI Server asks of the host connection while the host protocol
// runs: whether a host is connected, downloads of VIs opened by path that
// are not on the target, closes of VIs the target no longer uses, and
// property requests on panel objects, which the VI's observers forward.
//
//     RQXVIServerHooksInstall();   // InitFPProtoServer
//     RQXVIServerHooksRemove();    // RQXShutdown: the VI Server's own answers again
//
// Both run on the main thread, before or after references are used.
#pragma once

#include "qxtypes.h"

class VIRec;
struct FPPropertyRequest;

void RQXVIServerHooksInstall();
// Restores what was there before, for each entry that is still ours.
void RQXVIServerHooksRemove();

// The host's observer of vi asks the host for a property request or, when
// the request names a method, a method call (the sub-panel insertion: 53): the
// parameters are flattened now (for a panel object the host knows, under
// its identity), the message goes out from the main loop. Controlling
// observers get a pending reference for the answer (55; the caller holds
// it and drops it with AsyncRefDropWaiter), the others none (0). 64
// without a host (or with one older than the forwarded calls).
MgErr RQXRequestProperty(VIRec* vi, bool controlling, const FPPropertyRequest* request, void** pendingRef);
