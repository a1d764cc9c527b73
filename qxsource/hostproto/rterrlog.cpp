// The target error log and the error-text exchange with the host.
//
// Owns the entry handle (AZ, 24-byte entries), the count and the log's lock
// "RQXErrorListMutex" (made once, first use, kept for the process). Every
// reader and writer takes the lock: adds grow the handle and clears free
// the texts, so an unlocked getter could read freed memory. Texts are DS
// long strings holding the text and a terminating NUL. Calls the memory
// manager, the clock, the configuration reader and the error-text service;
// never calls out while holding the lock.
#include "qxsource/hostproto/rterrlog.h"

#include <atomic>
#include <cstdio>
#include <cstring>

#include "mgsource/config.h"
#include "mgsource/dbgtools.h"
#include "mgsource/memory.h"
#include "mgsource/thread.h"
#include "qxapi/timemgr.h"
#include "qxsource/hostproto/rtcommand.h"
#include "qxsource/hostproto/rtconn.h"
#include "qxsource/hostproto/rtlock.h"
#include "qxsource/hostproto/rtopcodes.h"
#include "qxsource/hostproto/rtseams.h"
#include "qxsource/prefflat.h"
#include "qxsource/qxerrors.h"

namespace {

struct LogEntry {
    int32 kind;
    int32 node;
    int32 code;
    uInt32 time;
    int32 textKind;
    LStrHandle text;
};
static_assert(sizeof(LogEntry) == 24);

UHandle gEntries = nullptr; // AZ, gCount entries
int32 gCount = 0;
std::atomic<ThMutex> gLogLock{nullptr};

ThMutex LogLock() {
    return RQXLockOnce(&gLogLock, "RQXErrorListMutex");
}

LogEntry EntryAt(int32 i) {
    LogEntry e;
    std::memcpy(&e, *gEntries + i * int32(sizeof(LogEntry)), sizeof e);
    return e;
}

// Text size in the flattened form: 0, or 4 + the long string's count.
int32 FlatTextSize(const LogEntry& e) {
    if (e.textKind != kRQXLogCText && e.textKind != kRQXLogPText) return 0;
    return 4 + (e.text && *e.text ? (*e.text)->cnt : 0);
}

LStrHandle NewText(int32 textKind, const void* text) {
    if (!text || (textKind != kRQXLogCText && textKind != kRQXLogPText)) return nullptr;
    const uChar* bytes;
    int32 n;
    if (textKind == kRQXLogCText) {
        bytes = static_cast<const uChar*>(text);
        n = int32(std::strlen(static_cast<const char*>(text)));
    } else {
        bytes = static_cast<const uChar*>(text) + 1;
        n = *static_cast<const uChar*>(text);
    }
    auto h = reinterpret_cast<LStrHandle>(DSNewHandle(4 + n + 1));
    if (!h) return nullptr;
    (*h)->cnt = n + 1;
    std::memcpy((*h)->str, bytes, size_t(n));
    (*h)->str[n] = 0;
    return h;
}

int32 FlatSizeLocked() {
    int32 total = 8;
    for (int32 i = 0; i < gCount; ++i)
        total += 24 + FlatTextSize(EntryAt(i));
    return total;
}

MgErr ClearLocked() {
    for (int32 i = 0; i < gCount; ++i) {
        LogEntry e = EntryAt(i);
        if (e.text) DSDisposeHandle(reinterpret_cast<UHandle>(e.text));
    }
    MgErr err = kMgErrNone;
    if (gEntries) err = AZDisposeHandle(gEntries);
    gEntries = nullptr;
    gCount = 0;
    return err;
}

// ---- Host protocol ----------------------------------------------------------------------------

MgErr BuildErrorsAck(RTEmbConnection*, RTProtoMsg*, UHandle, UHandle h, int32* size) {
    // The size may change between the two locked steps: the image is built
    // in a buffer of its own first.
    for (int32 attempt = 0; attempt < 4; ++attempt) {
        const int32 n = RQXFlatLogSize();
        UHandle tmp = DSNewHandle(n);
        if (!tmp) return kMgErrMemFull;
        const int32 written = RQXFlattenLog(*tmp, n);
        if (written >= 0) {
            MgErr err = DSSetHandleSize(h, *size + written);
            if (!err) {
                std::memcpy(*h + *size, *tmp, size_t(written));
                *size += written;
                const int32 tail = *size - kRQXHeaderSize;
                std::memcpy(*h + 88, &tail, 4);
            }
            DSDisposeHandle(tmp);
            return err;
        }
        DSDisposeHandle(tmp);
    }
    return kMgErrGeneric;
}

int32 HandleClearErrors(RTEmbConnection* c, UHandle) {
    RQXClearLogEntries();
    RQXPostAck(nullptr, c->HeaderW(2), kOpClearEQXErrorsAck, kMgErrNone, uInt32(c->HeaderW(0)), 0);
    return 1;
}

// kOpDownloadErrorList: the texts the target asked for. The body comes from
// the wire: the error-text service checks every count against it.
int32 HandleErrorList(RTEmbConnection* c, UHandle) {
    const int32 n = c->TailSize();
    if (n < 4 || !c->Tail()) {
        DWarn("kOpDownloadErrorList: body of %ld bytes is too short", long(n));
        return 1;
    }
    if (MgErr err = StoreErrorListBytes(c->Tail(), n))
        DWarn("kOpDownloadErrorList: list refused, error %ld", long(err));
    return 1;
}

} // namespace

