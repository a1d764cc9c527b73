// DCO transfer between compiled code and the front panel.
//
// Owns the DCO table check and set-up of a data space, the DCO transfer
// locks, the write and read paths that compiled code calls (through the
// callback table), scalar, flat-handle and latched-Boolean transfers, chart
// histories and the main thread's display of a DCO update.
//
// Calls: the copy procedures (exec/codeprocs), the update queue
// (FPUpdateQueuePost), the observer lists, the host protocol's poster, the
// chart-history primitives of typed data.
//
// Locking: each DCO has its transfer lock (null with single-threaded
// execution) guarding its transfer state, transfer slot and displayed value;
// each chart record has its own lock for its pending buffer. Invariants:
//   1. No entry is read before DCOTableInit has checked the whole table: every
//      record lies inside the data space, each index equals its position,
//      every copy procedure is 0..16. A bad table refuses the VI.
//   2. A DCO's transfer lock is never held while the update queue's lock or
//      the batch list's lock is taken: posting happens after unlocking.
//   3. Every DCO index from outside (compiled code, the host) is checked
//      against the table's count before use.
#include "qxsource/hostproto/dco.h"
#include "qxsource/hostproto/dcoseams.h"

#include <atomic>
#include <cstring>

#include "mgsource/debug/dbgtools.h"
#include "qxapi/memory.h"
#include "qxsource/conn/rtopcodes.h"
#include "qxsource/exec/codeprocs.h"
#include "qxsource/hostproto/fpmsgset.h"
#include "qxsource/hostproto/fpobserver.h"
#include "qxsource/hostproto/rtsenders.h"
#include "qxsource/hostproto/transport/rtconn.h"
#include "qxsource/hostproto/updatequeue.h"
#include "qxsource/vi/viobj.h"

namespace {

// DCOUpdateOnMainThread reads these to decide whether the displayed value is saved as the old one
// before it is replaced.
FPUpdateSettings gSettings;
// Nonzero makes a mode 1 write in WriteDCOFromDataSpace call ControlChange after it has stored the
// value. It is atomic because the setter takes no DCO lock.
std::atomic<int32> gValueChangeSignal{0};

void NoPublish(QXDataSpaceHeader*, int32) {}
// The control-change occurrence and the remote notice of a changed DCO are
// not on this target: a change signals nobody.
void SignalControlChange(QXDataSpaceHeader*, int32, int32) {}
void TellRemoteChanged(QXDataSpaceHeader*, int32) {}
} // namespace

// The seam starts with this table, so the code below calls gFPDCOSeams.Now().publish without a
// null test even before another table is installed.
const FPDCOSeams kFPDCOSeamsLeast = {NoPublish};
QXSeam<FPDCOSeams> gFPDCOSeams{&kFPDCOSeamsLeast};

