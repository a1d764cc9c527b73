// Data operations by type, part two: deep copies between values of one type
// (copydata2 and its exported form CopyData), the string, path, raw-handle
// and array copies they use, and the conversion of Boolean arrays to and
// from the old packed 16-bit form.
//
// A copy writes into a destination that already holds a valid value of the
// same type and reuses its handles: strings and arrays are resized in place,
// bounded and fixed strings and arrays keep their preallocated room (a
// destination whose room is not the type's capacity is refused without
// reallocating).
//
// Invariants:
//  1. No source element is read beyond what its handle holds: element
//     counts come from the dimension words and are refused when the handle
//     is shorter.
//  2. A raw handle (0x31) is read or resized only when it is a live AZ handle.
//  3. A failing copy stops at the failing element; the destination stays a
//     valid value (earlier elements copied, later ones as they were).
// Calls the memory manager, the path manager, the array sizing, the
// variant and measurement-data modules and the refnum seam (refnumseams.h).
// No state, no locks.

#include "mgsource/debug/dbgtools.h"
#include "mgsource/files/pathmgr.h"
#include "mgsource/memory/memory.h"
#include "mgsource/text/numtypes.h"
#include "qxsource/ole/olevariant.h"
#include "qxsource/typeddata/arrays.h"
#include "qxsource/typeddata/dataops.h"
#include "qxsource/typeddata/dataopsint.h"
#include "qxsource/typeddata/measuredata.h"
#include "qxsource/typeddata/refnumseams.h"
#include "qxsource/typeddata/tdcopy.h"

namespace {

const uChar* CAt(const void* p, int32 off) {
    return static_cast<const uChar*>(p) + off;
}
uChar* At(void* p, int32 off) {
    return static_cast<uChar*>(p) + off;
}

// A TD copy with every Boolean in the old 16-bit code; freed with the object.
class OldBoolTD {
public:
    // Get() is null both for a null td and for a failed duplicate, so a caller that passed a real
    // td takes null to mean memory ran out.
    explicit OldBoolTD(const TD* td) : mTD(td ? TDDup(td) : nullptr) {
        if (mTD) TDSetBooleanCode(mTD, boolU16Code);
    }
    ~OldBoolTD() {
        if (mTD) DSDisposePtr(reinterpret_cast<UPtr>(mTD));
    }
    // The object owns its duplicate and the destructor disposes it; a copied object would dispose
    // the same pointer a second time.
    OldBoolTD(const OldBoolTD&) = delete;
    OldBoolTD& operator=(const OldBoolTD&) = delete;
    const TD* Get() const { return mTD; }

private:
    TD* mTD;
};

// Copies the elements of a cluster (or, with two TDs, of a cluster into the
// layout of its rewritten copy).
MgErr CopyClusterElts(const TD* srcTD, const TD* dstTD, const void* src, void* dst, int32 flags) {
    // Both descriptors are walked in step and the count comes from srcTD, so dstTD must have the
    // same elements in the same order, differing at most in their Boolean codes.
    const int32 n = TDEltCount(srcTD);
    const TD* se = TDClusterFirstElt(srcTD);
    const TD* de = TDClusterFirstElt(dstTD);
    // Source and destination keep separate offsets because a rewritten Boolean takes two bytes
    // instead of one. For a cluster of two Booleans the source offsets are 0 and 1, the
    // destination offsets 0 and 2.
    int32 so = 0, dOff = 0;
    for (int32 i = 0; i < n; ++i, se = TDNextElt(se), de = TDNextElt(de)) {
        so = AlignDatum(se, so);
        dOff = AlignDatum(de, dOff);
        // The source element's type is passed, not the rewritten one: copydata2 reads by it, and
        // kCopyOldBooleans in flags makes it write a Boolean as a 16-bit word.
        MgErr err = copydata2(se, CAt(src, so), At(dst, dOff), flags);
        if (err) return err;
        so += DataSize(se);
        dOff += DataSize(de);
    }
    return kMgErrNone;
}

// Reads the length word at the start of the string block; h must not be null, so callers test it
// first and count a null string as length 0.
int32 LStrLen(UHandle h) {
    return TDGetI32(*h);
}

} // namespace

// ---- Strings, paths, raw handles --------------------------------------------------------

