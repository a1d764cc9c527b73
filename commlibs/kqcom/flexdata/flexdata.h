// The flex value container: IFlexData, the byte-block interface IKQBlob and
// CZPFlex, which holds one flex value block (commlibs/kqcom/flexdata/flexformat.h) and is the
// currency of the publishing client.
//
// A CZPFlex either owns its block or is a live view of a value inside another
// container's block (an attribute's value, an array or cluster element); an
// edit through a view changes the owner's block in place and moves every
// other view of that block with it. The views of one block form a chain that
// starts at the owner.
//
//     CZPFlex* f = new CZPFlex(0);       // 0x0300, data 0, count 1
//     CZPFlex* unit = new CZPFlex();
//     CKQStr volts("V"), name("Unit");
//     unit->SetString(&volts);
//     f->SetLong(5);
//     f->SetAttribute(&name, unit);     // a copy of unit's value
//     IFlexData* view = nullptr;
//     f->GetAttribute(&name, &view);    // a live view of that copy
//     ...
//     view->Release(); unit->Release(); f->Release();
//
// Interface slots are in the order compiled code and components call them;
// do not reorder. Results are 32-bit result codes (kqcom/kqcom.h); getters
// answer E_FAIL without a value. A container and its views carry no lock:
// callers serialise access to one owner and its chain.
#pragma once

#include <atomic>
#include <cstdint>

#include "commlibs/kqcom/flexdata/flexaccess.h"
#include "commlibs/kqcom/flexdata/flexiface.h"
#include "commlibs/kqcom/kqcore/kqbytevector.h"
#include "commlibs/kqcom/kqcore/kqstr.h"
#include "kqcom/kqcom.h"
#include "qxdata/flextd.h"

// The value container. Made with new (count 1) and ended by the last
// Release; the default constructor makes a container without a value, the
// integer one a container holding that value as 0x0300.
class CZPFlex : public IFlexData, public IKQBlob {
public:
    CZPFlex();
    explicit CZPFlex(int32 value);
    CZPFlex(const CZPFlex&) = delete;
    CZPFlex& operator=(const CZPFlex&) = delete;

    // The base interface: IUnknown and IFlexData (1010), with a reference;
    // else E_NOINTERFACE and null.
    KQResult QueryInterface(const KQGUID& iid, void** out) override;
    uInt32 AddRef() override;
    uInt32 Release() override;

