// Probes: the probe list of each data space, hooking and unhooking probe
// VIs, the update of plain probes when a node's outputs have values, the
// start of custom probes with the probed element waiting for them, and the
// count-down that requeues it.
//
// The probe fields of a VI (probed data space, signal index, value word,
// next probe, probe data) live in a record of this module, found by VI; the
// head of each data space's list is kept by data space.
//
// Rules (locking first):
//  1. A data space's probe list (its head and every next link) is read and
//     changed only under that data space's dsRights; hooking takes it too,
//     since NodeProbeUpdate walks the list on an execution thread.
//  2. gTableLock guards the two lookup tables (by VI, by data space) and is
//     a leaf: taken briefly, never while waiting for anything else. A data
//     space's head slot, once made, stays until the data space is disposed.
//  3. The count of running custom probes of an element changes with locked
//     decrements; the last one requeues the element (EnqExecQ).
//  4. A value that holds handles (or is a view) never leaves the probed data
//     space as it sits there: a plain probe's DCO gets a converted copy (in
//     the probe's type, freed after the transfer), a custom probe's control
//     a converted value of its own.
//
// Calls: the DCO transfer (through panelseams.h), data conversion
// (CopyDataConvert), the queue and notifier factories (refnum status), error
// texts, run control (ResetVI, UnreserveVITree), the VI objects
// (TryDisposeVI), the profiler and trace hooks through execsys.
#include "qxsource/exec/probe.h"
#include "qxsource/exec/probeseams.h"

#include <atomic>
#include <cstring>
#include <map>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "mgsource/debug/dbgtools.h"
#include "mgsource/memory/memory.h"
#include "qxapi/memory.h"
#include "qxapi/sprintf.h"
#include "qxapi/strings.h"
#include "qxdata/td.h"
#include "qxsource/base/qxerrors.h"
#include "qxsource/exec/execsys.h"
#include "qxsource/exec/mechfactory.h"
#include "qxsource/exec/panelseams.h"
#include "qxsource/exec/runctl.h"
#include "qxsource/typeddata/copyconv.h"
#include "qxsource/typeddata/dataops.h"
#include "qxsource/vi/viobj.h"

