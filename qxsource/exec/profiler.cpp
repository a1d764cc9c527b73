// The VI profiler: the on/off switch, the statistics of each data space of
// an ordinary VI, the charging hooks the clump scheduler and the transfers
// call, the run accounting at the end of every run, the snapshot and its
// serialised form for the host's profile request.
//
// Invariants:
//  1. The statistics of a data space are found only through gStatsMap; a
//     hook that finds them takes a reference under gMapLock and drops it
//     when done. Switching off (and disposal) removes them from the map and
//     drops the map's reference: the memory is freed by whoever drops the
//     last reference, so no hook ever touches freed statistics.
//  2. Every accumulator is changed under the statistics' charging lock, and
//     the snapshot and ProfVIBlock read them under the same lock, so a
//     64-bit figure is never read half-written.
//  3. When profiling is off the hooks cost one flag test (the context's
//     trace flags in the clump loop, gState here).
//  4. Call sites of global VIs have no subVI entry: their blocks keep what
//     compiled code charged since profiling began, and the snapshot reads
//     them for the callers' global records and the global VIs' own.
//  5. A data space's data is walked for its memory figures only where no
//     clump of it runs: at its run's end on the finishing thread, or when
//     its statistics are made, under its dsRights while no caller is inside.
//  6. The profile-node and transfer-item lists of a data space are handed
//     over by its layout set-up and kept here by data space (the header
//     has no place for them); they live in the data space's own data.
//
// Lock order: gMapLock is a leaf (held only to find or change the map and
// a reference count); a charging lock is taken without gMapLock, and no two
// charging locks are held at once except in the snapshot's merge, which
// takes them one after another.
//
// Calls: the thread manager's CPU clock (injectable), the VI list, the
// binary data writer, execsys (the profiling flag of the contexts).
#include "qxsource/exec/profiler.h"
#include "qxsource/exec/profmeasureseams.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <new>
#include <string>
#include <unordered_map>
#include <vector>

#include "mgsource/debug/dbgtools.h"
#include "mgsource/files/BinDataWriter.h"
#include "mgsource/files/Endianizer.h"
#include "mgsource/files/OutputBuf.h"
#include "qxapi/memory.h"
#include "qxapi/sprintf.h"
#include "qxapi/timemgr.h"
#include "qxsource/exec/execsys.h"
#include "qxsource/exec/primsupport.h"
#include "qxsource/vi/appmemory.h"
#include "qxsource/vi/linkername.h"
#include "qxsource/vi/viobj.h"

