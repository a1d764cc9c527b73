// Tests of measurement data: the flavour objects and their descriptors,
// default waveforms, conversions between flavours and between the old and
// new waveform layouts, and dynamic data to and from plain values, against
// hand-computed expectations.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "qxapi/abstime.h"
#include "qxsource/typeddata/builtintd.h"
#include "qxsource/typeddata/copyconv.h"
#include "qxsource/typeddata/datacompare.h"
#include "qxsource/typeddata/dataops.h"
#include "qxsource/typeddata/flatten.h"
#include "qxsource/typeddata/measuredata.h"
#include "qxsource/typeddata/qxvariant.h"
#include "qxsource/typeddata/tdimage.h"
#include "qxsource/typeddata/tdvalidate.h"
#include "tests/qxsource/typeddata/value_util.h"

namespace {

// No set-up: the data operations reach measurement data directly, as they do
// in the engine, whose start-up never prepared the module.
class MeasureTest : public ::testing::Test {};

// A value of a descriptor holding its default, freed at the end.
struct Value {
    const TD* td;
    std::vector<uChar> bytes;
    // The bytes are sized by the descriptor and zeroed before the default is written into them.
    explicit Value(const TD* t) : td(t), bytes(size_t(DataSize(t)), 0) { EXPECT_EQ(InflateDefData(td, data()), 0); }
    // Frees the handles inside the value too, including those a test has put there with
    // QxStoreHandle, so the test must not dispose of them again. A Value must not be copied
    // either: both copies would free the same handles.
    ~Value() { DeflateValue(td, data()); }
    uChar* data() { return bytes.data(); }
    // Goes through memcpy because a field need not be aligned for a double; kOldHiRes, for one, is
    // at 29.
    double Dbl(int32 off) const {
        double d;
        std::memcpy(&d, bytes.data() + off, 8);
        return d;
    }
    void SetDbl(int32 off, double d) { std::memcpy(bytes.data() + off, &d, 8); }
};

// The flavour must be one that has an object. For 0, 4 or 19 MDTForFlavor gives null, and this
// would read through it.
const TD* ValueTD(int16 flavor) {
    return MDTForFlavor(flavor)->valueTD;
}

// Offsets in the DBL waveform (new layout) and the old layout.
constexpr int32 kNewDt = 16, kNewY = 24, kOldDt = 8, kOldY = 16, kOldHiRes = 29;

// Builds the array layout by hand: a 4-byte count, then the doubles directly behind it with no
// padding, so {4, 5} takes 4 + 16 = 20 bytes. The caller owns the handle until it is stored in a
// value.
UHandle NewArray(const std::vector<double>& v) {
    UHandle h = DSNewHClr(4 + 8 * int32(v.size()));
    TDPutI32(*h, int32(v.size()));
    std::memcpy(*h + 4, v.data(), v.size() * 8);
    return h;
}
// A null handle reads as an empty array, so it compares equal to an array with a count of 0.
std::vector<double> DblArray(UHandle h) {
    std::vector<double> out;
    const int32 n = h ? TDGetI32(*h) : 0;
    for (int32 i = 0; i < n; ++i) {
        double d;
        std::memcpy(&d, *h + 4 + 8 * i, 8);
        out.push_back(d);
    }
    return out;
}

TEST_F(MeasureTest, FlavourObjects) {
    // Asking twice must give the same object, since callers compare these pointers, as the
    // MDTForTD check below does.
    EXPECT_EQ(MDTForFlavor(3), MDTForFlavor(3));
    EXPECT_EQ(MDTForFlavor(4), nullptr);
    EXPECT_EQ(MDTForFlavor(0), nullptr);
    EXPECT_EQ(MDTForFlavor(19), nullptr);
    for (int16 f = 1; f <= 18; ++f) {
        if (f == 4) continue;
        const MeasureDataType* m = MDTForFlavor(f);
        ASSERT_NE(m, nullptr) << f;
        EXPECT_EQ(m->flavor, f);
        EXPECT_EQ(TDGetMDTFlavor(m->valueTD), f);
        EXPECT_EQ(TDValidate(m->valueTD, TDSize(m->valueTD)), 0) << f;
        // Dynamic data is the one flavour without a descriptor for arrays of it.
        EXPECT_EQ(m->arrayTD == nullptr, f == kMDTDynamicData);
        if (m->arrayTD) {
            EXPECT_EQ(TDValidate(m->arrayTD, TDSize(m->arrayTD)), 0) << f;
        }
        EXPECT_EQ(MDTForTD(m->valueTD), m);
        EXPECT_EQ(MDTFlavorTD(f), m->valueTD);
        EXPECT_EQ(MDTFlavorArrayTD(f), m->arrayTD);
    }
    EXPECT_EQ(MDTFlavorTD(4), nullptr);
    EXPECT_EQ(MDTFlavorArrayTD(19), nullptr);
    EXPECT_EQ(TDCode(MDTForFlavor(kMDTI16Waveform)->yElementTD), kTDI16);
    // The published built-in descriptors are the flavours' own.
    for (auto [index, flavor] : {std::pair{kBTDTimestamp, kMDTTimestamp}, std::pair{kBTDDBLWaveform, kMDTDBLWaveform},
                                 std::pair{kBTDOldWaveform, kMDTOldWaveform}}) {
        const TD* b = BuiltinTD(index);
        const TD* m = ValueTD(int16(flavor));
        // The sizes are compared first and end the test if they differ, so memcmp stays inside
        // both descriptors.
        ASSERT_EQ(TDSize(b), TDSize(m)) << flavor;
        EXPECT_EQ(std::memcmp(b, m, size_t(TDSize(m))), 0) << flavor;
    }
}

TEST_F(MeasureTest, DefaultWaveforms) {
    // These are flavours that share the new layout, so dt is at the same offset in each of them.
    for (int16 f : {2, 3, 5, 10, 11, 12, 13, 14, 15, 16, 17, 18}) {
        Value w(ValueTD(f));
        // The default dt is 1.0, so a waveform of zero bytes is not a default one, and changing dt
        // alone is enough to make the value differ.
        EXPECT_EQ(w.Dbl(kNewDt), 1.0) << f;
        EXPECT_TRUE(IsDefaultDefaultValue(w.td, w.data())) << f;
        w.SetDbl(kNewDt, 2.0);
        EXPECT_FALSE(IsDefaultDefaultValue(w.td, w.data())) << f;
    }
    Value old(ValueTD(kMDTOldWaveform));
    EXPECT_EQ(old.Dbl(kOldDt), 1.0);
    EXPECT_TRUE(IsDefaultDefaultValue(old.td, old.data()));
    old.SetDbl(kOldHiRes, 5.0);
    EXPECT_FALSE(IsDefaultDefaultValue(old.td, old.data()));
}

TEST_F(MeasureTest, I16WaveformIntoDBLWaveform) {
    Value src(ValueTD(kMDTI16Waveform)), dst(ValueTD(kMDTDBLWaveform));
    AbsTime t;
    AbsTimeFromDouble(1234.5, &t);
    std::memcpy(src.data(), &t, 16);
    src.SetDbl(kNewDt, 0.5);
    // The count and three I16 values of two bytes each.
    UHandle y = DSNewHClr(4 + 6);
    TDPutI32(*y, 3);
    const int16 ys[3] = {1, -2, 3};
    std::memcpy(*y + 4, ys, 6);
    QxStoreHandle(src.data() + kNewY, y);
    // The timestamp and dt are carried over unchanged while each Y element is widened to a double,
    // so -2 must keep its sign.
    ASSERT_EQ(CopyDataConvert(src.td, dst.td, src.data(), dst.data(), 0), kMgErrNone);
    EXPECT_EQ(std::memcmp(dst.data(), &t, 16), 0);
    EXPECT_EQ(dst.Dbl(kNewDt), 0.5);
    EXPECT_EQ(DblArray(QxLoadHandle(dst.data() + kNewY)), (std::vector<double>{1, -2, 3}));
}

// Arrays of DBL waveforms as compiled code hands them over: waveform i of a
// made array has dt = its mark and Y = {mark}.
struct WaveArray {
    const TD* elt = BuiltinTD(kBTDDBLWaveform);
    // Uses elt, which therefore has to be declared before it. The first waveform starts at the
    // aligned offset behind the 4-byte count.
    int32 off = TDAlignedOffset(elt, 4), size = DataSize(elt);
    UHandle h = nullptr;
    explicit WaveArray(const std::vector<double>& marks = {}) {
        // No marks leave the handle null, which stands for an empty array in the cases below.
        if (marks.empty()) return;
        h = DSNewHClr(off + size * int32(marks.size()));
        TDPutI32(*h, int32(marks.size()));
        for (size_t i = 0; i < marks.size(); ++i) {
            UPtr w = *h + off + size * int32(i);
            EXPECT_EQ(InflateDefData(elt, w), 0);
            std::memcpy(w + kNewDt, &marks[i], 8);
            QxStoreHandle(w + kNewY, NewArray({marks[i]}));
        }
    }
    // Goes through the array descriptor, so the Y handle of each waveform is freed along with the
    // array.
    ~WaveArray() { DeflateValue(MDTForTD(elt)->arrayTD, &h); }
    // Each waveform's dt and its Y values, which must agree.
    std::vector<double> Marks() const {
        std::vector<double> out;
        const int32 n = h ? TDGetI32(*h) : 0;
        for (int32 i = 0; i < n; ++i) {
            const UPtr w = *h + off + size * i;
            double dt;
            std::memcpy(&dt, w + kNewDt, 8);
            EXPECT_EQ(DblArray(QxLoadHandle(w + kNewY)), std::vector<double>{dt});
            out.push_back(dt);
        }
        return out;
    }
};

TEST_F(MeasureTest, AppendAndIndexArraysOfDBLWaveforms) {
    using V = std::vector<double>;
    WaveArray src({1, 2}), dst;
    // Empty destination: a copy, deep (Y is not shared).
    ASSERT_EQ(AppendDBLWaveforms(&src.h, &dst.h, 0), kMgErrNone);
    EXPECT_EQ(dst.Marks(), (V{1, 2}));
    // Were the Y handles shared, src and dst would both free them at the end of the test.
    EXPECT_NE(QxLoadHandle(*dst.h + dst.off + kNewY), QxLoadHandle(*src.h + src.off + kNewY));
    // Behind dst's own; then onto itself.
    WaveArray more({7});
    ASSERT_EQ(AppendDBLWaveforms(&more.h, &dst.h, 0), kMgErrNone);
    EXPECT_EQ(dst.Marks(), (V{1, 2, 7}));
    // Source and destination are the same array. The append must go by the count from before it
    // grew and must find the source again if the block moves; three waveforms become six.
    ASSERT_EQ(AppendDBLWaveforms(&dst.h, &dst.h, 0), kMgErrNone);
    EXPECT_EQ(dst.Marks(), (V{1, 2, 7, 1, 2, 7}));
    // Replace, and an empty source appended.
    ASSERT_EQ(AppendDBLWaveforms(&more.h, &dst.h, 1), kMgErrNone);
    EXPECT_EQ(dst.Marks(), (V{7}));
    WaveArray none;
    // The source handle is null here, which must neither fail nor clear the destination.
    ASSERT_EQ(AppendDBLWaveforms(&none.h, &dst.h, 0), kMgErrNone);
    EXPECT_EQ(dst.Marks(), (V{7}));

    struct Case {
        int32 index;
        V want;
    } cases[] = {{0, {1}}, {1, {2}}, {2, {}}, {-1, {}}};
    for (const Case& c : cases) {
        // Starts with two waveforms marked 9, so anything left over shows up in the marks. An
        // index of 2 or -1 is outside the array and gives an empty result, not an error.
        WaveArray out({9, 9});
        ASSERT_EQ(IndexDBLWaveforms(&src.h, &out.h, c.index), kMgErrNone) << c.index;
        EXPECT_EQ(out.Marks(), c.want) << c.index;
    }
    // Output and source may not be the same array here, unlike in the append, and the refused call
    // leaves the source untouched.
    EXPECT_EQ(IndexDBLWaveforms(&src.h, &src.h, 0), kMgErrArg);
    EXPECT_EQ(src.Marks(), (V{1, 2}));
}

TEST_F(MeasureTest, OldAndNewLayouts) {
    Value old(ValueTD(kMDTOldWaveform)), wave(ValueTD(kMDTDBLWaveform));
    old.SetDbl(0, 3.5e9);
    old.SetDbl(kOldDt, 0.25);
    QxStoreHandle(old.data() + kOldY, NewArray({4, 5}));
    ASSERT_EQ(CopyDataConvert(old.td, wave.td, old.data(), wave.data(), 0), kMgErrNone);
    AbsTime t;
    std::memcpy(&t, wave.data(), 16);
    EXPECT_EQ(AbsTimeToDouble(&t), 3.5e9);
    EXPECT_EQ(wave.Dbl(kNewDt), 0.25);
    EXPECT_EQ(DblArray(QxLoadHandle(wave.data() + kNewY)), (std::vector<double>{4, 5}));

    Value back(ValueTD(kMDTOldWaveform));
    // A marker that the conversion back has to leave alone, as only the plain t0 at offset 0 is
    // written.
    back.SetDbl(kOldHiRes, 77.0);
    ASSERT_EQ(CopyDataConvert(wave.td, back.td, wave.data(), back.data(), 0), kMgErrNone);
    EXPECT_EQ(back.Dbl(0), 3.5e9);
    EXPECT_EQ(back.Dbl(kOldHiRes), 77.0) << "hi res t0 is left as it was";
    EXPECT_EQ(DblArray(QxLoadHandle(back.data() + kOldY)), (std::vector<double>{4, 5}));
}

TEST_F(MeasureTest, DynamicDataToAndFromValues) {
    // The number expected is the last Y value, so {1, 2, 3} gives 3. The Boolean is 1 for that 3
    // but 0 for 0.25, and without samples both are zero.
    struct Case {
        std::vector<double> y;
        double asDbl;
        uChar asBool;
    };
    for (const Case& c : {Case{{1, 2, 3}, 3.0, 1}, Case{{0.25}, 0.25, 0}, Case{{}, 0.0, 0}}) {
        Value dyn(ValueTD(kMDTDynamicData));
        UPtr first = nullptr;
        UHandle arr = nullptr;
        ASSERT_EQ(NewDefaultDynamicData(&arr, &first), kMgErrNone);
        // Passes the array to dyn, which frees it. The pointer to the first waveform leads into
        // this block, so Y is stored while the array still has its size.
        QxStoreHandle(dyn.data(), arr);
        if (!c.y.empty()) QxStoreHandle(first + kNewY, NewArray(c.y));
        double d = -1;
        // One parameter takes both flavours and plain types, and a plain type is passed as its
        // negated code to tell the two apart.
        ASSERT_EQ(ConvertDynamicData(dyn.data(), &d, kMDTDynamicData, -kTDDBL, 0), kMgErrNone);
        EXPECT_EQ(d, c.asDbl);
        uChar b = 9;
        ASSERT_EQ(ConvertDynamicData(dyn.data(), &b, kMDTDynamicData, -kTDBoolean, 0), kMgErrNone);
        EXPECT_EQ(b, c.asBool);
    }
    // The number 7 into dynamic data.
    Value dyn(ValueTD(kMDTDynamicData));
    AbsTime before;
    // Read before the conversion, so that t0 of the new waveform can be checked as no earlier than
    // this.
    AbsTimeNow(&before);
    const int32 seven = 7;
    ASSERT_EQ(ConvertDynamicData(&seven, dyn.data(), -kTDI32, kMDTDynamicData, 0), kMgErrNone);
    UHandle arr = QxLoadHandle(dyn.data());
    ASSERT_NE(arr, nullptr);
    ASSERT_EQ(TDGetI32(*arr), 1);
    UPtr wf = *arr + 4;
    AbsTime t0;
    std::memcpy(&t0, wf, 16);
    EXPECT_GE(AbsTimeToDouble(&t0), AbsTimeToDouble(&before));
    double dt;
    std::memcpy(&dt, wf + kNewDt, 8);
    EXPECT_EQ(dt, 1.0);
    EXPECT_EQ(DblArray(QxLoadHandle(wf + kNewY)), (std::vector<double>{7.0}));
    // Empty dynamic data into a waveform gives the default waveform.
    Value empty(ValueTD(kMDTDynamicData)), w(ValueTD(kMDTI16Waveform));
    // Moves dt off its default, so the test passes only if the conversion really writes the
    // default waveform back.
    w.SetDbl(kNewDt, 9.0);
    ASSERT_EQ(ConvertDynamicData(empty.data(), w.data(), kMDTDynamicData, kMDTI16Waveform, 0), kMgErrNone);
    EXPECT_TRUE(IsDefaultDefaultValue(w.td, w.data()));
    // A waveform into dynamic data and back.
    Value src(ValueTD(kMDTDBLWaveform)), dyn2(ValueTD(kMDTDynamicData)), out(ValueTD(kMDTDBLWaveform));
    QxStoreHandle(src.data() + kNewY, NewArray({8, 9}));
    ASSERT_EQ(CopyConvertMeasureData(src.data(), dyn2.data(), kMDTDBLWaveform, kMDTDynamicData, 0), kMgErrNone);
    ASSERT_EQ(CopyConvertMeasureData(dyn2.data(), out.data(), kMDTDynamicData, kMDTDBLWaveform, 0), kMgErrNone);
    EXPECT_EQ(DblArray(QxLoadHandle(out.data() + kNewY)), (std::vector<double>{8, 9}));
}

TEST_F(MeasureTest, DigitalDataIntoAndOutOfDigitalWaveforms) {
    Value dd(ValueTD(kMDTDigitalData)), dw(ValueTD(kMDTDigitalWaveform)), back(ValueTD(kMDTDigitalData));
    // A count of 2 and two 4-byte numbers. The first stays 0 from the cleared memory and the
    // second, at offset 8, is 5.
    UHandle tr = DSNewHClr(4 + 8);
    TDPutI32(*tr, 2);
    TDPutI32(*tr + 8, 5);
    // A two-dimensional array: sizes 2 and 3 in the first eight bytes, then 2 x 3 = 6 bytes of
    // data. The copy needs an explicit length because the data holds zero bytes.
    UHandle bits = DSNewHClr(8 + 6);
    TDPutI32(*bits, 2);
    TDPutI32(*bits + 4, 3);
    std::memcpy(*bits + 8, "\1\0\1\1\0\1", 6);
    QxStoreHandle(dd.data(), tr);
    QxStoreHandle(dd.data() + 4, bits);
    dw.SetDbl(kNewDt, 0.125);
    ASSERT_EQ(CopyDataConvert(dd.td, dw.td, dd.data(), dw.data(), 0), kMgErrNone);
    EXPECT_EQ(dw.Dbl(kNewDt), 0.125) << "the other fields stay";
    ASSERT_EQ(CopyDataConvert(dw.td, back.td, dw.data(), back.data(), 0), kMgErrNone);
    EXPECT_EQ(CompareData(dd.td, dd.data(), back.data()), 0);
}

TEST_F(MeasureTest, TimestampsAndNumbers) {
    AbsTime t;
    AbsTimeFromDouble(86400.5, &t);
    double d = 0;
    ASSERT_EQ(ConvertDynamicData(&t, &d, kMDTTimestamp, -kTDDBL, 0), kMgErrNone);
    // The half second is exact in binary, so plain equality is enough here.
    EXPECT_EQ(d, 86400.5);
    const int32 secs = 60;
    AbsTime out{};
    ASSERT_EQ(ConvertDynamicData(&secs, &out, -kTDI32, kMDTTimestamp, 0), kMgErrNone);
    EXPECT_EQ(AbsTimeToDouble(&out), 60.0);
}

TEST_F(MeasureTest, WaveformWithAttributesRoundTripsThroughFlattenedForm) {
    Value w(ValueTD(kMDTDBLWaveform)), back(ValueTD(kMDTDBLWaveform));
    QxStoreHandle(w.data() + kNewY, NewArray({1.5, -2}));
    QxVariant* attrs = NewQxVariant();
    const double gain = 4.0;
    ASSERT_EQ(attrs->SetAttribute(reinterpret_cast<const uChar*>("gain"), 4, BuiltinTD(kTDDBL), &gain, nullptr), 0);
    // Stores the 4-byte pointer in the waveform's attribute field. From here the waveform owns the
    // attributes and frees them with its other contents.
    std::memcpy(w.data() + 37, &attrs, 4);
    EXPECT_FALSE(IsDefaultDefaultValue(w.td, w.data()));
    LStrHandle flat = nullptr;
    ASSERT_EQ(FlattenToLStr(&flat, w.td, w.data(), 0), kMgErrNone);
    ASSERT_FALSE(UnflattenFromLStr(flat, back.td, back.data(), 0));
    EXPECT_EQ(CompareData(w.td, w.data(), back.data()), 0);
    // The flattened string belongs to neither waveform and has to be freed by hand.
    DSDisposeHandle(reinterpret_cast<UHandle>(flat));
}

TEST_F(MeasureTest, TimestampWaveformSearch) {
    using namespace qxtd;
    // Descriptors are built as raw bytes: a 2-byte size filled in later, the type code, a zero
    // byte and a count of 1. The array header adds four 0xFF bytes for its one dimension.
    std::vector<uChar> cluster = {0, 0, kTDCluster, 0, 1, 0};
    std::vector<uChar> arr = {0, 0, kTDArray, 0, 1, 0, 0xFF, 0xFF, 0xFF, 0xFF};
    const TD* wf = ValueTD(kMDTDBLWaveform);
    arr.insert(arr.end(), TDBytes(wf), TDBytes(wf) + TDSize(wf));
    // The size covers the nested waveform descriptor, so it is set after that has been appended
    // and before the array is copied into the cluster.
    TDPutU16(arr.data(), uInt16(arr.size()));
    cluster.insert(cluster.end(), arr.begin(), arr.end());
    TDPutU16(cluster.data(), uInt16(cluster.size()));
    // The waveform lies two levels down, inside an array inside a cluster, so the search has to go
    // through both. An old waveform or a bare timestamp does not count, but dynamic data does.
    EXPECT_TRUE(TDHasTimestampWaveform(TDAt(cluster.data())));
    EXPECT_FALSE(TDHasTimestampWaveform(ValueTD(kMDTOldWaveform)));
    EXPECT_FALSE(TDHasTimestampWaveform(ValueTD(kMDTTimestamp)));
    EXPECT_TRUE(TDHasTimestampWaveform(ValueTD(kMDTDynamicData)));
}

TEST(MultiWordTest, AddCarriesAndFills) {
    uInt64 w[3] = {~uInt64(0), ~uInt64(0), 5};
    // Adding 1 to a word of all ones gives 0 and a carry, the second word does the same, and the
    // carry ends in the third, turning 5 into 6.
    MultiWordAddU64(w, 1, 1, 3);
    EXPECT_EQ(w[0], 0u);
    EXPECT_EQ(w[1], 0u);
    EXPECT_EQ(w[2], 6u);
    uInt32 f[4] = {};
    const uInt32 v = 0xABCD;
    // Fills three of the four words; the last must stay 0, which shows that the fill stops at its
    // count.
    MultiWordFill(f, 3, &v);
    EXPECT_EQ(f[2], 0xABCDu);
    EXPECT_EQ(f[3], 0u);
}

} // namespace
