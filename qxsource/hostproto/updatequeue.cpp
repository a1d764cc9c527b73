// The front-panel update queues of data spaces and the batch list.
//
// Owns each data space's FPUpdateQueue ("UDQU", lock "heapUpdateQueue"), the
// process-wide batch list of data spaces that wait for window timer 18, the
// settings "FPUpdateRate", "useOldData" and "useOldDataOnArrays", and the
// front-panel routines' entries in the compiled-code callback table.
//
// Calls: the execution system (internal events, element requeueing, the
// profile and batch locks), DCO transfer (the main thread's DCO update), the
// host protocol (kOpUQSynchronize), the window timers.
//
// Locking. Posting runs on execution threads, processing on the main thread.
//   1. The queue lock and gBatchDCOUpdatesMutex are never held together.
//   2. No DCO transfer lock is held while either is taken (writers post after
//      unlocking).
//   3. A queue's processing state (0 idle, 1 busy, 2 asked again) makes a
//      nested dispatch of the same queue return at once; the running pass
//      posts one more event.
//   4. inBatch and eventPosted change only under the queue lock.
#include "qxsource/hostproto/updatequeue.h"
#include "qxsource/hostproto/fpbindingseams.h"

#include <atomic>
#include <cstring>
#include <mutex>
#include <new>

#include "mgsource/debug/dbgtools.h"
#include "mgsource/main/eventq.h"
#include "mgsource/settings/config.h"
#include "qxapi/memory.h"
#include "qxapi/window.h"
#include "qxsource/conn/rtopcodes.h"
#include "qxsource/exec/execsys.h"
#include "qxsource/exec/runctl.h"
#include "qxsource/hostproto/dco.h"
#include "qxsource/hostproto/fpobserver.h"
#include "qxsource/hostproto/rtchannel.h"
#include "qxsource/hostproto/transport/rtconn.h"
#include "qxsource/hostproto/transport/rtmsgtable.h"
#include "qxsource/typeddata/gencode.h"
#include "qxsource/vi/viobj.h"

namespace {

struct BatchEntry {
    int32 dsh;
    VIRec* vi;
};
static_assert(sizeof(BatchEntry) == 8);

GnrcListHandle gBatch = nullptr;
ThMutex gOwnBatchLock = nullptr; // when the execution system has not made its own
std::once_flag gOwnBatchOnce;
FPLockProbe gProbe = {};

ThMutex BatchLock() {
    if (ThMutex m = ExecBatchDCOMutex()) return m;
    std::call_once(gOwnBatchOnce, [] { ThMutexCreate(&gOwnBatchLock, "gBatchDCOUpdatesMutex"); });
    return gOwnBatchLock;
}

FPUpdateQueue* QueueOf(QXDataSpaceHeader* ds) {
    auto* q = reinterpret_cast<FPUpdateQueue*>(uintptr_t(ds->fpUpdateQueue));
    return q && q->signature == kFPUpdateQueueSig ? q : nullptr;
}

QXDataSpaceHeader* HeaderOf(UHandle dsh) {
    return dsh && *dsh ? reinterpret_cast<QXDataSpaceHeader*>(*dsh) : nullptr;
}

// The element of a data space for a queue-element index; null when the data
// space has no such element (indices past the element table included).
QE* ElementAt(QXDataSpaceHeader* ds, int32 index) {
    if (index == 1 || index == 2) return QEFromIdx(ds, uInt32(index));
    if (index < 3 || !DSB(ds)->elemTable || int64_t(index) - 3 >= int64_t(DSB(ds)->elemCount)) return nullptr;
    return QEFromIdx(ds, uInt32(index));
}

void Requeue(QE* qe) {
    if (qe) ScheduleQE(qe);
}

void PostEvent(QXDataSpaceHeader* ds) {
    ExecPostInternalEvent(kIEvFPUpdateQueue, ds, nullptr, 0, 0);
}

// Adds the data space to the batch list (not there yet) and (re)starts timer 18.
void JoinBatch(QXDataSpaceHeader* ds) {
    {
        ThMutexLock hold(BatchLock());
        if (gProbe.batchLocked) gProbe.batchLocked();
        if (!gBatch) gBatch = GenericListNew(128, sizeof(BatchEntry));
        if (gBatch) {
            BatchEntry b{int32(ds->dsHandle), DSVI(ds)};
            GenericListInsert(gBatch, &b, sizeof b, 128, 0x7fffffff);
        }
    }
    WStartTimer(WWindowFromValue(kWAppWindow), FPGetUpdateSettings().updateRate, kFPUpdateTimerId);
}

void LeaveBatch(int32 dsh) {
    bool empty = false;
    {
        ThMutexLock hold(BatchLock());
        if (gProbe.batchLocked) gProbe.batchLocked();
        if (!gBatch) return;
        const int32 n = GenericListNElts(gBatch, sizeof(BatchEntry));
        for (int32 i = 0; i < n; ++i) {
            auto* b = static_cast<BatchEntry*>(GenericListEltPtr(gBatch, sizeof(BatchEntry), i));
            if (b && b->dsh == dsh) {
                GenericListDelete(gBatch, nullptr, sizeof(BatchEntry), i);
                break;
            }
        }
        empty = GenericListNElts(gBatch, sizeof(BatchEntry)) == 0;
    }
    if (empty) WKillTimer(WWindowFromValue(kWAppWindow), kFPUpdateTimerId);
}

// The data space that owns ds's queue: clones share their main data
// space's queue, and the batch list and processing events name the owner,
// so that a clone going away leaves no stale entry behind.
QXDataSpaceHeader* QueueOwner(QXDataSpaceHeader* ds) {
    VIRec* vi = DSVI(ds);
    QXDataSpaceHeader* main = vi ? HeaderOf(vi->mainDS) : nullptr;
    return main && main->fpUpdateQueue == ds->fpUpdateQueue ? main : ds;
}

void NoBinding(VIRec*, int32) {}
const FPBindingSeams kFPBindingSeamsLeast = {NoBinding, NoBinding};

void Handle(const FPUpdateRecord& r, VIRec* vi) {
    const UHandle rh = reinterpret_cast<UHandle>(uintptr_t(uInt32(r.dsh)));
    const bool ours = VIHasDataSpace(vi, rh);
    QXDataSpaceHeader* ds = ours ? HeaderOf(rh) : nullptr;
    switch (ours ? r.kind : kUQNoop) {
    case kUQNoop:
        DPrintf("kUQNoop!!!");
        break;
    case kUQDCOUpdate:
        DCOUpdateOnMainThread(ds, r.value);
        break;
    case kUQSynchronize: {
        QE* qe = ElementAt(ds, r.index);
        if (!qe) {
            DWarn("bad QE Index in kUQSynchronize branch");
            break;
        }
        // The sender puts the element back itself when no host can answer.
        RQXSendUQSynchronize(reinterpret_cast<UHandle>(uintptr_t(ds->dsHandle)), r.index);
        break;
    }
    case kUQPanelUpdate:
        break; // the panel stub of a target without a display
    case kUQBindingTransfer:
        gFPBindingSeams.Now().transferValue(vi, r.value);
        break;
    case kUQBindingEndSuppress:
        gFPBindingSeams.Now().endSuppress(vi, r.value);
        break;
    default:
        DWarn("Unknown update message");
        break;
    }
}

} // namespace

