// The waveform conversions of the external-code function table (the entries
// after the automation ones, cintfuncs.cpp): waveform data between an engine
// value and a waveform object of the component core. The converters belong
// to the engine side of publishing, above the servers; they come through
// this seam, which the composition root installs.
//
// Least table: both conversions answer 53 (the service is absent) and touch
// none of their outputs.
#pragma once

#include "kqcom/wdtwaveform.h"
#include "qxseams.h"
#include "qxtypes.h"

struct CIntKQCOMSeams {
    // An engine value (td, data; for arrays the array handle's address) into
    // the waveform object; isArray 0: one waveform, 1: a 1-D array.
    MgErr (*dataToKQCOM)(void* data, const void* td, IUnknown* object, int32 isArray);
    // The waveform object into the engine value.
    MgErr (*kqcomToData)(IUnknown* object, const void* td, void* data, int32 isArray);
};

extern QXSeam<CIntKQCOMSeams> gCIntKQCOMSeams;
