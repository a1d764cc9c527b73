// The bit-compacted form of typed data (see qxsource/typeddata/bitflatten.h). Packing
// walks the descriptor and the value in memory and puts each part's bits
// into a BitVector; unpacking reads the bits back into the flattened standard
// form, which the flat reader then turns into a value, so the value is built
// and checked by the one reader every stored form goes through.
//
// Calls: the flattened form (sizes, numbers in stored form, the reader), the
// data operations (defaults, freeing), variants. No state, no locks: each
// call works on its own vector and handles.
//
// Invariants:
//  1. No read or write of a BitVector passes its bit count: bits beyond it
//     read as 0 and writes beyond it are dropped.
//  2. The packer never reads outside the value: string and array counts are
//     checked against their handles, raw images against DataSize.
//  3. Unpacking fails before the variant is touched.
#include "qxsource/typeddata/bitflatten.h"

#include <algorithm>
#include <cstring>
#include <new>
#include <vector>

#include "mgsource/debug/dbgtools.h"
#include "mgsource/memory/memory.h"
#include "mgsource/text/numtypes.h"
#include "qxsource/typeddata/dataops.h"
#include "qxsource/typeddata/dataopsint.h"
#include "qxsource/typeddata/flatten.h"
#include "qxsource/typeddata/tdvalidate.h"

namespace {

enum class BitOrder {
    kInteger, // a native integer of n bits, its most significant bit first
    kBytes,   // a byte string, from bit 0x80 of its first byte on
};

constexpr int64 kMaxPackedElts = int64(1) << 30;

class BitVector {
public:
    BitVector() = default;
    BitVector(const BitVector&) = delete;
    BitVector& operator=(const BitVector&) = delete;
    ~BitVector() { delete[] mWords; }

