// Ads managers: the server half of the library's connections. A manager owns
// a transport socket, admits the QUILLON_CONNECT requests that arrive on it,
// makes one ServerSocket per accepted connection, hands it to the provider
// of the advertisement it names and answers with QUILLON_CONNECTED.
//
// The universal manager is shared by every advertisement of the process that
// does not ask for a manager of its own; a private manager serves exactly one
// advertisement, whatever key a request names.
//
// A transport whose socket the socket layer lost (the RT proxy stopped)
// gives its ends up with the socket layer's error and takes no request
// again. The next operation that needs a transport that takes requests (a
// placement, an advertisement joining the shared manager) first puts a new
// one in its place, on the same port when it is free (the ads placed before
// name it), else, unless the port is the well-known one, on any port. While
// none can start (no socket layer yet) the lost one stays, and the next such
// operation tries again. The classified-ads server does not wait for a
// placement: its update thread renews its own manager's transport (on the
// well-known port, with a new broadcast end) at its next turn. A manager
// keeps the ads it placed; when its new transport took another port, each
// is placed again for that port, so that finds answer one that serves.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/win32.h"
#include "quillon/adsadmission.h"
#include "quillon/adsmap.h"
#include "quillon/quillonsocket.h"
#include "quillon/realsocket.h"

// What an ads manager uses of an advertisement.
class IQnAdvertisement {
public:
    virtual int32_t AddRef() = 0;
    virtual int32_t Release() = 0;
    // MakeAdKey(name, service).
    virtual std::u16string Key() = 0;
    // True once the advertisement is being withdrawn.
    virtual bool Withdrawn() = 0;
    // The provider's receiver for a new server end (one reference for the
    // caller), or the failure code.
    virtual int32_t Subscribe(IQuillonSocket* socket, IQuillonSocketReceiver** out) = 0;
    virtual uint32_t DisconnectTimeoutMs() = 0;
    // The ping value; channels ping after this many milliseconds times 1000.
    virtual uint32_t PingValue() = 0;
    // Adds a remote client's address to the process's host table: true when
    // it was added. RemoveHost undoes it.
    virtual bool AddHost(uint32_t address) = 0;
    virtual void RemoveHost(uint32_t address) = 0;

protected:
    ~IQnAdvertisement() = default;
};

// The classified-ads service's requests an ads manager sends, and the
// first byte of its error reply.
constexpr uint8_t PLACE_AD_CMD = 1;
constexpr uint8_t PULL_AD_CMD = 2;
constexpr uint8_t ERROR_RSP = 0xFF;
// How long a withdrawal waits for each of its send and reply.
constexpr uint32_t kQnUnregisterWaitMs = 2000;

// Bounds of what the network can make an ads manager hold: live server ends
// and channels of its transport. A request past either is refused with
// E_OUTOFMEMORY.
constexpr uint32_t kQnMaxServerEnds = 4096;
constexpr uint32_t kQnMaxServerChannels = 1024;

// The server end of one accepted connection.
class ServerSocket final : public QuillonSocket {
public:
    // Holds a reference on ad; counts itself in live while it exists.
    ServerSocket(uint32_t peerSocketId, IQnAdvertisement* ad, const std::u16string& name,
                 std::shared_ptr<std::atomic<uint32_t>> live = nullptr);
    void SetName(const std::u16string& name) { mName = name; }
    // The client's address, when the host table took it.
    void SetClientHost(uint32_t address);
    bool HostAdded() const { return mHostAdded; }

protected:
    ~ServerSocket() override;
    void Releasing() override;
    void Reset(int32_t code) override;
    const char16_t* GetName() override { return mName.c_str(); }

private:
    IQnAdvertisement* mAd;
    std::u16string mName;
    uint32_t mClientHost = 0;
    bool mHostAdded = false;
    pl::CRITICAL_SECTION mAdLock;
    std::shared_ptr<std::atomic<uint32_t>> mLive;
};

class QuillonAdsManager : public IRealSocketReceiver {
public:
    void ReceivePacket(QXSockAddrIn sender, const uint8_t* bytes, uint32_t length) override;
    void ProcessPacket(QXSockAddrIn sender, const uint8_t* bytes, uint32_t length) override;
    void SockConnLost(Distributor* channel, const char16_t* service, int32_t code) override;
    void ConnectionLost(Distributor* channel, int32_t code) override;
    int32_t AddRef() override;
    int32_t Release() override;

    // Drops one advertisement's use; the last closes the transport.
    virtual void ReleaseUser() = 0;
    // The advertisement for a key with a reference added, or null.
    virtual IQnAdvertisement* FindAd(const std::u16string& key) = 0;
    virtual void RemoveAd(IQnAdvertisement* ad) = 0;

    void AddUser();
    // Places the ad with the classified-ads service of this machine, for the
    // port of this manager's transport: 0, the error of the reply or of the
    // exchange. The send and the reply each wait at most waitMs.
    int32_t RegisterService(const char16_t* name, const char16_t* service, const char16_t* product,
                            const char16_t* version, const uint8_t* attributes, uint32_t count,
                            uint32_t waitMs = pl::INFINITE);
    // Pulls the ad again; the reply is not examined: 0 once the service's
    // end could be made.
    int32_t UnregisterService(const char16_t* name, const char16_t* service, const char16_t* product,
                              const char16_t* version, const uint8_t* attributes, uint32_t count,
                              uint32_t waitMs = kQnUnregisterWaitMs);
    // Reports the closing of a service to every channel with E_ABORT.
    void CloseService(const char16_t* service);
    // Puts a new transport in place of a lost one (see the top): true when
    // one was put in place by this call. The kept ads' placements each wait
    // at most placeWaitMs for their send and reply.
    bool RenewLostTransport(uint32_t placeWaitMs);

