// The component core's asynchronous socket: it makes the engine's socket on
// Connect and forwards every operation to it, and every report of the
// engine's socket to the caller's callback.
//
// The object carries a callback table of its own through which the engine's
// socket reports to it; QueryInterface does not answer that table.

#include "kqcom/kqsocket.h"

#include "kqcom/kqcomobj.h"

namespace {

class CKQAsyncSocket : public CKQComObjectRootEx<CKQComMultiThreadModelNoCS>, public IKQAsyncSocket {
public:
    static const KQComMapRow* GetInterfaceMap() {
        static constexpr KQComMapRow kMap[] = {KQComPlainRow<CKQAsyncSocket, IKQAsyncSocket>(&kIIDKQAsyncSocket),
                                               KQComEndRow()};
        return kMap;
    }

    ~CKQAsyncSocket() {
        if (mHost) mHost->Release();
        if (mClient) mClient->Release();
    }

    KQResult Connect(IKQAsyncSocketCallback* callback, int32 reserved, const char* address, int32 timeoutMs) override {
        KQ_ASSERT(mHost == nullptr); // a second Connect needs a Close first
        void* made = nullptr;
        const KQResult hr = KQComCreateQXClass(kQXClassAsyncSocket, &made);
        if (KQFailed(hr)) return hr;
        mHost = static_cast<IKQAsyncSocket*>(made);
        if (callback) callback->AddRef();
        if (mClient) mClient->Release();
        mClient = callback;
        return mHost->Connect(&mReports, reserved, address, timeoutMs);
    }
    KQResult Reserved4(IKQStr* text) override {
        if (!mHost) return EmptyFail(text);
        return mHost->Reserved4(text);
    }
    KQResult Reserved5(IKQStr* text) override {
        if (!mHost) return EmptyFail(text);
        return mHost->Reserved5(text);
    }
    KQResult GetAddress(IKQStr* text) override {
        if (!mHost) return EmptyFail(text);
        return mHost->GetAddress(text);
    }
    KQResult Reserved7() override { return mHost ? mHost->Reserved7() : kE_FAIL; }
    KQResult Close() override {
        if (!mHost) return kE_FAIL;
        const KQResult hr = mHost->Close();
        if (mClient) mClient->Release();
        mClient = nullptr;
        mHost->Release();
        mHost = nullptr;
        return hr;
    }
    KQResult Read(void* buffer, int32 size, int32* count) override {
        return mHost ? mHost->Read(buffer, size, count) : kE_FAIL;
    }
    KQResult Write(const void* data, int32 size, int32 timeoutMs) override {
        return mHost ? mHost->Write(data, size, timeoutMs) : kE_FAIL;
    }
    KQResult GetLastError() override { return mHost ? mHost->GetLastError() : kE_FAIL; }

private:
    static KQResult EmptyFail(IKQStr* text) {
        if (text) text->SetLength(0, 0);
        return kE_FAIL;
    }

    // The table the engine's socket reports through; its count is the
    // object's.
    class Reports final : public IKQAsyncSocketCallback {
    public:
        explicit Reports(CKQAsyncSocket* owner) : mOwner(owner) {}
        KQResult QueryInterface(const KQGUID& iid, void** out) override { return mOwner->OuterQuery(iid, out); }
        uInt32 AddRef() override { return mOwner->OuterAddRef(); }
        uInt32 Release() override { return mOwner->OuterRelease(); }
        KQResult OnConnect(KQResult hr) override {
            IKQAsyncSocketCallback* c = mOwner->mClient;
            return c ? c->OnConnect(hr) : kE_FAIL;
        }
        KQResult OnReserved4(KQResult hr) override {
            IKQAsyncSocketCallback* c = mOwner->mClient;
            return c ? c->OnReserved4(hr) : kE_FAIL;
        }
        KQResult OnReceive(KQResult hr) override {
            IKQAsyncSocketCallback* c = mOwner->mClient;
            return c ? c->OnReceive(hr) : kE_FAIL;
        }
        KQResult OnWrite(KQResult hr) override {
            IKQAsyncSocketCallback* c = mOwner->mClient;
            return c ? c->OnWrite(hr) : kE_FAIL;
        }
        KQResult OnDisconnect(KQResult hr) override {
            IKQAsyncSocketCallback* c = mOwner->mClient;
            return c ? c->OnDisconnect(hr) : kE_FAIL;
        }

    private:
        CKQAsyncSocket* mOwner;
    };

    KQResult OuterQuery(const KQGUID& iid, void** out) {
        return static_cast<IKQAsyncSocket*>(this)->QueryInterface(iid, out);
    }
    uInt32 OuterAddRef() { return static_cast<IKQAsyncSocket*>(this)->AddRef(); }
    uInt32 OuterRelease() { return static_cast<IKQAsyncSocket*>(this)->Release(); }

    Reports mReports{this};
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
