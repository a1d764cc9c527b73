// VI properties of ThisApp: the value forms of the VI class's properties,
// the slots and plain gets resolved for every property id, one property set
// and one property get by id, the VI flag groups they change, the per-VI
// state kept beside the VI object and the installation of the VI members.
// The attribute vector that calls them is in vipropvector.cpp.
//
// Calls: the VI Server's references (vref.h, its per-VI state under the list
// lock), the object-class table for member flags, the typed-data services
// (descriptors, copies, defaults, handle sizes), the execution system's flag
// groups and modification trace, the path and file managers (special
// folders, datalog folders), and the seam table for panel attachment and
// purging.
//
// Locking: runs on the requester's thread. The list lock of the VI Server is
// taken alone, only around reads and writes of the per-VI state; no lock is
// held across a set or get handler.
#include "qxsource/server/viprops.h"

#include <array>
#include <atomic>
#include <cstring>
#include <new>
#include <vector>

#include "mgsource/debug/dbgtools.h"
#include "qxapi/events.h"
#include "qxapi/files.h"
#include "qxapi/memory.h"
#include "qxapi/paths.h"
#include "qxapi/strings.h"
#include "qxdata/codeiface.h"
#include "qxsource/base/progmenu.h"
#include "qxsource/conn/objclass.h"
#include "qxsource/conn/panelseams.h"
#include "qxsource/conn/vimemberseams.h"
#include "qxsource/conn/vrefint.h"
#include "qxsource/exec/execrecords.h"
#include "qxsource/exec/primsupport.h"
#include "qxsource/exec/vistate.h"
#include "qxsource/server/callbyref.h"
#include "qxsource/server/vimethods.h"
#include "qxsource/server/vipropsint.h"
#include "qxsource/typeddata/alignedds.h"
#include "qxsource/typeddata/dataops.h"
#include "qxsource/typeddata/tdcompare.h"
#include "qxsource/typeddata/tdcopy.h"
#include "qxsource/typeddata/tdstandard.h"
#include "qxsource/vi/appevent.h"
#include "qxsource/vi/appmemory.h"
#include "qxsource/vi/linker.h"
#include "qxsource/vi/viload.h"
#include "qxsource/vi/viobj.h"
#include "qxsource/vi/viopen.h"

using namespace viprop;

