// Helpers shared by the file, drive and environment stand-ins (drives.cpp,
// environ.cpp, files.cpp, fileops.cpp). Internal to platform/.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <cstring>
#include <ctime>
#include <mutex>
#include <string>

#include "platform/handles.h"
#include "platform/win32.h"

namespace pl::detail {

// Kinds of the file layer's objects in the platform handle table. They sit
// above the kinds handles.h lists, so that a lookup by kind never confuses a
// file with a thread or an event.
constexpr ObjectKind kKindFile = static_cast<ObjectKind>(0x40);
constexpr ObjectKind kKindMapping = static_cast<ObjectKind>(0x41);
constexpr ObjectKind kKindSearch = static_cast<ObjectKind>(0x42);

// ASCII case folding (FAT names; bytes of 128 and above compare exactly).
inline char AsciiUpper(char c) {
    return c >= 'a' && c <= 'z' ? char(c - 'a' + 'A') : c;
}
inline bool EqualNoCase(const char* a, size_t na, const char* b, size_t nb) {
    if (na != nb) return false;
    for (size_t i = 0; i < na; i++)
        if (AsciiUpper(a[i]) != AsciiUpper(b[i])) return false;
    return true;
}
inline bool IsSeparator(char c) {
    return c == '\\' || c == '/';
}

// The current directory text ("C:\" or "C:\a\b"), from environ.cpp.
std::string CurrentDirectoryText();
// The lock held around every read or change of the process environment by
// the platform (QXRT_ROOT in drives.cpp, TZ in environ.cpp): getenv must not
// run while setenv rebuilds the table. A leaf lock. From environ.cpp.
std::mutex& EnvironmentLock();

// FILETIME (100 ns since 1601) from and to a timespec.
void FileTimeFromTimespec(const struct timespec& ts, FILETIME* ft);
struct timespec TimespecFromFileTime(const FILETIME& ft);

// Identity of a file for the sharing and lock tables.
struct FileKey {
    dev_t dev;
    ino_t ino;
    bool operator==(const FileKey& o) const { return dev == o.dev && ino == o.ino; }
    bool operator<(const FileKey& o) const { return dev != o.dev ? dev < o.dev : ino < o.ino; }
};

// Creation time of a file: one SetFileTime recorded for it in this process,
// else the statx birth time when the file system has one, else st_mtim.
struct timespec CreationTimeOf(int dirfd, const char* path, const struct stat& st);
// Records (or, with null, forgets) a creation time set by SetFileTime.
void RecordCreationTime(const FileKey& key, const FILETIME* ft);

// Attributes of a stat record: DIRECTORY and/or READONLY, else NORMAL.
DWORD AttributesOf(const struct stat& st);

// The lock of the sharing, lock and creation-time tables (files.cpp).
std::mutex& FilesLock();
// With FilesLock held: true while some open of the file (any handle,
// mapping or stream) lacks FILE_SHARE_DELETE, so that it may not be deleted
// or renamed.
bool OpenWithoutShareDelete(const FileKey& key);
// With FilesLock held: ERROR_SHARING_VIOLATION when an open with this Win32
// access (GENERIC_READ/WRITE, DELETE) and sharing would clash with the
// file's opens; then entering and ending such an open for an owner.
DWORD CheckShare(const FileKey& key, DWORD access, DWORD share);
void AddOpen(const FileKey& key, const void* owner, DWORD access, DWORD share);
void RemoveOpen(const FileKey& key, const void* owner);
// The Win32 error of an errno value of the file calls.
DWORD ErrorOf(int err);
// True when a path lies inside (or is) a folder, both Linux paths.
bool PathWithin(const std::string& inner, const std::string& outer);

} // namespace pl::detail
