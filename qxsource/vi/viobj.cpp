// VI objects: the making of proxy VIs (NewVICore), the VI serial numbers,
// the purge-protection count, titles, the names of new VIs, and the start
// and end of the VI-object modules. Beside it: the list of VIs in memory
// (vilist.cpp), data spaces and their clone chains (vidataspace.cpp), and
// disposal, the purge and the clean-up (vidispose.cpp).
//
// Calls the memory manager (AZ handles), linker names, the linker's public
// records, and the host protocol, the VI Server and the application's
// settings through gVIObjSeams (viobjseams.h).
//
// Locking: the counters are the main thread's; only purgeProtect is touched
// from other threads, and then only by locked atomic add or
// compare-and-swap (invariant 3).
//
// Invariants (the others are vilist.cpp's and vidataspace.cpp's):
//  3. purgeProtect is read and written only through __atomic builtins.
#include "qxsource/vi/viobj.h"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <new>

#include "mgsource/debug/dbgtools.h"
#include "qxapi/memory.h"
#include "qxapi/strings.h"
#include "qxsource/vi/dataspaceseams.h"
#include "qxsource/vi/linker.h"
#include "qxsource/vi/linkername.h"
#include "qxsource/vi/vibindingseams.h"
#include "qxsource/vi/viobjint.h"
#include "qxsource/vi/viobjseams.h"

using namespace viobj;

namespace {

LinkerName* NameFindOrCreate(ConstPStr name) {
    LinkerName* n = nullptr;
    LinkerNameFindOrCreate(name, &n);
    return n;
}

void NoHostPart(UHandle) {}
int32 NoRefs(VIRec*) {
    return 0;
}
bool NoRefsToDispose(VIRec*) {
    return true;
}
bool NoSetting(int32) {
    return false;
}
void NothingToStop() {}
constexpr VIObjSeams kVIObjLeast{&NoHostPart, &NoRefs, &NoRefsToDispose, &NoSetting, &NothingToStop};

// The built-in connector pane of a proxy callee: an empty cluster.
constexpr uChar kProxyConnPane[6] = {6, 0, 0x50, 0, 0, 0};

} // namespace

// A public that already exists (two proxies of one name) is no failure.
MgErr viobj::AddVIPublic(VIRec* vi) {
    if (LinkerIsInitialized()) VIPublic(vi);
    return kMgErrNone;
}
void viobj::RemoveVIPublic(VIRec* vi) {
    if (LinkInfo* p = LinkerIsInitialized() ? VIPublicOf(vi) : nullptr) RemovePublic(p);
}

QXSeam<VIObjSeams> gVIObjSeams{&kVIObjLeast};

bool AutoPreallocateEnabled() {
    const VIObjSeams& app = gVIObjSeams.Now();
    return app.configBool(251) && app.configBool(-1);
}

void VIObjInit() {
    LinkerNamesInit();
    gDSSerial = 1;
    gPurgeFlag = true;
}

void VIObjUninit() {
    CleanUpTestSet(0);
    // Proxy VIs (and the VIs they call) left to their threads stay with them
    // for good: a disposal after this point would release names the linker
    // frees after the list. The proxy modules' locks come before the list's.
    gDataSpaceSeams.Now().abandonProxyVIs();
    ListDropAll();
}

bool VIIsRunning(const VIRec* vi) {
    uInt32 s = QXEState(vi);
    return s == kVIStateRunning || s == kVIStateRunningReserved || s == kVIStateRunningSuspendOnCall;
}

// ---- Purge protection ----------------------------------------------------------

