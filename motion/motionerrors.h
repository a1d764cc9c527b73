// The library's result codes. 0 is success; the library's own codes lie in
// -70000 .. -70170, beside the standard COM results of object creation and
// interface queries. A board's status word travels as a positive value.
#pragma once

#include "qxtypes.h"

constexpr int32 kQXMotionNoResource = -70006;    // no valid resource selected or number out of range
constexpr int32 kQXMotionNoBoard = -70012;       // board id 0, no board link, board type refused
constexpr int32 kQXMotionReplyEmpty = -70013;    // a reply holds no further data word
constexpr int32 kQXMotionUnsupported = -70022;   // not supported by this part, board type or library
constexpr int32 kQXMotionBadArgument = -70023;   // null result pointer, outer object, selector out of range
constexpr int32 kQXMotionPacketFull = -70028;    // command packet full
constexpr int32 kQXMotionNullStatusOut = -70033; // null pointer to the board link's status read
constexpr int32 kQXMotionEchoMismatch = -70034;  // reply does not echo the command or resource
constexpr int32 kQXMotionBoardBusy = -70035;     // send failed and the board's status word was 0x20
constexpr int32 kQXMotionBadParameterType = -70037;
constexpr int32 kQXMotionNoObject = -70038;    // an object was not created or did not answer
constexpr int32 kQXMotionBadValue = -70078;    // value out of range, packet incomplete, invalid data
constexpr int32 kQXMotionBadVariable = -70154; // board-variable reference out of range
constexpr int32 kQXMotionBadHandle = -70168;
constexpr int32 kQXMotionNullPointer = -70169; // required pointer argument is null
constexpr int32 kQXMotionNoPart = -70170;

// Where the outside library's small results are moved to (result mapping).
constexpr int32 kQXMotionOutsideBase = -70000;
// A failed transfer as the outside library reports it, after the mapping.
constexpr int32 kQXMotionTransferFailed = -70001;

// Standard COM results, as signed 32-bit values.
constexpr int32 kQXNotImplemented = int32(0x80004001u);
constexpr int32 kQXNoInterface = int32(0x80004002u);
constexpr int32 kQXBadPointer = int32(0x80004003u);
constexpr int32 kQXFailed = int32(0x80004005u);
constexpr int32 kQXOutOfMemory = int32(0x8007000Eu);
