// VI objects and data spaces. Owns the list of VIs in memory (head, tail,
// list-empty flag, index by name), the data-space serial counter and the
// purge flag; creates proxy VIs, fills and frees data-space headers, and
// disposes VIs alone or by purging. Calls the memory manager (AZ/DS handles,
// aligned DS blocks), typed data (DeflateData), linker names, the execution
// system and the front panels for their parts of each data space and VI
// (gDataSpaceSeams: entry record and locks made at init, freed at disposal),
// the linker's public records, and the host protocol, the VI Server and the
// application's settings through gVIObjSeams (viobjseams.h).
//
// Locking: the counters and disposal are the main thread's; only
// purgeProtect is touched from other threads, and then only by locked atomic
// add or compare-and-swap (invariant 3), the data-space serial counter is
// taken atomically, and the clone chains are edited and walked under the
// clone lock (invariant 5), because the VI Server makes and disposes clones
// on any thread. Proxy callers join and leave the list on the threads that
// reserve VIs for calling, and compiled code finds VIs by name on execution
// threads: joins, leaves, changes of name, look-ups by name and the test of
// membership run under the list lock (invariant 7). Walks along the links
// from outside (VIListHead) and of the caller and subVI lists off the main
// thread run under the list's hold (QXVIListHold); a VI the linker moves
// (leaves and joins again) moves in one hold (VIListPlaceLinked), so such a
// walk never finds it off the list. A walk that acts on the VIs it gathered
// after the hold keeps them (QXVIWalkPins): a disposal marks its VI leaving
// under the list lock, so that no walk keeps it after that, and waits for
// the keeps taken before.
//
// Invariants:
//  1. A VI on the list is the head, the tail, or has a non-null link; a VI off
//     the list has both links null and is neither head nor tail.
//  2. Every VI stands after each of its subVIs that is on the list.
//  3. purgeProtect is read and written only through __atomic builtins.
//  4. The clone chain starts at mainDS; every data space on it has the VI in
//     its header.
//  5. A clone chain is changed or walked only under the clone lock; a clone
//     taken off it under the lock is reached by no other thread and is
//     freed once the thread's outermost hold has ended.
//  6. While the index by name is kept, it holds every VI on the list that has
//     a linker name, under that name, and nothing else.
//  7. The links, head, tail, list-empty flag and index are changed, and read
//     by look-ups off the main thread, only under the list lock; a VI leaves
//     the list under it before it is freed, so a look-up never reads a freed
//     VI. The linker's names are the main thread's: a look-up on another
//     thread compares the names' texts along the list instead of asking the
//     linker for the name. The VI found last by name, with a copy of its name,
//     is written under the list lock and read without it: a look-up that
//     answers from it reads neither the VI nor the linker's name.
#include "qxsource/vi/viobj.h"

#include <algorithm>
#include <atomic>
#include <bit>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <new>
#include <queue>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "mgsource/debug/dbgtools.h"
#include "mgsource/threads/thread.h"
#include "qxapi/events.h"
#include "qxapi/memory.h"
#include "qxapi/occur.h"
#include "qxapi/resource.h"
#include "qxapi/strings.h"
#include "qxdata/codeiface.h"
#include "qxsource/typeddata/alignedds.h"
#include "qxsource/typeddata/dataops.h"
#include "qxsource/vi/appevent.h"
#include "qxsource/vi/dataspaceseams.h"
#include "qxsource/vi/linker.h"
#include "qxsource/vi/linkername.h"
#include "qxsource/vi/vibindingseams.h"
#include "qxsource/vi/vicodebind.h"
#include "qxsource/vi/viobjseams.h"
#include "qxsource/vi/vitags.h"
#include "qxsource/vi/vitagseams.h"

QXLastFoundVI gQXLastFoundVI;