namespace {

uInt8* Base(QXDataSpaceHeader* ds) {
    return reinterpret_cast<uInt8*>(ds);
}
// Alignment follows the size alone: 4 or more gives 4, exactly 2 gives 2, and sizes 1 and 3 give
// 1. An 8-byte value is therefore placed on a 4-byte boundary within its record, not an 8-byte
// one.
int32 AlignOf(int32 size) {
    return size >= 4 ? 4 : size == 2 ? 2 : 1;
}
int32 RoundUp(int32 v, int32 a) {
    return (v + a - 1) / a * a;
}
// Bytes of the transfer-state record: header, displayed value, old value.
int64_t StateBytes(int32 size) {
    const int32 a = AlignOf(size);
    return RoundUp(12, a) + 2 * int64_t(RoundUp(size, a));
}
// Offsets that point into the header are refused as well as those past the end. The sum is taken
// in 64 bits, so a large offset plus a large length cannot wrap round and pass.
bool Inside(QXDataSpaceHeader* ds, int64_t off, int64_t len) {
    return off >= int64_t(kQXDataSpaceHeaderSize) && len >= 0 && off + len <= DSC(ds)->dsSize;
}
bool MultiThreaded(QXDataSpaceHeader* ds) {
    return ds->multiThreaded != 0;
}
VIRec* VIOf(QXDataSpaceHeader* ds) {
    return DSVI(ds);
}
// Copy procedures 1 to 6 count as flat, so their values may be saved or compared byte by byte.
// Procedure 0 and those from 7 up are treated as holding handles.
bool HandleCopy(const QXDCOEntry* e) {
    return !(e->copyProc >= 1 && e->copyProc <= 6);
}

// The copy procedure of e, through the execution system's table.
MgErr CopyDCO(QXDataSpaceHeader* ds, const QXDCOEntry* e, const void* from, void* to) {
    // The copy procedures take an FPObjEntry, so a temporary one is filled from the DCO entry for
    // the length of the call. A dimension count of 0 is passed on as 1.
    FPObjEntry fpe{};
    fpe.tdOffset = e->tdOffset;
    fpe.dataOffset = e->valueOffset;
    fpe.dataSize = e->size;
    fpe.copyProcIdx = e->copyProc;
    fpe.copyRoutine = e->copyRoutine;
    fpe.dims = e->dims ? e->dims : 1;
    fpe.elemSize = e->size;
    return CopyProcCall(e->copyProc, ds, &fpe, const_cast<void*>(from), to);
}

// The checked way in for calls from compiled code: a null ds, a data space without a table and a
// bad index each give a warning and null. After a non-null result FPStateOf(ds) is non-null too,
// which callers rely on. DCOEntryAt makes the same check silently.
QXDCOEntry* Entry(QXDataSpaceHeader* ds, int32 idx, const char* who) {
    if (!DCOCount(ds)) {
        DWarn("No FPDCOTable Entry%s%s", who ? " in " : "", who ? who : "");
        return nullptr;
    }
    if (idx < 0 || idx >= DCOCount(ds)) {
        DWarn("FPDCO index out of table range%s%s", who ? " in " : "", who ? who : "");
        return nullptr;
    }
    return &FPStateOf(ds)->dcoTable[idx];
}

// Holds a DCO's transfer lock for a scope, so early returns release it. The lock pointer is copied
// at the start, and the record must stay in place until the scope ends.
class TransferLock {
public:
    explicit TransferLock(QXDCOState* s) : m(s->lock) { ThMutexAcquire(m); }
    ~TransferLock() { ThMutexRelease(m); }
    TransferLock(const TransferLock&) = delete;
    TransferLock& operator=(const TransferLock&) = delete;

private:
    ThMutex m;
};

// Marks the VI's code as broken and returns false, so that a check can write ok = Fail(...). An
// entry of -1 means the fault concerns the table as a whole.
bool Fail(QXDataSpaceHeader* ds, const char* what, int32 i) {
    if (VIRec* vi = VIOf(ds)) QXFlagWordSet(&vi->viFlags, kVIFlagBrokenCode);
    DWarn("bad DCO table of data space 0x%lx: %s (entry %ld)", (unsigned long)uintptr_t(ds), what, long(i));
    return false;
}

// Chart table: int32 group count, then groups {int16 dco, int16 n, n x {type-map
// offset, chart-record offset, reserved}}. Calls f(dco, chart i, record).
template <typename F> bool WalkCharts(QXDataSpaceHeader* ds, int32 off, F f) {
    if (!off) return true;
    if (!Inside(ds, off, 4)) return false;
    int32 groups;
    std::memcpy(&groups, Base(ds) + off, 4);
    if (groups < 0 || groups > 65535) return false;
    int64_t p = off + 4;
    for (int32 g = 0; g < groups; ++g) {
        if (!Inside(ds, p, 4)) return false;
        int16 dco, n;
        std::memcpy(&dco, Base(ds) + p, 2);
        std::memcpy(&n, Base(ds) + p + 2, 2);
        // Each chart takes 12 bytes after the 4-byte group header. With n = 2 the group is 28
        // bytes long, and the record offset of chart 1 is read at p + 4 + 12 + 4 = p + 20.
        if (n < 0 || !Inside(ds, p + 4, int64_t(n) * 12)) return false;
        for (int32 i = 0; i < n; ++i) {
            int32 rec;
            std::memcpy(&rec, Base(ds) + p + 4 + i * 12 + 4, 4);
            if (!f(dco, i, rec)) return false;
        }
        p += 4 + int64_t(n) * 12;
    }
    return true;
}

// Finds the record by walking the table again, so nothing has to be cached. nOut receives the
// number of charts of the DCO; a chart index of -1 matches none and serves just to count them.
QXChartRecord* ChartAt(QXDataSpaceHeader* ds, int32 dco, int32 chart, int32* nOut) {
    FPDSState* st = FPStateOf(ds);
    if (!st || !st->chartTable) return nullptr;
    QXChartRecord* found = nullptr;
    int32 n = 0;
    WalkCharts(ds, st->chartTable, [&](int32 d, int32 i, int32 rec) {
        if (d == dco) {
            ++n;
            if (i == chart) found = reinterpret_cast<QXChartRecord*>(Base(ds) + rec);
        }
        return true;
    });
    if (nOut) *nOut = n;
    return found;
}

// True when a local panel is set and active and the DCO does not forbid posting. The scalar and
// flat-handle writes ask this to choose between the full write path and storing the value with its
// update still owed.
bool PanelWants(QXDataSpaceHeader* ds, const QXDCOState* s) {
    FPDSState* st = FPStateOf(ds);
    return st && st->fpTarget && DSB(ds)->panelActive1 && !(s->modeFlags & kDCOModeNoPost);
}

// Every remote observer with an open connection gets the DCO's new value.
void SendRemoteValues(QXDataSpaceHeader* ds, int32 idx) {
    struct Arg {
        QXDataSpaceHeader* ds;
        int32 idx;
    } a{ds, idx};
    FPObserverForEachRemote(
        DSVI(ds),
        [](ProtocolConnection* c, void* p) {
            auto* x = static_cast<Arg*>(p);
            FPSendRemoteDCOValue(c, x->ds, x->idx);
        },
        &a);
}

void ControlChange(QXDataSpaceHeader* ds, int32 idx) {
    VIRec* vi = VIOf(ds);
    // With this flag set, a change is signalled only if the observer list reports a status of at
    // least controlling; a lower status drops it. The last argument tells the two routes apart.
    const bool elsewhere = vi && (QXFlagsB(vi) & 0x40000000u);
    if (elsewhere) {
        const int32 st = FPObserverControllerStatus(vi);
        if (st >= kFPStatusControlling) SignalControlChange(ds, idx, 1);
        return;
    }
    SignalControlChange(ds, idx, 0);
}

} // namespace

