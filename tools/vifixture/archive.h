// VI library archives (file type "QXAR", creator "QRVX", extension "qlb"): the
// directory "ADir" id 0 {20 header bytes, int32 count, entries {id, type,
// version, flags (0x10 top level), 0, 0, modification time, creation time,
// name as a short string} each (name length + 36) & ~3 bytes}, member data
// compressed ("CPRF": int32 size, presence bitmap, the non-zero bytes) or
// stored ("UCRF"), named after the member, the members' side resources under
// their ids, a one-string "STR#" with the name of every VI or control member,
// and the palettes "PLM2"/"CPST" -1 (VIs) and -2 (others).
#pragma once

#include <string>
#include <vector>

#include "tools/vifixture/vifile.h"

namespace vifixture {

struct ArchiveMember {
    std::string name;
    FourCC type = kTypeVI;
    uint32_t version = kCurrentVersion;
    uint32_t flags = 0; // 0x10: top level
    uint32_t modified = 0xD0000000, created = 0xD0000000;
    Bytes contents;         // the member file's bytes
    bool compressed = true; // CPRF, else UCRF
    int32_t id = 0;         // 0: numbered from 1 in order
    bool inPalette = true;
};

struct ArchiveSpec {
    std::vector<ArchiveMember> members;
    bool writePalettes = true;
};

Bytes Compress(std::span<const uint8_t> data);
// Throws FormatError on a short or inconsistent compressed block.
Bytes Decompress(std::span<const uint8_t> packed, size_t base = 0);

// Side resource types copied from a VI or control member's file.
const std::vector<FourCC>& ArchiveSideTypes();

struct ArchiveImage {
    Bytes bytes;
    resfixture::Layout layout;
    size_t directory = 0;        // absolute offset of the ADir data
    std::vector<size_t> entries; // absolute offset of each directory entry
};

Bytes EncodeDirectory(const std::vector<ArchiveMember>& members, std::vector<size_t>* entryOffsets = nullptr);
resfixture::Contents ArchiveContents(const ArchiveSpec& plan);
ArchiveImage BuildArchive(const ArchiveSpec& plan);

struct ArchiveRead {
    std::vector<ArchiveMember> members; // contents decompressed
    std::vector<std::string> paletteVI, paletteOther;
};
ArchiveRead ReadArchive(std::span<const uint8_t> image);
std::string ArchiveText(const ArchiveRead& a);

} // namespace vifixture