    // False (nothing changed) when a larger block cannot be had.
    bool SetBitCount(int32 n) {
        if (n < 0) return false;
        if (n <= mBitCount) {
            mBitCount = n;
            return true;
        }
        const int32 need = n / 32 + 1;
        if (need > mWordCapacity) {
            uInt32* w = new (std::nothrow) uInt32[size_t(need)]();
            if (!w) return false;
            if (mWords) std::memcpy(w, mWords, size_t(mWordCapacity) * 4);
            delete[] mWords;
            mWords = w;
            mWordCapacity = need;
        }
        mBitCount = n;
        return true;
    }
    int32 GetBit(int32 pos) const {
        if (pos < 0 || pos >= mBitCount || !mWords) return 0;
        return (mWords[pos / 32] >> (31 - pos % 32)) & 1;
    }
    void PutBits(int32 pos, int32 n, const void* src, BitOrder order) {
        if (pos < 0 || n <= 0 || int64(pos) + n > mBitCount || !mWords) return;
        const uChar* s = static_cast<const uChar*>(src);
        for (int32 i = 0; i < n; ++i) {
            const int32 from = order == BitOrder::kBytes ? i : n - 1 - i;
            const int32 bit =
                order == BitOrder::kBytes ? (s[from / 8] >> (7 - from % 8)) & 1 : (s[from / 8] >> (from % 8)) & 1;
            const int32 p = pos + i;
            const uInt32 mask = 0x80000000u >> (p % 32);
            if (bit)
                mWords[p / 32] |= mask;
            else
                mWords[p / 32] &= ~mask;
        }
    }
    // dst must hold ceil(n / 8) bytes.
    void GetBits(int32 pos, int32 n, void* dst, BitOrder order) const {
        uChar* d = static_cast<uChar*>(dst);
        for (int32 i = 0; i < n; ++i) {
            const int32 to = order == BitOrder::kBytes ? i : n - 1 - i;
            const uChar mask = order == BitOrder::kBytes ? uChar(0x80 >> (to % 8)) : uChar(1 << (to % 8));
            if (GetBit(int32(int64(pos) + i)))
                d[to / 8] |= mask;
            else
                d[to / 8] &= uChar(~mask);
        }
    }
    int32 GetBitCount() const { return mBitCount; }
    int32 GetWordCount() const { return int32((int64(mBitCount) + 31) / 32); }
    uInt32 Word(int32 i) const { return mWords && i < mWordCapacity ? mWords[i] : 0; }
    // Takes a copy of n words for reading count bits.
    bool Load(const uInt32* words, int32 n, int32 count) {
        if (!SetBitCount(n * 32)) return false;
        if (n > 0) std::memcpy(mWords, words, size_t(n) * 4);
        mBitCount = count < n * 32 ? count : n * 32;
        return true;
    }

private:
    uInt32* mWords = nullptr;
    int32 mBitCount = 0;
    int32 mWordCapacity = 0;
};

bool NotPackable(int32 code) {
    switch (code) {
    case handleCode:
    case kTDPath:
    case kTDVariant:
    case kTDMeasure:
    case kTDRefnum:
    case kTDExtData:
    case functionCode:
    case polyVICode:
        return true;
    default:
        return false;
    }
}

void Put(BitVector& v, int32& pos, int32 bits, const void* src, BitOrder order) {
    v.PutBits(pos, bits, src, order);
    pos = int32(int64(pos) + bits > 0x7FFFFFFF ? 0x7FFFFFFF : pos + bits);
}

void PackBytes(BitVector& v, int32& pos, const uChar* p, int32 n) {
    if (!p || n <= 0 || n > 0x0FFFFFFF) return;
    Put(v, pos, 8 * n, p, BitOrder::kBytes);
}

void BitwiseFlattenData(BitVector& v, const TD* td, const uChar* data, int32& pos);

void BitwiseFlattenArray(BitVector& v, const TD* td, const uChar* data, int32& pos) {
    if (TDCode(td) != kTDArray) {
        // Views of arrays are not packed.
        DWarn("Bad type in BitwiseFlattenArray");
        return;
    }
    UHandle h = QxLoadHandle(data);
    if (!h || !*h) return;
    const TD* elt = TDArrayElt(td);
    const int32 ndims = TDArrayDims(td);
    if (DSGetHandleSize(h) < 4 * int64(ndims)) {
        DWarn("Error in BitwiseFlattenArray");
        return;
    }
    int64 n = 1;
    for (int32 i = 0; i < ndims; ++i) {
        int32 d = TDGetI32(*h + 4 * i);
        if (d < 0) n = -1;
        if (i == ndims - 1 && TDCode(TDSkipWrapper(elt)) == boolU16Code && d >= 0) d = int32((int64(d) + 15) / 16);
        if (n >= 0) n *= d;
        if (n < 0 || n >= kMaxPackedElts) break;
    }
    if (n < 0 || n >= kMaxPackedElts) {
        DWarn("Error in BitwiseFlattenArray");
        return;
    }
    const int32 eltSize = DataSize(elt);
    if (eltSize > 0 && n > DORoom(td, h)) {
        DWarn("Error in BitwiseFlattenArray");
        return;
    }
    const uChar* first = *h + DOArrayHdr(td);
    for (int64 i = 0; i < n; ++i)
        BitwiseFlattenData(v, elt, first + i * eltSize, pos);
}

void BitwiseFlattenData(BitVector& v, const TD* td, const uChar* data, int32& pos) {
    td = TDSkipWrapper(td);
    const int32 code = TDCode(td);
    if (NotPackable(code)) {
        DWarn("Unsupported type in flatten to bit compacted vector.");
        return;
    }
    if (TDCodeIsNumeric(code) && NumBaseType(code)) {
        // Numbers go most significant bit first: their big-endian stored form.
        uInt8 stored[32];
        const int32 n = int32(FlattenDataEx(stored, td, data, 0) - stored);
        Put(v, pos, 8 * n, stored, BitOrder::kBytes);
        return;
    }
    switch (code) {
    case kTDBoolean: {
        const uChar b = data[0] & 1;
        Put(v, pos, 1, &b, BitOrder::kInteger);
        return;
    }
    case kTDString:
    case kTDStringKind:
    case kTDChannelTag: {
        UHandle h = QxLoadHandle(data);
        if (!h || !*h) return;
        const int32 n = TDGetI32(*h);
        if (n < 0 || int64(n) + 4 > DSGetHandleSize(h)) {
            DWarn("string count exceeds its handle");
            return;
        }
        PackBytes(v, pos, *h + 4, n);
        return;
    }
    case kTDSubString: {
        const uChar* text = reinterpret_cast<const uChar*>(QxLoadHandle(data));
        const int32 len = TDGetI32(data + 4), stride = TDGetI32(data + 8);
        if (stride != 1) DWarn("substring stride != 1?");
        PackBytes(v, pos, text, len);
        return;
    }
    case kTDArray:
    case kTDSubArray:
        BitwiseFlattenArray(v, td, data, pos);
        return;
    case kTDCluster: {
        int32 off = 0;
        const TD* e = TDClusterFirstElt(td);
        for (int32 i = 0, n = TDEltCount(td); i < n; ++i, e = TDNextElt(e)) {
            off = AlignDatum(e, off);
            BitwiseFlattenData(v, e, data + off, pos);
            off += DataSize(e);
        }
        return;
    }
    case kTDTagged: {
        const int16 tag = TDGetI16(data);
        if (tag < 0 || tag >= TDEltCount(td)) {
            // Only this part contributes nothing; the rest of the value is packed.
            DWarn("tag %d out of range in flatten to bit compacted vector", int(tag));
            return;
        }
        BitwiseFlattenData(v, TDNthElt(td, tag), data, pos);
        return;
    }
    case boolU16Code:
        DWarn("can't flatten old-style boolean");
        [[fallthrough]];
    default: {
        // The raw memory image, never more of it than the value holds.
        int64 bits = TDDataBits(td);
        const int64 room = 8 * int64(DataSize(td));
        if (bits > room) bits = room;
        if (bits > 0) Put(v, pos, int32(bits), data, BitOrder::kBytes);
        return;
    }
    }
}

// ---- Unpacking -------------------------------------------------------------------------------

void Take(const BitVector& v, int32& pos, int32 bytes, std::vector<uChar>& out) {
    uChar buf[16] = {};
    v.GetBits(pos, 8 * bytes, buf, BitOrder::kBytes);
    pos = int32(int64(pos) + 8 * bytes > 0x7FFFFFFF ? 0x7FFFFFFF : pos + 8 * bytes);
    out.insert(out.end(), buf, buf + bytes);
}

void PutBE32(std::vector<uChar>& out, int32 x) {
    const uInt32 u = uInt32(x);
    const uChar b[4] = {uChar(u >> 24), uChar(u >> 16), uChar(u >> 8), uChar(u)};
    out.insert(out.end(), b, b + 4);
}

MgErr BitwiseUnflattenData(const TD* td, const BitVector& v, std::vector<uChar>& out, int32& pos);

// The elements of an array type unpacking can read: every dimension fixed
// (or 0), and fewer of them than a packed vector can hold.
MgErr FixedArrayElts(const TD* td, int64* n) {
    const int32 ndims = TDArrayDims(td);
    for (int32 i = 0; i < ndims; ++i) {
        const int32 d = TDArrayDim(td, i);
        if (d != 0 && !TDLimitIsFixed(d)) {
            DWarn("Don't unflatten a non fixed size array");
            return kMgErrArg;
        }
    }
    *n = 1;
    for (int32 i = 0; i < ndims; ++i) {
        *n *= TDArrayDim(td, i) & 0x7FFFFFFF;
        if (*n >= kMaxPackedElts) {
            DWarn("Error in BitwiseUnflattenArray");
            return kMgErrArg;
        }
    }
    return kMgErrNone;
}

MgErr BitwiseUnflattenArray(const TD* td, const BitVector& v, std::vector<uChar>& out, int32& pos) {
    if (TDCode(td) != kTDArray) {
        DWarn("Why are we flattening a subarray");
        return kMgErrArg;
    }
    int64 n = 0;
    if (MgErr err = FixedArrayElts(td, &n)) return err;
    for (int32 i = 0, ndims = TDArrayDims(td); i < ndims; ++i)
        PutBE32(out, TDArrayDim(td, i) & 0x7FFFFFFF);
    const TD* elt = TDArrayElt(td);
    for (int64 i = 0; i < n; ++i) {
        const MgErr err = BitwiseUnflattenData(elt, v, out, pos);
        if (err) return err;
    }
    return kMgErrNone;
}

MgErr BitwiseUnflattenData(const TD* td, const BitVector& v, std::vector<uChar>& out, int32& pos) {
    td = TDSkipWrapper(td);
    const int32 code = TDCode(td);
    switch (code) {
    case kTDI8:
    case kTDU8:
    case kTDEnumU8:
        Take(v, pos, 1, out);
        return kMgErrNone;
    case kTDI16:
    case kTDU16:
    case kTDEnumU16:
        Take(v, pos, 2, out);
        return kMgErrNone;
    case kTDI32:
    case kTDU32:
    case kTDSGL:
    case kTDEnumU32:
    case kTDUnitSGL:
        Take(v, pos, 4, out);
        return kMgErrNone;
    case kTDI64:
    case kTDU64:
    case kTDDBL:
    case kTDUnitSGL + 1:
        Take(v, pos, 8, out);
        return kMgErrNone;
    case kTDCSG:
    case kTDUnitSGL + 3:
        Take(v, pos, 4, out);
        Take(v, pos, 4, out);
        return kMgErrNone;
    case kTDCDB:
    case kTDUnitSGL + 4:
        Take(v, pos, 8, out);
        Take(v, pos, 8, out);
        return kMgErrNone;
    case kTDBoolean:
        out.push_back(uChar(v.GetBit(pos)));
        pos = pos < 0x7FFFFFFF ? pos + 1 : pos;
        return kMgErrNone;
    case kTDCluster: {
        const TD* e = TDClusterFirstElt(td);
        for (int32 i = 0, n = TDEltCount(td); i < n; ++i, e = TDNextElt(e)) {
            const MgErr err = BitwiseUnflattenData(e, v, out, pos);
            if (err) return err;
        }
        return kMgErrNone;
    }
    case kTDArray:
    case kTDSubArray:
        return BitwiseUnflattenArray(td, v, out, pos);
    default:
        DWarn("Invalid Type for BitwiseUnflatten");
        return kMgErrArg;
    }
}

// The bytes a value of td takes in the flattened standard form that
// unpacking writes, after the checks BitwiseUnflattenData makes on the way:
// a type that cannot be unpacked is refused (1), and the size of one that
// can is known, before anything is allocated for either. Sizes are
// saturated well below overflow.
MgErr UnpackedSize(const TD* td, int64* bytes) {
    constexpr int64 kMost = int64(1) << 40;
    td = TDSkipWrapper(td);
    switch (TDCode(td)) {
    case kTDI8:
    case kTDU8:
    case kTDEnumU8:
    case kTDBoolean:
        *bytes = 1;
        return kMgErrNone;
    case kTDI16:
    case kTDU16:
    case kTDEnumU16:
        *bytes = 2;
        return kMgErrNone;
    case kTDI32:
    case kTDU32:
    case kTDSGL:
    case kTDEnumU32:
    case kTDUnitSGL:
        *bytes = 4;
        return kMgErrNone;
    case kTDI64:
    case kTDU64:
    case kTDDBL:
    case kTDUnitSGL + 1:
    case kTDCSG:
    case kTDUnitSGL + 3:
        *bytes = 8;
        return kMgErrNone;
    case kTDCDB:
    case kTDUnitSGL + 4:
        *bytes = 16;
        return kMgErrNone;
    case kTDCluster: {
        int64 sum = 0;
        const TD* e = TDClusterFirstElt(td);
        for (int32 i = 0, n = TDEltCount(td); i < n; ++i, e = TDNextElt(e)) {
            int64 one = 0;
            if (MgErr err = UnpackedSize(e, &one)) return err;
            sum = std::min(sum + one, kMost);
        }
        *bytes = sum;
        return kMgErrNone;
    }
    case kTDArray: {
        const int32 ndims = TDArrayDims(td);
        int64 n = 0;
        if (MgErr err = FixedArrayElts(td, &n)) return err;
        // The element is walked only when there is one.
        int64 elt = 0;
        if (n > 0) {
            if (MgErr err = UnpackedSize(TDArrayElt(td), &elt)) return err;
        }
        *bytes = std::min(4 * int64(ndims) + n * elt, kMost);
        return kMgErrNone;
    }
    case kTDSubArray:
        DWarn("Why are we flattening a subarray");
        return kMgErrArg;
    default:
        DWarn("Invalid Type for BitwiseUnflatten");
        return kMgErrArg;
    }
}

// Whether a type needs the bit-compacted form: all but the 16- and 32-bit
// integers and enums and the Boolean.
bool TypeRequiresBitwise(const TD* td) {
    switch (TDCode(TDSkipWrapper(td))) {
    case kTDI16:
    case kTDI32:
    case kTDU16:
    case kTDU32:
    case kTDEnumU16:
    case kTDEnumU32:
    case kTDBoolean:
        return false;
    default:
        return true;
    }
}

int32 WordsFor(const TD* td) {
    const int64 bits = TDDataBits(td);
    return bits <= 0 ? 0 : int32((bits + 31) / 32);
}

// The words of a vector handle after checking its count against the handle.
bool WordsOf(UHandle h, const uInt32** words, int32* count) {
    if (!h || !*h) return false;
    const int32 size = DSGetHandleSize(h);
    const int32 n = size >= 4 ? TDGetI32(*h) : -1;
    if (n < 0 || n > (size - 4) / 4) return false;
    *words = reinterpret_cast<const uInt32*>(*h + 4);
    *count = n;
    return true;
}

struct TDHolder {
    TD* td = nullptr;
    ~TDHolder() {
        if (td) DSDisposePtr(reinterpret_cast<UPtr>(td));
    }
};

} // namespace

