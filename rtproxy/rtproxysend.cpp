// RT proxy client: requests on their way out. Submission and wake slots,
// the wake thread's pass from the submission ring to the pending ring, and
// the batches written to the channel by the send thread or by a caller.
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

#include "rtproxy/rtproxy.h"

#include <atomic>

#include "platform/clock.h"
#include "platform/sync.h"
#include "platform/threads.h"
#include "rtproxy/rtproxyint.h"

using rtproxyint::tCallerCounted;
using rtproxyint::tCallerReadsNext;

namespace {
// Constant-initialised: no static constructor.
std::atomic<uInt32> gRequestId{0};
} // namespace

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
