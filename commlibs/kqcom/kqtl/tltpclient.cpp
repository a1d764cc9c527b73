// The "tltp" scheme's client: the protocol object of a publishing
// connection (class 21), the shared connection per server and the shared
// item per item name, the jars that find them, and the requests that do
// their socket work on the request thread.
//
//   CTessline --protocol--> CTL_TLTPProtocol --client of--> CTLTPConnectionItem
//                                                            | (counted)
//   socket jar: URL -> "tcpip" CTessline --client--> CTLTPConnection (one per server)
//
// Ownership: a protocol object holds its item; an item holds its connection
// while it has clients; a connection holds its items; the connection jar
// holds each listed connection; the socket jar holds the socket
// connections, which hold their connection as client.
//
// Locks: every connection and item operation runs under the publishing
// lock. Socket work takes the socket lock inside it, and the request list's
// lock is innermost. Socket reports arrive on whatever thread runs the
// socket's completions with the publishing lock already taken by the
// "tcpip" protocol (see tcpipprotocol.cpp).
//
// A message is a cluster whose element 0 is the command code and whose
// further elements are the command's, in order. A message lacking an
// element its command needs, or holding one of the wrong kind, is dropped.
//
// The transport is opened with "_ForwardURL" taken as data (0x20): a peer
// never redirects it. Any Error report of the transport (a refused or lost
// connection, a failed write, a stream out of frame) ends the logon: every
// client is told once, and the socket is closed; the next client to connect
// opens it again.

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include "commlibs/kqcom/kqcore/kqcomobj.h"
#include "commlibs/kqcom/kqtl/kqtlint.h"
#include "commlibs/kqcom/kqtl/tltpclient.h"
#include "commlibs/kqcom/kqtl/tltpclockseams.h"
#include "commlibs/kqcom/kqtl/tltpthread.h"
#include "platform/threads.h"

namespace {

// ---- Commands, codes and constants ----

enum TLTPCommand : int32 {
    // The client sends 1 to 7 and 13. Dispatch acts on 6, 9, 12, 14 and the error range, and
    // merely traces an incoming 3. CmdSetVal therefore travels both ways: as a write without
    // reply, and as a value coming from the server.
    CmdIntro1 = 1,
    CmdIntro2 = 2,
    CmdDisconnect = 3,
    CmdConnectToItem = 4,
    CmdRemoveItem = 5,
    CmdSetVal = 6,
    CmdReadItem = 7,
    CmdLoggedOn = 9,
    CmdConnectToItemSuccessful = 12,
    CmdSetValWithReply = 13,
    CmdSetValReply = 14,
    CmdErrorFirst = 50,
    CmdErrorLast = 56,
};

// TLTPAccess
constexpr uInt32 kAccessAutomatic = 0x01;
// An item takes pushed values for its clients when Automatic goes with Read; without Automatic a
// reader gets a value after it has asked for one.
constexpr uInt32 kAccessRead = 0x02;
constexpr uInt32 kAccessWrite = 0x04;
constexpr uInt32 kAccessBuffered = 0x08;

constexpr int32 kTLTPPort = 3015;
constexpr uInt32 kSocketMode = 0x47 | kKQTLModeNoForward;
// Write ids run from 1 to 31999: the counter is taken modulo this value and 0 is skipped.
constexpr int32 kWriteIdWrap = 32000;

// The five codes from here to kClosedByPeer are the ones IsLossCode accepts. An Error status with
// one of them makes ProtocolSetStatus mark the protocol object dead; other failure codes pass
// through it unchanged.
constexpr KQResult kConnAborted = int32(0x80072745u);
constexpr KQResult kConnRefusedWin = int32(0x8007274Du);
constexpr KQResult kRefused = int32(0x800A468Fu);
constexpr KQResult kNotConnected = int32(0x800A4690u);
constexpr KQResult kClosedByPeer = int32(0x800A4692u);
constexpr KQResult kNotImplemented = int32(0x80004001u);

// Maps a server's error code to what the client is told: textId selects the message through
// KQErrorTextLookup, hr is the result passed with it. Code 54, for example, gives text 7 and
// 0x8ABD0003.
struct ServerError {
    int32 code;
    int32 textId;
    KQResult hr;
};
// There is one row for each code from CmdErrorFirst to CmdErrorLast. A code added to that range
// without a row here is silently ignored by OnServerError.
constexpr ServerError kServerErrors[] = {
    {50, 5, int32(0x80070005u)}, {51, 3, int32(0x80070005u)}, {52, 4, int32(0x80070005u)},  {53, 8, int32(0x8ABD0001u)},
    {54, 7, int32(0x8ABD0003u)}, {55, 6, int32(0x8ABD0002u)}, {56, 10, int32(0x8ABD0004u)},
};

// How long a write waits for its reply before SendSetValue forgets it. Atomic, because
// KQTLSetTLTPWriteExpiry changes it without taking the publishing lock.
std::atomic<int32> gExpirySeconds{15};
// Copied into a connection when it is initialised, so a change affects connections made later and
// not those already counting.
std::atomic<uInt32> gWriteCounterStart{0};

// Cut to 32 bits, so the count may wrap; use it for unsigned differences between two readings, not
// as a time of day.
uInt32 MonotonicSeconds() {
    return uInt32(
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now().time_since_epoch()).count());
}

// Reads the clock through the replaceable seam, whose default is MonotonicSeconds. Take time for
// write expiry from here, or a substituted clock has no effect.
uInt32 NowSeconds() {
    return gKQTLTLTPClockSeams.Now().seconds();
}

uInt32 ThreadId() {
    return uInt32(pl::GetCurrentThreadId());
}

// Changes ASCII letters and leaves other bytes alone, so the result doesn't depend on the locale.
// Item keys and option names rely on it for matching without regard to case.
std::string Lower(std::string s) {
    for (char& c : s)
        if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
    return s;
}

bool IsLossCode(KQResult hr) {
    return hr == kConnAborted || hr == kConnRefusedWin || hr == kRefused || hr == kNotConnected || hr == kClosedByPeer;
}

// A report of a lost connection (the socket layer's codes).
bool TLTPIsConnectionLost(int32 state, KQResult hr) {
    return state == kKQTLStateError && IsLossCode(hr);
}

// Clients see "not connected" as "refused"; other results pass unchanged. Both codes count as a
// loss, so the order of this mapping and the loss test doesn't matter.
KQResult ReportedHr(KQResult hr) {
    return hr == kNotConnected ? kRefused : hr;
}

CKQMutex* PublishingLock() {
    return KQTLPublishingLock();
}

// Socket reports must not come in holding the socket lock without the
// publishing lock: the other order is taken by every request run at once.
void AssertLockOrder() {
#ifndef NDEBUG
    CKQMutex* publishing = PublishingLock();
    // Passes when this thread doesn't hold the socket lock, or holds the publishing lock as well.
    // Holding the socket lock while no publishing lock exists fails too.
    KQ_ASSERT(!TLTPSocketJarLock()->IsLockedByMe() || (publishing && publishing->IsLockedByMe()));
#endif
}

// ---- Message building ----

// A cluster of the parts, which are released.
CZPFlex* BuildMessage(std::initializer_list<CZPFlex*> parts) {
    std::vector<uintptr_t> raw;
    for (CZPFlex* p : parts)
        raw.push_back(QXFlexPart(p));
    auto* message = new CZPFlex(0);
    CZPFlexBuildClusterParts(message, int32(raw.size()), raw.data());
    // The parts' references are given up after the cluster has been built from them. Callers can
    // therefore pass freshly made objects straight in, and must not use them afterwards.
    for (CZPFlex* p : parts)
        p->Release();
    return message;
}
CZPFlex* Long(int32 v) {
    return new CZPFlex(v);
}
CZPFlex* ULong(uInt32 v) {
    auto* f = new CZPFlex(0);
    f->SetULong(v);
    return f;
}
CZPFlex* Text(const std::string& s) {
    auto* f = new CZPFlex(0);
    CKQStr t(s.c_str(), int32(s.size()));
    f->SetString(&t);
    return f;
}
// The caller owns the result. A null value yields a flex holding 0 rather than a null pointer.
CZPFlex* Copy(IFlexData* value) {
    auto* f = new CZPFlex(0);
    if (value) f->CopyFrom(value);
    return f;
}

class CTL_TLTPProtocol;
class CTLTPConnection;
class CTLTPConnectionItem;

// ---- The registry of live protocol objects ----

struct LiveRegistry {
    // Guards the set alone and is let go before any protocol object is called or the publishing
    // lock is taken, so it adds no ordering rule to the other locks.
    std::mutex lock;
    std::set<const void*> live;
};
LiveRegistry& Live() {
    static LiveRegistry* r = new LiveRegistry; // requests may run while the process ends
    return *r;
}
// Looks up the address without dereferencing it, so a queued request can ask about an object that
// has been deleted meanwhile. Ask under the publishing lock and use the object before letting that
// lock go.
bool IsLive(const void* p) {
    LiveRegistry& r = Live();
    std::lock_guard<std::mutex> hold(r.lock);
    return r.live.count(p) != 0;
}

