// Target of the remote-panel packets.
//
//   fppacket  one packet as a remote-panel client sends it: the 52-byte
//             header in wire order, then what follows. The reader takes the
//             body's size from the header's tail word (refusing one beyond
//             its bound), reads exactly that many bytes (an input that holds
//             fewer stops there: the reader would still be waiting), and
//             converts header and body to native order, walking the fields
//             and blocks of the packet's opcode. The body lies in a block of
//             exactly its size, so a read or write past it is a report.
//             Then the same bytes, taken as a packet the engine built, go to
//             wire order.
//
// What a conversion accepts must come back unchanged from the conversion the
// other way (the two are one another's inverse); a difference ends the case
// as a fault.
//
// Seeds: a packet of every opcode, with the body its opcode carries (the
// panel descriptions of 17, 42, 59 and 63 with six blocks, the error word of
// 15, the dialog words of 43 and 44, a name or values for the others); their
// named words are the opcode, the tail size and every block length.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "qxsource/hostproto/fpconn.h"
#include "tests/fuzz/targets.h"

namespace qxfuzz {
namespace {

constexpr size_t kHeader = 52;
constexpr size_t kFixedArea = 77 * 4; // a description's fixed words before its blocks
constexpr int kBlocks = 6;

void PutBE(Bytes* b, size_t at, uint32_t v) {
    (*b)[at] = uint8_t(v >> 24);
    (*b)[at + 1] = uint8_t(v >> 16);
    (*b)[at + 2] = uint8_t(v >> 8);
    (*b)[at + 3] = uint8_t(v);
}

void Fault(const char* what, int32_t opcode) {
    std::fprintf(stderr, "fppacket: %s (opcode %ld)\n", what, long(opcode));
    std::abort();
}

// A body in a block of exactly its size (one byte for an empty one, never
// handed over).
std::unique_ptr<uChar[]> ExactCopy(const uint8_t* from, size_t n) {
    std::unique_ptr<uChar[]> b(new uChar[n ? n : 1]);
    if (n) std::memcpy(b.get(), from, n);
    return b;
}

// The reader's way: header in wire order, body along the tail word.
void AsReceived(const Bytes& in) {
    FPPacketHeader h;
    std::memcpy(&h, in.data(), kHeader);
    const int32_t tail = FPWireTailSize(h);
    if (tail < 0 || tail > FPGetParams().maxTailBytes) return; // refused before a body is read
    if (in.size() - kHeader < size_t(tail)) return;            // the reader would still wait
    std::unique_ptr<uChar[]> body = ExactCopy(in.data() + kHeader, size_t(tail));
    if (FPStandardizeReceived(&h, tail ? body.get() : nullptr, tail) != kMgErrNone) return;
    const int32_t op = int32_t(h.w[kFPWOpcode]);
    if (int32_t(h.w[kFPWTail]) != tail) Fault("the tail word in native order is not the body's size", op);
    // Back to wire order: the bytes as they came.
    if (StandardizePacket(&h, tail ? body.get() : nullptr, tail, kFPToWire) != kMgErrNone)
        Fault("a packet accepted from the wire is refused on its way back", op);
    if (std::memcmp(&h, in.data(), kHeader) != 0 ||
        (tail && std::memcmp(body.get(), in.data() + kHeader, size_t(tail))))
        Fault("a packet does not come back from native order as it came", op);
}

// The writer's way: the same bytes as a packet in native order whose body is
// the rest of the input.
void AsSent(const Bytes& in) {
    FPPacketHeader h;
    std::memcpy(&h, in.data(), kHeader);
    const size_t n = std::min<size_t>(in.size() - kHeader, size_t(FPGetParams().maxTailBytes));
    std::unique_ptr<uChar[]> body = ExactCopy(in.data() + kHeader, n);
    const int32_t op = int32_t(h.w[kFPWOpcode]);
    if (StandardizePacket(&h, n ? body.get() : nullptr, int32_t(n), kFPToWire) != kMgErrNone) return;
    if (StandardizePacket(&h, n ? body.get() : nullptr, int32_t(n), kFPToNative) != kMgErrNone)
        Fault("a packet converted to wire order is refused on its way back", op);
    if (std::memcmp(&h, in.data(), kHeader) != 0 || (n && std::memcmp(body.get(), in.data() + kHeader, n)))
        Fault("a packet does not come back from wire order as it was", op);
}

void RunPacket(const Bytes& in) {
    if (in.size() < kHeader) return; // the reader would still wait for its header
    AsReceived(in);
    AsSent(in);
}

// A packet of the opcode with the body given (header words 3..11 filled
// with small numbers), in wire order.
Seed Packet(int32_t opcode, const Bytes& body, const std::string& what) {
    Seed s;
    s.name = "opcode " + std::to_string(opcode) + ": " + what;
    s.bytes.assign(kHeader, 0);
    PutBE(&s.bytes, 0, 0x1234);           // VI reference
    PutBE(&s.bytes, 4, 7);                // sequence
    PutBE(&s.bytes, 8, uint32_t(opcode)); // opcode
    for (int w = 3; w < 12; ++w)
        PutBE(&s.bytes, size_t(4 * w), uint32_t(w));
    PutBE(&s.bytes, 48, uint32_t(body.size()));
    s.bytes.insert(s.bytes.end(), body.begin(), body.end());
    s.words.push_back({8, 4, false});
    s.words.push_back({48, 4, false});
    s.cuts = {0, kHeader / 2, kHeader, s.bytes.size()};
    return s;
}

// A panel description: the fixed area, then six blocks of the sizes given.
Seed Description(int32_t opcode, const std::vector<uint32_t>& blockSizes) {
    Bytes body(kFixedArea, 0);
    for (size_t i = 0; i < kFixedArea / 4; ++i)
        PutBE(&body, 4 * i, uint32_t(i));
    std::vector<size_t> at;
    for (uint32_t n : blockSizes) {
        at.push_back(body.size());
        body.resize(body.size() + 4 + n, uint8_t(n));
        PutBE(&body, at.back(), n);
    }
    Seed s = Packet(opcode, body, "description of " + std::to_string(blockSizes.size()) + " blocks");
    for (size_t a : at) {
        s.words.push_back({kHeader + a, 4, false});
        s.cuts.push_back(kHeader + a);
        s.cuts.push_back(kHeader + a + 4);
    }
    std::sort(s.cuts.begin(), s.cuts.end());
    return s;
}

std::vector<Seed> PacketSeeds() {
    std::vector<Seed> seeds;
    for (int32_t op : {17, 42, 59, 63}) {
        seeds.push_back(Description(op, {0, 4, 16, 0, 100, 8}));
        seeds.push_back(Description(op, {0, 0, 0, 0, 0, 0}));
    }
    Bytes word = {0, 0, 0, 42};
    Bytes dialog(40, 0);
    PutBE(&dialog, 16, 3);
    dialog.push_back(2);
    dialog.push_back('o');
    dialog.push_back('k');
    const Bytes name = {12, 'i', 'n', 'd', 'i', 'c', 'a', 't', 'o', 'r', '.', 'v', 'i'};
    for (int32_t op = 0; op <= kFPMaxOpcode + 1; ++op) {
        if (op == 17 || op == 42 || op == 59 || op == 63) continue;
        if (op == 15)
            seeds.push_back(Packet(op, word, "error word"));
        else if (op == 43 || op == 44)
            seeds.push_back(Packet(op, dialog, "dialog"));
        else if (op == 0 || op == 2)
            seeds.push_back(Packet(op, name, "name"));
        else
            seeds.push_back(Packet(op, op % 2 ? Bytes{} : Bytes(12, uint8_t(op)), "words"));
    }
    return seeds;
}

} // namespace

void AddFPPacketTargets(std::vector<Target>& out) {
    Target t;
    t.name = "fppacket";
    t.start = [] {};
    t.stop = [] {};
    t.seeds = PacketSeeds;
    t.run = RunPacket;
    // A case costs microseconds: CI takes every sweep input of every seed.
    t.ciSweep = 2000;
    t.ciMutations = 1000;
    out.push_back(t);
}

} // namespace qxfuzz
