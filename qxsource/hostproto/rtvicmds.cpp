// The host's commands on one VI (rtvicmds.h).
//
// Calls: run control, VI state and stepping (exec), the VI's node tables
// (vi), the data objects' transfers (dco), the acknowledgement route
// (rtcommand). Runs on the main thread inside CommandAction, and the
// reset's looks at its end from the main loop's host step. The header
// words arrive in this machine's order; h16[n] is the 16-bit value at
// header byte n (the half of word n / 4 it falls in).
#include "qxsource/hostproto/rtvicmds.h"

#include <atomic>
#include <cstddef>
#include <vector>

#include "mgsource/threads/thread.h"
#include "qxsource/conn/rtopcodes.h"
#include "qxsource/exec/codeprocs.h"
#include "qxsource/exec/runctl.h"
#include "qxsource/exec/stepping.h"
#include "qxsource/exec/vistate.h"
#include "qxsource/hostproto/dco.h"
#include "qxsource/hostproto/fpmsgset.h"
#include "qxsource/hostproto/rtchannel.h"
#include "qxsource/hostproto/rtdownload.h"
#include "qxsource/hostproto/transport/rtcommand.h"
#include "qxsource/hostproto/transport/rtconn.h"
#include "qxsource/vi/viobj.h"
#include "qxsource/vi/viopen.h"

namespace {

// The highlight list never holds more entries than a data space has
// elements; the bound only keeps a damaged list from looping.
constexpr int32 kMaxHiliteEntries = 1 << 20;

int32 W(RTEmbConnection* c, int32 i) {
    return c->HeaderW(i);
}

// h16[byte] of the header.
uInt16 H16(RTEmbConnection* c, int32 byte) {
    const uInt32 w = uInt32(c->HeaderW(byte / 4));
    return uInt16(byte % 4 ? w >> 16 : w);
}

void Ack(RTEmbConnection* c, UHandle ds, int32 ackOp, MgErr err) {
    RQXSendReply(RQXReplyTo(c, ackOp, err, err ? nullptr : ds));
}

// The VI whose main data space the channel names, or null after answering
// 1026 (ackOp 0: no answer).
VIRec* ValidVIOrAnswer(RTEmbConnection* c, UHandle ds, int32 ackOp) {
    VIRec* vi = ds ? RQXVIOfMainDataSpace(ds) : nullptr;
    if (!vi && ackOp) Ack(c, nullptr, ackOp, kRQXErrChannelNotVI);
    return vi;
}

void StoreWord(uInt32* word, uInt32 value) {
    __atomic_store_n(word, value, __ATOMIC_RELEASE);
}

} // namespace

int32 RQXDSWindowStatus(RTEmbConnection* c, UHandle ds) {
    if (!ValidVIOrAnswer(c, ds, 0)) return 1;
    if (FPDSState* st = FPStateOf(DSHeader(ds))) st->hostUpdate = uInt8(W(c, 11));
    return 1;
}

int32 RQXNodeFlag(RTEmbConnection* c, UHandle ds) {
    // The host may name the VI by its own channel number alone.
    if (!ds || !RQXVIOfMainDataSpace(ds)) ds = RQXFindVIByHostChannel(W(c, 2));
    MgErr err = kRQXErrNodeRange;
    if (ds && RQXVIOfMainDataSpace(ds)) {
        const int32 node = W(c, 15);
        if (uInt8* e = node > 0 ? NodeDebugEntry(DSHeader(ds), node) : nullptr) {
            const uInt32 w16 = uInt32(W(c, 16));
            e[0] = uInt8(w16);
            e[1] = uInt8(w16 >> 8);
            err = kMgErrNone;
        }
    }
    Ack(c, nullptr, kOpNodeFlagAck, err);
    return 1;
}

int32 RQXSetVIStateCmd(RTEmbConnection* c, UHandle ds) {
    VIRec* vi = ValidVIOrAnswer(c, ds, kOpSetInstrStateAck);
    if (!vi) return 1;
    StoreWord(&vi->execFlags, uInt32(W(c, 7)));
    SetVIEState(vi, uInt32(W(c, 8)));
    Ack(c, ds, kOpSetInstrStateAck, kMgErrNone);
    return 1;
}