    KQResult Reserved3() override { return kE_FAIL; }
    KQResult Reserved4() override { return kE_FAIL; }
    KQResult SetBoolean(int32 value) override;
    KQResult GetBoolean(int32* value) override;
    KQResult SetLong(int32 value) override;
    KQResult GetLong(int32* value) override;
    KQResult SetULong(uInt32 value) override;
    KQResult GetULong(uInt32* value) override;
    KQResult SetInt64(int64 value) override;
    KQResult GetInt64(int64* value) override;
    KQResult SetUInt64(uInt64 value) override;
    KQResult GetUInt64(uInt64* value) override;
    KQResult SetDouble(double value) override;
    KQResult GetDouble(double* value) override;
    KQResult SetComplexSingle(float re, float im) override;
    KQResult GetComplexSingle(float* re, float* im) override;
    KQResult SetComplexDouble(double re, double im) override;
    KQResult GetComplexDouble(double* re, double* im) override;
    // Strings: 0x0900 (a getter also converts 0x0A00), 0x0A00 (a getter also
    // widens 0x0900 byte by byte), 0x0901. A getter sizes the caller's text
    // first and answers its failure.
    KQResult SetString(IKQStr* text) override;
    KQResult GetString(IKQStr* text) override;
    KQResult SetWString(IKQWStr* text) override;
    KQResult GetWString(IKQWStr* text) override;
    KQResult SetByteString(IKQBytes* bytes) override;
    KQResult GetByteString(IKQBytes* bytes) override;
    // This container (or the target) becomes an independent owner of a copy
    // of the other's value; its views are reset. E_FAIL for a view or a
    // source without a value.
    KQResult CopyFrom(IFlexData* source) override;
    KQResult CopyTo(IFlexData* target) override;
    // Takes the blob's bytes as a new owned block when they pass the strict
    // validity test with data (E_FAIL otherwise, the container unchanged).
    KQResult SetFromBlob(IKQBlob* blob) override;
    // Sizes the blob to the flattened value and writes it in; an element
    // view yields a well-formed block of its own.
    KQResult CopyToBlob(IKQBlob* blob) override;
    // Reads one block within the load cap (QXFlexReadBlock); after a
    // failure the container holds the empty value 0x0305 and the failure is
    // answered. E_FAIL on a view.
    KQResult Load(ISequentialStream* in) override;
    // Writes the stored value in one stream write; E_FAIL without a stored
    // value (no value, an element view).
    KQResult Save(ISequentialStream* out) override;
    // The default value of code: the scalar codes below 0x0700 and 0x0900,
    // 0x0901, 0x0902, 0x0903, 0x0904 and 0x0A00; tags are kept. E_FAIL for
    // another code or an element view.
    KQResult SetType(int32 code) override;
    // The type code sign-extended from 16 bits; 0 without a value.
    int32 GetType() override;
    KQResult Reserved35() override { return kE_FAIL; }
    // An array of the scalar code (below 0x0700) with the dimensions; the
    // elements are copied from elements (count times the code's array
    // element size). E_INVALIDARG for a bad code, dimensions out of range or
    // a null element pointer with elements.
    KQResult SetArray(int32 code, int32 ndims, const int32* dims, int32 nbytes, const void* elements, int32 reserved1,
                      int32 reserved2) override;
    // Copies an array's elements converted to code (the element code itself,
    // 0x0300, 0x0302 or 0x0402): E_FAIL for a non-array or a buffer below
    // count times the target size, DISP_E_TYPEMISMATCH for another target or
    // an element that does not convert.
    KQResult GetArrayData(int32 code, int32 bufferSize, void* buffer, int32 reserved1, int32 reserved2) override;
    KQResult Reserved38() override { return kE_FAIL; }
    int32 GetNumDims() override;
    int32 GetNumElements() override;
    int32 GetDim(int32 index) override;
    KQResult Reserved42() override { return kE_FAIL; }
    KQResult CreateElementIterator(IFlexData** out) override;
    // Attributes: tags 0x4002 before the type entry, newest first, each
    // value carrying its name in a tag 0x4003; names compare without regard
    // to case. SetAttribute answers E_OUTOFMEMORY (block unchanged) when the
    // block cannot grow, E_FAIL without a value (either side), E_POINTER for
    // null arguments, E_INVALIDARG for a name of negative length.
    KQResult SetAttribute(IKQStr* name, IFlexData* value) override;
    KQResult FindAttribute(IKQStr* name) override;
    KQResult RemoveAttribute(IKQStr* name) override;
    KQResult RemoveAllAttributes() override;
    // A new view of the attribute's value; names starting with "_" are
    // never found. S_FALSE and a container without a value when absent.
    KQResult GetAttribute(IKQStr* name, IFlexData** out) override;
    // A new view of the value of the first tag 0x4000 + id.
    KQResult GetTaggedEntry(int32 id, IFlexData** out) override;
    KQResult CreateAttributeIterator(IFlexData** out) override;
    KQResult Reset() override { return kE_FAIL; }
    KQResult Next(int32) override { return kE_FAIL; }
    KQResult SetI8(int32 value) override;
    KQResult SetI16(int32 value) override;
    KQResult SetU8(int32 value) override;
    KQResult SetU16(int32 value) override;
    // Arrays from nested pointer arrays: with one dimension an array of
    // dims[0] pointers to the elements, with more an array of pointers to
    // the next level. SetStringArray's elements are zero-terminated texts of
    // code 0x0900 (bytes) or 0x0A00 (16-bit units), a null one empty;
    // SetFlexArray's are the IKQBlob interfaces of containers, each element
    // that container's block (which must be valid). E_INVALIDARG for another
    // code or dimensions out of range (1..16, at most 0x0FFFFFFF elements).
    KQResult SetStringArray(int32 code, int32 ndims, const int32* dims, const void* pointers, int32 reserved) override;
    KQResult SetFlexArray(int32 ndims, const int32* dims, const void* pointers, int32 reserved) override;
    KQResult Reserved59() override { return kE_NOTIMPL; }
    KQResult Reserved60() override { return kE_NOTIMPL; }
    KQResult Reserved61() override { return kE_NOTIMPL; }
    KQResult Reserved62() override { return kE_NOTIMPL; }

