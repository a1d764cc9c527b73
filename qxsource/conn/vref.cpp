// VI references and application references: the VIRef records and their
// jar, the application-reference jar, ThisApp (refnum -1) and its reference
// operations, the front doors with the admission of remote callers,
// reservations for calling, native calls and the two-phase close.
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
//       locked instruction (see "Fast holds" below). Whoever decides from
//       the count of holders (a release asked, a destroy begun) first ends
//       fast holds on the record, under gVIRefMutex, and each fast hold
//       still under way becomes a counted one.
//   H6. A hold keeps the record, not its VI: each thread's slot names the
//       records it holds and destroys (see "Calls in progress" below), and
//       the disposal of a VI refuses new holds of its references, then
//       waits until no other thread names one of them, before it destroys
//       them and the VI goes.
#include "qxsource/conn/vref.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <mutex>
#include <new>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

#include "mgsource/debug/dbgtools.h"
#include "mgsource/memory/cookie.h"
#include "mgsource/settings/config.h"
#include "mgsource/threads/thlockfast.h"
#include "mgsource/threads/thread.h"
#include "platform/threads.h"
#include "qxapi/cookie.h"
#include "qxapi/events.h"
#include "qxapi/files.h"
#include "qxapi/memory.h"
#include "qxdata/dataspace.h"
#include "qxsource/base/pref.h"
#include "qxsource/conn/access.h"
#include "qxsource/conn/asyncref.h"
#include "qxsource/conn/objclass.h"
#include "qxsource/conn/vimemberseams.h"
#include "qxsource/conn/vrefint.h"
#include "qxsource/conn/vrefseams.h"
#include "qxsource/exec/runctl.h"
#include "qxsource/exec/vrefexec.h"
#include "qxsource/vi/linkername.h"
#include "qxsource/vi/linkload.h"
#include "qxsource/vi/viobj.h"
#include "qxsource/vi/viopen.h"
#include "qxsource/vi/visearch.h"

__thread VIRefHoldSlot* gVIRefThreadHoldSlot = nullptr;
uInt32 gVIRefJarSerial = 0;

namespace {

// Flag word B and the word after it (VI object fields).
constexpr uInt32 kFlagBChanged = 0x400;
constexpr uInt32 kFlagB20000 = 0x20000;
constexpr uInt32 kFlagCPanelAttached = 0x1;
constexpr uInt32 kExecFlagsNoCall = 0x400800;

struct ModuleState {
    bool inited = false;
    MCCookieJar viJar = nullptr;
    MCCookieJar appJar = nullptr;
    ThMutex viRefMutex = nullptr; // gVIRefMutex
    ThMutex listLock = nullptr;
    bool thisAppEnabled = false;
    VIServerSettings settings = {false, false, false, false};
    ViAccessTable viAccess = nullptr;
    std::unordered_map<VIRec*, VIServerVIState>* perVI = nullptr;
    // The note a stop outlasted by a call keeps this start with, made by
    // the start (KeptJar).
    struct KeptJar* keptNote = nullptr;
};
ModuleState gState;
int32 gFailStep = 0;
bool gFailKeptNote = false;
std::atomic<int32> gStopWaitMs{kVIServerStopWaitMs};
// The serial of the last jar made.
uInt32 gLastJarSerial = 0;
// Set by the VI Server's stop once no call is under way, before it frees
// what the calls use; cleared by the start ("The stop").
bool gStopFreeing = false;
// Set by the VI Server's stop while it waits for the calls under way: the
// finish of a native call may still enter then ("The stop").
bool gStopAwaitsCalls = false;
// The native calls under way through the references of the jar: the sum of
// the native-call counts of the records whose cookie is live, so a call that
// began and did not finish, and not those of records destroyed meanwhile
// (their late finish finds no record). gVIRefMutex held; the stop waits
// until it is 0.
int32 gNativeCallsUnderWay = 0;

// Refnums of one start and of another. A refnum of an earlier start may
// still come late (the finish of a native call, a destroy posted, a proxy
// caller's start, the completions of a run through a reference); it must
// find no record of a later start, which another client holds. The jar makes
// its refnums of a slot and a generation that each refnum made takes in
// turn; so the generations of a start's jar go on from where those of the
// jar before it stopped (gNextJarGeneration), and a refnum comes again no
// sooner after a restart than it would have in one start (after the
// generations have gone round). The jar of a stop that a call outlasted is
// kept with its records (gKeptJars): no later start hands out a refnum live
// in it, which the calls still under way may name. What the late work
// carries besides its refnum (a posted destroy, a proxy caller, a run's
// completions and the release they post) names its start by the jar serial
// and finds nothing in another (ResolveVIRefOf and its kin).
// A hold that outlasted the stop names its record, which names the jar it
// was made in (VIRef::jar): its end takes that jar's lock, never a later
// start's, and sends no destroy once that start no longer uses the jar
// (OfJarInUse): the release asked stays undone, as the stop leaves the
// jar's other records, and nothing of a later start's lists is touched.
// A destroy begun before the stop ends the same way: on the record's jar,
// its lock and the lists kept with it (KeptJar), leaving the VI's marks and
// its close to the start that runs (DestroyMarked). An entry of this file
// that outlasted the stop finds nothing of a later start (ServerCall's
// SameStart, under the lock it looks in the jar with).
int32 gNextJarGeneration = 0; // 0 before the first stop
// The same for the application references' jar: a client may keep an
// application refnum over a restart.
int32 gNextAppJarGeneration = 0;

// A start that a call outlasted: its jar and its per-VI lists, which the
// work of that start still under way (a destroy begun before the stop)
// finishes on, under the jar's lock, its application-reference jar and its
// object-reference jar.
struct KeptJar {
    MCCookieJar jar;
    std::unordered_map<VIRec*, VIServerVIState>* perVI;
    // The next kept start: a start taken off the list keeps its link, so
    // that a walk of the list standing on it goes on to the rest.
    std::atomic<KeptJar*> next;
    MCCookieJar appJar = nullptr;
    KeptJar* retiredNext = nullptr; // the chain of starts taken off the list
    QXObjRefStart* objStart = nullptr;
};
// Pushed by the stop, in the round of the jar's lock that ends the jar's
// use (and under gKeptLock); read without a lock by work inside a call (a
// mark on its thread). A kept start retires once no native call counted on
// one of its records is left and nothing else can reach it: at the end of
// its last counted call (the late finish of a native call, the end of a
// proxy call), when no other thread is inside a call then, else at a later
// stop that finds no call under way on any thread (RetireKeptStarts). Its
// jar, lock and lists are freed then. Retiring needs gKeptLock, and so does
// the late finish of a native call, which carries no mark
// (EndKeptNativeCall), and the end of a converted fast hold that may find
// its start retired (EndConvertedHold).
std::atomic<KeptJar*> gKeptJars{nullptr};
std::mutex gKeptLock;
// Kept starts taken off gKeptJars whose memory a call that read the list
// before may still use: freed by a later retirement that finds no call
// under way. gKeptLock.
KeptJar* gRetiredKept = nullptr;

// The per-VI lists a stop kept with jar; null when none were kept.
std::unordered_map<VIRec*, VIServerVIState>* KeptListsOf(MCCookieJar jar) {
    for (const KeptJar* k = gKeptJars.load(std::memory_order_acquire); k; k = k->next)
        if (k->jar == jar) return k->perVI;
    return nullptr;
}

bool KeptStartHasNativeCalls(const KeptJar* k);
void RetireIdleKeptStartsAtCallEnd();

// The late finish of a native call counted on a record of a kept start
// (begun before that start's stop, whose wait it outlasted): the count
// goes, and a start left with no counted call retires if nothing else can
// reach it (RetireIdleKeptStartsAtCallEnd). Nothing else is done: the stop
// left the record as it was, release asked or not. A refnum is live in one
// jar at most (NewCookiePassingKeptHeld).
void EndKeptNativeCall(int32 refnum) {
    if (!refnum) return;
    // A stop that is deciding whether to keep its jar notes it before it
    // lets such finishes by (gStopAwaitsCalls); its waits are bounded.
    for (int32 round = 0; __atomic_load_n(&gStopAwaitsCalls, __ATOMIC_ACQUIRE) && round < 20000; ++round)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    if (!gKeptJars.load(std::memory_order_acquire)) return;
    bool idle = false;
    {
        std::lock_guard<std::mutex> kept(gKeptLock);
        for (const KeptJar* k = gKeptJars.load(std::memory_order_acquire); k; k = k->next) {
            {
                ThMutexFastLock hold(MCJarMutex(k->jar));
                void* record = MCLiveRecord(k->jar, MCCookie(refnum));
                VIRef* ref = record ? __atomic_load_n(static_cast<VIRef**>(record), __ATOMIC_ACQUIRE) : nullptr;
                if (!ref) continue;
                if (ref->nativeCalls > 0) --ref->nativeCalls;
            }
            idle = !KeptStartHasNativeCalls(k);
            break;
        }
    }
    if (idle) RetireIdleKeptStartsAtCallEnd();
}

// Whether a native call is still counted on a record of the kept start k.
// gKeptLock held.
bool KeptStartHasNativeCalls(const KeptJar* k) {
    UHandle list = nullptr;
    if (MCGetCookieList(k->jar, &list) != kMgErrNone || !list) return true; // unknown: kept on
    int32 n = 0;
    std::memcpy(&n, *list, 4);
    bool calls = false;
    {
        ThMutexFastLock hold(MCJarMutex(k->jar));
        for (int32 i = 0; i < n && !calls; ++i) {
            MCCookie c = 0;
            std::memcpy(&c, *list + 4 + 4 * i, 4);
            void* record = MCLiveRecord(k->jar, c);
            const VIRef* ref = record ? __atomic_load_n(static_cast<VIRef**>(record), __ATOMIC_ACQUIRE) : nullptr;
            calls = ref && ref->nativeCalls > 0;
        }
    }
    AZDisposeHandle(list);
    return calls;
}

// Takes the kept starts without a counted native call off gKeptJars, each
// by the link to it (a walk of the list meanwhile goes on past it), and
// hands them over as a chain through retiredNext. gKeptLock held.
KeptJar* UnlistIdleKeptStarts() {
    KeptJar* idle = nullptr;
    std::atomic<KeptJar*>* link = &gKeptJars;
    for (KeptJar* k = link->load(std::memory_order_acquire); k; k = link->load(std::memory_order_acquire)) {
        if (KeptStartHasNativeCalls(k)) {
            link = &k->next;
            continue;
        }
        link->store(k->next.load(std::memory_order_acquire), std::memory_order_release);
        k->retiredNext = idle;
        idle = k;
    }
    return idle;
}

void FreeKeptStarts(KeptJar* chain) {
    while (KeptJar* k = chain) {
        chain = k->retiredNext;
        MCDisposeJar(k->jar);
        if (k->appJar) MCDisposeJar(k->appJar);
        ObjRefJarFree(k->objStart);
        delete k->perVI;
        delete k;
    }
}

// Frees the kept starts that nothing can use any more: called by a stop
// once no call is under way on any thread (no entry, hold or destroy of an
// earlier start either), so only the late finish of a native call may
// still name a kept start's refnum; a start with such a call stays. The
// records left open in a retired jar stay allocated, unreachable, as those
// of a jar its own stop freed.
void RetireKeptStarts() {
    KeptJar* retired = nullptr;
    {
        std::lock_guard<std::mutex> kept(gKeptLock);
        retired = std::exchange(gRetiredKept, nullptr);
        if (gKeptJars.load(std::memory_order_acquire)) {
            KeptJar* idle = UnlistIdleKeptStarts();
            while (KeptJar* k = idle) {
                idle = k->retiredNext;
                k->retiredNext = retired;
                retired = k;
            }
        }
    }
    FreeKeptStarts(retired);
}

// The kept starts that have not retired.
int32 KeptStartCount() {
    std::lock_guard<std::mutex> kept(gKeptLock);
    int32 n = 0;
    for (const KeptJar* k = gKeptJars.load(std::memory_order_acquire); k; k = k->next)
        ++n;
    return n;
}

bool LiveInKeptJar(MCCookie cookie) {
    for (const KeptJar* k = gKeptJars.load(std::memory_order_acquire); k; k = k->next)
        if (MCLiveRecord(k->jar, cookie)) return true;
    return false;
}

// MCNewCookieHeld of the VI jar for ref once a stop has kept a jar: a
// refnum live in a kept jar is passed over (disposed, and its slot taken
// again under the next generation; a slot is live under one generation in
// each jar, so this ends). The refnums passed over are made with no record,
// so that a reader without the lock finds none under them. The jar's lock
// held.
[[gnu::noinline]] MCCookie NewCookiePassingKeptHeld(MCCookieJar jar, VIRef* ref) {
    for (;;) {
        const MCCookie cookie = MCNewCookieHeld(jar, nullptr);
        if (!cookie) return 0;
        if (!LiveInKeptJar(cookie)) {
            __atomic_store_n(static_cast<VIRef**>(MCLiveRecord(jar, cookie)), ref, __ATOMIC_RELEASE);
            return cookie;
        }
        MCDisposeCookieHeld(jar, cookie, nullptr);
    }
}

bool FailAt(int32 step) {
    if (gFailStep != step) return false;
    gFailStep = 0;
    return true;
}

const uChar* VIName(const VIRec* vi) {
    static const uChar kEmpty[1] = {0};
    return vi && vi->linkerName ? vi->linkerName->text : kEmpty;
}

// The VI whose state was asked last and that state (the map's entries stay
// where they are until erased): a loop opening and closing references of one
// VI asks the map once. Guarded by the list lock; forgotten when the entry
// goes.
// kNoStateVI: none (no VI's address, nor null, so that the one compare
// tells).
alignas(4) const char gNoStateVIByte = 0;
VIRec* const kNoStateVI = reinterpret_cast<VIRec*>(const_cast<char*>(&gNoStateVIByte));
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

// The per-VI state; created on first use. Call with the list lock held.
[[gnu::always_inline]] inline VIServerVIState* StateOf(VIRec* vi, bool create) {
    if (vi == gLastStateVI) return gLastState;
    return StateOfLookUp(vi, create);
}

// The VI's state goes. List lock held.
void EraseStateOf(VIRec* vi) {
    if (vi == gLastStateVI) gLastStateVI = kNoStateVI, gLastState = nullptr;
    if (gState.perVI) gState.perVI->erase(vi);
}

bool IsReferenceableType(int16 t) {
    return t == kVITypeVI || t == kVITypeLinked4 || t == kVITypeCustomControl || t == kVITypeLinked7;
}

bool IsReentrant(const VIRec* vi) {
    return vi->viFlags & kVIFlagReentrant;
}

uInt32 ExecState(const VIRec* vi) {
    return QXEState(vi);
}

// The VI objects' questions (how many references keep a VI, their disposal
// before it) are answered while the VI Server runs.
std::atomic<bool> gAnswersVIObjects{false};

// ThisApp: the local application object.
class ThisAppObject final : public AppRefObj {
public:
    MgErr OpenVIRefByName(ConstPStr name, const void* typeTD, uInt32 options, ConstPStr, VIRef** out, PStr,
                          AsyncRef**) override;
    MgErr OpenVIRefByPath(Path path, const void* typeTD, uInt32 options, ConstPStr, VIRef** out, PStr,
                          AsyncRef**) override;
    MgErr DestroyVIRef(VIRef* ref) override { return ThisApp_DestroyVIRef(ref); }
    void Nop(int32) override {}
    MgErr VIAttrVector(VIRef* ref, int32 count, QXAttrEntry* vec, uInt32 options, MgErr* err, int32* failIndex,
                       PStr errText, int32 classId, AsyncRef** pending) override {
        return gVIServerMemberSeams.Now().viAttrVector(ref, count, vec, options, err, failIndex, errText, classId,
                                                       pending);
    }
    MgErr AppAttrVector(int32 count, QXAttrEntry* vec, uInt32 options, MgErr* err, AsyncRef** pending, PStr errText,
                        int32* failIndex) override {
        return gVIServerMemberSeams.Now().appAttrVector(count, vec, options, err, pending, errText, failIndex);
    }
    MgErr VIDoMethod(VIRef* ref, int32 methodId, int32 count, QXAttrEntry* vec, PStr errText,
                     AsyncRef** pending) override {
        return gVIServerMemberSeams.Now().viDoMethod(ref, methodId, count, vec, errText, pending);
    }
    MgErr ReleaseApp() override { return kMgErrNone; }
    MgErr AppDoMethod(int32 methodId, int32 count, QXAttrEntry* vec, PStr errText, AsyncRef** pending) override {
        return gVIServerMemberSeams.Now().appDoMethod(methodId, count, vec, errText, pending);
    }
    MgErr OpenObjRef(void*) override { return kVIRefErrNotSupported; }
    MgErr ReleaseObjRefUnlessOwned(void* objRef) override { return ThisApp_ReleaseObjRefUnlessOwned(objRef); }
    MgErr ReleaseObjRef(void* objRef) override { return ThisApp_ReleaseObjRef(objRef); }
    MgErr ObjAttrVector(void* objRef, int32 count, QXAttrEntry* vec, uInt32 options, MgErr* err, int32* failIndex,
                        PStr errText, AsyncRef** pending) override {
        return ThisApp_ObjAttrVector(objRef, count, vec, options, err, failIndex, errText, pending);
    }
    MgErr ObjDoMethod(void* objRef, int32 methodId, int32 count, QXAttrEntry* vec, PStr errText,
                      AsyncRef** pending) override {
        return ThisApp_ObjDoMethod(objRef, methodId, count, vec, errText, pending);
    }
    MgErr TypeCastObjRef(void* objRef, const void* srcTD, const void* dstTD, uInt32 options, int32* out, PStr errText,
                         AsyncRef** pending) override {
        if (pending) *pending = nullptr;
        return ThisApp_TypeCastObjRef(objRef, srcTD, dstTD, options, out, errText);
    }
    MgErr NewVI(void*) override { return kVIRefErrNotSupported; }
    MgErr NewVIObject(void*) override { return kVIRefErrNotSupported; }
    void SetFlags(uInt32 flags) override { mFlags = flags; }
    uInt32 GetFlags() override { return mFlags; }

