// GPIB board states and the board table. Lock order: the GPIB lock, then a
// state's unit-access lock (inside UnitAccess and its helpers).
#include "qxsource/dio/gpibboard.h"

#include <new>

#include "mgsource/debug/dbgtools.h"
#include "mgsource/settings/config.h"
#include "qxapi/thread.h"
#include "qxsource/dio/gpibdrv.h"
#include "qxsource/exec/unitaccess.h"

namespace {

#define GPIB_SITE(sev) DbgPrintfSite(__FILE__, __LINE__, "gpibsupp", (sev))

constexpr int32 kMaxBoards = 1000;
constexpr int32 kLevels = 5;

ThMutex gLock = nullptr;
// Null until the first GpibBoardStateGet. An entry stays null until its board is first asked for
// and is null again once its state is released.
GPIBBoardState** gTable = nullptr; // kMaxBoards entries once used

class Hold {
public:
    Hold() { ThMutexAcquire(gLock); }
    ~Hold() { ThMutexRelease(gLock); }
    Hold(const Hold&) = delete;
    Hold& operator=(const Hold&) = delete;
};

void ClearSlot(GPIBDeviceSlot* s) {
    *s = GPIBDeviceSlot{-1, -1, 0, 0, 0, 0, 0};
}

// Leaves board, users, released and holderUse alone, so GpibBoardStateRelease can call it while
// other callers still hold uses that they must end later.
void ResetFields(GPIBBoardState* st) {
    st->boardDesc = -1;
    st->boardAddr = -1;
    st->eos = 0;
    st->eot = 0;
    st->tmo = 0;
    st->sysController = 0;
    st->repeat = 16;
    st->cleared = 0;
    st->renWithIfc = 1;
    st->slotsUsed = 0;
    for (GPIBDeviceSlot& s : st->slots)
        ClearSlot(&s);
    st->useCounter = 0;
    st->asyncDesc = -1;
    st->asyncLen = 0;
    st->asyncCount = 0;
    st->asyncAvailable = 1;
}

GPIBBoardState* NewState(int32 board) {
    // The record is allocated as a unit-access block of the larger size, so unit has to stay at
    // its start: the cast and DisposeUnitAccess(&st->unit) both depend on that address.
    auto* st =
        reinterpret_cast<GPIBBoardState*>(NewUnitAccessEx(int32(sizeof(GPIBBoardState)), kLevels, kGpibUnitKind, true));
    if (!st) return nullptr;
    st->board = board;
    ResetFields(st);
    st->users = 0;
    st->released = 0;
    st->holderUse = 0;
    return st;
}

// Ends one use; the caller holds the GPIB lock. True when the record is to
// be disposed (released and no use left).
bool DropUse(GPIBBoardState* st) {
    if (st->users > 0) --st->users;
    return st->released && st->users == 0;
}

bool GpibCloseBoardSetting() {
    int32 on = 0;
    // A setting that can't be read counts as off.
    return CfgRead(kCfgBool, "GPIBCloseBoard", &on) == kMgErrNone && on != 0;
}

} // namespace

MgErr GPIBInit() {
    if (gLock) {
        GPIB_SITE(kDbgInternal).Printf("GPIBInit called twice?");
        return kMgErrNone;
    }
    return ThMutexCreate(&gLock, "GPIBLock");
}

MgErr GPIBCleanup() {
    if (!gLock) return kMgErrNone;
    MgErr result = kMgErrNone;
    const int32 offline = GpibCloseBoardSetting() ? 1 : 0;
    for (int32 b = 0; gTable && b < kMaxBoards; ++b) {
        GPIBBoardState* st = nullptr;
        {
            Hold h;
            st = gTable[b];
            // This use keeps the state alive between the two locked steps. An idle state goes from
            // 0 to 1 here, GpibBoardStateRelease marks it released, and GpibBoardStatePut brings
            // it back to 0 and disposes it.
            if (st) ++st->users;
        }
        if (!st) continue;
        result |= GpibBoardStateRelease(b, st, offline);
        GpibBoardStatePut(st);
    }
    {
        Hold h;
        delete[] gTable;
        gTable = nullptr;
    }
    // The lock goes last, since GpibBoardStatePut does nothing once gLock is null.
    ThMutexDestroy(gLock);
    gLock = nullptr;
    return result;
}

