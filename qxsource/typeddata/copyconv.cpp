// Copy with conversion between two type descriptors (copyconv.h).
//
// CopyDataConvert dispatches on the source's type code (after named
// wrappers) and converts into the destination's type: numbers through
// ConvertNum, enums by item name, strings and string views, arrays and
// subarray views of any element conversion and shape, clusters, the tagged
// form, raw blocks, repeats, refnums, variants and measurement data (the
// last two in their own modules; refnum objects and old event codes
// through their seams, refnumseams.h and eventcodeseams.h).
//
// Invariants:
//  1. A refused pair, a preallocated destination of the wrong room and an
//     out-of-range tag are answered before anything is written.
//  2. No source element is read beyond what its handle holds and no view
//     is built that reaches past its source: array counts are checked
//     against the handles' room, fixed view sizes against the source sizes.
//  3. A failure inside a composite stops at that element; the destination
//     stays a valid value of its type.
// Calls the data operations, the array sizing, the type comparison, the
// number conversion, the variant and measurement-data modules and the seams.
// No state, no locks.

#include "qxsource/typeddata/copyconv.h"

#include "mgsource/debug/dbgtools.h"
#include "mgsource/files/pathmgr.h"
#include "mgsource/memory/memory.h"
#include "mgsource/text/numtext.h"
#include "mgsource/text/numtypes.h"
#include "qxsource/ole/oleauto.h"
#include "qxsource/ole/olevariant.h"
#include "qxsource/typeddata/arrays.h"
#include "qxsource/typeddata/builtintd.h"
#include "qxsource/typeddata/dataops.h"
#include "qxsource/typeddata/dataopsint.h"
#include "qxsource/typeddata/eventcodeseams.h"
#include "qxsource/typeddata/measuredata.h"
#include "qxsource/typeddata/refnumseams.h"
#include "qxsource/typeddata/tdcompare.h"

