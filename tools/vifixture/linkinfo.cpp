// Link-information blocks: writer, validating reader and text form.

#include "tools/vifixture/linkinfo.h"

namespace vifixture {

namespace {
// Turns a list of publics with their references into a link-information block and back, and prints
// it as text. The writer and the reader walk the same fields in the same order, so a change to one
// needs the matching change in the other. Both note field positions in a local LinkLayout and hand
// it over only at the end, so a decode that throws leaves the caller's layout untouched. Types
// pass through PutLinkType and GetLinkType, which convert the size word to and from the standard
// descriptor form.
constexpr uint16_t kMarkPublic = 1, kMarkRef = 2, kMarkEnd = 3;
const FourCC kQXSB = Fcc("QXSB");
} // namespace

// A missing type is a lone zero word. A present type cannot be mistaken for it, since the shortest
// descriptor has 4 bytes and gives D = 1; an 8-byte String gives D = 3.
void PutLinkType(Out& out, const std::optional<Td>& type) {
    if (!type) {
        out.U16(0);
        return;
    }
    Bytes td = EncodeTd(*type);
    const auto d = static_cast<uint16_t>((td.size() - 2) / 2);
    td[0] = static_cast<uint8_t>(d >> 8);
    td[1] = static_cast<uint8_t>(d);
    out.Raw(td);
}

// Reads D, seeks back and takes the whole descriptor including its size word, then restores the
// standard size in a copy so that DecodeTd can check it. D = 3 gives 2 * 3 + 2 = 8 bytes.
std::optional<Td> GetLinkType(In& in) {
    const size_t at = in.abs();
    const size_t start = in.pos();
    const uint16_t d = in.U16();
    if (d == 0) return std::nullopt;
    const size_t size = 2 * size_t{d} + 2;
    // The standard size word has 16 bits, so D = 32766, which gives 65534 bytes, is the largest
    // value that passes.
    if (size > 0xFFFF) throw FormatError(at, "link type size word too large");
    in.Seek(start);
    const auto raw = in.Raw(size);
    Bytes td(raw.begin(), raw.end());
    td[0] = static_cast<uint8_t>(size >> 8);
    td[1] = static_cast<uint8_t>(size);
    try {
        return DecodeTd(td);
    } catch (const FormatError& e) {
        // The inner offset counts from the start of the copied descriptor; adding its position
        // makes it an offset in the outer reader's terms.
        throw FormatError(at + e.offset, std::string("link type: ") + e.what());
    }
}

Bytes EncodeLinkInfo(const LinkInfo& info, LinkLayout* layout) {
    Out o;
    LinkLayout lay;
    for (const auto& pub : info.publics) {
        LinkPublicFields pf;
        pf.start = pf.marker = o.size();
        o.U16(kMarkPublic);
        pf.cls = o.size();
        o.Fourcc(pub.cls);
        pf.name = o.size();
        o.PStrEven(pub.name);
        pf.typeWord = o.size();
        PutLinkType(o, pub.type);
        pf.refCount = o.size();
        o.U32(static_cast<uint32_t>(pub.refs.size()));
        for (const auto& ref : pub.refs) {
            LinkRefFields rf;
            rf.start = rf.marker = o.size();
            o.U16(kMarkRef);
            rf.cls = o.size();
            o.Fourcc(ref.cls);
            rf.name = o.size();
            o.PStrEven(ref.name);
            rf.offsetCount = o.size();
            o.U32(static_cast<uint32_t>(ref.offsets.size()));
            rf.offsets = o.size();
            for (int32_t off : ref.offsets)
                o.U32(static_cast<uint32_t>(off));
            rf.typeWord = o.size();
            PutLinkType(o, ref.type);
            rf.path = o.size();
            FlattenPath(o, ref.path);
            // The pad depends on the position in the block, not on the path alone. The reader
            // tests its own position the same way, so both must count from the first byte of the
            // block.
            if (o.size() % 2) o.U8(0);
            rf.trailer = o.size();
            if (pub.cls != kQXSB) o.Raw(ref.trailer);
            rf.end = o.size();
            pf.refs.push_back(rf);
        }
        pf.endMarker = o.size();
        o.U16(kMarkEnd);
        pf.end = o.size();
        lay.publics.push_back(std::move(pf));
    }
    lay.terminator = o.size();
    o.U16(0);
    if (layout) *layout = std::move(lay);
    return std::move(o.bytes);
}

LinkInfo DecodeLinkInfo(std::span<const uint8_t> block, LinkLayout* layout, size_t base) {
    In in(block, base);
    LinkInfo info;
    LinkLayout lay;
    if (block.size() < 2 || ((block[0] << 8) | block[1]) != kMarkPublic) in.Fail("link information has no public");
    while (!in.atEnd()) {
        const size_t markAt = in.pos();
        const uint16_t marker = in.U16();
        if (marker != kMarkPublic) {
            // Any marker other than 1 ends the list, the writer's 0 included.
            lay.terminator = markAt;
            break;
        }
        LinkPublicFields pf;
        pf.start = pf.marker = markAt;
        LinkPublicSpec pub;
        pf.cls = in.pos();
        pub.cls = in.Fourcc();
        pf.name = in.pos();
        pub.name = in.PStrEven();
        pf.typeWord = in.pos();
        pub.type = GetLinkType(in);
        pf.refCount = in.pos();
        const uint32_t n = in.U32();
        // Marker, class and an empty padded name already take 8 bytes, so with 80 bytes left a
        // count above 10 cannot be true.
        if (n > in.left() / 8) in.Fail("reference count " + std::to_string(n) + " larger than the block");
        for (uint32_t k = 0; k < n; ++k) {
            LinkRefFields rf;
            rf.start = rf.marker = in.pos();
            if (in.U16() != kMarkRef) throw FormatError(base + rf.marker, "reference record without marker 2");
            LinkRefSpec ref;
            rf.cls = in.pos();
            ref.cls = in.Fourcc();
            rf.name = in.pos();
            ref.name = in.PStrEven();
            rf.offsetCount = in.pos();
            const uint32_t count = in.U32();
            if (count > in.left() / 4)
                in.Fail("patch offset count " + std::to_string(count) + " larger than the block");
            rf.offsets = in.pos();
            for (uint32_t j = 0; j < count; ++j)
                ref.offsets.push_back(static_cast<int32_t>(in.U32()));
            rf.typeWord = in.pos();
            ref.type = GetLinkType(in);
            rf.path = in.pos();
            ref.path = ReadPath(in);
            if (in.pos() % 2) in.U8();
            rf.trailer = in.pos();
            // The class of the public decides, not that of the reference. Taking 12 bytes under a
            // QXSB public would swallow the start of the next record.
            if (pub.cls != kQXSB) {
                auto t = in.Raw(12);
                std::copy(t.begin(), t.end(), ref.trailer.begin());
            }
            rf.end = in.pos();
            pub.refs.push_back(std::move(ref));
            pf.refs.push_back(rf);
        }
        pf.endMarker = in.pos();
        if (in.U16() != kMarkEnd)
            throw FormatError(base + pf.endMarker, "linker info inconsistent: public does not end with marker 3");
        pf.end = in.pos();
        info.publics.push_back(std::move(pub));
        lay.publics.push_back(std::move(pf));
        // Covers a block that stops right after marker 3; if an ending marker follows, it sets the
        // same position again.
        lay.terminator = in.pos();
    }
    if (layout) *layout = std::move(lay);
    return info;
}

// Trailers are not printed, so two blocks that differ only there give the same text.
std::string LinkInfoText(const LinkInfo& info) {
    std::string out;
    for (const auto& pub : info.publics) {
        out += "  public " + FccText(pub.cls) + " '" + pub.name + "'";
        if (pub.type) out += " type " + TdText(*pub.type);
        out += "\n";
        for (const auto& ref : pub.refs) {
            out += "    ref " + FccText(ref.cls) + " '" + ref.name + "' offsets";
            for (int32_t off : ref.offsets) {
                out += ' ';
                out += std::to_string(off);
            }
            if (ref.type) out += " type " + TdText(*ref.type);
            out += " path " + ValueText(PathTd(), ref.path) + "\n";
        }
    }
    return out;
}

} // namespace vifixture