namespace {

struct SubEntry {
    VIRec* callee;
    ProfStatsBlock block;
};

struct ByRefEntry {
    int32 word;
    bool used;
    ProfStatsBlock block;
};

// The lists compiled code laid out for a data space.
struct DSLists {
    ProfNode* nodes = nullptr;
    ProfTransferItem* items = nullptr;
};

struct ProfStats {
    std::atomic<int32> refs{1}; // the map's reference
    ThMutex charge = nullptr;
    QXDataSpaceHeader* ds = nullptr;
    ProfTimer timers[3] = {};
    ProfStatsBlock viBlock{};
    bool hasData = false;
    std::vector<SubEntry> subs;
    std::vector<ByRefEntry> byRef;
    std::vector<ProfTimer> elemTimers;      // two per element index, 0 .. elemCount + 2
    std::vector<ProfStatsBlock> nodeBlocks; // one per profile node
    DSLists lists;
    uInt32 base[2] = {0, 0};
    bool baseSet = false; // false: the data space was running when the statistics were made
};

// Profile-node lists are walked at most this far (a corrupted link that
// loops ends the walk).
constexpr int32 kMaxProfNodes = kProfMaxListEntries;
// The VI list is walked at most this far for a snapshot.
constexpr int32 kMaxSnapshotRecords = 1 << 20;

struct SnapSub {
    ProfStatsBlock block;
    double avg;
    std::string name;
    int32 word;
    int16 kind;
};

struct SnapRecord {
    std::string name;
    ProfStatsBlock block;
    double avg;
    std::vector<SnapSub> subs;
    uInt16 listWord;
    int16 type;
};

std::atomic<int32> gState{kProfOff};
std::atomic<int32> gLive{0}; // statistics not yet freed
bool gMemory = false;
uInt32 gStartTime = 0, gSnapTime = 0;
ThMutex gMapLock = nullptr;
std::unordered_map<QXDataSpaceHeader*, ProfStats*> gStatsMap;
std::unordered_map<QXDataSpaceHeader*, DSLists> gLists; // under gMapLock
std::vector<SnapRecord> gSnapshot;
bool gInited = false;

uInt64 Now() {
    Time64 t{0, 0};
    gProfMeasureSeams.Now().clock(&t);
    return uInt64(t.hi) << 32 | t.lo;
}

struct MapLock {
    MapLock() { ThMutexAcquire(gMapLock); }
    ~MapLock() { ThMutexRelease(gMapLock); }
};

void Destroy(ProfStats* s) {
    ThMutexDestroy(s->charge);
    delete s;
    gLive.fetch_sub(1);
}

void Release(ProfStats* s) {
    if (s && s->refs.fetch_sub(1) == 1) Destroy(s);
}

// A reference to the data space's statistics, or null.
ProfStats* Acquire(QXDataSpaceHeader* ds) {
    if (!ds) return nullptr;
    MapLock hold;
    auto it = gStatsMap.find(ds);
    if (it == gStatsMap.end()) return nullptr;
    it->second->refs.fetch_add(1);
    return it->second;
}

struct Ref {
    explicit Ref(QXDataSpaceHeader* ds) : s(Acquire(ds)) {}
    ~Ref() { Release(s); }
    ProfStats* s;
};

// Removes the data space's statistics from the map; the memory goes with
// the last reference.
// Needs gMapLock: the data space's nodes no longer point at the blocks.
void UnpointNodes(ProfStats* s) {
    int32 guard = 0;
    for (ProfNode* n = s->lists.nodes; n && guard < kMaxProfNodes; n = n->next, ++guard)
        n->block = nullptr;
}

void Retire(QXDataSpaceHeader* ds) {
    ProfStats* s = nullptr;
    {
        MapLock hold;
        auto it = gStatsMap.find(ds);
        if (it == gStatsMap.end()) return;
        s = it->second;
        UnpointNodes(s);
        gStatsMap.erase(it);
    }
    Release(s);
}

void RetireAll() {
    std::vector<ProfStats*> all;
    {
        MapLock hold;
        for (auto& [ds, s] : gStatsMap) {
            UnpointNodes(s);
            all.push_back(s);
        }
        gStatsMap.clear();
    }
    for (ProfStats* s : all)
        Release(s);
}

ProfTimer* ElemTimer(ProfStats* s, const QE* qe, int32 which) {
    if (!qe) return nullptr;
    const size_t i = size_t(qe->index) * 2 + size_t(which);
    return i < s->elemTimers.size() ? &s->elemTimers[i] : nullptr;
}

void Charge(ProfTimer* t, uInt64 now) {
    if (t && t->start && now >= t->start) t->acc += now - t->start;
    if (t) t->start = 0;
}

ConstPStr NameOf(const VIRec* vi) {
    static const uChar kEmpty[1] = {0};
    return vi && vi->linkerName ? vi->linkerName->text : kEmpty;
}

std::string Str(ConstPStr p) {
    return std::string(reinterpret_cast<const char*>(p + 1), p[0]);
}

double Seconds(uInt64 t) {
    return double(t) / 1e7;
}

double Average(const ProfStatsBlock& b) {
    return b.count ? Seconds(b.acc[5]) / b.count : 0.0;
}

// The bytes of the data space plus the bytes of the handles its data holds
// (walked by its type map), and the bytes of those handles alone. The
// caller makes sure no clump of the data space changes the data meanwhile.
void DefaultSize(QXDataSpaceHeader* ds, uInt32* size, uInt32* second) {
    const int32 own = DSC(ds)->dsSize > 0 ? DSC(ds)->dsSize : 0;
    int32 count = 0, bytes = 0;
    auto tm = reinterpret_cast<UHandle>(uintptr_t(ds->typeMap));
    if (own > 0 && tm && *tm && DSGetHandleSize(tm) >= 4) DataHandlesSize(ds, own, TDAt(*tm), 0, &count, &bytes);
    if (bytes < 0) bytes = 0;
    *size = uInt32(own) + uInt32(bytes);
    *second = uInt32(bytes);
}

void Measure(QXDataSpaceHeader* ds, uInt32* a, uInt32* b) {
    gProfMeasureSeams.Now().size(ds, a, b);
}

// The baselines of a data space whose statistics are being made: measured
// under its dsRights while no caller is inside it (a run cannot start
// meanwhile); a data space that is running is not walked under its clumps'
// feet: false, and its first run's end takes the baselines.
bool MeasureIdle(QXDataSpaceHeader* ds, uInt32* a, uInt32* b) {
    VIEntry* e = DSEntry(ds);
    if (e->sig != kVIEntrySig || !e->dsRights) {
        Measure(ds, a, b); // not set up for execution yet: nothing runs it
        return true;
    }
    ThMutexLock hold(e->dsRights);
    VIRec* vi = DSVI(ds);
    const bool subroutine = vi && (vi->viFlags & kVIFlagSubroutinePriority);
    const auto* busy = static_cast<const uInt32*>(e->waiting);
    const bool running = subroutine ? busy && (std::atomic_ref<const uInt32>(*busy).load() & 1u) : e->owner != nullptr;
    if (running) return false;
    Measure(ds, a, b);
    return true;
}

int32 ClampBytes(uInt64 n) {
    return n > 0x7FFFFFFFull ? 0x7FFFFFFF : int32(n);
}

// The kernel counts thread time all the time here.
MgErr CountedHere(bool) {
    return kMgErrNone;
}

} // namespace

const ProfMeasureSeams kProfMeasureSeamsLeast = {&ThThreadCPUTime, &CountedHere, &DefaultSize, &TimeInSecs};
constinit QXSeam<ProfMeasureSeams> gProfMeasureSeams{&kProfMeasureSeamsLeast};

// ---- Blocks --------------------------------------------------------------------------------

