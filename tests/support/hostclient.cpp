// The test host of the host-target protocol (see hostclient.h).
#include "tests/support/hostclient.h"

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

// Plays the host's side of a connection: it encodes the login and download records, frames packets
// as a header of 23 words plus a body, and matches acks to requests by sequence number. Login
// comes first after Connect, since it settles the byte order in which later packet headers are
// read; headers sent are little-endian regardless. Packets that arrive while another is awaited
// are parked in mInbox, where WaitFor finds them later. Send and SendAck draw their numbers from
// the one counter mSeq.
uint32_t GetLE(const uint8_t* p) {
    return uint32_t(p[3]) << 24 | uint32_t(p[2]) << 16 | uint32_t(p[1]) << 8 | p[0];
}

void PutLE(uint8_t* p, uint32_t v) {
    p[0] = uint8_t(v);
    p[1] = uint8_t(v >> 8);
    p[2] = uint8_t(v >> 16);
    p[3] = uint8_t(v >> 24);
}

} // namespace

std::vector<uint8_t> EncodeHostRecord(const HostRecordSpec& hostRec) {
    // The zero fill doubles as padding, so a magic, processor or password shorter than its field
    // needs no further care.
    std::vector<uint8_t> r(kHostRecordSize, 0);
    std::memcpy(r.data(), hostRec.magic.data(), hostRec.magic.size() < 4 ? hostRec.magic.size() : 4);
    PutBE(&r[4], hostRec.version);
    PutBE(&r[8], hostRec.engineVersion);
    std::memcpy(&r[12], hostRec.processor.data(), hostRec.processor.size() < 4 ? hostRec.processor.size() : 4);
    const size_t n = hostRec.password.size() < 31 ? hostRec.password.size() : 31;
    // A passwordLength of zero or more replaces the real length, which lets a test send a length
    // byte that disagrees with the text. A negative one means the true, capped length.
    r[20] = uint8_t(hostRec.passwordLength >= 0 ? hostRec.passwordLength : int(n));
    std::memcpy(&r[21], hostRec.password.data(), n);
    return r;
}

TargetRecord DecodeRecord(const uint8_t* b) {
    TargetRecord t;
    t.magic.assign(reinterpret_cast<const char*>(b), 4);
    t.version = GetBE(b + 4);
    t.engineVersion = GetBE(b + 8);
    t.processor.assign(reinterpret_cast<const char*>(b + 12), 4);
    t.viCount = GetBE(b + 16);
    // The length byte comes from the peer, so it is capped at 31; bytes 21 to 51 hold the text and
    // the status word starts at 52.
    t.password.assign(reinterpret_cast<const char*>(b + 21), b[20] < 31 ? b[20] : 31);
    t.status = GetBE(b + 52);
    t.flags = GetBE(b + 56);
    for (int i = 0; i < 4; ++i)
        t.tailWords[i] = GetBE(b + 60 + 4 * i);
    return t;
}

// Writes a fixed part of 336 bytes, then exactly six blocks, each behind its own 32-bit length.
// Absent blocks become a zero length and blocks past the sixth are dropped, so a record without
// blocks takes 336 + 24 = 360 bytes.
std::vector<uint8_t> EncodeDownloadRecord(const DownloadRecord& d) {
    std::vector<uint8_t> b(336, 0);
    PutLE(&b[8], d.flags);
    // 255 is both the most a length byte can hold and the room there is: 17 + 255 = 272, where idA
    // begins.
    const size_t n = d.name.size() < 255 ? d.name.size() : 255;
    b[16] = uint8_t(n);
    std::memcpy(&b[17], d.name.data(), n);
    PutLE(&b[272], d.idA);
    PutLE(&b[276], d.idB);
    PutLE(&b[280], d.loadAnyway);
    b[292] = d.hostUpdate;
    PutLE(&b[296], d.panelTarget);
    for (size_t i = 0; i < 6; ++i) {
        const std::vector<uint8_t> none;
        const std::vector<uint8_t>& blk = i < d.blocks.size() ? d.blocks[i] : none;
        // The offset is kept as an index because resize may move the buffer. Blocks follow each
        // other unpadded: with 3 bytes in the first, its length sits at 336, its data at 340 and
        // the next length at 343.
        const size_t at = b.size();
        b.resize(at + 4);
        PutLE(&b[at], uint32_t(blk.size()));
        b.insert(b.end(), blk.begin(), blk.end());
    }
    return b;
}

