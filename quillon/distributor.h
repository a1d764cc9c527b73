// The networking library's reliable channel: one ordered, acknowledged
// message stream between this process and one peer (IPv4 address and UDP
// port), shared by every connection end that talks to that peer.
//
// Messages are cut into QUILLON_MESSAGE datagrams with 16-bit sequence
// numbers (tsn) and kept in a transmit window of cells until acknowledged;
// received datagrams wait in a receive window until delivered in order. The
// transport's threads drive the channel: its receive thread hands in
// datagrams (ReceivePacket), its deliver thread asks for the next message
// (ProcessNextPacket), its transmit thread sends (TransmitPacket) and runs
// the retry timer (RetryFunc). Connection ends send from their own threads.
//
// What the wire says is bounded before it is read: message datagrams under
// their header, acknowledgements under 6 bytes, time-out notices without
// their 4-byte body are refused; the end offsets of coalesced records must
// lie inside the datagram and past their record's start, or the rest of the
// datagram is dropped.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <utility>
#include <vector>

#include "platform/win32.h"
#include "qxwinsock.h"

class QuillonSocket;
class QuillonSockets;
class LockedSockets;
class RealSocket;

// Message datagram flags (byte 1).
constexpr uint8_t kQnFlagMulti = 0x01;
constexpr uint8_t kQnFlagFirst = 0x02;
constexpr uint8_t kQnFlagLast = 0x04;
constexpr uint8_t kQnFlagOutOfSequence = 0x08;
constexpr uint8_t kQnFlagSideband = 0x10;
constexpr uint8_t kQnFlagControl = 0x20;
constexpr uint8_t kQnFlagTimeout = 0x40;

// The extended message format (coalescing, a 14-byte header).
constexpr uint16_t kQuillonVersionExtended = 0x0101;

// The channel's microsecond clock (performance counter, truncated to 32
// bits). Tests may put a clock of their own in its place (null: the real
// one again); the millisecond deadlines of sends follow it too.
uint32_t QnMicroseconds();
void QnSetClockForTests(uint32_t (*us)());

// Header length of a message datagram for a peer version (12 or 14).
inline uint32_t QnHeaderLength(uint16_t peerVersion) {
    return peerVersion <= 0x0100 ? 12u : 14u;
}

class Distributor {
public:
    Distributor(uint32_t address, uint16_t port, RealSocket* transport, uint32_t transmitSize, uint32_t receiveSize);
    Distributor(const Distributor&) = delete;
    Distributor& operator=(const Distributor&) = delete;

    // Reference counts: under the transport's table lock. The last release
    // gives the channel up and destroys it.
    void AddRef();
    void Release();
    // Gives the channel up (once): leaves the transport's table, tells the
    // peer when its id is known, wakes every waiting sender.
    void Disconnect();
    int32_t SetPeerVersion(uint16_t version);
    void Hold();
    void Unhold();

    // Sends one message to the end socketId at the peer: 0; 0x8ABC0001 for
    // an empty message; 0x8ABC0009 when the time-out passes (-1: none);
    // E_ABORT when the sender's event or the channel's close ends the wait;
    // E_FAIL when the wait itself fails. *tsn: the last datagram's tsn.
    int32_t Send(const void* data, int32_t length, uint32_t socketId, pl::HANDLE disconnected, int32_t timeoutMs,
                 uint16_t* tsn, bool control);
    // Transmit thread: sends the next due datagram; true when more are due.
    bool TransmitPacket();
    // Receive thread: a QUILLON_MESSAGE or QUILLON_MSG_ACK from the peer.
    void ReceivePacket(const uint8_t* datagram, uint32_t length);
    // Deliver thread: hands the oldest in-order message on; true when more
    // wait.
    bool ProcessNextPacket();
    // Transmit thread, table lock held: the retry timer. In: ms since the
    // last pass; out: ms wanted until the next. False: timed out.
    bool RetryFunc(uint32_t* elapsed);
    void SendPingPacket(bool announce);
    // Transmit thread, table lock held: sends the acknowledgement put off
    // after a delivery when no datagram has carried it by its time. True
    // while it is still owed, with *waitMs set to the time left.
    bool SendOwedAck(uint32_t* waitMs);
    void FlushSideband();
    // Tells the peer that end has closed, at once and reliably.
    void DisconnectSocket(QuillonSocket* end);

