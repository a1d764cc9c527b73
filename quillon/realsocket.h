// The networking library's datagram transport: RealSocket owns one UDP
// socket, runs its receive, deliver and transmit-and-retry threads, keeps
// the table of reliable channels to the peers that talk to it and
// dispatches every received datagram by its command byte.
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <utility>
#include <vector>

#include "platform/win32.h"
#include "quillon/qnthread.h"
#include "qxwinsock.h"

class BroadcastSocket;
class Distributor;
class QuillonSocket;
class IQuillonSocketReceiver;

// The datagram commands (byte 0).
constexpr uint8_t QUILLON_CONNECT = 1;
constexpr uint8_t QUILLON_CONNECTED = 2;
constexpr uint8_t QUILLON_DISCONNECT = 3;
constexpr uint8_t QUILLON_DIST_DISCONNECT = 4;
constexpr uint8_t QUILLON_BROADCAST = 5;
constexpr uint8_t QUILLON_MESSAGE = 16;
constexpr uint8_t QUILLON_MSG_ACK = 17;
constexpr uint8_t QUILLON_ERROR = 32;
constexpr uint8_t QUILLON_PROBE = 253;
constexpr uint8_t QUILLON_PROBE_REPLY = 254;

// The well-known port of the server sockets, the largest datagram, and the
// shortest of each kind the transport reads fields of.
constexpr uint16_t kQuillonPort = 2343;
constexpr uint32_t kQuillonDatagramMax = 1000;
constexpr uint32_t kQuillonDatagramMin = 4;
constexpr uint32_t kQuillonConnectMin = 15;
constexpr uint32_t kQuillonDistDisconnectSize = 8;
constexpr uint32_t kQuillonAckMin = 6;
constexpr uint32_t kQuillonDisconnectSize = 12;

// The base message format, which a probe reply names.
constexpr uint16_t kQuillonVersionBase = 0x0100;

// The code a transport reports when the socket layer has lost its socket:
// the socket layer's error as an HRESULT (0x80070000 | code).
int32_t QnSocketLayerError(int32 wsaError);

// The transport's millisecond clock: the performance counter in whole
// nanoseconds per tick, truncated to 32 bits (0 when it cannot be read).
uint32_t QnMilliseconds();

// The owner of a RealSocket, in slot order.
class IRealSocketReceiver {
public:
    // A datagram the transport does not handle (receive thread, receiver
    // lock held).
    virtual void ReceivePacket(QXSockAddrIn sender, const uint8_t* bytes, uint32_t length) = 0;
    // A queued QUILLON_CONNECT (deliver thread, receiver lock held).
    virtual void ProcessPacket(QXSockAddrIn sender, const uint8_t* bytes, uint32_t length) = 0;
    // A service was withdrawn; once per channel.
    virtual void SockConnLost(Distributor* channel, const char16_t* service, int32_t code) = 0;
    // The channel has been given up.
    virtual void ConnectionLost(Distributor* channel, int32_t code) = 0;
    virtual int32_t AddRef() = 0;
    virtual int32_t Release() = 0;

protected:
    ~IRealSocketReceiver() = default;
};

// One queued QUILLON_CONNECT: the key (the word at 4), the sender and the
// datagram's own bytes.
struct QuillonPacket {
    uint32_t key;
    QXSockAddrIn sender;
    std::vector<uint8_t> bytes;
};

class RealSocket {
public:
    // server: the well-known port 2343, else a port the socket layer picks.
    explicit RealSocket(bool server);
    // A transport to be bound to port (network order; 0: any the socket
    // layer picks), or null without memory.
    static RealSocket* OnPort(uint16_t port);
    RealSocket(const RealSocket&) = delete;
    RealSocket& operator=(const RealSocket&) = delete;

    // Binds the socket and starts the threads: 0; E_FAIL when no socket, no
    // name or no thread; 0x8ABC0004 when the port is taken. After a failure
    // nothing runs and the receiver has been let go.
    int32_t Initialize(IRealSocketReceiver* receiver, bool broadcast);
    int32_t AddRef();
    int32_t Release();

