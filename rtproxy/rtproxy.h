// RT proxy client transport: every proxied call of the engine becomes a
// request that is queued, batched to the host-side proxy through the channel,
// matched with its reply and completed by waking the calling thread.
//
// A proxied call (after its own local checks):
//
//     MyRequest r(...);          // derived from RTProxyRequest, on the stack
//     RTProxyCall(r);            // submit, wait for the reply or local answer
//     return r.mResult;          // initial values stand when nothing came
//
// Start-up is RTProxyStart (once per process, through ProxyInit); RTProxyStop
// ends the threads in order (process exit, tests). RTProxyQuit, when the
// engine is asked to quit, makes every wait of a proxied call end: at once
// while no host side is connected, else once the host side has answered
// nothing for the quit grace.
#pragma once

#include <atomic>

#include "platform/win32.h"
#include "qxtypes.h"
#include "rtproxy/rtproxychannel.h"
#include "rtproxy/rtproxysocktable.h"

// Request type codes: (group << 16) | function.
constexpr uInt32 RTProxyType(uInt32 group, uInt32 function) {
    return group << 16 | function;
}
constexpr uInt32 kRTProxyNoPayload = 0x80000000u; // reply type bit: no payload follows

constexpr int32 kRTProxySubmitCapacity = 128; // submission ring, wake slots, in-flight list
// Pending and sent rings hold every request that can be live at once (one per
// wake slot), so no accepted request is ever dropped; a batch still carries
// at most kRTProxyBatchLimit.
constexpr int32 kRTProxyQueueCapacity = 128;
constexpr int32 kRTProxyBatchLimit = 10;
constexpr int32 kRTProxyWakeSlots = 128;
constexpr uInt32 kRTProxyVersionMajor = 2;
constexpr uInt32 kRTProxyVersionMinor = 2;
constexpr int32 kRTProxyHeartbeatMs = 3000;
// After a quit request: how long callers may wait with no answer from a
// connected host side before every call is answered "connection down".
constexpr int32 kRTProxyQuitGraceMs = 5000;
constexpr int32 kRTProxyThreadPriority = 5;
constexpr int32 kRTProxyStopWaitMs = 30000;

// The base of every request. Lives on the calling thread's stack for the
// duration of the call.
class RTProxyRequest {
public:
    explicit RTProxyRequest(uInt32 type) : mSlot(-1), mType(type), mId(0) {}
    virtual ~RTProxyRequest() = default;
    RTProxyRequest(const RTProxyRequest&) = delete;
    RTProxyRequest& operator=(const RTProxyRequest&) = delete;

    // Writes the payload fields with the channel's framed write, passing
    // counter and measureOnly through (a measuring pass sums the lengths).
    virtual void Marshal(RTProxyStream& ch, int32* status, uInt32* counter, uInt8 measureOnly);
    // Reads the reply's payload fields; every length read from the reply is
    // checked against the caller's buffers.
    virtual void Unmarshal(RTProxyStream& ch, int32* status);
    // Only while the connection is down: 1 when the call was answered here.
    virtual uInt8 CompleteLocally();
    // When the wake pass takes the request: 1 when a replay written since
    // the call was made has already done what it asks on the host side, so
    // the call was answered here as done: a bind recorded in the socket
    // table before that replay (a second bind would fail), or a close of a
    // socket the replay's reconciliation closed (the number may name another
    // socket there by now). 0 sends it.
    virtual uInt8 CarriedByReplay(const RTProxySocketTable& table);
    // At a reset, for a detached request the last host side may have held,
    // for one submitted before a reset that had begun was over, and for a
    // request that left (mLeft) when the next host side started afresh: 1
    // when it must not go to the next host side (what it names did not
    // outlive the connection) and was answered here as lost; 0 sends it.
    virtual uInt8 LostInReset() { return 0; }
    // Whether a call that was written (mLeft) is held at a reset for the
    // negotiation instead of being answered here as if it had not been: a
    // call whose answer carries what the host side did (bytes received, bytes
    // sent, a connection accepted or made), so that a local answer would
    // lose or double it. Others keep their local answer while the
    // connection is down.
    virtual bool HeldWhenLeft() const { return false; }
    // Whether the host side's answer may name a socket it made for the call
    // (an accept, a socket): while such a call is held at a reset, a number
    // handed out here may be the one the held answer names.
    virtual bool MayOpenASocket() const { return false; }
    // Called once each time the request is written to the channel, just
    // before its fields: what the call changes in the socket table only
    // once it may reach the host side (a connect's socket is no longer
    // replayed) is done here. Runs on the thread that writes the batch,
    // which holds no lock of the table.
    virtual void Leaving() {}
    // A detached request that ends a socket (a close, a shutdown): at a
    // reset it is held back instead, and sent with its id to the next host
    // side when that one kept its session (and with it the socket, which
    // would otherwise stay open there); answered by LostInReset when the
    // host side started afresh.
    virtual bool SentAgainWhenKept() const { return false; }
    // Before a held request is sent again (under the dispatch lock; may
    // take the socket table's lock): whether the number it names still
    // names the socket it was made for. False: answered by LostInReset.
    virtual bool StillNamesItsSocket() { return true; }
    // A waiting request that ends a socket the host side may keep (a close
    // of a connected socket), about to be answered here during a reset (its
    // caller's answer stands): a detached request that does the same, held
    // in its place as the SentAgainWhenKept ones are, so that a host side
    // that kept its session does not keep the socket open. Asked under the
    // socket table's lock, before the answer. Null: nothing to carry.
    virtual RTProxyRequest* DetachedStandIn() { return nullptr; }
    // A detached request (RTProxySubmitDetached) is answered through this,
    // on whichever proxy thread answers it; it owns itself from then on.
    virtual void Answered() {}
    // Whether Answered may run inside a caller's call that read the answer:
    // it takes no lock a caller may hold (else the service thread runs it).
    virtual bool AnswersInline() const { return false; }

