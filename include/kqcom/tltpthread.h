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

#include "kqcom/kqservices.h"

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
