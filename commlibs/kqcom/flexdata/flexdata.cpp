// The flex value container (commlibs/kqcom/flexdata/flexdata.h): ownership and views, typed
// setters and getters, copies, blobs, streams, arrays and attributes.
//
// No locks: a container and its views are used by one thread at a time.
//
// Invariants:
//  1. A container's positions (value start, type entry, data) are offsets
//     into its owner's block, so a block that moves when it grows leaves
//     them right; an edit shifts the offsets of every view after it.
//  2. Every block an owner takes from outside (blob, stream, flattened
//     bytes, another container) passes the strict validity test with data
//     first; every edit ends with a commit that rewrites the lengths and
//     derives each view's type entry and data again from the block.
//  3. An edit that cannot get memory leaves the block and every view as
//     they were (E_OUTOFMEMORY).
#include "commlibs/kqcom/flexdata/flexdata.h"

#include <cstring>
#include <new>
#include <string>

#include "commlibs/kqcom/flexdata/flexblob.h"
#include "commlibs/kqcom/flexdata/flexformat.h"
#include "commlibs/kqcom/kqcore/kqstream.h"

namespace {

// A double as the nearest float; beyond the float range an infinity.
float NarrowToFloat(double v) {
    // The largest finite float. Converting a double beyond the float range is undefined in C++, so
    // both ends are handled first. A NaN fails both comparisons and goes through the plain
    // conversion, which keeps it a NaN.
    constexpr double kMax = 3.4028234663852886e38;
    if (v > kMax) return __builtin_inff();
    if (v < -kMax) return -__builtin_inff();
    return float(v);
}

// Answered by a container of this library alone, with itself: a copy from
// it may trust its checked block (CZPFlex::HoldsCheckedValue). Not of the
// framework's numbering, so no other object answers it.
constexpr KQGUID kIIDQXFlexSelf{0x51584658, 0x0001, 0x0001, {0x51, 0x58, 0x46, 0x4C, 0x45, 0x58, 0x00, 0x01}};

// The size of a scalar code's data, or -1 for a code that is no scalar.
int32 ScalarSize(uInt16 code) {
    return QXFlexIsFixedSize(code) ? QXFlexFixedSize(code) : -1;
}

} // namespace

// ---- Life ----

CZPFlex::CZPFlex() = default;

// Builds the ten-byte block by hand: length at 0, type code at 4, value at 6, the same layout
// DeriveStored reads. If the block cannot be allocated, the constructor returns before any
// position is set.
CZPFlex::CZPFlex(int32 value) {
    if (KQFailed(mBlock.SetSize(10))) return;
    uChar* b = mBlock.Data();
    FlexPutI32(b, 10);
    FlexPutU16(b + 4, kFlexI32);
    FlexPutI32(b + 6, value);
    mStart = 0;
    mType = 4;
    mData = 6;
    mDataSize = 4;
    mHasValue = true;
}

// Link takes no reference on the owner, so an owner that goes away must empty its views here, or
// their mPrev would point at freed memory.
CZPFlex::~CZPFlex() {
    Detach();
}

KQResult CZPFlex::QueryInterface(const KQGUID& iid, void** out) {
    if (!out) return kE_POINTER;
    if (iid == kIIDUnknown || iid == kIIDFlexData) {
        *out = static_cast<IFlexData*>(this);
        AddRef();
        return kS_OK;
    }
    // The pointer goes out as a CZPFlex*, not as an IFlexData*, because CopyFrom casts the void
    // pointer straight back to CZPFlex*. The caller must release the added reference.
    if (iid == kIIDQXFlexSelf) {
        *out = this;
        AddRef();
        return kS_OK;
    }
    *out = nullptr;
    return kE_NOINTERFACE;
}

uInt32 CZPFlex::AddRef() {
    return uInt32(mRefCount.fetch_add(1, std::memory_order_relaxed) + 1);
}

uInt32 CZPFlex::Release() {
    // The acquire-release order makes the writes of other reference holders visible before the
    // delete. The count is kept in n because no member may be read afterwards.
    const int32 n = mRefCount.fetch_sub(1, std::memory_order_acq_rel) - 1;
    if (n == 0) delete this;
    return uInt32(n);
}

// ---- Chain and block ----

CZPFlex* CZPFlex::Owner() {
    // The owner is the head of the chain, the one object with no mPrev. The walk takes time linear
    // in the number of views ahead of this one.
    CZPFlex* o = this;
    while (o->mPrev)
        o = o->mPrev;
    return o;
}

// The pointer holds only until the block is resized or replaced, so it has to be fetched again
// after a Splice.
uChar* CZPFlex::Base() {
    return Owner()->mBlock.Data();
}

