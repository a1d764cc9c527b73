// VI properties of ThisApp: the attribute vector of a VI reference, the
// property sets and gets of the VI class, the VI flag groups, the
// connector-pane record and checksum, controls by name and the front-panel
// attachment of a reference.
//
// Calls: the VI Server's references (vref.h, its per-VI state under the list
// lock), the object-class table for member flags, the typed-data services
// (descriptors, copies, defaults, handle sizes), the DCO table of a data
// space for controls, the execution system's flag groups and modification
// trace, the path and file managers (special folders, datalog folders), and
// the seam table for panel attachment and purging.
//
// Locking: runs on the requester's thread. The list lock of the VI Server is
// taken alone, only around reads and writes of the per-VI state; no lock is
// held across a set or get handler.
//
// Rules kept by the vector (cited where asserted):
//   1. one admission check for the whole vector, at its first entry;
//   2. the first failure is the one reported, with its 1-based index;
//   3. a failed or skipped get leaves the default of its value form;
//   4. whatever the vector changed around the calls (flag word B 0x800, the
//      lock bit, the current reference, a reservation) is restored.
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

namespace {

// ---- Small helpers ----

constexpr bool InList(int32 id, std::initializer_list<int32> ids) {
    for (int32 v : ids)
        if (v == id) return true;
    return false;
}

constexpr bool InRange(int32 id, int32 lo, int32 hi) {
    return id >= lo && id <= hi;
}

bool ReadBool(const void* data) {
    uChar b = 0;
    std::memcpy(&b, data, 1);
    return b != 0;
}

void WriteBool(void* data, bool v) {
    const uChar b = v ? 1 : 0;
    std::memcpy(data, &b, 1);
}

int32 ReadI32(const void* data) {
    int32 v = 0;
    std::memcpy(&v, data, 4);
    return v;
}

void WriteI32(void* data, int32 v) {
    std::memcpy(data, &v, 4);
}

template <typename T> T LoadVar(const void* var) {
    return VIPropLoad<T>(var);
}

template <typename T> void StoreVar(void* var, T v) {
    VIPropStore(var, v);
}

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
constexpr FlagBit16 kWindowBits[] = {{508, 0x80}, {509, 0x100}, {510, 0x40}, {511, 0x20},
                                     {512, 0x3},  {513, 0x10},  {514, 0x8},  {575, 0x400}};
constexpr FlagBit16 kStyleBits[] = {{520, 0x1},  {581, 0x2},  {505, 0x4}, {506, 0x8},
                                    {584, 0x10}, {583, 0x20}, {507, 0x30}};
// Bit properties of whole words: group and bit.
constexpr FlagBit32 kWordBits[] = {{522, 3, 0x8000}, {523, 3, 0x40},        {550, 2, 0x20},
                                   {551, 2, 0x8000}, {577, 4, 0x10000000},  {582, 4, 0x4000000},
                                   {600, 4, 0x2},    {611, 4, 0x80000000u}, {612, 4, 0x4}};

constexpr bool IsWindowFlagProp(int32 id, uInt16* bit) {
    for (const FlagBit16& e : kWindowBits)
        if (e.id == id) return *bit = e.bit, true;
    return false;
}

constexpr bool IsToolbarProp(int32 id, uInt16* bit) {
    switch (id) {
    case 515:
        return *bit = 0x1, true;
    case 516:
        return *bit = 0x20, true;
    case 517:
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
    case 518:
        return *group = 2, *bit = 0x200, true;
    case 521:
        return *group = 3, *bit = 0x400, true;
    case 524:
        return *group = 3, *bit = 0x4000, true;
    case 525:
        return *group = 3, *bit = 0x20, true;
    case 555:
        return *group = 3, *bit = 0x1000, true;
    default:
        return false;
    }
}

constexpr bool GetUnsupported(int32 id) {
    return InList(id, {503, 536, 548, 552, 556, 563, 564, 578, 579, 601, 608, 610}) || InRange(id, 566, 568) ||
           InRange(id, 570, 574) || InRange(id, 585, 590) || InRange(id, 592, 596);
}

// How a get answers a property id, told by one look-up in a table made at
// compile time from the lists above (tested in the order the get tests them).
enum class GetForm : uInt8 { kOther, kUnsupported, kWindowBit, kToolbarBit, kStyleBits, kWordBit };
struct GetFormEntry {
    GetForm form;
    int32 group;
    uInt32 bits;
};
constexpr int32 kFirstVIProp = 500;
constexpr int32 kLastVIProp = 614;

constexpr GetFormEntry GetFormOfId(int32 id) {
    uInt16 b16 = 0;
    int32 group = 0;
    uInt32 b32 = 0;
    if (GetUnsupported(id)) return {GetForm::kUnsupported, 0, 0};
    if (IsWindowFlagProp(id, &b16)) return {GetForm::kWindowBit, 0, b16};
    if (IsToolbarProp(id, &b16)) return {GetForm::kToolbarBit, 1, b16};
    if (IsStyleProp(id, &b16)) return {GetForm::kStyleBits, 5, b16};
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

// How the vector answers one VI property id: the class's member flags for
// it and its get, resolved once for every id so that an entry costs one
// look-up and one call.
struct VIPropSlot;
using VIPropGet = MgErr (*)(VIRef* ref, VIRec* vi, const VIPropSlot& slot, int32 id, void* data);
struct VIPropSlot {
    uInt32 memberFlags;
    GetFormEntry form;
    VIPropGet get;
};

// What a plain get (one that only reads and cannot fail) reads: one of the
// VI's flag groups (0-5, GetVIFlagGroup), which a row of plain gets reads
// once, or an int32 value of the VI or its reference.
enum PlainSource : uInt8 {
    kPlainGroups = 6, // groups 0-5
    kPlainReservation = kPlainGroups,
    kPlainRefnum,
    kPlainPriority,
    kPlainExecState,
    kPlainVIType
};
// A plain get resolved for its id. A Boolean is on when
// ((group & bits) == expect) != flip. plainFlags: the member flags the get
// may skip the entry checks with; all bits for an id without a plain get
// (so that no admission mask of the vector passes it).
struct PlainGetOp {
    uInt32 plainFlags;
    uInt32 bits;
    uInt32 expect;
    uInt8 source;
    bool flip;
};

constexpr bool IsVIPropId(int32 id) {
    return id >= kFirstVIProp && id <= kLastVIProp;
}

// The slots and plain gets of the VI property ids, from kFirstVIProp on.
// Built on the first use; later uses read them without a call.
struct VIPropSlots {
    std::array<VIPropSlot, kLastVIProp - kFirstVIProp + 1> slots{};
    std::array<PlainGetOp, kLastVIProp - kFirstVIProp + 1> plain{};
    VIPropSlots();
};
const VIPropSlots* BuildVIPropSlotTable();
std::atomic<const VIPropSlots*> gVIPropSlots{nullptr};
inline const VIPropSlots* VIPropTables() {
    const VIPropSlots* t = gVIPropSlots.load(std::memory_order_acquire);
    return t ? t : BuildVIPropSlotTable();
}
inline const VIPropSlot& VIPropSlotOf(int32 id) {
    return VIPropTables()->slots[size_t(id - kFirstVIProp)];
}
inline const PlainGetOp* VIPropPlainGets() {
    return VIPropTables()->plain.data();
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

// ---- Connector pane ----

const TD* PaneOf(const VIRec* vi) {
    if (!vi || !vi->connPane || !*vi->connPane) return nullptr;
    const TD* td = TDAt(*vi->connPane);
    return TDCode(td) == functionCode ? td : nullptr;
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

bool HasPanel(const VIRec* vi) {
    return vi && vi->fpHeap;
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

// ---- The vector ----

uInt32 ClassPropFlags(int32 classId, int32 id, const int32* path) {
    const QXPropRecord* r = GetClassPropertyRecord(classId, id, path);
    return r && r->visibility >= 0 ? r->flags : 0;
}

// The VI class's own properties are looked up once (their slots): the
// class table is constant, so each answer stays what the class walk gives.
uInt32 EntryPropFlags(const QXAttrEntry& e, int32 classId, int32 id, const int32* path) {
    if (e.flags & kQXAttrOwnFlags) return e.propFlags;
    if (classId == kQXClassVI && !path && IsVIPropId(id)) return VIPropSlotOf(id).memberFlags;
    return ClassPropFlags(classId, id, path);
}

// The property id of an entry: the id itself, or the last id of a path of
// length one (a path into another class's members is not served here).
bool EntryId(const QXAttrEntry& e, int32* id) {
    if (!(e.flags & kQXAttrPath)) return *id = e.id, true;
    const auto* path = reinterpret_cast<const int32*>(uintptr_t(uInt32(e.id)));
    if (!path) return false;
    int32 n = 0;
    std::memcpy(&n, path, 4);
    if (n != 1) return false;
    std::memcpy(id, path + 1, 4);
    return true;
}

void ResetEntry(const QXAttrEntry& e) {
    if (!e.data || !(e.flags & kQXAttrOut)) return;
    if (e.td)
        ResetToDefaultData(static_cast<const TD*>(e.td), e.data);
    else {
        int32 id = 0;
        if (EntryId(e, &id)) VIPropResetValue(VIPropValueForm(id), e.data);
    }
}

} // namespace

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
    if (InList(id, {534, 535, 558, 561, 597})) return VIPropForm::kBool;
    if (InList(id, {504, 526, 537, 538, 540, 541, 542, 543, 546, 547, 554, 557, 559, 562, 598, 613, 614, 609}))
        return VIPropForm::kInt32;
    if (InList(id, {500, 502, 532, 553})) return VIPropForm::kString;
    if (InList(id, {501, 533, 549, 580})) return VIPropForm::kPath;
    if (InList(id, {544, 545})) return VIPropForm::kNames;
    if (InList(id, {569, 576})) return VIPropForm::kBytes;
    if (id == 565) return VIPropForm::kHandle;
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
    case 0:
        return QXFlagWord(&vi->windowFlags);
    case 1:
        return QXFlagWord(&vi->kindFlags);
    case 2:
        return QXFlagWord(&vi->execFlags);
    case 3:
        return QXFlagWord(&vi->viFlags);
    case 4:
        return QXFlagsBReported(vi);
    case 5:
        return QXFlagWord(&vi->styleWord);
    default:
        return 0;
    }
}

// ---- Connector pane ----

MgErr GetConPaneData(VIRec* vi, UHandle* out) {
    *out = nullptr;
    if (!vi) return kMgErrArg;
    if (QXFlagsB(vi) & kVIFlag2Excluded) {
        DWarn("PolyVI should not be loaded in AppLibs");
        return kMgErrGeneric;
    }
    const TD* fn = PaneOf(vi);
    const int32 n = fn ? TDGetU16(fn->hdr + 4) : 0;
    if (n <= 0) {
        DWarn("GetConPaneData: Zero or Negative Param Type Descriptor.");
        return kMgErrGeneric;
    }
    constexpr int32 kTermBytes = 10;
    UHandle rec = DSNewHClr(8 + kTermBytes * n);
    if (!rec) return kMgErrMemFull;
    const uInt16 pattern = TDGetU16(fn->hdr + 6);
    const int16 id = int16((pattern >> 3) + 4800);
    const int16 orient = int16(pattern & 3);
    std::memcpy(*rec, &id, 2);
    std::memcpy(*rec + 2, &orient, 2);
    std::memcpy(*rec + 4, &n, 4);
    const TD* t = TDNthElt(fn, 0);
    for (int32 i = 0; i < n; ++i, t = TDNextElt(t)) {
        uChar* e = *rec + 8 + kTermBytes * i;
        const int16 flags = int16(TDGetU16(fn->hdr + 8 + 2 * i));
        std::memcpy(e, &flags, 2);
        // The type keeps its names; the stored count is the size in 16-bit words.
        const int32 size = TDSize(t);
        LStrHandle type = reinterpret_cast<LStrHandle>(DSNewHandle(4 + size));
        LStrHandle name = nullptr;
        ConstPStr tn = TDName(t);
        const MgErr err = CopyPStrToDSLStr(tn ? tn : reinterpret_cast<ConstPStr>("\0"), &name);
        if (!type || err) {
            DSDisposeHandle(reinterpret_cast<UHandle>(type));
            DSDisposeHandle(reinterpret_cast<UHandle>(name));
            DisposeConPaneData(rec);
            return kMgErrMemFull;
        }
        (*type)->cnt = size / 2;
        std::memcpy((*type)->str, t->hdr, size_t(size));
        std::memcpy(e + 2, &type, 4);
        std::memcpy(e + 6, &name, 4);
    }
    *out = rec;
    return kMgErrNone;
}

void DisposeConPaneData(UHandle rec) {
    if (!rec || !*rec || DSGetHandleSize(rec) < 8) {
        DSDisposeHandle(rec);
        return;
    }
    int32 n = 0;
    std::memcpy(&n, *rec + 4, 4);
    const int32 room = (DSGetHandleSize(rec) - 8) / 10;
    for (int32 i = 0; i < n && i < room; ++i) {
        DSDisposeHandle(LoadVar<UHandle>(*rec + 8 + 10 * i + 2));
        DSDisposeHandle(LoadVar<UHandle>(*rec + 8 + 10 * i + 6));
    }
    DSDisposeHandle(rec);
}

uInt32 QXCrc32(const void* bytes, int32 n) {
    uInt32 crc = 0xFFFFFFFFu;
    const auto* p = static_cast<const uChar*>(bytes);
    for (int32 i = 0; i < n; ++i) {
        crc ^= p[i];
        for (int k = 0; k < 8; ++k)
            crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1u)));
    }
    return crc ^ 0xFFFFFFFFu;
}

