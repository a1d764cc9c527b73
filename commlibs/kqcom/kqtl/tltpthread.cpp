// The publishing client's request entry point and the socket lock.
//
// Module state: the request thread's state (no request thread runs yet, so
// every request runs at once in the thread that hands it over), the request
// list with its lock and event for the thread, and the socket jar's own
// lock. The locks are made at first use and live to the end of the process:
// socket completions may still run requests while the process ends.

#include "kqcom/tltpthread.h"

#include <atomic>

#include "kqcom/kqtl.h"

namespace {

std::atomic<int32> gState{kTLTPThreadNotStarted};
std::atomic<int32> gRun{0};

struct RequestList {
    CKQMutex lock;
    KQTLThreadQueueRequest* head = nullptr;
    KQHandle event = nullptr;
};

RequestList& List() {
    static RequestList* list = new RequestList;
    return *list;
}

} // namespace

void TLTPThreadAddQueueRequest(TLTPThreadQueueRequest* request, bool queued) {
    if (!request) return;
    const int32 state = gState.load();
    // Without a running request thread nothing would ever take the list.
    if (state != kTLTPThreadRunning) queued = false;
    KQTrace("TLTPThreadAddQueueRequest: request = %s, bAddToRequestQueue = %d\n", request->Name(), int(queued));
    ++gRun;
    RequestList& list = List();
    KQRequestQueueAppend(&list.head, &list.lock, list.event, request, queued);
}

CKQMutex* TLTPSocketJarLock() {
    static CKQMutex* lock = new CKQMutex;
    return lock;
}

CKQMutex* TLTPThreadSocketLock() {
    if (gState.load() == kTLTPThreadFailed)
        if (CKQMutex* publishing = KQTLPublishingLock()) return publishing;
    return TLTPSocketJarLock();
}

int32 TLTPThreadGetState() {
    return gState.load();
}

int32 TLTPThreadRequestsRun() {
    return gRun.load();
}