namespace {

bool NoThreads() {
    return false;
}
MgErr NoExecParts(QXDataSpaceHeader*, bool) {
    return kMgErrNone;
}
void NoDSParts(QXDataSpaceHeader*) {}
void NoPanelParts(QXDataSpaceHeader*, bool) {}
void NoObservers(VIRec*) {}
// Without an execution system nothing runs a VI marked running: it is idle.
bool MarkIdle(QXDataSpaceHeader* ds) {
    if (VIRec* vi = ds ? reinterpret_cast<VIRec*>(uintptr_t(ds->vi)) : nullptr) QXEStateSet(vi, kVIStateIdle);
    return true;
}
// Without an execution system no thread calls through a proxy VI: it goes
// as any VI (a callee by reference count only when nobody holds it).
bool DisposeProxyNow(VIRec* vi, bool atCleanUp) {
    if (!atCleanUp && !VICanBeDisposed(vi)) return false;
    DisposeVI(vi, true);
    return true;
}
bool NoProxyCallers(VIRec*) {
    return true;
}
bool NoProxyCalls(VIRec*) {
    return false;
}
void NoProxyThreads() {}
constexpr DataSpaceSeams kDataSpaceLeast = {&NoThreads,      &NoExecParts,     &NoDSParts,      &NoDSParts,
                                            &MarkIdle,       &DisposeProxyNow, &NoProxyCallers, &NoProxyCalls,
                                            &NoProxyThreads, &NoPanelParts,    &NoObservers};

// The list lock (invariant 7); recursive because placing a VI moves its
// callers by leaving and joining again.
std::recursive_mutex gListLock;
VIRec* gHead = nullptr;
VIRec* gTail = nullptr;
int16 gListNotEmpty = 0;
uInt32 gDSSerial = 1;
bool gPurgeFlag = true;

// The list's index by name: each linker name to the VIs on the list that hold
// it, so that a VI is found by name without walking the list. Linker names
// are unique ignoring case, so the name found for a text is the one name
// every VI the walk would take holds. The list stays the record of order:
// where several VIs hold one name, the list decides which comes first.
// Open addressing with linear probing over a power-of-two table kept at most
// half full, keyed by the name's address: a look-up reads one slot or two.
// Without memory for an entry the index is given up and the list walked
// until it is empty again.
struct NameSlot {
    const LinkerName* name;    // null: a free slot
    VIRec* vi;                 // the VI of the name, or one of several
    std::vector<VIRec*>* more; // the others of the name, or null
};
std::vector<NameSlot> gSlots;
uInt32 gSlotShift = 32;
int32 gSlotsUsed = 0;
bool gByNameKept = true;
// The VI found last (see QXLastFoundVI).
constexpr QXLastFoundVI& gLastFound = gQXLastFoundVI;
// The VI the index found before (list lock held): only compared with the next
// one found, never read.
const VIRec* gFoundBefore = nullptr;

// List lock held; null forgets.
void LastFoundSet(VIRec* vi) {
    // Proxy VIs are made and freed on the threads that call through them:
    // never remembered, so a VI answered without the lock is never one.
    if (vi && (vi->viType == kVITypeProxyCaller || vi->viType == kVITypeProxyCallee)) vi = nullptr;
    if (!vi && !gLastFound.vi.load(std::memory_order_relaxed)) return;
    const uInt32 s = gLastFound.seq.load(std::memory_order_relaxed);
    gLastFound.seq.store(s + 1, std::memory_order_relaxed);
    std::atomic_thread_fence(std::memory_order_release);
    gLastFound.vi.store(vi, std::memory_order_relaxed);
    if (vi) {
        const uChar* text = vi->linkerName->text;
        const size_t n = text[0];
        gLastFound.name[0].store(uInt32(n), std::memory_order_relaxed);
        for (size_t at = 0; at < n; at += 4) {
            uInt32 word = 0;
            std::memcpy(&word, text + 1 + at, n - at < 4 ? n - at : 4);
            gLastFound.name[1 + at / 4].store(word, std::memory_order_relaxed);
        }
    }
    gLastFound.seq.store(s + 2, std::memory_order_release);
}

// The VI found last when it has this name; null when not, or when a change
// came in between.
VIRec* LastFoundFor(ConstPStr name) {
    const uInt32 s = gLastFound.seq.load(std::memory_order_acquire);
    VIRec* vi = gLastFound.vi.load(std::memory_order_relaxed);
    const uInt32 count = gLastFound.name[0].load(std::memory_order_relaxed);
    if ((s & 1) || !vi || count != name[0]) return nullptr;
    // The same spelling is the usual case, compared word by word (the
    // caller's name is read no further than its length); another one is
    // compared again ignoring case.
    const size_t n = count;
    const uChar* text = name + 1;
    size_t at = 0;
    bool same = true;
    for (; same && at + 4 <= n; at += 4) {
        uInt32 mine;
        std::memcpy(&mine, text + at, 4);
        same = gLastFound.name[1 + at / 4].load(std::memory_order_relaxed) == mine;
    }
    if (same && at < n) {
        uInt32 mine = 0;
        std::memcpy(&mine, text + at, n - at);
        same = gLastFound.name[1 + at / 4].load(std::memory_order_relaxed) == mine;
    }
    if (!same) {
        uChar kept[256];
        kept[0] = uChar(n);
        for (size_t k = 0; k < n; k += 4) {
            const uInt32 word = gLastFound.name[1 + k / 4].load(std::memory_order_relaxed);
            std::memcpy(kept + 1 + k, &word, n - k < 4 ? n - k : 4);
        }
        same = PStrCaseCmp(kept, name) == 0;
    }
    std::atomic_thread_fence(std::memory_order_acquire);
    return same && gLastFound.seq.load(std::memory_order_relaxed) == s ? vi : nullptr;
}

uInt32 SlotOf(const LinkerName* name) {
    return gSlotShift >= 32 ? 0 : (uInt32(reinterpret_cast<uintptr_t>(name)) * 0x9E3779B1u) >> gSlotShift;
}

NameSlot* SlotFind(const LinkerName* name) {
    if (gSlots.empty()) return nullptr;
    const uInt32 mask = uInt32(gSlots.size()) - 1;
    for (uInt32 i = SlotOf(name);; i = (i + 1) & mask) {
        if (gSlots[i].name == name) return &gSlots[i];
        if (!gSlots[i].name) return nullptr;
    }
}

void SlotPut(const NameSlot& slot) {
    const uInt32 mask = uInt32(gSlots.size()) - 1;
    uInt32 i = SlotOf(slot.name);
    while (gSlots[i].name)
        i = (i + 1) & mask;
    gSlots[i] = slot;
}

void IndexReset() {
    LastFoundSet(nullptr);
    for (NameSlot& s : gSlots)
        delete s.more;
    std::vector<NameSlot>().swap(gSlots);
    gSlotShift = 32;
    gSlotsUsed = 0;
    gByNameKept = true;
}

void IndexGiveUp() {
    IndexReset();
    gByNameKept = false;
}

void IndexAdd(VIRec* vi) {
    LastFoundSet(nullptr);
    if (!gByNameKept || !vi->linkerName) return;
    try {
        if (NameSlot* s = SlotFind(vi->linkerName)) {
            if (!s->more) s->more = new std::vector<VIRec*>;
            s->more->push_back(vi);
            return;
        }
        if (size_t(gSlotsUsed + 1) * 2 > gSlots.size()) {
            const size_t size = gSlots.empty() ? 64 : gSlots.size() * 2;
            std::vector<NameSlot> old(size, NameSlot{});
            old.swap(gSlots); // the table now empty and twice the size; old the entries
            gSlotShift = 32;
            for (size_t n = size; n > 1; n >>= 1)
                --gSlotShift;
            for (const NameSlot& s : old)
                if (s.name) SlotPut(s);
        }
    } catch (const std::bad_alloc&) {
        IndexGiveUp();
        return;
    }
    SlotPut(NameSlot{vi->linkerName, vi, nullptr});
    ++gSlotsUsed;
}

// Empties the slot at i and shifts back the entries probed past it.
void SlotErase(uInt32 i) {
    const uInt32 mask = uInt32(gSlots.size()) - 1;
    --gSlotsUsed;
    for (uInt32 j = (i + 1) & mask;; j = (j + 1) & mask) {
        const NameSlot n = gSlots[j];
        if (!n.name) break;
        const uInt32 home = SlotOf(n.name);
        // n may fill the hole at i unless its home lies cyclically in (i, j].
        if (((j - home) & mask) >= ((j - i) & mask)) {
            gSlots[i] = n;
            i = j;
        }
    }
    gSlots[i] = NameSlot{};
}

void IndexDrop(VIRec* vi, const LinkerName* name) {
    LastFoundSet(nullptr);
    if (!gByNameKept || !name) return;
    NameSlot* s = SlotFind(name);
    if (!s) return;
    std::vector<VIRec*>* more = s->more;
    if (s->vi == vi) {
        if (!more || more->empty()) {
            delete more;
            SlotErase(uInt32(s - gSlots.data()));
            return;
        }
        s->vi = more->back();
        more->pop_back();
    } else if (more) {
        more->erase(std::remove(more->begin(), more->end(), vi), more->end());
    }
    if (more && more->empty()) {
        delete more;
        s->more = nullptr;
    }
}

bool HasCallers(VIRec* vi) {
    return VIListCount(vi->callers) > 0 || VIHasCallers(vi);
}
void ResetVI(VIRec* vi) {
    QXEStateSet(vi, kVIStateIdle);
}
// A public that already exists (two proxies of one name) is no failure.
MgErr AddVIPublic(VIRec* vi) {
    if (LinkerIsInitialized()) VIPublic(vi);
    return kMgErrNone;
}
void RemoveVIPublic(VIRec* vi) {
    if (LinkInfo* p = LinkerIsInitialized() ? VIPublicOf(vi) : nullptr) RemovePublic(p);
}
void RemoveDSPublic(UHandle dsh) {
    if (LinkInfo* p = LinkerIsInitialized() ? DataSpacePublicOf(dsh) : nullptr) RemovePublic(p);
}
LinkerName* NameFindOrCreate(ConstPStr name) {
    LinkerName* n = nullptr;
    LinkerNameFindOrCreate(name, &n);
    return n;
}

void NoHostPart(UHandle) {}
int32 NoRefs(VIRec*) {
    return 0;
}
bool NoRefsToDispose(VIRec*) {
    return true;
}
bool NoSetting(int32) {
    return false;
}
void NothingToStop() {}
constexpr VIObjSeams kVIObjLeast{&NoHostPart, &NoRefs, &NoRefsToDispose, &NoSetting, &NothingToStop};

// The built-in descriptor of a proxy VI's data space: a cluster of one fixed
// block of 328 bytes (the header) with alignment 4.
// Native order: u16 size, code, flags; the cluster's u16 element count; the
// block's int32 byte count and u16 alignment.
constexpr uChar kProxyDSTD[16] = {16, 0, 0x50, 0, 1, 0, 10, 0, 0x60, 0, 0x48, 0x01, 0, 0, 4, 0};
// The built-in connector pane of a proxy callee: an empty cluster.
constexpr uChar kProxyConnPane[6] = {6, 0, 0x50, 0, 0, 0};

bool OnList(const VIRec* vi) {
    return vi == gHead || vi == gTail || vi->nextVI || vi->prevVI;
}

bool ListContains(GnrcListHandle list, const VIRec* vi) {
    return list && GenericListSearch(list, &vi, int32(sizeof(VIRec*))) >= 0;
}

void ListRemove(GnrcListHandle list, const VIRec* vi) {
    if (!list) return;
    int32 i = GenericListSearch(list, &vi, int32(sizeof(VIRec*)));
    if (i >= 0) GenericListDelete(list, nullptr, int32(sizeof(VIRec*)), i);
}

// Proxy VIs join and leave the list on the threads that call through them,
// and those threads dispose them.
bool IsProxyVI(const VIRec* vi) {
    return vi->viType == kVITypeProxyCaller || vi->viType == kVITypeProxyCallee;
}

// The purge and the clean-up gather the VIs on the list once and walk what
// they gathered, judging each VI after the list's hold. A watch kept with
// the list tells such a walk what changed since its gather: which VIs other
// than proxy VIs left the list (their records may be freed, even made again
// as proxy VIs), whether one joined it (the order is then gathered again),
// and, on the walk's own thread, which VIs lost a caller (to be judged
// again). A gathered VI is never a proxy VI and, while the watch has not
// seen it leave, it is on the list: that question costs one look-up.
class ListWatch {
public:
    explicit ListWatch(bool notesCuts);
    ~ListWatch();
    ListWatch(const ListWatch&) = delete;
    ListWatch& operator=(const ListWatch&) = delete;

    // The VIs on the list other than proxy VIs, from the tail (callers
    // first) or from the head; the watch starts afresh. False without memory
    // for them (those gathered are kept).
    bool Gather(bool fromTail, std::vector<VIRec*>* out);
    enum class Listed { kYes, kNo, kStale };
    // Whether a gathered VI is still on the list; kStale when a VI joined
    // (or a change went unrecorded) since the gather: gather again.
    Listed Check(const VIRec* vi);
    // The VIs that lost a caller on this thread since the last take, and
    // whether one went unrecorded (this thread's).
    std::vector<VIRec*> cut;
    bool cutLost = false;

