// The TCP VI Server's client side: application references to another
// machine's VI Server (remote application objects, TSAppRefObj), one client
// connection per server address and port shared by every reference to it,
// the requests that wait for their replies (asynchronous references named by
// their uniqueID), the local stand-ins of remote VIs (proxy callees named
// "VI@server:port") and the check that a connection is still alive.
//
//     TCPClientInit();                         // start-up: installs the openers
//     AsyncRef* pending = nullptr; int32 app = 0;
//     MgErr err = TSOpenAppRefByTCP(PStr("127.0.0.1"), port, 5000, &app, &pending);
//     // 55: pending completes when the server has greeted (AsyncRefAttach)
//     ... OpenVIRefByName(app, ...), AppRefAttrVector(app, ...) as for ThisApp ...
//     ReleaseAppRef(app);                      // the last one says bye
//     TCPClientUninit();                       // shutdown: every client connection closed
//
// Every operation sends a request whose uniqueID is its pending reference
// and answers 55; the reply, a failed connection or a check time-out
// finishes it. Replies are checked against the pending list before anything
// is read, and their payloads are read with the server's bounded reader.
//
// Threads: the main thread (the NC layer's completions) does all protocol
// work; the client lock guards the list of remote application objects.
#pragma once

#include "qxsource/server/vref.h"
#include "qxtypes.h"

struct QXDataSpaceHeader;

// Start-up and shutdown: installs (and removes) the VI Server's openers of
// remote application references and the proxy callees' remote calls.
MgErr TCPClientInit();
void TCPClientUninit();

// An empty machine name gives the local application (refnum -1, 0).
MgErr TSOpenAppRefByTCP(ConstPStr machine, int32 port, int32 timeoutMs, int32* appRef, AsyncRef** pending);
// 0 (connected already), 55 (wait on *pending) or an error.
MgErr NewAppRefObjByTCP(ConstPStr machine, int32 port, int32 timeoutMs, AppRefObj** app, int32* appRef,
                        AsyncRef** pending);

// Connection status of a remote application object: 42 none, 66 no
// connection or not connected, 1130 the last check timed out, else 0.
MgErr TSAppConnStatus(AppRefObj* app);
// Asks whether the connection is alive: 0 alive (recent traffic), an error,
// or 55 with *checkRef to wait on (finished 0 by any message, 1130 when the
// check times out).
MgErr TSCheckConnection(AppRefObj* app, AsyncRef** checkRef);

// Remote application objects alive (tests and exit checks).
int32 TSClientAppCount();
// The number of application references (cookies) and local VI references of
// a remote application object; false when app is not one.
bool TSClientAppCounts(AppRefObj* app, int32* cookies, int32* viRefs);

// The remote call of a proxy callee's data space (installed as the proxy
// callees' remote side). Callable from execution threads: the request is
// sent from the main thread; *pending receives a token (the data space)
// that the reset hands back. The reply, or a failure, finishes the call
// through the call-finished procedure below.
MgErr ProxyCalleeStartRemoteCall(QXDataSpaceHeader* ds, void** pending);
void ProxyCalleeSendResetDown(QXDataSpaceHeader* ds, void* pending);
// Where a finished remote call goes (default PxCalleeCallFinished, which
// reschedules the callee's entry element); null restores the default.
using TSCallFinishedProc = void (*)(QXDataSpaceHeader* ds, MgErr err);
void TSClientSetCallFinished(TSCallFinishedProc proc);
