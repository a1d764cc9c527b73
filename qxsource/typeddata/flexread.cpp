// The flex reader: a flex packet from outside read into a type descriptor
// and a value (see qxsource/typeddata/flex.h).
//
// Reading goes in three steps over a packet that FlexCheckPacket has found
// sound: the description is turned into a native descriptor (Describe; the
// "_KQ_MDT" records give measurement-data flavours to the clusters they
// precede), the data is read into a zero-filled block of that descriptor's
// size (Read, walking the flex entries and the descriptor side by side), and
// the top-level attribute records become attributes of the receiving variant.
// Nested values (0x902) and attribute values are packets of their own, read
// the same way one level deeper.
//
// Calls the flex entry walkers (flextd.h), the descriptor helpers, the data
// operations (freeing a partial value), the memory manager, the path
// manager's handle allocator and the variant object. No state, no locks.
//
// Invariants:
//  1. Every count and length read from the packet is compared with the bytes
//     left before it is used or anything is allocated for it; a cursor never
//     passes the packet's end.
//  2. Recursion (element descriptions, nested values, attribute records)
//     stops at kFlexMaxDepth, and values nest at most kFlexMaxValueNesting
//     deep: the variant operations copy and release nested variants at a
//     cost that doubles with every level.
//  3. On failure every handle, variant and block made so far is released;
//     the caller receives nothing.
#include <cstring>
#include <new>
#include <vector>

#include "mgsource/debug/dbgtools.h"
#include "mgsource/files/Endianizer.h"
#include "mgsource/files/pathmgr.h"
#include "mgsource/memory/memory.h"
#include "qxsource/typeddata/arrays.h"
#include "qxsource/typeddata/builtintd.h"
#include "qxsource/typeddata/dataops.h"
#include "qxsource/typeddata/dataopsint.h"
#include "qxsource/typeddata/flex.h"
#include "qxsource/typeddata/measuredata.h"
#include "qxsource/typeddata/qxvariant.h"
#include "qxsource/typeddata/qxvariantint.h"
#include "qxsource/typeddata/tdcompare.h"

namespace {

constexpr MgErr kBadPacket = kMgErrGeneric;

// A native descriptor under construction.
class TDBuild {
public:
    int32 Size() const { return int32(mBytes.size()); }
    const TD* At(int32 at) const { return TDAt(mBytes.data() + at); }
    const uChar* Bytes() const { return mBytes.data(); }
    bool TooBig() const { return mTooBig; }

    void Append(const TD* td) {
        const uChar* b = TDBytes(td);
        mBytes.insert(mBytes.end(), b, b + TDSize(td));
    }
    void Scalar(uChar code) { mBytes.insert(mBytes.end(), {4, 0, code, 0}); }
    int32 Begin(uChar code) {
        const int32 at = Size();
        mBytes.insert(mBytes.end(), {0, 0, code, 0});
        return at;
    }
    void U16(uInt16 v) { mBytes.insert(mBytes.end(), {uChar(v), uChar(v >> 8)}); }
    void I32(int32 v) {
        uChar b[4];
        TDPutI32(b, v);
        mBytes.insert(mBytes.end(), b, b + 4);
    }
    void End(int32 at) {
        const int32 size = Size() - at;
        if (size > 0xFFFC) mTooBig = true;
        TDPutU16(&mBytes[size_t(at)], uInt16(size));
    }
    // Puts a measurement-data header of flavor before the descriptor at at.
    void WrapMeasure(int32 at, int16 flavor) {
        const int32 size = Size() - at + 6;
        if (size > 0xFFFC) mTooBig = true;
        uChar h[6] = {uChar(size), uChar(size >> 8), kTDMeasure, 0, uChar(flavor), uChar(uInt16(flavor) >> 8)};
        mBytes.insert(mBytes.begin() + at, h, h + 6);
    }

private:
    std::vector<uChar> mBytes;
    bool mTooBig = false;
};

// The data cursor over one packet.
struct Cursor {
    const uChar* base; // the packet, for the parity of offsets
    const uChar* p;
    const uChar* end;

