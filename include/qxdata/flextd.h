// Flex type descriptions: the 16-bit codes of the flex form and the routines
// that walk their entries. A flex packet is {int32 total length counting
// itself, a type description, the data}; everything in it is in the
// machine's order (little-endian here) and starts at an even address.
//
// A type description is a run of header entries followed by exactly one
// type entry. Each entry starts with its uint16 code; the high bits 0xE000
// are entry flags, the low 13 bits the type or the header id:
//  - type entry (flags 0): the code alone, or for an array {0x800, uint16
//    dimension count, int32 length, element description} of 4 + length bytes,
//    or for a cluster {0x801, uint16 n, n x {int32 length, element
//    description}} of 4 + the sum of the lengths (each length counts itself);
//  - header entry (flag 0x4000, an id in the low bits): {code, int32 length,
//    payload} of 2 + length bytes, the length counting itself and the payload
//    and below 0x10000000; the payload of an attribute record (id 2) is a
//    complete flex value whose description starts with the name (id 3);
//  - marker entry (flag 0x8000): the code alone.
// Any other flag combination, an entry at an odd offset, low bits all ones, a
// cluster without elements or a length out of range is malformed.
//
// The walkers are shared with the data-publishing client's container. Every
// routine takes the end of the bytes it may look at and answers 0 or null
// for a malformed entry or one that runs past that end; none of them asserts
// or reads outside [entry, end). A packet from outside passes
// FlexCheckPacket before anything walks its description deeply. No state.
#pragma once

#include "qxtypes.h"

enum FlexTypeCode : uInt16 {
    kFlexVoid = 0x0000,
    kFlexI8 = 0x0100,
    kFlexU8 = 0x0101,
    kFlexBoolean = 0x0102,
    kFlexI16 = 0x0200,
    kFlexU16 = 0x0201,
    kFlexBool16 = 0x0202,
    kFlexI32 = 0x0300,
    kFlexU32 = 0x0301,
    kFlexSGL = 0x0302,
    kFlexI32Kind3 = 0x0303,
    kFlexEmpty = 0x0305, // the type of the empty record of a null variant
    kFlexI32Kind6 = 0x0306,
    kFlexI64 = 0x0400,
    kFlexU64 = 0x0401,
    kFlexDBL = 0x0402,
    kFlexCSG = 0x0403,
    kFlexEXT = 0x0500,
    kFlexCDB = 0x0501,
    kFlex16Bytes = 0x0502,
    kFlex16Bytes3 = 0x0503,
    kFlexTimestamp = 0x0504,
    kFlexCXT = 0x0600,
    kFlexArray = 0x0800,
    kFlexCluster = 0x0801,
    kFlexString = 0x0900,
    kFlexByteString = 0x0901,
    kFlexVariant = 0x0902,
    kFlexNestedType = 0x0903,
    kFlexStringKind = 0x0904,
    kFlexPath = 0x0905,
    kFlexWString = 0x0A00,
};

constexpr uInt16 kFlexFlagMask = 0xE000;
constexpr uInt16 kFlexIdMask = 0x1FFF;
constexpr uInt16 kFlexHeaderFlag = 0x4000;
constexpr uInt16 kFlexMarkerFlag = 0x8000;
constexpr int32 kFlexAttrId = 2; // an attribute record
constexpr int32 kFlexNameId = 3; // the name inside an attribute record
// Header entry and element lengths must be below this.
constexpr int32 kFlexLengthLimit = 0x10000000;
// Dimensions of a flex array the engine reads and writes.
constexpr int32 kFlexMaxDims = 31;
// Nesting of element descriptions, nested values and attribute records.
constexpr int32 kFlexMaxDepth = 32;
// Nesting of values inside values (variants in variants, attribute values):
// the variant operations copy and release a nested variant at a cost that
// doubles with each level, so a packet from outside may not nest deeper.
constexpr int32 kFlexMaxValueNesting = 8;

inline uInt16 FlexGetU16(const void* p) {
    const uChar* b = static_cast<const uChar*>(p);
    return uInt16(b[0] | b[1] << 8);
}
inline int32 FlexGetI32(const void* p) {
    const uChar* b = static_cast<const uChar*>(p);
    return int32(uInt32(b[0]) | uInt32(b[1]) << 8 | uInt32(b[2]) << 16 | uInt32(b[3]) << 24);
}
inline void FlexPutU16(void* p, uInt16 v) {
    uChar* b = static_cast<uChar*>(p);
    b[0] = uChar(v);
    b[1] = uChar(v >> 8);
}
inline void FlexPutI32(void* p, int32 v) {
    uChar* b = static_cast<uChar*>(p);
    const uInt32 u = uInt32(v);
    b[0] = uChar(u);
    b[1] = uChar(u >> 8);
    b[2] = uChar(u >> 16);
    b[3] = uChar(u >> 24);
}

// flags (only from 0xE000) + id (only from 0x1FFF).
constexpr uInt16 FlexTDMakeCode(uInt16 flags, uInt16 id) {
    return uInt16((flags & kFlexFlagMask) + (id & kFlexIdMask));
}
// Whether a code is a header or marker entry rather than a type entry.
constexpr bool FlexCodeIsFlagged(uInt16 code) {
    return (code & kFlexFlagMask) != 0;
}

// The size in bytes of the entry at entry; 0 for a malformed entry or one
// that does not end by end.
int32 FlexTDEntrySize(const uChar* entry, const uChar* end);
// The entry after entry (null when entry is malformed); *nextCode (optional)
// receives the code of that following entry, 0 when it lies at end.
const uChar* FlexTDNextEntry(const uChar* entry, const uChar* end, uInt16* nextCode);
// The first type entry of the packet's description (4 bytes in, after the
// header and marker entries); null when there is none before end.
const uChar* FlexTDNext(const uChar* packet, const uChar* end);
// The header entry with code id + 0x4000 among the flagged entries that
// start at first (stops at the first type entry), or null.
const uChar* FlexTDFindEntry(const uChar* first, const uChar* end, int32 id);
// FlexTDFindEntry + 2: the found entry's length field, or null.
const uChar* FlexTDFindPayload(const uChar* first, const uChar* end, int32 id);

// Checks the type description that starts at desc and ends by end: every
// entry well formed and inside its parent, every element description filling
// its length exactly, nesting at most kFlexMaxDepth - depth deeper (the
// dimension count is the reader's to judge). On success *typeEntry (optional) is the
// description's own type entry and *after the first byte after it. 74 when
// malformed.
MgErr FlexTDCheck(const uChar* desc, const uChar* end, int32 depth, const uChar** typeEntry, const uChar** after);
// Checks the packet at packet, of which avail bytes may be read: at an even
// address, its total length even, at least 6 and within avail, its
// description sound (FlexTDCheck). *data (optional) receives the first byte
// after the description. 74 when malformed.
MgErr FlexCheckPacket(const uChar* packet, int32 avail, int32 depth, const uChar** typeEntry, const uChar** data);
