// Requests the target sends the host and waits for, the password check, the
// exported queries and the installation of the target services.
//
// Owns the download-in-progress flag, "AllowDynamicDownload" as read on
// first use, the VI look-up hook (default: the linker's VI in memory) and
// the library-fetch table for the external-code loader. Calls the host
// connection (posting, the write pump, its state), the synchronous calls
// (rtsync), the channels, the error log, the settings services and the
// user-interface stubs' alert forwarders.
// Alerts and the download request may come from any thread; the library
// fetch and the handlers run on the thread of the host connection. The
// flags are atomics; nothing else is shared. A download request made off
// the main thread posts the marking of the downloaded VI to the main thread
// (VIs and channels are the main thread's).
#include "qxsource/hostproto/rtservices.h"

#include "qxsource/hostproto/rtserviceseams.h"

#include <atomic>
#include <cstring>
#include <mutex>
#include <new>
#include <vector>

#include "mgsource/debug/dbgtools.h"
#include "mgsource/extcode/fetchdll.h"
#include "mgsource/memory/memory.h"
#include "mgsource/settings/config.h"
#include "mgsource/settings/rootpassword.h"
#include "mgsource/threads/occurmgr.h"
#include "mgsource/time/timemgr.h"
#include "qxapi/events.h"
#include "qxapi/occur.h"
#include "qxsource/base/prefflat.h"
#include "qxsource/base/stubalertseams.h"
#include "qxsource/conn/rtopcodes.h"
#include "qxsource/hostproto/owedlist.h"
#include "qxsource/hostproto/rtchannel.h"
#include "qxsource/hostproto/rterrlog.h"
#include "qxsource/hostproto/rtsettings.h"
#include "qxsource/hostproto/rtsync.h"
#include "qxsource/hostproto/transport/rtcommand.h"
#include "qxsource/hostproto/transport/rtmsgtable.h"
#include "qxsource/vi/linker.h"
#include "qxsource/vi/viobj.h"

namespace {

std::atomic<int32> gDownloadInProgress{0};
std::atomic<int32> gAllowDynamic{-1}; // -1: not read yet

// Offsets in the alert record's opcode-specific area.
constexpr int32 kAlertKind = 0;
constexpr int32 kAlertMessage = 4;
constexpr int32 kAlertSecond = 260;
constexpr int32 kAlertValue = 516;
constexpr int32 kAlertWord1 = 520;
constexpr int32 kAlertWord2 = 524;
constexpr int32 kAlertPStrArea = 256;

// Alert data kinds.
enum : int32 {
    kAlertDataLStr = 48,
    kAlertDataCStr = 52,
    kAlertDataPStr = 53,
};

bool HostUsable() {
    return RTConnectionActive() && RQXLastError() == kMgErrNone;
}

void PutWord(RTProtoMsg* m, int32 offset, int32 v) {
    std::memcpy(m->area + offset, &v, 4);
}

void PutPStr(RTProtoMsg* m, int32 offset, int32 pstr) {
    const auto* p = reinterpret_cast<const uChar*>(intptr_t(pstr));
    std::memset(m->area + offset, 0, kAlertPStrArea);
    if (p) std::memcpy(m->area + offset, p, size_t(p[0]) + 1); // at most 256 bytes
}

// Fills the alert record: 0, 1 for an unknown data kind, 2 out of memory.
MgErr FillAlert(RTProtoMsg* m, int32 kind, int32 data, int32 message, const int32* second, int32 word1, int32 word2) {
    PutWord(m, kAlertKind, kAlertDataLStr);
    const uChar* bytes = nullptr;
    int32 n = 0;
    switch (kind) {
    case kAlertDataLStr: {
        auto h = reinterpret_cast<LStrHandle>(intptr_t(data));
        if (h && *h) {
            n = (*h)->cnt;
            const int32 have = DSGetHandleSize(reinterpret_cast<UHandle>(h)) - 4;
            if (n < 0 || n > have) n = have > 0 ? have : 0;
            bytes = (*h)->str;
        }
        break;
    }
    case kAlertDataCStr:
        bytes = reinterpret_cast<const uChar*>(intptr_t(data));
        n = bytes ? int32(std::strlen(reinterpret_cast<const char*>(bytes))) : 0;
        break;
    case kAlertDataPStr:
        bytes = reinterpret_cast<const uChar*>(intptr_t(data));
        n = bytes ? bytes[0] : 0;
        if (bytes) ++bytes;
        break;
    default:
        return kRQXSyncRefused;
    }
    UHandle h = DSNewHandle(4 + n);
    if (!h) return kMgErrMemFull;
    std::memcpy(*h, &n, 4);
    if (n) std::memcpy(*h + 4, bytes, size_t(n));
    PutPStr(m, kAlertMessage, message);
    if (second) {
        PutPStr(m, kAlertSecond, second[0]);
        PutWord(m, kAlertValue, second[1]);
    }
    PutWord(m, kAlertWord1, word1);
    PutWord(m, kAlertWord2, word2);
    RQXSetMsgHandle(m, h, kRQXMsgOwned | kRQXMsgDSHandle);
    return kMgErrNone;
}

// Alerts go to the host once the target services have started; before,
// they answer as without a host protocol.
std::atomic<bool> gAlertsForwarded{false};

int32 OneButtonForwarder(int32 a1, int32 a2, int32 a3, int32 a4, int32 a5) {
    if (!gAlertsForwarded.load()) return kStubAlertLeast.oneButtonAlert(a1, a2, a3, a4, a5);
    return RQXSendOneButtonAlert(a1, a2, a3, a4, a5);
}

int32 TwoButtonForwarder(int32 a1, int32 a2, int32 a3, int32 a4, int32 a5, int32 a6, int32 a7) {
    if (!gAlertsForwarded.load()) return kStubAlertLeast.twoButtonAlert(a1, a2, a3, a4, a5, a6, a7);
    return RQXSendTwoButtonAlert(a1, a2, a3, a4, a5, a6, a7);
}

} // namespace

