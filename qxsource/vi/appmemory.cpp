// The application's memory accounting and reclaiming (see appmemory.h).
//
// Owns nothing. Calls typed data (the array helpers) and the memory
// manager's handle sizes. DataHandlesSize reads only what it is given. The
// memory reclaimer is the application's (qxsource/app/appreclaim.h).
#include "qxsource/vi/appmemory.h"

#include <cstring>

#include "mgsource/debug/dbgtools.h"
#include "mgsource/files/pathmgr.h"
#include "qxapi/compat.h"
#include "qxapi/memory.h"
#include "qxapi/resource.h"
#include "qxsource/typeddata/alignedds.h"
#include "qxsource/typeddata/arrays.h"
#include "qxsource/typeddata/dataops.h"
#include "qxsource/typeddata/dataopsint.h"
#include "qxsource/vi/appresfile.h"
#include "qxsource/vi/viobj.h"

namespace {

// A value nested in others sits one level deeper for each array element, cluster element or union
// member passed on the way. The top value is level 0, so level 64 is still walked and level 65 is
// left uncounted without a report; this bounds the recursion.
constexpr int32 kWalkDepthMax = 64;

struct Sums {
    int32 count = 0;
    int32 bytes = 0;
};

// A negative size is an error answer: the handle is then left out of the count as well as the
// bytes, so the two totals stay in step.
void Add(Sums& s, UHandle h, int32 size) {
    if (size < 0) {
        DPrintf("CalcDSStats: Error from GetDataHandleSize(0x%lx)", (unsigned long)uintptr_t(h));
        return;
    }
    s.count += 1;
    s.bytes += size;
}

void Walk(const TD* td, const uChar* p, const uChar* end, Sums& s, int32 depth);

// Elements of a cluster (or repeat) that start before end.
void WalkElements(const TD* td, const uChar* p, const uChar* end, Sums& s, int32 depth) {
    const int32 n = TDEltCount(td);
    if (TDCode(td) == kTDRepeat) {
        if (n <= 0) return;
        // The element's own type descriptor begins 6 bytes into the repeat's descriptor.
        const TD* e = TDAt(TDBytes(td) + 6);
        const int32 size = DataSizeCore(e, 0);
        // The element size rounded up to the element's alignment: 12 bytes aligned to 8 give a
        // stride of 16.
        const int32 stride = AlignDatumCore(e, size, 0);
        // A stride of 0 would never reach end, and the 64-bit product keeps a large count from
        // wrapping before it is compared.
        for (int32 i = 0; i < n && stride > 0 && int64(i) * stride < end - p; ++i)
            Walk(e, p + int64(i) * stride, end, s, depth + 1);
        return;
    }
    const TD* e = n ? TDClusterFirstElt(td) : nullptr;
    int32 off = 0;
    for (int32 i = 0; i < n; ++i, e = TDNextElt(e)) {
        off = AlignDatumCore(e, off, 0);
        // Offsets only grow, so once one element starts at or past the end the later ones do too.
        if (off >= end - p) return;
        Walk(e, p + off, end, s, depth + 1);
        off += DataSizeCore(e, 0);
    }
}

void Walk(const TD* td, const uChar* p, const uChar* end, Sums& s, int32 depth) {
    if (!td || p >= end || depth > kWalkDepthMax) return;
    // The flag prunes whole subtrees that hold no handles, before any data is read.
    if (TDFlags(td) & kTDFlagNoHandles) return;
    td = TDSkipWrapper(td);
    if (td && TDCode(td) == kTDMeasure) td = TDEffective(td);
    if (!td) return;
    switch (TDCode(td)) {
    case kTDString:
    case kTDStringKind:
    case kTDChannelTag:
        if (UHandle h = QxLoadHandle(p)) Add(s, h, DSGetHandleSize(h));
        return;
    case kTDPath:
        if (UHandle h = QxLoadHandle(p)) Add(s, h, FPathHandleSize(reinterpret_cast<Path>(h)));
        return;
    case handleCode:
        if (UHandle h = QxLoadHandle(p)) Add(s, h, AZGetHandleSize(h));
        return;
    case kTDArray: {
        UHandle h = QxLoadHandle(p);
        if (!h) return;
        Add(s, h, DSGetHandleSize(h));
        // The array's own handle is already counted here; a bad shape only keeps its elements from
        // being walked.
        if (ComputeNumElts(td, h) < 0) {
            DWarn("allocated array too large");
            return;
        }
        const TD* elt = TDArrayElt(td);
        if (!TDHasHandles(elt)) return;
        const int32 n = DOHeldCount(td, h);
        const int32 esz = DataSizeCore(elt, 0);
        const int32 hdr = DOArrayHdr(td);
        for (int32 i = 0; i < n && esz > 0; ++i) {
            // Elements follow the header without extra alignment: a header of 8 and elements of 8
            // put element 2 at byte 24. Each gets its own end, because the caller's end belongs to
            // a different block.
            const uChar* e = *h + hdr + int64(i) * esz;
            Walk(elt, e, e + esz, s, depth + 1);
        }
        return;
    }
    case kTDCluster:
    case kTDRepeat:
        WalkElements(td, p, end, s, depth);
        return;
    case kTDTagged: {
        const int16 tag = TDGetI16(p);
        // A tag outside 0 to the member count less one chooses no member, so nothing is counted.
        if (tag >= 0 && tag < TDEltCount(td)) Walk(TDNthElt(td, tag), p, end, s, depth + 1);
        return;
    }
    case functionCode:
    case polyVICode:
        DWarn("what?");
        return;
    default:
        return;
    }
}

} // namespace

MgErr DataHandlesSize(const void* data, int32 dataSize, const TD* td, int32, int32* countOut, int32* bytesOut) {
    if (countOut) *countOut = 0;
    if (bytesOut) *bytesOut = 0;
    if (!data || !td || !countOut || !bytesOut) return kMgErrArg;
    // A zero or negative dataSize falls back to the size of the type.
    const int32 size = dataSize > 0 ? dataSize : DataSizeCore(td, 0);
    if (size <= 0) return kMgErrNone;
    Sums s;
    const auto* p = static_cast<const uChar*>(data);
    Walk(td, p, p + size, s, 0);
    *countOut = s.count;
    *bytesOut = s.bytes;
    return kMgErrNone;
}
