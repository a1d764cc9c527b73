// Sorting, searching, object lists and small helpers of the manager layer,
// and the integer geometry of rectangles and points.
//
// Calls the memory manager (object lists live in AZ handles), the thread
// manager (the generator's ThMutex) and the debug reports. Only the
// pseudo-random generator has shared state; its seed update holds its
// ThMutex. Everything else works on caller-owned memory without locks.
//
// Quicksort invariants (QSort2, QSortData):
//  1. Every range on the pending stack and the range in hand hold at least
//     two elements; a part of one element is done and never pushed.
//  2. The larger part of a partition is pushed and the smaller one handled
//     next, so the stack never holds more than log2(count) ranges.
//  3. After the median-of-three step, first <= pivot <= last, so both scans
//     of the partition stop inside the range without bounds checks, for a
//     comparison that orders consistently. The scans of a caller's
//     comparison keep their bounds all the same: a routine that does not
//     must still leave the sort inside the array.

#include "mgsource/text/support2.h"

#include <cmath>
#include <cstddef>
#include <cstring>

#include "mgsource/debug/dbgtools.h"
#include "mgsource/memory/memory.h"
#include "mgsource/threads/thread.h"

namespace {

// ---- Quicksort ---------------------------------------------------------------

// Exchange routines chosen once per sort from the swap size.
void SwapBytes(uChar* a, uChar* b, int32 n) {
    for (int32 i = 0; i < n; ++i) {
        uChar t = a[i];
        a[i] = b[i];
        b[i] = t;
    }
}

// Whole units of T (n a multiple of its size), each exchanged in place
// through two registers.
template <typename T> inline void SwapUnits(uChar* a, uChar* b, int32 n) {
    for (int32 i = 0; i < n; i += int32(sizeof(T))) {
        T x, y;
        std::memcpy(&x, a + i, sizeof(T));
        std::memcpy(&y, b + i, sizeof(T));
        std::memcpy(a + i, &y, sizeof(T));
        std::memcpy(b + i, &x, sizeof(T));
    }
}

void SwapWords(uChar* a, uChar* b, int32 n) {
    SwapUnits<uInt16>(a, b, n);
}

void SwapLongs(uChar* a, uChar* b, int32 n) {
    SwapUnits<uInt32>(a, b, n);
}

// One 4-byte element: SwapLongs' single step.
void SwapLong(uChar* a, uChar* b, int32) {
    SwapUnits<uInt32>(a, b, 4);
}

// Records of a fixed size of whole words (8, 12 and 16 bytes): word by word,
// each exchanged in place through two registers.
template <int32 kSize> inline void SwapFixed(uChar* a, uChar* b, int32) {
    for (int32 i = 0; i < kSize; i += 4) {
        uInt32 x, y;
        std::memcpy(&x, a + i, 4);
        std::memcpy(&y, b + i, 4);
        std::memcpy(a + i, &y, 4);
        std::memcpy(b + i, &x, 4);
    }
}

using SwapProc = void (*)(uChar*, uChar*, int32);

constexpr int kStackRanges = 63; // enough for 2^63 elements (invariant 2)

// The distance between elements: a compile-time constant where the records
// lie packed at a size known here (kStride > 0), else the caller's stride.
template <int32 kStride> struct Stride {
    explicit Stride(int32) {}
    static constexpr int32 Bytes() { return kStride; }
};
template <> struct Stride<0> {
    explicit Stride(int32 n) : bytes(n) {}
    int32 Bytes() const { return bytes; }
    int32 bytes;
};

// Elements of kMaskWords whole words (1 to 4) take their compare-and-exchange
// steps without a branch on the answer: the answer picks which element each
// of the two places is copied from (itself or the other), and both places
// are rewritten word by word. The answers of those steps follow no pattern
// on unsorted input, and a branch on them would be guessed wrong half the
// time; the comparisons asked and the bytes left are the same either way.
template <int32 kMaskWords> inline void ExchangeIf(bool greater, uChar* a, uChar* b) {
    const ptrdiff_t d = (b - a) & -ptrdiff_t(greater);
    const uChar* fromA = a + d; // b when greater, else a
    const uChar* fromB = b - d;
    // Both sources as pointers of their own: else the compiler forms each
    // word's address from b and the difference anew.
    asm("" : "+r"(fromA), "+r"(fromB));
    for (int32 i = 0; i < kMaskWords * 4; i += 4) {
        uInt32 x, y;
        std::memcpy(&x, fromA + i, 4);
        std::memcpy(&y, fromB + i, 4);
        std::memcpy(a + i, &x, 4);
        std::memcpy(b + i, &y, 4);
    }
}

// The exchange routine and, for packed records, the stride are template
// arguments, so that the exchange is inlined into the loop and the element
// steps are constant additions; kMaskWords > 0 takes ExchangeIf for the
// compare-and-exchange steps.
template <SwapProc swap, int32 kStride, int32 kMaskWords, typename Compare>
void QuickSort(uChar* base, int32 count, int32 swapSize, int32 strideBytes, Compare cmp) {
    const Stride<kStride> st(strideBytes);
    const int32 stride = st.Bytes();
    // Elements already in strictly ascending order are what the sort would
    // leave: one pass that stops at the first pair out of order tells.
    {
        uChar* p = base;
        uChar* end = base + (count - 1) * stride;
        while (p < end && cmp.Less(p, p + stride))
            p += stride;
        if (p == end) return;
    }
    auto exch = [&](uChar* a, uChar* b) { swap(a, b, swapSize); };
    auto order = [&](uChar* a, uChar* b) {
        if constexpr (kMaskWords > 0)
            ExchangeIf<kMaskWords>(cmp.Greater(a, b), a, b);
        else if (cmp.Greater(a, b))
            exch(a, b);
    };

    struct Range {
        uChar* first;
        uChar* last;
    };
    Range stack[kStackRanges];
    int depth = 0;
    uChar* first = base;
    uChar* last = base + (count - 1) * stride;

    for (;;) {
        // Elements - 1 (invariant 1: >= 1); a byte span, divided only where
        // the middle is needed.
        const int32 span = int32(last - first);
        if (span == stride) {
            order(first, last);
        } else if (span == 2 * stride) {
            uChar* mid = first + stride;
            order(first, mid);
            order(first, last);
            order(mid, last);
        } else {
            uChar* mid = first + stride * ((span / stride) / 2);
            order(first, mid);
            order(first, last);
            order(mid, last);
            // The median goes before last: the partition runs over
            // (first, last - 1) with first and last as sentinels (invariant 3).
            uChar* const pivot = last - stride;
            exch(mid, pivot);
            uChar* i = first;
            uChar* j = pivot;
            if constexpr (Compare::kCalls) {
                // The same scans as plain loops, each with its bound as the
                // furthest element it may still look at: the compiler then
                // keeps the caller's routine and the pivot in registers
                // across the calls (the inlined comparison does better the
                // other way). A comparison that orders consistently stops i
                // at the pivot at the latest (the pivot is not below
                // itself), so i's bound asks nothing it would not; it keeps
                // a comparison that answers otherwise (one that calls
                // everything below everything, or answers at random) from
                // taking the scan, and the exchanges, past the range.
                uChar* const jLowest = first + stride;
                for (;;) {
                    i += stride;
                    while (i < last && cmp.Less(i, pivot))
                        i += stride;
                    j -= stride;
                    while (j >= jLowest && cmp.Greater(j, pivot))
                        j -= stride;
                    if (i >= j) break;
                    exch(i, j);
                }
                // Left to itself the compiler keeps i - stride, wanted below,
                // by a store at every step of the up scan; from here on it
                // takes i as a new value and subtracts once.
                asm("" : "+r"(i));
            } else {
                for (;;) {
                    do
                        i += stride;
                    while (cmp.Less(i, pivot));
                    do
                        j -= stride;
                    while (j > first && cmp.Greater(j, pivot));
                    if (i >= j) break;
                    exch(i, j);
                }
            }
            if (i != pivot) exch(i, pivot);

            // Parts [first, i - 1] and [i + 1, last]; the pivot at i is final.
            // Byte spans compare as element counts do.
            const int32 loSpan = int32(i - first), hiSpan = int32(last - i);
            uChar* smallFirst;
            uChar* smallLast;
            Range large;
            int32 smallSpan, largeSpan;
            if (loSpan <= hiSpan) {
                smallFirst = first;
                smallLast = i - stride;
                large = Range{i + stride, last};
                smallSpan = loSpan;
                largeSpan = hiSpan;
            } else {
                smallFirst = i + stride;
                smallLast = last;
                large = Range{first, i - stride};
                smallSpan = hiSpan;
                largeSpan = loSpan;
            }
            if (largeSpan >= 2 * stride) {
                if (depth == kStackRanges) {
                    DAbort("QSort range stack overflow");
                    return;
                }
                stack[depth++] = large;
            }
            if (smallSpan >= 2 * stride) {
                first = smallFirst;
                last = smallLast;
                continue;
            }
        }
        if (depth == 0) return;
        --depth;
        first = stack[depth].first;
        last = stack[depth].last;
    }
}

// The exchange routine chosen once per sort from the swap size (every one
// moves the same bytes; SwapLong is SwapLongs for one word, SwapFixed the
// same for two to four), and the stride made a constant for packed records.
template <SwapProc swap, int32 kSize, typename Compare>
void SortPackedOrStrided(uChar* base, int32 count, int32 swapSize, int32 stride, Compare cmp) {
    if (stride == kSize)
        QuickSort<swap, kSize, kSize / 4>(base, count, swapSize, stride, cmp);
    else
        QuickSort<swap, 0, kSize / 4>(base, count, swapSize, stride, cmp);
}

template <typename Compare> void SortBySwapSize(uChar* base, int32 count, int32 swapSize, int32 stride, Compare cmp) {
    if (swapSize & 1)
        QuickSort<&SwapBytes, 0, 0>(base, count, swapSize, stride, cmp);
    else if (swapSize % 4 == 2)
        QuickSort<&SwapWords, 0, 0>(base, count, swapSize, stride, cmp);
    else if (swapSize == 4)
        SortPackedOrStrided<&SwapLong, 4>(base, count, swapSize, stride, cmp);
    else if (swapSize == 8)
        SortPackedOrStrided<&SwapFixed<8>, 8>(base, count, swapSize, stride, cmp);
    else if (swapSize == 12)
        SortPackedOrStrided<&SwapFixed<12>, 12>(base, count, swapSize, stride, cmp);
    else if (swapSize == 16)
        SortPackedOrStrided<&SwapFixed<16>, 16>(base, count, swapSize, stride, cmp);
    else
        QuickSort<&SwapLongs, 0, 0>(base, count, swapSize, stride, cmp);
}

// The comparisons a sort asks for: whether a sorts before or after b. Each
// asks the caller's comparison once, as a sort always has.
struct CalledCompare {
    static constexpr bool kCalls = true;
    CompareProcPtr compare;
    bool Less(const uChar* a, const uChar* b) const { return compare(a, b) < 0; }
    bool Greater(const uChar* a, const uChar* b) const { return compare(a, b) > 0; }
};

struct CalledDataCompare {
    static constexpr bool kCalls = true;
    CompareDataProcPtr compare;
    void* data;
    bool Less(const uChar* a, const uChar* b) const { return compare(a, b, data) < 0; }
    bool Greater(const uChar* a, const uChar* b) const { return compare(a, b, data) > 0; }
};

// CompareInt32's answers, inlined where QSort2 is given CompareInt32 itself,
// as plain comparisons of the two numbers.
struct InlineInt32Compare {
    static constexpr bool kCalls = false;
    static int32 At(const uChar* p) {
        int32 v;
        std::memcpy(&v, p, 4);
        return v;
    }
    bool Less(const uChar* a, const uChar* b) const { return At(a) < At(b); }
    bool Greater(const uChar* a, const uChar* b) const { return At(a) > At(b); }
};

bool SortArgsOk(const void* base, int32 count, int32 swapSize, int32 stride, const void* cmp) {
    if (count < 2) return false;
    if (!base || !cmp || swapSize <= 0 || stride < swapSize) {
        DWarnInternal("bad arguments to QSort: base 0x%lx, size %ld, stride %ld",
                      static_cast<unsigned long>(reinterpret_cast<uintptr_t>(base)), long(swapSize), long(stride));
        return false;
    }
    return true;
}

// ---- Object lists ------------------------------------------------------------

bool ObjListOk(ObjListHandle h) {
    if (h && *h) return true;
    DAbort("%s", "");
    return false;
}

inline int32 ObjCount(ObjListHandle h) {
    return (*h)->count > 0 ? (*h)->count : 0;
}
inline int32 ObjListSize(ObjListHandle h) {
    return AZGetHandleSize(reinterpret_cast<UHandle>(h));
}

// Sets the block size and zero-fills whatever lies past the live slots, so
// unused slots always hold 0.
MgErr ObjListResize(ObjListHandle h, int32 size) {
    int32 old = ObjListSize(h);
    if (MgErr err = AZSetHandleSize(reinterpret_cast<UHandle>(h), size)) return err;
    if (size > old) std::memset(reinterpret_cast<uChar*>(*h) + old, 0, size_t(size - old));
    return kMgErrNone;
}

// ---- Random generator --------------------------------------------------------

// Default seeds are those of a clock reading of 0, so the generator answers
// sensibly even before the support start-up has seeded it.
int32 gSeed1 = 1234;
int32 gSeed2 = (1234 * 8191) & 0x3FFF;
int32 gSeed3 = (((1234 * 8191) & 0x3FFF) * 8191) & 0x3FFF;
ThMutex gRandomLock = nullptr;

// ---- Geometry ------------------------------------------------------------------

inline int16 Clamp16(int32 v) {
    return int16(v < -32768 ? -32768 : (v > 32767 ? 32767 : v));
}

inline bool EmptyR(const Rect& r) {
    return !(r.left < r.right && r.top < r.bottom);
}

void OffsetClamped(Rect* r, int32 dh, int32 dv) {
    r->left = Clamp16(r->left + dh);
    r->right = Clamp16(r->right + dh);
    r->top = Clamp16(r->top + dv);
    r->bottom = Clamp16(r->bottom + dv);
}

// One axis of DMapPt. A source of zero size leaves the value as it is: the
// mapping would divide by zero. The product is formed in 64 bits so that
// extreme rectangles cannot overflow before the result is pinned.
int16 MapCoord(int16 v, int16 srcLo, int16 srcHi, int16 dstLo, int16 dstHi) {
    int32 srcSize = int32(srcHi) - srcLo;
    if (srcSize == 0) return v;
    int64 mapped = int64(int32(v) - srcLo) * (int32(dstHi) - dstLo) / srcSize + dstLo;
    if (mapped < -15000) mapped = -15000;
    if (mapped > 15000) mapped = 15000;
    return int16(mapped);
}

bool MapSourceOk(const Rect* src, const Rect* dst, const char* who) {
    if (!src || !dst) return false;
    if (src->bottom == src->top || src->right == src->left) {
        DWarn("%s: source rectangle has zero height or width", who);
        // The other axis is still mapped.
    }
    return true;
}

void MapPoint(Point* p, const Rect* src, const Rect* dst) {
    p->v = MapCoord(p->v, src->top, src->bottom, dst->top, dst->bottom);
    p->h = MapCoord(p->h, src->left, src->right, dst->left, dst->right);
}

} // namespace

