// Panel-image requests of the HTTP server ("/.snap?" one image,
// "/.monitor?" one image or a server push of images), the cache of rendered
// images and the push schedule.
//
// The engine has no display: without a renderer (QxWebSeams::renderPanel)
// no image is made and every image request is answered 500 once its checks
// pass. A push always ends: its refresh interval is at least
// kMinPushRefreshMs, its lifespan is clamped to what a millisecond clock can
// hold, and no push sends more than QxWebParams::maxPushFrames frames.
//
// Both timers are occurrences whose handlers run on the server's thread.

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <list>
#include <new>

#include "mgsource/debug/dbgtools.h"
#include "mgsource/network/connect.h"
#include "mgsource/threads/occurmgr.h"
#include "qxapi/memory.h"
#include "qxapi/strings.h"
#include "qxapi/timemgr.h"
#include "qxsource/server/qxwebseams.h"
#include "qxsource/server/webint.h"
#include "qxsource/vi/viobj.h"

namespace qxweb {

namespace {

// Turns a panel-image request into one reply or a timed series of frames. ProcessCommand reads the
// browser and the query, checks access, and then either sends a single image or calls StartPush;
// both ways get their pixels from PanelImage, which looks in the cache before it renders. A push
// lives as a record in a list sorted by due time: PushTick takes it off, SendFrame sends the frame
// and SchedulePush puts it back until the last one. Cache, list and timers share one ImageState,
// whose timers work only between ImageStart and ImageStop.
constexpr int32 kMinPushRefreshMs = 100;
constexpr uInt32 kPurgeDelayMs = 120000;
constexpr uInt32 kPurgeAgeMs = 60000;
constexpr const char kBoundary[] = "--------------------------------------------Y_Web_Server";

struct CacheEntry {
    // Set when the image is rendered and not renewed by a cache hit, so an entry in steady use
    // still ages and is replaced.
    uInt32 created;
    std::string vi;
    int32 type, depth, full, level; // level: PNG compression or JPEG quality
    std::vector<uChar> image;
};

struct PushRec {
    // A cookie, not a pointer: the connection may be closed between two frames, and SendFrame
    // looks it up anew.
    MCCookie conn;
    uInt32 due;
    uInt32 end;
    int32 frames;
};

struct ImageState {
    std::list<CacheEntry> cache; // most recently used first
    Occurrence purgeOcc = 0;
    OccurHdlr purgeHdlr = 0;
    bool purgeArmed = false;
    std::list<PushRec> push; // ordered by due time
    Occurrence pushOcc = 0;
    OccurHdlr pushHdlr = 0;
};

ImageState& Img() {
    static ImageState st;
    return st;
}

void ArmPurge() {
    ImageState& st = Img();
    if (!st.purgeHdlr) return;
    OnOccurrence(st.purgeHdlr, 1);
    OccurAtTime(st.purgeOcc, MilliSecs() + kPurgeDelayMs);
    st.purgeArmed = true;
}

void Purge(void*) {
    ImageState& st = Img();
    st.purgeArmed = false;
    const uInt32 now = MilliSecs();
    // The unsigned difference stays right when the millisecond clock wraps. With a purge 120 s
    // after arming, an entry made at 70 s is 50 s old at the first purge and stays; it goes at
    // about 240 s.
    st.cache.remove_if([now](const CacheEntry& e) { return uInt32(now - e.created) >= kPurgeAgeMs; });
    if (!st.cache.empty()) ArmPurge();
}

// The panel image for the request, from the cache or newly rendered; false
// when none can be made.
bool PanelImage(WebConn* c, std::vector<uChar>* image) {
    ImageState& st = Img();
    const QxWebImageParams& p = c->img;
    if (p.type != kImagePNG && p.type != kImageJPEG) {
        DPrintf("WebServerGetPanelImage: Bogus connInfo->imgType (%ld)!", long(p.type));
        return false;
    }
    // Just the setting that matters for the type is part of the cache key, so PNG requests that
    // differ in quality alone share an image.
    const int32 level = p.type == kImagePNG ? p.compression : p.quality;
    const uInt32 now = MilliSecs();
    for (auto it = st.cache.begin(); it != st.cache.end(); ++it) {
        if (it->vi != c->viName || it->type != p.type || it->depth != p.depth || it->full != p.full ||
            it->level != level)
            continue;
        // Freshness is judged by the asking request: with a refresh of 5000, an entry 4000 ms old
        // is served and one 6000 ms old is dropped and rendered again. A refresh of zero or less
        // accepts an image from the same millisecond only.
        if (uInt32(now - it->created) > uInt32(std::max(p.refreshMs, 0))) {
            st.cache.erase(it);
            break;
        }
        // Moves the entry to the front without copying it; the iterator stays valid for the read
        // that follows.
        st.cache.splice(st.cache.begin(), st.cache, it);
        *image = it->image;
        return true;
    }
    uChar name[256];
    name[0] = uChar(std::min<size_t>(c->viName.size(), 255));
    std::memcpy(name + 1, c->viName.data(), name[0]);
    UHandle h = gQxWebSeams.Now().renderPanel(name, &p);
    if (!h) return false;
    const int32 size = DSGetHandleSize(h);
    CacheEntry e{now, c->viName, p.type, p.depth, p.full, level, std::vector<uChar>(*h, *h + std::max(size, 0))};
    DSDisposeHandle(h);
    *image = e.image;
    const bool wasEmpty = st.cache.empty();
    st.cache.push_front(std::move(e));
    // Purge rearms itself while entries remain, so the timer needs a start here only when the
    // cache was empty.
    if (wasEmpty) ArmPurge();
    return true;
}

std::string ImageMime(int32 type) {
    return MimeType(type == kImagePNG ? "png" : "jpg");
}

double NumberAt(const std::string& s, size_t at) {
    if (at >= s.size()) return 0;
    return std::strtod(s.c_str() + at, nullptr);
}

void DetectBrowser(WebConn* c) {
    c->browserKind = kBrowserOther;
    c->browserVersion = 0;
    std::string ua;
    // With no such header, or another prefix, the kind stays kBrowserOther with version 0, which
    // rules out both the push and the switch to PNG in ProcessCommand.
    if (!HeaderValue(c->header, "User-Agent", &ua) || ua.compare(0, 8, "Mozilla/") != 0) return;
    c->browserVersion = NumberAt(ua, 8);
    const size_t paren = ua.find('(');
    const std::string rest = paren == std::string::npos ? std::string() : ua.substr(paren + 1);
    if (rest.size() < 11) {
        c->browserKind = kBrowserMozilla;
        return;
    }
    // A browser that calls itself compatible is known by its MSIE token: "Mozilla/4.0 (compatible;
    // MSIE 5.5; ...)" gives kBrowserMSIE with 5.5, not 4.0.
    if (rest.compare(0, 10, "compatible") == 0) {
        const size_t m = rest.find("MSIE", 10);
        if (m != std::string::npos && rest.size() - m > 5) {
            c->browserKind = kBrowserMSIE;
            c->browserVersion = NumberAt(rest, m + 5);
        } else {
            c->browserKind = kBrowserOther;
            c->browserVersion = 0;
        }
        return;
    }
    c->browserKind = kBrowserMozilla;
}

bool IsTrue(const std::string& v) {
    // The counts are one more than the words' lengths, so they take in the terminating zero.
    return StrNCaseEqual(v.c_str(), "TRUE", 5) || StrNCaseEqual(v.c_str(), "ON", 3);
}

// Reads the query: the VI name, then keyword = value pairs. False (with the
// status set) for a name that is too long or badly escaped.
bool ParseQuery(WebConn* c) {
    const size_t q = c->uri.find('?');
    const std::string query = q == std::string::npos ? std::string() : c->uri.substr(q + 1);
    std::vector<std::string> tok;
    size_t at = 0;
    // The test includes the end position, so an empty query still yields one empty token, the VI
    // name. "A.vi&type=png&refresh=5" becomes A.vi, type, png, refresh, 5.
    while (at <= query.size()) {
        size_t e = query.find_first_of("?&=", at);
        if (e == std::string::npos) e = query.size();
        tok.push_back(query.substr(at, e - at));
        at = e + 1;
    }
    if (tok.empty() || !UrlDecode(tok[0].data(), tok[0].data() + tok[0].size(), &c->viName)) {
        c->status = 400;
        return false;
    }
    // ProcessCommand copies the name into a 256-byte Pascal string without a length check of its
    // own, so kMaxPiece must not exceed 255.
    if (c->viName.size() > size_t(kMaxPiece)) {
        c->status = 414;
        return false;
    }
    QxWebImageParams& p = c->img;
    for (size_t i = 1; i < tok.size(); i++) {
        const std::string key = tok[i];
        // A keyword at the very end has an empty value, which num() reads as 0.
        const bool hasValue = i + 1 < tok.size();
        const std::string val = hasValue ? tok[i + 1] : std::string();
        auto num = [&]() { return int32(std::strtol(val.c_str(), nullptr, 10)); };
        if (key == "type") {
            if (val == "png") p.type = kImagePNG;
            if (val == "jpeg") p.type = kImageJPEG;
        } else if (key == "depth") {
            p.depth = num();
        } else if (key == "refresh") {
            // Seconds become milliseconds in 64 bits: 3000000 would give 3000000000, beyond an
            // int32, and is clamped to 0x7FFFFFFF.
            const int64 ms = int64(num()) * 1000;
            p.refreshMs = int32(std::clamp<int64>(ms, -0x7FFFFFFF, 0x7FFFFFFF));
        } else if (key == "lifespan") {
            p.lifespanS = num();
        } else if (key == "quality") {
            p.quality = num();
        } else if (key == "compression") {
            p.compression = num();
        } else if (key == "full") {
            p.full = !hasValue || IsTrue(val) ? 1 : 0;
            if (!hasValue) break;
        } else {
            // An unknown keyword is skipped with its value.
        }
        // Steps over the value; the loop's own increment then reaches the next keyword.
        i++;
    }
    return true;
}

int32 RoundDepth(int32 d) {
    // Rounds down to 1, 4 or 8, but 16 and above become 24: 5 gives 4, 12 gives 8. Done before
    // PanelImage, so requests for 5 and 6 share a cache entry.
    if (d < 4) return 1;
    if (d < 8) return 4;
    if (d < 16) return 8;
    return 24;
}

void ArmPush();

void SchedulePush(const PushRec& r) {
    ImageState& st = Img();
    auto it = st.push.begin();
    // A record goes behind those due at the same time, so equal pushes take turns.
    while (it != st.push.end() && MillisecCmp(it->due, r.due) <= 0)
        ++it;
    st.push.insert(it, r);
    ArmPush();
}

void ArmPush() {
    ImageState& st = Img();
    if (!st.pushHdlr || st.push.empty()) return;
    OnOccurrence(st.pushHdlr, 1);
    OccurAtTime(st.pushOcc, st.push.front().due);
}

// Sends one frame of a push; false when it was the last.
void SendFrame(PushRec r) {
    const QxWebParams& params = Srv().params;
    WebConn* c = ResolveConn(r.conn, "SendServerPushAnimationFrame");
    // The record is already off the list, so returning here ends the push.
    if (!c) return;
    // Counted from the due time, not from now, so a late tick does not shift the later frames.
    const uInt32 next = r.due + uInt32(std::max(c->img.refreshMs, kMinPushRefreshMs));
    // With a start at 5000, a refresh of 1000 and a lifespan of 3 s, end is 8000: the frames due
    // at 5000 to 7000 go on and the one at 8000 is the last, unless maxPushFrames comes first.
    const bool last = r.end < next || r.frames + 1 >= params.maxPushFrames;
    // The client is still taking the previous frame: this one is skipped but still counted, so a
    // slow client's push ends too.
    if (c->state == kConnWriting) {
        DPrintf("SendServerPushAnimationFrame: connInfo->state == kWebConnWriting!!");
    } else {
        std::vector<uChar> image;
        if (PanelImage(c, &image)) {
            c->out.push_back(TextOut("Content-type: " + ImageMime(c->img.type) + "\r\n\r\n"));
            c->out.push_back(BytesOut(image.data(), int32(image.size())));
            c->out.push_back(TextOut(std::string("\r\n--") + kBoundary + (last ? "--" : "") + "\r\n"));
            c->afterWrite = last ? kAfterClose : kAfterIdle;
            StartWriting(c); // may close c
            if (!last) {
                r.due = next;
                r.frames++;
                SchedulePush(r);
            }
            return;
        }
        c->status = 500;
        if (last) {
            CloseConn(c, kMgErrNone);
            return;
        }
    }
    // An unfinished write is left to complete, and afterWrite closes the connection then.
    if (last) {
        c->afterWrite = kAfterClose;
        if (c->state != kConnWriting) CloseConn(c, kMgErrNone);
        return;
    }
    r.due = next;
    r.frames++;
    SchedulePush(r);
}

void PushTick(void*) {
    ImageState& st = Img();
    // Every frame that is due, a bounded number per tick.
    for (int i = 0; i < 64 && !st.push.empty() && MillisecCmp(MilliSecs(), st.push.front().due) >= 0; i++) {
        // Copied and removed before sending, because SendFrame inserts the record again itself.
        const PushRec r = st.push.front();
        st.push.pop_front();
        // A heap too full for a frame ends that push alone.
        try {
            SendFrame(r);
        } catch (const std::bad_alloc&) {
            FailForMemory(r.conn);
        }
    }
    // Needed when the last push handled was not put back, and when the bound of 64 left due frames
    // waiting.
    ArmPush();
}

void StartPush(WebConn* c) {
    c->contentType = std::string("multipart/x-mixed-replace; boundary=") + kBoundary;
    c->afterWrite = kAfterIdle;
    const uInt32 now = MilliSecs();
    uInt32 end = 0;
    if (c->img.lifespanS >= 0) {
        const int64 ms = std::min<int64>(int64(c->img.lifespanS) * 1000, 0x7FFFFFFF);
        end = now + uInt32(ms);
    }
    // The frames are due from now; an end time below the first frame's
    // successor makes the first frame the last.
    PushRec r{c->cookie, now, end, 0};
    // SendReply may close the connection, so the cookie is kept apart and c is used again only if
    // it still resolves.
    const MCCookie id = c->cookie;
    SendReply(c, nullptr);
    if (!ResolveConn(id, "WebServerStartPush")) return;
    if (!c->logged) {
        c->logged = true;
        LogRequest(c);
    }
    SchedulePush(r);
}

} // namespace

MgErr ImageStart() {
    ImageState& st = Img();
    st.purgeOcc = AllocOccur();
    st.pushOcc = AllocOccur();
    st.purgeHdlr = st.purgeOcc ? AllocOccurHdlr(st.purgeOcc, Purge, nullptr, nullptr) : 0;
    st.pushHdlr = st.pushOcc ? AllocOccurHdlr(st.pushOcc, PushTick, nullptr, nullptr) : 0;
    if (!st.purgeHdlr || !st.pushHdlr) {
        // ImageStop tests each item before freeing it, so it also undoes a start that got only
        // halfway.
        ImageStop();
        return kMgErrMemFull;
    }
    return kMgErrNone;
}

void ImageStop() {
    ImageState& st = Img();
    if (st.purgeOcc) OccurCancelTimed(st.purgeOcc);
    if (st.pushOcc) OccurCancelTimed(st.pushOcc);
    // Timers are cancelled first, and handlers go before the occurrences they were made on.
    if (st.purgeHdlr) DeallocOccurHdlr(st.purgeHdlr);
    if (st.pushHdlr) DeallocOccurHdlr(st.pushHdlr);
    if (st.purgeOcc) DeallocOccur(st.purgeOcc);
    if (st.pushOcc) DeallocOccur(st.pushOcc);
    // With the handlers zero, ArmPurge and ArmPush do nothing until the next ImageStart.
    st.purgeHdlr = st.pushHdlr = 0;
    st.purgeOcc = st.pushOcc = 0;
    st.purgeArmed = false;
    st.cache.clear();
    st.push.clear();
}

void PushForget(MCCookie id) {
    // The timer is left as it is: a tick that finds nothing due arms itself for the new front.
    Img().push.remove_if([id](const PushRec& r) { return r.conn == id; });
}

void ProcessCommand(WebConn* c) {
    Server& s = Srv();
    if (c->reqType != kReqSnap && c->reqType != kReqMonitor) {
        DWarnInternal("WebServerProcessCommand: Unexpected connInfo->reqType %ld", long(c->reqType));
        SendError(c, kHttpInternalError);
        return;
    }
    DetectBrowser(c);
    c->img = s.imageDefaults;
    std::string referer;
    const bool hasReferer = HeaderValue(c->header, "Referer", &referer);
    // Set before ParseQuery, so a type named in the query still wins.
    if (hasReferer && ((c->browserKind == kBrowserMozilla && c->browserVersion >= 4.04) ||
                       (c->browserKind == kBrowserMSIE && c->browserVersion > 4.01)))
        c->img.type = kImagePNG;
    if (!ParseQuery(c)) {
        SendError(c, c->status);
        return;
    }
    uChar name[256];
    name[0] = uChar(c->viName.size());
    std::memcpy(name + 1, c->viName.data(), c->viName.size());
    Path viPath = FNotAPath(nullptr);
    VIRec* vi = viPath ? FindVIOnList(name) : nullptr;
    if (vi && vi->path) FPathCpy(viPath, vi->path);
    const bool inMemory = vi != nullptr;
    // Checked before the in-memory test, so a forbidden VI is answered the same whether loaded or
    // not. For one not in memory the path stays not-a-path.
    const bool allowed = QXSViAccessAllowed(s.viTable, name, viPath) != 0;
    if (viPath) FDestroyPath(&viPath);
    if (!allowed) {
        SendError(c, kHttpForbidden);
        return;
    }
    if (!inMemory) {
        SendError(c, kHttpNotFound);
        return;
    }
    c->img.depth = RoundDepth(c->img.depth);
    c->status = 200;
    c->expires = std::max(c->img.refreshMs, 0) / 1000;
    // A monitor request from other browsers gets a single image: Mozilla 4.7 is pushed to, 5.0 is
    // not.
    if (c->reqType == kReqMonitor && c->browserKind == kBrowserMozilla && c->browserVersion >= 2 &&
        c->browserVersion < 5) {
        StartPush(c);
        return;
    }
    std::vector<uChar> image;
    if (!PanelImage(c, &image)) {
        SendError(c, kHttpInternalError);
        return;
    }
    c->contentType = ImageMime(c->img.type);
    c->contentLength = int64(image.size());
    SendReply(c, BytesOut(image.data(), int32(image.size())));
}

} // namespace qxweb
