// Tests of data comparison (against the equality model of flat_util.h),
// default data spaces built from flattened defaults and back, handle
// locking for external code, and chart histories (accumulation,
// wrap-around, waveform continuity, intensity rows).
#include <gtest/gtest.h>

#include <cstring>
#include <random>

#include "qxsource/typeddata/alignedds.h"
#include "qxsource/typeddata/chartseams.h"
#include "qxsource/typeddata/datacompare.h"
#include "qxsource/typeddata/flatten.h"
#include "tests/qxsource/typeddata/flat_util.h"
#include "tests/support/report_capture.h"

namespace {

using flatutil::Bytes;
using flatutil::Val;
namespace fu = flatutil;

TEST(CompareDataTest, EdgeCases) {
    const Bytes arr = fu::Array(fu::Num(kTDI32), 2);
    Val a(arr), b(arr);
    fu::St(b.data(), fu::NewArray2D(0, 0, {}));
    EXPECT_EQ(CompareData(fu::T(arr), a.data(), b.data()), 0) << "null and 0 x 0 are both empty";
    Val c(arr), d(arr);
    // Both arrays hold 24 zero bytes, six elements, so nothing but the two dimension sizes can
    // tell them apart.
    fu::St(c.data(), fu::NewArray2D(2, 3, std::vector<uChar>(24, 0)));
    fu::St(d.data(), fu::NewArray2D(3, 2, std::vector<uChar>(24, 0)));
    EXPECT_NE(CompareData(fu::T(arr), c.data(), d.data()), 0) << "same count, other shape";
    // In memory 256 starts with byte 0 and 1 starts with byte 1, so 256 sorts below 1. The sign of
    // the result is thus not numeric order; zero against nonzero is the part to rely on for
    // equality.
    int32 x = 256, y = 1;
    EXPECT_LT(CompareData(fu::T(fu::Num(kTDI32)), &x, &y), 0) << "first differing byte in memory: 0 against 1";
    Val s(fu::Str()), t(fu::Str());
    fu::St(t.data(), fu::NewStr(""));
    EXPECT_EQ(CompareData(fu::T(s.td), s.data(), t.data()), 0) << "a null string is the empty string";
}

TEST(CompareDataTest, AgreesWithTheEqualityModel) {
    // The fixed seed repeats the same types and values on every run, and the trace prints the
    // descriptor of the round that failed.
    std::mt19937 rng(4242);
    for (int round = 0; round < 200; ++round) {
        const Bytes td = fu::RandomTD(rng, 0);
        SCOPED_TRACE(fu::Hex(td));
        Val a(td), b(td);
        ASSERT_EQ(InflateDefData(fu::T(td), a.data()), kMgErrNone);
        ASSERT_EQ(InflateDefData(fu::T(td), b.data()), kMgErrNone);
        fu::RandomFill(fu::T(td), a.data(), rng);
        // Odd rounds copy a into b, so equal values are sure to occur; even rounds fill b on its
        // own, which mostly gives different ones.
        if (round % 2)
            ASSERT_EQ(CopyData(fu::T(td), a.data(), b.data()), kMgErrNone);
        else
            fu::RandomFill(fu::T(td), b.data(), rng);
        const bool model = fu::ModelEqual(fu::T(td), a.data(), b.data());
        EXPECT_EQ(CompareData(fu::T(td), a.data(), b.data()) == 0, model);
        // Compared in both directions, since equality must not depend on the order of the
        // arguments.
        EXPECT_EQ(CompareData(fu::T(td), b.data(), a.data()) == 0, model);
    }
}

// ---- Default data spaces ----------------------------------------------------------------------

// {header {I32, I32}, I32 (own default), String (own default), I32, {DBL (own default)}}
Bytes DataSpaceTD() {
    // The packed layout gives the offsets used in the round trip test: header at 0, I32 at 8,
    // string handle at 12, plain I32 at 16 and DBL at 20, 28 bytes in all.
    return fu::Cluster({fu::Cluster({fu::Num(kTDI32), fu::Num(kTDI32)}),
                        fu::WithFlags(fu::Num(kTDI32), kTDFlagOwnDefault), fu::WithFlags(fu::Str(), kTDFlagOwnDefault),
                        fu::Num(kTDI32), fu::Cluster({fu::WithFlags(fu::Num(kTDDBL), kTDFlagOwnDefault)})});
}

// A VI's type map may come from a file: a data space larger than the
// allowance, or whose defaults ask for more than InflateDefData allows, is
// refused before its block is allocated.
TEST(DefaultDataSpaceTest, TypesAskingForTooMuchGetNoDataSpace) {
    // Builds a repeat descriptor: the count as U16, then the descriptor of the element. Nesting
    // two of them multiplies the size, 4096 x 1024 x 8 bytes, while the descriptor itself stays
    // tiny.
    const auto repeat = [](uInt16 count, const Bytes& elt) {
        Bytes body;
        fu::PutU16(body, count);
        body.insert(body.end(), elt.begin(), elt.end());
        return fu::Desc(kTDRepeat, body);
    };
    qxtest::ReportCapture reports;
    const struct {
        const char* name;
        Bytes td;
    } refused[] = {
        {"a repeat of 4096 x 1024 DBL (32 MiB in place)",
         fu::Cluster({fu::Num(kTDI32), fu::Num(kTDI32), repeat(4096, repeat(1024, fu::Num(kTDDBL)))})},
        {"a fixed string of 1 GiB with a default of its own",
         fu::Cluster(
             {fu::Num(kTDI32), fu::Num(kTDI32), fu::WithFlags(fu::Str(TDLimitFixed(1 << 30)), kTDFlagOwnDefault)})},
    };
    for (const auto& c : refused) {
        SCOPED_TRACE(c.name);
        Bytes tdBytes = c.td;
        // The address of this pointer serves as the descriptor handle that the function expects.
        TD* tdVar = TDAt(tdBytes.data());
        const int64 before = MemHandleBytes();
        EXPECT_EQ(NewDataSpaceFromTDStrict(&tdVar, nullptr, 0), nullptr);
        // An unchanged total shows that the refusal left no block behind.
        EXPECT_EQ(MemHandleBytes(), before);
    }
    // One report for each refused type, so both were turned down for their size and not for some
    // other reason.
    EXPECT_EQ(reports.Count("data space: its type asks for more than the 16777216 bytes allowed"),
              int(std::size(refused)));
}

TEST(DefaultDataSpaceTest, DefaultsRoundTripThroughTheirFlattenedForm) {
    Bytes tdBytes = DataSpaceTD();
    TD* td = TDAt(tdBytes.data());
    // td keeps pointing at the descriptor in tdBytes. The calls below set flags in that memory,
    // and the checks read them through td.
    TD* tdVar = td;
    const int64 before = MemHandleBytes();
    UHandle ds = NewDataSpaceFromTD(&tdVar, nullptr, 0);
    ASSERT_NE(ds, nullptr);
    EXPECT_TRUE(TDFlags(td) & kTDFlagNoHandles) << "the string has a default of its own: left out";
    uChar* p = *ds;
    EXPECT_EQ(fu::Ld(p + 4), reinterpret_cast<UHandle>(&tdVar)) << "second word: the descriptor handle";

    UHandle flat = nullptr;
    ASSERT_EQ(BuildDefaultsFromDS(ds, &tdVar, 0, &flat), kMgErrNone);
    EXPECT_EQ(flat, nullptr) << "everything is the built-in default";
    EXPECT_TRUE(TDFlags(td) & kTDFlagDefaultIsBuiltin);
    // With kDefaultsStoreAll the built-in values are written too: 4 bytes for the I32, 4 for the
    // count of the empty string and 8 for the DBL. The I32 without a default of its own is left
    // out.
    ASSERT_EQ(BuildDefaultsFromDS(ds, &tdVar, kDefaultsStoreAll, &flat), kMgErrNone);
    ASSERT_NE(flat, nullptr);
    EXPECT_EQ(AZGetHandleSize(flat), 4 + 4 + 8);
    AZDisposeHandle(flat);

    fu::PutI32(p + 8, 77);
    // The data space takes over the new string; it is freed with the other contents by DeflateData
    // at the end.
    fu::St(p + 12, fu::NewStr("dflt"));
    fu::PutI32(p + 16, 5); // no default of its own: not stored
    const double v = 2.5;
    std::memcpy(p + 20, &v, 8);
    ASSERT_EQ(BuildDefaultsFromDS(ds, &tdVar, 0, &flat), kMgErrNone);
    ASSERT_NE(flat, nullptr);
    // The flattened form is big-endian and packed: 77, the string count 4, its text, then 2.5 as a
    // double. The 5 stored at offset 16 does not appear.
    const Bytes want = {0, 0, 0, 77, 0, 0, 0, 4, 'd', 'f', 'l', 't', 0x40, 0x04, 0, 0, 0, 0, 0, 0};
    EXPECT_EQ(Bytes(*flat, *flat + AZGetHandleSize(flat)), want);

    UHandle ds2 = NewDataSpaceFromTD(&tdVar, flat, 0);
    ASSERT_NE(ds2, nullptr);
    uChar* q = *ds2;
    EXPECT_EQ(fu::I32At(q + 8), 77);
    EXPECT_EQ(fu::Str(fu::Ld(q + 12)), "dflt");
    // The 5 was not part of the flattened defaults, so the new data space has the built-in 0 here.
    EXPECT_EQ(fu::I32At(q + 16), 0);
    double back;
    std::memcpy(&back, q + 20, 8);
    EXPECT_EQ(back, 2.5);

    // A short block only logs: the elements it cannot give keep valid values.
    ASSERT_EQ(AZSetHandleSize(flat, 6), kMgErrNone);
    UHandle ds3 = NewDataSpaceFromTD(&tdVar, flat, 0);
    ASSERT_NE(ds3, nullptr);
    EXPECT_EQ(fu::I32At(*ds3 + 8), 77);

    for (UHandle h : {ds, ds2, ds3}) {
        // The contents go first, since the handles inside the block could no longer be reached
        // once the block is gone.
        DeflateData(td, *h, *h + DataSize(td));
        AlignedDSPtrDispose(h);
    }
    AZDisposeHandle(flat);
    EXPECT_EQ(MemHandleBytes(), before);
}

// ---- Handle locking --------------------------------------------------------------------------

TEST(LockFlatTest, LockAndUnlockPutTheSameHandlesBack) {
    const Bytes td = fu::Cluster({fu::Str(), fu::Array(fu::Num(kTDI32), 1), fu::Num(kTDI32), fu::Str()});
    Val v(td);
    uChar* p = v.data();
    UHandle s = fu::NewStr("text"), a = fu::NewArray1D<int32>({7, 8}), e = fu::NewStr("");
    fu::St(p, s);
    fu::St(p + 4, a);
    fu::PutI32(p + 8, 99);
    fu::St(p + 12, e);
    UHandle types = fu::Handle(td);
    int32 count = -1;
    EXPECT_EQ(LockFlatCount(types, 0, p, &count), 0) << "the count does not depend on the value";
    // The cluster has three handle elements, at offsets 0, 4 and 12. The I32 between them is not
    // counted.
    EXPECT_EQ(count, 3);
    UHandle list = DSNewHClr(4 + 4 * count);
    Bytes parallel(16, 0);
    // While locked, the elements hold plain pointers to the data past the 4-byte count instead of
    // handles. The original handles are kept in the list, and the parallel copy receives the same
    // pointers and scalars.
    ASSERT_EQ(LockFlat(p, parallel.data(), types, 0, list), kMgErrNone);
    EXPECT_EQ(fu::I32At(*list), 3);
    EXPECT_EQ(reinterpret_cast<uChar*>(fu::Ld(p)), *s + 4);
    EXPECT_EQ(reinterpret_cast<uChar*>(fu::Ld(p + 4)), *a + 4);
    EXPECT_EQ(fu::Ld(p + 12), nullptr) << "a string of count 0 leaves null";
    EXPECT_EQ(fu::Ld(parallel.data()), fu::Ld(p));
    EXPECT_EQ(fu::I32At(parallel.data() + 8), 99);
    // The count goes back to 0 before the unlock, which puts the handles back from the start of
    // the list.
    fu::PutI32(*list, 0);
    ASSERT_EQ(UnlockUnflat(p, parallel.data(), types, 0, list), kMgErrNone);
    EXPECT_EQ(fu::Ld(p), s);
    EXPECT_EQ(fu::Ld(p + 4), a);
    // The locked value was null at this place, so the list was the one source from which this
    // handle could come back.
    EXPECT_EQ(fu::Ld(p + 12), e);
    DSDisposeHandle(list);
    DSDisposeHandle(types);

    // A list too small for the value is not written past its end.
    UHandle small = DSNewHClr(8);
    UHandle types2 = fu::Handle(td);
    ASSERT_EQ(LockFlat(p, nullptr, types2, 0, small), kMgErrNone);
    EXPECT_EQ(fu::I32At(*small), 1);
    fu::PutI32(*small, 0);
    UnlockUnflat(p, nullptr, types2, 0, small);
    EXPECT_EQ(fu::Ld(p), s);
    // What the short list could not record is put back by hand.
    fu::St(p + 4, a);
    fu::St(p + 12, e);
    DSDisposeHandle(small);
    DSDisposeHandle(types2);
}

// ---- Chart histories ---------------------------------------------------------------------------

struct Ring {
    ChartHistory hist{};
    explicit Ring(int32 capacity, int32 slotSize, int32 header = 4) {
        // The first word of the ring is its capacity in slots. The slots follow after the header,
        // which is 4 bytes for plain histories.
        hist.ring = DSNewHClr(header + capacity * slotSize);
        fu::PutI32(*hist.ring, capacity);
    }
    // Frees the ring block but not handles stored in its slots; a test with such slots has to
    // deflate them before this runs.
    ~Ring() { DSDisposeHandle(hist.ring); }
    // Correct for a 4-byte header and 4-byte slots, as in the test that follows.
    int32 At(int32 i) const { return fu::I32At(*hist.ring + 4 + 4 * i); }
};

TEST(ChartHistoryTest, AccumulatesAndWrapsAround) {
    Ring r(4, 4);
    const int32 one = 1, two = 2;
    ChartHistoryAppend(4, 4, &one, 1, &r.hist);
    ChartHistoryAppend(4, 4, &two, 1, &r.hist);
    EXPECT_EQ(r.hist.total, 2);
    EXPECT_EQ(r.hist.held, 2);
    EXPECT_EQ(r.hist.writeIndex, 2);
    const int32 three[3] = {3, 4, 5};
    ChartHistoryAppend(4, 4, three, 3, &r.hist); // wraps: slots 2, 3, then 0
    EXPECT_EQ(r.hist.writeIndex, 1);
    EXPECT_EQ(r.hist.held, 4);
    EXPECT_EQ(r.hist.total, 5);
    EXPECT_EQ(r.At(0), 5);
    EXPECT_EQ(r.At(1), 2);
    EXPECT_EQ(r.At(2), 3);
    EXPECT_EQ(r.At(3), 4);

    int32 ten[10];
    for (int i = 0; i < 10; ++i)
        ten[i] = 10 + i;
    // Ten values into four slots: those that remain are 16 to 19. Writing started at index 1 and
    // ends at (1 + 10) % 4 = 3, so slot 3 holds 16 and slots 0 to 2 hold 17 to 19.
    ChartHistoryAppend(4, 4, ten, 10, &r.hist);
    EXPECT_EQ(r.hist.total, 15);
    EXPECT_EQ(r.hist.held, 4);
    EXPECT_EQ(r.hist.writeIndex, (1 + 10) % 4);
    // The last four values, oldest at the write index.
    for (int i = 0; i < 4; ++i)
        EXPECT_EQ(r.At((r.hist.writeIndex + i) % 4), 16 + i);

    r.hist.writeIndex = 1000003; // damaged elsewhere: reduced, never written outside
    ChartHistoryAppend(4, 4, &one, 1, &r.hist);
    // 1000003 % 4 is 3, so the value lands in the last slot.
    EXPECT_EQ(r.At(1000003 % 4), 1);
}

// A DBL waveform: {t0 timestamp, dt DBL, Y [DBL], error {Bool, I32, String}, attributes variant}.
Bytes WaveformTD() {
    // The body is the waveform code followed by the descriptor of the inner cluster. The test
    // below writes into this layout by offset: timestamp at 0, dt at 16 and the Y handle at 24.
    Bytes body;
    fu::PutU16(body, kMDTDBLWaveform);
    const Bytes inner =
        fu::Cluster({fu::Timestamp(), fu::Num(kTDDBL), fu::Array(fu::Num(kTDDBL), 1),
                     fu::Cluster({fu::Num(kTDBoolean), fu::Num(kTDI32), fu::Str()}), fu::Num(kTDVariant)});
    body.insert(body.end(), inner.begin(), inner.end());
    return fu::Desc(kTDMeasure, body);
}

// Counters at namespace scope, because the seam functions are lambdas turned into plain function
// pointers and cannot capture local variables.
int gHostTold = 0;
int gPanelsTold = 0;

TEST(ChartHistoryTest, WaveformContinuity) {
    const Bytes wtd = WaveformTD();
    const int32 wsz = DataSize(fu::T(wtd));
    static const QxChartExtraInfoSeams counters = {[](VIRec*, int32, int32) { ++gPanelsTold; },
                                                   [](VIRec*, int32, int32) { return ++gHostTold, 0; }};
    gChartExtraInfoSeams.Install(&counters);
    Ring r(3, wsz);
    UHandle types = fu::Handle(wtd);
    // Fills start time, dt = 1 and Y, so a waveform's last sample lies at seconds + samples - 1.
    // The Y handle belongs to the waveform afterwards.
    auto wave = [&](Val& w, int32 seconds, int samples) {
        fu::PutI32(w.data() + 8, seconds); // seconds are the high 64 bits
        const double dt = 1.0;
        std::memcpy(w.data() + 16, &dt, 8);
        std::vector<double> y(size_t(samples), 1.0);
        UHandle h = DSNewHClr(4 + 8 * samples);
        fu::PutI32(*h, samples);
        fu::St(w.data() + 24, h);
    };
    Val w1(wtd), w2(wtd), w3(wtd), empty(wtd);
    wave(w1, 100, 3); // ends at 102
    wave(w2, 102, 2); // starts at the end: kept
    wave(w3, 102, 1); // starts before 103: resets
    ChartHistoryAppendWfm(wsz, 4, 0, 0, w1.data(), 1, &r.hist, types, 0, nullptr, 1, 2);
    // Appended between w1 and w2 so that the next call also shows that an empty waveform does not
    // disturb the end time it is compared with.
    ChartHistoryAppendWfm(wsz, 4, 0, 0, empty.data(), 1, &r.hist, types, 0, nullptr, 1, 2);
    EXPECT_EQ(r.hist.total, 1) << "empty waveforms are skipped";
    ChartHistoryAppendWfm(wsz, 4, 0, 0, w2.data(), 1, &r.hist, types, 0, nullptr, 1, 2);
    EXPECT_EQ(r.hist.total, 2);
    EXPECT_EQ(gHostTold, 0);
    // w2 covers 102 and 103, so a start at 102 falls before its end. The history is dropped, and
    // the host and the panels are told once each.
    ChartHistoryAppendWfm(wsz, 4, 0, 0, w3.data(), 1, &r.hist, types, 0, nullptr, 1, 2);
    EXPECT_EQ(r.hist.total, 1) << "reset, then the waveform appended";
    EXPECT_EQ(gHostTold, 1);
    EXPECT_EQ(gPanelsTold, 1);
    // The seams are global; left installed they would keep counting for later tests.
    gChartExtraInfoSeams.Remove();
    // The slots hold waveforms with handles of their own, which must be freed before Ring disposes
    // of the block. Slots start out cleared, so unused ones hold null handles.
    for (int i = 0; i < 3; ++i)
        DeflateValue(fu::T(wtd), *r.hist.ring + 4 + i * wsz);
    DSDisposeHandle(types);
}

TEST(ChartHistoryTest, IntensityRows) {
    ChartHistory hist{};
    // Two header words, row capacity and row width. There is no room for rows yet; the block must
    // grow once the first data gives the width.
    hist.ring = DSNewHClr(8);
    fu::PutI32(*hist.ring, 3); // three rows, no width yet
    std::vector<uChar> rows(4 * 2 * 5);
    // Numbered through, so row r holds 2r and 2r + 1 and its first value identifies it in the
    // ring.
    for (size_t i = 0; i < rows.size() / 4; ++i)
        fu::PutI32(rows.data() + 4 * i, int32(i));
    UHandle src = fu::NewArray2D(5, 2, rows);
    // Five rows go into three: row r lands in ring row r % 3, so rows 3 and 4 overwrite rows 0 and
    // 1 and the next write goes to 5 % 3 = 2.
    ASSERT_EQ(SpectroAccum(4, 8, 0, 0, &src, &hist, 0, nullptr, 0, nullptr, 0, 0), kMgErrNone);
    EXPECT_EQ(fu::I32At(*hist.ring + 4), 2) << "the width is stored";
    EXPECT_EQ(hist.total, 5);
    EXPECT_EQ(hist.held, 3);
    EXPECT_EQ(hist.writeIndex, 2);
    // Rows 2, 3, 4 are kept: row 4 in ring row 1, row 3 in ring row 0.
    EXPECT_EQ(fu::I32At(*hist.ring + 8 + 8 * 0), 6);
    EXPECT_EQ(fu::I32At(*hist.ring + 8 + 8 * 1), 8);
    EXPECT_EQ(fu::I32At(*hist.ring + 8 + 8 * 2), 4);
    UHandle wide = fu::NewArray2D(1, 3, std::vector<uChar>(12, 1));
    ASSERT_EQ(SpectroAccum(4, 8, 0, 0, &wide, &hist, 0, nullptr, 0, nullptr, 0, 0), kMgErrNone);
    EXPECT_EQ(hist.total, 1) << "another width resets the history";
    // Resized for the new width: 8 bytes of header plus 3 rows of 3 elements of 4 bytes, 44 in
    // all.
    EXPECT_EQ(DSGetHandleSize(hist.ring), 8 + 3 * 3 * 4);
    EXPECT_EQ(SpectroAccum(4, 8, 0, 0, &wide, &hist, 0, nullptr, 1, nullptr, 0, 0), kMgErrArg)
        << "waveform mode needs the waveform descriptor";
    DSDisposeHandle(src);
    DSDisposeHandle(wide);
    DSDisposeHandle(hist.ring);
}

} // namespace
