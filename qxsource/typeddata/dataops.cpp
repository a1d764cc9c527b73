// Data operations by type, part one: default values (inflate), the test for
// the default, freeing and emptying (deflate), giving memory back (shrink),
// reset to the default and scratch values. Copies are in datacopy.cpp.
//
// Every walk dispatches on the type code after skipping named wrappers;
// measurement data goes through its flavour's operations (measuredata.h),
// variants through the variant module, refnum objects and refnums of
// external libraries through their seam (refnumseams.h).
//
// Invariants:
//  1. A walk reads no handle beyond what the handle holds: array element
//     counts come from the dimension words, capped by the handle's room.
//  2. A raw handle (0x31) is used only after the memory manager has found it
//     a live AZ handle; anything else is reported and left alone.
//  3. The deflate walks clear every variable whose handle they dispose.
// Calls the memory manager, the path manager, the array sizing and the
// ActiveX stubs. No state, no locks: a value is used by one thread at a time.

#include "qxsource/typeddata/dataops.h"

#include <atomic>

#include "mgsource/debug/dbgtools.h"
#include "mgsource/files/pathmgr.h"
#include "mgsource/memory/memory.h"
#include "qxsource/ole/olevariant.h"
#include "qxsource/typeddata/arrays.h"
#include "qxsource/typeddata/dataopsint.h"
#include "qxsource/typeddata/measuredata.h"
#include "qxsource/typeddata/refnumseams.h"

// ---- Shared helpers (dataopsint.h) -----------------------------------------------------

int32 DOArrayHdr(const TD* arrayTD) {
    // The first element follows the dimension words, 4 bytes for each dimension, rounded up to the
    // alignment the element type needs. Two dimensions take 8 bytes before any such padding.
    return TDAlignedOffset(TDArrayElt(arrayTD), 4 * TDArrayDims(arrayTD));
}

// Takes the element count that the dimension words claim and cuts it to what the handle has room
// for. With a 4-byte header, 8-byte elements and a 44-byte handle, dimensions claiming 10 elements
// give 5. A null handle or a count that is zero or negative gives 0, so callers that want to
// report an oversized array must look at ComputeNumElts themselves. Elements of size 0 take no
// room, so their count is returned uncut.
int32 DOHeldCount(const TD* arrayTD, UHandle h) {
    if (!h) return 0;
    const int32 ndims = TDArrayDims(arrayTD);
    const int32 n = ComputeNumElts(ndims, reinterpret_cast<const int32*>(*h));
    if (n <= 0) return 0;
    const int32 esz = DataSize(TDArrayElt(arrayTD));
    if (esz <= 0) return n;
    // The subtraction is done in 64 bits and may be negative when the handle is shorter than its
    // own header; the next line turns that into 0.
    const int64 room = (int64(DSGetHandleSize(h)) - DOArrayHdr(arrayTD)) / esz;
    return room < n ? int32(room < 0 ? 0 : room) : n;
}

// Counts the elements the handle could hold, whatever the dimension words say. Bounded and fixed
// arrays need this, because they keep values in preallocated elements that the dimensions do not
// count. Elements of size 0 give 0 here, unlike in DOHeldCount.
int32 DORoom(const TD* arrayTD, UHandle h) {
    if (!h) return 0;
    const int32 esz = DataSize(TDArrayElt(arrayTD));
    const int64 bytes = int64(DSGetHandleSize(h)) - DOArrayHdr(arrayTD);
    if (esz <= 0) return 0;
    return bytes <= 0 ? 0 : int32(bytes / esz);
}

bool DOIsStringCode(int32 code) {
    return code == kTDString || code == kTDStringKind || code == kTDChannelTag;
}

// Must be asked before a raw handle is sized, resized or disposed. The argument op only names the
// calling walk in the report.
bool DOLiveAZ(UHandle h, const char* op) {
    if (AZCheckHandle(h) == kMgErrNone) return true;
    DWarn("%s: raw handle 0x%lx is not a live handle", op, static_cast<unsigned long>(reinterpret_cast<uintptr_t>(h)));
    return false;
}

namespace {

// The one setting shared by all callers. It is atomic so that it can be changed while other
// threads are building defaults.
std::atomic<int32> gDefaultsAllowance{kDefaultsAllowance};

} // namespace

// Adds up, from the descriptor alone, the bytes a default would preallocate beyond DataSize. For a
// bounded array of 1000 strings, each bounded to 100, with 8-byte handle variables, a string
// reserves 104 (4 for its length word) and the array 1000 * (8 + 104) = 112000 plus its header.
// Strings and arrays without a limit reserve nothing.
int64 DODefaultsReserve(const TD* td) {
    td = TDEffective(td);
    const int32 code = TDCode(td);
    if (DOIsStringCode(code)) {
        const int32 bound = TDStringLimit(td);
        return bound == -1 || TDLimitCount(bound) == 0 ? 0 : int64(TDLimitCount(bound)) + 4;
    }
    switch (code) {
    case kTDArray: {
        const int32 cap = TDEltCapacity(td);
        if (cap == -1) return 0;
        const int64 n = TDLimitCount(cap);
        const TD* elt = TDArrayElt(td);
        // Each element costs its own bytes inside the array handle plus whatever it reserves in
        // handles of its own, so nested limits multiply.
        return DOCeiled(DOArrayHdr(td) + DOMulCeiled(n, DataSize(elt) + DODefaultsReserve(elt)));
    }
    case kTDCluster: {
        int64 sum = 0;
        const TD* e = TDClusterFirstElt(td);
        for (int32 i = 0; i < TDEltCount(td); ++i, e = TDNextElt(e))
            sum = DOCeiled(sum + DODefaultsReserve(e));
        return sum;
    }
    case kTDRepeat:
        return TDEltCount(td) ? DOMulCeiled(TDEltCount(td), DODefaultsReserve(TDAt(TDBytes(td) + 6))) : 0;
    default:
        return 0;
    }
}