    // List lock held.
    void Left(const VIRec* vi);
    void Joined() { mJoined = true; }
    void Lost() { mLost = true; }
    ListWatch* next() const { return mNext; }
    // This thread's.
    void NoteCut(VIRec* vi);
    ListWatch* outer() const { return mOuter; }
    bool notesCuts() const { return mNotesCuts; }

private:
    ListWatch* mNext = nullptr;             // the other watches (list lock)
    ListWatch* mOuter = nullptr;            // this thread's enclosing watch
    std::unordered_set<const VIRec*> mGone; // left the list since the gather (list lock)
    bool mJoined = false;                   // a VI joined since (list lock)
    bool mLost = false;                     // a change went unrecorded (list lock)
    bool mNotesCuts;
};

ListWatch* gWatches = nullptr; // list lock
thread_local ListWatch* tWatch = nullptr;
// The list records the purge's and the clean-up's walks visited under the
// list's hold (QXVIListWalkSteps).
std::atomic<uInt32> gWalkSteps{0};

ListWatch::ListWatch(bool notesCuts) : mNotesCuts(notesCuts) {
    mOuter = tWatch;
    tWatch = this;
    std::lock_guard<std::recursive_mutex> hold(gListLock);
    mNext = gWatches;
    gWatches = this;
}

ListWatch::~ListWatch() {
    {
        std::lock_guard<std::recursive_mutex> hold(gListLock);
        for (ListWatch** w = &gWatches; *w; w = &(*w)->mNext)
            if (*w == this) {
                *w = mNext;
                break;
            }
    }
    tWatch = mOuter;
}

bool ListWatch::Gather(bool fromTail, std::vector<VIRec*>* out) {
    out->clear();
    std::lock_guard<std::recursive_mutex> hold(gListLock);
    mGone.clear();
    mJoined = mLost = false;
    uInt32 steps = 0;
    bool ok = true;
    try {
        for (VIRec* v = fromTail ? gTail : gHead; v; v = fromTail ? v->prevVI : v->nextVI) {
            ++steps;
            if (!IsProxyVI(v)) out->push_back(v);
        }
    } catch (const std::bad_alloc&) {
        ok = false;
    }
    gWalkSteps.fetch_add(steps, std::memory_order_relaxed);
    return ok;
}

ListWatch::Listed ListWatch::Check(const VIRec* vi) {
    std::lock_guard<std::recursive_mutex> hold(gListLock);
    if (mJoined || mLost) return Listed::kStale;
    return mGone.count(vi) || IsProxyVI(vi) ? Listed::kNo : Listed::kYes;
}

void ListWatch::Left(const VIRec* vi) {
    if (mLost) return;
    try {
        mGone.insert(vi);
    } catch (const std::bad_alloc&) {
        mLost = true;
    }
}

void ListWatch::NoteCut(VIRec* vi) {
    if (cutLost) return;
    try {
        cut.push_back(vi);
    } catch (const std::bad_alloc&) {
        cutLost = true;
    }
}

void LinkAfter(VIRec* vi, VIRec* after) {
    if (!after) {
        vi->nextVI = gHead;
        vi->prevVI = nullptr;
        if (gHead) gHead->prevVI = vi;
        gHead = vi;
        if (!gTail) gTail = vi;
    } else {
        vi->prevVI = after;
        vi->nextVI = after->nextVI;
        if (after->nextVI) after->nextVI->prevVI = vi;
        after->nextVI = vi;
        if (gTail == after) gTail = vi;
    }
    gListNotEmpty = 1;
    IndexAdd(vi);
    if (!IsProxyVI(vi))
        for (ListWatch* w = gWatches; w; w = w->next())
            w->Joined();
}

void FreeAZ(UHandle& h) {
    if (h) AZDisposeHandle(h);
    h = nullptr;
}

void FreePath(Path& p) {
    if (p) FDestroyPath(&p);
    p = nullptr;
}

void FreeTypeMap(UHandle& h) {
    if (h) DSDisposeHandle(h);
    h = nullptr;
}

QXDataSpaceHeader* Hdr(UHandle dsh) {
    return dsh && *dsh ? reinterpret_cast<QXDataSpaceHeader*>(*dsh) : nullptr;
}

template <class T> T* FromWord(uint32_t w) {
    return reinterpret_cast<T*>(uintptr_t(w));
}
template <class T> uint32_t ToWord(T* p) {
    return uint32_t(reinterpret_cast<uintptr_t>(p));
}

// The clone lock (QXCloneLock): the mutex, this thread's holds, and the
// clones it took off their chains for disposal at the end of its outermost
// hold, linked through their own nextClone words (they are off every chain).
std::mutex gCloneLock; // constexpr-constructed: usable before any start-up
thread_local int32 tCloneHolds = 0;
thread_local UHandle tCloneDisposals = nullptr;

// Takes a parallel data space off its VI's chain (clone lock held); false
// when it is not on it.
bool Unchain(UHandle dsh) {
    QXDataSpaceHeader* ds = Hdr(dsh);
    VIRec* vi = ds ? FromWord<VIRec>(ds->vi) : nullptr;
    if (!vi || !vi->mainDS || dsh == vi->mainDS) return false;
    QXDataSpaceHeader* prev = Hdr(vi->mainDS);
    while (prev && FromWord<uChar*>(prev->nextClone) != dsh)
        prev = Hdr(FromWord<uChar*>(prev->nextClone));
    if (!prev) return false;
    prev->nextClone = ds->nextClone;
    ds->nextClone = 0;
    return true;
}

} // namespace

QXCloneLock::QXCloneLock() {
    if (tCloneHolds++ == 0) gCloneLock.lock();
}

QXCloneLock::~QXCloneLock() {
    if (--tCloneHolds > 0) return;
    UHandle pending = tCloneDisposals;
    tCloneDisposals = nullptr;
    gCloneLock.unlock();
    // Disposing may make holds of its own (and flush them); this list is ours.
    while (pending) {
        UHandle next = FromWord<uChar*>(Hdr(pending)->nextClone);
        Hdr(pending)->nextClone = 0;
        DisposeDataSpace(pending, false);
        pending = next;
    }
}

void QXCloneLock::DisposeLater(UHandle dsh) {
    QXDataSpaceHeader* ds = Hdr(dsh);
    if (!ds) return;
    Unchain(dsh);
    ds->nextClone = ToWord(tCloneDisposals);
    tCloneDisposals = dsh;
}

bool QXCloneLockHeldByMe() {
    return tCloneHolds > 0;
}

UHandle VIFirstParallelDataSpace(const VIRec* vi) {
    QXCloneLock hold;
    return vi && vi->mainDS ? FromWord<uChar*>(Hdr(vi->mainDS)->nextClone) : nullptr;
}

QXSeam<DataSpaceSeams> gDataSpaceSeams{&kDataSpaceLeast};

QXSeam<VIObjSeams> gVIObjSeams{&kVIObjLeast};

bool AutoPreallocateEnabled() {
    const VIObjSeams& app = gVIObjSeams.Now();
    return app.configBool(251) && app.configBool(-1);
}

void VIObjInit() {
    LinkerNamesInit();
    gDSSerial = 1;
    gPurgeFlag = true;
}

void VIObjUninit() {
    CleanUpTestSet(0);
    // Proxy VIs (and the VIs they call) left to their threads stay with them
    // for good: a disposal after this point would release names the linker
    // frees after the list. The proxy modules' locks come before the list's.
    gDataSpaceSeams.Now().abandonProxyVIs();
    std::lock_guard<std::recursive_mutex> hold(gListLock);
    // They leave the list here; their own disposals later find them off it.
    for (VIRec* v = gHead; v;) {
        VIRec* next = v->nextVI;
        v->nextVI = v->prevVI = nullptr;
        v = next;
    }
    gHead = gTail = nullptr;
    gListNotEmpty = 0;
    IndexReset();
    for (ListWatch* w = gWatches; w; w = w->next())
        w->Lost();
}

bool VIIsRunning(const VIRec* vi) {
    uInt32 s = QXEState(vi);
    return s == kVIStateRunning || s == kVIStateRunningReserved || s == kVIStateRunningSuspendOnCall;
}

QXVIListHold::QXVIListHold() {
    gListLock.lock();
}
QXVIListHold::~QXVIListHold() {
    gListLock.unlock();
}

// ---- Walks' keeps ----------------------------------------------------------------------------

namespace {

thread_local QXVIWalkPins* tPins = nullptr; // this thread's sets, innermost first
// Disposals waiting for keeps to drop: a keep's release that sees one wakes
// them (gKeepMutex, gKeepDropped), and one that sees none dropped its keep
// before any of them looked at the count.
std::atomic<int32> gKeepWaiters{0};
std::mutex gKeepMutex;
std::condition_variable gKeepDropped;
std::atomic<uInt32> gWalkWaits{0};

// The VI may be freed as soon as the count has dropped: it is not read after.
void DropKeep(VIRec* vi) {
    vi->walkKeeps.fetch_sub(1);
    if (gKeepWaiters.load() > 0) {
        std::lock_guard<std::mutex> hold(gKeepMutex);
        gKeepDropped.notify_all();
    }
}

// Waits until no walk keeps vi; vi is leaving, so no keep is added
// meanwhile. This thread's own keeps are dropped, not waited for.
void WaitForWalks(VIRec* vi) {
    if (vi->walkKeeps.load() == 0) return;
    QXVIWalkPins::DropOwnKeeps(vi);
    gKeepWaiters.fetch_add(1);
    {
        std::unique_lock<std::mutex> hold(gKeepMutex);
        if (vi->walkKeeps.load() > 0) gWalkWaits.fetch_add(1, std::memory_order_relaxed);
        // A walk that does not let go is a fault elsewhere; the record cannot
        // be freed under it, so the wait goes on, said once in the log.
        constexpr auto kWarnAfter = std::chrono::seconds(5);
        if (!gKeepDropped.wait_for(hold, kWarnAfter, [&] { return vi->walkKeeps.load() == 0; })) {
            DWarn("VI disposal: a walk has kept the VI for %d s; still waiting", int(kWarnAfter.count()));
            gKeepDropped.wait(hold, [&] { return vi->walkKeeps.load() == 0; });
        }
    }
    gKeepWaiters.fetch_sub(1);
}

} // namespace