    // The transport in place (no reference), null after the shut-down.
    RealSocket* Transport();
    // The transport in place with a reference for the caller, null after
    // the shut-down.
    RealSocket* HeldTransport();
    void SetCoalescing(bool on) { mCoalescing = on; }
    void SetTransmitWindow(int32_t n) { mTransmitWindow = n; }
    void SetReceiveWindow(int32_t n) { mReceiveWindow = n; }
    bool Coalescing() const { return mCoalescing; }
    int32_t TransmitWindow() const { return mTransmitWindow; }
    int32_t ReceiveWindow() const { return mReceiveWindow; }
    // Adds the transport's ends named key ("name/service"), or all of them
    // for a null key, each with a reference.
    void CollectSockets(const char16_t* key, QuillonSockets* out);
    // True for a manager that serves one advertisement.
    virtual bool IsPrivate() const = 0;
    void SetLimits(uint32_t maxEnds, uint32_t maxChannels) {
        mMaxEnds = maxEnds;
        mMaxChannels = maxChannels;
    }
    // Tests: the user count and the live server ends.
    int32_t Users() const { return mUsers; }
    uint32_t LiveEnds() const { return mLive->load(); }

protected:
    // wellKnown: the transport is bound to port 2343, with broadcast.
    QuillonAdsManager(RealSocket* socket, bool wellKnown);
    virtual ~QuillonAdsManager();
    // Closes and releases the transport, then drops the manager's reference.
    void Shutdown();

    int32_t mUsers = 1;

private:
    // An ad placed through this manager and not pulled since.
    struct PlacedAd {
        std::u16string name, service, product, version;
        std::vector<uint8_t> attributes;
    };
    // again: the placement of a kept ad for a new port (no renewal, the
    // kept ads unchanged).
    int32_t Exchange(uint8_t command, const char16_t* name, const char16_t* service, const char16_t* product,
                     const char16_t* version, const uint8_t* attributes, uint32_t count, uint32_t waitMs, bool examine,
                     bool again = false);
    // Places every kept ad again for the transport's port.
    void PlaceAgain(uint32_t waitMs);
    // Keeps a placed ad (result 0) or forgets a pulled one.
    void Keep(uint8_t command, const char16_t* name, const char16_t* service, const char16_t* product,
              const char16_t* version, const uint8_t* attributes, uint32_t count, int32_t result);
    // One QUILLON_CONNECT, admitted, accepted and answered through socket.
    void ServeConnect(RealSocket* socket, const QXSockAddrIn& sender, const uint8_t* bytes, uint32_t length);
    // The admitted request's channel with a reference, or null: answered with
    // QUILLON_DIST_DISCONNECT, or *refusal set (no more channels).
    Distributor* ChooseChannel(RealSocket* socket, const QXSockAddrIn& sender, const QnConnectRequest& request,
                               int32_t* refusal);
    // A new socket attached to the channel, or an existing one of the same
    // peer: 0 and its local id, or the refusal code.
    int32_t Accept(const QXSockAddrIn& sender, const QnConnectRequest& request, Distributor* channel,
                   uint32_t* socketId);

    // Changed under mTransportLock (taken alone, around the pointer only);
    // every use outside it holds a reference.
    RealSocket* mSocket;
    pl::CRITICAL_SECTION mTransportLock;
    // One replacement at a time.
    std::mutex mRenewLock;
    std::mutex mPlacedLock;
    std::vector<PlacedAd> mPlaced;
    const bool mWellKnown;
    int32_t mRefs = 1;
    bool mCoalescing = true;
    int32_t mTransmitWindow = 10;
    int32_t mReceiveWindow = 10;
    QnProductSet mAccepted;
    std::shared_ptr<std::atomic<uint32_t>> mLive = std::make_shared<std::atomic<uint32_t>>(0);
    std::atomic<uint32_t> mMaxEnds{kQnMaxServerEnds};
    std::atomic<uint32_t> mMaxChannels{kQnMaxServerChannels};
};

class UniversalAdsManager final : public QuillonAdsManager {
public:
    // The shared manager with one more user (made with its transport when
    // none exists), with ad stored under its key; null when the transport
    // cannot start.
    static UniversalAdsManager* Get(IQnAdvertisement* ad, bool wellKnown);
    void ReleaseUser() override;
    IQnAdvertisement* FindAd(const std::u16string& key) override;
    void RemoveAd(IQnAdvertisement* ad) override;
    void AddAd(IQnAdvertisement* ad);
    // Tests: the shared manager (no reference), null while none exists.
    static UniversalAdsManager* Current();
    bool IsPrivate() const override { return false; }

private:
    using QuillonAdsManager::QuillonAdsManager;
    ~UniversalAdsManager() override;
    std::map<std::u16string, IQnAdvertisement*, AdKeyLess> mAds;
};

class PrivateAdsManager final : public QuillonAdsManager {
public:
    static PrivateAdsManager* Create(IQnAdvertisement* ad, bool wellKnown);
    void ReleaseUser() override;
    IQnAdvertisement* FindAd(const std::u16string& key) override;
    void RemoveAd(IQnAdvertisement* ad) override;
    bool IsPrivate() const override { return true; }

private:
    PrivateAdsManager(RealSocket* socket, bool wellKnown);
    ~PrivateAdsManager() override;
    pl::CRITICAL_SECTION mLock;
    IQnAdvertisement* mAd = nullptr;
};

// The manager of an advertisement: a private one, or the shared one. The
// well-known flag binds a new transport to port 2343 with broadcast.
QuillonAdsManager* GetAdsManager(bool privateManager, IQnAdvertisement* ad, bool wellKnown);
