// Byte-order operations for stored and transmitted forms.
//
// An Endianizer is an immutable table of 13 operations. The big-endian
// instance serves every stored form (flattened data, paths, resources, the
// host protocol) and stores an extended value as 16 bytes; the native
// (little-endian) instance serves datalog files marked native and stores an
// extended value as its 10 memory bytes. Source and destination of the read
// and write operations must be distinct buffers.
#pragma once

#include "qxtypes.h"

class Endianizer {
public:
    virtual uInt16 Get16(const void* p) const = 0;
    virtual uInt32 Get32(const void* p) const = 0;
    virtual void Read2(const void* src, void* dst) const = 0;
    virtual void Read4(const void* src, void* dst) const = 0;
    virtual void Read8(const void* src, void* dst) const = 0;
    // Stored form (ExtSize bytes) into a 10-byte extended value.
    virtual void ReadExt(const void* src, void* dst) const = 0;
    virtual void Read16(const void* src, void* dst) const = 0;
    virtual void Write2(const void* src, void* dst) const = 0;
    virtual void Write4(const void* src, void* dst) const = 0;
    virtual void Write8(const void* src, void* dst) const = 0;
    // A 10-byte extended value into its stored form (ExtSize bytes).
    virtual void WriteExt(const void* src, void* dst) const = 0;
    virtual void Write16(const void* src, void* dst) const = 0;
    virtual int32 ExtSize() const = 0;

protected:
    Endianizer() = default;
    ~Endianizer() = default;
};

// The two shared instances.
const Endianizer& BigEndianizer();
const Endianizer& NativeEndianizer();

// The 16-byte big-endian stored form of an extended value (sign, 15-bit
// exponent, 112-bit fraction without the explicit integer bit) to and from
// the 10-byte x87 form. Extra fraction bits of the stored form are dropped.
void ExtToStandardForm(const void* ext10, void* stored16);
void ExtFromStandardForm(const void* stored16, void* ext10);

// Big-endian field helpers for stored forms (no alignment assumed).
inline uInt16 GetBE16(const void* p) {
    const uChar* b = static_cast<const uChar*>(p);
    return uInt16(uInt16(b[0]) << 8 | b[1]);
}
inline uInt32 GetBE32(const void* p) {
    const uChar* b = static_cast<const uChar*>(p);
    return uInt32(b[0]) << 24 | uInt32(b[1]) << 16 | uInt32(b[2]) << 8 | b[3];
}
inline void PutBE16(void* p, uInt16 v) {
    uChar* b = static_cast<uChar*>(p);
    b[0] = uChar(v >> 8);
    b[1] = uChar(v);
}
inline void PutBE32(void* p, uInt32 v) {
    uChar* b = static_cast<uChar*>(p);
    b[0] = uChar(v >> 24);
    b[1] = uChar(v >> 16);
    b[2] = uChar(v >> 8);
    b[3] = uChar(v);
}