MgErr QxTDFromWordArray(UHandle tdWords, TD** out) {
    *out = nullptr;
    if (!tdWords || !*tdWords) return kMgErrArg;
    const int32 handleSize = DSGetHandleSize(tdWords);
    if (handleSize < 4) return kMgErrArg;
    const int32 count = TDGetI32(*tdWords);
    if (count < 2 || count > (handleSize - 4) / 2) return kMgErrArg;
    const int32 bytes = 2 * count;
    if (TDGetU16(*tdWords + 4) != uInt16(bytes)) return kMgErrArg;
    // The word-array form is the standard form read as native words: check
    // that standard form before anything walks it.
    std::vector<uChar> standard(size_t(bytes), 0);
    for (int32 i = 0; i < bytes; i += 2) {
        const uInt16 w = TDGetU16(*tdWords + 4 + i);
        standard[size_t(i)] = uChar(w >> 8);
        standard[size_t(i) + 1] = uChar(w);
    }
    TDValidateOpts opts;
    opts.flags = kTDValStandardOrder;
    if (TDValidate(standard.data(), bytes, opts)) return kMgErrArg;
    TD* td = TDAt(DSNewPClr(bytes));
    if (!td) return kMgErrMemFull;
    std::memcpy(td, *tdWords + 4, size_t(bytes));
    BastardizeMutateTD(td, 0);
    *out = td;
    return kMgErrNone;
}

