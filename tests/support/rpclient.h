// A remote-panel client for tests: a plain Linux TCP client that asks the
// HTTP server for the remote-panel protocol ("FPP"), then speaks 52-byte
// big-endian headers and bodies as a browser plug-in would, written from the
// protocol's description alone (its own codec and conversion table, no
// engine headers), so that it and the engine check each other.
//
//     qxtest::RPClient c;
//     ASSERT_TRUE(c.Connect(0x7F000001, port));
//     ASSERT_TRUE(c.RequestFPP());                      // exactly "HTTP/1.0 200 FPP_OK\r\n\r\n"
//     qxtest::RPPacket reply;
//     ASSERT_TRUE(c.Handshake(0x07006061, 0x07006061, 9, "client", &reply));
//
// The client acknowledges every fifth packet it reads (opcode 31), unless
// switched off. Every read has a deadline; nothing blocks without end.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace qxtest {

constexpr int kRPHeaderSize = 52;
constexpr int kRPWaitMs = 20000;

struct RPPacket {
    uint32_t w[13] = {};
    std::vector<uint8_t> body;
    int32_t Op() const { return int32_t(w[2]); }
    uint32_t Seq() const { return w[1]; }
    int32_t Word(int i) const { return int32_t(w[i]); }
};

// Which header words of an opcode are 32-bit numbers (bit i: word i) and
// which hold a 16-bit number in their first two bytes (second mask).
void RPNumberWords(int32_t opcode, uint32_t* words32, uint32_t* words16);
// Header and body to wire bytes (tail size word set from the body unless
// keepTail), and the header back from wire bytes.
std::vector<uint8_t> RPEncode(const RPPacket& p, bool keepTail = false);
void RPDecodeHeader(const uint8_t* bytes, RPPacket* p);

// Opcode 20 (the server's value of one front-panel object) as the client
// reads it: word 5 the object's index, word 6 the value's flattened size,
// word 7 the chart count n; body: n chart entries of 12 bytes {history
// bytes, points, plots} (big-endian), the value in flattened standard form
// (big-endian), the histories.
struct RPDCOData {
    int32_t index = 0;
    int32_t flatSize = 0;
    int32_t charts = 0;
    std::vector<uint8_t> chartInfo;
    std::vector<uint8_t> value;
    std::vector<uint8_t> histories;
};
bool RPDecodeDCOData(const RPPacket& p, RPDCOData* out);

// The panel description of opcodes 17, 42, 59 and 63: the 308-byte fixed
// area (numbers big-endian, except the VI reference at 284, which comes in
// the server's memory order), then length-prefixed blobs (big-endian
// lengths) to the end of the body.
struct RPPanelDescription {
    uint32_t flagsA = 0, flagsB = 0, execFlags = 0, execState = 0;
    std::string name;
    uint32_t word272 = 0, word276 = 0, viType = 0;
    uint8_t viRefBytes[4] = {};
    uint32_t word288 = 0, word292 = 0, word296 = 0, word300 = 0, blobBytes = 0;
    std::vector<std::vector<uint8_t>> blobs;
};
bool RPDecodePanelDescription(const RPPacket& p, RPPanelDescription* out);

class RPClient {
public:
    RPClient() = default;
    ~RPClient();
    RPClient(const RPClient&) = delete;
    RPClient& operator=(const RPClient&) = delete;

    // Connects to addr:port (host order), optionally from a local address.
    bool Connect(uint32_t addr, uint16_t port, uint32_t fromAddr = 0, int ms = kRPWaitMs);
    void Close();
    int Fd() const { return mFd; }

    // Sends the "FPP" request and reads the server's answer; true when it is
    // exactly "HTTP/1.0 200 FPP_OK\r\n\r\n" (*answer gets what came).
    bool RequestFPP(std::string* answer = nullptr, int ms = kRPWaitMs);

    bool SendBytes(const void* bytes, size_t n);
    bool ReadBytes(void* out, size_t n, int ms = kRPWaitMs);
    // True when the server closes within ms; bytes arriving meanwhile are
    // counted into *extra when given.
    bool WaitClosed(int ms = kRPWaitMs, size_t* extra = nullptr);

    // Sends a packet with the client's next sequence number (returned).
    uint32_t Send(int32_t opcode, int32_t viRef = 0, const std::vector<uint32_t>& words3 = {},
                  const std::vector<uint8_t>& body = {});
    // Reads one packet and acknowledges when due; false on close or deadline.
    bool Read(RPPacket* p, int ms = kRPWaitMs);
    // Reads until a packet of the opcode; the others are dropped.
    bool WaitFor(int32_t opcode, RPPacket* p, int ms = kRPWaitMs);

    // Opcode 7: a control value, word 5 the object's index, word 6 the
    // flattened value's size, word 7 the number of 12-byte chart entries
    // that precede the value in the body.
    uint32_t SendValue(int32_t viRef, int32_t index, const std::vector<uint8_t>& flatValue,
                       const std::vector<uint8_t>& chartEntries = {});

    // Opcode 0 (words 5-7, the name as a PStr), then the reply 15.
    bool Handshake(uint32_t appVersion, uint32_t secondVersion, uint32_t protocol, const std::string& name,
                   RPPacket* reply, int ms = kRPWaitMs);

    void SetAutoAck(bool on) { mAutoAck = on; }
    // Sends opcode 31 for sequence seq.
    void Ack(uint32_t seq);
    uint32_t LastAcked() const { return mLastAcked; }
    uint32_t NextSequence() const { return mSeq; }

private:
    int mFd = -1;
    uint32_t mSeq = 0;
    bool mAutoAck = true;
    uint32_t mLastAcked = 0;
};

} // namespace qxtest
