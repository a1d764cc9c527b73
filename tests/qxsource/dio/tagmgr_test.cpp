// I/O name tags: the name table, the filters, the tag order and views, the
// stored forms (golden bytes, and hostile ones from a host), the registry
// with its clients, and the kinds with sources: VISA resources and sessions
// against the fake VISA library, distributed-I/O items against the fake
// distributed-I/O library, and data-acquisition channels through the
// hardware configuration's queries over a small configuration.
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "mgsource/extcode/extcode.h"
#include "mgsource/memory/memory.h"
#include "mgsource/settings/config.h"
#include "platform/drives.h"
#include "platform/environ.h"
#include "qxapi/memory.h"
#include "qxapi/timemgr.h"
#include "qxsource/base/OrbMgr.h"
#include "qxsource/base/orbseams.h"
#include "qxsource/dio/diomgr.h"
#include "qxsource/dio/tagmgr.h"
#include "qxsource/dio/visamgr.h"
#include "qxsource/server/refobj.h"
#include "tests/qxsource/server/om_test_util.h"
#include "tests/support/seam_scope.h"
#include "tests/support/target_root.h"

namespace {

using namespace omtest;
using Buf = std::vector<uChar>;

void BE(Buf* b, int32 v) {
    const uInt32 u = uInt32(v);
    for (int s = 24; s >= 0; s -= 8)
        b->push_back(uChar(u >> s));
}
void Slot(Buf* b, const std::string& s) {
    Buf slot(kTagSlotSize, 0);
    slot[0] = uChar(s.size());
    std::memcpy(slot.data() + 1, s.data(), s.size());
    b->insert(b->end(), slot.begin(), slot.end());
}
int32 ReadBE(const Buf& b, size_t at) {
    return int32(uInt32(b[at]) << 24 | uInt32(b[at + 1]) << 16 | uInt32(b[at + 2]) << 8 | uInt32(b[at + 3]));
}

TagEntry Entry(const std::string& name, uInt32 flags, int32 category = -1, int32 second = -1, int32 third = -1) {
    TagEntry e;
    e.name = name;
    e.flags = flags;
    e.category = category;
    e.second = second;
    e.third = third;
    return e;
}

// A kind whose source is a list the test sets.
class ListKind : public TagKind {
public:
    using TagKind::TagKind;
    std::vector<TagEntry> next;
    int32 Enumerate(const TagFilter&) override {
        ThMutexLock hold(TagLock());
        mEntries = next;
        Sort();
        return 1;
    }
};

class Tags : public ::testing::Test {
protected:
    void SetUp() override {
        pl::SetTargetRoot(mRoot.Dir().c_str());
        pl::ResetEnvironment();
        mSys = mRoot.Host("C/kq-rt/system/");
        std::filesystem::create_directories(mSys);
        ASSERT_EQ(MemInit(), kMgErrNone);
        ExtCodeInit();
        ASSERT_EQ(TagMgrInit(), kMgErrNone);
    }
    void TearDown() override {
        EXPECT_EQ(TagMgrUninit(), kMgErrNone);
        pl::ResetEnvironment();
        pl::SetTargetRoot(nullptr);
    }
    qxtest::TempTargetRoot mRoot;
    std::string mSys;
};

// ---- Name table, filters, order ----------------------------------------------------------

TEST_F(Tags, NamesInternWithoutRegardToCase) {
    const int32 a = TagNameIntern("Analog Input");
    EXPECT_GE(a, 0);
    EXPECT_EQ(TagNameIntern("ANALOG input"), a);
    EXPECT_EQ(TagNameAt(a), "Analog Input");
    EXPECT_EQ(TagNameIntern(""), -1);
    EXPECT_EQ(TagNameAt(-1), "");
    EXPECT_EQ(TagNameAt(TagNameCount()), "");
    EXPECT_EQ(TagNameAt(TagNameIntern(std::string(300, 'x'))).size(), 255u);
    // The table is bounded: past its limit interning answers -1 and the
    // names already there still intern.
    for (int32 i = TagNameCount(); i < kTagNameTableMax; ++i)
        ASSERT_GE(TagNameIntern("n" + std::to_string(i)), 0) << i;
    EXPECT_EQ(TagNameIntern("one more"), -1);
    EXPECT_EQ(TagNameIntern("analog input"), a);
    EXPECT_EQ(TagNameCount(), kTagNameTableMax);
    // Shutdown frees the table.
    EXPECT_EQ(TagMgrUninit(), kMgErrNone);
    EXPECT_EQ(TagNameCount(), 0);
    EXPECT_EQ(TagMgrInit(), kMgErrNone);
}

TEST_F(Tags, FiltersAndAccessErrors) {
    struct Case {
        TagEntry e;
        TagFilter f;
        bool unavailable, passes, masked;
    } cases[] = {
        // default filter
        {Entry("a", 0x2001), {4, -1, 0x2000, -1, -1}, false, true, false},
        {Entry("a", 0x2000), {4, -1, 0x2000, -1, -1}, false, false, false}, // unavailable, excluded
        {Entry("a", 0x2000), {4, -1, 0x2000, -1, -1}, true, true, false},
        {Entry("a", 0x2001), {4, -1, 0x10000, -1, -1}, false, false, false},  // no common group
        {Entry("a", 0x2001, 3), {4, 4, 0x2001, -1, -1}, false, false, false}, // category selected, differs
        {Entry("a", 0x2001, 4), {4, 4, 0x2001, -1, -1}, false, true, false},
        {Entry("a", 0x2001, -1, 5), {4, -1, 0x2002, 6, -1}, false, false, false},     // second index differs
        {Entry("a", 0x2001, -1, -1, 7), {4, -1, 0x2004, -1, 8}, false, false, false}, // third index differs
        {Entry("a", 0x0004), {4, 9, 0x2007, 9, 9}, false, true, false},               // passes every filter
        {Entry("a", 0x0000, kTagNoResource), {4, 9, 0x2007, 9, 9}, false, true, false},
        // masked filter (kind 14): both halves of the group bits must meet
        {Entry("m", 0x00201001), {14, -1, 0x00201000, -1, -1}, false, true, true},
        {Entry("m", 0x00001001), {14, -1, 0x00201000, -1, -1}, false, false, true},
        {Entry("m", 0x00200001), {14, -1, 0x00201000, -1, -1}, false, false, true},
        {Entry("m", 0x00201000), {14, -1, 0x00201000, -1, -1}, false, false, true},
        {Entry("m", 0x00201000), {14, -1, 0x00201000, -1, -1}, true, true, true},
        {Entry("m", 0x00201001, -1, -1, 3), {14, -1, 0x00201004, -1, 4}, false, false, true},
        {Entry("m", 0x00201001, -1, -1, 4), {14, -1, 0x00201004, -1, 4}, false, true, true},
        {Entry("m", 0x00000004), {14, -1, 0, -1, -1}, false, true, true},
    };
    int32 n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(n++);
        EXPECT_EQ(c.masked ? TagMaskedPasses(c.e, c.f, c.unavailable) : TagDefaultPasses(c.e, c.f, c.unavailable),
                  c.passes);
    }
    struct Access {
        uInt32 flags;
        int32 access, error;
    } access[] = {{1, 9, 0}, {0, 9, kTagErrAccess9}, {0, 10, kTagErrAccess10}, {0, 3, 2}, {0, 0, 2}};
    for (const Access& a : access)
        EXPECT_EQ(TagAccessError(Entry("x", a.flags), a.access), a.error) << a.access;
    // Slot 5 by kind: the masked and default kinds answer access errors,
    // the others 0.
    for (int32 code : {2, 3, 4, 7, 8, 9, 14, 16}) {
        std::unique_ptr<TagKind> k(TagKindMake(TagFilter{code, -1, 0, -1, -1}, 1));
        ASSERT_NE(k, nullptr) << code;
        const bool errors = code == 9 || code == 14 || code == 16;
        EXPECT_EQ(k->EntryError(Entry("x", 0), 9), errors ? kTagErrAccess9 : 0) << code;
    }
    for (int32 code : {0, 1, 5, 6, 17, -4})
        EXPECT_EQ(std::unique_ptr<TagKind>(TagKindMake(TagFilter{code, -1, 0, -1, -1}, 1)), nullptr) << code;
}