void ProfMergeBlock(const ProfStatsBlock& a, ProfStatsBlock* b, bool memory, bool totals) {
    if (a.count == 0) return;
    if (b->count == 0) {
        *b = a;
        return;
    }
    for (int i = 0; i < 8; ++i)
        b->acc[i] += a.acc[i];
    if (a.shortest < b->shortest) b->shortest = a.shortest;
    if (a.longest > b->longest) b->longest = a.longest;
    if (memory) {
        if (totals) {
            for (int i = 0; i < 6; ++i)
                b->mem[i] += a.mem[i];
        } else {
            for (int m = 0; m < 2; ++m) {
                uInt32* bm = &b->mem[3 * m];
                const uInt32* am = &a.mem[3 * m];
                const uInt64 sum = uInt64(am[0]) * uInt32(a.count) + uInt64(bm[0]) * uInt32(b->count);
                bm[0] = uInt32(sum / uInt64(uInt32(a.count) + uInt32(b->count)));
                if (am[1] < bm[1]) bm[1] = am[1];
                if (am[2] > bm[2]) bm[2] = am[2];
            }
        }
    }
    b->count += a.count;
}

// ---- Statistics per data space -------------------------------------------------------------

extern "C" MgErr ProfAllocStatsForDS(UHandle dsh) noexcept {
    if (gState.load() != kProfOn || !dsh) return kMgErrNone;
    QXDataSpaceHeader* ds = DSHeader(dsh);
    VIRec* vi = ds ? DSVI(ds) : nullptr;
    if (!vi || vi->viType != kVITypeVI) return kMgErrNone;
    {
        MapLock hold;
        if (gStatsMap.count(ds)) return kMgErrNone;
    }
    // Out of memory is recorded for the memory manager's failure report.
    auto outOfMemory = [](uInt64 bytes) {
        MemRecordFailure(ClampBytes(bytes), MemGetFailureTag());
        return kMgErrMemFull;
    };
    auto* s = new (std::nothrow) ProfStats;
    if (!s) return outOfMemory(sizeof(ProfStats));
    if (ThMutexCreate(&s->charge, "profStats") != kMgErrNone) {
        delete s;
        return outOfMemory(sizeof(ProfStats));
    }
    gLive.fetch_add(1); // Destroy counts it down
    s->ds = ds;
    {
        MapLock hold;
        auto it = gLists.find(ds);
        if (it != gLists.end()) s->lists = it->second;
    }
    int32 nodes = 0;
    for (ProfNode* n = s->lists.nodes; n && nodes < kMaxProfNodes; n = n->next)
        ++nodes;
    const uInt64 elems = uInt64(DSB(ds)->elemCount > 0 ? DSB(ds)->elemCount : 0) + 3;
    uInt64 want = elems * 2 * sizeof(ProfTimer);
    try {
        if (elems * 2 > s->elemTimers.max_size()) throw std::bad_alloc();
        s->elemTimers.assign(size_t(elems * 2), ProfTimer{0, 0});
        want = uInt64(nodes) * sizeof(ProfStatsBlock);
        s->nodeBlocks.assign(size_t(nodes), ProfStatsBlock{});
        want = sizeof(SubEntry);
        QXVIListHold hold;
        for (VIRec* v = VIListHead(); v; v = v->nextVI)
            if (v->viType == kVITypeVI) s->subs.push_back(SubEntry{v, ProfStatsBlock{}});
    } catch (...) {
        Destroy(s);
        return outOfMemory(want);
    }
    s->baseSet = gMemory && MeasureIdle(ds, &s->base[0], &s->base[1]);
    bool added = false;
    {
        MapLock hold;
        added = gStatsMap.try_emplace(ds, s).second;
        if (added) {
            int32 i = 0;
            for (ProfNode* n = s->lists.nodes; n && i < nodes; n = n->next)
                n->block = &s->nodeBlocks[size_t(i++)];
            int32 guard = 0;
            for (ProfTransferItem* it = s->lists.items; it && guard < kMaxProfNodes; it = it->next, ++guard) {
                it->total = 0;
                it->calls = 0;
            }
        }
    }
    if (!added) Destroy(s);
    return kMgErrNone;
}

void ProfFreeStatsForDS(QXDataSpaceHeader* ds) {
    if (!gInited) return;
    Retire(ds);
    MapLock hold;
    gLists.erase(ds);
}

void ProfSetDSLists(QXDataSpaceHeader* ds, ProfNode* nodes, ProfTransferItem* items) {
    if (!gInited || !ds) return;
    MapLock hold;
    if (!nodes && !items)
        gLists.erase(ds);
    else
        gLists[ds] = DSLists{nodes, items};
}

bool ProfLayoutListsFit(QXDataSpaceHeader* ds, int32 offset, int32 limit) {
    if (offset == 0) return true;
    if (!ds || offset < int32(kQXDataSpaceHeaderSize) || offset % 4 != 0 ||
        int64_t(offset) + int64_t(sizeof(ProfListsHeader)) > limit)
        return false;
    ProfListsHeader h;
    std::memcpy(&h, reinterpret_cast<const uInt8*>(ds) + offset, sizeof h);
    if (h.nodeCount < 0 || h.itemCount < 0 || h.nodeCount > kProfMaxListEntries || h.itemCount > kProfMaxListEntries)
        return false;
    const int64_t end = int64_t(offset) + int64_t(sizeof h) + int64_t(h.nodeCount) * int64_t(sizeof(ProfNode)) +
                        int64_t(h.itemCount) * int64_t(sizeof(ProfTransferItem));
    return end <= limit;
}

