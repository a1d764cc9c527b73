// Open files of the target: file objects in the platform handle table, the
// sharing and lock tables, reads, writes, positions, times and read-only
// mappings, and C run-time streams over drive paths.
//
// Invariants:
//  1. Every open of a file (a file object, a stream from pl::fopen, a copy
//     in progress) has exactly one OpenRecord in gFiles under its file's
//     device and inode, from the moment it is granted until it ends; a
//     FileState with no opens and no locks is erased.
//  2. Locks belong to the file object that took them and go with it.
//  3. gFilesLock guards gFiles, the creation-time table and the view table.
//     It is never held while a file object is released: a last release runs
//     the object's destructor, which takes gFilesLock itself. Code that
//     removes a reference under the lock moves it out and drops it after.
//  4. The sharing check and the open(2) it grants happen under one hold of
//     gFilesLock, so two opens cannot both pass the check.

#include "platform/files.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <map>
#include <mutex>
#include <new>
#include <vector>

#include "platform/clock.h"
#include "platform/drives.h"
#include "platform/fileshared.h"
#include "platform/threads.h"

namespace pl {

namespace detail {

namespace {

struct OpenRecord {
    const void* mOwner;
    DWORD mAccess; // kRead | kWrite | kDelete
    DWORD mShare;  // FILE_SHARE_*
};

struct LockRange {
    const void* mOwner;
    uint64_t mOff;
    uint64_t mLen;
    bool Overlaps(uint64_t off, uint64_t len) const {
        if (len == 0 || mLen == 0) return false;
        uint64_t end = mLen > UINT64_MAX - mOff ? UINT64_MAX : mOff + mLen;
        uint64_t oend = len > UINT64_MAX - off ? UINT64_MAX : off + len;
        return off < end && mOff < oend;
    }
};

struct FileState {
    std::vector<OpenRecord> mOpens;
    std::vector<LockRange> mLocks;
};

constexpr DWORD kRead = 1, kWrite = 2, kDelete = 4;

std::mutex gFilesLock;
std::map<FileKey, FileState>* gFiles;   // made on first use, never freed
std::map<FileKey, FILETIME>* gCreation; // creation times set by SetFileTime
UINT gErrorMode = 0;

std::map<FileKey, FileState>& Files() {
    if (!gFiles) gFiles = new std::map<FileKey, FileState>;
    return *gFiles;
}

DWORD AccessBits(DWORD access) {
    DWORD a = 0;
    if (access & (GENERIC_READ | 0x10000000u)) a |= kRead;
    if (access & (GENERIC_WRITE | 0x10000000u)) a |= kWrite;
    if (access & DELETE) a |= kDelete;
    return a;
}

// ERROR_SHARING_VIOLATION when an open with this access and sharing would
// clash with the file's other opens (gFilesLock held).
DWORD CheckShareLocked(const FileKey& key, DWORD access, DWORD share) {
    auto it = Files().find(key);
    if (it == Files().end() || access == 0) return ERROR_SUCCESS;
    for (const OpenRecord& r : it->second.mOpens) {
        // Opens without read, write or delete access (attribute queries)
        // take no part in sharing, on either side.
        if (r.mAccess == 0) continue;
        if (((access & kRead) && !(r.mShare & FILE_SHARE_READ)) ||
            ((access & kWrite) && !(r.mShare & FILE_SHARE_WRITE)) ||
            ((access & kDelete) && !(r.mShare & FILE_SHARE_DELETE)) ||
            ((r.mAccess & kRead) && !(share & FILE_SHARE_READ)) ||
            ((r.mAccess & kWrite) && !(share & FILE_SHARE_WRITE)) ||
            ((r.mAccess & kDelete) && !(share & FILE_SHARE_DELETE)))
            return ERROR_SHARING_VIOLATION;
    }
    return ERROR_SUCCESS;
}

void AddOpenLocked(const FileKey& key, const void* owner, DWORD access, DWORD share) {
    Files()[key].mOpens.push_back({owner, access, share});
}

void RemoveOpenLocked(const FileKey& key, const void* owner) {
    auto it = Files().find(key);
    if (it == Files().end()) return;
    auto& opens = it->second.mOpens;
    for (size_t i = 0; i < opens.size(); i++)
        if (opens[i].mOwner == owner) {
            opens.erase(opens.begin() + long(i));
            break;
        }
    auto& locks = it->second.mLocks;
    for (size_t i = locks.size(); i-- > 0;)
        if (locks[i].mOwner == owner) locks.erase(locks.begin() + long(i));
    if (opens.empty() && locks.empty()) Files().erase(it);
}

// Whether any range of the file is locked.
bool HasLocksLocked(const FileKey& key) {
    auto it = Files().find(key);
    return it != Files().end() && !it->second.mLocks.empty();
}

// ERROR_LOCK_VIOLATION when a range overlaps a lock of another owner.
DWORD CheckLocksLocked(const FileKey& key, const void* owner, uint64_t off, uint64_t len) {
    auto it = Files().find(key);
    if (it == Files().end()) return ERROR_SUCCESS;
    for (const LockRange& l : it->second.mLocks)
        if (l.mOwner != owner && l.Overlaps(off, len)) return ERROR_LOCK_VIOLATION;
    return ERROR_SUCCESS;
}

// Update locks taken in this process: one entry per file while a handle
// holds its lock or waits for it. A leaf lock of its own.
struct UpdateEntry {
    const void* holder = nullptr; // the file object that holds it
    int users = 0;                // holder and waiters
};
std::mutex gUpdateLock;
std::condition_variable* gUpdateFreed = nullptr;
std::map<FileKey, UpdateEntry>* gUpdates = nullptr;

void ReleaseUpdateLocked(const FileKey& key, const void* holder) {
    if (!gUpdates) return;
    auto it = gUpdates->find(key);
    if (it == gUpdates->end() || it->second.holder != holder) return;
    it->second.holder = nullptr;
    if (--it->second.users == 0) gUpdates->erase(it);
    gUpdateFreed->notify_all();
}

void ReleaseUpdateOf(const FileKey& key, const void* holder) {
    std::lock_guard<std::mutex> hold(gUpdateLock);
    ReleaseUpdateLocked(key, holder);
}

class FileObject final : public KernelObject {
public:
    FileObject(int fd, FileKey key, DWORD access) : KernelObject(kKindFile), mFd(fd), mKey(key), mAccess(access) {}
    ~FileObject() override {
        {
            std::lock_guard<std::mutex> hold(gFilesLock);
            RemoveOpenLocked(mKey, this);
        }
        ReleaseUpdateOf(mKey, this); // a handle closed while it held its update lock
        ::close(mFd);
    }
    const int mFd;
    const FileKey mKey;
    const DWORD mAccess; // kRead | kWrite | kDelete
};

class MappingObject final : public KernelObject {
public:
    MappingObject(FileObject* file, uint64_t size) : KernelObject(kKindMapping), mFile(file), mSize(size) {
        file->AddRef(); // the mapping keeps the file open
    }
    ~MappingObject() override { mFile->Release(); }
    FileObject* const mFile;
    const uint64_t mSize;
};

struct View {
    size_t mLen;
    MappingObject* mMapping; // one reference per view
};
std::map<uintptr_t, View>* gViews;

// The file object a handle names, with a reference; null and
// ERROR_INVALID_HANDLE otherwise.
FileObject* LookupFile(HANDLE h) {
    ObjectRef ref = HandleLookup(h, kKindFile);
    if (!ref) return nullptr;
    FileObject* f = static_cast<FileObject*>(ref.Get());
    f->AddRef();
    return f;
}

// Holds a looked-up file object for the length of a call.
struct FileRef {
    explicit FileRef(HANDLE h) : mFile(LookupFile(h)) {}
    ~FileRef() {
        if (mFile) mFile->Release();
    }
    FileRef(const FileRef&) = delete;
    FileRef& operator=(const FileRef&) = delete;
    FileObject* operator->() const { return mFile; }
    explicit operator bool() const { return mFile != nullptr; }
    FileObject* mFile;
};

BOOL Fail(DWORD err) {
    SetLastError(err);
    return FALSE;
}

DWORD ErrorFromErrno(int err) {
    switch (err) {
    case ENOSPC:
    case EFBIG:
    case EDQUOT:
        return ERROR_DISK_FULL;
    case EISDIR:
        return ERROR_ACCESS_DENIED;
    case EEXIST:
        return ERROR_ALREADY_EXISTS;
    case ENOTEMPTY:
        return ERROR_DIR_NOT_EMPTY;
    case ENOTDIR:
        return ERROR_PATH_NOT_FOUND;
    case EXDEV:
        return ERROR_NOT_SAME_DEVICE;
    case ENAMETOOLONG:
        return ERROR_FILENAME_EXCED_RANGE;
    case EMFILE:
    case ENFILE:
        return ERROR_TOO_MANY_OPEN_FILES;
    case EROFS:
        return ERROR_WRITE_PROTECT;
    case EBUSY:
        return ERROR_SHARING_VIOLATION;
    default:
        return Win32ErrorFromErrno(err);
    }
}

HANDLE InsertObject(KernelObject* obj) {
    HANDLE h = HandleInsert(obj);
    obj->Release(); // the table holds its own reference now (or none)
    return h ? h : INVALID_HANDLE_VALUE;
}

} // namespace

std::mutex& FilesLock() {
    return gFilesLock;
}

bool OpenWithoutShareDelete(const FileKey& key) {
    // Deleting or renaming opens the file for DELETE, sharing everything.
    return CheckShareLocked(key, kDelete, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE) != ERROR_SUCCESS;
}

void AddOpen(const FileKey& key, const void* owner, DWORD access, DWORD share) {
    AddOpenLocked(key, owner, AccessBits(access), share);
}
DWORD CheckShare(const FileKey& key, DWORD access, DWORD share) {
    return CheckShareLocked(key, AccessBits(access), share);
}
void RemoveOpen(const FileKey& key, const void* owner) {
    RemoveOpenLocked(key, owner);
}
DWORD ErrorOf(int err) {
    return ErrorFromErrno(err);
}

void FileTimeFromTimespec(const struct timespec& ts, FILETIME* ft) {
    int64_t v = int64_t(ts.tv_sec) * 10000000 + ts.tv_nsec / 100 + kFileTimeUnixEpoch;
    if (v < 0) v = 0;
    ft->dwLowDateTime = DWORD(uint64_t(v));
    ft->dwHighDateTime = DWORD(uint64_t(v) >> 32);
}

struct timespec TimespecFromFileTime(const FILETIME& ft) {
    int64_t v = int64_t((uint64_t(ft.dwHighDateTime) << 32) | ft.dwLowDateTime) - kFileTimeUnixEpoch;
    struct timespec ts;
    int64_t sec = v / 10000000, rem = v % 10000000;
    if (rem < 0) {
        rem += 10000000;
        sec--;
    }
    ts.tv_sec = time_t(sec);
    ts.tv_nsec = long(rem * 100);
    return ts;
}

struct timespec CreationTimeOf(int dirfd, const char* path, const struct stat& st) {
    {
        std::lock_guard<std::mutex> hold(gFilesLock);
        if (gCreation) {
            auto it = gCreation->find({st.st_dev, st.st_ino});
            if (it != gCreation->end()) return TimespecFromFileTime(it->second);
        }
    }
    struct statx sx;
    int flags = path[0] ? 0 : AT_EMPTY_PATH;
    if (::statx(dirfd, path, flags, STATX_BTIME, &sx) == 0 && (sx.stx_mask & STATX_BTIME)) {
        struct timespec ts;
        ts.tv_sec = time_t(sx.stx_btime.tv_sec);
        ts.tv_nsec = long(sx.stx_btime.tv_nsec);
        return ts;
    }
    return st.st_mtim;
}

void RecordCreationTime(const FileKey& key, const FILETIME* ft) {
    std::lock_guard<std::mutex> hold(gFilesLock);
    if (!ft) {
        if (gCreation) gCreation->erase(key);
        return;
    }
    if (!gCreation) gCreation = new std::map<FileKey, FILETIME>;
    (*gCreation)[key] = *ft;
}

DWORD AttributesOf(const struct stat& st) {
    DWORD a = 0;
    if (S_ISDIR(st.st_mode)) a |= FILE_ATTRIBUTE_DIRECTORY;
    if ((st.st_mode & 0222) == 0) a |= FILE_ATTRIBUTE_READONLY;
    return a ? a : FILE_ATTRIBUTE_NORMAL;
}

bool PathWithin(const std::string& inner, const std::string& outer) {
    if (inner.size() < outer.size() || inner.compare(0, outer.size(), outer) != 0) return false;
    return inner.size() == outer.size() || inner[outer.size()] == '/';
}

} // namespace detail

using namespace detail;

namespace {

// One attempt of CreateFileA. The name is resolved before gFilesLock is
// taken, so another thread may create or delete the file in between; *raced
// says that happened in a way a new attempt answers (a create that found the
// file made meanwhile, an open that found it gone).
HANDLE CreateFileOnce(LPCSTR name, DWORD access, DWORD share, DWORD disposition, DWORD attributes, bool* raced,
                      mode_t newMode = 0) {
    const DWORD bits = AccessBits(access);
    if (disposition < CREATE_NEW || disposition > TRUNCATE_EXISTING ||
        (disposition == TRUNCATE_EXISTING && !(bits & kWrite))) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return INVALID_HANDLE_VALUE;
    }
    ResolvedPath r;
    if (DWORD err = ResolveDrivePath(name, &r)) {
        SetLastError(err);
        return INVALID_HANDLE_VALUE;
    }
    if (r.isDriveRoot) {
        SetLastError(ERROR_ACCESS_DENIED);
        return INVALID_HANDLE_VALUE;
    }
    int flags = O_CLOEXEC | O_NOCTTY;
    flags |= (bits & kWrite) ? ((bits & kRead) ? O_RDWR : O_WRONLY) : O_RDONLY;

