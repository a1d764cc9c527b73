// The flex value block: the validity test against hand-written blocks and an
// independent encoder, sizes read from the block that do not fit in 32 bits,
// nesting at the limit and past it, every truncation, and a bounded mutation
// loop in which every block is answered valid or invalid, never a crash.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstring>
#include <random>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "commlibs/kqcom/flexdata/flexformat.h"
#include "commlibs/kqcom/kqcore/kqbytevector.h"
#include "commlibs/kqcom/kqcore/kqservices.h"
#include "commlibs/kqcom/kqcore/kqstream.h"
#include "tests/commlibs/kqcom/flexio_util.h"
#include "tests/support/flexenc.h"

namespace {

using flexenc::Bytes;
using flexenc::Cat;
using flexenc::Code;

constexpr uInt32 kStrictData = kQXFlexStrict | kQXFlexWithData;

int32 Validate(const Bytes& b, uInt32 options = kStrictData) {
    return QXFlexValidate(b.data(), int32(b.size()), options);
}

using flexenc::Composite;
using kqtest::MemoryStream;

TEST(FlexFormat, GoldenBlocksAreValidAndMatchTheEncoder) {
    struct Case {
        const char* name;
        Bytes encoded;
        const Bytes& golden;
    };
    const Case cases[] = {
        {"7", flexenc::I32(7), flexenc::kGoldenI32Seven},
        {"empty string", flexenc::String(""), flexenc::kGoldenEmptyString},
        {"abc", flexenc::String("abc"), flexenc::kGoldenAbc},
        {"u8 array", flexenc::Block(flexenc::ArrayDesc(1, Code(0x0101)), Cat({flexenc::I32Data(3), Bytes{1, 2, 3}})),
         flexenc::kGoldenU8Array},
        {"cluster",
         flexenc::Block(flexenc::ClusterDesc({Code(0x0100), Code(0x0300)}), Cat({Bytes{0xFF, 0}, flexenc::I32Data(5)})),
         flexenc::kGoldenCluster},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.encoded, c.golden);
        EXPECT_EQ(Validate(c.golden), int32(c.golden.size()));
    }
    const Bytes composite = Composite();
    EXPECT_EQ(Validate(composite), int32(composite.size()));
}

