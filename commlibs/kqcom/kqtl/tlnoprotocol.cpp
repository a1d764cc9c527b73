// The protocol of the "test" scheme, of URLs without a scheme and of
// schemes nobody serves. For "test" URLs it is a loop-back: every connection
// shares one process-wide value; a write stores into it and a read delivers
// it. For any other scheme it accepts every call and does nothing.
//
// A reader connected with automatic mode gets a poll thread that delivers
// the shared value every tick. The thread learns of its object's end only
// through the registry of live objects (the cookie jar): destruction removes
// the object under the jar's lock before anything of it is freed, and a
// tick finds the object and delivers while holding that lock, so a tick
// never reaches a freed object.
//
// Lock order: the publishing lock, then the jar's lock. A destruction that
// happens inside a delivery (the client releases its connection from the
// callback) runs on the poll thread itself, which already holds both.

#include <map>

#include "commlibs/kqcom/kqcore/kqcomobj.h"
#include "commlibs/kqcom/kqtl/kqtlint.h"
#include "platform/threads.h"

namespace {

std::atomic<uInt32> gPollInterval{10};

// The live test-protocol objects, keyed by address; the serial tells a new
// object at a freed object's address from the old one.
class CKQTLCookieJar {
public:
    void Add(const void* object, uInt32 serial) {
        CKQMutexLock hold(&mLock);
        mLive[object] = serial;
    }
    void Remove(const void* object) {
        CKQMutexLock hold(&mLock);
        mLive.erase(object);
    }
    bool Has(const void* object, uInt32 serial) {
        KQ_ASSERT(mLock.IsLockedByMe());
        auto it = mLive.find(object);
        return it != mLive.end() && it->second == serial;
    }
    CKQMutex* Lock() { return &mLock; }

private:
    CKQMutex mLock;
    std::map<const void*, uInt32> mLive;
};

CKQTLCookieJar* gJar = nullptr;
CZPFlex* gTestValue = nullptr;
std::atomic<uInt32> gSerial{0};

class CTL_NoProtocol : public CKQComObjectRootEx<CKQComMultiThreadModelNoCS>, public ITesslineProtocol {
public:
    static const KQComMapRow* GetInterfaceMap() {
        static constexpr KQComMapRow kMap[] = {KQComPlainRow<CTL_NoProtocol, ITesslineProtocol>(&kIIDUnknown),
                                               KQComPlainRow<CTL_NoProtocol, ITesslineProtocol>(&kIIDTesslineProtocol),
                                               KQComEndRow()};
        return kMap;
    }

    CTL_NoProtocol() : mSerial(++gSerial) { gJar->Add(this, mSerial); }
    virtual ~CTL_NoProtocol() { gJar->Remove(this); }

    KQResult Connect(ITesslineProtocolClient* client, CTLURL* url, uInt32 mode, int32) override {
        if (!client || !url || !(url->mScheme == "test")) return kS_OK;
        CKQMutexLock hold(KQTLPublishingLock());
        AddRef(); // a client that ends its connection from a report must not end us mid-call
        mClient = client;
        Report("Connecting", kKQTLStateConnecting);
        Report("Connection Active", kKQTLStateActive);
        if ((mode & kKQTLModeRead) && (mode & kKQTLModeAutomatic) && mClient) StartPoller();
        Release();
        return kS_OK;
    }

    KQResult Disconnect() override {
        CKQMutexLock hold(KQTLPublishingLock());
        mClient = nullptr;
        return kS_OK;
    }

    KQResult SyncRead() override {
        CKQMutexLock hold(KQTLPublishingLock());
        if (mClient) mClient->OnNewData(gTestValue);
        return kS_OK;
    }

    KQResult SyncWrite(CZPFlex* value) override {
        CKQMutexLock hold(KQTLPublishingLock());
        if (!mClient) return kS_OK;
        AddRef();
        Report("Write ack: 0", kKQTLStateActive);
        Report("Write begin: 0", kKQTLStateActive);
        if (value) gTestValue->CopyFrom(value);
        Report("Write end: 0", kKQTLStateActive);
        Release();
        return kS_OK;
    }

private:
    void Report(const char* text, int32 state) {
        if (!mClient) return;
        CKQStr t(text);
        mClient->ProtocolSetStatus(state, kS_OK, &t, 0);
    }

    struct PollJob {
        const void* object;
        uInt32 serial;
        uInt32 run; // the client's run it was started in
    };

    void StartPoller() {
        gKQTLThreads++;
        PollJob* job = new PollJob{this, mSerial, gKQTLRun.load()};
        if (KQFailed(KQCreateHostThread(&PollProc, job, kKQHostThreadPreferred, nullptr, nullptr, nullptr))) {
            delete job;
            gKQTLThreads--;
        }
    }

    static uInt32 PollProc(void* arg) {
        PollJob* job = static_cast<PollJob*>(arg);
        for (;;) {
            pl::Sleep(gPollInterval.load());
            if (gKQTLRun.load() != job->run) break;
            CKQMutexLock publishing(KQTLPublishingLock());
            // Checked again under the lock the termination takes.
            if (gKQTLRun.load() != job->run) break;
            CKQMutexLock jar(gJar->Lock());
            if (!gJar->Has(job->object, job->serial)) break;
            // Registered, and it stays so while we hold the jar's lock.
            CTL_NoProtocol* self = static_cast<CTL_NoProtocol*>(const_cast<void*>(job->object));
            if (self->mClient) self->mClient->OnNewData(gTestValue);
        }
        delete job;
        gKQTLThreads--;
        return 0;
    }

    ITesslineProtocolClient* mClient = nullptr; // not counted: the connection owns us
    const uInt32 mSerial;
};

} // namespace

void KQTLSetTestPollInterval(uInt32 ms) {
    gPollInterval.store(ms);
}

KQResult KQTLNoProtocolCreator(IUnknown* outer, const KQGUID& iid, void** out) {
    if (!KQTLIsInitialized() || !gJar) return kE_FAIL;
    return KQComCreator<CTL_NoProtocol>(outer, iid, out);
}

MgErr KQTLNoProtocolInit() {
    if (!gJar) gJar = new CKQTLCookieJar;
    if (!gTestValue) gTestValue = new CZPFlex(0);
    return kMgErrNone;
}

void KQTLNoProtocolUninit() {
    // Pollers leave at their next tick once the client's run has moved on
    // (KQTLUninit terminates the client first); wait for them (bounded)
    // before the jar and the shared value go.
    for (int i = 0; i < 2000 && gKQTLThreads.load() > 0; ++i)
        pl::Sleep(5);
    if (gKQTLThreads.load() > 0) return; // still running: keep what they may touch
    delete gJar;
    gJar = nullptr;
    if (gTestValue) gTestValue->Release();
    gTestValue = nullptr;
}