namespace {

struct ProbeRec {
    VIRec* vi = nullptr;
    UHandle dsh = nullptr;
    int32 signal = 0;
    int32 value = 0;
    ProbeRec* next = nullptr;               // under the probed data space's dsRights
    QXDataSpaceHeader* probeData = nullptr; // custom probes: the probed data space
    std::string shown;                      // the bytes or text last shown (plain probes)
};

ThMutex gTableLock = nullptr;
std::unordered_map<VIRec*, ProbeRec*> gByVI;
std::unordered_map<UHandle, ProbeRec*> gHeads;
std::unordered_map<QE*, std::atomic<int32>*> gWaiting; // under gTableLock
// Custom probes whose VI runs for a waiting element: probe data space → element.
std::unordered_map<QXDataSpaceHeader*, QE*> gRunning; // under gTableLock
bool gInited = false;

struct TableLock {
    TableLock() { ThMutexAcquire(gTableLock); }
    ~TableLock() { ThMutexRelease(gTableLock); }
};

QXDataSpaceHeader* Hdr(UHandle dsh) {
    return dsh ? DSHeader(dsh) : nullptr;
}

ThMutex Rights(QXDataSpaceHeader* ds) {
    return DSEntry(ds)->dsRights;
}

bool LiveDS(const QXDataSpaceHeader* ds) {
    return ds && std::memcmp(ds->signature, kQXDataSpaceSignature, 4) == 0;
}

ProbeRec* RecOf(VIRec* vi) {
    TableLock hold;
    auto it = gByVI.find(vi);
    return it == gByVI.end() ? nullptr : it->second;
}

// The head of dsh's list; a slot is made only when create is set (a data
// space without probes has none), else null when there is none.
ProbeRec** HeadSlot(UHandle dsh, bool create) {
    TableLock hold;
    if (create) return &gHeads[dsh];
    auto it = gHeads.find(dsh);
    return it == gHeads.end() ? nullptr : &it->second;
}

const DSLayout* LayoutOf(QXDataSpaceHeader* ds) {
    const int32 off = DSB(ds)->layoutOffset, size = DSC(ds)->dsSize;
    if (off < int32(kQXDataSpaceHeaderSize) || size <= 0 || int64_t(off) + int64_t(sizeof(DSLayout)) > size)
        return nullptr;
    return reinterpret_cast<const DSLayout*>(reinterpret_cast<uInt8*>(ds) + off);
}

int32 NodeCount(QXDataSpaceHeader* ds) {
    const DSLayout* l = LayoutOf(ds);
    return l && DSC(ds)->nodeDebugTable ? l->w[kLayNodeCount] : 0;
}

void Mark(QXDataSpaceHeader* ds, int32 signal, bool on) {
    if (signal <= 0 || signal >= NodeCount(ds)) return;
    DSC(ds)->nodeDebugTable[4 * signal + kProbeMarkByte] = on ? 1 : 0;
}

// The value and type of a signal; false (reported) when outside the table
// or the data space.
bool SignalValue(QXDataSpaceHeader* ds, int32 signal, const void** value, const TD** type) {
    const DSLayout* l = LayoutOf(ds);
    const int32 count = l && DSC(ds)->probeTable ? l->w[kLayProbeCount] : 0;
    if (signal <= 0 || signal >= count) {
        DWarn("UpdateProbe: sigIdx too big!");
        return false;
    }
    ProbeSignal e;
    std::memcpy(&e, static_cast<uInt8*>(DSC(ds)->probeTable) + 8 * int64_t(signal), sizeof e);
    const int64_t size = DSC(ds)->dsSize;
    const int64_t off = int64_t(e.valueOffset & ~(kSigIndirect | kSigFlag40));
    if (off < int64_t(kQXDataSpaceHeaderSize) || off + 4 > size || e.typeOffset < int32(kQXDataSpaceHeaderSize) ||
        int64_t(e.typeOffset) + 4 > size) {
        DWarn("UpdateProbe: sigIdx too big!");
        return false;
    }
    uInt8* base = reinterpret_cast<uInt8*>(ds);
    const void* p = base + off;
    if (e.valueOffset & kSigIndirect) {
        void* ind = nullptr;
        std::memcpy(&ind, p, sizeof ind);
        p = ind;
    }
    *value = p;
    *type = reinterpret_cast<const TD*>(base + e.typeOffset);
    return p != nullptr;
}

// A descriptor of the data space's type map (null when the map has none
// there).
const TD* TypeInMap(QXDataSpaceHeader* ds, int32 tdOffset) {
    auto tm = reinterpret_cast<UHandle>(uintptr_t(ds->typeMap));
    if (!tm || !*tm || tdOffset < 0) return nullptr;
    const int32 size = DSGetHandleSize(tm);
    if (int64_t(tdOffset) + 4 > size) return nullptr;
    const TD* td = TDAt(*tm + tdOffset);
    return int64_t(tdOffset) + TDSize(td) <= size && TDSize(td) >= 4 ? td : nullptr;
}

// Values holding handles, and sub-string or sub-array views, are never
// handed on as they sit in the probed data space.
bool NeedsWholeCopy(const TD* type) {
    return TDHasHandles(type) || TDIsSubView(type);
}

// A signal's value converted to another type in a block of its own: the
// type's default first, then CopyDataConvert over it (which also turns views
// into whole values). The block and the handles it holds go with the object.
class ConvertedValue {
public:
    explicit ConvertedValue(const TD* type) : mType(type) {}
    ~ConvertedValue() {
        if (!mData) return;
        DeflateData(mType, mData, mData + mSize);
        DSDisposePtr(mData);
    }
    ConvertedValue(const ConvertedValue&) = delete;
    ConvertedValue& operator=(const ConvertedValue&) = delete;

