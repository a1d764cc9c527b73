// Ads managers and server ends.

#include "quillon/adsmanager.h"

#include <algorithm>
#include <mutex>
#include <new>

#include "platform/sync.h"
#include "quillon/buffer.h"
#include "quillon/distributor.h"
#include "quillon/mainsocket.h"
#include "quillon/qnbase.h"
#include "quillon/qnglobals.h"
#include "quillon/qnsocket.h"
#include "quillon/quillonoem.h"
#include "quillon/uniqueid.h"

namespace {

// The module lock: the shared manager pointer, the shared manager's map and
// its user count changes.
std::mutex gModuleLock;
// Guarded by gModuleLock. It is set while a shared manager has users and cleared under the same
// lock as the count that falls to 0, so Get cannot join a manager that is already shutting down.
UniversalAdsManager* gShared = nullptr;

uint32_t ClampWindow(int32_t n) {
    // A negative setting becomes a huge unsigned number and so ends at the upper bound: -1 gives
    // 100, 0 gives 1 and 32 stays 32.
    const uint32_t u = uint32_t(n);
    if (u == 0) return 1;
    return u > 100 ? 100 : u;
}

} // namespace

// ServerSocket

ServerSocket::ServerSocket(uint32_t peerSocketId, IQnAdvertisement* ad, const std::u16string& name,
                           std::shared_ptr<std::atomic<uint32_t>> live)
    : QuillonSocket(peerSocketId), mAd(ad), mName(name), mLive(std::move(live)) {
    pl::InitializeCriticalSection(&mAdLock);
    // The end keeps its own reference to the advertisement, so Accept can release the one it got
    // from FindAd. The live counter is shared by pointer and goes down in the destructor, so an
    // end counts against the limit for as long as the object exists.
    if (mAd != nullptr) mAd->AddRef();
    if (mLive) ++*mLive;
}

ServerSocket::~ServerSocket() {
    if (mLive) --*mLive;
    // Still set only if Releasing has not taken the advertisement out before.
    if (mAd != nullptr) mAd->Release();
    pl::DeleteCriticalSection(&mAdLock);
}

void ServerSocket::SetClientHost(uint32_t address) {
    mClientHost = address;
    // Accept calls this only after AddHost succeeded, so the flag tells Releasing that there is a
    // host entry to take back.
    mHostAdded = true;
}

void ServerSocket::Releasing() {
    IQnAdvertisement* ad = nullptr;
    {
        // Taking the pointer out under the lock makes the clean-up happen once: a second call
        // finds null and returns. The calls into the advertisement then run without the lock, and
        // RemoveHost comes before Release because that may drop the last reference.
        QnGlobalLock hold(&mAdLock);
        ad = mAd;
        mAd = nullptr;
    }
    if (ad == nullptr) return;
    if (mHostAdded) ad->RemoveHost(mClientHost);
    mHostAdded = false;
    ad->Release();
}

void ServerSocket::Reset(int32_t code) {
    // The qualified name calls the base class's Disconnect directly, past an override.
    QuillonSocket::Disconnect(code);
}

// QuillonAdsManager

QuillonAdsManager::QuillonAdsManager(RealSocket* socket, bool wellKnown) : mSocket(socket), mWellKnown(wellKnown) {
    pl::InitializeCriticalSection(&mTransportLock);
    quillon::QuillonOEM* oem = quillon::QuillonOEM::Instance();
    // Without an OEM object, or with one that lists no names, the set stays empty, and admission
    // then takes a request for whatever product it names.
    if (oem != nullptr) {
        for (const std::u16string& name : oem->GetAcceptedNames())
            mAccepted.insert(name);
        oem->Release();
    }
}

QuillonAdsManager::~QuillonAdsManager() {
    mAccepted.clear();
    pl::DeleteCriticalSection(&mTransportLock);
}

int32_t QuillonAdsManager::AddRef() {
    return QnLockedIncrement(&mRefs);
}

