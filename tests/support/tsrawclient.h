// A raw TCP VI Server client for tests: it builds every byte by hand (no
// engine classes) and reads whole messages back, with a deadline on every
// wait.
//
//     qxtest::ts::RawClient c;
//     ASSERT_TRUE(c.Connect(port));
//     c.Send(qxtest::ts::Message(0, 0, 6, {}));    // greeting, version 6
//     qxtest::ts::Reply r;
//     ASSERT_TRUE(c.Read(&r));                    // code 10, uniqueID 6
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace qxtest::ts {

using Bytes = std::vector<uint8_t>;

// A message: big-endian header {error, code, uniqueID, length} and payload.
Bytes Message(int32_t error, int32_t code, int32_t uniqueID, const Bytes& payload);
// A header announcing length bytes, whatever follows.
Bytes Header(int32_t error, int32_t code, int32_t uniqueID, int32_t length);
// Big-endian words appended to b.
void PutLong(Bytes* b, int32_t v);
int32_t GetLong(const uint8_t* p);

struct Reply {
    int32_t error = 0;
    int32_t code = -1;
    int32_t uniqueID = 0;
    Bytes payload;
    Bytes raw; // header and payload as received
};

class RawClient {
public:
    RawClient() = default;
    ~RawClient();
    RawClient(const RawClient&) = delete;
    RawClient& operator=(const RawClient&) = delete;

    // Connects from fromAddr (host order) to 127.0.0.1:port.
    bool Connect(uint16_t port, uint32_t fromAddr = 0x7F000001, int ms = 20000);
    bool Send(const Bytes& bytes, int ms = 20000);
    // One whole message (a payload of at most 16 MB); false on close,
    // error or deadline.
    bool Read(Reply* out, int ms = 20000);
    // True when the server closes within ms; bytes arriving meanwhile are
    // dropped and counted in *extra.
    bool WaitClosed(int ms = 20000, size_t* extra = nullptr);
    // Greets with version 6 and reads the answer: true when it is code 10.
    bool Greet(int ms = 20000);
    void Close();
    int fd() const { return mFd; }

private:
    int mFd = -1;
};

} // namespace qxtest::ts
