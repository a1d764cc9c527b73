// The client side's cache of one machine's classified ads. It resolves the
// machine's name on a thread of its own, opens one client end to the
// machine's classified-ads service ("QuillonClassifieds", "CLASSADS") once
// the address is known, subscribes (one byte, 4) whenever that end
// connects, and replaces its copy of the machine's ads table with every
// full table (0x84 and the ad records) the service pushes. The client
// manager asks it for the address and for a service's port; browsers are
// told when the table changes.
#pragma once

#include <atomic>
#include <cstdint>
#include <set>
#include <string>
#include <vector>

#include "platform/win32.h"
#include "quillon/adsmap.h"
#include "quillon/qnsocket.h"

class MainSocket;

// {693D1E71-5202-11D1-AAC7-00A0249EA99A}
constexpr QnGuid kQnIidQuillonServerAds = {
    0x693D1E71, 0x5202, 0x11D1, {0xAA, 0xC7, 0x00, 0xA0, 0x24, 0x9E, 0xA9, 0x9A}};

constexpr uint8_t kQnSubscribeCmd = 4;
constexpr uint8_t kQnAllAdsRsp = 0x84;
constexpr uint16_t kQnClassAdsPort = 2343;
constexpr int32_t kQnErrNoAddress = int32_t(0x8ABC0008);
// How long Resolve waits for a lookup, and ListProcesses for the table.
constexpr uint32_t kQnResolveTimeoutMs = 10000;
constexpr uint32_t kQnListProcessesMs = 2000;

// Told of changes of a machine's ads, in slot order.
class QuillonBrowser {
public:
    virtual int32_t QueryInterface(const QnGuid& iid, void** out) = 0;
    virtual int32_t AddRef() = 0;
    virtual int32_t Release() = 0;
    virtual void ModCountChanged() = 0;
    virtual void Lost(int32_t code) = 0;

protected:
    ~QuillonBrowser() = default;
};

// The process ads of the machine, and the caller's abort event.
struct ProcessListRequest {
    std::vector<ProcessEntry>* out;
    pl::HANDLE* abort;
};

class IQuillonServerAds {
public:
    virtual int32_t QueryInterface(const QnGuid& iid, void** out) = 0;
    virtual int32_t AddRef() = 0;
    virtual int32_t Release() = 0;
    // Waits (bounded) for the machine's address: 0 when known or the
    // lookup ended, 0x8ABC0009 at the bound.
    virtual int32_t Resolve() = 0;
    virtual int32_t Connect() = 0;
    virtual uint32_t GetPeerAddress() = 0;
    virtual int32_t AddBrowser(QuillonBrowser* browser) = 0;
    virtual void RemoveBrowser(QuillonBrowser* browser) = 0;
    virtual int32_t ListProcesses(ProcessListRequest* request) = 0;

protected:
    ~IQuillonServerAds() = default;
};

class ServerAds final : public IQuillonSocketReceiver, public IQuillonServerAds {
public:
    // Takes a reference to the owner; the new object has one reference.
    ServerAds(MainSocket* owner, const std::u16string& machine);

    // IQuillonSocketReceiver.
    int32_t QueryInterface(const QnGuid& iid, void** out) override;
    int32_t AddRef() override;
    int32_t Release() override;
    void Receive(Buffer& message) override;
    void Status(int32_t status, int32_t error, int32_t connectTime) override;

    // IQuillonServerAds.
    int32_t Resolve() override { return ResolveWithin(kQnResolveTimeoutMs); }
    int32_t Connect() override;
    uint32_t GetPeerAddress() override;
    int32_t AddBrowser(QuillonBrowser* browser) override;
    void RemoveBrowser(QuillonBrowser* browser) override;
    int32_t ListProcesses(ProcessListRequest* request) override {
        return ListProcessesWithin(request, kQnListProcessesMs);
    }
    int32_t ResolveWithin(uint32_t timeoutMs);
    int32_t ListProcessesWithin(ProcessListRequest* request, uint32_t timeoutMs);

    void DoNameLookup();
    int32_t GetLookupError();
    // The port (network order) of name/service: 2343 for the classified-ads
    // service itself, else from the cached table (0x8ABC0005 when absent).
    int32_t FindPort(const std::u16string& name, const std::u16string& service, uint16_t* port);
    const std::u16string& Machine() const { return mMachine; }
    bool SameMachine(const std::u16string& machine) const;

    // Tests.
    AdsMap& Table() { return mTable; }
    int32_t ChangeCount() const { return mChanges.load(); }
    bool Ready() const;
    bool HasSubscription();
    IQuillonSocket* Subscription();
    // Tests: the seconds clock of the 60-second rule (null: the real one).
    static void SetClockForTests(uint32_t (*seconds)());

private:
    class LookupThread;
    ~ServerAds();
    void LookupDone(uint32_t address);

    MainSocket* mOwner;
    std::u16string mMachine;
    int32_t mError = 0;
    uint32_t mAddress = 0;
    int32_t mRefs = 1;
    AdsMap mTable;
    IQuillonSocket* mSocket = nullptr; // under the owner's ads lock
    LookupThread* mThread = nullptr;
    uint32_t mLastLookup = 0;
    std::set<QuillonBrowser*> mBrowsers;
    pl::CRITICAL_SECTION mBrowserLock;
    pl::HANDLE mReady = nullptr;
    pl::HANDLE mLookupDone = nullptr;
    std::atomic<int32_t> mChanges{0};
    pl::CRITICAL_SECTION mLock;
    bool mRunning = false;
    bool mAwaitingFirst = true;
    bool mFirstLookup = true;
};
