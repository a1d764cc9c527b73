// ATA/IDE block driver and the volume free-space query.
//
// Owns the controller table (two entries: PC-card sockets first, then the
// standard controllers), the per-controller command state with its
// interrupt event, the per-unit geometry and the map of ATA drive letters to
// (controller, unit, partition). Calls the kernel's port I/O, interrupt,
// PC-card, tick and delay services (platform/ports.h) and its drive table,
// partition reader and error display (platform/board.h).
//
// Locking: none of its own. The kernel's file system serialises the calls
// of the drive table (platform/board.cpp holds its file-system lock around
// each), and the interrupt routine only reads a status register and signals
// an event, which needs no lock.
//
// Invariants:
//  1. A drive letter is assigned (unit >= 0) only while its (controller,
//     unit) pair has letters mapped; Close releases every letter of a pair
//     when the pair's use count returns to 0.
//  2. A transfer never addresses a sector outside its drive's partition:
//     AtaReadWrite checks sector + count against the partition size.
//  3. One command moves at most 256 sectors: the sector-count register holds
//     8 bits (0 meaning 256), so longer requests are issued in pieces.
#include "atadriver/atadrv.h"

#include <cstring>
#include <string>

#include "mgsource/debug/dbgtools.h"
#include "platform/board.h"
#include "platform/drives.h"
#include "platform/ports.h"
#include "platform/sync.h"
#include "platform/threads.h"
#include "rtproxy/rtproxysock.h"

using pl::FALSE;
using pl::TRUE;