// ---- The jars ----

// Socket connections by URL, under the socket lock. One that no listed
// connection names any more leaves the jar once it is disconnected, so
// that a server the client is done with costs nothing afterwards.
std::map<std::string, ITessline*>& SocketJar() {
    static auto* jar = new std::map<std::string, ITessline*>;
    return *jar;
}

// The latest attachment of a connection to the socket of each URL, as a
// serial never given twice, under the publishing lock. A request to close a
// socket notes it when it is made: one that finds the socket attached again
// since then would close the transport a newer connection has just opened
// (and tell that one only "Unconnected", never its outcome), so it leaves
// the socket to that connection while it is listed. An entry leaves with
// its socket: a later attachment's serial differs from any noted before.
std::map<std::string, uInt32>& SocketAttachments() {
    static auto* serials = new std::map<std::string, uInt32>;
    return *serials;
}
// Returns 0 when nothing has been attached to the URL; NoteAttachment skips 0 so that the two
// cases can't be confused.
uInt32 LatestAttachment(const std::string& url) {
    auto it = SocketAttachments().find(url);
    return it == SocketAttachments().end() ? 0 : it->second;
}
void NoteAttachment(const std::string& url) {
    static uInt32 serial = 0;
    if (++serial == 0) ++serial; // 0 stands for none
    SocketAttachments()[url] = serial;
}

// Connections by {host key, synchronous, owning thread}, under the
// publishing lock. The key keeps the host text and the thread apart, so no
// host text can name another thread's private connection.
using ConnectionKey = std::tuple<std::string, int32, uInt32>;
std::map<ConnectionKey, CTLTPConnection*>& ConnectionJar() {
    static auto* jar = new std::map<ConnectionKey, CTLTPConnection*>;
    return *jar;
}
// An asynchronous connection is shared by all threads, a synchronous one belongs to its thread:
// host "srv" gives {"srv", 0, 0}, or {"srv", 1, 7} when asked for synchronously on thread 7. The
// host text is compared as given, with its case.
ConnectionKey KeyOf(const std::string& host, int32 synchronous) {
    return ConnectionKey(host, synchronous ? 1 : 0, synchronous ? ThreadId() : 0u);
}

// ---- The protocol object ----

class CTL_TLTPProtocol : public CKQComObjectRootEx<CKQComMultiThreadModelNoCS>, public ITesslineProtocol {
public:
    static const KQComMapRow* GetInterfaceMap() {
        static constexpr KQComMapRow kMap[] = {
            KQComPlainRow<CTL_TLTPProtocol, ITesslineProtocol>(&kIIDUnknown),
            KQComPlainRow<CTL_TLTPProtocol, ITesslineProtocol>(&kIIDTesslineProtocol), KQComEndRow()};
        return kMap;
    }

    CTL_TLTPProtocol() {
        KQTrace("Constructing CTL_TLTPProtocol\n");
        LiveRegistry& r = Live();
        std::lock_guard<std::mutex> hold(r.lock);
        r.live.insert(this);
    }
    virtual ~CTL_TLTPProtocol();

    KQResult Connect(ITesslineProtocolClient* client, CTLURL* url, uInt32 mode, int32 synchronousOpen) override;
    KQResult Disconnect() override;
    KQResult SyncRead() override;
    KQResult SyncWrite(CZPFlex* value) override;
    // Slot 7: the object's status relay.
    virtual KQResult ProtocolSetStatus(int32 state, KQResult hr, IKQStr* text, int32 raw);
    // Slot 8.
    virtual KQResult OnData(CZPFlex* value);

    void OnItemConfirmed(uInt32 granted);
    void OnServerError(int32 code);
    // Without a client the state reads as 0. Callers compare it with Connecting or Active before
    // sending values or waiting for confirmations.
    int32 ClientState() { return mClient ? mClient->GetState() : 0; }
    void StatusText(int32 state, KQResult hr, const char* text, int32 raw) {
        CKQStr t(text);
        ProtocolSetStatus(state, hr, &t, raw);
    }

    // Counted: Connect takes the reference, and the next Connect or the destructor releases it.
    // Disconnect leaves it in place.
    ITesslineProtocolClient* mClient = nullptr;
    // Counted, and set while attached. Null means that reads and writes do nothing and that
    // Connect may attach anew.
    CTLTPConnectionItem* mItem = nullptr;
    // What the client asked for: the access bits and further mode flags of Connect, plus Buffered
    // when the path's options request it.
    uInt32 mMode = 0;
    // The access in force, 0 until the connection is confirmed; then it is a copy of mMode. Values
    // and "Write end" reports are withheld from a client whose bits are missing here.
    uInt32 mGranted = 0;
    // Once set, statuses, server errors, reads and writes are swallowed. Connect is the one place
    // that clears it.
    int32 mDead = 0;
    // Set by Connect and SyncRead, cleared by OnData. It lets a reader without Automatic receive
    // one value from the server for each request.
    int32 mReadPending = 0;
    // Nonzero when the client asked not to get a first value; OnServerValue drops one value that
    // was due to the client and clears this.
    int32 mSkipNextValue = 0;
    int32 mSynchronous = 0;
    // Set when the client wasn't Active after being told "Connected"; DropRejected then detaches
    // it.
    int32 mRejected = 0;
    // Set when a connect command went out to a level 3 server while the client was Connecting.
    // Confirmations that arrive without it are ignored.
    int32 mAwaitingConfirm = 0;
    // The spies now watching this object. The destructor kills them, which is how a method on the
    // stack learns that a client callback deleted its object.
    KQTLPtrSpy* mSpies = nullptr;
    // Cleared by the option "writeack=false". Writes are then sent without asking for a reply,
    // even to a server that can give one.
    int32 mWriteAck = 1;
};

// ---- The shared item ----

class CTLTPConnectionItem {
public:
    CTLTPConnectionItem() : mWriteValue(new CZPFlex(0)), mValue(new CZPFlex(0)) {
        KQTrace("Constructing CTLTPConnectionItem\n");
    }
    void AddRef() { mRefs.fetch_add(1); }
    void Release() {
        if (mRefs.fetch_sub(1) == 1) delete this;
    }

    void Init(const std::string& name, CTLTPConnection* connection);
    // Stores a plain pointer without a reference, so that the item doesn't keep its clients alive.
    // Each client has to leave through DiscConf before it is freed; its destructor does this if
    // Disconnect wasn't called.
    void AddClient(CTL_TLTPProtocol* p) { mClients.insert(p); }
    bool HasClient(CTL_TLTPProtocol* p) const { return mClients.count(p) != 0; }
    void Connect(CTL_TLTPProtocol* p);
    void DiscConf(CTL_TLTPProtocol* p);
    void Read(CTL_TLTPProtocol* p);
    void TriggerWrite(CZPFlex* value, CTL_TLTPProtocol* p, int32 force);
    bool RecomputeAccess(CTL_TLTPProtocol* excluded);
    void SendConnect(CTL_TLTPProtocol* p);
    void DistributeValue(CZPFlex* value, CTL_TLTPProtocol* writer, const uInt32* writeId);
    void OnServerValue(IFlexData* value);
    void OnConfirmed(uInt32 granted);
    void DropRejected();
    void OnError(int32 code);
    void BroadcastStatus(int32 state, KQResult hr, const CKQStr& text, int32 raw, bool lost);

    // Clients that are still attached, in address order.
    std::vector<CTL_TLTPProtocol*> Snapshot() const { return {mClients.begin(), mClients.end()}; }

    // The spelling of the first client, with slashes made uniform. The connection's map uses the
    // lower-case form as its key.
    std::string mName;
    std::set<CTL_TLTPProtocol*> mClients;
    // Counted. Item and connection hold each other; DiscConf breaks the ring when the last client
    // leaves.
    CTLTPConnection* mConnection = nullptr;
    CZPFlex* mWriteValue;
    // Not counted and cleared by DiscConf. It stands in as the writer when a write names none.
    CTL_TLTPProtocol* mLastWriter = nullptr;
    // The latest value known, meaningful while mHasValue is set. It serves clients that join or
    // read later without asking the server again.
    CZPFlex* mValue;
    int32 mHasValue = 0;
    // The union of what the clients ask for; this is the access SendConnect sends. RecomputeAccess
    // must have run after a change of clients.
    uInt32 mWanted = 0;
    // The union of what has been granted. Differing from mWanted is the sign that the server must
    // be told.
    uInt32 mCurrent = 0;
    KQTLPtrSpy* mSpies = nullptr;
    CKQMutex mLock;

private:
    ~CTLTPConnectionItem();
    // Starts at 1 for the creator. GetItem leaves that first reference to the connection's map and
    // adds one for its caller.
    std::atomic<int32> mRefs{1};
};

// ---- The shared connection ----

