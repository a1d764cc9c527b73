// The HTTP/1.0 server: files from a document root, panel-image requests
// ("/.snap?", "/.monitor?"), the CGI bridge to application VIs and the entry
// point of the remote-panel protocol (the "FPP" method). Every reply closes
// its connection. The server also owns the access log the remote-panel
// server writes into.
//
//     WebServerInit();          // application start-up: settings, tables, listener when enabled
//     WebServerSetStatus(1);    // listen on "WebServer.Port"
//     ...                       // requests are served from NC completions
//     WebServerStop();          // listener off, log closed
//     WebServerUninit();
//
// Everything runs on the thread that started the NC layer's poll (the main
// thread): accepts, reads, writes and timers are NC completions and
// occurrence handlers there. The settings the exported accessors read are
// copied under one lock, so other threads may ask for them. CGIBridge.vi is
// not run there: its call is started and runs on the VI's execution system,
// and its end comes back to the main thread as a posted event, so that a
// bridge that waits (for its client, say) holds no one else.
//
// The listener is bound to "WebServer.ListenAddress" (127.0.0.1 unless the
// user widens it). Every request is bounded: header and body sizes, a read
// time-out, a header deadline and a longer whole-request deadline, and the
// number of open connections, in all and per client address. A reply ends
// with a lingering close: the sending half is shut, what the client still
// sends is read (bounded) until it closes, then the connection is closed, so
// that no reply is cut off by a reset.
//
// Every connection the listener accepts, whoever holds it later (the
// remote-panel server, CGIBridge.vi), counts against the server's share of
// the engine's watched sockets until it is closed; a connection that finds
// the share full is closed as it arrives. Within the share: requests being
// read or answered, and per client address its requests together with its
// remote panels and its connections lent to CGIBridge.vi (one over a bound
// is answered 503; a lingering connection, whose client has its answer,
// counts in neither); remote panels in all; connections lent to
// CGIBridge.vi in all, each taken back and closed when the VI has finished
// or after the request time-out. A lingering connection keeps its place in
// the share only while the share has room to spare: a quiet one (its
// request read whole, nothing sent since) gives it up to newcomers.
#pragma once

#include <atomic>

#include "qxapi/cookie.h"
#include "qxexport.h"
#include "qxtypes.h"

struct PathRec;
using Path = PathRec**;
struct FileRec;
using File = FileRec*;

// Bounds of the server, with their defaults. A configured "WebServer.Timeout"
// of 0 (or none) uses readTimeoutS; "WebServer.HeaderTimeout",
// "WebServer.RequestTimeout" (seconds), "WebServer.MaxConnections",
// "WebServer.MaxConnectionsPerClient", "WebServer.SocketShare",
// "WebServer.MaxRemotePanels" and "WebServer.MaxCGIConnections" above 0
// replace the fields they name.
struct QxWebParams {
    int32 readTimeoutS = 10;         // each read and write of a request
    int32 requestDeadlineMs = 30000; // from accept to the end of the request's body; CGIBridge.vi's hold
    int32 headerDeadlineMs = 10000;  // from accept to the end of the request's header
    int32 maxConnections = 16;       // requests being read or answered; one more is answered 503
    // Of one client address: its requests, remote panels and connections
    // lent to CGIBridge.vi (a browser opens up to six at once); one more is
    // answered 503.
    int32 maxPerClient = 6;
    // Watched sockets kept for every connection the listener accepted and
    // not yet closed (at least maxConnections + kWebTurnAwayRoom); a
    // connection beyond them is closed as it arrives.
    int32 socketShare = 24;
    int32 maxRemotePanels = 8;    // connections handed to the remote-panel server; "FPP" beyond: 503
    int32 maxCGI = 4;             // connections lent to CGIBridge.vi; a claimed request beyond: 503
    int32 maxHeaderBytes = 16384; // request header, request line included
    int32 maxBodyBytes = 1 << 20; // POST body
    int32 acceptsPerPass = 16;    // connections taken per pass of the main loop
    int32 maxPushFrames = 100000; // frames of one server push, whatever its lifespan
    int32 lingerMs = 2000;        // after a reply: how long what the client still sends is read
    int32 lingerBytes = 65536;    // after a reply: how much of it is read
    // Watched sockets of the share kept free for newcomers: while fewer are
    // free, lingering connections whose client sent its whole request and
    // nothing since are closed, oldest first (0: never).
    int32 lingerRoom = 4;
    // The system's send buffer of a connection (0: the system's own): how
    // far a reply may run ahead of its client, so that a write's time-out
    // counts from the client's reading, and what a client that does not
    // read can make the system hold.
    int32 sendBufferBytes = 65536;
    // At the server's stop: how long the CGIBridge.vi calls whose
    // connections were closed under them are given to end on their own
    // before their references are given up under them.
    int32 bridgeStopWaitMs = 5000;
};
void QxWebSetParams(const QxWebParams& params);
QxWebParams QxWebGetParams();
// Watched sockets the server's share keeps beyond its request bound, so that
// a newcomer at a full server can still be taken in and answered 503.
constexpr int32 kWebTurnAwayRoom = 4;
// The default of "WebServer.RemotePanelIdleYield": when every remote-panel
// place is taken, a newcomer's "FPP" takes the place of the session whose
// client has sent nothing for the longest time, once that is this many
// seconds (a negative setting turns this off).
constexpr int32 kWebRemotePanelIdleYieldS = 60;