namespace {

// CopyString and CopyLStrHandle: keepNull leaves a null destination null
// for an empty source.
MgErr CopyLStr(LStrHandle src, void* dstVar, bool keepNull) {
    // Makes the destination an independent string of the same bytes, creating or resizing its
    // handle as needed. A null source counts as an empty string.
    if (!dstVar) return kMgErrArg;
    UHandle s = reinterpret_cast<UHandle>(src);
    const int32 len = s ? LStrLen(s) : 0;
    UHandle d = QxLoadHandle(dstVar);
    // With one handle on both sides there is nothing to copy. Two nulls go on, because the caller
    // may want an empty string created.
    if (s == d && s) return kMgErrNone;
    if (!d) {
        if (keepNull && len == 0) return kMgErrNone;
        // Four extra bytes hold the length word: a string of 3 bytes needs a handle of 7.
        d = DSNewHandle(len + 4);
        if (!d) return kMgErrMemFull;
        QxStoreHandle(dstVar, d);
    } else if (LStrLen(d) != len) {
        // A long string's handle holds at least its length: one whose
        // length already matches is reused as it is.
        MgErr err = DSSetHandleSize(d, len + 4);
        if (err) return err;
    }
    // The length is written only after the resize has succeeded, so a failed resize leaves the old
    // length in place. A new handle has no length until this line.
    TDPutI32(*d, len);
    // The length test also keeps a null source from being dereferenced, since null gave len 0.
    if (len > 0) std::memcpy(*d + 4, *s + 4, size_t(len));
    return kMgErrNone;
}

} // namespace

// An empty or null source still produces a handle: a null destination becomes a 4-byte block with
// length 0.
extern "C" MgErr CopyString(LStrHandle src, LStrHandle* dst) noexcept {
    return CopyLStr(src, dst, false);
}

// Differs from CopyString in one case: an empty source leaves a null destination null, which saves
// an allocation for empty strings inside larger values.
MgErr CopyLStrHandle(LStrHandle src, void* dstVar) {
    return CopyLStr(src, dstVar, true);
}

// Copies into a preallocated string whose handle is never resized here. The source is cut to the
// capacity: 15 bytes into a capacity of 10 keeps the first 10.
MgErr CopyBoundedLStr(LStrHandle src, void* dstVar, int32 bound) {
    if (!dstVar) return kMgErrArg;
    const int32 c = TDLimitCount(bound);
    UHandle d = QxLoadHandle(dstVar);
    // A null destination has room 0, so it passes the next test only for a capacity of 0. A
    // capacity of 10 needs a handle of exactly 14 bytes.
    const int32 room = d ? DSGetHandleSize(d) - 4 : 0;
    if (room != c) return kMgErrArg;
    if (!d) return kMgErrNone;
    if (c == 0) DWarn("empty bound/fixed string alloc'd?");
    UHandle s = reinterpret_cast<UHandle>(src);
    const int32 srcLen = s ? LStrLen(s) : 0;
    const int32 n = srcLen < c ? srcLen : c;
    // A fixed string keeps its length word at the capacity, and the tail after a shorter source is
    // zeroed: 3 bytes into a capacity of 10 are followed by 7 zeros.
    if (TDLimitIsFixed(bound)) {
        if (LStrLen(d) != c) {
            DWarn("fixed string len prealloc'd wrong?");
            return kMgErrArg;
        }
        if (n > 0 && s != d) std::memmove(*d + 4, *s + 4, size_t(n));
        if (c > n) std::memset(*d + 4 + n, 0, size_t(c - n));
        return kMgErrNone;
    }
    if (n > 0 && s != d) std::memmove(*d + 4, *s + 4, size_t(n));
    // A bounded string changes its length word but not its handle size, so the room test still
    // holds at the next copy.
    TDPutI32(*d, n);
    return kMgErrNone;
}