    MgErr Fill(const TD* srcType, const void* src) {
        mSize = DataSize(mType);
        if (mSize <= 0) return kMgErrArg;
        mData = reinterpret_cast<uInt8*>(DSNewPClr(mSize));
        if (!mData) {
            MemRecordFailure(mSize, 0);
            return kMgErrMemFull;
        }
        MgErr err = InflateDefData(mType, mData);
        if (!err) err = CopyDataConvert(srcType, mType, src, mData, 0);
        if (err == kMgErrMemFull) MemRecordFailure(mSize, 0);
        return err;
    }
    const uInt8* Data() const { return mData; }

private:
    const TD* mType;
    uInt8* mData = nullptr;
    int32 mSize = 0;
};

std::string StringText(const void* value) {
    LStrHandle h = nullptr;
    std::memcpy(&h, value, sizeof h);
    return h && *h ? std::string(reinterpret_cast<char*>((*h)->str), size_t((*h)->cnt)) : std::string();
}

std::string ErrText(int32 code) {
    uChar t[256] = {0};
    if (!GetMainErrorText(code, t) || !t[0]) return "Error " + std::to_string(code);
    return std::string(reinterpret_cast<char*>(t + 1), t[0]);
}

// Queue and notifier refnums are shown as their status (the name of a live
// one, or the error text) followed by the refnum value.
std::string RefnumText(uInt16 kind, int32 refnum) {
    MechFactory* f = kind == kRefQueue ? TheQueueFactory() : TheNotifierFactory();
    std::string s;
    MechUnit* unit = nullptr;
    if (!refnum) {
        s = ErrText(kProbeTextNoRefnum);
    } else if (!f || f->Lookup(refnum, &unit) != 0 || !unit) {
        s = ErrText(kProbeTextInvalid);
    } else {
        if (unit->destroyed)
            s = ErrText(kProbeTextOther);
        else if (unit->name && *unit->name)
            s.assign(reinterpret_cast<char*>(*unit->name) + 4, size_t(*reinterpret_cast<int32*>(*unit->name)));
        f->Unuse(unit);
    }
    char tail[32];
    const int32 n = SNPrintf(tail, sizeof tail, " - 0x%x", uInt32(refnum));
    return s + std::string(tail, size_t(n));
}

void Show(ProbeRec* r, const void* value, const TD* type) {
    const uInt8 code = TDCode(type);
    if (code == kTDRefnum) {
        const uInt16 kind = TDRefnumKind(type);
        if (kind == kRefQueue || kind == kRefNotifier) {
            int32 refnum = 0;
            std::memcpy(&refnum, value, 4);
            r->shown = RefnumText(kind, refnum);
            return;
        }
        DWarn("New refnum type... need to add support here.");
    }
    if (code == kTDString) {
        r->shown = StringText(value);
    } else if (!NeedsWholeCopy(type)) {
        const int32 n = DataSize(type);
        r->shown.assign(static_cast<const char*>(value), size_t(n > 0 ? n : 0));
    }
    // The probe panel's single DCO gets the value for the host. A value with
    // handles or a view is made whole in the probe's own type first: the DCO
    // copy then owns its handles, and the temporary goes with its handles.
    QXDataSpaceHeader* pds = r->vi->mainDS ? DSHeader(r->vi->mainDS) : nullptr;
    const ExecPanelSeams& panel = gExecPanelSeams.Now();
    if (!pds || panel.dcoCount(pds) <= 0) return;
    // Written as the probe's code writes a value it is given (kind 2): the
    // DCO takes it whether or not the panel asked for every update.
    if (!NeedsWholeCopy(type)) {
        panel.writeDCO(pds, 0, value, 2);
        return;
    }
    const TD* probeType = TypeInMap(pds, panel.dcoTypeOffset(pds, 0));
    if (!probeType) {
        DWarn("UpdateProbe: probe has no type for its value");
        return;
    }
    ConvertedValue copy(probeType);
    if (copy.Fill(type, value) != kMgErrNone) return;
    if (code != kTDString && TDCode(probeType) == kTDString) r->shown = StringText(copy.Data());
    panel.writeDCO(pds, 0, copy.Data(), 2);
}

void FreeRec(ProbeRec* r) {
    delete r;
}

void ClearControl(QXDataSpaceHeader* pds);

} // namespace

