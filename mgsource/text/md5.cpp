// MD5 digest of byte strings (RFC 1321); the VI Server's hierarchy digest is
// built on it. Owns no state beyond the caller's context; calls the memory
// manager only to size the output handle of LStrMD5Digest. No locks.

#include "mgsource/text/md5.h"

#include <cstring>

#include "mgsource/memory/memory.h"
#include "mgsource/text/support.h"

namespace {

// Computes 128-bit digests over bytes that may arrive in pieces. A context goes through MD5Init,
// any number of MD5Update calls and one MD5Final; MD5Digest runs that sequence on one range, and
// LStrMD5Digest wraps it for string handles. Update gathers bytes into 64-byte blocks and hands
// each full one to Transform, which alone mixes data into the four state words. Final pads through
// Update too, so the last block takes the same path.
inline uInt32 Rotl(uInt32 x, int n) {
    return (x << n) | (x >> (32 - n));
}

inline uInt32 Load32(const uChar* p) {
    // Little-endian by definition of the algorithm; the target is too.
    uInt32 v;
    // Copying rather than casting the pointer lets p have any alignment, which matters because
    // Update passes blocks straight from caller memory.
    std::memcpy(&v, p, 4);
    return v;
}

// Expands to two statements, so it cannot be the unbraced body of an if or loop. s must stay
// within 1..31, since Rotl also shifts by 32 - s.
#define QX_MD5_STEP(f, a, b, c, d, x, t, s)                                                                            \
    a += f(b, c, d) + (x) + (t);                                                                                       \
    a = Rotl(a, s) + b

// Bitwise choice without a branch: y where x has a 1, z where it has a 0. With x = 0xF0, y = 0xAA,
// z = 0x55 the result is 0xA5.
inline uInt32 F(uInt32 x, uInt32 y, uInt32 z) {
    return z ^ (x & (y ^ z));
}
// The same choice with z as the selector: x where z is 1, y where it is 0.
inline uInt32 G(uInt32 x, uInt32 y, uInt32 z) {
    return y ^ (z & (x ^ y));
}
inline uInt32 H(uInt32 x, uInt32 y, uInt32 z) {
    return x ^ y ^ z;
}
inline uInt32 I(uInt32 x, uInt32 y, uInt32 z) {
    return y ^ (x | ~z);
}

// One 64-byte block into the state.
void Transform(uInt32 state[4], const uChar* block) {
    uInt32 x[16];
    for (int i = 0; i < 16; ++i)
        x[i] = Load32(block + 4 * i);
    uInt32 a = state[0], b = state[1], c = state[2], d = state[3];

    // The variables shift roles instead of being moved: each step overwrites its first argument,
    // which the next step reads as its second, so the order of steps is fixed.
    QX_MD5_STEP(F, a, b, c, d, x[0], 0xd76aa478, 7);
    QX_MD5_STEP(F, d, a, b, c, x[1], 0xe8c7b756, 12);
    QX_MD5_STEP(F, c, d, a, b, x[2], 0x242070db, 17);
    QX_MD5_STEP(F, b, c, d, a, x[3], 0xc1bdceee, 22);
    QX_MD5_STEP(F, a, b, c, d, x[4], 0xf57c0faf, 7);
    QX_MD5_STEP(F, d, a, b, c, x[5], 0x4787c62a, 12);
    QX_MD5_STEP(F, c, d, a, b, x[6], 0xa8304613, 17);
    QX_MD5_STEP(F, b, c, d, a, x[7], 0xfd469501, 22);
    QX_MD5_STEP(F, a, b, c, d, x[8], 0x698098d8, 7);
    QX_MD5_STEP(F, d, a, b, c, x[9], 0x8b44f7af, 12);
    QX_MD5_STEP(F, c, d, a, b, x[10], 0xffff5bb1, 17);
    QX_MD5_STEP(F, b, c, d, a, x[11], 0x895cd7be, 22);
    QX_MD5_STEP(F, a, b, c, d, x[12], 0x6b901122, 7);
    QX_MD5_STEP(F, d, a, b, c, x[13], 0xfd987193, 12);
    QX_MD5_STEP(F, c, d, a, b, x[14], 0xa679438e, 17);
    QX_MD5_STEP(F, b, c, d, a, x[15], 0x49b40821, 22);

    // From here the words are taken out of order, stepping the index by 5 modulo 16; the next two
    // groups step by 3 and by 7.
    QX_MD5_STEP(G, a, b, c, d, x[1], 0xf61e2562, 5);
    QX_MD5_STEP(G, d, a, b, c, x[6], 0xc040b340, 9);
    QX_MD5_STEP(G, c, d, a, b, x[11], 0x265e5a51, 14);
    QX_MD5_STEP(G, b, c, d, a, x[0], 0xe9b6c7aa, 20);
    QX_MD5_STEP(G, a, b, c, d, x[5], 0xd62f105d, 5);
    QX_MD5_STEP(G, d, a, b, c, x[10], 0x02441453, 9);
    QX_MD5_STEP(G, c, d, a, b, x[15], 0xd8a1e681, 14);
    QX_MD5_STEP(G, b, c, d, a, x[4], 0xe7d3fbc8, 20);
    QX_MD5_STEP(G, a, b, c, d, x[9], 0x21e1cde6, 5);
    QX_MD5_STEP(G, d, a, b, c, x[14], 0xc33707d6, 9);
    QX_MD5_STEP(G, c, d, a, b, x[3], 0xf4d50d87, 14);
    QX_MD5_STEP(G, b, c, d, a, x[8], 0x455a14ed, 20);
    QX_MD5_STEP(G, a, b, c, d, x[13], 0xa9e3e905, 5);
    QX_MD5_STEP(G, d, a, b, c, x[2], 0xfcefa3f8, 9);
    QX_MD5_STEP(G, c, d, a, b, x[7], 0x676f02d9, 14);
    QX_MD5_STEP(G, b, c, d, a, x[12], 0x8d2a4c8a, 20);

    QX_MD5_STEP(H, a, b, c, d, x[5], 0xfffa3942, 4);
    QX_MD5_STEP(H, d, a, b, c, x[8], 0x8771f681, 11);
    QX_MD5_STEP(H, c, d, a, b, x[11], 0x6d9d6122, 16);
    QX_MD5_STEP(H, b, c, d, a, x[14], 0xfde5380c, 23);
    QX_MD5_STEP(H, a, b, c, d, x[1], 0xa4beea44, 4);
    QX_MD5_STEP(H, d, a, b, c, x[4], 0x4bdecfa9, 11);
    QX_MD5_STEP(H, c, d, a, b, x[7], 0xf6bb4b60, 16);
    QX_MD5_STEP(H, b, c, d, a, x[10], 0xbebfbc70, 23);
    QX_MD5_STEP(H, a, b, c, d, x[13], 0x289b7ec6, 4);
    QX_MD5_STEP(H, d, a, b, c, x[0], 0xeaa127fa, 11);
    QX_MD5_STEP(H, c, d, a, b, x[3], 0xd4ef3085, 16);
    QX_MD5_STEP(H, b, c, d, a, x[6], 0x04881d05, 23);
    QX_MD5_STEP(H, a, b, c, d, x[9], 0xd9d4d039, 4);
    QX_MD5_STEP(H, d, a, b, c, x[12], 0xe6db99e5, 11);
    QX_MD5_STEP(H, c, d, a, b, x[15], 0x1fa27cf8, 16);
    QX_MD5_STEP(H, b, c, d, a, x[2], 0xc4ac5665, 23);

    QX_MD5_STEP(I, a, b, c, d, x[0], 0xf4292244, 6);
    QX_MD5_STEP(I, d, a, b, c, x[7], 0x432aff97, 10);
    QX_MD5_STEP(I, c, d, a, b, x[14], 0xab9423a7, 15);
    QX_MD5_STEP(I, b, c, d, a, x[5], 0xfc93a039, 21);
    QX_MD5_STEP(I, a, b, c, d, x[12], 0x655b59c3, 6);
    QX_MD5_STEP(I, d, a, b, c, x[3], 0x8f0ccc92, 10);
    QX_MD5_STEP(I, c, d, a, b, x[10], 0xffeff47d, 15);
    QX_MD5_STEP(I, b, c, d, a, x[1], 0x85845dd1, 21);
    QX_MD5_STEP(I, a, b, c, d, x[8], 0x6fa87e4f, 6);
    QX_MD5_STEP(I, d, a, b, c, x[15], 0xfe2ce6e0, 10);
    QX_MD5_STEP(I, c, d, a, b, x[6], 0xa3014314, 15);
    QX_MD5_STEP(I, b, c, d, a, x[13], 0x4e0811a1, 21);
    QX_MD5_STEP(I, a, b, c, d, x[4], 0xf7537e82, 6);
    QX_MD5_STEP(I, d, a, b, c, x[11], 0xbd3af235, 10);
    QX_MD5_STEP(I, c, d, a, b, x[2], 0x2ad7d2bb, 15);
    QX_MD5_STEP(I, b, c, d, a, x[9], 0xeb86d391, 21);

    // Adding to the old state chains this block to those before it; unsigned sums wrap modulo 2^32
    // as the algorithm requires.
    state[0] += a;
    state[1] += b;
    state[2] += c;
    state[3] += d;
}

#undef QX_MD5_STEP

} // namespace

