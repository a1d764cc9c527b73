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
//
// Lock order: gMapLock is a leaf (held only to find or change the map and
// a reference count); a charging lock is taken without gMapLock, and no two
// charging locks are held at once except in the snapshot's merge, which
// takes them one after another.
//
// Calls: the thread manager's CPU clock (injectable), the VI list, the
// binary data writer, execsys (the profiling flag of the contexts).
#include "qxsource/exec/profiler.h"

#include <atomic>
#include <cstring>
#include <new>
#include <string>
#include <unordered_map>
#include <vector>

#include "mgsource/BinDataWriter.h"
#include "mgsource/Endianizer.h"
#include "mgsource/OutputBuf.h"
#include "mgsource/dbgtools.h"
#include "qxapi/timemgr.h"
#include "qxsource/exec/execsys.h"
#include "qxsource/exec/exectools.h"
#include "qxsource/vi/linkername.h"
#include "qxsource/vi/viobj.h"

namespace {

struct SubEntry {
    VIRec* callee;
    ProfStatsBlock block;
};

struct ProfStats {
    std::atomic<int32> refs{1}; // the map's reference
    ThMutex charge = nullptr;
    QXDataSpaceHeader* ds = nullptr;
    ProfTimer timers[3] = {};
    ProfStatsBlock viBlock{};
    bool hasData = false;
    std::vector<SubEntry> subs;
    std::vector<ProfTimer> elemTimers; // two per element index, 0 .. elemCount + 2
    uInt32 base[2] = {0, 0};
};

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
bool gTimesFixed = false;
ThMutex gMapLock = nullptr;
std::unordered_map<QXDataSpaceHeader*, ProfStats*> gStatsMap;
std::vector<SnapRecord> gSnapshot;
ProfClock gClock = nullptr;
ProfCountingProc gCounting = nullptr;
ProfSizeProc gSizeProc = nullptr;
bool gInited = false;

uInt64 Now() {
    Time64 t{0, 0};
    (gClock ? gClock : &ThThreadCPUTime)(&t);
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
void Retire(QXDataSpaceHeader* ds) {
    ProfStats* s = nullptr;
    {
        MapLock hold;
        auto it = gStatsMap.find(ds);
        if (it == gStatsMap.end()) return;
        s = it->second;
        gStatsMap.erase(it);
    }
    Release(s);
}

void RetireAll() {
    std::vector<ProfStats*> all;
    {
        MapLock hold;
        for (auto& [ds, s] : gStatsMap)
            all.push_back(s);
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

void DefaultSize(QXDataSpaceHeader* ds, uInt32* size, uInt32* second) {
    *size = uInt32(DSC(ds)->dsSize > 0 ? DSC(ds)->dsSize : 0);
    *second = 0;
}

void Measure(QXDataSpaceHeader* ds, uInt32* a, uInt32* b) {
    (gSizeProc ? gSizeProc : &DefaultSize)(ds, a, b);
}

} // namespace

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
    auto* s = new (std::nothrow) ProfStats;
    if (!s) return kMgErrMemFull;
    if (ThMutexCreate(&s->charge, "profStats") != kMgErrNone) {
        delete s;
        return kMgErrMemFull;
    }
    gLive.fetch_add(1); // Destroy counts it down
    s->ds = ds;
    try {
        s->elemTimers.assign(size_t(DSB(ds)->elemCount + 3) * 2, ProfTimer{0, 0});
        for (VIRec* v = VIListHead(); v; v = v->nextVI)
            if (v->viType == kVITypeVI) s->subs.push_back(SubEntry{v, ProfStatsBlock{}});
    } catch (...) {
        Destroy(s);
        return kMgErrMemFull;
    }
    Measure(ds, &s->base[0], &s->base[1]);
    bool added = false;
    {
        MapLock hold;
        added = gStatsMap.try_emplace(ds, s).second;
    }
    if (!added) Destroy(s);
    return kMgErrNone;
}

void ProfFreeStatsForDS(QXDataSpaceHeader* ds) {
    if (gInited) Retire(ds);
}

bool ProfHasStats(QXDataSpaceHeader* ds) {
    if (!gInited) return false;
    MapLock hold;
    return gStatsMap.count(ds) != 0;
}

// ---- State ---------------------------------------------------------------------------------

namespace {
MgErr AllocAll() {
    for (VIRec* vi = VIListHead(); vi; vi = vi->nextVI) {
        if (vi->viType != kVITypeVI || !vi->mainDS) continue;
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
        if (!gTimesFixed) gStartTime = TimeInSecs();
        gState.store(kProfOn);
        MgErr err = AllocAll();
        if (!err && gCounting && gCounting(true) != kMgErrNone) {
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
    if (gCounting && gCounting(false) != kMgErrNone) DWarn("SetVIProfileState: Error in EtsDisableThreadTimeCounting");
    return kMgErrNone;
}

int32 GetVIProfileState() {
    return gState.load();
}

void SetVIProfileMemory(bool on) {
    gMemory = on;
}

void ProfSetClock(ProfClock clock) {
    gClock = clock;
}

void ProfSetCountingProc(ProfCountingProc proc) {
    gCounting = proc;
}

void ProfSetSizeProc(ProfSizeProc proc) {
    gSizeProc = proc;
}

void ProfSetTimes(uInt32 start, uInt32 snapshot) {
    gStartTime = start;
    gSnapTime = snapshot;
    gTimesFixed = true;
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

int32 ProfEnterItem(QE* qe, ProfTimer* item) {
    if (gState.load(std::memory_order_relaxed) != kProfOn || !qe || !qe->ctx || !(qe->ctx->traceFlags & 1u)) return 0;
    Ref r(qe->ds);
    if (!r.s) return 0;
    const uInt64 now = Now();
    ThMutexLock hold(r.s->charge);
    Charge(ElemTimer(r.s, qe, 0), now);
    ProfTimer* t = item ? item : ElemTimer(r.s, qe, 1);
    if (t) t->start = now ? now : 1;
    return 1;
}

void ProfLeaveItem(QE* qe, ProfTimer* item) {
    if (gState.load(std::memory_order_relaxed) != kProfOn || !qe) return;
    Ref r(qe->ds);
    if (!r.s) return;
    const uInt64 now = Now();
    ThMutexLock hold(r.s->charge);
    Charge(item ? item : ElemTimer(r.s, qe, 1), now);
    if (ProfTimer* own = ElemTimer(r.s, qe, 0)) own->start = now ? now : 1;
}

void ProfChargeTimer(QXDataSpaceHeader* ds, int32 which, uInt64 t) {
    if (which < 0 || which > 2) return;
    Ref r(ds);
    if (!r.s) return;
    ThMutexLock hold(r.s->charge);
    r.s->timers[which].acc += t;
}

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
        for (int k = 0; k < 2; ++k) {
            uInt32 v = m[k];
            if (m[k] < s->base[k])
                DWarnInternal("ProfileVIExit: backup object data size problem!");
            else
                v = m[k] - s->base[k];
            R.mem[3 * k] = R.mem[3 * k + 1] = R.mem[3 * k + 2] = v;
        }
    }
    // 8. (6 and 7: the call sites' and transfers' time is kept in acc 6.)
    R.acc[7] = R.acc[6] + R.acc[5];
    // 9. Into the VI-level block.
    ProfMergeBlock(R, &s->viBlock, gMemory, false);
    s->hasData = true;
}

bool ProfVIBlock(QXDataSpaceHeader* ds, ProfStatsBlock* out) {
    Ref r(ds);
    if (!r.s || !out) return false;
    ThMutexLock hold(r.s->charge);
    *out = r.s->viBlock;
    return true;
}

// ---- Snapshot ------------------------------------------------------------------------------

MgErr GatherSnapshotData() {
    if (gState.load() != kProfOn) return kMgErrNone;
    if (!gTimesFixed) gSnapTime = TimeInSecs();
    std::vector<SnapRecord> recs;
    for (VIRec* vi = VIListHead(); vi; vi = vi->nextVI) {
        if (vi->viType == kVITypeLinked4) {
            SnapRecord g{Str(NameOf(vi)), ProfStatsBlock{}, 0.0, {}, vi->lastWord, vi->viType};
            recs.push_back(std::move(g));
            continue;
        }
        if (vi->viType != kVITypeVI || !vi->mainDS) continue;
        QXDataSpaceHeader* main = DSHeader(vi->mainDS);
        if (!ProfHasStats(main)) continue;
        SnapRecord rec{Str(NameOf(vi)), ProfStatsBlock{}, 0.0, {}, vi->lastWord, vi->viType};
        std::vector<SubEntry> subs;
        bool first = true;
        int32 guard = 0;
        for (QXDataSpaceHeader* d = main; d && guard < (1 << 16); ++guard) {
            Ref r(d);
            if (r.s) {
                ThMutexLock hold(r.s->charge);
                ProfMergeBlock(r.s->viBlock, &rec.block, gMemory, false);
                if (first) {
                    subs = r.s->subs;
                } else if (subs.size() != r.s->subs.size()) {
                    DWarnInternal("nSubTimes doesn't match on re-entrant VI");
                } else {
                    for (size_t i = 0; i < subs.size(); ++i)
                        ProfMergeBlock(r.s->subs[i].block, &subs[i].block, gMemory, false);
                }
                first = false;
            }
            UHandle next = reinterpret_cast<UHandle>(uintptr_t(d->nextClone));
            d = next ? DSHeader(next) : nullptr;
        }
        rec.avg = Average(rec.block);
        for (const SubEntry& e : subs)
            if (e.block.count) rec.subs.push_back(SnapSub{e.block, Average(e.block), Str(NameOf(e.callee)), 0, 0});
        recs.push_back(std::move(rec));
    }
    gSnapshot = std::move(recs);
    return kMgErrNone;
}

int32 SnapshotCount() {
    return int32(gSnapshot.size());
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
    ExecToolsInstallHooks();
    gInited = true;
}

void ProfilerShutdown() {
    if (!gInited) return;
    if (gState.load() == kProfOn) SetVIProfileState(kProfOff);
    RetireAll();
    gSnapshot.clear();
    gClock = nullptr;
    gCounting = nullptr;
    gSizeProc = nullptr;
    gMemory = false;
    gTimesFixed = false;
    ThMutexDestroy(gMapLock);
    gMapLock = nullptr;
    gInited = false;
}

int32 ProfRetiredCount() {
    MapLock hold;
    return gLive.load() - int32(gStatsMap.size());
}
