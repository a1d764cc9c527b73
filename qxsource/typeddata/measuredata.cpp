// Measurement data: the descriptor objects of every flavour, their defaults
// and default tests, conversions between flavours and layouts, and dynamic
// data to and from plain values; the data operations call it directly.
//
// Calls the data operations (dataops.h), copy with conversion (copyconv.h),
// timestamps and the variant module's default test (through the data
// operations). The objects are constant data; the table is built once under
// the language's thread-safe static initialisation and never changes.
#include "qxsource/typeddata/measuredata.h"

#include <array>
#include <climits>
#include <cstring>

#include "mgsource/debug/dbgtools.h"
#include "mgsource/memory/memory.h"
#include "qxapi/abstime.h"
#include "qxdata/timestamp.h"
#include "qxsource/typeddata/arrays.h"
#include "qxsource/typeddata/builtintd.h"
#include "qxsource/typeddata/copyconv.h"
#include "qxsource/typeddata/dataops.h"
#include "qxsource/typeddata/gencode.h"
#include "qxsource/typeddata/tdimage.h"

namespace {

using namespace qxtd;

// ---- Descriptors ----------------------------------------------------------------------------

constexpr auto kTimestampBytes =
    TDMeasureOf(kMDTTimestamp, TDClusterOf(TDScalar(kTDI32), TDScalar(kTDI32), TDScalar(kTDI32), TDScalar(kTDI32)));
// The error cluster has the same three named elements in each waveform layout, so it is built once
// and embedded in all of them.
constexpr auto kErrorBytes = TDNamed(TDClusterOf(TDNamed(TDScalar(kTDBoolean), "status"),
                                                 TDNamed(TDScalar(kTDI32), "code"), TDNamed(TDStringOf(), "source")),
                                     "error");
// The attributes element comes last in both waveform layouts. LayoutConvert relies on this when it
// pairs the last elements of the two.
constexpr auto kAttrBytes = TDNamed(TDScalar(kTDVariant), "attributes");

// Builds the new layout for one sample type: t0, dt, Y, error, attributes at indexes 0 to 4.
// YElementOf, LastSample, MDTInflateDefault and LayoutConvert address these elements by position,
// so the order must not change without them.
template <size_t N> constexpr auto WaveformOf(int16 flavor, const Bytes<N>& y) {
    return TDMeasureOf(flavor, TDClusterOf(TDNamed(kTimestampBytes, "t0"), TDNamed(TDScalar(kTDDBL), "dt"),
                                           TDNamed(TDArrayOf(y), "Y"), kErrorBytes, kAttrBytes));
}
// The data element is a two-dimensional U8 array: the dimension count 2 is followed by one entry
// for each dimension, then the element descriptor.
constexpr auto kDigitalDataBytes = TDMeasureOf(
    kMDTDigitalData, TDClusterOf(TDNamed(TDArrayOf(TDScalar(kTDU32)), "transitions"),
                                 TDNamed(TDDesc(kTDArray, 0, Cat(U16(2), I32(-1), I32(-1), TDScalar(kTDU8))), "data")));
// The old layout has six elements. t0 is a plain DBL, which is what HasTimestampT0 tests, and "hi
// res t0" at index 4 moves the attributes to index 5. dt and Y keep indexes 1 and 2, so code for
// those works on both layouts.
constexpr auto kOldWaveformBytes = TDMeasureOf(
    kMDTOldWaveform, TDClusterOf(TDNamed(TDScalar(kTDDBL), "t0"), TDNamed(TDScalar(kTDDBL), "dt"),
                                 TDNamed(TDArrayOf(TDScalar(kTDDBL)), "Y"), kErrorBytes,
                                 TDNamed(TDClusterOf(TDScalar(kTDDBL), TDScalar(kTDDBL)), "hi res t0"), kAttrBytes));
constexpr auto kDBLWaveformBytes = WaveformOf(kMDTDBLWaveform, TDScalar(kTDDBL));
// The cluster holds nothing but the array of DBL waveforms, so a dynamic data value starts with
// that array's handle. OneWaveform, FirstWaveform and the array branch of MDTConvertDynamic
// therefore treat its address as the address of the handle.
constexpr auto kDynamicBytes = TDMeasureOf(kMDTDynamicData, TDClusterOf(TDArrayOf(kDBLWaveformBytes)));
constexpr auto kDigitalWaveformBytes =
    TDMeasureOf(kMDTDigitalWaveform, TDClusterOf(TDNamed(kTimestampBytes, "t0"), TDNamed(TDScalar(kTDDBL), "dt"),
                                                 TDNamed(kDigitalDataBytes, "Y"), kErrorBytes, kAttrBytes));

// A value descriptor, its array descriptor and the Y element.
template <size_t N> struct FlavorImg {
    Img<N> value;
    // An array descriptor is ten bytes longer than its element's. The size is part of the type, so
    // FlavorOf does not compile if TDArrayOf adds another amount.
    Img<N + 10> array;
};
// Builds both images from the same bytes, so the array's element cannot differ from the value
// descriptor.
template <size_t N> constexpr FlavorImg<N> FlavorOf(const Bytes<N>& value) {
    return {TDImg(value), TDImg(TDArrayOf(value))};
}

constexpr auto kOld = FlavorOf(kOldWaveformBytes);
constexpr auto kI16 = FlavorOf(WaveformOf(kMDTI16Waveform, TDScalar(kTDI16)));
constexpr auto kDBL = FlavorOf(kDBLWaveformBytes);
constexpr auto kSGL = FlavorOf(WaveformOf(kMDTSGLWaveform, TDScalar(kTDSGL)));
constexpr auto kTimestamp = FlavorOf(kTimestampBytes);
constexpr auto kDigital = FlavorOf(kDigitalDataBytes);
constexpr auto kDigitalWave = FlavorOf(kDigitalWaveformBytes);
constexpr auto kDynamic = TDImg(kDynamicBytes);
constexpr auto kEXT = FlavorOf(WaveformOf(kMDTEXTWaveform, TDScalar(kTDEXT)));
constexpr auto kU8 = FlavorOf(WaveformOf(kMDTU8Waveform, TDScalar(kTDU8)));
constexpr auto kU16 = FlavorOf(WaveformOf(kMDTU16Waveform, TDScalar(kTDU16)));
constexpr auto kU32 = FlavorOf(WaveformOf(kMDTU32Waveform, TDScalar(kTDU32)));
constexpr auto kI8 = FlavorOf(WaveformOf(kMDTI8Waveform, TDScalar(kTDI8)));
constexpr auto kI32 = FlavorOf(WaveformOf(kMDTI32Waveform, TDScalar(kTDI32)));
constexpr auto kCSG = FlavorOf(WaveformOf(kMDTCSGWaveform, TDScalar(kTDCSG)));
constexpr auto kCDB = FlavorOf(WaveformOf(kMDTCDBWaveform, TDScalar(kTDCDB)));
constexpr auto kCXT = FlavorOf(WaveformOf(kMDTCXTWaveform, TDScalar(kTDCXT)));

// The zero ends the list, so readers need no count, and new flavours must be put before it.
constexpr uInt16 kWaveFamily[] = {5, 3, 10, 14, 2, 15, 11, 12, 13, 16, 17, 18, 0};
constexpr uInt16 kDigitalFamily[] = {7, 8, 0};

struct Table {
    // The index is the flavour itself, which is why 19 slots serve flavours 1 to 18. Slots 0 and 4
    // stay zeroed, and MDTForFlavor does not hand them out.
    std::array<MeasureDataType, 19> byFlavor{};
};

// The result points into the descriptor passed in and lives as long as that does. The descriptor
// must have at least three elements, the third an array, which holds for the thirteen entries that
// BuildTable makes through its wave helper.
const TD* YElementOf(const TD* value) {
    // value: 0x54 header, flavour, cluster; Y is the third element, an array.
    const TD* cluster = TDAt(TDBytes(value) + 6);
    const TD* y = TDNthElt(cluster, 2);
    return TDArrayElt(TDSkipWrapper(y));
}

Table BuildTable() {
    Table t;
    // Common to the twelve sample types and the old layout: all get the class kWaveform and the
    // same family, and differ in descriptors, name and Y element.
    auto wave = [&](uInt16 flavor, const TD* value, const TD* array, const char* name) {
        t.byFlavor[flavor] = {flavor, MDTClass::kWaveform, kWaveFamily, value, array, name, YElementOf(value)};
    };
    wave(kMDTDBLWaveform, &kDBL.value.head, &kDBL.array.head, "DBLWaveform");
    wave(kMDTI16Waveform, &kI16.value.head, &kI16.array.head, "I16Waveform");
    wave(kMDTSGLWaveform, &kSGL.value.head, &kSGL.array.head, "SGLWaveform");
    wave(kMDTEXTWaveform, &kEXT.value.head, &kEXT.array.head, "EXTWaveform");
    wave(kMDTI8Waveform, &kI8.value.head, &kI8.array.head, "I8Waveform");
    wave(kMDTI32Waveform, &kI32.value.head, &kI32.array.head, "I32Waveform");
    wave(kMDTU8Waveform, &kU8.value.head, &kU8.array.head, "U8Waveform");
    wave(kMDTU16Waveform, &kU16.value.head, &kU16.array.head, "U16Waveform");
    wave(kMDTU32Waveform, &kU32.value.head, &kU32.array.head, "U32Waveform");
    wave(kMDTCSGWaveform, &kCSG.value.head, &kCSG.array.head, "CSGWaveform");
    wave(kMDTCDBWaveform, &kCDB.value.head, &kCDB.array.head, "CDBWaveform");
    wave(kMDTCXTWaveform, &kCXT.value.head, &kCXT.array.head, "CXTWaveform");
    // The old layout is also of class kWaveform, so MDTInflateDefault and MDTIsDefault apply the
    // dt rule to it. Code that must tell the layouts apart looks at t0, not at the class.
    wave(kMDTOldWaveform, &kOld.value.head, &kOld.array.head, "OldWaveform");
    t.byFlavor[kMDTTimestamp] = {kMDTTimestamp,          MDTClass::kTimestamp, nullptr, &kTimestamp.value.head,
                                 &kTimestamp.array.head, "Timestamp",          nullptr};
    t.byFlavor[kMDTDigitalData] = {kMDTDigitalData,      MDTClass::kDigitalData, kDigitalFamily, &kDigital.value.head,
                                   &kDigital.array.head, "DigitalData",          nullptr};
    // yElementTD is null here because Y is digital data, not an array whose element could be
    // named.
    t.byFlavor[kMDTDigitalWaveform] = {
        kMDTDigitalWaveform,      MDTClass::kDigitalWaveform, kDigitalFamily, &kDigitalWave.value.head,
        &kDigitalWave.array.head, "DigitalWaveform",          nullptr};
    // No array image is built for dynamic data, hence the null array descriptor. Callers of
    // MDTFlavorArrayTD must expect it.
    t.byFlavor[kMDTDynamicData] = {kMDTDynamicData, MDTClass::kDynamicData, nullptr, &kDynamic.head,
                                   nullptr,         "DynamicData",          nullptr};
    return t;
}

// The table is never rebuilt, so the pointers into it that MDTForFlavor returns stay valid and can
// be compared and kept.
const Table& TheTable() {
    static const Table kTable = BuildTable();
    return kTable;
}

// ---- Layout helpers ---------------------------------------------------------------------------

const TD* InnerOf(const TD* mdt) {
    // Steps over the 0x54 header and the flavour, 6 bytes together, to the cluster behind them.
    // Wrappers such as names are removed first. The argument must be a measurement descriptor,
    // since nothing here checks its code.
    return TDAt(TDBytes(TDSkipWrapper(mdt)) + 6);
}

// An element's descriptor, wrappers included, and its byte offset from the start of the cluster's
// data.
struct Elt {
    const TD* td;
    int32 off;
};
// The elements of a cluster with their offsets (at most max); their count.
int32 Elements(const TD* cluster, Elt* out, int32 max) {
    cluster = TDSkipWrapper(cluster);
    // Anything but a cluster has no elements. Callers compare the count with what they need before
    // they use the entries.
    if (TDCode(cluster) != kTDCluster) return 0;
    const int32 n = TDEltCount(cluster) < max ? TDEltCount(cluster) : max;
    const TD* e = TDClusterFirstElt(cluster);
    int32 off = 0;
    for (int32 i = 0; i < n; ++i, e = TDNextElt(e)) {
        // Each offset is rounded up for its own element before it is recorded, then advanced by
        // the element's size. In a new-layout waveform t0 takes 16 bytes from 0, so dt lands at 16
        // and Y at 24.
        off = AlignDatum(e, off);
        out[i] = {e, off};
        off += DataSize(e);
    }
    return n;
}

bool IsWaveClass(const MeasureDataType* m) {
    return m && (m->cls == MDTClass::kWaveform || m->cls == MDTClass::kDigitalWaveform);
}
// The waveform's t0 is a timestamp (the new layout).
bool HasTimestampT0(const TD* mdt) {
    // One entry is enough, because t0 is the first element in both layouts.
    Elt e[1];
    if (Elements(InnerOf(mdt), e, 1) < 1) return false;
    const TD* t0 = TDSkipWrapper(e[0].td);
    return TDCode(t0) == kTDMeasure && TDGetMDTFlavor(t0) == kMDTTimestamp;
}

const uChar* At(const void* p, int32 off) {
    return static_cast<const uChar*>(p) + off;
}
uChar* At(void* p, int32 off) {
    return static_cast<uChar*>(p) + off;
}

// Gives t0 as seconds in a double whichever way it is stored; the descriptor decides between a
// timestamp and a DBL. The bytes are copied out because p need not be aligned for either type.
double ReadSeconds(const TD* td, const void* p) {
    double d = 0;
    if (TDCode(TDSkipWrapper(td)) == kTDMeasure) {
        AbsTime t;
        std::memcpy(&t, p, sizeof t);
        d = AbsTimeToDouble(&t);
    } else {
        std::memcpy(&d, p, 8);
    }
    return d;
}
// The counterpart of ReadSeconds. A time that passes through both keeps no more precision than a
// double has, even though a timestamp takes 16 bytes.
void WriteSeconds(const TD* td, void* p, double d) {
    if (TDCode(TDSkipWrapper(td)) == kTDMeasure) {
        AbsTime t;
        AbsTimeFromDouble(d, &t);
        std::memcpy(p, &t, sizeof t);
    } else {
        std::memcpy(p, &d, 8);
    }
}

// Old and new waveform layouts, element by element; "hi res t0" is stepped over.
MgErr LayoutConvert(const TD* srcTD, const TD* dstTD, const void* src, void* dst) {
    Elt se[6], de[6];
    const int32 ns = Elements(InnerOf(srcTD), se, 6), nd = Elements(InnerOf(dstTD), de, 6);
    // Five elements are the fewest either layout has: the new one has five, the old one six.
    // Anything shorter cannot be paired by position.
    if (ns < 5 || nd < 5) return kMgErrArg;
    // t0 needs its own step, as it is a DBL on one side and a timestamp on the other.
    WriteSeconds(de[0].td, At(dst, de[0].off), ReadSeconds(se[0].td, At(src, se[0].off)));
    MgErr err = kMgErrNone;
    // Elements 1 to 3, namely dt, Y and error, have the same index in both layouts. Y may still
    // change its sample type here, since each pair is converted by its own descriptors.
    for (int32 i = 1; i < 4 && !err; ++i)
        err = CopyDataConvert(se[i].td, de[i].td, At(src, se[i].off), At(dst, de[i].off), 0);
    // The attributes are at index 4 in the new layout and 5 in the old, so they are taken as the
    // last element. "hi res t0" is neither read nor written.
    const Elt& sa = se[ns - 1];
    const Elt& da = de[nd - 1];
    if (!err) err = CopyDataConvert(sa.td, da.td, At(src, sa.off), At(dst, da.off), 0);
    return err;
}

// The dynamic data's array sized to one default DBL waveform; its address.
MgErr OneWaveform(void* var, UPtr* first) {
    const TD* wf = &kDBL.value.head;
    // The block is a 4-byte count, padding up to the waveform's alignment, then the waveforms. off
    // is where the first one starts.
    const int32 esz = DataSize(wf);
    const int32 off = AlignDatum(wf, 4);
    // An existing handle is reused. Its waveforms are deflated before the resize, while the old
    // count still tells how many there are.
    UHandle h = QxLoadHandle(var);
    if (h) {
        const int32 m = TDGetI32(*h);
        for (int32 i = 0; i < m; ++i)
            DeflateValue(wf, *h + off + int64(i) * esz);
        // On failure the old waveforms have already been deflated, so the count is set to zero to
        // keep anyone from reading them.
        if (MgErr err = DSSetHandleSize(h, off + esz)) {
            TDPutI32(*h, 0);
            return err;
        }
    } else {
        if (!(h = DSNewHClr(off + esz))) return kMgErrMemFull;
        QxStoreHandle(var, h);
    }
    // Clears everything behind the count. A reused block still holds the bytes of deflated
    // waveforms, and stale handles among them must not reach the inflate step.
    std::memset(*h + 4, 0, size_t(off + esz - 4));
    TDPutI32(*h, 1);
    *first = *h + off;
    // fillMissing is 0 so that dt becomes 1.0. The address given back points into the handle's
    // block and is good only until that block is resized.
    return MDTInflateDefault(wf, *first, 0);
}

// The first waveform of dynamic data (null when there is none).
UPtr FirstWaveform(const void* dyn) {
    // A null handle, an empty block and a count of zero or less all mean that there is no
    // waveform.
    UHandle h = QxLoadHandle(dyn);
    if (!h || !*h || TDGetI32(*h) <= 0) return nullptr;
    return *h + AlignDatum(&kDBL.value.head, 4);
}

// The number that dynamic data stands for: the last sample of its first waveform. Without a
// waveform or samples it is 0.0, so the caller has no error to handle.
double LastSample(const void* dyn) {
    UPtr wf = FirstWaveform(dyn);
    if (!wf) return 0.0;
    Elt e[3];
    // Three entries reach Y at index 2. The descriptor is the module's own constant, so the count
    // needs no test.
    Elements(InnerOf(&kDBL.value.head), e, 3);
    UHandle y = QxLoadHandle(wf + e[2].off);
    if (!y || !*y) return 0.0;
    const int32 n = TDGetI32(*y);
    if (n <= 0) return 0.0;
    double d;
    std::memcpy(&d, *y + 4 + 8 * int64(n - 1), 8);
    return d;
}

} // namespace

