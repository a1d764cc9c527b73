// Tests of tagged-data lists: setting and finding tags (names compared
// exactly), the old value handed back, a failed set leaving the item as it
// was, probing, removing and clearing, tag groups and a VI's combined tag
// methods, and saved tags read back: written at versions inside and outside
// the byte-swapped count window, and a fixture VI's "VITS" resource.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "mgsource/files/Endianizer.h"
#include "mgsource/files/InputBuf.h"
#include "mgsource/files/OutputBuf.h"
#include "mgsource/text/support.h"
#include "qxapi/memory.h"
#include "qxapi/strings.h"
#include "qxsource/dio/genericmgr.h"
#include "qxsource/dio/taggeddata.h"
#include "qxsource/typeddata/builtintd.h"
#include "qxsource/typeddata/flatstream.h"
#include "qxsource/typeddata/refnumseams.h"
#include "qxsource/typeddata/tdstandard.h"
#include "tests/support/seam_scope.h"
#include "tools/resfixture/resfixture.h"

namespace {

using Bytes = std::vector<uChar>;

// Builds tags from short-lived names and variants, puts them into tagged-data lists and checks
// what the list functions find, hand back and remove. Name and Var free their handle or variant at
// the end of their scope, often a temporary's single statement, so the tests also depend on the
// list keeping copies of its own. The Tags fixture owns one list and clears it after each test,
// while the group and VI tests build and dispose of theirs. For saved tags, SavedTags writes a
// byte image at a chosen version and ReadTags loads it into a list, which is then searched like
// any other.
struct Name {
    explicit Name(const std::string& s) { LStrFromPtr(&h, int32(s.size()), s.data()); }
    ~Name() {
        if (h) DSDisposeHandle(reinterpret_cast<UHandle>(h));
    }
    operator LStrHandle() const { return h; }
    // Null before the constructor's body runs, so LStrFromPtr starts from no handle and the
    // destructor can tell when none was made.
    LStrHandle h = nullptr;
};

// An I32 variant (owned by the caller).
QxVariant* I32Var(int32 v) {
    // The caller must destroy the result, usually by wrapping it in a Var. EXPECT is used because
    // an ASSERT cannot return from a function that yields a value.
    QxVariant* var = NewQxVariant();
    EXPECT_EQ(var->SetContents(&v, BuiltinTD(kTDI32), false), kMgErrNone);
    return var;
}
// Gives nullopt for a null variant or one that does not read as an I32, so a comparison with a
// number fails the test and does not crash it.
std::optional<int32> I32Of(const QxVariant* v) {
    int32 out = 0;
    if (!v || v->GetContents(&out, BuiltinTD(kTDI32)) != kMgErrNone) return std::nullopt;
    return out;
}
// GetContents fills s with a handle that is released here, after its text has been copied out by
// length.
std::string StrOf(const QxVariant* v) {
    LStrHandle s = nullptr;
    if (!v || v->GetContents(&s, BuiltinTD(kBTDString)) != kMgErrNone) return "<none>";
    std::string out(reinterpret_cast<const char*>((*s)->str), size_t(LStrLenH(s)));
    DSDisposeHandle(reinterpret_cast<UHandle>(s));
    return out;
}

// v is public so that calls handing out a variant can write straight into it through &got.v; the
// destructor then releases what they stored.
struct Var {
    explicit Var(QxVariant* p = nullptr) : v(p) {}
    ~Var() { QxVariantDestroy(v); }
    QxVariant* v;
};

std::string NameOf(const TaggedItem* item) {
    return item && item->name && *item->name
               ? std::string(reinterpret_cast<const char*>((*item->name)->str), size_t(LStrLenH(item->name)))
               : std::string();
}

class Tags : public ::testing::Test {
protected:
    void TearDown() override { TaggedDataListClear(&mList); }
    // -1 means no such tag and -2 a value that is not an I32, so tests using this need other
    // numbers as values.
    int32 ValueOf(const char* name) {
        TaggedItem* item = nullptr;
        Name n(name);
        if (TaggedDataFind(&mList, n, &item) < 0) return -1;
        return I32Of(item->value).value_or(-2);
    }
    TaggedDataList mList{};
};

TEST_F(Tags, SettingTwiceKeepsOneItemAndHandsBackTheOldValue) {
    Name n("speed");
    Var one(I32Var(1)), two(I32Var(2));
    // An address that cannot be used: the first set has no old value and must store null here
    // without reading or releasing what was there.
    QxVariant* old = reinterpret_cast<QxVariant*>(uintptr_t(1)); // overwritten
    ASSERT_EQ(TaggedDataSet(&mList, n, nullptr, one.v, &old), kMgErrNone);
    EXPECT_EQ(old, nullptr);
    const int32 persist = 1;
    ASSERT_EQ(TaggedDataSet(&mList, n, &persist, two.v, &old), kMgErrNone);
    // The replaced value now belongs to the caller, and keep releases it.
    Var keep(old);
    EXPECT_EQ(I32Of(old), 1);
    EXPECT_EQ(ValueOf("speed"), 2);
    EXPECT_EQ(GenericListNElts(mList.items, 4), 1);
    TaggedItem* item = nullptr;
    EXPECT_EQ(TaggedDataFind(&mList, n, &item), 0);
    EXPECT_EQ(item->flags, 1);
    EXPECT_EQ(TaggedDataSet(&mList, nullptr, nullptr, one.v, nullptr), kMgErrArg);
}

TEST_F(Tags, NamesCompareExactly) {
    Var v(I32Var(5));
    ASSERT_EQ(TaggedDataSet(&mList, Name("Gain"), nullptr, v.v, nullptr), kMgErrNone);
    // Besides case, the misses cover a name one character short and one with a trailing blank, so
    // neither a prefix match nor trimming would pass.
    const struct {
        const char* name;
        int32 index;
    } kCases[] = {{"Gain", 0}, {"gain", -1}, {"GAIN", -1}, {"Gai", -1}, {"Gain ", -1}};
    for (const auto& c : kCases)
        EXPECT_EQ(TaggedDataFind(&mList, Name(c.name), nullptr), c.index) << c.name;
    EXPECT_EQ(TaggedDataFind(&mList, nullptr, nullptr), -1);
    TaggedDataList empty{};
    EXPECT_EQ(TaggedDataFind(&empty, Name("Gain"), nullptr), -1);
}

// A long list: each tag found at its position as tags are removed from the
// middle and added again at the end, names compared exactly, and after a
// clear the list starts over.
TEST_F(Tags, ALongListFindsEachTagAtItsPositionAsTagsComeAndGo) {
    constexpr int kN = 300;
    std::vector<std::string> names;
    for (int i = 0; i < kN; ++i) {
        // Odd numbers get the short form and even ones the long, so "tag number 1" is also the
        // beginning of "tag number 10 with a longer name".
        names.push_back("tag number " + std::to_string(i) + (i % 2 ? "" : " with a longer name"));
        Var v(I32Var(i));
        ASSERT_EQ(TaggedDataSet(&mList, Name(names.back()), nullptr, v.v, nullptr), kMgErrNone);
    }
    // A model of the expected list: each change to mList is repeated here, and positions are
    // compared at the end.
    std::vector<std::string> order = names;
    for (int i = 0; i < kN; i += 7) {
        int32 flags = 0;
        Var got;
        // TaggedDataGet takes the tag out of the list and hands its value over; 1 means it was
        // there.
        ASSERT_EQ(TaggedDataGet(&mList, Name(names[size_t(i)]), &flags, &got.v), 1) << i;
        EXPECT_EQ(I32Of(got.v), i);
        order.erase(std::find(order.begin(), order.end(), names[size_t(i)]));
        // Of the 43 tags taken out (0, 7, 14 to 294), the 22 whose number divides by 14 come back
        // at the end of the list. The other 21 stay away, which leaves 279.
        if (i % 14 == 0) {
            Var v(I32Var(i + 1000));
            ASSERT_EQ(TaggedDataSet(&mList, Name(names[size_t(i)]), nullptr, v.v, nullptr), kMgErrNone);
            order.push_back(names[size_t(i)]);
        }
    }
    ASSERT_EQ(GenericListNElts(mList.items, 4), int32(order.size()));
    // Each tag behind a removed one has moved up a place, so a stale position would show here as a
    // wrong index or name.
    for (size_t k = 0; k < order.size(); ++k) {
        TaggedItem* item = nullptr;
        ASSERT_EQ(TaggedDataFind(&mList, Name(order[k]), &item), int32(k)) << order[k];
        EXPECT_EQ(NameOf(item), order[k]);
    }
    // The odd multiples of 7, from 7 to 287, were removed and not added again.
    for (int i = 7; i < kN; i += 14)
        EXPECT_EQ(TaggedDataFind(&mList, Name(names[size_t(i)]), nullptr), -1) << i;
    EXPECT_EQ(TaggedDataFind(&mList, Name("TAG NUMBER 1"), nullptr), -1);
    EXPECT_EQ(TaggedDataFind(&mList, Name("tag number 1 "), nullptr), -1);
    TaggedDataListClear(&mList);
    for (int i = 0; i < 20; ++i) {
        Var v(I32Var(i));
        ASSERT_EQ(TaggedDataSet(&mList, Name("again " + std::to_string(i)), nullptr, v.v, nullptr), kMgErrNone);
    }
    // Tag 1 was never taken out and so was listed until the clear; finding it now would mean
    // something outlived the clear.
    EXPECT_EQ(TaggedDataFind(&mList, Name(names[1]), nullptr), -1);
    EXPECT_EQ(ValueOf("again 17"), 17);
}

TEST_F(Tags, AFailedSetLeavesValueAndFlagsAsTheyWere) {
    Var v(I32Var(7));
    // The good value is stored with flags 0 and the failing set asks for 1, so flags that were not
    // put back would show.
    const int32 zero = 0, one = 1;
    ASSERT_EQ(TaggedDataSet(&mList, Name("t"), &zero, v.v, nullptr), kMgErrNone);
    // A value that cannot be copied: a deep-copy generic refnum holding an
    // object, with no refnum manager to copy it (the engine's manager copies
    // a datum that holds no session as none).
    qxtest::SeamScope<QxRefnumSeams> noManager(gRefnumSeams, nullptr);
    TD* td = GenRefnumTypeFromNames("Uncopyable", "T");
    // Overwrites the refnum kind inside the type descriptor, so that copying a datum of this type
    // calls for a deep copy.
    TDPutU16(reinterpret_cast<uChar*>(td) + 4, uInt16(kRefGenericDeepCopy));
    Var bad(NewQxVariant());
    const uInt32 none = 0, some = 0x1234;
    // The contents are set with a zero refnum first, because this call has to succeed. The nonzero
    // one is then written straight into the variant's data, past any copying.
    ASSERT_EQ(bad.v->SetContents(&none, td, false), kMgErrNone);
    std::memcpy(bad.v->GetData(), &some, 4);
    EXPECT_NE(TaggedDataSet(&mList, Name("t"), &one, bad.v, nullptr), kMgErrNone);
    TaggedItem* item = nullptr;
    ASSERT_EQ(TaggedDataFind(&mList, Name("t"), &item), 0);
    EXPECT_EQ(I32Of(item->value), 7);
    EXPECT_EQ(item->flags, 0) << "the flags are put back with the value";
    // A new tag whose value cannot be copied is not added.
    EXPECT_NE(TaggedDataSet(&mList, Name("u"), &one, bad.v, nullptr), kMgErrNone);
    EXPECT_EQ(TaggedDataFind(&mList, Name("u"), nullptr), -1);
    // Back to zero before bad is destroyed, so that its release finds no refnum to dispose of.
    std::memcpy(bad.v->GetData(), &none, 4);
    DSDisposePtr(reinterpret_cast<UPtr>(td));
}

TEST_F(Tags, ProbeGetSetFlagsAndClear) {
    Var a(I32Var(1)), b(I32Var(2)), c(I32Var(3));
    for (auto [n, v] : {std::pair{"a", a.v}, {"b", b.v}, {"c", c.v}})
        ASSERT_EQ(TaggedDataSet(&mList, Name(n), nullptr, v, nullptr), kMgErrNone);
    // The result tells whether the name was found: 1 for "b", 0 for the unknown "z".
    EXPECT_EQ(TaggedDataSetFlags(&mList, Name("b"), 1), 1);
    EXPECT_EQ(TaggedDataSetFlags(&mList, Name("z"), 1), 0);
    int32 found = 0, flags = 0;
    QxVariant* out = I32Var(99); // released by the probe
    ASSERT_EQ(TaggedDataProbe(&mList, Name("b"), &found, &flags, &out), kMgErrNone);
    EXPECT_EQ(found, 1);
    EXPECT_EQ(flags, 1);
    EXPECT_EQ(I32Of(out), 2);
    // out still holds the value from the probe of "b". A miss is no error: found becomes 0 and out
    // null, so nothing is left to destroy here.
    ASSERT_EQ(TaggedDataProbe(&mList, Name("z"), &found, &flags, &out), kMgErrNone);
    EXPECT_EQ(found, 0);
    EXPECT_EQ(out, nullptr);
    // Unlike the probe, this removes the tag, so the same call below answers 0. The value passes
    // to the test, which destroys it and sets out to null before using it again.
    EXPECT_EQ(TaggedDataGet(&mList, Name("a"), &flags, &out), 1);
    EXPECT_EQ(I32Of(out), 1);
    QxVariantDestroy(out);
    out = nullptr;
    EXPECT_EQ(TaggedDataGet(&mList, Name("a"), &flags, &out), 0);
    // The clear returns how many tags it dropped: "b" and "c", as "a" was taken out above.
    EXPECT_EQ(TaggedDataListClear(&mList), 2);
    EXPECT_EQ(mList.items, nullptr);
    for (const char* n : {"x", "y", "z"})
        ASSERT_EQ(TaggedDataSet(&mList, Name(n), nullptr, a.v, nullptr), kMgErrNone);
    EXPECT_EQ(TaggedDataListClear(&mList), 3);
    EXPECT_EQ(mList.items, nullptr);
}

TEST(TagGroups, GroupOperationsCountTheGroupsThatHaveTheName) {
    TagGroupList groups = nullptr;
    Var v(I32Var(4)), w(I32Var(8));
    TagGroup* g[3];
    // The first group gets "k", the second stays empty and the third gets "k" and "m", so a count
    // of 2 below means the groups with "k" and not all three.
    for (auto& p : g)
        ASSERT_NE(p = TagGroupAdd(&groups), nullptr);
    ASSERT_EQ(TaggedDataSet(&g[0]->tags, Name("k"), nullptr, v.v, nullptr), kMgErrNone);
    ASSERT_EQ(TaggedDataSet(&g[2]->tags, Name("k"), nullptr, v.v, nullptr), kMgErrNone);
    ASSERT_EQ(TaggedDataSet(&g[2]->tags, Name("m"), nullptr, v.v, nullptr), kMgErrNone);
    EXPECT_EQ(TagGroupsSetAll(groups, Name("k"), w.v), 2);
    EXPECT_EQ(TagGroupsSetAll(groups, Name("none"), w.v), 0);
    TaggedItem* item = nullptr;
    TaggedDataFind(&g[2]->tags, Name("k"), &item);
    EXPECT_EQ(I32Of(item->value), 8);
    EXPECT_EQ(TaggedDataFind(&g[1]->tags, Name("k"), nullptr), -1) << "a group without it gains nothing";
    EXPECT_EQ(TagGroupsSetFlagsAll(groups, Name("k"), 1), 2);
    EXPECT_EQ(TagGroupsRemoveAll(groups, Name("k")), 2);
    EXPECT_EQ(TagGroupsRemoveAll(groups, Name("k")), 0);
    // Only "m" in the third group is left by now, so the 1 agrees with the remaining tags and not
    // with the three groups.
    EXPECT_EQ(TaggedDataListDispose(&groups), 1);
    EXPECT_EQ(groups, nullptr);
}

TEST(VITags, TheVIMethodsCombineTheGroupsAndTheOwnList) {
    VITagWords vi{};
    Var v(I32Var(1)), w(I32Var(2));
    // Starts as an error, so the kMgErrNone expected below must have been written by the call.
    MgErr err = kMgErrGeneric;
    // There are no groups yet, so the tag goes into the VI's own list. Once a group has the name,
    // as "shared" does below, the set changes it there and adds nothing to the own list.
    EXPECT_EQ(VITagsSet(&vi, Name("own"), 1, v.v, &err), 1);
    EXPECT_EQ(err, kMgErrNone);
    ASSERT_NE(vi.own.items, nullptr) << "made on demand";
    TagGroup* g = TagGroupAdd(&vi.groups);
    ASSERT_EQ(TaggedDataSet(&g->tags, Name("shared"), nullptr, v.v, nullptr), kMgErrNone);
    EXPECT_EQ(VITagsSet(&vi, Name("shared"), 0, w.v, &err), 1) << "updated in the group";
    EXPECT_EQ(TaggedDataFind(&vi.own, Name("shared"), nullptr), -1);
    EXPECT_EQ(VITagsSetPersist(&vi, Name("shared"), 1), 1);
    int32 persist = 0;
    QxVariant* out = nullptr;
    EXPECT_EQ(VITagsGet(&vi, Name("own"), &persist, &out, &err), 1);
    EXPECT_EQ(persist, 1);
    EXPECT_EQ(I32Of(out), 1);
    QxVariantDestroy(out);
    // Put into the own list directly, because VITagsSet would have updated the group's tag. The
    // name is now in both places, which gives the 2 below.
    ASSERT_EQ(TaggedDataSet(&vi.own, Name("shared"), nullptr, v.v, nullptr), kMgErrNone);
    EXPECT_EQ(VITagsRemove(&vi, Name("shared")), 2) << "from the group and the own list";
    EXPECT_EQ(VITagsRemoveAllTags(&vi), 1);
    // Fills the own list again and adds a group, so that the disposal has both to release.
    ASSERT_EQ(TaggedDataSet(&vi.own, Name("again"), nullptr, v.v, nullptr), kMgErrNone);
    TagGroupAdd(&vi.groups);
    DisposeVITaggedData(&vi);
    EXPECT_EQ(vi.groups, nullptr);
    EXPECT_EQ(vi.own.items, nullptr);
}

// ---- Saved tags ------------------------------------------------------------------------

// Saved tags as a VI file of that flat version holds them: the count as
// stored, then each name, the ignored word of older versions and the value.
Bytes SavedTags(uInt32 version, uInt32 storedCount, const std::vector<std::pair<std::string, int32>>& tags) {
    // Room for 64 bytes plus 64 for each tag, 192 for two; the error check below catches a writer
    // that did not fit. The buffer is cut to the written size at the end.
    Bytes b(64 + 64 * tags.size());
    StaticOutputBuf out(b.data(), int32(b.size()));
    QXDataWriter w(&out, version, BigEndianizer());
    // Written as given, whatever the number of tags, so a case can store a swapped count: 2 with
    // its bytes reversed is 0x02000000.
    w.WriteU32(storedCount);
    for (const auto& [name, value] : tags) {
        LStrHandle n = nullptr;
        LStrFromPtr(&n, int32(name.size()), name.data());
        w.WriteLStr(n);
        DSDisposeHandle(reinterpret_cast<UHandle>(n));
        // The reader skips this word by version, so the limit here must match the reader's or the
        // value would be read from the wrong place.
        if (version < 0x6502013) w.WriteI32(0);
        Var v(I32Var(value));
        // A variant's datum is the pointer to it, hence the address of v.v.
        w.WriteData(BuiltinTD(kBTDVariant), &v.v, 1);
    }
    EXPECT_EQ(w.GetError(), kMgErrNone);
    b.resize(size_t(out.GetSize()));
    return b;
}

// version must be the one the bytes were written at, as it settles both how the count is taken and
// whether the ignored word follows each name.
MgErr ReadTags(TaggedDataList* list, const Bytes& bytes, uInt32 version) {
    MemInputBuf in(bytes.data(), int32(bytes.size()));
    QXDataReader r(&in, version, 0, BigEndianizer());
    return TaggedDataListUnflatten(list, &r);
}

TEST_F(Tags, SavedCountsAreTakenSwappedOnlyInsideTheirVersions) {
    const std::vector<std::pair<std::string, int32>> two = {{"a", 10}, {"b", 20}};
    // At 0x6502000 both 2 and 0x02000000 load two tags, so a count that is plausible as it stands
    // is not swapped. 0x7FFFFFFF becomes 0xFFFFFF7F when swapped and is refused as well.
    const struct {
        uInt32 version;
        uInt32 stored;
        MgErr err;
        int32 items;
    } kCases[] = {
        {0x6502000, 0x02000000, kMgErrNone, 2},                                         // inside the window: swapped
        {0x6502000, 2, kMgErrNone, 2},          {0x6106008, 0x02000000, kMgErrNone, 2}, // below 0x6106009: swapped
        {0x6106009, 0x02000000, kMgErrArg, 0},                                          // between the windows
        {0x6502013, 0x02000000, kMgErrArg, 0},  {TDCurrentVersion(), 0x02000000, kMgErrArg, 0},
        {TDCurrentVersion(), 2, kMgErrNone, 2}, {0x6502000, 0x7FFFFFFF, kMgErrArg, 0}, // still too many after swapping
    };
    for (const auto& c : kCases) {
        TaggedDataList list{};
        EXPECT_EQ(ReadTags(&list, SavedTags(c.version, c.stored, two), c.version), c.err)
            << std::hex << c.version << " " << c.stored;
        EXPECT_EQ(list.items ? GenericListNElts(list.items, 4) : 0, c.items) << std::hex << c.version;
        // "b" comes second, so its value is right only if everything in the first tag was read at
        // its proper length.
        if (c.items == 2) {
            TaggedItem* item = nullptr;
            TaggedDataFind(&list, Name("b"), &item);
            ASSERT_NE(item, nullptr);
            EXPECT_EQ(I32Of(item->value), 20);
        }
        TaggedDataListClear(&list);
    }
    // Cut short: the first error stops the reading, the tags before it stay.
    Bytes cut = SavedTags(TDCurrentVersion(), 2, two);
    // The last three bytes belong to the value of "b", so "a" is already complete in the list and
    // the count below is 1.
    cut.resize(cut.size() - 3);
    TaggedDataList list{};
    EXPECT_NE(ReadTags(&list, cut, TDCurrentVersion()), kMgErrNone);
    EXPECT_EQ(list.items ? GenericListNElts(list.items, 4) : 0, 1);
    TaggedDataListClear(&list);
}

TEST_F(Tags, AFixtureVIsSavedTagsLoad) {
    auto image = resfixture::LoadFile(std::string(VI_FIXTURE_DIR) + "/top.vi");
    ASSERT_TRUE(image.has_value());
    const auto read = resfixture::Read(*image);
    ASSERT_TRUE(read.ok()) << read.message;
    // Points into read, which therefore has to stay alive until the bytes are copied for ReadTags.
    const resfixture::Resource* vits = nullptr;
    for (const auto& r : read.contents.resources)
        if (r.type == resfixture::Fcc("VITS")) vits = &r;
    ASSERT_NE(vits, nullptr);
    ASSERT_EQ(ReadTags(&mList, Bytes(vits->data.begin(), vits->data.end()), TDCurrentVersion()), kMgErrNone);
    TaggedItem* item = nullptr;
    ASSERT_EQ(TaggedDataFind(&mList, Name("owner"), &item), 0);
    EXPECT_EQ(StrOf(item->value), "fixtures");
    // The saved form written by SavedTags carries no flags, and here too the loaded tag has them
    // at 0.
    EXPECT_EQ(item->flags, 0);
}

} // namespace