QXSeam<FPBindingSeams> gFPBindingSeams{&kFPBindingSeamsLeast};

// ---- Settings -----------------------------------------------------------------------------------

void FPUpdateInit() {
    FPUpdateSettings s;
    int32 v = 0;
    if (CfgRead(kCfgInt32, "FPUpdateRate", &v) == kMgErrNone && v >= 0) s.updateRate = v;
    if (CfgRead(kCfgBool, "useOldData", &v) == kMgErrNone) s.useOldData = v != 0;
    if (CfgRead(kCfgBool, "useOldDataOnArrays", &v) == kMgErrNone) s.useOldDataOnArrays = v != 0;
    FPSetSettings(s);
}

MgErr RQXSendUQSynchronize(UHandle dataSpace, int32 qeIndex) {
    QXDataSpaceHeader* ds = HeaderOf(dataSpace);
    RTEmbConnection* c = RQXIsConnected() ? RQXCurrentConnection() : nullptr;
    if (!c || !RQXVIHasChannel(dataSpace)) {
        // Nobody would ever answer: the clump runs on at once.
        if (ds) Requeue(ElementAt(ds, qeIndex));
        return kNCErrClosed;
    }
    // Registered before the message can reach the host, so its answer always
    // finds the waiter.
    c->mSyncWaiters.push_back({qeIndex, dataSpace});
    RTProtoMsg m;
    RQXMsgInit(&m, kOpUQSynchronize, dataSpace);
    m.SetM(0, qeIndex);
    const MgErr err = RQXPostMessage(&m);
    if (err != kMgErrNone) {
        // The refused write closes the connection (main loop); the element
        // does not wait for it.
        for (size_t i = c->mSyncWaiters.size(); i-- > 0;)
            if (c->mSyncWaiters[i].qeIndex == qeIndex && c->mSyncWaiters[i].dataSpace == dataSpace) {
                c->mSyncWaiters.erase(c->mSyncWaiters.begin() + long(i));
                break;
            }
        if (ds) Requeue(ElementAt(ds, qeIndex));
    }
    return err;
}

void FPSetLockProbe(const FPLockProbe* p) {
    gProbe = p ? *p : FPLockProbe{};
}