void DOSetDefaultsAllowance(int32 bytes) {
    gDefaultsAllowance.store(bytes < 0 ? 0 : bytes);
}

int32 DODefaultsAllowance() {
    return gDefaultsAllowance.load();
}

// Gives the number of elements to preallocate, 0 when the array has no overall limit. On false the
// array is too large and n must not be used, since one of the refusals leaves it unset. The check
// against kArrayByteLimit is what allows callers to multiply n by the element size in 32 bits.
bool DOCapacity(const TD* arrayTD, int32* n) {
    const int32 cap = TDEltCapacity(arrayTD);
    if (cap == -1) {
        *n = 0;
        return true;
    }
    // This value is refused as a capacity before TDLimitCount is applied; the callers that build
    // or reset a value answer it as exhausted memory.
    if (cap == int32(0x80000000u)) return false;
    *n = TDLimitCount(cap);
    const int32 esz = DataSize(TDArrayElt(arrayTD));
    return esz <= 0 || *n < kArrayByteLimit / esz;
}

namespace {

uChar* At(void* p, int32 off) {
    return static_cast<uChar*>(p) + off;
}

int32 LStrLen(UHandle h) {
    return TDGetI32(*h);
}

// Calls f (element TD, offset) for each element of a cluster.
template <class F> void EachClusterElt(const TD* cluster, F&& f) {
    const int32 n = TDEltCount(cluster);
    const TD* e = TDClusterFirstElt(cluster);
    int32 off = 0;
    for (int32 i = 0; i < n; ++i, e = TDNextElt(e)) {
        // The offset is aligned for the element about to be visited and moved past it only after
        // the call, so padding is counted in front of the element that needs it. A false from f
        // ends the walk early.
        off = AlignDatum(e, off);
        if (!f(e, off)) return;
        off += DataSize(e);
    }
}
// The same for each element of a repeat.
template <class F> void EachRepeatElt(const TD* repeat, F&& f) {
    const int32 n = TDEltCount(repeat);
    if (n <= 0) return;
    const TD* e = TDAt(TDBytes(repeat) + 6);
    const int32 size = DataSize(e);
    // The distance between copies is the element size rounded up to the element's own alignment.
    // An element of 6 bytes that needs 4-byte alignment would repeat every 8 bytes.
    const int32 stride = AlignDatum(e, size);
    for (int32 i = 0; i < n; ++i)
        if (!f(e, i * stride)) return;
}

// The same for the elements of a cluster or a repeat.
template <class F> void EachElt(const TD* td, F&& f) {
    if (TDCode(td) == kTDCluster)
        EachClusterElt(td, f);
    else
        EachRepeatElt(td, f);
}

// Sums f (element TD, element start, element end) over the elements of a
// cluster or repeat that start before end, each end clamped to it.
template <class F> int32 SumOverRange(const TD* td, void* start, void* end, F&& f) {
    int32 sum = 0;
    EachElt(td, [&](const TD* e, int32 off) {
        uChar* p = At(start, off);
        // Offsets do not decrease along the walk, so the first element at or past the end also
        // ends it.
        if (p >= end) return false;
        uChar* eEnd = p + DataSize(e);
        // An element that straddles the end is still visited, with its end clamped. If it is a
        // composite, the same rule then applies to its parts; a single handle variable that begins
        // before the end is handled whole.
        sum += f(e, p, eEnd < end ? static_cast<void*>(eEnd) : end);
        return true;
    });
    return sum;
}

uInt16 RefKind(const TD* td) {
    return TDRefnumKind(td);
}

} // namespace

// ---- Inflate ----------------------------------------------------------------------------