namespace {

// Status and error register bits.
constexpr uInt8 kStBusy = 0x80, kStReady = 0x40, kStFault = 0x20, kStDrq = 0x08, kStErr = 0x01;
// These bits mean something only after a command has ended with kStErr set. TranslateError turns
// them into an AtaStatus code. kErTrack0 and the value 0x01 expected from diagnostics share this
// one register.
constexpr uInt8 kErTrack0 = 0x02, kErAbort = 0x04, kErIdnf = 0x10, kErUnc = 0x40, kErBadBlock = 0x80;
constexpr uInt8 kDcNoInt = 0x02, kDcReset = 0x04;
constexpr uInt8 kDhAlways = 0x20, kDhUnit1 = 0x10, kDhLba = 0x40;

// Commands.
constexpr uInt8 kCmdRecalibrate = 0x10, kCmdRead = 0x20, kCmdWrite = 0x30, kCmdDiagnostic = 0x90, kCmdInitParams = 0x91,
                kCmdReadMultiple = 0xC4, kCmdWriteMultiple = 0xC5, kCmdSetMultiple = 0xC6, kCmdWriteBuffer = 0xE8,
                kCmdIdentify = 0xEC;

// Timeouts in kernel ticks.
constexpr uInt32 kLongTimeout = 12000; // reset, diagnostics, recalibration, data
constexpr uInt32 kShortTimeout = 5000; // identification, parameters, multiple mode

// A request of this size goes out as at most four commands of kMaxCommand sectors each.
constexpr uInt32 kMaxRequest = 1024; // sectors per read/write call
constexpr uInt32 kMaxCommand = 256;  // sectors per command (8-bit count, 0 = 256)
constexpr uInt32 kSectorWords = 256;
constexpr int kDrqPolls = 10000;

struct ControllerCfg {
    // Registers are addressed relative to this port: base is the data register and base + 7 is
    // status on read, command on write. A base of 0 marks an empty entry, which InterruptRoutine
    // skips.
    uInt16 base;
    // Kept as a distance from base, not as a port, so that one formula in ControlPort serves both
    // controller kinds. A card reporting base 0x300 and control 0x30E is stored as offset 0x0E.
    uInt16 controlOffset;
    // A negative number means there is no line to hook, and InstallInterrupt then succeeds without
    // setting a routine.
    int irq;
    bool pcCard;
    int socket;
};

constexpr ControllerCfg kStandard[4] = {
    {0x1F0, pl::kAtaControlOffset, 14, false, -1},
    {0x170, pl::kAtaControlOffset, 15, false, -1},
    {0x1E8, pl::kAtaControlOffset, 12, false, -1},
    {0x168, pl::kAtaControlOffset, 10, false, -1},
};

// InitUnit clears this before it talks to the unit and sets the geometry only after the unit has
// accepted it. A sectorsPerCylinder of 0 therefore marks a unit that cannot be addressed, and
// AtaReadWrite refuses it.
struct UnitState {
    uInt8 heads;
    uInt8 sectorsPerTrack;
    uInt16 sectorsPerCylinder;
    uInt8 multiple; // sectors per multiple block, 0 when multiple mode is off
    int32 lba;
    uInt32 capacity; // sectors
};

// Both units of a controller share this one command image and transfer cursor, so a command must
// run to its end before the next is prepared for either unit.
struct ControllerState {
    int32 done;
    int16 status;
    int16 statusCopy;
    int16 timeout;
    // Sectors moved per data block: 1 for the single-sector commands, the unit's multiple setting
    // for the multiple ones. NextBlock treats 0 as 1, so a transfer still advances.
    uInt8 blockSectors;
    // Sectors still to move. One command carries at most 256, which fits the signed 16 bits, and
    // TransferBlock never subtracts more than is left.
    int16 remaining;
    UnitState units[2];
    // Task-file image.
    uInt8 features, count, sector, cylLo, cylHi, driveHead, command, devCtl;
    // Registers read back.
    uInt8 rError, rCount, rSector, rCylLo, rCylHi, rDriveHead, rStatus;
    // Borrowed from the caller and moved forward by TransferBlock. It must stay valid until
    // IssueCommand returns; InitUnit points it at a local array.
    uInt16* data;
};

struct DriveMap {
    int controller;
    int unit; // -1: unassigned
    // Counts opens of this letter alone, while useCount counts opens of the whole disk. Two
    // letters opened once each on one disk give openCount 1 and 1 but useCount 2.
    int32 openCount;
    // Absolute sector on the disk. AtaReadWrite adds it to the sector number of the request, which
    // is relative to the partition.
    uInt32 start;
    uInt32 size;
};

struct AtaGlobals {
    ControllerCfg cfg[2];
    ControllerState st[2];
    pl::HANDLE event[2];
    bool controllerInitialised[2];
    // Indexed by controller and unit. It decides when AtaClose releases a disk's letters and keeps
    // AtaReprobe from initialising a unit that is open.
    int32 useCount[2][2];
    bool scanning[2][2];
    DriveMap drives[26];
    // Needed because a zeroed map entry has unit 0, which would look like a valid mapping. Until
    // AtaOpen has filled the map with -1, Assigned answers false on the strength of this flag.
    bool opened; // the first open has cleared the map
    bool polling;
    uInt32 timeoutCap;
};

AtaGlobals g; // zero-initialised: no static constructor

uInt16 Base(int c) {
    return g.cfg[c].base;
}
uInt16 ControlPort(int c) {
    return uInt16(g.cfg[c].base + g.cfg[c].controlOffset);
}

// The cap can only shorten a timeout. With a cap of 100, a wait of 12000 becomes 100; with a cap
// of 20000 it stays 12000, and 0 switches the cap off.
uInt32 Ticks(uInt32 t) {
    return g.timeoutCap && g.timeoutCap < t ? g.timeoutCap : t;
}

// The signed difference keeps the comparison right when the tick counter wraps. With a deadline of
// 0x10 and a count of 0xFFFFFFF0 the difference is -32, so the time has not passed. The deadline
// tick itself still counts as in time.
bool TickPassed(pl::DWORD deadline) {
    return int32(pl::KernelTickCount() - deadline) > 0;
}

void SetStatus(int c, int16 code) {
    g.st[c].status = code;
    g.st[c].statusCopy = code;
}

bool WaitNotBusy(int c, pl::DWORD deadline) {
    for (;;) {
        // Status is polled at the control port because a read there leaves a pending interrupt
        // alone. Reading base + 7 would acknowledge it.
        if (!(pl::PortIn8(ControlPort(c)) & kStBusy)) return true;
        if (TickPassed(deadline)) return false;
        pl::Sleep(0);
    }
}

void ReadBack(int c) {
    ControllerState& s = g.st[c];
    uInt16 b = Base(c);
    s.rError = pl::PortIn8(uInt16(b + 1));
    s.rCount = pl::PortIn8(uInt16(b + 2));
    s.rSector = pl::PortIn8(uInt16(b + 3));
    s.rCylLo = pl::PortIn8(uInt16(b + 4));
    s.rCylHi = pl::PortIn8(uInt16(b + 5));
    s.rDriveHead = pl::PortIn8(uInt16(b + 6));
}

// Several bits can be set at once, so the order of the tests is the priority. An error of 0x14
// holds both kErIdnf and kErAbort and yields kAtaSectorNotFound. Abort comes last because it says
// least, and the status byte then refines it.
int16 TranslateError(uInt8 error, uInt8 status) {
    if (error & kErTrack0) return kAtaTrack0;
    if (error & kErUnc) return kAtaUncorrectable;
    if (error & kErBadBlock) return kAtaBadBlock;
    if (error & kErIdnf) return kAtaSectorNotFound;
    if (error & kErAbort) {
        if (status & kStFault) return kAtaDeviceFault;
        return (status & kStReady) ? kAtaBadRequest : kAtaAbortedNotReady;
    }
    return kAtaOther;
}

// The last block of a multiple transfer may be short. With 20 sectors and blocks of 8 the calls
// yield 8, 8 and 4.
uInt32 NextBlock(const ControllerState& s) {
    uInt32 n = s.blockSectors ? s.blockSectors : 1;
    return uInt32(s.remaining) < n ? uInt32(s.remaining) : n;
}

// Must run only while the device offers a data block, since the port moves words without any check
// of its own. Data pointer and remaining count advance together, so the next call continues where
// this one stopped.
void TransferBlock(int c, bool write) {
    ControllerState& s = g.st[c];
    uInt32 n = NextBlock(s);
    if (write)
        pl::PortOutString16(Base(c), s.data, n * kSectorWords);
    else
        pl::PortInString16(Base(c), s.data, n * kSectorWords);
    s.data += n * kSectorWords;
    s.remaining = int16(s.remaining - int16(n));
}

// One completion: an interrupt, or the device idle when polling.
void ServiceCompletion(int c) {
    ControllerState& s = g.st[c];
    // Reading base + 7 also acknowledges the device's interrupt, so the byte is kept in a local
    // and not read again for the tests below.
    uInt8 st = pl::PortIn8(uInt16(Base(c) + 7));
    s.rStatus = st;
    s.rCount = pl::PortIn8(uInt16(Base(c) + 2));
    // Diagnostics are exempt because their result is a code in the error register, judged further
    // down, where 0x01 is the passing value.
    if ((st & kStErr) && s.command != kCmdDiagnostic) {
        ReadBack(c);
        SetStatus(c, TranslateError(s.rError, st));
        s.done = 1;
        return;
    }
    switch (s.command) {
    case kCmdRead:
    case kCmdReadMultiple:
        if (!(st & kStDrq)) {
            SetStatus(c, kAtaNotReady);
            s.done = 1;
            return;
        }
        TransferBlock(c, false);
        // A read ends with its last data block, as no further interrupt follows it.
        if (s.remaining <= 0) s.done = 1;
        return;
    case kCmdWrite:
    case kCmdWriteMultiple:
        // A write gets one more completion after its last block, which reports how that block was
        // stored. For three single sectors, IssueCommand sends the first, two completions send the
        // others, and the third lands here. Ending earlier would lose an error on the last sector.
        if (s.remaining <= 0) {
            s.done = 1;
            return;
        }
        if (!(st & kStDrq)) {
            SetStatus(c, kAtaNotReady);
            s.done = 1;
            return;
        }
        TransferBlock(c, true);
        return;
    default:
        ReadBack(c);
        // This branch serves commands without block transfers. Identification is the exception:
        // its 256 words are read here directly, without moving s.data or s.remaining.
        if (s.command == kCmdDiagnostic && s.rError != 0x01) {
            SetStatus(c, kAtaDiagFailed);
        } else if (s.command == kCmdIdentify) {
            if (!(st & kStDrq))
                SetStatus(c, kAtaNotReady);
            else
                pl::PortInString16(Base(c), s.data, kSectorWords);
        }
        s.done = 1;
        return;
    }
}

bool IsWriteCommand(uInt8 cmd) {
    return cmd == kCmdWrite || cmd == kCmdWriteMultiple || cmd == kCmdWriteBuffer;
}

// Issues the command of the task-file image and runs it to its end.
bool IssueCommand(int c, uInt32 timeoutTicks) {
    // The caller must have run PrepareCommand and filled in address, data and counts. The command
    // then runs on the calling thread: the interrupt routine only wakes it, and ServiceCompletion
    // moves the data here. The result is true only if the status is still kAtaOk at the end.
    ControllerState& s = g.st[c];
    SetStatus(c, kAtaOk);
    s.done = 0;
    uInt32 t = Ticks(timeoutTicks);
    s.timeout = int16(t > 0x7FFF ? 0x7FFF : t);
    // Registers may not be written while the device is busy, so a device that does not become idle
    // fails the command before anything is sent.
    if (!WaitNotBusy(c, pl::KernelTickCount() + t)) {
        SetStatus(c, kAtaNotReady);
        return false;
    }
    bool interrupts = !(s.devCtl & kDcNoInt);
    // Without this, an event left over from a command that timed out would end the first wait at
    // once, before the new command had completed anything.
    if (interrupts) pl::ResetEvent(g.event[c]); // arm: a completion from now on sets it
    uInt16 b = Base(c);
    pl::PortOut8(uInt16(b + 2), s.count);
    pl::PortOut8(uInt16(b + 3), s.sector);
    pl::PortOut8(uInt16(b + 4), s.cylLo);
    pl::PortOut8(uInt16(b + 5), s.cylHi);
    pl::PortOut8(uInt16(b + 6), s.driveHead);
    // Device control goes out before the command so that the interrupt setting already holds when
    // the command runs. The command register comes last because writing it starts the command with
    // whatever the other registers contain.
    pl::PortOut8(ControlPort(c), s.devCtl);
    pl::PortOut8(uInt16(b + 7), s.command);

    if (IsWriteCommand(s.command)) {
        pl::DWORD deadline = pl::KernelTickCount() + t;
        // The device raises no interrupt for the first block of a write, it only sets DRQ, so that
        // block is awaited by polling. The first 10000 polls run without a pause because DRQ
        // normally comes quickly; after that each round checks the deadline and yields.
        bool drq = WaitNotBusy(c, deadline);
        for (int i = 0; drq && !(pl::PortIn8(ControlPort(c)) & kStDrq); i++) {
            if (i >= kDrqPolls && TickPassed(deadline))
                drq = false;
            else if (i >= kDrqPolls)
                pl::Sleep(0);
        }
        if (!drq) {
            SetStatus(c, kAtaNotReady);
            return false;
        }
        TransferBlock(c, true);
        if (s.command == kCmdWriteBuffer) return s.status == kAtaOk;
    }
    // Each round handles one completion, and its wait gets the full timeout again. The limit
    // therefore bounds the gap between two blocks and not the length of the whole transfer.
    while (!s.done) {
        if (interrupts) {
            if (pl::WaitForSingleObject(g.event[c], t) != pl::WAIT_OBJECT_0) {
                SetStatus(c, kAtaTimeout);
                break;
            }
        } else if (!WaitNotBusy(c, pl::KernelTickCount() + t)) {
            SetStatus(c, kAtaTimeout);
            break;
        }
        ServiceCompletion(c);
    }
    return s.status == kAtaOk;
}

// Resets the whole image, so nothing from the previous command leaks into the next. Callers set
// address, data and remaining afterwards; setting them before this call would lose them. The
// polling setting is picked up here, per command.
void PrepareCommand(int c, uInt8 driveHead, uInt8 command, uInt8 count) {
    ControllerState& s = g.st[c];
    s.features = 0;
    s.count = count;
    s.sector = 0;
    s.cylLo = 0;
    s.cylHi = 0;
    s.driveHead = driveHead;
    s.command = command;
    s.devCtl = g.polling ? kDcNoInt : 0;
    s.blockSectors = 1;
    s.remaining = 0;
    s.data = nullptr;
}

// Resets the channel, waits for it to become idle and runs the diagnostics. The interrupt must
// already be installed, because IssueCommand waits on the event unless polling is on. The reset
// reaches both units of the controller, which is why AtaOpen does it once and not for each unit.
bool InitController(int c) {
    pl::PortOut8(ControlPort(c), kDcReset);
    pl::KernelDelay(60);
    pl::PortOut8(ControlPort(c), 0x00);
    if (!WaitNotBusy(c, pl::KernelTickCount() + Ticks(kLongTimeout))) {
        SetStatus(c, kAtaResetFailed);
        return false;
    }
    PrepareCommand(c, kDhAlways, kCmdDiagnostic, 0);
    if (!IssueCommand(c, kLongTimeout)) return false;
    if (g.st[c].rError != 0x01) {
        SetStatus(c, kAtaDiagFailed);
        return false;
    }
    return true;
}

// Identifies the unit, switches on multiple mode if offered, tells the unit its geometry and
// recalibrates. A failure in identification or geometry leaves sectorsPerCylinder at 0. The
// specific error of a failed step is replaced by a code naming the step.
bool InitUnit(int c, int u) {
    ControllerState& s = g.st[c];
    UnitState& us = s.units[u];
    us = UnitState{};
    uInt8 dh = uInt8(kDhAlways | (u ? kDhUnit1 : 0));
    uInt16 ident[kSectorWords] = {};
    PrepareCommand(c, dh, kCmdIdentify, 0);
    s.data = ident;
    s.remaining = 1;
    if (!IssueCommand(c, kShortTimeout)) {
        SetStatus(c, kAtaIdentFailed);
        return false;
    }
    if (ident[49] & 0x0200) {
        us.lba = 1;
        // The capacity is split over two words with the low half first: word 61 = 1 and word 60 =
        // 2 give 65538 sectors.
        us.capacity = uInt32(ident[61]) << 16 | ident[60];
        uInt8 mult = uInt8(ident[47] & 0xFF);
        if (mult) {
            PrepareCommand(c, dh, kCmdSetMultiple, mult);
            // A refusal is not an error. The setting stays 0 and AtaReadWrite uses single-sector
            // commands; the failed status is cleared when the next command is issued.
            if (IssueCommand(c, kShortTimeout)) us.multiple = mult;
        }
    }
    uInt8 heads = uInt8(ident[3] & 0xFF), spt = uInt8(ident[6] & 0xFF);
    // The head number has four bits in the drive/head register, hence the limit of 16. Zero values
    // would later make the divisions in TransferCommand fail.
    if (heads == 0 || heads > 16 || spt == 0) {
        SetStatus(c, kAtaIdentFailed);
        return false;
    }
    // The register takes the highest head number, not the count. For unit 0 with 16 heads the byte
    // is 0x20 | 0x0F = 0x2F.
    PrepareCommand(c, uInt8(dh | ((heads - 1) & 0x0F)), kCmdInitParams, spt);
    if (!IssueCommand(c, kShortTimeout)) {
        SetStatus(c, kAtaIdentFailed);
        return false;
    }
    us.heads = heads;
    us.sectorsPerTrack = spt;
    us.sectorsPerCylinder = uInt16(heads * spt);
    if (!us.lba) us.capacity = uInt32(ident[1]) * us.sectorsPerCylinder;
    PrepareCommand(c, dh, kCmdRecalibrate, 0);
    if (!IssueCommand(c, kLongTimeout)) {
        SetStatus(c, kAtaTrack0);
        return false;
    }
    return true;
}

// One command of at most 256 sectors at an absolute sector.
bool TransferCommand(int c, int u, uInt32 abs, uInt16* data, uInt32 count, bool write, bool multiple) {
    ControllerState& s = g.st[c];
    UnitState& us = s.units[u];
    uInt8 dh = uInt8(kDhAlways | (u ? kDhUnit1 : 0));
    uInt8 cmd = write ? (multiple ? kCmdWriteMultiple : kCmdWrite) : (multiple ? kCmdReadMultiple : kCmdRead);
    // A full command of 256 sectors becomes 0 in the 8-bit register, which the device reads as
    // 256. The true number goes into s.remaining.
    PrepareCommand(c, dh, cmd, uInt8(count & 0xFF));
    if (us.lba) {
        if (abs > 0x0FFFFFFF) {
            SetStatus(c, kAtaBadRequest);
            return false;
        }
        // The 28-bit sector number is spread over four registers. For unit 0, sector 0x01234567
        // gives 0x67, 0x45, 0x23 and a drive/head byte of 0x61.
        s.sector = uInt8(abs);
        s.cylLo = uInt8(abs >> 8);
        s.cylHi = uInt8(abs >> 16);
        s.driveHead = uInt8(dh | kDhLba | ((abs >> 24) & 0x0F));
    } else {
        // Sectors are numbered from 1 within a track, cylinders and heads from 0. With 16 heads
        // and 63 sectors, sector 5000 is cylinder 4 with 968 left over, so head 15 and sector 24.
        uInt32 cyl = abs / us.sectorsPerCylinder;
        uInt32 rem = abs % us.sectorsPerCylinder;
        if (cyl > 0xFFFF) {
            SetStatus(c, kAtaBadRequest);
            return false;
        }
        s.cylLo = uInt8(cyl);
        s.cylHi = uInt8(cyl >> 8);
        s.driveHead = uInt8(dh | (rem / us.sectorsPerTrack));
        s.sector = uInt8(rem % us.sectorsPerTrack + 1);
    }
    s.blockSectors = multiple ? us.multiple : 1;
    s.remaining = int16(count);
    s.data = data;
    return IssueCommand(c, kLongTimeout);
}

// Splits a request into commands: 600 sectors go out as 256, 256 and 88, the buffer moving 131072
// bytes after each full piece. It stops at the first failure, when earlier pieces have already
// been transferred.
bool Transfer(int c, int u, uInt32 abs, uInt8* buffer, uInt32 count, bool write, bool multiple) {
    while (count > 0) {
        uInt32 n = count < kMaxCommand ? count : kMaxCommand;
        // The data moves as 16-bit words; the caller's buffer may be unaligned.
        if (!TransferCommand(c, u, abs, reinterpret_cast<uInt16*>(buffer), n, write, multiple)) return false;
        abs += n;
        buffer += n * 2 * kSectorWords;
        count -= n;
    }
    return true;
}

// One routine serves both controllers and finds the right one by its interrupt number. It moves no
// data; it acknowledges and wakes the thread in IssueCommand. The end of interrupt is sent even if
// no controller matched, otherwise the line would stay blocked.
void InterruptRoutine(int irq) {
    uInt32 level = pl::IrqRaisePriority();
    for (int c = 0; c < 2; c++) {
        if (g.cfg[c].base && g.cfg[c].irq == irq) {
            (void)pl::PortIn8(uInt16(Base(c) + 7)); // acknowledges the device
            pl::SetEvent(g.event[c]);
            break;
        }
    }
    pl::IrqEndOfInterrupt(irq);
    pl::IrqRestorePriority(level);
}

bool InstallInterrupt(int c) {
    if (!g.event[c]) {
        // Auto-reset and initially unsignalled, so each wait consumes one completion. The event is
        // created once and kept when the controller's settings change.
        g.event[c] = pl::CreateEventA(nullptr, FALSE, FALSE, "IDE Interrupt Event");
        if (!g.event[c]) return false;
    }
    return g.cfg[c].irq < 0 || pl::IrqSetRoutine(g.cfg[c].irq, InterruptRoutine);
}

// Socket and card flag are left out on purpose of the comparison: only a change of ports or
// interrupt counts as a different controller.
bool SameController(const ControllerCfg& a, const ControllerCfg& b) {
    return a.base == b.base && a.controlOffset == b.controlOffset && a.irq == b.irq;
}

// Runs on each open, so a card inserted since the last one is noticed. With one card present, the
// table holds the card and then the controller at 0x1F0; with none, those at 0x1F0 and 0x170. A
// failed interrupt installation is remembered, but the other controller is still set up.
bool DiscoverControllers() {
    ControllerCfg found[2] = {};
    int n = 0;
    for (int socket = 0; socket < 2 && n < 2; socket++) {
        uInt16 base = 0, control = 0;
        int irq = -1;
        if (pl::EtsPcCardGetATA(socket, &base, &control, &irq))
            found[n++] = ControllerCfg{base, uInt16(control - base), irq, true, socket};
    }
    for (int i = 0; n < 2 && i < 4; i++)
        found[n++] = kStandard[i];
    bool ok = true;
    for (int c = 0; c < 2; c++) {
        // A controller that moved is a new one: it gets initialised again.
        if (!SameController(g.cfg[c], found[c])) g.controllerInitialised[c] = false;
        g.cfg[c] = found[c];
        if (!InstallInterrupt(c)) ok = false;
    }
    return ok;
}

// The outputs are written only on success. AssignPair relies on this to keep its own defaults when
// there is no letter range.
bool AtaLetters(int* first, int* count) {
    char f = 0;
    int n = 0;
    if (!pl::DriveTableGetAtaLetters(&f, &n)) return false;
    *first = f - 'A';
    *count = n;
    return true;
}

bool IsAtaDrive(int drive) {
    int first, count;
    return drive >= 0 && drive < 26 && AtaLetters(&first, &count) && drive >= first && drive < first + count;
}

bool Assigned(int drive) {
    return g.opened && drive >= 0 && drive < 26 && g.drives[drive].unit >= 0;
}

bool PairHasLetters(int c, int u) {
    for (const DriveMap& d : g.drives)
        if (d.unit == u && d.controller == c) return true;
    return false;
}

int FirstUnassigned() {
    int first, count;
    if (!AtaLetters(&first, &count)) return -1;
    for (int d = first; d < first + count; d++)
        if (g.drives[d].unit < 0) return d;
    return -1;
}

void AssignPair(int c, int u) {
    int first = FirstUnassigned();
    if (first < 0) return;
    UnitState& us = g.st[c].units[u];
    // The letter covers the whole disk while the partition table is read, so a read through it
    // reaches the disk's absolute sectors from 0. If no partition is found, this mapping stays.
    g.drives[first] = DriveMap{c, u, 0, 0, us.capacity};
    g.scanning[c][u] = true;
    // Partitions for this letter and the ATA letters still free after it.
    // Without an ATA letter range only this letter is free.
    int firstLetter = first, count = 1;
    AtaLetters(&firstLetter, &count);
    int free = 0;
    // The first letter was taken just above but still counts, since it receives the first
    // partition. With letters C to F, C as first and E in use, the result is 3, and further
    // partitions go to D and F.
    for (int d = first; d < firstLetter + count; d++)
        if (g.drives[d].unit < 0 || d == first) free++;
    pl::DWORD starts[26], sizes[26];
    int parts = pl::ReadPartitionTable(char('A' + first), us.capacity, free, starts, sizes);
    if (parts > 0) {
        g.drives[first].start = starts[0];
        g.drives[first].size = sizes[0];
        for (int p = 1; p < parts; p++) {
            int d = FirstUnassigned();
            if (d < 0) break;
            g.drives[d] = DriveMap{c, u, 0, starts[p], sizes[p]};
        }
    }
    g.scanning[c][u] = false;
}

std::string DriveText(int drive) {
    return std::string(1, char('A' + drive)) + ":";
}

char Upper(char ch) {
    return ch >= 'a' && ch <= 'z' ? char(ch - 'a' + 'A') : ch;
}

// Boot-sector fields are little-endian and may lie at odd offsets, so they are put together from
// bytes.
uInt16 Get16(const uInt8* p) {
    return uInt16(p[0] | p[1] << 8);
}
uInt32 Get32(const uInt8* p) {
    return uInt32(p[0]) | uInt32(p[1]) << 8 | uInt32(p[2]) << 16 | uInt32(p[3]) << 24;
}

} // namespace

