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
//
// On a processor with carry-less multiplication (PCLMULQDQ) a long piece is
// folded 64 bytes per step instead (Fold): four 128-bit remainders advanced
// by x^512 each step, folded into one at the end and finished by the tables.
// The values are the same; the tables remain for short pieces, for the tail
// and for processors without the instruction.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#if defined(__i386__) || defined(__x86_64__)
#include <immintrin.h>
#define QXCRC_FOLD 1
#endif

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

// Continues the running value c over n bytes (not complemented), with the
// tables only.
inline uint32_t UpdateTables(uint32_t c, const void* data, size_t n) {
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

// x^k mod the polynomial, bit i the coefficient of x^i.
constexpr uint64_t XPowMod(uint32_t k) {
    uint64_t r = 1;
    for (uint32_t i = 0; i < k; ++i) {
        r <<= 1;
        if (r & 0x100000000ull) r ^= 0x100000000ull | kPolynomial;
    }
    return r;
}

// Pieces shorter than this take the tables (Fold needs one 64-byte block).
constexpr size_t kFoldMin = 128;

#ifdef QXCRC_FOLD

// Whether Fold may run here.
inline bool CanFold() {
    static const bool can = __builtin_cpu_supports("pclmul") && __builtin_cpu_supports("ssse3");
    return can;
}

// Continues c over n >= 64 bytes with carry-less multiplication; CanFold
// must be true. One function without vector arguments: the rest of the
// program is built without SSE.
__attribute__((target("pclmul,ssse3"))) inline uint32_t Fold(uint32_t c, const uint8_t* p, size_t n) {
    // Bytes in message order become the high end of a register, bit i the
    // coefficient of x^i.
    const __m128i swap = _mm_set_epi8(0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15);
#define QXCRC_LOAD(at) _mm_shuffle_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(at)), swap)
    // A remainder r times x^128 (k128: x^192 and x^128 mod the polynomial)
    // or x^512 (k512), reduced to at most 95 bits.
#define QXCRC_STEP(r, k) _mm_xor_si128(_mm_clmulepi64_si128(r, k, 0x11), _mm_clmulepi64_si128(r, k, 0x00))
    const __m128i k512 = _mm_set_epi64x(int64_t(XPowMod(512 + 64)), int64_t(XPowMod(512)));
    const __m128i k128 = _mm_set_epi64x(int64_t(XPowMod(128 + 64)), int64_t(XPowMod(128)));
    // The running value goes into the first four bytes: the tables' c * x^8n
    // equals (c * x^(8n-32)) * x^32.
    __m128i r0 = _mm_xor_si128(QXCRC_LOAD(p), _mm_set_epi32(int32_t(c), 0, 0, 0));
    __m128i r1 = QXCRC_LOAD(p + 16), r2 = QXCRC_LOAD(p + 32), r3 = QXCRC_LOAD(p + 48);
    p += 64;
    n -= 64;
    while (n >= 64) {
        r0 = _mm_xor_si128(QXCRC_STEP(r0, k512), QXCRC_LOAD(p));
        r1 = _mm_xor_si128(QXCRC_STEP(r1, k512), QXCRC_LOAD(p + 16));
        r2 = _mm_xor_si128(QXCRC_STEP(r2, k512), QXCRC_LOAD(p + 32));
        r3 = _mm_xor_si128(QXCRC_STEP(r3, k512), QXCRC_LOAD(p + 48));
        p += 64;
        n -= 64;
    }
    __m128i r = _mm_xor_si128(QXCRC_STEP(r0, k128), r1);
    r = _mm_xor_si128(QXCRC_STEP(r, k128), r2);
    r = _mm_xor_si128(QXCRC_STEP(r, k128), r3);
    while (n >= 16) {
        r = _mm_xor_si128(QXCRC_STEP(r, k128), QXCRC_LOAD(p));
        p += 16;
        n -= 16;
    }
#undef QXCRC_STEP
#undef QXCRC_LOAD
    // The message so far is congruent to r: its value is r's 16 bytes (in
    // message order) run through the tables from zero.
    alignas(16) uint8_t bytes[16];
    _mm_store_si128(reinterpret_cast<__m128i*>(bytes), _mm_shuffle_epi8(r, swap));
    return UpdateTables(UpdateTables(0, bytes, 16), p, n);
}

#endif

// Continues the running value c over n bytes (not complemented).
inline uint32_t Update(uint32_t c, const void* data, size_t n) {
#ifdef QXCRC_FOLD
    if (n >= kFoldMin && CanFold()) return Fold(c, static_cast<const uint8_t*>(data), n);
#endif
    return UpdateTables(c, data, n);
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
