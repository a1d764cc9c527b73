// The flex value iterators and the composite builders (commlibs/kqcom/flexdata/flexdata.h):
// element and attribute iterators, clusters from parts, arrays of strings
// and of nested values from nested pointer arrays.
//
// No locks: a container and its views are used by one thread at a time.
//
// Invariants:
//  1. An iterator walks only the committed, validated block of its owner:
//     element sizes come from QXFlexDataSize within the block, counts from
//     the container's own dimensions; every move is checked against the
//     element count (or the type entry) before it is made.
//  2. A builder measures everything it will write (in 64 bits) before the
//     block changes; a part that is not a valid value refuses the build and
//     leaves the target as it was.
#include <cstdarg>
#include <cstring>
#include <new>
#include <vector>

#include "commlibs/kqcom/flexdata/flexblob.h"
#include "commlibs/kqcom/flexdata/flexdata.h"
#include "commlibs/kqcom/flexdata/flexformat.h"

namespace {

// A container for a moment inside another's operation.
class TempFlex final : public CZPFlex {
public:
    ~TempFlex() override = default;
};

} // namespace

// ---- Creating iterators ----

namespace {

// A new iterator of a kind over a container, in *out even when its Init
// fails (the caller lets it go).
template <class Itr> KQResult NewIterator(CZPFlex* container, IFlexData** out) {
    // The object goes into *out before Init runs, so a failed Init still leaves the caller holding
    // an iterator to release; only a failed allocation leaves *out null.
    if (!out) return kE_POINTER;
    Itr* it = new (std::nothrow) Itr();
    *out = it;
    if (!it) return kE_OUTOFMEMORY;
    return it->Init(container);
}

} // namespace

KQResult CZPFlex::CreateElementIterator(IFlexData** out) {
    return NewIterator<CZPFlexItr>(this, out);
}

KQResult CZPFlex::CreateAttributeIterator(IFlexData** out) {
    return NewIterator<CZPFlexAttrItr>(this, out);
}

// ---- Element iterator ----

KQResult CZPFlexItr::Init(CZPFlex* container) {
    if (!container->mHasValue) return kE_FAIL;
    const uInt16 code = container->Code();
    if (code != kFlexArray && code != kFlexCluster) return kE_FAIL;
    const int32 count = container->GetNumElements();
    // An empty array or cluster gets no iterator: an iterator that is set up stands on a current
    // element, and here there is none.
    if (count <= 0) return kE_FAIL;
    // The link goes to the Owner of the block and not to the container, which may itself be a
    // view. All positions kept below are offsets from Base().
    Link(container->Owner());
    mContainerCode = code;
    mCount = count;
    // The type entry starts with a 2-byte code and a 2-byte count (dimensions or parts); the first
    // element description record, an int32 length and then the description, follows those 4 bytes.
    mFirstRecord = container->mType + 4;
    mFirstData = container->mData;
    mDataEnd = container->mData + container->mDataSize; // a cluster's data is even
    // mDataEnd holds only for the block as it is now. DeriveCurrent compares this mark with the
    // owner's edit count before it relies on it.
    mEditMark = Owner()->mEdits;
    if (code == kFlexArray) {
        // An array's data opens with one int32 per dimension; the elements start behind them, 8
        // bytes in for two dimensions.
        mFirstData += 4 * container->GetNumDims();
        const uChar* type = nullptr;
        const uChar* record = Base() + mFirstRecord;
        QXFlexDescriptionSize(record + 4, record + FlexGetI32(record), &type);
        mFixed = QXFlexIsFixedSize(FlexGetU16(type));
    }
    return Reset();
}

// Shifts the two remembered starts after count bytes at off changed size by delta. With off 20,
// count 4 and delta 6, a start at 24 moves to 30 and one at 20 stays. keepAt matters only for an
// insertion (count 0) exactly at a start: it leaves that start in front of the new bytes. mDataEnd
// is not shifted; DeriveCurrent stops using it once the edit count differs.
void CZPFlexItr::MoveExtra(int32 off, int32 count, int32 delta, bool keepAt) {
    for (int32* x : {&mFirstRecord, &mFirstData}) {
        if (keepAt && *x == off) continue;
        if (*x >= off + count) *x += delta;
    }
}

KQResult CZPFlexItr::Reset() {
    if (!mPrev || mCount <= 0) return kE_FAIL;
    mIndex = 0;
    mStart = mFirstRecord;
    mData = mFirstData;
    // The element's data does not follow its description record, so the record's length covers the
    // description alone. CZPFlexBuildClusterParts relies on this flag to size a part.
    mDataSeparate = true;
    mHasValue = true;
    DeriveCurrent();
    return kS_OK;
}