extern "C" {

MgErr BitwiseFlatten(int32 reserved, QxVariant** value, UHandle* words) noexcept {
    if (reserved || !value || !words) return kMgErrArg;
    BitVector v;
    int32 pos = 0;
    const QxVariant* var = *value;
    const TD* td = var ? var->type : nullptr;
    const uChar* data = var ? var->GetData() : nullptr;
    if (td && (data || DataSize(td) == 0)) {
        // No packed value is longer than its flattened standard form.
        const int64 bits = 8 * int64(FlatSize(td, data));
        if (bits > 0x7FFFFFDF || !v.SetBitCount(int32(bits))) return kMgErrMemFull;
        static const uChar kNoData[16] = {};
        BitwiseFlattenData(v, td, data ? data : kNoData, pos);
        if (pos < v.GetBitCount()) v.SetBitCount(pos);
    }
    const int32 n = v.GetWordCount();
    if (*words) {
        if (DSSetHandleSize(*words, 4 + 4 * n)) return kMgErrMemFull;
    } else {
        *words = DSNewHandle(4 + 4 * n);
        if (!*words) return kMgErrMemFull;
    }
    TDPutI32(**words, n);
    for (int32 i = 0; i < n; ++i) {
        uInt32 w = v.Word(i);
        // A value that fits one word sits at its low end.
        if (n == 1) w >>= 32 - v.GetBitCount();
        std::memcpy(**words + 4 + 4 * i, &w, 4);
    }
    return kMgErrNone;
}

MgErr BitwiseUnflatten(int32 reserved, UHandle words, UHandle tdWords, QxVariant** value) noexcept {
    if (reserved || !tdWords || !value || !words) return kMgErrArg;
    const uInt32* src = nullptr;
    int32 nWords = 0;
    if (!WordsOf(words, &src, &nWords)) return kMgErrArg;
    TDHolder holder;
    MgErr err = QxTDFromWordArray(tdWords, &holder.td);
    if (err) return err;
    const TD* td = holder.td;
    // The type is checked before anything is made for it, and what its
    // value takes beyond the words given is bounded as the flattened
    // reader bounds it: a type word array alone never chooses the work.
    int64 image = 0;
    err = UnpackedSize(td, &image);
    if (err) return err;
    const int32 size = DataSize(td);
    const int64 beyond = std::max(image, int64(size)) - 4 * int64(nWords);
    if (beyond > FlatReadReserveAllowance()) {
        DWarn("bit-compacted data: its type asks for more than %ld bytes beyond the words given",
              long(FlatReadReserveAllowance()));
        return kMgErrMemFull;
    }
    UPtr block = DSNewPClr(size > 0 ? size : 1);
    if (!block) return kMgErrMemFull;
    err = InflateDefData(td, block);
    try {
        // The type is checked even for an empty vector, which keeps the
        // default value.
        BitVector v;
        std::vector<uInt32> copy(src, src + nWords);
        const int32 bits = TDDataBits(td);
        if (!copy.empty() && bits > 0 && bits < 32) copy[0] <<= 32 - bits;
        if (!err && !v.Load(copy.data(), nWords, bits > 0 ? bits : 0)) err = kMgErrMemFull;
        std::vector<uChar> image;
        int32 pos = 0;
        if (!err) err = BitwiseUnflattenData(td, v, image, pos);
        if (!err && nWords > 0) {
            const int32 n = int32(image.size());
            if (UnflattenFromBuffer(image.data(), 0, td, block, n, 0) > n) err = kMgErrArg;
        }
    } catch (const std::bad_alloc&) {
        err = kMgErrMemFull;
    }
    if (!err && !*value) {
        *value = NewQxVariant();
        if (!*value) err = kMgErrMemFull;
    }
    if (!err) err = (*value)->SetContents(block, td, true);
    DeflateData(td, block, block + (size > 0 ? size : 0));
    DSDisposePtr(block);
    return err;
}

MgErr TypeRequiresBitwiseFlatten(int32 reserved, UHandle tdWords, int32* needsIt, int32* nWords) noexcept {
    if (reserved || !tdWords || !needsIt) return kMgErrArg;
    TDHolder holder;
    const MgErr err = QxTDFromWordArray(tdWords, &holder.td);
    if (err) return err;
    *needsIt = TypeRequiresBitwise(holder.td) ? 1 : 0;
    if (nWords) *nWords = WordsFor(holder.td);
    return kMgErrNone;
}

} // extern "C"
