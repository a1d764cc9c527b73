// A real-time point's attribute record and the parser of point names.
//
// PointAttributes is what a point server says about a point (its value type,
// access rights, three numbers and a text), each field present only when its
// bit is in the mask. Clients see it in the packed client form below. Point
// names have the form \\machine\process\point; ParsePointName splits one
// into its three parts before a point is created.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

// Presence bits of PointAttributes.
constexpr uint32_t kAttrValueType = 0x02;
constexpr uint32_t kAttrAccess = 0x04;
constexpr uint32_t kAttrSecond16 = 0x08;
constexpr uint32_t kAttrNumber1 = 0x10;
constexpr uint32_t kAttrNumber2 = 0x20;
constexpr uint32_t kAttrNumber3 = 0x40;
constexpr uint32_t kAttrText = 0x80;

// Access rights bits.
constexpr int32_t kAccessRead = 0x10;
constexpr int32_t kAccessWrite = 0x20;
// In an attribute update: the point has moved; locate it again.
constexpr int32_t kAccessRelocate = 0x08;

// The client form: 46 bytes without gaps. The text is a NUL-terminated wide
// copy from the C heap (free with StubMallocFree), null when absent; whoever
// receives the record frees it.
struct __attribute__((packed)) PointAttributesClient {
    uint32_t mask;
    uint32_t reserved;
    uint16_t valueType;
    uint16_t second16;
    uint16_t reserved16;
    int32_t access;
    double numbers[3];
    char16_t* text;
};
static_assert(sizeof(PointAttributesClient) == 46);
static_assert(offsetof(PointAttributesClient, valueType) == 8);
static_assert(offsetof(PointAttributesClient, access) == 14);
static_assert(offsetof(PointAttributesClient, numbers) == 18);
static_assert(offsetof(PointAttributesClient, text) == 42);

class PointAttributes {
public:
    PointAttributes() = default;
    PointAttributes(const PointAttributes& other) = default;
    PointAttributes& operator=(const PointAttributes& other) = default;
    ~PointAttributes() = default;

    // Equal masks and, for each present field, equal fields (numbers as
    // doubles with a NaN equal to anything, the text ignoring case).
    bool Compare(const PointAttributes& other) const;
    // Becomes a copy of other unless the two compare equal.
    void Assign(const PointAttributes& other);
    // Takes each field present in other and sets its bit.
    void Merge(const PointAttributes& other);
    // Fills out for a client that asked for out->mask (0: the value type,
    // the second 16-bit value and the access rights, mask 0x0E).
    void CopyOut(PointAttributesClient* out) const;
    // Every field, present or not; the text only when present.
    void ToClientForm(PointAttributesClient* out) const;
    // Reads the message form at *cursor, never past end: true and the
    // cursor past it; false (this record unchanged, the cursor unmoved)
    // when a present field would pass end or its text is malformed.
    bool Read(const uint8_t** cursor, const uint8_t* end);

    uint32_t mask = 0;
    uint16_t valueType = 0;
    uint16_t second16 = 0;
    uint16_t reserved16 = 0;
    int32_t access = 0;
    double numbers[3] = {0, 0, 0};
    std::u16string text;
};

// Frees the text copy of a client-form record and nulls it.
void FreeClientText(PointAttributesClient* rec);

// Results of ParsePointName.
constexpr int32_t kNameNoLeadingSeps = int32_t(0x8ABC0100);
constexpr int32_t kNameThirdSep = int32_t(0x8ABC0101);
constexpr int32_t kNameEmpty = int32_t(0x8ABC0022);
constexpr int32_t kNameBadMachine = int32_t(0x8ABC0023);
constexpr int32_t kNameMachineEnd = int32_t(0x8ABC0024);
constexpr int32_t kNameNoProcess = int32_t(0x8ABC0025);
constexpr int32_t kNameBadProcess = int32_t(0x8ABC0026);
constexpr int32_t kNameNoPoint = int32_t(0x8ABC0027);
constexpr int32_t kNameDoubleSep = int32_t(0x8ABC0102);
constexpr int32_t kNameOpenQuote = int32_t(0x8ABC0104);
constexpr int32_t kNameEmptyToken = int32_t(0x8ABC0030);
constexpr int32_t kNameTrailing = int32_t(0x8ABC0028);

// Splits \\machine\process\point. 0 and the three parts as they stand in the
// name; otherwise the first error met and the outputs untouched. A null name
// is the empty one.
int32_t ParsePointName(const char16_t* name, std::u16string* machine, std::u16string* process, std::u16string* point);