// Adds a use that the caller must end with GpibBoardStatePut. The table itself counts as no use:
// an unreleased state with 0 users stays there for the next caller. Null for a board outside 0 to
// 999, before GPIBInit or when out of memory.
GPIBBoardState* GpibBoardStateGet(int32 board) {
    if (board < 0 || board >= kMaxBoards || !gLock) return nullptr;
    Hold h;
    if (!gTable) {
        gTable = new (std::nothrow) GPIBBoardState*[kMaxBoards]();
        if (!gTable) return nullptr;
    }
    GPIBBoardState*& slot = gTable[board];
    if (!slot) slot = NewState(board);
    if (slot) ++slot->users;
    return slot;
}

void GpibBoardStatePut(GPIBBoardState* st) {
    if (!st || !gLock) return;
    bool dispose;
    {
        Hold h;
        dispose = DropUse(st);
    }
    // Disposing outside the lock is possible because a released state has left the table, so no
    // new caller can find it.
    if (dispose) DisposeUnitAccess(&st->unit);
}

int32 GpibBoardStateCount() {
    if (!gLock) return 0;
    Hold h;
    int32 n = 0;
    for (int32 b = 0; gTable && b < kMaxBoards; ++b)
        n += gTable[b] != nullptr;
    return n;
}

// Does not end the caller's own use, which still needs its GpibBoardStatePut. Answers 38 when st
// is no longer the board's current state, as after another thread released it first.
MgErr GpibBoardStateRelease(int32 board, GPIBBoardState* st, int32 takeOffline) {
    if (!gLock || !st || board < 0 || board >= kMaxBoards) return 38;
    bool dispose;
    {
        Hold h;
        if (!gTable || gTable[board] != st) return 38;
        for (GPIBDeviceSlot& s : st->slots) {
            if (s.desc >= 0) Gpibibonl(s.desc, 0);
            ClearSlot(&s);
        }
        st->slotsUsed = 0;
        // Must come before ResetFields, which overwrites boardDesc with -1.
        if (takeOffline && st->boardDesc >= 0) Gpibibonl(st->boardDesc, 0);
        // The holder loses the board: its use ends here, as its release
        // will find another state (or none).
        if (st->holderUse) {
            st->holderUse = 0;
            DropUse(st);
        }
        st->unit.holder = nullptr;
        UnitAccessReleaseWaiters(&st->unit);
        ResetFields(st);
        gTable[board] = nullptr;
        st->released = 1;
        dispose = st->users == 0;
    }
    if (dispose) DisposeUnitAccess(&st->unit);
    return kMgErrNone;
}

extern "C" {

MgErr GpibBoardUnitAccess(int32 board, int32* answer, QE* qe, int32 operation) noexcept {
    GPIBBoardState* st = GpibBoardStateGet(board);
    if (!st) {
        if (answer) *answer = kUnitDone;
        return kMgErrMemFull;
    }
    // Read before UnitAccess, because a release can change the holder.
    const bool wasHolder = st->unit.holder == qe && qe;
    const int32 a = UnitAccess(&st->unit, qe, operation);
    if (answer) *answer = a;
    bool keep = false;
    {
        Hold h;
        // An acquire that gets the unit keeps this call's use, once per holder. From 0 users, the
        // acquire leaves 1; the matching release raises it to 2, drops the holder's use and then
        // its own, ending at 0.
        if (operation == kUnitAcquire && a == kUnitHeld && !st->holderUse && !st->released) {
            st->holderUse = 1; // the holder's use: this call's
            keep = true;
        } else if (operation == kUnitRelease && wasHolder && st->holderUse) {
            st->holderUse = 0;
            DropUse(st); // the holder's use ends with this call's below
        }
    }
    if (!keep) GpibBoardStatePut(st);
    return kMgErrNone;
}

MgErr GPIBCloseDevOrUnit(int32 board, int32 address) {
    GPIBBoardState* st = GpibBoardStateGet(board);
    if (!st) return 39;
    MgErr err = kMgErrNone;
    // Address -1 stands for the whole board; any other address closes every open slot that has it,
    // leaving the board's state in the table.
    if (address == -1) {
        err = GpibBoardStateRelease(board, st, GpibCloseBoardSetting() ? 1 : 0);
    } else {
        Hold h;
        for (GPIBDeviceSlot& s : st->slots) {
            if (s.addr != address || s.desc < 0) continue;
            Gpibibonl(s.desc, 0);
            ClearSlot(&s);
        }
    }
    GpibBoardStatePut(st);
    return err;
}

} // extern "C"