int32_t QuillonAdsManager::Release() {
    // The count is kept in a local because the object may be gone by the time it is returned.
    const int32_t n = QnLockedDecrement(&mRefs);
    if (n == 0) delete this;
    return n;
}

void QuillonAdsManager::AddUser() {
    // Users and references are separate counts: the last user's leaving triggers Shutdown, while
    // the object itself lives until its last reference is released.
    QnLockedIncrement(&mUsers);
}

void QuillonAdsManager::Shutdown() {
    // Taken out in one step: the transport's threads may still report a
    // lost channel while it closes (each use holds its own reference).
    RealSocket* socket = nullptr;
    {
        QnGlobalLock hold(&mTransportLock);
        socket = mSocket;
        mSocket = nullptr;
    }
    if (socket != nullptr) {
        socket->Close();
        socket->Release();
    }
    // Drops a reference of the manager itself and may delete it, so no member may be touched after
    // this.
    Release();
}

RealSocket* QuillonAdsManager::HeldTransport() {
    QnGlobalLock hold(&mTransportLock);
    // The reference is added under the lock, so Shutdown cannot release the socket between the
    // read and the AddRef. The caller must release the result, which is null after Shutdown.
    if (mSocket != nullptr) mSocket->AddRef();
    return mSocket;
}

RealSocket* QuillonAdsManager::Transport() {
    QnGlobalLock hold(&mTransportLock);
    // Returns the pointer without a reference, unlike HeldTransport.
    return mSocket;
}

bool QuillonAdsManager::RenewLostTransport(uint32_t placeWaitMs) {
    RealSocket* lost = HeldTransport();
    if (lost == nullptr) return false;
    // The port is read from the lost transport before the exchange, to tell afterwards whether the
    // new one has moved. Holding a reference to the lost transport also keeps the pointer
    // comparison below meaningful, since its address cannot be reused meanwhile.
    const uint16_t port = lost->LocalPort();
    bool renewed = false;
    if (lost->LossReported()) {
        // One renewal runs at a time. A second thread that waited here with the same lost
        // transport finds another one in mSocket, and the callback turns its replacement down.
        std::lock_guard<std::mutex> one(mRenewLock);
        // The port the placed ads name; the well-known one or none.
        renewed = QnReplaceLostTransport(lost, this, port, mWellKnown, !mWellKnown, [&](RealSocket* fresh) {
            QnGlobalLock hold(&mTransportLock);
            // Replaced by another operation meanwhile, or shut down.
            if (mSocket != lost) return false;
            mSocket = fresh;
            return true;
        });
    }
    lost->Release();
    if (!renewed) return false;
    RealSocket* fresh = HeldTransport();
    const bool moved = fresh != nullptr && fresh->LocalPort() != port;
    if (fresh != nullptr) fresh->Release();
    // The ads placed before name the lost port.
    if (moved) PlaceAgain(placeWaitMs);
    return true;
}

void QuillonAdsManager::PlaceAgain(uint32_t waitMs) {
    std::vector<PlacedAd> placed;
    {
        // The list is copied so that the lock is not held during the exchanges. The copy also owns
        // the strings and attribute bytes whose pointers are passed on. Results are ignored, so
        // one failed placement does not stop the rest.
        std::lock_guard<std::mutex> hold(mPlacedLock);
        placed = mPlaced;
    }
    for (const PlacedAd& ad : placed)
        Exchange(PLACE_AD_CMD, ad.name.c_str(), ad.service.c_str(), ad.product.c_str(), ad.version.c_str(),
                 ad.attributes.data(), uint32_t(ad.attributes.size()), waitMs, true, true);
}

