// Tests of the flex form of typed data: golden packets written by hand for a
// table of values (each read back), variants and their attributes,
// measurement data and its "_KQ_MDT" record, types without a flex form, the
// entry walkers, the variant interface slots, the export for external code,
// and round trips of generated values.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "KQTime/AbsTime.h"
#include "commlibs/kqcom/flexdata/flexdata.h"
#include "qxdata/flextd.h"
#include "qxsource/typeddata/builtintd.h"
#include "qxsource/typeddata/datacompare.h"
#include "qxsource/typeddata/dataops.h"
#include "qxsource/typeddata/flex.h"
#include "qxsource/typeddata/measuredata.h"
#include "qxsource/typeddata/qxvariant.h"
#include "qxsource/typeddata/tdcompare.h"
#include "qxsource/typeddata/tdimage.h"
#include "tests/qxsource/typeddata/flex_util.h"
#include "tests/qxsource/typeddata/value_util.h"

namespace {

using FlexExport = flexutil::Fixture;
using FlexGoldenRead = flexutil::Fixture;
using FlexMeasure = flexutil::Fixture;
using FlexRoundTrip = flexutil::Fixture;
using FlexTD = flexutil::Fixture;
using FlexTimestamp = flexutil::Fixture;
using FlexVariant = flexutil::Fixture;
using FlexVariantSlots = flexutil::Fixture;
using FlexWrite = flexutil::Fixture;

using namespace qxtd;
using flexutil::Bytes;
using flexutil::VecBlob;
using flexutil::Writer;
using valutil::V;

// Copies the pointer out bytewise, because a variant slot inside packed cluster data need not be
// aligned. The variant still belongs to the value that holds it, so the caller must not destroy
// the result.
QxVariant* QxLoadVariantForTest(const void* slot) {
    QxVariant* v;
    std::memcpy(&v, slot, sizeof v);
    return v;
}
// The result of the lookup is used without a check, so the flavour passed in has to be one that
// has a table entry.
const TD* MDTForFlavorTD(int16 flavor) {
    return MDTForFlavor(flavor)->valueTD;
}
// Written as the neighbour of the SGL code, so it holds as long as the codes of the unit types
// stay consecutive in the order SGL, DBL.
constexpr uChar kTDUnitDBLForTest = kTDUnitSGL + 1;

// The variant interface operations as external holders call them.
using SlotBlobProc = int32 (*)(QxVariant*, IKQBlob*);
using SlotTypeProc = int32 (*)(QxVariant*);
// The interface table holds untyped entries, so the cast has to match the real signature of the
// slot. In these tests slot 29 reads a variant from a blob and slot 30 writes one into it; slot 34
// takes the variant alone and is called through SlotTypeProc.
int32 CallBlobSlot(QxVariant* v, int32 slot, IKQBlob* blob) {
    return reinterpret_cast<SlotBlobProc>(v->iface[slot])(v, blob);
}

// The packet the variant's slot 30 writes for its contents.
Bytes SlotFlatten(QxVariant* v, int32* err) {
    VecBlob blob;
    *err = CallBlobSlot(v, 30, &blob);
    // The bytes come back even if the slot reported an error, so callers look at err before they
    // rely on them.
    return blob.Get();
}

// A variant set from a packet (SetFromFlexBytes on an exact-size copy).
MgErr ReadInto(QxVariant* v, const Bytes& packet) {
    // The copy is exactly as long as the packet, so a reader that goes past the end leaves the
    // allocation and a memory checker can see it.
    flexutil::Exact copy(packet, packet.size());
    return v->SetFromFlexBytes(copy.Data(), copy.Size());
}

// One attribute record of 52 bytes. A length word counts itself and what follows it but not the
// code before it, so the record says 50 and the name entry says 18 = 4 + 2 + 4 + 8, the name being
// padded from 7 to 8 bytes. The value is a cluster of the string "MDT" and an I16 holding the
// flavour, here 3. That flavour word fills the last two bytes, at offsets 50 and 51.
const Bytes kMDTRecordDBLWave = Writer()
                                    .U16(0x4002)
                                    .I32(50)
                                    .U16(0x4003)
                                    .I32(18)
                                    .U16(0x0900)
                                    .I32(7)
                                    .Text("_KQ_MDT")
                                    .Raw({0})
                                    .U16(0x0801)
                                    .U16(2)
                                    .I32(6)
                                    .U16(0x0900)
                                    .I32(6)
                                    .U16(0x0200)
                                    .I32(3)
                                    .Text("MDT")
                                    .Raw({0})
                                    .U16(3)
                                    .Get();

// ---- Golden packets ------------------------------------------------------------------------

struct GoldenCase {
    // Doubles as the suffix of the generated test's name, so it has to be unique in the table and
    // made of letters, digits and underscores.
    const char* name;
    Bytes td;     // native descriptor
    Bytes flat;   // the value in the flattened standard form
    Bytes packet; // the flex packet, written by hand
    Bytes backTD; // the descriptor read back (empty: td)
};

std::vector<GoldenCase> GoldenCases() {
    // An SGL with a unit. The packet has no place for units, so the row names a plain SGL as the
    // descriptor read back; the enum row does the same, as item names do not travel either.
    const Bytes sglUnit = V(TDDesc(kTDUnitSGL, 0, Cat(U16(1), I32(0x00010003))));
    Bytes ext1(16, 0);
    ext1[0] = 0x3F;
    ext1[1] = 0xFF;
    // Packet() puts the total size in front, counting its own 4 bytes, so the I32 row is 4 + 2 + 4
    // = 10 bytes long. Numbers are little-endian, but the EXT row carries the same 16 bytes as the
    // flattened form. Data are padded to an even length: "abc" gets a zero byte and "ab" none, and
    // an array of bytes is padded once at its end and not after each element. A Boolean true is
    // written as 0xFF.
    return {
        {"I32", V(TDScalar(kTDI32)), {0, 0, 0, 5}, Writer().U16(0x0300).I32(5).Packet(), {}},
        {"BooleanTrue", V(TDScalar(kTDBoolean)), {1}, Writer().U16(0x0102).Raw({0xFF, 0}).Packet(), {}},
        {"BooleanFalse", V(TDScalar(kTDBoolean)), {0}, Writer().U16(0x0102).Raw({0, 0}).Packet(), {}},
        {"I8", V(TDScalar(kTDI8)), {0xFE}, Writer().U16(0x0100).Raw({0xFE, 0}).Packet(), {}},
        {"U16", V(TDScalar(kTDU16)), {0x12, 0x34}, Writer().U16(0x0201).U16(0x1234).Packet(), {}},
        {"StringAB", V(TDStringOf()), {0, 0, 0, 2, 'a', 'b'}, Writer().U16(0x0900).I32(2).Text("ab").Packet(), {}},
        {"StringABC",
         V(TDStringOf()),
         {0, 0, 0, 3, 'a', 'b', 'c'},
         Writer().U16(0x0900).I32(3).Text("abc").Raw({0}).Packet(),
         {}},
        {"StringEmpty", V(TDStringOf()), {0, 0, 0, 0}, Writer().U16(0x0900).I32(0).Packet(), {}},
        {"SGLWithUnit",
         sglUnit,
         {0x3F, 0xC0, 0, 0},
         Writer().U16(0x0302).Raw({0, 0, 0xC0, 0x3F}).Packet(),
         V(TDScalar(kTDSGL))},
        {"DBL",
         V(TDScalar(kTDDBL)),
         {0x40, 0, 0, 0, 0, 0, 0, 0},
         Writer().U16(0x0402).Raw({0, 0, 0, 0, 0, 0, 0, 0x40}).Packet(),
         {}},
        {"CSG",
         V(TDScalar(kTDCSG)),
         {0x3F, 0x80, 0, 0, 0x40, 0, 0, 0},
         Writer().U16(0x0403).Raw({0, 0, 0x80, 0x3F, 0, 0, 0, 0x40}).Packet(),
         {}},
        {"EXTOne", V(TDScalar(kTDEXT)), ext1, Writer().U16(0x0500).Raw(ext1).Packet(), {}},
        {"EnumU16",
         V(TDEnumOf(kTDEnumU16, "a", "b")),
         {0, 1},
         Writer().U16(0x0201).U16(1).Packet(),
         V(TDScalar(kTDU16))},
        {"ArrayOfU8",
         V(TDArrayOf(TDScalar(kTDU8))),
         {0, 0, 0, 3, 1, 2, 3},
         Writer().U16(0x0800).U16(1).I32(6).U16(0x0101).I32(3).Raw({1, 2, 3, 0}).Packet(),
         {}},
        {"ArrayOfBoolean2D",
         V(TDDesc(kTDArray, 0, Cat(U16(2), I32(-1), I32(-1), TDScalar(kTDBoolean)))),
         {0, 0, 0, 1, 0, 0, 0, 3, 1, 0, 1},
         Writer().U16(0x0800).U16(2).I32(6).U16(0x0102).I32(1).I32(3).Raw({0xFF, 0, 0xFF, 0}).Packet(),
         {}},
        {"ArrayOfStrings",
         V(TDArrayOf(TDStringOf())),
         {0, 0, 0, 2, 0, 0, 0, 1, 'x', 0, 0, 0, 2, 'y', 'z'},
         Writer().U16(0x0800).U16(1).I32(6).U16(0x0900).I32(2).I32(1).Text("x").Raw({0}).I32(2).Text("yz").Packet(),
         {}},
        {"ClusterI8I32",
         V(TDClusterOf(TDScalar(kTDI8), TDScalar(kTDI32))),
         {0xFF, 0, 0, 0, 7},
         Writer().U16(0x0801).U16(2).I32(6).U16(0x0100).I32(6).U16(0x0300).Raw({0xFF, 0}).I32(7).Packet(),
         {}},
        {"Path",
         V(TDStringOf(kTDPath)),
         {'P', 'T', 'H', '0', 0, 0, 0, 8, 0, 0, 0, 2, 1, 'C', 1, 'a'},
         Writer().U16(0x0905).U16(0).U16(2).Raw({1, 'C', 1, 'a'}).Packet(),
         {}},
        {"PathOddLength",
         V(TDStringOf(kTDPath)),
         {'P', 'T', 'H', '0', 0, 0, 0, 7, 0, 1, 0, 1, 2, 'a', 'b'},
         Writer().U16(0x0905).U16(1).U16(1).Raw({2, 'a', 'b', 0}).Packet(),
         {}},
    };
}

// TEST_P needs one class that is both the fixture and the carrier of the parameter, so the shared
// fixture is joined here with the interface for a table row.
class FlexGolden : public flexutil::Fixture, public ::testing::WithParamInterface<GoldenCase> {};

TEST_P(FlexGolden, WrittenAsTheFormSaysAndReadBack) {
    const GoldenCase& c = GetParam();
    const TD* td = TDAt(c.td.data());
    // The value is built from its flattened standard form, so the table can state values with
    // handles as plain bytes. The result is owned by the test and freed below together with its
    // handles.
    uChar* value = flexutil::ValueOf(td, c.flat);
    EXPECT_EQ(flexutil::PacketOf(td, value), c.packet);

    QxVariant* v = NewQxVariant();
    ASSERT_EQ(ReadInto(v, c.packet), kMgErrNone);
    // An empty backTD means that the type survives unchanged. Otherwise it names the simpler type
    // that is left after units or enum items are dropped.
    const Bytes& back = c.backTD.empty() ? c.td : c.backTD;
    EXPECT_EQ(CompareTD(v->GetTD(), TDAt(back.data())), 0);
    // CompareData walks both values with one descriptor, so it is used where the type read back is
    // the type written.
    if (c.backTD.empty()) {
        EXPECT_EQ(CompareData(td, value, v->GetData()), 0) << valutil::Dump(td, value);
    }
    // The value read back writes the same packet again.
    EXPECT_EQ(flexutil::PacketOf(v->GetTD(), v->GetData()), c.packet);
    QxVariantDestroy(v);
    flexutil::FreeValue(td, value);
}

INSTANTIATE_TEST_SUITE_P(Table, FlexGolden, ::testing::ValuesIn(GoldenCases()),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(FlexGoldenRead, CodesOnlyTheReaderKnows) {
    struct Case {
        Bytes packet;
        Bytes td;
        Bytes data; // the value in memory (flat types only)
    };
    // The fourth row shows that the bytes are kept and not converted: the 16-bit 0x0102 gives a
    // DBL whose first two bytes are 02 01 and whose other six are 0, not the number 258.
    const Case cases[] = {
        // A 16-bit Boolean is the old 16-bit Boolean.
        {Writer().U16(0x0202).U16(0x8000).Packet(), V(TDScalar(boolU16Code)), {0x00, 0x80}},
        // The further 32-bit kinds are I32.
        {Writer().U16(0x0303).I32(-3).Packet(), V(TDScalar(kTDI32)), {0xFD, 0xFF, 0xFF, 0xFF}},
        // Other numbers of 2, 4 or 8 bytes become a DBL holding the bytes as read.
        {Writer().U16(0x0400).I32(1).I32(0).Packet(), V(TDScalar(kTDDBL)), {1, 0, 0, 0, 0, 0, 0, 0}},
        {Writer().U16(0x0203).U16(0x0102).Packet(), V(TDScalar(kTDDBL)), {2, 1, 0, 0, 0, 0, 0, 0}},
        // A non-zero Boolean byte reads as 1.
        {Writer().U16(0x0102).Raw({0x17, 0}).Packet(), V(TDScalar(kTDBoolean)), {1}},
    };
    for (const Case& c : cases) {
        QxVariant* v = NewQxVariant();
        ASSERT_EQ(ReadInto(v, c.packet), kMgErrNone);
        EXPECT_EQ(CompareTD(v->GetTD(), TDAt(c.td.data())), 0);
        // Compares as many bytes as the row lists. That is enough here, because these types hold
        // no handles and the row gives the full size of each.
        EXPECT_EQ(Bytes(v->GetData(), v->GetData() + c.data.size()), c.data);
        QxVariantDestroy(v);
    }
}

TEST_F(FlexGoldenRead, StringsOfOtherKinds) {
    struct Case {
        Bytes packet;
        uChar code;
        std::string text;
    };
    // In the 0x0A00 row the count is in characters of 16 bits, and each is cut to its low byte:
    // 0x142 becomes 0x42, the letter B. The 0x0502 row has no count word, since its data are
    // always 16 bytes.
    const Case cases[] = {
        {Writer().U16(0x0901).I32(3).Text("xyz").Raw({0}).Packet(), kTDString, "xyz"},
        {Writer().U16(0x0904).I32(2).Text("hi").Packet(), kTDStringKind, "hi"},
        {Writer().U16(0x0A00).I32(3).U16('a').U16(0x142).U16('c').Packet(), kTDString, "aBc"},
        {Writer().U16(0x0502).Text("0123456789abcdef").Packet(), kTDString, "0123456789abcdef"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        QxVariant* v = NewQxVariant();
        ASSERT_EQ(ReadInto(v, c.packet), kMgErrNone);
        EXPECT_EQ(TDCode(v->GetTD()), c.code);
        EXPECT_EQ(valutil::Str(valutil::Ld(v->GetData())), c.text);
        QxVariantDestroy(v);
    }
}

TEST_F(FlexGoldenRead, UnreadableCodesFail) {
    const Bytes packets[] = {
        Writer().U16(0x0903).I32(6).U16(0x0300).Packet(), // a nested type
        Writer().U16(0x0503).Raw(Bytes(16, 0)).Packet(),
        Writer().U16(0x0700).I32(0).Packet(), // another class
        Writer().U16(0x0000).I32(0).Packet(),
        Writer().U16(0x0103).Raw({1, 0}).Packet(),
        Writer().U16(0x0B00).I32(0).Packet(),
        Writer().U16(0x0802).I32(0).Packet(),
    };
    for (const Bytes& p : packets) {
        QxVariant* v = NewQxVariant();
        // A code that the reader does not know answers kMgErrGeneric, where a packet of broken
        // structure answers kMgErrCorrupt in the packet checks below. The variant ends up without
        // a type, so no half-read value is left in it.
        EXPECT_EQ(ReadInto(v, p), kMgErrGeneric);
        EXPECT_EQ(v->type, nullptr);
        QxVariantDestroy(v);
    }
}

TEST_F(FlexTimestamp, FourWordsInMachineOrder) {
    const TD* td = BuiltinTD(kBTDTimestamp);
    // All four words differ and the high seconds word is negative, so swapped words or a lost sign
    // would show.
    const AbsTime t = {0x11223344, 0x55667788, 0x01020304, -2};
    const Bytes packet = flexutil::PacketOf(td, &t);
    const Bytes expect =
        Writer().U16(0x0504).I32(int32(t.fracLo)).I32(int32(t.fracHi)).I32(int32(t.secLo)).I32(t.secHi).Packet();
    EXPECT_EQ(packet, expect);
    QxVariant* v = NewQxVariant();
    ASSERT_EQ(ReadInto(v, packet), kMgErrNone);
    EXPECT_EQ(CompareTD(v->GetTD(), td), 0);
    // The 16 bytes in memory are equal to the original, which means the reader neither swaps nor
    // rearranges the words.
    EXPECT_EQ(std::memcmp(v->GetData(), &t, 16), 0);
    QxVariantDestroy(v);
}

// ---- Variants ------------------------------------------------------------------------------

// A variant holding I32 7 with the attribute "u" = I16 3.
QxVariant* SevenWithAttribute() {
    QxVariant* v = NewQxVariant();
    const int32 seven = 7;
    const int16 three = 3;
    EXPECT_EQ(v->SetContents(&seven, BuiltinTD(kTDI32), false), kMgErrNone);
    EXPECT_EQ(v->SetAttribute(reinterpret_cast<const uChar*>("u"), 1, BuiltinTD(kTDI16), &three, nullptr), kMgErrNone);
    // The caller owns the variant and has to destroy it.
    return v;
}

// The attribute record takes 24 bytes and the contents 6. The record's length 22 leaves out its
// own 2-byte code. The name entry's length is 12 = 4 for itself, 2 for the string code, 4 for the
// count and 2 for "u" with its padding. The I16 value 3 closes the record, and the contents follow
// it.
const Bytes kSevenWithAttribute = Writer()
                                      .U16(0x4002)
                                      .I32(22)
                                      .U16(0x4003)
                                      .I32(12)
                                      .U16(0x0900)
                                      .I32(1)
                                      .Text("u")
                                      .Raw({0})
                                      .U16(0x0200)
                                      .U16(3)
                                      .U16(0x0300)
                                      .I32(7)
                                      .Get();

TEST_F(FlexVariant, NestedInClusterTravelsAsAPacketWithItsAttributes) {
    const auto td = TDImg(TDClusterOf(TDScalar(kTDVariant)));
    QxVariant* inner = SevenWithAttribute();
    const Bytes nested = Writer().Raw(kSevenWithAttribute).Packet();
    const Bytes expect = Writer().U16(0x0801).U16(1).I32(6).U16(0x0902).Raw(nested).Packet();
    // The nested packet has 4 + 24 + 6 = 34 bytes, and the cluster adds a size word, the code and
    // count, and one element entry, 4 + 4 + 6 = 14. The check guards the hand-written bytes
    // themselves before they are used as the expectation.
    ASSERT_EQ(expect.size(), 48u);
    // The value passed is the address of the pointer: in memory, a cluster of one variant is just
    // the slot that holds it.
    EXPECT_EQ(flexutil::PacketOf(&td.head, &inner), expect);

    QxVariant* back = NewQxVariant();
    ASSERT_EQ(ReadInto(back, expect), kMgErrNone);
    EXPECT_EQ(CompareTD(back->GetTD(), &td.head), 0);
    QxVariant* got = QxLoadVariantForTest(back->GetData());
    ASSERT_NE(got, nullptr);
    EXPECT_EQ(QxVariant::Compare(got, inner), 0);
    int16 three = 0;
    // The attribute is read from the inner variant, because its record was part of the nested
    // packet and not of the outer one.
    EXPECT_EQ(got->GetAttribute(reinterpret_cast<const uChar*>("u"), 1, BuiltinTD(kTDI16), &three), kMgErrNone);
    EXPECT_EQ(three, 3);
    QxVariantDestroy(back);
    QxVariantDestroy(inner);
}

TEST_F(FlexVariant, NullDatumInClusterIsTheEmptyRecord) {
    const auto td = TDImg(TDClusterOf(TDScalar(kTDI32), TDScalar(kTDVariant)));
    uChar value[8] = {9, 0, 0, 0, 0, 0, 0, 0};
    // The slot's data are a packet of their own, 10 bytes with code 0x0305 and a zero word. A null
    // slot thus has readable data, and the reader turns that record back into a null pointer, as
    // checked below.
    const Bytes expect =
        Writer().U16(0x0801).U16(2).I32(6).U16(0x0300).I32(6).U16(0x0902).I32(9).I32(10).U16(0x0305).I32(0).Packet();
    EXPECT_EQ(flexutil::PacketOf(&td.head, value), expect);
    QxVariant* back = NewQxVariant();
    ASSERT_EQ(ReadInto(back, expect), kMgErrNone);
    EXPECT_EQ(CompareTD(back->GetTD(), &td.head), 0);
    EXPECT_EQ(valutil::I32At(back->GetData()), 9);
    EXPECT_EQ(QxLoadVariantForTest(back->GetData() + 4), nullptr);
    QxVariantDestroy(back);
}

TEST_F(FlexVariant, TopLevelDatumWritesAttributesThenContents) {
    // Outside arrays and clusters the datum's attribute records come first
    // (last attribute first), then its contents' description and data.
    QxVariant* inner = SevenWithAttribute();
    const int16 one = 1;
    ASSERT_EQ(inner->SetAttribute(reinterpret_cast<const uChar*>("v"), 1, BuiltinTD(kTDI16), &one, nullptr),
              kMgErrNone);
    // The attribute set last comes first in the packet, so the record of "v" precedes the one of
    // "u". A change of this order would change the bytes, although the attributes read back would
    // be the same.
    const Bytes recV =
        Writer().U16(0x4002).I32(22).U16(0x4003).I32(12).U16(0x0900).I32(1).Text("v").Raw({0}).U16(0x0200).U16(1).Get();
    const Bytes expect = Writer().Raw(recV).Raw(kSevenWithAttribute).Packet();
    EXPECT_EQ(flexutil::PacketOf(BuiltinTD(kBTDVariant), &inner), expect);

    // Slot 30 of a variant holding that variant writes the same packet; its
    // own attributes do not travel.
    QxVariant* outer = NewQxVariant();
    ASSERT_EQ(outer->SetContents(&inner, BuiltinTD(kBTDVariant), false), kMgErrNone);
    const int16 two = 2;
    ASSERT_EQ(outer->SetAttribute(reinterpret_cast<const uChar*>("w"), 1, BuiltinTD(kTDI16), &two, nullptr),
              kMgErrNone);
    // Starts as -1, so the success checked below must have been stored by the slot.
    int32 err = -1;
    EXPECT_EQ(SlotFlatten(outer, &err), expect);
    EXPECT_EQ(err, kMgErrNone);

    // Slot 29 reads it back as a variant holding a variant with both attributes.
    QxVariant* back = NewQxVariant();
    VecBlob blob(expect);
    EXPECT_EQ(CallBlobSlot(back, 29, &blob), kMgErrNone);
    ASSERT_EQ(TDCode(back->GetTD()), kTDVariant);
    // The attributes belong to the variant inside. Had the reader put them on the outer one, this
    // pointer would be set and the comparison below would fail.
    EXPECT_EQ(back->attrs, nullptr);
    EXPECT_EQ(QxVariant::Compare(QxLoadVariantForTest(back->GetData()), inner), 0);
    QxVariantDestroy(back);
    QxVariantDestroy(outer);
    QxVariantDestroy(inner);
}

TEST_F(FlexVariant, VariantWithoutContentsIsDescribedAsANullOne) {
    // Its attribute records, then 0x902 and the empty record: readable.
    QxVariant* w = NewQxVariant();
    const int16 three = 3;
    ASSERT_EQ(w->SetAttribute(reinterpret_cast<const uChar*>("u"), 1, BuiltinTD(kTDI16), &three, nullptr), kMgErrNone);
    // The first 24 bytes are the attribute record. The cut leaves off the six bytes that describe
    // and hold the I32 7.
    const Bytes record = Bytes(kSevenWithAttribute.begin(), kSevenWithAttribute.begin() + 24);
    const Bytes expect = Writer().Raw(record).U16(0x0902).I32(10).U16(0x0305).I32(0).Packet();
    EXPECT_EQ(flexutil::PacketOf(BuiltinTD(kBTDVariant), &w), expect);
    QxVariant* back = NewQxVariant();
    ASSERT_EQ(ReadInto(back, expect), kMgErrNone);
    EXPECT_EQ(TDCode(back->GetTD()), kTDVariant);
    EXPECT_EQ(QxLoadVariantForTest(back->GetData()), nullptr);
    // The attribute sits directly on the variant that was read into: SetFromFlexBytes sets
    // contents and attributes on that variant itself, while slot 29 wraps what it reads in a
    // further one.
    EXPECT_TRUE(back->HasAttribute(reinterpret_cast<const uChar*>("u"), 1));
    QxVariantDestroy(back);
    QxVariantDestroy(w);
}

TEST_F(FlexVariant, VariantHoldingAVariantNestsAPacket) {
    // A datum whose contents are themselves a variant: 0x902 in the
    // description, the nested packet in the data.
    const int32 five = 5;
    QxVariant* x = NewQxVariant();
    ASSERT_EQ(x->SetContents(&five, BuiltinTD(kTDI32), false), kMgErrNone);
    QxVariant* w = NewQxVariant();
    ASSERT_EQ(w->SetContents(&x, BuiltinTD(kBTDVariant), false), kMgErrNone);
    const Bytes expect = Writer().U16(0x0902).I32(10).U16(0x0300).I32(5).Packet();
    // Writing w takes off one level, so the packet describes the contents of w and not w itself.
    // Those contents are the variant x, which stays a variant and becomes the nested 10-byte
    // packet of the I32 5.
    EXPECT_EQ(flexutil::PacketOf(BuiltinTD(kBTDVariant), &w), expect);
    QxVariant* back = NewQxVariant();
    ASSERT_EQ(ReadInto(back, expect), kMgErrNone);
    ASSERT_EQ(TDCode(back->GetTD()), kTDVariant);
    EXPECT_EQ(QxVariant::Compare(QxLoadVariantForTest(back->GetData()), x), 0);
    QxVariantDestroy(back);
    QxVariantDestroy(w);
    QxVariantDestroy(x);
}

// ---- Measurement data ----------------------------------------------------------------------

// A DBL waveform {t0, dt 0.5, Y [1, 2], no error, no attributes}.
uChar* DblWaveform() {
    const TD* td = BuiltinTD(kBTDDBLWaveform);
    uChar* w = DSNewPClr(DataSize(td));
    EXPECT_EQ(InflateDefData(td, w), kMgErrNone);
    const TD* cluster = TDEffective(td);
    const double dt = 0.5;
    // The timestamp fills the first 16 bytes of the value, the DBL dt the next 8, and the handle
    // of Y follows at offset 24.
    std::memcpy(w + 16, &dt, 8);
    // The array needs its 4-byte dimension and two DBLs of 8 bytes. The numbers lie right after
    // the dimension, without padding, so they are copied in bytewise.
    UHandle y = DSNewHClr(4 + 16);
    TDPutI32(*y, 2);
    const double ys[2] = {1, 2};
    std::memcpy(*y + 4, ys, 16);
    // The default value may already hold an array in this slot. It has to be released before the
    // new handle goes in, or it would be lost.
    UHandle old = QxLoadHandle(w + 24);
    if (old) DSDisposeHandle(old);
    QxStoreHandle(w + 24, y);
    // Confirms that element 2 of the cluster is the array, which ties the fixed offset 24 above to
    // the descriptor.
    EXPECT_EQ(TDCode(TDSkipWrapper(TDNthElt(cluster, 2))), kTDArray);
    return w;
}

TEST_F(FlexMeasure, DBLWaveformCarriesItsRecordAndReadsBack) {
    const TD* td = BuiltinTD(kBTDDBLWaveform);
    uChar* w = DblWaveform();
    const Bytes packet = flexutil::PacketOf(td, w);
    ASSERT_GT(packet.size(), 56u);
    // Byte 4 follows the packet's size word, and the 52-byte record ends at 56.
    EXPECT_EQ(Bytes(packet.begin() + 4, packet.begin() + 56), kMDTRecordDBLWave);
    // The inner cluster follows: t0 a timestamp, dt, Y, the error cluster and
    // the attributes variant.
    const Bytes cluster = Writer()
                              .U16(0x0801)
                              .U16(5)
                              .I32(6)
                              .U16(0x0504)
                              .I32(6)
                              .U16(0x0402)
                              .I32(14)
                              .U16(0x0800)
                              .U16(1)
                              .I32(6)
                              .U16(0x0402)
                              .I32(26)
                              .U16(0x0801)
                              .U16(3)
                              .I32(6)
                              .U16(0x0102)
                              .I32(6)
                              .U16(0x0300)
                              .I32(6)
                              .U16(0x0900)
                              .I32(6)
                              .U16(0x0902)
                              .Get();
    EXPECT_EQ(Bytes(packet.begin() + 56, packet.begin() + 56 + long(cluster.size())), cluster);

    QxVariant* v = NewQxVariant();
    ASSERT_EQ(ReadInto(v, packet), kMgErrNone);
    EXPECT_EQ(TDCode(v->GetTD()), kTDMeasure);
    EXPECT_EQ(TDGetMDTFlavor(v->GetTD()), kMDTDBLWaveform);
    EXPECT_EQ(CompareTD(v->GetTD(), td), 0);
    EXPECT_EQ(CompareData(td, w, v->GetData()), 0);
    // The record was used up in choosing the type, so it does not appear as an attribute as well.
    EXPECT_EQ(v->attrs, nullptr);

    // With flag 0x80 the record is an attribute and the value a plain cluster.
    QxVariant* attrs = NewQxVariant();
    TD* plainTD = nullptr;
    UPtr plain = nullptr;
    flexutil::Exact copy(packet, packet.size());
    // This entry point hands the type and the value to the caller as two separate allocations and
    // puts the attributes into the variant it is given.
    ASSERT_EQ(UnflattenFromVIFlexData(copy.Data(), copy.Size(), attrs, &plainTD, &plain,
                                      kFlexReadPadded | kFlexReadNoMeasureData),
              kMgErrNone);
    EXPECT_EQ(TDCode(plainTD), kTDCluster);
    EXPECT_TRUE(attrs->HasAttribute(reinterpret_cast<const uChar*>("_KQ_MDT"), 7));
    // The value goes before its descriptor, because freeing its handles needs the descriptor to
    // find them.
    flexutil::FreeValue(plainTD, plain);
    DSDisposePtr(reinterpret_cast<UPtr>(plainTD));
    QxVariantDestroy(attrs);
    QxVariantDestroy(v);
    flexutil::FreeValue(td, w);
}

TEST_F(FlexMeasure, RecordOverAnotherClusterReadsAsAPlainCluster) {
    // The record claims a DBL waveform, but the contents are a cluster of one I32. The type is
    // taken from what is really there, so the value stays readable instead of being treated with
    // the wrong layout.
    const Bytes packet = Writer().Raw(kMDTRecordDBLWave).U16(0x0801).U16(1).I32(6).U16(0x0300).I32(4).Packet();
    QxVariant* v = NewQxVariant();
    ASSERT_EQ(ReadInto(v, packet), kMgErrNone);
    EXPECT_EQ(TDCode(v->GetTD()), kTDCluster);
    EXPECT_EQ(valutil::I32At(v->GetData()), 4);
    QxVariantDestroy(v);
}

TEST_F(FlexMeasure, InvalidFlavorIsDropped) {
    Bytes record = kMDTRecordDBLWave;
    // Byte 50 is the low byte of the I16 that closes the record, so the flavour changes from 3 to
    // 4 while all lengths stay valid.
    record[50] = 4; // flavour 4 has no descriptor
    const Bytes packet = Writer().Raw(record).U16(0x0801).U16(1).I32(6).U16(0x0300).I32(4).Packet();
    QxVariant* v = NewQxVariant();
    // An unusable flavour is no error: the read succeeds, and the value arrives as the plain
    // cluster that the packet describes.
    ASSERT_EQ(ReadInto(v, packet), kMgErrNone);
    EXPECT_EQ(TDCode(v->GetTD()), kTDCluster);
    QxVariantDestroy(v);
}

TEST_F(FlexMeasure, NestedMeasurementDataAlternatesTheRecord) {
    // Dynamic data holds DBL waveforms: the outer value writes its record,
    // the waveforms inside it none.
    const TD* td = MDTForFlavorTD(kMDTDynamicData);
    uChar* value = DSNewPClr(DataSize(td));
    ASSERT_EQ(InflateDefData(td, value), kMgErrNone);
    const Bytes packet = flexutil::PacketOf(td, value);
    ASSERT_GT(packet.size(), 60u);
    EXPECT_EQ(FlexGetU16(packet.data() + 4), 0x4002);
    // The name is searched byte by byte through the whole packet, description and data alike, so a
    // second record would be found at whatever depth it stood.
    int32 records = 0;
    for (size_t i = 0; i + 7 <= packet.size(); ++i)
        records += std::memcmp(packet.data() + i, "_KQ_MDT", 7) == 0;
    EXPECT_EQ(records, 1);
    flexutil::FreeValue(td, value);
}

// ---- Types without a flex form -----------------------------------------------------------------

TEST_F(FlexWrite, TypesWithoutAFlexFormFail) {
    // The 64-bit integers appear alone, in a cluster and in an array, because one element without
    // a form must make the whole value fail. A cluster with no elements is refused too, which
    // matches the entry walker's rule that such an entry is malformed.
    const Bytes types[] = {
        V(TDScalar(kTDI64)),
        V(TDScalar(kTDU64)),
        V(TDClusterOf(TDScalar(kTDI32), TDScalar(kTDI64))),
        V(TDArrayOf(TDScalar(kTDU64))),
        V(TDDesc(kTDCluster, 0, U16(0))),
        V(TDScalar(handleCode)),
    };
    for (const Bytes& t : types) {
        const TD* td = TDAt(t.data());
        // The extra 8 bytes keep the allocation above zero even for a type that has no data of its
        // own.
        uChar* value = DSNewPClr(DataSize(td) + 8);
        ASSERT_EQ(InflateDefData(td, value), kMgErrNone);
        // With a null buffer the writer measures, and it must already answer -1 at that stage.
        // Callers can then give up before they allocate room.
        EXPECT_EQ(WriteFlex(td, value, nullptr, 0, kFlexWriteTypes | kFlexWriteData | kFlexPadBytes), -1);
        QxVariant* v = NewQxVariant();
        ASSERT_EQ(v->SetContents(value, td, false), kMgErrNone);
        int32 err = 0;
        SlotFlatten(v, &err);
        // The slot turns the writer's -1 into an error code for the outside holder.
        EXPECT_EQ(err, kMgErrGeneric);
        QxVariantDestroy(v);
        flexutil::FreeValue(td, value);
    }
    // Data without a value.
    EXPECT_EQ(WriteFlex(BuiltinTD(kTDI32), nullptr, nullptr, 0, kFlexWriteData), -1);
    // A room too small for the packet.
    const int32 x = 1;
    uChar room[9];
    // The packet of an I32 needs 10 bytes and the room has 9, so one byte too few has to be enough
    // for a refusal.
    EXPECT_EQ(FlexWritePacket(BuiltinTD(kTDI32), &x, room, sizeof room), -1);
}

TEST_F(FlexWrite, ValuesThatContradictTheirHandlesFail) {
    // A string count beyond its handle and array dimensions beyond their
    // elements are refused instead of read past.
    UHandle s = DSNewHandle(6);
    // The handle has 6 bytes, room for the count and two characters, while the count claims 100.
    TDPutI32(*s, 100);
    EXPECT_EQ(WriteFlex(BuiltinTD(kBTDString), &s, nullptr, 0, kFlexWriteData), -1);
    DSDisposeHandle(s);
    const auto arr = TDImg(TDArrayOf(TDScalar(kTDI32)));
    UHandle a = DSNewHClr(4 + 8);
    // Three I32 would need 12 bytes after the dimension, and the handle has 8.
    TDPutI32(*a, 3);
    EXPECT_EQ(WriteFlex(&arr.head, &a, nullptr, 0, kFlexWriteData), -1);
    DSDisposeHandle(a);
}

TEST_F(FlexWrite, ViewsTaggedValuesAndNullHandles) {
    // A substring writes the characters it views, stride and all.
    const char text[] = "abcdef";
    // A substring is a pointer, a length and a stride of 4 bytes each. Starting at "a" and taking
    // 3 characters at stride 2 gives "ace", which the packet holds like an ordinary string,
    // padding included.
    uChar view[12];
    const char* at = text;
    std::memcpy(view, &at, 4);
    TDPutI32(view + 4, 3);
    TDPutI32(view + 8, 2);
    EXPECT_EQ(flexutil::PacketOf(BuiltinTD(kBTDSubString), view),
              Writer().U16(0x0900).I32(3).Text("ace").Raw({0}).Packet());

    // A subarray writes the elements it views as an array.
    const auto sub = TDImg(TDDesc(kTDSubArray, 0, Cat(U16(1), I32(-1), TDScalar(kTDI32))));
    const int32 numbers[] = {10, 11, 12, 13, 14};
    uChar sview[12];
    const int32* first = numbers;
    std::memcpy(sview, &first, 4);
    TDPutI32(sview + 4, 3);
    // The stride is in bytes: 8 bytes are two I32, so the view starts at 10 and picks 10, 12 and
    // 14.
    TDPutI32(sview + 8, 8);
    EXPECT_EQ(flexutil::PacketOf(&sub.head, sview),
              Writer().U16(0x0800).U16(1).I32(6).U16(0x0300).I32(3).I32(10).I32(12).I32(14).Packet());

    // A tagged value writes the element its selector (the first int16)
    // chooses; the element's data starts with the value.
    const auto tagged = TDImg(TDDesc(kTDTagged, 0, Cat(U16(2), TDScalar(kTDI16), TDScalar(kTDI32))));
    // Selector 1 chooses the second element, the I32. The bytes 01 00 22 11 are then read as one
    // little-endian number, 0x11220001, whose low half is the selector itself.
    uChar value[4] = {1, 0, 0x22, 0x11};
    EXPECT_EQ(flexutil::PacketOf(&tagged.head, value), Writer().U16(0x0300).I32(0x11220001).Packet());
    // Elements are numbered from 0, so with two of them a selector of 2 points past the end and
    // the write is refused.
    value[0] = 2;
    EXPECT_EQ(WriteFlex(&tagged.head, value, nullptr, 0, kFlexWriteTypes | kFlexWriteData), -1);

    // Null string, path and array handles are the empty values.
    const auto cluster = TDImg(TDClusterOf(TDStringOf(), TDStringOf(kTDPath), TDArrayOf(TDScalar(kTDDBL))));
    const uChar nulls[12] = {};
    // The three zero words at the end are the data: the string's count, the path's kind and
    // component count as two 16-bit words, and the array's dimension.
    EXPECT_EQ(flexutil::PacketOf(&cluster.head, nulls), Writer()
                                                            .U16(0x0801)
                                                            .U16(3)
                                                            .I32(6)
                                                            .U16(0x0900)
                                                            .I32(6)
                                                            .U16(0x0905)
                                                            .I32(14)
                                                            .U16(0x0800)
                                                            .U16(1)
                                                            .I32(6)
                                                            .U16(0x0402)
                                                            .I32(0)
                                                            .I32(0)
                                                            .I32(0)
                                                            .Packet());
}

TEST_F(FlexGoldenRead, AttributeRecordWithoutANameIsRefused) {
    // A top-level attribute record named name over the I32 2; its value the I32 1.
    auto packet = [](const std::string& name) {
        // Rounds the name's length up to even, so "a" takes 2 bytes and an empty name none. The
        // lengths in the record are built from this; for "a" the name entry says 12 and the record
        // 4 + 2 + 12 + 2 + 4 = 24.
        const int32 padded = int32((name.size() + 1) & ~size_t(1));
        return Writer()
            .U16(0x4002)
            .I32(4 + 2 + 10 + padded + 2 + 4)
            .U16(0x4003)
            .I32(10 + padded)
            .U16(0x0900)
            .I32(int32(name.size()))
            .Text(name)
            .Raw(Bytes(size_t(padded) - name.size(), 0))
            .U16(0x0300)
            .I32(1)
            .U16(0x0300)
            .I32(2)
            .Packet();
    };
    QxVariant* v = NewQxVariant();
    // The refused record leaves the variant with neither type nor attributes. The next read goes
    // into the same variant, which shows that a failed read does not spoil it for later use.
    EXPECT_EQ(ReadInto(v, packet("")), kMgErrGeneric);
    EXPECT_EQ(v->type, nullptr);
    EXPECT_EQ(v->attrs, nullptr);
    ASSERT_EQ(ReadInto(v, packet("a")), kMgErrNone);
    EXPECT_EQ(valutil::I32At(v->GetData()), 2);
    int32 one = 0;
    EXPECT_EQ(v->GetAttribute(reinterpret_cast<const uChar*>("a"), 1, BuiltinTD(kTDI32), &one), kMgErrNone);
    EXPECT_EQ(one, 1);
    QxVariantDestroy(v);
}

// ---- Entry walkers -------------------------------------------------------------------------

TEST_F(FlexTD, FindEntry) {
    const Bytes packet = Writer().Raw(kSevenWithAttribute).Packet();
    flexutil::Exact p(packet, packet.size());
    const uChar* end = p.Data() + p.Size();
    const uChar* first = p.Data() + 4;
    // Entries are found by their id, with the flag bits of the code left out: the record's code is
    // 0x4002 and its id 2.
    EXPECT_EQ(FlexTDFindEntry(first, end, 2), first);
    // The payload starts right after the 2-byte code. For this record, that is the length word.
    EXPECT_EQ(FlexTDFindPayload(first, end, 2), first + 2);
    EXPECT_EQ(FlexTDFindEntry(first, end, 5), nullptr);
    EXPECT_EQ(FlexTDFindEntry(first, end, 3), nullptr); // the name lies inside the record
    // Unlike the other walkers, this one is given the start of the packet. It steps over the size
    // word and the attribute record and answers the entry that describes the value.
    EXPECT_EQ(FlexTDNext(p.Data(), end), first + 24);
    uInt16 code = 0;
    EXPECT_EQ(FlexTDNextEntry(first, end, &code), first + 24);
    EXPECT_EQ(code, 0x0300);
    EXPECT_EQ(FlexTDEntrySize(first, end), 24);
    EXPECT_EQ(FlexTDMakeCode(0x4000, 2), 0x4002);
    EXPECT_EQ(FlexTDMakeCode(0xFFFF, 0xFFFF), 0xFFFF);
    // The first argument supplies the top three bits and the second the low thirteen. 0x1234 has
    // none of the top bits set, and 0x2003 loses its 0x2000, which leaves 0x0003.
    EXPECT_EQ(FlexTDMakeCode(0x1234, 0x2003), 0x0003);
}

TEST_F(FlexTD, EntrySizes) {
    struct Case {
        const char* name;
        Bytes entry;
        int32 size;
    };
    // A size of 0 means a malformed entry. A header takes its 2-byte code plus its length, so
    // length 6 makes 8; the array takes 2 + 2 + 6 = 10 and the cluster 2 + 2 + 6 + 6 = 16. A
    // length has to be positive, even and within the input. An array's length of 4 would cover the
    // length word alone and leave no room for an element's code.
    const Case cases[] = {
        {"scalar", Writer().U16(0x0300).Get(), 2},
        {"marker", Writer().U16(0x8005).Get(), 2},
        {"header", Writer().U16(0x4007).I32(6).U16(0).Get(), 8},
        {"array", Writer().U16(0x0800).U16(1).I32(6).U16(0x0300).Get(), 10},
        {"cluster", Writer().U16(0x0801).U16(2).I32(6).U16(0x0300).I32(6).U16(0x0102).Get(), 16},
        {"id all ones", Writer().U16(0x1FFF).Get(), 0},
        {"header id all ones", Writer().U16(0x5FFF).I32(4).Get(), 0},
        {"flags 0x2000", Writer().U16(0x2001).Get(), 0},
        {"flags 0x6000", Writer().U16(0x6001).I32(4).Get(), 0},
        {"flags 0xA000", Writer().U16(0xA001).Get(), 0},
        {"flags 0xC000", Writer().U16(0xC001).Get(), 0},
        {"header length too large", Writer().U16(0x4002).I32(0x10000000).Get(), 0},
        {"header length negative", Writer().U16(0x4002).I32(-2).Get(), 0},
        {"header length odd", Writer().U16(0x4002).I32(5).Raw({0}).Get(), 0},
        {"header past end", Writer().U16(0x4002).I32(40).Get(), 0},
        {"cluster without elements", Writer().U16(0x0801).U16(0).Get(), 0},
        {"cluster element past end", Writer().U16(0x0801).U16(2).I32(6).U16(0x0300).Get(), 0},
        {"array length short", Writer().U16(0x0800).U16(1).I32(4).Get(), 0},
        {"array past end", Writer().U16(0x0800).U16(1).I32(0x0FFFFFFE).U16(0x0300).Get(), 0},
        {"truncated code", Bytes{0x00}, 0},
    };
    for (const Case& c : cases) {
        flexutil::Exact e(c.entry, c.entry.size());
        EXPECT_EQ(FlexTDEntrySize(e.Data(), e.Data() + e.Size()), c.size) << c.name;
    }
    // An entry at an odd address is malformed.
    Bytes odd = {0, 0x00, 0x03};
    // The two bytes at offset 1 spell the valid code 0x0300, so the odd address is the one thing
    // wrong with the entry.
    flexutil::Exact e(odd, odd.size());
    EXPECT_EQ(FlexTDEntrySize(e.Data() + 1, e.Data() + 3), 0);
}

TEST_F(FlexTD, PacketChecks) {
    const Bytes good = Writer().U16(0x0300).I32(1).Packet();
    flexutil::Exact g(good, good.size());
    const uChar* data = nullptr;
    EXPECT_EQ(FlexCheckPacket(g.Data(), g.Size(), 0, nullptr, &data), kMgErrNone);
    // The data begin after the 4-byte size word and the 2-byte code of the I32.
    EXPECT_EQ(data, g.Data() + 6);
    struct Case {
        const char* name;
        Bytes packet;
        int32 avail; // -1: the packet's size
    };
    // The total must be even, at least 6 and no more than the bytes at hand. The last two rows
    // concern an array's element: its length of 8 promises 4 bytes of description. In one row the
    // packet ends after 2 of them, in the other the element's code uses 2 and leaves the rest
    // unaccounted for.
    const Case bad[] = {
        {"short avail", good, 9},
        {"odd total", Writer().I32(9).U16(0x0300).Raw({1, 0, 0}).Get(), -1},
        {"total below 6", Writer().I32(4).U16(0x0300).Get(), -1},
        {"negative total", Writer().I32(-10).U16(0x0300).I32(1).Get(), -1},
        {"no type entry", Writer().U16(0x8001).Packet(), -1},
        {"element overruns", Writer().U16(0x0800).U16(1).I32(8).U16(0x0300).Packet(), -1},
        {"element underfills", Writer().U16(0x0800).U16(1).I32(8).U16(0x0300).U16(0x0300).U16(0).Packet(), -1},
    };
    for (const Case& c : bad) {
        flexutil::Exact p(c.packet, c.packet.size());
        EXPECT_EQ(FlexCheckPacket(p.Data(), c.avail < 0 ? p.Size() : c.avail, 0, nullptr, nullptr), kMgErrCorrupt)
            << c.name;
    }
}

// ---- Interface slots and the export --------------------------------------------------------

TEST_F(FlexVariantSlots, GetFlexType) {
    struct Case {
        Bytes td;
        int32 code;
    };
    // Slot 34 answers the code without writing a packet, and 0 where it has none to give. An enum
    // gives 0 here although it can be written as its number, so 0 does not mean that flattening
    // must fail. A unit DBL answers like a plain one.
    const Case cases[] = {
        {V(TDScalar(kTDI8)), 0x100},
        {V(TDScalar(kTDU8)), 0x101},
        {V(TDScalar(kTDBoolean)), 0x102},
        {V(TDScalar(boolU16Code)), 0x102},
        {V(TDScalar(kTDI16)), 0x200},
        {V(TDScalar(kTDU16)), 0x201},
        {V(TDScalar(kTDI32)), 0x300},
        {V(TDScalar(kTDU32)), 0x301},
        {V(TDScalar(kTDSGL)), 0x302},
        {V(TDScalar(kTDDBL)), 0x402},
        {V(TDScalar(kTDCSG)), 0x403},
        {V(TDScalar(kTDEXT)), 0x500},
        {V(TDScalar(kTDCDB)), 0x501},
        {V(TDScalar(kTDCXT)), 0x600},
        {V(TDStringOf()), 0x900},
        {V(TDStringOf(kTDPath)), 0x905},
        {V(TDScalar(kTDVariant)), 0x902},
        {V(TDArrayOf(TDScalar(kTDI8))), 0x800},
        {V(TDClusterOf(TDScalar(kTDI8))), 0x801},
        {V(TDScalar(kTDI64)), 0},
        {V(TDEnumOf(kTDEnumU8, "a")), 0},
        {V(TDDesc(kTDUnitDBLForTest, 0, Cat(U16(1), I32(0x00010003)))), 0x402},
    };
    for (const Case& c : cases) {
        const TD* td = TDAt(c.td.data());
        uChar* value = DSNewPClr(DataSize(td) + 8);
        ASSERT_EQ(InflateDefData(td, value), kMgErrNone);
        QxVariant* v = NewQxVariant();
        ASSERT_EQ(v->SetContents(value, td, false), kMgErrNone);
        EXPECT_EQ(reinterpret_cast<SlotTypeProc>(v->iface[34])(v), c.code) << int(TDCode(td));
        QxVariantDestroy(v);
        flexutil::FreeValue(td, value);
    }
    QxVariant* empty = NewQxVariant();
    // A variant without contents has no type to report and answers 0, the same as a type without a
    // code.
    EXPECT_EQ(reinterpret_cast<SlotTypeProc>(empty->iface[34])(empty), 0);
    QxVariantDestroy(empty);
}

TEST_F(FlexVariantSlots, SetFromFlexKeepsTheResultEvenOnFailure) {
    QxVariant* v = SevenWithAttribute();
    // The code 0x0903 is one that the reader refuses, so the call fails after the variant was
    // already filled.
    VecBlob bad(Writer().U16(0x0903).I32(6).U16(0x0300).Packet());
    EXPECT_EQ(CallBlobSlot(v, 29, &bad), kMgErrGeneric);
    // Cleared, attributes included, and holding an empty variant.
    EXPECT_EQ(v->attrs, nullptr);
    // Slot 29 wraps what it reads in a variant, and it does so on failure too. A caller that
    // ignores the error finds an empty variant there and not the old value 7.
    ASSERT_EQ(TDCode(v->GetTD()), kTDVariant);
    const QxVariant* inner = QxLoadVariantForTest(v->GetData());
    EXPECT_TRUE(inner == nullptr || inner->IsEmpty());
    VecBlob empty;
    EXPECT_EQ(CallBlobSlot(v, 29, &empty), kMgErrGeneric);
    QxVariantDestroy(v);
}

TEST_F(FlexVariantSlots, FlattenToFlexOfI32) {
    const int32 five = 5;
    QxVariant* v = NewQxVariant();
    ASSERT_EQ(v->SetContents(&five, BuiltinTD(kTDI32), false), kMgErrNone);
    int32 err = -1;
    // Written as literal bytes, independent of the Writer helper: total size 10, code 0x0300 and
    // the number 5, each with its low byte first.
    EXPECT_EQ(SlotFlatten(v, &err), (Bytes{10, 0, 0, 0, 0x00, 0x03, 5, 0, 0, 0}));
    EXPECT_EQ(err, kMgErrNone);
    // An empty variant has no flex form.
    QxVariant* empty = NewQxVariant();
    SlotFlatten(empty, &err);
    EXPECT_EQ(err, kMgErrGeneric);
    QxVariantDestroy(empty);
    QxVariantDestroy(v);
}

// The variant slots with the publishing container's own byte block: the
// variant flattens into a container without a value, which then takes the
// block as its value, and reads a container's block back.
TEST_F(FlexExport, VariantSlotsWithAContainersBlock) {
    QxVariant* v = NewQxVariant();
    int32 five = 5;
    ASSERT_EQ(v->SetContents(&five, BuiltinTD(kTDI32), false), kMgErrNone);
    // A container is reference counted, so it is made with new and given back with Release at the
    // end of the test.
    CZPFlex* c = new CZPFlex();
    // The slot sizes and fills the container's own block. Until the block is taken over by
    // SetFromBlob in the next step, the container has not adopted it as its value.
    ASSERT_EQ(CallBlobSlot(v, 30, c->Blob()), 0);
    ASSERT_EQ(c->SetFromBlob(c->Blob()), kS_OK);
    int32 got = 0;
    ASSERT_EQ(c->GetLong(&got), kS_OK);
    EXPECT_EQ(got, 5);
    // Built from a number, this container already has a value.
    CZPFlex* holding = new CZPFlex(0);
    EXPECT_NE(CallBlobSlot(v, 30, holding->Blob()), 0) << "a container with a value is not resized";

    CKQStr abc("abc");
    ASSERT_EQ(c->SetString(&abc), kS_OK);
    QxVariant* w = NewQxVariant();
    ASSERT_EQ(CallBlobSlot(w, 29, c->Blob()), 0);
    // The packet is 4 + 2 + 4 + 3 bytes, rounded up to 14. The variable got is reused here to
    // receive the slot's error code.
    EXPECT_EQ(SlotFlatten(w, &got), (Bytes{14, 0, 0, 0, 0x00, 0x09, 3, 0, 0, 0, 'a', 'b', 'c', 0}));
    c->Release();
    holding->Release();
    QxVariantDestroy(v);
    QxVariantDestroy(w);
}

// A container's value with attributes set on it (as the publishing bridge
// hands a point's value with its quality and time) reads back as the value;
// the attributes travel as the variant's attributes.
TEST_F(FlexExport, AContainersValueWithAttributesReadsBackAsTheValue) {
    CZPFlex* c = new CZPFlex();
    CZPFlex* attr = new CZPFlex();
    // 36.625 is exact in binary, so the test may compare doubles for equality at the end.
    ASSERT_EQ(c->SetDouble(36.625), kS_OK);
    const char* names[] = {"Quality", "TimeHigh", "TimeLow", "OdcFlags"};
    for (int32 i = 0; i < 4; ++i) {
        ASSERT_EQ(attr->SetLong(100 + i), kS_OK);
        CKQStr name(names[i]);
        ASSERT_EQ(c->SetAttribute(&name, attr), kS_OK) << names[i];
    }
    // Takes the bytes out of the container, attribute records included, and feeds them to the
    // reader the way a stored packet would arrive.
    const Bytes packet(c->GetBuffer(), c->GetBuffer() + c->GetSize());
    QxVariant* v = NewQxVariant();
    ASSERT_EQ(ReadInto(v, packet), kMgErrNone);
    double got = 0;
    // Asking for a DBL succeeds directly, which shows that the four attribute records in the
    // packet did not become part of the contents.
    ASSERT_EQ(v->GetContents(&got, BuiltinTD(kTDDBL)), kMgErrNone);
    EXPECT_EQ(got, 36.625);
    c->Release();
    attr->Release();
    QxVariantDestroy(v);
}

TEST_F(FlexExport, FlattenToVIFlexDataDLLCopiesThePacketIntoTheString) {
    const Bytes packet = Writer().U16(0x0900).I32(3).Text("abc").Raw({0}).Packet();
    CZPFlex* c = new CZPFlex();
    VecBlob source(packet);
    ASSERT_EQ(c->SetFromBlob(&source), kS_OK);
    IFlexData* flex = c;
    // The string starts out longer than the packet, so the comparison below fails if the old count
    // or a tail of the old text survives.
    LStrHandle out = reinterpret_cast<LStrHandle>(valutil::NewStr("previous text, longer than the packet"));
    FlattenToVIFlexDataDLL(&flex, &out);
    ASSERT_NE(out, nullptr);
    // The string receives the packet as it is, its size word included, behind the string's own
    // count.
    EXPECT_EQ(valutil::Str(reinterpret_cast<UHandle>(out)), std::string(packet.begin(), packet.end()));

    // A container without a value fails and leaves the string as it was.
    CZPFlex* failing = new CZPFlex();
    IFlexData* f2 = failing;
    LStrHandle kept = reinterpret_cast<LStrHandle>(valutil::NewStr("kept"));
    FlattenToVIFlexDataDLL(&f2, &kept);
    // The string is changed after the container has delivered its bytes and not before, so a
    // failure costs the caller nothing.
    EXPECT_EQ(valutil::Str(reinterpret_cast<UHandle>(kept)), "kept");

    // A null string receives a new one; null arguments do nothing.
    LStrHandle none = nullptr;
    FlattenToVIFlexDataDLL(&flex, &none);
    ASSERT_NE(none, nullptr);
    // The new string's count is the size of the whole packet.
    EXPECT_EQ(valutil::I32At(*none), int32(packet.size()));
    // Either argument may be null. The test passes if these two calls return without touching
    // anything.
    FlattenToVIFlexDataDLL(nullptr, &none);
    FlattenToVIFlexDataDLL(&flex, nullptr);
    DSDisposeHandle(reinterpret_cast<UHandle>(out));
    DSDisposeHandle(reinterpret_cast<UHandle>(kept));
    DSDisposeHandle(reinterpret_cast<UHandle>(none));
    c->Release();
    failing->Release();
}

// ---- Round trips ---------------------------------------------------------------------------

TEST_F(FlexRoundTrip, GeneratedValuesThroughTheVariantSlots) {
    // The constant seed keeps the sequence the same between runs, so the index i in a failure
    // message is enough to find the case again. The generator has to stay within types that have a
    // flex form, because a failed write stops the test.
    flexutil::Generator gen(20261212);
    for (int32 i = 0; i < 300; ++i) {
        const Bytes t = gen.Type(0);
        const TD* td = TDAt(t.data());
        flexutil::Generator::Value value(&gen, t, 0);
        QxVariant* v = NewQxVariant();
        ASSERT_EQ(v->SetContents(value.data, td, false), kMgErrNone)
            << valutil::Dump(td, value.data) << ::testing::PrintToString(t);
        int32 err = -1;
        const Bytes packet = SlotFlatten(v, &err);
        ASSERT_EQ(err, kMgErrNone) << i;
        // Padding makes the data even, and the size word counts the whole packet with itself. The
        // reader checks both, so a packet that broke either rule could not be read back.
        ASSERT_EQ(packet.size() % 2, 0u);
        EXPECT_EQ(valutil::I32At(packet.data()), int32(packet.size()));

        QxVariant* back = NewQxVariant();
        VecBlob blob(packet);
        ASSERT_EQ(CallBlobSlot(back, 29, &blob), kMgErrNone) << i;
        ASSERT_EQ(TDCode(back->GetTD()), kTDVariant);
        // Slot 29 leaves a variant inside back, so the value to compare sits one level further in.
        const QxVariant* got = QxLoadVariantForTest(back->GetData());
        ASSERT_NE(got, nullptr);
        // A variant at the top comes back as its contents with its attributes.
        if (TDCode(td) == kTDVariant) {
            const QxVariant* orig = QxLoadVariantForTest(value.data);
            if (!orig) {
                // A null variant at the top has no contents to unwrap. It is written as the empty
                // record under code 0x0902 and so comes back as a variant whose contents are a
                // null variant.
                EXPECT_EQ(TDCode(got->GetTD()), kTDVariant) << i;
                EXPECT_EQ(QxLoadVariantForTest(got->GetData()), nullptr) << i;
            } else {
                // Compares the two variants as wholes, since this case has to preserve attributes
                // as well as contents.
                EXPECT_EQ(QxVariant::Compare(got, orig), 0) << i << valutil::Dump(td, value.data);
            }
        } else {
            EXPECT_EQ(CompareTD(got->GetTD(), td), 0) << i;
            EXPECT_EQ(CompareData(td, value.data, got->GetData()), 0) << i << valutil::Dump(td, value.data);
        }
        // And writes the same packet again (but for a null variant at the
        // top, which comes back as a variant holding a null variant).
        const bool nullTop = TDCode(td) == kTDVariant && !QxLoadVariantForTest(value.data);
        err = -1;
        if (!nullTop) {
            EXPECT_EQ(SlotFlatten(back, &err), packet) << i;
        }
        QxVariantDestroy(back);
        QxVariantDestroy(v);
    }
}

} // namespace
