// The publishing bridge: entries, subscriptions, the callback object and
// its work items.
#include "commlibs/kqcom/kqtlqn/qnmgrbridge.h"

#include <atomic>
#include <new>
#include <set>
#include <vector>

#include "commlibs/kqcom/kqcore/kqstr.h"
#include "platform/threads.h"
#include "quillon/mainsocket.h"
#include "quillon/qnthread.h"
#include "quillon/rtpoints/qnsessions.h"

const char* const kQnTextConnecting = "Connecting to Server.";
const char* const kQnTextCannotConnect = "Can't connect to Server.";
const char* const kQnTextSubscribed = "Subscription successful.";
const char* const kQnTextSubscribeFailed = "Subscription failed.";
const char* const kQnTextNoAccess = "No access permission.";
const char* const kQnTextNoRead = "No read permission.";
const char* const kQnTextNoWrite = "No write permission.";
const char* const kQnTextPulse = "Pulse.";
const char* const kQnTextBreak = "Break.";
const char* const kQnTextDisconnected = "Disconnected from Server.";

namespace {

// Point statuses the bridge acts on.
constexpr int32_t kStatusConnecting1 = 3;
constexpr int32_t kStatusConnecting2 = 4;
constexpr int32_t kStatusCannotConnect1 = 5;
constexpr int32_t kStatusCannotConnect2 = 15;
constexpr int32_t kStatusConnecting3 = 16;
constexpr int32_t kStatusSubscribed = 17;

constexpr int32_t kAccessReadBit = 0x10;
constexpr int32_t kAccessWriteBit = 0x20;

class QnSessionRef;

// The process's bridge: made once, kept for the life of the process (the
// notification thread may outlive a stop that reached its bound).
struct Bridge {
    CKQMutex tableLock;
    std::map<ITesslineProtocolClient*, QnSubscription*> subscriptions;
    // The connections' session slots that still hold a session (table lock).
    std::set<QnSessionRef*> sessionRefs;
    CKQMutex startLock;
    std::atomic<CKQMutex*> publishingLock{nullptr};
    QnBridgeClient* client = nullptr;
    bool started = false;
    std::atomic<bool> accepting{false};
    int32 defaultMode = kQnCallbackQuillonThread;
    QnWorkQueue queue;
    uint32_t stopBoundMs = kQnNotifyStopMs;
    // Whether the last stop saw every thread of the library end in time.
    bool lastStopClean = true;
};

Bridge& Get() {
    static Bridge* bridge = new Bridge;
    return *bridge;
}

ITesslineProtocolClient* ClientOf(int32_t cookie) {
    return reinterpret_cast<ITesslineProtocolClient*>(uintptr_t(uint32_t(cookie)));
}

int32_t CookieOf(ITesslineProtocolClient* client) {
    return int32_t(uint32_t(reinterpret_cast<uintptr_t>(client)));
}

// What the connection's session slot holds: the session, counted on its
// own behalf, and released with the slot, or when the bridge stops (a
// connection still open then must not keep the session's connections and
// threads alive past the stop). Listed in the bridge while it holds one.
class QnSessionRef final : public IUnknown {
public:
    // Made and listed under the table lock.
    explicit QnSessionRef(IQuillonRealTime* session) : mSession(session) { Get().sessionRefs.insert(this); }
    KQResult QueryInterface(const KQGUID& iid, void** out) override {
        if (out == nullptr) return kE_POINTER;
        if (iid == kIIDUnknown) {
            *out = this;
            AddRef();
            return kS_OK;
        }
        *out = nullptr;
        return kE_NOINTERFACE;
    }
    uInt32 AddRef() override { return uInt32(QnLockedIncrement(&mRefs)); }
    uInt32 Release() override {
        const int32_t n = QnLockedDecrement(&mRefs);
        if (n == 0) {
            IQuillonRealTime* session = nullptr;
            {
                CKQMutexLock lock(&Get().tableLock);
                Get().sessionRefs.erase(this);
                session = Take();
            }
            // Outside the table lock: a last release waits for the
            // session's connections, whose threads look subscriptions up.
            if (session != nullptr) session->Release();
            delete this;
        }
        return uInt32(n);
    }
    IQuillonRealTime* Session() const { return mSession.load(); }
    // Hands the slot's reference on the session to the caller (table lock
    // held); null once taken.
    IQuillonRealTime* Take() { return mSession.exchange(nullptr); }

private:
    ~QnSessionRef() = default;
    std::atomic<IQuillonRealTime*> mSession;
    int32_t mRefs = 1;
};

// A work item: looks its subscription up under the publishing lock and
// runs its handler there.
class QnBridgeItem : public QnWorkItem {
public:
    explicit QnBridgeItem(ITesslineProtocolClient* client) : QnWorkItem(client) {}
    void Run() override {
        CKQMutexLock lock(Get().publishingLock.load());
        QnSubscription* s = QnMgrFindSubscription(static_cast<ITesslineProtocolClient*>(cookie));
        if (s == nullptr) return;
        Apply(s);
        s->Release();
    }
    virtual void Apply(QnSubscription* s) = 0;
};

class QnDataWorkItem final : public QnBridgeItem {
public:
    QnDataWorkItem(ITesslineProtocolClient* c, uint32_t flags, const VarData& value, int32_t status, uint32_t low,
                   uint32_t high)
        : QnBridgeItem(c), mFlags(flags), mValue(value), mStatus(status), mLow(low), mHigh(high) {}
    void Apply(QnSubscription* s) override { s->ApplyData(mFlags, mValue, mStatus, mLow, mHigh); }

private:
    uint32_t mFlags;
    VarData mValue;
    int32_t mStatus;
    uint32_t mLow, mHigh;
};

class QnStatusWorkItem final : public QnBridgeItem {
public:
    QnStatusWorkItem(ITesslineProtocolClient* c, int32_t code, int32_t argument, int32_t count)
        : QnBridgeItem(c), mCode(code), mArgument(argument), mCount(count) {}
    void Apply(QnSubscription* s) override {
        (void)mCount;
        s->ApplyStatus(mCode, mArgument);
    }

private:
    int32_t mCode, mArgument, mCount;
};

class QnAttributeWorkItem final : public QnBridgeItem {
public:
    // The record is copied without its text (the handler reads the rights
    // from the point again).
    QnAttributeWorkItem(ITesslineProtocolClient* c, const PointAttributesClient& a) : QnBridgeItem(c), mAttributes(a) {
        mAttributes.text = nullptr;
    }
    void Apply(QnSubscription* s) override { s->AttributesChanged(); }

private:
    PointAttributesClient mAttributes;
};

// Queues an item for the subscription of client, when there is one and the
// bridge runs; the item is freed otherwise.
void QnDispatchWorkItem(ITesslineProtocolClient* client, QnWorkItem* item) {
    if (item == nullptr) return;
    QnSubscription* s = QnMgrFindSubscription(client);
    if (s == nullptr || !Get().accepting.load()) {
        if (s != nullptr) s->Release();
        delete item;
        return;
    }
    const int32 mode = s->callbackMode;
    s->Release();
    // Every mode runs on the notification thread: the subscribing thread's
    // window receives nothing on this target.
    Get().queue.Dispatch(item, mode);
}

KQResult MapNotFound(KQResult code) {
    if (code == int32(0x8ABC0008u) || code == int32(0x8ABC0011u) || code == int32(0x8ABC0027u) ||
        code == int32(0x8ABC0025u))
        return kQnErrNoSuchName;
    return code;
}

} // namespace