    FileObject* obj = nullptr;
    DWORD lastError = ERROR_SUCCESS;
    {
        std::unique_lock<std::mutex> hold(gFilesLock);
        // The resolution's stat stands: the open below is what counts, and
        // its descriptor is checked again with fstat.
        const struct stat& st = r.st;
        bool exists = r.exists;
        int fd;
        if (exists) {
            // A folder, and anything else that is not a regular file (a FIFO
            // would block the open, a device could stream for ever).
            if (!S_ISREG(st.st_mode)) return SetLastError(ERROR_ACCESS_DENIED), INVALID_HANDLE_VALUE;
            if (disposition == CREATE_NEW) return SetLastError(ERROR_FILE_EXISTS), INVALID_HANDLE_VALUE;
            const bool truncate = disposition == CREATE_ALWAYS || disposition == TRUNCATE_EXISTING;
            if ((st.st_mode & 0222) == 0 && ((bits & kWrite) || truncate))
                return SetLastError(ERROR_ACCESS_DENIED), INVALID_HANDLE_VALUE;
            FileKey key{st.st_dev, st.st_ino};
            if (DWORD err = CheckShareLocked(key, bits, share)) return SetLastError(err), INVALID_HANDLE_VALUE;
            DWORD err;
            fd = OpenRegularFile(r, flags, 0, &err);
            if (fd < 0) {
                *raced =
                    err == ERROR_FILE_NOT_FOUND && disposition != OPEN_EXISTING && disposition != TRUNCATE_EXISTING;
                return SetLastError(err), INVALID_HANDLE_VALUE;
            }
            if (truncate && ::ftruncate(fd, 0) != 0) {
                int e = errno;
                ::close(fd);
                return SetLastError(ErrorFromErrno(e)), INVALID_HANDLE_VALUE;
            }
            if (disposition == CREATE_ALWAYS || disposition == OPEN_ALWAYS) lastError = ERROR_ALREADY_EXISTS;
        } else {
            if (!r.parentExists) return SetLastError(ERROR_PATH_NOT_FOUND), INVALID_HANDLE_VALUE;
            if (disposition == OPEN_EXISTING || disposition == TRUNCATE_EXISTING)
                return SetLastError(ERROR_FILE_NOT_FOUND), INVALID_HANDLE_VALUE;
            mode_t mode = newMode ? newMode : (attributes & FILE_ATTRIBUTE_READONLY) ? 0444 : 0666;
            DWORD err;
            fd = OpenRegularFile(r, flags | O_CREAT | O_EXCL, mode, &err);
            if (fd < 0) {
                *raced = (err == ERROR_FILE_EXISTS || err == ERROR_ALREADY_EXISTS) && disposition != CREATE_NEW;
                return SetLastError(err), INVALID_HANDLE_VALUE;
            }
        }
        struct stat fst;
        if (::fstat(fd, &fst) != 0) {
            int e = errno;
            ::close(fd);
            return SetLastError(ErrorFromErrno(e)), INVALID_HANDLE_VALUE;
        }
        FileKey key{fst.st_dev, fst.st_ino};
        obj = new (std::nothrow) FileObject(fd, key, bits);
        if (!obj) {
            ::close(fd);
            return SetLastError(ERROR_NOT_ENOUGH_MEMORY), INVALID_HANDLE_VALUE;
        }
        AddOpenLocked(key, obj, bits, share);
    }
    HANDLE h = InsertObject(obj); // outside gFilesLock: a failed insert destroys obj
    if (h != INVALID_HANDLE_VALUE) SetLastError(lastError);
    return h;
}

} // namespace