const pl::BlockDriverRoutines kAtaDriverRoutines = {AtaOpen, AtaReprobe, AtaClose, AtaReadWrite, AtaQuery};

void AtaInstall() {
    pl::DriveTableInstallAta(&kAtaDriverRoutines);
}

void AtaUninstall() {
    pl::DriveTableInstallAta(nullptr);
}

pl::BOOL AtaOpen(int drive) {
    if (!IsAtaDrive(drive)) return FALSE;
    if (!DiscoverControllers()) {
        pl::KernelErrorDisplay(("W346520: Error initializing IDE drive " + DriveText(drive)).c_str());
        return FALSE;
    }
    if (!g.opened) {
        g.opened = true;
        std::memset(g.useCount, 0, sizeof g.useCount);
        for (DriveMap& d : g.drives)
            d = DriveMap{0, -1, 0, 0, 0};
    }
    if (Assigned(drive)) {
        DriveMap& d = g.drives[drive];
        g.useCount[d.controller][d.unit]++;
        d.openCount++;
        return TRUE;
    }
    // The pairs are tried in the order controller 0 unit 0, unit 1, then controller 1. A disk may
    // fill letters before the requested one: if the first has two partitions on C and D, opening E
    // goes on to the next pair, and C and D stay mapped with a use count of 0.
    for (int pair = 0; pair < 4; pair++) {
        int c = pair / 2, u = pair % 2;
        // A pair in use, or whose disk already has letters, serves no new letter.
        if (g.useCount[c][u] > 0 || PairHasLetters(c, u)) continue;
        if (!g.controllerInitialised[c]) {
            // The flag is set only after success, so a failed controller is reset and tried again
            // for its second unit.
            if (!InitController(c)) continue;
            g.controllerInitialised[c] = true;
        }
        if (!InitUnit(c, u)) continue;
        AssignPair(c, u);
        if (Assigned(drive)) {
            DriveMap& d = g.drives[drive];
            g.useCount[d.controller][d.unit]++;
            d.openCount++;
            return TRUE;
        }
    }
    pl::KernelErrorDisplay(("W346520: Error initializing IDE drive " + DriveText(drive)).c_str());
    return FALSE;
}

