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

#include "mgsource/pathmgr.h"
#include "qxexport.h"
#include "qxtypes.h"

// An open file: the kernel's handle of it; null is never a valid descriptor.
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

// Name-check flags of FNameIsValid.
constexpr int32 kNameBadChars = 0x04;
constexpr int32 kNameReserved = 0x08;
constexpr int32 kNameTrailingDot = 0x20;

// The fixed system folder.
constexpr const char* kSystemDirText = "c:\\kq-rt\\system";

// Seconds between 1904-01-01 and 1970-01-01.
constexpr int64 kSecs1904To1970 = 2082844800;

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

// ---- Inside the engine ----

// Start and stop (manager start-up and exit).
MgErr FMInit();
void FMFini();
// Installs the extension tables (AZ handles: int32 count, then count entries
// {uInt32 type, 4 bytes of extension text}); the file manager owns them.
void FSetRezExtTables(UHandle first, UHandle second);

MgErr FOpenOrCreate(File* out, Path path, int32 permissions, int32 openMode, int32 denyMode, PStr group, int32 replace,
                    uInt32 creator, uInt32 type);
// OS text of a path into buf (at least 261 bytes); 1 for anything that
// cannot name a file (a name that fails the check, text over 260 bytes).
MgErr FPathToOSPath(Path path, char* buf, int32 flag);
int32 FNameIsValid(ConstPStr name, CStr badChars);
MgErr FErrFromOS();
MgErr FErrFromErrno(int32 flag);
MgErr FGetFileModDate(Path path, File f, uInt32* modification, int32* readOnly);
MgErr FGetInfoCore(Path path, FileInfoRecord* info, int32 unused);
MgErr FMoveCore(Path from, Path to, int32 rename);
MgErr FCopyCore(Path from, Path to);
MgErr FPrepareMoveOrRemove(Path path);
MgErr FNewDirRecursive(Path path);
MgErr FListDirCore(Path path, CPStrHandle names, UHandle types, int32 option);
MgErr FListDirSort(CPStrHandle names, UHandle types);
MgErr FListVolumes(CPStrHandle names, UHandle types);
Path FCanonicalPath(Path out, Path in);
MgErr FSystemDirPath(Path path);
MgErr FAppFilePath(Path path);
MgErr FDirExists(Path path);
MgErr FGetCurrentDir(Path* var);
MgErr FExpandPathNames(Path path);
MgErr FGetTempDirPath(Path path);
// A folder named by a preference key: the key's path when it names an
// existing folder, else the default (copied, whether it exists or not), else
// the variable is left null and the failure returned (the preference error,
// 2 for 22, or FDirExists's 7 or 1).
MgErr FConfigDirPath(ConstCStr key, Path* var, Path dflt);
MgErr FUnsupported();
// The same effect as FFlush, for the resource-file code.
MgErr FFlushFile(File f);
int32 MBCharNext(const uChar* text, int32 index, int32 font);
uInt32 RezExtToType(const uChar* text, int32 length);
MgErr AppendRezExtForType(PStr name, uInt32 type);

// Seconds since 1904 of a Win32 FILETIME value (100 ns since 1601), and back.
uInt32 FSecs1904FromFileTime(uInt64 fileTime);
uInt64 FFileTimeFromSecs1904(uInt32 secs);
