// Callback VIs of event registrations: the event oracle's callback calls,
// answered by the entry-point records of calls from outside once the
// application has switched them on (EventInstallCallbackVIs), and refused
// with 53 before.
//
// A registration's callback VI (a VI refnum) gets an entry-point record
// (VIEntryCreate); each event reserves one of its clones, fills the clone's
// connector pane with the event, runs it to completion on the dispatching
// thread (VIEntryRunInApp), copies a filter output back into the event's
// data and releases the clone.
//
// Connector pane of a callback VI (terminals counted from 0): 4 the
// registration's user parameter, 5 the event data (two-value and
// application events fill a cluster field by field: see FillEventData), 6
// the queued reference, 7 the event source; the first indicator after the event data, when there
// is one, is the filter output copied back into the event's data. Terminals
// 4 to 7 must be controls; a pane that makes one of them an indicator is
// refused and the VI is not run.
//
// Calls: viep (records, clones, runs), typed data (CopyDataConvert). No lock
// of its own: the oracle orders the calls (a clone belongs to one call); the
// switch is atomic.
#include <atomic>
#include <cstring>
#include <new>

#include "mgsource/debug/dbgtools.h"
#include "qxdata/td.h"
#include "qxsource/exec/appcloseevent.h"
#include "qxsource/exec/eventoracle.h"
#include "qxsource/exec/execsys.h"
#include "qxsource/exec/viep.h"
#include "qxsource/typeddata/copyconv.h"
#include "qxsource/vi/appquit.h"
#include "qxsource/vi/viobj.h"

