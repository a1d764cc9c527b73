// The library's packed texts (the format is in quillon/packedstring.h).
//
// A PackedString owns its encoded bytes (operator new[]) unless it is
// attached to bytes inside a received message. The bounded readers check the
// whole encoded text against the end before they read any of it; the copies
// they make end in terminators of their own, so a text without its
// terminator on the wire never makes an unterminated copy. No state, no
// locks: a PackedString is not shared between threads.

#include "quillon/packedstring.h"

#include <algorithm>
#include <cstring>
#include <new>

#include "quillon/buffer.h"
#include "quillon/qnstring.h"

namespace {

// Turns texts into self-describing byte runs and back, with the header arithmetic kept in a few
// helpers that the free functions and PackedString share. Writing runs from Assign, which picks
// the character width, to Encode, which picks the smallest header that holds the byte length.
// Reading from a cursor with an end first asks PackedTotalSize whether the text fits, and only
// then copies it and moves the cursor, because WideCopy and NarrowCopy trust the header. Functions
// that load a PackedString call Free first, so the old content is gone even when loading fails.
uint32_t KindCode(const uint8_t* p) {
    return (p[0] >> 1) & 0xF;
}

// The order of the tests matters: kinds 14 and 15 also match the 4-byte mask, and kinds 6 and 7
// also match the 2-byte one. Bits outside a mask are the width flag or already part of the length,
// so kind 12 (binary 1100) is a 1-byte header.
uint32_t HeaderSizeOfKind(uint32_t kind) {
    if ((kind & 0xE) == 0xE) return 0;
    if ((kind & 0x6) == 0x6) return 4;
    if (kind & 0x2) return 2;
    return 1;
}

uint32_t LittleEndian(const uint8_t* p, uint32_t n) {
    uint32_t v = 0;
    for (uint32_t i = 0; i < n; ++i)
        v |= uint32_t(p[i]) << (8 * i);
    return v;
}

// The shift drops the ignored bit, the width bit and the form's tag bits. Bytes 44 06 give the
// word 0x0644, and shifted right by 4 that is a length of 100.
uint32_t LengthOf(const uint8_t* p, uint32_t header) {
    switch (header) {
    case 1:
        return p[0] >> 3;
    case 2:
        return LittleEndian(p, 2) >> 4;
    case 4:
        return LittleEndian(p, 4) >> 5;
    default:
        return 0;
    }
}

// Total size from a header already known to be there (header bytes at p).
uint32_t TotalOf(const uint8_t* p, uint32_t header) {
    if (header == 0) return 0;
    uint32_t length = LengthOf(p, header);
    // Only the 1-byte form may be empty: 00 00 is a header plus its terminator, total size 2.
    if (header > 1 && length == 0) return 0;
    return header + length + (PackedIsWide(p) ? 2 : 1);
}

char16_t* WideCopy(const uint8_t* p) {
    uint32_t header = PackedHeaderSize(p), length = PackedLength(p);
    if (header == 0 || length == 0) return nullptr;
    const uint8_t* text = p + header;
    if (PackedIsWide(p)) {
        // An odd trailing byte is dropped by the division, so the loop never reads half a
        // character beyond the counted text.
        uint32_t n = length / 2;
        auto* wide = new char16_t[n + 1];
        for (uint32_t i = 0; i < n; ++i)
            wide[i] = char16_t(text[2 * i] | (text[2 * i + 1] << 8));
        wide[n] = 0;
        return wide;
    }
    auto* wide = new char16_t[length + 1];
    uint32_t i = 0;
    // 8-bit text ends at its first zero byte even when the length field counts more, whereas the
    // 16-bit branch above copies zero characters too.
    for (; i < length && text[i] != 0; ++i)
        wide[i] = QnNarrowToWideChar(char(text[i]));
    wide[i] = 0;
    return wide;
}

// Copies the full counted length, embedded zero bytes included. The caller owns the result.
char* NarrowCopy(const uint8_t* p) {
    uint32_t header = PackedHeaderSize(p), length = PackedLength(p);
    if (header == 0 || length == 0 || PackedIsWide(p)) return nullptr;
    auto* narrow = new char[length + 1];
    std::memcpy(narrow, p + header, length);
    narrow[length] = 0;
    return narrow;
}

} // namespace

bool PackedIsValid(const uint8_t* p) {
    return p != nullptr && KindCode(p) < 14;
}

bool PackedIsWide(const uint8_t* p) {
    return (p[0] & 2) != 0;
}

uint32_t PackedHeaderSize(const uint8_t* p) {
    return HeaderSizeOfKind(KindCode(p));
}