QXVIWalkPins::QXVIWalkPins() : mOuter(tPins) {
    tPins = this;
}

QXVIWalkPins::~QXVIWalkPins() {
    for (VIRec* vi : mKept)
        if (vi) DropKeep(vi);
    tPins = mOuter;
}

bool QXVIWalkPins::Keep(VIRec* vi) {
    if (!vi || vi->leaving.load()) return false;
    mKept.push_back(vi);
    vi->walkKeeps.fetch_add(1);
    return true;
}

void QXVIWalkPins::DropOwnKeeps(VIRec* vi) {
    for (QXVIWalkPins* p = tPins; p; p = p->mOuter)
        for (VIRec*& kept : p->mKept)
            if (kept == vi) {
                kept = nullptr;
                DropKeep(vi);
            }
}

uInt32 QXVIWalkWaits() {
    return gWalkWaits.load(std::memory_order_relaxed);
}

VIRec* VIListHead() {
    return gHead;
}
VIRec* VIListTail() {
    return gTail;
}

int32 VIListCount(GnrcListHandle list) {
    return list ? GenericListNElts(list, int32(sizeof(VIRec*))) : 0;
}

VIRec* VIListAt(GnrcListHandle list, int32 index) {
    VIRec* vi = nullptr;
    if (list) GenericListRetrieveElt(list, &vi, int32(sizeof(VIRec*)), index);
    return vi;
}

// The caller and subVI lists change under the list's lock: walks of a
// hierarchy from other threads (a reset's report to the host) read them
// under its hold.
MgErr VIAddSubVI(VIRec* caller, VIRec* sub) {
    if (!caller || !sub) return kMgErrArg;
    std::lock_guard<std::recursive_mutex> hold(gListLock);
    if (!caller->subVIs && !(caller->subVIs = GenericListNew(4, int32(sizeof(VIRec*))))) return kMgErrMemFull;
    if (!sub->callers && !(sub->callers = GenericListNew(4, int32(sizeof(VIRec*))))) return kMgErrMemFull;
    if (!ListContains(caller->subVIs, sub)) {
        MgErr err = GenericListInsert(caller->subVIs, &sub, int32(sizeof(VIRec*)), 4, VIListCount(caller->subVIs));
        if (err) return err;
    }
    if (!ListContains(sub->callers, caller)) {
        MgErr err = GenericListInsert(sub->callers, &caller, int32(sizeof(VIRec*)), 4, VIListCount(sub->callers));
        if (err) {
            ListRemove(caller->subVIs, sub);
            return err;
        }
    }
    return kMgErrNone;
}

void VIRemoveSubVI(VIRec* caller, VIRec* sub) {
    if (!caller || !sub) return;
    std::lock_guard<std::recursive_mutex> hold(gListLock);
    ListRemove(caller->subVIs, sub);
    ListRemove(sub->callers, caller);
    for (ListWatch* w = tWatch; w; w = w->outer())
        if (w->notesCuts()) w->NoteCut(sub);
}

// ---- The list of VIs in memory ----------------------------------------------

bool IsVIInMemory(const void* p) {
    if (!p) return false;
    std::lock_guard<std::recursive_mutex> hold(gListLock);
    if (p == gTail) return true;
    for (VIRec* v = gHead; v; v = v->nextVI)
        if (v == p) return true;
    return false;
}

bool VIHasDataSpace(VIRec* vi, UHandle dsh) {
    if (!vi || !dsh) return false;
    QXCloneLock hold;
    UHandle h = vi->mainDS;
    for (int32 guard = 0; h && *h && guard < (1 << 20); ++guard) {
        auto* p = reinterpret_cast<QXDataSpaceHeader*>(*h);
        if (h == dsh) return std::memcmp(p->signature, kQXDataSpaceSignature, 4) == 0;
        h = reinterpret_cast<UHandle>(uintptr_t(p->nextClone));
    }
    return false;
}

// Proxy callees on the list: a look for calls under way in them walks the
// list only while there are any.
std::atomic<int32> gListedProxyCallees{0};

bool QXAnyProxyCalleeListed() {
    return gListedProxyCallees.load(std::memory_order_acquire) > 0;
}

void InsertVIInList(VIRec* vi) {
    if (!vi) return;
    std::lock_guard<std::recursive_mutex> hold(gListLock);
    if (OnList(vi)) {
        DWarnInternal("VI already on TestSet");
        return;
    }
    int32 n = VIListCount(vi->subVIs);
    VIRec* after = nullptr;
    bool callerPassed = false, conflict = false;
    for (VIRec* w = gHead; w && n > 0; w = w->nextVI) {
        if (ListContains(vi->subVIs, w)) {
            after = w;
            --n;
            if (callerPassed) conflict = true;
        }
        if (ListContains(vi->callers, w)) callerPassed = true;
    }
    LinkAfter(vi, after);
    if (vi->viType == kVITypeProxyCallee) gListedProxyCallees.fetch_add(1, std::memory_order_release);
    if (!conflict) return;
    // Callers stood before a subVI: move each caller behind the VI again. The
    // recursion follows the caller graph upwards; a caller is re-placed once
    // per level, and a cycle of calls (which the linker refuses) is cut by
    // the bound on the depth.
    static int32 depth = 0;
    if (depth > 1000) return;
    ++depth;
    int32 nc = VIListCount(vi->callers);
    for (int32 i = 0; i < nc; ++i) {
        VIRec* c = VIListAt(vi->callers, i);
        if (c && c != vi && OnList(c)) {
            RemoveVIFromList(c);
            InsertVIInList(c);
        }
    }
    --depth;
}

bool RemoveVIFromList(VIRec* vi) {
    if (!vi) return false;
    std::lock_guard<std::recursive_mutex> hold(gListLock);
    if (!OnList(vi)) return false;
    if (vi->prevVI)
        vi->prevVI->nextVI = vi->nextVI;
    else
        gHead = vi->nextVI;
    if (vi->nextVI)
        vi->nextVI->prevVI = vi->prevVI;
    else
        gTail = vi->prevVI;
    vi->nextVI = vi->prevVI = nullptr;
    if (vi->viType == kVITypeProxyCallee) gListedProxyCallees.fetch_sub(1, std::memory_order_release);
    IndexDrop(vi, vi->linkerName);
    if (!IsProxyVI(vi))
        for (ListWatch* w = gWatches; w; w = w->next())
            w->Left(vi);
    if (!gHead) {
        gListNotEmpty = 0;
        IndexReset();
    }
    return true;
}

void VIListPlaceLinked(VIRec* caller, VIRec* callee) {
    if (!caller || !callee) return;
    std::lock_guard<std::recursive_mutex> hold(gListLock);
    const bool callerOn = RemoveVIFromList(caller);
    if (RemoveVIFromList(callee)) InsertVIInList(callee);
    if (callerOn) InsertVIInList(caller);
}

void VIListNameChanged(VIRec* vi, const LinkerName* old) {
    if (!vi) return;
    std::lock_guard<std::recursive_mutex> hold(gListLock);
    if (!OnList(vi) || vi->linkerName == old) return;
    IndexDrop(vi, old);
    IndexAdd(vi);
}

int32 MarkTreeMembers(VIRec* vi, int32 arg, bool skipExcluded) {
    if (!vi) {
        DWarnInternal("MarkTreeMembers: NULL VI");
        return 0;
    }
    if (vi->execFlags & kExecFlagVisited) return 0;
    if (skipExcluded && (QXFlagsB(vi) & kVIFlag2Excluded)) return 0;
    QXFlagWordSet(&vi->execFlags, kExecFlagVisited);
    int32 count = 0;
    if (!((QXFlagsB(vi) & kVIFlag2LinkedTop) && VIListCount(vi->callers) > 0)) {
        QXFlagWordSet(&vi->execFlags, kExecFlagMember);
        count = 1;
    }
    int32 n = VIListCount(vi->subVIs);
    for (int32 i = 0; i < n; ++i)
        count += MarkTreeMembers(VIListAt(vi->subVIs, i), arg, skipExcluded);
    return count;
}

// ---- Purge protection ----------------------------------------------------------

