// RT proxy client transport.
//
// Owns the one RTProxyClient of the process: its rings of requests, its 128
// wake slots, the channel "LOCAL" and the socket table, and its three threads.
// Proxied calls (socket, host-file, print and configuration requests) reach it
// through RTProxyCall; it talks to the host side only through the channel.
//
// A request's road:
//
//   caller --RTProxySubmit--> submission ring --wake thread--> pending ring
//          (channel down and the class answers locally: woken at once)
//   pending ring --send thread, batches of <= 10--> channel, sent ring
//   sent ring --service thread--> in-flight list --reply--> caller woken
//   reset: sent, pending and in-flight requests go back to the pending ring
//          (or are answered locally) and are sent again with the same ids
//
// Connection states:
//
//   up --non-zero status (send or service thread)--> resetting
//   resetting --send thread parked; reconnect + negotiate ok--> up
//   resetting --connect fails--> down (retry every connect limit)
//   resetting --version mismatch--> refusing (every call answers 10050; asks
//             again after the retry pause) --negotiation ok--> up
//   any --quit requested while not up, or no answer for the quit grace-->
//             given up (channel waits aborted; every call answers 10050)
//   any --RTProxyStop--> stopped
//
// Locks and their nesting (no others are held together):
//   1. The submission lock encloses the submission ring's producer lock.
//   2. The dispatch lock (wake thread per pass; reset procedure while it
//      clears the readiness flags) encloses, one after the other, the
//      submission ring's consumer lock, the socket table lock (taken by
//      CompleteLocally), the submission lock (a wake slot lent to a
//      stand-in, see "Sessions") and the pending ring's producer lock.
//   3. Ring counts, the outstanding count and the flags are atomics.
//
// Threads: whoever holds the write lock is the channel's only writer (the
// send thread, or a caller, see "Hand-overs"), whoever holds the read token
// its only reader and the owner of the in-flight list (the service thread,
// or a caller, see "Replies"); the service thread runs the reset procedure,
// under the read token, only after the send thread has parked.
//
// Waits: the threads' polling passes (wake 3 ms, send 3 ms idle and 10 ms
// parked, reset 10 ms for the park) each wait for a doorbell (qxdoorbell.h)
// bounded by that interval, so a change wakes the thread at once and the
// intervals, the heartbeat and the reset order stay as they are: a waiter
// takes its ticket before it looks, a ringer rings after its change. select's
// 1 ms look at the socket table waits likewise for the table's doorbell,
// rung after every reply batch and reset.
//
// Hand-overs. A proxied call would otherwise wake three threads before its
// request reaches the host side: the wake thread, then the send thread. The
// calling thread does their work itself when that costs no wait (Expedite):
// right after its submission it tries the dispatch lock and runs the wake
// thread's pass, then tries the write lock and, when ring B is free and no
// reset is under way, writes the batch of pending requests. What goes over
// the wire is the batch the send thread would have written (same sequence
// numbers, records and limits); only the thread that writes it differs, so
// the host side cannot tell. When either lock is busy the thread that holds
// it is rung as before; the wake and send threads keep their passes,
// intervals and heartbeat. The send thread takes the write lock for every
// batch, the reset procedure takes it once after the send thread has
// parked (no caller is then half-way through a batch, and none starts one
// while the reset flag is up), and AnswerAll drains the rings under it.
//
// Replies. Likewise, a reply would wake two threads on its way back: the
// service thread, which reads the batch, then the caller. A caller that has
// submitted its request reads reply batches itself while nobody else does
// (ReadForCaller): one caller at a time, under the read token, the batch the
// service thread would have read, answering every request in it. A caller
// counts itself as that reader early, just before it hands over a batch it
// wrote or rings the thread that is to send its request, so that a reply
// back before it starts to look is still its own; and the service thread,
// finding that a reader came in between its look at ring A and its take of
// the token, leaves the batch to that reader and rings it. While a caller
// reads, the service thread leaves ring A to it and waits on its own
// doorbell (at most 1 ms, the ring wait's own interval), so that the reply
// batch wakes the caller alone (each sleeper woken costs the host side's
// writer a system call on the reply's way). It is rung when it has to read:
// by a reader leaving with a batch untaken or, when no other reader is left,
// with replies still due, and by a thread other than a waiting caller that
// writes a batch while no reader is there (each side looks after its own
// change, so one of them sees the other's). It always waits outside the
// token, so it never holds a caller off while idle. The channel
// rings a side's doorbell only when a ring is handed to it, so neither is
// woken when ring A goes back to the host; a thread that read a batch rings
// this side's doorbell itself when other readers wait (it may have answered
// their call or changed the table). The caller stops once its own request
// is answered, at a reset, when the connection is down or given up, and
// after a few waits without a batch (a late answer, such as a blocking
// receive's, is then read by the service thread and the caller sleeps on its
// wake slot); leaving, it rings the service thread as said above, or when
// a reset is due. A detached request answered in a caller's
// batch is handed to the service thread, so its Answered never runs inside
// another caller's call. Without doorbells only the service thread reads, as
// before.
//
// Readiness. A socket becoming ready on the host arrives as a batch whose
// state lists a select is waiting for; the service thread would read it and
// ring the table's doorbell, waking the select: two wake-ups. Instead a
// select's wait step (ReadForSelect) waits for ring A's doorbell and reads
// a batch that has arrived itself, under the read token, like a reading
// caller: only while no caller reads (a caller's own reply stays its own),
// never during a reset, and answering every request in the batch (detached
// ones go to the service thread). Meanwhile the service thread leaves ring
// A to it as to a reading caller (and is rung the same way); each
// step lasts at most select's own 1 ms, so the interval stays the fallback.
//
// Sessions. A host side that keeps its session across a transport reset
// keeps its sockets too: connected ones the engine goes on using, and those
// a close or shutdown nobody waits for (RTProxySubmitDetached) was to end
// when the reset lost it. The negotiation tells which: a host side that
// starts afresh (a restart) answers server sequence number 0, one that kept
// its session never does, and within one session the number never goes
// back from the last batch read. At a reset such a close or shutdown (in
// flight, pending, or submitted before the reset is over) is held back
// (Hold); once the negotiation succeeded it goes to the host side that kept
// its session, among the pending requests in the order they were issued and
// with its own id (a host side that ran it before the reset answers it
// again without running it twice), unless the number it names was handed to
// another socket meanwhile (StillNamesItsSocket); after a fresh start it is
// answered here as ended with its connection (LostInReset), as are the
// detached accepts, receives and sends ahead (held and sent again as a
// close is). A call its caller waits for that was written before the reset
// (mLeft) and whose answer carries what the host side did (a receive's
// bytes, a send's count, an accepted or made connection: HeldWhenLeft) is
// never answered here as if it had not left, whatever its socket's mode:
// it is held in the same way and sent again with its id (a host side that
// ran it answers from its reply cache), or answered by LostInReset (its
// connection was reset) when the host side started afresh. Only calls that
// never left get the local answers of a connection that is down. A close its
// caller waits for that a reset answers here (in flight, pending, or made
// while the connection is down) leaves a detached stand-in of itself
// (DetachedStandIn) with its id and a wake slot of its own, held and sent
// as those are, when its socket is one the host side keeps (connected):
// its caller is answered at once all the same.
//
// Local answers and the replay. While the connection is down a call whose
// class can answer it is answered here (a socket gets a local number, a bind
// or an option is only recorded), and the socket table's replay brings what
// was recorded to the host side with the next negotiation. That holds only
// for what the table held when the replay was written: the decision is made
// under the table's lock (AnswerWhileDown), and once the negotiation under
// way has written its replay a call waits for that connection instead,
// until a failed negotiation makes local answers good again
// (NegotiationFailed). A bind recorded before a replay but taken by the
// wake pass only after it was carried by that replay and is answered as
// done (CarriedByReplay): the host side has bound the socket already, and
// no request of a socket reaches the host side before its replay has.
//
// Capacity and recovery. The pending and sent rings hold 128 requests, one
// per wake slot, so every request that can be live fits and none is dropped
// however many callers queue at once. A failed version negotiation marks
// the client not ready and answers every held request at once with its
// initial values (10050): no caller waits for a host side that cannot serve
// it. The service thread keeps negotiating in the background (after a failed
// first negotiation too, which starts the threads all the same), so a host
// side that recovers or is restarted is used again without restarting the
// engine. RTProxyStop ends the threads in order, and a quit request
// (RTProxyQuit) ends every wait, so shutdown never hangs on a silent host.

#include "rtproxy/rtproxy.h"

#include <algorithm>
#include <chrono>
#include <mutex>
#include <new>

#include "platform/clock.h"
#include "platform/physmem.h"
#include "platform/sync.h"
#include "platform/threads.h"
#include "rtproxy/rtproxysock.h"