// Within a group names sort without regard to case; groups by their lowest
// bit; the view puts one separator between groups and keeps only what
// passes.
TEST_F(Tags, OrderAndViewWithOneSeparatorBetweenGroups) {
    ListKind k(TagFilter{9, -1, 0x12000, -1, -1}, 1);
    k.next = {Entry("s2", 0x10001), Entry("b", 0x2001), Entry("off", 0x2000), Entry("A", 0x2001), Entry("s1", 0x10001)};
    EXPECT_EQ(k.Refresh(TagFilter{9, -1, 0x12000, -1, -1}, 1), 1);
    std::vector<std::string> names;
    for (const TagEntry& e : k.Entries())
        names.push_back(e.name);
    EXPECT_EQ(names, (std::vector<std::string>{"A", "b", "off", "s1", "s2"}));
    names.clear();
    for (const TagEntry* e : k.View())
        names.push_back(e->name);
    EXPECT_EQ(names, (std::vector<std::string>{"A", "b", "-", "s1", "s2"}));
    EXPECT_EQ(k.View()[2], TagSeparator());
    EXPECT_EQ(TagSeparator()->category, kTagSeparatorIndex);
    EXPECT_EQ(TagSeparator()->flags, 1u);
    EXPECT_EQ(k.FindInView("a")->name, "A");
    EXPECT_EQ(k.FindInView("off"), nullptr);
    EXPECT_EQ(k.FindEntry("OFF")->name, "off");
    // Only one group passing: no separator.
    EXPECT_EQ(k.BuildView(TagFilter{9, -1, 0x2000, -1, -1}, true), 0);
    EXPECT_EQ(k.View().size(), 3u);
    EXPECT_TRUE(k.ViewIncludesUnavailable());
    EXPECT_TRUE(k.FilterDiffers(TagFilter{9, -1, 0x2000, -1, -1}, false));
    EXPECT_FALSE(k.FilterDiffers(TagFilter{9, 5, 0x2000, 6, 7}, true)); // indices not selected
    EXPECT_TRUE(k.FilterDiffers(TagFilter{9, 5, 0x2001, -1, -1}, true));
    // The exact-name kind matches with case.
    std::unique_ptr<TagKind> exact(TagKindMake(TagFilter{3, -1, 0, -1, -1}, 1));
    EXPECT_EQ(exact->FindEntry("x"), nullptr);
}

