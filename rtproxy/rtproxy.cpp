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
// How requests travel and come back, and what a reset does with them, is
// told in the files that do it: hand-overs and the send side in
// rtproxysend.cpp, replies and readiness in rtproxyreply.cpp, sessions, local
// answers and the replay in rtproxyreset.cpp. This file starts and stops the
// client, connects and negotiates, and holds the proxy's entry points.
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

#include <atomic>
#include <mutex>
#include <new>

#include "platform/clock.h"
#include "platform/physmem.h"
#include "platform/sync.h"
#include "platform/threads.h"
#include "rtproxy/rtproxyint.h"
#include "rtproxy/rtproxysock.h"

namespace rtproxyint {

thread_local constinit const RTProxyClient* tOwnThreadOf = nullptr;
thread_local constinit bool tCallerReadsNext = false;
thread_local constinit bool tCallerCounted = false;

} // namespace rtproxyint

namespace {

using rtproxyint::Since;
using rtproxyint::TableBell;
using rtproxyint::tCallerReadsNext;
using rtproxyint::tOwnThreadOf;

// Constant-initialised: no static constructor.
std::atomic<RTProxyClient*> gClient{nullptr};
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

// The run this thread's calls are made for (0: any; RTProxyExpectRun), and
// the last run numbered.
thread_local uInt32 tExpectedRun = 0;
std::atomic<uInt32> gLastRun{0};

// Whether a client carries this thread's calls (RTProxyExpectRun). The run
// is the client's from its start on: whichever client a load finds, the
// comparison is with the one that would carry the call.
bool CarriesThisThreadsCalls(const RTProxyClient* client) {
    return tExpectedRun == 0 || client->Run() == tExpectedRun;
}

} // namespace

QxDoorbell rtproxyint::TableBell() {
    return QxDoorbell(gTableBellWords, false, gTableBellOn.load(std::memory_order_acquire));
}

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
