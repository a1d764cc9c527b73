// The network-connection (NC) layer: the engine's only way to open TCP, UDP
// and IrDA connections.
//
// Connections and listeners are records behind cookies of the connection jar;
// every slow operation (connect, accept wait, read, write, datagram receive)
// runs on a non-blocking socket and, when it cannot finish at once, answers
// 55 and completes later through the caller's callback:
//
//     void Done(NCEvt* evt, uInt32 conn) { ... evt->what, evt->err ... }
//     uInt32 conn = 0;
//     NCAddr remote; NCHostToAddr(host, &remote); NCAddrSetPort(&remote, 80);
//     MgErr err = NCConnect2(nullptr, &remote, Done, 0, 5000, &conn, 0);
//     // 0: connected now; 55: Done gets what 1 later (from gPoll's handler)
//
// A stream write completes once its bytes are queued for the socket (as a
// stack's send completes once its buffer holds them); the layer's send
// thread sends them in order behind the caller, and a close, a shutdown of
// the sending side (NCShutdownSend) or NCExit lets them go out first. A send
// that fails later is reported by the connection's next write. Small writes
// on a connection with nothing queued are sent by the caller.
//
// Readiness comes from the socket select thread (wsocswch.h) through
// NCNotify; completions of ordinary connections run from the poll
// occurrence's handler (the occurrence dispatch step of the thread that ran
// NCPollInit), those of connections opened with the direct flag on the select
// thread itself. A callback must not block.
#pragma once

#include <cstddef>

#include "mgsource/memory/cookie.h"
#include "qxapi/connect.h"
#include "qxexport.h"
#include "qxtypes.h"
#include "qxwinsock.h"

// The port of an IP address (host order), read and written byte-wise: the
// record is packed data that external code fills.
uInt16 NCAddrGetPort(const NCAddr* a);
void NCAddrSetPort(NCAddr* a, uInt16 port);

// Stream read modes of NCRead2.
enum : int32 {
    kNCReadStandard = 0,  // complete when all requested bytes are there
    kNCReadBuffered = 1,  // all or nothing: a timed-out read leaves its bytes for the next
    kNCReadLine = 2,      // up to and including CR LF, or the requested length
    kNCReadImmediate = 3, // complete as soon as any byte is there
};

// The socket function table of a connection: 19 entries in this order. IP
// connections get the engine's WinSock entry points (start-up, clean-up and
// the two spares empty), IrDA connections a copy of the IrDA wrapper table
// (recvfrom, sendto, setsockopt, ioctlsocket and getsockname empty).
#define NC_SOCKAPI __attribute__((stdcall))
struct NCSockFuncs {
    int32(NC_SOCKAPI* connect)(QXSocket s, const QXSockAddr* name, int32 namelen);
    int32(NC_SOCKAPI* listen)(QXSocket s, int32 backlog);
    QXSocket(NC_SOCKAPI* accept)(QXSocket s, QXSockAddr* addr, int32* addrlen);
    int32(NC_SOCKAPI* recv)(QXSocket s, char* buf, int32 len, int32 flags);
    int32(NC_SOCKAPI* recvfrom)(QXSocket s, char* buf, int32 len, int32 flags, QXSockAddr* from, int32* fromlen);
    int32(NC_SOCKAPI* send)(QXSocket s, const char* buf, int32 len, int32 flags);
    int32(NC_SOCKAPI* sendto)(QXSocket s, const char* buf, int32 len, int32 flags, const QXSockAddr* to, int32 tolen);
    int32(NC_SOCKAPI* closesocket)(QXSocket s);
    int32(NC_SOCKAPI* bind)(QXSocket s, const QXSockAddr* name, int32 namelen);
    QXSocket(NC_SOCKAPI* socket)(int32 af, int32 type, int32 protocol);
    int32(NC_SOCKAPI* setsockopt)(QXSocket s, int32 level, int32 optname, const char* optval, int32 optlen);
    int32(NC_SOCKAPI* ioctlsocket)(QXSocket s, int32 cmd, uInt32* argp);
    int32(NC_SOCKAPI* select)(int32 nfds, QXFdSet* readfds, QXFdSet* writefds, QXFdSet* exceptfds,
                              const QXTimeVal* timeout);
    int32(NC_SOCKAPI* lastError)();
    int32(NC_SOCKAPI* startup)(uInt16 version, QXWSAData* data);
    int32(NC_SOCKAPI* cleanup)();
    void* spare1;
    void* spare2;
    int32(NC_SOCKAPI* getsockname)(QXSocket s, QXSockAddr* name, int32* namelen);
};
static_assert(sizeof(NCSockFuncs) == 19 * 4);