struct TLTPPendingWrite {
    // A name rather than an item pointer: the item may be gone when the reply arrives, so it is
    // looked up again.
    std::string name;
    CZPFlex* value = nullptr;
    uInt32 writeId = 0;
    CTL_TLTPProtocol* writer = nullptr; // compared only, never called unless still a client
    uInt32 granted = 0;
    // A reading of NowSeconds, compared by unsigned subtraction.
    uInt32 sent = 0;
    ~TLTPPendingWrite() {
        if (value) value->Release();
    }
};

class CTLTPConnection : public CKQComObjectRootEx<CKQComMultiThreadModelNoCS>, public ITesslineCallback {
public:
    static const KQComMapRow* GetInterfaceMap() {
        static constexpr KQComMapRow kMap[] = {KQComPlainRow<CTLTPConnection, ITesslineCallback>(&kIIDUnknown),
                                               KQComPlainRow<CTLTPConnection, ITesslineCallback>(&kIIDTesslineCallback),
                                               KQComEndRow()};
        return kMap;
    }
    CTLTPConnection() { KQTrace("Constructing CTLTPConnection\n"); }
    virtual ~CTLTPConnection() {
        KQTrace("~Destructing CTLTPConnection\n");
        KQTLPtrSpyKill(&mSpies);
        for (auto& [key, item] : mItems)
            item->Release();
    }

    KQResult OnDataUpdated(int32 cookie, CZPFlex* value) override {
        ProcessCommand(cookie, value);
        return kS_OK;
    }
    KQResult OnStatusChanged(int32 cookie, int32 state, KQResult hr, IKQStr* text) override {
        KQTrace("CTLTPConnection::OnStatusUpdated: lTLState = %d, hr = %d\n", int(state), int(hr));
        ProcessStatus(cookie, state, hr, text);
        return kS_OK;
    }
    KQResult GetUserSession(IKQStr*, int32, void**) override { return kNotImplemented; }
    virtual void ProcessCommand(int32 cookie, CZPFlex* value);
    virtual void ProcessStatus(int32 cookie, int32 state, KQResult hr, IKQStr* text);

    void Init(const std::string& host, int32 synchronous) {
        mWriteId = gWriteCounterStart.load();
        mHost = host;
        mSynchronous = synchronous;
    }
    KQResult GetItem(const std::string& path, CTLTPConnectionItem** out);
    void Connect(CTL_TLTPProtocol* p);
    int32 Send(CZPFlex* message, CTL_TLTPProtocol* p, int32 noStatus, uInt32 writeId, CZPFlex* value, int32 needsAck);
    // Takes over the message and releases it. With no protocol object and noStatus set, the
    // request reports no "Write begin" to any client and can't be folded into an earlier write.
    void SendCommand(CZPFlex* message) {
        Send(message, nullptr, 1, 0, nullptr, 0);
        message->Release();
    }
    void SendSetValue(CTLTPConnectionItem* item, CZPFlex* value, CTL_TLTPProtocol* writer, int32 writeAck);
    void RemoveItem(const std::string& name);
    void DisconnectConnection();
    // While a command is being dispatched the connection stays up even without items;
    // ProcessCommand repeats the check when it has finished. Otherwise a client detaching in a
    // callback would tear the connection down under the dispatcher.
    void DropIfUnused() {
        if (mItems.empty() && !mInCommand) DisconnectConnection();
    }
    // Returns a borrowed pointer, or null. Callers add a reference before calling into the item,
    // because a client callback may remove it from the map.
    CTLTPConnectionItem* FindItem(const std::string& name) {
        auto it = mItems.find(Lower(name));
        return it == mItems.end() ? nullptr : it->second;
    }
    void LoseLogon();

    void Dispatch(CZPFlex* value);
    void OnLoggedOn();
    void OnSetVal(const std::string& name, IFlexData* value);
    void OnItemConfirmed(const std::string& name, uInt32 granted);
    void OnItemRejectCheck(const std::string& name);
    void OnSetValReply(uInt32 id, int32 success);
    void OnCommandError(int32 code, const std::string& name);
    void SendIntro();
    // Items in key order, each with a reference the caller releases.
    std::vector<CTLTPConnectionItem*> HeldItems() {
        std::vector<CTLTPConnectionItem*> out;
        for (auto& [key, item] : mItems) {
            // Callbacks to clients may remove items from the map. Walking a separate list keeps
            // the iteration valid, and the reference keeps a removed item alive until its turn has
            // passed.
            item->AddRef();
            out.push_back(item);
        }
        return out;
    }

    KQResult mHr = kS_OK;
    // The transport's last reported state. Unconnected or Error makes the next client to join open
    // the socket again.
    int32 mState = kKQTLStateUnconnected;
    CKQStr mStatusText;
    int32 mInCommand = 0;
    // Set at the end of OnLoggedOn, cleared by a lost transport or by DisconnectConnection. An
    // Active transport isn't enough for clients: item commands wait for the logon.
    int32 mLoggedOn = 0;
    // Makes the introduction go out once per Active period, and lets ProcessCommand drop messages
    // that arrive outside one.
    int32 mTransportActive = 0;
    int32 mSynchronous = 0;
    // The level the server gave at logon. Below 3 it neither confirms items nor answers writes, so
    // grants and local distribution happen at once on this side.
    int32 mServerLevel = 0;
    // The key under which requests find the socket in the jar; empty until Connect has been
    // called.
    std::string mSocketURL;
    std::map<std::string, CTLTPConnectionItem*> mItems;
    std::string mHost;
    // The thread that last asked for the transport. It is part of the socket URL, so a later open
    // from another thread names another socket.
    uInt32 mOwnerThread = 0;
    uInt32 mWriteId = 0;
    // Writes sent and not yet answered, by write id. An entry leaves with its reply, by expiry, or
    // by moving to a newer id when a lossy write is folded.
    std::map<uInt32, std::unique_ptr<TLTPPendingWrite>> mPendingWrites;
    KQTLPtrSpy* mSpies = nullptr;
};

bool IsListed(CTLTPConnection* c) {
    for (auto& [key, listed] : ConnectionJar())
        if (listed == c) return true;
    return false;
}

// ---- Requests ----

ITessline* FindSocket(const std::string& url) {
    auto it = SocketJar().find(url);
    return it == SocketJar().end() ? nullptr : it->second;
}

// Sends one message on the socket of a URL, after telling the writer that the write begins. The
// socket is looked up when the request runs, so it need not exist when the write is queued.
class WriteQueueRequest final : public TLTPThreadQueueRequest {
public:
    // The message is copied because the sender releases its own right after queueing, and because
    // a later lossy write may overwrite this copy while it waits.
    WriteQueueRequest(const std::string& url, CZPFlex* message, CTL_TLTPProtocol* p, int32 noStatus, uInt32 id)
        : TLTPThreadQueueRequest(p), mUrl(url), mMessage(Copy(message)), mNoStatus(noStatus), mWriteId(id) {}
    ~WriteQueueRequest() override { mMessage->Release(); }
    int32 Kind() const override { return kTLTPRequestWrite; }
    const char* Name() const override { return "WriteQueueRequest"; }
    void Run() override {
        CKQMutexLock publishing(PublishingLock());
        // The protocol object may have been deleted while the request waited, so it is checked
        // against the registry first. The status goes out before the socket lock is taken, which
        // keeps the client's callback out of that lock.
        if (!mNoStatus && mProtocol && IsLive(mProtocol)) {
            auto* p = static_cast<CTL_TLTPProtocol*>(mProtocol);
            if (p->ClientState() == kKQTLStateActive) {
                CKQStr text;
                text.Format("%s%u", "Write begin: ", unsigned(mWriteId));
                p->ProtocolSetStatus(kKQTLStateActive, kS_OK, &text, 1);
            }
        }
        CKQMutexLock socket(TLTPThreadSocketLock());
        // When the socket has already left the jar the message is dropped without a report.
        if (ITessline* s = FindSocket(mUrl)) s->SetValue(mMessage);
    }

    std::string mUrl;
    CZPFlex* mMessage;
    int32 mNoStatus;
    uInt32 mWriteId;
};

// Whether a listed connection uses the socket URL (publishing lock held).
bool SocketInUse(const std::string& url) {
    for (auto& [key, c] : ConnectionJar())
        if (c->mSocketURL == url) return true;
    return false;
}

