// BinDataReader: typed reads over an InputBuf through an Endianizer.
//
// Every read takes its bytes with one InputBuf::Read of the exact size, so a
// short input sets the buffer's error (74 for memory) and the read answers
// its default. No lock: a reader belongs to one thread at a time.

#include "mgsource/files/BinDataReader.h"

#include <cstring>

#include "mgsource/debug/dbgtools.h"
#include "mgsource/memory/memory.h"

namespace {
// Reads up to this size need no check: a file buffer reads that far ahead anyway.
constexpr int32 kLargeTake = 4096;
} // namespace

const uChar* BinDataReader::Take(int32 n) {
    if (mError) return nullptr;
    if (!mIn) {
        mError = kMgErrArg;
        return nullptr;
    }
    if (n < 0) {
        mError = kMgErrCorrupt;
        return nullptr;
    }
    // A large count read from the input is checked against what the input
    // can still hold (its size less what was read: never less than what is
    // left) before a file buffer grows to it, so a corrupt count is corrupt
    // data, not an allocation of up to 2 GB.
    if (n > kLargeTake) {
        const int32 size = mIn->GetSize();
        if (size >= 0 && int64(n) > int64(size) - mIn->Tell()) {
            mError = kMgErrCorrupt;
            return nullptr;
        }
    }
    MgErr err = kMgErrNone;
    const uChar* p = mIn->Read(n, &err, nullptr);
    if (err) {
        mError = err;
        return nullptr;
    }
    if (!p && n > 0) {
        mError = kMgErrCorrupt;
        return nullptr;
    }
    return p;
}

void BinDataReader::Align(int32 n) {
    // n of 0 or 1 asks for no alignment (and must not divide by zero).
    if (n <= 1 || mError || !mIn) return;
    const int32 pos = mIn->Tell();
    const int32 rem = pos % n;
    if (rem) Take(n - rem);
}

MgErr BinDataReader::GetError() {
    if (!mError && mIn) {
        MgErr err = kMgErrNone;
        mIn->Read(0, &err, nullptr);
        if (err) mError = err;
    }
    return mError;
}

int8 BinDataReader::ReadI8() {
    const uChar* p = Take(1);
    return p ? int8(p[0]) : 0;
}

uInt8 BinDataReader::ReadU8() {
    const uChar* p = Take(1);
    return p ? p[0] : 0;
}

int16 BinDataReader::ReadI16() {
    return int16(ReadU16());
}

uInt16 BinDataReader::ReadU16() {
    const uChar* p = Take(2);
    return p ? mOrder->Get16(p) : 0;
}

int32 BinDataReader::ReadI32() {
    return int32(ReadU32());
}

uInt32 BinDataReader::ReadU32() {
    const uChar* p = Take(4);
    return p ? mOrder->Get32(p) : 0;
}

int64 BinDataReader::ReadI64() {
    return int64(ReadU64());
}

uInt64 BinDataReader::ReadU64() {
    uInt64 v = 0;
    if (const uChar* p = Take(8)) mOrder->Read8(p, &v);
    return v;
}

uInt32 BinDataReader::ReadFourCC() {
    uInt32 v = 0;
    if (const uChar* p = Take(4)) std::memcpy(&v, p, 4);
    return v;
}

void BinDataReader::ReadPoint(Point* pt) {
    const int16 v = ReadI16();
    const int16 h = ReadI16();
    if (pt) {
        pt->v = v;
        pt->h = h;
    }
}

void BinDataReader::ReadRect(Rect* r) {
    Rect t;
    t.top = ReadI16();
    t.left = ReadI16();
    t.bottom = ReadI16();
    t.right = ReadI16();
    if (r) *r = t;
}

float32 BinDataReader::ReadF32() {
    float32 v = 0;
    if (const uChar* p = Take(4)) mOrder->Read4(p, &v);
    return v;
}

float64 BinDataReader::ReadF64() {
    float64 v = 0;
    if (const uChar* p = Take(8)) mOrder->Read8(p, &v);
    return v;
}

void BinDataReader::ReadExt(void* ext10) {
    const uChar* p = Take(mOrder->ExtSize());
    if (!ext10) return;
    if (p)
        mOrder->ReadExt(p, ext10);
    else
        std::memset(ext10, 0, 10);
}

Bool8 BinDataReader::ReadBool() {
    return ReadU8();
}

void BinDataReader::ReadPath(Path* var) {
    // The path manager reads the flattened form from the buffer in this
    // reader's byte order and checks it whole (tag, size against the input,
    // count against the component bytes).
    if (mError) return;
    if (!mIn) {
        mError = kMgErrArg;
        return;
    }
    if (const MgErr err = FUnFlattenPathFromBuf(mIn, var, mOrder)) SetError(err);
}

void BinDataReader::ReadPStr(PStr buf, int32 alignment) {
    const uInt8 len = ReadU8();
    if (buf) {
        buf[0] = len;
        ReadBytes(buf + 1, len);
        if (mError) buf[0] = 0;
    } else {
        Take(len);
    }
    Align(alignment);
}

LStrHandle BinDataReader::ReadLStr() {
    const int32 count = ReadI32();
    if (mError || count == 0) return nullptr;
    if (count < 0 || count > 0x7FFFFFFF - 4) {
        SetError(kMgErrCorrupt);
        return nullptr;
    }
    // Take the bytes before allocating, so a corrupt count cannot ask for a
    // block larger than the input.
    const uChar* p = Take(count);
    if (!p) return nullptr;
    LStrHandle h = reinterpret_cast<LStrHandle>(DSNewHandle(count + 4));
    if (!h) {
        SetError(kMgErrMemFull);
        return nullptr;
    }
    (*h)->cnt = count;
    std::memcpy((*h)->str, p, size_t(count));
    return h;
}

void BinDataReader::ReadBytes(void* dst, int32 n) {
    if (n <= 0) {
        if (n < 0) SetError(kMgErrCorrupt);
        return;
    }
    const uChar* p = Take(n);
    if (!dst) return;
    if (p)
        std::memcpy(dst, p, size_t(n));
    else
        std::memset(dst, 0, size_t(n));
}

BinDataReader::~BinDataReader() {
    if (mError) DPrintf("BinDataReader finished with %d error", int(mError));
}
