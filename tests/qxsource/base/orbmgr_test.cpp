// Tests of the configuration-manager queries: against the real binding,
// which finds no "qxdaq.dll" on this machine, and against a fake
// configuration installed through the query seam: the item table from a
// local and from a remote configuration (ports tried in order), the string
// and number attributes, the I/O type classes, group 1 refused everywhere,
// counts from the library bounded.

#include "qxsource/base/OrbMgr.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "mgsource/memory/memory.h"
#include "qxsource/base/orbseams.h"
#include "tests/support/report_capture.h"
#include "tests/support/seam_scope.h"

namespace {

// The tests drive the Orb functions through six replaceable library calls. FakeDaq holds what the
// fakes answer and records what they were asked; they reach it through gDaq, since plain functions
// carry no context of their own. On a refresh, FakeLocal or FakeRemote hands out a tag address as
// the configuration, and FakeChannels is called to count and then to fill a table with pointers to
// FakeItem. Attribute queries pass such a pointer back to FakeU32 or FakeString, so the items must
// stay in place while a table refers to them.
struct FakeItem {
    uInt32 number;
    uInt32 ioType;
    uInt32 dioType;
    const char* name;
};

// The fake library's state: its configurations, its answers and what it was asked.
struct FakeDaq {
    // The filled table points into these vectors, so a test that replaces one must refresh before
    // it reads an attribute.
    std::vector<FakeItem> local;
    std::vector<FakeItem> remote;
    bool hasLocal = true;
    std::string remotePort = "30002"; // the port whose query finds the remote configuration
    MgErr current = 0;
    // Fails only the filling call of FakeChannels; the counting call before it still succeeds.
    bool failFill = false;
    int32 countOverride = 0; // non-zero: the count the library claims
    // A name is fetched in two calls, size first and text second, and each can be made to fail
    // alone.
    bool failNameSize = false;
    bool failNameText = false;
    int32 nameSizeExtra = 0; // a size larger than the text needs
    // One entry per FakeRemote call, in call order, so a test can check which port was tried
    // first.
    std::vector<std::string> hosts, ports;
    // The third argument of each FakeChannels call: 1 for a local configuration, 0 for a remote
    // one.
    std::vector<intptr_t> countFlags;
};
// Points at the running fixture's mDaq from SetUp to TearDown. The fakes use it without a null
// check, so they must not be called outside that span.
FakeDaq* gDaq = nullptr;

int32 gLocalTag, gRemoteTag; // their addresses stand for the configurations

// Returns 0 even when the port does not match; a null out is then the only sign that nothing was
// found. FakeLocal differs, giving an error as well as null.
MgErr FakeRemote(void* host, void* port, void* out) {
    gDaq->hosts.push_back(static_cast<const char*>(host));
    gDaq->ports.push_back(static_cast<const char*>(port));
    *static_cast<void**>(out) = gDaq->remotePort == static_cast<const char*>(port) ? &gRemoteTag : nullptr;
    return 0;
}
MgErr FakeLocal(void* out) {
    *static_cast<void**>(out) = gDaq->hasLocal ? &gLocalTag : nullptr;
    return gDaq->hasLocal ? 0 : 10;
}
MgErr FakeCurrent() {
    return gDaq->current;
}
// The attribute is a number carried in a pointer-sized argument, so it is cast back and never
// dereferenced. An unknown one returns 17 and leaves out unwritten.
MgErr FakeU32(void* item, void* attr, void* out) {
    const FakeItem* it = static_cast<const FakeItem*>(item);
    switch (reinterpret_cast<intptr_t>(attr)) {
    case kOrbAttrNumber:
        *static_cast<uInt32*>(out) = it->number;
        return 0;
    case kOrbAttrIOType:
        *static_cast<uInt32*>(out) = it->ioType;
        return 0;
    case kOrbAttrDioType:
        *static_cast<uInt32*>(out) = it->dioType;
        return 0;
    default:
        return 17;
    }
}
// With a null buffer this reports the size needed, terminator included: "Dev1/ai0" has 8
// characters and needs 9. With a buffer, the size passed in is the room available, and too little
// room is an error.
MgErr FakeString(void* item, void* attr, void* buf, void* size) {
    if (reinterpret_cast<intptr_t>(attr) != kOrbAttrName) return 17;
    const char* name = static_cast<const FakeItem*>(item)->name;
    int32* n = static_cast<int32*>(size);
    const int32 need = int32(std::strlen(name)) + 1;
    if (!buf) {
        if (gDaq->failNameSize) return 3;
        *n = need + gDaq->nameSizeExtra;
        return 0;
    }
    if (gDaq->failNameText || *n < need) return 3;
    // Copies only the bytes needed, not the size claimed. With nameSizeExtra at 40 the caller is
    // told 49 for "Dev1/ai0" but gets 9, and the rest of its buffer stays as it was.
    std::memcpy(buf, name, size_t(need));
    return 0;
}
// A null table asks for the count; otherwise count holds the number of slots to fill. A
// configuration other than the local tag's address is answered from the remote items.
MgErr FakeChannels(void* config, void*, void* local, void* table, void* count) {
    gDaq->countFlags.push_back(reinterpret_cast<intptr_t>(local));
    const std::vector<FakeItem>& items = config == &gLocalTag ? gDaq->local : gDaq->remote;
    int32* n = static_cast<int32*>(count);
    if (!table) {
        *n = gDaq->countOverride ? gDaq->countOverride : int32(items.size());
        return 0;
    }
    if (gDaq->failFill) return 9;
    void** t = static_cast<void**>(table);
    // Bounded by the caller's slots and by the real items, so an inflated countOverride cannot
    // make the fake read past its vector. The const_cast is there only because the table holds
    // void pointers; the fakes do not write to items.
    for (int32 i = 0; i < *n && i < int32(items.size()); ++i)
        t[i] = const_cast<FakeItem*>(&items[size_t(i)]);
    return 0;
}

// The entries are matched by position, so their order must follow the members of OrbCfqSeams.
const OrbCfqSeams kFakeCalls = {FakeRemote, FakeLocal, FakeCurrent, FakeU32, FakeString, FakeChannels};

// Each test gets a new fixture object and so a fresh FakeDaq. The fake calls are installed only
// when a test calls UseFake; otherwise the real binding answers.
class OrbMgr : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_EQ(MemInit(), kMgErrNone);
        gDaq = &mDaq;
        // Local numbers run 11 to 13 so that a loop can expect 11 + i; remote ones start at 21, so
        // a number shows which list filled the table.
        mDaq.local = {{11, '(', 0, "Dev1/ai0"}, {12, ')', 0, "Dev1/ao0"}, {13, '*', 2, "Dev1/port0"}};
        mDaq.remote = {{21, '(', 0, "Remote/ai0"}, {22, '*', 0, "Remote/port1"}};
    }
    void TearDown() override {
        // The table goes first, while the calls and data it came from are still in place. gDaq is
        // cleared last, when no fake is installed any more.
        OrbDisposeConfig();
        mCalls.Restore();
        gDaq = nullptr;
    }
    void UseFake() { mCalls.Use(kFakeCalls); }
    qxtest::SeamOverride<OrbCfqSeams> mCalls{gOrbCfqSeams};
    // Starts n at -1 so that an out value left unwritten is not mistaken for an empty table. It
    // uses EXPECT because a fatal assertion cannot be used in a function that returns a value.
    int32 Count() {
        int32 n = -1;
        EXPECT_EQ(OrbGetNumItems(0, &n), kMgErrNone);
        return n;
    }
    FakeDaq mDaq;
};

