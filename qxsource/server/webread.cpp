// The HTTP server's reading of a request: the request line and the header
// lines as they come (bounded by the header's cap and deadline), the body
// after them (bounded by its cap and the request's deadline), then the
// request goes to its handling. Each read is bounded by the read time-out
// within the deadline; a completion resolves its connection's cookie first.
#include "qxsource/server/webserver.h"

#include <algorithm>
#include <cstring>
#include <deque>
#include <new>
#include <string>
#include <string_view>

#include "mgsource/debug/dbgtools.h"
#include "mgsource/network/connect.h"
#include "mgsource/network/wsocswch.h"
#include "mgsource/settings/config.h"
#include "mgsource/threads/occurmgr.h"
#include "qxapi/events.h"
#include "qxapi/memory.h"
#include "qxapi/strings.h"
#include "qxapi/timemgr.h"
#include "qxsource/conn/accessnames.h"
#include "qxsource/conn/connaccept.h"
#include "qxsource/server/qxwebseams.h"
#include "qxsource/server/webint.h"
#include "qxsource/vi/appresfile.h"
#include "qxversion.h"

namespace qxweb {

namespace {

void ReadCallback(NCEvt* evt, uInt32);
void BodyCallback(NCEvt* evt, uInt32);
void ReadDone(NCEvt* evt, WebConn* c);
void BodyDone(NCEvt* evt, WebConn* c);

// Milliseconds left for a read: the read time-out within the deadline; 0
// when the deadline has passed.
int32 ReadBudget(uInt32 deadline) {
    const int32 left = MillisecCmp(deadline, MilliSecs());
    if (left <= 0) return 0;
    return std::min(left, ReadWriteTimeoutMs());
}

bool StartsWithNoCase(const std::string& text, size_t at, const char* word) {
    const size_t n = std::strlen(word);
    return text.size() >= at + n && StrNCaseEqual(text.c_str() + at, word, int32(n));
}

bool IsDigit(char ch) {
    return ch >= '0' && ch <= '9';
}

// "1", "1.0", "10.25": one or more digits, then at most one point followed by
// one or more digits, and nothing else (a NUL byte included).
bool IsVersionNumber(std::string_view t, size_t at) {
    size_t i = at;
    while (i < t.size() && IsDigit(t[i]))
        i++;
    if (i == at) return false;
    if (i < t.size() && t[i] == '.') {
        const size_t frac = ++i;
        while (i < t.size() && IsDigit(t[i]))
            i++;
        if (i == frac) return false;
    }
    return i == t.size();
}

void ParseRequestLine(WebConn* c) {
    Server& s = Srv();
    c->lineParsed = true;
    const size_t end = c->header.find("\r\n");
    c->requestLine = c->header.substr(0, end);
    // The first three words, in place: a request line is parsed once per
    // request, and its words need no strings of their own.
    std::string_view tok[3];
    size_t words = 0;
    size_t i = 0;
    const std::string_view l = c->requestLine;
    while (i < l.size() && words < 3) {
        while (i < l.size() && std::strchr(" \t\r\n", l[i]) && l[i])
            i++;
        size_t j = i;
        while (j < l.size() && !(l[j] == ' ' || l[j] == '\t' || l[j] == '\r' || l[j] == '\n'))
            j++;
        if (j > i) tok[words++] = l.substr(i, j - i);
        i = j;
    }
    const std::string_view method = words == 0 ? std::string_view() : tok[0];
    if (method == "GET")
        c->method = kMethodGet;
    else if (method == "POST" && s.cgiEnabled)
        c->method = kMethodPost;
    else if (method == "FPP")
        c->method = kMethodFPP;
    else if (!c->status)
        c->status = 501;
    if (words > 1) {
        c->uri = tok[1];
        if (c->uri.compare(0, 7, "/.snap?") == 0)
            c->reqType = kReqSnap;
        else if (c->uri.compare(0, 10, "/.monitor?") == 0)
            c->reqType = kReqMonitor;
    }
    if (words > 2) {
        c->versionKnown = true;
        const std::string_view v = tok[2];
        if (v.size() < 6 || v.compare(0, 5, "HTTP/") != 0) {
            if (!c->status) c->status = 400;
            c->version = 1.0;
            return;
        }
        // Digits, optionally a point and more digits: the only numbers a
        // version is written as ("nan", "inf", signs, exponents and hex
        // forms are not versions).
        if (!IsVersionNumber(v, 5)) {
            if (!c->status) c->status = 400;
            c->version = 1.0;
            return;
        }
        // The two every client sends, as the conversion reads them.
        if (v == "HTTP/1.1")
            c->version = 1.1;
        else if (v == "HTTP/1.0")
            c->version = 1.0;
        else
            c->version = std::strtod(std::string(v.substr(5)).c_str(), nullptr);
    }
}

// Looks at the header lines completed since the last call: the first gives
// the request line, "Content-Length:" lines of a POST the body's length.
// False when a malformed length ends the header at once.
bool ScanLines(WebConn* c) {
    Server& s = Srv();
    while (true) {
        const size_t eol = c->header.find("\r\n", c->linesSeen);
        if (eol == std::string::npos) return true;
        const size_t start = c->linesSeen;
        c->linesSeen = eol + 2;
        if (!c->lineParsed) {
            ParseRequestLine(c);
            continue;
        }
        if (!(c->method == kMethodPost && s.cgiEnabled) || !StartsWithNoCase(c->header, start, "Content-Length:"))
            continue;
        size_t i = start + 15;
        while (i < eol && !(c->header[i] >= '0' && c->header[i] <= '9'))
            i++;
        if (i == eol) return false; // no digits: the header ends here
        int64 v = 0;
        while (i < eol && c->header[i] >= '0' && c->header[i] <= '9') {
            v = v * 10 + (c->header[i++] - '0');
            if (v > 0x7FFFFFFF) {
                if (!c->status) c->status = 400; // a length beyond any body
                return true;
            }
        }
        if (c->bodyLen >= 0 && c->bodyLen != v && !c->status) c->status = 400; // two different lengths
        c->bodyLen = v;
    }
}

bool HeaderComplete(const WebConn* c) {
    const std::string& h = c->header;
    return h.size() >= 4 && h.compare(h.size() - 4, 4, "\r\n\r\n") == 0;
}

// Whether the header read so far is ready for handling.
bool HeaderReady(WebConn* c, bool* malformed) {
    *malformed = !ScanLines(c);
    if (*malformed) return true;
    if (HeaderComplete(c)) return true;
    // A request line without a version (HTTP/0.9) is handled at once.
    if (c->lineParsed && !c->versionKnown) return true;
    if (c->header.size() >= size_t(Srv().params.maxHeaderBytes)) {
        if (!c->status) c->status = 400;
        if (!c->lineParsed) c->version = 1.0;
        return true;
    }
    return false;
}

// Takes n more bytes read from the connection, a line at a time; true when
// the request is ready for handling. A line that ends in a bare LF is taken
// as if it ended in CR LF (clients typed by hand send them). What came
// after the header is kept as the start of the body (c->surplus).
bool TakeHeaderBytes(WebConn* c, int32 n) {
    const char* b = reinterpret_cast<const char*>(c->readBuf);
    int32 at = 0;
    while (at < n) {
        const void* nl = std::memchr(b + at, '\n', size_t(n - at));
        const int32 end = nl ? int32(static_cast<const char*>(nl) - b) + 1 : n;
        if (nl && (end - at == 1 ? (c->header.empty() || c->header.back() != '\r') : b[end - 2] != '\r')) {
            c->header.append(b + at, size_t(end - 1 - at));
            c->header.append("\r\n");
        } else {
            c->header.append(b + at, size_t(end - at));
        }
        at = end;
        bool malformed = false;
        if (HeaderReady(c, &malformed)) {
            if (at < n) c->surplus.assign(b + at, size_t(n - at));
            return true;
        }
    }
    return false;
}

void BodyThenHandle(WebConn* c) {
    Server& s = Srv();
    // Whole unless a body is declared (then only once it has been read) or
    // more came than the request.
    c->requestWhole = HeaderComplete(c) && c->bodyLen <= 0 && c->surplus.empty();
    if (c->method != kMethodPost || !s.cgiEnabled || c->bodyLen <= 0 || c->status || c->hostRefused) {
        HandleRequest(c);
        return;
    }
    if (c->bodyLen > s.params.maxBodyBytes) {
        c->status = 400;
        HandleRequest(c);
        return;
    }
    const int32 budget = ReadBudget(c->deadline);
    if (budget <= 0) {
        CloseConn(c, kNCErrTimeout);
        return;
    }
    c->body.resize(size_t(c->bodyLen));
    // What came with the header starts the body.
    const size_t have = std::min(c->surplus.size(), size_t(c->bodyLen));
    std::memcpy(c->body.data(), c->surplus.data(), have);
    const bool extra = c->surplus.size() > have;
    std::string().swap(c->surplus);
    c->bodyHave = int64(have);
    if (int64(have) == c->bodyLen) {
        c->requestWhole = !extra;
        HandleRequest(c);
        return;
    }
    int32 len = int32(c->bodyLen - c->bodyHave);
    c->state = kConnReading;
    const MgErr err = NCRead2(c->nc, c->body.data() + have, &len, budget, BodyCallback, int32(ToCookieData(c->cookie)),
                              kNCReadStandard);
    if (err == kNCErrPending) return;
    c->state = kConnIdle;
    if (err || len != int32(c->bodyLen - c->bodyHave)) {
        // A short body is a bad request, not a smaller one.
        if (!err) DWarnInternal("NCRead2 length does not return expected length");
        c->status = 400;
        c->body.clear();
    } else {
        c->requestWhole = true;
    }
    HandleRequest(c);
}

// Closes a connection whose header read failed; says so when the header's
// deadline is what ended it.
void HeaderReadFailed(WebConn* c, MgErr err) {
    if (err == kNCErrTimeout && MillisecCmp(c->headerDeadline, MilliSecs()) <= 0)
        DPrintf("web Server: no complete request header from %s in time; connection closed",
                DottedAddr(c->peerAddr).c_str());
    CloseConn(c, err);
}

void ReadCallback(NCEvt* evt, uInt32) {
    OnCompletion(evt, "WebServerReadCallback", ReadDone);
}

void ReadDone(NCEvt* evt, WebConn* c) {
    if (!c) return;
    DPrintf("WebServerReadCallback: connID=0x%08lx, connInfo=0x%08lx, nc=0x%08lx, err=%ld", long(c->cookie),
            long(c->cookie), long(c->nc), long(evt->err));
    c->state = kConnIdle;
    // Bytes may come with the end of the stream: they are taken first.
    if (evt->u.io.done > 0 && TakeHeaderBytes(c, evt->u.io.done)) {
        BodyThenHandle(c);
        return;
    }
    if (evt->err || evt->u.io.done <= 0) {
        HeaderReadFailed(c, evt->err ? evt->err : kNCErrClosed);
        return;
    }
    ReadLoop(c);
}

void BodyCallback(NCEvt* evt, uInt32) {
    OnCompletion(evt, "WebServerReadBodyCallback", BodyDone);
}

void BodyDone(NCEvt* evt, WebConn* c) {
    if (!c) return;
    DPrintf("WebServerReadBodyCallback: connID=0x%08lx, connInfo=0x%08lx, nc=0x%08lx, err=%ld", long(c->cookie),
            long(c->cookie), long(c->nc), long(evt->err));
    c->state = kConnIdle;
    if (evt->err && evt->err != kNCErrClosed) {
        // Time-out, deadline or a broken connection: closed without a reply.
        CloseConn(c, evt->err);
        return;
    }
    if (evt->err) {
        // The client ended its stream short of the body: a bad request, as
        // when the read ends so at once (the client may still read).
        c->status = 400;
        c->body.clear();
    } else if (evt->u.io.done != int32(c->bodyLen - c->bodyHave)) {
        DWarnInternal("NCRead2 length does not return expected length");
        c->status = 400;
        c->body.clear();
    } else {
        c->requestWhole = true;
    }
    HandleRequest(c);
}

} // namespace

void ReadLoop(WebConn* c) {
    Server& s = Srv();
    while (true) {
        // The header has a deadline of its own, shorter than the request's:
        // a client that sends its header a byte at a time holds its
        // connection no longer than that.
        const int32 budget = ReadBudget(c->headerDeadline);
        if (budget <= 0) {
            HeaderReadFailed(c, kNCErrTimeout);
            return;
        }
        const int32 room = s.params.maxHeaderBytes - int32(c->header.size());
        int32 len = std::min(kReadBufSize, std::max(room, 1));
        c->state = kConnReading;
        const MgErr err =
            NCRead2(c->nc, c->readBuf, &len, budget, ReadCallback, int32(ToCookieData(c->cookie)), kNCReadImmediate);
        if (err == kNCErrPending) return;
        c->state = kConnIdle;
        // Bytes may come with the end of the stream: they are taken first.
        if (len > 0 && TakeHeaderBytes(c, len)) {
            BodyThenHandle(c);
            return;
        }
        if (err || len <= 0) {
            HeaderReadFailed(c, err ? err : kNCErrClosed);
            return;
        }
    }
}

} // namespace qxweb
