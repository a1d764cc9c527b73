// Host files: a table of open files behind opaque non-zero 32-bit handles,
// and the confinement of every name under the host root.
//
// A name is relative: both "/" and "\" separate, "." and empty parts are
// skipped, and a name that is absolute (leading separator or drive letter),
// holds "..", a NUL or more than 1024 bytes is refused. The directory part is
// resolved with realpath and must lie inside the root's real path; the last
// part is opened with O_NOFOLLOW relative to that directory, and when it is a
// symbolic link it is followed only if its real path also lies inside. Only
// regular files are opened (O_NONBLOCK while opening, so a FIFO cannot hold
// the reader thread up).
//
// Every length from the channel is capped before anything is allocated:
// fread answers at most kMaxRead bytes, freadline and configuration answers
// at most kMaxLine; beyond, the request is answered without payload and the
// engine's call returns its initial result. mLock guards the table.
#include "hostproxy/hostfiles.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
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

bool Within(const std::string& path, const std::string& root) {
    if (root == "/") return true;
    return path == root ||
           (path.size() > root.size() && path.compare(0, root.size(), root) == 0 && path[root.size()] == '/');
}

std::string RealPath(const std::string& path) {
    char* rp = realpath(path.c_str(), nullptr);
    if (!rp) return {};
    std::string out(rp);
    free(rp);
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
    std::string mRealRoot;

    ~Impl() { CloseAll(); }

    void CloseAll() {
        for (auto& f : mFiles)
            fclose(f.second);
        mFiles.clear();
    }

    const std::string& Root() {
        if (mRealRoot.empty()) {
            MakeDirs(mSettings.root);
            mRealRoot = RealPath(mSettings.root);
        }
        return mRealRoot;
    }

    // The directory holding the last part of parts, inside the root: its fd
    // and real path, or -1.
    int OpenDir(const std::vector<std::string>& parts, std::string& realDir) {
        const std::string& root = Root();
        if (root.empty()) {
            errno = ENOENT;
            return -1;
        }
        std::string path = root;
        for (size_t i = 0; i + 1 < parts.size(); ++i)
            path += "/" + parts[i];
        realDir = RealPath(path);
        if (realDir.empty()) return -1;
        if (!Within(realDir, root)) {
            errno = EACCES;
            return -1;
        }
        return open(realDir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    }

    int OpenConfined(const std::string& name, int flags, int mode) {
        std::vector<std::string> parts;
        if (!SplitName(name, parts)) {
            errno = EACCES;
            return -1;
        }
        std::string realDir;
        int dir = OpenDir(parts, realDir);
        if (dir < 0) return -1;
        int fl = flags | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC;
        int fd = openat(dir, parts.back().c_str(), fl, mode);
        if (fd < 0 && errno == ELOOP) {
            // A symbolic link: followed only when it stays inside the root.
            std::string target = RealPath(realDir + "/" + parts.back());
            if (target.empty() || !Within(target, Root())) {
                close(dir);
                errno = EACCES;
                return -1;
            }
            fd = open(target.c_str(), fl, mode);
        }
        int err = errno;
        close(dir);
        if (fd < 0) {
            errno = err;
            return -1;
        }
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
        std::string realDir;
        int dir = OpenDir(parts, realDir);
        if (dir < 0) return -1;
        struct stat st {};
        int32_t result = -1;
        // Only regular files: a link is never followed out, nor removed.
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
        std::vector<uint8_t> buf(total, 0);
        size_t items = 0;
        if (FILE* f = Get(req.Word(3)); f && total > 0) items = fread(buf.data(), size, count, f);
        Reply r;
        r.Word(chunk);
        for (uint32_t off = 0; off < total; off += chunk)
            r.Bytes(buf.data() + off, std::min(chunk, total - off));
        r.Word(uint32_t(items));
        return r;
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
