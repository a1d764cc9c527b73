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
#include <string>
#include <vector>

namespace qxtest::ts {

using Bytes = std::vector<uint8_t>;

// Message codes: the requests and their replies.
namespace codes {
constexpr int32_t kPropertyApp = 1, kPropertyVI = 2, kOpenVI = 3, kCall = 4, kAppMethod = 5, kVIMethod = 6,
                  kReleaseRef = 7, kClientBye = 8, kObjRef = 20, kObjProperty = 22, kPing = 32;
constexpr int32_t kPropertyAppReply = 11, kPropertyVIReply = 12, kOpenVIReply = 13, kCallReply = 14, kPingReply = 33;
} // namespace codes

// A message: big-endian header {error, code, uniqueID, length} and payload.
Bytes Message(int32_t error, int32_t code, int32_t uniqueID, const Bytes& payload);
// A header announcing length bytes, whatever follows.
Bytes Header(int32_t error, int32_t code, int32_t uniqueID, int32_t length);
// Big-endian words appended to b.
void PutLong(Bytes* b, int32_t v);
void PutWord(Bytes* b, int16_t v);
int32_t GetLong(const uint8_t* p);
// Payload elements: a short string (length byte and bytes), a counted string
// (int32 length and bytes), the pad byte when the payload's length is odd.
void PutPStr(Bytes* b, const std::string& s);
void PutCountedString(Bytes* b, const std::string& s);
void Pad(Bytes* b);
// The flattened form of an absolute path: "PTH0", its data size, type 0, the
// component count and the components as short strings.
Bytes FlatAbsolutePath(const std::vector<std::string>& components);

// Request payloads. An open-VI request (code 3) by path (the flattened path,
// its length before it) or, with an empty path, by name; td is the expected
// connector-pane type descriptor in standard form (empty: the int16 0).
Bytes OpenVIPayload(int32_t options, const Bytes& flatPath, const std::string& name, const Bytes& td,
                    const std::string& password = "");
// One terminal of a call request (code 4): an input's type descriptor and
// flattened value, an output the caller wants, or a terminal left out.
struct CallTerminal {
    enum Kind { kInput, kWantedOutput, kLeftOut } kind = kLeftOut;
    Bytes td;
    Bytes value;
};
Bytes CallPayload(int32_t viRef, const std::vector<CallTerminal>& terminals);
// One entry of a property vector (plain form): get or set, the property id,
// and (set) the type descriptor and flattened value, or no type at all.
struct PropertyEntry {
    bool get = true;
    int32_t id = 0;
    Bytes td;
    Bytes value;
};
// The VI property request (code 2) payload: the VI reference, the vector,
// the trailing flags.
Bytes VIPropertyPayload(int32_t viRef, const std::vector<PropertyEntry>& entries, int32_t flags = 0);
// The application property request (code 1) payload: the vector, the flags.
Bytes AppPropertyPayload(const std::vector<PropertyEntry>& entries, int32_t flags = 0);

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
    // Connects from fromAddr (127.0.0.1 unless given) to addr:port (host order).
    bool ConnectTo(uint32_t addr, uint16_t port, int ms = 20000, uint32_t fromAddr = 0x7F000001);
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