const MeasureDataType* MDTForFlavor(int16 flavor) {
    // Flavour 4 is answered before the range test, so it gives null without a warning. The range
    // test then keeps the index inside the table.
    if (flavor == 4) return nullptr;
    if (flavor < 1 || flavor > 18) {
        DWarn("Bad flavor %d", int(flavor));
        return nullptr;
    }
    return &TheTable().byFlavor[size_t(flavor)];
}

const MeasureDataType* MDTForTD(const TD* td) {
    return MDTForFlavor(TDGetMDTFlavor(td));
}

const TD* MDTFlavorTD(int16 flavor) {
    const MeasureDataType* mdt = MDTForFlavor(flavor);
    return mdt ? mdt->valueTD : nullptr;
}

const TD* MDTFlavorArrayTD(int16 flavor) {
    const MeasureDataType* mdt = MDTForFlavor(flavor);
    return mdt ? mdt->arrayTD : nullptr;
}

namespace {

// The element of 1-D arrays of DBL waveforms and the array itself.
struct DBLWaveformArray {
    // The order of the members matters: they are initialised as declared, and array, offset and
    // size are all computed from elt.
    const TD* elt = BuiltinTD(kBTDDBLWaveform);
    const TD* array = MDTForTD(elt)->arrayTD;
    int32 offset = TDAlignedOffset(elt, 4);
    int32 size = DataSize(elt);

