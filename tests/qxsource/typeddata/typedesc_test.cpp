// Tests of type descriptors: the golden table in memory and standard form,
// DataSize and AlignDatum, limits and element counts, names, the tests of
// the data operations, the built-in descriptors and the callback table.

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "mgsource/debug/dbgreportseams.h"
#include "mgsource/debug/dbgtools.h"
#include "qxdata/td.h"
#include "qxsource/typeddata/builtintd.h"
#include "qxsource/typeddata/gencode.h"
#include "qxsource/typeddata/tdstandard.h"
#include "qxsource/typeddata/tdvalidate.h"
#include "tests/qxsource/typeddata/td_golden.h"
#include "tests/support/report_capture.h"
#include "tests/support/seam_scope.h"

namespace {

using tdgolden::Hex;
using tdgolden::kGolden;

const TD* T(const std::vector<uint8_t>& v) {
    // The pointer is borrowed from v. A temporary such as T(Hex(...)) lasts until the end of the
    // full expression, so it can be passed to a call but not stored.
    return TDAt(v.data());
}

std::string NameOf(const TD* td) {
    ConstPStr p = TDName(td);
    // Names are Pascal strings, with the length in the first byte and no terminator. A missing
    // name gets a text of its own so that it cannot be mistaken for an empty one.
    return p ? std::string(reinterpret_cast<const char*>(p + 1), p[0]) : std::string("<none>");
}

TEST(TDGolden, ValidatesConvertsToStandardAndBack) {
    for (const auto& g : kGolden) {
        SCOPED_TRACE(g.name);
        std::vector<uint8_t> native = Hex(g.native), standard = Hex(g.standard);
        ASSERT_EQ(native.size(), standard.size());
        TDValidateOpts opts;
        // Just the entries marked as functions get this flag, so an ordinary entry that needed it
        // would fail.
        opts.flags = g.functions ? kTDValAllowFunctions : 0;
        int32 size = 0;
        ASSERT_EQ(TDValidate(native.data(), int32(native.size()), opts, &size), kMgErrNone);
        EXPECT_EQ(size, int32(native.size()));
        EXPECT_EQ(TDSize(T(native)), int32(native.size()));
        // The standard-order flag is added only after the native bytes have been checked, and it
        // keeps the function flag already set.
        opts.flags |= kTDValStandardOrder;
        EXPECT_EQ(TDValidate(standard.data(), int32(standard.size()), opts), kMgErrNone);

        // TDStandardize rewrites the descriptor in place, so it works on a copy. The argument 1
        // converts to standard order and 0 back to native, and the one buffer goes through both.
        std::vector<uint8_t> v = native;
        ASSERT_EQ(TDStandardize(TDAt(v.data()), 1), kMgErrNone);
        EXPECT_EQ(v, standard);
        ASSERT_EQ(TDStandardize(TDAt(v.data()), 0), kMgErrNone);
        EXPECT_EQ(v, native);
        // A negative dataSize in the golden table means that no data size is checked for the
        // entry.
        if (g.dataSize >= 0) {
            EXPECT_EQ(DataSize(T(native)), g.dataSize);
        }
    }
}

TEST(TDStandardize, OddStoredSizeFailsWith116) {
    // In standard order the first two bytes, 00 05, are the stored size 5. An odd size cannot be
    // converted.
    std::vector<uint8_t> v = Hex("00 05 00 03 00");
    EXPECT_EQ(TDStandardize(TDAt(v.data()), 0), 116);
}

TEST(TDStandardize, VersionWithoutLimitsLeavesStringBodyAlone) {
    // This string descriptor is four bytes long and has no limit field. With this version only the
    // two header words may be swapped, since a limit after them would lie past the end of the
    // vector.
    std::vector<uint8_t> v = Hex("00 04 00 30");
    ASSERT_EQ(TDStandardizeCore(TDAt(v.data()), 0, 0x4502003), kMgErrNone);
    EXPECT_EQ(v, Hex("04 00 30 00"));
}

struct SizeCase {
    const char* name;
    // Hex text of the descriptor in native order. 12 00 50 00 03 00 is size 18, code 0x50, flags 0
    // and three elements.
    const char* native;
    int32 packed;  // DataSize with alignment 1
    int32 aligned; // DataSize with alignment setting 4
};

// Packed, {U8, DBL, I16} takes 1 + 8 + 2 = 11 bytes. At setting 4 the DBL starts at 4 and the I16
// at 12, and the end at 14 rounds up to 16. A repeat multiplies the padded size: {I32, U8} is 5 or
// 8 bytes, so three are 15 or 24. The tagged type takes the size of its largest member.
const SizeCase kSizes[] = {
    {"cluster {U8, DBL, I16}", "12 00 50 00 03 00 04 00 05 00 04 00 0A 00 04 00 02 00", 11, 16},
    {"cluster {U8, EXT}", "0E 00 50 00 02 00 04 00 05 00 04 00 0B 00", 11, 12},
    {"tagged {U8, DBL}", "0E 00 52 00 02 00 04 00 05 00 04 00 0A 00", 8, 8},
    {"repeat 3 of cluster {I32, U8}", "14 00 64 00 03 00 0E 00 50 00 02 00 04 00 03 00 04 00 05 00", 15, 24},
    {"repeat 0", "06 00 64 00 00 00", 0, 0},
    {"wrapper of wrapper of I32", "18 00 F1 00 00 00 00 00 01 41 0E 00 F1 00 00 00 00 00 01 42 04 00 03 00", 4, 4},
    {"measurement timestamp", "1C 00 54 00 06 00 16 00 50 00 04 00 04 00 03 00 04 00 03 00 04 00 03 00 04 00 03 00", 16,
     16},
    {"zero-size wrapper", "08 00 62 00 04 00 0A 00", 0, 0},
    {"raw wrapper", "08 00 61 00 04 00 0A 00", 8, 8},
    {"variant", "04 00 53 00", 4, 4},
    {"CXT", "04 00 0E 00", 20, 20},
    {"old Boolean", "04 00 20 00", 2, 2},
};

TEST(DataSize, PackedAndUnderOtherAlignmentSettings) {
    for (const auto& c : kSizes) {
        SCOPED_TRACE(c.name);
        std::vector<uint8_t> v = Hex(c.native);
        TDValidateOpts o;
        // Byte 2 is the type code. The old Boolean has to be validated under an older version,
        // while the others use the default one.
        if (v[2] == boolU16Code) o.version = 0x4502003; // a layout that has it
        ASSERT_EQ(TDValidate(v.data(), int32(v.size()), o), kMgErrNone);
        EXPECT_EQ(DataSize(T(v)), c.packed);
        EXPECT_EQ(AlignDatum(T(v), 3), 3) << "packed data is never aligned";
        // The layout is global state. It must be set back to packed at the end of the pass, or the
        // next case and later tests would measure padded sizes.
        GenCodeSetLayout(4, 0);
        EXPECT_EQ(DataSize(T(v)), c.aligned);
        GenCodeSetLayout(1, 0);
    }
}

// A packed cluster sizes its elements through a table of the constant sizes
// and walks the others: {e, {e}} is twice e's own size for every case above
// and every numeric code.
TEST(DataSize, PackedClusterOfEachElementKind) {
    auto cluster = [](std::initializer_list<std::vector<uint8_t>> elts) {
        // The size in the first two bytes is unknown until the elements are in, so it starts as
        // zero and is patched low byte first. The count takes one byte, which limits this helper
        // to 255 elements.
        std::vector<uint8_t> b = {0, 0, 0x50, 0, uint8_t(elts.size()), 0};
        for (const auto& e : elts)
            b.insert(b.end(), e.begin(), e.end());
        b[0] = uint8_t(b.size());
        b[1] = uint8_t(b.size() >> 8);
        return b;
    };
    std::vector<std::vector<uint8_t>> elts;
    for (const auto& c : kSizes)
        elts.push_back(Hex(c.native));
    // Bare four-byte descriptors are enough here because they go only to DataSize and never
    // through the validator.
    for (int code = 0x01; code <= 0x1E; ++code)
        elts.push_back({4, 0, uint8_t(code), 0});
    for (const auto& e : elts) {
        SCOPED_TRACE(::testing::PrintToString(e));
        // The element stands once directly in the cluster and once inside a nested one, so both
        // ways of sizing must agree: a DBL gives 8 + 8 = 16. The doubling holds only in the packed
        // layout, where no padding comes in.
        const std::vector<uint8_t> v = cluster({e, cluster({e})});
        EXPECT_EQ(DataSize(T(v)), 2 * DataSize(T(e)));
    }
}

TEST(AlignDatum, FollowsTheTypeAlignmentCappedAtTheSetting) {
    struct Case {
        const char* native;
        // The expected results at settings 2, 4 and 8. The offset is rounded up to the smaller of
        // the type's alignment and the setting: from 5, a DBL goes to 6, 8 and 8, while an EXT
        // stays at 6 because its own alignment is 2.
        int32 offset, s2, s4, s8;
    } cases[] = {
        {"04 00 0A 00", 5, 6, 8, 8},                   // DBL: 8
        {"04 00 0B 00", 5, 6, 6, 6},                   // EXT: 2
        {"04 00 0E 00", 5, 6, 6, 6},                   // CXT: component EXT, 2
        {"04 00 0C 00", 5, 6, 8, 8},                   // CSG: 4
        {"04 00 21 00", 5, 5, 5, 5},                   // Boolean: 1
        {"08 00 30 00 FF FF FF FF", 5, 6, 8, 8},       // string: 4
        {"0A 00 63 00 10 00 00 00 08 00", 5, 6, 8, 8}, // aligned block: its own
        {"06 00 84 00 01 00", 5, 6, 8, 8},             // ActiveX variant: the setting
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.native);
        std::vector<uint8_t> v = Hex(c.native);
        GenCodeSetLayout(2, 0);
        EXPECT_EQ(AlignDatum(T(v), c.offset), c.s2);
        GenCodeSetLayout(4, 0);
        EXPECT_EQ(AlignDatum(T(v), c.offset), c.s4);
        GenCodeSetLayout(8, 0);
        EXPECT_EQ(AlignDatum(T(v), c.offset), c.s8);
    }
    // Layout mode 2 rounds a cluster whose first element is a DBL up to 8.
    std::vector<uint8_t> cl = Hex("0E 00 50 00 02 00 04 00 0A 00 04 00 05 00");
    // The cluster {DBL, U8} ends at 9. Layout mode 2 rounds that up to 16, while mode 0 with
    // setting 4 rounds it to 12.
    GenCodeSetLayout(4, 2);
    EXPECT_EQ(DataSize(T(cl)), 16);
    GenCodeSetLayout(4, 0);
    EXPECT_EQ(DataSize(T(cl)), 12);
    // Leaves the packed layout behind, which other tests rely on for their sizes.
    GenCodeSetLayout(1, 0);
}

