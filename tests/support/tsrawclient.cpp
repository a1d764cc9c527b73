// The raw TCP VI Server test client (see tsrawclient.h).
#include "tests/support/tsrawclient.h"

#include <unistd.h>

#include <cstddef>

#include "tests/support/tcpstream.h"

namespace qxtest::ts {

// Builds request bytes for a TCP server by appending big-endian words to a byte vector, and
// exchanges them over one socket. The Put functions append to the vector's end, the payload
// builders chain them, and Message puts a 16-byte header with the payload's size in front. Padding
// is reckoned from the vector's size, so a payload must be built in a vector that starts at its
// first byte. RawClient owns the descriptor: connect first, then send messages and read replies,
// which Read splits back into header fields and payload.
void PutLong(Bytes* b, int32_t v) {
    const size_t at = b->size();
    b->resize(at + 4);
    tcp::PutBE(b->data() + at, uint32_t(v));
}

void PutWord(Bytes* b, int16_t v) {
    // Going through uint16_t makes the shift work on the bit pattern, so -2 gives FF FE.
    b->push_back(uint8_t(uint16_t(v) >> 8));
    b->push_back(uint8_t(v));
}

void PutPStr(Bytes* b, const std::string& s) {
    // The length has one byte, so a longer string is cut to its first 255 bytes.
    const size_t n = s.size() > 255 ? 255 : s.size();
    b->push_back(uint8_t(n));
    b->insert(b->end(), s.begin(), s.begin() + std::ptrdiff_t(n));
}

void PutCountedString(Bytes* b, const std::string& s) {
    PutLong(b, int32_t(s.size()));
    b->insert(b->end(), s.begin(), s.end());
}

void Pad(Bytes* b) {
    if (b->size() % 2) b->push_back(0);
}

Bytes FlatAbsolutePath(const std::vector<std::string>& components) {
    Bytes data;
    PutWord(&data, 0); // absolute
    PutWord(&data, int16_t(components.size()));
    for (const std::string& c : components)
        PutPStr(&data, c);
    Bytes b = {'P', 'T', 'H', '0'};
    // The size covers the two words and the strings but not the tag or itself: {"a"} gives 2 + 2 +
    // 2 = 6, in 14 bytes overall.
    PutLong(&b, int32_t(data.size()));
    b.insert(b.end(), data.begin(), data.end());
    return b;
}

Bytes OpenVIPayload(int32_t options, const Bytes& flatPath, const std::string& name, const Bytes& td,
                    const std::string& password) {
    Bytes b;
    PutLong(&b, options);
    // A length of 0 here tells that a name follows in place of a path.
    PutLong(&b, int32_t(flatPath.size()));
    if (flatPath.empty())
        PutPStr(&b, name);
    else
        b.insert(b.end(), flatPath.begin(), flatPath.end());
    // Evens out the offset before the descriptor: options 4, length 4 and the name "ab" 3 make 11,
    // so one zero byte follows.
    Pad(&b);
    if (td.empty())
        PutWord(&b, 0);
    else
        b.insert(b.end(), td.begin(), td.end());
    PutCountedString(&b, password);
    return b;
}

Bytes CallPayload(int32_t viRef, const std::vector<CallTerminal>& terminals) {
    Bytes b;
    PutLong(&b, viRef);
    for (const CallTerminal& t : terminals) {
        switch (t.kind) {
        case CallTerminal::kWantedOutput:
            // The words 1 and 0 stand alone as markers; no bytes follow them.
            PutLong(&b, 1);
            break;
        case CallTerminal::kLeftOut:
            PutLong(&b, 0);
            break;
        case CallTerminal::kInput: {
            // The size counts the descriptor, the value and the pad.
            Bytes entry = t.td;
            entry.insert(entry.end(), t.value.begin(), t.value.end());
            // Counts from the start of the payload, with the 4-byte size word still to come. After
            // the reference alone, a 5-byte entry ends at 4 + 4 + 5 = 13, so it is padded and its
            // size becomes 6.
            const bool odd = (b.size() + 4 + entry.size()) % 2 != 0;
            if (odd) entry.push_back(0);
            PutLong(&b, int32_t(entry.size()));
            b.insert(b.end(), entry.begin(), entry.end());
            break;
        }
        }
    }
    return b;
}

namespace {

void PutPropertyVector(Bytes* b, const std::vector<PropertyEntry>& entries) {
    PutLong(b, int32_t(entries.size()));
    for (const PropertyEntry& e : entries) {
        PutLong(b, e.get ? 1 : 0);
        PutLong(b, e.id);
        Bytes entry = e.td;
        if (!e.get) entry.insert(entry.end(), e.value.begin(), e.value.end());
        // A property without type or value keeps size 0 and gets no pad. Otherwise the pad is
        // counted in the size, as in a call's input.
        if (!entry.empty() && (b->size() + 4 + entry.size()) % 2 != 0) entry.push_back(0);
        PutLong(b, int32_t(entry.size()));
        b->insert(b->end(), entry.begin(), entry.end());
    }
}

} // namespace

Bytes VIPropertyPayload(int32_t viRef, const std::vector<PropertyEntry>& entries, int32_t flags) {
    Bytes b;
    PutLong(&b, viRef);
    PutPropertyVector(&b, entries);
    PutLong(&b, flags);
    return b;
}

Bytes AppPropertyPayload(const std::vector<PropertyEntry>& entries, int32_t flags) {
    Bytes b;
    PutPropertyVector(&b, entries);
    PutLong(&b, flags);
    return b;
}

int32_t GetLong(const uint8_t* p) {
    return int32_t(tcp::GetBE(p));
}

Bytes Header(int32_t error, int32_t code, int32_t uniqueID, int32_t length) {
    Bytes b;
    PutLong(&b, error);
    PutLong(&b, code);
    PutLong(&b, uniqueID);
    PutLong(&b, length);
    return b;
}

Bytes Message(int32_t error, int32_t code, int32_t uniqueID, const Bytes& payload) {
    Bytes b = Header(error, code, uniqueID, int32_t(payload.size()));
    b.insert(b.end(), payload.begin(), payload.end());
    return b;
}

RawClient::~RawClient() {
    Close();
}

void RawClient::Close() {
    if (mFd >= 0) close(mFd);
    // Resetting to -1 lets Close run again, from Connect or the destructor, without closing a
    // descriptor number that may since have been reused.
    mFd = -1;
}

bool RawClient::Connect(uint16_t port, uint32_t fromAddr, int ms) {
    Close();
    mFd = tcp::Connect(0x7F000001, port, ms, fromAddr);
    return mFd >= 0;
}

bool RawClient::ConnectTo(uint32_t addr, uint16_t port, int ms, uint32_t fromAddr) {
    Close();
    mFd = tcp::Connect(addr, port, ms, fromAddr);
    return mFd >= 0;
}

bool RawClient::Send(const Bytes& bytes, int ms) {
    return mFd >= 0 && tcp::SendAll(mFd, bytes.data(), bytes.size(), ms);
}

// The header and the payload are read in two waits, and ms applies to each.
bool RawClient::Read(Reply* out, int ms) {
    *out = Reply{};
    uint8_t h[16];
    if (mFd < 0 || !tcp::ReadExact(mFd, h, 16, ms)) return false;
    out->error = GetLong(h);
    out->code = GetLong(h + 4);
    out->uniqueID = GetLong(h + 8);
    const int32_t n = GetLong(h + 12);
    // Checked before the resize, so a wrong length cannot cause a huge allocation. On this failure
    // the header fields are already set, but raw stays empty.
    if (n < 0 || n > (16 << 20)) return false;
    out->payload.resize(size_t(n));
    if (n && !tcp::ReadExact(mFd, out->payload.data(), size_t(n), ms)) return false;
    out->raw.assign(h, h + 16);
    out->raw.insert(out->raw.end(), out->payload.begin(), out->payload.end());
    return true;
}

bool RawClient::WaitClosed(int ms, size_t* extra) {
    return mFd >= 0 && tcp::WaitClosed(mFd, ms, extra);
}

bool RawClient::Greet(int ms) {
    Reply r;
    // The version travels in uniqueID. The chain stops at the first failure, and the answer must
    // also carry error 0 and the same 6.
    return Send(Message(0, 0, 6, {}), ms) && Read(&r, ms) && r.code == 10 && r.error == 0 && r.uniqueID == 6;
}

} // namespace qxtest::ts