    // Computes the address from the handle's present block. A result must not be kept across a
    // resize, which may move the block.
    UPtr Elt(UHandle h, int32 i) const { return *h + offset + i * size; }
};

// Built at the first call and then shared, so the two array operations do not look up descriptors
// and sizes each time.
const DBLWaveformArray& DBLWaveforms() {
    static const DBLWaveformArray a;
    return a;
}

// Copies the handle out bytewise, so var need not be aligned. var itself must not be null; both
// callers test that first.
UHandle LoadHandle(const UHandle* var) {
    UHandle h;
    std::memcpy(&h, var, sizeof h);
    return h;
}

} // namespace

MgErr AppendDBLWaveforms(UHandle* src, UHandle* dst, int32 replace) noexcept {
    if (!src || !dst) return kMgErrArg;
    // Replacing an array by itself changes nothing, and the early return avoids a copy whose
    // source is its own destination.
    if (src == dst && replace) return kMgErrNone;
    const DBLWaveformArray& w = DBLWaveforms();
    // An empty destination or a replace is a plain copy of the whole array, so the counting below
    // deals with a real append.
    if (!LoadHandle(dst) || replace) return CopyDataConvert(w.array, w.array, src, dst, 0);
    const int32 have = ComputeNumElts(w.array, LoadHandle(dst));
    const int32 more = ComputeNumElts(w.array, LoadHandle(src));
    if (have < 0 || more < 0) return kMgErrArg;
    if (more == 0) return kMgErrNone;
    // Tests the sum without computing it, as have + more could overflow int32.
    if (have > INT32_MAX - more) return kMgErrMemFull;
    // src may be dst itself: its elements are read after the resize, from the
    // handle as it is then.
    MgErr err = SetArraySize1DFromTDPtr(w.elt, dst, have + more);
    // With 3 waveforms in dst and 2 in src, the array grows to 5 and sources 0 and 1 go to places
    // 3 and 4. The first error ends the loop, but the array keeps its new length. Both handles are
    // loaded again for each element.
    for (int32 i = 0; err == kMgErrNone && i < more; ++i)
        err = CopyDataConvert(w.elt, w.elt, w.Elt(LoadHandle(src), i), w.Elt(LoadHandle(dst), have + i), 0);
    return err;
}