MgErr RQXAddLogEntry(int32 kind, int32 node, int32 code, int32 textKind, const void* text) {
    if (textKind != kRQXLogCText && textKind != kRQXLogPText) textKind = kRQXLogNoText;
    if (!text) textKind = kRQXLogNoText;
    const uInt32 now = TimeInSecs();
    ThMutexLock hold(LogLock());
    if (gCount >= kRQXLogMaxEntries) return kMgErrMemFull;
    const int32 need = (gCount + 1) * int32(sizeof(LogEntry));
    if (!gEntries) {
        gEntries = AZNewHandle(need);
        if (!gEntries) return kMgErrMemFull;
    } else if (AZSetHandleSize(gEntries, need) != kMgErrNone) {
        return kMgErrMemFull;
    }
    LogEntry e{kind, node, code, now, textKind, nullptr};
    if (textKind != kRQXLogNoText) {
        e.text = NewText(textKind, text);
        if (!e.text) return kMgErrMemFull;
    }
    std::memcpy(*gEntries + gCount * int32(sizeof(LogEntry)), &e, sizeof e);
    ++gCount;
    return kMgErrNone;
}

MgErr RQXLogError(int32 node, int32 code, int32 textKind, const void* text) {
    return RQXAddLogEntry(0, node, code, textKind, text);
}

void RQXLogDLLUnload(const void* handle) {
    char text[32];
    std::snprintf(text, sizeof text, "Handle=%lx", static_cast<unsigned long>(uintptr_t(handle)));
    uChar p[33];
    p[0] = uChar(std::strlen(text));
    std::memcpy(p + 1, text, p[0]);
    RQXAddLogEntry(2, 0, kRQXLogUnload, kRQXLogPText, p);
}

void RQXLogStartupEvent(int32 which, bool on) {
    if (!on) return;
    if (which == 1) RQXLogError(0, kRQXLogStartupEvent1, kRQXLogNoText, nullptr);
    if (which == 101) RQXLogError(0, kRQXLogStartupEvent101, kRQXLogNoText, nullptr);
}

int32 RQXFlatLogSize() {
    ThMutexLock hold(LogLock());
    return FlatSizeLocked();
}

int32 RQXFlattenLog(uChar* buf, int32 size) {
    ThMutexLock hold(LogLock());
    const int32 total = FlatSizeLocked();
    if (!buf || size < total) return -1;
    uChar* p = buf;
    FlatPutInt32(p, total);
    FlatPutInt32(p + 4, gCount);
    p += 8;
    for (int32 i = 0; i < gCount; ++i) {
        const LogEntry e = EntryAt(i);
        const int32 words[5] = {e.kind, e.node, e.code, int32(e.time), e.textKind};
        for (int32 w : words) {
            FlatPutInt32(p, w);
            p += 4;
        }
        const int32 textSize = FlatTextSize(e);
        FlatPutInt32(p, textSize);
        p += 4;
        if (textSize) {
            const int32 n = textSize - 4;
            FlatPutInt32(p, n);
            if (n) std::memcpy(p + 4, (*e.text)->str, size_t(n));
            p += textSize;
        }
    }
    return int32(p - buf);
}

void RQXErrLogInit() {
    LogLock();
    RQXSetBuilder(kOpGetEQXErrorsAck, BuildErrorsAck);
    RQXSetHandler(kOpClearEQXErrors, HandleClearErrors);
    RQXSetHandler(kOpDownloadErrorList, HandleErrorList);
}

// Asks the first accepted host for the engine's error texts, when the
// setting allows it and the target has none of its own.
MgErr RQXSendRequestErrorList() {
    int32 download = 1;
    if (CfgRead(kCfgBool, "RTDownloadErrors", &download) != kMgErrNone) download = 1;
    if (!download) return kMgErrNone;
    if (ErrorTextsAvailable()) return kMgErrNone;
    CPStrHandle list = nullptr;
    if (CfgRead(kCfgStrList, "RTDownloadErrorList", &list) != kMgErrNone) list = nullptr;
    RTProtoMsg m;
    RQXMsgInit(&m, kOpRequestErrorList, nullptr);
    if (list) RQXSetMsgHandle(&m, reinterpret_cast<UHandle>(list), kRQXMsgOwned);
    // The queued copy owns the list from here on (a dropped one frees it).
    return RQXPostMessage(&m);
}

// ---- Exports ------------------------------------------------------------------------------------

extern "C" {

MgErr RQXMakeLogEntry(int32 kind, int32 node, int32 code, const char* text) {
    return RQXAddLogEntry(kind, node, code, text ? kRQXLogCText : kRQXLogNoText, text);
}

int32 RQXGetNumLogEntries(void) {
    ThMutexLock hold(LogLock());
    return gCount;
}

int32 RQXGetLogEntry(int32 index, int32* kind, int32* node, int32* code, uInt32* time, LStrHandle* textHandle) {
    ThMutexLock hold(LogLock());
    if (index < 0 || index >= gCount) return 1;
    const LogEntry e = EntryAt(index);
    if (kind) *kind = e.kind;
    if (node) *node = e.node;
    if (code) *code = e.code;
    if (time) *time = e.time;
    if (textHandle && e.text && (e.textKind == kRQXLogCText || e.textKind == kRQXLogPText)) {
        UHandle dst = reinterpret_cast<UHandle>(*textHandle);
        if (DSCopyHandle(&dst, reinterpret_cast<UHandle>(e.text)) != kMgErrNone) return 1;
        *textHandle = reinterpret_cast<LStrHandle>(dst);
    }
    return 0;
}

int32 RQXClearLogEntries(void) {
    ThMutexLock hold(LogLock());
    return ClearLocked() == kMgErrNone ? 0 : 1;
}

} // extern "C"