int32 SetPurgeability(VIRec* vi, bool purgeable) {
    if (!vi) return 0;
    int32 result;
    if (purgeable) {
        result = __atomic_sub_fetch(&vi->purgeProtect, 1, __ATOMIC_SEQ_CST);
        if (result < 0) {
            DWarnInternal("SetPrgeability TRUE became negative");
            // Bounded: each step adds one, and the count cannot fall further
            // than once per concurrent release.
            for (int32 guard = 0; guard < (1 << 20); ++guard)
                if (__atomic_add_fetch(&vi->purgeProtect, 1, __ATOMIC_SEQ_CST) >= 0) break;
        }
    } else {
        result = __atomic_add_fetch(&vi->purgeProtect, 1, __ATOMIC_SEQ_CST);
        if (result <= 0) {
            DWarnInternal("SetPurgeability FALSE was negative");
            for (int32 guard = 0; guard < (1 << 20); ++guard)
                if (__atomic_add_fetch(&vi->purgeProtect, 1, __ATOMIC_SEQ_CST) > 0) break;
        }
    }
    return result;
}

bool IsPurgeable(VIRec* vi) {
    if (!vi) return false;
    int32 expected = 0;
    return __atomic_compare_exchange_n(&vi->purgeProtect, &expected, 0, false, __ATOMIC_SEQ_CST, __ATOMIC_SEQ_CST);
}

// ---- Data spaces ---------------------------------------------------------------------

QXDataSpaceHeader* DSHeader(UHandle dsh) {
    return Hdr(dsh);
}

QXDataSpaceHeader* CallerHeaderOf(QXDataSpaceHeader* ds) {
    if (!ds || !ds->callerDS) return nullptr;
    auto asHandle = reinterpret_cast<UHandle>(uintptr_t(ds->callerDS));
    // Data spaces are aligned blocks (or, for some proxies, ordinary DS
    // handles); both registries are asked, no word is read to guess.
    const bool handle = AlignedDSPtrIsBlock(asHandle) || DSCheckHandle(asHandle) == kMgErrNone;
    QXDataSpaceHeader* up = handle ? Hdr(asHandle) : reinterpret_cast<QXDataSpaceHeader*>(asHandle);
    return up == ds ? nullptr : up;
}

bool VIOwnsDataSpace(const VIRec* vi, UHandle dsh) {
    if (!vi || !dsh) return false;
    QXCloneLock hold;
    // Bounded by the number of data spaces that can exist in 32 bits.
    for (UHandle d = vi->mainDS; d; d = FromWord<uChar*>(Hdr(d)->nextClone))
        if (d == dsh) return true;
    return false;
}

int32 VIParallelDataSpaceCount(const VIRec* vi) {
    int32 n = 0;
    QXCloneLock hold;
    if (vi && vi->mainDS)
        for (UHandle d = FromWord<uChar*>(Hdr(vi->mainDS)->nextClone); d; d = FromWord<uChar*>(Hdr(d)->nextClone))
            ++n;
    return n;
}

void InitDataSpace(UHandle dsh) {
    QXDataSpaceHeader* ds = Hdr(dsh);
    VIRec* vi = ds ? FromWord<VIRec>(ds->vi) : nullptr;
    if (!ds || !vi) {
        DWarn("InitDataSpace: no ds/vi!");
        return;
    }
    // Execution threads write its indicators while the main thread reads them:
    // its DCO transfer locks and update queue are made only when this is set.
    ds->multiThreaded = gDataSpaceSeams.Now().execMultiThreaded() ? 1 : 0;
    ds->state = 0;
    if (dsh == vi->mainDS) {
        ds->viFlag1000 = (vi->viFlags & kVIFlagCopied1000) ? 1 : 0;
        uint8_t pf = 0;
        if (vi->viFlags & kVIFlagPanel8000) {
            pf |= 1;
            if (vi->viFlags & kVIFlagPanel40) pf |= 2;
        }
        if (QXFlagsB(vi) & kVIFlag2Panel) pf |= 4;
        __atomic_store_n(&ds->panelFlags, pf, __ATOMIC_RELAXED); // changed by flag changes on any thread
        if (vi->fpHeap) {
            ds->fpHeap = ToWord(vi->fpHeap);
            ds->wantsUpdates = 1;
        } else {
            ds->fpHeap = 0;
            ds->wantsUpdates = ((vi->viFlags & kVIFlagAlwaysUpdates) || (vi->viFlags3 & kVIFlag3WantsUpdates)) ? 1 : 0;
        }
    } else {
        QXCloneLock hold;
        QXDataSpaceHeader* main = Hdr(vi->mainDS);
        if (main) {
            ds->nextClone = main->nextClone;
            main->nextClone = ToWord(dsh);
            ds->fpUpdateQueue = main->fpUpdateQueue;
            ds->inherited = main->inherited;
            ds->procTable = main->procTable;
        }
        ds->viFlag1000 = 0;
        ds->wantsUpdates = 0;
    }
    ds->self = ToWord(ds);
    ds->dsHandle = ToWord(dsh);
    ds->priority = uint8_t(vi->priority);
    ds->path = ToWord(vi->path);
    ds->debug = uint8_t(((vi->execFlags & kExecFlagDebug20) ? 2 : 0) | ((vi->execFlags & kExecFlagDebug8000) ? 4 : 0));
    ds->state = 0;
    ds->setAtInit = 1;
    ds->dsSerial = __atomic_fetch_add(&gDSSerial, 1, __ATOMIC_RELAXED);
    ds->codeBlock = vi->codeHandle ? ToWord(*vi->codeHandle) : 0;
    std::memcpy(ds->signature, kQXDataSpaceSignature, 4);
    // Diagram code that waits for panel activity waits on this occurrence.
    if (!ds->occurrence) ds->occurrence = AllocOccur();
    // The execution system's entry record, locks and elements.
    if (gDataSpaceSeams.Now().execInit(ds, (vi->viFlags & kVIFlagSubroutinePriority) != 0) != kMgErrNone)
        DWarn("InitDataSpace: no memory for the data space's locks");
    gDataSpaceSeams.Now().updateDebugState(ds);
}

UHandle NewVIDataSpace(VIRec* vi, UHandle typeMap, int32 dataSize, bool parallel) {
    if (!vi || dataSize < 0 || dataSize > 0x7FFFFFFF - int32(kQXDataSpaceHeaderSize)) return nullptr;
    if (parallel ? !vi->mainDS : vi->mainDS != nullptr) return nullptr;
    UHandle dsh = AlignedDSPtrNewAligned(int32(kQXDataSpaceHeaderSize) + dataSize, 8);
    if (!dsh) return nullptr;
    QXDataSpaceHeader* ds = Hdr(dsh);
    ds->vi = ToWord(vi);
    ds->typeMap = ToWord(typeMap);
    if (!parallel) vi->mainDS = dsh;
    InitDataSpace(dsh);
    return dsh;
}

MgErr CreateProxyDataSpace(VIRec* vi, UHandle* out) {
    *out = nullptr;
    UHandle td = DSNewHClr(int32(sizeof(kProxyDSTD)));
    if (!td) return kMgErrMemFull;
    std::memcpy(*td, kProxyDSTD, sizeof(kProxyDSTD));
    vi->typeMap = td;
    UHandle dsh = NewVIDataSpace(vi, td, 0, false);
    if (!dsh) return kMgErrMemFull;
    *out = dsh;
    return kMgErrNone;
}

void DisposeDataSpace(UHandle dsh, bool removePublic) {
    QXDataSpaceHeader* ds = Hdr(dsh);
    if (!ds) return;
    VIRec* vi = FromWord<VIRec>(ds->vi);
    if (!ds->typeMap) DWarn("No typemap for dataspace");
    WEventQueuePurge(&PurgeDSHeaderEvents, dsh);
    // No clump of it may still run; its locks and pending requests go.
    gDataSpaceSeams.Now().execDispose(ds);
    if (ds->occurrence) {
        DeallocOccur(Occurrence(ds->occurrence));
        ds->occurrence = 0;
    }
    bool isMain = vi && vi->mainDS == dsh;
    gDataSpaceSeams.Now().panelDispose(ds, isMain || !vi);
    if (vi && !isMain) {
        {
            QXCloneLock hold;
            Unchain(dsh);
            ds->nextClone = 0;
        }
        ds->fpUpdateQueue = 0;
        ds->procTable = 0;
        if (ds->fpHeap && vi->mainDS) Hdr(vi->mainDS)->fpHeap = ds->fpHeap;
    }
    if (removePublic && vi) {
        if (vi->viType == kVITypeVI || vi->viType == kVITypeLinked4 || vi->viType == kVITypeCustomControl ||
            vi->viType == kVITypeLinked7 || vi->viType == kVITypeProxyCaller)
            gVIObjSeams.Now().dataSpaceGoing(dsh);
        // A file may store any type, and the loader links the data space of
        // every type: a public of this data space never outlives it.
        RemoveDSPublic(dsh);
    }
    // The proc table belongs to the compiled code; a stand-alone table is
    // owned by the execution system, which has not given us one yet.
    ds->procTable = 0;
    if (ds->typeMap) {
        UHandle tm = FromWord<uChar*>(ds->typeMap);
        if (*tm) {
            const TD* td = reinterpret_cast<const TD*>(*tm);
            uChar* start = *dsh;
            DeflateData(td, start, start + AlignedDSPtrSize(dsh));
        }
    }
    if (isMain) {
        if (ds->nextClone) DWarnInternal("Parallel Dataspaces not disposed");
        vi->mainDS = nullptr;
    }
    AlignedDSPtrDispose(dsh);
}

