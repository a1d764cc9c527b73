// The TLTP server browser: the results it builds from the lists a server
// sends (byte order of the names, the attributes of every item, "Types" and
// "Permissions" well formed and in every malformed form a peer may send, an
// empty list or no list, a new list pushed later), the status texts of a
// server without browsing, and an empty name browsing "localhost".
//
// The list cases run two ways: the lists handed to the callback of the
// browser's own connection as that connection hands them over, and sent by
// the scripted TLTP server through the "tltp" client, the engine's socket
// and the NC layer over the machine's loopback sockets. The server of a case
// listens on a free loopback address of its own (port 3015 is fixed); the
// "localhost" cases need 127.0.0.1:3015 and run under the ctest lock
// "tltp3015".

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "commlibs/kqcom/flexdata/flexdata.h"
#include "commlibs/kqcom/kqcore/kqservices.h"
#include "commlibs/kqcom/kqtl/kqtl.h"
#include "commlibs/kqcom/kqtl/kqtlint.h"
#include "commlibs/kqcom/kqtl/tltpclient.h"
#include "commlibs/kqcom/kqtl/tltpthread.h"
#include "mgsource/network/connect.h"
#include "mgsource/network/wsocswch.h"
#include "qxapi/window.h"
#include "qxsource/publishing/qxasyncsocket.h"
#include "qxsource/publishing/qxthreadobj.h"
#include "tests/mgsource/nc_linuxsock.h"
#include "tests/mgsource/nc_test_util.h"
#include "tests/support/browselists.h"
#include "tests/support/free_address.h"
#include "tests/support/tltp_fixture.h"
#include "tests/support/tltpserver.h"

namespace {

using namespace browselists;

using flexenc::Bytes;
using tltptest::Message;
using tltptest::TLTPServer;

constexpr int kWaitMs = 20000;
constexpr const char* kListItem = "_tlinfo/ServerItemNames";

// ---- The browser's user: everything it is told, kept under a lock ----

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
        std::lock_guard<std::mutex> hold(mLock);
        ++mFailed;
        return kS_OK;
    }
    KQResult OnBrowseStatus(CKQWStr* server, int32 state, KQResult hr, CKQWStr* text) override {
        std::lock_guard<std::mutex> hold(mLock);
        mStatus.push_back(
            {CKQStr(static_cast<IKQWStr*>(server)).Str(), state, hr, CKQStr(static_cast<IKQWStr*>(text)).Str()});
        return kS_OK;
    }
    KQResult OnBrowseResult(CKQWStr* server, KQResult hr, IFlexData* list) override {
        CZPFlex* copy = new CZPFlex();
        const KQResult copied = copy->CopyFrom(list);
        std::lock_guard<std::mutex> hold(mLock);
        EXPECT_EQ(hr, kS_OK);
        EXPECT_EQ(copied, kS_OK);
        mServers.push_back(CKQStr(static_cast<IKQWStr*>(server)).Str());
        mResults.push_back(copy);
        return kS_OK;
    }
    size_t ResultCount() {
        std::lock_guard<std::mutex> hold(mLock);
        return mResults.size();
    }
    // The n-th result (kept until the client goes).
    CZPFlex* Result(size_t n) {
        std::lock_guard<std::mutex> hold(mLock);
        return n < mResults.size() ? mResults[n] : nullptr;
    }
    std::string Server(size_t n) {
        std::lock_guard<std::mutex> hold(mLock);
        return n < mServers.size() ? mServers[n] : std::string();
    }
    int32 Failed() {
        std::lock_guard<std::mutex> hold(mLock);
        return mFailed;
    }
    std::vector<BrowseStatus> Status() {
        std::lock_guard<std::mutex> hold(mLock);
        return mStatus;
    }

    // References the browser holds on this client.
    int32 Refs() const { return mRefs.load(); }

private:
    std::atomic<int32> mRefs{0};
    std::mutex mLock;
    int32 mFailed = 0;
    std::vector<BrowseStatus> mStatus;
    std::vector<std::string> mServers;
    std::vector<CZPFlex*> mResults;
};

