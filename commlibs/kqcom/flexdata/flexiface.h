// The value container's interface IFlexData and the byte-block interface
// IKQBlob, in the slot order compiled code and components call them: do not
// reorder. Typed data reaches the publishing client's containers through
// these (qxsource/typeddata/flexblob.h); commlibs/kqcom/flexdata/flexdata.h holds the container itself.
#pragma once

#include "commlibs/kqcom/kqcore/kqstr.h"
#include "kqcom/kqcom.h"

struct ISequentialStream;

// S_FALSE: something looked up is absent.
constexpr KQResult kS_FALSE = 1;

// A byte block. Slots 3..6 after the base interface's three: the bytes to
// read, their count, the bytes to write (null when the object has none of
// its own) and set-size, which makes the block exactly n bytes long (keeping
// its contents when keep is 1) and answers a status.
struct IKQBlob : IUnknown {
    virtual const uChar* GetBuffer() = 0;
    virtual int32 GetSize() = 0;
    virtual uChar* GetOwnedBuffer() = 0;
    virtual KQResult SetSize(int32 n, int32 keep) = 0;

protected:
    ~IKQBlob() = default;
};

// The value container's interface, slots 0..63.
struct IFlexData : IUnknown {
    virtual KQResult Reserved3() = 0; // E_FAIL
    virtual KQResult Reserved4() = 0; // E_FAIL
    virtual KQResult SetBoolean(int32 value) = 0;
    virtual KQResult GetBoolean(int32* value) = 0;
    virtual KQResult SetLong(int32 value) = 0;
    virtual KQResult GetLong(int32* value) = 0;
    virtual KQResult SetULong(uInt32 value) = 0;
    virtual KQResult GetULong(uInt32* value) = 0;
    virtual KQResult SetInt64(int64 value) = 0;
    virtual KQResult GetInt64(int64* value) = 0;
    virtual KQResult SetUInt64(uInt64 value) = 0;
    virtual KQResult GetUInt64(uInt64* value) = 0;
    virtual KQResult SetDouble(double value) = 0;
    virtual KQResult GetDouble(double* value) = 0;
    virtual KQResult SetComplexSingle(float re, float im) = 0;
    virtual KQResult GetComplexSingle(float* re, float* im) = 0;
    virtual KQResult SetComplexDouble(double re, double im) = 0;
    virtual KQResult GetComplexDouble(double* re, double* im) = 0;
    virtual KQResult SetString(IKQStr* text) = 0;
    virtual KQResult GetString(IKQStr* text) = 0;
    virtual KQResult SetWString(IKQWStr* text) = 0;
    virtual KQResult GetWString(IKQWStr* text) = 0;
    virtual KQResult SetByteString(IKQBytes* bytes) = 0;
    virtual KQResult GetByteString(IKQBytes* bytes) = 0;
    virtual KQResult CopyFrom(IFlexData* source) = 0;
    virtual KQResult CopyTo(IFlexData* target) = 0;
    virtual KQResult SetFromBlob(IKQBlob* blob) = 0;
    virtual KQResult CopyToBlob(IKQBlob* blob) = 0;
    virtual KQResult Load(ISequentialStream* in) = 0;
    virtual KQResult Save(ISequentialStream* out) = 0;
    virtual KQResult SetType(int32 code) = 0;
    virtual int32 GetType() = 0;
    virtual KQResult Reserved35() = 0; // E_FAIL
    virtual KQResult SetArray(int32 code, int32 ndims, const int32* dims, int32 nbytes, const void* elements,
                              int32 reserved1, int32 reserved2) = 0;
    virtual KQResult GetArrayData(int32 code, int32 bufferSize, void* buffer, int32 reserved1, int32 reserved2) = 0;
    virtual KQResult Reserved38() = 0; // E_FAIL
    virtual int32 GetNumDims() = 0;
    virtual int32 GetNumElements() = 0;
    virtual int32 GetDim(int32 index) = 0;
    virtual KQResult Reserved42() = 0; // E_FAIL
    virtual KQResult CreateElementIterator(IFlexData** out) = 0;
    virtual KQResult SetAttribute(IKQStr* name, IFlexData* value) = 0;
    virtual KQResult FindAttribute(IKQStr* name) = 0;
    virtual KQResult RemoveAttribute(IKQStr* name) = 0;
    virtual KQResult RemoveAllAttributes() = 0;
    virtual KQResult GetAttribute(IKQStr* name, IFlexData** out) = 0;
    virtual KQResult GetTaggedEntry(int32 id, IFlexData** out) = 0;
    virtual KQResult CreateAttributeIterator(IFlexData** out) = 0;
    virtual KQResult Reset() = 0;            // iterators only
    virtual KQResult Next(int32 count) = 0;  // iterators only
    virtual KQResult SetI8(int32 value) = 0; // the low byte
    virtual KQResult SetI16(int32 value) = 0;
    virtual KQResult SetU8(int32 value) = 0;
    virtual KQResult SetU16(int32 value) = 0;
    virtual KQResult SetStringArray(int32 code, int32 ndims, const int32* dims, const void* pointers,
                                    int32 reserved) = 0;
    virtual KQResult SetFlexArray(int32 ndims, const int32* dims, const void* pointers, int32 reserved) = 0;
    virtual KQResult Reserved59() = 0; // E_NOTIMPL
    virtual KQResult Reserved60() = 0;
    virtual KQResult Reserved61() = 0;
    virtual KQResult Reserved62() = 0;

protected:
    virtual ~IFlexData() = default; // slot 63; objects end through Release
};
