// Flattened standard forms of the few typed values that the preference
// exchange and the error lists carry: numeric scalars, CPStr handles, paths
// and arrays of paths. A stand-in for the typed-data subsystem's flattening
// routines, with their names and meaning, for just these types.
//
// Flattened forms are big-endian:
//   numeric      the value's bytes, most significant first (complex: real part, then imaginary)
//   CPStr        int32 b, int32 count, then b bytes of strings (each a length byte and its characters)
//   CPStr text   the same, count being the text length with its terminating zero
//   path         "PTH0" form of the path manager
//   path array   int32 count, then each path's "PTH0" form
//
// Values are passed by the address of their variable: int32* for an int32,
// CPStrHandle* for a CPStr handle, Path* for a path, PathArrayHandle* for an
// array of paths. CPStr handles live in the AZ zone; paths and arrays in DS.
#pragma once

#include "mgsource/files/pathmgr.h"
#include "qxtypes.h"

// Type codes of the descriptors beyond the numeric ones (1..30).
enum TDCode : int32 {
    kTDCodeCPStr = 0x100,     // CPStr handle holding a list of short strings
    kTDCodeCPStrText = 0x101, // CPStr handle holding one text with its zero
    kTDCodePath = 0x32,
    kTDCodeArray = 0x40,
};

// A type descriptor as the flattening routines read it.
struct TypeDesc {
    int32 code;
    const TypeDesc* elem; // element of an array, else null
};

// The in-memory array of paths.
struct PathArray {
    int32 count;
    Path elt[1];
};
using PathArrayHandle = PathArray**;

// StandardTDs: int32, CPStr handle, path, array of paths, and the numeric
// descriptors by type code 1 to 30 (null outside that range).
const TypeDesc* StdTDInt32();
const TypeDesc* StdTDCPStrHandle();
const TypeDesc* StdTDCPStrText();
const TypeDesc* StdTDPath();
const TypeDesc* StdTDPathArray();
const TypeDesc* StdTDNumeric(int32 code);

// Size of the flattened value; -1 when the value is not valid for the
// descriptor (a CPStr whose strings overrun the handle, an invalid path) or
// the type is not one of the above.
int32 FlatSize(const void* value, const TypeDesc* td);
// Writes the flattened value; the end of what it wrote, null on failure.
uChar* FlattenData(const void* value, const TypeDesc* td, uChar* buf);
// Reads one flattened value from buf + offset, where buf holds size bytes,
// into the variable at dest (a handle variable is created when it holds
// null, else resized). Returns the bytes consumed; 0 with *err set on
// failure: 74 when the data is short or its counts disagree, 2 out of
// memory, 53 an unsupported type, 1 a bad argument. flags is reserved (0).
// On failure the variable is left as it was.
int32 UnflattenFromBuffer(const uChar* buf, int32 offset, const TypeDesc* td, void* dest, int32 size, int32 flags,
                          MgErr* err);

// Big-endian int32 helpers for the flattened forms.
inline void FlatPutInt32(uChar* p, int32 v) {
    const uInt32 u = uInt32(v);
    p[0] = uChar(u >> 24);
    p[1] = uChar(u >> 16);
    p[2] = uChar(u >> 8);
    p[3] = uChar(u);
}
inline int32 FlatGetInt32(const uChar* p) {
    return int32(uInt32(p[0]) << 24 | uInt32(p[1]) << 16 | uInt32(p[2]) << 8 | uInt32(p[3]));
}
