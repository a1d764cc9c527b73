// Host files: a table of open files behind opaque non-zero 32-bit handles,
// and the confinement of every name under the host root.
//
// A name is relative: both "/" and "\" separate, "." and empty parts are
// skipped, and a name that is absolute (leading separator or drive letter),
// holds "..", a NUL or more than 1024 bytes is refused. The root is opened
// once as a directory, and every name is opened beneath that descriptor in
// one step, so that nothing checked earlier can be swapped before the open
// (a path part renamed or exchanged for a symbolic link meanwhile):
//  - openat2 with RESOLVE_BENEATH where the kernel has it (probed once at
//    run time): the kernel refuses any step out of the root, through "..",
//    an absolute link or a link whose target leaves it;
//  - otherwise our own walk: one part at a time with openat(O_NOFOLLOW)
//    relative to the directory opened before; a symbolic link is read and
//    its (relative) target walked the same way, ".." going back to the
//    directory we came from, never above the root; absolute targets are
//    refused.
// Links that stay inside are followed either way. Only regular files are
// opened (O_NONBLOCK while opening, so a FIFO cannot hold the reader thread
// up).
//
// Every length from the channel is capped before anything is allocated:
// fread answers at most kMaxRead bytes (and holds only what the file gave), freadline and configuration answers
// at most kMaxLine; beyond, the request is answered without payload and the
// engine's call returns its initial result. mLock guards the table.
#include "hostproxy/hostfiles.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>
#include <vector>

#include "hostproxy/trace.h"

namespace hostproxy {

namespace {

constexpr size_t kMaxNameLength = 1024;
constexpr uint32_t kMaxRead = 16u << 20;
constexpr int32_t kMaxLine = 65536;

struct ModeInfo {
    const char* mode;  // as the engine sends it
    int flags;         // open flags
    const char* stdio; // fdopen mode
};

// The fopen modes accepted; "t" (text) reads as binary: the host does not
// translate line ends.
constexpr ModeInfo kModes[] = {
    {"r", O_RDONLY, "r"},
    {"rb", O_RDONLY, "r"},
    {"rt", O_RDONLY, "r"},
    {"r+", O_RDWR, "r+"},
    {"rb+", O_RDWR, "r+"},
    {"r+b", O_RDWR, "r+"},
    {"rt+", O_RDWR, "r+"},
    {"r+t", O_RDWR, "r+"},
    {"w", O_WRONLY | O_CREAT | O_TRUNC, "w"},
    {"wb", O_WRONLY | O_CREAT | O_TRUNC, "w"},
    {"wt", O_WRONLY | O_CREAT | O_TRUNC, "w"},
    {"w+", O_RDWR | O_CREAT | O_TRUNC, "w+"},
    {"wb+", O_RDWR | O_CREAT | O_TRUNC, "w+"},
    {"w+b", O_RDWR | O_CREAT | O_TRUNC, "w+"},
    {"wt+", O_RDWR | O_CREAT | O_TRUNC, "w+"},
    {"w+t", O_RDWR | O_CREAT | O_TRUNC, "w+"},
    {"a", O_WRONLY | O_CREAT | O_APPEND, "a"},
    {"ab", O_WRONLY | O_CREAT | O_APPEND, "a"},
    {"at", O_WRONLY | O_CREAT | O_APPEND, "a"},
    {"a+", O_RDWR | O_CREAT | O_APPEND, "a+"},
    {"ab+", O_RDWR | O_CREAT | O_APPEND, "a+"},
    {"a+b", O_RDWR | O_CREAT | O_APPEND, "a+"},
    {"at+", O_RDWR | O_CREAT | O_APPEND, "a+"},
    {"a+t", O_RDWR | O_CREAT | O_APPEND, "a+"},
};

const ModeInfo* FindMode(const std::string& mode) {
    for (const ModeInfo& m : kModes)
        if (mode == m.mode) return &m;
    return nullptr;
}

// Splits a relative name into its parts; false for a name we refuse.
bool SplitName(const std::string& raw, std::vector<std::string>& parts) {
    parts.clear();
    if (raw.empty() || raw.size() > kMaxNameLength || memchr(raw.data(), 0, raw.size())) return false;
    if (raw[0] == '/' || raw[0] == '\\') return false;
    if (raw.size() >= 2 && raw[1] == ':') return false; // a drive letter
    std::string part;
    for (size_t i = 0; i <= raw.size(); ++i) {
        char c = i < raw.size() ? raw[i] : '/';
        if (c != '/' && c != '\\') {
            part += c;
            continue;
        }
        if (part == "..") return false;
        if (!part.empty() && part != ".") parts.push_back(part);
        part.clear();
    }
    return !parts.empty();
}

// openat2 as the kernel takes it (the C library has no wrapper); the system
// call number is the same on i386 and x86-64.
constexpr long kSysOpenat2 = 437;
struct QxOpenHow {
    uint64_t flags;
    uint64_t mode;
    uint64_t resolve;
};
constexpr uint64_t kResolveNoMagicLinks = 0x02;
constexpr uint64_t kResolveBeneath = 0x08;
// Symbolic links followed in one name by our own walk (as the kernel's limit).
constexpr int kMaxLinks = 40;
// The C library adds O_LARGEFILE to its own opens only: a 32-bit kernel
// would refuse a file past 2 GiB opened through openat2 without it (as the
// drive layer does).
#ifdef __O_LARGEFILE
constexpr int kLargeFile = __O_LARGEFILE;
#else
constexpr int kLargeFile = 0;
#endif

int Openat2(int dir, const char* name, int flags, int mode) {
    QxOpenHow how{};
    how.flags = uint64_t(uint32_t(flags | O_CLOEXEC | kLargeFile));
    how.mode = (flags & O_CREAT) ? uint64_t(mode) : 0;
    how.resolve = kResolveBeneath | kResolveNoMagicLinks;
    return int(syscall(kSysOpenat2, dir, name, &how, sizeof how));
}

// Appends the parts of a link's target (split at "/") in front of todo.
void PushLinkTarget(const std::string& target, std::deque<std::string>& todo) {
    std::vector<std::string> parts;
    size_t start = 0;
    for (size_t i = 0; i <= target.size(); ++i)
        if (i == target.size() || target[i] == '/') {
            parts.push_back(target.substr(start, i - start));
            start = i + 1;
        }
    todo.insert(todo.begin(), parts.begin(), parts.end());
}

std::string Join(const std::vector<std::string>& parts, size_t count) {
    std::string out;
    for (size_t i = 0; i < count; ++i)
        out += (i ? "/" : "") + parts[i];
    return out;
}

void MakeDirs(const std::string& path) {
    std::string cur;
    for (size_t i = 0; i <= path.size(); ++i) {
        if (i == path.size() || (path[i] == '/' && i > 0)) {
            cur = path.substr(0, i);
            if (mkdir(cur.c_str(), 0755) != 0 && errno != EEXIST)
                Trace(0, "files: cannot make %s (errno %d)\n", cur.c_str(), errno);
        }
    }
}

} // namespace

struct HostFiles::Impl {
    FileSettings mSettings;
    mutable std::mutex mLock;
    std::map<uint32_t, FILE*> mFiles;
    uint32_t mNext = 1;
    int mRootFd = -1;
    int mHaveOpenat2 = -1; // -1 not probed yet, 0 no, 1 yes

