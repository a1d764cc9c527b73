// The target error log and the error-text exchange with the host.
//
// Owns the entry handle (AZ, 24-byte entries), the count and the log's lock
// "RQXErrorListMutex" (made once, first use, kept for the process). Every
// reader and writer takes the lock: adds grow the handle and clears free
// the texts, so an unlocked getter could read freed memory. Texts are DS
// long strings holding the text and a terminating NUL. Calls the memory
// manager, the clock, the configuration reader, the error-text service, and
// the linker and the application's resource file for the libraries VIs
// lack (main thread); never calls out while holding the lock. Installs the
// external-code loader's record of loads and unloads, which adds entries on
// whichever thread loads.
#include "qxsource/hostproto/rterrlog.h"

#include <atomic>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "mgsource/debug/dbgtools.h"
#include "mgsource/extcode/extcode.h"
#include "mgsource/memory/memory.h"
#include "mgsource/settings/config.h"
#include "mgsource/threads/thread.h"
#include "qxapi/timemgr.h"
#include "qxsource/base/pref.h"
#include "qxsource/base/prefflat.h"
#include "qxsource/base/qxerrors.h"
#include "qxsource/conn/rtopcodes.h"
#include "qxsource/hostproto/rtchannel.h"
#include "qxsource/hostproto/rtsettings.h"
#include "qxsource/hostproto/transport/rtcommand.h"
#include "qxsource/hostproto/transport/rtconn.h"
#include "qxsource/hostproto/transport/rtlock.h"
#include "qxsource/hostproto/transport/rtmsgtable.h"
#include "qxsource/vi/archive.h"
#include "qxsource/vi/archiveservices.h"
#include "qxsource/vi/linker.h"
#include "qxsource/vi/linkext.h"
#include "qxsource/vi/viobj.h"
#include "qxsource/vi/viopen.h"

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

} // namespace

