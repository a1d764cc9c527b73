// Tests of the preference exchange and update: the flattening routines of
// the standard types, the exchange list's round trip, every truncation and a
// table of malformed lists (74, nothing changes), and the update's
// write-back to the real preference file of a temporary target root, the
// server calls and the root password.
#include "qxsource/base/pref.h"

#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "mgsource/memory/memory.h"
#include "mgsource/settings/config.h"
#include "mgsource/settings/profile.h"
#include "mgsource/settings/rootpassword.h"
#include "platform/drives.h"
#include "platform/environ.h"
#include "qxsource/base/prefcomm.h"
#include "qxsource/base/prefflat.h"
#include "qxsource/base/prefseams.h"
#include "tests/support/report_capture.h"
#include "tests/support/seam_scope.h"
#include "tests/support/target_root.h"
#include "tests/support/test_path.h"

namespace {

using Bytes = std::vector<uChar>;

// ---- An independent list builder ----

void Put32(Bytes* b, int32 v) {
    // Going through uInt32 keeps the shifts defined for negative values: -1 gives FF FF FF FF. The
    // loop emits the highest byte first, so the order does not depend on the host.
    const uInt32 u = uInt32(v);
    for (int s = 24; s >= 0; s -= 8)
        b->push_back(uChar(u >> s));
}

// A size word of 4, then the value: IntField(4000) is 00 00 00 04 00 00 0F A0.
Bytes IntField(int32 v) {
    Bytes b;
    Put32(&b, 4);
    Put32(&b, v);
    return b;
}

// A size word of 0 with no bytes after it is how an item leaves out its value or its default. An
// omitted default keeps the one already in the default block.
Bytes NoField() {
    Bytes b;
    Put32(&b, 0);
    return b;
}

// A string list field: b, count, then the short strings.
Bytes ListField(const std::vector<std::string>& strings) {
    // The strings are gathered first because their total size is written ahead of them. Each is
    // one length byte and its characters, so a string here can have at most 255 characters.
    Bytes body;
    for (const std::string& s : strings) {
        body.push_back(uChar(s.size()));
        body.insert(body.end(), s.begin(), s.end());
    }
    Bytes b;
    // The field size also covers the two words that follow it, hence the 8. For {"+a"} the body is
    // 3 bytes, so the words are 11, 3 and 1 and the whole field is 15 bytes.
    Put32(&b, int32(body.size()) + 8);
    Put32(&b, int32(body.size()));
    Put32(&b, int32(strings.size()));
    b.insert(b.end(), body.begin(), body.end());
    return b;
}

// A password field: the text with its zero, count = its length with the zero.
Bytes TextField(const std::string& text) {
    Bytes b;
    // The terminating zero is counted: "s3cret" gives n = 7 and a field size of 15. An empty text
    // still has n = 1, which keeps it different from NoField().
    const int32 n = int32(text.size()) + 1;
    Put32(&b, n + 8);
    Put32(&b, n);
    Put32(&b, n);
    b.insert(b.end(), text.begin(), text.end());
    b.push_back(0);
    return b;
}

using qxtest::TextPath;

Bytes PathField(const char* text) {
    // The first FFlattenPath call has no buffer and only yields the size; the second one writes.
    // The path can go right after that, since the bytes are a copy.
    Path p = TextPath(text);
    Bytes flat(static_cast<size_t>(FFlattenPath(p, nullptr)));
    FFlattenPath(p, flat.data());
    FDestroyPath(&p);
    Bytes b;
    Put32(&b, int32(flat.size()));
    b.insert(b.end(), flat.begin(), flat.end());
    return b;
}

// Both fields carry their own size word already, so List() only joins them. This lets a test put a
// damaged field into an otherwise correct list.
struct Item {
    int32 id;
    Bytes value;
    Bytes dflt;
};

// The list is a count word, then id, value and default for each item. An item with an IntField
// value and a NoField default takes 4 + 8 + 4 = 16 bytes.
Bytes List(const std::vector<Item>& items) {
    Bytes b;
    Put32(&b, int32(items.size()));
    for (const Item& it : items) {
        Put32(&b, it.id);
        b.insert(b.end(), it.value.begin(), it.value.end());
        b.insert(b.end(), it.dflt.begin(), it.dflt.end());
    }
    return b;
}

// The snapshot the tests compare to prove that nothing changed. The end pointer check ties
// FlattenPrefValues to FlatPrefValuesSize: if they disagreed, the buffer would be overrun or
// partly unwritten. Only exchanged items show up in it, and one whose value word is -1 does not.
Bytes BlockImage() {
    Bytes b(static_cast<size_t>(FlatPrefValuesSize()));
    uChar* end = FlattenPrefValues(b.data());
    EXPECT_EQ(b.data() + b.size(), end);
    return b;
}

using qxtest::PathText;

// ---- The flattening routines of the standard types ----

class PrefFlatTest : public ::testing::Test {
protected:
    // The tests make handles and paths, so the memory manager has to be up before the first of
    // them.
    void SetUp() override { ASSERT_EQ(kMgErrNone, MemInit()); }
};

TEST_F(PrefFlatTest, NumericValuesAreBigEndian) {
    int32 i = 0x01020304;
    int16 s = -2;
    double d = 1.0;
    float c[2] = {1.0f, -2.0f};
    // Each row gives a type code, a value in memory and its expected bytes. The int16 -2 becomes
    // FF FE, the double 1.0 starts with 3F F0, and code 12 takes both floats of the pair, 3F 80 00
    // 00 and C0 00 00 00.
    struct Case {
        int32 code;
        void* value;
        Bytes expect;
    } cases[] = {
        {3, &i, {1, 2, 3, 4}},
        {2, &s, {0xFF, 0xFE}},
        {0x16, &s, {0xFF, 0xFE}}, // an enumeration code acts as U16
        {10, &d, {0x3F, 0xF0, 0, 0, 0, 0, 0, 0}},
        {12, c, {0x3F, 0x80, 0, 0, 0xC0, 0, 0, 0}},
    };
    for (const Case& k : cases) {
        const TypeDesc* td = StdTDNumeric(k.code);
        ASSERT_NE(nullptr, td);
        ASSERT_EQ(int32(k.expect.size()), FlatSize(k.value, td));
        Bytes out(k.expect.size());
        EXPECT_EQ(out.data() + out.size(), FlattenData(k.value, td, out.data()));
        EXPECT_EQ(k.expect, out) << "code " << k.code;
        // Sixteen bytes hold the largest value of the table, which takes eight.
        uChar back[16] = {};
        // Starting from an error value shows that a successful read really stores kMgErrNone and
        // does not just leave the place alone.
        MgErr err = 1;
        EXPECT_EQ(int32(out.size()), UnflattenFromBuffer(out.data(), 0, td, back, int32(out.size()), 0, &err));
        EXPECT_EQ(kMgErrNone, err);
        EXPECT_EQ(0, std::memcmp(back, k.value, out.size()));
        // With one byte too few the read must consume nothing and answer 74, not deliver a partial
        // value.
        EXPECT_EQ(0, UnflattenFromBuffer(out.data(), 0, td, back, int32(out.size()) - 1, 0, &err));
        EXPECT_EQ(kMgErrCorrupt, err);
    }
    // Codes without a descriptor give null, which is why the loop above asserts the pointer before
    // it is used.
    EXPECT_EQ(nullptr, StdTDNumeric(0));
    EXPECT_EQ(nullptr, StdTDNumeric(31));
    EXPECT_EQ(-1, FlatSize(&d, StdTDNumeric(11))); // extended values need their stored form
}

TEST_F(PrefFlatTest, HandlesRoundTripAndEveryTruncationFails) {
    // A CPStr list, a CPStr text, a path and an array of paths, each written,
    // read back, and read from every shorter prefix.
    CPStrHandle list = nullptr;
    // The first four bytes of a ListField are the size word of the exchange list and not part of
    // the flattened type, so they are cut off. The three strings take 3 + 10 + 1 = 14 bytes, which
    // makes listFlat 22 bytes long.
    const Bytes listFlat = [] {
        Bytes f = ListField({"+*", "-10.0.0.1", ""});
        return Bytes(f.begin() + 4, f.end());
    }();
    MgErr err = kMgErrNone;
    ASSERT_EQ(int32(listFlat.size()),
              UnflattenFromBuffer(listFlat.data(), 0, StdTDCPStrHandle(), &list, int32(listFlat.size()), 0, &err));
    ASSERT_EQ(kMgErrNone, err);
    EXPECT_EQ(3, (*list)->cnt);
    // In memory the byte total b is dropped, leaving the 4-byte count, the 14 string bytes and one
    // byte more: 22 - 8 + 5 = 19.
    EXPECT_EQ(int32(listFlat.size()) - 8 + 5, AZGetHandleSize(reinterpret_cast<UHandle>(list)));

    // Room for the count word and two elements of 4 bytes each. The clearing allocation keeps the
    // elements null until the paths are stored.
    auto paths = reinterpret_cast<PathArrayHandle>(DSNewHClr(4 + 2 * 4));
    (*paths)->count = 2;
    (*paths)->elt[0] = TextPath("C:\\a\\b.txt");
    (*paths)->elt[1] = TextPath("C:\\");
    Path path = TextPath("C:\\www\\root");

    struct Case {
        const char* name;
        const TypeDesc* td;
        void* value;
    } cases[] = {
        {"list", StdTDCPStrHandle(), &list},
        {"path", StdTDPath(), &path},
        {"paths", StdTDPathArray(), &paths},
    };
    // One loop serves all three types because each value is a single handle reached through a void
    // pointer. Flattening the value that was read back and comparing the bytes stands in for a
    // comparison routine per type.
    for (const Case& c : cases) {
        const int32 n = FlatSize(c.value, c.td);
        ASSERT_GT(n, 0) << c.name;
        Bytes flat(static_cast<size_t>(n));
        ASSERT_EQ(flat.data() + n, FlattenData(c.value, c.td, flat.data())) << c.name;
        void* back = nullptr;
        ASSERT_EQ(n, UnflattenFromBuffer(flat.data(), 0, c.td, &back, n, 0, &err)) << c.name;
        Bytes again(static_cast<size_t>(n));
        ASSERT_EQ(again.data() + n, FlattenData(&back, c.td, again.data()));
        EXPECT_EQ(flat, again) << c.name;
        for (int32 len = 0; len < n; ++len) {
            // The destination starts out holding a good handle, so the check below shows that a
            // failed read does not store into it.
            void* keep = back;
            err = kMgErrNone;
            EXPECT_EQ(0, UnflattenFromBuffer(flat.data(), 0, c.td, &keep, len, 0, &err)) << c.name << " " << len;
            EXPECT_EQ(kMgErrCorrupt, err) << c.name << " " << len;
            EXPECT_EQ(back, keep);
        }
        // Each type needs its own release: the string list belongs to the AZ routines, a path to
        // FDestroyPath and the array to the DS routines.
        if (c.td == StdTDCPStrHandle()) {
            AZDisposeHandle(static_cast<UHandle>(back));
        } else if (c.td == StdTDPath()) {
            Path p = static_cast<Path>(back);
            FDestroyPath(&p);
        } else {
            auto h = static_cast<PathArrayHandle>(back);
            // The array owns its paths. They go first, since their handles can no longer be
            // reached once the array is disposed of.
            for (int32 i = 0; i < (*h)->count; ++i)
                FDestroyPath(&(*h)->elt[i]);
            DSDisposeHandle(reinterpret_cast<UHandle>(h));
        }
    }
    // The round trips above would also pass if writer and reader shared the same mistake.
    // Comparing with the bytes of the independent builder pins the format itself.
    EXPECT_EQ(listFlat, [&] {
        Bytes f(static_cast<size_t>(FlatSize(&list, StdTDCPStrHandle())));
        FlattenData(&list, StdTDCPStrHandle(), f.data());
        return f;
    }());
    AZDisposeHandle(reinterpret_cast<UHandle>(list));
    FDestroyPath(&path);
    for (int32 i = 0; i < 2; ++i)
        FDestroyPath(&(*paths)->elt[i]);
    DSDisposeHandle(reinterpret_cast<UHandle>(paths));
}

TEST_F(PrefFlatTest, CPStrCountsMustAgreeWithTheirBytes) {
    // The last member selects the text reading, in which the count is a number of bytes and not of
    // strings. In "string past b" the length byte says 3 while b leaves 1 byte for it; in "bytes
    // left over" one string uses 2 of the 3 bytes.
    struct Case {
        const char* name;
        Bytes flat;
        bool text;
    } cases[] = {
        {"negative b", {0xFF, 0xFF, 0xFF, 0xFF, 0, 0, 0, 0}, false},
        {"negative count", {0, 0, 0, 0, 0xFF, 0xFF, 0xFF, 0xFF}, false},
        {"b past the end", {0, 0, 0, 9, 0, 0, 0, 1, 3, 'a'}, false},
        {"string past b", {0, 0, 0, 2, 0, 0, 0, 1, 3, 'a'}, false},
        {"count above strings", {0, 0, 0, 2, 0, 0, 0, 2, 1, 'a'}, false},
        {"bytes left over", {0, 0, 0, 3, 0, 0, 0, 1, 1, 'a', 'b'}, false},
        {"text count above b", {0, 0, 0, 2, 0, 0, 0, 3, 'a', 0}, true},
    };
    for (const Case& c : cases) {
        // The handle starts as null and must stay null, so a failed read leaves nothing to dispose
        // of.
        CPStrHandle h = nullptr;
        MgErr err = kMgErrNone;
        EXPECT_EQ(0, UnFlattenCPStrHandle(c.flat.data(), int32(c.flat.size()), &h, c.text, &err)) << c.name;
        EXPECT_EQ(kMgErrCorrupt, err) << c.name;
        EXPECT_EQ(nullptr, h);
    }
    qxtest::ReportCapture reports;
    MgErr err = kMgErrNone;
    // A missing destination is a caller's mistake and not bad data, so it is reported as well as
    // answered with 0.
    EXPECT_EQ(0, UnFlattenCPStrHandle(cases[0].flat.data(), 8, nullptr, false, &err));
    EXPECT_EQ(1, reports.Count("UnFlattenCPStrHandle: invalid data pointer"));
    // A handle whose strings overrun it cannot be sent.
    auto bad = reinterpret_cast<CPStrHandle>(AZNewHClr(6));
    (*bad)->cnt = 1;
    (*bad)->str[0] = 200;
    // The handle has 6 bytes: the count word, a length byte of 200 and a single byte after it. The
    // size routine has to compare the lengths with the handle's real size before it trusts them.
    EXPECT_EQ(-1, FlatCPStrHandleSize(bad));
    EXPECT_EQ(1, reports.Count("FlatCPStrHandleSize: invalid CPStrHandle"));
    AZDisposeHandle(reinterpret_cast<UHandle>(bad));
}

// ---- The exchange list and the update ----

class PrefTest : public ::testing::Test {
protected:
    // The target root is set before CfgInit, so that C: paths lead into the temporary directory
    // from then on. Finishing the preference block before starting it drops what an earlier test
    // left, and each test begins with the defaults.
    void SetUp() override {
        ASSERT_EQ(kMgErrNone, MemInit());
        pl::SetTargetRoot(mRoot.Dir().c_str());
        pl::ResetEnvironment();
        ASSERT_EQ(kMgErrNone, CfgInit());
        RootPasswordSetIterations(1000);
        AppPrefBlockFini();
        AppPrefBlockInit();
        MgrPrefBlockInit();
        PrefServerRecording() = PrefServerRecord{};
        // The servers are the recording stand-in.
        gPrefServerSeams.Install(nullptr);
    }
    // The preference block and the configuration are finished while the target root is still set.
    // mRoot is a member and outlives this method, so its directory is still there when the root is
    // unset.
    void TearDown() override {
        AppPrefBlockFini();
        gPrefServerSeams.Remove();
        PrefServerRecording() = PrefServerRecord{};
        RootPasswordSetIterations(0);
        CfgFini();
        pl::ResetEnvironment();
        pl::SetTargetRoot(nullptr);
    }
    // The same file that Stored() reads as C:\kq-rt.ini, named by its place on the host, for tests
    // that look at its raw text.
    std::string PrefHost() const { return mRoot.Host("C/kq-rt.ini"); }
    std::string Stored(const char* key) {
        char buf[512];
        GetPrivateProfileStringA("qxrt", key, "<none>", buf, sizeof buf, "C:\\kq-rt.ini");
        return buf;
    }
    // Besides passing the error on, this checks that a successful update consumed the list to its
    // last byte. The -1 put in beforehand cannot pass for a length if the routine leaves the place
    // alone.
    MgErr Apply(const Bytes& list, bool password = false) {
        int32 used = -1;
        const MgErr err = ApplyHostPreferences(list.data(), int32(list.size()), password, &used);
        if (err == kMgErrNone) {
            EXPECT_EQ(int32(list.size()), used);
        }
        return err;
    }
    // This refers to the live record and is no copy: clearing or replacing the record also empties
    // what the next call of this method shows.
    const std::vector<std::string>& Calls() { return PrefServerRecording().calls; }

