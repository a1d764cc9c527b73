// Files and folders, as external code calls them.
//
// The file manager: the engine's only road to files and folders.
//
// It turns paths into operating-system text (drive letter, ":", backslash-
// separated names, at most 260 bytes), checks every name, calls the kernel's
// Win32 file functions (platform/files.h) and maps their failures to MgErr.
// It opens, reads, writes, seeks, truncates, locks and closes files through
// File descriptors; creates, moves, copies and removes files and folders;
// lists folders and volumes; reports and sets file information and volume
// space; and keeps the two tables that tie file extensions to resource-file
// types.
//
// File positions and sizes are 32-bit. Times are seconds since 1904-01-01
// 00:00 UTC.
#pragma once

#include "qxapi/paths.h"
#include "qxexport.h"
#include "qxtypes.h"

struct FileRec;
using File = FileRec*;

// What FGetInfo reports and FSetInfo reads.
struct FileInfoRecord {
    uInt32 type;       // resource-file type of the extension, else "????"
    uInt32 creator;    // "QRVX" when the type is registered, else "????"
    int32 permissions; // see FGetAccessRights
    int32 size;        // bytes (2147483647 when larger); entries of a folder; volumes of the empty path
    int32 reserved;    // 0 for the empty path, otherwise left as the caller had it
    uInt32 cdate;      // seconds since 1904; a zero creation time becomes the modification time
    uInt32 mdate;      // seconds since 1904
    int32 folder;      // 1 for a folder, a volume root and the empty path
    int32 unused1;     // always 0
    int16 unused2;     // always 0
    int16 unused3;     // always 0
    uChar owner[256];  // always empty
    uChar group[256];  // always empty
};

// Byte counts of a volume, each 4294967295 when larger.
struct VolInfoRecord {
    uInt32 total;
    uInt32 used;
    uInt32 free;
};

// One listed folder entry.
struct FileTypeRecord {
    int32 flags; // kFileTypeIsFile, kFileTypeValid
    uInt32 type;
};

constexpr int32 kFileTypeIsFile = 1;

constexpr int32 kFileTypeValid = 2;

// Open and deny modes.
enum : int32 {
    kFMOpenReadWrite = 0,
    kFMOpenRead = 1,
    kFMOpenWrite = 2,
    kFMOpenWriteTruncate = 3,
    kFMDenyReadWrite = 0,
    kFMDenyWrite = 1,
    kFMDenyNone = 2,
};

// Seek and lock origins.
enum : int32 { kFMFromStart = 1, kFMFromEnd = 2, kFMFromCurrent = 3 };

extern "C" {

// ---- Open files ----
QX_EXPORT MgErr FMOpen(File* out, Path path, int32 openMode, int32 denyMode);
QX_EXPORT MgErr FCreate(File* out, Path path, int32 permissions, int32 openMode, int32 denyMode, PStr group);
QX_EXPORT MgErr FCreateAlways(File* out, Path path, int32 permissions, int32 openMode, int32 denyMode, PStr group);
QX_EXPORT MgErr FMClose(File f);
QX_EXPORT MgErr FMRead(File f, int32 count, int32* actual, UPtr buf);
QX_EXPORT MgErr FMWrite(File f, int32 count, int32* actual, ConstUPtr buf);
QX_EXPORT MgErr FMSeek(File f, int32 offset, int32 mode);
QX_EXPORT MgErr FMTell(File f, int32* position);
QX_EXPORT MgErr FGetEOF(File f, int32* size);
QX_EXPORT MgErr FSetEOF(File f, int32 size);
QX_EXPORT MgErr FFlush(File f);
QX_EXPORT MgErr FLockOrUnlockRange(File f, int32 mode, int32 offset, int32 count, int32 lock);

// ---- Paths and names ----
QX_EXPORT int32 FExists(Path path); // 0 absent or invalid, 1 file, 2 folder
QX_EXPORT MgErr FGetInfo(Path path, FileInfoRecord* info);
QX_EXPORT MgErr FSetInfo(Path path, FileInfoRecord* info);
QX_EXPORT MgErr FGetAccessRights(Path path, PStr owner, PStr group, int32* permissions);
QX_EXPORT MgErr FSetAccessRights(Path path, PStr owner, PStr group, int32* permissions);
QX_EXPORT MgErr FMove(Path from, Path to);
QX_EXPORT MgErr FCopy(Path from, Path to);
QX_EXPORT MgErr FRemove(Path path);
QX_EXPORT MgErr FNewDir(Path path, int32 permissions);
QX_EXPORT MgErr FListDir(Path path, CPStrHandle names, UHandle types);
QX_EXPORT int32 FGetDefPerm(int32 requested);
QX_EXPORT LStrHandle FGetDefGroup(LStrHandle group);
QX_EXPORT Bool32 FStrFitsPat(const uChar* pattern, const uChar* name, int32 patternLen, int32 nameLen);
// The index of the first wildcard or escape ("`") character of text (also
// stored in *position when given), -1 when none.
QX_EXPORT int32 FFindMatchCh(const uChar* text, int32* position, int32 length);
QX_EXPORT MgErr FMGetVolPath(Path path, Path* var);
QX_EXPORT MgErr FGetVolInfo(Path path, VolInfoRecord* info);
QX_EXPORT MgErr FMGetVolInfo(Path path, float64* freeBytes, float64* totalBytes);
QX_EXPORT MgErr FAppPath(Path path);
QX_EXPORT MgErr FAppCStr(CStr buffer, int32 size);
QX_EXPORT MgErr FGetOSFolderPath(int32 which, Path* var);

// ---- Extension tables ----
QX_EXPORT uInt32 HasRezExt(Path path);
QX_EXPORT MgErr PStrAppendRezExt(PStr name, uInt32 type);
QX_EXPORT int32 PStrStripRezExt(PStr name, uInt32 type);
QX_EXPORT uInt32 PStrHasRezExt(ConstPStr name);

} // extern "C"
