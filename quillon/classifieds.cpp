// The classified-ads server.

#include "quillon/classifieds.h"

#include <cstdlib>
#include <cstring>
#include <ctime>
#include <mutex>
#include <new>

#include "platform/sync.h"
#include "platform/threads.h"
#include "quillon/packedstring.h"
#include "quillon/qnbase.h"
#include "quillon/qnsystem.h"
#include "quillon/uniqueid.h"

namespace {

// Answers classified-ads requests and keeps two sets of data: the ads of this machine and, through
// a list of master servers, a directory of machines. A ClassifiedSocket per connection passes each
// message to HandleRequest, which replies; a placed or pulled ad also wakes the update thread,
// which sends the whole table to the subscribed connections. Public references decide when the
// server stops, internal ones when its memory goes. Locks nest in one order: mMasterLock or
// mChangeLock first, mMachineLock inside.
std::mutex gMakersLock;
QnMasterServerMakers gMakers{};

// Returns a copy, so that the makers are called without gMakersLock held.
QnMasterServerMakers Makers() {
    std::lock_guard<std::mutex> hold(gMakersLock);
    return gMakers;
}

// Two texts are equal when neither orders before the other. Using the table's own order keeps this
// test in step with its keys: only A-Z are folded.
bool EqualNoCase(const std::u16string& a, const std::u16string& b) {
    AdKeyLess less;
    return !less(a, b) && !less(b, a);
}

// Writes the low byte first whatever the machine's byte order: 0x8ABC0005 goes out as 05 00 BC 8A.
void AppendU32(Buffer& out, uint32_t v) {
    const uint8_t b[4] = {uint8_t(v), uint8_t(v >> 8), uint8_t(v >> 16), uint8_t(v >> 24)};
    out.Append(b, 4);
}

Buffer ErrorReply(int32_t code) {
    Buffer out;
    const uint8_t c = ERROR_RSP;
    out.Append(&c, 1);
    AppendU32(out, uint32_t(code));
    return out;
}

Buffer OneByte(uint8_t code) {
    Buffer out;
    out.Append(&code, 1);
    return out;
}

// The 4-byte address an end answers for name; false when it gives fewer.
bool ReadAddress(IQuillonSocket* end, const char* name, uint32_t* out) {
    Buffer b;
    // An answer longer than 4 bytes passes and only its first 4 are used; on failure *out keeps
    // its value.
    if (!end->GetInfo(name, b) || b.Size() < 4) return false;
    std::memcpy(out, b.Data(), 4);
    return true;
}

// The connection's two addresses: 0 when both are readable (*same set),
// else E_FAIL.
int32_t SameMachine(IQuillonSocket* end, bool* same) {
    uint32_t host = 0, peer = 0;
    if (!ReadAddress(end, "HOST_IP_ADDRESS", &host) || !ReadAddress(end, "PEER_IP_ADDRESS", &peer)) return kQnEFail;
    *same = host == peer;
    return 0;
}

// A machine name of a request: the packed text when all of it lies before
// end; empty (absent) otherwise.
std::u16string ReadMachineName(const uint8_t** cursor, const uint8_t* end) {
    std::u16string name;
    // The first test keeps a request with no body away from the text reader. Callers give up on an
    // empty name, so where a failed read leaves the cursor does not matter.
    if (*cursor >= end || !BufferReadPackedString(cursor, end, &name)) return std::u16string();
    return name;
}

} // namespace

// Null puts back an empty set. Masters already made are not touched; the new makers count from the
// next UpdateMasters.
void QnSetMasterServerMakers(const QnMasterServerMakers* makers) {
    std::lock_guard<std::mutex> hold(gMakersLock);
    gMakers = makers != nullptr ? *makers : QnMasterServerMakers{};
}

