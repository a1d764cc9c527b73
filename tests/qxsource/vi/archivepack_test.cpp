// Tests of the archive member compression: the worked example, CompressMem
// against the fixture builder's independent compressor byte for byte, round
// trips over generated buffers, the bounds checks of the unpacker, every
// truncation of a block and a bounded mutation loop (no crash, no write
// past the output: run under AddressSanitizer).

#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <vector>

#include "mgsource/files/OutputBuf.h"
#include "mgsource/memory/memory.h"
#include "qxsource/vi/archive.h"
#include "tools/vifixture/archive.h"

namespace {

using Bytes = std::vector<uint8_t>;

// The handle calls in these tests need the memory manager, so it is started once, before the first
// test runs. A failed start is a fatal failure here.
class PackEnv : public ::testing::Environment {
public:
    void SetUp() override { ASSERT_EQ(MemInit(), kMgErrNone); }
};
// The registration runs during static initialisation, before the tests start. The framework takes
// ownership of the environment, so nothing here deletes it.
const auto* gEnv = ::testing::AddGlobalTestEnvironment(new PackEnv);

// Copies the bytes into a handle, lets CompressMem allocate the result and copies that back into a
// vector. Both handles are disposed of here, so callers hold no engine memory. If no result handle
// comes back, the answer is an empty vector.
Bytes Compress(const Bytes& in) {
    UHandle src = AZNewHandle(int32(in.size()));
    EXPECT_NE(src, nullptr);
    // The data pointer of an empty vector may be null, which memcpy must not be given even for a
    // length of 0.
    if (!in.empty()) std::memcpy(*src, in.data(), in.size());
    UHandle out = nullptr;
    EXPECT_EQ(CompressMem(src, &out), kMgErrNone);
    Bytes b;
    if (out) b.assign(*out, *out + AZGetHandleSize(out));
    AZDisposeHandle(src);
    AZDisposeHandle(out);
    return b;
}

// Works in two steps: the check validates the block and yields its unpacked size, and only then is
// a buffer of exactly that size allocated and filled. A refused block leaves *out as it was.
MgErr Unpack(const Bytes& packed, Bytes* out) {
    int32 n = 0;
    MgErr err = ArchiveCheckPacked(packed.data(), int32(packed.size()), &n);
    if (err) return err;
    // The filler is not zero, so a zero byte the unpacker fails to write shows up as 0xEE in the
    // comparison. The exact size lets AddressSanitizer catch a write one byte too far.
    out->assign(size_t(n), 0xEE);
    return ArchiveUnpackTo(packed.data(), int32(packed.size()), out->data(), n);
}

// Each byte is non-zero with probability density. Present bytes are drawn from 1..255, so density
// 1.0 really yields no zero at all, and the fixed seed makes a failure repeatable.
Bytes Generated(size_t n, double density, uint32_t seed) {
    std::mt19937 rng(seed);
    std::bernoulli_distribution present(density);
    Bytes b(n, 0);
    for (auto& c : b)
        if (present(rng)) c = uint8_t(1 + rng() % 255);
    return b;
}

TEST(CompressMem, WorkedExample) {
    const Bytes in = {0, 5, 0, 0, 7, 0, 0, 0, 0, 1};
    const Bytes packed = Compress(in);
    // The first four bytes are the size, 10, high byte first. The bitmap follows, lowest bit
    // first: positions 1 and 4 give 0x02 + 0x10 = 0x12, and position 9 is bit 1 of the second
    // byte, 0x02. Then come the non-zero bytes 5, 7 and 1 in order.
    EXPECT_EQ(packed, (Bytes{0, 0, 0, 0x0A, 0x12, 0x02, 0x05, 0x07, 0x01}));
    Bytes back;
    ASSERT_EQ(Unpack(packed, &back), kMgErrNone);
    EXPECT_EQ(back, in);
}

TEST(CompressMem, RoundTripsAndMatchesTheIndependentCompressor) {
    struct Case {
        size_t size;
        double density;
    };
    std::vector<Case> cases;
    // Sizes 7, 8 and 9 lie around one full bitmap byte: 8 still fits in one, 9 needs a second.
    for (size_t n : {size_t(0), size_t(1), size_t(7), size_t(8), size_t(9), size_t(51199), size_t(51200), size_t(51201),
                     size_t(102400), size_t(70000)})
        for (double d : {0.0, 1.0, 0.03, 0.5, 0.97})
            cases.push_back({n, d});
    std::mt19937 rng(7);
    for (int i = 0; i < 12; i++)
        cases.push_back({size_t(rng() % 70001), double(rng() % 101) / 100.0});
    uint32_t seed = 1;
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "size " << c.size << " density " << c.density);
        const Bytes in = Generated(c.size, c.density, seed++);
        const Bytes packed = Compress(in);
        // A round trip alone would miss an error made alike in packing and unpacking. Comparing
        // with the fixture's compressor here, and unpacking with its decompressor below, pins the
        // format itself.
        EXPECT_EQ(packed, vifixture::Compress(in));
        if (c.size == 0) {
            // A member of length 0 cannot be extracted.
            Bytes back;
            EXPECT_EQ(Unpack(packed, &back), kMgErrNotResFile);
            continue;
        }
        Bytes back;
        ASSERT_EQ(Unpack(packed, &back), kMgErrNone);
        EXPECT_EQ(back, in);
        EXPECT_EQ(vifixture::Decompress(packed), in);
    }
}

