// The real-time message format (quillon/rtpoints/rtmessage.h).
//
// No state and no locks. Every reader takes the end of what it may read;
// the only trust placed in a received byte is in its value, never in a
// length or count it claims.
#include "quillon/rtpoints/rtmessage.h"

#include <cmath>
#include <cstring>

#include "quillon/packedstring.h"
#include "quillon/qnstring.h"

// Turns the fields of real-time messages into bytes and back. A message is built by appending a
// header, then entries behind length placeholders, and storing the entry count over the header's
// zeros at the end. The scalar readers move the cursor only when the whole field fits. The two
// record readers parse with a local cursor into a local record and hand both out only on success,
// so a failed entry leaves the caller's data as it was. Compact numbers tell their size in the low
// bits of the first byte, so the length is known before the rest is read.
uint32_t WriteMessageHeader(Buffer& buffer, uint8_t id) {
    const uint8_t header[kRtHeaderSize] = {id, 0, 0, 0};
    buffer.Append(header, kRtHeaderSize);
    // The count is the last two of the four header bytes, so its offset is the new size less 2,
    // even when the buffer already held other bytes.
    return buffer.Size() - 2;
}

void SetMessageCount(Buffer& buffer, uint32_t countOffset, uint16_t count) {
    const uint8_t bytes[2] = {uint8_t(count), uint8_t(count >> 8)};
    buffer.WriteAt(countOffset, bytes, 2);
}

// The position is kept as an offset, not a pointer, so it stays valid when later appends move the
// buffer's storage. The width may be at most 4, the size of the zero array.
LengthPatch::LengthPatch(Buffer& buffer, uint8_t width) : mBuffer(buffer), mOffset(buffer.Size()), mWidth(width) {
    const uint8_t zero[4] = {};
    mBuffer.Append(zero, width);
}

LengthPatch::~LengthPatch() {
    if (!mDone) Finish();
}

uint32_t LengthPatch::Finish() {
    mDone = true;
    const uint32_t length = mBuffer.Size() - mOffset - mWidth;
    // With nothing appended, the placeholder is still the end of the buffer, so trimming its width
    // removes exactly it.
    if (length == 0) {
        mBuffer.TrimEnd(mWidth);
        return 0;
    }
    // Only the first mWidth bytes are stored: a length of 300 becomes 2C 01 00 00 with width 4,
    // while an entry behind a 1-byte field must stay within 255 bytes.
    const uint8_t bytes[4] = {uint8_t(length), uint8_t(length >> 8), uint8_t(length >> 16), uint8_t(length >> 24)};
    mBuffer.WriteAt(mOffset, bytes, mWidth);
    return length;
}

namespace {

template <typename T> void Put(Buffer& b, T v) {
    uint8_t bytes[sizeof(T)];
    std::memcpy(bytes, &v, sizeof(T)); // the target is little-endian, as the wire
    b.Append(bytes, sizeof(T));
}

template <typename T> bool Get(const uint8_t** cursor, const uint8_t* end, T* out) {
    // The order test comes first because a negative difference cast to size_t would be huge and
    // pass the size test.
    if (*cursor > end || size_t(end - *cursor) < sizeof(T)) return false;
    std::memcpy(out, *cursor, sizeof(T));
    *cursor += sizeof(T);
    return true;
}

uint64_t LittleEndian(const uint8_t* p, uint32_t n) {
    uint64_t v = 0;
    for (uint32_t i = 0; i < n; ++i)
        v |= uint64_t(p[i]) << (8 * i);
    return v;
}

} // namespace

void PutU8(Buffer& b, uint8_t v) {
    Put(b, v);
}
void PutU16(Buffer& b, uint16_t v) {
    Put(b, v);
}
void PutI32(Buffer& b, int32_t v) {
    Put(b, v);
}
void PutI64(Buffer& b, int64_t v) {
    Put(b, v);
}
void PutF32(Buffer& b, float v) {
    Put(b, v);
}
void PutF64(Buffer& b, double v) {
    Put(b, v);
}

