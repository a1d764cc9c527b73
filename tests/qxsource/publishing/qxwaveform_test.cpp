// Waveforms for component code: the interval comparison and the routine
// compiled code calls to check combined waveforms' intervals or copy an
// array input into an array output, over real engine waveforms.

#include "qxsource/publishing/qxwaveform.h"

#include <gtest/gtest.h>

#include <cstring>
#include <limits>
#include <vector>

#include "mgsource/memory/memory.h"
#include "qxsource/typeddata/arrays.h"
#include "qxsource/typeddata/dataops.h"
#include "qxsource/typeddata/gencode.h"
#include "qxsource/typeddata/measuredata.h"

namespace {

// Builds engine waveforms as raw bytes, hands them to the interval comparison and the
// check-and-copy routine, and reads the results back from the bytes. Layout gives the field
// offsets, Waves uses them to reach the interval and samples of an element, and Single holds one
// waveform outside an array. Each test makes its inputs after SetUp has run MemInit, passes flags
// that tell the routine which inputs are arrays, and gives its arrays back through Waves::Free,
// while a Single deflates itself.
const TD* WaveTD() {
    return MDTForFlavor(kMDTDBLWaveform)->valueTD;
}
const TD* WaveArrayTD() {
    return MDTForFlavor(kMDTDBLWaveform)->arrayTD;
}
// The offsets come from the type itself, so the helpers below hold no fixed positions of the
// waveform's fields.
QXWaveLayout Layout() {
    QXWaveLayout l;
    EXPECT_TRUE(QXWaveLayoutOf(WaveTD(), &l));
    return l;
}

// Engine waveforms made and read for the tests.
struct Waves {
    // Fields are copied with memcpy because a waveform here is only a byte buffer, with no C++
    // type behind it and no promise about the alignment of the field.
    static void SetDt(uChar* w, float64 dt) { std::memcpy(w + Layout().dt, &dt, sizeof dt); }
    static float64 Dt(const uChar* w) {
        float64 dt = 0;
        std::memcpy(&dt, w + Layout().dt, sizeof dt);
        return dt;
    }
    // Gives the waveform n samples of 0.5, 1.5, 2.5 and so on. The handle is copied out, resized
    // and copied back, because the resize works on the local y and may change it.
    static void SetSamples(uChar* w, int32 n) {
        UHandle y = nullptr;
        std::memcpy(&y, w + Layout().y, sizeof y);
        ASSERT_EQ(NumericArrayResize(kTDDBL, 1, &y, n), kMgErrNone);
        std::memcpy(*y, &n, sizeof n);
        for (int32 i = 0; i < n; ++i) {
            const float64 v = i + 0.5;
            // Samples start right after the 4-byte count and take 8 bytes each, so sample 2 lies
            // at byte 20 of the block.
            std::memcpy(reinterpret_cast<uChar*>(*y) + 4 + 8 * i, &v, sizeof v);
        }
        std::memcpy(w + Layout().y, &y, sizeof y);
    }
    static int32 Samples(const uChar* w) {
        UHandle y = nullptr;
        std::memcpy(&y, w + Layout().y, sizeof y);
        int32 n = 0;
        // A null handle, or one with no block behind it, counts as zero samples.
        if (y && *y) std::memcpy(&n, *y, sizeof n);
        return n;
    }
    // An array handle of default waveforms with these intervals.
    static UHandle Array(const std::vector<float64>& dts) {
        UHandle h = nullptr;
        const int32 n = int32(dts.size());
        EXPECT_EQ(SetArraySzAndInflateNewEltTD(WaveTD(), DataSize(WaveTD()), 1, &h, n), kMgErrNone);
        // Without a block there is nowhere to write a count, so a null handle goes back to the
        // caller as it is.
        if (!h) return h;
        std::memcpy(*h, &n, sizeof n);
        for (int32 i = 0; i < n; ++i)
            SetDt(At(h, i), dts[size_t(i)]);
        return h;
    }
    static uChar* At(UHandle h, int32 i) {
        // Elements follow the 4-byte count, after any padding their alignment asks for, one
        // DataSize apart. The index is not checked.
        return reinterpret_cast<uChar*>(*h) + TDAlignedOffset(WaveTD(), 4) + i * DataSize(WaveTD());
    }
    static void Free(UHandle* h) { DeflateValue(WaveArrayTD(), h); }
};

// One default waveform with an interval.
class Single {
public:
    // The buffer is zeroed first, so the sample handle in it is null when the default value is
    // built over it.
    explicit Single(float64 dt) : mBytes(size_t(DataSize(WaveTD())), 0) {
        EXPECT_EQ(InflateDefData(WaveTD(), mBytes.data()), kMgErrNone);
        Waves::SetDt(mBytes.data(), dt);
    }
    ~Single() { DeflateValue(WaveTD(), mBytes.data()); }
    uChar* data() { return mBytes.data(); }

private:
    std::vector<uChar> mBytes;
};

class WaveformTest : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_EQ(MemInit(), kMgErrNone); }
};

