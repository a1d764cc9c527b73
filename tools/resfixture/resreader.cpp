// Resource-file fixture reader: parses a file image into resources and the
// layout of every field, checking each offset and length against the image
// before it is used, so a corrupt or hostile file gives an error and never a read
// out of bounds. Written from the file layout alone, independently of the
// engine's reader. No state, no locks.
//
// Checks made in every mode (what any reader needs):
//  1. At least 32 bytes; magic "RSRC"; version 2, or 3 and above with the line
//     end 0x0D 0x0A; otherwise the appended-block trailer is tried once.
//  2. Data block and map inside the image; a non-empty map holds its 52 fixed
//     bytes; its header copy agrees on magic, line end, version, type, creator.
//  3. Type-list and name-list offsets inside the map (unsigned: a "negative"
//     offset is out of range, not before the map).
//  4. Type list, each reference list, each name and each record inside their
//     areas; no type twice; ids strictly ascending (lookups binary-search them).
// Checks added by strict mode (what the engine's writer guarantees):
//  5. Data block at 32, map right behind it, nothing behind the map; header copy
//     identical to the header; type list at 52.
//  6. Reference lists back to back right behind the type list in type-list
//     order; name list (if any) right behind them.
//  7. Name list made exactly of the names back to back, each used by one
//     reference.
//  8. Records aligned to 4, tiling the data block from 0 without gap or
//     overlap, padded with zeros.

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <set>

#include "tools/resfixture/resfixture.h"

namespace resfixture {

namespace {

struct Header {
    FourCC magic = 0;
    std::array<uint8_t, 2> lineEnd{};
    int16_t version = 0;
    FourCC fileType = 0, creator = 0;
    uint32_t mapOffset = 0, mapSize = 0, dataOffset = 0, dataSize = 0;
};

// Only called once [at, at + 32) is known to lie inside the image.
Header ParseHeader(std::span<const uint8_t> img, size_t at, HeaderFields& f) {
    f.start = at;
    f.magic = at;
    f.lineEnd = at + 4;
    f.version = at + 6;
    f.fileType = at + 8;
    f.creator = at + 12;
    f.mapOffset = at + 16;
    f.mapSize = at + 20;
    f.dataOffset = at + 24;
    f.dataSize = at + 28;
    Header h;
    h.magic = GetFcc(img, f.magic);
    h.lineEnd = {img[f.lineEnd], img[f.lineEnd + 1]};
    h.version = static_cast<int16_t>(GetBE16(img, f.version));
    h.fileType = GetFcc(img, f.fileType);
    h.creator = GetFcc(img, f.creator);
    h.mapOffset = GetBE32(img, f.mapOffset);
    h.mapSize = GetBE32(img, f.mapSize);
    h.dataOffset = GetBE32(img, f.dataOffset);
    h.dataSize = GetBE32(img, f.dataSize);
    return h;
}

ReadError CheckHeader(const Header& h) {
    if (h.magic != Fcc("RSRC")) return ReadError::BadMagic;
    if (h.version == 2) return ReadError::None; // line-end bytes not checked for version 2
    if (h.version < 3) return ReadError::BadVersion;
    if (h.lineEnd[0] != 0x0D || h.lineEnd[1] != 0x0A) return ReadError::BadLineEnd;
    return ReadError::None;
}

uint32_t GetRaw32(std::span<const uint8_t> img, size_t at) {
    return GetFcc(img, at); // raw memory order, the same byte order as a code
}

class Parser {
public:
    Parser(std::span<const uint8_t> img, const ReadOptions& opt, ReadResult& r) : mImg(img), mOpt(opt), mR(r) {}

    void Run();

private:
    bool Fail(ReadError error, const char* fmt, ...) __attribute__((format(printf, 3, 4)));
    bool ReadBlockHeader();
    bool ReadMap();
    bool ReadTypes(const MapFields& m);
    bool ReadRefs(MapFields& m);
    bool CheckNameList(MapFields& m);
    bool CheckDataTiling(const MapFields& m);