// ---- QnSubscription -------------------------------------------------------------------

QnSubscription::QnSubscription(ITesslineProtocolClient* client)
    : value(new CZPFlex), scratch(new CZPFlex), client(client) {}

QnSubscription::~QnSubscription() {
    Clear();
    value->Release();
    scratch->Release();
}

KQResult QnSubscription::QueryInterface(const KQGUID&, void** out) {
    if (out != nullptr) *out = nullptr;
    return kE_FAIL;
}

uInt32 QnSubscription::AddRef() {
    return uInt32(QnLockedIncrement(&mRefs));
}

uInt32 QnSubscription::Release() {
    const int32_t n = QnLockedDecrement(&mRefs);
    if (n == 0) delete this;
    return uInt32(n);
}

void QnSubscription::Clear() {
    if (point != nullptr) {
        point->Release();
        point = nullptr;
    }
    if (session != nullptr) {
        session->Release();
        session = nullptr;
    }
    pendingChanges = 0;
    quality = 0;
    attributes = PointAttributes();
}

void QnSubscription::Report(int32 state, KQResult code, const char* text) {
    CKQStr t(text);
    client->ProtocolSetStatus(state, code, &t, 0);
}

void QnSubscription::SetAttribute(const char* name, int32 v) {
    scratch->SetLong(v);
    CKQStr n(name);
    value->SetAttribute(&n, scratch);
}