namespace {

// Constant-initialised: no static constructor.
std::atomic<RTProxyClient*> gClient{nullptr};
std::atomic<uInt32> gRequestId{0};
// Callers count themselves on the client they use (RTProxyClient::mCallers),
// and whoever frees a client waits for its own callers alone. Between a
// caller's look at gClient and its count the client must not be freed: the
// caller takes that step counted in one of two entry counts, the one the
// entry turn names, and RTProxyStop, once it has taken the client off,
// moves the turn on and waits for the other count to empty (callers coming
// meanwhile use the new one, so a stream of them cannot keep it waiting). A
// caller that sees the turn move while it counts itself tries again.
std::atomic<uInt32> gEntryTurn{0};
std::atomic<int32> gEntering[2] = {};
std::mutex gStartLock;
// A stopped client that could not be freed yet: a thread of it outlived the
// stop's wait (it frees the client when it ends), or a caller still held it
// (the next start frees it). No other client is started on the window
// meanwhile. Under gStartLock.
RTProxyClient* gLeftBehind = nullptr;
// A quit was requested; cleared by RTProxyStop.
std::atomic<uInt8> gQuit{0};
std::atomic<bool> gDefaultDoorbell{true};
// The socket table's doorbell (RTProxyTableTicket): process-wide words, so
// that a select waiting on them never outlives them; on while the running
// client has its doorbells on.
uInt32 gTableBellWords[2] = {};
std::atomic<bool> gTableBellOn{false};

// The client whose wake, service or send thread this is (null on any other
// thread): its waits for the socket table's lock end at the client's abort.
thread_local const RTProxyClient* tOwnThreadOf = nullptr;
// Set while this thread reads replies for its own call (ReadForCaller), and
// that call's request.
thread_local bool tCallerReading = false;
thread_local RTProxyRequest* tOwnRequest = nullptr;
// Set while a waiting call's own thread writes its batch (Expedite): it
// reads the replies next itself, or another reader is inside its wait.
thread_local bool tCallerReadsNext = false;
// Set once that thread has counted itself as the reading caller before it
// handed its request on (CountCallerAsReader); ReadForCaller takes it from
// there.
thread_local bool tCallerCounted = false;
// The run this thread's calls are made for (0: any; RTProxyExpectRun), and
// the last run numbered.
thread_local uInt32 tExpectedRun = 0;
std::atomic<uInt32> gLastRun{0};

// A caller reading replies gives up after this many waits that brought no
// batch (each at most 1 ms): a call the host answers late (a blocking
// receive) then sleeps on its wake slot instead of polling.
constexpr int32 kRTProxyCallerIdleWaits = 10;

QxDoorbell TableBell() {
    return QxDoorbell(gTableBellWords, false, gTableBellOn.load(std::memory_order_acquire));
}

// Milliseconds from then to now (tick counts wrap).
pl::DWORD Since(pl::DWORD then) {
    return pl::GetTickCount() - then;
}

// Whether a client carries this thread's calls (RTProxyExpectRun). The run
// is the client's from its start on: whichever client a load finds, the
// comparison is with the one that would carry the call.
bool CarriesThisThreadsCalls(const RTProxyClient* client) {
    return tExpectedRun == 0 || client->Run() == tExpectedRun;
}

} // namespace

// ---- RTProxyRequest ---------------------------------------------------------

void RTProxyRequest::Marshal(RTProxyStream&, int32*, uInt32*, uInt8) {}

void RTProxyRequest::Unmarshal(RTProxyStream&, int32*) {}

uInt8 RTProxyRequest::CompleteLocally() {
    return 0;
}

uInt8 RTProxyRequest::CarriedByReplay(const RTProxySocketTable&) {
    return 0;
}

// ---- RTProxyRing ------------------------------------------------------------

RTProxyRing::~RTProxyRing() {
    if (mMade) {
        pl::DeleteCriticalSection(&mProducer);
        pl::DeleteCriticalSection(&mConsumer);
    }
}

void RTProxyRing::Init(int32 capacity) {
    if (mMade) return;
    mCapacity = capacity;
    pl::InitializeCriticalSection(&mProducer);
    pl::InitializeCriticalSection(&mConsumer);
    mMade = true;
}

bool RTProxyRing::Push(RTProxyRequest* r) {
    pl::EnterCriticalSection(&mProducer);
    const bool stored = PushSerialised(r);
    pl::LeaveCriticalSection(&mProducer);
    return stored;
}

bool RTProxyRing::PushSerialised(RTProxyRequest* r) {
    bool stored = mCount.load(std::memory_order_acquire) < mCapacity;
    if (stored) {
        mItems[mTail] = r;
        mTail = (mTail + 1) % mCapacity;
        mCount.fetch_add(1, std::memory_order_acq_rel); // publishes the slot to the consumer
    }
    return stored;
}

RTProxyRequest* RTProxyRing::Pop() {
    // An empty ring is told without the consumers' lock: the count rises only
    // once a slot is written, so a pop that sees none comes before any push
    // under way, as if it had taken the lock first. Most pops of a request's
    // round find their ring empty.
    if (mCount.load(std::memory_order_acquire) == 0) return nullptr;
    pl::EnterCriticalSection(&mConsumer);
    RTProxyRequest* r = nullptr;
    if (mCount.load(std::memory_order_acquire) > 0) {
        r = mItems[mHead];
        mHead = (mHead + 1) % mCapacity;
        mCount.fetch_sub(1, std::memory_order_acq_rel); // frees the slot for the producer
    }
    pl::LeaveCriticalSection(&mConsumer);
    return r;
}

// ---- Callers ----------------------------------------------------------------

struct RTProxyCallers {
    // The client in place, counted as used by this caller (null, nothing
    // counted, when there is none or, with forThisRun, when it does not
    // carry this thread's calls). Each client returned is given back with
    // Leave.
    static RTProxyClient* Enter(bool forThisRun) {
        uInt32 turn = 0;
        for (;;) {
            turn = gEntryTurn.load();
            gEntering[turn & 1].fetch_add(1);
            if (gEntryTurn.load() == turn) break;
            gEntering[turn & 1].fetch_sub(1);
        }
        RTProxyClient* client = gClient.load();
        if (client && forThisRun && !CarriesThisThreadsCalls(client)) client = nullptr;
        if (client) client->mCallers.fetch_add(1);
        gEntering[turn & 1].fetch_sub(1);
        return client;
    }
    static void Leave(RTProxyClient* client) {
        if (client) client->mCallers.fetch_sub(1);
    }
    // After gClient no longer names a client (under gStartLock): waits
    // until every caller that may have seen it has counted itself on it.
    // Nobody waits inside that step, so this is short.
    static void WaitForEntries() {
        const uInt32 turn = gEntryTurn.fetch_add(1);
        while (gEntering[turn & 1].load() > 0)
            pl::Sleep(0);
    }
};

// ---- Threads ----------------------------------------------------------------

struct RTProxyThreads {
    static pl::DWORD Wake(pl::LPVOID p) {
        pl::SetThreadPriority(pl::GetCurrentThread(), kRTProxyThreadPriority);
        tOwnThreadOf = static_cast<RTProxyClient*>(p);
        static_cast<RTProxyClient*>(p)->WakeLoop();
        Ended(static_cast<RTProxyClient*>(p));
        return 0;
    }
    static pl::DWORD Service(pl::LPVOID p) {
        pl::SetThreadPriority(pl::GetCurrentThread(), kRTProxyThreadPriority);
        tOwnThreadOf = static_cast<RTProxyClient*>(p);
        static_cast<RTProxyClient*>(p)->ServiceLoop();
        Ended(static_cast<RTProxyClient*>(p));
        return 0;
    }
    static pl::DWORD Send(pl::LPVOID p) {
        pl::SetThreadPriority(pl::GetCurrentThread(), kRTProxyThreadPriority);
        tOwnThreadOf = static_cast<RTProxyClient*>(p);
        static_cast<RTProxyClient*>(p)->SendLoop();
        Ended(static_cast<RTProxyClient*>(p));
        return 0;
    }
    // A thread lets go of its client: the last one out of a client that the
    // stop left behind frees it (nothing touches it afterwards).
    static void Ended(RTProxyClient* client);
    // A stopped client whose threads have ended: answers every request it
    // still holds and frees it once none of its own callers uses it (waits
    // at most waitMs). False, traced, when one still does. Under gStartLock.
    static bool Free(RTProxyClient* client, int32 waitMs);
};

void RTProxyThreads::Ended(RTProxyClient* client) {
    if (client->mHolds.fetch_sub(1, std::memory_order_acq_rel) != 1) return;
    // The stop let go before: it left the client behind.
    std::lock_guard<std::mutex> hold(gStartLock);
    if (Free(client, client->mConfig.stopWaitMs))
        gLeftBehind = nullptr;
    else
        client->mThreadsGone = true;
}

bool RTProxyThreads::Free(RTProxyClient* client, int32 waitMs) {
    // A caller reading replies leaves at the abort byte.
    if (!client->TakeReadToken(waitMs)) {
        ProxyTrace(0, "LOCAL: ERROR: a caller still reads proxy replies\n");
        return false;
    }
    client->AnswerAll(true);
    client->ReleaseReadToken();
    pl::DWORD start = pl::GetTickCount();
    while (client->mCallers.load() > 0) {
        if (Since(start) >= pl::DWORD(waitMs)) {
            ProxyTrace(0, "LOCAL: ERROR: proxy callers did not return\n");
            return false;
        }
        pl::Sleep(1);
    }
    delete client;
    return true;
}

// ---- RTProxyClient ----------------------------------------------------------

RTProxyClient::~RTProxyClient() {
    for (pl::HANDLE& h : mWake)
        if (h) pl::CloseHandle(h);
    if (mLocksMade) {
        pl::DeleteCriticalSection(&mSubmitLock);
        pl::DeleteCriticalSection(&mDispatchLock);
        pl::DeleteCriticalSection(&mWriteLock);
    }
    delete mChannel;
}