// The buffer may stay unset, because a zero bitCount marks it as empty.
void MD5Init(MD5Context* ctx) {
    ctx->state[0] = 0x67452301;
    ctx->state[1] = 0xefcdab89;
    ctx->state[2] = 0x98badcfe;
    ctx->state[3] = 0x10325476;
    ctx->bitCount = 0;
}

void MD5Update(MD5Context* ctx, const void* data, size_t len) {
    auto* p = static_cast<const uChar*>(data);
    // The fill level is derived from the bit count, not stored: after 70 bytes bitCount is 560,
    // and 70 & 63 gives 6 waiting bytes. It must be read before the count grows.
    size_t have = size_t(ctx->bitCount >> 3) & 63;
    ctx->bitCount += uInt64(len) << 3;
    if (have) {
        size_t take = 64 - have < len ? 64 - have : len;
        std::memcpy(ctx->buffer + have, p, take);
        p += take;
        len -= take;
        // The block is still partial, so it waits for a later call: 10 waiting bytes plus 20 new
        // ones make 30.
        if (have + take < 64) return;
        Transform(ctx->state, ctx->buffer);
    }
    for (; len >= 64; p += 64, len -= 64)
        Transform(ctx->state, p);
    // Any earlier partial block has been flushed by now, so the tail starts at the front of the
    // buffer.
    if (len) std::memcpy(ctx->buffer, p, len);
}