uint32_t PackedLength(const uint8_t* p) {
    return LengthOf(p, PackedHeaderSize(p));
}

uint32_t PackedTotalSize(const uint8_t* p) {
    return TotalOf(p, PackedHeaderSize(p));
}

uint32_t PackedTotalSize(const uint8_t* p, const uint8_t* end) {
    if (p == nullptr || end == nullptr || p >= end) return 0;
    uint32_t available = uint32_t(end - p);
    uint32_t header = PackedHeaderSize(p);
    // The first byte alone gives the header size. The rest of the header must be known to lie
    // before end before TotalOf reads the length from it.
    if (header == 0 || header > available) return 0;
    uint32_t total = TotalOf(p, header);
    return total <= available ? total : 0;
}

PackedString::PackedString(const char* text) {
    Assign(text);
}

PackedString::PackedString(const char16_t* text) {
    Assign(text);
}

PackedString::~PackedString() {
    Free();
}

// Leaves the string empty and owning, so bytes allocated afterwards are deleted by the next Free.
// Attached bytes are just forgotten.
void PackedString::Free() {
    if (!mAttached) delete[] mBytes;
    mBytes = nullptr;
    mAttached = false;
}

// Expects Free to have run, since mBytes is overwritten without being deleted. A length of 0 or
// one over the limit leaves the string empty.
void PackedString::Encode(const void* text, uint32_t length, bool wide) {
    if (length == 0 || length >= kPackedMaxLength) return;
    // The limits follow the width of the length field: 5 bits hold up to 31, 12 bits up to 4095,
    // and the 4-byte form has 27 bits.
    uint32_t header = length < 32 ? 1 : length < 4096 ? 2 : 4;
    uint32_t terminator = wide ? 2 : 1;
    // For 80 bytes of 16-bit text the header is 2 bytes: 80 << 4 is 0x500, the width and tag bits
    // add 6, and 0x506 is stored as 06 05.
    uint32_t word = header == 1   ? (length << 3) | (uint32_t(wide) << 1)
                    : header == 2 ? (length << 4) | ((uint32_t(wide) | 2) << 1)
                                  : (length << 5) | ((uint32_t(wide) | 6) << 1);
    word &= ~1u;
    mBytes = new uint8_t[header + length + terminator];
    for (uint32_t i = 0; i < header; ++i)
        mBytes[i] = uint8_t(word >> (8 * i));
    std::memcpy(mBytes + header, text, length);
    std::memset(mBytes + header + length, 0, terminator);
}

void PackedString::Assign(const char* text) {
    Free();
    // Clamping before the cast keeps a huge size_t from wrapping to a small length; the clamped
    // value is one Encode refuses. The text must not point into this string's own bytes, which
    // Free has just released.
    if (text != nullptr) Encode(text, uint32_t(std::min<size_t>(std::strlen(text), kPackedMaxLength)), false);
}

void PackedString::Assign(const char16_t* text) {
    Free();
    size_t n = QnWideLength(text);
    // Half the byte limit, so that 2 * n stays encodable if the text turns out to need 16-bit
    // characters.
    if (n == 0 || n >= kPackedMaxLength / 2) return;
    // The narrow form when every character has one: a text is never cut at
    // its first character without a narrow form.
    std::string narrow(n, '\0');
    for (size_t i = 0; i < n; ++i) {
        // One character without a narrow form switches the whole text to 16 bits. Three such
        // characters take 6 bytes of text, 9 with header and terminator.
        if (!QnWideToNarrowChar(text[i], &narrow[i])) {
            std::u16string wide(text, n); // little-endian memory: the wire order
            Encode(wide.data(), uint32_t(2 * n), true);
            return;
        }
    }
    Encode(narrow.data(), uint32_t(n), false);
}

void PackedString::CopyFrom(const uint8_t* p) {
    Free();
    if (!PackedIsValid(p)) return;
    uint32_t total = PackedTotalSize(p);
    if (total == 0) return;
    mBytes = new uint8_t[total];
    std::memcpy(mBytes, p, total);
}

bool PackedString::CopyFrom(const uint8_t** cursor, const uint8_t* end) {
    Free();
    // This one check covers header, text and terminator, so the copy below needs no further
    // bounds.
    uint32_t total = PackedTotalSize(*cursor, end);
    if (total == 0) return false;
    mBytes = new uint8_t[total];
    std::memcpy(mBytes, *cursor, total);
    *cursor += total;
    return true;
}

bool PackedString::Attach(const uint8_t** cursor, const uint8_t* end) {
    Free();
    uint32_t total = PackedTotalSize(*cursor, end);
    if (total == 0) return false;
    // The cast only fits the member's type: no method writes through mBytes after attaching, as
    // Encode fills just the bytes it has allocated.
    mBytes = const_cast<uint8_t*>(*cursor);
    mAttached = true;
    *cursor += total;
    return true;
}