namespace {

// Sizes the stack arrays for dimensions, strides and indices below. The array and view routines
// that fill them refuse a larger dimension count with kMgErrArg before touching the arrays, and a
// new caller of IntoArray must do the same.
constexpr int32 kMaxDims = 64;

// The offset is 64 bits wide so that callers can form index times element size without a 32-bit
// overflow.
const uChar* CAt(const void* p, int64 off) {
    return static_cast<const uChar*>(p) + off;
}
uChar* At(void* p, int64 off) {
    return static_cast<uChar*>(p) + off;
}

// The destination code comes first and the source code second, the reverse of the order in which
// most routines here take their descriptors. The result is always kMgErrArg, so callers return it
// directly.
MgErr Refuse(int32 c, int32 cSrc) {
    DWarn("CopyDataConvert c=0x%lx, cSrc=0x%lx", static_cast<unsigned long>(c), static_cast<unsigned long>(cSrc));
    return kMgErrArg;
}

// The substring value {pointer, length, stride}.
struct View {
    const uChar* text;
    int32 len;
    int32 stride;
};
// The stored value takes 12 bytes: the text pointer at 0, the length at 4 and the stride at 8.
// Copying exactly four pointer bytes ties this form to 32-bit addresses.
View LoadView(const void* p) {
    View v;
    std::memcpy(&v.text, p, 4);
    v.len = TDGetI32(CAt(p, 4));
    v.stride = TDGetI32(CAt(p, 8));
    return v;
}
void StoreView(void* p, const View& v) {
    std::memcpy(p, &v.text, 4);
    TDPutI32(At(p, 4), v.len);
    TDPutI32(At(p, 8), v.stride);
}

// Limits a view's length by the destination view's bound word. A fixed
// bound longer than the text would reach past it: refused.
MgErr LimitView(View* v, int32 bound) {
    // Callers pass a local copy and store it only after success, so a refusal here leaves the
    // destination view as it was.
    if (TDLimitIsFixed(bound)) {
        const int32 c = TDLimitCount(bound);
        if (c > v->len) {
            DWarn("substring fixed len=%d beyond text len=%d", int(c), int(v->len));
            return kMgErrArg;
        }
        // A fixed bound of 4 over a text of 10 gives a view of the first 4 bytes.
        v->len = c;
    } else if (TDLimitIsBounded(bound) && v->len > bound) {
        // A bound of 10 cuts a text of 25 to 10 and leaves a text of 4 at 4.
        v->len = bound;
    }
    return kMgErrNone;
}

// Enum conversion (destination enum d with n items).
MgErr ConvertToEnum(const TD* s, const TD* d, const void* src, void* dst) {
    const int32 sc = TDCode(s), dc = TDCode(d);
    const int32 n = TDEltCount(d);
    int32 index;
    // Two enums with differing item names are matched by item text. Enums whose names agree drop
    // to the plain numeric branches below, because there the number already selects the right
    // item.
    if (TDCodeIsEnum(sc) && TDEnumNamesDiffer(s, d)) {
        uInt16 v = 0;
        ConvertNum(sc, src, kNumU16, &v);
        const int32 srcCount = TDEltCount(s);
        // The event enum is compared without its wrapper because the caller has already stripped
        // the wrapper from d. Sizes are compared before bytes, so the byte comparison stays within
        // both descriptors.
        const TD* eventType = BuiltinTD(kBTDEventType);
        const TD* eventEnum = eventType ? TDSkipWrapper(eventType) : nullptr;
        if (v >= srcCount) {
            index = 0;
        } else if (srcCount >= 12 && srcCount <= 22 && v < 23 && eventEnum && TDSize(eventEnum) == TDSize(d) &&
                   std::memcmp(TDBytes(eventEnum), TDBytes(d), size_t(TDSize(d))) == 0) {
            EventCodeTranslate(v, &index);
        } else {
            // The item is looked up by its text in the destination. When the text is missing, the
            // number is kept if the destination has that many items, otherwise 0 is used: source
            // item 5 becomes 5 in an enum of 8 items but 0 in one of 4.
            index = TDEnumItemIndex(d, TDEnumItem(s, v));
            if (index < 0) index = v < n ? v : 0;
        }
    } else if (NumTypeClass(sc) == kNumClassSigned) {
        int16 v = 0;
        ConvertNum(sc, src, kNumI16, &v);
        // Item numbers start at 0, so a negative source number becomes the first item instead of
        // wrapping to a large one.
        index = v < 0 ? 0 : v;
    } else {
        uInt16 v = 0;
        ConvertNum(sc, src, kNumU16, &v);
        index = v;
    }
    // Numbers past the end select the last item: 9 into an enum of 4 items gives 3. An enum
    // without items gets 0.
    if (index >= n) index = n > 0 ? n - 1 : 0;
    // The conversion from I32 to the destination's own code writes the item number in the width
    // that enum has.
    ConvertNum(kNumI32, &index, dc, dst);
    return kMgErrNone;
}

MgErr ConvertNumber(const TD* s, const TD* d, const void* src, void* dst) {
    const int32 sc = TDCode(s), dc = TDCode(d);
    if (!NumBaseType(sc) || !NumBaseType(dc)) return Refuse(dc, sc);
    // Enum destinations are handled before the equal-code shortcut, since two enums of the same
    // code can still differ in item names and item count, and a plain copy would then store the
    // wrong item.
    if (TDCodeIsEnum(dc)) return ConvertToEnum(s, d, src, dst);
    if (sc == dc) {
        // Equal codes need no arithmetic, and memmove also allows the source and destination to
        // overlap.
        std::memmove(dst, src, size_t(NumTypeSize(sc)));
        return kMgErrNone;
    }
    ConvertNum(sc & ~0x10, src, dc & ~0x10, dst);
    return kMgErrNone;
}

// Calls f (element TD, offset) for each element of a cluster.
template <class F> MgErr EachElt(const TD* cluster, F&& f) {
    const int32 n = TDEltCount(cluster);
    const TD* e = TDClusterFirstElt(cluster);
    // Offsets are rebuilt as the value is laid out in memory: align for the element, hand it to f,
    // then step over its size. The first error from f ends the walk, leaving later elements
    // unvisited.
    int32 off = 0;
    for (int32 i = 0; i < n; ++i, e = TDNextElt(e)) {
        off = AlignDatum(e, off);
        MgErr err = f(i, e, off);
        if (err) return err;
        off += DataSize(e);
    }
    return kMgErrNone;
}

// Offset of element i of a cluster.
int32 EltOffset(const TD* cluster, int32 index, const TD** elt) {
    // The loop ends only on reaching index, so index must be smaller than the element count.
    // FromMeasure tests for at least three elements before it asks for element 2.
    int32 off = 0;
    const TD* e = TDClusterFirstElt(cluster);
    for (int32 i = 0;; ++i, e = TDNextElt(e)) {
        off = AlignDatum(e, off);
        if (i == index) break;
        off += DataSize(e);
    }
    *elt = e;
    return off;
}

// Elements are paired by position, and their names play no part. Each side keeps its own running
// offset, because converted elements can differ in size and alignment.
MgErr ClusterToCluster(const TD* s, const TD* d, const void* src, void* dst, int32 flags) {
    if (TDEltCount(s) != TDEltCount(d)) {
        DWarn("CopyDataConvert elts=%d, eltsSrc=%d", int(TDEltCount(d)), int(TDEltCount(s)));
        return kMgErrArg;
    }
    const int32 n = TDEltCount(s);
    const TD* se = TDClusterFirstElt(s);
    const TD* de = TDClusterFirstElt(d);
    int32 so = 0, dOff = 0;
    for (int32 i = 0; i < n; ++i, se = TDNextElt(se), de = TDNextElt(de)) {
        so = AlignDatum(se, so);
        dOff = AlignDatum(de, dOff);
        // The flag applies to the direct elements of this cluster only, as it is cleared for the
        // nested call. A skipped array leaves the destination element unchanged, while both
        // offsets still move past it.
        const bool skip = (flags & kCvtSkipArrays) && TDCodeIsArray(TDCode(TDSkipWrapper(se)));
        if (!skip) {
            MgErr err = CopyDataConvert(se, de, CAt(src, so), At(dst, dOff), flags & ~kCvtSkipArrays);
            if (err) return err;
        }
        so += DataSize(se);
        dOff += DataSize(de);
    }
    return kMgErrNone;
}

MgErr FromString(const TD* s, const TD* d, const void* src, void* dst) {
    const int32 sc = TDCode(s), dc = TDCode(d);
    LStrHandle h = reinterpret_cast<LStrHandle>(QxLoadHandle(src));
    if (sc == kTDString && dc == kTDSubString) {
        // The view borrows the characters inside the source handle and copies nothing, so it is
        // usable only while that block stays in place. A null string gives a null pointer with
        // length 0.
        View v{h ? (*h)->str : nullptr, h ? (*h)->cnt : 0, 1};
        MgErr err = LimitView(&v, TDStringLimit(d));
        if (err) return err;
        StoreView(dst, v);
        return kMgErrNone;
    }
    if (sc == kTDString && dc == kTDRefnum) {
        // A null string names no object: the call succeeds and the destination refnum keeps its
        // value.
        if (!h) return kMgErrNone;
        return gRefnumSeams.Now().objFind(h, dst, d);
    }
    // String and channel tag convert into each other, and otherwise a string code is accepted only
    // for the same code.
    const bool pair = sc == dc || (sc == kTDString && dc == kTDChannelTag) || (sc == kTDChannelTag && dc == kTDString);
    if (!pair) return Refuse(dc, sc);
    const int32 bound = TDStringLimit(d);
    // A bound word of -1 marks a string of variable length, which gets a full copy. Other bounds
    // go to the copy that is given the bound.
    if (bound == -1) return CopyString(h, static_cast<LStrHandle*>(dst));
    return CopyBoundedLStr(h, dst, bound);
}

MgErr FromRefnum(const TD* s, const TD* d, const void* src, void* dst) {
    const int32 sk = TDRefnumKind(s);
    const int32 dc = TDCode(d);
    // These kinds can be turned into text, the name of the object; the session kinds in the next
    // line can be turned into a 32-bit number instead.
    const bool named = sk == kRefVISA || sk == kRefIVI || sk == kRefGenericTag || sk == kRefGenericTagByRefFlatten;
    const bool session = sk == kRefGeneric || sk == kRefGenericDeepCopy || sk == kRefGenericByRefFlatten;
    if (dc == kTDRefnum) {
        const int32 dk = TDRefnumKind(d);
        // Kinds must agree, except that an untyped source is accepted by every refnum destination.
        // The four bytes of the reference are then copied as they are, without a lookup of the
        // object.
        if (dk != sk && sk != kRefUntyped) {
            DWarn("CopyDataConvert refkind=0x%lx, refkindSrc=0x%lx", static_cast<unsigned long>(dk),
                  static_cast<unsigned long>(sk));
            return kMgErrArg;
        }
        std::memmove(dst, src, 4);
        return kMgErrNone;
    }
    if (named && dc == kTDString) return gRefnumSeams.Now().objGetName(src, dst, TDStringLimit(d));
    if (session && (dc == kTDU32 || dc == kTDI32)) {
        uInt32 sessionNum = 0, second = 0;
        MgErr err = gRefnumSeams.Now().genToSession(src, &sessionNum, &second);
        if (err) return err;
        // The number is written only after the lookup succeeded. One four-byte copy serves U32 and
        // I32 alike, and the second number returned is not used.
        std::memcpy(dst, &sessionNum, 4);
        return kMgErrNone;
    }
    return Refuse(dc, kTDRefnum);
}

MgErr FromMeasure(const TD* s, const TD* d, const void* src, void* dst, int32 flags) {
    const int32 dc = TDCode(d);
    if (dc == kTDMeasure) return MDTCopyConvert(s, d, src, dst, flags);
    const int32 flavor = TDGetMDTFlavor(s);
    // The dynamic-data converter takes a kind for each side: a measurement flavor for the
    // measurement side and the negated type code for the plain side, as in the Boolean and number
    // calls in CopyDataConvert.
    if (flavor == kMDTDynamicData) return MDTConvertDynamic(kMDTDynamicData, s, src, -dc, d, dst);
    const TD* inner = TDEffective(s);
    // For the other flavors the value converted is the third element, which must be an array. The
    // count test comes first because EltOffset does not stop at the end of the cluster.
    if (TDCode(inner) != kTDCluster || TDEltCount(inner) < 3) return Refuse(dc, kTDMeasure);
    const TD* yTD;
    const int32 yOff = EltOffset(inner, 2, &yTD);
    const TD* y = TDSkipWrapper(yTD);
    if (TDCode(y) != kTDArray) return Refuse(dc, kTDMeasure);
    UHandle yh = QxLoadHandle(CAt(src, yOff));
    if (!yh) return ResetToDefaultData(d, dst);
    if (MDTFlavorIsWaveform(flavor) && TDCodeIsNumeric(dc)) {
        const int32 count = DOHeldCount(y, yh);
        // A waveform converted to a single number yields its newest sample, the last one held.
        // With five DBL samples the element at index 4 is read, 32 bytes after the array header;
        // with no samples the number takes its default.
        if (count == 0) return ResetToDefaultData(d, dst);
        const TD* elt = TDArrayElt(y);
        return CopyDataConvert(elt, d, *yh + DOArrayHdr(y) + int64(count - 1) * DataSize(elt), dst, 0);
    }
    // In the remaining cases the Y array is converted like an ordinary array, starting from the
    // slot that holds its handle.
    return CopyDataConvert(yTD, d, CAt(src, yOff), dst, flags);
}

MgErr RawBlock(const TD* s, const TD* d, const void* src, void* dst) {
    const int32 sc = TDCode(s), dc = TDCode(d);
    if (sc == kTDRawBlock || sc == kTDAlignedBlock) {
        if (dc != sc) return Refuse(dc, sc);
        // The byte size of a block is stored in its descriptor at offset 4. Unequal sizes are
        // refused, because copying either size would overrun or only partly fill the destination.
        const int32 ss = TDGetI32(TDBytes(s) + 4), ds = TDGetI32(TDBytes(d) + 4);
        if (ss != ds) {
            DWarn("CopyDataConvert sz=%d, szSrc=%d", int(ds), int(ss));
            return kMgErrArg;
        }
        if (ss >= 1) std::memmove(dst, src, size_t(ss));
        return kMgErrNone;
    }
    // The wrapped forms are copied as raw bytes, so the two types must first compare without any
    // difference in these bits. Past this test the destination's size decides how much is moved.
    if (CompareTD(d, s) & 0x1318) {
        DWarn("CopyDataConvert block reallooc? c=0x%lx, cSrc=0x%lx", static_cast<unsigned long>(dc),
              static_cast<unsigned long>(sc));
        return kMgErrArg;
    }
    const int32 size = DataSize(d);
    if (size > 0) std::memmove(dst, src, size_t(size));
    return kMgErrNone;
}

MgErr Tagged(const TD* s, const TD* d, const void* src, void* dst, int32 flags) {
    if (TDCode(d) != kTDTagged) return Refuse(TDCode(d), kTDTagged);
    if (TDEltCount(s) != TDEltCount(d)) {
        DWarn("CopyDataConvert vars=%d, varsSrc=%d", int(TDEltCount(d)), int(TDEltCount(s)));
        return kMgErrArg;
    }
    const int16 tag = TDGetI16(src);
    // The tag is checked before it selects a descriptor and before the old destination value is
    // released, so a bad tag costs the destination nothing.
    if (tag < 0 || tag >= TDEltCount(s)) return kMgErrArg;
    const TD* de = TDNthElt(d, tag);
    if (TDHasHandles(d)) {
        // The old value may belong to another alternative with handles in other places. It is
        // released while its own tag is still readable, and then cleared so that no stale handle
        // bits remain for the new alternative.
        DeflateValue(d, dst);
        std::memset(dst, 0, size_t(DataSize(d)));
        // The selected element must hold a valid value to convert into.
        MgErr err = InflateDefData(de, dst);
        if (err) return err;
    }
    return CopyDataConvert(TDNthElt(s, tag), de, src, dst, flags & ~kCvtSkipArrays);
}

MgErr Repeat(const TD* s, const TD* d, const void* src, void* dst, int32 flags) {
    if (TDCode(d) != kTDRepeat) return Refuse(TDCode(d), kTDRepeat);
    if (TDEltCount(s) != TDEltCount(d)) {
        DWarn("CopyDataConvert elts=%d, eltsSrc=%d", int(TDEltCount(d)), int(TDEltCount(s)));
        return kMgErrArg;
    }
    const int32 n = TDEltCount(s);
    if (n <= 0) return kMgErrNone;
    // One element descriptor, at offset 6, describes all repetitions.
    const TD* se = TDAt(TDBytes(s) + 6);
    const TD* de = TDAt(TDBytes(d) + 6);
    // The step between repetitions is the element size rounded up to the element's own alignment:
    // 6 bytes aligned to 4 would step by 8. Source and destination steps are worked out
    // separately.
    const int32 ss = AlignDatum(se, DataSize(se)), ds = AlignDatum(de, DataSize(de));
    for (int32 i = 0; i < n; ++i) {
        MgErr err = CopyDataConvert(se, de, CAt(src, int64(i) * ss), At(dst, int64(i) * ds), flags);
        if (err) return err;
    }
    return kMgErrNone;
}

// ---- Arrays -----------------------------------------------------------------------------------

// Whether the elements of two array TDs need a conversion.
bool EltsNeedConversion(const TD* dElt, const TD* sElt) {
    // Differences marked as needing no conversion are masked out, so only the remaining ones rule
    // out a block move. The destination element is passed first.
    return (CompareTDConvertible(dElt, sElt, 0) & ~kTDDiffNoConversion) != 0;
}

// Reads the dimension sizes of an array handle (0 for null).
void HandleDims(UHandle h, int32 ndims, int32* dims) {
    for (int32 i = 0; i < ndims; ++i)
        dims[i] = h ? TDGetI32(*h + 4 * i) : 0;
}

// Converts elements index by index over the destination's dims: indices
// inside the source's extent take the source element (read through
// strides), the others are reset to their default.
MgErr ConvertByIndex(const TD* sElt, const TD* dElt, const uChar* srcBase, const int32* srcDims,
                     const int32* srcStrides, uChar* dstBase, const int32* dstDims, int32 ndims) {
    const int32 dEsz = DataSize(dElt);
    const int32 total = ComputeNumElts(ndims, dstDims);
    if (total < 0) return kMgErrMemFull;
    int32 idx[kMaxDims] = {};
    // Worked case: a 2 by 3 source into a 3 by 2 destination visits (0,0), (0,1), (1,0), (1,1),
    // (2,0), (2,1). The first four are converted, the last two lie outside the source and get
    // defaults. A null source base makes every element a default.
    for (int32 k = 0; k < total; ++k) {
        bool inside = srcBase != nullptr;
        int64 off = 0;
        for (int32 i = 0; i < ndims && inside; ++i) {
            if (idx[i] >= srcDims[i]) inside = false;
            off += int64(idx[i]) * srcStrides[i];
        }
        uChar* dp = dstBase + int64(k) * dEsz;
        MgErr err = inside ? CopyDataConvert(sElt, dElt, srcBase + off, dp, 0) : ResetToDefaultData(dElt, dp);
        if (err) return err;
        // The index array counts like an odometer with the last dimension fastest, which keeps it
        // in step with k, the dense position in the destination.
        for (int32 i = ndims - 1; i >= 0; --i) {
            if (++idx[i] < dstDims[i]) break;
            idx[i] = 0;
        }
    }
    return kMgErrNone;
}

// Row-major byte strides of dims for elements of esz bytes.
void DenseStrides(const int32* dims, int32 ndims, int32 esz, int32* strides) {
    // Built from the last dimension outwards: 2 by 3 elements of 8 bytes give strides 24 and 8. A
    // zero dimension counts as 1 so that the outer strides do not collapse to 0.
    int64 s = esz;
    for (int32 i = ndims - 1; i >= 0; --i) {
        strides[i] = int32(s);
        s *= dims[i] > 0 ? dims[i] : 1;
    }
}

// The destination dims of a bounded or fixed array for a source of srcDims;
// kMgErrArg when a fixed destination does not carry its sizes.
MgErr BoundedDims(const TD* dTD, UHandle d, const int32* srcDims, int32* dims) {
    const int32 ndims = TDArrayDims(dTD);
    for (int32 i = 0; i < ndims; ++i) {
        const int32 w = TDArrayDim(dTD, i);
        if (TDLimitIsFixed(w)) {
            // A fixed dimension is not written on behalf of the caller: the destination must
            // already carry the size its type demands.
            if (TDGetI32(*d + 4 * i) != TDLimitCount(w)) {
                DWarn("fixed size array prealloc'd wrong?");
                return kMgErrArg;
            }
            dims[i] = TDLimitCount(w);
        } else {
            // With a limit of 10, a source extent of 12 is cut to 10 and an extent of 4 stays 4.
            dims[i] = srcDims[i] < w ? srcDims[i] : w;
        }
    }
    return kMgErrNone;
}

// Source of an array conversion: an array handle or a view.
struct ArraySource {
    const uChar* base; // first element (null: no elements)
    int32 dims[kMaxDims];
    // Strides are byte distances per dimension and may leave gaps, as a view can cover only part
    // of a larger array.
    int32 strides[kMaxDims];
    int32 count;
};

// Both array sources end here. handleSrc tells a whole array from a view, since an absent array
// and an empty view leave different results; srcH serves only for the null test. A variable
// destination is resized to fit, while a fixed or bounded one must already have its full room.
MgErr IntoArray(const TD* sElt, const TD* dTD, const ArraySource& src, void* dstVar, bool handleSrc, UHandle srcH) {
    const TD* dElt = TDArrayElt(dTD);
    const int32 ndims = TDArrayDims(dTD);
    const int32 dEsz = DataSize(dElt);
    const int32 dHdr = DOArrayHdr(dTD);
    // Elements that hold handles go one by one even when the types agree. A block move would copy
    // the handle values and leave two arrays owning the same blocks.
    const bool convert = EltsNeedConversion(dElt, sElt) || TDHasHandles(dElt) || TDHasHandles(sElt);
    UHandle d = QxLoadHandle(dstVar);
    const int32 cap = TDEltCapacity(dTD);
    if (cap == -1) {
        bool contiguous = true;
        int32 dense[kMaxDims];
        // These are the strides the source would have without gaps. A dimension of size 1 is left
        // out of the comparison, because its stride is never stepped over.
        DenseStrides(src.dims, ndims, DataSize(sElt), dense);
        for (int32 i = 0; i < ndims; ++i)
            if (src.dims[i] > 1 && src.strides[i] != dense[i]) contiguous = false;
        if (handleSrc && !srcH) {
            // A null source array: the destination keeps its header only.
            if (!d) return kMgErrNone;
            // Handles inside the elements are released first, while the header still tells how
            // many elements there are; the header is zeroed afterwards.
            if (TDHasHandles(dElt)) DeflateValues(dElt, *d + dHdr, DOHeldCount(dTD, d));
            std::memset(*d, 0, size_t(dHdr < DSGetHandleSize(d) ? dHdr : DSGetHandleSize(d)));
            return DSSetHandleSize(d, dHdr);
        }
        if (!convert && contiguous) {
            // One block move: the view may point into the destination's own
            // block, so the block is grown first and cut only after the move.
            if (src.count == 0 && !handleSrc) {
                // An empty view normally leaves a null destination. Only with several dimensions
                // and at least one nonzero size is the shape worth keeping: 3 by 0 gets a header
                // holding 3 and 0, while 0 by 0 is stored as null.
                bool shape = false;
                for (int32 i = 0; i < ndims && ndims > 1; ++i)
                    if (src.dims[i] != 0) shape = true;
                if (!shape) {
                    if (d) DSDisposeHandle(d);
                    QxStoreHandle(dstVar, nullptr);
                    return kMgErrNone;
                }
            }
            const int64 bytes = int64(dHdr) + int64(src.count) * dEsz;
            if (bytes > INT32_MAX) return kMgErrMemFull;
            // Growing the handle may move its block. A source inside it is therefore remembered as
            // an offset and turned back into a pointer after the resize.
            int64 offset = -1;
            if (d && src.base && src.base >= *d && src.base < *d + DSGetHandleSize(d)) offset = src.base - *d;
            if (!d) {
                d = DSNewHandle(int32(bytes));
                if (!d) return kMgErrMemFull;
                QxStoreHandle(dstVar, d);
            } else if (DSGetHandleSize(d) < bytes) {
                MgErr err = DSSetHandleSize(d, int32(bytes));
                if (err) return err;
            }
            const uChar* from = offset >= 0 ? *d + offset : src.base;
            if (src.count > 0) std::memmove(*d + dHdr, from, size_t(src.count) * size_t(dEsz));
            for (int32 i = 0; i < ndims; ++i)
                TDPutI32(*d + 4 * i, src.dims[i]);
            if (DSGetHandleSize(d) != bytes) DSSetHandleSize(d, int32(bytes));
            return kMgErrNone;
        }
        // An empty source leaves a null destination null, again unless several dimensions carry a
        // shape to record.
        if (src.count == 0 && !d) {
            bool shape = false;
            for (int32 i = 0; i < ndims && ndims > 1; ++i)
                if (src.dims[i] != 0) shape = true;
            if (!shape) return kMgErrNone;
        }
        // Element by element into a block of its own when the source may
        // lie inside the destination.
        const bool inside = d && src.base && src.base >= *d && src.base < *d + DSGetHandleSize(d);
        UHandle fresh = nullptr;
        void* target = dstVar;
        if (inside) target = &fresh;
        int32 dims[kMaxDims];
        std::memcpy(dims, src.dims, sizeof(int32) * size_t(ndims));
        int32* dp = dims;
        MgErr err = SetArraySizeFromDims(dElt, ndims, reinterpret_cast<UHandle*>(target), &dp);
        if (err) return err;
        UHandle t = QxLoadHandle(target);
        if (t) err = ConvertByIndex(sElt, dElt, src.base, src.dims, src.strides, *t + dHdr, dims, ndims);
        // The old array is released only now, because the conversion was still reading from it.
        // After a failed conversion the new block is handed over as well, so it is not leaked and
        // the destination still owns an array.
        if (inside) {
            DeflateValue(dTD, dstVar);
            QxStoreHandle(dstVar, fresh);
        }
        return err;
    }
    int32 n;
    if (!DOCapacity(dTD, &n)) return kMgErrMemFull;
    // Arrays with a capacity are not resized here. The room in the handle must match that capacity
    // exactly, otherwise nothing is written.
    if (DORoom(dTD, d) != n) return kMgErrMemFull;
    if (!d) return kMgErrNone;
    int32 dims[kMaxDims];
    // The new sizes are worked out completely before the header is touched, so a fixed dimension
    // that does not match leaves the header intact.
    MgErr err = BoundedDims(dTD, d, src.dims, dims);
    if (err) return err;
    for (int32 i = 0; i < ndims; ++i)
        TDPutI32(*d + 4 * i, dims[i]);
    if (!convert && src.base && src.count == n && ComputeNumElts(ndims, dims) == n) {
        bool contiguous = true;
        int32 dense[kMaxDims];
        DenseStrides(src.dims, ndims, dEsz, dense);
        for (int32 i = 0; i < ndims; ++i)
            if (src.dims[i] > 1 && src.strides[i] != dense[i]) contiguous = false;
        if (contiguous) {
            std::memmove(*d + dHdr, src.base, size_t(n) * size_t(dEsz));
            return kMgErrNone;
        }
    }
    // The loop runs over the destination sizes. Three source elements into a fixed array of 5 fill
    // indices 0 to 2, and indices 3 and 4 are reset to the element's default.
    return ConvertByIndex(sElt, dElt, src.base, src.dims, src.strides, *d + dHdr, dims, ndims);
}

} // namespace