int32_t QnSubscription::AttachPoint(IQuillonRealTime* s, const std::u16string& name, const QnUrlOptions& options) {
    PointOptions o;
    o.mask = kOptWants | kOptInterval | kOptDeadband;
    o.wants = kWantValue | kWantTime | kWantStatus;
    o.minInterval = options.updateRate;
    o.deadband = options.deadband;
    const int32_t r = s->CreatePoint(name.c_str(), CookieOf(client), o, &point);
    session = s;
    s->AddRef();
    EvaluateAccess();
    return r;
}

void QnSubscription::ApplyData(uint32_t flags, const VarData& v, int32_t status, uint32_t timeLow, uint32_t timeHigh) {
    pendingChanges |= flags;
    if (openMode & kQnModeRead) {
        if (flags & kQnChangeValue) {
            switch (QnFlexFromVarData(v, value)) {
            case QnFlexResult::kPulse:
                Report(kKQTLStateActive, 0, kQnTextPulse);
                break;
            case QnFlexResult::kBreak:
                Report(kKQTLStateActive, 0, kQnTextBreak);
                break;
            default:
                break;
            }
            valueSeen = true;
        }
        if (flags & kQnChangeQuality) {
            SetAttribute("Quality", status);
            quality = status;
        }
        if (flags & kQnChangeTime) {
            SetAttribute("TimeHigh", int32(timeHigh));
            SetAttribute("TimeLow", int32(timeLow));
        }
    }
    Deliver();
}

void QnSubscription::Deliver() {
    if (!connected || !(openMode & kQnModeRead) || (reportChangesIn & pendingChanges) == 0) return;
    if (!valueSeen && !((pendingChanges & kQnChangeQuality) && quality != 0)) return;
    SetAttribute("OdcFlags", int32(pendingChanges));
    pendingChanges = 0;
    client->OnNewData(value);
}

void QnSubscription::ApplyStatus(int32_t code, int32_t argument) {
    lastStatus = code;
    if (code == kStatusConnecting1 || code == kStatusConnecting2 || code == kStatusConnecting3) {
        Report(kKQTLStateConnecting, 0, kQnTextConnecting);
    } else if (code == kStatusCannotConnect1 || code == kStatusCannotConnect2) {
        connected = false;
        Report(kKQTLStateError, MapNotFound(argument), kQnTextCannotConnect);
    } else if (code == kStatusSubscribed) {
        EvaluateAccess();
    }
}

void QnSubscription::RefreshAttributes() {
    accessChanged = false;
    if (point == nullptr) return;
    PointAttributesClient a{};
    a.mask = kAttrValueType | kAttrAccess;
    point->GetAttributes(&a);
    FreeClientText(&a);
    const int32 rights = (a.mask & kAttrAccess) ? a.access : 0;
    if (a.mask & kAttrValueType) attributes.valueType = a.valueType;
    attributes.mask = a.mask;
    accessChanged = rights != attributes.access;
    attributes.access = rights;
}