MgErr ConPaneChecksum(VIRec* vi, uInt32* crc) {
    *crc = 0;
    const TD* fn = PaneOf(vi);
    if (!fn) return kMgErrArg;
    TD* copy = TDDup(fn);
    if (!copy) return kMgErrMemFull;
    MgErr err = TDStandardize(copy, 1);
    if (!err) *crc = QXCrc32(copy->hdr, TDSize(fn));
    DSDisposePtr(reinterpret_cast<UPtr>(copy));
    return err;
}

// ---- Link information ----

namespace {

void PutBE16(std::vector<uChar>* b, uInt32 v) {
    b->push_back(uChar(v >> 8));
    b->push_back(uChar(v));
}
void PutBE32(std::vector<uChar>* b, uInt32 v) {
    PutBE16(b, v >> 16);
    PutBE16(b, v);
}
// A link class: its four ASCII bytes in reading order.
void PutClass(std::vector<uChar>* b, uInt32 cls) {
    uChar c[4];
    std::memcpy(c, &cls, 4);
    b->insert(b->end(), c, c + 4);
}
// A short string, padded to an even size.
void PutLinkName(std::vector<uChar>* b, ConstPStr s) {
    b->insert(b->end(), s, s + 1 + s[0]);
    if ((1 + s[0]) & 1) b->push_back(0);
}
// A type descriptor as the block stores it: standard form with D = (size -
// 2) / 2 in its size word; a lone 0 word without one. t is native (16-bit
// size first), limit the bytes readable there.
MgErr PutLinkType(std::vector<uChar>* b, const uChar* t, int32 limit) {
    if (!t) {
        PutBE16(b, 0);
        return kMgErrNone;
    }
    uInt16 size = 0;
    if (limit >= 2) std::memcpy(&size, t, 2);
    if (size < 4 || (size & 1) || size > limit) return kMgErrCorrupt;
    std::vector<uChar> td(t, t + size);
    if (TDStandardizeMutate(reinterpret_cast<TD*>(td.data()), 1, 0, 0) != kMgErrNone) return kMgErrCorrupt;
    const uInt32 d = (uInt32(size) - 2) / 2;
    td[0] = uChar(d >> 8);
    td[1] = uChar(d);
    b->insert(b->end(), td.begin(), td.end());
    return kMgErrNone;
}
MgErr PutHeapType(std::vector<uChar>* b, int32 obj) {
    ObjHeapHandle heap = obj ? NameHeap() : nullptr;
    if (!heap) return PutLinkType(b, nullptr, 0);
    return PutLinkType(b, reinterpret_cast<const uChar*>(*heap) + obj, GetObjSize(heap, obj));
}

} // namespace

