// The drive mapping: target root, Win32 path text to Linux path, opening
// beneath a drive folder, and the volume queries.
//
// Invariants:
//  1. No Linux call of this layer or of files.cpp/fileops.cpp reaches a
//     name inside a drive by a path text that the kernel resolves on its
//     own. Names are opened beneath the drive folder's descriptor
//     (OpenBeneath), and calls on a final name (create, delete, rename,
//     make and remove a folder) are *at() calls on the descriptor of the
//     folder found, with that one name.
//  2. A link is followed only while it stays beneath its drive folder
//     (openat2 RESOLVE_BENEATH, or our own walk that reads each link and
//     applies its ".." on a stack of held folders); an absolute link, one
//     that climbs above the drive folder and a /proc magic link fail with
//     EXDEV or ELOOP, which callers answer with ERROR_ACCESS_DENIED.
//  3. The drive folder itself is opened by its path under the root: the
//     root and its drive folders are the machine's configuration (a drive
//     may be a link to another file system), everything below is data.
//
// Resolution first opens the path exactly as written (the common case,
// since the engine mostly names files as they were created); only when that
// fails does it walk the names and scan each folder for a match that
// ignores ASCII case. ".." is applied to the text before anything touches
// the disk, so it can never leave a drive's folder.
//
// The root is a string under gRootLock; an explicit SetTargetRoot wins,
// otherwise QXRT_ROOT as read at first use (or at
// ReloadTargetRootFromEnvironment), falling back to "var/target". The
// process environment is read only under the platform's environment lock,
// which environ.cpp holds while it changes TZ (lock order: gRootLock, then
// the environment lock). The name cache has its own lock, held across the
// non-blocking reads of its change queue and its watch calls, never across
// a listing or any other call that waits on a disk.

#include "platform/drives.h"

#include <dirent.h>
#include <fcntl.h>
#include <limits.h>
#include <pthread.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/statvfs.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <unordered_map>
#include <vector>

#include "platform/fileshared.h"
#include "platform/threads.h"