namespace {

// The recursive worker of InflateDefDataHelp, and to be entered through it: the allowance is
// checked there, and a composite that fails halfway is left half-built here for that function to
// undo.
MgErr Inflate(const TD* td, void* data, int32 fillMissing) {
    td = TDSkipWrapper(td);
    const int32 code = TDCode(td);
    if (code == functionCode || code == polyVICode) {
        DWarn("InflateDefDataHelp?");
        return kMgErrArg;
    }
    if (code == kTDExtData && TDGetI16(TDBytes(td) + 4) != kExtDataActiveXVariant) {
        DWarn("InflateDefDataHelp extdatakind=0x%lx", static_cast<unsigned long>(uInt16(TDGetI16(TDBytes(td) + 4))));
        return kMgErrArg;
    }
    // Zeroing comes before any allocation so that handle variables not yet reached read as null.
    // The cleanup after a failure depends on this, as it deflates the whole value. In fill mode
    // the existing contents must survive, so nothing is cleared.
    if (!fillMissing) {
        const int32 size = DataSize(td);
        if (size > 0) std::memset(data, 0, size_t(size));
    }
    if (DOIsStringCode(code)) {
        const int32 bound = TDStringLimit(td);
        const int32 c = bound == -1 ? 0 : TDLimitCount(bound);
        // The two modes treat a string without room differently. A fresh default leaves the
        // variable null, which stands for the empty string; fill mode gives every null variable a
        // real handle, if only the 4 bytes of a zero length.
        if (fillMissing ? QxLoadHandle(data) != nullptr : c == 0) return kMgErrNone;
        // Keeps the addition of the length word below from overflowing 32 bits.
        if (c > 0x7FFFFFFF - 4) return kMgErrMemFull;
        UHandle h = DSNewHClr(c + 4);
        if (!h) return kMgErrMemFull;
        // A fixed string starts at its full length, made of zero bytes, while a bounded one starts
        // empty with its room reserved. For a limit of 10 both take 14 bytes, but the length word
        // reads 10 or 0.
        TDPutI32(*h, TDLimitIsFixed(bound) ? c : 0);
        QxStoreHandle(data, h);
        return kMgErrNone;
    }
    switch (code) {
    case handleCode: {
        if (fillMissing && QxLoadHandle(data)) return kMgErrNone;
        UHandle h = AZNewHClr(0);
        if (!h) return kMgErrMemFull;
        QxStoreHandle(data, h);
        return kMgErrNone;
    }
    case kTDPath: {
        if (fillMissing && QxLoadHandle(data)) return kMgErrNone;
        Path p = FEmptyPath(nullptr);
        if (!p) return kMgErrMemFull;
        QxStoreHandle(data, reinterpret_cast<UHandle>(p));
        return kMgErrNone;
    }
    case kTDArray: {
        int32 n;
        if (!DOCapacity(td, &n)) return kMgErrMemFull;
        const TD* elt = TDArrayElt(td);
        const int32 ndims = TDArrayDims(td);
        const int32 esz = DataSize(elt);
        const int32 hdr = DOArrayHdr(td);
        UHandle h = QxLoadHandle(data);
        int32 count = n;
        bool made = false;
        // An existing array keeps its handle and its dimensions; only the elements it really holds
        // are searched for missing handles.
        if (fillMissing && h) {
            count = DOHeldCount(td, h);
        } else {
            // A fresh array may stay null only if no dimension carries a nonzero limit. With one
            // unlimited dimension and one fixed at 3 there are no elements to allocate, yet a
            // header reading 0 and 3 must be made, or the fixed size would be lost.
            bool noRoom = true;
            for (int32 i = 0; i < ndims; ++i) {
                const int32 d = TDArrayDim(td, i);
                if (d != -1 && TDLimitCount(d) != 0) noRoom = false;
            }
            if (!fillMissing && n == 0 && noRoom) return kMgErrNone;
            // The product fits in 32 bits because DOCapacity has already held n below
            // kArrayByteLimit divided by the element size.
            h = DSNewHClr(hdr + n * esz);
            if (!h) return kMgErrMemFull;
            for (int32 i = 0; i < ndims; ++i) {
                const int32 d = TDArrayDim(td, i);
                TDPutI32(*h + 4 * i, TDLimitIsFixed(d) ? TDLimitCount(d) : 0);
            }
            // The handle is stored before its elements are filled, so that if one of them fails,
            // the cleanup in InflateDefDataHelp can reach this handle and the elements already
            // made.
            QxStoreHandle(data, h);
            made = true;
        }
        // In a new array all preallocated elements get their defaults, even where a bounded
        // dimension still reads 0. DeflateDataHelp relies on the same rule when it frees up to the
        // capacity.
        if (TDHasHandles(elt))
            for (int32 i = 0; i < count; ++i) {
                MgErr err = Inflate(elt, *h + hdr + i * esz, made ? 0 : 1);
                if (err) return err;
            }
        return kMgErrNone;
    }
    case kTDCluster:
    case kTDRepeat: {
        MgErr err = kMgErrNone;
        EachElt(td, [&](const TD* e, int32 off) {
            err = Inflate(e, At(data, off), fillMissing);
            return err == kMgErrNone;
        });
        return err;
    }
    case kTDTagged: {
        if (TDEltCount(td) < 1) return kMgErrNone;
        const TD* first = TDClusterFirstElt(td);
        MgErr err = Inflate(first, data, fillMissing);
        // The value's first 16 bits are its tag, and a fresh default is the
        // first element's: it must read tag 0, or the tag would pick another
        // element to free it by. A descriptor whose first element begins
        // with anything but an integer (a handle) is refused.
        if (!err && !fillMissing && TDGetI16(data) != 0) {
            DWarn("tagged form: its first element does not begin with a 16-bit tag");
            // The value is freed through the first element's descriptor, because a walk over the
            // tagged form would choose an element by the very tag that was found wrong.
            DeflateDataHelp(first, data, static_cast<uChar*>(data) + DataSize(first), 1);
            err = kMgErrArg;
        }
        return err;
    }
    case kTDMeasure:
        return MDTInflateDefault(td, data, fillMissing);
    case kTDExtData:
        return OleVariantInflateDef(const_cast<TD*>(td), data);
    default:
        return kMgErrNone;
    }
}

} // namespace