TEST(TDLimits, FixedEltCountAndCapacity) {
    struct Case {
        const char* native;
        // The top bit of a dimension marks it as fixed. Two fixed ones, 3 and 4, give a count of
        // 12 and a capacity of 12 with the top bit set. If one is merely bounded, the fixed count
        // is 0 and the capacity plain 12, and an unlimited one makes the capacity -1. In the last
        // case 0x10000 * 0x10000 overflows 32 bits, hence -1 and 0x80000000.
        int32 fixedCount, capacity;
    } cases[] = {
        {"12 00 40 00 02 00 03 00 00 80 04 00 00 80 04 00 03 00", 12, int32(0x8000000C)},
        {"12 00 40 00 02 00 03 00 00 80 04 00 00 00 04 00 03 00", 0, 12},
        {"12 00 40 00 02 00 03 00 00 80 FF FF FF FF 04 00 03 00", 0, -1},
        {"0E 00 40 00 01 00 00 00 00 80 04 00 03 00", 0, 0},
        {"12 00 40 00 02 00 00 00 01 80 00 00 01 80 04 00 03 00", -1, int32(0x80000000)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.native);
        std::vector<uint8_t> v = Hex(c.native);
        EXPECT_EQ(TDFixedEltCount(T(v)), c.fixedCount);
        EXPECT_EQ(TDEltCapacity(T(v)), c.capacity);
    }
}