    ~Impl() {
        CloseAll();
        if (mRootFd >= 0) close(mRootFd);
    }

    void CloseAll() {
        for (auto& f : mFiles)
            fclose(f.second);
        mFiles.clear();
    }

    // The root's directory descriptor, made and opened on first use.
    int Root() {
        if (mRootFd < 0) {
            MakeDirs(mSettings.root);
            mRootFd = open(mSettings.root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
            if (mRootFd < 0)
                Trace(0, "files: cannot open the host root %s (errno %d)\n", mSettings.root.c_str(), errno);
        }
        return mRootFd;
    }

    bool UseOpenat2(int root) {
        if (mSettings.resolveByWalk) return false;
        if (mHaveOpenat2 < 0) {
            int fd = Openat2(root, ".", O_RDONLY | O_DIRECTORY, 0);
            mHaveOpenat2 = fd >= 0 ? 1 : 0;
            if (fd >= 0) close(fd);
            Trace(2, "files: openat2 %s\n", fd >= 0 ? "used" : "not offered: names are walked");
        }
        return mHaveOpenat2 == 1;
    }

    // Opens rel (parts joined by "/", no "..") beneath the root: an fd or -1
    // with errno set (EACCES for a name that would leave the root).
    int OpenBeneath(const std::string& rel, int flags, int mode) {
        int root = Root();
        if (root < 0) {
            errno = ENOENT;
            return -1;
        }
        if (!UseOpenat2(root)) return Walk(root, rel, flags, mode);
        int fd = -1;
        // EAGAIN: a rename raced the lookup; the kernel asks for a retry.
        for (int attempt = 0; attempt < 8; ++attempt) {
            fd = Openat2(root, rel.c_str(), flags, mode);
            if (fd >= 0 || errno != EAGAIN) break;
        }
        if (fd < 0 && errno == EXDEV) errno = EACCES;
        return fd;
    }

    // The walk for kernels without openat2: see the module comment.
    int Walk(int root, const std::string& rel, int flags, int mode) {
        std::deque<std::string> todo;
        PushLinkTarget(rel, todo);
        std::vector<int> dirs; // opened below the root; back() is where we are
        auto fail = [&](int err) {
            for (int d : dirs)
                close(d);
            errno = err;
            return -1;
        };
        int links = 0;
        while (!todo.empty()) {
            std::string part = std::move(todo.front());
            todo.pop_front();
            if (part.empty() || part == ".") {
                if (todo.empty() && !dirs.empty()) break; // a trailing "/": the name is a directory
                continue;
            }
            int here = dirs.empty() ? root : dirs.back();
            if (part == "..") {
                if (dirs.empty()) return fail(EACCES); // above the root
                close(dirs.back());
                dirs.pop_back();
                continue;
            }
            bool last = todo.empty();
            int fl = last ? flags : O_PATH | O_DIRECTORY;
            int fd = openat(here, part.c_str(), fl | O_NOFOLLOW | O_CLOEXEC, mode);
            if (fd < 0 && (errno == ELOOP || errno == ENOTDIR)) {
                // Perhaps a symbolic link: read it here and walk its target.
                int err = errno;
                char target[4096];
                ssize_t n = readlinkat(here, part.c_str(), target, sizeof target);
                if (n < 0) return fail(err); // not a link: the open's own error
                if (n == 0 || size_t(n) >= sizeof target || target[0] == '/' || ++links > kMaxLinks)
                    return fail(EACCES);
                PushLinkTarget(std::string(target, size_t(n)), todo);
                continue;
            }
            if (fd < 0) return fail(errno);
            if (last) {
                for (int d : dirs)
                    close(d);
                return fd;
            }
            dirs.push_back(fd);
        }
        return fail(EISDIR); // the name ends at a directory (or at the root)
    }

    int OpenConfined(const std::string& name, int flags, int mode) {
        std::vector<std::string> parts;
        if (!SplitName(name, parts)) {
            errno = EACCES;
            return -1;
        }
        int fd = OpenBeneath(Join(parts, parts.size()), flags | O_NONBLOCK, mode);
        if (fd < 0) return -1;
        struct stat st {};
        if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
            close(fd);
            errno = EACCES;
            return -1;
        }
        int cur = fcntl(fd, F_GETFL);
        if (cur >= 0) fcntl(fd, F_SETFL, cur & ~O_NONBLOCK);
        return fd;
    }

