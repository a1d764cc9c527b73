// Single-stepping and the hilite list.
//
// While a VI is debugged, compiled code stops at nodes: SingleNodeExec
// decides from the node's debug flags whether the element is parked on the
// data space's paused queue and listed in its hilite list, and posts what
// the main thread (and through it the host) must learn. ReleasePausedElements
// puts parked elements back on their run queues.
//
// Invariants:
//   1. The paused queue, the hilite list and the node flags change under the
//      data space's dsRights.
//   2. Node numbers and element indexes (from compiled code and the host)
//      are checked against the node-debug table's count and the element
//      count + 3 before they index anything.
//   3. An element is listed at most once.
//
// Calls: execsys (queues), runctl (internal events), the host seams.
#include "qxsource/exec/stepping.h"
#include "qxsource/exec/steppingseams.h"

#include <atomic>
#include <vector>

#include "mgsource/debug/dbgtools.h"
#include "mgsource/memory/memory.h"
#include "qxsource/exec/codeprocs.h"
#include "qxsource/exec/execsys.h"
#include "qxsource/exec/primsupport.h"
#include "qxsource/exec/runctl.h"
#include "qxsource/exec/vistate.h"
#include "qxsource/vi/viobj.h"

namespace {

// Every slot holds a callable function, so the code below calls the seams without null checks.
// hostOwnsDS answers false here, which makes ReleasePausedElements queue the elements itself.
const StepHostSeams kStepHostLeast = {
    [](QXDataSpaceHeader*, QE*, int32) {},
    [](QXDataSpaceHeader*, QE*) {},
    [](QXDataSpaceHeader*, QE*, int32) {},
    [](VIRec*) {},
    [](QXDataSpaceHeader*, int32) {},
    [](QXDataSpaceHeader*) { return false; },
    [](int32, QXDataSpaceHeader*, QE*, int32, int32) {},
    [](UHandle, UHandle, int32) {},
};
// Read without any data space's dsRights, by NodeDebugPending and HiliteCheck, hence atomic.
std::atomic<bool> gNodeDebugGlobal{false};

void Post(int32 sub, QXDataSpaceHeader* ds, QE* qe, int32 a, int32 b) {
    gStepHostSeams.Now().posted(sub, ds, qe, a, b);
    ExecPostInternalEvent(sub, ds, qe, a, b);
}

void NoteStopped(QE* qe) {
    if (qe->ctx && qe->ctx->traceFlags) ExecNoteScheduled(qe->ctx, qe);
}

// Gives 0 without a layout or a node-debug table, so the range check in NodeDebugEntry also covers
// a missing table and rejects every node.
int32 NodeCount(QXDataSpaceHeader* ds) {
    DSLayout* l = DSLayoutOf(ds);
    return l && DSC(ds)->nodeDebugTable ? l->w[kLayNodeCount] : 0;
}

uInt8 NodeFlags(QXDataSpaceHeader* ds, int32 node) {
    const uInt8* e = NodeDebugEntry(ds, node);
    return e ? e[3] : 0;
}

int32 ListSize(QXDataSpaceHeader* ds) {
    return DSB(ds)->elemCount + 3;
}

// Entry 0 is the list head and index 0 ends the chain. The guard limits the walk to the number of
// entries, so even a chain that loops back on itself ends.
bool Listed(DSDebugState* d, uInt32 index) {
    uInt32 i = d->hilite[0].next;
    for (int32 guard = d->hiliteEntries; i && guard-- > 0; i = d->hilite[i].next)
        if (i == index) return true;
    return false;
}

// prev starts at the head entry, so removing the first element needs no special case. With the
// chain 0 -> 5 -> 3 -> 0, removing 3 stops at prev = 5 and sets entry 5's next to 0; removing 5
// sets the head's next to 3.
bool Unlink(DSDebugState* d, uInt32 index) {
    uInt32 prev = 0;
    uInt32 i = d->hilite[0].next;
    for (int32 guard = d->hiliteEntries; i && guard-- > 0; prev = i, i = d->hilite[i].next) {
        if (i != index) continue;
        d->hilite[prev].next = d->hilite[i].next;
        d->hilite[i].next = 0;
        return true;
    }
    return false;
}

// The element goes back to its own context's run queue if there is one; otherwise ScheduleQE
// places it.
void QueueReleased(QE* qe) {
    if (qe->ctx && qe->ctx->prEQ)
        EnqExecQ(qe->ctx->prEQ, qe);
    else
        ScheduleQE(qe);
}

} // namespace

