// Array and string primitives that compiled code calls by slot: transpose,
// rotate, reverse, reshape, initialize, insert, delete, element swap, and
// the replace-substring and search-and-replace string routines.
//
// Invariants:
//  1. Before any element moves, the handle is checked to hold what its
//     dimension words (and the caller's header size) claim; an array that
//     does not is refused with 1, so no block move can leave the handle.
//  2. Sizes are computed in 64 bits; element bytes at or above 2^30 answer 2.
//  3. Elements that leave an array (delete, shrinking reshape) are freed
//     when their type is known and holds handles; elements that are copied
//     in are deep copies (dataops.h).
// Rotations and reversals allocate nothing (a stack buffer of 4096 bytes at
// most, else block swaps). Handle variables are read and written through
// memcpy. No state, no locks.

#include <algorithm>
#include <string>

#include "mgsource/debug/dbgtools.h"
#include "mgsource/memory/memory.h"
#include "qxsource/typeddata/arrays.h"
#include "qxsource/typeddata/builtintd.h"
#include "qxsource/typeddata/dataops.h"

namespace {

constexpr int32 kRotateBuffer = 4096;

const TD* TDInBlock(UHandle types, int32 tdOffset) {
    // Yields null for a missing type block or for an offset outside it, which the callers answer
    // with an argument error or, in ADelete, with no element type. A block of 100 bytes accepts
    // offsets 0 to 99.
    if (!types || !*types || tdOffset < 0 || tdOffset >= DSGetHandleSize(types)) return nullptr;
    return TDAt(*types + tdOffset);
}

bool CountFits(int64 n, int32 esz) {
    // Dividing the limit avoids forming n * esz, which could overflow. Elements without bytes pass
    // with any count that is not negative.
    return n >= 0 && (esz <= 0 || n < kArrayByteLimit / esz);
}

// Whether a handle holds hdr bytes and n elements of esz bytes.
bool Holds(UHandle h, int32 hdr, int64 n, int32 esz) {
    // Both sides are 64-bit, so dimension words that claim a huge array cannot wrap round to a
    // small size and pass.
    return h && int64(DSGetHandleSize(h)) >= int64(hdr) + n * esz;
}

// Exchanges bytes [0, k) with [k, len): a left rotation by k bytes, by block
// swaps only (no memory).
void RotateLeftInPlace(uChar* p, size_t len, size_t k) {
    // Every swap puts the shorter part in its final place, and the loop goes on with the rest.
    // ABCDE with k = 2 becomes DECAB, then CEDAB, then CDEAB; it ends when k equals the length
    // that is left.
    while (k > 0 && k < len) {
        const size_t m = len - k;
        if (k <= m) {
            // [a | b1 | b2] with |b2| = |a|: swap a and b2, then rotate [b2 | b1].
            SwapBlock(p, p + m, int32(k));
            len = m;
        } else {
            // [a1 | a2 | b] with |a1| = |b|: swap a1 and b, then rotate [a2 | a1].
            SwapBlock(p, p + k, int32(m));
            p += m;
            len = k;
            // What is left is [a2 | a1], with a1 being m bytes long, so a left rotation by the
            // length of a2, k - m, puts it in order.
            k -= m;
        }
    }
}

// Left rotation of n elements by k (0 < k < n).
void RotateLeft(uChar* p, int32 n, int32 k, int32 esz) {
    const size_t head = size_t(k) * size_t(esz), tail = size_t(n - k) * size_t(esz);
    // Just the smaller part has to fit the buffer. Rotating 1000 elements of 8 bytes by 10 sets
    // aside 80 bytes and slides the other 7920 with one memmove; the block swaps serve when both
    // parts exceed the buffer.
    if (std::min(head, tail) <= size_t(kRotateBuffer)) {
        uChar buf[kRotateBuffer];
        if (head <= tail) {
            std::memcpy(buf, p, head);
            std::memmove(p, p + head, tail);
            std::memcpy(p + tail, buf, head);
        } else {
            std::memcpy(buf, p + head, tail);
            std::memmove(p + tail, p, head);
            std::memcpy(p, buf, tail);
        }
        return;
    }
    RotateLeftInPlace(p, head + tail, head);
}

template <size_t N> void ReverseFixed(uChar* p, int32 n) {
    uChar* a = p;
    // Needs n of at least 1, which ReverseArray ensures by returning earlier for shorter arrays; n
    // - 1 would otherwise turn into a huge offset. With an odd n the two pointers meet on the
    // middle element, which stays.
    uChar* b = p + size_t(n - 1) * N;
    for (; a < b; a += N, b -= N) {
        uChar t[N];
        std::memcpy(t, a, N);
        std::memcpy(a, b, N);
        std::memcpy(b, t, N);
    }
}

void StridedSwap(uChar* base, int32 stride, int32 i, int32 j, int32 esz) {
    // The stride is the distance in bytes between elements and esz the bytes exchanged, so
    // whatever lies between the elements of a view is left alone. The 64-bit product keeps far
    // offsets from overflowing.
    SwapBlock(base + int64(i) * stride, base + int64(j) * stride, esz);
}
void StridedReverse(uChar* base, int32 stride, int32 from, int32 to, int32 esz) {
    // Both ends are inclusive, and a range of one element does nothing, which RotateSubArray
    // relies on when one of its parts has a single element.
    for (; from < to; ++from, --to)
        StridedSwap(base, stride, from, to, esz);
}

template <size_t N> void TransposeFixed(const uChar* src, uChar* dst, int32 rows, int32 cols) {
    // Working in tiles of 32 by 32 keeps the reads and writes of one stretch close together in
    // memory. Element (r, c) goes from index r * cols + c to c * rows + r: in a 2 by 3 array, (0,
    // 2) moves from index 2 to index 4.
    constexpr int32 kTile = 32;
    for (int32 r0 = 0; r0 < rows; r0 += kTile)
        for (int32 c0 = 0; c0 < cols; c0 += kTile) {
            const int32 r1 = std::min(rows, r0 + kTile), c1 = std::min(cols, c0 + kTile);
            for (int32 r = r0; r < r1; ++r)
                for (int32 c = c0; c < c1; ++c)
                    std::memcpy(dst + (size_t(c) * rows + r) * N, src + (size_t(r) * cols + c) * N, N);
        }
}
// A square array transposes in place: each pair across the diagonal is
// swapped, tile by tile.
template <size_t N> void TransposeSquare(uChar* p, int32 side) {
    constexpr int32 kTile = 32;
    for (int32 r0 = 0; r0 < side; r0 += kTile)
        for (int32 c0 = r0; c0 < side; c0 += kTile) {
            const int32 r1 = std::min(side, r0 + kTile), c1 = std::min(side, c0 + kTile);
            // Tiles start at the diagonal and columns at r + 1, so each pair is swapped once; a
            // second swap would put it back.
            for (int32 r = r0; r < r1; ++r)
                for (int32 c = std::max(c0, r + 1); c < c1; ++c) {
                    uChar* a = p + (size_t(r) * side + c) * N;
                    uChar* b = p + (size_t(c) * side + r) * N;
                    uChar t[N];
                    std::memcpy(t, a, N);
                    std::memcpy(a, b, N);
                    std::memcpy(b, t, N);
                }
        }
}
void TransposeAny(const uChar* src, uChar* dst, int32 rows, int32 cols, int32 esz) {
    // The same mapping as TransposeFixed without tiles, for element sizes known only at run time.
    for (int32 r = 0; r < rows; ++r)
        for (int32 c = 0; c < cols; ++c)
            std::memcpy(dst + (size_t(c) * rows + r) * esz, src + (size_t(r) * cols + c) * esz, size_t(esz));
}

// Geometry of a slice operation along dimension dim of a row-major array:
// outer blocks, each of dims[dim] slices of `slice` bytes.
struct Slices {
    int64 outer = 1;
    int64 along = 0;
    int64 slice = 0; // bytes
};
Slices SlicesOf(const int32* dims, int32 ndims, int32 dim, int32 esz) {
    // For dims 2, 3, 4, dim 1 and 8-byte elements: outer is 2, along is 3 and slice is 4 * 8 = 32
    // bytes. Slice i of block o then starts at (o * along + i) * slice.
    Slices s;
    for (int32 i = 0; i < dim; ++i)
        s.outer *= dims[i];
    s.along = dims[dim];
    s.slice = esz;
    for (int32 i = dim + 1; i < ndims; ++i)
        s.slice *= dims[i];
    return s;
}

// Reads the dimension words of an array handle (ndims at most 64).
constexpr int32 kMaxDims = 64;
bool LoadDims(UHandle h, int32 ndims, int32* dims) {
    // The size is checked before the words are read, and the limit on ndims keeps the loop inside
    // the callers' arrays. The values themselves are not judged here; callers test their sign or
    // their product.
    if (ndims <= 0 || ndims > kMaxDims || DSGetHandleSize(h) < 4 * ndims) return false;
    for (int32 i = 0; i < ndims; ++i)
        dims[i] = TDGetI32(*h + 4 * i);
    return true;
}

// The element count of a reshape's new dimensions. Negative sizes become 0
// (in the caller's array) and give no elements; a product that overflows is
// refused (false).
bool NewShapeCount(int32 ndims, int32* dims, int32* count) {
    *count = ComputeNumElts(ndims, dims);
    if (*count >= 0) return true;
    bool negative = false;
    for (int32 i = 0; i < ndims; ++i)
        if (dims[i] < 0) {
            // A negative size explains the negative count, so the shape is taken as empty. For
            // {65536, 65536} no size is negative, which leaves overflow as the cause, and the
            // function answers false.
            dims[i] = 0;
            negative = true;
        }
    *count = 0;
    return negative;
}

LStrHandle LoadLStr(const void* var) {
    LStrHandle s;
    std::memcpy(&s, var, sizeof s);
    return s;
}
void StoreLStr(void* var, LStrHandle s) {
    std::memcpy(var, &s, sizeof s);
}
int32 LStrLen(LStrHandle s) {
    // A null handle counts as the empty string, so callers need no test of their own before taking
    // a length.
    return s ? TDGetI32(*s) : 0;
}
void DisposeLStrVar(LStrHandle* var) {
    // Callers may pass an optional output straight through; a null pointer means that nobody wants
    // the string.
    if (!var) return;
    LStrHandle s = LoadLStr(var);
    if (s) DSDisposeHandle(reinterpret_cast<UHandle>(s));
    StoreLStr(var, nullptr);
}
// Sets *var to a string of n bytes (its text undefined); 2 on failure.
MgErr SizeLStrVar(LStrHandle* var, int32 n) {
    LStrHandle s = LoadLStr(var);
    if (!s) {
        s = reinterpret_cast<LStrHandle>(DSNewHandle(n + 4));
        if (!s) return kMgErrMemFull;
        StoreLStr(var, s);
    } else {
        // Growing in place relies on the resize to keep the old bytes, which both string routines
        // then shift. The block may move, so pointers into the text must be taken afresh
        // afterwards. Callers keep n at or below INT32_MAX - 4, so n + 4 does not overflow.
        MgErr err = DSSetHandleSize(reinterpret_cast<UHandle>(s), n + 4);
        if (err) return err;
    }
    TDPutI32(*s, n);
    return kMgErrNone;
}

// Bytes that may point into the string being edited are taken aside first.
const uChar* Detach(const uChar* p, int32 n, LStrHandle s, std::string* keep) {
    if (!p || !s || n <= 0) return p;
    const uChar* lo = reinterpret_cast<const uChar*>(*s);
    // The end comes from the handle's size, not the string's length, so bytes in spare room behind
    // the text are also recognised as part of the block.
    const uChar* hi = lo + DSGetHandleSize(reinterpret_cast<UHandle>(s));
    if (p + n <= lo || p >= hi) return p;
    keep->assign(reinterpret_cast<const char*>(p), size_t(n));
    // The result points into keep, so the caller's std::string has to outlive its use and stay
    // unchanged.
    return reinterpret_cast<const uChar*>(keep->data());
}

} // namespace