namespace {

constexpr int32 kTermUserParam = 4;
constexpr int32 kTermEventData = 5;
constexpr int32 kTermRef = 6;
constexpr int32 kTermSource = 7;
constexpr uInt16 kTermIndicator = 0x100;

std::atomic<int32> gUINesting{0};
// Callback VIs run from EventInstallCallbackVIs(true) to (false).
std::atomic<bool> gCallbackVIs{false};

// A reserved clone: the record it came from, its parameter table and slot.
struct CallbackClone {
    VIEntryPoint* rec;
    ParamTable* pt;
    int32 slot;
};

// A one-word descriptor of a plain number.
struct PlainTD {
    uChar bytes[4];
    explicit PlainTD(uInt8 code) : bytes{0, 4, code, 0} { TDPutU16(bytes, 4); }
    const TD* td() const { return TDAt(bytes); }
};
const PlainTD kI32TD(kTDI32);
const PlainTD kU8TD(kTDU8);
const PlainTD kU32TD(kTDU32);

const TD* PaneOf(VIEntryPoint* rec) {
    auto* h = static_cast<UHandle>(VIEntryConnPane(rec));
    if (!h || !*h) return nullptr;
    const TD* fn = TDAt(*h);
    return TDCode(fn) == functionCode ? fn : nullptr;
}

int32 TermCount(const TD* fn) {
    return int32(TDGetU16(fn->hdr + 4));
}
uInt16 TermFlags(const TD* fn, int32 i) {
    return TDGetU16(fn->hdr + 8 + 2 * i);
}

// The data offset of each element of a cluster, walked as the data lies.
template <class F> void EachField(const TD* cluster, F f) {
    const int32 n = TDEltCount(cluster);
    const TD* e = n ? TDClusterFirstElt(cluster) : nullptr;
    int32 off = 0;
    for (int32 i = 0; i < n; ++i, e = TDNextElt(e)) {
        off = AlignDatumCore(e, off, 0);
        f(e, off);
        off += DataSizeCore(e, 0);
    }
}

bool SameName(const TD* a, const TD* b) {
    if (!TDHasName(a) || !TDHasName(b)) return false;
    ConstPStr x = TDName(a), y = TDName(b);
    return x && y && x[0] == y[0] && std::memcmp(x + 1, y + 1, x[0]) == 0;
}

// The filter output copied back into the record's data: clusters field by
// field where the names match, other values whole.
void CopyBack(const TD* outTD, const void* out, QXEvent* ev) {
    const TD* dataTD = ev->DataType();
    void* data = ev->Data();
    if (!dataTD || !data) return;
    const TD* o = TDEffective(outTD);
    const TD* d = TDEffective(dataTD);
    if (TDCode(o) != kTDCluster || TDCode(d) != kTDCluster) {
        CopyDataConvert(outTD, dataTD, out, data, 0);
        return;
    }
    EachField(o, [&](const TD* oe, int32 oOff) {
        EachField(d, [&](const TD* de, int32 dOff) {
            if (!SameName(oe, de)) return;
            CopyDataConvert(oe, de, static_cast<const uChar*>(out) + oOff, static_cast<uChar*>(data) + dOff, 0);
        });
    });
}

// A two-value event (source 0, type 0x40000002) carries two values of its
// type one after the other (the earlier, then the new one; packed).
constexpr int32 kEvTypeTwoValues = 0x40000002;

// The application's event type: the fields an application event shows a
// callback, in order, taken from the record's header (and, for the close
// event, its programmatic-quit flag).
struct AppEventField {
    const TD* td;
    const void* at;
};
int32 AppEventFields(QXEvent* ev, AppEventField* out) {
    QXEventHeader* h = ev->Header();
    int32 n = 0;
    out[n++] = {kI32TD.td(), &h->m_eSource};
    out[n++] = {kI32TD.td(), &h->m_eType};
    out[n++] = {kU32TD.td(), &h->time};
    out[n++] = {kI32TD.td(), &h->m_ref};
    if (auto* close = dynamic_cast<ApplicationEventInfo*>(ev)) out[n++] = {kU8TD.td(), &close->mProgrammaticQuit};
    return n;
}

// Application events: source 1, and the events of the application's own
// registration kind that carry no typed value (the close event).
bool IsAppEvent(QXEvent* ev) {
    return !ev->DataType() && (ev->Source() == 1 || (ev->Source() == 0 && ev->Flags() == kAppEventKind));
}

// The fields of a cluster terminal filled from values in order: field i
// from value i converted to the field's type; fields beyond the values keep
// their defaults. A terminal that is not a cluster takes nothing.
template <class Next> MgErr FillClusterFields(const TD* t, void* dst, int32 count, Next next) {
    const TD* c = TDEffective(t);
    if (TDCode(c) != kTDCluster) return kMgErrNone;
    MgErr err = kMgErrNone;
    int32 i = 0;
    EachField(c, [&](const TD* fe, int32 off) {
        if (err || i >= count) return;
        const AppEventField v = next(i++);
        err = CopyDataConvert(v.td, fe, v.at, static_cast<uChar*>(dst) + off, 0);
    });
    return err;
}

// The event data into terminal 5: a two-value event's values into the
// terminal cluster's first two fields, an application event's fields into
// the terminal cluster's fields in order, any other record's value
// converted to the terminal's type (a flag event gives its flag).
MgErr FillEventData(QXEvent* ev, const TD* t, void* dst) {
    if (ev->Source() == 0 && ev->Type() == kEvTypeTwoValues && ev->DataType() && ev->Data()) {
        const TD* dt = ev->DataType();
        const int32 size = DataSize(dt);
        auto* first = static_cast<const uChar*>(ev->Data());
        return FillClusterFields(t, dst, 2, [&](int32 i) { return AppEventField{dt, first + i * size}; });
    }
    if (IsAppEvent(ev)) {
        AppEventField fields[5];
        const int32 n = AppEventFields(ev, fields);
        return FillClusterFields(t, dst, n, [&](int32 i) { return fields[i]; });
    }
    if (const TD* dt = ev->DataType()) {
        if (!ev->Data()) return kMgErrNone;
        return CopyDataConvert(dt, t, ev->Data(), dst, 0);
    }
    if (auto* flag = dynamic_cast<QXFlagEvent*>(ev)) return CopyDataConvert(kU8TD.td(), t, &flag->mFlag, dst, 0);
    return kMgErrNone;
}

MgErr OpsCreate(void* callbackVI, void** entryOut) {
    VIEntryPoint* rec = nullptr;
    const MgErr err = VIEntryCreate(&rec, int32(uintptr_t(callbackVI)));
    *entryOut = err ? nullptr : rec;
    return err;
}

void OpsDispose(void* entry) {
    auto* rec = static_cast<VIEntryPoint*>(entry);
    VIEntryDispose(&rec);
}

MgErr OpsReserve(void* entry, void** cloneOut) {
    *cloneOut = nullptr;
    auto* c = new (std::nothrow) CallbackClone{static_cast<VIEntryPoint*>(entry), nullptr, -1};
    if (!c) return kMgErrMemFull;
    if (MgErr err = VIEntryReserve(c->rec, &c->pt, &c->slot)) {
        delete c;
        return err;
    }
    *cloneOut = c;
    return kMgErrNone;
}

void OpsRelease(void*, void* clone) {
    auto* c = static_cast<CallbackClone*>(clone);
    if (!c) return;
    VIEntryRelease(c->rec, c->pt, c->slot);
    delete c;
}

MgErr OpsRun(void* clone, const EventCallbackCall& call) {
    auto* c = static_cast<CallbackClone*>(clone);
    const TD* fn = c ? PaneOf(c->rec) : nullptr;
    UHandle ds = c ? VIEntrySlotDS(c->rec, c->slot) : nullptr;
    if (!fn || !ds || !call.event) return kVIEntryErrArg;
    ParamTable* pt = c->pt;
    const int32 n = TermCount(fn);
    if (pt->count < n) return kVIEntryErrArg;
    for (int32 i = kTermUserParam; i <= kTermSource && i < n; ++i) {
        if (TermFlags(fn, i) & kTermIndicator) {
            DPrintf("CallEventCallbackVI: Param %d - tdIndOnlyMask wrong", int(i));
            return kVIEntryErrArg;
        }
    }
    // Terminals not filled here keep their defaults (an output word).
    for (int32 i = 0; i < pt->count; ++i)
        pt->entries[i].word = kParamOutput;
    QXEvent* ev = call.event;
    const TD* t = TDNthElt(fn, 0);
    int32 outIndex = -1;
    const TD* outTD = nullptr;
    MgErr err = kMgErrNone;
    for (int32 i = 0; i < n && !err; ++i, t = TDNextElt(t)) {
        void* dst = pt->entries[i].data;
        switch (i) {
        case kTermUserParam:
            if (call.cbArg2) err = CopyDataConvert(t, t, reinterpret_cast<const void*>(uintptr_t(call.cbArg2)), dst, 0);
            break;
        case kTermEventData:
            err = FillEventData(ev, t, dst);
            break;
        case kTermRef:
            err = CopyDataConvert(kI32TD.td(), t, &call.ref, dst, 0);
            break;
        case kTermSource: {
            const int32 source = ev->Source();
            err = CopyDataConvert(kI32TD.td(), t, &source, dst, 0);
            break;
        }
        default:
            if (i > kTermEventData && outIndex < 0 && (TermFlags(fn, i) & kTermIndicator)) {
                outIndex = i;
                outTD = t;
            }
            continue;
        }
        pt->entries[i].word = kParamInput;
    }
    if (err) return err;
    const bool ui = IsUIThread();
    if (ui) ++gUINesting;
    err = VIEntryRunInApp(DSHeader(ds), nullptr, false);
    if (ui) --gUINesting;
    if (!err && outIndex >= 0) CopyBack(outTD, pt->entries[outIndex].data, ev);
    return err;
}

} // namespace

void EventInstallCallbackVIs(bool install) {
    gCallbackVIs.store(install);
}

MgErr EventCallbackCreate(void* callbackVI, void** entryOut) {
    if (!gCallbackVIs.load()) return kMgErrNotSupported;
    return OpsCreate(callbackVI, entryOut);
}

void EventCallbackDispose(void* entry) {
    if (gCallbackVIs.load()) OpsDispose(entry);
}

MgErr EventCallbackReserve(void* entry, void** cloneOut) {
    if (!gCallbackVIs.load()) return kMgErrNotSupported;
    return OpsReserve(entry, cloneOut);
}

// A clone exists only when reserve gave it: its run and release go on even
// when the calls are switched off meanwhile.
void EventCallbackRelease(void* entry, void* clone) {
    OpsRelease(entry, clone);
}

MgErr EventCallbackRun(void* clone, const EventCallbackCall& call) {
    return OpsRun(clone, call);
}

int32 EventCallbackUINesting() {
    return gUINesting.load();
}
