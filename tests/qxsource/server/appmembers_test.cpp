// The local application's properties and methods as a VI Server client
// reaches them through AppRefAttrVector and AppRefDoMethod: the property
// table, vectors that fail part-way, remote callers, the access-list
// replacement with its preference-file key, the service-locator update, and
// the methods that read VI files or install VIs.
#include <gtest/gtest.h>

#include <cstring>
#include <ostream>
#include <string>
#include <vector>

#include "mgsource/files/filemgr.h"
#include "mgsource/resources/resource.h"
#include "mgsource/settings/config.h"
#include "platform/drives.h"
#include "platform/environ.h"
#include "qxapi/memory.h"
#include "qxapi/strings.h"
#include "qxdata/td.h"
#include "qxsource/conn/accesstables.h"
#include "qxsource/conn/ownnameseams.h"
#include "qxsource/server/appprops.h"
#include "qxsource/vi/appconfig.h"
#include "tests/qxsource/conn/vref_test_util.h"
#include "tests/support/seam_scope.h"
#include "tests/support/target_root.h"
#include "tests/support/test_path.h"
#include "tools/resfixture/resfixture.h"

namespace {

using qxtest::VIServerTest;

// A null handle and a handle to null both give the empty string. The text is taken by its count,
// not up to a zero byte.
std::string LStrText(LStrHandle h) {
    return h && *h ? std::string(reinterpret_cast<const char*>((*h)->str), size_t((*h)->cnt)) : std::string();
}

// An array handle of long strings, as a diagram passes a list.
UHandle StringArray(const std::vector<std::string>& texts) {
    // The block starts with a four-byte count, followed by one four-byte string handle per
    // element, so two strings take 12 bytes. This and the copies below rely on handles being four
    // bytes wide.
    UHandle h = DSNewHClr(int32(4 + 4 * texts.size()));
    const int32 n = int32(texts.size());
    std::memcpy(*h, &n, 4);
    for (int32 i = 0; i < n; ++i) {
        LStrHandle s = nullptr;
        LStrFromPtr(&s, int32(texts[size_t(i)].size()), texts[size_t(i)].data());
        // Copies the handle itself, not the text: the array now owns the string, and FreeArray
        // disposes both.
        std::memcpy(*h + 4 + 4 * i, &s, 4);
    }
    return h;
}

// Copies the texts out and leaves the array as it was, so the caller still has to pass it to
// FreeArray. A null array reads as an empty list.
std::vector<std::string> ArrayTexts(UHandle h) {
    std::vector<std::string> out;
    if (!h) return out;
    int32 n = 0;
    std::memcpy(&n, *h, 4);
    for (int32 i = 0; i < n; ++i) {
        LStrHandle s = nullptr;
        std::memcpy(&s, *h + 4 + 4 * i, 4);
        out.push_back(LStrText(s));
    }
    return out;
}

// Disposes the strings before the array block, because the block holds the only handles to them.
// Null elements are skipped, and a null array is accepted.
void FreeArray(UHandle h) {
    if (!h) return;
    int32 n = 0;
    std::memcpy(&n, *h, 4);
    for (int32 i = 0; i < n; ++i) {
        UHandle s = nullptr;
        std::memcpy(&s, *h + 4 + 4 * i, 4);
        if (s) DSDisposeHandle(s);
    }
    DSDisposeHandle(h);
}

// Runs each case against its own temporary target root, freshly initialised settings and a fixed
// own name. Get, Set and Method go through the public entry points, so option checks and error
// reporting are tested along with the members themselves.
class AppMembersTest : public VIServerTest {
protected:
    // The root and the environment are in place before CfgInit, and the settings before the server
    // and the application members. A failed ASSERT here skips the test body, but TearDown still
    // runs.
    void SetUp() override {
        pl::SetTargetRoot(mRoot.Dir().c_str());
        pl::ResetEnvironment();
        ASSERT_EQ(CfgInit(), kMgErrNone);
        VIServerTest::SetUp();
        ASSERT_EQ(AppMembersInit(), kMgErrNone);
        // The default list of property 27 is built from this name, so the access-list test can
        // expect "+rt-target.lab" on whatever machine it runs.
        mOwnName.Use({[](int32) { return std::string("rt-target.lab"); }});
    }
    // Takes things down roughly in reverse: application members first, settings after the server,
    // and the target root last. The access tables are dropped here too, so that a list set by one
    // case does not reach the next.
    void TearDown() override {
        AppMembersUninit();
        QxAccessTablesUninit();
        mOwnName.Restore();
        VIServerTest::TearDown();
        CfgFini();
        pl::ResetEnvironment();
        pl::SetTargetRoot(nullptr);
    }