void QnSubscription::EvaluateAccess() {
    RefreshAttributes();
    const bool haveStatus = lastStatus == kStatusSubscribed;
    const bool haveRead = (attributes.access & kAccessReadBit) != 0;
    const bool haveWrite = (attributes.access & kAccessWriteBit) != 0;
    const bool needRead = (openMode & kQnModeRead) != 0;
    const bool needWrite = (openMode & kQnModeWrite) != 0;
    const bool haveAccess = !(needRead && !haveRead) && !(needWrite && !haveWrite);
    if (haveAccess && haveStatus) {
        if (connected) return;
        connected = true;
        Report(kKQTLStateActive, 0, kQnTextSubscribed);
        if (needRead) {
            Deliver();
        } else if (writePending && needWrite) {
            writePending = false;
            const VarData out = QnVarDataFromFlex(value, attributes.valueType, writeTextTag);
            if (out.Tag() != kVarDataNone) WriteToPoint(out);
        }
        return;
    }
    if (accessChanged && !haveAccess) {
        connected = false;
        if (!haveRead && !haveWrite) {
            Report(kKQTLStateError, kQnErrNoAccess, kQnTextNoAccess);
        } else if (!needWrite || haveWrite) {
            Report(kKQTLStateError, kQnErrNoRead, kQnTextNoRead);
        } else {
            Report(kKQTLStateError, kQnErrNoWrite, kQnTextNoWrite);
        }
    }
}

bool QnSubscription::PrepareWrite(CZPFlex* v, VarData* out) {
    if (point == nullptr || v == nullptr) return false;
    if (connected) {
        *out = QnVarDataFromFlex(v, attributes.valueType, writeTextTag);
        return out->Tag() != kVarDataNone;
    }
    if ((openMode & kQnModeWrite) && !(openMode & kQnModeRead)) {
        // Only the last write waits.
        if (value->CopyFrom(v) >= 0) writePending = true;
    }
    return false;
}

namespace {

// Writes out to p, in a write block of session when there is one.
void WriteThrough(IQuillonRealTimePoint* p, IQuillonRealTime* session, const VarData& out) {
    if (session != nullptr && session->BeginWriteBlock() != 0) {
        p->Write(out);
        return;
    }
    p->Write(out);
    if (session != nullptr) session->EndWriteBlock();
}

} // namespace

void QnSubscription::WriteToPoint(const VarData& out) {
    if (point == nullptr) return;
    WriteThrough(point, blockAndFlush ? session : nullptr, out);
}

// ---- QnBridgeClient -------------------------------------------------------------------

QnBridgeClient* QnBridgeClient::Make() {
    return new (std::nothrow) QnBridgeClient;
}

void QnBridgeClient::OnDataChange(int32_t cookie, uint32_t flags, const VarData& value, int32_t status,
                                  uint32_t timeLow, uint32_t timeHigh) {
    ITesslineProtocolClient* c = ClientOf(cookie);
    QnDispatchWorkItem(c, new (std::nothrow) QnDataWorkItem(c, flags, value, status, timeLow, timeHigh));
}

void QnBridgeClient::OnAttributeChange(int32_t cookie, const PointAttributesClient& attributes) {
    ITesslineProtocolClient* c = ClientOf(cookie);
    QnDispatchWorkItem(c, new (std::nothrow) QnAttributeWorkItem(c, attributes));
}

void QnBridgeClient::OnStatusChange(int32_t cookie, int32_t code, int32_t argument, int32_t count) {
    ITesslineProtocolClient* c = ClientOf(cookie);
    QnDispatchWorkItem(c, new (std::nothrow) QnStatusWorkItem(c, code, argument, count));
}

// ---- Tables ---------------------------------------------------------------------------

QnSubscription* QnMgrFindSubscription(ITesslineProtocolClient* client) {
    Bridge& b = Get();
    CKQMutexLock lock(&b.tableLock);
    auto it = b.subscriptions.find(client);
    if (it == b.subscriptions.end()) return nullptr;
    it->second->AddRef();
    return it->second;
}

size_t QnMgrSubscriptionCount() {
    Bridge& b = Get();
    CKQMutexLock lock(&b.tableLock);
    return b.subscriptions.size();
}

IQuillonRealTime* QnMgrSessionOf(IUnknown* slotValue) {
    QnSessionRef* ref = dynamic_cast<QnSessionRef*>(slotValue);
    return ref != nullptr ? ref->Session() : nullptr;
}

// ---- Entries --------------------------------------------------------------------------

int32 QnMgrInit(CKQMutex* publishingLock) {
    Bridge& b = Get();
    CKQMutexLock lock(&b.startLock);
    if (b.started) return 0;
    b.publishingLock = publishingLock;
    QuillonSocketStartup();
    if (b.client == nullptr) b.client = QnBridgeClient::Make();
    b.started = true;
    b.defaultMode = kQnCallbackQuillonThread;
    b.queue.Start();
    b.accepting = true;
    return 0;
}

