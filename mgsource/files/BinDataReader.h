// Typed sequential reading of binary data over an input buffer.
//
//     MemInputBuf in(bytes, size);
//     BinDataReader r(&in, BigEndianizer());
//     int32 n = r.ReadI32();
//     r.ReadBytes(dst, n);
//     if (r.GetError()) ...         // checked once at the end
//
// The first error sticks; later reads return their defaults (0, zeros). A
// pending error at destruction is reported as "BinDataReader finished with
// %d error". Neither the buffer nor the Endianizer is owned. The unflattener
// of typed data derives from this class and uses its three fields.
#pragma once

#include "mgsource/files/Endianizer.h"
#include "mgsource/files/InputBuf.h"
#include "mgsource/files/pathmgr.h"
#include "qxtypes.h"

class BinDataReader {
public:
    BinDataReader(InputBuf* in, const Endianizer& order) : mOrder(&order), mIn(in) {}
    BinDataReader(const BinDataReader&) = delete;
    BinDataReader& operator=(const BinDataReader&) = delete;

    // Skips to the next multiple of n of the buffer position; n <= 1 does
    // nothing.
    virtual void Align(int32 n);
    virtual MgErr GetError();
    virtual int8 ReadI8();
    virtual uInt8 ReadU8();
    virtual int16 ReadI16();
    virtual uInt16 ReadU16();
    virtual int32 ReadI32();
    virtual uInt32 ReadU32();
    virtual int64 ReadI64();
    virtual uInt64 ReadU64();
    // Four characters as stored, no byte-order change.
    virtual uInt32 ReadFourCC();
    virtual void ReadPoint(Point* pt);
    virtual void ReadRect(Rect* r);
    virtual float32 ReadF32();
    virtual float64 ReadF64();
    // Into 10 bytes; zeros when the bytes cannot be had.
    virtual void ReadExt(void* ext10);
    virtual Bool8 ReadBool();
    // A flattened path ("PTH0" form) into *var.
    virtual void ReadPath(Path* var);
    // Length byte, the characters, then Align(alignment). The buffer must
    // hold 256 bytes.
    virtual void ReadPStr(PStr buf, int32 alignment);
    // Count and bytes into a new DS handle; null for a count of 0, a
    // negative count (error 74) or no memory (error 2).
    virtual LStrHandle ReadLStr();
    // n bytes into dst; zeros when they cannot be had.
    virtual void ReadBytes(void* dst, int32 n);
    virtual ~BinDataReader();

protected:
    // The next n bytes, or null (the error is then set).
    const uChar* Take(int32 n);
    void SetError(MgErr err) {
        if (!mError) mError = err;
    }

    const Endianizer* mOrder;
    MgErr mError = kMgErrNone;
    InputBuf* mIn;
};
