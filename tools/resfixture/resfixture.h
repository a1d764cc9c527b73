// Test-fixture builder for resource files: an independent writer and reader of
// the on-disk resource-file layout, so that files written by the engine can be
// checked here and files built here can be fed to the engine.
//
// Plain C++20 and the standard library only: no engine header is included, so
// the library also builds host tools (resdump, resmake).
//
// The layout it speaks (all numbers big-endian unless said otherwise):
//
//   block start + 0            header, 32 bytes
//   block start + 32           data block: records {int32 n, n bytes, zero pad to 4}
//   block start + 32 + data    map: header copy, 2 reserved words, attributes,
//                              type-list offset, name-list offset, type list,
//                              reference lists, name list
//
// A block is either the whole file (block start 0) or appended behind another
// file's bytes, with the block start as a big-endian 32-bit word in the last 4
// bytes of the file.
//
// Every offset the writer produces (and the reader finds) is reported in a
// Layout, in absolute image offsets, so tests can corrupt any single field.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace resfixture {

using Bytes = std::vector<uint8_t>;

// A four-character code as the engine holds it: the lowest-addressed byte is the
// first character (on the little-endian target: bits 0..7). In the file the four
// characters are stored in reading order, never byte-swapped.
using FourCC = uint32_t;

constexpr FourCC Fcc(const char (&s)[5]) {
    return static_cast<FourCC>(static_cast<uint8_t>(s[0])) | static_cast<FourCC>(static_cast<uint8_t>(s[1])) << 8 |
           static_cast<FourCC>(static_cast<uint8_t>(s[2])) << 16 |
           static_cast<FourCC>(static_cast<uint8_t>(s[3])) << 24;
}
// The four characters in reading order (non-printable bytes as '.').
std::string FccText(FourCC code);

// Sizes fixed by the format.
inline constexpr size_t kHeaderSize = 32;
inline constexpr size_t kMapFixedSize = 52; // header copy, reserved x2, attributes, two list offsets
inline constexpr size_t kTypeEntrySize = 12;
inline constexpr size_t kRefEntrySize = 20;
inline constexpr int32_t kNoName = -1;

// Map attribute bits.
inline constexpr uint32_t kMapAttrReadOnly = 0x80;
inline constexpr uint32_t kMapAttrChanged = 0x20;
// Resource attribute bits.
inline constexpr uint32_t kResAttrChanged = 0x02;
inline constexpr uint32_t kResAttrProtected = 0x08;

// Size of a data record holding n bytes: 4 + n rounded up to a multiple of 4.
constexpr size_t RecordSize(size_t n) {
    return (n + 7) & ~size_t{3};
}

struct Resource {
    FourCC type = 0;
    int32_t id = 0;
    std::optional<std::string> name; // at most 255 bytes; nullopt: no name (offset -1)
    uint32_t attributes = 0;
    Bytes data;
    // The slot word is written as raw memory (no byte-order change); the value's
    // bytes on the little-endian target are what lands in the file.
    uint32_t slot = 0;

    bool operator==(const Resource&) const = default;
};

struct Contents {
    FourCC fileType = Fcc("TEST");
    FourCC creator = Fcc("QXFX");
    int16_t version = 3;
    std::array<uint8_t, 2> lineEnd{0x0D, 0x0A};
    uint32_t mapAttributes = kMapAttrChanged; // a map as written normally carries "changed"
    // Reserved words are raw memory like the slot.
    uint32_t reserved1 = 0;
    uint32_t reserved2 = 0;
    // Writer: any order (types grouped by first appearance unless WriteOptions
    // names an order). Reader: type-list order, each type's references in list order.
    std::vector<Resource> resources;

    bool operator==(const Contents&) const = default;
};

// ---------------------------------------------------------------------------
// Layout: absolute offsets (from the start of the image) of every field.

struct HeaderFields {
    size_t start = 0, magic = 0, lineEnd = 0, version = 0, fileType = 0, creator = 0;
    size_t mapOffset = 0, mapSize = 0, dataOffset = 0, dataSize = 0;

    bool operator==(const HeaderFields&) const = default;
};

struct TypeFields {
    size_t start = 0, type = 0, countMinusOne = 0, refListOffset = 0;
    size_t firstRef = 0; // index of its first reference in MapFields::refs (and in a read Contents::resources)
    size_t refCount = 0;

    bool operator==(const TypeFields&) const = default;
};

struct RefFields {
    size_t start = 0, id = 0, nameOffset = 0, attributes = 0, dataOffset = 0, slot = 0;
    size_t typeIndex = 0;
    size_t record = 0;          // the record's count word
    size_t data = 0;            // the record's first data byte
    size_t recordSize = 0;      // padded size of the record
    std::optional<size_t> name; // the name's length byte

    bool operator==(const RefFields&) const = default;
};

struct MapFields {
    size_t start = 0, size = 0;
    HeaderFields header; // the header copy
    size_t reserved1 = 0, reserved2 = 0, attributes = 0, typeListOffset = 0, nameListOffset = 0;
    std::optional<size_t> typeCount;       // the type list's count word; none in a map without types
    std::vector<TypeFields> types;         // type-list order
    std::vector<RefFields> refs;           // map order: type by type, each list in order
    size_t nameList = 0, nameListSize = 0; // nameList 0 when the map has no name list
    std::vector<size_t> names;             // each name's length byte, in name-list order

