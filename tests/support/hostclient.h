// A host of the host-target protocol for tests: a plain Linux TCP client that
// speaks the target's protocol as the host environment would, written from
// the protocol's description alone (its own codec, no engine headers), so
// that it and the engine check each other.
//
//     qxtest::HostClient h;
//     ASSERT_TRUE(h.Connect(0x7F000005, 3079));
//     qxtest::TargetRecord r;
//     ASSERT_TRUE(h.Login("", &r));                  // 76-byte records both ways
//     qxtest::HostPacket ack;
//     ASSERT_TRUE(h.Call(2 /*ping*/, 1103, &ack));   // waits for the ack of this sequence
//
// Packets the target sends on its own (kOpPingFromEQX 1200, kOpRequestErrorList
// 1213, ...) while a call waits go to the inbox. Every read has a deadline;
// nothing blocks without end.
#pragma once

#include <cstdint>
#include <deque>
#include <string>
#include <vector>

namespace qxtest {

// Wire sizes.
constexpr int kHostRecordSize = 76;
constexpr int kHostHeaderSize = 92;

// The default deadline of one read (generous: emulated runs are slow).
constexpr int kHostWaitMs = 60000; // a bound, reached only when the engine fails to answer

// The 76-byte connect record as numbers.
struct TargetRecord {
    std::string magic;    // 4 characters
    uint32_t version = 0; // offset 4
    uint32_t engineVersion = 0;
    std::string processor; // 4 characters
    uint32_t viCount = 0;  // offset 16
    std::string password;  // PStr at 20 (the host's record)
    uint32_t status = 0;   // offset 52
    uint32_t flags = 0;    // offset 56
    uint32_t tailWords[4] = {};
};

// The host's record with each field settable, for fault tables.
struct HostRecordSpec {
    std::string magic = "QFPP";
    uint32_t version = 1;
    uint32_t engineVersion = 0x01008000;
    std::string processor = "i386";
    std::string password;
    int passwordLength = -1; // -1: the password's own length; else this length byte
};
std::vector<uint8_t> EncodeHostRecord(const HostRecordSpec& hostRec);
// Decodes 76 wire bytes (numbers big-endian).
TargetRecord DecodeRecord(const uint8_t* bytes);

// The download record (body of kOpDownLoad) as a host writes it, in the
// target's byte order: the fixed 336 bytes, then six length-prefixed blocks
// (block 1 the VI's resource-file image).
struct DownloadRecord {
    std::string name;
    uint32_t flags = 0;
    uint32_t idA = 0x11111111, idB = 0x22222222;
    uint32_t loadAnyway = 0;
    uint8_t hostUpdate = 1;
    uint32_t panelTarget = 1;
    std::vector<std::vector<uint8_t>> blocks = std::vector<std::vector<uint8_t>>(6);
};
std::vector<uint8_t> EncodeDownloadRecord(const DownloadRecord& r);

// One packet: 23 header words in host order and the body.
struct HostPacket {
    uint32_t w[23] = {};
    std::vector<uint8_t> body;
    int32_t Op() const { return int32_t(w[1]); }
    int32_t Word(int i) const { return int32_t(w[i]); }
};

// The header as the target reads it (its own little-endian order).
std::vector<uint8_t> EncodeHeader(const uint32_t w[23]);
// Header words from wire bytes: swapped (big-endian words) for a host whose
// processor tag is not one of the little-endian ones.
void DecodeHeader(const uint8_t* bytes, bool bigEndian, uint32_t w[23]);
// True for processor tags whose packets arrive unconverted.
bool TagIsLittleEndian(const std::string& tag);

class HostClient {
public:
    HostClient() = default;
    ~HostClient();
    HostClient(const HostClient&) = delete;
    HostClient& operator=(const HostClient&) = delete;

    // Connects to addr:port (host byte order), optionally from a given local
    // address; false when it cannot within ms.
    bool Connect(uint32_t addr, uint16_t port, int ms = kHostWaitMs, uint32_t fromAddr = 0);
    void Close();
    int Fd() const { return mFd; }

    bool SendBytes(const void* bytes, size_t n);
    // Reads exactly n bytes; false on end of stream, error or deadline.
    bool ReadBytes(void* out, size_t n, int ms = kHostWaitMs);
    // True when the target closes the stream (end of stream or reset) within
    // ms; bytes arriving meanwhile are discarded.
    bool WaitClosed(int ms = kHostWaitMs);

    // Sends the host's record, reads the target's.
    bool Login(const HostRecordSpec& hostRec, TargetRecord* reply, int ms = kHostWaitMs);
    bool Login(const std::string& password, TargetRecord* reply, int ms = kHostWaitMs);

    // Sends a packet; the sequence number is the client's next one (returned).
    // words7: header words 7..21 (15), may be empty.
    uint32_t Send(int32_t opcode, int32_t hostChannel = 0, uint32_t channelId = 0,
                  const std::vector<uint32_t>& words7 = {}, const std::vector<uint8_t>& body = {});
    // Sends a packet with every header word given (w[22] replaced by the
    // body's size unless keepTail).
    bool SendRaw(const uint32_t w[23], const std::vector<uint8_t>& body, bool keepTail = false);
    // Reads one packet (no inbox): false on close, error or deadline.
    bool ReadPacket(HostPacket* p, int ms = kHostWaitMs);
    // Reads packets until one with opcode ackOp acknowledging sequence seq
    // (w4) arrives; the others go to the inbox.
    bool WaitAck(int32_t ackOp, uint32_t seq, HostPacket* ack, int ms = kHostWaitMs);
    // Reads until a packet of this opcode, from the inbox first.
    bool WaitFor(int32_t opcode, HostPacket* p, int ms = kHostWaitMs);
    // Sends an acknowledgement the target waits for: opcode, the acknowledged
    // sequence (w4), error (w5) and extra word (w6).
    uint32_t SendAck(int32_t opcode, uint32_t ackedSeq, int32_t error, int32_t extra);
    // Send, then WaitAck.
    bool Call(int32_t opcode, int32_t ackOp, HostPacket* ack, int32_t hostChannel = 0, uint32_t channelId = 0,
              const std::vector<uint32_t>& words7 = {}, const std::vector<uint8_t>& body = {}, int ms = kHostWaitMs);

    // Helpers of later host operations.
    bool Ping(HostPacket* ack = nullptr, int ms = kHostWaitMs);
    // kOpDownLoad with a VI image record as body: the ack (1112).
    bool Download(int32_t hostChannel, const std::vector<uint8_t>& record, HostPacket* ack, int ms = kHostWaitMs);
    // kOpDoRunCommand for a VI by name (body: the name as a PStr): the ack (1105).
    bool Run(int32_t hostChannel, uint32_t channelId, const std::string& viName, HostPacket* ack, int ms = kHostWaitMs);
    // The DCO index and body of a kOpScheduleUpdateDCODisplay packet.
    static bool DCOUpdate(const HostPacket& p, int32_t* dcoIndex, std::vector<uint8_t>* data);

    std::deque<HostPacket>& Inbox() { return mInbox; }
    // The processor tag the client logged in with decides the packets' order.
    bool BigEndian() const { return mBigEndian; }
    uint32_t NextSequence() const { return mSeq; }
    // Takes the next sequence number for a packet the test hands the target
    // another way; the client's later packets follow it.
    uint32_t TakeSequence() { return mSeq++; }

private:
    int mFd = -1;
    uint32_t mSeq = 1;
    bool mBigEndian = false;
    std::deque<HostPacket> mInbox;
};

} // namespace qxtest