    // The byte-block interface: the owned block's bytes, or the value start
    // of a value stored whole (null otherwise); the owned block's size or the
    // stored total; the owned block or null; set-size (only without a value:
    // an owned block of n bytes with n in its first four, E_FAIL otherwise).
    const uChar* GetBuffer() override;
    int32 GetSize() override;
    uChar* GetOwnedBuffer() override;
    KQResult SetSize(int32 n, int32 keep) override;
    IKQBlob* Blob() { return this; }

    // The value whose description starts after block's total-length field:
    // with data null its data follows the description in the block,
    // otherwise it is taken from data and the block holds none. The block
    // must be valid that way (E_FAIL otherwise, the container unchanged);
    // the container becomes an owner of a copy, tags included.
    KQResult SetFromFlattened(const uChar* block, int32 avail, const uChar* data, int32 dataAvail);

    bool HasValue() const { return mHasValue; }
    bool IsView() const { return mPrev != nullptr; }
    // The most bytes Load accepts (kDefaultLoadCap unless set).
    static constexpr int32 kDefaultLoadCap = 64 * 1024 * 1024;
    void SetLoadCap(int32 cap) { mLoadCap = cap; }

protected:
    ~CZPFlex() override;

    friend class CZPFlexItr;
    friend class CZPFlexAttrItr;
    friend KQResult CopyTypeSample(CZPFlex* source, CZPFlex* target);
    friend KQResult CZPFlexBuildClusterParts(CZPFlex* target, int32 count, const uintptr_t* parts);

    // The owner of the chain (this for an owner).
    CZPFlex* Owner();
    uChar* Base();
    uChar* Start() { return Base() + mStart; }
    uChar* Type() { return Base() + mType; }
    uChar* Data() { return Base() + mData; }
    uInt16 Code() { return FlexGetU16(Type()); }
    // Resets to having no value; an owner resets its views first; a view
    // leaves the chain.
    void Detach();
    // Links this container, without a value, as a view of the owner's value
    // at start (a stored value: {total, description, data}).
    void ViewStored(CZPFlex* owner, int32 start);
    // Moves the positions a derived container keeps besides its value when
    // Splice changes the block (same rule as for the value's own).
    virtual void MoveExtra(int32 off, int32 count, int32 delta, bool keepAt);
    // Makes this container, without a value, a view of the same value as
    // other (stored or element) in other's chain.
    void ViewLike(CZPFlex* other);
    // Links this container, without a value, into owner's chain.
    void Link(CZPFlex* owner);
    // Derives the type entry, data and data size of a stored value at the
    // value start, or of an element from its record and data.
    void DeriveStored();
    void DeriveElement();
    // Recomputes every length of the owner's block if it was edited and
    // derives every view again.
    KQResult Commit();
    // Replaces count bytes at off of the owner's block by insert zero bytes,
    // moving every view after them and resetting every view whose value
    // starts inside them (with keepAt, positions at off stay where they are);
    // E_OUTOFMEMORY leaves everything unchanged.
    KQResult Splice(int32 off, int32 count, int32 insert, bool keepAt);
    // Replaces the type entry and data of this value (tags kept) by the
    // entry and dataSize zero bytes; without a value, a new block.
    KQResult Replace(const uChar* typeEntry, int32 typeLen, int64 dataSize);
    // Takes a validated block: an owner owns it, a stored view puts it in
    // place of its value in the owner's block.
    KQResult Adopt(KQByteVector* block);
    // A scalar setter: the value of code (unless it already is) and the
    // bytes; committed.
    KQResult SetScalar(uInt16 code, const void* bytes);
    KQResult SetCounted(uInt16 code, const void* units, int32 count, int32 unitSize);
    // A copy of exactly the bytes given, if they pass the strict validity
    // test with data, adopted.
    KQResult TakeBlock(const uChar* bytes, int32 n);
    // Whether this container holds a value of a block known valid.
    bool HoldsCheckedValue();
    // The offset of the first leading tag entry of this value with id, or
    // -1; of the attribute entry with name.
    int32 FindTag(int32 id);
    int32 FindAttributeEntry(IKQStr* name);
    // A new container viewing the stored value at start, or null.
    static KQResult NewView(CZPFlex* owner, int32 start, IFlexData** out);
    int32 ValueLength(); // the flattened length (CopyToBlob)

