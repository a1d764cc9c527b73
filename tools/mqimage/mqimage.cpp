// Builder of relocatable "MQ" code images (see mqimage.h).

#include "tools/mqimage/mqimage.h"

namespace mqimage {

namespace {

void Put32(std::vector<uint8_t>& v, size_t at, uint32_t x) {
    for (int i = 0; i < 4; i++)
        v[at + i] = uint8_t(x >> (8 * i));
}

} // namespace

void Put16(std::vector<uint8_t>& v, size_t at, uint16_t x) {
    v[at] = uint8_t(x);
    v[at + 1] = uint8_t(x >> 8);
}

// A body shorter than the code header is first extended with zeros, so the four writes stay in
// range; version 1 ends up as a 1 in byte 15.
void SetVersion(std::vector<uint8_t>& body, int32_t version) {
    if (body.size() < kCodeHeaderSize) body.resize(kCodeHeaderSize);
    for (int i = 0; i < 4; i++)
        body[12 + i] = uint8_t(uint32_t(version) >> (24 - 8 * i));
}

std::vector<uint8_t> Build(const ImageSpec& fspec) {
    const size_t relocTable = 28;
    size_t header = relocTable + 4 * fspec.fixups.size();
    // Rounded up because the size is stored in 16-byte units: three fixups need 28 + 12 = 40
    // bytes, which become 48, stored as 3.
    header = (header + 15) / 16 * 16;
    std::vector<uint8_t> out(header, 0);
    out[0] = 'M';
    out[1] = 'Q';
    size_t total = header + fspec.body.size();
    // A partly filled last page counts: 1000 bytes give 2 pages with 488 in the last, 1024 give 2
    // with 0.
    uint16_t pages = uint16_t((total + 511) / 512);
    Put16(out, kOffLastPage, uint16_t(total % 512));
    Put16(out, kOffPages, pages);
    Put16(out, kOffRelocCount, uint16_t(fspec.fixups.size()));
    Put16(out, kOffHeaderParas, uint16_t(header / 16));
    Put16(out, 10, fspec.extraPages);
    Put32(out, 20, uint32_t(fspec.entryOffset));
    Put16(out, kOffRelocTable, uint16_t(relocTable));
    // Offsets must stay below 0x80000000, as the top bit carries the width.
    for (size_t i = 0; i < fspec.fixups.size(); i++)
        Put32(out, relocTable + 4 * i, fspec.fixups[i].offset | (fspec.fixups[i].wide ? 0x80000000u : 0));
    out.insert(out.end(), fspec.body.begin(), fspec.body.end());
    return out;
}

} // namespace mqimage