TEST(TDLimits, FixedFlatSizeOfStrings) {
    // The limit 0x80000010 is a fixed length of 16. Without the top bit it is just an upper bound,
    // and -1 is no limit, so neither of the next two strings has a fixed flat size.
    EXPECT_TRUE(TDHasFixedFlatSize(T(Hex("08 00 30 00 10 00 00 80"))));
    EXPECT_FALSE(TDHasFixedFlatSize(T(Hex("08 00 30 00 10 00 00 00"))));
    EXPECT_FALSE(TDHasFixedFlatSize(T(Hex("08 00 30 00 FF FF FF FF"))));
    EXPECT_TRUE(TDHasFixedFlatSize(T(Hex("12 00 40 00 02 00 03 00 00 80 04 00 00 80 04 00 03 00"))));
    EXPECT_TRUE(TDHasFixedFlatSize(BuiltinTD(kBTDTimestamp)));
    EXPECT_FALSE(TDHasFixedFlatSize(BuiltinTD(kBTDDBLWaveform)));
}

TEST(TDLimits, ClearBoundsRewritesOnceThenFindsNothing) {
    // cluster {bounded string 10, 1-D array with a fixed dimension of 5 of I32}
    std::vector<uint8_t> v = Hex("1C 00 50 00 02 00 08 00 30 00 0A 00 00 00 0E 00 40 00 01 00 05 00 00 80 04 00 03 00");
    EXPECT_TRUE(TDHasSizeLimits(T(v)));
    // The result tells whether a limit was rewritten. The limits become -1 in place and the
    // descriptor keeps its length, so the second call finds nothing and returns false.
    EXPECT_TRUE(TDClearBounds(TDAt(v.data()), true));
    EXPECT_EQ(TDStringLimit(TDNthElt(T(v), 0)), -1);
    EXPECT_EQ(TDArrayDim(TDNthElt(T(v), 1), 0), -1);
    EXPECT_FALSE(TDClearBounds(TDAt(v.data()), true));
    EXPECT_FALSE(TDHasSizeLimits(T(v)));
}

