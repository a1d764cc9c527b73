// The flex value container's attributes and tagged entries, its flattened
// form from outside (SetFromFlattened), unwrapping and type samples
// (commlibs/kqcom/flexdata/flexdata.h).
//
// No locks: a container and its views are used by one thread at a time.
//
// Invariants:
//  1. Walks over a container's own block run only over committed, validated
//     bytes: offsets come from the block's own length fields, each checked
//     already by the validity test.
//  2. Bytes from outside (another interface's blob, a flattened block) are
//     copied and pass the validity test before anything walks them.
//  3. A new attribute entry is composed in a buffer of its own before the
//     block grows, so a failure leaves the block as it was.
#include <cstring>
#include <new>

#include "commlibs/kqcom/flexdata/flexblob.h"
#include "commlibs/kqcom/flexdata/flexdata.h"
#include "commlibs/kqcom/flexdata/flexformat.h"

namespace {

bool Put(KQByteVector* v, const void* bytes, int64 n) {
    const int32 at = v->Size();
    if (int64(at) + n > kQXFlexMaxBlock) return false;
    if (n <= 0) return true;
    if (KQFailed(v->SetSize(int32(at + n)))) return false;
    if (bytes)
        std::memcpy(v->Data() + at, bytes, size_t(n));
    else
        std::memset(v->Data() + at, 0, size_t(n));
    return true;
}
bool PutI32(KQByteVector* v, int32 x) {
    uChar b[4];
    FlexPutI32(b, x);
    return Put(v, b, 4);
}
bool PutU16(KQByteVector* v, uInt16 x) {
    uChar b[2];
    FlexPutU16(b, x);
    return Put(v, b, 2);
}
bool Pad(KQByteVector* v, int32 from) {
    return ((v->Size() - from) & 1) ? Put(v, nullptr, 1) : true;
}

// The narrow text of a committed stored value whose code is 0x0900, or
// false.
bool StringOf(const uChar* value, const uChar** text, int32* n) {
    const uChar* type = nullptr;
    const int32 desc = QXFlexDescriptionSize(value + 4, value + FlexGetI32(value), &type);
    if (desc < 0 || FlexGetU16(type) != kFlexString) return false;
    const uChar* data = value + 4 + desc;
    *n = FlexGetI32(data);
    *text = data + 4;
    return true;
}

// The offset (from p) of the first leading tag entry with id among the
// entries in [p, type), or -1.
int32 TagIn(const uChar* p, const uChar* type, int32 id) {
    for (const uChar* q = p; q < type;) {
        const uInt16 code = FlexGetU16(q);
        if ((code & kFlexFlagMask) != kFlexHeaderFlag) {
            q += 2;
            continue;
        }
        if ((code & kFlexIdMask) == id) return int32(q - p);
        q += 2 + FlexGetI32(q + 2);
    }
    return -1;
}

bool IsReserved(IKQStr* name) {
    return name->GetLength() > 0 && name->GetBuffer()[0] == '_';
}

} // namespace

// ---- Attributes and tags ----

int32 CZPFlex::FindTag(int32 id) {
    if (!mHasValue || id < 0 || id >= kFlexIdMask) return -1;
    const int32 at = TagIn(Start() + 4, Type(), id);
    return at < 0 ? -1 : mStart + 4 + at;
}

int32 CZPFlex::FindAttributeEntry(IKQStr* name) {
    if (!mHasValue) return -1;
    const uChar* base = Base();
    const uChar* type = Type();
    const int32 want = name->GetLength();
    for (const uChar* q = Start() + 4; q < type;) {
        const uInt16 code = FlexGetU16(q);
        if ((code & kFlexFlagMask) != kFlexHeaderFlag) {
            q += 2;
            continue;
        }
        const uChar* value = q + 2;
        if ((code & kFlexIdMask) == kFlexAttrId) {
            const uChar* vtype = nullptr;
            QXFlexDescriptionSize(value + 4, value + FlexGetI32(value), &vtype);
            const int32 nameAt = TagIn(value + 4, vtype, kFlexNameId);
            const uChar* text = nullptr;
            int32 n = 0;
            if (nameAt >= 0 && StringOf(value + 4 + nameAt + 2, &text, &n) && n == want &&
                CKQStr(reinterpret_cast<const char*>(text), n).CompareNoCase(name) == 0)
                return int32(q - base);
        }
        q = value + FlexGetI32(value);
    }
    return -1;
}

