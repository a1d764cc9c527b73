// Plain Linux TCP helpers shared by the protocol test clients: a
// non-blocking connection with deadlines on every wait, and big-endian words.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>

namespace qxtest::tcp {

inline void PutBE(uint8_t* p, uint32_t v) {
    p[0] = uint8_t(v >> 24);
    p[1] = uint8_t(v >> 16);
    p[2] = uint8_t(v >> 8);
    p[3] = uint8_t(v);
}

inline uint32_t GetBE(const uint8_t* p) {
    return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3];
}

// Milliseconds left until deadline (0 when past).
inline int RemainingMs(std::chrono::steady_clock::time_point deadline) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
    return left < 0 ? 0 : int(left);
}

// A non-blocking connection to addr:port (host order) with TCP_NODELAY,
// optionally from a local address; -1 when it does not connect within ms.
int Connect(uint32_t addr, uint16_t port, int ms, uint32_t fromAddr);
// Sends all n bytes, waiting at most ms for room.
bool SendAll(int fd, const void* bytes, size_t n, int ms);
// Reads exactly n bytes; false on end of stream, error or deadline.
bool ReadExact(int fd, void* out, size_t n, int ms);
// True when the peer closes (end of stream or reset) within ms; bytes
// arriving meanwhile are discarded and counted into *extra when given.
bool WaitClosed(int fd, int ms, size_t* extra = nullptr);

} // namespace qxtest::tcp