// Blocks whose stored sizes only add up in 32-bit arithmetic, bad codes and
// bad counts: all invalid.
TEST(FlexFormat, InvalidBlocks) {
    auto array = [](const Bytes& elem, std::vector<int32_t> dims, const Bytes& rest) {
        Bytes data;
        for (int32_t d : dims)
            flexenc::Append(data, flexenc::I32Data(d));
        flexenc::Append(data, rest);
        return flexenc::Block(flexenc::ArrayDesc(int16_t(dims.size()), elem), data);
    };
    auto counted = [](uint16_t code, int32_t n) { return flexenc::Block(Code(code), flexenc::I32Data(n)); };
    Bytes path;
    flexenc::PutU16(path, 1);
    flexenc::PutU16(path, 2);
    path.insert(path.end(), {3, 'a', 'b', 'c', 200, 'd'});
    struct Case {
        const char* name;
        Bytes block;
    };
    const Case cases[] = {
        {"17 dimensions", array(Code(0x0101), std::vector<int32_t>(17, 1), {0, 0})},
        {"negative dimension count", flexenc::Block(flexenc::ArrayDesc(-1, Code(0x0101)), {})},
        {"tag code 0x2001", flexenc::Block(Cat({Code(0x2001), Code(0x0300)}), flexenc::I32Data(1))},
        {"flags 0x6000", flexenc::Block(Cat({Code(0x6001), Code(0x0300)}), flexenc::I32Data(1))},
        {"type code 0x1FFF", flexenc::Block(Code(0x1FFF), {})},
        {"marker 0x9FFF", flexenc::Block(Cat({Code(0x9FFF), Code(0x0300)}), flexenc::I32Data(1))},
        {"no type entry", flexenc::Block(Code(0x8001), {})},
        {"stored total off by two",
         Cat({flexenc::I32Data(12), Bytes(flexenc::kGoldenI32Seven.begin() + 4, flexenc::kGoldenI32Seven.end())})},
        {"negative string count", counted(0x0900, -1)},
        {"string count past the block", counted(0x0900, 1)},
        // 4 + n wraps to a negative 32-bit size.
        {"string count near 2^31", counted(0x0901, 0x7FFFFFFD)},
        // 4 + 2n wraps to 0 in 32 bits.
        {"wide count 2^31 - 2", counted(0x0A00, 0x7FFFFFFE)},
        // 4 + 4n wraps to 4 in 32 bits.
        {"unit count 2^30", counted(0x0B00, 0x40000000)},
        // 65536 x 65536 wraps to 0 elements in 32 bits.
        {"dimension product 2^32", array(Code(0x0101), {65536, 65536}, {})},
        {"dimension product past the limit", array(Code(0x0101), {0x10000000}, {})},
        // 0x08000000 x 32 bytes wraps to 0 in 32 bits.
        {"count x size 2^32", array(Code(0x0600), {0x08000000}, {})},
        {"path component past the block", flexenc::Block(Code(0x0905), path)},
        {"negative cluster count", flexenc::Block(Cat({Code(0x0801), Code(0xFFFF)}), {})},
        {"element record past the block", flexenc::Block(Cat({Code(0x0800), Code(1), flexenc::I32Data(60)}), {})},
        {"element record longer than its description",
         flexenc::Block(Cat({Code(0x0800), Code(1), flexenc::I32Data(8), Code(0x0300), Code(0x0300)}),
                        flexenc::I32Data(0))},
        {"nested type length past the block", counted(0x0903, 40)},
        {"tagged value invalid",
         flexenc::Block(Cat({flexenc::Tag(7, counted(0x0900, 9)), Code(0x0300)}), flexenc::I32Data(1))},
        {"shorter than 4 bytes", Bytes{2, 0}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(Validate(c.block), -1);
        EXPECT_EQ(Validate(c.block, kQXFlexWithData), -1);
    }
}

TEST(FlexFormat, DimensionsOfZeroOrLessMeanNoElements) {
    for (int32_t bad : {0, -1, INT32_MIN}) {
        SCOPED_TRACE(bad);
        // The huge dimension is harmless once another is empty.
        Bytes data = flexenc::I32Data(0x7FFFFFFF);
        flexenc::Append(data, flexenc::I32Data(bad));
        const Bytes b = flexenc::Block(flexenc::ArrayDesc(2, Code(0x0900)), data);
        EXPECT_EQ(Validate(b), int32(b.size()));
    }
}

TEST(FlexFormat, OptionsStrictWithDataAndWriteLength) {
    // Bytes after the value: only the strict test refuses them.
    Bytes trailing = flexenc::kGoldenAbc;
    trailing.insert(trailing.end(), {0, 0});
    EXPECT_EQ(Validate(trailing), -1);
    EXPECT_EQ(Validate(trailing, kQXFlexWithData), 14);

    // Without data: the description alone, the stored total not compared.
    const Bytes descOnly = Cat({flexenc::I32Data(999), flexenc::ArrayDesc(1, Code(0x0300))});
    EXPECT_EQ(Validate(descOnly, kQXFlexStrict), int32(descOnly.size()));
    EXPECT_EQ(Validate(descOnly), -1);

    // A wrong stored total: invalid unless the lengths are written.
    Bytes wrong = flexenc::kGoldenI32Seven;
    wrong[0] = 12;
    EXPECT_EQ(Validate(wrong), -1);
    EXPECT_EQ(Validate(wrong, kStrictData | kQXFlexWriteLength), -1); // refused: the bytes are read-only
    EXPECT_EQ(QXFlexCommitLengths(wrong.data(), int32(wrong.size()), kStrictData), 10);
    EXPECT_EQ(wrong, flexenc::kGoldenI32Seven);

    // Every total and element length in the block, inner ones first.
    const Bytes good = Composite();
    Bytes broken = good;
    broken[0] ^= 0x40;                                          // the outer total
    broken[6] ^= 0x20;                                          // the attribute value's total
    broken[12] = 0x7E;                                          // the name's total inside it
    const size_t record = 2 + 4 + (good[6] | good[7] << 8) + 4; // past the attribute: the first element record
    broken[record] = 0x30;
    EXPECT_EQ(Validate(broken), -1);
    EXPECT_EQ(QXFlexCommitLengths(broken.data(), int32(broken.size()), kStrictData), int32(good.size()));
    EXPECT_EQ(broken, good);
}

TEST(FlexFormat, NestingAtTheLimitAndPast) {
    const Bytes atLimit = flexenc::NestedVariants(kFlexMaxDepth);
    EXPECT_EQ(Validate(atLimit), int32(atLimit.size()));
    EXPECT_EQ(Validate(flexenc::NestedVariants(kFlexMaxDepth + 1)), -1);

    // Element descriptions nested: arrays of arrays, each without
    // dimensions and so of one element.
    auto arrays = [](int depth) {
        Bytes desc = Code(0x0300);
        for (int i = 0; i < depth; ++i)
            desc = flexenc::ArrayDesc(0, desc);
        return flexenc::Block(desc, flexenc::I32Data(42));
    };
    EXPECT_GT(Validate(arrays(kFlexMaxDepth)), 0);
    EXPECT_EQ(Validate(arrays(kFlexMaxDepth + 1)), -1);

    // Tagged values inside tagged values.
    Bytes tagged = flexenc::I32(1);
    for (int i = 0; i <= kFlexMaxDepth; ++i)
        tagged = flexenc::Block(Cat({flexenc::Tag(5, tagged), Code(0x0300)}), flexenc::I32Data(1));
    EXPECT_EQ(Validate(tagged), -1);

    // A cheap bomb: 100,000 levels of nested arrays cost 8 bytes each.
    Bytes bomb;
    constexpr int kLevels = 100000;
    for (int i = 0; i < kLevels; ++i) {
        flexenc::PutU16(bomb, 0x0800);
        flexenc::PutU16(bomb, 0);
        flexenc::PutI32(bomb, 4 + 8 * (kLevels - 1 - i) + 2);
    }
    flexenc::PutU16(bomb, 0x0300);
    bomb = flexenc::Block(bomb, {});
    EXPECT_EQ(Validate(bomb), -1);
    EXPECT_EQ(QXFlexCommitLengths(bomb.data(), int32(bomb.size()), kStrictData), -1);
}

// An empty element repeated 0x0FFFFFFF times is measured once.
TEST(FlexFormat, ManyEmptyElementsEndQuickly) {
    const Bytes desc = flexenc::ArrayDesc(1, flexenc::ClusterDesc({}));
    const Bytes b = flexenc::Block(desc, flexenc::I32Data(0x0FFFFFFF));
    EXPECT_EQ(Validate(b), int32(b.size()));
}

// Blocks whose walk costs far more than their bytes: an array of clusters
// that each hold one byte and many elements that take none, and an array of
// one-byte clusters whose element carries many marker tags. Every array
// element walks the whole cluster description again, so the cost is the
// product of two counts the block sets for the price of their sum. Such a
// block is refused (as a peer's stream delivers it, too); values whose walk
// stays within a few steps per byte are measured as before.
Bytes Amplifier(bool tags, int32 inner, int32 outer) {
    std::vector<Bytes> elems;
    Bytes u8 = Code(0x0101);
    if (tags) {
        Bytes marked;
        for (int32 i = 0; i < inner; ++i)
            flexenc::PutU16(marked, 0x8000);
        u8 = Cat({marked, u8});
    } else {
        elems.assign(size_t(inner), Code(0x0000));
    }
    elems.push_back(u8);
    Bytes data = flexenc::I32Data(outer);
    data.resize(data.size() + 2 * size_t(outer), 0);
    return flexenc::Block(flexenc::ArrayDesc(1, flexenc::ClusterDesc(elems)), data);
}

TEST(FlexFormat, WalksThatCostFarMoreThanTheirBytesAreRefused) {
    for (const bool tags : {false, true}) {
        const Bytes b = Amplifier(tags, 32000, 4000);
        EXPECT_EQ(Validate(b), -1) << (tags ? "tags" : "empty elements");
        Bytes copy = b;
        EXPECT_EQ(QXFlexCommitLengths(copy.data(), int32(copy.size()), kStrictData), -1);
        MemoryStream in(b);
        KQByteVector out;
        EXPECT_EQ(QXFlexReadBlock(&in, 1 << 24, &out), kE_FAIL);
        EXPECT_EQ(out.Size(), 0);
        // The same shapes at a modest size are values like any other.
        const Bytes small = Amplifier(tags, 100, 100);
        EXPECT_EQ(Validate(small), int32(small.size())) << (tags ? "tags" : "empty elements");
    }
    // Deeply nested clusters in a long array take one step per level for
    // every two bytes: still accepted.
    Bytes inner = Code(0x0200);
    for (int32 i = 0; i < 24; ++i)
        inner = flexenc::ClusterDesc({inner});
    Bytes data = flexenc::I32Data(200000);
    data.resize(data.size() + 2 * 200000, 0);
    const Bytes deep = flexenc::Block(flexenc::ArrayDesc(1, inner), data);
    EXPECT_EQ(Validate(deep), int32(deep.size()));
}

TEST(FlexFormat, EveryTruncationIsInvalid) {
    const Bytes samples[] = {flexenc::kGoldenAbc, flexenc::kGoldenU8Array, flexenc::kGoldenCluster, Composite(),
                             flexenc::NestedVariants(3)};
    for (const Bytes& full : samples) {
        for (size_t n = 0; n < full.size(); ++n) {
            SCOPED_TRACE(n);
            // A copy of exactly n bytes, so reading past it is caught.
            const Bytes cut(full.begin(), full.begin() + long(n));
            EXPECT_EQ(QXFlexValidate(cut.data(), int32(n), kQXFlexWithData), -1);
            Bytes commit = cut;
            EXPECT_EQ(QXFlexCommitLengths(commit.data(), int32(n), kQXFlexWithData), -1);
        }
    }
}

// Random byte changes (fixed seed): every answer is valid or invalid, a valid
// block measures exactly its stored total, and committed lengths pass the
// test without rewriting.
TEST(FlexFormat, MutatedBlocksNeverCrash) {
    const Bytes base = Composite();
    std::mt19937 rng(79);
    int32 valid = 0;
    for (int i = 0; i < 3000; ++i) {
        Bytes b = base;
        const int changes = 1 + int(rng() % 4);
        for (int k = 0; k < changes; ++k) {
            const size_t at = rng() % b.size();
            b[at] = (rng() % 4 == 0) ? uint8_t(0xFF) : uint8_t(rng());
        }
        const int32 total = Validate(b, kQXFlexWithData);
        if (total >= 0) {
            ++valid;
            EXPECT_EQ(total, int32(uint32_t(b[0]) | uint32_t(b[1]) << 8 | uint32_t(b[2]) << 16 | uint32_t(b[3]) << 24));
            EXPECT_LE(total, int32(b.size()));
        }
        Bytes commit = b;
        const int32 committed = QXFlexCommitLengths(commit.data(), int32(commit.size()), kQXFlexWithData);
        if (committed >= 0) {
            EXPECT_EQ(Validate(commit, kQXFlexWithData), committed);
        }
    }
    EXPECT_GT(valid, 0);
}

TEST(FlexFormat, FixedSizes) {
    struct Case {
        uInt16 code;
        int32 size;
        bool traced;
    };
    const Case cases[] = {
        {0x0000, 0, false}, {0x0102, 1, false},  {0x0201, 2, false},  {0x0305, 4, false},
        {0x0402, 8, false}, {0x0501, 16, false}, {0x0600, 32, false}, {0x0900, 4, false},
        {0x0A00, 4, false}, {0x0B00, 4, false},  {0x0902, 8, false},  {0x0903, 6, false},
        {0x0800, 0, true},  {0x0801, 0, true},   {0x0905, 0, true},   {0x0C00, 0, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.code);
        const int32 before = KQTraceCount();
        EXPECT_EQ(QXFlexFixedSize(c.code), c.size);
        EXPECT_EQ(KQTraceCount() > before, c.traced);
    }
}

TEST(FlexFormat, DescriptionAndDataSizes) {
    const Bytes& b = flexenc::kGoldenU8Array;
    const uChar* type = nullptr;
    EXPECT_EQ(QXFlexDescriptionSize(b.data() + 4, b.data() + b.size(), &type), 10);
    EXPECT_EQ(type, b.data() + 4);
    EXPECT_EQ(QXFlexDataSize(type, b.data() + 14, b.data() + 14, b.data() + b.size()), 7);
    EXPECT_EQ(QXFlexDataSize(type, b.data() + 14, b.data() + 14, b.data() + 20), -1);
    EXPECT_EQ(QXFlexDescriptionSize(b.data() + 4, b.data() + 10, nullptr), -1);
}

} // namespace

