// GPIB descriptors and transfers over the driver binding (gpibdrv.h). No
// state of its own: descriptors live in the board states, transfers in
// progress in the board state and the caller's status block.
#include "qxsource/dio/gpibio.h"

#include <cstdio>
#include <cstring>
#include <limits>

#include "qxapi/memory.h"
#include "qxapi/timemgr.h"
#include "qxsource/dio/gpibdrv.h"
#include "qxsource/dio/gpibsupp.h"

namespace {

// Driver configuration option: repeat addressing.
constexpr int32 kOptRepeatAddr = 6;

// The driver takes a code rather than milliseconds. -1 stands for an absent argument and picks the
// default code; any other value is converted.
int32 CodeOf(int32 timeoutMs) {
    return timeoutMs == -1 ? GpibDefaultTimeoutCode() : GpibTimeoutCodeFor(timeoutMs);
}

// Must read -1 as CodeOf does, so that the engine's own deadline for an asynchronous transfer
// agrees with the timeout given to the driver.
int32 DeadlineMs(int32 timeoutMs) {
    return timeoutMs == -1 ? GpibTimeoutCodeMs(GpibDefaultTimeoutCode()) : timeoutMs;
}

// An address packs both parts: 0x6105 is primary 5 with secondary byte 0x61. -1 would give 0xFF
// here, so GpibBoardDescriptor tests for it first.
int32 Primary(int32 address) {
    return address & 0xFF;
}
int32 Secondary(int32 address) {
    return (address >> 8) & 0xFF;
}

// One use of a board's state for the length of a primitive.
// Sets a setting and, when the argument was absent, puts back the driver's
// previous value, which the call reports in the error code.
template <class Set> void SetOrRestore(int32 desc, Set set, int32 value, bool absent) {
    set(desc, value);
    // The argument is evaluated before the second call runs, so it is the previous value left by
    // the first. A driver call placed in between would overwrite it.
    if (absent) set(desc, GpibThreadIberr());
}

// What a transfer's last driver call left: status word, error and count.
struct Outcome {
    int32 sta;
    int32 err;
    int32 cnt;
};

// The error code is kept only with the error bit, because the driver's error variable can also
// carry a previous setting (see SetOrRestore). Cutting the word to 16 bits keeps its low bits:
// 0x8000 is stored as -32768.
void StoreStatus(GPIBStatus* s, UHandle* bools, int32 sta, int32 err) {
    s->status = int16(sta);
    s->error = (sta & kGpibStErr) ? err : 0;
    s->errorCopy = int16(s->error);
    if (bools) GpibStatusToBooleans(sta, bools);
}

// One step of a transfer on desc. start/startAsync begin it; the rest is
// the same for writes and reads. Answers the status word.
template <class Sync, class Async>
Outcome Transfer(GPIBBoardState* st, GPIBStatus* s, int32 desc, int32 timeout, int32 len, int32 count, Sync sync,
                 Async async) {
    int32 sta = 0;
    switch (s->step) {
    case 1:
        if (st->asyncAvailable) {
            sta = async();
            // Only this error switches to the synchronous call. Clearing asyncAvailable makes
            // later starts on the same board skip the attempt.
            if ((sta & kGpibStErr) && GpibThreadIberr() == 11) {
                st->asyncAvailable = 0; // the driver cannot: do it at once
                sta = sync();
            }
        } else {
            sta = sync();
        }
        // A transfer still running is recorded in the board state, where TransferDesc and GpibRead
        // find its descriptor and size on later steps.
        if (!(sta & kGpibStCmpl)) {
            st->asyncDesc = desc;
            st->asyncLen = len;
            st->asyncCount = count;
            const int32 ms = DeadlineMs(timeout);
            s->deadline = ms > 0 ? int32(MilliSecs() + uInt32(ms)) : 0;
            // 0 means no deadline, so a sum that wraps to exactly 0 is moved to 1. With the tick
            // at 0xFFFFFF9C and 100 ms the sum is 0, and 1 is stored.
            if (s->deadline == 0 && ms > 0) s->deadline = 1;
        }
        break;
    case 2:
        // A zero mask asks for the present status without waiting, so a poll step does not block.
        sta = Gpibibwait(desc, 0);
        // The signed difference stays right when the tick counter wraps: now 0xFFFFFFF0 against
        // deadline 0x10 gives -32, not yet due.
        if (!(sta & kGpibStCmpl) && s->deadline && int32(MilliSecs() - uInt32(s->deadline)) >= 0)
            sta = Gpibibstop(desc) | kGpibStTimo;
        break;
    case 3:
        sta = Gpibibstop(desc);
        break;
    // Step 0, and a step outside 1 to 3, runs the whole transfer inside this call.
    default:
        sta = sync();
        break;
    }
    s->pending = (sta & kGpibStCmpl) ? 0 : 1;
    // The error and count of the transfer, before the closing wait below.
    const int32 err = GpibThreadIberr(), cnt = GpibThreadIbcnt();
    // A finished asynchronous transfer is closed with a wait for completion, and its descriptor is
    // forgotten so that the next start looks one up by address. The wait's bits are added to sta,
    // so an error or time-out bit found earlier survives.
    if (s->step >= 1 && s->step <= 3 && st->asyncAvailable && !s->pending) {
        sta |= Gpibibwait(desc, kGpibStCmpl);
        st->asyncDesc = -1;
    }
    return {sta, err, cnt};
}

// The descriptor of a transfer: the one in progress for later steps.
int32 TransferDesc(GPIBBoardState* st, GPIBStatus* s, int32 address, int32 timeout, int32 eot, int32 eos) {
    // Going through the lookup again could change settings on a descriptor whose transfer is still
    // running, so later steps use the recorded one as it is.
    if (s->step >= 2 && st->asyncDesc >= 0) return st->asyncDesc;
    return address == -1 ? GpibBoardDescriptor(st, -1, timeout, eot, eos, true)
                         : GpibDeviceDescriptor(st, address, timeout, eot, eos);
}

int32 LStrLen(LStrHandle h) {
    return h ? (*h)->cnt : 0;
}

} // namespace

