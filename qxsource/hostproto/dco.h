// DCO transfer: the front-panel data objects (DCOs) of a data space, their
// transfer state and lock, the write and read paths of compiled code, scalar,
// flat-handle and latched-Boolean transfers, chart histories and the
// main-thread DCO update.
//
//     DCOTableInit(ds);                         // data-space set-up: validates, makes locks
//     WriteDCOFromDataSpace(ds, 3, &v, 2, 0, 0); // execution thread
//     FPUpdateQueueDispatch(dsh, vi, 1);        // main thread shows it (updatequeue.h)
//     DCOTableDispose(ds);                      // data-space disposal
//
// The table lives in the data-space image; its count and offset are layout
// words 40 and 41, the chart table's offset layout word 34. Nothing reads an
// entry before DCOTableInit has checked the whole table.
#pragma once

#include <cstddef>

#include "mgsource/threads/thread.h"
#include "qxsource/conn/dcoentry.h"
#include "qxsource/exec/execrecords.h"
#include "qxsource/typeddata/datacompare.h"
#include "qxtypes.h"

// Layout-record words of the DCO and chart tables.
constexpr int32 kLayDCOCount = 40;
constexpr int32 kLayDCOTable = 41;
constexpr int32 kLayChartTable = 34;

// Transfer-state record (in the data space).
struct QXDCOState {
    uInt8 toDataSpace;  // 0
    uInt8 toDisplay;    // 1
    uInt8 postPending;  // 2
    uInt8 modeFlags;    // 3
    ThMutex lock;       // 4
    uInt8 b8;           // 8
    uInt8 neverCompare; // 9
    uInt8 b10[2];       // 10
    // 12: displayed value, then the saved old value, each aligned.
};
static_assert(sizeof(QXDCOState) == 12 && offsetof(QXDCOState, lock) == 4 && offsetof(QXDCOState, neverCompare) == 9);
constexpr uInt8 kDCOModeNoPost = 0x01;
constexpr uInt8 kDCOModeRemote = 0x04;

// Chart table entry and chart record (ours: the pending buffer under the
// record's lock, then the history).
struct QXChartRecord {
    ThMutex lock;       //  0
    int32 slotSize;     //  4
    int32 pendingCount; //  8
    UHandle pending;    // 12 pendingCount values of slotSize bytes
    ChartHistory hist;  // 16
};
static_assert(sizeof(QXChartRecord) == 32);

// Per-data-space front-panel state that is not part of the compiled image.
struct FPDSState {
    QXDataSpaceHeader* owner = nullptr; // a clone copied from its main data space is not the owner
    QXDCOEntry* dcoTable = nullptr;     // the checked DCO table (front-panel transfer), null = none
    int32 dcoCount = 0;                 // its entries
    void* fpTarget = nullptr;           // the front-panel target (a panel shows the data space)
    uInt8 alwaysUpdate = 0;
    uInt8 hostUpdate = 0;
    int32 chartTable = 0; // data-space offset of the chart table, 0 = none
    int32 chartBytes = 0;
};

// Process-wide settings, read at execution start-up (FPUpdateInit).
struct FPUpdateSettings {
    int32 updateRate = 10; // "FPUpdateRate", ms; 0 = one event per queue
    bool useOldData = true;
    bool useOldDataOnArrays = true;
};
const FPUpdateSettings& FPGetUpdateSettings();
// Set by the host protocol and the remote-panel server around applying a
// client's control value: mode-1 writes then run the control-change notification.
void FPSetValueChangeSignal(int32 on);
void FPSetSettings(const FPUpdateSettings& s);

// Table set-up and disposal. kMgErrCorrupt (and the VI marked compile-bad) for a table
// that does not lie wholly inside the data space or whose entries are bad.
MgErr DCOTableInit(QXDataSpaceHeader* ds);
void DCOTableDispose(QXDataSpaceHeader* ds);
int32 DCOCount(QXDataSpaceHeader* ds);
QXDCOEntry* DCOEntryAt(QXDataSpaceHeader* ds, int32 dcoIndex); // null when out of range
QXDCOState* DCOStateOf(QXDataSpaceHeader* ds, const QXDCOEntry* e);
uInt8* DCODisplayed(QXDataSpaceHeader* ds, const QXDCOEntry* e);
uInt8* DCOOldValue(QXDataSpaceHeader* ds, const QXDCOEntry* e);
uInt8* DCOSlot(QXDataSpaceHeader* ds, const QXDCOEntry* e);
FPDSState* FPStateOf(QXDataSpaceHeader* ds); // null before DCOTableInit
MgErr DCOTransferLockInit(QXDCOState* state, int32 create, bool multiThreaded);
// Attaches (panel non-null) or detaches a front-panel target.
void FPSetPanelTarget(QXDataSpaceHeader* ds, void* panel);

// Main-thread DCO update (update kind 2).
void DCOUpdateOnMainThread(QXDataSpaceHeader* ds, int32 dcoIndex);
// DCOValueArrived for a value that arrived elsewhere than in the DCO's
// data-space value: a control value a host or a remote client sent, put
// into the displayed value, is what goes to the diagram (mode 1).
MgErr DCOValueArrivedFrom(QXDataSpaceHeader* ds, int32 dcoIndex, const void* source, int32 notifyRemote) noexcept;
void UpdateChartHistoryRecord(QXDataSpaceHeader* ds, int32 dcoIndex);

extern "C" {
QX_CALLBACK MgErr WriteDCOFromDataSpace(QXDataSpaceHeader* ds, int32 dcoIndex, const void* source, int32 mode, QE* qe,
                                        void* profItem) noexcept;
QX_CALLBACK MgErr TransferDCOValue(QXDataSpaceHeader* ds, int32 dcoIndex, void* destination, int32 mode, QE* qe,
                                   void* profItem) noexcept;
QX_CALLBACK int32 TransferDCOIfPending(QXDataSpaceHeader* ds, int32 dcoIndex) noexcept;
QX_CALLBACK MgErr SetDCOModeFlags(QXDataSpaceHeader* ds, int32 dcoIndex, int32 set, int32 clear) noexcept;
QX_CALLBACK MgErr SetDCOUpdateMode(UHandle dsh, int32 dcoIndex, int32 localPanel) noexcept;
QX_CALLBACK MgErr DCOValueArrived(QXDataSpaceHeader* ds, int32 dcoIndex, int32 notifyRemote) noexcept;
QX_CALLBACK MgErr QXWriteScalarTransferData(QXDataSpaceHeader* ds, int32 dcoIndex, const void* source) noexcept;
QX_CALLBACK MgErr QXReadScalarTransferData(QXDataSpaceHeader* ds, int32 dcoIndex, void* destination) noexcept;
QX_CALLBACK MgErr WriteFlatHandleTransferData(QXDataSpaceHeader* ds, int32 dcoIndex, UHandle source,
                                              int32 length) noexcept;
QX_CALLBACK MgErr ReadFlatHandleTransferData(QXDataSpaceHeader* ds, int32 dcoIndex, UHandle* destination,
                                             int32 length) noexcept;
QX_CALLBACK MgErr LatchedBoolTxDataHasBeenRead(QXDataSpaceHeader* ds, int32 dcoIndex, int32 oldBits,
                                               int32 newBits) noexcept;
QX_CALLBACK MgErr QXChartAppendPending(QXDataSpaceHeader* ds, int32 dcoIndex, int32 chart, const void* values,
                                       int32 n) noexcept;
QX_CALLBACK MgErr QXChartLockInit(QXDataSpaceHeader* ds, int32 create) noexcept;
}
