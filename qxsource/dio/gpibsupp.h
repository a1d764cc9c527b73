// GPIB support of the diagram functions: the address and command strings
// they take, packed 16-bit device addresses, the driver's time-out codes and
// the process-wide default time-out, and the Boolean arrays that carry
// status words and wait masks.
//
//     int32 board = 0, err = 0;
//     int16 addr = -1;
//     GpibParseAddress(str, &board, &addr, &err);   // "2:5+3": 2, 0x6305, 0
//
// A 16-bit address holds the primary address (0 to 30) in its low byte and
// the secondary address as its command byte (0x60 + 0 to 30) in its high
// byte; -1 is the board itself. The default time-out code is the only state;
// it is read and replaced atomically.
#pragma once

#include "qxexport.h"
#include "qxtypes.h"

// Engine codes of the GPIB functions.
enum : MgErr {
    kGpibErrAddress = 30, // bad address string
    kGpibErrCommand = 38, // bad command or address arguments
    kGpibErrBoard = 39,   // bad board number
    kGpibErrUnknownCmd = 17,
};

constexpr int32 kGpibMaxBoards = 1000;
constexpr int32 kGpibTimeoutCodes = 18;
constexpr int32 kGpibDefaultTimeoutCode = 13; // 10 s

// Board commands of GpibParseCommand, by index; kGpibCmdNone when none matched.
enum : int32 {
    kGpibCmdCac,
    kGpibCmdCmd,
    kGpibCmdDma,
    kGpibCmdGts,
    kGpibCmdIst,
    kGpibCmdLlo,
    kGpibCmdLoc,
    kGpibCmdOff,
    kGpibCmdPct,
    kGpibCmdPpc,
    kGpibCmdPpu,
    kGpibCmdRpp,
    kGpibCmdRsc,
    kGpibCmdRsv,
    kGpibCmdSic,
    kGpibCmdSre,
    kGpibCmdNone,
};

// The milliseconds of a time-out code (codes 0 to 4 count as 0; -1 for a
// code outside 0 to 17).
int32 GpibTimeoutCodeMs(int32 code);
// The smallest code whose milliseconds reach ms: 0 for 0 (none), 17 above
// 1000000.
int32 GpibTimeoutCodeFor(int32 ms);
// The process-wide default code (13 at start).
int32 GpibDefaultTimeoutCode();

extern "C" {
// Slots 288, 289, 302 and 303 of the run-time routine table.
QX_CALLBACK void GpibParseAddress(LStrHandle text, int32* board, int16* address, int32* error) noexcept;
// bytes/length: the rest of a "cmd" string (inside text, valid while it is).
QX_CALLBACK void GpibParseCommand(LStrHandle text, int32* index, int16* address, int32* value, const uChar** bytes,
                                  int32* length, int32* error, int32* board) noexcept;
QX_CALLBACK MgErr GpibPackAddress(int32 primary, int32 secondary, int16* address) noexcept;
// Replaces the default time-out (ms; -1 only asks) and answers the previous
// default's milliseconds.
QX_CALLBACK int32 GpibSetTimeout(int32 ms) noexcept;
}

// A status word as a data-space Boolean array {int32 16, 16 bytes}, element
// i true when bit i is set; *bools is created or resized.
MgErr GpibStatusToBooleans(int32 status, UHandle* bools);
// A Boolean array as a mask (at most 16 elements; null: 0).
int32 GpibBooleansToMask(UHandle bools);