    void SendPacketTo(const QXSockAddrIn& to, const void* bytes, uint32_t length);
    // Sends QUILLON_ERROR: 32, the datagram's bytes 1-3, the code.
    void ErrorReply(const QXSockAddrIn& to, const uint8_t* datagram, int32_t code);
    void SendDistDisconnect(const QXSockAddrIn& to, uint32_t channelId);
    void DisconnectMsg(const QXSockAddrIn& sender, const uint8_t* datagram, uint32_t length);

    // The channel of a peer with a reference added; null when none or
    // closing. Address and port as the socket layer gives them.
    Distributor* FindDistributor(uint32_t address, uint16_t port);
    // As FindDistributor, making the channel when there is none.
    Distributor* GetDistributor(uint32_t address, uint16_t port);
    bool RemoveDistributor(Distributor* channel);
    void ScheduleProcessing(Distributor* channel);
    void ScheduleTransmit(Distributor* channel);
    // The channel owes an acknowledgement the transmit thread sends when no
    // datagram has carried it by its time.
    void ScheduleAck(Distributor* channel);
    void QueueSocketEvent(QuillonSocket* end, int32_t code);
    void ConnectionLost(Distributor* channel, int32_t code);
    void CloseService(const char16_t* service, int32_t code);
    // The broadcast end with a reference and the receiver registered on it.
    int32_t GetBroadcastSocket(BroadcastSocket** out, IQuillonSocketReceiver* receiver);

    int32_t SetDisconnectTimeout(uint32_t ms);
    int32_t SetPingTimeout(uint32_t ms);
    int32_t SetTransmitWindow(uint32_t n);
    int32_t SetReceiveWindow(uint32_t n);
    int32_t SetCoalescing(bool on);

    // Gives every channel up with E_ABORT and closes the socket; once. The
    // socket is closed by the receive loop as it leaves, which Close waits
    // for (within a bound; not when called on the receive thread itself).
    // A socket the socket layer has lost (the loop has ended on it) is not
    // closed: its number may already be another's.
    void Close();

    // The lock of the channel table and the channels' reference counts.
    pl::CRITICAL_SECTION* TableLock() { return &mTableLock; }
    // The lock each sendto is made under (recursive): a channel holds it
    // across sends that must leave in order.
    pl::CRITICAL_SECTION* SendLock() { return &mSendLock; }

    // The bound port (network order).
    uint16_t LocalPort() const { return mLocalPort; }
    // 0 while usable, E_ABORT from Close on; once the socket layer has lost
    // the socket (before any close), QnSocketLayerError of its error.
    int32_t ErrorState() const;
    bool Closing() const;
    // True once the socket layer has lost the socket (before any close) and
    // every channel has been given up for it: the owner may close the
    // transport and put a new one in its place without a channel hearing
    // of the close instead of the loss.
    bool LossReported() const { return mLossReported.load(); }

    // Tests: the retry wait, the channel table's keys in table order, and a
    // thread start that fails (0 receive, 1 deliver, 2 transmit; -1 none),
    // with what runs on the starting thread just before it fails, while the
    // threads started before it already run (null: nothing).
    uint32_t RetryWait() const;
    std::vector<std::pair<uint32_t, uint16_t>> ChannelKeys();
    static void SetThreadStartFaultForTests(int which, std::function<void(RealSocket*)> beforeFailure = nullptr);
    // Tests: receive loops running in the process, and transports started
    // and not yet closed.
    static int ReceiveLoopsForTests();
    static int OpenTransportsForTests();
    // Tests: runs on every receive loop after each datagram it handled,
    // before its next call (null: nothing).
    static void SetAfterReceiveForTests(std::function<void(RealSocket*)> hook);

private:
    ~RealSocket();
    struct Entry {
        uint32_t address;
        uint16_t port;
        Distributor* channel;
    };
    class ReceiveThread;
    class DeliverThread;
    class TransmitThread;
    class WakeThread;
    class CloseSendThread;

