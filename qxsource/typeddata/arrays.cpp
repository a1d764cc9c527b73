// Array sizing: element counts, growth rounding and the resize family used
// inside the engine, by compiled code (slots 505-510, 675) and, exported, by
// external code.
//
// Invariants:
//  1. Every size is computed in 64 bits from counts that passed the count
//     rules: a product that cannot be formed, a negative count or element
//     bytes at or above 2^30 answer 2 before any handle changes.
//  2. A failed resize leaves the handle variable and the handle as they
//     were (SetArraySzAndInflateNewElt undoes its own growth).
//  3. Elements dropped by a shrink are freed when their type holds handles;
//     elements added by a growth are zero, then default when the element
//     type has size limits.
// Handle variables are read and written through memcpy (they may lie
// unaligned in a data space). Calls the memory manager and the element
// operations (dataops.h); no state, no locks.

#include "qxsource/typeddata/arrays.h"

#include <cstring>
#include <vector>

#include "mgsource/debug/dbgtools.h"
#include "mgsource/memory/memory.h"
#include "mgsource/text/numtypes.h"
#include "qxsource/typeddata/builtintd.h"
#include "qxsource/typeddata/dataops.h"
#include "qxsource/typeddata/gencode.h"

namespace {

int32 HdrOf(const TD* elt, int32 ndims) {
    return TDAlignedOffset(elt, 4 * ndims);
}

// Whether n elements of esz bytes pass the byte limit.
bool CountFits(int32 n, int32 esz) {
    return n >= 0 && (esz <= 0 || n < kArrayByteLimit / esz);
}

// The element count an existing array handle's dimensions give (0 for null).
int32 CurrentCount(UHandle h, int32 ndims) {
    if (!h || ndims <= 0) return 0;
    if (ndims == 1) return TDGetI32(*h);
    return ComputeNumElts(ndims, reinterpret_cast<const int32*>(*h));
}

// Elements an existing handle has room for after hdr bytes.
int32 RoomOf(UHandle h, int32 hdr, int32 esz) {
    if (!h) return 0;
    const int64 bytes = int64(DSGetHandleSize(h)) - hdr;
    if (bytes <= 0) return 0;
    return esz > 0 ? int32(bytes / esz) : INT32_MAX;
}

const TD* TDInBlock(UHandle types, int32 tdOffset) {
    if (!types || !*types || tdOffset < 0 || tdOffset >= DSGetHandleSize(types)) return nullptr;
    return TDAt(*types + tdOffset);
}

// Fills the dimension words from dims (zero when dims is null).
void PutDims(UHandle h, int32 ndims, const int32* dims) {
    for (int32 i = 0; i < ndims; ++i)
        TDPutI32(*h + 4 * i, dims ? dims[i] : 0);
}

const int32* DimsOf(int32** dims) {
    return dims ? *dims : nullptr;
}

// Product of ndims dims read through a pointer variable (0 when null); -1
// when it cannot be formed. *anyNonZero tells whether a dimension is not 0.
int32 ProductOf(int32 ndims, const int32* dims, bool* anyNonZero) {
    *anyNonZero = false;
    if (!dims) return 0;
    for (int32 i = 0; i < ndims; ++i)
        if (dims[i] != 0) *anyNonZero = true;
    return ComputeNumElts(ndims, dims);
}

// The common core of the flat resizes: sets h to hdr + room x esz bytes
// (when it differs) and zeroes everything after the first keep elements.
MgErr ResizeFlat(UHandle* h, int32 esz, int32 hdr, int32 room, int32 keep) {
    const int64 size = int64(hdr) + int64(room) * esz;
    if (size > INT32_MAX) return kMgErrMemFull;
    UHandle hnd = QxLoadHandle(h);
    if (!hnd) {
        hnd = DSNewHClr(int32(size));
        if (!hnd) return kMgErrMemFull;
        QxStoreHandle(h, hnd);
        return kMgErrNone;
    }
    const int32 old = DSGetHandleSize(hnd);
    if (old != size) {
        MgErr err = DSSetHandleSize(hnd, int32(size));
        if (err) return err;
    }
    // Everything from the end of the kept elements (or of the old block,
    // when that is shorter) is zero.
    int64 from = int64(hdr) + int64(keep < 0 ? 0 : keep) * esz;
    if (from > old) from = old;
    if (from < hdr) from = hdr < size ? hdr : size;
    if (from < size) std::memset(*hnd + from, 0, size_t(size - from));
    return kMgErrNone;
}

void DisposeVar(UHandle* h) {
    UHandle hnd = QxLoadHandle(h);
    if (hnd) DSDisposeHandle(hnd);
    QxStoreHandle(h, nullptr);
}

// The shared step of the counted flat resizes: with empty set, an existing
// handle is freed and a null one stays null (*gone set); otherwise the
// handle gets room for n elements (rounded), keeping min(old, n).
MgErr ResizeCounted(UHandle* h, int32 esz, int32 hdr, int32 n, int32 old, bool empty, bool* gone) {
    *gone = empty;
    if (empty) {
        DisposeVar(h);
        return kMgErrNone;
    }
    const int32 keep = old < 0 ? 0 : (old < n ? old : n);
    return ResizeFlat(h, esz, hdr, RoundUpArrayEltNum(n, esz), keep);
}

} // namespace

