// Builder of relocatable "MQ" code images, written from the image format
// alone (independently of the engine's loader) so that each checks the other.
//
// Layout: a header of headerParagraphs x 16 bytes {"MQ", int16 bytes in the
// last 512-byte page, int16 page count, int16 relocation count, int16
// header paragraphs, int16 extra 4096-byte pages, 8 bytes unused, int32
// entry offset at 20, int16 relocation table offset at 24, the relocation
// table}, then the loaded bytes. All header fields little-endian; each
// relocation a uint32 (bit 31: 32-bit fixup, else 16-bit; bits 0-30 the
// offset in the loaded bytes).
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace mqimage {

using std::size_t;

struct Fixup {
    uint32_t offset;
    bool wide; // 32-bit
};

struct ImageSpec {
    std::vector<uint8_t> body; // the loaded bytes (starting with the 40-byte code header)
    std::vector<Fixup> fixups;
    int32_t entryOffset = 0;
    uint16_t extraPages = 0;
};

// The loaded bytes begin with the code header: two words, a reserved word,
// the version big-endian at 12, the entry at 16, then 20 bytes more.
constexpr size_t kCodeHeaderSize = 40;
void SetVersion(std::vector<uint8_t>& body, int32_t version);

std::vector<uint8_t> Build(const ImageSpec& fspec);

// Field offsets for corruption tests.
constexpr size_t kOffLastPage = 2, kOffPages = 4, kOffRelocCount = 6, kOffHeaderParas = 8, kOffRelocTable = 24;
void Put16(std::vector<uint8_t>& image, size_t offset, uint16_t value);

} // namespace mqimage