    int32 mSlot;
    uInt32 mType;
    uInt32 mId;
    bool mDetached = false;
    // Set once the request was written to the channel (a host side may have
    // run it): at a reset it is never answered here as if it had not, but
    // held for the negotiation and then sent again with its id to a host
    // side that kept its session (which answers it from its reply cache
    // when it ran it), or answered by LostInReset when that one started
    // afresh.
    bool mLeft = false;
    // How many resets the client had begun when the request was submitted,
    // and whether one was under way then (set by Submit): a detached request
    // whose connection a reset ended since is not sent.
    uInt32 mResetMark = 0;
    bool mSubmittedInReset = false;
    // How many host sides that started afresh the client had negotiated
    // with by then (see SentAgainWhenKept).
    uInt32 mFreshMark = 0;
    // Set when the request is answered: kAnsweredSignalled just before its
    // wake slot is signalled, kAnsweredHere when its caller read the answer
    // itself (the slot is then never signalled). A caller that reads replies
    // stops once its own was answered.
    static constexpr uInt8 kAnsweredSignalled = 1;
    static constexpr uInt8 kAnsweredHere = 2;
    std::atomic<uInt8> mAnswered{0};
};

// A ring of request pointers: one producer and one consumer at a time (each
// side under its own lock), the count changed atomically.
class RTProxyRing {
public:
    RTProxyRing() = default;
    ~RTProxyRing();
    RTProxyRing(const RTProxyRing&) = delete;
    RTProxyRing& operator=(const RTProxyRing&) = delete;

    void Init(int32 capacity);
    bool Push(RTProxyRequest* r); // false when full
    // Push for a ring whose every push is made under one lock of the
    // caller's, held now: the producers' own lock adds nothing.
    bool PushSerialised(RTProxyRequest* r);
    RTProxyRequest* Pop(); // null when empty
    int32 Count() const { return mCount.load(std::memory_order_acquire); }
    int32 Capacity() const { return mCapacity; }

private:
    int32 mCapacity = 0;
    std::atomic<int32> mCount{0};
    int32 mHead = 0;
    int32 mTail = 0;
    RTProxyRequest*
        mItems[kRTProxyQueueCapacity > kRTProxySubmitCapacity ? kRTProxyQueueCapacity : kRTProxySubmitCapacity] = {};
    pl::CRITICAL_SECTION mProducer;
    pl::CRITICAL_SECTION mConsumer;
    bool mMade = false;
};