namespace pl {

namespace {

std::mutex gRootLock;
// Bumped whenever the root may have changed: a stamp taken under another
// root never matches.
std::atomic<uint32_t> gRootGeneration{1};
std::string* gExplicitRoot = nullptr;    // set by SetTargetRoot; never freed while used
std::string* gEnvironmentRoot = nullptr; // QXRT_ROOT as last read; never freed while used

constexpr const char* kDefaultRoot = "var/target";

std::string StripTrailingSlashes(std::string s) {
    while (s.size() > 1 && s.back() == '/')
        s.pop_back();
    return s;
}

std::string RootFromEnvironment() {
    std::lock_guard<std::mutex> hold(detail::EnvironmentLock());
    const char* env = std::getenv("QXRT_ROOT");
    return StripTrailingSlashes(env && *env ? env : kDefaultRoot);
}

// ---- Opening beneath a folder ----

// openat2's argument record and resolve flags: the Linux ABI of
// <linux/openat2.h>, spelled out since older headers lack them.
struct QxOpenHow {
    uint64_t flags;
    uint64_t mode;
    uint64_t resolve;
};
constexpr uint64_t kResolveNoMagicLinks = 0x02;
constexpr uint64_t kResolveBeneath = 0x08;
constexpr long kSysOpenat2 = 437; // one number on every architecture
// A 64-bit kernel adds O_LARGEFILE to every openat2; a 32-bit one does
// not, and the C library only adds it to its own open calls: without it a
// file past 2 GiB would fail with EOVERFLOW there.
#ifdef __O_LARGEFILE
constexpr int kLargeFile = __O_LARGEFILE;
#else
constexpr int kLargeFile = 0;
#endif
// The flags openat2 accepts beside O_PATH.
constexpr int kPathFlags = O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
constexpr int kMaxLinks = 40;      // links followed in one open, as the kernel's own limit
constexpr int kKernelRetries = 16; // openat2 answers EAGAIN when a rename raced with its ".."

enum : int { kMethodUnknown, kMethodKernel, kMethodWalk };
std::atomic<int> gMethod{kMethodUnknown};
std::atomic<bool> gForceWalk{false};

int Openat2(int dirFd, const char* rel, int flags, mode_t mode) {
    QxOpenHow how{};
    flags |= O_CLOEXEC;
    how.flags = uint64_t(unsigned((flags & O_PATH) ? (flags & kPathFlags) : (flags | kLargeFile)));
    how.mode = (flags & O_CREAT) ? (mode & 07777) : 0;
    how.resolve = kResolveBeneath | kResolveNoMagicLinks;
    return int(::syscall(kSysOpenat2, dirFd, rel, &how, sizeof how));
}

// Whether the kernel resolves beneath a folder itself: probed once (kernels
// before 5.6, emulators and some sandboxes answer ENOSYS, EPERM or EINVAL).
bool KernelBeneath() {
    if (gForceWalk.load(std::memory_order_relaxed)) return false;
    int method = gMethod.load(std::memory_order_acquire);
    if (method == kMethodUnknown) {
        method = kMethodWalk;
        int top = ::open("/", O_PATH | O_DIRECTORY | O_CLOEXEC);
        if (top >= 0) {
            int fd = Openat2(top, ".", O_PATH | O_DIRECTORY, 0);
            if (fd >= 0) {
                method = kMethodKernel;
                ::close(fd);
            }
            ::close(top);
        }
        gMethod.store(method, std::memory_order_release);
    }
    return method == kMethodKernel;
}

// Pushes the names of a "/"-separated text onto a stack of names still to
// walk, so that the first name is on top ("" and "." are dropped).
void PushNames(const std::string& text, std::vector<std::string>* pending) {
    size_t end = text.size();
    while (end > 0) {
        size_t slash = text.rfind('/', end - 1);
        size_t begin = slash == std::string::npos ? 0 : slash + 1;
        if (end > begin && !(end - begin == 1 && text[begin] == '.')) pending->emplace_back(text, begin, end - begin);
        if (slash == std::string::npos) break;
        end = slash;
    }
}

// Reads the link that (dirFd, name) names and pushes its names for the walk;
// 0, or the errno (EINVAL: not a link; EXDEV: an absolute link).
int PushLink(int dirFd, const char* name, std::vector<std::string>* pending, int* links) {
    if (++*links > kMaxLinks) return ELOOP;
    char text[4096];
    ssize_t n = ::readlinkat(dirFd, name, text, sizeof text);
    if (n < 0) return errno;
    if (size_t(n) == sizeof text) return ENAMETOOLONG;
    if (n == 0) return ENOENT;
    if (text[0] == '/') return EXDEV; // absolute: never beneath anything but "/"
    PushNames(std::string(text, size_t(n)), pending);
    return 0;
}

// OpenBeneath without the kernel's help: each name is opened with
// O_NOFOLLOW relative to the folder held last; a link is read and its names
// walked in its place; ".." returns to the folder held before and fails
// with EXDEV at dirFd itself.
int WalkBeneath(int dirFd, const std::string& rel, int flags, mode_t mode) {
    std::vector<std::string> pending;
    PushNames(rel, &pending);
    std::vector<int> held; // folders entered below dirFd, innermost last
    auto current = [&] { return held.empty() ? dirFd : held.back(); };
    auto fail = [&](int err) {
        for (int fd : held)
            ::close(fd);
        errno = err;
        return -1;
    };
    int links = 0;
    while (!pending.empty()) {
        std::string name = std::move(pending.back());
        pending.pop_back();
        if (name == "..") {
            if (held.empty()) return fail(EXDEV);
            ::close(held.back());
            held.pop_back();
            continue;
        }
        const bool last = pending.empty();
        int fd = ::openat(current(), name.c_str(), (last ? flags : O_PATH) | O_NOFOLLOW | O_CLOEXEC, mode);
        if (fd < 0) {
            // ELOOP: the final name is a link (ENOTDIR when O_DIRECTORY was asked).
            int err = errno;
            if (!last || (err != ELOOP && err != ENOTDIR)) return fail(err);
            int linkErr = PushLink(current(), name.c_str(), &pending, &links);
            if (linkErr == EINVAL) return fail(err); // not a link after all
            if (linkErr) return fail(linkErr);
            continue;
        }
        if (!last || (flags & O_PATH)) {
            // O_PATH with O_NOFOLLOW opens a link itself: read it.
            struct stat st;
            int linkErr = ::fstat(fd, &st) != 0 ? errno : 0;
            if (!linkErr && S_ISLNK(st.st_mode))
                linkErr = PushLink(fd, "", &pending, &links);
            else if (!linkErr && !last && !S_ISDIR(st.st_mode))
                linkErr = ENOTDIR;
            if (linkErr || S_ISLNK(st.st_mode)) {
                ::close(fd);
                if (linkErr) return fail(linkErr);
                continue;
            }
        }
        if (last) {
            for (int h : held)
                ::close(h);
            return fd;
        }
        held.push_back(fd);
    }
    // The text ended at a folder ("", "." or ".."): open that folder.
    int fd = ::openat(current(), ".", (flags & ~(O_CREAT | O_EXCL | O_TRUNC)) | O_CLOEXEC);
    int err = errno;
    for (int h : held)
        ::close(h);
    errno = err;
    return fd;
}

bool IsWayOut(int err) {
    return err == EXDEV || err == ELOOP;
}

std::string Join(const std::string& rel, const std::string& name) {
    return rel.empty() ? name : rel + "/" + name;
}

HostFd DupFd(int fd) {
    return HostFd(::fcntl(fd, F_DUPFD_CLOEXEC, 0));
}

// The Linux folder of a drive letter: the upper-case folder, else the
// lower-case one; empty when neither exists.
std::string DriveFolder(const std::string& root, char drive) {
    std::string d = root + "/" + drive;
    struct stat st;
    if (::stat(d.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return d;
    d.back() = char(drive - 'A' + 'a');
    if (::stat(d.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return d;
    return {};
}

// Opens a drive's folder (invariant 3), the upper-case one first; its path
// into *folder. An unset descriptor when neither exists.
HostFd OpenDriveFolder(const std::string& root, char drive, std::string* folder) {
    for (char letter : {drive, char(drive - 'A' + 'a')}) {
        std::string d = root + "/" + letter;
        int fd = ::open(d.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
        if (fd >= 0) {
            *folder = d;
            return HostFd(fd);
        }
    }
    return HostFd();
}

bool IsForbiddenChar(unsigned char c, bool wildcards) {
    if (c < 32) return true;
    switch (c) {
    case '<':
    case '>':
    case ':':
    case '"':
    case '|':
        return true;
    case '?':
    case '*':
        return !wildcards;
    default:
        return false;
    }
}

// Checks and trims one name as the kernel does (trailing spaces and dots
// dropped); false with the error for a name that cannot exist.
DWORD CheckName(std::string& name, bool wildcards) {
    if (!wildcards)
        while (!name.empty() && (name.back() == ' ' || name.back() == '.'))
            name.pop_back();
    if (name.empty()) return ERROR_INVALID_NAME;
    if (name.size() > 255) return ERROR_FILENAME_EXCED_RANGE;
    for (unsigned char c : name)
        if (IsForbiddenChar(c, wildcards)) return ERROR_INVALID_NAME;
    if (IsReservedDeviceName(name.data(), name.size())) return ERROR_INVALID_NAME;
    return ERROR_SUCCESS;
}

// ---- Names ignoring case ----
//
// A name absent as written is looked for in another case in a listing of
// its folder (by upper-cased form). Listings are kept, and kept current
// without listing the folder again: each kept folder is watched (inotify),
// and the changes the kernel reports (names created, deleted, moved in or
// out, by this process or any other) are applied to its listing before the
// listing answers. The kernel queues a change before the call that made it
// returns, so a listing read right after the queue is the folder as it is
// at that moment: a name made in another case by someone else is found, one
// deleted behind our back is not, and a miss (every new file a copy, save or
// datalog makes) costs one read of the queue instead of a listing. No time
// stamp is compared, so two changes within one clock tick of the file system
// cannot hide each other.
//
// Where no watch can be set (no inotify, its limits reached, no /proc) or a
// watch would not see other machines' changes (network and FUSE file
// systems), the listing is a hint only: a hit is checked with a stat of the
// name it gives and a miss lists the folder again, so a stale entry never
// hides or invents a file. An overflow of the queue drops every listing.

// A folder by identity: another path to the same folder shares its listing,
// a folder replaced at the same path does not.
struct FolderId {
    uint64_t dev = 0, ino = 0;
    bool operator==(const FolderId&) const = default;
};
struct FolderIdHash {
    size_t operator()(const FolderId& f) const { return std::hash<uint64_t>()(f.ino * 0x9E3779B97F4A7C15ull ^ f.dev); }
};

// The names of a folder by upper-cased form, those differing only in case
// in the order found (the first wins).
using NameTable = std::unordered_map<std::string, std::vector<std::string>>;

struct FolderNames {
    uint64_t ticket = 0; // which listing made the entry
    int watch = -1;      // the folder's watch; -1: the listing is a hint only
    bool listed = false; // false while its listing runs
    NameTable names;
    std::vector<std::pair<bool, std::string>> early; // changes (added?, name) reported during the listing
};

struct NameCache {
    // Guards all below. Held across the non-blocking reads of the queue and
    // the watch calls (neither waits on a disk), never across a listing.
    std::mutex mLock;
    int mQueue = -1; // the inotify descriptor, -1 until a listing needs it
    uint64_t mTickets = 0;
    std::unordered_map<FolderId, FolderNames, FolderIdHash> mFolders;
    std::unordered_map<int, FolderId> mByWatch;
};
constexpr size_t kCachedFolders = 256;
constexpr uint32_t kWatchedChanges = IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO | IN_ONLYDIR;
std::atomic<uint64_t> gListings{0};

void DropAllLocked(NameCache& c) {
    if (c.mQueue >= 0) ::close(c.mQueue); // every watch goes with it
    c.mQueue = -1;
    c.mFolders.clear();
    c.mByWatch.clear();
}

NameCache& Names() {
    static NameCache* cache = [] {
        auto* made = new NameCache; // never destroyed: callers may run during exit
        // A child of fork must not read the parent's queue (each event would
        // reach one of them only): it starts afresh.
        ::pthread_atfork([] { Names().mLock.lock(); }, [] { Names().mLock.unlock(); },
                         [] {
                             NameCache& c = Names();
                             DropAllLocked(c);
                             c.mLock.unlock();
                         });
        return made;
    }();
    return *cache;
}

std::string Upper(const std::string& s) {
    std::string u(s);
    for (char& c : u)
        c = detail::AsciiUpper(c);
    return u;
}

void AddName(NameTable& t, const std::string& name) {
    std::vector<std::string>& same = t[Upper(name)];
    for (const std::string& s : same)
        if (s == name) return;
    same.push_back(name);
}

void RemoveName(NameTable& t, const std::string& name) {
    auto it = t.find(Upper(name));
    if (it == t.end()) return;
    std::vector<std::string>& same = it->second;
    for (size_t i = 0; i < same.size(); i++)
        if (same[i] == name) {
            same.erase(same.begin() + ptrdiff_t(i));
            break;
        }
    if (same.empty()) t.erase(it);
}

void ApplyChange(NameTable& t, bool added, const std::string& name) {
    if (added)
        AddName(t, name);
    else
        RemoveName(t, name);
}

void ForgetLocked(NameCache& c, std::unordered_map<FolderId, FolderNames, FolderIdHash>::iterator f) {
    if (f->second.watch >= 0) {
        ::inotify_rm_watch(c.mQueue, f->second.watch);
        c.mByWatch.erase(f->second.watch);
    }
    c.mFolders.erase(f);
}

// Applies every change queued so far to the listings.
void ReadChangesLocked(NameCache& c) {
    constexpr size_t kLargestEvent = sizeof(struct inotify_event) + NAME_MAX + 1;
    alignas(struct inotify_event) char buf[4 * kLargestEvent];
    while (c.mQueue >= 0) {
        ssize_t n = ::read(c.mQueue, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return; // EAGAIN: the queue is empty
        size_t at = 0;
        while (at + sizeof(struct inotify_event) <= size_t(n)) {
            struct inotify_event e;
            std::memcpy(&e, buf + at, sizeof e);
            const char* text = buf + at + sizeof e;
            at += sizeof e + e.len;
            if (at > size_t(n)) break;
            if (e.mask & IN_Q_OVERFLOW) {
                DropAllLocked(c); // changes were lost: no listing can be trusted
                return;
            }
            auto w = c.mByWatch.find(e.wd);
            if (w == c.mByWatch.end()) continue;
            auto f = c.mFolders.find(w->second);
            if (e.mask & IN_IGNORED) { // the folder is gone (or its file system)
                c.mByWatch.erase(w);
                if (f != c.mFolders.end()) c.mFolders.erase(f);
                continue;
            }
            if (f == c.mFolders.end() || e.len == 0 || !(e.mask & kWatchedChanges)) continue;
            const bool added = (e.mask & (IN_CREATE | IN_MOVED_TO)) != 0;
            std::string name(text, ::strnlen(text, e.len));
            if (f->second.listed)
                ApplyChange(f->second.names, added, name);
            else
                f->second.early.emplace_back(added, std::move(name));
        }
        // A read that left room for another event emptied the queue.
        if (sizeof buf - size_t(n) >= kLargestEvent) return;
    }
}

// Whether the kernel hears of every change of a folder on this file system:
// not of other machines' on network file systems, nor of a FUSE server's own.
bool ChangesAllSeenLocally(int folderFd) {
    struct statfs fs;
    if (::fstatfs(folderFd, &fs) != 0) return false;
    switch (uint32_t(fs.f_type)) {
    case 0x6969u:     // NFS
    case 0x517Bu:     // SMB
    case 0xFF534D42u: // CIFS
    case 0xFE534D42u: // SMB2
    case 0x65735546u: // FUSE
    case 0x01021997u: // 9P
    case 0x00C36400u: // Ceph
    case 0x5346414Fu: // AFS
    case 0x73757245u: // Coda
        return false;
    default:
        return true;
    }
}

// Watches the folder held as folderFd; -1 when it cannot be watched.
int WatchLocked(NameCache& c, int folderFd) {
    if (!ChangesAllSeenLocally(folderFd)) return -1;
    if (c.mQueue < 0) c.mQueue = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    if (c.mQueue < 0) return -1;
    char path[40];
    std::snprintf(path, sizeof path, "/proc/self/fd/%d", folderFd);
    int watch = ::inotify_add_watch(c.mQueue, path, kWatchedChanges);
    if (watch < 0) return -1;
    if (c.mByWatch.count(watch)) return -1; // the folder's watch already serves another entry
    return watch;
}

// Starts a kept listing of folder id: its entry, watched from before the
// listing reads the folder, so that no change made meanwhile is missed.
// Its ticket, or 0 when the listing is not to be kept (another is running).
uint64_t StartListingLocked(NameCache& c, const FolderId& id, int folderFd) {
    auto f = c.mFolders.find(id);
    if (f != c.mFolders.end()) {
        if (!f->second.listed || f->second.watch >= 0) return 0;
        c.mFolders.erase(f); // a hint only: try a watch again
    }
    if (c.mFolders.size() >= kCachedFolders) DropAllLocked(c);
    FolderNames& entry = c.mFolders[id];
    entry.ticket = ++c.mTickets;
    entry.watch = WatchLocked(c, folderFd);
    if (entry.watch >= 0) c.mByWatch[entry.watch] = id;
    return entry.ticket;
}

const std::string* FindIn(const NameTable& t, const std::string& key) {
    auto n = t.find(key);
    return n == t.end() ? nullptr : &n->second.front();
}

// Finds a name ignoring case in the folder held open as folderFd; false
// when none matches.
bool FindNoCase(int folderFd, const std::string& name, std::string* found) {
    NameCache& cache = Names();
    const std::string key = Upper(name);
    struct stat folderSt;
    if (::fstat(folderFd, &folderSt) != 0) return false;
    const FolderId id{uint64_t(folderSt.st_dev), uint64_t(folderSt.st_ino)};
    std::string hint;
    uint64_t ticket = 0;
    {
        std::lock_guard<std::mutex> hold(cache.mLock);
        ReadChangesLocked(cache);
        auto f = cache.mFolders.find(id);
        if (f != cache.mFolders.end() && f->second.listed) {
            const std::string* n = FindIn(f->second.names, key);
            if (!n && f->second.watch >= 0) return false; // in no case there: no listing needed
            if (n) hint = *n;
        }
    }
    struct stat st;
    if (!hint.empty() && ::fstatat(folderFd, hint.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
        *found = hint;
        return true;
    }
    {
        std::lock_guard<std::mutex> hold(cache.mLock);
        ticket = StartListingLocked(cache, id, folderFd);
    }
    NameTable names;
    bool listed = false;
    int listFd = ::openat(folderFd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (DIR* d = listFd >= 0 ? ::fdopendir(listFd) : nullptr) {
        gListings.fetch_add(1, std::memory_order_relaxed);
        while (struct dirent* e = ::readdir(d)) {
            if (e->d_name[0] == '.' && (e->d_name[1] == 0 || (e->d_name[1] == '.' && e->d_name[2] == 0))) continue;
            AddName(names, e->d_name);
        }
        ::closedir(d);
        listed = true;
    } else if (listFd >= 0) {
        ::close(listFd);
    }
    const std::string* n = FindIn(names, key);
    bool ok = n != nullptr;
    if (ok) *found = *n;
    std::lock_guard<std::mutex> hold(cache.mLock);
    auto f = cache.mFolders.find(id);
    if (!ticket || f == cache.mFolders.end() || f->second.ticket != ticket) return ok;
    if (!listed) {
        ForgetLocked(cache, f);
        return false;
    }
    // The changes made from the watch on, in the order made, over what the
    // listing saw: a name they touch ends as the last of them left it (the
    // listing may have seen it before or after), any other as listed.
    ReadChangesLocked(cache);
    f = cache.mFolders.find(id);
    if (f == cache.mFolders.end() || f->second.ticket != ticket) return ok;
    FolderNames& entry = f->second;
    entry.names = std::move(names);
    for (const auto& [added, changed] : entry.early)
        ApplyChange(entry.names, added, changed);
    entry.early.clear();
    entry.early.shrink_to_fit();
    entry.listed = true;
    n = FindIn(entry.names, key);
    ok = n != nullptr;
    if (ok) *found = *n;
    return ok;
}

// Opens one plain name in a folder held beneath the drive folder without
// walking from the drive folder again: with O_NOFOLLOW the name itself is
// opened, which cannot leave the folder. A link is resolved from the drive
// folder instead (drive-relative path rel), so that its ".." may climb to
// any folder beneath the drive and no further (invariant 2). The stat of
// what was opened into *st; -1 with errno on failure.
int OpenNameBeneath(int folderFd, int driveFd, const std::string& rel, const std::string& name, struct stat* st) {
    int fd = ::openat(folderFd, name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return -1;
    if (::fstat(fd, st) != 0) {
        int err = errno;
        ::close(fd);
        errno = err;
        return -1;
    }
    if (!S_ISLNK(st->st_mode)) return fd;
    ::close(fd);
    fd = OpenBeneath(driveFd, Join(rel, name), O_PATH);
    if (fd >= 0 && ::fstat(fd, st) != 0) {
        int err = errno;
        ::close(fd);
        errno = err;
        return -1;
    }
    return fd;
}

} // namespace

uint64_t FolderListingCount() {
    return gListings.load(std::memory_order_relaxed);
}

void HostFd::Reset(int fd) {
    if (mFd >= 0) ::close(mFd);
    mFd = fd;
}

int OpenBeneath(int dirFd, const std::string& rel, int flags, mode_t mode) {
    if (KernelBeneath()) {
        const char* text = rel.empty() ? "." : rel.c_str();
        for (int i = 0; i < kKernelRetries; i++) {
            int fd = Openat2(dirFd, text, flags, mode);
            if (fd >= 0 || errno != EAGAIN) return fd;
        }
    }
    return WalkBeneath(dirFd, rel, flags, mode);
}

BeneathMethod BeneathMethodInUse() {
    return KernelBeneath() ? BeneathMethod::kKernel : BeneathMethod::kWalk;
}

void ForceBeneathWalk(bool on) {
    gForceWalk.store(on, std::memory_order_relaxed);
}

DWORD BeneathError(int err) {
    return IsWayOut(err) ? ERROR_ACCESS_DENIED : detail::ErrorOf(err);
}

HostFd OpenDrive(char drive) {
    std::string folder;
    return OpenDriveFolder(GetTargetRoot(), drive, &folder);
}

int OpenResolved(const ResolvedPath& r, int flags) {
    if (r.isProgramFile) return ::open(r.host.c_str(), flags | O_CLOEXEC);
    if (!r.driveFd) {
        errno = ENOENT;
        return -1;
    }
    // The final name in the folder found (invariant 1); only a link, which
    // O_NOFOLLOW refuses, is resolved again from the drive folder.
    if (r.folderFd && !r.hostLeaf.empty()) {
        int fd = ::openat(r.folderFd.Get(), r.hostLeaf.c_str(), flags | O_NOFOLLOW | O_CLOEXEC);
        if (fd >= 0 || (errno != ELOOP && errno != ENOTDIR)) return fd;
    }
    return OpenBeneath(r.driveFd.Get(), r.rel, flags);
}

int OpenRegularFile(const ResolvedPath& r, int flags, mode_t mode, DWORD* err) {
    // O_NONBLOCK: an open of a FIFO or device swapped in after the checks
    // below returns at once instead of waiting for a peer.
    const int common = O_NONBLOCK | O_NOCTTY | O_CLOEXEC;
    int fd;
    if (r.exists) {
        if (!S_ISREG(r.st.st_mode)) return *err = ERROR_ACCESS_DENIED, -1;
        if ((flags & (O_CREAT | O_EXCL)) == (O_CREAT | O_EXCL)) return *err = ERROR_FILE_EXISTS, -1;
        fd = OpenResolved(r, (flags & ~(O_CREAT | O_EXCL)) | common);
    } else {
        if (!r.parentExists || !r.folderFd) return *err = ERROR_PATH_NOT_FOUND, -1;
        if (!(flags & O_CREAT)) return *err = ERROR_FILE_NOT_FOUND, -1;
        // One name in the folder found; O_NOFOLLOW: never create through a link.
        fd = ::openat(r.folderFd.Get(), r.hostLeaf.c_str(), flags | O_NOFOLLOW | common, mode);
    }
    if (fd < 0) {
        int e = errno;
        *err = e == EEXIST ? ERROR_FILE_EXISTS : BeneathError(e);
        return -1;
    }
    struct stat st;
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(fd);
        return *err = ERROR_ACCESS_DENIED, -1;
    }
    int fl = ::fcntl(fd, F_GETFL);
    if (fl >= 0) ::fcntl(fd, F_SETFL, fl & ~O_NONBLOCK);
    *err = ERROR_SUCCESS;
    return fd;
}

void SetTargetRoot(const char* dir) {
    std::lock_guard<std::mutex> hold(gRootLock);
    gRootGeneration.fetch_add(1, std::memory_order_acq_rel);
    if (!dir) {
        delete gExplicitRoot;
        gExplicitRoot = nullptr;
        return;
    }
    if (!gExplicitRoot) gExplicitRoot = new std::string;
    *gExplicitRoot = StripTrailingSlashes(dir);
}

std::string GetTargetRoot() {
    std::lock_guard<std::mutex> hold(gRootLock);
    if (gExplicitRoot) return *gExplicitRoot;
    if (!gEnvironmentRoot) gEnvironmentRoot = new std::string(RootFromEnvironment());
    return *gEnvironmentRoot;
}

uint32_t TargetRootGeneration() {
    return gRootGeneration.load(std::memory_order_acquire);
}

void ReloadTargetRootFromEnvironment() {
    std::string root = RootFromEnvironment();
    std::lock_guard<std::mutex> hold(gRootLock);
    gRootGeneration.fetch_add(1, std::memory_order_acq_rel);
    if (!gEnvironmentRoot)
        gEnvironmentRoot = new std::string(std::move(root));
    else
        *gEnvironmentRoot = std::move(root);
}

bool IsReservedDeviceName(const char* name, size_t len) {
    // The device is named by the part before the first dot, trailing spaces
    // ignored ("nul.txt" and "CON " are devices too).
    size_t base = 0;
    while (base < len && name[base] != '.')
        base++;
    while (base > 0 && name[base - 1] == ' ')
        base--;
    auto is = [&](const char* dev) { return detail::EqualNoCase(name, base, dev, std::strlen(dev)); };
    if (is("CON") || is("PRN") || is("AUX") || is("NUL")) return true;
    if (base == 4 && (detail::EqualNoCase(name, 3, "COM", 3) || detail::EqualNoCase(name, 3, "LPT", 3)))
        return name[3] >= '1' && name[3] <= '9';
    return false;
}

DWORD ResolveDrivePath(const char* path, ResolvedPath* out, unsigned options) {
    if (!path || !*path) return ERROR_PATH_NOT_FOUND;
    size_t len = std::strlen(path);
    if (len > MAX_PATH) return ERROR_FILENAME_EXCED_RANGE;
    const bool wildLeaf = (options & kResolveWildcardLeaf) != 0;

    // Where the text starts: drive letter, rooted, or relative.
    std::vector<std::string> names;
    char drive;
    const char* rest = path;
    const bool needCwd = !(path[0] && path[1] == ':' && detail::IsSeparator(path[2]));
    std::string cwd = needCwd ? detail::CurrentDirectoryText() : std::string(); // "X:\..." when needed
    auto takeCwdNames = [&]() {
        size_t i = 3;
        while (i < cwd.size()) {
            size_t j = cwd.find('\\', i);
            if (j == std::string::npos) j = cwd.size();
            if (j > i) names.emplace_back(cwd, i, j - i);
            i = j + 1;
        }
    };
    if (detail::IsSeparator(path[0]) && detail::IsSeparator(path[1])) return ERROR_BAD_NETPATH;
    if (path[0] && path[1] == ':') {
        char c = detail::AsciiUpper(path[0]);
        if (c < 'A' || c > 'Z') return ERROR_INVALID_NAME;
        drive = c;
        rest = path + 2;
        if (!detail::IsSeparator(*rest) && drive == cwd[0]) takeCwdNames();
    } else {
        drive = cwd[0];
        if (!detail::IsSeparator(*rest)) takeCwdNames();
    }

    // Split, apply "." and "..", check every name.
    for (const char* p = rest; *p;) {
        while (detail::IsSeparator(*p))
            p++;
        const char* e = p;
        while (*e && !detail::IsSeparator(*e))
            e++;
        if (e == p) break;
        std::string name(p, size_t(e - p));
        p = e;
        if (name == ".") continue;
        if (name == "..") {
            if (!names.empty()) names.pop_back(); // a drive root's parent is the root itself
            continue;
        }
        bool leaf = true;
        for (const char* q = p; *q; q++)
            if (!detail::IsSeparator(*q)) {
                leaf = false;
                break;
            }
        if (DWORD err = CheckName(name, wildLeaf && leaf)) return err;
        names.push_back(std::move(name));
    }

    size_t textLen = 3; // "X:\"
    for (size_t i = 0; i < names.size(); i++)
        textLen += names[i].size() + (i ? 1 : 0);
    if (textLen > MAX_PATH) return ERROR_FILENAME_EXCED_RANGE;

    if (drive == 'C' && names.size() == 3 && !wildLeaf &&
        detail::EqualNoCase(names[0].data(), names[0].size(), "kq-rt", 5) &&
        detail::EqualNoCase(names[1].data(), names[1].size(), "system", 6) &&
        detail::EqualNoCase(names[2].data(), names[2].size(), "qxengine.exe", 12)) {
        char exe[4096];
        ssize_t n = ::readlink("/proc/self/exe", exe, sizeof exe - 1);
        if (n > 0) {
            exe[n] = 0;
            out->drive = drive;
            out->isDriveRoot = false;
            out->leaf = names[2];
            out->canonical = "C:\\" + names[0] + "\\" + names[1] + "\\" + names[2];
            out->host = exe;
            out->exists = ::stat(exe, &out->st) == 0;
            out->st.st_mode &= ~mode_t(0222);
            out->parentExists = true;
            out->isProgramFile = true;
            return ERROR_SUCCESS;
        }
    }

    const std::string root = GetTargetRoot();
    std::string folder;
    out->driveFd = OpenDriveFolder(root, drive, &folder);
    out->drive = drive;
    out->isDriveRoot = names.empty();
    out->leaf = names.empty() ? std::string() : names.back();
    out->canonical.assign(1, drive);
    out->canonical += ":\\";
    if (!out->driveFd) return ERROR_PATH_NOT_FOUND;
    if (names.empty()) {
        out->host = folder;
        ::fstat(out->driveFd.Get(), &out->st);
        out->folderFd = DupFd(out->driveFd.Get());
        out->exists = out->parentExists = true;
        return ERROR_SUCCESS;
    }
    const int driveFd = out->driveFd.Get();

    // Fast path: the names exist exactly as written. Both opens resolve
    // beneath the drive folder, so a link on the way that leaves it ends the
    // resolution here.
    std::string parentRel;
    for (size_t i = 0; i + 1 < names.size(); i++)
        parentRel += (i ? "/" : "") + names[i];
    HostFd parent(parentRel.empty() ? DupFd(driveFd) : HostFd(OpenBeneath(driveFd, parentRel, O_PATH | O_DIRECTORY)));
    if (!parent && IsWayOut(errno)) return ERROR_ACCESS_DENIED;
    int leafErr = 0; // why the exact last name did not open
    if (parent && !wildLeaf) {
        HostFd leaf(OpenNameBeneath(parent.Get(), driveFd, parentRel, names.back(), &out->st));
        leafErr = leaf ? 0 : errno;
        if (IsWayOut(leafErr)) return ERROR_ACCESS_DENIED;
    }
    if (parent && leafErr == 0) {
        for (size_t i = 0; i < names.size(); i++)
            out->canonical += (i ? "\\" : "") + names[i];
        out->host = folder + "/" + (parentRel.empty() ? "" : parentRel + "/") + names.back();
        out->rel = Join(parentRel, names.back());
        out->hostLeaf = names.back();
        out->exists = !wildLeaf;
        out->parentExists = true;
        out->folderFd = std::move(parent);
        return ERROR_SUCCESS;
    }

    // Name by name, ignoring case where the exact name is absent. When the
    // folders opened as written, only the last name is left, and its exact
    // open has already answered: a new name goes straight to the look-up.
    std::string host = folder, rel;
    size_t first = 0;
    if (parent) {
        first = names.size() - 1;
        for (size_t i = 0; i < first; i++) {
            host += "/" + names[i];
            out->canonical += (i ? "\\" : "") + names[i];
        }
        rel = parentRel;
    } else {
        parent = DupFd(driveFd);
    }
    out->exists = false;
    out->parentExists = false;
    bool parentOk = true;
    for (size_t i = first; i < names.size(); i++) {
        const bool last = i + 1 == names.size();
        std::string name = names[i];
        if (parentOk && last && wildLeaf) {
            out->parentExists = true;
        } else if (parentOk) {
            // One level at a time from the folder held: one walk per
            // resolution, not one from the drive folder per level.
            struct stat st;
            HostFd fd;
            int err = leafErr;
            if (!(last && leafErr != 0)) {
                fd = HostFd(OpenNameBeneath(parent.Get(), driveFd, rel, name, &st));
                err = fd ? 0 : errno;
            }
            std::string found;
            if (err == ENOENT && FindNoCase(parent.Get(), name, &found) && found != name) {
                name = found;
                fd = HostFd(OpenNameBeneath(parent.Get(), driveFd, rel, name, &st));
                err = fd ? 0 : errno;
            }
            if (IsWayOut(err)) return ERROR_ACCESS_DENIED;
            if (err == 0 && last) {
                out->exists = out->parentExists = true;
                out->st = st;
            } else if (err == 0 && S_ISDIR(st.st_mode)) {
                parent = std::move(fd);
            } else if (err == ENOENT && last) {
                out->parentExists = true; // a new name in an existing folder
            } else {
                parentOk = false; // a missing folder, or a file where a folder should be
            }
        }
        host += "/" + name;
        rel = Join(rel, name);
        out->canonical += (i ? "\\" : "") + name;
        if (last) out->hostLeaf = name;
    }
    out->host = host;
    out->rel = rel;
    if (out->parentExists) out->folderFd = std::move(parent);
    return ERROR_SUCCESS;
}

DWORD GetLogicalDrives() {
    std::string root = GetTargetRoot();
    DWORD mask = 0;
    DIR* d = ::opendir(root.c_str());
    if (!d) return 0;
    while (struct dirent* e = ::readdir(d)) {
        if (e->d_name[0] == 0 || e->d_name[1] != 0) continue;
        char c = detail::AsciiUpper(e->d_name[0]);
        if (c < 'A' || c > 'Z') continue;
        struct stat st;
        if (::stat((root + "/" + e->d_name).c_str(), &st) == 0 && S_ISDIR(st.st_mode)) mask |= 1u << (c - 'A');
    }
    ::closedir(d);
    return mask;
}

namespace {

// The drive letter a root text names (null: the current drive); 0 when the
// text names no drive.
char DriveOfRootText(LPCSTR root) {
    if (!root) return detail::CurrentDirectoryText()[0];
    char c = detail::AsciiUpper(root[0]);
    if (c >= 'A' && c <= 'Z' && root[1] == ':') return c;
    if (detail::IsSeparator(root[0]) && !detail::IsSeparator(root[1])) return detail::CurrentDirectoryText()[0];
    return 0;
}

bool DriveStatvfs(LPCSTR root, struct statvfs* vfs) {
    char drive = DriveOfRootText(root);
    if (!drive) {
        SetLastError(root && detail::IsSeparator(root[0]) ? ERROR_BAD_NETPATH : ERROR_INVALID_NAME);
        return false;
    }
    std::string folder = DriveFolder(GetTargetRoot(), drive);
    if (folder.empty()) {
        SetLastError(ERROR_PATH_NOT_FOUND);
        return false;
    }
    if (::statvfs(folder.c_str(), vfs) != 0) {
        SetLastError(detail::Win32ErrorFromErrno(errno));
        return false;
    }
    return true;
}

DWORD Saturate(uint64_t v) {
    return v > 0xFFFFFFFFull ? 0xFFFFFFFFu : DWORD(v);
}

} // namespace

UINT GetDriveTypeA(LPCSTR root) {
    char drive = DriveOfRootText(root);
    if (!drive) return DRIVE_NO_ROOT_DIR;
    return DriveFolder(GetTargetRoot(), drive).empty() ? DRIVE_NO_ROOT_DIR : DRIVE_FIXED;
}

BOOL GetDiskFreeSpaceA(LPCSTR root, DWORD* sectorsPerCluster, DWORD* bytesPerSector, DWORD* freeClusters,
                       DWORD* totalClusters) {
    struct statvfs vfs;
    if (!DriveStatvfs(root, &vfs)) return FALSE;
    uint64_t cluster = vfs.f_frsize ? vfs.f_frsize : vfs.f_bsize;
    if (cluster < 512) cluster = 512;
    if (sectorsPerCluster) *sectorsPerCluster = DWORD(cluster / 512);
    if (bytesPerSector) *bytesPerSector = 512;
    uint64_t unit = vfs.f_frsize ? vfs.f_frsize : vfs.f_bsize;
    if (freeClusters) *freeClusters = Saturate(uint64_t(vfs.f_bavail) * unit / cluster);
    if (totalClusters) *totalClusters = Saturate(uint64_t(vfs.f_blocks) * unit / cluster);
    SetLastError(ERROR_SUCCESS);
    return TRUE;
}

BOOL GetDiskFreeSpaceExA(LPCSTR root, ULARGE_INTEGER* freeToCaller, ULARGE_INTEGER* total, ULARGE_INTEGER* free) {
    struct statvfs vfs;
    if (!DriveStatvfs(root, &vfs)) return FALSE;
    uint64_t unit = vfs.f_frsize ? vfs.f_frsize : vfs.f_bsize;
    if (freeToCaller) freeToCaller->QuadPart = uint64_t(vfs.f_bavail) * unit;
    if (total) total->QuadPart = uint64_t(vfs.f_blocks) * unit;
    if (free) free->QuadPart = uint64_t(vfs.f_bfree) * unit;
    SetLastError(ERROR_SUCCESS);
    return TRUE;
}

// ---- File stamps ----

namespace {

void StampFrom(const struct stat& st, uint32_t generation, FileStamp* out) {
    out->dev = uint64_t(st.st_dev);
    out->ino = uint64_t(st.st_ino);
    out->size = int64_t(st.st_size);
    out->mtimeSec = int64_t(st.st_mtim.tv_sec);
    out->mtimeNsec = int32_t(st.st_mtim.tv_nsec);
    out->ctimeSec = int64_t(st.st_ctim.tv_sec);
    out->ctimeNsec = int32_t(st.st_ctim.tv_nsec);
    out->mode = uint32_t(st.st_mode);
    out->rootGeneration = generation;
}

} // namespace

bool StampDrivePath(const char* path, std::string* host, FileStamp* out) {
    // The generation first: a root changed during the resolution leaves a
    // stamp that will not match.
    const uint32_t generation = gRootGeneration.load(std::memory_order_acquire);
    ResolvedPath r;
    if (ResolveDrivePath(path, &r) != ERROR_SUCCESS || !r.exists || r.isProgramFile || !S_ISREG(r.st.st_mode))
        return false;
    StampFrom(r.st, generation, out);
    *host = r.host;
    return true;
}

bool StampHostPath(const std::string& host, FileStamp* out) {
    const uint32_t generation = gRootGeneration.load(std::memory_order_acquire);
    struct stat st;
    if (::fstatat(AT_FDCWD, host.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode)) return false;
    StampFrom(st, generation, out);
    return true;
}

} // namespace pl