int32_t QuillonAdsManager::Exchange(uint8_t command, const char16_t* name, const char16_t* service,
                                    const char16_t* product, const char16_t* version, const uint8_t* attributes,
                                    uint32_t count, uint32_t waitMs, bool examine, bool again) {
    // Sends one command to the classifieds service over a temporary client socket and waits for
    // its answer. waitMs is given to the send and again to the receive, so it is not a limit for
    // the whole call. A failure to open the socket is returned whatever examine says; later
    // failures are returned only when examine is set.
    IQuillonSocket* end = nullptr;
    const int32_t opened =
        NewQuillonClientSocket(nullptr, GetHostMachineName(), u"QuillonClassifieds", u"CLASSADS", nullptr, &end);
    if (opened != 0) return opened;
    // A placement names the port of a transport that serves; a withdrawal
    // the one the ad was placed with.
    if (command == PLACE_AD_CMD && !again) RenewLostTransport(waitMs);
    RealSocket* socket = HeldTransport();
    // After Shutdown there is no transport, and the record carries port 0.
    const uint16_t port = socket != nullptr ? socket->LocalPort() : 0;
    if (socket != nullptr) socket->Release();
    Buffer request;
    request.Append(&command, 1);
    WriteAdRecord(request, name != nullptr ? name : u"", service != nullptr ? service : u"",
                  AdEntry(port, product, version, attributes, count));
    int32_t result = end->Send(request, waitMs);
    Buffer reply;
    if (result == 0) result = end->Receive(reply, waitMs);
    // An error answer is the command byte followed by a little-endian code, hence the minimum of 5
    // bytes. The bytes 0E 00 07 80 after the command give 0x8007000E.
    if (result == 0 && reply.Size() >= 5 && reply.Data()[0] == ERROR_RSP) {
        const uint8_t* p = reply.Data() + 1;
        result = int32_t(uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24);
    }
    end->Release();
    // A repeated placement comes from the kept list itself, so recording it again would be
    // pointless.
    if (!again) Keep(command, name, service, product, version, attributes, count, result);
    return examine ? result : 0;
}

void QuillonAdsManager::Keep(uint8_t command, const char16_t* name, const char16_t* service, const char16_t* product,
                             const char16_t* version, const uint8_t* attributes, uint32_t count, int32_t result) {
    // A failed placement leaves an earlier record with the same key as it was.
    if (command == PLACE_AD_CMD && result != 0) return;
    const std::u16string key = MakeAdKey(name != nullptr ? name : u"", service != nullptr ? service : u"");
    const AdKeyLess less;
    std::lock_guard<std::mutex> hold(mPlacedLock);
    // One per key, as in the service's table: a placement replaces, a pull
    // (answered or not) forgets.
    mPlaced.erase(std::remove_if(mPlaced.begin(), mPlaced.end(),
                                 [&](const PlacedAd& ad) {
                                     const std::u16string k = MakeAdKey(ad.name, ad.service);
                                     // Two keys are equal when neither sorts before the other.
                                     // This uses the same comparison as the key order, so names
                                     // that differ only in letter case share one record.
                                     return !less(k, key) && !less(key, k);
                                 }),
                  mPlaced.end());
    if (command != PLACE_AD_CMD) return;
    PlacedAd ad{name != nullptr ? name : u"",
                service != nullptr ? service : u"",
                product != nullptr ? product : u"",
                version != nullptr ? version : u"",
                {}};
    if (attributes != nullptr && count != 0) ad.attributes.assign(attributes, attributes + count);
    mPlaced.push_back(std::move(ad));
}

int32_t QuillonAdsManager::RegisterService(const char16_t* name, const char16_t* service, const char16_t* product,
                                           const char16_t* version, const uint8_t* attributes, uint32_t count,
                                           uint32_t waitMs) {
    return Exchange(PLACE_AD_CMD, name, service, product, version, attributes, count, waitMs, true);
}

int32_t QuillonAdsManager::UnregisterService(const char16_t* name, const char16_t* service, const char16_t* product,
                                             const char16_t* version, const uint8_t* attributes, uint32_t count,
                                             uint32_t waitMs) {
    // The last argument makes the withdrawal best effort: a missing or negative answer is not
    // reported to the caller.
    return Exchange(PULL_AD_CMD, name, service, product, version, attributes, count, waitMs, false);
}

