// RT proxy client: replies on their way back. The reply batches read by the
// service thread, a waiting caller or a select, and the answer handed to
// each request's caller.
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

#include "rtproxy/rtproxy.h"

#include <atomic>
#include <chrono>

#include "platform/clock.h"
#include "platform/sync.h"
#include "platform/threads.h"
#include "rtproxy/rtproxyint.h"

using rtproxyint::Since;
using rtproxyint::TableBell;
using rtproxyint::tCallerCounted;
using rtproxyint::tOwnThreadOf;

namespace {

// Set while this thread reads replies for its own call (ReadForCaller), and
// that call's request.
thread_local bool tCallerReading = false;
thread_local RTProxyRequest* tOwnRequest = nullptr;

// A caller reading replies gives up after this many waits that brought no
// batch (each at most 1 ms): a call the host answers late (a blocking
// receive) then sleeps on its wake slot instead of polling.
constexpr int32 kRTProxyCallerIdleWaits = 10;

} // namespace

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
