// CRC-32 of the RT proxy's framed pieces, shared by the engine's channel
// (rtproxy/) and the host side (hostproxy/), which sees only include/.
//
// Polynomial 0x51585254, most significant bit first, initial value all ones;
// the caller complements the final value. CRC("abc") is 0x1A22DCBB.
//
// Eight bytes are folded per step with eight tables (each table the previous
// one advanced by one zero byte), so a long piece costs a fraction of the
// byte-at-a-time loop; the values are those of the byte loop, which the tail
// and short pieces still use. The tables are constexpr: no start-up work.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

namespace qxcrc {

constexpr uint32_t kPolynomial = 0x51585254u;

struct Tables {
    uint32_t t[8][256];
};

constexpr Tables MakeTables() {
    Tables s{};
    for (uint32_t i = 0; i < 256; ++i) {
        uint32_t v = i << 24;
        for (int bit = 0; bit < 8; ++bit)
            v = (v & 0x80000000u) ? (v << 1) ^ kPolynomial : v << 1;
        s.t[0][i] = v;
    }
    for (int k = 1; k < 8; ++k)
        for (uint32_t i = 0; i < 256; ++i) {
            uint32_t prev = s.t[k - 1][i];
            s.t[k][i] = (prev << 8) ^ s.t[0][prev >> 24];
        }
    return s;
}

inline constexpr Tables kTables = MakeTables();

inline uint32_t LoadBE32(const uint8_t* p) {
    return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | uint32_t(p[3]);
}

// Continues the running value c over n bytes (not complemented).
inline uint32_t Update(uint32_t c, const void* data, size_t n) {
    const uint8_t* p = static_cast<const uint8_t*>(data);
    const auto& t = kTables.t;
    while (n >= 8) {
        uint32_t a = c ^ LoadBE32(p);
        uint32_t b = LoadBE32(p + 4);
        c = t[7][a >> 24] ^ t[6][(a >> 16) & 0xFF] ^ t[5][(a >> 8) & 0xFF] ^ t[4][a & 0xFF] ^ t[3][b >> 24] ^
            t[2][(b >> 16) & 0xFF] ^ t[1][(b >> 8) & 0xFF] ^ t[0][b & 0xFF];
        p += 8;
        n -= 8;
    }
    while (n-- > 0)
        c = (c << 8) ^ t[0][(c >> 24) ^ *p++];
    return c;
}

// Continues the running value c over n zero bytes.
inline uint32_t UpdateZeros(uint32_t c, size_t n) {
    static constexpr uint8_t kZeros[512] = {};
    while (n > 0) {
        size_t piece = n < sizeof(kZeros) ? n : sizeof(kZeros);
        c = Update(c, kZeros, piece);
        n -= piece;
    }
    return c;
}

} // namespace qxcrc