// Image parameters of a "/.snap?" or "/.monitor?" request.
struct QxWebImageParams {
    int32 type; // 1 PNG, 2 JPEG
    int32 depth;
    int32 quality;
    int32 compression;
    int32 refreshMs;
    int32 full;
    int32 lifespanS;
};

// A call of CGIBridge.vi under way, as the server keeps it (main thread)
// until its end has been told (QxWebBridgeEnded, from whatever thread ends
// the run) and dealt with on the main thread.
struct QxWebBridgeCall {
    MCCookie conn = 0;          // the connection's record in the server's jar
    uInt32 nc = 0;              // the NC connection the VI was given
    int32 refnum = 0;           // the VI reference the call runs through (0: none)
    uInt32 refJar = 0;          // the start of the VI Server the reference is of
    const void* pane = nullptr; // the VI's connector-pane type
    MgErr result = 0;           // 0: the VI ran to its end
    std::atomic<bool> ended{false};
};
// The end of a call, once, from any thread: err 0 when the VI ran to its
// end. Nothing of the call is touched afterwards; the main thread deals
// with the end (the connection the VI leaves open is closed) through a
// posted event, or the bridge's sweep when the event cannot be posted.
void QxWebBridgeEnded(QxWebBridgeCall* call, MgErr err);

// The CGI bridge (webcgi.cpp), called by the request dispatch: a VI named
// "HTTP Server" is in memory and running; calls
// "IsCGI.vi" with the request header (*isCGI its answer); starts
// "CGIBridge.vi", which owns the connection from then on, and returns at
// once: the VI runs on its execution system while the main loop goes on,
// and its end is told through QxWebBridgeEnded (0 when the call could not
// be started, which is then answered with the error). WebCGIEndBridge, on
// the main thread after the end, gives up the call's VI reference.
bool WebCGIServerRunning();
MgErr WebCGICallIsCGI(const char* request, bool* isCGI);
MgErr WebCGIStartBridge(uInt32 peerAddr, uInt32 nc, int32 peerPort, const char* request, const uChar* body,
                        int32 bodyLen, QxWebBridgeCall* call);
void WebCGIEndBridge(QxWebBridgeCall* call);
// One turn of a wait on the main thread for the ends of bridge calls: the
// main loop takes a pass (the user-interface system's clumps and the
// internal events, a run's end among them), then the main thread's wake is
// waited for, briefly.
void WebCGIServeWhileEnding();
// The three calls as the dispatch makes them; tests may put others in their
// place (null restores the VIs).
struct QxWebCGIProcs {
    bool (*serverRunning)();
    MgErr (*isCGI)(const char* request, bool* isCGI);
    MgErr (*startBridge)(uInt32 peerAddr, uInt32 nc, int32 peerPort, const char* request, const uChar* body,
                         int32 bodyLen, QxWebBridgeCall* call);
};
void QxWebSetCGIProcs(const QxWebCGIProcs* procs);

// The host table ("WebServer.TcpAccess") allows the address (host order,
// strict); the remote-panel handshake asks it. Main thread.
bool QxWebHostAllowed(uInt32 addr);

// The application resource file the server takes its texts from (string
// lists 26000 and 26002 and the page list 26010); 0: the built-in texts.
void QxWebSetResourceFile(uInt32 refnum);

// Connections open now, lingering and lent ones too (for tests and exit
// checks); of them lent to CGIBridge.vi now.
int32 QxWebConnectionCount();
int32 QxWebBridgeCount();
// The port the listener is on (0 when off).
uInt16 QxWebListenerPort();
// The listener's NC connection (0 when off), to read where it is bound.
uInt32 QxWebListener();

extern "C" {

QX_EXPORT MgErr WebServerInit(void);
QX_EXPORT void WebServerUninit(void);
QX_EXPORT void WebServerStop(void);
QX_EXPORT MgErr WebServerSetStatus(int32 on);
QX_EXPORT MgErr WebServerGetServerInfo(Path rootPath, Bool32* running);
QX_EXPORT MgErr WebServerSetRootDir(Path path);
QX_EXPORT MgErr WebServerSetLogPath(Path path);
QX_EXPORT MgErr WebServerEnableLog(Bool32 on);

// The access log, shared with the remote-panel server.
QX_EXPORT Bool32 WebServerLoggingOn(void);
QX_EXPORT Bool32 WebServerLogIsOpen(void);
QX_EXPORT File WebServerLogFile(void); // null when closed
// Writes one line (a line end is added) to the open log; false when closed.
Bool32 WebServerLogWrite(const char* line);

// Dates of seconds since 1904 into text (at least 40 bytes): Common Log
// Format in local time, and RFC 1123 in GMT.
QX_EXPORT void WebServerFormatCLFDate(uInt32 secs, char* text);
QX_EXPORT void WebServerFormatHTTPDate(uInt32 secs, char* text);

} // extern "C"