// Parameters of a client; the defaults are the controller's.
struct RTProxyConfig {
    void* window = nullptr; // null: the physical window 0xD0000
    uInt32 windowSize = kRTProxyWindowSize;
    int32 connectTimeoutMs = kRTProxyClientConnectMs; // client connect limit
    int32 heartbeatMs = kRTProxyHeartbeatMs;          // idle batch interval
    // Pause before asking again after a host side refused the negotiation.
    int32 retryPauseMs = kRTProxyClientConnectMs;
    int32 quitGraceMs = kRTProxyQuitGraceMs; // see kRTProxyQuitGraceMs
    // How long RTProxyStop waits for each of the client's threads, for a
    // caller reading replies and for the callers to return.
    int32 stopWaitMs = kRTProxyStopWaitMs;
    // Doorbells: the threads wake each other, and the host side, at once
    // instead of at their next polling pass (qxdoorbell.h). Off: the client
    // polls only, at the same intervals; a host side with doorbells then
    // still answers, seen at the next pass. RTProxySetDefaultDoorbell sets it
    // for a start without a config.
    bool doorbell = true;
    // For tests: run on the service thread (with arg) each time it has taken
    // the read token for a batch that arrived or for a raised connect flag,
    // before it acts on either; null: nothing runs.
    void (*serviceTookToken)(void* arg) = nullptr;
    // For tests: run on a caller or a select (with arg) whose read of a
    // reply batch failed, once it has given the read token back, before it
    // leaves; null: nothing runs.
    void (*readerFailed)(void* arg) = nullptr;
    // For tests: run (with arg) on the thread that negotiates once the
    // socket-table replay has gone to the host side, before the connection
    // counts as up; null: nothing runs.
    void (*replayWritten)(void* arg) = nullptr;
    // For tests: run (with arg) on a waiting call's own thread once it has
    // written a request batch itself and handed it to the host side, before
    // it reads the replies; null: nothing runs.
    void (*callerBatchWritten)(void* arg) = nullptr;
    void* serviceHookArg = nullptr; // the arg of the hooks
};

class RTProxyClient {
public:
    RTProxyClient() = default;
    ~RTProxyClient();
    RTProxyClient(const RTProxyClient&) = delete;
    RTProxyClient& operator=(const RTProxyClient&) = delete;

    RTProxyChannel* Channel() const { return mChannel; }
    RTProxySocketTable& Table() { return mTable; }
    bool Ready() const { return mReady.load(std::memory_order_acquire) != 0; }
    uInt32 ClientSequence() const { return mClientSeq.load(); }
    uInt32 ServerSequence() const { return mServerSeq.load(); }
    int32 Outstanding() const { return mOutstanding.load(); }
    // Requests waiting to be sent (the pending ring).
    int32 Pending() const { return mPending.Count(); }
    // Number of connect-and-negotiate runs that ended with status 0.
    uInt32 Connections() const { return mConnections.load(); }
    // The abort byte is set (stopping, or given up after a quit request):
    // every channel wait ends and nothing more reaches the host side.
    bool Aborted() const { return Abandoned(); }
    // Wake slots lent to requests now (a caller is waiting on each).
    int32 SlotsInUse() const;
    // Number of completed reset procedures.
    uInt32 Resets() const { return mResets.load(); }
    // The reset flag is raised: a reset procedure is due or under way.
    bool Resetting() const { return mReset.load(std::memory_order_acquire) != 0; }
    // Whether the host side kept its session through the last completed
    // negotiation (see "Sessions" in rtproxy.cpp).
    bool SessionKept() const { return mLastKept.load(std::memory_order_acquire) != 0; }
    // Whether a reset holds a call whose answer may name a socket the host
    // side made (MayOpenASocket): no number is handed out here meanwhile
    // (read under the socket table's lock, by CompleteLocally).
    bool NumbersInDoubt() const { return mOpenersHeld.load(std::memory_order_acquire) != 0; }
    // Request batches written by a calling thread rather than the send
    // thread (Expedite).
    uInt32 CallerBatches() const { return mCallerBatches.load(); }
    // Reply batches read by a calling thread rather than the service thread
    // (ReadForCaller).
    uInt32 CallerReads() const { return mCallerReads.load(); }
    // Batches read by a select waiting for readiness (ReadForSelect).
    uInt32 SelectReads() const { return mSelectReads.load(); }
    // This client's run: each start of a client is numbered process-wide
    // (never 0), and the socket numbers its host side hands out are the
    // run's own (see RTProxyExpectRun).
    uInt32 Run() const { return mRun; }

