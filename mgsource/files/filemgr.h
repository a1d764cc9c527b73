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

#include "mgsource/files/pathmgr.h"
#include "platform/win32.h"
#include "qxapi/files.h"
#include "qxexport.h"
#include "qxtypes.h"

// An open file: the kernel's handle of it; null is never a valid descriptor.
struct FileRec;
using File = FileRec*;

// Name-check flags of FNameIsValid.
constexpr int32 kNameBadChars = 0x04;
constexpr int32 kNameReserved = 0x08;
constexpr int32 kNameTrailingDot = 0x20;

// The fixed system folder.
constexpr const char* kSystemDirText = "c:\\kq-rt\\system";

// Seconds between 1904-01-01 and 1970-01-01.
constexpr int64 kSecs1904To1970 = 2082844800;

// ---- Inside the engine ----

// Start and stop (manager start-up and exit).
MgErr FMInit();
void FMFini();
// Installs the extension tables (AZ handles: int32 count, then count entries
// {uInt32 type, 4 bytes of extension text}); the file manager owns them.
void FSetRezExtTables(UHandle first, UHandle second);

MgErr FOpenOrCreate(File* out, Path path, int32 permissions, int32 openMode, int32 denyMode, PStr group, int32 replace,
                    uInt32 creator, uInt32 type);
// Whole-file replacement without a moment when the path names a partial
// file or none (savebeside.h). FCreateBeside creates a new, empty file
// (read-write, deny none) under a temporary name of the engine's own, made
// exclusively, in the folder of the file path finally names (a link's
// target), which it checks as FOpenOrCreate does, with that file's
// permissions (or, for a new file, the usual ones); the file and its path
// out (the caller destroys the path, and removes the file with FRemove when
// it gives up). kMgErrNoPerm when the folder takes no new file (or no free
// name was found) and kMgErrArg when no temporary name fits the path limit:
// the caller may then write in place.
MgErr FCreateBeside(Path path, File* out, Path* temp);
// Puts the closed file temp in the place of the file path finally names, in
// one step, the folder's entry put on the disk; a file replaced lends the
// new one its permissions (a new name gets the usual ones); a file with
// several names is written over in place from temp, which is then removed.
// The errors of a create that replaces the file (kMgErrNoPerm for a
// read-only file or a folder, sharing violations); on failure temp stays
// where it is and the file is untouched by a rename. After success, the
// temporary files in the folder that saves which never ended left (their
// process gone, or this process's and no save of it writing them) are
// removed.
MgErr FReplaceWith(Path temp, Path path);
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
// Reads and writes of count bytes at an offset from the start: FMRead's and
// FMWrite's results (a read short of count is 4), one system call each,
// leaving the position alone; a write with move leaves it after the bytes
// written, as FMSeek and FMWrite would.
MgErr FMReadAt(File f, int64_t offset, int32 count, int32* actual, UPtr buf);
MgErr FMWriteAt(File f, int64_t offset, int32 count, int32* actual, ConstUPtr buf, bool move = false);
int32 MBCharNext(const uChar* text, int32 index, int32 font);
uInt32 RezExtToType(const uChar* text, int32 length);
MgErr AppendRezExtForType(PStr name, uInt32 type);

// Seconds since 1904 of a Win32 FILETIME value (100 ns since 1601), and back.
uInt32 FSecs1904FromFileTime(uInt64 fileTime);
uInt64 FFileTimeFromSecs1904(uInt32 secs);

// The file copy behind FCopyCore, as the Win32 file copy: fail-if-exists and
// an existing destination give last error 80 (ERROR_FILE_EXISTS) and 0,
// leaving the destination alone. The source is opened first (its failure:
// 0 with the open's last error); a destination that is the source itself
// (in any letter case, or another name of the same file) is refused with
// ERROR_SHARING_VIOLATION and left alone. The destination is then created
// or truncated (shared for reading) and the bytes copied in 128-byte chunks;
// a failed read ("FileCopy: Error reading source file!") or write
// ("FileCopy: Error writing dest file!") removes the partial destination and
// gives 0. On success "%ld bytes " is reported and the result is 1.
pl::BOOL StubFileCopy(const char* source, const char* destination, pl::BOOL failIfExists);