MgErr VILinkInfoBlock(VIRec* vi, std::vector<uChar>* out) {
    out->clear();
    LinkInfo* pub = vi && LinkerIsInitialized() ? VIPublicOf(vi) : nullptr;
    if (!pub) return kMgErrNone;
    std::vector<uChar>& b = *out;
    PutBE16(&b, 1);
    PutClass(&b, pub->cls);
    PutLinkName(&b, pub->name->text);
    MgErr err = PutHeapType(&b, pub->typeDesc);
    const int32 n = LinkRefCount(pub->refs);
    PutBE32(&b, uInt32(n));
    for (int32 i = 0; i < n && !err; ++i) {
        const LinkRef* r = LinkRefAt(pub->refs, i);
        PutBE16(&b, 2);
        PutClass(&b, r->cls);
        PutLinkName(&b, r->name->text);
        const int32 offsets = LinkRefOffsetCount(r);
        PutBE32(&b, uInt32(offsets));
        for (int32 k = 0; k < offsets; ++k)
            PutBE32(&b, uInt32(LinkRefOffsetAt(r, k)));
        err = PutHeapType(&b, r->typeDesc);
        const int32 flat = FFlattenPath(r->path, nullptr);
        const size_t at = b.size();
        b.resize(at + size_t(flat));
        FFlattenPath(r->path, b.data() + at);
        if (b.size() & 1) b.push_back(0);
        if (pub->cls != kLinkSubroutine) b.insert(b.end(), 12, 0);
    }
    PutBE16(&b, 3);
    PutBE16(&b, 0); // no further public
    if (err) out->clear();
    return err;
}

// ---- Controls by name ----

const TD* ControlTD(UHandle ds, int32 dcoIndex) {
    QXDataSpaceHeader* h = ds ? DSHeader(ds) : nullptr;
    const QXDCOEntry* e = h ? gConnPanelSeams.Now().dcoEntryAt(h, dcoIndex) : nullptr;
    const auto types = h ? reinterpret_cast<UHandle>(uintptr_t(h->typeMap)) : nullptr;
    if (!e || !types || !*types) return nullptr;
    const int32 size = DSGetHandleSize(types);
    if (e->tdOffset < 0 || e->tdOffset + 4 > size) return nullptr;
    const TD* td = TDAt(*types + e->tdOffset);
    return e->tdOffset + TDSize(td) <= size ? td : nullptr;
}

namespace {

// The panel's type, the data space's type map, is a cluster whose elements
// are the data space's values (named wrappers around it are looked through).
bool TypeMapIsCluster(UHandle types) {
    const int32 size = types && *types ? DSGetHandleSize(types) : 0;
    const uChar* b = size > 0 ? *types : nullptr;
    int32 at = 0;
    for (int32 depth = 0; b && depth < 16 && at + 4 <= size; ++depth) {
        const uInt8 code = b[at + 2];
        if (code == kTDCluster) return true;
        if (code != NamedTypeWrapper || at + 9 > size) return false;
        at += 8 + ((int32(b[at + 8]) + 2) & ~1); // past the int32 and the padded name
    }
    return false;
}

} // namespace

MgErr FindControlByName(UHandle ds, LStrHandle name, const TD* type, int32* dcoIndex, PStr errText, bool* isVariant) {
    *dcoIndex = -1;
    if (isVariant) *isVariant = false;
    const int32 len = name && *name ? (*name)->cnt : 0;
    auto say = [&](const char* tail) {
        if (!errText) return;
        const int32 room = 255;
        int32 k = 0;
        auto put = [&](uChar c) {
            if (k < room) errText[1 + k++] = c;
        };
        if (len) {
            put('"');
            for (int32 i = 0; i < len; ++i)
                put((*name)->str[i]);
            put('"');
        }
        for (const char* p = tail; *p; ++p)
            put(uChar(*p));
        errText[0] = uChar(k);
    };
    if (len <= 0) {
        say("no name provided");
        return kMgErrArg;
    }
    QXDataSpaceHeader* h = ds ? DSHeader(ds) : nullptr;
    const auto types = h ? reinterpret_cast<UHandle>(uintptr_t(h->typeMap)) : nullptr;
    if (types && !TypeMapIsCluster(types)) {
        DWarn("not a cluster type");
        if (errText) PStrCpy(errText, reinterpret_cast<ConstPStr>("\x12not a cluster type"));
        return kMgErrArg;
    }
    const int32 count = h ? gConnPanelSeams.Now().dcoCount(h) : 0;
    for (int32 i = 0; i < count; ++i) {
        const TD* td = ControlTD(ds, i);
        ConstPStr n = td ? TDName(td) : nullptr;
        if (!n || n[0] != len || std::memcmp(n + 1, (*name)->str, size_t(len)) != 0) continue;
        if (type && CompareTDCompatible(td, type) != 0) {
            say(" type descriptor does not match");
            return kMgErrArg;
        }
        if (isVariant) *isVariant = TDCode(td) == kTDVariant;
        *dcoIndex = i;
        return kMgErrNone;
    }
    say(" not found");
    return kMgErrArg;
}

// ---- Admission shared with the methods ----

MgErr VIMemberAdmitReservation(VIMemberScope* scope, uInt32 flags) {
    VIRef* ref = scope->ref;
    VIRec* vi = ref->vi;
    const bool locked = (vi->viFlags & kVIFlagALock) != 0;
    if (flags & kQXMemberNoReservation) {
        if ((flags & kQXMemberRefusedLocked) && locked) return kVIPropErrLocked;
        return kMgErrNone;
    }
    if (ref->reservation == kVIRefResCall) return kVIRefErrBusy;
    if (ref->reservation == kVIRefResNone) {
        if (locked) {
            if (!(flags & kQXMemberLiftsLock)) return kVIPropErrLocked;
            // Lifted by this call only when it was still set (another
            // thread's call may have lifted it meanwhile).
            scope->liftedLock = (QXFlagWordClear(&vi->viFlags, kVIFlagALock) & kVIFlagALock) != 0;
        }
        const MgErr err = SetVIRefReservation(ref, kVIRefResEdit);
        if (err) return err;
        scope->reserved = true;
    }
    return kMgErrNone;
}

namespace {

// What the VI's type admission and lock check are made of, as one word: its
// type in the low half, its exclusion bit (flag word B) and its lock bit
// (flag word A, moved up out of the type's half).
constexpr int32 kAdmissionLockShift = 4;
constexpr uInt32 kAdmissionLock = kVIFlagALock << kAdmissionLockShift;
static_assert(kVIFlag2Excluded > 0xFFFF && kAdmissionLock > 0xFFFF && (kVIFlag2Excluded & kAdmissionLock) == 0);
[[gnu::always_inline]] inline uInt32 AdmissionWord(const VIRec* vi) {
    // One part at a time into the word: two registers make it.
    uInt32 word = uInt32(uInt16(vi->viType));
    word |= QXFlagsB(vi) & kVIFlag2Excluded;
    word |= (QXFlagWord(&vi->viFlags) & kVIFlagALock) << kAdmissionLockShift;
    return word;
}

// The member flags a member must carry to be used on a VI of this
// admission word.
uInt32 TypeNeedOf(uInt32 admission) {
    const int16 type = int16(uInt16(admission));
    uInt32 need = 0;
    if (type == kVITypeCustomControl) need |= kQXMemberType6;
    if (type == kVITypeLinked4) need |= kQXMemberType4;
    if (admission & kVIFlag2Excluded) need |= kQXMemberExcludedVI;
    return need;
}

// The member flags a member must carry to be used on this VI as it is now.
uInt32 TypeNeed(const VIRec* vi) {
    return TypeNeedOf(uInt32(uInt16(vi->viType)) | (QXFlagsB(vi) & kVIFlag2Excluded));
}

} // namespace

MgErr VIMemberAdmitType(VIRef* ref, uInt32 flags) {
    const uInt32 need = TypeNeed(ref->vi);
    return (flags & need) == need ? kMgErrNone : kVIRefErrBadVIType;
}

MgErr VIMemberMarkChanged(VIRef* ref, uInt32 flags) {
    if (!(flags & kQXMemberChangesVI)) return kMgErrNone;
    // Panels are never loaded later on this target: a VI without one cannot change.
    if (!HasPanel(ref->vi)) return kVIRefErrNotSupported;
    QXFlagsBSet(ref->vi, kVIFlagBChanged);
    QXFlagWordSet(&ref->flags, kVIRefFlagChangedVI);
    return kMgErrNone;
}

namespace {

// The VI's current reference word, read and written in line as
// VICurrentRef and VISetCurrentRef do (acquire and release).
std::atomic_ref<int32> CurrentRefOf(VIRec* vi) {
    return std::atomic_ref<int32>(vi->curRef);
}

} // namespace