void ProfTakeLayoutLists(QXDataSpaceHeader* ds, int32 offset) {
    if (!ds) return;
    ProfNode* nodes = nullptr;
    ProfTransferItem* items = nullptr;
    if (offset) {
        uInt8* at = reinterpret_cast<uInt8*>(ds) + offset;
        ProfListsHeader h;
        std::memcpy(&h, at, sizeof h);
        // The records come with the data (a clone's are copies of its main
        // data space's): the links and the statistics pointers are this
        // data space's own.
        auto* n = reinterpret_cast<ProfNode*>(at + sizeof h);
        for (int32 i = 0; i < h.nodeCount; ++i) {
            n[i].block = nullptr;
            n[i].next = i + 1 < h.nodeCount ? &n[i + 1] : nullptr;
        }
        auto* it = reinterpret_cast<ProfTransferItem*>(at + sizeof h + size_t(h.nodeCount) * sizeof(ProfNode));
        for (int32 i = 0; i < h.itemCount; ++i) {
            it[i].timer = ProfTimer{0, 0};
            it[i].next = i + 1 < h.itemCount ? &it[i + 1] : nullptr;
        }
        if (h.nodeCount) nodes = n;
        if (h.itemCount) items = it;
    }
    ProfSetDSLists(ds, nodes, items);
}

void ProfUnlinkUpdate(VIRec* callerVI, VIRec* callee) {
    // Only ordinary VIs get statistics, and only while profiling is on.
    if (!callerVI || !gInited || callerVI->viType != kVITypeVI || gState.load() != kProfOn) return;
    bool any = false;
    int32 guard = 0;
    QXCloneLock clones; // the chain; the statistics' locks are leaves
    for (UHandle d = callerVI->mainDS; d && guard < (1 << 16); ++guard) {
        QXDataSpaceHeader* h = DSHeader(d);
        if (!h) break;
        Ref r(h);
        if (r.s) {
            any = true;
            ThMutexLock hold(r.s->charge);
            std::erase_if(r.s->subs, [&](const SubEntry& e) { return e.callee == callee; });
        }
        d = reinterpret_cast<UHandle>(uintptr_t(h->nextClone));
    }
    if (!any)
        DWarnInternal("ProfUnlinkUpdate: callerVI=0x%lx (\"%p\") has no profStats!", (unsigned long)uintptr_t(callerVI),
                      NameOf(callerVI));
}

bool ProfHasStats(QXDataSpaceHeader* ds) {
    if (!gInited) return false;
    MapLock hold;
    return gStatsMap.count(ds) != 0;
}

// ---- State ---------------------------------------------------------------------------------

namespace {
MgErr AllocAll() {
    // The VIs are taken under the list's hold; each one's data spaces get
    // their statistics under the clone lock only, since making them measures
    // a data space under its entry lock, which is never taken under the hold.
    std::vector<VIRec*> vis;
    {
        QXVIListHold hold;
        for (VIRec* vi = VIListHead(); vi; vi = vi->nextVI)
            if (vi->viType == kVITypeVI && vi->mainDS) vis.push_back(vi);
    }
    for (VIRec* vi : vis) {
        QXCloneLock clones;
        int32 guard = 0;
        for (UHandle d = vi->mainDS; d && guard < (1 << 16); ++guard) {
            if (MgErr err = ProfAllocStatsForDS(d)) return err;
            QXDataSpaceHeader* h = DSHeader(d);
            d = h ? reinterpret_cast<UHandle>(uintptr_t(h->nextClone)) : nullptr;
        }
    }
    return kMgErrNone;
}
} // namespace

MgErr SetVIProfileState(int32 newState) {
    if (newState != kProfOff && newState != kProfOn) {
        DWarn("SetVIProfileState: Unknown profile state!");
        return kMgErrArg;
    }
    const int32 cur = gState.load();
    if (newState == cur) {
        DPrintf("SetVIProfileState: newState=%ld, curState is %ld!!", long(newState), long(cur));
        return kMgErrNone;
    }
    if (newState == kProfOn) {
        gStartTime = gProfMeasureSeams.Now().seconds();
        gState.store(kProfOn);
        MgErr err = AllocAll();
        if (!err && gProfMeasureSeams.Now().counting(true) != kMgErrNone) {
            DWarn("SetVIProfileState: Error in EtsEnableThreadTimeCounting");
            err = kMgErrGeneric;
        }
        if (err) {
            gState.store(kProfOff);
            RetireAll();
            return err;
        }
        ExecSetProfiling(true);
        return kMgErrNone;
    }
    gState.store(kProfOff);
    ExecSetProfiling(false);
    RetireAll();
    if (gProfMeasureSeams.Now().counting(false) != kMgErrNone)
        DWarn("SetVIProfileState: Error in EtsDisableThreadTimeCounting");
    return kMgErrNone;
}