MgErr IndexDBLWaveforms(UHandle* src, UHandle* dst, int32 index) noexcept {
    // src and dst must differ, because dst is resized before src is read.
    if (!src || !dst || src == dst) return kMgErrArg;
    const DBLWaveformArray& w = DBLWaveforms();
    const int32 count = ComputeNumElts(w.array, LoadHandle(src));
    const bool inRange = index >= 0 && index < count;
    // An index out of range is not an error: dst becomes an empty array and the resize result is
    // returned.
    MgErr err = SetArraySize1DFromTDPtr(w.elt, dst, inRange ? 1 : 0);
    if (err == kMgErrNone && inRange)
        err = CopyDataConvert(w.elt, w.elt, w.Elt(LoadHandle(src), index), w.Elt(LoadHandle(dst), 0), 0);
    return err;
}

// Searches the type alone and needs no data. It descends through arrays, clusters and dynamic data
// and stops at the first match.
bool TDHasTimestampWaveform(const TD* td) {
    td = TDSkipWrapper(td);
    switch (TDCode(td)) {
    case kTDArray:
    case kTDSubArray:
        return TDHasTimestampWaveform(TDArrayElt(td));
    case kTDCluster:
        return TDAnyOf(TDClusterFirstElt(td), TDEltCount(td), [](const TD* e) { return TDHasTimestampWaveform(e); });
    case kTDMeasure: {
        const int16 f = TDGetMDTFlavor(td);
        if (MDTFlavorIsWaveform(f) || f == kMDTDigitalWaveform) return HasTimestampT0(td);
        // Dynamic data is searched through its inner cluster. With this module's own descriptor
        // that leads to the array of DBL waveforms, whose t0 is a timestamp, so the answer is
        // true.
        if (f == kMDTDynamicData) return TDHasTimestampWaveform(InnerOf(td));
        return false;
    }
    default:
        return false;
    }
}