TEST(TDWalk, NthElementUpToTheCount) {
    std::vector<uint8_t> cl = Hex("12 00 50 00 03 00 04 00 05 00 04 00 0A 00 04 00 02 00");
    EXPECT_EQ(TDCode(TDNthElt(T(cl), 1)), kTDDBL);
    // An index equal to the count gives the address just past the last element, here the end of
    // the descriptor. It is good for measuring and must not be read as a descriptor.
    EXPECT_EQ(reinterpret_cast<const uint8_t*>(TDNthElt(T(cl), 3)), cl.data() + cl.size());
    // After the 6-byte header each element takes 4 bytes, so element 2 starts at 6 + 2 * 4 = 14.
    EXPECT_EQ(NthTDPtr(TDAt(cl.data()), 2), TDAt(cl.data() + 14));
    std::vector<uint8_t> rep = Hex("06 00 64 00 00 00");
    // A repeat of 0 holds no element, so index 0 is already the end, straight after the 6-byte
    // header.
    EXPECT_EQ(reinterpret_cast<const uint8_t*>(TDNthElt(T(rep), 0)), rep.data() + 6);
    // This takes the last golden entry and expects a function whose first element is an I32. An
    // entry appended to the table after it would break this check.
    std::vector<uint8_t> fn = Hex(kGolden[sizeof(kGolden) / sizeof(kGolden[0]) - 1].native);
    EXPECT_EQ(TDCode(TDNthElt(T(fn), 0)), kTDI32);
}

