// The TCP VI Server: a listener on "server.tcp.port" (3363 unless set; on
// unless "server.tcp.enabled" is false; bound to 127.0.0.1 unless
// "server.tcp.ListenAddress" names another address), one ServerConnection
// per client, the 16-byte message headers and their payloads, the write
// queue, the orderly close with the bye message, the protocol log
// "servrlog.txt", and the module's start, stop and status.
//
//     TCPServerInit();          // application start-up: log, jar, listener when enabled
//     ...                       // clients are served from NC completions
//     TCPServerStop();          // listener off, every client sent the bye, log closed
//     TCPServerUninit();
//
// Everything runs on the thread that started the NC layer's poll (the main
// thread): accepts, reads, writes and posted requests. Every callback
// carries a connection's id and resolves it through the connection jar
// first; a connection that is gone resolves to nothing.
//
// Every client is bounded: the time to greet, the number of open
// connections, the bytes queued for a client that does not read, the
// accepts and the reads per pass, the payload a header may announce and the
// memory its requests may have reserved. A client past a bound is closed or
// its request refused; a full server makes room for a newcomer by closing
// the connection idle longest. The host access list "server.tcp.access" is
// asked for every accepted peer.
#pragma once

#include "qxapi/paths.h"
#include "qxexport.h"
#include "qxtypes.h"

constexpr int32 kTSDefaultPort = 3363;
// Watched sockets beyond the connection bound that the server's share
// keeps, so that a newcomer at a full server can be taken in and turned
// away (or given the place of an idle client).
constexpr int32 kTSTurnAwayRoom = 4;

// Bounds of the server, with their defaults.
struct TSParams {
    int32 greetingTimeoutMs = 10000; // from the accept to the greeting
    int32 maxConnections = 12;       // clients served at once (see idleYieldMs)
    int32 maxPerClient = 4;          // connections of one client address; its next is closed at once
    // Watched sockets kept for the server's connections (NCSetListenerShare),
    // at least maxConnections + kTSTurnAwayRoom; a connection beyond them is
    // closed as it arrives.
    int32 socketShare = 16;
    int32 maxQueuedBytes = 16 << 20;  // bytes waiting for one client
    int32 acceptsPerPass = 16;        // connections taken per pass of the main loop
    int32 maxPayloadBytes = 64 << 20; // a header announcing more closes the connection
    int32 readsPerPass = 64;          // reads of one connection that complete at once, per pass
    // With maxConnections clients, a newcomer takes the place of the client
    // idle longest when that one has been idle this long and has no request
    // in progress ("server.tcp.IdleYield", seconds); negative: never, the
    // newcomer is closed at once.
    int32 idleYieldMs = 10000;
    // The value buffers of types a client chooses (members of no known type)
    // may take this many bytes per request beyond the request's own size; a
    // request asking for more is answered 2.
    int32 maxRequestValueBytes = 1 << 20;
};
void TSSetParams(const TSParams& params);
TSParams TSGetParams();

// The application's members that ask about this server (their entries of
// server/appmemberseams.h): TSAppMembersUp is true from TCPServerInit to
// TCPServerUninit; the others answer only while it is. The log switch and
// path name "Application property" as the reason; the client address comes
// from the connection word the requests put in the application's flags.
bool TSAppMembersUp();
bool TSAppListening();
MgErr TSAppSetListening(bool on);
bool TSAppLogOn();
MgErr TSAppSetLogOn(bool on);
MgErr TSAppGetLogPath(Path* out);
MgErr TSAppSetLogPath(Path path);
int32 TSAppPort();
// The listener's NC connection (0 when none), to read where it is bound.
uInt32 TSListener();
MgErr TSAppRestartOnPort(int32 port);
bool TSAppClientAddress(uInt32 connection, uInt32* address);

extern "C" {

QX_EXPORT MgErr TCPServerInit(void);
QX_EXPORT void TCPServerStop(void);
QX_EXPORT void TCPServerUninit(void);
QX_EXPORT MgErr TSSetServerStatus(Bool32 on);
// A running listener is stopped and started again; after a successful
// start the service locator is told (posted). 0 when none was running.
QX_EXPORT MgErr TCPServerRestart(void);
QX_EXPORT void TCPServerShutDown(void);
// True while the listener runs; text (when given) a built-in status text.
QX_EXPORT Bool32 TCPServerGetStatusText(PStr text);
QX_EXPORT uInt16 TCPServerGetPort(void);
QX_EXPORT MgErr TSSetLogging(Bool32 on, ConstPStr reason);
QX_EXPORT MgErr TSSetLogPath(Path path, ConstPStr reason);
QX_EXPORT MgErr TSGetLogPath(Path path, Bool32* on);
QX_EXPORT int32 TSConnectionCount(void);

} // extern "C"

// One protocol-log entry: written when the log is open and kind is 2, or
// when verbose logging is on. Kinds: 0 client, 2 server (3 server detail).
void TSLogEntry(int32 kind, const char* title, const char* format, ...);
// Whether an entry of this kind would be written now: callers whose
// arguments cost something to build ask first.
bool TSLogWanted(int32 kind);
// Verbose protocol logging (configuration token 194).
void TSSetVerbose(bool on);

// The server's answers to the VI Server (its seam table's TCP entries): the
// connection count, a call's lines in the protocol log, stopping the server.
// Between TCPServerInit and TCPServerUninit they are the server's; outside
// that they answer as a target without the server does (0, nothing, 0).
int32 TSVIServerConnectionCount();
void TSVIServerLog(const char* title, const char* text);
MgErr TSVIServerStop();
