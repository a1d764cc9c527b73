// Diagram-primitive support: the call chain of the running VI (CallChain,
// GetCallChain), the error-cluster family that fills a packed cluster with a
// source naming the failing node and, on request, the call chain, errors
// posted to the user through the main thread, node names from the
// application's resources, the VI Server's flag groups, special-path and
// custom-control fix-ups, and the exports that do nothing here.
//
// Calls: the VI objects (caller links, names), the probe module (a custom
// probe continues the chain in the data space it probes), the application
// events (sub-kind 42), the resource manager and the printf engine.
//
// Locking: a call-chain walk holds the starting data space's dsRights; it
// reads caller links that only the main thread changes. The cached source
// format (item 1 of string list 14000 of the application resource file,
// checked to take only the two strings it is given) and the panel procedure
// are set at start-up or by tests only. UpdateDSDebugState takes dsRights.
// Every short string built here is cut at 255 bytes; every walk is bounded
// by kCallChainMaxDepth.
#include "qxsource/exec/primsupport.h"

#include <atomic>
#include <cstring>
#include <string>
#include <vector>

#include "mgsource/debug/dbgtools.h"
#include "mgsource/memory/memory.h"
#include "qxapi/events.h"
#include "qxapi/resource.h"
#include "qxapi/sprintf.h"
#include "qxapi/strings.h"
#include "qxdata/td.h"
#include "qxsource/base/errcluster.h"
#include "qxsource/base/path.h"
#include "qxsource/exec/errordialog.h"
#include "qxsource/exec/execsys.h"
#include "qxsource/exec/panelseams.h"
#include "qxsource/exec/probe.h"
#include "qxsource/exec/stepping.h"
#include "qxsource/typeddata/alignedds.h"
#include "qxsource/typeddata/arrays.h"
#include "qxsource/typeddata/builtintd.h"
#include "qxsource/vi/appconfig.h"
#include "qxsource/vi/appevent.h"
#include "qxsource/vi/appresfile.h"
#include "qxsource/vi/linkername.h"
#include "qxsource/vi/viobj.h"

