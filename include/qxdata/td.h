// Type descriptors: the record that describes every value of the engine.
//
// A descriptor is a self-sized run of bytes: {uint16 size; uint8 code;
// uint8 flags; body}. Composite descriptors hold their element descriptors
// inline, back to back; a descriptor is always stepped over by its size.
// In memory every field is native (little-endian); the stored form is
// big-endian (tdstandard). Sizes are even; an appended name (flag 0x40) is a
// short string that ends the descriptor, padded to even length.
//
// Descriptors may lie at any address (inside files, messages, type maps), so
// every field is read and written through the accessors below, never through
// a cast. `TD` is only a name for "the first byte of a descriptor".
//
// The walkers of this header trust their input: a descriptor that came from
// outside (a file, the wire, the host) must have passed TDValidate
// (qxsource/typeddata/tdvalidate.h) first. A descriptor they cannot handle is a fault of
// the caller and is reported at the fatal severity.
#pragma once

#include <cstring>

#include "qxexport.h"
#include "qxtypes.h"

struct TD {
    uChar hdr[4];
};
static_assert(sizeof(TD) == 4 && alignof(TD) == 1);

// ---------------------------------------------------------------------------
// Field access at any address.
inline uInt16 TDGetU16(const void* p) {
    uInt16 v;
    std::memcpy(&v, p, 2);
    return v;
}
inline int16 TDGetI16(const void* p) {
    int16 v;
    std::memcpy(&v, p, 2);
    return v;
}
inline int32 TDGetI32(const void* p) {
    int32 v;
    std::memcpy(&v, p, 4);
    return v;
}
inline uInt32 TDGetU32(const void* p) {
    uInt32 v;
    std::memcpy(&v, p, 4);
    return v;
}
inline void TDPutU16(void* p, uInt16 v) {
    std::memcpy(p, &v, 2);
}
inline void TDPutI32(void* p, int32 v) {
    std::memcpy(p, &v, 4);
}

// ---------------------------------------------------------------------------
// Type codes.
enum TypeCode : uInt8 {
    kTDVoid = 0x00,
    kTDI8 = 0x01,
    kTDI16 = 0x02,
    kTDI32 = 0x03,
    kTDI64 = 0x04,
    kTDU8 = 0x05,
    kTDU16 = 0x06,
    kTDU32 = 0x07,
    kTDU64 = 0x08,
    kTDSGL = 0x09,
    kTDDBL = 0x0A,
    kTDEXT = 0x0B,
    kTDCSG = 0x0C,
    kTDCDB = 0x0D,
    kTDCXT = 0x0E,
    kTDEnumU8 = 0x15,
    kTDEnumU16 = 0x16,
    kTDEnumU32 = 0x17,
    kTDUnitSGL = 0x19, // 0x19..0x1E: SGL..CXT with a unit
    kTDUnitCXT = 0x1E,
    boolU16Code = 0x20, // obsolete 16-bit Boolean of old stored data
    kTDBoolean = 0x21,
    kTDString = 0x30,
    handleCode = 0x31,
    kTDPath = 0x32,
    kTDStringKind = 0x33, // a string written to XML without escaping
    kTDHandle34 = 0x34,
    kTDHandle35 = 0x35,
    kTDChannelTag = 0x37,
    kTDSubString = 0x3F,
    kTDArray = 0x40,
    kTDArrayHandle = 0x41,
    kTDSubArray = 0x4F,
    kTDCluster = 0x50,
    kTDTagged = 0x52,
    kTDVariant = 0x53,
    kTDMeasure = 0x54,
    kTDRawBlock = 0x60,
    kTDRawWrapper = 0x61,
    kTDZeroWrapper = 0x62,
    kTDAlignedBlock = 0x63,
    kTDRepeat = 0x64,
    kTDRefnum = 0x70,
    kTDOpaque71 = 0x71,
    kTDOpaque72 = 0x72,
    kTDOpaque80 = 0x80,
    kTDOpaque81 = 0x81,
    kTDOpaqueWrapper = 0x83,
    kTDExtData = 0x84,
    functionCode = 0xF0,
    NamedTypeWrapper = 0xF1,
    polyVICode = 0xF2,
};

// Flag bits (the high byte of the type word).
enum : uInt8 {
    kTDFlagOneClass = 0x01, // generic-class refnum: one class string instead of two
    kTDFlagDefaultIsBuiltin = 0x08,
    kTDFlagNoHandles = 0x10,  // cluster: its data holds no handles
    kTDFlagOwnDefault = 0x20, // data-space element with a default of its own
    kTDFlagName = 0x40,       // a name is appended
};