    // One property through the front door (local caller unless told).
    MgErr Get(int32 id, void* data, uInt32 options = kVIRefOptLocal) { return Vector(id, data, true, options); }
    MgErr Set(int32 id, void* data, uInt32 options = kVIRefOptLocal) { return Vector(id, data, false, options); }
    // Sends a vector of one entry. An entry's failure does not show in the call's own result, so
    // both codes are looked at and the call's error wins. Setting property 2, for instance, makes
    // the call return kMgErrNone with 1028 in entryErr, and 1028 is what the test sees.
    MgErr Vector(int32 id, void* data, bool get, uInt32 options) {
        QXAttrEntry e = {get ? 1u : 0u, id, nullptr, 0, data};
        MgErr entryErr = kMgErrNone;
        int32 failIndex = 0;
        MgErr err = AppRefAttrVector(kThisAppRefnum, 1, &e, options, &entryErr, nullptr, nullptr, &failIndex);
        return err ? err : entryErr;
    }
    // Parameters are matched by position, so a nullptr in the list holds the slot of a parameter
    // or result the test leaves out; dropping it would shift the ones behind it. An empty list is
    // sent as a count of 0.
    MgErr Method(int32 id, std::vector<void*> params, uInt32 options = kVIRefOptLocal) {
        std::vector<QXAttrEntry> vec;
        for (void* p : params)
            vec.push_back({0, 0, nullptr, 0, p});
        return AppRefDoMethod(kThisAppRefnum, id, int32(vec.size()), vec.data(), options, nullptr, nullptr);
    }
    // Gives the host path of a file under the target root: "C/notes.txt" here is "C:\notes.txt" to
    // the code under test.
    std::string HostFile(const char* rel) { return mRoot.Host(rel); }