void MD5Final(MD5Context* ctx, uChar digest[16]) {
    // Saved first, because the Update call below also counts the padding.
    uInt64 bits = ctx->bitCount;
    size_t have = size_t(bits >> 3) & 63;
    // 0x80, zeros up to 56 mod 64, then the bit count little-endian.
    uChar pad[72] = {0x80};
    // With 55 waiting bytes padLen is 1 and one block suffices; with 56 it is 64, spilling into a
    // second block and filling all 72 bytes of pad.
    size_t padLen = (have < 56 ? 56 : 120) - have;
    for (int i = 0; i < 8; ++i)
        pad[padLen + i] = uChar(bits >> (8 * i));
    MD5Update(ctx, pad, padLen + 8);
    for (int i = 0; i < 4; ++i)
        for (int j = 0; j < 4; ++j)
            digest[4 * i + j] = uChar(ctx->state[i] >> (8 * j));
    // A zeroed state is not a valid start, so reuse needs MD5Init.
    std::memset(ctx, 0, sizeof *ctx);
}

void MD5Digest(const void* data, size_t len, uChar digest[16]) {
    MD5Context ctx;
    MD5Init(&ctx);
    MD5Update(&ctx, data, len);
    MD5Final(&ctx, digest);
}

MgErr LStrMD5Digest(LStrHandle in, LStrHandle out) {
    if (!out) return kMgErrArg;
    uChar digest[16];
    // Empty input becomes a null pointer with length 0, which Update never dereferences; the
    // result is the digest of no bytes.
    int32 n = LStrLenH(in) > 0 ? (*in)->cnt : 0;
    MD5Digest(n ? (*in)->str : nullptr, size_t(n), digest);
    // The 20 bytes are the 4-byte count plus the digest. The digest is already in a local array,
    // so resizing out cannot disturb the input even if both handles are the same.
    if (MgErr err = AZSetHandleSize(reinterpret_cast<UHandle>(out), 20)) return err;
    (*out)->cnt = 16;
    std::memcpy((*out)->str, digest, 16);
    return kMgErrNone;
}