// The receiver of one connection to the server.
class ClassifiedSocket final : public IQuillonSocketReceiver {
public:
    // Keeps the server while it may still be handed a request.
    ClassifiedSocket(IQuillonSocket* end, QuillonClassifieds* server) : mEnd(end), mServer(server) {
        pl::InitializeCriticalSection(&mLock);
        mEnd->AddRef();
        // An internal reference keeps the server's memory for this receiver without keeping the
        // server running: Release does not count it when it decides to stop.
        mServer->AddInternalRef();
    }
    int32_t QueryInterface(const QnGuid& iid, void** out) override {
        return QnAnswerOwn<ClassifiedSocket>(this, kQnIidClassifiedSocket, iid, out);
    }
    int32_t AddRef() override { return QnLockedIncrement(&mRefs); }
    int32_t Release() override {
        const int32_t n = QnLockedDecrement(&mRefs);
        if (n == 0) delete this;
        return n;
    }
    void Receive(Buffer& message) override {
        // Works on a reference of its own, so that a disconnect reported on another thread cannot
        // free the end while the request is answered.
        IQuillonSocket* end = TakeEnd();
        if (end == nullptr) return;
        const uint8_t* p = message.Data();
        const uint32_t n = message.Size();
        if (n != 0 && p[0] == SUBSCRIBE_CMD) {
            mServer->HandleRequest(end, p, n);
            // Set after the answer has been sent, so that the update thread sends this connection
            // no table ahead of the reply to its request.
            mSubscribed = true;
        } else if (n != 0 && p[0] == UNSUBSCRIBE_CMD) {
            // Cleared before the answer: no table follows it.
            mSubscribed = false;
            mServer->HandleRequest(end, p, n);
        } else {
            mServer->HandleRequest(end, p, n);
        }
        end->Release();
    }
    void Status(int32_t status, int32_t, int32_t) override {
        if (status != IASTATUS_CE_DISCONNECTED) return;
        IQuillonSocket* end = nullptr;
        {
            // The pointer is taken out under the lock and released outside it. A second disconnect
            // finds null and releases nothing, and later messages are dropped in Receive.
            QnGlobalLock hold(&mLock);
            end = mEnd;
            mEnd = nullptr;
        }
        if (end != nullptr) end->Release();
    }
    bool Subscribed() const { return mSubscribed.load(); }

private:
    ~ClassifiedSocket() {
        if (mEnd != nullptr) mEnd->Release();
        pl::DeleteCriticalSection(&mLock);
        // Must stay last: it may delete the server.
        mServer->DropInternalRef();
    }
    // Null after a disconnect; otherwise the caller owes one Release.
    IQuillonSocket* TakeEnd() {
        QnGlobalLock hold(&mLock);
        if (mEnd != nullptr) mEnd->AddRef();
        return mEnd;
    }

    int32_t mRefs = 1;
    IQuillonSocket* mEnd;
    QuillonClassifieds* mServer;
    // Atomic because the connection's receiver writes it while the update thread reads it.
    std::atomic<bool> mSubscribed{false};
    pl::CRITICAL_SECTION mLock;
};

// The server's one worker. A signalled event means that the ads changed and the table goes out;
// 1000 ms without a signal is one tick for the masters.
class QuillonClassifieds::UpdateThread final : public QnThread {
public:
    explicit UpdateThread(QuillonClassifieds* server) : mServer(server) {}
    // Run uses the server and this object, so neither may go before it has returned.
    ~UpdateThread() override { Join(); }
    void Run() override {
        for (;;) {
            if (mServer->Stopping()) return;
            const pl::DWORD w = pl::WaitForSingleObject(mServer->mUpdateEvent, 1000);
            // Tested again after the wait, because Stop sets its flag and then signals the event:
            // that wake-up must end the thread and not send a table.
            if (mServer->Stopping()) return;
            if (w == pl::WAIT_OBJECT_0)
                mServer->SendToSubscribers();
            else
                mServer->Tick();
            // A transport the socket layer lost serves nothing: it is
            // replaced at the next turn, not at the next placement.
            mServer->RenewOwnTransport();
        }
    }

private:
    QuillonClassifieds* mServer;
};

// The event on which Stop waits for the server's destructor. It is held through a shared pointer
// by both, so it outlives the server that signals it.
struct QuillonClassifieds::GoneState {
    GoneState() : event(pl::CreateEventA(nullptr, pl::TRUE, pl::FALSE, nullptr)) {}
    ~GoneState() {
        if (event != nullptr) pl::CloseHandle(event);
    }
    pl::HANDLE event;
};