namespace {

// ---- Small helpers ----

MgErr SetLStrVar(void* var, const void* bytes, int32 n) {
    return VIPropSetLStr(var, bytes, n);
}

MgErr SetLStrVarP(void* var, ConstPStr s) {
    return SetLStrVar(var, s ? s + 1 : nullptr, s ? s[0] : 0);
}

// A count-prefixed handle value {int32 count, count x elemSize bytes}.
MgErr SetCountedVar(void* var, const void* elems, int32 count, int32 elemSize) {
    UHandle h = LoadVar<UHandle>(var);
    MgErr err = DSSetHandleSizeOrNew(&h, int32(sizeof(int32)) + count * elemSize);
    if (err) return err;
    std::memcpy(*h, &count, 4);
    if (count) std::memcpy(*h + 4, elems, size_t(count) * size_t(elemSize));
    StoreVar(var, h);
    return kMgErrNone;
}

// Frees the strings of a names value and empties it.
void ClearNamesVar(void* var) {
    UHandle h = LoadVar<UHandle>(var);
    if (!h || !*h || DSGetHandleSize(h) < 4) return;
    int32 n = 0;
    std::memcpy(&n, *h, 4);
    const int32 room = (DSGetHandleSize(h) - 4) / 4;
    for (int32 i = 0; i < n && i < room; ++i)
        DSDisposeHandle(LoadVar<UHandle>(*h + 4 + 4 * i));
    const int32 zero = 0;
    std::memcpy(*h, &zero, 4);
}

const uChar* NameOf(const VIRec* vi) {
    return VIServerVIName(vi);
}

// ---- Property value forms ----

struct FlagBit16 {
    int32 id;
    uInt16 bit;
};
struct FlagBit32 {
    int32 id;
    int32 group;
    uInt32 bit;
};
constexpr FlagBit16 kWindowBits[] = {{kVIPropWindowFlag80, 0x80}, {kVIPropWindowFlag100, 0x100},
                                     {kVIPropWindowFlag40, 0x40}, {kVIPropWindowFlag20, 0x20},
                                     {kVIPropWindowFlags3, 0x3},  {kVIPropWindowFlag10, 0x10},
                                     {kVIPropWindowFlag8, 0x8},   {kVIPropWindowFlag400, 0x400}};
constexpr FlagBit16 kStyleBits[] = {{kVIPropDialogStyle, 0x1}, {kVIPropFloatingStyle, 0x2}, {kVIPropStyle4, 0x4},
                                    {kVIPropStyle8, 0x8},      {kVIPropStyle10, 0x10},      {kVIPropStyle20, 0x20},
                                    {kVIPropStyle30, 0x30}};
// Bit properties of whole words: group and bit.
constexpr FlagBit32 kWordBits[] = {{kVIPropFlagA8000, kVIGroupFlagsA, 0x8000},
                                   {kVIPropFlagA40, kVIGroupFlagsA, 0x40},
                                   {kVIPropExecFlag20, kVIGroupExec, 0x20},
                                   {kVIPropExecFlag8000, kVIGroupExec, 0x8000},
                                   {kVIPropFlagB10000000, kVIGroupFlagsB, 0x10000000},
                                   {kVIPropFlagB4000000, kVIGroupFlagsB, 0x4000000},
                                   {kVIPropFlagB2, kVIGroupFlagsB, 0x2},
                                   {kVIPropFlagB80000000, kVIGroupFlagsB, 0x80000000u},
                                   {kVIPropFlagB4, kVIGroupFlagsB, 0x4}};

constexpr bool IsWindowFlagProp(int32 id, uInt16* bit) {
    for (const FlagBit16& e : kWindowBits)
        if (e.id == id) return *bit = e.bit, true;
    return false;
}

constexpr bool IsToolbarProp(int32 id, uInt16* bit) {
    switch (id) {
    case kVIPropToolbar1:
        return *bit = 0x1, true;
    case kVIPropToolbar20:
        return *bit = 0x20, true;
    case kVIPropToolbar80:
        return *bit = 0x80, true;
    default:
        return false;
    }
}

constexpr bool IsStyleProp(int32 id, uInt16* bits) {
    for (const FlagBit16& e : kStyleBits)
        if (e.id == id) return *bits = e.bit, true;
    return false;
}

static_assert(kVIFlagB800 == kQXFlagBBusy);

constexpr bool IsWordBitProp(int32 id, int32* group, uInt32* bit) {
    for (const FlagBit32& e : kWordBits)
        if (e.id == id) return *group = e.group, *bit = e.bit, true;
    return false;
}

// Bits that are only read.
constexpr bool IsReadBitProp(int32 id, int32* group, uInt32* bit) {
    switch (id) {
    case kVIPropExecFlag200:
        return *group = kVIGroupExec, *bit = 0x200, true;
    case kVIPropFlagA400:
        return *group = kVIGroupFlagsA, *bit = 0x400, true;
    case kVIPropFlagA4000:
        return *group = kVIGroupFlagsA, *bit = 0x4000, true;
    case kVIPropReentrant:
        return *group = kVIGroupFlagsA, *bit = 0x20, true;
    case kVIPropFlagA1000:
        return *group = kVIGroupFlagsA, *bit = 0x1000, true;
    default:
        return false;
    }
}

constexpr bool GetUnsupported(int32 id) {
    return InList(id, {503, 536, 548, 552, 556, 563, 564, 578, 579, 601, 608, 610}) || InRange(id, 566, 568) ||
           InRange(id, 570, 574) || InRange(id, 585, 590) || InRange(id, 592, 596);
}

constexpr GetFormEntry GetFormOfId(int32 id) {
    uInt16 b16 = 0;
    int32 group = 0;
    uInt32 b32 = 0;
    if (GetUnsupported(id)) return {GetForm::kUnsupported, 0, 0};
    if (IsWindowFlagProp(id, &b16)) return {GetForm::kWindowBit, kVIGroupWindow, b16};
    if (IsToolbarProp(id, &b16)) return {GetForm::kToolbarBit, kVIGroupToolbar, b16};
    if (IsStyleProp(id, &b16)) return {GetForm::kStyleBits, kVIGroupStyle, b16};
    if (IsWordBitProp(id, &group, &b32) || IsReadBitProp(id, &group, &b32)) return {GetForm::kWordBit, group, b32};
    return {GetForm::kOther, 0, 0};
}

constexpr std::array<GetFormEntry, kLastVIProp - kFirstVIProp + 1> MakeGetForms() {
    std::array<GetFormEntry, kLastVIProp - kFirstVIProp + 1> r{};
    for (int32 id = kFirstVIProp; id <= kLastVIProp; ++id)
        r[size_t(id - kFirstVIProp)] = GetFormOfId(id);
    return r;
}
constexpr auto kGetForms = MakeGetForms();

GetFormEntry GetFormOf(int32 id) {
    if (id < kFirstVIProp || id > kLastVIProp) return GetFormOfId(id);
    return kGetForms[size_t(id - kFirstVIProp)];
}

bool SetReadOnly(int32 id) {
    return InList(id, {501, 557, 560, 562, 565, 569, 576, 614}) || InRange(id, 537, 546);
}

bool SetNotAProperty(int32 id) {
    return InList(id, {519, 547, 548, 559, 566, 591, 599}) || InRange(id, 571, 574) || InRange(id, 602, 607) ||
           !InRange(id, 500, 614);
}

// A flag word change goes through the execution system's flag groups and is
// traced as a modification of the VI. Other threads change other bits of
// the same words at the same time: only the property's bits change.
constexpr uInt32 kFlagChangeModMask = 0x10001000;
void ChangeFlagGroup(VIRec* vi, int32 group, uInt32 clear, uInt32 set) {
    ChangeVIFlagGroupBits(vi, group, clear, set);
    RTDocModTrace(vi, nullptr, kFlagChangeModMask);
}

// ---- Per-VI state kept beside the VI object ----

using VIProps = VIServerVIState::Props;

template <typename F> auto WithProps(VIRec* vi, bool create, F f) -> decltype(f(static_cast<VIProps*>(nullptr))) {
    ThMutexLock hold(VIServerListLock());
    VIServerVIState* st = VIServerStateOf(vi, create);
    return f(st ? &st->props : nullptr);
}

MgErr StorePath(std::vector<uChar>* slot, Path p) {
    slot->clear();
    if (!p || !FIsAPath(p) || FIsEmptyPath(p)) return kMgErrNone;
    const int32 n = FFlattenPath(p, nullptr);
    if (n <= 0) return kMgErrNone;
    try {
        slot->resize(size_t(n));
    } catch (...) {
        return kMgErrMemFull;
    }
    FFlattenPath(p, slot->data());
    return kMgErrNone;
}

MgErr LoadPath(const std::vector<uChar>& slot, void* var) {
    Path p = LoadVar<Path>(var);
    if (slot.empty()) {
        if (p) return FEmptyPath(p) ? kMgErrNone : kMgErrMemFull;
        p = FEmptyPath(nullptr);
        if (!p) return kMgErrMemFull;
        StoreVar(var, p);
        return kMgErrNone;
    }
    Path made = nullptr;
    if (FUnFlattenPath(slot.data(), &made) <= 0 || !made) return kMgErrMemFull;
    if (p) {
        const MgErr err = FPathCpy(p, made);
        FDestroyPath(&made);
        return err;
    }
    StoreVar(var, made);
    return kMgErrNone;
}

MgErr CopyPathTo(Path src, void* var) {
    Path p = LoadVar<Path>(var);
    if (!src) {
        if (p) return FEmptyPath(p) ? kMgErrNone : kMgErrMemFull;
        p = FEmptyPath(nullptr);
        if (!p) return kMgErrMemFull;
        StoreVar(var, p);
        return kMgErrNone;
    }
    if (p) return FPathCpy(p, src);
    Path made = FEmptyPath(nullptr);
    if (!made) return kMgErrMemFull;
    const MgErr err = FPathCpy(made, src);
    if (err) {
        FDestroyPath(&made);
        return err;
    }
    StoreVar(var, made);
    return kMgErrNone;
}

// 0 when the folder of a datalog file's path exists, 7 otherwise (a
// relative path names no folder).
MgErr DatalogFolderExists(Path p) {
    if (!FIsAPathOfType(p, kPathAbsolute) && !FIsAPathOfType(p, kPathUNC)) return kMgErrNotFound;
    Path folder = FEmptyPath(nullptr);
    if (!folder) return kMgErrMemFull;
    MgErr err = FDirName(p, folder);
    if (!err && FExists(folder) != 2) err = kMgErrNotFound;
    FDestroyPath(&folder);
    return err == kMgErrMemFull ? err : err ? kMgErrNotFound : kMgErrNone;
}

// A names value from a list of VIs, skipping proxy callers.
MgErr VINamesTo(GnrcListHandle list, void* var) {
    ClearNamesVar(var);
    std::vector<LStrHandle> names;
    const int32 n = VIListCount(list);
    for (int32 i = 0; i < n; ++i) {
        VIRec* v = VIListAt(list, i);
        if (!v || v->viType == kVITypeProxyCaller) continue;
        LStrHandle s = nullptr;
        if (CopyPStrToDSLStr(NameOf(v), &s) != kMgErrNone) {
            for (LStrHandle h : names)
                DSDisposeHandle(reinterpret_cast<UHandle>(h));
            return kMgErrMemFull;
        }
        names.push_back(s);
    }
    const MgErr err = SetCountedVar(var, names.data(), int32(names.size()), 4);
    if (err)
        for (LStrHandle h : names)
            DSDisposeHandle(reinterpret_cast<UHandle>(h));
    return err;
}

// The data spaces of a VI with the handles their data holds (walked by the
// data space's type, the first descriptor of its type map).
int32 DataSpaceBytes(const VIRec* vi) {
    int32 total = 0;
    QXCloneLock clones; // the chain, as the VI Server's clones come and go
    for (UHandle ds = vi->mainDS; ds && *ds;) {
        // Data spaces are aligned blocks: their size is the block's, not a handle's.
        const int32 size = AlignedDSPtrSize(ds);
        total += size > 0 ? size : 0;
        const QXDataSpaceHeader* h = DSHeader(ds);
        auto tm = h ? reinterpret_cast<UHandle>(uintptr_t(h->typeMap)) : nullptr;
        int32 handles = 0, bytes = 0;
        if (size > 0 && tm && *tm && DataHandlesSize(*ds, size, TDAt(*tm), 0, &handles, &bytes) == kMgErrNone)
            total += bytes;
        ds = h ? reinterpret_cast<UHandle>(uintptr_t(h->nextClone)) : nullptr;
        if (ds == vi->mainDS) break;
    }
    return total;
}

// The size of a VI's code. Bound code is a block of executable memory (its
// resource's size), unbound code the loader's copy in an AZ handle; proxy
// callers and callees run code that is not theirs and count none.
int32 CodeSizeOf(const VIRec* vi) {
    UHandle code = vi->codeHandle;
    if (!code || vi->viType == kVITypeProxyCaller || vi->viType == kVITypeProxyCallee) return 0;
    if (IsCodeBlock(code)) return CodeBlockSize(code);
    return AZCheckHandle(code) == kMgErrNone ? AZGetHandleSize(code) : 0;
}

// The documentation of a VI (description, help tag and path) is read from
// its file on first use; a VI that has no file keeps what it has.
void ReadDocs(VIRec* vi) {
    if (!vi->iconRead && (vi->resFile || (vi->path && FIsAPath(vi->path)))) LoadVIDocResources(vi, 0);
}

// ---- Closing the panel (534 false) ----

// The panel of the VI closes: remote-panel clients first, then the purge.
// A panel marked open asks for its deferred close (internal message 46 with
// the main data space and its serial); otherwise the purge of the VIs no
// longer in use is scheduled.
void ClosePanel(VIRef* ref) {
    VIRec* vi = ref->vi;
    const ConnPanelSeams& panels = gConnPanelSeams.Now();
    if (panels.hasRemoteObservers(vi)) WPostProcEvent(panels.tellPanelClosed, 0, 0, ref->cookie, 0, 0, 0);
    if (!HasPanel(vi)) return;
    QXDataSpaceHeader* ds = vi->mainDS ? DSHeader(vi->mainDS) : nullptr;
    if (ds && DSB(ds)->panelActive2) {
        const MgErr err =
            PostInternalAppEvent(kWAppWindow, kAppSubKindDeferredClose, int32(uintptr_t(vi)), 0,
                                 int32(uintptr_t(*vi->mainDS)), int32(DSA(ds)->generation), 0, 0, kWKeyOuter, 1);
        if (!err) return;
    }
    PostPurgeUnusedVIs();
}

} // namespace

