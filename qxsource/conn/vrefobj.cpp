// Object references: their cookie jar, each VI's object-reference list kept
// sorted by key, the reference for a diagram (callback slot 622), release
// (slot 628 and ThisApp slots 10 and 11), ThisApp's attribute vector and
// method for objects (offered to the VI's front-panel observers through the
// seam table) and the front doors with the refusal of remote callers.
//
// Starts: each start of the VI Server has a jar of its own and an
// object-reference lock of its own (QXObjRefStart), and every record names
// the start it was made in. Everything done to a record once it is found
// (holds, releases, the disposal of its cookie) takes its own start's lock
// and acts on its own start's jar, never a later start's: a call that
// outlasted its start's stop ends on the start the stop kept for it, which
// goes with the rest of that start when it retires (vrefstop.cpp).
//   S1. The stop ends the use of its start's jar (inUse) under the list
//       lock, which looks in the lists read records they do not hold under
//       (O3): a look-up or hold that reads it cleared finds nothing (a
//       hold taken before is met by the stop's walk of the records, under
//       the object-reference lock), and whoever reads it cleared (under any
//       lock) knows that no look in the lists is still at a record. A hold
//       that outlasted the stop frees its record (the cookie leaving its
//       own jar) when it ends, release asked or not, as the stop would
//       have; nothing of the running start (its lists, the host's list) is
//       touched by that end.
//   S2. The per-VI lists are changed only for the start that runs, checked
//       under the list lock: while the list lock is held and a VI's state
//       is found, the start read then is the one the lists belong to (the
//       stop ends the jar's use before it takes the lists away, and a start
//       makes its jar before its lists).
//
// Locking: the VI Server's list lock guards the per-VI lists (taken alone,
// never across a seam call); the jar has its own lock. The object-reference
// lock (taken alone) guards every record's holds and release state, and the
// disposal of cookies:
//   O1. A record is freed only once it is released and no holder is left:
//       a release (which holds the record while it runs) marks it released,
//       and whoever drops the last hold of a released record frees it.
//   O2. Holds are taken only while the cookie is live and the record is not
//       released, both read under the lock, where releases dispose the
//       cookie.
//   O3. A record stays on its VI's list until it is released, so a record
//       met in the list under the list lock is not freed before that lock
//       is let go.
//   O4. A hold keeps the record, not its VI: each hold, and each release
//       under way, names the record's VI among its thread's marks of calls
//       in progress (vrefholds.cpp), from the lock round that took the hold or
//       began the release until after its end. The disposal of a VI's
//       object references marks them released (refusing new holds) under
//       the lock, then waits until no other thread's mark names the VI,
//       before the records and the VI go.
#include "qxsource/conn/vrefobj.h"

#include <atomic>
#include <cstring>
#include <new>

#include "mgsource/debug/dbgtools.h"
#include "mgsource/threads/thread.h"
#include "qxapi/cookie.h"
#include "qxapi/memory.h"
#include "qxsource/conn/objclass.h"
#include "qxsource/conn/objrefseams.h"
#include "qxsource/conn/vrefint.h"
#include "qxsource/conn/vrefseams.h"
#include "qxsource/vi/viobj.h"

struct QXObjRefStart {
    MCCookieJar jar = nullptr;
    ThMutex lock = nullptr; // the object-reference lock of this start
    // Cleared by the stop under the list lock (S1).
    std::atomic<bool> inUse{true};
};