std::vector<uint8_t> EncodeHeader(const uint32_t w[23]) {
    std::vector<uint8_t> h(kHostHeaderSize);
    for (int i = 0; i < 23; ++i)
        PutLE(&h[4 * i], w[i]);
    return h;
}

void DecodeHeader(const uint8_t* b, bool bigEndian, uint32_t w[23]) {
    for (int i = 0; i < 23; ++i)
        w[i] = bigEndian ? GetBE(b + 4 * i) : GetLE(b + 4 * i);
}

// Tags match exactly, including the trailing space of "ARM "; a tag not in the list counts as
// big-endian.
bool TagIsLittleEndian(const std::string& tag) {
    for (const char* t : {"i386", "ux86", "PWNT", "axwn", "axlx", "axdu", "ARM "})
        if (tag == t) return true;
    return false;
}

HostClient::~HostClient() {
    Close();
}

bool HostClient::Connect(uint32_t addr, uint16_t port, int ms, uint32_t fromAddr) {
    Close();
    mFd = tcp::Connect(addr, port, ms, fromAddr);
    return mFd >= 0;
}

void HostClient::Close() {
    if (mFd >= 0) close(mFd);
    mFd = -1;
    // Parked packets belong to the old connection and must not answer a wait on the next one. mSeq
    // is left alone, so numbering runs on across connections.
    mInbox.clear();
}

bool HostClient::SendBytes(const void* bytes, size_t n) {
    return tcp::SendAll(mFd, bytes, n, kHostWaitMs);
}

bool HostClient::ReadBytes(void* out, size_t n, int ms) {
    return tcp::ReadExact(mFd, out, n, ms);
}

bool HostClient::WaitClosed(int ms) {
    return tcp::WaitClosed(mFd, ms);
}

bool HostClient::Login(const HostRecordSpec& hostRec, TargetRecord* reply, int ms) {
    const std::vector<uint8_t> rec = EncodeHostRecord(hostRec);
    if (!SendBytes(rec.data(), rec.size())) return false;
    uint8_t got[kHostRecordSize];
    if (!ReadBytes(got, sizeof got, ms)) return false;
    if (reply) *reply = DecodeRecord(got);
    // The order follows the processor tag this client sent, not the one in the reply. True means
    // only that a reply arrived; the caller has to look at its status.
    mBigEndian = !TagIsLittleEndian(hostRec.processor);
    return true;
}

bool HostClient::Login(const std::string& password, TargetRecord* reply, int ms) {
    HostRecordSpec hostRec;
    hostRec.password = password;
    return Login(hostRec, reply, ms);
}

uint32_t HostClient::Send(int32_t opcode, int32_t hostChannel, uint32_t channelId, const std::vector<uint32_t>& words7,
                          const std::vector<uint8_t>& body) {
    uint32_t w[23] = {};
    const uint32_t seq = mSeq++;
    w[0] = seq;
    w[1] = uint32_t(opcode);
    w[2] = uint32_t(hostChannel);
    w[3] = channelId;
    // Caller words fill 7 to 21 at most, which keeps word 22 free for the body length.
    for (size_t i = 0; i < words7.size() && i < 15; ++i)
        w[7 + i] = words7[i];
    SendRaw(w, body);
    return seq;
}

uint32_t HostClient::SendAck(int32_t opcode, uint32_t ackedSeq, int32_t error, int32_t extra) {
    uint32_t w[23] = {};
    const uint32_t seq = mSeq++;
    w[0] = seq;
    w[1] = uint32_t(opcode);
    w[4] = ackedSeq;
    w[5] = uint32_t(error);
    w[6] = uint32_t(extra);
    SendRaw(w, {});
    return seq;
}

bool HostClient::SendRaw(const uint32_t w[23], const std::vector<uint8_t>& body, bool keepTail) {
    uint32_t h[23];
    std::memcpy(h, w, sizeof h);
    // With keepTail the caller's word 22 goes out as given, even where it differs from the size of
    // the body.
    if (!keepTail) h[22] = uint32_t(body.size());
    std::vector<uint8_t> bytes = EncodeHeader(h);
    bytes.insert(bytes.end(), body.begin(), body.end());
    return SendBytes(bytes.data(), bytes.size());
}