// Leaves this object as an empty container with no chain. An owner first empties and unlinks each
// of its views, then frees the block; a view only takes itself out of the chain, and the owner's
// block stays as it is.
void CZPFlex::Detach() {
    if (!mPrev) {
        CZPFlex* v = mNext;
        while (v) {
            // Read before the next statement clears the link, or the walk would end at the first
            // view.
            CZPFlex* next = v->mNext;
            v->mPrev = v->mNext = nullptr;
            v->mHasValue = false;
            v->mStart = v->mType = v->mData = v->mDataSize = 0;
            v->mDataSeparate = false;
            v = next;
        }
        mBlock.Free();
        mChecked = false;
        ++mEdits;
    } else {
        mPrev->mNext = mNext;
        if (mNext) mNext->mPrev = mPrev;
    }
    mPrev = mNext = nullptr;
    mHasValue = false;
    mDataSeparate = false;
    mLengthDirty = false;
    mStart = mType = mData = mDataSize = 0;
}

// Splice calls this for each object it keeps, with the edit's offset, removed count, size change
// and keepAt, so that further offsets can be moved too. Here there are none.
void CZPFlex::MoveExtra(int32, int32, int32, bool) {}

// Drops whatever this object held, including its own block and views, and inserts it directly
// behind the owner.
void CZPFlex::Link(CZPFlex* owner) {
    Detach();
    mPrev = owner;
    mNext = owner->mNext;
    if (mNext) mNext->mPrev = this;
    owner->mNext = this;
}

// The positions are read after Link has detached this object, so other must be neither this object
// nor one of its views; their positions would already be cleared.
void CZPFlex::ViewLike(CZPFlex* other) {
    Link(other->Owner());
    mStart = other->mStart;
    mType = other->mType;
    mData = other->mData;
    mDataSize = other->mDataSize;
    mDataSeparate = other->mDataSeparate;
    mHasValue = other->mHasValue;
}

void CZPFlex::ViewStored(CZPFlex* owner, int32 start) {
    Link(owner);
    mStart = start;
    mDataSeparate = false;
    DeriveStored();
}

// Reads a value stored in one piece: an int32 total, the description, then the data up to the
// total. For the int32 block of the constructor the total is 10 and the description 2, so the data
// starts at 0 + 4 + 2 = 6 and has 10 - 4 - 2 = 4 bytes. The length at mStart must already be
// right.
void CZPFlex::DeriveStored() {
    uChar* base = Base();
    const uChar* p = base + mStart;
    const int32 total = FlexGetI32(p);
    const uChar* type = nullptr;
    const int32 desc = QXFlexDescriptionSize(p + 4, p + total, &type);
    mType = int32(type - base);
    mData = mStart + 4 + desc;
    mDataSize = total - 4 - desc;
    mHasValue = true;
}

// For an element whose description record and data lie apart in the block: mStart is the record
// and mData the data. Only the type entry and the data size are worked out again; mData is taken
// as it stands, so Splice must have moved it correctly.
void CZPFlex::DeriveElement() {
    uChar* base = Base();
    const uChar* record = base + mStart;
    const uChar* type = nullptr;
    const int32 n = FlexGetI32(record);
    QXFlexDescriptionSize(record + 4, record + n, &type);
    mType = int32(type - base);
    const int64 size = QXFlexDataSize(type, record + n, base + mData, base + Owner()->mBlock.Size());
    // Sizes above 2 are rounded up to even, so 5 becomes 6, while a one-byte element keeps size 1.
    mDataSize = int32(size > 2 ? QXFlexEven(size) : size);
}