// A null source turns the destination into the not-a-path value instead of leaving it null.
// Otherwise an existing path is overwritten in place and a missing one is made.
MgErr CopyPathHandle(Path src, void* dstVar) {
    if (!dstVar) return kMgErrArg;
    Path d = reinterpret_cast<Path>(QxLoadHandle(dstVar));
    if (!src) {
        // The result is stored back because the handle returned need not be the one passed in; on
        // failure the destination variable is not written.
        d = FNotAPath(d);
        if (!d) return kMgErrMemFull;
        QxStoreHandle(dstVar, reinterpret_cast<UHandle>(d));
        return kMgErrNone;
    }
    if (d == src) return kMgErrNone;
    if (d) return FPathCpy(d, src);
    // The new path is filled before it is stored. If FPathCpy fails, it is destroyed and the
    // destination variable stays null instead of holding a half-made path.
    d = FEmptyPath(nullptr);
    if (!d) return kMgErrMemFull;
    MgErr err = FPathCpy(d, src);
    if (err) {
        FDestroyPath(&d);
        return err;
    }
    QxStoreHandle(dstVar, reinterpret_cast<UHandle>(d));
    return kMgErrNone;
}

// Copies a raw block byte for byte. A null source counts as size 0: an existing destination
// shrinks to 0 bytes and a null one receives an empty handle.
MgErr CopyAZHandle(UHandle src, void* dstVar) {
    if (!dstVar) return kMgErrArg;
    if (src && !DOLiveAZ(src, "CopyAZHandle")) return kMgErrArg;
    UHandle d = QxLoadHandle(dstVar);
    // Both handles are checked before a size is read or changed, so a refused call leaves the
    // destination untouched.
    if (d && !DOLiveAZ(d, "CopyAZHandle")) return kMgErrArg;
    if (d && d == src) return kMgErrNone;
    const int32 size = src ? AZGetHandleSize(src) : 0;
    if (!d) {
        d = AZNewHandle(size);
        if (!d) return kMgErrMemFull;
        QxStoreHandle(dstVar, d);
    } else {
        MgErr err = AZSetHandleSize(d, size);
        if (err) return err;
    }
    if (size > 0) std::memcpy(*d, *src, size_t(size));
    return kMgErrNone;
}

// ---- Arrays ---------------------------------------------------------------------------------