// ---- Stored forms --------------------------------------------------------------------------

TEST_F(Tags, StoredFilterGoldenBytesAndRoundTrip) {
    const int32 dev = TagNameIntern("Dev1"), port = TagNameIntern("Port");
    Buf got, want;
    TagFilterFlatten(TagFilter{4, dev, 0x2005, -1, port}, &got);
    BE(&want, 1); // third index: second string
    BE(&want, 0x2005);
    BE(&want, -1);
    BE(&want, 4);
    BE(&want, 0); // category: first string
    BE(&want, 2);
    Slot(&want, "Dev1");
    Slot(&want, "Port");
    EXPECT_EQ(got, want);
    TagFilter f;
    EXPECT_EQ(TagListUnflatten(got.data(), int32(got.size()), &f), 24 + 2 * 256);
    EXPECT_EQ(f.kind, 4);
    EXPECT_EQ(f.category, dev);
    EXPECT_EQ(f.second, -1);
    EXPECT_EQ(f.third, port);
    EXPECT_EQ(f.flags, 0x2005u);
    // One index used twice is one string.
    got.clear();
    TagFilterFlatten(TagFilter{7, dev, 7, dev, dev}, &got);
    EXPECT_EQ(ReadBE(got, 20), 1);
    // Negative indices: no strings.
    got.clear();
    want.clear();
    TagFilterFlatten(TagFilter{8, -1, 0, -3, -2}, &got);
    for (int32 v : {-2, 0, -3, 8, -1, 0})
        BE(&want, v);
    EXPECT_EQ(got, want);
}

