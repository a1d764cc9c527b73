// The GPIB wait for status conditions and the board's initialisation.
#include "qxapi/timemgr.h"
#include "qxsource/dio/gpibdrv.h"
#include "qxsource/dio/gpibio.h"
#include "qxsource/dio/gpibsupp.h"

namespace {

// Polls a GPIB board, and optionally one device, for status conditions without blocking, and sets
// a board's controller options. The first GpibWait call turns the booleans into a mask; while no
// condition holds, it saves the mask, descriptors and deadline in the GPIBStatus and leaves
// pending at 1. Calls with step 2 or more carry on from those fields, so the caller must pass the
// same GPIBStatus back until pending is 0.
constexpr int32 kSrqi = 0x1000, kRqs = 0x0800, kTimoBit = 0x4000, kOptRepeatAddr = 6;

// A deadline of 0 means none. The signed difference stays right when the millisecond counter
// wraps: deadline 0xFFFFFFF0 and time 0x10 give 0x20, so the deadline is past.
bool Past(int32 deadline) {
    return deadline && int32(MilliSecs() - uInt32(deadline)) >= 0;
}

} // namespace

extern "C" {

MgErr GpibWait(int32 board, int32 address, int16* pollByte, int32 timeout, UHandle maskBools, UHandle* bools,
               GPIBStatus* s) noexcept {
    if (!s) return kMgErrArg;
    GpibBoardUse use(board);
    GPIBBoardState* st = use.get();
    if (!st) return kMgErrMemFull;
    int32 mask, bd, dd;
    if (s->step >= 2) {
        // The mask is saved in 16 bits; without the uInt16 a saved 0x8000 would come back as
        // 0xFFFF8000 and match unrelated bits.
        mask = uInt16(s->waitMask);
        bd = s->waitBoardDesc;
        dd = s->waitDevDesc;
    } else {
        mask = GpibBooleansToMask(maskBools);
        bd = GpibBoardDescriptor(st, -1, -1, -1, -1, true);
        dd = (mask & kRqs) && address != -1 ? GpibDeviceDescriptor(st, address, -1, -1, -1) : -1;
        if (bd < 0) {
            s->pending = 0;
            GpibStoreStatus(s, bools, kGpibStErr, 0);
            return kMgErrNone;
        }
    }
    if (s->step == 3) {
        s->pending = 0;
        GpibStoreStatus(s, bools, 0, 0);
        return kMgErrNone;
    }
    int32 sta = Gpibibwait(bd, 0);
    if (dd >= 0) sta |= Gpibibwait(dd, 0);
    if ((sta & (kSrqi | kRqs)) && dd >= 0) {
        char poll = 0;
        Gpibibrsp(dd, &poll);
        if (poll & 0x40) {
            sta |= kRqs;
            if (pollByte) *pollByte = int16(uChar(poll));
        }
    }
    if (s->step >= 2 && (mask & kTimoBit) && Past(s->deadline)) sta |= kTimoBit;
    // An empty mask is satisfied at once; it could otherwise never match and would stay pending.
    const bool satisfied = (sta & mask) != 0 || mask == 0;
    if (!satisfied) {
        if (s->step == 1 || s->step == 0) {
            s->waitMask = int16(mask);
            s->waitBoardDesc = bd;
            s->waitDevDesc = dd;
            if (mask & kTimoBit) {
                const int32 ms = timeout == -1 ? GpibTimeoutCodeMs(GpibDefaultTimeoutCode()) : timeout;
                // The | 1 keeps a sum that wraps to exactly 0 from reading as no deadline, and
                // moves it by at most 1 ms.
                s->deadline = ms > 0 ? int32(MilliSecs() + uInt32(ms)) | 1 : 0;
            }
        }
        s->pending = 1;
        return kMgErrNone;
    }
    // Satisfied: the clear and trigger acknowledgements are consumed.
    if (mask & sta & 0x3) Gpibibwait(dd >= 0 ? dd : bd, mask & sta & 0x3);
    s->pending = 0;
    GpibStoreStatus(s, bools, sta & ~0x3, GpibThreadIberr());
    return kMgErrNone;
}

MgErr GpibInitialize(int32 board, int32 address, int32 flags, GPIBStatus* s) noexcept {
    if (!s) return kMgErrArg;
    GpibBoardUse use(board);
    GPIBBoardState* st = use.get();
    if (!st) return kMgErrMemFull;
    const int32 d = GpibBoardDescriptor(st, address, -1, -1, -1, false);
    if (d < 0) {
        s->pending = 0;
        GpibStoreStatus(s, nullptr, kGpibStErr, 0);
        return kMgErrNone;
    }
    int32 sta;
    if (flags & 1) {
        sta = Gpibibrsc(d, 1);
        st->sysController = 1;
        // Interface clear goes out only while cleared is 0, so a repeated initialisation does not
        // reset the bus again.
        if (!st->cleared) {
            sta = Gpibibsic(d);
            st->cleared = 1;
        }
    } else {
        sta = Gpibibrsc(d, 0);
        st->sysController = 0;
    }
    st->renWithIfc = (flags & 2) ? 1 : 0;
    if (flags & 2) sta = Gpibibsre(d, 1);
    sta = Gpibibist(d, (flags & 4) ? 1 : 0);
    sta = Gpibibdma(d, (flags & 8) ? 0 : 1);
    sta = Gpibibconfig(d, kOptRepeatAddr, (flags & 16) ? 1 : 0);
    st->repeat = (flags & 16) ? 16 : 0;
    GpibStoreStatus(s, nullptr, sta, GpibThreadIberr());
    return kMgErrNone;
}

} // extern "C"
