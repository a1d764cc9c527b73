// Link-information blocks (LIvi, LIds, LIfp) of VI files: records of publics
// (marker 1, class, name, optional type, reference count, references, marker 3)
// and references (marker 2, class, name, patch offsets, optional expected type,
// flattened path, and 12 further bytes unless the public is "QXSB"); all
// numbers big-endian, short strings padded to an even size. A block written
// here ends with a 0 marker after the last public.
#pragma once

#include <array>
#include <optional>
#include <string>
#include <vector>

#include "tools/vifixture/value.h"

namespace vifixture {

struct LinkRefSpec {
    FourCC cls = Fcc("QXIN");
    std::string name;
    std::vector<int32_t> offsets;
    std::optional<Td> type;             // the type the holder expects
    Value path = Value::PathOf(-1, {}); // where the target is expected (null path when unknown)
    std::array<uint8_t, 12> trailer{};

    bool operator==(const LinkRefSpec& o) const {
        return cls == o.cls && name == o.name && offsets == o.offsets && type == o.type &&
               path.pathType == o.path.pathType && path.components == o.path.components && trailer == o.trailer;
    }
};

struct LinkPublicSpec {
    FourCC cls = Fcc("QXIN");
    std::string name;
    std::optional<Td> type;
    std::vector<LinkRefSpec> refs;
    bool operator==(const LinkPublicSpec&) const = default;
};

struct LinkInfo {
    std::vector<LinkPublicSpec> publics;
    bool operator==(const LinkInfo&) const = default;
};

// Offsets inside the block (from its first byte).
struct LinkRefFields {
    size_t start = 0, marker = 0, cls = 0, name = 0, offsetCount = 0, offsets = 0, typeWord = 0, path = 0, trailer = 0,
           end = 0;
};
struct LinkPublicFields {
    size_t start = 0, marker = 0, cls = 0, name = 0, typeWord = 0, refCount = 0, endMarker = 0, end = 0;
    std::vector<LinkRefFields> refs;
};
struct LinkLayout {
    std::vector<LinkPublicFields> publics;
    size_t terminator = 0; // the marker that ends the block
};

Bytes EncodeLinkInfo(const LinkInfo& info, LinkLayout* layout = nullptr);
// Reads and validates a block (throws FormatError; base is the block's absolute offset).
LinkInfo DecodeLinkInfo(std::span<const uint8_t> block, LinkLayout* layout = nullptr, size_t base = 0);

// The stored form of a type inside link information: the descriptor with D =
// (size - 2) / 2 in its size word.
void PutLinkType(Out& out, const std::optional<Td>& type);
std::optional<Td> GetLinkType(In& in);

std::string LinkInfoText(const LinkInfo& info);

} // namespace vifixture
