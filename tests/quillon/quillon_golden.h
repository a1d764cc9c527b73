// Golden bytes of the networking library's wire encodings: the compact
// numbers and the packed texts, shared by the base layer's tests and by the
// tests of the messages built from them.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace qngolden {

// A number and its encoding; readBack is what a reader gets from the bytes
// (the encoding carries 31 bits).
struct Number {
    uint32_t value;
    std::vector<uint8_t> bytes;
    uint32_t readBack;
};

inline const std::vector<Number>& Numbers() {
    static const std::vector<Number> table = {
        {0, {0x00}, 0},
        {63, {0xFC}, 63},
        {64, {0x02, 0x02}, 64},
        {8191, {0xFA, 0xFF}, 8191},
        {8192, {0x06, 0x00, 0x02}, 8192},
        {0xFFFFF, {0xF6, 0xFF, 0xFF}, 0xFFFFF},
        {0x100000, {0x01, 0x00, 0x20, 0x00}, 0x100000},
        {0x7FFFFFFF, {0xFF, 0xFF, 0xFF, 0xFF}, 0x7FFFFFFF},
        {0x80000001, {0x03, 0x00, 0x00, 0x00}, 1},
    };
    return table;
}

// Bytes that are read but never written: the invalid first byte (no number,
// nothing consumed) and the four-byte form of 0.
constexpr uint8_t kNumberInvalid[] = {0x0E, 0x00, 0x00, 0x00};
constexpr uint8_t kNumberZeroLong[] = {0x01, 0x00, 0x00, 0x00};

// A packed text: its encoding, its text as 16-bit characters, whether it is
// stored wide, and its total encoded size.
struct Packed {
    const char* name;
    std::vector<uint8_t> bytes;
    std::u16string text;
    bool wide;
    uint32_t totalSize;
};

inline std::vector<uint8_t> NarrowPacked(std::vector<uint8_t> header, uint32_t length, char fill) {
    std::vector<uint8_t> bytes = std::move(header);
    bytes.insert(bytes.end(), length, uint8_t(fill));
    bytes.push_back(0);
    return bytes;
}

inline const std::vector<Packed>& PackedTexts() {
    static const std::vector<Packed> table = {
        {"abc", {0x18, 0x61, 0x62, 0x63, 0x00}, u"abc", false, 5},
        {"wide ab", {0x22, 0x61, 0x00, 0x62, 0x00, 0x00, 0x00}, u"ab", true, 7},
        {"100 characters", NarrowPacked({0x44, 0x06}, 100, 'x'), std::u16string(100, u'x'), false, 103},
        {"31 bytes", NarrowPacked({0xF8}, 31, 'q'), std::u16string(31, u'q'), false, 33},
        {"32 bytes", NarrowPacked({0x04, 0x02}, 32, 'r'), std::u16string(32, u'r'), false, 35},
        {"4096 bytes", NarrowPacked({0x0C, 0x00, 0x02, 0x00}, 4096, 's'), std::u16string(4096, u's'), false, 4101},
        {"empty", {0x00, 0x00}, u"", false, 2},
    };
    return table;
}

// Wide text of 16 characters: a two-byte header 06 02.
constexpr uint8_t kWide16Header[] = {0x06, 0x02};
// Invalid kinds 14 and 15: no size, the text is absent.
constexpr uint8_t kPackedKind14[] = {0x1C, 0x61, 0x62, 0x00, 0x00};
constexpr uint8_t kPackedKind15[] = {0x1E, 0x61, 0x62, 0x00, 0x00};
// The empty text as BufferAppendWideText writes it.
constexpr uint8_t kWideTextNone[] = {0x00, 0x00, 0x00, 0x00};

} // namespace qngolden
