// VI methods of ThisApp: the admission of a method call (shared with the
// properties, vipropvector.cpp), the dispatch by method id and the methods this
// target serves.
//
// Calls: the run and abort of asyncref.cpp, the DCO table of a data space for
// control values (through the front-panel protocols' seam, panelseams.h), the typed-data flatten and unflatten
// (descriptors from the caller are validated first) and variants, the compiled code's set-to-default procedure, the
// VI's tag list (vitags.cpp), the remote-panel server's status records, disconnect and packages (the same seam), the
// resource manager for icons, the hierarchy digest of the target execution, and the seam table for purging.
//
// Locking: runs on the requester's thread; control values pass through the
// DCO transfer lock (dco.cpp); the tag list changes under the VI Server's
// list lock.
#include "qxsource/server/vimethods.h"

#include <cstring>
#include <new>

#include "mgsource/debug/dbgtools.h"
#include "qxapi/memory.h"
#include "qxapi/resource.h"
#include "qxapi/strings.h"
#include "qxdata/objmgr.h"
#include "qxsource/conn/asyncref.h"
#include "qxsource/conn/objclass.h"
#include "qxsource/conn/panelseams.h"
#include "qxsource/conn/vrefint.h"
#include "qxsource/conn/vrefseams.h"
#include "qxsource/exec/clumploop.h"
#include "qxsource/exec/execrecords.h"
#include "qxsource/exec/targetexec.h"
#include "qxsource/exec/vistate.h"
#include "qxsource/server/viprops.h"
#include "qxsource/typeddata/dataops.h"
#include "qxsource/typeddata/flatten.h"
#include "qxsource/typeddata/qxvariant.h"
#include "qxsource/typeddata/tdcopy.h"
#include "qxsource/typeddata/tdstandard.h"
#include "qxsource/typeddata/tdvalidate.h"
#include "qxsource/vi/viobj.h"
#include "qxsource/vi/viopen.h"
#include "qxsource/vi/vitags.h"
#include "qxsource/vi/vitagseams.h"