    std::span<const uint8_t> mImg;
    const ReadOptions& mOpt;
    ReadResult& mR;
    Header mHeader;
    uint64_t mNameList = 0;    // name-list offset within the map; 0: none
    uint64_t mRefListsEnd = 0; // end of the type list, then of the reference lists, within the map
};

bool Parser::Fail(ReadError error, const char* fmt, ...) {
    char text[256];
    va_list args;
    va_start(args, fmt);
    std::vsnprintf(text, sizeof text, fmt, args);
    va_end(args);
    mR.error = error;
    mR.message = std::string(ReadErrorName(error)) + ": " + text;
    return false;
}

bool Parser::ReadBlockHeader() {
    const size_t size = mImg.size();
    if (size < kHeaderSize) return Fail(ReadError::TooShort, "image of %zu bytes has no 32-byte header", size);
    Layout& L = mR.layout;
    mHeader = ParseHeader(mImg, 0, L.header);
    ReadError error = CheckHeader(mHeader);
    if (error == ReadError::None) return true;

    // One retry: the last 4 bytes name the start of a block appended to another file.
    if (mOpt.searchAppended) {
        const uint32_t base = GetBE32(mImg, size - 4);
        if (base != 0 && uint64_t{base} + kHeaderSize <= size - 4) {
            HeaderFields fields;
            const Header h = ParseHeader(mImg, base, fields);
            const ReadError appendedError = CheckHeader(h);
            if (appendedError == ReadError::None) {
                mHeader = h;
                L.header = fields;
                L.base = base;
                L.trailer = size - 4;
                return true;
            }
            return Fail(appendedError, "no valid header at 0 nor at the appended block at 0x%x", base);
        }
    }
    return Fail(error, "no valid header at 0 (magic '%s', version %d)", FccText(mHeader.magic).c_str(),
                mHeader.version);
}

void Parser::Run() {
    if (!ReadBlockHeader()) return;
    Layout& L = mR.layout;
    Contents& C = mR.contents;
    C.fileType = mHeader.fileType;
    C.creator = mHeader.creator;
    C.version = mHeader.version;
    C.lineEnd = mHeader.lineEnd;
    C.mapAttributes = 0;

    // The block runs from the base to the end of the image (or to the trailer).
    const uint64_t blockSize = (L.trailer ? *L.trailer : mImg.size()) - L.base;
    const Header& h = mHeader;
    if (uint64_t{h.dataOffset} + h.dataSize > blockSize) {
        Fail(ReadError::DataOutside, "data block %u+%u beyond the %llu-byte block", h.dataOffset, h.dataSize,
             static_cast<unsigned long long>(blockSize));
        return;
    }
    L.data = L.base + h.dataOffset;
    L.dataSize = h.dataSize;
    if (h.mapSize != 0 && uint64_t{h.mapOffset} + h.mapSize > blockSize) {
        Fail(ReadError::MapOutside, "map %u+%u beyond the %llu-byte block", h.mapOffset, h.mapSize,
             static_cast<unsigned long long>(blockSize));
        return;
    }
    if (mOpt.strict) {
        if (h.dataOffset != kHeaderSize || h.mapOffset != kHeaderSize + uint64_t{h.dataSize}) {
            Fail(ReadError::BlockLayout, "data at %u and map at %u, not at 32 and 32 + data size", h.dataOffset,
                 h.mapOffset);
            return;
        }
        if (uint64_t{h.mapOffset} + h.mapSize != blockSize) {
            Fail(ReadError::BlockLayout, "%llu bytes after the map",
                 static_cast<unsigned long long>(blockSize - h.mapOffset - h.mapSize));
            return;
        }
    }
    if (h.mapSize == 0) return; // a created, never updated file: no resources
    ReadMap();
}

bool Parser::ReadMap() {
    Layout& L = mR.layout;
    Contents& C = mR.contents;
    const Header& h = mHeader;
    if (h.mapSize < kMapFixedSize) return Fail(ReadError::MapTooSmall, "map of %u bytes", h.mapSize);

    MapFields m;
    m.start = L.base + h.mapOffset;
    m.size = h.mapSize;
    const Header copy = ParseHeader(mImg, m.start, m.header);
    if (copy.magic != h.magic || copy.lineEnd != h.lineEnd || copy.version != h.version ||
        copy.fileType != h.fileType || copy.creator != h.creator)
        return Fail(ReadError::MapHeaderMismatch, "map's header copy at 0x%zx disagrees with the header", m.start);
    if (mOpt.strict && (copy.mapOffset != h.mapOffset || copy.mapSize != h.mapSize || copy.dataOffset != h.dataOffset ||
                        copy.dataSize != h.dataSize))
        return Fail(ReadError::MapHeaderMismatch, "map's header copy has other offsets or sizes than the header");

    m.reserved1 = m.start + 32;
    m.reserved2 = m.start + 36;
    m.attributes = m.start + 40;
    m.typeListOffset = m.start + 44;
    m.nameListOffset = m.start + 48;
    C.reserved1 = GetRaw32(mImg, m.reserved1);
    C.reserved2 = GetRaw32(mImg, m.reserved2);
    C.mapAttributes = GetBE32(mImg, m.attributes);
    const uint32_t typeListOffset = GetBE32(mImg, m.typeListOffset);
    const uint32_t nameListOffset = GetBE32(mImg, m.nameListOffset);
    if (typeListOffset > m.size)
        return Fail(ReadError::TypeListOffset, "type-list offset %u beyond the %zu-byte map", typeListOffset, m.size);
    if (nameListOffset > m.size)
        return Fail(ReadError::NameListOffset, "name-list offset %u beyond the %zu-byte map", nameListOffset, m.size);
    if (mOpt.strict && typeListOffset != kMapFixedSize)
        return Fail(ReadError::TypeListOffset, "type-list offset %u, not 52", typeListOffset);
    mNameList = nameListOffset;
    if (nameListOffset != 0) {
        m.nameList = m.start + nameListOffset;
        m.nameListSize = m.size - nameListOffset;
    }

    // A map whose type list would start at its very end holds no types.
    mRefListsEnd = typeListOffset;
    if (typeListOffset != m.size) {
        if (!ReadTypes(m)) return false;
        m.typeCount = m.start + typeListOffset;
        if (!ReadRefs(m)) return false;
    }
    if (mOpt.strict && (!CheckNameList(m) || !CheckDataTiling(m))) return false;
    L.map = std::move(m);
    return true;
}

bool Parser::ReadTypes(const MapFields& m) {
    const uint64_t typeList = GetBE32(mImg, m.typeListOffset);
    if (typeList + 4 > m.size)
        return Fail(ReadError::TypeCount, "type count at map offset %llu beyond the map",
                    static_cast<unsigned long long>(typeList));
    const int32_t countMinusOne = static_cast<int32_t>(GetBE32(mImg, m.start + typeList));
    if (countMinusOne < 0) return Fail(ReadError::TypeCount, "type count %d", countMinusOne + 1);
    const uint64_t types = uint64_t(countMinusOne) + 1;
    if (typeList + 4 + kTypeEntrySize * types > m.size)
        return Fail(ReadError::TypeCount, "%llu types run past the map", static_cast<unsigned long long>(types));
    mRefListsEnd = typeList + 4 + kTypeEntrySize * types;
    return true;
}

bool Parser::ReadRefs(MapFields& m) {
    Contents& C = mR.contents;
    const size_t typeList = m.start + GetBE32(mImg, m.typeListOffset);
    const size_t types = static_cast<size_t>(GetBE32(mImg, typeList)) + 1;
    const uint64_t typeListSize = 4 + kTypeEntrySize * types;
    uint64_t expectedList = typeListSize; // strict: lists back to back from the end of the type list
    std::set<FourCC> seen;
    for (size_t t = 0; t < types; ++t) {
        TypeFields tf;
        tf.start = typeList + 4 + kTypeEntrySize * t;
        tf.type = tf.start;
        tf.countMinusOne = tf.start + 4;
        tf.refListOffset = tf.start + 8;
        const FourCC type = GetFcc(mImg, tf.type);
        const int32_t countMinusOne = static_cast<int32_t>(GetBE32(mImg, tf.countMinusOne));
        const uint32_t listOffset = GetBE32(mImg, tf.refListOffset);
        if (!seen.insert(type).second)
            return Fail(ReadError::DuplicateType, "type '%s' listed twice (entry %zu)", FccText(type).c_str(), t);
        if (countMinusOne < 0)
            return Fail(ReadError::RefCount, "type '%s' has %d references", FccText(type).c_str(), countMinusOne + 1);
        // Relative to the type list, which lies inside the map: bound it by the map's end.
        const uint64_t listInMap = (typeList - m.start) + uint64_t{listOffset};
        if (listOffset < typeListSize || listInMap > m.size)
            return Fail(ReadError::RefListOffset, "type '%s': reference list at %u outside the map",
                        FccText(type).c_str(), listOffset);
        const uint64_t refs = uint64_t(countMinusOne) + 1;
        if (listInMap + kRefEntrySize * refs > m.size)
            return Fail(ReadError::RefCount, "type '%s': %llu references run past the map", FccText(type).c_str(),
                        static_cast<unsigned long long>(refs));
        if (mOpt.strict && listOffset != expectedList)
            return Fail(ReadError::RefListOffset, "type '%s': reference list at %u, expected %llu",
                        FccText(type).c_str(), listOffset, static_cast<unsigned long long>(expectedList));
        expectedList += kRefEntrySize * refs;
        mRefListsEnd = std::max<uint64_t>(mRefListsEnd, listInMap + kRefEntrySize * refs);

        tf.firstRef = m.refs.size();
        tf.refCount = static_cast<size_t>(refs);
        m.types.push_back(tf);
        for (size_t k = 0; k < refs; ++k) {
            RefFields rf;
            rf.start = m.start + static_cast<size_t>(listInMap) + kRefEntrySize * k;
            rf.id = rf.start;
            rf.nameOffset = rf.start + 4;
            rf.attributes = rf.start + 8;
            rf.dataOffset = rf.start + 12;
            rf.slot = rf.start + 16;
            rf.typeIndex = t;
            Resource r;
            r.type = type;
            r.id = static_cast<int32_t>(GetBE32(mImg, rf.id));
            r.attributes = GetBE32(mImg, rf.attributes);
            r.slot = GetRaw32(mImg, rf.slot);
            if (k > 0 && r.id <= C.resources.back().id)
                return Fail(ReadError::RefOrder, "type '%s': id %d after id %d", FccText(type).c_str(), r.id,
                            C.resources.back().id);

            const int32_t nameOffset = static_cast<int32_t>(GetBE32(mImg, rf.nameOffset));
            if (nameOffset != kNoName) {
                if (mNameList == 0 || nameOffset < 0)
                    return Fail(ReadError::NameOffset, "'%s' %d: name offset %d without a name list",
                                FccText(type).c_str(), r.id, nameOffset);
                const uint64_t at = mNameList + uint64_t(nameOffset);
                if (at + 1 > m.size || at + 1 + mImg[m.start + at] > m.size)
                    return Fail(ReadError::NameOffset, "'%s' %d: name at %d runs past the map", FccText(type).c_str(),
                                r.id, nameOffset);
                rf.name = m.start + static_cast<size_t>(at);
                r.name = std::string(reinterpret_cast<const char*>(mImg.data() + *rf.name + 1), mImg[*rf.name]);
            }

            const uint32_t dataOffset = GetBE32(mImg, rf.dataOffset);
            const Layout& L = mR.layout;
            if (uint64_t{dataOffset} + 4 > L.dataSize)
                return Fail(ReadError::DataOffset, "'%s' %d: record at %u outside the %zu-byte data block",
                            FccText(type).c_str(), r.id, dataOffset, L.dataSize);
            rf.record = L.data + dataOffset;
            rf.data = rf.record + 4;
            const int32_t n = static_cast<int32_t>(GetBE32(mImg, rf.record));
            if (n < 0 || uint64_t{dataOffset} + 4 + uint64_t(n) > L.dataSize)
                return Fail(ReadError::DataLength, "'%s' %d: record of %d bytes at %u past the data block",
                            FccText(type).c_str(), r.id, n, dataOffset);
            rf.recordSize = RecordSize(static_cast<size_t>(n));
            r.data.assign(mImg.begin() + static_cast<std::ptrdiff_t>(rf.data),
                          mImg.begin() + static_cast<std::ptrdiff_t>(rf.data + static_cast<size_t>(n)));
            if (mOpt.strict) {
                if (dataOffset % 4 != 0 || uint64_t{dataOffset} + rf.recordSize > L.dataSize)
                    return Fail(ReadError::DataLayout, "'%s' %d: record at %u misaligned or its padding outside",
                                FccText(type).c_str(), r.id, dataOffset);
                for (size_t p = rf.data + static_cast<size_t>(n); p < rf.record + rf.recordSize; ++p)
                    if (mImg[p] != 0)
                        return Fail(ReadError::Padding, "'%s' %d: padding byte 0x%02x at 0x%zx", FccText(type).c_str(),
                                    r.id, mImg[p], p);
            }
            m.refs.push_back(rf);
            C.resources.push_back(std::move(r));
        }
    }

    // Names in name-list order (lax: those the references use).
    std::set<size_t> names;
    for (const RefFields& rf : m.refs)
        if (rf.name) names.insert(*rf.name);
    m.names.assign(names.begin(), names.end());
    return true;
}

bool Parser::CheckNameList(MapFields& m) {
    if (mNameList == 0) {
        if (mRefListsEnd != m.size)
            return Fail(ReadError::NameListOffset, "%llu bytes after the reference lists but no name list",
                        static_cast<unsigned long long>(m.size - mRefListsEnd));
        return true;
    }
    if (mNameList != mRefListsEnd)
        return Fail(ReadError::NameListOffset, "name list at %llu, not right after the reference lists at %llu",
                    static_cast<unsigned long long>(mNameList), static_cast<unsigned long long>(mRefListsEnd));
    // Walk the names back to back; every reference must name one start, each once.
    std::vector<size_t> starts;
    for (uint64_t at = mNameList; at < m.size; at += 1 + mImg[m.start + at]) {
        if (at + 1 + mImg[m.start + at] > m.size)
            return Fail(ReadError::NameList, "name at map offset %llu runs past the map",
                        static_cast<unsigned long long>(at));
        starts.push_back(m.start + static_cast<size_t>(at));
    }
    std::vector<size_t> used;
    for (const RefFields& rf : m.refs)
        if (rf.name) used.push_back(*rf.name);
    std::sort(used.begin(), used.end());
    if (std::adjacent_find(used.begin(), used.end()) != used.end())
        return Fail(ReadError::NameList, "two references share one name");
    if (used != starts) return Fail(ReadError::NameList, "names and references do not match one to one");
    return true;
}

bool Parser::CheckDataTiling(const MapFields& m) {
    std::vector<std::pair<size_t, size_t>> records; // (start, padded size)
    for (const RefFields& rf : m.refs)
        records.emplace_back(rf.record, rf.recordSize);
    std::sort(records.begin(), records.end());
    size_t at = mR.layout.data;
    for (const auto& [start, size] : records) {
        if (start != at)
            return Fail(ReadError::DataLayout, "record at data offset %zu, expected %zu", start - mR.layout.data,
                        at - mR.layout.data);
        at += size;
    }
    if (at != mR.layout.data + mR.layout.dataSize)
        return Fail(ReadError::DataLayout, "records end at %zu in a %zu-byte data block", at - mR.layout.data,
                    mR.layout.dataSize);
    return true;
}

} // namespace

const char* ReadErrorName(ReadError error) {
    switch (error) {
    case ReadError::None:
        return "None";
    case ReadError::TooShort:
        return "TooShort";
    case ReadError::BadMagic:
        return "BadMagic";
    case ReadError::BadVersion:
        return "BadVersion";
    case ReadError::BadLineEnd:
        return "BadLineEnd";
    case ReadError::MapOutside:
        return "MapOutside";
    case ReadError::MapTooSmall:
        return "MapTooSmall";
    case ReadError::DataOutside:
        return "DataOutside";
    case ReadError::MapHeaderMismatch:
        return "MapHeaderMismatch";
    case ReadError::TypeListOffset:
        return "TypeListOffset";
    case ReadError::NameListOffset:
        return "NameListOffset";
    case ReadError::TypeCount:
        return "TypeCount";
    case ReadError::DuplicateType:
        return "DuplicateType";
    case ReadError::RefCount:
        return "RefCount";
    case ReadError::RefListOffset:
        return "RefListOffset";
    case ReadError::RefOrder:
        return "RefOrder";
    case ReadError::NameOffset:
        return "NameOffset";
    case ReadError::NameList:
        return "NameList";
    case ReadError::DataOffset:
        return "DataOffset";
    case ReadError::DataLength:
        return "DataLength";
    case ReadError::DataLayout:
        return "DataLayout";
    case ReadError::Padding:
        return "Padding";
    case ReadError::BlockLayout:
        return "BlockLayout";
    }
    return "?";
}

ReadResult Read(std::span<const uint8_t> image, const ReadOptions& options) {
    ReadResult result;
    Parser(image, options, result).Run();
    if (!result.ok()) {
        // On failure only the error is meaningful.
        result.contents = Contents{};
        result.layout = Layout{};
    }
    return result;
}

} // namespace resfixture
