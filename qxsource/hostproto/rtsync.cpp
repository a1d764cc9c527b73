// Synchronous calls to the host and the matching of their acknowledgements.
//
// Owns the four call slots, their lock and one event per slot. Calls the
// host connection (rtconn: state, last error, write pump and the look at
// the work owed to the main thread), the event queue and the occurrence step
// while a main-thread caller waits.
//
// Threads and locks: a call may come from any thread; ReceivedAck and
// RQXSyncCallsAbandon run on the main thread. gSlotLock guards every slot
// field and is never held while waiting or while calling out. Invariants:
//   1. A slot is busy (opcode non-zero) from its call's claim until that
//      call clears it; only its caller clears it, so a slot is never reused
//      under a waiter.
//   2. Answers are copied into the slot's own buffer, never into the
//      caller's memory: the caller copies them out after waking, so an
//      answer that arrives after a time-out writes nothing anywhere.
//   3. The slots live as long as the process (they are not part of the
//      connection); a close marks its slots abandoned and wakes their
//      waiters, who then answer 1.
// Off the main thread a caller waits on its slot's event, which ReceivedAck
// and the close signal; on the main thread it keeps the main loop's duties
// going (RQXWaitForHost), since nobody else would read the answer.
#include "qxsource/hostproto/rtsync.h"

#include <atomic>
#include <cstring>

#include "mgsource/debug/dbgtools.h"
#include "mgsource/threads/occurmgr.h"
#include "mgsource/threads/thread.h"
#include "platform/threads.h"
#include "qxapi/connect.h"
#include "qxapi/timemgr.h"
#include "qxapi/window.h"
#include "qxsource/conn/rtopcodes.h"
#include "qxsource/hostproto/transport/rtconn.h"
#include "qxsource/hostproto/transport/rtlock.h"
#include "qxsource/hostproto/transport/rtmsgtable.h"

namespace {

struct SyncSlot {
    uInt32 sequence = 0;
    int32 opcode = 0; // non-zero: busy
    int32 ackOpcode = 0;
    int32 done = 0;
    int32 result = 0;
    int32 returnSize = 0;
    uInt32 flags = 0;
    uInt32 connId = 0;
    int32 abandoned = 0;
    uChar returned[4] = {};
};

SyncSlot gSlots[kRQXSyncSlots];
ThEvent gSlotEvents[kRQXSyncSlots] = {};
std::atomic<ThMutex> gSlotLock{nullptr};
std::atomic<int32> gTimeoutMs{kRQXSyncCallTimeoutDefaultMs};
std::atomic<uInt32> gHostThreadId{0};
constexpr int32 kPumpPauseMs = 10;

ThMutex SlotLock() {
    return RQXLockOnce(&gSlotLock, "RQXSyncCallSlots");
}

bool ValidSlot(int32 slot) {
    return slot >= 0 && slot < kRQXSyncSlots;
}

// Elapsed milliseconds since start, wrap-safe.
bool Expired(uInt32 start, int32 timeoutMs) {
    return timeoutMs >= 0 && int32(MilliSecs() - start) >= timeoutMs;
}

void ClearSlot(int32 slot) {
    gSlots[slot] = SyncSlot{};
}

} // namespace

void RQXSetSyncCallTimeout(int32 ms) {
    gTimeoutMs.store(ms > 0 ? ms : kRQXSyncCallTimeoutDefaultMs);
}

int32 RQXSyncCallTimeout() {
    return gTimeoutMs.load();
}

bool RQXOnHostThread() {
    const uInt32 id = gHostThreadId.load();
    return id != 0 && id == uInt32(pl::GetCurrentThreadId());
}

MgErr RQXSyncCallsInit() {
    if (!SlotLock()) return kMgErrMemFull;
    gHostThreadId.store(uInt32(pl::GetCurrentThreadId()));
    ThMutexLock hold(SlotLock());
    for (ThEvent& e : gSlotEvents)
        if (!e && ThEventCreate(&e, "RQXSyncCall", 0) != kMgErrNone) return kMgErrMemFull;
    RQXSetPartActive(RQXPart::kSyncCalls, true);
    return kMgErrNone;
}

int32 RQXSyncCallDone(int32 slot, int32* done) {
    if (!ValidSlot(slot) || !done) return 1;
    ThMutexLock hold(SlotLock());
    if (!gSlots[slot].opcode) {
        *done = 1;
        return 1;
    }
    *done = gSlots[slot].done || gSlots[slot].abandoned;
    return 0;
}

MgErr RQXWaitForHost(RQXWaitPredicate predicate, int32 arg, int32 timeoutMs) {
    const uInt32 start = MilliSecs();
    for (;;) {
        int32 done = 0;
        const int32 r = predicate(arg, &done);
        if (r != 0) return r;
        if (done) return kMgErrNone;
        if (RQXLastError() != kMgErrNone) return kNCErrTimeout;
        if (Expired(start, timeoutMs)) return kNCErrTimeout;
        WDispatchPendingEvents();
        RQXLookAtOwedWork();
        RQXWritePendingMsges();
        OccurRunPendingHere();
        WSleep(kPumpPauseMs);
    }
}