int32 RQXSetDSNodeDbgFlagsCmd(RTEmbConnection* c, UHandle ds) {
    if (!ValidVIOrAnswer(c, ds, kOpSetDSNodeDBGFlagsFlagsAck)) return 1;
    SetDSNodeDbgFlags(ds, W(c, 7), uInt8(W(c, 8)), W(c, 9) != 0);
    Ack(c, ds, kOpSetDSNodeDBGFlagsFlagsAck, kMgErrNone);
    return 1;
}

int32 RQXUpdateStepDebugFlags(RTEmbConnection* c, UHandle ds) {
    if (!ValidVIOrAnswer(c, ds, kOpUpdateStepDebugFlagsAck)) return 1;
    DSB(DSHeader(ds))->stopAtEntry = uInt8(H16(c, 34));
    Ack(c, ds, kOpUpdateStepDebugFlagsAck, kMgErrNone);
    return 1;
}

int32 RQXDelQEFromHiliteList(RTEmbConnection* c, UHandle ds) {
    if (!ValidVIOrAnswer(c, ds, kOpDelQEFromHiliteListAck)) return 1;
    QXDataSpaceHeader* h = DSHeader(ds);
    {
        ThMutexLock hold(DSEntry(h)->dsRights);
        HiliteListRemoveIndex(h, uInt32(W(c, 12)));
    }
    Ack(c, ds, kOpDelQEFromHiliteListAck, kMgErrNone);
    return 1;
}

int32 RQXCanGo(RTEmbConnection* c, UHandle ds) {
    VIRec* vi = ValidVIOrAnswer(c, ds, kOpCanGoAck);
    if (!vi) return 1;
    MgErr err = kRQXErrVIState;
    if (GetVIEState(vi) != kVIStateBad) {
        // The rights mark the hierarchy as a top-level run does.
        ClearVisitedMarks();
        err = LocalGoRights(vi, DSHeader(ds));
        ClearVisitedMarks();
    }
    Ack(c, ds, kOpCanGoAck, err);
    return 1;
}

// The start follows the rights (kOpCanGo): a VI that was not given them, or
// whose own element still runs, is not started again (its element would be
// queued twice).
int32 RQXCallGoProc(RTEmbConnection* c, UHandle ds) {
    VIRec* vi = ValidVIOrAnswer(c, ds, kOpCallGoProcAck);
    if (!vi) return 1;
    QXDataSpaceHeader* h = DSHeader(ds);
    bool idle;
    {
        ThMutexLock hold(DSEntry(h)->dsRights);
        idle = std::atomic_ref<uInt8>(DSElement1(h)->state).load() == kQEIdle;
    }
    const bool running = (GetVIEState(vi) & 3) == kVIStateRunning;
    if (idle && running) ScheduleVIStart(h, int32(H16(c, 40)));
    Ack(c, ds, kOpCallGoProcAck, idle && running ? MgErr(kMgErrNone) : MgErr(kRQXErrVIState));
    return 1;
}

int32 RQXSetFreeRunCmd(RTEmbConnection* c, UHandle ds) {
    const bool set = W(c, 1) == kOpSetVIFreeRun;
    const int32 ackOp = set ? kOpSetVIFreeRunAck : kOpSetVINoFreeRunAck;
    VIRec* vi = ValidVIOrAnswer(c, ds, ackOp);
    if (!vi) return 1;
    const uInt32 st = GetVIEState(vi);
    MgErr err = kMgErrNone;
    if (st == kVIStateBad || st == kVIStateBitReserved)
        err = kRQXErrVIState;
    else if (set)
        SetVIFreeRun(vi);
    else
        ClearVIFreeRun(vi);
    Ack(c, ds, ackOp, err);
    return 1;
}

// ---- The host's reset of one VI ---------------------------------------------------------------