// A host's stored filter is checked against the bytes it came in: n strings
// need 256 x n bytes and every index must name one of them.
TEST_F(Tags, HostileStoredFiltersAreRefused) {
    auto make = [](int32 third, int32 second, int32 category, int32 n, int32 slots) {
        Buf b;
        for (int32 v : {third, 0, second, 8, category, n})
            BE(&b, v);
        for (int32 i = 0; i < slots; ++i)
            Slot(&b, "s" + std::to_string(i));
        return b;
    };
    struct Case {
        const char* what;
        Buf bytes;
        int32 cut; // bytes dropped from the end
        int32 answer;
    } cases[] = {
        {"good", make(0, -1, 1, 2, 2), 0, 24 + 512},
        {"no strings", make(-1, -1, -1, 0, 0), 0, 24},
        {"n beyond the bytes", make(-1, -1, -1, 3, 2), 0, -1},
        {"n that would wrap", make(-1, -1, -1, 0x01000001, 1), 0, -1},
        {"n negative", make(-1, -1, -1, -1, 0), 0, -1},
        {"third index beyond n", make(2, -1, -1, 2, 2), 0, -1},
        {"second index beyond n", make(-1, 5, -1, 2, 2), 0, -1},
        {"category index beyond n", make(-1, -1, 2, 2, 2), 0, -1},
        {"truncated slot", make(-1, -1, 0, 1, 1), 1, -1},
        {"truncated head", make(-1, -1, -1, 0, 0), 1, -1},
    };
    for (const Case& c : cases) {
        TagFilter f;
        EXPECT_EQ(TagListUnflatten(c.bytes.data(), int32(c.bytes.size()) - c.cut, &f), c.answer) << c.what;
    }
    TagFilter f;
    EXPECT_EQ(TagListUnflatten(nullptr, 24, &f), -1);
    Buf reply;
    const Buf bad = make(-1, -1, 3, 1, 1);
    EXPECT_EQ(TagRemoteReply(bad.data(), int32(bad.size()), 1, &reply), -1);
    EXPECT_TRUE(reply.empty());
}

// The list's stored form and the reply a host gets: the changed flag, the
// request's filter and the kind's list with every entry.
TEST_F(Tags, StoredListAndReplyGoldenBytes) {
    const int32 ai = TagNameIntern("Analog Input");
    auto* k = new ListKind(TagFilter{9, -1, 0x2000, -1, -1}, 1);
    std::unique_ptr<TagKind> hold(k);
    k->next = {Entry("b", 0x2001, ai), Entry("A", 0x2000, -1, ai, -3)};
    k->Refresh(k->Filter(), 1);
    Buf got, want;
    TagListFlatten(*k, &got);
    BE(&want, 1);
    Slot(&want, "Analog Input");
    for (int32 v : {9, -1, 0x2000, -1, -1, 2})
        BE(&want, v);
    for (int32 v : {1, 1})
        BE(&want, v);
    want.push_back('A');
    for (int32 v : {-1, 0, -3, 0x2000, -1})
        BE(&want, v);
    for (int32 v : {1, 1})
        BE(&want, v);
    want.push_back('b');
    for (int32 v : {0, -1, -1, 0x2001, -1})
        BE(&want, v);
    EXPECT_EQ(got, want);
    EXPECT_EQ(got.size(), size_t(4 + 256 + 24 + 2 * (24 + 4 + 1)));

    // The reply for a volatile kind (always changed, no entries).
    Buf request, reply, expect;
    TagFilterFlatten(TagFilter{8, -1, 0, -1, -1}, &request);
    ASSERT_EQ(TagRemoteReply(request.data(), int32(request.size()), 5, &reply), 0);
    BE(&expect, 1);
    expect.insert(expect.end(), request.begin(), request.end());
    for (int32 v : {0, 8, -1, 0, -1, -1, 0})
        BE(&expect, v);
    EXPECT_EQ(reply, expect);
    // Kind 5 makes no kind: the changed flag 0 and the filter only.
    request.clear();
    TagFilterFlatten(TagFilter{5, -1, 0, -1, -1}, &request);
    ASSERT_EQ(TagRemoteReply(request.data(), int32(request.size()), 5, &reply), 0);
    EXPECT_EQ(reply.size(), 4 + request.size());
    EXPECT_EQ(ReadBE(reply, 0), 0);
    EXPECT_EQ(InstallBVTagList(), 0);
    // The same reply in a block for the host protocol.
    UHandle body = nullptr;
    ASSERT_EQ(TagHostReply(request.data(), int32(request.size()), 5, &body), kMgErrNone);
    ASSERT_NE(body, nullptr);
    EXPECT_EQ(Buf(*body, *body + DSGetHandleSize(body)), reply);
    DSDisposeHandle(body);
    EXPECT_EQ(TagHostReply(request.data(), 23, 5, &body), kMgErrArg);
    EXPECT_EQ(body, nullptr);
}