// ---- Settings and seams -------------------------------------------------------------------------

const FPUpdateSettings& FPGetUpdateSettings() {
    return gSettings;
}
void FPSetSettings(const FPUpdateSettings& s) {
    gSettings = s;
}
void FPSetValueChangeSignal(int32 on) {
    gValueChangeSignal.store(on);
}

// ---- Table ------------------------------------------------------------------------------------

FPDSState* FPStateOf(QXDataSpaceHeader* ds) {
    // The owner test is what tells a data space's own state from a pointer that came along with a
    // copied header. A clone therefore looks as if it had no state until DCOTableInit builds one
    // for it.
    auto* st = ds ? static_cast<FPDSState*>(DSC(ds)->fpState) : nullptr;
    return st && st->owner == ds ? st : nullptr;
}

// Gives 0 for a null data space, one that has not been set up, and one without a table, so that
// index checks against it fail in those cases.
int32 DCOCount(QXDataSpaceHeader* ds) {
    FPDSState* st = FPStateOf(ds);
    return st && st->dcoTable ? st->dcoCount : 0;
}

QXDCOEntry* DCOEntryAt(QXDataSpaceHeader* ds, int32 idx) {
    return idx >= 0 && idx < DCOCount(ds) ? &FPStateOf(ds)->dcoTable[idx] : nullptr;
}

QXDCOState* DCOStateOf(QXDataSpaceHeader* ds, const QXDCOEntry* e) {
    return reinterpret_cast<QXDCOState*>(Base(ds) + e->stateOffset);
}
// The displayed value follows the 12-byte header of the transfer state. For a size of 8 it lies at
// stateOffset + 12 and the old value at stateOffset + 20.
uInt8* DCODisplayed(QXDataSpaceHeader* ds, const QXDCOEntry* e) {
    return Base(ds) + e->stateOffset + RoundUp(12, AlignOf(e->size));
}
uInt8* DCOOldValue(QXDataSpaceHeader* ds, const QXDCOEntry* e) {
    return DCODisplayed(ds, e) + RoundUp(e->size, AlignOf(e->size));
}
// The slot is the exchange buffer between compiled code and the panel. It is separate from the
// value at valueOffset and from the displayed value in the state record.
uInt8* DCOSlot(QXDataSpaceHeader* ds, const QXDCOEntry* e) {
    return Base(ds) + e->slotOffset;
}

MgErr DCOTransferLockInit(QXDCOState* s, int32 create, bool multiThreaded) {
    if (!create) {
        ThMutexDestroy(s->lock);
        s->lock = nullptr;
        return kMgErrNone;
    }
    // The field is nulled without destroying what it held, since a record may carry bytes copied
    // from another data space. A lock that is still in use must be destroyed with create = 0
    // first. In a single-threaded data space it stays null.
    s->lock = nullptr;
    return multiThreaded ? ThMutexCreate(&s->lock, nullptr) : kMgErrNone;
}