namespace {

// A reset the host asked for whose answer waits for its end. The main
// loop's host step looks at it on each pass (RQXLookAtPendingResets), so
// the connection is read meanwhile: a clump being aborted may wait for an
// answer of the host's, and the host's other commands are served. Main
// thread only.
struct PendingReset {
    UHandle ds;
    int32 hostChannel;
    uInt32 seq;
    uInt32 connId; // the connection that asked: the answer is its alone
    QXResetWatch watch;
};
std::vector<PendingReset> gPendingResets;
bool gLookingAtResets = false;

void AnswerReset(const PendingReset& r, MgErr err) {
    if (RQXIsCurrentConnection(r.connId))
        RQXSendReply(RQXReply{kOpResetVIAck, r.seq, err, 0, err ? nullptr : r.ds, r.hostChannel});
}

} // namespace

// One look at every pending reset; a reset that is over is answered: 0
// when it ended, 1000 when it was given up. A VI that went meanwhile was
// disposed of, which only a run that has ended allows. The list is taken
// aside while it is looked at: a pass nested inside a look (a handler that
// pumps the loop) finds it empty, and a reset asked for meanwhile joins it
// afterwards.
void RQXLookAtPendingResets() {
    if (gPendingResets.empty() || gLookingAtResets) return;
    gLookingAtResets = true;
    std::vector<PendingReset> pending;
    pending.swap(gPendingResets);
    for (size_t i = 0; i < pending.size();) {
        MgErr err = kMgErrNone;
        if (RQXVIMainDataSpaceInMemory(pending[i].ds) && !LookAtReset(&pending[i].watch, &err)) {
            ++i;
            continue;
        }
        const PendingReset done = pending[i];
        pending.erase(pending.begin() + std::ptrdiff_t(i));
        AnswerReset(done, err);
    }
    pending.insert(pending.end(), gPendingResets.begin(), gPendingResets.end());
    gPendingResets.swap(pending);
    gLookingAtResets = false;
}

// The answer is the abort's, once its reset is over: 1000 at once for a VI
// whose state does not allow the abort, else 0 when the reset ended and
// 1000 when it was given up (its run did not end within the reset wait, or
// gave up its thread with nothing the abort wakes). The command ends at
// once; the answer follows from the main loop's looks.
int32 RQXResetVICmd(RTEmbConnection* c, UHandle ds) {
    if (!ValidVIOrAnswer(c, ds, kOpResetVIAck)) return 1;
    PendingReset r{ds, W(c, 2), uInt32(W(c, 0)), c->mConnId, {}};
    const MgErr err = AbortVIBegin(DSHeader(ds), &r.watch);
    if (err || !r.watch.ds) {
        RQXSendReply(RQXReply{kOpResetVIAck, r.seq, err, 0, err ? nullptr : ds, r.hostChannel});
        return 1;
    }
    gPendingResets.push_back(r);
    return 1;
}

// Resume and retry restart the element the VI's code names: only for a VI
// that stopped (suspended, or marked retrying or resuming by the host), never
// one whose element may still run.
static bool Stopped(VIRec* vi) {
    const uInt32 st = GetVIEState(vi);
    return st == kVIStateSuspended || st == kVIStateRetrying || st == kVIStateResuming;
}

int32 RQXResumeCmd(RTEmbConnection* c, UHandle ds) {
    VIRec* vi = ValidVIOrAnswer(c, ds, kOpResumeAck);
    if (!vi) return 1;
    const bool stopped = Stopped(vi);
    if (stopped) ResumeVI(DSHeader(ds));
    Ack(c, ds, kOpResumeAck, stopped ? MgErr(kMgErrNone) : MgErr(kRQXErrVIState));
    return 1;
}

int32 RQXEmptyHiliteList(RTEmbConnection* c, UHandle ds) {
    if (!ValidVIOrAnswer(c, ds, kOpEmptyHiliteListReply)) return 1;
    QXDataSpaceHeader* h = DSHeader(ds);
    {
        ThMutexLock hold(DSEntry(h)->dsRights);
        for (int32 i = 0; i < kMaxHiliteEntries && HiliteListPop(h) != 0; ++i) {
        }
    }
    Ack(c, ds, kOpEmptyHiliteListReply, kMgErrNone);
    return 1;
}

int32 RQXRetryCore(RTEmbConnection* c, UHandle ds) {
    VIRec* vi = ValidVIOrAnswer(c, ds, kOpRetryCoreAck);
    if (!vi) return 1;
    const bool stopped = Stopped(vi);
    if (stopped) RetryVI(DSHeader(ds));
    Ack(c, ds, kOpRetryCoreAck, stopped ? MgErr(kMgErrNone) : MgErr(kRQXErrVIState));
    return 1;
}