// ---- Registry ----------------------------------------------------------------------------

// Each client has its own kinds; a client that goes away takes them along,
// so clients that come and go leave the registry as it was.
TEST_F(Tags, ClientsComeAndGoWithoutLeavingKinds) {
    int32 changed = -1;
    EXPECT_EQ(TagRegistryEnumerate(TagFilter{5, -1, 0, -1, -1}, 1, &changed), nullptr);
    EXPECT_EQ(changed, 0);
    TagKind* a = TagRegistryEnumerate(TagFilter{9, -1, 0, -1, -1}, 1, &changed);
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(changed, 1); // not yet sent to this client
    EXPECT_EQ(TagRegistryEnumerate(TagFilter{9, -1, 0, -1, -1}, 1, &changed), a);
    EXPECT_EQ(changed, 0);
    TagKind* b = TagRegistryEnumerate(TagFilter{9, -1, 0, -1, -1}, 2, &changed);
    EXPECT_NE(b, a);
    EXPECT_EQ(changed, 1);
    // Distributed-I/O kinds are also kept per server.
    const int32 s1 = TagNameIntern("srv1"), s2 = TagNameIntern("srv2");
    TagKind* d1 = TagRegistryEnumerate(TagFilter{7, s1, 0, -1, -1}, 1, &changed);
    TagKind* d2 = TagRegistryEnumerate(TagFilter{7, s2, 0, -1, -1}, 1, &changed);
    EXPECT_NE(d1, d2);
    EXPECT_EQ(TagRegistryCount(), 4);
    TagRegistryForgetClient(1);
    EXPECT_EQ(TagRegistryCount(), 1);
    const int32 before = TagRegistryCount();
    for (int32 client = 100; client < 200; ++client) {
        Buf request, reply;
        TagFilterFlatten(TagFilter{8, -1, 0, -1, -1}, &request);
        ASSERT_EQ(TagRemoteReply(request.data(), int32(request.size()), client, &reply), 0);
        TagRegistryForgetClient(client);
    }
    EXPECT_EQ(TagRegistryCount(), before);
}

// ---- VISA kind -----------------------------------------------------------------------------

