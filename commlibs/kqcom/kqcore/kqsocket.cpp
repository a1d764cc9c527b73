// The component core's asynchronous socket: it makes the engine's socket on
// Connect and forwards every operation to it, and every report of the
// engine's socket to the caller's callback.
//
// Close may come on another thread than the calls it ends: see
// CKQAsyncSocket.
//
// The object carries a callback table of its own through which the engine's
// socket reports to it; QueryInterface does not answer that table. The
// table is a separately counted object, so the engine socket's hold on it
// does not keep the wrapper alive: the wrapper ends with its users'
// references, Close or no Close, and takes the engine socket with it.

#include "commlibs/kqcom/kqcore/kqsocket.h"

#include <atomic>

#include "commlibs/kqcom/kqcore/kqcomobj.h"
#include "commlibs/kqcom/kqcore/kqservices.h"

namespace {

// What the engine's socket reports through. It is counted on its own: the
// wrapper holds the engine socket, and the engine socket holds this, so the
// wrapper's count stays its users' alone and a wrapper released without
// Close still ends (and closes the connection). The wrapper points it at its
// client while connected and detaches it before it lets the client go; a
// report holds the client for its call, so a detach during a report on
// another thread frees nothing under it.
class CKQSocketReports final : public IKQAsyncSocketCallback {
public:
    KQResult QueryInterface(const KQGUID&, void** out) override {
        if (out) *out = nullptr;
        return kE_NOINTERFACE;
    }
    uInt32 AddRef() override { return uInt32(++mRefCount); }
    uInt32 Release() override {
        const int32 n = --mRefCount;
        if (n == 0) delete this;
        return uInt32(n < 0 ? 0 : n);
    }
    KQResult OnConnect(KQResult hr) override { return Forward(&IKQAsyncSocketCallback::OnConnect, hr); }
    KQResult OnReserved4(KQResult hr) override { return Forward(&IKQAsyncSocketCallback::OnReserved4, hr); }
    KQResult OnReceive(KQResult hr) override { return Forward(&IKQAsyncSocketCallback::OnReceive, hr); }
    KQResult OnWrite(KQResult hr) override { return Forward(&IKQAsyncSocketCallback::OnWrite, hr); }
    KQResult OnDisconnect(KQResult hr) override { return Forward(&IKQAsyncSocketCallback::OnDisconnect, hr); }

    // The client reports go to (not counted here: the wrapper holds it), or
    // null to send them nowhere.
    void Attach(IKQAsyncSocketCallback* client) {
        CKQMutexLock hold(&mLock);
        mClient = client;
    }

private:
    ~CKQSocketReports() = default;

    KQResult Forward(KQResult (IKQAsyncSocketCallback::*report)(KQResult), KQResult hr) {
        IKQAsyncSocketCallback* c = nullptr;
        {
            CKQMutexLock hold(&mLock);
            c = mClient;
            if (c) c->AddRef();
        }
        if (!c) return kE_FAIL;
        const KQResult answer = (c->*report)(hr);
        c->Release();
        return answer;
    }

    std::atomic<int32> mRefCount{1};
    CKQMutex mLock;
    IKQAsyncSocketCallback* mClient = nullptr;
};

// The engine socket and the client are set by Connect and taken away by
// Close under mLock, and every forwarded call holds a reference to the
// engine socket of its own for the length of the call: a Close on one thread
// (the publishing thread ends a connection) never pulls the engine socket
// from under a Read or Write on another (a receive report on the main
// thread). The engine socket's own calls run outside the lock, since they
// report back through the client, which may call in again.
class CKQAsyncSocket : public CKQComObjectRootEx<CKQComMultiThreadModelNoCS>, public IKQAsyncSocket {
public:
    static const KQComMapRow* GetInterfaceMap() {
        static constexpr KQComMapRow kMap[] = {KQComPlainRow<CKQAsyncSocket, IKQAsyncSocket>(&kIIDKQAsyncSocket),
                                               KQComEndRow()};
        return kMap;
    }

    CKQAsyncSocket() : mReports(new CKQSocketReports) {}
    ~CKQAsyncSocket() {
        // Released without Close: reports go nowhere from here on, and the
        // engine socket, which nobody else holds, closes its connection as
        // it ends.
        mReports->Attach(nullptr);
        if (mHost) mHost->Release();
        if (mClient) mClient->Release();
        mReports->Release();
    }