// Checks the whole table first and makes the state and the locks only when everything passed. A
// second call on the same data space returns at once without checking again. kMgErrCorrupt means
// the table was refused, and the VI has then been marked broken.
MgErr DCOTableInit(QXDataSpaceHeader* ds) {
    if (!ds) return kMgErrArg;
    if (FPStateOf(ds)) return kMgErrNone; // checked already
    // A copied header (a clone) carries its main data space's pointers: not ours.
    DSC(ds)->fpState = nullptr;
    DSLayout* l = DSLayoutOf(ds);
    const int32 count = l ? l->w[kLayDCOCount] : 0;
    const int32 off = l ? l->w[kLayDCOTable] : 0;
    const int32 charts = l ? l->w[kLayChartTable] : 0;
    const int32 codeSize = DSC(ds)->codeSize;
    const UHandle types = reinterpret_cast<UHandle>(uintptr_t(ds->typeMap));
    // -1 stands for a missing type map. The upper bound of a type offset is then not tested, but
    // an entry with copy procedure 0 is refused.
    const int32 typeBytes = types && *types ? DSGetHandleSize(types) : -1;
    bool ok = count >= 0;
    if (!ok) Fail(ds, "negative count", -1);
    // The byte count is multiplied in 64 bits, so a huge count cannot wrap to a small length that
    // fits.
    if (ok && count > 0 && !Inside(ds, off, int64_t(count) * int64_t(sizeof(QXDCOEntry))))
        ok = Fail(ds, "table outside the data space", -1);
    auto* table = reinterpret_cast<QXDCOEntry*>(Base(ds) + off);
    for (int32 i = 0; ok && i < count; ++i) {
        QXDCOEntry e;
        std::memcpy(&e, &table[i], sizeof e);
        if (e.index != i)
            ok = Fail(ds, "index differs from its position", i);
        else if (e.copyProc > 16)
            ok = Fail(ds, "copy procedure out of range", i);
        else if (e.size < 0)
            ok = Fail(ds, "negative size", i);
        else if (!Inside(ds, e.stateOffset, StateBytes(e.size)) || e.stateOffset % 4)
            ok = Fail(ds, "transfer state outside the data space", i);
        else if (!Inside(ds, e.valueOffset, e.size) || !Inside(ds, e.slotOffset, e.size))
            ok = Fail(ds, "value outside the data space", i);
        else if (HandleCopy(&e) && e.copyProc != 6 && e.size < 4)
            ok = Fail(ds, "handle value smaller than a handle", i);
        else if (e.tdOffset < 0 || (typeBytes >= 0 && e.tdOffset >= typeBytes) || (e.copyProc == 0 && typeBytes < 0))
            ok = Fail(ds, "type descriptor outside the type map", i);
        else if (e.copyProc == 15 && (e.copyRoutine < 0 || codeSize <= 0 || e.copyRoutine >= codeSize))
            ok = Fail(ds, "copy routine outside the code", i);
    }
    if (ok && charts) {
        // Records must be 4-byte aligned and belong to a DCO below count. This is the check that
        // lets ChartAt and QXChartLockInit turn offsets into pointers without testing them again.
        ok = WalkCharts(ds, charts, [&](int32 dco, int32, int32 rec) {
            return dco >= 0 && dco < count && Inside(ds, rec, sizeof(QXChartRecord)) && rec % 4 == 0;
        });
        if (!ok) Fail(ds, "chart table outside the data space", -1);
    }
    if (!ok) return kMgErrCorrupt;
    if (count == 0 && !charts) return kMgErrNone; // no front-panel objects: nothing to set up
    auto* st = new (std::nothrow) FPDSState;
    if (!st) return kMgErrMemFull;
    st->owner = ds;
    st->chartTable = charts;
    MgErr err = kMgErrNone;
    int32 made = 0;
    for (; made < count && !err; ++made)
        err = DCOTransferLockInit(DCOStateOf(ds, &table[made]), 1, MultiThreaded(ds));
    st->dcoTable = count ? table : nullptr;
    st->dcoCount = count;
    // The state is attached before the chart locks are made because QXChartLockInit, like
    // DCOTableDispose, finds the chart table through FPStateOf and would otherwise do nothing.
    DSC(ds)->fpState = st;
    if (!err) err = QXChartLockInit(ds, 1);
    if (err) {
        DCOTableDispose(ds);
        return err;
    }
    return kMgErrNone;
}

void DCOTableDispose(QXDataSpaceHeader* ds) {
    FPDSState* st = FPStateOf(ds);
    if (!st) return;
    // The chart locks go first, while FPStateOf still finds the chart table. The state is detached
    // from the data space before it is deleted, so later calls see no table. A second call does
    // nothing.
    QXChartLockInit(ds, 0);
    for (int32 i = 0; i < st->dcoCount; ++i)
        DCOTransferLockInit(DCOStateOf(ds, &st->dcoTable[i]), 0, false);
    DSC(ds)->fpState = nullptr;
    delete st;
}

void FPSetPanelTarget(QXDataSpaceHeader* ds, void* panel) {
    if (FPDSState* st = FPStateOf(ds)) st->fpTarget = panel;
}

// ---- Writes and reads ---------------------------------------------------------------------------

MgErr WriteDCOFromDataSpace(QXDataSpaceHeader* ds, int32 idx, const void* source, int32 mode, QE*, void*) noexcept {
    QXDCOEntry* e = Entry(ds, idx, "WriteDCOFromDataSpace");
    if (!e || !source || mode < 0 || mode > 3) return kMgErrArg;
    FPDSState* st = FPStateOf(ds);
    bool forced = st->alwaysUpdate || mode == 1;
    if (mode == 3) {
        forced = true;
        mode = 0;
    }
    // A plain mode 0 write is dropped here with no copy and no flag changed, unless the data space
    // has alwaysUpdate set. Modes 1 and 3 are forced, and mode 2 passes by itself.
    if (!forced && mode != 2) return kMgErrNone;
    QXDCOState* s = DCOStateOf(ds, e);
    bool needUpdate = false, notify = false;
    MgErr err = kMgErrNone;
    const bool published = (e->flags & kDCOPublishedBits) == kDCOPublishedBits;
    const bool host = RQXIsConnected() != 0;
    {
        TransferLock hold(s);
        if (mode == 1)
            s->postPending = 0;
        else
            needUpdate = s->postPending || !s->toDisplay;
        bool equal = false;
        // The comparison is made only when it could save an update. Mode 1 leaves needUpdate
        // false, so its value is always copied.
        if (e->compareBefore && needUpdate && !s->neverCompare)
            equal = std::memcmp(source, DCOSlot(ds, e), size_t(e->size)) == 0;
        if (equal) {
            // The slot holds this value already: only an update still owed
            // for it is posted.
            needUpdate = s->postPending != 0;
            if (mode == 2) s->toDataSpace = 1;
        } else {
            err = CopyDCO(ds, e, source, DCOSlot(ds, e));
            if (mode == 0) {
                s->toDisplay = 1;
                s->toDataSpace = 0;
            } else if (mode == 1) {
                s->toDisplay = 0;
                s->toDataSpace = 1;
                notify = gValueChangeSignal.load() != 0;
            } else {
                s->toDisplay = 1;
                s->toDataSpace = 1;
            }
        }
        // An update is posted for a binding, a panel that wants it, or a
        // host. One that nobody takes stays owed in postPending: toDisplay is
        // set all the same, and later writes would otherwise take the update
        // for queued and never post it, even once a panel or host is there.
        if (needUpdate) {
            // A DCO in remote mode needs only a panel target; an inactive panel or the no-post
            // flag does not hold its update back.
            const bool panel = st->fpTarget && ((s->modeFlags & kDCOModeRemote) ||
                                                (DSB(ds)->panelActive1 && !(s->modeFlags & kDCOModeNoPost)));
            needUpdate = published || panel || host;
            // Suppose three writes. The first finds nobody: toDisplay = 1, postPending = 1, no
            // post. A panel opens, and the second is posted because postPending is 1, which then
            // becomes 0. The third comes before the main thread has run: toDisplay is 1 and
            // postPending 0, so it replaces the slot's value without a second post.
            s->postPending = needUpdate ? 0 : 1;
        }
    }
    if (notify) ControlChange(ds, idx);
    if (needUpdate) FPUpdateQueuePost(ds, idx, 0, kUQDCOUpdate);
    return err;
}