uInt32 viprop::ClassPropFlags(int32 classId, int32 id, const int32* path) {
    const QXPropRecord* r = GetClassPropertyRecord(classId, id, path);
    return r && r->visibility >= 0 ? r->flags : 0;
}

// ---- Value forms ----

MgErr VIPropSetLStr(void* var, const void* bytes, int32 n) {
    LStrHandle h = VIPropLoad<LStrHandle>(var);
    MgErr err = DSSetHandleSizeOrNew(reinterpret_cast<UHandle*>(&h), int32(sizeof(int32)) + n);
    if (err) return err;
    (*h)->cnt = n;
    if (n) std::memcpy((*h)->str, bytes, size_t(n));
    VIPropStore(var, h);
    return kMgErrNone;
}

VIPropForm VIPropValueForm(int32 id) {
    uInt16 b16 = 0;
    int32 g = 0;
    uInt32 b32 = 0;
    if (IsWindowFlagProp(id, &b16) || IsToolbarProp(id, &b16) || IsStyleProp(id, &b16) || IsWordBitProp(id, &g, &b32) ||
        IsReadBitProp(id, &g, &b32))
        return VIPropForm::kBool;
    if (InList(id,
               {kVIPropPanelOpen, kVIPropFrontmost, kVIPropEditModeOnOpen, kVIPropCustomTitle, kVIPropKeepsReference}))
        return VIPropForm::kBool;
    if (InList(id, {kVIPropReservation, kVIPropPriority, kVIPropModifications, kVIPropPanelModifications,
                    kVIPropCodeSize, kVIPropDataSize, kVIPropPanelSize, kVIProp543, kVIPropDataSpace,
                    kVIPropConPaneType, kVIPropRefnum, kVIPropExecState, kVIPropPreferredExecSystem, kVIPropVIType,
                    kVIPropCustomControlKind, kVIPropFlagGroups13And14, kVIPropConPaneChecksum, kVIPropIgnored}))
        return VIPropForm::kInt32;
    if (InList(id, {kVIPropName, kVIPropDescription, kVIPropHelpTag, kVIPropTitle})) return VIPropForm::kString;
    if (InList(id, {kVIPropPath, kVIPropHelpPath, kVIPropAutoLogPath, kVIPropRunTimeMenuPath}))
        return VIPropForm::kPath;
    if (InList(id, {kVIPropCallers, kVIPropCallees})) return VIPropForm::kNames;
    if (InList(id, {kVIPropConPaneTD, kVIPropSignature})) return VIPropForm::kBytes;
    if (id == kVIPropConPaneData) return VIPropForm::kHandle;
    return VIPropForm::kNone;
}