// The state is attached to the data space only once its paused queue exists. If the queue can't be
// made, the block is freed again, so the other functions use pausedQ of a non-null state without
// checking it.
DSDebugState* DSDebug(QXDataSpaceHeader* ds, bool create) {
    if (!ds) return nullptr;
    auto* d = static_cast<DSDebugState*>(DSC(ds)->debugState);
    if (d || !create) return d;
    d = reinterpret_cast<DSDebugState*>(DSNewPClr(int32(sizeof(DSDebugState))));
    if (!d) return nullptr;
    if (NewExecQ(&d->pausedQ, kExecQMaxLevels) != kMgErrNone) {
        DSDisposePtr(UPtr(d));
        return nullptr;
    }
    DSC(ds)->debugState = d;
    return d;
}

void DisposeDSDebug(QXDataSpaceHeader* ds) {
    DSDebugState* d = DSDebug(ds, false);
    if (!d) return;
    // The list goes first: DisposeDSHiliteList finds the state through debugState, which therefore
    // has to stay valid until the end.
    DisposeDSHiliteList(ds);
    DisposeExecQ(d->pausedQ);
    DSDisposePtr(UPtr(d));
    DSC(ds)->debugState = nullptr;
}

void SetNodeDebugGlobal(bool on) {
    gNodeDebugGlobal = on;
}

constinit QXSeam<StepHostSeams> gStepHostSeams{&kStepHostLeast};

uInt8* NodeDebugEntry(QXDataSpaceHeader* ds, int32 node) {
    if (!ds || node < 0 || node >= NodeCount(ds)) return nullptr;
    // Entries are 4 bytes each: node 3 starts at byte 12 and its flag byte is byte 15.
    return DSC(ds)->nodeDebugTable + 4 * node;
}

// ---- Hilite list ----------------------------------------------------------------------------

HiliteEntry* HiliteListGet(QXDataSpaceHeader* ds) {
    DSDebugState* d = DSDebug(ds, true);
    if (!d) return nullptr;
    if (!d->hilite) {
        const int32 n = ListSize(ds);
        d->hilite = reinterpret_cast<HiliteEntry*>(DSNewPClr(int32(sizeof(HiliteEntry)) * n));
        if (!d->hilite) return nullptr;
        // Set after the allocation has succeeded, so the count used for range checks doesn't cover
        // an array that isn't there. With 10 elements the list has 13 entries.
        d->hiliteEntries = n;
    }
    return d->hilite;
}

// Looks up without creating: null until HiliteListGet has made the list. Index 0 is refused
// because that entry is the list head. A non-null result doesn't mean the element is listed, just
// that it has an entry.
HiliteEntry* HiliteListEntry(QE* qe) {
    if (!qe || !qe->ds) return nullptr;
    DSDebugState* d = DSDebug(qe->ds, false);
    if (!d || !d->hilite) return nullptr;
    if (qe->index == 0 || qe->index >= uInt32(d->hiliteEntries)) {
        DWarn("element index %lu outside the hilite list", (unsigned long)qe->index);
        return nullptr;
    }
    return &d->hilite[qe->index];
}

bool HiliteListIsEmpty(QXDataSpaceHeader* ds) {
    DSDebugState* d = DSDebug(ds, false);
    return !d || !d->hilite || d->hilite[0].next == 0;
}

HiliteEntry* HiliteListPush(QXDataSpaceHeader* ds, QE* qe) {
    // This has to come before HiliteListEntry, which doesn't make the list. The entry is found
    // through qe->ds, so ds must be the element's own data space.
    HiliteEntry* list = HiliteListGet(ds);
    HiliteEntry* e = list ? HiliteListEntry(qe) : nullptr;
    if (!e) return nullptr;
    DSDebugState* d = DSDebug(ds, false);
    // Linking a listed element again would corrupt the chain: with 5 at the front, a second push
    // would set entry 5's next to 5. The existing entry is returned instead, so the caller can
    // still update its node.
    if (Listed(d, qe->index)) {
        DWarn("already on hilitelist?");
        return e;
    }
    e->next = list[0].next;
    list[0].next = qe->index;
    return e;
}

