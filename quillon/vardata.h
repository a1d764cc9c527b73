// The networking library's tagged value, VarData, and its payload objects.
//
// A VarData is 12 bytes: a tag word and 8 payload bytes. Booleans, doubles
// and times live in the payload; texts, byte strings and dictionaries live
// in reference-counted payload objects that copies share (bit 0x1000 of the
// tag marks such a value). Payload objects are immutable once made and are
// reached through the interfaces below, whose slot order external code
// relies on: each interface is a class of pure virtual functions in slot
// order, with no virtual destructor.
//
// Case folding and the narrow/wide conversions use fixed rules (A-Z folding;
// a wide character has a narrow form only below 256), never the process
// locale.
#pragma once

#include <cstdint>

#include "quillon/qnbase.h"

// Tags of a VarData.
enum VarDataTag : uint16_t {
    kVarDataEmpty = 0,
    kVarDataNone = 1, // what Clear leaves
    kVarDataBool = 2,
    kVarDataDouble = 3,
    kVarDataTime = 4,
    kVarDataNone8 = 8,
    kVarDataTag11 = 11, // set by SetTag11
    kVarDataAnsi = 0x1005,
    kVarDataUnicode = 0x1006,
    kVarDataRaw = 0x1009,
    kVarDataDictionary = 0x100C,
};
constexpr uint32_t kVarDataPayloadBit = 0x1000;

// Interface identifiers of the payload objects.
constexpr QnGuid IID_QnBase = kQnIidUnknown;
constexpr QnGuid IID_IVarDataGuts = {0xCC498480, 0x9CDC, 0x11D1, {0x9A, 0xA3, 0x00, 0x00, 0xC0, 0xFB, 0x83, 0xD0}};
constexpr QnGuid IID_IVarDataAnsi = {0xCC498482, 0x9CDC, 0x11D1, {0x9A, 0xA3, 0x00, 0x00, 0xC0, 0xFB, 0x83, 0xD0}};
constexpr QnGuid IID_IVarDataUnicode = {0xCC498483, 0x9CDC, 0x11D1, {0x9A, 0xA3, 0x00, 0x00, 0xC0, 0xFB, 0x83, 0xD0}};
constexpr QnGuid IID_IVarDataRaw = {0xDFDA5DA0, 0xD895, 0x11D1, {0x86, 0xBF, 0x00, 0xA0, 0x24, 0x6D, 0xF4, 0x48}};
constexpr QnGuid IID_IAnsiGuts = {0xA6B35961, 0x74EB, 0x11D2, {0x8C, 0x76, 0x00, 0x60, 0x08, 0xC1, 0x63, 0x37}};

// Every payload object's first six slots.
class IVarDataGuts {
public:
    virtual int32_t QueryInterface(const QnGuid& iid, void** out) = 0;
    virtual int32_t AddRef() = 0;
    virtual int32_t Release() = 0;
    virtual bool ToBool() = 0;
    virtual double ToDouble() = 0;
    // Negative, 0 or positive against another payload of the same kind.
    virtual int32_t Compare(IVarDataGuts* other) = 0;

protected:
    ~IVarDataGuts() = default;
};

class IVarDataRaw : public IVarDataGuts {
public:
    virtual bool GetBytes(const uint8_t** data, uint32_t* length) = 0;

protected:
    ~IVarDataRaw() = default;
};

class IVarDataUnicode : public IVarDataGuts {
public:
    virtual const char16_t* Text() = 0;
    virtual uint32_t Length() = 0;

protected:
    ~IVarDataUnicode() = default;
};

class IVarDataAnsi : public IVarDataGuts {
public:
    virtual const char* Text() = 0;
    virtual uint32_t Length() = 0;

protected:
    ~IVarDataAnsi() = default;
};

// The narrow text object's second interface: text operations that make new
// objects. Every object it returns is a new AnsiGuts with one reference,
// null when no memory is available.
class IAnsiGuts {
public:
    virtual int32_t QueryInterface(const QnGuid& iid, void** out) = 0;
    virtual int32_t AddRef() = 0;
    virtual int32_t Release() = 0;
    virtual const char* Text() = 0;
    virtual uint32_t Length() = 0;
    virtual int32_t CompareNoCase(const char* text) = 0;
    virtual int32_t CompareNoCase(IAnsiGuts* other) = 0;
    virtual int32_t CompareCase(const char* text) = 0;
    virtual int32_t CompareCase(IAnsiGuts* other) = 0;
    virtual IAnsiGuts* ToLower() = 0;
    virtual IAnsiGuts* ToUpper() = 0;
    virtual IAnsiGuts* Append(const char* text) = 0;
    virtual IAnsiGuts* Append(IAnsiGuts* other) = 0;
    // n and start are clamped to the text: a negative n gives an empty
    // text, an n past the end gives what there is.
    virtual IAnsiGuts* Left(int32_t n) = 0;
    virtual IAnsiGuts* Right(int32_t n) = 0;
    virtual IAnsiGuts* Mid(int32_t start, int32_t n) = 0;
    virtual IAnsiGuts* Capitalise() = 0;

protected:
    ~IAnsiGuts() = default;
};

