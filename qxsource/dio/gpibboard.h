// GPIB board states: one record per board number (0 to 999), made on first
// use, holding the board's descriptor and settings, a cache of 16 device
// descriptors, the asynchronous transfer in progress and the board's
// exclusive-access queue (a unit-access record: clumps take turns on a board).
//
//     GPIBBoardState* st = GpibBoardStateGet(0);   // one use of board 0
//     ... st->boardDesc ...
//     GpibBoardStatePut(st);                        // the use ends
//
// The board table is guarded by the GPIB lock (GPIBInit makes it). A state
// counts its users under that lock: GpibBoardStateRelease takes a state out
// of the table at once, but the record goes only when its last user (a
// primitive inside a call on it, or a clump holding its unit) has left, so
// a release never frees memory still in use.
#pragma once

#include <cstddef>

#include "qxexport.h"
#include "qxsource/exec/unitaccess.h"
#include "qxtypes.h"

constexpr int32 kGpibDeviceSlots = 16;

struct GPIBDeviceSlot {
    int32 desc; // -1 free
    int16 addr; // -1 free
    int16 eos;
    int16 eot;
    int16 tmo;
    int32 stamp;
    int32 repeat;
};
static_assert(sizeof(GPIBDeviceSlot) == 20);

struct GPIBBoardState {
    UnitAccessRec unit; // 5 priority levels, no owner, its own lock
    int32 board;
    int32 boardDesc; // -1 while not open
    int16 boardAddr; // primary | secondary command byte << 8; -1 at first
    int16 eos;
    int16 eot;
    int16 tmo;
    int16 sysController;
    int32 repeat;     // 16 at creation
    int32 cleared;    // interface clear sent, or controller in charge found
    int32 renWithIfc; // 1 at creation
    int32 slotsUsed;
    GPIBDeviceSlot slots[kGpibDeviceSlots];
    int32 useCounter;
    int32 asyncDesc; // -1 none
    int32 asyncLen;
    int32 asyncCount;
    int32 asyncAvailable; // 1 at creation
    // Our own: users inside a call or holding the unit, whether the state
    // has left the table, and whether the holder's use is counted.
    int32 users;
    int32 released;
    int32 holderUse;
};
static_assert(offsetof(GPIBBoardState, board) == 20 && offsetof(GPIBBoardState, slots) == 56);

// The unit-access kind of a board: no owner (holders stay on their own
// execution system).
constexpr int32 kGpibUnitKind = -1;

// Makes the GPIB lock ("GPIBInit called twice?" on a second call); 0.
MgErr GPIBInit();
// Releases every board state, frees the table and the lock; the releases'
// results combined by bitwise or.
MgErr GPIBCleanup();

// The state of a board (made when needed) with one use counted; null for a
// board outside 0 to 999, before GPIBInit, or without memory.
GPIBBoardState* GpibBoardStateGet(int32 board);
// Ends one use; disposes a released state on its last.
void GpibBoardStatePut(GPIBBoardState* st);
// One use of a board's state for a scope (get() is null when there is none).
class GpibBoardUse {
public:
    explicit GpibBoardUse(int32 board) : mSt(GpibBoardStateGet(board)) {}
    ~GpibBoardUse() { GpibBoardStatePut(mSt); }
    GpibBoardUse(const GpibBoardUse&) = delete;
    GpibBoardUse& operator=(const GpibBoardUse&) = delete;
    GPIBBoardState* get() const { return mSt; }

private:
    GPIBBoardState* mSt;
};
// Takes the board's devices (and, with takeOffline, the board) offline,
// resumes waiting elements and takes the state out of the table; 38 when
// st is not the table's entry for board. The record stays until its last
// use ends.
MgErr GpibBoardStateRelease(int32 board, GPIBBoardState* st, int32 takeOffline);
// States in the table (for checks).
int32 GpibBoardStateCount();

extern "C" {
// Slot 290: the board's exclusive access (0 cancel, 1 acquire, 2 release);
// *answer gets UnitAccess's answer (3 without a state, result 2).
QX_CALLBACK MgErr GpibBoardUnitAccess(int32 board, int32* answer, QE* qe, int32 operation) noexcept;
// Address -1 releases the board's state; any other takes that device's
// descriptor offline and frees its slot (0 also when no slot holds it).
QX_EXPORT MgErr GPIBCloseDevOrUnit(int32 board, int32 address);
}