// Replaces count bytes at off with insert zero bytes and moves the offsets of the whole chain.
// With a 10-byte block, off 6, count 4 and insert 8, delta is 4, the block grows to 14, and
// offsets from 10 upwards move by 4. Lengths inside the block are stale until Commit, so the
// caller fills in the new bytes and then commits.
KQResult CZPFlex::Splice(int32 off, int32 count, int32 insert, bool keepAt) {
    CZPFlex* o = Owner();
    const int32 size = o->mBlock.Size();
    const int32 delta = insert - count;
    if (int64(size) + delta > kQXFlexMaxBlock) return kE_OUTOFMEMORY;
    // Growing comes before any byte or offset is touched, so a failed allocation can simply
    // return. Shrinking waits until the tail has been moved down, or its end would be cut off.
    if (delta > 0) {
        const KQResult r = o->mBlock.SetSize(size + delta);
        if (KQFailed(r)) return r;
    }
    uChar* b = o->mBlock.Data();
    std::memmove(b + off + insert, b + off + count, size_t(size - off - count));
    std::memset(b + off, 0, size_t(insert));
    if (delta < 0) o->mBlock.SetSize(size + delta); // shrinking keeps the bytes
    const auto shift = [&](int32& x) {
        // This matters for a pure insertion: with count 0, an offset equal to off would otherwise
        // count as behind the edit and move past the new bytes.
        if (keepAt && x == off) return;
        if (x >= off + count) x += delta;
    };
    for (CZPFlex* m = o; m;) {
        CZPFlex* next = m->mNext;
        // A view that starts inside the removed range loses its value. With keepAt, one that
        // starts exactly at off survives, since new content takes its place there. The owner is
        // excluded because detaching it would free the block.
        const bool inside = m->mStart >= off && m->mStart < off + count && !(keepAt && m->mStart == off);
        if (m != o && m->mHasValue && inside) {
            m->Detach(); // its bytes are gone
        } else {
            shift(m->mStart);
            shift(m->mType);
            shift(m->mData);
            m->MoveExtra(off, count, delta, keepAt);
        }
        m = next;
    }
    o->mLengthDirty = true;
    o->mChecked = false;
    ++o->mEdits;
    return kS_OK;
}

// Ends an edit. Without a Splice since the last commit there is nothing to do, as when SetScalar
// overwrites a value of the same type. The lengths are rewritten before the views are derived,
// because DeriveStored reads them. If the rewrite fails, mChecked stays false, as Splice left it,
// and no view is derived again.
KQResult CZPFlex::Commit() {
    CZPFlex* o = Owner();
    if (!o->mLengthDirty) return kS_OK;
    o->mLengthDirty = false;
    const int32 size = o->mBlock.Size();
    if (QXFlexCommitLengths(o->mBlock.Data(), size, kQXFlexStrict | kQXFlexWithData) != size) return kE_FAIL;
    o->mChecked = true;
    for (CZPFlex* m = o; m; m = m->mNext) {
        if (!m->mHasValue) continue;
        if (m->mDataSeparate)
            m->DeriveElement();
        else
            m->DeriveStored();
    }
    return kS_OK;
}

KQResult CZPFlex::TakeBlock(const uChar* bytes, int32 n) {
    // Six bytes are the least a value needs: four of length and two of type code. The validated
    // size must equal n, so a block with bytes left over is refused.
    if (!bytes || n < 6 || QXFlexValidate(bytes, n, kQXFlexStrict | kQXFlexWithData) != n) return kE_FAIL;
    KQByteVector copy;
    const KQResult r = copy.SetSize(n);
    if (KQFailed(r)) return r;
    std::memcpy(copy.Data(), bytes, size_t(n));
    return Adopt(&copy);
}

// Takes over a block that has already been validated; nothing here tests it before mChecked is
// set. An owner moves the vector in and loses its old views, while a view splices the bytes into
// its owner's block.
KQResult CZPFlex::Adopt(KQByteVector* block) {
    if (mPrev) {
        // A view takes the new value in place of its own in the owner's block.
        if (mDataSeparate || !mHasValue) return kE_FAIL;
        const int32 old = FlexGetI32(Start());
        // keepAt lets this view survive the replacement of its own bytes. Start() is called again
        // below because the block may have moved.
        const KQResult r = Splice(mStart, old, block->Size(), true);
        if (KQFailed(r)) return r;
        std::memcpy(Start(), block->Data(), size_t(block->Size()));
        return Commit();
    }
    Detach();
    mBlock = std::move(*block);
    mChecked = true; // every block adopted has passed the validity test
    ++mEdits;
    mStart = 0;
    DeriveStored();
    return kS_OK;
}

// For a view the answer is that of its owner's block. A pending length rewrite counts as
// unchecked, since the lengths do not yet fit the bytes.
bool CZPFlex::HoldsCheckedValue() {
    if (!mHasValue) return false;
    const CZPFlex* o = Owner();
    return o->mChecked && !o->mLengthDirty;
}

// ---- The byte-block interface ----

const uChar* CZPFlex::GetBuffer() {
    // An owner hands out its block even without a value, for instance after SetSize. An element
    // view gives null and size 0, because its description and data are not contiguous.
    if (!mPrev) return mBlock.Data();
    return mHasValue && !mDataSeparate ? Start() : nullptr;
}

int32 CZPFlex::GetSize() {
    if (!mPrev) return mBlock.Size();
    return mHasValue && !mDataSeparate ? FlexGetI32(Start()) : 0;
}

uChar* CZPFlex::GetOwnedBuffer() {
    return mPrev ? nullptr : mBlock.Data();
}