namespace {

constexpr const char kDefaultSourceFormat[] = "%P:  %P";
std::string gSourceFormat = kDefaultSourceFormat;
MCCookie gNameFile = 0;
bool gNameFileSet = false;
std::atomic<int32> gPostedErrors{0};

const uChar kEmptyPStr[1] = {0};

ConstPStr NameOf(const VIRec* vi) {
    return vi && vi->linkerName ? vi->linkerName->text : kEmptyPStr;
}

std::string FromPStr(ConstPStr p) {
    return p ? std::string(reinterpret_cast<const char*>(p + 1), p[0]) : std::string();
}

// Copies at most 255 bytes of text into a short string.
void ToPStr(const std::string& s, PStr out) {
    const size_t n = s.size() > 255 ? 255 : s.size();
    out[0] = uChar(n);
    std::memcpy(out + 1, s.data(), n);
}

UHandle HandleOfDS(QXDataSpaceHeader* ds) {
    return ds ? reinterpret_cast<UHandle>(uintptr_t(ds->dsHandle)) : nullptr;
}

// The names from dsh's VI up through its callers. A custom probe continues
// in the data space it probes, after an entry naming the signal.
void WalkChain(UHandle dsh, std::vector<std::string>* names) {
    for (int32 depth = 0; dsh && depth < kCallChainMaxDepth; ++depth) {
        QXDataSpaceHeader* h = DSHeader(dsh);
        if (!h) break;
        VIRec* vi = DSVI(h);
        names->push_back(FromPStr(NameOf(vi)));
        UHandle probed = nullptr;
        int32 signal = 0;
        if (vi && ProbeCustomTarget(vi, &probed, &signal)) {
            uChar line[256];
            PPrintf(line, "*** PROBE of signal #%d", int(signal));
            names->push_back(FromPStr(line));
            dsh = probed;
            continue;
        }
        QXDataSpaceHeader* up = CallerHeaderOf(h);
        dsh = up ? HandleOfDS(up) : nullptr;
    }
}

std::string Joined(const std::vector<std::string>& names) {
    std::string s;
    for (size_t i = 0; i < names.size(); ++i) {
        if (i) s += "->";
        s += names[i];
    }
    return s;
}

LStrHandle ClusterSource(const uChar* c) {
    LStrHandle h = nullptr;
    std::memcpy(&h, c + kErrClusterSource, sizeof h);
    return h;
}

// Replaces the text of the cluster's source handle; when the handle cannot
// grow the existing bytes are kept.
void StoreSource(uChar* c, const std::string& text) {
    LStrHandle h = ClusterSource(c);
    const int32 need = int32(sizeof(int32) + text.size());
    if (!h) {
        h = reinterpret_cast<LStrHandle>(DSNewHandle(need));
        if (!h) return;
        std::memcpy(c + kErrClusterSource, &h, sizeof h);
    } else if (DSSetHandleSize(reinterpret_cast<UHandle>(h), need) != kMgErrNone) {
        return;
    }
    (*h)->cnt = int32(text.size());
    if (!text.empty()) std::memcpy((*h)->str, text.data(), text.size());
}

std::string ChainOf(UHandle chainDS) {
    std::vector<std::string> names;
    WalkChain(chainDS, &names);
    return Joined(names);
}

// Source, plus the chain through the format when a chain data space is given.
std::string WithChain(const std::string& source, UHandle chainDS) {
    if (!chainDS) return source;
    const std::string chain = ChainOf(chainDS);
    std::vector<uChar> a(sizeof(int32) + source.size()), b(sizeof(int32) + chain.size());
    const int32 na = int32(source.size()), nb = int32(chain.size());
    std::memcpy(a.data(), &na, 4);
    std::memcpy(a.data() + 4, source.data(), source.size());
    std::memcpy(b.data(), &nb, 4);
    std::memcpy(b.data() + 4, chain.data(), chain.size());
    const char* fmt = gSourceFormat.c_str();
    const int32 len = SPrintf(nullptr, fmt, a.data(), b.data());
    if (len <= 0) return source;
    std::string out(size_t(len), '\0');
    SNPrintf(out.data(), len, fmt, a.data(), b.data());
    return out;
}

std::string UserName(int32 node) {
    uChar name[256];
    GetDiagramNameString(gNameFileSet ? gNameFile : AppResFile(), node, 1, name, 1);
    return FromPStr(name);
}

// The node's name with its suffixes, as a short string (cut at 255).
std::string NodeNameWithArg(int32 node, int32 argIndex, ConstCStr extra) {
    std::string s = UserName(node);
    if (extra && *extra) {
        s += ' ';
        s += extra;
    }
    if (argIndex > 0) s += " (arg " + std::to_string(argIndex) + ")";
    if (s.size() > 255) s.resize(255);
    return s;
}

// Sub-kind 42 carries two messages: a VI stopped with an error (the
// application's error dialog, p1 its waiting element) and an error posted
// by PostErrorToUser, told apart by its mark in p5.
constexpr int32 kPostedErrorMark = 0x50455252; // "PERR"

void HandlePostedError(const AppInternalMsg& msg) {
    if (msg.p[5] != kPostedErrorMark) {
        VIErrorDialog(msg.p[1], msg.p[2], msg.p[3], msg.p[4], msg.p[5]);
        return;
    }
    // p1 code, p2 data space, p3 cluster, p4 the node's name (a DS pointer
    // holding a short string, freed here). No dialogs on this target: the
    // error goes to the debug report.
    auto* name = reinterpret_cast<uChar*>(uintptr_t(uInt32(msg.p[4])));
    DPrintf("error %ld at %p", long(msg.p[1]), name ? static_cast<ConstPStr>(name) : kEmptyPStr);
    if (name) DSDisposePtr(name);
    gPostedErrors.fetch_add(1);
}

} // namespace

