// The flex writer: a typed value (descriptor and data in memory) as a flex
// packet, or only its size (see qxsource/typeddata/flex.h for the layout).
//
// The writer walks the descriptor twice per value, once for the type
// description and once for the data, into a FlexSink that either counts or
// copies into the caller's room. Element descriptions and nested packets are
// written with a placeholder length that is patched once their end is known.
//
// Calls the descriptor walkers (td.h), the data helpers (handle loads,
// array headers), the variant object's fields and the extended-number
// conversion. No state, no locks; the value is only read.
//
// Invariants:
//  1. Nothing is written outside [out, out + room): a write that would pass
//     the room fails the whole conversion.
//  2. The value is never read past its handles: string and path counts are
//     checked against the handle sizes, array element counts against the
//     elements the handle holds.
//  3. Sizes are counted in 64 bits; a packet that would not fit an int32
//     fails.
#include <cstring>

#include "mgsource/debug/dbgtools.h"
#include "mgsource/files/Endianizer.h"
#include "mgsource/memory/memory.h"
#include "qxsource/typeddata/arrays.h"
#include "qxsource/typeddata/dataops.h"
#include "qxsource/typeddata/dataopsint.h"
#include "qxsource/typeddata/flex.h"
#include "qxsource/typeddata/qxvariant.h"
#include "qxsource/typeddata/qxvariantint.h"

namespace {

constexpr int64 kMaxPacket = 0x7FFFFFF0;

class FlexSink {
public:
    FlexSink(uChar* out, int64 room) : mOut(out), mRoom(out ? room : 0) {}

    int64 Pos() const { return mPos; }
    bool Failed() const { return mFailed || mPos > kMaxPacket; }
    void Fail() { mFailed = true; }

