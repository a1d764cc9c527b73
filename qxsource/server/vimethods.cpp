// VI methods of ThisApp: the admission of a method call (shared with the
// properties, viprops.cpp), the dispatch by method id and the methods this
// target serves.
//
// Calls: the run and abort of asyncref.cpp, the DCO table of a data space for
// control values, the typed-data flatten and unflatten (descriptors from the
// caller are validated first), the resource manager for icons, the hierarchy
// digest of the target execution, and the seam table for purging.
//
// Locking: runs on the requester's thread; control values pass through the
// DCO transfer lock (dco.cpp); no lock of this module.
#include "qxsource/server/vimethods.h"

#include <cstring>
#include <new>

#include "mgsource/dbgtools.h"
#include "qxapi/memory.h"
#include "qxapi/resource.h"
#include "qxapi/strings.h"
#include "qxdata/dataops.h"
#include "qxdata/flatten.h"
#include "qxdata/objclass.h"
#include "qxdata/tdcopy.h"
#include "qxdata/tdstandard.h"
#include "qxdata/tdvalidate.h"
#include "qxsource/exec/targetexec.h"
#include "qxsource/hostproto/dco.h"
#include "qxsource/server/asyncref.h"
#include "qxsource/server/viprops.h"
#include "qxsource/server/vrefint.h"
#include "qxsource/server/vrefseams.h"
#include "qxsource/vi/viobj.h"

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
    // The checked reader: never reads past the caller's bytes.
    const int32 used = n > 0 ? UnflattenFromBufferOrFree((*flat)->str, 0, ctd, scratch, n, 0) : n + 1;
    if (used < 0 || used > n) {
        FreeValue(ctd, scratch);
        return kMgErrCorrupt;
    }
    err = WriteDCOFromDataSpace(DSHeader(ds), idx, scratch, 1, nullptr, nullptr);
    FreeValue(ctd, scratch);
    return err;
}

// The flattened value and type of one control.
MgErr ReadControl(UHandle ds, int32 idx, void* valueVar, void* typeVar) {
    const TD* ctd = ControlTD(ds, idx);
    if (!ctd) return kMgErrArg;
    void* scratch = NewValue(ctd);
    if (!scratch) return kMgErrMemFull;
    MgErr err = TransferDCOValue(DSHeader(ds), idx, scratch, 2, nullptr, nullptr);
    if (!err && valueVar) {
        LStrHandle h = LoadVar<LStrHandle>(valueVar);
        err = FlattenToLStr(&h, ctd, scratch, 0);
        StoreVar(valueVar, h);
    }
    if (!err && typeVar) err = TypeToFlat(ctd, typeVar);
    FreeValue(ctd, scratch);
    return err;
}

MgErr GetControlValue(VIRef* ref, int32 count, QXAttrEntry* vec, PStr errText) {
    UHandle ds = DataSpaceOf(ref);
    int32 idx = -1;
    const MgErr err = FindControlByName(ds, StrParam(count, vec, 1), nullptr, &idx, errText, nullptr);
    if (err) return err;
    return ReadControl(ds, idx, Param(count, vec, 0), Param(count, vec, 2));
}

// 1020: {int32 n, n x {LStrHandle name, LStrHandle value, LStrHandle type}}.
MgErr GetAllControlValues(VIRef* ref, int32 count, QXAttrEntry* vec) {
    void* out = Param(count, vec, 0);
    if (!out) return kMgErrNone;
    UHandle ds = DataSpaceOf(ref);
    QXDataSpaceHeader* h = ds ? DSHeader(ds) : nullptr;
    const bool wantSet = BoolParam(count, vec, 1, false);
    const int32 total = h ? DCOCount(h) : 0;
    UHandle arr = LoadVar<UHandle>(out);
    // Free what an earlier answer left in the variable.
    if (arr && *arr && DSGetHandleSize(arr) >= 4) {
        int32 old = LoadVar<int32>(*arr);
        for (int32 i = 0; i < old && 4 + 12 * (i + 1) <= DSGetHandleSize(arr); ++i)
            for (int32 k = 0; k < 3; ++k)
                DSDisposeHandle(LoadVar<UHandle>(*arr + 4 + 12 * i + 4 * k));
    }
    MgErr err = DSSetHandleSizeOrNew(&arr, 4 + 12 * total);
    if (err) return err;
    StoreVar(out, arr);
    int32 n = 0;
    for (int32 i = 0; i < total && !err; ++i) {
        const QXDCOEntry* e = DCOEntryAt(h, i);
        const TD* td = ControlTD(ds, i);
        if (!e || !td || (e->noRetransfer != 0) != wantSet) continue;
        LStrHandle rec[3] = {nullptr, nullptr, nullptr};
        ConstPStr name = TDName(td);
        err = CopyPStrToDSLStr(name ? name : reinterpret_cast<ConstPStr>("\0"), &rec[0]);
        if (!err) err = ReadControl(ds, i, &rec[1], &rec[2]);
        std::memcpy(*arr + 4 + 12 * n, rec, sizeof rec);
        ++n;
    }
    std::memcpy(*arr, &n, 4);
    return err;
}

