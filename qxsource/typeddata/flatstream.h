// The two classes behind the flattened standard form's entry points
// (qxsource/typeddata/flatten.h): QXDataWriter and QXDataReader, plain objects made on
// the caller's stack for one job over an output or input buffer. The first
// error sticks in them; later operations do nothing. The reader treats every
// byte as outside input (see qxsource/typeddata/flatten.h).
#pragma once

#include "mgsource/files/BinDataReader.h"
#include "mgsource/files/BinDataWriter.h"
#include "qxdata/td.h"
#include "qxsource/typeddata/flatten.h"
#include "qxtypes.h"

// ---- The reader ---------------------------------------------------------------

class QXDataReader : public BinDataReader {
public:
    // Keeps only flags 0x80 and 0x100 (flatten.h) of flags.
    QXDataReader(InputBuf* in, FlatVersion version, int32 flags, const Endianizer& order);
    // Below 0x4502004 a 16-bit word whose bit 15 is the value; else one byte.
    Bool8 ReadBool() override;
    ~QXDataReader() override;
    virtual FlatVersion GetFlatVersion() { return mVersion; }
    // One stored descriptor into a new DS pointer (validated, converted to
    // the current layout); null on failure.
    virtual TD* ReadTD();
    // count values of td into dst (laid DataSize apart; null dst: read and
    // drop); the input bytes consumed.
    virtual int32 ReadData(const TD* td, void* dst, int32 count);
    // One array into the handle variable at dstVar (null: read and drop).
    void ReadArray(const TD* arrayTD, void* dstVar);

    // Bytes the input still holds (a large number when it cannot tell).
    int64 Remaining();
    // Marks an error from outside the reader (the seams' readers).
    void Fail(MgErr err) { SetError(err); }
    // Whether the bytes come from a network peer (kFlatFlagFromPeer).
    bool FromPeer() const { return (mFlags & kFlatFlagFromPeer) != 0; }
    // Nesting of variants being read (the variant reader keeps it bounded).
    int32& VariantDepth() { return mVariantDepth; }
    // The least stored size of a value of td at this reader's version; -1
    // when it cannot be told.
    int64 LeastSize(const TD* td);
    // Charges bytes reserved on the strength of the descriptors rather than
    // of the input's bytes; past the reader's allowance refusal becomes its
    // error and the answer is false.
    bool Reserve(int64 bytes, MgErr refusal);
    // A bound of the caller's on what Reserve may charge in all (besides
    // the reader's own allowance; negative: none). Past it the refusal is the
    // caller's answer to give, not reported as a fault of the input.
    void SetCallerAllowance(int64 bytes) { mCallerAllowance = bytes; }
    int64 Reserved() const { return mReserved; }
    bool OverCallerAllowance() const { return mCallerAllowance >= 0 && mReserved > mCallerAllowance; }
    // A zero-filled block for one value of td about to be read (a variant's
    // contents): 74 when the input cannot hold the value, the memory beyond
    // its least stored size charged as above. Null on failure (the error
    // set) and for a value that takes no memory.
    UPtr NewValueBlock(const TD* td);

private:
    void ReadStrings(const TD* td, uChar* dst, int32 count);
    void ReadRefnums(const TD* td, uChar* dst, int32 count);
    void ReadMeasure(const TD* td, uChar* dst, int32 count);
    void ReadOldWaveform(const TD* td, uChar* dst);
    void ReadVariants(uChar* dst, int32 count);
    void ReadPackedBools(uChar* elts, int32 ndims, const int32* dims, bool store);
    void ReadSubArray(const TD* elt, uChar* dst, int32 level, int32 ndims, const int32* stored, const int32* counts,
                      const int32* strides, bool withReader);
    void ReadRaw(const TD* td, uChar* dst, int32 count);

    FlatVersion mVersion;
    int32 mFlags;
    int32 mVariantDepth = 0;
    int64 mReserved = 0;  // bytes charged by Reserve
    int64 mEmptyElts = 0; // array elements taken that store no bytes
    int64 mReserveAllowance;
    int64 mEmptyEltAllowance;
    int64 mCallerAllowance = -1;
};

// ---- The writer ---------------------------------------------------------------

class QXDataWriter : public BinDataWriter {
public:
    QXDataWriter(OutputBuf* out, FlatVersion version, const Endianizer& order);
    // Below 0x4502004 a 16-bit word (0x8000 true); else one byte.
    int32 WriteBool(Bool8 v) override;
    ~QXDataWriter() override;
    virtual FlatVersion GetFlatVersion() { return mVersion; }
    // The descriptor in its stored form; its size (0 on error).
    virtual int32 WriteTD(const TD* td);
    // count values laid DataSize apart from src; 0 (failures stay in the writer).
    virtual int32 WriteData(const TD* td, const void* src, int32 count);
    // The stored size of the value at src; with src null the least size any
    // value of the type takes.
    virtual int32 FlatSize(const TD* td, const void* src);
    // One array (src: the handle variable) or subarray (src: the view).
    void _WriteArray(const TD* arrayTD, const void* src);
    void Fail(MgErr err) { SetError(err); }

private:
    int32 ArrayFlatSize(const TD* td, const void* src);
    void WriteRefnums(const TD* td, const uChar* src, int32 count);

    FlatVersion mVersion;
};
