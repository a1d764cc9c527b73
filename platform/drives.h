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
//
// The target has no symbolic links, but a Linux root may hold some. Every
// name is looked up beneath its drive folder: a link that stays inside the
// drive is followed, one that would leave it (an absolute link, ".." above
// the drive folder, a /proc "magic" link) is refused with
// ERROR_ACCESS_DENIED. The drive folder itself may be a link (a drive on
// another file system). Calls then act through descriptors of the folders
// found, never by the path text again, so a link swapped in later cannot
// lead them out either.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <cstdint>
#include <string>

#include "platform/win32.h"

namespace pl {

// Sets the target root folder (a Linux path). Later resolutions use it; the
// current directory and environment tables are kept.
void SetTargetRoot(const char* dir);
// The target root in use: SetTargetRoot's, else QXRT_ROOT's as read at first
// use, else "var/target". The process environment is read only then (and by
// ReloadTargetRootFromEnvironment), under the platform's environment lock,
// so that it never races with the TZ updates of environ.cpp.
std::string GetTargetRoot();
// A number that changes whenever the target root may have changed (each
// SetTargetRoot and ReloadTargetRootFromEnvironment): something found under
// the root is kept with it, not with a copy of the root's text, and is the
// root's still while the number is the same.
uint32_t TargetRootGeneration();
// Reads QXRT_ROOT again (for tests that point it at a root of their own);
// an explicit SetTargetRoot still wins.
void ReloadTargetRootFromEnvironment();

// A Linux descriptor owned by its holder (closed with it).
class HostFd {
public:
    HostFd() = default;
    explicit HostFd(int fd) : mFd(fd) {}
    HostFd(HostFd&& o) noexcept : mFd(o.Release()) {}
    HostFd& operator=(HostFd&& o) noexcept {
        if (this != &o) Reset(o.Release());
        return *this;
    }
    HostFd(const HostFd&) = delete;
    HostFd& operator=(const HostFd&) = delete;
    ~HostFd() { Reset(); }
    int Get() const { return mFd; }
    explicit operator bool() const { return mFd >= 0; }
    int Release() {
        int fd = mFd;
        mFd = -1;
        return fd;
    }
    void Reset(int fd = -1);

private:
    int mFd = -1;
};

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
    // Where the name lies, for calls that must not follow the path text
    // again (unset for the program's file):
    HostFd driveFd;       // the drive folder (O_PATH)
    HostFd folderFd;      // the folder that holds the final name, reached beneath the drive (O_PATH); set
                          // when parentExists (for a drive root: the drive folder)
    std::string rel;      // the path below the drive folder, "/"-separated, names as on disk
    std::string hostLeaf; // the final name as on disk (as found, else as given)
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
// target has no network shares), ERROR_ACCESS_DENIED (a link on the way
// would leave the drive). Linux: opens of the exact names beneath the drive
// folder, then a per-name scan of the folders (readdir) for a name that is
// not there as written (a listing kept per folder, which follows the
// folder's changes as the kernel reports them).
DWORD ResolveDrivePath(const char* path, ResolvedPath* out, unsigned options = 0);
// How many folders resolution has listed so far to find a name ignoring
// case (for tests: a listing is kept and follows the folder's changes, so
// new names in a folder listed once cost no listing).
uint64_t FolderListingCount();

// Opens rel (a "/"-separated path) beneath the folder dirFd: links are
// followed only while they stay beneath it; one that would leave it fails
// with EXDEV (ELOOP for a loop or a magic link). flags and mode as for
// openat(2), O_CLOEXEC added. Linux: openat2 with RESOLVE_BENEATH and
// RESOLVE_NO_MAGICLINKS where the kernel has it, else a walk name by name
// with O_NOFOLLOW that reads each link and follows it itself.
int OpenBeneath(int dirFd, const std::string& rel, int flags, mode_t mode = 0);
// The Win32 error of an OpenBeneath failure: ERROR_ACCESS_DENIED for a way
// out of the folder (EXDEV, ELOOP), else as for any file call.
DWORD BeneathError(int err);
// Which way OpenBeneath works on this machine; tests may force the walk.
enum class BeneathMethod { kKernel, kWalk };
BeneathMethod BeneathMethodInUse();
void ForceBeneathWalk(bool on);

// The folder of drive letter drive (upper case) beneath the target root,
// opened as path resolution opens it (O_PATH): unset when the drive does
// not exist. Linux: open(2) of the upper-case folder, else the lower-case one.
HostFd OpenDrive(char drive);

// Opens what an existing resolved path names (links followed beneath the
// drive; the program's file by its path). -1 with errno as OpenBeneath.
int OpenResolved(const ResolvedPath& r, int flags);
// Opens a resolved path's final name for reading or writing as a regular
// file, creating it when flags hold O_CREAT and it does not exist (in its
// folder, never through a link). Never blocks: a FIFO, device or socket
// is refused with ERROR_ACCESS_DENIED before or, should one be swapped in,
// right after the open (O_NONBLOCK), as is a folder. The descriptor, or -1
// with *err set to the Win32 error (ERROR_FILE_EXISTS when O_EXCL finds
// the name).
int OpenRegularFile(const ResolvedPath& r, int flags, mode_t mode, DWORD* err);

// What a regular file looked like when stamped: its identity, size, content
// and change times (to the nanosecond) and mode, and the target root it was
// reached under. Writing the file, replacing it, changing its permissions
// or the root all give another stamp (a write within the file system's
// clock tick that keeps the size may not: no stamp sees that).
struct FileStamp {
    uint64_t dev = 0;
    uint64_t ino = 0;
    int64_t size = -1;
    int64_t mtimeSec = 0;
    int32_t mtimeNsec = 0;
    int64_t ctimeSec = 0;
    int32_t ctimeNsec = 0;
    uint32_t mode = 0;
    uint32_t rootGeneration = 0;
    bool operator==(const FileStamp&) const = default;
};
// Resolves a drive path to the existing regular file it names (not the
// program's file) and stamps it; *host is its Linux path. False otherwise.
bool StampDrivePath(const char* path, std::string* host, FileStamp* out);
// Stamps what a Linux path from StampDrivePath names now, the final name not
// followed when it is a link: one system call (fstatat). False when it is
// gone or not a regular file.
bool StampHostPath(const std::string& host, FileStamp* out);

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