MgErr CopyArrayData(const TD* td, UHandle src, void* dstVar, int32 flags) {
    // Takes one of three routes: arrays with a capacity are filled in place, variable arrays of
    // flat elements are copied as one block, and the rest are sized first and then copied element
    // by element.
    if (!dstVar) return kMgErrArg;
    td = TDSkipWrapper(td);
    const TD* elt = TDArrayElt(td);
    const int32 ndims = TDArrayDims(td);
    const int32 esz = DataSize(elt);
    const int32 hdr = DOArrayHdr(td);
    const bool handles = TDHasHandles(elt) != 0;
    UHandle d = QxLoadHandle(dstVar);
    if (src && src == d) return kMgErrNone;
    const int32 cap = TDEltCapacity(td);

    // The source's element count, refused when its handle is shorter.
    int32 count = 0;
    if (src) {
        count = ComputeNumElts(ndims, reinterpret_cast<const int32*>(*src));
        if (count < 0) return kMgErrMemFull;
        // Elements of size 0 take no room, so the handle's length says nothing about their count
        // and the test is left out.
        if (esz > 0 && DORoom(td, src) < count) return kMgErrArg;
    }

    if (cap != -1) {
        int32 n;
        if (!DOCapacity(td, &n)) return kMgErrMemFull;
        if (esz == 0) return kMgErrNone;
        // Both sides must have room for exactly the capacity, whatever their dimensions say; the
        // block copy below relies on this when it copies n elements.
        if (DORoom(td, src) != n || DORoom(td, d) != n) return kMgErrMemFull;
        if (!d) return kMgErrNone;
        if (!src) {
            for (int32 i = 0; i < ndims; ++i)
                TDPutI32(*d + 4 * i, 0);
            return kMgErrNone;
        }
        if (count > n) return kMgErrArg;
        if (!handles) {
            // The full capacity is copied, unused elements included. With n = 10 and count = 3,
            // ten elements are moved and the copied dimensions still say 3.
            std::memcpy(*d, *src, size_t(hdr) + size_t(n) * size_t(esz));
            return kMgErrNone;
        }
        // Only the dimension words are copied as bytes. Elements with handles go through
        // copydata2, because a byte copy would leave both arrays owning the same handles and lose
        // the destination's own.
        std::memcpy(*d, *src, size_t(4 * ndims));
        for (int32 i = 0; i < count; ++i) {
            MgErr err = copydata2(elt, *src + hdr + int64(i) * esz, *d + hdr + int64(i) * esz, flags);
            if (err) return err;
        }
        return kMgErrNone;
    }

    // Flat elements hold nothing that needs a copy of its own, so header and elements move
    // together. Old Booleans are excluded because they change the element layout.
    if (!handles && !(flags & kCopyOldBooleans)) {
        if (!src) {
            // Here a null source makes the destination null, so the old handle has to be disposed
            // before its only reference in the variable is overwritten.
            if (d) DSDisposeHandle(d);
            QxStoreHandle(dstVar, nullptr);
            return kMgErrNone;
        }
        // A 2 x 3 array of 4-byte elements has a header of 8 and needs 8 + 6 x 4 = 32 bytes.
        const int32 bytes = hdr + count * esz;
        if (!d) {
            d = DSNewHandle(bytes);
            if (!d) return kMgErrMemFull;
            QxStoreHandle(dstVar, d);
        } else if (DSGetHandleSize(d) != bytes) {
            MgErr err = DSSetHandleSize(d, bytes);
            if (err) return err;
        }
        std::memcpy(*d, *src, size_t(bytes));
        return kMgErrNone;
    }

    // An empty array may leave a null destination null unless its shape would be lost: a 0 x 5
    // array has no elements, yet the 5 must be kept. In one dimension a count of 0 means the
    // dimension is 0.
    if (count == 0 && !d) {
        bool shape = false;
        if (src && ndims > 1)
            for (int32 i = 0; i < ndims; ++i)
                if (TDGetI32(*src + 4 * i) != 0) shape = true;
        if (!shape) return kMgErrNone;
    }
    // With old Booleans inside the elements, the destination's elements
    // take the rewritten layout.
    const bool rewrite = (flags & kCopyOldBooleans) && TDHasBoolean(elt);
    OldBoolTD holder(rewrite ? elt : nullptr);
    if (rewrite && !holder.Get()) return kMgErrMemFull;
    const TD* dElt = rewrite ? holder.Get() : elt;
    // Size and header are taken again from the rewritten element, since wider Booleans can change
    // both. The loops below therefore step source and destination by different strides.
    const int32 dEsz = DataSize(dElt);
    const int32 dHdr = TDAlignedOffset(dElt, 4 * ndims);
    int32* dims = src ? reinterpret_cast<int32*>(*src) : nullptr;
    MgErr err = SetArraySizeFromDims(dElt, ndims, reinterpret_cast<UHandle*>(dstVar), src ? &dims : nullptr);
    if (err) return err;
    // Sizing may have created or replaced the handle, so the value loaded at the top must not be
    // used from here on.
    d = QxLoadHandle(dstVar);
    if (!d) return kMgErrNone;
    if (!src) {
        for (int32 i = 0; i < ndims; ++i)
            TDPutI32(*d + 4 * i, 0);
        return kMgErrNone;
    }
    DOPlan plan;
    // A plan works out the field offsets once instead of walking the descriptor for every element.
    // It has one offset per field for both sides and copies with flags 0, so rewritten layouts
    // cannot use it.
    if (!rewrite && DOMakePlan(elt, &plan)) {
        for (int32 i = 0; i < count; ++i) {
            err = DOCopyByPlan(plan, *src + hdr + int64(i) * esz, *d + dHdr + int64(i) * dEsz);
            if (err) return err;
        }
        return kMgErrNone;
    }
    // Reached for rewritten elements, elements that are not clusters, and clusters with too many
    // fields for a plan.
    for (int32 i = 0; i < count; ++i) {
        err = copydata2(elt, *src + hdr + int64(i) * esz, *d + dHdr + int64(i) * dEsz, flags);
        if (err) return err;
    }
    return kMgErrNone;
}

