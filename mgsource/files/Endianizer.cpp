// Endianizer: the big-endian and native byte-order tables, and the 16-byte
// stored form of extended values.
//
// Both instances are constant objects without state (constinit, no
// constructor runs at start-up) and are shared by any number of threads.
// Reversals copy byte by byte from the source into a distinct destination.

#include "mgsource/files/Endianizer.h"

#include <cstring>

namespace {

constexpr int32 kExtMemSize = 10;

inline void Reverse(const void* src, void* dst, int32 n) {
    const uChar* s = static_cast<const uChar*>(src);
    uChar* d = static_cast<uChar*>(dst);
    for (int32 i = 0; i < n; i++)
        d[i] = s[n - 1 - i];
}

class BigEndianizerImpl final : public Endianizer {
public:
    constexpr BigEndianizerImpl() = default;
    uInt16 Get16(const void* p) const override { return GetBE16(p); }
    uInt32 Get32(const void* p) const override { return GetBE32(p); }
    void Read2(const void* s, void* d) const override { Reverse(s, d, 2); }
    void Read4(const void* s, void* d) const override { Reverse(s, d, 4); }
    void Read8(const void* s, void* d) const override { Reverse(s, d, 8); }
    void ReadExt(const void* s, void* d) const override { ExtFromStandardForm(s, d); }
    void Read16(const void* s, void* d) const override { Reverse(s, d, 16); }
    void Write2(const void* s, void* d) const override { Reverse(s, d, 2); }
    void Write4(const void* s, void* d) const override { Reverse(s, d, 4); }
    void Write8(const void* s, void* d) const override { Reverse(s, d, 8); }
    void WriteExt(const void* s, void* d) const override { ExtToStandardForm(s, d); }
    void Write16(const void* s, void* d) const override { Reverse(s, d, 16); }
    int32 ExtSize() const override { return 16; }
};

class NativeEndianizerImpl final : public Endianizer {
public:
    constexpr NativeEndianizerImpl() = default;
    uInt16 Get16(const void* p) const override {
        uInt16 v;
        std::memcpy(&v, p, 2);
        return v;
    }
    uInt32 Get32(const void* p) const override {
        uInt32 v;
        std::memcpy(&v, p, 4);
        return v;
    }
    void Read2(const void* s, void* d) const override { std::memcpy(d, s, 2); }
    void Read4(const void* s, void* d) const override { std::memcpy(d, s, 4); }
    void Read8(const void* s, void* d) const override { std::memcpy(d, s, 8); }
    void ReadExt(const void* s, void* d) const override { std::memcpy(d, s, kExtMemSize); }
    void Read16(const void* s, void* d) const override { std::memcpy(d, s, 16); }
    void Write2(const void* s, void* d) const override { std::memcpy(d, s, 2); }
    void Write4(const void* s, void* d) const override { std::memcpy(d, s, 4); }
    void Write8(const void* s, void* d) const override { std::memcpy(d, s, 8); }
    void WriteExt(const void* s, void* d) const override { std::memcpy(d, s, kExtMemSize); }
    void Write16(const void* s, void* d) const override { std::memcpy(d, s, 16); }
    int32 ExtSize() const override { return kExtMemSize; }
};

constinit const BigEndianizerImpl gBig;
constinit const NativeEndianizerImpl gNative;

} // namespace

const Endianizer& BigEndianizer() {
    return gBig;
}
const Endianizer& NativeEndianizer() {
    return gNative;
}

// x87 memory form (little-endian): bytes 0..7 the 64-bit significand with
// its explicit integer bit 63, bytes 8..9 sign and 15-bit exponent. Both
// forms use the exponent bias 16383, so the exponent carries over as is and
// the 63 fraction bits become the top of the 112-bit stored fraction.
// Stored form: sign-and-exponent word, then the 64 significand bits shifted
// left by one (the explicit integer bit dropped), big-endian, then six zero
// bytes. A value whose whole word is 0 (+0 and positive denormals) keeps its
// bits unshifted; every other value, -0 and negative denormals included, is
// shifted.
void ExtToStandardForm(const void* ext10, void* stored16) {
    const uChar* e = static_cast<const uChar*>(ext10);
    uInt64 mant = 0;
    for (int i = 7; i >= 0; i--)
        mant = mant << 8 | e[i];
    const uInt16 signExp = uInt16(e[8] | e[9] << 8);
    if (signExp != 0) mant <<= 1;
    uChar* d = static_cast<uChar*>(stored16);
    std::memset(d, 0, 16);
    PutBE16(d, signExp);
    for (int i = 0; i < 8; i++)
        d[2 + i] = uChar(mant >> (56 - 8 * i));
}

// The inverse: a nonzero word shifts the bits back right by one. The integer
// bit is set only under a nonzero exponent, so that -0 and negative
// denormals (word 0x8000, written shifted) come back as they were rather
// than as pseudo-denormals of another value.
void ExtFromStandardForm(const void* stored16, void* ext10) {
    const uChar* s = static_cast<const uChar*>(stored16);
    const uInt16 signExp = GetBE16(s);
    uInt64 mant = 0;
    for (int i = 0; i < 8; i++)
        mant = mant << 8 | s[2 + i];
    if (signExp != 0) {
        mant >>= 1;
        if ((signExp & 0x7FFF) != 0) mant |= 0x8000000000000000ull;
    }
    uChar* e = static_cast<uChar*>(ext10);
    for (int i = 0; i < 8; i++)
        e[i] = uChar(mant >> (8 * i));
    e[8] = uChar(signExp);
    e[9] = uChar(signExp >> 8);
}