void VIPropResetValue(VIPropForm form, void* data) {
    if (!data) return;
    switch (form) {
    case VIPropForm::kBool:
        WriteBool(data, false);
        break;
    case VIPropForm::kInt32:
        WriteI32(data, 0);
        break;
    case VIPropForm::kString:
    case VIPropForm::kBytes:
        if (UHandle h = LoadVar<UHandle>(data); h && *h && DSGetHandleSize(h) >= 4) {
            const int32 zero = 0;
            std::memcpy(*h, &zero, 4);
        }
        break;
    case VIPropForm::kPath:
        if (Path p = LoadVar<Path>(data)) FEmptyPath(p);
        break;
    case VIPropForm::kNames:
        ClearNamesVar(data);
        break;
    case VIPropForm::kHandle:
        DisposeConPaneData(LoadVar<UHandle>(data));
        StoreVar<UHandle>(data, nullptr);
        break;
    case VIPropForm::kNone:
        break;
    }
}

// ---- Flag groups ----

uInt32 GetVIFlagGroup(const VIRec* vi, int32 group) {
    switch (group) {
    case kVIGroupWindow:
        return QXFlagWord(&vi->windowFlags);
    case kVIGroupToolbar:
        return QXFlagWord(&vi->kindFlags);
    case kVIGroupExec:
        return QXFlagWord(&vi->execFlags);
    case kVIGroupFlagsA:
        return QXFlagWord(&vi->viFlags);
    case kVIGroupFlagsB:
        return QXFlagsBReported(vi);
    case kVIGroupStyle:
        return QXFlagWord(&vi->styleWord);
    default:
        return 0;
    }
}