// targetCode gives the direction: boolU16Code packs bytes into words, kTDBoolean unpacks words
// into bytes. Each row starts a new word, so 2 rows of 20 take 4 words, with 16 and 4 bits used
// per row. The first element is the top bit: 1, 0, 1 packs to 0xA000.
MgErr ConvertBoolArrayElts(void* words, uChar* bytes, int32 count, int32 rowLength, int32 targetCode) {
    if (targetCode != boolU16Code && targetCode != kTDBoolean) {
        DWarn("ConvertBoolArrayElts bad type=0x%lx", static_cast<unsigned long>(targetCode));
        return kMgErrArg;
    }
    if (count <= 0 || rowLength <= 0) return kMgErrNone;
    uChar* w = static_cast<uChar*>(words);
    int32 wordIndex = 0;
    uInt16 word = 0;
    int32 bit = 0; // 0..15 within the word, 0 = 0x8000
    auto flush = [&] {
        TDPutU16(w + 2 * wordIndex, word);
        ++wordIndex;
        word = 0;
        bit = 0;
    };
    for (int32 i = 0, col = 0; i < count; ++i) {
        const uInt16 mask = uInt16(0x8000u >> bit);
        if (targetCode == boolU16Code) {
            if (bytes[i]) word = uInt16(word | mask);
        } else {
            // When unpacking, a word is loaded once, at its first bit, and then serves the
            // following elements until it is used up or the row ends.
            if (bit == 0) word = TDGetU16(w + 2 * wordIndex);
            bytes[i] = (word & mask) ? 1 : 0;
        }
        ++bit;
        // The row end is tested before the full word so that a row of exactly 16 moves on by one
        // word, not two.
        if (++col == rowLength) {
            col = 0;
            if (targetCode == boolU16Code)
                flush();
            else
                ++wordIndex, bit = 0;
        } else if (bit == 16) {
            if (targetCode == boolU16Code)
                flush();
            else
                ++wordIndex, bit = 0;
        }
    }
    // Writes the last partial word when count stops in the middle of a row; complete rows were
    // written at their ends.
    if (targetCode == boolU16Code && bit != 0) flush();
    return kMgErrNone;
}

// The source's element type decides the direction: byte Booleans become packed words, old 16-bit
// Booleans become bytes. The dimension words are the same in both forms and still count Booleans,
// not words.
MgErr ConvertBoolArray(const TD* td, UHandle src, void* dstVar) {
    if (!dstVar) return kMgErrArg;
    td = TDSkipWrapper(td);
    const int32 ndims = TDArrayDims(td);
    const int32 code = TDCode(TDSkipWrapper(TDArrayElt(td)));
    if (code != kTDBoolean && code != boolU16Code) {
        DWarn("wrong type for boolean convert");
        return kMgErrArg;
    }
    UHandle d = QxLoadHandle(dstVar);
    if (!src) {
        if (d) DSDisposeHandle(d);
        QxStoreHandle(dstVar, nullptr);
        return kMgErrNone;
    }
    const int32* dims = reinterpret_cast<const int32*>(*src);
    const int32 hdr = 4 * ndims; // packed target: elements follow the dimensions
    // Packing restarts at each row, so the last dimension is needed as well as the total count.
    const int32 rowLength = ndims > 0 ? TDGetI32(dims + ndims - 1) : 1;
    const int32 count = ComputeNumElts(ndims, dims);
    const int32 words = ComputeNumEltsPackedBool(ndims, dims);
    // These limits keep the 32-bit size below from overflowing: twice 0x1FFFFFFF is 0x3FFFFFFE,
    // which leaves ample space for the header.
    if (count < 0 || words < 0 || words > 0x1FFFFFFF || count > 0x3FFFFFFF) return kMgErrMemFull;
    const int64 srcNeeds = int64(hdr) + (code == kTDBoolean ? int64(count) : 2 * int64(words));
    if (DSGetHandleSize(src) < srcNeeds) return kMgErrArg;
    // For a 2 x 20 array the packed form takes 8 + 2 x 4 = 16 bytes and the byte form 8 + 40 = 48.
    const int32 size = hdr + (code == kTDBoolean ? 2 * words : count);
    if (!d) {
        d = DSNewHClr(size);
        if (!d) return kMgErrMemFull;
        QxStoreHandle(dstVar, d);
    } else {
        MgErr err = DSSetHSzClr(d, size);
        if (err) return err;
    }
    std::memcpy(*d, *src, size_t(hdr));
    // The packed side is always the first argument, so source and destination change places
    // between the two calls.
    if (code == kTDBoolean) return ConvertBoolArrayElts(*d + hdr, *src + hdr, count, rowLength, boolU16Code);
    return ConvertBoolArrayElts(*src + hdr, *d + hdr, count, rowLength, kTDBoolean);
}

// ---- copydata2 ------------------------------------------------------------------------------