    int64 Left() const { return end - p; }
    const uChar* Take(int64 n) {
        if (n < 0 || n > Left()) return nullptr;
        const uChar* at = p;
        p += n;
        return at;
    }
    // Padding to an even offset of the packet; the pad byte must be there.
    bool PadEven() { return ((p - base) & 1) == 0 || Take(1); }
};

// The first type entry of the description at desc (after its flagged
// entries), inside [desc, end).
const uChar* TypeEntryOf(const uChar* desc, const uChar* end) {
    const uChar* p = desc;
    while (p && end - p >= 2 && FlexCodeIsFlagged(FlexGetU16(p)))
        p = FlexTDNextEntry(p, end, nullptr);
    return p && end - p >= 2 ? p : nullptr;
}

// The name inside the attribute record at rec (already found sound).
bool RecordName(const uChar* rec, const uChar** name, int32* n) {
    const uChar* end = rec + 2 + FlexGetI32(rec + 2);
    const uChar* at = FlexTDFindPayload(rec + 6, end, kFlexNameId);
    if (!at) return false;
    const int32 len = FlexGetI32(at);
    if (len < 10 || FlexGetU16(at + 4) != kFlexString) return false;
    const int32 count = FlexGetI32(at + 6);
    if (count < 0 || count > len - 10) return false;
    *name = at + 10;
    *n = count;
    return true;
}

bool IsMeasureRecordName(const uChar* name, int32 n) {
    return n == 7 && std::memcmp(name, "_KQ_MDT", 7) == 0;
}

// Holds a descriptor and its value until they are handed out.
struct ValueHolder {
    TD* td = nullptr;
    UPtr data = nullptr;
    ~ValueHolder() { Release(); }
    void Release() {
        if (data) {
            if (td) DeflateValue(td, data);
            DSDisposePtr(data);
        }
        if (td) DSDisposePtr(reinterpret_cast<UPtr>(td));
        td = nullptr;
        data = nullptr;
    }
};

class FlexReader {
public:
    explicit FlexReader(int32 flags) : mFlags(flags) {}

    // One packet (avail bytes at packet) into a new descriptor and value;
    // its top-level attribute records to attrs when given.
    MgErr Packet(const uChar* packet, int32 avail, int32 depth, bool nested, QxVariant* attrs, ValueHolder& out);

private:
    MgErr Describe(const uChar* desc, const uChar* end, int32 depth, TDBuild& out, std::vector<const uChar*>* records,
                   const uChar** typeEntry);
    MgErr TypeEntry(const uChar* e, int32 depth, int16 flavor, TDBuild& out);
    void ApplyFlavor(TDBuild& out, int32 at, int16 flavor);
    bool MeasureFlavor(const uChar* rec, int32 depth, int16* flavor);
    MgErr Read(const uChar* e, const TD* td, uChar* dst, Cursor& in, bool pad, int32 depth);
    MgErr ReadArray(const uChar* e, const TD* td, uChar* dst, Cursor& in, int32 depth);
    MgErr ReadVariant(uChar* dst, Cursor& in, int32 depth);
    MgErr Attach(QxVariant* v, const uChar* rec, int32 depth);

    // A nested value (a variant's packet, an attribute's value) one level
    // further in, refused beyond kFlexMaxValueNesting.
    MgErr NestedPacket(const uChar* packet, int32 avail, int32 depth, bool variant, QxVariant* attrs,
                       ValueHolder& out) {
        if (mValues >= kFlexMaxValueNesting) return kBadPacket;
        ++mValues;
        const MgErr err = Packet(packet, avail, depth + 1, variant, attrs, out);
        --mValues;
        return err;
    }