// The distance from the current element's data to the next. A fixed 1-byte element steps 1, as
// arrays pack them; a variable one of 5 bytes steps 6.
int64 CZPFlexItr::Step() {
    if (mFixed) return QXFlexArrayBytes(Code(), 1);
    // The current element's size was measured when it became current.
    return QXFlexEven(mDataSize);
}

// Sets the type and size of the element at mStart and mData. The last part of a cluster owns all
// the data that is left, so its size is a subtraction and its contents need no further measuring.
// Every other element, and any element after an edit, goes through DeriveElement.
void CZPFlexItr::DeriveCurrent() {
    const CZPFlex* o = Owner();
    const bool last = mContainerCode == kFlexCluster && mIndex == mCount - 1;
    const int64 rest = int64(mDataEnd) - mData;
    // Above 2 bytes the rest is the element's size rounded up to even, as
    // DeriveElement keeps it; below, the odd size must be measured.
    if (!last || o->mEdits != mEditMark || rest <= 2 || mDataEnd > o->mBlock.Size()) {
        DeriveElement();
        return;
    }
    uChar* base = Base();
    const uChar* record = base + mStart;
    const uChar* type = nullptr;
    QXFlexDescriptionSize(record + 4, record + FlexGetI32(record), &type);
    mType = int32(type - base);
    mDataSize = int32(rest);
}

KQResult CZPFlexItr::Next(int32 count) {
    // The sum is formed in 64 bits and checked before anything moves, so a refused move keeps the
    // current element. With 5 elements and index 3, count 1 reaches index 4 and count 2 fails;
    // count 0 stays in place.
    if (!mHasValue || !mPrev || count < 0 || int64(mIndex) + count >= mCount) return kE_FAIL;
    // Elements of equal size are skipped with one multiplication: three 8-byte elements move mData
    // by 24. mStart stays, since the elements of an array share one description record.
    if (mFixed) {
        mData += int32(int64(count) * Step());
    } else {
        // A variable element's start is known only from the sizes before it, so each one stepped
        // over is derived in turn. The one landed on is left to DeriveCurrent, which may avoid
        // measuring it.
        for (int32 i = 0; i < count; ++i) {
            const int64 step = Step();
            if (step < 0) return kE_FAIL; // cannot happen in a validated block
            mData += int32(step);
            // Each part of a cluster has its own record, whose length counts itself, so adding it
            // lands on the next record. This comes after Step, which still needs the old element's
            // type and size.
            if (mContainerCode == kFlexCluster) mStart += FlexGetI32(Start());
            if (i + 1 < count) DeriveElement(); // an element stepped over
        }
    }
    // The index must advance first: DeriveCurrent recognises the last part by it.
    mIndex += count;
    DeriveCurrent();
    return kS_OK;
}

KQResult CZPFlexItr::GetAttribute(IKQStr* name, IFlexData** out) {
    // For an element that is a nested value, the attributes asked for are those in the nested
    // value's own description, which lies in the element's data. A temporary view at mData makes
    // the base lookup search there.
    if (!mHasValue || Code() != kFlexVariant) return CZPFlex::GetAttribute(name, out);
    TempFlex nested;
    nested.ViewStored(Owner(), mData);
    return nested.GetAttribute(name, out);
}

KQResult CZPFlexItr::GetTaggedEntry(int32 id, IFlexData** out) {
    // As in GetAttribute, a nested value is searched in its own description.
    if (!mHasValue || Code() != kFlexVariant) return CZPFlex::GetTaggedEntry(id, out);
    TempFlex nested;
    nested.ViewStored(Owner(), mData);
    return nested.GetTaggedEntry(id, out);
}

// ---- Attribute iterator ----

CZPFlexAttrItr::~CZPFlexAttrItr() {
    if (mContainer) mContainer->Release();
}

KQResult CZPFlexAttrItr::Init(CZPFlex* container) {
    if (!container->mHasValue) return kE_FAIL;
    mContainer = new (std::nothrow) TempFlex();
    if (!mContainer) return kE_OUTOFMEMORY;
    // Reset and Next read this view, which the iterator owns and releases, and not the caller's
    // container object.
    mContainer->ViewLike(container);
    return Reset();
}

