// The built-in type descriptors: 457 constant descriptors taken by index.
//
// The images are constant data of the program (no start-up work); the
// entries that the modules using them have not defined yet are null, and so
// are 284, 386 and 387, which stay null for good.
#pragma once

#include "qxdata/td.h"

constexpr int32 kBuiltinTDCount = 457;

enum BuiltinTDIndex : int32 {
    kBTDVoid = 0, // 1..14: the numeric of the same code
    kBTDString = 15,
    kBTDBoolean = 16,
    kBTDHandle = 17,
    kBTDEmptyCluster = 18,
    kBTDArrayOfVoid = 19,
    kBTDArrayOfBoolean = 21,
    kBTDArrayOfString = 25,
    kBTDPath = 31,
    kBTDStringKind = 33,
    kBTDFunctionNoTerminals = 40,
    kBTDArrayOfI32 = 42,
    kBTDErrorCluster = 62,
    kBTDObjectRef = 73,
    kBTDArrayOfU32 = 78,
    kBTDArrayOfPath = 103,
    kBTDVoid2 = 118,
    kBTDVariant = 279,
    kBTDDBLWaveform = 298,
    kBTDEventType = 344,
    kBTDTimestamp = 378,
    kBTDSubString = 382,
    kBTDOldWaveform = 398,
};

// The descriptor at index, or null (an index outside 0..456, or an entry not
// defined).
const TD* BuiltinTD(int32 index);
