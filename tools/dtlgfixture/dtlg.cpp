// The datalog builder and reader (see dtlg.h).
#include "tools/dtlgfixture/dtlg.h"

#include <stdexcept>

namespace dtlgfixture {

using vifixture::Out;

uint32_t Word(const Bytes& b, size_t at) {
    // Every index step in ReadDatalog goes through this check, so a bad block offset throws
    // instead of reading past the end.
    if (at + 4 > b.size()) throw vifixture::FormatError(at, "word outside the file");
    return uint32_t(b[at]) << 24 | uint32_t(b[at + 1]) << 16 | uint32_t(b[at + 2]) << 8 | b[at + 3];
}

// Overwrites four bytes that must already exist; it neither grows the buffer nor checks the range.
void PutWord(Bytes* b, size_t at, uint32_t v) {
    for (int i = 0; i < 4; ++i)
        (*b)[at + size_t(i)] = uint8_t(v >> (24 - 8 * i));
}

DatalogImage BuildDatalog(const DatalogPlan& plan) {
    DatalogImage img;
    Out out;
    out.Text("DTLG");
    out.U32(plan.version);
    out.U32(uint32_t(plan.records.size()));
    // This lands at byte 12, the place patched once the root's offset is known; it stays 0 without
    // an index.
    out.U32(0); // root, set below
    const Bytes td = vifixture::EncodeTd(plan.type);
    img.typeSize = td.size();
    out.Raw(td);
    for (const auto& v : plan.records) {
        img.recordOffset.push_back(uint32_t(out.size()));
        out.Raw(vifixture::Flatten(plan.type, v));
    }
    if (plan.indexed && !plan.records.empty()) {
        // One level at a time: blocks of 128 offsets of the level below.
        std::vector<uint32_t> level = img.recordOffset;
        // The body runs at least once, so even a single record gets a leaf block. 129 records give
        // two leaves, then a root holding two offsets.
        do {
            std::vector<uint32_t> above;
            for (size_t i = 0; i < level.size(); i += 128) {
                above.push_back(uint32_t(out.size()));
                // Unused slots are zero-filled to keep each block at 512 bytes.
                for (size_t j = 0; j < 128; ++j)
                    out.U32(i + j < level.size() ? level[i + j] : 0);
            }
            level = above;
        } while (level.size() > 1);
        img.root = level[0];
        PutWord(&out.bytes, 12, img.root);
    }
    img.bytes = std::move(out.bytes);
    return img;
}

DatalogRead ReadDatalog(const Bytes& file, bool indexed) {
    DatalogRead r;
    if (file.size() < 20 || std::string(file.begin(), file.begin() + 4) != "DTLG")
        throw vifixture::FormatError(0, "not a datalog");
    r.version = Word(file, 4);
    r.count = Word(file, 8);
    r.root = Word(file, 12);
    // The descriptor starts with its own size, and that size counts these two bytes.
    const size_t n = size_t(file[16]) << 8 | file[17];
    if (n < 4 || 16 + n > file.size()) throw vifixture::FormatError(16, "descriptor outside the file");
    r.type.assign(file.begin() + 16, file.begin() + 16 + long(n));
    if (!indexed) return r;
    int levels = 0;
    // Counts the levels above the leaves: 0 for 128 records, 1 for 129. The zero test keeps count
    // - 1 from wrapping.
    for (uint32_t x = r.count ? r.count - 1 : 0; (x >>= 7) > 0;)
        ++levels;
    for (uint32_t i = 0; i < r.count; ++i) {
        uint32_t block = r.root;
        // Each level takes seven bits of the record number, highest first: record 128 uses root
        // slot 1, then leaf slot 0.
        for (int l = levels; l >= 1; --l)
            block = Word(file, block + 4 * ((i >> (7 * l)) & 127));
        const uint32_t at = Word(file, block + 4 * (i & 127));
        if (at < 16 + n || at >= file.size()) throw vifixture::FormatError(at, "record outside the file");
        r.recordOffset.push_back(at);
    }
    return r;
}

} // namespace dtlgfixture