// ---- Sorting and searching -------------------------------------------------------

void QSort(void* base, int32 count, int32 eltSize, CompareProcPtr compare) {
    QSort2(base, count, eltSize, eltSize, compare);
}

void QSort2(void* base, int32 count, int32 swapSize, int32 stride, CompareProcPtr compare) {
    if (!SortArgsOk(base, count, swapSize, stride, reinterpret_cast<const void*>(compare))) return;
    auto* b = static_cast<uChar*>(base);
    // The engine's own integer comparison is inlined: the same answers, the
    // same exchanges, without a call per comparison.
    if (compare == &CompareInt32)
        SortBySwapSize(b, count, swapSize, stride, InlineInt32Compare{});
    else
        SortBySwapSize(b, count, swapSize, stride, CalledCompare{compare});
}

void QSortData(void* base, int32 count, int32 eltSize, CompareDataProcPtr compare, void* data) {
    if (!SortArgsOk(base, count, eltSize, eltSize, reinterpret_cast<const void*>(compare))) return;
    SortBySwapSize(static_cast<uChar*>(base), count, eltSize, eltSize, CalledDataCompare{compare, data});
}

int32 CompareInt32(const void* a, const void* b) {
    int32 x, y;
    std::memcpy(&x, a, 4);
    std::memcpy(&y, b, 4);
    // A difference would wrap for values far apart and sort them backwards.
    return (x > y) - (x < y);
}

