// The HTTP server's access log: one line per reply in Common Log Format,
// detail lines when "WebServer.logDetails" is on, and the remote-panel
// server's lines in the same file. Lines end in CR LF.
//
// What a client sent is never written raw: the request line is logged (not
// the whole header), with control bytes, quotes and backslashes escaped, and
// credentials ("Authorization", "Proxy-Authorization", "Cookie") are hidden
// in detail lines. The file is written under the settings lock, so the
// remote-panel server may log from its own thread.

#include <cstdio>
#include <cstring>

#include "mgsource/debug/dbgtools.h"
#include "mgsource/debug/dbgwanted.h"
#include "qxapi/strings.h"
#include "qxapi/timemgr.h"
#include "qxsource/server/webint.h"

namespace qxweb {

namespace {

void WriteLocked(const std::string& text) {
    Server& s = Srv();
    if (!s.logOpen || !s.logFile) return;
    int32 done = 0;
    if (FMWrite(s.logFile, int32(text.size()), &done, reinterpret_cast<ConstUPtr>(text.data())) != kMgErrNone)
        DPrintf("web Server: writing the access log failed");
}

bool IsCredential(const std::string& line) {
    static const char* const kNames[] = {"Authorization:", "Proxy-Authorization:", "Cookie:"};
    for (const char* n : kNames) {
        const size_t len = std::strlen(n);
        if (line.size() >= len && StrNCaseEqual(line.c_str(), n, int32(len))) return true;
    }
    return false;
}

} // namespace

std::string EscapeForLog(const std::string& text) {
    std::string out;
    out.reserve(text.size());
    for (unsigned char ch : text) {
        if (ch < 0x20 || ch == 0x7F || ch == '"' || ch == '\\') {
            char esc[8];
            std::snprintf(esc, sizeof(esc), "\\x%02X", ch);
            out += esc;
        } else {
            out += char(ch);
        }
    }
    return out;
}

std::string HeaderForLog(const std::string& header) {
    std::string out;
    size_t at = 0;
    while (at < header.size()) {
        size_t e = header.find("\r\n", at);
        const bool last = e == std::string::npos;
        if (last) e = header.size();
        std::string line = header.substr(at, e - at);
        if (IsCredential(line)) line = line.substr(0, line.find(':') + 1) + " (hidden)";
        out += EscapeForLog(line);
        if (!last) out += "\r\n";
        at = last ? e : e + 2;
    }
    return out;
}

void LogOpen() {
    Server& s = Srv();
    std::lock_guard g(s.lock);
    if (s.logOpen) return;
    if (!s.logPath) {
        DPrintf("Could not create log file: NULL logPath");
        return;
    }
    File f = nullptr;
    MgErr err = kMgErrNotFound;
    if (FExists(s.logPath) == 1) err = FMOpen(&f, s.logPath, kFMOpenWrite, kFMDenyNone);
    if (err) err = FCreate(&f, s.logPath, FGetDefPerm(0), kFMOpenWrite, kFMDenyNone, nullptr);
    if (!err) err = FMSeek(f, 0, kFMFromEnd);
    if (err) {
        if (f) FMClose(f);
        DPrintf("Could not create log file at \"%s\"", EscapeForLog(PathText(s.logPath)).c_str());
        return;
    }
    s.logFile = f;
    s.logOpen = true;
    if (s.logDetails) {
        char date[64];
        WebServerFormatCLFDate(TimeInSecs(), date);
        WriteLocked(std::string(date) + " ##\r\n\t\tTurning on logging.\r\n");
    }
}

void LogClose() {
    Server& s = Srv();
    std::lock_guard g(s.lock);
    if (!s.logOpen) return;
    if (s.logDetails) {
        char date[64];
        WebServerFormatCLFDate(TimeInSecs(), date);
        WriteLocked(std::string(date) + " ##\r\n\t\tTurning off logging.\r\n");
    }
    FMClose(s.logFile);
    s.logFile = nullptr;
    s.logOpen = false;
}

void LogRequest(WebConn* c) {
    Server& s = Srv();
    // The line goes to the log file and a debug report; with neither wanted
    // it is not built (its date, escapes and text cost every reply).
    if (!DbgReportWanted(kDbgPrintf)) {
        std::lock_guard g(s.lock);
        if (!s.logOpen || !s.logFile) return;
    }
    char date[64];
    WebServerFormatCLFDate(TimeInSecs(), date);
    const std::string request = c->requestLine.empty() ? std::string("-") : EscapeForLog(c->requestLine);
    char status[16] = "-";
    if (c->status) std::snprintf(status, sizeof(status), "%03ld", long(c->status));
    std::string bytes = "-";
    if (c->afterWrite != kAfterIdle) bytes = std::to_string(std::max<int64>(c->bytesSent - c->headerBytes, 0));
    const std::string line =
        EscapeForLog(c->peerName) + " - - [" + date + "] \"" + request + "\" " + status + " " + bytes;
    DPrintf("%s", line.c_str());
    std::lock_guard g(s.lock);
    WriteLocked(line + "\r\n");
}

void LogDetail(const std::string& text) {
    Server& s = Srv();
    if (!s.logDetails) return;
    char date[64];
    WebServerFormatCLFDate(TimeInSecs(), date);
    std::lock_guard g(s.lock);
    WriteLocked(std::string(date) + " ##\r\n\t\t" + text + "\r\n");
}

} // namespace qxweb

using namespace qxweb;

extern "C" {

QX_EXPORT Bool32 WebServerLoggingOn(void) {
    return Srv().logEnabled || Srv().logDetails;
}

QX_EXPORT Bool32 WebServerLogIsOpen(void) {
    return Srv().logOpen;
}

QX_EXPORT File WebServerLogFile(void) {
    return Srv().logOpen ? Srv().logFile : nullptr;
}

Bool32 WebServerLogWrite(const char* line) {
    Server& s = Srv();
    std::lock_guard g(s.lock);
    if (!s.logOpen || !line) return false;
    WriteLocked(std::string(line) + "\r\n");
    return true;
}

} // extern "C"