// ---- Call chain ----------------------------------------------------------------------------

MgErr GetCallChain(QXDataSpaceHeader* ds, UHandle* namesOut, int32* countOut, int32* bytesOut) {
    if (countOut) *countOut = 0;
    ExecContext* ctx = CurExecContext();
    if (!ds || !ctx || !ctx->current || ctx->current->ds != ds || !namesOut) return kMgErrArg;
    std::vector<std::string> names;
    {
        ThMutexLock hold(DSEntry(ds)->dsRights);
        WalkChain(HandleOfDS(ds), &names);
    }
    const int32 n = int32(names.size());
    // Handles beyond the new count are freed by the resize; the ones kept are
    // reused and grown.
    MgErr err = SetArraySize1DFromTDPtr(BuiltinTD(kBTDString), namesOut, n);
    if (err) return kMgErrMemFull;
    int32 bytes = 0;
    auto* elems = reinterpret_cast<LStrHandle*>(reinterpret_cast<uChar*>(**namesOut) + sizeof(int32));
    for (int32 i = 0; i < n; ++i) {
        const std::string& s = names[size_t(i)];
        if (LStrFromPtr(&elems[i], int32(s.size()), s.data()) != kMgErrNone) return kMgErrMemFull;
        bytes += int32(s.size());
    }
    if (countOut) *countOut = n;
    if (bytesOut) *bytesOut += bytes;
    return kMgErrNone;
}

MgErr CallChainText(UHandle dsh, LStrHandle* out) {
    if (!out) return kMgErrArg;
    const std::string s = ChainOf(dsh);
    return LStrFromPtr(out, int32(s.size()), s.data());
}

extern "C" MgErr CallChain(UHandle* namesOut) {
    ExecContext* ctx = CurExecContext();
    if (!ctx || !ctx->current || !ctx->current->ds) return kMgErrArg;
    return GetCallChain(ctx->current->ds, namesOut, nullptr, nullptr);
}

// ---- Error clusters ------------------------------------------------------------------------

namespace {
// The format is given two long strings (the source, the chain): only "%P"
// conversions, at most two, and "%%" may appear; anything else would read
// arguments that are not there.
bool SourceFormatOK(const char* f) {
    int32 strings = 0;
    for (; *f; ++f) {
        if (*f != '%') continue;
        ++f;
        if (*f == '%') continue;
        if (*f != 'P' || ++strings > 2) return false;
    }
    return true;
}
} // namespace

bool SetErrorSourceFormat(ConstCStr format) {
    if (!format || !*format) {
        gSourceFormat = kDefaultSourceFormat;
        return true;
    }
    if (!SourceFormatOK(format)) {
        DWarn("error source format \"%s\" refused", format);
        return false;
    }
    gSourceFormat = format;
    return true;
}

void ReadErrorSourceFormat() {
    uChar text[256] = {};
    MCCookie app = AppResFile();
    if (!app || RGetIndString(app, text, kErrSourceFormatList, kErrSourceFormatIndex) != kMgErrNone || !text[0]) {
        SetErrorSourceFormat(nullptr);
        return;
    }
    const std::string f(reinterpret_cast<const char*>(text + 1), text[0]);
    if (!SetErrorSourceFormat(f.c_str())) SetErrorSourceFormat(nullptr); // the default instead
}

void SetDiagramNameFile(MCCookie file) {
    gNameFile = file;
    gNameFileSet = file != 0;
}