// Weighs the descriptor, runs Inflate, then undoes a partial result. In fill mode nothing is
// undone, because handles just added can no longer be told from those the caller already had.
MgErr InflateDefDataHelp(const TD* td, void* data, int32 fillMissing) {
    // What the descriptor alone asks for is weighed before anything is
    // allocated: the descriptor may be a peer's or a file's.
    const int64 reserve = DODefaultsReserve(td);
    // The initial allowance is 16777216 bytes. An array bounded to 200000 strings of at most 100
    // bytes, with 8-byte handle variables, reserves over 22400000 and is refused without a single
    // allocation.
    if (reserve > gDefaultsAllowance.load()) {
        DWarn("default value: its descriptor asks for more than the %ld bytes of capacity allowed",
              static_cast<long>(gDefaultsAllowance.load()));
        if (!fillMissing) {
            const int32 size = DataSize(td);
            if (size > 0) std::memset(data, 0, size_t(size));
        }
        return kMgErrMemFull;
    }
    const MgErr err = Inflate(td, data, fillMissing);
    // A default made from zero and left half-built (an element of a
    // composite failed) gives back what it took: the caller gets a
    // zero-filled block, as if nothing had been made.
    const int32 code = TDCode(TDSkipWrapper(td));
    const bool composite = code == kTDCluster || code == kTDRepeat || code == kTDArray || code == kTDTagged;
    // Single values need no cleanup here, as they store their handle only once it is complete. In
    // a composite, DeflateData skips the variables that are still null, and the memset then clears
    // the plain data and dimension-free parts too.
    if (err && !fillMissing && composite) {
        const int32 size = DataSize(td);
        if (size > 0) {
            DeflateData(td, data, static_cast<uChar*>(data) + size);
            std::memset(data, 0, size_t(size));
        }
    }
    return err;
}

MgErr InflateDefData(const TD* td, void* data) {
    return InflateDefDataHelp(td, data, 0);
}

MgErr InflateMissingHandles(const TD* td, void* data) {
    return InflateDefDataHelp(td, data, 1);
}

MgErr InflateMissingHandlesInBlock(UHandle types, int32 tdOffset, void* data) {
    if (!types || !*types || !data) return kMgErrArg;
    return InflateMissingHandles(TDAt(*types + tdOffset), data);
}

// ---- Default test ----------------------------------------------------------------------

bool IsDefaultDefaultValue(const TD* td, const void* data) {
    // Tests for an empty or zero value and does not consult size limits. A fixed string of 10 as
    // built by InflateDefData has length 10, so it answers false here.
    td = TDSkipWrapper(td);
    const int32 code = TDCode(td);
    if (DOIsStringCode(code)) {
        UHandle h = QxLoadHandle(data);
        return !h || LStrLen(h) == 0;
    }
    switch (code) {
    case handleCode: {
        UHandle h = QxLoadHandle(data);
        if (!h) return true;
        // A handle that is not live cannot be sized, so the value counts as not default.
        if (!DOLiveAZ(h, "IsDefaultDefaultValue")) return false;
        return AZGetHandleSize(h) == 0;
    }
    case kTDPath: {
        Path p = reinterpret_cast<Path>(QxLoadHandle(data));
        return !p || (FIsEmptyPath(p) && FIsAPathOfType(p, kPathAbsolute));
    }
    case kTDArray: {
        UHandle h = QxLoadHandle(data);
        if (!h) return true;
        // Every dimension has to be 0. A 0 by 3 array holds no elements but is still not the
        // default.
        for (int32 i = 0; i < TDArrayDims(td); ++i)
            if (TDGetI32(*h + 4 * i) != 0) return false;
        return true;
    }
    case kTDCluster:
    case kTDRepeat: {
        bool all = true;
        EachElt(td, [&](const TD* e, int32 off) {
            all = IsDefaultDefaultValue(e, static_cast<const uChar*>(data) + off);
            return all;
        });
        return all;
    }
    case kTDTagged:
        // The tag needs no test of its own: Inflate accepts only forms whose first element begins
        // with it, so a nonzero tag shows up as a nonzero first part.
        return TDEltCount(td) < 1 || IsDefaultDefaultValue(TDClusterFirstElt(td), data);
    case kTDVariant: {
        const void* v = QxLoadHandle(data);
        return !v || DOVariantIsEmpty(v);
    }
    case kTDMeasure:
        return MDTIsDefault(td, data);
    case kTDExtData:
        if (TDGetI16(TDBytes(td) + 4) == kExtDataActiveXVariant)
            return OleVariantIsDefault(const_cast<TD*>(td), data) == kMgErrNone;
        DWarn("IsDefaultDefaultValue extdatakind=0x%lx", static_cast<unsigned long>(uInt16(TDGetI16(TDBytes(td) + 4))));
        return true;
    case functionCode:
    case polyVICode:
        DWarn("IsDefaultDefaultValue?");
        return true;
    case kTDRefnum:
        switch (RefKind(td)) {
        case kRefGenericDeepCopy:
            // A deep-copy refnum is reported as not default without looking at its contents.
            return false;
        case kRefGenericByRefFlatten:
        case kRefGenericTagByRefFlatten:
            return data == nullptr;
        case kRefVISA:
        case kRefIVI:
        case kRefGenericTag:
            return gRefnumSeams.Now().objNameLen(data) == 0;
        default:
            return true;
        }
    default: {
        // The remaining types are compared byte by byte, so a floating-point negative zero is not
        // the default: its sign bit is set.
        const int32 size = DataSize(td);
        const uChar* p = static_cast<const uChar*>(data);
        for (int32 i = 0; i < size; ++i)
            if (p[i]) return false;
        return true;
    }
    }
}