    std::atomic<int32> mRefCount{1};
    KQByteVector mBlock; // the owner's block
    int32 mStart = 0;    // offsets into the owner's block
    int32 mType = 0;
    int32 mData = 0;
    int32 mDataSize = 0; // rounded up to even
    bool mHasValue = false;
    bool mDataSeparate = false;
    bool mLengthDirty = false;
    // On an owner: its block passed the validity test as it is now (taken
    // validated, or committed since its last edit). A copy of a value of
    // such a block is taken without walking it again.
    bool mChecked = false;
    uInt32 mEdits = 0; // on an owner: counts the changes of its block's layout
    CZPFlex* mNext = nullptr;
    CZPFlex* mPrev = nullptr;
    int32 mLoadCap = kDefaultLoadCap;
};

// Walks the elements of an array or cluster: the current value is a live
// view of one element (its description record and its data). Made by
// CreateElementIterator; Reset goes to the first element, Next(count) moves
// count elements on (E_FAIL, position kept, for a negative count or past
// the last element). On an element of code 0x0902 GetAttribute and
// GetTaggedEntry look inside the nested value.
class CZPFlexItr final : public CZPFlex {
public:
    CZPFlexItr() = default;
    // Starts over the array or cluster value of container: E_FAIL (no
    // value) for another value or one without elements.
    KQResult Init(CZPFlex* container);
    KQResult Reset() override;
    KQResult Next(int32 count) override;
    KQResult GetAttribute(IKQStr* name, IFlexData** out) override;
    KQResult GetTaggedEntry(int32 id, IFlexData** out) override;

protected:
    ~CZPFlexItr() override = default;
    void MoveExtra(int32 off, int32 count, int32 delta, bool keepAt) override;

private:
    // The bytes the current element takes before the next one.
    int64 Step();
    // Derives the current element; the last element of a cluster takes its
    // size from where the cluster's data ends, without walking its data.
    void DeriveCurrent();

    int32 mFirstRecord = 0; // offsets into the owner's block
    int32 mFirstData = 0;
    int32 mDataEnd = 0;   // where a cluster's data ends, while mEditMark holds
    uInt32 mEditMark = 0; // the owner's mEdits when mDataEnd was taken
    int32 mCount = 0;
    int32 mIndex = 0;
    uInt16 mContainerCode = 0;
    bool mFixed = false; // an array of fixed-size elements
};

// Walks the tags of a value other than the attribute name tags (id 3),
// newest first: the current value is a live view of one tag's value (an
// attribute's value carries its name: GetTaggedEntry(3)).
class CZPFlexAttrItr final : public CZPFlex {
public:
    CZPFlexAttrItr() = default;
    // Starts over the tags of container's value; Reset's result.
    KQResult Init(CZPFlex* container);
    KQResult Reset() override;
    KQResult Next(int32 count) override;

protected:
    ~CZPFlexAttrItr() override;

private:
    // The offset of the first tag entry (id not 3) at or after at, before
    // the iterated value's type entry; -1 when there is none.
    int32 TagFrom(int32 at);

    CZPFlex* mContainer = nullptr; // a view of the iterated value
};

// A part of CZPFlexBuildCluster: a container holding a value or a type code
// below 8191.
inline uintptr_t QXFlexPart(CZPFlex* container) {
    return reinterpret_cast<uintptr_t>(container);
}
inline uintptr_t QXFlexPart(int32 code) {
    return uintptr_t(uInt32(code));
}
constexpr uintptr_t kQXFlexPartPointerFrom = 8191;
constexpr int32 kQXFlexMaxClusterParts = 32;

// Builds in target the cluster of count parts (at most 32; any part of
// 8191 or more is a CZPFlex holding a value, a smaller one a type code as
// SetType takes it): the description {0x0801, count, one record per part
// with the part's description, tags included, or its code}, the data each
// part's data (or the code's default data) rounded up to even. A target
// holding a value keeps its tags. E_INVALIDARG for more than 32 parts, a
// code SetType refuses or a part without a value.
KQResult CZPFlexBuildClusterParts(CZPFlex* target, int32 count, const uintptr_t* parts);
// The same with the parts as arguments, each a uintptr_t (QXFlexPart).
KQResult CZPFlexBuildCluster(CZPFlex* target, int32 count, ...);

// A new container (integer constructor, count 1) that holds a copy of the
// nested value of a 0x0902 value, or else of the value; null when memory is
// short or value is null.
CZPFlex* CZPFlexUnwrap(IFlexData* value);
// target receives source's description, tags included, and a sample of its
// data: arrays keep their dimension count with every dimension 1 and their
// first element (or the default element), clusters and nested values are
// sampled element by element, the string kinds and paths become empty.
KQResult CopyTypeSample(CZPFlex* source, CZPFlex* target);