// Copies a value out to destination. Mode 0 takes a value meant for the data space and mode 1 one
// meant for the display, each clearing its flag so that the value is taken once. Mode 2 copies
// regardless and leaves the flags alone. When the flag asked for is clear, destination keeps its
// contents and the result is still kMgErrNone.
MgErr TransferDCOValue(QXDataSpaceHeader* ds, int32 idx, void* destination, int32 mode, QE*, void*) noexcept {
    QXDCOEntry* e = Entry(ds, idx, "TransferDCOValue");
    if (!e || !destination || mode < 0 || mode > 2) return kMgErrArg;
    QXDCOState* s = DCOStateOf(ds, e);
    // Single-threaded execution reads the value straight from its place in the data space rather
    // than from the slot, and clears no flag.
    if (!MultiThreaded(ds)) {
        if (mode == 0 && !s->toDataSpace) return kMgErrNone;
        return CopyDCO(ds, e, Base(ds) + e->valueOffset, destination);
    }
    TransferLock hold(s);
    if (mode == 0) {
        if (!s->toDataSpace) return kMgErrNone;
        s->toDataSpace = 0;
    } else if (mode == 1) {
        if (!s->toDisplay) return kMgErrNone;
        s->toDisplay = 0;
    }
    return CopyDCO(ds, e, DCOSlot(ds, e), destination);
}

// Brings the displayed value up to date if a newer one waits in the slot. The result does not say
// whether a copy was made: it is 1 when the DCO has the no-post flag, else 0, also for a bad
// index.
int32 TransferDCOIfPending(QXDataSpaceHeader* ds, int32 idx) noexcept {
    QXDCOEntry* e = Entry(ds, idx, "TransferDCOIfPending");
    if (!e) return 0;
    QXDCOState* s = DCOStateOf(ds, e);
    TransferLock hold(s);
    if (s->toDisplay) {
        CopyDCO(ds, e, DCOSlot(ds, e), DCODisplayed(ds, e));
        s->toDisplay = 0;
    }
    return s->modeFlags & kDCOModeNoPost ? 1 : 0;
}

MgErr SetDCOModeFlags(QXDataSpaceHeader* ds, int32 idx, int32 set, int32 clear) noexcept {
    QXDCOEntry* e = Entry(ds, idx, "SetDCOModeFlags");
    if (!e) return kMgErrArg;
    QXDCOState* s = DCOStateOf(ds, e);
    TransferLock hold(s);
    // Clearing comes last, so a bit given in both masks ends up clear: flags 0 with set = 3 and
    // clear = 1 become 2. Bits above the low eight are ignored.
    s->modeFlags = uInt8((s->modeFlags | uInt8(set)) & ~uInt8(clear));
    return kMgErrNone;
}

MgErr SetDCOUpdateMode(UHandle dsh, int32 idx, int32 localPanel) noexcept {
    auto* ds = dsh && *dsh ? reinterpret_cast<QXDataSpaceHeader*>(*dsh) : nullptr;
    QXDCOEntry* e = Entry(ds, idx, "SetDCOUpdateMode");
    if (!e) return kMgErrArg;
    if (!MultiThreaded(ds)) return kMgErrNone;
    // The observers are asked before the transfer lock is taken, so the lock covers just the
    // change of the flags.
    const bool remote = VIHasRemoteObservers(VIOf(ds)) != 0;
    QXDCOState* s = DCOStateOf(ds, e);
    TransferLock hold(s);
    // Remote observers turn remote mode on and no-post off. Without them remote mode goes off;
    // no-post is kept when localPanel is nonzero and cleared when it is 0.
    if (remote)
        s->modeFlags = uInt8((s->modeFlags | kDCOModeRemote) & ~kDCOModeNoPost);
    else
        s->modeFlags = uInt8(s->modeFlags & ~(kDCOModeRemote | (localPanel ? 0 : kDCOModeNoPost)));
    return kMgErrNone;
}

