// GPIB transfers of the diagram functions: board and device descriptors
// opened and kept in a board's state, and writes and reads, synchronous or
// in steps (start, poll, abort) so that a clump need not block on the bus.
//
//     GPIBStatus s{};                          // in the VI's data space
//     GpibWrite(0, 5, &cmd, -1, 2, &bools, &s); // "*IDN?" + LF, with EOI
//     GpibRead(0, 5, &answer, -1, 2, 100, &bools, &s);
//
// The primitives take one use of the board's state for the call (see
// gpibboard.h); clumps take turns on a board through GpibBoardUnitAccess.
#pragma once

#include <cstddef>

#include "qxexport.h"
#include "qxsource/dio/gpibboard.h"
#include "qxtypes.h"

// The status block of the GPIB primitives, in the calling VI's data space.
struct GPIBStatus {
    int32 error;    // driver error when the status has its error bit, else 0, or an engine code
    int32 step;     // 0 synchronous, 1 start, 2 poll, 3 abort
    int32 pending;  // the transfer goes on
    int32 deadline; // millisecond tick; 0 none
    int32 reserved;
    UHandle addrList; // int16 addresses
    UHandle resultList;
    LStrHandle data;
    int32 count;
    int16 arg;
    int16 address;
    int16 mode;
    int16 resultValue;
    int16 status; // the driver's status word
    int16 waitMask;
    int16 errorCopy;
    int16 value;
    int32 waitBoardDesc;
    int32 waitDevDesc;
};
static_assert(sizeof(GPIBStatus) == 60 && offsetof(GPIBStatus, data) == 28 && offsetof(GPIBStatus, count) == 32 &&
              offsetof(GPIBStatus, status) == 44 && offsetof(GPIBStatus, waitBoardDesc) == 52);

// Status word bits the engine uses.
enum : int32 {
    kGpibStErr = 0x8000,
    kGpibStTimo = 0x4000,
    kGpibStCmpl = 0x0100,
    kGpibStCic = 0x0020,
};

// Stores a status word in the block (the error only with the error bit) and,
// with bools, the status Booleans.
void GpibStoreStatus(GPIBStatus* s, UHandle* bools, int32 sta, int32 err);

// The board's descriptor (opened when needed, else its settings brought to
// the arguments; -1 arguments are absent); -1 when it cannot be opened.
int32 GpibBoardDescriptor(GPIBBoardState* st, int32 address, int32 timeoutMs, int32 eot, int32 eos, bool sendIFC);
// A device's descriptor from the board's 16 slots (the least recently used
// taken over when all are in use); -1 when it cannot be had.
int32 GpibDeviceDescriptor(GPIBBoardState* st, int32 address, int32 timeoutMs, int32 eot, int32 eos);

extern "C" {
// Slots 291 and 292. Termination modes 1/4 CR, 2/5 LF, 3/6 CR LF; 0 to 3
// end with EOI, 4 and above do not; the caller's string is unchanged.
QX_CALLBACK MgErr GpibWrite(int32 board, int32 address, LStrHandle* data, int32 timeout, int32 mode, UHandle* bools,
                            GPIBStatus* s) noexcept;
// End-of-string mode 0 none, 1 CR, 2 LF, otherwise its low byte. The string
// holds what the driver reports, never more than the count asked for.
QX_CALLBACK MgErr GpibRead(int32 board, int32 address, LStrHandle* data, int32 timeout, int32 mode, int32 count,
                           UHandle* bools, GPIBStatus* s) noexcept;
}

// IEEE 488.2 routine codes of GpibIEEE4882Call.
enum : int32 {
    kGpib4882AllSpoll = 10,
    kGpib4882FindLstn = 15,
    kGpib4882Receive = 24,
    kGpib4882SendIFC = 30,
    kGpib4882TestSRQ = 36,
};

extern "C" {
// Slots 293, 294, 297, 300 and 301 (296 and 298 below).
QX_CALLBACK MgErr GpibClear(int32 board, int32 address, UHandle* bools, GPIBStatus* s) noexcept;
QX_CALLBACK MgErr GpibTrigger(int32 board, int32 address, UHandle* bools, GPIBStatus* s) noexcept;
QX_CALLBACK MgErr GpibSerialPoll(int32 board, int32 address, int16* pollByte, UHandle* bools, GPIBStatus* s) noexcept;
// An IEEE 488.2 routine (codes 10 to 40) on the block's arguments: address
// list (int16 array, the -1 end marker added for the call only), address,
// data string and count, mode (termination or end-or-identify), arg (line)
// and value (sense). Result lists and received data are sized before the
// call to what the driver is told and cut to what it reports; a report
// beyond that is an error.
QX_CALLBACK MgErr GpibIEEE4882Call(int32 board, int32 code, UHandle* bools, GPIBStatus* s) noexcept;
// Waits (in steps) for any status bit of the mask from the Booleans (the
// block's in later steps): service requests of a given device are polled,
// its poll byte reported; the time-out bit ends the wait at its deadline.
QX_CALLBACK MgErr GpibWait(int32 board, int32 address, int16* pollByte, int32 timeout, UHandle maskBools,
                           UHandle* bools, GPIBStatus* s) noexcept;
// flags: bit 0 system controller, 1 assert REN, 2 the ist value, 3 no DMA,
// 4 repeat addressing.
QX_CALLBACK MgErr GpibInitialize(int32 board, int32 address, int32 flags, GPIBStatus* s) noexcept;
// Waits for a service request in steps (1 start, 2 poll, 3 abort).
QX_CALLBACK MgErr GpibWaitSRQ(int32 board, UHandle* bools, GPIBStatus* s) noexcept;
// Slot 296: the board's status word as it is now (its descriptor polled
// without waiting), with the driver's count in the block's count.
QX_CALLBACK MgErr GpibStatus(int32 board, UHandle* bools, GPIBStatus* s) noexcept;
// Slot 298: a board command by its GpibParseCommand index. The value of
// "cac", "dma", "gts", "ist", "ppc", "rsc", "rsv" and "sre" is the block's
// value; the bytes of "cmd" are given with their length in the block's
// count; "rpp" answers its poll byte as a one-character string in *result.
// An unknown index puts 17 in the block, a bad "cmd" length or "pct"
// without an address 38; a board not yet cleared is cleared first (not for
// "sic" itself).
QX_CALLBACK MgErr GpibMisc(int32 board, int32 command, int32 address, const uChar* bytes, LStrHandle* result,
                           UHandle* bools, GPIBStatus* s) noexcept;
}

// This module's and gpibsupp's entries of the compiled-code callback table;
// the application registers them with the other lists.
struct GenCodeEntry;
const GenCodeEntry* GpibGenCodeList(int32* count);