// kOpDownLoadRequest: the path, flattened when the request was made (the
// caller's path may be gone by the time the packet is built).
MgErr RQXBuildDownLoadRequest(RTEmbConnection*, RTProtoMsg* m, UHandle, UHandle h, int32* size) {
    const UHandle flat = m->ownedHandle;
    if (!flat || !*flat) return kMgErrArg;
    const int32 n = DSGetHandleSize(flat);
    if (n <= 0) return kMgErrArg;
    if (MgErr err = DSSetHandleSize(h, *size + n)) return err;
    std::memcpy(*h + *size, *flat, size_t(n));
    *size += n;
    const int32 tail = *size - kRQXHeaderSize;
    std::memcpy(*h + 88, &tail, 4);
    return kMgErrNone;
}

int32 RQXHandleConfirmPassword(RTEmbConnection* c, UHandle) {
    const int32 result = RQXCheckPassword(c->Tail(), c->TailSize(), false, c->mPeerAddr);
    if (result == kRQXPasswordUnchecked)
        RQXSendReply(RQXReplyTo(c, kOpConfirmPasswordAck, kMgErrMemFull, nullptr));
    else
        RQXSendReply(RQXReplyTo(c, kOpConfirmPasswordAck, kMgErrNone, nullptr, result));
    return 1;
}

// kOpDllImage: the image goes to the loader's waiting fetch. Reading goes on
// from here: a fetch that pumps the connection itself has marked its read
// as polled, so no second read is started for it.
int32 RQXHandleDllImage(RTEmbConnection* c, UHandle) {
    ReceiveDllImage(c->Tail(), c->TailSize());
    if (RQXLastError() != kMgErrNone && c == RQXCurrentConnection() && c->mReadBuffer &&
        DSGetHandleSize(c->mReadBuffer) > kRQXBufferSize)
        DSSetHandleSize(c->mReadBuffer, kRQXBufferSize);
    return 1;
}