// ---- Substrings --------------------------------------------------------------------------------

MgErr CopySubStringToLStr(const void* viewPtr, void* dstVar) {
    if (!viewPtr || !dstVar) return kMgErrArg;
    const View v = LoadView(viewPtr);
    // An empty view is accepted whatever its pointer and stride; a nonempty one needs a pointer
    // and contiguous characters, as the text is copied in one block.
    if (v.len < 0 || (v.len != 0 && (!v.text || v.stride != 1))) return kMgErrArg;
    UHandle d = QxLoadHandle(dstVar);
    if (!d) {
        // A null handle already stands for the empty string, so nothing is allocated.
        if (v.len == 0) return kMgErrNone;
        d = DSNewHandle(v.len + 4);
        if (!d) return kMgErrMemFull;
        QxStoreHandle(dstVar, d);
        TDPutI32(*d, v.len);
        std::memcpy(*d + 4, v.text, size_t(v.len));
        return kMgErrNone;
    }
    const int32 size = DSGetHandleSize(d);
    if (v.len > 0 && v.text >= *d && v.text < *d + size) {
        // The view lies in the destination's own text: moved inside first.
        std::memmove(*d + 4, v.text, size_t(v.len));
        TDPutI32(*d, v.len);
        // The cut comes last, because cutting first could drop characters not yet moved. For the
        // last 3 characters of a 10-character text, they move to the front and the handle then
        // shrinks from 14 to 7 bytes.
        return DSSetHandleSize(d, v.len + 4);
    }
    if (TDGetI32(*d) != v.len || size != v.len + 4) {
        MgErr err = DSSetHandleSize(d, v.len + 4);
        if (err) return err;
    }
    if (v.len > 0) std::memcpy(*d + 4, v.text, size_t(v.len));
    TDPutI32(*d, v.len);
    return kMgErrNone;
}