namespace {

constexpr uInt32 kExecFlagPaused = 0x40;
constexpr uInt32 kExecFlagFreeRun = 0x400;
constexpr uInt32 kExecFlagNeedsCompile = 0x2000;
constexpr uInt32 kVIFlag3PurgeMark = 0x40;
constexpr int32 kTokenCompareCtlTypes = 252;

template <typename T> T LoadVar(const void* var) {
    return VIPropLoad<T>(var);
}
template <typename T> void StoreVar(void* var, T v) {
    VIPropStore(var, v);
}

void* Param(int32 count, QXAttrEntry* vec, int32 i) {
    return (vec && i < count) ? vec[i].data : nullptr;
}

bool BoolParam(int32 count, QXAttrEntry* vec, int32 i, bool dflt) {
    const void* p = Param(count, vec, i);
    if (!p) return dflt;
    uChar b = 0;
    std::memcpy(&b, p, 1);
    return b != 0;
}

int32 I32Param(int32 count, QXAttrEntry* vec, int32 i, int32 dflt) {
    const void* p = Param(count, vec, i);
    return p ? LoadVar<int32>(p) : dflt;
}

LStrHandle StrParam(int32 count, QXAttrEntry* vec, int32 i) {
    const void* p = Param(count, vec, i);
    return p ? LoadVar<LStrHandle>(p) : nullptr;
}

MgErr SetLStrBytes(void* var, const void* bytes, int32 n) {
    return VIPropSetLStr(var, bytes, n);
}

UHandle DataSpaceOf(VIRef* ref) {
    UHandle ds = VIRefDataSpace(ref);
    return ds ? ds : ref->vi->mainDS;
}

// A type descriptor from a caller, in the flattened (standard) form: checked
// before anything walks it, then turned into the native form. The caller
// frees *out with DSDisposePtr.
MgErr TypeFromFlat(LStrHandle flat, TD** out) {
    *out = nullptr;
    const int32 n = flat && *flat ? (*flat)->cnt : 0;
    if (n < 4) return kMgErrCorrupt;
    TDValidateOpts opts;
    opts.flags = kTDValStandardOrder;
    int32 size = 0;
    if (TDValidate((*flat)->str, n, opts, &size) != kMgErrNone || size > n) return kMgErrCorrupt;
    auto* td = reinterpret_cast<TD*>(DSNewPtr(size));
    if (!td) return kMgErrMemFull;
    std::memcpy(td->hdr, (*flat)->str, size_t(size));
    if (TDStandardize(td, 0) != kMgErrNone) {
        DSDisposePtr(reinterpret_cast<UPtr>(td));
        return kMgErrCorrupt;
    }
    *out = td;
    return kMgErrNone;
}

// The flattened (standard) form of a descriptor, names kept.
MgErr TypeToFlat(const TD* td, void* var) {
    TD* copy = TDDup(td);
    if (!copy) return kMgErrMemFull;
    MgErr err = TDStandardize(copy, 1);
    if (!err) err = SetLStrBytes(var, copy->hdr, TDSize(td));
    DSDisposePtr(reinterpret_cast<UPtr>(copy));
    return err;
}

// A zeroed value buffer of a type; freed with FreeValue.
void* NewValue(const TD* td) {
    const int32 size = DataSize(td);
    return size >= 0 ? DSNewPClr(size > 0 ? size : 1) : nullptr;
}

void FreeValue(const TD* td, void* v) {
    if (!v) return;
    DeflateValue(td, v);
    DSDisposePtr(static_cast<UPtr>(v));
}

thread_local int32 tPeerCalls = 0;

// 1009: set a control's value from a flattened type and value.
MgErr SetControlValue(VIRef* ref, int32 count, QXAttrEntry* vec, PStr errText) {
    UHandle ds = DataSpaceOf(ref);
    TD* given = nullptr;
    LStrHandle flatType = StrParam(count, vec, 2);
    if (flatType && *flatType && (*flatType)->cnt > 0) {
        const MgErr err = TypeFromFlat(flatType, &given);
        if (err) return err;
    }
    int32 idx = -1;
    const TD* cmp = VIServerReadBoolToken(kTokenCompareCtlTypes) ? given : nullptr;
    MgErr err = FindControlByName(ds, StrParam(count, vec, 1), cmp, &idx, errText, nullptr);
    DSDisposePtr(reinterpret_cast<UPtr>(given));
    if (err) return err;
    const TD* ctd = ControlTD(ds, idx);
    if (!ctd) return kMgErrArg;
    LStrHandle flat = StrParam(count, vec, 3);
    const int32 n = flat && *flat ? (*flat)->cnt : 0;
    void* scratch = NewValue(ctd);
    if (!scratch) return kMgErrMemFull;
    // The checked reader: never reads past the caller's bytes. A peer's
    // bytes define no class (VIMethodPeerCall): that refusal is the answer.
    const int32 flags = VIMethodPeerCall::Active() ? kFlatFlagFromPeer : 0;
    bool over = false;
    MgErr readErr = kMgErrNone;
    const int32 used =
        n > 0 ? UnflattenFromBufferWithin((*flat)->str, 0, ctd, scratch, n, flags, nullptr, &over, &readErr) : n + 1;
    if (used < 0 || used > n) {
        FreeValue(ctd, scratch);
        return readErr == kMgErrOMNoClass ? readErr : kMgErrCorrupt;
    }
    err = gConnPanelSeams.Now().writeDCO(DSHeader(ds), idx, scratch, 1);
    FreeValue(ctd, scratch);
    return err;
}

// The value of one control in a new buffer of its type (FreeValue frees it).
MgErr ReadControlValue(UHandle ds, int32 idx, const TD** td, void** value) {
    *value = nullptr;
    *td = ControlTD(ds, idx);
    if (!*td) return kMgErrArg;
    void* scratch = NewValue(*td);
    if (!scratch) return kMgErrMemFull;
    const MgErr err = gConnPanelSeams.Now().transferDCO(DSHeader(ds), idx, scratch, 2);
    if (err) {
        FreeValue(*td, scratch);
        return err;
    }
    *value = scratch;
    return kMgErrNone;
}

// The flattened value and type of one control.
MgErr ReadControl(UHandle ds, int32 idx, void* valueVar, void* typeVar) {
    const TD* ctd = nullptr;
    void* scratch = nullptr;
    MgErr err = ReadControlValue(ds, idx, &ctd, &scratch);
    if (err) return err;
    if (valueVar) {
        LStrHandle h = LoadVar<LStrHandle>(valueVar);
        err = FlattenToLStr(&h, ctd, scratch, 0);
        StoreVar(valueVar, h);
    }
    if (!err && typeVar) err = TypeToFlat(ctd, typeVar);
    FreeValue(ctd, scratch);
    return err;
}

// The value of one control into a variant variable (made when it holds null).
MgErr ReadControlVariant(UHandle ds, int32 idx, void* variantVar) {
    const TD* ctd = nullptr;
    void* scratch = nullptr;
    MgErr err = ReadControlValue(ds, idx, &ctd, &scratch);
    if (err) return err;
    auto* v = LoadVar<QxVariant*>(variantVar);
    if (!v) v = NewQxVariant();
    err = v ? v->SetContents(scratch, ctd, false) : kMgErrMemFull;
    if (v) StoreVar(variantVar, v);
    FreeValue(ctd, scratch);
    return err;
}

MgErr GetControlValue(VIRef* ref, int32 count, QXAttrEntry* vec, PStr errText, bool variant) {
    UHandle ds = DataSpaceOf(ref);
    int32 idx = -1;
    const MgErr err = FindControlByName(ds, StrParam(count, vec, 1), nullptr, &idx, errText, nullptr);
    if (err) return err;
    if (variant) {
        void* out = Param(count, vec, 0);
        return out ? ReadControlVariant(ds, idx, out) : kMgErrNone;
    }
    return ReadControl(ds, idx, Param(count, vec, 0), Param(count, vec, 2));
}

// 1051: set a control's value from a variant, converted to the control's type.
MgErr SetControlVariant(VIRef* ref, int32 count, QXAttrEntry* vec, PStr errText) {
    UHandle ds = DataSpaceOf(ref);
    const void* var = Param(count, vec, 2);
    const QxVariant* v = var ? LoadVar<QxVariant*>(var) : nullptr;
    const TD* given = v ? v->GetTD() : nullptr;
    int32 idx = -1;
    const TD* cmp = VIServerReadBoolToken(kTokenCompareCtlTypes) ? given : nullptr;
    MgErr err = FindControlByName(ds, StrParam(count, vec, 1), cmp, &idx, errText, nullptr);
    if (err) return err;
    if (!given) return kMgErrArg; // an empty variant holds no value to set
    const TD* ctd = ControlTD(ds, idx);
    if (!ctd) return kMgErrArg;
    void* scratch = NewValue(ctd);
    if (!scratch) return kMgErrMemFull;
    err = v->GetContents(scratch, ctd);
    if (!err) err = gConnPanelSeams.Now().writeDCO(DSHeader(ds), idx, scratch, 1);
    FreeValue(ctd, scratch);
    return err;
}

// 1020 and 1053: {int32 n, n records}; a record is {LStrHandle name,
// LStrHandle value, LStrHandle type}, or {LStrHandle name, QxVariant*} with
// variants.
void FreeControlRecords(UHandle arr, bool variants) {
    const int32 width = variants ? 8 : 12;
    if (!arr || !*arr || DSGetHandleSize(arr) < 4) return;
    const int32 old = LoadVar<int32>(*arr);
    for (int32 i = 0; i < old && 4 + width * (i + 1) <= DSGetHandleSize(arr); ++i) {
        uChar* rec = *arr + 4 + width * i;
        DSDisposeHandle(LoadVar<UHandle>(rec));
        if (variants) {
            QxVariantDestroy(LoadVar<QxVariant*>(rec + 4));
        } else {
            DSDisposeHandle(LoadVar<UHandle>(rec + 4));
            DSDisposeHandle(LoadVar<UHandle>(rec + 8));
        }
    }
    std::memset(*arr, 0, 4);
}

MgErr GetAllControlValues(VIRef* ref, int32 count, QXAttrEntry* vec, bool variants) {
    void* out = Param(count, vec, 0);
    if (!out) return kMgErrNone;
    const int32 width = variants ? 8 : 12;
    UHandle ds = DataSpaceOf(ref);
    QXDataSpaceHeader* h = ds ? DSHeader(ds) : nullptr;
    const bool wantSet = BoolParam(count, vec, 1, false);
    const ConnPanelSeams& panels = gConnPanelSeams.Now();
    const int32 total = h ? panels.dcoCount(h) : 0;
    UHandle arr = LoadVar<UHandle>(out);
    FreeControlRecords(arr, variants); // what an earlier answer left in the variable
    MgErr err = DSSetHandleSizeOrNew(&arr, 4 + width * total);
    if (err) return err;
    StoreVar(out, arr);
    int32 n = 0;
    for (int32 i = 0; i < total && !err; ++i) {
        const QXDCOEntry* e = panels.dcoEntryAt(h, i);
        const TD* td = ControlTD(ds, i);
        if (!e || !td || (e->noRetransfer != 0) != wantSet) continue;
        void* rec[3] = {nullptr, nullptr, nullptr};
        ConstPStr name = TDName(td);
        err = CopyPStrToDSLStr(name ? name : reinterpret_cast<ConstPStr>("\0"), reinterpret_cast<LStrHandle*>(&rec[0]));
        if (!err) err = variants ? ReadControlVariant(ds, i, &rec[1]) : ReadControl(ds, i, &rec[1], &rec[2]);
        std::memcpy(*arr + 4 + width * n, rec, size_t(width));
        ++n;
    }
    std::memcpy(*arr, &n, 4);
    return err;
}

// 1012: the compiled code's own procedure sets every control of the main
// data space to its default; a data space without code has nothing to set.
MgErr ReinitToDefaults(VIRec* vi) {
    QXDataSpaceHeader* h = vi->mainDS ? DSHeader(vi->mainDS) : nullptr;
    CodeProcTable* procs = h ? DSProcs(h) : nullptr;
    if (!procs || !procs->slot[kCPSetAllDflt]) return kMgErrNone;
    return MgErr(QXCodeCall(procs->slot[kCPSetAllDflt], h, nullptr, uInt32(uintptr_t(h)), 0, 0, 0));
}

// An image value {int32 depth, int32 width, int32 height, pixel bytes
// {int32 n, bytes}} (the type objclasstypes.cpp gives the image parameters):
// its pixel array is resized to n bytes and filled from pixels (zeros
// without them).
MgErr StoreImage(void* out, int32 depth, int32 side, const uChar* pixels, int32 n) {
    UHandle arr = LoadVar<UHandle>(static_cast<uChar*>(out) + 12);
    const MgErr err = DSSetHandleSizeOrNew(&arr, 4 + n);
    if (err) return err;
    std::memcpy(*arr, &n, 4);
    if (n > 0) {
        if (pixels)
            std::memcpy(*arr + 4, pixels, size_t(n));
        else
            std::memset(*arr + 4, 0, size_t(n));
    }
    const int32 head[3] = {depth, side, side};
    std::memcpy(out, head, sizeof head);
    StoreVar(static_cast<uChar*>(out) + 12, arr);
    return kMgErrNone;
}
static_assert(sizeof(UHandle) == 4, "an image value is three int32 and a handle: 16 bytes");

// The image parameter of 1016, 1059 and 1062 when it flows out.
constexpr int32 kPanelImageParam = 2;

// 1016, 1059, 1062: no panel images on this target. The image output gets
// an empty image {depth, 0, 0, no bytes} of the asked depth.
MgErr EmptyPanelImages(int32 count, QXAttrEntry* vec) {
    int32 depth = I32Param(count, vec, 1, 8);
    if (depth != 1 && depth != 4 && depth != 8 && depth != 24) depth = 8;
    // Only the image parameter, and only when it flows out: the other
    // entries are sized for their own types.
    const int32 i = kPanelImageParam;
    void* out = i < count && vec && (vec[i].flags & kQXAttrOut) ? vec[i].data : nullptr;
    if (out) {
        const MgErr err = StoreImage(out, depth, 0, nullptr, 0);
        if (err) return err;
    }
    return kVIMethErrNoPrinting;
}

// 1041: the execution state a caller asks for, through the execution
// system's state transitions, so that the host and the remote panels hear
// of each change as they do of a real run.
MgErr FakeExecState(VIRec* vi, int32 what) {
    switch (what) {
    case kFakeExecRunning:
        // Checked and marked in one step: of two callers at once, one gets it.
        if (!vi->fpHeap || !QXEStateTake(vi, kVIStateRunning, kVIStateRunning)) return kVIMethErrState;
        SetVIRunning(vi); // the state is already running: the broadcast
        return kMgErrNone;
    case kFakeExecIdle:
        SetVIIdle(vi);
        return kMgErrNone;
    case kFakeExecFreeRunOn:
        SetVIFreeRun(vi);
        return kMgErrNone;
    case kFakeExecFreeRunOff:
        ClearVIFreeRun(vi);
        return kMgErrNone;
    case kFakeExecPaused:
        SetVIPaused(vi);
        return kMgErrNone;
    case kFakeExecClearActive:
        RTClearVIActive(vi);
        return kMgErrNone;
    default:
        return kMgErrNone; // other values do nothing
    }
}

// 1057: icons of the VI's resource file, each checked for its full size.
MgErr GetIconImages(VIRec* vi, int32 count, QXAttrEntry* vec) {
    struct Icon {
        uInt32 type;
        int32 depth;
    };
    static constexpr Icon kIcons[] = {{FourCC("ICON"), 1}, {FourCC("icl4"), 4}, {FourCC("icl8"), 8}};
    for (int32 k = 0; k < 3; ++k) {
        // Only an entry that flows out receives an image: the value of an
        // input is the caller's, never a handle to resize.
        void* out = count > k + 1 && vec && (vec[k + 1].flags & kQXAttrOut) ? Param(count, vec, k + 1) : nullptr;
        if (!out) continue;
        const int32 need = kVIIconBytesPerDepth * kIcons[k].depth;
        UHandle res = nullptr;
        if (!vi->resFile || RGet(vi->resFile, kIcons[k].type, vi->resourceId, &res) != kMgErrNone || !res)
            return kMgErrNotFound;
        const int32 have = AZGetHandleSize(res);
        if (have < need) {
            RRelease(res);
            return kMgErrCorrupt; // a short icon resource is never read past its end
        }
        const MgErr err = StoreImage(out, kIcons[k].depth, kVIIconSide, *res, need);
        RRelease(res);
        if (err) return err;
    }
    return kMgErrNone;
}

// ---- Tagged data (1033-1039) ----
//
// The VI's own tag list, each tag with its persistence flag (0 or 1). Tag
// groups are made by an editing environment only, so the VI's own list is
// the one every method acts on. Parameters (parameter 0 is the error out):
//   1033 remove tags: 1 names, 2 count out;
//   1034 set tags: 1 names, 2 values, 3 persistent, 4 count out;
//   1035 set persistence: 1 names, 2 persistent, 3 count out;
//   1036 remove all: 1 count out;
//   1037 set tag: 1 name, 2 value, 3 persistent;
//   1038 get tag: 1 name, 2 value out, 3 found out, 4 persistent out;
//   1039 remove tag: 1 name, 2 removed out.
// Names: {int32 n, LStrHandle[n]} handles; values: {int32 n, QxVariant*[n]}.
// The list changes under the VI Server's list lock.

bool HasName(LStrHandle h) {
    return h && *h && (*h)->cnt > 0;
}

// The elements of a counted handle variable of 4-byte elements (0 when the
// handle is too short for its count).
int32 CountedElems(const void* var, uChar** elems) {
    UHandle h = var ? LoadVar<UHandle>(var) : nullptr;
    *elems = nullptr;
    if (!h || !*h || DSGetHandleSize(h) < 4) return 0;
    const int32 n = LoadVar<int32>(*h);
    if (n <= 0 || n > (DSGetHandleSize(h) - 4) / 4) return 0;
    *elems = *h + 4;
    return n;
}

void StoreCount(int32 count, QXAttrEntry* vec, int32 i, int32 n) {
    if (void* out = Param(count, vec, i)) StoreVar<int32>(out, n);
}

MgErr TagMethod(VIRec* vi, int32 id, int32 count, QXAttrEntry* vec) {
    // Parameter 1 is one name (1037-1039) or a list of names (1033-1035).
    // Empty names are refused (one) or skipped (in a list).
    LStrHandle one = id >= 1037 ? StrParam(count, vec, 1) : nullptr;
    if (id >= 1037 && !HasName(one)) return kMgErrArg;
    uChar* names = nullptr;
    const int32 nNames = id <= 1035 ? CountedElems(Param(count, vec, 1), &names) : 0;
    auto nameAt = [&](int32 i) { return LoadVar<LStrHandle>(names + 4 * i); };
    const VITagSeams& tags = gVITagSeams.Now();
    VITagWords* words = &vi->taggedData;
    ThMutexLock hold(VIServerListLock());
    switch (id) {
    case kVIMethRemoveTags: {
        int32 removed = 0;
        for (int32 i = 0; i < nNames; ++i)
            if (HasName(nameAt(i))) removed += tags.remove(words, nameAt(i));
        StoreCount(count, vec, 2, removed);
        return kMgErrNone;
    }
    case kVIMethSetTags: {
        uChar* values = nullptr;
        const int32 nValues = CountedElems(Param(count, vec, 2), &values);
        if (nValues != nNames) return kMgErrArg;
        const int32 persist = BoolParam(count, vec, 3, false) ? 1 : 0;
        int32 set = 0;
        MgErr err = kMgErrNone;
        for (int32 i = 0; i < nNames && !err; ++i) {
            if (!HasName(nameAt(i))) {
                err = kMgErrArg;
                break;
            }
            set += tags.set(words, nameAt(i), persist, LoadVar<QxVariant*>(values + 4 * i), &err);
        }
        StoreCount(count, vec, 4, set);
        return err;
    }
    case kVIMethSetTagsPersistence: {
        const int32 persist = BoolParam(count, vec, 2, false) ? 1 : 0;
        int32 changed = 0;
        for (int32 i = 0; i < nNames; ++i)
            if (HasName(nameAt(i))) changed += tags.setPersist(words, nameAt(i), persist);
        StoreCount(count, vec, 3, changed);
        return kMgErrNone;
    }
    case kVIMethRemoveAllTags:
        StoreCount(count, vec, 1, tags.removeAll(words));
        return kMgErrNone;
    case kVIMethSetTag: {
        const void* var = Param(count, vec, 2);
        const int32 persist = BoolParam(count, vec, 3, false) ? 1 : 0;
        MgErr err = kMgErrNone;
        tags.set(words, one, persist, var ? LoadVar<QxVariant*>(var) : nullptr, &err);
        return err;
    }
    case kVIMethGetTag: {
        int32 persist = 0;
        QxVariant* copy = nullptr;
        MgErr err = kMgErrNone;
        const int32 found = tags.get(words, one, &persist, &copy, &err);
        if (void* out = Param(count, vec, 3)) StoreVar<uChar>(out, found ? 1 : 0);
        if (void* keep = Param(count, vec, 4)) StoreVar<uChar>(keep, found && persist ? 1 : 0);
        // The caller's variant takes the value (empty when there is none).
        if (void* out = Param(count, vec, 2)) {
            auto* v = LoadVar<QxVariant*>(out);
            const MgErr setErr = QxVariantSetFromPtr(found && !err ? copy : nullptr, &v);
            StoreVar(out, v);
            if (!err) err = setErr;
        }
        QxVariantDestroy(copy);
        return err;
    }
    default: { // 1039
        const int32 removed = tags.remove(words, one);
        if (void* out = Param(count, vec, 2)) StoreVar<uChar>(out, removed ? 1 : 0);
        return kMgErrNone;
    }
    }
}

// ---- Remote-panel clients (1072, 1073) ----

constexpr int32 kServerConnections = 1;
constexpr int32 kDefaultPanelPort = 80;

// 1072: the status records of the server's connections, narrowed to the
// records of this VI (VI names are unique in memory); output 1 the records
// {int32 n, n x 68 bytes}, output 2 their count (-1 without output 1).
MgErr RemoteClients(VIRec* vi, int32 count, QXAttrEntry* vec) {
    void* listVar = Param(count, vec, 1);
    void* countVar = Param(count, vec, 2);
    if (!listVar) {
        if (countVar) StoreVar<int32>(countVar, -1);
        return kMgErrNone;
    }
    UHandle h = LoadVar<UHandle>(listVar);
    VINarrowClientRecords(h, nullptr); // frees the records of an earlier answer
    MgErr err = DSSetHandleSizeOrNew(&h, 4);
    if (err) return err;
    std::memset(*h, 0, 4);
    StoreVar(listVar, h);
    err = gConnPanelSeams.Now().connectionStatus(h, kServerConnections);
    const int32 kept = VINarrowClientRecords(h, VIServerVIName(vi));
    if (!err) err = DSSetHandleSize(h, 4 + kFPStatusRecordSize * kept);
    if (countVar) StoreVar<int32>(countVar, kept);
    return err;
}

// 1073: disconnects the client at that address and port from the VI.
MgErr DisconnectClient(VIRec* vi, int32 count, QXAttrEntry* vec) {
    LStrHandle addr = StrParam(count, vec, 1);
    if (!addr || !*addr || (*addr)->cnt <= 0 || (*addr)->cnt > 63) return kMgErrArg;
    char text[64] = {};
    std::memcpy(text, (*addr)->str, size_t((*addr)->cnt));
    return gConnPanelSeams.Now().disconnectClient(vi, text, I32Param(count, vec, 2, kDefaultPanelPort));
}

// 1050: the VI packaged for a remote-panel client of a platform, into
// output 1 {int32 length, bytes} (inputs 2 and 3 select the platform). Only this target's own platform can be
// packaged, and only from a VI with compiled code that can run. The package
// comes from the packager in force (by default the VI's stored image, what
// the remote-panel server sends its clients).
MgErr PackageForPlatform(VIRec* vi, int32 count, QXAttrEntry* vec) {
    const int32 type = I32Param(count, vec, 2, 15);
    const int32 kind = I32Param(count, vec, 3, 3);
    const uInt32 platform = VIPackagePlatform(kind, type);
    if (!platform) return kMgErrArg;
    if (platform != FourCC("i386")) return kVIRefErrBusy;
    if (!vi->codeHandle || QXEState(vi) == kVIStateBad || (vi->execFlags & kExecFlagNeedsCompile)) return kVIRefErrBusy;
    // Parameter 1 carries the package when it flows out; as an input it is
    // the package options, which the stored image does not depend on.
    void* out = count > 1 && vec && (vec[1].flags & kQXAttrOut) ? Param(count, vec, 1) : nullptr;
    if (!out) return kMgErrNone; // nobody asked for the package
    UHandle image = nullptr;
    MgErr err = gConnPanelSeams.Now().packageVI(vi, 0, &image);
    if (!err) err = image ? SetLStrBytes(out, *image, AZGetHandleSize(image)) : SetLStrBytes(out, nullptr, 0);
    if (image) AZDisposeHandle(image);
    return err;
}

bool CallsOfOtherClients(int32 id) {
    return id == 1013 || id == 1014 || id == 1015 || id == 1017 || id == 1024 || id == 1030;
}

MgErr Dispatch(VIRef* ref, int32 id, int32 count, QXAttrEntry* vec, PStr errText, AsyncRef** pending) {
    VIRec* vi = ref->vi;
    switch (id) {
    case kVIMethRun:
        return ThisAppRunVI(ref, BoolParam(count, vec, 1, true), BoolParam(count, vec, 2, false), pending);
    case kVIMethAbort:
        return ThisAppAbortVI(ref);
    case kVIMethPrintToPrinter:
    case kVIMethPrintPanelToPrinter:
    case kVIMethPrintPanelToPostScript:
        return kVIMethErrNoPrinting;
    case kVIMethSetControlValue:
        return SetControlValue(ref, count, vec, errText);
    case kVIMethGetControlValue:
    case kVIMethGetControlValueVariant:
        return GetControlValue(ref, count, vec, errText, id == kVIMethGetControlValueVariant);
    case kVIMethSetControlValueVariant:
        return SetControlVariant(ref, count, vec, errText);
    case kVIMethReinitToDefaults:
        return ReinitToDefaults(vi);
    case kVIMethGetPanelImage:
    case kVIMethGetPanelImage1059:
    case kVIMethGetPanelImage1062:
        return EmptyPanelImages(count, vec);
    case kVIMethGetAllControlValues:
    case kVIMethGetAllControlValuesVariant:
        return GetAllControlValues(ref, count, vec, id == kVIMethGetAllControlValuesVariant);
    case kVIMethRemoveTags:
    case kVIMethSetTags:
    case kVIMethSetTagsPersistence:
    case kVIMethRemoveAllTags:
    case kVIMethSetTag:
    case kVIMethGetTag:
    case kVIMethRemoveTag:
        return TagMethod(vi, id, count, vec);
    case kVIMethGetLockState:
        if (void* p = Param(count, vec, 0)) StoreVar<uInt16>(p, 2); // "Locked (No Password)"
        if (void* p = Param(count, vec, 1)) StoreVar<uChar>(p, 0);
        return kMgErrNone;
    case kVIMethOpenInWindow:
        return kMgErrArg; // no windows on this target
    case kVIMethFakeExecState:
        return FakeExecState(vi, I32Param(count, vec, 1, 0));
    case kVIMethCompileForTarget:
        return kMgErrNone;
    case kVIMethRemotePanelPackage:
        return PackageForPlatform(vi, count, vec);
    case kVIMethGetIconImages:
        return GetIconImages(vi, count, vec);
    case kVIMethHierarchyDigest: {
        void* out = Param(count, vec, 3);
        if (!out) return kMgErrNone;
        LStrHandle h = LoadVar<LStrHandle>(out);
        const MgErr err =
            BuildVIHierarchyDigest(vi, &h, BoolParam(count, vec, 1, false), BoolParam(count, vec, 2, false) ? 1 : 0);
        StoreVar(out, h);
        return err;
    }
    case kVIMethRemotePanelClients:
        return RemoteClients(vi, count, vec);
    case kVIMethCloseRemotePanelClient:
        return DisconnectClient(vi, count, vec);
    case kVIMethMarkForPurge:
        QXFlagWordSet(&vi->viFlags3, kVIFlag3PurgeMark);
        PostPurgeUnusedVIs();
        return kMgErrNone;
    default:
        break;
    }
    if (CallsOfOtherClients(id)) {
        DPrintf("ThisApp_VIDoMethod: bad selector: %ld", long(id));
        return kVIRefErrBadSelector;
    }
    return kVIRefErrUnsupported;
}

} // namespace

