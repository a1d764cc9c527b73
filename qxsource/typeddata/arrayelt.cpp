// Per-element default, free and deep copy for the array routines (see
// arrayelt.h). Walks a descriptor recursively: strings (0x30, 0x33, 0x37),
// arrays (0x40), clusters (0x50), named wrappers; every flat code needs
// nothing beyond its bytes. Calls the memory manager; no state, no locks.

#include "qxsource/typeddata/arrayelt.h"

#include "mgsource/memory.h"
#include "qxdata/arrays.h"
#include "qxsource/typeddata/tdreport.h"

namespace {

// The codes accepted here share one form in memory, a handle variable that is null for the empty
// string, so default, free and copy each treat them in a single branch.
bool IsStringCode(int32 code) {
    return code == kTDString || code == kTDStringKind || code == kTDChannelTag;
}

// Whether a code owns memory that these least forms do not handle.
bool Unhandled(int32 code) {
    switch (code) {
    case kTDPath:
    case handleCode:
    case kTDVariant:
    case kTDMeasure:
    case kTDTagged:
    case kTDRepeat:
    case kTDExtData:
    case functionCode:
    case polyVICode:
        return true;
    default:
        return false;
    }
}

// Element count of an array handle as its dimensions say, capped by what
// the handle holds (a count that cannot be formed: 0).
int32 HeldCount(const TD* array, UHandle h) {
    // A null handle is the empty array, and the dimension words below can only be read through a
    // real one.
    if (!h) return 0;
    const TD* elt = TDArrayElt(array);
    const int32 ndims = TDArrayDims(array);
    const int32 n = ComputeNumElts(ndims, reinterpret_cast<const int32*>(*h));
    if (n <= 0) return 0;
    const int32 esz = DataSize(elt);
    // Elements without bytes take no room in the handle, so its size says nothing about their
    // number; this also keeps the division below from dividing by zero.
    if (esz <= 0) return n;
    // With a 4-byte header, 4-byte elements and a 16-byte handle the room is (16 - 4) / 4 = 3, so
    // dimension words that claim 5 elements give 3. A handle shorter than its header gives 0.
    const int64 room = (int64(DSGetHandleSize(h)) - TDAlignedOffset(elt, 4 * ndims)) / esz;
    return room < n ? int32(room < 0 ? 0 : room) : n;
}

// Calls f with each element and its aligned byte offset from the cluster's start. The walk has no
// early exit, so callers that can fail keep their own error and skip the elements after it.
template <class F> void ForEachClusterElt(const TD* cluster, F&& f) {
    const int32 n = TDEltCount(cluster);
    const TD* e = TDClusterFirstElt(cluster);
    int32 offset = 0;
    for (int32 i = 0; i < n; ++i, e = TDNextElt(e)) {
        offset = AlignDatum(e, offset);
        f(e, offset);
        offset += DataSize(e);
    }
}

} // namespace

MgErr QxEltInflate(const TD* td, void* data) {
    td = TDEffective(td);
    const int32 size = DataSize(td);
    // The zero fill comes first, so that an early return or a failed allocation below leaves null
    // handles, which QxEltDeflate accepts.
    if (size > 0) std::memset(data, 0, size_t(size));
    const int32 code = TDCode(td);
    if (IsStringCode(code)) {
        const int32 bound = TDStringLimit(td);
        if (bound == -1) return kMgErrNone;
        const int32 c = TDLimitCount(bound);
        if (c == 0) return kMgErrNone;
        UHandle h = DSNewHClr(c + 4);
        if (!h) return kMgErrMemFull;
        // A fixed string starts at its full length, another bounded one at length 0 with the room
        // reserved. For a count of 10 both take 14 bytes, and the length word is 10 or 0.
        TDPutI32(*h, TDLimitIsFixed(bound) ? c : 0);
        QxStoreHandle(data, h);
        return kMgErrNone;
    }
    if (code == kTDArray) {
        const int32 cap = TDEltCapacity(td);
        if (cap == -1) return kMgErrNone;
        if (cap == int32(0x80000000u)) return kMgErrMemFull;
        const int32 n = TDLimitCount(cap);
        const TD* elt = TDArrayElt(td);
        const int32 ndims = TDArrayDims(td);
        const int32 esz = DataSize(elt);
        // Keeps n * esz below 2^30, so the int32 size and offset arithmetic below cannot overflow.
        // With 8-byte elements n must stay under 134217728.
        if (esz > 0 && n >= 0x40000000 / esz) return kMgErrMemFull;
        bool allEmpty = true;
        for (int32 i = 0; i < ndims; ++i) {
            const int32 d = TDArrayDim(td, i);
            if (d != -1 && TDLimitCount(d) != 0) allEmpty = false;
        }
        // An array without elements still gets a handle when some dimension has a non-zero limit,
        // because its header must keep that size: fixed sizes 3 and 0 are stored as such.
        if (n == 0 && allEmpty) return kMgErrNone;
        const int32 hdr = TDAlignedOffset(elt, 4 * ndims);
        UHandle h = DSNewHClr(hdr + n * esz);
        if (!h) return kMgErrMemFull;
        for (int32 i = 0; i < ndims; ++i) {
            const int32 d = TDArrayDim(td, i);
            TDPutI32(*h + 4 * i, TDLimitIsFixed(d) ? TDLimitCount(d) : 0);
        }
        // The handle goes into the value before its elements are filled, so an error in the loop
        // leaves it reachable from data.
        QxStoreHandle(data, h);
        if (TDHasHandles(elt))
            for (int32 i = 0; i < n; ++i) {
                MgErr err = QxEltInflate(elt, *h + hdr + i * esz);
                if (err) return err;
            }
        return kMgErrNone;
    }
    if (code == kTDCluster) {
        MgErr err = kMgErrNone;
        ForEachClusterElt(td, [&](const TD* e, int32 off) {
            if (!err) err = QxEltInflate(e, static_cast<uChar*>(data) + off);
        });
        return err;
    }
    if (Unhandled(code)) {
        TDDataFault("array element default: type not supported");
        return kMgErrArg;
    }
    return kMgErrNone;
}