MgErr DCOValueArrived(QXDataSpaceHeader* ds, int32 idx, int32 notifyRemote) noexcept {
    QXDCOEntry* e = Entry(ds, idx, "DCOValueArrived");
    if (!e) return kMgErrArg;
    return DCOValueArrivedFrom(ds, idx, Base(ds) + e->valueOffset, notifyRemote);
}

MgErr DCOValueArrivedFrom(QXDataSpaceHeader* ds, int32 idx, const void* source, int32 notifyRemote) noexcept {
    QXDCOEntry* e = Entry(ds, idx, "DCOValueArrived");
    if (!e || !source) return kMgErrArg;
    MgErr err = kMgErrNone;
    // Mode 1 puts the value in the slot and sets toDataSpace, so the next TransferDCOValue in mode
    // 0 fetches it. Single-threaded execution copies nothing here: its reads come from
    // valueOffset, where the value must already be.
    if (MultiThreaded(ds)) err = WriteDCOFromDataSpace(ds, idx, source, 1, nullptr, nullptr);
    if ((e->flags & kDCOPublishedBits) == kDCOPublishedBits) gFPDCOSeams.Now().publish(ds, idx);
    if (notifyRemote) TellRemoteChanged(ds, idx);
    return err;
}

// ---- Scalar and flat-handle transfers -----------------------------------------------------------

MgErr QXWriteScalarTransferData(QXDataSpaceHeader* ds, int32 idx, const void* source) noexcept {
    QXDCOEntry* e = Entry(ds, idx, "WriteScalarTransferData");
    if (!e || !source) return kMgErrArg;
    QXDCOState* s = DCOStateOf(ds, e);
    // Somebody wants to see the value, so the full path stores it and posts the update. The choice
    // is made before the lock is taken because WriteDCOFromDataSpace takes that same lock itself.
    if ((s->modeFlags & kDCOModeRemote) || PanelWants(ds, s))
        return WriteDCOFromDataSpace(ds, idx, source, 2, nullptr, nullptr);
    uInt8* slot = DCOSlot(ds, e);
    // std::atomic_ref needs an address aligned to 8 bytes for this type. DCOTableInit does not
    // check the slot's alignment, so it is tested here, and other slots use the lock.
    if (e->size == 8 && e->atomic8 && uintptr_t(slot) % 8 == 0) {
        uint64_t v;
        std::memcpy(&v, source, 8);
        // The value is stored before the flags, so a flag is not raised ahead of the value it
        // announces.
        std::atomic_ref<uint64_t>(*reinterpret_cast<uint64_t*>(slot)).store(v);
        std::atomic_ref<uInt8>(s->toDataSpace).store(1);
        std::atomic_ref<uInt8>(s->toDisplay).store(1);
        std::atomic_ref<uInt8>(s->postPending).store(1);
        return kMgErrNone;
    }
    TransferLock hold(s);
    std::memcpy(slot, source, size_t(e->size));
    // No update is posted on this path, so it is marked as owed; a later mode 0 or 2 write that
    // gets through to the slot then posts it if somebody is there to take it.
    s->toDataSpace = s->toDisplay = s->postPending = 1;
    return kMgErrNone;
}

// Reads the slot without looking at or clearing toDataSpace, so unlike TransferDCOValue in mode 0
// it can be repeated and gives the latest value each time.
MgErr QXReadScalarTransferData(QXDataSpaceHeader* ds, int32 idx, void* destination) noexcept {
    QXDCOEntry* e = Entry(ds, idx, "ReadScalarTransferData");
    if (!e || !destination) return kMgErrArg;
    QXDCOState* s = DCOStateOf(ds, e);
    uInt8* slot = DCOSlot(ds, e);
    if (e->size == 8 && e->atomic8 && uintptr_t(slot) % 8 == 0) {
        const uint64_t v = std::atomic_ref<uint64_t>(*reinterpret_cast<uint64_t*>(slot)).load();
        std::memcpy(destination, &v, 8);
        return kMgErrNone;
    }
    TransferLock hold(s);
    std::memcpy(destination, slot, size_t(e->size));
    return kMgErrNone;
}

