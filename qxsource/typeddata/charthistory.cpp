// Ring-buffer histories of front-panel charts: plain values, waveforms (with
// the time continuity check that resets a history when a waveform starts
// before the last one ended) and the two-dimensional rings of intensity
// charts; and the least forms of the panel connections' side that a reset
// tells to drop a chart's extra information.
//
// A ring is a handle: {int32 capacity; [int32 width]; slots}. Every index
// taken from a history record is reduced modulo the capacity and every
// slot is checked to lie inside the handle before it is written, so a
// history record damaged elsewhere cannot make a write outside its ring.
// Calls the data operations (deep copies), the array sizing and the
// timestamp arithmetic and, through the chart seam (chartseams.h), the
// panel connections. A history belongs to the thread that updates its panel.

#include <cstring>

#include "KQTime/AbsTime.h"
#include "mgsource/debug/dbgtools.h"
#include "mgsource/memory/memory.h"
#include "mgsource/time/KQTime.h"
#include "qxsource/typeddata/arrays.h"
#include "qxsource/typeddata/chartseams.h"
#include "qxsource/typeddata/datacompare.h"
#include "qxsource/typeddata/dataops.h"
#include "qxsource/typeddata/dataopsint.h"

// ---- The panel connections' side -------------------------------------------------------------

namespace {

void NoRemotePanels(VIRec*, int32, int32) {}
int32 NoHostHistory(VIRec*, int32, int32) {
    return 0;
}
constexpr QxChartExtraInfoSeams kLeastChartExtraInfoSeams = {&NoRemotePanels, &NoHostHistory};

} // namespace

QXSeam<QxChartExtraInfoSeams> gChartExtraInfoSeams{&kLeastChartExtraInfoSeams};

void FPPClearChartExtraInfo(VIRec* vi, int32 chartIdA, int32 chartIdB) {
    if (chartIdA < 0 || chartIdB < 0) return;
    gChartExtraInfoSeams.Now().remotePanels(vi, chartIdA, chartIdB);
}

int32 RQXClearChartExtraInfo(VIRec* vi, int32 chartIdA, int32 chartIdB) {
    return gChartExtraInfoSeams.Now().host(vi, chartIdA, chartIdB);
}

// ---- Rings -----------------------------------------------------------------------------------

namespace {

struct Ring {
    int32 capacity = 0;
    uChar* slots = nullptr;
    int32 slotSize = 0;
    uChar* Slot(int32 i) const { return slots + int64(i) * slotSize; }
};

// The ring of hist with capacity c and count slots of slotSize per index
// step (rowWidth slots per index for intensity charts); false when it cannot
// hold them.
bool RingOf(const ChartHistory* hist, int32 slotSize, int32 headerOffset, int32 perIndex, Ring* r) {
    if (!hist || !hist->ring || !*hist->ring || slotSize <= 0 || headerOffset < 4) return false;
    const int32 c = TDGetI32(*hist->ring);
    if (c <= 0) return false;
    const int64 need = headerOffset + int64(c) * perIndex * slotSize;
    if (need > DSGetHandleSize(hist->ring)) {
        DWarn("chart history ring smaller than its capacity");
        return false;
    }
    r->capacity = c;
    r->slots = *hist->ring + headerOffset;
    r->slotSize = slotSize * perIndex;
    return true;
}

int32 Mod(int64 v, int32 c) {
    const int64 m = v % c;
    return int32(m < 0 ? m + c : m);
}

void Advance(ChartHistory* hist, int32 c, int32 n) {
    hist->writeIndex = Mod(int64(hist->writeIndex) + n, c);
    hist->held = int32(int64(hist->held) + n > c ? c : hist->held + n);
    hist->total += n;
}

// Copies n values (n <= c) in at most two block moves from writeIndex on.
void PutRun(const Ring& r, int32 writeIndex, const uChar* src, int32 n) {
    const int32 first = n < r.capacity - writeIndex ? n : r.capacity - writeIndex;
    std::memmove(r.Slot(writeIndex), src, size_t(int64(first) * r.slotSize));
    if (n > first) std::memmove(r.Slot(0), src + int64(first) * r.slotSize, size_t(int64(n - first) * r.slotSize));
}

// The layout of a waveform value: t0, dt and Y at their aligned offsets.
struct WfmLayout {
    const TD* yTD = nullptr;
    int32 t0 = 0, dt = 0, y = 0;
};
bool LayoutOf(const TD* wfTD, WfmLayout* l) {
    const TD* c = TDEffective(wfTD);
    if (TDCode(c) != kTDCluster || TDEltCount(c) < 3) return false;
    const TD* e = TDClusterFirstElt(c);
    int32 off = AlignDatum(e, 0);
    l->t0 = off;
    off += DataSize(e);
    e = TDNextElt(e);
    off = AlignDatum(e, off);
    l->dt = off;
    off += DataSize(e);
    e = TDNextElt(e);
    l->y = AlignDatum(e, off);
    l->yTD = TDSkipWrapper(e);
    return TDCode(l->yTD) == kTDArray;
}

int32 SampleCount(const WfmLayout& l, const uChar* wf) {
    return DOHeldCount(l.yTD, QxLoadHandle(wf + l.y));
}

// Whether wf starts before the stored waveform last ended: its t0 is
// compared with last t0 + (samples - 1) x dt.
bool StartsBeforeEnd(const WfmLayout& l, const uChar* last, const uChar* wf) {
    AbsTime lastT0, t0, span;
    std::memcpy(&lastT0, last + l.t0, sizeof lastT0);
    std::memcpy(&t0, wf + l.t0, sizeof t0);
    float64 dt;
    std::memcpy(&dt, last + l.dt, sizeof dt);
    const int32 samples = SampleCount(l, last);
    AbsTimeFromDouble(float64(samples > 0 ? samples - 1 : 0) * dt, &span);
    I128 end = AsI128(lastT0);
    const I128 add = AsI128(span);
    I128AddTo(&end, &add);
    const I128 start = AsI128(t0);
    return I128Cmp(&start, &end) < 0;
}

void ResetCounters(ChartHistory* hist) {
    hist->total = 0;
    hist->held = 0;
    hist->writeIndex = 0;
}

void ResetAndTell(ChartHistory* hist, VIRec* vi, int32 a, int32 b) {
    ResetCounters(hist);
    FPPClearChartExtraInfo(vi, a, b);
    RQXClearChartExtraInfo(vi, a, b);
}

} // namespace

