// The disposal of VIs: one VI alone (DisposeVI, TryDisposeVI), the purge of
// the VIs nobody uses (PurgeUnusedVIs), and the clean-up of the whole list
// at shutdown (CleanUpTestSet). A VI leaves the list first, the walks that
// keep it are waited for, its references go (through gVIObjSeams), then its
// data spaces, code and names.
//
// Locking: disposal is the main thread's, but for proxy VIs, which their
// threads dispose, and a disposal that waits for calls, made again on a
// thread of its own. The purge and the clean-up gather the VIs under the
// list's hold and judge them after it (vilist.cpp).
#include <atomic>
#include <cstring>
#include <functional>
#include <mutex>
#include <new>
#include <queue>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "mgsource/debug/dbgtools.h"
#include "qxapi/events.h"
#include "qxapi/memory.h"
#include "qxapi/resource.h"
#include "qxdata/codeiface.h"
#include "qxsource/vi/appevent.h"
#include "qxsource/vi/dataspaceseams.h"
#include "qxsource/vi/linker.h"
#include "qxsource/vi/linkername.h"
#include "qxsource/vi/vibindingseams.h"
#include "qxsource/vi/vicodebind.h"
#include "qxsource/vi/viobj.h"
#include "qxsource/vi/viobjint.h"
#include "qxsource/vi/viobjseams.h"
#include "qxsource/vi/vitagseams.h"

namespace viobj {

bool gPurgeFlag = true;

} // namespace viobj

using namespace viobj;

namespace {

bool HasCallers(VIRec* vi) {
    return VIListCount(vi->callers) > 0 || VIHasCallers(vi);
}
void ResetVI(VIRec* vi) {
    QXEStateSet(vi, kVIStateIdle);
}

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

namespace {

// The clean-up's walk (CleanUpTestSet). Each round disposes at least the
// chosen VI (protection dropped, callers cut), or leaves a VI still in use
// (a proxy VI, a VI a call through a proxy caller runs in, or one whose run
// or a subVI call in it goes on after its reset), so the walk ends after at
// most one round per VI.
// The choice is made as the purge makes it: gathered under the list's
// hold, judged after it.
// The VIs are gathered once, from the head, and the choice goes on along
// them from where it stopped; a VI it passed by is judged again when it
// lost a caller (a disposal cut it), the first such from the head before
// the walk goes on. The purge after each disposal judges, after the
// first, only the VIs that lost a caller since, from the tail; a VI
// freed otherwise goes with the fall-back. A VI that joins the list
// meanwhile starts the choice again from a new gather.
class CleanUp {
public:
    CleanUp() : watch(true) {}
    void Run();

private:
    // What became of the VI a round chose.
    enum class Took { kDisposed, kGone, kLeft, kNoMemory };

    bool TakeCuts(bool forPurge);
    void Regather();
    VIRec* Choose();
    VIRec* LastNotInUse(bool* proxy);
    Took Take(VIRec* pick, bool proxy);
    Took Leave(VIRec* pick);
    void PurgeCut();

    ListWatch watch;
    std::vector<VIRec*> order;                   // gathered from the head
    std::unordered_map<const VIRec*, size_t> at; // each one's place in order
    size_t next = 0;                             // the first place the choice has not judged
    std::priority_queue<size_t, std::vector<size_t>, std::greater<size_t>> again; // places before next, head first
    std::priority_queue<size_t> purgeNext;      // places the purge is to judge, tail first
    std::unordered_set<const VIRec*> leftInUse; // VIs whose threads are still inside them
    bool gather = true, fullPurge = true;
};

void CleanUp::Run() {
    for (int32 round = 0; round < (1 << 20); ++round) {
        if (gather || !TakeCuts(false)) Regather();
        VIRec* pick = Choose();
        if (gather) continue;
        bool proxy = false;
        if (!pick && !(pick = LastNotInUse(&proxy))) break;
        const Took took = Take(pick, proxy);
        if (took == Took::kNoMemory) break;
        if (took != Took::kDisposed) continue;
        if (fullPurge) {
            PurgeUnusedVIs(false);
            fullPurge = false;
            continue;
        }
        PurgeCut();
    }
}

// The VIs that lost a caller since the last take, to be judged again;
// false when one went unrecorded.
bool CleanUp::TakeCuts(bool forPurge) {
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
}

void CleanUp::Regather() {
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

// The VI the choice takes: first of those passed by that lost a caller,
// then along the gather; null when none (or when the gather went stale).
VIRec* CleanUp::Choose() {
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
    return pick;
}

// The fall-back: the last VI on the list that is not left in use, and
// whether it is a proxy VI (asked under the list's hold).
VIRec* CleanUp::LastNotInUse(bool* proxy) {
    VIRec* pick = nullptr;
    QXVIListHold hold;
    uInt32 steps = 0;
    for (VIRec* v = gTail; v && !pick; v = v->prevVI) {
        ++steps;
        if (!leftInUse.count(v)) pick = v;
    }
    gWalkSteps.fetch_add(steps, std::memory_order_relaxed);
    if (pick) *proxy = IsProxyVI(pick);
    return pick;
}

CleanUp::Took CleanUp::Take(VIRec* pick, bool proxy) {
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
        return Leave(pick);
    }
    if (proxy) return Took::kGone;
    // A running VI is reset and the reset's end waited for: its clumps
    // may still be queued or running, and its callees' returns write into
    // its data space. One whose run did not end in time, or with a subVI
    // call still inside it, stays, never freed under them.
    if (!ResetForDisposal(pick)) {
        DWarn("CleanUpTestSet: a VI still runs after its reset; it is left to its thread");
        return Leave(pick);
    }
    for (int32 guard = 0; guard < (1 << 20) && !IsPurgeable(pick); ++guard)
        SetPurgeability(pick, true);
    // At shutdown callers no longer keep a VI: every VI goes.
    DisposeVI(pick, true);
    return Took::kDisposed;
}

CleanUp::Took CleanUp::Leave(VIRec* pick) {
    try {
        leftInUse.insert(pick);
    } catch (const std::bad_alloc&) {
        return Took::kNoMemory;
    }
    return Took::kLeft;
}

// The purge after a disposal other than the first: since the last purge
// only a VI that lost a caller can have become free: those are judged,
// callers first, and the callees of each one disposed of after it.
void CleanUp::PurgeCut() {
    bool purged = TakeCuts(true);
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
        purged = TakeCuts(true);
    }
    if (!purged) {
        // A change it cannot follow: the purge as anywhere else, and the
        // choice from a new gather.
        purgeNext = {};
        PurgeUnusedVIs(false);
        gather = true;
    }
}

} // namespace

int32 CleanUpTestSet(int32 arg) {
    // Nobody reaches the VIs from outside while they go.
    if (void (*going)() = gVIObjSeams.Now().testSetGoing) going();
    CleanUp walk;
    walk.Run();
    (void)arg;
    return 0;
}
