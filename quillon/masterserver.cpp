// The machine directory's master servers.
//
// Locking. Every field of a master server is guarded by its lock, a
// recursive critical section. The lock is a leaf below the classified-ads
// server's master-server list lock: while it is held, nothing is called
// that takes a lock of the connection layers (opening, sending on or
// closing a client end), because those layers call the receiver with their
// own locks held (a status with the client manager's shelter lock or the
// end's status lock, a message with the end's status lock). Instead the
// holders queue such work as actions; the thread that leaves the outermost
// hold with actions queued runs them, in order, after the lock is left, and
// keeps running whatever its actions made others queue meanwhile. The
// broadcast end is the exception: its sends take only the transport's send
// lock, and it calls its receiver with no lock held.
//
// Client ends. Each client end gets a receiver of its own (Link) that holds
// the master server; statuses and messages of an end that has since been
// let go (not the current link) are ignored, so a late failure of an old
// contact never touches the machine now being contacted.

#include "quillon/masterserver.h"

#include <atomic>
#include <climits>
#include <iterator>
#include <mutex>
#include <new>
#include <tuple>
#include <utility>

#include "platform/sync.h"
#include "platform/threads.h"
#include "quillon/broadcastsocket.h"
#include "quillon/mainsocket.h"
#include "quillon/packedstring.h"
#include "quillon/qnbase.h"
#include "quillon/quillonad.h"

