// Tests of the data operations by type: a table of descriptors (every
// numeric code, strings of each limit kind, nested clusters with handles,
// arrays of clusters of strings, bounded and fixed arrays, paths, raw
// handles, repeats) taken through default -> test for default -> copy ->
// compare -> free with no handle bytes left over; the edge cases of the
// defaults, the deflate modes, the old Boolean forms, tagged values,
// refnums and scratch values; preallocated destinations that must fail
// without reallocating; and raw handles from outside that are not live.

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "mgsource/files/pathmgr.h"
#include "mgsource/memory/memory.h"
#include "qxsource/typeddata/dataops.h"
#include "qxsource/typeddata/tdimage.h"
#include "tests/qxsource/typeddata/value_util.h"
#include "tests/support/report_capture.h"

namespace {

using namespace qxtd;
using valutil::Bytes;
using valutil::Dump;
using valutil::Fill;
using valutil::I32At;
using valutil::Ld;
using valutil::St;
using valutil::T;
using valutil::V;

// Builds an array descriptor with several dimensions by hand. The body is a one-byte dimension
// count, a zero byte, one 32-bit limit per dimension, then the element's own descriptor. With two
// dimensions and an N-byte element the body is 10 + N bytes. Since the count fits one byte, dims
// must hold fewer than 256 entries.
template <size_t N> auto ArrayND(const std::array<uChar, N>& elt, std::vector<int32> dims) {
    Bytes body;
    body.push_back(uChar(dims.size()));
    body.push_back(0);
    for (int32 d : dims) {
        auto w = I32(d);
        body.insert(body.end(), w.begin(), w.end());
    }
    body.insert(body.end(), elt.begin(), elt.end());
    // The size word goes in low byte first and counts its own four-byte header, hence the + 4: two
    // dimensions give 14 + N. The fourth header byte holds the flags, here none.
    Bytes td{uChar((body.size() + 4) & 0xFF), uChar((body.size() + 4) >> 8), kTDArray, 0};
    td.insert(td.end(), body.begin(), body.end());
    return td;
}

// One row of the table: a label for the test name, the descriptor under test, and what the default
// test should answer for it.
struct Case {
    const char* name;
    Bytes td;
    bool defaultIsDefault; // IsDefaultDefaultValue of the inflated default
};

// Rows marked false have a fixed size at the top level, so their default already carries a nonzero
// length or dimension and does not count as empty. Variable and bounded forms start empty and are
// marked true.
std::vector<Case> Cases() {
    std::vector<Case> c;
    for (uChar code = 1; code <= 14; ++code)
        c.push_back({"numeric", V(TDScalar(code)), true});
    c.push_back({"enum", V(TDEnumOf(kTDEnumU16, "a", "b", "c")), true});
    c.push_back({"DBL with unit", V(TDDesc(0x1A, 0, Cat(U16(1), U16(2), U16(0xFFFF)))), true});
    c.push_back({"Boolean", V(TDScalar(kTDBoolean)), true});
    c.push_back({"string", V(TDStringOf()), true});
    c.push_back({"string bounded 16", V(TDStringOf(kTDString, 16)), true});
    // The default of this one has length 8 with zero bytes for text, so it differs from an empty
    // string and the flag is false.
    c.push_back({"string fixed 8", V(TDStringOf(kTDString, TDLimitFixed(8))), false});
    c.push_back({"string kind bounded 3", V(TDStringOf(kTDStringKind, 3)), true});
    c.push_back({"channel tag", V(TDDesc(kTDChannelTag, 0, Cat(I32(-1), U16(1)))), true});
    c.push_back({"path", V(TDDesc(kTDPath, 0, I32(-1))), true});
    c.push_back({"raw handle", V(TDDesc(handleCode, 0, U16(0))), true});
    c.push_back({"refnum TCP", V(TDDesc(kTDRefnum, 0, U16(kRefTCP))), true});
    c.push_back({"nested cluster with handles",
                 V(TDClusterOf(TDScalar(kTDI32), TDStringOf(),
                               TDClusterOf(TDScalar(kTDDBL), TDStringOf(kTDString, 5), TDArrayOf(TDScalar(kTDI32))))),
                 true});
    // Stays true in spite of the fixed string inside: the outer array has no elements by default,
    // so no inner string is made.
    c.push_back({"array of clusters of strings",
                 V(TDArrayOf(TDClusterOf(TDStringOf(), TDStringOf(kTDString, TDLimitFixed(4)), TDScalar(kTDU8)))),
                 true});
    c.push_back({"bounded array 5 of I32", V(TDArrayOf(TDScalar(kTDI32), 5)), true});
    c.push_back({"fixed 2 x 3 array of I32", ArrayND(TDScalar(kTDI32), {TDLimitFixed(2), TDLimitFixed(3)}), false});
    // Three elements exist from the start, each a bounded string, so the value is not empty even
    // though the strings are.
    c.push_back({"fixed 3 array of bounded strings", V(TDArrayOf(TDStringOf(kTDString, 6), TDLimitFixed(3))), false});
    c.push_back({"2-D array of strings", ArrayND(TDStringOf(), {-1, -1}), true});
    c.push_back({"repeat 3 of strings", V(TDDesc(kTDRepeat, 0, Cat(U16(3), TDStringOf()))), true});
    c.push_back({"named wrapper of a cluster", V(TDWrapperOf("w", TDClusterOf(TDStringOf(), TDScalar(kTDI16)))), true});
    return c;
}

// Holds no state of its own; each run gets its Case through GetParam, and each test starts from
// freshly made blocks.
class DataOpsTable : public ::testing::TestWithParam<Case> {};

// default -> test -> fill -> copy (into a default and into a filled value)
// -> compare -> free: every handle byte comes back.
TEST_P(DataOpsTable, DefaultTestCopyCompareFree) {
    const Case& k = GetParam();
    const TD* td = T(k.td);
    // Size of the flat block only. Text and array elements live in handles outside it, which is
    // why the test also watches the count of handle bytes.
    const int32 size = DataSize(td);
    const int64 before = MemHandleBytes();
    // The spare byte keeps data() a real pointer even for a size of zero, and a.data() + size
    // stays inside the vector.
    std::vector<uChar> a(size_t(size) + 1), b(size_t(size) + 1), c(size_t(size) + 1);

    // ASSERT rather than EXPECT: the later steps walk the handles in the block, so going on after
    // a failed inflate would work on an unfinished value.
    ASSERT_EQ(InflateDefData(td, a.data()), kMgErrNone);
    EXPECT_EQ(IsDefaultDefaultValue(td, a.data()), k.defaultIsDefault);
    ASSERT_EQ(InflateDefData(td, b.data()), kMgErrNone);
    EXPECT_EQ(Dump(td, a.data()), Dump(td, b.data())) << "two defaults are alike";

    // The seeds 3 here and 9 below give the source and the second destination different contents,
    // so a copy that left old data in place would show up in the dump.
    Fill(td, a.data(), 3);
    // Taken before the first copy, so each later comparison is against the source as it was, not
    // as a copy may have left it.
    const std::string filled = Dump(td, a.data());
    ASSERT_EQ(CopyData(td, a.data(), b.data()), kMgErrNone);
    EXPECT_EQ(Dump(td, b.data()), filled);

    // Into a value that already holds other contents: handles are reused.
    ASSERT_EQ(InflateDefData(td, c.data()), kMgErrNone);
    Fill(td, c.data(), 9);
    ASSERT_EQ(CopyData(td, a.data(), c.data()), kMgErrNone);
    EXPECT_EQ(Dump(td, c.data()), filled);

    // Reset and a second copy back.
    ASSERT_EQ(ResetToDefaultData(td, c.data()), kMgErrNone);
    // Reads as an implication: if the row says its default is the empty one, the reset value must
    // pass the test. Fixed-size rows are let through whatever the answer.
    EXPECT_TRUE(IsDefaultDefaultValue(td, c.data()) || !k.defaultIsDefault);
    // The source is now b, itself a copy. Matching the first dump shows that b holds a complete
    // value and that a reset value is still a usable destination.
    ASSERT_EQ(CopyData(td, b.data(), c.data()), kMgErrNone);
    EXPECT_EQ(Dump(td, c.data()), filled);

    // The second pointer is the end of the range. a, b and c are freed separately, which works
    // only if no copy shared a handle with its source.
    DeflateData(td, a.data(), a.data() + size);
    DeflateData(td, b.data(), b.data() + size);
    // The sub-data pass empties c but may keep the room of bounded strings; DeflateData then has
    // to release what remains without freeing anything a second time.
    DeflateSubData(td, c.data(), c.data() + size);
    DeflateData(td, c.data(), c.data() + size);
    EXPECT_EQ(MemHandleBytes(), before) << "every handle was freed once";
}

// Test names must be unique and may hold only letters, digits and underscores. The index separates
// the fourteen rows called "numeric", and other characters become underscores: row 15, "DBL with
// unit", turns into 15_DBL_with_unit.
INSTANTIATE_TEST_SUITE_P(Types, DataOpsTable, ::testing::ValuesIn(Cases()), [](const auto& info) {
    std::string n = std::to_string(info.index) + "_" + info.param.name;
    for (char& ch : n)
        if (!isalnum(uChar(ch))) ch = '_';
    return n;
});

// ---- Defaults -----------------------------------------------------------------------------

TEST(InflateDefData, StringsByFillModeAndReset) {
    const auto td = V(TDStringOf());
    // A deliberately invalid pointer: the fill must overwrite the slot without treating its old
    // content as a handle.
    UHandle h = reinterpret_cast<UHandle>(1);
    ASSERT_EQ(InflateDefDataHelp(T(td), &h, 0), kMgErrNone);
    EXPECT_EQ(h, nullptr);
    // Fill mode 0 left the slot null. This second step supplies the missing handle: four bytes, a
    // length word of zero and no text.
    ASSERT_EQ(InflateMissingHandles(T(td), &h), kMgErrNone);
    ASSERT_NE(h, nullptr);
    EXPECT_EQ(DSGetHandleSize(h), 4);
    EXPECT_EQ(I32At(*h), 0);
    DeflateValue(T(td), &h);
    EXPECT_EQ(h, nullptr);
    // The slot is null at this point, so reset has to allocate a handle rather than clear an
    // existing one.
    ASSERT_EQ(ResetToDefaultData(T(td), &h), kMgErrNone);
    ASSERT_NE(h, nullptr) << "reset leaves an allocated empty string";
    EXPECT_EQ(DSGetHandleSize(h), 4);
    DeflateValue(T(td), &h);

    const auto fixed = V(TDStringOf(kTDString, TDLimitFixed(8)));
    ASSERT_EQ(InflateDefData(T(fixed), &h), kMgErrNone);
    // Four bytes of length plus the fixed eight of text. The length word already says 8, unlike a
    // bounded string, whose length starts at 0.
    EXPECT_EQ(DSGetHandleSize(h), 12);
    EXPECT_EQ(I32At(*h), 8);
    for (int i = 0; i < 8; ++i)
        EXPECT_EQ((*h)[4 + i], 0);
    DeflateValue(T(fixed), &h);
}

TEST(InflateDefData, ArraysByShape) {
    UHandle h = nullptr;
    const auto fixed = ArrayND(TDScalar(kTDI32), {TDLimitFixed(2), TDLimitFixed(3)});
    ASSERT_EQ(InflateDefData(T(fixed), &h), kMgErrNone);
    // Two 4-byte dimension words, then 2 x 3 = 6 elements of 4 bytes each.
    ASSERT_EQ(DSGetHandleSize(h), 8 + 24);
    EXPECT_EQ(I32At(*h), 2);
    EXPECT_EQ(I32At(*h + 4), 3);
    for (int i = 0; i < 6; ++i)
        EXPECT_EQ(I32At(*h + 8 + 4 * i), 0);
    DeflateValue(T(fixed), &h);

    const auto bounded = V(TDArrayOf(TDScalar(kTDI32), 5));
    ASSERT_EQ(InflateDefData(T(bounded), &h), kMgErrNone);
    // Room for all five elements is reserved at once, 4 + 5 x 4 bytes, while the element count
    // stays 0.
    EXPECT_EQ(DSGetHandleSize(h), 4 + 20);
    EXPECT_EQ(I32At(*h), 0);
    DeflateValue(T(bounded), &h);

    const auto variable = V(TDArrayOf(TDScalar(kTDI32)));
    ASSERT_EQ(InflateDefData(T(variable), &h), kMgErrNone);
    // With no bound there is nothing to reserve, so an empty variable array is simply a null
    // handle.
    EXPECT_EQ(h, nullptr);

    // A capacity whose bytes reach 2^30 is refused.
    const auto huge = V(TDArrayOf(TDScalar(kTDDBL), TDLimitFixed(0x08000000)));
    // 0x08000000 is 2^27 elements; at 8 bytes each that is exactly 2^30, so the limit itself is
    // already refused.
    EXPECT_EQ(InflateDefData(T(huge), &h), kMgErrMemFull);
    EXPECT_EQ(h, nullptr);
}

// What a descriptor alone asks a default to hold beyond its DataSize bytes
// is weighed before anything is allocated: a descriptor may be a peer's.
TEST(InflateDefData, CapacitiesPastTheAllowanceAreRefusedBeforeAnyAllocation) {
    qxtest::ReportCapture reports;
    // The last two rows check that sizes are added up over repeats and elements: 64 x 1 MiB and
    // 1000 x 64 KiB both pass the 16 MiB allowance, although one string alone would fit. The row
    // with a path first checks that the path is not allocated before the string is weighed.
    const struct {
        const char* name;
        Bytes td;
    } refused[] = {
        {"bounded string of 2^31-1 bytes (4 + count overflows)", V(TDStringOf(kTDString, 0x7FFFFFFF))},
        {"bounded string of 256 MiB", V(TDStringOf(kTDString, 256 << 20))},
        {"bounded array of 2^24 I32 (64 MiB)", V(TDArrayOf(TDScalar(kTDI32), 1 << 24))},
        {"path, then a fixed string of 32 MiB",
         V(TDClusterOf(TDDesc(kTDPath, 0, I32(-1)), TDStringOf(kTDString, TDLimitFixed(32 << 20))))},
        {"repeat 64 of fixed strings of 1 MiB",
         V(TDDesc(kTDRepeat, 0, Cat(U16(64), TDStringOf(kTDString, TDLimitFixed(1 << 20)))))},
        {"fixed 1000 array of bounded strings of 64 KiB",
         V(TDArrayOf(TDStringOf(kTDString, 64 << 10), TDLimitFixed(1000)))},
    };
    for (const auto& c : refused) {
        SCOPED_TRACE(c.name);
        // Prefilled with 0xAB so that the zero check below proves the refused call cleared the
        // block, rather than finding zeros that were there before.
        std::vector<uChar> block(size_t(DataSize(T(c.td))) + 8, 0xAB);
        const int64 before = MemHandleBytes();
        EXPECT_EQ(InflateDefData(T(c.td), block.data()), kMgErrMemFull);
        EXPECT_EQ(MemHandleBytes(), before) << "nothing allocated, nothing left";
        for (int32 i = 0; i < DataSize(T(c.td)); ++i)
            ASSERT_EQ(block[size_t(i)], 0) << "the block is left zero-filled at " << i;
    }
    // Exactly one report per refused row: a nested descriptor must not report once for each level
    // or element.
    EXPECT_EQ(reports.Count("default value: its descriptor asks for more than the 16777216 bytes of capacity allowed"),
              int(std::size(refused)));

    // The allowance is a parameter: a default just inside it is made.
    DOSetDefaultsAllowance(1 << 20);
    // The length word counts towards the allowance: 2^20 - 4 bytes of text plus 4 make exactly 1
    // MiB and are accepted, and one byte more is refused.
    const auto inside = V(TDStringOf(kTDString, TDLimitFixed((1 << 20) - 4)));
    const auto outside = V(TDStringOf(kTDString, TDLimitFixed((1 << 20) - 3)));
    UHandle h = nullptr;
    EXPECT_EQ(InflateDefData(T(inside), &h), kMgErrNone);
    ASSERT_NE(h, nullptr);
    EXPECT_EQ(DSGetHandleSize(h), 1 << 20);
    DeflateValue(T(inside), &h);
    EXPECT_EQ(InflateDefData(T(outside), &h), kMgErrMemFull);
    EXPECT_EQ(h, nullptr);
    // The allowance outlives this test, so the standard value is put back for the tests that run
    // after it.
    DOSetDefaultsAllowance(kDefaultsAllowance);
}

// A tagged value begins with its 16-bit tag and its default is its first
// element's: a first element that begins with a handle would read as some
// other tag, and the value could not be freed by it.
TEST(InflateDefData, TaggedFormWhoseFirstElementHoldsNoTagIsRefusedWithoutALeak) {
    qxtest::ReportCapture reports;
    // The second element does start with a 16-bit integer; the refusal depends on the first one,
    // because that is the element a default is built from.
    const auto pathFirst =
        V(TDDesc(kTDTagged, 0, Cat(U16(2), TDDesc(kTDPath, 0, I32(-1)), TDClusterOf(TDScalar(kTDI16)))));
    uChar block[8] = {};
    const int64 before = MemHandleBytes();
    EXPECT_EQ(InflateDefData(T(pathFirst), block), kMgErrArg);
    EXPECT_EQ(MemHandleBytes(), before);
    EXPECT_EQ(reports.Count("tagged form: its first element does not begin with a 16-bit tag"), 1);

    const auto tagged = V(TDDesc(
        kTDTagged, 0,
        Cat(U16(2), TDClusterOf(TDScalar(kTDI16), TDStringOf()), TDClusterOf(TDScalar(kTDI16), TDScalar(kTDI32)))));
    uChar value[8] = {};
    ASSERT_EQ(InflateDefData(T(tagged), value), kMgErrNone);
    // Tag 0 selects the first element, so the zeroed I16 at its start is also the right tag, and
    // DeflateValue can use it to find the string to free.
    EXPECT_EQ(TDGetI16(value), 0);
    DeflateValue(T(tagged), value);
    EXPECT_EQ(MemHandleBytes(), before);

    // A block too small for the tag (a reader's, one byte of heap) holds no
    // value to free or shrink: neither reads past it.
    auto* tiny = new uChar[1]{0};
    EXPECT_EQ(DeflateData(T(tagged), tiny, tiny + 1), 0);
    EXPECT_EQ(ShrinkData(T(tagged), tiny, tiny + 1, 0), 0);
    delete[] tiny;
}

// Codes that have no default give kMgErrArg and one report each. The report text differs by path,
// which shows which routine turned the code down.
TEST(InflateDefData, RefusedCodes) {
    qxtest::ReportCapture reports;
    const auto fn = V(TDDesc(functionCode, 0, Cat(U16(0), U16(0))));
    uChar buf[8] = {};
    EXPECT_EQ(InflateDefData(T(fn), buf), kMgErrArg);
    EXPECT_EQ(reports.Count("InflateDefDataHelp?"), 1);
    const auto ext = V(TDDesc(kTDExtData, 0, U16(2)));
    EXPECT_EQ(InflateDefData(T(ext), buf), kMgErrArg);
    EXPECT_EQ(reports.Count("InflateDefDataHelp extdatakind=0x2"), 1);
    // The default test does not share the refusal: for this code and a zero block it answers true,
    // while inflating and copying both fail.
    EXPECT_TRUE(IsDefaultDefaultValue(T(fn), buf));
    EXPECT_EQ(CopyData(T(fn), buf, buf + 4), kMgErrArg);
    EXPECT_EQ(reports.Count("copydata2?"), 1);
}

// ---- Deflate modes ---------------------------------------------------------------------

TEST(DeflateData, BoundedStringKeepsItsRoomUnlessFreed) {
    const auto td = V(TDStringOf(kTDString, 10));
    UHandle h = nullptr;
    ASSERT_EQ(InflateDefData(T(td), &h), kMgErrNone);
    // Text starts after the four-byte length word. The length is then set to 3 by memcpy, which
    // needs no assumption about the alignment of the bytes.
    std::memcpy(*h + 4, "abc", 3);
    const int32 three = 3;
    std::memcpy(*h, &three, 4);
    // The return value counts bytes given back. Here it is 0: the string becomes empty but its 4 +
    // 10 bytes of room stay. The full deflate below returns those 14 and nulls the slot.
    EXPECT_EQ(DeflateSubData(T(td), &h, reinterpret_cast<uChar*>(&h) + 4), 0);
    ASSERT_NE(h, nullptr);
    EXPECT_EQ(DSGetHandleSize(h), 14);
    EXPECT_EQ(I32At(*h), 0);
    EXPECT_EQ(DeflateData(T(td), &h, reinterpret_cast<uChar*>(&h) + 4), 14);
    EXPECT_EQ(h, nullptr);
}

TEST(DeflateData, PartialRangeFreesOnlyElementsThatStartInside) {
    const auto td = V(TDClusterOf(TDStringOf(), TDStringOf()));
    uChar v[8];
    St(v, valutil::NewStr("one"));
    St(v + 4, valutil::NewStr("two"));
    // The range ends where the second slot begins, so only the string at offset 0 is freed. A
    // handle slot takes four bytes in these blocks.
    DeflateData(T(td), v, v + 4);
    EXPECT_EQ(Ld(v), nullptr);
    ASSERT_NE(Ld(v + 4), nullptr);
    DeflateData(T(td), v, v + 8);
    EXPECT_EQ(Ld(v + 4), nullptr);
    EXPECT_EQ(DeflateData(T(td), v + 8, v), 0) << "an empty range does nothing";
}

TEST(ShrinkData, GivesBackUnboundedStringsAndSkipsDataSpaceClusters) {
    const auto td = V(TDClusterOf(TDStringOf(), TDStringOf(kTDString, 4)));
    uChar v[8] = {};
    ASSERT_EQ(InflateDefData(T(td), v), kMgErrNone);
    St(v, valutil::NewStr("hello"));
    EXPECT_EQ(ShrinkData(T(td), v, v + 8, 1), 0) << "keep: nothing is freed";
    // Nine bytes come back: four of length and five of "hello". The bounded string adds nothing to
    // the total.
    EXPECT_EQ(ShrinkData(T(td), v, v + 8, 0), 9);
    EXPECT_EQ(Ld(v), nullptr);
    EXPECT_NE(Ld(v + 4), nullptr) << "bounded strings keep their room";
    auto marked = td;
    // Byte 3 of a descriptor is its flags byte. With this flag set on the cluster, shrinking skips
    // it whole, so even the new "hello" stays.
    marked[3] = kTDFlagNoHandles;
    St(v, valutil::NewStr("hello"));
    EXPECT_EQ(ShrinkData(T(marked), v, v + 8, 0), 0);
    // Uses the unmarked descriptor, so the walk goes into the cluster and frees both remaining
    // strings.
    DeflateData(T(td), v, v + 8);
}

// ---- Old Booleans ----------------------------------------------------------------------

TEST(CopyData2, BooleanArrayToPackedOldFormAndBack) {
    const auto td = ArrayND(TDScalar(kTDBoolean), {-1, -1});
    // Two dimension words, then one byte per Boolean: 3 rows x 20 columns.
    UHandle src = DSNewHClr(8 + 60);
    const int32 dims[2] = {3, 20};
    std::memcpy(*src, dims, 8);
    for (int r = 0; r < 3; ++r)
        for (int c = 0; c < 20; ++c)
            (*src)[8 + r * 20 + c] = uChar((r + c) % 3 == 0);
    UHandle packed = nullptr;
    ASSERT_EQ(copydata2(T(td), &src, &packed, kCopyOldBooleans), kMgErrNone);
    // Rows are packed separately, not as one run of bits: 20 bits need two 16-bit words, so three
    // rows take 12 bytes after the dimensions.
    ASSERT_EQ(DSGetHandleSize(packed), 8 + 3 * 2 * 2);
    for (int r = 0; r < 3; ++r) {
        uInt16 w[2];
        std::memcpy(w, *packed + 8 + 4 * r, 4);
        for (int c = 0; c < 20; ++c) {
            // The first column sits in the highest bit of the first word. Column 17, for instance,
            // is bit 14 of the second word.
            const bool bit = (w[c / 16] >> (15 - c % 16)) & 1;
            EXPECT_EQ(bit, (r + c) % 3 == 0) << r << "," << c;
        }
        EXPECT_EQ(w[1] & 0x0FFF, 0) << "the twelve low bits of a row's last word are clear";
    }
    // Back through the old code.
    auto old = td;
    // The element descriptor is the last four bytes, and its code is the third of them, so this
    // changes the element type and leaves the dimensions alone.
    old[old.size() - 2] = boolU16Code;
    UHandle back = nullptr;
    ASSERT_EQ(copydata2(T(old), &packed, &back, kCopyOldBooleans), kMgErrNone);
    ASSERT_EQ(DSGetHandleSize(back), DSGetHandleSize(src));
    EXPECT_EQ(std::memcmp(*back, *src, 68), 0);
    for (UHandle h : {src, packed, back})
        DSDisposeHandle(h);
}

// In the old layout a Boolean takes a 16-bit word instead of one byte, so the fields after it move
// and the cluster grows from 4 to 6 bytes.
TEST(CopyData2, ClusterWithBooleansTakesTheOldLayout) {
    const auto td = V(TDClusterOf(TDScalar(kTDBoolean), TDScalar(kTDI16), TDScalar(kTDBoolean)));
    const uChar src[4] = {1, 0x34, 0x12, 0};
    // Filler that matches no expected byte, so any byte the copy leaves unwritten is noticed.
    uChar dst[6] = {0xEE, 0xEE, 0xEE, 0xEE, 0xEE, 0xEE};
    ASSERT_EQ(copydata2(T(td), src, dst, kCopyOldBooleans), kMgErrNone);
    // True becomes 0x8000, stored low byte first as 00 80; the integer 0x1234 keeps its bytes but
    // moves to offset 2; false becomes a zero word.
    const uChar want[6] = {0x00, 0x80, 0x34, 0x12, 0x00, 0x00};
    EXPECT_EQ(std::memcmp(dst, want, 6), 0);
}

// ---- Tagged values, refnums ---------------------------------------------------------------

TEST(CopyData2, TaggedValueOutOfRangeLeavesTheDestination) {
    const auto td = V(TDDesc(
        kTDTagged, 0,
        Cat(U16(2), TDClusterOf(TDScalar(kTDI16), TDScalar(kTDI32)), TDClusterOf(TDScalar(kTDI16), TDStringOf()))));
    // The destination claims tag 1, the string form, but its four bytes are no real handle. The
    // tag check therefore has to come before anything old is freed.
    uChar src[6] = {}, dst[6] = {1, 0, 0x11, 0x22, 0x33, 0x44};
    // The values just outside the valid range 0 to 1 for two elements.
    for (int16 tag : {int16(-1), int16(2)}) {
        std::memcpy(src, &tag, 2);
        EXPECT_EQ(copydata2(T(td), src, dst, 0), kMgErrArg);
        const uChar want[6] = {1, 0, 0x11, 0x22, 0x33, 0x44};
        EXPECT_EQ(std::memcmp(dst, want, 6), 0);
    }
    // Switching the destination's tag from the string form frees its string.
    const int64 before = MemHandleBytes();
    uChar withString[6] = {1, 0};
    St(withString + 2, valutil::NewStr("gone"));
    // Tag 0 with the 32-bit value 7. The old string must be freed while the destination's own tag
    // still tells that there is one, before these bytes replace it.
    const uChar numeric[6] = {0, 0, 7, 0, 0, 0};
    ASSERT_EQ(copydata2(T(td), numeric, withString, 0), kMgErrNone);
    EXPECT_EQ(std::memcmp(withString, numeric, 6), 0);
    EXPECT_EQ(MemHandleBytes(), before);
}

// The answer depends on the refnum kind and not simply on a zero value: a nonzero TCP refnum
// counts as default, while a zero of the deep-copy kind does not.
TEST(IsDefaultDefaultValue, RefnumKinds) {
    const uInt32 cookie = 0x00123456, zero = 0;
    EXPECT_TRUE(IsDefaultDefaultValue(T(V(TDDesc(kTDRefnum, 0, U16(kRefTCP)))), &cookie));
    EXPECT_FALSE(IsDefaultDefaultValue(T(V(TDDesc(kTDRefnum, 0, U16(kRefGenericDeepCopy)))), &zero));
    EXPECT_TRUE(IsDefaultDefaultValue(T(V(TDDesc(kTDRefnum, 0, Cat(U16(kRefVISA), PStrPad("v"))))), &cookie))
        << "no refnum object is registered: no name";
}

// ---- Scratch values -----------------------------------------------------------------------

TEST(ScratchData, InlineUpTo256Bytes) {
    const auto small = V(TDDesc(kTDRawBlock, 0, I32(256)));
    const auto large = V(TDDesc(kTDRawBlock, 0, I32(257)));
    ScratchData s;
    s.Init(T(small), 0);
    ASSERT_TRUE(s.valid);
    EXPECT_EQ(s.Ptr(), s.buffer);
    EXPECT_EQ(s.Free(), 0);
    EXPECT_EQ(s.Release(1), 1) << "released twice";
    s.Init(T(large), 0);
    ASSERT_TRUE(s.valid);
    // One byte over the limit moves the value out of the inline buffer; the loop checks that this
    // block starts zeroed too.
    EXPECT_NE(s.Ptr(), s.buffer);
    for (int i = 0; i < 257; ++i)
        EXPECT_EQ(static_cast<uChar*>(s.Ptr())[i], 0);
    s.Release(0);

    // A string value is deflated on Free.
    const int64 before = MemHandleBytes();
    const auto str = V(TDStringOf());
    s.Init(T(str), 0);
    St(s.Ptr(), valutil::NewStr("scratch"));
    // Free reports the bytes of the string: four of length and seven of "scratch".
    EXPECT_EQ(s.Free(), 11);
    EXPECT_EQ(MemHandleBytes(), before);
}

// ---- Preallocated destinations -------------------------------------------------------------

TEST(CopyData, BoundedAndFixedDestinationsOfTheWrongRoomFailWithoutReallocating) {
    const auto bounded = V(TDStringOf(kTDString, 8));
    UHandle src = valutil::NewStr("abcdefghijk");
    UHandle dst = DSNewHClr(4 + 5); // room 5, not 8
    UHandle before = dst;
    // A bounded string with the wrong room gives kMgErrArg, but the fixed array below gives
    // kMgErrMemFull. In both cases the handle and its size must be unchanged.
    EXPECT_EQ(CopyData(T(bounded), &src, &dst), kMgErrArg);
    EXPECT_EQ(dst, before);
    EXPECT_EQ(DSGetHandleSize(dst), 9);

    const auto fixedArr = V(TDArrayOf(TDScalar(kTDI32), TDLimitFixed(4)));
    UHandle a = nullptr, b = DSNewHClr(4 + 12); // room 3, not 4
    ASSERT_EQ(InflateDefData(T(fixedArr), &a), kMgErrNone);
    before = b;
    EXPECT_EQ(CopyData(T(fixedArr), &a, &b), kMgErrMemFull);
    EXPECT_EQ(b, before);
    EXPECT_EQ(DSGetHandleSize(b), 16);

    // The right room: the text is cut to the bound, nothing reallocated.
    UHandle ok = nullptr;
    ASSERT_EQ(InflateDefData(T(bounded), &ok), kMgErrNone);
    before = ok;
    ASSERT_EQ(CopyData(T(bounded), &src, &ok), kMgErrNone);
    EXPECT_EQ(ok, before);
    // The source has eleven characters; the bound of 8 cuts off the last three.
    EXPECT_EQ(valutil::Str(ok), "abcdefgh");
    // A fixed string whose length word is not its capacity is refused.
    UHandle shortStr = valutil::NewStr("abc");
    // Leaves ok with 12 bytes of room, right for a fixed string of 8, but a length word of 3. The
    // refusal below therefore comes from the length and not from the room.
    ASSERT_EQ(CopyData(T(bounded), &shortStr, &ok), kMgErrNone);
    DSDisposeHandle(shortStr);
    const auto fixedStr = V(TDStringOf(kTDString, TDLimitFixed(8)));
    EXPECT_EQ(CopyData(T(fixedStr), &src, &ok), kMgErrArg);
    for (UHandle h : {src, dst, a, b, ok})
        DSDisposeHandle(h);
}

// ---- Raw handles from outside ------------------------------------------------------------------

TEST(RawHandle, ValuesThatAreNotLiveHandlesAreNeverFollowed) {
    qxtest::ReportCapture reports;
    const auto td = V(TDDesc(handleCode, 0, U16(0)));
    // One byte of heap: reading it as a master pointer would overrun it.
    auto* tiny = new uChar[1];
    UHandle bogus = reinterpret_cast<UHandle>(tiny);
    UHandle dst = nullptr;
    EXPECT_EQ(CopyData(T(td), &bogus, &dst), kMgErrArg);
    EXPECT_EQ(dst, nullptr);
    // A handle that cannot be followed is reported as not default, so the invalid value is not
    // mistaken for an empty one.
    EXPECT_FALSE(IsDefaultDefaultValue(T(td), &bogus));
    EXPECT_EQ(ResetToDefaultData(T(td), &bogus), kMgErrArg);
    EXPECT_EQ(ShrinkData(T(td), &bogus, reinterpret_cast<uChar*>(&bogus) + 4, 0), 0);
    UHandle ok = AZNewHandle(3);
    EXPECT_EQ(CopyData(T(td), &ok, &bogus), kMgErrArg) << "nor written into";
    // Nothing is freed, hence 0, but the slot is still cleared so that later calls do not meet the
    // same bad value again.
    EXPECT_EQ(DeflateData(T(td), &bogus, reinterpret_cast<uChar*>(&bogus) + 4), 0);
    EXPECT_EQ(bogus, nullptr) << "the variable no longer refers to it";
    int notLive = 0;
    for (const auto& r : reports.Reports())
        if (r.message.find("is not a live handle") != std::string::npos) ++notLive;
    // Six calls above were given the bad handle; at least five must have reported it.
    EXPECT_GE(notLive, 5);
    delete[] tiny;
    // A live AZ handle copies.
    std::memcpy(*ok, "xyz", 3);
    ASSERT_EQ(CopyData(T(td), &ok, &dst), kMgErrNone);
    // The size is exactly 3: a raw handle is plain bytes with no length word in front.
    EXPECT_EQ(AZGetHandleSize(dst), 3);
    EXPECT_EQ(std::memcmp(*dst, "xyz", 3), 0);
    AZDisposeHandle(ok);
    AZDisposeHandle(dst);
}

// The two copies treat a null source differently: CopyString makes an empty string of four bytes,
// while CopyLStrHandle leaves the destination null. A null destination, or a null value pointer
// given to CopyData, is an argument error.
TEST(CopyString, NullSourcesAndDestinations) {
    UHandle d = nullptr;
    ASSERT_EQ(CopyString(nullptr, reinterpret_cast<LStrHandle*>(&d)), kMgErrNone);
    ASSERT_NE(d, nullptr);
    EXPECT_EQ(DSGetHandleSize(d), 4);
    DSDisposeHandle(d);
    d = nullptr;
    ASSERT_EQ(CopyLStrHandle(nullptr, &d), kMgErrNone);
    EXPECT_EQ(d, nullptr);
    EXPECT_EQ(CopyString(nullptr, nullptr), kMgErrArg);
    EXPECT_EQ(CopyData(T(V(TDStringOf())), nullptr, &d), kMgErrArg);
}

TEST(CopyPathHandle, NullSourceGivesNotAPath) {
    Path p = nullptr;
    ASSERT_EQ(CopyPathHandle(nullptr, &p), kMgErrNone);
    ASSERT_NE(p, nullptr);
    EXPECT_FALSE(FIsAPath(p));
    EXPECT_TRUE(FIsAPathOrNotAPath(p));
    Path q = FEmptyPath(nullptr);
    // p already holds the not-a-path value, so this copies over an existing path. The result is
    // separate from q, and each is destroyed once below.
    ASSERT_EQ(CopyPathHandle(q, &p), kMgErrNone);
    EXPECT_TRUE(FIsEmptyPath(p));
    FDestroyPath(&p);
    FDestroyPath(&q);
}

} // namespace