// Does nothing to a string that owns its bytes, so it may be called without knowing which case
// applies.
void PackedString::Detach() {
    if (mAttached) {
        mBytes = nullptr;
        mAttached = false;
    }
}

uint32_t PackedString::Length() const {
    if (mBytes == nullptr || PackedHeaderSize(mBytes) == 0) return 0;
    uint32_t length = PackedLength(mBytes);
    if (PackedIsWide(mBytes)) return length / 2;
    // Bounded by the length field because a received terminator is counted but not checked to be
    // zero.
    return uint32_t(strnlen(reinterpret_cast<const char*>(mBytes + PackedHeaderSize(mBytes)), length));
}

uint32_t PackedString::Size() const {
    return mBytes == nullptr ? 0 : PackedTotalSize(mBytes);
}

char16_t* PackedString::ToWide() const {
    return mBytes == nullptr ? nullptr : WideCopy(mBytes);
}

char* PackedString::ToNarrow() const {
    return mBytes == nullptr ? nullptr : NarrowCopy(mBytes);
}

void PackedString::AppendTo(Buffer& out) const {
    uint32_t size = Size();
    if (size == 0) {
        // Reads back as a 1-byte header of length 0 and its terminator, so the bounded readers
        // accept it as an empty text.
        static constexpr uint8_t kEmpty[2] = {0, 0};
        out.Append(kEmpty, 2);
        return;
    }
    out.Append(mBytes, size);
}

bool PackedString::ToWide(const uint8_t** cursor, const uint8_t* end, char16_t** out) {
    *out = nullptr;
    uint32_t total = PackedTotalSize(*cursor, end);
    if (total == 0) return false;
    *out = WideCopy(*cursor);
    *cursor += total;
    return true;
}

bool PackedString::ToNarrow(const uint8_t** cursor, const uint8_t* end, char** out) {
    *out = nullptr;
    uint32_t total = PackedTotalSize(*cursor, end);
    if (total == 0) return false;
    *out = NarrowCopy(*cursor);
    *cursor += total;
    return true;
}

void BufferAppendWideText(Buffer& out, const char16_t* text) {
    if (text == nullptr || text[0] == 0) {
        // Cannot be mistaken for an encoded non-empty text, whose header holds a non-zero length
        // and so has a non-zero byte.
        static constexpr uint8_t kNone[4] = {0, 0, 0, 0};
        out.Append(kNone, 4);
        return;
    }
    PackedString packed(text);
    packed.AppendTo(out);
}

namespace {

std::u16string TextOf(const uint8_t* p) {
    std::u16string text;
    if (char16_t* copy = WideCopy(p)) {
        // The assignment stops at the first zero character, so 16-bit text with an embedded zero
        // comes out shorter here than in WideCopy.
        text = copy;
        delete[] copy;
    }
    return text;
}

} // namespace

std::u16string BufferReadPackedString(const uint8_t** cursor) {
    const uint8_t* p = *cursor;
    if (p[0] == 0 && p[1] == 0 && p[2] == 0 && p[3] == 0) {
        *cursor += 4;
        return {};
    }
    if (!PackedIsValid(p)) return {};
    std::u16string text = TextOf(p);
    *cursor += PackedTotalSize(p);
    return text;
}

bool BufferReadPackedString(const uint8_t** cursor, const uint8_t* end, std::u16string* out) {
    out->clear();
    const uint8_t* p = *cursor;
    if (p == nullptr || end == nullptr || p >= end) return false;
    // With fewer than four bytes left, a 00 00 falls through to PackedTotalSize and is read as an
    // empty text of size 2.
    if (end - p >= 4 && p[0] == 0 && p[1] == 0 && p[2] == 0 && p[3] == 0) {
        *cursor += 4;
        return true;
    }
    uint32_t total = PackedTotalSize(p, end);
    if (total == 0) return false;
    *out = TextOf(p);
    *cursor += total;
    return true;
}

bool SkipWideString(const uint8_t** cursor, const uint8_t* end) {
    const uint8_t* p = *cursor;
    if (p == nullptr || end == nullptr) return false;
    // A character is read only when both of its bytes lie before end.
    while (end - p >= 2) {
        // Characters are compared as byte pairs, so the text need not be aligned. In 41 00 00 00
        // the second pair ends it and the cursor moves by 4.
        bool terminator = p[0] == 0 && p[1] == 0;
        p += 2;
        if (terminator) {
            *cursor = p;
            return true;
        }
    }
    return false;
}