// Prepares a zeroed block with its length in front, but no value: mHasValue stays false. Four
// bytes is the minimum because the length itself is written.
KQResult CZPFlex::SetSize(int32 n, int32) {
    if (mHasValue || mPrev || n < 4) return kE_FAIL;
    const KQResult r = mBlock.SetSize(n);
    if (KQFailed(r)) return r;
    mChecked = false;
    ++mEdits;
    std::memset(mBlock.Data(), 0, size_t(n));
    FlexPutI32(mBlock.Data(), n);
    return kS_OK;
}

// ---- Types ----

KQResult CZPFlex::Replace(const uChar* typeEntry, int32 typeLen, int64 dataSize) {
    // Sets a new type entry with zeroed data; the caller must then fill Data() and call Commit. A
    // one-character string has 4 + 1 = 5 data bytes, padded to 6, so a new block takes 4 + 2 + 6 =
    // 12 bytes. typeEntry must lie outside this block, which may move before the entry is copied.
    const int64 padded = QXFlexEven(dataSize);
    if (!mHasValue) {
        if (mPrev) return kE_FAIL;
        const int64 total = 4 + typeLen + padded;
        if (total > kQXFlexMaxBlock) return kE_OUTOFMEMORY;
        KQByteVector b;
        const KQResult r = b.SetSize(int32(total));
        if (KQFailed(r)) return r;
        std::memset(b.Data(), 0, size_t(total));
        FlexPutI32(b.Data(), int32(total));
        std::memcpy(b.Data() + 4, typeEntry, size_t(typeLen));
        // Only now is the old state dropped, after the new block has been allocated and filled.
        Detach();
        mBlock = std::move(b); // not yet checked: its data is still to come
        ++mEdits;
        mStart = 0;
        DeriveStored();
        return kS_OK;
    }
    if (mDataSeparate) return kE_FAIL;
    // The edit starts at the type entry, not at the value's start, so whatever the description
    // holds ahead of the type entry is kept.
    const int32 at = mType;
    const int32 old = mData + mDataSize - mType;
    if (typeLen + padded - old + Owner()->mBlock.Size() > kQXFlexMaxBlock) return kE_OUTOFMEMORY;
    const KQResult r = Splice(at, old, int32(typeLen + padded), true);
    if (KQFailed(r)) return r;
    std::memcpy(Base() + at, typeEntry, size_t(typeLen));
    // Set by hand because the caller writes through Data() before Commit can derive the positions
    // again.
    mType = at;
    mData = at + typeLen;
    mDataSize = int32(padded);
    return kS_OK;
}

KQResult CZPFlex::SetType(int32 code) {
    const uInt16 c = uInt16(code);
    // The comparison refuses codes that do not fit in 16 bits.
    const int32 size = code == c ? QXFlexDefaultDataSize(c) : -1;
    if (size < 0 || mDataSeparate) return kE_FAIL;
    uChar entry[2];
    FlexPutU16(entry, c);
    KQResult r = Replace(entry, 2, size);
    if (KQFailed(r)) return r;
    // Written before Commit, which tests the data along with the types.
    QXFlexPutDefaultData(c, Data());
    return Commit();
}

int32 CZPFlex::GetType() {
    // The code is sign-extended: 0x8001 is returned as -32767. An empty container gives 0.
    return mHasValue ? int32(int16(Code())) : 0;
}

// ---- Typed setters and getters ----

KQResult CZPFlex::SetScalar(uInt16 code, const void* bytes) {
    // With a matching code the bytes are overwritten in place, which also works for an element
    // view; a change of type goes through SetType, which refuses such a view. The code must be a
    // scalar one, as ScalarSize gives -1 otherwise and the copy length would be huge.
    if (!mHasValue || Code() != code) {
        const KQResult r = SetType(code);
        if (KQFailed(r)) return r;
    }
    std::memcpy(Data(), bytes, size_t(ScalarSize(code)));
    return Commit();
}

