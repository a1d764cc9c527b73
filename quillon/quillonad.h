// Advertisements: a process offers a service to the network by advertising
// it. AdvertiseQuillonService makes a QuillonAd with a private ads manager
// (a transport of its own that admits the service's connections) and places
// the ad with the classified-ads server of this machine, which tells other
// machines the port. Releasing the last user reference withdraws the ad;
// further names (aliases) can be placed through the same manager; the
// transport's settings are read and changed as named attributes.
//
// An advertisement has two counts: references of its users (IQuillonAd) and
// internal ones of the library (its manager and the server ends of the
// service). The last user reference withdraws it; the last internal one
// frees it.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>
#include <vector>

#include "platform/win32.h"
#include "quillon/adsmanager.h"
#include "quillon/hosts.h"
#include "quillon/qnsocket.h"
#include "quillon/quillonsocket.h"

class BroadcastSocket;

// {4F939DC4-4676-11D1-AAC1-00A0249EA99A}
constexpr QnGuid kQnIidQuillonAd = {0x4F939DC4, 0x4676, 0x11D1, {0xAA, 0xC1, 0x00, 0xA0, 0x24, 0x9E, 0xA9, 0x9A}};
// {4F939DC5-4676-11D1-AAC1-00A0249EA99A}
constexpr QnGuid kQnIidQuillonPublisher = {
    0x4F939DC5, 0x4676, 0x11D1, {0xAA, 0xC1, 0x00, 0xA0, 0x24, 0x9E, 0xA9, 0x9A}};

// The classified-ads server's own advertisement.
inline constexpr const char16_t* kQnClassAdsName = u"QuillonClassifieds";
inline constexpr const char16_t* kQnClassAdsService = u"CLASSADS";

// The provider of an advertised service, in slot order.
class IQuillonPublisher {
public:
    virtual int32_t QueryInterface(const QnGuid& iid, void** out) = 0;
    virtual int32_t AddRef() = 0;
    virtual int32_t Release() = 0;
    // The receiver of a new server end (one reference for the caller).
    virtual int32_t NewReceiver(IQuillonSocket* socket, IQuillonSocketReceiver** out) = 0;
    // The connected-hosts list changed (peer-tracking services only).
    virtual int32_t HostsChanged(IHosts* hosts) = 0;

protected:
    ~IQuillonPublisher() = default;
};

// An advertisement, in slot order.
class IQuillonAd {
public:
    virtual int32_t QueryInterface(const QnGuid& iid, void** out) = 0;
    virtual int32_t AddRef() = 0;
    virtual int32_t Release() = 0;
    // The service's server ends, each with a reference.
    virtual int32_t GetSockets(IQuillonSockets** out) = 0;
    virtual int32_t Reserved() = 0;
    virtual int32_t RefreshHosts() = 0;
    // Places (pulls) a further ad on the same port.
    virtual int32_t Register(const char16_t* name, const char16_t* service, const char16_t* product,
                             const char16_t* version, const uint8_t* data, uint32_t length) = 0;
    virtual int32_t Unregister(const char16_t* name, const char16_t* service, const char16_t* product,
                               const char16_t* version, const uint8_t* data, uint32_t length) = 0;

protected:
    ~IQuillonAd() = default;
};

// Default seconds of DisconnectTimeoutSeconds (section "QuillonSockets" of
// "quillon.ini"), the ping time-out and the attribute bounds.
constexpr int32_t kQnDisconnectTimeoutSecondsDefault = 12;
constexpr uint32_t kQnAdPingTimeoutMs = 10000;
constexpr uint32_t kQnDisconnectTimeoutMinMs = 10;
constexpr uint32_t kQnDisconnectTimeoutMaxMs = 1800000;

class QuillonAd final : public IQuillonAd, public IQuillonAttribute {
public:
    // Answered only by QuillonAd itself: the object (a reference added).
    static constexpr QnGuid kIid = {0x51584144, 0x0001, 0x0001, {0x51, 0x58, 0x41, 0x44, 0, 0, 0, 1}};

    // IQuillonAd (QueryInterface, AddRef and Release serve both interfaces).
    int32_t QueryInterface(const QnGuid& iid, void** out) override;
    int32_t AddRef() override;
    int32_t Release() override;
    int32_t GetSockets(IQuillonSockets** out) override;
    int32_t Reserved() override;
    int32_t RefreshHosts() override;
    int32_t Register(const char16_t* name, const char16_t* service, const char16_t* product, const char16_t* version,
                     const uint8_t* data, uint32_t length) override;
    int32_t Unregister(const char16_t* name, const char16_t* service, const char16_t* product, const char16_t* version,
                       const uint8_t* data, uint32_t length) override;
    // IQuillonAttribute.
    int32_t Set(const char16_t* name, const VarData& value) override;
    int32_t Get(const char16_t* name, VarData& out) override;