// Refreshes the ports and interrupt of a card and hooks the interrupt again. If the socket no
// longer reports a card, the old settings remain. An open unit is not initialised, because
// InitUnit would clear the geometry its transfers need.
void AtaReprobe(int drive) {
    if (!Assigned(drive)) return;
    DriveMap& d = g.drives[drive];
    int c = d.controller;
    if (g.cfg[c].pcCard) {
        uInt16 base = 0, control = 0;
        int irq = -1;
        if (pl::EtsPcCardGetATA(g.cfg[c].socket, &base, &control, &irq)) {
            g.cfg[c].base = base;
            g.cfg[c].controlOffset = uInt16(control - base);
            g.cfg[c].irq = irq;
        }
    }
    InstallInterrupt(c);
    if (g.useCount[c][d.unit] == 0 && InitUnit(c, d.unit)) g.scanning[c][d.unit] = true;
}

void AtaClose(int drive) {
    if (!Assigned(drive)) return;
    DriveMap& d = g.drives[drive];
    // Copied first because the loop below also clears the entry that d refers to. If C and D share
    // a disk and both are open, closing C changes only the counts; closing D then releases both
    // letters.
    int c = d.controller, u = d.unit;
    if (d.openCount > 0) d.openCount--;
    if (g.useCount[c][u] > 0) g.useCount[c][u]--;
    if (g.useCount[c][u] == 0) {
        for (DriveMap& m : g.drives)
            if (m.unit == u && m.controller == c) m = DriveMap{0, -1, 0, 0, 0};
    }
}