QuillonClassifieds::QuillonClassifieds() {
    pl::InitializeCriticalSection(&mStopLock);
    pl::InitializeCriticalSection(&mMachineLock);
    pl::InitializeCriticalSection(&mMasterLock);
    // Auto-reset: several changes before the thread wakes collapse into one signal, and so into
    // one sending of the table.
    mUpdateEvent = pl::CreateEventA(nullptr, pl::FALSE, pl::FALSE, nullptr);
    // Manual-reset and signalled from the start, since no query is running yet; a waiter then
    // passes at once.
    mQueriesDone = pl::CreateEventA(nullptr, pl::TRUE, pl::TRUE, nullptr);
    // A named event, so any process that opens the same name can ask for the settings to be read
    // again. It is manual-reset and stays signalled until Tick or AnnounceChanges has rebuilt the
    // masters.
    mSettingsChanged = pl::CreateEventA(nullptr, pl::TRUE, pl::FALSE, "QNMasterArgs");
}

QuillonClassifieds::~QuillonClassifieds() {
    // The thread goes first, joined by its destructor, because it uses the masters, events and
    // locks torn down below.
    delete mThread;
    for (IQnMasterServer* m : mMasters) {
        m->SignalShutdown();
        m->Release();
    }
    mMasters.clear();
    // Lets a waiting Stop return. It is null when Stop never ran.
    if (mGone) pl::SetEvent(mGone->event);
    for (pl::HANDLE h : {mUpdateEvent, mQueriesDone, mSettingsChanged})
        if (h != nullptr) pl::CloseHandle(h);
    pl::DeleteCriticalSection(&mMasterLock);
    pl::DeleteCriticalSection(&mMachineLock);
    pl::DeleteCriticalSection(&mStopLock);
}

int32_t QuillonClassifieds::Create(QuillonClassifieds** out) {
    auto* server = new (std::nothrow) QuillonClassifieds();
    if (server == nullptr) return kQnEOutOfMemory;
    // The constructor cannot report a failed event, so the handles are checked here, before the
    // thread or the advertisement can use them.
    if (server->mUpdateEvent == nullptr || server->mQueriesDone == nullptr || server->mSettingsChanged == nullptr) {
        server->Release();
        return kQnEOutOfMemory;
    }
    const int32_t code = server->Start();
    if (code != 0) {
        server->Release();
        return code;
    }
    *out = server;
    return 0;
}

int32_t QuillonClassifieds::Start() {
    QuillonAd* ad = nullptr;
    // Passing this as the publisher makes the advertisement a holder of the server; Release counts
    // on that to see when only the advertisement is left.
    int32_t code = QuillonAd::Create(kQnClassAdsName, kQnClassAdsService, u"Sentrel", u"4.00.00", nullptr, 0, this,
                                     pl::INFINITE, &ad);
    if (code != 0) return code;
    // Stored before the steps that can still fail, so that the creator's Release finds it and goes
    // through Stop.
    mOwnAd = ad;
    const int32_t seconds =
        QnProfileGetInt("QuillonSockets", "ClassAdsTimeoutSeconds", kQnClassAdsTimeoutSecondsDefault, "quillon.ini");
    mQueryWaitMs = uint32_t(seconds) * 1000u;
    {
        QnGlobalLock hold(&mMasterLock);
        // The list of masters is built before the thread starts, so its first tick finds them in
        // place.
        UpdateMasters();
    }
    // Seeds the generator from which AnnounceMachine draws its intervals.
    std::srand(unsigned(std::time(nullptr)));
    mThread = new (std::nothrow) UpdateThread(this);
    // Without the thread the creator's release stops the server again.
    if (mThread == nullptr || !mThread->Start(4096)) return kQnEFail;
    return 0;
}

int32_t QuillonClassifieds::QueryInterface(const QnGuid& iid, void** out) {
    if (out == nullptr) return kQnEPointer;
    // The unknown interface is answered with the same base pointer as IQuillonClassifieds, so that
    // a caller comparing identities sees one object whichever interface it started from.
    if (iid == kQnIidUnknown || iid == kQnIidQuillonClassifieds) {
        *out = static_cast<IQuillonClassifieds*>(this);
    } else if (iid == kQnIidQuillonPublisher) {
        *out = static_cast<IQuillonPublisher*>(this);
    } else {
        *out = nullptr;
        return kQnENoInterface;
    }
    AddRef();
    return 0;
}

int32_t QuillonClassifieds::AddRef() {
    return QnLockedIncrement(&mRefs);
}

