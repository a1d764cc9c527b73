// Single-stepping: the decision to stop an element at a node from the
// node-debug flags, the data space's paused queue and hilite list (the
// elements stopped at nodes that the host displays), their release, and
// the node-debug stages of the run procedure.
#pragma once

#include "qxsource/exec/execrecords.h"
#include "qxtypes.h"

// Node-debug flags (byte 3 of a node's 4-byte entry).
enum : uInt8 {
    kNodeStopReport = 0x01,
    kNodeStep = 0x02,
    kNodeAfterMask = 0x3c,
    kNodeBeforeMask = 0x50,
    kNodeContinued = 0x40,
    kNodeStopped = 0x20,
    kNodeClearAfterStop = 0x24,
};
constexpr uInt8 kNodeReleased = 2; // byte 0 of the entry

// Internal events of the debugger (sub-kinds).
enum : int32 { kIEvNodeStop = 14, kIEvAddHiliteVI = 21 };

// One 12-byte hilite entry.
struct HiliteEntry {
    uInt32 next; // index of the next listed element (0: end); entry 0: the first
    int32 node;
    int32 word2;
};
static_assert(sizeof(HiliteEntry) == 12);

// The data space's debugging state beside its header (made on first use).
struct DSDebugState {
    ExecQ* pausedQ;      // elements stopped at nodes (dsRights)
    HiliteEntry* hilite; // element count + 3 entries, or none
    int32 hiliteEntries;
    uInt8 stopRequest;      // own stop-at-entry request
    uInt8 showRequest;      // own show-panel request
    uInt8 pauseRequest;     // pause-on-idle request
    uInt8 stepRequest;      // step request
    uInt8 requestFlags;     // 1 stop request, 2 panel show request
    uInt8 nodeDebugPresent; // bit 1 present, bit 2 a caller's node stops
    uInt8 markByte;         // the node-debug table's mark byte
    uInt8 stepPending;
};
// The state of a data space (null without one and create clear).
DSDebugState* DSDebug(QXDataSpaceHeader* ds, bool create);
void DisposeDSDebug(QXDataSpaceHeader* ds);

// Node debugging on for every data space.
void SetNodeDebugGlobal(bool on);

// Node-debug flags of a node: null for a node outside the table.
uInt8* NodeDebugEntry(QXDataSpaceHeader* ds, int32 node);

// The hilite list. Callers hold dsRights.
HiliteEntry* HiliteListGet(QXDataSpaceHeader* ds);
HiliteEntry* HiliteListEntry(QE* qe);
bool HiliteListIsEmpty(QXDataSpaceHeader* ds);
HiliteEntry* HiliteListPush(QXDataSpaceHeader* ds, QE* qe);
HiliteEntry* HiliteListRemove(QXDataSpaceHeader* ds, QE* qe);
uInt32 HiliteListPop(QXDataSpaceHeader* ds);
void DisposeDSHiliteList(QXDataSpaceHeader* ds);
// Removal by element index (the host names elements by index): false for an
// index outside the list.
bool HiliteListRemoveIndex(QXDataSpaceHeader* ds, uInt32 index);

int32 PausedCount(QXDataSpaceHeader* ds);

extern "C" {
QX_CALLBACK int32 SingleNodeExec(QE* qe, int32 whenCalled, int32 a, int32 b, int32 node, int32 nextNode) noexcept;
}
void ReleasePausedElements(QXDataSpaceHeader* ds);
void ClearDebugMode(VIRec* vi);
int32 NodeDebugEval(QXDataSpaceHeader* ds);
int32 HiliteCheck(QXDataSpaceHeader* ds);
// Whether stage 14 goes through the hilite check.
bool NodeDebugPending(QXDataSpaceHeader* ds);