// The CmdSetVal block of the list item carrying value (taken over), laid out
// as a cluster of the command, the item name and the value.
Bytes SetValBlock(CZPFlex* value) {
    CZPFlex* name = new CZPFlex();
    CKQStr n(kListItem);
    name->SetString(&n);
    CZPFlex* command = new CZPFlex(int32(tltptest::kSetVal));
    const uintptr_t parts[] = {QXFlexPart(command), QXFlexPart(name), QXFlexPart(value)};
    CZPFlex* message = new CZPFlex(0);
    EXPECT_EQ(CZPFlexBuildClusterParts(message, 3, parts), kS_OK);
    const std::vector<uChar> bytes = Flattened(message);
    message->Release();
    command->Release();
    name->Release();
    value->Release();
    return Bytes(bytes.begin(), bytes.end());
}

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

// ---- The browser and the way its lists arrive ----

enum class Delivery { kCallback, kServer };

class BrowserRig {
protected:
    void Start(Delivery delivery) {
        mDelivery = delivery;
        if (delivery == Delivery::kServer) {
            ASSERT_TRUE(mHost.Ok());
            ASSERT_NO_FATAL_FAILURE(tltptest::StartLayers());
            return;
        }
        KQTLUninit();
        KQComUninit();
        ASSERT_EQ(KQComInit(), kMgErrNone);
        ASSERT_EQ(KQTLInit(), kMgErrNone);
    }
    void Stop() {
        // The browsers go first, then their clients, then the servers.
        for (IKqComAsyncBrowser* b : mBrowsers)
            b->Release();
        mBrowsers.clear();
        for (const auto& c : mClients)
            EXPECT_EQ(c->Refs(), 0); // the browser let go of its client
        mClients.clear();
        mServers.clear();
        if (mDelivery == Delivery::kServer) {
            tltptest::StopLayers();
            return;
        }
        KQTLUninit();
        KQComUninit();
    }

    // Until pred holds: over the server, running this thread's occurrence
    // handlers (bounded); the callback's deliveries are done on return.
    bool Until(const std::function<bool()>& pred) const {
        if (mDelivery == Delivery::kCallback) return pred();
        return qxtest::nc::DispatchUntil(pred, kWaitMs);
    }

    // The case's server address.
    std::string Host() const { return mHost.Dotted(); }
    // The name the list cases browse: the server's address, or a name the
    // callback's lists come from.
    std::string Name() const { return mDelivery == Delivery::kServer ? Host() : std::string("srv"); }

    // A scripted server listening on address, answering the logon at level 2.
    TLTPServer& Serve(const std::string& address) {
        mServers.push_back(std::make_unique<TLTPServer>(address));
        mServers.back()->AnswerLogon(2);
        return *mServers.back();
    }
    // A client that lives until the test's browsers are gone.
    BrowseClient& NewClient() {
        mClients.push_back(std::make_unique<BrowseClient>());
        return *mClients.back();
    }
    // A browser telling client, browsing server; its connection's callback
    // in mCallback.
    IKqComAsyncBrowser* Browse(BrowseClient* client, const std::string& server) {
        IKqComAsyncBrowser* b = nullptr;
        EXPECT_EQ(KQTLGetTLTPBrowser(&b), kS_OK);
        if (!b) return nullptr;
        mBrowsers.push_back(b);
        EXPECT_EQ(b->SetCallback(client), kS_OK);
        mCallback = KQTLTLTPBrowserCallback(b);
        EXPECT_NE(mCallback, nullptr);
        CKQWStr name(std::u16string(server.begin(), server.end()).c_str());
        EXPECT_EQ(b->Browse(&name), kS_OK);
        return b;
    }
    // Waits until the server was asked for the list item.
    bool AskedForTheList(TLTPServer& server) const {
        return Until([&] {
            for (const Message& m : server.Received())
                if (m.command == tltptest::kConnectToItem && m.name == kListItem) return true;
            return false;
        });
    }
    bool Results(BrowseClient& client, size_t count) const {
        return Until([&] { return client.ResultCount() >= count; });
    }

