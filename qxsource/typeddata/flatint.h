// Helpers shared by the writer (flatten.cpp) and the reader (unflatten.cpp)
// of the flattened standard form. No state.
#pragma once

#include "qxsource/typeddata/flatten.h"

// Reads the session-data record of a generic refnum by its counts and drops it.
void FlatSkipSessionRecord(QXDataReader* r);

// Refnum kinds stored by the name of their registered object.
bool FlatIsNameRefnum(int32 kind);
// Whether session data follows the name of a refnum of kind at version v.
bool FlatHasSessionData(int32 kind, FlatVersion v);
// A waveform or digital waveform whose t0 is a timestamp.
bool FlatIsTimestampWaveform(const TD* mdt);
// Whether the raw memory image of td holds handles or pointers, which the
// reader never takes from the input.
bool FlatRawHoldsPointer(const TD* td);
// n stored values of a numeric or enum code into memory.
void FlatConvertNumbers(const Endianizer* order, int32 code, const uChar* stored, uChar* mem, int32 n);
// Stored bytes of one value of a numeric or enum code.
int32 FlatNumStoredSize(int32 code);
// Whether values of td take no bytes, in memory or stored: void, the
// zero-size wrapper, raw blocks of no bytes, clusters and repeats of those.
// Reading or writing any number of them is doing nothing.
bool FlatStoresNothing(const TD* td);
// Whether a run of values of td, however long, is stored as one 16-bit
// Boolean at version v: below the one-byte Boolean the writer keeps only
// the first Boolean of a run (arrays of Booleans themselves are packed),
// and repeats, measurement data and clusters of one element as large as
// the cluster hand their runs on whole.
bool FlatOldBoolRun(const TD* td, FlatVersion v);
