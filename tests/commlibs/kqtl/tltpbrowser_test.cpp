// The TLTP server browser's results from the lists a server sends: byte
// order of the names, the attributes of every item, "Types" and
// "Permissions" well formed and in every malformed form a peer may send,
// an empty list, the status texts of a server without browsing, and a new
// list pushed later. Lists and reports go in through the callback of the
// browser's own connection, as its connection hands them over.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "commlibs/kqcom/kqtl/kqtlint.h"
#include "kqcom/kqservices.h"
#include "tests/support/browselists.h"

namespace {

using namespace browselists;

struct BrowseStatus {
    std::string server;
    int32 state;
    KQResult hr;
    std::string text;
};

class BrowseClient final : public IAsyncBrowserClient {
public:
    ~BrowseClient() {
        for (CZPFlex* r : mResults)
            r->Release();
    }
    KQResult QueryInterface(const KQGUID&, void** out) override {
        *out = nullptr;
        return kE_NOINTERFACE;
    }
    uInt32 AddRef() override { return uInt32(++mRefs); }
    uInt32 Release() override { return uInt32(--mRefs); }
    KQResult OnBrowseFailed() override {
        ++mFailed;
        return kS_OK;
    }
    KQResult OnBrowseStatus(CKQWStr* server, int32 state, KQResult hr, CKQWStr* text) override {
        mStatus.push_back(
            {CKQStr(static_cast<IKQWStr*>(server)).Str(), state, hr, CKQStr(static_cast<IKQWStr*>(text)).Str()});
        return kS_OK;
    }
    KQResult OnBrowseResult(CKQWStr* server, KQResult hr, IFlexData* list) override {
        mServers.push_back(CKQStr(static_cast<IKQWStr*>(server)).Str());
        EXPECT_EQ(hr, kS_OK);
        CZPFlex* copy = new CZPFlex();
        EXPECT_EQ(copy->CopyFrom(list), kS_OK);
        mResults.push_back(copy);
        return kS_OK;
    }
    int32 mRefs = 0;
    int32 mFailed = 0;
    std::vector<BrowseStatus> mStatus;
    std::vector<std::string> mServers;
    std::vector<CZPFlex*> mResults;
};

// ---- Reading results ----

IFlexData* Attr(IFlexData* value, const char* name) {
    CKQStr n(name);
    IFlexData* out = nullptr;
    if (value->GetAttribute(&n, &out) != kS_OK) {
        if (out) out->Release();
        return nullptr;
    }
    return out;
}

struct Element {
    std::string name, url;
    int32 flags = -1;
    int32 typeCode = 0; // 0: no "DataType"
    int32 rights = -1;  // -1: no "AccessRights"
};

Element ReadElement(CZPFlex* result, int32 number) {
    Element e;
    IFlexData* elt = Attr(result, ("Elt-" + std::to_string(number)).c_str());
    if (!elt) return e;
    CKQStr text;
    if (IFlexData* a = Attr(elt, "Name")) {
        a->GetString(&text);
        e.name = text.Str();
        a->Release();
    }
    if (IFlexData* a = Attr(elt, "URL")) {
        a->GetString(&text);
        e.url = text.Str();
        a->Release();
    }
    if (IFlexData* a = Attr(elt, "BrowseFlags")) {
        a->GetLong(&e.flags);
        a->Release();
    }
    if (IFlexData* a = Attr(elt, "DataType")) {
        e.typeCode = a->GetType();
        a->Release();
    }
    if (IFlexData* a = Attr(elt, "AccessRights")) {
        a->GetLong(&e.rights);
        a->Release();
    }
    elt->Release();
    return e;
}

class TLTPBrowserTest : public ::testing::Test {
protected:
    void SetUp() override {
        KQTLUninit();
        KQComUninit();
        ASSERT_EQ(KQComInit(), kMgErrNone);
        ASSERT_EQ(KQTLInit(), kMgErrNone);
        ASSERT_EQ(KQTLGetTLTPBrowser(&mBrowser), kS_OK);
        ASSERT_NE(mBrowser, nullptr);
        EXPECT_EQ(mBrowser->SetCallback(&mClient), kS_OK);
        mCallback = KQTLTLTPBrowserCallback(mBrowser);
        ASSERT_NE(mCallback, nullptr);
    }
    void TearDown() override {
        if (mBrowser) mBrowser->Release();
        EXPECT_EQ(mClient.mRefs, 0); // the browser let go of its client
        KQTLUninit();
        KQComUninit();
    }
    // Browses the server and hands the browser a list as its connection
    // would.
    void Deliver(CZPFlex* list) {
        CKQWStr server(u"srv");
        mBrowser->Browse(&server);
        mCallback->OnDataUpdated(0, list);
        list->Release();
    }