namespace {

std::mutex gParamsLock;
QnMasterServerParams gParams;

bool EqualNoCase(const std::u16string& a, const std::u16string& b) {
    AdKeyLess less;
    return !less(a, b) && !less(b, a);
}

uint32_t Le32(const uint8_t* p) {
    return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

void AppendU32(Buffer& out, uint32_t v) {
    const uint8_t b[4] = {uint8_t(v), uint8_t(v >> 8), uint8_t(v >> 16), uint8_t(v >> 24)};
    out.Append(b, 4);
}

// v - seconds, never below INT32_MIN.
int32_t CountDown(int32_t v, uint32_t seconds) {
    const int64_t r = int64_t(v) - int64_t(seconds);
    return r < INT32_MIN ? INT32_MIN : int32_t(r);
}

} // namespace

void QnSetMasterServerParams(const QnMasterServerParams& params) {
    std::lock_guard<std::mutex> hold(gParamsLock);
    gParams = params;
}

QnMasterServerParams QnGetMasterServerParams() {
    std::lock_guard<std::mutex> hold(gParamsLock);
    return gParams;
}

// ---- machine tables and records ------------------------------------------------------

MachineEntry* MachineTable::Find(const std::u16string& name) {
    auto it = mEntries.find(name);
    return it == mEntries.end() ? nullptr : it->second.get();
}

void MachineTable::Replace(std::unique_ptr<MachineEntry> entry) {
    // The new entry's name is the key: erase the old one first, so that a
    // name differing in case replaces the key too.
    mEntries.erase(entry->name);
    std::u16string key = entry->name;
    mEntries.emplace(std::move(key), std::move(entry));
}

bool MachineTable::Insert(std::unique_ptr<MachineEntry> entry) {
    std::u16string key = entry->name;
    return mEntries.emplace(std::move(key), std::move(entry)).second;
}

std::unique_ptr<MachineEntry> MachineTable::Take(const std::u16string& name) {
    auto it = mEntries.find(name);
    if (it == mEntries.end()) return nullptr;
    std::unique_ptr<MachineEntry> e = std::move(it->second);
    mEntries.erase(it);
    return e;
}

std::unique_ptr<MachineEntry> MachineTable::TakeFirst() {
    if (mEntries.empty()) return nullptr;
    std::unique_ptr<MachineEntry> e = std::move(mEntries.begin()->second);
    mEntries.erase(mEntries.begin());
    return e;
}

bool MachineTable::Erase(const std::u16string& name) {
    return mEntries.erase(name) != 0;
}

MachineEntry* MachineTable::First() {
    return mEntries.empty() ? nullptr : mEntries.begin()->second.get();
}

void MachineTable::List(Buffer& out) const {
    for (const auto& [key, e] : mEntries)
        QnAppendCountedMachineRecord(out, e->name, e->services);
}

void QnAppendMachineRecord(Buffer& out, const std::u16string& name, uint32_t services) {
    BufferAppendWideText(out, name.c_str());
    AppendU32(out, services);
}

void QnAppendCountedMachineRecord(Buffer& out, const std::u16string& name, uint32_t services) {
    const uint32_t at = out.Size();
    AppendU32(out, 0);
    QnAppendMachineRecord(out, name, services);
    const uint32_t n = out.Size() - at - 4;
    if (n == 0) {
        out.TrimEnd(4);
        return;
    }
    const uint8_t b[4] = {uint8_t(n), uint8_t(n >> 8), uint8_t(n >> 16), uint8_t(n >> 24)};
    out.WriteAt(at, b, 4);
}

bool QnReadMachineList(const uint8_t* from, const uint8_t* to, const std::u16string& own, size_t cap,
                       MachineTable& table) {
    table.Clear();
    if (from == nullptr || to == nullptr || from > to) return from == to;
    const uint8_t* p = from;
    while (p < to) {
        // The count is compared with what is left: p + n could wrap.
        if (to - p < 4) return false;
        const uint32_t n = Le32(p);
        p += 4;
        if (n > uint32_t(to - p)) return false;
        const uint8_t* end = p + n;
        const uint8_t* q = p;
        std::u16string name;
        if (!BufferReadPackedString(&q, end, &name) || name.empty()) return false;
        if (end - q < 4) return false;
        const uint32_t services = Le32(q);
        // The first of a repeated name stays.
        if (table.Size() < cap && !EqualNoCase(name, own)) {
            // A master writes its list in table order: a name that sorts
            // after the last one goes in at the end without a search.
            MachineTable::Map& entries = table.Entries();
            MachineTable::Map::iterator it;
            bool inserted = true;
            if (!entries.empty() && entries.key_comp()(std::prev(entries.end())->first, name))
                it = entries.emplace_hint(entries.end(), name, nullptr);
            else
                std::tie(it, inserted) = entries.try_emplace(name);
            if (inserted) {
                it->second = std::make_unique<MachineEntry>();
                it->second->name = std::move(name);
                it->second->timeout = kQnNeverExpires;
                it->second->services = services;
            }
        }
        p = end;
    }
    return true;
}

// ---- the master server's client end and its deferred work -------------------------------

class MasterServer::Link final : public IQuillonSocketReceiver {
public:
    explicit Link(MasterServer* owner) : mOwner(owner) { mOwner->AddRef(); }
    int32_t QueryInterface(const QnGuid& iid, void** out) override {
        return QnAnswerOwn<IQuillonSocketReceiver>(this, kQnIidQuillonSocketReceiver, iid, out);
    }
    int32_t AddRef() override { return QnLockedIncrement(&mRefs); }
    int32_t Release() override {
        const int32_t n = QnLockedDecrement(&mRefs);
        if (n == 0) {
            MasterServer* owner = mOwner;
            delete this;
            owner->Release();
        }
        return n;
    }
    void Receive(Buffer& message) override { mOwner->LinkMessage(this, message); }
    // Only the outcome matters: connected, or failed for another reason than
    // the master server's own close (whose echo is E_ABORT).
    void Status(int32_t status, int32_t code, int32_t) override {
        if (status == IASTATUS_CE_CONNECTED || (status == IASTATUS_CE_DISCONNECTED && code != kQnEAbort))
            mOwner->LinkStatus(this, status, code);
    }

    // The end, once made; false when the link was closed first.
    bool SetSocket(IQuillonSocket* socket) {
        std::lock_guard<std::mutex> hold(mLock);
        if (mClosed) return false;
        mSocket = socket;
        return true;
    }
    // The end with a reference (null: none, or closed).
    IQuillonSocket* Socket() {
        std::lock_guard<std::mutex> hold(mLock);
        if (mSocket != nullptr) mSocket->AddRef();
        return mSocket;
    }
    // Closes the link: the end (the link's reference) when it was made.
    IQuillonSocket* Close() {
        std::lock_guard<std::mutex> hold(mLock);
        mClosed = true;
        IQuillonSocket* s = mSocket;
        mSocket = nullptr;
        return s;
    }

private:
    ~Link() = default;