// Finds the first tagged entry at or after offset at, or -1 once the type entry is reached.
// Entries without the header flag take 2 bytes; a tagged one is a 2-byte code and a whole value
// whose length counts itself, so an entry at 10 with length 8 ends at 20. Entries with the id
// kFlexNameId are passed over and not reported. The argument must be the start of an entry, or
// value bytes would be read as codes.
int32 CZPFlexAttrItr::TagFrom(int32 at) {
    if (!mContainer || !mContainer->mHasValue) return -1;
    const uChar* base = mContainer->Base();
    const int32 end = mContainer->mType;
    while (at < end) {
        const uInt16 code = FlexGetU16(base + at);
        if ((code & kFlexFlagMask) != kFlexHeaderFlag) {
            at += 2;
            continue;
        }
        if ((code & kFlexIdMask) != kFlexNameId) return at;
        at += 2 + FlexGetI32(base + at + 2);
    }
    return -1;
}

KQResult CZPFlexAttrItr::Reset() {
    // The 4 bytes skipped are the value's length field; the entries begin behind it.
    const int32 entry = mContainer && mContainer->mHasValue ? TagFrom(mContainer->mStart + 4) : -1;
    if (entry < 0) {
        Detach();
        return kE_FAIL;
    }
    // The view starts behind the entry's 2-byte code, at the value itself. Next depends on this
    // when it takes mStart - 2 as the entry's offset.
    ViewStored(mContainer->Owner(), entry + 2);
    return kS_OK;
}

KQResult CZPFlexAttrItr::Next(int32 count) {
    if (count < 0 || !mHasValue) return kE_FAIL;
    // The search runs on a local offset and the view moves only when all count steps succeed, so
    // running out of attributes leaves the current one in place.
    int32 entry = mStart - 2;
    for (int32 i = 0; i < count; ++i) {
        entry = TagFrom(entry + 2 + FlexGetI32(Base() + entry + 2));
        if (entry < 0) return kE_FAIL;
    }
    if (entry != mStart - 2) ViewStored(mContainer->Owner(), entry + 2);
    return kS_OK;
}

// ---- Builders ----

namespace {

// The description (tags included) and data of a part.
struct Part {
    // The pointers refer to the block of the container given as the part, so they must be used up
    // before a block that may be the target's is replaced.
    const uChar* desc = nullptr;
    int32 descSize = 0;
    const uChar* data = nullptr; // null: the default data of code
    int64 dataSize = 0;
    uInt16 code = 0;
};

} // namespace

// Builds a cluster in three passes: measure each part, copy all of them into separate buffers,
// then replace the target's value. A part is either a CZPFlex pointer or a bare type code standing
// for that code's default data; kQXFlexPartPointerFrom divides the two ranges. Two bare codes give
// a description of 4 + 6 + 6 = 16 bytes.
KQResult CZPFlexBuildClusterParts(CZPFlex* target, int32 count, const uintptr_t* parts) {
    if (!target) return kE_POINTER;
    if (count < 0 || count > kQXFlexMaxClusterParts || (count > 0 && !parts)) return kE_INVALIDARG;
    Part p[kQXFlexMaxClusterParts];
    int64 descSize = 4;
    int64 dataSize = 0;
    for (int32 i = 0; i < count; ++i) {
        if (parts[i] >= kQXFlexPartPointerFrom) {
            CZPFlex* f = reinterpret_cast<CZPFlex*>(parts[i]);
            if (!f->mHasValue) return kE_INVALIDARG;
            p[i].desc = f->Start() + 4;
            // With separate data the record's length covers the description only. Otherwise the
            // stored length includes the data too, so the description is what lies between the
            // length field and the data.
            p[i].descSize = f->mDataSeparate ? FlexGetI32(f->Start()) - 4 : f->mData - f->mStart - 4;
            p[i].data = f->Data();
            const uChar* record = f->Start();
            // Separate data is measured again because mDataSize may be rounded up to even there,
            // as DeriveCurrent does for the last part of a cluster.
            p[i].dataSize = f->mDataSeparate ? QXFlexDataSize(f->Type(), record + FlexGetI32(record), f->Data(),
                                                              f->Base() + f->Owner()->mBlock.Size())
                                             : f->mDataSize;
            if (p[i].dataSize < 0) return kE_FAIL;
        } else {
            p[i].code = uInt16(parts[i]);
            p[i].descSize = 2;
            p[i].dataSize = QXFlexDefaultDataSize(p[i].code);
            if (p[i].dataSize < 0) return kE_INVALIDARG;
        }
        descSize += 4 + p[i].descSize;
        // Parts start at even offsets, so a part of 3 data bytes takes 4.
        dataSize += QXFlexEven(p[i].dataSize);
    }
    if (descSize + dataSize > kQXFlexMaxBlock - 16) return kE_OUTOFMEMORY;
    // The description first, apart: the parts may view the target's block.
    std::vector<uChar> desc;
    std::vector<uChar> data;
    try {
        desc.assign(size_t(descSize), 0);
        // The zero fill supplies the padding bytes after odd-sized parts and the zeroed bytes
        // QXFlexPutDefaultData expects.
        data.assign(size_t(dataSize), 0);
    } catch (const std::bad_alloc&) {
        return kE_OUTOFMEMORY;
    }
    FlexPutU16(desc.data(), kFlexCluster);
    FlexPutU16(desc.data() + 2, uInt16(count));
    size_t d = 4, o = 0;
    for (int32 i = 0; i < count; ++i) {
        FlexPutI32(desc.data() + d, 4 + p[i].descSize);
        if (p[i].desc)
            std::memcpy(desc.data() + d + 4, p[i].desc, size_t(p[i].descSize));
        else
            FlexPutU16(desc.data() + d + 4, p[i].code);
        d += 4 + size_t(p[i].descSize);
        if (p[i].data)
            std::memcpy(data.data() + o, p[i].data, size_t(p[i].dataSize));
        else
            QXFlexPutDefaultData(p[i].code, data.data() + o);
        o += size_t(QXFlexEven(p[i].dataSize));
    }
    KQResult r = target->Replace(desc.data(), int32(descSize), dataSize);
    if (KQFailed(r)) return r;
    if (dataSize > 0) std::memcpy(target->Data(), data.data(), size_t(dataSize));
    target->Owner()->mLengthDirty = true;
    return target->Commit();
}

