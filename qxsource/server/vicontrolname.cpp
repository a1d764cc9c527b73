// Controls of a data space found by name: the front-panel data objects of
// the panel, each named by its type descriptor's name (the VI methods that
// set and read control values use them).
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

// ---- Controls by name ----

const TD* ControlTD(UHandle ds, int32 dcoIndex) {
    // A control's type is found through its DCO entry, whose tdOffset points into the data space's
    // type map. The result points inside that handle's block, so it holds only while the block is
    // neither moved nor resized.
    QXDataSpaceHeader* h = ds ? DSHeader(ds) : nullptr;
    const QXDCOEntry* e = h ? gConnPanelSeams.Now().dcoEntryAt(h, dcoIndex) : nullptr;
    const auto types = h ? reinterpret_cast<UHandle>(uintptr_t(h->typeMap)) : nullptr;
    if (!e || !types || !*types) return nullptr;
    const int32 size = DSGetHandleSize(types);
    // The four header bytes must lie inside the map before TDSize may read them; the return then
    // checks the full length. With a 40-byte map, offset 38 fails here because 42 > 40.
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
    // The depth limit ends the walk after 16 nested wrappers, which then counts as no cluster.
    for (int32 depth = 0; b && depth < 16 && at + 4 <= size; ++depth) {
        const uInt8 code = b[at + 2];
        if (code == kTDCluster) return true;
        if (code != NamedTypeWrapper || at + 9 > size) return false;
        // A 5-character name takes 6 bytes with its length byte, and a 4-character one is padded
        // to 6, so both advance by 14.
        at += 8 + ((int32(b[at + 8]) + 2) & ~1); // past the int32 and the padded name
    }
    return false;
}

} // namespace

// Scans the controls in index order and stops at the first whose name matches. On every failure
// *dcoIndex stays -1. errText, when given, needs room for 256 bytes.
MgErr FindControlByName(UHandle ds, LStrHandle name, const TD* type, int32* dcoIndex, PStr errText, bool* isVariant) {
    *dcoIndex = -1;
    if (isVariant) *isVariant = false;
    const int32 len = name && *name ? (*name)->cnt : 0;
    auto say = [&](const char* tail) {
        if (!errText) return;
        // A Pascal string's length byte holds at most 255, so a long name is cut and can push out
        // the closing quote and the tail.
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
    // A data space without a type map passes here, but ControlTD then gives null for each index
    // and the search ends as not found.
    if (types && !TypeMapIsCluster(types)) {
        DWarn("not a cluster type");
        if (errText) PStrCpy(errText, reinterpret_cast<ConstPStr>("\x12not a cluster type"));
        return kMgErrArg;
    }
    const int32 count = h ? gConnPanelSeams.Now().dcoCount(h) : 0;
    for (int32 i = 0; i < count; ++i) {
        const TD* td = ControlTD(ds, i);
        ConstPStr n = td ? TDName(td) : nullptr;
        // Lengths are compared first, so memcmp stays within both names; the match is exact,
        // including case.
        if (!n || n[0] != len || std::memcmp(n + 1, (*name)->str, size_t(len)) != 0) continue;
        // A type mismatch ends the search, even if a later control has the same name. A null type
        // skips the check.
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
