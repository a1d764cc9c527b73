// The type-cast primitive (see qxsource/typeddata/typecast.h). The source becomes a
// big-endian byte image (its own bytes for strings, byte-swapped elements for
// the simple fixed-size types, the flattened standard form for the rest) and
// the destination is filled from that image.
//
// Calls: the flattened form (sizes, writer, reader), the data operations
// (freeing, handle sizing). No state, no locks.
//
// Invariants:
//  1. The source is never read past its value: string counts and array
//     dimensions are checked against their handles, and only the bytes the
//     image holds are ever copied out of it (a shorter image leaves the rest
//     of a scalar zero).
//  2. Sizes are computed in 64 bits and refused (2) at or above 2^30 bytes.
#include "qxsource/typeddata/typecast.h"

#include <cstring>
#include <new>
#include <vector>

#include "mgsource/debug/dbgtools.h"
#include "mgsource/memory/memory.h"
#include "mgsource/text/numtypes.h"
#include "qxsource/typeddata/dataops.h"
#include "qxsource/typeddata/dataopsint.h"
#include "qxsource/typeddata/flatten.h"
#include "qxsource/typeddata/gencode.h"

namespace {

// This is half of the int32 range, so a size that passes the check can be narrowed to int32 for
// the handle calls.
constexpr int64 kMaxImage = int64(1) << 30;

// Types whose image is just their bytes in reverse order. None is wider than 4 bytes, which the be
// buffer in SimpleFromImage depends on; wider numbers such as DBL take the flattening path
// instead.
bool IsSimple(int32 code) {
    switch (code) {
    case kTDI8:
    case kTDI16:
    case kTDI32:
    case kTDU8:
    case kTDU16:
    case kTDU32:
    case kTDSGL:
    case kTDEnumU8:
    case kTDEnumU16:
    case kTDEnumU32:
    case kTDUnitSGL:
    case kTDBoolean:
    case kTDRefnum:
        return true;
    default:
        return false;
    }
}

// Substrings count as string-like here, but BuildImage handles them before this test and FillDest
// refuses them after it, since their layout differs.
bool IsStringLike(int32 code) {
    return code == kTDString || code == kTDSubString || code == kTDStringKind || code == kTDChannelTag;
}

// Size in the image, not in memory: an old-style Boolean fills a 16-bit word there, while the
// value itself is read and written as one byte.
int32 SimpleSize(int32 code, bool old) {
    if (code == kTDBoolean) return old ? 2 : 1;
    if (code == kTDRefnum) return 4;
    return NumTypeSize(code);
}

using Image = std::vector<uChar>;

// Elements of an array the handle really holds (first dimension only).
int32 ArrayCount(const TD* arrayTD, UHandle h) {
    if (!h || !*h || DSGetHandleSize(h) < 4) return 0;
    const int32 n = TDGetI32(*h);
    if (n <= 0) return 0;
    // Elements without data take up no room in the handle, so nothing there can limit the stored
    // count.
    const int32 room = DataSize(TDArrayElt(arrayTD)) > 0 ? DORoom(arrayTD, h) : n;
    return n < room ? n : room;
}

// An empty or null string or array is no error: it leaves img empty, and FillDest decides what an
// empty image means for the destination.
MgErr BuildImage(const TD* s, const void* src, bool old, Image& img) {
    const int32 code = TDCode(s);
    if (code == kTDSubString) {
        const uChar* text = reinterpret_cast<const uChar*>(QxLoadHandle(src));
        const int32 len = TDGetI32(static_cast<const uChar*>(src) + 4);
        if (text && len > 0) img.assign(text, text + len);
        return kMgErrNone;
    }
    if (IsStringLike(code)) {
        // For strings and arrays src is the handle itself, whereas dst in FillDest is the address
        // of the variable that holds the handle.
        UHandle h = reinterpret_cast<UHandle>(const_cast<void*>(src));
        if (!h || !*h || DSGetHandleSize(h) < 4) return kMgErrNone;
        int32 n = TDGetI32(*h);
        const int32 held = DSGetHandleSize(h) - 4;
        if (n > held) n = held; // never past the handle
        if (n > 0) img.assign(*h + 4, *h + 4 + n);
        return kMgErrNone;
    }
    const bool isArray = code == kTDArray;
    if (code == kTDSubArray) return kMgErrArg;
    const TD* elt = isArray ? TDSkipWrapper(TDArrayElt(s)) : s;
    // A scalar is treated as an array of one element, so both share the loops below.
    int32 count = 1;
    const uChar* first = static_cast<const uChar*>(src);
    if (isArray) {
        UHandle h = reinterpret_cast<UHandle>(const_cast<void*>(src));
        count = ArrayCount(s, h);
        first = count ? *h + DOArrayHdr(s) : nullptr;
    }
    const int32 ecode = TDCode(elt);
    const int32 stride = DataSize(elt);
    if (IsSimple(ecode)) {
        const int32 size = SimpleSize(ecode, old);
        if (int64(count) * size >= kMaxImage) return kMgErrMemFull;
        if (ecode == kTDBoolean && old) {
            if (!isArray) {
                // True sets bit 15 of the big-endian word, giving the bytes 0x80 0x00;
                // SimpleFromImage tests that same bit.
                img = {uChar(first[0] ? 0x80 : 0), 0};
                return kMgErrNone;
            }
            // Packed 16 to a big-endian word, first element in bit 15.
            img.assign(size_t((count + 15) / 16) * 2, 0);
            // Element 0 sets 0x80 in byte 0 and element 8 sets 0x80 in byte 1. Element 17 falls in
            // the second word: bit 14, so 0x40 in byte 2.
            for (int32 i = 0; i < count; ++i) {
                const int32 bit = 15 - i % 16;
                if (first[int64(i) * stride]) img[size_t(i / 16) * 2 + (bit >= 8 ? 0 : 1)] |= uChar(1 << (bit % 8));
            }
            return kMgErrNone;
        }
        img.resize(size_t(count) * size_t(size));
        for (int32 i = 0; i < count; ++i) {
            // Elements lie stride bytes apart in memory but are packed without gaps in the image.
            // The I32 0x01020304, stored as 04 03 02 01, becomes 01 02 03 04.
            const uChar* p = first + int64(i) * stride;
            for (int32 b = 0; b < size; ++b)
                img[size_t(i) * size_t(size) + size_t(b)] = p[size - 1 - b];
        }
        return kMgErrNone;
    }
    // FillDest derives its flags in the same way; both sides must agree, or the reader would
    // expect a different layout from the one written.
    const int32 flags = old ? kFlatFlag4502003 : 0;
    int64 total = 0;
    for (int32 i = 0; i < count; ++i) {
        const uChar* p = first + int64(i) * stride;
        // Each element is measured on its own because flattened sizes can differ, for instance
        // with strings inside. The limit is tested before the image grows, and img.data() is taken
        // after resize, which may move the buffer.
        const int32 n = FlatSizeEx(elt, p, flags);
        if (n < 0 || total + n >= kMaxImage) return kMgErrMemFull;
        img.resize(size_t(total + n));
        FlattenDataEx(img.data() + total, elt, p, flags);
        total += n;
    }
    return kMgErrNone;
}

// The handle variable at var sized to size bytes (allocated when null).
MgErr SizeHandleVar(void* var, int32 size) {
    // An existing handle is resized in place and a new one is stored only in the variable, so
    // callers load the handle again afterwards.
    UHandle h = QxLoadHandle(var);
    if (!h) {
        h = DSNewHClr(size);
        if (!h) return kMgErrMemFull;
        QxStoreHandle(var, h);
        return kMgErrNone;
    }
    return DSSetHandleSize(h, size) ? kMgErrMemFull : kMgErrNone;
}

// Expects p in native byte order, so it runs after the swap. A value past the last item becomes
// the last one: with 3 items, 7 turns into 2. An enum without items keeps its value.
void ClampEnum(const TD* elt, uChar* p, int32 size) {
    if (!TDCodeIsEnum(TDCode(elt))) return;
    const uInt32 items = TDEltCount(elt);
    uInt32 v = 0;
    if (size == 1) v = p[0];
    if (size == 2) v = TDGetU16(p);
    if (size == 4) v = TDGetU32(p);
    if (items == 0 || v < items) return;
    v = items - 1;
    if (size == 1) p[0] = uChar(v);
    if (size == 2) {
        const uInt16 w = uInt16(v);
        std::memcpy(p, &w, 2);
    }
    if (size == 4) std::memcpy(p, &v, 4);
}

// One simple element from the image at in (avail bytes there) into p.
void SimpleFromImage(const TD* elt, const uChar* in, int64 avail, uChar* p, bool old) {
    const int32 code = TDCode(elt);
    if (code == kTDBoolean) {
        p[0] = old ? uChar(avail >= 1 && (in[0] & 0x80) != 0) : uChar(avail >= 1 ? in[0] : 0);
        return;
    }
    const int32 size = SimpleSize(code, old);
    uChar be[4] = {};
    // The image is left-aligned, so missing bytes are the low ones: a U32 made from the two bytes
    // 12 34 becomes 0x12340000. The test also keeps an empty image's pointer, which may be null,
    // away from memcpy.
    if (avail > 0) std::memcpy(be, in, size_t(avail < size ? avail : size));
    for (int32 b = 0; b < size; ++b)
        p[b] = be[size - 1 - b];
    ClampEnum(elt, p, size);
}

MgErr FillDest(const TD* d, void* dst, bool old, const Image& img) {
    const int32 code = TDCode(d);
    const int64 n = int64(img.size());
    if (IsStringLike(code)) {
        if (code == kTDSubString) return kMgErrArg;
        // A null handle already stands for the empty string, so none is allocated. An existing
        // handle is kept and gets the count 0.
        if (!QxLoadHandle(dst) && n == 0) return kMgErrNone;
        const MgErr err = SizeHandleVar(dst, int32(4 + n));
        if (err) return err;
        UHandle h = QxLoadHandle(dst);
        TDPutI32(*h, int32(n));
        if (n) std::memcpy(*h + 4, img.data(), size_t(n));
        return kMgErrNone;
    }
    const bool isArray = code == kTDArray;
    // The image carries no dimension sizes, so only a one-dimensional array can be filled from it.
    if (code == kTDSubArray || (isArray && TDArrayDims(d) != 1)) return kMgErrArg;
    const TD* elt = isArray ? TDSkipWrapper(TDArrayElt(d)) : d;
    const int32 ecode = TDCode(elt);
    uChar* out = static_cast<uChar*>(dst);
    if (IsSimple(ecode)) {
        if (!isArray) {
            SimpleFromImage(elt, img.data(), n, out, old);
            return kMgErrNone;
        }
        const int32 stride = DataSize(elt);
        // Only whole elements are made: 7 bytes cast to an array of I16 give 3 elements and the
        // last byte is dropped.
        const int32 size = SimpleSize(ecode, old);
        // Old Booleans: each bit of the 16-bit words is one element.
        const int64 m = ecode == kTDBoolean && old ? n * 8 : n / size;
        const int32 hdr = DOArrayHdr(d);
        if (hdr + m * stride >= kMaxImage) return kMgErrMemFull;
        const MgErr err = SizeHandleVar(dst, int32(hdr + m * stride));
        if (err) return err;
        UHandle h = QxLoadHandle(dst);
        TDPutI32(*h, int32(m));
        for (int64 i = 0; i < m; ++i) {
            uChar* p = *h + hdr + i * stride;
            if (ecode == kTDBoolean && old) {
                // Mirrors the packing in BuildImage. An odd last byte is still in range, because
                // the first eight elements of a word come from its first byte.
                const int64 bit = 15 - i % 16;
                p[0] = uChar((img[size_t(i / 16 * 2 + (bit >= 8 ? 0 : 1))] >> (bit % 8)) & 1);
            } else {
                SimpleFromImage(elt, img.data() + i * size, size, p, old);
            }
        }
        return kMgErrNone;
    }
    const int32 flags = old ? kFlatFlag4502003 : 0;
    // Measured without a value, this serves as the number of bytes one element needs: it decides
    // on padding for a scalar and on the element count for an array. A DBL needs 8, so a 4-byte
    // image gets four zero bytes appended.
    const int32 e = FlatSizeEx(elt, nullptr, flags);
    if (!isArray) {
        if (e > 0 && n < e) {
            // The bytes the image lacks read as zero.
            DeflateData(d, out, out + DataSize(d));
            std::memset(out, 0, size_t(DataSize(d)));
            Image padded(img);
            padded.resize(size_t(e), 0);
            return UnflattenFromBufferOrFree(padded.data(), 0, d, out, e, flags) > e ? kMgErrArg : kMgErrNone;
        }
        if (n == 0) return kMgErrNone;
        // A result above the length passed in signals failure. Using fewer bytes is accepted, and
        // the rest of the image is ignored.
        return UnflattenFromBufferOrFree(img.data(), 0, d, out, int32(n), flags) > n ? kMgErrArg : kMgErrNone;
    }
    const int64 m = e > 0 ? n / e : 0;
    const int32 stride = DataSize(elt);
    const int32 hdr = DOArrayHdr(d);
    if (hdr + m * stride >= kMaxImage) return kMgErrMemFull;
    DeflateData(d, out, out + DataSize(d));
    // Cleared before the allocation, so that a failure leaves an empty array in dst and not a
    // handle already released.
    QxStoreHandle(out, nullptr);
    UHandle h = DSNewHClr(int32(hdr + m * stride));
    if (!h) return kMgErrMemFull;
    QxStoreHandle(out, h);
    // The full count is stored up front; the handle was allocated cleared, so elements not yet
    // read are zero.
    TDPutI32(*h, int32(m));
    int64 pos = 0;
    for (int64 i = 0; i < m; ++i) {
        const int32 left = int32(n - pos);
        const int32 used = UnflattenFromBufferOrFree(img.data() + pos, 0, elt, *h + hdr + i * stride, left, flags);
        if (used > left) {
            // The count is cut back to the elements read in full, and dst keeps that shorter array
            // along with the error.
            TDPutI32(*h, int32(i));
            return kMgErrArg;
        }
        pos += used;
    }
    return kMgErrNone;
}

bool TypeAt(UHandle types, int32 offset, const TD** td) {
    // The first four bytes of the descriptor must lie inside the list. The sum is taken in 64 bits
    // so that an offset near the int32 maximum cannot wrap.
    if (!types || !*types || offset < 0 || int64(offset) + 4 > DSGetHandleSize(types)) return false;
    *td = TDSkipWrapper(TDAt(*types + offset));
    return true;
}

} // namespace

