// BinDataWriter: typed writes over an OutputBuf through an Endianizer.
//
// Each value is reserved in one piece and stored there in the writer's byte
// order; with a counting buffer nothing is stored and only sizes are
// returned, so one pass measures and a second writes. No lock: a writer
// belongs to one thread at a time.

#include "mgsource/files/BinDataWriter.h"

#include <cstring>

#include "mgsource/debug/dbgtools.h"

// All reservations but WritePath's go through here. Callers must test the returned bool and not
// the pointer: a counting buffer succeeds with a null place, which lets the same write code serve
// both the sizing and the storing pass.
bool BinDataWriter::Put(int32 n, uChar** where) {
    *where = nullptr;
    if (mError) return false;
    if (!mOut) {
        mError = kMgErrArg;
        return false;
    }
    if (n < 0) {
        mError = kMgErrArg;
        return false;
    }
    MgErr err = kMgErrNone;
    *where = mOut->Reserve(n, &err);
    if (err) {
        mError = err;
        *where = nullptr;
        return false;
    }
    return true;
}

MgErr BinDataWriter::GetError() {
    if (!mError && mOut) {
        MgErr err = kMgErrNone;
        // Reserving 0 bytes adds nothing to the output, but it picks up an error that the buffer
        // has recorded itself.
        mOut->Reserve(0, &err);
        if (err) mError = err;
    }
    return mError;
}

// mError is not reset by the swap, so an error met in the sizing pass also blocks the storing
// pass.
OutputBuf* BinDataWriter::SetOutputBuf(OutputBuf* out) {
    OutputBuf* old = mOut;
    mOut = out;
    return old;
}

int32 BinDataWriter::Align(int32 n) {
    if (n <= 1 || mError || !mOut) return 0;
    // With 10 bytes out and n of 8 the remainder is 2, so 6 more are reserved. The sizing pass
    // goes through the same sum, so both passes pad alike.
    const int32 rem = mOut->GetSize() % n;
    if (!rem) return 0;
    uChar* p;
    return Put(n - rem, &p) ? n - rem : 0;
}

int32 BinDataWriter::WriteI8(int8 v) {
    return WriteU8(uInt8(v));
}

int32 BinDataWriter::WriteU8(uInt8 v) {
    uChar* p;
    if (!Put(1, &p)) return 0;
    if (p) p[0] = v;
    return 1;
}

int32 BinDataWriter::WriteI16(int16 v) {
    return WriteU16(uInt16(v));
}

int32 BinDataWriter::WriteU16(uInt16 v) {
    uChar* p;
    if (!Put(2, &p)) return 0;
    if (p) mOrder->Write2(&v, p);
    return 2;
}

int32 BinDataWriter::WriteI32(int32 v) {
    return WriteU32(uInt32(v));
}

int32 BinDataWriter::WriteU32(uInt32 v) {
    uChar* p;
    if (!Put(4, &p)) return 0;
    if (p) mOrder->Write4(&v, p);
    return 4;
}

int32 BinDataWriter::WriteI64(int64 v) {
    return WriteU64(uInt64(v));
}

int32 BinDataWriter::WriteU64(uInt64 v) {
    uChar* p;
    if (!Put(8, &p)) return 0;
    if (p) mOrder->Write8(&v, p);
    return 8;
}

int32 BinDataWriter::WriteFourCC(uInt32 code) {
    uChar* p;
    if (!Put(4, &p)) return 0;
    // Copied as it lies in memory, because ReadFourCC copies it back without the Endianizer too.
    if (p) std::memcpy(p, &code, 4);
    return 4;
}

// v goes before h, as ReadPoint expects. If only the second half fails, the result is 2 and the
// first half stays in the output.
int32 BinDataWriter::WritePoint(Point pt) {
    const int32 a = WriteI16(pt.v);
    return a + WriteI16(pt.h);
}

int32 BinDataWriter::WriteRect(const Rect& r) {
    int32 n = WriteI16(r.top);
    n += WriteI16(r.left);
    n += WriteI16(r.bottom);
    return n + WriteI16(r.right);
}

int32 BinDataWriter::WriteF32(float32 v) {
    uChar* p;
    if (!Put(4, &p)) return 0;
    if (p) mOrder->Write4(&v, p);
    return 4;
}

int32 BinDataWriter::WriteF64(float64 v) {
    uChar* p;
    if (!Put(8, &p)) return 0;
    if (p) mOrder->Write8(&v, p);
    return 8;
}

int32 BinDataWriter::WriteExt(const void* ext10) {
    const int32 n = mOrder->ExtSize();
    uChar* p;
    if (!Put(n, &p)) return 0;
    if (p) {
        // A null source is stored as a zero value, so it takes the same ExtSize() bytes as a real
        // one.
        uChar zero[10] = {};
        mOrder->WriteExt(ext10 ? ext10 : zero, p);
    }
    return n;
}

int32 BinDataWriter::WriteBool(Bool8 v) {
    return WriteU8(v);
}

int32 BinDataWriter::WritePath(Path path) {
    if (mError) return 0;
    if (!mOut) {
        mError = kMgErrArg;
        return 0;
    }
    // Written in this writer's byte order, so a reader in the same order
    // takes it back. A failed reservation stays recorded in the output
    // buffer; a reservation of 0 hands it over.
    const int32 n = FFlattenPathToBuf(path, mOut, mOrder);
    MgErr err = kMgErrNone;
    mOut->Reserve(0, &err);
    if (err) {
        mError = err;
        return 0;
    }
    return n;
}

int32 BinDataWriter::WritePStr(ConstPStr s, int32 alignment) {
    static const uChar kEmpty[1] = {0};
    if (!s) s = kEmpty;
    if (alignment < 1) alignment = 1;
    const int32 used = s[0] + 1;
    // The length byte counts too: 4 characters use 5 bytes, and an alignment of 4 rounds that to
    // 8, the last 3 being reserved but not stored. ReadPStr pads by buffer position instead, so
    // the two are sure to agree when the string starts at a multiple of the alignment.
    const int32 size = (used + alignment - 1) / alignment * alignment;
    uChar* p;
    if (!Put(size, &p)) return 0;
    if (p) std::memcpy(p, s, size_t(used));
    return size;
}

int32 BinDataWriter::WriteLStr(LStrHandle s) {
    // A null handle is written as a count of 0, which ReadLStr turns back into null.
    const int32 count = s && *s ? (*s)->cnt : 0;
    // The upper limit keeps 4 + count within an int32.
    if (count < 0 || count > 0x7FFFFFFF - 4) {
        SetError(kMgErrArg);
        return 0;
    }
    uChar* p;
    // Count and characters are reserved together, so a failure cannot leave a count without its
    // bytes. Three characters take 7 bytes.
    if (!Put(4 + count, &p)) return 0;
    if (p) {
        mOrder->Write4(&count, p);
        if (count) std::memcpy(p + 4, (*s)->str, size_t(count));
    }
    return 4 + count;
}

int32 BinDataWriter::WriteBytes(const void* src, int32 n) {
    if (n <= 0) return 0;
    uChar* p;
    if (!Put(n, &p)) return 0;
    if (p) {
        // A null source still takes up its n bytes, as zeros.
        if (src)
            std::memcpy(p, src, size_t(n));
        else
            std::memset(p, 0, size_t(n));
    }
    return n;
}

BinDataWriter::~BinDataWriter() {
    if (mError) DPrintf("BinDataWriter finished with %d error", int(mError));
}