// ---- Hooking -------------------------------------------------------------------------------

namespace {
MgErr Hook(VIRec* probeVI, UHandle dsh, int32 signal, int32 value, bool custom) {
    QXDataSpaceHeader* ds = Hdr(dsh);
    if (!probeVI || !LiveDS(ds)) return kMgErrArg;
    // The index comes from the host: it must name an entry of the table.
    if (signal < 0 || (signal > 0 && signal >= NodeCount(ds))) {
        DWarn("HookProbe: signal %ld outside the node table", long(signal));
        return kMgErrArg;
    }
    UnhookProbeFromDS(probeVI);
    auto* r = new ProbeRec;
    r->vi = probeVI;
    r->dsh = dsh;
    r->signal = signal;
    r->value = value;
    if (custom) r->probeData = ds;
    ProbeRec** head = HeadSlot(dsh, true);
    {
        ThMutexLock hold(Rights(ds));
        r->next = *head;
        *head = r;
        VIRec* target = DSVI(ds);
        if (!(target && (target->execFlags & kExecFlagNoProbeMarks)) && signal != 0) Mark(ds, signal, true);
    }
    TableLock hold;
    gByVI[probeVI] = r;
    return kMgErrNone;
}
} // namespace

MgErr HookProbe(VIRec* probeVI, UHandle dsh, int32 signalIndex, int32 value) {
    return Hook(probeVI, dsh, signalIndex, value, false);
}

MgErr HookCustomProbe(VIRec* probeVI, UHandle dsh, int32 signalIndex, int32 value) {
    return Hook(probeVI, dsh, signalIndex, value, true);
}

void UnhookProbeFromDS(VIRec* probeVI) {
    ProbeRec* r = RecOf(probeVI);
    if (!r) return;
    QXDataSpaceHeader* ds = Hdr(r->dsh);
    ProbeRec** head = HeadSlot(r->dsh, true);
    if (LiveDS(ds)) {
        ThMutexLock hold(Rights(ds));
        for (ProbeRec** p = head; *p; p = &(*p)->next)
            if (*p == r) {
                *p = r->next;
                break;
            }
        bool other = false;
        for (ProbeRec* q = *head; q && !other; q = q->next)
            other = q->signal == r->signal;
        if (!other) Mark(ds, r->signal, false);
    }
    {
        TableLock hold;
        gByVI.erase(probeVI);
    }
    FreeRec(r);
}

void UnHookProbe(VIRec* probeVI) {
    if (!probeVI) return;
    ProbeRec* r = RecOf(probeVI);
    const bool custom = probeVI->viType == kVITypeVI;
    if (probeVI->viType == kVITypeProbe || (custom && r && r->probeData)) {
        if (!r || !LiveDS(Hdr(r->dsh))) {
            DWarnInternal("bad DS handle in UnhookProbe");
            return;
        }
        UnhookProbeFromDS(probeVI);
        if (custom && probeVI->mainDS) {
            QXDataSpaceHeader* pds = DSHeader(probeVI->mainDS);
            ResetVI(pds, false);
            // The control is set up again for no signal once the probe's run
            // is over; a run still ending keeps it until the next start,
            // which overwrites it.
            if ((GetVIEState(probeVI) & 0xF) == kVIStateIdle) ClearControl(pds);
            UnreserveVITree(probeVI);
        }
        return;
    }
    if (custom && (QXFlagsB(probeVI) & kVIFlag2ProbeIgnored)) return;
    DWarnInternal("unexpected VI type in UnHookProbe");
}

void SetEQXProbeFlags(VIRec* probeVI) {
    if (!probeVI || probeVI->viType != kVITypeProbe) {
        DWarnInternal("SetEQXProbeFlags: wrong vi type!");
        return;
    }
    if (QXDataSpaceHeader* ds = probeVI->mainDS ? DSHeader(probeVI->mainDS) : nullptr)
        gExecPanelSeams.Now().quietProbeDCO(ds);
}