// ---- Values of the plain gets ----

int32 viprop::ExecStateValue(VIRef* ref, const VIRec* vi) {
    const uInt32 st = QXEState(vi);
    if (st == kVIStateBad) return 0;
    if (st == kVIStateIdle) return 1;
    if (st == kVIStateRunning) return 2;
    return VIRefRunActive(ref) ? 2 : 3;
}

int32 viprop::VITypeValue(const VIRec* vi) {
    if (const int32 v = VITypeValueOf(vi->viType, (QXFlagsB(vi) & kVIFlag2Excluded) != 0)) return v;
    DWarn("invalid vi type");
    return 0;
}

// ---- Gets of the slots ----

namespace {

// Bit properties: window flags (508 reads inverted), toolbar bits (set
// when hidden), style bits (all of the slot's bits) and bits of the flag
// words.
MgErr GetWindowBit(VIRef*, VIRec* vi, const VIPropSlot& s, int32 id, void* data) {
    const bool on = (QXFlagWord(&vi->windowFlags) & s.form.bits) == s.form.bits;
    WriteBool(data, id == kVIPropWindowFlag80 ? !on : on);
    return kMgErrNone;
}

MgErr GetToolbarBit(VIRef*, VIRec* vi, const VIPropSlot& s, int32, void* data) {
    WriteBool(data, (QXFlagWord(&vi->kindFlags) & s.form.bits) == 0);
    return kMgErrNone;
}

MgErr GetStyleBits(VIRef*, VIRec* vi, const VIPropSlot& s, int32, void* data) {
    WriteBool(data, (QXFlagWord(&vi->styleWord) & s.form.bits) == s.form.bits);
    return kMgErrNone;
}

template <int32 kGroup> MgErr GetWordBit(VIRef*, VIRec* vi, const VIPropSlot& s, int32, void* data) {
    WriteBool(data, (GetVIFlagGroup(vi, kGroup) & s.form.bits) != 0);
    return kMgErrNone;
}

MgErr GetReservation(VIRef* ref, VIRec*, const VIPropSlot&, int32, void* data) {
    WriteI32(data, ref->reservation);
    return kMgErrNone;
}

MgErr GetPriority(VIRef*, VIRec* vi, const VIPropSlot&, int32, void* data) {
    WriteI32(data, PriorityValue(vi));
    return kMgErrNone;
}

MgErr GetRefnum(VIRef* ref, VIRec*, const VIPropSlot&, int32, void* data) {
    WriteI32(data, ref->cookie);
    return kMgErrNone;
}

MgErr GetExecState(VIRef* ref, VIRec* vi, const VIPropSlot&, int32, void* data) {
    WriteI32(data, ExecStateValue(ref, vi));
    return kMgErrNone;
}

MgErr GetVIType(VIRef*, VIRec* vi, const VIPropSlot&, int32, void* data) {
    WriteI32(data, VITypeValue(vi));
    return kMgErrNone;
}

} // namespace

// ---- Sets ----

