// Inside the HTTP server: the connection record, the server's state and the
// calls between its modules (webserver.cpp: listener, connections and
// dispatch; websettings.cpp: the settings; webread.cpp: reading a request;
// webbridge.cpp: the connections lent to the CGI bridge;
// webreply.cpp: replies, files, texts and dates; weblog.cpp: the access log;
// webimage.cpp: panel images and server push).
//
// All of it runs on the thread of the NC layer's poll (see webserver.h);
// only the settings block (Server::lock) is read from other threads.
#pragma once

#include <deque>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "qxapi/cookie.h"
#include "qxapi/files.h"
#include "qxapi/occur.h"
#include "qxapi/paths.h"
#include "qxsource/conn/access.h"
#include "qxsource/server/webserver.h"

struct NCEvt;

namespace qxweb {

enum : int32 { kConnIdle = 1, kConnReading = 2, kConnWriting = 3, kConnClosed = 5 };
// What a connection is counted as (see webserver.cpp): a request being read
// or answered; an answered connection (its answer decided or sent: counted
// only in the server's share of the watched sockets); a connection lent to
// CGIBridge.vi; none (left the server).
enum : int32 { kPhaseNone = 0, kPhaseRequest = 1, kPhaseAnswered = 2, kPhaseBridge = 3 };
enum : int32 { kMethodNone = 0, kMethodGet = 1, kMethodPost = 2, kMethodFPP = 3 };
enum : int32 { kReqFile = 1, kReqSnap = 2, kReqMonitor = 3 };
enum : int32 { kBrowserMozilla = 1, kBrowserMSIE = 2, kBrowserOther = 3 };
enum : int32 { kImagePNG = 1, kImageJPEG = 2 };
// What happens once the output queue is empty.
enum : int32 { kAfterClose = 0, kAfterIdle = 1, kAfterFPP = 2 };

constexpr int32 kReadBufSize = 1024;
constexpr int32 kWriteBufSize = 4096;
// A reply body larger than the connection's own buffer (a file) is written
// from a buffer of this size, taken for that reply and given back after it:
// a megabyte goes out in 16 writes rather than 256, and an idle connection
// keeps only its small buffer.
constexpr int32 kBigWriteBufSize = 65536;
constexpr int32 kMaxPiece = 255; // bytes of one decoded path piece or VI name

// One piece of output: a header, a page, a file, an image.
class OutObj {
public:
    virtual ~OutObj() = default;
    // Copies up to max bytes; 0 at the end, -1 on a read failure.
    virtual int32 Read(uChar* buf, int32 max) = 0;
    // The bytes still to come, -1 when not known (a file read to its end).
    virtual int64 Left() const = 0;
};
std::unique_ptr<OutObj> TextOut(std::string text);
std::unique_ptr<OutObj> BytesOut(const uChar* data, int32 len);
// Takes the open file; closes it when done. Reads size bytes of it (the
// length the reply states), or to its end when size is -1.
std::unique_ptr<OutObj> FileOut(File f, int64 size = -1);

struct WebConn {
    MCCookie cookie = 0;
    uInt32 nc = 0;
    uInt32 peerAddr = 0;
    std::string peerName;
    int32 peerPort = 0;
    int32 state = kConnIdle;
    bool hostRefused = false;  // the host table refused the peer at accept
    uInt32 deadline = 0;       // MilliSecs by which the request must be in
    uInt32 headerDeadline = 0; // MilliSecs by which its header must be in (not after deadline)
    uInt32 lingerEnd = 0;      // after the reply: MilliSecs at which the connection is closed regardless
    int32 drained = 0;         // bytes read and dropped while lingering
    bool requestWhole = false; // the request was read to its end (header, and the body it declared)
    bool lingering = false;    // listed in Server::lingering
    int32 phase = kPhaseNone;  // what the connection is counted as (SetPhase)
    bool fppReply = false;     // "200 FPP_OK" is on its way: a remote panel to be
    uInt32 bridgeDeadline = 0; // lent to CGIBridge.vi: MilliSecs at which it is taken back and closed

    uChar readBuf[kReadBufSize];
    std::string header;   // the request header as received
    size_t linesSeen = 0; // bytes of header already looked at line by line
    bool lineParsed = false;
    std::string requestLine;
    std::string uri;
    double version = 0.9;
    bool versionKnown = false;
    int32 method = kMethodNone;
    int32 reqType = kReqFile;
    std::vector<uChar> body;
    int64 bodyLen = -1;  // declared "Content-Length", -1 none
    int64 bodyHave = 0;  // of it, bytes that came with the header
    std::string surplus; // bytes read after the header (the body's start)

    int32 browserKind = kBrowserOther;
    double browserVersion = 0;
    int32 status = 0;
    int32 expires = -1; // seconds ahead; -1 none
    bool hasLastModified = false;
    uInt32 lastModified = 0;
    std::string contentType;
    int64 contentLength = -1;
    int32 afterWrite = kAfterClose;
    bool logged = false; // the access-log line of the reply is written
    int64 bytesSent = 0; // body bytes
    int64 headerBytes = 0;
    std::string viName;
    QxWebImageParams img{};