int32 BinSearch(const void* base, int32 count, int32 eltSize, const void* key, CompareProcPtr compare) {
    if (count <= 0 || !base || !compare || eltSize <= 0) return -1;
    auto* b = static_cast<const uChar*>(base);
    int32 low = 0, high = count - 1, mid = 0, c = 0;
    while (low <= high) {
        mid = int32((uInt32(low) + uInt32(high)) >> 1);
        c = compare(key, b + mid * eltSize);
        if (c == 0) return mid;
        if (c > 0)
            low = mid + 1;
        else
            high = mid - 1;
    }
    return c < 0 ? -(mid + 1) : -(mid + 2);
}

// ---- Object lists --------------------------------------------------------------------

MgErr HObjListInsert(ObjListHandle h, void* obj, int32 index) {
    if (!ObjListOk(h)) return kMgErrArg;
    int32 count = ObjCount(h);
    if (index < 0) index = 0;
    if (index > count) index = count;
    int32 size = ObjListSize(h);
    int32 need = 4 * (count + 2);
    if (size < need) {
        int32 grown = (size + 16) & ~15;
        if (grown < need) grown = (need + 15) & ~15; // a block smaller than its count says
        if (MgErr err = ObjListResize(h, grown)) return err;
    }
    void** objs = (*h)->objs;
    std::memmove(objs + index + 1, objs + index, size_t(count - index) * 4);
    objs[index] = obj;
    (*h)->count = count + 1;
    return kMgErrNone;
}