MgErr CopySubStringToBoundedLStr(const void* viewPtr, void* dstVar, int32 bound) {
    if (!viewPtr || !dstVar) return kMgErrArg;
    const View v = LoadView(viewPtr);
    const int32 c = TDLimitCount(bound);
    UHandle d = QxLoadHandle(dstVar);
    const int32 room = d ? DSGetHandleSize(d) - 4 : 0;
    // The room is the handle size less the four-byte length word and must equal the bound. A null
    // handle counts as room 0, which fits only a bound of 0.
    if (room != c) return kMgErrMemFull;
    if (!d) return kMgErrNone;
    if (v.len < 0 || (v.len != 0 && !v.text)) return kMgErrArg;
    if (v.len != 0 && v.stride != 1) {
        DWarn("substring stride=%d?", int(v.stride));
        return kMgErrArg;
    }
    const int32 n = v.len < c ? v.len : c;
    if (TDLimitIsFixed(bound)) {
        if (TDGetI32(*d) != c) {
            DWarn("fixed string len prealloc'd wrong?");
            return kMgErrArg;
        }
        if (n > 0) std::memmove(*d + 4, v.text, size_t(n));
        // A fixed string keeps its length word and is filled up with zero bytes: 3 characters into
        // a fixed 8 write 3, clear 5 and leave the length at 8.
        if (c > n) std::memset(*d + 4 + n, 0, size_t(c - n));
        return kMgErrNone;
    }
    if (n > 0) std::memmove(*d + 4, v.text, size_t(n));
    // A bounded string records the characters actually copied, while the handle keeps its full
    // room for later values.
    TDPutI32(*d, n);
    return kMgErrNone;
}

