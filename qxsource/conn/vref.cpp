// VI references and application references: the module state, the
// application-reference jar, ThisApp's settings (refnum -1), the resolution
// of refnums and the per-VI lists of references. The rest of the reference
// core has files of its own, which share vrefcore.h: holds and the record
// pool (vrefholds.cpp), the VI Server's start and stop (vrefstop.cpp),
// opening, the front doors and the close (vrefopen.cpp) and call by
// reference (vrefcall.cpp). The rules below hold for all of them.
//
// Calls: the access lists (exported-VI list), the VI objects (list of VIs in
// memory, data spaces), the object references (vrefobj.cpp), the
// asynchronous references (asyncref.cpp), the execution system's services
// to references (vrefexec.h: reservations, runs, resets, clones, proxy
// callers, cleanup procedures, the check of typed references) and, for the
// host, observers and the TCP VI Server, the seam table of vrefseams.h.
//
// Locking. Two locks (the first under two names, after what it guards),
// each always taken with no other lock of this subsystem held, and never
// held across a seam call, a destroy or a callback:
//   1. gVIRefMutex guards the native-call count of every VIRef, every
//      setting of its closing and dead marks (the hold word, below, where
//      they are read without it), and every dispose of a cookie of the VI
//      jar; the destroy that a release or the last native call triggers is
//      sent after it is released.
//   2. the list lock guards every VI's reference list and this-VI
//      reference, and the object-reference lists, because compiled code
//      opens and closes references (slots 627, 763, 764) on execution
//      threads while the user-interface thread does too.
//      Both are the VI jar's own lock, one mutex: an open makes its cookie
//      and lists it, and a release that destroys at once marks the record,
//      drops the cookie and the list entry, in one round (the ...Held forms
//      of the jar); so nothing that holds it calls a jar operation that
//      takes it, nor takes it again. The current reference is a field of
//      the VI. The mutex favours the thread that started the VI Server (the
//      user-interface thread, which runs the open and close nodes): while
//      no other thread wants it, that thread's rounds take no locked
//      instruction (the bias, thread.h); another thread's round revokes the
//      bias first, so the lock guards exactly as an ordinary one.
//   3. each application object's pending-list lock (asyncref.cpp).
// Records are freed only after their cookie has left the jar and their VI's
// list, so a refnum never resolves to a freed record; a freed record goes
// back to the record pool (H4).
//
// Holds. Every front door, and every walk that looks at other references,
// holds the record it works on (VIRefHold). The count of holders and the
// marks of a release asked (closing) and of the destroy begun (dead) share
// one word of the record, changed by atomic operations only, so a hold and
// its end take no lock while no release is asked.
//   H1. A held record is never freed: the destroy (which holds it too while
//       it runs) marks it dead, and whoever drops the last hold of a dead
//       record frees it.
//   H2. A release asked while the record is held or native calls run only
//       marks it closing; the last of them to end sends the destroy (the
//       last native call through the main thread, the last holder at once).
//       Once a record is closing or dead, holds end under gVIRefMutex (the
//       one of the start that made the record), where the native-call count
//       is read.
//   H3. A hold is taken by one compare-and-swap on a word that shows neither
//       dead nor (unless asked for) closing, and kept only if the refnum
//       still names the record afterwards. The dead mark is set only under
//       gVIRefMutex and before the cookie goes, so a record found live under
//       that lock stays allocated while it is held.
//   H4. A freed record goes back to a pool of records and keeps its dead
//       mark until it is used again for a new reference: a holder that read
//       its address just before the destroy may still try its word, which
//       then refuses the hold, or (reused) passes it and fails the check of
//       the refnum.
//   H5. A record held often takes fast holds: plain stores and loads, no
//       locked instruction (see "Fast holds", vrefholds.cpp). Whoever decides from
//       the count of holders (a release asked, a destroy begun) first ends
//       fast holds on the record, under gVIRefMutex, and each fast hold
//       still under way becomes a counted one.
//   H6. A hold keeps the record, not its VI: each thread's slot names the
//       records it holds and destroys (see "Calls in progress", vrefholds.cpp), and
//       the disposal of a VI refuses new holds of its references, then
//       waits until no other thread names one of them, before it destroys
//       them and the VI goes.
#include "qxsource/conn/vref.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <unordered_map>
#include <vector>