    // Connection ends on the channel.
    void AddSocket(QuillonSocket* end);
    void RemoveSocket(QuillonSocket* end);
    QuillonSocket* FindSocket(uint32_t socketId);
    QuillonSocket* FindSocketByPeer(uint32_t peerSocketId);
    bool SocketInRange(uint32_t socketId);
    // Every end (service null) or the ends of one service, each in use.
    LockedSockets* LockSockets(const char16_t* service = nullptr);
    // Appends the ends (of one service, or all) to a collection.
    void CollectSockets(const char16_t* service, QuillonSockets* out);

    uint32_t Id() const { return mId; }
    uint32_t PeerId() const { return mPeerId; }
    void SetPeerId(uint32_t id) { mPeerId = id; }
    uint16_t PeerVersion() const { return mPeerVersion; }
    bool Established() const { return mEstablished; }
    bool Closing() const { return mClosing; }
    bool NewChannel() const { return mNewChannel; }
    void ClearNewChannel() { mNewChannel = false; }
    const QXSockAddrIn& PeerAddress() const { return mPeer; }
    uint16_t GetHostPort() const;
    uint32_t RoundTrip() const { return mRoundTrip; }
    // True once the datagram tsn has left the transmit window.
    bool Acknowledged(uint16_t tsn);
    // The channel's own lock, entered and left by an end that closes so that
    // a channel operation in progress completes.
    pl::CRITICAL_SECTION* Lock() { return &mTransmitLock; }

    // Settings. Windows are wanted sizes (1..100), applied as cells free.
    void SetDisconnectTimeout(uint32_t ms) { mDisconnectTimeout = ms; }
    uint32_t DisconnectTimeout() const { return mDisconnectTimeout; }
    void SetPingTimeout(uint32_t us) { mPingTimeout = us; }
    uint32_t PingTimeout() const { return mPingTimeout; }
    void SetTransmitWindow(uint32_t n);
    void SetReceiveWindow(uint32_t n);
    uint32_t TransmitWindowWanted() const { return mTransmitWanted; }
    uint32_t ReceiveWindowWanted() const { return mReceiveWanted; }
    void SetCoalescing(bool on) { mCoalescing = on; }
    bool Coalescing() const { return mCoalescing; }

    // Tests: the window sizes in effect and the retry wait.
    uint32_t TransmitSize();
    uint32_t ReceiveSize();
    uint32_t RetryWaitMs() const { return mRetryWait; }
    // Tests: the first tsn of each direction (before any traffic), the
    // datagrams held for acknowledgement, and the timer's resends so far.
    void SetSequenceForTests(uint16_t transmit, uint16_t receive);
    uint32_t TransmitFullForTests();
    uint32_t ResendsForTests() const { return mResends; }

private:
    ~Distributor();
    struct Cell {
        std::unique_ptr<uint8_t[]> bytes;
        uint32_t length = 0;
        uint32_t sendTime = 0;
        bool full = false;
        bool fastResent = false;
        void ReleaseCell() {
            length = 0;
            sendTime = 0;
            full = false;
            fastResent = false;
        }
    };