// The returned entry stays readable, since Unlink resets just its next field; node keeps its
// value. Null means the element wasn't listed or belongs to another data space.
HiliteEntry* HiliteListRemove(QXDataSpaceHeader* ds, QE* qe) {
    HiliteEntry* e = HiliteListEntry(qe);
    if (!e || qe->ds != ds) return nullptr;
    return Unlink(DSDebug(ds, false), qe->index) ? e : nullptr;
}

bool HiliteListRemoveIndex(QXDataSpaceHeader* ds, uInt32 index) {
    DSDebugState* d = DSDebug(ds, false);
    if (!d || !d->hilite || index == 0 || index >= uInt32(d->hiliteEntries)) return false;
    return Unlink(d, index);
}

// Takes the most recently pushed element, as pushes go to the front. Returns 0 for an empty or
// missing list, which can't be confused with an element because index 0 is the head.
uInt32 HiliteListPop(QXDataSpaceHeader* ds) {
    DSDebugState* d = DSDebug(ds, false);
    if (!d || !d->hilite) return 0;
    const uInt32 first = d->hilite[0].next;
    if (first) Unlink(d, first);
    return first;
}

void DisposeDSHiliteList(QXDataSpaceHeader* ds) {
    DSDebugState* d = DSDebug(ds, false);
    if (!d || !d->hilite) return;
    DSDisposePtr(UPtr(d->hilite));
    d->hilite = nullptr;
    d->hiliteEntries = 0;
}

// Takes dsRights itself, unlike the hilite list functions, which rely on the caller's hold.
int32 PausedCount(QXDataSpaceHeader* ds) {
    DSDebugState* d = DSDebug(ds, false);
    if (!d) return 0;
    ThMutexLock hold(DSEntry(ds)->dsRights);
    return d->pausedQ->count;
}

// ---- Stops ----------------------------------------------------------------------------------

int32 SingleNodeExec(QE* qe, int32 whenCalled, int32, int32, int32 node, int32 nextNode) noexcept {
    if (whenCalled < 0 || whenCalled > 2) {
        DWarn("SingleNodeExec() bad whenCalled value!!");
        return 0;
    }
    if (!qe || !qe->ds) return 0;
    QXDataSpaceHeader* ds = qe->ds;
    uInt8* entry = NodeDebugEntry(ds, node);
    if (!entry) {
        DWarn("SingleNodeExec() node %ld outside the node-debug table", long(node));
        return 0;
    }
    VIRec* vi = DSVI(ds);
    ThMutexLock hold(DSEntry(ds)->dsRights);
    DSDebugState* d = DSDebug(ds, true);
    if (!d) return 0;
    // A reference into the table, so the flag changes below last beyond this call.
    uInt8& f = entry[3];
    if (whenCalled == 2) {
        if (f & 0x2c) {
            // Clears 0x24 and leaves 0x08 and the step flag: 0x2e becomes 0x0a, which still parks
            // the element below. A nextNode outside the table is skipped.
            f &= uInt8(~kNodeClearAfterStop);
            if (uInt8* next = NodeDebugEntry(ds, nextNode)) next[3] |= kNodeContinued;
        }
        if (!(f & kNodeStep)) return 0;
        HiliteEntry* e = HiliteListPush(ds, qe);
        if (!e) return 0;
        e->node = node;
        gStepHostSeams.Now().nodeRuns(ds, qe, node);
        NoteStopped(qe);
        // The element is listed and queued before the event is posted, and dsRights is held until
        // return, so ReleasePausedElements can't see it half parked.
        EnQUnprotected(d->pausedQ, qe);
        Post(kIEvAddHiliteVI, ds, qe, 0, 0);
        (void)vi;
        return 1;
    }
    if (whenCalled == 0) f &= uInt8(~kNodeContinued);
    const uInt8 cond = whenCalled == 1 ? (f & kNodeAfterMask) : (f & kNodeBeforeMask);
    const bool parked = (f & (kNodeStopReport | kNodeStep)) || cond;
    if (!parked) return 0;
    // A stepping element is listed here; for other stops an existing entry is merely looked up. If
    // there is no entry the element is still parked, and the event carries the node passed in.
    HiliteEntry* e = (f & kNodeStep) ? HiliteListPush(ds, qe) : HiliteListEntry(qe);
    if ((f & kNodeStep) && e) e->node = node;
    const int32 entryNode = e ? e->node : node;
    gStepHostSeams.Now().nodeRuns(ds, qe, node);
    EnQUnprotected(d->pausedQ, qe);
    if (f & kNodeStopReport) {
        Post(kIEvNodeStop, ds, qe, cond, entryNode);
        f &= uInt8(~kNodeClearAfterStop);
    } else if (cond) {
        // The mask drops 0x08 from the reported condition. After a node, flags 0x0c report 0x04
        // with the entry's node, while 0x08 alone reports 0 with the node passed in.
        Post(kIEvNodeStop, ds, qe, cond & 0x74, (cond & 0x74) ? entryNode : node);
        f &= uInt8(~kNodeClearAfterStop);
    } else {
        Post(kIEvAddHiliteVI, ds, qe, 0, 0);
    }
    NoteStopped(qe);
    return 1;
}