void QuillonAdsManager::CloseService(const char16_t* service) {
    RealSocket* socket = HeldTransport();
    if (socket == nullptr) return;
    socket->CloseService(service, kQnEAbort);
    socket->Release();
}

void QuillonAdsManager::CollectSockets(const char16_t* key, QuillonSockets* out) {
    if (out == nullptr) return;
    RealSocket* socket = HeldTransport();
    if (socket == nullptr) return;
    for (const auto& [address, port] : socket->ChannelKeys()) {
        // The channel is looked up again by address and port, and may have been removed since the
        // keys were listed. The reference from the lookup is released after its sockets are
        // collected.
        Distributor* channel = socket->FindDistributor(address, port);
        if (channel == nullptr) continue;
        channel->CollectSockets(key, out);
        channel->Release();
    }
    socket->Release();
}

// Does nothing here; connection requests are handled in ProcessPacket.
void QuillonAdsManager::ReceivePacket(QXSockAddrIn, const uint8_t*, uint32_t) {}

void QuillonAdsManager::ProcessPacket(QXSockAddrIn sender, const uint8_t* bytes, uint32_t length) {
    if (bytes == nullptr || length == 0 || bytes[0] != QUILLON_CONNECT) return;
    // Held once for the whole request: Shutdown may take the transport out,
    // or a new one take a lost one's place, while packets are handed over.
    RealSocket* socket = HeldTransport();
    if (socket == nullptr) return;
    ServeConnect(socket, sender, bytes, length);
    socket->Release();
}

void QuillonAdsManager::ServeConnect(RealSocket* socket, const QXSockAddrIn& sender, const uint8_t* bytes,
                                     uint32_t length) {
    QnConnectRequest request;
    if (int32_t code = QnAdmitConnect(bytes, length, mAccepted, &request); code != 0) {
        // The error reply repeats bytes 1-3, which every refused request
        // has only when it holds them.
        if (length >= 4) socket->ErrorReply(sender, bytes, code);
        return;
    }
    int32_t refusal = 0;
    // A null channel with refusal still 0 means that ChooseChannel has already sent a disconnect,
    // so no second answer goes out. A channel that is returned carries a reference, released on
    // both ways out below.
    Distributor* channel = ChooseChannel(socket, sender, request, &refusal);
    if (channel == nullptr) {
        if (refusal != 0) socket->ErrorReply(sender, bytes, refusal);
        return;
    }
    uint32_t socketId = 0;
    int32_t code = Accept(sender, request, channel, &socketId);
    // Looked up again because Accept hands back no advertisement, and for a repeated request it
    // does not look one up at all. The timeouts below come from it.
    IQnAdvertisement* ad = code == 0 ? FindAd(request.key) : nullptr;
    if (code == 0 && ad == nullptr) code = kQnEFail;
    if (code != 0) {
        socket->ErrorReply(sender, bytes, code);
        channel->Release();
        return;
    }
    uint8_t reply[kQuillonConnectedExtendedSize];
    // Copies the first 12 bytes, the size of the plain reply. The two left over are the version,
    // which is written and sent only in the extended form.
    std::copy(bytes, bytes + sizeof reply - 2, reply);
    const uint32_t n = QnWriteConnectedReply(reply, request, socketId, channel->Id());
    socket->SendPacketTo(sender, reply, n);
    channel->SetDisconnectTimeout(ad->DisconnectTimeoutMs());
    // Scaled by 1000 for the channel, while the disconnect timeout is already in milliseconds.
    channel->SetPingTimeout(ad->PingValue() * 1000);
    ad->Release();
    channel->Release();
}