pl::BOOL AtaReadWrite(int drive, uInt32 sector, void* buffer, uInt32 count, pl::BOOL write) {
    if (!Assigned(drive)) return FALSE;
    const DriveMap& d = g.drives[drive];
    int c = d.controller, u = d.unit;
    // Subtracting from the size avoids the overflow that sector + count could suffer. In a
    // partition of 1000 sectors, a request at 990 may cover 10 sectors but not 11. These checks
    // precede the shortcut for a count of 0, so a null buffer is refused even then.
    if (count > kMaxRequest || !buffer || sector > d.size || count > d.size - sector ||
        g.st[c].units[u].sectorsPerCylinder == 0) {
        SetStatus(c, kAtaBadRequest);
        return FALSE;
    }
    if (count == 0) return TRUE;
    uInt32 abs = d.start + sector;
    auto* bytes = static_cast<uInt8*>(buffer);
    // A multiple setting of 1 gains nothing over plain commands. When the first attempt fails, the
    // retry repeats the request from its first sector, including pieces that had already gone
    // through.
    bool multiple = g.st[c].units[u].multiple > 1 && count > 1;
    if (multiple && Transfer(c, u, abs, bytes, count, write != FALSE, true)) return TRUE;
    // A failed multiple transfer is retried a sector at a time.
    return Transfer(c, u, abs, bytes, count, write != FALSE, false) ? TRUE : FALSE;
}