HANDLE CreateFileA(LPCSTR name, DWORD access, DWORD share, void* security, DWORD disposition, DWORD attributes,
                   HANDLE templateFile) {
    (void)security;
    (void)templateFile;
    // A few attempts: each lost race means another thread made progress.
    for (int attempt = 0;; ++attempt) {
        bool raced = false;
        HANDLE h = CreateFileOnce(name, access, share, disposition, attributes, &raced);
        if (h != INVALID_HANDLE_VALUE || !raced || attempt == 7) return h;
    }
}

HANDLE CreateNewFileA(LPCSTR name, DWORD access, DWORD share, DWORD mode) {
    bool raced = false;
    return CreateFileOnce(name, access, share, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, &raced, mode_t(mode & 0777));
}

namespace {

// The kernel's lock over the whole file on the handle's own open: an open
// file description lock, which also stands between two opens of one process;
// a process lock where the kernel has none (the table above then stands
// between this process's handles).
int KernelUpdateLock(int fd, short type) {
    struct flock fl {};
    fl.l_type = type;
    fl.l_whence = SEEK_SET;
    for (;;) {
        if (::fcntl(fd, F_OFD_SETLKW, &fl) == 0) return 0;
        if (errno == EINTR) continue;
        if (errno != EINVAL) return errno;
        break;
    }
    fl.l_pid = 0;
    for (;;) {
        if (::fcntl(fd, F_SETLKW, &fl) == 0) return 0;
        if (errno != EINTR) return errno;
    }
}

} // namespace