// ---- Queues -------------------------------------------------------------------------------------

FPUpdateQueue* FPUpdateQueueNew(int32 initialRoom) {
    auto* q = reinterpret_cast<FPUpdateQueue*>(DSNewPClr(sizeof(FPUpdateQueue)));
    if (!q) return nullptr;
    q->signature = kFPUpdateQueueSig;
    q->records = GenericListNew(initialRoom > 0 ? initialRoom : 16, sizeof(FPUpdateRecord));
    if (!q->records || ThMutexCreate(&q->lock, "heapUpdateQueue")) {
        FPUpdateQueueDispose(q);
        return nullptr;
    }
    return q;
}

void FPUpdateQueueDispose(FPUpdateQueue* q) {
    if (!q) return;
    ThMutexDestroy(q->lock);
    if (q->records) GenericListDispose(q->records);
    q->signature = 0;
    DSDisposePtr(reinterpret_cast<UPtr>(q));
}

void FPUpdateQueueListFree() {
    ThMutexLock hold(BatchLock());
    if (gBatch) GenericListDispose(gBatch);
    gBatch = nullptr;
}

int32 FPBatchListCount() {
    ThMutexLock hold(BatchLock());
    return gBatch ? GenericListNElts(gBatch, sizeof(BatchEntry)) : 0;
}

int32 FPUpdateQueueLength(QXDataSpaceHeader* ds) {
    FPUpdateQueue* q = ds ? QueueOf(ds) : nullptr;
    if (!q) return 0;
    ThMutexLock hold(q->lock);
    return GenericListNElts(q->records, sizeof(FPUpdateRecord));
}

MgErr FPDataSpaceInit(QXDataSpaceHeader* ds) {
    if (!ds) return kMgErrArg;
    MgErr err = DCOTableInit(ds);
    if (err) return err;
    // Only data spaces with front-panel objects post updates; the others'
    // synchronize requests requeue at once.
    if (ds->multiThreaded && !ds->fpUpdateQueue && DCOCount(ds) > 0) {
        FPUpdateQueue* q = FPUpdateQueueNew(16);
        if (!q) return kMgErrMemFull;
        ds->fpUpdateQueue = uInt32(uintptr_t(q));
    }
    return kMgErrNone;
}

void FPDataSpaceDispose(QXDataSpaceHeader* ds, bool ownsQueue) {
    if (!ds) return;
    FPUpdateQueue* q = QueueOf(ds);
    if (q && !ownsQueue) {
        FPUpdateQueueDispatch(reinterpret_cast<UHandle>(uintptr_t(ds->dsHandle)), DSVI(ds), 0);
        ds->fpUpdateQueue = 0;
    } else if (q) {
        FPUpdateQueueDispatch(reinterpret_cast<UHandle>(uintptr_t(ds->dsHandle)), DSVI(ds), 0);
        if (q->inBatch) LeaveBatch(int32(ds->dsHandle));
        ds->fpUpdateQueue = 0;
        FPUpdateQueueDispose(q);
    }
    ExecDropInternalEventsFor(ds);
    DCOTableDispose(ds);
}

MgErr FPUpdateQueuePost(QXDataSpaceHeader* ds, int32 value, int32 index, int32 kind) noexcept {
    if (!ds) return kMgErrArg;
    FPUpdateQueue* q = QueueOf(ds);
    if (!q) {
        if (kind == kUQSynchronize) Requeue(ElementAt(ds, index));
        return kMgErrNone;
    }
    const int32 rate = FPGetUpdateSettings().updateRate;
    bool post = false, batch = false;
    {
        ThMutexLock hold(q->lock);
        if (gProbe.queueLocked) gProbe.queueLocked(ds);
        FPUpdateRecord r{int32(ds->dsHandle), kind, value, index};
        if (!q->records || GenericListInsert(q->records, &r, sizeof r, 16, 0x7fffffff)) return kMgErrMemFull;
        if (rate && kind != kUQSynchronize && kind != kUQPanelUpdate) {
            if (!q->inBatch) q->inBatch = batch = true;
        } else if (!q->eventPosted) {
            q->eventPosted = post = true;
        }
    }
    if (batch) JoinBatch(QueueOwner(ds));
    if (post) PostEvent(QueueOwner(ds));
    return kMgErrNone;
}