namespace {

TEST(FlexFormat, ReadBlockFromAStream) {
    constexpr int32 kCap = 1 << 20;
    // Two blocks back to back, as a stream of them carries them.
    MemoryStream two(Cat({flexenc::kGoldenAbc, flexenc::kGoldenU8Array}));
    KQByteVector v;
    ASSERT_EQ(QXFlexReadBlock(&two, kCap, &v), kS_OK);
    EXPECT_EQ(Bytes(v.Data(), v.Data() + v.Size()), flexenc::kGoldenAbc);
    ASSERT_EQ(QXFlexReadBlock(&two, kCap, &v), kS_OK);
    EXPECT_EQ(Bytes(v.Data(), v.Data() + v.Size()), flexenc::kGoldenU8Array);
    EXPECT_EQ(QXFlexReadBlock(&two, kCap, &v), kE_FAIL); // at the end
    EXPECT_EQ(v.Size(), 0);

    Bytes wrongTotal = flexenc::kGoldenI32Seven;
    wrongTotal[0] = 12;
    wrongTotal.insert(wrongTotal.end(), {0, 0});
    struct Case {
        const char* name;
        Bytes bytes;
        uInt32 chunk;
        int64 failAt;
        KQResult want;
    };
    const Case cases[] = {
        {"total 7", Cat({flexenc::I32Data(7), Bytes(8)}), 0xFFFFFFFF, -1, kE_FAIL},
        {"total 4", flexenc::I32Data(4), 0xFFFFFFFF, -1, kE_FAIL},
        {"negative total", Cat({flexenc::I32Data(-10), Bytes(8)}), 0xFFFFFFFF, -1, kE_FAIL},
        // Refused before allocating: the stream holds nothing after it.
        {"total above the cap", flexenc::I32Data(0x7FFFFFFE), 0xFFFFFFFF, -1, kE_FAIL},
        {"short length", Bytes{10, 0}, 0xFFFFFFFF, -1, kE_FAIL},
        {"short body", Bytes(flexenc::kGoldenAbc.begin(), flexenc::kGoldenAbc.end() - 1), 0xFFFFFFFF, -1, kE_FAIL},
        {"body in two reads", flexenc::kGoldenAbc, 8, -1, kE_FAIL},
        {"stream failure", flexenc::kGoldenAbc, 0xFFFFFFFF, 6, kE_ABORT},
        {"total not the computed one", wrongTotal, 0xFFFFFFFF, -1, kE_FAIL},
        {"bad code inside", flexenc::Block(Code(0x2300), {}), 0xFFFFFFFF, -1, kE_FAIL},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        MemoryStream in(c.bytes, c.chunk, c.failAt);
        ASSERT_EQ(QXFlexSetEmptyBlock(&v), kS_OK);
        EXPECT_EQ(QXFlexReadBlock(&in, kCap, &v), c.want);
        EXPECT_EQ(v.Size(), 0);
    }

    // Saving writes the stored total of bytes and no more.
    MemoryStream out({});
    Bytes withTail = flexenc::kGoldenAbc;
    withTail.insert(withTail.end(), {0xEE, 0xEE});
    EXPECT_EQ(QXFlexWriteBlock(&out, withTail.data()), kS_OK);
    EXPECT_EQ(out.Contents(), flexenc::kGoldenAbc);
}

TEST(FlexFormat, EmptyValue) {
    KQByteVector v;
    ASSERT_EQ(QXFlexSetEmptyBlock(&v), kS_OK);
    const Bytes b(v.Data(), v.Data() + v.Size());
    EXPECT_EQ(b, (Bytes{10, 0, 0, 0, 0x05, 0x03, 0, 0, 0, 0}));
    EXPECT_EQ(Validate(b), 10);
}

} // namespace