    MasterServer* mOwner;
    int32_t mRefs = 1;
    std::mutex mLock;
    IQuillonSocket* mSocket = nullptr;
    bool mClosed = false;
};

struct MasterServer::Action {
    enum Kind { kOpen, kSend, kClose };
    Kind kind = kSend;
    Link* link = nullptr; // a reference
    std::u16string machine;
    Buffer message;
    uint32_t flushMs = 0;
};

// The master server's lock; leaving the outermost hold runs the queued
// actions.
class MasterServer::Hold {
public:
    explicit Hold(MasterServer* owner) : mOwner(owner) {
        pl::EnterCriticalSection(&mOwner->mLock);
        ++mOwner->mDepth;
    }
    ~Hold() {
        MasterServer* owner = mOwner;
        bool drain = false;
        if (--owner->mDepth == 0 && !owner->mDraining && !owner->mActions.empty()) {
            owner->mDraining = true;
            drain = true;
        }
        pl::LeaveCriticalSection(&owner->mLock);
        if (drain) owner->Drain();
    }
    Hold(const Hold&) = delete;
    Hold& operator=(const Hold&) = delete;

private:
    MasterServer* mOwner;
};

void MasterServer::Drain() {
    // The actions may let go of the last client end, and with it of the
    // last reference but the caller's.
    AddRef();
    for (;;) {
        std::vector<Action> batch;
        pl::EnterCriticalSection(&mLock);
        batch.swap(mActions);
        if (batch.empty()) mDraining = false;
        pl::LeaveCriticalSection(&mLock);
        if (batch.empty()) break;
        for (Action& a : batch)
            Run(a);
    }
    Release();
}

void MasterServer::Run(Action& a) {
    switch (a.kind) {
    case Action::kOpen: {
        IQuillonSocket* s = nullptr;
        const int32_t hr =
            NewQuillonClientSocket(nullptr, a.machine.c_str(), kQnClassAdsName, kQnClassAdsService, a.link, &s);
        if (hr != 0 || s == nullptr) {
            // No end: the work waits for the next open.
            Hold hold(this);
            if (mLink == a.link) {
                mLink = nullptr;
                mConnected = false;
                a.link->Release();
            }
        } else if (!a.link->SetSocket(s)) {
            s->Disconnect();
            s->Release();
        }
        break;
    }
    case Action::kSend:
        if (IQuillonSocket* s = a.link->Socket()) {
            s->Send(a.message, mParams.sendWaitMs);
            s->Release();
        }
        break;
    case Action::kClose:
        if (IQuillonSocket* s = a.link->Close()) {
            void* object = nullptr;
            if (a.flushMs != 0 && s->QueryInterface(ClientSocket::kIid, &object) == 0 && object != nullptr) {
                static_cast<ClientSocket*>(object)->FlushWithin(a.flushMs);
                static_cast<ClientSocket*>(object)->Release();
            }
            s->Disconnect();
            s->Release();
        }
        break;
    }
    a.link->Release();
}

void MasterServer::OpenSocket(const std::u16string& machine) {
    auto* link = new (std::nothrow) Link(this);
    if (link == nullptr) return;
    mLink = link;
    mConnected = false;
    Action a;
    a.kind = Action::kOpen;
    a.link = link;
    link->AddRef();
    a.machine = machine;
    mActions.push_back(std::move(a));
}

void MasterServer::CloseSocket(uint32_t flushMs) {
    if (mLink == nullptr) return;
    Action a;
    a.kind = Action::kClose;
    a.link = mLink; // the master server's reference
    a.flushMs = flushMs;
    mLink = nullptr;
    mConnected = false;
    mActions.push_back(std::move(a));
}

void MasterServer::SendToSocket(const Buffer& message) {
    if (mLink == nullptr) return;
    Action a;
    a.kind = Action::kSend;
    a.link = mLink;
    mLink->AddRef();
    a.message = message;
    mActions.push_back(std::move(a));
}

// ---- MasterServer ---------------------------------------------------------------------

MasterServer::MasterServer(const char16_t* name, QuillonClassifieds* server)
    : mName(name != nullptr ? name : u""), mServer(server), mParams(QnGetMasterServerParams()) {
    pl::InitializeCriticalSection(&mLock);
    mServer->AddInternalRef();
    mOwnName = mServer->CurrentMachineName();
}

MasterServer::~MasterServer() {
    mKnown.Clear();
    mPending.Clear();
    pl::DeleteCriticalSection(&mLock);
}

int32_t MasterServer::QueryInterface(const QnGuid& iid, void** out) {
    return QnAnswerOwn<IQuillonSocketReceiver>(this, kQnIidQuillonSocketReceiver, iid, out);
}

int32_t MasterServer::AddRef() {
    return QnLockedIncrement(&mRefs);
}

int32_t MasterServer::Release() {
    const int32_t n = QnLockedDecrement(&mRefs);
    if (n == 0) {
        QuillonClassifieds* server = mServer;
        delete this;
        server->DropInternalRef();
    }
    return n;
}

bool MasterServer::ListMachines(Buffer& out) {
    Hold hold(this);
    if (!mListsMachines) return false;
    mKnown.List(out);
    return true;
}

std::u16string MasterServer::ServerMachineName() {
    return mServer->CurrentMachineName();
}

Buffer MasterServer::NameMessage(uint8_t command, const std::u16string& name) {
    Buffer b;
    b.Append(&command, 1);
    PackedString(name.c_str()).AppendTo(b);
    return b;
}

namespace {

std::vector<MachineEntry> Copy(const MachineTable& table) {
    std::vector<MachineEntry> out;
    for (const auto& [key, e] : table.Entries())
        out.push_back(*e);
    return out;
}

} // namespace

std::vector<MachineEntry> MasterServer::Known() {
    Hold hold(this);
    return Copy(mKnown);
}

std::vector<MachineEntry> MasterServer::Pending() {
    Hold hold(this);
    return Copy(mPending);
}

bool MasterServer::ShuttingDown() {
    Hold hold(this);
    return mShuttingDown;
}

bool MasterServer::HasClientSocket() {
    Hold hold(this);
    return mLink != nullptr;
}

// ---- LocalMasterServer -------------------------------------------------------------

LocalMasterServer::LocalMasterServer(const char16_t* name, QuillonClassifieds* server) : MasterServer(name, server) {}

LocalMasterServer::~LocalMasterServer() {
    mBroadcastTable.Clear();
}

void LocalMasterServer::SendBroadcast(uint8_t command, const std::u16string& name) {
    if (mBroadcast != nullptr) mBroadcast->Send(NameMessage(command, name), 0);
}

void LocalMasterServer::SetBroadcastMode(bool on) {
    Hold hold(this);
    mMode = on;
    if (!on) {
        mBroadcastTable.Clear();
        SendBroadcast(REMOVEME_CMD, mOwnName);
        return;
    }
    if (mBroadcast == nullptr) {
        BroadcastSocket* socket = nullptr;
        if (QnGetAdBroadcastSocket(&socket, mServer->OwnAd(), this) != 0 || socket == nullptr) return;
        mBroadcast = socket;
    } else {
        const std::u16string current = ServerMachineName();
        if (!EqualNoCase(current, mOwnName)) {
            SendBroadcast(REMOVEME_CMD, mOwnName);
            mOwnName = current;
        }
    }
    SendBroadcast(BROADCAST_ANNOUNCE_CMD, mOwnName);
}

void LocalMasterServer::TransportRenewed() {
    Hold hold(this);
    if (mShuttingDown) return;
    if (mBroadcast != nullptr) {
        QnDropBroadcastReceiver(mBroadcast, this);
        mBroadcast = nullptr;
    }
    // Switched off, the next switch on takes the end.
    if (!mMode) return;
    BroadcastSocket* socket = nullptr;
    if (QnGetAdBroadcastSocket(&socket, mServer->OwnAd(), this) == 0) mBroadcast = socket;
}

void LocalMasterServer::Query() {
    {
        Hold hold(this);
        if (mShuttingDown || !mMode || mBroadcast == nullptr) return;
        mBroadcastTable.Clear();
        SendBroadcast(BROADCAST_ANNOUNCE_CMD, mOwnName);
    }
    // Outside the lock, so that the answers can be recorded meanwhile.
    if (mParams.queryPauseMs != 0) pl::Sleep(mParams.queryPauseMs);
}

void LocalMasterServer::AddBroadcastMachine(const std::u16string& name) {
    if (!mBroadcastTable.Contains(name) && mBroadcastTable.Size() >= mParams.maxBroadcastMachines) return;
    auto e = std::make_unique<MachineEntry>();
    e->name = name;
    e->timeout = kQnNeverExpires;
    e->services = kQnServicesUnknown;
    mBroadcastTable.Replace(std::move(e));
}

void LocalMasterServer::Receive(Buffer& message) {
    Hold hold(this);
    if (mShuttingDown || message.Size() == 0) return;
    const uint8_t* p = message.Data();
    const uint8_t* end = p + message.Size();
    const uint8_t command = p[0];
    const uint8_t* cursor = p + 1;
    std::u16string name;
    switch (command) {
    case BROADCAST_ANNOUNCE_CMD:
    case BROADCAST_ANNOUNCE_RSP:
        if (!BufferReadPackedString(&cursor, end, &name) || name.empty()) return;
        AddBroadcastMachine(name);
        // Only an announcement is answered, so two machines exchange one
        // announcement and one answer.
        if (command == BROADCAST_ANNOUNCE_CMD && mBroadcast != nullptr) {
            message = NameMessage(BROADCAST_ANNOUNCE_RSP, mOwnName);
            mBroadcast->Reply(message);
        }
        return;
    case REMOVEME_CMD:
        if (!BufferReadPackedString(&cursor, end, &name) || name.empty()) return;
        mBroadcastTable.Erase(name);
        return;
    default:
        return;
    }
}

void LocalMasterServer::ContactMachine() {
    CloseSocket();
    if (mShuttingDown || mPending.Empty()) return;
    OpenSocket(mPending.First()->name);
}

int32_t LocalMasterServer::CheckMachine(const char16_t* name) {
    if (name == nullptr) return kQnErrNoMachine;
    Hold hold(this);
    if (mShuttingDown) return kQnErrNoMachine;
    std::unique_ptr<MachineEntry> e = mKnown.Take(name);
    if (e == nullptr) return kQnErrNoMachine;
    mPending.Replace(std::move(e));
    ContactMachine();
    return 0;
}

void LocalMasterServer::Status(int32_t status, int32_t code, int32_t) {
    Hold hold(this);
    if (status == IASTATUS_CE_CONNECTED) {
        if (std::unique_ptr<MachineEntry> e = mPending.TakeFirst()) mKnown.Replace(std::move(e));
        ContactMachine();
    } else if (status == IASTATUS_CE_DISCONNECTED && code != kQnEAbort) {
        // The machine could not be reached: it leaves the directory.
        mPending.TakeFirst();
        ContactMachine();
    }
}

void LocalMasterServer::LinkStatus(Link* link, int32_t status, int32_t code) {
    Hold hold(this);
    if (!IsCurrent(link)) return;
    Status(status, code, 0);
}

int32_t LocalMasterServer::DecrementTimeout(uint32_t seconds) {
    Hold hold(this);
    if (mShuttingDown) return 0;
    auto& entries = mKnown.Entries();
    for (auto it = entries.begin(); it != entries.end();) {
        MachineEntry& e = *it->second;
        if (e.timeout != kQnNeverExpires) {
            e.timeout = CountDown(e.timeout, seconds);
            if (e.timeout == 0) {
                it = entries.erase(it);
                continue;
            }
        }
        ++it;
    }
    return 0;
}

bool LocalMasterServer::AddMachine(const char16_t* name, uint32_t services, uint32_t timeout) {
    if (name == nullptr || name[0] == 0) return false;
    Hold hold(this);
    if (mShuttingDown) return false;
    const std::u16string key(name);
    // Announcements from anywhere fill this table: a new name past the cap
    // is not kept.
    if (!mKnown.Contains(key) && mKnown.Size() >= mParams.maxKnownMachines) return false;
    auto e = std::make_unique<MachineEntry>();
    e->name = key;
    e->timeout = int32_t(timeout);
    e->services = services;
    mKnown.Replace(std::move(e));
    return true;
}

int32_t LocalMasterServer::RemoveMachine(const char16_t* name) {
    if (name == nullptr) return kQnErrNoMachine;
    Hold hold(this);
    if (mShuttingDown) return 0;
    return mKnown.Erase(name) ? 0 : kQnErrNoMachine;
}

bool LocalMasterServer::ListMachines(Buffer& out) {
    {
        Hold hold(this);
        mKnown.List(out);
    }
    Hold hold(this);
    mBroadcastTable.List(out);
    return true;
}

void LocalMasterServer::SignalShutdown() {
    Hold hold(this);
    mShuttingDown = true;
    SetBroadcastMode(false);
    if (mBroadcast != nullptr) {
        QnDropBroadcastReceiver(mBroadcast, this);
        mBroadcast = nullptr;
    }
    CloseSocket();
}

std::vector<MachineEntry> LocalMasterServer::Broadcast() {
    Hold hold(this);
    return Copy(mBroadcastTable);
}

bool LocalMasterServer::HasBroadcastSocket() {
    Hold hold(this);
    return mBroadcast != nullptr;
}

// ---- RemoteMasterServer ------------------------------------------------------------

RemoteMasterServer::RemoteMasterServer(const char16_t* name, QuillonClassifieds* server) : MasterServer(name, server) {
    mListsMachines = false;
}

void RemoteMasterServer::Send(uint8_t bits) {
    if (mShuttingDown && bits != kWithdrawalBit) return;
    mPendingCommands |= bits;
    mIdleCountdown = mParams.idleSeconds;
    if (!HasLink()) {
        // The messages go out when the end reports that it connected.
        OpenSocket(mName);
        return;
    }
    if (mConnected) FlushMessages();
}

void RemoteMasterServer::FlushMessages() {
    if ((mPendingCommands & kWithdrawalBit) != 0) {
        mAnnounced = false;
        SendToSocket(NameMessage(REMOVEME_CMD, mOwnName));
        if (mShuttingDown) {
            // The withdrawal is waited for (within a bound), then the end
            // closes; nothing else goes out.
            mPendingCommands = 0;
            CloseSocket(mParams.withdrawWaitMs);
            return;
        }
        mPendingCommands &= uint8_t(~kWithdrawalBit);
    }
    if ((mPendingCommands & kComplaintBit) != 0) {
        for (const auto& [key, e] : mPending.Entries())
            SendToSocket(NameMessage(SHENANIGANS_CMD, e->name));
        mPendingCommands &= uint8_t(~kComplaintBit);
        mPending.Clear();
    }
    if ((mPendingCommands & kQueryBit) != 0) {
        // The query bit stays until the reply comes or the connection is
        // reset.
        if (!mMode) {
            Buffer query;
            query.Append(&QUERY_CMD, 1);
            SendToSocket(query);
            if (mAnnounced) {
                mAnnounced = false;
                SendToSocket(NameMessage(REMOVEME_CMD, mOwnName));
            }
        } else {
            const std::u16string current = ServerMachineName();
            if (!EqualNoCase(current, mOwnName)) {
                SendToSocket(NameMessage(REMOVEME_CMD, mOwnName));
                mOwnName = current;
            }
            Buffer announce;
            announce.Append(&ANNOUNCE_CMD, 1);
            mServer->WriteOwnRecord(announce);
            SendToSocket(announce);
        }
    }
}

void RemoteMasterServer::Query() {
    Hold hold(this);
    if (mShuttingDown) return;
    // A query already pending is not counted again.
    if ((mPendingCommands & kQueryBit) != 0) return;
    mServer->BeginQuery();
    Send(kQueryBit);
}

int32_t RemoteMasterServer::CheckMachine(const char16_t* name) {
    if (name == nullptr) return kQnErrNoMachine;
    Hold hold(this);
    if (mShuttingDown || !mListsMachines) return kQnErrNoMachine;
    std::unique_ptr<MachineEntry> e = mKnown.Take(name);
    if (e == nullptr) return kQnErrNoMachine;
    mPending.Replace(std::move(e));
    Send(kComplaintBit);
    return 0;
}

void RemoteMasterServer::SetBroadcastMode(bool on) {
    Hold hold(this);
    mMode = on;
}

void RemoteMasterServer::SignalShutdown() {
    bool endQuery = false;
    {
        Hold hold(this);
        mShuttingDown = true;
        // No reply is read from now on: a query still pending ends here, so
        // the server's count of outstanding queries comes back to 0.
        endQuery = (mPendingCommands & kQueryBit) != 0;
        mPendingCommands &= uint8_t(~kQueryBit);
        if (!mAnnounced) {
            mIdleCountdown = 0;
            mPendingCommands = 0;
            CloseSocket();
        } else {
            Send(kWithdrawalBit);
        }
    }
    if (endQuery) mServer->EndQuery();
}

void RemoteMasterServer::Receive(Buffer& message) {
    ReceiveFrom(nullptr, message);
}

void RemoteMasterServer::LinkMessage(Link* link, Buffer& message) {
    ReceiveFrom(link, message);
}

void RemoteMasterServer::ReceiveFrom(Link* link, Buffer& message) {
    bool endQuery = false;
    {
        Hold hold(this);
        if (!IsCurrent(link) || mShuttingDown || message.Size() == 0) return;
        const uint8_t* p = message.Data();
        const uint32_t n = message.Size();
        switch (p[0]) {
        case QUERY_RSP:
            if (n < 5) {
                // No interval: answered as a failure of the remote side.
                endQuery = ResetLocked();
                break;
            }
            mRequeryCountdown = int32_t(Le32(p + 1));
            mListsMachines = ReadMachineList(p + 5, p + n);
            // Only the reply to a query this server counted ends one.
            endQuery = (mPendingCommands & kQueryBit) != 0;
            mPendingCommands &= uint8_t(~kQueryBit);
            if (mMode) mAnnounced = true;
            break;
        case ERROR_RSP:
            endQuery = ResetLocked();
            break;
        default:
            break;
        }
    }
    if (endQuery) mServer->EndQuery();
}

void RemoteMasterServer::Status(int32_t status, int32_t code, int32_t) {
    StatusFrom(nullptr, status, code);
}

void RemoteMasterServer::LinkStatus(Link* link, int32_t status, int32_t code) {
    StatusFrom(link, status, code);
}

void RemoteMasterServer::StatusFrom(Link* link, int32_t status, int32_t code) {
    bool endQuery = false;
    {
        Hold hold(this);
        if (!IsCurrent(link)) return;
        if (status == IASTATUS_CE_CONNECTED) {
            if (HasLink()) mConnected = true;
            FlushMessages();
        } else if (status == IASTATUS_CE_DISCONNECTED && code != kQnEAbort) {
            endQuery = ResetLocked();
        }
    }
    if (endQuery) mServer->EndQuery();
}

bool RemoteMasterServer::ReadMachineList(const uint8_t* from, const uint8_t* to) {
    if (mShuttingDown) {
        mKnown.Clear();
        return false;
    }
    return QnReadMachineList(from, to, ServerMachineName(), mParams.maxKnownMachines, mKnown);
}

bool RemoteMasterServer::ResetLocked() {
    const bool queried = (mPendingCommands & kQueryBit) != 0;
    mListsMachines = false;
    mRequeryCountdown = mParams.failedRequerySeconds;
    mAnnounced = false;
    mIdleCountdown = 0;
    mPendingCommands = 0;
    CloseSocket();
    return queried;
}

void RemoteMasterServer::ResetConnection() {
    bool endQuery = false;
    {
        Hold hold(this);
        endQuery = ResetLocked();
    }
    if (endQuery) mServer->EndQuery();
}

int32_t RemoteMasterServer::DecrementTimeout(uint32_t seconds) {
    Hold hold(this);
    if (mShuttingDown) return 0;
    if (HasLink()) {
        mIdleCountdown = CountDown(mIdleCountdown, seconds);
        if (mIdleCountdown == 0) CloseSocket();
    }
    if (mRequeryCountdown != -1) {
        mRequeryCountdown = CountDown(mRequeryCountdown, seconds);
        if (mRequeryCountdown == 0) {
            Query();
            return kQnErrTimeout;
        }
    }
    return 0;
}

uint8_t RemoteMasterServer::PendingCommands() {
    Hold hold(this);
    return mPendingCommands;
}

int32_t RemoteMasterServer::RequeryCountdown() {
    Hold hold(this);
    return mRequeryCountdown;
}

int32_t RemoteMasterServer::IdleCountdown() {
    Hold hold(this);
    return mIdleCountdown;
}

bool RemoteMasterServer::Announced() {
    Hold hold(this);
    return mAnnounced;
}

bool RemoteMasterServer::ListsMachines() {
    Hold hold(this);
    return mListsMachines;
}

// ---- settings and makers -----------------------------------------------------------------

int32_t MasterSettingsOpen(int32_t* handle) {
    if (handle != nullptr) *handle = 0;
    return 0;
}

int32_t MasterSettingsGetBroadcastFlag(int32_t, bool* on) {
    if (on != nullptr) *on = true;
    return 0;
}

int32_t MasterSettingsSetBroadcastFlag(int32_t, bool) {
    return 0;
}

bool MasterSettingsNextServer(int32_t, int32_t*, char*, uint32_t) {
    return false;
}

void MasterSettingsClose(int32_t) {}

namespace {

constexpr QnMasterSettings kSystemSettings{MasterSettingsOpen, MasterSettingsGetBroadcastFlag,
                                           MasterSettingsSetBroadcastFlag, MasterSettingsNextServer,
                                           MasterSettingsClose};
std::atomic<const QnMasterSettings*> gSettings{nullptr};

IQnMasterServer* MakeLocal(QuillonClassifieds* server, const char16_t* machine) {
    return QnNewLocalMasterServer(server, machine);
}

// A new remote master server announces (mode on); the flag applies to the
// ones kept across a change of the settings.
IQnMasterServer* MakeRemote(QuillonClassifieds* server, const char16_t* machine, bool) {
    return QnNewRemoteMasterServer(server, machine);
}

constexpr QnMasterServerMakers kMakers{MakeLocal, MakeRemote, QnReadMasterSettings};

} // namespace

const QnMasterSettings* QnSetMasterSettings(const QnMasterSettings* settings) {
    return gSettings.exchange(settings);
}

void QnReadMasterSettings(bool* broadcast, std::vector<std::u16string>* names) {
    const QnMasterSettings* current = gSettings.load();
    const QnMasterSettings& s = current != nullptr ? *current : kSystemSettings;
    if (broadcast != nullptr) *broadcast = true;
    if (names != nullptr) names->clear();
    int32_t handle = 0;
    if (s.open(&handle) != 0) return;
    bool flag = true;
    if (s.getBroadcastFlag(handle, &flag) != 0) {
        flag = true;
        s.setBroadcastFlag(handle, flag);
    }
    if (broadcast != nullptr) *broadcast = flag;
    int32_t index = 0;
    for (int32_t i = 0; i < kQnMaxMasterServerNames; ++i) {
        char name[256] = {};
        if (!s.nextServer(handle, &index, name, sizeof name)) break;
        name[sizeof name - 1] = 0;
        std::u16string wide;
        for (const char* c = name; *c != 0; ++c)
            wide.push_back(char16_t(uint8_t(*c)));
        if (!wide.empty() && names != nullptr) names->push_back(wide);
    }
    s.close(handle);
}

LocalMasterServer* QnNewLocalMasterServer(QuillonClassifieds* server, const char16_t* machine) {
    if (server == nullptr) return nullptr;
    auto* m = new (std::nothrow) LocalMasterServer(machine, server);
    if (m != nullptr) m->AddRef();
    return m;
}

RemoteMasterServer* QnNewRemoteMasterServer(QuillonClassifieds* server, const char16_t* machine) {
    if (server == nullptr || machine == nullptr) return nullptr;
    auto* m = new (std::nothrow) RemoteMasterServer(machine, server);
    if (m != nullptr) m->AddRef();
    return m;
}

void QnInstallMasterServers() {
    QnSetMasterServerMakers(&kMakers);
}

void QnUninstallMasterServers() {
    QnSetMasterServerMakers(nullptr);
}
