// Format into string: typed values turned into text under a format string of
// conversion specifiers ("%" flags width "." or "_" precision {unit} size
// conversion), written into any byte stream. Compiled VI code reaches it
// through three routines of the callback table (one value into a string, a
// list into a string, a list into a file); the checker validates a format
// against its arguments and the size bound lets callers size an output once.
//
//     ArgPair args[2] = {{i32TD, &n}, {dblTD, &x}};
//     int32 block[1 + 4] = {0};                       // index cell, then the pairs
//     std::memcpy(block + 1, args, sizeof args);
//     LStrHandle out = nullptr;
//     FormatIntoString(nullptr, &fmt, nullptr, &out, 2, block);
#pragma once

#include "qxdata/td.h"
#include "qxexport.h"
#include "qxtypes.h"

class ByteStream;
struct GenCodeEntry;
struct PathRec;
using Path = PathRec**;

// One argument of the format, check and scan routines.
struct ArgPair {
    const TD* td;
    void* data;
};
static_assert(sizeof(void*) != 4 || sizeof(ArgPair) == 8);

// Errors of format and scan.
enum : MgErr {
    kMgErrFmtArgType = 81,    // a conversion does not suit its argument
    kMgErrFmtConversion = 82, // unrecognised conversion character (or a format ending inside a specifier)
    kMgErrFmtFewerSpecs = 83, // fewer specifiers than arguments
    kMgErrFmtMoreSpecs = 84,  // more specifiers than arguments
    kMgErrScanFailed = 85,    // a literal did not match, a conversion read nothing, or the input ended
};

// Widths in a format above this are refused with 1: no field is padded to
// more than 16 MB, and the size bound of a format can never overflow.
constexpr int32 kFmtMaxWidth = 0x00FFFFFF;
// A size bound above this is refused by the callers with 2 before sizing.
constexpr int32 kFmtMaxOutput = 0x0FFFFFFF;

// The engine: nArgs 0 is the single-value form (td describes dataOrArgs),
// else dataOrArgs points at nArgs ArgPairs. Answers the bytes written, or -1
// with the error in *err (err may be null). eolOption: a line feed of the
// format writes the target's end-of-line sequence, and strings are written
// in the target's line-end form.
int32 FormatIntoStream(const TD* td, void* dataOrArgs, const char* fmt, int32 fmtLen, ByteStream* out, int32 nArgs,
                       int32* err, int32 eolOption);
// Upper bound of what FormatIntoStream writes for the same inputs (option
// clear); -1 when a width exceeds kFmtMaxWidth.
int32 FormatPreflightSize(const TD* td, void* dataOrArgs, const char* fmt, int32 fmtLen, int32 nArgs);
// Checks fmt against the argument block (index cell, nArgs pairs): 0, 81,
// 82, 83 or 84; the index cell receives the 1-based index of a specifier
// found unsuitable (81, 82).
MgErr CheckFormatArgs(LStrHandle fmt, int32 nArgs, int32* argBlock, int32 lenient);
// The format used for an empty one: "%s " / "%f " / "%d " per argument, cut
// at 255 bytes, then without its last byte.
void DefaultFormatForArgs(PStr out, const ArgPair* args, int32 nArgs);
// The engine over (dst, dstLen); the end of the text, dst when it failed.
char* FormatIntoBuffer(const TD* td, void* dataOrArgs, const char* fmt, int32 fmtLen, char* dst, int32 dstLen,
                       int32 nArgs);

// The file routines below reach files only through the file-refnum seam
// (qxsource/typeddata/textfileseams.h) and the byte stream's refnum resolver.

extern "C" {
// Slot 582: the text of one value appended after a prefix into *out.
QX_CALLBACK MgErr FormatValueToString(int32 prefixLen, const char* prefix, const TD* td, void* data, int32 fmtLen,
                                      const char* fmt, LStrHandle* out) noexcept;
// Slot 576: the format-into-string node: *initial's text followed by the
// formatted arguments into *out. 0, a check error negated, or the error.
QX_CALLBACK int32 FormatIntoString(void* ctx, LStrHandle* fmt, LStrHandle* initial, LStrHandle* out, int32 nArgs,
                                   int32* argBlock) noexcept;
// Slot 414: the format-into-file node. fileOrPath is a Path when isPath is
// set, else a file refnum value.
QX_CALLBACK int32 FormatIntoFile(void* ctx, LStrHandle* fmt, void* fileOrPath, int32 isPath, int32* refOut, int32 nArgs,
                                 int32* argBlock) noexcept;
}

// The registration list of the three nodes (slots 414, 576, 582).
const GenCodeEntry* FormatStrGenCodeList(int32* count);
