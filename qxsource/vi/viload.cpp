// VI loading. Owns gQXLoadErrorCode, the engine's current and oldest
// compatible versions as the loader sees them, and the readers of the
// instrument state. Calls the resource manager (every resource is copied out
// and checked against its own size before a field is read), the type
// descriptor validator and standard form, the data-space builder, the VI
// objects, the linker (AddLinkInfo, AddPublic) and, through one seam, the
// compiled-code binder. Main thread only; no locks.
//
// Load stages and the clean-up of a failure (see LoadInstrument):
//
//   stage 0 --state read, VI initialised--> 1 --data space linked--> 2
//          --code prepared, VI listed--> 3
//
//   failed in 0: the bare object is deleted, the path and file disposed
//   failed in 1, 2: the VI is disposed (its data space and any public made)
//   failed in 3: the VI is disposed with its links
//
// Invariants:
//  1. No field of a resource is read past the resource's size: every reader
//     below works on a copy whose size it checks first.
//  2. Type descriptors pass TDValidate before anything walks them.
//  3. gQXLoadErrorCode holds, outside a load, the value it had before it.
#include "qxsource/vi/viload.h"

#include <cstring>
#include <new>
#include <string>
#include <vector>

#include "mgsource/debug/dbgtools.h"
#include "mgsource/files/InputBuf.h"
#include "mgsource/text/StringOutput.h"
#include "qxapi/files.h"
#include "qxapi/memory.h"
#include "qxapi/resource.h"
#include "qxapi/strings.h"
#include "qxdata/dataspace.h"
#include "qxdata/td.h"
#include "qxsource/base/path.h"
#include "qxsource/typeddata/datacompare.h"
#include "qxsource/typeddata/flatstream.h"
#include "qxsource/typeddata/tdvalidate.h"
#include "qxsource/vi/appconfig.h"
#include "qxsource/vi/appevent.h"
#include "qxsource/vi/archive.h"
#include "qxsource/vi/linker.h"
#include "qxsource/vi/linkload.h"
#include "qxsource/vi/vibindingseams.h"
#include "qxsource/vi/vicodebind.h"
#include "qxsource/vi/viobj.h"
#include "qxsource/vi/viopen.h"
#include "qxsource/vi/vipathutil.h"
#include "qxsource/vi/visearch.h"
#include "qxsource/vi/vitags.h"
#include "qxsource/vi/vitagseams.h"

int32 gQXLoadErrorCode = 0;