bool RTProxyClient::Init(const RTProxyConfig& config) {
    mConfig = config;
    mSubmission.Init(kRTProxySubmitCapacity);
    mPending.Init(kRTProxyQueueCapacity);
    mSent.Init(kRTProxyQueueCapacity);
    mDeferred.Init(kRTProxyWakeSlots);
    pl::InitializeCriticalSection(&mDispatchLock);
    pl::InitializeCriticalSection(&mSubmitLock);
    pl::InitializeCriticalSection(&mWriteLock);
    mLocksMade = true;
    bool eventsMade = true;
    for (int32 i = 0; i < kRTProxyWakeSlots; ++i) {
        mWake[i] = pl::CreateEventA(nullptr, pl::TRUE, pl::FALSE, nullptr);
        if (!mWake[i]) eventsMade = false;
    }
    mTable.Init();
    void* window = config.window;
    if (!window) window = pl::MapPhysical(kRTProxyWindowAddr, config.windowSize);
    mChannel =
        RTProxyChannel::Create(kRTProxyClientSide, -1, window, config.windowSize, "LOCAL", config.connectTimeoutMs);
    if (mChannel) {
        mChannel->SetDoorbell(config.doorbell);
        // The requests' own fields end at the stop too.
        mChannel->SetHalt(&mAbort);
        // Down until the first negotiation: a call made once the client is
        // published, while it connects, must not write its batch into the
        // rings ahead of the negotiation (the host side would read it as the
        // negotiation, and nobody would ever answer the call).
        mChannel->SetUp(0);
    }
    mWakeBell.Enable(config.doorbell);
    mSendBell.Enable(config.doorbell);
    mServiceBell.Enable(config.doorbell);
    bool ready = eventsMade && mTable.Initialised() && mChannel;
    mReady.store(ready ? 1 : 0, std::memory_order_release);
    return ready;
}

void RTProxyClient::ConnectAndNegotiate(int32* status) {
    mChannel->Connect(status, &mAbort);
    if (*status == kRTProxyOK && !Abandoned()) {
        // Every wait of the negotiation is bounded by the connect limit: a
        // host side that lost track of the exchange (it took a message left
        // in a ring for ours, or stopped answering) would otherwise leave the
        // start, or the reset, waiting for an answer for ever.
        const int32 limit = mConfig.connectTimeoutMs > 0 ? mConfig.connectTimeoutMs : kRTProxyClientConnectMs;
        mChannel->SetWaitLimit(limit);
        Negotiate(status);
        mChannel->SetWaitLimit(-1);
        if (*status == kRTProxyTimeout && !Abandoned()) {
            ProxyTrace(0,
                       "LOCAL: ERROR: the host side did not answer the proxy negotiation within %d ms; connecting "
                       "again\n",
                       int(limit));
            // The raised flag fails every wait of the host side, which runs
            // its connect procedure again; the next connect asks it anew.
            mChannel->SignalReset(status);
        }
    }
    // An aborted connect reached nobody; an aborted negotiation read nothing
    // (so no version was refused).
    if (Abandoned()) *status = kRTProxyReset;
    if (*status == kRTProxyOK && mConfig.replayWritten) mConfig.replayWritten(mConfig.serviceHookArg);
    mChannel->SetUp(*status == kRTProxyOK ? 1 : 0);
    if (*status == kRTProxyOK)
        mConnections.fetch_add(1);
    else
        NegotiationFailed();
    // The replay flagged the sockets it cannot re-create as exceptional.
    TableBell().Ring();
}

void RTProxyClient::Negotiate(int32* status) {
    RTProxyChannel& ch = *mChannel;
    ch.BeginWrite(status, &mAbort);
    ch.WriteU32(status, kRTProxyVersionMajor);
    ch.WriteU32(status, kRTProxyVersionMinor);
    EndMessage(status);
    ch.BeginRead(status, &mAbort);
    uInt32 major = ch.ReadU32(status, &mAbort);
    uInt32 minor = ch.ReadU32(status, &mAbort);
    if (!EndReply(status)) return; // no answer read: no version refused
    if (*status == kRTProxyOK) {
        ProxyTrace(10, "LOCAL: Connection Negotiate: Client version number is %ld.%ld\n", long(kRTProxyVersionMajor),
                   long(kRTProxyVersionMinor));
        ProxyTrace(10, "LOCAL: Connection Negotiate: Server version number is %ld.%ld.\n", long(major), long(minor));
    }
    if (major != kRTProxyVersionMajor) {
        if (*status == kRTProxyOK) *status = kRTProxyFatal;
        return;
    }
    ch.BeginWrite(status, &mAbort);
    ch.WriteU32(status, mClientSeq.load());
    EndMessage(status);
    ch.BeginRead(status, &mAbort);
    uInt32 serverSeq = ch.ReadU32(status, &mAbort);
    if (!EndReply(status)) return;     // no number read: none adopted
    if (*status != kRTProxyOK) return; // nothing to replay into a connection that already failed
    // See "Sessions": 0 from a host side that started afresh; a number
    // below the last batch read cannot come from the same session either.
    if (serverSeq == 0 || int32(serverSeq - mServerSeq.load()) < 0) mSessionKept = false;
    mServerSeq.store(serverSeq);
    ProxyTrace(10, "LOCAL: Connection Negotiate: Client sequence number is %d\n", int(mClientSeq.load()));
    ProxyTrace(10, "LOCAL: Connection Negotiate: Server sequence number is %d\n", int(serverSeq));
    ch.BeginWrite(status, &mAbort);
    mTable.WriteReplay(ch, status, &mAbort, !mSessionKept);
    EndMessage(status);
}

void RTProxyClient::EndMessage(int32* status) {
    // An abort ends the wait for the ring and every write at once without a
    // status: the ring then holds a message cut short, or (when the wait for
    // the ring was ended) the last one the host side read, with its sequence
    // number. Handed over, the host side would take it for a new message.
    // The abort is final, so the ring stays ours.
    if (CutShort(status)) return;
    // A wait the negotiation's limit ended was not won, or left the message
    // incomplete: nothing is handed over (the connection is asked for anew).
    if (*status == kRTProxyTimeout) return;
    mChannel->EndWrite(status, &mAbort);
}

bool RTProxyClient::CutShort(int32* status) {
    if (!Abandoned()) return false;
    if (*status == kRTProxyOK) *status = kRTProxyReset;
    return true;
}

bool RTProxyClient::EndReply(int32* status) {
    // As with ring B (EndMessage): handed back, a message read only in part
    // would count as taken, and the replies in its unread rest as delivered.
    // The abort is final, so the ring stays ours; the next connect hands it
    // to the host side again.
    if (CutShort(status)) return false;
    if (*status == kRTProxyTimeout) return false; // as in EndMessage
    mChannel->EndRead(status, &mAbort);
    return true;
}

void RTProxyClient::SignalRequest(RTProxyRequest* r) {
    // The caller may return (and its request vanish) as soon as the event
    // is set: nothing touches r afterwards.
    int32 slot = r->mSlot;
    if (r->mDetached && tCallerReading && !r->AnswersInline()) {
        // Its answer runs on the service thread, not inside this caller's
        // call (it may take locks the caller holds).
        if (mDeferred.Push(r)) {
            WakeService();
            return;
        }
    }
    if (r->mDetached) {
        // Nobody waits on the slot: free it, then hand the answer over.
        if (slot >= 0 && slot < kRTProxyWakeSlots) mWakeInUse[slot].store(0, std::memory_order_release);
        r->Answered();
        return;
    }
    if (tCallerReading && r == tOwnRequest) {
        // Its own caller read the answer: nobody waits on the slot.
        r->mAnswered.store(RTProxyRequest::kAnsweredHere, std::memory_order_release);
        return;
    }
    r->mAnswered.store(RTProxyRequest::kAnsweredSignalled, std::memory_order_release);
    if (slot >= 0 && slot < kRTProxyWakeSlots) {
        mWakeSet[slot].store(1, std::memory_order_release);
        pl::SetEvent(mWake[slot]);
    }
}

bool RTProxyClient::ListAppend(RTProxyRequest* r) {
    if (mInFlightCount >= kRTProxySubmitCapacity) return false; // cannot happen: one request per wake slot
    mInFlight[mInFlightCount++] = r;
    return true;
}

void RTProxyClient::MoveSentToList() {
    while (RTProxyRequest* r = mSent.Pop())
        if (!ListAppend(r)) SignalRequest(r);
}

void RTProxyClient::AnswerAll(bool permanent) {
    // Under the submission lock no submission is half done; under the
    // dispatch lock no wake pass is: requests submitted afterwards are
    // refused or answered by the wake thread, none lands behind the drain.
    if (mLocksMade) pl::EnterCriticalSection(&mSubmitLock);
    mReady.store(0, std::memory_order_release);
    if (mLocksMade) pl::LeaveCriticalSection(&mSubmitLock);
    if (mLocksMade) pl::EnterCriticalSection(&mDispatchLock);
    (permanent ? mFailed : mRefusing).store(1, std::memory_order_release);
    for (int32 i = 0; i < mHeldCount; ++i)
        SignalRequest(mHeld[i]);
    mHeldCount = 0;
    if (mLocksMade) pl::LeaveCriticalSection(&mDispatchLock);
    while (RTProxyRequest* r = mDeferred.Pop())
        SignalRequest(r);
    for (int32 i = 0; i < mInFlightCount; ++i)
        SignalRequest(mInFlight[i]);
    mInFlightCount = 0;
    // Under the write lock: a caller writing a batch has moved its requests
    // to the sent ring before the drain; one that comes later sees the
    // refusal and writes nothing.
    if (mLocksMade) pl::EnterCriticalSection(&mWriteLock);
    while (RTProxyRequest* r = mSent.Pop())
        SignalRequest(r);
    while (RTProxyRequest* r = mPending.Pop())
        SignalRequest(r);
    if (mLocksMade) pl::LeaveCriticalSection(&mWriteLock);
    while (RTProxyRequest* r = mSubmission.Pop())
        SignalRequest(r);
    mOutstanding.store(0);
}