// Same rules as the local StoreStatus, offered through the header; a change to one belongs in the
// other.
void GpibStoreStatus(GPIBStatus* s, UHandle* bools, int32 sta, int32 err) {
    s->status = int16(sta);
    s->error = (sta & kGpibStErr) ? err : 0;
    s->errorCopy = int16(s->error);
    if (bools) GpibStatusToBooleans(sta, bools);
}

int32 GpibBoardDescriptor(GPIBBoardState* st, int32 address, int32 timeoutMs, int32 eot, int32 eos, bool sendIFC) {
    if (!st) return -1;
    const int32 code = CodeOf(timeoutMs);
    int32 d = st->boardDesc;
    if (d >= 0) {
        // Each setting is sent only when given and different from the recorded value, which saves
        // driver calls on repeated use. The record must therefore change with every driver call
        // that changes the setting.
        if (code != 0 && code != st->tmo) {
            Gpibibtmo(d, code);
            st->tmo = int16(code);
        }
        if (eos != -1 && eos != st->eos) {
            Gpibibeos(d, eos);
            st->eos = int16(eos);
        }
        if (eot != -1 && eot != st->eot) {
            Gpibibeot(d, eot);
            st->eot = int16(eot);
        }
        if (address != -1 && address != st->boardAddr) {
            Gpibibsad(d, Secondary(address));
            Gpibibpad(d, Primary(address));
            st->boardAddr = int16(address);
        }
        return d;
    }
    char name[16];
    std::snprintf(name, sizeof name, "gpib%d", int(st->board));
    d = GpibibfindA(name);
    if (d < 0) return -1;
    const int32 sta = Gpibibrsc(d, 1);
    // After this request the error variable holds the previous setting, so nonzero means the board
    // already had system control. It must be read before another driver call.
    if (GpibThreadIberr()) { // it was system controller
        st->sysController = 1;
        if (sta & kGpibStCic) {
            st->cleared = 1;
        } else if (sendIFC) {
            Gpibibsic(d);
            st->cleared = 1;
            if (st->renWithIfc) Gpibibsre(d, 1);
        }
    } else if (!sendIFC) {
        // The board was not system controller and no interface clear is wanted, so the request
        // just made is withdrawn.
        Gpibibrsc(d, 0);
        st->cleared = 1;
    }
    // An absent argument still needs a legal value for the first call, which serves only to bring
    // out the previous setting; SetOrRestore then puts that back.
    SetOrRestore(d, &Gpibibtmo, code, code == 0);
    SetOrRestore(d, &Gpibibeos, eos == -1 ? 0 : eos, eos == -1);
    SetOrRestore(d, &Gpibibeot, eot == -1 ? 1 : eot, eot == -1);
    SetOrRestore(d, &Gpibibpad, address == -1 ? 0 : Primary(address), address == -1);
    SetOrRestore(d, &Gpibibsad, address == -1 ? 0 : Secondary(address), address == -1);
    Gpibibconfig(d, kOptRepeatAddr, 1);
    st->repeat = 16;
    st->tmo = int16(code);
    // Absent values are recorded as -1, not as what the driver holds. A later explicit value, even
    // 0, then differs from the record and is sent.
    st->eos = int16(eos);
    st->eot = int16(eot);
    st->boardAddr = int16(address);
    st->boardDesc = d;
    return d;
}