void* HObjListDelete(ObjListHandle h, int32 index) {
    if (!ObjListOk(h)) return nullptr;
    int32 count = ObjCount(h);
    if (count == 0) return nullptr;
    if (index < 0) index = 0;
    if (index > count - 1) index = count - 1;
    void** objs = (*h)->objs;
    void* obj = objs[index];
    std::memmove(objs + index, objs + index + 1, size_t(count - 1 - index) * 4);
    objs[count - 1] = nullptr;
    (*h)->count = count - 1;
    int32 size = ObjListSize(h);
    if (size > 4 * count + 16) {
        int32 smaller = (size % 16 == 0) ? size - 16 : (size & ~15);
        AZSetHandleSize(reinterpret_cast<UHandle>(h), smaller); // shrinking keeps the data
    }
    return obj;
}

int32 HObjListSearch(ObjListHandle h, void* obj) {
    if (!ObjListOk(h)) return -1;
    void** objs = (*h)->objs;
    for (int32 i = ObjCount(h) - 1; i >= 0; --i)
        if (objs[i] == obj) return i;
    return -1;
}

Bool32 HObjListSearchDelete(ObjListHandle h, void* obj) {
    int32 i = HObjListSearch(h, obj);
    if (i < 0) return 0;
    HObjListDelete(h, i);
    return 1;
}