void RTProxyClient::AcceptAgain() {
    pl::EnterCriticalSection(&mSubmitLock);
    if (!mFailed.load(std::memory_order_acquire) && mRefusing.exchange(0) != 0) {
        mReady.store(1, std::memory_order_release);
        ProxyTrace(0, "LOCAL: proxy connection is back\n");
    }
    pl::LeaveCriticalSection(&mSubmitLock);
}

void RTProxyClient::PauseBeforeRetry() {
    pl::DWORD start = pl::GetTickCount();
    for (;;) {
        uInt32 ticket = mServiceBell.Ticket();
        if (Abandoned() || Since(start) >= pl::DWORD(mConfig.retryPauseMs)) break;
        Pause(mServiceBell, ticket, 10);
    }
}

void RTProxyClient::Pause(const QxLocalDoorbell& bell, uInt32 ticket, int32 ms) {
    if (!bell.Wait(ticket, ms)) pl::Sleep(pl::DWORD(ms));
}

void RTProxyClient::WakeService() {
    // Wherever it waits: for its doorbell (reset, token), or for ring A.
    mServiceBell.Ring();
    if (mChannel) mChannel->RingRead();
}

void RTProxyClient::RaiseReset() {
    // The service thread runs the reset: woken now rather than found at its
    // next look (it may be waiting on its own doorbell while a caller or a
    // select reads, or for ring A, which a failed batch never hands over).
    mReset.store(1, std::memory_order_release);
    WakeService();
}

void RTProxyClient::ReaderLeft() {
    RTProxyChannel& ch = *mChannel;
    // Replies still due with no reader left: the service thread reads them
    // (it waits on its own doorbell while readers are inside their waits).
    // A reader still inside its wait reads them instead, and rings in turn
    // when it leaves (each leaver looks after its own count is gone).
    const bool due = mOutstanding.load(std::memory_order_seq_cst) > 0 &&
                     mCallerReaders.load(std::memory_order_seq_cst) == 0 &&
                     mSelectReaders.load(std::memory_order_seq_cst) == 0;
    if (ch.ReadRingReady() || ch.ConnectFlagRaised() || due) {
        // A batch (or a reset) nobody took, or replies due: the service
        // thread or a reader still inside its wait takes it.
        WakeService();
    }
}

void RTProxyClient::RingAll() {
    mWakeBell.Ring();
    mSendBell.Ring();
    mServiceBell.Ring();
    mTable.RingLockWaiters();
    if (mChannel) mChannel->RingDoorbells();
}

void RTProxyClient::Quit() {
    if (mQuit.load(std::memory_order_acquire)) return;
    mQuitTick.store(pl::GetTickCount(), std::memory_order_release);
    mQuit.store(1, std::memory_order_release);
    // Before the first negotiation the channel's up byte means nothing yet.
    if (!mChannel || !mChannel->IsUp() || Refusing() || mConnections.load() == 0) GiveUp();
}

void RTProxyClient::GiveUp() {
    // Traced before the abort byte is set: a caller the abort releases may
    // read the log at once.
    if (mGaveUp.exchange(1) == 0 && !Stopping())
        ProxyTrace(0, "LOCAL: quitting without an answering host side; calls answer WSAENETDOWN\n");
    mAbort.store(1, std::memory_order_release);
    RingAll();
}

// Run by the wake thread on every pass once a quit was requested.
void RTProxyClient::WatchQuit() {
    if (!mQuit.load(std::memory_order_acquire) || Abandoned()) return;
    if (!mChannel->IsUp() || mReset.load(std::memory_order_acquire) || Refusing()) {
        GiveUp();
        return;
    }
    pl::DWORD quiet = Since(mQuitTick.load(std::memory_order_acquire));
    pl::DWORD sinceAnswer = Since(mLastAnswerTick.load(std::memory_order_acquire));
    if (sinceAnswer < quiet) quiet = sinceAnswer;
    if (SlotsInUse() > 0 && quiet >= pl::DWORD(mConfig.quitGraceMs)) GiveUp();
}

int32 RTProxyClient::DispatchSubmitted(bool tryOnly) {
    if (tryOnly) {
        if (!pl::TryEnterCriticalSection(&mDispatchLock)) return -1;
    } else {
        pl::EnterCriticalSection(&mDispatchLock);
    }
    bool queued = false;
    while (RTProxyRequest* r = mSubmission.Pop()) {
        if (Refusing()) {
            SignalRequest(r);
            continue;
        }
        // As the reset does with those it finds in flight: a close or
        // shutdown is held back until the reset's negotiation, or goes to
        // the host side that kept its session since; the others, and those,
        // when it did not, are answered as lost.
        if (r->mDetached && FromBeforeReset(r)) {
            if (r->SentAgainWhenKept() && mHolding) {
                Hold(r);
                continue;
            }
            const bool keep = r->SentAgainWhenKept() && NoFreshSessionSince(r) && r->StillNamesItsSocket();
            if (!keep && r->LostInReset()) {
                SignalRequest(r);
                continue;
            }
        }
        if (r->CarriedByReplay(mTable)) {
            SignalRequest(r);
            continue;
        }
        if (mChannel->IsUp() || !AnswerWhileDown(r)) {
            if (mPending.Push(r))
                queued = true;
            else
                SignalRequest(r); // cannot happen: one request per wake slot
        } else {
            SignalRequest(r);
        }
    }
    pl::LeaveCriticalSection(&mDispatchLock);
    return queued ? 1 : 0;
}

bool RTProxyClient::AnswerWhileDown(RTProxyRequest* r) {
    // Under the table's lock the replay is either written (the request
    // waits for its connection) or not yet (whatever CompleteLocally
    // records goes with it): never answered here after the table went out.
    if (!mTable.Lock(TableLockAbort())) return false; // stopping: the stop answers it
    // Asked again under the lock: a replay may have gone out since the look
    // without it (its write held the lock meanwhile).
    bool answered = r->CarriedByReplay(mTable);
    RTProxyRequest* standIn = nullptr;
    if (!answered && !mTable.Replayed()) {
        // During a reset a waiting close answered here still reaches a host
        // side that keeps its session (see "Sessions").
        if (mHolding && !r->mDetached) standIn = r->DetachedStandIn();
        answered = r->CompleteLocally();
    }
    mTable.Unlock();
    if (standIn && !(answered && HoldStandIn(r, standIn))) delete standIn;
    return answered;
}

void RTProxyClient::NegotiationFailed() {
    pl::EnterCriticalSection(&mDispatchLock);
    bool replayed = false;
    if (mTable.Lock(&mAbort)) {
        replayed = mTable.Replayed();
        mTable.ConnectionDown();
        mTable.Unlock();
    }
    // Requests queued after the replay went out, for a connection that did
    // not come: answered as they would have been while down, the others
    // keep their order. (The send thread is parked, or not started yet.)
    if (replayed) {
        RTProxyRequest* waiting[kRTProxyQueueCapacity];
        int32 n = 0;
        while (n < kRTProxyQueueCapacity)
            if (RTProxyRequest* r = mPending.Pop())
                waiting[n++] = r;
            else
                break;
        for (int32 i = 0; i < n; ++i)
            if (AnswerWhileDown(waiting[i]) || !mPending.Push(waiting[i])) SignalRequest(waiting[i]);
    }
    pl::LeaveCriticalSection(&mDispatchLock);
}

bool RTProxyClient::FromBeforeReset(const RTProxyRequest* r) const {
    return r->mSubmittedInReset || mReset.load(std::memory_order_acquire) ||
           r->mResetMark != mResetEpoch.load(std::memory_order_acquire);
}

bool RTProxyClient::NoFreshSessionSince(const RTProxyRequest* r) const {
    // A request submitted during a reset that found a fresh start before
    // the reset was over counts as made before it.
    return r->mFreshMark == mFreshSessions.load(std::memory_order_acquire);
}

void RTProxyClient::Hold(RTProxyRequest* r) {
    if (mHeldCount < kRTProxyWakeSlots) {
        mHeld[mHeldCount++] = r;
        return;
    }
    r->LostInReset(); // cannot happen: one request per wake slot
    SignalRequest(r);
}

bool RTProxyClient::HoldStandIn(const RTProxyRequest* r, RTProxyRequest* standIn) {
    // Under the submission lock, as every slot is lent: the stand-in holds
    // one until answered, as a detached request does.
    pl::EnterCriticalSection(&mSubmitLock);
    const int32 slot = LendSlot(false);
    pl::LeaveCriticalSection(&mSubmitLock);
    if (slot < 0) return false;
    standIn->mSlot = slot;
    standIn->mType = r->mType;
    standIn->mId = r->mId; // a host side that ran r answers it without running it again
    standIn->mDetached = true;
    standIn->mResetMark = r->mResetMark;
    standIn->mSubmittedInReset = r->mSubmittedInReset;
    standIn->mFreshMark = r->mFreshMark;
    standIn->mAnswered.store(0, std::memory_order_relaxed);
    Hold(standIn);
    return true;
}