// For code 1, out must have room for two 32-bit values, start and size. The return value is 1 in
// all cases and does not tell whether out was written.
int AtaQuery(int drive, int code, void* out) {
    if (code == 1 && out && Assigned(drive)) {
        uInt32 v[2] = {g.drives[drive].start, g.drives[drive].size};
        std::memcpy(out, v, sizeof v);
    }
    return 1;
}

int16 AtaLastStatus(int controller) {
    return controller >= 0 && controller < 2 ? g.st[controller].status : int16(kAtaBadRequest);
}

bool AtaGetDriveInfo(int drive, AtaDriveInfo* out) {
    if (!Assigned(drive) || !out) return false;
    const DriveMap& d = g.drives[drive];
    *out = AtaDriveInfo{d.controller, d.unit, d.openCount, d.start, d.size};
    return true;
}

uInt16 AtaControllerBase(int controller) {
    return controller >= 0 && controller < 2 ? g.cfg[controller].base : 0;
}

bool AtaGetUnitInfo(int controller, int unit, int* multiple, bool* lba) {
    if (controller < 0 || controller > 1 || unit < 0 || unit > 1) return false;
    const UnitState& us = g.st[controller].units[unit];
    if (multiple) *multiple = us.multiple;
    if (lba) *lba = us.lba != 0;
    // The outputs are filled for any valid pair, but the result is true only once the unit has a
    // geometry.
    return us.sectorsPerCylinder != 0;
}

