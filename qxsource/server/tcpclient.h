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
// Object references of a remote application (AppRefObj slots 9-16) work
// the same way: the local stand-in (a proxy object reference, or a proxy VI
// reference for a new VI) is paired with the server's reference; releasing
// the stand-in releases the server's; references that arrive inside reply
// values are replaced by stand-ins (one per server reference).
//
// Threads: the main thread (the NC layer's completions) does all protocol
// work; the client lock guards the list of remote application objects.
#pragma once

#include "qxapi/paths.h"
#include "qxsource/conn/vref.h"
#include "qxtypes.h"

struct QXDataSpaceHeader;
class TCPPacketInflateHelper;
struct TD;
class VIRec;

// Start-up and shutdown: installs (and removes) the VI Server's openers of
// remote application references and the proxy callees' remote calls.
MgErr TCPClientInit();
// An application reference on another machine for external code's VI
// Server calls (a C name, any thread); 53 until TCPClientInit. It may answer
// 55 with *pending, whose completion leaves the new refnum in *appRefnum.
// The same for the VI Server nodes (a short name, main thread): 53, with
// *appRefnum 0 and *pending null, until TCPClientInit.
MgErr TSOpenAppRefForNodes(ConstPStr machine, int32 port, int32 timeout, int32* appRefnum, AsyncRef** pending);
MgErr TSOpenAppRefForExternalCode(const char* machine, int32 port, int32 timeoutMs, int32* appRefnum,
                                  AsyncRef** pending);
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

// Compiled code's release of a VI reference (any thread): a remote
// application's reference released on an execution thread is released on
// the main thread, where its application's references and connection
// change (0 once posted, or the post's error); any other is released at
// once, as by ReleaseVIRef.
MgErr TSReleaseVIRefOnAnyThread(int32 refnum);

// Remote application objects alive (tests and exit checks).
int32 TSClientAppCount();
// The number of application references (cookies) and local VI references of
// a remote application object; false when app is not one.
bool TSClientAppCounts(AppRefObj* app, int32* cookies, int32* viRefs);

// The remote call of a proxy callee's data space (the proxy callees' remote
// side while the client runs). Callable from execution threads: the request is
// sent from the main thread; *pending receives a token (the data space)
// that the reset hands back. The reply, or a failure, finishes the call
// through the call-finished procedure below.
MgErr ProxyCalleeStartRemoteCall(QXDataSpaceHeader* ds, void** pending);
void ProxyCalleeSendResetDown(QXDataSpaceHeader* ds, void* pending);
// The proxy callees' remote side (pxcalleeseams.h) as the application
// installs it: the two above between TCPClientInit and TCPClientUninit,
// the least table's answers outside.
MgErr TSClientStartCalleeCall(QXDataSpaceHeader* ds, void** pending);
void TSClientSendCalleeResetDown(QXDataSpaceHeader* ds, void* pending);
// A finished remote call goes through gTSClientSeams (tcpclientseams.h).

// ---- Object references of a remote application ----
// The argument records of AppRefObj slots 9, 15 and 16. Owner references
// are local references of the same remote application (0: none); the
// request carries the server's references they stand for. Each operation
// answers 55 with *pending, or an error (1026 or 1055 for an owner
// reference that has no server counterpart, 66 without a connection).

// Slot 9: a reference to an object of an owner VI or owner object.
struct TSGetObjRefArgs {
    VIRec* ownerVI = nullptr;    // owns the new local reference; null: the owner reference's VI
    int32 ownerVIRef = 0;        // local VI reference of the owner
    int32 ownerObjRef = 0;       // local object reference of the owner
    const void* refTD = nullptr; // type of the wanted reference (an object refnum type)
    int32 word1 = 0, word2 = 0;
    ConstPStr name = nullptr; // counted strings of the request (null: empty)
    int32 nameCount = 0;
    const ConstPStr* names = nullptr;
    ConstPStr tail = nullptr;
    // Out: the local object reference (usable once the request completes
    // without error; released when it fails) and the pending request.
    int32 objRef = 0;
    AsyncRef* pending = nullptr;
};

// Slot 16: a new object in an owner VI or object.
struct TSNewVIObjArgs {
    VIRec* ownerVI = nullptr;
    int32 ownerVIRef = 0;
    int32 ownerObjRef = 0;
    const void* refTD = nullptr;
    int32 style = 0;
    int16 position[2] = {0, 0};
    int32 word1 = 0, word2 = 0;
    bool hasBounds = false; // two longs and two words follow
    int32 bounds[2] = {0, 0};
    int16 boundWords[2] = {0, 0};
    bool hasExtra = false; // two longs follow
    int32 extra[2] = {0, 0};
    Path path = nullptr;
    int32 objRef = 0; // out, as for TSGetObjRefArgs
    AsyncRef* pending = nullptr;
};

// Slot 15: a new VI on the server, from a template (a local VI reference
// of this application, or a path) or empty.
struct TSNewVIArgs {
    int32 options = 0;
    int32 templateVIRef = 0;
    Path templatePath = nullptr;
    ConstPStr password = nullptr;
    // Receives the new local VI reference when the request completes
    // without error; must stay valid until then.
    int32* viRef = nullptr;
    AsyncRef* pending = nullptr; // out
};

// What the shared reference visitors ask of the client (their seam,
// conn/proxyrefseams.h): a local VI reference, with an empty VI name and no
// type, under the application refnum of a remote application (1025 for
// another refnum), and one more VI reference of a remote application object
// (nothing for another object).
MgErr TSClientOpenLocalVIRef(int32 appRefnum, int32* viRefnum);
void TSClientNoteVIRef(AppRefObj* app);

// Property and method vectors and their replies: tcpvector.h.

// The pairs {local, server} of a remote application object (tests and
// exit checks); false when app is not one.
bool TSClientPairCounts(AppRefObj* app, int32* viPairs, int32* objPairs);