#include "mgsource/debug/dbgtools.h"
#include "mgsource/settings/config.h"
#include "qxapi/memory.h"
#include "qxdata/dataspace.h"
#include "qxsource/base/pref.h"
#include "qxsource/conn/vrefcore.h"
#include "qxsource/vi/linkername.h"

__thread VIRefHoldSlot* gVIRefThreadHoldSlot = nullptr;
uInt32 gVIRefJarSerial = 0;

using namespace vrefcore;

namespace vrefcore {

ModuleState gState;
int32 gFailStep = 0;
bool gFailKeptNote = false;
std::atomic<int32> gStopWaitMs{kVIServerStopWaitMs};

bool FailAt(int32 step) {
    if (gFailStep != step) return false;
    gFailStep = 0;
    return true;
}

const uChar* VIName(const VIRec* vi) {
    static const uChar kEmpty[1] = {0};
    return vi && vi->linkerName ? vi->linkerName->text : kEmpty;
}

// kNoStateVI: no VI (see StateOf).
alignas(4) const char gNoStateVIByte = 0;
extern VIRec* const kNoStateVI = reinterpret_cast<VIRec*>(const_cast<char*>(&gNoStateVIByte));
VIRec* gLastStateVI = kNoStateVI;
VIServerVIState* gLastState = nullptr;

// The per-VI state of a VI other than the one asked last.
[[gnu::noinline]] VIServerVIState* StateOfLookUp(VIRec* vi, bool create) {
    if (!gState.perVI) return nullptr;
    auto it = gState.perVI->find(vi);
    VIServerVIState* st = nullptr;
    if (it != gState.perVI->end()) {
        st = &it->second;
    } else if (create) {
        try {
            st = &(*gState.perVI)[vi];
        } catch (...) {
            return nullptr;
        }
    }
    if (st) {
        gLastStateVI = vi;
        gLastState = st;
    }
    return st;
}

// The VI's state goes. List lock held.
void EraseStateOf(VIRec* vi) {
    if (vi == gLastStateVI) gLastStateVI = kNoStateVI, gLastState = nullptr;
    if (gState.perVI) gState.perVI->erase(vi);
}

uInt32 ExecState(const VIRec* vi) {
    return QXEState(vi);
}

// The VI objects' questions (how many references keep a VI, their disposal
// before it) are answered while the VI Server runs.
std::atomic<bool> gAnswersVIObjects{false};

bool ReadBoolToken(int32 token) {
    const std::string key = PrefTokenName(token);
    if (key.empty()) return false;
    int32 v = 0;
    return CfgRead(kCfgBool, key.c_str(), &v) == kMgErrNone && v != 0;
}

// The VI's state in the lists of the start whose jar is jar, with that
// jar's lock held: the running start's while it uses the jar (*running
// true), else the lists its stop kept (null when none, or none kept).
VIServerVIState* StateOfStartHeld(MCCookieJar jar, VIRec* vi, bool* running) {
    *running = jar && __atomic_load_n(&gState.viJar, __ATOMIC_RELAXED) == jar;
    if (*running) return StateOf(vi, false);
    std::unordered_map<VIRec*, VIServerVIState>* lists = jar ? KeptListsOf(jar) : nullptr;
    if (!lists) return nullptr;
    auto it = lists->find(vi);
    return it != lists->end() ? &it->second : nullptr;
}

// VIRefListSnapshot and VIRefListCount in the start whose jar is jar (a
// destroy's own): *running false, and nothing, once that start no longer
// uses the jar.
int32 ListSnapshotOfStart(MCCookieJar jar, VIRec* vi, int32* out, int32 max, bool* running) {
    ThMutexFastLock hold(MCJarMutex(jar));
    const VIServerVIState* st = StateOfStartHeld(jar, vi, running);
    if (!*running || !st) return 0;
    const int32 n = std::min<int32>(int32(st->refs.size()), max);
    for (int32 i = 0; i < n; ++i)
        out[i] = st->refs[size_t(i)];
    return n;
}

int32 ListCountOfStart(MCCookieJar jar, VIRec* vi, bool* running) {
    ThMutexFastLock hold(MCJarMutex(jar));
    const VIServerVIState* st = StateOfStartHeld(jar, vi, running);
    if (!*running || !st) return 0;
    return int32(st->refs.size()) - (st->thisVIRef ? 1 : 0);
}

} // namespace vrefcore

// ---- Module-internal helpers shared with asyncref.cpp and vrefobj.cpp ----