int32 IsProbeOfTestSetVI(VIRec* vi) {
    if (!vi || vi->viType != kVITypeProbe) {
        DWarn("IsProbeOfTestSetVI: wrong vi type!");
        return 0;
    }
    ProbeRec* r = RecOf(vi);
    if (!r) return 0;
    QXVIListHold hold;
    for (VIRec* v = VIListHead(); v; v = v->nextVI)
        if (v->mainDS == r->dsh) return 1;
    return 0;
}

namespace {
std::vector<VIRec*> ProbesOf(UHandle dsh) {
    std::vector<VIRec*> out;
    QXDataSpaceHeader* ds = Hdr(dsh);
    if (!gInited || !LiveDS(ds)) return out;
    ProbeRec** head = HeadSlot(dsh, false);
    if (!head) return out;
    ThMutexLock hold(Rights(ds));
    for (ProbeRec* r = *head; r; r = r->next)
        out.push_back(r->vi);
    return out;
}
} // namespace

void DisposeProbeVIsOfDS(UHandle dsh) {
    if (!gInited) return;
    for (VIRec* vi : ProbesOf(dsh)) {
        UnhookProbeFromDS(vi);
        TryDisposeVI(vi, 0, false);
    }
    // The list head lives as long as the data space: walkers on execution
    // threads find the slot before they take dsRights, so it is dropped only
    // here, when no element of the data space runs any more.
    TableLock hold;
    gHeads.erase(dsh);
}

void ResetCustomProbes(UHandle dsh) {
    for (VIRec* vi : ProbesOf(dsh)) {
        ProbeRec* r = RecOf(vi);
        if (r && r->probeData && vi->mainDS) ResetVI(DSHeader(vi->mainDS), false);
    }
}

// ---- Values passing ------------------------------------------------------------------------

void UpdateProbe(int32 signalIndex, VIRec* probeVI, UHandle dsh) {
    ProbeRec* r = RecOf(probeVI);
    if (!r || probeVI->viType != kVITypeProbe) return;
    if (r->dsh != dsh) {
        DWarn("UpdateProbe: confused probe!");
        return;
    }
    const void* value = nullptr;
    const TD* type = nullptr;
    if (!SignalValue(Hdr(dsh), signalIndex, &value, &type)) return;
    Show(r, value, type);
}

Bool32 NodeProbeUpdate(int32 firstSignal, int32 count, UHandle dsh, QE* qe) {
    QXDataSpaceHeader* ds = Hdr(dsh);
    if (count <= 0 || firstSignal <= 0 || !LiveDS(ds)) {
        DWarn("NodeProbeUpdate: Probe info. corrupted!");
        return 0;
    }
    // Custom probes are started after the lock is released: what they need
    // is copied out, never the records an unhook may free meanwhile.
    std::vector<std::pair<VIRec*, int32>> custom;
    ProbeRec** head = HeadSlot(dsh, false);
    if (!head) return 0;
    {
        ThMutexLock hold(Rights(ds));
        for (ProbeRec* r = *head; r; r = r->next) {
            if (r->signal < firstSignal || r->signal >= firstSignal + count) continue;
            if (r->probeData)
                custom.emplace_back(r->vi, r->signal);
            else
                UpdateProbe(r->signal, r->vi, dsh);
        }
        if (custom.empty()) return 0;
        if (qe && qe->ctx && qe->ctx->traceFlags) ExecNoteScheduled(qe->ctx, qe);
        auto* left = new std::atomic<int32>(int32(custom.size()) + 1); // +1 held while starting
        TableLock t;
        gWaiting[qe] = left;
    }
    for (auto& [vi, signal] : custom)
        if (!RunCustomProbe(signal, vi, dsh, qe)) ProbeDone(qe);
    // Drops the start-up hold: when every probe finished already the element
    // goes on without waiting.
    std::atomic<int32>* left = nullptr;
    {
        TableLock t;
        left = gWaiting[qe];
    }
    if (left->fetch_sub(1) == 1) {
        TableLock t;
        gWaiting.erase(qe);
        delete left;
        return 0;
    }
    return 1;
}

