// The networking library's connection ends: QuillonSocket, the base of
// every end of a message connection between two processes (the client's and
// the server's ends derive from it), and the two collections of ends,
// QuillonSockets (handed to callers) and LockedSockets (a snapshot of one
// channel's ends, each kept in use).
//
// An end has two counts: references belong to callers of its interfaces,
// uses to the library's own holders (the channel's registration, snapshots,
// queued events) and decide when memory is freed. Both change under the
// library's lock.
//
// Incoming messages are assembled from the channel's datagrams and handed on
// one at a time: to the receiver on the channel's deliver thread, or to a
// blocked Receive by exchanging buffers. The deliver thread waits until the
// message is taken, so a slow reader holds back its channel, never memory.
#pragma once

#include <atomic>
#include <cstdint>
#include <vector>

#include "platform/win32.h"
#include "quillon/buffer.h"
#include "quillon/qnbase.h"
#include "quillon/qnsocket.h"
#include "qxdoorbell.h"

class Distributor;
class VarData;

// {179C26F1-6230-11D3-BCE9-0000C0E58BBE}
constexpr QnGuid kQnIidQuillonAttribute = {
    0x179C26F1, 0x6230, 0x11D3, {0xBC, 0xE9, 0x00, 0x00, 0xC0, 0xE5, 0x8B, 0xBE}};
// {47EE1441-495D-11D1-AAC3-00A0249EA99A}
constexpr QnGuid kQnIidQuillonSockets = {0x47EE1441, 0x495D, 0x11D1, {0xAA, 0xC3, 0x00, 0xA0, 0x24, 0x9E, 0xA9, 0x9A}};

// Statuses of a connection end (1-3: phases of an outgoing connection).
constexpr int32_t IASTATUS_CE_IDLE = 0;

// Results of the attribute interface.
constexpr int32_t kQnErrUnknownName = int32_t(0x8ABC0091);
constexpr int32_t kQnErrValueKind = int32_t(0x8ABC0092);
constexpr int32_t kQnErrNoChannel = int32_t(0x8ABC0093);

// The largest message an end assembles unless told otherwise; longer ones
// are dropped as they arrive.
constexpr uint32_t kQnMaxMessageDefault = 16u << 20;

// Channel settings by name, in slot order.
class IQuillonAttribute {
public:
    virtual int32_t QueryInterface(const QnGuid& iid, void** out) = 0;
    virtual int32_t AddRef() = 0;
    virtual int32_t Release() = 0;
    virtual int32_t Set(const char16_t* name, const VarData& value) = 0;
    virtual int32_t Get(const char16_t* name, VarData& out) = 0;

protected:
    ~IQuillonAttribute() = default;
};

class QuillonSocket : public IQuillonSocket, public IQuillonAttribute {
public:
    explicit QuillonSocket(uint32_t peerSocketId);
    QuillonSocket(const QuillonSocket&) = delete;
    QuillonSocket& operator=(const QuillonSocket&) = delete;

    // IQuillonSocket (and the shared slots of IQuillonAttribute).
    int32_t QueryInterface(const QnGuid& iid, void** out) override;
    int32_t AddRef() override;
    int32_t Release() override;
    int32_t Send(const Buffer& message, uint32_t timeoutMs) override;
    int32_t Send(const void* data, uint32_t length, uint32_t timeoutMs) override;
    int32_t Receive(Buffer& out, uint32_t timeoutMs) override;
    int32_t GetStatus(int32_t* error, int32_t* connectTime) override;
    bool GetInfo(const char* name, Buffer& out) override;
    void Disconnect() override;
    IQuillonSocketReceiver* GetReceiver() override;
    // Waits until every message sent so far is acknowledged, the end is
    // disconnected, or the channel's disconnect time-out has passed.
    void Flush() override;
    // As Flush, waiting at most ms.
    void FlushWithin(uint32_t ms);
    // IQuillonAttribute.
    int32_t Set(const char16_t* name, const VarData& value) override;
    int32_t Get(const char16_t* name, VarData& out) override;

    // The class's own slots.
    virtual ~QuillonSocket();
    virtual void Releasing() {}
    virtual void Reset(int32_t code) = 0;
    // The service the end was opened or accepted for (null: none).
    virtual const char16_t* GetName() = 0;

    void SetReceiver(IQuillonSocketReceiver* receiver);
    // False when the end has a channel already or its disconnect has begun.
    bool AttachChannel(Distributor* channel);
    void DetachChannel();
    Distributor* GetChannel();
    bool MarkConnected();
    void MarkDisconnected();
    void SetStatus(int32_t status, int32_t error);
    void SetStatus(int32_t status);
    void NotifyStatus();
    // Lets deliveries to the receiver go (after status 4 was reported).
    void OpenReceiverGate();
    void SetConnectTime(int32_t ms) { mConnectTime = ms; }