    // Queues a request (lends it a wake slot and an id): 1 when it will be
    // answered. Wait blocks until then and returns the slot. ringWake false:
    // the caller runs Expedite next instead of waking the wake thread.
    uInt8 Submit(RTProxyRequest* request, bool ringWake = true);
    void Wait(RTProxyRequest& request);
    // The calling thread reads reply batches itself, while nobody else
    // does, until its own request is answered (see "Replies" in
    // rtproxy.cpp); returns at once when it may not. Wait follows.
    void ReadForCaller(RTProxyRequest& request);
    // A select waiting for readiness (RTProxyTableWait): one wait step of at
    // most ms, in which the waiting thread reads a batch that has arrived
    // itself when nobody else does (see "Readiness" in rtproxy.cpp). False
    // when it may not: the caller waits for the table's doorbell instead.
    bool ReadForSelect(uInt32 tableTicket, int32 ms);
    // The abort byte a wait for the socket table's lock watches on the
    // calling thread (RTProxySocketTable::Lock): the client's own on its
    // wake, service and send threads (a local answer while the connection
    // is down takes the lock there) and on a caller reading a reply batch
    // (replies update the table), none elsewhere.
    const std::atomic<uInt8>* TableLockAbort() const;

private:
    friend bool RTProxyStart(const RTProxyConfig* config);
    friend void RTProxyStop();
    friend void RTProxyQuit();
    friend struct RTProxyThreads;
    friend struct RTProxyCallers;
    friend bool RTProxyCall(RTProxyRequest& request);
    friend bool RTProxySubmitDetached(RTProxyRequest* request);