extern "C" {

// ---- Transpose, rotate, reverse -------------------------------------------------------

MgErr TransposeArray2D(UHandle* h, int32 eltSize) noexcept {
    if (!h || eltSize < 0) return kMgErrArg;
    UHandle hnd = QxLoadHandle(h);
    // A null handle is an empty array, and its transpose is the same, so this is a success.
    if (!hnd) return kMgErrNone;
    int32 dims[2];
    if (!LoadDims(hnd, 2, dims) || dims[0] < 0 || dims[1] < 0) return kMgErrArg;
    const int32 rows = dims[0], cols = dims[1];
    // With fewer than two rows or columns the elements are already in the right order, so
    // exchanging the two dimension words is enough: 1 by 5 becomes 5 by 1, and 0 by 3 becomes 3 by
    // 0.
    if (rows < 2 || cols < 2) {
        TDPutI32(*hnd, cols);
        TDPutI32(*hnd + 4, rows);
        return kMgErrNone;
    }
    const int64 bytes = int64(rows) * cols * eltSize;
    if (bytes + 8 > INT32_MAX || !Holds(hnd, 8, int64(rows) * cols, eltSize)) return kMgErrArg;
    // A square array keeps its dimension words, so swapping elements in place completes the job
    // without a second block. Other element sizes take the general path below even when the array
    // is square.
    if (rows == cols && (eltSize == 4 || eltSize == 8)) {
        if (eltSize == 4)
            TransposeSquare<4>(*hnd + 8, rows);
        else
            TransposeSquare<8>(*hnd + 8, rows);
        return kMgErrNone;
    }
    // The result is built aside, header included, and copied back in one piece. If this allocation
    // fails the array has not been changed.
    UPtr tmp = DSNewPtr(int32(bytes + 8));
    if (!tmp) return kMgErrMemFull;
    TDPutI32(tmp, cols);
    TDPutI32(tmp + 4, rows);
    const uChar* src = *hnd + 8;
    switch (eltSize) {
    case 1:
        TransposeFixed<1>(src, tmp + 8, rows, cols);
        break;
    case 2:
        TransposeFixed<2>(src, tmp + 8, rows, cols);
        break;
    case 4:
        TransposeFixed<4>(src, tmp + 8, rows, cols);
        break;
    case 8:
        TransposeFixed<8>(src, tmp + 8, rows, cols);
        break;
    case 16:
        TransposeFixed<16>(src, tmp + 8, rows, cols);
        break;
    default:
        TransposeAny(src, tmp + 8, rows, cols, eltSize);
        break;
    }
    // A transpose has as many bytes as its source, so the handle needs no resize.
    std::memcpy(*hnd, tmp, size_t(bytes + 8));
    DSDisposePtr(tmp);
    return kMgErrNone;
}

void RotateArray(int32 shift, int32 n, void* data, int32 eltSize) noexcept {
    if (n <= 1) return;
    if (eltSize <= 0) {
        DWarnInternal("RotateArray: esz=%d?", int(eltSize));
        return;
    }
    // The remainder keeps the sign of shift, so it lies between -(n - 1) and n - 1. For n = 5, a
    // shift of -1 gives -1 and then 4, and a shift of 7 gives 2.
    int32 r = shift % n; // a positive r moves element i to i + r
    if (r == 0) return;
    if (r < 0) r += n;
    // Moving right by r equals moving left by n - r. ABCDE with shift 2 is rotated left by 3 and
    // gives DEABC. Since r is 1 to n - 1 here, RotateLeft's condition on k holds.
    RotateLeft(static_cast<uChar*>(data), n, n - r, eltSize);
}

void RotateSubArray(int32 shift, const QxSubArray1D* view, int32 eltSize) noexcept {
    if (!view) return;
    QxSubArray1D v;
    std::memcpy(&v, view, sizeof v);
    // A stride equal to the element size means that the elements lie back to back, so the faster
    // contiguous rotation serves.
    if (v.stride == eltSize) {
        RotateArray(shift, v.count, v.data, eltSize);
        return;
    }
    if (eltSize <= 0) {
        DWarnInternal("RotateSubArray: esz=%d?", int(eltSize));
        return;
    }
    const int32 n = v.count;
    if (n <= 1) return;
    int32 r = shift % n;
    if (r == 0) return;
    if (r < 0) r += n;
    // A right rotation by r: reverse the whole, then each part.
    uChar* base = static_cast<uChar*>(v.data);
    // ABCDE with r = 2 becomes EDCBA, then DECBA, then DEABC. Three reversals need no buffer and
    // touch elements only by swaps, which suits a view with gaps.
    StridedReverse(base, v.stride, 0, n - 1, eltSize);
    StridedReverse(base, v.stride, 0, r - 1, eltSize);
    StridedReverse(base, v.stride, r, n - 1, eltSize);
}

void ReverseArray(int32 n, void* data, int32 eltSize) noexcept {
    if (eltSize <= 0) {
        DWarnInternal("ReverseArray: esz=%d?", int(eltSize));
        return;
    }
    if (n <= 1) return;
    uChar* p = static_cast<uChar*>(data);
    // Fixed sizes get a loop whose copies have a constant length; any other size goes through
    // SwapBlock, with the same result.
    switch (eltSize) {
    case 1:
        std::reverse(p, p + n);
        return;
    case 2:
        ReverseFixed<2>(p, n);
        return;
    case 4:
        ReverseFixed<4>(p, n);
        return;
    case 8:
        ReverseFixed<8>(p, n);
        return;
    case 10:
        ReverseFixed<10>(p, n);
        return;
    case 16:
        ReverseFixed<16>(p, n);
        return;
    default:
        for (int32 i = 0, j = n - 1; i < j; ++i, --j)
            SwapBlock(p + int64(i) * eltSize, p + int64(j) * eltSize, eltSize);
        return;
    }
}

// ---- Reshape and initialize --------------------------------------------------------------

MgErr ReshapeArray(UHandle types, int32 tdOffset, UHandle* src, UHandle* dst, int32 srcNdims, int32 dstNdims,
                   int32* newDims) noexcept {
    const TD* elt = TDInBlock(types, tdOffset);
    if (!elt || !dst || !newDims || srcNdims <= 0 || srcNdims > kMaxDims || dstNdims <= 0 || dstNdims > kMaxDims)
        return kMgErrArg;
    const int32 esz = DataSize(elt);
    const bool handles = TDHasHandles(elt) != 0;
    // The headers can differ although the elements are the same. For 4-byte elements packed behind
    // the dimension words, going from one to two dimensions moves the data from offset 4 to offset
    // 8.
    const int32 srcHdr = TDAlignedOffset(elt, 4 * srcNdims), dstHdr = TDAlignedOffset(elt, 4 * dstNdims);
    UHandle S = src ? QxLoadHandle(src) : nullptr;
    UHandle D = QxLoadHandle(dst);
    // This is also true when there is no source at all, so the places below that read the source's
    // layout test S as well. Without a source the destination is rebuilt with default elements.
    const bool inPlace = !S || S == D;

    // 1-2. Counts. A count that cannot be formed because of negative sizes
    // makes those sizes 0; one that overflows is refused.
    int32 newCount;
    if (!NewShapeCount(dstNdims, newDims, &newCount)) return kMgErrMemFull;
    const int32 srcCount = S ? ComputeNumElts(srcNdims, reinterpret_cast<const int32*>(*S)) : 0;
    // In place the destination's header is still the source's.
    const int32 oldCount = (D && D != S) ? ComputeNumElts(dstNdims, reinterpret_cast<const int32*>(*D)) : 0;
    if (srcCount < 0 || oldCount < 0 || !CountFits(newCount, esz)) return kMgErrMemFull;
    // Sizes and counts are checked before anything is freed or moved, so a refusal leaves both
    // arrays as they were.
    if ((S && !Holds(S, srcHdr, srcCount, esz)) || (D && D != S && !Holds(D, dstHdr, oldCount, esz))) return kMgErrArg;

    // 3. No elements: the destination becomes the empty array.
    if (newCount == 0) {
        if (D) {
            // When both variables hold the same handle, its dimension words and header are still
            // the source's, so the elements to free must be found by that layout.
            const int32 held = (inPlace && S) ? srcCount : oldCount;
            const int32 hdr = (inPlace && S) ? srcHdr : dstHdr;
            if (handles) DeflateValues(elt, *D + hdr, held);
            DSDisposeHandle(D);
            QxStoreHandle(dst, nullptr);
            // The source variable held the handle just disposed, so it is cleared too; otherwise
            // it would point to freed memory.
            if (src && S == D) QxStoreHandle(src, nullptr);
        }
        return kMgErrNone;
    }
    const int32 keep = std::min(newCount, srcCount);
    const int64 newSize = int64(dstHdr) + int64(newCount) * esz;

    if (inPlace && S) {
        // The elements stay where they are, but the header may change size.
        if (handles) DeflateValues(elt, *S + srcHdr + int64(keep) * esz, srcCount - keep);
        // The handle grows before the elements move and shrinks after, so both layouts fit
        // throughout. Six 4-byte elements going from 4 + 24 bytes to a 2 by 3 array with an 8-byte
        // header first grow from 28 to 32.
        const int64 grown = std::max<int64>(newSize, DSGetHandleSize(S));
        if (grown > DSGetHandleSize(S)) {
            MgErr err = DSSetHandleSize(S, int32(grown));
            if (err) return err;
        }
        std::memmove(*S + dstHdr, *S + srcHdr, size_t(keep) * size_t(esz));
        const int64 from = int64(dstHdr) + int64(keep) * esz;
        // Whatever lies behind the kept elements is stale: old elements or new room. Zero is the
        // state that the default fill at the end starts from, and it is the final value for flat
        // elements without size limits.
        std::memset(*S + from, 0, size_t(newSize - from));
        if (newSize < DSGetHandleSize(S)) DSSetHandleSize(S, int32(newSize));
    } else {
        // The destination's old elements go; it takes copies of the source's.
        if (D && handles) DeflateValues(elt, *D + dstHdr, oldCount);
        if (D) {
            MgErr err = DSSetHandleSize(D, int32(newSize));
            if (err) return err;
            // CopyDataToZeroed needs empty slots, and the old elements have been freed above, so
            // the leftover bytes are wiped. DSNewHClr gives the same state in the other branch.
            std::memset(*D, 0, size_t(newSize));
        } else {
            D = DSNewHClr(int32(newSize));
            if (!D) return kMgErrMemFull;
            QxStoreHandle(dst, D);
        }
        if (S) {
            if (handles) {
                for (int32 i = 0; i < keep; ++i) {
                    MgErr err = CopyDataToZeroed(elt, *S + srcHdr + int64(i) * esz, *D + dstHdr + int64(i) * esz);
                    if (err) return err;
                }
            } else {
                std::memcpy(*D + dstHdr, *S + srcHdr, size_t(keep) * size_t(esz));
            }
        }
    }
    // Both branches leave the result in *dst, so the header is written through a fresh load. It
    // comes after the copies because in place the old header was needed to find the source
    // elements.
    UHandle R = QxLoadHandle(dst);
    for (int32 i = 0; i < dstNdims; ++i)
        TDPutI32(*R + 4 * i, newDims[i]);
    // Zeroed room is already right for plain flat elements. Only types with handles or size limits
    // have to be given their default one by one.
    if (handles || TDHasSizeLimits(elt))
        for (int32 i = keep; i < newCount; ++i) {
            MgErr err = InflateDefData(elt, *R + dstHdr + int64(i) * esz);
            if (err) return err;
        }
    return kMgErrNone;
}

MgErr ReshapeSubArray(UHandle types, int32 tdOffset, const void* view, UHandle* dst, int32 srcNdims, int32 dstNdims,
                      int32* newDims) noexcept {
    if (!view || !dst) {
        DWarnInternal("ReshapeSubArray: sp=0x%lx, dp=0x%lx",
                      static_cast<unsigned long>(reinterpret_cast<uintptr_t>(view)),
                      static_cast<unsigned long>(reinterpret_cast<uintptr_t>(dst)));
        return kMgErrArg;
    }
    const TD* elt = TDInBlock(types, tdOffset);
    if (!elt || !newDims || srcNdims <= 0 || srcNdims > kMaxDims || dstNdims <= 0 || dstNdims > kMaxDims)
        return kMgErrArg;
    const uChar* v = static_cast<const uChar*>(view);
    const uChar* data;
    // The view starts with the data pointer, followed by a pair of int32 words for each dimension,
    // count then stride in bytes. A two-dimensional view therefore takes 4 + 2 * 8 = 20 bytes.
    std::memcpy(&data, v, sizeof data);
    int32 counts[kMaxDims], strides[kMaxDims];
    for (int32 i = 0; i < srcNdims; ++i) {
        counts[i] = TDGetI32(v + 4 + 8 * i);
        strides[i] = TDGetI32(v + 8 + 8 * i);
    }
    const int32 srcCount = ComputeNumEltsStrided(srcNdims, reinterpret_cast<const int32*>(v + 4));
    int32 newCount;
    if (!NewShapeCount(dstNdims, newDims, &newCount)) return kMgErrMemFull;
    const int32 esz = DataSize(elt);
    if (srcCount < 0 || !CountFits(newCount, esz)) return kMgErrMemFull;
    const bool handles = TDHasHandles(elt) != 0;
    const int32 hdr = TDAlignedOffset(elt, 4 * dstNdims);

    // The view may point into the destination itself: the new array is built
    // aside and replaces the old one at the end.
    UHandle R = nullptr;
    // With no elements R stays null, and the end of the function stores that as the empty array.
    if (newCount > 0) {
        R = DSNewHClr(hdr + newCount * esz);
        if (!R) return kMgErrMemFull;
        for (int32 i = 0; i < dstNdims; ++i)
            TDPutI32(*R + 4 * i, newDims[i]);
        const int32 keep = std::min(newCount, srcCount);
        // One index per source dimension, stepped like an odometer, because strides can leave gaps
        // that a single running pointer would not follow.
        int32 idx[kMaxDims] = {};
        for (int32 k = 0; k < keep; ++k) {
            int64 off = 0;
            for (int32 d = 0; d < srcNdims; ++d)
                off += int64(idx[d]) * strides[d];
            MgErr err = CopyDataToZeroed(elt, data + off, *R + hdr + int64(k) * esz);
            if (err) {
                // Element k may be partly copied, so it is freed along with the k complete ones.
                // The new array has not been stored yet, and *dst still holds the old one.
                if (handles) DeflateValues(elt, *R + hdr, k + 1);
                DSDisposeHandle(R);
                return err;
            }
            // The last dimension runs fastest, which is row-major order. With counts {2, 3} and
            // strides {100, 4}, index (0, 2) at offset 8 is followed by (1, 0) at offset 100.
            for (int32 d = srcNdims - 1; d >= 0; --d) {
                if (++idx[d] < counts[d]) break;
                idx[d] = 0;
            }
        }
        if (handles || TDHasSizeLimits(elt))
            for (int32 i = keep; i < newCount; ++i)
                InflateDefData(elt, *R + hdr + int64(i) * esz);
    }
    UHandle D = QxLoadHandle(dst);
    if (D) {
        const int32 old = ComputeNumElts(dstNdims, reinterpret_cast<const int32*>(*D));
        // The old elements are walked only if the handle really holds what its dimension words
        // claim; otherwise just the handle itself is disposed.
        if (handles && old > 0 && Holds(D, hdr, old, esz)) DeflateValues(elt, *D + hdr, old);
        DSDisposeHandle(D);
    }
    QxStoreHandle(dst, R);
    return kMgErrNone;
}

MgErr InitializeArray(UHandle types, int32 tdOffset, const void* value, UHandle* dst, int32 ndims,
                      const int32* dims) noexcept {
    const TD* elt = TDInBlock(types, tdOffset);
    if (!elt || !value || !dst || ndims <= 0 || ndims > kMaxDims || !dims) return kMgErrArg;
    int32 d[kMaxDims];
    // Negative sizes are read as 0 in a local copy, as the caller's dims are const.
    for (int32 i = 0; i < ndims; ++i)
        d[i] = dims[i] < 0 ? 0 : dims[i];
    if (ComputeNumElts(ndims, d) < 0) return kMgErrMemFull;

    // A substring value becomes a string element.
    UHandle converted = nullptr;
    if (TDCode(TDEffective(elt)) == kTDSubString) {
        elt = BuiltinTD(kBTDString);
        const uChar* text;
        std::memcpy(&text, value, sizeof text);
        const int32 len = TDGetI32(static_cast<const uChar*>(value) + 4);
        // An empty or negative length leaves converted null, which is the empty string, so every
        // element becomes one.
        if (len > 0) {
            converted = DSNewHandle(len + 4);
            if (!converted) return kMgErrMemFull;
            TDPutI32(*converted, len);
            std::memcpy(*converted + 4, text, size_t(len));
        }
        // A string element is a handle variable, so value must be the address of one, not the
        // handle itself.
        value = &converted;
    }
    const int32 esz = DataSize(elt);
    const bool handles = TDHasHandles(elt) != 0;
    const int32 hdr = TDAlignedOffset(elt, 4 * ndims);

    // The old elements are replaced entirely.
    UHandle D = QxLoadHandle(dst);
    if (D && handles) {
        const int32 old = ComputeNumElts(ndims, reinterpret_cast<const int32*>(*D));
        if (old > 0 && Holds(D, hdr, old, esz)) DeflateValues(elt, *D + hdr, old);
        // Elements and dimensions both go: the resize below then gives every
        // element its default, so each copy lands on a valid value.
        std::memset(*D, 0, size_t(DSGetHandleSize(D)));
    }
    // SetArraySizeFromDims wants the address of a pointer, which the array d cannot supply. The
    // separate variable also leaves d itself for the count below.
    int32* dp = d;
    MgErr err = SetArraySizeFromDims(elt, ndims, dst, &dp);
    // After a successful sizing *dst can still be null, and then there is nothing to fill.
    if (!err && (D = QxLoadHandle(dst)) != nullptr) {
        const int32 n = ComputeNumElts(ndims, d);
        uChar* p = *D + hdr;
        if (handles) {
            for (int32 i = 0; i < n && !err; ++i)
                err = CopyData(elt, value, p + int64(i) * esz);
        } else if (n > 0 && esz > 0) {
            // One copy, then the filled block doubles until the array is full.
            std::memcpy(p, value, size_t(esz));
            // For five 4-byte elements filled goes 4, 8, 16, 20. The last step copies min(16, 4) =
            // 4 bytes, so it stops exactly at the end, and a part is never longer than the filled
            // block it is taken from.
            int64 filled = esz;
            const int64 total = int64(n) * esz;
            while (filled < total) {
                const int64 part = std::min(filled, total - filled);
                std::memcpy(p + filled, p, size_t(part));
                filled += part;
            }
        }
    }
    // The elements hold deep copies, so this temporary string still belongs to the function and is
    // freed on the error path as well.
    if (converted) DSDisposeHandle(converted);
    return err;
}

// ---- Insert and delete ----------------------------------------------------------------

MgErr InsertIntoArray(UHandle* h, int32 ndims, int32 eltSize, int32 hdr, int32 dim, int32 index, int32 count) noexcept {
    if (!h || count <= 0 || eltSize < 0 || ndims <= 0 || ndims > kMaxDims || dim < 0 || dim >= ndims || hdr < 4 * ndims)
        return kMgErrArg;
    UHandle hnd = QxLoadHandle(h);
    if (!hnd) {
        // A null handle has no elements along any dimension, so the one valid position is 0.
        if (index != 0) return kMgErrArg;
        if (!CountFits(count, eltSize)) return kMgErrMemFull;
        hnd = DSNewHClr(hdr + eltSize * count);
        if (!hnd) return kMgErrMemFull;
        // The other dimension words stay 0 from the cleared allocation. An array with more than
        // one dimension therefore still counts no elements after this.
        TDPutI32(*hnd + 4 * dim, count);
        QxStoreHandle(h, hnd);
        return kMgErrNone;
    }
    int32 dims[kMaxDims];
    if (!LoadDims(hnd, ndims, dims)) return kMgErrArg;
    const int32 oldCount = ComputeNumElts(ndims, dims);
    // An index equal to the size is allowed and appends behind the last slice.
    if (oldCount < 0 || index < 0 || index > dims[dim]) return kMgErrArg;
    if (!Holds(hnd, hdr, oldCount, eltSize)) {
        DWarn("InsertIntoArray: array smaller than its dimensions");
        return kMgErrArg;
    }
    const Slices s = SlicesOf(dims, ndims, dim, eltSize);
    const int64 newAlong = s.along + count;
    if (newAlong > INT32_MAX) return kMgErrMemFull;
    int32 newDims[kMaxDims];
    std::copy(dims, dims + ndims, newDims);
    newDims[dim] = int32(newAlong);
    // The new shape is worked out and checked on a copy before the resize, so a refusal for size
    // leaves the array and its header unchanged.
    const int32 newCount = ComputeNumElts(ndims, newDims);
    if (newCount < 0 || !CountFits(newCount, eltSize)) return kMgErrMemFull;
    // The larger block must exist before anything moves into it. The resize may also move the
    // data, so base is taken only afterwards.
    MgErr err = DSSetHandleSize(hnd, hdr + newCount * eltSize);
    if (err) return err;
    // From the last block back, each block's tail and head move to their
    // new places and the gap between them is cleared.
    uChar* base = *hnd + hdr;
    // Inserting one column at index 1 into the 2 by 3 byte array ABC DEF widens a block from 3 to
    // 4 bytes and gives A0BC D0EF, where 0 is a zero byte. Starting with the first row would write
    // its C over the D of the second.
    const int64 oldBlock = s.along * s.slice, newBlock = newAlong * s.slice;
    for (int64 o = s.outer - 1; o >= 0; --o) {
        uChar* from = base + o * oldBlock;
        uChar* to = base + o * newBlock;
        // The tail moves before the head: in that second row D goes to the place where E was, so E
        // must already have left.
        std::memmove(to + (index + int64(count)) * s.slice, from + index * s.slice,
                     size_t((s.along - index) * s.slice));
        std::memmove(to, from, size_t(index * s.slice));
        // The cleared gap gives the new slices zero values and null handles, which the caller can
        // fill or free like other elements.
        std::memset(to + index * s.slice, 0, size_t(count * s.slice));
    }
    TDPutI32(*hnd + 4 * dim, int32(newAlong));
    return kMgErrNone;
}

MgErr ADelete(UHandle* h, int32 ndimsPacked, int32 eltSize, int32 hdr, int32 dim, int32 index, int32 count,
              int32 outHdr, UHandle* deleted, UHandle types, int32 tdOffset) noexcept {
    // Two counts share one argument: the high half is the array's number of dimensions, the low
    // half that of the deleted part. 0x00020001 stands for a two-dimensional array whose deleted
    // part has one.
    const int32 ndims = int32(uInt32(ndimsPacked) >> 16);
    const int32 delNdims = ndimsPacked & 0xFFFF;
    const TD* elt = nullptr;
    // The offset leads to the type of the array, from which the element type is taken. Offset 0
    // counts as no type here, and then no elements are freed.
    if (types && tdOffset > 0) {
        const TD* array = TDInBlock(types, tdOffset);
        if (array && TDCodeIsArray(TDCode(TDEffective(array)))) elt = TDArrayElt(TDEffective(array));
    }
    const bool freeElts = elt && TDHasHandles(elt);
    UHandle hnd = h ? QxLoadHandle(h) : nullptr;
    if (!hnd || eltSize < 0 || ndims <= 0 || ndims > kMaxDims || dim < 0 || dim >= ndims || hdr < 4 * ndims ||
        count < 1)
        return kMgErrArg;
    int32 dims[kMaxDims];
    if (!LoadDims(hnd, ndims, dims)) return kMgErrArg;
    const int32 total = ComputeNumElts(ndims, dims);
    // Unlike an insertion, index must name an existing slice; the size itself is refused.
    if (total < 0 || index < 0 || index >= dims[dim]) return kMgErrArg;
    if (!Holds(hnd, hdr, total, eltSize)) {
        DWarn("ADelete: array smaller than its dimensions");
        return kMgErrArg;
    }
    // A count that runs past the end is cut down, not refused: index 3 of 5 with count 10 deletes
    // 2.
    if (count > dims[dim] - index) count = dims[dim] - index;
    const Slices s = SlicesOf(dims, ndims, dim, eltSize);
    // Deleting one column of a 2 by 3 array of 4-byte elements takes out 2 * 1 * 4 = 8 bytes.
    const int64 gone = s.outer * count * s.slice; // bytes leaving the array

    // A non-zero outHdr means that the caller wants the deleted part. Its elements then move over
    // byte for byte, handles included, so ownership passes to *deleted and they must not be freed
    // here.
    if (outHdr != 0) {
        if (!deleted || delNdims < 0 || delNdims > ndims || outHdr < 4 * delNdims) return kMgErrArg;
        UHandle out = QxLoadHandle(deleted);
        if (out && freeElts) {
            // What *deleted held before is replaced.
            int32 od[kMaxDims];
            if (delNdims > 0 && LoadDims(out, delNdims, od)) {
                const int32 on = ComputeNumElts(delNdims, od);
                if (on > 0 && Holds(out, outHdr, on, eltSize)) DeflateValues(elt, *out + outHdr, on);
            }
        }
        if (gone == 0) {
            if (out) DSDisposeHandle(out);
            QxStoreHandle(deleted, nullptr);
            return kMgErrNone;
        }
        if (int64(outHdr) + gone > INT32_MAX) return kMgErrMemFull;
        const int32 outSize = int32(outHdr + gone);
        if (!out) {
            out = DSNewHClr(outSize);
            if (!out) return kMgErrMemFull;
            QxStoreHandle(deleted, out);
        } else {
            MgErr err = DSSetHandleSize(out, outSize);
            if (err) return err;
        }
        // Its shape: the array's, with dims[dim] = count, and without dim
        // when the deleted part has one dimension fewer.
        int32 w = 0;
        // A column deleted from a 2 by 3 array gives the shape {2} when the result has one
        // dimension, and {2, count} when it has two.
        for (int32 i = 0; i < ndims && w < delNdims; ++i) {
            if (i == dim && delNdims < ndims) continue;
            TDPutI32(*out + 4 * w++, i == dim ? count : dims[i]);
        }
        uChar* p = *out + outHdr;
        // The deleted slices are scattered, one run per outer block, and are packed back to back
        // here. This happens before compaction, which overwrites them.
        for (int64 o = 0; o < s.outer; ++o) {
            std::memcpy(p, *hnd + hdr + (o * s.along + index) * s.slice, size_t(count * s.slice));
            p += count * s.slice;
        }
    } else if (freeElts && eltSize > 0) {
        // Nobody takes these elements over, so their handles are freed while they are still in
        // place. The division turns the bytes of a run into the number of elements in it.
        for (int64 o = 0; o < s.outer; ++o)
            DeflateValues(elt, *hnd + hdr + (o * s.along + index) * s.slice, int32(count * s.slice / eltSize));
    }
    // Compact: each block loses its count slices at index.
    uChar* base = *hnd + hdr;
    // Blocks only move down, so the walk goes forward. Removing column 1 from ABC DEF closes the
    // first row to AC, then moves D from offset 3 to 2 and F from 5 to 3, giving ACDF.
    const int64 oldBlock = s.along * s.slice, newBlock = (s.along - count) * s.slice;
    for (int64 o = 0; o < s.outer; ++o) {
        uChar* from = base + o * oldBlock;
        uChar* to = base + o * newBlock;
        std::memmove(to, from, size_t(index * s.slice));
        std::memmove(to + index * s.slice, from + (index + int64(count)) * s.slice,
                     size_t((s.along - index - count) * s.slice));
    }
    dims[dim] -= count;
    TDPutI32(*hnd + 4 * dim, dims[dim]);
    const int32 left = ComputeNumElts(ndims, dims);
    // An array of shape 2 by 0 has no elements but still carries the 2, so it keeps its handle.
    // Only when all sizes are 0 does it become null.
    bool allZero = true;
    for (int32 i = 0; i < ndims; ++i)
        if (dims[i] != 0) allZero = false;
    if (left == 0 && allZero) {
        DSDisposeHandle(hnd);
        QxStoreHandle(h, nullptr);
        return kMgErrNone;
    }
    // The handle shrinks last, after the remaining elements have moved into the part that stays.
    return DSSetHandleSize(hnd, int32(hdr + int64(left) * eltSize));
}

void SwapArrayElement(void* base, int32 eltSize, int32 size, int32 n, int32* index, void* buffer) noexcept {
    // An index outside 0 to n - 1 is reported to the caller by storing -1 in its place, and no
    // bytes are exchanged.
    const int32 i = TDGetI32(index);
    if (i < 0 || i >= n) {
        TDPutI32(index, -1);
        return;
    }
    // eltSize is the distance between elements and size the number of bytes exchanged; the two are
    // separate arguments.
    SwapBlock(static_cast<uChar*>(base) + int64(eltSize) * i, buffer, size);
}

// ---- Strings ----------------------------------------------------------------------------

MgErr ReplaceSubstring(LStrHandle* s, const uChar* with, int32 withLen, int32 offset, int32 length,
                       LStrHandle* replaced) noexcept {
    if (!s || withLen < 0 || (withLen > 0 && !with)) return kMgErrArg;
    LStrHandle str = LoadLStr(s);
    const int32 len = LStrLen(str);
    // An offset equal to the length is valid and appends. Beyond it the string stays as it is, the
    // replaced text comes back empty, and the call still succeeds.
    if (offset < 0 || offset > len) {
        DisposeLStrVar(replaced);
        return kMgErrNone;
    }
    if (length < 0) length = 0;
    // With 10 bytes of text, offset 8 and length 5, only the last 2 bytes are replaced.
    if (length > len - offset) length = len - offset;
    std::string keep;
    // This has to come before any edit: shifting the tail would alter replacement bytes lying in
    // the string, and a resize could move them.
    with = Detach(with, withLen, str, &keep);
    if (replaced) {
        if (length == 0) {
            DisposeLStrVar(replaced);
        } else {
            MgErr err = SizeLStrVar(replaced, length);
            if (err) return err;
            // The text being cut out is saved while it is still whole; the edits below write over
            // it.
            std::memcpy((*LoadLStr(replaced))->str, (*str)->str + offset, size_t(length));
        }
    }
    // For ABCDE with 2 bytes at offset 1 replaced by 4, the new length is 5 - 2 + 4 = 7 and the
    // tail DE has 2 bytes.
    const int64 newLen = int64(len) - length + withLen;
    if (newLen > INT32_MAX - 4) return kMgErrMemFull;
    if (newLen == 0) {
        DisposeLStrVar(s);
        return kMgErrNone;
    }
    const int32 tail = len - offset - length;
    // A shorter result moves its tail before the handle shrinks, or the tail would be cut off. A
    // longer one grows first so that the tail has somewhere to go. At equal length the tail
    // already lies right.
    if (newLen < len) {
        std::memmove((*str)->str + offset + withLen, (*str)->str + offset + length, size_t(tail));
        MgErr err = DSSetHandleSize(reinterpret_cast<UHandle>(str), int32(newLen + 4));
        if (err) return err;
    } else if (newLen > len) {
        MgErr err = SizeLStrVar(s, int32(newLen));
        if (err) return err;
        // The variable is read again because for a null string SizeLStrVar has only now made the
        // handle; the tail is then empty.
        str = LoadLStr(s);
        std::memmove((*str)->str + offset + withLen, (*str)->str + offset + length, size_t(tail));
    }
    if (withLen > 0) std::memcpy((*str)->str + offset, with, size_t(withLen));
    TDPutI32(*str, int32(newLen));
    return kMgErrNone;
}

MgErr SearchReplaceString(LStrHandle* s, const uChar* search, int32 searchLen, const uChar* repl, int32 replLen,
                          int32 offset, int32 all, int32* offsetPast) noexcept {
    if (!s || searchLen < 0 || replLen < 0 || (searchLen > 0 && !search) || (replLen > 0 && !repl)) return kMgErrArg;
    // The answer for no match is written first, so the early returns below need not set it. It is
    // replaced only at the very end, after a successful edit.
    if (offsetPast) TDPutI32(offsetPast, -1);
    LStrHandle str = LoadLStr(s);
    const int32 len = LStrLen(str);
    if (offset < 0) offset = 0;
    if (offset > len) {
        if (searchLen == 0) return kMgErrNone;
        offset = len;
    }
    // An empty search string matches nothing.
    if (searchLen == 0 || searchLen > len - offset) return kMgErrNone;
    // A null string has length 0 and a search text has at least one byte, so the check above has
    // already returned for it. From here on str can be dereferenced.
    std::string keepSearch, keepRepl;
    search = Detach(search, searchLen, str, &keepSearch);
    repl = Detach(repl, replLen, str, &keepRepl);

    // Where the occurrences start (non-overlapping, scanning on after each).
    std::basic_string_view<uChar> text((*str)->str, size_t(len));
    std::basic_string_view<uChar> pat(search, size_t(searchLen));
    // Collecting the positions first gives the final length before a byte changes, so the text can
    // be edited in one pass and an oversized result is refused with the string intact.
    std::basic_string<int32> at;
    for (size_t pos = size_t(offset);;) {
        pos = text.find(pat, pos);
        if (pos == text.npos) break;
        at.push_back(int32(pos));
        if (!all) break;
        // Going on behind the match keeps matches apart: AA is found in AAAA at 0 and 2, not at 1.
        pos += size_t(searchLen);
    }
    if (at.empty()) return kMgErrNone;
    const int64 k = int64(at.size());
    const int64 delta = int64(replLen) - searchLen;
    // Replacing both dashes of a-b-c by two dashes gives 5 + 2 * 1 = 7 bytes.
    const int64 newLen = len + k * delta;
    if (newLen > INT32_MAX - 4) return kMgErrMemFull;

    if (delta == 0) {
        // Equal lengths move nothing, so each match is simply overwritten where it stands.
        for (int32 a : at)
            std::memcpy((*str)->str + a, repl, size_t(replLen));
    } else if (delta < 0) {
        // One forward pass compacts the text, then the handle shrinks.
        uChar* p = (*str)->str;
        // w is the write position and stays at or behind the text still to be read, as the
        // replacement is shorter. aXXbXXc with XX replaced by y is written from offset 1 on and
        // becomes aybyc.
        int64 w = at[0];
        for (size_t i = 0; i < at.size(); ++i) {
            std::memcpy(p + w, repl, size_t(replLen));
            w += replLen;
            const int64 from = int64(at[i]) + searchLen;
            const int64 to = i + 1 < at.size() ? at[i + 1] : len;
            std::memmove(p + w, p + from, size_t(to - from));
            w += to - from;
        }
        // Nothing is left when matches covered the whole string and the replacement is empty; the
        // result is then a null handle, as for other empty strings.
        if (newLen == 0) {
            DisposeLStrVar(s);
        } else {
            TDPutI32(*str, int32(newLen));
            DSSetHandleSize(reinterpret_cast<UHandle>(str), int32(newLen + 4));
        }
    } else {
        // The handle grows first, then the text moves from the end.
        MgErr err = SizeLStrVar(s, int32(newLen));
        if (err) return err;
        str = LoadLStr(s);
        uChar* p = (*str)->str;
        // Working from the end, text moves up into free room before anything there is needed.
        // Turning a-b into a--b moves b from 2 to 3, then writes the two dashes at 1. What
        // precedes the first match stays put.
        int64 end = len, w = newLen;
        for (size_t i = at.size(); i-- > 0;) {
            const int64 from = int64(at[i]) + searchLen;
            w -= end - from;
            std::memmove(p + w, p + from, size_t(end - from));
            w -= replLen;
            std::memcpy(p + w, repl, size_t(replLen));
            end = at[i];
        }
    }
    // The last match starts at its old place shifted by the k - 1 replacements before it. For
    // aXXbXXc turned into aybyc that is 4 + 1 * (-1) + 1 = 4, the offset of c just behind the last
    // y.
    if (offsetPast) TDPutI32(offsetPast, int32(int64(at.back()) + (k - 1) * delta + replLen));
    return kMgErrNone;
}

} // extern "C"