MgErr ThisApp_SetAttribute(VIRef* ref, int32 id, void* data, uInt32* resultFlags) {
    if (!ref || !ref->vi || !data) return kMgErrArg;
    VIRec* vi = ref->vi;
    uInt32 rf = 0;
    uInt16 b16 = 0;
    int32 group = 0;
    uInt32 b32 = 0;
    MgErr err = kMgErrNone;
    if (SetNotAProperty(id)) {
        DPrintf("ThisApp_SetAttribute: bad selector: %ld", long(id));
        return kVIPropErrNotAProperty;
    }
    if (SetReadOnly(id)) return kVIPropErrReadOnly;
    if (IsWindowFlagProp(id, &b16)) {
        bool on = ReadBool(data);
        if (id == kVIPropWindowFlag80) on = !on;
        ChangeFlagGroup(vi, kVIGroupWindow, on ? 0 : b16, on ? b16 : 0);
        rf |= kVIPropChangedWindow | (id == kVIPropWindowFlag100 ? kVIPropChangedToolbar : 0);
    } else if (IsToolbarProp(id, &b16)) {
        if (!(vi->viFlags & kVIFlagSubroutinePriority)) {
            const bool on = !ReadBool(data);
            ChangeFlagGroup(vi, kVIGroupToolbar, on ? 0 : b16, on ? b16 : 0);
            rf |= kVIPropChangedToolbar;
        }
    } else if (IsStyleProp(id, &b16)) {
        if (ReadBool(data)) {
            // Dialog (0x1) and floating (0x2) styles exclude each other.
            ChangeFlagGroup(vi, kVIGroupStyle, b16 == 0x1 ? 0x2 : b16 == 0x2 ? 0x1 : 0, b16);
        } else {
            ChangeFlagGroup(vi, kVIGroupStyle, b16, 0);
        }
        rf |= kVIPropChangedWindow;
    } else if (IsWordBitProp(id, &group, &b32)) {
        const bool on = ReadBool(data);
        ChangeFlagGroup(vi, group, on ? 0 : b32, on ? b32 : 0);
    } else {
        switch (id) {
        case kVIPropReservation:
            err = SetVIRefReservation(ref, ReadI32(data));
            break;
        case kVIPropHelpTag: {
            ReadDocs(vi);
            LStrHandle s = LoadVar<LStrHandle>(data);
            const int32 n = s && *s ? (*s)->cnt : 0;
            err = n ? SetLStrVar(&vi->helpTag, (*s)->str, n) : kMgErrNone;
            if (!n && vi->helpTag) (*vi->helpTag)->cnt = 0;
            break;
        }
        case kVIPropHelpPath: {
            ReadDocs(vi);
            Path p = LoadVar<Path>(data);
            if (!p || !FIsAPath(p) || FIsEmptyPath(p)) {
                FDestroyPath(&vi->helpPath);
            } else {
                // A relative path into a special folder is kept in its absolute form.
                Path abs = nullptr;
                err = CopyPathTo(p, &abs);
                if (!err) err = AbsolutizeSpecialPath(abs);
                if (!err && (!vi->helpPath || FPathCmp(vi->helpPath, abs) != 0)) err = CopyPathTo(abs, &vi->helpPath);
                FDestroyPath(&abs);
            }
            break;
        }
        case kVIPropPanelOpen:
            if (ReadBool(data))
                err = kMgErrArg; // panels cannot be shown on this target
            else
                ClosePanel(ref);
            break;
        case kVIPropFrontmost:
            break; // no windows to bring to the front
        case kVIPropAutoLogPath: {
            // The datalog file's folder must exist; an empty path or
            // not-a-path clears the setting. This target keeps no datalog
            // file open, so none needs closing first.
            Path p = LoadVar<Path>(data);
            if (p && FIsAPath(p) && !FIsEmptyPath(p)) err = DatalogFolderExists(p);
            if (err) {
                DPrintf("Error %ld in CheckDatalogPath.", long(err));
                break;
            }
            err = WithProps(vi, true,
                            [&](VIProps* props) { return props ? StorePath(&props->autoLogPath, p) : kMgErrMemFull; });
            break;
        }
        case kVIPropTitle: {
            LStrHandle s = LoadVar<LStrHandle>(data);
            uChar title[256];
            const int32 n = s && *s ? ((*s)->cnt > 255 ? 255 : (*s)->cnt) : 0;
            title[0] = uChar(n);
            if (n) std::memcpy(title + 1, (*s)->str, size_t(n));
            int32 changed = 0;
            err = SetVITitle(vi, title, &changed, true);
            if (changed) rf |= kVIPropChangedWindow;
            break;
        }
        case kVIPropCustomTitle: {
            int32 changed = 0;
            if (ReadBool(data)) {
                if (!vi->title) err = SetVITitle(vi, NameOf(vi), &changed, true);
            } else {
                err = SetVITitle(vi, nullptr, &changed, true);
            }
            if (changed) rf |= kVIPropChangedWindow;
            break;
        }
        case kVIPropEditModeOnOpen: {
            const bool on = ReadBool(data);
            err = WithProps(vi, true, [&](VIProps* p) {
                if (!p) return kMgErrMemFull;
                p->panelWord = on ? (p->panelWord & ~0x800000u) : (p->panelWord | 0x800000u);
                return kMgErrNone;
            });
            break;
        }
        case kVIPropRunTimeMenuPath:
            err = RTMenuSetPath(&vi->rtMenu, LoadVar<Path>(data));
            break;
        case kVIPropKeepsReference: {
            const int32 kept = WithProps(vi, false, [](VIProps* p) { return p ? p->keptRef : 0; });
            if (ReadBool(data) && !kept) {
                VIRef* made = nullptr;
                err = NewVIRef(vi, &made);
                if (!err) WithProps(vi, true, [&](VIProps* p) { return p ? (p->keptRef = made->cookie) : 0; });
            } else if (!ReadBool(data) && kept) {
                WithProps(vi, false, [](VIProps* p) { return p ? (p->keptRef = 0) : 0; });
                if (VIRef* r = ResolveVIRef(kept)) err = ThisApp_DestroyVIRef(r);
            }
            break;
        }
        case kVIPropIgnored:
            break;
        case kVIPropFlagGroups13And14: {
            const uInt32 v = uInt32(ReadI32(data));
            WithProps(vi, true, [&](VIProps* p) {
                if (p) p->flagGroup13 = uInt16(v >> 16), p->flagGroup14 = uInt16(v);
                return 0;
            });
            break;
        }
        default:
            err = kVIRefErrUnsupported;
            break;
        }
    }
    if (resultFlags) *resultFlags |= rf;
    return err;
}

// ---- Gets ----