bool GetU8(const uint8_t** cursor, const uint8_t* end, uint8_t* out) {
    return Get(cursor, end, out);
}
bool GetU16(const uint8_t** cursor, const uint8_t* end, uint16_t* out) {
    return Get(cursor, end, out);
}
bool GetI32(const uint8_t** cursor, const uint8_t* end, int32_t* out) {
    return Get(cursor, end, out);
}
bool GetI64(const uint8_t** cursor, const uint8_t* end, int64_t* out) {
    return Get(cursor, end, out);
}
bool GetF32(const uint8_t** cursor, const uint8_t* end, float* out) {
    return Get(cursor, end, out);
}
bool GetF64(const uint8_t** cursor, const uint8_t* end, double* out) {
    return Get(cursor, end, out);
}

int32_t ReadSignedNumber(const uint8_t** cursor, const uint8_t* end) {
    const uint8_t* p = *cursor;
    if (p >= end) return 0;
    const uint8_t b = p[0];
    uint32_t size = 0;
    uint32_t shift = 0;
    int32_t bias = 0;
    // The one bits below the first zero bit choose the form: none means 1 byte, three mean 4
    // bytes. The payload above them is unsigned, with the bias added by the writer. Bytes 91 81
    // end in binary 01, so raw is 0x8191; shifted by 2 it is 8292, and less 8192 it is 100.
    if ((b & 0x1) == 0) {
        size = 1, shift = 1, bias = 64;
    } else if ((b & 0x3) == 0x1) {
        size = 2, shift = 2, bias = 8192;
    } else if ((b & 0x7) == 0x3) {
        size = 3, shift = 3, bias = 0x100000;
    } else if ((b & 0xF) == 0x7) {
        size = 4, shift = 4, bias = 0x8000000;
    } else {
        return 0; // 1111: no number
    }
    if (size_t(end - p) < size) return 0;
    const uint32_t raw = uint32_t(LittleEndian(p, size));
    *cursor = p + size;
    return int32_t(raw >> shift) - bias;
}

void WriteSignedNumber(Buffer& b, int32_t v) {
    uint8_t bytes[4];
    uint32_t size;
    // Adding the bias moves the range to start at 0: -64 is written as 0x00, 1 as 0x82 and 63 as
    // 0xFE.
    if (v >= -64 && v < 64) {
        bytes[0] = uint8_t(uint32_t(v + 64) << 1);
        size = 1;
    } else {
        uint32_t raw;
        if (v >= -8192 && v < 8192) {
            raw = (uint32_t(v + 8192) << 2) | 0x1, size = 2;
        } else if (v >= -0x100000 && v < 0x100000) {
            raw = (uint32_t(v + 0x100000) << 3) | 0x3, size = 3;
        } else {
            // Within the permitted range the biased value is below 2^28, so shifting by 4 loses no
            // bits.
            raw = (uint32_t(v + 0x8000000) << 4) | 0x7, size = 4;
        }
        for (uint32_t i = 0; i < size; ++i)
            bytes[i] = uint8_t(raw >> (8 * i));
    }
    b.Append(bytes, size);
}

uint32_t LongNumberSize(uint8_t first) {
    // This test also guarantees that the loop below ends, because one of the low seven bits is
    // then zero. A first byte of 0x05 has one set bit before the first zero, so its size is 2.
    if ((first & 0x7F) == 0x7F) return 0;
    uint32_t n = 0;
    while (first & (1u << n))
        ++n;
    return n + 1;
}

uint64_t ReadLongNumber(const uint8_t** cursor, const uint8_t* end) {
    const uint8_t* p = *cursor;
    if (p >= end) return 0;
    const uint32_t size = LongNumberSize(p[0]);
    if (size == 0 || size_t(end - p) < size) return 0;
    *cursor = p + size;
    return LittleEndian(p, size) >> size;
}

void WriteLongNumber(Buffer& b, uint64_t v) {
    uint32_t size = 1;
    while (size < 7 && (v >> (7 * size)) != 0)
        ++size;
    // Each byte adds 7 payload bits; size - 1 ones and a zero form the prefix. For 300, size is 2
    // and raw is 300 * 4 + 1 = 1201, sent as B1 04; the reader shifts 1201 right by 2 and gets
    // 300.
    const uint64_t raw = (v << size) | ((uint64_t(1) << (size - 1)) - 1);
    uint8_t bytes[7];
    for (uint32_t i = 0; i < size; ++i)
        bytes[i] = uint8_t(raw >> (8 * i));
    b.Append(bytes, size);
}

bool DeltaTicks(double delta, float factor, int64_t* out) {
    const double ticks = delta * (double(factor) * 5000000.0);
    // Converting a NaN, an infinity or a value outside the 64-bit range is
    // undefined; such a time is not a time.
    if (!std::isfinite(ticks) || ticks >= 9223372036854775808.0 || ticks < -9223372036854775808.0) return false;
    *out = int64_t(ticks);
    return true;
}