namespace {

// ---- Library fetch ------------------------------------------------------------------------------

bool FetchAllowed() {
    return HostUsable() && RQXOnHostThread() && gDownloadInProgress.load() != 0 && !RQXTestingLibrary();
}

MgErr FetchRequest(const char* name, const char* localName) {
    return RQXRequestDll(name, localName);
}

// One read and one write step of the host connection on this thread. A
// fetch started from a handler finds no read outstanding: it starts one,
// marked as polled.
bool FetchPump() {
    RTEmbConnection* c = RQXCurrentConnection();
    if (!c || !HostUsable()) return false;
    if ((c->mState == kConnStateIdle || c->mState == kConnStateWriting) && !c->mUnreadMessage) {
        c->mPolledRead = 1;
        RQXReadPendingMsges();
    }
    if (RQXCurrentConnection() == c) RQXWritePendingMsges();
    OccurRunPendingHere();
    return RQXCurrentConnection() == c && HostUsable();
}

// ---- After a download request ------------------------------------------------------------------

// The main data space of the VI the host has just downloaded (main thread):
// the VI in memory by that name.
UHandle FindDownloadedVI(ConstPStr viName) {
    VIRec* vi = FindVIInMemory(viName);
    return vi ? vi->mainDS : nullptr;
}

void MarkDownloaded(ConstPStr viName) {
    if (UHandle ds = gRQXDownloadSeams.Now().findVI(viName)) RQXMarkCloseRequested(ds);
}

// The same, posted by a requester on another thread with a copy of the name.
void MarkDownloadedPosted(int32 name, int32, int32, int32) {
    const UPtr copy = reinterpret_cast<UPtr>(intptr_t(name));
    MarkDownloaded(copy);
    DSDisposePtr(copy);
}

// Markings a requester could not post (no copy of the name, or the queue
// took no post): the main loop's next pass makes them
// (RQXLookAtOwedDownloadMarks), in the order they came. The first kOwedMarks
// are kept without taking memory; a marking that finds those taken and no
// memory for more is dropped with a warning.
constexpr int32 kOwedMarks = 16;
struct OwedMark {
    uChar name[256];
};
QXOwedList<OwedMark, kOwedMarks> gOwedMarks;

void OweMark(ConstPStr viName) {
    OwedMark mark;
    std::memcpy(mark.name, viName, size_t(viName[0]) + 1);
    if (gOwedMarks.Owe(mark)) return;
    DWarn("RQXSendDownLoadRequest: no memory for more than the %ld close-requested marks owed to the main thread; "
          "one is dropped",
          long(kOwedMarks));
}

// VIs and channels belong to the main thread: a requester elsewhere hands
// the marking over with its own copy of the name.
void MarkDownloadedOnMainThread(ConstPStr viName) {
    if (RQXOnHostThread()) {
        MarkDownloaded(viName);
        return;
    }
    const UPtr copy = DSNewPtr(256);
    if (!copy) {
        OweMark(viName);
        return;
    }
    std::memcpy(copy, viName, size_t(viName[0]) + 1);
    if (WPostProcEvent(MarkDownloadedPosted, false, 0, int32(intptr_t(copy)), 0, 0, 0) != kMgErrNone) {
        OweMark(copy);
        DSDisposePtr(copy);
    }
}

} // namespace

void RQXLookAtOwedDownloadMarks() {
    gOwedMarks.TakeAll([](const OwedMark& owed) { MarkDownloaded(owed.name); });
}

const RQXDownloadSeams kRQXDownloadSeamsLeast = {&FindDownloadedVI};
constinit QXSeam<RQXDownloadSeams> gRQXDownloadSeams{&kRQXDownloadSeamsLeast};

constinit const DllFetchSeams kRQXDllFetchSeams{&FetchAllowed, &FetchRequest, &FetchPump};
constinit const StubAlertSeams kRQXStubAlertSeams{&OneButtonForwarder, &TwoButtonForwarder};

int32 RQXSendOneButtonAlert(int32 kind, int32 data, int32 message, int32 word1, int32 word2) {
    if (!HostUsable()) return kNCErrNotConn;
    RTProtoMsg m;
    RQXMsgInit(&m, kOpOneButtonAlert, nullptr);
    if (MgErr err = FillAlert(&m, kind, data, message, nullptr, word1, word2)) return err;
    if (MgErr err = RQXPostMessage(&m)) return err;
    int32 result = 0;
    return MakeSyncCall(&m, kOpOneButtonAlertAck, &result, 0, nullptr);
}