    KQResult Connect(IKQAsyncSocketCallback* callback, int32 reserved, const char* address, int32 timeoutMs) override {
        IKQAsyncSocket* host = nullptr;
        IKQAsyncSocketCallback* old = nullptr;
        {
            CKQMutexLock hold(&mLock);
            KQ_ASSERT(mHost == nullptr); // a second Connect needs a Close first
            if (mHost) return kE_FAIL;
            void* made = nullptr;
            const KQResult hr = KQComCreateQXClass(kQXClassAsyncSocket, &made);
            if (KQFailed(hr)) return hr;
            mHost = static_cast<IKQAsyncSocket*>(made);
            if (callback) callback->AddRef();
            old = mClient;
            mClient = callback;
            mReports->Attach(mClient);
            host = mHost;
            host->AddRef();
        }
        if (old) old->Release();
        const KQResult hr = host->Connect(mReports, reserved, address, timeoutMs);
        host->Release();
        return hr;
    }
    KQResult Reserved4(IKQStr* text) override {
        return Forward([&](IKQAsyncSocket* h) { return h->Reserved4(text); }, text);
    }
    KQResult Reserved5(IKQStr* text) override {
        return Forward([&](IKQAsyncSocket* h) { return h->Reserved5(text); }, text);
    }
    KQResult GetAddress(IKQStr* text) override {
        return Forward([&](IKQAsyncSocket* h) { return h->GetAddress(text); }, text);
    }
    KQResult Reserved7() override {
        return Forward([&](IKQAsyncSocket* h) { return h->Reserved7(); });
    }
    KQResult Close() override {
        IKQAsyncSocket* host = nullptr;
        {
            CKQMutexLock hold(&mLock);
            host = mHost;
            mHost = nullptr;
        }
        if (!host) return kE_FAIL;
        // The close reports the disconnect through the client, so the client
        // goes only after it.
        const KQResult hr = host->Close();
        IKQAsyncSocketCallback* client = nullptr;
        {
            CKQMutexLock hold(&mLock);
            // A Connect after the close has a client of its own by now.
            if (!mHost) {
                mReports->Attach(nullptr);
                client = mClient;
                mClient = nullptr;
            }
        }
        if (client) client->Release();
        host->Release();
        return hr;
    }
    KQResult Read(void* buffer, int32 size, int32* count) override {
        if (count) *count = 0;
        return Forward([&](IKQAsyncSocket* h) { return h->Read(buffer, size, count); });
    }
    KQResult Write(const void* data, int32 size, int32 timeoutMs) override {
        return Forward([&](IKQAsyncSocket* h) { return h->Write(data, size, timeoutMs); });
    }
    KQResult GetLastError() override {
        return Forward([&](IKQAsyncSocket* h) { return h->GetLastError(); });
    }

private:
    // The call on the engine socket with a reference of its own; E_FAIL
    // without one (text, when given, set empty first).
    template <class Call> KQResult Forward(Call call, IKQStr* text = nullptr) {
        IKQAsyncSocket* host = nullptr;
        {
            CKQMutexLock hold(&mLock);
            host = mHost;
            if (host) host->AddRef();
        }
        if (!host) {
            if (text) text->SetLength(0, 0);
            return kE_FAIL;
        }
        const KQResult hr = call(host);
        host->Release();
        return hr;
    }

    CKQSocketReports* const mReports; // one reference, ours
    CKQMutex mLock;                   // guards mHost and mClient
    IKQAsyncSocket* mHost = nullptr;
    IKQAsyncSocketCallback* mClient = nullptr;
};

struct FixedCode {
    uInt32 hr;
    MgErr err;
};
constexpr FixedCode kFixedCodes[] = {
    {0x80000002u, 1184}, {0x80000003u, 1184}, {0x80000035u, 1184}, {0x80004001u, 53},   {0x80004005u, 42},
    {0x80070005u, 1101}, {0x8007000Eu, 2},    {0x80070057u, 1},    {0x8ABD0001u, 1139}, {0x8ABD0002u, 1140},
    {0x8ABD0003u, 1141}, {0x8ABD0004u, 1142}, {0x8ABE0001u, 1181}, {0x8ABE0002u, 1182}, {0x8ABE0003u, 1179},
    {0x8ABE0004u, 1179}, {0x8ABE0005u, 1179}, {0x8ABF0001u, 1179}, {0xC0040006u, 1179}, {0x8ABF0002u, 1178},
    {0xC0040007u, 1185},
};

} // namespace

KQResult KQComAsyncSocketCreator(IUnknown* outer, const KQGUID& iid, void** out) {
    return KQComCreator<CKQAsyncSocket>(outer, iid, out);
}

KQResult TLMgErrToHResult(MgErr err) {
    if (err == 0) return kS_OK;
    return KQResult(uInt32(err + 18000) | 0x800A0000u);
}

MgErr TLHResultToMgErr(KQResult hr) {
    if (hr == 0) return 0;
    const uInt32 u = uInt32(hr);
    const uInt32 low = u & 0xFFFFu;
    if (hr < 0 && ((u >> 16) & 0x7FFFu) == 0x000Au && low > 18000 && low < 20000) return MgErr(low - 18000);
    for (const FixedCode& f : kFixedCodes)
        if (f.hr == u) return f.err;
    return MgErr(hr);
}
