// VI library archives: compression, directory, writer and validating reader.

#include "tools/vifixture/archive.h"

#include <algorithm>
#include <cctype>

namespace vifixture {

namespace {

using resfixture::Resource;
const FourCC kADir = Fcc("ADir"), kCPRF = Fcc("CPRF"), kUCRF = Fcc("UCRF"), kSTRL = Fcc("STR#"), kPLM2 = Fcc("PLM2"),
             kCPST = Fcc("CPST");
// Zero bytes in front of the member count. EncodeDirectory writes them and ReadArchive steps over
// them, so the count sits at offset 20 and the first entry at 24.
constexpr size_t kDirHeader = 20;

// The sizes must be compared first, because std::equal with three iterators reads as many
// characters from b as a has. The casts keep tolower from getting a negative value, which is
// undefined.
bool CaseEqual(const std::string& a, const std::string& b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
           });
}

// Members of these types need more than their data: ArchiveContents adds a name list and copies of
// side resources for them, and ReadArchive demands the name list and the CPTM copy.
bool IsViMember(FourCC t) {
    return t == kTypeVI || t == kTypeControl;
}

// A palette: PLM2 {columns, count, items {id, flags, kind, -1, "InstrUse"/"DDOUse", pad}} and CPST names.
void Palette(std::vector<Resource>& rs, int32_t id, const std::vector<std::pair<int32_t, std::string>>& items) {
    // The id alone selects the variant: -1 gives the VI form, with kind 5 and "InstrUse", and any
    // other id the control form.
    const bool vi = id == -1;
    Out p;
    uint16_t cols = 0;
    // Finds the smallest square grid that holds the items: 4 items give 2 columns, 5 give 3, and
    // none give 0.
    while (static_cast<size_t>(cols) * cols < items.size())
        ++cols;
    p.U16(cols);
    p.U16(static_cast<uint16_t>(items.size()));
    const std::string use = vi ? "InstrUse" : "DDOUse";
    for (const auto& [mid, name] : items) {
        p.U16(static_cast<uint16_t>(mid));
        p.U8(0);
        p.U8(vi ? 5 : 1);
        p.U32(0xFFFFFFFF);
        p.PStrEven(use);
    }
    Out n;
    // The names go into a resource of their own, with the same id and in the same order as the
    // items above; position is what pairs a name with its item.
    n.U32(static_cast<uint32_t>(items.size()));
    for (const auto& it : items)
        n.PStr(it.second);
    rs.push_back(MakeResource(kPLM2, id, p.bytes));
    rs.push_back(MakeResource(kCPST, id, n.bytes));
}

std::vector<std::string> ReadPalette(const resfixture::Contents& c, int32_t id) {
    const Resource* plm = nullptr;
    const Resource* cpst = nullptr;
    for (const Resource& r : c.resources) {
        if (r.type == kPLM2 && r.id == id) plm = &r;
        if (r.type == kCPST && r.id == id) cpst = &r;
    }
    // A missing half yields an empty list, which a caller cannot tell from a palette without
    // items. This lets archives built with writePalettes off be read.
    if (!plm || !cpst) return {};
    In p(plm->data);
    p.U16();
    const uint16_t count = p.U16();
    // The item values are not kept; the loop just steps through the records. The result comes from
    // the name list, whose count must agree.
    for (uint16_t k = 0; k < count; ++k) {
        p.U16();
        p.U8();
        p.U8();
        p.U32();
        p.PStrEven();
    }
    In n(cpst->data);
    const uint32_t names = n.U32();
    if (names != count) n.Fail("palette names disagree with the palette's item count");
    std::vector<std::string> out;
    for (uint32_t k = 0; k < names; ++k)
        out.push_back(n.PStr());
    return out;
}

} // namespace

// Stores the length, a bitmap with one bit per input byte, and then the nonzero bytes alone. The
// bytes 0, 7, 0, 9 become length 4, map 0x0A (bits 1 and 3), then 7 and 9: 7 bytes in all.
Bytes Compress(std::span<const uint8_t> data) {
    const size_t n = data.size();
    Out o;
    o.U32(static_cast<uint32_t>(n));
    // Kept as an index, not a pointer, because appending data bytes below can reallocate the
    // buffer that holds the map.
    const size_t mapAt = o.size();
    o.Zeros((n + 7) / 8);
    for (size_t i = 0; i < n; ++i)
        if (data[i]) {
            o.bytes[mapAt + i / 8] |= static_cast<uint8_t>(1u << (i % 8));
            o.U8(data[i]);
        }
    return std::move(o.bytes);
}

Bytes Decompress(std::span<const uint8_t> packed, size_t base) {
    In in(packed, base);
    const uint32_t n = in.U32();
    // Length 0 is an error, so an empty member can be read back only when it is stored
    // uncompressed.
    if (n == 0) throw FormatError(base, "compressed member of length 0");
    // Widening to size_t before adding 7 keeps the sum from wrapping for lengths near 2^32 where
    // size_t has 64 bits. Nine bytes need 2 map bytes.
    const size_t mapBytes = (size_t{n} + 7) / 8;
    auto map = in.Raw(mapBytes);
    Bytes out(n, 0);
    for (size_t i = 0; i < n; ++i)
        if (map[i / 8] & (1u << (i % 8))) out[i] = in.U8();
    // The number of set bits fixes how many data bytes follow, so leftovers mean that map and data
    // disagree.
    if (!in.atEnd()) in.Fail("compressed member has bytes after its data");
    return out;
}

