// The HTTP server's replies: the status table, the reply header, the output
// queue written in pieces of 4096 bytes, error pages, files from the
// document root with their content types, and the texts and dates replies
// are built from.
//
// A path is built from the URI's decoded pieces; a piece that could name
// anything but one entry of its folder ("", ".", "..", or one holding "/",
// "\", ":" or a NUL) is refused with 404 before any file is touched, and the
// resulting path must lie under the root. The target has no symbolic links,
// but the folder of a drive on Linux may hold some: the file served must be
// the one its path names beneath the root folder with links followed only
// while they stay beneath it (the platform keeps names beneath their drive,
// which is not enough: the whole drive is not the document root).

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <mutex>
#include <new>

#include "mgsource/debug/dbgtools.h"
#include "mgsource/files/filemgr.h"
#include "mgsource/network/connect.h"
#include "platform/clock.h"
#include "platform/drives.h"
#include "platform/files.h"
#include "qxapi/memory.h"
#include "qxapi/resource.h"
#include "qxapi/strings.h"
#include "qxapi/timemgr.h"
#include "qxsource/server/webint.h"

namespace qxweb {

namespace {

constexpr const char kFPPPiece[] = ".QX_FrontPanelProtocol.rpvi7";
constexpr const char kFPPBody[] = ".Quorvex FPP";

class TextObj : public OutObj {
public:
    explicit TextObj(std::string t) : mText(std::move(t)) {}
    int32 Read(uChar* buf, int32 max) override {
        const size_t n = std::min(mText.size() - mPos, size_t(max));
        std::memcpy(buf, mText.data() + mPos, n);
        mPos += n;
        return int32(n);
    }
    int64 Left() const override { return int64(mText.size() - mPos); }

private:
    std::string mText;
    size_t mPos = 0;
};

// A file whose size the reply header states is read up to that size and no
// further: what it grows by meanwhile is not the reply's, and the end is
// known without another read to find it.
class FileObj : public OutObj {
public:
    FileObj(File f, int64 size) : mFile(f), mLeft(size) {}
    ~FileObj() override {
        if (mFile) FMClose(mFile);
    }
    int32 Read(uChar* buf, int32 max) override {
        if (mLeft == 0) return 0;
        const int32 ask = mLeft > 0 ? int32(std::min<int64>(max, mLeft)) : max;
        int32 got = 0;
        const MgErr err = FMRead(mFile, ask, &got, buf);
        if (err && err != kMgErrEOF) return -1;
        if (mLeft > 0) mLeft -= got;
        return got;
    }
    int64 Left() const override { return mLeft; }

private:
    File mFile;
    int64 mLeft; // bytes still to read; -1: to the end of the file
};

// A file opened by its descriptor on the usual path, read as FileObj reads
// a file of the file manager: up to the size the reply header states.
// The read is entered in the sharing table while the object lives (see
// OpenPlainFileBeneathRoot).
class FdObj : public OutObj {
public:
    FdObj(pl::HostFd fd, const struct stat& st, int64 size)
        : mFd(std::move(fd)), mDev(st.st_dev), mIno(st.st_ino), mLeft(size) {}
    ~FdObj() override { pl::LeaveSharedRead(mDev, mIno, this); }
    FdObj(const FdObj&) = delete;
    FdObj& operator=(const FdObj&) = delete;
    // Enters this read in the sharing table; false when it would clash.
    bool Share() { return pl::EnterSharedRead(mDev, mIno, this); }
    int32 Read(uChar* buf, int32 max) override {
        if (mLeft == 0) return 0;
        const size_t ask = size_t(std::min<int64>(max, mLeft));
        ssize_t got;
        do
            got = ::read(mFd.Get(), buf, ask);
        while (got < 0 && errno == EINTR);
        if (got < 0) return -1;
        mLeft -= got;
        return int32(got);
    }
    int64 Left() const override { return mLeft; }

private:
    pl::HostFd mFd;
    dev_t mDev;
    ino_t mIno;
    int64 mLeft; // bytes still to read
};

// The built-in texts, used without an application resource file.
const char* const kList26000[] = {"index.html", "www.log", "www"};
const char* const kList26002[] = {
    "htm",  "text/html",
    "html", "text/html",
    "txt",  "text/plain",
    "css",  "text/css",
    "js",   "application/javascript",
    "png",  "image/png",
    "jpg",  "image/jpeg",
    "jpeg", "image/jpeg",
    "gif",  "image/gif",
    "ico",  "image/x-icon",
    "json", "application/json",
    "xml",  "text/xml",
    "svg",  "image/svg+xml",
    "pdf",  "application/pdf",
};
// Page parts: head, tail, then the bodies of the status table (each "%s"
// takes the inserted, escaped text).
const char* const kList26010[] = {
    "<HTML><HEAD><TITLE>%s</TITLE></HEAD>\r\n<BODY><H1>%s</H1>\r\n",
    "</BODY></HTML>\r\n",
    "<P>The server could not answer this request.</P>\r\n",
    "<P>You are not allowed to view the panel of the VI \"%s\".</P>\r\n",
    "<P>The host \"%s\" is not allowed to reach this server.</P>\r\n",
    "<P>The VI \"%s\" is not in memory.</P>\r\n",
    "<P>The document \"%s\" was not found on this server.</P>\r\n",
    "<P>The address \"%s\" is too long.</P>\r\n",
    "<P>The server failed while answering this request:</P>\r\n<PRE>%s</PRE>\r\n",
    "<P>The method of this request is not implemented:</P>\r\n<PRE>%s</PRE>\r\n",
};

template <size_t N> std::string Entry(const char* const (&list)[N], int32 index) {
    return index >= 1 && size_t(index) <= N ? list[index - 1] : std::string();
}

// Every "%s" of the page part replaced by the (escaped) text.
std::string Fill(const std::string& part, const std::string& text) {
    std::string out;
    size_t at = 0;
    while (true) {
        const size_t p = part.find("%s", at);
        if (p == std::string::npos) break;
        out.append(part, at, p - at);
        out += HtmlEscape(text);
        at = p + 2;
    }
    out.append(part, at, std::string::npos);
    return out;
}

std::string Lower(std::string s) {
    for (char& ch : s)
        if (ch >= 'A' && ch <= 'Z') ch = char(ch - 'A' + 'a');
    return s;
}

int HexVal(char ch) {
    if (ch >= '0' && ch <= '9') return ch - '0';
    if (ch >= 'a' && ch <= 'f') return ch - 'a' + 10;
    if (ch >= 'A' && ch <= 'F') return ch - 'A' + 10;
    return -1;
}

bool PieceAllowed(const std::string& piece) {
    if (piece.empty() || piece == "." || piece == "..") return false;
    for (char ch : piece)
        if (ch == '/' || ch == '\\' || ch == ':' || ch == '\0') return false;
    return true;
}

// True when p names the root or something under it.
bool UnderRoot(Path root, Path p) {
    const int32 rd = FDepth(root);
    int32 d = FDepth(p);
    if (rd < 0 || d < rd) return false;
    Path up = FEmptyPath(nullptr);
    if (!up || FPathCpy(up, p) != kMgErrNone) {
        if (up) FDestroyPath(&up);
        return false;
    }
    while (d > rd) {
        if (FDirName(up, up) != kMgErrNone) break;
        d--;
    }
    const bool same = d == rd && FPathCmp(up, root) == 0;
    FDestroyPath(&up);
    return same;
}

// True when the open file f is the file that p names beneath the folder
// root, reached with links followed only while they stay beneath root. The
// open file is compared with what the confined look-up finds (device and
// file index), so a link changed in between cannot slip another file in.
bool OpenedBeneathRoot(Path root, Path p, File f) {
    pl::ResolvedPath r, fr;
    if (pl::ResolveDrivePath(PathText(root).c_str(), &r) != pl::ERROR_SUCCESS || !r.exists || !r.driveFd) return false;
    if (pl::ResolveDrivePath(PathText(p).c_str(), &fr) != pl::ERROR_SUCCESS || !fr.exists || fr.drive != r.drive)
        return false;
    std::string below;
    if (r.rel.empty())
        below = fr.rel;
    else if (fr.rel.size() > r.rel.size() && fr.rel.compare(0, r.rel.size(), r.rel) == 0 && fr.rel[r.rel.size()] == '/')
        below = fr.rel.substr(r.rel.size() + 1);
    else
        return false;
    pl::HostFd rootFd(pl::OpenBeneath(r.driveFd.Get(), r.rel, O_PATH | O_DIRECTORY));
    if (!rootFd) return false;
    pl::HostFd fileFd(pl::OpenBeneath(rootFd.Get(), below, O_PATH));
    struct stat st {};
    if (!fileFd || ::fstat(fileFd.Get(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
    // A File of the file manager is a handle of the platform's file table.
    pl::BY_HANDLE_FILE_INFORMATION info{};
    if (!pl::GetFileInformationByHandle(reinterpret_cast<pl::HANDLE>(f), &info)) return false;
    const uint64_t ino = (uint64_t(info.nFileIndexHigh) << 32) | info.nFileIndexLow;
    return info.dwVolumeSerialNumber == pl::DWORD(st.st_dev) && ino == uint64_t(st.st_ino);
}

// A name the drive layer takes as it is written: no character it refuses,
// no trailing space or dot (which it drops), not a device's name, not the
// program's own file. Any other name takes the general path.
bool NameAsWritten(const std::string& name) {
    if (name.empty() || name.back() == ' ' || name.back() == '.') return false;
    for (const unsigned char ch : name)
        if (ch < 32 || std::strchr("<>:\"|?*", ch)) return false;
    return !pl::IsReservedDeviceName(name.data(), name.size()) && Lower(name) != "qxengine.exe";
}

// The folder root opened beneath its drive (O_PATH), links followed only
// while they stay beneath the drive; unset when it is not there. From its
// names as written when the drive layer takes each as it is written and
// they are there so (what path resolution finds first, without its look at
// each name on the way); else (a name in another case on disk, a link that
// leaves the drive, a missing folder) through path resolution.
pl::HostFd OpenRootFolder(const std::string& text) {
    const char letter = text.empty() ? 0 : char(text[0] & ~0x20);
    if (text.size() > 3 && letter >= 'A' && letter <= 'Z' && text[1] == ':' && text[2] == '\\') {
        std::string rel;
        bool plain = true;
        for (size_t at = 3; plain && at <= text.size();) {
            size_t e = text.find('\\', at);
            if (e == std::string::npos) e = text.size();
            const std::string name = text.substr(at, e - at);
            plain = PieceAllowed(name) && NameAsWritten(name);
            rel += (rel.empty() ? "" : "/") + name;
            at = e + 1;
        }
        if (plain)
            if (pl::HostFd drive = pl::OpenDrive(letter)) {
                pl::HostFd fd(pl::OpenBeneath(drive.Get(), rel, O_PATH | O_DIRECTORY));
                if (fd) return fd;
            }
    }
    pl::ResolvedPath r;
    if (pl::ResolveDrivePath(text.c_str(), &r) != pl::ERROR_SUCCESS || !r.exists || !r.driveFd) return {};
    return pl::HostFd(pl::OpenBeneath(r.driveFd.Get(), r.rel, O_PATH | O_DIRECTORY));
}

// The folder root of the last request, kept open between requests: opening
// it costs a look at each name on its way and two more descriptors each
// time. Before each use, one look at its Linux path must still find the
// very folder held (device and file number): a folder renamed, replaced,
// removed or reached through a link changed since is opened afresh, so a
// request is served from the folder its path names now, as before. Kept for
// one root path of one target root; the server's stop lets it go.
struct RootFolderCache {
    std::mutex lock;
    std::string text;            // the root's path text
    uint32_t rootGeneration = 0; // of the target root it lies in (pl::TargetRootGeneration)
    std::string host;            // its Linux path, looked at before each use
    dev_t dev = 0;
    ino_t ino = 0;
    // Its change time when opened: a folder deleted and another made in its
    // place may take the same file number, never the same change time.
    struct timespec ctime {};
    pl::HostFd fd;
};

bool SameTime(const struct timespec& a, const struct timespec& b) {
    return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec;
}

RootFolderCache& RootCache() {
    static RootFolderCache* cache = new RootFolderCache; // never destroyed: a request may still run at exit
    return *cache;
}

// A descriptor of the folder root for this request (a duplicate of the kept
// one would cost a system call; the kept one is lent instead): *fd is the
// folder, valid while the returned lock is held. text: the root's path
// text (PathText).
std::unique_lock<std::mutex> LendRootFolder(const std::string& text, int* fd, pl::HostFd* own) {
    RootFolderCache& c = RootCache();
    std::unique_lock<std::mutex> hold(c.lock);
    *fd = -1;
    // Read before the folder is opened: a root changed meanwhile leaves a
    // generation that no later request matches.
    const uint32_t generation = pl::TargetRootGeneration();
    struct stat st {};
    if (c.fd && c.text == text && c.rootGeneration == generation && ::stat(c.host.c_str(), &st) == 0 &&
        st.st_dev == c.dev && st.st_ino == c.ino && SameTime(st.st_ctim, c.ctime)) {
        *fd = c.fd.Get();
        return hold;
    }
    c.fd.Reset();
    c.text.clear();
    pl::HostFd opened = OpenRootFolder(text);
    if (!opened) return hold;
    // Kept only when its Linux path names the folder opened: the look
    // before each use can then tell whether it still does.
    pl::ResolvedPath r;
    struct stat held {};
    if (::fstat(opened.Get(), &held) == 0 && pl::ResolveDrivePath(text.c_str(), &r) == pl::ERROR_SUCCESS && r.exists &&
        !r.host.empty() && ::stat(r.host.c_str(), &st) == 0 && st.st_dev == held.st_dev && st.st_ino == held.st_ino) {
        c.fd = std::move(opened);
        c.text = text;
        c.rootGeneration = generation;
        c.host = r.host;
        c.dev = held.st_dev;
        c.ino = held.st_ino;
        c.ctime = held.st_ctim;
        *fd = c.fd.Get();
        return hold;
    }
    *own = std::move(opened);
    *fd = own->Get();
    return hold;
}

// The usual request: below (the names as written, "/"-separated) is a
// regular file beneath the folder root, reached with links followed only
// while they stay beneath it and the final name no link. Opened once,
// asked about through the descriptor: the open descriptor, or an empty one
// when the path is anything else (missing, a folder, a link, another
// spelling of a name on disk, a device), which the general path decides.
pl::HostFd OpenPlainFileBeneathRoot(const std::string& rootText, const std::string& below, struct stat* st) {
    int rootFd = -1;
    pl::HostFd own;
    const std::unique_lock<std::mutex> hold = LendRootFolder(rootText, &rootFd, &own);
    if (rootFd < 0) return {};
    // Non-blocking: a FIFO put in the file's place is refused, not waited on.
    pl::HostFd fd(pl::OpenBeneath(rootFd, below, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY));
    if (!fd || ::fstat(fd.Get(), st) != 0 || !S_ISREG(st->st_mode)) return {};
    return fd;
}

// The modification date of a file's stat record, as the file manager
// reports it (seconds since 1904 of its Win32 file time).
uInt32 ModDateOf(const struct stat& st) {
    int64_t v = int64_t(st.st_mtim.tv_sec) * 10000000 + st.st_mtim.tv_nsec / 100 + pl::kFileTimeUnixEpoch;
    if (v < 0) v = 0;
    return FSecs1904FromFileTime(uInt64(v));
}

void WriteCallback(NCEvt* evt, uInt32);

// A reply that cannot be finished (the client stopped reading, the stream
// broke, the file failed): the connection is reset, so that the client sees
// the reply cut short, never a clean end after a part of it. Logged with
// what was sent.
void CutShort(WebConn* c, MgErr err) {
    DPrintf("web Server: reply to %s cut short after %ld bytes (err=%ld); connection reset",
            DottedAddr(c->peerAddr).c_str(), long(std::min<int64>(c->bytesSent, 0x7FFFFFFF)), long(err));
    if (!c->logged && c->afterWrite != kAfterFPP) {
        c->logged = true;
        LogRequest(c);
    }
    AbortConn(c, err);
}

void AfterWritten(WebConn* c) {
    c->bigWriteBuf.reset();
    if (!c->logged) {
        c->logged = true;
        LogRequest(c);
    }
    switch (c->afterWrite) {
    case kAfterIdle:
        c->state = kConnIdle;
        return;
    case kAfterFPP:
        FPPHandOver(c);
        return;
    default:
        LingerThenClose(c);
    }
}

bool LargeBody(const WebConn* c) {
    int64 all = 0;
    for (const auto& o : c->out) {
        const int64 left = o->Left();
        if (left < 0) return true;
        all += left;
    }
    return all > kWriteBufSize;
}

uChar* WriteBuffer(WebConn* c) {
    return c->bigWriteBuf ? c->bigWriteBuf.get() : c->writeBuf;
}

// Writes until the queue is empty or a write is pending; iterative, so a
// long file written synchronously does not deepen the stack.
void WritePump(WebConn* c) {
    while (true) {
        if (c->writeOff >= c->writeLen) {
            c->writeOff = c->writeLen = 0;
            if (!c->bigWriteBuf && LargeBody(c))
                c->bigWriteBuf.reset(new (std::nothrow) uChar[kBigWriteBufSize]); // else the small one serves
            uChar* const buf = WriteBuffer(c);
            const int32 size = c->bigWriteBuf ? kBigWriteBufSize : kWriteBufSize;
            while (!c->out.empty() && c->writeLen < size) {
                const int32 n = c->out.front()->Read(buf + c->writeLen, size - c->writeLen);
                if (n < 0) {
                    CutShort(c, kMgErrIO);
                    return;
                }
                if (n == 0)
                    c->out.pop_front();
                else
                    c->writeLen += n;
            }
            if (c->writeLen == 0) {
                AfterWritten(c);
                return;
            }
        }
        int32 len = c->writeLen - c->writeOff;
        c->state = kConnWriting;
        const MgErr err =
            NCWrite2(c->nc, WriteBuffer(c) + c->writeOff, &len, ReadWriteTimeoutMs(), WriteCallback, int32(c->cookie));
        if (err == kNCErrPending) return;
        if (err == kNCErrTimeout && len > 0) {
            // Some went: the client makes progress.
            c->writeOff += len;
            c->bytesSent += len;
            continue;
        }
        if (err) {
            CutShort(c, err);
            return;
        }
        c->writeOff += len;
        c->bytesSent += len;
    }
}

void WriteDone(NCEvt* evt, WebConn* c) {
    if (!c) return;
    const int32 done = std::max<int32>(evt->u.io.done, 0);
    c->writeOff += done;
    c->bytesSent += done;
    // The time-out counts from the client's last progress: a write that
    // timed out after some of its bytes went goes on with the rest.
    if (evt->err == kNCErrTimeout && done > 0) {
        WritePump(c);
        return;
    }
    if (evt->err) {
        CutShort(c, evt->err);
        return;
    }
    WritePump(c);
}

void WriteCallback(NCEvt* evt, uInt32) {
    OnCompletion(evt, "WebServerWriteCallback", WriteDone);
}

// WebServerFormatHTTPDate's text for secs, formatted once for each second
// a thread asks about: every reply names the current second and most name a
// file's time, so two texts are kept per thread.
const char* HTTPDateText(uInt32 secs) {
    struct Kept {
        uInt32 secs = 0;
        bool made = false;
        char text[40] = {};
    };
    thread_local Kept tKept[2];
    thread_local uInt32 tNext = 0;
    for (Kept& k : tKept)
        if (k.made && k.secs == secs) return k.text;
    Kept& k = tKept[tNext];
    tNext ^= 1;
    WebServerFormatHTTPDate(secs, k.text);
    k.secs = secs;
    k.made = true;
    return k.text;
}

std::string ReplyHeader(WebConn* c) {
    Server& s = Srv();
    const uInt32 now = TimeInSecs();
    std::string h;
    h.reserve(256);
    h += "HTTP/1.0 ";
    if (c->status >= 0 && c->status <= 999) {
        const char digits[3] = {char('0' + c->status / 100), char('0' + c->status / 10 % 10),
                                char('0' + c->status % 10)};
        h.append(digits, 3);
    } else {
        char number[24];
        std::snprintf(number, sizeof(number), "%03ld", long(c->status));
        h += number;
    }
    h += ' ';
    h += StatusText(c->status);
    h += "\r\nServer: ";
    h += s.serverName;
    h += "\r\nConnection: close\r\nDate: ";
    h += HTTPDateText(now);
    h += "\r\n";
    // The first lines were formatted into 512 bytes: a longer server name
    // is cut there as before.
    if (h.size() > 511) h.resize(511);
    if (c->expires >= 0) {
        h += "Expires: ";
        h += HTTPDateText(now + uInt32(c->expires));
        h += "\r\n";
    }
    if (c->hasLastModified) {
        h += "Last-modified: ";
        h += HTTPDateText(c->lastModified);
        h += "\r\n";
    }
    if (!c->contentType.empty()) {
        h += "Content-type: ";
        h += c->contentType;
        h += "\r\n";
    }
    if (c->contentLength >= 0) {
        h += "Content-length: ";
        h += std::to_string(c->contentLength);
        h += "\r\n";
    }
    h += "\r\n";
    return h;
}

// The paths of a request, freed when it is done with them.
struct PathsHeld {
    Path* a;
    Path* b;
    ~PathsHeld() {
        FDestroyPath(a);
        FDestroyPath(b);
    }
};

// A file opened for a reply, closed unless the reply took it.
struct FileHeld {
    File* f;
    ~FileHeld() {
        if (*f) FMClose(*f);
    }
};

// Appends text to [*at, end), every "%s" of it replaced by insert; false
// when it does not fit. Takes no memory.
bool FillInto(char** at, char* end, const char* text, const char* insert) {
    for (const char* p = text; *p; p++) {
        const char* piece = p;
        size_t n = 1;
        if (p[0] == '%' && p[1] == 's') {
            piece = insert;
            n = std::strlen(insert);
            p++;
        }
        if (size_t(end - *at) < n) return false;
        std::memcpy(*at, piece, n);
        *at += n;
    }
    return true;
}

// The answer 503 with the built-in page, made in buf with no memory taken:
// its length (*pageLen of it the page), 0 when it does not fit.
int32 OverloadedReply(const WebConn* c, char* buf, size_t size, size_t* pageLen) {
    char page[512];
    char* at = page;
    char* const pageEnd = page + sizeof(page);
    const char* const status = StatusText(503);
    if (!FillInto(&at, pageEnd, kList26010[0], status) || !FillInto(&at, pageEnd, kList26010[2], "") ||
        !FillInto(&at, pageEnd, kList26010[1], ""))
        return 0;
    *pageLen = size_t(at - page);
    size_t headerLen = 0;
    if (c->version >= 1.0) {
        // The first lines as ReplyHeader cuts them.
        int n = std::snprintf(buf, std::min<size_t>(size, 512),
                              "HTTP/1.0 503 %s\r\nServer: %s\r\nConnection: close\r\nDate: %s\r\n", status,
                              Srv().serverName.c_str(), HTTPDateText(TimeInSecs()));
        if (n < 0) return 0;
        headerLen = std::min<size_t>(size_t(n), std::min<size_t>(size, 512) - 1);
        n = std::snprintf(buf + headerLen, size - headerLen, "Content-type: text/html\r\nContent-length: %ld\r\n\r\n",
                          long(*pageLen));
        if (n < 0 || size_t(n) >= size - headerLen) return 0;
        headerLen += size_t(n);
    }
    if (size - headerLen < *pageLen) return 0;
    std::memcpy(buf + headerLen, page, *pageLen);
    return int32(headerLen + *pageLen);
}

} // namespace

void FailForMemory(MCCookie id) noexcept {
    WebConn* c = ResolveConn(id, "WebServerNoMemory");
    if (!c || c->state == kConnClosed) return;
    DPrintf("web Server: no memory for the request from %s", DottedAddr(c->peerAddr).c_str());
    // Something of an answer went out or is on its way, the connection
    // lingers after one, or it was lent to CGIBridge.vi: only a close is left.
    const bool untouched = c->bytesSent == 0 && c->writeLen == 0 && c->state != kConnWriting && !c->logged &&
                           !c->lingering && c->phase != kPhaseBridge && c->bridgeDeadline == 0;
    if (!untouched) {
        CloseConn(c, kMgErrMemFull);
        return;
    }
    // What was queued of another answer goes; the connection's own buffer
    // takes this one.
    c->out.clear();
    c->bigWriteBuf.reset();
    size_t pageLen = 0;
    const int32 len = OverloadedReply(c, reinterpret_cast<char*>(c->writeBuf), kWriteBufSize, &pageLen);
    if (len <= 0) {
        CloseConn(c, kMgErrMemFull);
        return;
    }
    c->status = 503;
    c->expires = -1;
    c->hasLastModified = false;
    c->contentType.assign("text/html"); // within the string's own room
    c->contentLength = int64(pageLen);
    c->headerBytes = int64(len) - int64(pageLen);
    c->afterWrite = kAfterClose;
    c->writeOff = 0;
    c->writeLen = len;
    try {
        StartWriting(c);
    } catch (const std::bad_alloc&) {
        if (WebConn* again = ResolveConn(id, "WebServerNoMemory")) CloseConn(again, kMgErrMemFull);
    }
}

void ForgetRootFolder() {
    RootFolderCache& c = RootCache();
    std::lock_guard<std::mutex> hold(c.lock);
    c.fd.Reset();
    c.text.clear();
    c.host.clear();
}

std::unique_ptr<OutObj> TextOut(std::string text) {
    return std::make_unique<TextObj>(std::move(text));
}

std::unique_ptr<OutObj> BytesOut(const uChar* data, int32 len) {
    return std::make_unique<TextObj>(std::string(reinterpret_cast<const char*>(data), size_t(std::max(len, 0))));
}

std::unique_ptr<OutObj> FileOut(File f, int64 size) {
    return std::make_unique<FileObj>(f, size < 0 ? -1 : size);
}

const char* StatusText(int32 status) {
    switch (status) {
    case kHttpOK:
        return "OK";
    case kHttpBadRequest:
        return "Bad Request";
    case kHttpForbidden:
        return "Forbidden";
    case kHttpNotFound:
        return "File Not Found";
    case kHttpURITooLong:
        return "URI Too Long";
    case kHttpInternalError:
        return "Internal Error";
    case kHttpNotImplemented:
        return "Method Not Implemented";
    case kHttpUnavailable:
        return "Service Temporarily Overloaded";
    default:
        return "Unknown Error";
    }
}

void StartWriting(WebConn* c) {
    // An answer followed by the end of the stream and a close: its writes,
    // however small, go out behind this thread, which serves the next
    // connection meanwhile. Answers that keep the connection do not ask.
    if (c->afterWrite == kAfterClose) QXNCQueueWrites(c->nc);
    WritePump(c);
}

void SendReply(WebConn* c, std::unique_ptr<OutObj> body) {
    if (c->version >= 1.0) {
        std::string h = ReplyHeader(c);
        c->headerBytes = int64(h.size());
        c->out.push_back(TextOut(std::move(h)));
    }
    if (body) c->out.push_back(std::move(body));
    StartWriting(c);
}

void SendError(WebConn* c, int32 status) {
    c->status = status;
    int32 entry = 3;
    std::string text;
    const bool image = c->reqType == kReqSnap || c->reqType == kReqMonitor;
    switch (status) {
    case kHttpForbidden:
        entry = image ? 4 : 5;
        text = image ? c->viName : c->peerName;
        break;
    case kHttpNotFound:
        entry = image ? 6 : 7;
        text = image ? c->viName : c->uri;
        break;
    case kHttpURITooLong:
        entry = 8;
        text = c->uri;
        break;
    // The request header, as the page repeats it, without the client's
    // credentials: a page another site's script can read must not hand
    // them on.
    case kHttpInternalError:
        entry = 9;
        text = HeaderWithoutCredentials(c->header);
        break;
    case kHttpNotImplemented:
        entry = 10;
        text = HeaderWithoutCredentials(c->header);
        break;
    default:
        break;
    }
    std::string page = Fill(PageText(1), StatusText(status));
    page += Fill(PageText(entry), text);
    page += Fill(PageText(2), std::string());
    c->contentType = "text/html";
    c->contentLength = int64(page.size());
    c->afterWrite = kAfterClose;
    SendReply(c, TextOut(std::move(page)));
}

void ServeFile(WebConn* c) {
    Server& s = Srv();
    if (c->uri.empty()) {
        SendError(c, kHttpBadRequest);
        return;
    }
    Path p = FEmptyPath(nullptr);
    Path root = FEmptyPath(nullptr);
    // Freed on every way out, a heap too full for a text on the way included.
    const PathsHeld held{&p, &root};
    bool ok = p && root;
    if (ok) {
        std::lock_guard g(s.lock);
        ok = s.rootPath && FPathCpy(p, s.rootPath) == kMgErrNone && FPathCpy(root, s.rootPath) == kMgErrNone;
    }
    auto done = [&](int32 status) {
        if (p) FDestroyPath(&p);
        if (root) FDestroyPath(&root);
        if (status) SendError(c, status);
    };
    if (!ok) {
        done(500);
        return;
    }
    // The pieces of the path: after the first character, up to "?" or the end.
    const std::string& u = c->uri;
    const size_t q = u.find('?');
    const std::string path = u.substr(1, q == std::string::npos ? std::string::npos : q - 1);
    std::string last, below;
    size_t at = 0;
    const bool dirIndex = path.empty() || path.back() == '/';
    // The drive layer names nothing whose text is longer than MAX_PATH: once
    // the pieces run past that the answer is "not found", and the pieces
    // are only checked further, not appended (each append copies the whole
    // path, and a request of thousands of short pieces would hold the main
    // thread for minutes).
    const std::string rootText = PathText(p); // p is the root yet
    size_t textLen = rootText.size() - (!rootText.empty() && rootText.back() == '\\' ? 1 : 0);
    bool tooLong = false;
    while (at <= path.size()) {
        size_t e = path.find('/', at);
        if (e == std::string::npos) e = path.size();
        if (e == at && e == path.size()) break; // trailing "/" or empty path
        std::string piece;
        if (!UrlDecode(path.data() + at, path.data() + e, &piece)) {
            done(400);
            return;
        }
        if (piece.size() > size_t(kMaxPiece)) {
            done(414);
            return;
        }
        if (piece == kFPPPiece) {
            done(0);
            c->status = 200;
            c->contentType = "text/html";
            c->contentLength = int64(sizeof(kFPPBody) - 1);
            SendReply(c, TextOut(kFPPBody));
            return;
        }
        if (!PieceAllowed(piece)) {
            done(404);
            return;
        }
        at = e + 1;
        textLen += piece.size() + 1;
        if (textLen > size_t(pl::MAX_PATH)) tooLong = true;
        if (tooLong) continue;
        uChar pn[256];
        pn[0] = uChar(piece.size());
        std::memcpy(pn + 1, piece.data(), piece.size());
        if (FAppendName(p, pn) != kMgErrNone) {
            done(404);
            return;
        }
        if (!below.empty()) below += '/';
        below += NameAsWritten(piece) ? piece : std::string(); // anything else: the general path
        last = piece;
    }
    if (tooLong) {
        done(404);
        return;
    }
    if (dirIndex) {
        const std::string& idx = s.directoryIndex;
        uChar pn[256];
        pn[0] = uChar(std::min<size_t>(idx.size(), 255));
        std::memcpy(pn + 1, idx.data(), pn[0]);
        if (idx.empty() || FAppendName(p, pn) != kMgErrNone) {
            done(404);
            return;
        }
        last = idx;
        if (!below.empty()) below += '/';
        below += PieceAllowed(idx) && NameAsWritten(idx) ? idx : std::string();
    }
    if (!UnderRoot(root, p)) {
        done(404);
        return;
    }
    const size_t dot = last.rfind('.');
    const std::string ext = dot == std::string::npos ? std::string() : last.substr(dot + 1);
    struct stat st {};
    // Paths near the drive layer's length limit take the general path too.
    if (!below.empty() && below.back() != '/' && below.front() != '/' && below.find("//") == std::string::npos &&
        PathText(p).size() < 240) {
        // A file another open denies reading, or with a locked range, is
        // read through the file manager, which answers as it always has.
        std::unique_ptr<FdObj> obj;
        if (pl::HostFd fd = OpenPlainFileBeneathRoot(rootText, below, &st))
            obj = std::make_unique<FdObj>(std::move(fd), st, std::min<int64>(st.st_size, 0x7FFFFFFF));
        if (obj && !obj->Share()) obj.reset();
        if (obj) {
            done(0);
            c->status = 200;
            c->hasLastModified = true;
            c->lastModified = ModDateOf(st);
            c->contentLength = std::min<int64>(st.st_size, 0x7FFFFFFF);
            c->contentType = MimeType(ext);
            SendReply(c, std::move(obj));
            return;
        }
    }
    // Opened first, asked about afterwards through the open file: every
    // look-up by name walks the path again. A failed open is a missing file
    // (or a folder), not found, unless the file is there and could not be
    // opened: a server failure.
    File f = nullptr;
    // Closed on every way out but the reply's.
    const FileHeld fileHeld{&f};
    MgErr err = FMOpen(&f, p, kFMOpenRead, kFMDenyNone);
    if (err) {
        done(err == kMgErrNotFound || FExists(p) != 1 ? 404 : 500);
        return;
    }
    if (!OpenedBeneathRoot(root, p, f)) {
        // A folder, or reached through a link that leaves the root: not a
        // document of it.
        FMClose(f);
        f = nullptr;
        done(404);
        return;
    }
    uInt32 modified = 0;
    err = FGetFileModDate(nullptr, f, &modified, nullptr);
    if (err) {
        FMClose(f);
        f = nullptr;
        done(500);
        return;
    }
    done(0);
    c->status = 200;
    c->hasLastModified = true;
    c->lastModified = modified;
    int32 size = 0;
    if (FGetEOF(f, &size) == kMgErrNone && size >= 0) c->contentLength = size;
    c->contentType = MimeType(ext);
    std::unique_ptr<OutObj> body = FileOut(f, c->contentLength);
    f = nullptr; // the reply's now
    SendReply(c, std::move(body));
}

std::string MimeType(std::string ext) {
    const Server& s = Srv();
    ext = Lower(std::move(ext));
    for (size_t i = 0; i + 1 < s.mime.size(); i += 2)
        if (s.mime[i] == ext) return s.mime[i + 1];
    return "text/html";
}

bool UrlDecode(const char* b, const char* e, std::string* out) {
    out->clear();
    for (const char* p = b; p < e; p++) {
        if (*p == '+') {
            *out += ' ';
        } else if (*p == '%') {
            if (e - p < 3) return false;
            const int hi = HexVal(p[1]), lo = HexVal(p[2]);
            if (hi < 0 || lo < 0) return false;
            *out += char(hi * 16 + lo);
            p += 2;
        } else {
            *out += *p;
        }
    }
    return true;
}

std::string HtmlEscape(const std::string& text) {
    std::string out;
    out.reserve(text.size());
    for (char ch : text) {
        switch (ch) {
        case '&':
            out += "&amp;";
            break;
        case '"':
            out += "&quot;";
            break;
        case '<':
            out += "&lt;";
            break;
        case '>':
            out += "&gt;";
            break;
        default:
            out += ch;
        }
    }
    return out;
}

std::string AppString(int32 list, int32 index) {
    const uInt32 ref = Srv().resFile;
    if (ref) {
        uChar buf[256] = {0};
        if (RGetIndString(ref, buf, list, index) == kMgErrNone && buf[0])
            return std::string(reinterpret_cast<const char*>(buf + 1), buf[0]);
    }
    return list == 26000 ? Entry(kList26000, index) : std::string();
}

std::string PageText(int32 index) {
    const uInt32 ref = Srv().resFile;
    if (ref) {
        // The resource manager hands out its strings in the application zone.
        LStrHandle h = nullptr;
        if (RGetIndLStr(ref, &h, FourCC("LST#"), 26010, index) == kMgErrNone && h) {
            std::string t(reinterpret_cast<const char*>((*h)->str), size_t(std::max((*h)->cnt, 0)));
            AZDisposeHandle(reinterpret_cast<UHandle>(h));
            return t;
        }
        if (h) AZDisposeHandle(reinterpret_cast<UHandle>(h));
    }
    return Entry(kList26010, index);
}

std::vector<std::string> DefaultMimeList() {
    const uInt32 ref = Srv().resFile;
    std::vector<std::string> v;
    if (ref) {
        for (int32 i = 1; i < 4096; i++) {
            uChar buf[256] = {0};
            if (RGetIndString(ref, buf, 26002, i) != kMgErrNone) break;
            v.emplace_back(reinterpret_cast<const char*>(buf + 1), buf[0]);
        }
        if (!v.empty()) return v;
    }
    return std::vector<std::string>(std::begin(kList26002), std::end(kList26002));
}

std::string DottedAddr(uInt32 a) {
    char t[32];
    std::snprintf(t, sizeof(t), "%lu.%lu.%lu.%lu", (unsigned long)(a >> 24), (unsigned long)((a >> 16) & 255),
                  (unsigned long)((a >> 8) & 255), (unsigned long)(a & 255));
    return t;
}

std::string PathText(Path p) {
    LStrHandle h = nullptr;
    if (!p || FPathToDSString(p, &h) != kMgErrNone || !h) return {};
    std::string t(reinterpret_cast<const char*>((*h)->str), size_t(std::max((*h)->cnt, 0)));
    DSDisposeHandle(reinterpret_cast<UHandle>(h));
    return t;
}

} // namespace qxweb

extern "C" {

QX_EXPORT void WebServerFormatCLFDate(uInt32 secs, char* text) {
    static const char* const kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                          "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    const time_t t = time_t(int64(secs) - int64(kUnixEpochSecs1904));
    struct tm lt {};
    localtime_r(&t, &lt);
    long off = long(lt.tm_gmtoff / 60); // minutes east of GMT
    const char sign = off < 0 ? '-' : '+';
    if (off < 0) off = -off;
    std::snprintf(text, 40, "%02ld/%s/%4ld:%02ld:%02ld:%02ld %c%02ld%02ld", long(lt.tm_mday), kMonths[lt.tm_mon % 12],
                  long(lt.tm_year + 1900), long(lt.tm_hour), long(lt.tm_min), long(lt.tm_sec), sign, long(off / 60),
                  long(off % 60));
}

QX_EXPORT void WebServerFormatHTTPDate(uInt32 secs, char* text) {
    static const char* const kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
    static const char* const kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                          "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    const time_t t = time_t(int64(secs) - int64(kUnixEpochSecs1904));
    struct tm gt {};
    gmtime_r(&t, &gt);
    std::snprintf(text, 40, "%s, %ld %s %ld %02ld:%02ld:%02ld GMT", kDays[gt.tm_wday % 7], long(gt.tm_mday),
                  kMonths[gt.tm_mon % 12], long(gt.tm_year + 1900), long(gt.tm_hour), long(gt.tm_min), long(gt.tm_sec));
}

} // extern "C"