MgErr SetErrorCluster(void* cluster, Bool32 status, MgErr code, int32 sourceKind, const void* source, UHandle chainDS) {
    if (!cluster) {
        DWarnInternal("NULL error cluster");
        return kMgErrNone;
    }
    PrimSetErrorCluster(cluster, status, code);
    std::string text;
    bool have = true;
    switch (sourceKind) {
    case kErrSrcLStr: {
        auto h = static_cast<LStrHandle>(const_cast<void*>(source));
        if (h && *h && (*h)->cnt > 0) text.assign(reinterpret_cast<const char*>((*h)->str), size_t((*h)->cnt));
        break;
    }
    case kErrSrcCStr:
        if (source) text = static_cast<const char*>(source);
        break;
    case kErrSrcPStr:
        text = FromPStr(static_cast<ConstPStr>(source));
        break;
    default:
        have = false;
        break;
    }
    if (!have && !chainDS) return kMgErrNone;
    StoreSource(static_cast<uChar*>(cluster), WithChain(text, chainDS));
    return kMgErrNone;
}

MgErr SetErrorClusterForNode(void* cluster, Bool32 status, MgErr code, int32 node, UHandle chainDS) {
    return SetErrorClusterWithNodeName(cluster, status, code, node, 0, chainDS);
}

MgErr SetErrorClusterWithNodeName(void* cluster, Bool32 status, MgErr code, int32 node, int32 argIndex,
                                  UHandle chainDS) {
    const std::string name = NodeNameWithArg(node, argIndex, nullptr);
    return SetErrorCluster(cluster, status, code, kErrSrcCStr, name.c_str(), chainDS);
}

MgErr SetErrorClusterWithSource(void* cluster, Bool32 status, MgErr code, int32 node, int32 argIndex, LStrHandle source,
                                UHandle chainDS, Bool32 replace, ConstCStr extra) {
    if (!source || !*source || (*source)->cnt <= 0)
        return SetErrorClusterWithNodeName(cluster, status, code, node, argIndex, chainDS);
    const std::string old(reinterpret_cast<const char*>((*source)->str), size_t((*source)->cnt));
    const std::string name = NodeNameWithArg(node, argIndex, extra);
    const std::string text = replace ? name + " " + old : old + " " + name;
    return SetErrorCluster(cluster, status, code, kErrSrcCStr, text.c_str(), chainDS);
}

// ---- Errors to the user --------------------------------------------------------------------

int32 PostErrorToUser(QXDataSpaceHeader* ds, MgErr code, void* cluster, int32 node) {
    if (!AppSettingInt(kSetProbes398) || !ds) return 1;
    QXDataSpaceHeader* topHdr = ds;
    for (int32 depth = 0; depth < kCallChainMaxDepth; ++depth) {
        QXDataSpaceHeader* up = CallerHeaderOf(topHdr);
        if (!up) break;
        topHdr = up;
    }
    if (topHdr && DSVI(topHdr) && DSVI(topHdr)->viType == kVITypeProxyCaller) return 1;
    VIRec* vi = DSVI(ds);
    if (!vi || !(QXFlagsB(vi) & kVIFlag2Token350) || (vi->viFlags & kVIFlagSubroutinePriority)) return 1;
    const std::string name = UserName(node);
    auto* p = static_cast<uChar*>(DSNewPtr(int32(name.size()) + 1));
    if (!p) return 1;
    ToPStr(name, p);
    const MgErr err =
        PostInternalAppEvent(kWAppWindow, kAppSubKindPostError, code, int32(uintptr_t(ds)), int32(uintptr_t(cluster)),
                             int32(uintptr_t(p)), kPostedErrorMark, 0, kWKeyLast, -1);
    if (err) {
        DSDisposePtr(p);
        return 1;
    }
    return 0;
}

void PrimSupportPostedError(const AppInternalMsg& msg) {
    HandlePostedError(msg);
}

void PrimSupportInit() {
    // Read once, with the application resource file open.
    ReadErrorSourceFormat();
}

void PrimSupportShutdown() {
    gSourceFormat = kDefaultSourceFormat;
    gNameFile = 0;
    gNameFileSet = false;
}

int32 PrimSupportPostedErrors() {
    return gPostedErrors.load();
}

// ---- Node names ----------------------------------------------------------------------------