namespace {

// The scope's enter and leave, in line in the vector.
[[gnu::always_inline]] inline void EnterScope(VIMemberScope* scope, VIRef* ref, const char* who) {
    scope->ref = ref;
    scope->entered = true;
    VIRec* vi = ref->vi;
    // A read and a store, not an exchange: the value read only feeds the
    // report below, and a locked exchange costs as much as a few properties.
    const int32 cur = CurrentRefOf(vi).load(std::memory_order_acquire);
    CurrentRefOf(vi).store(ref->cookie, std::memory_order_release);
    if (cur) DPrintf("YIKES!!! %s: already has curRef set to 0x%08lx!!!", who, (unsigned long)uInt32(cur));
    if (!(QXFlagWord(&ref->flags) & kVIRefOptNoBusy)) scope->setB800 = QXTakeBusyMark(vi);
}

[[gnu::always_inline]] inline void LeaveScope(VIMemberScope* scope) {
    VIRef* ref = scope->ref;
    if (!ref) return;
    VIRec* vi = ref->vi;
    if (scope->setB800) QXGiveBusyMark(vi);
    if (scope->liftedLock) QXFlagWordSet(&vi->viFlags, kVIFlagALock);
    if (scope->entered) CurrentRefOf(vi).store(0, std::memory_order_release);
    if (scope->reserved) SetVIRefReservation(ref, kVIRefResNone);
    *scope = VIMemberScope{};
}

} // namespace

void VIMemberEnter(VIMemberScope* scope, VIRef* ref, const char* who) {
    EnterScope(scope, ref, who);
}

void VIMemberLeave(VIMemberScope* scope) {
    LeaveScope(scope);
}

// ---- The vector ----