MgErr MDTInflateDefault(const TD* mdt, void* data, int32 fillMissing) {
    const MeasureDataType* m = MDTForTD(mdt);
    if (!m) return kMgErrArg;
    MgErr err = InflateDefDataHelp(InnerOf(mdt), data, fillMissing);
    // A waveform's default dt is 1.0, so it is written over what the general fill left. Index 1 is
    // dt in both layouts. Digital waveforms are of another class and do not get this value, nor
    // does a call with fillMissing set.
    if (!err && !fillMissing && m->cls == MDTClass::kWaveform) {
        Elt e[2];
        if (Elements(InnerOf(mdt), e, 2) == 2) {
            const double one = 1.0;
            std::memcpy(At(data, e[1].off), &one, 8);
        }
    }
    return err;
}

// Must agree with MDTInflateDefault: whatever that writes as the default has to pass here, which
// is why dt of the waveform class is compared with 1.0.
bool MDTIsDefault(const TD* mdt, const void* data) {
    const MeasureDataType* m = MDTForTD(mdt);
    if (!m || m->cls != MDTClass::kWaveform) return IsDefaultDefaultValue(InnerOf(mdt), data);
    // Six entries cover the old layout, the longer of the two.
    Elt e[6];
    const int32 n = Elements(InnerOf(mdt), e, 6);
    for (int32 i = 0; i < n; ++i) {
        if (i == 1) {
            double dt;
            std::memcpy(&dt, At(data, e[1].off), 8);
            if (dt != 1.0) return false;
        } else if (!IsDefaultDefaultValue(e[i].td, At(data, e[i].off))) {
            return false;
        }
    }
    return true;
}