int32 VINarrowClientRecords(UHandle records, ConstPStr viName) {
    if (!records || !*records || DSGetHandleSize(records) < 4) return 0;
    int32 total = LoadVar<int32>(*records);
    if (total < 0 || total > (DSGetHandleSize(records) - 4) / kFPStatusRecordSize) total = 0;
    int32 kept = 0;
    for (int32 i = 0; i < total; ++i) {
        uChar* rec = *records + 4 + kFPStatusRecordSize * i;
        const LStrHandle name = LoadVar<LStrHandle>(rec);
        const bool mine = name && *name && viName && (*name)->cnt == viName[0] &&
                          std::memcmp((*name)->str, viName + 1, viName[0]) == 0;
        if (!mine) {
            for (int32 k = 0; k < 3; ++k)
                DSDisposeHandle(LoadVar<UHandle>(rec + 4 * k));
            continue;
        }
        if (kept != i) std::memmove(*records + 4 + kFPStatusRecordSize * kept, rec, kFPStatusRecordSize);
        ++kept;
    }
    std::memcpy(*records, &kept, 4);
    return kept;
}

uInt32 VIPackagePlatform(int32 kind, int32 type) {
    switch (kind) {
    case kPackageKindPowerPC:
        return type == 1 ? FourCC("POWR") : type == 16 ? FourCC("POWC") : 0;
    case kPackageKindX86:
        return (type == 3 || type == 15) ? FourCC("i386") : type == 8 ? FourCC("ux86") : 0;
    case kPackageKindSparc:
        return (type == 4 || type == 5) ? FourCC("sprc") : 0;
    case kPackageKindArm:
        return type == 8 ? FourCC("ARM ") : 0;
    default:
        return 0;
    }
}