BOOL LockFileForUpdate(HANDLE h) {
    FileRef f(h);
    if (!f) return FALSE;
    {
        std::unique_lock<std::mutex> hold(gUpdateLock);
        if (!gUpdates) {
            gUpdates = new (std::nothrow) std::map<FileKey, UpdateEntry>;
            gUpdateFreed = new (std::nothrow) std::condition_variable;
            if (!gUpdates || !gUpdateFreed) {
                delete gUpdates;
                delete gUpdateFreed;
                gUpdates = nullptr;
                gUpdateFreed = nullptr;
                return Fail(ERROR_NOT_ENOUGH_MEMORY);
            }
        }
        UpdateEntry& e = (*gUpdates)[f->mKey];
        ++e.users;
        gUpdateFreed->wait(hold, [&] { return !e.holder; });
        e.holder = f.mFile;
    }
    const short type = (f->mAccess & kWrite) ? F_WRLCK : F_RDLCK;
    if (int err = KernelUpdateLock(f->mFd, type)) {
        std::lock_guard<std::mutex> hold(gUpdateLock);
        ReleaseUpdateLocked(f->mKey, f.mFile);
        return Fail(ErrorFromErrno(err));
    }
    return TRUE;
}

BOOL UnlockFileForUpdate(HANDLE h) {
    FileRef f(h);
    if (!f) return FALSE;
    std::lock_guard<std::mutex> hold(gUpdateLock);
    if (!gUpdates) return Fail(ERROR_NOT_LOCKED);
    auto it = gUpdates->find(f->mKey);
    if (it == gUpdates->end() || it->second.holder != f.mFile) return Fail(ERROR_NOT_LOCKED);
    KernelUpdateLock(f->mFd, F_UNLCK);
    ReleaseUpdateLocked(f->mKey, f.mFile);
    return TRUE;
}