MgErr MDTCopyConvert(const TD* srcTD, const TD* dstTD, const void* src, void* dst, int32 flags) {
    const int16 sf = TDGetMDTFlavor(srcTD), df = TDGetMDTFlavor(dstTD);
    // Bit 15 of a flavour marks an outdated caller. It is reported and then masked off, so 0x8003
    // is handled as flavour 3.
    if ((sf | df) & 0x8000) DWarnInternal("Outdated CopyConvertMeasureData call");
    const MeasureDataType* sm = MDTForFlavor(int16(sf & 0x7FFF));
    const MeasureDataType* dm = MDTForFlavor(int16(df & 0x7FFF));
    if (!sm || !dm) return kMgErrArg;
    // The same descriptor pointer means that no conversion is needed, and of the flags only
    // kCopyOldBooleans is passed on. Equal descriptors at different addresses take the longer way
    // below.
    if (srcTD == dstTD) return copydata2(InnerOf(srcTD), src, dst, flags & kCopyOldBooleans);
    if (dm->flavor == kMDTDynamicData && sm->flavor != kMDTDynamicData)
        return MDTConvertDynamic(sm->flavor, srcTD, src, kMDTDynamicData, dstTD, dst);
    if (sm->flavor == kMDTDynamicData && dm->flavor != kMDTDynamicData)
        return MDTConvertDynamic(kMDTDynamicData, srcTD, src, dm->flavor, dstTD, dst);
    // Waveforms whose t0 differ in type cannot be matched element by element as they stand. This
    // test must precede the general conversion at the end.
    if (IsWaveClass(sm) && IsWaveClass(dm) && HasTimestampT0(srcTD) != HasTimestampT0(dstTD))
        return LayoutConvert(srcTD, dstTD, src, dst);
    // Handles a digital waveform on exactly one side when the destination is digital. From
    // waveform to digital data only Y is taken; into a digital waveform only Y is written, and its
    // t0, dt, error and attributes stay as they were.
    const bool sdw = sm->cls == MDTClass::kDigitalWaveform, ddw = dm->cls == MDTClass::kDigitalWaveform;
    if ((dm->cls == MDTClass::kDigitalData || ddw) && sdw != ddw) {
        Elt e[3];
        if (sdw) {
            if (Elements(InnerOf(srcTD), e, 3) < 3) return kMgErrArg;
            // Y is itself a measurement descriptor, so its inner cluster is used to match the
            // inner cluster on the other side.
            const TD* y = TDSkipWrapper(e[2].td);
            return CopyDataConvert(TDCode(y) == kTDMeasure ? InnerOf(y) : y, InnerOf(dstTD), At(src, e[2].off), dst, 0);
        }
        if (Elements(InnerOf(dstTD), e, 3) < 3) return kMgErrArg;
        const TD* y = TDSkipWrapper(e[2].td);
        return CopyDataConvert(InnerOf(srcTD), TDCode(y) == kTDMeasure ? InnerOf(y) : y, src, At(dst, e[2].off), 0);
    }
    // Bit 0 of the flags is exchanged for bit 1 on the way down: 1 becomes 2, and 5 becomes 6.
    // Flags without bit 0 pass unchanged.
    return CopyDataConvert(InnerOf(srcTD), InnerOf(dstTD), src, dst, (flags & 1) ? ((flags & ~1) | 2) : flags);
}