    bool Init(const RTProxyConfig& config);
    // A quit was requested: gives up at once when no host side is
    // connected; the wake thread watches the quit grace otherwise.
    void Quit();
    // Ends every channel wait; the service thread then answers everything.
    void GiveUp();
    void WatchQuit();
    void ConnectAndNegotiate(int32* status);
    void Negotiate(int32* status);
    // Ends a message written to ring B: hands the ring to the host side,
    // unless the abort byte cut the message short.
    void EndMessage(int32* status);
    // Ends the reading of a message from ring A: hands the ring back to the
    // host side, unless the abort byte cut the reading short (the ring then
    // stays ours, status 2). False when it was cut short.
    bool EndReply(int32* status);
    // The abort byte is set, so that a channel wait, read or write may have
    // been cut short without a status: sets status 2 when it was 0 and
    // returns true. Values read since are not data.
    bool CutShort(int32* status);
    void WakeLoop();
    // One pass of the wake thread: moves the submitted requests to the
    // pending ring (or answers them); 1 when one was queued, else 0. Takes
    // the dispatch lock, or only tries to (tryOnly): -1 when it is busy.
    int32 DispatchSubmitted(bool tryOnly);
    // The calling thread does the wake and send threads' work for the
    // request it just submitted when that costs no wait; otherwise it rings
    // them. See "Hand-overs" in rtproxy.cpp.
    void Expedite();
    // On a waiting call's own thread in Expedite: counts it as the reading
    // caller when it may read and no other caller does (see "Replies" in
    // rtproxy.cpp); ReadForCaller goes on from there.
    void CountCallerAsReader();
    // Under the dispatch lock, for a request met while the channel is down:
    // its CompleteLocally, asked under the socket table's lock while no
    // replay has been written since the connection went down (what the call
    // records then travels with the next one). Once the negotiation under
    // way has written its replay, the request waits for that connection
    // instead: answered here, what it does would never reach the host side.
    bool AnswerWhileDown(RTProxyRequest* r);
    // A negotiation failed: the table's replay no longer counts (the host
    // side may not have read it), and the requests queued for that
    // connection that can be answered while down are answered.
    void NegotiationFailed();
    // The requests the next batch carries: pending, within the outstanding
    // limit and the batch limit.
    int32 BatchSize();
    // Writes one request batch of batch requests from the pending ring.
    // Under the write lock.
    void WriteBatch(int32 batch, int32* status);
    void SendLoop();
    void ServiceLoop();
    // Reads one reply batch and answers its requests. Under the read token.
    void ReadReplyBatch(int32* status);
    // Under the read token, after ReadReplyBatch: raises the reset flag when
    // the batch failed (and the client was not abandoned); true then.
    bool RaiseResetForFailedBatch(int32 status);
    // The read token: held by whoever reads ring A or touches the in-flight
    // list (the service thread, or a caller in ReadForCaller).
    bool TryTakeReadToken() {
        uInt8 expected = 0;
        return mReadToken.compare_exchange_strong(expected, 1, std::memory_order_acq_rel);
    }
    // Waits for the token at most limitMs (-1: without limit); a caller
    // holding it gives it back within one batch (every wait of a batch ends
    // on the abort byte).
    bool TakeReadToken(int32 limitMs);
    void ReleaseReadToken() { mReadToken.store(0, std::memory_order_release); }
    // Takes the token for a batch seen waiting on ring A (or, orReset, for a
    // raised connect flag). False when another reader holds the token, or
    // took the batch itself between the look and the take: a begin read
    // would then wait for the next batch, which may be a heartbeat away,
    // with every answer the reader owes waiting behind it.
    bool TakeReadTokenForBatch(bool orReset);
    // A caller may read replies now: the service thread runs, the doorbells
    // are on, the connection is up and no reset is under way.
    bool CallerMayRead();
    void ResetProcedure(int32* status);
    // A detached request submitted before a reset that has begun since (or
    // was under way then) was over: what it names may belong to another
    // connection of the next host side.
    bool FromBeforeReset(const RTProxyRequest* r) const;
    // Under the dispatch lock: no host side that started afresh was
    // negotiated with since r was submitted.
    bool NoFreshSessionSince(const RTProxyRequest* r) const;
    // Under the dispatch lock: keeps r back until the reset's negotiation.
    void Hold(RTProxyRequest* r);
    // Under the dispatch lock, during a reset: holds standIn in the place of
    // the waiting request r, under r's id, with a wake slot of its own.
    // False (standIn untouched) when no slot is free.
    bool HoldStandIn(const RTProxyRequest* r, RTProxyRequest* standIn);
    // Under the submission lock: lends the lowest free wake slot (reset
    // first for a request its caller waits on), -1 when all are lent.
    int32 LendSlot(bool waited);
    // Under the dispatch lock, once the reset's negotiation succeeded: the
    // held requests go to the host side that kept its session (in the order
    // they were issued, among the pending ones), or are answered as lost.
    void ReleaseHeld();
    void SignalRequest(RTProxyRequest* r);
    void MoveSentToList();
    bool ListAppend(RTProxyRequest* r);
    // Answers every request the client still holds with its initial values
    // and refuses new ones: for good (permanent: stop, quit) or until a
    // negotiation succeeds again (a host side that refused it).
    void AnswerAll(bool permanent);
    // A negotiation succeeded after a refusal: calls are accepted again.
    void AcceptAgain();
    // Waits the retry pause (in steps, ends when abandoned).
    void PauseBeforeRetry();
    // Waits for a ring of bell after ticket, at most ms (sleeps ms when the
    // doorbells are off).
    static void Pause(const QxLocalDoorbell& bell, uInt32 ticket, int32 ms);
    // Wakes every wait of the threads and the channel (stop, give up).
    void RingAll();
    // Wakes the service thread wherever it waits (a reset is due, a
    // detached answer is handed to it).
    void WakeService();
    // Sets the reset flag and wakes the service thread, which resets.
    void RaiseReset();
    // A reader (ReadForCaller, ReadForSelect) has left: wakes whoever must
    // read a batch that waits, or the service thread when it waits for the
    // last reader to leave.
    void ReaderLeft();
    bool Stopping() const { return mStop.load(std::memory_order_acquire) != 0; }
    // Every channel wait ends: stopping, or given up after a quit request.
    bool Abandoned() const { return mAbort.load(std::memory_order_acquire) != 0; }
    // Calls are answered at once with their initial values.
    bool Refusing() const {
        return mFailed.load(std::memory_order_acquire) != 0 || mRefusing.load(std::memory_order_acquire) != 0;
    }