// Closes a connection's transport and removes the socket from the jar if nobody needs it any more.
// It serves both an orderly end and a lost transport.
class DestroySocketRequest final : public TLTPThreadQueueRequest {
public:
    // Made under the publishing lock.
    explicit DestroySocketRequest(const std::string& url) : mUrl(url), mAttachment(LatestAttachment(url)) {}
    int32 Kind() const override { return kTLTPRequestDestroySocket; }
    const char* Name() const override { return "DestroySocketRequest"; }
    void Run() override {
        ITessline* idle = nullptr;
        ITessline* held = nullptr;
        {
            CKQMutexLock publishing(PublishingLock());
            CKQMutexLock socket(TLTPThreadSocketLock());
            // The disconnect reports the lost transport, which may run a
            // request like this one at once and take the socket out of the
            // jar: it stays alive until the disconnect has returned.
            held = FindSocket(mUrl);
            // Say the close noted attachment 4 and a new connection has since attached as 5: 5
            // differs from 4 and the URL is in use, so the socket is left alone. If no listed
            // connection used it, it would still be disconnected.
            if (held && LatestAttachment(mUrl) != mAttachment && SocketInUse(mUrl)) held = nullptr;
            if (held) {
                held->AddRef();
                held->Disconnect();
            }
            // A socket whose last connection is gone leaves the jar; one a
            // listed connection still names stays for it to reopen.
            auto it = SocketJar().find(mUrl);
            // The jar is searched afresh, because the disconnect above may have run a nested
            // request that already erased the entry.
            if (it != SocketJar().end() && !SocketInUse(mUrl)) {
                // Takes over the jar's reference, which is released after the locks are gone. The
                // attachment serial is erased together with the socket.
                idle = it->second;
                SocketJar().erase(it);
                SocketAttachments().erase(mUrl);
            }
        }
        // Released outside the locks: it releases the connection it served.
        if (idle) idle->Release();
        if (held) held->Release();
    }

private:
    std::string mUrl;
    uInt32 mAttachment; // the socket's latest attachment when the close was asked for
};

// Finds or makes the socket for a URL, makes the connection its client and opens it unless it is
// already open or opening. Failure reaches the clients through ProcessStatus, like a report from
// the transport.
class CreateSocketRequest final : public TLTPThreadQueueRequest {
public:
    CreateSocketRequest(const std::string& url, CTLTPConnection* c, int32 synchronous)
        : mUrl(url), mConnection(c), mSynchronous(synchronous) {
        // Keeps the connection alive while the request waits, even if its last client leaves and
        // it is taken out of the jar.
        mConnection->AddRef();
    }
    ~CreateSocketRequest() override { mConnection->Release(); }
    int32 Kind() const override { return kTLTPRequestCreateSocket; }
    const char* Name() const override { return "CreateSocketRequest"; }
    void Run() override {
        CKQMutexLock publishing(PublishingLock());
        // A connection dropped before its socket was made needs none.
        if (!IsListed(mConnection)) return;
        KQResult result = kS_OK;
        {
            CKQMutexLock socket(TLTPThreadSocketLock());
            const int32 cookie = mSynchronous ? 0 : 1;
            ITessline* s = FindSocket(mUrl);
            if (s) {
                // A socket left over from an earlier use is kept and given this connection as its
                // client, so its coming reports go to the new one.
                s->Init(cookie, mConnection);
            } else if (KQSucceeded(KQTLCreateInstance(mConnection, cookie, &s, 0)) && s) {
                // The reference from creation now belongs to the jar; DestroySocketRequest or
                // KQTLTLTPTerminate releases it.
                SocketJar()[mUrl] = s;
            } else {
                s = nullptr;
                result = kE_OUTOFMEMORY;
            }
            if (s) {
                // Noted before opening, so that a close requested before this moment can tell that
                // the socket has been taken up again.
                NoteAttachment(mUrl);
                int32 state = 0;
                s->GetInfo(nullptr, &state, nullptr, nullptr);
                // A socket already Connecting or Active is not opened a second time; the call to
                // Init was all it needed.
                if (state != kKQTLStateConnecting && state != kKQTLStateActive) {
                    CKQStr url(mUrl.c_str());
                    result = s->Open(&url, kSocketMode, mSynchronous);
                }
            }
        }
        // The socket lock has been released here, as ProcessStatus calls clients. The listing is
        // checked again because the failed open may itself have reported an error and made the
        // clients drop the connection.
        if (KQFailed(result) && IsListed(mConnection)) {
            CKQStr empty;
            mConnection->ProcessStatus(0, kKQTLStateError, result, &empty);
        }
    }

private:
    std::string mUrl;
    CTLTPConnection* mConnection; // counted
    int32 mSynchronous;
};

// ---- Protocol object: operations ----

CTL_TLTPProtocol::~CTL_TLTPProtocol() {
    KQTrace("~Destructing CTL_TLTPProtocol\n");
    {
        LiveRegistry& r = Live();
        std::lock_guard<std::mutex> hold(r.lock);
        r.live.erase(this);
    }
    KQTLPtrSpyKill(&mSpies);
    if (mItem) {
        // Left without Disconnect: the item must not keep a freed client.
        CKQMutexLock hold(PublishingLock());
        mItem->DiscConf(this);
        mItem->Release();
        mItem = nullptr;
    }
    if (mClient) mClient->Release();
}

// Returns kS_OK on every path; the outcome arrives as a status. The client is told "Connected"
// after the transport, the logon and, from server level 3, the item's confirmation.
KQResult CTL_TLTPProtocol::Connect(ITesslineProtocolClient* client, CTLURL* url, uInt32 mode, int32 synchronousOpen) {
    KQTrace("(TLC-%lx:%lx) Connecting To %s\n", long(uintptr_t(this)), long(ThreadId()), url ? url->mUrl.c_str() : "");
    TLTPThreadInitialize();
    // The new client is referenced before the old one is released, so passing the same client
    // again can't free it in between.
    if (client) client->AddRef();
    if (mClient) mClient->Release();
    mClient = client;
    mMode = mode;
    mSkipNextValue = int32(mode & kKQTLModeNoFirstRead);
    mSynchronous = synchronousOpen & 1;
    mGranted = 0;
    mDead = 0;
    mReadPending = 1;
    CKQMutexLock hold(PublishingLock());
    // An object that still has an item takes over the new client and mode but keeps its item.
    // Attaching to another URL needs a Disconnect first.
    if (!url || mItem) return kS_OK;
    std::string host = url->mHost.Str();
    // A buffered reader without Automatic gets a connection of its own, since the suffix makes its
    // host key unique: mode 0x0A qualifies, 0x0B doesn't. The test uses the caller's mode;
    // "buffered=true" in the path is read later and has no part in it.
    if ((mode & kAccessRead) && (mode & kAccessBuffered) && !(mode & kAccessAutomatic)) {
        // The object's address in hexadecimal: the formatter's %p is a short
        // string, not a pointer.
        CKQStr own;
        own.Format("?%08x", uInt32(uintptr_t(this)));
        host += own.Str();
    }
    // Options after the first "?" of the path.
    std::string path = url->mPath.Str();
    const size_t q = path.find('?');
    if (q != std::string::npos) {
        const std::string options = path.substr(q + 1);
        path.erase(q);
        // Known options are consumed and the others stay in the item's name. From
        // "a/b?Buffered=TRUE&x=1&tcp=no&y=2" the path becomes "a/b?x=1&y=2" and Buffered is set:
        // x=1 is joined with "?", and every kept token after it with "&".
        char separator = '?';
        size_t at = 0;
        // After the last token, at is one past the size and the loop ends. A trailing "&" makes
        // one more pass with an empty token, which is skipped.
        while (at <= options.size()) {
            size_t end = options.find('&', at);
            if (end == std::string::npos) end = options.size();
            const std::string token = options.substr(at, end - at);
            at = end + 1;
            if (token.empty()) continue;
            const size_t eq = token.find('=');
            const std::string name = Lower(token.substr(0, eq));
            const std::string value = eq == std::string::npos ? std::string() : Lower(token.substr(eq + 1));
            if (name == "buffered") {
                if (value == "true") mMode |= kAccessBuffered;
            } else if (name == "writeack") {
                if (value == "false") mWriteAck = 0;
            } else if (name == "tcp") {
                // Asynchronous sockets are the only sockets here: consumed and
                // ignored.
            } else {
                path += separator;
                path += token;
                separator = '&';
            }
        }
    }
    // Removes one leading slash or backslash; a second one remains part of the name.
    if (!path.empty() && (path[0] == '/' || path[0] == '\\')) path.erase(0, 1);
    // The connection and the item.
    const ConnectionKey key = KeyOf(host, mSynchronous);
    auto& jar = ConnectionJar();
    CTLTPConnection* connection = nullptr;
    auto found = jar.find(key);
    if (found != jar.end()) {
        connection = found->second;
    } else {
        auto* made = new (std::nothrow) CKQComObject<CTLTPConnection>();
        if (!made) return kS_OK;
        // This reference belongs to the jar and is released by DisconnectConnection or
        // KQTLTLTPTerminate.
        made->AddRef();
        made->Init(host, mSynchronous);
        jar[key] = made;
        connection = made;
    }
    CTLTPConnectionItem* item = nullptr;
    if (KQFailed(connection->GetItem(path, &item)) || !item) {
        // A connection made just above has no items yet and would stay listed for good if it
        // weren't dropped here.
        connection->DropIfUnused();
        StatusText(kKQTLStateError, kE_FAIL, "", 0);
        return kS_OK;
    }
    // Takes over the reference GetItem counted for the caller.
    mItem = item;
    // Comes before Connect, because the item works out the wanted access from its client set and
    // reports statuses to that set.
    item->AddClient(this);
    item->Connect(this);
    return kS_OK;
}