Bool32 HObjListBringToFront(ObjListHandle h, void* obj) {
    int32 i = HObjListSearch(h, obj);
    if (i < 0) {
        if (h && *h) DPrintf("HObjListBringToFront: object not found!!!");
        return 0;
    }
    if (i == 0) return 0;
    void** objs = (*h)->objs;
    std::memmove(objs + 1, objs, size_t(i) * 4);
    objs[0] = obj;
    return 1;
}

void HCompactObjList(ObjListHandle h) {
    if (!ObjListOk(h)) return;
    int32 count = ObjCount(h);
    void** objs = (*h)->objs;
    int32 kept = 0;
    for (int32 i = 0; i < count; ++i)
        if (objs[i]) objs[kept++] = objs[i];
    for (int32 i = kept; i < count; ++i)
        objs[i] = nullptr;
    (*h)->count = kept;
    int32 size = (kept * 4 + 4 + 15) & ~15;
    if (size < ObjListSize(h)) AZSetHandleSize(reinterpret_cast<UHandle>(h), size);
}

// ---- Small helpers ---------------------------------------------------------------------

void RandomGen(float64* out) {
    int32 s1, s2, s3;
    ThMutexAcquire(gRandomLock);
    gSeed1 = 171 * gSeed1 % 30269;
    gSeed2 = 172 * gSeed2 % 30307;
    gSeed3 = 170 * gSeed3 % 30323;
    s1 = gSeed1;
    s2 = gSeed2;
    s3 = gSeed3;
    ThMutexRelease(gRandomLock);
    float64 r = s1 * (1.0 / 30269.0) + s2 * (1.0 / 30307.0) + s3 * (1.0 / 30323.0);
    r -= std::floor(r);
    if (r < 0) DAbort("RandomGen produced %g", r);
    if (out) *out = r;
}