MgErr copydata2(const TD* td, const void* src, void* dst, int32 flags) {
    // Copies one value by type, calling itself for nested elements. dst must already hold a valid
    // value, or zeros where the type has no size limits, because its handles are reused or
    // disposed.
    if (!td || !src || !dst) return kMgErrArg;
    td = TDSkipWrapper(td);
    const int32 code = TDCode(td);
    if (TDCodeIsNumeric(code)) {
        if (src != dst) std::memmove(dst, src, size_t(NumTypeSize(code)));
        return kMgErrNone;
    }
    if (DOIsStringCode(code)) {
        // A limit of -1 marks a variable string, which may be resized; other limits go to the copy
        // that keeps the preallocated room.
        const int32 bound = TDStringLimit(td);
        LStrHandle s = reinterpret_cast<LStrHandle>(QxLoadHandle(src));
        if (bound == -1) return CopyLStrHandle(s, dst);
        return CopyBoundedLStr(s, dst, bound);
    }
    switch (code) {
    case kTDVoid:
    case kTDZeroWrapper:
        return kMgErrNone;
    // Only the top bit of an old Boolean counts, and the result is one byte: 0x8000 gives 1,
    // 0x7FFF gives 0.
    case boolU16Code:
        *static_cast<uChar*>(dst) = (TDGetU16(src) & 0x8000) ? 1 : 0;
        return kMgErrNone;
    case kTDBoolean:
        // With the flag two bytes are written, so the destination must have the rewritten layout.
        // A nonzero source byte becomes 0x8000; without the flag the byte is copied unchanged.
        if (flags & kCopyOldBooleans)
            TDPutU16(dst, *static_cast<const uChar*>(src) ? 0x8000 : 0);
        else
            *static_cast<uChar*>(dst) = *static_cast<const uChar*>(src);
        return kMgErrNone;
    case handleCode:
        return CopyAZHandle(QxLoadHandle(src), dst);
    case kTDPath:
        return CopyPathHandle(reinterpret_cast<Path>(QxLoadHandle(src)), dst);
    case kTDSubString:
    case kTDSubArray:
    case kTDRawBlock:
    case kTDRawWrapper:
    case kTDAlignedBlock:
        // These are copied as plain bytes; nothing they may refer to is duplicated.
        if (src != dst) std::memmove(dst, src, size_t(DataSize(td)));
        return kMgErrNone;
    case kTDArray: {
        const int32 ec = TDCode(TDSkipWrapper(TDArrayElt(td)));
        if ((flags & kCopyOldBooleans) && (ec == kTDBoolean || ec == boolU16Code))
            return ConvertBoolArray(td, QxLoadHandle(src), dst);
        return CopyArrayData(td, QxLoadHandle(src), dst, flags);
    }
    case kTDCluster: {
        if (!(flags & kCopyOldBooleans)) {
            // A cluster without handles is moved as one block, padding included, which gives the
            // same values as a walk over its elements.
            if (!TDHasHandles(td)) {
                if (src != dst) std::memmove(dst, src, size_t(DataSize(td)));
                return kMgErrNone;
            }
            return CopyClusterElts(td, td, src, dst, flags);
        }
        // Without a Boolean inside, the rewritten layout would equal the original, so the
        // duplicate descriptor is spared.
        if (!TDHasBoolean(td)) return CopyClusterElts(td, td, src, dst, flags);
        OldBoolTD rewritten(td);
        if (!rewritten.Get()) return kMgErrMemFull;
        return CopyClusterElts(td, TDSkipWrapper(rewritten.Get()), src, dst, flags);
    }
    case kTDRepeat: {
        const int32 n = TDEltCount(td);
        if (n <= 0) return kMgErrNone;
        const TD* e = TDAt(TDBytes(td) + 6);
        const int32 stride = AlignDatum(e, DataSize(e));
        for (int32 i = 0; i < n; ++i) {
            MgErr err = copydata2(e, CAt(src, i * stride), At(dst, i * stride), flags);
            if (err) return err;
        }
        return kMgErrNone;
    }
    case kTDTagged: {
        // The tag is the first 16 bits of the value and selects the element type, which is then
        // applied from the same address. An out-of-range tag is refused before the destination is
        // touched.
        const int16 tag = TDGetI16(src);
        if (tag < 0 || tag >= TDEltCount(td)) return kMgErrArg;
        if (src == dst) return kMgErrNone;
        if (TDGetI16(dst) != tag && TDHasHandles(td)) {
            // The old contents are released while the destination's old tag still describes them.
            // Zeroing comes after that, so the copy under the new tag finds null handles instead
            // of leftover bytes.
            DeflateValue(td, dst);
            std::memset(dst, 0, size_t(DataSize(td)));
        }
        return copydata2(TDNthElt(td, tag), src, dst, flags);
    }
    case kTDVariant:
        if (src == dst) return kMgErrNone;
        return DOVariantSetFromPtr(src, dst);
    case kTDMeasure:
        return MDTCopyConvert(td, td, src, dst, flags);
    case kTDRefnum:
        // This kind of refnum is duplicated through the seam; for the others the 4 bytes are
        // copied, and both values then name the same object.
        if (TDRefnumKind(td) == kRefGenericDeepCopy && src != dst) return gRefnumSeams.Now().genCopyData(td, src, dst);
        if (src != dst) std::memmove(dst, src, 4);
        return kMgErrNone;
    case kTDExtData:
        if (TDGetI16(TDBytes(td) + 4) == kExtDataActiveXVariant) return OleVariantCopy(const_cast<TD*>(td), src, dst);
        DWarn("copydata2 extdatakind=0x%lx", static_cast<unsigned long>(uInt16(TDGetI16(TDBytes(td) + 4))));
        return kMgErrArg;
    case functionCode:
    case polyVICode:
        DWarn("copydata2?");
        return kMgErrArg;
    default:
        DWarn("copydata2 bad type=0x%lx", static_cast<unsigned long>(code));
        return kMgErrArg;
    }
}