    std::deque<std::unique_ptr<OutObj>> out;
    uChar writeBuf[kWriteBufSize];
    std::unique_ptr<uChar[]> bigWriteBuf; // kBigWriteBufSize bytes, while a large body is written
    int32 writeLen = 0;                   // bytes in the buffer in use
    int32 writeOff = 0;                   // of them written
};

// The server's state.
struct Server {
    // Settings, copied under lock for the exported accessors.
    std::mutex lock;
    bool enabled = false;
    bool logEnabled = false;
    bool logDetails = false;
    Path rootPath = nullptr;
    Path logPath = nullptr;
    int32 port = 0;
    uInt32 listenAddr = 0x7F000001;
    int32 timeoutS = 0; // configured; 0 uses the parameter
    // Configured bounds; 0 uses the parameter.
    int32 cfgHeaderTimeoutS = 0;
    int32 cfgRequestTimeoutS = 0;
    int32 cfgMaxConnections = 0;
    int32 cfgMaxPerClient = 0;
    int32 cfgSocketShare = 0;
    int32 cfgMaxRemotePanels = 0;
    int32 cfgMaxCGI = 0;
    // Seconds a remote panel must have been silent to give its place to a
    // newcomer; negative: never.
    int32 remotePanelIdleYieldS = kWebRemotePanelIdleYieldS;
    CPStrHandle tcpList = nullptr;
    CPStrHandle viList = nullptr;
    TcpAccessTable tcpTable = nullptr;
    ViAccessTable viTable = nullptr;
    std::string serverName;
    std::string directoryIndex;
    std::vector<std::string> mime; // extension, type, extension, type, ...
    bool cgiEnabled = false;
    QxWebImageParams imageDefaults{};
    MgErr initErr = 0;

    // Listener and connections.
    uInt32 listener = 0;
    uInt16 listenerPort = 0;
    bool stopping = false;
    MCCookieJar jar = nullptr;
    int32 connCount = 0;    // records in the jar, whatever their phase
    int32 requestCount = 0; // of them requests being read or answered
    int32 bridgeCount = 0;  // of them lent to CGIBridge.vi
    int32 fppPending = 0;   // of them answering "200 FPP_OK"
    // Requests and lent connections per client address (a few entries: the
    // count is capped).
    std::vector<std::pair<uInt32, int32>> perClient;
    // Connections handed to the remote-panel server: the NC connection and
    // the client's address, until the remote-panel server closes it.
    std::vector<std::pair<uInt32, uInt32>> fppHanded;
    // Lingering connections, oldest first (see MakeRoom in webserver.cpp).
    std::vector<MCCookie> lingering;
    Occurrence acceptOcc = 0;
    OccurHdlr acceptHdlr = 0;
    // Takes back what CGIBridge.vi holds past its deadline.
    Occurrence bridgeOcc = 0;
    OccurHdlr bridgeHdlr = 0;

    // Access log.
    File logFile = nullptr;
    bool logOpen = false;