namespace {

// ReadFile and WriteFile: the access right, the byte-range locks over the n
// bytes at the current position, then io(fd, offset in the buffer, count)
// (read(2) or write(2)) until n bytes are done or io makes no progress (the
// end of the file for a read).
// With at >= 0 the transfer is at that offset and io is pread(2) or
// pwrite(2), the position left alone.
template <class Io>
BOOL Transfer(HANDLE h, DWORD right, bool haveBuffer, DWORD n, DWORD* done, Io io, int64_t at = -1) {
    if (done) *done = 0;
    FileRef f(h);
    if (!f) return FALSE;
    if (!(f->mAccess & right)) return Fail(ERROR_ACCESS_DENIED);
    if (n == 0) return TRUE;
    if (!haveBuffer) return Fail(ERROR_INVALID_PARAMETER);
    off_t pos = at >= 0 ? off_t(at) : ::lseek(f->mFd, 0, SEEK_CUR);
    {
        std::lock_guard<std::mutex> hold(gFilesLock);
        if (DWORD err = CheckLocksLocked(f->mKey, f.mFile, uint64_t(pos), n)) return Fail(err);
    }
    DWORD total = 0;
    while (total < n) {
        ssize_t k = io(f->mFd, total, n - total);
        if (k < 0) {
            if (errno == EINTR) continue;
            if (done) *done = total;
            return Fail(ErrorFromErrno(errno));
        }
        if (k == 0) break;
        total += DWORD(k);
    }
    if (done) *done = total;
    return TRUE;
}

} // namespace

BOOL ReadFile(HANDLE h, void* buf, DWORD n, DWORD* done, void* overlapped) {
    (void)overlapped;
    char* bytes = static_cast<char*>(buf);
    return Transfer(h, kRead, buf != nullptr, n, done,
                    [bytes](int fd, DWORD at, DWORD count) { return ::read(fd, bytes + at, count); });
}

