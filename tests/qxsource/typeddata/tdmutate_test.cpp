// Tests of type mutation by saved version (each branch), type maps, and of
// descriptor copies, name fill bytes and the old stored format.

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "mgsource/memory/memory.h"
#include "qxsource/typeddata/builtintd.h"
#include "qxsource/typeddata/flatten.h"
#include "qxsource/typeddata/tdcopy.h"
#include "qxsource/typeddata/tdstandard.h"
#include "qxsource/typeddata/tdvalidate.h"
#include "tests/qxsource/typeddata/td_golden.h"

namespace {

using tdgolden::Hex;

// Measures, then applies in a buffer grown by the room the walk asked for.
struct MutResult {
    MgErr err;
    int32 changed;
    // Signed difference in bytes between the mutated form and the given one. A string taken down
    // from 8 to 4 bytes gives -4, and a Boolean whose code alone changes gives 0.
    int32 growth;
    // Holds the input as it was when the measuring pass fails or reports no change, otherwise what
    // the applying pass left, cut to the new size.
    std::vector<uint8_t> bytes;
};

// Calls the walk twice with the same direction and version. With the fourth argument 0 it
// measures, so the buffer may still have its old size; with 1 it rewrites in place and relies on
// the room reported before. The second pass must reach the same growth and leave the end pointer
// at the old size plus that growth.
MutResult Mutate(const std::vector<uint8_t>& in, bool toPrevious, FlatVersion v) {
    MutResult r{0, 0, 0, in};
    std::vector<uint8_t> buf = in;
    uChar* end = buf.data() + buf.size();
    int32 room = 0;
    r.err = TypeMutationCore(TDAt(buf.data()), &end, toPrevious, 0, 0, v, &r.changed, &r.growth, &room);
    if (r.err || !r.changed) return r;
    // Room and growth are separate answers, so the buffer is enlarged by the room here and cut by
    // the growth at the end. A negative room counts as 0, because shrinking now would drop bytes
    // the walk has yet to read.
    buf.resize(in.size() + size_t(room > 0 ? room : 0));
    // The resize may have moved the storage, which would leave the earlier end pointer dangling.
    // The new one marks the end of the used bytes, not of the enlarged buffer.
    end = buf.data() + in.size();
    int32 changed2 = 0, growth2 = 0, room2 = 0;
    r.err = TypeMutationCore(TDAt(buf.data()), &end, toPrevious, 1, 0, v, &changed2, &growth2, &room2);
    EXPECT_EQ(growth2, r.growth);
    EXPECT_EQ(end, buf.data() + in.size() + r.growth);
    // The sum is formed as a signed int32 because growth can be negative: 8 bytes with growth -4
    // leave 4.
    buf.resize(size_t(int32(in.size()) + r.growth));
    r.bytes = buf;
    return r;
}

// Both byte strings are in native order with the low byte first: size word, code, flags, then the
// body. The version names the old side of the step, so it is the layout of "before" when going up
// and of "after" when going down.
struct MutCase {
    const char* what;
    const char* before;
    FlatVersion version;
    bool toPrevious;
    const char* after;
};

// Sizes follow from the nested parts. The cluster of two strings starts at 0x0E = 14 bytes; each
// string gains the 4-byte limit FF FF FF FF and goes from 4 to 8, so the cluster ends at 6 + 8 + 8
// = 22 = 0x16. In the named path the limit goes in before the name, and the size rises from 6 to
// 10. A change inside a descriptor has to reach the size word of what encloses it.
const MutCase kMutations[] = {
    {"Boolean up from 0x4502003", "04 00 20 00", 0x4502003, false, "04 00 21 00"},
    {"Boolean down to 0x4502003", "04 00 21 00", 0x4502003, true, "04 00 20 00"},
    {"string up from 0x4502003", "04 00 30 00", 0x4502003, false, "08 00 30 00 FF FF FF FF"},
    {"string down to 0x4502003", "08 00 30 00 FF FF FF FF", 0x4502003, true, "04 00 30 00"},
    {"named path up from 0x4502003", "06 00 32 40 01 70", 0x4502003, false, "0A 00 32 40 FF FF FF FF 01 70"},
    {"cluster of two strings up", "0E 00 50 00 02 00 04 00 30 00 04 00 33 00", 0x4502003, false,
     "16 00 50 00 02 00 08 00 30 00 FF FF FF FF 08 00 33 00 FF FF FF FF"},
    {"channel tag up from 0x6006011", "08 00 37 00 FF FF FF FF", 0x6006011, false, "0A 00 37 00 FF FF FF FF 01 00"},
    {"channel tag down to 0x6006011", "0A 00 37 00 FF FF FF FF 01 00", 0x6006011, true, "08 00 37 00 FF FF FF FF"},
    {"channel tag kind in reverse order", "0A 00 37 00 FF FF FF FF 00 0F", 0x7006050, false,
     "0A 00 37 00 FF FF FF FF 0F 00"},
    {"channel tag kind unknown both ways stays", "0A 00 37 00 FF FF FF FF 05 00", 0x7006050, false,
     "0A 00 37 00 FF FF FF FF 05 00"},
    {"array dimensions up from 0x4502007", "12 00 40 00 02 00 05 00 00 00 FF FF FF FF 04 00 03 00", 0x4502007, false,
     "12 00 40 00 02 00 05 00 00 80 FF FF FF FF 04 00 03 00"},
    {"array dimensions down to 0x4502007", "0E 00 40 00 01 00 05 00 00 80 04 00 03 00", 0x4502007, true,
     "0E 00 40 00 01 00 FF FF FF FF 04 00 03 00"},
    {"subarray down to 0x6001000", "0E 00 4F 00 01 00 FF FF FF FF 04 00 03 00", 0x6001000, true,
     "0E 00 40 00 01 00 FF FF FF FF 04 00 03 00"},
    {"substring down to 0x6001000", "08 00 3F 00 FF FF FF FF", 0x6001000, true, "08 00 30 00 FF FF FF FF"},
    {"variant down to 0x6002054", "04 00 53 00", 0x6002054, true, "06 00 84 00 01 00"},
    {"ActiveX variant up from 0x6002054", "06 00 84 00 01 00", 0x6002054, false, "04 00 53 00"},
    {"variant in a cluster down", "0A 00 50 00 01 00 04 00 53 00", 0x6002054, true,
     "0C 00 50 00 01 00 06 00 84 00 01 00"},
    {"old VISA kind up from 0x6001000", "0A 00 70 00 06 00 03 61 62 63", 0x6001000, false,
     "0A 00 70 00 0E 00 03 61 62 63"},
    {"data-log record up from 0x4502003", "0A 00 70 00 01 00 04 00 20 00", 0x4502003, false,
     "0A 00 70 00 01 00 04 00 21 00"},
    {"object reference of class 66 down to 0x7004000", "0E 00 70 40 08 00 42 00 04 00 03 00 01 72", 0x7004000, true,
     "0C 00 70 40 08 00 01 00 00 00 01 72"},
    {"object reference of class 45 up", "0C 00 70 00 08 00 2D 00 04 00 03 00", 0x6502000, false,
     "0C 00 70 00 08 00 29 00 04 00 03 00"},
    {"SAMPLIX class up from 0x6502041", "0E 00 70 00 16 00 07 53 41 4D 50 4C 49 58", 0x6502041, false,
     "0C 00 70 00 16 00 05 4B 51 44 41 51"},
    {"terminal flags down to 0x6004022", "0E 00 F0 00 01 00 00 00 FF FF 04 00 03 00", 0x6004022, true,
     "0E 00 F0 00 01 00 00 00 1F 9F 04 00 03 00"},
    {"extra function bytes of 0x6102006", "12 00 F0 00 01 00 00 00 00 01 04 00 03 00 AA BB CC DD", 0x6102006, false,
     "0E 00 F0 00 01 00 00 00 00 01 04 00 03 00"},
    {"named wrapper removed down to 0x6102000", "10 00 F1 50 00 00 00 00 01 54 04 00 03 00 01 77", 0x6102000, true,
     "06 00 03 50 01 77"},
    {"fill byte cleared up from 0x6002068", "08 00 03 40 02 61 62 7F", 0x6002068, false, "08 00 03 40 02 61 62 00"},
};

// For each row the applied bytes, the growth of the walk and the growth from TDMutationGrowth must
// agree, and the validator must accept the bytes before and after the step.
TEST(TypeMutationCore, EachSavedVersionBranch) {
    for (const auto& c : kMutations) {
        SCOPED_TRACE(c.what);
        std::vector<uint8_t> before = Hex(c.before), after = Hex(c.after);
        TDValidateOpts o;
        // Some rows hold function descriptors (code 0xF0), which the validator refuses as plain
        // data unless this flag is set.
        o.flags = kTDValAllowFunctions;
        // Version 0 selects the current layout. A row going down starts there, while a row going
        // up starts in the layout of its saved version, where for example the Boolean code 0x20 is
        // still valid.
        o.version = c.toPrevious ? 0 : c.version;
        ASSERT_EQ(TDValidate(before.data(), int32(before.size()), o), kMgErrNone);
        MutResult r = Mutate(before, c.toPrevious, c.version);
        ASSERT_EQ(r.err, kMgErrNone);
        // This is 1 even for the channel tag whose unknown kind keeps its bytes, so the flag does
        // not prove that a byte differs.
        EXPECT_EQ(r.changed, 1);
        EXPECT_EQ(r.growth, int32(after.size()) - int32(before.size()));
        EXPECT_EQ(r.bytes, after);
        // Mutate worked on copies, so this call sees the same untouched input as the measuring
        // pass did.
        EXPECT_EQ(TDMutationGrowth(TDAt(before.data()), c.toPrevious, c.version, nullptr), r.growth);
        // The result is sound in the layout it was mutated into.
        o.version = c.toPrevious ? c.version : 0;
        EXPECT_EQ(TDValidate(r.bytes.data(), int32(r.bytes.size()), o), kMgErrNone);
    }
}

TEST(TypeMutationCore, CurrentVersionChangesNothingAndErrorsStopTheWalk) {
    std::vector<uint8_t> v = Hex("04 00 20 00");
    // From 0x4502003 this code 0x20 would become 0x21. From the current version there is no step
    // to take, so Mutate returns after measuring and hands back the input.
    MutResult r = Mutate(v, false, TDCurrentVersion());
    EXPECT_EQ(r.err, kMgErrNone);
    EXPECT_EQ(r.changed, 0);
    EXPECT_EQ(r.bytes, v);

    std::vector<uint8_t> badKind = Hex("06 00 70 00 1F 00");
    // The error already comes from the measuring pass, so Mutate returns before it grows or
    // rewrites the buffer.
    EXPECT_EQ(Mutate(badKind, false, 0x4502003).err, kMgErrArg);
    uChar* end = badKind.data();
    // The results start at 1 so that the zeros expected below can only come from the failing call
    // itself.
    int32 changed = 1, growth = 1, room = 1;
    EXPECT_EQ(TypeMutationCore(TDAt(badKind.data()), &end, 0, 0, 0, 0x4502003, &changed, &growth, &room), kMgErrArg);
    EXPECT_EQ(changed, 0);
    EXPECT_EQ(growth, 0);
    EXPECT_EQ(room, 0);
    EXPECT_EQ(TypeMutationCore(nullptr, &end, 0, 0, 0, 0x4502003, &changed, &growth, &room), kMgErrArg);
}

TEST(TypeMutationCore, MutationVersionIsUsedWhenNoneIsGiven) {
    // The setter returns the version that was in force, which is put back at the end because the
    // setting outlives this test. The checks in between are EXPECTs, which do not leave the
    // function, so the restore is reached even when one fails.
    FlatVersion old = SetMutationVersion(0x4502003);
    EXPECT_EQ(GetMutationVersion(), 0x4502003u);
    std::vector<uint8_t> v = Hex("04 00 30 00");
    // With version 0 the walk falls back on the version set above, so the string gains its limit
    // just as if 0x4502003 had been passed.
    MutResult r = Mutate(v, false, 0);
    EXPECT_EQ(r.bytes, Hex("08 00 30 00 FF FF FF FF"));
    SetMutationVersion(old);
}

TEST(MutateTypeMap, LargeMapCarriesFFFFAndIsMeasuredByItsElements) {
    // 253 named strings of the oldest layout, 260 bytes each: 65786 bytes,
    // so the map's size word holds 0xFFFF.
    constexpr int32 kCount = 253, kElt = 260;
    // The 6 bytes are the cluster's header: size word, code, flags and element count. 6 + 260 *
    // 253 = 65786, more than a 16-bit size word can state.
    int32 size = 6 + kElt * kCount;
    UHandle h = AZNewHandle(size);
    ASSERT_NE(h, nullptr);
    TDPutU16(*h, 0xFFFF);
    (*h)[2] = kTDCluster;
    (*h)[3] = 0;
    TDPutU16(*h + 4, kCount);
    for (int32 i = 0; i < kCount; ++i) {
        uChar* e = *h + 6 + kElt * i;
        // An element is 2 bytes of size, code, flags, a length byte, 254 letters and one fill
        // byte: 2 + 1 + 1 + 1 + 254 + 1 = 260. The fill byte is there because length byte and
        // letters make 255, an odd number.
        TDPutU16(e, kElt);
        e[2] = kTDString;
        e[3] = kTDFlagName;
        e[4] = 254;
        // Writes 255 bytes, one more than the name has letters; the last lands on the fill byte at
        // offset 259, which is then set to 0. The letter changes from element to element.
        std::memset(e + 5, 'a' + i % 26, 255);
        e[259] = 0;
    }
    TDValidateOpts o;
    o.flags = kTDValTypeMap;
    o.version = 0x4502003;
    // With 0xFFFF in the size word the real size has to come from counting the elements, and the
    // validator reports it here.
    int32 trueSize = 0;
    ASSERT_EQ(TDValidate(*h, size, o, &trueSize), kMgErrNone);
    EXPECT_EQ(trueSize, size);
    o.flags = 0;
    EXPECT_EQ(TDValidate(*h, size, o), kMgErrCorrupt) << "0xFFFF only for type maps";
    EXPECT_EQ(TDTypeMapSize(TDAt(*h)), size);

    int32 changed = 0;
    ASSERT_EQ(MutateTypeMap(h, 0, 1, 0x4502003, &changed), kMgErrNone);
    EXPECT_EQ(changed, 1);
    // Each of the 253 strings gained 4 bytes: 6 + 264 * 253 = 66798. The handle itself was
    // resized, so pointers taken from it before the call must not be used again; the checks below
    // read *h afresh.
    EXPECT_EQ(AZGetHandleSize(h), 6 + (kElt + 4) * kCount);
    EXPECT_EQ(TDGetU16(*h), 0xFFFF);
    // The last element is reached by stepping over the 252 before it, so a wrong size word in an
    // earlier one would show up here.
    const TD* last = TDNthElt(TDAt(*h), kCount - 1);
    EXPECT_EQ(TDSize(last), kElt + 4);
    // The inserted limit FF FF FF FF reads back as -1.
    EXPECT_EQ(TDStringLimit(last), -1);
    // The limit was inserted between header and name, so the name has to be found 4 bytes further
    // on with its length unchanged.
    EXPECT_EQ(TDName(last)[0], 254);
    o.flags = kTDValTypeMap;
    // The same map is now checked in the current layout, where a string without its limit would
    // not pass.
    o.version = 0;
    EXPECT_EQ(TDValidate(*h, AZGetHandleSize(h), o), kMgErrNone);
    AZDisposeHandle(h);
}

TEST(MutateTypeMap, NamedMapKeepsItsNameAndOnlyTheLargeOneIsWalked) {
    // A map named "ab" of a string of the oldest layout (native order).
    std::vector<uint8_t> v = Hex("10 00 50 40 01 00 04 00 30 00 02 61 62 00");
    v.resize(16, 0); // the size word says 16: two bytes lie after the name
    v[0] = 16;
    UHandle h = AZNewHandle(int32(v.size()));
    ASSERT_NE(h, nullptr);
    std::memcpy(*h, v.data(), v.size());
    EXPECT_EQ(TDTypeMapSize(TDAt(*h)), 16) << "a size word below 0xFFFF is the map's size";
    int32 changed = 0;
    ASSERT_EQ(MutateTypeMap(h, 0, 1, 0x4502003, &changed), kMgErrNone);
    EXPECT_EQ(changed, 1);
    // The string grew by 4, so 16 becomes 20. The two bytes after the name belong to the stated
    // size and are still counted.
    ASSERT_EQ(AZGetHandleSize(h), 20);
    EXPECT_EQ(TDSize(TDAt(*h)), 20);
    EXPECT_EQ(TDSize(TDNthElt(TDAt(*h), 0)), 8);
    // The name stood at 6 + 4 = 10 and now stands at 6 + 8 = 14. The literal is split because
    // "\x02ab" would be read as one hex escape, a and b being hex digits.
    EXPECT_EQ(std::memcmp(*h + 14,
                          "\x02"
                          "ab",
                          3),
              0)
        << "the name moved with the grown element";
    AZDisposeHandle(h);

    // With 0xFFFF the elements and the cluster's name are counted.
    v = Hex("FF FF 50 40 01 00 04 00 30 00 02 61 62 00");
    h = AZNewHandle(int32(v.size()));
    ASSERT_NE(h, nullptr);
    std::memcpy(*h, v.data(), v.size());
    // Counted from the parts: 6 bytes of header, 4 for the string, and 4 for the name with its
    // length and fill byte. The size word gives no number here, unlike the 16 above.
    EXPECT_EQ(TDTypeMapSize(TDAt(*h)), 14);
    AZDisposeHandle(h);
}

// The size word 0xFFFF asks for a count of the elements, but a string has none to count, so the
// call fails with kMgErrArg.
TEST(MutateTypeMap, NotAClusterFails) {
    UHandle h = AZNewHandle(8);
    ASSERT_NE(h, nullptr);
    std::vector<uint8_t> v = Hex("FF FF 30 00 FF FF FF FF");
    std::memcpy(*h, v.data(), 8);
    EXPECT_EQ(MutateTypeMap(h, 0, 1, 0x4502003, nullptr), kMgErrArg);
    AZDisposeHandle(h);
}

// --- Copies, fill bytes, old format ---------------------------------------

TEST(TDCopyWithNames, MeasuresCopiesAndDropsNames) {
    // Named cluster "ab" of a named Boolean "s" and I32 "c".
    std::vector<uint8_t> src = Hex("16 00 50 40 02 00 06 00 21 40 01 73 06 00 03 40 01 63 02 61 62 00");
    EXPECT_EQ(TDCopyWithNames(TDAt(src.data()), nullptr, 0, 0), 22);
    // Only the cluster's own name goes: length byte, two letters and fill byte, so 22 - 4 = 18.
    // The names of the elements "s" and "c" stay.
    EXPECT_EQ(TDCopyWithNames(TDAt(src.data()), nullptr, 1, 0), 18);
    std::vector<uint8_t> dst(22);
    EXPECT_EQ(TDCopyWithNames(TDAt(src.data()), TDAt(dst.data()), 1, 0), 18);
    dst.resize(18);
    EXPECT_EQ(dst, Hex("12 00 50 00 02 00 06 00 21 40 01 73 06 00 03 40 01 63"));
    // In place.
    std::vector<uint8_t> inPlace = src;
    // Source and destination may be the same block. The result is shorter than the source, so it
    // fits, and the 4 bytes left over are cut off before the comparison.
    EXPECT_EQ(TDCopyWithNames(TDAt(inPlace.data()), TDAt(inPlace.data()), 1, 0), 18);
    inPlace.resize(18);
    EXPECT_EQ(inPlace, dst);
    // A named wrapper's inner descriptor loses its own name.
    std::vector<uint8_t> w = Hex("10 00 F1 00 00 00 00 00 01 54 06 00 03 40 01 69");
    std::vector<uint8_t> wc(16);
    // The third argument is 0, yet the inner name is dropped, because the wrapper carries the name
    // itself. The inner I32 goes from 6 to 4 bytes and the wrapper from 16 to 14.
    EXPECT_EQ(TDCopyWithNames(TDAt(w.data()), TDAt(wc.data()), 0, 0), 14);
    wc.resize(14);
    EXPECT_EQ(wc, Hex("0E 00 F1 00 00 00 00 00 01 54 04 00 03 00"));
}

TEST(TDCopyWithNames, UntypesVIReferences) {
    std::vector<uint8_t> ref = Hex("16 00 70 00 08 00 02 00 0E 00 F0 00 01 00 00 00 00 01 04 00 03 00");
    std::vector<uint8_t> out(ref.size());
    // The 14-byte function descriptor inside the reference is replaced by the 4-byte descriptor 04
    // 00 00 00, so 22 - 14 + 4 = 12. With the flag at 0, as in the last check, all 22 bytes are
    // kept.
    EXPECT_EQ(TDCopyWithNames(TDAt(ref.data()), TDAt(out.data()), 0, 1), 12);
    out.resize(12);
    EXPECT_EQ(out, Hex("0C 00 70 00 08 00 02 00 04 00 00 00"));
    EXPECT_EQ(TDCopyWithNames(TDAt(ref.data()), nullptr, 0, 0), 22);
}

// The result tells whether a byte was changed, not whether a fill byte exists: the second call on
// the same descriptor finds a zero already there and returns false.
TEST(SetPadBytesToNULL, ClearsOnlyFillBytes) {
    std::vector<uint8_t> ab = Hex("08 00 03 40 02 61 62 55");
    EXPECT_TRUE(SetPadBytesToNULL(TDAt(ab.data())));
    EXPECT_EQ(ab, Hex("08 00 03 40 02 61 62 00"));
    EXPECT_FALSE(SetPadBytesToNULL(TDAt(ab.data())));
    // Length byte and one letter make an even 2 bytes, so there is no fill byte and the last byte
    // is part of the name.
    std::vector<uint8_t> a = Hex("06 00 03 40 01 61");
    EXPECT_FALSE(SetPadBytesToNULL(TDAt(a.data())));
    // Inside a cluster.
    std::vector<uint8_t> cl = Hex("0E 00 50 00 01 00 08 00 03 40 02 61 62 09");
    EXPECT_TRUE(SetPadBytesToNULL(TDAt(cl.data())));
    EXPECT_EQ(cl.back(), 0);
}

TEST(TDFormatOf, OldCurrentAndInvalid) {
    // The temporary from Hex lives until the end of the full expression, so its data is still
    // valid during the call. Four bytes leave no place for a limit, which marks the old format.
    EXPECT_EQ(TDFormatOf(TDAt(Hex("04 00 30 00").data()), 4), kTDFormatOld);
    // The 6-byte string has 2 bytes after its header, which is neither no limit nor a whole one,
    // so it fits neither format.
    std::vector<uint8_t> s8 = Hex("08 00 30 00 FF FF FF FF"), s6 = Hex("06 00 30 00 00 00");
    EXPECT_EQ(TDFormatOf(TDAt(s8.data()), 8), kTDFormatCurrent);
    EXPECT_EQ(TDFormatOf(TDAt(s6.data()), 6), kTDFormatInvalid);
    EXPECT_EQ(TDFormatOf(TDAt(s8.data()), 6), kTDFormatInvalid) << "fewer bytes than the size word";
    // Read as current, the first one would have the limit 05 61 62 63 and then a name of 0x64 =
    // 100 letters, far beyond its 10 bytes. Read as old, the second would have a name of 255
    // letters. Each fits one format only.
    std::vector<uint8_t> oldNamed = Hex("0A 00 30 40 05 61 62 63 64 65"),
                         curNamed = Hex("0C 00 30 40 FF FF FF FF 02 61 62 00");
    EXPECT_EQ(TDFormatOf(TDAt(oldNamed.data()), 10), kTDFormatOld);
    EXPECT_EQ(TDFormatOf(TDAt(curNamed.data()), 12), kTDFormatCurrent);
    std::vector<uint8_t> cl = Hex("0E 00 50 00 02 00 04 00 03 00 04 00 20 00");
    EXPECT_EQ(TDFormatOf(TDAt(cl.data()), 14), kTDFormatOld);
    // An I32 has the same bytes in both formats, so a cluster of nothing else gives no sign of
    // which one it is. The cluster above is told apart by its Boolean code 0x20.
    std::vector<uint8_t> unknown = Hex("0A 00 50 00 01 00 04 00 03 00");
    EXPECT_EQ(TDFormatOf(TDAt(unknown.data()), 10), kTDFormatUnknown);
}

TEST(TDStringLimits, RemovedAndInsertedAgain) {
    std::vector<uint8_t> cur = Hex("12 00 50 00 02 00 04 00 21 00 08 00 30 00 FF FF FF FF");
    UHandle h = nullptr;
    ASSERT_EQ(DSNewHandleFromBytes(cur.data(), &h, int32(cur.size())), kMgErrNone);
    // With 1 the limits are taken out and the handle shrinks from 18 to 14 bytes; with 0 they are
    // put in again. Both steps also correct the cluster's size word.
    ASSERT_EQ(TDStringLimits(h, 1), kMgErrNone);
    std::vector<uint8_t> old(*h, *h + DSGetHandleSize(h));
    EXPECT_EQ(old, Hex("0E 00 50 00 02 00 04 00 21 00 04 00 30 00"));
    // The call is given the cluster and reaches the Boolean inside it. Offset 8 is that element's
    // code: 6 bytes of cluster header, then 2 of the element's size word.
    EXPECT_TRUE(TDSetBooleanCode(TDAt(*h), boolU16Code));
    EXPECT_EQ((*h)[8], boolU16Code);
    // The code must be set back before the limits return, or the final comparison with the
    // starting bytes would fail.
    EXPECT_TRUE(TDSetBooleanCode(TDAt(*h), kTDBoolean));
    ASSERT_EQ(TDStringLimits(h, 0), kMgErrNone);
    std::vector<uint8_t> back(*h, *h + DSGetHandleSize(h));
    // The short form keeps no trace of a limit, so what comes back is FF FF FF FF. The bytes match
    // because the string started with that value.
    EXPECT_EQ(back, cur);
    DSDisposeHandle(h);
}

TEST(TDCopy, DupWrapperFieldsActiveX) {
    const TD* err = BuiltinTD(kBTDErrorCluster);
    TD* dup = TDDup(err);
    ASSERT_NE(dup, nullptr);
    EXPECT_EQ(std::memcmp(TDBytes(dup), TDBytes(err), size_t(TDSize(err))), 0);
    // The duplicate is a block of its own that the caller has to dispose of; the built-in
    // descriptor it came from is left alone.
    DSDisposePtr(TDBytes(dup));

    std::vector<uint8_t> w = Hex("14 00 50 00 01 00 0E 00 F1 00 78 56 34 12 01 54 04 00 03 00");
    // Clears the wrapper's 4-byte field even when the wrapper sits inside a cluster. Sizes, name
    // and inner type stay as they are.
    TDClearWrapperFields(TDAt(w.data()));
    EXPECT_EQ(w, Hex("14 00 50 00 01 00 0E 00 F1 00 00 00 00 00 01 54 04 00 03 00"));

    std::vector<uint8_t> ax = Hex("0A 00 70 00 07 00 03 F1 00 00"), plain = Hex("0A 00 70 00 07 00 03 01 00 00");
    EXPECT_TRUE(TDHasActiveXRefnum(TDAt(ax.data()), 0));
    EXPECT_FALSE(TDHasActiveXRefnum(TDAt(plain.data()), 0));
    std::vector<uint8_t> axStd = Hex("00 0A 00 70 00 07 03 F1 00 00");
    EXPECT_TRUE(TDHasActiveXRefnum(TDAt(axStd.data()), 1));

    // The buffer starts with 9s so that a zero in the fourth byte proves the fill byte was
    // written. Length byte and two letters take 3 bytes, and the padding makes them 4.
    uChar out[4] = {9, 9, 9, 9};
    const uChar ab[] = {2, 'a', 'b'};
    PStrCpyPadded(out, ab);
    EXPECT_EQ(out[3], 0);
}

// A descriptor as handed to ConvertOldFlatData: an int32 word count, then the
// standard bytes read as native 16-bit words.
UHandle WordArray(const std::vector<uint8_t>& standard, int32 count) {
    UHandle h = DSNewHClr(int32(4 + standard.size()));
    // The count is passed apart from the bytes so that a test can claim more or fewer words than
    // the handle holds.
    TDPutI32(*h, count);
    for (size_t i = 0; i + 1 < standard.size(); i += 2) {
        // Standard order has the high byte first: 00 12 becomes the word 0x0012, which is then
        // stored in the machine's own order.
        const uInt16 w = uInt16(standard[i] << 8 | standard[i + 1]);
        std::memcpy(*h + 4 + i, &w, 2);
    }
    return h;
}

// Undoes WordArray. It trusts the count at the front, so it may be used only on handles whose
// count matches their size.
std::vector<uint8_t> StandardOf(UHandle h) {
    std::vector<uint8_t> out(size_t(2 * TDGetI32(*h)));
    for (size_t i = 0; i < out.size(); i += 2) {
        uInt16 w;
        std::memcpy(&w, *h + 4 + i, 2);
        out[i] = uint8_t(w >> 8);
        out[i + 1] = uint8_t(w);
    }
    return out;
}

LStrHandle Str(const std::vector<uint8_t>& bytes) {
    LStrHandle s = reinterpret_cast<LStrHandle>(DSNewHClr(int32(4 + bytes.size())));
    (*s)->cnt = int32(bytes.size());
    // An empty vector may return a null data pointer, which memcpy must not be given even for zero
    // bytes.
    if (!bytes.empty()) std::memcpy((*s)->str, bytes.data(), bytes.size());
    return s;
}

std::vector<uint8_t> BytesOf(LStrHandle s) {
    return std::vector<uint8_t>((*s)->str, (*s)->str + (*s)->cnt);
}

// Goes by the size of the handle and not by a count inside it, so it also works on descriptors
// whose count is deliberately false.
std::vector<uint8_t> HandleBytes(UHandle h) {
    return std::vector<uint8_t>(*h, *h + DSGetHandleSize(h));
}

struct Converted {
    MgErr err;
    std::vector<uint8_t> td, data;
};

// Runs one conversion and turns the results back into plain bytes. The outputs are handles
// separate from the inputs, so all are disposed of here; on failure the outputs stay null and the
// returned vectors stay empty.
Converted Convert(const std::vector<uint8_t>& td, const std::vector<uint8_t>& data, int32 toOld) {
    UHandle in = WordArray(td, int32(td.size() / 2)), out = nullptr;
    LStrHandle flat = Str(data), outFlat = nullptr;
    Converted r{ConvertOldFlatData(&in, &out, &flat, &outFlat, toOld), {}, {}};
    if (out) r.td = StandardOf(out);
    if (outFlat) r.data = BytesOf(outFlat);
    EXPECT_EQ(StandardOf(in), td) << "the input descriptor is left as it was";
    EXPECT_EQ(BytesOf(flat), data) << "the input data is left as it was";
    if (out) DSDisposeHandle(out);
    if (outFlat) DSDisposeHandle(reinterpret_cast<UHandle>(outFlat));
    DSDisposeHandle(in);
    DSDisposeHandle(reinterpret_cast<UHandle>(flat));
    return r;
}

TEST(ConvertOldFlatData, ConvertsDescriptorAndDataBetweenFormats) {
    const auto curBoolStr = Hex("00 12 00 50 00 02 00 04 00 21 00 08 00 30 FF FF FF FF");
    const auto oldBoolStr = Hex("00 0E 00 50 00 02 00 04 00 20 00 04 00 30");
    // A Boolean takes one byte, 01, in the current data and two, 80 00, in the old. The string
    // keeps its 4-byte length and its letters, so 7 bytes become 8.
    const auto curData = Hex("01 00 00 00 02 68 69"), oldData = Hex("80 00 00 00 00 02 68 69");
    struct Case {
        const char* name;
        std::vector<uint8_t> td, data;
        int32 toOld;
        std::vector<uint8_t> wantTD, wantData;
    } cases[] = {
        {"{Boolean, String} to the old format", curBoolStr, curData, 1, oldBoolStr, oldData},
        {"and back to the current one", oldBoolStr, oldData, 0, curBoolStr, curData},
        {"already current: copied unchanged", curBoolStr, curData, 0, curBoolStr, curData},
        {"already old: copied unchanged", oldBoolStr, oldData, 1, oldBoolStr, oldData},
        {"named string", Hex("00 0C 40 30 FF FF FF FF 02 61 62 00"), Hex("00 00 00 01 7A"), 1,
         Hex("00 08 40 30 02 61 62 00"), Hex("00 00 00 01 7A")},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Converted r = Convert(c.td, c.data, c.toOld);
        ASSERT_EQ(r.err, kMgErrNone);
        EXPECT_EQ(r.td, c.wantTD);
        EXPECT_EQ(r.data, c.wantData);
    }
}

TEST(ConvertOldFlatData, RoundTripGivesBackTheSameBytes) {
    struct Case {
        const char* name;
        std::vector<uint8_t> td, data;
    } cases[] = {
        {"array of Booleans", Hex("00 0E 00 40 00 01 FF FF FF FF 00 04 00 21"), Hex("00 00 00 03 01 00 01")},
        {"cluster {I32, String, Boolean}", Hex("00 16 00 50 00 03 00 04 00 03 00 08 00 30 FF FF FF FF 00 04 00 21"),
         Hex("00 00 00 07 00 00 00 01 41 01")},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Converted old = Convert(c.td, c.data, 1);
        ASSERT_EQ(old.err, kMgErrNone);
        // Guards against an empty proof: if the first conversion merely copied its input, the way
        // back would match as well.
        EXPECT_NE(old.td, c.td);
        Converted back = Convert(old.td, old.data, 0);
        ASSERT_EQ(back.err, kMgErrNone);
        EXPECT_EQ(back.td, c.td);
        EXPECT_EQ(back.data, c.data);
    }
}

// Current -> old -> current over descriptors with named wrappers and channel
// tags: the old form is old (16-bit Booleans, strings without their limit),
// and the way back gives the very descriptor and data again, a descriptor
// that the checks of the current layout accept.
TEST(ConvertOldFlatData, WrappersAndChannelTagsComeBackAsTheyWere) {
    // A named wrapper "x1" (4-byte field 0) around an inner descriptor.
    auto wrap = [](const std::vector<uint8_t>& inner) {
        // The 12 bytes are size word, flags and code, the 4-byte field, and the name "x1" with its
        // length and fill byte. In standard order the flags byte comes before the code. The size
        // goes into one byte, so the whole must stay below 256.
        std::vector<uint8_t> w = {0, uint8_t(12 + inner.size()), 0x00, 0xF1, 0, 0, 0, 0, 0x02, 'x', '1', 0x00};
        w.insert(w.end(), inner.begin(), inner.end());
        return w;
    };
    auto cluster = [](std::initializer_list<std::vector<uint8_t>> elts) {
        std::vector<uint8_t> c = {0, 0, 0x00, 0x50, 0, uint8_t(elts.size())};
        for (const auto& e : elts)
            c.insert(c.end(), e.begin(), e.end());
        // The size is known only once the elements are in, so it is filled in last, again in the
        // low byte alone.
        c[1] = uint8_t(c.size());
        return c;
    };
    const auto str = Hex("00 08 00 30 FF FF FF FF"), boolean = Hex("00 04 00 21"), i32 = Hex("00 04 00 03");
    const auto tag = Hex("00 0A 00 37 FF FF FF FF 00 0F"), namedTag = Hex("00 0E 40 37 FF FF FF FF 00 01 02 61 62 00");
    // The size 0x1A = 26 already counts the element appended below: 10 bytes of array header and
    // 16 for the wrapped Boolean (12 + 4).
    const auto boolArray = Hex("00 1A 00 40 00 01 FF FF FF FF");
    std::vector<uint8_t> wrappedBoolArray = boolArray;
    const auto wb = wrap(boolean);
    wrappedBoolArray.insert(wrappedBoolArray.end(), wb.begin(), wb.end());
    struct Case {
        const char* name;
        std::vector<uint8_t> td, data;
        std::vector<uint8_t> oldData; // empty: not checked
    } cases[] = {
        {"{Typedef x1 (String), Boolean}", cluster({wrap(str), boolean}), Hex("00 00 00 02 68 69 01"),
         Hex("00 00 00 02 68 69 80 00")},
        {"{Boolean, Typedef x1 (String)}", cluster({boolean, wrap(str)}), Hex("01 00 00 00 02 68 69"),
         Hex("80 00 00 00 00 02 68 69")},
        {"Typedef x1 (Boolean)", wrap(boolean), Hex("01"), Hex("80 00")},
        {"Typedef x1 ({String, Boolean})", wrap(cluster({str, boolean})), Hex("00 00 00 01 7A 00"),
         Hex("00 00 00 01 7A 00 00")},
        {"Typedef x1 (Typedef x1 (String))", wrap(wrap(str)), Hex("00 00 00 01 7A"), {}},
        {"array of Typedef x1 (Boolean)", wrappedBoolArray, Hex("00 00 00 02 01 00"), {}},
        {"Typedef x1 (I32) beside a Boolean", cluster({wrap(i32), boolean}), Hex("00 00 00 07 01"),
         Hex("00 00 00 07 80 00")},
        {"channel tag", tag, Hex("00 00 00 03 64 65 76"), Hex("00 00 00 03 64 65 76")},
        {"named channel tag", namedTag, Hex("00 00 00 03 64 65 76"), {}},
        {"{channel tag, Boolean}", cluster({tag, boolean}), Hex("00 00 00 01 61 00"), Hex("00 00 00 01 61 00 00")},
        {"Typedef x1 (channel tag)", wrap(tag), Hex("00 00 00 01 61"), {}},
    };
    TDValidateOpts current;
    current.flags = kTDValStandardOrder;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Checking the input first makes sure that a later failure lies in the conversion and not
        // in a badly built case.
        ASSERT_EQ(TDValidate(c.td.data(), int32(c.td.size()), current), kMgErrNone) << "a sound current descriptor";
        Converted old = Convert(c.td, c.data, 1);
        ASSERT_EQ(old.err, kMgErrNone);
        if (!c.oldData.empty()) {
            EXPECT_EQ(old.data, c.oldData);
        }
        Converted back = Convert(old.td, old.data, 0);
        ASSERT_EQ(back.err, kMgErrNone);
        EXPECT_EQ(back.td, c.td);
        EXPECT_EQ(back.data, c.data);
        EXPECT_EQ(TDValidate(back.td.data(), int32(back.td.size()), current), kMgErrNone);
        // Once current, it stays as it is.
        Converted again = Convert(back.td, back.data, 0);
        ASSERT_EQ(again.err, kMgErrNone);
        EXPECT_EQ(again.td, c.td);
        EXPECT_EQ(again.data, c.data);
    }
}

