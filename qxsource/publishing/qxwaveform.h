// Waveforms for component code: the interval comparison and the
// check-and-copy routine compiled code calls, and (qxwaveformobj.h) the
// reference-counted objects that look into engine waveforms.
//
// An engine DBL waveform is {t0 timestamp, dt, Y: 1-D DBL array, error
// {status, code, source}, attributes}, laid out as its type descriptor says
// (QXWaveLayoutOf); arrays of them are 1-D array handles.

#pragma once

#include "qxdata/td.h"
#include "qxtypes.h"

struct GenCodeEntry;

// Byte offsets inside one waveform (analog or digital) and its size.
struct QXWaveLayout {
    int32 t0 = 0;
    int32 dt = 0;
    int32 y = 0;
    int32 status = 0;
    int32 code = 0;
    int32 source = 0;
    int32 attributes = 0;
    int32 size = 0;
};
// False when td is not a waveform or digital waveform descriptor.
bool QXWaveLayoutOf(const TD* td, QXWaveLayout* out);

// Whether two sample intervals agree to six significant decimal digits
// (NaN agrees with nothing; infinities only with themselves).
bool WDTDtEqual(float64 x, float64 y);

// Flags of WDTCheckDtAndCopy.
enum : int32 {
    kWDTAIsArray = 1,
    kWDTBIsArray = 2,
    kWDTCheck = 4,
};
// a, b and out are DBL waveforms or (flags) 1-D array handles of them; out
// is an array when a or b is. Check: -1802 at the first pair of intervals
// that differ. Copy (a single, b an array): b's elements into out's, as
// many as both have; the first copy error. Otherwise 0.
MgErr WDTCheckDtAndCopy(void* a, void* b, void* out, int32 flags) noexcept;

// The run-time routine entries of waveforms.
const GenCodeEntry* WaveformGenCodeList(int32* count);