bool AtaGetTaskFile(int controller, uInt8 out[8]) {
    if (controller < 0 || controller > 1) return false;
    const ControllerState& s = g.st[controller];
    const uInt8 tf[8] = {s.features, s.count, s.sector, s.cylLo, s.cylHi, s.driveHead, s.command, s.devCtl};
    std::memcpy(out, tf, 8);
    return true;
}

void AtaSetPolling(bool on) {
    g.polling = on;
}

void AtaSetTimeoutCap(uInt32 ticks) {
    g.timeoutCap = ticks;
}

void AtaReset() {
    for (int c = 0; c < 2; c++) {
        // The routines are unhooked before their events are closed, because InterruptRoutine
        // signals the event. Polling and the timeout cap are settings rather than state, so they
        // survive the clearing.
        if (g.cfg[c].irq >= 0 && g.cfg[c].base) pl::IrqSetRoutine(g.cfg[c].irq, nullptr);
        if (g.event[c]) pl::CloseHandle(g.event[c]);
    }
    bool polling = g.polling;
    uInt32 cap = g.timeoutCap;
    g = AtaGlobals{};
    g.polling = polling;
    g.timeoutCap = cap;
}

// ---- Volume free space ------------------------------------------------------------

Bool8 GetDriveSpace(const char* drive, double* total, double* free) {
    // Zeroed before anything can fail, so a caller that ignores the result sees 0 and not stale
    // numbers. Either pointer may be null. A missing drive name means C.
    if (total) *total = 0;
    if (free) *free = 0;
    char letter = drive && drive[0] ? Upper(drive[0]) : 'C';
    auto fail = [] {
        // The WinSock last error lives in the proxy's per-thread state, which
        // a thread outside the proxy lacks: the kernel's last error is set too.
        QXWS_WSASetLastError(3);
        pl::SetLastError(3);
        return Bool8(0);
    };
    if (letter < 'A' || letter > 'Z') return fail();
    if (!pl::DriveIsBlockDevice(letter)) {
        // A drive that is a folder of the target root has no sectors of its
        // own: the kernel's volume query answers for it.
        char root[4] = {letter, ':', '\\', 0};
        pl::ULARGE_INTEGER caller{}, all{}, avail{};
        if (!pl::GetDiskFreeSpaceExA(root, &caller, &all, &avail)) return fail();
        if (total) *total = double(all.QuadPart);
        if (free) *free = double(avail.QuadPart);
        return 1;
    }
    if (!pl::BlockDriveOpen(letter)) return fail();
    // Declared only after the open has succeeded, so each later return closes the drive exactly
    // once.
    struct Closer {
        char l;
        ~Closer() { pl::BlockDriveClose(l); }
    } closer{letter};
    uInt8 boot[512];
    if (!pl::BlockDriveReadWrite(letter, 0, boot, 1, FALSE)) return fail();
    uInt32 bytesPerSector = Get16(boot + 11), sectorsPerCluster = boot[13];
    // A zero divisor, or a logical sector that is not the disk's 512-byte
    // sector, describes no volume this driver can count.
    if (bytesPerSector != 512 || sectorsPerCluster == 0) return fail();
    uInt32 reserved = Get16(boot + 14), fats = boot[16], rootEntries = Get16(boot + 17);
    // Rounded up to whole sectors: 512 entries of 32 bytes take 32 sectors, 513 take 33. A FAT32
    // volume has 0 entries here and gets 0 sectors.
    uInt32 rootSectors = (rootEntries * 32 + bytesPerSector - 1) / bytesPerSector;
    // The 16-bit field is 0 when the value needs the 32-bit one; the total sector count below
    // follows the same pattern.
    uInt32 fatSize = Get16(boot + 22) ? Get16(boot + 22) : Get32(boot + 36);
    uInt32 totalSectors = Get16(boot + 19) ? Get16(boot + 19) : Get32(boot + 32);
    // Computed in 64 bits because a damaged boot sector could make the product overflow. The check
    // that follows also keeps the subtraction for the cluster count from wrapping.
    uInt64 overhead = uInt64(reserved) + uInt64(fats) * fatSize + rootSectors;
    if (fatSize == 0 || overhead >= totalSectors) return fail();
    uInt32 clusters = uInt32((totalSectors - overhead) / sectorsPerCluster);
    double clusterBytes = double(sectorsPerCluster) * bytesPerSector;
    // The cluster count alone decides the FAT type. Below 65525 it is FAT12 or FAT16, whose
    // entries are not 32 bits wide, so the kernel does the counting.
    if (clusters < 65525) {
        char root[4] = {letter, ':', '\\', 0};
        pl::DWORD spc = 0, bps = 0, freeClusters = 0, totalClusters = 0;
        if (!pl::KernelGetDiskFreeSpace(root, &spc, &bps, &freeClusters, &totalClusters)) return fail();
        if (total) *total = double(spc) * bps * totalClusters;
        if (free) *free = double(spc) * bps * freeClusters;
        return 1;
    }
    // FAT32: entries 2 .. clusters + 1 describe the data clusters; entries 0
    // and 1 and the padding after the last cluster are not free space.
    uInt64 lastEntry = uInt64(clusters) + 1;
    // A sector holds 128 entries. With 65525 clusters the last entry is 65526, which lies in
    // sector 511, so 512 sectors are read. The next line keeps the scan inside the first FAT.
    uInt32 fatSectors = uInt32((lastEntry * 4) / 512 + 1);
    if (fatSectors > fatSize) fatSectors = fatSize;
    uInt32 freeCount = 0;
    uInt8 sec[512];
    for (uInt32 s = 0; s < fatSectors; s++) {
        if (!pl::BlockDriveReadWrite(letter, reserved + s, sec, 1, FALSE)) continue; // unreadable: skipped
        for (uInt32 i = 0; i < 128; i++) {
            uInt64 entry = uInt64(s) * 128 + i;
            if (entry < 2 || entry > lastEntry) continue;
            // The top four bits of a FAT32 entry are reserved and may be set on a free cluster, so
            // they are masked off before the comparison with 0.
            if ((Get32(sec + i * 4) & 0x0FFFFFFF) == 0) freeCount++;
        }
    }
    if (total) *total = clusterBytes * clusters;
    if (free) *free = clusterBytes * freeCount;
    return 1;
}