BOOL WriteFile(HANDLE h, const void* buf, DWORD n, DWORD* done, void* overlapped) {
    (void)overlapped;
    const char* bytes = static_cast<const char*>(buf);
    return Transfer(h, kWrite, buf != nullptr, n, done,
                    [bytes](int fd, DWORD at, DWORD count) { return ::write(fd, bytes + at, count); });
}

BOOL ReadFileAt(HANDLE h, void* buf, DWORD n, DWORD* done, uint64_t offset) {
    if (offset > uint64_t(INT64_MAX) - n) return Fail(ERROR_INVALID_PARAMETER);
    char* bytes = static_cast<char*>(buf);
    return Transfer(
        h, kRead, buf != nullptr, n, done,
        [bytes, offset](int fd, DWORD at, DWORD count) { return ::pread(fd, bytes + at, count, off_t(offset + at)); },
        int64_t(offset));
}

BOOL WriteFileAt(HANDLE h, const void* buf, DWORD n, DWORD* done, uint64_t offset, bool move) {
    if (offset > uint64_t(INT64_MAX) - n) return Fail(ERROR_INVALID_PARAMETER);
    const char* bytes = static_cast<const char*>(buf);
    int fd = -1;
    const BOOL ok = Transfer(
        h, kWrite, buf != nullptr, n, done,
        [bytes, offset, &fd](int d, DWORD at, DWORD count) {
            fd = d;
            return ::pwrite(d, bytes + at, count, off_t(offset + at));
        },
        int64_t(offset));
    if (ok && move && fd >= 0 && ::lseek(fd, off_t(offset + n), SEEK_SET) < 0) return Fail(ErrorFromErrno(errno));
    return ok;
}

DWORD SetFilePointer(HANDLE h, LONG dist, LONG* high, DWORD origin) {
    FileRef f(h);
    if (!f) return INVALID_SET_FILE_POINTER;
    int64_t d = high ? int64_t((uint64_t(uint32_t(*high)) << 32) | uint32_t(dist)) : int64_t(dist);
    int64_t base;
    struct stat st;
    switch (origin) {
    case FILE_BEGIN:
        base = 0;
        break;
    case FILE_CURRENT:
        base = ::lseek(f->mFd, 0, SEEK_CUR);
        break;
    case FILE_END:
        if (::fstat(f->mFd, &st) != 0) return SetLastError(ErrorFromErrno(errno)), INVALID_SET_FILE_POINTER;
        base = st.st_size;
        break;
    default:
        return SetLastError(ERROR_INVALID_PARAMETER), INVALID_SET_FILE_POINTER;
    }
    int64_t target = base + d;
    if (target < 0) return SetLastError(ERROR_NEGATIVE_SEEK), INVALID_SET_FILE_POINTER;
    if (!high && target > int64_t(0xFFFFFFFE)) return SetLastError(ERROR_INVALID_PARAMETER), INVALID_SET_FILE_POINTER;
    if (::lseek(f->mFd, off_t(target), SEEK_SET) < 0)
        return SetLastError(ErrorFromErrno(errno)), INVALID_SET_FILE_POINTER;
    if (high) *high = LONG(uint64_t(target) >> 32);
    SetLastError(ERROR_SUCCESS);
    return DWORD(uint64_t(target));
}

DWORD GetFileSize(HANDLE h, DWORD* high) {
    FileRef f(h);
    if (!f) return INVALID_FILE_SIZE;
    struct stat st;
    if (::fstat(f->mFd, &st) != 0) return SetLastError(ErrorFromErrno(errno)), INVALID_FILE_SIZE;
    if (high) *high = DWORD(uint64_t(st.st_size) >> 32);
    SetLastError(ERROR_SUCCESS);
    return DWORD(uint64_t(st.st_size));
}

BOOL SetEndOfFile(HANDLE h) {
    FileRef f(h);
    if (!f) return FALSE;
    if (!(f->mAccess & kWrite)) return Fail(ERROR_ACCESS_DENIED);
    off_t pos = ::lseek(f->mFd, 0, SEEK_CUR);
    struct stat st;
    if (::fstat(f->mFd, &st) != 0) return Fail(ErrorFromErrno(errno));
    std::lock_guard<std::mutex> hold(gFilesLock);
    if (pos < st.st_size)
        if (DWORD err = CheckLocksLocked(f->mKey, f.mFile, uint64_t(pos), uint64_t(st.st_size - pos))) return Fail(err);
    if (::ftruncate(f->mFd, pos) != 0) return Fail(ErrorFromErrno(errno));
    return TRUE;
}