// Stores a count followed by the units. The count is in units, not bytes: three wide units give a
// count of 3 and 4 + 6 = 10 bytes of data. A negative count is taken as 0. The units must lie
// outside this container's block, because the old data is overwritten before they are copied.
KQResult CZPFlex::SetCounted(uInt16 code, const void* units, int32 count, int32 unitSize) {
    if (count < 0) count = 0;
    const int64 bytes = int64(count) * unitSize;
    const int64 size = 4 + bytes;
    // The margin of 16 leaves room for the length, the type entry and a padding byte, and keeps
    // the casts to int32 below in range.
    if (size > kQXFlexMaxBlock - 16) return kE_OUTOFMEMORY;
    if (bytes > 0 && !units) return kE_POINTER;
    KQResult r;
    if (mHasValue && Code() == code) {
        // The same kind: the data is resized in place.
        const int32 at = mData;
        r = Splice(at, mDataSize, int32(QXFlexEven(size)), true);
        if (KQSucceeded(r)) {
            mData = at;
            mDataSize = int32(QXFlexEven(size));
        }
    } else {
        uChar entry[2];
        FlexPutU16(entry, code);
        r = Replace(entry, 2, size);
    }
    if (KQFailed(r)) return r;
    FlexPutI32(Data(), count);
    if (bytes > 0) std::memcpy(Data() + 4, units, size_t(bytes));
    return Commit();
}

KQResult CZPFlex::SetBoolean(int32 value) {
    const uChar b = uChar(value);
    return SetScalar(kFlexBoolean, &b);
}
// Only the low eight bits are stored, with no range check: 300 becomes 44. The 16-bit setters cut
// in the same way, so 70000 becomes 4464.
KQResult CZPFlex::SetI8(int32 value) {
    const uChar b = uChar(value);
    return SetScalar(kFlexI8, &b);
}
KQResult CZPFlex::SetU8(int32 value) {
    const uChar b = uChar(value);
    return SetScalar(kFlexU8, &b);
}
KQResult CZPFlex::SetI16(int32 value) {
    uChar b[2];
    FlexPutU16(b, uInt16(value));
    return SetScalar(kFlexI16, b);
}
KQResult CZPFlex::SetU16(int32 value) {
    uChar b[2];
    FlexPutU16(b, uInt16(value));
    return SetScalar(kFlexU16, b);
}
KQResult CZPFlex::SetLong(int32 value) {
    return SetScalar(kFlexI32, &value);
}
KQResult CZPFlex::SetULong(uInt32 value) {
    return SetScalar(kFlexU32, &value);
}
KQResult CZPFlex::SetInt64(int64 value) {
    return SetScalar(kFlexI64, &value);
}
KQResult CZPFlex::SetUInt64(uInt64 value) {
    return SetScalar(kFlexU64, &value);
}
KQResult CZPFlex::SetDouble(double value) {
    return SetScalar(kFlexDBL, &value);
}
KQResult CZPFlex::SetComplexSingle(float re, float im) {
    const float v[2] = {re, im};
    return SetScalar(kFlexCSG, v);
}
KQResult CZPFlex::SetComplexDouble(double re, double im) {
    const double v[2] = {re, im};
    return SetScalar(kFlexCDB, v);
}

// As in the getters that follow, the stored code goes to the reader along with the data, so the
// reader decides which types convert. A null pointer is reported before an empty container.
KQResult CZPFlex::GetBoolean(int32* value) {
    if (!value) return kE_POINTER;
    return mHasValue ? QXFlexReadBoolean(Code(), Data(), value) : kE_FAIL;
}
KQResult CZPFlex::GetLong(int32* value) {
    if (!value) return kE_POINTER;
    return mHasValue ? QXFlexReadLong(Code(), Data(), value) : kE_FAIL;
}
KQResult CZPFlex::GetULong(uInt32* value) {
    if (!value) return kE_POINTER;
    return mHasValue ? QXFlexReadULong(Code(), Data(), value) : kE_FAIL;
}
KQResult CZPFlex::GetInt64(int64* value) {
    if (!value) return kE_POINTER;
    return mHasValue ? QXFlexReadInt64(Code(), Data(), value) : kE_FAIL;
}
KQResult CZPFlex::GetUInt64(uInt64* value) {
    if (!value) return kE_POINTER;
    return mHasValue ? QXFlexReadUInt64(Code(), Data(), value) : kE_FAIL;
}
KQResult CZPFlex::GetDouble(double* value) {
    if (!value) return kE_POINTER;
    return mHasValue ? QXFlexReadDouble(Code(), Data(), value) : kE_FAIL;
}
KQResult CZPFlex::GetComplexSingle(float* re, float* im) {
    if (!re || !im) return kE_POINTER;
    return mHasValue ? QXFlexReadComplexSingle(Code(), Data(), re, im) : kE_FAIL;
}
KQResult CZPFlex::GetComplexDouble(double* re, double* im) {
    if (!re || !im) return kE_POINTER;
    return mHasValue ? QXFlexReadComplexDouble(Code(), Data(), re, im) : kE_FAIL;
}

