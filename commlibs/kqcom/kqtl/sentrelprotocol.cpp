// The protocol of the "sentrel", "quillon" and "gridpost" schemes: points of
// the networking library's real-time service. It does no networking of its
// own: connect, disconnect and write go to the networking adapter through
// the process-wide table g_QnMgr, and the adapter reports status and values
// straight to the connection.
//
// The table is filled by the first connect from the adapter the application
// installed (KQTLSetQnMgrAdapter) and is never emptied while the adapter
// runs. The adapter is started once (its init gets the publishing lock) and
// stopped by the client's termination; a connect after that starts it again.
// Without an installed adapter the connect reports an Error ("Can't load
// plug-in.") instead of leaving the connection in Connecting.
//
// Connect, Disconnect and SyncWrite run under the publishing lock taken by
// the connection; the table's load and the adapter's start and stop are
// kept consistent by a lock of their own, never held while the adapter stops
// (its notification thread may need the publishing lock on its way out).

#include <mutex>

#include "commlibs/kqcom/kqcore/kqcomobj.h"
#include "commlibs/kqcom/kqtl/kqtlint.h"
#include "commlibs/kqcom/kqtl/qnmgr.h"

QnMgrTable g_QnMgr{};

namespace {

std::mutex gQnLock;
QnMgrTable gInstalled{};     // guarded by gQnLock
bool gHaveInstalled = false; // guarded by gQnLock
bool gStarted = false;       // guarded by gQnLock: init called, terminate not yet

constexpr int32 kTextCantLoadPlugIn = 59;

void Trace(const char* line) {
    KQTrace("%s\n", line);
}

class CTL_SentrelProtocol : public CKQComObjectRootEx<CKQComMultiThreadModelNoCS>,
                            public ITesslineProtocol,
                            public ITesslineSelectURL {
public:
    static const KQComMapRow* GetInterfaceMap() {
        static constexpr KQComMapRow kMap[] = {
            KQComPlainRow<CTL_SentrelProtocol, ITesslineProtocol>(&kIIDUnknown),
            KQComPlainRow<CTL_SentrelProtocol, ITesslineProtocol>(&kIIDTesslineProtocol),
            KQComPlainRow<CTL_SentrelProtocol, ITesslineSelectURL>(&kIIDTesslineSelectURL), KQComEndRow()};
        return kMap;
    }

    CTL_SentrelProtocol() : mInitialValue(new CZPFlex(0)) { mInitialValue->SetDouble(0.0); }
    virtual ~CTL_SentrelProtocol() {
        ReleaseAndClear(mSubscription);
        ReleaseAndClear(mUserSession);
        if (mClient) mClient->Release();
        if (mSelectClient) mSelectClient->Release();
        mInitialValue->Release();
    }

    // ---- ITesslineProtocol ----

    KQResult Connect(ITesslineProtocolClient* client, CTLURL* url, uInt32 mode, int32) override {
        Trace("calling CTL_SentrelProtocol::Connect");
        if (client) client->AddRef();
        if (mClient) mClient->Release();
        mClient = client;
        mMode = mode;
        if (mClient) {
            CKQCStr name("quillon");
            ReleaseAndClear(mUserSession);
            void* session = nullptr;
            mClient->GetUserSession(&name, 0, &session);
            mUserSession = static_cast<IUnknown*>(session);
        }
        Trace("got User Session");
        const KQResult loaded = LoadDLL();
        if (KQFailed(loaded)) {
            Trace("LoadDLL failed");
            if (mClient) {
                CKQStr text = KQTLText(kTextCantLoadPlugIn);
                mClient->ProtocolSetStatus(kKQTLStateError, loaded, &text, 0);
            }
            return loaded;
        }
        Trace("calling g_QnMgr.m_pfnSubscribe");
        if (g_QnMgr.m_pfnSubscribe) {
            const char* host = url ? url->mHost.c_str() : "";
            const char* path = url ? url->mPath.c_str() : "";
            g_QnMgr.m_pfnSubscribe(host, path, mClient, &mUserSession, &mSubscription, mInitialValue, mode);
        }
        Trace("returning from g_QnMgr.m_pfnSubscribe");
        return kS_OK;
    }

    KQResult Disconnect() override {
        if (g_QnMgr.m_pfnUnsubscribe) {
            g_QnMgr.m_pfnUnsubscribe(mClient, mUserSession, mSubscription);
            ReleaseAndClear(mSubscription);
            ReleaseAndClear(mUserSession);
        }
        return kS_OK;
    }

    // Values arrive only from the adapter.
    KQResult SyncRead() override { return kS_OK; }

    KQResult SyncWrite(CZPFlex* value) override {
        if (g_QnMgr.m_pfnWrite) g_QnMgr.m_pfnWrite(mClient, mSubscription, value);
        return kS_OK;
    }

    // Slot 7: fills the table from the installed adapter (once) and starts
    // the adapter (unless it runs). E_NOTIMPL without an installed adapter.
    virtual KQResult LoadDLL() {
        QnMgrInitFn init = nullptr;
        {
            std::lock_guard<std::mutex> hold(gQnLock);
            if (!g_QnMgr.m_bLoaded) {
                if (!gHaveInstalled) return kE_NOTIMPL;
                g_QnMgr.m_pfnSubscribe = gInstalled.m_pfnSubscribe;
                g_QnMgr.m_pfnUnsubscribe = gInstalled.m_pfnUnsubscribe;
                g_QnMgr.m_pfnWrite = gInstalled.m_pfnWrite;
                g_QnMgr.m_pfnInit = gInstalled.m_pfnInit;
                g_QnMgr.m_pfnTerminate = gInstalled.m_pfnTerminate;
                g_QnMgr.m_bLoaded = 1;
            }
            if (!gStarted) {
                gStarted = true;
                init = g_QnMgr.m_pfnInit;
            }
        }
        if (init) init(KQTLPublishingLock());
        return kS_OK;
    }

    // ---- ITesslineSelectURL ----

    KQResult SetClient(ITesslineProtocolClient* client) override {
        if (client) client->AddRef();
        if (mSelectClient) mSelectClient->Release();
        mSelectClient = client;
        return kS_OK;
    }
    KQResult Select(CTLURL*, int32, int32, int32, int32, int32) override { return kS_OK; }

private:
    static void ReleaseAndClear(IUnknown*& p) {
        if (p) p->Release();
        p = nullptr;
    }

    ITesslineProtocolClient* mSelectClient = nullptr;
    ITesslineProtocolClient* mClient = nullptr;
    IUnknown* mSubscription = nullptr;
    IUnknown* mUserSession = nullptr;
    uInt32 mMode = 0;
    CZPFlex* mInitialValue; // the value container the adapter keeps filling
};

} // namespace