void RTProxyClient::ReleaseHeld() {
    if (!mSessionKept) mFreshSessions.fetch_add(1, std::memory_order_acq_rel);
    mLastKept.store(mSessionKept ? 1 : 0, std::memory_order_release);
    mHolding = false;
    // From here on they are on their way again (or answered); a socket made
    // here while the next connection is down waits for it all the same if
    // one of them is held again.
    mOpenersHeld.store(0, std::memory_order_release);
    RTProxyRequest* order[2 * kRTProxyWakeSlots];
    int32 n = 0;
    for (int32 i = 0; i < mHeldCount; ++i) {
        RTProxyRequest* r = mHeld[i];
        if (NoFreshSessionSince(r) && r->StillNamesItsSocket()) {
            // A replay written since may have done what it asks already
            // (a bind, a close of a socket the replay left out).
            if (r->CarriedByReplay(mTable))
                SignalRequest(r);
            else
                order[n++] = r;
        } else if (r->LostInReset() || r->mDetached) {
            SignalRequest(r);
        } else {
            // A waiting call whose class does not name a connection (a
            // socket, a name look-up, a file): the next host side runs it.
            order[n++] = r;
        }
    }
    mHeldCount = 0;
    if (n == 0) return;
    // In the order they were issued among the pending requests (the send
    // thread is parked, and no caller writes a batch during a reset).
    while (n < 2 * kRTProxyWakeSlots)
        if (RTProxyRequest* r = mPending.Pop())
            order[n++] = r;
        else
            break;
    std::stable_sort(order, order + n,
                     [](const RTProxyRequest* a, const RTProxyRequest* b) { return int32(a->mId - b->mId) < 0; });
    for (int32 i = 0; i < n; ++i)
        if (!mPending.Push(order[i])) SignalRequest(order[i]); // cannot happen: one request per wake slot
}

void RTProxyClient::WakeLoop() {
    while (!Stopping()) {
        uInt32 ticket = mWakeBell.Ticket();
        WatchQuit();
        if (DispatchSubmitted(false) > 0) mSendBell.Ring();
        Pause(mWakeBell, ticket, 3);
    }
}

int32 RTProxyClient::BatchSize() {
    int32 batch = mPending.Count();
    int32 room = kRTProxySubmitCapacity - mOutstanding.load();
    if (batch > room) batch = room;
    if (batch > kRTProxyBatchLimit) batch = kRTProxyBatchLimit;
    return batch < 0 ? 0 : batch;
}

void RTProxyClient::WriteBatch(int32 batch, int32* status) {
    RTProxyChannel& ch = *mChannel;
    ch.BeginWrite(status, &mAbort);
    if (CutShort(status)) return; // the wait for the ring was ended, not won: no batch, no number
    if (*status == kRTProxyOK) mClientSeq.fetch_add(1);
    ch.WriteU32(status, mClientSeq.load(), nullptr, 0, &mAbort);
    ch.WriteU32(status, uInt32(batch), nullptr, 0, &mAbort);
    for (int32 i = 0; i < batch; ++i) {
        RTProxyRequest* r = mPending.Pop();
        if (!r) break; // only the parked reset procedure takes from it otherwise
        mOutstanding.fetch_add(1, std::memory_order_seq_cst);
        if (!mSent.Push(r)) SignalRequest(r); // cannot happen: one request per wake slot
        r->mLeft = true;
        r->Leaving();
        ch.WriteU32(status, r->mType, nullptr, 0, &mAbort);
        ch.WriteU32(status, r->mId, nullptr, 0, &mAbort);
        uInt32 length = 0;
        r->Marshal(ch, status, &length, 1);
        ch.WriteU32(status, length, nullptr, 0, &mAbort);
        r->Marshal(ch, status, nullptr, 0);
        ch.WriteU32(status, r->mId, nullptr, 0, &mAbort);
        ch.WriteU32(status, r->mType, nullptr, 0, &mAbort);
    }
    // Before the hand-over, not after (see CountCallerAsReader); the
    // hand-over only stores the owner word.
    if (batch > 0 && *status == kRTProxyOK) CountCallerAsReader();
    EndMessage(status);
    if (*status != kRTProxyOK && Abandoned()) return; // nothing went out
    QxTrace(kQxTraceBatchOut, uInt32(batch));
    // The replies to this batch need a reader. A waiting call's own thread
    // is one (counted above), or finds one inside its wait, which sees this
    // batch's requests outstanding when it leaves; anyone else wakes the
    // service thread when it may be waiting for the readers to leave and
    // none is left (see "Replies"). Counted outstanding above first: a
    // reader leaving either is seen here or sees the count.
    if (batch > 0 && !tCallerReadsNext && mCallerReaders.load(std::memory_order_seq_cst) == 0 &&
        mSelectReaders.load(std::memory_order_seq_cst) == 0)
        mServiceBell.Ring();
}

void RTProxyClient::CountCallerAsReader() {
    // A waiting call's own thread counts itself as the reading caller before
    // it hands its request on, rather than once it starts to look: a reply
    // back early is then left to it, not read by the service thread, which
    // would have to wake it. Nothing the thread does from here to its
    // reading waits (Expedite rings the other threads at most), so no batch
    // is left unread meanwhile; a batch still being written may wait for
    // ring A to be read, so its writer counts itself only once the whole
    // batch is written.
    if (!tCallerReadsNext || tCallerCounted || !CallerMayRead()) return;
    int32 none = 0;
    tCallerCounted = mCallerReaders.compare_exchange_strong(none, 1, std::memory_order_seq_cst);
}

void RTProxyClient::Expedite() {
    int32 queued = DispatchSubmitted(true);
    if (queued < 0) {
        // The wake thread is in a pass that may have missed the request:
        // its ticket, taken before the pass, makes it look again.
        CountCallerAsReader();
        mWakeBell.Ring();
        return;
    }
    if (queued == 0) return; // answered locally, or taken by another pass
    bool sent = false;
    bool wrote = false;
    if (pl::TryEnterCriticalSection(&mWriteLock)) {
        if (!mReset.load(std::memory_order_acquire) && !Refusing() && !Abandoned() && mChannel->IsUp() &&
            mChannel->WriteRingFree()) {
            int32 status = kRTProxyOK;
            int32 batch = BatchSize();
            if (batch > 0) {
                WriteBatch(batch, &status);
                wrote = status == kRTProxyOK;
                if (wrote) mCallerBatches.fetch_add(1);
            }
            if (status != kRTProxyOK) RaiseReset();
            // Left over (more than a batch, or the outstanding limit): the
            // send thread goes on; a reset: it parks.
            sent = status == kRTProxyOK && mPending.Count() == 0;
        }
        pl::LeaveCriticalSection(&mWriteLock);
    }
    if (!sent) {
        CountCallerAsReader();
        mSendBell.Ring();
    }
    if (wrote && tCallerReadsNext && mConfig.callerBatchWritten) mConfig.callerBatchWritten(mConfig.serviceHookArg);
}

void RTProxyClient::SendLoop() {
    int32 status = kRTProxyOK;
    while (!Stopping()) {
        uInt32 ticket = mSendBell.Ticket();
        if (mFailed.load(std::memory_order_acquire) || Abandoned()) {
            // Nobody reads replies any more: answer what arrives here (under
            // the write lock: no caller is still writing one of them).
            pl::EnterCriticalSection(&mWriteLock);
            while (RTProxyRequest* r = mPending.Pop())
                SignalRequest(r);
            while (RTProxyRequest* r = mSent.Pop())
                SignalRequest(r);
            pl::LeaveCriticalSection(&mWriteLock);
            Pause(mSendBell, ticket, 3);
            continue;
        }
        if (!mReset.load(std::memory_order_acquire)) {
            pl::EnterCriticalSection(&mWriteLock);
            int32 batch = BatchSize();
            bool send = true;
            if (batch == 0) {
                pl::DWORD now = pl::GetTickCount();
                if (now - mLastHeartbeat > uInt32(mConfig.heartbeatMs))
                    mLastHeartbeat = now; // idle batch: tells the host we are alive
                else
                    send = false;
            }
            // A caller may have raised the reset flag since it was looked at.
            if (send && !mReset.load(std::memory_order_acquire)) WriteBatch(batch, &status);
            pl::LeaveCriticalSection(&mWriteLock);
            if (send)
                pl::Sleep(0);
            else
                Pause(mSendBell, ticket, 3);
            if (status != kRTProxyOK) RaiseReset();
        }
        // Parked: the reset procedure of the service thread owns the channel
        // until it clears the reset flag.
        for (;;) {
            uInt32 parkTicket = mSendBell.Ticket();
            if (!mReset.load(std::memory_order_acquire) || Abandoned()) break;
            uInt32 epoch = mResetEpoch.load(std::memory_order_acquire);
            if (mParkedEpoch.exchange(epoch, std::memory_order_acq_rel) != epoch) mServiceBell.Ring();
            Pause(mSendBell, parkTicket, 10);
        }
        status = kRTProxyOK;
    }
}

