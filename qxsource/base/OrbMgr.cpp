// The configuration-manager layer over the data-acquisition configuration
// library.
//
// Owns the table of configuration item handles (an AZ pointer block, 4 bytes
// per item) and its count. OrbUpdateToCurrentConfig refills it from the
// local configuration, or from a remote one named by a host address; the
// other queries read items from it. Every query supports group 0 only.
//
// Calls the library through the cfqcapi binding (gOrbCfqSeams, replaceable
// for tests), the NC layer for the address text, and the VI Server's
// reference lookup for OrbNewDialog (gOrbDialogSeams). Every count that comes back from
// the library is bounded before it sizes anything.
//
// No lock: the table is used from the main thread (diagram calls through
// the user-interface execution system, the I/O name tag refresh).
#include "qxsource/base/OrbMgr.h"

#include "qxsource/base/orbseams.h"

#include <cstring>

#include "mgsource/debug/dbgtools.h"
#include "mgsource/extcode/cfqcapi.h"
#include "mgsource/memory/memory.h"
#include "mgsource/network/connect.h"
#include "mgsource/text/numtext.h"
#include "mgsource/text/support.h"

const OrbCfqSeams kOrbCfqSeamsLeast = {
    CfqGetCurrentRemoteConfiguration,
    CfqGetCurrentConfiguration,
    CfqIsCurrentConfigCurrent,
    CfqGetU32Attrib,
    CfqGetCStringAttrib,
    CfqGetAllVirtualChannels,
};
constinit QXSeam<OrbCfqSeams> gOrbCfqSeams{&kOrbCfqSeamsLeast};

namespace {

void* NoVIRef(uInt32) {
    return nullptr;
}
const OrbDialogSeams kOrbDialogSeamsLeast = {&NoVIRef};

} // namespace

constinit QXSeam<OrbDialogSeams> gOrbDialogSeams{&kOrbDialogSeamsLeast};

namespace {

// No configuration has more items than this; a larger count is corrupt.
constexpr int32 kMaxItems = 1 << 20;
// Nor is an item's name longer.
constexpr int32 kMaxAttrText = 1 << 20;

// The remote configuration's service ports, tried in this order.
constexpr const char* kRemotePorts[] = {"30001", "30002"};

void** gItems = nullptr;
int32 gItemCount = 0;

void* Arg(intptr_t v) {
    return reinterpret_cast<void*>(v);
}

void FreeItems() {
    if (gItems) AZDisposePtr(reinterpret_cast<UPtr>(gItems));
    gItems = nullptr;
    gItemCount = 0;
}

// The item count of a configuration (local flag 1 or 0); 0 when the library
// cannot say or answers nonsense.
int32 ItemCount(void* config, intptr_t local) {
    int32 n = 0;
    if (gOrbCfqSeams.Now().getAllVirtualChannels(config, Arg(0), Arg(local), nullptr, &n)) return 0;
    return (n > 0 && n <= kMaxItems) ? n : 0;
}

// Fills n items of a configuration into table; false when the library fails.
bool FillItems(void* config, intptr_t local, void** table, int32 n) {
    if (n <= 0) return true;
    int32 count = n;
    return gOrbCfqSeams.Now().getAllVirtualChannels(config, Arg(0), Arg(local), table, &count) == kMgErrNone;
}

// Replaces the contents of the long string at *text (made when null); the
// handle keeps its identity, also for an empty text.
MgErr SetLStr(LStrHandle* text, const char* bytes, int32 len) {
    const int32 size = int32(sizeof(int32)) + len;
    if (*text) {
        if (MgErr err = DSSetHandleSize(reinterpret_cast<UHandle>(*text), size)) return err;
    } else if (!(*text = reinterpret_cast<LStrHandle>(DSNewHandle(size)))) {
        return kMgErrMemFull;
    }
    (**text)->cnt = len;
    std::memcpy((**text)->str, bytes, size_t(len));
    return kMgErrNone;
}

// "a.b.c.d" of an address in host order into out (16 bytes at least).
void DottedAddress(uInt32 addr, char* out) {
    char* p = out;
    for (int32 shift = 24; shift >= 0; shift -= 8) {
        p += UInt32ToDecText((addr >> shift) & 0xFF, p);
        *p++ = shift ? '.' : 0;
    }
}

bool ItemAt(int32 index, void** item) {
    if (!gItems || index < 0 || index >= gItemCount) return false;
    *item = gItems[index];
    return true;
}

} // namespace

extern "C" MgErr OrbNewDialog(uInt32 viRef, void*) {
    // No dialog can be shown; the lookup only confirms the reference.
    (void)gOrbDialogSeams.Now().resolveVIRef(viRef);
    return kMgErrNone;
}