void FPUpdateQueueDispatch(UHandle dsh, VIRec* vi, int32 fromEvent) {
    if (!VIHasDataSpace(vi, dsh)) return;
    QXDataSpaceHeader* ds = HeaderOf(dsh);
    FPUpdateQueue* q = QueueOf(ds);
    if (!q) return;
    bool leave = false;
    int32 n = 0;
    {
        ThMutexLock hold(q->lock);
        if (q->processing) {
            q->processing = 2;
            return;
        }
        q->processing = 1;
        if (fromEvent) q->eventPosted = 0;
        leave = q->inBatch != 0;
        q->inBatch = 0;
        n = GenericListNElts(q->records, sizeof(FPUpdateRecord));
    }
    if (leave) LeaveBatch(int32(uintptr_t(dsh)));
    ThMutexLock profile(ExecProfileMutex());
    for (int32 i = 0; i < n; ++i) {
        FPUpdateRecord r{};
        {
            ThMutexLock hold(q->lock);
            if (!GenericListDelete(q->records, &r, sizeof r, 0)) break;
        }
        Handle(r, vi);
    }
    bool again;
    {
        ThMutexLock hold(q->lock);
        again = q->processing == 2 && !q->eventPosted;
        if (again) q->eventPosted = 1;
        q->processing = 0;
    }
    if (again) PostEvent(QueueOwner(ds));
}

void FPProcessPendingUpdateQueues() {
    int32 n;
    {
        ThMutexLock hold(BatchLock());
        n = gBatch ? GenericListNElts(gBatch, sizeof(BatchEntry)) : 0;
    }
    for (int32 i = 0; i < n; ++i) {
        BatchEntry b{};
        {
            ThMutexLock hold(BatchLock());
            if (!gBatch || !GenericListRetrieveElt(gBatch, &b, sizeof b, 0)) break;
        }
        const int32 before = FPBatchListCount();
        FPUpdateQueueDispatch(reinterpret_cast<UHandle>(uintptr_t(uInt32(b.dsh))), b.vi, 0);
        // A data space that could not be dispatched (gone) leaves the list here.
        if (FPBatchListCount() == before) LeaveBatch(b.dsh);
    }
}

// ---- Callback table -----------------------------------------------------------------------------

const GenCodeEntry* FPGenCodeList(int32* count) {
    static const GenCodeEntry kEntries[] = {
        {433, GenCodeProcOf(&TransferDCOIfPending)},
        {441, GenCodeProcOf(&FPUpdateQueuePost)},
        {446, GenCodeProcOf(&WriteDCOFromDataSpace)},
        {447, GenCodeProcOf(&TransferDCOValue)},
        {448, GenCodeProcOf(&SetDCOModeFlags)},
        {449, GenCodeProcOf(&DCOValueArrived)},
        {457, GenCodeProcOf(&QXWriteScalarTransferData)},
        {458, GenCodeProcOf(&QXReadScalarTransferData)},
        {459, GenCodeProcOf(&WriteFlatHandleTransferData)},
        {460, GenCodeProcOf(&ReadFlatHandleTransferData)},
        {461, GenCodeProcOf(&LatchedBoolTxDataHasBeenRead)},
        {462, GenCodeProcOf(&QXChartAppendPending)},
        {463, GenCodeProcOf(&QXChartLockInit)},
        {464, GenCodeProcOf(&SetDCOUpdateMode)},
    };
    *count = int32(sizeof kEntries / sizeof kEntries[0]);
    return kEntries;
}

// ---- Host protocol ------------------------------------------------------------------------------

// kOpFPDCOOpFlagsSet: w7 the DCO index (checked by SetDCOModeFlags), w8 the
// bits to set, w9 the bits to clear. No answer.
int32 RQXHostDCOFlagsSet(RTEmbConnection* conn, UHandle dsh) {
    if (QXDataSpaceHeader* ds = HeaderOf(dsh))
        SetDCOModeFlags(ds, conn->HeaderW(7), conn->HeaderW(8), conn->HeaderW(9));
    return 1;
}

namespace {

// Elements the host releases run on from FPHostInit to FPHostShutdown.
std::atomic<bool> gHostRequeues{false};
// What FPHostRequeueCount reports.
std::atomic<int32> gRequeueCount{0};
std::atomic<int32> gLastRequeued{0};
} // namespace

MgErr FPHostInit() {
    MgErr err = FPObserverListInit();
    RQXSetPartActive(RQXPart::kFPUpdates, true);
    gRequeueCount.store(0);
    gLastRequeued.store(0);
    gHostRequeues.store(true);
    return err;
}

void FPHostShutdown() {
    gHostRequeues.store(false);
    RQXSetPartActive(RQXPart::kFPUpdates, false);
}

void FPHostRequeue(int32 qeIndex, UHandle dsh) {
    if (!gHostRequeues.load()) return;
    gLastRequeued.store(qeIndex);
    gRequeueCount.fetch_add(1);
    if (QXDataSpaceHeader* ds = HeaderOf(dsh)) Requeue(ElementAt(ds, qeIndex));
}

int32 FPHostRequeueCount(int32* lastIndex) {
    if (lastIndex) *lastIndex = gLastRequeued.load();
    return gRequeueCount.load();
}