// ---- Clusters into arrays ------------------------------------------------------------------------

MgErr CopyClusterToArray(const TD* clusterTD, const TD* arrayTD, const void* cluster, void* dstVar) {
    if (!cluster || !dstVar) return kMgErrArg;
    const TD* c = TDSkipWrapper(clusterTD);
    const TD* a = TDSkipWrapper(arrayTD);
    const TD* elt = TDArrayElt(a);
    const int32 m = TDEltCount(c);
    // The array gets one element for each cluster element. Cluster elements may have different
    // types, as each is converted separately into the array's element type.
    MgErr err = SetArraySize1DFromTDPtr(elt, reinterpret_cast<UHandle*>(dstVar), m);
    if (err) return err;
    UHandle d = QxLoadHandle(dstVar);
    if (!d) return kMgErrNone;
    const int32 hdr = DOArrayHdr(a);
    const int32 esz = DataSize(elt);
    return EachElt(c, [&](int32 i, const TD* e, int32 off) {
        return CopyDataConvert(e, elt, CAt(cluster, off), *d + hdr + int64(i) * esz, 0);
    });
}

// ---- Arrays and subarray views ---------------------------------------------------------------------

MgErr CopyArrayConvert(const TD* srcTD, const TD* dstTD, UHandle src, void* dstVar) {
    if (!dstVar) return kMgErrArg;
    const TD* s = TDSkipWrapper(srcTD);
    const TD* d = TDSkipWrapper(dstTD);
    const int32 ndims = TDArrayDims(s);
    if (ndims > kMaxDims || ndims != TDArrayDims(d)) return kMgErrArg;
    // When both sides already hold the same handle there is nothing to convert, and resizing the
    // destination would disturb the source.
    if (src && QxLoadHandle(dstVar) == src) return kMgErrNone;
    const TD* sElt = TDArrayElt(s);
    ArraySource as{};
    HandleDims(src, ndims, as.dims);
    as.count = src ? ComputeNumElts(ndims, as.dims) : 0;
    if (as.count < 0) return kMgErrMemFull;
    // The sizes in the header must not claim more elements than the block can hold. Elements of
    // size 0 take no room and are exempt.
    if (src && DataSize(sElt) > 0 && DORoom(s, src) < as.count) return kMgErrArg;
    as.base = src ? *src + DOArrayHdr(s) : nullptr;
    DenseStrides(as.dims, ndims, DataSize(sElt), as.strides);
    return IntoArray(sElt, d, as, dstVar, true, src);
}

