// Tests of object-manager identifiers: golden stored bytes and their round
// trip, sizes, copies, the comparison by kind and mode (with and without the
// object manager's class answers), the automation comparisons, and the
// descriptor validator's bounds on identifiers.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "qxsource/typeddata/automgr.h"
#include "qxsource/typeddata/tdstandard.h"
#include "qxsource/typeddata/tdvalidate.h"
#include "tests/qxsource/server/om_test_util.h"
#include "tests/support/report_capture.h"

namespace {

using namespace omtest;

// Treats identifiers as raw byte sequences: helpers build them in native form, and tables of cases
// pair them with the bytes, sizes or result codes expected. The conversion test works on a copy of
// each native form and must come back to the same bytes. The comparison tests run without a
// fixture or defined classes, so results rest on the identifiers' own bytes. For the validator,
// sound identifiers are wrapped in a refnum descriptor, some after a single length or count was
// made too large, to show that nested sizes are checked against the space really there.
struct GoldenCase {
    const char* what;
    Bytes native;
    Bytes stored;
    int32 size;
};

// Stored forms are big-endian: the kind word, then per kind the class word
// and its descriptor (8), the size word, count, event records and their
// descriptors (23), the flag word (24); names are bytes.
std::vector<GoldenCase> GoldenCases() {
    // Native literals such as Bytes{13, 0} put the low byte first, so the table supposes a
    // little-endian build; 13 is stored as 00 0D. In the VISA row only the kind word is swapped,
    // while the length byte 3 and the letters keep their places.
    return {
        {"object class 1", ObjId(1), {0x00, 0x08, 0x00, 0x01, 0x00, 0x00}, 6},
        {"object class 3 typed I32", ObjId(3, I32TD()), {0x00, 0x08, 0x00, 0x03, 0x00, 0x04, 0x00, 0x03}, 8},
        {"Tessline", Bytes{13, 0}, {0x00, 0x0D}, 2},
        {"VISA class", NameId(kRefVISA, "abc"), {0x00, 0x0E, 3, 'a', 'b', 'c'}, 6},
        {"event registration, one event",
         [] {
             Bytes b;
             Put16(b, kRefEventReg);
             // 2 + 2 + 8 + 4 = 16. The kind word in front is not counted, which is why the whole
             // identifier has size 18.
             Put16(b, 16); // size word: itself, count, record (8), I32 descriptor (4)
             Put16(b, 1);
             Put16(b, 8);
             Put16(b, 0);
             // Four different bytes show that this field is swapped as one 32-bit value. Swapping
             // it as two words would store 03 04 01 02.
             Put32(b, 0x01020304);
             Bytes i32 = I32TD();
             b.insert(b.end(), i32.begin(), i32.end());
             return b;
         }(),
         {0x00, 0x17, 0x00, 0x10, 0x00, 0x01, 0x00, 0x08, 0x00, 0x00, 0x01, 0x02, 0x03, 0x04, 0x00, 0x04, 0x00, 0x03},
         18},
        {".NET without class", Bytes{24, 0, 5, 0x01}, {0x00, 0x18, 0x01, 0x05}, 4},
    };
}

TEST(OMIdStandardize, GoldenBytesAndRoundTrip) {
    for (const GoldenCase& c : GoldenCases()) {
        SCOPED_TRACE(c.what);
        Bytes b = c.native;
        // The size is taken while the bytes are still native, since the conversion below rewrites
        // the buffer in place.
        EXPECT_EQ(OMIdSize(b.data()), c.size);
        OMIdStandardize(b.data(), 1, TDCurrentVersion());
        EXPECT_EQ(b, c.stored);
        OMIdStandardize(b.data(), 0, TDCurrentVersion());
        EXPECT_EQ(b, c.native);
    }
}

TEST(OMIdSize, SizesByKind) {
    // Four bytes of descriptor head and the eight given here: the element count 1, a four-byte I32
    // descriptor and a zero word.
    Bytes td12 = TDBytesOf(kTDCluster, {1, 0, 4, 0, 3, 0, 0, 0}); // 12-byte descriptor
    EXPECT_EQ(OMIdSize(ObjId(1).data()), 6);
    // Kind word 2, class word 2 and descriptor 12 make 16. Without a type, as in the line above, a
    // zero word takes the descriptor's place: 2 + 2 + 2 = 6.
    EXPECT_EQ(OMIdSize(ObjId(5, td12).data()), 16);
    EXPECT_EQ(OMIdSize(NameId(kRefIVI, "abc").data()), 6);
    Bytes gen = GenericId(kRefGenericTag, "abc", "defg");
    // "abc" with its length byte takes 4 bytes; "defg" takes 5 and is padded to 6. With the kind
    // word that makes 12.
    EXPECT_EQ(OMIdGenSize(gen.data()), 2 + 4 + 6);
    EXPECT_EQ(OMIdGenClassSize(gen.data()), 4);
    EXPECT_EQ(OMIdGenTypeSize(gen.data()), 6);
    EXPECT_EQ(Str(OMIdGenType(gen.data())), "defg");
    qxtest::ReportCapture reports;
    // The size is still right for a generic identifier, but the call leaves a report that names
    // the function to use.
    EXPECT_EQ(OMIdSize(gen.data()), 12);
    EXPECT_EQ(reports.Count("Call OMIdGenSize instead for generic class refnums."), 1);
    OMIdObjClass(gen.data());
    EXPECT_EQ(reports.Count("Not a QXObjRefnumKind"), 1);
    // The temporary lives until the end of the full expression, so its data stays valid during the
    // call.
    OMIdPStrClass(Bytes{13, 0}.data());
    EXPECT_EQ(reports.Count("Should be used only with a PStr OMID Class"), 1);
}

TEST(OMIdMake, CopiesAndGenericLayout) {
    Bytes part = {3, 'a', 'b', 'c'};
    // The four bytes are the length byte and "abc"; OMIdMake puts the kind word in front, which
    // gives the 6 bytes compared below.
    void* id = OMIdMake(part.data(), 4, kRefVISA);
    ASSERT_NE(id, nullptr);
    EXPECT_EQ(0, std::memcmp(id, NameId(kRefVISA, "abc").data(), 6));
    void* dup = OMIdDupAny(id);
    EXPECT_EQ(0, std::memcmp(dup, id, 6));
    OMIdDispose(id);
    OMIdDispose(dup);

    // The type comes before the class in the arguments, but the identifier holds the class name
    // first, as GenericId builds it.
    void* gen = OMIdMakeGeneric("Type", 4, "Cls", 3, kRefGeneric);
    ASSERT_NE(gen, nullptr);
    Bytes want = GenericId(kRefGeneric, "Cls", "Type");
    EXPECT_EQ(0, std::memcmp(gen, want.data(), want.size()));
    // With false the copy keeps the class name and has an empty type name; with true it is the
    // whole identifier.
    void* reduced = OMIdDup(gen, false);
    EXPECT_EQ(Str(OMIdGenClass(reduced)), "Cls");
    EXPECT_EQ(Str(OMIdGenType(reduced)), "");
    void* full = OMIdDup(gen, true);
    EXPECT_EQ(0, std::memcmp(full, want.data(), want.size()));
    EXPECT_TRUE(OMIdIsDAQClass(GenericId(kRefGenericTag, "KQDAQ", "").data()));
    // The name alone does not make a DAQ class: the same name under the IVI kind is refused.
    EXPECT_FALSE(OMIdIsDAQClass(NameId(kRefIVI, "KQDAQ").data()));
    for (void* p : {gen, reduced, full})
        OMIdDispose(p);
}

// The order of a and b matters: a VI reference with a pane against one without gives 0x40, the
// reverse gives 0x10.
struct CmpCase {
    const char* what;
    Bytes a;
    Bytes b;
    int32 mode;
    int32 want;
};

Bytes NetId(uChar flags, const std::string& s1, const std::string& s2) {
    Bytes b;
    Put16(b, kRefDotNet);
    // Bit 0x100 is set only when names follow. Flags 0x11 give the word 0x0111 and two padded
    // names; flags 5 give 0x0005, and s1 and s2 are ignored.
    Put16(b, uInt16(flags | (flags >= 16 ? 0x100 : 0)));
    if (flags >= 16) {
        PutPStr(b, s1, true);
        PutPStr(b, s2, true);
    }
    return b;
}

Bytes ActiveXId(uChar flags, const std::string& rest) {
    // The flag byte is the first character of the name and so counts in its length: flags 0x11
    // with "abc" give length 4.
    return NameId(kRefActiveX, std::string(1, char(flags)) + rest);
}

// Without the object manager: no class descends from another.
TEST(OMIdCmp, ByKindAndMode) {
    Bytes pane1 = Pane({{0, I32TD(), "x"}});
    // Differs from pane1 only in its element's type, void in place of I32; the element's name is
    // the same.
    Bytes pane2 = Pane({{0, VoidTD(), "x"}});
    // Equal bytes do not always compare equal: two ActiveX identifiers with flag byte 0x01 give
    // 0x40, with 0x11 they give 0. Trailing bytes may be ignored too, as the .NET row with flag 5
    // shows.
    const std::vector<CmpCase> cases = {
        {"generic against VISA", GenericId(kRefGeneric, "A", "t"), NameId(kRefVISA, "A"), 0, 0x4000},
        {"generic classes differing in case", GenericId(kRefGeneric, "Abc", "t"), GenericId(kRefGeneric, "aBC", "T"), 1,
         0},
        {"generic classes differ", GenericId(kRefGeneric, "A", "t"), GenericId(kRefGeneric, "B", "t"), 1, 0x40},
        {"generic types differ", GenericId(kRefGeneric, "A", "t"), GenericId(kRefGeneric, "A", "u"), 4, 0x40},
        {"TCP against TCP", Bytes{5, 0}, Bytes{5, 0}, 0, 0},
        {"TCP against UDP", Bytes{5, 0}, Bytes{16, 0}, 0, 0x4000},
        {"VISA names ignore case", NameId(kRefVISA, "Inst"), NameId(kRefVISA, "INST"), 1, 0},
        {"VISA names differ", NameId(kRefVISA, "a"), NameId(kRefVISA, "ab"), 1, 0x40},
        {"object classes differ", ObjId(1), ObjId(5), 3, 0x40},
        {"application references", ObjId(1), ObjId(1), 0, 0},
        {"VI: pane against none", ObjId(2, pane1), ObjId(2), 1, 0x40},
        {"VI: none against pane", ObjId(2), ObjId(2, pane1), 1, 0x10},
        {"VI: panes differ", ObjId(2, pane1), ObjId(2, pane2), 1, 0x2000},
        {"VI: same pane", ObjId(2, pane1), ObjId(2, pane1), 4, 0},
        {"typed against untyped", ObjId(5, I32TD()), ObjId(5), 1, 0x40},
        {"untyped against typed", ObjId(5), ObjId(5, I32TD()), 1, 0x10},
        {".NET flag 5, anything after", NetId(5, "", ""), Bytes{24, 0, 5, 0, 9, 9}, 1, 0},
        {".NET names differ", NetId(0x11, "A", "x"), NetId(0x11, "A", "y"), 1, 0x40},
        {"ActiveX described, same bytes", ActiveXId(0x11, "abc"), ActiveXId(0x11, "abc"), 0, 0},
        {"ActiveX undescribed", ActiveXId(0x01, "abc"), ActiveXId(0x01, "abc"), 0, 0x40},
    };
    for (const CmpCase& c : cases)
        EXPECT_EQ(OMIdCmp(c.a.data(), c.b.data(), c.mode), c.want) << c.what;
}

TEST(AutoIdCmp, ClassKinds) {
    EXPECT_EQ(AutoIdCmp(ActiveXId(0x11, "ab").data(), ActiveXId(0x11, "ab").data()), 0);
    EXPECT_EQ(AutoIdCmp(ActiveXId(0x11, "ab").data(), ActiveXId(0x11, "ac").data()), 1);
    EXPECT_EQ(AutoIdCmp(ActiveXId(0x11, "ab").data(), ActiveXId(0x01, "ab").data()), 1);  // class kinds 1 - 0
    EXPECT_EQ(AutoIdCmp(ActiveXId(0x01, "ab").data(), ActiveXId(0x11, "ab").data()), -1); // 0 - 1
    EXPECT_EQ(AutoIdCmp(NameId(kRefVISA, "ab").data(), ActiveXId(0x11, "ab").data()), 1); // not ActiveX
    // Unlike AutoIdCmp, whose results here are -1, 0 and 1, the .NET comparison reports a
    // difference as 0x40, the code OMIdCmp also uses.
    EXPECT_EQ(AutoNetIdCmp(NetId(5, "", "").data(), NetId(6, "", "").data()), 0x40);
    // The flag word takes 2 bytes, "abc" with its length byte 4, and "de" 3 padded to 4; the kind
    // word is not part of this size.
    EXPECT_EQ(AutoNetPartSize(NetId(0x11, "abc", "de").data()), 2 + 4 + 4);
    EXPECT_EQ(AutoClassKind(NetId(3, "", "").data(), nullptr), 2);
    EXPECT_EQ(AutoClassKind(ActiveXId(0x11, "x").data(), nullptr), 1);
}

// ---- The validator's bounds on identifiers -----------------------------------------------

struct ValidateCase {
    const char* what;
    Bytes td;
    MgErr want;
};

Bytes IVITD(int32 count, const std::vector<Bytes>& entries) {
    Bytes id = NameId(kRefIVI, "abcd"); // even-length name: its pad byte is the count byte
    // Kind word 2, length byte 1, four letters and this count make 8 bytes, so the entries begin
    // at an even offset.
    id.push_back(uChar(count));
    for (auto& e : entries)
        id.insert(id.end(), e.begin(), e.end());
    return RefTD(id);
}

Bytes IVIEntry(uInt16 word, const std::string& cls) {
    Bytes b;
    Put16(b, word);
    // Each entry carries a complete IVI identifier after its word, kind word included, so the
    // validator meets a second length byte inside it.
    Bytes nested = NameId(kRefIVI, cls);
    b.insert(b.end(), nested.begin(), nested.end());
    return b;
}

TEST(TDValidate, IdentifierBoundsInsideTheRefnum) {
    Bytes eventReg;
    Put16(eventReg, kRefEventReg);
    // The size word counts itself and the count word, so 4 would fit here; 40 reaches far past the
    // end.
    Put16(eventReg, 40); // block beyond the descriptor
    Put16(eventReg, 0);
    Bytes objBad = ObjId(5, I32TD());
    // Offset 4 follows the kind and class words and is the low byte of the nested descriptor's
    // size, which was 4.
    objBad[4] = 20; // nested descriptor claims 20 bytes
    Bytes genShort = GenericId(kRefGeneric, "abc", "de");
    // Skips the kind word (2) and the padded class name (4) to reach the type's length byte, which
    // was 2.
    genShort[2 + 4] = 30; // type name runs out
    const std::vector<ValidateCase> cases = {
        {"IVI without entries", IVITD(0, {}), kMgErrNone},
        {"IVI with a unit entry", IVITD(1, {IVIEntry(1, "xy")}), kMgErrNone},
        {"IVI count beyond its entries", IVITD(3, {IVIEntry(1, "xy")}), kMgErrCorrupt},
        {"IVI entry with a one-letter class", IVITD(1, {IVIEntry(1, "x")}), kMgErrNone},
        {"IVI entry cut short",
         [] {
             Bytes t = IVITD(1, {IVIEntry(1, "xyz")});
             // Descriptor head 4, identifier up to the entries 8, entry word 2 and nested kind
             // word 2 add up to 16.
             t[16] = 40; // the nested name's length byte
             return t;
         }(),
         kMgErrCorrupt},
        {"event registration block too large", RefTD(eventReg), kMgErrCorrupt},
        {"object reference descriptor too large", RefTD(objBad), kMgErrCorrupt},
        {"generic type name too long", RefTD(genShort), kMgErrCorrupt},
        {"generic sound", RefTD(GenericId(kRefGeneric, "abc", "de")), kMgErrNone},
    };
    for (const ValidateCase& c : cases)
        EXPECT_EQ(TDValidate(c.td.data(), int32(c.td.size())), c.want) << c.what;
}

TEST(TDValidate, IVIEntriesFoundOnlyInsideTheDescriptor) {
    Bytes t = IVITD(1, {IVIEntry(1, "xy")});
    // Checked first because the query below gets only a pointer and no length, so it has to rely
    // on the descriptor's own sizes.
    ASSERT_EQ(TDValidate(t.data(), int32(t.size())), kMgErrNone);
    EXPECT_TRUE(TDIsIVICOMRefNum(AsTD(t)));
    // Same shape as t, but the entry's word is 2; the query accepts word 1 and not this one.
    Bytes none = IVITD(1, {IVIEntry(2, "xy")});
    EXPECT_FALSE(TDIsIVICOMRefNum(AsTD(none)));
}

} // namespace