void ProbeDone(QE* qe) {
    std::atomic<int32>* left = nullptr;
    {
        TableLock t;
        auto it = gWaiting.find(qe);
        if (it == gWaiting.end()) return;
        left = it->second;
    }
    if (left->fetch_sub(1) != 1) return;
    {
        TableLock t;
        gWaiting.erase(qe);
    }
    delete left;
    if (qe && qe->ds) {
        PrEQ* p = DSEntry(qe->ds)->runQueue;
        if (!p) p = ESysPrEQ(DSA(qe->ds)->cachedESys);
        if (p) EnqExecQ(p, qe);
    }
}

namespace {
// The probe's front-panel object with connector role `role` (0 control,
// 1 indicator), or null.
const FPObjEntry* ProbeObject(QXDataSpaceHeader* pds, int32 role) {
    const FPObjEntry* fp = DSC(pds)->fpObjs;
    for (int32 i = 0; fp && i < DSC(pds)->fpCount; ++i)
        if (fp[i].connNum == role) return &fp[i];
    return nullptr;
}

// The control's value slot inside the probe's data space (null when the
// object does not lie inside it).
uInt8* ObjectSlot(QXDataSpaceHeader* pds, const FPObjEntry* obj) {
    if (obj->dataOffset < int32(kQXDataSpaceHeaderSize) || obj->dataSize <= 0 ||
        int64_t(obj->dataOffset) + obj->dataSize > DSC(pds)->dsSize)
        return nullptr;
    return reinterpret_cast<uInt8*>(pds) + obj->dataOffset;
}

// The in-place set-up of a custom probe: its control (connector 0) takes
// the value, and its indicator (connector 1) must be able to share the
// control's place: same size and, where the type map gives both, the same
// kind of value. Null (reported) otherwise.
const FPObjEntry* InPlaceControl(QXDataSpaceHeader* pds) {
    const FPObjEntry* control = ProbeObject(pds, 0);
    const FPObjEntry* indicator = ProbeObject(pds, 1);
    bool ok = control && indicator && ObjectSlot(pds, control) && indicator->dataSize == control->dataSize;
    if (ok) {
        const TD* ct = TypeInMap(pds, control->tdOffset);
        const TD* it = TypeInMap(pds, indicator->tdOffset);
        ok = !ct || !it || (TDCode(ct) == TDCode(it) && DataSize(ct) == DataSize(it));
    }
    if (!ok) {
        DWarnInternal("bad probe inplace situation");
        return nullptr;
    }
    return control;
}

// Puts the signal's value into the probe's control. A value with handles or
// a view is converted into the control's own type (its old handles reused or
// freed), so the probe never shares a handle with the probed data space.
bool SetControl(QXDataSpaceHeader* pds, const FPObjEntry* control, const void* value, const TD* type) {
    uInt8* slot = ObjectSlot(pds, control);
    const TD* ct = TypeInMap(pds, control->tdOffset);
    if (NeedsWholeCopy(type) || (ct && (TDHasHandles(ct) || TDCode(ct) != TDCode(type)))) {
        if (!ct || DataSize(ct) != control->dataSize) return false;
        const MgErr err = CopyDataConvert(type, ct, value, slot, 0);
        if (err == kMgErrMemFull) MemRecordFailure(control->dataSize, 0);
        return err == kMgErrNone;
    }
    const int32 n = DataSize(type);
    if (n <= 0 || n > control->dataSize) return false;
    std::memcpy(slot, value, size_t(n));
    return true;
}

// The control of an unhooked custom probe holds no signal any more: its
// type's default (handles freed), or zero bytes without a type.
void ClearControl(QXDataSpaceHeader* pds) {
    const FPObjEntry* control = ProbeObject(pds, 0);
    uInt8* slot = control ? ObjectSlot(pds, control) : nullptr;
    if (!slot) return;
    const TD* ct = TypeInMap(pds, control->tdOffset);
    if (ct && DataSize(ct) == control->dataSize)
        ResetToDefaultData(ct, slot);
    else
        std::memset(slot, 0, size_t(control->dataSize));
}

// The default start of a custom probe: the value goes into the probe's
// control, and the probe's data space runs as a top-level run; its end
// (ProbeRunFinished) counts the element down.
int32 DefaultRunner(VIRec* probeVI, const void* value, const TD* type, QE* qe) {
    QXDataSpaceHeader* pds = probeVI->mainDS ? DSHeader(probeVI->mainDS) : nullptr;
    if (!pds || !value || !type) return 0;
    const FPObjEntry* control = InPlaceControl(pds);
    if (!control) return 0;
    {
        TableLock hold;
        if (gRunning.count(pds)) return 0; // still running for another node
        gRunning[pds] = qe;
    }
    if (!SetControl(pds, control, value, type) || GoVI(pds) != kMgErrNone) {
        TableLock hold;
        gRunning.erase(pds);
        return 0;
    }
    return 1;
}
} // namespace