// ---- CKQCStr ----

KQResult CKQCStr::QueryInterface(const KQGUID&, void** out) {
    if (out) *out = nullptr;
    return kE_FAIL;
}

KQResult CKQCStr::SetLength(int32 count, int32) {
    if (!mWritable || count < 0 || count >= mCapacity) return kE_FAIL;
    mLength = count;
    mWritable[count] = 0;
    return kS_OK;
}

// ---- The adapter's seam ----

void KQTLSetQnMgrAdapter(const QnMgrTable* adapter) {
    std::lock_guard<std::mutex> hold(gQnLock);
    gHaveInstalled = adapter != nullptr;
    gInstalled = adapter ? *adapter : QnMgrTable{};
    gInstalled.m_bLoaded = 0;
    // A table loaded from an adapter that no longer runs is forgotten, so
    // the next connect loads the adapter installed then.
    if (!adapter && !gStarted) g_QnMgr = QnMgrTable{};
}

KQResult KQTLSentrelProtocolCreator(IUnknown* outer, const KQGUID& iid, void** out) {
    return KQComCreator<CTL_SentrelProtocol>(outer, iid, out);
}

void KQTLSentrelTerminate() {
    QnMgrTerminateFn terminate = nullptr;
    {
        std::lock_guard<std::mutex> hold(gQnLock);
        if (g_QnMgr.m_bLoaded && gStarted) terminate = g_QnMgr.m_pfnTerminate;
        gStarted = false;
    }
    if (terminate) terminate();
}
