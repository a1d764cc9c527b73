// The list of VIs in memory (the test set): its order (callees before their
// callers), the index by name and the VI found last, the watches the purge
// and the clean-up keep on it, the walks' keeps, the caller and subVI lists,
// and the look-ups by name.
//
// Locking: proxy callers join and leave the list on the threads that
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
// (Invariants 3 to 5 are viobj.cpp's and vidataspace.cpp's.)
#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <new>
#include <unordered_set>
#include <vector>

#include "mgsource/debug/dbgtools.h"
#include "mgsource/threads/thread.h"
#include "qxapi/strings.h"
#include "qxsource/vi/linkername.h"
#include "qxsource/vi/viobj.h"
#include "qxsource/vi/viobjint.h"

QXLastFoundVI gQXLastFoundVI;

namespace viobj {

std::recursive_mutex gListLock;
VIRec* gHead = nullptr;
VIRec* gTail = nullptr;
std::atomic<uInt32> gWalkSteps{0};

} // namespace viobj

using namespace viobj;

namespace {

int16 gListNotEmpty = 0;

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

bool ListContains(GnrcListHandle list, const VIRec* vi) {
    return list && GenericListSearch(list, &vi, int32(sizeof(VIRec*))) >= 0;
}

void ListRemove(GnrcListHandle list, const VIRec* vi) {
    if (!list) return;
    int32 i = GenericListSearch(list, &vi, int32(sizeof(VIRec*)));
    if (i >= 0) GenericListDelete(list, nullptr, int32(sizeof(VIRec*)), i);
}

ListWatch* gWatches = nullptr; // list lock
thread_local ListWatch* tWatch = nullptr;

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

} // namespace

namespace viobj {

bool OnList(const VIRec* vi) {
    return vi == gHead || vi == gTail || vi->nextVI || vi->prevVI;
}

bool IsProxyVI(const VIRec* vi) {
    return vi->viType == kVITypeProxyCaller || vi->viType == kVITypeProxyCallee;
}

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

void ListDropAll() {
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

} // namespace viobj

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

} // namespace

void viobj::WaitForWalks(VIRec* vi) {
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

uInt32 QXVIListWalkSteps() {
    return gWalkSteps.load(std::memory_order_relaxed);
}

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