int32 ChartHistoryAppend(int32 slotSize, int32 headerOffset, const void* srcIn, int32 n, ChartHistory* hist) {
    Ring r;
    if (n <= 0 || !srcIn || !RingOf(hist, slotSize, headerOffset, 1, &r)) return 0;
    const uChar* src = static_cast<const uChar*>(srcIn);
    const int32 c = r.capacity;
    hist->writeIndex = Mod(hist->writeIndex, c);
    if (n == 1) {
        std::memmove(r.Slot(hist->writeIndex), src, size_t(slotSize));
        Advance(hist, c, 1);
        return 0;
    }
    if (n > c) {
        // Only the last c values are kept; the ones passed over still count.
        const int32 skipped = n - c;
        hist->total += skipped;
        hist->writeIndex = Mod(int64(hist->writeIndex) + skipped, c);
        src += int64(skipped) * slotSize;
        n = c;
    }
    PutRun(r, hist->writeIndex, src, n);
    Advance(hist, c, n);
    return 0;
}

int32 ChartHistoryAppendWfm(int32 slotSize, int32 headerOffset, int32, int32, const void* waveforms, int32 n,
                            ChartHistory* hist, UHandle types, int32 tdOffset, VIRec* vi, int32 chartIdA,
                            int32 chartIdB) {
    Ring r;
    if (n <= 0 || !waveforms || !types || !*types || tdOffset < 0) return 0;
    if (!RingOf(hist, slotSize, headerOffset, 1, &r)) return 0;
    const TD* wfTD = TDAt(*types + tdOffset);
    WfmLayout l;
    const int32 wsz = DataSize(wfTD);
    if (!LayoutOf(wfTD, &l) || wsz > slotSize) {
        DWarn("ChartHistoryAppendWfm: not a waveform of the ring's slots");
        return 0;
    }
    const int32 c = r.capacity;
    hist->writeIndex = Mod(hist->writeIndex, c);
    const uChar* src = static_cast<const uChar*>(waveforms);
    for (int32 i = 0; i < n; ++i) {
        const uChar* wf = src + int64(i) * wsz;
        if (SampleCount(l, wf) == 0) continue;
        if (hist->held > 0 && StartsBeforeEnd(l, r.Slot(Mod(int64(hist->writeIndex) - 1, c)), wf))
            ResetAndTell(hist, vi, chartIdA, chartIdB);
        if (CopyData(wfTD, wf, r.Slot(hist->writeIndex)) != kMgErrNone) return 0;
        Advance(hist, c, 1);
    }
    return 0;
}