namespace {

// Builds the sizes and strides of a view over a source of srcDims sizes
// limited by the view TD's dimension words; msg names the operation.
MgErr ViewShape(const TD* viewTD, const int32* srcDims, const int32* srcStrides, int32 ndims, int32* sizes,
                const char* msg) {
    // Only sizes are limited here. Callers keep the source's strides, so a narrowed view drops
    // elements at the end of a dimension: a fixed 4 over an extent of 10 covers indices 0 to 3,
    // while over an extent of 3 it is refused.
    for (int32 i = ndims - 1; i >= 0; --i) {
        const int32 w = TDArrayDim(viewTD, i);
        if (TDLimitIsFixed(w)) {
            if (srcDims[i] < TDLimitCount(w)) {
                DWarn("%s dim=%d dimsrc=%d", msg, int(TDLimitCount(w)), int(srcDims[i]));
                return kMgErrArg;
            }
            sizes[i] = TDLimitCount(w);
        } else if (TDLimitIsBounded(w)) {
            sizes[i] = srcDims[i] < w ? srcDims[i] : w;
        } else {
            // A variable view dimension takes the whole source extent.
            sizes[i] = srcDims[i];
        }
    }
    (void)srcStrides;
    return kMgErrNone;
}

// A view is the element pointer followed by a size and stride pair for each dimension, 20 bytes
// for two dimensions. It borrows the elements, so it must not outlive the block it points into.
void StoreSubArray(void* view, const uChar* base, const int32* sizes, const int32* strides, int32 ndims) {
    std::memcpy(view, &base, 4);
    for (int32 i = 0; i < ndims; ++i) {
        TDPutI32(At(view, 4 + 8 * i), sizes[i]);
        TDPutI32(At(view, 8 + 8 * i), strides[i]);
    }
}

// A view shows the source bytes in place, with no chance to convert them. Hence the elements must
// agree in size and must compare as neither incompatible nor in need of conversion.
bool SameEltSize(const TD* a, const TD* b) {
    return DataSize(TDArrayElt(a)) == DataSize(TDArrayElt(b)) &&
           !(CompareTDConvertible(TDArrayElt(b), TDArrayElt(a), 0) & (kTDDiffConvert | kTDDiffIncompatible));
}

} // namespace