// ---- Counts --------------------------------------------------------------------------

extern "C" int32 ComputeNumElts(int32 ndims, const int32* dims) noexcept {
    int32 p = 1;
    for (int32 i = 0; i < ndims; ++i) {
        const int32 d = TDGetI32(dims + i);
        if (d < 0) return -1;
        if (BitLength(uInt32(d)) + BitLength(uInt32(p)) >= 31) return -1;
        p *= d;
    }
    return p;
}

extern "C" int32 ComputeNumEltsStrided(int32 ndims, const int32* pairs) noexcept {
    int32 p = 1;
    for (int32 i = 0; i < ndims; ++i) {
        const int32 d = TDGetI32(pairs + 2 * i);
        if (d < 0) return -1;
        if (BitLength(uInt32(d)) + BitLength(uInt32(p)) >= 31) return -1;
        p *= d;
    }
    return p;
}

int32 ComputeNumEltsPackedBool(int32 ndims, const int32* dims) {
    if (ndims <= 0) return 1;
    int32 p = ComputeNumElts(ndims - 1, dims);
    const int32 last = dims[ndims - 1];
    if (p < 0 || last < 0) return -1;
    const int32 words = int32((int64(last) + 15) / 16);
    if (BitLength(uInt32(words)) + BitLength(uInt32(p)) >= 31) return -1;
    return p * words;
}

int32 RoundUpArrayEltNum(int32 n, int32 eltSize) {
    const int32 step = eltSize <= 8 ? 32 : eltSize <= 128 ? 8 : eltSize <= 4096 ? 4 : 1;
    const int64 r = (int64(n) + step - 1) / step * step;
    if (r < n || r < 0 || r > int64(n) + 32 || r > INT32_MAX) {
        DWarnInternal("Algorithm Error in RoundUpArrayEltNum, rounded=%d", int(int32(r)));
        return n;
    }
    return int32(r);
}

// ---- Sizing by element TD ----------------------------------------------------------

MgErr SetArraySizeFromTDPtr(const TD* elt, int32 ndims, UHandle* h, int32 n) {
    if (!elt || !h || ndims <= 0) return kMgErrArg;
    if (TDCodeIsArray(TDCode(TDEffective(elt)))) {
        DWarn("SetArraySizeFromTDPtr: array element cannot be an array");
        return kMgErrArg;
    }
    UHandle hnd = QxLoadHandle(h);
    const int32 hdr = HdrOf(elt, ndims);
    const int32 esz = DataSize(elt);
    int32 cur = CurrentCount(hnd, ndims);
    if (cur < 0) {
        DWarn("SetArraySizeFromTDPtr: array too large? nstrt=%d", int(cur));
        return kMgErrArg;
    }
    // The dimensions may claim more than the handle holds: only what is
    // there is walked.
    if (hnd && cur > RoomOf(hnd, hdr, esz)) cur = RoomOf(hnd, hdr, esz);
    const bool keepHeader = n == -1;
    if (keepHeader) n = 0;
    if (!CountFits(n, esz)) return kMgErrMemFull;
    const int32 size = hdr + n * esz;

    if (hnd && n <= cur) {
        if (TDHasHandles(elt)) DeflateValues(elt, *hnd + hdr + int64(n) * esz, cur - n);
        if (n == 0 && !keepHeader) std::memset(*hnd, 0, size_t(hdr));
        return DSSetHandleSize(hnd, size);
    }
    if (hnd) {
        const int32 old = DSGetHandleSize(hnd);
        MgErr err = DSSetHandleSize(hnd, size);
        if (err) return err;
        int64 from = int64(hdr) + int64(cur) * esz;
        if (from > old) from = old;
        if (from < size) std::memset(*hnd + from, 0, size_t(size - from));
    } else {
        if (n == 0 && !keepHeader) return kMgErrNone;
        hnd = DSNewHClr(size);
        if (!hnd) return kMgErrMemFull;
        QxStoreHandle(h, hnd);
        cur = 0;
    }
    if (TDHasSizeLimits(elt))
        for (int32 i = cur; i < n; ++i) {
            MgErr err = InflateDefData(elt, *hnd + hdr + int64(i) * esz);
            if (err) return err;
        }
    return kMgErrNone;
}