    // The list cases: client browses Name(); over the server, once the
    // server was asked for the list.
    void Open(BrowseClient* client) {
        if (mDelivery == Delivery::kServer) {
            TLTPServer& server = Serve(Host());
            ASSERT_TRUE(server.Ok());
            ASSERT_NE(Browse(client, Host()), nullptr);
            ASSERT_TRUE(AskedForTheList(server));
        } else {
            ASSERT_NE(Browse(client, Name()), nullptr);
        }
    }
    // Hands value (taken over) to the browser as the list item's new value:
    // to the callback as the browser's connection does, or sent by the
    // server; false when it could not be sent.
    bool Push(CZPFlex* value) {
        if (mDelivery == Delivery::kServer) return mServers.front()->SendRaw(SetValBlock(value));
        // (Its answer is the browse's: a failure for a list that is none.)
        mCallback->OnDataUpdated(0, value);
        value->Release();
        return true;
    }

    Delivery mDelivery = Delivery::kCallback;
    const qxtest::FreeAddress mHost{{tltptest::kTLTPPort}};
    std::vector<std::unique_ptr<TLTPServer>> mServers;
    std::vector<std::unique_ptr<BrowseClient>> mClients;
    std::vector<IKqComAsyncBrowser*> mBrowsers;
    ITesslineCallback* mCallback = nullptr;
};

// The list cases, whichever way the lists arrive.
class TLTPBrowserListTest : public ::testing::TestWithParam<Delivery>, protected BrowserRig {
protected:
    void SetUp() override { ASSERT_NO_FATAL_FAILURE(Start(GetParam())); }
    void TearDown() override { Stop(); }
};

INSTANTIATE_TEST_SUITE_P(Deliveries, TLTPBrowserListTest, ::testing::Values(Delivery::kCallback, Delivery::kServer),
                         [](const ::testing::TestParamInfo<Delivery>& info) {
                             return info.param == Delivery::kServer ? "Server" : "Callback";
                         });

// The browser's connection alone, its callback called as the connection
// calls it.
class TLTPBrowserTest : public ::testing::Test, protected BrowserRig {
protected:
    void SetUp() override { ASSERT_NO_FATAL_FAILURE(Start(Delivery::kCallback)); }
    void TearDown() override { Stop(); }
};

// The browser against the scripted server.
class TLTPBrowserServerTest : public ::testing::Test, protected BrowserRig {
protected:
    void SetUp() override { ASSERT_NO_FATAL_FAILURE(Start(Delivery::kServer)); }
    void TearDown() override { Stop(); }
};

// A plain list in byte order, a list with both attributes pushed later (the
// result is the very value setting "Elt-1" to "Elt-3" one by one on the
// integer 0 makes), and a list with neither after it.
TEST_P(TLTPBrowserListTest, PushedListsComeInByteOrderWithAndWithoutTypesAndPermissions) {
    BrowseClient& client = NewClient();
    ASSERT_NO_FATAL_FAILURE(Open(&client));

    ASSERT_TRUE(Push(Names({"b", "A", "a"})));
    ASSERT_TRUE(Results(client, 1));
    EXPECT_EQ(client.Server(0), Name());
    const char* order[] = {"A", "a", "b"};
    for (int32 i = 0; i < 3; ++i) {
        const Element e = ReadElement(client.Result(0), i + 1);
        EXPECT_EQ(e.name, order[i]);
        EXPECT_EQ(e.url, "tltp://" + Name() + "/" + order[i]);
        EXPECT_EQ(e.flags, 8);
        EXPECT_EQ(e.typeCode, 0) << e.name;
        EXPECT_EQ(e.rights, -1) << e.name;
    }
    EXPECT_EQ(ReadElement(client.Result(0), 4).name, "");

    // A new list with types and rights: a new result.
    CZPFlex* list = Names({"b", "A", "a"});
    Attach(list, "Types", Types());
    Attach(list, "Permissions", Int32Array({1, 2, 3}));
    ASSERT_TRUE(Push(list));
    ASSERT_TRUE(Results(client, 2));
    EXPECT_EQ(client.Server(1), Name());
    CZPFlex* result = client.Result(1);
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
        EXPECT_EQ(e.url, "tltp://" + Name() + "/" + want[i].name);
        EXPECT_EQ(e.flags, 8);
        EXPECT_EQ(e.typeCode, want[i].typeCode) << e.name;
        EXPECT_EQ(e.rights, want[i].rights) << e.name;
    }
    EXPECT_EQ(ReadElement(result, 4).name, "");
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

    // Another list without them: nothing of the last one stays.
    ASSERT_TRUE(Push(Names({"z", "y"})));
    ASSERT_TRUE(Results(client, 3));
    const Element y = ReadElement(client.Result(2), 1);
    EXPECT_EQ(y.name, "y");
    EXPECT_EQ(y.typeCode, 0);
    EXPECT_EQ(y.rights, -1);
    EXPECT_EQ(ReadElement(client.Result(2), 2).url, "tltp://" + Name() + "/z");
    EXPECT_EQ(ReadElement(client.Result(2), 3).name, "");
    EXPECT_EQ(client.Failed(), 0);
}

