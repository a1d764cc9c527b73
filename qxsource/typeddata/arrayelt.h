// Per-element operations of the array routines: default, free and deep copy
// of one value by its type descriptor.
//
// These are the least forms the array routines need until the data
// operations by type exist as a module of their own; they cover the values
// arrays hold in practice (numerics, Booleans, enums, refnums and other flat
// forms, strings of every bound kind, arrays and clusters of those). Any
// other code that owns memory (paths, raw handles, variants, measurement
// data) is reported at DWarn severity and answered with error 1 (free: the
// report only).
//
// Handle variables inside values may lie at any address (data is packed):
// they are read and written through QxLoadHandle and QxStoreHandle (and
// int32 fields through TDGetI32 and TDPutI32).
#pragma once

#include <cstring>

#include "qxdata/td.h"
#include "qxtypes.h"

inline UHandle QxLoadHandle(const void* var) {
    UHandle h;
    std::memcpy(&h, var, sizeof h);
    return h;
}
inline void QxStoreHandle(void* var, UHandle h) {
    std::memcpy(var, &h, sizeof h);
}

// Writes the default value of td over the DataSize bytes at data (zero
// first; bounded and fixed strings and arrays get their preallocated room).
MgErr QxEltInflate(const TD* td, void* data);
// Frees every handle inside the value at data and zeroes its variables.
void QxEltDeflate(const TD* td, void* data);
// Frees the handles of count values laid out back to back from data.
void QxEltDeflateRun(const TD* td, void* data, int32 count);
// Replaces the value at dst (a valid value of td, possibly zero) by a deep
// copy of the value at src. On failure dst holds a valid value.
MgErr QxEltCopy(const TD* td, const void* src, void* dst);