namespace {

using Bytes = std::vector<uChar>;

constexpr uInt32 kRSID = FourCC("RSID"), kQXSR = FourCC("QXSR"), kQXIN = FourCC("QXIN"), kVers = FourCC("vers"),
                 kLIvi = FourCC("LIvi"), kLIfp = FourCC("LIfp"), kLIds = FourCC("LIds"), kCPTM = FourCC("CPTM"),
                 kDSTM = FourCC("DSTM"), kDFDS = FourCC("DFDS"), kVICD = FourCC("VICD"), kVITS = FourCC("VITS"),
                 kTlEL = FourCC("TlEL"), kI386 = FourCC("i386"), kCodeVerifier = FourCC("code");

constexpr uInt32 kVIFlagSubroutine = 0x20000;
constexpr uInt32 kExecFlagDebugCapable = 0x200;
constexpr uInt32 kVIFlagsBadMask = 0x8041001F;
constexpr uInt32 kExecFlagsBadMask = 0x13000;
constexpr int32 kCodeOwnerOffset = 24;
constexpr int32 kCodeSelfOffset = 12;

FlatVersion gCurrentVersion = kFlatVersionApp;
FlatVersion gOldestCompatible = 0;

uInt32 FourCCAt(const uChar* p) {
    uInt32 v;
    std::memcpy(&v, p, 4);
    return v;
}

uInt32 Be32(const uChar* p) {
    return uInt32(p[0]) << 24 | uInt32(p[1]) << 16 | uInt32(p[2]) << 8 | p[3];
}
uInt16 Be16(const uChar* p) {
    return uInt16(p[0] << 8 | p[1]);
}

// A copy of a resource; false when it is missing.
bool GetRes(MCCookie rf, uInt32 type, int32 id, Bytes* out) {
    UHandle h = nullptr;
    if (!rf || RGet(rf, type, id, &h) != kMgErrNone || !h) return false;
    int32 n = AZGetHandleSize(h);
    out->assign(*h, *h + (n > 0 ? n : 0));
    RRelease(h);
    return true;
}

UHandle NewHandleOf(const Bytes& b, bool ds) {
    UHandle h = ds ? DSNewHandle(int32(b.size())) : AZNewHandle(int32(b.size()));
    if (h && !b.empty()) std::memcpy(*h, b.data(), b.size());
    return h;
}

// The instrument state as stored, before it is applied to the VI.
struct InstrState {
    uInt32 version = 0, viFlags = 0, viFlags2 = 0, rtMenu = 0;
    int16 contentBits = 0, style = 0, kindFlags = 0, windowFlags = 0;
    uInt32 execFlags = 0, eState = 0;
    int16 priority = 0, viType = 0;
    int32 execSystem = 0;
    uInt32 link[3] = {0, 0, 0};
    uChar id[16] = {};
    uInt32 word4 = 1, word5 = 1;
    uInt16 wordAfter = 0xFFFF, lastWord = 0;
};

// The size the current layout takes for its version.
int32 StateSizeFor(uInt32 v) {
    if (v < 0x6502020) return 68;
    if (v < 0x7004005) return 76;
    if (v < 0x7004031) return 78;
    if (v < 0x7006019) return 82;
    return 80;
}

bool ReadCurrentState(const Bytes& b, InstrState* s) {
    if (b.size() < 68) return false;
    const uChar* p = b.data();
    s->version = Be32(p);
    if (int32(b.size()) < StateSizeFor(s->version)) return false;
    s->viFlags = Be32(p + 4);
    s->viFlags2 = Be32(p + 8);
    s->rtMenu = Be32(p + 12);
    s->contentBits = int16(Be16(p + 16));
    s->style = int16(Be16(p + 18));
    s->kindFlags = int16(Be16(p + 20));
    s->windowFlags = int16(Be16(p + 22));
    s->execFlags = Be32(p + 24);
    s->eState = Be32(p + 28);
    s->priority = int16(Be16(p + 32));
    s->viType = int16(Be16(p + 34));
    s->execSystem = int32(Be32(p + 36));
    for (int i = 0; i < 3; ++i)
        s->link[i] = Be32(p + 40 + 4 * i);
    std::memcpy(s->id, p + 52, 16);
    if (s->version >= 0x6502020) {
        s->word4 = Be32(p + 68);
        s->word5 = Be32(p + 72);
    }
    s->wordAfter = s->version >= 0x7004005 ? Be16(p + 76) : 0xFFFF;
    if (s->version >= 0x7006019)
        s->lastWord = Be16(p + 78);
    else if (s->version >= 0x7004031)
        s->lastWord = uInt16(Be32(p + 78));
    else
        s->lastWord = 0;
    return true;
}

// The old layout is read only as far as the resource holds: the fields up to
// viFlags2 (offset 400) must all be there, those after it fall back to their
// defaults when the resource ends before them.
bool ReadOldState(const Bytes& b, InstrState* s) {
    const size_t n = b.size();
    if (n < 404) return false;
    const uChar* p = b.data();
    s->viFlags = Be32(p);
    s->contentBits = int16((Be32(p + 16) ? 2 : 0) | (Be32(p + 28) ? 1 : 0));
    s->execFlags = Be32(p + 52);
    s->kindFlags = int16(Be16(p + 84));
    s->windowFlags = int16(Be16(p + 86));
    s->priority = int16(Be16(p + 88));
    s->viType = int16(Be16(p + 90));
    s->version = Be32(p + 96);
    s->viFlags2 = Be32(p + 400);
    s->style = int16(Be16(p + 44));
    s->execSystem = n >= 408 ? int32(Be32(p + 404)) : 1;
    s->eState = n >= 416 ? Be32(p + 412) : 1;
    s->rtMenu = n >= 428 ? Be32(p + 424) : 0;
    if (n >= 476) std::memcpy(s->id, p + 460, 16);
    s->word4 = s->word5 = 1;
    s->wordAfter = 0xFFFF;
    s->lastWord = 0;
    return true;
}

void RepairState(InstrState* s) {
    if ((s->viFlags & kVIFlagSubroutine) && (s->execFlags & kExecFlagDebugCapable)) {
        s->execFlags &= ~kExecFlagDebugCapable;
        DPrintf("Fixing instrState, remove viDebugCapable from subroutine VI");
    }
    s->execFlags &= ~0x10000000u;
}

void ApplyState(VIRec* vi, const InstrState& s) {
    vi->version = s.version;
    vi->viFlags = s.viFlags;
    vi->viFlags2 = s.viFlags2;
    vi->rtMenu.menuWord = s.rtMenu;
    vi->contentBits = s.contentBits;
    vi->styleWord = uInt16(s.style);
    vi->kindFlags = uInt16(s.kindFlags);
    vi->windowFlags = uInt16(s.windowFlags);
    vi->execFlags = s.execFlags;
    vi->eState = s.eState;
    vi->priority = uInt16(s.priority);
    vi->viType = s.viType;
    vi->execSystem = uInt32(s.execSystem);
    std::memcpy(vi->stamps, s.link, sizeof vi->stamps);
    std::memcpy(vi->id, s.id, 16);
    vi->lastWords[3] = s.word4;
    vi->lastWords[4] = s.word5;
    vi->stateWord = s.wordAfter;
    vi->lastWord = s.lastWord;
}

void SetEState(VIRec* vi, uInt32 state) {
    QXEStateSet(vi, state);
}

// The recorded date and locked state of the VI's file.
bool SetVIFileInfo(VIRec* vi, Path path, MCCookie rf, int32 inArchive) {
    uInt32 date = 0;
    int32 readOnly = 0;
    if (inArchive && path && FIsAPath(path)) {
        ArchiveFileInfo info{};
        if (ArchiveGetFileInfo(path, &info) != kMgErrNone) return false;
        date = info.mdate;
        Path dir = FEmptyPath(nullptr);
        if (dir && FDirName(path, dir) == kMgErrNone) {
            uInt32 d = 0;
            RGetModDate(dir, 0, &d, &readOnly);
        }
        FDestroyPath(&dir);
    } else if (RGetModDate(nullptr, rf, &date, &readOnly) != kMgErrNone) {
        return false;
    }
    vi->fileDate = date;
    if (readOnly)
        vi->viFlags2 |= kVIFlag2FileLocked;
    else
        vi->viFlags2 &= ~kVIFlag2FileLocked;
    return true;
}

// The stored name of the first public of a link-information block, or null.
const uChar* StoredName(const Bytes& block) {
    if (block.size() < 7 || 7u + block[6] > block.size()) return nullptr;
    return block.data() + 6;
}

bool EndsWithExt(Path path, uInt32 type) {
    uChar name[256] = {0};
    if (!path || FNamePtr(path, name) != kMgErrNone) return false;
    return PStrHasRezExt(name) == type;
}

// The first element of the type map must be the 328-byte header block.
// 0 sound, 1 resized to 328, -1 not a header.
int32 CheckHeaderElement(UHandle typeMap) {
    TD* map = TDAt(*typeMap);
    TD* cluster = const_cast<TD*>(TDSkipWrapper(map));
    if (TDCode(cluster) != kTDCluster || TDEltCount(cluster) < 1) return -1;
    TD* first = const_cast<TD*>(TDClusterFirstElt(cluster));
    if (DataSize(first) == int32(kQXDataSpaceHeaderSize)) return 0;
    const uInt8 code = TDCode(first);
    if ((code != 0x60 && code != 0x63) || TDSize(first) < 8) return -1;
    TDPutI32(TDBytes(first) + 4, int32(kQXDataSpaceHeaderSize));
    return 1;
}

// The code resource's platform: the tag at 4 when the header carries the
// verifier "code" at 20, else the tag at 16. 0 when the resource is too short
// to say.
uInt32 CodePlatform(const Bytes& code) {
    if (code.size() >= 24 && std::memcmp(code.data() + 20, "code", 4) == 0) return FourCCAt(code.data() + 4);
    if (code.size() >= 20) return FourCCAt(code.data() + 16);
    return 0;
}

void CloseFile(MCCookie& rf) {
    if (rf) RCloseFile(rf);
    rf = 0;
}

} // namespace

