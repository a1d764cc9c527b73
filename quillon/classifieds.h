// The classified-ads server: the directory of the services advertised on this
// machine and their UDP ports. It advertises itself as
// ("QuillonClassifieds", "CLASSADS") on the well-known port 2343; every
// connection to it gets a ClassifiedSocket, which answers the requests
// below. Local services place and pull their ads, subscribers get the whole
// table after every change, and the machine directory's master servers query,
// announce and report here.
//
// Glossary: the library's other half names some of these differently.
//   OpenBroadcastSocket, CloseBroadcastSocket  QnGetAdBroadcastSocket,
//                                              QnDropBroadcastReceiver
//   an advertisement's add-host, remove-host   QuillonAd::PeerConnected,
//                                              QuillonAd::PeerDisconnected
//   a provider's Subscribe (slot 3)            IQuillonPublisher::NewReceiver
//   QuillonAd::RegisterService and             QuillonAdsManager::RegisterService
//   UnregisterService (placing, pulling)       and UnregisterService
//   the server's entry lock and list lock      its machine lock and master lock
//   ClassifiedsCommand                         the request codes below
//   MasterServer (slots 7-12), LocalMasterServer  IQnMasterServer
//
// Wire form of a request and its reply: byte 0 the command, then the body.
// Numbers little-endian, the port as the socket address holds it (network
// order). An ad is an AdRecord (quillon/adsmap.h); machine names are packed
// strings. A machine entry: its byte count (4, counting what follows), the
// packed name and the capability flags (4).
//
//   1 PLACE_AD_CMD     ad                       0x81 PLACE_AD_RSP
//   2 PULL_AD_CMD      ad                       0x82 PULL_AD_RSP
//   3 FIND_AD_CMD      ad (name, service used)  0x83 FIND_AD_RSP, the ad
//   4 SUBSCRIBE_CMD                             0x84 ALL_ADS_RSP, every ad
//   5 UNSUBSCRIBE_CMD                           0x85 UNSUBSCRIBE_RSP
//   6 QUERY_CMD                                 0x86 QUERY_RSP, -1, machines
//   7 ANNOUNCE_CMD     name, flags (4)          0x86 QUERY_RSP, interval, machines
//   8 REFRESH_CMD                               0x87 REFRESH_RSP, machines
//   9 SHENANIGANS_CMD  name                     0x88 SHENANIGANS_RSP
//  16 REMOVEME_CMD     name                     0x89 REMOVEME_RSP
// 253 PROBE_CMD                                 FE 00 01
// Failures: ERROR_RSP (0xFF) and a 4-byte code.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/win32.h"
#include "quillon/adsmap.h"
#include "quillon/buffer.h"
#include "quillon/qnthread.h"
#include "quillon/quillonad.h"

// {4F939DC3-4676-11D1-AAC1-00A0249EA99A}
constexpr QnGuid kQnIidQuillonClassifieds = {
    0x4F939DC3, 0x4676, 0x11D1, {0xAA, 0xC1, 0x00, 0xA0, 0x24, 0x9E, 0xA9, 0x9A}};
// {07CF9EC1-473D-11D1-AAC1-00A0249EA99A}
constexpr QnGuid kQnIidClassifiedSocket = {
    0x07CF9EC1, 0x473D, 0x11D1, {0xAA, 0xC1, 0x00, 0xA0, 0x24, 0x9E, 0xA9, 0x9A}};

constexpr uint8_t FIND_AD_CMD = 3;
constexpr uint8_t SUBSCRIBE_CMD = 4;
constexpr uint8_t UNSUBSCRIBE_CMD = 5;
constexpr uint8_t QUERY_CMD = 6;
constexpr uint8_t ANNOUNCE_CMD = 7;
constexpr uint8_t REFRESH_CMD = 8;
constexpr uint8_t SHENANIGANS_CMD = 9;
constexpr uint8_t REMOVEME_CMD = 16;
constexpr uint8_t PROBE_CMD = 253;
constexpr uint8_t PLACE_AD_RSP = 0x81;
constexpr uint8_t PULL_AD_RSP = 0x82;
constexpr uint8_t FIND_AD_RSP = 0x83;
constexpr uint8_t ALL_ADS_RSP = 0x84;
constexpr uint8_t UNSUBSCRIBE_RSP = 0x85;
constexpr uint8_t QUERY_RSP = 0x86;
constexpr uint8_t REFRESH_RSP = 0x87;
constexpr uint8_t SHENANIGANS_RSP = 0x88;
constexpr uint8_t REMOVEME_RSP = 0x89;
constexpr uint8_t kQnProbeReply[3] = {0xFE, 0x00, 0x01};

// Capability flags of this machine's record.
constexpr uint32_t kQnMachineHasProcess = 1;
constexpr uint32_t kQnMachineHasKarnhold = 2;
constexpr uint32_t kQnMachineHasTimeSync = 4;

// ClassAdsTimeoutSeconds (section "QuillonSockets" of "quillon.ini").
constexpr int32_t kQnClassAdsTimeoutSecondsDefault = 5;
// How long stopping waits for the server to be gone.
constexpr uint32_t kQnClassifiedsStopWaitMs = 30000;

// The server's interface, in slot order.
class IQuillonClassifieds {
public:
    virtual int32_t QueryInterface(const QnGuid& iid, void** out) = 0;
    virtual int32_t AddRef() = 0;
    virtual int32_t Release() = 0;

protected:
    ~IQuillonClassifieds() = default;
};

class QuillonClassifieds;

