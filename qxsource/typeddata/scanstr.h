// Scan from string: the inverse of format into string. Text is read from a
// byte stream under a format string: white space in the format skips white
// space in the input, literal bytes must match, and each conversion reads one
// value into the next argument. Every output is left defined: the scanned
// value, the argument's default, or zero.
//
//     int32 block[1 + 2] = {0};               // index cell, one ArgPair
//     ...                                     // {i32TD, &n}
//     ScanFromString(nullptr, &fmt, input, &rest, 0, &offset, 1, nullptr, block);
#pragma once

#include "qxdata/td.h"
#include "qxexport.h"
#include "qxsource/typeddata/formatstr.h"
#include "qxtypes.h"

class ByteStream;
struct GenCodeEntry;

// The engine. nArgs 0: the single-value form (td the descriptor, defaults the
// default value pointer itself or null, outOrArgBlock the output or null to
// discard); else the list form (defaults an array of nArgs pointers or null,
// outOrArgBlock the argument block). *err is input and output (an error on
// entry scans nothing and settles the outputs). Answers the input bytes left
// (the whole input after a failure in the single-value form).
int32 ScanFromStream(const TD* td, const char* fmt, int32 fmtLen, ByteStream* in, void** defaults, void* outOrArgBlock,
                     int32 nArgs, int32* err, int32 eolOption);
// Checks or defaults the format, runs the engine in list form and maps its
// outcome: 0, -81..-85, -1, -4, or another error as it is.
int32 ScanStreamArgs(void* ctx, LStrHandle* fmt, ByteStream* in, int32* err, int32 nArgs, void** defaults,
                     int32* argBlock, int32 eolOption);
// The engine in single-value form over (text, len); the bytes left.
int32 ScanValueFromBuffer(const TD* td, const char* fmt, int32 fmtLen, const char* text, int32 len, void* dflt,
                          void* out, int32 nArgs);
// Length of the complex-number text at the stream's position within width
// (0: no limit); the stream is left where it was. 0 when none.
int32 ComplexTextLength(ByteStream* in, int32 width, char decimal);
// Stores a slice of the input into a string output: dest null nothing; dest
// with bit 31 set addresses (bits 0-30) a substring record {pointer, length,
// stride} that receives (text, len, 1); otherwise dest is an LStrHandle*
// that receives a copy. A caller's memory lies below 2 GB (the execution
// system keeps the upper half of the address space reserved), so a plain
// LStrHandle* never has bit 31 set.
MgErr SetRemainingString(int32 len, const char* text, void* dest);

extern "C" {
// Slot 575: the scan-from-string node.
QX_CALLBACK int32 ScanFromString(void* ctx, LStrHandle* fmt, LStrHandle input, LStrHandle* remaining, int32 offset,
                                 int32* offsetOut, int32 nArgs, void** defaults, int32* argBlock) noexcept;
// Slot 413: the scan-from-file node (a Path when isPath is set, else a file
// refnum value).
QX_CALLBACK int32 ScanFromFile(void* ctx, LStrHandle* fmt, void* fileOrPath, int32 isPath, int32* refOut, int32 nArgs,
                               void** defaults, int32* argBlock) noexcept;
// Slot 583: one value from (text, len); the unread tail into remaining.
QX_CALLBACK MgErr ScanValueFromString(int32 len, const char* text, const TD* td, void* dflt, void* out, int32 fmtLen,
                                      const char* fmt, void* remaining) noexcept;
}

// The registration list of the three nodes (slots 413, 575, 583).
const GenCodeEntry* ScanStrGenCodeList(int32* count);
