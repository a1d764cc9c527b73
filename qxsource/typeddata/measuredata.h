// Measurement data: the descriptor objects of every flavour (waveforms of
// twelve sample types, the old waveform layout, timestamps, digital data,
// digital waveforms, dynamic data), their defaults and default tests, and the
// conversions between flavours, between the old and new waveform layouts and
// between dynamic data and plain values.
//
// The objects and their descriptors are constant data built once (the first
// MDTForFlavor call, thread-safe) and never freed. The data operations call
// the module directly: it needs no set-up.
#pragma once

#include "qxdata/td.h"
#include "qxexport.h"
#include "qxtypes.h"

struct GenCodeEntry;

enum class MDTClass : int32 { kWaveform, kTimestamp, kDigitalData, kDigitalWaveform, kDynamicData };

// The descriptor object of one flavour.
struct MeasureDataType {
    uInt16 flavor;
    MDTClass cls;
    const uInt16* family; // zero-terminated list of related flavours, or null
    const TD* valueTD;    // the 0x54 descriptor
    const TD* arrayTD;    // 1-D array of the value descriptor; null for dynamic data
    const char* tagName;
    const TD* yElementTD; // waveforms: the element of Y; otherwise null
};

// The object of a flavour 1-18 (4 has none); "Bad flavor %d" and null beyond.
const MeasureDataType* MDTForFlavor(int16 flavor);
const MeasureDataType* MDTForTD(const TD* td);
// A flavour's value (0x54) and array descriptors; null for a flavour that is
// not defined (and for the array of dynamic data).
const TD* MDTFlavorTD(int16 flavor);
const TD* MDTFlavorArrayTD(int16 flavor);
// Whether the descriptor holds, through arrays and clusters, a waveform or
// digital waveform whose t0 is a timestamp.
bool TDHasTimestampWaveform(const TD* td);
// The value of mdt (any 0x54 descriptor) set to its flavour's default.
MgErr MDTInflateDefault(const TD* mdt, void* data, int32 fillMissing);
bool MDTIsDefault(const TD* mdt, const void* data);
// Copy with conversion between two measurement-data descriptors.
MgErr MDTCopyConvert(const TD* srcTD, const TD* dstTD, const void* src, void* dst, int32 flags);
// Dynamic data to and from other kinds (a flavour, or minus a type code).
MgErr MDTConvertDynamic(int32 srcKind, const TD* srcTD, const void* src, int32 dstKind, const TD* dstTD, void* dst);
// The dynamic-data array sized to one DBL waveform (t0 now, dt 1.0).
MgErr NewDefaultDynamicData(UHandle* arrayVar, UPtr* first);

extern "C" {
QX_CALLBACK MgErr CopyConvertMeasureData(const void* src, void* dst, int16 srcFlavor, int16 dstFlavor,
                                         int32 flags) noexcept;
QX_CALLBACK MgErr ConvertDynamicData(const void* src, void* dst, int16 srcKind, int16 dstKind, int32 flags) noexcept;
// Handles of 1-D arrays of DBL waveforms. Append: dst becomes a copy of src
// when it is empty or replace is set, else src's waveforms are copied behind
// dst's. Index: dst holds src's waveform at index, or nothing when index is
// out of range. Both answer the resize's error or that of the last copy.
QX_CALLBACK MgErr AppendDBLWaveforms(UHandle* src, UHandle* dst, int32 replace) noexcept;
QX_CALLBACK MgErr IndexDBLWaveforms(UHandle* src, UHandle* dst, int32 index) noexcept;
}
void MultiWordAddU64(uInt64* p, int32 stride, uInt64 addend, int32 count);
void MultiWordFill(uInt32* p, int32 count, const uInt32* value);

const GenCodeEntry* MeasureDataGenCodeList(int32* count);
