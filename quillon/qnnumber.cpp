// The compact number encoding (quillon/qnnumber.h has the table).

#include "quillon/qnnumber.h"

#include "quillon/buffer.h"

// Packs unsigned numbers into one to four little-endian bytes and unpacks them. The low bits of
// the first byte carry the size, so both readers ask QnNumberSize first, then let Decode join the
// bytes and shift those bits out.
void QnWriteNumber(uint32_t v, Buffer& out) {
    uint8_t bytes[4];
    uint32_t n, word;
    if (v < 0x40) {
        n = 1, word = v << 2;
    } else if (v < 0x2000) {
        // For example, 100 becomes 802 (0x322), stored as 22 03.
        n = 2, word = (v << 3) | 2;
    } else if (v < 0x100000) {
        n = 3, word = (v << 4) | 6;
    } else {
        n = 4, word = (v << 1) | 1;
    }
    for (uint32_t i = 0; i < n; ++i)
        bytes[i] = uint8_t(word >> (8 * i));
    out.Append(bytes, n);
}

uint32_t QnNumberSize(uint8_t b) {
    if (b & 1) return 4;
    if (!(b & 2)) return 1;
    if (!(b & 4)) return 2;
    if (!(b & 8)) return 3;
    return 0;
}

namespace {

uint32_t Decode(const uint8_t* p, uint32_t size) {
    uint32_t word = 0;
    for (uint32_t i = 0; i < size; ++i)
        word |= uint32_t(p[i]) << (8 * i);
    switch (size) {
    case 4:
        return word >> 1;
    case 1:
        return word >> 2;
    case 2:
        return word >> 3;
    default:
        return word >> 4;
    }
}

} // namespace

uint32_t QnReadNumber(const uint8_t** cursor) {
    uint32_t size = QnNumberSize(**cursor);
    // An encoded 0 also returns 0; only the unmoved cursor tells the two apart.
    if (size == 0) return 0;
    uint32_t value = Decode(*cursor, size);
    *cursor += size;
    return value;
}

bool QnReadNumber(const uint8_t** cursor, const uint8_t* end, uint32_t* value) {
    *value = 0;
    const uint8_t* p = *cursor;
    if (p == nullptr || end == nullptr || p >= end) return false;
    uint32_t size = QnNumberSize(*p);
    // Since p is below end, the difference is positive and the cast keeps its sign from mattering.
    if (size == 0 || uint32_t(end - p) < size) return false;
    *value = Decode(p, size);
    *cursor = p + size;
    return true;
}
