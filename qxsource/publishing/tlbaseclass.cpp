// The publishing base class and the user-session manager.
//
// The base's count is atomic: the diagram refnums take a reference of their
// own for a call into the connection outside their lock. The connection may
// call the client slots (3..5) from its own threads; the base's versions
// only read.
//
// The manager's table is guarded by its own ThMutex ("UserSessionManager");
// a provider runs with that lock held and must not call back into the
// manager. Names are copied into zero-filled data-space blocks; the table
// grows by one entry when no free entry is left and never shrinks.

#include "qxsource/publishing/tlbaseclass.h"

#include <atomic>
#include <cstring>
#include <new>

#include "commlibs/kqcom/kqcore/kqservices.h"
#include "mgsource/debug/dbgtools.h"
#include "qxapi/memory.h"
#include "qxapi/strings.h"
#include "qxapi/thread.h"
#include "qxsource/publishing/qxthreadobj.h"

namespace {

std::atomic<bool> gClientBound{false};

class QXUserSessionManager;
ThMutex gManagerLock = nullptr;
bool gManagerLockMade = false; // Init ran (the lock may still be null after a failure)
QXUserSessionManager* gManager = nullptr;

bool IsUnknownId(const KQGUID& iid) {
    return iid == kIIDUnknown;
}

class QXUserSessionManager final : public IQXUserSessionManager {
public:
    QXUserSessionManager() { DPrintf("Created QXUserSessionManager."); }
    ~QXUserSessionManager() {
        FreeAll();
        DPrintf("Destroyed QXUserSessionManager.");
    }
    QXUserSessionManager(const QXUserSessionManager&) = delete;
    QXUserSessionManager& operator=(const QXUserSessionManager&) = delete;

    KQResult QueryInterface(const KQGUID&, void** out) override {
        if (out) *out = nullptr;
        return kE_FAIL;
    }
    // The one instance lives from start-up to shutdown: counting is a no-op.
    uInt32 AddRef() override { return uInt32(m_refCount); }
    uInt32 Release() override { return uInt32(m_refCount); }

    KQResult GetSession(IKQStr* name, int32 arg, void** out) override {
        if (!name || !out) return kE_INVALIDARG;
        ThMutexLock hold(gManagerLock);
        const int32 i = Find(name);
        if (i < 0) return kE_FAIL;
        if (!m_providers[i]) {
            DWarn("invalid session provider function");
            return kE_FAIL;
        }
        return m_providers[i](arg, out);
    }

    KQResult InsertProvider(IKQStr* name, QXSessionProviderFn provider) override {
        if (!name || name->GetLength() <= 0 || !name->GetBuffer() || !provider) return kE_INVALIDARG;
        ThMutexLock hold(gManagerLock);
        const int32 found = Find(name);
        if (found >= 0) {
            m_providers[found] = provider;
            return kS_OK;
        }
        int32 slot = -1;
        for (int32 i = 0; i < m_count && slot < 0; ++i)
            if (!m_names[i]) slot = i;
        if (slot < 0) {
            if (!Grow()) return kE_OUTOFMEMORY;
            slot = m_count - 1;
        }
        const int32 n = name->GetLength();
        auto* copy = reinterpret_cast<char*>(DSNewPClr(n + 1));
        if (!copy) return kE_OUTOFMEMORY;
        std::memcpy(copy, name->GetBuffer(), size_t(n));
        m_names[slot] = copy;
        m_providers[slot] = provider;
        DPrintf("Inserted session provider '%s'.", copy);
        return kS_OK;
    }

    KQResult RemoveProvider(IKQStr* name) override {
        if (!name || name->GetLength() <= 0 || !name->GetBuffer()) return kE_INVALIDARG;
        ThMutexLock hold(gManagerLock);
        const int32 i = Find(name);
        if (i < 0) return kE_FAIL;
        DPrintf("Removed session provider '%s'.", m_names[i]);
        DSDisposePtr(reinterpret_cast<UPtr>(m_names[i]));
        m_names[i] = nullptr;
        m_providers[i] = nullptr;
        return kS_OK;
    }