    IKqComAsyncBrowser* mBrowser = nullptr;
    ITesslineCallback* mCallback = nullptr;
    BrowseClient mClient;
};

TEST_F(TLTPBrowserTest, ItemsComeInByteOrderWithTheirTypesAndRights) {
    CZPFlex* list = Names({"b", "A", "a"});
    Attach(list, "Types", Types());
    Attach(list, "Permissions", Int32Array({1, 2, 3}));
    Deliver(list);
    ASSERT_EQ(mClient.mResults.size(), 1u);
    EXPECT_EQ(mClient.mServers[0], "srv");
    CZPFlex* result = mClient.mResults[0];
    int32 zero = -1;
    EXPECT_EQ(result->GetLong(&zero), kS_OK);
    EXPECT_EQ(zero, 0);
    // (name, the type of its sample, its rights) in the order expected.
    struct Want {
        const char* name;
        int32 typeCode;
        int32 rights;
    } want[] = {{"A", 0x0900, 2}, {"a", 0x0300, 3}, {"b", 0x0402, 1}};
    for (int32 i = 0; i < 3; ++i) {
        const Element e = ReadElement(result, i + 1);
        EXPECT_EQ(e.name, want[i].name);
        EXPECT_EQ(e.url, std::string("tltp://srv/") + want[i].name);
        EXPECT_EQ(e.flags, 8);
        EXPECT_EQ(e.typeCode, want[i].typeCode) << e.name;
        EXPECT_EQ(e.rights, want[i].rights) << e.name;
    }
    EXPECT_EQ(ReadElement(result, 4).name, "");

    // The result is the very value setting "Elt-1" to "Elt-3" one by one on
    // the integer 0 makes.
    CZPFlex* expected = new CZPFlex(0);
    for (int32 i = 1; i <= 3; ++i) {
        CKQStr key(("Elt-" + std::to_string(i)).c_str());
        IFlexData* elt = Attr(result, key.c_str());
        ASSERT_NE(elt, nullptr);
        EXPECT_EQ(expected->SetAttribute(&key, elt), kS_OK);
        elt->Release();
    }
    EXPECT_EQ(Flattened(expected), Flattened(result));
    expected->Release();
}

TEST_F(TLTPBrowserTest, MalformedTypesOrPermissionsAreLeftOutOfEveryItem) {
    enum Which { kTypes, kPermissions };
    auto garbage = [] {
        std::vector<CZPFlex*> arrays;
        for (int i = 0; i < 3; ++i)
            arrays.push_back(ByteArray({0xFF, 0xFF, 0xFF, 0xFF, 0x01, 0x02, 0x03}));
        return NestedArray(arrays);
    };
    auto notBytes = [] { // nested values holding strings
        std::vector<CZPFlex*> elements;
        for (int i = 0; i < 3; ++i) {
            CZPFlex* s = new CZPFlex();
            CKQStr t("abc");
            s->SetString(&t);
            elements.push_back(s);
        }
        return NestedArray(elements);
    };
    auto oneBad = [] { // the last element's bytes cut short
        std::vector<CZPFlex*> arrays;
        for (CZPFlex* sample : TypeSamples()) {
            std::vector<uChar> bytes = Flattened(sample);
            if (arrays.size() == 2) bytes.resize(3);
            arrays.push_back(ByteArray(bytes));
            sample->Release();
        }
        return NestedArray(arrays);
    };
    auto twoDims = [] {
        std::vector<CZPFlex*> arrays;
        for (CZPFlex* sample : TypeSamples()) {
            arrays.push_back(ByteArray(Flattened(sample)));
            sample->Release();
        }
        return NestedArray(arrays, 2);
    };
    auto shortTypes = [] {
        std::vector<CZPFlex*> samples = TypeSamples();
        std::vector<CZPFlex*> arrays = {ByteArray(Flattened(samples[0]))};
        for (CZPFlex* s : samples)
            s->Release();
        return NestedArray(arrays);
    };
    auto stringsAsRights = [] { return Names({"r", "w", "x"}); };
    struct Case {
        const char* what;
        Which which;
        CZPFlex* (*make)();
    } cases[] = {
        {"types of two dimensions", kTypes, +twoDims},
        {"types of another length", kTypes, +shortTypes},
        {"types not nested", kTypes,
         [] {
             return Int32Array({1, 2, 3});
         }},
        {"types holding no bytes", kTypes, +notBytes},
        {"types of no valid value", kTypes, +garbage},
        {"one type cut short", kTypes, +oneBad},
        {"types a scalar", kTypes, [] { return new CZPFlex(5); }},
        {"rights of two dimensions", kPermissions,
         [] {
             return Int32Array({1, 2, 3}, 2);
         }},
        {"rights of another length", kPermissions,
         [] {
             return Int32Array({1, 2});
         }},
        {"rights not numbers", kPermissions, +stringsAsRights},
    };
    for (const Case& c : cases) {
        BrowseClient client;
        mBrowser->SetCallback(&client);
        CZPFlex* list = Names({"b", "A", "a"});
        Attach(list, "Types", c.which == kTypes ? c.make() : Types());
        Attach(list, "Permissions", c.which == kPermissions ? c.make() : Int32Array({1, 2, 3}));
        Deliver(list);
        ASSERT_EQ(client.mResults.size(), 1u) << c.what;
        for (int32 i = 1; i <= 3; ++i) {
            const Element e = ReadElement(client.mResults[0], i);
            EXPECT_EQ(e.flags, 8) << c.what;
            EXPECT_EQ(e.typeCode == 0, c.which == kTypes) << c.what << " " << e.name;
            EXPECT_EQ(e.rights == -1, c.which == kPermissions) << c.what << " " << e.name;
        }
        mBrowser->SetCallback(&mClient);
    }
}

TEST_F(TLTPBrowserTest, PlainListsEmptyListsAndNewLists) {
    // Without attributes: only the three fixed ones.
    Deliver(Names({"x"}));
    ASSERT_EQ(mClient.mResults.size(), 1u);
    Element e = ReadElement(mClient.mResults[0], 1);
    EXPECT_EQ(e.name, "x");
    EXPECT_EQ(e.typeCode, 0);
    EXPECT_EQ(e.rights, -1);

    // An empty list, or no list at all, is a failed browse.
    Deliver(Names({}));
    Deliver(new CZPFlex(3));
    EXPECT_EQ(mClient.mFailed, 2);
    EXPECT_EQ(mClient.mResults.size(), 1u);

    // A list the server pushes later gives a new result.
    Deliver(Names({"z", "y"}));
    ASSERT_EQ(mClient.mResults.size(), 2u);
    EXPECT_EQ(ReadElement(mClient.mResults[1], 1).name, "y");
    EXPECT_EQ(ReadElement(mClient.mResults[1], 2).url, "tltp://srv/z");
}

TEST_F(TLTPBrowserTest, AServerWithoutBrowsingSaysSo) {
    CKQWStr server(u"srv");
    mBrowser->Browse(&server);
    const size_t before = mClient.mStatus.size();
    const std::string notPermitted = KQTLText(5).Str();
    const std::string illegal = KQTLText(8).Str();
    // (state, text sent, text the client gets)
    struct Case {
        int32 state;
        std::string text, expected;
    } cases[] = {
        {kKQTLStateError, "Error: " + notPermitted, "Server doesn't support browsing."},
        {kKQTLStateError, "Error: " + illegal + ": more", "Server doesn't support browsing."},
        {kKQTLStateConnecting, "Connecting: " + notPermitted, "Server doesn't support browsing."},
        {kKQTLStateError, "Error: something else", "Error: something else"},
        {kKQTLStateActive, "Active:" + notPermitted, "Active:" + notPermitted},
    };
    for (const Case& c : cases) {
        CKQStr text(c.text.c_str());
        EXPECT_EQ(mCallback->OnStatusChanged(0, c.state, kE_FAIL, &text), kS_OK);
    }
    ASSERT_EQ(mClient.mStatus.size(), before + std::size(cases));
    for (size_t i = 0; i < std::size(cases); ++i) {
        const BrowseStatus& s = mClient.mStatus[before + i];
        EXPECT_EQ(s.server, "srv");
        EXPECT_EQ(s.state, cases[i].state);
        EXPECT_EQ(s.hr, kE_FAIL);
        EXPECT_EQ(s.text, cases[i].expected);
    }
    EXPECT_EQ(mCallback->GetUserSession(nullptr, 0, nullptr), kE_NOTIMPL);
}

TEST_F(TLTPBrowserTest, AnEmptyNameBrowsesLocalhost) {
    CKQWStr empty(u"");
    EXPECT_EQ(mBrowser->Browse(&empty), kS_OK);
    ASSERT_FALSE(mClient.mStatus.empty());
    for (const BrowseStatus& s : mClient.mStatus)
        EXPECT_EQ(s.server, "localhost");
    EXPECT_EQ(mBrowser->Browse(nullptr), kE_POINTER);
    EXPECT_EQ(mBrowser->Reserved5(1), kS_OK);
    EXPECT_EQ(KQTLGetTLTPBrowser(nullptr), kE_POINTER);
}

} // namespace