// Resources of these types with id 0 inside a VI or control are copied into the archive, in this
// order, under the member's id.
const std::vector<FourCC>& ArchiveSideTypes() {
    static const std::vector<FourCC> types = {Fcc("ICON"), Fcc("icl8"), Fcc("CPTM"), Fcc("CPCT"), Fcc("CPDI"),
                                              Fcc("STRG"), Fcc("HLPP"), Fcc("HLPT"), Fcc("TITL")};
    return types;
}

// Offsets are counted from the start of the directory and appended to entryOffsets without
// clearing it; pass null when they are not wanted.
Bytes EncodeDirectory(const std::vector<ArchiveMember>& members, std::vector<size_t>* entryOffsets) {
    Out o;
    o.Zeros(kDirHeader);
    o.U32(static_cast<uint32_t>(members.size()));
    for (size_t k = 0; k < members.size(); ++k) {
        const ArchiveMember& m = members[k];
        if (entryOffsets) entryOffsets->push_back(o.size());
        const size_t start = o.size();
        // Id 0 stands for the member's position counted from 1. ArchiveContents derives the id in
        // the same way, and both must agree because ReadArchive finds a member's data by this id.
        o.U32(static_cast<uint32_t>(m.id ? m.id : static_cast<int32_t>(k + 1)));
        o.Fourcc(m.type);
        o.U32(m.version);
        o.U32(m.flags);
        o.U32(0);
        o.U32(0);
        o.U32(m.modified);
        o.U32(m.created);
        o.PStr(m.name);
        // Pads the 32 fixed bytes, the length byte and the name to a multiple of 4. A 5-character
        // name uses 38 bytes and gets 2 zeros, as 41 rounds down to 40; a 3-character name fills
        // its 36 exactly. ReadArchive computes the same span.
        while ((o.size() - start) < ((m.name.size() + 36) & ~size_t{3}))
            o.U8(0);
    }
    return std::move(o.bytes);
}

resfixture::Contents ArchiveContents(const ArchiveSpec& plan) {
    resfixture::Contents c;
    c.fileType = Fcc("QXAR");
    c.creator = kCreator;
    // Compares each pair of names, so "A.vi" and "a.VI" cannot share an archive; ReadArchive
    // refuses such a directory as well.
    for (size_t i = 0; i < plan.members.size(); ++i)
        for (size_t j = 0; j < i; ++j)
            if (CaseEqual(plan.members[i].name, plan.members[j].name))
                throw std::invalid_argument("archive member names must differ without regard to case: " +
                                            plan.members[i].name);
    // The directory has to be added first, since BuildArchive takes its position from reference 0.
    c.resources.push_back(MakeResource(kADir, 0, EncodeDirectory(plan.members)));
    std::vector<std::pair<int32_t, std::string>> viItems, otherItems;
    for (size_t k = 0; k < plan.members.size(); ++k) {
        const ArchiveMember& m = plan.members[k];
        const int32_t id = m.id ? m.id : static_cast<int32_t>(k + 1);
        c.resources.push_back(m.compressed ? MakeResource(kCPRF, id, Compress(m.contents), m.name)
                                           : MakeResource(kUCRF, id, m.contents, m.name));
        if (IsViMember(m.type)) {
            Out s;
            s.U16(1);
            s.PStr(m.name);
            c.resources.push_back(MakeResource(kSTRL, id, s.bytes));
            // The side resources come out of the member itself, so its contents must parse as a
            // resource file, whether or not it is stored compressed.
            const resfixture::ReadResult rr = resfixture::Read(m.contents);
            if (!rr.ok()) throw std::invalid_argument("archive member " + m.name + " is not a resource file");
            bool hasConPane = false;
            for (FourCC t : ArchiveSideTypes())
                for (const Resource& r : rr.contents.resources)
                    if (r.type == t && r.id == 0) {
                        c.resources.push_back(MakeResource(t, id, r.data));
                        hasConPane |= t == Fcc("CPTM");
                    }
            if (!hasConPane)
                throw std::invalid_argument("archive member " + m.name + " has no connector pane (CPTM id 0)");
            if (m.inPalette) viItems.emplace_back(id, m.name);
        } else if (m.inPalette) {
            otherItems.emplace_back(id, m.name);
        }
    }
    if (plan.writePalettes) {
        Palette(c.resources, -1, viItems);
        Palette(c.resources, -2, otherItems);
    }
    return c;
}