TEST(TDName, FoundAfterEachKindOfBody) {
    struct Case {
        // The 0x40 bit in the fourth byte says that a name follows the body. Its place depends on
        // the body: in the second case the item names take 2 + 3 = 5 bytes after the 6-byte
        // header, so a fill byte at 11 puts the name at 12.
        const char* native;
        const char* name;
    } cases[] = {
        {"0C 00 17 40 01 00 01 61 02 6E 6D 00", "nm"},       // enum, names even
        {"0E 00 15 40 02 00 01 61 02 62 63 00 01 78", "x"},  // enum, names odd: fill byte skipped
        {"0A 00 70 41 14 00 01 63 01 6E", "n"},              // generic, one class string
        {"0E 00 70 40 14 00 01 63 01 64 02 6E 6E 00", "nn"}, // generic, two class strings
        {"12 00 F0 40 01 00 00 00 00 01 04 00 03 00 03 66 6E 63", "fnc"},
        {"0C 00 30 40 FF FF FF FF 02 73 74 00", "st"},
        {"0C 00 37 40 FF FF FF FF 01 00 01 63", "c"},
        {"0C 00 70 40 01 00 04 00 03 00 01 72", "r"}, // data log: after the record
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.native);
        std::vector<uint8_t> v = Hex(c.native);
        TDValidateOpts o;
        o.flags = kTDValAllowFunctions;
        ASSERT_EQ(TDValidate(v.data(), int32(v.size()), o), kMgErrNone);
        EXPECT_EQ(NameOf(T(v)), c.name);
    }
}

TEST(TDName, OuterWrapperNameIsItsOwnNotTheTypeName) {
    // wrapper "A" (flag 0x40, appended name "w") around wrapper "B" around I32
    std::vector<uint8_t> v = Hex("1A 00 F1 40 00 00 00 00 01 41 0E 00 F1 00 00 00 00 00 01 42 04 00 03 00 01 77");
    ASSERT_EQ(TDValidate(v.data(), int32(v.size())), kMgErrNone);
    // The A in the body is the name of the wrapped type, while the w at the very end is the name
    // of this descriptor. TDName must return the second.
    EXPECT_EQ(NameOf(T(v)), "w");
    EXPECT_EQ(DataSize(T(v)), 4);
    // One call passes through both wrappers, not just the outer one.
    EXPECT_EQ(TDCode(TDSkipWrapper(T(v))), kTDI32);
}

TEST(TDName, MissingNameIsReportedAndNull) {
    // The name bit is set but the length byte is 0, so the descriptor promises a name that is not
    // there.
    std::vector<uint8_t> v = Hex("06 00 03 40 00 00");
    EXPECT_EQ(TDName(T(v)), nullptr);
}

TEST(TDTests, HandlesBooleansAndDefinedTypes) {
    std::vector<uint8_t> deepCopy = Hex("0C 00 70 00 1A 00 02 61 62 00 01 63");
    std::vector<uint8_t> visa = Hex("0A 00 70 00 0E 00 03 61 62 63");
    // The answer has three values: 2 for a datum that is itself a handle, such as a string, 1 for
    // a cluster that contains one, and 0 for none. The exact number matters here, not just whether
    // it is nonzero.
    EXPECT_EQ(TDHasHandles(T(deepCopy)), 2);
    EXPECT_EQ(TDHasHandles(T(visa)), 0);
    // For these two types the flat test gives the reverse of the test in memory, so one cannot
    // stand in for the other.
    EXPECT_EQ(TDHasHandlesFlat(T(deepCopy)), 0);
    EXPECT_EQ(TDHasHandlesFlat(T(visa)), 2);
    EXPECT_EQ(TDHasHandles(BuiltinTD(kBTDErrorCluster)), 1);
    EXPECT_EQ(TDHasHandles(BuiltinTD(kBTDTimestamp)), 0);
    EXPECT_EQ(TDHasHandles(BuiltinTD(kBTDString)), 2);
    EXPECT_TRUE(TDHasBoolean(BuiltinTD(kBTDErrorCluster)));
    // The old 16-bit Boolean, code 0x20, does not count as a Boolean here, while one inside a
    // cluster does.
    EXPECT_FALSE(TDHasBoolean(T(Hex("04 00 20 00"))));
    EXPECT_FALSE(DefinedType(BuiltinTD(kBTDVoid)));
    EXPECT_FALSE(DefinedType(BuiltinTD(kBTDEmptyCluster)));
    EXPECT_TRUE(DefinedType(BuiltinTD(kBTDErrorCluster)));
    EXPECT_FALSE(DefinedType(T(Hex("08 00 70 00 1E 00 00 00"))));
    // For a data log the answer comes from its record type: with an I32 it is defined, and with a
    // record of code 0 on the next line it is not.
    EXPECT_TRUE(DefinedType(T(Hex("0A 00 70 00 01 00 04 00 03 00"))));
    EXPECT_FALSE(DefinedType(T(Hex("0A 00 70 00 01 00 04 00 00 00"))));
}