void RTProxyClient::ReadReplyBatch(int32* status) {
    RTProxyChannel& ch = *mChannel;
    MoveSentToList();
    ch.BeginRead(status, &mAbort);
    if (CutShort(status)) return; // the wait was ended, not won: nothing to read
    QxTrace(kQxTraceReplyIn, tCallerReading ? (tOwnRequest ? 1u : 2u) : 0u);
    // An abort ends the reads without a status and leaves 0 in what they
    // return: looked at after each read, so that no cut-short number is
    // counted or traced as a mismatch and no count drives the reads after.
    uInt32 seq = ch.ReadU32(status, &mAbort);
    if (CutShort(status)) return;
    if (*status == kRTProxyOK) {
        uInt32 expected = mServerSeq.fetch_add(1) + 1;
        if (seq != expected) {
            ProxyTrace(0, "Setting proxy reset because server sequence number %d doesn't match %d\n", int(seq),
                       int(expected));
            *status = kRTProxyReset;
        }
    }
    uInt32 count = ch.ReadU32(status, &mAbort);
    if (CutShort(status)) return;
    // The table's lock may be held by a caller for as long as it likes: a
    // wait for it ends at the abort, like every wait of the batch.
    bool raised = mTable.ReadStateLists(ch, status, &mAbort);
    bool answered = false;
    while (!mReset.load(std::memory_order_acquire) && *status == kRTProxyOK && count > 0 && !Abandoned()) {
        uInt32 type = ch.ReadU32(status, &mAbort);
        uInt32 id = ch.ReadU32(status, &mAbort);
        if (*status != kRTProxyOK || Abandoned()) break;
        uInt32 baseType = type & ~kRTProxyNoPayload;
        auto find = [&](int32 from) {
            for (int32 i = from; i < mInFlightCount; ++i)
                if (mInFlight[i]->mId == id && mInFlight[i]->mType == baseType) return i;
            return int32(-1);
        };
        int32 at = find(0);
        if (at < 0) {
            int32 before = mInFlightCount;
            MoveSentToList();
            at = find(before);
        }
        if (at < 0) {
            // A reply for nothing we sent: the streams disagree; reset.
            *status = kRTProxyFatal;
            break;
        }
        RTProxyRequest* r = mInFlight[at];
        if (!(type & kRTProxyNoPayload)) r->Unmarshal(ch, status);
        uInt32 trailId = ch.ReadU32(status, &mAbort);
        uInt32 trailType = ch.ReadU32(status, &mAbort);
        if (*status != kRTProxyOK || Abandoned()) break;
        if (trailId != id || trailType != type)
            ProxyTrace(0, "LOCAL: ERROR(client) Verification of type and id failed! type %d vs %d, id %d vs %d\n",
                       int(type), int(trailType), int(id), int(trailId));
        mInFlight[at] = mInFlight[--mInFlightCount];
        --count;
        mOutstanding.fetch_sub(1);
        mLastAnswerTick.store(pl::GetTickCount(), std::memory_order_release);
        SignalRequest(r);
        answered = true;
    }
    // The table's doorbell when a readiness flag was raised (nothing else
    // ends a select's wait), and before ring A's (EndRead): a select that
    // found the table unchanged after taking ring A's ticket is woken by the
    // ring below (ReadForSelect).
    if (raised) TableBell().Ring();
    if (!EndReply(status)) return;
    // Other readers wait for ring A to arrive, not for its hand-back: wake a
    // reading caller, whose call this batch may have answered, and a
    // waiting select when a flag was raised.
    bool selfCaller = tCallerReading && tOwnRequest != nullptr;
    if (mCallerReaders.load(std::memory_order_seq_cst) > (selfCaller ? 1 : 0) ||
        (raised && mSelectReaders.load(std::memory_order_seq_cst) > (tCallerReading && !selfCaller ? 1 : 0)))
        ch.RingRead();
    // Room below the outstanding limit matters only to requests still
    // pending: every request that becomes pending rings the send thread
    // itself, so an answered call does not wake it for nothing.
    if (answered && mPending.Count() > 0) mSendBell.Ring();
}

bool RTProxyClient::RaiseResetForFailedBatch(int32 status) {
    // Before the read token goes back: a reader taking it next sees the
    // reset due and leaves the channel to the reset procedure. Raised
    // later, it could take the token, find the service thread's fresh
    // connection and be reset once more by this late flag.
    if (status == kRTProxyOK || Abandoned()) return false;
    mReset.store(1, std::memory_order_release);
    return true;
}

const std::atomic<uInt8>* RTProxyClient::TableLockAbort() const {
    // A caller reading a batch (whose replies may update the table) waits
    // as the service thread would.
    return tOwnThreadOf == this || tCallerReading ? &mAbort : nullptr;
}

bool RTProxyClient::TakeReadToken(int32 limitMs) {
    pl::DWORD start = pl::GetTickCount();
    for (;;) {
        uInt32 ticket = mServiceBell.Ticket();
        if (TryTakeReadToken()) return true;
        if (limitMs >= 0 && Since(start) >= pl::DWORD(limitMs)) return false;
        Pause(mServiceBell, ticket, 1);
    }
}

bool RTProxyClient::TakeReadTokenForBatch(bool orReset) {
    if (!TryTakeReadToken()) return false;
    // Under the token nobody else reads: what is seen now stays.
    const RTProxyChannel& ch = *mChannel;
    if (ch.ReadRingReady() || (orReset && ch.ConnectFlagRaised())) return true;
    ReleaseReadToken();
    return false;
}

bool RTProxyClient::CallerMayRead() {
    return mServiceRunning.load(std::memory_order_acquire) && mServiceBell.Enabled() &&
           !mReset.load(std::memory_order_acquire) && !Refusing() && !Abandoned() && mChannel->IsUp();
}

void RTProxyClient::ReadForCaller(RTProxyRequest& request) {
    // Counted already on the way out (CountCallerAsReader): one that may no
    // longer read leaves at the first look below, handing back as there.
    const bool counted = tCallerCounted;
    tCallerCounted = false;
    if (!counted) {
        if (request.mSlot < 0 || !CallerMayRead()) return;
        // One reading caller at a time: more would all wake for every batch.
        int32 none = 0;
        if (!mCallerReaders.compare_exchange_strong(none, 1, std::memory_order_seq_cst)) return;
    }
    RTProxyChannel& ch = *mChannel;
    int32 idle = 0;
    while (idle < kRTProxyCallerIdleWaits) {
        uInt32 ticket = ch.ReadTicket(); // before the looks below
        if (request.mAnswered.load(std::memory_order_acquire) || !CallerMayRead()) break;
        if (ch.ReadRingReady() && TakeReadTokenForBatch(false)) {
            int32 status = kRTProxyOK;
            tCallerReading = true;
            tOwnRequest = &request;
            ReadReplyBatch(&status);
            tCallerReading = false;
            tOwnRequest = nullptr;
            const bool failed = RaiseResetForFailedBatch(status);
            ReleaseReadToken();
            mCallerReads.fetch_add(1);
            if (failed) {
                if (mConfig.readerFailed) mConfig.readerFailed(mConfig.serviceHookArg);
                // The service thread resets (it is rung below, or looks at
                // the flag within its pass).
                WakeService();
                break;
            }
            idle = 0;
            continue;
        }
        ch.WaitRead(ticket, 1);
        ++idle;
    }
    // Hands the replies back to the service thread, which waits for ring A
    // meanwhile; rung only when a batch already waits (a wake-up per call
    // would cost more than the one saved).
    mCallerReaders.store(0, std::memory_order_seq_cst);
    ReaderLeft();
}

bool RTProxyClient::ReadForSelect(uInt32 tableTicket, int32 ms) {
    if (!CallerMayRead()) return false;
    RTProxyChannel& ch = *mChannel;
    mSelectReaders.fetch_add(1, std::memory_order_seq_cst);
    // One step: until the table changed since the select looked (it looks
    // again), or ms passed. Rings of ring A that bring nothing for the table
    // (a batch a caller reads, the ring handed back) do not end it, so that
    // the service thread is rung once per step rather than per ring.
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    for (;;) {
        uInt32 readTicket = ch.ReadTicket(); // before the looks below
        if (TableBell().Ticket() != tableTicket || !CallerMayRead()) break;
        if (ch.ReadRingReady() && mCallerReaders.load(std::memory_order_seq_cst) == 0 && TakeReadTokenForBatch(false)) {
            int32 status = kRTProxyOK;
            tCallerReading = true;
            tOwnRequest = nullptr;
            ReadReplyBatch(&status);
            tCallerReading = false;
            const bool failed = RaiseResetForFailedBatch(status);
            ReleaseReadToken();
            mSelectReads.fetch_add(1);
            if (failed) {
                if (mConfig.readerFailed) mConfig.readerFailed(mConfig.serviceHookArg);
                WakeService();
                break;
            }
            continue; // the batch rang the table's doorbell: the look above ends the step
        }
        if (std::chrono::steady_clock::now() >= end) break;
        ch.WaitRead(readTicket, ms);
    }
    mSelectReaders.fetch_sub(1, std::memory_order_seq_cst);
    ReaderLeft();
    return true;
}