    qxtest::TempTargetRoot mRoot;
};

// A list touching every kind of item.
Bytes RichList() {
    // Integers with and without a difference from their default, string lists and paths. Later
    // tests find item 207 at block offset 836, 229 at 940 and 230 at 952.
    return List({
        {207, IntField(4000), IntField(3363)},
        {229, IntField(0), IntField(0)},
        {214, ListField({"+localhost", "-*"}), NoField()},
        {230, PathField("C:\\www"), NoField()},
        {246, ListField({"+*"}), NoField()},
        {263, PathField("C:\\data\\x.log"), NoField()},
        {264, IntField(1), IntField(0)},
    });
}

TEST_F(PrefTest, FlattenedListHasEveryExchangedItemWithDefaults) {
    const Bytes image = BlockImage();
    ASSERT_GE(image.size(), 4u);
    // The first word counts the items. The 24 bytes compared next are a different 24: this count
    // word, the id and two integer fields, 4 + 4 + 8 + 8.
    EXPECT_EQ(24, FlatGetInt32(image.data()));
    // The first item: 206, value 0, default 0.
    EXPECT_EQ(Bytes({0, 0, 0, 24, 0, 0, 0, 206, 0, 0, 0, 4, 0, 0, 0, 0, 0, 0, 0, 4, 0, 0, 0, 0}),
              Bytes(image.begin(), image.begin() + 24));
    // An item whose value word is -1 is left out.
    PrefSetInt32(AppPrefBlock(), 836, -1);
    // Offset 836 belongs to item 207. The count falls along with the omitted item, so a reader
    // never waits for an item that was not written.
    EXPECT_EQ(23, FlatGetInt32(BlockImage().data()));
}

TEST_F(PrefTest, ListRoundTrip) {
    const Bytes rich = RichList();
    int32 used = 0;
    // InterpPrefValues only fills the blocks. Writing the file and calling the servers is left to
    // ApplyHostPreferences.
    ASSERT_EQ(kMgErrNone, InterpPrefValues(rich.data(), int32(rich.size()), PrefStandardList(), &used));
    EXPECT_EQ(int32(rich.size()), used);
    EXPECT_EQ(4000, PrefGetInt32(AppPrefBlock(), 836));
    EXPECT_EQ("C:\\www", PathText(static_cast<Path>(PrefGetHandle(AppPrefBlock(), 952))));
    const Bytes image = BlockImage();

    // Read into fresh blocks, the image is the same again.
    AppPrefBlockFini();
    AppPrefBlockInit();
    // The fresh blocks must differ from the image first; otherwise the read that follows would
    // prove nothing.
    ASSERT_NE(image, BlockImage());
    ASSERT_EQ(kMgErrNone, InterpPrefValues(image.data(), int32(image.size()), PrefStandardList(), &used));
    EXPECT_EQ(int32(image.size()), used);
    EXPECT_EQ(image, BlockImage());
}

TEST_F(PrefTest, EveryTruncationAnswers74AndChangesNothing) {
    const Bytes rich = RichList();
    // Give the block handles of its own, so that "nothing changes" covers them.
    int32 used = 0;
    // Items 222 and 236 do not occur in RichList(), so their handles could only change through a
    // failed read that touched more than it should.
    const Bytes start = List({{222, ListField({"+a"}), NoField()}, {236, PathField("C:\\log"), NoField()}});
    ASSERT_EQ(kMgErrNone, InterpPrefValues(start.data(), int32(start.size()), PrefStandardList(), &used));
    const Bytes before = BlockImage();
    // Every length from 0 to one byte short of the whole list is tried with both the plain read
    // and the full update. The lengths include cuts that fall exactly between two items, where
    // only the count shows that something is lacking.
    for (size_t len = 0; len < rich.size(); ++len) {
        EXPECT_EQ(kMgErrCorrupt, InterpPrefValues(rich.data(), int32(len), PrefStandardList(), &used)) << len;
        EXPECT_EQ(kMgErrCorrupt, ApplyHostPreferences(rich.data(), int32(len), true, &used)) << len;
        EXPECT_EQ(0, used);
    }
    // One comparison after the loop is enough, since the blocks would keep a change made by any of
    // the attempts.
    EXPECT_EQ(before, BlockImage());
    EXPECT_TRUE(Calls().empty());
    EXPECT_EQ("<none>", Stored("token179"));
}

TEST_F(PrefTest, MalformedListsAnswer74AndChangeNothing) {
    Bytes bigCount;
    Put32(&bigCount, 0x7FFFFFFF);
    Bytes negCount;
    Put32(&negCount, -1);
    Bytes negField = List({{207, IntField(1), IntField(1)}});
    // Offset 8 follows the list's count word and the item's id. The size word 00 00 00 04 becomes
    // FF 00 00 04.
    negField[8] = 0xFF; // the value's count becomes negative
    // The field is consistent in itself, with two bytes announced and two present, but too short
    // for the int32 that item 207 holds.
    Bytes shortInt = List({{207, {0, 0, 0, 2, 0, 1}, NoField()}});
    Bytes badPath = PathField("C:\\x");
    // Offset 4 is the first byte after the field's size word, where the flattened path begins.
    badPath[4] = 'Q'; // tag
    Bytes badList = ListField({"ab"});
    // Offset 12 follows the field size, b and the count and is the length byte of "ab". It now
    // claims 9 characters where b covers 3 bytes in all.
    badList[12] = 9; // the string runs past b
    // Two rows put a good item 207 with the value 5 before the broken one. They show that a list
    // is checked as a whole before anything of it is stored.
    struct Case {
        const char* name;
        Bytes list;
    } cases[] = {
        {"huge count", bigCount},
        {"negative count", negCount},
        {"negative field size", negField},
        {"int32 of two bytes", shortInt},
        {"path with a bad tag", List({{207, IntField(5), NoField()}, {230, badPath, NoField()}})},
        {"string list overrun", List({{207, IntField(5), NoField()}, {214, badList, NoField()}})},
        {"field past the end", List({{207, {0, 0, 0, 99, 0, 0, 0, 5}, NoField()}})},
    };
    const Bytes before = BlockImage();
    for (const Case& c : cases) {
        int32 used = -1;
        EXPECT_EQ(kMgErrCorrupt, InterpPrefValues(c.list.data(), int32(c.list.size()), PrefStandardList(), &used))
            << c.name;
        EXPECT_EQ(kMgErrCorrupt, ApplyHostPreferences(c.list.data(), int32(c.list.size()), false, &used)) << c.name;
        EXPECT_EQ(before, BlockImage()) << c.name;
    }
    EXPECT_TRUE(Calls().empty());
    qxtest::ReportCapture reports;
    int32 used = -1;
    // A null list is an argument error and not corrupt data. The used length is still set, from -1
    // to 0.
    EXPECT_EQ(kMgErrArg, InterpPrefValues(nullptr, 10, PrefStandardList(), &used));
    EXPECT_EQ(0, used);
    EXPECT_EQ(1, reports.Count("InterpPrefValues: invalid pointer"));
}

TEST_F(PrefTest, UnknownItemsAreSkippedByTheirSizedFields) {
    // A size word of 6 and six bytes that form no known type. The reader can step over them by the
    // size alone.
    Bytes junk = {0, 0, 0, 6, 1, 2, 3, 4, 5, 6};
    const Bytes list = List({{999, junk, IntField(7)}, {207, IntField(1234), NoField()}});
    qxtest::ReportCapture reports;
    int32 used = 0;
    ASSERT_EQ(kMgErrNone, InterpPrefValues(list.data(), int32(list.size()), PrefStandardList(), &used));
    EXPECT_EQ(int32(list.size()), used);
    EXPECT_EQ(1234, PrefGetInt32(AppPrefBlock(), 836));
    EXPECT_EQ(3363, PrefGetInt32(AppPrefDefaults(), 836)); // no default given: unchanged
    // The unknown item is reported once, although its value and its default are both passed over.
    EXPECT_EQ(1, reports.Count("IndexToDesc: Unsupported tokenIndex."));
    EXPECT_EQ(0, IndexToType(999));
    EXPECT_EQ(kPrefTypePath, IndexToType(230));
    // An unknown type gives a null descriptor and a report, whereas an unknown item gives type 0.
    EXPECT_EQ(nullptr, TypeToTDP(77));
    EXPECT_EQ(1, reports.Count("Invalid type in TypeToTDP()"));
    EXPECT_EQ(StdTDCPStrHandle(), TypeToTDP(kPrefTypeCPStr));
    EXPECT_EQ(StdTDNumeric(3), TypeToTDP(3));
}

TEST_F(PrefTest, ChangedSettingsAreWrittenAndDefaultsRemoved) {
    // Item 207 is stored under token179 and item 264 under token243. A Boolean item is written as
    // the word True and not as 1.
    ASSERT_EQ(kMgErrNone, Apply(List({{207, IntField(4000), NoField()}, {264, IntField(1), NoField()}})));
    EXPECT_EQ("4000", Stored("token179"));
    EXPECT_EQ("True", Stored("token243"));
    // Back at its default: the key goes.
    ASSERT_EQ(kMgErrNone, Apply(List({{207, IntField(3363), NoField()}, {264, IntField(1), NoField()}})));
    // 3363 is the default of item 207, so the key is removed instead of being written with that
    // number. Item 264 was sent again and keeps its key.
    EXPECT_EQ("<none>", Stored("token179"));
    EXPECT_EQ("True", Stored("token243"));
}

TEST_F(PrefTest, AListThatChangesNothingWritesNothing) {
    ASSERT_EQ(kMgErrNone, Apply(BlockImage()));
    // Reading the raw file finds a key of any item, where Stored() would have to be asked for each
    // one by name.
    std::string text = qxtest::ReadFile(PrefHost());
    EXPECT_EQ(std::string::npos, text.find("token")) << text;
    // The TCP VI server is restarted on every update.
    EXPECT_EQ(std::vector<std::string>{"TCPServerRestart"}, Calls());
    // Manager word 30 differs from its never-refreshed saved copy when set.
    MgrPrefBlock()[30] = 5;
    // The image is taken after the word was set, so the list itself brings nothing new. The write
    // comes from the difference to the saved copy.
    ASSERT_EQ(kMgErrNone, Apply(BlockImage()));
    EXPECT_EQ("5", Stored("token79"));
}

TEST_F(PrefTest, AccessListsReachTheServers) {
    // The recorded TCP server counts as running here, which is the state in which the list of item
    // 214 is passed on to it.
    PrefServerRecording().tcpRunning = true;
    ASSERT_EQ(kMgErrNone, Apply(List({{214, ListField({"+a", "-b"}), NoField()},
                                      {222, ListField({"+vi"}), NoField()},
                                      {238, ListField({"+w"}), NoField()},
                                      {254, ListField({"+h"}), NoField()}})));
    // The order is part of the expectation: the restart comes first, then the access calls. The
    // call for 2 carries none although item 238 sends a list.
    EXPECT_EQ((std::vector<std::string>{"TCPServerRestart", "QXSSpecifyTcpAccess 0 list", "QXSSpecifyViAccess 1 list",
                                        "QXSSpecifyTcpAccess 2 none", "QXSSpecifyTcpAccess 4 list"}),
              Calls());
    EXPECT_NE("<none>", Stored("token181"));
    EXPECT_NE("<none>", Stored("token240"));
    // Sending the same lists again changes nothing but the restart.
    PrefServerRecording().calls.clear();
    PrefServerRecording().tcpRunning = false;
    // The image repeats the lists just applied, so the comparison with the saved values finds no
    // difference and no access call follows.
    ASSERT_EQ(kMgErrNone, Apply(BlockImage()));
    EXPECT_EQ(std::vector<std::string>{"TCPServerRestart"}, Calls());
    // An emptied list is removed and the stopped server's table emptied.
    PrefServerRecording().calls.clear();
    // Item 214 is left out, which counts as an emptied list. The other three are sent again
    // unchanged and so cause no calls.
    ASSERT_EQ(kMgErrNone, Apply(List({{222, ListField({"+vi"}), NoField()},
                                      {238, ListField({"+w"}), NoField()},
                                      {254, ListField({"+h"}), NoField()}})));
    EXPECT_EQ((std::vector<std::string>{"TCPServerRestart", "QXSSpecifyTcpAccess 0 none"}), Calls());
    EXPECT_EQ("<none>", Stored("token181"));
}

// The seams are plain function pointers and cannot carry state, so the caught text goes into a
// global. It keeps only the latest alert and survives from test to test, which is why each test
// sets it first.
std::string gAlert;
void CatchAlert(const char* text) {
    gAlert = text;
}
// Gives a text that names its own source: string 4 of list 309 reads L309.4. The tests can check
// which strings were chosen without knowing their wording.
std::string IndString(int32 list, int32 index) {
    return "L" + std::to_string(list) + "." + std::to_string(index);
}
// Token names still come from kPrefAppLeast, so the keys in the file stay token208 and the like
// while the texts and alerts are replaced.
std::string TokenName(int32 token) {
    return kPrefAppLeast.tokenName(token);
}
// The application's texts, and its alerts caught.
constexpr PrefAppSeams kCatchingApp{&TokenName, &IndString, &CatchAlert};

TEST_F(PrefTest, WebServerFollowsItsSettings) {
    qxtest::SeamScope app(gPrefAppSeams, &kCatchingApp);
    // Enabling on a port in use: the setting stays 0, in the block and the file.
    PrefServerRecording().webStartError = 60;
    gAlert.clear();
    // The update itself succeeds although the web server does not start. The failure shows in the
    // alert and in the setting falling back to 0.
    ASSERT_EQ(kMgErrNone, Apply(List({{229, IntField(1), NoField()}})));
    EXPECT_EQ(0, PrefGetInt32(AppPrefBlock(), 940));
    EXPECT_EQ("<none>", Stored("token208"));
    // Error 60 adds a second string to the general one, joined by a space and ended by a newline.
    EXPECT_EQ("L309.4 L309.6\n", gAlert);

    // A new record also clears webStartError, so the server can start this time.
    PrefServerRecording() = PrefServerRecord{};
    ASSERT_EQ(kMgErrNone, Apply(List({{229, IntField(1), NoField()},
                                      {230, PathField("C:\\www"), NoField()},
                                      {236, PathField("C:\\www.log"), NoField()},
                                      {235, IntField(1), NoField()}})));
    EXPECT_TRUE(PrefServerRecording().webRunning);
    EXPECT_EQ("True", Stored("token208"));
    EXPECT_EQ("True", Stored("token209"));
    EXPECT_NE("<none>", Stored("token211"));
    EXPECT_NE("<none>", Stored("token210"));
    // The root directory and the log path are set before the server starts, and the log is
    // switched on after it.
    EXPECT_EQ((std::vector<std::string>{"TCPServerRestart", "WebServerSetRootDir", "WebServerSetLogPath",
                                        "WebServerSetStatus 1", "WebServerEnableLog 1",
                                        // a running web server has its host list re-specified
                                        "QXSSpecifyTcpAccess 2 none"}),
              Calls());

    // A new port restarts the running server; the paths stay as they were.
    PrefServerRecording().calls.clear();
    // Every earlier setting is repeated so that the port is the only difference. The calls below
    // then have no directory, log path or log switch among them.
    ASSERT_EQ(kMgErrNone, Apply(List({{229, IntField(1), NoField()},
                                      {230, PathField("C:\\www"), NoField()},
                                      {236, PathField("C:\\www.log"), NoField()},
                                      {235, IntField(1), NoField()},
                                      {231, IntField(8080), NoField()}})));
    EXPECT_EQ((std::vector<std::string>{"TCPServerRestart", "WebServerSetStatus 0", "WebServerSetStatus 1",
                                        "QXSSpecifyTcpAccess 2 none"}),
              Calls());
    EXPECT_EQ("8080", Stored("token212"));
}

TEST_F(PrefTest, ReportWebServerErrorTexts) {
    qxtest::SeamScope app(gPrefAppSeams, &kCatchingApp);
    // A text no alert produces, so that error 0 is seen to raise no alert at all, not even an
    // empty one.
    gAlert = "untouched";
    ReportWebServerError(0);
    EXPECT_EQ("untouched", gAlert);
    ReportWebServerError(56);
    // Error 56 has no string of its own and gets only the general one, unlike error 60 above.
    EXPECT_EQ("L309.4\n", gAlert);
}

TEST_F(PrefTest, RootPasswordIsSetAndClearedWithThePasswordFlag) {
    // Item 260 carries the new password and 261 the present one. No password is set yet, so 261
    // can be left out.
    ASSERT_EQ(kMgErrNone, Apply(List({{260, TextField("s3cret"), NoField()}}), true));
    EXPECT_EQ(0, RootPasswordVerify("other"));
    EXPECT_EQ(1, RootPasswordVerify("s3cret"));
    // The clear texts do not stay in the block and are never sent back.
    EXPECT_EQ(nullptr, PrefGetHandle(AppPrefBlock(), kPrefNewPasswordOffset));
    const Bytes image = BlockImage();
    // The whole image is searched as raw bytes, so the text would be found in whatever item it was
    // sent.
    EXPECT_EQ(std::string::npos, std::string(image.begin(), image.end()).find("s3cret"));

    // Without the flag the items are ignored.
    ASSERT_EQ(kMgErrNone, Apply(List({{260, TextField("x"), NoField()}, {261, TextField("s3cret"), NoField()}})));
    EXPECT_EQ(1, RootPasswordVerify("s3cret"));
    // A wrong present password changes nothing; an empty new one clears.
    ASSERT_EQ(kMgErrNone,
              Apply(List({{260, TextField("next"), NoField()}, {261, TextField("wrong"), NoField()}}), true));
    EXPECT_EQ(1, RootPasswordVerify("s3cret"));
    // An empty TextField still holds its zero byte and so counts as a given, empty password.
    // NoField() would mean that none was sent.
    ASSERT_EQ(kMgErrNone, Apply(List({{260, TextField(""), NoField()}, {261, TextField("s3cret"), NoField()}}), true));
    // With the password cleared, verification accepts any text.
    EXPECT_EQ(1, RootPasswordVerify("anything"));
}

TEST(PrefBlocks, ManagerDefaults) {
    MgrPrefBlockInit();
    const int32* w = MgrPrefBlock();
    EXPECT_EQ(0xB3B3B3, w[5]);
    EXPECT_EQ(0xFFFFFF, w[7]);
    EXPECT_EQ(0xFFFFFF, w[9]);
    EXPECT_EQ(100, w[31]);
    EXPECT_EQ(100, w[53]);
    EXPECT_EQ(1, w[45]); // the stand-in kernel reports major version 4
    // Counting the ones over the whole block also catches a Boolean default that is set in a wrong
    // word, which checks of single words would miss.
    int ones = 0;
    for (int32 i = 0; i < kMgrPrefWords; ++i)
        ones += w[i] == 1 ? 1 : 0;
    EXPECT_EQ(18, ones); // the 17 Boolean defaults and word 45
}

} // namespace
