// Drives of the target: the mapping of "X:\a\b" onto <root>/X/a/b.
//
// The controller has FAT volumes: names are case-insensitive, "\" separates
// (the kernel also takes "/"), names are at most 260 characters in all and
// the device names CON, PRN, AUX, NUL, COM1-9 and LPT1-9 name devices, not
// files. Here each drive letter is a folder of the target root. A name is
// matched against what exists ignoring ASCII case (an exact match first),
// a new name is created as given, ".." never climbs above a drive's root,
// and the device names are refused (the target has no such devices for
// files). The root comes from QXRT_ROOT when the layer is first used (or
// from SetTargetRoot), default "var/target".
#pragma once

#include <sys/stat.h>

#include <string>

#include "platform/win32.h"

namespace pl {

// Sets the target root folder (a Linux path). Later resolutions use it; the
// current directory and environment tables are kept.
void SetTargetRoot(const char* dir);
// The target root in use: SetTargetRoot's, else QXRT_ROOT's as read at first
// use, else "var/target".
std::string GetTargetRoot();

// How a drive path maps onto Linux.
struct ResolvedPath {
    std::string host;      // the Linux path (root/X/...), names as found on disk where they exist
    std::string canonical; // "X:\a\b" with the names as found on disk (or as given when new)
    char drive = 0;        // upper-case drive letter
    bool isDriveRoot = false;
    bool exists = false;        // the final name exists
    bool parentExists = false;  // the folder that holds it exists
    std::string leaf;           // the final name as given (empty for a drive root)
    struct stat st {};          // what the final name is, when it exists
    bool isProgramFile = false; // the program's own file (kProgramPath): the running binary, read-only
};

// The program's own file, "C:\kq-rt\system\qxengine.exe" (any case), names
// the running binary (/proc/self/exe) whether or not its folder exists, and
// is read-only: its mode as reported has no write bits.

// Resolution options.
constexpr unsigned kResolveWildcardLeaf = 1; // the final name may hold "*" and "?" (directory searches)

// Win32 path text (absolute "X:\...", drive-relative "X:a", rooted "\a" or
// relative to the current directory) to its Linux path. Returns
// ERROR_SUCCESS, or ERROR_PATH_NOT_FOUND (empty text, a missing drive),
// ERROR_FILENAME_EXCED_RANGE (over 260 characters), ERROR_INVALID_NAME
// (forbidden characters, device names), ERROR_BAD_NETPATH (UNC names: the
// target has no network shares). Linux: one stat of the exact path, then a
// per-name scan of the folders (readdir) when it is not there as written.
DWORD ResolveDrivePath(const char* path, ResolvedPath* out, unsigned options = 0);

// True when the name is a reserved device name (CON, PRN, AUX, NUL, COM1-9,
// LPT1-9), with or without an extension, ignoring case.
bool IsReservedDeviceName(const char* name, size_t len);

// Win32: bit n set for each drive letter 'A'+n present. Linux: the
// one-letter folders of the root.
DWORD GetLogicalDrives();
// Win32: the kind of the drive of a root text such as "C:\" (null: the
// current drive). DRIVE_FIXED for a present drive, DRIVE_NO_ROOT_DIR
// otherwise. Linux: stat of the drive folder.
UINT GetDriveTypeA(LPCSTR root);
// Win32: cluster geometry and counts of a drive (null: the current drive).
// FALSE with ERROR_PATH_NOT_FOUND for a missing drive. Linux: statvfs of the
// drive folder; 512-byte sectors, f_frsize bytes per cluster, available
// (not privileged) blocks as the free count; counts saturate at 0xFFFFFFFF.
BOOL GetDiskFreeSpaceA(LPCSTR root, DWORD* sectorsPerCluster, DWORD* bytesPerSector, DWORD* freeClusters,
                       DWORD* totalClusters);
// Win32: free bytes for the caller, total bytes and free bytes of a drive.
// Linux: statvfs (f_bavail, f_blocks, f_bfree times f_frsize).
BOOL GetDiskFreeSpaceExA(LPCSTR root, ULARGE_INTEGER* freeToCaller, ULARGE_INTEGER* total, ULARGE_INTEGER* free);

} // namespace pl