bool VIServerTakeMarkSlot() {
    if (!gVIRefThreadHoldSlot) TakeHoldSlot();
    return gVIRefThreadHoldSlot != nullptr;
}

void VIServerMarkVICall(const VIRec* vi) {
    static_assert(alignof(VIRec) > 1, "a VI's address leaves the mark's low bit free");
    PushMark(reinterpret_cast<uintptr_t>(vi) | kMarkNamesVI);
}

void VIServerUnmarkCall() {
    UnmarkCall();
}

bool VIServerEnterCall() {
    return EnterCall(0);
}

void VIServerEndKeptNativeCall(int32 refnum) {
    EndKeptNativeCall(refnum);
}

int32 VIServerKeptStartCount() {
    return KeptStartCount();
}

void VIServerNameMarkVI(const VIRec* vi) {
    FastHoldSlot* slot = gVIRefThreadHoldSlot;
    const int32 depth = slot->callDepth.load(std::memory_order_relaxed) - 1;
    if (depth < kVIRefCallMarks)
        slot->calls[depth].store(reinterpret_cast<uintptr_t>(vi) | kMarkNamesVI, std::memory_order_release);
}

void VIServerAwaitCallsOnVI(const VIRec* vi) {
    AwaitOtherThreadsOnVI(vi);
}

ThMutex VIServerListLock() {
    return gState.listLock;
}

VIServerVIState* VIServerStateOf(VIRec* vi, bool create) {
    return StateOf(vi, create);
}

const uChar* VIServerVIName(const VIRec* vi) {
    return VIName(vi);
}

bool VIServerReadBoolToken(int32 token) {
    return ReadBoolToken(token);
}

bool VIServerIsRemote(uInt32 options, const AppRefObj* app) {
    return IsRemote(options, app);
}

MgErr VIServerAppJarList(std::vector<AppRefObj*>* out) {
    out->clear();
    out->push_back(&gThisApp);
    ServerCall call;
    if (!call || !gState.appJar) return kMgErrNone;
    UHandle list = nullptr;
    MgErr err = MCGetCookieList(gState.appJar, &list);
    if (err || !list) return err;
    int32 n = 0;
    std::memcpy(&n, *list, 4);
    for (int32 i = 0; i < n; ++i) {
        MCCookie c = 0;
        std::memcpy(&c, *list + 4 + 4 * i, 4);
        AppRefObj* app = nullptr;
        if (MCGetCookieInfo(gState.appJar, c, &app) == kMgErrNone && app) out->push_back(app);
    }
    AZDisposeHandle(list);
    return kMgErrNone;
}

// ---- Settings ----

AppRefObj* ThisAppObj() {
    return &gThisApp;
}

VIServerSettings VIServerGetSettings() {
    VIServerSettings s = gState.settings;
    s.objPropsMethods = false; // nothing sets it
    return s;
}

void VIServerSetSettings(const VIServerSettings& s) {
    gState.settings = s;
    gState.settings.objPropsMethods = false;
}

MgErr VIServerSpecifyViAccess(CPStrHandle list) {
    return QXSSpecifyViAccess(&gState.viAccess, list);
}

void VIRefFailNextOpenStep(int32 step) {
    gFailStep = step;
}

void VIServerFailNextKeptNote() {
    gFailKeptNote = true;
}

void VIServerSetStopWaitMs(int32 ms) {
    gStopWaitMs.store(ms < 0 ? 0 : ms, std::memory_order_relaxed);
}

int32 VIServerStopWaitMs() {
    return gStopWaitMs.load(std::memory_order_relaxed);
}
// ---- Resolution ----

VIRef* ResolveVIRef(int32 refnum) {
    ServerCall call;
    if (!call || !refnum || !gState.viJar) return nullptr;
    VIRef* ref = nullptr;
    if (MCGetCookieInfo(gState.viJar, MCCookie(refnum), &ref) != kMgErrNone || !ref) {
        DPrintf("ResolveVIRef: couldn't find 0x%lx in cookie jar", long(refnum));
        return nullptr;
    }
    return ref;
}

AppRefObj* ResolveQXAppRef(int32 refnum) {
    if (refnum == kNoAppRefnum) return nullptr;
    if (refnum == kThisAppRefnum) return ThisAppWhileEnabled();
    AppRefObj* app = nullptr;
    ServerCall call;
    if (!call || !gState.appJar || MCGetCookieInfo(gState.appJar, MCCookie(refnum), &app) != kMgErrNone || !app) {
        DPrintf("ResolveQXAppRef: couldn't find 0x%lx in cookie jar", long(refnum));
        return nullptr;
    }
    return app;
}

