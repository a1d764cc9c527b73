// An independent encoder of flex value blocks for tests, written from the
// block layout alone (no engine code): little-endian {int32 total, type
// description, data padded to even}. Builders compose descriptions and data;
// the golden blocks below are written out by hand, byte by byte, so a test
// can check the engine and this encoder against the same bytes.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace flexenc {

using Bytes = std::vector<uint8_t>;

inline void PutU16(Bytes& b, uint16_t v) {
    b.push_back(uint8_t(v));
    b.push_back(uint8_t(v >> 8));
}
inline void PutI32(Bytes& b, int32_t v) {
    const uint32_t u = uint32_t(v);
    for (int i = 0; i < 4; ++i)
        b.push_back(uint8_t(u >> (8 * i)));
}
inline void Append(Bytes& b, const Bytes& more) {
    b.insert(b.end(), more.begin(), more.end());
}
inline Bytes Cat(std::initializer_list<Bytes> parts) {
    Bytes b;
    for (const Bytes& p : parts)
        Append(b, p);
    return b;
}

// ---- Descriptions ----

inline Bytes Code(uint16_t code) {
    Bytes b;
    PutU16(b, code);
    return b;
}
// An element record: {int32 4 + description size, description}.
inline Bytes Record(const Bytes& desc) {
    Bytes b;
    PutI32(b, int32_t(4 + desc.size()));
    Append(b, desc);
    return b;
}
inline Bytes ArrayDesc(int16_t dims, const Bytes& elemDesc) {
    Bytes b;
    PutU16(b, 0x0800);
    PutU16(b, uint16_t(dims));
    Append(b, Record(elemDesc));
    return b;
}
inline Bytes ClusterDesc(const std::vector<Bytes>& elemDescs) {
    Bytes b;
    PutU16(b, 0x0801);
    PutU16(b, uint16_t(elemDescs.size()));
    for (const Bytes& d : elemDescs)
        Append(b, Record(d));
    return b;
}
// A tagged entry: 0x4000 + id, then a complete block.
inline Bytes Tag(uint16_t id, const Bytes& block) {
    Bytes b;
    PutU16(b, uint16_t(0x4000 + id));
    Append(b, block);
    return b;
}

// ---- Data ----

inline Bytes StringData(const std::string& s) {
    Bytes b;
    PutI32(b, int32_t(s.size()));
    b.insert(b.end(), s.begin(), s.end());
    return b;
}
inline Bytes I32Data(int32_t v) {
    Bytes b;
    PutI32(b, v);
    return b;
}

// ---- Blocks ----

// {total, description, data, one zero byte when the data is odd}.
inline Bytes Block(const Bytes& desc, const Bytes& data) {
    const size_t padded = data.size() + (data.size() & 1);
    Bytes b;
    PutI32(b, int32_t(4 + desc.size() + padded));
    Append(b, desc);
    Append(b, data);
    if (data.size() & 1) b.push_back(0);
    return b;
}
inline Bytes I32(int32_t v) {
    return Block(Code(0x0300), I32Data(v));
}
inline Bytes String(const std::string& s) {
    return Block(Code(0x0900), StringData(s));
}
// The value block with an attribute named name in front: the attribute value
// carries the name tag (id 3) directly after its own total.
inline Bytes WithAttribute(const Bytes& block, const std::string& name, const Bytes& valueDesc,
                           const Bytes& valueData) {
    const Bytes attr = Block(Cat({Tag(3, String(name)), valueDesc}), valueData);
    const Bytes inner(block.begin() + 4, block.end());
    Bytes b;
    PutI32(b, int32_t(4 + 2 + attr.size() + inner.size()));
    Append(b, Tag(2, attr));
    Append(b, inner);
    return b;
}
// A value nested depth times in variants (code 0x0902) around a 32-bit 7.
inline Bytes NestedVariants(int depth) {
    Bytes b = I32(7);
    for (int i = 0; i < depth; ++i)
        b = Block(Code(0x0902), b);
    return b;
}

// A composite value: an attribute "Unit" (a string) in front of a cluster of
// a string, a double, an array of 2 x 2 signed 16-bit integers, a path and a
// variant holding a wide string.
inline Bytes Composite() {
    Bytes wide;
    PutI32(wide, 2);
    PutU16(wide, 'h');
    PutU16(wide, 'i');
    Bytes path;
    PutU16(path, 1);
    PutU16(path, 2);
    path.insert(path.end(), {3, 'a', 'b', 'c', 1, 'd'});
    Bytes dims = I32Data(2);
    Append(dims, I32Data(2));
    const Bytes desc =
        ClusterDesc({Code(0x0900), Code(0x0402), ArrayDesc(2, Code(0x0200)), Code(0x0905), Code(0x0902)});
    const Bytes data = Cat({StringData("xyz"),
                            {0},
                            Bytes{0, 0, 0, 0, 0, 0, 0xF8, 0x3F}, // 1.5
                            dims,
                            Bytes{1, 0, 2, 0, 3, 0, 4, 0},
                            path,
                            Block(Code(0x0A00), wide)});
    return WithAttribute(Block(desc, data), "Unit", Code(0x0900), StringData("V"));
}

// An array of elements clusters, each a tagged string "ab" and the 32-bit
// index: a value whose walk takes steps for every element.
struct DescAndData {
    Bytes desc;
    Bytes data;
};
inline DescAndData ManyStepArray(int32_t elements) {
    Bytes marked;
    PutU16(marked, 0x8000);
    DescAndData v;
    v.desc = ArrayDesc(1, ClusterDesc({Cat({marked, Code(0x0900)}), Code(0x0300)}));
    v.data = I32Data(elements);
    for (int32_t i = 0; i < elements; ++i)
        Append(v.data, Cat({StringData("ab"), I32Data(i)}));
    return v;
}

// ---- Golden blocks, by hand ----

// The 32-bit integer 7.
inline const Bytes kGoldenI32Seven = {0x0A, 0x00, 0x00, 0x00, 0x00, 0x03, 0x07, 0x00, 0x00, 0x00};
// The empty narrow string.
inline const Bytes kGoldenEmptyString = {0x0A, 0x00, 0x00, 0x00, 0x00, 0x09, 0x00, 0x00, 0x00, 0x00};
// "abc": count 3, the letters, one zero pad byte.
inline const Bytes kGoldenAbc = {0x0E, 0x00, 0x00, 0x00, 0x00, 0x09, 0x03, 0x00, 0x00, 0x00, 'a', 'b', 'c', 0x00};
// One dimension of three unsigned 8-bit values 1, 2, 3: {0x0800, 1, n = 6,
// 0x0101}, dimension 3, the bytes, a pad byte.
inline const Bytes kGoldenU8Array = {0x16, 0x00, 0x00, 0x00, 0x00, 0x08, 0x01, 0x00, 0x06, 0x00, 0x00,
                                     0x00, 0x01, 0x01, 0x03, 0x00, 0x00, 0x00, 0x01, 0x02, 0x03, 0x00};
// A cluster of an 8-bit (-1) and a 32-bit (5) integer: the 8-bit element
// takes two bytes.
inline const Bytes kGoldenCluster = {0x1A, 0x00, 0x00, 0x00, 0x01, 0x08, 0x02, 0x00, 0x06, 0x00, 0x00, 0x00, 0x00,
                                     0x01, 0x06, 0x00, 0x00, 0x00, 0x00, 0x03, 0xFF, 0x00, 0x05, 0x00, 0x00, 0x00};

} // namespace flexenc