struct NCParamBlock;

// Connection record state bits.
enum : int16 {
    kNCStConnecting = 0x1,
    kNCStListener = 0x2,
    kNCStReadPending = 0x4,
    kNCStWritePending = 0x8,
};

// Connection record event bits (set by the select thread and time-outs).
enum : int32 {
    kNCEvReadable = 0x0001,
    kNCEvWritable = 0x0002,
    kNCEvAcceptable = 0x0004,
    kNCEvConnected = 0x0008,
    kNCEvExcept = 0x0010,
    kNCEvError = 0x0020,
    kNCEvReadTmo = 0x0100,
    kNCEvWriteTmo = 0x0200,
    kNCEvAcceptTmo = 0x0400,
    kNCEvConnectTmo = 0x0800,
};

// Connection kinds.
constexpr int16 kNCKindStream = 1;
constexpr int16 kNCKindDatagram = 2;

// One connection or listener. Guarded by the connections lock.
struct NCRec {
    NCRec* next; // free list
    int16 state;
    int16 events;
    uInt32 cookie;
    NCNotifyProc notifyProc; // never set inside the engine
    int32 notifyData;
    int32 socket;          // -1: none
    UHandle buffer;        // DS handle: received bytes not yet handed out
    NCParamBlock* pbRead;  // pending read, or a listener's block
    NCParamBlock* pbWrite; // pending write or connect
    int16 kind;
    int16 dgMode;
    int32 closing;
    int32 closeRequested;
    int32 direct;
    int32 sockErr; // first error the select thread reported
    int32 family;
    NCSockFuncs funcs;
};
static_assert(offsetof(NCRec, funcs) == 60 && sizeof(NCRec) == 60 + 19 * 4);

// Accept-queue entry of a listener.
struct NCAcceptEntry {
    NCAcceptEntry* next;
    uInt32 cookie;
    NCAddr peer;
};

// One pending operation or queued completion.
struct NCParamBlock {
    NCParamBlock* next; // pool or completion queue
    NCRec* conn;
    uInt32 cookie; // in the parameter jar; the time-out handler's argument
    UPtr buffer;
    int32 reqLen;
    int32 done;
    int16 flags;      // 0x1 a time-out is set; 0x8 IrDA write-ready seen
    int16 timeoutBit; // NCRec event bit the time-out sets
    NCCallback callback;
    int32 userData;
    NCAddr addrA; // connect peer, listener address, datagram sender, accepted peer
    NCAddr addrB; // connect local address
    uInt32 occurrence;
    uInt32 occurHdlr;
    int32 timeout; // ms; 0 does not wait
    int32 mode;    // read mode, or the what code of a queued completion
    union {
        NCAcceptEntry* acceptQueue; // a listener's collected-not-yet connections
        const char* tag;            // the routine that queued a completion
    };
    MgErr err;
    uInt32 connCookie;
    uInt32 newConn;
    int32 timerArmed;
    int32 direct;
    // When the armed time-out is due (MilliSecs, never 0): a handler run
    // that comes before it belongs to an earlier arming of the block (one
    // that fired as its operation completed) and is not this one's.
    uInt32 deadline;
    // A listener's: the block its armed wait completes with, taken when the
    // wait is armed, so that the completion needs no memory when it comes.
    NCParamBlock* reserve;
};

constexpr int16 kNCPbTimeoutSet = 0x1;
constexpr int16 kNCPbIrdaWriteReady = 0x8;

// Largest chunk one send carries.
constexpr int32 kNCMaxSendChunk = 32768;
// Retries of a call interrupted with 10004.
constexpr int32 kNCInterruptRetries = 25;

// Manager start-up: the three locks and the poll occurrence gPoll with its
// handler, armed on the calling thread (whose occurrence dispatch step then
// runs the completions of ordinary connections). Idempotent.
MgErr NCPollInit();
// Lazy network start-up (WinSock, select thread, IrDA); run by every
// operation. 0 when running, the stored error when start-up failed.
MgErr NCInit();
// Manager exit: closes every connection, delivers what that produces, ends
// WinSock, the select thread and IrDA, frees everything but the layer's
// locks, which live for the process: a name look-up still waiting for its
// name server on another thread, or any late entry, finds the layer ended
// instead of a freed lock. Safe when not started.
void NCExit();
// 0 not started, 1 running, -1 failed.
int32 NCStartState();