// ---- Creation -----------------------------------------------------------------------------

namespace {
constinit std::atomic<uInt32> gLastVISerial{0};
} // namespace

uInt32 QXNewVISerial() {
    // Bounded: 0 comes once in 2^32 numbers.
    for (;;)
        if (const uInt32 s = gLastVISerial.fetch_add(1, std::memory_order_relaxed) + 1) return s;
}

VIRec* NewVICore(int16 type, ConstPStr name, int32, bool) {
    auto* vi = new (std::nothrow) VIRec;
    if (!vi) {
        DPrintf("NewVICore Failed");
        return nullptr;
    }
    static const uChar kEmpty[1] = {0};
    {
        // Found (or made) and referenced in one hold of the linker: a name
        // nobody references yet is the name sweep's to free in between.
        QXLinkerLock linker;
        vi->linkerName = NameFindOrCreate(name ? name : kEmpty);
        LinkerNameAddRef(vi->linkerName);
    }
    vi->viType = type;
    vi->priority = 1;
    vi->rtMenu.menuWord = 4; // the run-time-menu word: initialised, no menu
    bool ok = type == kVITypeProxyCaller || type == kVITypeProxyCallee;
    if (!ok) DWarn("Incompatible viType");
    if (ok) {
        vi->lastWord = 0;
        vi->lastWords[3] = vi->lastWords[4] = 1;
        vi->defaultBlock = AZNewHClr(4);
        ok = vi->defaultBlock != nullptr;
    }
    if (ok) {
        vi->execSystem = 0xFFFFFFFF;
        vi->execFlags = kExecFlagInitial;
        vi->eState = kVIStateIdle;
        if (type == kVITypeProxyCallee) {
            vi->connPane = AZNewHClr(int32(sizeof(kProxyConnPane)));
            if (vi->connPane) std::memcpy(*vi->connPane, kProxyConnPane, sizeof(kProxyConnPane));
            ok = vi->connPane != nullptr;
        }
    }
    if (ok) ok = AddVIPublic(vi) == kMgErrNone;
    if (ok) {
        if (!name) DPrintf("NewVICore: name was NULL... You wanted the window opened??");
        InsertVIInList(vi);
        const VIObjSeams& app = gVIObjSeams.Now();
        if (app.configBool(350)) QXFlagsBSet(vi, kVIFlag2Token350);
        if (AutoPreallocateEnabled())
            QXFlagWordSet(&vi->viFlags, kVIFlagAutoPreallocate);
        else
            QXFlagWordClear(&vi->viFlags, kVIFlagAutoPreallocate);
        if (type == kVITypeProxyCaller) {
            QXFlagWordSet(&vi->viFlags, kVIFlagReentrant);
        } else {
            vi->execSystem = 0;
            UHandle dsh = nullptr;
            ok = CreateProxyDataSpace(vi, &dsh) == kMgErrNone;
        }
    }
    if (ok) {
        vi->kindFlags = 0;
        return vi;
    }
    DPrintf("NewVICore Failed");
    if (OnList(vi)) {
        DisposeVI(vi, true);
        return nullptr;
    }
    if (type == kVITypeProxyCallee) FreeAZ(vi->connPane);
    FreeAZ(vi->defaultBlock);
    LinkerNameReleaseNow(vi->linkerName);
    delete vi;
    return nullptr;
}

namespace {
void NoBindingsLoad(VIRec*, const uChar*, int32) {}
void NoBindingsDispose(VIRec*) {}
constexpr VIBindingSeams kVIBindingLeast = {&NoBindingsLoad, &NoBindingsDispose};
} // namespace
QXSeam<VIBindingSeams> gVIBindingSeams{&kVIBindingLeast};

// ---- Disposal -----------------------------------------------------------------------------

namespace {

std::atomic<int32> gLateDisposals{0};

// The disposal of a VI whose references' disposal gave way: made again on a
// thread of its own, which waits for the calls that keep the VI. Without a
// thread the VI stays in memory, off the list: better than freed under a
// call.
void DisposeLater(VIRec* vi, bool removePublic) {
    gLateDisposals.fetch_add(1);
    try {
        std::thread([vi, removePublic] {
            DisposeVI(vi, removePublic);
            gLateDisposals.fetch_sub(1);
        }).detach();
    } catch (...) {
        gLateDisposals.fetch_sub(1);
        DWarn("VI disposal: no thread to finish a disposal that waits for calls; the VI stays in memory");
    }
}

} // namespace

int32 VILateDisposalsUnderWay() {
    return gLateDisposals.load();
}

void DisposeVI(VIRec* vi, bool removePublic) {
    if (!vi) return;
    if (VIIsRunning(vi)) DWarnInternal("Disposing VI without calling Reset on it!");
    // Whatever its type, a VI on the list leaves it first: opens by name or
    // path on other threads no longer find it once its references are
    // refused and waited for, and a freed record left linked would be
    // walked by the next purge (the loader lists probes, type 1, too).
    // Walks that gathered it under the list's hold before act on it after
    // the hold: from here on none keeps it, and the ones that do are waited
    // for before anything of it is freed.
    {
        std::lock_guard<std::recursive_mutex> hold(gListLock);
        vi->leaving.store(true);
        RemoveVIFromList(vi);
    }
    WaitForWalks(vi);
    // No VI or object reference may outlive the record it names. Their
    // disposal gives way when this thread's call keeps a VI whose disposal
    // on another thread waits for it, while a call there keeps this VI: the
    // VI goes later, once that call has ended, and this thread's call may end
    // meanwhile.
    if (!gVIObjSeams.Now().disposeVIRefs(vi)) {
        DisposeLater(vi, removePublic);
        return;
    }
    // Messages queued for the main loop that name this VI go with it.
    WEventQueuePurge(&PurgeVIEvents, vi);
    gDataSpaceSeams.Now().disposeObservers(vi);
    RTMenuRelease(&vi->rtMenu);
    FDestroyPath(&vi->rtMenu.menuPath);
    // The bindings reach the data space: they go before it.
    if (vi->fptlBindings) gVIBindingSeams.Now().dispose(vi);
    if (vi->linkerName)
        for (int32 guard = 0; guard < (1 << 20) && !IsPurgeable(vi); ++guard)
            SetPurgeability(vi, true);
    if (vi->mainDS) {
        // Callers' slots are cleared first (disposing the clones made for
        // them); the parallel data spaces left go next, so that the main one
        // leaves an empty chain.
        if (removePublic) LinkerUnlinkDataSpaceReferrers(vi->mainDS);
        for (int32 guard = 0; guard < (1 << 24); ++guard) {
            UHandle clone = VIFirstParallelDataSpace(vi);
            if (!clone) break;
            LinkerDisposeClone(clone);
        }
        DisposeDataSpace(vi->mainDS, removePublic);
        vi->mainDS = nullptr;
    }
    FreeAZ(vi->defaultBlock);
    QXUnbindVICode(vi);
    if (vi->viType != kVITypeProxyCaller) FreeAZ(vi->connPane);
    if (vi->viType != kVITypeProxyCaller && vi->viType != kVITypeProxyCallee) {
        // Bound code is a block of executable memory; unbound code the loader's copy.
        if (IsCodeBlock(vi->codeHandle))
            DisposeCodeBlock(vi->codeHandle);
        else
            FreeAZ(vi->codeHandle);
    }
    vi->connPane = vi->codeHandle = nullptr;
    FreeTypeMap(vi->typeMap);
    if (removePublic) {
        QXFlagWordSet(&vi->viFlags3, kVIFlag3PublicRemoved);
        RemoveVIPublic(vi);
    }
    // The call graph: nobody may keep a pointer to this VI.
    for (int32 guard = 0; guard < (1 << 20) && VIListCount(vi->subVIs) > 0; ++guard)
        VIRemoveSubVI(vi, VIListAt(vi->subVIs, 0));
    for (int32 guard = 0; guard < (1 << 20) && VIListCount(vi->callers) > 0; ++guard)
        VIRemoveSubVI(VIListAt(vi->callers, 0), vi);
    if (vi->subVIs) GenericListDispose(vi->subVIs);
    if (vi->callers) GenericListDispose(vi->callers);
    if (vi->proxyCallers) GenericListDispose(vi->proxyCallers);
    for (Path& p : vi->paths)
        FreePath(p);
    FreePath(vi->path);
    FreeAZ(vi->title);
    if (vi->linkerName) LinkerNameReleaseNow(vi->linkerName);
    vi->linkerName = nullptr;
    if (vi->description) DSDisposeHandle(reinterpret_cast<UHandle>(vi->description));
    if (vi->helpTag) DSDisposeHandle(reinterpret_cast<UHandle>(vi->helpTag));
    FreePath(vi->helpPath);
    FreeAZ(vi->docPane);
    gVITagSeams.Now().dispose(&vi->taggedData);
    if (vi->resFile) RCloseFile(vi->resFile);
    vi->resFile = 0;
    delete vi;
}

