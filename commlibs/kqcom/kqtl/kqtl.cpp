// The publishing client's module state and exports: the process-wide
// publishing lock, the client's start and end, the connection's creation
// export and the flex value exports used by code outside the component
// framework.
//
// KQTLInit makes the lock and the test scheme's shared state and registers
// the client's texts; KQTLTerminateApp ends the client's threads and lets
// the engine's thread object go, leaving the client ready to start new
// threads (on a new thread object) for whoever uses it next; KQTLUninit
// frees what KQTLInit made. The lock is never freed while a thread of the
// client may still take it.

#include "commlibs/kqcom/kqcore/kqservices.h"
#include "commlibs/kqcom/kqtl/kqtlint.h"
#include "commlibs/kqcom/kqtl/tlbuffering.h"
#include "commlibs/kqcom/kqtl/tltpclient.h"

namespace {

std::atomic<CKQMutex*> gPublishingLock{nullptr};
std::atomic<bool> gInitialized{false};

} // namespace

std::atomic<uInt32> gKQTLRun{0};

MgErr KQTLInit() {
    if (gInitialized.load()) return kMgErrNone;
    if (!gPublishingLock.load()) gPublishingLock.store(new CKQMutex);
    if (MgErr err = KQTLNoProtocolInit()) return err;
    KQTLRegisterTexts();
    KQTLBindFlexServices();
    gInitialized.store(true);
    return kMgErrNone;
}

void KQTLUninit() {
    KQTLTerminateApp();
    gInitialized.store(false);
    KQTLNoProtocolUninit();
    // A thread that would not end may still take the lock: keep it then.
    if (gKQTLThreads.load() == 0 && KQTLTCPReceiveThreads() == 0) delete gPublishingLock.exchange(nullptr);
}

bool KQTLIsInitialized() {
    return gInitialized.load();
}

CKQMutex* KQTLPublishingLock() {
    return gPublishingLock.load(std::memory_order_acquire);
}

int32 KQTLClientThreads() {
    return gKQTLThreads.load();
}

extern "C" {

KQResult KQTLCreateInstance(ITesslineCallback* client, int32 cookie, ITessline** out, int32) {
    if (!out) return kE_POINTER;
    *out = nullptr;
    void* made = nullptr;
    const KQResult hr = KQComCreateInstance(kKQClassTessline, kIIDTessline, &made);
    if (KQFailed(hr)) return hr;
    *out = static_cast<ITessline*>(made);
    (*out)->Init(cookie, client);
    return hr;
}

KQResult KQTLTerminateApp() {
    // Under the publishing lock: the threads started so far are told to
    // stop (a poller checks its run under this lock, so none delivers once
    // we leave it), and the thread object they run on is taken away, so a
    // thread started from here on runs on a new object and is not ended
    // below.
    IKQHostThread* threads = nullptr;
    {
        CKQMutexLock hold(KQTLPublishingLock());
        gKQTLRun++;
        threads = KQHostThreadDetach();
    }
    // Joined without the publishing lock held: a thread may need it on its
    // way out.
    KQTLTLTPTerminate();
    // A value in progress on a connection's receiving thread is given up,
    // not waited for to the end of its walk.
    if (!KQTLTCPReceiveTerminate(10000)) KQTrace("KQTLTerminateApp: a receiving thread did not end\n");
    if (threads) {
        threads->End(nullptr);
        threads->Release();
    }
    KQTLSentrelTerminate();
    return kS_OK;
}

KQResult KQTLCZPFlexCreate(CZPFlex** out) {
    if (!out) return kE_POINTER;
    *out = new CZPFlex(0);
    return kS_OK;
}

KQResult KQTLCZPFlexCopy(CZPFlex* source, CZPFlex** out) {
    if (!out) return kE_POINTER;
    CZPFlex* v = new CZPFlex(0);
    if (source) v->CopyFrom(source);
    *out = v;
    return kS_OK;
}

KQResult KQTLCZPFlexDelete(CZPFlex* value) {
    if (!value) return kE_FAIL;
    value->Release();
    return kS_OK;
}

KQResult KQTLCZPFlexGetSize(CZPFlex* value, int32* out) {
    if (!value) {
        if (out) *out = 0;
        return kE_FAIL;
    }
    if (!out) return kE_POINTER;
    *out = value->Blob()->GetSize();
    return kS_OK;
}

KQResult KQTLCZPFlexSetAttribute(CZPFlex* value, const char* name, CZPFlex* attribute) {
    if (!value || !name || !attribute) return kE_POINTER;
    CKQStr n(name);
    value->SetAttribute(&n, attribute);
    return kS_OK;
}

} // extern "C"