namespace {

// The running start's jar (null while the VI Server is stopped). Read inside
// an entry (ObjEntry, a hold): the stop that ends its use waits for the
// entry, or keeps the jar for it.
std::atomic<QXObjRefStart*> gObjStart{nullptr};
// Jars allocated and not yet freed.
std::atomic<int32> gObjStarts{0};
// The generations of the next start's jar go on from where the last start's
// stopped (0 before the first stop), so that a refnum of one start, kept by
// a client or by a call that outlasted the stop, names no object reference
// of the next before the generations have gone round.
int32 gNextObjJarGeneration = 0;
// Records allocated and not yet freed.
std::atomic<int32> gLiveRecords{0};

void FreeRecord(QXObjRef* ref) {
    delete ref;
    gLiveRecords.fetch_sub(1, std::memory_order_relaxed);
}

QXObjRefStart* CurrentStart() {
    return gObjStart.load(std::memory_order_acquire);
}

// The record of a live cookie of start's jar, whether the jar is in use or not.
QXObjRef* LookUp(const QXObjRefStart* start, int32 refnum) {
    if (!refnum || !start) return nullptr;
    QXObjRef* ref = nullptr;
    if (MCGetCookieInfo(start->jar, MCCookie(refnum), &ref) != kMgErrNone) return nullptr;
    return ref;
}

// The same while the jar is in use (S1); null once its stop has begun.
QXObjRef* Resolve(const QXObjRefStart* start, int32 refnum) {
    if (!start || !start->inUse.load(std::memory_order_acquire)) return nullptr;
    return LookUp(start, refnum);
}

// Calls f(cookie) for each cookie live in start's jar when the walk begins
// (none when there is no memory for their list).
template <typename F> void ForEachCookie(const QXObjRefStart* start, F f) {
    UHandle list = nullptr;
    if (MCGetCookieList(start->jar, &list) == kMgErrNone && list) {
        int32 n = 0;
        std::memcpy(&n, *list, 4);
        for (int32 i = 0; i < n; ++i) {
            int32 cookie = 0;
            std::memcpy(&cookie, *list + 4 + size_t(i) * 4, 4);
            f(cookie);
        }
    }
    if (list) AZDisposeHandle(list);
}

// An entry of this file (VIServerEnterCall) for its length: false once the
// VI Server's stop has begun, which ends the use of the jar and frees it
// with its lock once no entry is under way (or keeps it for one that is).
class ObjEntry {
public:
    ObjEntry() : mOn(VIServerEnterCall()) {}
    ~ObjEntry() {
        if (mOn) VIServerUnmarkCall();
    }
    ObjEntry(const ObjEntry&) = delete;
    ObjEntry& operator=(const ObjEntry&) = delete;
    explicit operator bool() const { return mOn; }

private:
    bool mOn;
};

// A hold on a live record (O2), its VI marked (O4); null when none can be
// had. start's lock held, the thread's entry mark taken: it names the VI.
QXObjRef* HoldLocked(const QXObjRefStart* start, int32 refnum) {
    QXObjRef* ref = Resolve(start, refnum);
    if (!ref || ref->released) return nullptr;
    ++ref->holds;
    VIServerNameMarkVI(ref->vi);
    return ref;
}

// The hold keeps its entry's mark until it ends (QXObjRefHold).
QXObjRef* Hold(int32 refnum) {
    if (!VIServerEnterCall()) return nullptr;
    QXObjRef* ref = nullptr;
    if (QXObjRefStart* start = CurrentStart()) {
        ThMutexLock hold(start->lock);
        ref = HoldLocked(start, refnum);
    }
    if (!ref) VIServerUnmarkCall();
    return ref;
}

// Drops a hold: the last holder makes a release asked meanwhile
// (mayRelease) and frees a released record (O1). The last hold of a record
// whose start's stop has begun frees it in its own jar (S1).
void Unhold(QXObjRef* ref, bool mayRelease) {
    if (!ref) return;
    bool release = false;
    bool free = false;
    QXObjRefStart* start = ref->start;
    {
        ThMutexLock hold(start->lock);
        const bool inUse = start->inUse.load(std::memory_order_acquire);
        if (inUse && mayRelease && ref->holds == 1 && ref->releaseAsked && !ref->released) {
            release = true; // the hold stays over the release
        } else {
            --ref->holds;
            if (!inUse && ref->holds == 0 && !ref->released) {
                ref->released = true;
                MCDisposeCookie(start->jar, MCCookie(ref->cookie), nullptr);
            }
            free = ref->holds == 0 && ref->released;
        }
    }
    if (free) {
        FreeRecord(ref);
        return;
    }
    if (!release) return;
    ref->app->ReleaseObjRefUnlessOwned(ref);
    Unhold(ref, false);
}

// Marks a record released and holds it while the release runs; false when
// it was released already. mark: the release is marked with the record's
// VI (O4), the thread's slot taken.
bool BeginRelease(QXObjRef* ref, bool mark) {
    ThMutexLock hold(ref->start->lock);
    if (ref->released) return false;
    ref->released = true;
    ++ref->holds;
    if (mark) VIServerMarkVICall(ref->vi);
    return true;
}

// The cookie goes under the lock (O2), from its own start's jar, then the
// release's hold.
void EndRelease(QXObjRef* ref) {
    {
        ThMutexLock hold(ref->start->lock);
        MCDisposeCookie(ref->start->jar, MCCookie(ref->cookie), nullptr);
    }
    Unhold(ref, false);
}

bool IsFPHeap(const void* container) {
    if (!container) return false;
    uInt32 sig = 0;
    std::memcpy(&sig, container, 4);
    return sig == kObjRefFPHeapSignature;
}

int32 Diff(int32 a, int32 b) {
    return a < b ? -1 : (a > b ? 1 : 0);
}

// Where a key goes in the sorted list of start's references (the list lock
// held). Cookies that no longer resolve are dropped on the way. *equal when
// an entry has the key.
size_t FindWhereToInsert(const QXObjRefStart* start, std::vector<int32>& list, const QXObjRef& key, bool* equal) {
    *equal = false;
    size_t lo = 0;
    size_t hi = list.size();
    while (lo < hi) {
        const size_t mid = lo + (hi - lo) / 2;
        const QXObjRef* r = Resolve(start, list[mid]);
        if (!r) {
            list.erase(list.begin() + std::ptrdiff_t(mid));
            if (hi > 0) --hi;
            continue;
        }
        const int32 c = QXObjRefKeyCompare(key, *r);
        if (c == 0) {
            *equal = true;
            return mid;
        }
        if (c > 0)
            lo = mid + 1;
        else
            hi = mid;
    }
    return lo;
}

enum class Unlisted { kRemoved, kMissing, kNotRunning };

// Removes a reference's cookie from its VI's list; kNotRunning, with no list
// touched, when the reference's start no longer runs (S2).
Unlisted RemoveFromList(const QXObjRef* ref) {
    ThMutexLock hold(VIServerListLock());
    if (ref->start != CurrentStart()) return Unlisted::kNotRunning;
    VIServerVIState* st = VIServerStateOf(ref->vi, false);
    if (!st) return Unlisted::kMissing;
    for (auto it = st->objRefs.begin(); it != st->objRefs.end(); ++it) {
        if (*it == ref->cookie) {
            st->objRefs.erase(it);
            return Unlisted::kRemoved;
        }
    }
    return Unlisted::kMissing;
}

} // namespace