    int32 mFlags;
    int32 mValues = 0; // nested values around the one being read
};

MgErr FlexReader::Describe(const uChar* desc, const uChar* end, int32 depth, TDBuild& out,
                           std::vector<const uChar*>* records, const uChar** typeEntry) {
    if (depth > kFlexMaxDepth) return kBadPacket;
    int16 flavor = 0;
    const uChar* p = desc;
    for (;;) {
        const int32 size = FlexTDEntrySize(p, end);
        if (size == 0) return kBadPacket;
        const uInt16 code = FlexGetU16(p);
        if (!FlexCodeIsFlagged(code)) break;
        if (code == FlexTDMakeCode(kFlexHeaderFlag, kFlexAttrId)) {
            const uChar* name;
            int32 n;
            if (!RecordName(p, &name, &n)) return kBadPacket;
            int16 f = 0;
            if (IsMeasureRecordName(name, n) && !(mFlags & kFlexReadNoMeasureData) && MeasureFlavor(p, depth, &f))
                flavor = f;
            else if (records)
                records->push_back(p);
        }
        p += size;
    }
    *typeEntry = p;
    return TypeEntry(p, depth, flavor, out);
}

// Whether the "_KQ_MDT" record at rec holds a cluster of a string and an
// I16; the I16 is the flavour.
bool FlexReader::MeasureFlavor(const uChar* rec, int32 depth, int16* flavor) {
    FlexReader plain(mFlags | kFlexReadNoMeasureData);
    plain.mValues = mValues;
    ValueHolder v;
    if (plain.NestedPacket(rec + 2, FlexGetI32(rec + 2), depth, false, nullptr, v)) return false;
    const TD* td = v.td;
    if (TDCode(td) != kTDCluster || TDEltCount(td) != 2) return false;
    const TD* s = TDClusterFirstElt(td);
    const TD* i = TDNextElt(s);
    if (TDCode(s) != kTDString || TDCode(i) != kTDI16) return false;
    *flavor = TDGetI16(v.data + AlignDatum(i, DataSize(s)));
    return true;
}

void FlexReader::ApplyFlavor(TDBuild& out, int32 at, int16 flavor) {
    const MeasureDataType* md = flavor >= 1 && flavor <= kMDTCXTWaveform ? MDTForFlavor(flavor) : nullptr;
    if (!md) {
        DWarnInternal("Invalid flavor %x", unsigned(uInt16(flavor)));
        return;
    }
    if (CompareTD(out.At(at), TDEffective(md->valueTD)) != 0) {
        DWarn("Not able to verify Tessline Measure Data Type - treating as cluster.");
        return;
    }
    out.WrapMeasure(at, flavor);
}

MgErr FlexReader::TypeEntry(const uChar* e, int32 depth, int16 flavor, TDBuild& out) {
    const uInt16 code = FlexGetU16(e);
    switch (code) {
    case kFlexI8:
        out.Scalar(kTDI8);
        return kMgErrNone;
    case kFlexU8:
        out.Scalar(kTDU8);
        return kMgErrNone;
    case kFlexBoolean:
        out.Scalar(kTDBoolean);
        return kMgErrNone;
    case kFlexI16:
        out.Scalar(kTDI16);
        return kMgErrNone;
    case kFlexU16:
        out.Scalar(kTDU16);
        return kMgErrNone;
    case kFlexBool16:
        out.Scalar(boolU16Code);
        return kMgErrNone;
    case kFlexI32:
    case kFlexI32Kind3:
    case kFlexI32Kind3 + 1:
    case kFlexEmpty:
    case kFlexI32Kind6:
        out.Scalar(kTDI32);
        return kMgErrNone;
    case kFlexU32:
        out.Scalar(kTDU32);
        return kMgErrNone;
    case kFlexSGL:
        out.Scalar(kTDSGL);
        return kMgErrNone;
    case kFlexDBL:
        out.Scalar(kTDDBL);
        return kMgErrNone;
    case kFlexCSG:
        out.Scalar(kTDCSG);
        return kMgErrNone;
    case kFlexEXT:
        out.Scalar(kTDEXT);
        return kMgErrNone;
    case kFlexCDB:
        out.Scalar(kTDCDB);
        return kMgErrNone;
    case kFlexCXT:
        out.Scalar(kTDCXT);
        return kMgErrNone;
    case kFlex16Bytes:
    case kFlexString:
    case kFlexByteString:
    case kFlexWString:
        out.Append(BuiltinTD(kBTDString));
        return kMgErrNone;
    case kFlexStringKind:
        out.Append(BuiltinTD(kBTDStringKind));
        return kMgErrNone;
    case kFlexPath:
        out.Append(BuiltinTD(kBTDPath));
        return kMgErrNone;
    case kFlexTimestamp:
        out.Append(BuiltinTD(kBTDTimestamp));
        return kMgErrNone;
    case kFlexVariant:
        out.Append(BuiltinTD(kBTDVariant));
        return kMgErrNone;
    case kFlex16Bytes3:
    case kFlexNestedType:
        return kBadPacket;
    case kFlexArray: {
        const int32 ndims = FlexGetU16(e + 2);
        if (ndims > kFlexMaxDims) {
            DWarn("QxVariantUnflattenHelper: nDims too large.");
            return kBadPacket;
        }
        if (ndims == 0) return kBadPacket;
        const int32 at = out.Begin(kTDArray);
        out.U16(uInt16(ndims));
        for (int32 i = 0; i < ndims; ++i)
            out.I32(kTDVariable);
        const uChar* type;
        if (MgErr err = Describe(e + 8, e + 4 + FlexGetI32(e + 4), depth + 1, out, nullptr, &type)) return err;
        out.End(at);
        return kMgErrNone;
    }
    case kFlexCluster: {
        const int32 n = FlexGetU16(e + 2);
        const int32 at = out.Begin(kTDCluster);
        out.U16(uInt16(n));
        const uChar* q = e + 4;
        for (int32 i = 0; i < n; ++i) {
            const int32 len = FlexGetI32(q);
            const uChar* type;
            if (MgErr err = Describe(q + 4, q + len, depth + 1, out, nullptr, &type)) return err;
            q += len;
        }
        out.End(at);
        if (flavor && !out.TooBig()) ApplyFlavor(out, at, flavor);
        return kMgErrNone;
    }
    default:
        break;
    }
    const int32 cls = code >> 8;
    if ((cls >= 2 && cls <= 4) && !FlexCodeIsFlagged(code)) {
        // Another number of 2, 4 or 8 bytes: a DBL holding the bytes as read.
        out.Scalar(kTDDBL);
        return kMgErrNone;
    }
    if (cls == 0 || cls == 7 || cls >= 0x0B) {
        DWarn("Can't handle other special types.");
        return kBadPacket;
    }
    DWarn("Can't handle type %x", unsigned(code));
    return kBadPacket;
}

// Bytes of the data of a scalar flex code (its size class).
int32 ScalarBytes(uInt16 code) {
    static const int32 kClassBytes[7] = {0, 1, 2, 4, 8, 16, 32};
    const int32 cls = code >> 8;
    return cls >= 1 && cls <= 6 ? kClassBytes[cls] : 0;
}

MgErr NewStringFrom(uChar* dst, const uChar* bytes, int32 n, int32 step) {
    if (n == 0) return kMgErrNone;
    UHandle h = DSNewHandle(4 + n);
    if (!h) return kMgErrMemFull;
    TDPutI32(*h, n);
    for (int32 i = 0; i < n; ++i)
        (*h)[4 + i] = bytes[int64(i) * step];
    QxStoreHandle(dst, h);
    return kMgErrNone;
}

MgErr ReadPath(uChar* dst, Cursor& in) {
    const uChar* head = in.Take(4);
    if (!head) return kBadPacket;
    const int32 type = int16(FlexGetU16(head)), count = int16(FlexGetU16(head + 2));
    if (!FPathTypeIsValid(type) || count < 0) return kBadPacket;
    int64 len = 4;
    for (int32 i = 0; i < count; ++i) {
        const uChar* n = in.Take(1);
        if (!n || !in.Take(*n)) return kBadPacket;
        len += 1 + *n;
    }
    if (!in.PadEven()) return kBadPacket;
    Path p = PathNewHandle(int32(len));
    if (!p) return kMgErrMemFull;
    std::memcpy(*p, head, size_t(len));
    QxStoreHandle(dst, reinterpret_cast<UHandle>(p));
    return kMgErrNone;
}

MgErr FlexReader::Read(const uChar* e, const TD* td, uChar* dst, Cursor& in, bool pad, int32 depth) {
    if (depth > kFlexMaxDepth) return kBadPacket;
    const uInt16 code = FlexGetU16(e);
    if (TDCode(td) == kTDMeasure && code != kFlexTimestamp) td = TDEffective(td);
    switch (code) {
    case kFlexI8:
    case kFlexU8:
    case kFlexBoolean: {
        const uChar* b = in.Take(1);
        if (!b || (pad && !in.Take(1))) return kBadPacket;
        dst[0] = code == kFlexBoolean ? (*b ? 1 : 0) : *b;
        return kMgErrNone;
    }
    case kFlexEXT:
    case kFlexCXT: {
        const int32 n = code == kFlexEXT ? 1 : 2;
        const uChar* b = in.Take(16 * n);
        if (!b) return kBadPacket;
        for (int32 i = 0; i < n; ++i)
            ExtFromStandardForm(b + 16 * i, dst + 10 * i);
        return kMgErrNone;
    }
    case kFlex16Bytes: {
        const uChar* b = in.Take(16);
        return b ? NewStringFrom(dst, b, 16, 1) : kBadPacket;
    }
    case kFlexTimestamp: {
        const uChar* b = in.Take(16);
        if (!b) return kBadPacket;
        std::memcpy(dst, b, 16);
        return kMgErrNone;
    }
    case kFlexString:
    case kFlexByteString:
    case kFlexStringKind:
    case kFlexWString: {
        const uChar* c = in.Take(4);
        const int32 n = c ? FlexGetI32(c) : -1;
        const int32 unit = code == kFlexWString ? 2 : 1;
        if (n < 0 || int64(n) * unit > in.Left()) return kBadPacket;
        const uChar* b = in.Take(int64(n) * unit);
        if (!in.PadEven()) return kBadPacket;
        // Units of 16 bits keep their low byte (the first, in this order).
        return NewStringFrom(dst, b, n, unit);
    }
    case kFlexPath:
        return ReadPath(dst, in);
    case kFlexArray:
        return ReadArray(e, td, dst, in, depth);
    case kFlexCluster: {
        const uChar* q = e + 4;
        const TD* elt = TDClusterFirstElt(td);
        int32 off = 0;
        for (int32 i = 0, n = FlexGetU16(e + 2); i < n; ++i, elt = TDNextElt(elt)) {
            const int32 len = FlexGetI32(q);
            const uChar* type = TypeEntryOf(q + 4, q + len);
            if (!type) return kBadPacket;
            off = AlignDatum(elt, off);
            if (MgErr err = Read(type, elt, dst + off, in, (mFlags & kFlexReadPadded) != 0, depth + 1)) return err;
            off += DataSize(elt);
            q += len;
        }
        return kMgErrNone;
    }
    case kFlexVariant:
        return ReadVariant(dst, in, depth);
    default: {
        // Numbers of 2 to 16 bytes, as they are (a DBL made from another
        // code receives the bytes as read).
        const int32 n = ScalarBytes(code);
        const uChar* b = n > 1 ? in.Take(n) : nullptr;
        if (!b || n > DataSize(td)) return kBadPacket;
        std::memcpy(dst, b, size_t(n));
        return kMgErrNone;
    }
    }
}

// Element codes whose bytes are the elements in memory.
bool SameBytesInMemory(uInt16 code) {
    switch (code) {
    case kFlexI8:
    case kFlexU8:
    case kFlexI16:
    case kFlexU16:
    case kFlexBool16:
    case kFlexI32:
    case kFlexU32:
    case kFlexSGL:
    case kFlexDBL:
    case kFlexCSG:
    case kFlexCDB:
        return true;
    default:
        return false;
    }
}

MgErr FlexReader::ReadArray(const uChar* e, const TD* td, uChar* dst, Cursor& in, int32 depth) {
    const int32 ndims = TDArrayDims(td);
    const TD* elt = TDArrayElt(td);
    const uChar* type = TypeEntryOf(e + 8, e + 4 + FlexGetI32(e + 4));
    const uChar* dimBytes = in.Take(4 * int64(ndims));
    if (!type || !dimBytes) return kBadPacket;
    // The dimensions must make an element count the array operations accept,
    // and every element takes at least one byte of the packet.
    int32 dims[kFlexMaxDims];
    for (int32 i = 0; i < ndims; ++i)
        dims[i] = FlexGetI32(dimBytes + 4 * i);
    const int64 n = ComputeNumElts(ndims, dims);
    if (n < 0 || n > in.Left()) return kBadPacket;
    const int32 hdr = DOArrayHdr(td);
    const int32 esz = DataSize(elt);
    const int64 total = hdr + n * esz;
    if (total > kArrayByteLimit) return kMgErrMemFull;
    UHandle h = DSNewHClr(int32(total));
    if (!h) return kMgErrMemFull;
    for (int32 i = 0; i < ndims; ++i)
        TDPutI32(*h + 4 * i, dims[i]);
    QxStoreHandle(dst, h);
    const uInt16 ecode = FlexGetU16(type);
    if (SameBytesInMemory(ecode) && ScalarBytes(ecode) == esz) {
        const uChar* b = in.Take(n * esz);
        if (!b) return kBadPacket;
        if (n > 0) std::memcpy(*h + hdr, b, size_t(n * esz));
    } else {
        for (int64 i = 0; i < n; ++i)
            if (MgErr err = Read(type, elt, *h + hdr + i * esz, in, false, depth + 1)) return err;
    }
    return in.PadEven() ? kMgErrNone : kBadPacket;
}

MgErr FlexReader::ReadVariant(uChar* dst, Cursor& in, int32 depth) {
    const uChar* start = in.p;
    const uChar* c = in.Take(4);
    const int32 len = c ? FlexGetI32(c) : 0;
    if (len < 6 || (len & 1) || len > in.end - start) return kBadPacket;
    // A nested void value, like the empty record, leaves the variant empty.
    const uInt16 nested = FlexGetU16(start + 4);
    if (nested != kFlexEmpty && !(nested == kFlexVoid && len == 6)) {
        QxVariant* v = NewQxVariant();
        if (!v) return kMgErrMemFull;
        ValueHolder value;
        MgErr err = NestedPacket(start, len, depth, true, v, value);
        if (err) {
            QxVariantDestroy(v);
            return err;
        }
        v->type = value.td;
        v->data = value.data;
        value.td = nullptr;
        value.data = nullptr;
        QxStoreVariant(dst, v);
    }
    in.p = start + len;
    return kMgErrNone;
}

MgErr FlexReader::Attach(QxVariant* v, const uChar* rec, int32 depth) {
    const uChar* name;
    int32 n;
    if (!RecordName(rec, &name, &n) || n == 0) return kBadPacket;
    QxVariant* value = NewQxVariant();
    if (!value) return kMgErrMemFull;
    ValueHolder contents;
    MgErr err = NestedPacket(rec + 2, FlexGetI32(rec + 2), depth, false, value, contents);
    if (!err) {
        value->type = contents.td;
        value->data = contents.data;
        contents.td = nullptr;
        contents.data = nullptr;
        err = v->SetAttribute(name, n, BuiltinTD(kBTDVariant), &value, nullptr);
    }
    QxVariantDestroy(value);
    return err;
}

MgErr FlexReader::Packet(const uChar* packet, int32 avail, int32 depth, bool nested, QxVariant* attrs,
                         ValueHolder& out) {
    const uChar* dataStart = nullptr;
    if (FlexCheckPacket(packet, avail, depth, nullptr, &dataStart)) return kBadPacket;
    const int32 total = FlexGetI32(packet);
    TDBuild build;
    std::vector<const uChar*> records;
    const uChar* type = nullptr;
    if (MgErr err = Describe(packet + 4, dataStart, depth, build, attrs ? &records : nullptr, &type)) return err;
    // The descriptor is built here from checked entries only (it may hold the
    // old 16-bit Boolean, which a stored descriptor of this version may not).
    if (build.TooBig()) return kBadPacket;
    out.td = TDAt(DSNewPtr(build.Size()));
    if (!out.td) return kMgErrMemFull;
    std::memcpy(out.td, build.Bytes(), size_t(build.Size()));
    const int32 size = DataSize(out.td);
    if (size <= 0) return kMgErrArg;
    out.data = DSNewPClr(size);
    if (!out.data) return kMgErrMemFull;
    Cursor in{packet, dataStart, packet + total};
    if (MgErr err = Read(type, out.td, out.data, in, (mFlags & kFlexReadPadded) != 0, depth)) return err;
    if (!in.PadEven() || in.p != in.end) {
        if (nested)
            DevAssertSite(__FILE__, __LINE__, "", 0).Printf("UnflattenFromVIFlexData: screwed up on a variant!!!");
        return kBadPacket;
    }
    for (const uChar* rec : records)
        if (MgErr err = Attach(attrs, rec, depth)) return err;
    return kMgErrNone;
}

} // namespace