    void Put(const void* p, int64 n) {
        if (n <= 0) return;
        if (mOut) {
            if (mPos + n > mRoom) {
                mFailed = true;
            } else if (!mFailed) {
                std::memcpy(mOut + mPos, p, size_t(n));
            }
        }
        mPos += n;
    }
    void Zero(int64 n) {
        if (mOut && mPos + n <= mRoom && !mFailed) std::memset(mOut + mPos, 0, size_t(n));
        if (mOut && mPos + n > mRoom) mFailed = true;
        mPos += n;
    }
    void U16(uInt16 v) {
        uChar b[2];
        FlexPutU16(b, v);
        Put(b, 2);
    }
    void I32(int32 v) {
        uChar b[4];
        FlexPutI32(b, v);
        Put(b, 4);
    }
    // Positions are relative to the start of the sink, which lies at an even
    // offset of the packet.
    void PadEven() {
        if (mPos & 1) Zero(1);
    }
    void PatchI32(int64 at, int64 v) {
        if (v >= kFlexLengthLimit) mFailed = true;
        if (mOut && !mFailed && at + 4 <= mRoom) FlexPutI32(mOut + at, int32(v));
    }

private:
    uChar* mOut;
    int64 mRoom;
    int64 mPos = 0;
    bool mFailed = false;
};

// The flex code of a type the writer describes by its code alone: the
// variant interface's map (FlexTypeOfCode) with enums, the old 16-bit Boolean
// and the other string kinds as their base types; 0 for composites and for
// types without one.
uInt16 WriterCode(int32 code) {
    switch (code) {
    case kTDEnumU8:
        return kFlexU8;
    case kTDEnumU16:
        return kFlexU16;
    case kTDEnumU32:
        return kFlexU32;
    case boolU16Code:
        return kFlexI16;
    case kTDChannelTag:
        return kFlexString;
    case kTDStringKind:
        return kFlexStringKind;
    case kTDVariant:
    case kTDArray:
    case kTDSubArray:
    case kTDCluster:
        return 0;
    default:
        return FlexTypeOfCode(code);
    }
}

// The attribute list of a variant: int32 count, then {LStrHandle name,
// QxVariant* value} entries (qxvariant.h).
constexpr int32 kAttrEntry = 2 * int32(sizeof(void*));
int32 AttrCount(const QxVariant* v) {
    return v->attrs && *v->attrs ? TDGetI32(*v->attrs) : 0;
}
LStrHandle AttrName(const QxVariant* v, int32 i) {
    return reinterpret_cast<LStrHandle>(QxLoadHandle(*v->attrs + 4 + int64(i) * kAttrEntry));
}
const QxVariant* AttrValue(const QxVariant* v, int32 i) {
    const QxVariant* value;
    std::memcpy(&value, *v->attrs + 4 + int64(i) * kAttrEntry + sizeof(void*), sizeof value);
    return value;
}
const QxVariant* InnerVariant(const QxVariant* v) {
    return v->data ? QxLoadVariant(v->data) : nullptr;
}
// Bytes of a number in memory (and in the flex form, but for extended ones).
int32 NumberSize(int32 code) {
    switch (code) {
    case kTDI8:
    case kTDU8:
    case kTDEnumU8:
        return 1;
    case kTDI16:
    case kTDU16:
    case kTDEnumU16:
    case boolU16Code:
        return 2;
    case kTDI32:
    case kTDU32:
    case kTDEnumU32:
    case kTDSGL:
        return 4;
    case kTDDBL:
    case kTDCSG:
        return 8;
    case kTDCDB:
        return 16;
    default:
        return 0;
    }
}
bool HoldsVariant(const QxVariant* v) {
    return v && v->type && TDCode(TDSkipWrapper(v->type)) == kTDVariant;
}

// Numbers whose flex bytes are their bytes in memory (all but 1-byte ones,
// which may be padded, and extended ones, which are converted).
bool SameBytes(const TD* td) {
    int32 code = TDCode(td);
    if (TDCodeHasUnit(code)) code -= kTDUnitSGL - kTDSGL;
    return TDCodeIsNumeric(code) && WriterCode(code) && NumberSize(code) > 1;
}

// The fields of a cluster element type laid out once for all the elements of
// an array.
struct ClusterPlan {
    static constexpr int32 kMaxFields = 16;
    struct Field {
        int32 offset;
        int32 size;
        const TD* td;
        bool sameBytes;
        bool string;
    } fields[kMaxFields];
    int32 count = 0;
};

bool MakePlan(const TD* td, ClusterPlan* plan) {
    if (TDCode(td) != kTDCluster || TDEltCount(td) > ClusterPlan::kMaxFields) return false;
    const TD* e = TDClusterFirstElt(td);
    int32 off = 0;
    for (int32 i = 0, n = TDEltCount(td); i < n; ++i, e = TDNextElt(e)) {
        off = AlignDatum(e, off);
        const TD* eff = TDSkipWrapper(e);
        const int32 code = TDCode(eff);
        plan->fields[i] = {off, DataSize(e), e, SameBytes(eff), code == kTDString || code == kTDChannelTag};
        off += DataSize(e);
    }
    plan->count = TDEltCount(td);
    return plan->count > 0;
}

class FlexWriter {
public:
    explicit FlexWriter(FlexSink& sink) : mSink(sink) {}

    bool Type(const TD* td, const uChar* data, int32 flags, int32 depth, int32 mdNest);
    bool Data(const TD* td, const uChar* data, int32 flags, int32 depth, int32 mdNest);

private:
    bool Fail() {
        mSink.Fail();
        return false;
    }
    bool Deeper(int32 depth) { return depth <= kFlexMaxDepth || Fail(); }
    // Values nest no deeper than a reader accepts.
    bool EnterValue() { return ++mValues <= kFlexMaxValueNesting || Fail(); }
    bool NotWritable(int32 code);
    bool MeasureRecord(int16 flavor);
    bool VariantType(const QxVariant* v, bool inAggregate, int32 depth, int32 mdNest);
    bool VariantData(const QxVariant* v, bool inAggregate, int32 depth, int32 mdNest);
    bool NestedValue(const QxVariant* v, int32 depth, int32 mdNest);
    bool AttributeRecord(LStrHandle name, const QxVariant* value, int32 depth, int32 mdNest);
    bool Scalar(int32 code, const uChar* data, bool pad);
    bool Text(const uChar* bytes, int32 n, int32 stride);
    bool PathData(UHandle h);
    bool ArrayData(const TD* td, const uChar* data, int32 depth, int32 mdNest);
    bool ClusterByPlan(const ClusterPlan& plan, const uChar* data, int32 depth, int32 mdNest);