int32 QXObjRefKeyCompare(const QXObjRef& k, const QXObjRef& r) {
    if (k.container != r.container) return IsFPHeap(k.container) ? 1 : -1;
    if (int32 d = Diff(k.word3, r.word3)) return d;
    if (int32 d = Diff(k.word7, r.word7)) return d;
    if (int32 d = Diff(k.word5, r.word5)) return d;
    return Diff(k.word9, r.word9);
}

MgErr ObjRefJarInit() {
    if (CurrentStart()) return kMgErrNone;
    auto* start = new (std::nothrow) QXObjRefStart;
    if (!start) return kMgErrMemFull;
    if (MgErr err = ThMutexCreate(&start->lock, "QXObjRefLock")) {
        delete start;
        return err;
    }
    start->jar = MCNewJar();
    if (!start->jar) {
        ThMutexDestroy(start->lock);
        delete start;
        return kMgErrMemFull;
    }
    if (gNextObjJarGeneration) (*start->jar)->genCounter = gNextObjJarGeneration; // not yet shared
    gObjStarts.fetch_add(1, std::memory_order_relaxed);
    gObjStart.store(start, std::memory_order_release);
    return kMgErrNone;
}

QXObjRefStart* ObjRefJarDispose(bool* held) {
    *held = false;
    QXObjRefStart* start = gObjStart.exchange(nullptr, std::memory_order_acq_rel);
    if (!start) return nullptr;
    {
        // Under the list lock (S1): a look in the lists that found the jar in
        // use has ended before any of its records goes.
        ThMutexLock hold(VIServerListLock());
        start->inUse.store(false, std::memory_order_release);
    }
    // References still open at the VI Server's end (their VIs still in
    // memory, or a client's stand-ins) go with the jar: each is released as
    // its VI's disposal would (the list entries go with the per-VI state).
    // One still held by a call is left to it: the end of its last hold
    // frees it. The host's list forgets it either way: the refnum names
    // nothing of a later start.
    ForEachCookie(start, [&](int32 cookie) {
        QXObjRef* r = nullptr;
        bool inCall = false;
        {
            ThMutexLock hold(start->lock);
            r = LookUp(start, cookie);
            if (!r) return;
            // A release under way holds its record too.
            inCall = r->holds > 0;
            if (!inCall && r->released) return;
            if (!inCall) {
                r->released = true;
                MCDisposeCookie(start->jar, MCCookie(cookie), nullptr);
            }
        }
        gConnObjRefSeams.Now().forgetObjRef(cookie);
        if (inCall)
            *held = true;
        else
            FreeRecord(r);
    });
    {
        ThMutexLock jarHold(MCJarMutex(start->jar));
        gNextObjJarGeneration = (*start->jar)->genCounter;
    }
    return start;
}