// Flags of 0 keep Booleans as single bytes, so source and destination have the same layout.
extern "C" MgErr CopyData(const TD* td, const void* src, void* dst) noexcept {
    return copydata2(td, src, dst, 0);
}

MgErr CopyDataInBlock(UHandle types, int32 tdOffset, const void* src, void* dst, int32 flags) {
    if (!types || !*types || tdOffset < 0) return kMgErrArg;
    return copydata2(TDAt(*types + tdOffset), src, dst, flags);
}

// Bounded and fixed parts need their room before the copy: a string with capacity 10 over a null
// handle has room 0 and would be refused. InflateDefData supplies that room; types without limits
// go straight to the copy, which makes handles as needed.
MgErr CopyDataToZeroed(const TD* td, const void* src, void* dst) {
    if (TDHasSizeLimits(td)) {
        MgErr err = InflateDefData(td, dst);
        if (err) return err;
    }
    return copydata2(td, src, dst, 0);
}

// ---- Plans for runs of cluster elements --------------------------------------------------------

bool DOMakePlan(const TD* elt, DOPlan* plan) {
    // Lists the fields of a cluster by how they are copied. On false the plan may be partly filled
    // and must not be used; the caller then goes element by element.
    elt = TDSkipWrapper(elt);
    plan->count = 0;
    if (TDCode(elt) != kTDCluster) return false;
    const int32 n = TDEltCount(elt);
    const TD* e = TDClusterFirstElt(elt);
    int32 off = 0;
    for (int32 i = 0; i < n; ++i, e = TDNextElt(e)) {
        off = AlignDatum(e, off);
        const int32 size = DataSize(e);
        const TD* t = TDSkipWrapper(e);
        const int32 code = TDCode(t);
        // A field starts as the general kind, handled through its descriptor e; the tests below
        // pick out the kinds with a quicker route. The plan keeps pointers into the descriptor,
        // which must outlive it.
        DOFieldPlan f{off, size, DOFieldPlan::kOther, 0, 0, 0, e};
        if (!TDHasHandles(t)) {
            f.kind = DOFieldPlan::kFlat;
        } else if (code == kTDString && TDStringLimit(t) == -1) {
            // Strings with a limit stay with the general kind, because this route resizes the
            // handle and theirs must keep its room.
            f.kind = DOFieldPlan::kString;
        } else if (code == kTDArray && TDEltCapacity(t) == -1 && !TDHasHandles(TDArrayElt(t))) {
            f.kind = DOFieldPlan::kFlatArray;
            f.ndims = TDArrayDims(t);
            f.hdr = DOArrayHdr(t);
            f.esz = DataSize(TDArrayElt(t));
            f.td = t;
        }
        // Flat fields that touch are merged into one run: 4 bytes at 0 and 4 at 4 become 8 bytes
        // at 0. One byte at 0 and 4 bytes at 4 stay apart, as 0 + 1 is not 4.
        DOFieldPlan* last = plan->count ? &plan->fields[plan->count - 1] : nullptr;
        if (f.kind == DOFieldPlan::kFlat && last && last->kind == DOFieldPlan::kFlat &&
            last->offset + last->size == f.offset) {
            last->size += f.size;
        } else if (f.kind != DOFieldPlan::kFlat || f.size > 0) {
            if (plan->count == DOPlan::kMaxFields) return false;
            plan->fields[plan->count++] = f;
        }
        off += size;
    }
    return true;
}

