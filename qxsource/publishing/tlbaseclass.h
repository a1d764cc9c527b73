// The base of the engine's own publishing objects (the diagram refnum and
// the front-panel binding), and the process-wide user-session manager.
//
// A TLBaseClass owns exactly one publishing connection (ITessline), is that
// connection's client (slots 3..5: data, status, user session), and wraps
// the connection's operations in virtual slots that subclasses override or
// extend. Every wrapper answers kTLNoConnection when the connection could
// not be made.
//
//     TLBaseClassInit();                       // application start-up
//     MyBinding* b = new MyBinding;            // derives from TLBaseClass
//     CKQStr url("test://here/x");
//     b->Connect(&url, kKQTLModeRead, 0);
//     ... b->Disconnect(); b->Release();
//     TLBaseClassUninit();                     // shutdown
//
// The user-session manager (host class 2) routes a connection's request for
// a named user session to the provider inserted under that name.

#pragma once

#include <atomic>

#include "commlibs/kqcom/kqtl/kqtl.h"
#include "mgsource/threads/thread.h"

// What every wrapper slot answers without a connection.
constexpr KQResult kTLNoConnection = int32(0x800401F8u);
// The client cookie the base's connection is made with.
constexpr int32 kTLBaseClientCookie = 12345;

class TLBaseClass : public ITesslineCallback {
public:
    TLBaseClass();
    TLBaseClass(const TLBaseClass&) = delete;
    TLBaseClass& operator=(const TLBaseClass&) = delete;

    // Slots 0..5: the connection's client.
    KQResult QueryInterface(const KQGUID& iid, void** out) override;
    uInt32 AddRef() override;
    uInt32 Release() override;
    KQResult OnDataUpdated(int32 clientCookie, CZPFlex* value) override;
    KQResult OnStatusChanged(int32 clientCookie, int32 state, KQResult hr, IKQStr* text) override;
    KQResult GetUserSession(IKQStr* name, int32 arg, void** out) override;

    // Slot 6: the deleting destructor.
    virtual ~TLBaseClass();

    // Slots 7..19: the connection's operations.
    virtual KQResult Init(int32 cookie, ITesslineCallback* client);
    virtual KQResult Connect(IKQStr* url, uInt32 mode, int32 flags);
    virtual KQResult Disconnect();
    virtual KQResult GetValueObject(CZPFlex** out);
    virtual KQResult SetValueObject(CZPFlex* value);
    virtual KQResult SetFlexData(CZPFlex* value);
    virtual KQResult GetValue(CZPFlex* out);
    virtual KQResult GetStatusText(IKQStr* text);
    virtual KQResult GetCurrentURL(IKQStr* out);
    virtual KQResult HasNewData();
    virtual KQResult StatusChanged();
    virtual KQResult GetStatus(int32* cookieOut, int32* stateOut, KQResult* errorOut, IKQStr* text);
    virtual KQResult Update(uInt32 flags);

    // Diagnostics and tests.
    ITessline* Connection() const { return m_conn; }
    int32 RefCount() const { return m_refCount; }

protected:
    ITessline* m_conn = nullptr;
    // Atomic: the diagram refnums hold a reference of their own across
    // calls into the connection, from execution threads and the main
    // thread alike.
    std::atomic<int32> m_refCount{1};
};

// True once any TLBaseClass was constructed (the client's entry points are
// bound): the diagram refnums' shutdown then terminates the client.
bool TLBaseClassClientBound();

// ---- The user-session manager ----

// A session provider: computes the session of (arg) into *out.
using QXSessionProviderFn = KQResult (*)(int32 arg, void** out);

struct IQXUserSessionManager : IUnknown {
    virtual KQResult GetSession(IKQStr* name, int32 arg, void** out) = 0;
    virtual KQResult InsertProvider(IKQStr* name, QXSessionProviderFn provider) = 0;
    virtual KQResult RemoveProvider(IKQStr* name) = 0;

protected:
    ~IQXUserSessionManager() = default;
};

// Makes the manager and its lock (start-up); Uninit frees both with every
// name (shutdown). Idempotent.
void TLBaseClassInit();
void TLBaseClassUninit();
// The manager with AddRef applied, or null (reported) before Init.
IQXUserSessionManager* QXUserSessionManagerGet();
// Entries of the manager's table, free ones included (diagnostics).
int32 QXUserSessionManagerTableSize();