MgErr RandomGenInit(uInt32 milliSecs) {
    if (gRandomLock) return kMgErrNone;
    int32 s1 = int32(milliSecs & 0x3FFF);
    if (s1 == 0) s1 = 1234;
    int32 s2 = (s1 * 8191) & 0x3FFF;
    int32 s3 = (s2 * 8191) & 0x3FFF;
    RandomGenSetSeeds(s1, s2, s3);
    return ThMutexCreate(&gRandomLock, "RandomGen");
}

void RandomGenFinish() {
    ThMutex m = gRandomLock;
    gRandomLock = nullptr;
    ThMutexDestroy(m);
}

void RandomGenSetSeeds(int32 s1, int32 s2, int32 s3) {
    ThMutexAcquire(gRandomLock);
    gSeed1 = s1;
    gSeed2 = s2;
    gSeed3 = s3;
    ThMutexRelease(gRandomLock);
}

void RandomGenGetSeeds(int32* s1, int32* s2, int32* s3) {
    ThMutexAcquire(gRandomLock);
    if (s1) *s1 = gSeed1;
    if (s2) *s2 = gSeed2;
    if (s3) *s3 = gSeed3;
    ThMutexRelease(gRandomLock);
}

void SwapBW(void* p) {
    auto* b = static_cast<uChar*>(p);
    uChar t = b[0];
    b[0] = b[1];
    b[1] = t;
}

void SwapWL(void* p) {
    uChar t[4];
    std::memcpy(t, p, 4);
    auto* b = static_cast<uChar*>(p);
    b[0] = t[2];
    b[1] = t[3];
    b[2] = t[0];
    b[3] = t[1];
}

void RevBL(void* p) {
    auto* b = static_cast<uChar*>(p);
    for (int i = 0; i < 2; ++i) {
        uChar t = b[i];
        b[i] = b[3 - i];
        b[3 - i] = t;
    }
}

void RevBQ(void* p) {
    auto* b = static_cast<uChar*>(p);
    for (int i = 0; i < 4; ++i) {
        uChar t = b[i];
        b[i] = b[7 - i];
        b[7 - i] = t;
    }
}

int32 Pin(int32 value, int32 low, int32 high) {
    if (high <= low) return low;
    return value < low ? low : (value > high ? high : value);
}

