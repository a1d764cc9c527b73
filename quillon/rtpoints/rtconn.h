// The message side of a real-time connection: the maps from handles to
// point masters and time queues, the two pending lists, the unsubscribe wait
// set, the four writers that append one master's entry to an outgoing
// message, the send pass that empties the pending lists into the four
// messages, and the reader of incoming messages.
//
// The connection end, its send thread and its states are built on top of
// this class; here the state that the messages need is set directly
// (SetConnected) and the send thread is a hook (WakeSender).
//
// Locking: every map, list and master is under QnRealTimeLock. Receive
// parses without it and takes it once per entry; the writers and WritePass
// are called with it held. The wait set has a small lock of its own, never
// held while calling out.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "platform/sync.h"
#include "platform/threads.h"
#include "quillon/buffer.h"
#include "quillon/qnsocket.h"
#include "quillon/qnthread.h"
#include "quillon/rtpoints/pointmaster.h"
#include "quillon/rtpoints/rtmessage.h"
#include "quillon/rtpoints/rtstate.h"

// Handles whose unsubscribe someone waits for.
class HandleWaitSet {
public:
    void Insert(uint32_t h);
    void Remove(uint32_t h);
    bool Contains(uint32_t h);
    // True once h is not in the set; false when ms passed first (a bound, so
    // that a connection that stops writing cannot hold the waiter forever).
    bool WaitAbsent(uint32_t h, uint32_t ms);

private:
    std::mutex mLock;
    std::condition_variable mChanged;
    std::set<uint32_t> mHandles;
};

// Status flags: history of the connect phases since the last connect.
constexpr uint32_t kRtFlagSeekMachine = 0x20000;
constexpr uint32_t kRtFlagNoMachine = 0x40000;
constexpr uint32_t kRtFlagNoService = 0x100000;
constexpr uint32_t kRtFlagLost = 0x200000;

// The once-a-second tick of the send passes.
constexpr uint32_t kRtTickMs = 1000;
// Passes with small messages (or none) after which a message's storage is
// given back.
constexpr uint32_t kRtLowRunsBeforeShrink = 100;

// One of the four messages of the send passes with the storage it keeps
// from pass to pass: storage of the peak size stays while messages keep
// coming at more than half of it, and is given back after more than 100
// passes with smaller messages or none.
struct MessageBuilder {
    explicit MessageBuilder(uint8_t messageId);
    // After a pass: the storage policy, then a fresh header when entries
    // were written (or the storage was given back).
    void Renew();

    uint8_t id;
    Buffer buffer;
    uint32_t countAt = 0;
    uint16_t count = 0;
    uint32_t peak = 0;
    uint32_t lowRuns = 0;
};

class RealTimeConn;

constexpr int32_t kRtErrNoThread = int32_t(0x8ABC0034);

// The send thread of one connection.
class RealTimeConnSendThread : public QnThread {
public:
    explicit RealTimeConnSendThread(RealTimeConn* conn) : mConn(conn) {}
    void Run() override;

private:
    RealTimeConn* mConn;
};

// What the real-time and the process-manager connections share.
//
// The receiver interface: the base, the published base and the receiver
// identifiers answer with self, one reference more.
int32_t RtQueryReceiver(IQuillonSocketReceiver* self, const QnGuid& iid, void** out);
// Starts a connection's send thread, made by the caller (0x8ABC0034 when it
// could not be), taking the connection's one hold on the state first.
int32_t RtStartSendThread(QnThread* thread, QuillonRealTimeState* state, bool* holdsState);
// The ms since the socket's previous status report (0 for a report of status
// 4, which starts the count again), keeping this report's time in *last.
int32_t RtStatusElapsed(int32_t status, int32_t timeMs, int32_t* last);
// The masters of a map, each with a reference the caller lets go, so that
// what is called on them may change the map.
template <class Map> std::vector<PointMaster*> RtHoldMasters(const Map& masters) {
    std::vector<PointMaster*> held;
    held.reserve(masters.size());
    for (const auto& entry : masters) {
        entry.second->AddRef();
        held.push_back(entry.second);
    }
    return held;
}

class RealTimeConn : public IQuillonSocketReceiver {
public:
    // A connection to computer\process\service for the client object whose
    // state and pass gate are given (both may be null for a connection that
    // only reads and writes messages).
    RealTimeConn(const std::u16string& computer, const std::u16string& process, const std::u16string& service,
                 QuillonRealTimeState* state = nullptr, RealTimePassGate* gate = nullptr);
    virtual ~RealTimeConn();

