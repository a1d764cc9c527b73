// Resource-file fixture writer and the shared byte helpers. Builds complete
// file images field by field from a list of resources, recording where every
// field went so that tests can corrupt exactly one of them. Written from the
// file layout alone, independently of the engine's own resource-file writer, so
// that each checks the other. Plain C++ and the standard library; no state, no
// locks.
//
// What the writer lays down, and why each choice:
//  1. Header at the block start, data block right behind it (data offset 32),
//     map right behind the data (map offset 32 + data size): the layout the
//     engine writes and the one a strict read insists on.
//  2. Map: a copy of the header, two reserved words and the attribute word as
//     given, type list at 52, reference lists back to back in type-list order,
//     then the name list; name-list offset 0 when no resource has a name.
//  3. Reference lists sorted by ascending signed id (the engine binary-searches
//     them) unless the caller asks for input order to build an invalid map.
//  4. Records padded with zeros to a multiple of 4.

#include "tools/resfixture/resfixture.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <stdexcept>

namespace resfixture {

namespace {

void CheckRange(size_t size, size_t offset, size_t width) {
    if (offset > size || width > size - offset) throw std::out_of_range("resfixture: field outside the image");
}

// Raw memory words (reserved words, slots) go to the file unswapped: their bytes
// as the little-endian target holds them.
void PutRaw32(Bytes& image, size_t offset, uint32_t value) {
    CheckRange(image.size(), offset, 4);
    for (int i = 0; i < 4; ++i)
        image[offset + i] = static_cast<uint8_t>(value >> (8 * i));
}

struct Placed {
    size_t mapIndex = 0;              // position in map order
    std::optional<size_t> nameOffset; // from the start of the name list
    size_t dataOffset = 0;            // from the start of the data block
};

void WriteHeader(Bytes& out, size_t at, HeaderFields& fields, const Contents& c, uint32_t mapOffset, uint32_t mapSize,
                 uint32_t dataOffset, uint32_t dataSize) {
    fields.start = at;
    fields.magic = at;
    fields.lineEnd = at + 4;
    fields.version = at + 6;
    fields.fileType = at + 8;
    fields.creator = at + 12;
    fields.mapOffset = at + 16;
    fields.mapSize = at + 20;
    fields.dataOffset = at + 24;
    fields.dataSize = at + 28;
    PutFcc(out, fields.magic, Fcc("RSRC"));
    out[fields.lineEnd] = c.lineEnd[0];
    out[fields.lineEnd + 1] = c.lineEnd[1];
    PutBE16(out, fields.version, static_cast<uint16_t>(c.version));
    PutFcc(out, fields.fileType, c.fileType);
    PutFcc(out, fields.creator, c.creator);
    PutBE32(out, fields.mapOffset, mapOffset);
    PutBE32(out, fields.mapSize, mapSize);
    PutBE32(out, fields.dataOffset, dataOffset);
    PutBE32(out, fields.dataSize, dataSize);
}

uint32_t To32(size_t v) {
    if (v > 0xFFFFFFFFu) throw std::invalid_argument("resfixture: image too large for 32-bit offsets");
    return static_cast<uint32_t>(v);
}

} // namespace

std::string FccText(FourCC code) {
    std::string s(4, '.');
    for (int i = 0; i < 4; ++i) {
        const auto ch = static_cast<unsigned char>(code >> (8 * i));
        if (ch >= 0x20 && ch < 0x7F) s[i] = static_cast<char>(ch);
    }
    return s;
}

// ---------------------------------------------------------------------------
// Field access

void PutBE32(Bytes& image, size_t offset, uint32_t value) {
    CheckRange(image.size(), offset, 4);
    for (int i = 0; i < 4; ++i)
        image[offset + i] = static_cast<uint8_t>(value >> (24 - 8 * i));
}

void PutBE16(Bytes& image, size_t offset, uint16_t value) {
    CheckRange(image.size(), offset, 2);
    image[offset] = static_cast<uint8_t>(value >> 8);
    image[offset + 1] = static_cast<uint8_t>(value);
}

void PutFcc(Bytes& image, size_t offset, FourCC value) {
    // Reading order, lowest byte first: the same as the raw memory bytes.
    PutRaw32(image, offset, value);
}

uint32_t GetBE32(std::span<const uint8_t> image, size_t offset) {
    CheckRange(image.size(), offset, 4);
    return static_cast<uint32_t>(image[offset]) << 24 | static_cast<uint32_t>(image[offset + 1]) << 16 |
           static_cast<uint32_t>(image[offset + 2]) << 8 | static_cast<uint32_t>(image[offset + 3]);
}

uint16_t GetBE16(std::span<const uint8_t> image, size_t offset) {
    CheckRange(image.size(), offset, 2);
    return static_cast<uint16_t>(image[offset] << 8 | image[offset + 1]);
}

FourCC GetFcc(std::span<const uint8_t> image, size_t offset) {
    CheckRange(image.size(), offset, 4);
    return static_cast<FourCC>(image[offset]) | static_cast<FourCC>(image[offset + 1]) << 8 |
           static_cast<FourCC>(image[offset + 2]) << 16 | static_cast<FourCC>(image[offset + 3]) << 24;
}

// ---------------------------------------------------------------------------
// Writer

Image Write(const Contents& c, const WriteOptions& o) {
    const size_t count = c.resources.size();

    // Type-list order.
    std::vector<FourCC> types;
    if (o.typeOrder.empty()) {
        for (const Resource& r : c.resources)
            if (std::find(types.begin(), types.end(), r.type) == types.end()) types.push_back(r.type);
    } else {
        types = o.typeOrder;
        for (size_t i = 0; i < types.size(); ++i) {
            if (std::find(types.begin() + i + 1, types.end(), types[i]) != types.end())
                throw std::invalid_argument("resfixture: type order names a type twice");
            if (std::none_of(c.resources.begin(), c.resources.end(),
                             [&](const Resource& r) { return r.type == types[i]; }))
                throw std::invalid_argument("resfixture: type order names a type without resources");
        }
    }

    // Reference lists: input indices, grouped by type, optionally sorted by id.
    std::vector<std::vector<size_t>> lists(types.size());
    for (size_t i = 0; i < count; ++i) {
        const auto it = std::find(types.begin(), types.end(), c.resources[i].type);
        if (it == types.end()) throw std::invalid_argument("resfixture: type order misses a type in use");
        lists[static_cast<size_t>(it - types.begin())].push_back(i);
        const auto& name = c.resources[i].name;
        if (name && name->size() > 255) throw std::invalid_argument("resfixture: name longer than 255 bytes");
    }
    if (o.sortIds) {
        for (auto& list : lists)
            std::stable_sort(list.begin(), list.end(),
                             [&](size_t a, size_t b) { return c.resources[a].id < c.resources[b].id; });
    }
    std::vector<size_t> mapOrder; // input indices in map order
    std::vector<Placed> placed(count);
    for (const auto& list : lists)
        for (size_t i : list) {
            placed[i].mapIndex = mapOrder.size();
            mapOrder.push_back(i);
        }

    std::vector<size_t> inputOrder(count);
    for (size_t i = 0; i < count; ++i)
        inputOrder[i] = i;

    // Names.
    size_t nameListSize = 0;
    std::vector<size_t> nameOrder; // input indices of named resources, in name-list order
    for (size_t i : (o.nameOrder == NameOrder::Input ? inputOrder : mapOrder)) {
        const auto& name = c.resources[i].name;
        if (!name) continue;
        placed[i].nameOffset = nameListSize;
        nameOrder.push_back(i);
        nameListSize += 1 + name->size();
    }

    // Data records.
    size_t dataSize = 0;
    const std::vector<size_t>& recordOrder = o.dataOrder == DataOrder::Reference ? mapOrder : inputOrder;
    for (size_t i : recordOrder) {
        placed[i].dataOffset = dataSize;
        dataSize += RecordSize(c.resources[i].data.size());
    }

    size_t mapSize = 0;
    if (count == 0) {
        mapSize = o.emptyForm == EmptyForm::BareMap ? kMapFixedSize : 0;
    } else {
        mapSize = kMapFixedSize + 4 + kTypeEntrySize * types.size() + kRefEntrySize * count + nameListSize;
    }
    const size_t typeListOffset = kMapFixedSize;
    const size_t refListsStart = count == 0 ? typeListOffset : typeListOffset + 4 + kTypeEntrySize * types.size();
    const size_t nameListOffset = nameListSize == 0 ? 0 : refListsStart + kRefEntrySize * count;

    Image image;
    Bytes& out = image.bytes;
    Layout& layout = image.layout;
    const size_t base = o.appendTo ? o.appendTo->size() : 0;
    const size_t blockSize = kHeaderSize + dataSize + mapSize;
    if (o.appendTo) out = *o.appendTo;
    out.reserve(base + blockSize + (o.appendTo ? 4 : 0));
    out.resize(base + blockSize, 0);
    layout.base = base;

    const uint32_t mapOffset32 = To32(kHeaderSize + dataSize);
    WriteHeader(out, base, layout.header, c, mapOffset32, To32(mapSize), To32(kHeaderSize), To32(dataSize));
    layout.data = base + kHeaderSize;
    layout.dataSize = dataSize;

    // Data block.
    for (size_t i : recordOrder) {
        const Bytes& data = c.resources[i].data;
        const size_t at = layout.data + placed[i].dataOffset;
        PutBE32(out, at, To32(data.size()));
        std::copy(data.begin(), data.end(), out.begin() + static_cast<std::ptrdiff_t>(at + 4));
    }

    if (mapSize != 0) {
        MapFields m;
        m.start = base + kHeaderSize + dataSize;
        m.size = mapSize;
        WriteHeader(out, m.start, m.header, c, mapOffset32, To32(mapSize), To32(kHeaderSize), To32(dataSize));
        m.reserved1 = m.start + 32;
        m.reserved2 = m.start + 36;
        m.attributes = m.start + 40;
        m.typeListOffset = m.start + 44;
        m.nameListOffset = m.start + 48;
        PutRaw32(out, m.reserved1, c.reserved1);
        PutRaw32(out, m.reserved2, c.reserved2);
        PutBE32(out, m.attributes, c.mapAttributes);
        PutBE32(out, m.typeListOffset, To32(typeListOffset));
        PutBE32(out, m.nameListOffset, To32(nameListOffset));

        if (count != 0) {
            const size_t typeList = m.start + typeListOffset;
            m.typeCount = typeList;
            PutBE32(out, typeList, To32(types.size() - 1));
            size_t refAt = m.start + refListsStart;
            for (size_t t = 0; t < types.size(); ++t) {
                TypeFields tf;
                tf.start = typeList + 4 + kTypeEntrySize * t;
                tf.type = tf.start;
                tf.countMinusOne = tf.start + 4;
                tf.refListOffset = tf.start + 8;
                tf.firstRef = m.refs.size();
                tf.refCount = lists[t].size();
                PutFcc(out, tf.type, types[t]);
                PutBE32(out, tf.countMinusOne, To32(lists[t].size() - 1));
                PutBE32(out, tf.refListOffset, To32(refAt - typeList));
                for (size_t i : lists[t]) {
                    const Resource& r = c.resources[i];
                    RefFields rf;
                    rf.start = refAt;
                    rf.id = refAt;
                    rf.nameOffset = refAt + 4;
                    rf.attributes = refAt + 8;
                    rf.dataOffset = refAt + 12;
                    rf.slot = refAt + 16;
                    rf.typeIndex = t;
                    rf.record = layout.data + placed[i].dataOffset;
                    rf.data = rf.record + 4;
                    rf.recordSize = RecordSize(r.data.size());
                    PutBE32(out, rf.id, static_cast<uint32_t>(r.id));
                    if (placed[i].nameOffset) {
                        rf.name = m.start + nameListOffset + *placed[i].nameOffset;
                        PutBE32(out, rf.nameOffset, To32(*placed[i].nameOffset));
                    } else {
                        PutBE32(out, rf.nameOffset, static_cast<uint32_t>(kNoName));
                    }
                    PutBE32(out, rf.attributes, r.attributes);
                    PutBE32(out, rf.dataOffset, To32(placed[i].dataOffset));
                    PutRaw32(out, rf.slot, r.slot);
                    m.refs.push_back(rf);
                    refAt += kRefEntrySize;
                }
                m.types.push_back(tf);
            }
        }

        if (nameListSize != 0) {
            m.nameList = m.start + nameListOffset;
            m.nameListSize = nameListSize;
            for (size_t i : nameOrder) {
                const std::string& name = *c.resources[i].name;
                const size_t at = m.nameList + *placed[i].nameOffset;
                m.names.push_back(at);
                out[at] = static_cast<uint8_t>(name.size());
                std::memcpy(out.data() + at + 1, name.data(), name.size());
            }
        }
        layout.map = std::move(m);
    }

    if (o.appendTo) {
        layout.trailer = out.size();
        out.resize(out.size() + 4);
        PutBE32(out, *layout.trailer, To32(base));
    }
    return image;
}

Bytes AppendBlock(const Bytes& host, const Bytes& block) {
    Bytes out = host;
    out.insert(out.end(), block.begin(), block.end());
    out.resize(out.size() + 4);
    PutBE32(out, out.size() - 4, To32(host.size()));
    return out;
}

// ---------------------------------------------------------------------------
// Typed contents and files

Bytes EncodeStr(const std::string& text) {
    if (text.size() > 255) throw std::invalid_argument("resfixture: short string longer than 255 bytes");
    Bytes out(1 + text.size());
    out[0] = static_cast<uint8_t>(text.size());
    std::copy(text.begin(), text.end(), out.begin() + 1);
    return out;
}

Bytes EncodeStrList(const std::vector<std::string>& strings) {
    if (strings.size() > 0x7FFF) throw std::invalid_argument("resfixture: too many strings for a string list");
    Bytes out(2);
    PutBE16(out, 0, static_cast<uint16_t>(strings.size()));
    for (const std::string& s : strings) {
        const Bytes one = EncodeStr(s);
        out.insert(out.end(), one.begin(), one.end());
    }
    return out;
}

Bytes EncodeLStrList(const std::vector<std::string>& strings) {
    Bytes out(4);
    PutBE32(out, 0, To32(strings.size()));
    for (const std::string& s : strings) {
        const size_t at = out.size();
        out.resize(at + RecordSize(s.size()), 0);
        PutBE32(out, at, To32(s.size()));
        std::memcpy(out.data() + at + 4, s.data(), s.size());
    }
    return out;
}

std::optional<Bytes> LoadFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return std::nullopt;
    Bytes bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (in.bad()) return std::nullopt;
    return bytes;
}

bool SaveFile(const std::string& path, std::span<const uint8_t> bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    if (!out) return false;
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    out.close();
    return static_cast<bool>(out);
}

} // namespace resfixture