void QnMgrTerminate() {
    Bridge& b = Get();
    // Connections still open let go of their points and sessions now: a
    // session kept alive would keep its connections and the library's
    // threads running until the clean-up below gave up on them. Taken
    // under the publishing lock (no subscription is half made meanwhile;
    // it comes before the start lock, as in a subscription), released
    // without it.
    std::vector<IQuillonRealTimePoint*> points;
    std::vector<IQuillonRealTime*> sessions;
    {
        CKQMutexLock publishing(b.publishingLock.load());
        CKQMutexLock start(&b.startLock);
        if (!b.started) return;
        b.accepting = false;
        if (b.client != nullptr) {
            b.client->Release();
            b.client = nullptr;
        }
        CKQMutexLock table(&b.tableLock);
        for (auto& entry : b.subscriptions) {
            QnSubscription* s = entry.second;
            if (s->point != nullptr) points.push_back(s->point);
            if (s->session != nullptr) {
                sessions.push_back(s->session);
                QnMgrReleaseSession(s->userSession);
            }
            s->point = nullptr;
            s->session = nullptr;
            s->connected = false;
        }
        for (QnSessionRef* ref : b.sessionRefs)
            if (IQuillonRealTime* session = ref->Take()) sessions.push_back(session);
        b.sessionRefs.clear();
    }
    for (IQuillonRealTimePoint* p : points)
        p->Release();
    for (IQuillonRealTime* s : sessions)
        s->Release();
    CKQMutexLock lock(&b.startLock);
    if (!b.started) return;
    QnMgrClearSessions();
    // The notification thread ends with the bridge (queued items are freed
    // unrun); one held up in an item past the bound ends by itself. Not
    // under the publishing lock, which an item may be waiting for.
    b.queue.Stop(b.stopBoundMs);
    b.lastStopClean = QuillonSocketCleanupWithin(kQnThreadCleanupTimeoutMs) == kQnOk;
    // The lock is the publishing client's: not used after its shutdown.
    b.publishingLock = nullptr;
    b.started = false;
}

bool QnMgrStarted() {
    Bridge& b = Get();
    CKQMutexLock lock(&b.startLock);
    return b.started;
}

bool QnMgrLastStopClean() {
    Bridge& b = Get();
    CKQMutexLock lock(&b.startLock);
    return b.lastStopClean;
}

bool QnMgrNotifyThreadRunning() {
    Bridge& b = Get();
    CKQMutexLock lock(&b.startLock);
    return b.queue.Running();
}

void QnMgrSetNotifyStopBound(uint32_t ms) {
    Bridge& b = Get();
    CKQMutexLock lock(&b.startLock);
    b.stopBoundMs = ms;
}

