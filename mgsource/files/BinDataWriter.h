// Typed sequential writing of binary data over an output buffer.
//
//     OutputBuf counter;                        // first pass: sizes only
//     BinDataWriter w(&counter, BigEndianizer());
//     Put(w);
//     HandleOutputBuf out(counter.GetSize());
//     w.SetOutputBuf(&out);                      // second pass: the bytes
//     Put(w);
//
// Each write returns the bytes it accounts for (0 once an error is set). The
// first error sticks; a pending error at destruction is reported as
// "BinDataWriter finished with %d error". Neither the buffer nor the
// Endianizer is owned. The flattener of typed data derives from this class.
#pragma once

#include "mgsource/files/Endianizer.h"
#include "mgsource/files/OutputBuf.h"
#include "mgsource/files/pathmgr.h"
#include "qxtypes.h"

class BinDataWriter {
public:
    BinDataWriter(OutputBuf* out, const Endianizer& order) : mOrder(&order), mOut(out) {}
    BinDataWriter(const BinDataWriter&) = delete;
    BinDataWriter& operator=(const BinDataWriter&) = delete;

    virtual MgErr GetError();
    // Replaces the output buffer; the previous one.
    virtual OutputBuf* SetOutputBuf(OutputBuf* out);
    // Whether the output only counts (a sizing pass), and its size so far.
    bool Counting() const { return !mOut || mOut->CountsOnly(); }
    int32 OutputSize() const { return mOut ? mOut->GetSize() : 0; }
    // Reserves up to the next multiple of n of the output size (the bytes
    // are not written); n <= 1 reserves nothing.
    virtual int32 Align(int32 n);
    virtual int32 WriteI8(int8 v);
    virtual int32 WriteU8(uInt8 v);
    virtual int32 WriteI16(int16 v);
    virtual int32 WriteU16(uInt16 v);
    virtual int32 WriteI32(int32 v);
    virtual int32 WriteU32(uInt32 v);
    virtual int32 WriteI64(int64 v);
    virtual int32 WriteU64(uInt64 v);
    virtual int32 WriteFourCC(uInt32 code);
    virtual int32 WritePoint(Point pt);
    virtual int32 WriteRect(const Rect& r);
    virtual int32 WriteF32(float32 v);
    virtual int32 WriteF64(float64 v);
    virtual int32 WriteExt(const void* ext10);
    virtual int32 WriteBool(Bool8 v);
    virtual int32 WritePath(Path p);
    // Length byte and characters reserved as one piece rounded up to a
    // multiple of the alignment counted from the string's start.
    virtual int32 WritePStr(ConstPStr s, int32 alignment);
    // Count (0 for none) and bytes.
    virtual int32 WriteLStr(LStrHandle s);
    virtual int32 WriteBytes(const void* src, int32 n);
    virtual ~BinDataWriter();

protected:
    // Reserves n bytes. True when accounted for; *where is the place to
    // write (null for a counting buffer).
    bool Put(int32 n, uChar** where);
    void SetError(MgErr err) {
        if (!mError) mError = err;
    }

    const Endianizer* mOrder;
    MgErr mError = kMgErrNone;
    OutputBuf* mOut;
};
