// RT proxy client: transport resets and recovery. The reset procedure, the
// requests held back across it for a host side that keeps its session,
// answers given here while the connection is down, and every request
// answered at once when the host side refuses or the client gives up.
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

#include "rtproxy/rtproxy.h"

#include <algorithm>
#include <atomic>

#include "platform/clock.h"
#include "platform/sync.h"
#include "rtproxy/rtproxyint.h"

using rtproxyint::Since;
using rtproxyint::TableBell;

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
