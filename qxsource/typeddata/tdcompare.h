// Type comparison: how two descriptors differ, as a set of difference bits.
//
// a is the source side, b the destination side. 0 means the same type; the
// bits below say which differences need nothing, which need a conversion and
// which make the types incompatible. The option bits choose what counts.
#pragma once

#include "qxdata/td.h"
#include "qxexport.h"

// Options of CompareTDCore.
enum : int32 {
    kTDCmpNames = 0x0001,    // compare the two descriptors' names
    kTDCmpEltNames = 0x0002, // compare the elements' names only
    kTDCmpWrapperIncompatible = 0x0004,
    kTDCmpWrapperIgnore = 0x0008,
    kTDCmpIgnoreLimits = 0x0010,
    kTDCmpLooseFunctions = 0x0020,
    kTDCmpU32IsRefnum = 0x0100,
    kTDCmpBooleanAsU8 = 0x1000,
    kTDCmpConvertible = 0x2000,
    kTDCmpArraysIntoClusters = 0x4000,
    kTDCmpWrapperByName = 0x8000,
    kTDCmpNoDigitalWaveToData = 0x10000,
    kTDCmpMeasureInner = 0x20000,
};

// Result bits.
enum : int32 {
    kTDDiffNoConversion = 0x0001,
    kTDDiffStringTag = 0x0002,
    kTDDiffLimits = 0x0008,
    kTDDiffLimitsTighter = 0x000A,
    kTDDiffConvert = 0x0010,
    kTDDiffRefClass = 0x0040,
    kTDDiffEnumNames = 0x0080,
    kTDDiffIncompatible = 0x0100,
    kTDDiffDimCount = 0x0200,
    kTDDiffArrayOfOther = 0x0400,
    kTDDiffUnits = 0x0800,
    kTDDiffEltCount = 0x1000,
    kTDDiffFuncFlags = 0x2000,
    kTDDiffRefKind = 0x4000,
    kTDDiffNames = 0x8000,
};

int32 CompareTDCore(const TD* a, const TD* b, int32 flags);
int32 CompareTDIgnoreNames(const TD* a, const TD* b);
int32 CompareTDCompatible(const TD* a, const TD* b);
int32 CompareTDElementNames(const TD* a, const TD* b);
int32 CompareTDConvertible(const TD* a, const TD* b, int32 arraysIntoClusters);
int32 CompareTDMeasureInner(const TD* a, const TD* b);
// 0 both names equal or both absent, 1 one named and the other not, 2 both
// named differently.
int32 TDNamesDiffer(const TD* a, const TD* b);

// The element descriptor of the data array of a waveform flavour (its Y
// samples); null for flavours that have none.
const TD* MDTDataArrayEltTD(int32 flavor);

extern "C" {
QX_EXPORT int32 CompareTD(const TD* a, const TD* b);
QX_EXPORT int32 CompareTDForCopy(const TD* a, const TD* b);
}