// A kind above zero is a flavour, one below zero is minus a type code. The descriptors may be null
// for flavours and numbers, where a default stands in, but not for an array on the other side. The
// branches are tried in order, and pairs that none of them takes end in the argument error at the
// bottom.
MgErr MDTConvertDynamic(int32 srcKind, const TD* srcTD, const void* src, int32 dstKind, const TD* dstTD, void* dst) {
    const TD* arr = &kDBL.array.head;
    const TD* wf = &kDBL.value.head;
    const TD* dblTD = BuiltinTD(kTDDBL);
    auto isNumKind = [](int32 k) { return k < 0 && (TDCodeIsNumeric(-k) || -k == kTDBoolean); };
    if (srcKind != kMDTDynamicData && dstKind != kMDTDynamicData) {
        // Timestamps and numbers are the one pair without dynamic data.
        if (srcKind != kMDTTimestamp && dstKind != kMDTTimestamp)
            DWarnInternal("ConvertDynamicData kind=%ld, kindSrc=%ld", long(dstKind), long(srcKind));
    } else if (srcKind == -kTDArray || dstKind == -kTDArray || srcKind == -kTDSubArray) {
        // The dynamic side is one array of DBL waveforms; the other side's own
        // descriptor says what it holds.
        const TD* s = srcKind == kMDTDynamicData ? arr : srcTD;
        const TD* d = dstKind == kMDTDynamicData ? arr : dstTD;
        if (!s || !d) return kMgErrArg;
        return CopyDataConvert(s, d, src, dst, 0);
    } else if (srcKind == kMDTDynamicData && isNumKind(dstKind)) {
        // A Boolean is true from 0.5 upward, so a last sample of 0.4 gives 0. Other numbers are
        // converted from the DBL to the destination's type.
        const double v = LastSample(src);
        if (dstKind == -kTDBoolean) {
            *static_cast<uChar*>(dst) = v >= 0.5 ? 1 : 0;
            return kMgErrNone;
        }
        return CopyDataConvert(dblTD, dstTD ? dstTD : BuiltinTD(-dstKind), &v, dst, 0);
    } else if (dstKind == kMDTDynamicData && srcKind > 0) {
        // The destination is reduced to one default waveform first, and the source is then
        // converted into it. Whatever it held before is gone even if the conversion fails.
        UPtr first;
        if (MgErr err = OneWaveform(dst, &first)) return err;
        return MDTCopyConvert(srcTD ? srcTD : MDTForFlavor(int16(srcKind))->valueTD, wf, src, first, 0);
    } else if (srcKind == kMDTDynamicData && dstKind > 0) {
        const TD* d = dstTD ? dstTD : (MDTForFlavor(int16(dstKind)) ? MDTForFlavor(int16(dstKind))->valueTD : nullptr);
        if (!d) return kMgErrArg;
        // Only the first waveform is converted; further ones are ignored. With none, the
        // destination is deflated and then given its default, so the caller still gets a valid
        // value.
        if (UPtr first = FirstWaveform(src)) return MDTCopyConvert(wf, d, first, dst, 0);
        DeflateValue(d, dst);
        return InflateDefData(d, dst);
    } else if (dstKind == kMDTDynamicData && isNumKind(srcKind)) {
        UPtr first;
        if (MgErr err = OneWaveform(dst, &first)) return err;
        // t0 is the waveform's first element, so the waveform's address is also that of its
        // timestamp.
        AbsTimeNow(reinterpret_cast<AbsTime*>(first));
        Elt e[3];
        Elements(InnerOf(wf), e, 3);
        UHandle y = DSNewHClr(4 + 8);
        if (!y) return kMgErrMemFull;
        TDPutI32(*y, 1);
        // From here the waveform owns the sample array. The sample is written later through the
        // same handle.
        QxStoreHandle(first + e[2].off, y);
        // Codes that the switch does not list log a warning and keep this 0.0 as the sample, and
        // the call still returns no error.
        double v = 0.0;
        const int32 code = -srcKind;
        switch (code) {
        case kTDI8:
        case kTDI16:
        case kTDI32:
        case kTDU8:
        case kTDU16:
        case kTDU32:
        case kTDSGL:
        case kTDDBL:
            CopyDataConvert(BuiltinTD(code), dblTD, src, &v, 0);
            break;
        case kTDBoolean:
            v = *static_cast<const uChar*>(src) ? 1.0 : 0.0;
            break;
        default:
            DWarnInternal("ConvertDynamicData: type code 0x%x cannot become dynamic data", unsigned(code));
            break;
        }
        std::memcpy(*y + 4, &v, 8);
        return kMgErrNone;
    }
    // Timestamps and numbers meet in a double count of seconds, here and in the reverse case
    // below. Neither case involves dynamic data.
    if (srcKind == kMDTTimestamp && isNumKind(dstKind)) {
        AbsTime t;
        std::memcpy(&t, src, sizeof t);
        const double v = AbsTimeToDouble(&t);
        return CopyDataConvert(dblTD, dstTD ? dstTD : BuiltinTD(-dstKind), &v, dst, 0);
    }
    if (dstKind == kMDTTimestamp && isNumKind(srcKind)) {
        double v = 0;
        if (MgErr err = CopyDataConvert(srcTD ? srcTD : BuiltinTD(-srcKind), dblTD, src, &v, 0)) return err;
        AbsTime t;
        AbsTimeFromDouble(v, &t);
        std::memcpy(dst, &t, sizeof t);
        return kMgErrNone;
    }
    DWarn("ConvertDynamicData kind=%ld, kindSrc=%ld", long(dstKind), long(srcKind));
    return kMgErrArg;
}

