// The networking library's narrow string class and its text duplication
// functions.
//
// Narrow text is the target's single-byte character set: each byte is the
// character of the same code (0..255), and a wide (16-bit) character has a
// narrow form only when it is below 256. The conversions use that fixed rule,
// never the process locale.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

// The narrow form of a wide character: true and the byte when it has one.
inline bool QnWideToNarrowChar(char16_t c, char* out) {
    if (c > 0xFF) return false;
    *out = char(uint8_t(c));
    return true;
}
inline char16_t QnNarrowToWideChar(char c) {
    return char16_t(uint8_t(c));
}

// Characters before the terminator of a wide text (0 for null).
size_t QnWideLength(const char16_t* text);

// Base of the library's narrow strings: one operation, the text.
class AString_Base {
public:
    virtual ~AString_Base() = default;
    virtual const char* c_str() const = 0;
};

// A narrow text object. Copies hold copies of the characters.
class AString : public AString_Base {
public:
    AString() = default;
    AString(const char* text) : mText(text == nullptr ? "" : text) {}
    AString(const AString&) = default;
    AString& operator=(const AString&) = default;
    ~AString() override = default;

    // The text; "" when the string holds none.
    const char* c_str() const override { return mText.c_str(); }
    size_t size() const { return mText.size(); }
    bool operator==(const AString& other) const { return mText == other.mText; }

    // This text followed by right's bytes up to its terminator (nothing for
    // null).
    AString operator+(const char* right) const;

private:
    std::string mText;
};

// A new copy of a terminated wide text from the C heap (free with
// StubMallocFree); null for null or when no memory is available.
char16_t* QnWideDup(const char16_t* text);

// A new wide text of the first n characters of text (fewer when text ends
// sooner), terminated after the n-th, from the C heap with room for n + 1
// characters (free with StubMallocFree). Null, with old left alone, when text
// is null or empty, n is not above 0, or no memory is available; on success
// old, when not null, is freed.
char16_t* NarrowToWideDup(char16_t* old, const char* text, int32_t n);

// A new narrow text from the general object allocator (free with delete[]):
// a one-byte empty text for null; otherwise 2 x length + 1 bytes holding the
// narrow form of the characters up to the first one that has none, then a
// terminator. Null only when no memory is available.
char* WideToNarrowDup(const char16_t* text);