    FILE* Get(uint32_t handle) {
        auto it = mFiles.find(handle);
        return it == mFiles.end() ? nullptr : it->second;
    }

    uint32_t FOpen(const std::string& name, const std::string& mode) {
        const ModeInfo* m = FindMode(mode);
        if (!m || mFiles.size() >= mSettings.maxOpen) return 0;
        int fd = OpenConfined(name, m->flags, 0644);
        if (fd < 0) {
            Trace(1, "files: fopen(%s, %s) refused (errno %d)\n", name.c_str(), mode.c_str(), errno);
            return 0;
        }
        FILE* f = fdopen(fd, m->stdio);
        if (!f) {
            close(fd);
            return 0;
        }
        // Handles are opaque, non-zero and not reused while a file holds them.
        while (mNext == 0 || mFiles.count(mNext))
            ++mNext;
        uint32_t h = mNext++;
        mFiles[h] = f;
        return h;
    }

    int32_t Unlink(const std::string& name) {
        std::vector<std::string> parts;
        if (!SplitName(name, parts)) return -1;
        int dir = parts.size() == 1 ? (Root() < 0 ? -1 : dup(Root()))
                                    : OpenBeneath(Join(parts, parts.size() - 1), O_RDONLY | O_DIRECTORY, 0);
        if (dir < 0) return -1;
        struct stat st {};
        int32_t result = -1;
        // Only regular files: a link is never followed out, nor removed (and
        // one swapped in after the check is removed itself, never its target).
        if (fstatat(dir, parts.back().c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st.st_mode) &&
            unlinkat(dir, parts.back().c_str(), 0) == 0)
            result = 0;
        close(dir);
        return result;
    }

    Reply FRead(const Request& req) {
        uint32_t total = req.Word(0), size = req.Word(1), count = req.Word(2);
        // The engine computes total = size * count in 32 bits; a product that
        // overflowed, or a total that is not the product, is refused, and so
        // is a total beyond what we hold at once.
        uint64_t product = uint64_t(size) * uint64_t(count);
        if (product != total || total > kMaxRead) return Reply::NoPayload();
        uint32_t chunk = std::max<uint32_t>(1, mSettings.freadChunk); // never 0: the engine divides by it
        // The engine always takes total bytes; what the file does not give is
        // zeros that the reply writes without holding them. So an unknown
        // handle, or a read at the end, holds nothing.
        std::vector<uint8_t> data;
        size_t got = 0;
        if (FILE* f = Get(req.Word(3)); f && total > 0) got = ReadUpTo(f, total, data);
        Reply r;
        r.Word(chunk);
        r.Chunked(std::move(data), total, chunk);
        r.Word(uint32_t(size ? got / size : 0)); // whole items, as fread counts them
        return r;
    }