KQResult CTL_TLTPProtocol::Disconnect() {
    KQTrace("(TLC-%lx:%lx) Disconnecting\n", long(uintptr_t(this)), long(ThreadId()));
    CKQMutexLock hold(PublishingLock());
    if (CTLTPConnectionItem* item = mItem) {
        // Cleared first, so that a nested Disconnect finds nothing left to detach. The local
        // pointer carries the reference until DiscConf has returned. The client gets no status
        // from here.
        mItem = nullptr;
        item->DiscConf(this);
        item->Release();
    }
    return kS_OK;
}

KQResult CTL_TLTPProtocol::SyncRead() {
    KQTrace("  (TLC-%lx:%lx) Sync Read\n", long(uintptr_t(this)), long(ThreadId()));
    CKQMutexLock hold(PublishingLock());
    if (ClientState() == kKQTLStateConnecting) return kS_FALSE;
    if (mItem && !mDead) {
        // Set before Read, which may deliver the cached value at once and clear the flag again.
        mReadPending = 1;
        mItem->Read(this);
    }
    return kS_OK;
}

KQResult CTL_TLTPProtocol::SyncWrite(CZPFlex* value) {
    KQTrace("  (TLC-%lx:%lx) Sync Write\n", long(uintptr_t(this)), long(ThreadId()));
    CKQMutexLock hold(PublishingLock());
    if (mItem && !mDead && value) {
        CTLTPConnectionItem* item = mItem;
        // The write reports a status to the client, which may disconnect in that callback and drop
        // the item's other references.
        item->AddRef();
        item->TriggerWrite(value, this, 0);
        item->Release();
    }
    return kS_OK;
}

KQResult CTL_TLTPProtocol::ProtocolSetStatus(int32 state, KQResult hr, IKQStr* text, int32 raw) {
    KQTrace("CTL_TLTPProtocol::ProtocolSetStatus: lNewState = %d, hr = %d\n", int(state), int(hr));
    if (mDead) return kS_OK;
    if (TLTPIsConnectionLost(state, hr)) {
        hr = ReportedHr(hr);
        // Set before the client is told, so that any status it provokes from within the callback
        // is swallowed and the loss is reported once.
        mDead = 1;
    }
    // Servers below level 3 send no confirmation, so becoming Active is itself the grant of
    // everything asked for. From level 3 on, OnItemConfirmed makes the grant.
    if (state == kKQTLStateActive && mItem && (!mItem->mConnection || mItem->mConnection->mServerLevel < 3))
        mGranted = mMode;
    if (!mClient) return kS_OK;
    return mClient->ProtocolSetStatus(state, hr, text, raw);
}

KQResult CTL_TLTPProtocol::OnData(CZPFlex* value) {
    // The read counts as answered even if the client isn't Active and the value is refused below.
    mReadPending = 0;
    if (mClient && mClient->GetState() == kKQTLStateActive) return mClient->OnNewData(value);
    return kE_FAIL;
}

void CTL_TLTPProtocol::OnItemConfirmed(uInt32 granted) {
    KQTLPtrSpy spy(&mSpies);
    if (!mAwaitingConfirm || ClientState() != kKQTLStateConnecting) return;
    // All the read and write bits asked for must be granted. Mode 0x07 asks for 0x06: a grant of
    // 0x02 leaves the client waiting, while 0x0E satisfies it.
    const uInt32 asked = mMode & (kAccessRead | kAccessWrite);
    if ((asked & granted) != asked) return;
    mGranted = mMode;
    StatusText(kKQTLStateActive, kS_OK, "Connected", 0);
    // The client may have deleted this object while being told; no member may be touched after
    // that.
    if (!spy.IsAlive()) return;
    mAwaitingConfirm = 0;
    // A client that didn't go Active on "Connected" has turned the item down. Dispatch runs the
    // reject check right after this and detaches it.
    mRejected = ClientState() != kKQTLStateActive ? 1 : 0;
    if (mItem && mItem->mHasValue && (mGranted & kAccessRead)) {
        // Handed over as a copy, because the client may disconnect in the callback and so reset
        // the item's value. This is how a client joining late gets the value already known.
        CZPFlex* copy = Copy(mItem->mValue);
        OnData(copy);
        copy->Release();
    }
}

void CTL_TLTPProtocol::OnServerError(int32 code) {
    if (mDead) return;
    const ServerError* row = nullptr;
    for (const ServerError& e : kServerErrors)
        if (e.code == code) row = &e;
    if (!row) return;
    // Codes 51 and 52 concern write and read access respectively, so a client that didn't ask for
    // that access isn't disturbed.
    if (code == 51 && !(mMode & kAccessWrite)) return;
    if (code == 52 && !(mMode & kAccessRead)) return;
    CKQStr text = KQErrorTextLookup(row->textId);
    KQTLPtrSpy spy(&mSpies);
    ProtocolSetStatus(kKQTLStateError, row->hr, &text, 0);
    // Set after the status, which a dead object would have swallowed, and only if the client
    // didn't delete this object in the callback.
    if (spy.IsAlive()) mDead = 1;
}

// ---- Item: operations ----

CTLTPConnectionItem::~CTLTPConnectionItem() {
    KQTrace("~Destructing CTLTPConnectionItem\n");
    KQTLPtrSpyKill(&mSpies);
    mWriteValue->Release();
    mValue->Release();
    if (mConnection) mConnection->Release();
}

void CTLTPConnectionItem::Init(const std::string& name, CTLTPConnection* connection) {
    mName = name;
    connection->AddRef();
    if (mConnection) mConnection->Release();
    mConnection = connection;
}

bool CTLTPConnectionItem::RecomputeAccess(CTL_TLTPProtocol* excluded) {
    auto requested = [](const CTL_TLTPProtocol* p, uInt32 flags) {
        uInt32 out = flags & (kAccessRead | kAccessWrite);
        // Automatic and Buffered count only together with Read. Modes 0x03 and 0x05 thus give 0x03
        // and 0x04, and the item wants 0x07.
        if (flags & kAccessRead) out |= flags & (kAccessAutomatic | kAccessBuffered);
        (void)p;
        return out;
    };
    uInt32 wanted = 0;
    // A leaving client adds its granted access here but nothing to wanted. If it had 0x03 and a
    // writer with 0x04 remains, wanted is 0x04 and current 0x07, so the server is told of the
    // reduced access.
    uInt32 current = excluded ? excluded->mGranted : 0;
    for (CTL_TLTPProtocol* p : mClients) {
        if (p == excluded) continue;
        wanted |= requested(p, p->mMode);
        current |= requested(p, p->mGranted);
    }
    mWanted = wanted;
    mCurrent = current;
    return mWanted != mCurrent;
}

// What happens depends on the connection: if down, it is opened; if opening, the client waits for
// OnLoggedOn; if logged on, the server is told of any wider access and the client gets its status
// now or with the confirmation.
void CTLTPConnectionItem::Connect(CTL_TLTPProtocol* p) {
    const bool changed = RecomputeAccess(nullptr);
    CTLTPConnection* c = mConnection;
    if (!c) return;
    if (c->mState == kKQTLStateUnconnected || c->mState == kKQTLStateError) {
        c->Connect(p);
        return;
    }
    // A newcomer whose access the others already hold changes nothing: with 0x07 granted, mode
    // 0x03 leaves both unions at 0x07, so no command is sent and the current status below serves
    // it.
    if (c->mLoggedOn && changed) {
        SendConnect(p);
        if (c->mServerLevel >= 3) return;
    }
    if (!c->mLoggedOn) return;
    if (c->mState == kKQTLStateActive) p->mGranted = p->mMode;
    CKQStr text(c->mStatusText);
    p->ProtocolSetStatus(c->mState, c->mHr, &text, 1);
}

// Sends the union for the whole item, not one client's mode. With a client given, that one waits
// for the confirmation; with null, as after logon, every client still Connecting does.
void CTLTPConnectionItem::SendConnect(CTL_TLTPProtocol* p) {
    CTLTPConnection* c = mConnection;
    if (!c) return;
    c->SendCommand(BuildMessage({Long(CmdConnectToItem), Text(mName), Long(int32(mWanted))}));
    if (c->mServerLevel < 3) return;
    if (p) {
        if (p->ClientState() == kKQTLStateConnecting) p->mAwaitingConfirm = 1;
        return;
    }
    for (CTL_TLTPProtocol* client : mClients)
        if (client->ClientState() == kKQTLStateConnecting) client->mAwaitingConfirm = 1;
}

void CTLTPConnectionItem::DiscConf(CTL_TLTPProtocol* p) {
    KQTrace("CTLTPConnectionItem::DiscConf %lx:%lx %s\n", long(uintptr_t(this)), long(ThreadId()), mName.c_str());
    // Removing the item from the connection releases the map's reference, and members are still
    // used after that.
    AddRef();
    const bool changed = RecomputeAccess(p);
    // Reduces the access while others remain. When nobody wants anything, the removal below tells
    // the server instead.
    if (changed && mWanted != 0) SendConnect(p);
    mClients.erase(p);
    if (mLastWriter == p) mLastWriter = nullptr;
    if (mClients.empty() && mConnection) {
        mHasValue = 0;
        mValue->SetLong(0);
        CTLTPConnection* c = mConnection;
        // Cleared before the removal, so that calls made meanwhile find the item detached. The
        // item's reference moves to the local pointer and keeps the connection alive, since losing
        // its last item may end it.
        mConnection = nullptr;
        c->RemoveItem(mName);
        c->Release();
    }
    Release();
}