namespace {
// Byte count of a flat array handle for a transfer; -1 when the given length
// is below what the handle's dimensions need or beyond the handle.
int64_t FlatCount(const QXDCOEntry* e, UHandle h, int32 length) {
    const int32 have = h && *h ? DSGetHandleSize(h) : 0;
    // The length has three forms. 0 means the whole handle. A set top bit, except in -1, gives the
    // exact count in the low 31 bits, so 0x80000010 means 16 bytes. Otherwise the count comes from
    // the dimensions, and a positive length is merely a minimum check.
    if (length == 0) return have;
    if ((uInt32(length) & 0x80000000u) && length != -1) {
        const int64_t n = uInt32(length) & 0x7fffffffu;
        return n <= have ? n : -1;
    }
    const int32 dims = e->dims ? e->dims : 1;
    if (have < dims * 4) return have == 0 ? 0 : -1;
    int64_t count = e->size;
    for (int32 i = 0; i < dims; ++i) {
        int32 d;
        std::memcpy(&d, *h + i * 4, 4);
        if (d < 0) return -1;
        count *= d;
        // Stopping as soon as the count passes the handle's size also keeps the product small
        // enough for 64 bits at the next multiplication.
        if (count > have) return -1;
    }
    // For example, element size 8, dimensions 3 and 4 and a header of 8 give 8 * 3 * 4 + 8 = 104.
    // A length of 200 still yields 104, while a length of 100 yields -1.
    count += e->flatHeader;
    if (count > have) return -1;
    if (length != -1 && length < count) return -1;
    return count;
}
} // namespace

MgErr WriteFlatHandleTransferData(QXDataSpaceHeader* ds, int32 idx, UHandle source, int32 length) noexcept {
    QXDCOEntry* e = Entry(ds, idx, "WriteFlatHandleTransferData");
    if (!e || e->size < 0) return kMgErrArg;
    // The size is checked against the source handle before the slot is touched, so a bad length
    // leaves the old value in place.
    const int64_t count = FlatCount(e, source, length);
    if (count < 0) {
        DWarn("bad handle size in WriteFlatHandleTransferData()");
        return kMgErrCorrupt;
    }
    QXDCOState* s = DCOStateOf(ds, e);
    if ((s->modeFlags & kDCOModeRemote) || PanelWants(ds, s))
        return WriteDCOFromDataSpace(ds, idx, &source, 2, nullptr, nullptr);
    TransferLock hold(s);
    UHandle slot;
    std::memcpy(&slot, DCOSlot(ds, e), sizeof slot);
    // The slot holds a handle of its own, which is made or resized and then filled. The source's
    // bytes are copied and the source handle stays with the caller. The handle is written back to
    // the slot because the call may have made a new one.
    if (DSSetHandleSizeOrNew(&slot, int32(count))) return kMgErrMemFull;
    std::memcpy(DCOSlot(ds, e), &slot, sizeof slot);
    // A null source gives a count of 0, so the test also keeps it from being dereferenced.
    if (count) std::memcpy(*slot, *source, size_t(count));
    s->toDataSpace = s->toDisplay = s->postPending = 1;
    return kMgErrNone;
}

MgErr ReadFlatHandleTransferData(QXDataSpaceHeader* ds, int32 idx, UHandle* destination, int32 length) noexcept {
    QXDCOEntry* e = Entry(ds, idx, "ReadFlatHandleTransferData");
    if (!e || !destination) return kMgErrArg;
    QXDCOState* s = DCOStateOf(ds, e);
    TransferLock hold(s);
    UHandle slot;
    std::memcpy(&slot, DCOSlot(ds, e), sizeof slot);
    // An empty slot is passed on as a null handle: the destination's old handle is disposed of
    // rather than left with a stale value.
    if (!slot || !*slot) {
        if (*destination) DSDisposeHandle(*destination);
        *destination = nullptr;
        return kMgErrNone;
    }
    // The count is taken under the lock, since it depends on the slot's handle, which a write may
    // resize.
    const int64_t count = FlatCount(e, slot, length);
    if (count < 0) {
        DWarn("bad handle size in ReadFlatHandleTransferData()");
        return kMgErrCorrupt;
    }
    if (DSSetHandleSizeOrNew(destination, int32(count))) return kMgErrMemFull;
    if (count) std::memcpy(**destination, *slot, size_t(count));
    return kMgErrNone;
}

MgErr LatchedBoolTxDataHasBeenRead(QXDataSpaceHeader* ds, int32 idx, int32 oldBits, int32 newBits) noexcept {
    // Only bit 0 is the Boolean. Going from 1 to 3 changes nothing here, while going from 1 to 0
    // is passed on.
    if (!((oldBits ^ newBits) & 1)) return kMgErrNone;
    QXDCOEntry* e = DCOEntryAt(ds, idx);
    if (!e || e->size < 1) {
        DWarn("bad ddoList in LatchedBoolTxDataHasBeenRead()");
        return kMgErrArg;
    }
    QXDCOState* s = DCOStateOf(ds, e);
    {
        TransferLock hold(s);
        *DCOSlot(ds, e) = uInt8(newBits & 1);
        s->toDataSpace = s->toDisplay = 1;
        // Nothing is left owed, because the new value is shown or posted unconditionally below.
        s->postPending = 0;
    }
    ControlChange(ds, idx);
    // Without multithreading the update is not queued: publishing, the host's display and the
    // remote observers are served here, on the calling thread.
    if (!MultiThreaded(ds)) {
        if ((e->flags & kDCOPublishedBits) == kDCOPublishedBits) gFPDCOSeams.Now().publish(ds, idx);
        RQXHostDisplayDCO(ds, idx);
        SendRemoteValues(ds, idx);
        return kMgErrNone;
    }
    return FPUpdateQueuePost(ds, idx, 0, kUQDCOUpdate);
}

// ---- Charts -------------------------------------------------------------------------------------

