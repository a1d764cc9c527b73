// The component core's byte-block interface and, as far as typed data calls
// it, the data-publishing client's value container interface. Both follow the
// object base of ikqstr.h: the interface query, add-reference and release
// come first, the operations below follow in this slot order.
#pragma once

#include "qxdata/ikqstr.h"
#include "qxtypes.h"

// A byte block: its bytes, its size, its writable bytes, and set-size (makes
// the block exactly n bytes long, keeping its contents when keep is 1;
// answers a status).
struct IKQBlob : IKQObject {
    virtual const uChar* Data() = 0;
    virtual int32 Size() = 0;
    virtual uChar* Buffer() = 0;
    virtual int32 SetSize(int32 n, int32 keep) = 0;
    virtual ~IKQBlob() = default;
};

// The failure of a slot the container does not serve.
constexpr int32 kIKQNotImplemented = int32(0x80004001u);

// The value container's interface up to its copy-to-blob operation (slot 30),
// which sizes a block to the container's flex packet plus its attribute bag
// and copies both in (0, or the block's error). The typed setters, getters
// and copies before it are the container's own; until it overrides them they
// answer kIKQNotImplemented. The container declares its later slots after
// these.
struct IFlexData : IKQObject {
    virtual int32 Reserved3() { return kIKQNotImplemented; }
    virtual int32 Reserved4() { return kIKQNotImplemented; }
    virtual int32 SetBoolean(int32) { return kIKQNotImplemented; }
    virtual int32 GetBoolean(int32*) { return kIKQNotImplemented; }
    virtual int32 SetLong(int32) { return kIKQNotImplemented; }
    virtual int32 GetLong(int32*) { return kIKQNotImplemented; }
    virtual int32 SetULong(uInt32) { return kIKQNotImplemented; }
    virtual int32 GetULong(uInt32*) { return kIKQNotImplemented; }
    virtual int32 SetInt64(int64) { return kIKQNotImplemented; }
    virtual int32 GetInt64(int64*) { return kIKQNotImplemented; }
    virtual int32 SetUInt64(uInt64) { return kIKQNotImplemented; }
    virtual int32 GetUInt64(uInt64*) { return kIKQNotImplemented; }
    virtual int32 SetDouble(double) { return kIKQNotImplemented; }
    virtual int32 GetDouble(double*) { return kIKQNotImplemented; }
    virtual int32 SetComplexSingle(float, float) { return kIKQNotImplemented; }
    virtual int32 GetComplexSingle(float*) { return kIKQNotImplemented; }
    virtual int32 SetComplexDouble(double, double) { return kIKQNotImplemented; }
    virtual int32 GetComplexDouble(double*) { return kIKQNotImplemented; }
    virtual int32 SetString(IKQStr*) { return kIKQNotImplemented; }
    virtual int32 GetString(IKQStr*) { return kIKQNotImplemented; }
    virtual int32 SetWString(IKQObject*) { return kIKQNotImplemented; }
    virtual int32 GetWString(IKQObject*) { return kIKQNotImplemented; }
    virtual int32 SetByteString(IKQObject*) { return kIKQNotImplemented; }
    virtual int32 GetByteString(IKQObject*) { return kIKQNotImplemented; }
    virtual int32 CopyFrom(IFlexData*) { return kIKQNotImplemented; }
    virtual int32 CopyTo(IFlexData*) { return kIKQNotImplemented; }
    virtual int32 SetFromBlob(IKQBlob*) { return kIKQNotImplemented; }
    virtual int32 CopyToBlob(IKQBlob* blob) = 0;
};