UHandle LoadStoredTD(const void* bytes, int32 n, FlatVersion version, bool typeMap) {
    if (!bytes || n < 4) return nullptr;
    TDValidateOpts opts;
    opts.version = version;
    // A type map is data (the data space is built by walking it); only a
    // connector pane is a function.
    opts.flags = kTDValStandardOrder | (typeMap ? kTDValTypeMap : kTDValAllowFunctions);
    int32 size = 0;
    if (TDValidate(bytes, n, opts, &size) != kMgErrNone || size <= 0 || size > n) return nullptr;
    UHandle h = AZNewHandle(size);
    if (!h) return nullptr;
    std::memcpy(*h, bytes, size_t(size));
    const FlatVersion saved = SetMutationVersion(version);
    MgErr err = TDStandardizeCore(TDAt(*h), 0, version);
    // A type map is measured as one (its size word may hold 0xFFFF); any
    // other descriptor fills its handle, name and all.
    if (!err && version != TDCurrentVersion())
        err = typeMap ? MutateTypeMap(h, 0, 0, version, nullptr) : MutateTDHandle(h, 0, version, nullptr);
    SetMutationVersion(saved);
    if (err) {
        AZDisposeHandle(h);
        return nullptr;
    }
    return h;
}

void VILoadSetVersions(FlatVersion current, FlatVersion oldestCompatible) {
    gCurrentVersion = current ? current : kFlatVersionApp;
    gOldestCompatible = oldestCompatible;
}

FlatVersion VILoadCurrentVersion() {
    return gCurrentVersion;
}

MgErr LoadErrorToMgErr(int32 loadError) {
    switch (loadError) {
    case 0:
        return kMgErrNone;
    case kLoadErrTooNew:
        return kMgErrVITooNew;
    case kLoadErrTooOld:
        return kMgErrVITooOld;
    case kLoadErrMemory:
        return kMgErrMemFull;
    default:
        return kMgErrVILoadFailed;
    }
}

int32 CheckVIFileVersion(uInt32 version, MCCookie rf, int32* ok) {
    if (!ok) {
        DWarn("Bad Argument");
        return 1;
    }
    if (version > gCurrentVersion) {
        Bytes vers;
        if (GetRes(rf, kVers, 4, &vers) && vers.size() >= 4 && Be32(vers.data()) <= gCurrentVersion) {
            *ok = 1;
            return 0;
        }
        *ok = 0;
        return kLoadErrTooNew;
    }
    if (version < gOldestCompatible) {
        *ok = 0;
        return kLoadErrTooOld;
    }
    *ok = 1;
    return 0;
}

MgErr ReadNamedResourceId(MCCookie rf, ConstPStr name, int32* id) {
    if (!id) return kMgErrArg;
    *id = 0;
    UHandle h = nullptr;
    if (!rf || !name || RGetNamed(rf, kRSID, name, &h) != kMgErrNone || !h) return kMgErrNone;
    if (AZGetHandleSize(h) >= 4) *id = int32(Be32(*h));
    RRelease(h);
    return kMgErrNone;
}

MgErr LoadVITaggedData(VIRec* vi) {
    if (!vi) return kMgErrArg;
    if (!vi->resFile) return kMgErrNone;
    Bytes b;
    if (!GetRes(vi->resFile, kVITS, vi->resourceId, &b)) return kMgErrNotFound;
    MemInputBuf in(b.data(), int32(b.size()));
    QXDataReader r(&in, vi->version ? vi->version : gCurrentVersion, 0, BigEndianizer());
    return gVITagSeams.Now().unflatten(&vi->taggedData.own, &r);
}