namespace {

// A variable array of flat elements copied whole into the destination
// variable (resized or made); refused when the source handle is shorter
// than its dimensions say.
MgErr CopyFlatArray(const DOFieldPlan& f, UHandle s, void* dstVar) {
    // Follows the same rules as the flat route of CopyArrayData, including a null source making
    // the destination null.
    UHandle d = QxLoadHandle(dstVar);
    if (!s) {
        if (d) DSDisposeHandle(d);
        QxStoreHandle(dstVar, nullptr);
        return kMgErrNone;
    }
    if (s == d) return kMgErrNone;
    const int32 count = ComputeNumElts(f.ndims, reinterpret_cast<const int32*>(*s));
    if (count < 0) return kMgErrMemFull;
    // The size is worked out in 64 bits and compared with the handle's size, so once it passes it
    // also fits the int32 casts below.
    const int64 bytes = int64(f.hdr) + int64(count) * f.esz;
    if (bytes > DSGetHandleSize(s)) return kMgErrArg;
    if (!d) {
        d = DSNewHandle(int32(bytes));
        if (!d) return kMgErrMemFull;
        QxStoreHandle(dstVar, d);
    } else if (ComputeNumElts(f.ndims, reinterpret_cast<const int32*>(*d)) != count) {
        // An array's handle holds what its dimensions count: one of the
        // same count is reused as it is.
        MgErr err = DSSetHandleSize(d, int32(bytes));
        if (err) return err;
    }
    // The dimensions are copied along with the elements, so a 3 x 2 destination reused for a 2 x 3
    // source takes the new shape although its count of 6 did not change.
    std::memcpy(*d, *s, size_t(bytes));
    return kMgErrNone;
}

} // namespace

// Copies one cluster element by the steps of a plan from DOMakePlan. The two elements must not
// overlap, since flat runs use memcpy, and a failure leaves the fields before it copied.
MgErr DOCopyByPlan(const DOPlan& plan, const uChar* src, uChar* dst) {
    for (int32 i = 0; i < plan.count; ++i) {
        const DOFieldPlan& f = plan.fields[i];
        MgErr err = kMgErrNone;
        switch (f.kind) {
        case DOFieldPlan::kFlat:
            std::memcpy(dst + f.offset, src + f.offset, size_t(f.size));
            break;
        case DOFieldPlan::kString:
            err = CopyLStrHandle(reinterpret_cast<LStrHandle>(QxLoadHandle(src + f.offset)), dst + f.offset);
            break;
        case DOFieldPlan::kFlatArray:
            err = CopyFlatArray(f, QxLoadHandle(src + f.offset), dst + f.offset);
            break;
        default:
            err = copydata2(f.td, src + f.offset, dst + f.offset, 0);
        }
        if (err) return err;
    }
    return kMgErrNone;
}

// Releases the handles of one element and returns the number of bytes freed. Flat runs own nothing
// and keep their bytes.
int32 DODeflateByPlan(const DOPlan& plan, uChar* data) {
    int32 released = 0;
    for (int32 i = 0; i < plan.count; ++i) {
        const DOFieldPlan& f = plan.fields[i];
        switch (f.kind) {
        case DOFieldPlan::kFlat:
            break;
        case DOFieldPlan::kString:
        case DOFieldPlan::kFlatArray: {
            UHandle h = QxLoadHandle(data + f.offset);
            if (h) {
                released += DSGetHandleSize(h);
                DSDisposeHandle(h);
                // The variable is cleared after disposal, so a second pass finds null and a later
                // copy makes a new handle. The elements of a flat array hold no handles, so its
                // own handle is all there is to free.
                QxStoreHandle(data + f.offset, nullptr);
            }
            break;
        }
        default:
            released += DeflateValue(f.td, data + f.offset);
        }
    }
    return released;
}