KQResult CZPFlex::SetString(IKQStr* text) {
    if (!text) return kE_POINTER;
    return SetCounted(kFlexString, text->GetBuffer(), text->GetLength(), 1);
}
KQResult CZPFlex::SetWString(IKQWStr* text) {
    if (!text) return kE_POINTER;
    return SetCounted(kFlexWString, text->GetBuffer(), text->GetLength(), 2);
}
KQResult CZPFlex::SetByteString(IKQBytes* bytes) {
    if (!bytes) return kE_POINTER;
    return SetCounted(kFlexByteString, bytes->GetBuffer(), bytes->GetLength(), 1);
}

namespace {

// The units of a counted value {int32 n, units} as a wide text.
std::u16string WideUnits(const uChar* data) {
    const int32 n = FlexGetI32(data);
    std::u16string s(size_t(n), u'\0');
    // Copied rather than read through a char16_t pointer, since the units sit in a byte block at
    // an offset that need not be aligned for them.
    std::memcpy(s.data(), data + 4, size_t(n) * 2);
    return s;
}

// The length is set before the write buffer is asked for. With n of 0 nothing is copied and units
// is not read.
template <class Unit> KQResult Fill(IKQBuffer<Unit>* out, const Unit* units, int32 n) {
    const KQResult r = out->SetLength(n, 0);
    if (KQFailed(r)) return r;
    if (n > 0) std::memcpy(out->GetWriteBuffer(), units, size_t(n) * sizeof(Unit));
    return kS_OK;
}

} // namespace

KQResult CZPFlex::GetString(IKQStr* text) {
    if (!text) return kE_POINTER;
    if (!mHasValue) return kE_FAIL;
    const uChar* d = Data();
    if (Code() == kFlexString) return Fill(text, reinterpret_cast<const char*>(d + 4), FlexGetI32(d));
    if (Code() == kFlexWString) {
        const std::u16string w = WideUnits(d);
        const std::string s = KQWideToNarrow(w.data(), int32(w.size()));
        return Fill(text, s.data(), int32(s.size()));
    }
    return kDISP_E_TYPEMISMATCH;
}

KQResult CZPFlex::GetWString(IKQWStr* text) {
    if (!text) return kE_POINTER;
    if (!mHasValue) return kE_FAIL;
    const uChar* d = Data();
    if (Code() == kFlexWString) {
        const std::u16string w = WideUnits(d);
        return Fill(text, w.data(), int32(w.size()));
    }
    if (Code() == kFlexString) {
        const int32 n = FlexGetI32(d);
        std::u16string w(size_t(n), u'\0');
        // Each byte becomes one unit of the same value, so 0xE9 turns into 0x00E9; no code page is
        // applied.
        for (int32 i = 0; i < n; ++i)
            w[size_t(i)] = char16_t(d[4 + i]);
        return Fill(text, w.data(), n);
    }
    return kDISP_E_TYPEMISMATCH;
}

KQResult CZPFlex::GetByteString(IKQBytes* bytes) {
    if (!bytes) return kE_POINTER;
    if (!mHasValue) return kE_FAIL;
    if (Code() != kFlexByteString) return kDISP_E_TYPEMISMATCH;
    return Fill(bytes, Data() + 4, FlexGetI32(Data()));
}

// ---- Copies, blobs, streams ----

int32 CZPFlex::ValueLength() {
    // The size of the value as one self-contained block. For an element the padded data is added
    // to its record: a 6-byte record and 4 bytes of data give 10, the same size as a stored int32.
    if (!mDataSeparate) return FlexGetI32(Start());
    return FlexGetI32(Start()) + int32(QXFlexEven(mDataSize));
}

KQResult CZPFlex::CopyToBlob(IKQBlob* blob) {
    if (!blob) return kE_POINTER;
    if (!mHasValue) return kE_FAIL;
    const int32 n = ValueLength();
    KQResult r = blob->SetSize(n, 1);
    if (KQFailed(r)) return r;
    uChar* out = blob->GetOwnedBuffer();
    // The blob must offer writable memory of at least n bytes, whatever its SetSize returned.
    if (!out || blob->GetSize() < n) return kE_FAIL;
    if (!mDataSeparate) {
        std::memcpy(out, Start(), size_t(n));
        return kS_OK;
    }
    // An element: its description record, its data, the total in front.
    const int32 record = FlexGetI32(Start());
    std::memcpy(out, Start(), size_t(record));
    // Clears the padding too: a one-byte element fills one of its two bytes and the other stays 0.
    std::memset(out + record, 0, size_t(n - record));
    std::memcpy(out + record, Data(), size_t(mDataSize));
    // Comes last because the copied record brought its own shorter length, for instance 6 where
    // the whole value takes 10.
    FlexPutI32(out, n);
    return kS_OK;
}

