// Tests of the type comparison: a table of descriptor pairs with the
// difference bits each option set gives, names, and the copy comparison.

#include "qxsource/typeddata/tdcompare.h"

#include <gtest/gtest.h>

#include <vector>

#include "qxsource/typeddata/builtintd.h"
#include "qxsource/typeddata/tdvalidate.h"
#include "tests/qxsource/typeddata/td_golden.h"

namespace {

using tdgolden::Hex;

struct CmpCase {
    // Shown with a failure to identify the row.
    const char* what;
    const char* a;
    const char* b;
    // Options for CompareTDCore. Several pairs occur twice, with and without an option, to show
    // just what that option changes.
    int32 flags;
    // The difference bits joined by OR; 0 means the two types count as equal under the given
    // options.
    int32 expected;
};

// A plain type is 4 bytes: the size word, then the type word, both little-endian.
constexpr const char* kI32 = "04 00 03 00";
constexpr const char* kU32 = "04 00 07 00";
// One I32 terminal in 14 bytes: the terminal count at offset 4, the function flags at 6, the
// terminal's flags at 8 and its type at 10. The rows below change single bytes of this layout.
constexpr const char* kFunc = "0E 00 F0 00 01 00 00 00 00 01 04 00 03 00";

// The order of a pair matters: a fixed dimension against a variable one gives 0x000A, the reverse
// only 0x0008. Bits add up, so an I32 against an EL enum gives 0x0001 and 0x0010 together, 0x0011.
// An option may lift one difference and leave a related one: 0x0010 makes string bounds -1 and 10
// equal, but not two different fixed sizes, nor the same bounds on paths. Option 0x0020 likewise
// drops a terminal flag difference but keeps one in the function flags.
const CmpCase kCases[] = {
    {"same type", kI32, kI32, 0, 0},
    {"I32 against U32", kI32, kU32, 0, 0x0001},
    {"I32 against I16", kI32, "04 00 02 00", 0, 0x0010},
    {"DBL against SGL", "04 00 0A 00", "04 00 09 00", 0, 0x0010},
    {"I32 against an EL enum", kI32, "08 00 17 00 01 00 01 61", 0, 0x0011},
    {"EL enums, one name differs", "08 00 17 00 01 00 01 61", "08 00 17 00 01 00 01 62", 0, 0x0080},
    {"EL against EW, same names", "08 00 17 00 01 00 01 61", "08 00 16 00 01 00 01 61", 0, 0x0010},
    {"EL enums, more items", "08 00 17 00 01 00 01 61", "0A 00 17 00 02 00 01 61 01 62", 0, 0x0010},
    {"units differ", "0A 00 1A 00 01 00 02 00 FF FF", "0A 00 1A 00 01 00 02 00 01 00", 0, 0x0800},
    {"unit on one side", "0A 00 1A 00 01 00 02 00 FF FF", "04 00 0A 00", 0, 0x0800},
    {"unit on one side, 0x4000", "0A 00 1A 00 01 00 02 00 FF FF", "04 00 0A 00", 0x4000, 0},
    {"string -1 against 10", "08 00 30 00 FF FF FF FF", "08 00 30 00 0A 00 00 00", 0, 0x0008},
    {"string -1 against 10, 0x10", "08 00 30 00 FF FF FF FF", "08 00 30 00 0A 00 00 00", 0x0010, 0},
    {"fixed strings differ", "08 00 30 00 0A 00 00 80", "08 00 30 00 0B 00 00 80", 0x0010, 0x0008},
    {"path -1 against 10", "08 00 32 00 FF FF FF FF", "08 00 32 00 0A 00 00 00", 0, 0x0008},
    {"path -1 against 10, 0x10", "08 00 32 00 FF FF FF FF", "08 00 32 00 0A 00 00 00", 0x0010, 0x0008},
    {"string against substring", "08 00 30 00 FF FF FF FF", "08 00 3F 00 FF FF FF FF", 0, 0x0008},
    {"string against channel tag", "08 00 30 00 FF FF FF FF", "0A 00 37 00 FF FF FF FF 01 00", 0, 0x0002},
    {"channel tag kinds 1 and 2", "0A 00 37 00 FF FF FF FF 01 00", "0A 00 37 00 FF FF FF FF 02 00", 0, 0x0010},
    {"channel tag kinds 1 and 3", "0A 00 37 00 FF FF FF FF 01 00", "0A 00 37 00 FF FF FF FF 03 00", 0, 0x0100},
    {"string against VISA refnum", "08 00 30 00 FF FF FF FF", "0A 00 70 00 0E 00 03 61 62 63", 0, 0x0018},
    {"functions differ in function flags", kFunc, "0E 00 F0 00 01 00 01 00 00 01 04 00 03 00", 0, 0x2000},
    {"functions differ in function flags, loose", kFunc, "0E 00 F0 00 01 00 01 00 00 01 04 00 03 00", 0x0020, 0x2000},
    {"functions differ in a terminal flag", kFunc, "0E 00 F0 00 01 00 00 00 01 01 04 00 03 00", 0, 0x2000},
    {"functions differ in a terminal flag, loose", kFunc, "0E 00 F0 00 01 00 00 00 01 01 04 00 03 00", 0x0020, 0},
    {"functions differ in terminal count", kFunc, "08 00 F0 00 00 00 00 00", 0, 0x1000},
    {"clusters of 2 and 3", "0E 00 50 00 02 00 04 00 03 00 04 00 0A 00",
     "12 00 50 00 03 00 04 00 03 00 04 00 0A 00 04 00 21 00", 0, 0x1000},
    {"cluster against tagged form", "0A 00 50 00 01 00 04 00 03 00", "0A 00 52 00 01 00 04 00 03 00", 0, 0x0100},
    {"array of I32 against I32", "0E 00 40 00 01 00 FF FF FF FF 04 00 03 00", kI32, 0, 0x0500},
    {"I32 against array of I32", kI32, "0E 00 40 00 01 00 FF FF FF FF 04 00 03 00", 0, 0x0500},
    {"array dimension counts", "0E 00 40 00 01 00 FF FF FF FF 04 00 03 00",
     "12 00 40 00 02 00 FF FF FF FF FF FF FF FF 04 00 03 00", 0, 0x0200},
    {"fixed against variable dimension", "0E 00 40 00 01 00 05 00 00 80 04 00 03 00",
     "0E 00 40 00 01 00 FF FF FF FF 04 00 03 00", 0, 0x000A},
    {"variable against fixed dimension", "0E 00 40 00 01 00 FF FF FF FF 04 00 03 00",
     "0E 00 40 00 01 00 05 00 00 80 04 00 03 00", 0, 0x0008},
    {"array against subarray, 0x10", "0E 00 40 00 01 00 FF FF FF FF 04 00 03 00",
     "0E 00 4F 00 01 00 FF FF FF FF 04 00 03 00", 0x0010, 0},
    {"array into cluster", "0E 00 40 00 01 00 FF FF FF FF 04 00 0A 00", "0E 00 50 00 02 00 04 00 0A 00 04 00 0A 00",
     0x4000, 0x0010},
    {"wrapper around I32 against I32", "0E 00 F1 00 00 00 00 00 01 54 04 00 03 00", kI32, 0, 0x0001},
    {"wrapper, ignored", "0E 00 F1 00 00 00 00 00 01 54 04 00 03 00", kI32, 0x0008, 0},
    {"wrapper, incompatible", "0E 00 F1 00 00 00 00 00 01 54 04 00 03 00", kI32, 0x0004, 0x0100},
    {"wrappers with different fields", "0E 00 F1 00 01 00 00 00 01 54 04 00 03 00",
     "0E 00 F1 00 02 00 00 00 01 54 04 00 03 00", 0, 0x0001},
    {"wrappers with different fields, by name", "0E 00 F1 00 01 00 00 00 01 54 04 00 03 00",
     "0E 00 F1 00 02 00 00 00 01 54 04 00 03 00", 0x8000, 0},
    {"data-log refnums of different records", "10 00 70 00 01 00 0A 00 50 00 01 00 04 00 03 00",
     "10 00 70 00 01 00 0A 00 50 00 01 00 04 00 0A 00", 0, 0x4000},
    {"untyped against TCP refnum", "06 00 70 00 00 00", "06 00 70 00 05 00", 0, 0x0001},
    {"TCP against UDP refnum", "06 00 70 00 05 00", "06 00 70 00 10 00", 0, 0x4000},
    {"VISA against untyped refnum", "0A 00 70 00 0E 00 03 61 62 63", "06 00 70 00 00 00", 0, 0x4000},
    {"VISA classes differ", "0A 00 70 00 0E 00 03 61 62 63", "0A 00 70 00 0E 00 03 61 62 64", 0, 0x0040},
    {"VISA classes differ in case only", "0A 00 70 00 0E 00 03 61 62 63", "0A 00 70 00 0E 00 03 41 42 43", 0, 0},
    {"generic one-class refnums", "0A 00 70 01 14 00 01 63 00 00", "0A 00 70 01 14 00 01 64 00 00", 0, 0},
    // A one-class refnum has no type string: against a two-class one it
    // compares as an empty type name, never reading past its own descriptor.
    {"generic one-class against two-class, type name", "08 00 70 01 14 00 01 63", "0C 00 70 00 14 00 01 63 01 61 00 00",
     0, 0x0040},
    {"generic two-class against one-class, type name", "0C 00 70 00 14 00 01 63 01 61 00 00", "08 00 70 01 14 00 01 63",
     0, 0x0040},
    {"generic one-class against two-class, no type name", "08 00 70 01 14 00 01 63", "0A 00 70 00 14 00 01 63 00 00", 0,
     0},
    {"generic refnums, type names differ", "0C 00 70 00 14 00 01 63 01 61 00 00", "0C 00 70 00 14 00 01 63 01 62 00 00",
     0, 0x0040},
    {"queue refnums of I32 and DBL", "0A 00 70 00 12 00 04 00 03 00", "0A 00 70 00 12 00 04 00 0A 00", 0, 0x4000},
    {"U32 against refnum, 0x100", kU32, "06 00 70 00 05 00", 0x0100, 0},
    {"refnum against U32, 0x100", "06 00 70 00 05 00", kU32, 0x0100, 0},
    {"refnum against U32", "06 00 70 00 05 00", kU32, 0, 0x0100},
    {"variant against I32", "04 00 53 00", kI32, 0, 0x0100},
    {"variant against I32, convertible", "04 00 53 00", kI32, 0x2000, 0x0110},
    {"I32 into a variant, arrays into clusters", kI32, "04 00 53 00", 0x4000, 0x0100},
    {"Boolean against U8", "04 00 21 00", "04 00 05 00", 0, 0x0100},
    {"Boolean against U8 as U8", "04 00 21 00", "04 00 05 00", 0x1000, 0},
    {"raw blocks of different counts", "08 00 60 00 04 00 00 00", "08 00 60 00 08 00 00 00", 0, 0x0100},
    {"repeat counts differ", "0A 00 64 00 02 00 04 00 03 00", "0A 00 64 00 03 00 04 00 03 00", 0, 0x1000},
    {"polymorphic VIs", "08 00 F2 00 01 00 00 00", "08 00 F2 00 02 00 00 00", 0, 0x0001},
    {"named DBL against DBL, names compared", "06 00 0A 40 01 78", "04 00 0A 00", 0x0001, 0x8000},
    {"clusters with differently named elements, element names", "10 00 50 00 01 00 06 00 0A 40 01 78 00 00 00 00",
     "10 00 50 00 01 00 06 00 0A 40 01 79 00 00 00 00", 0x0002, 0x8000},
};

TEST(CompareTDCore, TableOfPairs) {
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.what);
        // TDAt is given the address of these bytes, so the vectors have to live until the
        // comparison is done.
        std::vector<uint8_t> a = Hex(c.a), b = Hex(c.b);
        TDValidateOpts o;
        // Needed for the rows with function descriptors, which are not data types.
        o.flags = kTDValAllowFunctions;
        // Both descriptors are validated first, so a slip in a row's bytes shows up as a
        // validation error and not as an odd comparison result. A failed ASSERT ends the whole
        // table, while a wrong result below lets the remaining rows run.
        ASSERT_EQ(TDValidate(a.data(), int32(a.size()), o), kMgErrNone);
        ASSERT_EQ(TDValidate(b.data(), int32(b.size()), o), kMgErrNone);
        EXPECT_EQ(CompareTDCore(TDAt(a.data()), TDAt(b.data()), c.flags), c.expected);
    }
}