namespace {

// A packed text as a value: narrow text (tag 0x1005) or wide text (0x1006).
bool ReadText(const uint8_t** cursor, const uint8_t* end, bool wide, VarData* out) {
    PackedString text;
    if (!text.CopyFrom(cursor, end)) return false;
    char16_t* chars = text.ToWide();
    if (wide) {
        out->SetText(chars != nullptr ? chars : u"");
    } else {
        char* narrow = chars != nullptr ? QnWideToNarrowAll(chars) : nullptr;
        if (chars == nullptr)
            out->SetText("");
        else if (narrow != nullptr)
            out->SetText(narrow);
        else
            out->SetText(chars); // characters without a narrow form stay wide
        // Narrow is null when chars is, and deleting null does nothing.
        delete[] narrow;
    }
    delete[] chars;
    return true;
}

} // namespace

// Fields follow in a fixed order: flags A, status, time, value, flags B, rate, step. Flags A of
// 0x98 means a status and value kind 6 without the increment bit, so the record takes 1 + 4 + 8 =
// 13 bytes.
bool ReadPointUpdate(const uint8_t** cursor, const uint8_t* end, PointUpdateRecord* out) {
    const uint8_t* p = *cursor;
    PointUpdateRecord r;
    if (!GetU8(&p, end, &r.flagsA)) return false;
    if ((r.flagsA & kUpdStatus) && !GetI32(&p, end, &r.status)) return false;
    if (r.flagsA & kUpdTime) {
        if (r.flagsA & kUpdRelTime)
            r.increment = ReadLongNumber(&p, end);
        else if (!GetI64(&p, end, &r.time))
            return false;
    }
    switch ((r.flagsA >> 2) & 7) {
    case 0:
        r.value.Clear();
        break;
    // Kinds 1 and 2 carry the boolean in the flags themselves; no value bytes follow.
    case 1:
        r.value.SetBool(true);
        break;
    case 2:
        r.value.SetBool(false);
        break;
    case 3:
    case 4:
        if (!ReadText(&p, end, ((r.flagsA >> 2) & 7) == 4, &r.value)) return false;
        break;
    case 5: {
        int32_t n = 0;
        const uint8_t* at = p;
        // The order matters: GetI32 has moved p before the remaining bytes are counted, and a
        // negative n is refused before the unsigned comparison.
        if (!GetI32(&p, end, &n) || n < 0 || uint32_t(n) > uint32_t(end - p)) {
            p = at;
            return false;
        }
        r.value = VarData(p, n);
        p += n;
        break;
    }
    case 6:
        // A numeric delta goes into count and leaves value unset, because the value it applies to
        // is not known here.
        if (r.flagsA & kUpdIncrement) {
            r.count = ReadSignedNumber(&p, end);
        } else {
            double d = 0;
            if (!GetF64(&p, end, &d)) return false;
            r.value.SetDouble(d);
        }
        break;
    default:
        r.value.SetTag11();
        break;
    }
    if (r.flagsA & kUpdFlagsB) {
        if (!GetU8(&p, end, &r.flagsB)) return false;
        if ((r.flagsB & kUpdRate) && !GetF32(&p, end, &r.rate)) return false;
        if ((r.flagsB & kUpdStep) && !GetF32(&p, end, &r.step)) return false;
    }
    *out = r;
    *cursor = p;
    return true;
}

// Here the relative-time and rate bits share the one flags byte. Flags 0x43 with a delta of 100
// take 1 byte of flags, 1 of compact number and 4 of rate.
bool ReadQueueUpdate(const uint8_t** cursor, const uint8_t* end, QueueUpdateRecord* out) {
    const uint8_t* p = *cursor;
    QueueUpdateRecord r;
    if (!GetU8(&p, end, &r.flags)) return false;
    if ((r.flags & kTqStatus) && !GetI32(&p, end, &r.status)) return false;
    if (r.flags & kTqTime) {
        if (r.flags & kTqRelTime)
            r.increment = ReadLongNumber(&p, end);
        else if (!GetI64(&p, end, &r.time))
            return false;
    }
    if ((r.flags & kTqRate) && !GetF32(&p, end, &r.rate)) return false;
    *out = r;
    *cursor = p;
    return true;
}