namespace {

// Everything LoadInstrument keeps between its steps.
struct LoadCtx {
    Path path;
    uInt32 flags;
    ConstPStr name;
    MCCookie rf;
    int32 inArchive;
    VIRec* vi = nullptr;
    int32 stage = 0;
    int32 linkStatus = 2;
    bool remote = false;
    bool headerResized = false;
    bool wasReentrant = false;
    bool protectedVI = false;
    Bytes livi;
    bool haveLivi = false;
    UHandle lids = nullptr; // DS handle
    UHandle flatDefaults = nullptr;
    Bytes bindings; // the stored publishing bindings ('TlEL')
    bool haveBindings = false;
};

int32 Fail(LoadCtx&, int32 err) {
    gQXLoadErrorCode = err;
    return err;
}

// Stages 0 and 1: the state, the pane, the type map and the data space.
int32 LoadStateAndData(LoadCtx& c) {
    int32 resId = 0;
    ReadNamedResourceId(c.rf, c.name, &resId);
    c.vi = new (std::nothrow) VIRec;
    if (!c.vi) return Fail(c, kLoadErrNoState);
    VIRec* vi = c.vi;
    InstrState s;
    Bytes b;
    bool haveState = GetRes(c.rf, kQXSR, resId, &b) ? ReadCurrentState(b, &s)
                                                    : (GetRes(c.rf, kQXIN, resId, &b) && ReadOldState(b, &s));
    if (!haveState) return Fail(c, kLoadErrNoState);
    RepairState(&s);
    int32 ok = 0;
    if (int32 e = CheckVIFileVersion(s.version, c.rf, &ok)) return Fail(c, e);
    ApplyState(vi, s);
    if (vi->eState) SetEState(vi, kVIStateIdle);
    if (c.inArchive)
        vi->viFlags3 |= kVIFlag3InArchive;
    else
        vi->viFlags3 &= ~kVIFlag3InArchive;
    vi->viFlags2 &= ~0x41u;
    vi->resFile = c.rf;
    c.rf = 0; // the VI holds it now
    if (!SetVIFileInfo(vi, c.path, vi->resFile, c.inArchive)) return Fail(c, kLoadErrNoState);

    // Stage 1.
    c.stage = 1;
    vi->codeHandle = nullptr;
    vi->typeMap = nullptr;
    vi->refListWord = 0xFFFFFFFF;
    vi->lastWords[1] = vi->lastWords[2] = 0;
    vi->path = c.path;
    c.path = nullptr;
    vi->viFlags |= 0x2000000;
    vi->resourceId = resId;
    vi->defaultBlock = AZNewHClr(4);
    if (!vi->defaultBlock) return Fail(c, kLoadErrNoState);
    if (vi->viFlags & kVIFlagSubroutine) {
        vi->priority = 5;
        vi->execSystem = 0xFFFFFFFF;
    } else if (vi->priority >= 5) {
        vi->priority = 4;
    }
    c.wasReentrant = vi->viFlags & kVIFlagReentrant;
    vi->viFlags &= ~kVIFlagReentrant;
    // Version repairs.
    if (vi->version < 0x6502011) vi->viFlags2 &= ~0xC00000u;
    if (vi->version < 0x7006011 && (vi->viFlags2 & 0x80000)) vi->viFlags2 |= 0x10000;
    if (vi->version < 0x7006052) vi->viFlags2 &= ~0x80000010u;
    // Flag hygiene.
    if (vi->viFlags & 0x18) {
        vi->viFlags &= ~0x18u;
        if (!(vi->viFlags & kVIFlagsBadMask)) SetEState(vi, kVIStateIdle);
    }
    vi->viFlags &= ~0x08000080u;
    vi->viFlags2 &= ~0x20C00u;
    vi->viFlags3 &= ~0xD07u;
    vi->execFlags =
        (vi->execFlags & ~(0x40u | 0x80 | 0x100 | 0x400 | 0x800 | 0x4000 | 0x20000 | 0x80000 | 0x4000000)) | 0x800000;
    if (c.flags & kLoadRemoteClient) vi->viFlags2 |= kVIFlag2RemotePanelClient;
    c.remote = vi->viFlags2 & kVIFlag2RemotePanelClient;
    vi->viFlags = (vi->viFlags & ~0x60000000u) | 0x200 | 0x2000;
    vi->execFlags &= ~0x20000000u;
    if (c.flags & kLoadBareObject) {
        vi->viType = 0;
        vi->viFlags2 = 4;
    }
    // The VI's name: one reference for the VI.
    LinkerName* ln = nullptr;
    LinkerNameFindOrCreate(c.name, &ln);
    if (!ln) return Fail(c, kLoadErrNoState);
    vi->linkerName = ln;
    LinkerNameAddRef(ln);
    // A VI saved under another name: its link information takes the new one.
    c.haveLivi = GetRes(vi->resFile, kLIvi, resId, &c.livi);
    if (c.haveLivi) {
        const uChar* stored = StoredName(c.livi);
        if (stored && PStrCaseCmp(stored, c.name) != 0) {
            if (!c.remote) DPrintf("document modified (0x10000200): renamed VI %p", c.name);
            UHandle h = NewHandleOf(c.livi, true);
            if (h && ReplaceFirstPublicName(h, c.name) == kMgErrNone) c.livi.assign(*h, *h + DSGetHandleSize(h));
            if (h) DSDisposeHandle(h);
        }
    }
    // Connector pane.
    if (!GetRes(vi->resFile, kCPTM, resId, &b)) return Fail(c, kLoadErrNoConnPane);
    vi->connPane = LoadStoredTD(b.data(), int32(b.size()), vi->version, false);
    if (!vi->connPane) return Fail(c, kLoadErrNoConnPane);
    // A terminal linked to a partner the pane does not have would make every
    // call of the VI read and write outside its parameter table.
    if (ConPaneCheckPartners(TDAt(*vi->connPane)) != kMgErrNone) return Fail(c, kLoadErrNoConnPane);
    if (vi->viType == kVITypeCustomControl && (vi->viFlags & 0x200000) && AZGetHandleSize(vi->connPane) >= 8)
        vi->lastWords[0] = TDGetU32(*vi->connPane + 4);
    // Type map and data space.
    if (vi->contentBits & 1) {
        if (!GetRes(vi->resFile, kDSTM, resId, &b)) return Fail(c, kLoadErrNoTypeMap);
        UHandle az = LoadStoredTD(b.data(), int32(b.size()), vi->version, true);
        if (!az) return Fail(c, kLoadErrNoTypeMap);
        const int32 n = AZGetHandleSize(az);
        vi->typeMap = DSNewHandle(n);
        if (vi->typeMap) std::memcpy(*vi->typeMap, *az, size_t(n));
        AZDisposeHandle(az);
        if (!vi->typeMap) return Fail(c, kLoadErrMemory);
        const int32 header = CheckHeaderElement(vi->typeMap);
        if (header < 0) return Fail(c, kLoadErrNoTypeMap);
        c.headerResized = header > 0;
        if (!(TDFlags(TDSkipWrapper(TDAt(*vi->typeMap))) & kTDFlagDefaultIsBuiltin)) {
            if (!GetRes(vi->resFile, kDFDS, resId, &b)) return Fail(c, kLoadErrNoDefaults);
            c.flatDefaults = NewHandleOf(b, false);
            if (!c.flatDefaults) return Fail(c, kLoadErrNoDefaults);
        }
        vi->mainDS = NewDataSpaceFromTDStrict(reinterpret_cast<TD**>(vi->typeMap), c.flatDefaults, 0);
        if (c.flatDefaults) AZDisposeHandle(c.flatDefaults);
        c.flatDefaults = nullptr;
        if (!vi->mainDS) return Fail(c, kLoadErrNoDefaults);
        QXDataSpaceHeader* ds = DSHeader(vi->mainDS);
        ds->vi = uint32_t(uintptr_t(vi));
        if (c.headerResized) ds->state |= 1; // recompile mark
        if (vi->version < 0x5008007) ds->oldVersionWord = 0;
    }
    if (vi->viType != kVITypeProbe && vi->typeMap) {
        Bytes lids;
        if (!GetRes(vi->resFile, kLIds, resId, &lids)) return Fail(c, kLoadErrNoDSLinks);
        // The data space's block names the VI as well, with or without a
        // block of the VI: its public is found, and removed, by that name.
        const uChar* stored = StoredName(lids);
        if (stored && PStrCaseCmp(stored, c.name) != 0) {
            UHandle h = NewHandleOf(lids, true);
            if (h && ReplaceFirstPublicName(h, c.name) == kMgErrNone) lids.assign(*h, *h + DSGetHandleSize(h));
            if (h) DSDisposeHandle(h);
        }
        c.lids = NewHandleOf(lids, true);
        if (!c.lids) return Fail(c, kLoadErrMemory);
    }
    return 0;
}

// Stage 1 (code) and the data-space links, to stage 2.
int32 LoadCodeAndLinkDS(LoadCtx& c) {
    VIRec* vi = c.vi;
    const bool codeWanted = !c.remote && !(c.flags & (kLoadNoCode | kLoadBareObject));
    if (codeWanted && !c.headerResized && (vi->contentBits & 2)) {
        Bytes code;
        if (GetRes(vi->resFile, kVICD, vi->resourceId, &code)) {
            if (CodePlatform(code) != kI386) return Fail(c, kLoadErrPlatform);
            if (code.size() < size_t(kCodeOwnerOffset + 4)) return Fail(c, kLoadErrPlatform);
            vi->codeHandle = NewHandleOf(code, false);
            if (!vi->codeHandle) {
                DPrintf("document modified (0x10000004): no room for the code of %p", c.name);
            } else {
                const uInt32 owner = uInt32(uintptr_t(vi));
                std::memcpy(*vi->codeHandle + kCodeOwnerOffset, &owner, 4);
                std::memset(*vi->codeHandle + kCodeSelfOffset, 0, 4);
            }
        } else {
            DPrintf("document modified (0x10000004): no code resource in %p", c.name);
        }
    } else if (codeWanted) {
        DPrintf("document modified (0x10000004): code of %p not read", c.name);
    }
    if (!vi->codeHandle) {
        if (codeWanted && !(vi->execFlags & kExecFlagCompileNeeded)) {
            DWarn("Expected viCompileNeeded, %d", int(vi->execFlags));
            return Fail(c, kLoadErrNoCode);
        }
        QXFlagWordClear(&vi->viFlags, kVIFlagBrokenCode);
        if (!(vi->viFlags & kVIFlagsBadMask)) SetEState(vi, kVIStateIdle);
    }
    if (vi->mainDS && (c.lids || vi->viType == kVITypeProbe)) {
        if (vi->codeHandle && !c.remote && !(c.flags & kLoadBareObject) && c.lids) {
            LinkLoadClearSubrFailure();
            static const uInt32 kDSClasses[] = {kLinkDataSpace};
            LinkLoadStatus status = kLinkLoadBySearch;
            const MgErr r = AddLinkInfoOf(vi->mainDS, kDSClasses, 1, c.lids, vi->path, &status);
            if (r == kLinkErrBadDSLinkInfo || r == kLinkErrBadVILinkInfo) return Fail(c, kLoadErrNoDSLinks);
            if (!r && (status == kLinkLoadEndLoad || status == kLinkLoadStop)) c.linkStatus = status;
            if (LinkLoadSubrFailed()) {
                DPrintf("subroutine failed while linking %p", c.name);
                c.stage = 2;
                return Fail(c, kLoadErrSubroutine);
            }
        } else if (!(c.flags & kLoadBareObject)) {
            AddPublic(vi->mainDS, c.name, kLinkDataSpace, nullptr, vi->path);
        }
    }
    c.stage = 2;
    return 0;
}

// Stage 2: tags, subVIs, the data space made ready, the code bound.
int32 LoadLinksAndCode(LoadCtx& c) {
    VIRec* vi = c.vi;
    // A VI saved as a template keeps its stored template mark; a file whose
    // name carries its type's own extension (a VI's or a control's) is never
    // a template, whatever its stored state says.
    const bool inArchiveName = vi->path && FIsAPath(vi->path);
    if (inArchiveName &&
        (((vi->viType == kVITypeVI || vi->viType == kVITypeLinked4) && EndsWithExt(vi->path, kLinkVI)) ||
         (vi->viType == kVITypeCustomControl && EndsWithExt(vi->path, kLinkControl))))
        QXFlagsBClear(vi, kVIFlag2Template);
    if (LoadVITaggedData(vi) != kMgErrNone) {
        DPrintf("Error Loading VI Tags from LoadInstrument");
        return Fail(c, kLoadErrNoState);
    }
    if (vi->viType != kVITypeProbe && !c.haveLivi) return Fail(c, kLoadErrNoVILinks);
    if (vi->contentBits & 4) {
        // Publishing bindings: read now, made once the data space and the
        // code are ready (their keys name its front-panel objects).
        if (!GetRes(vi->resFile, kTlEL, vi->resourceId, &c.bindings)) return Fail(c, kLoadErrNoBindings);
        c.haveBindings = true;
    }
    if (!(c.flags & kLoadKeepFile)) CloseFile(vi->resFile);
    FileLoadLogPhase("LoadSubVIs", c.name);
    if (c.haveLivi && !c.remote && !(c.flags & kLoadBareObject)) {
        UHandle h = NewHandleOf(c.livi, true);
        if (!h) return Fail(c, kLoadErrMemory);
        // The public must be of the class the VI's type gives, the one it is
        // found (and removed) by.
        const uInt32 cls = vi->viType == kVITypeCustomControl ? kLinkControl : kLinkVI;
        LinkLoadStatus status = kLinkLoadBySearch;
        const MgErr r = AddLinkInfoOf(vi, &cls, 1, h, vi->path, &status);
        DSDisposeHandle(h);
        if (r == kLinkErrBadDSLinkInfo || r == kLinkErrBadVILinkInfo || !VIPublicOf(vi))
            return Fail(c, kLoadErrNoVILinks);
        if (!r && (status == kLinkLoadEndLoad || status == kLinkLoadStop)) c.linkStatus = status;
    }
    FileLoadLogPhase("Done LoadSubVIs", c.name);
    if ((vi->execFlags & 0x40000) && !(vi->viFlags & kVIFlagsBadMask))
        QXFlagWordSet(&vi->execFlags, kExecFlagCompileNeeded);
    if (vi->mainDS) {
        InitDataSpace(vi->mainDS);
        if (!c.remote && vi->codeHandle && !c.headerResized) {
            const int32 r = QXBindVICode(vi, *vi->codeHandle, size_t(AZGetHandleSize(vi->codeHandle)));
            if (r > 0) {
                c.stage = 3;
                return Fail(c, r);
            }
            if (r != 0) QXFlagWordSet(&vi->execFlags, kExecFlagNoUsableCode);
        } else if (!c.remote) {
            QXFlagWordSet(&vi->execFlags, kExecFlagNoUsableCode);
        }
    }
    if (c.haveBindings) gVIBindingSeams.Now().load(vi, c.bindings.data(), int32(c.bindings.size()));
    return 0;
}

// Stage 3: the VI's state settled and the VI listed.
int32 FinishLoad(LoadCtx& c) {
    VIRec* vi = c.vi;
    c.stage = 3;
    if (vi->eState && ((vi->viFlags & kVIFlagsBadMask) || (vi->execFlags & kExecFlagsBadMask))) SetEState(vi, 0);
    if (c.linkStatus == 5) return Fail(c, kLoadErrMemory);
    if (c.wasReentrant && !c.remote) {
        if (vi->mainDS && DataSpacePublicOf(vi->mainDS))
            SetVIReentrant(vi, true);
        else
            QXFlagWordSet(&vi->viFlags, kVIFlagReentrant);
    }
    if (vi->viType != kVITypeProbe && !(c.flags & kLoadBareObject)) {
        if (!IsVIInMemory(vi)) InsertVIInList(vi);
        SetPurgeability(vi, false);
        c.protectedVI = true;
    }
    QXFlagWordClear(&vi->viFlags3, 0x400u);
    if (vi->execFlags & 0x20) QXFlagWordSet(&vi->viFlags, 0x40000);
    if (VIOpenMode() == 3 && (QXFlagsB(vi) & kVIFlag2Template)) {
        FDestroyPath(&vi->path);
        RefreshVILinkRecords(vi);
    }
    return 0;
}

// While a VI loads, the folder of its file is the folder "<topvi>" names, so
// that the search path finds the files the VI links to beside it; a subVI
// loaded meanwhile has its own folder for its own load, then the caller's
// folder is back.
class LoaderFolderScope {
public:
    explicit LoaderFolderScope(Path viPath) {
        mSaved = FEmptyPath(nullptr);
        if (mSaved && FGetSpecialDir(kSpecTopVI, mSaved) != kMgErrNone) FDestroyPath(&mSaved);
        if (!viPath || !FIsAbsPath(viPath)) return;
        Path folder = qxvi::CopyPath(viPath);
        if (folder && FDirName(viPath, folder) == kMgErrNone) SetLoaderVIFolder(folder);
        FDestroyPath(&folder);
    }
    ~LoaderFolderScope() {
        SetLoaderVIFolder(mSaved);
        FDestroyPath(&mSaved);
    }
    LoaderFolderScope(const LoaderFolderScope&) = delete;
    LoaderFolderScope& operator=(const LoaderFolderScope&) = delete;

private:
    Path mSaved = nullptr;
};

} // namespace

