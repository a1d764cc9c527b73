// The library's packed texts: a 1-, 2- or 4-byte little-endian header giving
// the kind (8- or 16-bit characters) and the byte length, the text and its
// terminator. This form is part of the library's wire formats.
//
//   first byte bits  header  length field
//   .....0.0         1 byte  bits 3..7 of the byte (0..31)
//   ....01.0         2 bytes bits 4..15 of the 16-bit word (0..4095)
//   ...011.0         4 bytes bits 5..31 of the 32-bit word (0..0x7FFFFFF)
//   ...111.0         invalid: no size, the text is absent
// Bit 1 set: 16-bit (UTF-16LE) text; bit 0 is written 0 and ignored. The
// length counts text bytes without the terminator (one zero byte after 8-bit
// text, two after 16-bit text). A 2- or 4-byte header with length 0 counts
// as total size 0.
//
// Readers of received bytes use only the forms with an end: they fail
// without moving the cursor when the header, the text or the terminator
// would pass the end, and every copy they make carries its own terminator.
#pragma once

#include <cstdint>
#include <string>

class Buffer;

// Texts of this many bytes or more are not encoded.
constexpr uint32_t kPackedMaxLength = 0x8000000;

// Header functions on encoded bytes, trusting that the header is there.
// Kind code: bits 1 to 4 of the first byte; 14 and 15 are invalid.
bool PackedIsValid(const uint8_t* p);        // not null and kind below 14
bool PackedIsWide(const uint8_t* p);         // bit 1
uint32_t PackedHeaderSize(const uint8_t* p); // 1, 2 or 4; 0 when invalid
uint32_t PackedLength(const uint8_t* p);     // the length field
uint32_t PackedTotalSize(const uint8_t* p);  // header + length + terminator; 0 when invalid

// The total size of the packed text at p when all of it lies before end;
// 0 when the header is invalid, its total size is 0, or the header, text or
// terminator would pass end.
uint32_t PackedTotalSize(const uint8_t* p, const uint8_t* end);

class PackedString {
public:
    PackedString() = default;
    // Empty for null or "", otherwise the 8-bit encoding.
    explicit PackedString(const char* text);
    // Empty for null or an empty text; the 8-bit encoding when every
    // character has a narrow form, else the 16-bit encoding.
    explicit PackedString(const char16_t* text);
    ~PackedString();
    PackedString(const PackedString&) = delete;
    PackedString& operator=(const PackedString&) = delete;

    void Assign(const char* text);
    void Assign(const char16_t* text);

    // Copies the encoded text at p, trusting its header (empty when the
    // header is invalid or its total size 0): only for bytes the library
    // wrote itself.
    void CopyFrom(const uint8_t* p);
    // Copies the encoded text at *cursor, never past end: true and the cursor
    // moved past it; false, empty and the cursor unmoved otherwise.
    bool CopyFrom(const uint8_t** cursor, const uint8_t* end);
    // Points this string at the encoded text at *cursor without copying it
    // (the current encoding is freed first), checked as CopyFrom is; Detach
    // lets go of it again before the bytes go away.
    bool Attach(const uint8_t** cursor, const uint8_t* end);
    void Detach();

    // The encoded bytes (null when empty).
    const uint8_t* Bytes() const { return mBytes; }
    // Characters: the length field / 2 for 16-bit text, the characters
    // before the first zero byte for 8-bit text; 0 when empty.
    uint32_t Length() const;
    // Total encoded size; 0 when empty.
    uint32_t Size() const;
    // A new 16-bit copy (delete[]); null when empty or of length 0.
    char16_t* ToWide() const;
    // A new copy of 8-bit text (delete[]); null for 16-bit text, when empty or
    // of length 0.
    char* ToNarrow() const;
    // Appends the encoded bytes; an empty string appends 00 00.
    void AppendTo(Buffer& out) const;

    // The text at *cursor as a new 16-bit (ToWide) or 8-bit (ToNarrow) copy,
    // checked as CopyFrom is: true and the cursor moved past it (*out null
    // where the in-object form gives null); false, *out null and the cursor
    // unmoved otherwise.
    static bool ToWide(const uint8_t** cursor, const uint8_t* end, char16_t** out);
    static bool ToNarrow(const uint8_t** cursor, const uint8_t* end, char** out);

private:
    void Free();
    void Encode(const void* text, uint32_t length, bool wide);

    uint8_t* mBytes = nullptr;
    bool mAttached = false;
};

// Appends a wide text: four zero bytes for null or an empty text, otherwise
// its PackedString (8-bit when every character has a narrow form, else
// 16-bit).
void BufferAppendWideText(Buffer& out, const char16_t* text);

// Reads a text written by BufferAppendWideText or PackedString::AppendTo:
// four zero bytes are the empty text (cursor + 4); otherwise the packed text
// at the cursor (cursor + its total size, 0 for an invalid header). Trusts
// the bytes: only for bytes the library wrote itself.
std::u16string BufferReadPackedString(const uint8_t** cursor);
// The same, never past end: true, the text and the cursor moved; false, an
// empty text and the cursor unmoved when the header is invalid, its total
// size is 0, or the text would pass end.
bool BufferReadPackedString(const uint8_t** cursor, const uint8_t* end, std::u16string* out);

// Moves the cursor over a zero-terminated 16-bit text, never reading past
// end: true and the cursor past the terminator; false and the cursor unmoved
// when no whole terminator lies before end.
bool SkipWideString(const uint8_t** cursor, const uint8_t* end);
