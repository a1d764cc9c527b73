// Basic types shared by every subsystem of the engine and by the exported
// API that external code compiles against.
//
// The engine is a 32-bit program: pointers and handles are 4 bytes, and the
// records that compiled VI code reads rely on that.
#pragma once

#include <cstddef>
#include <cstdint>

static_assert(sizeof(void*) == 4, "qxengine is built for 32-bit x86 only");

using int8 = int8_t;
using uInt8 = uint8_t;
using int16 = int16_t;
using uInt16 = uint16_t;
using int32 = int32_t;
using uInt32 = uint32_t;
using int64 = int64_t;
using uInt64 = uint64_t;
using uChar = unsigned char;
using float32 = float;
using float64 = double;

// A Boolean as the manager API passes it: any non-zero value is true.
using Bool32 = int32;
// An 8-bit Boolean, as stored in data spaces and flattened data.
using Bool8 = uInt8;

// Error code of nearly every service; 0 means no error.
using MgErr = int32;

enum : MgErr {
    kMgErrNone = 0,
    kMgErrArg = 1,     // bad argument, dead cookie
    kMgErrMemFull = 2, // out of memory
    kMgErrZone = 3,    // not a live handle
    kMgErrEOF = 4,     // end of file, short read
    kMgErrIO = 6,      // file I/O error
    kMgErrNotFound = 7,
    kMgErrNoPerm = 8, // access denied, sharing violation
    kMgErrExists = 10,
    kMgErrTooManyFiles = 11, // files or sockets
    kMgErrNotResFile = 13,   // also an unknown resource refnum
    kMgErrNoMatch = 15,      // no such resource or table entry
    kMgErrPrefKind = 19,     // unknown preference kind
    kMgErrPrefMissing = 20,  // no preference file, key missing or empty
    kMgErrPrefParse = 21,    // unparsable preference text
    kMgErrPrefMem = 22,      // no memory for a preference value
    kMgErrNoCodeEntry = 23,  // a code library cannot be loaded or lacks its header entry
    kMgErrUnknownDevice = 36,
    kMgErrGeneric = 42,
    kMgErrCancelled = 43,
    kMgErrNotSupported = 53, // not supported on this target
    kMgErrPending = 55,      // the operation is pending; the answer comes later
    kMgErrCorrupt = 74,      // corrupt or overrun data
};

// Memory blocks of the memory manager. A handle is the address of its master
// pointer; the master pointer holds the address of the data.
using UPtr = uChar*;
using UHandle = uChar**;
using ConstUPtr = const uChar*;

// Short string: one length byte followed by up to 255 bytes.
using PStr = uChar*;
using ConstPStr = const uChar*;
// NUL-terminated string.
using CStr = char*;
using ConstCStr = const char*;

// Long string: an int32 byte count followed by the bytes, no terminator.
struct LStr {
    int32 cnt;
    uChar str[1];
};
using LStrPtr = LStr*;
using LStrHandle = LStr**;

// int32 count followed by that many short strings back to back.
struct CPStr {
    int32 cnt;
    uChar str[1];
};
using CPStrPtr = CPStr*;
using CPStrHandle = CPStr**;

// Four-character codes (resource types, file types, record tags) are their
// four characters in reading order, held as a 32-bit value whose
// lowest-addressed byte is the first character.
constexpr uInt32 FourCC(const char (&s)[5]) {
    return uInt32(uChar(s[0])) | uInt32(uChar(s[1])) << 8 | uInt32(uChar(s[2])) << 16 | uInt32(uChar(s[3])) << 24;
}
static_assert(FourCC("Thrd") == 0x64726854);

// Integer geometry of the manager layer. Right and bottom are exclusive; a
// rectangle is empty unless left < right and top < bottom.
struct Rect {
    int16 top;
    int16 left;
    int16 bottom;
    int16 right;
};
static_assert(sizeof(Rect) == 8);

// A point: vertical, then horizontal. Passed by value it is one 32-bit word
// with the vertical coordinate in the low half.
struct Point {
    int16 v;
    int16 h;
};
static_assert(sizeof(Point) == 4);