void GetDiagramNameString(MCCookie resFile, int32 node, int32 index, PStr nameOut, int32 mode) {
    if (!nameOut) return;
    nameOut[0] = 0;
    uChar user[256] = {0}, data[256] = {0};
    const bool hasUser = resFile && RGetIndString(resFile, user, node, index) == kMgErrNone && user[0];
    // The data name: a resource of its own per node, one short string
    // (bounded by the resource's size).
    UHandle dh = nullptr;
    bool hasData = false;
    if (resFile && RGet(resFile, kDiagDataNameType, node, &dh) == kMgErrNone && dh && *dh) {
        const int32 size = AZGetHandleSize(dh); // resource data lives in the AZ zone
        if (size >= 1 && (*dh)[0] > 0 && int32((*dh)[0]) + 1 <= size) {
            std::memcpy(data, *dh, size_t((*dh)[0]) + 1);
            hasData = true;
        }
    }
    switch (mode) {
    case 0:
        if (hasData) {
            PStrCpy(nameOut, data);
        } else {
            const uInt32 type = kDiagDataNameType;
            DWarnInternal("Missing data name '%4c'(%ld)[%ld]", type, long(node), long(index));
            PStrCpy(nameOut, user);
        }
        return;
    case 1:
        PStrCpy(nameOut, user);
        return;
    case 2:
        if (!hasUser) {
            DWarnInternal("GetDiagramNameString(%ld, %ld): no user name!", long(node), long(index));
            PStrCpy(nameOut, reinterpret_cast<ConstPStr>("\3???"));
        } else if (!hasData) {
            DWarnInternal("GetDiagramNameString(%ld, %ld): no data name!", long(node), long(index));
            PStrCpy(nameOut, user);
        } else if (PStrCmp(user, data) == 0) {
            PStrCpy(nameOut, user);
        } else {
            // The printf engine writes at most 255 bytes into a short string:
            // two long names are cut there, never written past the buffer.
            PPrintf(nameOut, "%p\n[%p]", user, data);
        }
        return;
    default:
        return;
    }
}

// ---- VI flag groups ------------------------------------------------------------------------

namespace {

// Bits of the execution flags that group 2 never changes.
constexpr uInt32 kExecFlagsKept = kExecFlagDebug8000 | kExecFlagDebug20;

// The main data space's panel flags (bits 0-2) as flag words A and B give them.
uInt8 PanelFlagsOf(uInt32 a, uInt32 b) {
    uInt8 pf = 0;
    if (a & kVIFlagPanel8000) pf |= uInt8(1 | ((a & kVIFlagPanel40) ? 2 : 0));
    if (b & kVIFlag2Panel) pf |= 4;
    return pf;
}

// What follows a change of flag word A or B into the panel flags. Changes
// of the words on two threads at once may follow in either order, so the
// bits are taken from the words as they are now, not from the change, and
// taken again while the words changed them meanwhile: the last follow-up
// leaves what the words say.
void FollowPanelFlags(VIRec* vi, QXDataSpaceHeader* ds) {
    uInt8 pf = PanelFlagsOf(QXFlagWord(&vi->viFlags), QXFlagsB(vi));
    for (;;) {
        QXFlagWordChange(&ds->panelFlags, 7, pf);
        const uInt8 again = PanelFlagsOf(QXFlagWord(&vi->viFlags), QXFlagsB(vi));
        if (again == pf) return;
        pf = again;
    }
}

void FollowFlagsA(VIRec* vi, QXDataSpaceHeader* ds, uInt32 old, uInt32 now) {
    if (ds && ((old ^ now) & (kVIFlagPanel8000 | kVIFlagPanel40))) {
        FollowPanelFlags(vi, ds);
        UpdateDSDebugState(ds);
    }
}

void FollowFlagsB(VIRec* vi, QXDataSpaceHeader* ds, uInt32 old, uInt32 now) {
    if (ds && ((old ^ now) & kVIFlag2Panel)) FollowPanelFlags(vi, ds);
}

// The window flags with their derived bit: 0x4 is set exactly when 0x10
// and 0x8 both are.
uInt16 WithDerivedWindowBit(uInt16 w) {
    return ((w & 0x10) && (w & 0x8)) ? uInt16(w | 0x4) : uInt16(w & ~0x4);
}

// A change of the window flags from old to now moves the panel's saved
// origin when bit 0x400 changed.
void FollowWindowFlags(VIRec* vi, uInt16 old, uInt16 now) {
    if ((old ^ now) & 0x400) gExecPanelSeams.Now().movePanelOrigin(vi, (now & 0x400) != 0);
}

} // namespace