int32_t QuillonClassifieds::Release() {
    const int32_t n = QnLockedDecrement(&mRefs);
    // One reference left while the advertisement exists is the advertisement's own: the last
    // outside holder has gone and the server stops. The object may be deleted inside Stop, so
    // nothing of it may be read afterwards and the result is a plain 0.
    if (n == 1 && mOwnAd != nullptr) {
        Stop();
        return 0;
    }
    // With no public reference left, the one internal reference they stood for goes too; the
    // receivers' references may still keep the memory.
    if (n == 0) DropInternalRef();
    return n;
}

void QuillonClassifieds::Stop() {
    {
        QnGlobalLock hold(&mStopLock);
        if (mStop) return;
        mStop = true;
    }
    // Copied to a local, as is the gone event, because the server may already be deleted when the
    // wait at the end begins.
    const uint32_t waitMs = mStopWaitMs;
    auto gone = std::make_shared<GoneState>();
    mGone = gone;
    {
        QnGlobalLock hold(&mMasterLock);
        for (IQnMasterServer* m : mMasters) {
            m->SignalShutdown();
            m->Release();
        }
        // Emptied under the lock, so that requests still being served find no masters instead of
        // released ones.
        mMasters.clear();
    }
    // Wakes the thread from its wait at once; otherwise the join could take up to a second longer.
    pl::SetEvent(mUpdateEvent);
    // The update thread ends before the advertisement goes, so that nothing
    // of the server runs on it while the last references go; ending the
    // connections first ends a send of the thread that waits for a reader.
    mOwnAd->CloseEnds();
    if (mThread != nullptr) mThread->Join();
    QuillonAd* ad = mOwnAd;
    // Cleared before the release: the advertisement's own Release on this server must count down
    // to 0 and not enter Stop again.
    mOwnAd = nullptr;
    // Withdraws it; its last internal reference drops the publisher's, and
    // with it this server (possibly on this very thread).
    ad->Release();
    // Waits for the destructor, but no longer than waitMs: a receiver that is still held can keep
    // the server's memory beyond that.
    if (gone->event != nullptr) pl::WaitForSingleObject(gone->event, waitMs);
}

void QuillonClassifieds::AddInternalRef() {
    QnLockedIncrement(&mInternal);
}

void QuillonClassifieds::DropInternalRef() {
    if (QnLockedDecrement(&mInternal) == 0) delete this;
}

int32_t QuillonClassifieds::NewReceiver(IQuillonSocket* socket, IQuillonSocketReceiver** out) {
    if (out == nullptr) return kQnEPointer;
    *out = nullptr;
    if (socket == nullptr) return kQnEPointer;
    // The receiver starts with one reference, which passes to the caller.
    auto* receiver = new (std::nothrow) ClassifiedSocket(socket, this);
    if (receiver == nullptr) return kQnEOutOfMemory;
    *out = receiver;
    return 0;
}

int32_t QuillonClassifieds::HostsChanged(IHosts*) {
    return 0;
}

bool QuillonClassifieds::Stopping() {
    QnGlobalLock hold(&mStopLock);
    return mStop;
}

uint32_t QuillonClassifieds::MachineFlags() {
    QnGlobalLock hold(&mMachineLock);
    return mFlags;
}

void QuillonClassifieds::BeginQuery() {
    QnGlobalLock hold(&mMachineLock);
    // Only the step from 0 to 1 closes the event. With two queries running it opens again when the
    // second one ends, not the first.
    if (++mQueryCount == 1) pl::ResetEvent(mQueriesDone);
}

void QuillonClassifieds::EndQuery() {
    QnGlobalLock hold(&mMachineLock);
    // The test for a positive count keeps an unmatched end from taking it below 0, which would
    // upset the next BeginQuery.
    if (mQueryCount > 0 && --mQueryCount == 0) pl::SetEvent(mQueriesDone);
}

int32_t QuillonClassifieds::QueryCount() {
    QnGlobalLock hold(&mMachineLock);
    return mQueryCount;
}

std::u16string QuillonClassifieds::CurrentMachineName() {
    QnGlobalLock hold(&mMachineLock);
    return mMachineName;
}

void QuillonClassifieds::WriteOwnRecord(Buffer& out) {
    // One lock over both parts, so that the name and the flags written belong together.
    QnGlobalLock hold(&mMachineLock);
    BufferAppendWideText(out, mMachineName.c_str());
    AppendU32(out, mFlags);
}