class IVarDataDictionary;

// Payload objects. Made with one reference; freed by the last Release.
class RawGuts final : public IVarDataRaw {
public:
    // Null when no memory is available.
    static RawGuts* Make(const void* data, uint32_t length);
    int32_t QueryInterface(const QnGuid& iid, void** out) override;
    int32_t AddRef() override;
    int32_t Release() override;
    bool ToBool() override;
    double ToDouble() override;
    int32_t Compare(IVarDataGuts* other) override;
    bool GetBytes(const uint8_t** data, uint32_t* length) override;

private:
    RawGuts() = default;
    ~RawGuts();
    int32_t mCount = 1;
    uint32_t mLength = 0;
    uint8_t* mBytes = nullptr;
};

class UnicodeGuts final : public IVarDataUnicode {
public:
    static UnicodeGuts* Make(const char16_t* text);
    int32_t QueryInterface(const QnGuid& iid, void** out) override;
    int32_t AddRef() override;
    int32_t Release() override;
    bool ToBool() override;
    double ToDouble() override;
    int32_t Compare(IVarDataGuts* other) override;
    const char16_t* Text() override;
    uint32_t Length() override;

private:
    UnicodeGuts() = default;
    ~UnicodeGuts();
    int32_t mCount = 1;
    uint32_t mLength = 0;
    char16_t* mText = nullptr;
};

class AnsiGuts final : public IVarDataAnsi, public IAnsiGuts {
public:
    // A copy of length bytes of text (null text: empty).
    static AnsiGuts* Make(const char* text, uint32_t length);
    static AnsiGuts* Make(const char* text);
    int32_t QueryInterface(const QnGuid& iid, void** out) override;
    int32_t AddRef() override;
    int32_t Release() override;
    bool ToBool() override;
    double ToDouble() override;
    int32_t Compare(IVarDataGuts* other) override;
    const char* Text() override;
    uint32_t Length() override;
    int32_t CompareNoCase(const char* text) override;
    int32_t CompareNoCase(IAnsiGuts* other) override;
    int32_t CompareCase(const char* text) override;
    int32_t CompareCase(IAnsiGuts* other) override;
    IAnsiGuts* ToLower() override;
    IAnsiGuts* ToUpper() override;
    IAnsiGuts* Append(const char* text) override;
    IAnsiGuts* Append(IAnsiGuts* other) override;
    IAnsiGuts* Left(int32_t n) override;
    IAnsiGuts* Right(int32_t n) override;
    IAnsiGuts* Mid(int32_t start, int32_t n) override;
    IAnsiGuts* Capitalise() override;

private:
    AnsiGuts() = default;
    ~AnsiGuts();
    static IAnsiGuts* Result(AnsiGuts* made);
    int32_t mCount = 1;
    uint32_t mLength = 0;
    char* mText = nullptr;
};

// The tagged value.
class VarData {
public:
    VarData() = default;
    VarData(const char* text);
    VarData(const char16_t* text);
    VarData(const void* data, int32_t length);
    VarData(const VarData& other);
    ~VarData();
    VarData& operator=(const VarData& other);

    uint16_t Tag() const { return uint16_t(mTag); }
    void Clear();
    void SetBool(bool value);
    void SetInt(int32_t value);
    void SetDouble(double value);
    void SetTime(uint64_t nanoseconds);
    void SetText(const char* text);
    void SetText(const char16_t* text);
    void SetTag11();

    // False, with the outs left alone, when the tag differs.
    bool GetBool(bool* out) const;
    bool GetDouble(double* out) const;
    bool GetTime(uint64_t* out) const;
    bool GetText(const char** out) const;
    bool GetText(const char16_t** out) const;
    bool GetBytes(const uint8_t** data, uint32_t* length) const;
    // The dictionary of a dictionary value (no reference added); null for
    // any other value.
    IVarDataDictionary* GetDictionary() const;

    bool ToBool() const;
    double ToDouble() const;
    void ConvertTo(uint16_t tag);
    // Order: tag first, then by kind. NaN doubles are equal to each other
    // and before every other double, so the order is total.
    int32_t Compare(const VarData& other) const;

    // Takes over a payload object's reference as the value of tag; a tag
    // without the payload bit releases it and keeps none.
    void Adopt(uint16_t tag, IVarDataGuts* guts);

private:
    IVarDataGuts* Guts() const;
    void SetGuts(IVarDataGuts* guts);
    uint32_t mTag = kVarDataNone;
    uint8_t mPayload[8] = {};
};
static_assert(sizeof(VarData) == 12);

// Days of a time count: count / 86,400,000,000,000 in doubles.
double TimeToDays(uint64_t nanoseconds);

// A dictionary value holding a new empty dictionary (tag 0x100C; its payload
// is null when no memory is available).
VarData NewDictionaryValue();

// A wide text's narrow form in a new buffer (delete[]) of 2 x length + 1
// bytes; null when a character has no narrow form or no memory is there.
char* QnWideToNarrowAll(const char16_t* text);
// A narrow text's wide form from the C heap (free with StubMallocFree); null
// for an empty text or when no memory is available.
char16_t* QnNarrowToWideAll(const char* text);