    qxtest::TempTargetRoot mRoot;
    qxtest::SeamOverride<QxOwnNameSeams> mOwnName{gQxOwnNameSeams};
};

TEST_F(AppMembersTest, IdentityProperties) {
    LStrHandle s = nullptr;
    ASSERT_EQ(Get(2, &s), kMgErrNone);
    EXPECT_EQ(LStrText(s), "7.0b61");
    // Reuses the handle that still holds the version text, so the get must replace old contents,
    // and one dispose at the end is enough.
    ASSERT_EQ(Get(99, &s), kMgErrNone);
    EXPECT_EQ(LStrText(s), "US");
    DSDisposeHandle(reinterpret_cast<UHandle>(s));

    struct NumberCase {
        int32 id;
        uInt32 value;
    };
    for (const NumberCase& c : {NumberCase{3, 4}, {4, 15}, {5, 3}, {55, 0x07006061}}) {
        // The non-zero start value exposes a get that writes nothing or too few bytes: with one
        // byte written for property 3, a little-endian target would read 0xDE04 instead of 4.
        uInt32 v = 0xDEAD;
        EXPECT_EQ(Get(c.id, &v), kMgErrNone) << c.id;
        EXPECT_EQ(v, c.value) << c.id;
    }
    uChar b = 0;
    ASSERT_EQ(Get(94, &b), kMgErrNone);
    EXPECT_EQ(b, 1);
    // The byte still holds 1 from property 94, so the 0 expected next has to be written by this
    // get.
    ASSERT_EQ(Get(90, &b), kMgErrNone);
    EXPECT_EQ(b, 0); // no host connection
}

// One access to one property and the code it must answer. The direction is part of the case
// because the two can differ: 70 answers 1043 to a get and 1028 to a set.
struct CodeCase {
    int32 id;
    bool get;
    MgErr expected;
};

// GoogleTest finds this by its name and argument type, and prints "set 55" in place of the raw
// bytes of the struct.
void PrintTo(const CodeCase& c, std::ostream* os) {
    *os << (c.get ? "get " : "set ") << c.id;
}

class AppPropertyCodes : public AppMembersTest, public ::testing::WithParamInterface<CodeCase> {};

TEST_P(AppPropertyCodes, Answer) {
    const CodeCase c = GetParam();
    // Aligned and large enough for the values these properties take. All zeros means "off" for a
    // switch, which is why setting 32 succeeds in the table while switching it on fails in a later
    // test.
    alignas(8) uChar data[16] = {};
    EXPECT_EQ(c.get ? Get(c.id, data) : Set(c.id, data), c.expected);
}

INSTANTIATE_TEST_SUITE_P(Table, AppPropertyCodes,
                         ::testing::Values(CodeCase{0, false, 1028}, CodeCase{2, false, 1028},
                                           CodeCase{55, false, 1028}, CodeCase{1, false, 1043}, CodeCase{9, true, 1043},
                                           CodeCase{24, false, 1043}, CodeCase{36, true, 1043},
                                           CodeCase{97, false, 1043}, CodeCase{70, true, 1043},
                                           CodeCase{70, false, 1028}, CodeCase{59, true, 1028},
                                           CodeCase{59, false, 1028}, CodeCase{62, true, 0}, CodeCase{63, false, 0},
                                           CodeCase{32, false, 0}, // already off: nothing to do
                                           CodeCase{93, false, 53}),
                         [](const ::testing::TestParamInfo<CodeCase>& i) {
                             // Direction and number together must be unique in the table, since
                             // GoogleTest rejects duplicate names: 59 and 70 appear twice, as
                             // Get59 and Set59, Get70 and Set70.
                             return std::string(i.param.get ? "Get" : "Set") + std::to_string(i.param.id);
                         });

TEST_F(AppMembersTest, StoredSwitchesReadBack) {
    for (int32 id : {63, 77, 82, 83, 96}) {
        // The 7 is neither switch state, so a get that leaves the byte alone fails. Storing 1 and
        // then 0 makes the result independent of the switch's default.
        uChar on = 1, off = 0, back = 7;
        ASSERT_EQ(Set(id, &on), kMgErrNone) << id;
        ASSERT_EQ(Get(id, &back), kMgErrNone) << id;
        EXPECT_EQ(back, 1) << id;
        ASSERT_EQ(Set(id, &off), kMgErrNone) << id;
        ASSERT_EQ(Get(id, &back), kMgErrNone) << id;
        EXPECT_EQ(back, 0) << id;
    }
}

// The same four entries run twice, with the second one failing: once stopping there and once with
// kVIRefOptContinue. The string entry carries a type descriptor, which describes the value to be
// reset when the vector stops.
TEST_F(AppMembersTest, VectorStopsOrGoesOnAtAFailure) {
    uInt32 kind = 0, version = 0;
    LStrHandle text = nullptr;
    LStrFromPtr(&text, 3, "abc");
    // Supplies the code and flags only; the size bytes are overwritten below, because the
    // four-byte limit brings the descriptor to eight bytes.
    const uChar tdBytes[] = {4, 0, kTDString, 0};
    alignas(2) uChar td[8];
    std::memcpy(td, tdBytes, 4);
    td[0] = 8; // a string descriptor: size 8, code, flags, limit
    td[1] = 0;
    const int32 noLimit = -1;
    std::memcpy(td + 4, &noLimit, 4);
    for (bool goOn : {false, true}) {
        // Refilled on each pass, so that three outcomes can be told apart: "abc" means untouched,
        // "" means reset and "7.0b61" means read.
        LStrFromPtr(&text, 3, "abc");
        kind = version = 0;
        QXAttrEntry vec[] = {
            {1, 3, nullptr, 0, &kind},
            {0, 0, nullptr, 0, &kind}, // the name cannot be set
            {1, 2, td, 0, &text},
            {1, 55, nullptr, 0, &version},
        };
        MgErr err = kMgErrNone;
        int32 failIndex = 0;
        const uInt32 options = kVIRefOptLocal | (goOn ? kVIRefOptContinue : 0);
        // The call itself succeeds although an entry fails; the failure is reported through err
        // and failIndex.
        ASSERT_EQ(AppRefAttrVector(kThisAppRefnum, 4, vec, options, &err, nullptr, nullptr, &failIndex), kMgErrNone);
        EXPECT_EQ(err, 1028);
        // The index counts from one: the failing entry is vec[1] and is reported as 2. It is the
        // same in both passes, so going on does not lose the position of the failure.
        EXPECT_EQ(failIndex, 2);
        EXPECT_EQ(kind, 4u);
        // Stopped: the later gets are reset (the string emptied) or not made.
        EXPECT_EQ(LStrText(text), goOn ? "7.0b61" : "") << goOn;
        EXPECT_EQ(version, goOn ? 0x07006061u : 0u) << goOn;
    }
    if (text) DSDisposeHandle(reinterpret_cast<UHandle>(text));
}

// Options of 0 lack kVIRefOptLocal, which makes the caller a remote one. With the third setting
// on, property 3 is readable and 27 is still refused; with it off, property 3 is refused as well.
TEST_F(AppMembersTest, RemoteCallersAreRefusedForbiddenProperties) {
    VIServerSetSettings({false, false, true, false});
    UHandle list = nullptr;
    EXPECT_EQ(Get(27, &list, 0), 1032);
    EXPECT_EQ(list, nullptr);
    uInt32 kind = 0;
    EXPECT_EQ(Get(3, &kind, 0), kMgErrNone);
    VIServerSetSettings({false, false, false, false});
    EXPECT_EQ(Get(3, &kind, 0), 1032);
}

TEST_F(AppMembersTest, AccessListReplacementWritesOrRemovesItsKey) {
    UHandle list = nullptr;
    ASSERT_EQ(Get(27, &list), kMgErrNone);
    EXPECT_EQ(ArrayTexts(list), std::vector<std::string>{"+rt-target.lab"});
    FreeArray(list);

    UHandle mine = StringArray({"+127.0.0.1", "-10.*"});
    // The test frees its array right after the set and reads the list back later, so the set must
    // keep its own copy of the texts.
    ASSERT_EQ(Set(27, &mine), kMgErrNone);
    FreeArray(mine);
    CPStrHandle stored = nullptr;
    ASSERT_EQ(CfgRead(kCfgStrList, "server.tcp.access", &stored), kMgErrNone);
    ASSERT_NE(stored, nullptr);
    // The stored list also starts with a four-byte count, so two entries are expected without
    // reading the strings themselves.
    int32 n = 0;
    std::memcpy(&n, *stored, 4);
    EXPECT_EQ(n, 2);
    AZDisposeHandle(reinterpret_cast<UHandle>(stored));
    list = nullptr;
    ASSERT_EQ(Get(27, &list), kMgErrNone);
    EXPECT_EQ(ArrayTexts(list), (std::vector<std::string>{"+127.0.0.1", "-10.*"}));
    FreeArray(list);

    // Back to the built-in default: the key leaves the file.
    UHandle dflt = StringArray({"+rt-target.lab"});
    // Setting a list equal to the default is what removes the key; there is no separate reset
    // call. The read below must therefore fail instead of returning a list with one entry.
    ASSERT_EQ(Set(27, &dflt), kMgErrNone);
    FreeArray(dflt);
    stored = nullptr;
    EXPECT_NE(CfgRead(kCfgStrList, "server.tcp.access", &stored), kMgErrNone);
    if (stored) AZDisposeHandle(reinterpret_cast<UHandle>(stored));
}

TEST_F(AppMembersTest, BadListEntriesKeepTheCurrentList) {
    const std::string tooLong(256, 'a');
    // One list has a name of 256 characters after its sign. The other starts with a valid entry,
    // so a bad entry further on must fail the whole set.
    for (const std::vector<std::string>& bad :
         {std::vector<std::string>{"+" + tooLong}, std::vector<std::string>{"+*", "garbage without sign"}}) {
        UHandle h = StringArray(bad);
        EXPECT_EQ(Set(26, &h), kMgErrArg);
        FreeArray(h);
    }
    // Property 26 has a default of its own, "+*", unlike 27, which starts with the target's own
    // name.
    UHandle list = nullptr;
    ASSERT_EQ(Get(26, &list), kMgErrNone);
    EXPECT_EQ(ArrayTexts(list), std::vector<std::string>{"+*"});
    FreeArray(list);
}

// Without the TCP VI Server the listener cannot be switched on (53) and
// the service locator is not told; switching it off changes nothing.
TEST_F(AppMembersTest, ListenerCannotStartWithoutTheTCPServer) {
    // The counter is compared with its value at the start, not with 0, since earlier cases in the
    // same process may have raised it.
    const int32 before = AppServiceLocatorUpdates();
    uChar off = 0, on = 1, now = 1;
    ASSERT_EQ(Get(32, &now), kMgErrNone);
    EXPECT_EQ(now, 0);
    EXPECT_EQ(Set(32, &off), kMgErrNone);
    EXPECT_EQ(Set(32, &on), 53);
    EXPECT_EQ(AppServiceLocatorUpdates(), before);
}

// Sorts the selectors by their answer to an empty parameter list: 1036, success or 1043. The
// groups interleave, so the number range alone does not tell them apart: 2013 gives 1036, 2014
// succeeds and 2015 gives 1036 again.
TEST_F(AppMembersTest, MethodSelectors) {
    for (int32 id : {1999, 2013, 2015, 2016, 2017, 2023, 2032, 2055, 2060})
        EXPECT_EQ(Method(id, {}), 1036) << id;
    EXPECT_EQ(Method(2014, {}), kMgErrNone);
    EXPECT_EQ(Method(2039, {}), kMgErrNone);
    for (int32 id : {2019, 2020, 2021, 2029, 2059})
        EXPECT_EQ(Method(id, {}), 1043) << id;
}

TEST_F(AppMembersTest, ConnectionInfoReadsAndReplacesTheDefaults) {
    // The defaults are the process's: put back for the cases after this one
    // (a 1 ms check time makes every later connection's checks time out).
    const int32 idleBefore = AppSettingInt(kSetVIServer336), checkBefore = AppSettingInt(kSetVIServer337);
    int32 idle = 5000, check = 0, idleOut = -1, checkOut = -1;
    // The first slot is left empty. Each input is followed by its output, which reports the value
    // after the replacement, so 5000 comes back as 5000. This is an EXPECT, not an ASSERT, so that
    // a failure still reaches the restoring calls below.
    EXPECT_EQ(Method(2040, {nullptr, &idle, &idleOut, &check, &checkOut}), kMgErrNone);
    EXPECT_EQ(idleOut, 5000);
    EXPECT_EQ(checkOut, 1); // 0 counts as 1
    AppSettingSetInt(kSetVIServer336, idleBefore);
    AppSettingSetInt(kSetVIServer337, checkBefore);
}

// 2038 from a caller without a connection, or with one the TCP VI Server
// does not know (it is not running here), is refused; the allowed client of
// a real connection: TCPMethodsTest.InstallVIAsksTheRequestsOwnConnectionForItsClient.
TEST_F(AppMembersTest, InstallVIRefusesCallersWithoutAConnection) {
    // Opens the host list first, so that the refusals below come from the connection and not from
    // the caller's address.
    CPStrHandle hosts = QxNewAccessList({"+*"});
    ASSERT_EQ(QxAccessTableRespecify(kQxTcpServerHosts, hosts), kMgErrNone);
    AZDisposeHandle(reinterpret_cast<UHandle>(hosts));
    LStrHandle image = nullptr;
    LStrFromPtr(&image, 4, "RSRC");
    int32 refnum = 0;
    EXPECT_EQ(Method(2038, {nullptr, &refnum, &image, nullptr}), 1032);
    // Gives the application object a non-zero connection value that the TCP server has no record
    // of. It is set back to 0 below, so that it does not stay on the object.
    ThisAppObj()->SetFlags(0x1234);
    EXPECT_EQ(Method(2038, {nullptr, &refnum, &image, nullptr}), 1032);
    ThisAppObj()->SetFlags(0);
    // Neither refused call may hand out a reference.
    EXPECT_EQ(refnum, 0);
    DSDisposeHandle(reinterpret_cast<UHandle>(image));
}

TEST_F(AppMembersTest, VIFileMethodsOnFilesThatAreNotVIs) {
    qxtest::WriteFile(HostFile("C/notes.txt"), "not a VI at all");
    Path p = nullptr;
    const char* text = "C:\\notes.txt";
    ASSERT_EQ(FTextToPath(reinterpret_cast<const uChar*>(text), int32(std::strlen(text)), &p), kMgErrNone);
    uInt32 version = 0;
    LStrHandle vtext = nullptr;
    // The two methods treat the same text file differently: asking for its version is an error,
    // 1059, while asking whether it is a VI succeeds and answers 0. Starting isVI at 1 shows that
    // the answer was written.
    EXPECT_EQ(Method(2041, {&vtext, &p, &version}), 1059);
    uChar isVI = 1;
    EXPECT_EQ(Method(2056, {nullptr, &p, &isVI}), kMgErrNone);
    EXPECT_EQ(isVI, 0);
    FDestroyPath(&p);
}

} // namespace