int32 HexChar(int32 value) {
    return "0123456789ABCDEF"[value & 15];
}

void VersionToPStr(uInt32 version, PStr out) {
    if (!out) return;
    uChar* p = out + 1;
    int32 majorTens = (version >> 28) & 0xF, majorUnits = (version >> 24) & 0xF;
    int32 minor = (version >> 20) & 0xF, fix = (version >> 16) & 0xF;
    int32 stage = (version >> 8) & 0xFF;
    int32 buildTens = (version >> 4) & 0xF, buildUnits = version & 0xF;
    if (majorTens) *p++ = uChar(HexChar(majorTens));
    *p++ = uChar(HexChar(majorUnits));
    *p++ = '.';
    *p++ = uChar(HexChar(minor));
    if (fix) {
        *p++ = '.';
        *p++ = uChar(HexChar(fix));
    }
    char stageChar = stage == 0x20 ? 'd' : stage == 0x40 ? 'a' : stage == 0x60 ? 'b' : 0;
    if (stageChar) {
        *p++ = uChar(stageChar);
        if (buildTens) *p++ = uChar(HexChar(buildTens));
        if (buildTens || buildUnits) *p++ = uChar(HexChar(buildUnits));
    }
    out[0] = uChar(p - out - 1);
}

void EmptyProc(ConstCStr, int32) {}

// ---- Rectangles and points ---------------------------------------------------------------

Rect* DSetRect(Rect* r, int16 left, int16 top, int16 right, int16 bottom) {
    if (!r) return r;
    r->left = left;
    r->top = top;
    r->right = right;
    r->bottom = bottom;
    return r;
}

void DSetRectCtr(Rect* r, int16 h, int16 v, int16 width, int16 height) {
    if (!r) return;
    r->left = int16(h - (width >> 1));
    r->top = int16(v - (height >> 1));
    r->right = int16(r->left + width);
    r->bottom = int16(r->top + height);
}

int16 RectHeight(const Rect* r) {
    return int16(r->bottom - r->top);
}
int16 RectWidth(const Rect* r) {
    return int16(r->right - r->left);
}

void DAddPt(Point p, Point* dst) {
    dst->v = int16(dst->v + p.v);
    dst->h = int16(dst->h + p.h);
}

void DSubPt(Point p, Point* dst) {
    dst->v = int16(dst->v - p.v);
    dst->h = int16(dst->h - p.h);
}

void DInsetRect(Rect* r, int16 dh, int16 dv) {
    r->left = int16(r->left + dh);
    r->right = int16(r->right - dh);
    r->top = int16(r->top + dv);
    r->bottom = int16(r->bottom - dv);
}

void DOffsetRect(Rect* r, int16 dh, int16 dv) {
    OffsetClamped(r, dh, dv);
}

Bool32 DSectRect(const Rect* a, const Rect* b, Rect* out) {
    Rect s;
    s.top = a->top > b->top ? a->top : b->top;
    s.left = a->left > b->left ? a->left : b->left;
    s.bottom = a->bottom < b->bottom ? a->bottom : b->bottom;
    s.right = a->right < b->right ? a->right : b->right;
    bool nonEmpty = !EmptyR(s);
    if (!nonEmpty) {
        if (s.right < s.left) s.right = s.left;
        if (s.bottom < s.top) s.bottom = s.top;
    }
    if (out) *out = s;
    return nonEmpty;
}

void DUnionRect(const Rect* src, Rect* dst) {
    if (EmptyR(*src)) return;
    if (EmptyR(*dst)) {
        *dst = *src;
        return;
    }
    if (src->top < dst->top) dst->top = src->top;
    if (src->left < dst->left) dst->left = src->left;
    if (src->bottom > dst->bottom) dst->bottom = src->bottom;
    if (src->right > dst->right) dst->right = src->right;
}

Bool32 DEqualRect(const Rect* a, const Rect* b) {
    return a->top == b->top && a->left == b->left && a->bottom == b->bottom && a->right == b->right;
}