bool IsAVIRef(int32 refnum) {
    ServerCall call;
    return call && refnum && gState.viJar && MCIsACookie(gState.viJar, MCCookie(refnum));
}
bool IsAQXAppRef(int32 refnum) {
    ServerCall call;
    return call && refnum && gState.appJar && MCIsACookie(gState.appJar, MCCookie(refnum));
}

int32 NewQXAppRef(AppRefObj* app, MgErr* err) {
    ServerCall call;
    // A stopped VI Server answers as it does to every open (1025); else a
    // reference that could not be made is for want of memory.
    if (err) *err = call && gState.appJar ? kMgErrMemFull : kVIRefErrBadAppRef;
    if (!call || !app || !gState.appJar) return 0;
    return int32(MCNewCookie(gState.appJar, &app));
}

MgErr DisposeQXAppRef(int32 refnum) {
    ServerCall call;
    if (!call || !gState.appJar) return kMgErrArg;
    return MCDisposeCookie(gState.appJar, MCCookie(refnum), nullptr);
}

int32 FindQXAppRefnum(const AppRefObj* app, int32* jarCount) {
    if (jarCount) *jarCount = 0;
    ServerCall call;
    if (!call || !app || !gState.appJar) return 0;
    UHandle list = nullptr;
    if (MCGetCookieList(gState.appJar, &list) != kMgErrNone || !list) return 0;
    int32 n = 0;
    std::memcpy(&n, *list, 4);
    if (jarCount) *jarCount = n;
    int32 found = 0;
    for (int32 i = 0; i < n && !found; ++i) {
        MCCookie c = 0;
        std::memcpy(&c, *list + 4 + 4 * i, 4);
        AppRefObj* a = nullptr;
        if (MCGetCookieInfo(gState.appJar, c, &a) == kMgErrNone && a == app) found = int32(c);
    }
    AZDisposeHandle(list);
    return found;
}

bool VIRefIsLocal(int32 refnum) {
    ClosingHold ref(refnum);
    return ref && ref->app == &gThisApp;
}

UHandle VIRefDataSpace(const VIRef* ref) {
    if (!ref) return nullptr;
    if (ref->flags & kVIRefOptReentrant) return (ref->flags & kVIRefFlagClone) ? ref->cloneDS : ref->pxDS;
    if (ref->dsOverride) return ref->dsOverride;
    return ref->vi ? ref->vi->mainDS : nullptr;
}

VIRef* FindVIRefForDS(UHandle ds) {
    const QXDataSpaceHeader* h = ds ? DSHeader(ds) : nullptr;
    VIRec* vi = h ? reinterpret_cast<VIRec*>(uintptr_t(h->vi)) : nullptr;
    if (!vi || ds == vi->mainDS || !IsReentrant(vi)) return nullptr;
    int32 refs[256];
    const int32 n = VIRefListSnapshot(vi, refs, 256);
    for (int32 i = 0; i < n; ++i) {
        ClosingHold ref(refs[i]);
        if (ref && ref->cloneDS == ds) return ref.get();
    }
    return nullptr;
}

int32 VIRefRunOfDS(UHandle ds, bool claim) {
    const QXDataSpaceHeader* h = ds ? DSHeader(ds) : nullptr;
    VIRec* vi = h ? reinterpret_cast<VIRec*>(uintptr_t(h->vi)) : nullptr;
    if (!vi || ds == vi->mainDS || !IsReentrant(vi)) return -1;
    ServerCall call;
    if (!call) return -1;
    int32 refs[256];
    const int32 n = VIRefListSnapshot(vi, refs, 256);
    ThMutexFastLock hold(call.Lock()); // the entered start's, never a later one's
    if (!call.SameStart()) return -1;
    for (int32 i = 0; i < n; ++i) {
        VIRef* ref = LiveVIRef(refs[i]);
        if (!ref || ref->cloneDS != ds) continue;
        if (QXFlagWord(&ref->flags) & kVIRefFlagRunActive) return 1;
        if (claim) QXFlagWordSet(&ref->flags, kVIRefFlagRunActive);
        return 0;
    }
    return -1;
}

bool VIRefRunActive(const VIRef* ref) {
    return ref && (QXFlagWord(&ref->flags) & kVIRefFlagRunActive);
}