namespace {

// Bit properties: window flags (508 reads inverted), toolbar bits (set
// when hidden), style bits (all of the slot's bits) and bits of the flag
// words.
MgErr GetWindowBit(VIRef*, VIRec* vi, const VIPropSlot& s, int32 id, void* data) {
    const bool on = (QXFlagWord(&vi->windowFlags) & s.form.bits) == s.form.bits;
    WriteBool(data, id == 508 ? !on : on);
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

// The priority property's value of flag word A and the priority field.
constexpr int32 PriorityValueOf(uInt32 viFlags, uInt32 priority) {
    if (viFlags & kVIFlagSubroutinePriority) return 6;
    return priority <= 4 ? int32(priority) + 1 : 0;
}

int32 PriorityValue(const VIRec* vi) {
    return PriorityValueOf(vi->viFlags, vi->priority);
}

MgErr GetPriority(VIRef*, VIRec* vi, const VIPropSlot&, int32, void* data) {
    WriteI32(data, PriorityValue(vi));
    return kMgErrNone;
}

MgErr GetRefnum(VIRef* ref, VIRec*, const VIPropSlot&, int32, void* data) {
    WriteI32(data, ref->cookie);
    return kMgErrNone;
}

int32 ExecStateValue(VIRef* ref, const VIRec* vi) {
    const uInt32 st = QXEState(vi);
    if (st == kVIStateBad) return 0;
    if (st == kVIStateIdle) return 1;
    if (st == kVIStateRunning) return 2;
    return VIRefRunActive(ref) ? 2 : 3;
}

MgErr GetExecState(VIRef* ref, VIRec* vi, const VIPropSlot&, int32, void* data) {
    WriteI32(data, ExecStateValue(ref, vi));
    return kMgErrNone;
}

// The VI type property's value of a type and exclusion; 0 for a type
// without one.
constexpr int32 VITypeValueOf(int32 type, bool excluded) {
    if (type == kVITypeVI) return excluded ? 4 : 1;
    if (type == kVITypeCustomControl) return 2;
    if (type == kVITypeLinked4) return 3;
    return 0;
}

int32 VITypeValue(const VIRec* vi) {
    if (const int32 v = VITypeValueOf(vi->viType, (QXFlagsB(vi) & kVIFlag2Excluded) != 0)) return v;
    DWarn("invalid vi type");
    return 0;
}

MgErr GetVIType(VIRef*, VIRec* vi, const VIPropSlot&, int32, void* data) {
    WriteI32(data, VITypeValue(vi));
    return kMgErrNone;
}

// A plain get's value that asks more than the VI's fields (the run mark of
// a VI reserved for a run, the report of a VI type without a value); kept
// apart, so that the row of plain gets makes no call and needs no PIC base.
[[gnu::noinline, gnu::cold]] int32 PlainValueAsked(uInt8 source, VIRef* ref, VIRec* vi) {
    return source == kPlainExecState ? ExecStateValue(ref, vi) : VITypeValue(vi);
}

// The int32 value a plain get reads.
[[gnu::always_inline]] inline int32 PlainValue(uInt8 source, VIRef* ref, VIRec* vi) {
    switch (source) {
    case kPlainReservation:
        return ref->reservation;
    case kPlainRefnum:
        return ref->cookie;
    case kPlainPriority:
        return PriorityValue(vi);
    case kPlainExecState: {
        // ExecStateValue's answers that read the VI alone.
        // A bad, idle or running VI answers its state's own number.
        static_assert(kVIStateBad == 0 && kVIStateIdle == 1 && kVIStateRunning == 2);
        const uInt32 st = QXEState(vi);
        if (st <= kVIStateRunning) return int32(st);
        return PlainValueAsked(source, ref, vi);
    }
    default:
        // VITypeValue's answers without the report.
        if (const int32 v = VITypeValueOf(vi->viType, (QXFlagsB(vi) & kVIFlag2Excluded) != 0)) return v;
        return PlainValueAsked(source, ref, vi);
    }
}

// An entry a plain get answers: a get of a VI property with data, without
// a path or flags of its own, whose plain get's flags pass the gate.
[[gnu::always_inline]] inline bool PlainGetPasses(const PlainGetOp* ops, const QXAttrEntry& e, uInt32 gate,
                                                  uInt32 need) {
    const uInt32 k = uInt32(e.id) - uInt32(kFirstVIProp);
    return (e.flags & (kQXAttrOut | kQXAttrPath | kQXAttrOwnFlags)) == kQXAttrOut &&
           k <= uInt32(kLastVIProp - kFirstVIProp) && e.data && (ops[k].plainFlags & gate) == need;
}

// Runs a row of plain gets from entry i on, the first checked against
// firstGate, the others against gate (nothing in the row changes what the
// gate holds, nor the flag groups, which are read once); answers the index
// of the first entry that is not a plain get (count when none is left).
// Kept out of line: in line in the vector it shares the vector's registers
// and runs slower.
[[gnu::noinline]] int32 PlainGetRow(const PlainGetOp* ops, VIRef* ref, VIRec* vi, QXAttrEntry* vec, int32 i,
                                    int32 count, uInt32 firstGate, uInt32 gate, uInt32 need) {
    if (i >= count || !PlainGetPasses(ops, vec[i], firstGate, need)) return i;
    // GetVIFlagGroup's groups 0-5, read in line.
    const uInt32 groups[kPlainGroups] = {QXFlagWord(&vi->windowFlags), QXFlagWord(&vi->kindFlags),
                                         QXFlagWord(&vi->execFlags),   QXFlagWord(&vi->viFlags),
                                         QXFlagsBReported(vi),         QXFlagWord(&vi->styleWord)};
    // Each entry's id and data are read once, before the store of the entry
    // before it can be taken to change them.
    const QXAttrEntry* e = vec + i;
    const PlainGetOp* op = ops + (e->id - kFirstVIProp);
    void* data = e->data;
    for (;;) {
        if (op->source < kPlainGroups)
            WriteBool(data, ((groups[op->source] & op->bits) == op->expect) != op->flip);
        else
            WriteI32(data, PlainValue(op->source, ref, vi));
        if (++i >= count) return i;
        ++e;
        const uInt32 flags = e->flags;
        const uInt32 k = uInt32(e->id) - uInt32(kFirstVIProp);
        data = e->data;
        if ((flags & (kQXAttrOut | kQXAttrPath | kQXAttrOwnFlags)) != kQXAttrOut ||
            k > uInt32(kLastVIProp - kFirstVIProp) || !data)
            return i;
        op = ops + k;
        if ((op->plainFlags & gate) != need) return i;
    }
}

// What every entry of one vector is checked against.
struct VectorChecks {
    VIMemberScope* scope;
    int32 classId;
    bool remote;
    uInt32 typeNeed; // the type admission as one mask, made again after any entry that may change the VI
    uInt32 result;   // a set's result flags
};

// One entry through every check: entries named by path or carrying their
// own flags, other classes, sets and the vector's first entry (rule 1).
// *skipped: an entry without data, passed over.
MgErr CheckedEntry(VectorChecks* c, QXAttrEntry& e, bool firstEntry, bool* skipped) {
    VIRef* ref = c->scope->ref;
    const bool get = (e.flags & kQXAttrOut) != 0;
    int32 id = 0;
    const bool known = EntryId(e, &id);
    const auto* path = (e.flags & kQXAttrPath) ? reinterpret_cast<const int32*>(uintptr_t(uInt32(e.id))) : nullptr;
    const uInt32 pf = known ? EntryPropFlags(e, c->classId, id, path) : 0;
    MgErr err = kMgErrNone;
    if (firstEntry) // rule 1
        err = VIMemberAdmitReservation(c->scope, get ? (pf | kQXMemberNoReservation) : pf);
    if (!err && !e.data) {
        *skipped = true;
        return kMgErrNone;
    }
    if (!err && !known) err = kVIRefErrUnsupported;
    if (!err && c->remote && (pf & kQXMemberRemoteForbidden)) err = kVIRefErrRemoteRefused;
    if (!err && (pf & c->typeNeed) != c->typeNeed) err = kVIRefErrBadVIType;
    if (!err) err = VIMemberMarkChanged(ref, pf);
    if (!err) {
        err = get ? ThisApp_GetAttribute(ref, id, e.data) : ThisApp_SetAttribute(ref, id, e.data, &c->result);
        c->typeNeed = TypeNeed(ref->vi);
    }
    return err;
}

} // namespace

namespace {

// The vector's entries from entry start on, in the scope the caller entered
// for the vector, and its end (rule 4, the reports): the entries before
// start were answered as plain gets (the row of plain gets or a plan).
[[gnu::always_inline]] inline MgErr VectorFrom(VIMemberScope* scope, int32 start, int32 count, QXAttrEntry* vec,
                                               uInt32 options, MgErr* errOut, int32* failIndex, int32 classId) {
    VIRef* ref = scope->ref;
    VIRec* vi = ref->vi;
    const bool remote = !(options & kVIRefOptLocal) && VIServerIsRemote(options, ref->app);
    VectorChecks checks{scope, classId, remote, TypeNeed(vi), 0};
    // A plain get of a VI property goes straight to its slot's get when that
    // only reads and the member flags pass the type admission and ask for no
    // other check (a remote refusal, a changed-VI mark); at the first entry
    // they must pass the vector's admission of a get too (the lock check).
    // The slot's plain flags hold all of it as one mask: the entry passes
    // when the gate's bits of them are exactly the type admission's.
    // Everything else takes every check in order.
    const PlainGetOp* ops = classId == kQXClassVI ? VIPropPlainGets() : nullptr;
    uInt32 later = kQXMemberChangesVI | (remote ? kQXMemberRemoteForbidden : 0) | checks.typeNeed;
    uInt32 gate = later | (start == 0 && (vi->viFlags & kVIFlagALock) ? kQXMemberRefusedLocked : 0);
    MgErr first = kMgErrNone;
    int32 firstIndex = 0;
    int32 resetFrom = count; // the first entry not run
    for (int32 i = start; i < count; ++i) {
        // A reference destroyed meanwhile (by a member of this vector, or
        // with its VI) runs no further member: the rest answer it gone.
        if (ref->holdWord.load(std::memory_order_relaxed) & kVIRefHoldDead) {
            if (!first) {
                first = kVIRefErrBadVIRef;
                firstIndex = i + 1;
            }
            resetFrom = i;
            break;
        }
        if (ops) {
            const int32 next = PlainGetRow(ops, ref, vi, vec, i, count, gate, later, checks.typeNeed);
            if (next > i) {
                gate = later;
                i = next;
                if (i >= count) break;
            }
        }
        QXAttrEntry& e = vec[i];
        bool skipped = false;
        const MgErr err = CheckedEntry(&checks, e, i == 0, &skipped);
        // The type admission may have changed with the VI.
        later = kQXMemberChangesVI | (remote ? kQXMemberRemoteForbidden : 0) | checks.typeNeed;
        gate = later;
        if (skipped || !err) continue;
        if (!first) { // rule 2
            first = err;
            firstIndex = i + 1;
        }
        if (e.flags & kQXAttrOut) ResetEntry(e); // rule 3
        if (!(options & kVIRefOptContinue)) {
            resetFrom = i + 1;
            break;
        }
    }
    for (int32 i = resetFrom; i < count; ++i)
        ResetEntry(vec[i]);
    // Toolbar changes have no display to update on this target.
    LeaveScope(scope); // rule 4
    if (errOut) *errOut = first;
    if (failIndex) *failIndex = firstIndex;
    return kMgErrNone;
}

// The vector of ThisApp_VIAttrVector, in line in it and in the node's path.
[[gnu::always_inline]] inline MgErr RunVector(VIRef* ref, int32 count, QXAttrEntry* vec, uInt32 options, MgErr* errOut,
                                              int32* failIndex, int32 classId, AsyncRef** pending) {
    if (pending) *pending = nullptr;
    if (errOut) *errOut = kMgErrNone;
    if (failIndex) *failIndex = 0;
    if (!ref || !ref->vi || count < 0 || (count && !vec)) return kMgErrArg;
    VIMemberScope scope;
    EnterScope(&scope, ref, "ThisApp_VIAttrVector");
    return VectorFrom(&scope, 0, count, vec, options, errOut, failIndex, classId);
}

// ---- Plans of repeated vectors ----
//
// A property node runs the same vector (the same entries at the same
// address) call after call. A local vector of VI property gets whose every
// entry is a plain get is kept as a plan: each entry's flags and id as they
// were, with the plain get they resolved to. The next call of the same
// vector runs the plan in one pass; each entry is checked against its step
// on the way (its flags and id the same, its data not null), and at the
// first one that differs the vector goes on through the vector's loop from
// there, as after a row of plain gets, and is planned anew on its next call.
//
// A plan is kept per thread, keyed by the vector's address and count. It
// holds nothing of a reference or a VI: the values are read from the held
// reference and its VI at every call. It is taken only while everything it
// was made under is still so, compared at every call: the application of
// the reference (ThisApp), the members' turn (gVIServerMembersTurn: the
// member table in use, which routed ThisApp's members here, and the VI
// members' installation), and the VI's type admission and lock bit.
// (Nothing of it belongs to one start of the VI Server: the
// tables of plain gets and ThisApp are the process's.)
constexpr int32 kPlanSteps = 14; // longer vectors are not planned
constexpr int32 kPlans = 4;
// The int32 values a planned vector reads once (the plain sources from
// kPlainReservation on), by their index.
constexpr int32 kPlanValues = kPlainVIType - kPlainReservation + 1;
constexpr uInt32 PlanValueIndex(uInt8 source) {
    return uInt32(source - kPlainReservation);
}
constexpr int32 kPlanVITypeShift = 16;
static_assert(kPlanValues + kPlainReservation <= kPlanVITypeShift);

// One entry's step: its id as it was (its flags were the get's alone) and
// where its value comes from. A Boolean reads its flag group's word where
// it lies in the VI record, at its own turn (at: the offset of the aligned
// 32-bit word that holds the group), and is on when the bits of the word
// are as expect (a get that answers the bits the other way round has its
// one bit turned in expect; a 16-bit group's bits are moved to its half of
// the word). An int32 answers the value at index at of the ones read for
// the vector (at < kPlanValues; every group lies further in the record). A
// step is as long as an entry, so that the run steps through both with one
// index.
struct PlanStep {
    int32 id;
    uInt32 bits;
    uInt32 expect;
    uInt32 at;
    uInt32 unused;
};
static_assert(sizeof(PlanStep) == sizeof(QXAttrEntry));

// The admission word of a slot without a plan: no VI's (its bits lie
// outside the type's half, the exclusion bit and the lock bit).
constexpr uInt32 kPlanNone = 0xFFFFFFFF;
static_assert((0xFFFFu | kVIFlag2Excluded | kAdmissionLock) != kPlanNone);

struct alignas(64) VectorPlan {
    const QXAttrEntry* vec = nullptr;
    int32 count = 0;
    uInt32 members = 0;             // the members' turn it was made under
    const AppRefObj* app = nullptr; // ThisApp
    uInt32 admission = kPlanNone;   // AdmissionWord of the VI it was made for; kPlanNone: no plan
    // Bit s: plain source s is read by a step. The VI type's value is fixed
    // by the admission word: where a step reads it, it is kept here, in the
    // bits from kPlanVITypeShift on.
    uInt32 sources = 0;
    PlanStep steps[kPlanSteps] = {};
    uInt32 spare[52] = {}; // to eight lines, so that a plan is found by a shift
};
static_assert(sizeof(VectorPlan) == 512);

__thread VectorPlan gThreadVectorPlans[kPlans];

inline VectorPlan* PlanSlotOf(const QXAttrEntry* vec) {
    return &gThreadVectorPlans[(uintptr_t(vec) >> 4) & (kPlans - 1)];
}

// A flag group's word as a planned Boolean reads it: the aligned 32-bit
// word at offset at of the VI record (a 16-bit group's half of it).
using PlanGroupWord [[gnu::may_alias]] = uInt32;
[[gnu::always_inline]] inline uInt32 PlanGroupWordAt(const VIRec* vi, uInt32 at) {
    return __atomic_load_n(reinterpret_cast<const PlanGroupWord*>(reinterpret_cast<const char*>(vi) + at),
                           __ATOMIC_RELAXED);
}

// Where a planned Boolean of a flag group reads it: its word's offset in
// the VI record and the shift of the group's bits in that word; false for
// a group it cannot read there (flag word B's busy bit, which is the
// busy mark's, or a group that does not lie as the step needs).
bool PlanGroupAt(const VIRec* vi, uInt32 group, uInt32 bits, uInt32* at, uInt32* shift) {
    const auto offsetOf = [vi](const void* field) {
        return uInt32(reinterpret_cast<const char*>(field) - reinterpret_cast<const char*>(vi));
    };
    uInt32 off = 0;
    bool half = false; // a 16-bit group
    switch (group) {
    case 0:
        off = offsetOf(&vi->windowFlags), half = true;
        break;
    case 1:
        off = offsetOf(&vi->kindFlags), half = true;
        break;
    case 2:
        off = offsetOf(&vi->execFlags);
        break;
    case 3:
        off = offsetOf(&vi->viFlags);
        break;
    case 4:
        if (bits & kQXFlagBBusy) return false;
        off = offsetOf(&vi->viFlags2);
        break;
    case 5:
        off = offsetOf(&vi->styleWord), half = true;
        break;
    default:
        return false;
    }
    static_assert(sizeof(VIRec::windowFlags) == 2 && sizeof(VIRec::kindFlags) == 2 && sizeof(VIRec::styleWord) == 2);
    static_assert(sizeof(VIRec::execFlags) == 4 && sizeof(VIRec::viFlags) == 4 && sizeof(VIRec::viFlags2) == 4);
    if (half ? (off % 2 != 0 || bits > 0xFFFF) : off % 4 != 0) return false;
    *at = off & ~3u;
    *shift = (off % 4) * 8;
    return *at >= uInt32(kPlanValues) && *at + 4 <= sizeof(VIRec);
}

// Makes the plan of a vector whose every entry is a plain get of the VI
// as it is now, for a local caller on a reference of app (ThisApp, while
// the member table in use routes its members here); false when it has none.
[[gnu::noinline]] bool MakePlan(VectorPlan* plan, uInt32 turn, const AppRefObj* app, VIRec* vi, const QXAttrEntry* vec,
                                int32 count) {
    plan->admission = kPlanNone;
    if (count <= 0 || count > kPlanSteps || !vec) return false;
    const PlainGetOp* ops = VIPropPlainGets();
    // The checks below are made of the admission word, read once: the plan
    // fits a VI whose word is the same.
    const uInt32 admission = AdmissionWord(vi);
    const uInt32 need = TypeNeedOf(admission);
    const bool locked = (admission & kAdmissionLock) != 0;
    const uInt32 later = kQXMemberChangesVI | need;
    uInt32 gate = later | (locked ? kQXMemberRefusedLocked : 0);
    uInt32 sources = 0;
    for (int32 i = 0; i < count; ++i) {
        const QXAttrEntry& e = vec[i];
        if (e.flags != kQXAttrOut || !PlainGetPasses(ops, e, gate, need)) return false;
        gate = later;
        const PlainGetOp& op = ops[e.id - kFirstVIProp];
        uInt32 expect = op.expect;
        if (op.flip) {
            // Turned round by its one bit only.
            if (op.bits == 0 || (op.bits & (op.bits - 1)) != 0) return false;
            expect ^= op.bits;
        }
        sources |= 1u << op.source;
        if (op.source < kPlainGroups) {
            uInt32 at = 0, shift = 0;
            if (!PlanGroupAt(vi, op.source, op.bits, &at, &shift)) return false;
            plan->steps[i] = {e.id, op.bits << shift, expect << shift, at, 0};
        } else {
            plan->steps[i] = {e.id, 0, 0, PlanValueIndex(op.source), 0};
        }
    }
    plan->count = count;
    plan->members = turn;
    plan->app = app;
    if (sources & (1u << kPlainVIType)) {
        // VITypeValue of the admission word's type and exclusion bit; a
        // type without a value is reported at each get, so is not planned.
        const int32 value = VITypeValueOf(int16(uInt16(admission)), (admission & kVIFlag2Excluded) != 0);
        if (!value) return false;
        sources |= uInt32(value) << kPlanVITypeShift;
    }
    plan->sources = sources;
    plan->vec = vec;
    plan->admission = admission;
    return true;
}

// True when the plan is the one of this vector and count, made under what
// holds now for the reference and its VI (one test of every difference).
[[gnu::always_inline]] inline bool PlanFits(const VectorPlan* plan, const QXAttrEntry* vec, int32 count,
                                            const VIRef* ref, const VIRec* vi) {
    return plan->vec == vec && plan->count == count && plan->admission == AdmissionWord(vi) && plan->app == ref->app &&
           plan->members == gVIServerMembersTurn.load(std::memory_order_acquire);
}

// The rest of a planned vector through the vector's loop, from the first
// entry the plan did not answer, in the scope the plan entered (the current
// reference set, the busy mark taken where marked).
[[gnu::noinline]] MgErr PlanLeftAt(VIRef* ref, bool marked, int32 start, int32 count, QXAttrEntry* vec, uInt32 options,
                                   MgErr* errOut, int32* failIndex) {
    VIMemberScope scope;
    scope.ref = ref;
    scope.entered = true;
    scope.setB800 = marked;
    return VectorFrom(&scope, start, count, vec, options, errOut, failIndex, kQXClassVI);
}

// The scope's report of a current reference already set, out of line so
// that the planned path makes no call on its way.
[[gnu::noinline, gnu::cold]] void ReportCurrentRef(int32 cur) {
    DPrintf("YIKES!!! %s: already has curRef set to 0x%08lx!!!", "ThisApp_VIAttrVector", (unsigned long)uInt32(cur));
}

// Runs a vector on a held reference of its VI by the plan that PlanFits
// found fitting. The member scope (EnterScope and LeaveScope, of which a
// vector of plain gets uses the current reference and the busy mark alone)
// is made in line. leftAt(start, marked) goes on through the vector's loop
// (PlanLeftAt) from the first entry the plan does not answer. In line in
// the node's path, where the hold and the plan share one frame.
template <typename LeftAt>
[[gnu::always_inline]] inline MgErr PlannedVector(VectorPlan* plan, VIRef* ref, VIRec* vi, QXAttrEntry* vec,
                                                  int32 count, LeftAt leftAt, MgErr* errOut, int32* failIndex) {
    const int32 cur = CurrentRefOf(vi).load(std::memory_order_acquire);
    CurrentRefOf(vi).store(ref->cookie, std::memory_order_release);
    if (cur) ReportCurrentRef(cur);
    // A VI is seldom busy: the mark is taken in line.
    // (Kept as a word: one store, whether the loop's end or leftAt reads it.)
    uInt32 marked = 0;
    if (!(QXFlagWord(&ref->flags) & kVIRefOptNoBusy)) [[likely]] {
        // QXTakeBusyMark's steps.
        if (!(QXFlagsB(vi) & kQXFlagBBusy) && !__atomic_load_n(&vi->busyMark, __ATOMIC_RELAXED)) [[likely]] {
            __atomic_store_n(&vi->busyMark, uInt16(1), __ATOMIC_RELAXED);
            marked = 1;
        }
    }
    // The hold found the reference alive, and no member of a plan destroys
    // it: a destroy from another thread since then is answered as one that
    // came after the vector (the held record stays allocated, its VI kept).
    // The int32 values the steps read, each read once for the vector as
    // the row reads them (a Boolean reads its group's word in the VI record
    // at its own turn). The priority and the execution state are read
    // whether asked or not: fewer steps than the tests (a state other than
    // bad, idle or running asks the reference's run mark, out of line).
    uInt32 values[kPlanValues];
    values[PlanValueIndex(kPlainReservation)] = uInt32(ref->reservation);
    values[PlanValueIndex(kPlainRefnum)] = uInt32(ref->cookie);
    values[PlanValueIndex(kPlainPriority)] = uInt32(PriorityValueOf(QXFlagWord(&vi->viFlags), vi->priority));
    values[PlanValueIndex(kPlainExecState)] = uInt32(PlainValue(kPlainExecState, ref, vi));
    values[PlanValueIndex(kPlainVIType)] = plan->sources >> kPlanVITypeShift;
    // A step lies as far from the plan's last step as its entry from the
    // vector's last: one offset walks both, from the first entry up to the
    // end, where it is 0 (its add is the loop's test). A fitting plan has a
    // step at least (MakePlan plans no empty vector, and the word of an
    // empty slot fits no VI), so the test comes after the first entry.
    const uintptr_t entriesEnd = uintptr_t(vec + count);
    const uintptr_t stepsEnd = uintptr_t(plan->steps + count);
    intptr_t at = -intptr_t(count) * intptr_t(sizeof(QXAttrEntry));
    do {
        QXAttrEntry* e = reinterpret_cast<QXAttrEntry*>(entriesEnd + at);
        const PlanStep* step = reinterpret_cast<const PlanStep*>(stepsEnd + at);
        void* data = e->data;
        if (e->flags != kQXAttrOut || e->id != step->id || !data) {
            plan->admission = kPlanNone;
            return leftAt(count + int32(at / intptr_t(sizeof(QXAttrEntry))), marked != 0);
        }
        const uInt32 from = step->at;
        if (from >= uInt32(kPlanValues))
            WriteBool(data, (PlanGroupWordAt(vi, from) & step->bits) == step->expect);
        else
            WriteI32(data, int32(values[from]));
    } while ((at += sizeof(QXAttrEntry)) != 0);
    // The scope's leave (rule 4).
    if (__builtin_expect(marked != 0, 1)) QXGiveBusyMark(vi);
    CurrentRefOf(vi).store(0, std::memory_order_release);
    if (errOut) *errOut = kMgErrNone;
    if (failIndex) *failIndex = 0;
    return kMgErrNone;
}

// ThisApp, the application object of local references (fixed for the
// life of the process).
AppRefObj* ThisApp() {
    static AppRefObj* const app = ThisAppObj();
    return app;
}

} // namespace

MgErr ThisApp_VIAttrVector(VIRef* ref, int32 count, QXAttrEntry* vec, uInt32 options, MgErr* errOut, int32* failIndex,
                           PStr, int32 classId, AsyncRef** pending) {
    return RunVector(ref, count, vec, options, errOut, failIndex, classId, pending);
}

MgErr ThisApp_MemberAttrVector(VIRef* ref, int32 count, QXAttrEntry* vec, uInt32 options, MgErr* err, int32* failIndex,
                               PStr errText, int32 classId, AsyncRef** pending) {
    if (VIMembersInstalled()) return RunVector(ref, count, vec, options, err, failIndex, classId, pending);
    return kVIServerMemberSeamsLeast.viAttrVector(ref, count, vec, options, err, failIndex, errText, classId, pending);
}

namespace {

// A vector on a held reference without a plan that fits: a plan made now,
// where the vector takes one and ThisApp's members are routed here; else
// ThisApp's members in line when the member table in use is the one that
// routes them here, any other application or table by its call. Kept out
// of line, so that the planned path's frame holds nothing of it.
[[gnu::noinline]] MgErr UnplannedVector(VectorPlan* plan, VIRef* ref, int32 count, QXAttrEntry* vec, uInt32 options,
                                        MgErr* err, int32* failIndex, AsyncRef** pending) {
    // The members' turn is read before what it stands for, so that a change
    // made meanwhile leaves the plan with a turn already past.
    const uInt32 turn = gVIServerMembersTurn.load(std::memory_order_acquire);
    if (ref->app == ThisApp() && gVIServerMemberSeams.Now().viAttrVector == &ThisApp_MemberAttrVector &&
        VIMembersInstalled()) {
        VIRec* vi = ref->vi;
        if (vi && MakePlan(plan, turn, ref->app, vi, vec, count) && PlanFits(plan, vec, count, ref, vi))
            return PlannedVector(
                plan, ref, vi, vec, count,
                [&](int32 start, bool marked) {
                    return PlanLeftAt(ref, marked, start, count, vec, options, err, failIndex);
                },
                err, failIndex);
        return RunVector(ref, count, vec, options, err, failIndex, kQXClassVI, nullptr);
    }
    return ref->app->VIAttrVector(ref, count, vec, options, err, failIndex, nullptr, kQXClassVI, pending);
}

// The options a property node's vector runs with.
uInt32 NodeOptions(const AttrNodeRequest* r) {
    return kVIRefOptLocal | (r->continueOnError ? kVIRefOptContinue : 0);
}

// A node's vector without a plan that fits, out of line: the pending
// reference, where one is answered, goes to the request for the node.
[[gnu::noinline]] MgErr NodeUnplanned(VectorPlan* plan, VIRef* ref, AttrNodeRequest* r) {
    r->err = kMgErrNone;
    r->failIndex = 0;
    AsyncRef* pending = nullptr;
    const MgErr err = UnplannedVector(plan, ref, r->count, r->vec, NodeOptions(r), &r->err, &r->failIndex, &pending);
    if (err == kVIRefErrPending) r->hdr.pending = pending;
    return err;
}

} // namespace

namespace {

// The node's vector on a held reference: by its plan where one fits (the
// entries' error and index answered into the request), else NodeUnplanned.
// kMgErrNone, or the error of the request; the hold is ended by the caller.
[[gnu::always_inline]] inline MgErr NodeOnHeld(VectorPlan* plan, VIRef* held, AttrNodeRequest* r) {
    QXAttrEntry* const vec = r->vec;
    VIRec* vi = held->vi;
    const int32 count = r->count;
    if (vi && PlanFits(plan, vec, count, held, vi)) {
        // The node's options are made only where the vector's loop takes
        // over.
        PlannedVector(
            plan, held, vi, vec, count,
            [r, held](int32 start, bool marked) {
                return PlanLeftAt(held, marked, start, r->count, r->vec, NodeOptions(r), &r->err, &r->failIndex);
            },
            &r->err, &r->failIndex);
        return kMgErrNone;
    }
    return NodeUnplanned(plan, held, r);
}

// The node's answer once the hold has ended: a pending answer is awaited
// by the node.
[[gnu::always_inline]] inline MgErr NodeAnswer(AttrNodeRequest* r, MgErr err) {
    if (!err) [[likely]]
        return r->err;
    if (err == kVIRefErrPending) return AttrNodeAwait(&r->hdr);
    r->err = err;
    r->failIndex = 0;
    return err;
}

// The node's vector on a reference the in-line fast hold did not take, out
// of line: the hold after, of the kind it says.
[[gnu::noinline]] MgErr NodeHeldAfter(VectorPlan* plan, AttrNodeRequest* r, VIRefHold::After after) {
    MgErr err;
    {
        // A refnum not held answers as a bad reference.
        VIRefHold ref(r->refnum, after);
        err = ref ? NodeOnHeld(plan, ref.get(), r) : kVIRefErrBadVIRef;
    }
    return NodeAnswer(r, err);
}

} // namespace

MgErr VIRefNodeAttrVector(AttrNodeRequest* r) {
    VectorPlan* plan = PlanSlotOf(r->vec);
    // The plan's address is made once: the empty asm keeps the compiler from
    // making it again at each use.
    asm("" : "+r"(plan));
    // The hold of the refnum this thread held last is taken in line and
    // kept in this frame's registers; any other hold out of line.
    VIRefHold::After after;
    VIRef* held = VIRefHold::TakeFast(r->refnum, &after);
    if (!held) [[unlikely]]
        return NodeHeldAfter(plan, r, after);
    const MgErr err = NodeOnHeld(plan, held, r);
    VIRefHold::EndFast(held);
    return NodeAnswer(r, err);
}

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
        if (id == 508) on = !on;
        ChangeFlagGroup(vi, 0, on ? 0 : b16, on ? b16 : 0);
        rf |= kVIPropChangedWindow | (id == 509 ? kVIPropChangedToolbar : 0);
    } else if (IsToolbarProp(id, &b16)) {
        if (!(vi->viFlags & kVIFlagSubroutinePriority)) {
            const bool on = !ReadBool(data);
            ChangeFlagGroup(vi, 1, on ? 0 : b16, on ? b16 : 0);
            rf |= kVIPropChangedToolbar;
        }
    } else if (IsStyleProp(id, &b16)) {
        if (ReadBool(data)) {
            // Dialog (0x1) and floating (0x2) styles exclude each other.
            ChangeFlagGroup(vi, 5, b16 == 0x1 ? 0x2 : b16 == 0x2 ? 0x1 : 0, b16);
        } else {
            ChangeFlagGroup(vi, 5, b16, 0);
        }
        rf |= kVIPropChangedWindow;
    } else if (IsWordBitProp(id, &group, &b32)) {
        const bool on = ReadBool(data);
        ChangeFlagGroup(vi, group, on ? 0 : b32, on ? b32 : 0);
    } else {
        switch (id) {
        case 504:
            err = SetVIRefReservation(ref, ReadI32(data));
            break;
        case 532: {
            ReadDocs(vi);
            LStrHandle s = LoadVar<LStrHandle>(data);
            const int32 n = s && *s ? (*s)->cnt : 0;
            err = n ? SetLStrVar(&vi->helpTag, (*s)->str, n) : kMgErrNone;
            if (!n && vi->helpTag) (*vi->helpTag)->cnt = 0;
            break;
        }
        case 533: {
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
        case 534:
            if (ReadBool(data))
                err = kMgErrArg; // panels cannot be shown on this target
            else
                ClosePanel(ref);
            break;
        case 535:
            break; // no windows to bring to the front
        case 549: {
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
        case 553: {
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
        case 561: {
            int32 changed = 0;
            if (ReadBool(data)) {
                if (!vi->title) err = SetVITitle(vi, NameOf(vi), &changed, true);
            } else {
                err = SetVITitle(vi, nullptr, &changed, true);
            }
            if (changed) rf |= kVIPropChangedWindow;
            break;
        }
        case 558: {
            const bool on = ReadBool(data);
            err = WithProps(vi, true, [&](VIProps* p) {
                if (!p) return kMgErrMemFull;
                p->panelWord = on ? (p->panelWord & ~0x800000u) : (p->panelWord | 0x800000u);
                return kMgErrNone;
            });
            break;
        }
        case 580:
            err = RTMenuSetPath(&vi->rtMenu, LoadVar<Path>(data));
            break;
        case 597: {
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
        case 609:
            break;
        case 613: {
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
    if (id == 502 || id == 532 || id == 533) ReadDocs(vi);
    switch (id) {
    case 500:
        return SetLStrVarP(data, NameOf(vi));
    case 501:
        return CopyPathTo(vi->path, data);
    case 502: {
        const LStrHandle d = vi->description;
        return d && *d ? SetLStrVar(data, (*d)->str, (*d)->cnt) : SetLStrVar(data, nullptr, 0);
    }
    case 532: {
        const LStrHandle d = vi->helpTag;
        return d && *d ? SetLStrVar(data, (*d)->str, (*d)->cnt) : SetLStrVar(data, nullptr, 0);
    }
    case 533:
        return CopyPathTo(vi->helpPath, data);
    case 559: {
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
    case 534:
    case 535:
        WriteBool(data, false);
        return kMgErrNone; // panels are never open here
    case 537:
    case 538:
    case 543:
        WriteI32(data, 0);
        return kMgErrNone;
    case 540:
        WriteI32(data, CodeSizeOf(vi));
        return kMgErrNone;
    case 541:
        WriteI32(data, DataSpaceBytes(vi));
        return kMgErrNone;
    case 542:
        WriteI32(data, vi->fpHeap ? DSGetHandleSize(vi->fpHeap) : 0);
        return kMgErrNone;
    case 544:
    case 545: {
        // The linker changes the lists meanwhile: read, and the names
        // copied, under the VI list's hold.
        QXVIListHold hold;
        return VINamesTo(id == 544 ? vi->callers : vi->subVIs, data);
    }
    case 546:
        WriteI32(data, int32(uintptr_t(VIRefDataSpace(ref))));
        return kMgErrNone;
    case 547:
        WriteI32(data, int32(uintptr_t(PaneOf(vi))));
        return kMgErrNone;
    case 549:
        return WithProps(vi, false,
                         [&](VIProps* p) { return LoadPath(p ? p->autoLogPath : std::vector<uChar>{}, data); });
    case 580: {
        // A copy taken under the menu's lock: a set on another thread may
        // replace the path meanwhile.
        Path menuPath = nullptr;
        MgErr err = RTMenuCopyPath(&vi->rtMenu, &menuPath);
        if (!err) err = CopyPathTo(menuPath, data);
        FDestroyPath(&menuPath);
        return err;
    }
    case 553:
        return SetLStrVarP(data, vi->title && *vi->title ? *vi->title : NameOf(vi));
    case 561:
        WriteBool(data, vi->title != nullptr);
        return kMgErrNone;
    case 558: {
        const uInt32 w = WithProps(vi, false, [](VIProps* p) { return p ? p->panelWord : 0u; });
        WriteBool(data, (w & 0x800000) == 0);
        return kMgErrNone;
    }
    case 609:
        return kMgErrNone;
    case 565: {
        UHandle rec = nullptr;
        const MgErr err = GetConPaneData(vi, &rec);
        if (err) return err;
        DisposeConPaneData(LoadVar<UHandle>(data));
        StoreVar(data, rec);
        return kMgErrNone;
    }
    case 569: {
        const TD* fn = PaneOf(vi);
        return fn ? SetCountedVar(data, fn->hdr, TDSize(fn), 1) : SetCountedVar(data, nullptr, 0, 1);
    }
    case 576:
        return SetCountedVar(data, vi->id, 16, 1);
    case 599: {
        std::vector<uChar> block;
        const MgErr err = VILinkInfoBlock(vi, &block);
        return err ? err : SetCountedVar(data, block.data(), int32(block.size()), 1);
    }
    case 597:
        WriteBool(data, WithProps(vi, false, [](VIProps* p) { return p ? p->keptRef : 0; }) != 0);
        return kMgErrNone;
    case 598: {
        int32 v = 0;
        if (vi->viType == kVITypeCustomControl) v = (vi->viFlags & 0x200000) ? 3 : (vi->viFlags & 0x100000) ? 2 : 1;
        WriteI32(data, v);
        return kMgErrNone;
    }
    case 613: {
        const uInt32 v =
            WithProps(vi, false, [](VIProps* p) { return p ? (uInt32(p->flagGroup13) << 16) | p->flagGroup14 : 0u; });
        WriteI32(data, int32(v));
        return kMgErrNone;
    }
    case 614: {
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
        if (f.group == 2)
            s.get = &GetWordBit<2>;
        else if (f.group == 3)
            s.get = &GetWordBit<3>;
        else if (f.group == 4)
            s.get = &GetWordBit<4>; // any other group: answered as any other id
        break;
    case GetForm::kOther:
        if (id == 504)
            s.get = &GetReservation;
        else if (id == 526)
            s.get = &GetPriority;
        else if (id == 554)
            s.get = &GetRefnum;
        else if (id == 557)
            s.get = &GetExecState;
        else if (id == 562)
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
    if (s.get == &GetWindowBit) return {flags, bits, bits, 0, id == 508};
    if (s.get == &GetToolbarBit) return {flags, bits, 0, 1, false};
    if (s.get == &GetStyleBits) return {flags, bits, bits, 5, false};
    if (s.get == &GetWordBit<2>) return {flags, bits, 0, 2, true};
    if (s.get == &GetWordBit<3>) return {flags, bits, 0, 3, true};
    if (s.get == &GetWordBit<4>) return {flags, bits, 0, 4, true};
    if (s.get == &GetReservation) return {flags, 0, 0, kPlainReservation, false};
    if (s.get == &GetRefnum) return {flags, 0, 0, kPlainRefnum, false};
    if (s.get == &GetPriority) return {flags, 0, 0, kPlainPriority, false};
    if (s.get == &GetExecState) return {flags, 0, 0, kPlainExecState, false};
    if (s.get == &GetVIType) return {flags, 0, 0, kPlainVIType, false};
    return {~0u, 0, 0, 0, false};
}

VIPropSlots::VIPropSlots() {
    for (int32 id = kFirstVIProp; id <= kLastVIProp; ++id) {
        const size_t k = size_t(id - kFirstVIProp);
        slots[k] = SlotFor(id);
        plain[k] = PlainGetFor(id, slots[k]);
    }
}

const VIPropSlots* BuildVIPropSlotTable() {
    static const VIPropSlots table;
    gVIPropSlots.store(&table, std::memory_order_release);
    return &table;
}

} // namespace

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
