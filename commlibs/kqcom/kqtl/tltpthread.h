// The publishing client's request entry point: socket work of the network
// protocols is handed over as request objects, each run once and then
// destroyed.
//
//     class MyRequest final : public TLTPThreadQueueRequest { ... };
//     TLTPThreadAddQueueRequest(new MyRequest(...), false); // runs at once
//
// A request that is not queued runs at once in the calling thread. A queued
// request waits for the request thread; while no request thread runs, it
// runs at once too. Requests are made with new; the entry point owns them
// from the call on, whatever happens.
//
// Socket work runs under TLTPThreadSocketLock(): the socket jar's own lock,
// or the publishing lock when the request thread could not be created. The
// lock order is the publishing lock first, then the socket lock. Users of a
// "tcpip" connection (which takes no publishing lock of its own) make,
// use and release it holding the socket lock, as the requests do.
#pragma once

#include "commlibs/kqcom/kqcore/kqservices.h"

// The request classes of the publishing request queue.
class TLTPThreadQueueRequest : public KQTLThreadQueueRequest {
public:
    explicit TLTPThreadQueueRequest(void* protocol = nullptr) : mProtocol(protocol) {}
    virtual int32 Kind() const { return 0; }
    virtual const char* Name() const { return "<unknown>"; }

    // The protocol object the request reports to (may be null); looked up
    // in its registry when the request runs.
    void* mProtocol;
};

// Kinds of requests.
enum : int32 {
    kTLTPRequestWrite = 1,
    kTLTPRequestDestroySocket = 4,
    kTLTPRequestCreateSocket = 5,
    kTLTPRequestTCPRead = 6,
    kTLTPRequestTCPSetStatus = 7,
};

// States of the request thread.
enum : int32 {
    kTLTPThreadNotStarted = 0,
    kTLTPThreadRunning = 1,
    kTLTPThreadFailed = 2, // every request runs at once
    kTLTPThreadStopRequested = 3,
};

// Runs request at once (not queued, or no request thread running) or hands
// it to the request thread. Null is ignored.
void TLTPThreadAddQueueRequest(TLTPThreadQueueRequest* request, bool queued);
// The lock socket work takes (see above); never null.
CKQMutex* TLTPThreadSocketLock();
// The socket jar's own lock (made at first use, lives to the end of the
// process).
CKQMutex* TLTPSocketJarLock();
int32 TLTPThreadGetState();
// Requests run through the entry point so far (diagnostics and tests).
int32 TLTPThreadRequestsRun();

// ---- The request thread ----
//
// One process-wide engine thread runs queued requests, oldest first, and the
// engine's occurrence handlers aimed at it. It wakes when a request is
// queued, when the engine calls TLTPThreadWake, and at least every
// TLTPThreadWakeInterval() milliseconds.

// Starts the thread when none runs (state 0). The thread must be an engine
// thread: without the engine's thread object the state becomes 2 and every
// request runs at once in the thread that hands it over. Asynchronous
// sockets stay in use either way.
void TLTPThreadInitialize();
// The thread's notification procedure: signals its event.
void TLTPThreadWake(void* unused);
// Asks the thread to stop (state 3), wakes it and waits for it to end
// (bounded by TLTPThreadSetStopBound); the requests still queued are
// destroyed without running. The state is then 0 again, so a later
// TLTPThreadInitialize starts a new thread. Called when the publishing
// client ends, without the publishing lock held.
void TLTPThreadTerminate();
// The longest wait between two passes without a request (ms, default 1000;
// at least 1). Answers the previous interval.
uInt32 TLTPThreadSetWakeInterval(uInt32 ms);
// How long TLTPThreadTerminate waits for the thread (ms, default 10000).
uInt32 TLTPThreadSetStopBound(uInt32 ms);
// The request-list lock: held while the list is walked or extended.
CKQMutex* TLTPThreadRequestListLock();
// Under the request-list lock: the newest queued request of kind whose
// protocol is protocol, or null.
TLTPThreadQueueRequest* TLTPThreadNewestQueued(void* protocol, int32 kind);
// For checks: while held, the thread takes no request from the list, so
// requests queued meanwhile wait together for the release.
void TLTPThreadHold(bool hold);
// Requests waiting in the list (diagnostics and tests).
int32 TLTPThreadQueuedCount();