namespace {

// The gets of the properties without a slot of their own, and of ids that
// are no VI property.
MgErr GetOther(VIRef* ref, VIRec* vi, int32 id, void* data) {
    if (id == kVIPropDescription || id == kVIPropHelpTag || id == kVIPropHelpPath) ReadDocs(vi);
    switch (id) {
    case kVIPropName:
        return SetLStrVarP(data, NameOf(vi));
    case kVIPropPath:
        return CopyPathTo(vi->path, data);
    case kVIPropDescription: {
        const LStrHandle d = vi->description;
        return d && *d ? SetLStrVar(data, (*d)->str, (*d)->cnt) : SetLStrVar(data, nullptr, 0);
    }
    case kVIPropHelpTag: {
        const LStrHandle d = vi->helpTag;
        return d && *d ? SetLStrVar(data, (*d)->str, (*d)->cnt) : SetLStrVar(data, nullptr, 0);
    }
    case kVIPropHelpPath:
        return CopyPathTo(vi->helpPath, data);
    case kVIPropPreferredExecSystem: {
        const int32 es = int32(vi->execSystem);
        int32 v = 0;
        if (!(vi->viFlags & kVIFlagSubroutinePriority)) {
            if (es >= 0 && es <= 5)
                v = es + 1;
            else if (es == -1)
                v = 7;
        }
        WriteI32(data, v);
        return kMgErrNone;
    }
    case kVIPropPanelOpen:
    case kVIPropFrontmost:
        WriteBool(data, false);
        return kMgErrNone; // panels are never open here
    case kVIPropModifications:
    case kVIPropPanelModifications:
    case kVIProp543:
        WriteI32(data, 0);
        return kMgErrNone;
    case kVIPropCodeSize:
        WriteI32(data, CodeSizeOf(vi));
        return kMgErrNone;
    case kVIPropDataSize:
        WriteI32(data, DataSpaceBytes(vi));
        return kMgErrNone;
    case kVIPropPanelSize:
        WriteI32(data, vi->fpHeap ? DSGetHandleSize(vi->fpHeap) : 0);
        return kMgErrNone;
    case kVIPropCallers:
    case kVIPropCallees: {
        // The linker changes the lists meanwhile: read, and the names
        // copied, under the VI list's hold.
        QXVIListHold hold;
        return VINamesTo(id == kVIPropCallers ? vi->callers : vi->subVIs, data);
    }
    case kVIPropDataSpace:
        WriteI32(data, int32(uintptr_t(VIRefDataSpace(ref))));
        return kMgErrNone;
    case kVIPropConPaneType:
        WriteI32(data, int32(uintptr_t(PaneOf(vi))));
        return kMgErrNone;
    case kVIPropAutoLogPath:
        return WithProps(vi, false,
                         [&](VIProps* p) { return LoadPath(p ? p->autoLogPath : std::vector<uChar>{}, data); });
    case kVIPropRunTimeMenuPath: {
        // A copy taken under the menu's lock: a set on another thread may
        // replace the path meanwhile.
        Path menuPath = nullptr;
        MgErr err = RTMenuCopyPath(&vi->rtMenu, &menuPath);
        if (!err) err = CopyPathTo(menuPath, data);
        FDestroyPath(&menuPath);
        return err;
    }
    case kVIPropTitle:
        return SetLStrVarP(data, vi->title && *vi->title ? *vi->title : NameOf(vi));
    case kVIPropCustomTitle:
        WriteBool(data, vi->title != nullptr);
        return kMgErrNone;
    case kVIPropEditModeOnOpen: {
        const uInt32 w = WithProps(vi, false, [](VIProps* p) { return p ? p->panelWord : 0u; });
        WriteBool(data, (w & 0x800000) == 0);
        return kMgErrNone;
    }
    case kVIPropIgnored:
        return kMgErrNone;
    case kVIPropConPaneData: {
        UHandle rec = nullptr;
        const MgErr err = GetConPaneData(vi, &rec);
        if (err) return err;
        DisposeConPaneData(LoadVar<UHandle>(data));
        StoreVar(data, rec);
        return kMgErrNone;
    }
    case kVIPropConPaneTD: {
        const TD* fn = PaneOf(vi);
        return fn ? SetCountedVar(data, fn->hdr, TDSize(fn), 1) : SetCountedVar(data, nullptr, 0, 1);
    }
    case kVIPropSignature:
        return SetCountedVar(data, vi->id, 16, 1);
    case kVIPropLinkInfo: {
        std::vector<uChar> block;
        const MgErr err = VILinkInfoBlock(vi, &block);
        return err ? err : SetCountedVar(data, block.data(), int32(block.size()), 1);
    }
    case kVIPropKeepsReference:
        WriteBool(data, WithProps(vi, false, [](VIProps* p) { return p ? p->keptRef : 0; }) != 0);
        return kMgErrNone;
    case kVIPropCustomControlKind: {
        int32 v = 0;
        if (vi->viType == kVITypeCustomControl) v = (vi->viFlags & 0x200000) ? 3 : (vi->viFlags & 0x100000) ? 2 : 1;
        WriteI32(data, v);
        return kMgErrNone;
    }
    case kVIPropFlagGroups13And14: {
        const uInt32 v =
            WithProps(vi, false, [](VIProps* p) { return p ? (uInt32(p->flagGroup13) << 16) | p->flagGroup14 : 0u; });
        WriteI32(data, int32(v));
        return kMgErrNone;
    }
    case kVIPropConPaneChecksum: {
        uInt32 crc = 0;
        const MgErr err = ConPaneChecksum(vi, &crc);
        if (!err) WriteI32(data, int32(crc));
        return err;
    }
    default:
        break;
    }
    DPrintf("ThisApp_GetAttribute: bad selector: %ld", long(id));
    return kVIPropErrNotAProperty;
}

MgErr GetOtherSlot(VIRef* ref, VIRec* vi, const VIPropSlot&, int32 id, void* data) {
    return GetOther(ref, vi, id, data);
}

MgErr GetUnsupported(VIRef*, VIRec*, const VIPropSlot&, int32 id, void*) {
    DPrintf("ThisApp_GetAttribute: unsupported selector: %ld", long(id));
    return kVIRefErrUnsupported;
}

// The get of an id.
VIPropSlot SlotFor(int32 id) {
    const GetFormEntry f = GetFormOf(id);
    VIPropSlot s{ClassPropFlags(kQXClassVI, id, nullptr), f, &GetOtherSlot};
    switch (f.form) {
    case GetForm::kUnsupported:
        s.get = &GetUnsupported;
        break;
    case GetForm::kWindowBit:
        s.get = &GetWindowBit;
        break;
    case GetForm::kToolbarBit:
        s.get = &GetToolbarBit;
        break;
    case GetForm::kStyleBits:
        s.get = &GetStyleBits;
        break;
    case GetForm::kWordBit:
        if (f.group == kVIGroupExec)
            s.get = &GetWordBit<kVIGroupExec>;
        else if (f.group == kVIGroupFlagsA)
            s.get = &GetWordBit<kVIGroupFlagsA>;
        else if (f.group == kVIGroupFlagsB)
            s.get = &GetWordBit<kVIGroupFlagsB>; // any other group: answered as any other id
        break;
    case GetForm::kOther:
        if (id == kVIPropReservation)
            s.get = &GetReservation;
        else if (id == kVIPropPriority)
            s.get = &GetPriority;
        else if (id == kVIPropRefnum)
            s.get = &GetRefnum;
        else if (id == kVIPropExecState)
            s.get = &GetExecState;
        else if (id == kVIPropVIType)
            s.get = &GetVIType;
        break;
    }
    return s;
}

// The plain get of an id, answering as its slot's get does; the gets that
// may fail or change anything (unsupported ids, every other get) have none.
PlainGetOp PlainGetFor(int32 id, const VIPropSlot& s) {
    const uInt32 bits = s.form.bits;
    const uInt32 flags = s.memberFlags;
    if (s.get == &GetWindowBit) return {flags, bits, bits, kVIGroupWindow, id == kVIPropWindowFlag80};
    if (s.get == &GetToolbarBit) return {flags, bits, 0, kVIGroupToolbar, false};
    if (s.get == &GetStyleBits) return {flags, bits, bits, kVIGroupStyle, false};
    if (s.get == &GetWordBit<kVIGroupExec>) return {flags, bits, 0, kVIGroupExec, true};
    if (s.get == &GetWordBit<kVIGroupFlagsA>) return {flags, bits, 0, kVIGroupFlagsA, true};
    if (s.get == &GetWordBit<kVIGroupFlagsB>) return {flags, bits, 0, kVIGroupFlagsB, true};
    if (s.get == &GetReservation) return {flags, 0, 0, kPlainReservation, false};
    if (s.get == &GetRefnum) return {flags, 0, 0, kPlainRefnum, false};
    if (s.get == &GetPriority) return {flags, 0, 0, kPlainPriority, false};
    if (s.get == &GetExecState) return {flags, 0, 0, kPlainExecState, false};
    if (s.get == &GetVIType) return {flags, 0, 0, kPlainVIType, false};
    return {~0u, 0, 0, 0, false};
}

} // namespace