// Refnum kinds (the uint16 after a refnum's header).
enum RefnumKind : uInt16 {
    kRefUntyped = 0,
    kRefDataLog = 1,
    kRefByteStream = 2,
    kRefDevice = 3,
    kRefOccurrence = 4,
    kRefTCP = 5,
    kRefOldVisa = 6,
    kRefActiveX = 7,
    kRefQXObject = 8,
    kRefMenu = 9,
    kRefOldIVI = 10,
    kRefVidra = 11,
    kRefUnused12 = 12,
    kRefTessline = 13,
    kRefVISA = 14,
    kRefIVI = 15,
    kRefUDP = 16,
    kRefNotifier = 17,
    kRefQueue = 18,
    kRefIrda = 19,
    kRefGeneric = 20,
    kRefGenericTag = 21,
    kRefUnusedSamplix = 22,
    kRefEventReg = 23,
    kRefDotNet = 24,
    kRefUserEvent = 25,
    kRefGenericDeepCopy = 26,
    kRefEventCallback = 27,
    kRefGenericByRefFlatten = 28,
    kRefGenericTagByRefFlatten = 29,
    kRefUnusedNRefnumKind = 30,
    kRefSpecialQXObject = 31,
    kRefKindCount = 32,
};

// Measurement-data flavours (the uint16 after a 0x54 header).
enum MDTFlavor : int16 {
    kMDTNone = 0,
    kMDTOldWaveform = 1,
    kMDTI16Waveform = 2,
    kMDTDBLWaveform = 3,
    kMDTSGLWaveform = 5,
    kMDTTimestamp = 6,
    kMDTDigitalData = 7,
    kMDTDigitalWaveform = 8,
    kMDTDynamicData = 9,
    kMDTEXTWaveform = 10,
    kMDTU8Waveform = 11,
    kMDTU16Waveform = 12,
    kMDTU32Waveform = 13,
    kMDTI8Waveform = 14,
    kMDTI32Waveform = 15,
    kMDTCSGWaveform = 16,
    kMDTCDBWaveform = 17,
    kMDTCXTWaveform = 18,
};

// External-data kinds (the int16 of a 0x84 descriptor); only kind 1, the
// ActiveX variant, has data.
enum ExtDataTypeKind : int16 {
    kExtDataActiveXVariant = 1,
    kExtDataKind2 = 2,
    kExtDataKind3 = 3,
};

// ---------------------------------------------------------------------------
// Size limits of strings and paths and array dimension sizes: -1 variable,
// 0..0x7FFFFFFF bounded, bit 31 set (other than -1) fixed at value & 0x7FFFFFFF.
constexpr int32 kTDVariable = -1;
constexpr bool TDLimitIsVariable(int32 v) {
    return v == -1;
}
constexpr bool TDLimitIsFixed(int32 v) {
    return v < -1;
}
constexpr bool TDLimitIsBounded(int32 v) {
    return v >= 0;
}
constexpr int32 TDLimitCount(int32 v) {
    return v & 0x7FFFFFFF;
}
constexpr int32 TDLimitFixed(int32 count) {
    return int32(uInt32(count) | 0x80000000u);
}

// ---------------------------------------------------------------------------
// Header access.
inline int32 TDSize(const TD* td) {
    return TDGetU16(td->hdr);
}
inline uInt8 TDCode(const TD* td) {
    return td->hdr[2];
}
inline uInt8 TDFlags(const TD* td) {
    return td->hdr[3];
}
// The type word: code in the low byte, flags in the high byte.
inline uInt16 TDTypeWord(const TD* td) {
    return uInt16(td->hdr[2] | td->hdr[3] << 8);
}
inline const uChar* TDBytes(const TD* td) {
    return td->hdr;
}
inline uChar* TDBytes(TD* td) {
    return td->hdr;
}
inline const TD* TDAt(const void* p) {
    return static_cast<const TD*>(p);
}
inline TD* TDAt(void* p) {
    return static_cast<TD*>(p);
}
inline bool TDHasName(const TD* td) {
    return (TDFlags(td) & kTDFlagName) != 0;
}
inline bool TDCodeIsNumeric(int32 code) {
    return code >= 0x01 && code <= 0x1E;
}
inline bool TDCodeIsEnum(int32 code) {
    return code >= kTDEnumU8 && code <= kTDEnumU32;
}
inline bool TDCodeHasUnit(int32 code) {
    return code >= kTDUnitSGL && code <= kTDUnitCXT;
}
inline bool TDCodeIsArray(int32 code) {
    return code == kTDArray || code == kTDSubArray;
}
// The refnum kind of a refnum descriptor (no wrapper skipping).
inline uInt16 TDRefnumKind(const TD* td) {
    return TDGetU16(td->hdr + 4);
}
// Array dimension count and dimension i (0x40, 0x41, 0x4F).
inline int32 TDArrayDims(const TD* td) {
    return TDGetU16(td->hdr + 4);
}
inline int32 TDArrayDim(const TD* td, int32 i) {
    return TDGetI32(td->hdr + 6 + 4 * i);
}
inline const TD* TDArrayElt(const TD* td) {
    return TDAt(td->hdr + 6 + 4 * TDArrayDims(td));
}
// The same under the name the execution system's callers use.
inline const TD* TDArrayEltTD(const TD* td) {
    return TDArrayElt(td);
}
// The int32 limit of strings, paths, string kinds, channel tags and substrings.
inline int32 TDStringLimit(const TD* td) {
    return TDGetI32(td->hdr + 4);
}
// Element count of a cluster or tagged form, count of a repeat.
inline int32 TDEltCount(const TD* td) {
    return TDGetU16(td->hdr + 4);
}