TEST(CompareTD, MeasurementData) {
    // A shared built-in descriptor: the test neither changes nor frees it.
    const TD* dbl = BuiltinTD(kBTDDBLWaveform);
    // A DBL waveform whose inner descriptor is different: flavours decide.
    std::vector<uint8_t> odd = Hex("0A 00 54 00 03 00 04 00 03 00");
    // Both have the DBL waveform flavour, 3, so the I32 inside the hand-written one is not looked
    // at. The inner comparison agrees, since equal flavours settle it there too.
    EXPECT_EQ(CompareTD(dbl, TDAt(odd.data())), 0);
    EXPECT_EQ(CompareTDMeasureInner(dbl, TDAt(odd.data())), 0);
    // An I16 waveform with the DBL waveform's inner descriptor: under the
    // inner option the inner descriptors decide.
    std::vector<uint8_t> i16(TDBytes(dbl), TDBytes(dbl) + TDSize(dbl));
    SetMDTFlavor(TDAt(i16.data()), kMDTI16Waveform);
    // The same pair gives two answers: the inner descriptors are identical, so this comparison
    // finds nothing, while the plain one sees two flavours and reports 0x0010.
    EXPECT_EQ(CompareTDMeasureInner(dbl, TDAt(i16.data())), 0);
    EXPECT_EQ(CompareTD(dbl, TDAt(i16.data())), 0x0010);
    // A 1-D array of DBL into a DBL waveform compares the samples' type.
    std::vector<uint8_t> arr = Hex("0E 00 40 00 01 00 FF FF FF FF 04 00 0A 00");
    // An array set against a waveform gives 0x0010 alone, without the 0x0400 and 0x0100 that an
    // array against a plain I32 gets in the table.
    EXPECT_EQ(CompareTD(TDAt(arr.data()), dbl), 0x0010);
    std::vector<uint8_t> dbl1 = Hex("04 00 0A 00");
    // A single DBL gives the same result as the array of DBL.
    EXPECT_EQ(CompareTD(TDAt(dbl1.data()), dbl), 0x0010);
    // With option 0x0008 the scalar is no longer matched to the samples, and the pair is reported
    // as 0x0100.
    EXPECT_EQ(CompareTDCore(TDAt(dbl1.data()), dbl, 0x0008), 0x0100);
    // Both are measurement data, but a timestamp has no samples to match with a waveform's, so
    // 0x0100 joins the flavour difference 0x0010.
    EXPECT_EQ(CompareTD(BuiltinTD(kBTDTimestamp), dbl), 0x0110);
}