// A master server of the machine directory as this server drives it.
class IQnMasterServer {
public:
    virtual int32_t AddRef() = 0;
    virtual int32_t Release() = 0;
    // Appends its machine entries to a machine list: false when it lists
    // none.
    virtual bool ListMachines(Buffer& out) = 0;
    virtual void SetBroadcastMode(bool on) = 0;
    // The server's own transport was put in place of a lost one: a
    // broadcast end of the lost one is taken anew from the new one.
    virtual void TransportRenewed() {}
    virtual void Query() = 0;
    // 0, or 0x8ABC0009 when a re-query came due.
    virtual int32_t DecrementTimeout(uint32_t seconds) = 0;
    // A client could not reach that machine: 0 when it was known, else
    // 0x8ABC0017.
    virtual int32_t CheckMachine(const char16_t* name) = 0;
    virtual void SignalShutdown() = 0;
    // The machine it asks (a remote master server), or null (the local one).
    virtual const char16_t* MachineName() = 0;
    // The local master server's machines: false when it cannot hold one more.
    virtual bool AddMachine(const char16_t* name, uint32_t flags, uint32_t keepSeconds) = 0;
    virtual int32_t RemoveMachine(const char16_t* name) = 0;

protected:
    ~IQnMasterServer() = default;
};

// How the server makes its master servers and reads their settings; without
// makers it has none. Each maker's result holds an internal reference on the
// server (AddInternalRef) until it is released after SignalShutdown.
struct QnMasterServerMakers {
    IQnMasterServer* (*makeLocal)(QuillonClassifieds* server, const char16_t* machine);
    IQnMasterServer* (*makeRemote)(QuillonClassifieds* server, const char16_t* machine, bool broadcast);
    // The broadcast flag and the master-server machine names (null: none,
    // broadcasting on).
    void (*readSettings)(bool* broadcast, std::vector<std::u16string>* names);
};
void QnSetMasterServerMakers(const QnMasterServerMakers* makers);

class ClassifiedSocket;

class QuillonClassifieds final : public IQuillonClassifieds, public IQuillonPublisher {
public:
    // IQuillonClassifieds and IQuillonPublisher.
    int32_t QueryInterface(const QnGuid& iid, void** out) override;
    int32_t AddRef() override;
    int32_t Release() override;
    int32_t NewReceiver(IQuillonSocket* socket, IQuillonSocketReceiver** out) override;
    int32_t HostsChanged(IHosts* hosts) override;

    void AddInternalRef();
    void DropInternalRef();
    // Remote queries outstanding.
    void BeginQuery();
    void EndQuery();
    int32_t QueryCount();
    // This machine's name, and its record (packed name, services), under
    // the machine lock.
    std::u16string CurrentMachineName();
    void WriteOwnRecord(Buffer& out);

    // Requests of a connection; every one answered through its end.
    void HandleRequest(IQuillonSocket* end, const uint8_t* bytes, uint32_t length);

    // The event that tells the server the master-server settings changed.
    pl::HANDLE SettingsChangedEvent() const { return mSettingsChanged; }
    // How long stopping waits for the server to be gone.
    void SetStopWait(uint32_t ms) { mStopWaitMs = ms; }
    // Tests: this machine's capability flags and the number of ads.
    uint32_t MachineFlags();
    size_t AdCount() { return mTable.Count(); }
    QuillonAd* OwnAd() const { return mOwnAd; }

    static int32_t Create(QuillonClassifieds** out);

private:
    class UpdateThread;
    struct GoneState;

    QuillonClassifieds();
    ~QuillonClassifieds();
    int32_t Start();
    void Stop();

    int32_t PlaceAd(const std::u16string& name, const std::u16string& service, const AdEntry& entry);
    int32_t PullAd(const std::u16string& name, const std::u16string& service, const AdEntry& entry);
    // The flag change for a placed (pulled) ad of a service: true when the
    // machine record changed. Machine lock held.
    bool NoteService(const std::u16string& service, bool placed);
    int32_t AnnounceMachine(const uint8_t* body, const uint8_t* end);
    void AnnounceChanges(bool withLocal);
    void UpdateMasters();
    int32_t WaitForQueries();
    void AppendMachines(Buffer& out);
    void AppendTable(Buffer& out);
    bool Stopping();
    void SendToSubscribers();
    void Tick();
    // Puts a new transport in place of the own advertisement's lost one
    // and tells the master servers.
    void RenewOwnTransport();

    AdsMap mTable;
    // Orders the changes of the table with their counting.
    std::mutex mChangeLock;
    QuillonAd* mOwnAd = nullptr;
    int32_t mRefs = 1;
    int32_t mInternal = 1;
    std::shared_ptr<GoneState> mGone;
    pl::HANDLE mUpdateEvent = nullptr;
    bool mStop = false;
    pl::CRITICAL_SECTION mStopLock;
    std::u16string mMachineName;
    uint32_t mFlags = 0;
    int32_t mProcessCount = 0;
    std::vector<IQnMasterServer*> mMasters;
    pl::CRITICAL_SECTION mMachineLock;
    uint32_t mQueryWaitMs = 5000;
    int32_t mQueryCount = 0;
    pl::HANDLE mQueriesDone = nullptr;
    pl::HANDLE mSettingsChanged = nullptr;
    pl::CRITICAL_SECTION mMasterLock;
    UpdateThread* mThread = nullptr;
    uint32_t mStopWaitMs = kQnClassifiedsStopWaitMs;
};

// Creates and starts this machine's classified-ads server: 0 and *out set;
// the failure otherwise (E_FAIL when port 2343 is taken), *out untouched.
int32_t CreateQuillonClassifieds(IQuillonClassifieds** out);