    // The receiver interface: the base and receiver identifiers answer.
    int32_t QueryInterface(const QnGuid& iid, void** out) override;
    int32_t AddRef() override;
    int32_t Release() override;
    void Receive(Buffer& message) override { Receive(static_cast<const Buffer&>(message)); }

    // Takes a hold on the state, kept until the connection is destroyed, and
    // starts the send thread: 0, or 0x8ABC0034 when no thread object can be
    // made.
    int32_t Initialize();
    // The table key computer\process\service.
    std::u16string GetName() const;
    // The socket attributes; each answers the error of asking the socket
    // for its attributes (E_NOINTERFACE without a socket).
    virtual int32_t SetTransmitWinsize(uint32_t n);
    virtual int32_t SetReceiveWinsize(uint32_t n);
    virtual int32_t SetDisconnectTimeout(uint32_t ms);
    virtual int32_t SetPingTimeout(uint32_t ms);
    virtual int32_t SetCoalescing(bool on);
    IQuillonSocket* Socket() const { return mSocket; }
    RealTimeConn(const RealTimeConn&) = delete;
    RealTimeConn& operator=(const RealTimeConn&) = delete;

    const std::u16string& Computer() const { return mComputer; }
    const std::u16string& Process() const { return mProcess; }
    const std::u16string& Service() const { return mService; }

    // Holds of the table, the masters and the queues, taken under the
    // real-time lock; both answer the new count. When only one hold is left
    // (the table's) the connection closes: its send thread takes it out of
    // the table. The last one flushes and disconnects the socket and drops
    // the creation's reference.
    int32_t Lock();
    int32_t Unlock();
    int32_t Uses() const { return __atomic_load_n(&mUses, __ATOMIC_ACQUIRE); }
    // Starts or ends the closing (real-time lock); the run event follows.
    void SetClosing(bool closing);
    bool Closing() const { return mClosing; }
    // Makes the connection end, which connects and reconnects on its own:
    // its result (E_INVALIDARG for an empty computer name).
    virtual int32_t Connect();

    // The gate of the owning client object (may be null: then nothing is
    // signalled to an owner).
    void SetGate(RealTimePassGate* gate) { mGate = gate; }

    // The connection end's status report (0 idle, 1 to 3 connecting phases,
    // 4 connected, 5 lost): state 10 + status and the status flags go to
    // every master; a connect asks every master to subscribe again and
    // reports 16, a loss drops the subscriptions first.
    void Status(int32_t status, int32_t error, int32_t timeMs) override;
    // Reports (code, error, elapsed) with the status word flags to every
    // master of the point map; takes the real-time lock.
    void NotifyStatus(int32_t code, int32_t error, int32_t elapsed, uint32_t flags);
    // The once-a-second report 16 (increment 1000) to every master that is
    // not subscribed; takes the real-time lock.
    void Tick();
    int32_t State() const { return mState; }
    uint32_t StatusFlags() const { return mStatusFlags; }
    bool AttributesDue() const { return mAttributesDue; }
    // Manual reset: set while connected or closing.
    pl::HANDLE RunEvent() const { return mRunEvent; }
    // Automatic reset: set when there is something to send.
    pl::HANDLE SendEvent() const { return mSendEvent; }

    bool Connected() const { return mConnected; }
    void SetConnected(bool connected) { mConnected = connected; }
    uint16_t Version() const { return mVersion; }
    bool VersionAgreed() const { return mVersionAgreed; }

    // Handles and maps (real-time lock).
    uint32_t NewHandle();
    int32_t AddPoint(uint32_t hPM, PointMaster* master);
    void RemovePoint(uint32_t hPM);
    PointMaster* FindPoint(uint32_t hPM) const;
    size_t PointCount() const { return mPoints.size(); }
    RealTimeTQ* FindQueue(uint32_t hTQ) const;
    int32_t AddQueue(RealTimeTQ* queue);
    void RemoveQueue(uint32_t hTQ);
    size_t QueueCount() const { return mQueues.size(); }

    // Pending lists: listing work while the modify list is empty wakes the
    // sender first.
    int32_t ListModify(PointMaster* master);
    int32_t ListWork(PointMaster* master);
    PendingList& ModifyList() { return mModify; }
    PendingList& WorkList() { return mWork; }
    HandleWaitSet& UnsubscribeWaits() { return mWaits; }

    // The writers: each appends at most one entry of master and adds 1 to
    // *count when it does.
    void WriteSubscribe(PointMaster* master, Buffer& message, uint16_t* count);
    void WriteSetState(PointMaster* master, Buffer& message, uint16_t* count);
    void WriteModify(PointMaster* master, Buffer& message, uint16_t* count);
    bool WriteUnsubscribe(PointMaster* master, Buffer& message, uint16_t* count);