    bool operator==(const MapFields&) const = default;
};

struct Layout {
    size_t base = 0;               // start of the resource block (0 unless appended)
    std::optional<size_t> trailer; // the appended block's offset word at the end of the file
    HeaderFields header;
    size_t data = 0, dataSize = 0; // the data block
    std::optional<MapFields> map;  // none when the header's map size is 0

    bool operator==(const Layout&) const = default;
};

// ---------------------------------------------------------------------------
// Writer

enum class NameOrder {
    Input,     // names in the order the resources are given (the order they were added)
    Reference, // names in map order
};
enum class DataOrder {
    Reference, // records in map order (as a complete image is written)
    Input,     // records in the order the resources are given
};
enum class EmptyForm {
    HeaderOnly, // no resources: a 32-byte file with map size 0 (a freshly created file)
    BareMap,    // no resources: a 52-byte map without type list behind the header
};

struct WriteOptions {
    // Type-list order. Empty: order of first appearance in Contents::resources.
    // Otherwise every type used must be named exactly once, and every type named
    // must have at least one resource.
    std::vector<FourCC> typeOrder;
    bool sortIds = true; // false keeps each type's references in input order (an invalid map)
    NameOrder nameOrder = NameOrder::Input;
    DataOrder dataOrder = DataOrder::Reference;
    EmptyForm emptyForm = EmptyForm::HeaderOnly;
    // Appended block: when set, the image is these bytes, then the resource block,
    // then the block's start offset as a big-endian 32-bit word.
    std::optional<Bytes> appendTo;
};

struct Image {
    Bytes bytes;
    Layout layout;
};

// Builds the exact file image. Throws std::invalid_argument for input the format
// cannot hold (a name over 255 bytes, a type order that does not match the types).
Image Write(const Contents& contents, const WriteOptions& options = {});

// Puts an already built block behind other bytes and adds the offset trailer.
Bytes AppendBlock(const Bytes& host, const Bytes& block);

// ---------------------------------------------------------------------------
// Reader

enum class ReadError {
    None,
    TooShort,          // fewer than 32 bytes for a header
    BadMagic,          // not "RSRC"
    BadVersion,        // version 0, 1 or negative
    BadLineEnd,        // version 3 or more without 0x0D 0x0A
    MapOutside,        // map offset + size beyond the image
    MapTooSmall,       // a non-empty map smaller than its fixed 52 bytes
    DataOutside,       // data offset + size beyond the image
    MapHeaderMismatch, // the map's header copy disagrees with the header
    TypeListOffset,    // type-list offset beyond the map (or, strict, not 52)
    NameListOffset,    // name-list offset beyond the map (or, strict, not after the reference lists)
    TypeCount,         // type count negative or the type list running past the map
    DuplicateType,     // one type listed twice
    RefCount,          // a type with no references or whose list runs past the map
    RefListOffset,     // a reference list outside the map, over the type list, or (strict) not contiguous
    RefOrder,          // ids not strictly ascending within a type
    NameOffset,        // a name offset or name outside the name list
    NameList,          // (strict) name list not exactly the names back to back, each used once
    DataOffset,        // a record's count word outside the data block
    DataLength,        // a negative count or a record running past the data block
    DataLayout,        // (strict) records not tiling the data block from 0, or a misaligned record
    Padding,           // (strict) nonzero padding byte in a record
    BlockLayout,       // (strict) data block not at 32, or map not right behind it
};
const char* ReadErrorName(ReadError error);

struct ReadOptions {
    // Look for a block appended to the end of the file when the header at 0 is
    // not valid (the engine does this for files opened read-only).
    bool searchAppended = true;
    // Strict: also require everything the engine's writer guarantees (the 32 /
    // 32 + data layout, header copy identical, type list at 52, contiguous lists,
    // tiled name list and data block, zero padding). Not strict: only what a
    // reader needs to answer without reading out of bounds.
    bool strict = true;
};

struct ReadResult {
    ReadError error = ReadError::None;
    std::string message; // what failed, with the field's offset
    Contents contents;
    Layout layout;
    bool ok() const { return error == ReadError::None; }
};

// Parses an image. Never reads outside it; any inconsistency is an error.
ReadResult Read(std::span<const uint8_t> image, const ReadOptions& options = {});

// ---------------------------------------------------------------------------
// Helpers for tests and tools

// Big-endian and raw field access on an image (bounds-checked: throws std::out_of_range).
void PutBE32(Bytes& image, size_t offset, uint32_t value);
void PutBE16(Bytes& image, size_t offset, uint16_t value);
void PutFcc(Bytes& image, size_t offset, FourCC value);
uint32_t GetBE32(std::span<const uint8_t> image, size_t offset);
uint16_t GetBE16(std::span<const uint8_t> image, size_t offset);
FourCC GetFcc(std::span<const uint8_t> image, size_t offset);

// Typed resource contents.
Bytes EncodeStr(const std::string& text);                      // "STR ": one short string
Bytes EncodeStrList(const std::vector<std::string>& strings);  // "STR#": int16 count + short strings
Bytes EncodeLStrList(const std::vector<std::string>& strings); // int32 count + {int32 n, bytes, pad to 4}

// Whole files. LoadFile returns nullopt when the file cannot be read.
std::optional<Bytes> LoadFile(const std::string& path);
bool SaveFile(const std::string& path, std::span<const uint8_t> bytes);

} // namespace resfixture