void ChangeVIFlagGroupBits(VIRec* vi, int32 group, uInt32 clear, uInt32 set) {
    if (!vi) return;
    switch (group) {
    case 0: {
        // The derived bit follows within the same change.
        uInt16 old = QXFlagWord(&vi->windowFlags), now;
        do {
            now = WithDerivedWindowBit(uInt16((old & ~clear) | set));
        } while (!__atomic_compare_exchange_n(&vi->windowFlags, &old, now, true, __ATOMIC_RELAXED, __ATOMIC_RELAXED));
        FollowWindowFlags(vi, old, now);
        return;
    }
    case 1:
        QXFlagWordChange(&vi->kindFlags, uInt16(clear), uInt16(set));
        return;
    case 5:
        QXFlagWordChange(&vi->styleWord, uInt16(clear), uInt16(set));
        return;
    case 2:
    case 3:
    case 4:
        break;
    default:
        return;
    }
    uInt32* w = group == 2 ? &vi->execFlags : group == 3 ? &vi->viFlags : &vi->viFlags2;
    if (group == 2) {
        clear &= ~kExecFlagsKept;
        set &= ~kExecFlagsKept;
    }
    if (!clear && !set) return;
    const uInt32 old = !clear ? QXFlagWordSet(w, set)
                       : !set ? QXFlagWordClear(w, clear)
                              : QXFlagWordChange(w, clear, set);
    const uInt32 now = (old & ~clear) | set;
    QXDataSpaceHeader* ds = vi->mainDS ? DSHeader(vi->mainDS) : nullptr;
    if (group == 3)
        FollowFlagsA(vi, ds, old, now);
    else if (group == 4)
        FollowFlagsB(vi, ds, old, now);
}

void SetVIFlagGroupBits(VIRec* vi, int32 group, uInt32 bits, bool on) {
    ChangeVIFlagGroupBits(vi, group, on ? 0 : bits, on ? bits : 0);
}

void SetVIFlagGroup(VIRec* vi, int32 group, uInt32 value) {
    if (!vi) return;
    QXDataSpaceHeader* ds = vi->mainDS ? DSHeader(vi->mainDS) : nullptr;
    switch (group) {
    case 0: {
        const uInt16 w = WithDerivedWindowBit(uInt16(value));
        FollowWindowFlags(vi, __atomic_exchange_n(&vi->windowFlags, w, __ATOMIC_RELAXED), w);
        return;
    }
    case 1:
        __atomic_store_n(&vi->kindFlags, uInt16(value), __ATOMIC_RELAXED);
        return;
    case 2:
        QXFlagWordChange(&vi->execFlags, ~kExecFlagsKept, value & ~kExecFlagsKept);
        return;
    case 3:
        FollowFlagsA(vi, ds, QXFlagWordChange(&vi->viFlags, ~0u, value), value);
        return;
    case 4:
        FollowFlagsB(vi, ds, QXFlagsBChange(vi, ~0u, value), value);
        return;
    case 5:
        __atomic_store_n(&vi->styleWord, uInt16(value), __ATOMIC_RELAXED);
        return;
    default:
        return;
    }
}