class VisaTags : public Tags {
protected:
    void SetUp() override {
        Tags::SetUp();
        std::filesystem::copy_file(QX_FAKE_INSTRMODEL, mSys + "qxinstr.dll");
        std::filesystem::copy_file(QX_FAKE_VISA, mSys + "VISA32.DLL");
        (void)GetTickCount(); // the fake imports the engine's tick
        ASSERT_EQ(LoadExternalLib("qxinstr.dll", &mModel, nullptr), kMgErrNone);
        Call<void (*)()>(mModel, "QxInstr_Reset")();
        ASSERT_EQ(Call<int32 (*)(int32, int32, const char*)>(mModel, "QxInstr_Add")(0, 5, "QX,A,1,1"), 0);
        ASSERT_EQ(Call<int32 (*)(int32, int32, const char*)>(mModel, "QxInstr_Add")(1, 9, "QX,B,2,1"), 0);
        ASSERT_EQ(LoadExternalLib("VISA32.DLL", &mVisa, nullptr), kMgErrNone);
        Call<void (*)()>(mVisa, "QxVisaFake_Reset")();
        ASSERT_EQ(VisaMgrInit(), kMgErrNone);
    }
    void TearDown() override {
        TagRegistryForgetClient(1);
        TagRegistryForgetClient(2);
        EXPECT_EQ(VisaMgrUninit(), kMgErrNone);
        RefObjDisposeAll();
        UnloadExternalLib(mVisa);
        UnloadExternalLib(mModel);
        EXPECT_EQ(ExtCodeLoadedCount(), 0);
        Tags::TearDown();
    }
    template <typename Fn> Fn Call(pl::HMODULE lib, const char* name) {
        void* p = nullptr;
        EXPECT_EQ(LoadExternalFunc(name, lib, &p), kMgErrNone) << name;
        return reinterpret_cast<Fn>(p);
    }
    void Switch(const char* name, int32 value) {
        Call<void (*)(const char*, int32)>(mVisa, "QxVisaFake_SetSwitch")(name, value);
    }
    static std::vector<std::string> Names(const TagKind* k) {
        std::vector<std::string> n;
        for (const TagEntry& e : k->Entries())
            n.push_back(e.name);
        return n;
    }
    pl::HMODULE mVisa = nullptr, mModel = nullptr;
};

// Two clients each get the list once; the list is searched again only when
// the library says it changed; a session attached since adds its entry.
TEST_F(VisaTags, ResourcesAndSessionsPerClient) {
    EXPECT_EQ(TagVisaSelectionIndex(), 1);
    const TagFilter f{4, -1, 0x12000, -1, -1};
    int32 changed = -1;
    TagKind* a = TagRegistryEnumerate(f, 1, &changed);
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(changed, 1);
    // The fake refuses find mode 4: the search runs with mode 2 (all).
    EXPECT_EQ(Names(a), (std::vector<std::string>{"GPIB0::5::INSTR", "GPIB1::9::INSTR", "PXI0::3::INSTR"}));
    EXPECT_EQ(a->Entries()[0].flags, 0x2001u);
    EXPECT_EQ(TagRegistryEnumerate(f, 1, &changed), a);
    EXPECT_EQ(changed, 0);
    TagKind* b = TagRegistryEnumerate(f, 2, &changed);
    EXPECT_NE(b, a);
    EXPECT_EQ(changed, 1);
    EXPECT_EQ(TagRegistryEnumerate(f, 2, &changed), b);
    EXPECT_EQ(changed, 0);

    const Bytes visaTD = RefTD(NameId(kRefVISA, "Instr"));
    RefObj* o = nullptr;
    const std::string name = "my session";
    ASSERT_EQ(VisaAttachSessionBytes(reinterpret_cast<const uChar*>(name.data()), int32(name.size()), nullptr, 77, &o,
                                     AsTD(visaTD)),
              0);
    EXPECT_EQ(TagRegistryEnumerate(f, 1, &changed), a);
    EXPECT_EQ(changed, 1);
    EXPECT_EQ(Names(a),
              (std::vector<std::string>{"GPIB0::5::INSTR", "GPIB1::9::INSTR", "PXI0::3::INSTR", "my session"}));
    EXPECT_EQ(a->Entries()[3].flags, 0x10001u);
    ASSERT_EQ(a->View().size(), 5u);
    EXPECT_EQ(a->View()[3], TagSeparator());
}