MgErr OrbUpdateToCurrentConfig(int32 group, uInt32 hostAddr) {
    if (group) {
        DWarn("OrbUpdateToCurrentConfig: group not supported");
        return kMgErrArg;
    }
    FreeItems();
    void* localConfig = nullptr;
    void* remoteConfig = nullptr;
    int32 localCount = 0, remoteCount = 0;
    if (hostAddr) {
        uChar text[256] = {};
        char host[257] = {};
        // The NC layer gives the address text; should it fail to start, the
        // dotted form still names the host for the library.
        if (NCIPToStr2(hostAddr, text, 1) == kMgErrNone && text[0])
            PToCStr(text, host);
        else
            DottedAddress(hostAddr, host);
        for (const char* port : kRemotePorts) {
            remoteConfig = nullptr;
            if (gOrbCfqSeams.Now().getCurrentRemoteConfiguration(host, const_cast<char*>(port), &remoteConfig) ==
                    kMgErrNone &&
                remoteConfig)
                break;
            remoteConfig = nullptr;
        }
        if (remoteConfig) remoteCount = ItemCount(remoteConfig, 0);
    } else {
        if (gOrbCfqSeams.Now().getCurrentConfiguration(&localConfig) != kMgErrNone || !localConfig)
            return kOrbErrNoConfig;
        localCount = ItemCount(localConfig, 1);
    }
    const int32 total = localCount + remoteCount;
    if (total <= 0) return kMgErrNone;
    auto* table = reinterpret_cast<void**>(AZNewPClr(int32(total * sizeof(void*))));
    if (!table) return kMgErrMemFull;
    // Local items first, then remote ones.
    if (!FillItems(localConfig, 1, table, localCount) || !FillItems(remoteConfig, 0, table + localCount, remoteCount)) {
        AZDisposePtr(reinterpret_cast<UPtr>(table));
        return kMgErrNone;
    }
    gItems = table;
    gItemCount = total;
    return kMgErrNone;
}

MgErr QXOrbIsCurrentConfigCurrent(int32 group) {
    if (group) {
        DWarn("QXOrbIsCurrentConfigCurrent: group not supported");
        return kMgErrArg;
    }
    if (!gItems) return kMgErrNone;
    return gOrbCfqSeams.Now().isCurrentConfigCurrent();
}

MgErr OrbGetNumItems(int32 group, int32* count) {
    if (group) {
        DWarn("OrbGetNumItems: group not supported");
        if (count) *count = 0;
        return kMgErrArg;
    }
    if (!count) return kMgErrArg;
    *count = gItemCount;
    return kMgErrNone;
}

MgErr OrbGetNthItemAttrString(int32 group, int32 index, int32 attribute, LStrHandle* text) {
    if (!text) return kMgErrArg;
    if (group) {
        DWarn("OrbGetNthItemAttrString: group not supported");
        return kOrbErrGroup;
    }
    if (attribute != 1) {
        DWarn("OrbGetNthItemAttrString: unknown attribute");
        return kMgErrArg;
    }
    void* item = nullptr;
    if (!ItemAt(index, &item)) return kMgErrArg;
    int32 size = 0;
    if (gOrbCfqSeams.Now().getCStringAttrib(item, Arg(kOrbAttrName), nullptr, &size)) return kOrbErrAttrQuery;
    if (size < 1) size = 1;
    if (size > kMaxAttrText) return kOrbErrAttrQuery;
    char* buf = reinterpret_cast<char*>(DSNewPClr(size));
    if (!buf) return kMgErrNone; // the handle stays as it was
    int32 bufSize = size;
    MgErr err = kMgErrNone;
    if (gOrbCfqSeams.Now().getCStringAttrib(item, Arg(kOrbAttrName), buf, &bufSize)) {
        err = kOrbErrAttrQuery;
    } else {
        // The text ends at its terminator or at the end of the block.
        const int32 len = int32(strnlen(buf, size_t(size)));
        err = SetLStr(text, buf, len);
    }
    DSDisposePtr(reinterpret_cast<UPtr>(buf));
    return err;
}

MgErr OrbGetNthItemAttrValue(int32 group, int32 index, int32 type, int32* value) {
    if (!value) return kMgErrArg;
    *value = 0;
    if (group) {
        DWarn("OrbGetNthItemAttrValue: group not supported");
        return kOrbErrGroup;
    }
    void* item = nullptr;
    if (!ItemAt(index, &item)) return kMgErrArg;
    uInt32 v = 0;
    switch (type) {
    case 3:
        if (gOrbCfqSeams.Now().getU32Attrib(item, Arg(kOrbAttrNumber), &v) == kMgErrNone) *value = int32(v);
        return kMgErrNone;
    case 2:
        // The I/O type is a character: "(" input, ")" output, "*" digital
        // lines whose direction the digital type tells.
        if (gOrbCfqSeams.Now().getU32Attrib(item, Arg(kOrbAttrIOType), &v) != kMgErrNone) return kMgErrNone;
        switch (v) {
        case '(':
            *value = 0;
            return kMgErrNone;
        case ')':
            *value = 1;
            return kMgErrNone;
        case '*':
            v = ~0u;
            gOrbCfqSeams.Now().getU32Attrib(item, Arg(kOrbAttrDioType), &v);
            if (v <= 1) {
                *value = 2;
                return kMgErrNone;
            }
            if (v <= 3) {
                *value = 3;
                return kMgErrNone;
            }
            DWarn("OrbGetNthItemAttrValue: problem discerning the dio typeClass");
            return kOrbErrDioType;
        default:
            return kMgErrNone;
        }
    default:
        DWarn("OrbGetNthItemAttrValue: unknown type");
        return kMgErrArg;
    }
}

void OrbDisposeConfig() {
    FreeItems();
}