void ObjRefJarFree(QXObjRefStart* start) {
    if (!start) return;
    // Nothing holds a record any more: one left by a call whose end never
    // came to free it goes with the jar.
    ForEachCookie(start, [&](int32 cookie) {
        if (QXObjRef* r = LookUp(start, cookie)) FreeRecord(r);
    });
    MCDisposeJar(start->jar);
    ThMutexDestroy(start->lock);
    delete start;
    gObjStarts.fetch_sub(1, std::memory_order_relaxed);
}

QXObjRefHold::QXObjRefHold(int32 refnum) : mRef(Hold(refnum)) {}

QXObjRefHold::~QXObjRefHold() {
    if (!mRef) return;
    // The mark goes after the hold, with whatever release the end makes.
    Unhold(mRef, true);
    VIServerUnmarkCall();
}

bool IsAQXObjRef(int32 refnum) {
    ObjEntry entry;
    return entry && Resolve(CurrentStart(), refnum) != nullptr;
}

int32 QXObjRefJarCount() {
    return gObjStarts.load(std::memory_order_relaxed);
}

int32 QXObjRefLiveCount() {
    return gLiveRecords.load(std::memory_order_relaxed);
}

MgErr QXObjRefToObj(int32 refnum, QXObjRef** out) {
    ObjEntry entry;
    *out = entry ? Resolve(CurrentStart(), refnum) : nullptr;
    return *out ? kMgErrNone : kObjRefErrBad;
}

int32 QXObjRefVIDataWord(int32 refnum) {
    QXObjRefHold r(refnum);
    UHandle ds = r && r->vi ? r->vi->mainDS : nullptr;
    if (!ds || !*ds) return 0;
    int32 word = 0;
    std::memcpy(&word, *ds, 4);
    return word;
}