bool HostClient::ReadPacket(HostPacket* p, int ms) {
    // One deadline covers header and body, so the body gets only the time the header left over.
    const auto deadline = Clock::now() + std::chrono::milliseconds(ms);
    uint8_t hdr[kHostHeaderSize];
    if (!ReadBytes(hdr, sizeof hdr, ms)) return false;
    DecodeHeader(hdr, mBigEndian, p->w);
    const uint32_t tail = p->w[22];
    // Checked before the allocation. A length read in the wrong byte order usually ends here: 16
    // would become 0x10000000, far above 64 MiB. The body stays unread, so the stream no longer
    // stands at a packet start.
    if (tail > (64u << 20)) return false; // not a packet this client believes
    p->body.assign(tail, 0);
    return tail == 0 || ReadBytes(p->body.data(), tail, RemainingMs(deadline));
}

// Reads from the socket only and never searches mInbox, so an ack that an earlier WaitFor parked
// has to be fetched with WaitFor.
bool HostClient::WaitAck(int32_t ackOp, uint32_t seq, HostPacket* ack, int ms) {
    const auto deadline = Clock::now() + std::chrono::milliseconds(ms);
    // The guard bounds the number of packets taken, in addition to the deadline bounding the time.
    for (int guard = 0; guard < 100000; ++guard) {
        HostPacket p;
        if (!ReadPacket(&p, RemainingMs(deadline))) return false;
        if (p.Op() == ackOp && p.w[4] == seq) {
            if (ack) *ack = std::move(p);
            return true;
        }
        mInbox.push_back(std::move(p));
    }
    return false;
}

bool HostClient::WaitFor(int32_t opcode, HostPacket* out, int ms) {
    // Parked packets are searched first, oldest first, so packets of one opcode come out in order
    // of arrival. With a null out the match is still consumed.
    for (auto it = mInbox.begin(); it != mInbox.end(); ++it) {
        if (it->Op() == opcode) {
            if (out) *out = std::move(*it);
            mInbox.erase(it);
            return true;
        }
    }
    const auto deadline = Clock::now() + std::chrono::milliseconds(ms);
    for (int guard = 0; guard < 100000; ++guard) {
        HostPacket p;
        if (!ReadPacket(&p, RemainingMs(deadline))) return false;
        if (p.Op() == opcode) {
            if (out) *out = std::move(p);
            return true;
        }
        mInbox.push_back(std::move(p));
    }
    return false;
}

bool HostClient::Call(int32_t opcode, int32_t ackOp, HostPacket* ack, int32_t hostChannel, uint32_t channelId,
                      const std::vector<uint32_t>& words7, const std::vector<uint8_t>& body, int ms) {
    const uint32_t seq = Send(opcode, hostChannel, channelId, words7, body);
    return WaitAck(ackOp, seq, ack, ms);
}

bool HostClient::Ping(HostPacket* ack, int ms) {
    return Call(2, 1103, ack, 0, 0, {}, {}, ms);
}

bool HostClient::Download(int32_t hostChannel, const std::vector<uint8_t>& record, HostPacket* ack, int ms) {
    return Call(9, 1112, ack, hostChannel, 0, {}, record, ms);
}

bool HostClient::Run(int32_t hostChannel, uint32_t channelId, const std::string& viName, HostPacket* ack, int ms) {
    // The name travels behind a length byte, hence the cut at 255: "ab.vi" gives 6 bytes, the
    // first being 5.
    std::vector<uint8_t> body(1 + (viName.size() < 255 ? viName.size() : 255));
    body[0] = uint8_t(body.size() - 1);
    std::memcpy(body.data() + 1, viName.data(), body.size() - 1);
    return Call(4, 1105, ack, hostChannel, channelId, {}, body, ms);
}

// Works on a packet already received and leaves both outputs untouched when the opcode differs.
// The data is the raw body, with no byte order applied.
bool HostClient::DCOUpdate(const HostPacket& p, int32_t* dcoIndex, std::vector<uint8_t>* data) {
    if (p.Op() != 1114) return false;
    if (dcoIndex) *dcoIndex = p.Word(7);
    if (data) *data = p.body;
    return true;
}

} // namespace qxtest