int32 GetVIProfileState() {
    return gState.load();
}

void SetVIProfileMemory(bool on) {
    gMemory = on;
}

// ---- Hooks ---------------------------------------------------------------------------------

void ProfTimeSwitch(QE* qeLeft, QE* qeEntered) {
    if (gState.load(std::memory_order_relaxed) != kProfOn) return;
    const uInt64 now = Now();
    if (qeLeft) {
        Ref r(qeLeft->ds);
        if (r.s) {
            ThMutexLock hold(r.s->charge);
            Charge(ElemTimer(r.s, qeLeft, 0), now);
        }
    }
    if (qeEntered) {
        Ref r(qeEntered->ds);
        if (r.s) {
            ThMutexLock hold(r.s->charge);
            if (ProfTimer* t = ElemTimer(r.s, qeEntered, 0)) t->start = now ? now : 1;
        }
    }
}

int32 ProfEnterItem(QE* qe, ProfTransferItem* item) {
    if (gState.load(std::memory_order_relaxed) != kProfOn || !qe || !qe->ctx || !(qe->ctx->traceFlags & 1u)) return 0;
    Ref r(qe->ds);
    if (!r.s) return 0;
    const uInt64 now = Now();
    ThMutexLock hold(r.s->charge);
    Charge(ElemTimer(r.s, qe, 0), now);
    ProfTimer* t = item ? &item->timer : ElemTimer(r.s, qe, 1);
    if (t) t->start = now ? now : 1;
    return 1;
}

void ProfLeaveItem(QE* qe, ProfTransferItem* item) {
    if (gState.load(std::memory_order_relaxed) != kProfOn || !qe) return;
    Ref r(qe->ds);
    if (!r.s) return;
    const uInt64 now = Now();
    ThMutexLock hold(r.s->charge);
    Charge(item ? &item->timer : ElemTimer(r.s, qe, 1), now);
    if (item) ++item->calls;
    if (ProfTimer* own = ElemTimer(r.s, qe, 0)) own->start = now ? now : 1;
}

void ProfUpdateDataSizeStats(ProfTransferItem* item, uInt32 bytes, uInt32 second) {
    if (!item || gState.load(std::memory_order_relaxed) != kProfOn || !gMemory) return;
    ProfDataSizeStats& d = item->sizes;
    const uInt64 n = uInt64(d.count < 0 ? 0 : d.count) + 1;
    if (n == 1) {
        d.min = d.max = bytes;
        d.min2 = d.max2 = second;
    }
    d.avg = uInt32((uInt64(d.avg) * (n - 1) + bytes) / n);
    d.avg2 = uInt32((uInt64(d.avg2) * (n - 1) + second) / n);
    if (bytes < d.min) d.min = bytes;
    if (bytes > d.max) d.max = bytes;
    if (second < d.min2) d.min2 = second;
    if (second > d.max2) d.max2 = second;
    d.count = int32(n);
}

void ProfChargeTimer(QXDataSpaceHeader* ds, int32 which, uInt64 t) {
    if (which < 0 || which > 2) return;
    Ref r(ds);
    if (!r.s) return;
    ThMutexLock hold(r.s->charge);
    r.s->timers[which].acc += t;
}

namespace {

// Needs s->charge. Step 6 of the run accounting: each node from the second
// on merges its block into the callee's subVI entry, or into the entry of
// its call-by-reference site (the table grows once per run by the sites not
// yet in it); a merged block adds its accumulator 7 to R's 6 and is cleared.
void AccountNodes(ProfStats* s, ProfStatsBlock* R) {
    ProfNode* first = s->lists.nodes;
    bool grown = false;
    int32 guard = 0;
    for (ProfNode* n = first ? first->next : nullptr; n && guard < kMaxProfNodes; n = n->next, ++guard) {
        ProfStatsBlock* nb = n->block;
        if (!nb) continue;
        ProfStatsBlock* target = nullptr;
        if (!n->byRef) {
            for (SubEntry& e : s->subs)
                if (n->callee && e.callee == n->callee) target = &e.block;
        } else {
            auto find = [&]() -> ProfStatsBlock* {
                for (ByRefEntry& e : s->byRef)
                    if (e.used && e.word == n->nodeWord) return &e.block;
                for (ByRefEntry& e : s->byRef)
                    if (!e.used) {
                        e.used = true;
                        e.word = n->nodeWord;
                        return &e.block;
                    }
                return nullptr;
            };
            target = find();
            if (!target && !grown) {
                grown = true;
                int32 missing = 0, g = 0;
                for (ProfNode* m = first->next; m && g < kMaxProfNodes; m = m->next, ++g) {
                    if (!m->byRef) continue;
                    bool in = false;
                    for (const ByRefEntry& e : s->byRef)
                        in = in || (e.used && e.word == m->nodeWord);
                    if (!in) ++missing;
                }
                try {
                    s->byRef.resize(s->byRef.size() + size_t(missing), ByRefEntry{0, false, ProfStatsBlock{}});
                } catch (...) {
                    // The growth failed: this node is skipped.
                }
                target = find();
            }
        }
        if (!target) continue;
        ProfMergeBlock(*nb, target, gMemory, false);
        R->acc[6] += nb->acc[7];
        *nb = ProfStatsBlock{};
    }
}

// The caller's node that calls ds's VI gets this run's figures, so that the
// caller's own run accounting carries them into its tables.
void ChargeCallingNode(QXDataSpaceHeader* ds, const ProfStatsBlock& R) {
    QXDataSpaceHeader* cds = CallerHeaderOf(ds);
    if (!cds) return;
    Ref r(cds);
    if (!r.s) return;
    VIRec* vi = DSVI(ds);
    ThMutexLock hold(r.s->charge);
    int32 guard = 0;
    for (ProfNode* n = r.s->lists.nodes; n && guard < kMaxProfNodes; n = n->next, ++guard)
        if (!n->byRef && n->callee == vi && n->block) {
            ProfMergeBlock(R, n->block, gMemory, false);
            return;
        }
}

} // namespace