MgErr UnflattenFromVIFlexData(const uChar* packet, int32 avail, QxVariant* attrs, TD** td, UPtr* data, int32 flags) {
    if (!td || !data) return kMgErrArg;
    *td = nullptr;
    *data = nullptr;
    try {
        FlexReader reader(flags);
        ValueHolder value;
        if (MgErr err = reader.Packet(packet, avail, 0, false, attrs, value)) return err;
        *td = value.td;
        *data = value.data;
        value.td = nullptr;
        value.data = nullptr;
        return kMgErrNone;
    } catch (const std::bad_alloc&) {
        DWarn("Mem Error");
        return kMgErrMemFull;
    }
}

MgErr QxVariant::SetFromFlexBytes(const uChar* packet, int32 avail) {
    if (MgErr err = Clear()) return err;
    // A void value carries no data: the variant stays empty, and that is no
    // error.
    const uChar* entry = nullptr;
    const uChar* dataStart = nullptr;
    if (FlexCheckPacket(packet, avail, 0, &entry, &dataStart) == kMgErrNone && FlexGetU16(entry) == kFlexVoid &&
        entry == packet + 4 && dataStart == packet + FlexGetI32(packet))
        return kMgErrNone;
    TD* td = nullptr;
    UPtr block = nullptr;
    const MgErr err = UnflattenFromVIFlexData(packet, avail, this, &td, &block, kFlexReadPadded);
    if (err) {
        ClearAttributes();
        return err == kMgErrMemFull || err == kMgErrArg ? err : kMgErrGeneric;
    }
    type = td;
    data = block;
    return kMgErrNone;
}