MgErr SetArraySize1DFromTDPtr(const TD* elt, UHandle* h, int32 n) {
    MgErr err = SetArraySizeFromTDPtr(elt, 1, h, n);
    if (err) return err;
    UHandle hnd = QxLoadHandle(h);
    if (hnd) TDPutI32(*hnd, n < 0 ? 0 : n);
    return kMgErrNone;
}

MgErr SetArraySizeFromDims(const TD* elt, int32 ndims, UHandle* h, int32** dims) noexcept {
    const int32* d = DimsOf(dims);
    bool anyNonZero;
    int32 n = ProductOf(ndims, d, &anyNonZero);
    if (n < 0) return kMgErrMemFull;
    if (n == 0 && anyNonZero) n = -1; // no elements, but the shape is kept
    MgErr err = SetArraySizeFromTDPtr(elt, ndims, h, n);
    if (err) return err;
    UHandle hnd = QxLoadHandle(h);
    if (hnd) PutDims(hnd, ndims, d);
    return kMgErrNone;
}

extern "C" {

MgErr SetArraySize(UHandle types, int32 tdOffset, int32 ndims, UHandle* h, int32 n) noexcept {
    const TD* elt = TDInBlock(types, tdOffset);
    if (!elt) return kMgErrArg;
    return SetArraySizeFromTDPtr(elt, ndims, h, n);
}

MgErr SetArraySzAndInflateNewElt(UHandle types, int32 tdOffset, int32 ndims, UHandle* h, int32 n) noexcept {
    const TD* elt = TDInBlock(types, tdOffset);
    if (!elt) return kMgErrArg;
    return SetArraySzAndInflateNewEltTD(elt, DataSize(elt), ndims, h, n);
}

} // extern "C"

MgErr SetArraySzAndInflateNewEltTD(const TD* elt, int32 eltSize, int32 ndims, UHandle* h, int32 n) {
    if (!elt || !h || ndims <= 0 || eltSize != DataSize(elt)) return kMgErrArg;
    const UHandle before = QxLoadHandle(h);
    const int32 oldSize = before ? DSGetHandleSize(before) : 0;
    int32 oldCount = CurrentCount(before, ndims);
    if (oldCount < 0) oldCount = 0;
    MgErr err = SetArraySizeFromTDPtr(elt, ndims, h, n);
    // Elements of a type with size limits have their defaults already
    // (SetArraySizeFromTDPtr fills them): filling them again would leak.
    if (err || n <= oldCount || TDHasSizeLimits(elt)) return err;
    UHandle hnd = QxLoadHandle(h);
    const int32 hdr = HdrOf(elt, ndims);
    const int32 esz = DataSize(elt);
    for (int32 i = oldCount; i < n; ++i) {
        err = InflateDefData(elt, *hnd + hdr + int64(i) * esz);
        if (!err) continue;
        // Undo the growth: the elements filled so far and the failed one.
        DeflateValues(elt, *hnd + hdr + int64(oldCount) * esz, i - oldCount + 1);
        if (before)
            DSSetHandleSize(hnd, oldSize);
        else
            DisposeVar(h);
        return err;
    }
    return kMgErrNone;
}

int32 ComputeNumElts(const TD* arrayTD, UHandle h) {
    if (!arrayTD) return -1;
    if (!h) return 0;
    const int32 ndims = TDArrayDims(arrayTD);
    if (ndims <= 0 || DSGetHandleSize(h) < 4 * ndims) return -1;
    std::vector<int32> dims(size_t(ndims), 0);
    std::memcpy(dims.data(), *h, size_t(4 * ndims));
    return ComputeNumElts(ndims, dims.data());
}