int32 SetPurgeability(VIRec* vi, bool purgeable) {
    if (!vi) return 0;
    int32 result;
    if (purgeable) {
        result = __atomic_sub_fetch(&vi->purgeProtect, 1, __ATOMIC_SEQ_CST);
        if (result < 0) {
            DWarnInternal("SetPrgeability TRUE became negative");
            // Bounded: each step adds one, and the count cannot fall further
            // than once per concurrent release.
            for (int32 guard = 0; guard < (1 << 20); ++guard)
                if (__atomic_add_fetch(&vi->purgeProtect, 1, __ATOMIC_SEQ_CST) >= 0) break;
        }
    } else {
        result = __atomic_add_fetch(&vi->purgeProtect, 1, __ATOMIC_SEQ_CST);
        if (result <= 0) {
            DWarnInternal("SetPurgeability FALSE was negative");
            for (int32 guard = 0; guard < (1 << 20); ++guard)
                if (__atomic_add_fetch(&vi->purgeProtect, 1, __ATOMIC_SEQ_CST) > 0) break;
        }
    }
    return result;
}

bool IsPurgeable(VIRec* vi) {
    if (!vi) return false;
    int32 expected = 0;
    return __atomic_compare_exchange_n(&vi->purgeProtect, &expected, 0, false, __ATOMIC_SEQ_CST, __ATOMIC_SEQ_CST);
}

// ---- Creation -----------------------------------------------------------------------------

namespace {
constinit std::atomic<uInt32> gLastVISerial{0};
} // namespace

uInt32 QXNewVISerial() {
    // Bounded: 0 comes once in 2^32 numbers.
    for (;;)
        if (const uInt32 s = gLastVISerial.fetch_add(1, std::memory_order_relaxed) + 1) return s;
}

VIRec* NewVICore(int16 type, ConstPStr name, int32, bool) {
    auto* vi = new (std::nothrow) VIRec;
    if (!vi) {
        DPrintf("NewVICore Failed");
        return nullptr;
    }
    static const uChar kEmpty[1] = {0};
    {
        // Found (or made) and referenced in one hold of the linker: a name
        // nobody references yet is the name sweep's to free in between.
        QXLinkerLock linker;
        vi->linkerName = NameFindOrCreate(name ? name : kEmpty);
        LinkerNameAddRef(vi->linkerName);
    }
    vi->viType = type;
    vi->priority = 1;
    vi->rtMenu.menuWord = 4; // the run-time-menu word: initialised, no menu
    bool ok = type == kVITypeProxyCaller || type == kVITypeProxyCallee;
    if (!ok) DWarn("Incompatible viType");
    if (ok) {
        vi->lastWord = 0;
        vi->lastWords[3] = vi->lastWords[4] = 1;
        vi->defaultBlock = AZNewHClr(4);
        ok = vi->defaultBlock != nullptr;
    }
    if (ok) {
        vi->execSystem = 0xFFFFFFFF;
        vi->execFlags = kExecFlagInitial;
        vi->eState = kVIStateIdle;
        if (type == kVITypeProxyCallee) {
            vi->connPane = AZNewHClr(int32(sizeof(kProxyConnPane)));
            if (vi->connPane) std::memcpy(*vi->connPane, kProxyConnPane, sizeof(kProxyConnPane));
            ok = vi->connPane != nullptr;
        }
    }
    if (ok) ok = AddVIPublic(vi) == kMgErrNone;
    if (ok) {
        if (!name) DPrintf("NewVICore: name was NULL... You wanted the window opened??");
        InsertVIInList(vi);
        const VIObjSeams& app = gVIObjSeams.Now();
        if (app.configBool(350)) QXFlagsBSet(vi, kVIFlag2Token350);
        if (AutoPreallocateEnabled())
            QXFlagWordSet(&vi->viFlags, kVIFlagAutoPreallocate);
        else
            QXFlagWordClear(&vi->viFlags, kVIFlagAutoPreallocate);
        if (type == kVITypeProxyCaller) {
            QXFlagWordSet(&vi->viFlags, kVIFlagReentrant);
        } else {
            vi->execSystem = 0;
            UHandle dsh = nullptr;
            ok = CreateProxyDataSpace(vi, &dsh) == kMgErrNone;
        }
    }
    if (ok) {
        vi->kindFlags = 0;
        return vi;
    }
    DPrintf("NewVICore Failed");
    if (OnList(vi)) {
        DisposeVI(vi, true);
        return nullptr;
    }
    if (type == kVITypeProxyCallee) FreeAZ(vi->connPane);
    FreeAZ(vi->defaultBlock);
    LinkerNameReleaseNow(vi->linkerName);
    delete vi;
    return nullptr;
}