    int32 Count() const { return m_count; }

private:
    // The first entry whose name has the text's length and equals it
    // ignoring case; -1 for none.
    int32 Find(IKQStr* name) const {
        const int32 n = name->GetLength();
        const char* text = name->GetBuffer();
        if (n < 0 || (!text && n > 0)) return -1;
        for (int32 i = 0; i < m_count; ++i) {
            const char* e = m_names[i];
            if (e && int32(std::strlen(e)) == n && StrNCaseCmp(e, text, n) == 0) return i;
        }
        return -1;
    }

    bool Grow() {
        const int32 n = m_count + 1;
        auto* names = reinterpret_cast<char**>(DSNewPClr(int32(sizeof(char*)) * n));
        auto* providers = reinterpret_cast<QXSessionProviderFn*>(DSNewPClr(int32(sizeof(QXSessionProviderFn)) * n));
        if (!names || !providers) {
            DSDisposePtr(reinterpret_cast<UPtr>(names));
            DSDisposePtr(reinterpret_cast<UPtr>(providers));
            return false;
        }
        for (int32 i = 0; i < m_count; ++i) {
            names[i] = m_names[i];
            providers[i] = m_providers[i];
        }
        DSDisposePtr(reinterpret_cast<UPtr>(m_names));
        DSDisposePtr(reinterpret_cast<UPtr>(m_providers));
        m_names = names;
        m_providers = providers;
        m_count = n;
        return true;
    }

    void FreeAll() {
        for (int32 i = 0; i < m_count; ++i)
            DSDisposePtr(reinterpret_cast<UPtr>(m_names[i]));
        DSDisposePtr(reinterpret_cast<UPtr>(m_names));
        DSDisposePtr(reinterpret_cast<UPtr>(m_providers));
        m_names = nullptr;
        m_providers = nullptr;
        m_count = 0;
    }

    int32 m_refCount = 1;
    int32 m_count = 0;
    char** m_names = nullptr;
    QXSessionProviderFn* m_providers = nullptr;
};

} // namespace

// ---- TLBaseClass ----------------------------------------------------------------------------------

TLBaseClass::TLBaseClass() {
    // The client's entry points live in this program: binding them is only
    // noting that a connection was asked for, so shutdown terminates the
    // client.
    gClientBound = true;
    KQSetQXClassCreator(&QXHostClassCreate);
    // A failed creation leaves m_conn null: every wrapper then answers
    // kTLNoConnection.
    (void)KQTLCreateInstance(nullptr, kTLBaseClientCookie, &m_conn, 0);
}

TLBaseClass::~TLBaseClass() {
    if (m_conn) m_conn->Release();
    m_conn = nullptr;
}

KQResult TLBaseClass::QueryInterface(const KQGUID& iid, void** out) {
    if (!out) return kE_FAIL;
    if (!IsUnknownId(iid)) return kE_FAIL;
    *out = static_cast<IUnknown*>(this);
    return kS_OK;
}

uInt32 TLBaseClass::AddRef() {
    return uInt32(++m_refCount);
}

uInt32 TLBaseClass::Release() {
    const int32 n = --m_refCount;
    if (n == 0) {
        if (m_conn) m_conn->Release();
        m_conn = nullptr;
        delete this;
    }
    return uInt32(n);
}

KQResult TLBaseClass::OnDataUpdated(int32 clientCookie, CZPFlex* value) {
    DPrintf("OnDataUpdated[%ld] TopType[%lx]\n", long(clientCookie), long(value ? value->GetType() : 0));
    return kS_OK;
}

KQResult TLBaseClass::OnStatusChanged(int32, int32, KQResult, IKQStr* text) {
    if (text) (void)text->GetBuffer();
    return kS_OK;
}

KQResult TLBaseClass::GetUserSession(IKQStr* name, int32 arg, void** out) {
    IQXUserSessionManager* m = QXUserSessionManagerGet();
    if (!m) {
        if (out) *out = nullptr;
        return kS_OK;
    }
    const KQResult hr = m->GetSession(name, arg, out);
    m->Release();
    return hr;
}

