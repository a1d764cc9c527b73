// The engine's waveform objects (interfaces in kqcom/wdtwaveform.h): an
// object holds a type descriptor and a data pointer and works on that data
// in place. Owners (made by WDTCreateWaveformObject) free their data on the
// last Release; views (WDTNewView, GetItem, the conversions) look into data
// that belongs to someone else and must go before it does.
//
// No locks: an object and its data are used by one thread at a time.

#pragma once

#include "kqcom/wdtwaveform.h"
#include "qxdata/td.h"

// The kind of the waveform data of td (for an array descriptor, of its
// element); 0 when td is not measurement data.
int32 WDTElementKind(const TD* td);
// Whether object is one of the engine's waveform objects.
bool WDTIsOwnObject(const void* object);

// A new owner object over default data of the flavor (its array when
// isArray), answering IWDTWaveformArray when isArray, else IWDTWaveform.
KQResult WDTCreateWaveformObject(void** out, int16 flavor, int32 isArray);
// A view on data (a waveform, or the address of an array handle when
// isArray); null when td is not measurement data or memory is short.
void* WDTNewView(const TD* td, void* data, int32 isArray);
// 1: the single-waveform table, 2: the array table, 3: the one-element
// table; null otherwise (reported).
const void* WDTGetInterfaceTable(int32 selector);
// Objects alive (diagnostics and tests).
int32 WDTLiveObjects();