// ---- Deflate ------------------------------------------------------------------------------

int32 DeflateDataHelp(const TD* td, void* start, void* end, int32 freeAll) {
    // Recursion passes each part its own start and end, so an empty range, such as a value of size
    // 0, simply releases nothing.
    if (!start || start >= end) return 0;
    td = TDSkipWrapper(td);
    int32 code = TDCode(td);
    if (code == kTDMeasure) {
        // From here on measurement data is handled as the type behind it, in the same call and
        // with the same range.
        td = TDEffective(td);
        code = TDCode(td);
    }
    if (DOIsStringCode(code)) {
        UHandle h = QxLoadHandle(start);
        if (!h) return 0;
        const int32 size = DSGetHandleSize(h);
        if (freeAll) {
            DSDisposeHandle(h);
            QxStoreHandle(start, nullptr);
            return size;
        }
        const int32 bound = TDStringLimit(td);
        // Emptying leaves a fixed string as it is, since its length may not change.
        if (TDLimitIsFixed(bound)) return 0;
        TDPutI32(*h, 0);
        // Only an unlimited string gives its room back: a 104-byte handle shrinks to the length
        // word and 100 is reported. A bounded string keeps its preallocated room for later copies
        // and reports 0.
        if (bound == -1 && size > 4) {
            DSSetHandleSize(h, 4);
            return size - 4;
        }
        return 0;
    }
    switch (code) {
    case handleCode: {
        UHandle h = QxLoadHandle(start);
        if (!h) return 0;
        if (!DOLiveAZ(h, "DeflateDataHelp")) {
            // Not ours to free: the variable no longer refers to it.
            if (freeAll) QxStoreHandle(start, nullptr);
            return 0;
        }
        const int32 size = AZGetHandleSize(h);
        if (freeAll) {
            AZDisposeHandle(h);
            QxStoreHandle(start, nullptr);
        } else {
            AZSetHandleSize(h, 0);
        }
        return size;
    }
    case kTDPath: {
        UHandle h = QxLoadHandle(start);
        if (!h) return 0;
        const int32 size = DSGetHandleSize(h);
        if (freeAll) {
            DSDisposeHandle(h);
            QxStoreHandle(start, nullptr);
            return size;
        }
        // The path is emptied in place and its handle kept, so 4 bytes are taken as remaining: a
        // 20-byte path reports 16.
        FEmptyPath(reinterpret_cast<Path>(h));
        return size > 4 ? size - 4 : 0;
    }
    case kTDArray: {
        UHandle h = QxLoadHandle(start);
        if (!h) return 0;
        const TD* elt = TDArrayElt(td);
        const int32 hdr = DOArrayHdr(td);
        const int32 ndims = TDArrayDims(td);
        int32 released = 0;
        if (TDHasHandles(elt)) {
            const int32 ne = ComputeNumElts(ndims, reinterpret_cast<const int32*>(*h));
            // A bounded or fixed array holds values in all its preallocated
            // elements, also beyond the dimensions' count: all are freed.
            int32 cap = 0;
            const bool preallocated = TDEltCapacity(td) != -1 && DOCapacity(td, &cap);
            // When the dimensions give no usable count the elements are left unvisited, but the
            // array's own handle is still freed or emptied below.
            if (ne < 0 && !preallocated) {
                DWarn("allocated array too large, ne=%ld", long(ne));
            } else {
                // A bounded array of 10 whose dimension reads 3 has all 10 elements visited, as
                // long as the handle has room for them.
                int32 count = preallocated ? cap : DOHeldCount(td, h);
                if (count > DORoom(td, h)) count = DORoom(td, h);
                // Elements are freed outright in both modes; freeAll decides only what happens to
                // this array's own handle. Their handle variables are null afterwards, so going
                // over them again releases nothing.
                released += DeflateValues(elt, *h + hdr, count);
            }
        }
        const int32 size = DSGetHandleSize(h);
        if (freeAll) {
            DSDisposeHandle(h);
            QxStoreHandle(start, nullptr);
            return released + size;
        }
        const int32 cap = TDEltCapacity(td);
        if (cap == -1) {
            // The dimensions are zeroed before the handle is cut down to its header. The smaller
            // of the two sizes is used in case the handle is shorter than a header.
            std::memset(*h, 0, size_t(size < hdr ? size : hdr));
            if (size > hdr) {
                DSSetHandleSize(h, hdr);
                released += size - hdr;
            }
        } else if (cap < -1 && cap != int32(0x80000000u)) {
            // Arrays with a capacity below -1 keep their dimension words and their room; only the
            // element area is cleared.
            if (size > hdr) std::memset(*h + hdr, 0, size_t(size - hdr));
        } else {
            // The remaining arrays keep their room too and become empty through their dimensions.
            // The size test keeps the writes inside a handle too short for all of them.
            for (int32 i = 0; i < ndims && 4 * (i + 1) <= size; ++i)
                TDPutI32(*h + 4 * i, 0);
        }
        return released;
    }
    case kTDCluster:
    case kTDRepeat: {
        return SumOverRange(td, start, end,
                            [&](const TD* e, uChar* p, void* eEnd) { return DeflateDataHelp(e, p, eEnd, freeAll); });
    }
    case kTDTagged: {
        // A value too small for the 16-bit tag holds none (no default is
        // ever made of such a form; a reader's block may still be one).
        if (static_cast<uChar*>(end) - static_cast<uChar*>(start) < 2) return 0;
        // The chosen element is walked from the same start, since the tag is part of it. A tag
        // outside the elements releases nothing.
        const int16 tag = TDGetI16(start);
        if (tag < 0 || tag >= TDEltCount(td)) return 0;
        return DeflateDataHelp(TDNthElt(td, tag), start, end, freeAll);
    }
    case kTDVariant:
        if (!QxLoadHandle(start)) return 0;
        // A variant is released whole in both modes, as freeAll is not consulted.
        return DOVariantRelease(start);
    case kTDRefnum:
        if (RefKind(td) == kRefGenericDeepCopy) {
            // Zero means there is no session data. The variable is cleared afterwards in both
            // modes, so a second walk does not dispose the data again. The bytes are not counted
            // in the result.
            if (TDGetU32(start) != 0) gRefnumSeams.Now().genDisposeData(start);
            TDPutI32(start, 0);
        }
        return 0;
    case kTDExtData:
        if (TDGetI16(TDBytes(td) + 4) == kExtDataActiveXVariant) OleVariantDeflate(const_cast<TD*>(td), start);
        return 0;
    case functionCode:
    case polyVICode:
        DWarn("DeflateDataHelp?");
        return 0;
    default:
        return 0;
    }
}

