// Tests of the bit-compacted form: golden word vectors written by hand for a
// table of values, round trips, types that cannot be unpacked, the word
// counts, and truncated or inconsistent handles (errors, never a crash).
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "qxsource/typeddata/bitflatten.h"
#include "qxsource/typeddata/dataops.h"
#include "qxsource/typeddata/flatten.h"
#include "qxsource/typeddata/qxvariant.h"
#include "qxsource/typeddata/tdimage.h"
#include "tests/qxsource/typeddata/value_util.h"

namespace {

using namespace qxtd;
using valutil::Bytes;

// Copies a compile-time descriptor array into a Bytes vector, so descriptors of different lengths
// can share one table type.
template <size_t N> Bytes B(const std::array<uChar, N>& a) {
    return Bytes(a.begin(), a.end());
}

// The word-array form of a descriptor in a new handle.
UHandle WordArrayOf(const Bytes& native) {
    // BastardizeMutateTD rewrites the descriptor in place, so it works on a copy and the caller's
    // native bytes stay usable for inflating or comparing.
    Bytes copy = native;
    BastardizeMutateTD(TDAt(copy.data()), 1);
    UHandle h = DSNewHandle(int32(4 + copy.size()));
    // The leading count is in 16-bit words, not bytes: an 8-byte descriptor gets the count 4 and a
    // 12-byte handle.
    TDPutI32(*h, int32(copy.size() / 2));
    std::memcpy(*h + 4, copy.data(), copy.size());
    return h;
}

// Builds a packed-vector handle: an int32 count of 32-bit words, then the words in host order. An
// empty vector gives a 4-byte handle holding just the zero count; the copy is skipped because
// data() of an empty vector may be null.
UHandle WordsHandle(const std::vector<uInt32>& w) {
    UHandle h = DSNewHandle(int32(4 + 4 * w.size()));
    TDPutI32(*h, int32(w.size()));
    if (!w.empty()) std::memcpy(*h + 4, w.data(), 4 * w.size());
    return h;
}

// Takes the length from the count in the handle and does not compare it with the handle size, so
// it suits handles that BitwiseFlatten has filled successfully, where the count is not negative.
std::vector<uInt32> WordsIn(UHandle h) {
    std::vector<uInt32> out(size_t(valutil::I32At(*h)));
    if (!out.empty()) std::memcpy(out.data(), *h + 4, 4 * out.size());
    return out;
}

// A variant holding the value whose flattened standard form is flat.
QxVariant* VariantOf(const Bytes& td, const Bytes& flat) {
    const TD* t = TDAt(td.data());
    std::vector<uChar> mem(size_t(DataSize(t)) + 8, 0);
    // The checks here are EXPECT, not ASSERT, because a gtest ASSERT can be used only in a
    // function that returns void. A failure is recorded and the helper carries on.
    EXPECT_EQ(InflateDefData(t, mem.data()), kMgErrNone);
    const int32 n = int32(flat.size());
    // The result is checked against the input length n, so a return above n counts as a failure to
    // read the value.
    EXPECT_LE(UnflattenFromBuffer(flat.data(), 0, t, mem.data(), n, 0), n);
    QxVariant* v = NewQxVariant();
    EXPECT_EQ(v->SetContents(mem.data(), t, false), kMgErrNone);
    // Frees whatever unflattening allocated inside the buffer, such as a string handle; the vector
    // itself releases only the flat bytes.
    DeflateData(t, mem.data(), mem.data() + DataSize(t));
    return v;
}

// Flattens to the same standard form as PackCase::flat, so values can be compared byte by byte
// without looking at their native layout.
Bytes FlatOf(const QxVariant* v) {
    const int32 n = FlatSize(v->type, v->GetData());
    Bytes out(static_cast<size_t>(n));
    FlattenData(out.data(), v->type, v->GetData());
    return out;
}

class BitFlattenTest : public ::testing::Test {
protected:
    // Runs before each test. If it fails, gtest skips the test body but still calls TearDown. The
    // tests destroy their variants before they end, so none outlives UninitQxVariants.
    void SetUp() override { ASSERT_EQ(InitQxVariants(), kMgErrNone); }
    void TearDown() override { UninitQxVariants(); }
};

struct PackCase {
    const char* name;
    Bytes td;
    Bytes flat; // the value, in the flattened standard form
    // Expected packing. Elements go in order from the high bits down. A value of at most 32 bits
    // sits at the low end of its word: U8 0x12 and U16 0x3456 give 0x00123456. A longer one starts
    // at the top of the first word and is zero-filled at the end of the last: U32 1 and U8 2 give
    // 0x00000001, 0x02000000.
    std::vector<uInt32> words;
    // False where BitwiseUnflatten refuses the type. Strings and variable arrays pack their
    // elements without the length, so "ab" becomes just 0x6162 and the words alone cannot tell how
    // many elements there were. EXT is refused too, although its size is fixed.
    bool unpacks;
};

// Built once on first use and shared by the packing and round-trip tests. Array and string cases
// carry a 4-byte length in flat that has no counterpart in words; a Boolean takes a whole byte in
// flat but one bit in words.
const std::vector<PackCase>& PackCases() {
    static const std::vector<PackCase> kCases = {
        {"Boolean true", B(TDScalar(kTDBoolean)), {1}, {1}, true},
        {"U8", B(TDScalar(kTDU8)), {0xA5}, {0xA5}, true},
        {"I32 -1", B(TDScalar(kTDI32)), {0xFF, 0xFF, 0xFF, 0xFF}, {0xFFFFFFFF}, true},
        {"I16", B(TDScalar(kTDI16)), {0x12, 0x34}, {0x1234}, true},
        {"DBL 1.0", B(TDScalar(kTDDBL)), {0x3F, 0xF0, 0, 0, 0, 0, 0, 0}, {0x3FF00000, 0}, true},
        {"I64", B(TDScalar(kTDI64)), {1, 2, 3, 4, 5, 6, 7, 8}, {0x01020304, 0x05060708}, true},
        {"CSG", B(TDScalar(kTDCSG)), {0x3F, 0x80, 0, 0, 0x40, 0, 0, 0}, {0x3F800000, 0x40000000}, true},
        {"cluster U8 U16", B(TDClusterOf(TDScalar(kTDU8), TDScalar(kTDU16))), {0x12, 0x34, 0x56}, {0x00123456}, true},
        {"cluster U32 U8",
         B(TDClusterOf(TDScalar(kTDU32), TDScalar(kTDU8))),
         {0, 0, 0, 1, 2},
         {0x00000001, 0x02000000},
         true},
        {"Booleans and a U8",
         B(TDClusterOf(TDScalar(kTDBoolean), TDScalar(kTDBoolean), TDScalar(kTDBoolean), TDScalar(kTDU8))),
         {1, 0, 1, 0xFF},
         {0x5FF}, // 1 0 1 11111111
         true},
        {"fixed array of U8", B(TDArrayOf(TDScalar(kTDU8), TDLimitFixed(3))), {0, 0, 0, 3, 1, 2, 3}, {0x010203}, true},
        {"fixed array of Booleans",
         B(TDArrayOf(TDScalar(kTDBoolean), TDLimitFixed(5))),
         {0, 0, 0, 5, 1, 1, 0, 0, 1},
         {0x19}, // 11001
         true},
        {"string ab", B(TDStringOf()), {0, 0, 0, 2, 'a', 'b'}, {0x6162}, false},
        {"empty string", B(TDStringOf()), {0, 0, 0, 0}, {}, false},
        {"variable array of I16",
         B(TDArrayOf(TDScalar(kTDI16))),
         {0, 0, 0, 2, 0xAB, 0xCD, 0x12, 0x34},
         {0xABCD1234},
         false},
        {"EXT", B(TDScalar(kTDEXT)), Bytes(16, 0), {0, 0, 0, 0}, false},
    };
    return kCases;
}

TEST_F(BitFlattenTest, BitwiseFlattenGoldenWords) {
    for (const PackCase& c : PackCases()) {
        SCOPED_TRACE(c.name);
        QxVariant* v = VariantOf(c.td, c.flat);
        // Starting from null checks that BitwiseFlatten makes the handle itself; the test then
        // owns it and disposes of it.
        UHandle words = nullptr;
        ASSERT_EQ(BitwiseFlatten(0, &v, &words), kMgErrNone);
        EXPECT_EQ(WordsIn(words), c.words);
        DSDisposeHandle(words);
        QxVariantDestroy(v);
    }
}

TEST_F(BitFlattenTest, BitwiseFlattenSkipsUnpackableParts) {
    // A path contributes no bits; the rest is packed.
    const Bytes td = B(TDClusterOf(TDScalar(kTDU8), TDStringOf(kTDPath), TDScalar(kTDU8)));
    const TD* t = TDAt(td.data());
    std::vector<uChar> mem(size_t(DataSize(t)), 0);
    ASSERT_EQ(InflateDefData(t, mem.data()), kMgErrNone);
    // Set after InflateDefData, which would otherwise overwrite it with the default. The first
    // element is at offset 0.
    mem[0] = 0x12;
    const TD* path = TDNthElt(t, 1);
    // Finds the second U8 by walking the native layout: the path starts at the aligned offset
    // after the one-byte U8, and the last element at the aligned offset after the path. Element
    // indexes count from 0.
    const int32 last = AlignDatum(TDNthElt(t, 2), AlignDatum(path, 1) + DataSize(path));
    mem[size_t(last)] = 0x34;
    QxVariant* v = NewQxVariant();
    ASSERT_EQ(v->SetContents(mem.data(), t, false), kMgErrNone);
    DeflateData(t, mem.data(), mem.data() + DataSize(t));
    UHandle words = nullptr;
    ASSERT_EQ(BitwiseFlatten(0, &v, &words), kMgErrNone);
    // The two bytes become neighbours, 16 bits in all, and are right-aligned as a short value:
    // 0x12 then 0x34 gives 0x1234.
    EXPECT_EQ(WordsIn(words), std::vector<uInt32>{0x1234});
    DSDisposeHandle(words);
    QxVariantDestroy(v);
}

TEST_F(BitFlattenTest, BitwiseFlattenNullStringAndEmptyVariant) {
    QxVariant* v = NewQxVariant();
    UHandle nullStr = nullptr;
    // The descriptor is a temporary that dies at the end of this statement, yet the variant is
    // packed later, so the test relies on the variant not pointing into it.
    ASSERT_EQ(v->SetContents(&nullStr, TDAt(B(TDStringOf()).data()), false), kMgErrNone);
    UHandle words = DSNewHandle(64); // an existing handle is resized
    ASSERT_EQ(BitwiseFlatten(0, &v, &words), kMgErrNone);
    // A null string handle packs like an empty string: no words, so the 64-byte handle shrinks to
    // the 4-byte count.
    EXPECT_EQ(DSGetHandleSize(words), 4);
    EXPECT_TRUE(WordsIn(words).empty());
    QxVariantDestroy(v);
    QxVariant* empty = NewQxVariant();
    ASSERT_EQ(BitwiseFlatten(0, &empty, &words), kMgErrNone);
    EXPECT_TRUE(WordsIn(words).empty());
    QxVariantDestroy(empty);
    DSDisposeHandle(words);
}

TEST_F(BitFlattenTest, BitwiseUnflattenRoundTrips) {
    for (const PackCase& c : PackCases()) {
        // Only types whose size is fixed by the descriptor can come back; the others are covered
        // by the refusal test.
        if (!c.unpacks) continue;
        SCOPED_TRACE(c.name);
        UHandle words = WordsHandle(c.words);
        UHandle tdWords = WordArrayOf(c.td);
        // A null variant pointer asks BitwiseUnflatten to create the variant, which the test then
        // owns. Other tests pass an existing one to be filled.
        QxVariant* out = nullptr;
        ASSERT_EQ(BitwiseUnflatten(0, words, tdWords, &out), kMgErrNone);
        ASSERT_NE(out, nullptr);
        EXPECT_EQ(FlatOf(out), c.flat);
        // And packing the result gives the words again.
        UHandle again = nullptr;
        ASSERT_EQ(BitwiseFlatten(0, &out, &again), kMgErrNone);
        EXPECT_EQ(WordsIn(again), c.words);
        DSDisposeHandle(again);
        QxVariantDestroy(out);
        DSDisposeHandle(words);
        DSDisposeHandle(tdWords);
    }
}

TEST_F(BitFlattenTest, BitwiseUnflattenEmptyVectorGivesDefault) {
    const Bytes td = B(TDClusterOf(TDScalar(kTDU8), TDScalar(kTDDBL)));
    UHandle words = WordsHandle({});
    UHandle tdWords = WordArrayOf(td);
    QxVariant* out = NewQxVariant();
    ASSERT_EQ(BitwiseUnflatten(0, words, tdWords, &out), kMgErrNone);
    // One byte for the U8 and eight for the DBL, all zero.
    EXPECT_EQ(FlatOf(out), Bytes(9, 0));
    QxVariantDestroy(out);
    DSDisposeHandle(words);
    DSDisposeHandle(tdWords);
}

// The types include a CXT two clusters deep, so the check has to look inside nested elements and
// not just at the top type.
TEST_F(BitFlattenTest, BitwiseUnflattenRefusesTypesItCannotUnpack) {
    const std::vector<Bytes> types = {
        B(TDStringOf()),        B(TDArrayOf(TDScalar(kTDI32))),
        B(TDScalar(kTDEXT)),    B(TDClusterOf(TDScalar(kTDU8), TDClusterOf(TDScalar(kTDCXT)))),
        B(TDStringOf(kTDPath)),
    };
    for (const Bytes& td : types) {
        // Two real words are supplied, so the refusal comes from the type and not from a lack of
        // data.
        UHandle words = WordsHandle({0x12345678, 0x9ABCDEF0});
        UHandle tdWords = WordArrayOf(td);
        QxVariant* out = nullptr;
        EXPECT_EQ(BitwiseUnflatten(0, words, tdWords, &out), kMgErrArg);
        EXPECT_EQ(out, nullptr); // left untouched
        // The same call with a variant that already holds a value: a refusal must leave the 9 in
        // place.
        QxVariant* kept = VariantOf(B(TDScalar(kTDU8)), {9});
        EXPECT_EQ(BitwiseUnflatten(0, words, tdWords, &kept), kMgErrArg);
        EXPECT_EQ(FlatOf(kept), Bytes{9});
        QxVariantDestroy(kept);
        DSDisposeHandle(words);
        DSDisposeHandle(tdWords);
    }
}

TEST_F(BitFlattenTest, BitwiseUnflattenBoundsWhatTheTypeAloneAsksFor) {
    // A raw block of 0x7FFFFFFF bytes cannot be unpacked: refused before
    // anything is made for it.
    const Bytes raw = {8, 0, kTDRawBlock, 0, 0xFF, 0xFF, 0xFF, 0x7F};
    UHandle words = WordsHandle({1});
    UHandle tdWords = WordArrayOf(raw);
    QxVariant* out = nullptr;
    EXPECT_EQ(BitwiseUnflatten(0, words, tdWords, &out), kMgErrArg);
    EXPECT_EQ(out, nullptr);
    DSDisposeHandle(words);
    DSDisposeHandle(tdWords);

    // A fixed array of 1 MB that can be unpacked takes no more beyond the
    // words given than the flattened reader's allowance.
    const int32 allowance = FlatReadReserveAllowance();
    FlatSetReadAllowances(1 << 16, kFlatEmptyEltAllowance);
    tdWords = WordArrayOf(B(TDArrayOf(TDScalar(kTDU8), TDLimitFixed(1 << 20))));
    // One word covers 4 bytes of an array of 1048576. The rest is far above the 65536 bytes now
    // allowed, so the call fails with kMgErrMemFull, not kMgErrArg, since the type itself can be
    // unpacked.
    words = WordsHandle({0x01020304});
    EXPECT_EQ(BitwiseUnflatten(0, words, tdWords, &out), kMgErrMemFull);
    EXPECT_EQ(out, nullptr);
    DSDisposeHandle(words);
    // 2^18 words of 4 bytes are exactly the 2^20 bytes of the array, so nothing has to come out of
    // the allowance and the same low limit no longer matters.
    words = WordsHandle(std::vector<uInt32>(size_t(1) << 18, 0x01010101));
    ASSERT_EQ(BitwiseUnflatten(0, words, tdWords, &out), kMgErrNone) << "the words hold the value";
    ASSERT_NE(out, nullptr);
    // The flattened form is the 4-byte dimension followed by the elements.
    EXPECT_EQ(FlatSize(out->type, out->GetData()), 4 + (1 << 20));
    QxVariantDestroy(out);
    DSDisposeHandle(words);
    DSDisposeHandle(tdWords);
    FlatSetReadAllowances(allowance, kFlatEmptyEltAllowance);
}

TEST_F(BitFlattenTest, BitwiseUnflattenShortVectorReadsZeros) {
    // Two words expected, one given (not right-aligned: 40 bits).
    UHandle words = WordsHandle({0x00000001});
    UHandle tdWords = WordArrayOf(B(TDClusterOf(TDScalar(kTDU32), TDScalar(kTDU8))));
    QxVariant* out = nullptr;
    ASSERT_EQ(BitwiseUnflatten(0, words, tdWords, &out), kMgErrNone);
    // The given word is the first 32 bits, so the U32 reads 1; the U8 would come from the absent
    // second word and reads 0.
    EXPECT_EQ(FlatOf(out), (Bytes{0, 0, 0, 1, 0}));
    QxVariantDestroy(out);
    DSDisposeHandle(words);
    DSDisposeHandle(tdWords);
}

TEST_F(BitFlattenTest, TruncatedHandlesAreErrors) {
    const Bytes td = B(TDClusterOf(TDScalar(kTDU32), TDArrayOf(TDScalar(kTDU8), TDLimitFixed(2))));
    UHandle full = WordArrayOf(td);
    const int32 bytes = DSGetHandleSize(full) - 4;
    // Tries each cut length from no descriptor bytes up to one byte short, odd lengths included.
    for (int32 len = 0; len < bytes; ++len) {
        SCOPED_TRACE(len);
        // The count promises more than the handle holds.
        UHandle cut = DSNewHandle(4 + len);
        std::memcpy(*cut, *full, size_t(4 + len));
        UHandle words = WordsHandle({1, 2});
        QxVariant* out = nullptr;
        int32 req = -1, n = -1;
        EXPECT_EQ(BitwiseUnflatten(0, words, cut, &out), kMgErrArg);
        EXPECT_EQ(TypeRequiresBitwiseFlatten(0, cut, &req, &n), kMgErrArg);
        // A consistent count over a cut descriptor.
        if (len >= 4) {
            // Now the count agrees with the handle, so the length check alone cannot catch the cut
            // and the descriptor's own sizes must. An odd length leaves one byte outside the
            // count: 5 bytes give a count of 2.
            TDPutI32(*cut, len / 2);
            EXPECT_EQ(BitwiseUnflatten(0, words, cut, &out), kMgErrArg);
            EXPECT_EQ(TypeRequiresBitwiseFlatten(0, cut, &req, &n), kMgErrArg);
        }
        EXPECT_EQ(out, nullptr);
        DSDisposeHandle(cut);
        DSDisposeHandle(words);
    }
    // A word vector whose count passes its handle.
    for (int32 extra = 1; extra <= 3; ++extra) {
        UHandle words = WordsHandle({1, 2});
        TDPutI32(*words, 2 + extra);
        QxVariant* out = nullptr;
        EXPECT_EQ(BitwiseUnflatten(0, words, full, &out), kMgErrArg);
        TDPutI32(*words, -extra);
        EXPECT_EQ(BitwiseUnflatten(0, words, full, &out), kMgErrArg);
        DSDisposeHandle(words);
    }
    DSDisposeHandle(full);
}

// Each call spoils one argument and keeps the others valid, so each check is exercised alone. The
// first argument must be 0.
TEST_F(BitFlattenTest, ArgumentErrors) {
    UHandle tdWords = WordArrayOf(B(TDScalar(kTDU8)));
    UHandle words = WordsHandle({1});
    QxVariant* v = NewQxVariant();
    UHandle out = nullptr;
    int32 req = 0, n = 0;
    EXPECT_EQ(BitwiseFlatten(1, &v, &out), kMgErrArg);
    EXPECT_EQ(BitwiseFlatten(0, nullptr, &out), kMgErrArg);
    EXPECT_EQ(BitwiseFlatten(0, &v, nullptr), kMgErrArg);
    EXPECT_EQ(BitwiseUnflatten(1, words, tdWords, &v), kMgErrArg);
    EXPECT_EQ(BitwiseUnflatten(0, nullptr, tdWords, &v), kMgErrArg);
    EXPECT_EQ(BitwiseUnflatten(0, words, nullptr, &v), kMgErrArg);
    EXPECT_EQ(BitwiseUnflatten(0, words, tdWords, nullptr), kMgErrArg);
    EXPECT_EQ(TypeRequiresBitwiseFlatten(1, tdWords, &req, &n), kMgErrArg);
    EXPECT_EQ(TypeRequiresBitwiseFlatten(0, nullptr, &req, &n), kMgErrArg);
    EXPECT_EQ(TypeRequiresBitwiseFlatten(0, tdWords, nullptr, &n), kMgErrArg);
    // None of the failed calls may have created an output handle.
    EXPECT_EQ(out, nullptr);
    QxVariantDestroy(v);
    DSDisposeHandle(words);
    DSDisposeHandle(tdWords);
}

TEST_F(BitFlattenTest, TypeRequiresBitwiseFlattenAndWordCounts) {
    struct Case {
        Bytes td;
        // Expected requirement flag. It is not the same as needing several words: a U8 fits in one
        // word and still gives 1, while I32, U16 and Boolean give 0. A wrapper answers as the type
        // inside it.
        int32 needs;
        // Packed bits divided by 32, rounded up: 40 Booleans are 40 bits and take 2 words, and U8
        // with U16 is 24 bits and takes 1.
        int32 words;
    };
    const std::vector<Case> cases = {
        {B(TDScalar(kTDI32)), 0, 1},
        {B(TDScalar(kTDBoolean)), 0, 1},
        {B(TDScalar(kTDU16)), 0, 1},
        {B(TDScalar(kTDU8)), 1, 1},
        {B(TDScalar(kTDDBL)), 1, 2},
        {B(TDScalar(kTDI64)), 1, 2},
        {B(TDScalar(kTDEXT)), 1, 4},
        {B(TDScalar(kTDCDB)), 1, 4},
        {B(TDScalar(kTDCXT)), 1, 8},
        {B(TDClusterOf(TDScalar(kTDU8), TDScalar(kTDU16))), 1, 1},
        {B(TDClusterOf(TDScalar(kTDU32), TDScalar(kTDU8))), 1, 2},
        {B(TDArrayOf(TDScalar(kTDBoolean), TDLimitFixed(40))), 1, 2},
        {B(TDWrapperOf("n", TDScalar(kTDI32))), 0, 1},
    };
    for (size_t i = 0; i < cases.size(); ++i) {
        SCOPED_TRACE(i);
        UHandle tdWords = WordArrayOf(cases[i].td);
        int32 req = -1, n = -1;
        ASSERT_EQ(TypeRequiresBitwiseFlatten(0, tdWords, &req, &n), kMgErrNone);
        EXPECT_EQ(req, cases[i].needs);
        EXPECT_EQ(n, cases[i].words);
        // The packer agrees with the count for a default value.
        QxVariant* v = nullptr;
        UHandle zero = WordsHandle({});
        // An empty vector yields a default value to pack again. This is an if and not an ASSERT
        // because the table also holds types that cannot be unpacked, such as EXT; for those just
        // the reported count is checked.
        if (BitwiseUnflatten(0, zero, tdWords, &v) == kMgErrNone) {
            UHandle words = nullptr;
            ASSERT_EQ(BitwiseFlatten(0, &v, &words), kMgErrNone);
            EXPECT_EQ(valutil::I32At(*words), cases[i].words);
            DSDisposeHandle(words);
        }
        // For a refused type v is still null at this point, so the call is made with null as well.
        QxVariantDestroy(v);
        DSDisposeHandle(zero);
        DSDisposeHandle(tdWords);
    }
}

} // namespace