TEST(CompareTD, NamesAndCopies) {
    // Three DBL descriptors that differ only in their name: "x", "y" and none.
    std::vector<uint8_t> x = Hex("06 00 0A 40 01 78"), y = Hex("06 00 0A 40 01 79"), plain = Hex("04 00 0A 00");
    // The result has three values: 0 for equal names, 1 when only one side has a name, 2 when both
    // have one and they differ.
    EXPECT_EQ(TDNamesDiffer(TDAt(x.data()), TDAt(x.data())), 0);
    EXPECT_EQ(TDNamesDiffer(TDAt(x.data()), TDAt(plain.data())), 1);
    EXPECT_EQ(TDNamesDiffer(TDAt(x.data()), TDAt(y.data())), 2);
    // Names play no part in the plain comparison, so the pair that gave 2 above is equal here.
    EXPECT_EQ(CompareTD(TDAt(x.data()), TDAt(y.data())), 0);

    std::vector<uint8_t> one = Hex("0A 00 50 00 01 00 04 00 03 00"), i32 = Hex("04 00 03 00");
    // For a copy, a cluster with a single element counts as that element. The plain comparison on
    // the next line keeps the two apart.
    EXPECT_EQ(CompareTDForCopy(TDAt(one.data()), TDAt(i32.data())), 0);
    EXPECT_EQ(CompareTD(TDAt(one.data()), TDAt(i32.data())), 0x0100);
    // Through a named wrapper and a second level of one-element clusters.
    std::vector<uint8_t> deep = Hex("1A 00 F1 00 00 00 00 00 01 57 10 00 50 00 01 00 0A 00 50 00 01 00 04 00 03 00");
    // Checks the nested sizes before the comparison walks through them.
    ASSERT_EQ(TDValidate(deep.data(), int32(deep.size())), kMgErrNone);
    EXPECT_EQ(CompareTDForCopy(TDAt(deep.data()), TDAt(i32.data())), 0);
    // A descriptor compared with itself must show no difference, whatever names its elements have.
    EXPECT_EQ(CompareTDIgnoreNames(BuiltinTD(kBTDErrorCluster), BuiltinTD(kBTDErrorCluster)), 0);
}

} // namespace