int32 LoadInstrument(Path path, uInt32 loadFlags, ConstPStr viName, MCCookie rf, VIRec** viOut, int32 inArchive,
                     MgErr* errOut) {
    static const uChar kNoName[1] = {0};
    if (viOut) *viOut = nullptr;
    const LoaderFolderScope folderScope(path);
    if (FileLoadLogIsOpen() && path) DPrintf("Loading: %s", qxvi::PathText(path).c_str());
    if (path && AppSettingInt(kSetNumStatusItemsToLog) != 0)
        StatusLogPrintf("Loading: %s", qxvi::PathText(path).c_str());
    FileLoadLogPhase("StartLoad", viName ? viName : kNoName);
    const int32 savedError = gQXLoadErrorCode;
    gQXLoadErrorCode = 0;
    if (errOut) *errOut = kMgErrNone;
    LoadCtx c;
    c.path = path;
    c.flags = loadFlags;
    c.name = viName ? viName : kNoName;
    c.rf = rf;
    c.inArchive = inArchive;
    LinkLoadInit();
    if (InitLinker() != kMgErrNone) gQXLoadErrorCode = kLoadErrMemory;
    if (!gQXLoadErrorCode && !rf) gQXLoadErrorCode = kLoadErrNoState;
    if (!gQXLoadErrorCode) LoadStateAndData(c);
    if (!gQXLoadErrorCode) LoadCodeAndLinkDS(c);
    if (!gQXLoadErrorCode) LoadLinksAndCode(c);
    if (!gQXLoadErrorCode) FinishLoad(c);
    if (c.lids) DSDisposeHandle(c.lids);
    if (c.flatDefaults) AZDisposeHandle(c.flatDefaults);
    VIRec* vi = c.vi;
    if (c.protectedVI) SetPurgeability(vi, true);
    int32 status = c.linkStatus;
    if (gQXLoadErrorCode) {
        DPrintf("can't load vi:%p, gQXLoadErrorCode = 0x%lx", c.name, long(gQXLoadErrorCode));
        if (errOut) *errOut = LoadErrorToMgErr(gQXLoadErrorCode);
        if (vi && c.stage == 0) {
            // Nothing but the bare object exists yet.
            CloseFile(vi->resFile);
            delete vi;
        } else if (vi) {
            DisposeVI(vi, true);
        }
        vi = nullptr;
        CloseFile(c.rf);
        FDestroyPath(&c.path);
        if (status == 1 || status == 2) status = 0;
    } else {
        FDestroyPath(&c.path);
    }
    gQXLoadErrorCode = savedError;
    if (viOut) *viOut = vi;
    FileLoadLogPhase("Done Load", c.name);
    return status;
}