// 1041: the execution state a caller asks for.
MgErr FakeExecState(VIRec* vi, int32 what) {
    switch (what) {
    case 1:
        if ((vi->eState & 0xF) == kVIStateRunning || !vi->fpHeap) return kVIMethErrState;
        vi->eState = (vi->eState & ~0xFu) | kVIStateRunning;
        return kMgErrNone;
    case 2:
        vi->eState = (vi->eState & ~0xFu) | kVIStateIdle;
        return kMgErrNone;
    case 3:
        vi->execFlags |= kExecFlagFreeRun;
        return kMgErrNone;
    case 4:
        vi->execFlags &= ~kExecFlagFreeRun;
        return kMgErrNone;
    case 5:
        vi->execFlags |= kExecFlagPaused;
        return kMgErrNone;
    default:
        return kMgErrNone; // 6: no active mark is kept apart from the state here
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
        void* out = Param(count, vec, k + 1);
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
        UHandle img = LoadVar<UHandle>(out);
        MgErr err = DSSetHandleSizeOrNew(&img, 16 + need);
        if (!err) {
            const int32 head[4] = {kIcons[k].depth, kVIIconSide, kVIIconSide, need};
            std::memcpy(*img, head, sizeof head);
            std::memcpy(*img + 16, *res, size_t(need));
            StoreVar(out, img);
        }
        RRelease(res);
        if (err) return err;
    }
    return kMgErrNone;
}

// 1050: the checks of a remote-panel package for a platform.
MgErr PackageForPlatform(VIRec* vi, int32 count, QXAttrEntry* vec) {
    const int32 type = I32Param(count, vec, 2, 15);
    const int32 kind = I32Param(count, vec, 3, 3);
    const uInt32 platform = VIPackagePlatform(kind, type);
    if (!platform) return kMgErrArg;
    if (platform != FourCC("i386")) return kVIRefErrBusy;
    if (!vi->codeHandle || (vi->eState & 0xF) == kVIStateBad || (vi->execFlags & kExecFlagNeedsCompile))
        return kVIRefErrBusy;
    // Panel packages are built by the remote-panel server, not on this target.
    return kMgErrNotSupported;
}

bool CallsOfOtherClients(int32 id) {
    return id == 1013 || id == 1014 || id == 1015 || id == 1017 || id == 1024 || id == 1030;
}

MgErr Dispatch(VIRef* ref, int32 id, int32 count, QXAttrEntry* vec, PStr errText, AsyncRef** pending) {
    VIRec* vi = ref->vi;
    switch (id) {
    case 1003:
        return ThisAppRunVI(ref, BoolParam(count, vec, 1, true), BoolParam(count, vec, 2, false), pending);
    case 1004:
        return ThisAppAbortVI(ref);
    case 1005:
    case 1019:
    case 1045:
        return kVIMethErrNoPrinting;
    case 1009:
        return SetControlValue(ref, count, vec, errText);
    case 1010:
        return GetControlValue(ref, count, vec, errText);
    case 1016:
    case 1059:
    case 1062:
        return kMgErrNotSupported;
    case 1020:
        return GetAllControlValues(ref, count, vec);
    case 1021:
        if (void* p = Param(count, vec, 0)) StoreVar<uInt16>(p, 2); // "Locked (No Password)"
        if (void* p = Param(count, vec, 1)) StoreVar<uChar>(p, 0);
        return kMgErrNone;
    case 1032:
        return kMgErrArg; // no windows on this target
    case 1041:
        return FakeExecState(vi, I32Param(count, vec, 1, 0));
    case 1042:
        return kMgErrNone;
    case 1050:
        return PackageForPlatform(vi, count, vec);
    case 1057:
        return GetIconImages(vi, count, vec);
    case 1063: {
        void* out = Param(count, vec, 3);
        if (!out) return kMgErrNone;
        LStrHandle h = LoadVar<LStrHandle>(out);
        const MgErr err =
            BuildVIHierarchyDigest(vi, &h, BoolParam(count, vec, 1, false), BoolParam(count, vec, 2, false) ? 1 : 0);
        StoreVar(out, h);
        return err;
    }
    case 1072: {
        // No remote-panel client keeps a connection to a VI of this engine's references here.
        void* list = Param(count, vec, 1);
        if (list) {
            UHandle h = LoadVar<UHandle>(list);
            const MgErr err = DSSetHandleSizeOrNew(&h, 4);
            if (err) return err;
            const int32 zero = 0;
            std::memcpy(*h, &zero, 4);
            StoreVar(list, h);
        }
        if (void* n = Param(count, vec, 2)) StoreVar<int32>(n, list ? 0 : -1);
        return kMgErrNone;
    }
    case 1073: {
        LStrHandle addr = StrParam(count, vec, 1);
        if (!addr || !*addr || (*addr)->cnt <= 0) return kMgErrArg;
        return kMgErrNone; // no client of that address
    }
    case 1076:
        vi->viFlags3 |= kVIFlag3PurgeMark;
        VIServerGetSeams().purgeUnusedVIs();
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

uInt32 VIPackagePlatform(int32 kind, int32 type) {
    switch (kind) {
    case 2:
        return type == 1 ? FourCC("POWR") : type == 16 ? FourCC("POWC") : 0;
    case 3:
        return (type == 3 || type == 15) ? FourCC("i386") : type == 8 ? FourCC("ux86") : 0;
    case 4:
        return (type == 4 || type == 5) ? FourCC("sprc") : 0;
    case 8:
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