// With Automatic wanted by any client, the cache is current and answers at once; if it is still
// empty, the next pushed value will serve the read. Otherwise the server is asked, and
// OnServerValue passes the value on to clients with a pending read.
void CTLTPConnectionItem::Read(CTL_TLTPProtocol* p) {
    if (mWanted & kAccessAutomatic) {
        if (mHasValue) p->OnData(mValue);
        return;
    }
    if (mConnection) mConnection->SendCommand(BuildMessage({Long(CmdReadItem), Text(mName)}));
}

void CTLTPConnectionItem::TriggerWrite(CZPFlex* value, CTL_TLTPProtocol* p, int32 force) {
    KQTrace("CTLTPConnectionItem::TriggerWrite %lx:%lx %s\n", long(uintptr_t(this)), long(ThreadId()), mName.c_str());
    // The publishing lock first, as everywhere; the item's lock keeps the
    // writes through this item in order.
    CKQMutexLock publishing(PublishingLock());
    CKQMutexLock hold(&mLock);
    CTLTPConnection* c = mConnection;
    if (!c || !value) return;
    // Before logon a write from a thread other than the connection's owner is dropped here, unless
    // forced, without touching the last writer or the kept value.
    if (!c->mLoggedOn && !force && ThreadId() != c->mOwnerThread) return;
    KQTLPtrSpy spy(&mSpies);
    CTL_TLTPProtocol* writer = p ? p : mLastWriter;
    if (p) mLastWriter = p;
    if (!writer || !HasClient(writer)) return;
    if (value != mWriteValue) mWriteValue->CopyFrom(value);
    if (!c->mLoggedOn && !force) return; // kept in mWriteValue; never sent later
    // SendSetValue reports to the writer, which may disconnect and so release the item's hold on
    // the connection.
    c->AddRef();
    const int32 writeAck = writer->mWriteAck;
    c->SendSetValue(this, mWriteValue, writer, writeAck);
    if (spy.IsAlive()) {
        // When no reply is coming, the other clients get the value now. Otherwise OnSetValReply
        // distributes it once the server has accepted the write.
        if (c->mServerLevel < 3 || !writeAck) DistributeValue(value, writer, nullptr);
        mWriteValue->SetLong(0);
    } else {
        KQTrace("Object %lx is not alive\n", long(uintptr_t(this)));
    }
    c->Release();
}

void CTLTPConnectionItem::DistributeValue(CZPFlex* value, CTL_TLTPProtocol* writer, const uInt32* writeId) {
    // The written value becomes the item's cached value even if no client is to receive it now.
    if (value != mValue) mValue->CopyFrom(value);
    mHasValue = 1;
    KQTLPtrSpy spy(&mSpies);
    // Callbacks may detach clients or free the item, so the loop walks a copy and checks, before
    // each client, that the item lives and the client is still attached. The other broadcast loops
    // follow the same pattern.
    for (CTL_TLTPProtocol* client : Snapshot()) {
        if (!spy.IsAlive()) return;
        if (!HasClient(client)) continue;
        // The writer isn't sent its own value. It gets "Write end" instead, and that only when a
        // reply with an id caused this call.
        if (client != writer) {
            if ((client->mGranted & kAccessRead) && (client->mGranted & kAccessAutomatic)) client->OnData(mValue);
        } else if (writeId && (client->mGranted & kAccessWrite)) {
            CKQStr text;
            text.Format("%s%u", "Write end: ", unsigned(*writeId));
            client->ProtocolSetStatus(kKQTLStateActive, kS_OK, &text, 1);
        }
    }
}

void CTLTPConnectionItem::OnServerValue(IFlexData* value) {
    KQTLPtrSpy spy(&mSpies);
    if (KQFailed(mValue->CopyFrom(value))) return;
    mHasValue = 1;
    for (CTL_TLTPProtocol* client : Snapshot()) {
        if (!spy.IsAlive()) return;
        if (!HasClient(client)) continue;
        if (!(client->mGranted & kAccessRead)) continue;
        if (!(client->mGranted & kAccessAutomatic) && !client->mReadPending) continue;
        if (client->ClientState() != kKQTLStateActive) continue;
        // The last of the tests, so the skip is used up by a value the client would really have
        // received and not by one it wasn't due.
        if (client->mSkipNextValue) {
            client->mSkipNextValue = 0;
            continue;
        }
        client->OnData(mValue);
    }
}

void CTLTPConnectionItem::OnConfirmed(uInt32 granted) {
    KQTLPtrSpy spy(&mSpies);
    for (CTL_TLTPProtocol* client : Snapshot()) {
        if (!spy.IsAlive()) return;
        if (HasClient(client)) client->OnItemConfirmed(granted);
    }
}

void CTLTPConnectionItem::DropRejected() {
    // Detaching the last client makes the connection release the item while this loop is still
    // running.
    AddRef();
    for (CTL_TLTPProtocol* client : Snapshot()) {
        if (mClients.empty()) break;
        if (!HasClient(client) || !client->mRejected) continue;
        client->mRejected = 0;
        // Holds the client across both calls. It is detached first, so that in its Unconnected
        // callback it is free to connect again.
        client->AddRef();
        client->Disconnect();
        client->StatusText(kKQTLStateUnconnected, kS_OK, "", 0);
        client->Release();
    }
    Release();
}

void CTLTPConnectionItem::OnError(int32 code) {
    for (CTL_TLTPProtocol* client : Snapshot()) {
        if (!HasClient(client)) continue;
        // Codes 51 and 56 are passed only to clients that asked for write access.
        if ((code == 51 || code == 56) && !(client->mMode & kAccessWrite)) continue;
        client->OnServerError(code);
    }
}

void CTLTPConnectionItem::BroadcastStatus(int32 state, KQResult hr, const CKQStr& text, int32 raw, bool lost) {
    KQTLPtrSpy spy(&mSpies);
    // After a loss the cached value may be out of date, so clients that connect later must wait
    // for a fresh one.
    if (lost) {
        mHasValue = 0;
        mValue->SetLong(0);
    }
    for (CTL_TLTPProtocol* client : Snapshot()) {
        if (!spy.IsAlive()) return;
        if (!HasClient(client)) continue;
        CKQStr copy(text);
        client->ProtocolSetStatus(state, hr, &copy, raw);
        // Told once: from now on the client stays silent.
        if (lost && spy.IsAlive() && HasClient(client)) client->mDead = 1;
    }
}

// ---- Connection: operations ----

KQResult CTLTPConnection::GetItem(const std::string& path, CTLTPConnectionItem** out) {
    *out = nullptr;
    std::string name = path;
    // "Dir\Item" and "dir/item" share one item: slashes are made uniform and the key is lower
    // case, while the name sent to the server keeps the first client's case.
    std::replace(name.begin(), name.end(), '\\', '/');
    const std::string key = Lower(name);
    auto it = mItems.find(key);
    if (it != mItems.end()) {
        it->second->AddRef();
        *out = it->second;
        return kS_OK;
    }
    auto* item = new (std::nothrow) CTLTPConnectionItem();
    if (!item) return kE_OUTOFMEMORY;
    item->Init(name, this);
    mItems[key] = item;
    item->AddRef();
    *out = item;
    return kS_OK;
}

void CTLTPConnection::Connect(CTL_TLTPProtocol* p) {
    mOwnerThread = ThreadId();
    CKQStr url;
    url.Format("tcpip://%s:%ld/%d/[flexpacket]", mHost.c_str(), long(kTLTPPort), int(mOwnerThread));
    mSocketURL = url.Str();
    TLTPThreadAddQueueRequest(new CreateSocketRequest(mSocketURL, this, p ? p->mSynchronous : mSynchronous),
                              !mSynchronous);
}