MgErr CopyArrayToSubArray(const TD* arrayTD, const TD* viewTD, UHandle array, void* view) {
    if (!view) return kMgErrArg;
    const TD* a = TDSkipWrapper(arrayTD);
    const TD* v = TDSkipWrapper(viewTD);
    const int32 ndims = TDArrayDims(a);
    if (ndims > kMaxDims || ndims != TDArrayDims(v)) return kMgErrArg;
    if (!SameEltSize(a, v)) return Refuse(kTDSubArray, kTDArray);
    int32 sizes[kMaxDims] = {}, strides[kMaxDims] = {}, dims[kMaxDims];
    if (!array) {
        // A null array becomes a view with a null pointer and zero sizes and strides, whatever
        // limits the view type sets.
        StoreSubArray(view, nullptr, sizes, strides, ndims);
        return kMgErrNone;
    }
    HandleDims(array, ndims, dims);
    const int32 count = ComputeNumElts(ndims, dims);
    if (count < 0) return kMgErrMemFull;
    if (DataSize(TDArrayElt(a)) > 0 && DORoom(a, array) < count) return kMgErrArg;
    MgErr err = ViewShape(v, dims, nullptr, ndims, sizes, "CopyArrayToSubArray");
    if (err) return err;
    // Strides come from the full source sizes, not from the narrowed view. For a 3 by 10 DBL array
    // limited to 4 columns the sizes are 3 and 4 but the strides stay 80 and 8, so each row starts
    // at the right place.
    DenseStrides(dims, ndims, DataSize(TDArrayElt(a)), strides);
    StoreSubArray(view, *array + DOArrayHdr(a), sizes, strides, ndims);
    return kMgErrNone;
}

MgErr CopySubArrayToSubArray(const TD* srcTD, const TD* dstTD, const void* srcView, void* dstView) {
    if (!srcView || !dstView) return kMgErrArg;
    const TD* s = TDSkipWrapper(srcTD);
    const TD* d = TDSkipWrapper(dstTD);
    const int32 ndims = TDArrayDims(s);
    if (ndims > kMaxDims || ndims != TDArrayDims(d)) return kMgErrArg;
    if (!SameEltSize(s, d)) return Refuse(kTDSubArray, kTDSubArray);
    const uChar* base;
    std::memcpy(&base, srcView, 4);
    int32 dims[kMaxDims] = {}, strides[kMaxDims] = {}, sizes[kMaxDims] = {};
    for (int32 i = 0; i < ndims; ++i) {
        dims[i] = TDGetI32(CAt(srcView, 4 + 8 * i));
        strides[i] = TDGetI32(CAt(srcView, 8 + 8 * i));
    }
    MgErr err = ViewShape(d, dims, strides, ndims, sizes, "CopySubArrayToSubArray");
    if (err) return err;
    // The new view shares the first element and the strides of the source view; only its sizes can
    // be smaller.
    StoreSubArray(dstView, base, sizes, strides, ndims);
    return kMgErrNone;
}

MgErr CopySubArrayConvert(const TD* viewTD, const TD* arrayTD, const void* view, void* dstVar) {
    if (!view || !dstVar) return kMgErrArg;
    const TD* v = TDSkipWrapper(viewTD);
    const TD* a = TDSkipWrapper(arrayTD);
    const int32 ndims = TDArrayDims(v);
    if (ndims > kMaxDims || ndims != TDArrayDims(a)) return kMgErrArg;
    ArraySource as{};
    std::memcpy(&as.base, view, 4);
    for (int32 i = 0; i < ndims; ++i) {
        as.dims[i] = TDGetI32(CAt(view, 4 + 8 * i));
        as.strides[i] = TDGetI32(CAt(view, 8 + 8 * i));
    }
    as.count = as.base ? ComputeNumElts(ndims, as.dims) : 0;
    if (as.count < 0) return kMgErrArg;
    // Sizes left in a view without elements are cleared, so that they cannot give the destination
    // a shape.
    if (!as.base) std::memset(as.dims, 0, sizeof(int32) * size_t(ndims));
    return IntoArray(TDArrayElt(v), a, as, dstVar, false, nullptr);
}

// ---- Entry -----------------------------------------------------------------------------------------