Distributor* QuillonAdsManager::ChooseChannel(RealSocket* socket, const QXSockAddrIn& sender,
                                              const QnConnectRequest& request, int32_t* refusal) {
    const uint32_t address = sender.sin_addr.s_addr;
    const uint16_t port = sender.sin_port;
    // Channels are found by the sender's address and port, and the client's channel id then tells
    // whether it is still the same client. If the stored id is 5 and the request says 9, the old
    // channel is dropped and the request goes on as if none had existed.
    Distributor* channel = socket->FindDistributor(address, port);
    if (channel != nullptr && channel->PeerId() != request.clientChannelId) {
        // The client restarted: its old channel and everything on it is gone.
        socket->ConnectionLost(channel, kQnErrPeerGone);
        socket->RemoveDistributor(channel);
        channel->Release();
        channel = nullptr;
    }
    if (channel == nullptr) {
        // A client that believes its channel still exists is told to drop it, instead of being
        // given a fresh one that knows nothing of the earlier traffic.
        if (request.newChannel == 0) {
            socket->SendDistDisconnect(sender, request.clientChannelId);
            return nullptr;
        }
        // Only new channels count against the limit; a request on an existing channel gets past
        // it.
        if (socket->ChannelKeys().size() >= mMaxChannels.load()) {
            *refusal = kQnEOutOfMemory;
            return nullptr;
        }
        channel = socket->GetDistributor(address, port);
        if (channel == nullptr) {
            socket->SendDistDisconnect(sender, request.clientChannelId);
            return nullptr;
        }
        // Windows, coalescing and protocol version are set when the channel is made, so later
        // requests on it do not change them. The Hold is undone by Unhold in ConnectionLost.
        channel->SetTransmitWindow(ClampWindow(mTransmitWindow));
        channel->SetReceiveWindow(ClampWindow(mReceiveWindow));
        channel->SetCoalescing(mCoalescing);
        channel->SetPeerVersion(request.version);
        channel->Hold();
    }
    // Stored so that the next request from this address can be compared with it.
    channel->SetPeerId(request.clientChannelId);
    return channel;
}

int32_t QuillonAdsManager::Accept(const QXSockAddrIn& sender, const QnConnectRequest& request, Distributor* channel,
                                  uint32_t* socketId) {
    // A client that repeats its request, for example because the reply was lost, gets the id of
    // the end it already has. Without this it would be subscribed twice. DropUse gives back the
    // use taken by the lookup.
    if (QuillonSocket* known = channel->FindSocketByPeer(request.clientSocketId)) {
        *socketId = known->SocketId();
        known->DropUse();
        return 0;
    }
    IQnAdvertisement* ad = FindAd(request.key);
    if (ad == nullptr) return kQnEFail;
    if (mLive->load() >= mMaxEnds.load()) {
        ad->Release();
        return kQnEOutOfMemory;
    }
    auto* socket = new (std::nothrow) ServerSocket(request.clientSocketId, ad, request.key, mLive);
    if (socket == nullptr) {
        ad->Release();
        return kQnEOutOfMemory;
    }
    // The end is marked connected and its gate opened before Subscribe, so the advertisement's
    // code is handed an end in that state.
    socket->SetStatus(IASTATUS_CE_CONNECTED, 0);
    socket->OpenReceiverGate();
    IQuillonSocketReceiver* receiver = nullptr;
    int32_t code = kQnEFail;
    if (!ad->Withdrawn()) {
        // Success without a receiver is turned into a failure, since the end would have nobody to
        // deliver to.
        code = ad->Subscribe(socket, &receiver);
        if (code == 0 && receiver == nullptr) code = kQnEFail;
    }
    if (code != 0) {
        if (receiver != nullptr) receiver->Release();
        // The end has not been attached to the channel yet, so there is nothing to detach on this
        // path.
        socket->Release();
        ad->Release();
        return code;
    }
    socket->AttachChannel(channel);
    socket->SetReceiver(receiver);
    receiver->Release();
    socket->MarkConnected();
    const uint32_t address = sender.sin_addr.s_addr;
    // Local clients are not entered as hosts. The address is remembered only if AddHost took it,
    // so that Releasing removes just what was added.
    if (!QnIsLocalAddress(address) && ad->AddHost(address)) socket->SetClientHost(address);
    *socketId = socket->SocketId();
    socket->Release();
    ad->Release();
    return 0;
}