    FlexSink& mSink;
    int32 mValues = 0;
};

bool FlexWriter::NotWritable(int32 code) {
    switch (code) {
    case functionCode:
        DWarn("Really? There's a functionCode in here?");
        break;
    case polyVICode:
        DWarn("Really? There's a polyVICode in here?");
        break;
    case handleCode:
        DWarn("Really? There's a handleCode type in here?");
        break;
    default:
        break;
    }
    return Fail();
}

bool FlexWriter::MeasureRecord(int16 flavor) {
    static const uChar kName[7] = {'_', 'K', 'Q', '_', 'M', 'D', 'T'};
    static const uChar kValue[3] = {'M', 'D', 'T'};
    mSink.U16(FlexTDMakeCode(kFlexHeaderFlag, kFlexAttrId));
    mSink.I32(kFlexMDTRecordSize - 2);
    mSink.U16(FlexTDMakeCode(kFlexHeaderFlag, kFlexNameId));
    mSink.I32(18);
    mSink.U16(kFlexString);
    mSink.I32(7);
    mSink.Put(kName, 7);
    mSink.Zero(1);
    mSink.U16(kFlexCluster);
    mSink.U16(2);
    mSink.I32(6);
    mSink.U16(kFlexString);
    mSink.I32(6);
    mSink.U16(kFlexI16);
    mSink.I32(3);
    mSink.Put(kValue, 3);
    mSink.Zero(1);
    uChar f[2];
    FlexPutU16(f, uInt16(flavor));
    mSink.Put(f, 2);
    return !mSink.Failed();
}

bool FlexWriter::Type(const TD* td, const uChar* data, int32 flags, int32 depth, int32 mdNest) {
    if (!Deeper(depth)) return false;
    td = TDSkipWrapper(td);
    const int32 code = TDCode(td);
    if (const uInt16 flex = WriterCode(code)) {
        mSink.U16(flex);
        return true;
    }
    switch (code) {
    case kTDArray:
    case kTDSubArray: {
        const int32 ndims = TDArrayDims(td);
        if (ndims < 1 || ndims > kFlexMaxDims) {
            DWarn("QxVariantFlattenHelper: nDims too large.");
            return Fail();
        }
        mSink.U16(kFlexArray);
        mSink.U16(uInt16(ndims));
        const int64 lenAt = mSink.Pos();
        mSink.I32(0);
        // The element type is described once for all elements: a variant
        // element is 0x902 alone and a tagged element cannot be described.
        if (!Type(TDArrayElt(td), nullptr, kFlexWriteTypes | kFlexInAggregate, depth + 1, mdNest)) return false;
        mSink.PatchI32(lenAt, mSink.Pos() - lenAt);
        return !mSink.Failed();
    }
    case kTDCluster: {
        const int32 n = TDEltCount(td);
        // A cluster without elements has no flex description a reader accepts.
        if (n == 0) return Fail();
        mSink.U16(kFlexCluster);
        mSink.U16(uInt16(n));
        const TD* e = TDClusterFirstElt(td);
        int32 off = 0;
        for (int32 i = 0; i < n; ++i, e = TDNextElt(e)) {
            off = AlignDatum(e, off);
            const int64 lenAt = mSink.Pos();
            mSink.I32(0);
            const int32 eltFlags = kFlexWriteTypes | kFlexPadBytes | kFlexInAggregate;
            if (!Type(e, data ? data + off : nullptr, eltFlags, depth + 1, mdNest)) return false;
            mSink.PatchI32(lenAt, mSink.Pos() - lenAt);
            off += DataSize(e);
        }
        return !mSink.Failed();
    }
    case kTDVariant:
        return VariantType(data ? QxLoadVariant(data) : nullptr, (flags & kFlexInAggregate) != 0, depth, mdNest);
    case kTDMeasure: {
        const int16 flavor = TDGetMDTFlavor(td);
        if (flavor == kMDTTimestamp) {
            mSink.U16(kFlexTimestamp);
            return true;
        }
        // Only every other level of nested measurement data carries a record.
        if (mdNest % 2 == 0 && !MeasureRecord(flavor)) return false;
        return Type(TDEffective(td), data, flags, depth, mdNest + 1);
    }
    case kTDTagged: {
        // The selector is the value's first int16; the chosen element's data
        // starts with the value. Without a value, or with a selector out of
        // range, there is nothing to describe.
        if (!data) return Fail();
        const int16 sel = TDGetI16(data);
        if (sel < 0 || sel >= TDEltCount(td)) return Fail();
        return Type(TDNthElt(td, sel), data, flags, depth + 1, mdNest);
    }
    default:
        return NotWritable(code);
    }
}

bool FlexWriter::VariantType(const QxVariant* v, bool inAggregate, int32 depth, int32 mdNest) {
    if (inAggregate || !v) {
        mSink.U16(kFlexVariant);
        return true;
    }
    for (int32 i = AttrCount(v) - 1; i >= 0; --i)
        if (!AttributeRecord(AttrName(v, i), AttrValue(v, i), depth + 1, mdNest)) return false;
    // A variant without contents is described like a null one, so that the
    // packet stays readable (its data is the empty record).
    if (!v->type || HoldsVariant(v)) {
        mSink.U16(kFlexVariant);
        return true;
    }
    return Type(v->type, v->data, kFlexWriteTypes | kFlexPadBytes, depth, mdNest);
}

bool FlexWriter::VariantData(const QxVariant* v, bool inAggregate, int32 depth, int32 mdNest) {
    if (!v || !v->type) {
        mSink.I32(10);
        mSink.U16(kFlexEmpty);
        mSink.I32(0);
        return true;
    }
    if (inAggregate) return NestedValue(v, depth, mdNest);
    if (HoldsVariant(v)) return NestedValue(InnerVariant(v), depth, mdNest);
    return Data(v->type, v->data, kFlexWriteData | kFlexPadBytes, depth, mdNest);
}

bool FlexWriter::NestedValue(const QxVariant* v, int32 depth, int32 mdNest) {
    if (!Deeper(depth + 1) || !EnterValue()) return false;
    const int64 lenAt = mSink.Pos();
    mSink.I32(0);
    if (!VariantType(v, false, depth + 1, mdNest) || !VariantData(v, false, depth + 1, mdNest)) return false;
    mSink.PatchI32(lenAt, mSink.Pos() - lenAt);
    --mValues;
    return !mSink.Failed();
}

bool FlexWriter::AttributeRecord(LStrHandle name, const QxVariant* value, int32 depth, int32 mdNest) {
    if (!Deeper(depth) || !EnterValue()) return false;
    const int32 n = name && *name ? (*name)->cnt : 0;
    if (n < 0 || (n > 0 && n > DSGetHandleSize(reinterpret_cast<UHandle>(name)) - 4)) return Fail();
    mSink.U16(FlexTDMakeCode(kFlexHeaderFlag, kFlexAttrId));
    const int64 lenAt = mSink.Pos();
    mSink.I32(0);
    mSink.U16(FlexTDMakeCode(kFlexHeaderFlag, kFlexNameId));
    mSink.I32(int32(4 + 2 + 4 + ((int64(n) + 1) & ~int64(1))));
    mSink.U16(kFlexString);
    if (!Text(n > 0 ? (*name)->str : nullptr, n, 1)) return false;
    if (!VariantType(value, false, depth, mdNest) || !VariantData(value, false, depth, mdNest)) return false;
    mSink.PatchI32(lenAt, mSink.Pos() - lenAt);
    --mValues;
    return !mSink.Failed();
}

bool FlexWriter::Scalar(int32 code, const uChar* data, bool pad) {
    if (TDCodeHasUnit(code)) code -= kTDUnitSGL - kTDSGL;
    switch (code) {
    case kTDBoolean: {
        const uChar b = data[0] ? 0xFF : 0x00;
        mSink.Put(&b, 1);
        if (pad) mSink.Zero(1);
        return true;
    }
    case kTDEXT: {
        uChar stored[16];
        ExtToStandardForm(data, stored);
        mSink.Put(stored, 16);
        return true;
    }
    case kTDCXT: {
        uChar stored[32];
        ExtToStandardForm(data, stored);
        ExtToStandardForm(data + 10, stored + 16);
        mSink.Put(stored, 32);
        return true;
    }
    default: {
        const int32 size = NumberSize(code);
        mSink.Put(data, size);
        if (size == 1 && pad) mSink.Zero(1);
        return true;
    }
    }
}

bool FlexWriter::Text(const uChar* bytes, int32 n, int32 stride) {
    mSink.I32(n);
    if (n > 0 && !bytes) return Fail();
    if (stride == 1) {
        mSink.Put(bytes, n);
    } else {
        for (int32 i = 0; i < n; ++i)
            mSink.Put(bytes + int64(i) * stride, 1);
    }
    mSink.PadEven();
    return !mSink.Failed();
}

bool FlexWriter::PathData(UHandle h) {
    if (!h || !*h) {
        mSink.I32(0); // the empty path: absolute, no components
        return true;
    }
    const int32 size = DSGetHandleSize(h);
    if (size < 4 || TDGetI16(*h + 2) < 0) return Fail();
    int64 at = 4;
    for (int32 i = 0, n = TDGetI16(*h + 2); i < n; ++i) {
        if (at >= size) return Fail();
        at += 1 + (*h)[at];
    }
    if (at > size) return Fail();
    mSink.Put(*h, at);
    mSink.PadEven();
    return !mSink.Failed();
}

// A subarray view: {data pointer; per dimension {int32 count, int32 stride}}.
template <class F> bool EachViewElt(const uChar* view, int32 ndims, int32 level, const uChar* at, F& f) {
    if (level == ndims) return f(at);
    const int32 count = TDGetI32(view + 4 + 8 * level), stride = TDGetI32(view + 8 + 8 * level);
    for (int32 i = 0; i < count; ++i)
        if (!EachViewElt(view, ndims, level + 1, at + int64(i) * stride, f)) return false;
    return true;
}

bool FlexWriter::ArrayData(const TD* td, const uChar* data, int32 depth, int32 mdNest) {
    const int32 ndims = TDArrayDims(td);
    if (ndims < 1 || ndims > kFlexMaxDims) {
        DWarn("QxVariantFlattenHelper: nDims too large.");
        return Fail();
    }
    const TD* elt = TDArrayElt(td);
    const int32 eltFlags = kFlexWriteData | kFlexInAggregate;
    int32 dims[kFlexMaxDims];
    if (TDCode(td) == kTDSubArray) {
        for (int32 i = 0; i < ndims; ++i)
            dims[i] = TDGetI32(data + 4 + 8 * i);
        const int32 n = ComputeNumElts(ndims, dims);
        if (n < 0) return Fail();
        for (int32 i = 0; i < ndims; ++i)
            mSink.I32(dims[i]);
        const uChar* first = reinterpret_cast<const uChar*>(QxLoadHandle(data));
        if (n > 0 && !first) return Fail();
        auto put = [&](const uChar* e) { return Data(elt, e, eltFlags, depth + 1, mdNest); };
        if (n > 0 && !EachViewElt(data, ndims, 0, first, put)) return false;
        mSink.PadEven();
        return !mSink.Failed();
    }
    UHandle h = QxLoadHandle(data);
    if (!h || !*h) {
        for (int32 i = 0; i < ndims; ++i)
            mSink.I32(0);
        return !mSink.Failed();
    }
    if (DSGetHandleSize(h) < 4 * int64(ndims)) return Fail();
    for (int32 i = 0; i < ndims; ++i)
        dims[i] = TDGetI32(*h + 4 * i);
    const int32 n = ComputeNumElts(ndims, dims);
    const int32 esz = DataSize(elt);
    if (n < 0 || (esz > 0 && n > DORoom(td, h))) return Fail();
    for (int32 i = 0; i < ndims; ++i)
        mSink.I32(dims[i]);
    const uChar* first = *h + DOArrayHdr(td);
    ClusterPlan plan;
    if (SameBytes(TDSkipWrapper(elt))) {
        // Numbers lie in memory exactly as the flex form has them.
        mSink.Put(first, int64(n) * esz);
    } else if (MakePlan(TDSkipWrapper(elt), &plan)) {
        for (int32 i = 0; i < n; ++i)
            if (!ClusterByPlan(plan, first + int64(i) * esz, depth + 1, mdNest)) return false;
    } else {
        for (int32 i = 0; i < n; ++i)
            if (!Data(elt, first + int64(i) * esz, eltFlags, depth + 1, mdNest)) return false;
    }
    mSink.PadEven();
    return !mSink.Failed();
}

bool FlexWriter::ClusterByPlan(const ClusterPlan& plan, const uChar* data, int32 depth, int32 mdNest) {
    for (int32 k = 0; k < plan.count; ++k) {
        const ClusterPlan::Field& f = plan.fields[k];
        const uChar* p = data + f.offset;
        if (f.sameBytes) {
            mSink.Put(p, f.size);
        } else if (f.string) {
            UHandle h = QxLoadHandle(p);
            const int32 len = h && *h ? TDGetI32(*h) : 0;
            if (len < 0 || (len > 0 && int64(len) + 4 > DSGetHandleSize(h))) return Fail();
            if (!Text(len > 0 ? *h + 4 : nullptr, len, 1)) return false;
        } else if (!Data(f.td, p, kFlexWriteData | kFlexPadBytes | kFlexInAggregate, depth + 1, mdNest)) {
            return false;
        }
    }
    return !mSink.Failed();
}

bool FlexWriter::Data(const TD* td, const uChar* data, int32 flags, int32 depth, int32 mdNest) {
    if (!Deeper(depth)) return false;
    if (!data) {
        DWarn("Bad params. How can we add data if no data is given?");
        return Fail();
    }
    td = TDSkipWrapper(td);
    const int32 code = TDCode(td);
    const bool pad = (flags & kFlexPadBytes) != 0;
    if (TDCodeIsNumeric(code) || code == kTDBoolean || code == boolU16Code) {
        if (!WriterCode(code)) return NotWritable(code);
        return Scalar(code, data, pad);
    }
    switch (code) {
    case kTDString:
    case kTDStringKind:
    case kTDChannelTag: {
        UHandle h = QxLoadHandle(data);
        if (!h || !*h) return Text(nullptr, 0, 1);
        const int32 n = TDGetI32(*h);
        if (n < 0 || int64(n) + 4 > DSGetHandleSize(h)) return Fail();
        return Text(*h + 4, n, 1);
    }
    case kTDSubString: {
        const uChar* text = reinterpret_cast<const uChar*>(QxLoadHandle(data));
        const int32 len = TDGetI32(data + 4), stride = TDGetI32(data + 8);
        if (len < 0) return Fail();
        return Text(text, len, stride);
    }
    case kTDPath:
        return PathData(QxLoadHandle(data));
    case kTDArray:
    case kTDSubArray:
        return ArrayData(td, data, depth, mdNest);
    case kTDCluster: {
        const int32 eltFlags = kFlexWriteData | kFlexPadBytes | kFlexInAggregate;
        const TD* e = TDClusterFirstElt(td);
        int32 off = 0;
        for (int32 i = 0, n = TDEltCount(td); i < n; ++i, e = TDNextElt(e)) {
            off = AlignDatum(e, off);
            if (!Data(e, data + off, eltFlags, depth + 1, mdNest)) return false;
            off += DataSize(e);
        }
        return !mSink.Failed();
    }
    case kTDVariant:
        return VariantData(QxLoadVariant(data), (flags & kFlexInAggregate) != 0, depth, mdNest);
    case kTDMeasure:
        if (TDGetMDTFlavor(td) == kMDTTimestamp) {
            mSink.Put(data, 16);
            return true;
        }
        return Data(TDEffective(td), data, flags, depth, mdNest + 1);
    case kTDTagged: {
        const int16 sel = TDGetI16(data);
        if (sel < 0 || sel >= TDEltCount(td)) return Fail();
        return Data(TDNthElt(td, sel), data, flags, depth + 1, mdNest);
    }
    default:
        return NotWritable(code);
    }
}

} // namespace

int32 WriteFlex(const TD* td, const void* data, uChar* out, int32 room, int32 flags) {
    if (!td || (out && room < 0)) return -1;
    FlexSink sink(out, room);
    FlexWriter w(sink);
    const uChar* d = static_cast<const uChar*>(data);
    const int32 pad = flags & (kFlexPadBytes | kFlexInAggregate);
    if ((flags & kFlexWriteTypes) && !w.Type(td, d, kFlexWriteTypes | pad, 0, 0)) return -1;
    if ((flags & kFlexWriteData) && !w.Data(td, d, kFlexWriteData | pad, 0, 0)) return -1;
    if (sink.Failed()) return -1;
    return int32(sink.Pos());
}

int32 FlexWritePacket(const TD* td, const void* data, uChar* out, int32 room) {
    const int32 flags = kFlexWriteTypes | kFlexWriteData | kFlexPadBytes;
    if (!out) {
        const int32 n = WriteFlex(td, data, nullptr, 0, flags);
        return n < 0 ? -1 : n + 4;
    }
    if (room < 4) return -1;
    const int32 n = WriteFlex(td, data, out + 4, room - 4, flags);
    if (n < 0) return -1;
    FlexPutI32(out, n + 4);
    return n + 4;
}
