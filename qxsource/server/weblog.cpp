// The HTTP server's access log: one line per reply in Common Log Format,
// detail lines when "WebServer.logDetails" is on, and the remote-panel
// server's lines in the same file. Lines end in CR LF.
//
// What a client sent is never written raw: the request line is logged (not
// the whole header; at most kLogTextMax bytes of it, marked when cut), with
// control bytes, quotes and backslashes escaped, and
// credentials ("Authorization", "Proxy-Authorization", "Cookie") are hidden
// in detail lines. The file is written under the settings lock, so the
// remote-panel server may log from its own thread.

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <new>

#include "mgsource/debug/dbgtools.h"
#include "mgsource/debug/dbgwanted.h"
#include "qxapi/strings.h"
#include "qxapi/timemgr.h"
#include "qxsource/server/webint.h"

namespace qxweb {

namespace {

void WritePart(std::string_view text) {
    int32 done = 0;
    if (FMWrite(Srv().logFile, int32(text.size()), &done, reinterpret_cast<ConstUPtr>(text.data())) != kMgErrNone)
        DPrintf("web Server: writing the access log failed");
}

// Writes the parts, one after another, with one write where the heap has
// room to join them and one for each part where it has not.
void WriteLocked(const std::string_view* parts, size_t count) {
    Server& s = Srv();
    if (!s.logOpen || !s.logFile) return;
    std::string text;
    try {
        size_t size = 0;
        for (size_t i = 0; i < count; i++)
            size += parts[i].size();
        text.reserve(size);
        for (size_t i = 0; i < count; i++)
            text.append(parts[i]);
    } catch (const std::bad_alloc&) {
        for (size_t i = 0; i < count; i++)
            WritePart(parts[i]);
        return;
    }
    WritePart(text);
}

void WriteLocked(std::initializer_list<std::string_view> parts) {
    WriteLocked(parts.begin(), parts.size());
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
    return EscapeForLog(text, std::string::npos);
}

std::string EscapeForLog(std::string_view text, size_t maxBytes) {
    std::string out;
    out.reserve(std::min(text.size(), maxBytes));
    size_t used = 0;
    for (unsigned char ch : text) {
        if (out.size() >= maxBytes) break;
        if (ch < 0x20 || ch == 0x7F || ch == '"' || ch == '\\') {
            char esc[8];
            std::snprintf(esc, sizeof(esc), "\\x%02X", ch);
            out += esc;
        } else {
            out += char(ch);
        }
        used++;
    }
    if (used < text.size()) {
        char mark[64];
        std::snprintf(mark, sizeof(mark), "...(cut: %llu of %llu bytes logged)", (unsigned long long)used,
                      (unsigned long long)text.size());
        out += mark;
    }
    return out;
}

std::string EscapeForLogOrNone(std::string_view text) noexcept {
    try {
        return EscapeForLog(std::string(text));
    } catch (const std::bad_alloc&) {
        return std::string();
    }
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
        out += EscapeForLog(line, kLogTextMax);
        if (!last) out += "\r\n";
        at = last ? e : e + 2;
    }
    return out;
}

std::string HeaderWithoutCredentials(const std::string& header) {
    std::string out;
    out.reserve(header.size());
    size_t at = 0;
    bool first = true;
    while (at < header.size()) {
        size_t e = header.find("\r\n", at);
        e = e == std::string::npos ? header.size() : e + 2;
        // The request line is never one of them, whatever it says.
        if (first || !IsCredential(header.substr(at, std::min<size_t>(e - at, 32)))) out.append(header, at, e - at);
        first = false;
        at = e;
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
        WriteLocked({date, " ##\r\n\t\tTurning on logging.\r\n"});
    }
}

void LogClose() {
    Server& s = Srv();
    std::lock_guard g(s.lock);
    if (!s.logOpen) return;
    if (s.logDetails) {
        char date[64];
        WebServerFormatCLFDate(TimeInSecs(), date);
        WriteLocked({date, " ##\r\n\t\tTurning off logging.\r\n"});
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
    // A heap too full for the client's name or the request line writes the
    // line without them.
    const std::string who = EscapeForLogOrNone(c->peerName);
    // At most kLogTextMax bytes of it, marked when cut: a client's line
    // costs the log a bounded amount, whatever it sent.
    std::string request;
    if (!c->requestLine.empty()) {
        try {
            request = EscapeForLog(c->requestLine, kLogTextMax);
        } catch (const std::bad_alloc&) {
            request.clear();
        }
    }
    const char* const requestText = request.empty() ? "-" : request.c_str();
    char status[16] = "-";
    if (c->status) std::snprintf(status, sizeof(status), "%03ld", long(c->status));
    char bytes[24] = "-";
    if (c->afterWrite != kAfterIdle)
        std::snprintf(bytes, sizeof(bytes), "%lld", (long long)std::max<int64>(c->bytesSent - c->headerBytes, 0));
    DPrintf("%s - - [%s] \"%s\" %s %s", who.c_str(), date, requestText, status, bytes);
    std::lock_guard g(s.lock);
    WriteLocked({who, " - - [", date, "] \"", requestText, "\" ", status, " ", bytes, "\r\n"});
}

void LogDetail(std::initializer_list<std::string_view> parts) {
    Server& s = Srv();
    if (!s.logDetails) return;
    char date[64];
    WebServerFormatCLFDate(TimeInSecs(), date);
    std::string_view line[kMaxDetailParts + 3];
    size_t n = 0;
    line[n++] = date;
    line[n++] = " ##\r\n\t\t";
    for (std::string_view p : parts)
        if (n < kMaxDetailParts + 2) line[n++] = p;
    line[n++] = "\r\n";
    std::lock_guard g(s.lock);
    WriteLocked(line, n);
}

void LogDetail(std::string_view text) {
    LogDetail({text});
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
    WriteLocked({line, "\r\n"});
    return true;
}

} // extern "C"