    // One send pass: empties both pending lists into the four messages
    // (subscribe, set-state, modify, unsubscribe), each with its header and
    // count; a message without entries is left empty.
    struct Messages {
        Buffer subscribe, setState, modify, unsubscribe;
    };
    void WritePass(Messages* out);

    // One send pass as the send thread runs it: waits for the send event at
    // most until the next tick (the tick reports 16 to the masters not
    // subscribed), waits for the owner's pass event, then under the
    // real-time lock empties the lists into the four builders (or, before
    // the server selected a version, offers versions instead) and sends the
    // messages that have entries.
    void SendPass();
    // The tick length (tests shorten it).
    void SetTickMs(uint32_t ms) { mTickMs = ms; }
    const MessageBuilder& Builder(int i) const { return mBuilders[i]; }

    // One whole incoming message.
    void Receive(const Buffer& message);
    void Receive(const uint8_t* data, uint32_t size);

    // Gives the changes of a time queue to the masters bound to it.
    void DeliverQueue(uint32_t hTQ);
    void DeliverBatch();
    bool InBatch() const { return mBatch; }

    // Times the sender was woken; for tests.
    uint32_t Wakes() const { return mWakes; }

    // The number forms, as the messages use them.
    static int32_t ReadSignedNumber(const uint8_t** cursor, const uint8_t* end) {
        return ::ReadSignedNumber(cursor, end);
    }
    static uint64_t ReadLongNumber(const uint8_t** cursor, const uint8_t* end) { return ::ReadLongNumber(cursor, end); }
    static uint32_t LongNumberSize(uint8_t first) { return ::LongNumberSize(first); }

protected:
    // Wakes the send thread.
    virtual void WakeSender() {
        ++mWakes;
        pl::SetEvent(mSendEvent);
    }
    // Sends one message through the connection end (time-out -1, result
    // not examined).
    virtual void SendMessage(const uint8_t* data, uint32_t size);

private:
    // Empties both lists into the four messages (subscribe, set-state,
    // modify, unsubscribe), adding to their counts.
    void DrainLists(Buffer* const messages[4], uint16_t* const counts[4]);
    friend class RealTimeConnSendThread;
    // After a pass's messages are sent: the owner's flushed event when no
    // write is in flight, then its pass event (OpenPass).
    void PassDone();
    // Sets the owner's pass event unless a write block is open.
    void OpenPass();
    // The writes a pass drained are no longer in flight (under the
    // real-time lock).
    void SettleDrainedWrites();
    // Applies the state's socket settings.
    void ApplyAttributes();
    int32_t SetAttribute(const char16_t* name, const VarData& value);
    int32_t SetNumberAttribute(const char16_t* name, uint32_t n);
    void ReceiveEntries(uint8_t id, const uint8_t* p, const uint8_t* end, uint32_t count);
    void ApplyEntry(uint8_t id, const uint8_t* p, const uint8_t* end);

    std::u16string mComputer, mProcess, mService;
    QuillonRealTimeState* mStateHolder;
    bool mHoldsState = false;
    RealTimePassGate* mGate;
    // Counted writes this pass took from the modify list: in flight until
    // the pass has sent them (under the real-time lock).
    int32_t mDrainedWrites = 0;
    int32_t mRefs = 1;
    IQuillonSocket* mSocket = nullptr;
    RealTimeConnSendThread* mSendThread = nullptr;
    bool mStopThread = false;
    pl::HANDLE mRunEvent = nullptr;
    pl::HANDLE mSendEvent = nullptr;
    int32_t mState = 10;
    uint32_t mStatusFlags = 0;
    int32_t mLastStatusTime = 0;
    bool mAttributesDue = true;
    uint32_t mTickMs = kRtTickMs;
    uint32_t mTickRemaining = 0;
    MessageBuilder mBuilders[4] = {MessageBuilder(RTMSG_SUBSCRIBE), MessageBuilder(RTMSG_SET_STATE),
                                   MessageBuilder(RTMSG_MODIFY), MessageBuilder(RTMSG_UNSUBSCRIBE)};
    int32_t mUses = 0;
    bool mClosing = false;
    bool mConnected = false;
    uint16_t mVersion = 1;
    bool mVersionAgreed = false;
    uint32_t mNextHandle = 0;
    std::map<uint32_t, PointMaster*> mPoints;
    std::map<uint32_t, RealTimeTQ*> mQueues;
    PendingList mModify, mWork;
    HandleWaitSet mWaits;
    bool mBatch = false;
    std::vector<uint32_t> mBatchList;
    uint32_t mWakes = 0;
};
