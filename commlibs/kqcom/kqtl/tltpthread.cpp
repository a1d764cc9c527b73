// The publishing client's request entry point, its request thread and the
// socket lock.
//
// Module state: the request thread's state, the request list with its lock
// and the thread's event, and the socket jar's own lock. The locks and the
// events are made at first use and live to the end of the process: socket
// completions may still run requests, and the engine may still wake the
// thread, while the process ends.
//
// States: 0 no thread (every request runs at once), 1 running, 2 the
// thread could not be made (every request runs at once), 3 stop asked (the
// thread sets 0 as it ends).

#include "commlibs/kqcom/kqtl/tltpthread.h"

#include <atomic>
#include <chrono>
#include <mutex>

#include "commlibs/kqcom/kqtl/kqtl.h"

namespace {

std::atomic<int32> gState{kTLTPThreadNotStarted};
std::atomic<int32> gRun{0};
std::atomic<uInt32> gWakeMs{1000};
std::atomic<uInt32> gStopBoundMs{10000};

struct RequestList {
    CKQMutex lock;
    KQTLThreadQueueRequest* head = nullptr;
    KQHandle event = nullptr; // wakes the thread
    KQHandle ended = nullptr; // signalled by the thread as it ends
    bool hold = false;        // under lock
    std::mutex startLock;     // serialises start and stop
};

RequestList& List() {
    static RequestList* list = new RequestList;
    return *list;
}

void DestroyAll(KQTLThreadQueueRequest* r) {
    while (r) {
        KQTLThreadQueueRequest* next = r->mNext;
        delete r;
        r = next;
    }
}

uInt32 TLTPThreadRequestProc(void* arg) {
    RequestList& list = List();
    KQHandle event = *static_cast<KQHandle*>(arg);
    for (;;) {
        KQEventWait(event, gWakeMs.load());
        if (gState.load() == kTLTPThreadStopRequested) {
            gState.store(kTLTPThreadNotStarted);
            KQEventSet(list.ended);
            return 0;
        }
        KQHostThreadService();
        KQTLThreadQueueRequest* taken = nullptr;
        {
            CKQMutexLock hold(&list.lock);
            if (!list.hold) {
                taken = list.head;
                list.head = nullptr;
            }
        }
        while (taken) {
            KQTLThreadQueueRequest* next = taken->mNext;
            taken->mNext = nullptr;
            KQTrace("TLTPThreadRequestProc: request = %s\n", static_cast<TLTPThreadQueueRequest*>(taken)->Name());
            taken->Run();
            delete taken;
            ++gRun;
            taken = next;
        }
    }
}

} // namespace

void TLTPThreadInitialize() {
    RequestList& list = List();
    std::lock_guard<std::mutex> guard(list.startLock);
    if (gState.load() != kTLTPThreadNotStarted) return;
    if (!list.event) list.event = KQEventCreate();
    if (!list.ended) list.ended = KQEventCreate();
    KQResult hr = kE_FAIL;
    if (list.event && list.ended) {
        KQEventWait(list.ended, 0); // a signal left by a thread that ended late
        hr = KQCreateHostThread(&TLTPThreadRequestProc, &list.event, kKQHostThreadRequired, nullptr, &TLTPThreadWake,
                                nullptr);
    }
    if (KQSucceeded(hr)) {
        gState.store(kTLTPThreadRunning);
        KQTrace("TLTPThreadInitialize: Successfully created Quorvex thread for TLTP\n");
    } else {
        gState.store(kTLTPThreadFailed);
        KQTrace("TLTPThreadInitialize: Failed to create Quorvex thread for TLTP\n");
    }
}

void TLTPThreadWake(void*) {
    if (KQHandle event = List().event) KQEventSet(event);
}

void TLTPThreadTerminate() {
    RequestList& list = List();
    std::lock_guard<std::mutex> guard(list.startLock);
    const int32 state = gState.load();
    if (state == kTLTPThreadRunning || state == kTLTPThreadStopRequested) {
        gState.store(kTLTPThreadStopRequested);
        KQEventSet(list.event);
        const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(gStopBoundMs.load());
        while (gState.load() != kTLTPThreadNotStarted && std::chrono::steady_clock::now() < end)
            KQEventWait(list.ended, 50);
        if (gState.load() != kTLTPThreadNotStarted) {
            // Still busy in a request: it ends at its next pass; meanwhile
            // requests run at once.
            KQTrace("TLTPThreadTerminate: the request thread did not end\n");
        }
    } else if (state == kTLTPThreadFailed) {
        gState.store(kTLTPThreadNotStarted);
    }
    KQTLThreadQueueRequest* left = nullptr;
    {
        CKQMutexLock hold(&list.lock);
        left = list.head;
        list.head = nullptr;
        list.hold = false;
    }
    DestroyAll(left);
}

uInt32 TLTPThreadSetWakeInterval(uInt32 ms) {
    return gWakeMs.exchange(ms < 1 ? 1 : ms);
}

uInt32 TLTPThreadSetStopBound(uInt32 ms) {
    return gStopBoundMs.exchange(ms);
}

void TLTPThreadAddQueueRequest(TLTPThreadQueueRequest* request, bool queued) {
    if (!request) return;
    // Without a running request thread nothing would ever take the list.
    if (gState.load() != kTLTPThreadRunning) queued = false;
    KQTrace("TLTPThreadAddQueueRequest: request = %s, bAddToRequestQueue = %d\n", request->Name(), int(queued));
    if (!queued) ++gRun;
    RequestList& list = List();
    KQRequestQueueAppend(&list.head, &list.lock, list.event, request, queued);
}

CKQMutex* TLTPThreadRequestListLock() {
    return &List().lock;
}

TLTPThreadQueueRequest* TLTPThreadNewestQueued(void* protocol, int32 kind) {
    TLTPThreadQueueRequest* found = nullptr;
    for (KQTLThreadQueueRequest* r = List().head; r; r = r->mNext) {
        auto* t = static_cast<TLTPThreadQueueRequest*>(r);
        if (t->mProtocol == protocol && t->Kind() == kind) found = t;
    }
    return found;
}

void TLTPThreadHold(bool hold) {
    RequestList& list = List();
    {
        CKQMutexLock guard(&list.lock);
        list.hold = hold;
    }
    if (!hold) TLTPThreadWake(nullptr);
}

int32 TLTPThreadQueuedCount() {
    RequestList& list = List();
    CKQMutexLock guard(&list.lock);
    int32 n = 0;
    for (KQTLThreadQueueRequest* r = list.head; r; r = r->mNext)
        ++n;
    return n;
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