void ProfileVIExit(QXDataSpaceHeader* ds) {
    Ref r(ds);
    if (!r.s) {
        DPrintf("!!! Called ProfileVIExit on DS with no profStats");
        return;
    }
    ProfStats* s = r.s;
    // 1. Time is switched away from the data space's own element.
    ProfTimeSwitch(DSElement1(ds), nullptr);
    ProfStatsBlock R{};
    {
        ThMutexLock hold(s->charge);
        // 2. Elements from index 2 on: own time into 0, second timer into 4.
        for (size_t i = 2; 2 * i + 1 < s->elemTimers.size(); ++i) {
            R.acc[0] += s->elemTimers[2 * i].acc;
            R.acc[4] += s->elemTimers[2 * i + 1].acc;
            s->elemTimers[2 * i].acc = 0;
            s->elemTimers[2 * i + 1].acc = 0;
        }
        // 3. The three timers into 1 to 3.
        for (int i = 0; i < 3; ++i) {
            R.acc[1 + i] = s->timers[i].acc;
            s->timers[i].acc = 0;
        }
        // 4. The VI's own time in this run.
        R.acc[5] = R.acc[0] + R.acc[1] + R.acc[2] + R.acc[3] + R.acc[4];
        R.shortest = R.longest = R.acc[5];
        R.count = 1;
        // 5. Memory figures against the baselines.
        if (gMemory) {
            uInt32 m[2] = {0, 0};
            Measure(ds, &m[0], &m[1]);
            if (!s->baseSet) {
                // The statistics were made while this run was under way:
                // its end gives the baselines.
                s->base[0] = m[0];
                s->base[1] = m[1];
                s->baseSet = true;
            }
            for (int k = 0; k < 2; ++k) {
                uInt32 v = m[k];
                if (m[k] < s->base[k])
                    DWarnInternal("ProfileVIExit: backup object data size problem!");
                else
                    v = m[k] - s->base[k];
                R.mem[3 * k] = R.mem[3 * k + 1] = R.mem[3 * k + 2] = v;
            }
        }
        // 6. The call sites from the second node on.
        AccountNodes(s, &R);
        // 7. The front-panel transfers.
        int32 guard = 0;
        for (ProfTransferItem* it = s->lists.items; it && guard < kMaxProfNodes; it = it->next, ++guard) {
            R.acc[6] += it->timer.acc;
            it->total += it->timer.acc;
            it->timer.acc = 0;
        }
        // 8. The VI's time with its callees'.
        R.acc[7] = R.acc[6] + R.acc[5];
        // 9. Into the VI-level block, then (without this data space's lock) into
        // the calling node's block.
        ProfMergeBlock(R, &s->viBlock, gMemory, false);
        s->hasData = true;
    }
    ChargeCallingNode(ds, R);
}

bool ProfVIBlock(QXDataSpaceHeader* ds, ProfStatsBlock* out) {
    Ref r(ds);
    if (!r.s || !out) return false;
    ThMutexLock hold(r.s->charge);
    *out = r.s->viBlock;
    return true;
}

// ---- Snapshot ------------------------------------------------------------------------------