// Works in two passes: the paused queue is drained into a local list under dsRights, then the
// elements are queued and nodeCleared is called with the lock released. Callers must not count on
// elements staying parked once the first pass is done.
void ReleasePausedElements(QXDataSpaceHeader* ds) {
    if (!ds) return;
    DSDebugState* d = DSDebug(ds, false);
    if (!d) return;
    VIRec* vi = DSVI(ds);
    // When the host owns the data space, elements are taken off the paused queue and reported
    // through nodeCleared, but not put on a run queue here.
    const bool owned = gStepHostSeams.Now().hostOwnsDS(ds);
    struct Released {
        QE* qe;
        int32 node;
    };
    std::vector<Released> out;
    {
        ThMutexLock hold(DSEntry(ds)->dsRights);
        for (int32 guard = d->pausedQ->count + 1; guard-- > 0;) {
            QE* qe = DeQUnprotected(d->pausedQ);
            if (!qe) break;
            HiliteEntry* e = HiliteListEntry(qe);
            // -1 stands for an element without an entry; NodeDebugEntry rejects it, so no node is
            // marked as released.
            const int32 node = e ? e->node : -1;
            if (uInt8* ne = NodeDebugEntry(ds, node)) ne[0] = kNodeReleased;
            // Depends on debug mode still being on. ClearDebugMode switches it off before calling
            // here, so the elements stay listed without a hiliteDelete each, and it empties the
            // list itself afterwards.
            if (vi && (vi->execFlags & kExecFlagDebugMode) && e && HiliteListRemove(ds, qe))
                gStepHostSeams.Now().hiliteDelete(ds, qe);
            out.push_back({qe, node});
        }
    }
    for (const Released& r : out) {
        if (!owned) QueueReleased(r.qe);
        gStepHostSeams.Now().nodeCleared(ds, r.qe, r.node);
    }
}

void ClearDebugMode(VIRec* vi) {
    if (!vi || !(vi->execFlags & kExecFlagDebugMode)) return;
    // Atomic, so that changes other threads make to other bits of the same word aren't lost. A
    // second call finds the flag clear and returns at the top.
    std::atomic_ref<uInt32>(vi->execFlags).fetch_and(~kExecFlagDebugMode);
    QXDataSpaceHeader* ds = vi->mainDS ? DSHeader(vi->mainDS) : nullptr;
    if (!ds) return;
    // While kExecFlagStep is set, paused elements stay parked and the hilite list is kept; just
    // the nodes' step flags are cleared.
    const bool stepping = (vi->execFlags & kExecFlagStep) != 0;
    {
        // The lock ends with this block because ReleasePausedElements takes dsRights itself; it is
        // taken anew for emptying the list.
        ThMutexLock hold(DSEntry(ds)->dsRights);
        for (int32 i = 0, n = NodeCount(ds); i < n; ++i)
            DSC(ds)->nodeDebugTable[4 * i + 3] &= uInt8(~kNodeStep);
    }
    UpdateDSDebugState(ds);
    if (!stepping) {
        ReleasePausedElements(ds);
        ThMutexLock hold(DSEntry(ds)->dsRights);
        for (int32 guard = ListSize(ds) + 1; guard-- > 0 && HiliteListPop(ds);) {
        }
        DisposeDSHiliteList(ds);
    }
    gStepHostSeams.Now().hiliteEmpty(vi);
}

// ---- Stages of the run procedure ------------------------------------------------------------