MgErr SpectroResetHistory(int32 slotSize, int32 headerOffset, ChartHistory* hist, int32 width, const TD* waveformTD) {
    if (!hist || !hist->ring || !*hist->ring || width < 0 || slotSize <= 0 || headerOffset < 8) return kMgErrArg;
    const int32 c = TDGetI32(*hist->ring);
    if (c <= 0) return kMgErrArg;
    const int64 slots = int64(c) * width;
    if (slots * slotSize >= kArrayByteLimit) return kMgErrMemFull;
    if (waveformTD) {
        if (SetArraySizeFromTDPtr(waveformTD, 2, &hist->ring, int32(slots))) return kMgErrMemFull;
    } else if (DSSetHSzClr(hist->ring, headerOffset + int32(slots) * slotSize)) {
        return kMgErrMemFull;
    }
    TDPutI32(*hist->ring, c);
    TDPutI32(*hist->ring + 4, width);
    ResetCounters(hist);
    return kMgErrNone;
}

MgErr SpectroAccum(int32 slotSize, int32 headerOffset, int32, int32, UHandle* src, ChartHistory* hist, int32,
                   const TD* waveformTD, int32 waveformMode, VIRec* vi, int32 chartIdA, int32 chartIdB) {
    if (!src || !hist || !hist->ring || !*hist->ring || headerOffset < 8) return kMgErrNone;
    UHandle s = QxLoadHandle(src);
    int32 rows, width;
    WfmLayout l;
    if (waveformMode) {
        if (!waveformTD) {
            DWarn("SpectroAccum: need etdp");
            return kMgErrArg;
        }
        if (!LayoutOf(waveformTD, &l)) return kMgErrArg;
        width = s ? TDGetI32(*s) : 0;
        const int32 wsz = DataSize(waveformTD);
        if (width <= 0 || int64(width) * wsz > DSGetHandleSize(s) - 4) return kMgErrNone;
        bool any = false;
        for (int32 i = 0; i < width && !any; ++i)
            any = SampleCount(l, *s + 4 + int64(i) * wsz) > 0;
        if (!any) return kMgErrNone;
        rows = 1;
    } else {
        if (!s || DSGetHandleSize(s) < 8) return kMgErrNone;
        rows = TDGetI32(*s);
        width = TDGetI32(*s + 4);
        if (rows <= 0 || width < 0) return kMgErrNone;
        if (int64(rows) * width * slotSize > DSGetHandleSize(s) - 8) {
            DWarn("SpectroAccum: rows exceed their array");
            return kMgErrNone;
        }
    }
    if (width != TDGetI32(*hist->ring + 4)) {
        if (MgErr err = SpectroResetHistory(slotSize, headerOffset, hist, width, waveformMode ? waveformTD : nullptr))
            return err;
    }
    Ring r;
    if (!RingOf(hist, slotSize, headerOffset, width, &r) || width == 0) return kMgErrNone;
    const int32 c = r.capacity;
    hist->writeIndex = Mod(hist->writeIndex, c);
    if (waveformMode) {
        const int32 wsz = DataSize(waveformTD);
        const uChar* row = *s + 4;
        // The continuity check compares the first waveforms of the rows.
        if (hist->held > 0 && StartsBeforeEnd(l, r.Slot(Mod(int64(hist->writeIndex) - 1, c)), row))
            ResetAndTell(hist, vi, chartIdA, chartIdB);
        uChar* slot = r.Slot(hist->writeIndex);
        for (int32 i = 0; i < width; ++i)
            if (MgErr err = CopyData(waveformTD, row + int64(i) * wsz, slot + int64(i) * slotSize)) return err;
        Advance(hist, c, 1);
        return kMgErrNone;
    }
    const uChar* data = *s + 8;
    if (rows > c) {
        const int32 skipped = rows - c;
        hist->total += skipped;
        hist->writeIndex = Mod(int64(hist->writeIndex) + skipped, c);
        data += int64(skipped) * r.slotSize;
        rows = c;
    }
    PutRun(r, hist->writeIndex, data, rows);
    Advance(hist, c, rows);
    return kMgErrNone;
}