MgErr NewQXObjRef(VIRec* vi, void* container, void* object, int32 appRefnum, int32 classId, uInt32 flags, int32 wordA,
                  int32 wordB, QXObjRef** out, bool /*tellRemote*/, int32* refnum) {
    *out = nullptr;
    if (refnum) *refnum = 0;
    if (!vi) {
        // Every object reference belongs to a VI's list; none can be made without one.
        DWarn("NewQXObjRef: no VI");
        return kMgErrArg;
    }
    if (appRefnum == kNoAppRefnum) {
        DWarn("Bad Appref");
        return kMgErrMemFull;
    }
    ObjEntry entry;
    AppRefObj* app = entry ? ResolveQXAppRef(appRefnum) : nullptr;
    QXObjRefStart* start = entry ? CurrentStart() : nullptr;
    if (!app || !start) return kMgErrMemFull;
    auto* ref = new (std::nothrow) QXObjRef;
    if (!ref) return kMgErrMemFull;
    gLiveRecords.fetch_add(1, std::memory_order_relaxed);
    ref->app = app;
    ref->start = start;
    ref->vi = vi;
    ref->container = container;
    ref->word3 = int32(reinterpret_cast<intptr_t>(object));
    ref->word5 = wordA;
    ref->word7 = wordB;
    ref->flags = flags;
    ref->classId = classId;
    // Its maker holds it (O1) until it is listed: a stop meanwhile leaves it
    // to the maker (S1).
    ref->holds = 1;
    const MCCookie cookie = MCNewCookie(start->jar, &ref);
    if (!cookie) {
        FreeRecord(ref);
        return kMgErrMemFull;
    }
    ref->cookie = int32(cookie);
    if (refnum) *refnum = ref->cookie;
    MgErr err = kMgErrNone;
    {
        ThMutexLock hold(VIServerListLock());
        // Listed only while its start runs (S2): a stop that outlasted this
        // entry left the lists to a later start.
        VIServerVIState* st = CurrentStart() == start ? VIServerStateOf(vi, true) : nullptr;
        if (!st) {
            err = kMgErrMemFull;
        } else {
            try {
                if (vi->viType == kVITypeProxyCallee) {
                    st->objRefs.push_back(ref->cookie);
                } else {
                    bool equal = false;
                    const size_t at = FindWhereToInsert(start, st->objRefs, *ref, &equal);
                    if (equal && (flags & kObjRefFlagOwnedByVI))
                        err = kMgErrArg;
                    else
                        st->objRefs.insert(st->objRefs.begin() + std::ptrdiff_t(at), ref->cookie);
                }
            } catch (...) {
                err = kMgErrMemFull;
            }
        }
    }
    if (err == kMgErrArg) DWarnInternal("QXObjRefListFindWhereToInsert: reference is already in the objRefList!!!");
    if (err) {
        // The cookie was live for a moment: a holder may have found it (O1).
        if (BeginRelease(ref, false)) EndRelease(ref);
        Unhold(ref, false);
        if (refnum) *refnum = 0;
        return err;
    }
    // A connected host's object-reference list learns of the new reference.
    gConnObjRefSeams.Now().noteNewObjRef(ref);
    // The maker's hold ends with a release asked meanwhile.
    Unhold(ref, true);
    *out = ref;
    return kMgErrNone;
}

namespace {

// The record FindQXObjRef looks for and its cookie, read under the list
// lock (O3).
QXObjRef* FindInList(VIRec* vi, void* object, int32 classId, int32 wordA, int32 wordB, int32* cookie) {
    *cookie = 0;
    const int32 word3 = int32(reinterpret_cast<intptr_t>(object));
    ObjEntry entry;
    if (!entry) return nullptr;
    ThMutexLock hold(VIServerListLock());
    VIServerVIState* st = VIServerStateOf(vi, false);
    if (!st) return nullptr;
    const QXObjRefStart* start = CurrentStart(); // the lists' (S2)
    for (auto it = st->objRefs.rbegin(); it != st->objRefs.rend(); ++it) {
        QXObjRef* r = Resolve(start, *it);
        if (!r || r->container || r->word3 != word3 || r->word5 != wordA || r->word7 != wordB) continue;
        if (classId && r->classId != classId) continue;
        if ((r->flags & kObjRefFlagsDiagram) != kObjRefFlagsDiagram) continue;
        *cookie = r->cookie;
        return r;
    }
    return nullptr;
}

} // namespace

MgErr FindQXObjRef(VIRec* vi, void* object, int32 classId, int32 wordA, int32 wordB, int32* refnum) {
    return FindInList(vi, object, classId, wordA, wordB, refnum) ? kMgErrNone : kObjRefErrBad;
}

int32 VIObjRefListSnapshot(VIRec* vi, int32* out, int32 max) {
    ObjEntry entry;
    if (!entry) return 0;
    ThMutexLock hold(VIServerListLock());
    VIServerVIState* st = VIServerStateOf(vi, false);
    if (!st) return 0;
    int32 n = 0;
    for (int32 c : st->objRefs) {
        if (n >= max) break;
        out[n++] = c;
    }
    return n;
}

