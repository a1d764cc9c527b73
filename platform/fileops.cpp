// Names on the target's drives: directory searches, attributes, delete,
// move, copy, folders, and the C run-time entry points over drive paths.
//
// Each call resolves its paths (drives.cpp) and checks what the kernel would
// refuse (read-only files, names in use without FILE_SHARE_DELETE, the
// current directory) before the Linux call. The Linux calls act on the
// descriptors the resolution holds (the drive folder, the folder of the
// final name), never on a path text, so a link planted or swapped in on the
// way cannot lead them out of the drive (drives.cpp, invariant 1). Checks against the sharing table
// and the Linux call that depends on them run under FilesLock (files.cpp),
// except the byte copy of CopyFileA, which enters its two opens in the table
// and copies outside the lock.

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <new>
#include <vector>

#include "platform/drives.h"
#include "platform/environ.h"
#include "platform/files.h"
#include "platform/fileshared.h"
#include "platform/threads.h"

namespace pl {

using namespace detail;

namespace {

BOOL Fail(DWORD err) {
    SetLastError(err);
    return FALSE;
}

// Resolves a path that must name something that exists; false with the
// last error set otherwise.
bool ResolveExisting(LPCSTR path, ResolvedPath* r, struct stat* st) {
    if (DWORD err = ResolveDrivePath(path, r)) return Fail(err);
    if (!r->exists) return Fail(r->parentExists ? ERROR_FILE_NOT_FOUND : ERROR_PATH_NOT_FOUND);
    *st = r->st; // the resolution's stat (the program's file shows no write bits)
    return true;
}

// The Linux path of the current directory (empty when it went away).
std::string CurrentDirectoryHost() {
    ResolvedPath r;
    if (ResolveDrivePath(CurrentDirectoryText().c_str(), &r) != ERROR_SUCCESS || !r.exists) return {};
    return r.host;
}

// ---- Wildcards ----

bool GlobNoCase(const char* p, const char* n) {
    // Iterative matcher with one back-tracking point for "*".
    const char *star = nullptr, *resume = nullptr;
    while (*n) {
        if (*p == '?' || (*p && *p != '*' && AsciiUpper(*p) == AsciiUpper(*n))) {
            p++;
            n++;
        } else if (*p == '*') {
            star = p++;
            resume = n;
        } else if (star) {
            p = star + 1;
            n = ++resume;
        } else {
            return false;
        }
    }
    while (*p == '*')
        p++;
    return *p == 0;
}

// The kernel's match: a name without "." also matches as "name.", so "*.*"
// lists every name and "abc.*" matches "abc".
bool MatchesPattern(const std::string& pattern, const std::string& name) {
    if (GlobNoCase(pattern.c_str(), name.c_str())) return true;
    return name.find('.') == std::string::npos && GlobNoCase(pattern.c_str(), (name + ".").c_str());
}

// ---- Searches ----

struct FoundEntry {
    std::string mName;
    struct stat mStat;
    struct timespec mCreation;
};

class SearchObject final : public KernelObject {
public:
    SearchObject() : KernelObject(kKindSearch) {}
    std::vector<FoundEntry> mEntries;
    size_t mNext = 0;
    std::mutex mLock; // FindNextFileA from two threads on one search
};

void FillFindData(const FoundEntry& e, WIN32_FIND_DATAA* d) {
    std::memset(d, 0, sizeof *d);
    d->dwFileAttributes = AttributesOf(e.mStat);
    FileTimeFromTimespec(e.mCreation, &d->ftCreationTime);
    FileTimeFromTimespec(e.mStat.st_atim, &d->ftLastAccessTime);
    FileTimeFromTimespec(e.mStat.st_mtim, &d->ftLastWriteTime);
    if (!S_ISDIR(e.mStat.st_mode)) {
        d->nFileSizeHigh = DWORD(uint64_t(e.mStat.st_size) >> 32);
        d->nFileSizeLow = DWORD(uint64_t(e.mStat.st_size));
    }
    std::snprintf(d->cFileName, sizeof d->cFileName, "%s", e.mName.c_str());
}

std::string ParentRel(const std::string& rel) {
    size_t slash = rel.rfind('/');
    return slash == std::string::npos ? std::string() : rel.substr(0, slash);
}

std::string JoinRel(const std::string& rel, const std::string& name) {
    return rel.empty() ? name : rel + "/" + name;
}

// Stats the entry `name` of a listed folder (folderFd, folderRel below the
// drive). A link is followed beneath the drive; one that leaves it or leads
// nowhere is not listed.
bool StatEntry(const ResolvedPath& r, const std::string& folderRel, const std::string& name, FoundEntry* e) {
    struct stat st;
    if (::fstatat(r.folderFd.Get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return false;
    if (S_ISLNK(st.st_mode)) {
        HostFd fd(OpenBeneath(r.driveFd.Get(), JoinRel(folderRel, name), O_PATH));
        if (!fd || ::fstat(fd.Get(), &st) != 0) return false;
        e->mCreation = CreationTimeOf(fd.Get(), "", st);
    } else {
        e->mCreation = CreationTimeOf(r.folderFd.Get(), name.c_str(), st);
    }
    e->mStat = st;
    e->mName = name;
    return true;
}

// Stats a folder by its path below the drive ("." and ".." of a listing).
bool StatFolder(const ResolvedPath& r, const std::string& rel, const std::string& shown, FoundEntry* e) {
    HostFd fd(OpenBeneath(r.driveFd.Get(), rel, O_PATH | O_DIRECTORY));
    if (!fd || ::fstat(fd.Get(), &e->mStat) != 0) return false;
    e->mCreation = CreationTimeOf(fd.Get(), "", e->mStat);
    e->mName = shown;
    return true;
}

bool LessNoCase(const FoundEntry& a, const FoundEntry& b) {
    size_t n = std::min(a.mName.size(), b.mName.size());
    for (size_t i = 0; i < n; i++) {
        char x = AsciiUpper(a.mName[i]), y = AsciiUpper(b.mName[i]);
        if (x != y) return (unsigned char)x < (unsigned char)y;
    }
    if (a.mName.size() != b.mName.size()) return a.mName.size() < b.mName.size();
    return a.mName < b.mName;
}

// Linux: whether to fall back from renameat2 (file systems without
// RENAME_NOREPLACE answer EINVAL).
bool CopyBytes(int in, int out) {
    std::vector<char> buf(64 * 1024);
    for (;;) {
        ssize_t n = ::read(in, buf.data(), buf.size());
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return false;
        if (n == 0) return true;
        for (ssize_t done = 0; done < n;) {
            ssize_t k = ::write(out, buf.data() + done, size_t(n - done));
            if (k < 0 && errno == EINTR) continue;
            if (k < 0) return false;
            done += k;
        }
    }
}

// Copies a file's bytes, mode and times from one resolved path to another
// (created, or truncated unless exclusive); the Win32 error or 0. Both ends
// must be regular files.
DWORD CopyResolved(const ResolvedPath& from, const ResolvedPath& to, bool exclusive) {
    DWORD err;
    int in = OpenRegularFile(from, O_RDONLY, 0, &err);
    if (in < 0) return err;
    struct stat st;
    if (::fstat(in, &st) != 0) {
        int e = errno;
        ::close(in);
        return ErrorOf(e);
    }
    int out = OpenRegularFile(to, O_WRONLY | O_CREAT | O_TRUNC | (exclusive ? O_EXCL : 0), 0666, &err);
    if (out < 0) {
        ::close(in);
        return err;
    }
    bool ok = CopyBytes(in, out);
    int e = errno;
    if (ok) {
        struct timespec ts[2] = {st.st_atim, st.st_mtim};
        ::futimens(out, ts);
        ::fchmod(out, st.st_mode & 07777); // a read-only source makes a read-only copy
    }
    ::close(out);
    ::close(in);
    return ok ? ERROR_SUCCESS : ErrorOf(e);
}

// chmod of what a resolved path names, reached beneath its drive: the mode
// is set through the descriptor's /proc name (an O_PATH descriptor takes no
// fchmod), else through a descriptor opened for reading. 0 or the errno.
int ChmodResolved(const ResolvedPath& r, mode_t mode) {
    HostFd fd(OpenResolved(r, O_PATH));
    if (!fd) return errno;
    char proc[48];
    std::snprintf(proc, sizeof proc, "/proc/self/fd/%d", fd.Get());
    if (::chmod(proc, mode) == 0) return 0;
    if (errno != ENOENT) return errno;
    HostFd rd(OpenResolved(r, O_RDONLY | O_NONBLOCK | O_NOCTTY));
    if (!rd) return errno;
    return ::fchmod(rd.Get(), mode) == 0 ? 0 : errno;
}

} // namespace

HANDLE FindFirstFileA(LPCSTR pattern, WIN32_FIND_DATAA* data) {
    if (!data || !pattern) return SetLastError(ERROR_INVALID_PARAMETER), INVALID_HANDLE_VALUE;
    size_t len = std::strlen(pattern);
    if (len > 0 && IsSeparator(pattern[len - 1])) return SetLastError(ERROR_FILE_NOT_FOUND), INVALID_HANDLE_VALUE;
    ResolvedPath r, prog;
    if (ResolveDrivePath(pattern, &prog) == ERROR_SUCCESS && prog.isProgramFile && prog.exists) {
        auto* one = new (std::nothrow) SearchObject;
        if (!one) return SetLastError(ERROR_NOT_ENOUGH_MEMORY), INVALID_HANDLE_VALUE;
        FoundEntry e{"qxengine.exe", prog.st, prog.st.st_mtim};
        one->mEntries.push_back(e);
        FillFindData(e, data);
        one->mNext = 1;
        HANDLE h = HandleInsert(one);
        one->Release();
        return h ? h : INVALID_HANDLE_VALUE;
    }
    if (DWORD err = ResolveDrivePath(pattern, &r, kResolveWildcardLeaf)) return SetLastError(err), INVALID_HANDLE_VALUE;
    if (r.isDriveRoot) return SetLastError(ERROR_FILE_NOT_FOUND), INVALID_HANDLE_VALUE;
    if (!r.parentExists) return SetLastError(ERROR_PATH_NOT_FOUND), INVALID_HANDLE_VALUE;
    const std::string folderRel = ParentRel(r.rel);
    const std::string& leaf = r.leaf;
    auto* search = new (std::nothrow) SearchObject;
    if (!search) return SetLastError(ERROR_NOT_ENOUGH_MEMORY), INVALID_HANDLE_VALUE;
    const bool atRoot = r.canonical.find('\\', 3) == std::string::npos;

    FoundEntry e;
    if (leaf.find_first_of("*?") == std::string::npos) {
        // One name: the exact entry, else the one that matches ignoring case.
        if (StatEntry(r, folderRel, leaf, &e)) search->mEntries.push_back(e);
    }
    if (search->mEntries.empty()) {
        int listFd = ::openat(r.folderFd.Get(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        DIR* d = listFd < 0 ? nullptr : ::fdopendir(listFd);
        if (!d) {
            int err = errno;
            if (listFd >= 0) ::close(listFd);
            search->Release();
            return SetLastError(ErrorOf(err)), INVALID_HANDLE_VALUE;
        }
        std::vector<FoundEntry> dots;
        while (struct dirent* de = ::readdir(d)) {
            std::string name = de->d_name;
            bool dot = name == "." || name == "..";
            if (dot && atRoot) continue;
            if (!MatchesPattern(leaf, name)) continue;
            if (dot ? !StatFolder(r, name == ".." ? ParentRel(folderRel) : folderRel, name, &e)
                    : !StatEntry(r, folderRel, name, &e))
                continue;
            (dot ? dots : search->mEntries).push_back(e);
            if (leaf.find_first_of("*?") == std::string::npos) break; // one name: first match
        }
        ::closedir(d);
        std::sort(search->mEntries.begin(), search->mEntries.end(), LessNoCase);
        std::sort(dots.begin(), dots.end(), LessNoCase);
        search->mEntries.insert(search->mEntries.begin(), dots.begin(), dots.end());
    }
    if (search->mEntries.empty()) {
        search->Release();
        return SetLastError(ERROR_FILE_NOT_FOUND), INVALID_HANDLE_VALUE;
    }
    FillFindData(search->mEntries[0], data);
    search->mNext = 1;
    HANDLE h = HandleInsert(search);
    search->Release();
    if (!h) return INVALID_HANDLE_VALUE;
    SetLastError(ERROR_SUCCESS);
    return h;
}

BOOL FindNextFileA(HANDLE h, WIN32_FIND_DATAA* data) {
    ObjectRef ref = HandleLookup(h, kKindSearch);
    if (!ref) return FALSE;
    if (!data) return Fail(ERROR_INVALID_PARAMETER);
    auto* s = static_cast<SearchObject*>(ref.Get());
    std::lock_guard<std::mutex> hold(s->mLock);
    if (s->mNext >= s->mEntries.size()) return Fail(ERROR_NO_MORE_FILES);
    FillFindData(s->mEntries[s->mNext++], data);
    return TRUE;
}

BOOL FindClose(HANDLE h) {
    ObjectRef ref = HandleLookup(h, kKindSearch);
    if (!ref) return FALSE;
    ref.Reset();
    if (!HandleRemove(h)) return Fail(ERROR_INVALID_HANDLE);
    return TRUE;
}

DWORD GetFileAttributesA(LPCSTR name) {
    ResolvedPath r;
    struct stat st;
    if (!ResolveExisting(name, &r, &st)) return INVALID_FILE_ATTRIBUTES;
    return AttributesOf(st);
}

BOOL SetFileAttributesA(LPCSTR name, DWORD attributes) {
    ResolvedPath r;
    struct stat st;
    if (!ResolveExisting(name, &r, &st)) return FALSE;
    if (r.isDriveRoot) return TRUE;
    if (r.isProgramFile) return (attributes & FILE_ATTRIBUTE_READONLY) ? TRUE : Fail(ERROR_ACCESS_DENIED);
    mode_t mode = st.st_mode & 07777;
    if (attributes & FILE_ATTRIBUTE_READONLY)
        mode &= ~mode_t(0222);
    else if ((mode & 0222) == 0)
        mode |= 0200 | (0222 & ~GetProcessUmask());
    if (mode != (st.st_mode & 07777))
        if (int e = ChmodResolved(r, mode)) return Fail(BeneathError(e));
    return TRUE;
}

BOOL DeleteFileA(LPCSTR name) {
    ResolvedPath r;
    struct stat st;
    if (!ResolveExisting(name, &r, &st)) return FALSE;
    if (S_ISDIR(st.st_mode) || (st.st_mode & 0222) == 0) return Fail(ERROR_ACCESS_DENIED);
    FileKey key{st.st_dev, st.st_ino};
    {
        std::lock_guard<std::mutex> hold(FilesLock());
        if (OpenWithoutShareDelete(key)) return Fail(ERROR_SHARING_VIOLATION);
        if (::unlinkat(r.folderFd.Get(), r.hostLeaf.c_str(), 0) != 0) return Fail(ErrorOf(errno));
    }
    if (st.st_nlink <= 1) RecordCreationTime(key, nullptr); // the inode may be reused
    return TRUE;
}

BOOL MoveFileA(LPCSTR from, LPCSTR to) {
    ResolvedPath src, dst;
    struct stat sst;
    if (!ResolveExisting(from, &src, &sst)) return FALSE;
    if (src.isDriveRoot || src.isProgramFile) return Fail(ERROR_ACCESS_DENIED);
    if (DWORD err = ResolveDrivePath(to, &dst)) return Fail(err);
    if (dst.isDriveRoot) return Fail(ERROR_ALREADY_EXISTS);
    if (!dst.parentExists) return Fail(ERROR_PATH_NOT_FOUND);
    // The target's Linux name: its folder as found, its final name as given.
    std::string target = dst.host.substr(0, dst.host.rfind('/') + 1) + dst.leaf;
    if (dst.exists) {
        // Only the source itself may stand there: a change of case.
        if (dst.host != src.host) return Fail(ERROR_ALREADY_EXISTS);
        if (target == src.host) return TRUE;
    }
    const bool isDir = S_ISDIR(sst.st_mode);
    if (isDir && PathWithin(target, src.host)) return Fail(ERROR_ACCESS_DENIED);
    if (isDir) {
        std::string cwd = CurrentDirectoryHost();
        if (!cwd.empty() && PathWithin(cwd, src.host)) return Fail(ERROR_SHARING_VIOLATION);
    }
    FileKey key{sst.st_dev, sst.st_ino};
    // Both names as one name in a folder held open (drives.cpp, invariant 1).
    const int fromDir = src.folderFd.Get(), toDir = dst.folderFd.Get();
    const char* fromName = src.hostLeaf.c_str();
    const char* toName = dst.leaf.c_str();
    std::lock_guard<std::mutex> hold(FilesLock());
    if (!isDir && OpenWithoutShareDelete(key)) return Fail(ERROR_SHARING_VIOLATION);
    if (::renameat2(fromDir, fromName, toDir, toName, RENAME_NOREPLACE) == 0) return TRUE;
    int err = errno;
    if (err == EINVAL && !isDir) {
        // No RENAME_NOREPLACE on this file system: link(2) refuses an
        // existing name just as well.
        if (::linkat(fromDir, fromName, toDir, toName, 0) == 0) {
            ::unlinkat(fromDir, fromName, 0);
            return TRUE;
        }
        err = errno;
    } else if (err == EINVAL && isDir) {
        struct stat tst;
        if (::fstatat(toDir, toName, &tst, AT_SYMLINK_NOFOLLOW) == 0) return Fail(ERROR_ALREADY_EXISTS);
        if (::renameat(fromDir, fromName, toDir, toName) == 0) return TRUE;
        err = errno;
    }
    if (err == EXDEV && !isDir) {
        // Another device: copy, then delete the source.
        if (DWORD e = CopyResolved(src, dst, true)) {
            if (e != ERROR_FILE_EXISTS) ::unlinkat(toDir, toName, 0);
            return Fail(e == ERROR_FILE_EXISTS ? ERROR_ALREADY_EXISTS : e);
        }
        if (::unlinkat(fromDir, fromName, 0) != 0) {
            int e = errno;
            ::unlinkat(toDir, toName, 0);
            return Fail(ErrorOf(e));
        }
        return TRUE;
    }
    return Fail(err == EEXIST ? ERROR_ALREADY_EXISTS : ErrorOf(err));
}

namespace {

// fsync of a folder reached through its O_PATH descriptor: 0 or an errno.
int SyncFolder(int folderFd) {
    const int fd = ::openat(folderFd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return errno;
    const int err = ::fsync(fd) == 0 ? 0 : errno;
    ::close(fd);
    return err;
}

} // namespace

BOOL MoveFileExA(LPCSTR from, LPCSTR to, DWORD flags) {
    if (flags & ~(MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) return Fail(ERROR_INVALID_PARAMETER);
    if (!(flags & MOVEFILE_REPLACE_EXISTING)) {
        if (!MoveFileA(from, to)) return FALSE;
        return (flags & MOVEFILE_WRITE_THROUGH) ? FlushFolderOf(to) : TRUE;
    }
    ResolvedPath src, dst;
    struct stat sst;
    if (!ResolveExisting(from, &src, &sst)) return FALSE;
    if (src.isDriveRoot || src.isProgramFile || S_ISDIR(sst.st_mode)) return Fail(ERROR_ACCESS_DENIED);
    if (DWORD err = ResolveDrivePath(to, &dst)) return Fail(err);
    if (dst.isDriveRoot || dst.isProgramFile) return Fail(ERROR_ACCESS_DENIED);
    if (!dst.parentExists) return Fail(ERROR_PATH_NOT_FOUND);
    if (dst.exists && (!S_ISREG(dst.st.st_mode) || (dst.st.st_mode & 0222) == 0)) return Fail(ERROR_ACCESS_DENIED);
    if (dst.exists && dst.host == src.host) return TRUE; // the file itself
    const int fromDir = src.folderFd.Get(), toDir = dst.folderFd.Get();
    {
        std::lock_guard<std::mutex> hold(FilesLock());
        if (OpenWithoutShareDelete(FileKey{sst.st_dev, sst.st_ino})) return Fail(ERROR_SHARING_VIOLATION);
        // The target's opens are judged as by a create that truncates it:
        // only one that refuses a reader or writer stands in the way. The
        // others keep the old file (Linux rename semantics).
        if (dst.exists) {
            if (DWORD err = CheckShare(FileKey{dst.st.st_dev, dst.st.st_ino}, GENERIC_READ | GENERIC_WRITE,
                                       FILE_SHARE_READ | FILE_SHARE_WRITE))
                return Fail(err);
        }
        // An existing target is replaced under its name as found on disk.
        const char* toName = dst.exists ? dst.hostLeaf.c_str() : dst.leaf.c_str();
        if (::renameat(fromDir, src.hostLeaf.c_str(), toDir, toName) != 0)
            return Fail(errno == EXDEV ? ERROR_NOT_SAME_DEVICE : ErrorOf(errno));
    }
    if (flags & MOVEFILE_WRITE_THROUGH) {
        if (int err = SyncFolder(toDir)) return Fail(ErrorOf(err));
        const bool oneFolder = src.host.substr(0, src.host.rfind('/')) == dst.host.substr(0, dst.host.rfind('/'));
        if (!oneFolder) {
            if (int err = SyncFolder(fromDir)) return Fail(ErrorOf(err));
        }
    }
    return TRUE;
}

BOOL ReplaceFileA(LPCSTR replaced, LPCSTR replacement, LPCSTR backup, DWORD flags, void* exclude, void* reserved) {
    if (backup || exclude || reserved || (flags & ~REPLACEFILE_WRITE_THROUGH)) return Fail(ERROR_INVALID_PARAMETER);
    ResolvedPath dst, src;
    struct stat dstSt, srcSt;
    if (!ResolveExisting(replaced, &dst, &dstSt)) return FALSE;
    if (!ResolveExisting(replacement, &src, &srcSt)) return FALSE;
    // What the move would refuse is refused before the replacement changes.
    if (dst.isDriveRoot || dst.isProgramFile || !S_ISREG(dstSt.st_mode) || (dstSt.st_mode & 0222) == 0)
        return Fail(ERROR_ACCESS_DENIED);
    if (src.isDriveRoot || src.isProgramFile || !S_ISREG(srcSt.st_mode)) return Fail(ERROR_ACCESS_DENIED);
    if (dstSt.st_dev == srcSt.st_dev && dstSt.st_ino == srcSt.st_ino) return TRUE; // the file itself
    HostFd fd(OpenBeneath(src.folderFd.Get(), src.hostLeaf, O_RDONLY | O_NOFOLLOW | O_NONBLOCK));
    if (!fd) return Fail(ErrorOf(errno));
    struct stat now;
    if (::fstat(fd.Get(), &now) != 0) return Fail(ErrorOf(errno));
    if (!S_ISREG(now.st_mode)) return Fail(ERROR_ACCESS_DENIED);
    // The owner first: a change of owner may clear the set-id bits.
    const bool owner = now.st_uid != dstSt.st_uid || now.st_gid != dstSt.st_gid;
    if (owner && ::fchown(fd.Get(), dstSt.st_uid, dstSt.st_gid) != 0 && errno != EPERM) return Fail(ErrorOf(errno));
    if (::fchmod(fd.Get(), dstSt.st_mode & 07777) != 0) return Fail(ErrorOf(errno));
    FILETIME born;
    FileTimeFromTimespec(CreationTimeOf(dst.folderFd.Get(), dst.hostLeaf.c_str(), dstSt), &born);
    DWORD moveFlags = MOVEFILE_REPLACE_EXISTING;
    if (flags & REPLACEFILE_WRITE_THROUGH) moveFlags |= MOVEFILE_WRITE_THROUGH;
    if (MoveFileExA(replacement, replaced, moveFlags)) {
        // The replaced file's own record goes with it (its inode may be
        // reused), so that saving a file again and again leaves one record.
        if (dstSt.st_nlink <= 1) RecordCreationTime(FileKey{dstSt.st_dev, dstSt.st_ino}, nullptr);
        RecordCreationTime(FileKey{now.st_dev, now.st_ino}, &born);
        return TRUE;
    }
    // Refused: the replacement goes back to what it was. The refusal is the
    // answer either way; one that cannot go back keeps the replaced file's
    // owner and permissions, which the caller could already write under.
    const DWORD err = GetLastError();
    [[maybe_unused]] const bool back =
        (!owner || ::fchown(fd.Get(), now.st_uid, now.st_gid) == 0) && ::fchmod(fd.Get(), now.st_mode & 07777) == 0;
    return Fail(err);
}

DWORD ResolveFinalName(LPCSTR name, FinalName* out) {
    if (!name || !out) return ERROR_INVALID_PARAMETER;
    *out = FinalName{};
    ResolvedPath first;
    if (DWORD err = ResolveDrivePath(name, &first)) return err;
    std::string text = first.canonical;
    for (int hop = 0; hop <= 40; ++hop) {
        ResolvedPath r;
        if (hop == 0) {
            r = std::move(first);
        } else if (DWORD err = ResolveDrivePath(text.c_str(), &r)) {
            return err;
        }
        struct stat lst;
        const bool isLink = !r.isProgramFile && !r.isDriveRoot && r.parentExists && r.folderFd &&
                            ::fstatat(r.folderFd.Get(), r.hostLeaf.c_str(), &lst, AT_SYMLINK_NOFOLLOW) == 0 &&
                            S_ISLNK(lst.st_mode);
        if (!isLink) {
            out->path = r.canonical;
            out->exists = r.exists;
            if (r.exists) {
                out->links = DWORD(r.st.st_nlink);
                out->mode = DWORD(r.st.st_mode & 07777);
            }
            if (hop > 0 && r.exists) {
                // What the name itself reaches (its resolution follows the
                // links beneath the drive) must be what the texts led to:
                // a link through a linked folder may mean another place.
                ResolvedPath again;
                if (ResolveDrivePath(name, &again) || !again.exists || again.st.st_dev != r.st.st_dev ||
                    again.st.st_ino != r.st.st_ino)
                    return ERROR_ACCESS_DENIED;
            }
            return ERROR_SUCCESS;
        }
        if (hop == 40) break;
        std::vector<char> buf(size_t(lst.st_size > 0 && lst.st_size < 4096 ? lst.st_size + 1 : 4097));
        const ssize_t n = ::readlinkat(r.folderFd.Get(), r.hostLeaf.c_str(), buf.data(), buf.size());
        if (n <= 0 || size_t(n) >= buf.size()) return ERROR_ACCESS_DENIED;
        const std::string link(buf.data(), size_t(n));
        if (link[0] == '/' || link.find('\\') != std::string::npos) return ERROR_ACCESS_DENIED;
        // The folder's names from the drive's root, then the link's.
        std::vector<std::string> parts;
        size_t at = 3; // past "X:\"
        while (at < r.canonical.size()) {
            const size_t cut = r.canonical.find('\\', at);
            const size_t end = cut == std::string::npos ? r.canonical.size() : cut;
            parts.push_back(r.canonical.substr(at, end - at));
            at = end + 1;
        }
        if (!parts.empty()) parts.pop_back(); // the link's own name
        at = 0;
        while (at <= link.size()) {
            const size_t cut = link.find('/', at);
            const size_t end = cut == std::string::npos ? link.size() : cut;
            const std::string part = link.substr(at, end - at);
            if (part == "..") {
                if (parts.empty()) return ERROR_ACCESS_DENIED;
                parts.pop_back();
            } else if (!part.empty() && part != ".") {
                parts.push_back(part);
            }
            at = end + 1;
        }
        if (parts.empty()) return ERROR_ACCESS_DENIED; // the drive's root is no file
        text = r.canonical.substr(0, 3);
        for (size_t i = 0; i < parts.size(); ++i)
            text += (i ? "\\" : "") + parts[i];
    }
    return ERROR_ACCESS_DENIED;
}

BOOL FlushFolderOf(LPCSTR name) {
    ResolvedPath r;
    if (DWORD err = ResolveDrivePath(name, &r)) return Fail(err);
    if (!r.parentExists || !r.folderFd) return Fail(ERROR_PATH_NOT_FOUND);
    if (int err = SyncFolder(r.folderFd.Get())) return Fail(ErrorOf(err));
    return TRUE;
}

BOOL CopyFileA(LPCSTR from, LPCSTR to, BOOL failIfExists) {
    ResolvedPath src, dst;
    struct stat sst, dstSt;
    if (!ResolveExisting(from, &src, &sst)) return FALSE;
    if (S_ISDIR(sst.st_mode)) return Fail(ERROR_ACCESS_DENIED);
    if (DWORD err = ResolveDrivePath(to, &dst)) return Fail(err);
    if (dst.isDriveRoot) return Fail(ERROR_ACCESS_DENIED);
    if (!dst.parentExists) return Fail(ERROR_PATH_NOT_FOUND);
    bool dstExists = dst.exists;
    dstSt = dst.st;
    if (dstExists) {
        if (failIfExists) return Fail(ERROR_FILE_EXISTS);
        if (S_ISDIR(dstSt.st_mode) || (dstSt.st_mode & 0222) == 0) return Fail(ERROR_ACCESS_DENIED);
        if (dstSt.st_dev == sst.st_dev && dstSt.st_ino == sst.st_ino) return Fail(ERROR_SHARING_VIOLATION);
    }
    // Enter both opens as the kernel's copy would hold them, then copy
    // outside the table lock.
    FileKey skey{sst.st_dev, sst.st_ino}, dkey{};
    const int token = 0;
    {
        std::lock_guard<std::mutex> hold(FilesLock());
        if (CheckShare(skey, GENERIC_READ, FILE_SHARE_READ)) return Fail(ERROR_SHARING_VIOLATION);
        if (dstExists) {
            dkey = {dstSt.st_dev, dstSt.st_ino};
            if (CheckShare(dkey, GENERIC_WRITE, 0)) return Fail(ERROR_SHARING_VIOLATION);
            AddOpen(dkey, &token, GENERIC_WRITE, 0);
        }
        AddOpen(skey, &token, GENERIC_READ, FILE_SHARE_READ);
    }
    DWORD err = CopyResolved(src, dst, failIfExists != 0);
    {
        std::lock_guard<std::mutex> hold(FilesLock());
        RemoveOpen(skey, &token);
        if (dstExists) RemoveOpen(dkey, &token);
    }
    if (err) return Fail(err);
    SetLastError(ERROR_SUCCESS);
    return TRUE;
}

BOOL CreateDirectoryA(LPCSTR name, void* security) {
    (void)security;
    ResolvedPath r;
    if (DWORD err = ResolveDrivePath(name, &r)) return Fail(err);
    if (r.exists) return Fail(ERROR_ALREADY_EXISTS);
    if (!r.parentExists) return Fail(ERROR_PATH_NOT_FOUND);
    if (::mkdirat(r.folderFd.Get(), r.hostLeaf.c_str(), 0777) != 0)
        return Fail(errno == EEXIST ? ERROR_ALREADY_EXISTS : ErrorOf(errno));
    return TRUE;
}

BOOL RemoveDirectoryA(LPCSTR name) {
    ResolvedPath r;
    struct stat st;
    if (!ResolveExisting(name, &r, &st)) return FALSE;
    if (r.isDriveRoot) return Fail(ERROR_ACCESS_DENIED);
    if (!S_ISDIR(st.st_mode)) return Fail(ERROR_DIRECTORY);
    if ((st.st_mode & 0222) == 0) return Fail(ERROR_ACCESS_DENIED);
    std::string cwd = CurrentDirectoryHost();
    if (!cwd.empty() && PathWithin(cwd, r.host)) return Fail(ERROR_SHARING_VIOLATION);
    if (::unlinkat(r.folderFd.Get(), r.hostLeaf.c_str(), AT_REMOVEDIR) != 0) {
        int e = errno;
        return Fail(e == ENOTEMPTY || e == EEXIST ? ERROR_DIR_NOT_EMPTY : ErrorOf(e));
    }
    return TRUE;
}

// ---- C run-time streams ----

namespace {

struct StreamCookie {
    int mFd;
    FileKey mKey;
};

ssize_t StreamRead(void* c, char* buf, size_t n) {
    for (;;) {
        ssize_t k = ::read(static_cast<StreamCookie*>(c)->mFd, buf, n);
        if (k >= 0 || errno != EINTR) return k;
    }
}

ssize_t StreamWrite(void* c, const char* buf, size_t n) {
    size_t done = 0;
    while (done < n) {
        ssize_t k = ::write(static_cast<StreamCookie*>(c)->mFd, buf + done, n - done);
        if (k < 0 && errno == EINTR) continue;
        if (k < 0) return done ? ssize_t(done) : -1;
        done += size_t(k);
    }
    return ssize_t(done);
}

int StreamSeek(void* c, off64_t* pos, int whence) {
    off_t r = ::lseek(static_cast<StreamCookie*>(c)->mFd, off_t(*pos), whence);
    if (r < 0) return -1;
    *pos = r;
    return 0;
}

int StreamClose(void* c) {
    auto* s = static_cast<StreamCookie*>(c);
    {
        std::lock_guard<std::mutex> hold(FilesLock());
        RemoveOpen(s->mKey, s);
    }
    int r = ::close(s->mFd);
    delete s;
    return r;
}

std::FILE* FailStream(int err, DWORD win32) {
    SetLastError(win32);
    errno = err;
    return nullptr;
}

} // namespace

std::FILE* fopen(const char* drivePath, const char* mode) {
    if (!drivePath || !mode) return FailStream(EINVAL, ERROR_INVALID_PARAMETER);
    const bool plus = std::strchr(mode, '+') != nullptr;
    int flags = O_CLOEXEC;
    DWORD access;
    switch (mode[0]) {
    case 'r':
        flags |= plus ? O_RDWR : O_RDONLY;
        access = plus ? GENERIC_READ | GENERIC_WRITE : GENERIC_READ;
        break;
    case 'w':
        flags |= (plus ? O_RDWR : O_WRONLY) | O_CREAT | O_TRUNC;
        access = plus ? GENERIC_READ | GENERIC_WRITE : GENERIC_WRITE;
        break;
    case 'a':
        flags |= (plus ? O_RDWR : O_WRONLY) | O_CREAT | O_APPEND;
        access = plus ? GENERIC_READ | GENERIC_WRITE : GENERIC_WRITE;
        break;
    default:
        return FailStream(EINVAL, ERROR_INVALID_PARAMETER);
    }
    ResolvedPath r;
    if (DWORD err = ResolveDrivePath(drivePath, &r))
        return FailStream(err == ERROR_FILENAME_EXCED_RANGE ? ENAMETOOLONG
                          : err == ERROR_INVALID_NAME       ? EINVAL
                                                            : ENOENT,
                          err);
    if (r.isDriveRoot) return FailStream(EISDIR, ERROR_ACCESS_DENIED);
    auto* cookie = new (std::nothrow) StreamCookie;
    if (!cookie) return FailStream(ENOMEM, ERROR_NOT_ENOUGH_MEMORY);
    {
        std::lock_guard<std::mutex> hold(FilesLock());
        const struct stat& st = r.st;
        bool exists = r.exists;
        if (exists) {
            if (S_ISDIR(st.st_mode)) return delete cookie, FailStream(EISDIR, ERROR_ACCESS_DENIED);
            if (!S_ISREG(st.st_mode)) return delete cookie, FailStream(EACCES, ERROR_ACCESS_DENIED);
            if ((access & GENERIC_WRITE) && (st.st_mode & 0222) == 0)
                return delete cookie, FailStream(EACCES, ERROR_ACCESS_DENIED);
            if (CheckShare({st.st_dev, st.st_ino}, access, FILE_SHARE_READ | FILE_SHARE_WRITE))
                return delete cookie, FailStream(EACCES, ERROR_SHARING_VIOLATION);
        } else {
            if (!r.parentExists) return delete cookie, FailStream(ENOENT, ERROR_PATH_NOT_FOUND);
            if (mode[0] == 'r') return delete cookie, FailStream(ENOENT, ERROR_FILE_NOT_FOUND);
        }
        DWORD err;
        cookie->mFd = OpenRegularFile(r, flags, 0666, &err);
        if (cookie->mFd < 0) {
            delete cookie;
            return FailStream(err == ERROR_FILE_NOT_FOUND || err == ERROR_PATH_NOT_FOUND ? ENOENT
                              : err == ERROR_FILE_EXISTS                                 ? EEXIST
                                                                                         : EACCES,
                              err);
        }
        struct stat fst;
        ::fstat(cookie->mFd, &fst);
        cookie->mKey = {fst.st_dev, fst.st_ino};
        AddOpen(cookie->mKey, cookie, access, FILE_SHARE_READ | FILE_SHARE_WRITE);
    }
    cookie_io_functions_t io{StreamRead, StreamWrite, StreamSeek, StreamClose};
    std::FILE* f = ::fopencookie(cookie, mode, io);
    if (!f) {
        int e = errno;
        StreamClose(cookie);
        return FailStream(e, ERROR_NOT_ENOUGH_MEMORY);
    }
    SetLastError(ERROR_SUCCESS);
    return f;
}

int chmod(const char* drivePath, int mode) {
    DWORD attrs = (mode & 0200) ? FILE_ATTRIBUTE_NORMAL : FILE_ATTRIBUTE_READONLY;
    if (SetFileAttributesA(drivePath, attrs)) return 0;
    DWORD err = GetLastError();
    errno = err == ERROR_FILE_NOT_FOUND || err == ERROR_PATH_NOT_FOUND ? ENOENT
            : err == ERROR_INVALID_NAME                                ? EINVAL
                                                                       : EACCES;
    return -1;
}

int unlink(const char* drivePath) {
    if (DeleteFileA(drivePath)) return 0;
    DWORD err = GetLastError();
    errno = err == ERROR_FILE_NOT_FOUND || err == ERROR_PATH_NOT_FOUND ? ENOENT
            : err == ERROR_INVALID_NAME                                ? EINVAL
                                                                       : EACCES;
    return -1;
}

} // namespace pl