// Each variable argument is read as uintptr_t, so callers must pass type codes with that type too;
// a plain int does not match where pointers are wider. The count is checked first because parts
// has a fixed size.
KQResult CZPFlexBuildCluster(CZPFlex* target, int32 count, ...) {
    if (count < 0 || count > kQXFlexMaxClusterParts) return kE_INVALIDARG;
    uintptr_t parts[kQXFlexMaxClusterParts];
    va_list ap;
    va_start(ap, count);
    for (int32 i = 0; i < count; ++i)
        parts[i] = va_arg(ap, uintptr_t);
    va_end(ap);
    return CZPFlexBuildClusterParts(target, count, parts);
}

namespace {

// The elements of nested pointer arrays in row-major order.
template <class Fn> bool Walk(const void* level, const int32* dims, int32 ndims, Fn&& fn) {
    const void* const* ptrs = static_cast<const void* const*>(level);
    if (!ptrs) return false;
    for (int32 i = 0; i < dims[0]; ++i) {
        if (ndims == 1) {
            if (!fn(ptrs[i])) return false;
        } else if (!Walk(ptrs[i], dims + 1, ndims - 1, fn)) {
            return false;
        }
    }
    return true;
}

} // namespace

KQResult CZPFlex::SetStringArray(int32 code, int32 ndims, const int32* dims, const void* pointers, int32) {
    if (code != kFlexString && code != kFlexWString) return kE_INVALIDARG;
    int64 count = 0;
    // QXFlexElementCount accepts zero dimensions, but Walk reads dims[0], so at least one is
    // required here.
    if (ndims < 1 || !QXFlexElementCount(dims, ndims, &count)) return kE_INVALIDARG;
    const bool wide = code == kFlexWString;
    // Measure first.
    int64 bytes = 0;
    // With a size of 0 among the dimensions, pointers is not looked at and may be null; the value
    // then holds its dimensions alone.
    if (count > 0) {
        const bool ok = Walk(pointers, dims, ndims, [&](const void* e) {
            int64 n = 0;
            if (wide) {
                for (const char16_t* w = static_cast<const char16_t*>(e); w && w[n]; ++n) {
                }
                bytes += 4 + 2 * n;
            } else {
                n = e ? int64(std::strlen(static_cast<const char*>(e))) : 0;
                // Each string is an int32 character count and its characters without a terminator,
                // padded to even: "abc" takes 4 + 4 bytes here and 4 + 6 as a wide string. A null
                // pointer counts as an empty string.
                bytes += 4 + QXFlexEven(n);
            }
            return bytes <= kQXFlexMaxBlock;
        });
        if (!ok) return pointers ? kE_OUTOFMEMORY : kE_POINTER;
    }
    const int64 size = 4 * int64(ndims) + bytes;
    if (size > kQXFlexMaxBlock - 64) return kE_OUTOFMEMORY;
    // Code, dimension count, then one element record of length 6 (the length itself and a 2-byte
    // code): 10 bytes however many elements follow.
    uChar entry[10];
    FlexPutU16(entry, kFlexArray);
    FlexPutU16(entry + 2, uInt16(ndims));
    FlexPutI32(entry + 4, 6);
    FlexPutU16(entry + 8, uInt16(code));
    const KQResult r = Replace(entry, 10, size);
    if (KQFailed(r)) return r;
    uChar* d = Data();
    for (int32 i = 0; i < ndims; ++i)
        FlexPutI32(d + 4 * i, dims[i]);
    uChar* q = d + 4 * ndims;
    if (count > 0) {
        // This pass must see the same strings as the measuring one, which fixed the size of the
        // block being filled.
        Walk(pointers, dims, ndims, [&](const void* e) {
            int32 n = 0;
            if (wide) {
                const char16_t* w = static_cast<const char16_t*>(e);
                while (w && w[n])
                    ++n;
                FlexPutI32(q, n);
                if (n) std::memcpy(q + 4, w, size_t(n) * 2);
                q += 4 + 2 * n;
            } else {
                n = e ? int32(std::strlen(static_cast<const char*>(e))) : 0;
                FlexPutI32(q, n);
                if (n) std::memcpy(q + 4, e, size_t(n));
                q += 4 + QXFlexEven(n);
            }
            return true;
        });
    }
    Owner()->mLengthDirty = true;
    return Commit();
}