bool QnMgrSubscribe(const char* host, const char* path, ITesslineProtocolClient* client, IUnknown** userSessionSlot,
                    IUnknown** sessionSlot, CZPFlex* valueContainer, uInt32 mode) {
    if (client == nullptr) return false;
    Bridge& b = Get();
    std::u16string name;
    QnUrlOptions options;
    QnMgrParseURL(host != nullptr ? host : "", path != nullptr ? path : "", &name, &options);

    QnSubscription* s = new (std::nothrow) QnSubscription(client);
    if (s == nullptr) {
        CKQStr t(kQnTextSubscribeFailed);
        client->ProtocolSetStatus(kKQTLStateError, kE_OUTOFMEMORY, &t, 0);
        return false;
    }
    // The mode is read by the library's threads without the publishing
    // lock: set before the record can be found.
    {
        CKQMutexLock start(&b.startLock);
        s->callbackMode = options.callbackMode == kQnCallbackDefault ? b.defaultMode : options.callbackMode;
    }
    {
        CKQMutexLock lock(&b.tableLock);
        QnSubscription*& slot = b.subscriptions[client];
        // A connection subscribing again replaces its old record.
        if (slot != nullptr) {
            if (slot->session != nullptr) QnMgrReleaseSession(slot->userSession);
            slot->Release();
        }
        slot = s;
    }
    // Not started: no callback object for a session. Taken before the
    // publishing lock (a stop holds the start lock while it takes that one).
    QnBridgeClient* callbacks = nullptr;
    {
        CKQMutexLock start(&b.startLock);
        callbacks = b.client;
        if (callbacks != nullptr) callbacks->AddRef();
    }
    // Callbacks look the record up from now on: its fields are set under
    // the publishing lock, under which they run.
    CKQMutexLock publishing(b.publishingLock.load());
    if (valueContainer != nullptr) s->value->CopyFrom(valueContainer);
    s->openMode = mode;
    s->subscriberThread = pl::GetCurrentThreadId();
    s->reportChangesIn = options.reportChangesIn;
    s->blockAndFlush = options.blockAndFlush;
    s->writeTextTag = QnMgrWriteTextTag(name);

    IQuillonRealTime* session = nullptr;
    void* userSession = userSessionSlot != nullptr ? static_cast<void*>(*userSessionSlot) : nullptr;
    void* const* key = userSessionSlot != nullptr ? &userSession : nullptr;
    // A stop that began meanwhile has let go of every session (under this
    // lock): none is made after it.
    KQResult r = kE_FAIL;
    if (callbacks != nullptr) {
        if (b.accepting.load()) r = QnMgrFindSession(key, &session, callbacks);
        callbacks->Release();
    }
    if (r != 0 || session == nullptr) {
        s->Report(kKQTLStateError, r != 0 ? r : kE_FAIL, kQnTextSubscribeFailed);
        return false;
    }
    s->userSession = userSession;
    if (sessionSlot != nullptr) {
        QnSessionRef* ref = nullptr;
        {
            CKQMutexLock table(&b.tableLock);
            ref = new (std::nothrow) QnSessionRef(session);
        }
        if (ref != nullptr) {
            *sessionSlot = ref;
        } else {
            session->Release();
        }
    } else {
        session->Release();
    }
    r = s->AttachPoint(session, name, options);
    if (r != 0) {
        if (s->point != nullptr) {
            s->point->Release();
            s->point = nullptr;
        }
        if (s->session != nullptr) {
            QnMgrReleaseSession(s->userSession);
            s->session->Release();
            s->session = nullptr;
        }
        s->Report(kKQTLStateError, MapNotFound(r), kQnTextSubscribeFailed);
        return false;
    }
    return true;
}

void QnMgrUnsubscribe(ITesslineProtocolClient* client, IUnknown*, IUnknown*) {
    Bridge& b = Get();
    QnSubscription* s = nullptr;
    {
        CKQMutexLock lock(&b.tableLock);
        auto it = b.subscriptions.find(client);
        if (it == b.subscriptions.end()) return;
        s = it->second;
        b.subscriptions.erase(it);
    }
    CKQMutexLock publishing(b.publishingLock.load());
    // The use is dropped for the user session the subscription obtained.
    if (s->session != nullptr) QnMgrReleaseSession(s->userSession);
    s->Report(kKQTLStateUnconnected, 0, kQnTextDisconnected);
    s->Release();
}

void QnMgrWrite(ITesslineProtocolClient* client, IUnknown*, CZPFlex* value) {
    Bridge& b = Get();
    QnSubscription* s = QnMgrFindSubscription(client);
    if (s == nullptr) return;
    VarData out;
    IQuillonRealTimePoint* point = nullptr;
    IQuillonRealTime* session = nullptr;
    {
        CKQMutexLock publishing(b.publishingLock.load());
        // The write holds its own references: a stop of the bridge may let
        // go of the subscription's point and session meanwhile.
        if (s->PrepareWrite(value, &out)) {
            point = s->point;
            point->AddRef();
            if (s->blockAndFlush && s->session != nullptr) {
                session = s->session;
                session->AddRef();
            }
        }
    }
    s->Release();
    // The write block's wait is not made under the publishing lock (unless
    // the caller holds it).
    if (point != nullptr) {
        WriteThrough(point, session, out);
        point->Release();
    }
    if (session != nullptr) session->Release();
}

const QnMgrTable* QnBridgeAdapter() {
    static const QnMgrTable table{0, QnMgrSubscribe, QnMgrUnsubscribe, QnMgrWrite, QnMgrInit, QnMgrTerminate};
    return &table;
}