// The IrDA library's indication callback (posts NCNotify, for the IrDA
// connection of that number only, to the main thread).
void NC_SOCKAPI NCIrdaNotify(int32 socket, uInt32 code);

// The table an IP connection gets, with the three WinSock calls that are not
// in it (shutdown, getsockopt, getpeername: the last confirms a connect). By
// default the engine's WinSock (ncseams.h), which the layer starts up and
// cleans up; tests and benchmarks may substitute another set, which brings
// its own stack (null restores the default). Set it only while no connection
// exists.
struct NCIPSocketSet {
    NCSockFuncs funcs;
    int32(NC_SOCKAPI* shutdown)(QXSocket s, int32 how);
    int32(NC_SOCKAPI* getsockopt)(QXSocket s, int32 level, int32 optname, char* optval, int32* optlen);
    int32(NC_SOCKAPI* getpeername)(QXSocket s, QXSockAddr* name, int32* namelen);
    // The select thread's wait (both or neither; null: a plain select of
    // funcs, which a socket that joins the list meanwhile cannot end).
    // waitSelect is funcs.select that also ends, answering 0 with the three
    // sets emptied, once selectWake has been called since the last
    // waitSelect that ended so (a wake that comes before the wait begins
    // ends it at once). selectWake: any thread, never blocks. Only the
    // select thread calls waitSelect.
    int32(NC_SOCKAPI* waitSelect)(int32 nfds, QXFdSet* readfds, QXFdSet* writefds, QXFdSet* exceptfds,
                                  const QXTimeVal* timeout) = nullptr;
    void(NC_SOCKAPI* selectWake)() = nullptr;
};
void NCSetIPSocketSet(const NCIPSocketSet* set);
const NCIPSocketSet* NCGetIPSocketSet();

// Number of live connections (for tests and exit checks).
int32 NCConnectionCount();

// Ends the sending half of a stream connection (the peer reads the end of
// the stream) while reads go on: a server that has written its answer can
// then take in what the peer still sends before it closes, so that the
// close does not reset the connection under the answer. kMgErrArg for an
// unknown connection, a listener or a datagram connection; 57 while a
// write is pending; 53 for IrDA.
MgErr NCShutdownSend(uInt32 conn);

// From now on every write of the stream connection goes to its send queue,
// small ones too, so the caller never waits for a send: for a server whose
// answer is followed by NCShutdownSend and a close. The peer gets the same
// bytes in the same order. kMgErrArg for an unknown connection, a listener
// or a datagram connection; 53 when writes are not queued (the IrDA family,
// or no send thread): they are then sent by their callers, as before.
MgErr QXNCQueueWrites(uInt32 conn);

// Steps the connection's pending write on the calling thread, as the poll
// handler would once woken (news of room or writability is already marked
// on the connection), and delivers what completed. A thread that waits for
// its own write calls it as it waits: the poll handler runs only on the
// thread that armed it, and that thread may be waiting for the writer (for
// a lock the writer holds while it writes), so the write's progress must
// not hang on that thread's next pass. A direct connection's write is the
// select thread's to step. kMgErrArg for an unknown or closed connection.
MgErr QXNCStepWrite(uInt32 conn);

// From now on the connection's reads (a listener's accepts) go ahead, their
// answers taken in by the poll handler, even with nothing else on its way
// (a lone read is otherwise made at once, its caller waiting for the
// answer), while the caller has other clients to serve: another connection
// that asked so is open, or a client waits at a listener that asked so. For
// a server of many short connections, whose thread serves the others while
// a client's bytes come; one client served after another is still read at
// once. False for an unknown or closing record, or one whose reads do not go
// ahead (not on the WinSock seam, direct, IrDA).
bool QXNCAskAhead(uInt32 conn);

// Closes a stream connection with a reset (linger on, for no time), as a
// server must when it cannot finish what it promised the peer (a reply cut
// short): what is still queued for the peer is dropped, and the peer reads
// an error, never a clean end of the stream. As NCClose otherwise.
MgErr QXNCAbortClose(uInt32 conn);

// Caps the system's send buffer of a stream connection (SO_SNDBUF) at
// bytes: what a peer that does not read can make the system hold for it,
// and how far ahead of the peer a write may complete.
MgErr QXNCSetSendBuffer(uInt32 conn, int32 bytes);