namespace {

// One global of a global VI as the snapshot counts it: call sites whose
// fixed callee is a global VI, told apart by their node word.
struct GlobalUse {
    VIRec* global;
    int32 word;
    ProfStatsBlock block;
};

void AddUse(std::vector<GlobalUse>* uses, VIRec* global, int32 word, const ProfStatsBlock& b, bool totals) {
    auto at = std::find_if(uses->begin(), uses->end(),
                           [&](const GlobalUse& u) { return u.global == global && u.word == word; });
    if (at == uses->end()) {
        uses->push_back(GlobalUse{global, word, ProfStatsBlock{}});
        at = uses->end() - 1;
    }
    ProfMergeBlock(b, &at->block, gMemory, totals);
}

// Needs s->charge. The run accounting finds no subVI entry for a global VI,
// so the blocks of its call sites hold everything since profiling began;
// they are read here, as the run accounting skips the first node.
void CollectGlobalUses(ProfStats* s, std::vector<GlobalUse>* uses) {
    ProfNode* first = s->lists.nodes;
    int32 guard = 0;
    for (ProfNode* n = first ? first->next : nullptr; n && guard < kMaxProfNodes; n = n->next, ++guard)
        if (!n->byRef && n->callee && n->callee->viType == kVITypeLinked4 && n->block)
            AddUse(uses, n->callee, n->nodeWord, *n->block, false);
}

// A global VI's record: one sub-record per global it holds (the figures of
// every site that uses it), and the totals of them all as its own.
void FillGlobalRecord(SnapRecord* rec, VIRec* global, const std::vector<GlobalUse>& uses) {
    if (!rec->subs.empty()) {
        DWarnInternal("No global callees should be allocated!");
        rec->subs.clear();
    }
    // The globals of a global VI are the objects of its panel.
    QXDataSpaceHeader* main = global->mainDS ? DSHeader(global->mainDS) : nullptr;
    if (!main || DSC(main)->fpCount <= 0) DWarnInternal("no globals in global vi?");
    for (const GlobalUse& u : uses) {
        if (u.global != global || !u.block.count) continue;
        rec->subs.push_back(SnapSub{u.block, Average(u.block), rec->name, u.word, 2});
        ProfMergeBlock(u.block, &rec->block, gMemory, true);
    }
    rec->avg = Average(rec->block);
}

} // namespace

MgErr AllocSnapshotData(int32 count) {
    if (count < 0) {
        DWarnInternal("AllocSnapshotData precondition violated: negative instrument count");
        return kMgErrArg;
    }
    gSnapshot.clear();
    try {
        gSnapshot.reserve(size_t(count));
    } catch (...) {
        MemRecordFailure(ClampBytes(uInt64(count) * sizeof(SnapRecord)), MemGetFailureTag());
        return kMgErrMemFull;
    }
    return kMgErrNone;
}

MgErr GatherSnapshotData() {
    if (gState.load() != kProfOn) return kMgErrNone;
    gSnapTime = gProfMeasureSeams.Now().seconds();
    auto withStats = [](VIRec* vi) { return vi->mainDS && ProfHasStats(DSHeader(vi->mainDS)); };
    // One record per VI with statistics and per global VI. The VIs are taken
    // under the list's hold, their data spaces read under the clone lock
    // (the statistics' locks are leaves).
    std::vector<VIRec*> vis;
    {
        QXVIListHold hold;
        // Proxy VIs, which other threads free, have no statistics.
        for (VIRec* vi = VIListHead(); vi && int32(vis.size()) < kMaxSnapshotRecords; vi = vi->nextVI)
            if (vi->viType != kVITypeProxyCaller && vi->viType != kVITypeProxyCallee) vis.push_back(vi);
    }
    QXCloneLock clones;
    int32 count = 0;
    for (VIRec* vi : vis)
        if (vi->viType == kVITypeLinked4 || withStats(vi)) ++count;
    if (MgErr err = AllocSnapshotData(count)) return err;
    std::vector<SnapRecord>& recs = gSnapshot;
    std::vector<std::pair<size_t, VIRec*>> globalRecs;
    std::vector<GlobalUse> allUses;
    for (VIRec* vi : vis) {
        if (vi->viType == kVITypeLinked4) {
            globalRecs.emplace_back(recs.size(), vi);
            SnapRecord g{Str(NameOf(vi)), ProfStatsBlock{}, 0.0, {}, vi->lastWord, vi->viType};
            recs.push_back(std::move(g));
            continue;
        }
        if (!withStats(vi)) continue;
        // Only ordinary VIs get statistics; one that changed its type since
        // has nothing the snapshot can show.
        if (vi->viType != kVITypeVI) {
            DWarnInternal("GatherSnapshotData: Wrong VI Type!");
            continue;
        }
        QXDataSpaceHeader* main = DSHeader(vi->mainDS);
        SnapRecord rec{Str(NameOf(vi)), ProfStatsBlock{}, 0.0, {}, vi->lastWord, vi->viType};
        std::vector<SubEntry> subs;
        std::vector<ByRefEntry> byRef;
        std::vector<GlobalUse> uses;
        bool first = true;
        int32 guard = 0;
        for (QXDataSpaceHeader* d = main; d && guard < (1 << 16); ++guard) {
            Ref r(d);
            if (r.s) {
                ThMutexLock hold(r.s->charge);
                ProfMergeBlock(r.s->viBlock, &rec.block, gMemory, false);
                // Call-by-reference sites merge by their node word.
                for (const ByRefEntry& e : r.s->byRef) {
                    if (!e.used) continue;
                    auto at =
                        std::find_if(byRef.begin(), byRef.end(), [&](const ByRefEntry& x) { return x.word == e.word; });
                    if (at == byRef.end())
                        byRef.push_back(e);
                    else
                        ProfMergeBlock(e.block, &at->block, gMemory, false);
                }
                if (first) {
                    subs = r.s->subs;
                } else if (subs.size() != r.s->subs.size()) {
                    DWarnInternal("nSubTimes doesn't match on re-entrant VI");
                } else {
                    for (size_t i = 0; i < subs.size(); ++i)
                        ProfMergeBlock(r.s->subs[i].block, &subs[i].block, gMemory, false);
                }
                first = false;
                CollectGlobalUses(r.s, &uses);
            }
            UHandle next = reinterpret_cast<UHandle>(uintptr_t(d->nextClone));
            d = next ? DSHeader(next) : nullptr;
        }
        rec.avg = Average(rec.block);
        for (const SubEntry& e : subs)
            if (e.block.count) rec.subs.push_back(SnapSub{e.block, Average(e.block), Str(NameOf(e.callee)), 0, 0});
        for (size_t i = 0; i < byRef.size(); ++i) {
            if (!byRef[i].block.count) continue;
            uChar name[256];
            PPrintf(name, "Call By Ref.#%ld", long(i + 1));
            rec.subs.push_back(SnapSub{byRef[i].block, Average(byRef[i].block), Str(name), byRef[i].word, 1});
        }
        for (const GlobalUse& u : uses) {
            if (!u.block.count) continue;
            rec.subs.push_back(SnapSub{u.block, Average(u.block), Str(NameOf(u.global)), u.word, 2});
            AddUse(&allUses, u.global, u.word, u.block, false);
        }
        recs.push_back(std::move(rec));
    }
    // Global VIs get the figures of the globals they hold; a site naming a
    // global VI that is not in memory any more is inconsistent.
    for (const GlobalUse& u : allUses)
        if (std::none_of(globalRecs.begin(), globalRecs.end(), [&](const auto& g) { return g.second == u.global; }))
            DWarnInternal("Inconsistent global profiling information");
    for (const auto& [index, global] : globalRecs)
        FillGlobalRecord(&recs[index], global, allUses);
    return kMgErrNone;
}

