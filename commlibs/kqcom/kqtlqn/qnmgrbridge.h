// The publishing bridge: the adapter behind the "sentrel" protocol object's
// table. A connection's URL becomes a real-time point of the networking
// library, subscribed through the real-time session of the connection's
// user session; the point's values, statuses and attribute changes come back
// through one callback object, are queued as work items and applied on the
// bridge's notification thread under the publishing lock, which reports
// progress to the connection as status texts and hands it new values.
//
// Locks, in this order: the publishing lock, the real-time session's locks,
// the subscription table's lock. The networking library's threads only look
// a subscription up and queue an item.
#pragma once

#include <cstdint>
#include <map>
#include <string>

#include "commlibs/kqcom/kqcore/kqservices.h"
#include "commlibs/kqcom/kqtl/qnmgr.h"
#include "commlibs/kqcom/kqtlqn/qnvalues.h"
#include "quillon/rtclient.h"
#include "quillon/rtpoints/pointattr.h"
#include "quillon/rtpoints/qnbridge.h"
#include "quillon/rtpoints/quillonrealtime.h"

// The status texts reported to a publishing connection.
extern const char* const kQnTextConnecting;      // "Connecting to Server."
extern const char* const kQnTextCannotConnect;   // "Can't connect to Server."
extern const char* const kQnTextSubscribed;      // "Subscription successful."
extern const char* const kQnTextSubscribeFailed; // "Subscription failed."
extern const char* const kQnTextNoAccess;        // "No access permission."
extern const char* const kQnTextNoRead;          // "No read permission."
extern const char* const kQnTextNoWrite;         // "No write permission."
extern const char* const kQnTextPulse;           // "Pulse."
extern const char* const kQnTextBreak;           // "Break."
extern const char* const kQnTextDisconnected;    // "Disconnected from Server."

// Codes of the permission errors and the one the library's "no such name"
// codes become.
constexpr KQResult kQnErrNoAccess = int32(0x8ABE0005u);
constexpr KQResult kQnErrNoRead = int32(0x8ABE0004u);
constexpr KQResult kQnErrNoWrite = int32(0x8ABE0003u);
constexpr KQResult kQnErrNoSuchName = int32(0x80000003u);

// Open-mode bits of a publishing connection.
constexpr uInt32 kQnModeRead = 0x2;
constexpr uInt32 kQnModeWrite = 0x4;

// The bound of QnMgrTerminate's wait for the notification thread.
constexpr uint32_t kQnNotifyStopMs = 5000;

// One subscribed URL, keyed by its publishing connection. Counted; at 0 it
// lets go of its point and session.
class QnSubscription final : public IUnknown {
public:
    explicit QnSubscription(ITesslineProtocolClient* client);
    QnSubscription(const QnSubscription&) = delete;
    QnSubscription& operator=(const QnSubscription&) = delete;

    KQResult QueryInterface(const KQGUID&, void** out) override;
    uInt32 AddRef() override;
    uInt32 Release() override;

    // The handlers of the three work items (publishing lock held).
    void ApplyData(uint32_t flags, const VarData& value, int32_t status, uint32_t timeLow, uint32_t timeHigh);
    void ApplyStatus(int32_t code, int32_t argument);
    void AttributesChanged() { EvaluateAccess(); }

    // Makes the point on session: 0, or the session's failure.
    int32_t AttachPoint(IQuillonRealTime* session, const std::u16string& name, const QnUrlOptions& options);
    void EvaluateAccess();
    void RefreshAttributes();
    void Deliver();
    // A write of the connection (publishing lock held): converted and
    // handed back in *out when it is to go to the point now; kept for later
    // on a write-only connection not yet granted access.
    bool PrepareWrite(CZPFlex* value, VarData* out);
    // Writes out to the point, in a write block when blockAndFlush asks for
    // one (returning once it has been sent).
    void WriteToPoint(const VarData& out);
    void Report(int32 state, KQResult code, const char* text);

    IQuillonRealTimePoint* point = nullptr;
    IQuillonRealTime* session = nullptr;
    void* userSession = nullptr;
    PointAttributes attributes;
    bool connected = false;
    bool valueSeen = false;
    bool writePending = false;
    bool accessChanged = false;
    uInt32 openMode = 0;
    int32 lastStatus = 0;
    uInt32 pendingChanges = 0;
    CZPFlex* const value;   // never null
    CZPFlex* const scratch; // never null
    int32 writeTextTag = 0;
    ITesslineProtocolClient* const client;
    uInt32 subscriberThread = 0;
    int32 callbackMode = kQnCallbackQuillonThread;
    uInt32 reportChangesIn = kQnChangeValue | kQnChangeQuality | kQnChangeTime;
    bool blockAndFlush = false;
    int32 quality = 0;

private:
    ~QnSubscription();
    void Clear();
    void SetAttribute(const char* name, int32 v);
    int32 mRefs = 1;
};

// The callback object every session the bridge makes calls back into.
class QnBridgeClient final : public CQuillonRTClient {
public:
    static QnBridgeClient* Make();
    void OnDataChange(int32_t cookie, uint32_t flags, const VarData& value, int32_t status, uint32_t timeLow,
                      uint32_t timeHigh) override;
    void OnAttributeChange(int32_t cookie, const PointAttributesClient& attributes) override;
    void OnStatusChange(int32_t cookie, int32_t code, int32_t argument, int32_t count) override;

private:
    QnBridgeClient() = default;
};

// The five entries.
bool QnMgrSubscribe(const char* host, const char* path, ITesslineProtocolClient* client, IUnknown** userSession,
                    IUnknown** session, CZPFlex* value, uInt32 mode);
void QnMgrUnsubscribe(ITesslineProtocolClient* client, IUnknown* userSession, IUnknown* session);
void QnMgrWrite(ITesslineProtocolClient* client, IUnknown* session, CZPFlex* value);
int32 QnMgrInit(CKQMutex* publishingLock);
void QnMgrTerminate();

// The table the application installs with KQTLSetQnMgrAdapter at start-up.
const QnMgrTable* QnBridgeAdapter();

// The subscription of client with a reference for the caller, or null.
QnSubscription* QnMgrFindSubscription(ITesslineProtocolClient* client);
size_t QnMgrSubscriptionCount();
// The real-time session behind what QnMgrSubscribe stored in a session
// slot (no reference added), or null (also once the bridge has stopped:
// a stop lets go of every open connection's point and session).
IQuillonRealTime* QnMgrSessionOf(IUnknown* slotValue);
// Whether the bridge is started and its notification thread runs.
bool QnMgrStarted();
bool QnMgrNotifyThreadRunning();
// Whether the last stop saw every thread of the networking library end
// within the clean-up's bound (true before any stop).
bool QnMgrLastStopClean();
// The bound of QnMgrTerminate's wait for the notification thread.
void QnMgrSetNotifyStopBound(uint32_t ms);