// The search preference read at start-up: 0 lists every resource, not only
// instruments.
TEST_F(VisaTags, TheSelectionPreferenceWidensTheSearch) {
    const int32 everything = 0;
    ASSERT_EQ(CfgWrite(kCfgInt32, "VisaSelectionIndex", &everything), kMgErrNone);
    ASSERT_EQ(TagMgrUninit(), kMgErrNone);
    ASSERT_EQ(TagMgrInit(), kMgErrNone);
    EXPECT_EQ(TagVisaSelectionIndex(), 0);
    int32 changed = -1;
    TagKind* k = TagRegistryEnumerate(TagFilter{4, -1, 0x2000, -1, -1}, 1, &changed);
    ASSERT_NE(k, nullptr);
    EXPECT_EQ(Names(k), (std::vector<std::string>{"GPIB0::5::INSTR", "GPIB1::9::INSTR", "PXI0::3::INSTR",
                                                  "USB0::0x1234::0x5678::QX01::RAW"}));
    const int32 one = 1;
    ASSERT_EQ(CfgWrite(kCfgInt32, "VisaSelectionIndex", &one), kMgErrNone);
}

// A library that claims more resources than it then gives: the resources
// given are kept, and no entry without a name is left behind.
TEST_F(VisaTags, AFailedFindNextLeavesNoNamelessEntries) {
    Switch("countExtra", 3);
    int32 changed = -1;
    TagKind* k = TagRegistryEnumerate(TagFilter{4, -1, 0x2000, -1, -1}, 1, &changed);
    ASSERT_NE(k, nullptr);
    EXPECT_EQ(changed, 1); // not yet sent
    EXPECT_EQ(Names(k), (std::vector<std::string>{"GPIB0::5::INSTR", "GPIB1::9::INSTR", "PXI0::3::INSTR"}));
    for (const TagEntry& e : k->Entries())
        EXPECT_FALSE(e.name.empty());
}

// ---- Distributed-I/O kind --------------------------------------------------------------------

class DistIOTags : public Tags {
protected:
    void SetUp() override {
        Tags::SetUp();
        std::filesystem::copy_file(QX_FAKE_DIOMGR, mSys + "GPQXMgr.dll");
        ASSERT_EQ(LoadExternalLib("GPQXMgr.dll", &mLib, nullptr), kMgErrNone);
        Call<void (*)()>("QxDioFake_Reset")();
    }
    void TearDown() override {
        TagRegistryForgetClient(1);
        UnloadExternalLib(mLib);
        DIOMgrRelease();
        EXPECT_EQ(ExtCodeLoadedCount(), 0);
        Tags::TearDown();
    }
    template <typename Fn> Fn Call(const char* name) {
        void* p = nullptr;
        EXPECT_EQ(LoadExternalFunc(name, mLib, &p), kMgErrNone) << name;
        return reinterpret_cast<Fn>(p);
    }
    pl::HMODULE mLib = nullptr;
};

TEST_F(DistIOTags, ItemsOfAServerAndLibrariesThatNeverEnd) {
    auto add = Call<void (*)(const char*, const char*, const char*, const char*)>("QxDioFake_AddItem");
    add("srv", "srv/b", "dev", "chan");
    add("srv", "srv/a", "dev", "port");
    const TagFilter f{7, TagNameIntern("srv"), 0, -1, -1};
    int32 changed = -1;
    TagKind* k = TagRegistryEnumerate(f, 1, &changed);
    ASSERT_NE(k, nullptr);
    EXPECT_EQ(changed, 1);
    EXPECT_TRUE(k->Entries().empty()); // no configuration change reported yet
    Call<void (*)(int32)>("QxDioFake_SetConfigUpdated")(1);
    TagRegistryEnumerate(f, 1, &changed);
    EXPECT_EQ(changed, 1);
    ASSERT_EQ(k->Entries().size(), 2u);
    EXPECT_EQ(k->Entries()[0].name, "srv/a");
    EXPECT_EQ(k->Entries()[0].category, f.category);
    EXPECT_EQ(TagNameAt(k->Entries()[0].second), "dev");
    EXPECT_EQ(TagNameAt(k->Entries()[0].third), "port");
    // A list that never ends empties the kind.
    Call<void (*)(const char*, int32)>("QxDioFake_SetSwitch")("endless", 1);
    Call<void (*)(int32)>("QxDioFake_SetConfigUpdated")(1);
    TagRegistryEnumerate(f, 1, &changed);
    EXPECT_TRUE(k->Entries().empty());
}