int32 DeflateValue(const TD* td, void* data) {
    return DeflateDataHelp(td, data, static_cast<uChar*>(data) + DataSize(td), 1);
}

int32 DeflateValues(const TD* td, void* data, int32 count) {
    const int32 esz = DataSize(td);
    int32 released = 0;
    DOPlan plan;
    // For more than one element the descriptor is turned into a plan once and the plan is run on
    // each, which saves walking the descriptor every time. If no plan can be made, the loop below
    // does the work by the ordinary walk.
    if (count > 1 && DOMakePlan(td, &plan)) {
        for (int32 i = 0; i < count; ++i)
            released += DODeflateByPlan(plan, static_cast<uChar*>(data) + int64(i) * esz);
        return released;
    }
    for (int32 i = 0; i < count; ++i)
        released += DeflateValue(td, static_cast<uChar*>(data) + int64(i) * esz);
    return released;
}

extern "C" int32 DeflateData(const TD* td, void* start, void* end) noexcept {
    if (!td) return 0;
    return DeflateDataHelp(td, start, end, 1);
}

extern "C" int32 DeflateSubData(const TD* td, void* start, void* end) noexcept {
    if (!td) return 0;
    return DeflateDataHelp(td, start, end, 0);
}

extern "C" int32 DeflateSubData_Old(UHandle types, int32 tdOffset, void* start, void* end) noexcept {
    if (!types || !*types || tdOffset < 0) return 0;
    return DeflateSubData(TDAt(*types + tdOffset), start, end);
}

// ---- Shrink --------------------------------------------------------------------------------