int32 RQXSetOrClearVIFlagsCmd(RTEmbConnection* c, UHandle ds) {
    VIRec* vi = ValidVIOrAnswer(c, ds, kOpSetOrClearVIFlagsReply);
    if (!vi) return 1;
    const uInt32 mask = uInt32(W(c, 8));
    if (W(c, 7) == 0)
        __atomic_fetch_and(&vi->viFlags, ~mask, __ATOMIC_ACQ_REL);
    else
        __atomic_fetch_or(&vi->viFlags, mask, __ATOMIC_ACQ_REL);
    Ack(c, ds, kOpSetOrClearVIFlagsReply, kMgErrNone);
    return 1;
}

int32 RQXEmptySSQAndEnQRunQ(RTEmbConnection* c, UHandle ds) {
    if (!ValidVIOrAnswer(c, ds, kOpEmptySSQAndEnQRunQAck)) return 1;
    ReleasePausedElements(DSHeader(ds));
    Ack(c, ds, kOpEmptySSQAndEnQRunQAck, kMgErrNone);
    return 1;
}

int32 RQXSetLoggingFlag(RTEmbConnection* c, UHandle ds) {
    VIRec* vi = ValidVIOrAnswer(c, ds, kOpSetLoggingFlagAck);
    if (!vi) return 1;
    StoreWord(&vi->execFlags, uInt32(W(c, 7)));
    DSHeader(ds)->debug = uInt8(W(c, 8));
    Ack(c, ds, kOpSetLoggingFlagAck, kMgErrNone);
    return 1;
}

int32 RQXSetSuspendFlag(RTEmbConnection* c, UHandle ds) {
    if (!ValidVIOrAnswer(c, ds, kOpSetviSuspendFlagAck)) return 1;
    DSB(DSHeader(ds))->suspendAtExit = uInt8(H16(c, 40));
    Ack(c, ds, kOpSetviSuspendFlagAck, kMgErrNone);
    return 1;
}

int32 RQXSetPriority(RTEmbConnection* c, UHandle ds) {
    VIRec* vi = ValidVIOrAnswer(c, ds, kOpSetPriorityAckReply);
    if (!vi) return 1;
    __atomic_store_n(&vi->priority, H16(c, 40), __ATOMIC_RELEASE);
    Ack(c, ds, kOpSetPriorityAckReply, kMgErrNone);
    return 1;
}

int32 RQXFPHeapOpValueUpdate(RTEmbConnection* c, UHandle ds) {
    if (!ValidVIOrAnswer(c, ds, 0)) return 1;
    QXDataSpaceHeader* h = DSHeader(ds);
    const FPDSState* st = FPStateOf(h);
    const int32 n = st ? st->dcoCount : 0;
    for (int32 i = 0; i < n; ++i)
        TransferDCOIfPending(h, i);
    return 1;
}

int32 RQXCodeSetAllDfltMsgCmd(RTEmbConnection* c, UHandle ds) {
    if (ValidVIOrAnswer(c, ds, 0)) CodeSetAllDfltMsg(DSHeader(ds), W(c, 7));
    return 1;
}

int32 RQXSetPTabCallFlags(RTEmbConnection* c, UHandle ds) {
    if (ValidVIOrAnswer(c, ds, 0)) SetVINodeFlag(ds, W(c, 8), uInt32(W(c, 7)));
    return 1;
}

// A chart's history is kept by VIs saved by an engine whose version field
// is above 327 only.
int32 RQXClearChartHistory(RTEmbConnection* c, UHandle ds) {
    VIRec* vi = ValidVIOrAnswer(c, ds, 0);
    if (vi && vi->version > 327) GetChartAndClearHistory(ds, W(c, 7), W(c, 8));
    return 1;
}

int32 RQXSignalFPActivity(RTEmbConnection* c, UHandle ds) {
    if (VIRec* vi = ValidVIOrAnswer(c, ds, 0)) FPFirePanelActivity(vi);
    return 1;
}