    bool Fill(Cell& c, const uint8_t* datagram, uint32_t length);
    void SendPacket(const uint8_t* datagram, uint32_t length, uint16_t* tsn);
    bool QueueDatagram(const uint8_t* datagram, uint32_t length, uint16_t* tsn);
    bool UpdateDue();
    bool ValidatePacket(const uint8_t* datagram, uint32_t length, uint16_t* tsn);
    void HandleAck(uint16_t acked, uint16_t credit, bool outOfSequence);
    void SendAck();
    // After a delivery: acknowledges now, or leaves the acknowledgement to
    // the next datagram to the peer when the peer answers its messages.
    void AckDelivered();
    // Receive thread: delivers the datagram just received at once when it is
    // the only in-order one and its end takes it without waiting.
    bool DeliverHere();
    void GetAckState(uint16_t* acked, uint16_t* credit, bool* outOfSequence);
    void StampAck(uint8_t* datagram);
    // Under the transmit lock: what a datagram to the peer acknowledges, and
    // whether the last one acknowledged the state given already.
    void NoteCarried(uint16_t acked, uint16_t credit, bool outOfSequence);
    bool CarriedAlready(uint16_t acked, uint16_t credit, bool outOfSequence) const;
    void UpdateRTT(uint32_t sample);
    bool SendSidebandPacket1();
    void HandleSideband(const uint8_t* datagram, uint32_t length);
    void DeliverCoalesced(const uint8_t* datagram, uint32_t length);
    bool TakeSpace();
    uint32_t NewRetryWait() const;
    // Resizes a window at the cell just released (index pos); oldest is the
    // window's oldest index, kept on the same cell.
    static void Resize(std::vector<Cell>& cells, uint32_t pos, uint32_t& oldest, uint32_t wanted);
    bool IdBefore(uint32_t a, uint32_t b) const;

    int32_t mRefs = 1;
    uint32_t mId;
    std::atomic<uint32_t> mPeerId{0};
    uint32_t mTransmitWanted;
    uint32_t mReceiveWanted;
    std::atomic<bool> mEstablished{false};
    bool mHeld = false;
    std::atomic<bool> mNewChannel{true};
    std::atomic<bool> mClosing{false};
    bool mSidebandPending = false;
    bool mAnnounceTimeout = false;
    std::atomic<bool> mCoalescing{true};
    RealSocket* mTransport;
    QXSockAddrIn mPeer{};

    std::map<uint32_t, QuillonSocket*> mEnds;
    uint32_t mLowestId = 0;
    uint32_t mHighestId = 0;
    pl::CRITICAL_SECTION mEndsLock;
    std::vector<std::pair<uint32_t, uint32_t>> mSideband;

    std::vector<Cell> mRx;
    uint32_t mInOrder = 0;
    uint32_t mRxFull = 0;
    uint32_t mRxOldest = 0;
    uint16_t mRxBase = 0;
    bool mProcessingScheduled = false;
    pl::CRITICAL_SECTION mReceiveLock;

    std::vector<Cell> mTx;
    uint32_t mTxOldest = 0;
    uint16_t mTxBase = 0;
    uint32_t mPeerCredit;
    uint32_t mTxFull = 0;
    uint32_t mTxSent = 0;
    uint32_t mTxDue = 0;
    bool mTransmitScheduled = false;
    // An acknowledgement put off after a delivery (transmit lock): owed
    // until a datagram to the peer carries it or its time (µs) comes; put
    // off only while the peer's messages draw answers soon after delivery.
    bool mAckOwed = false;
    bool mDeferAcks = true;
    uint32_t mAckDue = 0;
    uint32_t mLastDelivery = 0;
    // The acknowledgement fields the last datagram to the peer carried
    // (transmit lock): a delivery whose acknowledgement an answer carried
    // already owes none.
    bool mCarriedValid = false;
    bool mCarriedOutOfSequence = false;
    uint16_t mCarriedAcked = 0;
    uint16_t mCarriedCredit = 0;
    pl::HANDLE mSpace = nullptr;
    pl::CRITICAL_SECTION mTransmitLock;

    std::atomic<uint32_t> mRoundTrip{10000};
    uint32_t mSamples = 0;
    pl::HANDLE mDisconnected = nullptr;
    int32_t mRetryTsn = -1;
    uint32_t mLastActivity;
    uint32_t mRetryTotal = 0;
    std::atomic<uint32_t> mDisconnectTimeout{12000};
    std::atomic<uint32_t> mPingTimeout{10000000};
    uint32_t mRetryWait = 250;
    uint32_t mRetryElapsed = 0;
    std::atomic<uint16_t> mPeerVersion{0x0100};
    uint32_t mResends = 0;
};
