// The networking library's counted start and stop and its client side:
// MainSocket, the one connection manager of the process, and ClientSocket,
// the client end of a connection to a named service on a named machine.
//
// MainSocket owns the client's UDP transport (a RealSocket on a port the
// socket layer picks) and the "shelter" of client ends not yet connected.
// Its shelter thread drives each sheltered end through the connect
// procedure, reporting each state to the end's receiver:
//   0 start          the machine's ads cache (ServerAds) is taken
//   1 seek machine   waiting for the machine's address
//   2 seek service   looking up the service's port, sending QUILLON_CONNECT
//   3 connecting     waiting for QUILLON_CONNECTED
//   4 connected
//   5 failed         always followed at once by 0 with the same error
// A pass runs on every wake-up and at least once a tick (1000 ms) while
// anything is sheltered; waiting is counted in ticks, and at the retry
// points (3, 6, 9, 15, 30 ticks, then every 60) an attempt that found no
// service (0x8ABC0011) or no answer (0x8ABC0012) starts over.
//
// A transport whose socket the socket layer lost (the RT proxy stopped)
// gives its ends up with the socket layer's error and makes no channel
// again. A pass that has ends to connect then puts a new transport in its
// place; while none can be made (no socket layer yet), the ends hear the
// lost transport's error at each retry point, and the pass tries again.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "platform/win32.h"
#include "quillon/quillonsocket.h"
#include "quillon/realsocket.h"

class ServerAds;
class ClientSocket;
class MainSocket;

constexpr int32_t CS_START = 0;
constexpr int32_t CS_SEEKMACHINE = 1;
constexpr int32_t CS_SEEKSERVICE = 2;
constexpr int32_t CS_CONNECTING = 3;
constexpr int32_t CS_CONNECTED = 4;
constexpr int32_t CS_FAILED = 5;

constexpr int32_t kQnErrNoService = int32_t(0x8ABC0011);
constexpr int32_t kQnErrNoAnswer = int32_t(0x8ABC0012);

// The shelter thread's tick and the bound of the clean-up's waits.
constexpr uint32_t kQnShelterTickMs = 1000;
constexpr uint32_t kQnMainSocketGoneMs = 5000;

// Counted start of the library: true when started (or already started).
bool QuillonSocketStartup();
// Undoes one start; the last one stops the client manager, waits (bounded)
// for the library's threads and stops the library unless a transport still
// holds it.
void QuillonSocketCleanup();
// As QuillonSocketCleanup with the bound of the clean-up's waits (the
// client manager's stop, then the library's threads): 0, or 0x8ABC0009 when
// threads were still running at the bound.
int32_t QuillonSocketCleanupWithin(uint32_t threadTimeoutMs);
// The hold every RealSocket takes for its lifetime. The first hold while
// the library is stopped starts it as one start, which only a later
// QuillonSocketCleanup takes back.
bool QnHoldSocketLayer();
void QnDropSocketLayer();
// Tests: the use and holder counts and whether the library runs.
struct QnStartupState {
    uint32_t uses;
    uint32_t holders;
    bool started;
};
QnStartupState QnStartupSnapshot();
// True while the last QuillonSocketCleanup stops the client manager and
// waits for the library's threads.
bool QnCleanupUnderWay();

// Puts a new transport in place of one whose socket the socket layer lost,
// once the lost one has given every channel up (RealSocket::LossReported):
// the new one is started for receiver, with a broadcast end when asked, on
// port (network order; 0: any the socket layer picks) or, when that port is
// taken and anyPortAfter, on any port. install puts it in place under the
// owner's own lock and answers true, or false when the owner no longer has
// the lost one in place (the new one is then closed again). Once installed,
// the lost one is closed (no socket is closed with it: the number is no
// longer its own) and the owner's reference on it released.
// Nothing is made while the library's clean-up is under way, and a new
// transport that cannot start (no socket layer yet) is let go at once: the
// owner keeps the lost one and tries again at its next need. The start-up
// lock is never taken (the lost one holds the socket layer). True when
// replaced.
bool QnReplaceLostTransport(RealSocket* lost, IRealSocketReceiver* receiver, uint16_t port, bool broadcast,
                            bool anyPortAfter, const std::function<bool(RealSocket*)>& install);

// The client end of a connection. Made only by NewQuillonClientSocket.
class ClientSocket final : public QuillonSocket {
public:
    // {b8775ca1-5495-11d1-aac8-00a0249ea99a}
    static constexpr QnGuid kIid = {0xb8775ca1, 0x5495, 0x11d1, {0xaa, 0xc8, 0x00, 0xa0, 0x24, 0x9e, 0xa9, 0x9a}};
    // Shelter flags.
    static constexpr uint32_t kInShelter = 1;
    static constexpr uint32_t kHoldsAds = 2;
    static constexpr uint32_t kAdsConnection = 4;

    ClientSocket(MainSocket* owner, const char16_t* machine, const char16_t* name, const char16_t* service);

    int32_t QueryInterface(const QnGuid& iid, void** out) override;
    void Releasing() override;
    void Reset(int32_t code) override;
    const char16_t* GetName() override;