TEST(TDTests, EnumItemsAndMeasurementFlavours) {
    std::vector<uint8_t> en = Hex("0C 00 15 00 02 00 01 61 02 62 63 00");
    const uChar bc[] = {2, 'b', 'c'};
    const uChar zz[] = {2, 'z', 'z'};
    // Items are looked up by Pascal string and numbered from 0, so "bc" is item 1. A name that is
    // not in the list gives -1.
    EXPECT_EQ(TDEnumItemIndex(T(en), bc), 1);
    EXPECT_EQ(TDEnumItemIndex(T(en), zz), -1);
    std::vector<uint8_t> other = Hex("0C 00 15 00 02 00 01 61 02 62 64 00");
    std::vector<uint8_t> shorter = Hex("08 00 15 00 01 00 01 61");
    EXPECT_TRUE(TDEnumNamesDiffer(T(en), T(other)));
    // Only the items that both enums have are compared. The shorter list agrees on "a", so its
    // missing second item does not count as a difference.
    EXPECT_FALSE(TDEnumNamesDiffer(T(en), T(shorter)));

    EXPECT_TRUE(TDIsWaveform(BuiltinTD(kBTDDBLWaveform)));
    EXPECT_TRUE(TDIsWaveform(BuiltinTD(kBTDOldWaveform)));
    EXPECT_TRUE(TDIsTimeStamp(BuiltinTD(kBTDTimestamp)));
    EXPECT_FALSE(TDIsDigital(BuiltinTD(kBTDTimestamp)));
    // The built-in descriptor is const and shared, so the flavour is changed in a copy. The 28
    // bytes are the whole timestamp descriptor.
    std::vector<uint8_t> ts(TDBytes(BuiltinTD(kBTDTimestamp)), TDBytes(BuiltinTD(kBTDTimestamp)) + 28);
    SetMDTFlavor(TDAt(ts.data()), kMDTDigitalData);
    // The answer follows the flavour field alone, since the cluster inside is still that of a
    // timestamp.
    EXPECT_TRUE(TDIsDigital(T(ts)));
    std::vector<uint8_t> i32 = Hex("04 00 03 00");
    // A plain I32 has no flavour field, and its four bytes end where one would start, so the call
    // must leave it as it is.
    SetMDTFlavor(TDAt(i32.data()), 3);
    EXPECT_EQ(i32, Hex("04 00 03 00"));
}