KQResult CZPFlex::NewView(CZPFlex* owner, int32 start, IFlexData** out) {
    CZPFlex* v = new (std::nothrow) CZPFlex();
    *out = v;
    if (!v) return kE_OUTOFMEMORY;
    if (owner) v->ViewStored(owner, start);
    return kS_OK;
}

KQResult CZPFlex::SetAttribute(IKQStr* name, IFlexData* value) {
    if (!name || !value) return kE_POINTER;
    if (!mHasValue) return kE_FAIL;
    if (name->GetLength() < 0 || (name->GetLength() > 0 && !name->GetBuffer())) return kE_INVALIDARG;
    // The value's flattened bytes, taken before anything moves (the value
    // may view this very block).
    QXFlexVectorBlob v;
    KQResult r = value->CopyToBlob(&v);
    if (KQFailed(r)) return r;
    const uChar* vb = v.Bytes().Data();
    const int32 vn = v.Bytes().Size();
    if (!vb || QXFlexValidate(vb, vn, kQXFlexStrict | kQXFlexWithData) != vn) return kE_FAIL;

    // The entry's payload: the value with its name tag set, in place of an
    // old one or directly after the value's total.
    const uChar* vtype = nullptr;
    QXFlexDescriptionSize(vb + 4, vb + vn, &vtype);
    int32 nameAt = TagIn(vb + 4, vtype, kFlexNameId);
    int32 oldName = 0;
    if (nameAt >= 0) {
        nameAt += 4;
        oldName = 2 + FlexGetI32(vb + nameAt + 2);
    } else {
        nameAt = 4;
    }
    const int32 n = name->GetLength();
    KQByteVector payload;
    const int64 nameTotal = 4 + 2 + QXFlexEven(4 + int64(n));
    if (!Put(&payload, vb, nameAt) || !PutU16(&payload, uInt16(kFlexHeaderFlag | kFlexNameId)) ||
        !PutI32(&payload, int32(nameTotal)) || !PutU16(&payload, kFlexString) || !PutI32(&payload, n) ||
        !Put(&payload, name->GetBuffer(), n) || !Pad(&payload, 0) ||
        !Put(&payload, vb + nameAt + oldName, vn - nameAt - oldName))
        return kE_OUTOFMEMORY;
    const int32 pn = payload.Size();
    FlexPutI32(payload.Data(), pn);

    const int32 entry = FindAttributeEntry(name);
    int32 at;
    if (entry >= 0) {
        at = entry + 2;
        r = Splice(at, FlexGetI32(Base() + at), pn, true);
    } else {
        at = mStart + 4;
        r = Splice(at, 0, 2 + pn, false);
        if (KQSucceeded(r)) {
            FlexPutU16(Base() + at, uInt16(kFlexHeaderFlag | kFlexAttrId));
            at += 2;
        }
    }
    if (KQFailed(r)) return r;
    std::memcpy(Base() + at, payload.Data(), size_t(pn));
    return Commit();
}

KQResult CZPFlex::FindAttribute(IKQStr* name) {
    if (!name) return kE_POINTER;
    if (!mHasValue) return kE_FAIL;
    return FindAttributeEntry(name) >= 0 ? kS_OK : kS_FALSE;
}

KQResult CZPFlex::RemoveAttribute(IKQStr* name) {
    if (!name) return kE_POINTER;
    if (!mHasValue) return kE_FAIL;
    const int32 entry = FindAttributeEntry(name);
    if (entry < 0) return kS_OK;
    const KQResult r = Splice(entry, 2 + FlexGetI32(Base() + entry + 2), 0, false);
    return KQFailed(r) ? r : Commit();
}

KQResult CZPFlex::RemoveAllAttributes() {
    if (!mHasValue) return kE_FAIL;
    const int32 at = mStart + 4;
    if (mType == at) return kS_OK;
    const KQResult r = Splice(at, mType - at, 0, false);
    return KQFailed(r) ? r : Commit();
}

KQResult CZPFlex::GetAttribute(IKQStr* name, IFlexData** out) {
    if (!out) return kE_POINTER;
    *out = nullptr;
    if (!name) return kE_POINTER;
    const int32 entry = IsReserved(name) ? -1 : FindAttributeEntry(name);
    const KQResult r = NewView(entry >= 0 ? Owner() : nullptr, entry + 2, out);
    if (KQFailed(r)) return r;
    return entry >= 0 ? kS_OK : kS_FALSE;
}

