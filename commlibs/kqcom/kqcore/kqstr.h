// The component core's strings and their buffer interfaces.
//
// Text crosses component interfaces as objects: a callee reads or fills the
// caller's text through IKQBuffer without knowing its class. CKQStr (narrow)
// and CKQWStr (16-bit units) are small reference-counted strings that serve
// both as such objects and as plain value types inside the client. Objects
// made on the stack or as members are never released; one made with new
// ends when Release brings its count (starting at 0) back to 0.
//
// Narrow text is in the engine's code page (the controller's Western code
// page); wide text is 16-bit units. Conversions use fixed tables, never the
// process locale: a unit the other side cannot show becomes a replacement
// character ('?' in narrow text, U+FFFD in wide text). Case rules and number
// and printf routines are the engine's own.
#pragma once

#include <atomic>
#include <string>
#include <utility>

#include "kqcom/kqcom.h"

// Slots 3..6 after the base interface's three.
template <class Unit> struct IKQBuffer : IUnknown {
    virtual const Unit* GetBuffer() = 0; // read pointer to the units
    virtual int32 GetLength() = 0;       // number of units
    virtual Unit* GetWriteBuffer() = 0;
    // S_OK when the length is now count (units kept, new ones zero), else
    // E_OUTOFMEMORY; E_INVALIDARG for a negative count.
    virtual KQResult SetLength(int32 count, int32 reserved) = 0;

protected:
    ~IKQBuffer() = default;
};
using IKQStr = IKQBuffer<char>;
using IKQWStr = IKQBuffer<char16_t>;
using IKQBytes = IKQBuffer<uChar>;

// ---- Code page conversions ----

// The wide unit of a narrow byte (U+FFFD for the bytes the code page leaves
// undefined).
char16_t KQNarrowToWideUnit(uChar c);
// The narrow byte of a wide unit, or -1 when the code page has none.
int32 KQWideToNarrowUnit(char16_t u);
// Whole texts; a surrogate pair is one character and becomes one '?'.
std::string KQWideToNarrow(const char16_t* text, int32 n);
std::u16string KQNarrowToWide(const char* text, int32 n);
constexpr char kKQNarrowReplacement = '?';
constexpr char16_t kKQWideReplacement = 0xFFFD;

// ---- CKQStr ----

class CKQStr final : public IKQStr {
public:
    CKQStr() = default;
    CKQStr(const char* text);
    CKQStr(const char* text, int32 n);
    explicit CKQStr(IKQStr* other);
    CKQStr(const char16_t* wide);
    explicit CKQStr(IKQWStr* wide);
    // Copies take the text, never the count.
    CKQStr(const CKQStr& other) : IKQStr(), mText(other.mText) {}
    CKQStr(CKQStr&& other) noexcept : IKQStr(), mText(std::move(other.mText)) {}
    CKQStr& operator=(const CKQStr& other);
    CKQStr& operator=(CKQStr&& other) noexcept {
        mText = std::move(other.mText);
        return *this;
    }
    CKQStr& operator=(const char* text);
    ~CKQStr() = default;

    // The base interface: the base and the string identifier answer the
    // object itself without a reference; anything else E_NOTIMPL.
    KQResult QueryInterface(const KQGUID& iid, void** out) override;
    uInt32 AddRef() override;
    uInt32 Release() override;
    const char* GetBuffer() override { return mText.c_str(); }
    int32 GetLength() override { return int32(mText.size()); }
    char* GetWriteBuffer() override { return mText.data(); }
    KQResult SetLength(int32 count, int32 reserved) override;

    const char* c_str() const { return mText.c_str(); }
    int32 Length() const { return int32(mText.size()); }
    bool IsEmpty() const { return mText.empty(); }
    const std::string& Str() const { return mText; }
    bool operator==(const CKQStr& other) const { return mText == other.mText; }
    bool operator==(const char* text) const { return mText == (text ? text : ""); }
    // Byte-wise order, for keys of ordered maps.
    bool operator<(const CKQStr& other) const { return mText < other.mText; }
    CKQStr& operator+=(const char* text);
    CKQStr& operator+=(const CKQStr& other);

    // Compares without regard to case over the shorter of the two lengths
    // (and n), stopping at a zero in either: -1, 0 or 1. A text that is a
    // prefix of the other therefore compares equal.
    int32 CompareNoCase(const char* text) const;
    int32 CompareNoCase(const char* text, int32 n) const;
    int32 CompareNoCase(IKQStr* other) const;
    // Remove the first or last count characters (all when count >= length;
    // nothing for count <= 0).
    void DeleteLeft(int32 count);
    void DeleteRight(int32 count);
    // Removes leading spaces and tabs; a text made only of them stays.
    void TrimLeft();
    CKQStr Left(int32 count) const;
    // From position from to the end, or count characters clipped at the
    // end; empty when from > length or count <= 0.
    CKQStr Mid(int32 from) const;
    CKQStr Mid(int32 from, int32 count) const;
    // Formats with the engine's printf into the string: S_OK, E_INVALIDARG
    // for a null format, E_OUTOFMEMORY (the string is then empty).
    KQResult Format(const char* format, ...);
    void MakeLower();
    // Index of the first (last) character in set, or -1.
    int32 FindOneOf(const char* set) const;
    int32 ReverseFindOneOf(const char* set) const;
    // Sets the length (a negative count counts as 0) and returns the write
    // pointer; null when memory is short.
    char* GetBufferSetLength(int32 count);
    // Sets the length to count, or to the position of the first zero when
    // count is -1.
    void ReleaseBuffer(int32 count = -1);
    // Sets target's length and copies the text: S_OK or the target's failure.
    KQResult CopyToBuffer(IKQStr* target) const;
    // Takes source's text: S_OK, E_POINTER, E_OUTOFMEMORY.
    KQResult Assign(IKQStr* source);
    // The decimal number at the start of the text (leading spaces, a sign),
    // saturated to 32 bits; 0 when there is none.
    int32 ToLong() const;

private:
    std::string mText;
    std::atomic<int32> mRefCount{0};
};

// ---- CKQWStr ----

class CKQWStr final : public IKQWStr {
public:
    CKQWStr() = default;
    CKQWStr(const char16_t* text);
    CKQWStr(const char16_t* text, int32 n);
    CKQWStr(const char* narrow);
    explicit CKQWStr(IKQStr* narrow);
    CKQWStr(const CKQWStr& other) : IKQWStr(), mText(other.mText) {}
    CKQWStr& operator=(const CKQWStr& other);
    ~CKQWStr() = default;

    // As CKQStr's: the base and the string identifier (1000) answer the
    // object itself.
    KQResult QueryInterface(const KQGUID& iid, void** out) override;
    uInt32 AddRef() override;
    uInt32 Release() override;
    const char16_t* GetBuffer() override { return mText.c_str(); }
    int32 GetLength() override { return int32(mText.size()); }
    char16_t* GetWriteBuffer() override { return mText.data(); }
    KQResult SetLength(int32 count, int32 reserved) override;

    const char16_t* c_str() const { return mText.c_str(); }
    int32 Length() const { return int32(mText.size()); }
    const std::u16string& Str() const { return mText; }
    bool operator==(const CKQWStr& other) const { return mText == other.mText; }
    KQResult CopyToBuffer(IKQWStr* target) const;
    KQResult Assign(IKQWStr* source);

private:
    std::u16string mText;
    std::atomic<int32> mRefCount{0};
};