MgErr RQXBuildErrorsAck(RTEmbConnection*, RTProtoMsg*, UHandle, UHandle h, int32* size) {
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

int32 RQXHandleClearErrors(RTEmbConnection* c, UHandle) {
    RQXClearLogEntries();
    RQXSendReply(RQXReplyTo(c, kOpClearEQXErrorsAck, kMgErrNone, nullptr));
    return 1;
}

// kOpDownloadErrorList: the texts the target asked for. The body comes from
// the wire: the error-text service checks every count against it.
int32 RQXHandleErrorList(RTEmbConnection* c, UHandle) {
    const int32 n = c->TailSize();
    if (n < 4 || !c->Tail()) {
        DWarn("kOpDownloadErrorList: body of %ld bytes is too short", long(n));
        return 1;
    }
    if (MgErr err = StoreErrorListBytes(c->Tail(), n))
        DWarn("kOpDownloadErrorList: list refused, error %ld", long(err));
    return 1;
}

namespace {

// The loader's record of loads and unloads: the load with its name, then its
// result, "<name>; Handle=<handle>" or a failure entry with the name.
// Whether the loader's and the application-files check's reports reach the
// log: from RQXErrLogInit to RQXErrLogShutdown (the tables below are
// installed for the engine's whole life).
std::atomic<bool> gLogUp{false};

void LogLibraryEvent(ExtCodeLogEvent event, const char* name, pl::HMODULE lib) {
    if (!gLogUp.load()) return;
    switch (event) {
    case kExtCodeLogLoading:
        RQXAddLogEntry(kRQXLogKindLibrary, 0, kRQXLogLoad, name ? kRQXLogCText : kRQXLogNoText, name);
        break;
    case kExtCodeLogLoaded:
        if (lib) {
            char text[300];
            std::snprintf(text, sizeof text, "%.260s; Handle=%lx", name ? name : "",
                          static_cast<unsigned long>(uintptr_t(lib)));
            RQXAddLogEntry(kRQXLogKindLibrary, 0, kRQXLogLoad, kRQXLogCText, text);
        } else {
            RQXAddLogEntry(kRQXLogKindLoadFailed, 0, kRQXLogLoadFailed, name ? kRQXLogCText : kRQXLogNoText, name);
        }
        break;
    case kExtCodeLogUnload:
        RQXLogDLLUnload(lib);
        break;
    }
}

// The setting of a built application (configuration token 243).
bool BuiltAppSetting() {
    int32 on = 0;
    const std::string key = PrefTokenName(kRQXTokenBuildApp);
    if (CfgRead(kCfgBool, key.c_str(), &on) != kMgErrNone) on = 0;
    return on != 0;
}

// The text of an entry for a library that a reference of pub needs and that
// is not loaded: the library's name for external libraries and functions;
// the file name of its path (its name without one) for any other
// unresolved reference of a data space. False when there is nothing to log.
bool UnresolvedLibText(const LinkInfo* pub, const LinkRef* ref, std::string* text) {
    if (!ref || !ref->name) return false;
    const uChar* name = ref->name->text;
    if (ref->cls == kLinkExtLib || ref->cls == kLinkExtFunc) {
        uChar lib[256];
        if (ref->cls == kLinkExtLib) {
            std::memcpy(lib, name, size_t(name[0]) + 1);
        } else {
            char library[256], function[256];
            if (!SplitExtFuncLinkerName(name, library, sizeof library, function, sizeof function)) return false;
            lib[0] = uChar(std::strlen(library));
            std::memcpy(lib + 1, library, lib[0]);
        }
        if (lib[0] == 0 || FindLinkInfo(lib, kLinkExtLib, nullptr)) return false;
        text->assign(reinterpret_cast<const char*>(lib + 1), lib[0]);
        return true;
    }
    if (pub->cls != kLinkDataSpace || ref->to) return false;
    uChar file[256] = {0};
    if (ref->path && FIsAPath(ref->path) && FNamePtr(ref->path, file) == kMgErrNone && file[0])
        text->assign(reinterpret_cast<const char*>(file + 1), file[0]);
    else
        text->assign(reinterpret_cast<const char*>(name + 1), name[0]);
    return !text->empty();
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
    RQXAddLogEntry(kRQXLogKindLibrary, 0, kRQXLogUnload, kRQXLogPText, p);
}

void RQXLogStartupEvent(int32 which) {
    if (which != 1 && which != 101) return;
    if (!BuiltAppSetting()) return;
    RQXLogError(0, which == 1 ? kRQXLogStartupEvent1 : kRQXLogStartupEvent101, kRQXLogNoText, nullptr);
}

// ---- Libraries a VI lacks ----------------------------------------------------------------------

MgErr RQXLogUnresolvedLibs(ConstPStr viName, int32 node) {
    VIRec* vi = viName ? FindVIInMemory(viName) : nullptr;
    if (!vi) return kMgErrNone;
    std::vector<std::string> logged;
    LinkInfo* const pubs[2] = {VIPublicOf(vi), vi->mainDS ? DataSpacePublicOf(vi->mainDS) : nullptr};
    for (LinkInfo* pub : pubs) {
        if (!pub) continue;
        for (int32 i = 0, n = LinkRefCount(pub->refs); i < n; ++i) {
            std::string text;
            if (!UnresolvedLibText(pub, LinkRefAt(pub->refs, i), &text)) continue;
            // One entry per library, however many references name it.
            bool seen = false;
            for (const std::string& t : logged)
                seen = seen || t == text;
            if (seen) continue;
            logged.push_back(text);
            if (MgErr err = RQXLogError(node, kRQXLogLibraryMissing, kRQXLogCText, text.c_str())) return err;
        }
    }
    return kMgErrNone;
}

MgErr RQXLogUnresolvedLibsOfVI(VIRec* vi) {
    if (!vi || !vi->linkerName) return kMgErrArg;
    return RQXLogUnresolvedLibs(vi->linkerName->text, int32(RQXChannelIdOf(vi->mainDS)));
}

MgErr RQXLogUnresolvedLibsOfApp() {
    if (!BuiltAppSetting()) return kMgErrNone;
    const MCCookie rf = ArchiveAppResFile();
    if (!rf) return kMgErrNone;
    CPStrHandle names = nullptr;
    UHandle flagsTypes = nullptr;
    MgErr err = ArchiveListFiles(rf, &names, &flagsTypes, nullptr, 0, nullptr, 0);
    if (!err && names && flagsTypes) {
        const UHandle list = reinterpret_cast<UHandle>(names);
        int32 n = 0;
        std::memcpy(&n, *list, 4);
        const int32 nameBytes = AZGetHandleSize(list);
        int32 at = 4;
        for (int32 i = 0; i < n && !err && at < nameBytes; ++i) {
            uChar name[256];
            const int32 len = (*list)[at];
            if (1 + len > nameBytes - at) break;
            std::memcpy(name, *list + at, size_t(1 + len));
            at += 1 + len;
            uInt32 flags = 0;
            std::memcpy(&flags, *flagsTypes + 8 * i, 4);
            if (flags & kADirFlagTopLevel) err = RQXLogUnresolvedLibs(name, 0);
        }
    }
    if (names) AZDisposeHandle(reinterpret_cast<UHandle>(names));
    if (flagsTypes) AZDisposeHandle(flagsTypes);
    return err;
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
    RQXSetPartActive(RQXPart::kErrLog, true);
    gLogUp.store(true);
}

void RQXErrLogShutdown() {
    gLogUp.store(false);
    // Nobody reads the log once the host protocol has ended: its memory goes
    // back before the memory manager ends.
    RQXClearLogEntries();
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

namespace {
void ReportStartupEvent(int32 which) {
    if (gLogUp.load()) RQXLogStartupEvent(which);
}
} // namespace

const ExtCodeLogSeams kRQXExtCodeLogSeams{&LogLibraryEvent};
const AppFilesReportSeams kRQXAppFilesReportSeams{&ReportStartupEvent};