namespace {

// Off the main thread: sleeps on the slot's event, which ReceivedAck and
// the close signal. The answer is re-read under the lock after each wake
// (the event may carry an earlier call's stale signal).
MgErr WaitOnEvent(int32 slot, int32 timeoutMs) {
    const uInt32 start = MilliSecs();
    for (;;) {
        int32 done = 0;
        if (RQXSyncCallDone(slot, &done) != 0 || done) return kMgErrNone;
        if (RQXLastError() != kMgErrNone) return kNCErrTimeout;
        int32 left = timeoutMs - int32(MilliSecs() - start);
        if (left <= 0) return kNCErrTimeout;
        ThEventWaitTimeout(gSlotEvents[slot], left);
    }
}

} // namespace

MgErr MakeSyncCallEx(const RTProtoMsg* msg, int32 ackOpcode, int32* result, uInt32 flags, int32 returnSize,
                     void* returnDestination) {
    if (!msg) return kMgErrArg;
    if (RQXOnHostThread() && RQXInCommandAction()) {
        DWarnInternal("Should never make sync call from inside command action");
        return kRQXSyncRefused;
    }
    if (!RTConnectionActive()) return kNCErrNotConn;
    if (returnSize < 0 || returnSize > 4) returnSize = returnSize < 0 ? 0 : 4;
    int32 slot = -1;
    uInt32 connId = 0;
    {
        ThMutexLock hold(SlotLock());
        for (int32 i = 0; i < kRQXSyncSlots && slot < 0; ++i)
            if (!gSlots[i].opcode) slot = i;
        if (slot < 0) {
            DWarnInternal("MakeSyncCallEx: No available slots for opcode %ld", long(msg->opcode));
            return kRQXSyncRefused;
        }
        RTEmbConnection* c = RQXCurrentConnection();
        connId = c ? c->mConnId : 0;
        ClearSlot(slot);
        SyncSlot& s = gSlots[slot];
        s.sequence = msg->sequence;
        s.opcode = msg->opcode ? msg->opcode : -1;
        s.ackOpcode = ackOpcode;
        s.returnSize = returnSize;
        s.flags = flags;
        s.connId = connId;
    }
    // A close between the post and the claim above leaves nobody to answer.
    if (!connId || !RTConnectionActive()) {
        ThMutexLock hold(SlotLock());
        ClearSlot(slot);
        return kRQXSyncRefused;
    }
    const int32 timeout = RQXSyncCallTimeout();
    MgErr err = RQXOnHostThread() ? RQXWaitForHost(RQXSyncCallDone, slot, timeout) : WaitOnEvent(slot, timeout);
    ThMutexLock hold(SlotLock());
    SyncSlot& s = gSlots[slot];
    if (err == kMgErrNone && s.abandoned) err = kRQXSyncRefused;
    if (err == kMgErrNone && s.done) {
        if (result) *result = s.result;
        if (returnDestination && s.returnSize > 0) std::memcpy(returnDestination, s.returned, size_t(s.returnSize));
    } else if (err == kMgErrNone) {
        err = kRQXSyncRefused;
    }
    if (err == kNCErrTimeout)
        DPrintf("MakeSyncCallEx: no answer %ld to opcode %ld (sequence %lu)", long(s.ackOpcode), long(s.opcode),
                static_cast<unsigned long>(s.sequence));
    ClearSlot(slot);
    return err;
}

MgErr MakeSyncCall(const RTProtoMsg* msg, int32 ackOpcode, int32* result, int32 returnSize, void* returnDestination) {
    return MakeSyncCallEx(msg, ackOpcode, result, 0, returnSize, returnDestination);
}

int32 ReceivedAck(RTEmbConnection* conn, UHandle) {
    if (!conn) return 1;
    const int32 op = conn->HeaderW(1);
    const uInt32 seq = uInt32(conn->HeaderW(4));
    ThEvent wake = nullptr;
    {
        ThMutexLock hold(SlotLock());
        for (int32 i = 0; i < kRQXSyncSlots; ++i) {
            SyncSlot& s = gSlots[i];
            if (!s.opcode || s.done || s.abandoned || s.ackOpcode != op || s.sequence != seq ||
                s.connId != conn->mConnId)
                continue;
            s.done = 1;
            s.result = conn->HeaderW(5);
            // Only the two-button alert's acknowledgement returns a value:
            // the chosen button in w6.
            if (op == kOpTwoButtonAlertAck && s.returnSize > 0) {
                const int32 button = conn->HeaderW(6);
                std::memcpy(s.returned, &button, 4);
            }
            wake = gSlotEvents[i];
            break;
        }
    }
    if (wake) ThEventSignal(wake);
    return 1;
}

void RQXSyncCallsAbandon(uInt32 connId) {
    ThEvent wake[kRQXSyncSlots] = {};
    {
        ThMutexLock hold(SlotLock());
        for (int32 i = 0; i < kRQXSyncSlots; ++i) {
            if (!gSlots[i].opcode || gSlots[i].connId != connId) continue;
            gSlots[i].abandoned = 1;
            wake[i] = gSlotEvents[i];
        }
    }
    for (ThEvent e : wake)
        if (e) ThEventSignal(e);
}

int32 RQXSyncCallsBusy() {
    ThMutexLock hold(SlotLock());
    int32 n = 0;
    for (const SyncSlot& s : gSlots)
        if (s.opcode) ++n;
    return n;
}