const ProbeSeams kProbeSeamsLeast = {&DefaultRunner};
constinit QXSeam<ProbeSeams> gProbeSeams{&kProbeSeamsLeast};

int32 RunCustomProbe(int32 signalIndex, VIRec* probeVI, UHandle dsh, QE* qe) {
    const void* value = nullptr;
    const TD* type = nullptr;
    if (!SignalValue(Hdr(dsh), signalIndex, &value, &type)) return 0;
    return gProbeSeams.Now().run(probeVI, value, type, qe);
}

void ProbeRunFinished(QXDataSpaceHeader* ds) {
    if (!gInited || !ds) return;
    QE* qe = nullptr;
    {
        TableLock hold;
        auto it = gRunning.find(ds);
        if (it == gRunning.end()) return;
        qe = it->second;
        gRunning.erase(it);
    }
    ProbeDone(qe);
}

// ---- Queries -------------------------------------------------------------------------------

bool ProbeInfo(VIRec* probeVI, UHandle* dsh, int32* signalIndex, int32* value) {
    ProbeRec* r = RecOf(probeVI);
    if (!r) return false;
    if (dsh) *dsh = r->dsh;
    if (signalIndex) *signalIndex = r->signal;
    if (value) *value = r->value;
    return true;
}

bool ProbeCustomTarget(VIRec* vi, UHandle* probedDS, int32* signalIndex) {
    if (!gInited || !vi || vi->viType != kVITypeVI) return false;
    ProbeRec* r = RecOf(vi);
    if (!r || !r->probeData) return false;
    *probedDS = r->dsh;
    *signalIndex = r->signal;
    return true;
}

int32 ProbeCount(UHandle dsh) {
    return int32(ProbesOf(dsh).size());
}

int32 ProbeWaiting(QE* qe) {
    TableLock t;
    auto it = gWaiting.find(qe);
    return it == gWaiting.end() ? 0 : it->second->load();
}

MgErr ProbeShownText(VIRec* probeVI, LStrHandle* out) {
    ProbeRec* r = RecOf(probeVI);
    if (!r || !out) return kMgErrArg;
    std::string s;
    {
        QXDataSpaceHeader* ds = Hdr(r->dsh);
        ThMutexLock hold(LiveDS(ds) ? Rights(ds) : nullptr);
        s = r->shown;
    }
    return LStrFromPtr(out, int32(s.size()), s.data());
}

void ProbeInit() {
    if (gInited) return;
    if (ThMutexCreate(&gTableLock, "ProbeTables") != kMgErrNone) return;
    gInited = true;
}

void ProbeShutdown() {
    if (!gInited) return;
    {
        TableLock hold;
        for (auto& [vi, r] : gByVI)
            delete r;
        gByVI.clear();
        gHeads.clear();
        for (auto& [qe, n] : gWaiting)
            delete n;
        gWaiting.clear();
        gRunning.clear();
    }
    ThMutexDestroy(gTableLock);
    gTableLock = nullptr;
    gInited = false;
}
