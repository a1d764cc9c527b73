// What the VI Server asks of the host connection while the host protocol
// runs: whether a host is connected, downloads of VIs opened by path that
// are not on the target, closes of VIs the target no longer uses, and
// property requests on panel objects, which the VI's observers forward.
// The application enters the RQXVIServer... answers into the VI Server's
// table (qxsource/app/); outside the protocol's lifetime they answer as a
// target without a host does (not connected, 64, nothing offered).
//
//     RQXVIServerAnswer(true);    // InitFPProtoServer
//     RQXVIServerAnswer(false);   // RQXShutdown: the VI Server's own answers again
//
// Both run on the main thread; the answers may be asked on any thread.
#pragma once

#include "qxapi/paths.h"
#include "qxtypes.h"

class AsyncRef;
class RTEmbConnection;
class VIRec;
struct FPPropertyRequest;

void RQXVIServerAnswer(bool on);
// A property or method call on a panel object to the host: completion
// (AsyncRef*, may be 0), data space, call (RQXAttrCall*); the host
// connection's SendAttrCall, through the handler seam.
int32 RQXHostSendAttrCall(RTEmbConnection* conn, int32 completion, int32 dataSpace, int32 call);

bool RQXVIServerHostConnected();
MgErr RQXVIServerRequestDownload(Path path, ConstPStr name, int32 options);
MgErr RQXVIServerRequestClose(VIRec* vi);
MgErr RQXVIServerObserversAttrVector(VIRec* vi, void* objRef, int32 count, void* vector, void** pending);
MgErr RQXVIServerObserversDoMethod(VIRec* vi, void* objRef, int32 methodId, int32 count, void* vector, void** pending);

// The host's observer of vi asks the host for a property request or, when
// the request names a method, a method call (the sub-panel insertion: 53): the
// parameters are flattened now (for a panel object the host knows, under
// its identity), the message goes out from the main loop. Controlling
// observers get a pending reference for the answer (55; the caller holds
// it and drops it with AsyncRefDropWaiter), the others none (0). 64
// without a host (or with one older than the forwarded calls).
MgErr RQXRequestProperty(VIRec* vi, bool controlling, const FPPropertyRequest* request, void** pendingRef);

// The parts of a forwarded property vector or method call that the host
// connection and the remote-panel server share.
struct QXForwardedRequest {
    UPtr flat = nullptr; // the flattened parameters (DS pointer)
    int32 size = 0;
    AsyncRef* ref = nullptr; // the pending reference (controlling observers)
};
// Flattens request under objectId (the peer's identity of the panel object,
// 0: none) and, for a controlling observer, makes the pending reference:
// a PropAsyncRef, or for a method one whose answer fills the method's
// outputs. The reference is linked into the application's list and held
// for the caller as well; when it ends with source = the connection that
// carried the answer, the answer is read into the caller's vector
// (ProtoConnReadReply). Nothing is left over on failure.
MgErr QXPrepareForwardedRequest(VIRec* vi, bool controlling, const FPPropertyRequest* request, int32 objectId,
                                QXForwardedRequest* out);
// The request was not sent: frees the parameters, ends the reference with
// err and drops the caller's hold.
void QXAbandonForwardedRequest(QXForwardedRequest* forwarded, MgErr err);
// The request is on its way: 55 with *pendingRef = ref (the caller's hold is
// dropped when there is no place for it), 0 without a reference.
MgErr QXHandOutForwardedRequest(AsyncRef* ref, void** pendingRef);