int32 RQXSendTwoButtonAlert(int32 kind, int32 data, int32 message, int32 secondText, int32 value, int32 word1,
                            int32 word2) {
    if (!HostUsable()) return kNCErrNotConn;
    RTProtoMsg m;
    RQXMsgInit(&m, kOpTwoButtonAlert, nullptr);
    const int32 second[2] = {secondText, value};
    if (FillAlert(&m, kind, data, message, second, word1, word2) != kMgErrNone) return 0;
    if (RQXPostMessage(&m) != kMgErrNone) return 0;
    int32 result = 0, button = 0;
    if (MakeSyncCall(&m, kOpTwoButtonAlertAck, &result, 4, &button) != kMgErrNone) return 0;
    return button;
}

MgErr RQXSendDownLoadRequest(Path path, ConstPStr viName, int32 options) {
    if (!HostUsable()) return kNCErrNotConn;
    if (gAllowDynamic.load() < 0) {
        int32 allow = 0;
        if (CfgRead(kCfgBool, "AllowDynamicDownload", &allow) != kMgErrNone) allow = 0;
        int32 unread = -1;
        gAllowDynamic.compare_exchange_strong(unread, allow ? 1 : 0);
    }
    if (!gAllowDynamic.load() && !(options & 0x200)) return kMgErrGeneric;
    const int32 n = path ? FFlattenPath(path, nullptr) : 0;
    if (n <= 0) return kMgErrArg;
    UHandle flat = DSNewHandle(n);
    if (!flat) return kMgErrMemFull;
    FFlattenPath(path, *flat);
    RTProtoMsg m;
    RQXMsgInit(&m, kOpDownLoadRequest, nullptr);
    RQXSetMsgHandle(&m, flat, kRQXMsgOwned | kRQXMsgDSHandle);
    if (MgErr err = RQXPostMessage(&m)) return err;
    int32 result = 0;
    const MgErr err = MakeSyncCall(&m, kOpDownLoadRequestAck, &result, 0, nullptr);
    if (err == kMgErrNone && viName) MarkDownloadedOnMainThread(viName);
    return err;
}

namespace {

// Refused passwords per peer: after a few failures in a row the peer's next
// attempts are refused unchecked for a while, longer with each further
// failure (a guessing host slows to a crawl; others are not affected). Main
// thread only (connect records and host packets). The table is bounded: the
// peer heard from longest ago makes room.
struct PasswordPeer {
    uInt32 addr;
    int32 failures;
    uInt32 lastMs;
    uInt32 lockedUntilMs;
    bool locked;
};
constexpr size_t kPasswordPeersMax = 64;
std::vector<PasswordPeer> gPasswordPeers;

PasswordPeer* FindPasswordPeer(uInt32 addr) {
    for (PasswordPeer& p : gPasswordPeers)
        if (p.addr == addr) return &p;
    return nullptr;
}

// The text is compared whole, by its length: a NUL inside it cannot end it
// early (the target's password never holds one).
// A full heap while the stored value is read leaves the text unchecked
// (kRQXPasswordUnchecked): neither accepted nor a refusal to count.
int32 VerifyText(const uChar* text, uInt32 len) {
    char pw[4096];
    int32 r = kRQXPasswordUnchecked;
    try {
        if (std::memchr(text, 0, len)) return RootPasswordVerify("") == 1 ? 1 : 0; // only when none is set
        std::memcpy(pw, text, len);
        pw[len] = 0;
        r = RootPasswordVerify(pw);
    } catch (const std::bad_alloc&) {
        DPrintf("RQXCheckPassword: no memory to read the stored password; not checked");
    }
    std::memset(pw, 0, len);
    return r;
}

} // namespace

