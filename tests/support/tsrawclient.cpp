// The raw TCP VI Server test client (see tsrawclient.h).
#include "tests/support/tsrawclient.h"

#include <unistd.h>

#include "tests/support/tcpstream.h"

namespace qxtest::ts {

void PutLong(Bytes* b, int32_t v) {
    uint8_t w[4];
    tcp::PutBE(w, uint32_t(v));
    b->insert(b->end(), w, w + 4);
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
    mFd = -1;
}

bool RawClient::Connect(uint16_t port, uint32_t fromAddr, int ms) {
    Close();
    mFd = tcp::Connect(0x7F000001, port, ms, fromAddr);
    return mFd >= 0;
}

bool RawClient::Send(const Bytes& bytes, int ms) {
    return mFd >= 0 && tcp::SendAll(mFd, bytes.data(), bytes.size(), ms);
}

bool RawClient::Read(Reply* out, int ms) {
    *out = Reply{};
    uint8_t h[16];
    if (mFd < 0 || !tcp::ReadExact(mFd, h, 16, ms)) return false;
    out->error = GetLong(h);
    out->code = GetLong(h + 4);
    out->uniqueID = GetLong(h + 8);
    const int32_t n = GetLong(h + 12);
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
    return Send(Message(0, 0, 6, {}), ms) && Read(&r, ms) && r.code == 10 && r.error == 0 && r.uniqueID == 6;
}

} // namespace qxtest::ts