namespace {

using resfixture::Fcc;

// Most significant byte first, the order of numbers inside the resources: 0x07006061 becomes 07 00
// 60 61.
resfixture::Bytes Be(uInt32 v) {
    return {uint8_t(v >> 24), uint8_t(v >> 16), uint8_t(v >> 8), uint8_t(v)};
}

// A file described by its resources, the method that reads it and the expected outcome. The
// version and text fields count only when the expected code is 0.
struct VIFileCase {
    const char* what;
    std::vector<resfixture::Resource> resources;
    int32 method;
    MgErr expected;
    uInt32 version;   // 2041
    const char* text; // 2041: version text; 2053/2054: the title or description
};

void PrintTo(const VIFileCase& c, std::ostream* os) {
    *os << c.what;
}

resfixture::Bytes Join(std::initializer_list<resfixture::Bytes> parts) {
    resfixture::Bytes out;
    for (const auto& p : parts)
        out.insert(out.end(), p.begin(), p.end());
    return out;
}

// Builds a zero-filled record with the version in bytes 96 to 99, so 100 bytes is the least that
// can hold it. A shorter size, such as the 60 of the failing case, stays all zeros.
resfixture::Bytes QXINWithVersionAt96(uInt32 v, size_t size) {
    resfixture::Bytes b(size, 0);
    if (size >= 100) {
        const auto w = Be(v);
        std::copy(w.begin(), w.end(), b.begin() + 96);
    }
    return b;
}

// The failing cases break a length in different ways. A title starts with a one-byte length, and
// the bad one claims 40 with two characters present. A description starts with a four-byte length:
// one claims 1000 with a single character present, and another has two bytes, too few for the
// length itself.
const VIFileCase kVIFileCases[] = {
    {"version resource",
     {{Fcc("QXSR"), 1, std::nullopt, 0, Join({Be(0x07006061), Be(0)})}},
     2041,
     0,
     0x07006061,
     "7.0b61"},
    {"version from the instrument record",
     {{Fcc("QXIN"), 1, std::nullopt, 0, QXINWithVersionAt96(0x07008000, 120)}},
     2041,
     0,
     0x07008000,
     nullptr},
    {"instrument record too short",
     {{Fcc("QXIN"), 1, std::nullopt, 0, QXINWithVersionAt96(0, 60)}},
     2041,
     1,
     0,
     nullptr},
    {"title", {{Fcc("TITL"), 1, std::nullopt, 0, {5, 'a', 'd', 'd', 'e', 'r'}}}, 2053, 0, 0, "adder"},
    {"title longer than its resource", {{Fcc("TITL"), 1, std::nullopt, 0, {40, 'a', 'b'}}}, 2053, 1, 0, nullptr},
    {"description", {{Fcc("STRG"), 1, std::nullopt, 0, Join({Be(4), {'s', 'u', 'm', 's'}})}}, 2054, 0, 0, "sums"},
    {"description longer than its resource",
     {{Fcc("STRG"), 1, std::nullopt, 0, Join({Be(1000), {'x'}})}},
     2054,
     1,
     0,
     nullptr},
    {"description without its length", {{Fcc("STRG"), 1, std::nullopt, 0, {0, 0}}}, 2054, 1, 0, nullptr},
};

class VIFileMethods : public AppMembersTest, public ::testing::WithParamInterface<VIFileCase> {
protected:
    // The file and resource managers come on top of the base set-up, and TearDown closes the
    // resource manager before the base goes down.
    void SetUp() override {
        AppMembersTest::SetUp();
        ASSERT_EQ(FMInit(), kMgErrNone);
        ASSERT_EQ(RInitResourceMgr(), kMgErrNone);
    }
    void TearDown() override {
        RFiniResourceMgr();
        AppMembersTest::TearDown();
    }
};

TEST_P(VIFileMethods, ReadWithoutLoading) {
    const VIFileCase& c = GetParam();
    resfixture::Contents contents;
    contents.fileType = Fcc("QXIN");
    contents.resources = c.resources;
    resfixture::SaveFile(HostFile("C/file.vi"), resfixture::Write(contents).bytes);
    Path p = nullptr;
    const char* text = "C:\\file.vi";
    ASSERT_EQ(FTextToPath(reinterpret_cast<const uChar*>(text), int32(std::strlen(text)), &p), kMgErrNone);
    // The damaged files must count as VIs too: the check runs before the case's own method and
    // expects 1 for each case.
    uChar isVI = 0;
    ASSERT_EQ(Method(2056, {nullptr, &p, &isVI}), kMgErrNone);
    EXPECT_EQ(isVI, 1);
    LStrHandle out0 = nullptr;
    alignas(4) uChar out2[4] = {};
    LStrHandle str2 = nullptr;
    // The third parameter differs by method: 2041 writes a four-byte number there, while 2053 and
    // 2054 write a string handle. Passing the wrong one would let the method write a value of the
    // wrong kind.
    void* second = c.method == 2041 ? static_cast<void*>(out2) : static_cast<void*>(&str2);
    EXPECT_EQ(Method(c.method, {&out0, &p, second}), c.expected);
    if (c.expected == 0 && c.method == 2041) {
        uInt32 v = 0;
        std::memcpy(&v, out2, 4);
        EXPECT_EQ(v, c.version);
        // The instrument-record case gives no text, so only its number is compared.
        if (c.text) {
            EXPECT_EQ(LStrText(out0), c.text);
        }
    } else if (c.expected == 0) {
        EXPECT_EQ(LStrText(str2), c.text);
    }
    for (LStrHandle h : {out0, str2})
        if (h) DSDisposeHandle(reinterpret_cast<UHandle>(h));
    FDestroyPath(&p);
}

// GoogleTest names may not contain spaces, so "title longer than its resource" becomes
// title_longer_than_its_resource.
INSTANTIATE_TEST_SUITE_P(Files, VIFileMethods, ::testing::ValuesIn(kVIFileCases), [](const auto& i) {
    std::string n = i.param.what;
    for (char& ch : n)
        if (ch == ' ') ch = '_';
    return n;
});

LStrHandle TypeString(const void* td, int32 size) {
    LStrHandle h = nullptr;
    LStrFromPtr(&h, size, td);
    return h;
}

TEST_F(AppMembersTest, CompareAndConvertTypes) {
    const uChar i32[] = {4, 0, kTDI32, 0};
    const uChar dbl[] = {4, 0, kTDDBL, 0};
    // The bad descriptor claims nine bytes in its size field but has three, so it must be refused
    // before its contents are used.
    LStrHandle a = TypeString(i32, 4), b = TypeString(dbl, 4), bad = TypeString("\x09\x00\x03", 3);
    int32 result = -1;
    uInt16 options = 0;
    ASSERT_EQ(Method(2028, {&result, &a, &a, &options}), kMgErrNone);
    EXPECT_EQ(result, 0);
    // A missing type differs from a present one, giving 256, whereas two missing types count as
    // equal, giving 0.
    ASSERT_EQ(Method(2028, {&result, &a, nullptr, &options}), kMgErrNone);
    EXPECT_EQ(result, 256);
    ASSERT_EQ(Method(2028, {&result, nullptr, nullptr, &options}), kMgErrNone);
    EXPECT_EQ(result, 0);
    EXPECT_EQ(Method(2028, {&result, &bad, &a, &options}), kMgErrArg);

    // 2018: the big-endian int32 7 as a double.
    LStrHandle data = nullptr;
    const uChar seven[] = {0, 0, 0, 7};
    LStrFromPtr(&data, 4, seven);
    LStrHandle out = nullptr, outType = nullptr;
    // After the empty first slot come the data, its type, the wanted type, and the outputs for the
    // converted data and its type.
    ASSERT_EQ(Method(2018, {nullptr, &data, &a, &b, &out, &outType}), kMgErrNone);
    // An ASSERT, because the lines below index into the result and a shorter one would be read
    // past its end.
    ASSERT_EQ(LStrText(out).size(), 8u);
    const std::string d = LStrText(out);
    EXPECT_EQ(static_cast<uChar>(d[0]), 0x40); // 7.0 = 0x401C000000000000
    EXPECT_EQ(static_cast<uChar>(d[1]), 0x1C);
    EXPECT_EQ(LStrText(outType), LStrText(b));
    EXPECT_EQ(Method(2018, {nullptr, &data, &a, nullptr, &out}), kMgErrArg);
    LStrHandle shortData = nullptr;
    LStrFromPtr(&shortData, 2, seven);
    // Two bytes cannot hold the int32 that the type announces, so the conversion must fail instead
    // of reading beyond the data.
    EXPECT_EQ(Method(2018, {nullptr, &shortData, &a, &b, &out}), kMgErrArg);
    for (LStrHandle h : {a, b, bad, data, out, outType, shortData})
        if (h) DSDisposeHandle(reinterpret_cast<UHandle>(h));
}

TEST_F(AppMembersTest, ClassOperatorsOfAnUnknownClassOrWithoutAVI) {
    LStrHandle cls = nullptr, op = nullptr;
    LStrFromPtr(&cls, 7, "NoClass");
    LStrFromPtr(&op, 4, "oper");
    uChar found = 9;
    int32 ref = -1;
    // An unknown class is an error, while a known class without the operator is a normal answer:
    // found and ref both become 0. Their start values, 9 and -1, show that the second call writes
    // them.
    EXPECT_EQ(Method(2024, {&found, &cls, &op, &ref}), kMgErrArg);
    LStrFromPtr(&cls, 2, "VI");
    ASSERT_EQ(Method(2024, {&found, &cls, &op, &ref}), kMgErrNone);
    EXPECT_EQ(found, 0);
    EXPECT_EQ(ref, 0);
    Path none = nullptr;
    EXPECT_EQ(Method(2025, {&found, &cls, &op, &none}), kMgErrArg);
    int32 removed = -1;
    // Removing takes no class here and finds nothing to remove, which counts as success with 0
    // removed.
    ASSERT_EQ(Method(2027, {&removed, nullptr, &op}), kMgErrNone);
    EXPECT_EQ(removed, 0);
    DSDisposeHandle(reinterpret_cast<UHandle>(cls));
    DSDisposeHandle(reinterpret_cast<UHandle>(op));
}

} // namespace