// A missing local configuration is an error, while a missing remote one is success with no items.
// Failed item queries leave a null handle null but set a number to 0.
TEST_F(OrbMgr, WithoutTheLibraryNothingIsConfigured) {
    // The real binding: "qxdaq.dll" cannot be bound here.
    EXPECT_EQ(OrbUpdateToCurrentConfig(0, 0), kOrbErrNoConfig);
    EXPECT_EQ(Count(), 0);
    EXPECT_EQ(OrbUpdateToCurrentConfig(0, 0x7F000001), kMgErrNone); // no remote configuration: empty
    EXPECT_EQ(Count(), 0);
    EXPECT_EQ(QXOrbIsCurrentConfigCurrent(0), kMgErrNone); // no table
    LStrHandle h = nullptr;
    EXPECT_EQ(OrbGetNthItemAttrString(0, 0, 1, &h), kMgErrArg);
    EXPECT_EQ(h, nullptr);
    int32 v = 5;
    EXPECT_EQ(OrbGetNthItemAttrValue(0, 0, 3, &v), kMgErrArg);
    EXPECT_EQ(v, 0);
}

TEST_F(OrbMgr, GroupOneIsRefusedEverywhereAndChangesNothing) {
    UseFake();
    ASSERT_EQ(OrbUpdateToCurrentConfig(0, 0), kMgErrNone);
    ASSERT_EQ(Count(), 3);
    struct Case {
        const char* warning;
        MgErr (*call)();
        MgErr expected;
    } cases[] = {
        {"OrbUpdateToCurrentConfig: group not supported", [] { return OrbUpdateToCurrentConfig(1, 0); }, 1},
        {"QXOrbIsCurrentConfigCurrent: group not supported", [] { return QXOrbIsCurrentConfigCurrent(1); }, 1},
        {"OrbGetNumItems: group not supported",
         [] {
             // Starting at 9 makes the clearing visible. The lambda folds that check into its
             // result: -1, which no case expects, means the out value was not set to 0.
             int32 n = 9;
             MgErr e = OrbGetNumItems(1, &n);
             return n == 0 ? e : -1;
         },
         1},
        {"OrbGetNthItemAttrString: group not supported",
         [] {
             LStrHandle h = nullptr;
             MgErr e = OrbGetNthItemAttrString(1, 0, 1, &h);
             return h ? -1 : e;
         },
         107},
        {"OrbGetNthItemAttrValue: group not supported",
         [] {
             int32 v = 9;
             MgErr e = OrbGetNthItemAttrValue(1, 0, 3, &v);
             return v == 0 ? e : -1;
         },
         107},
    };
    for (const Case& c : cases) {
        // A new capture for each case, so the count of 1 belongs to this call alone.
        qxtest::ReportCapture reports;
        EXPECT_EQ(c.call(), c.expected) << c.warning;
        EXPECT_EQ(reports.Count(c.warning), 1) << c.warning;
    }
    EXPECT_EQ(Count(), 3);
    int32 v = 0;
    EXPECT_EQ(OrbGetNthItemAttrValue(0, 2, 3, &v), kMgErrNone);
    EXPECT_EQ(v, 13);
    EXPECT_EQ(mDaq.hosts.size(), 0u);
}