int32 ShrinkData(const TD* td, void* start, void* end, int32 keep) {
    if (start >= end) return 0;
    // The flags are tested both before and after wrappers are skipped, because either the wrapper
    // or the type inside it may carry them.
    if (TDFlags(td) & (kTDFlagNoHandles | kTDFlagOwnDefault)) return 0;
    td = TDSkipWrapper(td);
    if (TDFlags(td) & (kTDFlagNoHandles | kTDFlagOwnDefault)) return 0;
    int32 code = TDCode(td);
    if (code == kTDMeasure) return ShrinkData(TDEffective(td), start, end, keep);
    switch (code) {
    case kTDString:
    case kTDStringKind:
    case kTDChannelTag: {
        UHandle h = QxLoadHandle(start);
        // Shrinking discards contents. An unlimited string longer than its length word is freed
        // and left null, which reads as empty; strings with a limit keep their preallocated
        // handle.
        if (keep || !h || TDStringLimit(td) != -1) return 0;
        const int32 size = DSGetHandleSize(h);
        if (size <= 4) return 0;
        DSDisposeHandle(h);
        QxStoreHandle(start, nullptr);
        return size;
    }
    case handleCode: {
        UHandle h = QxLoadHandle(start);
        if (keep || !h || !DOLiveAZ(h, "ShrinkData")) return 0;
        const int32 size = AZGetHandleSize(h);
        // Unlike a string, a raw handle stays allocated and is cut to 0 bytes, so the variable
        // still refers to a live handle.
        if (size > 0) AZSetHandleSize(h, 0);
        return size;
    }
    case kTDPath: {
        UHandle h = QxLoadHandle(start);
        if (keep || !h) return 0;
        const int32 size = DSGetHandleSize(h);
        if (size <= 4) return 0;
        FEmptyPath(reinterpret_cast<Path>(h));
        return size - 4;
    }
    case kTDVariant:
        if (keep || !QxLoadHandle(start)) return 0;
        return DOVariantRelease(start);
    case kTDSubArray:
        if (!keep) std::memset(start, 0, size_t(DataSize(td)));
        return 0;
    case kTDArray: {
        UHandle h = QxLoadHandle(start);
        if (!h) return 0;
        const TD* elt = TDArrayElt(td);
        if (TDArrayDim(td, 0) == -1 && !keep) {
            // The size has to be read first, because DeflateValue disposes the handle. Elements
            // are freed with it, but the bytes they release are not part of the answer.
            const int32 size = DSGetHandleSize(h);
            DeflateValue(td, start);
            return size + 4;
        }
        const int32 ne = ComputeNumElts(TDArrayDims(td), reinterpret_cast<const int32*>(*h));
        if (ne < 0) {
            DWarn("allocated array too large");
            return 0;
        }
        // Arrays that are kept are shrunk element by element, and only over the elements that both
        // the dimensions and the handle's size vouch for.
        const int32 n = DOHeldCount(td, h);
        const int32 esz = DataSize(elt);
        const int32 hdr = DOArrayHdr(td);
        int32 released = 0;
        for (int32 i = 0; i < n; ++i) {
            uChar* p = *h + hdr + int64(i) * esz;
            released += ShrinkData(elt, p, p + esz, keep);
        }
        return released;
    }
    case kTDCluster:
    case kTDRepeat: {
        return SumOverRange(td, start, end,
                            [&](const TD* e, uChar* p, void* eEnd) { return ShrinkData(e, p, eEnd, keep); });
    }
    case kTDTagged: {
        // As in DeflateDataHelp: a block too small for the tag holds none.
        if (static_cast<uChar*>(end) - static_cast<uChar*>(start) < 2) return 0;
        const int16 tag = TDGetI16(start);
        if (tag < 0 || tag >= TDEltCount(td)) return 0;
        return ShrinkData(TDNthElt(td, tag), start, end, keep);
    }
    case kTDExtData:
        if (TDGetI16(TDBytes(td) + 4) == kExtDataActiveXVariant) {
            if (!keep) OleVariantShrink(const_cast<TD*>(td), start);
        } else {
            DWarn("ShrinkData extdatakind=0x%lx", static_cast<unsigned long>(uInt16(TDGetI16(TDBytes(td) + 4))));
        }
        return 0;
    case functionCode:
    case polyVICode:
        DWarn("ShrinkData?");
        return 0;
    default:
        return 0;
    }
}

// ---- Reset -----------------------------------------------------------------------------------

extern "C" MgErr ResetToDefaultData(const TD* td, void* data) noexcept {
    if (!td || !data) return kMgErrArg;
    // The block must already hold a valid value of the type, because its handles are reused or
    // freed. Raw memory has to go through InflateDefData instead.
    td = TDSkipWrapper(td);
    int32 code = TDCode(td);
    if (code == kTDMeasure) return ResetToDefaultData(TDEffective(td), data);
    if (DOIsStringCode(code)) {
        const int32 bound = TDStringLimit(td);
        if (bound == -1) return CopyString(nullptr, static_cast<LStrHandle*>(data));
        return CopyBoundedLStr(nullptr, data, bound);
    }
    switch (code) {
    case handleCode: {
        UHandle h = QxLoadHandle(data);
        if (!h) return kMgErrNone;
        if (!DOLiveAZ(h, "ResetToDefaultData")) return kMgErrArg;
        return AZSetHandleSize(h, 0);
    }
    case kTDPath: {
        // An existing path is emptied and a null one is replaced by a new empty path, so the
        // result is stored back in either case.
        Path p = FEmptyPath(reinterpret_cast<Path>(QxLoadHandle(data)));
        if (!p) return kMgErrMemFull;
        QxStoreHandle(data, reinterpret_cast<UHandle>(p));
        return kMgErrNone;
    }
    case kTDVariant:
        if (QxLoadHandle(data)) DOVariantRelease(data);
        return kMgErrNone;
    case kTDArray:
        return ResetToDefaultArrayData(td, data);
    case kTDCluster:
    case kTDRepeat: {
        MgErr err = kMgErrNone;
        EachElt(td, [&](const TD* e, int32 off) {
            err = ResetToDefaultData(e, At(data, off));
            return err == kMgErrNone;
        });
        return err;
    }
    case kTDTagged: {
        const int16 tag = TDGetI16(data);
        if (tag < 0 || tag >= TDEltCount(td)) return kMgErrArg;
        // The current element is freed while its tag can still be read, and only then is the block
        // zeroed. In the other order the tag would read 0 and the handles would be looked for in
        // the wrong element.
        if (tag != 0 && TDHasHandles(td)) {
            DeflateValue(td, data);
            std::memset(data, 0, size_t(DataSize(td)));
        }
        return ResetToDefaultData(TDClusterFirstElt(td), data);
    }
    case functionCode:
    case polyVICode:
        DWarn("ResetToDefaultData?");
        return kMgErrArg;
    case kTDExtData:
        if (TDGetI16(TDBytes(td) + 4) != kExtDataActiveXVariant) {
            DWarn("ResetToDefaultData extdatakind=0x%lx",
                  static_cast<unsigned long>(uInt16(TDGetI16(TDBytes(td) + 4))));
            return kMgErrArg;
        }
        break;
    case kTDRefnum:
        // A deep-copy refnum owns session data: it is disposed, not dropped.
        if (RefKind(td) == kRefGenericDeepCopy) DeflateValue(td, data);
        break;
    default:
        break;
    }
    std::memset(data, 0, size_t(DataSize(td)));
    return kMgErrNone;
}