void QuillonAdsManager::SockConnLost(Distributor* channel, const char16_t* service, int32_t code) {
    // Resets the ends of one service directly, whereas ConnectionLost covers the whole channel and
    // queues an event for its ends.
    LockedSockets* ends = channel->LockSockets(service);
    if (ends == nullptr) return;
    QuillonSocket* end = nullptr;
    while (ends->Next(&end))
        end->Reset(code);
    ends->Release();
}

void QuillonAdsManager::ConnectionLost(Distributor* channel, int32_t code) {
    LockedSockets* ends = channel->LockSockets();
    if (ends == nullptr) return;
    // Once Shutdown has taken the transport out, the lost channel's ends
    // get no event.
    RealSocket* socket = HeldTransport();
    QuillonSocket* end = nullptr;
    while (ends->Next(&end))
        if (socket != nullptr) socket->QueueSocketEvent(end, code);
    channel->Unhold();
    ends->Release();
    if (socket != nullptr) socket->Release();
}

// UniversalAdsManager

UniversalAdsManager* UniversalAdsManager::Get(IQnAdvertisement* ad, bool wellKnown) {
    // Joins the shared manager or makes it, all under the module lock, so two first callers cannot
    // make two. The caller becomes a user and leaves through ReleaseUser. wellKnown counts only
    // when the manager is made; a joining caller gets the transport kind chosen then.
    UniversalAdsManager* joined = nullptr;
    {
        std::lock_guard<std::mutex> hold(gModuleLock);
        if (gShared != nullptr) {
            gShared->AddUser();
            joined = gShared;
        } else {
            auto* socket = new (std::nothrow) RealSocket(wellKnown);
            if (socket == nullptr) return nullptr;
            auto* manager = new (std::nothrow) UniversalAdsManager(socket, wellKnown);
            if (manager == nullptr) {
                // Until a manager exists to own the socket, it has to be released here.
                socket->Release();
                return nullptr;
            }
            gShared = manager;
            if (socket->Initialize(manager, wellKnown) != 0) {
                // The last user's release shuts the manager down outside the
                // module lock; here nobody else can have found it yet.
                gShared = nullptr;
                QnLockedDecrement(&manager->mUsers);
                manager->Shutdown();
                return nullptr;
            }
        }
        gShared->AddAd(ad);
        if (joined == nullptr) return gShared;
    }
    // The joining advertisement is served by a transport that takes
    // requests; the new user keeps the manager. Outside the module lock: the
    // lost transport's threads may look an ad up while it closes. Ads placed
    // again for a new port wait no longer than a withdrawal: a joining
    // advertisement is not held up for long by a service that is away.
    joined->RenewLostTransport(kQnUnregisterWaitMs);
    return joined;
}

UniversalAdsManager* UniversalAdsManager::Current() {
    std::lock_guard<std::mutex> hold(gModuleLock);
    // Adds no user and no reference, so the result does not keep the manager alive; it is null
    // when there is none.
    return gShared;
}

UniversalAdsManager::~UniversalAdsManager() {
    for (auto& [key, ad] : mAds)
        ad->Release();
    mAds.clear();
}

void UniversalAdsManager::AddAd(IQnAdvertisement* ad) {
    if (ad == nullptr) return;
    // Get calls this with the module lock held, so it must not take that lock itself. The
    // reference is added before an old entry is released: adding the same advertisement twice
    // leaves its count as it was and never lets it reach 0 in between.
    ad->AddRef();
    auto [it, added] = mAds.emplace(ad->Key(), ad);
    if (!added) {
        it->second->Release();
        it->second = ad;
    }
}