KQResult CZPFlex::CopyFrom(IFlexData* source) {
    if (!source) return kE_POINTER;
    // Copying a container onto itself succeeds without work if it is an owner with a value. A view
    // is refused in either case.
    if (source == static_cast<IFlexData*>(this)) return mHasValue && !mPrev ? kS_OK : kE_FAIL;
    if (mPrev) return kE_FAIL;
    // A container of this library whose block is known valid hands over a
    // value that needs no second walk; any other source is checked.
    void* self = nullptr;
    bool checked = false;
    if (KQSucceeded(source->QueryInterface(kIIDQXFlexSelf, &self)) && self) {
        CZPFlex* from = static_cast<CZPFlex*>(self);
        checked = from->HoldsCheckedValue();
        // Only the flag was needed; the caller's own reference keeps the source alive for the
        // copy.
        from->Release();
    }
    QXFlexVectorBlob copy; // first, as the source may be a view of this block
    const KQResult r = source->CopyToBlob(&copy);
    if (KQFailed(r)) return r;
    if (!checked) return TakeBlock(copy.Bytes().Data(), copy.Bytes().Size());
    KQByteVector block = std::move(copy.Bytes());
    // TakeBlock makes this size test itself; the path without a second check needs its own.
    if (block.Size() < 6) return kE_FAIL;
    return Adopt(&block);
}

KQResult CZPFlex::CopyTo(IFlexData* target) {
    if (!target) return kE_POINTER;
    return target->CopyFrom(this);
}

KQResult CZPFlex::SetFromBlob(IKQBlob* blob) {
    if (!blob) return kE_POINTER;
    if (mPrev) return kE_FAIL;
    const uChar* bytes = blob->GetBuffer();
    const int32 n = blob->GetSize();
    if (!bytes || n < 6) return kE_FAIL;
    KQByteVector copy; // first, as the blob may be this block
    KQResult r = copy.SetSize(n);
    if (KQFailed(r)) return r;
    std::memcpy(copy.Data(), bytes, size_t(n));
    // The private copy is tested, not the blob's memory, so the bytes adopted are exactly the
    // bytes that passed. A failure up to here leaves the old value in place.
    if (QXFlexValidate(copy.Data(), n, kQXFlexStrict | kQXFlexWithData) != n) return kE_FAIL;
    return Adopt(&copy);
}

// The old value is dropped before reading starts, so unlike SetFromBlob a failed load does not
// keep it. The container then takes an empty block, or has no value if even that cannot be made,
// and the read error is returned either way.
KQResult CZPFlex::Load(ISequentialStream* in) {
    if (!in) return kE_POINTER;
    if (mPrev) return kE_FAIL;
    Detach();
    KQByteVector block;
    const KQResult r = QXFlexReadBlock(in, mLoadCap, &block);
    if (KQSucceeded(r)) return Adopt(&block);
    if (KQSucceeded(QXFlexSetEmptyBlock(&block))) Adopt(&block);
    return r;
}

KQResult CZPFlex::Save(ISequentialStream* out) {
    if (!out) return kE_POINTER;
    // An element view is refused because the writer gets one pointer to a contiguous value with
    // its length in front.
    if (!mHasValue || mDataSeparate) return kE_FAIL;
    return QXFlexWriteBlock(out, Start());
}

// ---- Arrays ----

int32 CZPFlex::GetNumDims() {
    if (!mHasValue) return 0;
    // In an array's type entry the dimension count follows the code. A cluster is reported as one
    // dimension, whose size GetDim takes from the same place.
    if (Code() == kFlexArray) return int32(int16(FlexGetU16(Type() + 2)));
    return Code() == kFlexCluster ? 1 : 0;
}

int32 CZPFlex::GetDim(int32 index) {
    if (!mHasValue) return 0;
    if (Code() == kFlexCluster) return index == 0 ? int32(int16(FlexGetU16(Type() + 2))) : 0;
    if (Code() != kFlexArray || index < 0 || index >= GetNumDims()) return 0;
    // An array's dimension sizes are int32 values at the front of its data, ahead of the elements.
    return FlexGetI32(Data() + 4 * index);
}

int32 CZPFlex::GetNumElements() {
    if (!mHasValue) return 0;
    if (Code() == kFlexCluster) return GetDim(0);
    if (Code() != kFlexArray) return 0;
    // The dimension count must not exceed kQXFlexMaxDims, the room in this array. If the sizes
    // give no usable product, the result is 0.
    int32 dims[kQXFlexMaxDims];
    const int32 n = GetNumDims();
    for (int32 i = 0; i < n; ++i)
        dims[i] = GetDim(i);
    int64 count = 0;
    return QXFlexElementCount(dims, n, &count) ? int32(count) : 0;
}