    const std::u16string& Machine() const { return mMachine; }
    const std::u16string& AdName() const { return mName; }
    const std::u16string& Service() const { return mService; }
    // The attempt number QUILLON_CONNECT carries; a new one at each reset.
    uint16_t AttemptId() const { return mAttempt.load(); }

private:
    friend class MainSocket;
    friend int32_t NewQuillonClientSocket(void*, const char16_t*, const char16_t*, const char16_t*,
                                          IQuillonSocketReceiver*, IQuillonSocket**);
    ~ClientSocket() override;

    uint32_t mFlags = 0; // under the owner's shelter lock
    MainSocket* mOwner;
    uint32_t mRetries = 0;
    int32_t mElapsed = 0;
    std::u16string mMachine;
    std::u16string mName;
    std::u16string mService;
    std::u16string mFullName;
    uint32_t mPeerAddress = 0;
    uint16_t mPeerPort = 0;
    std::atomic<uint16_t> mAttempt;
    bool mFallback = false;
};

// Makes a client end for (name, service) on machine and shelters it:
// 0, or E_INVALIDARG (nothing made, out untouched) when machine is null or
// empty or out is null; E_OUTOFMEMORY when nothing can be made.
int32_t NewQuillonClientSocket(void* browser, const char16_t* machine, const char16_t* name, const char16_t* service,
                               IQuillonSocketReceiver* receiver, IQuillonSocket** out);

class MainSocket final : public IRealSocketReceiver {
public:
    // The instance, made and started on first use; null when the transport
    // cannot start, and while the last one is being shut down.
    static MainSocket* Instance();
    // The instance when there is one (no reference), for tests.
    static MainSocket* Current();
    // The final release at the library's clean-up: stops the shelter thread,
    // waiting for it within the bound (a thread held in a call out keeps
    // the instance until it leaves), closes the transport and waits for the
    // instance to go with what is left of the bound: false when it was
    // still referenced then.
    static bool Shutdown(uint32_t goneTimeoutMs = kQnMainSocketGoneMs);

    void AddToShelter(ClientSocket* end);
    void Remove(ClientSocket* end);
    // The machine's ads cache with a reference: Get makes one when none.
    ServerAds* GetServerAds(const std::u16string& machine);
    ServerAds* FindServerAds(const std::u16string& machine);
    void RemoveServerAds(ServerAds* ads);
    // Wakes the shelter thread.
    void Wake();
    pl::CRITICAL_SECTION* ShelterLock() { return &mShelterLock; }
    pl::CRITICAL_SECTION* AdsLock() { return &mAdsLock; }
    // The transport in place (no reference): a lost one is replaced by the
    // shelter thread.
    RealSocket* Transport();

    // IRealSocketReceiver.
    void ReceivePacket(QXSockAddrIn sender, const uint8_t* bytes, uint32_t length) override;
    void ProcessPacket(QXSockAddrIn sender, const uint8_t* bytes, uint32_t length) override;
    void SockConnLost(Distributor*, const char16_t*, int32_t) override {}
    void ConnectionLost(Distributor* channel, int32_t code) override;
    int32_t AddRef() override;
    int32_t Release() override; // drops a reference (the Part's DropRef)

    // Tests: the tick of the shelter thread (ms), and the number of sheltered
    // ends.
    static void SetTickForTests(uint32_t ms);
    size_t ShelterCount();

private:
    class ShelterThread;
    MainSocket();
    ~MainSocket();
    bool Start();
    // Stops the shelter thread, waiting for it at most threadWaitMs, and
    // closes the transport.
    void Stop(uint32_t threadWaitMs);
    void ShelterLoop();
    // The shelter thread's last act on the transport: releases it when a
    // stop that gave up waiting for the thread left that to it.
    void LeaveShelterLoop();
    void Pass(bool timedOut);
    void RenewLostTransport();
    void Advance(ClientSocket* s, bool timedOut);
    void SendConnect(ClientSocket* s, Distributor* ch);
    void Restart(ClientSocket* s, int32_t error);
    static bool AtRetryPoint(uint32_t retries);

    int32_t mRefs = 1;
    std::vector<ClientSocket*> mShelter;
    pl::CRITICAL_SECTION mShelterLock;
    ShelterThread* mThread = nullptr;
    pl::HANDLE mShelterEvent = nullptr;
    std::atomic<bool> mStop{false};
    std::atomic<bool> mPending{false};
    std::vector<ServerAds*> mAds;
    pl::CRITICAL_SECTION mAdsLock;
    // Changed under the shelter lock, by the shelter thread alone while it
    // runs (and by Stop after it), which reads it without the lock.
    RealSocket* mSocket = nullptr;
    // Under the shelter lock: the shelter thread has left its loop; a stop
    // left the release of the closed transport to that thread.
    bool mLoopLeft = false;
    bool mTransportLeftToThread = false;
    bool mStarted = false;
    // Set by Shutdown before it lets the instance go: signalled and closed
    // by the destructor.
    pl::HANDLE mGone = nullptr;
    std::u16string mProduct;
    pl::CRITICAL_SECTION mPacketLock;
    std::vector<QuillonPacket> mPackets;
};