extern "C" {

MgErr VectorResize(const TD* elt, UHandle* h, UHandle countSource) noexcept {
    const int32 n = (countSource && *countSource) ? TDGetI32(*countSource) : 0;
    return SetArraySize1DFromTDPtr(elt, h, n);
}

MgErr NumericArrayResize(int32 typeCode, int32 ndims, UHandle* h, int32 n) noexcept {
    if (typeCode < 1 || typeCode > 0x1E || ndims <= 0 || !h) return kMgErrArg;
    // Codes 1..14 are the numerics; enums and numerics with units take
    // their base numeric's descriptor. The other codes up to 0x1E name no
    // numeric and are refused.
    const bool isNumber = typeCode <= kTDCXT || TDCodeIsEnum(typeCode) || TDCodeHasUnit(typeCode);
    const TD* elt = isNumber ? BuiltinTD(NumBaseType(typeCode)) : nullptr;
    if (!elt) return kMgErrArg;
    // A null handle gets a zeroed header even for no elements.
    if (n == 0 && !QxLoadHandle(h)) n = -1;
    return SetArraySizeFromTDPtr(elt, ndims, h, n);
}

// ---- Flat handles (no TD) -----------------------------------------------------------

MgErr FlatArrayResize(int32 eltSize, int32 hdr, int32 ndims, UHandle* h, int32** dims) noexcept {
    if (!h || eltSize < 0 || ndims < 0 || hdr < 4 * ndims) return kMgErrArg;
    const int32* d = DimsOf(dims);
    bool anyNonZero;
    const int32 n = ProductOf(ndims, d, &anyNonZero);
    if (!CountFits(n, eltSize)) return kMgErrMemFull;
    UHandle hnd = QxLoadHandle(h);
    const int32 old = hnd ? ComputeNumElts(ndims, reinterpret_cast<const int32*>(*hnd)) : 0;
    if (!hnd || old != n) {
        bool gone;
        MgErr err = ResizeCounted(h, eltSize, hdr, n, old, n == 0 && !anyNonZero, &gone);
        if (err || gone) return err;
    }
    PutDims(QxLoadHandle(h), ndims, d);
    return kMgErrNone;
}

MgErr FlatArrayResize2(int32 eltSize, int32 hdr, int32 ndims, UHandle* h, int32** dimsA, int32** dimsB) noexcept {
    const int32* a = DimsOf(dimsA);
    const int32* b = DimsOf(dimsB);
    if (!a || !b) {
        int32* one = const_cast<int32*>(a ? a : b);
        return FlatArrayResize(eltSize, hdr, ndims, h, one ? &one : nullptr);
    }
    constexpr int32 kMaxDims = 64;
    if (ndims < 0 || ndims > kMaxDims) return kMgErrArg;
    int32 m[kMaxDims];
    for (int32 i = 0; i < ndims; ++i)
        m[i] = a[i] < b[i] ? a[i] : b[i];
    int32* mp = m;
    return FlatArrayResize(eltSize, hdr, ndims, h, &mp);
}

MgErr FlatVectorResize(int32 eltSize, int32 hdr, UHandle* h, int32** count) noexcept {
    if (!h || eltSize < 0 || hdr < 4) return kMgErrArg;
    const int32 n = (count && *count) ? **count : 0;
    if (!CountFits(n, eltSize)) return kMgErrMemFull;
    UHandle hnd = QxLoadHandle(h);
    const int32 old = hnd ? TDGetI32(*hnd) : 0;
    if (hnd && old == n) return kMgErrNone;
    bool gone;
    MgErr err = ResizeCounted(h, eltSize, hdr, n, old, n == 0, &gone);
    if (err || gone) return err;
    TDPutI32(*QxLoadHandle(h), n);
    return kMgErrNone;
}

MgErr FlatVectorResize2(int32 eltSize, int32 hdr, UHandle* h, int32** countA, int32** countB) noexcept {
    const int32 a = (countA && *countA) ? **countA : 0;
    const int32 b = (countB && *countB) ? **countB : 0;
    int32 n = a < b ? a : b;
    int32* np = &n;
    return FlatVectorResize(eltSize, hdr, h, &np);
}

MgErr FlatHandleResize(int32 eltSize, int32 hdr, UHandle* h, int32 n) noexcept {
    if (!h || eltSize < 0 || hdr < 0) return kMgErrArg;
    const bool keepHandle = n == -1;
    if (keepHandle) n = 0;
    if (!CountFits(n, eltSize)) return kMgErrMemFull;
    UHandle hnd = QxLoadHandle(h);
    if (n == 0 && !keepHandle) {
        if (hnd) DisposeVar(h);
        return kMgErrNone;
    }
    const int32 room = hdr ? RoundUpArrayEltNum(n, eltSize) : n;
    if (!hnd) return ResizeFlat(h, eltSize, hdr, room, 0);
    if (hdr) {
        // The handle's first word is its element count (as far as the
        // handle holds that many).
        int32 old = hdr >= 4 ? TDGetI32(*hnd) : RoomOf(hnd, hdr, eltSize);
        const int32 room0 = RoomOf(hnd, hdr, eltSize);
        if (old < 0) old = 0;
        if (old > room0) old = room0;
        return ResizeFlat(h, eltSize, hdr, room, old < n ? old : n);
    }
    const int64 size = int64(n) * eltSize;
    return DSSetHSzClr(hnd, int32(size));
}

} // extern "C"

