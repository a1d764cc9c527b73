// Tests of the flattened standard form: golden bytes written by hand for a
// table of values (each numeric code, strings, paths, nested clusters and
// arrays, enums, empty and null handles, the old versions' branches); the
// reading edge cases (bounds, clamps, packed Booleans, reshaped fixed
// arrays); counts from the input checked before allocation; raw handle
// images read as null; extended specials bit for bit; round trips of
// generated values of generated descriptors with every truncation and a
// bounded loop of byte mutations (error code, no crash, no handle left
// over); the fixture builder's independent writer as a peer; and the
// callback slots.

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "mgsource/files/InputBuf.h"
#include "mgsource/files/pathmgr.h"
#include "mgsource/memory/memory.h"
#include "qxsource/typeddata/datacompare.h"
#include "qxsource/typeddata/dataops.h"
#include "qxsource/typeddata/flatstream.h"
#include "qxsource/typeddata/flatten.h"
#include "qxsource/typeddata/gencode.h"
#include "qxsource/typeddata/tdstandard.h"
#include "tests/qxsource/typeddata/flat_util.h"
#include "tools/vifixture/td.h"
#include "tools/vifixture/value.h"

namespace {

using flatutil::Bytes;
using flatutil::Val;
namespace fu = flatutil;

// Handles come from the memory manager, so it has to be running before the first test allocates
// one. A global environment gives one SetUp ahead of all the tests, and a fatal failure there
// keeps gtest from running any of them.
class MemoryEnvironment : public ::testing::Environment {
public:
    void SetUp() override { ASSERT_EQ(MemInit(), kMgErrNone); }
};
// The registration is a static initializer, so it takes effect before RUN_ALL_TESTS whichever main
// is linked in. gtest takes ownership of the environment, so nothing here deletes it.
const auto* gEnv = ::testing::AddGlobalTestEnvironment(new MemoryEnvironment);

// Measures the value first and then writes it, so every golden comparison also checks that the
// measuring pass and the writing pass agree. For an I32, n is 4, the buffer is 12 bytes and the
// returned end must lie at offset 4. The eight spare bytes give a writer that runs slightly past
// its measure some room, so the mismatch shows up as a failed expectation.
Bytes Flat(const Bytes& td, const void* data, int32 flags = 0) {
    const int32 n = FlatSizeEx(fu::T(td), data, flags);
    Bytes out(size_t(n) + 8, 0xEE);
    uInt8* end = FlattenDataEx(out.data(), fu::T(td), data, flags);
    EXPECT_EQ(end - out.data(), n) << "FlatSize answers exactly the bytes written";
    out.resize(size_t(n));
    return out;
}

// ---- Golden bytes -------------------------------------------------------------------------

struct Golden {
    const char* name;
    // Descriptor bytes, which fu::T turns into the TD pointer that the engine calls take.
    Bytes td;
    Bytes memory; // the value's memory image (no handles)
    // Expected output of the writer and, in the same row, the input of the read-back. Numbers
    // stand in big-endian order here and in little-endian order in the memory image.
    Bytes stored;
    // Version flags, handed unchanged to both the writer and the reader so that the two take the
    // same branch. As the row names say, 0x01 means below 4.5.2, 0x40 below 6.0.2 and 0x04 below
    // 6.0.2.55.
    int32 flags;
};

// Copies the bytes as given and swaps nothing. The stored columns go through it too, so a row must
// spell out the byte order of each side itself.
Bytes LE(std::initializer_list<uInt8> b) {
    return Bytes(b);
}

// Each row runs in both directions: memory to stored bytes, then stored bytes back to memory. The
// I16 row holds 0x1234, which lies in memory as 34 12 and is stored as 12 34.
TEST(FlattenDataTest, GoldenBytesOfFlatValues) {
    // An extended number fills 10 bytes in memory, the significand before the sign and exponent
    // word, but 16 bytes when stored, with that word first and the significand shifted left by one
    // bit. Null handles still produce bytes: a count of 0 for a string, one zero word per
    // dimension for an array, and twelve bytes for a variant in the current form against sixteen
    // zero bytes in the old one.
    const Golden cases[] = {
        {"I8", fu::Num(kTDI8), LE({0xFB}), LE({0xFB}), 0},
        {"I16", fu::Num(kTDI16), LE({0x34, 0x12}), LE({0x12, 0x34}), 0},
        {"I32", fu::Num(kTDI32), LE({4, 3, 2, 1}), LE({1, 2, 3, 4}), 0},
        {"I64", fu::Num(kTDI64), LE({8, 7, 6, 5, 4, 3, 2, 1}), LE({1, 2, 3, 4, 5, 6, 7, 8}), 0},
        {"U8", fu::Num(kTDU8), LE({0xFE}), LE({0xFE}), 0},
        {"U16", fu::Num(kTDU16), LE({0xFF, 0x00}), LE({0x00, 0xFF}), 0},
        {"U32", fu::Num(kTDU32), LE({1, 0, 0, 0x80}), LE({0x80, 0, 0, 1}), 0},
        {"U64", fu::Num(kTDU64), LE({1, 0, 0, 0, 0, 0, 0, 0}), LE({0, 0, 0, 0, 0, 0, 0, 1}), 0},
        {"SGL 1.0", fu::Num(kTDSGL), LE({0, 0, 0x80, 0x3F}), LE({0x3F, 0x80, 0, 0}), 0},
        {"DBL -2.0", fu::Num(kTDDBL), LE({0, 0, 0, 0, 0, 0, 0, 0xC0}), LE({0xC0, 0, 0, 0, 0, 0, 0, 0}), 0},
        // 1.0: exponent 0x3FFF, significand 0x8000000000000000 whose integer
        // bit the stored form drops.
        {"EXT 1.0", fu::Num(kTDEXT), LE({0, 0, 0, 0, 0, 0, 0, 0x80, 0xFF, 0x3F}),
         LE({0x3F, 0xFF, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}), 0},
        // 1.5: significand 0xC000000000000000, stored as 0x8000000000000000.
        {"EXT 1.5 with unit", fu::Num(0x1B), LE({0, 0, 0, 0, 0, 0, 0, 0xC0, 0xFF, 0x3F}),
         LE({0x3F, 0xFF, 0x80, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}), 0},
        {"CSG", fu::Num(kTDCSG), LE({0, 0, 0x80, 0x3F, 0, 0, 0, 0x40}), LE({0x3F, 0x80, 0, 0, 0x40, 0, 0, 0}), 0},
        {"CDB", fu::Num(kTDCDB), LE({0, 0, 0, 0, 0, 0, 0xF0, 0x3F, 0, 0, 0, 0, 0, 0, 0, 0}),
         LE({0x3F, 0xF0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}), 0},
        {"enum U8", fu::Enum(kTDEnumU8, 3), LE({2}), LE({2}), 0},
        {"enum U16", fu::Enum(kTDEnumU16, 3), LE({2, 0}), LE({0, 2}), 0},
        {"Boolean", fu::Num(kTDBoolean), LE({1}), LE({1}), 0},
        {"Boolean below 4.5.2", fu::Num(kTDBoolean), LE({1}), LE({0x80, 0}), 0x01},
        {"timestamp 1 s", fu::Timestamp(), LE({0, 0, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0}),
         LE({0, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0}), 0},
        {"refnum cookie", fu::Refnum(kRefQueue), LE({4, 3, 2, 1}), LE({1, 2, 3, 4}), 0},
        {"VISA refnum with no object", fu::Refnum(kRefVISA), LE({4, 3, 2, 1}), LE({0, 0, 0, 0}), 0},
        {"refnum below 6.0.2", fu::Refnum(kRefQueue), LE({4, 3, 2, 1}), LE({1, 2, 3, 4}), 0x40},
        {"empty variant", fu::Num(kTDVariant), LE({0, 0, 0, 0}), LE({0, 0, 0, 12, 0, 4, 0, 0, 0, 0, 0, 0}), 0},
        {"variant below 6.0.2.55", fu::Num(kTDVariant), LE({0, 0, 0, 0}), Bytes(16, 0), 0x04},
        {"null string", fu::Str(), LE({0, 0, 0, 0}), LE({0, 0, 0, 0}), 0},
        {"null 2-D array", fu::Array(fu::Num(kTDI32), 2), LE({0, 0, 0, 0}), Bytes(8, 0), 0},
        {"cluster of one DBL (a run)", fu::Cluster({fu::Num(kTDDBL)}), LE({0, 0, 0, 0, 0, 0, 0xF0, 0x3F}),
         LE({0x3F, 0xF0, 0, 0, 0, 0, 0, 0}), 0},
        {"named wrapper", fu::Wrapped("n", fu::Num(kTDI16)), LE({2, 1}), LE({1, 2}), 0},
    };
    for (const Golden& c : cases) {
        SCOPED_TRACE(c.name);
        Bytes value = c.memory;
        EXPECT_EQ(Flat(c.td, value.data(), c.flags), c.stored);
        Bytes back(value.size(), 0);
        // The byte limit is exactly the stored size, and the return value is the number of bytes
        // consumed. A failed read answers more than the limit, so this one comparison covers both
        // success and full consumption.
        const int32 n =
            UnflattenFromBuffer(c.stored.data(), 0, fu::T(c.td), back.data(), int32(c.stored.size()), c.flags);
        EXPECT_EQ(n, int32(c.stored.size()));
        if (std::string(c.name).find("no object") == std::string::npos &&
            std::string(c.name).find("below 6.0.2") == std::string::npos) {
            EXPECT_EQ(back, value);
        }
    }
}

TEST(FlattenDataTest, GoldenBytesOfValuesWithHandles) {
    // {I32 5, String "xy", Boolean true, [I16 1, 2], path null}
    const Bytes td =
        fu::Cluster({fu::Num(kTDI32), fu::Str(), fu::Num(kTDBoolean), fu::Array(fu::Num(kTDI16), 1), fu::Num(kTDPath)});
    Val v(td);
    uChar* p = v.data();
    fu::PutI32(p, 5);
    fu::St(p + 4, fu::NewStr("xy"));
    // Cluster fields are packed without padding: the I32 at 0, the string handle at 4, the Boolean
    // at 8, the array handle at 9 and the path handle at 13. The handle at 9 is unaligned, so
    // handles go in through St and not through a typed pointer.
    p[8] = 1;
    fu::St(p + 9, fu::NewArray1D<int16>({1, 2}));
    // The sizes add up to 31 bytes: 4 for the I32, 4 + 2 for the string, 1 for the Boolean, 4 + 2
    // * 2 for the array, which makes 19, and then 12 for the null path.
    const Bytes want = {0, 0, 0, 5,   0,   0,   0,   2, 'x', 'y', 1, 0, 0, 0, 2, 0,
                        1, 0, 2, 'P', 'T', 'H', '0', 0, 0,   0,   4, 0, 0, 0, 0};
    const Bytes got = Flat(td, p);
    ASSERT_EQ(got.size(), want.size());
    // The comparison is split at byte 19, where the path begins, so a failure tells whether the
    // ordinary fields or the path's tag went wrong.
    EXPECT_EQ(Bytes(got.begin(), got.begin() + 19), Bytes(want.begin(), want.begin() + 19));
    EXPECT_EQ(Bytes(got.begin() + 19, got.begin() + 23), Bytes(want.begin() + 19, want.begin() + 23));
    EXPECT_EQ(FlatSize(fu::T(fu::Num(kTDPath)), nullptr), 12) << "a null path takes 12 bytes";

    Val back(td);
    ASSERT_EQ(UnflattenFromBuffer(got.data(), 0, fu::T(td), back.data(), int32(got.size()), 0), int32(got.size()));
    // CompareData answers 0 for equal values. It follows the handles, so the two clusters match
    // although their string and array handles differ.
    EXPECT_EQ(CompareData(fu::T(Bytes(td.begin(), td.end())), back.data(), p), 0);
    EXPECT_EQ(fu::Str(fu::Ld(back.data() + 4)), "xy");
}

TEST(FlattenDataTest, OldPackedBooleanArrays) {
    // A 2 x 20 array of Booleans below 4.5.2: two dimension words, then per
    // row two words (16 + 4 bits).
    const Bytes td = fu::Array(fu::Num(kTDBoolean), 2);
    Val v(td);
    // Elements lie row after row, one byte each, so element (r, c) has index r * 20 + c. Index 39
    // is row 1, column 19; column 19 is the fourth bit of that row's second word, counted down
    // from bit 15.
    std::vector<uChar> bits(40, 0);
    bits[0] = 1;  // row 0, bit 15 of its first word
    bits[17] = 1; // row 0, second word, bit 14
    bits[39] = 1; // row 1, second word, bit 12
    fu::St(v.data(), fu::NewArray2D(2, 20, bits));
    // Each row starts on a fresh word, so 20 columns cost two words and the last 12 bits of the
    // second stay 0. The whole takes 8 bytes of dimensions and 2 * 2 words of 2 bytes, 16 in all.
    // Packing straight on through the rows would need three words and would move row 1.
    const Bytes want = {0, 0, 0, 2, 0, 0, 0, 20, 0x80, 0, 0x40, 0, 0, 0, 0x10, 0};
    EXPECT_EQ(Flat(td, v.data(), 0x01), want);
    Val back(td);
    ASSERT_EQ(UnflattenFromBuffer(want.data(), 0, fu::T(td), back.data(), int32(want.size()), 0x01), 16);
    EXPECT_EQ(CompareData(fu::T(td), back.data(), v.data()), 0);

    // A single old Boolean: bit 15 decides.
    uChar b = 9;
    // The two words differ from plain 0x8000 and 0 on purpose. 0x8001 has a stray low bit and
    // still reads as true, while 0x7FFF has every bit set except bit 15 and still reads as false.
    const Bytes t1 = {0x80, 0x01}, f1 = {0x7F, 0xFF};
    ASSERT_EQ(UnflattenFromBuffer(t1.data(), 0, fu::T(fu::Num(kTDBoolean)), &b, 2, 0x01), 2);
    EXPECT_EQ(b, 1);
    ASSERT_EQ(UnflattenFromBuffer(f1.data(), 0, fu::T(fu::Num(kTDBoolean)), &b, 2, 0x01), 2);
    EXPECT_EQ(b, 0);
}

TEST(FlattenDataTest, OldBooleanRunsAreMeasuredAsTheyAreWritten) {
    // Below 4.5.2 the writer keeps the first Boolean of a run: a repeat of
    // three Booleans is one word, and so are all elements of an array of
    // repeats of one. Their flat size is that word.
    auto repeat = [](uInt16 n) {
        // A repeat's body is the count word followed by the element's descriptor, and Desc puts
        // the descriptor header in front of it.
        Bytes body;
        fu::PutU16(body, n);
        const Bytes b = fu::Num(kTDBoolean);
        body.insert(body.end(), b.begin(), b.end());
        return fu::Desc(kTDRepeat, body);
    };
    const Bytes rep3 = repeat(3);
    const uChar three[3] = {1, 0, 1};
    // The old form stores the values 1, 0, 1 as the single word 0x8000, taken from the first of
    // them. Counting one word per Boolean would answer 6 here and make the measure disagree with
    // the writer.
    EXPECT_EQ(FlatSizeEx(fu::T(rep3), three, 0x01), 2);
    // Measuring without data has to reach the same answer, because the least size of a type is
    // computed this way.
    EXPECT_EQ(FlatSizeEx(fu::T(rep3), nullptr, 0x01), 2);
    EXPECT_EQ(FlatSizeEx(fu::T(rep3), three, 0), 3) << "one byte each from 4.5.2 on";
    LStrHandle s = nullptr;
    ASSERT_EQ(FlattenToLStr(&s, fu::T(rep3), three, 0x01), kMgErrNone);
    ASSERT_NE(s, nullptr);
    // The handle is the 4-byte count plus the 2 bytes written. A measure that was too large would
    // leave the handle longer than its contents.
    EXPECT_EQ(DSGetHandleSize(reinterpret_cast<UHandle>(s)), 6);
    EXPECT_EQ(Bytes((*s)->str, (*s)->str + (*s)->cnt), (Bytes{0x80, 0x00}));
    DSDisposeHandle(reinterpret_cast<UHandle>(s));

    const Bytes arr = fu::Array(repeat(1), 1);
    // The dimension 3 is followed by one word for all three elements, so this value has fewer
    // stored words than elements.
    const Bytes stored = {0, 0, 0, 3, 0x80, 0x00};
    LStrHandle in = reinterpret_cast<LStrHandle>(fu::NewStr(std::string(stored.begin(), stored.end())));
    Val back(arr);
    // UnflattenFromLStr answers true on failure. The check of the element count against the
    // remaining input must reckon one word for the whole run; reckoned as one word per element,
    // three elements would need 6 bytes where 2 remain, and the valid value would be refused.
    EXPECT_FALSE(UnflattenFromLStr(in, fu::T(arr), back.data(), 0x01)) << "the size check takes the one word";
    UHandle h = reinterpret_cast<UHandle>(fu::Ld(back.data()));
    ASSERT_NE(h, nullptr);
    EXPECT_EQ(fu::I32At(*h), 3);
    // The first element lies right after the 4-byte dimension. It is the one element checked, as
    // the single stored word carries the first Boolean of the run.
    EXPECT_EQ((*h)[4], 1);
    EXPECT_EQ(Flat(arr, back.data(), 0x01), stored);
    DSDisposeHandle(reinterpret_cast<UHandle>(in));

    // The least size of a fixed 2 x 20 array of Booleans is its packed words.
    const Bytes fixed = fu::Array(fu::Num(kTDBoolean), 2, {int32(0x80000002), int32(0x80000014)});
    // The high bit in the dimension words 0x80000002 and 0x80000014 marks them as fixed sizes,
    // here 2 and 20. The 8 is the two stored dimension words, and each row packs its 20 Booleans
    // into two words of 2 bytes.
    EXPECT_EQ(FlatSizeEx(fu::T(fixed), nullptr, 0x01), 8 + 4 * 2);
}

TEST(FlattenDataTest, FlatVersionForFlagsTestsBitsInOrder) {
    // Several flags may be set at once, and the first one tested decides the version. The pairs
    // pin the order: 0x01 wins over 0x20, both 0x20 and 0x40 win over 0x04, and 0x04 wins over
    // 0x08. A flag that stands for no old version, such as 0x80, leaves the current one.
    EXPECT_EQ(FlatVersionForFlags(0x21), 0x4502003u) << "bit 0x01 first";
    EXPECT_EQ(FlatVersionForFlags(0x24), 0x6108003u);
    EXPECT_EQ(FlatVersionForFlags(0x44), 0x6001FFFu);
    EXPECT_EQ(FlatVersionForFlags(0x0C), 0x6002054u);
    EXPECT_EQ(FlatVersionForFlags(0x08), 0x7004033u);
    EXPECT_EQ(FlatVersionForFlags(0x80), TDCurrentVersion());
    // With no data the answer is the least size of the type. A string needs at least its count
    // word, and an extended number takes its 16 stored bytes, not the 10 it has in memory.
    EXPECT_EQ(FlatSize(fu::T(fu::Str()), nullptr), 4);
    EXPECT_EQ(FlatSize(fu::T(fu::Num(kTDDBL)), nullptr), 8);
    EXPECT_EQ(FlatSize(fu::T(fu::Num(kTDEXT)), nullptr), 16);
}

// ---- Reading edge cases -----------------------------------------------------------------------

TEST(UnflattenTest, BoundedFixedStringsAndEnumClamp) {
    const Bytes stored12 = {0, 0, 0, 12, 'a', 'b', 'c', 'd', 'e', 'f', 'g', 'h', 'i', 'j', 'k', 'l'};
    Val bounded(fu::Str(8));
    ASSERT_EQ(InflateDefData(fu::T(bounded.td), bounded.data()), kMgErrNone);
    // The string is cut to 8 characters, yet all 16 bytes count as consumed. If the reader stopped
    // after the kept characters, whatever followed the string would be read from the wrong place.
    ASSERT_EQ(UnflattenFromBuffer(stored12.data(), 0, fu::T(bounded.td), bounded.data(), 16, 0), 16);
    EXPECT_EQ(fu::Str(fu::Ld(bounded.data())), "abcdefgh");

    const Bytes stored3 = {0, 0, 0, 3, 'x', 'y', 'z'};
    Val fixed(fu::Str(TDLimitFixed(8)));
    ASSERT_EQ(InflateDefData(fu::T(fixed.td), fixed.data()), kMgErrNone);
    // The stored count is 3, so 7 bytes are consumed. A fixed string keeps its full length in
    // memory, and the five missing characters become zeros.
    ASSERT_EQ(UnflattenFromBuffer(stored3.data(), 0, fu::T(fixed.td), fixed.data(), 7, 0), 7);
    EXPECT_EQ(fu::Str(fu::Ld(fixed.data())), std::string("xyz\0\0\0\0\0", 8));

    // An unbounded empty string: a null handle stays null, a handle keeps count 0.
    const Bytes empty = {0, 0, 0, 0};
    Val s(fu::Str());
    ASSERT_EQ(UnflattenFromBuffer(empty.data(), 0, fu::T(s.td), s.data(), 4, 0), 4);
    EXPECT_EQ(fu::Ld(s.data()), nullptr);
    fu::St(s.data(), fu::NewStr("old"));
    ASSERT_EQ(UnflattenFromBuffer(empty.data(), 0, fu::T(s.td), s.data(), 4, 0), 4);
    ASSERT_NE(fu::Ld(s.data()), nullptr);
    EXPECT_EQ(fu::Str(fu::Ld(s.data())), "");

    const Bytes seven = {0, 7};
    uInt16 e = 0;
    ASSERT_EQ(UnflattenFromBuffer(seven.data(), 0, fu::T(fu::Enum(kTDEnumU16, 3)), &e, 2, 0), 2);
    EXPECT_EQ(e, 2) << "an enum of 3 items stored as 7 reads as 2";
}

TEST(UnflattenTest, ArrayShapes) {
    // 0 x 5 keeps its dimensions.
    const Bytes zero5 = {0, 0, 0, 0, 0, 0, 0, 5};
    Val a(fu::Array(fu::Num(kTDI32), 2));
    // The eight bytes are the two dimension words and nothing else, since 0 * 5 elements follow.
    // The destination still gets a real handle, because a null one could not carry the 5.
    ASSERT_EQ(UnflattenFromBuffer(zero5.data(), 0, fu::T(a.td), a.data(), 8, 0), 8);
    ASSERT_NE(fu::Ld(a.data()), nullptr);
    EXPECT_EQ(fu::I32At(*fu::Ld(a.data())), 0);
    EXPECT_EQ(fu::I32At(*fu::Ld(a.data()) + 4), 5);

    // A fixed 2 x 2 stored as 1 x 3: the intersection (0,0), (0,1) from the
    // input, the second row the default, stored (0,2) skipped.
    const Bytes td = fu::Array(fu::Num(kTDI16), 2, {TDLimitFixed(2), TDLimitFixed(2)});
    Val f(td);
    ASSERT_EQ(InflateDefData(fu::T(td), f.data()), kMgErrNone);
    UHandle h = fu::Ld(f.data());
    ASSERT_NE(h, nullptr);
    // The destination is filled with 100 to 103 first. Without that, a second row left untouched
    // would look the same as one reset to the default 0.
    for (int i = 0; i < 4; ++i)
        fu::PutI16(*h + 8 + 2 * i, int16(100 + i));
    const Bytes stored = {0, 0, 0, 1, 0, 0, 0, 3, 0, 7, 0, 8, 0, 9, 0xAA};
    // The reader consumes 8 bytes of dimensions and all three stored elements, 14 in total. The
    // element 9 is dropped but still counted, and the trailing 0xAA stays unread.
    ASSERT_EQ(UnflattenFromBuffer(stored.data(), 0, fu::T(td), f.data(), int32(stored.size()), 0), 14);
    h = fu::Ld(f.data());
    EXPECT_EQ(fu::I32At(*h), 2);
    EXPECT_EQ(fu::I32At(*h + 4), 2);
    EXPECT_EQ(fu::I16At(*h + 8), 7);
    EXPECT_EQ(fu::I16At(*h + 10), 8);
    EXPECT_EQ(fu::I16At(*h + 12), 0);
    EXPECT_EQ(fu::I16At(*h + 14), 0);
}

TEST(UnflattenTest, CountsBeyondTheInputAllocateNothing) {
    struct Case {
        const char* name;
        Bytes td;
        Bytes stored;
        MgErr err;
    };
    // Appends zero bytes to a row's head, so that some input follows the count but less than the
    // count asks for.
    auto with = [](Bytes head, size_t pad) {
        head.resize(head.size() + pad, 0);
        return head;
    };
    // An element count is held against the least stored size of its elements: 10 I32 need 40 bytes
    // and 3 strings need 12 for their count words alone, with 8 at hand in both rows. The
    // dimensions 0x10000 * 0x10000 give 2^32, which would wrap to 0 in 32 bits, so the product has
    // its own bound. Bad dimensions and bad strings answer different error codes.
    const Case cases[] = {
        {"200000 I32 in 100 bytes", fu::Array(fu::Num(kTDI32), 1), with({0, 3, 0x0D, 0x40}, 100), kMgErrFlatDims},
        {"10 I32 in 8 bytes", fu::Array(fu::Num(kTDI32), 1), with({0, 0, 0, 10}, 8), kMgErrFlatDims},
        {"3 strings in 8 bytes", fu::Array(fu::Str(), 1), with({0, 0, 0, 3}, 8), kMgErrFlatDims},
        {"negative dimension", fu::Array(fu::Num(kTDU8), 1), with({0xFF, 0xFF, 0xFF, 0xFF}, 8), kMgErrFlatDims},
        {"product beyond 30 bits", fu::Array(fu::Num(kTDU8), 2), with({0, 1, 0, 0, 0, 1, 0, 0}, 8), kMgErrFlatDims},
        {"string longer than the input", fu::Str(), with({0, 0, 1, 0}, 10), kMgErrCorrupt},
        {"negative string count", fu::Str(), with({0x80, 0, 0, 0}, 10), kMgErrCorrupt},
        {"huge string count", fu::Str(), with({0x7F, 0xFF, 0xFF, 0xF0}, 10), kMgErrCorrupt},
        {"variant record descriptor too long", fu::Num(kTDVariant), with({0, 0, 0, 40, 0x40, 0}, 6), kMgErrCorrupt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const int64 before = MemHandleBytes();
        Val v(c.td);
        MemInputBuf in(c.stored.data(), int32(c.stored.size()));
        // The reader is driven directly because the buffer functions fold a failure into their
        // returned size, while this test needs the exact error code.
        QXDataReader r(&in, TDCurrentVersion(), 0, BigEndianizer());
        r.ReadData(fu::T(c.td), v.data(), 1);
        EXPECT_EQ(r.GetError(), c.err);
        EXPECT_EQ(MemHandleBytes(), before) << "nothing allocated";
        EXPECT_EQ(fu::Ld(v.data()), nullptr);
    }
    // A string too long inside an array: the array was made before the
    // string was found corrupt; the OrFree form empties what it holds.
    const Bytes td = fu::Array(fu::Str(), 1);
    // One string needs at least 4 bytes and 8 remain after the dimension, so the array passes its
    // size check. The string's own count, 0x10000000, is what fails.
    const Bytes stored = with({0, 0, 0, 1, 0x10, 0, 0, 0}, 4);
    const int64 before = MemHandleBytes();
    {
        Val v(td);
        // Failure is reported as one more than the limit: 12 bytes were offered and 13 comes back.
        EXPECT_EQ(UnflattenFromBufferOrFree(stored.data(), 0, fu::T(td), v.data(), 12, 0), 13);
        // The failed read may leave either a null handle or an array of dimension 0. Both are
        // valid values that can be freed in the usual way, so both are accepted.
        UHandle h = fu::Ld(v.data());
        if (h) {
            EXPECT_EQ(fu::I32At(*h), 0);
        }
    }
    EXPECT_EQ(MemHandleBytes(), before);
}

TEST(UnflattenTest, RawHandleImagesReadAsNull) {
    // The four stored bytes stand for a handle that meant something in another process at most.
    // They are consumed so that the data after them stays in step, but their value must not reach
    // the destination.
    for (uInt8 code : {uInt8(handleCode), uInt8(kTDHandle34), uInt8(kTDHandle35)}) {
        SCOPED_TRACE(int(code));
        const Bytes td = fu::Num(code);
        const Bytes stored = {0x12, 0x34, 0x56, 0x78};
        Val v(td);
        if (code == handleCode) {
            ASSERT_EQ(InflateDefData(fu::T(td), v.data()), kMgErrNone);
        }
        // The count is taken after the default value was made, so releasing the handle that value
        // held can lower it. That is why the check below accepts less as well as equal.
        const int64 before = MemHandleBytes();
        ASSERT_EQ(UnflattenFromBuffer(stored.data(), 0, fu::T(td), v.data(), 4, 0), 4);
        EXPECT_EQ(fu::Ld(v.data()), nullptr) << "never a live pointer";
        EXPECT_LE(MemHandleBytes(), before) << "the handle it held was freed";
    }
}

TEST(UnflattenTest, ExtendedSpecialsRoundTripBitForBit) {
    // Builds the 10-byte memory image: eight bytes of significand, then the word with sign and
    // exponent.
    auto ext = [](uInt16 se, uInt64 m) {
        Bytes b(10);
        std::memcpy(b.data(), &m, 8);
        std::memcpy(b.data() + 8, &se, 2);
        return b;
    };
    // The stored form has no room for the integer bit, so the reader has to derive it from the
    // exponent. In these values the bit is clear where the exponent field is 0 and set elsewhere,
    // which makes it recoverable. The smallest denormal and the smallest normal number stand on
    // either side of that line.
    const Bytes values[] = {
        ext(0x8000, 0),                     // -0
        ext(0x7FFF, 0x8000000000000000ull), // +inf
        ext(0xFFFF, 0x8000000000000000ull), // -inf
        ext(0x7FFF, 0xC000000000000000ull), // quiet NaN
        ext(0xFFFF, 0xC000000000000001ull), // negative quiet NaN with payload
        ext(0x7FFF, 0x8000000000000001ull), // signalling NaN
        ext(0x0000, 0x0000000000000001ull), // smallest denormal
        ext(0x8000, 0x7FFFFFFFFFFFFFFFull), // largest negative denormal
        ext(0x0001, 0x8000000000000000ull), // smallest normal
        ext(0x7FFE, 0xFFFFFFFFFFFFFFFFull), // largest finite
        ext(0, 0),                          // +0
    };
    const Bytes td = fu::Num(kTDCXT);
    for (const Bytes& x : values) {
        // The complex type holds two extended numbers, so each pattern is tested as the real and
        // as the imaginary part. That takes 20 bytes in memory and 2 * 16 when stored.
        Bytes pair = x;
        pair.insert(pair.end(), x.begin(), x.end());
        const Bytes stored = Flat(td, pair.data());
        ASSERT_EQ(stored.size(), 32u);
        // The 0xAA filling makes any byte that the reader leaves unwritten show up in the
        // comparison.
        Bytes back(20, 0xAA);
        ASSERT_EQ(UnflattenFromBuffer(stored.data(), 0, fu::T(td), back.data(), 32, 0), 32);
        EXPECT_EQ(back, pair);
    }
}

TEST(UnflattenTest, LStrEntryPoints) {
    const Bytes td = fu::Num(kTDI32);
    int32 v = 0;
    // True means failure, and a null or empty string counts as one: the value is not quietly left
    // at its old contents with a success result.
    EXPECT_TRUE(UnflattenFromLStr(nullptr, fu::T(td), &v, 0));
    LStrHandle empty = reinterpret_cast<LStrHandle>(fu::NewStr(""));
    EXPECT_TRUE(UnflattenFromLStr(empty, fu::T(fu::Num(kTDVoid)), nullptr, 0)) << "even for a type with no data";
    LStrHandle s = nullptr;
    int32 five = 5;
    ASSERT_EQ(FlattenToLStr(&s, fu::T(td), &five, 0), kMgErrNone);
    ASSERT_EQ((*s)->cnt, 4);
    // The handle grows to 4 + 6 bytes before the count is raised to 6. In the other order the
    // count would claim characters beyond the end of the handle.
    ASSERT_EQ(DSSetHandleSize(reinterpret_cast<UHandle>(s), 10), kMgErrNone);
    (*s)->cnt = 6; // bytes left over after the value are no error
    EXPECT_FALSE(UnflattenFromLStr(s, fu::T(td), &v, 0));
    EXPECT_EQ(v, 5);
    UHandle types = fu::Handle(td);
    (*s)->cnt = 4;
    // Resets the target, so the 5 checked below has to come from the second call.
    v = 0;
    EXPECT_FALSE(UnflattenFromLStrCode(s, types, 0, &v, 0));
    EXPECT_EQ(v, 5);
    DSDisposeHandle(types);
    DSDisposeHandle(reinterpret_cast<UHandle>(s));
    DSDisposeHandle(reinterpret_cast<UHandle>(empty));

    // Given a null handle, the function makes a new one. Unlike the string form it has no count
    // word in front, so the handle is exactly the 4 bytes of the value.
    UHandle h = FlattenDataToHandle(nullptr, fu::T(td), &five, 0);
    ASSERT_NE(h, nullptr);
    EXPECT_EQ(AZGetHandleSize(h), 4);
    EXPECT_EQ(Bytes(*h, *h + 4), (Bytes{0, 0, 0, 5}));
    AZDisposeHandle(h);
}

TEST(UnflattenTest, DescriptorsTravelInTheirStoredForm) {
    const Bytes td = fu::Cluster({fu::Num(kTDI32), fu::Array(fu::Str(), 1), fu::Enum(kTDEnumU8, 2)});
    OutputBuf counter;
    // The base OutputBuf stands in as a counter. The first pass measures the descriptor, and the
    // second writes into a buffer of exactly that size, so a measure that is too small ends in the
    // writer's error.
    QXDataWriter measure(&counter, TDCurrentVersion(), BigEndianizer());
    const int32 n = measure.WriteTD(fu::T(td));
    ASSERT_EQ(n, int32(td.size()));
    Bytes out(static_cast<size_t>(n));
    StaticOutputBuf buf(out.data(), n);
    QXDataWriter w(&buf, TDCurrentVersion(), BigEndianizer());
    w.WriteTD(fu::T(td));
    ASSERT_EQ(w.GetError(), kMgErrNone);
    EXPECT_EQ(out[0], 0) << "size first, big-endian";
    // The size word includes itself and the header. Checking its low byte alone is enough while
    // the descriptor stays below 256 bytes.
    EXPECT_EQ(out[1], td.size());
    MemInputBuf in(out.data(), n);
    QXDataReader r(&in, TDCurrentVersion(), 0, BigEndianizer());
    TD* back = r.ReadTD();
    ASSERT_NE(back, nullptr);
    // ReadTD hands over an allocated descriptor that the caller disposes. Its bytes must equal the
    // ones that were written.
    EXPECT_EQ(Bytes(TDBytes(back), TDBytes(back) + TDSize(back)), td);
    DSDisposePtr(reinterpret_cast<UPtr>(back));

    // A size below 4, a size beyond the input and a body that is no
    // descriptor: 74 and null.
    for (const Bytes& bad : {Bytes{0, 2, 0, 0}, Bytes{0, 40, 0, 3}, Bytes{0, 6, 0, 0x77, 0, 0}}) {
        // The three inputs break different rules: size 2 is smaller than a header, size 40 exceeds
        // the 4 bytes present, and the last has a fitting size of 6 but an unusable code, 0x77.
        MemInputBuf bin(bad.data(), int32(bad.size()));
        QXDataReader br(&bin, TDCurrentVersion(), 0, BigEndianizer());
        EXPECT_EQ(br.ReadTD(), nullptr);
        EXPECT_EQ(br.GetError(), kMgErrCorrupt);
    }
}

// ---- Generated round trips, truncations and mutations ---------------------------------------------

TEST(FlattenRoundTripTest, GeneratedValuesOfGeneratedDescriptors) {
    // A constant seed gives the same sequence in every run, so the round number and the descriptor
    // shown in a failure can be reproduced.
    std::mt19937 rng(20240527);
    const int64 before = MemHandleBytes();
    for (int round = 0; round < 150; ++round) {
        const Bytes td = fu::RandomTD(rng, 0);
        SCOPED_TRACE("round " + std::to_string(round) + " td " + fu::Hex(td));
        Val v(td);
        ASSERT_EQ(InflateDefData(fu::T(td), v.data()), kMgErrNone);
        fu::RandomFill(fu::T(td), v.data(), rng);
        const Bytes stored = Flat(td, v.data());

        // Through CopyData and back: every way of holding the value compares equal.
        Val copy(td);
        ASSERT_EQ(InflateDefData(fu::T(td), copy.data()), kMgErrNone);
        ASSERT_EQ(CopyData(fu::T(td), v.data(), copy.data()), kMgErrNone);
        Val back(td);
        ASSERT_EQ(InflateDefData(fu::T(td), back.data()), kMgErrNone);
        // A type without data flattens to no bytes at all. The limit is then passed as 1, and the
        // checks on the result are skipped.
        const int32 n = UnflattenFromBufferOrFree(stored.data(), 0, fu::T(td), back.data(),
                                                  int32(stored.empty() ? 1 : stored.size()), 0);
        if (!stored.empty()) {
            ASSERT_EQ(n, int32(stored.size()));
            // Three comparisons cover each other: the engine's own compare against the copy, the
            // test helper's independent compare against the original, and a second flattening. An
            // error shared by CompareData and the reader would still have to get past the other
            // two.
            EXPECT_EQ(CompareData(fu::T(td), back.data(), copy.data()), 0);
            EXPECT_TRUE(fu::ModelEqual(fu::T(td), back.data(), v.data()));
            EXPECT_EQ(Flat(td, back.data()), stored);
        }

        // Every truncation: an error, a valid destination, nothing left over.
        for (size_t cut = 1; cut < stored.size(); cut += (stored.size() > 64 ? 7 : 1)) {
            Val t(td);
            ASSERT_EQ(InflateDefData(fu::T(td), t.data()), kMgErrNone);
            // The shortened input is a buffer of its own and not a view into the longer one, so a
            // read past the cut leaves the allocation and a memory checker can see it.
            Bytes head(stored.begin(), stored.begin() + cut);
            EXPECT_GT(UnflattenFromBufferOrFree(head.data(), 0, fu::T(td), t.data(), int32(cut), 0), int32(cut));
        }
        // Byte mutations: any result, never a crash or an escaped handle.
        for (int m = 0; m < 12 && !stored.empty(); ++m) {
            Bytes bad = stored;
            // One to three bytes are overwritten at random places. A new byte may equal the old
            // one, or may change nothing but a number, so some mutated inputs are still readable
            // and the result below is left unchecked.
            const int flips = 1 + int(rng() % 3);
            for (int f = 0; f < flips; ++f)
                bad[rng() % bad.size()] = uInt8(rng());
            Val t(td);
            ASSERT_EQ(InflateDefData(fu::T(td), t.data()), kMgErrNone);
            UnflattenFromBufferOrFree(bad.data(), 0, fu::T(td), t.data(), int32(bad.size()), 0);
        }
    }
    // Values and copies are released at the end of each round, so any difference here is a handle
    // lost in a failed read or in one of the copies.
    EXPECT_EQ(MemHandleBytes(), before) << "every handle was freed";
}

// The fixture builder writes flattened values from the format alone: the
// engine reads its bytes and writes them back identically.
TEST(FlattenPeerTest, FixtureBuilderBytesReadAndWrittenBack) {
    const char* const cases[][2] = {
        {"I32", "-7"},
        {"Cluster{I16, String, Bool, DBL}", "{3, \"abc\", true, 2.5}"},
        {"Array(Cluster{U8, String})", "[{1, \"a\"}, {2, \"\"}, {3, \"xyz\"}]"},
        {"Array(I32, -1, -1)", "[[1, 2, 3], [4, 5, 6]]"},
        {"Enum16{'a','b','c'}", "2"},
        {"Timestamp", "t(5, 9)"},
        {"Path", "@\"dir/name\""},
        {"CDB", "[1.5, -2]"},
        {"EXT", "0.1"},
        {"Variant", "<>"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c[0]);
        // The descriptor starts as text, is encoded by the fixture builder and is read by the
        // engine. The value is then flattened by the builder from the same text, so no engine code
        // has a part in the expected bytes.
        const vifixture::Td ftd = vifixture::ParseTd(c[0]);
        const auto stdForm = vifixture::EncodeTd(ftd);
        MemInputBuf tin(stdForm.data(), int32(stdForm.size()));
        QXDataReader tr(&tin, TDCurrentVersion(), 0, BigEndianizer());
        TD* td = tr.ReadTD();
        ASSERT_NE(td, nullptr);
        const auto flat = vifixture::Flatten(ftd, vifixture::ParseValue(c[1], ftd));
        Bytes tdb(TDBytes(td), TDBytes(td) + TDSize(td));
        Val v(tdb);
        ASSERT_EQ(InflateDefData(td, v.data()), kMgErrNone);
        ASSERT_EQ(UnflattenFromBuffer(flat.data(), 0, td, v.data(), int32(flat.size()), 0), int32(flat.size()));
        EXPECT_EQ(Flat(tdb, v.data()), Bytes(flat.begin(), flat.end()));
        DSDisposePtr(reinterpret_cast<UPtr>(td));
    }
}

// Runs of cluster elements are written by a plan made once per run where
// every field allows one, and by the descriptor walk where some field does
// not: the fixture builder's bytes hold either way, and measuring agrees.
TEST(FlattenPeerTest, RunsOfClusterElementsPlannedOrWalked) {
    // The rows vary what surrounds the strings: fixed-size fields, a nested cluster with a string
    // of its own, strings side by side, a two-dimensional run, and fields such as extended
    // numbers, paths and arrays inside the element.
    const char* const cases[][2] = {
        {"Array(Cluster{I32, DBL, String})", "[{1, 2.5, \"ab\"}, {-2, -0.5, \"\"}, {3, 1e300, \"xyz\"}]"},
        {"Array(Cluster{Bool, U8, I16, Cluster{U8, SGL, String}, CDB, U64, Enum8{'a','b'}})",
         "[{true, 7, -3, {1, 1.5, \"q\"}, [1, -2], 0x1234567890, 1}, {false, 0, 2, {2, -2, \"\"}, [0, 3], 5, 0}]"},
        {"Array(Cluster{String, String}, -1, -1)",
         "[[{\"a\", \"\"}, {\"bc\", \"d\"}], [{\"\", \"e\"}, {\"f\", \"gh\"}]]"},
        {"Array(Cluster{EXT, String})", "[{0.1, \"a\"}, {2, \"bb\"}]"},
        {"Array(Cluster{I32, Path})", "[{1, @\"dir/name\"}, {2, @null}]"},
        {"Array(Cluster{I16, Array(I32)})", "[{1, [1, 2]}, {2, []}]"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c[0]);
        const vifixture::Td ftd = vifixture::ParseTd(c[0]);
        const auto stdForm = vifixture::EncodeTd(ftd);
        MemInputBuf tin(stdForm.data(), int32(stdForm.size()));
        QXDataReader tr(&tin, TDCurrentVersion(), 0, BigEndianizer());
        TD* td = tr.ReadTD();
        ASSERT_NE(td, nullptr);
        const auto flat = vifixture::Flatten(ftd, vifixture::ParseValue(c[1], ftd));
        Bytes tdb(TDBytes(td), TDBytes(td) + TDSize(td));
        Val v(tdb);
        ASSERT_EQ(InflateDefData(td, v.data()), kMgErrNone);
        ASSERT_EQ(UnflattenFromBuffer(flat.data(), 0, td, v.data(), int32(flat.size()), 0), int32(flat.size()));
        EXPECT_EQ(Flat(tdb, v.data()), Bytes(flat.begin(), flat.end()));
        LStrHandle s = nullptr;
        // This goes through the measuring pass for the whole array before writing. The equal bytes
        // show that the measured total fits a run of elements with strings of different lengths.
        ASSERT_EQ(FlattenToLStr(&s, td, v.data(), 0), kMgErrNone);
        ASSERT_NE(s, nullptr);
        EXPECT_EQ(Bytes((*s)->str, (*s)->str + (*s)->cnt), Bytes(flat.begin(), flat.end()));
        DSDisposeHandle(reinterpret_cast<UHandle>(s));
        DSDisposePtr(reinterpret_cast<UPtr>(td));
    }
}

// A string whose count word is negative stops a planned run with the
// walk's error, after the elements before it.
TEST(FlattenDataTest, PlannedRunStopsAtABadString) {
    const Bytes td = fu::Array(fu::Cluster({fu::Num(kTDI32), fu::Str()}), 1);
    const vifixture::Td ftd = vifixture::ParseTd("Array(Cluster{I32, String})");
    const auto flat = vifixture::Flatten(ftd, vifixture::ParseValue("[{1, \"a\"}, {2, \"b\"}, {3, \"c\"}]", ftd));
    Val v(td);
    ASSERT_EQ(UnflattenFromBuffer(flat.data(), 0, fu::T(td), v.data(), int32(flat.size()), 0), int32(flat.size()));
    const UHandle arr = QxLoadHandle(v.data());
    ASSERT_NE(arr, nullptr);
    const int32 esz = DataSize(TDArrayElt(fu::T(td)));
    // The array handle starts with its 4-byte dimension. Stepping over that, one whole element and
    // the I32 of the second element leads to the second element's string handle.
    UHandle second = QxLoadHandle(*arr + 4 + esz + 4);
    fu::PutI32(*second, -1);
    // The buffer has 16 bytes more than a good value needs, so when the writer stops it is because
    // of the bad count and not for want of room.
    std::vector<uInt8> out(flat.size() + 16, 0xEE);
    {
        StaticOutputBuf buf(out.data(), int32(out.size()));
        QXDataWriter w(&buf, TDCurrentVersion(), BigEndianizer());
        w.WriteData(fu::T(td), v.data(), 1);
        EXPECT_EQ(w.GetError(), kMgErrArg);
        // The first element takes 4 bytes for its number, 4 for the count and 1 for the character,
        // which makes 9. With the dimension and the second number, 17 bytes are out when the count
        // of -1 is met.
        EXPECT_EQ(buf.GetSize(), 4 + 9 + 4) << "the dimension, the first element and the second's number";
    }
    // Puts the true count back before the value is released, so that cleanup sees a valid string
    // again.
    fu::PutI32(*second, 1);
}

TEST(FlattenSlotsTest, RegisteredInTheCallbackTable) {
    // The table has to be initialized before its entries can be looked up. The slot numbers are
    // written out because callers reach these routines by position; moving one would make such a
    // caller run another routine.
    ASSERT_EQ(InitGenCode(1), kMgErrNone);
    EXPECT_EQ(GenCodeRoutineAt(503), GenCodeProcOf(&UnflattenFromLStrCode));
    EXPECT_EQ(GenCodeRoutineAt(489), GenCodeProcOf(&LockFlat));
    EXPECT_EQ(GenCodeRoutineAt(490), GenCodeProcOf(&UnlockUnflat));
    EXPECT_EQ(GenCodeRoutineAt(491), GenCodeProcOf(&LockFlatCount));
}

} // namespace
