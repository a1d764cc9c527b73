// The front-panel update queue of a data space: execution threads post
// records, the main thread processes them (one internal event per queue, or
// every "FPUpdateRate" ms on window timer 18 through the batch list).
//
//     ds->fpUpdateQueue = FPUpdateQueueNew(16);       // data-space set-up
//     FPUpdateQueuePost(ds, dcoIndex, 0, kUQDCOUpdate); // any thread
//     FPUpdateQueueDispatch(dsh, vi, 1);              // internal event 12 (main thread)
//     FPProcessPendingUpdateQueues();                 // window timer 18 (main thread)
//     FPDataSpaceDispose(ds);                         // data-space disposal
#pragma once

#include "mgsource/threads/thread.h"
#include "qxapi/lists.h"
#include "qxsource/exec/execrecords.h"
#include "qxtypes.h"

class RTEmbConnection;

constexpr uInt32 kFPUpdateQueueSig = 0x55514455; // "UDQU"
constexpr int32 kFPUpdateTimerId = 18;

enum : int32 {
    kUQNoop = 0,
    kUQUnknown1 = 1,
    kUQDCOUpdate = 2,
    kUQSynchronize = 3,
    kUQPanelUpdate = 4,
    kUQBindingEndSuppress = 5, // a binding's received value has reached its control
    kUQBindingTransfer = 6,    // a binding's received value goes into its control
};

struct FPUpdateRecord {
    int32 dsh;
    int32 kind;
    int32 value;
    int32 index;
};
static_assert(sizeof(FPUpdateRecord) == 16);

struct FPUpdateQueue {
    uInt32 signature;
    int32 eventPosted;
    int32 inBatch;
    int32 processing;
    ThMutex lock; // "heapUpdateQueue"
    GnrcListHandle records;
};

FPUpdateQueue* FPUpdateQueueNew(int32 initialRoom);
void FPUpdateQueueDispose(FPUpdateQueue* q);
void FPUpdateQueueListFree();
// Reads "FPUpdateRate", "useOldData" and "useOldDataOnArrays" (execution start-up).
void FPUpdateInit();

extern "C" {
QX_CALLBACK MgErr FPUpdateQueuePost(QXDataSpaceHeader* ds, int32 value, int32 index, int32 kind) noexcept;
}
void FPUpdateQueueDispatch(UHandle dsh, VIRec* vi, int32 fromEvent);
void FPProcessPendingUpdateQueues();
// Creates the data space's queue when execution is multi-threaded (set-up).
MgErr FPDataSpaceInit(QXDataSpaceHeader* ds);
// Processes what is left, disposes the queue and the DCO locks (disposal).
// ownsQueue: the data space is its VI's main one (clones share its queue).
void FPDataSpaceDispose(QXDataSpaceHeader* ds, bool ownsQueue);
int32 FPBatchListCount();
int32 FPUpdateQueueLength(QXDataSpaceHeader* ds);

// Asks the host (kOpUQSynchronize) to answer once it has shown the data
// space's pending updates; its answer requeues the element qeIndex. Without
// a connection or a channel of the data space the element is requeued at
// once and 66 answered; when the post fails it is requeued too (main thread).
MgErr RQXSendUQSynchronize(UHandle dataSpace, int32 qeIndex);
// Lock-order checks: callbacks run right after each lock is taken.
struct FPLockProbe {
    void (*queueLocked)(QXDataSpaceHeader* ds);
    void (*batchLocked)();
};
void FPSetLockProbe(const FPLockProbe* p);

// The host's DCO mode flags (kOpFPDCOOpFlagsSet, rtmsgtable.cpp).
int32 RQXHostDCOFlagsSet(RTEmbConnection* conn, UHandle dataSpace);

// Start-up of the front-panel side of the host protocol: makes the
// observer-list lock, starts the part answering the host's DCO mode flags and
// switches on the requeueing of elements that waited for the host (its
// kOpUQSynchronize answer, or its close while they waited). Shutdown
// removes and switches off both again.
MgErr FPHostInit();
void FPHostShutdown();
// The host answered a kOpUQSynchronize, or its connection closed while the
// element waited: the element (qeIndex of the data space's elements) goes
// back on its run queue. An index that names no element schedules nothing.
// Before FPHostInit (and after FPHostShutdown) nothing is requeued.
void FPHostRequeue(int32 qeIndex, UHandle dataSpace);
// Diagnostics: the requeues asked since FPHostInit (those whose index names
// no element too) and, in lastIndex, the element index of the last one (0
// before the first).
int32 FPHostRequeueCount(int32* lastIndex);

// The callback-table entries of the front-panel routines.
struct GenCodeEntry;
const GenCodeEntry* FPGenCodeList(int32* count);