MgErr ResetToDefaultArrayData(const TD* td, void* var) {
    if (!var) return kMgErrArg;
    td = TDSkipWrapper(td);
    int32 n;
    if (!DOCapacity(td, &n)) return kMgErrMemFull;
    UHandle h = QxLoadHandle(var);
    const int32 ndims = TDArrayDims(td);
    // Without preallocated elements the default is a null handle, the same as InflateDefData gives
    // an array with no limits.
    if (n == 0) {
        if (!h) return kMgErrNone;
        for (int32 i = 0; i < ndims; ++i) {
            const int32 d = TDArrayDim(td, i);
            if (d != -1 && TDLimitCount(d) != 0) return kMgErrNone;
        }
        DeflateValue(td, var);
        return kMgErrNone;
    }
    // A preallocated array must already have its handle; this function does not create one.
    if (!h) {
        DWarn("ResetToDefaultArrayData?");
        return kMgErrArg;
    }
    const TD* elt = TDArrayElt(td);
    // Checked before anything is written, so a handle that is too small is refused with its
    // contents unchanged. It also guarantees that the loops and the memset below stay inside the
    // handle.
    if (DORoom(td, h) < n) return kMgErrMemFull;
    for (int32 i = 0; i < ndims; ++i) {
        const int32 d = TDArrayDim(td, i);
        TDPutI32(*h + 4 * i, TDLimitIsFixed(d) ? TDLimitCount(d) : 0);
    }
    const int32 hdr = DOArrayHdr(td);
    const int32 esz = DataSize(elt);
    if (!TDHasHandles(elt)) {
        std::memset(*h + hdr, 0, size_t(n) * size_t(esz));
        return kMgErrNone;
    }
    // All n preallocated elements are reset, not just those the dimensions count, because later
    // growth within the limit uses them as they stand. An error stops the loop with the earlier
    // elements already reset.
    for (int32 i = 0; i < n; ++i) {
        MgErr err = ResetToDefaultData(elt, *h + hdr + int64(i) * esz);
        if (err) return err;
    }
    return kMgErrNone;
}

// ---- Handle variables and scratch values --------------------------------------------------

MgErr DSSetHandleSizeOrFree(void* var, int32 size) {
    if (!var) return kMgErrArg;
    UHandle h = QxLoadHandle(var);
    if (size == 0) {
        if (h) DSDisposeHandle(h);
        QxStoreHandle(var, nullptr);
        return kMgErrNone;
    }
    if (size < 0) return kMgErrArg;
    if (!h) {
        h = DSNewHandle(size);
        if (!h) return kMgErrMemFull;
        QxStoreHandle(var, h);
        return kMgErrNone;
    }
    return DSSetHandleSize(h, size);
}

void ScratchData::Init(const TD* type, int32 bytes) {
    // Lets one object be used again for another type. Only the block is given back, so handles
    // inside the previous value must be freed with Free before this call.
    Release(0);
    valid = 0;
    td = type;
    size = bytes > 0 ? bytes : (type ? DataSize(type) : 0);
    data = nullptr;
    if (!type) return;
    // kInlineLimit decides, not the length of the buffer: a value of 300 bytes goes to a separate
    // pointer. Both blocks start zero-filled, so the value's handle variables are null at first.
    if (size <= kInlineLimit) {
        std::memset(buffer, 0, size_t(size));
        data = buffer;
    } else {
        data = DSNewPClr(size);
    }
    valid = data ? 1 : 0;
}

int32 ScratchData::Release(int32 deflate) {
    if (!valid) return 1;
    int32 released = 0;
    // The deflate must come before the block is disposed, as it reads the handles from it. The
    // destructor passes 0 and skips this step, so a value that owns handles needs Free first.
    if (deflate && td) released = DeflateData(td, data, static_cast<uChar*>(data) + size);
    // The inline buffer is part of the object and must not be passed to the memory manager.
    if (data != buffer) DSDisposePtr(static_cast<UPtr>(data));
    data = nullptr;
    valid = 0;
    return released;
}