int32 SnapshotCount() {
    return int32(gSnapshot.size());
}

bool SnapshotRecordInfo(int32 index, std::string* name, std::vector<SnapshotSubInfo>* subs) {
    if (index < 0 || index >= int32(gSnapshot.size())) return false;
    const SnapRecord& r = gSnapshot[size_t(index)];
    if (name) *name = r.name;
    if (subs) {
        subs->clear();
        for (const SnapSub& x : r.subs)
            subs->push_back(SnapshotSubInfo{x.kind, x.name, x.word, x.block.count});
    }
    return true;
}

namespace {
void WriteName(BinDataWriter* w, const std::string& s) {
    w->WriteI32(int32(s.size()));
    if (!s.empty()) w->WriteBytes(s.data(), int32(s.size()));
}

void WriteStats(BinDataWriter* w, const ProfStatsBlock& b) {
    for (int i = 0; i < 8; ++i)
        w->WriteF64(Seconds(b.acc[i]));
    w->WriteF64(Seconds(b.shortest));
    w->WriteF64(Seconds(b.longest));
    if (gMemory)
        for (int i = 0; i < 6; ++i)
            w->WriteI32(int32(b.mem[i]));
    w->WriteI32(b.count);
}
} // namespace

MgErr WriteSnapshot(BinDataWriter* w) {
    if (!w) return kMgErrArg;
    w->WriteU32(gStartTime);
    w->WriteU32(gSnapTime);
    w->WriteU8(gMemory ? 1 : 0);
    w->WriteI32(int32(gSnapshot.size()));
    for (const SnapRecord& r : gSnapshot) {
        w->WriteI16(r.type);
        WriteName(w, r.name);
        WriteStats(w, r.block);
        w->WriteF64(r.avg);
        w->WriteI32(int32(r.subs.size()));
        for (const SnapSub& s : r.subs) {
            w->WriteI16(s.kind);
            WriteStats(w, s.block);
            w->WriteF64(s.avg);
            if (s.kind != 2) WriteName(w, s.name);
            w->WriteI32(s.word);
            if (s.kind == 2 && r.type != kVITypeLinked4) WriteName(w, s.name);
        }
    }
    return w->GetError();
}

MgErr WriteSnapshotToHandle(UHandle* out, bool bigEndian) {
    if (!out) return kMgErrArg;
    *out = nullptr;
    const Endianizer& order = bigEndian ? BigEndianizer() : NativeEndianizer();
    OutputBuf counter;
    BinDataWriter w(&counter, order);
    WriteSnapshot(&w);
    HandleOutputBuf buf(counter.GetSize());
    w.SetOutputBuf(&buf);
    if (MgErr err = WriteSnapshot(&w)) return err;
    *out = buf.DetachHandle(true);
    return *out ? kMgErrNone : kMgErrMemFull;
}

// ---- Start-up and shutdown -----------------------------------------------------------------

void ProfilerInit() {
    if (gInited) return;
    if (ThMutexCreate(&gMapLock, "ProfStatsMap") != kMgErrNone) return;
    gInited = true;
}

void ProfilerShutdown() {
    if (!gInited) return;
    if (gState.load() == kProfOn) SetVIProfileState(kProfOff);
    RetireAll();
    gSnapshot.clear();
    gMemory = false;
    ThMutexDestroy(gMapLock);
    gMapLock = nullptr;
    gInited = false;
}

int32 ProfRetiredCount() {
    MapLock hold;
    return gLive.load() - int32(gStatsMap.size());
}