    // Called by the channel.
    void OnAcknowledged(uint16_t tsn);
    void AddFragment(uint16_t peerVersion, const uint8_t* datagram, uint32_t length);
    void AddMessage(const uint8_t* data, uint32_t length);
    // True when a message handed to this end now is taken without the
    // channel's thread waiting: no receiver is installed and no earlier
    // message waits for Receive.
    bool TakesWithoutWaiting() const { return mReceiver == nullptr && !mPending.load(); }
    void AddUse();
    void DropUse();
    void Disconnect(int32_t error);
    // Sends one message; control messages are consumed by the peer's end.
    int32_t SendMessage(const void* data, uint32_t length, uint32_t timeoutMs, bool control);

    uint32_t SocketId() const { return mSocketId; }
    uint32_t PeerSocketId() const { return mPeerSocketId; }
    void SetPeerSocketId(uint32_t id) { mPeerSocketId = id; }
    bool IsDisconnected() const;
    // True once Disconnect has begun.
    bool Closing() const { return mDisconnecting.load(); }
    // Senders wait again until the next MarkConnected.
    void ClearConnected();
    bool ServiceIs(const char16_t* service);
    pl::HANDLE DisconnectedEvent() const { return mDisconnected; }
    // Tests: the reads that waited out the arrival doorbell's stretch
    // unrung and went on to wait on the events.
    uint32_t EventWaitsForTests() const { return mEventWaits.load(); }
    // The longest message this end assembles.
    void SetMaxMessage(uint32_t bytes) { mMaxMessage = bytes; }
    int32_t UseCount() const { return mUses; }

private:
    void Deliver(bool control);
    void CallReceiver();
    // Waits until Receive has taken the message before the incoming buffer
    // is used again; false when the end was disconnected meanwhile.
    bool WaitTaken();
    // Receive's first stretch of waiting, on the arrival doorbell; returns
    // the time left of wait (ms, or INFINITE).
    uint32_t AwaitArrival(uint32_t wait);

    int32_t mRefs = 1;
    int32_t mUses = 1;
    Distributor* mChannel = nullptr;
    pl::CRITICAL_SECTION mChannelLock;
    IQuillonSocketReceiver* mReceiver = nullptr;
    pl::CRITICAL_SECTION mStatusLock;
    uint32_t mSocketId;
    std::atomic<uint32_t> mPeerSocketId;
    pl::HANDLE mConnected = nullptr;
    std::atomic<pl::HANDLE*> mReleaseWait{nullptr};
    pl::HANDLE mBufferTaken = nullptr;
    pl::HANDLE mMessageReady = nullptr;
    pl::HANDLE mReceiverGate = nullptr;
    Buffer mIncoming;
    // A whole message waits in mIncoming for Receive.
    std::atomic<bool> mPending{false};
    // Rung once a message is in and its event set, and when the end is
    // disconnected: a reader's first stretch of waiting is on it.
    QxLocalDoorbell mArrival;
    std::atomic<uint32_t> mEventWaits{0};
    uint32_t mExpected = 0;
    uint32_t mReceived = 0;
    int32_t mStatus = IASTATUS_CE_IDLE;
    int32_t mError = 0;
    bool mAssembling = true;
    std::atomic<bool> mDisconnecting{false};
    bool mFinalReported = false;
    int32_t mConnectTime = 0;
    pl::CRITICAL_SECTION mSendLock;
    pl::HANDLE mDisconnected = nullptr;
    pl::HANDLE mAllAcknowledged = nullptr;
    std::atomic<uint32_t> mLastTsn{0x10000}; // none yet
    uint32_t mMaxMessage = kQnMaxMessageDefault;
};

// The ends of a transport handed to a caller, each with a reference.
class IQuillonSockets {
public:
    virtual int32_t QueryInterface(const QnGuid& iid, void** out) = 0;
    virtual int32_t AddRef() = 0;
    virtual int32_t Release() = 0;
    virtual void Rewind() = 0;
    // The end at the cursor (no reference added), cursor advanced; false
    // and null at the end.
    virtual bool Next(IQuillonSocket** out) = 0;
    virtual int32_t Count() = 0;

protected:
    ~IQuillonSockets() = default;
};

class QuillonSockets final : public IQuillonSockets {
public:
    // owner may be null; held with a reference when given.
    explicit QuillonSockets(IQuillonSocket* owner = nullptr);
    int32_t QueryInterface(const QnGuid& iid, void** out) override;
    int32_t AddRef() override;
    int32_t Release() override;
    void Rewind() override { mCursor = 0; }
    bool Next(IQuillonSocket** out) override;
    int32_t Count() override { return int32_t(mList.size()); }
    void Add(QuillonSocket* end);

private:
    ~QuillonSockets();
    IQuillonSocket* mOwner;
    std::vector<QuillonSocket*> mList;
    size_t mCursor = 0;
    int32_t mRefs = 1;
};

// A snapshot of one channel's ends, each kept in use, for the handlers of a
// lost connection.
class LockedSockets final {
public:
    explicit LockedSockets(Distributor* owner);
    int32_t QueryInterface(const QnGuid& iid, void** out);
    int32_t AddRef();
    int32_t Release();
    void Add(QuillonSocket* end);
    bool Next(QuillonSocket** out);
    size_t Count() const { return mList.size(); }

private:
    ~LockedSockets();
    int32_t mRefs = 1;
    Distributor* mOwner;
    std::vector<QuillonSocket*> mList;
    size_t mCursor = 0;
};