// Whether the stream connection may hold input its reader has not taken:
// bytes the layer keeps, a read under way, an answer kept for the next read,
// or the socket readable (or failed) now, by a look that does not wait. True
// as well for an unknown, closing or other kind of connection. A server that
// has read its whole request and finds nothing more closes at once after its
// answer: the close meets no unread input, which would reset the connection.
bool QXNCInputWaiting(uInt32 conn);

// Takes back a pending read (NCRead2 or NCReadFrom) of the connection whose
// user data is userData, for a caller that no longer wants it: bytes the
// read had already taken go back to the front of the connection's kept
// bytes, so the next read gets them first and in order; the read's time-out
// is disarmed and its block released, and its callback is never called.
// True when it did; false when there is no such read, its completion is
// already queued (it will then be delivered as usual) or the kept bytes
// cannot grow (the read then stays pending).
bool QXNCCancelRead(uInt32 conn, int32 userData);

// Takes back the listener's armed wait (NCWaitOnListen) whose user data is
// userData, for a caller that no longer wants it: its time-out is disarmed
// and its callback is never called; connections that arrive later wait in
// the listener's accept queue for its next wait. True when it did; false
// when no such wait is armed (its completion may be queued already: it is
// then delivered as usual).
bool QXNCCancelWait(uInt32 listener, int32 userData);

// Give back what a completed operation brought to a caller that no longer
// wants it, so that the next caller gets it first, ahead of what came after
// it. The n bytes of a stream read go to the front of the connection's kept
// bytes (a read pending meanwhile gets them ahead of what it has taken); a
// datagram from its sender goes to the front of the connection's datagrams
// (a read pending meanwhile completes with it). False for an unknown,
// closing or wrong kind of connection, bad arguments, or when out of memory.
// Stream bytes that cannot be kept for want of memory would leave a hole in
// the stream: the connection is closed then (a read pending meanwhile ends
// with error 2 and no bytes), so that no reader takes later bytes for the
// ones lost. A datagram that cannot be kept is only dropped.
bool QXNCUnread(uInt32 conn, const void* bytes, int32 n);
bool QXNCUnreadDatagram(uInt32 conn, const void* bytes, int32 n, const NCAddr* from);
// A connection accepted from the listener goes back to the front of its
// accept queue (a wait armed meanwhile completes with it). False for an
// unknown or closing listener or connection, or when out of memory: the
// caller still holds the connection then.
bool QXNCUnaccept(uInt32 listener, uInt32 conn, const NCAddr* peer);
// Until the callback of a read or accept completion returns, other
// threads' reads of that connection (waits on that listener) wait behind
// it, so that what it gives back comes first. A callback that decides
// later, on another thread, keeps them waiting with a hold taken before it
// returns (0 outside such a callback, when the record is gone, or when out
// of memory: the callback then gives back before it returns or not at all)
// and ends the hold once it has given back what it will (QXNCEndGiveBack;
// any thread, no NC lock held, 0 ignored).
uInt32 QXNCHoldGiveBack();
void QXNCEndGiveBack(uInt32 hold);

// Gives a listener a share of the watched sockets (wsocswch.h) for the
// connections it accepts: size entries are kept for them alone. While they
// are all taken the listener accepts nothing: clients wait in its backlog
// (a debug report, at most one a second, names the share) and are taken,
// in order, as soon as its connections give entries back.
// A connection keeps its entry until it is closed, whoever holds it by
// then (a server that hands its connections on counts them still). name
// ("HTTP server", ...) names the share in the report. Returns the size
// granted: less than asked, or 0, when the free room cannot spare it (a
// notice on the console says so); 0 also for an unknown listener. Size 0
// gives the share back.
int32 NCSetListenerShare(uInt32 listener, int32 size, const char* name);
// Keeps size watched sockets for the share named name (as NCSetListenerShare
// will name it) before its listener exists: the servers that start earlier
// are granted no part of them. Size 0 drops the reservation. Callable before
// the network starts; returns the size kept.
int32 NCReserveListenerShare(const char* name, int32 size);
// The size of the listener's share and the entries its connections hold;
// false when it has none.
bool NCListenerShare(uInt32 listener, int32* size, int32* used);
// The address and port (host order) the connection's socket is bound to, as
// the host side reports them: a listener's, once it listens, names where it
// was bound (the host's own address for a wildcard bind).
MgErr QXNCLocalAddress(uInt32 conn, uInt32* addr, uInt16* port);
