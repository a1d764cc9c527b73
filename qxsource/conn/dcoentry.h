// One entry of a data space's DCO table (the front-panel data objects the
// compiled code writes and the panels show), as the VI Server and the
// front-panel protocols both read it.
#pragma once

#include <cstddef>

#include "qxtypes.h"

// One DCO table entry (60 bytes, in the data space).
struct QXDCOEntry {
    int16 index;           //  0 equals its position
    uInt8 other2[4];       //  2
    uInt8 compareBefore;   //  6
    uInt8 connIndex;       //  7 connector-pane index
    int32 stateOffset;     //  8 transfer-state record
    int32 tdOffset;        // 12 in the type map
    int32 size;            // 16 value (element) size
    uInt8 other20[2];      // 20
    uInt8 noRetransfer;    // 22
    uInt8 atomic8;         // 23
    int32 valueOffset;     // 24 value as compiled code sees it
    int32 slotOffset;      // 28 transfer slot
    int32 copyRoutine;     // 32 copy procedure 15: offset from the code base
    uInt8 other36[5];      // 36
    uInt8 transferAllowed; // 41
    uInt8 flatHeader;      // 42
    uInt8 dims;            // 43 0 means 1
    uInt8 copyProc;        // 44 0..16
    uInt8 other45[2];      // 45
    uInt8 flags;           // 47
    uInt8 other48[12];     // 48
};
static_assert(sizeof(QXDCOEntry) == 60);
static_assert(offsetof(QXDCOEntry, stateOffset) == 8 && offsetof(QXDCOEntry, tdOffset) == 12);
static_assert(offsetof(QXDCOEntry, size) == 16 && offsetof(QXDCOEntry, noRetransfer) == 22);
static_assert(offsetof(QXDCOEntry, valueOffset) == 24 && offsetof(QXDCOEntry, slotOffset) == 28);
static_assert(offsetof(QXDCOEntry, transferAllowed) == 41 && offsetof(QXDCOEntry, copyProc) == 44);
static_assert(offsetof(QXDCOEntry, flags) == 47);

// DCO flags (entry byte 47).
constexpr uInt8 kDCOPublishedBits = 0x81;
constexpr uInt8 kDCOHasChart = 0x04;
constexpr uInt8 kDCOTransferOnly = 0x08;
