// Equality of values by type. The walk dispatches on the type code after
// named wrappers; numbers, Booleans and refnums compare their bytes, strings
// and paths through their own comparisons, arrays by element count, then
// dimensions, then elements; variants through the variant module.
//
// A walk reads no handle beyond what it holds: element counts are capped by
// the handle's room, and raw handles are compared only when the memory
// manager knows them as live. Calls the memory manager, the string and path
// comparisons and the descriptor walkers. No state, no locks.

#include "qxsource/typeddata/datacompare.h"

#include "mgsource/debug/dbgtools.h"
#include "mgsource/files/pathmgr.h"
#include "mgsource/memory/memory.h"
#include "mgsource/text/numtypes.h"
#include "mgsource/text/support.h"
#include "qxsource/typeddata/arrays.h"
#include "qxsource/typeddata/dataops.h"
#include "qxsource/typeddata/dataopsint.h"
#include "qxsource/typeddata/flatten.h"

namespace {

const uChar* At(const void* p, int64 off) {
    return static_cast<const uChar*>(p) + off;
}

int32 RawHandleSize(UHandle h) {
    if (!h) return 0;
    if (!DOLiveAZ(h, "CompareData")) return 0;
    return AZGetHandleSize(h);
}

int32 CompareArrays(const TD* td, const void* a, const void* b) {
    UHandle ha = QxLoadHandle(a), hb = QxLoadHandle(b);
    const int32 na = DOHeldCount(td, ha), nb = DOHeldCount(td, hb);
    if (na != nb) return na - nb;
    if (na == 0) return 0;
    const int32 ndims = TDArrayDims(td);
    if (int32 d = BlockCmp(*ha, *hb, 4 * ndims)) return d;
    const TD* elt = TDArrayElt(td);
    const int32 esz = DataSize(elt);
    const int32 hdr = DOArrayHdr(td);
    if (!TDHasHandles(elt)) return BlockCmp(*ha + hdr, *hb + hdr, na * esz);
    for (int32 i = 0; i < na; ++i)
        if (int32 d = CompareData(elt, *ha + hdr + int64(i) * esz, *hb + hdr + int64(i) * esz)) return d;
    return 0;
}

} // namespace

int32 CompareData(const TD* tdIn, const void* a, const void* b) {
    if (!tdIn || !a || !b) return 0;
    const TD* td = TDSkipWrapper(tdIn);
    const int32 code = TDCode(td);
    if (code >= 0x01 && code <= 0x1E) {
        const int32 n = NumTypeSize(code);
        return n > 0 ? BlockCmp(a, b, n) : 0;
    }
    switch (code) {
    case boolU16Code:
        return BlockCmp(a, b, 2);
    case kTDBoolean:
        return BlockCmp(a, b, 1);
    case kTDRefnum:
        return BlockCmp(a, b, 4);
    case kTDString:
    case kTDStringKind:
    case kTDChannelTag:
        return LStrHCmp(reinterpret_cast<LStrHandle>(QxLoadHandle(a)), reinterpret_cast<LStrHandle>(QxLoadHandle(b)));
    case handleCode: {
        UHandle ha = QxLoadHandle(a), hb = QxLoadHandle(b);
        const int32 sa = RawHandleSize(ha), sb = RawHandleSize(hb);
        if (sa == sb && sa != 0) return BlockCmp(*ha, *hb, sa);
        return sa - sb;
    }
    case kTDPath:
        return FPathCmpLexical(reinterpret_cast<Path>(QxLoadHandle(a)), reinterpret_cast<Path>(QxLoadHandle(b)));
    case kTDSubString:
    case kTDSubArray:
        DWarn("CompareData for subtypes should be implemented correctly.");
        return BlockCmp(a, b, DataSize(td));
    case kTDArray:
        return CompareArrays(td, a, b);
    case kTDCluster: {
        if (!TDHasHandles(td)) return BlockCmp(a, b, DataSize(td));
        int32 off = 0;
        const TD* e = TDClusterFirstElt(td);
        for (int32 i = 0; i < TDEltCount(td); ++i, e = TDNextElt(e)) {
            off = AlignDatum(e, off);
            if (int32 d = CompareData(e, At(a, off), At(b, off))) return d;
            off += DataSize(e);
        }
        return 0;
    }
    case kTDRepeat: {
        if (!TDHasHandles(td)) return BlockCmp(a, b, DataSize(td));
        const TD* e = TDAt(TDBytes(td) + 6);
        const int32 esz = DataSize(e);
        for (int32 i = 0; i < TDEltCount(td); ++i)
            if (int32 d = CompareData(e, At(a, int64(i) * esz), At(b, int64(i) * esz))) return d;
        return 0;
    }
    case kTDTagged: {
        const int32 n = TDEltCount(td);
        if (n < 1) return 0;
        const int16 ta = TDGetI16(a), tb = TDGetI16(b);
        const bool inA = ta >= 0 && ta < n, inB = tb >= 0 && tb < n;
        if (inA && inB) {
            if (ta != tb) return ta - tb;
            return CompareData(TDNthElt(td, ta), a, b);
        }
        return CompareData(TDNthElt(td, 0), a, b);
    }
    case kTDVariant:
        return DOVariantCompare(QxLoadHandle(a), QxLoadHandle(b));
    case kTDMeasure:
        return CompareData(TDEffective(td), a, b);
    case kTDRawBlock:
    case kTDRawWrapper:
    case kTDAlignedBlock: {
        const int32 n = DataSize(td);
        return n > 0 ? BlockCmp(a, b, n) : 0;
    }
    case kTDVoid:
    case kTDZeroWrapper:
        return 0;
    case kTDExtData:
        DWarn("CompareData: ActiveX values compare as equal");
        return 0;
    default:
        DWarn("CompareData: tc=0x%lx?", static_cast<unsigned long>(code));
        return 0;
    }
}