bool VICanBeDisposed(VIRec* vi) {
    return vi && vi->viType != kVITypeProxyCaller && gVIObjSeams.Now().viRefCount(vi) == 0 && IsPurgeable(vi) &&
           !HasCallers(vi) && !(vi->viFlags3 & kVIFlag3NeverPurge);
}

namespace {

// Whether a purge may take a VI: nobody uses it. A running VI is in use
// (the start-up VIs and the host's runs hold nothing else), and so is one a
// proxy VI still reaches into.
bool PurgeMayTake(VIRec* vi) {
    return VICanBeDisposed(vi) && !VIIsRunning(vi) && !gDataSpaceSeams.Now().proxyCallsIn(vi);
}

// The reset of a VI that is to go, waited for, and the judgement whether it
// may: false while its run or a subVI call in it goes on (see
// DataSpaceSeams::resetForDisposal). A VI that is not running is only
// judged. Without a data space nothing runs in it: it is marked idle.
bool ResetForDisposal(VIRec* vi) {
    if (!vi->mainDS) {
        ResetVI(vi);
        return true;
    }
    return gDataSpaceSeams.Now().resetForDisposal(DSHeader(vi->mainDS));
}

// TryDisposeVI's work; mayReset false (a purge): a VI found running is left
// as it is, never reset under its run. True when the VI is gone.
bool TryDispose(VIRec* vi, bool force, bool mayReset) {
    bool stays = false;
    if (mayReset && VIIsRunning(vi) && gVIObjSeams.Now().viRefCount(vi) == 0 && (IsPurgeable(vi) || force) &&
        !(QXFlagsB(vi) & kVIFlag2RemotePanelClient)) {
        // The run is reset and its end waited for: the VI's elements and its
        // callees' hand-backs point into its data spaces.
        if (!ResetForDisposal(vi)) {
            DWarn("TryDisposeVI: the run did not end; the VI stays until it has");
            stays = true;
        }
    }
    // A VI whose run goes on (not reset, or not ended), or with a subVI call
    // still inside it, is never freed under them: it waits, pending, for a
    // later purge. A proxy callee goes under its module's lock, where a
    // thread may be handing it out.
    bool gone = false;
    if (vi->viType == kVITypeProxyCallee) {
        gone = gDataSpaceSeams.Now().disposeProxyVI(vi, false);
    } else if (!stays && (mayReset ? !VIIsRunning(vi) && VICanBeDisposed(vi) : PurgeMayTake(vi)) &&
               ResetForDisposal(vi)) {
        DisposeVI(vi, true);
        gone = true;
    }
    if (!gone && !(vi->viFlags & kVIFlagsKeepNotPending)) QXFlagWordSet(&vi->execFlags, kExecFlagPendingDisposal);
    return gone;
}

} // namespace

int32 TryDisposeVI(VIRec* vi, int32, bool force) {
    if (vi) TryDispose(vi, force, true);
    return 0;
}

namespace {

// Disposes of a VI the purge may take (TryDispose without a reset); the log
// names each VI the purge disposes of. True when it is gone.
bool PurgeOne(VIRec* pick, bool force) {
    uChar name[256] = {0};
    if (pick->linkerName) std::memcpy(name, pick->linkerName->text, size_t(pick->linkerName->text[0]) + 1);
    gPurgeFlag = false;
    const bool gone = TryDispose(pick, force, false);
    gPurgeFlag = true;
    if (gone) DPrintf("PurgeUnusedVIs: '%p' disposed", name);
    return gone;
}

} // namespace

namespace {

// Whether a gathered VI is still on the list; a watch gone stale asks for a
// new gather (and answers no).
bool StillListed(ListWatch& watch, const VIRec* vi, bool* gather) {
    const ListWatch::Listed listed = watch.Check(vi);
    if (listed == ListWatch::Listed::kStale) *gather = true;
    return listed == ListWatch::Listed::kYes;
}

} // namespace

uInt32 QXVIListWalkSteps() {
    return gWalkSteps.load(std::memory_order_relaxed);
}

void PurgeUnusedVIs(bool force) {
    // The VIs are gathered under the list's hold and judged after it: the
    // judgement asks the VI Server, whose lock is never taken under the hold.
    // Only VIs nobody uses go: a running VI (a start-up VI, one the host or
    // a client ran) runs on, and one a proxy VI reaches into stays. A VI
    // tried and left is not tried again, so each round disposes of a VI or
    // passes one by: the rounds are bounded by the list.
    // The walk goes on from the VI disposed of instead of starting again at
    // the tail: a disposal frees callees, which stand before their callers,
    // further along. What a disposal changed behind the walk (a reference
    // another VI's data held, say) is met by one more walk from the tail,
    // made when a VI was passed by before a disposal; a VI that joins the
    // list meanwhile starts the walk again from a new gather.
    ListWatch watch(false);
    std::vector<VIRec*> listed;
    std::unordered_set<const VIRec*> tried;
    size_t next = 0;
    bool gather = true, passedBy = false, again = false;
    for (int32 round = 0; round < (1 << 20); ++round) {
        if (gather) {
            if (!watch.Gather(true, &listed)) return;
            next = 0;
            gather = passedBy = again = false;
        }
        VIRec* pick = nullptr;
        while (!pick && !gather && next < listed.size()) {
            VIRec* v = listed[next++];
            if (tried.count(v) || !StillListed(watch, v, &gather)) continue;
            if (PurgeMayTake(v))
                pick = v;
            else
                passedBy = true;
        }
        if (gather) continue;
        if (!pick) {
            if (!again) return;
            gather = true;
            continue;
        }
        try {
            tried.insert(pick);
        } catch (const std::bad_alloc&) {
            return;
        }
        if (PurgeOne(pick, force) && passedBy) again = true;
    }
}