// Each malformed form a peer may send leaves that attribute out of every
// item and the list still comes through.
TEST_P(TLTPBrowserListTest, MalformedTypesOrPermissionsAreLeftOutOfEveryItem) {
    BrowseClient& client = NewClient();
    ASSERT_NO_FATAL_FAILURE(Open(&client));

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
    auto oneDouble = [] {
        CZPFlex* d = new CZPFlex();
        d->SetDouble(2.5);
        CZPFlex* bytes = ByteArray(Flattened(d));
        d->Release();
        return NestedArray({bytes});
    };
    auto stringsAsRights = [] { return Names({"r", "w", "x"}); };
    struct Case {
        const char* what;
        Which which;
        CZPFlex* (*make)();
    } cases[] = {
        {"types of two dimensions", kTypes, +twoDims},
        {"types of another length", kTypes, +shortTypes},
        {"types of another length, a double", kTypes, +oneDouble},
        {"types not nested", kTypes,
         [] {
             return Int32Array({1, 2, 3});
         }},
        {"types holding no bytes", kTypes, +notBytes},
        {"types of no valid value", kTypes, +garbage},
        {"one type cut short", kTypes, [] { return Types(2); }},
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
    size_t expected = 0;
    for (const Case& c : cases) {
        CZPFlex* list = Names({"b", "A", "a"});
        Attach(list, "Types", c.which == kTypes ? c.make() : Types());
        Attach(list, "Permissions", c.which == kPermissions ? c.make() : Int32Array({1, 2, 3}));
        ASSERT_TRUE(Push(list)) << c.what;
        ASSERT_TRUE(Results(client, ++expected)) << c.what;
        const char* order[] = {"A", "a", "b"};
        for (int32 i = 0; i < 3; ++i) {
            const Element e = ReadElement(client.Result(expected - 1), i + 1);
            EXPECT_EQ(e.name, order[i]) << c.what;
            EXPECT_EQ(e.flags, 8) << c.what;
            EXPECT_EQ(e.typeCode == 0, c.which == kTypes) << c.what << " " << e.name;
            EXPECT_EQ(e.rights == -1, c.which == kPermissions) << c.what << " " << e.name;
        }
    }
    EXPECT_EQ(client.Failed(), 0);
}

// A list without attributes has only the three fixed ones; an empty list,
// or a value that is no list, is a failed browse; a list after it is a
// result again.
TEST_P(TLTPBrowserListTest, EmptyListsAreFailedBrowsesAndANewListIsAResultAgain) {
    BrowseClient& client = NewClient();
    ASSERT_NO_FATAL_FAILURE(Open(&client));

    ASSERT_TRUE(Push(Names({"x"})));
    ASSERT_TRUE(Results(client, 1));
    const Element e = ReadElement(client.Result(0), 1);
    EXPECT_EQ(e.name, "x");
    EXPECT_EQ(e.typeCode, 0);
    EXPECT_EQ(e.rights, -1);

    ASSERT_TRUE(Push(Names({})));
    ASSERT_TRUE(Until([&] { return client.Failed() == 1; }));
    // So is a value that is no list of names.
    ASSERT_TRUE(Push(new CZPFlex(3)));
    ASSERT_TRUE(Until([&] { return client.Failed() == 2; }));
    EXPECT_EQ(client.ResultCount(), 1u);

    // A list the server pushes later gives a new result.
    ASSERT_TRUE(Push(Names({"z", "y"})));
    ASSERT_TRUE(Results(client, 2));
    EXPECT_EQ(ReadElement(client.Result(1), 1).name, "y");
    EXPECT_EQ(ReadElement(client.Result(1), 2).url, "tltp://" + Name() + "/z");
    EXPECT_EQ(client.Failed(), 2);
}

// The status texts of a server that refuses the list (not permitted, an
// illegal operation) say it does not support browsing; others pass as sent.
TEST_F(TLTPBrowserTest, AServerWithoutBrowsingSaysSo) {
    BrowseClient& client = NewClient();
    ASSERT_NE(Browse(&client, "srv"), nullptr);
    const size_t before = client.Status().size();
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
    const std::vector<BrowseStatus> status = client.Status();
    ASSERT_EQ(status.size(), before + std::size(cases));
    for (size_t i = 0; i < std::size(cases); ++i) {
        const BrowseStatus& s = status[before + i];
        EXPECT_EQ(s.server, "srv");
        EXPECT_EQ(s.state, cases[i].state);
        EXPECT_EQ(s.hr, kE_FAIL);
        EXPECT_EQ(s.text, cases[i].expected);
    }
    EXPECT_EQ(mCallback->GetUserSession(nullptr, 0, nullptr), kE_NOTIMPL);
}

// An empty name browses "localhost"; no name is refused.
TEST_F(TLTPBrowserTest, AnEmptyNameBrowsesLocalhost) {
    BrowseClient& client = NewClient();
    IKqComAsyncBrowser* b = Browse(&client, "");
    ASSERT_NE(b, nullptr);
    const std::vector<BrowseStatus> status = client.Status();
    ASSERT_FALSE(status.empty());
    for (const BrowseStatus& s : status)
        EXPECT_EQ(s.server, "localhost");
    EXPECT_EQ(b->Browse(nullptr), kE_POINTER);
    EXPECT_EQ(b->Reserved5(1), kS_OK);
    EXPECT_EQ(KQTLGetTLTPBrowser(nullptr), kE_POINTER);
}

// A server that refuses the list item (not permitted, or no such item) does
// not support browsing.
TEST_F(TLTPBrowserServerTest, AServerRefusingTheListDoesNotSupportBrowsing) {
    const qxtest::FreeAddress other({tltptest::kTLTPPort}, 1);
    ASSERT_TRUE(other.Ok());
    struct Case {
        int32 code;
        std::string address;
    } cases[] = {{50, Host()}, {53, other.Dotted()}};
    for (const Case& c : cases) {
        TLTPServer& server = Serve(c.address);
        ASSERT_TRUE(server.Ok());
        BrowseClient& client = NewClient();
        ASSERT_NE(Browse(&client, c.address), nullptr);
        ASSERT_TRUE(AskedForTheList(server)) << c.code;
        ASSERT_TRUE(server.Error(c.code, kListItem));
        auto refused = [&] {
            for (const BrowseStatus& s : client.Status())
                if (s.text == "Server doesn't support browsing.") return true;
            return false;
        };
        ASSERT_TRUE(Until(refused)) << c.code;
        for (const BrowseStatus& s : client.Status()) {
            EXPECT_EQ(s.server, c.address) << c.code;
            if (s.text == "Server doesn't support browsing.") {
                EXPECT_EQ(s.state, kKQTLStateError) << c.code;
            }
        }
        EXPECT_EQ(client.ResultCount(), 0u);
    }
}

// An empty name browses the server on this machine, named "localhost".
TEST_F(TLTPBrowserServerTest, AnEmptyNameBrowsesTheLocalServer) {
    TLTPServer& server = Serve("127.0.0.1");
    ASSERT_TRUE(server.Ok());
    BrowseClient& client = NewClient();
    ASSERT_NE(Browse(&client, ""), nullptr);
    ASSERT_TRUE(AskedForTheList(server));
    ASSERT_TRUE(server.PushItemList({"here"}));
    ASSERT_TRUE(Results(client, 1));
    EXPECT_EQ(client.Server(0), "localhost");
    EXPECT_EQ(ReadElement(client.Result(0), 1).url, "tltp://localhost/here");
    for (const BrowseStatus& s : client.Status())
        EXPECT_EQ(s.server, "localhost");
}

} // namespace