MgErr ThisApp_VIDoMethod(VIRef* ref, int32 id, int32 count, QXAttrEntry* vec, PStr errText, AsyncRef** pending) {
    if (pending) *pending = nullptr;
    if (!ref || !ref->vi || count < 0) return kMgErrArg;
    if (id < 1000 || id > 1076) {
        DPrintf("ThisApp_VIDoMethod: bad selector: %ld", long(id));
        return kVIRefErrBadSelector;
    }
    const QXMethodRecord* rec = GetClassMethodRecord(kQXClassVI, id);
    const uInt32 flags = rec ? rec->flags : 0;
    VIMemberScope scope;
    scope.ref = ref;
    MgErr err = VIMemberAdmitReservation(&scope, flags);
    if (!err) err = VIMemberAdmitType(ref, flags);
    if (!err) err = VIMemberMarkChanged(ref, flags);
    if (err) {
        VIMemberLeave(&scope);
        return err;
    }
    VIMemberEnter(&scope, ref, "ThisApp_DoVIMethod");
    err = Dispatch(ref, id, count, vec, errText, pending);
    VIMemberLeave(&scope);
    return err;
}

VIMethodPeerCall::VIMethodPeerCall() {
    ++tPeerCalls;
}

VIMethodPeerCall::~VIMethodPeerCall() {
    --tPeerCalls;
}

bool VIMethodPeerCall::Active() {
    return tPeerCalls > 0;
}