UHandle GetVIConnPaneFromFile(Path path) {
    uChar name[256] = {0};
    if (!path || FNamePtr(path, name) != kMgErrNone) return nullptr;
    if (VIRec* vi = FindVIInMemory(name)) {
        if (vi->path && FPathCmp(vi->path, path) == 0 && vi->connPane) {
            const int32 n = AZGetHandleSize(vi->connPane);
            UHandle h = AZNewHandle(n);
            if (h) std::memcpy(*h, *vi->connPane, size_t(n));
            return h;
        }
    }
    int32 err = 0;
    if (!PathIsVIFileOfType(path, kLinkVI, &err)) return nullptr;
    Path p = FEmptyPath(nullptr);
    if (!p || FPathCpy(p, path) != kMgErrNone) {
        FDestroyPath(&p);
        return nullptr;
    }
    MCCookie rf = 0;
    UHandle pane = nullptr;
    const int32 found = FindVIFile(p, name, kLinkVI, kFMOpenRead, &rf, nullptr);
    if ((found == 1 || found == 2) && rf) {
        Bytes b;
        uInt32 version = 0;
        if (GetRes(rf, kQXSR, 0, &b) && b.size() >= 4)
            version = Be32(b.data());
        else if (GetRes(rf, kQXIN, 0, &b) && b.size() >= 100)
            version = Be32(b.data() + 96);
        if (version && GetRes(rf, kCPTM, 0, &b)) pane = LoadStoredTD(b.data(), int32(b.size()), version, false);
        RCloseFile(rf);
    }
    FDestroyPath(&p);
    return pane;
}