MgErr LStrResizeBytes(UHandle* h, int32 n) {
    int32* np = &n;
    return FlatVectorResize(1, 4, h, &np);
}

extern "C" MgErr CINSetArraySize(UHandle h, const TD* paramCluster, int32 elmtNum, int32 n) noexcept {
    if (!h || !*h || !paramCluster) return kMgErrArg;
    const TD* cl = TDEffective(paramCluster);
    const int32 count = TDCode(cl) == kTDCluster ? TDEltCount(cl) : 0;
    if (elmtNum < 0 || elmtNum >= count) {
        DWarnInternal("CINSetArraySize: elmtNum %ld out of range 0 <= elmtNum < %ld", long(elmtNum), long(count));
        return kMgErrArg;
    }
    int32 offset = 0;
    const TD* e = TDClusterFirstElt(cl);
    for (int32 i = 0;; ++i, e = TDNextElt(e)) {
        offset = AlignDatum(e, offset);
        if (i == elmtNum) break;
        offset += DataSize(e);
    }
    if (int64(offset) + 4 > DSGetHandleSize(h)) return kMgErrArg;
    void* var = *h + offset;
    const TD* eff = TDEffective(e);
    const int32 code = TDCode(eff);
    if (code == kTDArray)
        return SetArraySizeFromTDPtr(TDArrayElt(eff), TDArrayDims(eff), static_cast<UHandle*>(var), n);
    if (code == kTDString || code == kTDSubString) {
        if (n < 0 || n > INT32_MAX - 4) return kMgErrMemFull;
        UHandle s = QxLoadHandle(var);
        if (!s) {
            s = DSNewHClr(n + 4);
            if (!s) return kMgErrMemFull;
            QxStoreHandle(var, s);
            return kMgErrNone;
        }
        return DSSetHandleSize(s, n + 4);
    }
    DWarnInternal("CINSetArraySize: non-array detected, type=0x%lx", static_cast<unsigned long>(code));
    return kMgErrArg;
}

// ---- Registration --------------------------------------------------------------------

const GenCodeEntry* ArraysGenCodeList(int32* count) {
    static const GenCodeEntry entries[] = {
        {505, GenCodeProcOf(&FlatArrayResize)},
        {506, GenCodeProcOf(&FlatVectorResize)},
        {507, GenCodeProcOf(&FlatHandleResize)},
        {508, GenCodeProcOf(&SetArraySizeFromDims)},
        {509, GenCodeProcOf(&VectorResize)},
        {510, GenCodeProcOf(&SetArraySize)},
        {541, GenCodeProcOf(static_cast<int32 (*)(int32, const int32*) noexcept>(&ComputeNumElts))},
        {542, GenCodeProcOf(&ComputeNumEltsStrided)},
        {543, GenCodeProcOf(&RotateArray)},
        {544, GenCodeProcOf(&RotateSubArray)},
        {545, GenCodeProcOf(&ReshapeArray)},
        {546, GenCodeProcOf(&ReshapeSubArray)},
        {547, GenCodeProcOf(&TransposeArray2D)},
        {548, GenCodeProcOf(&ReverseArray)},
        {551, GenCodeProcOf(&InitializeArray)},
        {552, GenCodeProcOf(&InsertIntoArray)},
        {553, GenCodeProcOf(&ADelete)},
        {577, GenCodeProcOf(&ReplaceSubstring)},
        {578, GenCodeProcOf(&SearchReplaceString)},
        {675, GenCodeProcOf(&SetArraySzAndInflateNewElt)},
        {703, GenCodeProcOf(&SwapArrayElement)},
    };
    *count = int32(sizeof entries / sizeof entries[0]);
    return entries;
}
