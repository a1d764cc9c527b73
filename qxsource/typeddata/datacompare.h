// Per-type equality of values, the data spaces built from flattened default
// data (and the defaults produced back from a data space), the locking of
// the string and array handles inside a value into plain pointers for
// external code, and the ring-buffer histories of front-panel charts.
#pragma once

#include "qxdata/td.h"
#include "qxexport.h"
#include "qxtypes.h"

// ---- Comparison ------------------------------------------------------------------------

// 0 when the two values of td are equal; otherwise the difference of the
// first differing bytes (a deterministic order, not a numeric one), or of
// counts and sizes. Never fails: what cannot be compared counts as equal.
int32 CompareData(const TD* td, const void* a, const void* b);

// ---- Data spaces and their flattened defaults ------------------------------------------------

// Flags of the default-data routines: bit 0x02 stores every element that
// has a default of its own, even when it equals the type's built-in one.
// The other bits are flatten flags.
constexpr int32 kDefaultsStoreAll = 0x02;

// The largest data space a type may ask for. The type map may be a file's,
// and a few bytes of a descriptor can make a block of gigabytes; a type past
// this, or whose defaults ask for more than InflateDefData's allowance
// (dataops.h), gets no data space.
constexpr int32 kDataSpaceAllowance = 16 << 20;

// A data space (an aligned block) of the cluster *tdH with the defaults of
// flatDefaults (an AZ handle, may be null); null on failure.
UHandle NewDataSpaceFromTD(TD** tdH, UHandle flatDefaults, int32 flags);
// As NewDataSpaceFromTD, but defaults that end before every stored element
// was read are corrupt: null (the VI loader's reading of stored defaults).
UHandle NewDataSpaceFromTDStrict(TD** tdH, UHandle flatDefaults, int32 flags);
// Fills the elements of cluster (at offset in the data space ds) from the
// flattened defaults at pos; the bytes consumed, negative on failure.
int32 BuildDefClustData(UHandle flatDefaults, int32 pos, const TD* cluster, UHandle ds, int32 offset, int32 remaining,
                        int32* endOffset, int32 flags);
// The flattened defaults of the data space (null *out when nothing is stored).
MgErr BuildDefaultsFromDS(UHandle ds, TD** tdH, int32 flags, UHandle* out);

// ---- Handle locking (slots 489-491) -------------------------------------------------------

// The list handle: {int32 count; UHandle handles[]}; count is the write
// cursor of LockFlat and the read cursor of UnlockUnflat.
int32 CountDataHandles(const TD* td, const void* data, int32* count);
extern "C" {
QX_CALLBACK int32 LockFlat(void* data, void* parallel, UHandle types, int32 tdOffset, UHandle list) noexcept;
QX_CALLBACK int32 UnlockUnflat(void* data, void* parallel, UHandle types, int32 tdOffset, UHandle list) noexcept;
QX_CALLBACK Bool32 LockFlatCount(UHandle types, int32 tdOffset, const void* data, int32* count) noexcept;
}

// ---- Chart histories -----------------------------------------------------------------------

// The ring's handle begins with its capacity (int32) and, for the intensity
// chart, the row width; slot i lies at ring data + header offset + i x slot
// size.
struct ChartHistory {
    int32 total;      // values ever appended
    int32 held;       // values now in the ring (at most the capacity)
    int32 writeIndex; // slot of the next value
    UHandle ring;
};
static_assert(sizeof(ChartHistory) == 16);

struct VIRec;

// Appends n values of slotSize bytes.
int32 ChartHistoryAppend(int32 slotSize, int32 headerOffset, const void* src, int32 n, ChartHistory* hist);
// Appends n waveforms (the waveform TD at tdOffset of the type block); a
// waveform starting before the end of the last one resets the history and
// tells the panel connections to drop the chart's extra information.
int32 ChartHistoryAppendWfm(int32 slotSize, int32 headerOffset, int32 unused1, int32 unused2, const void* waveforms,
                            int32 n, ChartHistory* hist, UHandle types, int32 tdOffset, VIRec* vi, int32 chartIdA,
                            int32 chartIdB);
// Appends rows to the two-dimensional ring of an intensity chart: a 2-D
// array handle of rows x width, or (waveform mode) one row of the waveforms
// of an array. 1 without a waveform TD in waveform mode, 2 for memory.
MgErr SpectroAccum(int32 slotSize, int32 headerOffset, int32 unused1, int32 unused2, UHandle* src, ChartHistory* hist,
                   int32 unused3, const TD* waveformTD, int32 waveformMode, VIRec* vi, int32 chartIdA, int32 chartIdB);
// Empties the ring and sizes it to its capacity times width slots.
MgErr SpectroResetHistory(int32 slotSize, int32 headerOffset, ChartHistory* hist, int32 width, const TD* waveformTD);

// The panel connections' side (remote panels and the host connection),
// reached through the chart seam (qxsource/typeddata/chartseams.h).
void FPPClearChartExtraInfo(VIRec* vi, int32 chartIdA, int32 chartIdB);
int32 RQXClearChartExtraInfo(VIRec* vi, int32 chartIdA, int32 chartIdB);