TEST_F(OrbMgr, LocalConfigurationFillsTheTable) {
    UseFake();
    ASSERT_EQ(OrbUpdateToCurrentConfig(0, 0), kMgErrNone);
    EXPECT_EQ(Count(), 3);
    EXPECT_EQ(mDaq.countFlags, (std::vector<intptr_t>{1, 1})); // count, then fill, both local
    EXPECT_TRUE(mDaq.ports.empty());
    for (int32 i = 0; i < 3; ++i) {
        int32 v = -1;
        EXPECT_EQ(OrbGetNthItemAttrValue(0, i, 3, &v), kMgErrNone);
        EXPECT_EQ(v, 11 + i);
    }
    int32 v = 7;
    // Indexes run from 0 to 2 here; both neighbours of that range are refused, and v drops from 7
    // to 0.
    EXPECT_EQ(OrbGetNthItemAttrValue(0, -1, 3, &v), kMgErrArg);
    EXPECT_EQ(OrbGetNthItemAttrValue(0, 3, 3, &v), kMgErrArg);
    EXPECT_EQ(v, 0);
    {
        qxtest::ReportCapture reports;
        EXPECT_EQ(OrbGetNthItemAttrValue(0, 0, 5, &v), kMgErrArg);
        EXPECT_EQ(reports.Reports().size(), 1u);
    }
    EXPECT_EQ(OrbGetNthItemAttrValue(0, 0, 3, nullptr), kMgErrArg);

    // The library decides whether the table is current.
    mDaq.current = 9;
    EXPECT_EQ(QXOrbIsCurrentConfigCurrent(0), 9);

    // A refresh without a local configuration: 7 and an empty table.
    mDaq.hasLocal = false;
    EXPECT_EQ(OrbUpdateToCurrentConfig(0, 0), kOrbErrNoConfig);
    EXPECT_EQ(Count(), 0);
    // mDaq.current is still 9, so the success here shows that without a table the library's answer
    // is not used.
    EXPECT_EQ(QXOrbIsCurrentConfigCurrent(0), kMgErrNone);
}