ArchiveImage BuildArchive(const ArchiveSpec& plan) {
    resfixture::Image img = resfixture::Write(ArchiveContents(plan));
    ArchiveImage out;
    out.bytes = std::move(img.bytes);
    out.layout = std::move(img.layout);
    out.directory = out.layout.map->refs.at(0).data; // ADir is the first resource written
    std::vector<size_t> entries;
    // Encoded a second time just for the entry offsets; the bytes are discarded. The same members
    // give the same layout as the directory already written, so adding its position places each
    // entry in the image.
    EncodeDirectory(plan.members, &entries);
    for (size_t e : entries)
        out.entries.push_back(out.directory + e);
    return out;
}

// Checks the container, file type and creator, then follows the directory and joins each entry
// with its data by id. Any mismatch throws, so a returned result describes the whole directory.
ArchiveRead ReadArchive(std::span<const uint8_t> image) {
    const resfixture::ReadResult rr = resfixture::Read(image);
    if (!rr.ok())
        throw std::runtime_error(std::string("resource file: ") + resfixture::ReadErrorName(rr.error) + ": " +
                                 rr.message);
    if (rr.contents.fileType != Fcc("QXAR"))
        throw std::runtime_error("file type " + FccText(rr.contents.fileType) + " is not QXAR");
    if (rr.contents.creator != kCreator) throw std::runtime_error("archive creator is not QRVX");
    const auto& rs = rr.contents.resources;
    auto at = [&](size_t k) { return rr.layout.map->refs[k].data; };
    size_t dirIndex = rs.size();
    for (size_t k = 0; k < rs.size(); ++k)
        if (rs[k].type == kADir && rs[k].id == 0) dirIndex = k;
    if (dirIndex == rs.size()) throw std::runtime_error("archive without directory (ADir 0)");
    In in(rs[dirIndex].data, at(dirIndex));
    in.Raw(kDirHeader);
    const uint32_t n = in.U32();
    // The shortest entry, one with an empty name, takes 36 bytes, so this bounds the count before
    // the loop relies on it.
    if (n > rs[dirIndex].data.size() / 36)
        in.Fail("directory count " + std::to_string(n) + " larger than the directory");
    ArchiveRead out;
    for (uint32_t k = 0; k < n; ++k) {
        const size_t start = in.pos();
        ArchiveMember m;
        m.id = static_cast<int32_t>(in.U32());
        m.type = in.Fourcc();
        m.version = in.U32();
        m.flags = in.U32();
        if (in.U32() != 0 || in.U32() != 0) in.Fail("reserved directory words not 0");
        m.modified = in.U32();
        m.created = in.U32();
        m.name = in.PStr();
        const size_t span = (m.name.size() + 36) & ~size_t{3};
        if (span < in.pos() - start) in.Fail("directory entry shorter than its name");
        // Moves to the next entry by the computed span, not by what was read, which steps over the
        // padding after the name. The check above ensures that this never goes backwards.
        in.Seek(start + span);
        for (const auto& o : out.members)
            if (CaseEqual(o.name, m.name)) in.Fail("member name '" + m.name + "' twice in the directory");
        bool found = false;
        for (size_t r = 0; r < rs.size(); ++r) {
            if ((rs[r].type == kCPRF || rs[r].type == kUCRF) && rs[r].id == m.id) {
                // The data resource must carry the member's name exactly, case included, although
                // duplicates are judged without regard to case.
                if (rs[r].name != m.name) throw std::runtime_error("member data of " + m.name + " not named after it");
                m.compressed = rs[r].type == kCPRF;
                m.contents = m.compressed ? Decompress(rs[r].data, at(r)) : rs[r].data;
                found = true;
                break;
            }
        }
        if (!found) throw std::runtime_error("no data (CPRF or UCRF) for member " + m.name);
        if (IsViMember(m.type)) {
            bool cptm = false, strl = false;
            for (const Resource& r : rs) {
                cptm |= r.type == Fcc("CPTM") && r.id == m.id;
                if (r.type == kSTRL && r.id == m.id) {
                    In s(r.data);
                    // The list must hold the count 1, the member's name and nothing more.
                    strl = s.U16() == 1 && s.PStr() == m.name && s.atEnd();
                }
            }
            if (!cptm) throw std::runtime_error("member " + m.name + " has no CPTM copy");
            if (!strl) throw std::runtime_error("member " + m.name + " has no one-string STR# with its name");
        }
        out.members.push_back(std::move(m));
    }
    out.paletteVI = ReadPalette(rr.contents, -1);
    out.paletteOther = ReadPalette(rr.contents, -2);
    return out;
}

// The size printed is that of the contents after decompression, also for members marked as
// compressed.
std::string ArchiveText(const ArchiveRead& a) {
    std::string out = "archive: " + std::to_string(a.members.size()) + " members\n";
    for (const ArchiveMember& m : a.members)
        out += "  member " + std::to_string(m.id) + " '" + m.name + "' " + FccText(m.type) + " version " +
               Hex32(m.version) + " flags " + Hex32(m.flags) + " " + std::to_string(m.contents.size()) + " bytes " +
               (m.compressed ? "compressed" : "stored") + "\n";
    for (const auto& n : a.paletteVI)
        out += "  VI palette '" + n + "'\n";
    for (const auto& n : a.paletteOther)
        out += "  other palette '" + n + "'\n";
    return out;
}

} // namespace vifixture