KQResult CZPFlex::GetTaggedEntry(int32 id, IFlexData** out) {
    if (!out) return kE_POINTER;
    *out = nullptr;
    const int32 entry = FindTag(id);
    const KQResult r = NewView(entry >= 0 ? Owner() : nullptr, entry + 2, out);
    if (KQFailed(r)) return r;
    return entry >= 0 ? kS_OK : kS_FALSE;
}

// ---- Flattened values from outside ----

namespace {

// Appends the default data of the type entry at type (of a validated
// description ending by end): zeros for scalars, empty counted kinds and
// paths, the empty value for a nested value, the 16-bit type for a nested
// type, arrays of one default element per dimension 1, clusters of their
// elements' defaults. False when memory is short.
bool AppendDefault(KQByteVector* out, const uChar* type, const uChar* end, int32 depth);

// The type entry of the element description record at record.
const uChar* RecordType(const uChar* record) {
    const uChar* type = nullptr;
    QXFlexDescriptionSize(record + 4, record + FlexGetI32(record), &type);
    return type;
}

// Appends one array element or cluster element: for an array of fixed-size
// elements the packed size, otherwise rounded up to even.
bool FinishElement(KQByteVector* out, int32 from, uInt16 code, bool inArray) {
    if (inArray && QXFlexIsFixedSize(code) && QXFlexFixedSize(code) == 1) return true;
    return Pad(out, from);
}

bool AppendDefault(KQByteVector* out, const uChar* type, const uChar* end, int32 depth) {
    if (depth > kFlexMaxDepth) return false;
    const uInt16 code = FlexGetU16(type);
    if (QXFlexIsFixedSize(code)) return Put(out, nullptr, QXFlexFixedSize(code));
    switch (code) {
    case kFlexVariant:
        return PutI32(out, 10) && PutU16(out, kFlexEmpty) && PutI32(out, 0);
    case kFlexNestedType:
        return PutI32(out, 6) && PutU16(out, kFlexI16);
    case kFlexArray: {
        const int32 ndims = int16(FlexGetU16(type + 2));
        for (int32 i = 0; i < ndims; ++i)
            if (!PutI32(out, 1)) return false;
        const uChar* elem = RecordType(type + 4);
        const int32 from = out->Size();
        return AppendDefault(out, elem, end, depth + 1) && FinishElement(out, from, FlexGetU16(elem), true);
    }
    case kFlexCluster: {
        const int32 count = int16(FlexGetU16(type + 2));
        const uChar* record = type + 4;
        for (int32 i = 0; i < count; ++i, record += FlexGetI32(record)) {
            const int32 from = out->Size();
            if (!AppendDefault(out, RecordType(record), end, depth + 1) || !Pad(out, from)) return false;
        }
        return true;
    }
    default: {
        const int32 hi = code >> 8;
        return hi == 0x09 || hi == 0x0A || hi == 0x0B ? Put(out, nullptr, 4) : true;
    }
    }
}

// Appends the sample of the data at data (of the validated value whose type
// entry is type): see CopyTypeSample.
bool AppendSample(KQByteVector* out, const uChar* type, const uChar* data, const uChar* dataEnd, int32 depth) {
    if (depth > kFlexMaxDepth) return false;
    const uInt16 code = FlexGetU16(type);
    if (QXFlexIsFixedSize(code)) return Put(out, data, QXFlexFixedSize(code));
    switch (code) {
    case kFlexVariant: {
        const uChar* ntype = nullptr;
        const int32 ndesc = QXFlexDescriptionSize(data + 4, data + FlexGetI32(data), &ntype);
        const int32 from = out->Size();
        if (!PutI32(out, 0) || !Put(out, data + 4, ndesc)) return false;
        if (!AppendSample(out, ntype, data + 4 + ndesc, data + FlexGetI32(data), depth + 1) || !Pad(out, from))
            return false;
        FlexPutI32(out->Data() + from, out->Size() - from);
        return true;
    }
    case kFlexNestedType:
        return Put(out, data, FlexGetI32(data));
    case kFlexArray: {
        const int32 ndims = int16(FlexGetU16(type + 2));
        int32 dims[kQXFlexMaxDims] = {};
        for (int32 i = 0; i < ndims; ++i)
            dims[i] = FlexGetI32(data + 4 * i);
        int64 count = 0;
        QXFlexElementCount(dims, ndims, &count);
        for (int32 i = 0; i < ndims; ++i)
            if (!PutI32(out, 1)) return false;
        const uChar* record = type + 4;
        const uChar* elem = RecordType(record);
        const int32 from = out->Size();
        const bool ok = count > 0 ? AppendSample(out, elem, data + 4 * ndims, dataEnd, depth + 1)
                                  : AppendDefault(out, elem, record + FlexGetI32(record), depth + 1);
        return ok && FinishElement(out, from, FlexGetU16(elem), true);
    }
    case kFlexCluster: {
        const int32 count = int16(FlexGetU16(type + 2));
        const uChar* record = type + 4;
        for (int32 i = 0; i < count; ++i, record += FlexGetI32(record)) {
            const uChar* elem = RecordType(record);
            const int32 from = out->Size();
            if (!AppendSample(out, elem, data, dataEnd, depth + 1) || !Pad(out, from)) return false;
            data += QXFlexEven(QXFlexDataSize(elem, record + FlexGetI32(record), data, dataEnd));
        }
        return true;
    }
    default: {
        // The counted kinds and paths become empty.
        const int32 hi = code >> 8;
        return hi == 0x09 || hi == 0x0A || hi == 0x0B ? Put(out, nullptr, 4) : true;
    }
    }
}

} // namespace