MgErr ThisApp_ReleaseObjRef(void* objRef) {
    auto* ref = static_cast<QXObjRef*>(objRef);
    if (!ref) {
        DWarn("Null obro");
        return kMgErrArg;
    }
    ObjEntry entry;
    if (!entry) return kObjRefErrBad;
    // Without a slot of marks (no memory for one) the release goes unmarked.
    const bool marked = VIServerTakeMarkSlot();
    if (!BeginRelease(ref, marked)) return kObjRefErrBad; // another thread's release came first
    // A reference of a start whose stop this release outlasted leaves the
    // running start's lists and the host's list alone (the stop took its
    // own entries away); its cookie leaves its own start's jar.
    const Unlisted unlisted = RemoveFromList(ref);
    if (unlisted == Unlisted::kMissing)
        DPrintf("ThisApp_ReleaseObjRef: didn't find ref (0x%lx) in \"%p\"'s reflist!!", long(ref->cookie),
                VIServerVIName(ref->vi));
    // The host protocol's mapping must not hand out the refnum any more.
    if (unlisted != Unlisted::kNotRunning) gConnObjRefSeams.Now().forgetObjRef(ref->cookie);
    EndRelease(ref);
    if (marked) VIServerUnmarkCall();
    return kMgErrNone;
}

MgErr ThisApp_ReleaseObjRefUnlessOwned(void* objRef) {
    auto* ref = static_cast<QXObjRef*>(objRef);
    if (ref && (ref->flags & kObjRefFlagOwnedByVI)) return kMgErrNone;
    return ThisApp_ReleaseObjRef(objRef);
}

MgErr ThisApp_ObjAttrVector(void* objRef, int32 count, QXAttrEntry* vec, uInt32, MgErr* err, int32* failIndex, PStr,
                            AsyncRef** pending) {
    auto* ref = static_cast<QXObjRef*>(objRef);
    if (err) *err = kMgErrNone;
    if (failIndex) *failIndex = 0;
    return gVIServerSeams.Now().observersAttrVector(ref->vi, ref, count, vec, reinterpret_cast<void**>(pending));
}

MgErr ThisApp_ObjDoMethod(void* objRef, int32 methodId, int32 count, QXAttrEntry* vec, PStr, AsyncRef** pending) {
    auto* ref = static_cast<QXObjRef*>(objRef);
    return gVIServerSeams.Now().observersDoMethod(ref->vi, ref, methodId, count, vec,
                                                  reinterpret_cast<void**>(pending));
}

MgErr ThisApp_TypeCastObjRef(void* objRef, const void*, const void*, uInt32, int32* out, PStr) {
    if (out) *out = 0;
    auto* ref = static_cast<QXObjRef*>(objRef);
    if (!ref || !ref->container || !ref->word3) return kObjRefErrBad;
    ScriptingClassMissing(ref->container, reinterpret_cast<void*>(intptr_t(ref->word3)), 0, true);
    // The comparison of class identifiers belongs to the object manager;
    // until it is wired in, a cast is not available.
    return kMgErrNotSupported;
}

void DisposeVIObjRefs(VIRec* vi) {
    ObjEntry entry;
    if (!entry) return;
    std::vector<int32> refs;
    QXObjRefStart* start = nullptr;
    {
        ThMutexLock hold(VIServerListLock());
        VIServerVIState* st = VIServerStateOf(vi, false);
        if (!st) return;
        refs.swap(st->objRefs);
        // The lists' start (S2); with none, its stop releases the records.
        start = CurrentStart();
    }
    if (!start) return;
    // New holds are refused first (O4): each record is looked up and marked
    // released at once, and held by this disposal; one released already is
    // another thread's release under way, marked as such.
    for (int32& cookie : refs) {
        ThMutexLock hold(start->lock);
        QXObjRef* r = Resolve(start, cookie);
        if (!r || r->released) {
            cookie = 0;
            continue;
        }
        r->released = true;
        ++r->holds;
    }
    // Calls and releases through them on other threads end before the
    // records and the VI go.
    VIServerAwaitCallsOnVI(vi);
    for (auto it = refs.rbegin(); it != refs.rend(); ++it) {
        if (!*it) continue;
        QXObjRef* r = nullptr;
        {
            // The cookie stays until this disposal's own end of the release.
            ThMutexLock hold(start->lock);
            r = LookUp(start, *it);
        }
        if (!r) continue;
        gConnObjRefSeams.Now().forgetObjRef(r->cookie);
        EndRelease(r);
    }
}