// ---- Data-acquisition kind -------------------------------------------------------------------

// A small configuration behind the hardware configuration's queries.
struct Channel {
    const char* name;
    uInt32 ioType; // '(' input, ')' output
    uInt32 number; // non-zero: not available
};
struct Config {
    std::vector<Channel> channels;
    bool present = true;
    int32 configCalls = 0;
};
Config* gConfig = nullptr;

MgErr CfgRemote(void*, void*, void*) {
    return 7;
}
MgErr CfgLocal(void* out) {
    ++gConfig->configCalls;
    if (!gConfig->present) return 7;
    *static_cast<void**>(out) = gConfig;
    return kMgErrNone;
}
MgErr CfgCurrent() {
    return kMgErrNone; // never current: every enumeration rebuilds
}
MgErr CfgU32(void* item, void* attr, void* value) {
    const auto* c = static_cast<const Channel*>(item);
    const intptr_t a = reinterpret_cast<intptr_t>(attr);
    *static_cast<uInt32*>(value) = a == kOrbAttrIOType ? c->ioType : a == kOrbAttrNumber ? c->number : 0;
    return kMgErrNone;
}
MgErr CfgString(void* item, void*, void* buf, void* size) {
    const auto* c = static_cast<const Channel*>(item);
    auto* n = static_cast<int32*>(size);
    if (!buf) {
        *n = int32(std::strlen(c->name)) + 1;
        return kMgErrNone;
    }
    std::snprintf(static_cast<char*>(buf), size_t(*n), "%s", c->name);
    return kMgErrNone;
}
MgErr CfgChannels(void* config, void*, void*, void* table, void* count) {
    auto* cfg = static_cast<Config*>(config);
    auto* n = static_cast<int32*>(count);
    if (!table) {
        *n = int32(cfg->channels.size());
        return kMgErrNone;
    }
    for (int32 i = 0; i < *n && i < int32(cfg->channels.size()); ++i)
        static_cast<void**>(table)[i] = &cfg->channels[size_t(i)];
    return kMgErrNone;
}
const OrbCfqSeams kCalls = {CfgRemote, CfgLocal, CfgCurrent, CfgU32, CfgString, CfgChannels};

TEST_F(Tags, DataAcquisitionChannelsWithTypeNamesAndFourFailures) {
    Config cfg;
    cfg.channels = {{"temp", '(', 0}, {"heater", ')', 0}, {"spare", '(', 1}};
    gConfig = &cfg;
    qxtest::SeamScope<OrbCfqSeams> calls(gOrbCfqSeams, &kCalls);
    int32 changed = -1;
    TagKind* k = TagRegistryEnumerate(TagFilter{2, -1, 0, -1, -1}, 1, &changed);
    ASSERT_NE(k, nullptr);
    EXPECT_EQ(changed, 1);
    ASSERT_EQ(k->Entries().size(), 3u);
    EXPECT_EQ(k->Entries()[0].name, "heater");
    EXPECT_EQ(TagNameAt(k->Entries()[0].category), "Analog Output");
    EXPECT_EQ(k->Entries()[1].name, "spare");
    EXPECT_EQ(k->Entries()[1].flags, 0u); // not available
    EXPECT_EQ(TagNameAt(k->Entries()[2].category), "Analog Input");
    EXPECT_EQ(k->Entries()[2].flags, 1u);
    // The configuration goes away: four failures, then no more tries; the
    // entries stay.
    cfg.present = false;
    const int32 before = cfg.configCalls;
    for (int32 i = 0; i < 6; ++i)
        TagRegistryEnumerate(TagFilter{2, -1, 0, -1, -1}, 1, &changed);
    EXPECT_EQ(cfg.configCalls - before, 4);
    EXPECT_EQ(k->Entries().size(), 3u);
    TagRegistryForgetClient(1);
    OrbDisposeConfig();
    gConfig = nullptr;
}

} // namespace