int32_t QuillonClassifieds::WaitForQueries() {
    {
        QnGlobalLock hold(&mMasterLock);
        // With fewer than two masters there is at most one in the list, and no wait is made. The
        // lock is left before the wait, so that other requests can use the masters meanwhile.
        if (mMasters.size() < 2) return 0;
    }
    return pl::WaitForSingleObject(mQueriesDone, mQueryWaitMs) == pl::WAIT_OBJECT_0 ? 0 : kQnErrTimeout;
}

// The table and the machine record

int32_t QuillonClassifieds::PlaceAd(const std::u16string& name, const std::u16string& service, const AdEntry& entry) {
    bool changed = false;
    {
        // A replaced ad was counted when it was placed first.
        std::lock_guard<std::mutex> order(mChangeLock);
        AdEntry old;
        // Find, Place and the count form one step under mChangeLock. Without it two connections
        // placing the same new ad could both find it absent and count it twice.
        const bool replaced = mTable.Find(name, service, &old) == 0;
        mTable.Place(name, service, entry);
        if (!replaced) {
            QnGlobalLock hold(&mMachineLock);
            changed = NoteService(service, true);
        }
    }
    // Called with the locks above released: AnnounceChanges takes mMasterLock and may then take
    // mMachineLock, which is the reverse order if mMachineLock is already held.
    if (changed) AnnounceChanges(false);
    return 0;
}

int32_t QuillonClassifieds::PullAd(const std::u16string& name, const std::u16string& service, const AdEntry& entry) {
    bool changed = false;
    {
        std::lock_guard<std::mutex> order(mChangeLock);
        const int32_t code = mTable.RemoveService(name, service, entry);
        // An absent ad, or one with another port, leaves the flags and the count as they are.
        if (code != 0) return code;
        QnGlobalLock hold(&mMachineLock);
        changed = NoteService(service, false);
    }
    if (changed) AnnounceChanges(false);
    return 0;
}

bool QuillonClassifieds::NoteService(const std::u16string& service, bool placed) {
    // The caller holds mMachineLock. True means that the change is to be announced. Process ads
    // are counted: the first sets the flag and returns true, a second returns false; pulling one
    // of the two returns false, and pulling the last clears the flag and returns true.
    if (EqualNoCase(service, u"PROCESS")) {
        if (placed) {
            if (++mProcessCount != 1) return false;
            mFlags |= kQnMachineHasProcess;
            return true;
        }
        if (mProcessCount > 0) --mProcessCount;
        if (mProcessCount != 0) return false;
        mFlags &= ~kQnMachineHasProcess;
        return true;
    }
    uint32_t bit = 0;
    if (EqualNoCase(service, u"KARNHOLD"))
        bit = kQnMachineHasKarnhold;
    else if (EqualNoCase(service, u"TimeSync"))
        bit = kQnMachineHasTimeSync;
    // Services other than the three named here leave the machine record alone. The two matched
    // above carry no count: a placement sets the bit, a removal clears it, and both are reported
    // as changes.
    if (bit == 0) return false;
    if (placed)
        mFlags |= bit;
    else
        mFlags &= ~bit;
    return true;
}

void QuillonClassifieds::AppendTable(Buffer& out) {
    mTable.ListAll(out);
}

void QuillonClassifieds::AppendMachines(Buffer& out) {
    if (Stopping()) return;
    // Held over the whole listing, so that no master is released while it writes its machines.
    QnGlobalLock masters(&mMasterLock);
    {
        QnGlobalLock hold(&mMachineLock);
        if (!mMachineName.empty()) {
            // The entry is built apart because its size goes in front of it: size (4), packed
            // name, flags (4). The size does not include its own 4 bytes. A machine without a name
            // is left out.
            Buffer entry;
            PackedString(mMachineName.c_str()).AppendTo(entry);
            AppendU32(entry, mFlags);
            AppendU32(out, entry.Size());
            out.Append(entry.Data(), entry.Size());
        }
    }
    for (IQnMasterServer* m : mMasters)
        m->ListMachines(out);
}

// The machine directory