std::atomic<const VIPropSlots*> viprop::gVIPropSlots{nullptr};

viprop::VIPropSlots::VIPropSlots() {
    for (int32 id = kFirstVIProp; id <= kLastVIProp; ++id) {
        const size_t k = size_t(id - kFirstVIProp);
        slots[k] = SlotFor(id);
        plain[k] = PlainGetFor(id, slots[k]);
    }
}

const VIPropSlots* viprop::BuildVIPropSlotTable() {
    static const VIPropSlots table;
    gVIPropSlots.store(&table, std::memory_order_release);
    return &table;
}

MgErr ThisApp_GetAttribute(VIRef* ref, int32 id, void* data) {
    if (!ref || !ref->vi || !data) return kMgErrArg;
    if (!IsVIPropId(id)) return GetOther(ref, ref->vi, id, data);
    const VIPropSlot& s = VIPropSlotOf(id);
    return s.get(ref, ref->vi, s, id, data);
}

// ---- Installation ----

namespace {
std::atomic<bool> gVIMembersOn{false};
} // namespace

MgErr VIMembersInstall(bool on) {
    if (on) {
        gVIMembersOn.store(true, std::memory_order_release);
        gVIServerMembersTurn.fetch_add(1, std::memory_order_acq_rel);
        return kMgErrNone;
    }
    // The references kept for VIs go when the engine exits. The VIs are
    // taken under the list's hold; their records (found by the VI's address,
    // the VI is not read) and references after it, since the VI Server's
    // lock is not taken under the hold.
    std::vector<VIRec*> vis;
    {
        QXVIListHold hold;
        int32 bound = 0;
        for (VIRec* vi = VIListHead(); vi && bound < (1 << 20); vi = vi->nextVI, ++bound)
            vis.push_back(vi);
    }
    for (VIRec* vi : vis) {
        const int32 kept = WithProps(vi, false, [](VIProps* p) {
            const int32 r = p ? p->keptRef : 0;
            if (p) p->keptRef = 0;
            return r;
        });
        if (VIRef* r = kept ? ResolveVIRef(kept) : nullptr) ThisApp_DestroyVIRef(r);
    }
    // The VI members answer as absent again; the application members stay.
    gVIMembersOn.store(false, std::memory_order_release);
    gVIServerMembersTurn.fetch_add(1, std::memory_order_acq_rel);
    return kMgErrNone;
}

bool VIMembersInstalled() {
    return gVIMembersOn.load(std::memory_order_acquire);
}
