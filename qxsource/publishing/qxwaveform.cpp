// Waveform layout, interval comparison and the check-and-copy routine.

#include "qxsource/publishing/qxwaveform.h"

#include <cmath>
#include <cstring>

#include "qxsource/typeddata/copyconv.h"
#include "qxsource/typeddata/gencode.h"
#include "qxsource/typeddata/measuredata.h"

namespace {

constexpr MgErr kDtMismatch = -1802;

// The elements of a cluster descriptor from offset base: their count.
int32 ClusterOffsets(const TD* cluster, int32 base, const TD** tds, int32* offsets, int32 max) {
    cluster = TDSkipWrapper(cluster);
    if (TDCode(cluster) != kTDCluster) return 0;
    // The count is capped at max so that tds and offsets, which the caller sized, are not overrun.
    // The caller detects a cluster that is too short by comparing the answer with the count it
    // needs.
    const int32 n = TDEltCount(cluster) < max ? TDEltCount(cluster) : max;
    const TD* e = TDClusterFirstElt(cluster);
    int32 off = base;
    for (int32 i = 0; i < n; ++i, e = TDNextElt(e)) {
        // The running offset is aligned for the element before it is recorded, and the element's
        // size is added only afterwards, so padding between fields is counted.
        off = AlignDatum(e, off);
        tds[i] = e;
        offsets[i] = off;
        off += DataSize(e);
    }
    return n;
}

// One side of the routine: its first waveform and how many there are.
struct Side {
    uChar* first = nullptr;
    int32 count = 0;
};

Side SideOf(void* p, bool isArray, const TD* waveTD) {
    Side s;
    if (!p) return s;
    if (!isArray) return {static_cast<uChar*>(p), 1};
    // For an array, p is the handle itself. Its block starts with an int32 count, and the
    // waveforms follow at the aligned offset after those 4 bytes. A null or empty array leaves the
    // count at 0.
    auto h = static_cast<UHandle>(p);
    if (!*h) return s;
    int32 n = 0;
    std::memcpy(&n, *h, sizeof n);
    if (n <= 0) return s;
    return {reinterpret_cast<uChar*>(*h) + TDAlignedOffset(waveTD, 4), n};
}

float64 DtOf(const uChar* wave, const QXWaveLayout& l) {
    float64 dt = 0;
    std::memcpy(&dt, wave + l.dt, sizeof dt);
    return dt;
}

} // namespace

bool QXWaveLayoutOf(const TD* td, QXWaveLayout* out) {
    if (!td || !out) return false;
    const TD* mdt = TDSkipWrapper(td);
    if (TDCode(mdt) != kTDMeasure) return false;
    const int16 flavor = TDGetMDTFlavor(mdt);
    if (flavor == kMDTOldWaveform || !(MDTFlavorIsWaveform(flavor) || flavor == kMDTDigitalWaveform)) return false;
    const TD* inner = TDAt(TDBytes(mdt) + 6);
    const TD* tds[5] = {};
    int32 off[5] = {};
    if (ClusterOffsets(inner, 0, tds, off, 5) != 5) return false;
    const TD* etds[3] = {};
    int32 eoff[3] = {};
    // With off[3] as the base, the offsets of the error fields count from the start of the
    // waveform, like the others. out is written only after this last check, so it is unchanged
    // when the answer is false.
    if (ClusterOffsets(tds[3], off[3], etds, eoff, 3) != 3) return false;
    out->t0 = off[0];
    out->dt = off[1];
    out->y = off[2];
    out->status = eoff[0];
    out->code = eoff[1];
    out->source = eoff[2];
    out->attributes = off[4];
    out->size = DataSize(td);
    return true;
}

bool WDTDtEqual(float64 x, float64 y) {
    if (std::isnan(x) || std::isnan(y)) return false;
    // Settled before the subtraction, because the difference of two equal infinities would be NaN.
    if (std::isinf(x) || std::isinf(y)) return x == y;
    if (x == y) return true;
    const float64 d = std::fabs(x - y);
    // The digits are the distance between the magnitude of the larger value and that of the
    // difference. 1.0 and 1.0000005 differ by 5e-7, which gives about 6.3 and agrees; 1.0 and
    // 1.00001 give about 5 and do not. Zero has no magnitude to compare with, so there the
    // difference itself has to be about 1e-6 or less.
    const float64 digits = (x == 0 || y == 0)
                               ? -std::log10(d)
                               : std::fabs(std::log10(std::fmax(std::fabs(x), std::fabs(y))) - std::log10(d));
    return digits >= 6.0;
}

MgErr WDTCheckDtAndCopy(void* a, void* b, void* out, int32 flags) noexcept {
    const MeasureDataType* m = MDTForFlavor(kMDTDBLWaveform);
    QXWaveLayout l;
    if (!m || !QXWaveLayoutOf(m->valueTD, &l)) return kMgErrArg;
    const TD* td = m->valueTD;
    const int32 stride = l.size;
    const Side sa = SideOf(a, flags & kWDTAIsArray, td);
    const Side sb = SideOf(b, flags & kWDTBIsArray, td);
    const Side so = SideOf(out, flags & (kWDTAIsArray | kWDTBIsArray), td);
    if (flags & kWDTCheck) {
        if (sa.count <= 0 || sb.count <= 0) return kMgErrNone;
        const int32 lo = sa.count < sb.count ? sa.count : sb.count;
        const int32 hi = sa.count < sb.count ? sb.count : sa.count;
        // A side with one waveform is compared with each one of the other side; otherwise only the
        // common part is compared. Counts 1 and 5 make five comparisons, 3 and 5 make three.
        const int32 n = lo == 1 ? hi : lo;
        const uChar* pa = sa.first;
        const uChar* pb = sb.first;
        for (int32 i = 0; i < n; ++i) {
            if (!WDTDtEqual(DtOf(pa, l), DtOf(pb, l))) return kDtMismatch;
            if (sa.count != 1) pa += stride;
            if (sb.count != 1) pb += stride;
        }
        return kMgErrNone;
    }
    if (so.count <= 0 || sa.count != 1 || sb.count <= 1) return kMgErrNone;
    // Only the elements both arrays have: out may be the longer one.
    const int32 n = so.count < sb.count ? so.count : sb.count;
    // The first failing copy ends the loop; elements copied before it stay in out.
    for (int32 i = 0; i < n; ++i)
        if (MgErr err = CopyDataConvert(td, td, sb.first + i * stride, so.first + i * stride, 0)) return err;
    return kMgErrNone;
}

const GenCodeEntry* WaveformGenCodeList(int32* count) {
    static const GenCodeEntry kEntries[] = {{760, GenCodeProcOf(&WDTCheckDtAndCopy)}};
    *count = int32(sizeof kEntries / sizeof kEntries[0]);
    return kEntries;
}