// Unlike the board's, a device's absent settings become fixed values: eos 0 and eot 1. A write
// passes no eos, so it resets the one a previous read of the device left.
int32 GpibDeviceDescriptor(GPIBBoardState* st, int32 address, int32 timeoutMs, int32 eot, int32 eos) {
    if (!st) return -1;
    // The device's eot and eos are not passed on, so opening the board on the way leaves the
    // board's own values alone.
    if (st->boardDesc < 0 && GpibBoardDescriptor(st, -1, timeoutMs, -1, -1, true) < 0) return -1;
    const int32 code = CodeOf(timeoutMs);
    const int32 e = eos == -1 ? 0 : eos, t = eot == -1 ? 1 : eot;
    for (int32 i = 0; i < st->slotsUsed; ++i) {
        GPIBDeviceSlot& s = st->slots[i];
        // slotsUsed counts slots ever taken, so freed ones with descriptor -1 can lie within the
        // range.
        if (s.desc < 0 || s.addr != address) continue;
        s.stamp = st->useCounter++;
        // A change of the board's repeat setting reaches each device here, on its next use.
        if (s.repeat != st->repeat) {
            Gpibibconfig(s.desc, kOptRepeatAddr, st->repeat ? 1 : 0);
            s.repeat = st->repeat;
        }
        if (code != s.tmo) Gpibibtmo(s.desc, code);
        if (e != s.eos) Gpibibeos(s.desc, e);
        if (t != s.eot) Gpibibeot(s.desc, t);
        s.tmo = int16(code);
        s.eos = int16(e);
        s.eot = int16(t);
        return s.desc;
    }
    GPIBDeviceSlot* slot = nullptr;
    if (st->slotsUsed == kGpibDeviceSlots) {
        for (int32 i = 0; i < kGpibDeviceSlots; ++i) {
            GPIBDeviceSlot& s = st->slots[i];
            if (s.desc < 0) {
                slot = &s;
                break;
            }
            // Stamps grow with each use, so the smallest marks the device unused for longest: of
            // 7, 3 and 9 the slot with 3 is taken. A free slot ends the search at once.
            if (!slot || s.stamp < slot->stamp) slot = &s;
        }
        if (slot->desc >= 0) {
            // The least recently used device's descriptor is retargeted.
            Gpibibpad(slot->desc, Primary(address));
            Gpibibsad(slot->desc, Secondary(address));
            Gpibibtmo(slot->desc, code);
            Gpibibeos(slot->desc, e);
            Gpibibeot(slot->desc, t);
            *slot = GPIBDeviceSlot{slot->desc,  int16(address),   int16(e),  int16(t),
                                   int16(code), st->useCounter++, st->repeat};
            return slot->desc;
        }
    } else {
        // While the table is not full, a freed slot is reused before a new one is added.
        for (int32 i = 0; i < st->slotsUsed && !slot; ++i)
            if (st->slots[i].desc < 0) slot = &st->slots[i];
    }
    const int32 d = Gpibibdev(st->board, Primary(address), Secondary(address), code, t, e);
    // Returning before a slot is filled or slotsUsed grows leaves the table unchanged on failure.
    if (d < 0) return -1;
    if (!slot) slot = &st->slots[st->slotsUsed++];
    *slot = GPIBDeviceSlot{d, int16(address), int16(e), int16(t), int16(code), st->useCounter++, st->repeat};
    return d;
}