// Queues a message for the socket. Returns 1 if it was folded into a write still waiting, which
// SendSetValue takes to mean that a pending record already exists, and 0 if a new request was
// made.
int32 CTLTPConnection::Send(CZPFlex* message, CTL_TLTPProtocol* p, int32 noStatus, uInt32 writeId, CZPFlex* value,
                            int32 needsAck) {
    (void)needsAck;
    // Held from the search to the overwrite, so that the queued request found below can't be taken
    // for running while its message changes.
    CKQMutexLock hold(TLTPThreadRequestListLock());
    if (!mSynchronous && p && (p->mMode & kKQTLModeLossyWrites) && !noStatus) {
        auto* queued = static_cast<WriteQueueRequest*>(TLTPThreadNewestQueued(p, kTLTPRequestWrite));
        if (queued && !queued->mNoStatus && value) {
            // For lossy writes only the newest value matters. If write 8 with value 5 still waits
            // and write 9 carries 6, the queued message becomes write 9, and the record moves from
            // 8 to 9 with value 6, since the server will answer 9.
            queued->mMessage->CopyFrom(message);
            const uInt32 old = queued->mWriteId;
            queued->mWriteId = writeId;
            auto it = mPendingWrites.find(old);
            if (it != mPendingWrites.end()) {
                std::unique_ptr<TLTPPendingWrite> record = std::move(it->second);
                mPendingWrites.erase(it);
                record->writeId = writeId;
                record->value->CopyFrom(value);
                mPendingWrites[writeId] = std::move(record);
            }
            return 1;
        }
    }
    TLTPThreadAddQueueRequest(new WriteQueueRequest(mSocketURL, message, p, noStatus, writeId), !mSynchronous);
    return 0;
}

void CTLTPConnection::SendSetValue(CTLTPConnectionItem* item, CZPFlex* value, CTL_TLTPProtocol* writer,
                                   int32 writeAck) {
    if (!writer) writer = item->mLastWriter;
    CZPFlex* message = nullptr;
    int32 needsAck = 0;
    if (writeAck && mServerLevel >= 3) {
        // After 31999 the counter would come to 0 and is set to 1 instead.
        mWriteId = (mWriteId + 1) % uInt32(kWriteIdWrap);
        if (mWriteId == 0) mWriteId = 1;
        message = BuildMessage({Long(CmdSetValWithReply), Text(item->mName), Copy(value), ULong(mWriteId)});
        if (writer) {
            CKQStr text;
            text.Format("%s%u", "Write ack: ", unsigned(mWriteId));
            writer->ProtocolSetStatus(kKQTLStateActive, kS_OK, &text, 1);
        }
        needsAck = 1;
    } else {
        message = BuildMessage({Long(CmdSetVal), Text(item->mName), Copy(value)});
    }
    const uInt32 id = mWriteId;
    const int32 folded = Send(message, writer, 0, id, value, needsAck);
    message->Release();
    const uInt32 now = NowSeconds();
    if (needsAck && !folded) {
        auto record = std::make_unique<TLTPPendingWrite>();
        record->name = item->mName;
        record->value = Copy(value);
        record->writeId = id;
        record->writer = writer;
        record->granted = writer ? writer->mGranted : 0;
        record->sent = now;
        // An id handed out again replaces (and frees) the old record.
        mPendingWrites[id] = std::move(record);
    }
    const uInt32 expiry = uInt32(gExpirySeconds.load());
    for (auto it = mPendingWrites.begin(); it != mPendingWrites.end();) {
        // Unsigned subtraction survives a wrap of the clock: sent at 4294967290 and checked at 5
        // gives 11. With an expiry of 15 a record goes at 16 seconds. The sweep runs with each
        // write, and a reply that comes later finds no record and is ignored.
        if (now - it->second->sent > expiry)
            it = mPendingWrites.erase(it);
        else
            ++it;
    }
}

void CTLTPConnection::RemoveItem(const std::string& name) {
    const std::string key = Lower(name);
    KQTrace("REmoving item %s\n", key.c_str());
    if (mLoggedOn) SendCommand(BuildMessage({Long(CmdRemoveItem), Text(key)}));
    auto it = mItems.find(key);
    if (it != mItems.end()) {
        CTLTPConnectionItem* item = it->second;
        // Erased before the release, so that the map doesn't hold a pointer to an item that may
        // just have been freed.
        mItems.erase(it);
        item->Release();
    }
    DropIfUnused();
}

void CTLTPConnection::DisconnectConnection() {
    KQTrace("CTLTPConnection::DisconnectConnection %lx:%lx %s\n", long(uintptr_t(this)), long(ThreadId()),
            mHost.c_str());
    KQ_ASSERT(mItems.empty());
    // Leaving the jar gives up the jar's reference, which may be the last one, and the rest still
    // uses the members.
    AddRef();
    auto& jar = ConnectionJar();
    for (auto it = jar.begin(); it != jar.end(); ++it)
        if (it->second == this) {
            jar.erase(it);
            Release();
            break;
        }
    if (mLoggedOn) {
        // Goes out before the request that closes the socket; the other way round there would be
        // no transport to carry it.
        SendCommand(BuildMessage({Long(CmdDisconnect)}));
        mLoggedOn = 0;
    }
    mTransportActive = 0;
    // The request notes the current attachment as it is made, so a connection that takes up the
    // socket before it runs isn't cut off.
    if (!mSocketURL.empty()) TLTPThreadAddQueueRequest(new DestroySocketRequest(mSocketURL), !mSynchronous);
    Release();
}

void CTLTPConnection::SendIntro() {
    // When every client has left before the transport came up, there is nothing to log on for.
    if (mItems.empty()) return;
    SendCommand(BuildMessage({Long(CmdIntro1), Long(3)}));
    SendCommand(BuildMessage({Long(CmdIntro2), Long(3)}));
}

// Handles the reports of the transport: starts the introduction, records the state for clients
// that join later, and passes it to the items. The report may lead clients to drop the connection,
// hence the reference around it.
void CTLTPConnection::ProcessStatus(int32, int32 state, KQResult hr, IKQStr* text) {
    AssertLockOrder();
    CKQMutexLock hold(PublishingLock());
    CKQStr t(text);
    KQTrace("(CNX-%lx:%lx) Processing status %s\n", long(uintptr_t(this)), long(ThreadId()), t.c_str());
    AddRef();
    const bool lost = state == kKQTLStateError;
    if (state == kKQTLStateActive) {
        // Repeated Active reports don't introduce the client again; any Unconnected, Connecting or
        // Error report in between does allow it.
        if (!mTransportActive) {
            mTransportActive = 1;
            SendIntro();
        }
    } else if (state == kKQTLStateUnconnected || state == kKQTLStateConnecting || lost) {
        mTransportActive = 0;
    }
    mState = state;
    mHr = lost ? ReportedHr(hr) : hr;
    mStatusText = t;
    if (lost) mLoggedOn = 0;
    // An open transport means nothing to clients before the logon, so that Active report is held
    // back. They hear of it from OnLoggedOn or from their item's confirmation.
    if (!(state == kKQTLStateActive && !mLoggedOn)) {
        for (CTLTPConnectionItem* item : HeldItems()) {
            item->BroadcastStatus(mState, mHr, mStatusText, 1, lost);
            item->Release();
        }
    }
    // A broken transport is closed; the next client to connect opens it
    // again.
    if (lost && !mSocketURL.empty()) TLTPThreadAddQueueRequest(new DestroySocketRequest(mSocketURL), true);
    Release();
}

void CTLTPConnection::ProcessCommand(int32, CZPFlex* value) {
    AssertLockOrder();
    CKQMutexLock hold(PublishingLock());
    KQTrace("(CNX-%lx:%lx) Processing command\n", long(uintptr_t(this)), long(ThreadId()));
    if (!mTransportActive || !value) return;
    AddRef();
    mInCommand = 1;
    Dispatch(value);
    mInCommand = 0;
    // Clients may have left during the command, when the teardown was put off; this does it now.
    // The reference taken above covers it.
    DropIfUnused();
    Release();
}

// The elements of a received message, each read only when present and of a
// kind its getter takes.
class MessageReader {
public:
    explicit MessageReader(CZPFlex* message) {
        // A message of any other type leaves the iterator null, so every read fails and Dispatch
        // treats the command as an unreadable one.
        if (message->GetType() != 0x0801) return;
        IFlexData* it = nullptr;
        if (KQFailed(message->CreateElementIterator(&it)) || !it) return;
        mIt = it;
        mAtFirst = true;
    }
    ~MessageReader() {
        if (mIt) mIt->Release();
    }
    MessageReader(const MessageReader&) = delete;
    MessageReader& operator=(const MessageReader&) = delete;

    // Moves to the next element: false when there is none.
    bool Next() {
        if (!mIt) return false;
        // A new iterator already stands on the first element, so the first call must not advance
        // or the command code would be skipped.
        if (mAtFirst) {
            mAtFirst = false;
            return true;
        }
        return KQSucceeded(mIt->Next(1));
    }
    bool Long(int32* v) { return Next() && KQSucceeded(mIt->GetLong(v)); }
    bool ULong(uInt32* v) { return Next() && KQSucceeded(mIt->GetULong(v)); }
    bool Boolean(int32* v) { return Next() && KQSucceeded(mIt->GetBoolean(v)); }
    bool Name(std::string* s) {
        CKQStr t;
        if (!Next() || KQFailed(mIt->GetString(&t))) return false;
        *s = t.Str();
        return true;
    }
    // Returns the iterator itself, standing on the element. It is borrowed, and holds that value
    // until the next read or the reader's end.
    IFlexData* Value() { return Next() ? mIt : nullptr; }

private:
    IFlexData* mIt = nullptr;
    bool mAtFirst = false;
};