BOOL FlushFileBuffers(HANDLE h) {
    FileRef f(h);
    if (!f) return FALSE;
    if (!(f->mAccess & kWrite)) return Fail(ERROR_ACCESS_DENIED);
    if (::fsync(f->mFd) != 0) return Fail(ErrorFromErrno(errno));
    return TRUE;
}

BOOL LockFile(HANDLE h, DWORD offLow, DWORD offHigh, DWORD lenLow, DWORD lenHigh) {
    FileRef f(h);
    if (!f) return FALSE;
    uint64_t off = (uint64_t(offHigh) << 32) | offLow, len = (uint64_t(lenHigh) << 32) | lenLow;
    std::lock_guard<std::mutex> hold(gFilesLock);
    FileState& fs = Files()[f->mKey];
    for (const LockRange& l : fs.mLocks)
        if (l.Overlaps(off, len)) return Fail(ERROR_LOCK_VIOLATION);
    fs.mLocks.push_back({f.mFile, off, len});
    return TRUE;
}

BOOL UnlockFile(HANDLE h, DWORD offLow, DWORD offHigh, DWORD lenLow, DWORD lenHigh) {
    FileRef f(h);
    if (!f) return FALSE;
    uint64_t off = (uint64_t(offHigh) << 32) | offLow, len = (uint64_t(lenHigh) << 32) | lenLow;
    std::lock_guard<std::mutex> hold(gFilesLock);
    auto it = Files().find(f->mKey);
    if (it != Files().end()) {
        auto& locks = it->second.mLocks;
        for (size_t i = 0; i < locks.size(); i++)
            if (locks[i].mOwner == f.mFile && locks[i].mOff == off && locks[i].mLen == len) {
                locks.erase(locks.begin() + long(i));
                return TRUE;
            }
    }
    return Fail(ERROR_NOT_LOCKED);
}

BOOL GetFileInformationByHandle(HANDLE h, BY_HANDLE_FILE_INFORMATION* info) {
    FileRef f(h);
    if (!f) return FALSE;
    if (!info) return Fail(ERROR_INVALID_PARAMETER);
    struct stat st;
    if (::fstat(f->mFd, &st) != 0) return Fail(ErrorFromErrno(errno));
    info->dwFileAttributes = AttributesOf(st);
    FileTimeFromTimespec(CreationTimeOf(f->mFd, "", st), &info->ftCreationTime);
    FileTimeFromTimespec(st.st_atim, &info->ftLastAccessTime);
    FileTimeFromTimespec(st.st_mtim, &info->ftLastWriteTime);
    info->dwVolumeSerialNumber = DWORD(st.st_dev);
    info->nFileSizeHigh = DWORD(uint64_t(st.st_size) >> 32);
    info->nFileSizeLow = DWORD(uint64_t(st.st_size));
    info->nNumberOfLinks = DWORD(st.st_nlink);
    info->nFileIndexHigh = DWORD(uint64_t(st.st_ino) >> 32);
    info->nFileIndexLow = DWORD(uint64_t(st.st_ino));
    return TRUE;
}

BOOL GetFileTime(HANDLE h, FILETIME* creation, FILETIME* access, FILETIME* write) {
    FileRef f(h);
    if (!f) return FALSE;
    struct stat st;
    if (::fstat(f->mFd, &st) != 0) return Fail(ErrorFromErrno(errno));
    if (creation) FileTimeFromTimespec(CreationTimeOf(f->mFd, "", st), creation);
    if (access) FileTimeFromTimespec(st.st_atim, access);
    if (write) FileTimeFromTimespec(st.st_mtim, write);
    return TRUE;
}

BOOL SetFileTime(HANDLE h, const FILETIME* creation, const FILETIME* access, const FILETIME* write) {
    FileRef f(h);
    if (!f) return FALSE;
    if (!(f->mAccess & kWrite)) return Fail(ERROR_ACCESS_DENIED);
    struct timespec ts[2];
    ts[0].tv_nsec = UTIME_OMIT;
    ts[1].tv_nsec = UTIME_OMIT;
    // A zero FILETIME, as on Win32, leaves that time unchanged.
    auto given = [](const FILETIME* ft) { return ft && (ft->dwLowDateTime || ft->dwHighDateTime); };
    if (given(access)) ts[0] = TimespecFromFileTime(*access);
    if (given(write)) ts[1] = TimespecFromFileTime(*write);
    if (::futimens(f->mFd, ts) != 0) return Fail(ErrorFromErrno(errno));
    if (given(creation)) RecordCreationTime(f->mKey, creation);
    return TRUE;
}