int32 NodeDebugEval(QXDataSpaceHeader* ds) {
    if (!ds) return 0;
    DSExecB* b = DSB(ds);
    DSDebugState* d = DSDebug(ds, false);
    QE* caller = DSEntry(ds)->owner;
    auto* call = caller ? static_cast<QXCallRecord*>(caller->callRecord) : nullptr;
    const uInt32 w = call ? call->callFlags : 0;
    const uInt32 h = w >> 16;
    const uInt8 ownStop = d ? d->stopRequest : 0;
    const uInt8 ownShow = d ? d->showRequest : 0;
    if ((w & 0xFFFF) == 0) {
        b->panelActive1 = 1;
        b->stopAtEntry = 0;
        b->showPanel = 0;
    } else {
        b->debugBits &= uInt8(~2);
        if (b->debugBits || h) {
            b->panelActive1 = (b->panelActive2 || (h & 0x9080)) ? 1 : 0;
            // Example: h = 0x9000 without own requests gives stop = 1 from 0x8000 and showPanel =
            // 1 from 0x1000; showing the panel then adds 3, so stopAtEntry ends up as 3.
            uInt8 stop = uInt8(((h & 0x2000) ? 8 : 0) | ((h & 0x8000) ? 1 : 0) | ((w & 0x400000) ? 2 : 0) | ownStop);
            // Bit 4 of the own request isn't a stop at entry; it is handled at the end by
            // fpUpdate.
            stop &= uInt8(~4);
            b->showPanel = uInt8(((h & 0x1000) ? 1 : 0) | ownShow);
            if (b->showPanel) stop |= 3;
            b->stopAtEntry = stop;
            if ((stop & 1) || b->showPanel) b->panelActive1 = 1;
            QXDataSpaceHeader* cds = caller ? caller->ds : nullptr;
            const int32 cnode = call ? call->node : 0;
            const uInt8 f = cds ? NodeFlags(cds, cnode) : 0;
            bool marked = false;
            if (d && DSC(ds)->nodeDebugTable && (d->pauseRequest || (h & 0x80))) {
                d->markByte |= 4;
                marked = true;
            }
            // This bit makes NodeDebugPending true; HiliteCheck clears it again.
            if ((f & 3) && d) d->nodeDebugPresent |= 2;
            if ((f & 3) || (marked && (d->markByte & 1))) Post(kIEvDebugInvalidate, ds, nullptr, cnode, 0);
        }
        if (!b->debugBits && !h) {
            b->panelActive1 = 0;
            b->stopAtEntry = 0;
            b->showPanel = 0;
        }
        // h was read beforehand, so clearing this bit affects later evaluations of the same call
        // record, not this one. Atomic because the word is shared with other flags.
        if (call) std::atomic_ref<uInt32>(call->callFlags).fetch_and(~0x200000u);
    }
    if (d) {
        d->stepRequest = 0;
        if (d->stopRequest & 4) gStepHostSeams.Now().fpUpdate(ds, 4);
    }
    return 0;
}

bool NodeDebugPending(QXDataSpaceHeader* ds) {
    DSDebugState* d = DSDebug(ds, false);
    return (d && (d->nodeDebugPresent || d->requestFlags || d->stepPending)) || gNodeDebugGlobal.load();
}

// Returns 0 once a kIEvDSRequest has been posted for the entry element, and 1 when there is
// nothing to ask for, the state can't be made, or the element is marked aborted.
int32 HiliteCheck(QXDataSpaceHeader* ds) {
    if (!ds) return 1;
    DSDebugState* d = DSDebug(ds, true);
    if (!d) return 1;
    d->nodeDebugPresent &= uInt8(~2);
    QE* eq = DSEntryQE(ds);
    if (eq->abortMark) return 1;
    if (DSB(ds)->callHasFlags) {
        QE* caller = DSEntry(ds)->owner;
        auto* call = caller ? static_cast<QXCallRecord*>(caller->callRecord) : nullptr;
        const int32 cnode = call ? call->node : 0;
        const uInt8 f = caller && caller->ds ? NodeFlags(caller->ds, cnode) : 0;
        if ((f & 3) || (d->markByte & 1)) Post(kIEvDebugInvalidate, ds, nullptr, cnode, 0);
    }
    // nodeDebugPresent isn't tested here: if it was the sole reason NodeDebugPending was true, the
    // result is 1 and at most the invalidate event above goes out.
    if (!(d->requestFlags & 1) && !(d->requestFlags & 2) && !d->stepPending && !gNodeDebugGlobal.load()) return 1;
    NoteStopped(eq);
    Post(kIEvDSRequest, ds, eq, 0, 0);
    return 0;
}