void UpdateDSDebugState(QXDataSpaceHeader* ds) {
    if (!ds) return;
    VIEntry* e = DSEntry(ds);
    const bool locked = e->sig == kVIEntrySig && e->dsRights;
    if (locked) ThMutexAcquire(e->dsRights);
    DSExecB* b = DSB(ds);
    DSDebugState* d = DSDebug(ds, false);
    bool debug = b->panelActive2 || (d && (d->stopRequest || d->showRequest || d->stepRequest));
    for (int32 i = 0; !debug && DSC(ds)->fpObjs && i < DSC(ds)->fpCount; ++i)
        debug = DSC(ds)->fpObjs[i].updateByte != 0;
    debug = debug || (DSC(ds)->nodeDebugTable && d && d->pauseRequest);
    // NodeDebugPending without a data space answers the global switch.
    const bool present = (d && (d->requestFlags || d->stepPending || d->markByte)) || NodeDebugPending(nullptr);
    // Bit value 2 of the debug byte is the clump loop's (a call with debug
    // flags); only the summary bit is ours.
    std::atomic_ref<uInt8> debugByte(b->debugBits);
    if (debug)
        debugByte.fetch_or(1);
    else
        debugByte.fetch_and(uInt8(~1u));
    if (present && !d) d = DSDebug(ds, true);
    if (d) {
        std::atomic_ref<uInt8> presentByte(d->nodeDebugPresent);
        if (present)
            presentByte.fetch_or(1);
        else
            presentByte.fetch_and(uInt8(~1u));
    }
    if (locked) ThMutexRelease(e->dsRights);
}

// ---- Paths and custom controls -------------------------------------------------------------

MgErr AbsolutizeSpecialPath(Path path) {
    if (!FIsAPathOfType(path, kPathRelative)) return kMgErrNone;
    Path copy = FEmptyPath(nullptr);
    if (!copy) return kMgErrMemFull;
    MgErr err = FPathCpy(copy, path);
    if (!err) err = FSetPathType(copy, kPathAbsolute);
    if (!err && FResolveSymbolicPath(copy)) err = FSetPathType(path, kPathAbsolute);
    FDestroyPath(&copy);
    return err;
}

MgErr FixCustomControlTypedefName(VIRec* vi) {
    if (!vi || vi->viType != kVITypeCustomControl || !vi->connPane || !*vi->connPane) return kMgErrNone;
    UHandle h = vi->connPane;
    const int32 size = DSGetHandleSize(h);
    const uChar* b = *h;
    if (size < 10 || b[2] != NamedTypeWrapper) return kMgErrNone;
    const int32 tdSize = TDGetU16(b);
    const int32 nameLen = b[8];
    const int32 nameBytes = (1 + nameLen + 1) & ~1;
    if (tdSize > size || 8 + nameBytes > tdSize) return kMgErrNone; // not a wrapper we can read
    ConstPStr viName = NameOf(vi);
    if (PStrCmp(b + 8, viName) == 0) return kMgErrNone;
    const int32 inner = tdSize - 8 - nameBytes;
    const int32 newNameBytes = (1 + viName[0] + 1) & ~1;
    const int32 newSize = 8 + newNameBytes + inner;
    // The descriptor's size is a 16-bit word: a longer one cannot be written.
    if (newSize > 0xFFFF) return kMgErrMemFull;
    UHandle nh = DSNewHClr(newSize);
    if (!nh) return kMgErrMemFull;
    uChar* d = *nh;
    TDPutU16(d, uInt16(newSize));
    std::memcpy(d + 2, b + 2, 2); // the wrapper's code and flags
    std::memcpy(d + 4, b + 4, 4);
    std::memcpy(d + 8, viName, size_t(viName[0]) + 1);
    std::memcpy(d + 8 + newNameBytes, b + 8 + nameBytes, size_t(inner));
    DSDisposeHandle(h);
    vi->connPane = nh;
    return kMgErrNone;
}

// ---- Exports that do nothing here ----------------------------------------------------------

extern "C" MgErr QXImageToGIF() {
    return kMgErrNone;
}

extern "C" int32 DoExplainChangesBox() {
    return 1;
}

extern "C" MgErr CfgGetPathList() {
    return kMgErrNotSupported;
}
