// Golden resource-file images written out by hand from the file layout, byte by
// byte, so the fixture writer and reader cannot share a mistake. Shared by the
// writer and reader tests (and usable by the engine's resource-file tests).
#pragma once

#include <cstdint>

namespace resgolden {

// A freshly created file: header only, map offset 32, map size 0, data offset
// 32, data size 0; file type "TEST", creator "QXFX", version 3.
inline constexpr uint8_t kEmptyFile[32] = {
    'R',  'S',  'R',  'C',  0x0D, 0x0A, 0x00, 0x03, // magic, line end, version 3
    'T',  'E',  'S',  'T',  'Q',  'X',  'F',  'X',  // file type, creator
    0x00, 0x00, 0x00, 0x20, 0x00, 0x00, 0x00, 0x00, // map offset 32, map size 0
    0x00, 0x00, 0x00, 0x20, 0x00, 0x00, 0x00, 0x00, // data offset 32, data size 0
};

// Three resources given in this order:
//   A: "STR " id 7, name "ab", attributes 0, data "hi"
//   B: "DATA" id -1, no name, attributes 8 (protected), no data
//   C: "STR " id 3, no name, attributes 2 (changed), data 01 02 03 04
// Types in order of first appearance ("STR ", "DATA"), ids ascending within a
// type, records in map order (C, A, B), map attributes 0x20.
//   data block: 20 bytes at 32; map: 143 bytes at 52; file: 195 bytes.
inline constexpr uint8_t kThreeResources[195] = {
    // header
    'R',
    'S',
    'R',
    'C',
    0x0D,
    0x0A,
    0x00,
    0x03,
    'T',
    'E',
    'S',
    'T',
    'Q',
    'X',
    'F',
    'X',
    0x00,
    0x00,
    0x00,
    0x34, // map offset 52
    0x00,
    0x00,
    0x00,
    0x8F, // map size 143
    0x00,
    0x00,
    0x00,
    0x20, // data offset 32
    0x00,
    0x00,
    0x00,
    0x14, // data size 20
    // data block (offset 32)
    0x00,
    0x00,
    0x00,
    0x04,
    0x01,
    0x02,
    0x03,
    0x04, // +0  C: 4 bytes
    0x00,
    0x00,
    0x00,
    0x02,
    'h',
    'i',
    0x00,
    0x00, // +8  A: 2 bytes, 2 padding
    0x00,
    0x00,
    0x00,
    0x00, // +16 B: 0 bytes
    // map (offset 52): header copy
    'R',
    'S',
    'R',
    'C',
    0x0D,
    0x0A,
    0x00,
    0x03,
    'T',
    'E',
    'S',
    'T',
    'Q',
    'X',
    'F',
    'X',
    0x00,
    0x00,
    0x00,
    0x34,
    0x00,
    0x00,
    0x00,
    0x8F,
    0x00,
    0x00,
    0x00,
    0x20,
    0x00,
    0x00,
    0x00,
    0x14,
    0x00,
    0x00,
    0x00,
    0x00, // +32 reserved
    0x00,
    0x00,
    0x00,
    0x00, // +36 reserved
    0x00,
    0x00,
    0x00,
    0x20, // +40 map attributes: changed
    0x00,
    0x00,
    0x00,
    0x34, // +44 type-list offset 52
    0x00,
    0x00,
    0x00,
    0x8C, // +48 name-list offset 140
    // +52 type list
    0x00,
    0x00,
    0x00,
    0x01, // 2 types - 1
    'S',
    'T',
    'R',
    ' ',
    0x00,
    0x00,
    0x00,
    0x01,
    0x00,
    0x00,
    0x00,
    0x1C, // 2 refs, list at 28
    'D',
    'A',
    'T',
    'A',
    0x00,
    0x00,
    0x00,
    0x00,
    0x00,
    0x00,
    0x00,
    0x44, // 1 ref, list at 68
    // +80 reference lists
    0x00,
    0x00,
    0x00,
    0x03,
    0xFF,
    0xFF,
    0xFF,
    0xFF,
    0x00,
    0x00,
    0x00,
    0x02, // C: id 3, no name, attrs 2
    0x00,
    0x00,
    0x00,
    0x00,
    0x00,
    0x00,
    0x00,
    0x00, //    data +0, slot 0
    0x00,
    0x00,
    0x00,
    0x07,
    0x00,
    0x00,
    0x00,
    0x00,
    0x00,
    0x00,
    0x00,
    0x00, // A: id 7, name +0, attrs 0
    0x00,
    0x00,
    0x00,
    0x08,
    0x00,
    0x00,
    0x00,
    0x00, //    data +8, slot 0
    0xFF,
    0xFF,
    0xFF,
    0xFF,
    0xFF,
    0xFF,
    0xFF,
    0xFF,
    0x00,
    0x00,
    0x00,
    0x08, // B: id -1, no name, attrs 8
    0x00,
    0x00,
    0x00,
    0x10,
    0x00,
    0x00,
    0x00,
    0x00, //    data +16, slot 0
    // +140 name list
    0x02,
    'a',
    'b',
};

// Offsets in kThreeResources, for layout checks.
inline constexpr size_t kThreeMap = 52;
inline constexpr size_t kThreeTypeList = 104;
inline constexpr size_t kThreeRefs = 132;
inline constexpr size_t kThreeNameList = 192;

// A version-2 header: line-end bytes are not checked (here two zeros).
inline constexpr uint8_t kVersion2Empty[32] = {
    'R',  'S',  'R',  'C',  0x00, 0x00, 0x00, 0x02, 'T',  'E',  'S',  'T',  'Q',  'X',  'F',  'X',
    0x00, 0x00, 0x00, 0x20, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x20, 0x00, 0x00, 0x00, 0x00,
};

// String-list contents: "STR#" {"a", ""} and a long-string list {"x", "hello"}.
inline constexpr uint8_t kStrList[5] = {0x00, 0x02, 0x01, 'a', 0x00};
inline constexpr uint8_t kLStrList[24] = {
    0x00, 0x00, 0x00, 0x02,                                               // 2 entries
    0x00, 0x00, 0x00, 0x01, 'x', 0x00, 0x00, 0x00,                        // "x" padded to 8
    0x00, 0x00, 0x00, 0x05, 'h', 'e',  'l',  'l',  'o', 0x00, 0x00, 0x00, // "hello" padded to 12
};

} // namespace resgolden