int32 DSOffsetForTDOffset(UHandle typeMap, int32 tdOffset) {
    if (!typeMap || !*typeMap || tdOffset <= 0) {
        DWarn("no ds tm, or bad td!");
        return 0;
    }
    // Walk the elements in order, descending into clusters and wrappers,
    // with an explicit stack bounded by the descriptor's depth limit.
    const uChar* base = *typeMap;
    const TD* map = TDAt(*typeMap);
    struct Frame {
        const TD* elt;
        int32 left;
        int32 offset;
    };
    const TD* top = TDSkipWrapper(map);
    if (TDCode(top) != kTDCluster) {
        DWarn("bad tdOffset?");
        return 0;
    }
    std::vector<Frame> stack{{TDClusterFirstElt(top), TDEltCount(top), 0}};
    while (!stack.empty() && stack.size() <= size_t(kTDMaxDepth)) {
        Frame& f = stack.back();
        if (f.left <= 0) {
            stack.pop_back();
            continue;
        }
        const TD* e = f.elt;
        const int32 off = AlignDatum(e, f.offset);
        f.elt = TDNextElt(e);
        f.left -= 1;
        f.offset = off + DataSize(e);
        if (reinterpret_cast<const uChar*>(e) - base == tdOffset) return off;
        const TD* inner = TDSkipWrapper(e);
        if (TDCode(inner) == kTDCluster) {
            stack.push_back({TDClusterFirstElt(inner), TDEltCount(inner), off});
        }
    }
    DWarn("bad tdOffset?");
    return 0;
}