TEST(BuiltinTD, TheListedEntries) {
    EXPECT_EQ(BuiltinTD(-1), nullptr);
    EXPECT_EQ(BuiltinTD(kBuiltinTDCount), nullptr);
    // Null is also the answer for some indexes inside the table, so a caller has to check for it,
    // as the loop over all entries does below.
    EXPECT_EQ(BuiltinTD(284), nullptr);
    EXPECT_EQ(BuiltinTD(386), nullptr);
    for (int32 code = 1; code <= 14; ++code) {
        // For 1 to 14 the index is the type code itself, and the descriptor is a bare four-byte
        // header.
        EXPECT_EQ(TDCode(BuiltinTD(code)), code);
        EXPECT_EQ(TDSize(BuiltinTD(code)), 4);
    }
    EXPECT_EQ(TDStringLimit(BuiltinTD(kBTDString)), -1);
    EXPECT_EQ(TDCode(BuiltinTD(kBTDBoolean)), kTDBoolean);
    // Nine bytes is the packed size, so this fails if an earlier test leaves another alignment
    // set.
    EXPECT_EQ(DataSize(BuiltinTD(kBTDErrorCluster)), 9);
    EXPECT_EQ(NameOf(BuiltinTD(kBTDErrorCluster)), "error IO");
    EXPECT_EQ(NameOf(TDNthElt(BuiltinTD(kBTDErrorCluster), 2)), "source");
    // Every defined entry passes the validator.
    for (int32 i = 0; i < kBuiltinTDCount; ++i) {
        const TD* td = BuiltinTD(i);
        if (!td) continue;
        TDValidateOpts o;
        o.flags = kTDValAllowFunctions;
        EXPECT_EQ(TDValidate(TDBytes(td), TDSize(td), o), kMgErrNone) << i;
    }
    const TD* ev = BuiltinTD(kBTDEventType);
    ASSERT_EQ(TDCode(ev), NamedTypeWrapper);
    // The event type is a named wrapper. The item count and names belong to the enum inside, so
    // the wrapper has to be skipped first.
    const TD* en = TDSkipWrapper(ev);
    EXPECT_EQ(TDCode(en), kTDEnumU32);
    EXPECT_EQ(TDEltCount(en), 33);
    const uChar exitName[] = {16, 'A', 'p', 'p', 'l', 'i', 'c', 'a', 't', 'i', 'o', 'n', ' ', 'E', 'x', 'i', 't'};
    EXPECT_EQ(TDEnumItemIndex(en, exitName), 2);
    // The terms are the packed sizes of the elements in order, with 16 for the timestamp and 9 for
    // the error cluster.
    EXPECT_EQ(DataSize(BuiltinTD(kBTDDBLWaveform)), 16 + 8 + 4 + 9 + 4);
    EXPECT_EQ(DataSize(BuiltinTD(kBTDOldWaveform)), 8 + 8 + 4 + 9 + 16 + 4);
    EXPECT_TRUE(TDIsDBLWaveformArray(T(Hex("0E 00 40 00 01 00 FF FF FF FF 04 00 03 00"))) == false);
}

TEST(DynamicData, WaveformsOfItsInnerCluster) {
    // DynamicData: cluster of one 1-D array of DBL waveforms.
    const TD* wf = BuiltinTD(kBTDDBLWaveform);
    std::vector<uint8_t> arr = Hex("00 00 40 00 01 00 FF FF FF FF");
    arr.insert(arr.end(), TDBytes(wf), TDBytes(wf) + TDSize(wf));
    // The array header was written with size 0, and its real size is known only once the waveform
    // descriptor has been appended.
    TDPutU16(arr.data(), uInt16(arr.size()));
    std::vector<uint8_t> dyn = Hex("00 00 54 00 09 00 00 00 50 00 01 00");
    dyn.insert(dyn.end(), arr.begin(), arr.end());
    TDPutU16(dyn.data(), uInt16(dyn.size()));
    // The inner cluster starts at offset 6, after the outer size, code and flavour, and runs to
    // the end, so its size is the total less 6. Both sizes must be patched after the array is in.
    TDPutU16(dyn.data() + 6, uInt16(dyn.size() - 6));
    ASSERT_EQ(TDValidate(dyn.data(), int32(dyn.size())), kMgErrNone);
    EXPECT_TRUE(TDIsDynamicData(T(dyn)));
    EXPECT_TRUE(TDIsDBLWaveformArray(TDDynamicDataWaveforms(T(dyn))));
    // The waveform descriptor lies behind 6 bytes of outer header, 6 of cluster header and 10 of
    // array header.
    EXPECT_EQ(TDDynamicDataWaveformTD(T(dyn)), TDAt(dyn.data() + 12 + 10));
    // A type that is not dynamic data comes back unchanged, so callers need not test for it first.
    EXPECT_EQ(TDDynamicDataOrSelf(wf), wf);
    // An inner cluster that is not an array of waveforms is refused.
    std::vector<uint8_t> bad = Hex("10 00 54 00 09 00 0A 00 50 00 01 00 04 00 0A 00");
    EXPECT_EQ(TDValidate(bad.data(), int32(bad.size())), kMgErrCorrupt);
}

