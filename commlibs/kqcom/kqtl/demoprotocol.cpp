// The protocol of the "demofeed" scheme: a rising number for trying out the
// client without a server of one's own. Connect opens the component core's
// socket to the demo server's address, which the engine's socket never
// connects to: it reports received data every tick, and each report
// delivers the process-wide demo counter, raised by 0.1, to the connection.
// Writes are accepted and dropped.
//
// Receive reports arrive on the thread that runs the socket's timer. They
// find this object through the registry of live demo objects, so a report
// that races with the object's end does nothing; the counter is raised
// atomically, so two reports at once lose no step.

#include <atomic>
#include <mutex>
#include <new>
#include <set>

#include "commlibs/kqcom/kqcore/kqsocket.h"
#include "commlibs/kqcom/kqtl/kqtlint.h"

namespace {

constexpr double kStep = 0.1;

std::atomic<double> gDemoCounter{0.0};

// Raises the counter by one step; the new value.
double NextDemoValue() {
    double old = gDemoCounter.load();
    while (!gDemoCounter.compare_exchange_weak(old, old + kStep)) {
    }
    return old + kStep;
}

class CTL_DemoProtocol;

struct Registry {
    std::mutex lock;
    std::set<CTL_DemoProtocol*> live;
};
Registry& Live() {
    static Registry* registry = new Registry; // reports may come after static destruction
    return *registry;
}

class CTL_DemoProtocol final : public ITesslineProtocol, public IKQAsyncSocketCallback {
public:
    CTL_DemoProtocol() {
        std::lock_guard<std::mutex> hold(Live().lock);
        Live().live.insert(this);
    }

    // ---- IUnknown ----

    KQResult QueryInterface(const KQGUID& iid, void** out) override {
        if (!out) return kE_POINTER;
        *out = nullptr;
        if (iid == kIIDUnknown || iid == kIIDTesslineProtocol)
            *out = static_cast<ITesslineProtocol*>(this);
        else if (iid == kIIDKQAsyncSocketCallback)
            *out = static_cast<IKQAsyncSocketCallback*>(this);
        else
            return kE_NOINTERFACE;
        AddRef();
        return kS_OK;
    }
    uInt32 AddRef() override { return uInt32(mRefs.fetch_add(1) + 1); }
    uInt32 Release() override {
        const int32 n = mRefs.fetch_sub(1, std::memory_order_acq_rel) - 1;
        if (n == 0) {
            {
                std::lock_guard<std::mutex> hold(Live().lock);
                Live().live.erase(this);
            }
            delete this;
        }
        return uInt32(n < 0 ? 0 : n);
    }

    // ---- ITesslineProtocol ----

    KQResult Connect(ITesslineProtocolClient* client, CTLURL*, uInt32 mode, int32) override {
        SetClient(client);
        mMode = mode;
        if (mSocket) {
            mSocket->Close();
            mSocket->Release();
            mSocket = nullptr;
        }
        void* made = nullptr;
        KQResult hr = KQComCreateInstance(kKQClassAsyncSocket, kIIDKQAsyncSocket, &made);
        if (KQFailed(hr)) return hr;
        mSocket = static_cast<IKQAsyncSocket*>(made);
        if (!mSocket) return kE_FAIL;
        hr = mSocket->Connect(static_cast<IKQAsyncSocketCallback*>(this), 0, kKQDemoServerAddress, -1);
        return hr;
    }

    KQResult Disconnect() override {
        if (mSocket) {
            mSocket->Close();
            mSocket->Release();
            mSocket = nullptr;
        }
        SetClient(nullptr);
        return kS_OK;
    }

    KQResult SyncRead() override { return kS_OK; }
    KQResult SyncWrite(CZPFlex*) override { return kS_OK; }

    // ---- IKQAsyncSocketCallback ----

    KQResult OnConnect(KQResult) override { return kS_OK; }
    KQResult OnReserved4(KQResult) override { return kS_OK; }
    KQResult OnReceive(KQResult) override {
        CTL_DemoProtocol* self = Find(this);
        if (!self) return kS_OK;
        const double value = NextDemoValue();
        if (ITesslineProtocolClient* client = self->HeldClient()) {
            CZPFlex* v = new CZPFlex(0);
            v->SetDouble(value);
            client->OnNewData(v);
            v->Release();
            client->Release();
        }
        self->Release();
        return kS_OK;
    }
    KQResult OnWrite(KQResult) override { return kS_OK; }
    KQResult OnDisconnect(KQResult) override { return kS_OK; }

private:
    ~CTL_DemoProtocol() {
        if (mSocket) {
            mSocket->Close();
            mSocket->Release();
        }
        SetClient(nullptr);
    }

    // The object with a reference, while it is registered and not ending.
    static CTL_DemoProtocol* Find(CTL_DemoProtocol* p) {
        Registry& r = Live();
        std::lock_guard<std::mutex> hold(r.lock);
        if (!r.live.count(p)) return nullptr;
        int32 n = p->mRefs.load();
        while (n > 0)
            if (p->mRefs.compare_exchange_weak(n, n + 1)) return p;
        return nullptr;
    }

    void SetClient(ITesslineProtocolClient* client) {
        if (client) client->AddRef();
        ITesslineProtocolClient* old = nullptr;
        {
            std::lock_guard<std::mutex> hold(mClientLock);
            old = mClient;
            mClient = client;
        }
        if (old) old->Release();
    }
    ITesslineProtocolClient* HeldClient() {
        std::lock_guard<std::mutex> hold(mClientLock);
        if (mClient) mClient->AddRef();
        return mClient;
    }

    std::atomic<int32> mRefs{1};
    std::mutex mClientLock;
    ITesslineProtocolClient* mClient = nullptr; // counted; guarded by mClientLock
    uInt32 mMode = 0;
    IKQAsyncSocket* mSocket = nullptr;
};

} // namespace

double KQTLDemoCounter() {
    return gDemoCounter.load();
}

void KQTLSetDemoCounter(double value) {
    gDemoCounter.store(value);
}

KQResult KQTLDemoProtocolCreator(IUnknown* outer, const KQGUID& iid, void** out) {
    if (!out) return kE_POINTER;
    *out = nullptr;
    if (outer) return kE_INVALIDARG; // objects are never aggregated
    auto* p = new (std::nothrow) CTL_DemoProtocol;
    if (!p) return kE_OUTOFMEMORY;
    const KQResult hr = p->QueryInterface(iid, out);
    p->Release();
    return hr;
}