void RTProxyClient::ServiceLoop() {
    RTProxyChannel& ch = *mChannel;
    mServiceRunning.store(1, std::memory_order_release);
    while (!Abandoned()) {
        uInt32 readTicket = ch.ReadTicket(); // before the looks below
        uInt32 serviceTicket = mServiceBell.Ticket();
        while (RTProxyRequest* r = mDeferred.Pop())
            SignalRequest(r);
        if (mReset.load(std::memory_order_acquire)) {
            if (!TakeReadToken(10)) continue;
            int32 status = kRTProxyOK;
            ResetProcedure(&status);
            ReleaseReadToken();
            continue;
        }
        // A caller or a select reads the batches while it is inside its
        // wait: leave them to it. This thread waits on its own doorbell
        // meanwhile, not on ring A's, so that the batch that brings the
        // caller its reply wakes only the caller (a wake-up costs the host
        // side's writer a system call, on the reply's way): a reader
        // leaving rings it when a batch waits or replies are still due
        // (ReaderLeft), and so does whoever writes a batch while no reader
        // is there (WriteBatch); at most the ring wait's own interval.
        if (mCallerReaders.load(std::memory_order_seq_cst) > 0 || mSelectReaders.load(std::memory_order_seq_cst) > 0) {
            Pause(mServiceBell, serviceTicket, 1);
            continue;
        }
        if (!ch.ReadRingReady() && !ch.ConnectFlagRaised()) {
            // The begin read's own wait, outside the read token so that a
            // caller may read its reply meanwhile.
            ch.WaitRead(readTicket, 1);
            continue;
        }
        if (!TakeReadTokenForBatch(true)) {
            // A reader took it (or the batch) after the look above.
            ch.WaitRead(readTicket, 1);
            continue;
        }
        if (ch.ReadRingReady() && (mCallerReaders.load(std::memory_order_seq_cst) > 0 ||
                                   mSelectReaders.load(std::memory_order_seq_cst) > 0)) {
            // A reader came in after the look above, most likely a caller
            // whose reply this batch brings: it is left to that reader,
            // which may have looked while the token was taken here and now
            // waits for ring A's doorbell.
            ReleaseReadToken();
            ch.RingRead();
            continue;
        }
        if (mConfig.serviceTookToken) mConfig.serviceTookToken(mConfig.serviceHookArg);
        if (!ch.ReadRingReady()) {
            // Taken for a raised connect flag, not for a batch: the
            // connection is to be made anew, which the reset procedure does.
            // A read would fail on the flag at once, unless the host side
            // has granted it since (a request left raised by a connect or a
            // negotiation that gave up): the host side then waits for our
            // negotiation and hands ring A over no more, and the read, with
            // the send thread parked for the reset, would wait for ever.
            ReleaseReadToken();
            mReset.store(1, std::memory_order_release);
            continue;
        }
        int32 status = kRTProxyOK;
        ReadReplyBatch(&status);
        RaiseResetForFailedBatch(status);
        ReleaseReadToken();
        pl::Sleep(0);
        if (Abandoned()) break;
    }
    // Nothing connects any more: a connect request still raised (cut short,
    // or left by a connect that timed out) is taken back, so that a host
    // side arriving now does not grant it and wait for a negotiation.
    mChannel->WithdrawConnect();
    // Given up after a quit request: nobody will read replies, so every call
    // is answered with its initial values from now on. (RTProxyStop answers
    // them itself once the threads have ended.)
    if (!Stopping()) {
        if (!TakeReadToken(30000)) ProxyTrace(0, "LOCAL: ERROR: a caller still reads proxy replies\n");
        AnswerAll(true);
        ReleaseReadToken();
    }
}

void RTProxyClient::ResetProcedure(int32* status) {
    ProxyTrace(10, "LOCAL: Reset requested\n");
    uInt32 epoch = mResetEpoch.fetch_add(1) + 1;
    // From here on a close or shutdown nobody waits for is held back until
    // the negotiation tells whether the host side kept its session.
    pl::EnterCriticalSection(&mDispatchLock);
    mHolding = true;
    pl::LeaveCriticalSection(&mDispatchLock);
    mSessionKept = true;
    mSendBell.Ring(); // an idle send thread parks at once
    for (;;) {
        uInt32 ticket = mServiceBell.Ticket();
        if (mParkedEpoch.load(std::memory_order_acquire) == epoch) break;
        if (Abandoned()) return;
        Pause(mServiceBell, ticket, 10);
        MoveSentToList();
    }
    // A caller half-way through a batch finishes it (its requests reach the
    // sent ring before it is drained below); later ones see the reset flag.
    pl::EnterCriticalSection(&mWriteLock);
    pl::LeaveCriticalSection(&mWriteLock);
    mChannel->SetUp(0);
    // Under the dispatch lock: a wake pass that found the connection up
    // before the reset began has queued its requests when the sweep below
    // takes them, and later passes see the reset.
    pl::EnterCriticalSection(&mDispatchLock);
    // From here until the next negotiation's replay a call may be answered
    // locally: what it records travels with that replay.
    if (mTable.Lock(&mAbort)) {
        mTable.ConnectionDown();
        mTable.Unlock();
    }
    MoveSentToList();
    while (RTProxyRequest* r = mPending.Pop())
        if (!ListAppend(r)) SignalRequest(r);
    ProxyTrace(10, "LOCAL: Reissuing %d transactions\n", int(mInFlightCount));
    int32 n = mInFlightCount;
    // Before any local answer below: a number handed out here could be one
    // a held call's answer names.
    int32 openers = 0;
    for (int32 i = 0; i < n; ++i) {
        const RTProxyRequest* r = mInFlight[i];
        const bool held = (r->mDetached && r->SentAgainWhenKept()) || (r->mLeft && r->HeldWhenLeft());
        if (held && r->MayOpenASocket()) ++openers;
    }
    mOpenersHeld.fetch_add(openers, std::memory_order_acq_rel);
    mInFlightCount = 0;
    mOutstanding.store(0);
    for (int32 i = 0; i < n; ++i) {
        RTProxyRequest* r = mInFlight[i];
        // A detached request naming a connection of the last host side must
        // not reach the next one, which hands the same numbers out again,
        // unless it ends a socket a host side keeping its session holds.
        // A request that was written may have been run by the host side: it
        // is never answered here as if it had not (a receive's bytes would
        // be lost, a send's doubled, an accept's socket left behind), but
        // goes with its id to a host side that kept its session.
        if ((r->mDetached && r->SentAgainWhenKept()) || (r->mLeft && r->HeldWhenLeft()))
            Hold(r);
        else if (r->mDetached && r->LostInReset())
            SignalRequest(r);
        else if (!mChannel->IsUp() && AnswerWhileDown(r))
            SignalRequest(r);
        else if (!mPending.Push(r))
            SignalRequest(r); // cannot happen: one request per wake slot
    }
    if (mTable.Lock(&mAbort)) {
        mTable.ClearStates();
        mTable.Unlock();
    }
    pl::LeaveCriticalSection(&mDispatchLock);
    TableBell().Ring();
    // Until a negotiation succeeds or the client gives up: a host side that
    // does not answer is asked again after each connect limit, one that
    // refuses the negotiation after the retry pause (its callers are
    // answered meanwhile).
    for (;;) {
        if (mRetryAfterRefusal) PauseBeforeRetry();
        if (Abandoned()) return;
        *status = kRTProxyOK;
        mChannel->SignalReset(status);
        mChannel->SetUp(0);
        *status = kRTProxyOK;
        ConnectAndNegotiate(status);
        if (*status == kRTProxyOK) break;
        if (*status == kRTProxyFatal) {
            if (!mRetryAfterRefusal)
                ProxyTrace(0, "LOCAL: ERROR: proxy connection failed; calls answer WSAENETDOWN until it is back\n");
            mRetryAfterRefusal = true;
            AnswerAll(false);
        }
    }
    pl::EnterCriticalSection(&mDispatchLock);
    ReleaseHeld();
    pl::LeaveCriticalSection(&mDispatchLock);
    if (mRetryAfterRefusal) {
        mRetryAfterRefusal = false;
        AcceptAgain();
    }
    ProxyTrace(10, "LOCAL: Reset request finished\n");
    mResets.fetch_add(1);
    mReset.store(0, std::memory_order_release);
    mSendBell.Ring(); // unparks the send thread, which sends the reissued requests
}

// ---- Entry points -----------------------------------------------------------

void RTProxySetDefaultDoorbell(bool on) {
    gDefaultDoorbell.store(on);
}

bool RTProxyStart(const RTProxyConfig* config) {
    std::lock_guard<std::mutex> hold(gStartLock);
    if (gClient.load()) return true;
    if (gLeftBehind) {
        if (!gLeftBehind->mThreadsGone || !RTProxyThreads::Free(gLeftBehind, 0)) {
            ProxyTrace(0, "LOCAL: ERROR: the stopped proxy client is still in use; no new client is started\n");
            return false;
        }
        gLeftBehind = nullptr;
    }
    RTProxyClient* client = new (std::nothrow) RTProxyClient;
    if (!client) return false;
    client->mRun = gLastRun.fetch_add(1) + 1;
    if (client->mRun == 0) client->mRun = gLastRun.fetch_add(1) + 1; // after a wrap: never 0
    RTProxyConfig defaults;
    defaults.doorbell = gDefaultDoorbell.load();
    bool ready = client->Init(config ? *config : defaults);
    gTableBellOn.store((config ? *config : defaults).doorbell, std::memory_order_release);
    // Published before its first negotiation: a call made meanwhile finds
    // the channel down (Init) and leaves its request to the send thread.
    gClient.store(client);
    if (!ready) return true; // calls fail with their initial values
    // A quit requested before the client was published: RTProxyQuit may
    // not have seen it.
    if (gQuit.load()) client->Quit();
    int32 status = kRTProxyOK;
    client->ConnectAndNegotiate(&status);
    if (client->Abandoned()) {
        // Quitting: nothing will wait for a host side, nor connect to it.
        client->mChannel->WithdrawConnect();
        client->AnswerAll(true);
        return true;
    }
    if (status == kRTProxyFatal) {
        // A host side we cannot talk to: calls fail at once instead of
        // waiting for replies nobody would read, while the service thread
        // asks again after the retry pause.
        ProxyTrace(0, "LOCAL: ERROR: proxy version negotiation failed; calls answer WSAENETDOWN until a host side "
                      "answers\n");
        client->AnswerAll(false);
        client->mRetryAfterRefusal = true;
        client->mReset.store(1, std::memory_order_release);
    } else if (status != kRTProxyOK) {
        ProxyTrace(0, "LOCAL: no host side answered; calls wait for one\n");
    }
    using Entry = pl::DWORD (*)(pl::LPVOID);
    const Entry entries[3] = {&RTProxyThreads::Wake, &RTProxyThreads::Service, &RTProxyThreads::Send};
    for (int i = 0; i < 3; ++i) {
        client->mHolds.fetch_add(1, std::memory_order_acq_rel);
        client->mThreads[i] = pl::CreateThread(nullptr, 0, entries[i], client, 0, nullptr);
        if (!client->mThreads[i]) {
            client->mHolds.fetch_sub(1, std::memory_order_acq_rel);
            ProxyTrace(0, "LOCAL: ERROR: Failed to create proxy thread %d\n", i);
        }
    }
    return true;
}