// --- The callback table --------------------------------------------------

QX_CALLBACK int32 Answer42() noexcept {
    return 42;
}

TEST(GenCodeCallbackTable, EmptySlotsRegistrationAndSentinel) {
    ASSERT_EQ(InitGenCode(1), kMgErrNone);
    EXPECT_TRUE(GenCodeTableIntact());
    // The entry after the last slot holds the address of the table itself. A write that runs past
    // the slots would change it.
    EXPECT_EQ(GenCodeCallbackTable[kGenCodeSlotCount], reinterpret_cast<GenCodeProc>(GenCodeCallbackTable));
    EXPECT_EQ(GenCodeOptionsRec().alignment, 1);
    EXPECT_EQ(GenCodeOptionsRec().layoutMode, 0);
    EXPECT_EQ(GenCodeOptionsRec().cacheAlign, 32);
    EXPECT_EQ(std::memcmp(GenCodeOptionsRec().platform, "i386", 4), 0);
    for (int32 slot : {0, 418, 767}) {
        EXPECT_EQ(GenCodeRoutineAt(slot), GenCodeEmptySlotRoutine(slot));
        EXPECT_FALSE(GenCodeSlotFilled(slot));
    }
    EXPECT_NE(GenCodeEmptySlotRoutine(5), GenCodeEmptySlotRoutine(6)) << "each slot has its own reporter";
    // These three slots hold routines that return an error code. Calling one does not end the
    // process, unlike the empty slot in the death test below.
    for (int32 slot = 630; slot <= 632; ++slot)
        EXPECT_EQ(reinterpret_cast<int32 (*)()>(GenCodeRoutineAt(slot))(), kMgErrNotSupported);

    // An index outside the table on either side and a null routine are all refused with the same
    // argument error.
    EXPECT_EQ(GenCodeRegister(772, GenCodeProcOf(&Answer42)), kMgErrArg);
    EXPECT_EQ(GenCodeRegister(-1, GenCodeProcOf(&Answer42)), kMgErrArg);
    EXPECT_EQ(GenCodeRegister(12, nullptr), kMgErrArg);
    ASSERT_EQ(GenCodeRegister(12, GenCodeProcOf(&Answer42)), kMgErrNone);
    EXPECT_TRUE(GenCodeSlotFilled(12));
    // The call goes through the table entry itself, which shows that the registration reached the
    // array and not just the accessor.
    EXPECT_EQ(reinterpret_cast<int32 (*)()>(GenCodeCallbackTable[12])(), 42);
    {
        qxtest::ReportCapture reports;
        // Slot 12 already holds another routine, and a second registration must fail and not
        // replace it. The capture takes the report that this may raise.
        EXPECT_EQ(GenCodeRegister(12, GenCodeProcOf(&AlignDatum)), kMgErrGeneric);
    }
    // Setting the table up again drops the test routine, so slot 12 is empty for whatever runs
    // next.
    ASSERT_EQ(InitGenCode(0), kMgErrNone);
    EXPECT_FALSE(GenCodeSlotFilled(12));
}

TEST(GenCodeCallbackTableDeathTest, EmptySlotReportsItsSlotAndEndsTheEngine) {
    // The threadsafe style runs the test binary anew for the child process and does not continue
    // from a bare fork of this one.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    auto call = [] {
        // EXPECT_EXIT matches its pattern against the standard error of the child, so the report
        // is sent there. The table is static because the seam keeps a pointer to it while the
        // scope is open.
        static constexpr DbgReportSeams kToStderr = {
            [](int32, const char*, int32, const char* message, void*) { fprintf(stderr, "[%s]\n", message); }, nullptr};
        qxtest::SeamScope<DbgReportSeams> reports(gDbgReportSeams, &kToStderr);
        reinterpret_cast<int32 (*)()>(GenCodeRoutineAt(417))();
    };
    // Both must hold: the process ends with exit code 1, and the message names slot 417, the one
    // that was called.
    EXPECT_EXIT(call(), testing::ExitedWithCode(1), "empty callback slot 417");
}

} // namespace