// Each pair is tried both ways round, so the answer may not depend on order. Around 1.0 a gap of
// 1e-7 passes and one of 1e-5 fails; 2e6 against 2.00001e6 is a relative gap of 5e-6 and fails
// too. Equal infinities must agree although their difference is NaN, and NaN agrees with nothing,
// itself included.
TEST_F(WaveformTest, IntervalsAgreeToSixSignificantDigits) {
    const float64 inf = std::numeric_limits<float64>::infinity();
    const float64 nan = std::numeric_limits<float64>::quiet_NaN();
    struct Case {
        float64 x, y;
        bool equal;
    } cases[] = {{1.0, 1.0, true},       {1.0, 1.0000001, true}, {1.0, 1.00001, false}, {0, 1e-7, true},
                 {0, 1e-5, false},       {inf, inf, true},       {-inf, -inf, true},    {inf, -inf, false},
                 {inf, 1.0, false},      {nan, nan, false},      {nan, 1.0, false},     {1e-9, 1.0000001e-9, true},
                 {2e6, 2.00001e6, false}};
    for (const Case& c : cases) {
        EXPECT_EQ(WDTDtEqual(c.x, c.y), c.equal) << c.x << " " << c.y;
        EXPECT_EQ(WDTDtEqual(c.y, c.x), c.equal) << c.y << " " << c.x;
    }
}

TEST_F(WaveformTest, TheCheckComparesTheIntervalsOfCombinedWaveforms) {
    // A single waveform is compared with each element of an array; two
    // arrays pair up their elements as far as the shorter goes.
    struct Case {
        std::vector<float64> a;
        bool aArray;
        std::vector<float64> b;
        bool bArray;
        MgErr expected;
    } cases[] = {
        {{1.0}, false, {1.0, 1.0000001, 1.0}, true, 0},
        {{1.0}, false, {1.0, 1.0, 2.0}, true, -1802},
        {{2.0}, true, {1.0}, false, -1802},
        {{1.0, 2.0}, true, {1.0, 2.0, 5.0, 5.0, 5.0}, true, 0},
        {{1.0, 2.0}, true, {1.0, 3.0, 2.0, 2.0, 2.0}, true, -1802},
        {{}, true, {1.0, 2.0}, true, 0},
        {{1.0}, false, {3.0}, false, -1802},
    };
    for (const Case& c : cases) {
        // Both singles are built even when the input is an array and they go unused; an empty list
        // has no first element, so 0 stands in.
        Single sa(c.a.empty() ? 0 : c.a[0]), sb(c.b.empty() ? 0 : c.b[0]);
        UHandle ha = c.aArray ? Waves::Array(c.a) : nullptr;
        UHandle hb = c.bArray ? Waves::Array(c.b) : nullptr;
        const int32 flags = kWDTCheck | (c.aArray ? kWDTAIsArray : 0) | (c.bArray ? kWDTBIsArray : 0);
        // Both inputs arrive as void pointers, a handle for an array and the bytes for a single,
        // so the flags must match what is passed. For {1, 2} against {1, 3, 2, 2, 2} the second
        // pair differs and gives -1802; against {1, 2, 5, 5, 5} the fives have no partner and the
        // answer is 0.
        EXPECT_EQ(WDTCheckDtAndCopy(c.aArray ? static_cast<void*>(ha) : sa.data(),
                                    c.bArray ? static_cast<void*>(hb) : sb.data(), nullptr, flags),
                  c.expected)
            << c.a.size() << " " << c.b.size();
        Waves::Free(&ha);
        Waves::Free(&hb);
    }
}

TEST_F(WaveformTest, TheCopyTakesOnlyTheElementsBothArraysHave) {
    Single a(1.0);
    // The output is in turn shorter than b, as long as b and longer than b.
    for (int32 outCount : {1, 2, 4}) {
        UHandle b = Waves::Array({0.5, 0.25});
        Waves::SetSamples(Waves::At(b, 0), 3);
        Waves::SetSamples(Waves::At(b, 1), 7);
        UHandle out = Waves::Array(std::vector<float64>(size_t(outCount), 9.0));
        // Without kWDTCheck the interval of a does not matter: 1.0 differs from both of b's and
        // the call still succeeds.
        EXPECT_EQ(WDTCheckDtAndCopy(a.data(), b, out, kWDTBIsArray), kMgErrNone) << outCount;
        // With four outputs, elements 0 and 1 take 0.5 and 0.25 with 3 and 7 samples, while
        // elements 2 and 3 keep their 9.0 and stay without samples.
        const float64 dts[] = {0.5, 0.25, 9.0, 9.0};
        const int32 samples[] = {3, 7, 0, 0};
        for (int32 i = 0; i < outCount; ++i) {
            EXPECT_EQ(Waves::Dt(Waves::At(out, i)), dts[i]) << outCount << " " << i;
            EXPECT_EQ(Waves::Samples(Waves::At(out, i)), samples[i]) << outCount << " " << i;
        }
        // b is not changed.
        EXPECT_EQ(Waves::Samples(Waves::At(b, 1)), 7);
        Waves::Free(&b);
        Waves::Free(&out);
    }
    // Nothing to copy: a single b, or an a that is an array.
    UHandle b = Waves::Array({0.5, 0.25});
    UHandle out = Waves::Array({9.0, 9.0});
    UHandle aa = Waves::Array({1.0, 1.0});
    EXPECT_EQ(WDTCheckDtAndCopy(aa, b, out, kWDTAIsArray | kWDTBIsArray), kMgErrNone);
    EXPECT_EQ(Waves::Dt(Waves::At(out, 0)), 9.0);
    Waves::Free(&b);
    Waves::Free(&out);
    Waves::Free(&aa);
}

TEST_F(WaveformTest, TheRoutineListPutsTheCheckInItsSlot) {
    int32 n = 0;
    const GenCodeEntry* list = WaveformGenCodeList(&n);
    // Stops the test here if the list is not one entry long, before list[0] is read.
    ASSERT_EQ(n, 1);
    EXPECT_EQ(list[0].slot, 760);
    EXPECT_EQ(list[0].proc, GenCodeProcOf(&WDTCheckDtAndCopy));
}

} // namespace