void QxEltDeflate(const TD* td, void* data) {
    td = TDEffective(td);
    const int32 code = TDCode(td);
    if (IsStringCode(code)) {
        UHandle h = QxLoadHandle(data);
        if (h) DSDisposeHandle(h);
        // Clearing the variable makes a second free of the same value harmless, and lets QxEltCopy
        // use it as an empty destination.
        QxStoreHandle(data, nullptr);
        return;
    }
    if (code == kTDArray) {
        UHandle h = QxLoadHandle(data);
        if (!h) return;
        const TD* elt = TDArrayElt(td);
        // The elements' own handles live inside this block, so they have to be freed before it is
        // disposed. HeldCount keeps the run within the handle.
        if (TDHasHandles(elt)) QxEltDeflateRun(elt, *h + TDAlignedOffset(elt, 4 * TDArrayDims(td)), HeldCount(td, h));
        DSDisposeHandle(h);
        QxStoreHandle(data, nullptr);
        return;
    }
    if (code == kTDCluster) {
        if (!TDHasHandles(td)) return;
        ForEachClusterElt(td, [&](const TD* e, int32 off) { QxEltDeflate(e, static_cast<uChar*>(data) + off); });
        return;
    }
    if (Unhandled(code)) TDDataFault("array element free: type not supported");
}

void QxEltDeflateRun(const TD* td, void* data, int32 count) {
    const int32 esz = DataSize(td);
    uChar* p = static_cast<uChar*>(data);
    for (int32 i = 0; i < count; ++i)
        QxEltDeflate(td, p + int64(i) * esz);
}

MgErr QxEltCopy(const TD* td, const void* src, void* dst) {
    td = TDEffective(td);
    const int32 code = TDCode(td);
    const int32 size = DataSize(td);
    // Flat values of any code leave here as plain bytes, so the branches below deal only with
    // values that own memory. memmove allows source and destination to overlap.
    if (!TDHasHandles(td)) {
        if (size > 0) std::memmove(dst, src, size_t(size));
        return kMgErrNone;
    }
    // The branches below free dst first, which would destroy the source if both were the same
    // variable.
    if (src == dst) return kMgErrNone;
    if (IsStringCode(code)) {
        UHandle s = QxLoadHandle(src);
        QxEltDeflate(td, dst);
        if (!s) return kMgErrNone;
        // The whole handle is copied, not just the text its length word counts, so room reserved
        // for a bounded string survives in the copy.
        const int32 len = DSGetHandleSize(s);
        UHandle d = DSNewHandle(len);
        if (!d) return kMgErrMemFull;
        std::memcpy(*d, *s, size_t(len));
        QxStoreHandle(dst, d);
        return kMgErrNone;
    }
    if (code == kTDArray) {
        UHandle s = QxLoadHandle(src);
        QxEltDeflate(td, dst);
        if (!s) return kMgErrNone;
        const TD* elt = TDArrayElt(td);
        const int32 hdr = TDAlignedOffset(elt, 4 * TDArrayDims(td));
        const int32 n = HeldCount(td, s);
        const int32 esz = DataSize(elt);
        // The new block is cleared because QxEltCopy frees what its destination holds; each slot
        // must read as null handles before its first copy.
        UHandle d = DSNewHClr(hdr + n * esz);
        if (!d) return kMgErrMemFull;
        std::memcpy(*d, *s, size_t(hdr));
        // Stored before the elements are copied, so that after an error dst holds an array whose
        // remaining slots are still zero.
        QxStoreHandle(dst, d);
        for (int32 i = 0; i < n; ++i) {
            MgErr err = QxEltCopy(elt, *s + hdr + i * esz, *d + hdr + i * esz);
            if (err) return err;
        }
        return kMgErrNone;
    }
    if (code == kTDCluster) {
        MgErr err = kMgErrNone;
        ForEachClusterElt(td, [&](const TD* e, int32 off) {
            if (!err) err = QxEltCopy(e, static_cast<const uChar*>(src) + off, static_cast<uChar*>(dst) + off);
        });
        return err;
    }
    // Reached only by types that own memory and are neither string, array nor cluster; dst has not
    // been touched.
    TDDataFault("array element copy: type not supported");
    return kMgErrArg;
}