extern "C" {

// Transfer errors go into the status block with result 0; a nonzero result means a bad argument,
// no board state or no memory. For a stepped write the caller passes the same string and mode each
// time, as the terminator is appended anew on every call.
MgErr GpibWrite(int32 board, int32 address, LStrHandle* data, int32 timeout, int32 mode, UHandle* bools,
                GPIBStatus* s) noexcept {
    if (!s) return kMgErrArg;
    GpibBoardUse use(board);
    GPIBBoardState* st = use.get();
    if (!st) {
        // The state is also null for a board number outside 0 to 999, which therefore gives this
        // same code.
        s->error = kMgErrMemFull;
        return kMgErrMemFull;
    }
    const char* term = "";
    if (mode == 1 || mode == 4) term = "\r";
    if (mode == 2 || mode == 5) term = "\n";
    if (mode == 3 || mode == 6) term = "\r\n";
    const int32 eot = mode >= 0 && mode <= 3 ? 1 : 0;
    const int32 len = data ? LStrLen(*data) : 0;
    // Mode 2 with "*IDN?" gives len 5, n 6 and eot 1; mode 5 sends the same six bytes with eot 0.
    const int32 n = len + int32(std::strlen(term));
    // The terminator goes onto the string itself, and comes off at the end.
    if (n > len) {
        // Without a terminator a null data pointer is accepted and writes zero bytes.
        if (!data) return kMgErrArg;
        UHandle h = reinterpret_cast<UHandle>(*data);
        if (DSSetHandleSizeOrNew(&h, n + int32(sizeof(int32))) != kMgErrNone) return kMgErrMemFull;
        *data = reinterpret_cast<LStrHandle>(h);
        std::memcpy((**data)->str + len, term, size_t(n - len));
        (**data)->cnt = n;
    }
    const int32 desc = TransferDesc(st, s, address, timeout, eot, -1);
    if (desc < 0) {
        // Clearing pending tells a stepping caller that nothing is left to poll.
        s->pending = 0;
        StoreStatus(s, bools, kGpibStErr, 0);
    } else {
        // Taken after the resize above, which can move the string's block.
        const void* bytes = data && *data ? (**data)->str : nullptr;
        const Outcome o = Transfer(
            st, s, desc, timeout, len, n, [&] { return Gpibibwrt(desc, bytes, n); },
            [&] { return Gpibibwrta(desc, bytes, n); });
        StoreStatus(s, bools, o.sta, o.err);
    }
    // Only the length goes back; the terminator's bytes stay in the block.
    if (n > len) (**data)->cnt = len;
    return kMgErrNone;
}

MgErr GpibRead(int32 board, int32 address, LStrHandle* data, int32 timeout, int32 mode, int32 count, UHandle* bools,
               GPIBStatus* s) noexcept {
    if (!s || !data) return kMgErrArg;
    // Leaves room for the length word, so the size computed below cannot overflow.
    if (count < 0 || count > std::numeric_limits<int32>::max() - int32(sizeof(int32))) return kMgErrArg;
    GpibBoardUse use(board);
    GPIBBoardState* st = use.get();
    if (!st) {
        s->error = kMgErrMemFull;
        return kMgErrMemFull;
    }
    // The low byte is the end character: mode 59 gives 0x143B. Modes 1 and 2 are taken for CR and
    // LF, so characters 1 and 2 cannot be chosen.
    const int32 eos = mode == 0 ? 0 : mode == 1 ? 0x140D : mode == 2 ? 0x140A : 0x1400 | (mode & 0xFF);
    // Later steps go on with the string the start sized.
    if (s->step < 2 || !*data) {
        UHandle h = reinterpret_cast<UHandle>(*data);
        if (DSSetHandleSizeOrNew(&h, count + int32(sizeof(int32))) != kMgErrNone) return kMgErrMemFull;
        *data = reinterpret_cast<LStrHandle>(h);
        (**data)->cnt = 0;
    }
    // The room the driver is told of: what the string holds now.
    const int32 room = s->step >= 2 && st->asyncDesc >= 0 ? st->asyncCount : count;
    const int32 desc = TransferDesc(st, s, address, timeout, -1, eos);
    Outcome o{kGpibStErr, 0, 0};
    if (desc < 0) {
        s->pending = 0;
        StoreStatus(s, bools, o.sta, 0);
    } else {
        void* bytes = (**data)->str;
        o = Transfer(
            st, s, desc, timeout, 0, count, [&] { return Gpibibrd(desc, bytes, count); },
            [&] { return Gpibibrda(desc, bytes, count); });
        StoreStatus(s, bools, o.sta, o.err);
    }
    // The driver may still be writing into the string, so it must not be cut or disposed before
    // the transfer ends.
    if (s->pending) return kMgErrNone;
    // The bytes read: what the driver reports, never past the room it had.
    const int32 sta = o.sta;
    int32 got = desc < 0 ? 0 : o.cnt;
    // An unreachable driver entry reports error 0 with the system error as its count, and 126
    // there must not pass for 126 bytes. Errors with a nonzero code keep the bytes that arrived.
    if ((sta & kGpibStErr) && s->error == 0) got = 0;
    if (got < 0) got = 0;
    // With room for 100 and a report of 120, the string gets 100 and the call is marked as an
    // error, unless the driver already reported one, which then stands.
    if (got > room) {
        got = room;
        if (!(sta & kGpibStErr)) {
            s->status = int16(sta | kGpibStErr);
            s->error = kMgErrArg;
            s->errorCopy = int16(s->error);
            if (bools) GpibStatusToBooleans(s->status, bools);
        }
    }
    // An empty result is handed back as a null handle; the next start makes a new string.
    if (got == 0) {
        DSDisposeHandle(reinterpret_cast<UHandle>(*data));
        *data = nullptr;
    } else {
        (**data)->cnt = got;
    }
    return kMgErrNone;
}

} // extern "C"