KQResult CZPFlex::SetFromFlattened(const uChar* block, int32 avail, const uChar* data, int32 dataAvail) {
    if (!block || avail < 6) return kE_FAIL;
    KQByteVector out;
    if (!data) {
        const int32 total = QXFlexValidate(block, avail, kQXFlexWithData);
        if (total >= 0) return TakeBlock(block, total);
    }
    // The description alone, then the data given (or the default data).
    const uChar* type = nullptr;
    const int32 desc = QXFlexDescriptionSize(block + 4, block + avail, &type);
    if (desc < 0) return kE_FAIL;
    const uChar* descEnd = block + 4 + desc;
    int64 size = 0;
    if (data) {
        if (dataAvail < 0) return kE_FAIL;
        size = QXFlexDataSize(type, descEnd, data, data + dataAvail);
        if (size < 0) return kE_FAIL;
    }
    if (!Put(&out, block, 4 + desc)) return kE_OUTOFMEMORY;
    const bool ok = data ? Put(&out, data, size) : AppendDefault(&out, type, descEnd, 0);
    if (!ok || !Pad(&out, 0)) return kE_OUTOFMEMORY;
    FlexPutI32(out.Data(), out.Size());
    if (QXFlexValidate(out.Data(), out.Size(), kQXFlexStrict | kQXFlexWithData) != out.Size()) return kE_FAIL;
    return Adopt(&out);
}

CZPFlex* CZPFlexUnwrap(IFlexData* value) {
    if (!value) return nullptr;
    CZPFlex* f = new (std::nothrow) CZPFlex(0);
    if (!f) return nullptr;
    if (value->GetType() != kFlexVariant) {
        f->CopyFrom(value);
        return f;
    }
    QXFlexVectorBlob v;
    if (KQFailed(value->CopyToBlob(&v))) return f;
    const uChar* b = v.Bytes().Data();
    const int32 n = v.Bytes().Size();
    if (QXFlexValidate(b, n, kQXFlexStrict | kQXFlexWithData) != n) return f;
    const uChar* type = nullptr;
    const int32 desc = QXFlexDescriptionSize(b + 4, b + n, &type);
    const uChar* nested = b + 4 + desc;
    f->SetFromFlattened(nested, int32(b + n - nested), nullptr, 0);
    return f;
}

KQResult CopyTypeSample(CZPFlex* source, CZPFlex* target) {
    if (!source || !target) return kE_POINTER;
    if (!source->mHasValue) return kE_FAIL;
    // The source's description: of a stored value after its total, of an
    // element in its record.
    const uChar* start = source->Start();
    const uChar* desc = start + 4;
    const uChar* descEnd = source->mDataSeparate ? start + FlexGetI32(start) : source->Data();
    KQByteVector out;
    if (!PutI32(&out, 0) || !Put(&out, desc, descEnd - desc)) return kE_OUTOFMEMORY;
    const uChar* data = source->Data();
    const uChar* dataEnd = source->Base() + source->Owner()->mBlock.Size();
    if (!AppendSample(&out, source->Type(), data, dataEnd, 0) || !Pad(&out, 0)) return kE_OUTOFMEMORY;
    FlexPutI32(out.Data(), out.Size());
    if (QXFlexValidate(out.Data(), out.Size(), kQXFlexStrict | kQXFlexWithData) != out.Size()) return kE_FAIL;
    return target->Adopt(&out);
}