// Accepts scalar element codes only and copies the elements as they are, so they must already have
// the stored layout. Null elements are allowed when there are no bytes to copy. Both dims and
// elements must lie outside this block, since they are read after Replace has changed it.
KQResult CZPFlex::SetArray(int32 code, int32 ndims, const int32* dims, int32, const void* elements, int32, int32) {
    const uInt16 c = uInt16(code);
    if (code != c || ScalarSize(c) < 0) return kE_INVALIDARG;
    int64 count = 0;
    if (!QXFlexElementCount(dims, ndims, &count)) return kE_INVALIDARG;
    const int64 bytes = QXFlexArrayBytes(c, count);
    if (bytes > 0 && !elements) return kE_POINTER;
    const int64 size = 4 * int64(ndims) + bytes;
    if (size > kQXFlexMaxBlock - 64) return kE_OUTOFMEMORY;
    // The entry is the array code, the dimension count and a nested element record of 6 bytes: its
    // own int32 length and the element code. A 2 by 3 int32 array has 8 bytes of dimensions and 24
    // of elements, so a new block takes 4 + 10 + 32 = 46 bytes.
    uChar entry[10];
    FlexPutU16(entry, kFlexArray);
    FlexPutU16(entry + 2, uInt16(ndims));
    FlexPutI32(entry + 4, 6);
    FlexPutU16(entry + 8, c);
    const KQResult r = Replace(entry, 10, size);
    if (KQFailed(r)) return r;
    uChar* d = Data();
    for (int32 i = 0; i < ndims; ++i)
        FlexPutI32(d + 4 * i, dims[i]);
    if (bytes > 0) std::memcpy(d + 4 * ndims, elements, size_t(bytes));
    return Commit();
}

// Copies the elements unchanged when the code asked for is the stored one, and otherwise converts
// them to int32, float or double. bufferSize is in bytes, and a buffer that is too small fails
// before anything is written.
KQResult CZPFlex::GetArrayData(int32 code, int32 bufferSize, void* buffer, int32, int32) {
    if (!mHasValue || Code() != kFlexArray) return kE_FAIL;
    // The element's code: the type entry of the element description.
    const uChar* record = Type() + 4;
    const uChar* elem = nullptr;
    // The element's type entry is looked up rather than assumed to be at record + 4, as a
    // description may hold other bytes ahead of it.
    QXFlexDescriptionSize(record + 4, record + FlexGetI32(record), &elem);
    const uInt16 ec = FlexGetU16(elem);
    const int32 ndims = GetNumDims();
    const int64 count = GetNumElements();
    int64 target;
    if (code == ec && ScalarSize(ec) >= 0)
        target = QXFlexArrayBytes(ec, count);
    else if (code == kFlexI32 || code == kFlexSGL)
        target = 4 * count;
    else if (code == kFlexDBL)
        target = 8 * count;
    else
        return kDISP_E_TYPEMISMATCH;
    // Catches a request for int32, float or double when the elements are not scalars; the size
    // branches above let it through.
    if (ScalarSize(ec) < 0) return kDISP_E_TYPEMISMATCH;
    if (bufferSize < 0 || int64(bufferSize) < target) return kE_FAIL;
    if (target > 0 && !buffer) return kE_POINTER;
    const uChar* src = Data() + 4 * ndims;
    uChar* out = static_cast<uChar*>(buffer);
    if (code == ec) {
        std::memcpy(out, src, size_t(target));
        return kS_OK;
    }
    // The step through the source is the stored element's size, while the output advances by 4 or
    // 8 bytes, so the two positions are kept apart.
    const int64 stride = QXFlexArrayBytes(ec, 1);
    for (int64 i = 0; i < count; ++i, src += stride) {
        KQResult r;
        if (code == kFlexI32) {
            int32 v = 0;
            r = QXFlexReadLong(ec, src, &v);
            std::memcpy(out + 4 * i, &v, 4);
        } else {
            // A float target is read as a double too and then narrowed, so values beyond the float
            // range become infinities.
            double v = 0;
            r = QXFlexReadDouble(ec, src, &v);
            if (code == kFlexSGL) {
                const float f = NarrowToFloat(v);
                std::memcpy(out + 4 * i, &f, 4);
            } else {
                std::memcpy(out + 8 * i, &v, 8);
            }
        }
        // A failed conversion stops here; the elements before it are already in the buffer.
        if (KQFailed(r)) return r;
    }
    return kS_OK;
}