int32 RQXCheckPassword(const uChar* data, int32 size, bool fromPStr, uInt32 peer) {
    if (!data || size < 1) return 0;
    uInt32 len;
    const uChar* text;
    if (fromPStr) {
        len = data[0];
        text = data + 1;
        if (int64_t(len) > int64_t(size) - 1) return 0;
    } else {
        if (size < 4) return 0;
        len = uInt32(FlatGetInt32(data));
        text = data + 4;
        // The length comes from the wire: it must lie inside the body.
        if (len > uInt32(size - 4) || len > 4095) return 0;
    }
    if (!peer) return VerifyText(text, len);
    const RQXParams params = RQXGetParams();
    const uInt32 now = MilliSecs();
    PasswordPeer* p = FindPasswordPeer(peer);
    if (p && p->locked && MillisecCmp(p->lockedUntilMs, now) > 0) {
        DPrintf("RQXCheckPassword: %ld refused passwords from 0x%08lx; not checked for another %ld ms",
                long(p->failures), static_cast<unsigned long>(peer), long(MillisecCmp(p->lockedUntilMs, now)));
        return 0;
    }
    const int32 r = VerifyText(text, len);
    if (r == kRQXPasswordUnchecked) return r;
    if (r == 1) {
        if (p) std::erase_if(gPasswordPeers, [peer](const PasswordPeer& x) { return x.addr == peer; });
        return r;
    }
    if (!p) {
        if (gPasswordPeers.size() >= kPasswordPeersMax) {
            auto oldest = gPasswordPeers.begin();
            for (auto it = gPasswordPeers.begin(); it != gPasswordPeers.end(); ++it)
                if (MillisecCmp(it->lastMs, oldest->lastMs) < 0) oldest = it;
            gPasswordPeers.erase(oldest);
        }
        gPasswordPeers.push_back(PasswordPeer{peer, 0, now, now, false});
        p = &gPasswordPeers.back();
    }
    ++p->failures;
    p->lastMs = now;
    const int32 over = p->failures - params.passwordFreeFailures;
    if (over >= 0) {
        int64_t ms = int64_t(params.passwordLockMs) << (over < 8 ? over : 8);
        if (ms > params.passwordLockMaxMs) ms = params.passwordLockMaxMs;
        p->locked = ms > 0;
        p->lockedUntilMs = now + uInt32(ms);
        DPrintf(
            "RQXCheckPassword: %ld refused passwords in a row from 0x%08lx; its next ones are not checked for %ld ms",
            long(p->failures), static_cast<unsigned long>(peer), long(ms));
    }
    return r;
}

void RQXForgetPasswordFailures() {
    gPasswordPeers.clear();
}

MgErr RQXRequestDll(const char* fullName, const char* tempFileName) {
    if (!HostUsable() || RQXShuttingDown()) return kNCErrNotConn;
    RTProtoMsg m;
    RQXMsgInit(&m, kOpDllRequest, nullptr);
    // Two zero-terminated strings of at most 255 characters, at m0 and m64.
    if (fullName) std::strncpy(reinterpret_cast<char*>(m.area), fullName, 255);
    if (tempFileName) std::strncpy(reinterpret_cast<char*>(m.area + 256), tempFileName, 255);
    return RQXPostMessage(&m);
}

void RQXSetDownloadInProgress(int32 on) {
    gDownloadInProgress.store(on ? 1 : 0);
}

MgErr RQXEmbeddedRootPath(Path* path) {
    if (!path) return kMgErrArg;
    Path p = FEmptyPath(*path);
    if (!p) return kMgErrMemFull;
    *path = p;
    return kMgErrNone;
}

MgErr RQXServicesInit() {
    RQXForgetPasswordFailures();
    RQXReadAppPathSettings();
    if (MgErr err = RQXSyncCallsInit()) return err;
    RQXErrLogInit();
    RQXSettingsInit();
    RQXSetPartActive(RQXPart::kServices, true);
    gAlertsForwarded.store(true);
    return kMgErrNone;
}

extern "C" {

int32 GetTargetID(void) {
    return 5136;
}

int32 _p_AdjustSleepTime(int32 ms) {
    return ms;
}

MgErr GetQXRTHostIP(uInt32* address) {
    if (!address) return kMgErrArg;
    const uInt32 a = RTConnectionActive() ? RQXHostAddress() : 0;
    if (!a) return kNCErrNotConn;
    *address = a;
    return kMgErrNone;
}

} // extern "C"