    const char* mName = "\x07ThisApp"; // short string
    uInt32 mZero = 0;
    uInt32 mFlags = 0;
};
constinit ThisAppObject gThisApp;

bool IsRemote(uInt32 options, const AppRefObj* app) {
    return !(options & kVIRefOptLocal) && app == &gThisApp;
}

// The record's flags and count, read under gVIRefMutex.
struct RefSnapshot {
    uInt32 flags;
    int32 calls;
};

MgErr DestroyMessage(int32 refnum, uInt32 jar);

// jar: the serial of the start that posted the destroy; the destroy finds
// nothing in another start's jar.
void PostedDestroy(int32 refnum, int32 jar, int32, int32) {
    DestroyMessage(refnum, uInt32(jar));
}

// Whether this thread is an engine thread other than the main thread (an
// execution thread). A thread the thread manager does not know, before it
// starts, is the main loop's.
bool OffTheMainThread() {
    return ThThreadSelf() && !ThIsMainThread();
}

// A release asked off the main thread, made on it: in the start it was
// asked in only (another start's jar holds nothing of it), with the flags
// it clears.
void PostedRelease(int32 refnum, int32 jar, int32 clearFlags, int32);

// Posts the release of refnum (its record ref, live in the start entered)
// to the main thread and changes nothing here: a reference whose release
// has begun is refused as the release itself refuses it, and one whose
// start's stop has begun goes with that stop. A release that cannot be
// posted is refused too. The lock of the start held.
[[gnu::noinline]] MgErr PostRelease(const VIRef* ref, int32 refnum, uInt32 clearFlags) {
    if (ref->holdWord.load(std::memory_order_acquire) & (kVIRefHoldClosing | kVIRefHoldDead)) return kVIRefErrBadVIRef;
    const uInt32 start = __atomic_load_n(&gVIRefJarSerial, __ATOMIC_ACQUIRE);
    if (!start) return kMgErrNone;
    return WPostProcEvent(&PostedRelease, 0, 0, refnum, int32(start), int32(clearFlags), 0);
}

// The record of a live refnum, null for any other value, without a report:
// one look-up in the jar where IsAVIRef and ResolveVIRef would make two.
// gVIRefMutex held. Every cookie of the VI jar is disposed under that lock
// (NewVIRef's undo, the destroy), so a slot found live stays live, with its
// record, for as long as the lock is held: one check of the cookie is enough
// where a reader without the lock must check again after its read (TryHold).
// slot: where the jar keeps the record's address (for the dispose of the
// cookie in the same round).
inline VIRef* LiveVIRef(int32 refnum, void** slot = nullptr) {
    void* record = refnum && gState.viJar ? MCLiveRecord(gState.viJar, MCCookie(refnum)) : nullptr;
    if (slot) *slot = record;
    return record ? __atomic_load_n(static_cast<VIRef**>(record), __ATOMIC_ACQUIRE) : nullptr;
}

// The lock of the start that made the record (gVIRefMutex while that start
// runs): a hold's end takes it, also when the hold outlasted its start's
// stop ("Refnums of one start and of another"). The lock of a jar the stop
// kept stays; one the stop freed no holder can want (the stop waited for
// every hold).
ThMutex StartLockOf(const VIRef* ref) {
    return ref->jar ? MCJarMutex(ref->jar) : gState.viRefMutex;
}

// Whether the start that made the record still uses its jar: false once its
// stop has ended the jar's use, which it does under the same lock. That
// lock held (StartLockOf).
bool OfJarInUse(const VIRef* ref) {
    return ref->jar && __atomic_load_n(&gState.viJar, __ATOMIC_RELAXED) == ref->jar;
}

// What a release's round did of the destroy already: the cookie went and the
// list entry with it (found: the list held it; left, keepVI: as
// RemoveFromStateHeld).
struct Unlisted {
    bool found = false;
    int32 left = 0;
    bool keepVI = false;
};

// The destroy of a record marked dead under the lock of its start
// (gVIRefMutex while that start runs) by its caller, who passes one hold on
// it, or the record itself (owned: it was marked dead with no holder, so
// none can come); either ends once the cookie has gone (H1). unlisted: the
// caller dropped the cookie and the list entry in the round that marked it.
MgErr DestroyMarked(VIRef* ref, bool owned = false, const Unlisted* unlisted = nullptr);

// The hold word: holders in the low bits, the closing and dead marks, and
// the marks of fast holds allowed and of fast holds ended (H5).
constexpr uInt32 kHoldCount = kVIRefHoldCount;
constexpr uInt32 kHoldFast = kVIRefHoldFast;
constexpr uInt32 kHoldNoFast = kVIRefHoldNoFast;
constexpr uInt32 kHoldClosing = kVIRefHoldClosing;
constexpr uInt32 kHoldDead = kVIRefHoldDead;

uInt32 HoldsOf(const VIRef* ref) {
    return ref->holdWord.load(std::memory_order_acquire) & kHoldCount;
}

// ---- The record pool (H4) ----
//
// Each thread keeps the records it freed and takes new ones from them; a
// thread that ends gives its records to a shared list. The blocks records
// come from stay allocated for the life of the program.
constexpr int32 kPoolBlock = 64;

struct PoolShared {
    std::mutex lock;
    VIRef* head = nullptr;
    std::vector<VIRef*> blocks;
};

PoolShared& SharedPool() {
    static PoolShared* pool = new PoolShared; // outlives every thread's list
    return *pool;
}

void PushList(VIRef** head, VIRef* first, VIRef* last) {
    last->poolNext = *head;
    *head = first;
}

// The thread's list (a plain thread variable: no guard of a first use on
// the hot paths), and its owner, which gives the list to the shared one
// when the thread ends: armed by the first refill, or by the first record
// given to an empty list.
__thread VIRef* tPoolHead = nullptr;

struct ThreadPool {
    bool armed = false;
    ~ThreadPool() {
        VIRef* head = std::exchange(tPoolHead, nullptr);
        if (!head) return;
        VIRef* last = head;
        while (last->poolNext)
            last = last->poolNext;
        PoolShared& shared = SharedPool();
        std::lock_guard<std::mutex> hold(shared.lock);
        PushList(&shared.head, head, last);
    }
};
thread_local ThreadPool tPoolOwner;

[[gnu::noinline]] void ArmPoolOwner() {
    tPoolOwner.armed = true;
}

// Refills this thread's list: the shared list, else a new block.
[[gnu::noinline]] bool RefillPool() {
    ArmPoolOwner();
    PoolShared& shared = SharedPool();
    std::lock_guard<std::mutex> hold(shared.lock);
    if (shared.head) {
        tPoolHead = shared.head;
        shared.head = nullptr;
        return true;
    }
    try {
        shared.blocks.reserve(shared.blocks.size() + 1);
    } catch (...) {
        return false;
    }
    auto* block = new (std::nothrow) VIRef[kPoolBlock];
    if (!block) return false;
    shared.blocks.push_back(block);
    for (int32 i = 0; i < kPoolBlock; ++i) {
        block[i].holdWord.store(kHoldDead, std::memory_order_relaxed);
        block[i].poolNext = i + 1 < kPoolBlock ? &block[i + 1] : nullptr;
    }
    tPoolHead = block;
    return true;
}

// A record for a new reference: fields as init gives them, no holders and
// no marks.
[[gnu::always_inline]] inline VIRef* PoolTake(const VIRefFields& init) {
    if (!tPoolHead && !RefillPool()) return nullptr;
    VIRef* ref = tPoolHead;
    tPoolHead = ref->poolNext;
    ref->poolNext = nullptr;
    static_cast<VIRefFields&>(*ref) = init;
    // Published with the cookie (a release store in the jar); released here
    // too, for a holder of the record's earlier life whose hold passes this
    // word and then reads the cleared cookie (TryHold).
    ref->holdWord.store(0, std::memory_order_release);
    ref->holdHint.store(0, std::memory_order_relaxed);
    return ref;
}

// A record whose last holder has gone: it keeps its dead mark.
inline void PoolGive(VIRef* ref) {
    if (!tPoolHead) [[unlikely]]
        ArmPoolOwner();
    PushList(&tPoolHead, ref, ref);
}

void UnholdRef(VIRef* ref, bool mayDestroy);
bool MarkCall(VIRef* ref);
bool EnterCall(uintptr_t mark);
void NameMark(VIRef* ref);
[[gnu::always_inline]] inline void UnmarkCall();

// A hold on a live record (H3), marked in the thread's slot (H6); null when
// none can be had. Takes no lock unless the record turns out not to be the
// refnum's any more, or the thread has no slot yet.
VIRef* TryHold(int32 refnum, bool evenClosing) {
    // Entered before the jar is looked in: the VI Server's stop frees it
    // (see "The stop" below).
    if (!EnterCall(0)) return nullptr;
    // Read without the second check of the cookie: a record of the slot's
    // next cookie is a record too (H4), and the check after the hold tells.
    VIRef* ref = LiveVIRef(refnum);
    if (!ref) {
        UnmarkCall();
        return nullptr;
    }
    // The mark names the record before the word's change: a disposal whose
    // own change of the word comes after it sees the mark (H6).
    NameMark(ref);
    const uInt32 refused = kHoldDead | (evenClosing ? 0 : kHoldClosing);
    uInt32 w = ref->holdWord.load(std::memory_order_acquire);
    do {
        if (w & refused) {
            UnmarkCall();
            return nullptr;
        }
    } while (!ref->holdWord.compare_exchange_weak(w, w + 1, std::memory_order_acq_rel, std::memory_order_acquire));
    // The check after the hold is the record's own cookie, the refnum with
    // its generation: the hold passed a word without the dead mark, which is
    // set before the cookie leaves the jar, and a held record is not given
    // to a new reference (H1); so a record that still carries the refnum is
    // the refnum's and its cookie was live when the hold was taken. A
    // record of another life carries another cookie (or none yet).
    if (__atomic_load_n(&ref->cookie, __ATOMIC_ACQUIRE) == refnum) return ref;
    // Destroyed and used again for another reference in between: the hold
    // ends as any other on that reference.
    UnholdRef(ref, true);
    UnmarkCall();
    return nullptr;
}

// The record of a live refnum, looked up as an entry (EnterCall): null when
// the VI Server stops, or for any other value.
VIRef* LiveVIRefEntered(int32 refnum) {
    if (!EnterCall(0)) return nullptr;
    VIRef* ref = LiveVIRef(refnum);
    UnmarkCall();
    return ref;
}

// The end of a hold TryHold gave: the hold, then its mark, so that a destroy
// the end sends is marked too.
void EndHold(VIRef* ref) {
    UnholdRef(ref, true);
    UnmarkCall();
}

// VIRefHold(refnum, true) for this file's walks and look-ups, by calls: a
// hold that takes closing records too is never a fast one.
class ClosingHold {
public:
    explicit ClosingHold(int32 refnum) { Take(refnum); }
    ~ClosingHold() { End(); }
    ClosingHold(const ClosingHold&) = delete;
    ClosingHold& operator=(const ClosingHold&) = delete;
    VIRef* get() const { return mRef; }
    VIRef* operator->() const { return mRef; }
    explicit operator bool() const { return mRef != nullptr; }

private:
    [[gnu::noinline]] void Take(int32 refnum) { mRef = TryHold(refnum, true); }
    [[gnu::noinline]] void End() {
        if (mRef) EndHold(mRef);
    }
    VIRef* mRef = nullptr;
};

// ---- Fast holds (H5) ----
//
// The front doors hold a reference over each member call: the property
// node's vector takes one hold per node. Two locked instructions per call
// (the hold and its end) cost more than the properties it reads, so a
// record held often takes holds without them. Each thread has a hold slot.
// A fast holder names the record in its slot, then reads the record's word
// and cookie: the hold is taken when the word allows fast holds (kHoldFast)
// and shows no end of them (kHoldNoFast), no release asked and no destroy,
// and the record still carries the refnum. Its end clears the slot and
// reads the word again.
//
// Whoever decides from the count of holders first ends fast holds on the
// record (EndFastHolds, under gVIRefMutex): it sets kHoldNoFast, has every
// thread pass a full barrier (pl::BarrierOnAllThreads), and turns every slot
// still naming the record into a counted hold, noted in the slot. Take a
// fast holder's barrier point P:
//  - its slot's store came after P: so did its read of the word, which then
//    sees kHoldNoFast, and the hold falls back to a counted one;
//  - its slot's store came before P: the look at the slots after the
//    barrier sees it (or, if its end's store came before P too, sees the
//    slot cleared: the hold has ended).
// Either way no fast hold goes uncounted once the count decides. A fast
// holder whose end reads kHoldNoFast drops, under gVIRefMutex, the counted
// hold its slot was turned into. Record memory is never freed (H4), so
// reading a record's word after a hold ended is safe.
//
// Fast holds are allowed on a record only after it has been held a few
// times (its close then pays the barrier once) and only where the barrier
// works; elsewhere every hold is a counted one.
constexpr uInt8 kFastAfterHolds = 8;

using FastHoldSlot = VIRefHoldSlot; // vref.h

struct FastHoldSlots {
    std::mutex lock;
    FastHoldSlot* head = nullptr;
};

FastHoldSlots& HoldSlots() {
    static FastHoldSlots* slots = new FastHoldSlots; // outlives every thread
    return *slots;
}

// Gives the thread's slot back when the thread ends.
struct HoldSlotOwner {
    bool armed = false;
    ~HoldSlotOwner() {
        if (!gVIRefThreadHoldSlot) return;
        FastHoldSlots& slots = HoldSlots();
        std::lock_guard<std::mutex> hold(slots.lock);
        gVIRefThreadHoldSlot->owned = false;
        gVIRefThreadHoldSlot = nullptr;
    }
};
thread_local HoldSlotOwner tHoldSlotOwner;

[[gnu::always_inline]] inline bool FastHoldsWork() {
    static const bool works = pl::BarrierOnAllThreads();
    return works;
}

// Gives the thread a slot: a slot a finished thread left, else a new one.
// Every thread that holds a record has one, for its marks (H6); fast holds
// are taken only where the barrier works.
[[gnu::noinline]] void TakeNewHoldSlot() {
    FastHoldSlots& slots = HoldSlots();
    std::lock_guard<std::mutex> hold(slots.lock);
    FastHoldSlot* slot = slots.head;
    while (slot && slot->owned)
        slot = slot->next;
    if (!slot) {
        slot = new (std::nothrow) FastHoldSlot;
        if (!slot) return;
        slot->next = slots.head;
        slots.head = slot;
    }
    slot->owned = true;
    slot->callDepth.store(0, std::memory_order_relaxed);
    slot->lastRefnum = 0;
    slot->lastJar = kVIRefNoJar;
    slot->lastRef = nullptr;
    gVIRefThreadHoldSlot = slot;
    tHoldSlotOwner.armed = true; // made now, so that it gives the slot back
}

inline void TakeHoldSlot() {
    if (!gVIRefThreadHoldSlot) [[unlikely]]
        TakeNewHoldSlot();
}

// Ends fast holds on a record before a decision from its count of holders:
// after it, every hold of the record is counted. gVIRefMutex held.
void EndFastHolds(VIRef* ref) {
    const uInt32 w = ref->holdWord.fetch_or(kHoldNoFast, std::memory_order_acq_rel);
    if ((w & (kHoldFast | kHoldNoFast)) != kHoldFast) return;
    if (!pl::BarrierOnAllThreads()) DWarn("EndFastHolds: the barrier failed");
    FastHoldSlots& slots = HoldSlots();
    std::lock_guard<std::mutex> hold(slots.lock);
    for (FastHoldSlot* slot = slots.head; slot; slot = slot->next)
        if (slot->ref.load(std::memory_order_acquire) == ref) {
            slot->converted = ref;
            ref->holdWord.fetch_add(1, std::memory_order_acq_rel);
        }
}

// Whether the jar a record was made in is still allocated: the running
// start's, or one a stop kept that has not retired. Read inside a call (a
// mark on the thread): the running start's jar goes only with a stop that
// waits for the call, or keeps the jar; a kept one is taken off the list
// under gKeptLock, and the stop lists it in the round of gKeptLock that
// ends the jar's use.
bool JarAllocated(MCCookieJar jar) {
    if (!jar || jar == __atomic_load_n(&gState.viJar, __ATOMIC_RELAXED)) return true;
    std::lock_guard<std::mutex> kept(gKeptLock);
    if (jar == __atomic_load_n(&gState.viJar, __ATOMIC_RELAXED)) return true;
    for (const KeptJar* k = gKeptJars.load(std::memory_order_acquire); k; k = k->next)
        if (k->jar == jar) return true;
    return false;
}

// The end of a fast hold that found fast holds on its record ended: drops
// the counted hold the slot was turned into, if it was.
[[gnu::noinline]] void EndConvertedHold(FastHoldSlot* slot, VIRef* ref) {
    // The slot no longer names the record: a mark does, from before the
    // slot's note goes until the counted hold has ended (the stop looks at
    // both under gVIRefMutex, "The stop"). Made after the slot was cleared,
    // the mark may come after the stop's last look; a stop that frees then
    // found no note in the slot, and there is no hold to drop.
    const bool marked = MarkCall(ref);
    if (FastHoldsWork())
        std::atomic_signal_fence(std::memory_order_seq_cst); // the stop's barrier orders the two
    else
        std::atomic_thread_fence(std::memory_order_seq_cst);
    // A stop about to free: the note, if the slot has one, was made before
    // the stop's waits (every call that notes slots was waited for), and a
    // stop that saw it, on another thread's slot or on its own, keeps the
    // lock the note goes under ("The stop"). Without a note there is no hold
    // to drop, and the lock is left alone.
    if (__atomic_load_n(&gStopFreeing, __ATOMIC_ACQUIRE) && slot->converted != ref) {
        if (marked) UnmarkCall();
        return;
    }
    // A record of a start that retired at the end of its last counted call
    // (RetireIdleKeptStartsAtCallEnd): that retirement found no note in the
    // slot and no mark, so there is no hold to drop, and its lock is gone.
    // One that retires later sees the mark.
    if (slot->converted != ref && !JarAllocated(ref->jar)) {
        if (marked) UnmarkCall();
        return;
    }
    bool counted = false;
    {
        // The lock the slot was noted under: the record's start's.
        ThMutexFastLock hold(StartLockOf(ref));
        counted = slot->converted == ref;
        if (counted) slot->converted = nullptr;
    }
    if (counted) UnholdRef(ref, true);
    if (marked) UnmarkCall();
}

// Ends the fast hold of the thread's slot (or the attempt at one). The
// hold's end in line (vref.h) makes the same steps.
void EndFastHold(FastHoldSlot* slot, VIRef* ref) {
    slot->ref.store(nullptr, std::memory_order_release);
    std::atomic_signal_fence(std::memory_order_seq_cst); // the other side's barrier orders the two
    if (ref->holdWord.load(std::memory_order_acquire) & kHoldNoFast) EndConvertedHold(slot, ref);
}

// A fast hold of a live record that takes them; null otherwise (the
// caller takes a counted hold). The hold of the refnum held last (in this
// jar) runs in line in VIRefHold's constructor, with the same steps.
VIRef* TryFastHold(int32 refnum) {
    FastHoldSlot* slot = gVIRefThreadHoldSlot;
    if (!slot || slot->ref.load(std::memory_order_relaxed)) return nullptr; // none yet, or in use by an outer hold
    const uInt32 jar = __atomic_load_n(&gVIRefJarSerial, __ATOMIC_ACQUIRE);
    if (!jar) return nullptr; // stopped: the counted hold answers
    const bool again = slot->lastRefnum == refnum && slot->lastJar == jar;
    VIRef* ref = again ? slot->lastRef : LiveVIRefEntered(refnum);
    if (!ref) return nullptr;
    slot->ref.store(ref, std::memory_order_relaxed);
    std::atomic_signal_fence(std::memory_order_seq_cst); // the other side's barrier orders the two
    const uInt32 w = ref->holdWord.load(std::memory_order_acquire);
    // The record carries the refnum and was not dead when its word was read
    // (the dead mark is set before the cookie leaves the jar, H3), and the
    // jar it was found in is still the one in use ("The stop").
    if ((w & (kHoldFast | kHoldNoFast | kHoldClosing | kHoldDead)) == kHoldFast &&
        __atomic_load_n(&ref->cookie, __ATOMIC_ACQUIRE) == refnum &&
        __atomic_load_n(&gVIRefJarSerial, __ATOMIC_RELAXED) == jar) {
        slot->lastRefnum = refnum;
        slot->lastJar = jar;
        slot->lastRef = ref;
        return ref;
    }
    EndFastHold(slot, ref);
    return nullptr;
}

// Counts a counted hold of a front door; the record takes fast holds from
// the kFastAfterHolds-th on, unless its release is asked, its destroy begun
// or fast holds on it ended.
void CountHold(VIRef* ref) {
    const uInt8 n = ref->holdHint.load(std::memory_order_relaxed);
    if (n < kFastAfterHolds) {
        ref->holdHint.store(uInt8(n + 1), std::memory_order_relaxed);
        return;
    }
    if (!FastHoldsWork()) return;
    TakeHoldSlot();
    if (!gVIRefThreadHoldSlot) return;
    uInt32 w = ref->holdWord.load(std::memory_order_acquire);
    while (
        !(w & (kHoldFast | kHoldNoFast | kHoldClosing | kHoldDead)) &&
        !ref->holdWord.compare_exchange_weak(w, w | kHoldFast, std::memory_order_acq_rel, std::memory_order_acquire)) {
    }
}

// ---- Calls in progress (H6) ----
//
// A hold keeps its record allocated, not the VI the record names: the VI's
// disposal would free it under a call still reading it on another thread.
// So each thread's slot names the records it works on: the record of its
// fast hold (the slot's ref), and a stack of marks for its counted holds and
// for the destroys it runs (calls, callDepth). A counted hold is marked
// before its change of the record's hold word, and a destroy before the
// round of gVIRefMutex that marks the record dead; a mark goes after the
// hold's end, with whatever destroy the end sends.
//
// A VI's disposal (DisposeVIRefList) first refuses new holds of the VI's
// references (a release asked, or the closing mark for those the VI keeps),
// each by a change of the record's word under gVIRefMutex, after ending its
// fast holds; then it waits until no slot but its own thread's names a
// record of the VI. A holder whose change of the word came first has its
// mark seen (the word's changes are ordered, and each passes on what came
// before it); one that came later finds the word closing and takes no hold.
// A fast hold is seen through the barrier that ended fast holds (H5). A
// destroy under way on another thread (a release's last holder, a
// destroy message) is seen through the lock it marked the record dead under.
// The disposal does not wait for its own thread: a call on it is the
// disposal's caller, and waiting would never end.
//
// A mark names a record, whose VI the waiting disposal reads (records are
// never freed, H4); a record named by a mark is held or being destroyed,
// so its VI is the one the call works on (a mark set for a hold that then
// fails may name a record being used again: at worst the disposal waits
// for that thread's next step). Calls nested deeper than the slot's marks
// are counted in its depth and make every disposal wait for them.
//
// Object references (vrefobj.cpp) use the same marks and the same wait.
// Their records are freed with their last holder, so their marks name the
// VI itself (kMarkNamesVI), which the disposal only compares: a hold or a
// release of an object reference is marked in the round of the
// object-reference lock that finds the record not released, and the
// disposal of the VI's object references marks them released, under that
// lock, before it waits.
//
// The VI Server's stop waits, bounded, until no other thread carries a
// mark or a fast hold: a hold's end takes the locks that go with the jars.
// A waiting disposal names its VI in its slot (awaiting), so that two
// disposals that wait for each other's calls (each inside a call through a
// reference of the other's VI) are found: neither VI may go while the other
// thread's call uses it, so neither wait would end. One of them gives way
// (DisposalsWaitOnEachOther chooses it, the same from either side): its
// VI's references already refuse new holds and are destroyed by their last
// holders, and the VI stays, for its caller (DisposeVI) to dispose of it
// again, on a thread of its own, once the calls on it have ended. So the
// thread that gave way leaves its call, the other disposal ends, and with
// it the call that kept the first VI. Only the wait of the seam's disposal
// (VIServerDisposeRefsOfVI) gives way; where none of the cycle may, each
// waits on, warned.

// The low bit of a mark that names a VI, not a VI reference's record.
constexpr uintptr_t kMarkNamesVI = 1;

// Puts a mark on this thread's stack of marks; false when the thread has
// no slot (no memory for one).
[[gnu::always_inline]] inline bool PushMark(uintptr_t mark) {
    TakeHoldSlot();
    FastHoldSlot* slot = gVIRefThreadHoldSlot;
    if (!slot) return false;
    const int32 depth = slot->callDepth.load(std::memory_order_relaxed);
    if (depth < kVIRefCallMarks) slot->calls[depth].store(mark, std::memory_order_relaxed);
    slot->callDepth.store(depth + 1, std::memory_order_release);
    return true;
}

// Marks a call through ref, or its destroy, on this thread; false when the
// thread has no slot (no memory for one).
bool MarkCall(VIRef* ref) {
    return PushMark(reinterpret_cast<uintptr_t>(ref));
}

// Ends the thread's innermost mark.
[[gnu::always_inline]] inline void UnmarkCall() {
    FastHoldSlot* slot = gVIRefThreadHoldSlot;
    const int32 depth = slot->callDepth.load(std::memory_order_relaxed) - 1;
    if (depth < kVIRefCallMarks) slot->calls[depth].store(0, std::memory_order_release);
    slot->callDepth.store(depth, std::memory_order_release);
}

// Names ref in the thread's innermost mark (one that named nothing yet).
void NameMark(VIRef* ref) {
    FastHoldSlot* slot = gVIRefThreadHoldSlot;
    const int32 depth = slot->callDepth.load(std::memory_order_relaxed) - 1;
    if (depth < kVIRefCallMarks) slot->calls[depth].store(reinterpret_cast<uintptr_t>(ref), std::memory_order_release);
}

// ---- The stop ----
//
// The VI Server's stop (VIServerInit) frees the jars, their lock and the
// per-VI lists once no other thread is inside a call through a reference.
// A call that began after the stop had looked at its thread's slot would
// use them as they go, so every entry that looks in them enters first
// (EnterCall): a mark in the thread's slot, then a read of the jar serial,
// which the stop clears before it waits. The two sides order their store
// and load as the fast holds do (H5), without a locked instruction on the
// entry's side: the stop has every thread pass a full barrier after it
// clears the serial (where the barrier does not work, each side makes a
// full fence of its own). Take an entry's barrier point P:
//  - its mark came before P: the stop's look at the slots after the
//    barrier sees it, and waits for the call;
//  - its mark came after P: so did its read of the serial, which shows 0,
//    and the entry fails as it does while the VI Server is stopped.
// A fast hold reads the serial after its slot's store for the same reason.
// An entry reads the serial before its mark too: after the barrier none
// leaves a mark, and the stop's wait is not kept by entries that fail.
// Only a thread's outermost entry is checked: one inside a call already
// under way (a destroy that a hold's end sends, the list a destroy reads)
// is one the stop waits for, and runs on as it would have.
//
// A fast hold that was turned into a counted one (H5) ends after its slot
// was cleared: the slot's note of it (converted) and then a mark stand for
// it, and the stop reads both under gVIRefMutex, which the note is set and
// cleared under. The end of a fast hold that found fast holds ended but its
// slot not noted marks itself after the slot was cleared, when the stop
// may have looked already: so once no call is under way the stop says it
// is about to free (gStopFreeing), passes the barrier again and waits
// again. Such an end that reads gStopFreeing set and finds no note in its
// slot leaves the lock alone (no hold to drop); one that reads it clear
// made its mark before the second barrier, and the second wait sees it.
// A note can meet gStopFreeing set only in the slot of the stop's own
// thread, which the waits leave out: a stop run inside a fast hold of its
// thread that another thread's release turned into a counted one. That
// stop keeps the jar, its lock and the lists (OwnHoldOutlastsStop), and the
// hold's end, whenever it comes, drops its note and its hold under that
// lock: no note outlives its hold, for a later stop to wait for.
//
// A native call (VIRefBeginNativeCall to VIRefFinishNativeCall, and a
// remote client's call through a proxy caller) carries no mark between its
// begin and its finish: the clone it runs makes calls of its own on the
// thread in between, and the finish of a remote client's call may come on
// another thread. The stop waits for them by their count
// (gNativeCallsUnderWay), read with the marks under gVIRefMutex and bounded
// as the marks' wait. A begin is an entry: one after the serial was cleared
// fails, one before it is waited for and has counted its call when its mark
// goes. The finish of a counted call enters although the serial shows the
// stop, while the stop waits (gStopAwaitsCalls) and has not said it is about
// to free (gStopFreeing): marked first, then reading both, ordered with the
// stop's second barrier as the end of a converted hold is. Such a finish
// sends no destroy: the stop leaves the jar's records behind, and a destroy
// posted now would run against the next start's jar, which may hand out the
// same refnum to another record.

bool ServerRunning() {
    return __atomic_load_n(&gVIRefJarSerial, __ATOMIC_ACQUIRE) != 0;
}

// An outermost entry's look at the serial after its mark (barrierWorks:
// FastHoldsWork's answer, or false for a full fence of its own): false,
// with the mark taken off, once the stop has begun.
[[gnu::always_inline]] inline bool RunningAfterMark(bool barrierWorks) {
    if (barrierWorks)
        std::atomic_signal_fence(std::memory_order_seq_cst); // the stop's barrier orders the two
    else
        std::atomic_thread_fence(std::memory_order_seq_cst);
    if (ServerRunning()) return true;
    UnmarkCall();
    return false;
}

// The thread's first entry (it has no slot yet): EnterCallInline's steps,
// with the slot taken on the way.
[[gnu::noinline]] bool EnterCallFirst(uintptr_t mark) {
    return ServerRunning() && PushMark(mark) && RunningAfterMark(FastHoldsWork());
}

// FastHoldsWork's answer, read where an entry passed ServerRunning: the
// start sets it before it publishes its serial. Read false, an entry makes
// a full fence of its own, which orders as the barrier does.
bool gBarrierWorks = false;

// Marks an entry into the VI Server on this thread (mark as PushMark's);
// false, with no mark left, once the VI Server stops (or when the thread
// has no slot).
[[gnu::always_inline]] inline bool EnterCallInline(uintptr_t mark) {
    FastHoldSlot* slot = gVIRefThreadHoldSlot;
    if (!slot) [[unlikely]]
        return EnterCallFirst(mark);
    const int32 depth = slot->callDepth.load(std::memory_order_relaxed);
    const bool outermost = depth == 0 && !slot->ref.load(std::memory_order_relaxed);
    if (outermost && !ServerRunning()) return false;
    // PushMark's steps on the slot at hand.
    if (depth < kVIRefCallMarks) slot->calls[depth].store(mark, std::memory_order_relaxed);
    slot->callDepth.store(depth + 1, std::memory_order_release);
    return !outermost || RunningAfterMark(__atomic_load_n(&gBarrierWorks, __ATOMIC_RELAXED));
}

bool EnterCall(uintptr_t mark) {
    return EnterCallInline(mark);
}

// The entry of a native call's finish while the VI Server's stop waits for
// the calls under way ("The stop"); false, with no mark left, otherwise.
[[gnu::noinline]] bool EnterFinishWhileStopping() {
    if (!__atomic_load_n(&gStopAwaitsCalls, __ATOMIC_ACQUIRE) || !PushMark(0)) return false;
    if (FastHoldsWork())
        std::atomic_signal_fence(std::memory_order_seq_cst); // the stop's barrier orders the two
    else
        std::atomic_thread_fence(std::memory_order_seq_cst);
    if (__atomic_load_n(&gStopAwaitsCalls, __ATOMIC_ACQUIRE) && !__atomic_load_n(&gStopFreeing, __ATOMIC_ACQUIRE))
        return true;
    UnmarkCall();
    return false;
}

// The jar in use when the thread's outermost entry of this kind entered,
// and the depth of those entries: the rest of an entry, its nested entries
// too, belongs to the start it entered.
thread_local MCCookieJar tEntryJar = nullptr;
thread_local int32 tEntryDepth = 0;

// An entry of this file that looks in the jars, the lists or their lock
// without holding a reference, for its length: false once the VI Server
// stops, and the entry answers as it does while it is stopped.
class ServerCall {
public:
    // kOnEntry: the caller's mark, made by an entry of its own and on for
    // the whole length of this one, is the entry (no mark of its own).
    enum Entry { kEnter, kOnEntry };
    [[gnu::always_inline]] explicit ServerCall(Entry entry = kEnter)
        : mOn(entry == kOnEntry || EnterCallInline(0)), mMarked(entry == kEnter) {
        if (!mOn) return;
        const int32 depth = tEntryDepth;
        tEntryDepth = depth + 1;
        if (depth == 0)
            tEntryJar = mJar = __atomic_load_n(&gState.viJar, __ATOMIC_RELAXED);
        else
            mJar = tEntryJar;
    }
    [[gnu::always_inline]] ~ServerCall() {
        if (!mOn) return;
        --tEntryDepth;
        if (mMarked) UnmarkCall();
    }
    ServerCall(const ServerCall&) = delete;
    ServerCall& operator=(const ServerCall&) = delete;
    explicit operator bool() const { return mOn; }
    // Whether the entry made a mark of its own.
    bool Marked() const { return mMarked; }
    // Read under Lock(): whether the jar in use is still the one the entry
    // found, so that the jar and the lists are the entered start's. False
    // once the stop of that start, outlasted by the entry, has ended the
    // jar's use: the entry then answers as for a released reference, or as
    // the stopped VI Server does. The jar of the entered start is not freed
    // while the entry is under way (the stop waits for it, or keeps it).
    bool SameStart() const { return __atomic_load_n(&gState.viJar, __ATOMIC_RELAXED) == mJar; }
    // The lock of the entered start (gVIRefMutex, the list lock, while it
    // runs): never a later start's.
    ThMutex Lock() const { return mJar ? MCJarMutex(mJar) : gState.viRefMutex; }
    // The jar of the entered start (null when it had none).
    MCCookieJar Jar() const { return mJar; }

private:
    bool mOn;
    bool mMarked;
    MCCookieJar mJar = nullptr;
};

// The address of the thread's own mutex token (&tThMutexSelf), set by the
// thread that starts the VI Server, whom the jar's lock favours; 1 (no
// token's address, nor null) on every other thread.
__thread uintptr_t tJarLockSelf = 1;

// A round of the jar's lock on the hot paths (an open's listing, a
// release's look-up): as ThMutexFastLock, and the round remembers that the
// favoured thread took it through the bias, so that its end goes straight
// to the biased exit without asking again.
class JarRound {
public:
    [[gnu::always_inline]] explicit JarRound(ThMutex m) : mMutex(m) {
#ifdef NDEBUG
        // The token read in one step: a thread other than the one that
        // started the VI Server asks ThMutexEnter, which tells the same.
        if (m && reinterpret_cast<uintptr_t>(m->favoured) == tJarLockSelf && ThMutexEnterBiased(m)) {
            mBiased = true;
            return;
        }
#endif
        ThMutexEnter(m);
    }
    [[gnu::always_inline]] ~JarRound() {
        if (mBiased)
            ThMutexLeaveBiased(mMutex);
        else
            ThMutexLeave(mMutex);
    }
    JarRound(const JarRound&) = delete;
    JarRound& operator=(const JarRound&) = delete;

private:
    ThMutex mMutex;
    bool mBiased = false;
};

// The entry of a native call's finish, for its length: as ServerCall while
// the VI Server runs, and also while its stop waits for the calls under way.
class FinishCall {
public:
    FinishCall() : mOn(EnterCall(0)), mRunning(mOn && ServerRunning()) {
        if (!mOn) mOn = EnterFinishWhileStopping();
    }
    ~FinishCall() {
        if (mOn) UnmarkCall();
    }
    FinishCall(const FinishCall&) = delete;
    FinishCall& operator=(const FinishCall&) = delete;
    explicit operator bool() const { return mOn; }
    // Entered while the VI Server runs, not while it stops (an entry nested
    // in a call under way enters unchecked).
    bool Running() const { return mRunning; }

private:
    bool mOn;
    bool mRunning;
};

// Opening from a remote caller: either VI setting and the exported-VI list.
[[gnu::noinline]] bool RemoteOpenAllowed(ConstPStr name, Path path) {
    const VIServerSettings s = VIServerGetSettings();
    if (!s.viCalls && !s.viPropsMethods) return false;
    ServerCall call; // the list goes with the VI Server's stop
    if (!call) return false;
    return QXSViAccessAllowed(gState.viAccess, name, path) != 0;
}

// A mark of a destroy (or of a call) for the length of a scope; Set names
// the record once it is known.
class CallMark {
public:
    CallMark() = default;
    explicit CallMark(VIRef* ref) { Set(ref); }
    ~CallMark() {
        if (mOn) UnmarkCall();
    }
    CallMark(const CallMark&) = delete;
    CallMark& operator=(const CallMark&) = delete;
    void Set(VIRef* ref) {
        if (!mOn) mOn = MarkCall(ref);
    }

private:
    bool mOn = false;
};

// An open of a VI in memory, from before its look-up of the VI by name to
// the listing of its reference, carries a mark that names no VI. A VI's
// disposal takes the VI off the VI list and then waits for the opens under
// way on other threads (AwaitOpensOnOtherThreads) before it takes the VI's
// references: an open that found the VI has listed its reference by then,
// and one that looks later does not find it. The seq_cst fences on both
// sides order the mark with the look-up, and the VI's leaving the list with
// the disposal's reading of the marks.
constexpr uintptr_t kMarkOpening = 2;

class OpeningMark {
public:
    [[gnu::always_inline]] OpeningMark() {
        mOn = EnterCallInline(kMarkOpening);
        if (mOn) mDepth = gVIRefThreadHoldSlot->callDepth.load(std::memory_order_relaxed) - 1;
        std::atomic_thread_fence(std::memory_order_seq_cst);
        if (mOn) mStart = __atomic_load_n(&gVIRefJarSerial, __ATOMIC_ACQUIRE);
    }
    [[gnu::always_inline]] ~OpeningMark() { End(); }
    OpeningMark(const OpeningMark&) = delete;
    OpeningMark& operator=(const OpeningMark&) = delete;
    explicit operator bool() const { return mOn; }
    // What an open answers without its mark: no memory for the thread's
    // slot, else the VI Server's stop.
    static MgErr Refusal() { return gVIRefThreadHoldSlot ? kVIRefErrBadAppRef : kMgErrMemFull; }
    // The start the open began in (its jar serial), kept when the mark
    // ends: the open lists its reference in that start or fails as the
    // stopped VI Server does (kVIRefErrBadAppRef), never in a later one.
    uInt32 Start() const { return mStart; }
    // The mark goes; under the mark of an entry the open made since (its
    // reference's steps, GetVIRefWith), it names nothing from here on, and
    // goes when the open's mark is the innermost again (the destructor).
    // Whether the mark is on and the thread's innermost: an entry made now
    // may stand on it (ServerCall::kOnEntry), Settle then ending its part.
    bool Entered() const {
        return mOn && gVIRefThreadHoldSlot->callDepth.load(std::memory_order_relaxed) == mDepth + 1;
    }
    // The open's part ends, the mark staying as the entry's that stands on
    // it: it names nothing from here on, and goes with the open.
    [[gnu::always_inline]] void Settle() {
        if (mOn && mDepth < kVIRefCallMarks) gVIRefThreadHoldSlot->calls[mDepth].store(0, std::memory_order_release);
    }
    [[gnu::always_inline]] void End() {
        if (!mOn) return;
        FastHoldSlot* slot = gVIRefThreadHoldSlot;
        if (slot->callDepth.load(std::memory_order_relaxed) == mDepth + 1) {
            UnmarkCall();
            mOn = false;
        } else if (mDepth < kVIRefCallMarks) {
            slot->calls[mDepth].store(0, std::memory_order_release);
        }
    }

private:
    bool mOn = false;
    int32 mDepth = 0; // the mark's place on the thread's stack of marks
    uInt32 mStart = 0;
};

bool OtherThreadOpens() {
    FastHoldSlots& slots = HoldSlots();
    std::lock_guard<std::mutex> hold(slots.lock);
    for (const FastHoldSlot* slot = slots.head; slot; slot = slot->next) {
        if (slot == gVIRefThreadHoldSlot) continue;
        const int32 depth = slot->callDepth.load(std::memory_order_acquire);
        if (depth > kVIRefCallMarks) return true;
        for (int32 i = 0; i < depth; ++i)
            if (slot->calls[i].load(std::memory_order_acquire) == kMarkOpening) return true;
    }
    return false;
}

void AwaitOpensOnOtherThreads() {
    std::atomic_thread_fence(std::memory_order_seq_cst);
    for (uInt32 round = 0; OtherThreadOpens(); ++round) {
        if (round < 64)
            std::this_thread::yield();
        else
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
}

bool NamesVI(const VIRef* ref, const VIRec* vi) {
    return ref && __atomic_load_n(&ref->vi, __ATOMIC_RELAXED) == vi;
}

bool NamesVI(uintptr_t mark, const VIRec* vi) {
    if (mark == kMarkOpening) return false; // AwaitOpensOnOtherThreads waits for it
    if (mark & kMarkNamesVI) return (mark & ~kMarkNamesVI) == reinterpret_cast<uintptr_t>(vi);
    return NamesVI(reinterpret_cast<const VIRef*>(mark), vi);
}

// Whether the owner of slot holds or destroys a reference of vi. The slot
// list's lock held.
bool SlotWorksOnVI(const FastHoldSlot* slot, const VIRec* vi) {
    if (NamesVI(slot->ref.load(std::memory_order_acquire), vi)) return true;
    const int32 depth = slot->callDepth.load(std::memory_order_acquire);
    if (depth > kVIRefCallMarks) return true;
    for (int32 i = 0; i < depth; ++i)
        if (NamesVI(slot->calls[i].load(std::memory_order_acquire), vi)) return true;
    return false;
}

// Whether a thread other than this one holds or destroys a reference of vi.
bool OtherThreadWorksOnVI(const VIRec* vi) {
    FastHoldSlots& slots = HoldSlots();
    std::lock_guard<std::mutex> hold(slots.lock);
    for (const FastHoldSlot* slot = slots.head; slot; slot = slot->next)
        if (slot != gVIRefThreadHoldSlot && SlotWorksOnVI(slot, vi)) return true;
    return false;
}

// What a disposal's wait finds of a cycle of disposals: none, or one in
// which the disposal that gives way is another, this one, or none (no wait
// of the cycle may give way).
enum class DisposalCycle { kNone, kOtherGivesWay, kThisGivesWay, kNoneGivesWay };

// A waiting disposal's claim to give way: its VI's address when its wait
// may give way, else 0. The slot list's lock held.
uintptr_t GiveWayRank(const FastHoldSlot* slot) {
    const VIRec* theirs = slot->awaiting.load(std::memory_order_acquire);
    return slot->awaitMayGiveWay.load(std::memory_order_relaxed) ? reinterpret_cast<uintptr_t>(theirs) : 0;
}

// Whether the disposal of vi on this thread and a disposal on another
// thread wait for each other: a thread whose call this one waits for is
// itself waiting in the disposal of a VI this thread's calls work on
// (directly, or through a chain of such waits). Neither VI may go while
// the other thread's call uses it, so neither wait ends unless a disposal
// gives way: of the disposals of the cycle whose waits may, the one of the
// VI with the highest address, which every disposal of the cycle finds the
// same.
DisposalCycle DisposalsWaitOnEachOther(const VIRec* vi, bool mayGiveWay) {
    const FastHoldSlot* own = gVIRefThreadHoldSlot;
    if (!own) return DisposalCycle::kNone;
    FastHoldSlots& slots = HoldSlots();
    std::lock_guard<std::mutex> hold(slots.lock);
    uintptr_t highest = 0; // of the other disposals of the chain
    const VIRec* waitedOn = vi;
    for (int32 step = 0; step < 16 && waitedOn; ++step) {
        const FastHoldSlot* next = nullptr;
        for (const FastHoldSlot* slot = slots.head; slot; slot = slot->next) {
            if (slot == own) continue;
            const VIRec* theirs = slot->awaiting.load(std::memory_order_acquire);
            if (!theirs || !SlotWorksOnVI(slot, waitedOn)) continue;
            if (SlotWorksOnVI(own, theirs)) {
                highest = std::max(highest, GiveWayRank(slot));
                if (mayGiveWay && reinterpret_cast<uintptr_t>(vi) > highest) return DisposalCycle::kThisGivesWay;
                return highest ? DisposalCycle::kOtherGivesWay : DisposalCycle::kNoneGivesWay;
            }
            next = slot;
        }
        if (next) highest = std::max(highest, GiveWayRank(next));
        waitedOn = next ? next->awaiting.load(std::memory_order_acquire) : nullptr;
    }
    return DisposalCycle::kNone;
}

// Whether a thread other than this one is inside a call through a
// reference (a hold, fast or counted, or one turned from fast to counted, a
// destroy, an open, a call through an object reference, an entry). Slots
// of threads that have ended are left out. gVIRefMutex held ("The stop").
// Native calls under way are counted apart (gNativeCallsUnderWay).
bool OtherThreadCalls() {
    FastHoldSlots& slots = HoldSlots();
    std::lock_guard<std::mutex> hold(slots.lock);
    for (const FastHoldSlot* slot = slots.head; slot; slot = slot->next) {
        if (slot == gVIRefThreadHoldSlot || !slot->owned) continue;
        if (slot->converted || slot->ref.load(std::memory_order_acquire) ||
            slot->callDepth.load(std::memory_order_acquire) > 0)
            return true;
    }
    return false;
}

// Whether this thread's slot notes a fast hold turned into a counted one:
// a hold this thread ends after the VI Server's stop (the stop runs inside
// it), under the lock of the hold's start. The waits leave this thread out.
bool OwnHoldOutlastsStop() {
    const FastHoldSlot* own = gVIRefThreadHoldSlot;
    if (!own) return false;
    ThMutexFastLock hold(gState.viRefMutex);
    return own->converted != nullptr;
}

// Whether any thread, this one too, is inside a call through a reference
// (as OtherThreadCalls). Slots of threads that have ended are left out.
bool AnyThreadCalls() {
    FastHoldSlots& slots = HoldSlots();
    std::lock_guard<std::mutex> hold(slots.lock);
    for (const FastHoldSlot* slot = slots.head; slot; slot = slot->next) {
        if (!slot->owned) continue;
        if (slot->converted || slot->ref.load(std::memory_order_acquire) ||
            slot->callDepth.load(std::memory_order_acquire) > 0)
            return true;
    }
    return false;
}

// At the end of the last counted call of a kept start (on the thread that
// ends it, outside any call): the kept starts left without a counted call
// go, once nothing else can reach them. All other work of a kept start
// under way (a hold that outlasted its stop, the end of a converted one, a
// destroy, an entry of that start) carries a mark on its thread, and so
// does every reader of gKeptJars but those under gKeptLock. So while any
// thread is inside a call nothing retires here (the start stays kept, for
// a later stop, RetireKeptStarts); else the idle starts leave the list, and
// a call that read it before it changed has marked its thread first: after
// the barrier the look at the slots sees it, and the starts wait for a
// later retirement that finds no call (gRetiredKept). A call that reads the
// list later does not find them.
void RetireIdleKeptStartsAtCallEnd() {
    if (AnyThreadCalls()) return;
    KeptJar* freed = nullptr;
    {
        std::lock_guard<std::mutex> kept(gKeptLock);
        KeptJar* idle = gKeptJars.load(std::memory_order_acquire) ? UnlistIdleKeptStarts() : nullptr;
        if (!idle && !gRetiredKept) return;
        if (FastHoldsWork() && !pl::BarrierOnAllThreads()) DWarn("VIServer: the barrier failed");
        std::atomic_thread_fence(std::memory_order_seq_cst);
        const bool calls = AnyThreadCalls();
        KeptJar** tail = calls ? &gRetiredKept : &freed;
        if (!calls) freed = std::exchange(gRetiredKept, nullptr);
        while (*tail)
            tail = &(*tail)->retiredNext;
        *tail = idle;
    }
    FreeKeptStarts(freed);
}

// Whether a thread other than this one is inside a call, or a native call
// is under way, looked at under gVIRefMutex.
bool OtherThreadCallsLocked() {
    ThMutexFastLock hold(gState.viRefMutex);
    return gNativeCallsUnderWay > 0 || OtherThreadCalls();
}

// Waits, VIServerStopWaitMs at most, until no other thread is inside a call
// through a reference and no native call is under way; false when one still
// is (a call that outlasts it keeps the locks and lists it may still take). The
// jar serial is cleared: no call enters any more, but a native call's
// finish ("The stop").
bool AwaitCallsOnOtherThreads() {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(VIServerStopWaitMs());
    auto await = [&] {
        if (FastHoldsWork() && !pl::BarrierOnAllThreads()) DWarn("VIServerInit: the barrier failed");
        std::atomic_thread_fence(std::memory_order_seq_cst);
        for (uInt32 round = 0; OtherThreadCallsLocked(); ++round) {
            if (std::chrono::steady_clock::now() >= deadline) return false;
            if (round < 64)
                std::this_thread::yield();
            else
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        return true;
    };
    if (!await()) return false;
    // The end of a fast hold turned into a counted one marks itself after
    // its slot was cleared (EndConvertedHold): one whose mark came before
    // this store's barrier is waited for; a later one reads the store and
    // leaves the lock alone.
    __atomic_store_n(&gStopFreeing, true, __ATOMIC_SEQ_CST);
    return await();
}

// Waits until no other thread holds or destroys a reference of vi: true
// then. Called with no lock of this subsystem held, once new holds of the
// VI's references are refused. With mayGiveWay the wait gives way (false)
// when it and a disposal on another thread wait for each other's calls and
// the choice falls on it (DisposalsWaitOnEachOther).
bool AwaitOtherThreadsOnVI(const VIRec* vi, bool mayGiveWay = false) {
    TakeHoldSlot();
    FastHoldSlot* own = gVIRefThreadHoldSlot;
    // Named while it waits (a disposal inside another's wait names the inner
    // VI), with its claim stored first: the VI's store publishes it.
    const bool outerMay = own && own->awaitMayGiveWay.exchange(mayGiveWay, std::memory_order_relaxed);
    const VIRec* outer = own ? own->awaiting.exchange(vi, std::memory_order_acq_rel) : nullptr;
    bool cycleTold = false;
    bool gaveWay = false;
    for (uInt32 round = 0; OtherThreadWorksOnVI(vi); ++round) {
        if (round == 5000) DWarn("DisposeVIRefList: still waiting for calls through references on other threads");
        if (round >= 64 && round % 64 == 0 && (mayGiveWay || !cycleTold)) {
            const DisposalCycle cycle = DisposalsWaitOnEachOther(vi, mayGiveWay);
            if (cycle == DisposalCycle::kThisGivesWay) {
                DWarn("DisposeVIRefList: the disposal of \"%p\" waits for a call on another thread that waits in a "
                      "VI's disposal for a call on this thread: it gives way, and the VI goes once those calls "
                      "have ended",
                      VIName(vi));
                gaveWay = true;
                break;
            }
            if (cycle == DisposalCycle::kNoneGivesWay && !cycleTold) {
                DWarn("DisposeVIRefList: the disposal of \"%p\" waits for a call on another thread that waits in "
                      "a VI's disposal for a call on this thread: each VI is in use by the other thread's call",
                      VIName(vi));
                cycleTold = true;
            }
        }
        if (round < 64)
            std::this_thread::yield();
        else
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    if (own) {
        own->awaiting.store(outer, std::memory_order_release);
        own->awaitMayGiveWay.store(outerMay, std::memory_order_relaxed);
    }
    return !gaveWay;
}

// Refuses new holds of a reference that its VI keeps, as a release asked
// would (H2, H6): a holder still at work destroys it as it ends.
void RefuseNewHolds(int32 refnum) {
    ServerCall call; // the caller's: its start, never a later one
    if (!call) return;
    ThMutexFastLock hold(call.Lock());
    VIRef* ref = call.SameStart() ? LiveVIRef(refnum) : nullptr;
    if (!ref || (ref->holdWord.load(std::memory_order_acquire) & kHoldDead)) return;
    EndFastHolds(ref); // H5
    ref->holdWord.fetch_or(kHoldClosing, std::memory_order_acq_rel);
    QXFlagWordSet(&ref->flags, kVIRefFlagClosing);
}

// Marks a record dead and takes the destroy's hold, in one step.
// gVIRefMutex held.
void MarkDeadAndHold(VIRef* ref) {
    uInt32 w = ref->holdWord.load(std::memory_order_acquire);
    for (;;) {
        if ((w & (kHoldFast | kHoldNoFast)) == kHoldFast) { // H5
            EndFastHolds(ref);
            w = ref->holdWord.load(std::memory_order_acquire);
        }
        if (ref->holdWord.compare_exchange_weak(w, (w | kHoldDead) + 1, std::memory_order_acq_rel,
                                                std::memory_order_acquire))
            break;
    }
    QXFlagWordSet(&ref->flags, kVIRefFlagDestroying);
}

// Drops a hold without the mutex; true when the record has been freed.
// The word shows it dead, so no other decision waits for this hold.
bool DropDeadHold(VIRef* ref) {
    const uInt32 w = ref->holdWord.fetch_sub(1, std::memory_order_acq_rel) - 1;
    if ((w & kHoldCount) != 0) return false;
    PoolGive(ref);
    return true;
}

// A release asked (H2) that nothing holds back any more. gVIRefMutex held.
bool ReleaseDue(const VIRef* ref) {
    const uInt32 w = ref->holdWord.load(std::memory_order_acquire);
    return (w & kHoldClosing) && !(w & kHoldDead) && ref->nativeCalls == 0;
}

// Drops a hold: the last holder sends a release that waited for it
// (mayDestroy) and frees a destroyed record (H1, H2).
void UnholdRef(VIRef* ref, bool mayDestroy) {
    if (!ref) return;
    uInt32 w = ref->holdWord.load(std::memory_order_acquire);
    while (!(w & (kHoldClosing | kHoldDead)))
        if (ref->holdWord.compare_exchange_weak(w, w - 1, std::memory_order_acq_rel, std::memory_order_acquire)) return;
    bool destroy = false;
    int32 refnum = 0;
    uInt32 postIn = 0;
    {
        // Under the lock of the record's own start, whichever start runs
        // now. A release that a stop left undone stays so: the destroy would
        // work on the lists and jar of a start that no longer uses them, or
        // of a later one ("Refnums of one start and of another").
        ThMutexFastLock hold(StartLockOf(ref));
        if (mayDestroy && HoldsOf(ref) == 1 && ReleaseDue(ref) && OfJarInUse(ref)) {
            // Off the main thread the destroy is posted to it, as a native
            // call's finish posts its own: a remote application's destroy
            // changes its references and connection, and a local one the
            // VI's lists, there only. The last hold goes here; the record,
            // closing, takes no new one but a closing hold, whose end would
            // send the destroy itself.
            if (OffTheMainThread()) postIn = __atomic_load_n(&gVIRefJarSerial, __ATOMIC_ACQUIRE);
            if (postIn) {
                refnum = ref->cookie;
                ref->holdWord.fetch_sub(1, std::memory_order_acq_rel);
            } else {
                destroy = true; // the hold stays over the destroy
            }
        } else {
            const uInt32 left = ref->holdWord.fetch_sub(1, std::memory_order_acq_rel) - 1;
            if ((left & kHoldCount) == 0 && (left & kHoldDead)) PoolGive(ref);
            return;
        }
    }
    if (postIn) {
        if (WPostProcEvent(&PostedDestroy, 0, 0, refnum, int32(postIn), 0, 0) == kMgErrNone) return;
        // Never lost: made here, as it was before the main thread took it.
        DWarn("UnholdRef: the destroy of 0x%lx could not be posted", long(refnum));
        DestroyMessage(refnum, postIn);
        return;
    }
    if (!destroy) return;
    {
        CallMark mark(ref); // H6
        ref->app->DestroyVIRef(ref);
    }
    UnholdRef(ref, false);
}

bool ReadBoolToken(int32 token) {
    const std::string key = PrefTokenName(token);
    if (key.empty()) return false;
    int32 v = 0;
    return CfgRead(kCfgBool, key.c_str(), &v) == kMgErrNone && v != 0;
}

// Removes a cookie (of a record with flags refFlags) from the VI's list and
// clears the this-VI reference when it is that one; false when the list did
// not hold it. *left is the count VIRefListCount would give just after;
// *keepVI: the last reference went and the VI stays as it is (a reference
// that found the VI in memory went last, and no other release left the VI's
// close to it).
// st: the VI's state in the lists of the reference's start (null: none).
[[gnu::always_inline]] inline bool RemoveFromStateHeld(VIServerVIState* st, int32 cookie, uInt32 refFlags, int32* left,
                                                       bool* keepVI) {
    *left = 0;
    *keepVI = false;
    if (!st) return false;
    if (st->thisVIRef == cookie) st->thisVIRef = 0;
    // From the end: the reference opened last is usually the one closed.
    bool found = !st->refs.empty() && st->refs.back() == cookie;
    if (found) {
        st->refs.pop_back();
    } else {
        auto rit = std::find(st->refs.rbegin(), st->refs.rend(), cookie);
        found = rit != st->refs.rend();
        if (found) st->refs.erase(std::next(rit).base());
    }
    *left = int32(st->refs.size()) - (st->thisVIRef ? 1 : 0);
    const bool leaving = found && (refFlags & kVIRefFlagLeavesVI);
    if (leaving && st->leavingRefs > 0) --st->leavingRefs;
    if (*left > 0) {
        // Only references that found the VI in memory hold it now: this
        // release's close waits for them.
        if (found && !leaving && *left <= st->leavingRefs) st->closeOwed = true;
    } else {
        *keepVI = leaving && !st->closeOwed;
        st->closeOwed = false;
    }
    return found;
}

// The same in the running start's lists.
[[gnu::always_inline]] inline bool RemoveFromVIListHeld(VIRec* vi, int32 cookie, uInt32 refFlags, int32* left,
                                                        bool* keepVI) {
    QX_ASSERT_HELD(gState.listLock);
    return RemoveFromStateHeld(StateOf(vi, false), cookie, refFlags, left, keepVI);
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

// ---- The loader ----

bool IsVIFile(Path path) {
    int32 err = 0;
    return PathIsVIFileOfType(path, kVIAnyFileType, &err) != 0;
}

bool FileExists(Path path) {
    return path && FExists(path) == 1;
}

// Find-or-load of the path's VI without questions to the user unless the
// open asks for them (option 0x10); 7 when nothing loaded. Without option
// 0x2 a template opens as a new unsaved instance (renamed when the load made
// one); with it the open state is left at 0.
MgErr LoadVIOfPath(Path path, uInt32 options, VIRec** vi) {
    *vi = nullptr;
    uChar name[256] = {0};
    if (MgErr err = FNamePtr(path, name)) return err;
    const int32 mode = VIOpenMode();
    const bool instance = !(options & kVIRefOptSkipFlagB) && mode == 0;
    if (instance) VISetOpenMode(3);
    const bool found = FindOrLoadVI(name, path, vi, (options & kVIRefOptNoSilentLoad) ? 0u : 0x80u, nullptr);
    if (instance) {
        if (VIOpenMode() == 2) RenameTemplateVIs();
        VISetOpenMode(mode);
    } else if (options & kVIRefOptSkipFlagB) {
        VISetOpenMode(0);
    }
    if (!found) *vi = nullptr;
    return found && *vi ? kMgErrNone : kMgErrNotFound;
}

} // namespace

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

// ---- Settings, init ----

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

MgErr VIServerInit(bool start) {
    if (start) {
        if (gState.inited) return kMgErrNone;
        // The note the stop keeps this start with when a call outlasts it,
        // made first: a stop without it could neither free the jars a call
        // still uses nor find them again. Nothing else is made without it.
        if (!gState.keptNote) {
            gState.keptNote = std::exchange(gFailKeptNote, false) ? nullptr : new (std::nothrow) KeptJar{};
            if (!gState.keptNote) return kMgErrMemFull;
        }
        // Read under a kept jar's lock by the end of a hold of an earlier start (OfJarInUse).
        __atomic_store_n(&gState.viJar, MCNewJar(), __ATOMIC_RELAXED);
        gState.appJar = MCNewJar();
        MgErr err = (gState.viJar && gState.appJar) ? kMgErrNone : kMgErrMemFull;
        // Not yet shared: no lock ("Refnums of one start and of another").
        if (!err && gNextJarGeneration) (*gState.viJar)->genCounter = gNextJarGeneration;
        if (!err && gNextAppJarGeneration) (*gState.appJar)->genCounter = gNextAppJarGeneration;
        if (!err) err = ObjRefJarInit();
        // gVIRefMutex and the list lock are both the jar's lock (locking notes 1, 2).
        if (!err) gState.listLock = gState.viRefMutex = MCJarMutex(gState.viJar);
        // The thread that starts the VI Server runs the open and close nodes
        // (the user-interface thread): the lock favours it, so that its rounds
        // take no locked instruction while no other thread wants the lock.
        // Where the bias is not to be had it stays an ordinary lock.
        if (!err) ThMutexFavour(gState.viRefMutex);
        // The lock of this application's asynchronous calls is made once and
        // kept: their completions and kills on execution threads take it
        // without entering the VI Server, so no stop may free it under them.
        if (!err && !gThisApp.mAsyncLock) err = ThMutexCreate(&gThisApp.mAsyncLock, "ThisAppAsyncRefList");
        if (!err) {
            gState.perVI = new (std::nothrow) std::unordered_map<VIRec*, VIServerVIState>();
            if (!gState.perVI) err = kMgErrMemFull;
        }
        gState.settings.viCalls = ReadBoolToken(183);
        gState.settings.viPropsMethods = ReadBoolToken(184);
        gState.settings.appPropsMethods = ReadBoolToken(185);
        gState.settings.objPropsMethods = false;
        gState.inited = true;
        gState.thisAppEnabled = err == kMgErrNone;
        if (!err) gAnswersVIObjects.store(true);
        if (!err) {
            // A slot's last hold names a refnum of an earlier jar: the new
            // jar may hand the same number to another record.
            do
                ++gLastJarSerial;
            while (gLastJarSerial == 0 || gLastJarSerial == kVIRefNoJar);
            __atomic_store_n(&gStopFreeing, false, __ATOMIC_RELAXED);
            gNativeCallsUnderWay = 0; // those of an earlier jar are no longer waited for
            __atomic_store_n(&gBarrierWorks, FastHoldsWork(), __ATOMIC_RELAXED);
            // The jar lock's rounds on this thread go by the bias (JarRound).
            tJarLockSelf = reinterpret_cast<uintptr_t>(&tThMutexSelf);
            // Published last: an entry that reads it finds all of the above.
            __atomic_store_n(&gVIRefJarSerial, gLastJarSerial, __ATOMIC_RELEASE);
        }
        if (err) VIServerInit(false);
        return err;
    }
    gState.thisAppEnabled = false;
    gAnswersVIObjects.store(false);
    // From here on no call enters, but the finish of a native call while the
    // stop waits ("The stop").
    __atomic_store_n(&gStopAwaitsCalls, true, __ATOMIC_SEQ_CST);
    __atomic_store_n(&gVIRefJarSerial, 0, __ATOMIC_SEQ_CST);
    // Calls through references under way on other threads end before the
    // locks they end with go (a hold's end takes the reference lock or the
    // object-reference lock, a release asked meanwhile the list lock). One
    // that does not end in time keeps them: the jars, their locks and the
    // per-VI lists stay allocated (and the locks named) for it, while the
    // jars are no longer looked in.
    bool callsEnded = AwaitCallsOnOtherThreads();
    if (!callsEnded)
        DWarn("VIServerInit: a call through a reference on another thread outlasts the VI Server's stop; its locks "
              "and lists stay allocated");
    else if (OwnHoldOutlastsStop())
        callsEnded = false; // the hold's end takes the lock of its start (EndConvertedHold)
    // The object references left open go; one a call still holds, on this
    // thread too, keeps its start's jar for the call's end, as the jar of a
    // call that outlasted the stop is kept.
    bool objRefsHeld = false;
    QXObjRefStart* objStart = ObjRefJarDispose(&objRefsHeld);
    if (objRefsHeld) callsEnded = false;
    MCCookieJar viJar = gState.viJar;
    MCCookieJar appJar = gState.appJar;
    std::unordered_map<VIRec*, VIServerVIState>* perVI = nullptr;
    // The note of a jar kept for the calls still under way, with its lists
    // ("Refnums of one start and of another"), made by the start before its
    // jars: every start with a jar has one.
    KeptJar* const note = std::exchange(gState.keptNote, nullptr);
    KeptJar* kept = !callsEnded && viJar ? note : nullptr;
    if (kept) kept->jar = viJar;
    if (note && !kept) delete note;
    {
        ThMutexFastLock hold(gState.listLock);
        // A jar is kept, or its use ends, in one round of gKeptLock too
        // (JarAllocated).
        std::lock_guard<std::mutex> keptHold(gKeptLock);
        // Read in the round that ends the jar's use: no cookie is made in it
        // after this one.
        if (viJar) gNextJarGeneration = (*viJar)->genCounter;
        __atomic_store_n(&gState.viJar, nullptr, __ATOMIC_RELAXED);
        gState.appJar = nullptr;
        if (appJar) {
            ThMutexLock jarHold(MCJarMutex(appJar));
            gNextAppJarGeneration = (*appJar)->genCounter;
        }
        perVI = gState.perVI;
        gState.perVI = nullptr;
        gLastStateVI = kNoStateVI;
        gLastState = nullptr;
        // In the round that ends the jar's use: a late destroy that finds the
        // jar no longer in use under its lock finds the lists here.
        if (kept) {
            kept->perVI = perVI;
            kept->appJar = appJar;
            kept->objStart = objStart;
            kept->next.store(gKeptJars.load(std::memory_order_relaxed), std::memory_order_relaxed);
            gKeptJars.store(kept, std::memory_order_release);
        }
    }
    // Cleared once a kept jar is noted: a native call's finish that no
    // longer enters finds its record there (EndKeptNativeCall).
    __atomic_store_n(&gStopAwaitsCalls, false, __ATOMIC_RELEASE);
    if (callsEnded) {
        gState.listLock = gState.viRefMutex = nullptr; // go with the jar
        MCDisposeJar(viJar);
        MCDisposeJar(appJar);
        ObjRefJarFree(objStart);
        delete perVI;
        // No call of any start is under way on another thread, and none
        // begins: the kept starts that no native call names go too. Not
        // from inside a call of this thread's own.
        const FastHoldSlot* own = gVIRefThreadHoldSlot;
        if (!own || own->callDepth.load(std::memory_order_relaxed) == 0) RetireKeptStarts();
    }
    if (gThisApp.mAsyncLock) {
        ThMutexLock hold(gThisApp.mAsyncLock);
        gThisApp.mAsyncHead = nullptr;
    } else {
        gThisApp.mAsyncHead = nullptr;
    }
    gThisApp.mFlags = 0;
    QXSSpecifyViAccess(&gState.viAccess, nullptr);
    gState.viAccess = nullptr;
    gState.inited = false;
    return kMgErrNone;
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

namespace {
// The local application while the VI Server runs; null while it is stopped.
inline AppRefObj* ThisAppWhileEnabled() {
    return gState.thisAppEnabled ? &gThisApp : nullptr;
}
} // namespace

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

namespace {

// The front doors of this file take their holds by a call: the hold's
// steps in line (vref.h) would crowd out this file's own (the open's
// cookie, the jar lock), which the compiler then leaves out of line.
[[gnu::noinline]] VIRefHold FrontDoorHold(int32 refnum) {
    return VIRefHold(refnum);
}

} // namespace

void VIRefHold::Take(int32 refnum, bool evenClosing) {
    if (!evenClosing) {
        mRef = TryFastHold(refnum);
        if (mRef) {
            mSlot = gVIRefThreadHoldSlot;
            return;
        }
    }
    TakeCounted(refnum, evenClosing);
}

// Out of line: the in-line hold (vref.h) falls back to it, and Take calls it.
[[gnu::noinline]] void VIRefHold::TakeCounted(int32 refnum, bool evenClosing) {
    mRef = TryHold(refnum, evenClosing);
    if (mRef && !evenClosing) CountHold(mRef);
}

void VIRefHold::EndFastHold(VIRefHoldSlot* slot, VIRef* ref) {
    ::EndFastHold(slot, ref);
}

void VIRefHold::EndConverted(VIRefHoldSlot* slot, VIRef* ref) {
    EndConvertedHold(slot, ref);
}

void VIRefHold::Drop(VIRef* ref) {
    EndHold(ref);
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

// ---- Opening ----

namespace {

// NewVIRefWith's undo: a record that got no cookie (the start stopped, or no
// memory), or a cookie but no list entry.
[[gnu::noinline]] MgErr UndoNewVIRef(const ServerCall& call, VIRef* ref, MCCookie cookie, bool stopped) {
    if (!cookie) {
        // A holder of the record's earlier life may be ending its hold.
        if ((ref->holdWord.fetch_or(kHoldDead, std::memory_order_acq_rel) & kHoldCount) == 0) PoolGive(ref);
        return stopped ? kVIRefErrBadAppRef : kMgErrMemFull;
    }
    {
        // The cookie was live for a moment: a holder may have found it (H1).
        ThMutexFastLock hold(call.Lock());
        MarkDeadAndHold(ref);
        MCDisposeCookieHeld(call.Jar(), cookie, nullptr);
    }
    DropDeadHold(ref);
    return kMgErrMemFull;
}

// The new record of the entered start (call): listed in that start's jar and
// lists, or not at all once its stop has ended their use (an open that
// outlasted the stop answers as the stopped VI Server, kVIRefErrBadAppRef).
// kFaults: a test fault is pending (gFailStep), and each step asks whether
// it fails; without one the steps ask nothing.
// own: the open's options and marks for the record's flags, set with its
// other fields, before its refnum is live.
template <bool kFaults>
[[gnu::always_inline]] inline MgErr NewVIRefSteps(const ServerCall& call, VIRec* vi, bool leaving, uInt32 own,
                                                  VIRef** out) {
    *out = nullptr;
    const MCCookieJar jar = call.Jar();
    if (!jar) return kMgErrMemFull;
    // Not yet listed nor given a cookie: the record's fields are this open's
    // own, set in plain stores.
    VIRef* ref = (kFaults && FailAt(1))
                     ? nullptr
                     : PoolTake(VIRefFields{
                           .app = &gThisApp, .flags = (leaving ? kVIRefFlagLeavesVI : 0) | own, .vi = vi, .jar = jar});
    if (!ref) return kMgErrMemFull;
    // The cookie and the list entry in one round of the list lock, which is
    // the jar's (locking note 2).
    MCCookie cookie = 0;
    bool listed = false;
    bool stopped = false;
    {
        JarRound hold(call.Lock());
        if (!call.SameStart()) [[unlikely]]
            stopped = true;
        else if (kFaults && FailAt(2))
            cookie = 0;
        else if (gKeptJars.load(std::memory_order_relaxed)) [[unlikely]]
            cookie = NewCookiePassingKeptHeld(jar, ref);
        else
            cookie = MCNewCookieHeld(jar, &ref);
        if (cookie) {
            __atomic_store_n(&ref->cookie, int32(cookie), __ATOMIC_RELEASE); // read by TryHold without the lock
            VIServerVIState* st = (kFaults && FailAt(3)) ? nullptr : StateOf(vi, true);
            if (st) {
                try {
                    st->refs.push_back(ref->cookie);
                    listed = true;
                } catch (...) {
                }
            }
            // A leaving reference is counted in the round that lists it, so
            // that no release sees it listed and uncounted.
            if (listed && leaving) ++st->leavingRefs;
        }
    }
    if (!cookie || !listed) [[unlikely]]
        return UndoNewVIRef(call, ref, cookie, stopped);
    *out = ref;
    return kMgErrNone;
}

[[gnu::noinline]] MgErr NewVIRefWithFaults(const ServerCall& call, VIRec* vi, bool leaving, uInt32 own, VIRef** out) {
    return NewVIRefSteps<true>(call, vi, leaving, own, out);
}

[[gnu::always_inline]] inline MgErr NewVIRefWith(const ServerCall& call, VIRec* vi, bool leaving, VIRef** out,
                                                 uInt32 own = 0) {
    if (__atomic_load_n(&gFailStep, __ATOMIC_RELAXED)) [[unlikely]]
        return NewVIRefWithFaults(call, vi, leaving, own, out);
    return NewVIRefSteps<false>(call, vi, leaving, own, out);
}

// GetVIRefWith's steps for the rarer options: the this-VI reference, a
// type to check, a reservation. The record is listed and not yet handed
// out; on an error it is destroyed here.
[[gnu::noinline]] MgErr FinishVIRefOptions(const ServerCall& call, VIRec* vi, const void* typeTD, uInt32 options,
                                           VIRef* ref) {
    MgErr err = kMgErrNone;
    if (options & kVIRefOptThisVI) {
        ThMutexFastLock hold(call.Lock());
        if (VIServerVIState* st = call.SameStart() ? StateOf(vi, false) : nullptr) st->thisVIRef = ref->cookie;
    }
    if (typeTD) {
        err = VIRefExecCheckConPane(vi, typeTD) ? kVIRefErrTypeMismatch : kMgErrNone;
        if (!err) {
            QXFlagWordSet(&ref->flags, kVIRefFlagTyped);
            err = SetVIRefReservation(ref, kVIRefResCall);
        }
    } else if (options & (kVIRefOptReentrant | kVIRefOptReserve)) {
        err = SetVIRefReservation(ref, kVIRefResCall);
    }
    // else: a new record has no reservation, which is what was asked.
    // Undo: the destroy removes the cookie, the list entry and the this-VI mark.
    if (err) ThisApp_DestroyVIRef(ref);
    return err;
}

// The this-VI reference the VI has already, asked for again.
[[gnu::noinline]] MgErr ExistingThisVIRef(int32 existing, VIRef** out) {
    DPrintf("GetVIRefCommon: request for vi->thisVIRef??");
    *out = ResolveVIRef(existing);
    return *out ? kMgErrNone : kMgErrGeneric;
}

// typeChecked: the caller found vi by a look-up that answers referenceable
// VIs only (FindReferenceableVI's), so its type is not read again.
[[gnu::always_inline]] inline MgErr GetVIRefWith(VIRec* vi, const void* typeTD, uInt32 options, bool leaving,
                                                 VIRef** out, OpeningMark* opening = nullptr,
                                                 bool typeChecked = false) {
    *out = nullptr;
    if (!typeChecked && (!vi || !IsReferenceableType(vi->viType))) return kVIRefErrBadVIType;
    if ((options & kVIRefOptReentrant) && !IsReentrant(vi)) return kVIRefErrNotReentrant;
    // The open's steps look in the jar and the lists from here to its end,
    // in the start the open began in: one that outlasted that start's stop
    // (a load, the host's download, a wait for the VI list) answers as the
    // stopped VI Server does, and leaves a later start alone. An open whose
    // mark is still on enters with it: the mark stays, naming nothing, once
    // the reference is listed, and ends with the open.
    ServerCall call(opening && opening->Entered() ? ServerCall::kOnEntry : ServerCall::kEnter);
    if (!call) return opening ? kVIRefErrBadAppRef : kMgErrMemFull;
    if (opening && __atomic_load_n(&gVIRefJarSerial, __ATOMIC_ACQUIRE) != opening->Start()) [[unlikely]]
        return kVIRefErrBadAppRef;
    if (options & kVIRefOptThisVI) [[unlikely]] {
        if (const int32 existing = VIThisVIRef(vi)) return ExistingThisVIRef(existing, out);
    }
    // The record's flags are set with its other fields, before its refnum
    // is live: whoever finds it listed finds them.
    uInt32 own = options & 0xFFFF;
    if (options & kVIRefOptThisVI) own |= kVIRefFlagIsThisVI;
    if (options & kVIRefOptOwned) own |= kVIRefFlagOwnedByVI;
    VIRef* ref = nullptr;
    MgErr err = NewVIRefWith(call, vi, leaving, &ref, own);
    // Listed: the VI's disposal takes it from here.
    if (opening) call.Marked() ? opening->End() : opening->Settle();
    if (err) return err;
    if (typeTD || (options & (kVIRefOptThisVI | kVIRefOptReentrant | kVIRefOptReserve))) [[unlikely]] {
        if ((err = FinishVIRefOptions(call, vi, typeTD, options, ref))) return err;
    }
    *out = ref;
    return kMgErrNone;
}

} // namespace

MgErr NewVIRef(VIRec* vi, VIRef** out) {
    ServerCall call;
    if (!call) {
        *out = nullptr;
        return kMgErrMemFull;
    }
    return NewVIRefWith(call, vi, false, out);
}

MgErr GetVIRefCommon(VIRec* vi, const void* typeTD, uInt32 options, VIRef** out) {
    return GetVIRefWith(vi, typeTD, options, false, out);
}

MgErr GetVIRefLeavingVI(VIRec* vi, VIRef** out) {
    return GetVIRefWith(vi, nullptr, 0, true, out);
}

namespace {
// FindReferenceableVI (below) for a name other than the one found last.
[[gnu::noinline]] MgErr FindReferenceableVIOnList(ConstPStr name, VIRec** out) {
    QXVIListHold hold;
    VIRec* vi = FindVIOnList(name);
    *out = vi && IsReferenceableType(vi->viType) ? vi : nullptr;
    return vi && !*out ? kVIRefErrBadVIType : kMgErrNone;
}

// The VI of the name, or null; a proxy VI (which other threads make and free)
// is refused with 1035 while the list's hold keeps it in memory.
inline MgErr FindReferenceableVI(ConstPStr name, VIRec** out) {
    // The VI found last is never a proxy VI, which another thread could free
    // before its type is read; any other is looked up and checked under the
    // list's hold.
    VIRec* vi = FindVIOnListRemembered(name);
    if (!vi) return FindReferenceableVIOnList(name, out);
    *out = IsReferenceableType(vi->viType) ? vi : nullptr;
    return *out ? kMgErrNone : kVIRefErrBadVIType;
}
} // namespace

namespace {
// The open by name of a VI in memory of the local application; find(&vi)
// looks the VI up (FindReferenceableVI's answers) once the open's mark is on.
template <class Find>
[[gnu::always_inline]] inline MgErr OpenLocalByName(const AppRefObj* app, Find find, const void* typeTD, uInt32 options,
                                                    VIRef** out) {
    *out = nullptr;
    OpeningMark opening;
    if (!opening) return OpeningMark::Refusal();
    VIRec* vi = nullptr;
    if (MgErr err = find(&vi)) return err;
    if (!vi) return kVIRefErrNotInMemory;
    if (IsRemote(options, app) && !RemoteOpenAllowed(VIName(vi), vi->path)) return kVIRefErrRemoteRefused;
    if (!(options & kVIRefOptSkipFlagB) && (QXFlagsB(vi) & kVIFlag2Template)) return kVIRefErrTemplate;
    // The VI was in memory before this open: whoever loaded it (a start-up
    // launch, the host, another reference) decides when it goes.
    return GetVIRefWith(vi, typeTD, options, true, out, &opening, true);
}
} // namespace

// Inline where the front door calls it.
[[gnu::always_inline]] inline MgErr ThisAppObject::OpenVIRefByName(ConstPStr name, const void* typeTD, uInt32 options,
                                                                   ConstPStr, VIRef** out, PStr, AsyncRef**) {
    return OpenLocalByName(
        this, [name](VIRec** vi) { return FindReferenceableVI(name, vi); }, typeTD, options, out);
}

MgErr ThisAppObject::OpenVIRefByPath(Path path, const void* typeTD, uInt32 options, ConstPStr, VIRef** out, PStr,
                                     AsyncRef**) {
    *out = nullptr;
    uChar name[256] = {0};
    MgErr err = FNamePtr(path, name);
    if (err) return err;
    const VIServerSeams& seams = gVIServerSeams.Now();
    OpeningMark opening;
    if (!opening) return OpeningMark::Refusal();
    VIRec* vi = nullptr;
    if ((err = FindReferenceableVI(name, &vi))) return err;
    // A load (or the host's download) may take long: an open that makes
    // the VI itself carries no mark.
    if (!vi) opening.End();
    // A VI already in memory is left as this open found it at the release;
    // one this open loads (or has the host download) is closed with it.
    const bool wasInMemory = vi != nullptr;
    if (IsRemote(options, this) && !(vi ? RemoteOpenAllowed(VIName(vi), vi->path) : RemoteOpenAllowed(name, path)))
        return kVIRefErrRemoteRefused;
    bool loadedHere = false;
    MgErr result = kMgErrNone;
    if (!vi) {
        if (IsVIFile(path)) {
            result = LoadVIOfPath(path, options, &vi);
            loadedHere = vi != nullptr;
        } else if (FileExists(path)) {
            result = kVIRefErrNotAVI;
        }
        if (!vi && seams.hostConnected()) {
            seams.hostRequestDownload(path, name, int32(options));
            if ((err = FindReferenceableVI(name, &vi))) return err;
        }
    }
    if (!vi) return result ? result : kMgErrNotFound;
    if (!(options & kVIRefOptSkipFlagB) && (QXFlagsB(vi) & kVIFlag2Template)) err = kVIRefErrTemplate;
    if (!err) err = GetVIRefWith(vi, typeTD, options, wasInMemory, out, &opening);
    if (err && loadedHere) PostCloseVI(vi);
    return err;
}

// ---- Front doors ----

// Flattened: the steps of the local application's open, its round of the
// jar's lock too, run in line (the rarer ones are calls of their own).
[[gnu::flatten]] MgErr OpenVIRefByName(int32 appRefnum, ConstPStr name, const void* typeTD, uInt32 options,
                                       ConstPStr password, int32* refnum, PStr errText, AsyncRef** pending) {
    if (refnum) *refnum = 0;
    if (pending) *pending = nullptr;
    if (!name || !name[0]) return kMgErrArg;
    // Most opens are the local application's: its refnum resolves here.
    AppRefObj* app = appRefnum == kThisAppRefnum ? ThisAppWhileEnabled() : ResolveQXAppRef(appRefnum);
    if (!app) return kVIRefErrBadAppRef;
    VIRef* ref = nullptr;
    // The local application's open is called directly: most opens are its.
    MgErr err = app == &gThisApp
                    ? gThisApp.ThisAppObject::OpenVIRefByName(name, typeTD, options, password, &ref, errText, pending)
                    : app->OpenVIRefByName(name, typeTD, options, password, &ref, errText, pending);
    // A pending open (a remote application) has made its local reference already.
    if ((!err || err == kVIRefErrPending) && ref && refnum) *refnum = ref->cookie;
    return err;
}

namespace {
// A long string's name as a short string (its first 255 bytes).
void ShortNameOf(const LStr* s, uChar out[256]) {
    const int32 n = s ? std::clamp<int32>(s->cnt, 0, 255) : 0;
    out[0] = uChar(n);
    if (n) std::memcpy(out + 1, s->str, size_t(n));
}

[[gnu::noinline]] MgErr OpenVIRefByShortCopy(int32 appRefnum, const LStr* name, const void* typeTD, uInt32 options,
                                             ConstPStr password, int32* refnum, PStr errText, AsyncRef** pending) {
    uChar shortName[256];
    ShortNameOf(name, shortName);
    return OpenVIRefByName(appRefnum, shortName, typeTD, options, password, refnum, errText, pending);
}
} // namespace

// The local application's open answers from the VI found last without a
// short copy of the name when the spelling is the same; any other open
// makes the copy and goes as OpenVIRefByName.
[[gnu::flatten]] MgErr OpenVIRefByLStr(int32 appRefnum, LStrHandle name, const void* typeTD, uInt32 options,
                                       ConstPStr password, int32* refnum, PStr errText, AsyncRef** pending) {
    const LStr* s = name ? *name : nullptr;
    if (appRefnum != kThisAppRefnum || !s || s->cnt <= 0 || ThisAppWhileEnabled() != &gThisApp)
        return OpenVIRefByShortCopy(appRefnum, s, typeTD, options, password, refnum, errText, pending);
    if (pending) *pending = nullptr;
    VIRef* ref = nullptr;
    const MgErr err = OpenLocalByName(
        &gThisApp,
        [s](VIRec** vi) {
            if (VIRec* found = FindVIOnListRememberedLStr(s)) {
                // As FindReferenceableVI: the VI found last is never a proxy VI.
                *vi = IsReferenceableType(found->viType) ? found : nullptr;
                return *vi ? kMgErrNone : kVIRefErrBadVIType;
            }
            uChar shortName[256];
            ShortNameOf(s, shortName);
            return FindReferenceableVI(shortName, vi);
        },
        typeTD, options, &ref);
    // The refnum (0 on an error) written once, as the open ends.
    if (refnum) *refnum = !err && ref ? ref->cookie : 0;
    return err;
}

MgErr OpenVIRefByPath(int32 appRefnum, Path path, const void* typeTD, uInt32 options, ConstPStr password, int32* refnum,
                      PStr errText, AsyncRef** pending) {
    if (refnum) *refnum = 0;
    if (pending) *pending = nullptr;
    AppRefObj* app = ResolveQXAppRef(appRefnum);
    if (!app) return kVIRefErrBadAppRef;
    VIRef* ref = nullptr;
    MgErr err = app->OpenVIRefByPath(path, typeTD, options, password, &ref, errText, pending);
    if ((!err || err == kVIRefErrPending) && ref && refnum) *refnum = ref->cookie;
    return err;
}

namespace {

// The release; clearFlags leave the record's flags in the round that looks
// it up, before anything else is decided. jar: the start whose refnum it is
// (its jar serial), 0 for the one running. In line in the close node's
// release; a call of its own for the others (ReleaseWithCall).
[[gnu::always_inline]] inline MgErr ReleaseWith(int32 refnum, uInt32 clearFlags, uInt32 jar) {
    VIRef* ref = nullptr;
    bool resetCall = false;
    bool destroyHere = false;
    bool cookieGone = false;
    bool quick = false;
    Unlisted unlisted;
    ServerCall call;
    if (!call) return kVIRefErrBadVIRef;
    CallMark mark;
    {
        JarRound hold(call.Lock());
        // While entered, the serial is the running start's or 0; under its
        // lock, a start named is the one whose jar is looked in. An entry
        // that outlasted its start's stop finds nothing of a later start.
        if (!call.SameStart()) return kVIRefErrBadVIRef;
        if (jar && __atomic_load_n(&gVIRefJarSerial, __ATOMIC_ACQUIRE) != jar) return kVIRefErrBadVIRef;
        void* slot = nullptr;
        ref = LiveVIRef(refnum, &slot);
        if (!ref) return kVIRefErrBadVIRef;
        // A remote application's reference released off the main thread:
        // its destroy sends the server its release, changes the
        // application's reference count and may close its connection, all
        // of which change on the main thread only. The release is made
        // there, whole.
        if (ref->app != &gThisApp && OffTheMainThread()) [[unlikely]]
            return PostRelease(ref, refnum, clearFlags);
        QXFlagWordClear(&ref->flags, clearFlags);
        uInt32 w = ref->holdWord.load(std::memory_order_acquire);
        uInt32 next = 0;
        bool deferred = false;
        do {
            if ((w & (kHoldFast | kHoldNoFast)) == kHoldFast && !(ref->flags & kVIRefKeptWithVI)) { // H5
                EndFastHolds(ref);
                w = ref->holdWord.load(std::memory_order_acquire);
            }
            if (w & (kHoldClosing | kHoldDead)) return kVIRefErrBadVIRef; // another release came first
            if (ref->flags & kVIRefKeptWithVI) return kMgErrNone;
            resetCall = destroyHere = false;
            // With calls in progress the last VIRefFinishNativeCall sends the
            // destroy; with front-door calls the last of them (H2). Holders
            // end under this lock once the record is closing.
            deferred = ref->nativeCalls || (w & kHoldCount) > 0;
            if (deferred) {
                // A remote client's call in progress is reset (its end answers
                // the waiter), with a hold over the reset.
                const auto* px = static_cast<const ProxyCallerAsyncRef*>(ref->pxAsync);
                resetCall = px && px->stag == kPxCallRunning;
                next = (w | kHoldClosing) + (resetCall ? 1 : 0);
            } else if (ref->app == &gThisApp) {
                // Nothing holds it: the destroy starts in this round and owns
                // the record, which takes no hold once dead.
                next = w | kHoldClosing | kHoldDead;
                destroyHere = true;
            } else {
                next = (w | kHoldClosing) + 1; // held over the application's destroy
            }
        } while (!ref->holdWord.compare_exchange_weak(w, next, std::memory_order_acq_rel, std::memory_order_acquire));
        if (destroyHere) {
            // The word just taken shows no holder and no native call runs, and
            // the dead mark refuses new holds: every other change of the
            // record's flags is made under this lock or by a holder, so none
            // can come now, and a plain store does.
            const uInt32 flags = QXFlagWord(&ref->flags) | kVIRefFlagClosing | kVIRefFlagDestroying;
            __atomic_store_n(&ref->flags, flags, __ATOMIC_RELAXED);
            // Without a reservation there is nothing to undo before the cookie
            // goes, so it goes in this round, with the list entry.
            if (ref->reservation == kVIRefResNone) {
                // The cookie is the refnum, its slot found live in this round.
                MCDisposeLiveCookieHeld(gState.viJar, MCCookie(refnum), slot);
                unlisted.found = RemoveFromVIListHeld(ref->vi, ref->cookie, flags, &unlisted.left, &unlisted.keepVI);
                cookieGone = true;
                // Nothing else to undo: no reservation, no mark on the VI to
                // revisit, and other references keep the VI.
                quick = unlisted.found && unlisted.left > 0 && !(flags & (kVIRefFlagChangedVI | kVIRefFlagFPAttached));
            }
        } else {
            QXFlagWordSet(&ref->flags, kVIRefFlagClosing);
            if (deferred && !resetCall) return kMgErrNone;
        }
        // Whatever else follows reads the VI: marked in the round that marks
        // the record dead or closing (H6).
        if (!quick) mark.Set(ref);
    }
    if (quick) {
        PoolGive(ref);
        return kMgErrNone;
    }
    if (destroyHere) return DestroyMarked(ref, true, cookieGone ? &unlisted : nullptr);
    if (resetCall) {
        VIRefExecResetDS(ref->vi, ref->pxDS);
        UnholdRef(ref, true);
        return kMgErrNone;
    }
    const MgErr err = ref->app->DestroyVIRef(ref);
    UnholdRef(ref, false);
    return err;
}

} // namespace

namespace {
[[gnu::noinline]] MgErr ReleaseWithCall(int32 refnum, uInt32 jar) {
    return ReleaseWith(refnum, 0, jar);
}

void PostedRelease(int32 refnum, int32 jar, int32 clearFlags, int32) {
    ReleaseWith(refnum, uInt32(clearFlags), uInt32(jar));
}
} // namespace

MgErr ReleaseVIRef(int32 refnum) {
    return ReleaseWithCall(refnum, 0);
}

MgErr ReleaseVIRefOf(int32 refnum, uInt32 jar) {
    return jar ? ReleaseWithCall(refnum, jar) : kVIRefErrBadVIRef;
}

MgErr ReleaseVIRefClearingAutoDispose(int32 refnum) {
    return ReleaseWith(refnum, kVIRefFlagAutoDispose, 0);
}

MgErr VIRefAttrVector(int32 refnum, int32 count, QXAttrEntry* vec, uInt32 options, MgErr* err, AsyncRef** pending,
                      PStr errText, int32* failIndex, int32 classId) {
    if (pending) *pending = nullptr;
    VIRefHold ref = FrontDoorHold(refnum);
    if (!ref) return kVIRefErrBadVIRef;
    if (IsRemote(options, ref->app) && !VIServerGetSettings().viPropsMethods) {
        DPrintf("A remote app tried to do a forbidden VI attrVector!!");
        return kVIRefErrRemoteRefused;
    }
    return ref->app->VIAttrVector(ref.get(), count, vec, options, err, failIndex, errText, classId, pending);
}

namespace {

MgErr OneProperty(int32 refnum, int32 propId, void* data, uInt32 options, PStr errText, bool set) {
    VIRefHold ref = FrontDoorHold(refnum);
    if (!ref) return kVIRefErrBadVIRef;
    if (IsRemote(options, ref->app) && (!VIServerGetSettings().viPropsMethods ||
                                        PropertyHasFlag(kQXClassVI, propId, nullptr, kQXMemberRemoteForbidden))) {
        DPrintf("A remote app tried to %s a VI property (which is forbidden)!!", set ? "set" : "get");
        return kVIRefErrRemoteRefused;
    }
    QXAttrEntry e = {set ? 0u : 1u, propId, nullptr, 0, data};
    MgErr entryErr = kMgErrNone;
    int32 failIndex = 0;
    MgErr err = ref->app->VIAttrVector(ref.get(), 1, &e, options, &entryErr, &failIndex, errText, kQXClassVI, nullptr);
    return err ? err : entryErr;
}

} // namespace

MgErr VIRefSetProperty(int32 refnum, int32 propId, void* data, uInt32 options, PStr errText) {
    return OneProperty(refnum, propId, data, options, errText, true);
}

MgErr VIRefGetProperty(int32 refnum, int32 propId, void* data, uInt32 options, PStr errText) {
    return OneProperty(refnum, propId, data, options, errText, false);
}

MgErr AppRefAttrVector(int32 appRefnum, int32 count, QXAttrEntry* vec, uInt32 options, MgErr* err, AsyncRef** pending,
                       PStr errText, int32* failIndex) {
    if (pending) *pending = nullptr;
    ServerCall call;
    AppRefObj* app = call ? ResolveQXAppRef(appRefnum) : nullptr;
    if (!app) return kVIRefErrBadAppRef;
    if (IsRemote(options, app) && !VIServerGetSettings().appPropsMethods) {
        DPrintf("A remote app tried to do a forbidden app attrVector!!");
        return kVIRefErrRemoteRefused;
    }
    return app->AppAttrVector(count, vec, options, err, pending, errText, failIndex);
}

MgErr VIRefDoMethod(int32 refnum, int32 methodId, int32 count, QXAttrEntry* vec, uInt32 options, PStr errText,
                    AsyncRef** pending) {
    if (pending) *pending = nullptr;
    VIRefHold ref = FrontDoorHold(refnum);
    if (!ref) return kVIRefErrBadVIRef;
    if (IsRemote(options, ref->app)) {
        const VIServerSettings s = VIServerGetSettings();
        const bool allowed = methodId == 1003 ? s.viCalls : s.viPropsMethods;
        if (!allowed || MethodHasFlag(kQXClassVI, methodId, kQXMemberRemoteForbidden)) {
            DPrintf("A remote app tried to do a forbidden call!!");
            return kVIRefErrRemoteRefused;
        }
    }
    return ref->app->VIDoMethod(ref.get(), methodId, count, vec, errText, pending);
}

MgErr AppRefDoMethod(int32 appRefnum, int32 methodId, int32 count, QXAttrEntry* vec, uInt32 options, PStr errText,
                     AsyncRef** pending) {
    if (pending) *pending = nullptr;
    ServerCall call;
    AppRefObj* app = call ? ResolveQXAppRef(appRefnum) : nullptr;
    if (!app) return kVIRefErrBadAppRef;
    if (IsRemote(options, app) && (!VIServerGetSettings().appPropsMethods ||
                                   MethodHasFlag(kQXClassApplication, methodId, kQXMemberRemoteForbidden))) {
        DPrintf("A remote app tried to do an app method (which is forbidden!!)");
        return kVIRefErrRemoteRefused;
    }
    return app->AppDoMethod(methodId, count, vec, errText, pending);
}

MgErr ReleaseAppRef(int32 appRefnum) {
    ServerCall call;
    AppRefObj* app = call ? ResolveQXAppRef(appRefnum) : nullptr;
    return app ? app->ReleaseAppRefnum(appRefnum) : kMgErrArg;
}

// ---- Reservations ----

MgErr SetVIRefReservation(VIRef* ref, int32 state) {
    if (!ref) return kMgErrArg;
    ServerCall call;
    if (!call) return kVIRefErrBadVIRef;
    if (ref->reservation == state) return kMgErrNone;
    MgErr err = VIRefDisposeParallelDS(ref);
    if (err) return err;
    switch (state) {
    case kVIRefResNone:
        ref->reservation = state;
        return kMgErrNone;
    case kVIRefResEdit:
        return kVIRefErrReservation; // editing reservations are not granted on this target
    case kVIRefResCall:
        return VIRefReserveForCall(ref); // stores the state when made
    default:
        DWarn("bogus res");
        return kMgErrArg;
    }
}

namespace {

// The call reservations being made: the VI, the reference making it and the
// jar of its start, from its check against the VI's other references to the
// store of its state. The check, the claim and the store are each one round
// of gVIRefMutex (the lock of the reference's start), so two references of
// one VI never both pass the check; the list itself, which a claim of an
// earlier start may still be ending in, has its own lock, taken inside.
struct CallClaim {
    VIRec* vi;
    int32 cookie;
    MCCookieJar jar;
    bool operator==(const CallClaim&) const = default;
};
std::vector<CallClaim> gCallClaims;
std::mutex gCallClaimsLock;

// Another reference of the VI (not the VI's current one) holds the call
// reservation or is taking it; else this reference claims it. The lock of
// the running start held, which is the reference's.
bool ClaimCallHeld(VIRef* ref) {
    VIRec* vi = ref->vi;
    const int32 cur = VICurrentRef(vi);
    std::lock_guard<std::mutex> claims(gCallClaimsLock);
    for (const auto& c : gCallClaims)
        if (c.vi == vi && c.jar == ref->jar && c.cookie != ref->cookie && c.cookie != cur) return false;
    if (const VIServerVIState* st = StateOf(vi, false))
        for (int32 other : st->refs) {
            if (other == ref->cookie || other == cur) continue;
            // Records found live under the lock stay allocated while it is held.
            const VIRef* o = LiveVIRef(other);
            if (o && o->reservation == kVIRefResCall) return false;
        }
    try {
        gCallClaims.push_back({vi, ref->cookie, ref->jar});
    } catch (...) {
        return false;
    }
    return true;
}

// Claims the call reservation for ref in its own start (call entered):
// kVIRefErrReservedElsewhere when another reference has it, kVIRefErrBadVIRef
// once that start's stop has ended the use of its jar and lists.
MgErr ClaimCall(const ServerCall& call, VIRef* ref) {
    ThMutexFastLock hold(call.Lock());
    if (!call.SameStart() || ref->jar != call.Jar()) return kVIRefErrBadVIRef;
    return ClaimCallHeld(ref) ? kMgErrNone : kVIRefErrReservedElsewhere;
}

// Ends the claim: the reservation stored when made, the claim dropped.
void EndCallClaim(VIRef* ref, bool made) {
    ThMutexFastLock hold(StartLockOf(ref));
    if (made) ref->reservation = kVIRefResCall;
    std::lock_guard<std::mutex> claims(gCallClaimsLock);
    auto it = std::find(gCallClaims.begin(), gCallClaims.end(), CallClaim{ref->vi, ref->cookie, ref->jar});
    if (it != gCallClaims.end()) gCallClaims.erase(it);
}

MgErr ReserveForCallClaimed(VIRef* ref);

} // namespace

MgErr VIRefReserveForCall(VIRef* ref) {
    if (ref->vi->viType != kVITypeVI) return kVIRefErrBadVIType;
    ServerCall call;
    if (!call) return kVIRefErrBadVIRef;
    if (MgErr err = ClaimCall(call, ref)) return err;
    const MgErr err = ReserveForCallClaimed(ref);
    EndCallClaim(ref, err == kMgErrNone);
    return err;
}

MgErr VIRefClaimCall(VIRef* ref) {
    if (!ref || !ref->vi) return kMgErrArg;
    ServerCall call;
    if (!call) return kVIRefErrBadVIRef;
    if (MgErr err = ClaimCall(call, ref)) return err;
    EndCallClaim(ref, true);
    return kMgErrNone;
}

namespace {

MgErr ReserveForCallClaimed(VIRef* ref) {
    VIRec* vi = ref->vi;
    if (vi->execFlags & kExecFlagsNoCall) return kVIRefErrBusy;
    if (ExecState(vi) == kVIStateBad) return kVIRefErrNotRunnable;
    if (ExecState(vi) == kVIStateRunning && !IsReentrant(vi)) return kVIRefErrBusy;
    UHandle ds = nullptr;
    MgErr err = kMgErrNone;
    if (ref->flags & kVIRefFlagClone) {
        if (IsReentrant(vi)) {
            err = VIRefExecNewCloneDS(vi, &ds);
            if (err) return err;
        } else {
            ds = vi->mainDS;
        }
        ref->cloneDS = ds;
    } else {
        err = VIRefExecPxCallerNew(vi, &ref->pxClient, &ref->pxDS);
        if (!err) {
            ref->pxAsync = new (std::nothrow) ProxyCallerAsyncRef(
                ref->app, ref->cookie, __atomic_load_n(&gVIRefJarSerial, __ATOMIC_ACQUIRE), ref->pxDS);
            if (!ref->pxAsync) err = kMgErrMemFull;
        }
        if (err) {
            if (ref->pxClient || ref->pxDS) VIRefExecPxCallerDispose(ref->pxClient, ref->pxDS);
            ref->pxClient = nullptr;
            ref->pxDS = nullptr;
            return err;
        }
        ds = ref->pxDS;
    }
    err = VIRefExecReserveDS(vi, ds);
    if (err) {
        if (ref->flags & kVIRefFlagClone) {
            if (IsReentrant(vi)) VIRefExecDisposeCloneDS(vi, ds);
            ref->cloneDS = nullptr;
        } else {
            AsyncRefRelease(ref->pxAsync);
            ref->pxAsync = nullptr;
            VIRefExecPxCallerDispose(ref->pxClient, ref->pxDS);
            ref->pxClient = nullptr;
            ref->pxDS = nullptr;
        }
    }
    return err;
}

} // namespace

MgErr VIRefDisposeParallelDS(VIRef* ref) {
    switch (ref->reservation) {
    case kVIRefResNone:
        return kMgErrNone;
    case kVIRefResEdit:
        ref->reservation = kVIRefResNone;
        return kMgErrNone;
    case kVIRefResCall:
        break;
    default:
        DWarn("bogus reservation state");
        return kMgErrArg;
    }
    ServerCall call;
    if (!call) return kVIRefErrBadVIRef;
    {
        ThMutexFastLock hold(StartLockOf(ref));
        if (ref->nativeCalls) return kVIRefErrReservation;
        ref->reservation = kVIRefResNone;
    }
    VIRec* vi = ref->vi;
    if (ref->flags & kVIRefFlagClone) {
        UHandle ds = ref->cloneDS;
        ref->cloneDS = nullptr;
        if (IsReentrant(vi)) {
            if (VIRefRunActive(ref)) VIRefExecResetDS(vi, ds);
            VIRefExecUnreserveDS(vi, ds);
            DPrintf("DisposeParallelDS: \"%p\"", VIName(vi));
            VIRefExecDisposeCloneDS(vi, ds);
        } else {
            VIRefExecUnreserveDS(vi, ds);
        }
    } else {
        // A call still in progress ends as reset before its record goes: its
        // waiter (a remote client's call request) is answered and freed.
        if (auto* px = static_cast<ProxyCallerAsyncRef*>(ref->pxAsync); px && px->stag == kPxCallRunning)
            px->StartCall(kPxCallAborted, kMgErrNone, nullptr);
        AsyncRefRelease(ref->pxAsync);
        ref->pxAsync = nullptr;
        if (VIRefRunActive(ref)) VIRefExecResetDS(vi, ref->pxDS);
        VIRefExecUnreserveDS(vi, ref->pxDS);
        VIRefExecRunCleanups(vi, ref->pxDS);
        VIRefExecPxCallerDispose(ref->pxClient, ref->pxDS);
        ref->pxClient = nullptr;
        ref->pxDS = nullptr;
    }
    return kMgErrNone;
}

MgErr VIRefGetVIParamTable(int32 refnum, void** paramTable, UHandle* pxDS, bool noStart) {
    if (paramTable) *paramTable = nullptr;
    if (pxDS) *pxDS = nullptr;
    ClosingHold ref(refnum);
    if (!ref) return kVIRefErrBadVIRef;
    if (ref->app != &gThisApp) return kMgErrArg;
    if (ref->reservation != kVIRefResCall) return kVIRefErrReservation;
    if (ref->flags & kVIRefFlagClone) return kMgErrArg;
    if (!noStart) {
        if (!ref->pxClient || !ref->pxDS) {
            DWarn("VIRefGetVIParamTable: pxCaller not set up");
            return kMgErrGeneric;
        }
        if (!ref->pxAsync) {
            DWarn("Async Ref was NULL");
            return kMgErrGeneric;
        }
        static_cast<ProxyCallerAsyncRef*>(ref->pxAsync)->StartCall(kPxCallIdle, kMgErrNone, nullptr);
    }
    uChar* entries = nullptr;
    int32 count = 0;
    if (paramTable) *paramTable = VIRefExecPxCallerParamTable(ref->pxDS, &entries, &count);
    if (pxDS) *pxDS = ref->pxDS;
    return kMgErrNone;
}

MgErr VIRefStartProxyCall(int32 refnum, AsyncRef** out) {
    if (out) *out = nullptr;
    VIRefHold ref = FrontDoorHold(refnum);
    if (!ref) return kVIRefErrBadVIRef;
    if (ref->app != &gThisApp) return kMgErrArg;
    if (ref->reservation != kVIRefResCall) return kVIRefErrReservation;
    if ((ref->flags & kVIRefFlagClone) || !ref->pxAsync) return kMgErrArg;
    auto* px = static_cast<ProxyCallerAsyncRef*>(ref->pxAsync);
    MgErr err = px->StartCall(kPxCallRunning, kMgErrNone, nullptr);
    if (!err && out) *out = px;
    return err;
}

UHandle VIRefFPHeap(int32 refnum) {
    ClosingHold ref(refnum);
    return ref && ref->vi ? ref->vi->fpHeap : nullptr;
}

bool VIServerBusy() {
    int32 n = 0;
    if (ServerCall call; call && gState.viJar) MCJarSize(gState.viJar, &n);
    return n > 0 || gVIServerSeams.Now().tcpConnectionCount() > 0;
}

MgErr VIServerStopTCP() {
    return gVIServerSeams.Now().tcpStop();
}

void VIServerTraceHook(int32, int32) {}

MgErr VIRefAttachFPData(VIRef* ref) {
    if (!ref || !ref->vi) return kMgErrArg;
    // Marked and tested in one step: of two calls at once, one attaches.
    if (QXFlagWordSet(&ref->flags, kVIRefFlagFPAttached) & kVIRefFlagFPAttached) return kMgErrNone;
    QXFlagWordSet(&ref->vi->viFlags3, kVIFlag3WantsUpdates);
    // The VI's front-panel data attaches to the reference's data space; a
    // panel the data space shows already (the host's, a remote panel
    // server's) stays. A reentrant reference's clone shows its panel itself.
    QXDataSpaceHeader* ds = DSHeader(VIRefDataSpace(ref));
    if (ds && !DSFrontPanel(ds)) SetDSFrontPanel(ds, ref->vi->fpHeap, (ref->flags & kVIRefOptReentrant) != 0);
    return kMgErrNone;
}

// ---- Destroy ----

MgErr ThisApp_DestroyVIRef(VIRef* ref) {
    if (!ref) return kMgErrArg;
    ServerCall call;
    if (!call) return kVIRefErrBadVIRef;
    CallMark mark(ref); // before the record is marked dead (H6)
    {
        // The destroy holds the record while it runs (H1); the dead mark is
        // set under the lock of the record's own start.
        ThMutexFastLock hold(StartLockOf(ref));
        if (ref->holdWord.load(std::memory_order_acquire) & kHoldDead) return kMgErrNone;
        MarkDeadAndHold(ref);
    }
    return DestroyMarked(ref);
}

namespace {

MgErr DestroyMarked(VIRef* ref, bool owned, const Unlisted* unlisted) {
    VIRefDisposeParallelDS(ref); // errors ignored
    VIRec* vi = ref->vi;
    // Each step works on the record's own start: its jar, that jar's lock
    // and its lists. A destroy that outlasts the stop of its start (one
    // that timed out) ends there, whatever start runs by then, and leaves
    // the VI to the start that runs ("Refnums of one start and of another").
    const MCCookieJar jar = ref->jar;
    int32 left = 0;
    bool keepVI = false;
    bool found = false;
    bool running = true;
    // What the rest needs of the record is read while it is held: the
    // destroy's hold goes in the same round as the cookie.
    const uInt32 flags = ref->flags;
    if (unlisted) {
        found = unlisted->found;
        left = unlisted->left;
        keepVI = unlisted->keepVI;
    } else {
        // Completions on execution threads resolve and touch records under
        // the lock of their start: once the cookie is gone under it, none can
        // reach this one.
        ThMutexFastLock hold(StartLockOf(ref));
        found = RemoveFromStateHeld(StateOfStartHeld(jar, vi, &running), ref->cookie, flags, &left, &keepVI);
        // Native calls still under way (the VI goes) no longer keep the
        // stop: their finish finds no record. A record of a jar that a stop
        // kept was never counted in the start that runs now.
        if (MCDisposeCookieHeld(jar, MCCookie(ref->cookie), nullptr) == kMgErrNone && running)
            gNativeCallsUnderWay = std::max(0, gNativeCallsUnderWay - ref->nativeCalls);
    }
    if (!found)
        DPrintf("ThisApp_ReleaseRef: didn't find ref (0x%lx) in \"%p\"'s reflist!!", long(ref->cookie), VIName(vi));
    if (owned)
        PoolGive(ref);
    else
        DropDeadHold(ref); // the record is dead: UnholdRef without the release
    ref = nullptr;
    // The marks on the VI and its close are the running start's to decide
    // from its own references: a start that has stopped leaves them, as its
    // stop leaves its other records.
    if (!running) return kMgErrNone;
    if (flags & (kVIRefFlagChangedVI | kVIRefFlagFPAttached)) {
        bool changed = false;
        bool attached = false;
        int32 refs[256];
        const int32 n = ListSnapshotOfStart(jar, vi, refs, 256, &running);
        for (int32 i = 0; i < n; ++i) {
            ClosingHold other(refs[i]);
            if (!other) continue;
            changed = changed || (other->flags & kVIRefFlagChangedVI);
            attached = attached || (other->flags & kVIRefFlagFPAttached);
        }
        if (!running) return kMgErrNone;
        QXFlagsBClear(vi, kFlagB20000 | (changed ? 0 : kFlagBChanged));
        if (!attached) {
            QXFlagWordClear(&vi->viFlags3, kFlagCPanelAttached);
            // The front-panel data leaves the main data space, unless another
            // party's panel (the host's, a remote panel server's) is attached.
            QXDataSpaceHeader* main = DSHeader(vi->mainDS);
            if (main && DSFrontPanel(main) == static_cast<void*>(vi->fpHeap)) SetDSFrontPanel(main, nullptr, false);
        }
    }
    const bool purge = flags & kVIRefOptPurgeOnClose;
    const VIServerSeams& seams = gVIServerSeams.Now();
    // Other references left at the removal keep the VI; with none, the list
    // is asked again (an open may have come meanwhile).
    if (left > 0 || ListCountOfStart(jar, vi, &running) > 0 || !running) return kMgErrNone;
    // A reference that found the VI in memory leaves it as it found it.
    if (keepVI) return kMgErrNone;
    if (VICanBeDisposed(vi)) {
        if (purge)
            PostPurgeUnusedVIs();
        else
            PostCloseVI(vi);
    } else if (seams.hostConnected()) {
        seams.hostRequestClose(vi);
    }
    return kMgErrNone;
}

} // namespace

// ---- Compiled-code routines ----

extern "C" {

QX_CALLBACK MgErr VIRefBeginNativeCall(int32 refnum, UHandle* ds) noexcept {
    if (ds) *ds = nullptr;
    ServerCall call;
    if (!call) return kVIRefErrBadVIRef;
    ThMutexFastLock hold(call.Lock());
    VIRef* ref = call.SameStart() ? LiveVIRef(refnum) : nullptr;
    if (!ref || (ref->flags & (kVIRefFlagClosing | kVIRefFlagDestroying))) return kVIRefErrBadVIRef;
    if (ref->reservation != kVIRefResCall) return kVIRefErrReservation;
    if (!ref->cloneDS) return kVIRefErrBadVIRef;
    if (ds) *ds = ref->cloneDS;
    ++ref->nativeCalls;
    ++gNativeCallsUnderWay; // the VI Server's stop waits for the finish
    return kMgErrNone;
}

QX_CALLBACK MgErr VIRefFinishNativeCall(int32 refnum) noexcept {
    bool destroy = false;
    uInt32 jar = 0;
    bool found = false;
    {
        FinishCall call; // while the VI Server's stop waits for the call too
        ThMutexFastLock hold(call ? gState.viRefMutex : nullptr);
        VIRef* ref = call ? LiveVIRef(refnum) : nullptr;
        found = ref != nullptr;
        if (ref) {
            if (ref->nativeCalls > 0) {
                --ref->nativeCalls;
                if (gNativeCallsUnderWay > 0) --gNativeCallsUnderWay;
            }
            // A holder still at work sends the destroy itself when it ends (H2);
            // none is sent while the VI Server stops ("The stop"), nor once its
            // stop has begun since the entry.
            jar = __atomic_load_n(&gVIRefJarSerial, __ATOMIC_ACQUIRE);
            destroy = call.Running() && jar && HoldsOf(ref) == 0 && ReleaseDue(ref);
        }
    }
    if (!found) {
        DWarn("VIRefFinishNativeCall: bad viRef");
        // A call that outlasted its start's stop ends on its kept record.
        EndKeptNativeCall(refnum);
        return kMgErrGeneric;
    }
    // The destroy runs on the main thread, with no lock held here, in the
    // start the finish came in; never lost: made here when it cannot be
    // posted, as a hold's end makes it.
    if (destroy && WPostProcEvent(&PostedDestroy, 0, 0, refnum, int32(jar), 0, 0) != kMgErrNone) {
        DWarn("VIRefFinishNativeCall: the destroy of 0x%lx could not be posted", long(refnum));
        DestroyMessage(refnum, jar);
    }
    return kMgErrNone;
}

QX_CALLBACK MgErr OpenThisVIRef(VIRec* vi, int32* refnum) noexcept {
    if (!vi || !refnum) {
        DAbort("OpenThisVIRef: null argument");
        return kMgErrArg;
    }
    VIRef* ref = nullptr;
    MgErr err = GetVIRefCommon(vi, nullptr, kVIRefOptOwned, &ref);
    *refnum = err || !ref ? 0 : ref->cookie;
    return err;
}

QX_CALLBACK MgErr VIRefDestroyMessage(int32 refnum) noexcept {
    return DestroyMessage(refnum, 0);
}

} // extern "C"

namespace {

// The destroy message for refnum; jar: the start it was sent in, 0 for the
// one running. While entered, the serial is the running start's or 0 (its
// stop has begun).
MgErr DestroyMessage(int32 refnum, uInt32 jar) {
    VIRef* ref = nullptr;
    RefSnapshot snap = {0, 0};
    bool destroy = false;
    ServerCall call;
    if (!call) return kVIRefErrBadVIRef;
    if (jar && __atomic_load_n(&gVIRefJarSerial, __ATOMIC_ACQUIRE) != jar) return kVIRefErrBadVIRef;
    {
        ThMutexFastLock hold(call.Lock());
        ref = call.SameStart() ? LiveVIRef(refnum) : nullptr;
        if (!ref) return kVIRefErrBadVIRef;
        if (ref->holdWord.load(std::memory_order_acquire) & kHoldDead) return kMgErrNone; // under way elsewhere
        snap = {ref->flags, ref->nativeCalls};
        const bool marked = snap.flags & kVIRefFlagClosing;
        // A holder still at work sends the destroy itself when it ends (H2).
        if (marked && snap.calls == 0 && HoldsOf(ref) > 0) return kMgErrNone;
        destroy = (snap.flags & kVIRefKeptWithVI) || (marked && snap.calls == 0);
        // Taken under the lock the dead mark is set under: the record is not dead (H3).
        if (destroy) ref->holdWord.fetch_add(1, std::memory_order_acq_rel);
    }
    const bool isThis = snap.flags & kVIRefKeptWithVI;
    const bool marked = snap.flags & kVIRefFlagClosing;
    if (destroy) {
        const MgErr err = ref->app->DestroyVIRef(ref);
        UnholdRef(ref, false);
        return err;
    }
    DWarn("VIRefDestroyMessage: isThis=%s; marked=%s; callCount=%d", isThis ? "true" : "false",
          marked ? "true" : "false", int(snap.calls));
    return kMgErrNone;
}

} // namespace

extern "C" {

QX_CALLBACK int32 VIRefGetVIOrDS(int32 refnum, int32 wantDS) noexcept {
    if (!wantDS) return QXObjRefVIDataWord(refnum);
    // Read while the reference is held: its VI and data space stay for it.
    ClosingHold ref(refnum);
    UHandle ds = VIRefDataSpace(ref.get());
    if (!ds || !*ds) return 0;
    int32 word = 0;
    std::memcpy(&word, *ds, 4);
    return word;
}

} // extern "C"
