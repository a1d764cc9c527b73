// Tests of the validator of outside descriptors: refusals by rule, every
// truncation of the golden descriptors, and bounded random mutations of them
// (error 74 or a descriptor every walker handles; no read outside the input,
// which lives in a heap block of its exact size for the sanitizer to watch).

#include "qxsource/typeddata/tdvalidate.h"

#include <gtest/gtest.h>

#include <memory>
#include <random>
#include <vector>

#include "qxsource/typeddata/builtintd.h"
#include "qxsource/typeddata/tdcompare.h"
#include "qxsource/typeddata/tdcopy.h"
#include "qxsource/typeddata/tdstandard.h"
#include "tests/qxsource/typeddata/td_golden.h"
#include "tests/support/report_capture.h"

namespace {

using tdgolden::Hex;
using tdgolden::kGolden;

// A heap copy of exactly n bytes.
std::unique_ptr<uint8_t[]> Exact(const uint8_t* p, size_t n) {
    // An empty input still gets a block of one byte. The copy is skipped then, because the source
    // pointer of an empty vector may be null.
    std::unique_ptr<uint8_t[]> b(new uint8_t[n ? n : 1]);
    if (n) std::memcpy(b.get(), p, n);
    return b;
}

// By default this checks plain data in the current layout. The input is copied first so that the
// block ends right after its last byte.
MgErr Validate(const std::vector<uint8_t>& v, int32 flags = 0, uInt32 version = 0) {
    auto b = Exact(v.data(), v.size());
    TDValidateOpts o;
    o.flags = flags;
    o.version = version;
    return TDValidate(b.get(), int32(v.size()), o);
}

TEST(TDValidate, RefusesByRule) {
    // Each row breaks a limit that can be worked out from its bytes. Nine dimensions need 36 bytes
    // in a descriptor of 14; the repeat has 65535 times a block of 65536 bytes, about 4 GB; the
    // raw block of 0x80000000 bytes is one more than an int32 can hold.
    struct Case {
        const char* what;
        const char* bytes;
        int32 flags;
    } cases[] = {
        {"odd size", "05 00 03 00 00", 0},
        {"size below 4", "02 00 03 00", 0},
        {"size beyond the input", "08 00 03 00", 0},
        {"unused code 0x0F", "04 00 0F 00", 0},
        {"unused code 0xF3", "04 00 F3 00", 0},
        {"old Boolean in the current layout", "04 00 20 00", 0},
        {"element beyond its cluster", "0A 00 50 00 01 00 08 00 30 00", 0},
        {"element count beyond the body", "0A 00 50 00 02 00 04 00 03 00", 0},
        {"enum names beyond the body", "08 00 15 00 01 00 05 61", 0},
        {"unit count beyond the body", "0A 00 1A 00 05 00 02 00 FF FF", 0},
        {"dimensions beyond the body", "0E 00 40 00 09 00 FF FF FF FF 04 00 03 00", 0},
        {"name beyond the descriptor", "06 00 03 40 05 61", 0},
        {"name on an opaque code", "06 00 71 40 01 61", 0},
        {"refnum kind 32", "06 00 70 00 20 00", 0},
        {"empty automation type", "08 00 70 00 07 00 00 00", 0},
        {".NET flag byte 0", "08 00 70 00 18 00 00 00", 0},
        {"class name beyond the refnum", "08 00 70 00 0E 00 09 61", 0},
        {"event block beyond the refnum", "0E 00 70 00 17 00 40 00 01 00 00 00 00 00", 0},
        {"event record not 8 bytes", "16 00 70 00 17 00 10 00 01 00 06 00 00 00 05 00 00 00 04 00 03 00", 0},
        {"external data kind 4", "06 00 84 00 04 00", 0},
        {"external data kind 2 in data", "06 00 84 00 02 00", 0},
        {"function descriptor in data", "08 00 F0 00 00 00 00 00", 0},
        {"function inside a cluster of data", "0E 00 50 00 01 00 08 00 F0 00 00 00 00 00", 0},
        {"measurement flavour 4", "0A 00 54 00 04 00 04 00 03 00", 0},
        {"measurement flavour 19", "0A 00 54 00 13 00 04 00 03 00", 0},
        {"raw block of 2 GB", "08 00 60 00 00 00 00 80", 0},
        {"repeat beyond 2 GB", "0E 00 64 00 FF FF 08 00 60 00 00 00 01 00", 0},
        {"wrapper name beyond it", "0A 00 F1 00 00 00 00 00 09 41", 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(Validate(Hex(c.bytes), c.flags), kMgErrCorrupt);
    }
    // Bytes refused above pass once the matching version or flag is given, which shows that the
    // option decides and not some other fault in them.
    EXPECT_EQ(Validate(Hex("04 00 20 00"), 0, 0x4502003), kMgErrNone);
    EXPECT_EQ(Validate(Hex("06 00 84 00 02 00"), kTDValAllowFunctions), kMgErrNone);
    EXPECT_EQ(Validate(Hex("08 00 F0 00 00 00 00 00"), kTDValAllowFunctions), kMgErrNone);
    EXPECT_EQ(TDValidate(nullptr, 4), kMgErrCorrupt);
}

// Without the flag, bytes between the end of the contents and the end given by the size word are
// tolerated. In "name with bytes after it" the contents end at 4 + 2 = 6 of 8 bytes. A fill byte
// that evens out a name counts as contents.
TEST(TDValidate, ExactRefusesBytesAfterTheContents) {
    struct Case {
        const char* what;
        const char* bytes;
        MgErr exact; // lenient is always 0
    } cases[] = {
        {"I32 with two bytes after it", "06 00 03 00 00 00", kMgErrCorrupt},
        {"empty repeat with an I32 after it", "0A 00 64 00 00 00 04 00 03 00", kMgErrCorrupt},
        {"element with bytes after it", "0E 00 50 00 01 00 08 00 03 00 00 00 00 00", kMgErrCorrupt},
        {"one-letter name, no fill byte", "06 00 03 40 01 61", kMgErrNone},
        {"two-letter name and its fill byte", "08 00 03 40 02 61 62 00", kMgErrNone},
        {"name with bytes after it", "08 00 03 40 01 61 00 00", kMgErrCorrupt},
        {"named empty repeat", "0E 00 64 40 00 00 06 73 74 61 74 75 73 00", kMgErrNone},
        {"refnum kind data seen in part", "0C 00 70 00 08 00 01 00 AA BB CC DD", kMgErrNone},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(Validate(Hex(c.bytes)), kMgErrNone);
        EXPECT_EQ(Validate(Hex(c.bytes), kTDValExact), c.exact);
    }
}

// n raw wrappers (0x61) around an I32.
std::vector<uint8_t> Nest(int32 n) {
    std::vector<uint8_t> v = Hex("04 00 03 00");
    for (int32 i = 0; i < n; ++i) {
        std::vector<uint8_t> w = {0, 0, kTDRawWrapper, 0};
        // Each layer adds its own 4-byte header to the size of what it encloses. 5000 layers give
        // 4 + 20000 = 20004 bytes, which still fits the 16-bit size word, so the depth test is not
        // refused for its size.
        TDPutU16(w.data(), uInt16(v.size() + 4));
        w.insert(w.end(), v.begin(), v.end());
        v.swap(w);
    }
    return v;
}

// The limit counts the wrappers around the innermost type: exactly kTDMaxDepth of them pass and
// one more is refused. The limit in the options can be set lower, and then 10 layers exceed 5.
TEST(TDValidate, DepthLimit) {
    EXPECT_EQ(Validate(Nest(kTDMaxDepth)), kMgErrNone);
    EXPECT_EQ(Validate(Nest(kTDMaxDepth + 1)), kMgErrCorrupt);
    EXPECT_EQ(Validate(Nest(5000)), kMgErrCorrupt);
    auto deep = Nest(10);
    TDValidateOpts o;
    o.maxDepth = 5;
    EXPECT_EQ(TDValidate(deep.data(), int32(deep.size()), o), kMgErrCorrupt);
}

TEST(TDValidate, EveryTruncationOfEveryGoldenIsRefused) {
    for (const auto& g : kGolden) {
        SCOPED_TRACE(g.name);
        for (int32 order = 0; order < 2; ++order) {
            std::vector<uint8_t> v = Hex(order ? g.standard : g.native);
            // Goldens marked as functions need the flag, or they would be refused for their kind
            // and the truncation would prove nothing.
            int32 flags = (g.functions ? kTDValAllowFunctions : 0) | (order ? kTDValStandardOrder : 0);
            for (size_t k = 0; k < v.size(); ++k) {
                // The size word still claims the full length while only k bytes exist, so
                // acceptance would mean the missing bytes were not noticed. The full length is
                // left out of the loop.
                auto b = Exact(v.data(), k);
                TDValidateOpts o;
                o.flags = flags;
                EXPECT_EQ(TDValidate(b.get(), int32(k), o), kMgErrCorrupt) << k;
            }
            // A size word that claims less than the body needs.
            for (int32 s = 4; s < int32(v.size()); s += 2) {
                std::vector<uint8_t> w(v.begin(), v.begin() + s);
                if (order)
                    w[0] = uint8_t(s >> 8), w[1] = uint8_t(s);
                else
                    w[0] = uint8_t(s), w[1] = uint8_t(s >> 8);
                // Unlike the cuts above, the size word now agrees with the bytes, so success is
                // allowed. Only native descriptors go on to DataSize, which reads the size word in
                // the machine's order.
                MgErr err = Validate(w, flags);
                // Some prefixes are sound descriptors of their own (a bare
                // header whose body is optional); none may be misread.
                if (err == kMgErrNone && !order) (void)DataSize(TDAt(w.data()));
            }
        }
    }
}

// Every walker on a descriptor the validator accepted.
void Exercise(const uint8_t* p, bool data) {
    const TD* td = TDAt(p);
    int32 size = TDSize(td);
    (void)TDName(td);
    (void)TDNamesDiffer(td, BuiltinTD(kBTDString));
    (void)TDHasBoolean(td);
    (void)CompareTD(td, td);
    (void)TDFormatOf(td, size);
    (void)TDHasActiveXRefnum(td, 0);
    (void)TDMutationGrowth(td, 1, 0x4502003, nullptr);
    (void)TDMutationGrowth(td, 1, 0x6002054, nullptr);
    (void)TDMutationGrowth(td, 1, 0x6102000, nullptr);
    // Names are dropped and VI references untyped in place on a copy, since the descriptor itself
    // is needed unchanged below. Neither step may make it longer.
    std::vector<uint8_t> copy(p, p + size);
    EXPECT_LE(TDCopyWithNames(td, TDAt(copy.data()), 1, 1), size);
    // The walkers below ask about data of the type. A descriptor accepted with functions allowed
    // may describe something that has none, so it stops here.
    if (!data) return;
    (void)DataSize(td);
    (void)TDDataBits(td);
    (void)TDHasHandles(td);
    (void)TDHasHandlesFlat(td);
    (void)DefinedType(td);
    (void)TDHasFixedFlatSize(td);
    (void)TDHasSizeLimits(td);
    (void)CompareTDForCopy(td, BuiltinTD(kBTDErrorCluster));
    (void)CompareTDConvertible(td, BuiltinTD(kBTDDBLWaveform), 1);
    (void)CompareTDCore(BuiltinTD(kBTDDBLWaveform), td, 0x0002);
    (void)CompareTD(td, BuiltinTD(kBTDVariant));
    std::vector<uint8_t> std1(p, p + size);
    // Converts to standard order and back in place; the middle form must validate and the end must
    // match byte for byte. A failing ASSERT leaves only this helper, and the caller's loop goes
    // on.
    ASSERT_EQ(TDStandardize(TDAt(std1.data()), 1), kMgErrNone);
    TDValidateOpts o;
    o.flags = kTDValStandardOrder;
    EXPECT_EQ(TDValidate(std1.data(), size, o), kMgErrNone);
    ASSERT_EQ(TDStandardize(TDAt(std1.data()), 0), kMgErrNone);
    EXPECT_EQ(std::memcmp(std1.data(), p, size_t(size)), 0);
}

TEST(TDValidate, RandomMutationsAreRefusedOrHandled) {
    qxtest::ReportCapture reports; // DWarns of odd but sound types stay quiet
    // The fixed seed gives the same sequence of mutations in every run, so a failure can be
    // repeated.
    std::mt19937 rng(24);
    const size_t kGoldens = sizeof(kGolden) / sizeof(kGolden[0]);
    int accepted = 0;
    for (int iter = 0; iter < 20000; ++iter) {
        const auto& g = kGolden[rng() % kGoldens];
        bool standard = rng() % 2;
        std::vector<uint8_t> v = Hex(standard ? g.standard : g.native);
        int flips = 1 + int(rng() % 3);
        for (int f = 0; f < flips; ++f) {
            // One of three changes hits a random byte: a new value, one flipped bit, or a step of
            // +1, 0 or -1. The positions can coincide and the step can be 0, so some inputs stay
            // sound.
            size_t at = rng() % v.size();
            switch (rng() % 3) {
            case 0:
                v[at] = uint8_t(rng());
                break;
            case 1:
                v[at] ^= uint8_t(1u << (rng() % 8));
                break;
            default:
                v[at] = uint8_t(v[at] + 1 - int(rng() % 3));
                break;
            }
        }
        // Chosen without regard to the golden's own mark, so function descriptors are also offered
        // as data, where they have to be refused.
        bool functions = rng() % 4 == 0;
        int32 flags = (functions ? kTDValAllowFunctions : 0) | (standard ? kTDValStandardOrder : 0);
        auto b = Exact(v.data(), v.size());
        TDValidateOpts o;
        o.flags = flags;
        int32 size = 0;
        MgErr err = TDValidate(b.get(), int32(v.size()), o, &size);
        ASSERT_TRUE(err == kMgErrNone || err == kMgErrCorrupt);
        if (err) continue;
        ++accepted;
        ASSERT_LE(size, int32(v.size()));
        // A mutated size word can make the accepted descriptor shorter than the input. The second
        // copy ends at the accepted size, so a walker that reads on leaves the block.
        auto exact = Exact(b.get(), size_t(size));
        // The walkers expect native order, so a standard descriptor is turned round first and
        // validated again in that form.
        if (standard) {
            ASSERT_EQ(TDStandardize(TDAt(exact.get()), 0), kMgErrNone);
            TDValidateOpts native;
            native.flags = functions ? kTDValAllowFunctions : 0;
            ASSERT_EQ(TDValidate(exact.get(), size, native), kMgErrNone) << "the native form is sound too";
        }
        Exercise(exact.get(), !functions);
    }
    // Without this the test would also pass if the validator refused everything and no walker ever
    // ran.
    EXPECT_GT(accepted, 100);
}

TEST(TDValidate, OldLayoutsMutateIntoSoundCurrentOnes) {
    std::mt19937 rng(7);
    const char* olds[] = {"04 00 30 00", "06 00 32 40 01 70", "0E 00 50 00 02 00 04 00 30 00 04 00 20 00",
                          "0A 00 70 00 01 00 04 00 37 00", "0E 00 40 00 01 00 05 00 00 00 04 00 33 00"};
    for (int iter = 0; iter < 3000; ++iter) {
        std::vector<uint8_t> v = Hex(olds[rng() % 5]);
        // One flipped bit in an old descriptor can turn it into another code, flag or size; those
        // the validator refuses in the old layout are skipped below.
        v[rng() % v.size()] ^= uint8_t(1u << (rng() % 8));
        TDValidateOpts o;
        o.version = 0x4502003;
        if (TDValidate(v.data(), int32(v.size()), o) != kMgErrNone) continue;
        int32 changed = 0, growth = 0, room = 0;
        std::vector<uint8_t> buf = v;
        uChar* end = buf.data() + buf.size();
        // Measures only. The buffer is then enlarged by the room, the end pointer is taken anew
        // because the storage may have moved, and the second call applies the change.
        ASSERT_EQ(TypeMutationCore(TDAt(buf.data()), &end, 0, 0, 0, 0x4502003, &changed, &growth, &room), 0);
        buf.resize(v.size() + size_t(room));
        end = buf.data() + v.size();
        ASSERT_EQ(TypeMutationCore(TDAt(buf.data()), &end, 0, 1, 0, 0x4502003, &changed, &growth, &room), 0);
        EXPECT_EQ(end, buf.data() + v.size() + growth);
        buf.resize(size_t(int32(v.size()) + growth));
        // The outer size word must state exactly the bytes in use after the cut, so the growth has
        // been carried up to the top.
        EXPECT_EQ(TDSize(TDAt(buf.data())), int32(buf.size()));
        // Codes that did not exist in that version (measurement data, queue
        // and notifier refnums) are not looked into, so only descriptors made
        // of the old codes must come out sound.
        bool oldCodesOnly = v[2] != kTDMeasure && !(v[2] == kTDRefnum && v[4] != kRefDataLog);
        // The other descriptors are validated too, but the verdict is ignored: the call then shows
        // only that the validator copes with them.
        if (oldCodesOnly)
            EXPECT_EQ(TDValidate(buf.data(), int32(buf.size())), kMgErrNone)
                << testing::PrintToString(v) << " -> " << testing::PrintToString(buf);
        else
            (void)TDValidate(buf.data(), int32(buf.size()));
    }
}

} // namespace