HANDLE CreateFileMappingA(HANDLE file, void* security, DWORD protect, DWORD sizeHigh, DWORD sizeLow, LPCSTR name) {
    (void)security;
    (void)name;
    if (protect != PAGE_READONLY) return SetLastError(ERROR_INVALID_PARAMETER), nullptr;
    FileRef f(file);
    if (!f) return nullptr;
    if (!(f->mAccess & kRead)) return SetLastError(ERROR_ACCESS_DENIED), nullptr;
    struct stat st;
    if (::fstat(f->mFd, &st) != 0) return SetLastError(ErrorFromErrno(errno)), nullptr;
    uint64_t size = (uint64_t(sizeHigh) << 32) | sizeLow;
    if (size == 0) {
        if (st.st_size == 0) return SetLastError(ERROR_FILE_INVALID), nullptr;
        size = uint64_t(st.st_size);
    }
    if (size > uint64_t(st.st_size)) return SetLastError(ERROR_INVALID_PARAMETER), nullptr;
    auto* m = new (std::nothrow) MappingObject(f.mFile, size);
    if (!m) return SetLastError(ERROR_NOT_ENOUGH_MEMORY), nullptr;
    HANDLE h = InsertObject(m);
    return h == INVALID_HANDLE_VALUE ? nullptr : h;
}

void* MapViewOfFile(HANDLE mapping, DWORD access, DWORD offHigh, DWORD offLow, DWORD bytes) {
    if (!(access & FILE_MAP_READ) || (access & ~FILE_MAP_READ)) return SetLastError(ERROR_INVALID_PARAMETER), nullptr;
    ObjectRef ref = HandleLookup(mapping, kKindMapping);
    if (!ref) return nullptr;
    auto* m = static_cast<MappingObject*>(ref.Get());
    uint64_t off = (uint64_t(offHigh) << 32) | offLow;
    if (off % 65536 != 0 || off >= m->mSize) return SetLastError(ERROR_INVALID_PARAMETER), nullptr;
    uint64_t len = bytes ? bytes : m->mSize - off;
    if (len > m->mSize - off || len > 0x7FFFFFFF) return SetLastError(ERROR_INVALID_PARAMETER), nullptr;
    void* p = ::mmap(nullptr, size_t(len), PROT_READ, MAP_SHARED, m->mFile->mFd, off_t(off));
    if (p == MAP_FAILED) return SetLastError(ErrorFromErrno(errno)), nullptr;
    m->AddRef(); // the view's reference
    std::lock_guard<std::mutex> hold(gFilesLock);
    if (!gViews) gViews = new std::map<uintptr_t, View>;
    (*gViews)[reinterpret_cast<uintptr_t>(p)] = {size_t(len), m};
    return p;
}

BOOL UnmapViewOfFile(const void* base) {
    View v;
    {
        std::lock_guard<std::mutex> hold(gFilesLock);
        auto it = gViews ? gViews->find(reinterpret_cast<uintptr_t>(base)) : decltype(gViews->end()){};
        if (!gViews || it == gViews->end()) return Fail(ERROR_INVALID_ADDRESS);
        v = it->second;
        gViews->erase(it);
    }
    ::munmap(const_cast<void*>(base), v.mLen);
    v.mMapping->Release(); // outside gFilesLock (invariant 3)
    return TRUE;
}

UINT SetErrorMode(UINT mode) {
    std::lock_guard<std::mutex> hold(gFilesLock);
    UINT old = gErrorMode;
    gErrorMode = mode;
    return old;
}

mode_t GetProcessUmask() {
    std::FILE* f = std::fopen("/proc/self/status", "r");
    if (!f) return 022;
    char line[256];
    unsigned mask = 022;
    while (std::fgets(line, sizeof line, f))
        if (std::sscanf(line, "Umask: %o", &mask) == 1) break;
    std::fclose(f);
    return mode_t(mask & 0777);
}

bool EnterSharedRead(dev_t dev, ino_t ino, const void* owner) {
    const FileKey key{dev, ino};
    std::lock_guard<std::mutex> hold(FilesLock());
    if (CheckShare(key, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE) != ERROR_SUCCESS) return false;
    if (HasLocksLocked(key)) return false;
    AddOpen(key, owner, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE);
    return true;
}

void LeaveSharedRead(dev_t dev, ino_t ino, const void* owner) {
    std::lock_guard<std::mutex> hold(FilesLock());
    RemoveOpen(FileKey{dev, ino}, owner);
}

} // namespace pl
