// Type descriptors for fixture files, written from the stored format alone:
// a small tree (Td) that encodes to the standard form (every multi-byte field
// big-endian, size first, then the flags byte, then the code byte), decodes
// from it with full validation (even sizes, every element inside its parent,
// known codes, bounded depth), gives the packed data size of a value (data in
// a data space has no alignment gaps on this target), and reads and prints a
// compact text form used by vimake and the tests:
//
//   I8 I16 I32 I64 U8 U16 U32 U64 SGL DBL EXT CSG CDB CXT Bool Bool16 Void
//   String String(limit) Path Variant Timestamp Tag Refnum(kind) Handle
//   Enum8{'a','b'} Enum16{..} Enum32{..}     Unit(DBL, 0:1, 3:-2)
//   Array(T) Array(T, d1, d2 ...)            Cluster{T 'name', T, ...}
//   Block(n) ABlock(n, align)                Named('name', T)
//   Func(flags; tflags T, tflags T ...)      a trailing 'name' gives any type a name
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "tools/vifixture/bytes.h"

namespace vifixture {

namespace tc {
inline constexpr uint8_t kVoid = 0x00, kI8 = 0x01, kI16 = 0x02, kI32 = 0x03, kI64 = 0x04, kU8 = 0x05, kU16 = 0x06,
                         kU32 = 0x07, kU64 = 0x08, kSGL = 0x09, kDBL = 0x0A, kEXT = 0x0B, kCSG = 0x0C, kCDB = 0x0D,
                         kCXT = 0x0E, kEnum8 = 0x15, kEnum16 = 0x16, kEnum32 = 0x17, kBool16 = 0x20, kBool = 0x21,
                         kString = 0x30, kHandle = 0x31, kPath = 0x32, kStringKind = 0x33, kTag = 0x37, kArray = 0x40,
                         kCluster = 0x50, kVariant = 0x53, kMeasure = 0x54, kBlock = 0x60, kABlock = 0x63,
                         kRefnum = 0x70, kFunction = 0xF0, kNamed = 0xF1;
}
namespace tdflag {
inline constexpr uint8_t kHasName = 0x40, kNoHandles = 0x10, kHasDefault = 0x20, kDefaultIsBuiltin = 0x08;
}
inline constexpr uint16_t kFlavorTimestamp = 6;
inline bool IsEnumCode(uint8_t c) {
    return c >= tc::kEnum8 && c <= tc::kEnum32;
}

struct Td {
    uint8_t code = tc::kVoid;
    uint8_t flags = 0; // 0x40 is set by the encoder when name is present
    std::optional<std::string> name;
    int32_t limit = -1;             // strings, path, tag
    int16_t aux = 0;                // handle type, tag kind, block alignment
    uint32_t bytes = 0;             // block byte count
    std::vector<int32_t> dims;      // array dimensions
    std::vector<std::string> items; // enum item names
    std::vector<std::pair<int16_t, int16_t>> units;
    uint16_t word = 0;               // measurement flavour, refnum kind, function flags
    std::vector<uint16_t> termFlags; // function terminal flags
    std::string wrapperName;         // named wrapper's type name
    std::vector<Td> elems;           // cluster elements, array/measure/named inner, function terminals

    bool operator==(const Td&) const = default;

    Td& Named(std::string n) & {
        name = std::move(n);
        return *this;
    }
    Td&& Named(std::string n) && {
        name = std::move(n);
        return std::move(*this);
    }
    Td&& Flags(uint8_t f) && {
        flags = f;
        return std::move(*this);
    }
};

// Builders.
Td Num(uint8_t code);
Td BoolTd();
Td StringTd(int32_t limit = -1);
Td PathTd();
Td VariantTd();
Td TimestampTd();
Td TagTd();
Td RefnumTd(uint16_t kind);
Td EnumTd(uint8_t code, std::vector<std::string> items);
Td UnitTd(uint8_t plainCode, std::vector<std::pair<int16_t, int16_t>> units);
Td ArrayTd(Td elem, std::vector<int32_t> dims = {-1});
Td ClusterTd(std::vector<Td> elems);
Td BlockTd(uint32_t bytes);
Td ABlockTd(uint32_t bytes, int16_t align);
Td NamedTd(std::string typeName, Td inner);
Td FunctionTd(std::vector<Td> terminals, std::vector<uint16_t> termFlags = {}, uint16_t funcFlags = 0);

// The data-space header element of a type map: an aligned block of 328 bytes.
Td DataSpaceHeaderTd();

// Standard form. Throws std::invalid_argument when a descriptor cannot be
// stored (over 65535 bytes, a name over 255 bytes).
Bytes EncodeTd(const Td& td);
// Size of the stored descriptor.
size_t TdSize(const Td& td);

// Reads one stored descriptor at the cursor; validates and throws FormatError.
// A size word of 0xFFFF is accepted only for a top-level cluster (a large type
// map): its size is then the sum of its parts.
Td DecodeTd(In& in, int depth = 0);
Td DecodeTd(std::span<const uint8_t> stored);

// Packed data size of one value (no alignment gaps).
size_t DataSize(const Td& td);
// The descriptor after named wrappers.
const Td& Unwrap(const Td& td);

// Text form.
Td ParseTd(const std::string& text);
std::string TdText(const Td& td);
const char* TypeCodeName(uint8_t code);

// Small text scanner shared by the type, value and description parsers.
class Scan {
public:
    explicit Scan(std::string text) : mText(std::move(text)) {}
    void Space();
    bool AtEnd();
    bool Peek(char c);
    bool Eat(char c);
    bool EatWord(const std::string& w); // whole identifier match
    void Expect(char c);
    std::string Ident();  // [A-Za-z_][A-Za-z0-9_]*
    std::string Quoted(); // '...' or "..." with \\ \" \' \n \t \xHH
    bool PeekQuote();
    int64_t Int();
    double Number();
    std::string NumberText(); // raw number token
    std::string Rest();
    [[noreturn]] void Fail(const std::string& what);
    size_t pos() const { return mPos; }

private:
    std::string mText;
    size_t mPos = 0;
};

} // namespace vifixture