TEST(ConvertOldFlatData, RefusesBadInputAndLeavesEverythingUnchanged) {
    const auto td = Hex("00 12 00 50 00 02 00 04 00 21 00 08 00 30 FF FF FF FF");
    // A cluster of 8192 old strings: inserting the limits would pass 65535 bytes.
    std::vector<uint8_t> big = Hex("80 06 00 50 20 00");
    // The size word 0x8006 = 32774 is 6 + 8192 * 4 and still fits. With a limit in each string it
    // would be 6 + 8192 * 8 = 65542.
    for (int i = 0; i < 8192; ++i)
        for (uint8_t b : Hex("00 04 00 30"))
            big.push_back(b);
    // The descriptor "td" has 18 bytes, or 9 words: a count of 10 runs past the handle, 8 words
    // hold only 16 bytes, and 1 word is less than the 4-byte header. In the truncated data the
    // string claims 5 letters and 1 is there.
    struct Case {
        const char* name;
        std::vector<uint8_t> td;
        int32 count; // words claimed by the count
        std::vector<uint8_t> data;
        int32 toOld;
        MgErr want;
    } cases[] = {
        {"count beyond the handle", td, 10, Hex("01"), 1, kMgErrArg},
        {"negative count", td, -4, Hex("01"), 1, kMgErrArg},
        {"count below one header", td, 1, Hex("01"), 1, kMgErrArg},
        {"size word beyond the count", td, 8, Hex("01"), 1, kMgErrArg},
        {"element beyond its cluster", Hex("00 0A 00 50 00 02 00 04 00 21 00 00"), 6, Hex("01 01"), 1, kMgErrArg},
        {"truncated data", td, 9, Hex("01 00 00 00 05 68"), 1, kMgErrCorrupt},
        {"size word 0xFFFF", Hex("FF FF 00 50 00 01 00 04 00 03"), 5, Hex("00 00 00 01"), 1, kMgErrArg},
        {"old channel tag lacks the current kind word", Hex("00 04 00 37"), 2, Hex("00 00 00 00"), 0, kMgErrArg},
        {"descriptor too large for the current format", big, int32(big.size() / 2), Hex("00"), 0, kMgErrArg},
        {"tagged form smaller than its tag", Hex("00 0E 00 52 00 02 00 04 00 20 00 04 00 00"), 7, {}, 0, kMgErrCorrupt},
        {"raw block of 1 GB for one byte of data", Hex("00 08 00 60 40 00 00 00"), 4, Hex("00"), 1, kMgErrMemFull},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        UHandle in = WordArray(c.td, c.count);
        const auto before = HandleBytes(in);
        LStrHandle flat = Str(c.data);
        // An address that is compared and not dereferenced. As it is not null, the checks would
        // notice an output set to null as well as one set to a new handle.
        UHandle sentinel = reinterpret_cast<UHandle>(&big);
        UHandle out = sentinel;
        LStrHandle outFlat = reinterpret_cast<LStrHandle>(sentinel);
        EXPECT_EQ(ConvertOldFlatData(&in, &out, &flat, &outFlat, c.toOld), c.want);
        EXPECT_EQ(out, sentinel);
        EXPECT_EQ(outFlat, reinterpret_cast<LStrHandle>(sentinel));
        EXPECT_EQ(HandleBytes(in), before);
        EXPECT_EQ(BytesOf(flat), c.data);
        DSDisposeHandle(in);
        DSDisposeHandle(reinterpret_cast<UHandle>(flat));
    }
    // Data without a descriptor handle.
    UHandle none = nullptr, out = nullptr;
    LStrHandle flat = Str(Hex("01")), outFlat = nullptr;
    // Here the pointer is valid but the handle it points to is null; in the next call the pointer
    // itself is null. Both are refused and leave the outputs as they were.
    EXPECT_EQ(ConvertOldFlatData(&none, &out, &flat, &outFlat, 1), kMgErrArg);
    EXPECT_EQ(ConvertOldFlatData(nullptr, &out, &flat, &outFlat, 1), kMgErrArg);
    EXPECT_EQ(out, nullptr);
    EXPECT_EQ(outFlat, nullptr);
    DSDisposeHandle(reinterpret_cast<UHandle>(flat));
}

} // namespace