TEST(ArchiveUnpack, WritesPiecesThroughAnOutputBuffer) {
    // This is more than two pieces long, so the output has to continue correctly across piece
    // boundaries.
    const Bytes in = Generated(2 * kArchiveUnpackPiece + 12345, 0.4, 99);
    const Bytes packed = vifixture::Compress(in);
    HandleOutputBuf out(16);
    ASSERT_EQ(ArchiveUnpack(packed.data(), int32(packed.size()), &out), kMgErrNone);
    UHandle h = out.DetachHandle(true);
    ASSERT_NE(h, nullptr);
    EXPECT_EQ(Bytes(*h, *h + AZGetHandleSize(h)), in);
    AZDisposeHandle(h);
    // A counting buffer only measures.
    OutputBuf counter;
    ASSERT_EQ(ArchiveUnpack(packed.data(), int32(packed.size()), &counter), kMgErrNone);
    EXPECT_EQ(counter.GetSize(), int32(in.size()));
    // A buffer too small for the member is an error, not an overrun.
    Bytes small(100);
    StaticOutputBuf fixed(small.data(), int32(small.size()));
    EXPECT_EQ(ArchiveUnpack(packed.data(), int32(packed.size()), &fixed), kMgErrCorrupt);
}

TEST(ArchiveCheckPacked, RefusesBlocksWhoseSidesDisagree) {
    const Bytes good = vifixture::Compress(Generated(1000, 0.5, 3));
    struct Case {
        const char* what;
        Bytes block;
    };
    Bytes extra = good;
    extra.push_back(1);
    Bytes huge = {0xFF, 0xFF, 0xFF, 0xFF, 0, 0, 0, 0};
    Bytes large = {0x20, 0x00, 0x00, 0x01, 0};             // over the sane limit
    Bytes shortMap = {0x00, 0x00, 0x10, 0x00, 0xFF, 0x01}; // 4096 bytes, 512-byte bitmap missing
    Bytes moreBits = {0, 0, 0, 8, 0xFF, 1, 2, 3};          // eight present, three stored
    const Case cases[] = {
        {"empty", {}},
        {"short header", {0, 0, 1}},
        {"trailing byte", extra},
        {"4 GiB", huge},
        {"over the limit", large},
        {"bitmap past the end", shortMap},
        {"bits without data", moreBits},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // The odd start value proves that the check itself sets the size to 0 when it refuses a
        // block.
        int32 n = -5;
        EXPECT_EQ(ArchiveCheckPacked(c.block.data(), int32(c.block.size()), &n), kMgErrCorrupt);
        EXPECT_EQ(n, 0);
    }
    // Bits past the declared size in the last bitmap byte are not members'.
    Bytes tail = {0, 0, 0, 3, 0xFD, 7, 8};
    Bytes back;
    ASSERT_EQ(Unpack(tail, &back), kMgErrNone);
    EXPECT_EQ(back, (Bytes{7, 0, 8}));
}

TEST(ArchiveCheckPacked, EveryTruncationIsAnError) {
    for (double density : {0.1, 0.6, 1.0}) {
        const Bytes packed = vifixture::Compress(Generated(777, density, 11));
        // 777 bytes need a 98-byte bitmap, so cuts below 4 hit the header, cuts below 102 the
        // bitmap and later ones the data. The full length is left out because it is valid.
        for (size_t cut = 0; cut < packed.size(); cut++) {
            Bytes t(packed.begin(), packed.begin() + ptrdiff_t(cut));
            Bytes out;
            EXPECT_NE(Unpack(t, &out), kMgErrNone) << "cut at " << cut;
        }
    }
}

TEST(ArchiveCheckPacked, MutatedBlocksNeverOverrun) {
    const Bytes base = vifixture::Compress(Generated(3000, 0.5, 5));
    std::mt19937 rng(1234);
    int accepted = 0;
    for (int round = 0; round < 3000; round++) {
        Bytes m = base;
        const int edits = 1 + int(rng() % 4);
        for (int e = 0; e < edits; e++) {
            const size_t at = rng() % m.size();
            switch (rng() % 4) {
            case 0:
                m[at] = uint8_t(rng());
                break;
            case 1:
                m[at] ^= uint8_t(1u << (rng() % 8));
                break;
            case 2:
                // Removing or inserting a byte shifts everything behind it, so the bitmap and the
                // data no longer line up as they did. The two cases above keep the length.
                m.erase(m.begin() + ptrdiff_t(at));
                break;
            default:
                m.insert(m.begin() + ptrdiff_t(at), uint8_t(rng()));
                break;
            }
            if (m.empty()) m.push_back(0);
        }
        Bytes out;
        // Some mutations leave a valid block, for instance a changed data byte. No particular
        // content is expected then, only that both ways of unpacking agree.
        if (Unpack(m, &out) == kMgErrNone) {
            accepted++;
            // What passes the checks unpacks the same way in pieces.
            HandleOutputBuf pieces(16);
            ASSERT_EQ(ArchiveUnpack(m.data(), int32(m.size()), &pieces), kMgErrNone);
            UHandle h = pieces.DetachHandle(true);
            EXPECT_EQ(Bytes(*h, *h + AZGetHandleSize(h)), out);
            AZDisposeHandle(h);
        }
    }
    // If all 3000 blocks were accepted, the check would have refused nothing and the loop would
    // prove little.
    EXPECT_LT(accepted, 3000);
}

TEST(CompressMem, RefusesMissingArguments) {
    // The output starts as a non-null value to show that a refused call clears it.
    UHandle out = reinterpret_cast<UHandle>(1);
    EXPECT_EQ(CompressMem(nullptr, &out), kMgErrArg);
    EXPECT_EQ(out, nullptr);
    EXPECT_EQ(ArchiveGetBitmapFromQXFile(), kMgErrNotSupported);
}

} // namespace