MgErr QXChartLockInit(QXDataSpaceHeader* ds, int32 create) noexcept {
    FPDSState* st = FPStateOf(ds);
    if (!st || !st->chartTable) return kMgErrNone;
    MgErr err = kMgErrNone;
    // With create set, the walk goes on after a failure so that the remaining records still get a
    // null lock, and the first error is returned. With create = 0 the values still pending are
    // thrown away along with the lock.
    WalkCharts(ds, st->chartTable, [&](int32, int32, int32 rec) {
        auto* r = reinterpret_cast<QXChartRecord*>(Base(ds) + rec);
        if (create) {
            r->lock = nullptr;
            if (MultiThreaded(ds) && !err) err = ThMutexCreate(&r->lock, nullptr);
        } else {
            ThMutexDestroy(r->lock);
            r->lock = nullptr;
            if (r->pending) DSDisposeHandle(r->pending);
            r->pending = nullptr;
            r->pendingCount = 0;
        }
        return true;
    });
    return err;
}

// Collects chart points until UpdateChartHistoryRecord moves them into the history. n counts
// points of slotSize bytes, not bytes.
MgErr QXChartAppendPending(QXDataSpaceHeader* ds, int32 idx, int32 chart, const void* values, int32 n) noexcept {
    QXDCOEntry* e = DCOEntryAt(ds, idx);
    if (!e || !(e->flags & kDCOHasChart)) {
        DWarn("dcoIndex out of range in DCOContainsChart");
        return kMgErrArg;
    }
    QXChartRecord* r = ChartAt(ds, idx, chart, nullptr);
    if (!r || n < 0 || (n && !values) || r->slotSize <= 0) return kMgErrArg;
    ThMutexLock hold(r->lock);
    // With 100 points pending, 20 new ones and a slot size of 8, the buffer grows to 960 bytes and
    // the new points start at byte 800. The size is worked out in 64 bits because handle sizes are
    // int32. pendingCount changes only after the copy, so a failed resize leaves the earlier count
    // valid.
    const int64_t bytes = (int64_t(r->pendingCount) + n) * r->slotSize;
    if (bytes > 0x7fffffff) return kMgErrMemFull;
    if (DSSetHandleSizeOrNew(&r->pending, int32(bytes))) return kMgErrMemFull;
    std::memcpy(*r->pending + int64_t(r->pendingCount) * r->slotSize, values, size_t(n) * size_t(r->slotSize));
    r->pendingCount += n;
    return kMgErrNone;
}

void UpdateChartHistoryRecord(QXDataSpaceHeader* ds, int32 idx) {
    QXDCOEntry* e = DCOEntryAt(ds, idx);
    if (!e) {
        DWarn("dcoIndex out of range in UpdateChartHistoryRecord()");
        return;
    }
    if (!(e->flags & kDCOHasChart)) return;
    int32 n = 0;
    // Index -1 finds no record; the call is made for the count in n.
    ChartAt(ds, idx, -1, &n);
    for (int32 i = 0; i < n; ++i) {
        QXChartRecord* r = ChartAt(ds, idx, i, nullptr);
        if (!r) continue;
        ThMutexLock hold(r->lock);
        if (r->pendingCount > 0 && r->pending)
            ChartHistoryAppend(r->slotSize, 4, *r->pending, r->pendingCount, &r->hist);
        r->pendingCount = 0;
        // The buffer is emptied but its handle is kept, so the next append resizes it instead of
        // making a new one.
        if (r->pending) DSSetHandleSize(r->pending, 0);
    }
}

// ---- Main thread --------------------------------------------------------------------------------

void DCOUpdateOnMainThread(QXDataSpaceHeader* ds, int32 idx) {
    QXDCOEntry* e = Entry(ds, idx, nullptr);
    if (!e) return;
    QXDCOState* s = DCOStateOf(ds, e);
    FPDSState* st = FPStateOf(ds);
    // The old value is kept for flat values; values with handles would need
    // their own release before the next save.
    const bool keepOld = gSettings.useOldData && gSettings.useOldDataOnArrays && !HandleCopy(e);
    // This must come before the copy below, which overwrites the displayed value.
    if (keepOld) std::memcpy(DCOOldValue(ds, e), DCODisplayed(ds, e), size_t(e->size));
    {
        TransferLock hold(s);
        // The copy is made whether or not toDisplay is set, so several writes since the post show
        // up as one update with the latest value. Clearing the flag lets the next write post
        // again.
        CopyDCO(ds, e, DCOSlot(ds, e), DCODisplayed(ds, e));
        s->toDisplay = 0;
    }
    // Pending points enter the history before the host and the remote observers are told of the
    // update.
    UpdateChartHistoryRecord(ds, idx);
    if (st->fpTarget) RQXHostDisplayDCO(ds, idx);
    SendRemoteValues(ds, idx);
    VIRec* vi = VIOf(ds);
    // Publishing needs both published bits, a VI, and the low bit of its execution state clear.
    if ((e->flags & kDCOPublishedBits) == kDCOPublishedBits && vi && !(QXEState(vi) & 1))
        gFPDCOSeams.Now().publish(ds, idx);
}
