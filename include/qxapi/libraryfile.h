// Library file operations, as external code calls them.
//
// Library file operations: the one exported entry point through which
// external code reads a VI library archive member's information, copies or
// moves files into, out of and within libraries, deletes members and lists
// libraries.
#pragma once

#include <cstddef>

#include "qxapi/paths.h"
#include "qxexport.h"
#include "qxtypes.h"

// The member information record of operations 0 and 1, packed as external
// code lays it out.
struct LibraryMemberInfo {
    uInt32 cdate;
    uInt32 mdate;
    LStrHandle type;    // 4 characters, empty when unavailable
    LStrHandle creator; // "QRVX"
    uInt32 version;     // in the byte order that reads as a version number
    int32 size;         // uncompressed
    uInt8 topLevel;     // 1 for a top-level member
};
static_assert(offsetof(LibraryMemberInfo, type) == 8);
static_assert(offsetof(LibraryMemberInfo, version) == 16);
static_assert(offsetof(LibraryMemberInfo, topLevel) == 24);

// Operations.
enum : int32 {
    kLibraryGetInfo = 0,
    kLibrarySetInfo = 1,
    kLibraryCopy = 2,
    kLibraryMove = 3,
    kLibraryDelete = 4,
    kLibraryList = 5,
};

// ArchiveCopyOut modes.
enum : int32 { kCopyOutDelete = 0, kCopyOutMove = 1, kCopyOutCopy = 2 };

extern "C" {

// list: a DS handle {int32 count, records of six words: name, creation
// time, modification time, type, creator, version}; errText a DS long
// string. Returns 2 when the operation ran out of memory, else 0; its
// result is in *errCode.
QX_EXPORT MgErr Libraryn(int32 operation, Path path, Path destination, LibraryMemberInfo* info, UHandle list,
                         Bool8* errFlag, int32* errCode, LStrHandle errText);

} // extern "C"