    RTProxyConfig mConfig;
    RTProxyRing mSubmission;
    RTProxyRing mPending;
    RTProxyRing mSent;
    pl::CRITICAL_SECTION mSubmitLock;
    pl::CRITICAL_SECTION mDispatchLock;
    // The write lock: held by whoever writes a request batch into the
    // channel (the send thread, or a caller, see Expedite).
    pl::CRITICAL_SECTION mWriteLock;
    bool mLocksMade = false;
    RTProxyRequest* mInFlight[kRTProxySubmitCapacity] = {};
    int32 mInFlightCount = 0;
    std::atomic<int32> mOutstanding{0};
    std::atomic<uInt8> mReady{0};
    // Set once the host can no longer be reached for good (stop, quit):
    // every request is answered with its initial values.
    std::atomic<uInt8> mFailed{0};
    // Set while the host side refuses the negotiation (another version):
    // requests are answered at once while the service thread keeps asking.
    std::atomic<uInt8> mRefusing{0};
    bool mRetryAfterRefusal = false; // service thread (start-up before it)
    std::atomic<uInt32> mClientSeq{0};
    std::atomic<uInt32> mServerSeq{0};
    std::atomic<uInt8> mReset{0};
    // The parked flag as a handshake: the reset procedure announces a new
    // epoch, the parked send thread echoes it, so a park of an earlier reset
    // is never mistaken for the current one.
    std::atomic<uInt32> mResetEpoch{0};
    std::atomic<uInt32> mParkedEpoch{0};
    std::atomic<uInt8> mStop{0};   // the threads end
    std::atomic<uInt8> mAbort{0};  // the abort byte of every channel operation
    std::atomic<uInt8> mGaveUp{0}; // the give-up was traced (once, before mAbort is set)
    std::atomic<uInt8> mQuit{0};
    std::atomic<pl::DWORD> mQuitTick{0};
    std::atomic<pl::DWORD> mLastAnswerTick{0}; // last reply that woke a caller
    pl::DWORD mLastHeartbeat = 0;
    pl::HANDLE mWake[kRTProxyWakeSlots] = {};
    std::atomic<uInt8> mWakeInUse[kRTProxyWakeSlots] = {};
    // Whether the slot's event was set since its last reset: raised just
    // before the set, so a waiter that woke has seen it raised. Most calls
    // read their answer themselves and never set the event; the next caller
    // on the slot then need not reset it.
    std::atomic<uInt8> mWakeSet[kRTProxyWakeSlots] = {};
    RTProxyChannel* mChannel = nullptr;
    // Each rung after a change its threads wait for (then they look again):
    //   wake bell    - a request was submitted (wake thread's 3 ms pass);
    //   send bell    - pending requests, room for more, the reset flag
    //                  raised or lowered (send thread's 3 ms idle and 10 ms
    //                  parked waits);
    //   service bell - the send thread parked (reset procedure's 10 ms
    //                  waits).
    // Stop and give-up ring them all.
    QxLocalDoorbell mWakeBell;
    QxLocalDoorbell mSendBell;
    QxLocalDoorbell mServiceBell;
    RTProxySocketTable mTable;
    pl::HANDLE mThreads[3] = {};
    // The stop's hold on the client and one for each of its threads that
    // runs: a thread that outlives the stop's wait frees the client when it
    // ends, as the last to let go (RTProxyThreads::Ended).
    std::atomic<int32> mHolds{1};
    // The client was left behind by a stop and none of its threads runs
    // any more: the next start frees it once nothing holds it (under the
    // start lock).
    bool mThreadsGone = false;
    // Callers that use this client (inside RTProxyCall, a table lock, a
    // select's wait step...): the stop, or whoever frees the client after
    // it, waits for them alone, not for callers of another client or of
    // none.
    std::atomic<int32> mCallers{0};
    std::atomic<uInt32> mConnections{0};
    std::atomic<uInt32> mResets{0};
    uInt32 mRun = 0; // set once by RTProxyStart, before the client is published
    std::atomic<uInt32> mCallerBatches{0};
    std::atomic<uInt32> mCallerReads{0};
    std::atomic<uInt32> mSelectReads{0};
    std::atomic<uInt8> mReadToken{0};
    // 1 while a caller is inside ReadForCaller (one at a time): the service
    // thread leaves the replies to it (see "Replies" in rtproxy.cpp).
    std::atomic<int32> mCallerReaders{0};
    // Selects inside a wait step that reads batches (ReadForSelect): the
    // service thread leaves ring A to them as to a reading caller.
    std::atomic<int32> mSelectReaders{0};
    std::atomic<uInt8> mServiceRunning{0};
    // Sessions (see "Sessions" in rtproxy.cpp). mSessionKept: the
    // negotiations of the current reset all found the host side's session
    // kept (service thread). mLastKept: the outcome of the last completed
    // reset (or start).
    bool mSessionKept = true;
    std::atomic<uInt8> mLastKept{0};
    // Under the dispatch lock: requests held back from the sweep of a reset
    // until its negotiation (mHolding). mFreshSessions: how many resets
    // found a host side that started afresh (changed under the dispatch
    // lock; Submit reads it).
    bool mHolding = false;
    RTProxyRequest* mHeld[kRTProxyWakeSlots] = {};
    int32 mHeldCount = 0;
    std::atomic<uInt32> mFreshSessions{0};
    // Held calls that may name a socket the host side made (NumbersInDoubt):
    // set by the reset's sweep, cleared once they are sent again or answered.
    std::atomic<int32> mOpenersHeld{0};
    // Detached requests a caller's read answered: their Answered runs on
    // the service thread, never inside another caller's call.
    RTProxyRing mDeferred;
};