void CTLTPConnection::Dispatch(CZPFlex* value) {
    MessageReader in(value);
    int32 code = 0;
    // A message without a readable code is taken as a disconnect, which is traced and has no other
    // effect.
    if (!in.Long(&code)) code = CmdDisconnect;
    std::string name;
    switch (code) {
    case CmdSetVal: {
        if (!in.Name(&name)) return;
        IFlexData* v = in.Value();
        if (!v) return;
        KQTrace("(CNX-%lx:%lx) Cmd-SetVal %ld %s\n", long(uintptr_t(this)), long(ThreadId()), long(code), name.c_str());
        OnSetVal(name, v);
        break;
    }
    case CmdLoggedOn: {
        int32 level = 0;
        if (!in.Long(&level)) return;
        KQTrace("(CNX-%lx:%lx) Cmd-LoggedOn %ld\n", long(uintptr_t(this)), long(ThreadId()), long(level));
        // Stored first, because OnLoggedOn and the connect commands it sends choose their
        // behaviour by the level.
        mServerLevel = level;
        OnLoggedOn();
        break;
    }
    case CmdConnectToItemSuccessful: {
        int32 granted = 0;
        if (!in.Name(&name) || !in.Long(&granted)) return;
        KQTrace("(CNX-%lx:%lx) Cmd-ConnectToItemSuccessful %ld %s\n", long(uintptr_t(this)), long(ThreadId()),
                long(granted), name.c_str());
        OnItemConfirmed(name, uInt32(granted));
        // Must follow the confirmation, which marks the clients that turned the item down. The
        // item is looked up again by name, as it may have gone in between.
        OnItemRejectCheck(name);
        break;
    }
    case CmdSetValReply: {
        uInt32 id = 0;
        int32 success = 0;
        if (!in.ULong(&id) || !in.Boolean(&success)) return;
        KQTrace("(CNX-%lx:%lx) Cmd-SetValReply %ld \n", long(uintptr_t(this)), long(ThreadId()), long(id));
        OnSetValReply(id, success);
        break;
    }
    default:
        if (code >= CmdErrorFirst && code <= CmdErrorLast) {
            if (!in.Name(&name)) return;
            KQTrace("(CNX-%lx:%lx) Cmd-Error %ld %s\n", long(uintptr_t(this)), long(ThreadId()), long(code),
                    name.c_str());
            OnCommandError(code, name);
        } else if (code == CmdDisconnect) {
            KQTrace("(CNX-%lx:%lx) Cmd-Disconnect %ld\n", long(uintptr_t(this)), long(ThreadId()), long(code));
        }
        break;
    }
}

void CTLTPConnection::OnLoggedOn() {
    std::vector<CTLTPConnectionItem*> items = HeldItems();
    // Items that joined while the transport was opening were not announced, so each is sent now
    // with its full wanted access, and its waiting clients are flagged for the confirmation.
    for (CTLTPConnectionItem* item : items)
        item->SendConnect(nullptr);
    // No confirmation will come from such a server, so the clients are told "Connected" straight
    // away, and that status also grants their access.
    if (mServerLevel <= 2) {
        const CKQStr connected("Connected");
        for (CTLTPConnectionItem* item : items)
            item->BroadcastStatus(kKQTLStateActive, kS_OK, connected, 1, false);
    }
    for (CTLTPConnectionItem* item : items)
        item->Release();
    mLoggedOn = 1;
}

void CTLTPConnection::OnSetVal(const std::string& name, IFlexData* value) {
    if (CTLTPConnectionItem* item = FindItem(name)) {
        item->AddRef();
        item->OnServerValue(value);
        item->Release();
    }
}

void CTLTPConnection::OnItemConfirmed(const std::string& name, uInt32 granted) {
    if (CTLTPConnectionItem* item = FindItem(name)) {
        item->AddRef();
        item->OnConfirmed(granted);
        item->Release();
    }
}

void CTLTPConnection::OnItemRejectCheck(const std::string& name) {
    if (CTLTPConnectionItem* item = FindItem(name)) {
        item->AddRef();
        item->DropRejected();
        item->Release();
    }
}

void CTLTPConnection::OnSetValReply(uInt32 id, int32 success) {
    auto it = mPendingWrites.find(id);
    if (it == mPendingWrites.end()) return;
    // Taken out of the map before any client is called, so that writes made in the callbacks can
    // change the map freely. The record keeps the value alive until this method returns.
    std::unique_ptr<TLTPPendingWrite> record = std::move(it->second);
    mPendingWrites.erase(it);
    // A write the server turned down is forgotten: the cached value stays and no client hears of
    // it from here.
    if (!success) return;
    if (CTLTPConnectionItem* item = FindItem(record->name)) {
        item->AddRef();
        item->DistributeValue(record->value, record->writer, &id);
        item->Release();
    }
}

void CTLTPConnection::OnCommandError(int32 code, const std::string& name) {
    // Code 54 goes to every item and its name is not used; the other codes go to the item they
    // name.
    if (code == 54) {
        for (CTLTPConnectionItem* item : HeldItems()) {
            item->OnError(code);
            item->Release();
        }
        return;
    }
    if (CTLTPConnectionItem* item = FindItem(name)) {
        item->AddRef();
        item->OnError(code);
        item->Release();
    }
}

} // namespace

const KQTLTLTPClockSeams kKQTLTLTPClockSeamsLeast = {&MonotonicSeconds};
// Initialised at compile time, so the clock works even for code that runs during static
// initialisation.
constinit QXSeam<KQTLTLTPClockSeams> gKQTLTLTPClockSeams{&kKQTLTLTPClockSeamsLeast};

KQResult KQTLTLTPProtocolCreator(IUnknown* outer, const KQGUID& iid, void** out) {
    return KQComCreator<CTL_TLTPProtocol>(outer, iid, out);
}

// Returns the previous setting. Negative values become 0, with which a record goes at the first
// write that finds it a second or more old.
int32 KQTLSetTLTPWriteExpiry(int32 seconds) {
    return gExpirySeconds.exchange(seconds < 0 ? 0 : seconds);
}

void KQTLSetTLTPWriteCounterStart(uInt32 value) {
    // Reduced to the range of the counter: 32005 is stored as 5, and the first id handed out is
    // then 6.
    gWriteCounterStart.store(value % uInt32(kWriteIdWrap));
}

void KQTLTLTPReportTransportStatus(const char* host, int32 state, KQResult hr, const char* text) {
    CKQMutexLock hold(PublishingLock());
    std::vector<CTLTPConnection*> found;
    // Matches the host key exactly, for synchronous and asynchronous connections alike. A buffered
    // reader's private connection has a suffix in its key and doesn't match the plain host.
    for (auto& [key, c] : ConnectionJar())
        if (std::get<0>(key) == (host ? host : "")) {
            c->AddRef();
            found.push_back(c);
        }
    CKQStr t(text ? text : "");
    // The reports run from a referenced list, because a client's reaction may take connections out
    // of the jar.
    for (CTLTPConnection* c : found) {
        c->OnStatusChanged(0, state, hr, &t);
        c->Release();
    }
}

int32 KQTLTLTPConnectionCount() {
    CKQMutexLock hold(PublishingLock());
    return int32(ConnectionJar().size());
}

int32 KQTLTLTPSocketURLCount() {
    CKQMutexLock publishing(PublishingLock());
    CKQMutexLock socket(TLTPThreadSocketLock());
    // Counts a URL once whether it is in the socket jar, in the attachments or in both, so an
    // entry left behind in either one shows up.
    std::set<std::string> urls;
    for (auto& [url, s] : SocketJar())
        urls.insert(url);
    for (auto& [url, serial] : SocketAttachments())
        urls.insert(url);
    return int32(urls.size());
}

int32 KQTLTLTPPendingWriteCount() {
    CKQMutexLock hold(PublishingLock());
    size_t n = 0;
    for (auto& [key, c] : ConnectionJar())
        n += c->mPendingWrites.size();
    return int32(n);
}

void KQTLTLTPTerminate() {
    // The request thread stops first, so that it doesn't add or remove sockets while the jars are
    // emptied.
    TLTPThreadTerminate();
    std::vector<ITessline*> sockets;
    std::vector<CTLTPConnection*> connections;
    {
        CKQMutexLock publishing(PublishingLock());
        CKQMutexLock socket(TLTPThreadSocketLock());
        for (auto& [url, s] : SocketJar())
            sockets.push_back(s);
        SocketJar().clear();
        // The attachments leave with their sockets: a close still queued
        // when the request thread stopped never ran to take them out.
        SocketAttachments().clear();
        for (auto& [key, c] : ConnectionJar())
            connections.push_back(c);
        // Emptied before the disconnects, so that requests set off by their reports find no socket
        // to close a second time. The connections are still referenced by the list and can receive
        // those reports.
        ConnectionJar().clear();
        for (ITessline* s : sockets)
            s->Disconnect();
    }
    // Released outside the locks: a connection's last release may free
    // items whose clients are gone already.
    for (ITessline* s : sockets)
        s->Release();
    for (CTLTPConnection* c : connections)
        c->Release();
}