KQResult TLBaseClass::Init(int32 cookie, ITesslineCallback* client) {
    return m_conn ? m_conn->Init(cookie, client) : kTLNoConnection;
}

KQResult TLBaseClass::Connect(IKQStr* url, uInt32 mode, int32 flags) {
    if (!m_conn) return kTLNoConnection;
    m_conn->Init(0, this);
    return m_conn->Open(url, mode, flags);
}

KQResult TLBaseClass::Disconnect() {
    if (!m_conn) return kTLNoConnection;
    // The connection disconnects an asynchronous open only for a caller
    // that holds the publishing lock; callers here hold no lock of the
    // engine's, so taking it keeps the one lock order (publishing lock,
    // then an owner's lock, as the connection's reports take them).
    KQResult hr;
    {
        CKQMutexLock hold(KQTLPublishingLock());
        hr = m_conn->Disconnect();
    }
    m_conn->Init(0, nullptr);
    return hr;
}

KQResult TLBaseClass::GetValueObject(CZPFlex** out) {
    return m_conn ? m_conn->GetValueObject(out) : kTLNoConnection;
}

KQResult TLBaseClass::SetValueObject(CZPFlex* value) {
    return m_conn ? m_conn->SetValueObject(value) : kTLNoConnection;
}

KQResult TLBaseClass::SetFlexData(CZPFlex* value) {
    return m_conn ? m_conn->SetValue(value) : kTLNoConnection;
}

KQResult TLBaseClass::GetValue(CZPFlex* out) {
    return m_conn ? m_conn->GetValue(out) : kTLNoConnection;
}

KQResult TLBaseClass::GetStatusText(IKQStr* text) {
    return m_conn ? m_conn->GetInfo(nullptr, nullptr, nullptr, text) : kTLNoConnection;
}

KQResult TLBaseClass::GetCurrentURL(IKQStr* out) {
    return m_conn ? m_conn->GetCurrentURL(out) : kTLNoConnection;
}

KQResult TLBaseClass::HasNewData() {
    return m_conn ? m_conn->HasNewData() : kTLNoConnection;
}

KQResult TLBaseClass::StatusChanged() {
    return m_conn ? m_conn->StatusChanged() : kTLNoConnection;
}

KQResult TLBaseClass::GetStatus(int32* cookieOut, int32* stateOut, KQResult* errorOut, IKQStr* text) {
    return m_conn ? m_conn->GetInfo(cookieOut, stateOut, errorOut, text) : kTLNoConnection;
}

KQResult TLBaseClass::Update(uInt32 flags) {
    return m_conn ? m_conn->Update(flags) : kTLNoConnection;
}

bool TLBaseClassClientBound() {
    return gClientBound;
}

// ---- The user-session manager ---------------------------------------------------------------------

void TLBaseClassInit() {
    if (gManagerLockMade) return;
    gManagerLockMade = true;
    if (ThMutexCreate(&gManagerLock, "UserSessionManager") != kMgErrNone || !gManagerLock) {
        DWarn("Failed to allocate UserSessionManager mutex.");
        gManagerLock = nullptr;
    }
    ThMutexAcquire(gManagerLock);
    gManager = new (std::nothrow) QXUserSessionManager;
    DPrintf("Initialized QXUserSessionManager.");
    ThMutexRelease(gManagerLock);
}

void TLBaseClassUninit() {
    if (!gManagerLockMade) return;
    ThMutexAcquire(gManagerLock);
    delete gManager;
    gManager = nullptr;
    ThMutexRelease(gManagerLock);
    ThMutexDestroy(gManagerLock);
    gManagerLock = nullptr;
    gManagerLockMade = false;
    DPrintf("Uninitialized QXUserSessionManager.");
}

IQXUserSessionManager* QXUserSessionManagerGet() {
    if (!gManager) {
        DWarnInternal("UserSessionManager not initialized.");
        return nullptr;
    }
    gManager->AddRef();
    return gManager;
}

int32 QXUserSessionManagerTableSize() {
    ThMutexLock hold(gManagerLock);
    return gManager ? gManager->Count() : 0;
}