uInt8 RTProxyClient::Submit(RTProxyRequest* request, bool ringWake) {
    if (!request || !Ready()) return 0;
    pl::EnterCriticalSection(&mSubmitLock);
    uInt8 result = 0;
    if (Ready()) { // RTProxyStop clears it under this lock
        request->mId = gRequestId.fetch_add(1) + 1;
        request->mSlot = -1;
        request->mResetMark = mResetEpoch.load(std::memory_order_acquire);
        request->mSubmittedInReset = mReset.load(std::memory_order_acquire) != 0;
        request->mFreshMark = mFreshSessions.load(std::memory_order_acquire);
        request->mAnswered.store(0, std::memory_order_relaxed);
        request->mSlot = LendSlot(!request->mDetached);
        if (request->mSlot >= 0) {
            // Every submission is pushed here, under the submission lock.
            if (mSubmission.PushSerialised(request)) {
                result = 1;
                if (ringWake) mWakeBell.Ring();
            } else { // cannot happen: one request per wake slot
                mWakeInUse[request->mSlot].store(0, std::memory_order_release);
                request->mSlot = -1;
            }
        }
    }
    pl::LeaveCriticalSection(&mSubmitLock);
    return result;
}

int32 RTProxyClient::LendSlot(bool waited) {
    for (int32 i = 0; i < kRTProxyWakeSlots; ++i) {
        if (mWakeInUse[i].load(std::memory_order_acquire) == 0) {
            mWakeInUse[i].store(1, std::memory_order_release);
            // Only a caller that waits on the slot needs it reset, and only
            // when it was set: a detached answer and an answer its own
            // caller read never set it, and the next caller that waits on
            // this slot resets it when it is lent. The set of the slot's
            // last answer came before its waiter let the slot go, so it is
            // seen here.
            if (waited && mWakeSet[i].exchange(0, std::memory_order_acq_rel) != 0) pl::ResetEvent(mWake[i]);
            return i;
        }
    }
    return -1;
}

int32 RTProxyClient::SlotsInUse() const {
    int32 n = 0;
    for (const std::atomic<uInt8>& used : mWakeInUse)
        n += used.load(std::memory_order_acquire) ? 1 : 0;
    return n;
}

void RTProxyClient::Wait(RTProxyRequest& request) {
    int32 slot = request.mSlot;
    if (slot < 0 || slot >= kRTProxyWakeSlots) return;
    if (request.mAnswered.load(std::memory_order_acquire) == RTProxyRequest::kAnsweredHere) {
        mWakeInUse[slot].store(0, std::memory_order_release);
        return;
    }
    if (pl::WaitForSingleObject(mWake[slot], pl::INFINITE) == pl::WAIT_OBJECT_0)
        mWakeInUse[slot].store(0, std::memory_order_release);
}

uInt8 RTProxySubmit(RTProxyRequest* request) {
    RTProxyClient* client = RTProxyCallers::Enter(true);
    uInt8 result = client ? client->Submit(request) : 0;
    RTProxyCallers::Leave(client);
    return result;
}

bool RTProxyCall(RTProxyRequest& request) {
    // Counted on the client for the whole call: RTProxyStop does not free
    // it, and its wake slots, while the call may still use them.
    RTProxyClient* client = RTProxyCallers::Enter(true);
    bool submitted = client && client->Submit(&request, false) && request.mSlot >= 0;
    if (submitted) {
        QxTrace(kQxTraceCallIn, request.mType);
        tCallerReadsNext = true;
        client->Expedite();
        tCallerReadsNext = false;
        client->ReadForCaller(request);
        client->Wait(request);
        QxTrace(kQxTraceCallOut, request.mType);
    }
    RTProxyCallers::Leave(client);
    return submitted;
}

bool RTProxySubmitDetached(RTProxyRequest* request) {
    if (!request) return false;
    request->mDetached = true;
    RTProxyClient* client = RTProxyCallers::Enter(true);
    // Once submitted the request may be answered and gone: not touched again.
    const bool answerDue = request->mType == kRTProxyReqRecv || request->mType == kRTProxyReqAccept;
    const bool submitted = client && client->Submit(request, false);
    // On its way at once, as a call that waits is: written by this thread
    // when the ring is free, else handed to the threads.
    if (submitted) client->Expedite();
    // A read or accept asked for ahead is answered within a round trip to
    // the host side, and its answer rings the thread that asked (the
    // engine's main loop): that thread's next wait may spin for it.
    if (submitted && answerDue) QxNoteAnswerDue();
    RTProxyCallers::Leave(client);
    if (!submitted) request->mDetached = false;
    return submitted;
}

void RTProxyStop() {
    std::lock_guard<std::mutex> hold(gStartLock);
    RTProxyClient* client = gClient.exchange(nullptr);
    if (!client) return;
    RTProxyCallers::WaitForEntries(); // every caller of the client is counted on it from here on
    if (client->mLocksMade) {
        pl::EnterCriticalSection(&client->mSubmitLock);
        client->mReady.store(0, std::memory_order_release);
        client->mFailed.store(1, std::memory_order_release);
        pl::LeaveCriticalSection(&client->mSubmitLock);
    }
    client->mStop.store(1, std::memory_order_release);
    client->mAbort.store(1, std::memory_order_release); // aborts every channel wait
    client->RingAll();
    const int32 waitMs = client->mConfig.stopWaitMs;
    bool ended = true;
    for (pl::HANDLE& h : client->mThreads) {
        if (!h) continue;
        if (pl::WaitForSingleObject(h, pl::DWORD(waitMs)) != pl::WAIT_OBJECT_0) ended = false;
        pl::CloseHandle(h);
        h = nullptr;
    }
    gQuit.store(0);
    // Each ended thread has let go of the client; the stop lets go of it
    // only when it leaves it behind, so that a thread still running frees
    // it when it ends (unless it has ended meanwhile: then it is freed here).
    if (!ended) {
        ProxyTrace(0, "LOCAL: ERROR: proxy threads did not stop\n");
        gLeftBehind = client;
        if (client->mHolds.fetch_sub(1, std::memory_order_acq_rel) != 1) return;
    }
    if (RTProxyThreads::Free(client, waitMs)) {
        gLeftBehind = nullptr;
        return;
    }
    gLeftBehind = client;
    client->mThreadsGone = true;
}

void RTProxyQuit() {
    gQuit.store(1);
    // Counted like a caller: RTProxyStop does not free the client under us.
    RTProxyClient* client = RTProxyCallers::Enter(false);
    if (client) client->Quit();
    RTProxyCallers::Leave(client);
}

uInt32 RTProxyTableTicket() {
    return TableBell().Ticket();
}

void RTProxyTableRing() {
    TableBell().Ring();
}

void RTProxyTableWait(uInt32 ticket, int32 ms) {
    // Counted like a caller: RTProxyStop does not free the client under us.
    RTProxyClient* client = RTProxyCallers::Enter(false);
    bool waited = client && client->ReadForSelect(ticket, ms);
    RTProxyCallers::Leave(client);
    if (!waited && !TableBell().Wait(ticket, ms)) pl::Sleep(pl::DWORD(ms));
}

RTProxyClient* RTProxyGetClient() {
    return gClient.load();
}

uInt32 RTProxyRun() {
    RTProxyClient* client = gClient.load();
    return client ? client->Run() : 0;
}

uInt32 RTProxyExpectRun(uInt32 run) {
    const uInt32 before = tExpectedRun;
    tExpectedRun = run;
    return before;
}

RTProxyClient* RTProxyEnterCaller() {
    return RTProxyCallers::Enter(true);
}

void RTProxyLeaveCaller(RTProxyClient* client) {
    RTProxyCallers::Leave(client);
}

RTProxyClient* RTProxyGetCallerClient() {
    RTProxyClient* client = gClient.load();
    return client && CarriesThisThreadsCalls(client) ? client : nullptr;
}

namespace {
// The client whose table this thread holds through RTProxyLockSocketTable,
// and how many times (the table's lock is recursive). The thread is counted
// as a caller of that client once per hold, so a stop cannot free the
// client, or its table, under the holder; while counted, the client stays
// the one in place or none is, so a thread holds one client's table only.
thread_local RTProxyClient* tTableClient = nullptr;
thread_local uInt32 tTableHolds = 0;
} // namespace

uInt8 RTProxyLockSocketTable() {
    RTProxyClient* client = RTProxyCallers::Enter(false);
    if (!client) {
        ProxyTrace(0, "LOCAL: Failed to lock socket manager\n");
        return 0;
    }
    if (!client->Table().Lock()) {
        RTProxyCallers::Leave(client);
        return 0;
    }
    tTableClient = client;
    ++tTableHolds;
    return 1;
}

void RTProxyUnlockSocketTable() {
    if (tTableHolds == 0) return; // not held by this thread
    RTProxyClient* client = tTableClient;
    client->Table().Unlock();
    if (--tTableHolds == 0) tTableClient = nullptr;
    RTProxyCallers::Leave(client);
}