int32_t QuillonClassifieds::AnnounceMachine(const uint8_t* body, const uint8_t* end) {
    if (Stopping()) return -1;
    // A random value from 0 to 3600, so that machines announcing together are given different
    // intervals.
    const uint32_t r = uint32_t(std::rand()) % 3601u;
    const uint8_t* p = body;
    const std::u16string name = ReadMachineName(&p, end);
    if (name.empty()) return 0;
    uint32_t flags = 0;
    // The flags are optional: fewer than 4 bytes after the name count as 0.
    if (end - p >= 4) flags = uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
    QnGlobalLock hold(&mMasterLock);
    // The front of the list is the local master when there is one. The value handed to it is 120
    // above the interval returned: r = 100 gives 1120 here and 1000 below. A refusal returns 0;
    // with no masters the interval is returned all the same.
    if (!mMasters.empty() && !mMasters.front()->AddMachine(name.c_str(), flags, r + 1020u)) return 0;
    return int32_t(r + 900u);
}

void QuillonClassifieds::AnnounceChanges(bool withLocal) {
    QnGlobalLock hold(&mMasterLock);
    // A wait of 0 ms only polls the event. When the settings changed, the rebuild itself queries
    // the remote masters, so the loop below is skipped.
    if (pl::WaitForSingleObject(mSettingsChanged, 0) == pl::WAIT_OBJECT_0) {
        UpdateMasters();
        pl::ResetEvent(mSettingsChanged);
        return;
    }
    // Index 0, the local master's place, is queried only when withLocal is set, as it is for a
    // refresh from this machine.
    for (size_t i = 0; i < mMasters.size(); ++i)
        if (i != 0 || withLocal) mMasters[i]->Query();
}

void QuillonClassifieds::UpdateMasters() {
    // The caller holds mMasterLock. A null name becomes an empty one, and AppendMachines then
    // lists no entry for this machine.
    char16_t* own = GetHostMachineNameCopy();
    const std::u16string machine = own != nullptr ? std::u16string(own) : std::u16string();
    delete[] own;
    {
        QnGlobalLock hold(&mMachineLock);
        mMachineName = machine;
    }
    const QnMasterServerMakers makers = Makers();
    // Without a settings reader broadcasting stays on and there are no remote masters.
    bool broadcast = true;
    std::vector<std::u16string> names;
    if (makers.readSettings != nullptr) makers.readSettings(&broadcast, &names);
    // Masters still wanted move from old to fresh one by one; whatever remains in old at the end
    // is no longer named and is shut down.
    std::vector<IQnMasterServer*> old = std::move(mMasters);
    std::vector<IQnMasterServer*> fresh;
    // The local master server comes first and is kept.
    IQnMasterServer* local = nullptr;
    // The local master is the one whose MachineName is null.
    for (auto it = old.begin(); it != old.end(); ++it)
        if ((*it)->MachineName() == nullptr) {
            local = *it;
            old.erase(it);
            break;
        }
    if (local == nullptr && makers.makeLocal != nullptr) local = makers.makeLocal(this, machine.c_str());
    if (local != nullptr) {
        local->SetBroadcastMode(broadcast);
        fresh.push_back(local);
    }
    for (const std::u16string& name : names) {
        // This machine's own name in the settings is skipped, as the local master stands for it.
        if (EqualNoCase(name, machine)) continue;
        IQnMasterServer* remote = nullptr;
        for (auto it = old.begin(); it != old.end(); ++it) {
            const char16_t* of = (*it)->MachineName();
            if (of != nullptr && EqualNoCase(name, of)) {
                remote = *it;
                // Taken out of old, or the loop at the end would shut down a master that is still
                // in use.
                old.erase(it);
                break;
            }
        }
        if (remote != nullptr)
            remote->SetBroadcastMode(broadcast);
        else if (makers.makeRemote != nullptr)
            remote = makers.makeRemote(this, name.c_str(), broadcast);
        // A master that could not be made is left out; its name is tried again at the next
        // rebuild.
        if (remote == nullptr) continue;
        fresh.push_back(remote);
        remote->Query();
    }
    // Signals whatever the query count is, so that a refresh waiting for queries of masters about
    // to go is let through.
    pl::SetEvent(mQueriesDone);
    for (IQnMasterServer* m : old) {
        m->SignalShutdown();
        m->Release();
    }
    mMasters = std::move(fresh);
}

// The update thread's work

