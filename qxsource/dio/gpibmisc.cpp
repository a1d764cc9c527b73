// The GPIB board's status and the board commands of the command strings
// ("cac", "cmd", ... "sre", indices from GpibParseCommand). No state of
// their own (see gpibio.h).
#include <cstring>

#include "qxapi/memory.h"
#include "qxsource/dio/gpibdrv.h"
#include "qxsource/dio/gpibio.h"
#include "qxsource/dio/gpibsupp.h"

namespace {

// Command bytes the board sends for "llo" (local lockout) and "ppu"
// (parallel poll unconfigure).
constexpr uChar kLocalLockout = 0x11, kPollUnconfigure = 0x15;

// An engine code in the block: the error bit and the code.
void StoreEngineError(GPIBStatus* s, UHandle* bools, MgErr code) {
    s->status = int16(kGpibStErr);
    s->error = code;
    s->errorCopy = int16(code);
    if (bools) GpibStatusToBooleans(kGpibStErr, bools);
}

// The one-byte answer of a parallel poll as a one-character string.
MgErr StoreByte(LStrHandle* out, char c) {
    if (!out) return kMgErrNone;
    UHandle h = reinterpret_cast<UHandle>(*out);
    if (DSSetHandleSizeOrNew(&h, int32(sizeof(int32)) + 1) != kMgErrNone) return kMgErrMemFull;
    *out = reinterpret_cast<LStrHandle>(h);
    (**out)->cnt = 1;
    (**out)->str[0] = uChar(c);
    return kMgErrNone;
}

// Takes a device offline and frees its slot; a device without a slot has
// nothing to take offline.
int32 DeviceOffline(GPIBBoardState* st, int32 address) {
    int32 sta = kGpibStCmpl;
    for (GPIBDeviceSlot& slot : st->slots) {
        if (slot.desc < 0 || slot.addr != address) continue;
        sta = Gpibibonl(slot.desc, 0);
        slot = GPIBDeviceSlot{-1, -1, 0, 0, 0, 0, 0};
    }
    return sta;
}

} // namespace

extern "C" {

MgErr GpibStatus(int32 board, UHandle* bools, GPIBStatus* s) noexcept {
    if (!s) return kMgErrArg;
    GpibBoardUse use(board);
    GPIBBoardState* st = use.get();
    if (!st) return kMgErrMemFull;
    const int32 d = GpibBoardDescriptor(st, -1, -1, -1, -1, true);
    s->pending = 0;
    if (d < 0) {
        GpibStoreStatus(s, bools, kGpibStErr, 0);
        return kMgErrNone;
    }
    const int32 sta = Gpibibwait(d, 0);
    const int32 err = GpibThreadIberr();
    s->count = GpibThreadIbcnt();
    GpibStoreStatus(s, bools, sta, err);
    return kMgErrNone;
}

MgErr GpibMisc(int32 board, int32 command, int32 address, const uChar* bytes, LStrHandle* result, UHandle* bools,
               GPIBStatus* s) noexcept {
    if (!s) return kMgErrArg;
    s->pending = 0;
    if (command < kGpibCmdCac || command >= kGpibCmdNone) {
        StoreEngineError(s, bools, kGpibErrUnknownCmd);
        return kMgErrNone;
    }
    const int32 value = s->value;
    const int32 count = s->count;
    if (command == kGpibCmdCmd && (count < 0 || (count > 0 && !bytes))) {
        StoreEngineError(s, bools, kGpibErrCommand);
        return kMgErrNone;
    }
    GpibBoardUse use(board);
    GPIBBoardState* st = use.get();
    if (!st) return kMgErrMemFull;
    const bool sic = command == kGpibCmdSic;
    const int32 d = GpibBoardDescriptor(st, -1, -1, -1, -1, !sic);
    if (d < 0) {
        GpibStoreStatus(s, bools, kGpibStErr, 0);
        return kMgErrNone;
    }
    // Commands other than the clear itself need a cleared bus.
    if (!sic && !st->cleared) {
        Gpibibsic(d);
        st->cleared = 1;
        if (st->renWithIfc) Gpibibsre(d, 1);
    }
    // The device of the commands that take one; the board without one.
    auto target = [&]() { return address == -1 ? d : GpibDeviceDescriptor(st, address, -1, -1, -1); };
    int32 sta = 0;
    switch (command) {
    case kGpibCmdCac:
        sta = Gpibibcac(d, value);
        break;
    case kGpibCmdCmd:
        sta = Gpibibcmd(d, bytes, count);
        break;
    case kGpibCmdDma:
        sta = Gpibibdma(d, value);
        break;
    case kGpibCmdGts:
        sta = Gpibibgts(d, value);
        break;
    case kGpibCmdIst:
        sta = Gpibibist(d, value);
        break;
    case kGpibCmdLlo:
        sta = Gpibibcmd(d, &kLocalLockout, 1);
        break;
    case kGpibCmdPpu:
        sta = Gpibibcmd(d, &kPollUnconfigure, 1);
        break;
    case kGpibCmdLoc:
    case kGpibCmdPct:
    case kGpibCmdPpc: {
        if (command == kGpibCmdPct && address == -1) {
            StoreEngineError(s, bools, kGpibErrCommand);
            return kMgErrNone;
        }
        const int32 t = target();
        if (t < 0) {
            GpibStoreStatus(s, bools, kGpibStErr, 0);
            return kMgErrNone;
        }
        sta = command == kGpibCmdLoc ? Gpibibloc(t) : command == kGpibCmdPct ? Gpibibpct(t) : Gpibibppc(t, value);
        break;
    }
    case kGpibCmdOff:
        if (address == -1) {
            sta = Gpibibonl(d, 0);
            st->boardDesc = -1;
        } else {
            sta = DeviceOffline(st, address);
        }
        break;
    case kGpibCmdRpp: {
        char c = 0;
        sta = Gpibibrpp(d, &c);
        if (!(sta & kGpibStErr) && StoreByte(result, c) != kMgErrNone) return kMgErrMemFull;
        break;
    }
    case kGpibCmdRsc:
        sta = Gpibibrsc(d, value);
        // A system controller clears the bus before its next command; a
        // board that gave control up has nothing to clear.
        if (!(sta & kGpibStErr)) {
            st->sysController = int16(value ? 1 : 0);
            st->cleared = value ? 0 : 1;
        }
        break;
    case kGpibCmdRsv:
        sta = Gpibibrsv(d, value);
        break;
    case kGpibCmdSic:
        sta = Gpibibsic(d);
        if (!(sta & kGpibStErr)) {
            st->cleared = 1;
            if (st->renWithIfc) Gpibibsre(d, 1);
        }
        break;
    case kGpibCmdSre:
        sta = Gpibibsre(d, value);
        break;
    default:
        break;
    }
    GpibStoreStatus(s, bools, sta, (sta & kGpibStErr) ? GpibThreadIberr() : 0);
    return kMgErrNone;
}

} // extern "C"