// ---------------------------------------------------------------------------
// Walking.
const TD* TDSkipWrapper(const TD* td);
const TD* TDEffective(const TD* td);
// Small accessors of the effective descriptor (wrappers skipped): a string
// (0x30 or 0x3F), an array (0x40 or 0x4F), the body after its 4-byte header.
inline bool TDIsString(const TD* td) {
    const uInt8 code = TDCode(TDEffective(td));
    return code == 0x30 || code == 0x3F;
}
inline bool TDIsArray(const TD* td) {
    const uInt8 code = TDCode(TDEffective(td));
    return code == 0x40 || code == 0x4F;
}
inline const uChar* TDBody(const TD* td) {
    return TDBytes(TDEffective(td)) + 4;
}
inline const TD* TDNextElt(const TD* td) {
    return TDAt(td->hdr + TDSize(td));
}
inline const TD* TDClusterFirstElt(const TD* td) {
    return TDAt(td->hdr + 6);
}
// Whether f answers true for any of n descriptors laid back to back from first.
template <class F> bool TDAnyOf(const TD* first, int32 n, F f) {
    for (int32 i = 0; i < n; ++i, first = TDNextElt(first))
        if (f(first)) return true;
    return false;
}
// Calls f on each of n descriptors laid back to back from first (f may
// rewrite them but not change their sizes).
template <class F> void TDEachOf(TD* first, int32 n, F f) {
    for (int32 i = 0; i < n; ++i, first = TDAt(TDBytes(first) + TDSize(first)))
        f(first);
}
// Element n of a cluster, tagged form, repeat (element 0) or function
// descriptor (terminal n); n may equal the count.
const TD* TDNthElt(const TD* td, int32 n);
// Byte offset of element n of the cluster descriptor that lies at offset in h.
int32 TDNthEltOffset(UHandle h, int32 offset, int32 n);
// The inner descriptor of a named wrapper (no repetition).
const TD* TDWrapperInner(const TD* wrapper);

// Sizes, alignment and limits.
int32 DataSizeCore(const TD* td, int32 mode);
int32 AlignDatumCore(const TD* td, int32 offset, int32 mode);
int32 TDAlignedOffset(const TD* td, int32 offset);
void* TDAlignedPtr(const TD* td, void* p);
int32 TDDataBits(const TD* td);
int32 TDFixedEltCount(const TD* array);
int32 TDEltCapacity(const TD* array);
bool TDHasFixedFlatSize(const TD* td);
bool TDHasSizeLimits(const TD* td);
bool TDClearBounds(TD* td, bool clear);

// Tests.
bool DefinedType(const TD* td);
int32 TDHasHandles(const TD* td);
int32 TDHasHandlesFlat(const TD* td);
bool TDHasBoolean(const TD* td);
bool TDIsSubView(const TD* td);
bool TDEnumNamesDiffer(const TD* a, const TD* b);
int16 TDEnumItemIndex(const TD* en, ConstPStr name);
// Item i of an enum (no check of i).
ConstPStr TDEnumItem(const TD* en, int32 i);
bool TDIsExtVariant(const TD* td);
bool TDIsQXObjectRefnum(const TD* td);
bool TDIsActiveXRefnum(const TD* td);
bool TDIsIVICOMRefNum(const TD* td);

// Names.
ConstPStr TDName(const TD* td);
// Where the appended name of td would begin (offset from td), whether or not
// flag 0x40 is set; -1 for codes that cannot carry a name.
int32 TDNameOffset(const TD* td);

// Measurement data.
int16 TDGetMDTFlavor(const TD* td);
void SetMDTFlavor(TD* td, int16 flavor);
bool TDIsWaveform(const TD* td);
bool TDIsDynamicData(const TD* td);
bool TDIsDigitalWaveform(const TD* td);
bool TDIsDigital(const TD* td);
bool TDIsWaveformOrDigital(const TD* td);
bool TDIsTimeStamp(const TD* td);
bool TDIsDBLWaveformArray(const TD* td);
bool MDTFlavorIsWaveform(int32 flavor);
const TD* TDDynamicDataWaveforms(const TD* td);
const TD* TDDynamicDataWaveformTD(const TD* td);
const TD* TDDynamicDataOrSelf(const TD* td);

// Number of bits needed for v (0 for 0).
int32 BitLength(uInt32 v);

extern "C" {
// Exported for external code: element n of a composite; bytes of a value in
// memory; an offset raised to the alignment of a type.
QX_EXPORT TD* NthTDPtr(TD* td, int32 n);
QX_EXPORT int32 DataSize(const TD* td);
QX_EXPORT QX_CALLBACK int32 AlignDatum(const TD* td, int32 offset) noexcept;
}