void QuillonClassifieds::SendToSubscribers() {
    IQuillonSockets* ends = nullptr;
    {
        // Under this lock Stop cannot set its flag between the test and the fetching of the
        // connections.
        QnGlobalLock hold(&mStopLock);
        if (mStop || mOwnAd == nullptr) return;
        if (mOwnAd->GetSockets(&ends) != 0) return;
    }
    Buffer table;
    bool built = false;
    IQuillonSocket* end = nullptr;
    while (ends->Next(&end)) {
        IQuillonSocketReceiver* r = end->GetReceiver();
        if (r == nullptr) continue;
        void* own = nullptr;
        // Only a receiver that answers to this identifier is a ClassifiedSocket, so the cast comes
        // after a successful query. The query adds a reference, dropped on the next line.
        const bool subscriber =
            r->QueryInterface(kQnIidClassifiedSocket, &own) == 0 && static_cast<ClassifiedSocket*>(own)->Subscribed();
        if (own != nullptr) static_cast<ClassifiedSocket*>(own)->Release();
        r->Release();
        if (!subscriber) continue;
        // The table is built at the first subscriber and sent unchanged to the rest; with no
        // subscribers it is never built.
        if (!built) {
            table.Append(&ALL_ADS_RSP, 1);
            AppendTable(table);
            built = true;
        }
        end->Send(table, pl::INFINITE);
    }
    ends->Release();
}

void QuillonClassifieds::Tick() {
    QnGlobalLock hold(&mMasterLock);
    // The same poll as in AnnounceChanges. Whichever runs first after a change rebuilds and resets
    // the event; left signalled, it would cause a rebuild at every tick.
    if (pl::WaitForSingleObject(mSettingsChanged, 0) == pl::WAIT_OBJECT_0) {
        UpdateMasters();
        pl::ResetEvent(mSettingsChanged);
        return;
    }
    for (IQnMasterServer* m : mMasters)
        m->DecrementTimeout(1);
}

void QuillonClassifieds::RenewOwnTransport() {
    // The own advertisement stays until this thread has ended.
    QuillonAdsManager* manager = mOwnAd != nullptr ? mOwnAd->Manager() : nullptr;
    // The new transport takes the well-known port again: what names it
    // stays right, and nothing is placed again.
    if (manager == nullptr || !manager->RenewLostTransport(kQnUnregisterWaitMs)) return;
    // Reached only when RenewLostTransport returned true, so an ordinary turn of the thread
    // neither takes this lock nor disturbs the masters.
    QnGlobalLock hold(&mMasterLock);
    for (IQnMasterServer* m : mMasters)
        m->TransportRenewed();
}

// Requests