void UniversalAdsManager::ReleaseUser() {
    bool last = false;
    {
        std::lock_guard<std::mutex> hold(gModuleLock);
        last = QnLockedDecrement(&mUsers) == 0;
        if (last && gShared == this) gShared = nullptr;
    }
    // Shutdown runs after the lock is released, because closing the transport may lead to FindAd,
    // which takes the same non-recursive mutex.
    if (last) Shutdown();
}

IQnAdvertisement* UniversalAdsManager::FindAd(const std::u16string& key) {
    std::lock_guard<std::mutex> hold(gModuleLock);
    auto it = mAds.find(key);
    if (it == mAds.end()) return nullptr;
    // The reference is taken under the lock, so RemoveAd cannot release the advertisement first.
    // The caller must release it.
    it->second->AddRef();
    return it->second;
}

void UniversalAdsManager::RemoveAd(IQnAdvertisement* ad) {
    if (ad == nullptr) return;
    IQnAdvertisement* gone = nullptr;
    {
        std::lock_guard<std::mutex> hold(gModuleLock);
        auto it = mAds.find(ad->Key());
        if (it == mAds.end()) return;
        gone = it->second;
        mAds.erase(it);
    }
    // Released outside the lock, since this may destroy the advertisement and run its clean-up
    // code.
    gone->Release();
}

// PrivateAdsManager

PrivateAdsManager::PrivateAdsManager(RealSocket* socket, bool wellKnown) : QuillonAdsManager(socket, wellKnown) {
    pl::InitializeCriticalSection(&mLock);
}

PrivateAdsManager::~PrivateAdsManager() {
    if (mAd != nullptr) mAd->Release();
    pl::DeleteCriticalSection(&mLock);
}

PrivateAdsManager* PrivateAdsManager::Create(IQnAdvertisement* ad, bool wellKnown) {
    auto* socket = new (std::nothrow) RealSocket(wellKnown);
    if (socket == nullptr) return nullptr;
    auto* manager = new (std::nothrow) PrivateAdsManager(socket, wellKnown);
    if (manager == nullptr) {
        socket->Release();
        return nullptr;
    }
    if (socket->Initialize(manager, wellKnown) != 0) {
        // The manager owns the socket by now, so it is taken down through its user count, and
        // Shutdown closes and releases the socket. The advertisement is stored only after this
        // point, so there is none to give back here.
        manager->ReleaseUser();
        return nullptr;
    }
    if (ad != nullptr) ad->AddRef();
    manager->mAd = ad;
    return manager;
}

void PrivateAdsManager::ReleaseUser() {
    if (QnLockedDecrement(&mUsers) == 0) Shutdown();
}

IQnAdvertisement* PrivateAdsManager::FindAd(const std::u16string&) {
    // The key is ignored: a private manager has one advertisement, and it answers whatever name
    // was asked for. The result carries a reference, or is null once RemoveAd has run.
    QnGlobalLock hold(&mLock);
    if (mAd != nullptr) mAd->AddRef();
    return mAd;
}

void PrivateAdsManager::RemoveAd(IQnAdvertisement*) {
    // The argument is ignored as well, and a second call finds null and does nothing.
    IQnAdvertisement* gone = nullptr;
    {
        QnGlobalLock hold(&mLock);
        gone = mAd;
        mAd = nullptr;
    }
    if (gone != nullptr) gone->Release();
}

QuillonAdsManager* GetAdsManager(bool privateManager, IQnAdvertisement* ad, bool wellKnown) {
    // A private manager is new with each call and null on failure, while the other branch shares
    // one manager among its callers. Either way the caller gives its use back with ReleaseUser.
    if (privateManager) return PrivateAdsManager::Create(ad, wellKnown);
    return UniversalAdsManager::Get(ad, wellKnown);
}