bool SameQXObject(int32 a, int32 b) {
    QXObjRefHold ra(a);
    QXObjRefHold rb(b);
    return ra && rb && ra->container == rb->container && ra->word3 == rb->word3 && ra->word7 == rb->word7 &&
           ra->word5 == rb->word5;
}

MgErr QXObjAttrVector(int32 refnum, int32, int32 count, QXAttrEntry* vec, uInt32 options, MgErr* err, int32* failIndex,
                      PStr errText, AsyncRef** pending) {
    if (pending) *pending = nullptr;
    QXObjRefHold ref(refnum);
    if (!ref || (ref->flags & kObjRefFlagClosing)) return kObjRefErrBad;
    // Object properties are never allowed to remote callers on this target.
    if (VIServerIsRemote(options, ref->app) && !VIServerGetSettings().objPropsMethods) {
        DPrintf("A remote app tried to do a forbidden obj attrVector!!");
        return kVIRefErrRemoteRefused;
    }
    return ref->app->ObjAttrVector(ref.get(), count, vec, options, err, failIndex, errText, pending);
}

MgErr QXObjDoMethod(int32 refnum, int32 classId, int32 methodId, int32 count, QXAttrEntry* vec, uInt32 options,
                    PStr errText, AsyncRef** pending) {
    if (pending) *pending = nullptr;
    QXObjRefHold ref(refnum);
    if (!ref || (ref->flags & kObjRefFlagClosing)) return kObjRefErrBad;
    if (VIServerIsRemote(options, ref->app) &&
        (!VIServerGetSettings().objPropsMethods || MethodHasFlag(classId, methodId, kQXMemberRemoteForbidden))) {
        DPrintf("A remote app tried to do an obj method (which is forbidden!!)");
        return kVIRefErrRemoteRefused;
    }
    return ref->app->ObjDoMethod(ref.get(), methodId, count, vec, errText, pending);
}

extern "C" {

QX_CALLBACK MgErr GetQXObjRefForDiagram(VIRec* vi, void* object, int32 classId, int32 wordA, int32 wordB,
                                        int32* refnum) noexcept {
    if (refnum) *refnum = 0;
    int32 cookie = 0;
    if (!FindInList(vi, object, classId, wordA, wordB, &cookie)) {
        // The refnum, not the record: the record may go on another thread
        // once it is listed.
        QXObjRef* ref = nullptr;
        MgErr err = NewQXObjRef(vi, nullptr, object, kThisAppRefnum, classId, kObjRefFlagsDiagram, wordA, wordB, &ref,
                                true, &cookie);
        if (err) return err;
    }
    if (refnum) *refnum = cookie;
    return kMgErrNone;
}

QX_CALLBACK MgErr ReleaseQXObjRef(int32 refnum) noexcept {
    // Refused once the VI Server stops, as by the stopped one.
    if (!VIServerEnterCall()) return VIServerTakeMarkSlot() ? kObjRefErrBad : kMgErrMemFull;
    QXObjRef* ref = nullptr;
    bool asked = false;
    if (QXObjRefStart* start = CurrentStart()) {
        ThMutexLock hold(start->lock);
        ref = HoldLocked(start, refnum);
        if (ref && ref->holds > 1) {
            // A call through the reference is at work: its end makes the release.
            ref->releaseAsked = true;
            --ref->holds;
            asked = true;
        }
    }
    // The mark goes after the lock it guarded.
    if (!ref || asked) {
        VIServerUnmarkCall();
        return ref ? kMgErrNone : kObjRefErrBad;
    }
    const MgErr err = ref->app->ReleaseObjRefUnlessOwned(ref);
    Unhold(ref, false);
    VIServerUnmarkCall();
    return err;
}

} // extern "C"