void VIRefSetRunActive(VIRef* ref) {
    if (ref) QXFlagWordSet(&ref->flags, kVIRefFlagRunActive);
}

void VIRefClearRunActive(VIRef* ref) {
    if (ref) QXFlagWordClear(&ref->flags, kVIRefFlagRunActive);
}

namespace {

// The record of refnum in the start whose jar serial is jar, looked up
// under gVIRefMutex: null in any other start. While entered, the serial is
// the running start's or 0 (its stop has begun), and the lock taken is the
// running start's (or one a stop kept, whose serial is no longer current).
VIRef* LiveVIRefOfHeld(int32 refnum, uInt32 jar) {
    if (!jar || __atomic_load_n(&gVIRefJarSerial, __ATOMIC_ACQUIRE) != jar) return nullptr;
    return LiveVIRef(refnum);
}

} // namespace

VIRef* ResolveVIRefOf(int32 refnum, uInt32 jar) {
    ServerCall call;
    if (!call) return nullptr;
    ThMutexFastLock hold(gState.viRefMutex);
    return LiveVIRefOfHeld(refnum, jar);
}

void VIRefClearRunActiveOf(int32 refnum, uInt32 jar) {
    ServerCall call;
    if (!call) return;
    ThMutexFastLock hold(gState.viRefMutex);
    if (VIRef* ref = LiveVIRefOfHeld(refnum, jar)) QXFlagWordClear(&ref->flags, kVIRefFlagRunActive);
}

// A remote client's call counts among the native calls under way
// (gNativeCallsUnderWay). The record is found under the lock of the count,
// in the start its caller was made in: while entered, the serial is the
// running start's or 0 (its stop has begun, and takes no new call).
VIRef* VIRefProxyCallStarting(int32 refnum, uInt32 jar) {
    ServerCall call;
    if (!call) return nullptr;
    ThMutexFastLock hold(gState.viRefMutex);
    if (__atomic_load_n(&gVIRefJarSerial, __ATOMIC_ACQUIRE) != jar) return nullptr;
    VIRef* ref = LiveVIRef(refnum);
    if (!ref) return nullptr;
    ++ref->nativeCalls;
    ++gNativeCallsUnderWay;
    return ref;
}

void VIRefProxyCallNotStarted(int32 refnum, uInt32 jar) {
    ServerCall call;
    if (!call) return;
    ThMutexFastLock hold(gState.viRefMutex);
    if (__atomic_load_n(&gVIRefJarSerial, __ATOMIC_ACQUIRE) != jar) return;
    VIRef* ref = LiveVIRef(refnum);
    // A record destroyed since took its calls off the count.
    if (!ref || ref->nativeCalls <= 0) return;
    --ref->nativeCalls;
    if (gNativeCallsUnderWay > 0) --gNativeCallsUnderWay;
}

VIRef* VIRefClearAutoDispose(int32 refnum) {
    ServerCall call;
    if (!call) return nullptr;
    ThMutexFastLock hold(gState.viRefMutex);
    VIRef* ref = LiveVIRef(refnum);
    if (ref) QXFlagWordClear(&ref->flags, kVIRefFlagAutoDispose);
    return ref;
}
// ---- Per-VI lists ----

int32 VIRefListSnapshot(VIRec* vi, int32* out, int32 max) {
    ServerCall call;
    if (!call) return 0;
    ThMutexFastLock hold(call.Lock());
    VIServerVIState* st = call.SameStart() ? StateOf(vi, false) : nullptr;
    if (!st) return 0;
    const int32 n = std::min<int32>(int32(st->refs.size()), max);
    for (int32 i = 0; i < n; ++i)
        out[i] = st->refs[size_t(i)];
    return n;
}

bool VIRefListCount(VIRec* vi, int32* count) {
    if (count) *count = 0;
    ServerCall call;
    if (!call) return false;
    ThMutexFastLock hold(call.Lock());
    VIServerVIState* st = call.SameStart() ? StateOf(vi, false) : nullptr;
    int32 n = st ? int32(st->refs.size()) : 0;
    if (st && st->thisVIRef) --n;
    if (count) *count = n;
    return n > 0;
}

int32 VIThisVIRef(VIRec* vi) {
    ServerCall call;
    if (!call) return 0;
    ThMutexFastLock hold(call.Lock());
    VIServerVIState* st = call.SameStart() ? StateOf(vi, false) : nullptr;
    return st ? st->thisVIRef : 0;
}