Bool32 DEmptyRect(const Rect* r) {
    return EmptyR(*r);
}

void RectCentroid(const Rect* r, Point* out) {
    out->h = int16((r->left + r->right) >> 1);
    out->v = int16((r->top + r->bottom) >> 1);
}

Bool32 DPtInRect(Point p, const Rect* r) {
    return r->left <= p.h && p.h < r->right && r->top <= p.v && p.v < r->bottom;
}

Bool32 DRectInRect(const Rect* a, const Rect* b) {
    return a->left >= b->left && a->right <= b->right && a->top >= b->top && a->bottom <= b->bottom;
}

void DPinRect(Point p, const Rect* r, Point* out) {
    out->h = int16(Pin(p.h, r->left, r->right - 1));
    out->v = int16(Pin(p.v, r->top, r->bottom - 1));
}

void DPt2Rect(Point p1, Point p2, Rect* out) {
    out->left = p1.h < p2.h ? p1.h : p2.h;
    out->right = p1.h < p2.h ? p2.h : p1.h;
    out->top = p1.v < p2.v ? p1.v : p2.v;
    out->bottom = p1.v < p2.v ? p2.v : p1.v;
}

void DPtAndRect(Point p, Rect* r) {
    if (p.h < r->left) r->left = p.h;
    if (p.h > r->right) r->right = p.h;
    if (p.v < r->top) r->top = p.v;
    if (p.v > r->bottom) r->bottom = p.v;
}

void PinRectInRect(const Rect* bounds, Rect* r) {
    // The low edge wins: a rectangle larger than the bounds ends with its
    // left (top) edge on the bounds' left (top) edge.
    if (r->left < bounds->left) {
        OffsetClamped(r, int32(bounds->left) - r->left, 0);
    } else if (r->right > bounds->right) {
        OffsetClamped(r, int32(bounds->right) - r->right, 0);
        if (r->left < bounds->left) OffsetClamped(r, int32(bounds->left) - r->left, 0);
    }
    if (r->top < bounds->top) {
        OffsetClamped(r, 0, int32(bounds->top) - r->top);
    } else if (r->bottom > bounds->bottom) {
        OffsetClamped(r, 0, int32(bounds->bottom) - r->bottom);
        if (r->top < bounds->top) OffsetClamped(r, 0, int32(bounds->top) - r->top);
    }
}

void CenterRect(Rect* r) {
    int32 dh = int32(r->right) - r->left, dv = int32(r->bottom) - r->top;
    r->left = int16(-(dh / 2));
    r->right = int16(dh - dh / 2);
    r->top = int16(-(dv / 2));
    r->bottom = int16(dv - dv / 2);
}

void ScaleRect(const Rect* a, const Rect* b, Rect* r) {
    r->top = Clamp16(int32(r->top) + b->top - a->top);
    r->left = Clamp16(int32(r->left) + b->left - a->left);
    r->bottom = Clamp16(int32(r->bottom) + b->bottom - a->bottom);
    r->right = Clamp16(int32(r->right) + b->right - a->right);
}

void DMapPt(Point* p, const Rect* src, const Rect* dst) {
    if (!p || !MapSourceOk(src, dst, "DMapPt")) return;
    MapPoint(p, src, dst);
}

void DMapRect(Rect* r, const Rect* src, const Rect* dst) {
    if (!r || !MapSourceOk(src, dst, "DMapRect")) return;
    int32 oldH = int32(r->bottom) - r->top, oldW = int32(r->right) - r->left;
    Point tl{r->top, r->left}, br{r->bottom, r->right};
    MapPoint(&tl, src, dst);
    MapPoint(&br, src, dst);
    r->top = tl.v;
    r->left = tl.h;
    r->bottom = br.v;
    r->right = br.h;
    if (oldH == 0)
        r->bottom = r->top;
    else if (r->bottom == r->top)
        r->bottom = int16(r->top + 1);
    if (oldW == 0)
        r->right = r->left;
    else if (r->right == r->left)
        r->right = int16(r->left + 1);
}