namespace {
void NoBindingsLoad(VIRec*, const uChar*, int32) {}
void NoBindingsDispose(VIRec*) {}
constexpr VIBindingSeams kVIBindingLeast = {&NoBindingsLoad, &NoBindingsDispose};
} // namespace
QXSeam<VIBindingSeams> gVIBindingSeams{&kVIBindingLeast};

MgErr SetVITitle(VIRec* vi, ConstPStr title, int32* changed, bool) {
    if (changed) *changed = 0;
    if (!vi) return kMgErrArg;
    ConstPStr old = vi->title ? *vi->title : nullptr;
    if (!old && !title) return kMgErrNone;
    if (old && title && old[0] == title[0] && std::memcmp(old + 1, title + 1, title[0]) == 0) return kMgErrNone;
    if (!title) {
        FreeAZ(vi->title);
    } else {
        int32 size = title[0] + 1;
        if (vi->title) {
            if (AZSetHandleSize(vi->title, size) != kMgErrNone) return kMgErrMemFull;
        } else if (!(vi->title = AZNewHClr(size))) {
            return kMgErrMemFull;
        }
        std::memcpy(*vi->title, title, size_t(size));
    }
    if (changed) *changed = 1;
    return kMgErrNone;
}

extern "C" {
int32 DumpDialogsToDirectory() {
    return 0;
}
MgErr RecompileDialogs() {
    return kMgErrNotSupported;
}
MgErr SaveDialogAsVIExternal() {
    return kMgErrNotSupported;
}
MgErr SaveRunTimeDialogVIs() {
    return kMgErrNotSupported;
}
}

// ---- Names of new VIs ----------------------------------------------------------------

namespace {

constexpr int32 kUntitledKinds = 16;
uInt32 gUntitledCounters[kUntitledKinds] = {};

void BuiltinUntitledBase(int32 kind, PStr base) {
    static const char* const kBases[] = {"Untitled", "Untitled", "Control", "Global", "Template"};
    const char* t = kind >= 0 && kind < int32(sizeof kBases / sizeof *kBases) ? kBases[kind] : "Untitled";
    base[0] = uChar(std::strlen(t));
    std::memcpy(base + 1, t, base[0]);
}

void AppendText(PStr out, const char* text, size_t n) {
    n = std::min<size_t>(n, size_t(255 - out[0]));
    std::memcpy(out + 1 + out[0], text, n);
    out[0] = uChar(out[0] + n);
}

} // namespace

int32 NewUntitledName(PStr name, int32 kind) {
    if (!name || kind < 0 || kind >= kUntitledKinds) return 0;
    uChar base[256] = {0};
    BuiltinUntitledBase(kind, base);
    uChar kept[256] = {0};
    if (kind == 1) std::memcpy(kept, name, size_t(name[0]) + 1);
    const uChar* text = kind == 1 && kept[0] ? kept : base;
    // Bounded: at most one step per VI in memory finds a taken name.
    for (int64_t guard = 0; guard <= 0x7FFFFFFF; ++guard) {
        uInt32 c = (gUntitledCounters[kind] + 1) & 0x7FFFFFFF;
        if (c == 0) c = 1;
        gUntitledCounters[kind] = c;
        char num[16];
        int n = std::snprintf(num, sizeof num, "%u", unsigned(c));
        name[0] = 0;
        if (kind == 1) {
            AppendText(name, "[", 1);
            AppendText(name, num, size_t(n));
            AppendText(name, "] ", 2);
            AppendText(name, reinterpret_cast<const char*>(text + 1), text[0]);
        } else {
            AppendText(name, reinterpret_cast<const char*>(text + 1), text[0]);
            AppendText(name, " ", 1);
            AppendText(name, num, size_t(n));
        }
        if (!FindVIOnList(name)) return int32(c);
    }
    return 0;
}