// The doorbell setting (RTProxyConfig::doorbell) of a start without a config
// (ProxyInit); on unless set. For the program's settings.
void RTProxySetDefaultDoorbell(bool on);
// Creates and starts the client once (connects and negotiates on the calling
// thread, then starts the wake, service and send threads). config null: the
// defaults. True when a client exists afterwards. False, traced, while a
// stopped client is still in use (its thread has not ended): a second client
// would share the window with it.
bool RTProxyStart(const RTProxyConfig* config = nullptr);
// Queues a request: 1 when it holds a wake slot and will be answered.
uInt8 RTProxySubmit(RTProxyRequest* request);
// Submits the request and waits for its answer; false when it could not be
// submitted (its initial values stand).
bool RTProxyCall(RTProxyRequest& request);
// Submits a heap request that nobody waits for: its Answered runs exactly
// once when the host answers, or with its initial values when the client
// stops or gives up. False when it could not be submitted (the caller keeps
// it). Each holds a wake slot until answered: callers bound how many they
// keep in flight.
bool RTProxySubmitDetached(RTProxyRequest* request);
// Ends the threads, answers every request still held with its initial
// values, waits for their callers and destroys the client. Afterwards
// RTProxyStart may start a new client (and a quit request is forgotten).
// A thread that does not end within the stop's wait keeps the client: it
// frees it when it ends, and no client is started meanwhile.
void RTProxyStop();
// The engine is asked to quit (any thread, also before the client exists):
// no call waits any longer for a host side that is not connected (the first
// connect of RTProxyStart ends too), and once a connected host side has
// answered nothing for the quit grace, every call is answered with its
// initial values ("connection down", 10050). Calls made afterwards while no
// host side is connected fail at once.
void RTProxyQuit();
// The client, or null.
RTProxyClient* RTProxyGetClient();
// The run of the client now in place (RTProxyClient::Run), 0 when none.
uInt32 RTProxyRun();
// The calling thread's proxied calls are made for run (0: for whichever
// client is in place) until it names another: a socket number is the run's
// that handed it out, and the next run hands the same small numbers out
// again. While another run (or none) is in place, such a call fails as it
// does without a client (its initial values: -1 and 10050, WSAENETDOWN),
// touches no socket table and reaches no host side. The check is made on
// the client that would carry the call, so a stop and start between the
// thread's look at the run and its call cannot let the call through.
// Returns the run expected before.
uInt32 RTProxyExpectRun(uInt32 run);
// The client the calling thread's calls go to: RTProxyGetClient, or null
// when the thread expects another run.
RTProxyClient* RTProxyGetCallerClient();
// RTProxyGetCallerClient, counted as a caller of the client it returns
// until RTProxyLeaveCaller is given that client (one leave for each enter;
// null: nothing was counted): RTProxyStop does not free the client
// meanwhile. A thread counted must not wait for RTProxyStop.
RTProxyClient* RTProxyEnterCaller();
void RTProxyLeaveCaller(RTProxyClient* client);
// The socket table's doorbell: rung after every reply batch (its state lists
// and replies update the readiness flags) and after a reset clears them.
// select takes a ticket before it looks at the flags, then waits for a ring
// at most ms (sleeps ms while the client's doorbells are off or there is no
// client). While it waits it reads a batch that arrives itself when no one
// else does, so that a socket becoming ready reaches it without the service
// thread in between.
uInt32 RTProxyTableTicket();
void RTProxyTableWait(uInt32 ticket, int32 ms);
// Rings the socket table's doorbell without a change of the flags: a select
// waiting on it looks again at once (RTProxySelectWake).
void RTProxyTableRing();
// Takes the client's socket-table lock: 1 when taken; 0 with the trace
// "LOCAL: Failed to lock socket manager" when there is no client. Until the
// matching unlock on the same thread the holder counts as a caller of that
// client: a stop waits for it before freeing the client. An unlock by a
// thread that holds nothing does nothing.
uInt8 RTProxyLockSocketTable();
void RTProxyUnlockSocketTable();