    QxWebParams params;
    uInt32 resFile = 0;
};
Server& Srv();

// A connection's cookie as an NC completion's user data.
inline uInt32 ToCookieData(MCCookie id) {
    return id;
}

// webserver.cpp
WebConn* ResolveConn(MCCookie id, const char* who);
// An NC completion of a connection (its cookie in the event's user data):
// the handler gets the record, null when it is gone. A heap too full for
// what the handler takes fails that request alone (FailForMemory).
void OnCompletion(NCEvt* evt, const char* who, void (*handler)(NCEvt* evt, WebConn* c));
void CloseConn(WebConn* c, MgErr err);
// Closes with a reset: for a reply cut short.
void AbortConn(WebConn* c, MgErr err);
// Frees the record but leaves its NC connection open (hand-over).
void ReleaseConn(WebConn* c);
// Counts the connection as phase (kPhase*) from now on.
void SetPhase(WebConn* c, int32 phase);
int32 ReadWriteTimeoutMs();
// The bound of a whole request (and of a connection lent to the CGI bridge).
int32 RequestDeadlineMs();
// After "HTTP/1.0 200 FPP_OK": the connection goes to the remote-panel server.
void FPPHandOver(WebConn* c);
// After the last byte of a reply: the lingering close (webserver.h).
void LingerThenClose(WebConn* c);
// The value of a request header (case-sensitive name after a CR LF); false when absent.
bool HeaderValue(const std::string& header, const char* name, std::string* value);
// A complete request (header, and body where it has one) to its handling.
void HandleRequest(WebConn* c);

// webread.cpp
// Reads the request of an accepted connection, then hands it to HandleRequest.
void ReadLoop(WebConn* c);

// websettings.cpp
// A string list handle with the given entries (null when out of memory).
CPStrHandle NewList(const std::vector<std::string>& entries);
void DisposeList(CPStrHandle* h);
std::vector<std::string> ListEntries(CPStrHandle h);
bool ReadString(const char* key, std::string* out);
Path ReadPath(const char* key);
// A path in the application folder named by entry index of string list 26000.
Path AppFolderPath(int32 index);
bool TokenBool(int32 token, bool dflt);
void ReadImageDefaults(QxWebImageParams* d);
// A copy of a valid path in *out.
MgErr CopyPath(Path path, Path* out);
// Frees the paths, access tables and lists of the settings.
void FreeSettings();

// webbridge.cpp
// A request IsCGI.vi claimed: CGIBridge.vi owns its connection from now on.
void LendToBridge(WebConn* c);
// The bridge occurrence: takes back what CGIBridge.vi holds past its deadline.
void BridgeSweep(void*);
// Deals with the CGIBridge.vi calls whose end has been told
// (QxWebBridgeEnded): the VI reference is given up and the connection the
// VI left open closed; the requests that waited for a bridge place go on.
// Main thread.
void HarvestBridgeCalls();
// At the server's stop, once the connections are closed: the calls still
// under way are given a while (QxWebParams::bridgeStopWaitMs) to end, as
// their reads and writes complete with the close, and are dealt with as
// usual; the references of those still running after it are given up (a
// running call is reset and its reference goes at its end); the
// connections waiting for a call are forgotten. Main thread.
void GiveUpBridgeCalls();

// The CGI VIs the server calls (QxWebSetCGIProcs).
extern const QxWebCGIProcs* gCGI;
// Handles the requests that waited for a CGI VI, once none runs.
void HandleCGIWaiting();

// Marks a CGI VI as running while it lives, whatever way the call ends.
class CGIBusy {
public:
    explicit CGIBusy(bool* flag) : mFlag(flag) { *mFlag = true; }
    ~CGIBusy() { *mFlag = false; }
    CGIBusy(const CGIBusy&) = delete;
    CGIBusy& operator=(const CGIBusy&) = delete;

private:
    bool* mFlag;
};

// The HTTP status codes the server answers with.
enum QXHttpStatus : int32 {
    kHttpOK = 200,
    kHttpBadRequest = 400,
    kHttpForbidden = 403,
    kHttpNotFound = 404,
    kHttpURITooLong = 414,
    kHttpInternalError = 500,
    kHttpNotImplemented = 501,
    kHttpUnavailable = 503,
};

// webreply.cpp
const char* StatusText(int32 status);
// A request the heap has no room for (a std::bad_alloc caught where an NC
// completion or a timer entered the server): answered 503 from the
// connection's own buffer when nothing of its answer has gone out and no
// one else holds it, else closed. The record may be gone already.
void FailForMemory(MCCookie id) noexcept;
// Queues the reply header (for HTTP/1.0 and later) and body and starts writing.
void SendReply(WebConn* c, std::unique_ptr<OutObj> body);
void SendError(WebConn* c, int32 status);
void StartWriting(WebConn* c);
void ServeFile(WebConn* c);
std::string MimeType(std::string ext);
// URL-decodes [b, e): "+" a space, "%XX" a byte; false for a bad escape.
bool UrlDecode(const char* b, const char* e, std::string* out);
std::string HtmlEscape(const std::string& text);
std::string AppString(int32 list, int32 index);
std::string PageText(int32 index);
std::vector<std::string> DefaultMimeList();
std::string DottedAddr(uInt32 addr);
std::string PathText(Path p);
// Lets the document root folder kept open between requests go.
void ForgetRootFolder();

// weblog.cpp
void LogOpen();
void LogClose();
void LogRequest(WebConn* c);
// A detail line: the date, then the text or its parts (at most
// kMaxDetailParts) as they come, joined only where the heap has room.
constexpr size_t kMaxDetailParts = 5;
void LogDetail(std::string_view text);
void LogDetail(std::initializer_list<std::string_view> parts);
// The request header for a detail line: credentials hidden.
std::string HeaderForLog(const std::string& header);
// The request header without its credential lines ("Authorization",
// "Proxy-Authorization", "Cookie"): what an error page may repeat.
std::string HeaderWithoutCredentials(const std::string& header);
// Control bytes, quotes and backslashes as "\xHH" escapes.
std::string EscapeForLog(const std::string& text);
// The same, of at most maxBytes of escaped text: what is left out is marked
// "...(cut: n of m bytes logged)".
std::string EscapeForLog(std::string_view text, size_t maxBytes);
// What one log line (or one header line of a detail line) holds of a
// client's text.
constexpr size_t kLogTextMax = 1024;
// The same for an optional text of a log line: empty when the heap has no
// room for it, so that a full heap costs the line that text, never its
// caller.
std::string EscapeForLogOrNone(std::string_view text) noexcept;

// webimage.cpp
MgErr ImageStart();
void ImageStop();
void ProcessCommand(WebConn* c);
void PushForget(MCCookie id);

} // namespace qxweb