// Each element pointer is an IKQBlob whose buffer is one complete value block. The blocks are
// stored end to end, each telling its own length: two of 8 bytes under dimensions {2} give 4 + 16
// = 20 bytes of data.
KQResult CZPFlex::SetFlexArray(int32 ndims, const int32* dims, const void* pointers, int32) {
    int64 count = 0;
    if (ndims < 1 || !QXFlexElementCount(dims, ndims, &count)) return kE_INVALIDARG;
    int64 bytes = 0;
    // Walk answers only false, so the reason for a refused element is kept here; when it is still
    // kS_OK, the walk ended for another cause, such as the size limit.
    KQResult bad = kS_OK;
    const auto measure = [&](const void* e) {
        // The cast from void* adjusts nothing, so the caller must store the IKQBlob pointer
        // itself, not one to another base of the same object.
        IKQBlob* b = static_cast<IKQBlob*>(const_cast<void*>(e));
        if (!b) {
            bad = kE_POINTER;
            return false;
        }
        const uChar* p = b->GetBuffer();
        const int32 n = b->GetSize();
        // Comparing with n refuses -1 and also any block whose total differs from the buffer size,
        // which would misplace the elements after it.
        if (!p || QXFlexValidate(p, n, kQXFlexStrict | kQXFlexWithData) != n) {
            bad = kE_FAIL;
            return false;
        }
        bytes += n;
        return bytes <= kQXFlexMaxBlock;
    };
    if (count > 0 && !Walk(pointers, dims, ndims, measure)) return bad != kS_OK ? bad : kE_OUTOFMEMORY;
    const int64 size = 4 * int64(ndims) + bytes;
    if (size > kQXFlexMaxBlock - 64) return kE_OUTOFMEMORY;
    // The elements may view this block: they are gathered before it changes.
    std::vector<uChar> elements;
    try {
        // Reserving the measured total means the inserts below, outside this try, have the room
        // they need.
        elements.reserve(size_t(bytes));
    } catch (const std::bad_alloc&) {
        return kE_OUTOFMEMORY;
    }
    if (count > 0) {
        Walk(pointers, dims, ndims, [&](const void* e) {
            IKQBlob* b = static_cast<IKQBlob*>(const_cast<void*>(e));
            elements.insert(elements.end(), b->GetBuffer(), b->GetBuffer() + b->GetSize());
            return true;
        });
    }
    uChar entry[10];
    FlexPutU16(entry, kFlexArray);
    FlexPutU16(entry + 2, uInt16(ndims));
    FlexPutI32(entry + 4, 6);
    FlexPutU16(entry + 8, kFlexVariant);
    const KQResult r = Replace(entry, 10, size);
    if (KQFailed(r)) return r;
    uChar* d = Data();
    for (int32 i = 0; i < ndims; ++i)
        FlexPutI32(d + 4 * i, dims[i]);
    // An empty vector may answer a null data pointer, which memcpy must not be given.
    if (!elements.empty()) std::memcpy(d + 4 * ndims, elements.data(), elements.size());
    Owner()->mLengthDirty = true;
    return Commit();
}