    void ReceiveLoop();
    void Dispatch(const QXSockAddrIn& sender, const uint8_t* bytes, uint32_t length);
    void QueuePacket(uint32_t key, const QXSockAddrIn& sender, const uint8_t* bytes, uint32_t length);
    bool ProcessPacketsPass();
    bool SendORetryPass();
    void DeliverSocketEvents();
    void Shutdown(int32_t code);
    // Gives every channel of the table up with code (ConnectionLost).
    void GiveUpChannels(int32_t code);
    // The socket layer lost the socket: unless closing, every channel is
    // given up with code, which ErrorState answers from then on.
    void Lose(int32_t code);
    void StopAfterFailedStart();
    void AwaitReceiveLoop();
    void WakeReceiveLoop();
    // One sendto, counted as on its way so that the socket is not closed
    // under it (see the top of realsocket.cpp); nothing once it is closed.
    void SendNow(const QXSockAddrIn& to, const void* bytes, uint32_t length);
    // Sends the datagrams queued from the close on, in order (whileLoopRuns:
    // also those queued until the receive loop has left), then lets the
    // socket close.
    void SendCloseQueue(bool whileLoopRuns);
    // Closes the socket when nothing uses it any more: the receive loop is
    // gone (or never ran), no send is on its way and the close's queue has
    // been sent.
    void CloseSocketWhenIdle();
    // Index of the first entry not above (address, port) in the descending
    // table.
    size_t LowerBound(uint32_t address, uint16_t port) const;
    template <class Fn> int32_t ForEachChannel(Fn fn);
    void DropTransmitLists();

    int32_t mRefs = 1;
    QXSocket mSocket = kQXInvalidSocket;
    // The run of the socket layer the number belongs to; every call made
    // with the number is made for it.
    uInt32 mRun = 0;
    // Set once the socket layer lost the socket (QnSocketLayerError).
    std::atomic<int32_t> mLost{0};
    // Set once every channel has been given up with mLost.
    std::atomic<bool> mLossReported{false};
    pl::CRITICAL_SECTION mSendLock;
    // The socket's state, under mStateLock (taken alone, never across a
    // socket call).
    std::mutex mStateLock;
    bool mSocketClosed = false; // closed, or given up with the socket layer
    int32_t mSendsOnTheirWay = 0;
    bool mLoopDone = false;   // no recvfrom follows (or none ever ran)
    bool mQueueSends = false; // from the close on, sends are queued ...
    bool mQueueDone = false;  // ... until the queue has been sent
    std::deque<std::pair<QXSockAddrIn, std::vector<uint8_t>>> mCloseQueue;
    pl::HANDLE mSocketDone = nullptr;            // set once the socket is closed
    CloseSendThread* mCloseSendThread = nullptr; // started by Close
    // Set once the receive thread has started: from then on the socket is
    // closed only once its loop has left, which signals mReceiveEnded (after
    // closing the socket itself when nothing else still uses it).
    std::atomic<bool> mReceiveRuns{false};
    std::atomic<uint32_t> mReceiveThreadId{0};
    pl::HANDLE mReceiveEnded = nullptr;
    // The socket's own address, where Close's wake goes.
    QXSockAddrIn mWakeTo{};
    uint16_t mLocalPort = 0;
    ReceiveThread* mReceiveThread = nullptr;
    DeliverThread* mDeliverThread = nullptr;
    TransmitThread* mTransmitThread = nullptr;
    WakeThread* mWakeThread = nullptr; // started by Close
    std::deque<Distributor*> mProcessing;
    pl::HANDLE mProcessingEvent = nullptr;
    pl::HANDLE mTransmitEvent = nullptr;
    std::vector<Distributor*> mTransmit;
    // Channels owing an acknowledgement (table lock), and the transmit
    // thread's wait until the first is due.
    std::vector<Distributor*> mAcks;
    uint32_t mAckWait = 0xFFFFFFFFu;
    IRealSocketReceiver* mReceiver = nullptr;
    BroadcastSocket* mBroadcast = nullptr;
    std::vector<Entry> mChannels;
    pl::CRITICAL_SECTION mTableLock;
    pl::CRITICAL_SECTION mReceiverLock;
    pl::CRITICAL_SECTION mQueueLock;
    std::deque<std::pair<QuillonSocket*, int32_t>> mSocketEvents;
    std::vector<QuillonPacket> mPackets;
    std::atomic<bool> mClosing{false};
    bool mCountedOpen = false; // counted among the open transports until Close
    bool mDeliveryFinished = false;
    std::atomic<uint32_t> mRetryWait{250};
    uint32_t mLastRetryPass = 0;
};
