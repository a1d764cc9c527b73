// Files and folders of the target: the Win32 file calls over the drive
// mapping of platform/drives.h.
//
// The controller's kernel enforces Win32 sharing modes, byte-range locks and
// the read-only attribute on its FAT volumes. Linux (and root, as the tests
// run) would not, so the stand-in keeps in-process tables: opens per file
// (keyed by device and inode) with their access and sharing, locked ranges
// per file, and the read-only attribute as "no write bits" in the file's
// mode, refused by the stand-in itself. Handles are entries of the
// stand-in's own table, never Linux descriptors. Positions and sizes are
// 64-bit (the _FILE_OFFSET_BITS=64 build), reached through the Win32
// low/high pairs.
#pragma once

#include <cstdio>
#include <string>
#include <sys/types.h>

#include "platform/win32.h"

namespace pl {

// ---- Opening and closing ----

// Win32: opens or creates a file. access: GENERIC_READ/GENERIC_WRITE (0:
// query only); share: FILE_SHARE_READ/WRITE/DELETE; disposition: CREATE_NEW
// (exists: ERROR_FILE_EXISTS), CREATE_ALWAYS (truncates; last error
// ERROR_ALREADY_EXISTS when it existed, else 0), OPEN_EXISTING (missing:
// ERROR_FILE_NOT_FOUND, or ERROR_PATH_NOT_FOUND when its folder is missing),
// OPEN_ALWAYS (last error as CREATE_ALWAYS), TRUNCATE_EXISTING (needs
// GENERIC_WRITE); others ERROR_INVALID_PARAMETER. A folder, or write access
// or truncation of a read-only file, answers ERROR_ACCESS_DENIED; a clash
// with another open's access or sharing ERROR_SHARING_VIOLATION (checked
// before any truncation). FILE_ATTRIBUTE_READONLY in attributes makes a new
// file read-only (the new handle may still write). A FIFO, device or socket
// answers ERROR_ACCESS_DENIED without waiting, and so does a link that
// would leave the drive. INVALID_HANDLE_VALUE on failure. Linux: an open
// beneath the drive folder (OpenRegularFile: O_NONBLOCK, then fstat),
// O_CLOEXEC, mode 0666 less the umask.
HANDLE CreateFileA(LPCSTR name, DWORD access, DWORD share, void* security, DWORD disposition, DWORD attributes,
                   HANDLE templateFile);

// CreateFileA with CREATE_NEW (never through a link, never over an
// existing name: ERROR_FILE_EXISTS) whose new file has from its creation on
// the permission bits mode (0777 at most), less the umask. Linux: O_CREAT |
// O_EXCL with mode.
HANDLE CreateNewFileA(LPCSTR name, DWORD access, DWORD share, DWORD mode);

// Handles of this layer (files, mappings, searches) are entries of the
// platform's one handle table: pl::CloseHandle closes files and mappings
// (their locks and sharing entries go with the last handle), FindClose
// closes searches.

// ---- Reading, writing and positions ----

// Win32: reads up to n bytes at the position and advances it; TRUE with
// *done = 0 at the end of the file. ERROR_ACCESS_DENIED without read access,
// ERROR_LOCK_VIOLATION when the range overlaps another handle's lock.
// Linux: read(2).
BOOL ReadFile(HANDLE h, void* buf, DWORD n, DWORD* done, void* overlapped);
// Win32: writes n bytes at the position (growing the file); as ReadFile for
// access and locks; ERROR_DISK_FULL when the volume is full. Linux: write(2).
BOOL WriteFile(HANDLE h, const void* buf, DWORD n, DWORD* done, void* overlapped);
// Reads and writes of n bytes at a given offset, as ReadFile and WriteFile
// (access, locks over those bytes) but leaving the position where it is, or
// for a write with move, putting it after the bytes written.
// Linux: pread(2), pwrite(2).
BOOL ReadFileAt(HANDLE h, void* buf, DWORD n, DWORD* done, uint64_t offset);
BOOL WriteFileAt(HANDLE h, const void* buf, DWORD n, DWORD* done, uint64_t offset, bool move = false);
// Win32: moves the position by dist (a signed 64-bit distance when high is
// given: *high is its upper half and receives the new position's upper
// half). Returns the new position's low half and sets the last error to 0;
// INVALID_SET_FILE_POINTER with ERROR_NEGATIVE_SEEK before the start (the
// position stays), ERROR_INVALID_PARAMETER for a bad origin or, without
// high, a result past 4 GiB. Positions past the end are allowed (a later
// write leaves a hole). Linux: lseek(2).
DWORD SetFilePointer(HANDLE h, LONG dist, LONG* high, DWORD origin);
// Win32: the size's low half, the high half into *high when given;
// INVALID_FILE_SIZE with ERROR_INVALID_HANDLE. Linux: fstat.
DWORD GetFileSize(HANDLE h, DWORD* high);
// Win32: makes the position the end of the file. ERROR_ACCESS_DENIED without
// write access, ERROR_LOCK_VIOLATION when bytes locked by another handle
// would be cut. Linux: ftruncate(2).
BOOL SetEndOfFile(HANDLE h);
// Win32: writes buffered data to the disk; ERROR_ACCESS_DENIED without write
// access. Linux: fsync(2).
BOOL FlushFileBuffers(HANDLE h);

// ---- Locks ----

// Win32: locks a byte range for this handle. ERROR_LOCK_VIOLATION when it
// overlaps any locked range (this handle's included). Other handles' reads
// and writes in the range then fail with ERROR_LOCK_VIOLATION. Linux: an
// in-process range table keyed by device and inode (fcntl locks would not
// stop the process's own other descriptors).
BOOL LockFile(HANDLE h, DWORD offLow, DWORD offHigh, DWORD lenLow, DWORD lenHigh);
// Win32: unlocks a range this handle locked with exactly that offset and
// length; ERROR_NOT_LOCKED otherwise.
BOOL UnlockFile(HANDLE h, DWORD offLow, DWORD offHigh, DWORD lenLow, DWORD lenHigh);

// A lock of the whole file for a change made of several reads and writes
// (a header read, changed and written back): between the handles of this
// process and between processes. It stops no read or write; only another
// LockFileForUpdate of the same file waits until the holder unlocks or
// closes its handle. ERROR_NOT_LOCKED for an unlock by a handle that does
// not hold it. Linux: an in-process table keyed by device and inode, then
// fcntl(F_OFD_SETLKW) over the whole file on the handle's descriptor
// (F_SETLKW where the kernel lacks open-file locks).
BOOL LockFileForUpdate(HANDLE h);
BOOL UnlockFileForUpdate(HANDLE h);

// ---- Information and times ----

// Win32: attributes, times, size, link count and file index of an open file.
// Linux: fstat plus statx birth time.
BOOL GetFileInformationByHandle(HANDLE h, BY_HANDLE_FILE_INFORMATION* info);
// Win32: creation, last-access and last-write times (each may be null).
// Creation is the time SetFileTime last set in this process, else the
// birth time where the file system records one (statx), else the last-write
// time. Linux: fstat/statx.
BOOL GetFileTime(HANDLE h, FILETIME* creation, FILETIME* access, FILETIME* write);
// Win32: sets the times given (null ones stay). Linux: futimens for access
// and write; Linux cannot set a birth time, so a creation time is kept in an
// in-process table per device and inode and reported back by the calls here.
// ERROR_ACCESS_DENIED without write access.
BOOL SetFileTime(HANDLE h, const FILETIME* creation, const FILETIME* access, const FILETIME* write);
// Win32: FILE_ATTRIBUTE_DIRECTORY and/or FILE_ATTRIBUTE_READONLY, or
// FILE_ATTRIBUTE_NORMAL for a writable file; INVALID_FILE_ATTRIBUTES with
// ERROR_FILE_NOT_FOUND / ERROR_PATH_NOT_FOUND. Linux: stat; read-only is
// "no write bits in the mode".
DWORD GetFileAttributesA(LPCSTR name);
// Win32: sets the read-only attribute (other bits are accepted and not
// kept). Linux: chmod removing all write bits, or adding the owner's and
// those the umask allows.
BOOL SetFileAttributesA(LPCSTR name, DWORD attributes);

// ---- Directory searches ----

// Win32: starts a search for the pattern's final name ("*" and "?", ignoring
// case; a name without "." also matches as "name." so "*.*" matches all) in
// its folder; the entries "." and ".." are listed except at a drive root.
// INVALID_HANDLE_VALUE with ERROR_FILE_NOT_FOUND when nothing matches,
// ERROR_PATH_NOT_FOUND when the folder is missing. Linux: readdir snapshot
// at the start, sorted ignoring case.
HANDLE FindFirstFileA(LPCSTR pattern, WIN32_FIND_DATAA* data);
// Win32: the next match; FALSE with ERROR_NO_MORE_FILES at the end.
BOOL FindNextFileA(HANDLE search, WIN32_FIND_DATAA* data);
// Win32: ends a search; FALSE with ERROR_INVALID_HANDLE for anything else.
BOOL FindClose(HANDLE search);

// ---- Names ----

// Win32: deletes a file. ERROR_ACCESS_DENIED for a folder or a read-only
// file, ERROR_SHARING_VIOLATION while it is open without FILE_SHARE_DELETE.
// Linux: unlink(2).
BOOL DeleteFileA(LPCSTR name);
// Win32: renames a file or folder, never over an existing name
// (ERROR_ALREADY_EXISTS); a change of case only is allowed. Across devices a
// file is copied and the source deleted (a folder: ERROR_NOT_SAME_DEVICE).
// ERROR_SHARING_VIOLATION while the source is open without
// FILE_SHARE_DELETE; a folder into its own subtree is ERROR_ACCESS_DENIED.
// Linux: renameat2(RENAME_NOREPLACE).
BOOL MoveFileA(LPCSTR from, LPCSTR to);
// Win32: MoveFileA with flags. MOVEFILE_REPLACE_EXISTING renames a file over
// an existing file in one step (a reader finds the old file or the new one,
// never neither): both must be files (a folder: ERROR_ACCESS_DENIED), the
// target not read-only (ERROR_ACCESS_DENIED), the source not open without
// FILE_SHARE_DELETE, both on one device (ERROR_NOT_SAME_DEVICE); an existing
// target keeps its name as found. Unlike Win32, the target's opens are
// judged as by a create that truncates it (CREATE_ALWAYS, read-write access,
// sharing reading and writing): only an open that refuses a reader or a
// writer gives ERROR_SHARING_VIOLATION; other opens keep reading the old
// file.
// MOVEFILE_WRITE_THROUGH returns once the folders' new entries are on the
// disk. Other flags: ERROR_INVALID_PARAMETER. Linux: renameat(2), then
// fsync(2) of the folders.
BOOL MoveFileExA(LPCSTR from, LPCSTR to, DWORD flags);
// Win32: puts the file replacement in the place of the file replaced, in one
// step (a reader finds the old file or the new one, never neither), the
// replacement taking the replaced file's attributes, security and creation
// time: Linux: its permission bits, its owner and group where the process
// may set them, and its creation time as the calls here report it. The replaced file must exist (ERROR_FILE_NOT_FOUND,
// or ERROR_PATH_NOT_FOUND when its folder is missing); errors otherwise as for MoveFileExA with
// MOVEFILE_REPLACE_EXISTING. REPLACEFILE_WRITE_THROUGH as MOVEFILE_WRITE_THROUGH. A backup name, the exclude and
// reserved arguments and other flags: ERROR_INVALID_PARAMETER. Linux: fchmod (and fchown) of the replacement, then as
// MoveFileExA.
BOOL ReplaceFileA(LPCSTR replaced, LPCSTR replacement, LPCSTR backup, DWORD flags, void* exclude, void* reserved);
// What a name finally names: the name itself, or, where its final name is a
// symbolic link, what the link names (links of links followed), as drive
// text. The target has no links; this is for calls that replace a file by
// its name and must replace the file, not the link.
struct FinalName {
    std::string path;    // drive text "X:\a\b", names as found on disk
    bool exists = false; // a file or folder is there
    DWORD links = 0;     // its count of names (hard links) when it exists
    DWORD mode = 0;      // its permission bits when it exists
};
// ERROR_SUCCESS, the errors of path resolution, or ERROR_ACCESS_DENIED for a
// link that leaves the drive, climbs above its root, loops (more than 40
// links) or names something other than what an open of the name reaches.
// Linux: fstatat and readlinkat in the folders resolution opened.
DWORD ResolveFinalName(LPCSTR name, FinalName* out);
// Puts the entries of the folder that holds a name (names created, renamed
// or removed there) on the disk, as a write-through move would. Errors as
// for the name's resolution. Linux: fsync(2) of the folder.
BOOL FlushFolderOf(LPCSTR name);
// Win32: copies a file's bytes, read-only attribute and last-write time.
// failIfExists and an existing target: ERROR_FILE_EXISTS. A folder source or
// a read-only target: ERROR_ACCESS_DENIED; sharing as for CreateFileA.
// Linux: read/write loop on two descriptors.
BOOL CopyFileA(LPCSTR from, LPCSTR to, BOOL failIfExists);
// Win32: makes a folder. ERROR_ALREADY_EXISTS when the name exists,
// ERROR_PATH_NOT_FOUND when its parent is missing. Linux: mkdir(2), 0777
// less the umask.
BOOL CreateDirectoryA(LPCSTR name, void* security);
// Win32: removes an empty folder. ERROR_DIR_NOT_EMPTY, ERROR_DIRECTORY for
// a file, ERROR_ACCESS_DENIED for a drive root or a read-only folder,
// ERROR_SHARING_VIOLATION for the current directory or one holding it.
// Linux: rmdir(2).
BOOL RemoveDirectoryA(LPCSTR name);

// ---- File mapping (read-only) ----

// Win32: a mapping object over an open file; only PAGE_READONLY
// (ERROR_INVALID_PARAMETER otherwise). Size 0 means the file's size
// (ERROR_FILE_INVALID for an empty file); a size past the end is refused
// with ERROR_INVALID_PARAMETER, since a read-only mapping cannot grow the
// file. The name is ignored. Linux: a record of the file and size; the file
// stays open (and in the sharing table) while the mapping or a view lives.
HANDLE CreateFileMappingA(HANDLE file, void* security, DWORD protect, DWORD sizeHigh, DWORD sizeLow, LPCSTR name);
// Win32: maps bytes (0: to the end) at an offset that is a multiple of the
// 64 KiB allocation granularity; FILE_MAP_READ only. Null with
// ERROR_INVALID_PARAMETER otherwise. Linux: mmap(PROT_READ, MAP_SHARED).
void* MapViewOfFile(HANDLE mapping, DWORD access, DWORD offHigh, DWORD offLow, DWORD bytes);
// Win32: unmaps a view by its base address; ERROR_INVALID_ADDRESS for any
// other address. Linux: munmap.
BOOL UnmapViewOfFile(const void* base);

// ---- Miscellaneous ----

// Win32: the process's error mode; returns the previous one. Recorded only:
// the stand-in never prompts.
UINT SetErrorMode(UINT mode);
// The process's permission mask, read from the "Umask:" line of
// /proc/self/status (never changed, unlike umask(2), which would race with
// other threads).
mode_t GetProcessUmask();

// ---- Reads the caller opened itself ----

// A file a caller opened for reading by its own descriptor (dev and ino from
// its fstat record), entered in this process's sharing table as an open for
// reading that shares reading and writing (the file manager's deny-none
// read), so that an open denying reads clashes with it as with any other.
// False, and nothing entered, when that read would clash with the file's
// opens or the file has a locked range: the caller then reads it through the
// file manager, whose opens and reads respect both. LeaveSharedRead ends an
// entered read; owner names it.
bool EnterSharedRead(dev_t dev, ino_t ino, const void* owner);
void LeaveSharedRead(dev_t dev, ino_t ino, const void* owner);

// ---- C run-time files over drive paths ----

// fopen of a drive path ("C:\kq-rt.ini") for C run-time callers: a real
// FILE* on the resolved Linux path (through fopencookie, so that fclose ends
// the open in the sharing table). Modes r, w, a with + and b/t as usual.
// Writing modes on a read-only file, and clashes with opens that deny
// reading or writing, fail with errno EACCES (last error
// ERROR_ACCESS_DENIED / ERROR_SHARING_VIOLATION); a missing file ENOENT.
// The stream shares reading and writing with others, as the run time's
// fopen does. fileno() of the stream is -1.
std::FILE* fopen(const char* drivePath, const char* mode);
// chmod of a drive path as the run time's _chmod does it: only the owner
// write bit counts (clear: read-only). 0, or -1 with errno.
int chmod(const char* drivePath, int mode);
// unlink of a drive path as the run time's: 0, or -1 with errno.
int unlink(const char* drivePath);

} // namespace pl
