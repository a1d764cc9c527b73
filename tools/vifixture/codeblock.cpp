// Compiled-code resources: builder from parts and validating parser.

#include "tools/vifixture/codeblock.h"

#include <algorithm>
#include <map>

namespace vifixture {

namespace {

// Writes a compiled-code block from a CodeSpec and reads one back into a CodeInfo, checking it on
// the way. BuildCode lays down code, trailer and patch list in file order and fills in the header
// last, once their offsets are known. ParseCode starts from the header, because the trailer and
// the patch list are found through offsets stored there, and throws at the first field that does
// not fit. The small helpers handle little-endian numbers, which the big-endian Out and In do not.
void Le32(Bytes& b, size_t at, uint32_t v) {
    for (int i = 0; i < 4; ++i)
        b[at + i] = static_cast<uint8_t>(v >> (8 * i));
}
void PushLe32(Bytes& b, uint32_t v) {
    for (int i = 0; i < 4; ++i)
        b.push_back(static_cast<uint8_t>(v >> (8 * i)));
}
void PushLe16(Bytes& b, uint16_t v) {
    b.push_back(static_cast<uint8_t>(v));
    b.push_back(static_cast<uint8_t>(v >> 8));
}
// Raw throws FormatError when fewer than four bytes are left. The casts to uint32_t keep the shift
// by 24 out of signed int.
uint32_t GetLe32(In& in) {
    auto r = in.Raw(4);
    return uint32_t{r[0]} | uint32_t{r[1]} << 8 | uint32_t{r[2]} << 16 | uint32_t{r[3]} << 24;
}
uint16_t GetLe16(In& in) {
    auto r = in.Raw(2);
    return static_cast<uint16_t>(r[0] | r[1] << 8);
}
// Lowest byte first, the same order as Out::Fourcc, so In::Fourcc reads the code back unchanged.
void PutFourcc(Bytes& b, size_t at, FourCC c) {
    for (int i = 0; i < 4; ++i)
        b[at + i] = static_cast<uint8_t>(c >> (8 * i));
}

} // namespace

Bytes BuildCode(const CodeSpec& plan) {
    // Header, code and trailer in one block, sized once.
    const auto codeEnd = static_cast<uint32_t>(kCodeHeaderSize + plan.body.size());
    // The vector starts zeroed, so header and trailer fields that are not set below stay 0. A body
    // of 5 bytes gives codeEnd 37, a block of 57 bytes and, after padding, a patch list at 64.
    Bytes b(codeEnd + kCodeEndSize);
    std::copy(plan.body.begin(), plan.body.end(), b.begin() + kCodeHeaderSize);
    PutFourcc(b, codeEnd + kEndVerifier, Fcc("CODE"));
    Le32(b, codeEnd + kEndBack, codeEnd);
    // ParseCode refuses a patch list offset that is not a multiple of 8.
    while (b.size() % 8)
        b.push_back(0);
    const auto patchList = static_cast<uint32_t>(b.size());
    for (const CallSite& s : plan.callSites) {
        PushLe32(b, s.offset);
        PushLe32(b, static_cast<uint32_t>(s.index));
    }
    if (!plan.relocations.empty()) {
        std::map<uint32_t, std::vector<uint16_t>> pages;
        for (uint32_t r : plan.relocations)
            pages[r >> 16].push_back(static_cast<uint16_t>(r & 0xFFFF));
        // A group's position is its page number, so the highest page sets the count. Pages without
        // relocations still need a group with count 0, which pages[g] supplies by creating an
        // empty vector.
        const uint32_t groups = pages.rbegin()->first + 1;
        // The base must not be 0, because a first word of 0 ends the list. The -1 after it tells a
        // relocation block from a call site.
        PushLe32(b, 1);
        PushLe32(b, 0xFFFFFFFF);
        const size_t wordsAt = b.size();
        PushLe16(b, static_cast<uint16_t>(groups));
        for (uint32_t g = 0; g < groups; ++g) {
            const auto& offs = pages[g];
            PushLe16(b, static_cast<uint16_t>(offs.size()));
            for (uint16_t o : offs)
                PushLe16(b, o);
        }
        // Relocations 0x24 and 0x10008 give the words 2, 1, 0x24, 1, 8. That is 10 bytes, so 6
        // zeros follow.
        while ((b.size() - wordsAt) % 8)
            b.push_back(0);
    }
    b.resize(b.size() + 8, 0); // the terminating record
    Le32(b, kCodeInitPtrs, plan.initCodePtrs);
    PutFourcc(b, kCodeTag, plan.tag);
    Le32(b, kCodePatchList, patchList);
    PutFourcc(b, kCodeVerifier, Fcc("code"));
    Le32(b, kCodeEndOffset, codeEnd);
    return b;
}

CodeInfo ParseCode(std::span<const uint8_t> code) {
    In in(code);
    CodeInfo info;
    if (code.size() < kCodeHeaderSize) in.Fail("code resource shorter than its header");
    In h(code);
    info.initCodePtrs = GetLe32(h);
    const FourCC tag4 = h.Fourcc();
    info.patchList = GetLe32(h);
    h.Seek(kCodeOldTag);
    const FourCC tag16 = h.Fourcc();
    const FourCC verifier = h.Fourcc();
    info.newHeader = verifier == Fcc("code");
    info.tag = info.newHeader ? tag4 : tag16;
    if (!info.newHeader) throw FormatError(kCodeVerifier, "code header verifier is not \"code\"");
    if (info.tag != Fcc("i386")) throw FormatError(kCodeTag, "platform tag " + FccText(info.tag) + " is not i386");
    h.Seek(kCodeEndOffset);
    info.codeEnd = GetLe32(h);
    // The block has at least 32 bytes here, so the subtraction cannot wrap. The upper bound leaves
    // room for the whole trailer read below.
    if (info.codeEnd < kCodeHeaderSize || info.codeEnd > code.size() - kCodeEndSize)
        throw FormatError(kCodeEndOffset, "CodeEnd offset " + Hex32(info.codeEnd) + " outside the block");
    if (info.initCodePtrs < kCodeHeaderSize || info.initCodePtrs >= info.codeEnd)
        throw FormatError(kCodeInitPtrs, "InitCodePtrs offset outside the code");
    In t(code);
    t.Seek(info.codeEnd);
    if (t.Fourcc() != Fcc("CODE")) throw FormatError(info.codeEnd, "CodeEnd verifier is not \"CODE\"");
    t.Seek(info.codeEnd + kEndBack);
    if (GetLe32(t) != info.codeEnd)
        throw FormatError(info.codeEnd + kEndBack, "CodeEnd back offset differs from the header's");
    // Offset 0 means there is no patch list; the vectors stay empty and patchListEnd stays 0.
    if (info.patchList == 0) return info;
    if (info.patchList % 8 || info.patchList >= code.size())
        throw FormatError(kCodePatchList, "patch list offset " + Hex32(info.patchList) + " misaligned or outside");
    In p(code);
    p.Seek(info.patchList);
    for (int guard = 0;; ++guard) {
        if (guard > 1000000) p.Fail("patch list without end");
        const size_t at = p.pos();
        const uint32_t first = GetLe32(p);
        const auto second = static_cast<int32_t>(GetLe32(p));
        if (first == 0) break;
        if (second == -1) {
            info.relocBases.push_back(first);
            const size_t wordsAt = p.pos();
            const uint16_t groups = GetLe16(p);
            for (uint32_t g = 0; g < groups; ++g) {
                const uint16_t n = GetLe16(p);
                for (uint16_t k = 0; k < n; ++k) {
                    // The group number supplies the upper 16 bits: word 8 in group 1 is offset
                    // 0x10008.
                    const uint32_t off = g * 65536u + GetLe16(p);
                    if (off + 4 > code.size()) throw FormatError(p.pos() - 2, "relocated word outside the block");
                    info.relocations.push_back(off);
                }
            }
            while ((p.pos() - wordsAt) % 8)
                if (p.U8() != 0) throw FormatError(p.pos() - 1, "relocation block padding not zero");
            continue;
        }
        // The first test also catches offsets so high that first + 4 would wrap round to a small
        // number.
        if (first >= code.size() || first + 4 > code.size())
            throw FormatError(at, "qxrt patch out of range: ofst=" + Hex32(first));
        if (second < 0 || second >= kCallbackSlots)
            throw FormatError(at + 4, "qxrt index out of range: idx=" + std::to_string(second));
        info.callSites.push_back({first, second});
    }
    info.patchListEnd = p.pos();
    return info;
}

// The size is passed in because CodeInfo does not keep it.
std::string CodeText(const CodeInfo& info, size_t size) {
    std::string out = "  code: " + std::to_string(size) + " bytes, tag " + FccText(info.tag) + ", InitCodePtrs at " +
                      Hex32(info.initCodePtrs) + ", CodeEnd at " + Hex32(info.codeEnd) + ", patch list at " +
                      Hex32(info.patchList) + "\n";
    for (const CallSite& s : info.callSites)
        out += "    call site " + Hex32(s.offset) + " -> slot " + std::to_string(s.index) + "\n";
    for (uint32_t r : info.relocations)
        out += "    relocated word " + Hex32(r) + "\n";
    return out;
}

} // namespace vifixture