// The dio type matters only for '*': 0 and 1 give class 2, 2 and 3 give class 3, and 4 gives error
// 104 with a report. The 9 beside '(' and ')' shows it is ignored there. An unknown type such as
// 'x' gives 0 without an error, the same value as '('.
TEST_F(OrbMgr, IOTypeClassesOfItems) {
    UseFake();
    struct Case {
        uInt32 ioType;
        uInt32 dioType;
        MgErr result;
        int32 value;
    } cases[] = {
        {'(', 9, 0, 0}, {')', 9, 0, 1}, {'*', 0, 0, 2},   {'*', 1, 0, 2},
        {'*', 2, 0, 3}, {'*', 3, 0, 3}, {'*', 4, 104, 0}, {'x', 0, 0, 0},
    };
    for (const Case& c : cases) {
        mDaq.local = {{1, c.ioType, c.dioType, "n"}};
        ASSERT_EQ(OrbUpdateToCurrentConfig(0, 0), kMgErrNone);
        qxtest::ReportCapture reports;
        int32 v = -1;
        EXPECT_EQ(OrbGetNthItemAttrValue(0, 0, 2, &v), c.result) << char(c.ioType) << c.dioType;
        EXPECT_EQ(v, c.value) << char(c.ioType) << c.dioType;
        EXPECT_EQ(reports.Count("OrbGetNthItemAttrValue: problem discerning the dio typeClass"), c.result ? 1 : 0);
    }
}