    // Reads up to total bytes into data, growing it only as the file gives
    // bytes (its size at the start is the first guess). The bytes read.
    static size_t ReadUpTo(FILE* f, uint32_t total, std::vector<uint8_t>& data) {
        size_t want = 64 * 1024;
        struct stat st {};
        off_t pos = ftello(f);
        if (fstat(fileno(f), &st) == 0 && pos >= 0 && st.st_size >= pos) want = size_t(st.st_size - pos) + 1;
        size_t got = 0;
        for (;;) {
            want = std::min<size_t>(std::max<size_t>(want, 1), total - got);
            data.resize(got + want);
            size_t n = fread(data.data() + got, 1, want, f);
            got += n;
            if (n < want || got == total) break;
            want = std::max<size_t>(got, 64 * 1024); // the file grew: double
        }
        data.resize(got);
        return got;
    }

    Reply FReadLine(const Request& req) {
        int32_t size = req.Int(0);
        if (size > kMaxLine) return Reply::NoPayload();
        std::vector<uint8_t> buf(size_t(std::max(size, 0)), 0);
        int32_t got = 0;
        FILE* f = Get(req.Word(1));
        // As fgets: up to size - 1 bytes, through the first line end, then a
        // terminator; the result is the line's length (0: nothing read).
        while (f && got + 1 < size) {
            int c = fgetc(f);
            if (c == EOF) break;
            buf[size_t(got++)] = uint8_t(c);
            if (c == '\n') break;
        }
        Reply r;
        r.Word(uint32_t(got));
        if (size > 0) r.Bytes(buf.data(), buf.size());
        return r;
    }
};

HostFiles::HostFiles(const FileSettings& settings) : mImpl(std::make_unique<Impl>()) {
    mImpl->mSettings = settings;
}

HostFiles::~HostFiles() = default;

bool HostFiles::Serves(uint32_t type) {
    switch (type) {
    case kReqFOpen:
    case kReqFClose:
    case kReqFRead:
    case kReqFReadLine:
    case kReqFSeek:
    case kReqFTell:
    case kReqFEof:
    case kReqUnlink:
        return true;
    default:
        return false;
    }
}

Reply HostFiles::Handle(const Request& req) {
    std::lock_guard<std::mutex> hold(mImpl->mLock);
    Impl& d = *mImpl;
    Reply r;
    switch (req.type) {
    case kReqFOpen:
        return r.Word(d.FOpen(req.Text(0), req.Text(1)));
    case kReqFClose: {
        auto it = d.mFiles.find(req.Word(0));
        if (it == d.mFiles.end()) return r.Word(uint32_t(EOF));
        int rc = fclose(it->second);
        d.mFiles.erase(it);
        return r.Word(rc == 0 ? 0 : uint32_t(EOF));
    }
    case kReqFRead:
        return d.FRead(req);
    case kReqFReadLine:
        return d.FReadLine(req);
    case kReqFSeek: {
        FILE* f = d.Get(req.Word(0));
        int32_t origin = req.Int(2);
        if (!f || origin < SEEK_SET || origin > SEEK_END) return r.Word(uint32_t(-1));
        return r.Word(fseeko(f, off_t(req.Int(1)), origin) == 0 ? 0 : uint32_t(-1));
    }
    case kReqFTell: {
        FILE* f = d.Get(req.Word(0));
        off_t pos = f ? ftello(f) : -1;
        return r.Word(pos < 0 || pos > INT32_MAX ? uint32_t(-1) : uint32_t(pos));
    }
    case kReqFEof: {
        FILE* f = d.Get(req.Word(0));
        return r.Word(!f || feof(f) ? 1 : 0); // no file reads as its end
    }
    case kReqUnlink:
        return r.Word(uint32_t(d.Unlink(req.Text(0))));
    default:
        return Reply::NoPayload();
    }
}

void HostFiles::DropAll() {
    std::lock_guard<std::mutex> hold(mImpl->mLock);
    mImpl->CloseAll();
}

uint32_t HostFiles::OpenCount() const {
    std::lock_guard<std::mutex> hold(mImpl->mLock);
    return uint32_t(mImpl->mFiles.size());
}

int HostFiles::OpenConfined(const std::string& name, int flags, int mode) {
    std::lock_guard<std::mutex> hold(mImpl->mLock);
    return mImpl->OpenConfined(name, flags, mode);
}

} // namespace hostproxy