// The image is complete before dst is touched, so an error while reading the source leaves the
// destination unchanged. The vectors may throw, and TypeCast is noexcept, so bad_alloc has to
// become an error code here.
MgErr TypeCastCore(const TD* srcTD, const void* src, const TD* dstTD, void* dst, int32 oldBooleans) {
    try {
        Image img;
        MgErr err = BuildImage(TDSkipWrapper(srcTD), src, oldBooleans != 0, img);
        if (!err) err = FillDest(TDSkipWrapper(dstTD), dst, oldBooleans != 0, img);
        return err;
    } catch (const std::bad_alloc&) {
        return kMgErrMemFull;
    }
}

extern "C" MgErr TypeCast(UHandle srcTypes, int32 srcOffset, UHandle dstTypes, int32 dstOffset, const void* src,
                          void* dst, uInt32 options) noexcept {
    const TD* s = nullptr;
    const TD* d = nullptr;
    if (!dst || !TypeAt(srcTypes, srcOffset, &s) || !TypeAt(dstTypes, dstOffset, &d)) return kMgErrArg;
    // Without a source the destination is emptied: its handles are released first, then its bytes
    // are zeroed.
    if (!src) {
        uChar* out = static_cast<uChar*>(dst);
        DeflateData(d, out, out + DataSize(d));
        std::memset(out, 0, size_t(DataSize(d)));
        return kMgErrNone;
    }
    return TypeCastCore(s, src, d, dst, (options & kTypeCastOldBooleans) != 0);
}

const GenCodeEntry* TypeCastGenCodeList(int32* count) {
    // Static storage keeps the returned pointer valid after the call.
    static const GenCodeEntry kEntries[] = {{504, GenCodeProcOf(&TypeCast)}};
    *count = 1;
    return kEntries;
}