int32 CleanUpTestSet(int32 arg) {
    // Each round disposes at least the chosen VI (protection dropped, callers
    // cut), or leaves a VI still in use (a proxy VI, a VI a call through a
    // proxy caller runs in, or one whose run or a subVI call in it goes on
    // after its reset), so the loop ends after at most one round per VI.
    // The choice is made as the purge makes it: gathered under the list's
    // hold, judged after it.
    // The VIs are gathered once, from the head, and the choice goes on along
    // them from where it stopped; a VI it passed by is judged again when it
    // lost a caller (a disposal cut it), the first such from the head before
    // the walk goes on. The purge after each disposal judges, after the
    // first, only the VIs that lost a caller since, from the tail; a VI
    // freed otherwise goes with the fall-back. A VI that joins the list
    // meanwhile starts the choice again from a new gather.
    // Nobody reaches the VIs from outside while they go.
    if (void (*going)() = gVIObjSeams.Now().testSetGoing) going();
    ListWatch watch(true);
    std::vector<VIRec*> order;                   // gathered from the head
    std::unordered_map<const VIRec*, size_t> at; // each one's place in order
    size_t next = 0;                             // the first place the choice has not judged
    std::priority_queue<size_t, std::vector<size_t>, std::greater<size_t>> again; // places before next, head first
    std::priority_queue<size_t> purgeNext;      // places the purge is to judge, tail first
    std::unordered_set<const VIRec*> leftInUse; // VIs whose threads are still inside them
    bool gather = true, fullPurge = true;
    // The VIs that lost a caller since the last take, to be judged again;
    // false when one went unrecorded.
    auto takeCuts = [&](bool forPurge) {
        try {
            for (VIRec* v : watch.cut) {
                const auto it = at.find(v);
                if (it == at.end()) continue;
                if (it->second < next) again.push(it->second);
                if (forPurge) purgeNext.push(it->second);
            }
        } catch (const std::bad_alloc&) {
            watch.cutLost = true;
        }
        watch.cut.clear();
        return !watch.cutLost;
    };
    for (int32 round = 0; round < (1 << 20); ++round) {
        if (gather || !takeCuts(false)) {
            // Without memory for all of them the fall-back takes the others.
            watch.Gather(false, &order);
            at.clear();
            try {
                at.reserve(order.size());
                for (size_t i = 0; i < order.size(); ++i)
                    at.emplace(order[i], i);
            } catch (const std::bad_alloc&) {
                order.clear();
                at.clear();
            }
            next = 0;
            again = {};
            purgeNext = {};
            watch.cut.clear();
            watch.cutLost = false;
            gather = false;
            fullPurge = true;
        }
        VIRec* pick = nullptr;
        auto choose = [&](size_t i) {
            VIRec* v = order[i];
            if (leftInUse.count(v) || !StillListed(watch, v, &gather)) return;
            if (!HasCallers(v) && gVIObjSeams.Now().viRefCount(v) == 0 && IsPurgeable(v)) pick = v;
        };
        while (!pick && !gather && !again.empty()) {
            const size_t i = again.top();
            again.pop();
            choose(i);
        }
        while (!pick && !gather && next < order.size())
            choose(next++);
        if (gather) continue;
        bool proxy = false;
        if (!pick) {
            QXVIListHold hold;
            uInt32 steps = 0;
            for (VIRec* v = gTail; v && !pick; v = v->prevVI) {
                ++steps;
                if (!leftInUse.count(v)) pick = v;
            }
            gWalkSteps.fetch_add(steps, std::memory_order_relaxed);
            if (!pick) break;
            proxy = IsProxyVI(pick);
        }
        // Proxy VIs are their threads': each goes under its module's lock
        // once no call of it is under way; a VI that proxy callers call goes
        // after them, and one whose call of a remote VI is under way stays
        // (the reply hands the call back to it). One still in use after the
        // wait stays for its thread.
        bool stays = false;
        if (proxy) {
            if (pick->viType == kVITypeProxyCaller)
                DPrintf("Killing off ProxyCaller VI in CleanUpTestSet() : %p",
                        pick->linkerName ? pick->linkerName->text : nullptr);
            stays = !gDataSpaceSeams.Now().disposeProxyVI(pick, true);
        } else {
            stays = !gDataSpaceSeams.Now().endProxyCallsOf(pick);
        }
        if (stays) {
            if (proxy)
                DWarn("CleanUpTestSet: a proxy VI is still in use; it is left to its thread");
            else
                DWarn("CleanUpTestSet: a VI is still in use through a proxy VI; it is left to its thread");
            try {
                leftInUse.insert(pick);
            } catch (const std::bad_alloc&) {
                break;
            }
            continue;
        }
        if (proxy) continue; // gone
        // A running VI is reset and the reset's end waited for: its clumps
        // may still be queued or running, and its callees' returns write into
        // its data space. One whose run did not end in time, or with a subVI
        // call still inside it, stays, never freed under them.
        if (!ResetForDisposal(pick)) {
            DWarn("CleanUpTestSet: a VI still runs after its reset; it is left to its thread");
            try {
                leftInUse.insert(pick);
            } catch (const std::bad_alloc&) {
                break;
            }
            continue;
        }
        for (int32 guard = 0; guard < (1 << 20) && !IsPurgeable(pick); ++guard)
            SetPurgeability(pick, true);
        // At shutdown callers no longer keep a VI: every VI goes.
        DisposeVI(pick, true);
        (void)arg;
        if (fullPurge) {
            PurgeUnusedVIs(false);
            fullPurge = false;
            continue;
        }
        // Since the last purge only a VI that lost a caller can have become
        // free: those are judged, callers first, and the callees of each
        // one disposed of after it.
        bool purged = takeCuts(true);
        std::unordered_set<const VIRec*> tried;
        while (purged && !purgeNext.empty()) {
            VIRec* v = order[purgeNext.top()];
            purgeNext.pop();
            if (tried.count(v)) continue;
            const ListWatch::Listed listed = watch.Check(v);
            if (listed == ListWatch::Listed::kStale) {
                purged = false;
                break;
            }
            if (listed == ListWatch::Listed::kNo || !PurgeMayTake(v)) continue;
            try {
                tried.insert(v);
            } catch (const std::bad_alloc&) {
                purged = false;
                break;
            }
            PurgeOne(v, false);
            purged = takeCuts(true);
        }
        if (!purged) {
            // A change it cannot follow: the purge as anywhere else, and the
            // choice from a new gather.
            purgeNext = {};
            PurgeUnusedVIs(false);
            gather = true;
        }
    }
    return 0;
}

MgErr SetVITitle(VIRec* vi, ConstPStr title, int32* changed, bool) {
    if (changed) *changed = 0;
    if (!vi) return kMgErrArg;
    ConstPStr old = vi->title ? *vi->title : nullptr;
    if (!old && !title) return kMgErrNone;
    if (old && title && old[0] == title[0] && std::memcmp(old + 1, title + 1, title[0]) == 0) return kMgErrNone;
    if (!title) {
        FreeAZ(vi->title);
    } else {
        int32 size = title[0] + 1;
        if (vi->title) {
            if (AZSetHandleSize(vi->title, size) != kMgErrNone) return kMgErrMemFull;
        } else if (!(vi->title = AZNewHClr(size))) {
            return kMgErrMemFull;
        }
        std::memcpy(*vi->title, title, size_t(size));
    }
    if (changed) *changed = 1;
    return kMgErrNone;
}

extern "C" {
int32 DumpDialogsToDirectory() {
    return 0;
}
MgErr RecompileDialogs() {
    return kMgErrNotSupported;
}
MgErr SaveDialogAsVIExternal() {
    return kMgErrNotSupported;
}
MgErr SaveRunTimeDialogVIs() {
    return kMgErrNotSupported;
}
}

// ---- Names of new VIs ----------------------------------------------------------------

namespace {

constexpr int32 kUntitledKinds = 16;
uInt32 gUntitledCounters[kUntitledKinds] = {};

void BuiltinUntitledBase(int32 kind, PStr base) {
    static const char* const kBases[] = {"Untitled", "Untitled", "Control", "Global", "Template"};
    const char* t = kind >= 0 && kind < int32(sizeof kBases / sizeof *kBases) ? kBases[kind] : "Untitled";
    base[0] = uChar(std::strlen(t));
    std::memcpy(base + 1, t, base[0]);
}

void AppendText(PStr out, const char* text, size_t n) {
    n = std::min<size_t>(n, size_t(255 - out[0]));
    std::memcpy(out + 1 + out[0], text, n);
    out[0] = uChar(out[0] + n);
}

} // namespace

VIRec* FindVIOnListOfType(ConstPStr name, int16 type) {
    std::lock_guard<std::recursive_mutex> hold(gListLock);
    for (VIRec* v = gHead; v; v = v->nextVI)
        if (v->viType == type && v->linkerName && PStrCaseCmp(v->linkerName->text, name) == 0) return v;
    return nullptr;
}

VIRec* FindVIOnListRemembered(ConstPStr name) {
    return name ? LastFoundFor(name) : nullptr;
}

VIRec* FindVIOnList(ConstPStr name) {
    if (name) {
        if (VIRec* vi = LastFoundFor(name)) return vi;
    }
    std::lock_guard<std::recursive_mutex> hold(gListLock);
    if (!gHead) return nullptr;
    // Off the main thread the linker's names are not to be read (invariant 7).
    if (!gByNameKept || !ThIsMainThread()) {
        for (VIRec* v = gHead; v; v = v->nextVI)
            if (v->linkerName && PStrCaseCmp(v->linkerName->text, name) == 0) return v;
        return nullptr;
    }
    const LinkerName* ln = LinkerNameFind(name);
    const NameSlot* s = ln ? SlotFind(ln) : nullptr;
    if (!s) return nullptr;
    if (!s->more) {
        // Remembered when found twice in a row: look-ups spread over many
        // names do not pay for the copy of each name.
        if (s->vi == gFoundBefore) LastFoundSet(s->vi);
        gFoundBefore = s->vi;
        return s->vi;
    }
    // Several VIs of one name: the first on the list.
    for (VIRec* v = gHead; v; v = v->nextVI)
        if (v->linkerName == ln) return v;
    return nullptr;
}

int32 NewUntitledName(PStr name, int32 kind) {
    if (!name || kind < 0 || kind >= kUntitledKinds) return 0;
    uChar base[256] = {0};
    BuiltinUntitledBase(kind, base);
    uChar kept[256] = {0};
    if (kind == 1) std::memcpy(kept, name, size_t(name[0]) + 1);
    const uChar* text = kind == 1 && kept[0] ? kept : base;
    // Bounded: at most one step per VI in memory finds a taken name.
    for (int64_t guard = 0; guard <= 0x7FFFFFFF; ++guard) {
        uInt32 c = (gUntitledCounters[kind] + 1) & 0x7FFFFFFF;
        if (c == 0) c = 1;
        gUntitledCounters[kind] = c;
        char num[16];
        int n = std::snprintf(num, sizeof num, "%u", unsigned(c));
        name[0] = 0;
        if (kind == 1) {
            AppendText(name, "[", 1);
            AppendText(name, num, size_t(n));
            AppendText(name, "] ", 2);
            AppendText(name, reinterpret_cast<const char*>(text + 1), text[0]);
        } else {
            AppendText(name, reinterpret_cast<const char*>(text + 1), text[0]);
            AppendText(name, " ", 1);
            AppendText(name, num, size_t(n));
        }
        if (!FindVIOnList(name)) return int32(c);
    }
    return 0;
}
