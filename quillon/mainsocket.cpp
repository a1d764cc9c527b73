// The library's counted start and stop, the client connection manager and
// the client end.
//
// Locks: the start-up lock is taken before the count lock; the instance lock
// stands alone (the instance's transport, which takes the start-up lock, is
// made outside it). In MainSocket the shelter lock may be held while an
// end's own locks, the ads lock and the transport's queue lock are taken;
// the packet lock is never held while calling out.

#include "quillon/mainsocket.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <mutex>
#include <new>

#include "platform/sync.h"
#include "platform/threads.h"
#include "quillon/distributor.h"
#include "quillon/packedstring.h"
#include "quillon/qnglobals.h"
#include "quillon/qnsystem.h"
#include "quillon/qnthread.h"
#include "quillon/quillonoem.h"
#include "quillon/serverads.h"
#include "quillon/uniqueid.h"

namespace {

// ---- counted start and stop ---------------------------------------------------------

std::recursive_mutex gStartupLock;
std::mutex gCountLock;
uint32_t gUses = 0;
uint32_t gHolders = 0;
bool gStarted = false;
// True from a start that opened the thread registry to the last clean-up,
// which closes it. A transport may keep the library started past that
// clean-up (one held by a thread the clean-up gave up on, say): the next
// start then opens the registry again, so that the threads started from
// then on are registered and the next clean-up waits for them.
bool gRegistryOpen = false;
// Set while the last clean-up stops the client manager and waits for the
// library's threads: no transport is made in place of a lost one then.
std::atomic<bool> gCleaning{false};

// First start: the thread registry, then the host table. Count lock held.
bool StartLibrary() {
    QnThreadRegistryStartup();
    if (!QnGlobalsStartup()) {
        QnThreadRegistryCleanup(0);
        return false;
    }
    gRegistryOpen = true;
    gStarted = true;
    return true;
}

// What is left of a bound of boundMs whose end is deadline, in
// milliseconds; an infinite bound stays infinite.
uint32_t MsLeft(std::chrono::steady_clock::time_point deadline, uint32_t boundMs) {
    if (boundMs == pl::INFINITE) return pl::INFINITE;
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
    return left <= 0 ? 0 : uint32_t(left);
}

// Both counts at 0. Count lock held.
void StopLibrary() {
    if (!gStarted) return;
    QnGlobalsCleanup();
    gStarted = false;
}

// ---- the client manager's process-wide state ---------------------------------------

std::mutex gInstanceLock;
MainSocket* gInstance = nullptr;
// Shut-downs under way: the manager being stopped still runs its threads
// until they are joined, and a connection they start then must not make a
// new manager that nothing would ever stop.
int gStopping = 0;
std::atomic<uint32_t> gTick{kQnShelterTickMs};

uint32_t LE32(const uint8_t* p) {
    return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

void Put32(uint8_t* p, uint32_t v) {
    for (int i = 0; i < 4; ++i)
        p[i] = uint8_t(v >> (8 * i));
}

bool SameSender(const QXSockAddrIn& a, const QXSockAddrIn& b) {
    return a.sin_family == b.sin_family && a.sin_port == b.sin_port && a.sin_addr.s_addr == b.sin_addr.s_addr;
}

// A packed text; an empty one is written as its 2-byte empty form.
void PutPacked(std::vector<uint8_t>& out, const std::u16string& text) {
    PackedString p(text.c_str());
    if (p.Size() == 0) {
        out.push_back(0);
        out.push_back(0);
        return;
    }
    out.insert(out.end(), p.Bytes(), p.Bytes() + p.Size());
}

} // namespace

bool QuillonSocketStartup() {
    std::lock_guard<std::recursive_mutex> startup(gStartupLock);
    std::lock_guard<std::mutex> counts(gCountLock);
    if (++gUses > 1) return true;
    if (gStarted) {
        // A transport's hold started it, or kept it past the last clean-up.
        if (!gRegistryOpen) {
            QnThreadRegistryStartup();
            gRegistryOpen = true;
        }
        return true;
    }
    if (!StartLibrary()) {
        --gUses;
        return false;
    }
    return true;
}

int32_t QuillonSocketCleanupWithin(uint32_t threadTimeoutMs) {
    std::lock_guard<std::recursive_mutex> startup(gStartupLock);
    int32_t result = kQnOk;
    {
        std::lock_guard<std::mutex> counts(gCountLock);
        if (gUses == 0) return kQnOk;
    }
    bool last = false;
    {
        std::lock_guard<std::mutex> counts(gCountLock);
        last = gUses == 1;
    }
    if (last) {
        // One bound for the whole clean-up: the manager's stop (a thread of
        // its held in a call out is waited for no longer) and then the
        // library's threads, with what is left of it.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(threadTimeoutMs);
        gCleaning.store(true);
        MainSocket::Shutdown(threadTimeoutMs);
        if (QnThreadRegistryCleanup(MsLeft(deadline, threadTimeoutMs)) != 0) result = kQnErrTimeout;
        gCleaning.store(false);
        std::lock_guard<std::mutex> counts(gCountLock);
        gRegistryOpen = false;
    }
    std::lock_guard<std::mutex> counts(gCountLock);
    --gUses;
    if (gUses == 0 && gHolders == 0) StopLibrary();
    return result;
}

void QuillonSocketCleanup() {
    QuillonSocketCleanupWithin(kQnThreadCleanupTimeoutMs);
}

bool QnHoldSocketLayer() {
    {
        // A running library needs no start, and the start-up lock is left
        // alone: the clean-up holds it while it waits for the client
        // manager's thread, which may be making a transport in place of a
        // lost one.
        std::lock_guard<std::mutex> counts(gCountLock);
        if (gHolders > 0 || gUses > 0 || gStarted) {
            ++gHolders;
            return true;
        }
    }
    std::lock_guard<std::recursive_mutex> startup(gStartupLock);
    std::lock_guard<std::mutex> counts(gCountLock);
    if (++gHolders > 1 || gUses > 0 || gStarted) return true;
    // The first hold of a stopped library starts it as one start.
    if (!StartLibrary()) return false;
    gUses = 1;
    return true;
}

void QnDropSocketLayer() {
    std::lock_guard<std::mutex> counts(gCountLock);
    if (gHolders == 0) return;
    if (--gHolders == 0 && gUses == 0) StopLibrary();
}

QnStartupState QnStartupSnapshot() {
    std::lock_guard<std::mutex> counts(gCountLock);
    return {gUses, gHolders, gStarted};
}

bool QnCleanupUnderWay() {
    return gCleaning.load();
}

// ---- a lost transport's successor ---------------------------------------------------

bool QnReplaceLostTransport(RealSocket* lost, IRealSocketReceiver* receiver, uint16_t port, bool broadcast,
                            bool anyPortAfter, const std::function<bool(RealSocket*)>& install) {
    if (lost == nullptr || !lost->LossReported() || gCleaning.load()) return false;
    auto start = [&](uint16_t on, int32_t* code) -> RealSocket* {
        RealSocket* fresh = RealSocket::OnPort(on);
        if (fresh == nullptr) return nullptr;
        *code = fresh->Initialize(receiver, broadcast);
        if (*code == kQnOk) return fresh;
        // A transport that did not start is released without a close.
        fresh->Release();
        return nullptr;
    };
    int32_t code = kQnOk;
    RealSocket* fresh = start(port, &code);
    if (fresh == nullptr && port != 0 && anyPortAfter && code == kQnErrBind) fresh = start(0, &code);
    if (fresh == nullptr) return false;
    if (!install(fresh)) {
        fresh->Close();
        fresh->Release();
        return false;
    }
    const uint16_t bound = fresh->LocalPort();
    QnTrace("Quillon: the transport the socket layer lost is replaced (port %u)\n",
            unsigned(bound >> 8 | (bound & 0xFF) << 8));
    // Outside the owner's locks: the close's own threads may take them.
    lost->Close();
    lost->Release();
    return true;
}

// ---- the client end -----------------------------------------------------------------

ClientSocket::ClientSocket(MainSocket* owner, const char16_t* machine, const char16_t* name, const char16_t* service)
    : QuillonSocket(0), mOwner(owner), mMachine(machine), mName(name == nullptr ? u"" : name),
      mService(service == nullptr ? u"" : service), mAttempt(uint16_t(NewUniqueId::nextId())) {
    mFullName = mName + u"/" + mService;
    // Held so that an end released after the library's clean-up still finds
    // its manager.
    mOwner->AddRef();
}

ClientSocket::~ClientSocket() {
    mOwner->Release();
}

int32_t ClientSocket::QueryInterface(const QnGuid& iid, void** out) {
    if (out != nullptr && iid == kIid) {
        AddRef();
        *out = this;
        return kQnOk;
    }
    return QuillonSocket::QueryInterface(iid, out);
}

void ClientSocket::Releasing() {
    mOwner->Remove(this);
}

const char16_t* ClientSocket::GetName() {
    return mFullName.c_str();
}

void ClientSocket::Reset(int32_t code) {
    {
        QnGlobalLock hold(mOwner->ShelterLock());
        MarkDisconnected();
        ClearConnected();
    }
    // The receiver is told outside the shelter lock, as the shelter thread
    // tells it: it may release this end, which takes the shelter lock, while
    // the shelter thread, telling it of another status under the end's
    // status lock, waits for the shelter lock.
    SetStatus(CS_FAILED, code);
    SetStatus(CS_START, code);
    QnGlobalLock hold(mOwner->ShelterLock());
    if (Distributor* ch = GetChannel()) {
        DetachChannel();
        mPeerAddress = 0;
        mPeerPort = 0;
        mAttempt = uint16_t(NewUniqueId::nextId());
        ch->Release();
    }
    mOwner->AddToShelter(this);
}

int32_t NewQuillonClientSocket(void*, const char16_t* machine, const char16_t* name, const char16_t* service,
                               IQuillonSocketReceiver* receiver, IQuillonSocket** out) {
    if (machine == nullptr || machine[0] == 0 || out == nullptr) return kQnEInvalidArg;
    MainSocket* owner = MainSocket::Instance();
    if (owner == nullptr) return kQnEFail;
    auto* s = new (std::nothrow) ClientSocket(owner, machine, name, service);
    if (s == nullptr) return kQnEOutOfMemory;
    *out = s;
    s->SetReceiver(receiver);
    if (receiver != nullptr) {
        void* ads = nullptr;
        if (receiver->QueryInterface(kQnIidQuillonServerAds, &ads) == kQnOk && ads != nullptr) {
            // The cache's own connection: it never takes or drops a cache
            // reference of its own.
            QnGlobalLock hold(owner->ShelterLock());
            s->mFlags |= ClientSocket::kHoldsAds | ClientSocket::kAdsConnection;
            static_cast<IQuillonServerAds*>(ads)->Release();
        }
    }
    owner->AddToShelter(s);
    return kQnOk;
}

// ---- the client manager -------------------------------------------------------------

// The thread holds a reference on its manager while it runs: a stop that
// gave up waiting for it leaves the manager to its last turn.
class MainSocket::ShelterThread final : public QnThread {
public:
    explicit ShelterThread(MainSocket* owner) : mOwner(owner) {}
    ~ShelterThread() override { Join(); }
    void Run() override {
        mOwner->ShelterLoop();
        mOwner->LeaveShelterLoop();
        mOwner->Release();
    }

private:
    MainSocket* mOwner;
};

void MainSocket::SetTickForTests(uint32_t ms) {
    gTick.store(ms == 0 ? kQnShelterTickMs : ms);
}

MainSocket::MainSocket() {
    pl::InitializeCriticalSection(&mShelterLock);
    pl::InitializeCriticalSection(&mAdsLock);
    pl::InitializeCriticalSection(&mPacketLock);
    mShelterEvent = pl::CreateEventA(nullptr, pl::FALSE, pl::FALSE, nullptr);
    quillon::QuillonOEM* oem = quillon::QuillonOEM::Instance();
    mProduct = oem->GetProductName();
    oem->Release();
}

MainSocket::~MainSocket() {
    if (mGone != nullptr) {
        pl::SetEvent(mGone);
        pl::CloseHandle(mGone);
    }
    delete mThread;
    if (mSocket != nullptr) mSocket->Release();
    pl::DeleteCriticalSection(&mPacketLock);
    pl::DeleteCriticalSection(&mAdsLock);
    pl::DeleteCriticalSection(&mShelterLock);
    if (mShelterEvent != nullptr) pl::CloseHandle(mShelterEvent);
}

MainSocket* MainSocket::Current() {
    std::lock_guard<std::mutex> hold(gInstanceLock);
    return gInstance;
}

MainSocket* MainSocket::Instance() {
    {
        std::lock_guard<std::mutex> hold(gInstanceLock);
        if (gInstance != nullptr) return gInstance;
        if (gStopping > 0) return nullptr;
    }
    // The transport takes the library's start-up lock: it is made outside
    // the instance lock.
    auto* socket = new (std::nothrow) RealSocket(false);
    if (socket == nullptr) return nullptr;
    std::lock_guard<std::mutex> hold(gInstanceLock);
    if (gInstance != nullptr || gStopping > 0) {
        socket->Release();
        return gInstance;
    }
    auto* m = new (std::nothrow) MainSocket;
    if (m == nullptr || m->mShelterEvent == nullptr) {
        delete m;
        socket->Release();
        return nullptr;
    }
    m->mSocket = socket;
    if (!m->Start()) {
        m->Stop(kQnMainSocketGoneMs);
        m->Release();
        return nullptr;
    }
    gInstance = m;
    return m;
}

bool MainSocket::Start() {
    if (!mStarted) {
        mStarted = true;
        if (mSocket->Initialize(this, false) != kQnOk) return false;
    }
    mStop = false;
    mThread = new (std::nothrow) ShelterThread(this);
    if (mThread == nullptr) return false;
    AddRef();
    if (!mThread->Start(8192)) {
        // Never the last reference: the caller holds its own.
        QnLockedDecrement(&mRefs);
        delete mThread;
        mThread = nullptr;
        return false;
    }
    return true;
}

void MainSocket::Stop(uint32_t threadWaitMs) {
    bool ended = true;
    if (mThread != nullptr) {
        mStop = true;
        pl::SetEvent(mShelterEvent);
        ended = pl::WaitForSingleObject(mThread->Handle(), threadWaitMs) == pl::WAIT_OBJECT_0;
        if (ended) {
            delete mThread;
            mThread = nullptr;
        } else {
            // Held in a call out (an end's receiver): the thread keeps the
            // manager until it leaves, and the destructor joins it.
            QnTrace("Quillon: the client manager's shelter thread did not stop within %u ms; the stop goes on "
                    "without it\n",
                    unsigned(threadWaitMs));
        }
    }
    RealSocket* socket = nullptr;
    {
        // The thread puts no new transport in place once stopped: the one
        // read here stays in place until it is closed.
        QnGlobalLock hold(&mShelterLock);
        socket = mSocket;
    }
    if (socket == nullptr) return;
    // Closed while still in place: the close gives up every channel, and
    // ConnectionLost hands each of their ends its reset, so that an end
    // waiting on its channel (a flush before its disconnect) is let go now
    // rather than at its own time-out, which the clean-up would wait for.
    socket->Close();
    {
        QnGlobalLock hold(&mShelterLock);
        if (!ended && !mLoopLeft) {
            // The thread still running may use it: it releases it as it
            // leaves. (Not the destructor: the transport holds its receiver,
            // this manager, until it goes.)
            mTransportLeftToThread = true;
            return;
        }
        mSocket = nullptr;
    }
    socket->Release();
}

void MainSocket::LeaveShelterLoop() {
    RealSocket* socket = nullptr;
    {
        QnGlobalLock hold(&mShelterLock);
        mLoopLeft = true;
        if (mTransportLeftToThread) {
            socket = mSocket;
            mSocket = nullptr;
        }
    }
    if (socket != nullptr) socket->Release();
}

bool MainSocket::Shutdown(uint32_t goneTimeoutMs) {
    MainSocket* m = nullptr;
    {
        std::lock_guard<std::mutex> hold(gInstanceLock);
        m = gInstance;
        gInstance = nullptr;
        if (m != nullptr) ++gStopping;
    }
    if (m == nullptr) return true;
    // The thread's stop and the instance's going share the bound.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(goneTimeoutMs);
    m->Stop(goneTimeoutMs);
    {
        std::lock_guard<std::mutex> hold(gInstanceLock);
        --gStopping;
    }
    // The instance signals its own event, which it keeps a handle to: one
    // that a stop gave up on and that goes later, when a later start's
    // manager is being shut down, says nothing of that one.
    pl::HANDLE gone = pl::CreateEventA(nullptr, pl::TRUE, pl::FALSE, nullptr);
    if (gone != nullptr && !pl::DuplicateHandle(pl::GetCurrentProcess(), gone, pl::GetCurrentProcess(), &m->mGone, 0,
                                                pl::FALSE, pl::DUPLICATE_SAME_ACCESS)) {
        pl::CloseHandle(gone);
        gone = nullptr;
    }
    m->Release();
    bool ended = gone == nullptr || pl::WaitForSingleObject(gone, MsLeft(deadline, goneTimeoutMs)) == pl::WAIT_OBJECT_0;
    if (gone != nullptr) pl::CloseHandle(gone);
    return ended;
}

int32_t MainSocket::AddRef() {
    return QnLockedIncrement(&mRefs);
}

int32_t MainSocket::Release() {
    int32_t n = QnLockedDecrement(&mRefs);
    if (n == 0) delete this;
    return n;
}

RealSocket* MainSocket::Transport() {
    QnGlobalLock hold(&mShelterLock);
    return mSocket;
}

void MainSocket::Wake() {
    pl::SetEvent(mShelterEvent);
}

size_t MainSocket::ShelterCount() {
    QnGlobalLock hold(&mShelterLock);
    return mShelter.size();
}

void MainSocket::AddToShelter(ClientSocket* end) {
    {
        QnGlobalLock hold(&mShelterLock);
        if ((end->mFlags & ClientSocket::kInShelter) == 0 && !end->Closing()) {
            end->AddUse();
            mShelter.push_back(end);
            end->mFlags |= ClientSocket::kInShelter;
        }
    }
    pl::SetEvent(mShelterEvent);
}

void MainSocket::Remove(ClientSocket* end) {
    QnGlobalLock hold(&mShelterLock);
    if ((end->mFlags & ClientSocket::kInShelter) != 0) {
        mShelter.erase(std::find(mShelter.begin(), mShelter.end(), end));
        end->mFlags &= ~ClientSocket::kInShelter;
        end->DropUse();
    }
    if ((end->mFlags & ClientSocket::kHoldsAds) != 0 && (end->mFlags & ClientSocket::kAdsConnection) == 0) {
        end->mFlags &= ~ClientSocket::kHoldsAds;
        if (ServerAds* ads = FindServerAds(end->mMachine)) {
            ads->Release();
            ads->Release();
        }
    }
}

ServerAds* MainSocket::FindServerAds(const std::u16string& machine) {
    QnGlobalLock hold(&mAdsLock);
    for (ServerAds* a : mAds)
        if (a->SameMachine(machine)) {
            a->AddRef();
            return a;
        }
    return nullptr;
}

ServerAds* MainSocket::GetServerAds(const std::u16string& machine) {
    ServerAds* made = nullptr;
    {
        QnGlobalLock hold(&mAdsLock);
        for (ServerAds* a : mAds)
            if (a->SameMachine(machine)) {
                a->AddRef();
                return a;
            }
        made = new (std::nothrow) ServerAds(this, machine);
        if (made == nullptr) return nullptr;
        mAds.push_back(made);
    }
    made->DoNameLookup();
    return made;
}

void MainSocket::RemoveServerAds(ServerAds* ads) {
    QnGlobalLock hold(&mAdsLock);
    auto it = std::find(mAds.begin(), mAds.end(), ads);
    if (it != mAds.end()) mAds.erase(it);
}

// ---- datagrams ----------------------------------------------------------------------

void MainSocket::ReceivePacket(QXSockAddrIn sender, const uint8_t* bytes, uint32_t length) {
    uint32_t key = 0;
    if (bytes[0] == QUILLON_CONNECTED) {
        if (length >= 8) key = LE32(bytes + 4);
    } else if (bytes[0] != QUILLON_ERROR) {
        return;
    }
    {
        QnGlobalLock hold(&mPacketLock);
        for (QuillonPacket& p : mPackets)
            if (p.key == key && SameSender(p.sender, sender) && p.bytes[0] == bytes[0]) {
                p.bytes.assign(bytes, bytes + std::min<uint32_t>(length, kQuillonDatagramMax));
                return;
            }
        try {
            mPackets.push_back(QuillonPacket{
                key, sender, std::vector<uint8_t>(bytes, bytes + std::min<uint32_t>(length, kQuillonDatagramMax))});
        } catch (const std::bad_alloc&) {
            return; // the peer answers the next request again
        }
    }
    pl::SetEvent(mShelterEvent);
}

void MainSocket::ProcessPacket(QXSockAddrIn sender, const uint8_t* bytes, uint32_t length) {
    if (bytes[0] == QUILLON_CONNECTED) {
        const bool extended = (bytes[1] & 0x40) != 0;
        if (length < (extended ? 14u : 12u)) return;
        const uint16_t attempt = uint16_t(bytes[2] | bytes[3] << 8);
        const uint16_t version = extended ? uint16_t(bytes[12] | bytes[13] << 8) : kQuillonVersionBase;
        ClientSocket* found = nullptr;
        {
            QnGlobalLock hold(&mShelterLock);
            for (auto it = mShelter.begin(); it != mShelter.end(); ++it) {
                ClientSocket* s = *it;
                if (s->mPeerAddress == sender.sin_addr.s_addr && s->mPeerPort == sender.sin_port &&
                    s->AttemptId() == attempt && !s->Closing()) {
                    mShelter.erase(it);
                    s->mFlags &= ~ClientSocket::kInShelter;
                    found = s;
                    break;
                }
            }
        }
        // Out of the shelter, the end is this thread's alone: its receiver
        // is told outside the lock (the ads cache sends from there).
        if (found == nullptr) return;
        found->SetPeerSocketId(LE32(bytes + 4));
        if (Distributor* ch = found->GetChannel()) {
            ch->SetPeerId(LE32(bytes + 8));
            ch->SetPeerVersion(version);
            ch->Release();
        }
        if (found->MarkConnected()) {
            found->mElapsed = 0;
            found->mRetries = 0;
            found->SetConnectTime(0);
            found->SetStatus(CS_CONNECTED, 0);
            found->OpenReceiverGate();
        }
        found->DropUse();
        return;
    }
    if (bytes[0] == QUILLON_ERROR) {
        // The code is at bytes 4-7: a shorter reply names none.
        if (length < 8 || LE32(bytes + 4) != uint32_t(kQnErrMalformed)) return;
        std::vector<ClientSocket*> refused;
        {
            QnGlobalLock hold(&mShelterLock);
            for (ClientSocket* s : mShelter)
                if (!s->Closing() && s->mPeerAddress == sender.sin_addr.s_addr && s->mPeerPort == sender.sin_port) {
                    s->mRetries = 0;
                    s->mFallback = true;
                    s->AddUse();
                    refused.push_back(s);
                }
        }
        // Their receivers are told outside the shelter lock (see Reset).
        for (ClientSocket* s : refused) {
            s->SetStatus(CS_SEEKSERVICE);
            s->DropUse();
        }
        if (!refused.empty()) pl::SetEvent(mShelterEvent);
    }
}

void MainSocket::ConnectionLost(Distributor* channel, int32_t code) {
    QnGlobalLock hold(&mShelterLock);
    LockedSockets* ends = channel->LockSockets();
    if (ends == nullptr || mSocket == nullptr) {
        if (ends != nullptr) ends->Release();
        return;
    }
    QuillonSocket* end = nullptr;
    while (ends->Next(&end))
        mSocket->QueueSocketEvent(end, code);
    ends->Release();
}

// ---- the connect procedure ----------------------------------------------------------

bool MainSocket::AtRetryPoint(uint32_t r) {
    return r == 3 || r == 6 || r == 9 || r == 15 || r == 30 || (r >= 60 && r % 60 == 0);
}

void MainSocket::ShelterLoop() {
    while (!mStop.load()) {
        const uint32_t wait = mPending.load() ? gTick.load() : pl::INFINITE;
        const bool timedOut = pl::WaitForSingleObject(mShelterEvent, wait) == pl::WAIT_TIMEOUT;
        std::vector<QuillonPacket> packets;
        {
            QnGlobalLock hold(&mPacketLock);
            packets.swap(mPackets);
        }
        for (const QuillonPacket& p : packets)
            ProcessPacket(p.sender, p.bytes.data(), uint32_t(p.bytes.size()));
        mPending = false;
        if (mStop.load()) break;
        Pass(timedOut);
    }
}

void MainSocket::Pass(bool timedOut) {
    std::vector<ClientSocket*> copy;
    {
        QnGlobalLock hold(&mShelterLock);
        copy = mShelter;
        for (ClientSocket* s : copy)
            s->AddUse();
    }
    if (!copy.empty()) RenewLostTransport();
    for (ClientSocket* s : copy) {
        // A stop asked for meanwhile waits for no further end's turn.
        if (!mStop.load()) Advance(s, timedOut);
        s->DropUse();
    }
}

// A transport the socket layer lost makes no channel again: once it has
// given every channel up, a new one on any port takes its place. While no
// new one starts (no socket layer yet), the lost one stays, and the ends
// hear its error at their retry points (Advance).
void MainSocket::RenewLostTransport() {
    if (mStop.load()) return;
    QnReplaceLostTransport(mSocket, this, 0, false, false, [this](RealSocket* fresh) {
        QnGlobalLock hold(&mShelterLock);
        // Stopped meanwhile: the stop closes the one in place.
        if (mStop.load()) return false;
        mSocket = fresh;
        return true;
    });
}

// A failed attempt starts over: state 5 with the error, then 0.
void MainSocket::Restart(ClientSocket* s, int32_t error) {
    if (s->mRetries > 11) s->MarkDisconnected();
    s->mPeerAddress = 0;
    s->SetStatus(CS_FAILED, error);
    s->SetStatus(CS_START, error);
}

void MainSocket::Advance(ClientSocket* s, bool timedOut) {
    if (s->Closing()) return;
    const int32_t state = s->GetStatus(nullptr, nullptr);
    mPending = true;
    if (timedOut) {
        s->mElapsed += 1000;
        s->SetConnectTime(s->mElapsed);
        ++s->mRetries;
    }
    int32_t now = state;
    if (now == CS_START) {
        {
            // The cache is taken and the flag set in one step under the
            // shelter lock, so that Remove never drops a reference not yet
            // taken.
            QnGlobalLock hold(&mShelterLock);
            if ((s->mFlags & ClientSocket::kHoldsAds) == 0) {
                if (s->Closing() || GetServerAds(s->mMachine) == nullptr) return;
                s->mFlags |= ClientSocket::kHoldsAds;
            }
        }
        s->SetStatus(CS_SEEKMACHINE);
        now = CS_SEEKMACHINE;
    }
    if (now == CS_SEEKMACHINE) {
        ServerAds* ads = FindServerAds(s->mMachine);
        if (ads == nullptr) return;
        uint32_t address = ads->GetPeerAddress();
        if (address != 0) {
            s->mPeerAddress = address;
            s->SetStatus(CS_SEEKSERVICE);
            ads->Connect();
            now = CS_SEEKSERVICE;
        } else if (int32_t error = ads->GetLookupError(); error != 0) {
            s->MarkDisconnected();
            s->SetStatus(CS_FAILED, error);
            s->SetStatus(CS_START, error);
            ads->DoNameLookup();
            now = CS_START;
        }
        ads->Release();
    }
    if (now == CS_SEEKSERVICE) {
        ServerAds* ads = FindServerAds(s->mMachine);
        if (ads == nullptr) return;
        const uint32_t address = ads->GetPeerAddress();
        uint16_t port = 0;
        const int32_t hr = address == 0 ? kQnErrNotFound : ads->FindPort(s->mName, s->mService, &port);
        ads->Release();
        if (hr < 0) {
            if (timedOut && AtRetryPoint(s->mRetries)) {
                Restart(s, kQnErrNoService);
                now = CS_START;
            }
        } else {
            s->mPeerAddress = address;
            s->mPeerPort = port;
            Distributor* ch = mSocket != nullptr ? mSocket->GetDistributor(address, port) : nullptr;
            if (ch == nullptr) {
                // A transport the socket layer has lost makes no channel: the
                // end hears why at each retry point instead of waiting
                // silently.
                const int32_t lost = mSocket != nullptr ? mSocket->ErrorState() : kQnOk;
                if (lost < 0 && timedOut && AtRetryPoint(s->mRetries)) Restart(s, lost);
                return;
            }
            Distributor* old = s->GetChannel();
            bool attached = true;
            if (old != ch) {
                s->DetachChannel();
                // Refused when the owner's release began after the check
                // above: the end asks for no connection any more.
                attached = s->AttachChannel(ch);
            }
            if (old != nullptr) old->Release();
            if (!attached) {
                ch->Release();
                return;
            }
            s->SetStatus(CS_CONNECTING);
            SendConnect(s, ch);
            ch->Release();
            int32_t error = 0;
            s->GetStatus(&error, nullptr);
            if (error != kQnErrNoAnswer) s->mRetries = 0;
            now = CS_CONNECTING;
        }
    }
    if (now == CS_CONNECTING && timedOut && AtRetryPoint(s->mRetries)) {
        Restart(s, kQnErrNoAnswer);
        now = CS_START;
    }
    // One progress report per tick of waiting.
    if (timedOut && s->GetStatus(nullptr, nullptr) == state) s->NotifyStatus();
}

void MainSocket::SendConnect(ClientSocket* s, Distributor* ch) {
    std::vector<uint8_t> d(15, 0);
    d[0] = QUILLON_CONNECT;
    d[1] = s->mFallback ? 0 : 0x40;
    const uint16_t attempt = s->AttemptId();
    d[2] = uint8_t(attempt);
    d[3] = uint8_t(attempt >> 8);
    Put32(&d[4], s->SocketId());
    Put32(&d[8], ch->Id());
    d[12] = ch->NewChannel() ? 1 : 0;
    if (!s->mFallback) {
        PutPacked(d, s->mName);
        PutPacked(d, s->mService);
        const uint8_t versions[] = {0x02, 0x00, 0x00, 0x01, 0x01, 0x01};
        d.insert(d.end(), versions, versions + sizeof versions);
        PutPacked(d, mProduct);
    }
    QXSockAddrIn to{};
    to.sin_family = int16(kQXAfInet);
    to.sin_port = s->mPeerPort;
    to.sin_addr.s_addr = s->mPeerAddress;
    mSocket->SendPacketTo(to, d.data(), uint32_t(d.size()));
}