TEST_F(OrbMgr, ItemNameReplacesTheHandleContents) {
    UseFake();
    ASSERT_EQ(OrbUpdateToCurrentConfig(0, 0), kMgErrNone);
    LStrHandle h = nullptr;
    ASSERT_EQ(OrbGetNthItemAttrString(0, 2, 1, &h), kMgErrNone);
    ASSERT_NE(h, nullptr);
    // cnt leaves out the terminator: the library asks for 11 bytes for "Dev1/port0" and the string
    // holds 10.
    EXPECT_EQ(std::string(reinterpret_cast<char*>((*h)->str), size_t((*h)->cnt)), "Dev1/port0");
    // A second query reuses the handle; a size larger than the text still
    // ends the text at its terminator.
    LStrHandle first = h;
    mDaq.nameSizeExtra = 40;
    ASSERT_EQ(OrbGetNthItemAttrString(0, 0, 1, &h), kMgErrNone);
    EXPECT_EQ(h, first);
    EXPECT_EQ(std::string(reinterpret_cast<char*>((*h)->str), size_t((*h)->cnt)), "Dev1/ai0");

    // Failures leave the handle as it was.
    mDaq.failNameText = true;
    // Asks for item 1, whose name differs from the "Dev1/ai0" already held, so a partial overwrite
    // would show in the comparison below.
    EXPECT_EQ(OrbGetNthItemAttrString(0, 1, 1, &h), kOrbErrAttrQuery);
    mDaq.failNameText = false;
    mDaq.failNameSize = true;
    EXPECT_EQ(OrbGetNthItemAttrString(0, 1, 1, &h), kOrbErrAttrQuery);
    EXPECT_EQ(std::string(reinterpret_cast<char*>((*h)->str), size_t((*h)->cnt)), "Dev1/ai0");
    {
        qxtest::ReportCapture reports;
        EXPECT_EQ(OrbGetNthItemAttrString(0, 0, 2, &h), kMgErrArg);
        EXPECT_EQ(reports.Count("OrbGetNthItemAttrString: unknown attribute"), 1);
    }
    EXPECT_EQ(OrbGetNthItemAttrString(0, 3, 1, &h), kMgErrArg);
    EXPECT_EQ(OrbGetNthItemAttrString(0, 0, 1, nullptr), kMgErrArg);
    DSDisposeHandle(reinterpret_cast<UHandle>(h));
}

TEST_F(OrbMgr, RemoteConfigurationTriesBothPorts) {
    UseFake();
    ASSERT_EQ(OrbUpdateToCurrentConfig(0, 0x7F000001), kMgErrNone);
    EXPECT_EQ(mDaq.ports, (std::vector<std::string>{"30001", "30002"}));
    EXPECT_EQ(mDaq.hosts, (std::vector<std::string>{"127.0.0.1", "127.0.0.1"}));
    // Two entries for two ports tried: no items are requested for the port that found nothing, and
    // the one that matched is asked to count and then to fill.
    EXPECT_EQ(mDaq.countFlags, (std::vector<intptr_t>{0, 0}));
    EXPECT_EQ(Count(), 2);
    int32 v = 0;
    EXPECT_EQ(OrbGetNthItemAttrValue(0, 1, 3, &v), kMgErrNone);
    EXPECT_EQ(v, 22);

    // Found on the first port: the second is not asked.
    mDaq.ports.clear();
    mDaq.remotePort = "30001";
    // The address is written out from its highest byte down: 0A, 00, 01, 02 becomes 10.0.1.2.
    ASSERT_EQ(OrbUpdateToCurrentConfig(0, 0x0A000102), kMgErrNone);
    EXPECT_EQ(mDaq.ports, (std::vector<std::string>{"30001"}));
    EXPECT_EQ(mDaq.hosts.back(), "10.0.1.2");

    // Neither port: an empty table, result 0.
    mDaq.remotePort = "none";
    EXPECT_EQ(OrbUpdateToCurrentConfig(0, 0x7F000001), kMgErrNone);
    EXPECT_EQ(Count(), 0);
}

TEST_F(OrbMgr, CountsFromTheLibraryAreBounded) {
    UseFake();
    // Both a negative and a huge count are taken as no items, without an error. With four-byte
    // pointers, 1 << 30 entries would need 4294967296 bytes, which wraps to 0 in 32 bits.
    for (int32 bad : {-5, 1 << 30}) {
        mDaq.countOverride = bad;
        EXPECT_EQ(OrbUpdateToCurrentConfig(0, 0), kMgErrNone) << bad;
        EXPECT_EQ(Count(), 0) << bad;
    }
    // A failed fill leaves no table.
    mDaq.countOverride = 0;
    // The count of 3 succeeds and the fill then returns 9; the refresh still reports success, so
    // only the empty table shows the failure.
    mDaq.failFill = true;
    EXPECT_EQ(OrbUpdateToCurrentConfig(0, 0), kMgErrNone);
    EXPECT_EQ(Count(), 0);
}

} // namespace