// Works on an array variable that is empty or already filled, since OneWaveform accepts both.
// first may be null when the caller does not need the address.
MgErr NewDefaultDynamicData(UHandle* arrayVar, UPtr* first) {
    UPtr wf = nullptr;
    if (MgErr err = OneWaveform(arrayVar, &wf)) return err;
    AbsTimeNow(reinterpret_cast<AbsTime*>(wf));
    if (first) *first = wf;
    return kMgErrNone;
}

extern "C" {

// Gets flavours without descriptors, so the module's own ones are used. Equal flavours then give
// the same pointer, and MDTCopyConvert takes its plain copy path.
MgErr CopyConvertMeasureData(const void* src, void* dst, int16 srcFlavor, int16 dstFlavor, int32 flags) noexcept {
    if ((srcFlavor | dstFlavor) & 0x8000) DWarnInternal("Outdated CopyConvertMeasureData call");
    const MeasureDataType* sm = MDTForFlavor(int16(srcFlavor & 0x7FFF));
    const MeasureDataType* dm = MDTForFlavor(int16(dstFlavor & 0x7FFF));
    if (!sm || !dm) return kMgErrArg;
    return MDTCopyConvert(sm->valueTD, dm->valueTD, src, dst, flags);
}

MgErr ConvertDynamicData(const void* src, void* dst, int16 srcKind, int16 dstKind, int32) noexcept {
    // Finds a descriptor for a bare kind. An array kind can only mean an array of DBL waveforms
    // here, because the caller passes nothing that describes its element.
    auto tdOf = [](int32 kind) -> const TD* {
        if (kind > 0) {
            const MeasureDataType* m = MDTForFlavor(int16(kind));
            return m ? m->valueTD : nullptr;
        }
        if (kind == -kTDArray) return &kDBL.array.head;
        if (TDCodeIsNumeric(-kind) || -kind == kTDBoolean) return BuiltinTD(-kind);
        return nullptr;
    };
    const TD* s = tdOf(srcKind);
    const TD* d = tdOf(dstKind);
    if (!s || !d) return kMgErrArg;
    return MDTConvertDynamic(srcKind, s, src, dstKind, d, dst);
}

} // extern "C"

// Adds to a number of several 64-bit words, lowest word first and stride words apart. With words
// {0xFFFFFFFFFFFFFFFF, 5}, stride 1, count 2 and addend 1, the result is {0, 6}. The loop stops
// once nothing is left to carry, and a carry out of the last word is dropped.
void MultiWordAddU64(uInt64* p, int32 stride, uInt64 addend, int32 count) {
    for (int32 i = 0; i < count && addend; ++i) {
        uInt64& w = p[int64(i) * stride];
        const uInt64 old = w;
        w += addend;
        // Unsigned addition wraps, so a sum below the old value means exactly one carry.
        addend = w < old ? 1 : 0;
    }
}

// count is in 32-bit words, not bytes; zero or less writes nothing.
void MultiWordFill(uInt32* p, int32 count, const uInt32* value) {
    for (int32 i = 0; i < count; ++i)
        p[i] = *value;
}

// The list is static, so the registration may keep the pointer. Each number belongs to the
// function beside it, and the two must be changed together.
const GenCodeEntry* MeasureDataGenCodeList(int32* count) {
    static const GenCodeEntry kList[] = {
        {526, GenCodeProcOf(&CopyConvertMeasureData)},
        {732, GenCodeProcOf(&ConvertDynamicData)},
    };
    *count = int32(sizeof kList / sizeof kList[0]);
    return kList;
}