// The current reference lives in the VI itself, read and changed without the
// list lock: a property vector sets and clears it around every call, and two
// rounds of that lock cost more than the properties it reads.
int32 VICurrentRef(VIRec* vi) {
    return vi ? std::atomic_ref<int32>(vi->curRef).load(std::memory_order_acquire) : 0;
}

void VISetCurrentRef(VIRec* vi, int32 refnum) {
    if (vi) std::atomic_ref<int32>(vi->curRef).store(refnum, std::memory_order_release);
}

int32 VIExchangeCurrentRef(VIRec* vi, int32 refnum) {
    return vi ? std::atomic_ref<int32>(vi->curRef).exchange(refnum, std::memory_order_acq_rel) : 0;
}

int32 VIServerRefsKeepingVI(VIRec* vi) {
    ServerCall call;
    if (!call || !gAnswersVIObjects.load()) return 0;
    int32 n = 0;
    VIRefListCount(vi, &n);
    return n;
}

bool VIServerDisposeRefsOfVI(VIRec* vi) {
    ServerCall call;
    return !call || !gAnswersVIObjects.load() || DisposeVIRefList(vi, true);
}

namespace {

// The VI goes: its entries leave the lists of every kept start, after the
// destroys of that start still under way on its references (whose marks
// name them, H6) have ended; so no entry names a freed VI, which a new VI
// made at the same address would find. Inside an entry (the kept starts
// stay while it is under way).
void ForgetKeptListsOf(VIRec* vi) {
    bool listed = false;
    for (const KeptJar* k = gKeptJars.load(std::memory_order_acquire); k && !listed; k = k->next) {
        ThMutexFastLock hold(MCJarMutex(k->jar));
        listed = k->perVI && k->perVI->count(vi) != 0;
    }
    if (!listed) return;
    AwaitOtherThreadsOnVI(vi);
    for (const KeptJar* k = gKeptJars.load(std::memory_order_acquire); k; k = k->next) {
        ThMutexFastLock hold(MCJarMutex(k->jar));
        if (k->perVI) k->perVI->erase(vi);
    }
}

} // namespace

bool DisposeVIRefList(VIRec* vi, bool mayGiveWay) {
    ServerCall call;
    if (!call) return true;
    // Opens that found the VI before it left the VI list have listed their
    // references before the list is read.
    AwaitOpensOnOtherThreads();
    if (gKeptJars.load(std::memory_order_acquire)) [[unlikely]]
        ForgetKeptListsOf(vi);
    std::vector<int32> refs;
    int32 thisRef = 0;
    {
        ThMutexFastLock hold(call.Lock());
        VIServerVIState* st = call.SameStart() ? StateOf(vi, false) : nullptr;
        if (!st) return true;
        refs = st->refs;
        thisRef = st->thisVIRef;
    }
    if (!refs.empty()) DPrintf("DisposeVIRefList: \"%p\" non-empty viRefList??", VIName(vi));
    for (auto it = refs.rbegin(); it != refs.rend(); ++it) {
        bool kept = *it == thisRef;
        if (ClosingHold ref(*it); ref) kept = kept || (ref->flags & kVIRefKeptWithVI);
        // The this-VI reference and references the VI owns go with the VI;
        // the others are released. Either way no new hold is taken of them.
        if (kept)
            RefuseNewHolds(*it);
        else
            ReleaseVIRef(*it);
    }
    // Calls through them on other threads (and destroys that their ends
    // send) end before anything of the VI goes (H6). A wait that gives way
    // leaves the rest to the last holders and to the VI's next disposal.
    if (!AwaitOtherThreadsOnVI(vi, mayGiveWay)) return false;
    for (auto it = refs.rbegin(); it != refs.rend(); ++it) {
        // A release that waits for native calls (or for a holder on this
        // thread) would leave the record naming a freed VI: it goes with the
        // VI now, and the late end of the call finds its refnum gone.
        if (ClosingHold ref(*it); ref) ref->app->DestroyVIRef(ref.get());
    }
    // A destroy that another thread's hold sent as it ended may have found
    // its record before this thread's did: it ends too. None can begin now.
    AwaitOtherThreadsOnVI(vi);
    DisposeVIObjRefs(vi);
    ThMutexFastLock hold(call.Lock());
    if (call.SameStart()) EraseStateOf(vi);
    return true;
}