namespace {

LStrHandle LStrOf(const Bytes& b) {
    if (b.size() < 4) return nullptr;
    const uInt32 n = Be32(b.data());
    if (n > b.size() - 4) return nullptr;
    auto h = reinterpret_cast<LStrHandle>(DSNewHandle(int32(n) + 4));
    if (!h) return nullptr;
    (*h)->cnt = int32(n);
    std::memcpy((*h)->str, b.data() + 4, n);
    return h;
}

void ReadTitle(VIRec* vi, MCCookie rf) {
    Bytes b;
    if (GetRes(rf, FourCC("TITL"), vi->resourceId, &b) && !b.empty() && size_t(b[0]) + 1 <= b.size())
        SetVITitle(vi, b.data(), nullptr, false);
}

} // namespace

MgErr LoadVIDocResources(VIRec* vi, int32 titleOnly) {
    if (!vi) return kMgErrArg;
    if (vi->iconRead && !titleOnly) return kMgErrNone;
    MCCookie rf = vi->resFile;
    bool opened = false;
    if (!rf) {
        if (!vi->path || !FIsAPath(vi->path)) {
            static const uChar kNone[1] = {0};
            DWarn("VI must have a path: '%p' '%p'", vi->linkerName ? vi->linkerName->text : kNone,
                  vi->title ? *vi->title : kNone);
            return kMgErrNotFound;
        }
        Path p = FEmptyPath(nullptr);
        uChar name[256] = {0};
        FNamePtr(vi->path, name);
        const uInt32 type = vi->viType == kVITypeCustomControl ? kLinkControl : kLinkVI;
        const int32 found =
            p && FPathCpy(p, vi->path) == kMgErrNone ? FindVIFile(p, name, type, kFMOpenRead, &rf, nullptr) : 0;
        FDestroyPath(&p);
        if ((found != 1 && found != 2) || !rf) return kMgErrNotFound;
        opened = true;
    }
    if (vi->iconRead) {
        ReadTitle(vi, rf);
    } else {
        Bytes b;
        if (GetRes(rf, FourCC("STRG"), vi->resourceId, &b)) {
            if (vi->description) DSDisposeHandle(reinterpret_cast<UHandle>(vi->description));
            vi->description = LStrOf(b);
        }
        Path help = nullptr;
        if (RGetPath(rf, FourCC("HLPP"), vi->resourceId, &help) == kMgErrNone && help) {
            FDestroyPath(&vi->helpPath);
            vi->helpPath = help;
        }
        if (GetRes(rf, FourCC("HLPT"), vi->resourceId, &b)) {
            if (vi->helpTag) DSDisposeHandle(reinterpret_cast<UHandle>(vi->helpTag));
            vi->helpTag = LStrOf(b);
        }
        // No images on this target: the VI keeps the default icon.
        vi->iconRead = true;
        ReadTitle(vi, rf);
        if (GetRes(rf, FourCC("CPCT"), vi->resourceId, &b)) {
            if (vi->docPane) AZDisposeHandle(vi->docPane);
            vi->docPane = LoadStoredTD(b.data(), int32(b.size()), vi->version ? vi->version : gCurrentVersion, false);
        }
    }
    if (opened) RCloseFile(rf);
    return kMgErrNone;
}

MgErr ConPaneCheckPartners(const TD* fn) {
    if (!fn || TDCode(fn) != functionCode) return kMgErrNone;
    const int32 n = TDGetU16(fn->hdr + 4);
    for (int32 i = 0; i < n; ++i) {
        const uInt16 f = TDGetU16(fn->hdr + 8 + 2 * i);
        // Only links in use name a partner: an in-place pair or an active link.
        if ((f & 0x500) && int32(f & 0x1F) >= n) return kVIRefErrCallRecursive;
    }
    return kMgErrNone;
}