void QuillonClassifieds::HandleRequest(IQuillonSocket* end, const uint8_t* bytes, uint32_t length) {
    // Each path through this method sends exactly one reply, errors included, so a client can wait
    // for an answer to whatever it sent.
    if (length == 0 || bytes == nullptr) {
        end->Send(ErrorReply(kQnErrMalformed), pl::INFINITE);
        return;
    }
    const uint8_t command = bytes[0];
    const uint8_t* body = bytes + 1;
    // One past the last byte. For a message of one byte body equals stop, and the readers see an
    // empty body.
    const uint8_t* stop = bytes + length;
    switch (command) {
    case PLACE_AD_CMD:
    case PULL_AD_CMD: {
        std::u16string name, service;
        AdEntry entry;
        const uint8_t* p = body;
        if (!ReadAdRecord(&p, stop, &name, &service, &entry)) {
            end->Send(ErrorReply(kQnEInvalidArg), pl::INFINITE);
            return;
        }
        bool same = false;
        // Ads are placed and pulled only over a connection whose two addresses are equal, that is
        // from this machine; a peer elsewhere gets kQnErrPeerId and the table stays as it is.
        if (SameMachine(end, &same) != 0) {
            end->Send(ErrorReply(kQnEFail), pl::INFINITE);
            return;
        }
        if (!same) {
            end->Send(ErrorReply(kQnErrPeerId), pl::INFINITE);
            return;
        }
        const int32_t code = command == PLACE_AD_CMD ? PlaceAd(name, service, entry) : PullAd(name, service, entry);
        if (code != 0) {
            end->Send(ErrorReply(code), pl::INFINITE);
            return;
        }
        end->Send(OneByte(command == PLACE_AD_CMD ? PLACE_AD_RSP : PULL_AD_RSP), pl::INFINITE);
        // Wakes the update thread to send the new table to the subscribers. Refused requests
        // returned above, so they cause no sending.
        pl::SetEvent(mUpdateEvent);
        return;
    }
    case FIND_AD_CMD: {
        std::u16string name, service;
        AdEntry entry;
        const uint8_t* p = body;
        // The request has the full form of a record, but the lookup uses only the name and
        // service; the entry in it just has to be readable.
        if (!ReadAdRecord(&p, stop, &name, &service, &entry)) {
            end->Send(ErrorReply(kQnEInvalidArg), pl::INFINITE);
            return;
        }
        AdEntry found;
        if (mTable.Find(name, service, &found) != 0) {
            end->Send(ErrorReply(kQnErrNotFound), pl::INFINITE);
            return;
        }
        Buffer out = OneByte(FIND_AD_RSP);
        // The reply repeats the name and service as the request spelled them, which may differ in
        // letter case from the ad as placed.
        WriteAdRecord(out, name, service, found);
        end->Send(out, pl::INFINITE);
        return;
    }
    case SUBSCRIBE_CMD: {
        // Sends the table only. ClassifiedSocket::Receive marks the connection as subscribed once
        // this returns.
        Buffer out = OneByte(ALL_ADS_RSP);
        AppendTable(out);
        end->Send(out, pl::INFINITE);
        return;
    }
    case UNSUBSCRIBE_CMD:
        end->Send(OneByte(UNSUBSCRIBE_RSP), pl::INFINITE);
        return;
    case QUERY_CMD:
    case ANNOUNCE_CMD: {
        // A query carries no interval and answers -1, sent as FF FF FF FF. An announcement is
        // recorded first and the machines are listed after it, in the same reply form: code,
        // interval (4), entries.
        const int32_t interval = command == QUERY_CMD ? -1 : AnnounceMachine(body, stop);
        Buffer out = OneByte(QUERY_RSP);
        AppendU32(out, uint32_t(interval));
        AppendMachines(out);
        end->Send(out, pl::INFINITE);
        return;
    }
    case REFRESH_CMD: {
        bool same = false;
        // Only a client on this machine starts new queries; one elsewhere just waits for those
        // already running.
        if (SameMachine(end, &same) == 0 && same) AnnounceChanges(true);
        // The result is not used: after a timeout the reply lists the machines known by then.
        WaitForQueries();
        Buffer out = OneByte(REFRESH_RSP);
        AppendMachines(out);
        end->Send(out, pl::INFINITE);
        return;
    }
    case SHENANIGANS_CMD: {
        const uint8_t* p = body;
        const std::u16string name = ReadMachineName(&p, stop);
        // A missing name or a stopping server skips the work, and the client still gets the usual
        // reply.
        if (!name.empty() && !Stopping()) {
            QnGlobalLock hold(&mMasterLock);
            for (IQnMasterServer* m : mMasters)
                m->CheckMachine(name.c_str());
        }
        end->Send(OneByte(SHENANIGANS_RSP), pl::INFINITE);
        return;
    }
    case REMOVEME_CMD: {
        const uint8_t* p = body;
        const std::u16string name = ReadMachineName(&p, stop);
        if (!name.empty() && !Stopping()) {
            QnGlobalLock hold(&mMasterLock);
            // Only the front master is asked to remove the machine, the same one to which
            // AnnounceMachine adds it.
            if (!mMasters.empty()) mMasters.front()->RemoveMachine(name.c_str());
        }
        end->Send(OneByte(REMOVEME_RSP), pl::INFINITE);
        return;
    }
    case PROBE_CMD:
        end->Send(kQnProbeReply, sizeof kQnProbeReply, pl::INFINITE);
        return;
    default:
        end->Send(ErrorReply(kQnENotImpl), pl::INFINITE);
        return;
    }
}

int32_t CreateQuillonClassifieds(IQuillonClassifieds** out) {
    if (out == nullptr) return kQnEPointer;
    QuillonClassifieds* server = nullptr;
    const int32_t code = QuillonClassifieds::Create(&server);
    // On failure *out is left as it was; on success the caller owns the server's first reference.
    if (code != 0) return code;
    *out = server;
    return 0;
}