namespace {

TEST(FlexFormat, ElementCountsIn64Bits) {
    struct Case {
        std::vector<int32> dims;
        bool ok;
        int64 count;
    };
    const Case cases[] = {
        {{}, true, 1},
        {{3, 2}, true, 6},
        {{0x7FFFFFFF, 0}, true, 0},
        {{0x7FFFFFFF, -5}, true, 0},
        {{65536, 65536}, false, 0}, // 0 in 32 bits
        {{0x0FFFFFFF}, true, 0x0FFFFFFF},
        {{0x10000000}, false, 0},
        {{2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2}, true, 65536},
        {std::vector<int32>(17, 1), false, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::PrintToString(c.dims));
        int64 n = -7;
        EXPECT_EQ(QXFlexElementCount(c.dims.data(), int32(c.dims.size()), &n), c.ok);
        EXPECT_EQ(n, c.count);
    }
    // count x size past 32 bits.
    EXPECT_EQ(QXFlexArrayBytes(0x0600, 0x08000000), int64(1) << 32);
    EXPECT_EQ(QXFlexArrayBytes(0x0101, 3), 3);
    EXPECT_EQ(QXFlexArrayBytes(0x0302, 3), 12);
}

// A walk under a stop scope: valid while the counter stays, answers invalid
// early (within a few check intervals of steps) once it moves, and a scope
// of another thread, or one that has ended, stops nothing.
TEST(FlexFormat, AWalkStopsEarlyOnceItsOwnerMovesOn) {
    constexpr int32 kElements = 40000;
    Bytes marked;
    flexenc::PutU16(marked, 0x8000);
    const Bytes desc = flexenc::ArrayDesc(1, flexenc::ClusterDesc({Cat({marked, Code(0x0900)}), Code(0x0300)}));
    Bytes data = flexenc::I32Data(kElements);
    for (int32 i = 0; i < kElements; ++i)
        flexenc::Append(data, Cat({flexenc::StringData("ab"), flexenc::I32Data(i)}));
    const Bytes block = flexenc::Block(desc, data);
    const auto walk = [&] {
        return QXFlexValidate(block.data(), int32(block.size()), kQXFlexStrict | kQXFlexWithData);
    };
    int64 start = QXFlexWalkSteps();
    ASSERT_EQ(walk(), int32(block.size()));
    const int64 oneWalk = QXFlexWalkSteps() - start;
    ASSERT_GT(oneWalk, 4 * kQXFlexWalkStopCheck);
    std::atomic<uInt32> generation{5};
    {
        QXFlexWalkStopScope stop(&generation, 5);
        EXPECT_EQ(QXFlexWalkStopScope::Current(), &stop);
        EXPECT_EQ(walk(), int32(block.size()));
        generation = 6;
        EXPECT_TRUE(stop.Stopped());
        start = QXFlexWalkSteps();
        EXPECT_EQ(walk(), -1);
        EXPECT_LE(QXFlexWalkSteps() - start, 2 * kQXFlexWalkStopCheck);
        // Another thread has no scope: its walk runs to the end.
        std::thread other([&] { EXPECT_EQ(walk(), int32(block.size())); });
        other.join();
    }
    EXPECT_EQ(QXFlexWalkStopScope::Current(), nullptr);
    EXPECT_EQ(walk(), int32(block.size()));
}

} // namespace