MgErr CopyDataConvert(const TD* srcTD, const TD* dstTD, const void* src, void* dst, int32 flags) {
    if (!srcTD || !dstTD || !src || !dst) return kMgErrArg;
    const TD* s = TDSkipWrapper(srcTD);
    const TD* d = TDSkipWrapper(dstTD);
    const int32 sc = TDCode(s), dc = TDCode(d);
    // A variant accepts other types as they are, so this is decided before the switch, whose cases
    // would refuse the pair. Variant to variant is left to its own case.
    if (dc == kTDVariant && sc != kTDVariant) return DOVariantFromData(s, src, dst);
    switch (sc) {
    case kTDVoid:
        return dc == kTDVoid ? kMgErrNone : Refuse(dc, sc);
    case kTDBoolean:
        if (dc == kTDMeasure && TDGetMDTFlavor(d) == kMDTDynamicData)
            return MDTConvertDynamic(-kTDBoolean, s, src, kMDTDynamicData, d, dst);
        if (dc != kTDBoolean) return Refuse(dc, sc);
        *static_cast<uChar*>(dst) = *static_cast<const uChar*>(src);
        return kMgErrNone;
    case kTDString:
    case kTDStringKind:
    case kTDChannelTag:
        return FromString(s, d, src, dst);
    case handleCode:
        if (dc != handleCode) return Refuse(dc, sc);
        // Handles are copied only between descriptors with the same type word at offset 4, since
        // the copy itself does not convert contents.
        if (TDGetU16(TDBytes(s) + 4) != TDGetU16(TDBytes(d) + 4)) {
            DWarn("CopyDataConvert htype=0x%lx, htypeSrc=0x%lx", static_cast<unsigned long>(TDGetU16(TDBytes(d) + 4)),
                  static_cast<unsigned long>(TDGetU16(TDBytes(s) + 4)));
            return kMgErrArg;
        }
        return CopyAZHandle(QxLoadHandle(src), dst);
    case kTDPath:
        if (dc != kTDPath) return Refuse(dc, sc);
        return CopyPathHandle(reinterpret_cast<Path>(QxLoadHandle(src)), dst);
    case kTDSubString:
        if (dc == kTDSubString) {
            View v = LoadView(src);
            MgErr err = LimitView(&v, TDStringLimit(d));
            if (err) return err;
            StoreView(dst, v);
            return kMgErrNone;
        }
        if (DOIsStringCode(dc)) {
            const int32 bound = TDStringLimit(d);
            return bound == -1 ? CopySubStringToLStr(src, dst) : CopySubStringToBoundedLStr(src, dst, bound);
        }
        return Refuse(dc, sc);
    case kTDArray:
    case kTDSubArray:
        if (!TDCodeIsArray(dc)) return Refuse(dc, sc);
        if (TDArrayDims(s) != TDArrayDims(d)) {
            DWarn("CopyDataConvert dims=%d, dimsSrc=%d", int(TDArrayDims(d)), int(TDArrayDims(s)));
            return kMgErrArg;
        }
        // Whole arrays and views combine in four ways. A view as destination only borrows the
        // source's elements, while an array as destination receives elements of its own.
        if (sc == kTDArray && dc == kTDArray) return CopyArrayConvert(s, d, QxLoadHandle(src), dst);
        if (sc == kTDArray) return CopyArrayToSubArray(s, d, QxLoadHandle(src), dst);
        if (dc == kTDSubArray) return CopySubArrayToSubArray(s, d, src, dst);
        return CopySubArrayConvert(s, d, src, dst);
    case kTDCluster:
        // A cluster becomes an array only when the array has one dimension of variable size, so
        // that it can be sized to the number of cluster elements.
        if (dc == kTDArray && TDArrayDims(d) == 1 && TDArrayDim(d, 0) == -1) return CopyClusterToArray(s, d, src, dst);
        if (dc == kTDCluster) return ClusterToCluster(s, d, src, dst, flags);
        return Refuse(dc, sc);
    case kTDTagged:
        return Tagged(s, d, src, dst, flags);
    case kTDVariant:
        // Setting a variant from itself is skipped, as the value is already in place.
        if (dc == kTDVariant) return src == dst ? kMgErrNone : DOVariantSetFromPtr(src, dst);
        return DOVariantToData(QxLoadHandle(src), d, dst);
    case kTDMeasure:
        return FromMeasure(s, d, src, dst, flags);
    case kTDRawBlock:
    case kTDAlignedBlock:
    case kTDRawWrapper:
    case kTDZeroWrapper:
        return RawBlock(s, d, src, dst);
    case kTDRepeat:
        return Repeat(s, d, src, dst, flags);
    case kTDRefnum:
        return FromRefnum(s, d, src, dst);
    case kTDExtData:
        if (dc == kTDExtData && TDGetI16(TDBytes(d) + 4) == kExtDataActiveXVariant)
            return OleVariantCopyConvert(const_cast<TD*>(s), src, const_cast<TD*>(d), dst);
        return ConvertToQXData(QxLoadHandle(src), const_cast<TD*>(d), dst);
    case functionCode:
    case polyVICode:
        DWarn("CopyDataConvert polyvi?");
        return kMgErrArg;
    default:
        break;
    }
    // Numbers, enums and every other code.
    if (dc == kTDMeasure && TDGetMDTFlavor(d) == kMDTDynamicData && TDCodeIsNumeric(sc) && !NumIsComplex(sc))
        return MDTConvertDynamic(-sc, s, src, kMDTDynamicData, d, dst);
    // The counterpart of the session branch in FromRefnum: a 32-bit session number becomes a
    // reference of one of the three generic kinds. Other refnum kinds fall through to the refusal
    // below.
    if (dc == kTDRefnum && (sc == kTDU32 || sc == kTDI32)) {
        const int32 dk = TDRefnumKind(d);
        if (dk == kRefGeneric || dk == kRefGenericDeepCopy || dk == kRefGenericByRefFlatten)
            return gRefnumSeams.Now().genFromSession(TDGetU32(src), dst, d);
    }
    // Codes without a case of their own also arrive here, so both sides must be numeric before
    // ConvertNumber sees them.
    if (!TDCodeIsNumeric(sc) || !TDCodeIsNumeric(dc)) return Refuse(dc, sc);
    return ConvertNumber(s, d, src, dst);
}
