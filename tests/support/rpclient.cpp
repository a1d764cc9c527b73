// The test client of the remote-panel protocol (see rpclient.h).
#include "tests/support/rpclient.h"

#include "tests/support/tcpstream.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>

namespace qxtest {

namespace {

using Clock = std::chrono::steady_clock;

using tcp::GetBE;
using tcp::PutBE;
using tcp::RemainingMs;

// Bit i stands for header word i, which begins at byte 4 * i; W(5) | W(6) is 0x60.
constexpr uint32_t W(int i) {
    return 1u << i;
}

// The client's own table: the number words of each opcode beyond 0-4 and 12.
struct OpWords {
    int32_t op;
    uint32_t words32;
    uint32_t words16;
};
// A word named in neither mask is copied byte for byte, without conversion. For opcode 51, words
// 6, 7, 8 and 11 are 32-bit numbers, word 5 is a 16-bit one, and words 9 and 10 stay raw.
constexpr OpWords kTable[] = {
    {0, W(5) | W(6) | W(7), 0},
    {7, W(5) | W(6) | W(7), 0},
    {8, W(5) | W(6) | W(7), 0},
    {9, W(5), 0},
    {15, W(5), 0},
    {19, W(5), 0},
    {20, W(5) | W(6) | W(7), 0},
    {22, W(5) | W(6), 0},
    {23, W(5) | W(6) | W(7), 0},
    {24, W(5), 0},
    {25, W(5) | W(6) | W(7), 0},
    {26, W(5) | W(6), 0},
    {27, W(5) | W(6) | W(7) | W(8), 0},
    {30, W(5) | W(6), 0},
    {34, W(6), 0},
    {35, W(5) | W(6), 0},
    {41, W(6), 0},
    {42, W(6), 0},
    {45, W(5) | W(6) | W(7), 0},
    {47, W(5) | W(6), 0},
    {48, W(5) | W(6), 0},
    {51, W(6) | W(7) | W(8) | W(11), W(5)},
    {52, W(6) | W(7) | W(8), 0},
    {53, W(6) | W(7) | W(10), 0},
    {55, W(6) | W(7) | W(8) | W(9), W(5)},
    {57, W(5) | W(6), 0},
    {58, W(5), 0},
    {59, W(5) | W(6), 0},
    {60, W(6), 0},
};

} // namespace

void RPNumberWords(int32_t opcode, uint32_t* words32, uint32_t* words16) {
    *words32 = W(0) | W(1) | W(2) | W(3) | W(4) | W(12);
    *words16 = 0;
    // An opcode without a row keeps just the common words set above, so unknown opcodes still
    // encode and decode.
    for (const OpWords& o : kTable)
        if (o.op == opcode) {
            *words32 |= o.words32;
            *words16 = o.words16;
        }
}

// Works on a copy of the words, so the caller's packet keeps its own word 12 even when the tail
// size is filled in here.
std::vector<uint8_t> RPEncode(const RPPacket& p, bool keepTail) {
    std::vector<uint8_t> out(kRPHeaderSize + p.body.size());
    uint32_t w[13];
    std::memcpy(w, p.w, sizeof w);
    // With keepTail a test can send a size that disagrees with the body.
    if (!keepTail) w[12] = uint32_t(p.body.size());
    uint32_t m32, m16;
    RPNumberWords(int32_t(w[2]), &m32, &m16);
    for (int i = 0; i < 13; i++) {
        uint8_t* d = &out[size_t(4 * i)];
        if (m32 & W(i)) {
            PutBE(d, w[i]);
        } else if (m16 & W(i)) {
            // The number goes in the first two bytes, high byte first, and its upper 16 bits are
            // dropped: 0x1234 becomes 12 34 00 00.
            d[0] = uint8_t(w[i] >> 8), d[1] = uint8_t(w[i]), d[2] = d[3] = 0;
        } else {
            std::memcpy(d, &w[i], 4);
        }
    }
    if (!p.body.empty()) std::memcpy(&out[kRPHeaderSize], p.body.data(), p.body.size());
    return out;
}

// Reads 52 bytes from b. The opcode at byte 8 is fetched first because it selects the conversion
// of the other words; word 2 is a 32-bit number for every opcode, so this is possible before the
// masks are known.
void RPDecodeHeader(const uint8_t* b, RPPacket* p) {
    const int32_t op = int32_t(GetBE(b + 8));
    uint32_t m32, m16;
    RPNumberWords(op, &m32, &m16);
    for (int i = 0; i < 13; i++) {
        if (m32 & W(i))
            p->w[i] = GetBE(b + 4 * i);
        else if (m16 & W(i))
            p->w[i] = uint32_t(b[4 * i]) << 8 | b[4 * i + 1];
        else
            std::memcpy(&p->w[i], b + 4 * i, 4);
    }
}

// Splits the body into chart entries, value and histories; *out is written only on success.
bool RPDecodeDCOData(const RPPacket& p, RPDCOData* out) {
    if (p.Op() != 20) return false;
    RPDCOData d;
    d.index = p.Word(5);
    d.flatSize = p.Word(6);
    d.charts = p.Word(7);
    const size_t info = 12 * size_t(d.charts);
    // The sign tests come first, so a negative count never reaches the size comparison. With 2
    // charts and a flatSize of 8 the body needs at least 32 bytes, and whatever follows those is
    // taken as histories.
    if (d.charts < 0 || d.flatSize < 0 || info + size_t(d.flatSize) > p.body.size()) return false;
    d.chartInfo.assign(p.body.begin(), p.body.begin() + long(info));
    d.value.assign(p.body.begin() + long(info), p.body.begin() + long(info + size_t(d.flatSize)));
    d.histories.assign(p.body.begin() + long(info + size_t(d.flatSize)), p.body.end());
    *out = std::move(d);
    return true;
}

bool RPDecodePanelDescription(const RPPacket& p, RPPanelDescription* out) {
    const std::vector<uint8_t>& b = p.body;
    if (b.size() < 308) return false;
    RPPanelDescription d;
    d.flagsA = GetBE(&b[0]);
    d.flagsB = GetBE(&b[4]);
    d.execFlags = GetBE(&b[8]);
    d.execState = GetBE(&b[12]);
    // Byte 16 is the length and the text starts at 17; even 255 characters end at byte 271, just
    // before word272.
    d.name.assign(reinterpret_cast<const char*>(&b[17]), b[16]);
    d.word272 = GetBE(&b[272]);
    d.word276 = GetBE(&b[276]);
    d.viType = GetBE(&b[280]);
    std::memcpy(d.viRefBytes, &b[284], 4);
    d.word288 = GetBE(&b[288]);
    d.word292 = GetBE(&b[292]);
    d.word296 = GetBE(&b[296]);
    d.word300 = GetBE(&b[300]);
    d.blobBytes = GetBE(&b[304]);
    size_t at = 308;
    // A body with more than 1000 blobs leaves the loop early and is then refused by the end check
    // below.
    for (int guard = 0; at < b.size() && guard < 1000; ++guard) {
        if (at + 4 > b.size()) return false;
        const uint32_t n = GetBE(&b[at]);
        // The test above guarantees that the subtraction cannot wrap, so an oversized length is
        // caught before the iterators are formed.
        if (n > b.size() - at - 4) return false;
        d.blobs.emplace_back(b.begin() + long(at + 4), b.begin() + long(at + 4 + n));
        at += 4 + n;
    }
    if (at != b.size()) return false;
    *out = std::move(d);
    return true;
}

RPClient::~RPClient() {
    Close();
}

// Drops any earlier connection and restarts the numbering, so one client object can serve several
// connections in turn.
bool RPClient::Connect(uint32_t addr, uint16_t port, uint32_t fromAddr, int ms) {
    Close();
    mFd = tcp::Connect(addr, port, ms, fromAddr);
    mSeq = 0;
    mLastAcked = 0;
    return mFd >= 0;
}

void RPClient::Close() {
    if (mFd >= 0) close(mFd);
    mFd = -1;
}

bool RPClient::SendBytes(const void* bytes, size_t n) {
    return tcp::SendAll(mFd, bytes, n, kRPWaitMs);
}

bool RPClient::ReadBytes(void* out, size_t n, int ms) {
    return tcp::ReadExact(mFd, out, n, ms);
}

bool RPClient::WaitClosed(int ms, size_t* extra) {
    return tcp::WaitClosed(mFd, ms, extra);
}

// Reads exactly as many bytes as the expected answer has, leaving anything after it in the stream
// for the first packet. The "- 1" keeps the terminating zero of each literal out of the exchange.
bool RPClient::RequestFPP(std::string* answer, int ms) {
    static const char kRequest[] = "FPP /QX_FrontPanelProtocol HTTP/1.0\r\n\r\n";
    static const char kExpect[] = "HTTP/1.0 200 FPP_OK\r\n\r\n";
    if (!SendBytes(kRequest, sizeof kRequest - 1)) return false;
    std::string got(sizeof kExpect - 1, '\0');
    const bool ok = ReadBytes(got.data(), got.size(), ms);
    if (answer) *answer = got;
    return ok && got == kExpect;
}

// The entries of words3 fill the header from word 3 on. The first packet after Connect carries
// sequence number 0.
uint32_t RPClient::Send(int32_t opcode, int32_t viRef, const std::vector<uint32_t>& words3,
                        const std::vector<uint8_t>& body) {
    RPPacket p;
    p.w[0] = uint32_t(viRef);
    p.w[1] = mSeq++;
    p.w[2] = uint32_t(opcode);
    // Stops before word 12, which RPEncode sets from the body; surplus entries are ignored.
    for (size_t i = 0; i < words3.size() && i + 3 < 12; i++)
        p.w[3 + i] = words3[i];
    p.body = body;
    const std::vector<uint8_t> bytes = RPEncode(p);
    SendBytes(bytes.data(), bytes.size());
    return p.w[1];
}

// The two leading zeros fill words 3 and 4, so that index lands in word 5. 24 bytes of
// chartEntries give a count of 2 in word 7.
uint32_t RPClient::SendValue(int32_t viRef, int32_t index, const std::vector<uint8_t>& flatValue,
                             const std::vector<uint8_t>& chartEntries) {
    std::vector<uint8_t> body = chartEntries;
    body.insert(body.end(), flatValue.begin(), flatValue.end());
    return Send(7, viRef, {0, 0, uint32_t(index), uint32_t(flatValue.size()), uint32_t(chartEntries.size() / 12)},
                body);
}

// The acknowledgement is itself a packet and uses up one of the client's sequence numbers.
void RPClient::Ack(uint32_t seq) {
    Send(31, 0, {seq});
    mLastAcked = seq;
}

// The wait applies to the header and the body separately, so one call can last up to about twice
// ms.
bool RPClient::Read(RPPacket* p, int ms) {
    uint8_t h[kRPHeaderSize];
    if (!ReadBytes(h, sizeof h, ms)) return false;
    RPDecodeHeader(h, p);
    const int32_t tail = int32_t(p->w[12]);
    // Bounds the allocation at 64 MiB; a size of 2^31 or more has turned negative in the cast and
    // is refused too.
    if (tail < 0 || tail > (64 << 20)) return false;
    p->body.assign(size_t(tail), 0);
    if (tail > 0 && !ReadBytes(p->body.data(), p->body.size(), ms)) return false;
    // Counts from the last acknowledged number: starting at 0, packets 1 to 4 pass silently, 5 is
    // acknowledged, and the next is due at 10.
    if (mAutoAck && p->Seq() >= mLastAcked + 5) Ack(p->Seq());
    return true;
}

// One deadline covers all the reads, so a stream of other packets cannot extend the wait. Dropped
// packets still pass through Read and are acknowledged when due.
bool RPClient::WaitFor(int32_t opcode, RPPacket* p, int ms) {
    const auto deadline = Clock::now() + std::chrono::milliseconds(ms);
    for (int guard = 0; guard < 100000; guard++) {
        if (!Read(p, RemainingMs(deadline))) return false;
        if (p->Op() == opcode) return true;
    }
    return false;
}

// The name travels behind a single length byte, so it must not exceed 255 bytes; "client" makes a
// 7-byte body starting with 6. The versions and protocol go in words 5 to 7, after two zero words.
bool RPClient::Handshake(uint32_t appVersion, uint32_t secondVersion, uint32_t protocol, const std::string& name,
                         RPPacket* reply, int ms) {
    std::vector<uint8_t> body(1 + name.size());
    body[0] = uint8_t(name.size());
    std::memcpy(body.data() + 1, name.data(), name.size());
    Send(0, 0, {0, 0, appVersion, secondVersion, protocol}, body);
    return WaitFor(15, reply, ms);
}

} // namespace qxtest