    // Library references (the manager's and the server ends').
    void AddInternalRef();
    void DropInternalRef();
    // A server end of the service was made for (ended for) a peer: counted
    // in the connected-hosts table and the publisher told, for the
    // peer-tracking services only. True when counted.
    bool PeerConnected(uint32_t address);
    void PeerDisconnected(uint32_t address);

    // Ends the service's server ends with E_ABORT.
    void CloseEnds();
    QuillonAdsManager* Manager() const { return mManager; }
    IQnAdvertisement* AsAdvertisement() { return &mLink; }
    bool Withdrawn() const { return mWithdrawn.load(); }
    uint32_t DisconnectTimeoutMs() const { return mDisconnectMs.load(); }
    uint32_t PingTimeoutMs() const { return mPingMs.load(); }
    const std::u16string& Name() const { return mName; }
    const std::u16string& Service() const { return mService; }

    // Makes and starts an advertisement; the placement's send and reply
    // each wait at most waitMs.
    static int32_t Create(const char16_t* name, const char16_t* service, const char16_t* product,
                          const char16_t* version, const uint8_t* data, uint32_t length, IQuillonPublisher* publisher,
                          uint32_t waitMs, QuillonAd** out);

private:
    // What the ads manager holds: the internal count and the publisher.
    class Link final : public IQnAdvertisement {
    public:
        explicit Link(QuillonAd* owner) : mOwner(owner) {}
        int32_t AddRef() override;
        int32_t Release() override;
        std::u16string Key() override;
        bool Withdrawn() override;
        int32_t Subscribe(IQuillonSocket* socket, IQuillonSocketReceiver** out) override;
        uint32_t DisconnectTimeoutMs() override;
        uint32_t PingValue() override;
        bool AddHost(uint32_t address) override;
        void RemoveHost(uint32_t address) override;

    private:
        QuillonAd* mOwner;
    };

    explicit QuillonAd(uint32_t disconnectMs);
    ~QuillonAd();
    int32_t Initialize(const char16_t* name, const char16_t* service, const char16_t* product, const char16_t* version,
                       const uint8_t* data, uint32_t length, IQuillonPublisher* publisher, uint32_t waitMs);
    void Withdraw();
    bool IsClassifieds() const;
    void NotifyHosts();
    // Set with the manager's transport (null: none).
    int32_t Apply(const char16_t* name, const VarData& value, RealSocket* transport);

    int32_t mRefs = 1;
    int32_t mInternal = 1;
    std::u16string mName;
    std::u16string mService;
    std::u16string mProduct;
    std::u16string mVersion;
    std::vector<uint8_t> mData;
    QuillonAdsManager* mManager = nullptr;
    IQuillonPublisher* mPublisher = nullptr;
    std::atomic<uint32_t> mDisconnectMs;
    std::atomic<uint32_t> mPingMs{kQnAdPingTimeoutMs};
    std::atomic<bool> mOwnPulled{false};
    std::atomic<bool> mWithdrawn{false};
    bool mPeerTracking = false;
    uint32_t mWaitMs = pl::INFINITE;
    Link mLink{this};
};

// Advertises (name, service) from this process: 0 and the advertisement in
// *out (null on failure). None of the texts may be null; data may be.
int32_t AdvertiseQuillonService(const char16_t* name, const char16_t* service, const char16_t* product,
                                const char16_t* version, const uint8_t* data, uint32_t length,
                                IQuillonPublisher* publisher, IQuillonAd** out);
// Places a further name for an advertisement's service (its Register).
int32_t AdvertiseQuillonAlias(IQuillonAd* ad, const char16_t* name, const char16_t* service, const char16_t* product,
                              const char16_t* version, const uint8_t* data, uint32_t length);
// The broadcast end of an advertisement's transport with the receiver
// registered and a reference: 0; 0x8ABC0006 for an advertisement not made
// here; E_FAIL when its transport has none.
int32_t QnGetAdBroadcastSocket(BroadcastSocket** out, IQuillonAd* ad, IQuillonSocketReceiver* receiver);
// Undoes QnGetAdBroadcastSocket: 0.
int32_t QnDropBroadcastReceiver(BroadcastSocket* socket, IQuillonSocketReceiver* receiver);

// How long AdvertiseQuillonService waits for the placement's send and reply
// (default: without bound). Tests and callers that must not block on a
// missing classified-ads server set a bound.
void QnSetAdvertiseWait(uint32_t ms);
uint32_t QnAdvertiseWait();
