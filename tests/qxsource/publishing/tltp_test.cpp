// The "tltp" scheme's client against the scripted TLTP server, through the
// engine's socket and the NC layer over the machine's loopback sockets:
// logon at both server levels, access unions, writes and their
// acknowledgement, folding and expiry, the server's errors, the loss of
// the connection and the reconnect, malformed messages, synchronous opens
// and the end of the client with connections open.
//
// Each test serves on a free loopback address of its own (port 3015 is
// fixed); the fixture is tests/support/tltp_fixture.h.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "commlibs/kqcom/flexdata/flexformat.h"
#include "commlibs/kqcom/kqtl/tltpclockseams.h"
#include "tests/support/decode_hold.h"
#include "tests/support/seam_scope.h"
#include "tests/support/tltp_fixture.h"
#include "tests/support/wait_until.h"

namespace {

using flexenc::Bytes;
using tltptest::Client;
using tltptest::Count;
using tltptest::Message;
using tltptest::TLTPServer;

constexpr KQResult kRefused = int32(0x800A468Fu);
constexpr KQResult kNotConnected = int32(0x800A4690u);

class TLTPClientTest : public tltptest::ClientFixture {
protected:
    void TearDown() override {
        tltptest::ClientFixture::TearDown();
        mClock.Restore();
    }

    static KQResult Write(Client* c, int32 v) {
        CZPFlex* f = new CZPFlex(v);
        KQResult hr;
        {
            CKQMutexLock hold(KQTLPublishingLock());
            hr = c->t->SetValue(f);
        }
        f->Release();
        return hr;
    }
    // Waits, running this thread's occurrence handlers, until the server
    // received count messages of command.
    static bool Received(TLTPServer& server, int32 command, size_t count) {
        return Until([&] { return Count(server.Received(), command) >= count; });
    }
    static Bytes I32Desc() { return flexenc::Code(0x0300); }
    static Bytes I32(int32 v) { return flexenc::I32Data(v); }
    // The 32-bit integer value a write carried.
    static int32 WrittenValue(const Message& m) {
        return m.valueDesc == I32Desc() && m.valueData.size() == 4 ? flexenc_get(m.valueData) : -1;
    }
    static int32 flexenc_get(const Bytes& b) {
        return int32(uInt32(b[0]) | (uInt32(b[1]) << 8) | (uInt32(b[2]) << 16) | (uInt32(b[3]) << 24));
    }
    static std::vector<Message> Of(const std::vector<Message>& all, int32 command) {
        std::vector<Message> out;
        for (const Message& m : all)
            if (m.command == command) out.push_back(m);
        return out;
    }

    // A case's own clock for pending writes, put back in TearDown.
    qxtest::SeamOverride<KQTLTLTPClockSeams> mClock{gKQTLTLTPClockSeams};
};

// ---- Logon ----

TEST_F(TLTPClientTest, LogonAtLevelTwoConnectsAtOnceAndWritesArePlain) {
    TLTPServer server(Host());
    ASSERT_TRUE(server.Ok());
    server.AnswerLogon(2);
    Client* c = Open("tltp://" + Host() + "/Folder\\Item", kKQTLModeAutomatic | kKQTLModeRead | kKQTLModeWrite);
    ASSERT_TRUE(Active(c));
    ASSERT_TRUE(Received(server, tltptest::kConnectToItem, 1));
    const std::vector<Message> m = server.Received();
    ASSERT_GE(m.size(), 3u);
    // CmdIntro1, byte for byte.
    const Bytes intro1 = {0x1C, 0, 0, 0, 0x01, 0x08, 0x02, 0, 0x06, 0, 0,    0, 0x00, 0x03,
                          0x06, 0, 0, 0, 0x00, 0x03, 0x01, 0, 0,    0, 0x03, 0, 0,    0};
    EXPECT_TRUE(m[0].raw == intro1);
    EXPECT_EQ(m[1].command, tltptest::kIntro2);
    EXPECT_EQ(m[1].number, 3);
    EXPECT_EQ(m[2].command, tltptest::kConnectToItem);
    EXPECT_EQ(m[2].name, "Folder/Item");
    EXPECT_EQ(m[2].number, 7);
    EXPECT_TRUE(c->user.Saw("Connected"));
    // A plain write: no acknowledgement texts.
    ASSERT_EQ(Write(c, 41), kS_OK);
    ASSERT_TRUE(Received(server, tltptest::kSetVal, 1));
    const Message w = Of(server.Received(), tltptest::kSetVal)[0];
    EXPECT_EQ(w.name, "Folder/Item");
    EXPECT_EQ(WrittenValue(w), 41);
    // A pushed value reaches the reader.
    ASSERT_TRUE(server.PushValue("folder/item", I32Desc(), I32(7)));
    ASSERT_TRUE(Until([&] { return !c->user.Values().empty(); }));
    EXPECT_EQ(c->user.Values().back(), 7);
    for (const auto& s : c->user.States()) {
        EXPECT_EQ(s.text.find("Write ack: "), std::string::npos);
        EXPECT_EQ(s.text.find("Write end: "), std::string::npos);
    }
}

TEST_F(TLTPClientTest, LogonAtLevelThreeWaitsForTheConfirmationAndWritesAreAcknowledged) {
    TLTPServer server(Host());
    ASSERT_TRUE(server.Ok());
    server.AnswerLogon(3);
    server.ReplyToWrites(true);
    Client* c = Open("tltp://" + Host() + "/Item", kKQTLModeAutomatic | kKQTLModeRead | kKQTLModeWrite);
    ASSERT_TRUE(Received(server, tltptest::kConnectToItem, 1));
    // Granted without write access: the writer stays Connecting.
    ASSERT_TRUE(server.ConfirmItem("ITEM", 0x03));
    ASSERT_TRUE(server.PushValue("Item", I32Desc(), I32(5))); // after the confirmation, in order
    ASSERT_TRUE(Until([&] { return !c->user.States().empty(); }));
    EXPECT_NE(c->user.LastState(), kKQTLStateActive);
    EXPECT_TRUE(c->user.Values().empty());
    // Full access: Active, and the value cached meanwhile is delivered.
    ASSERT_TRUE(server.ConfirmItem("Item", 0x07));
    ASSERT_TRUE(Active(c));
    // An acknowledged write.
    ASSERT_EQ(Write(c, 9), kS_OK);
    ASSERT_TRUE(Until([&] { return c->user.Saw("Write end: 1"); }));
    EXPECT_TRUE(c->user.Saw("Write ack: 1"));
    EXPECT_TRUE(c->user.Saw("Write begin: 1"));
    const auto w = Of(server.Received(), tltptest::kSetValWithReply);
    ASSERT_EQ(w.size(), 1u);
    EXPECT_EQ(w[0].writeId, 1u);
    EXPECT_EQ(WrittenValue(w[0]), 9);
    // The value cached before the confirmation came once, with it; the
    // refused confirmation told nothing.
    EXPECT_EQ(c->user.Values(), std::vector<int32>{5});
    size_t connected = 0;
    for (const auto& s : c->user.States())
        connected += s.state == kKQTLStateActive && s.text.find("Connected") != std::string::npos ? 1 : 0;
    EXPECT_EQ(connected, 1u);
}

} // namespace

namespace {

// ---- Items shared by clients ----

TEST_F(TLTPClientTest, ClientsOfOneItemShareItAndItsAccessFlagsFollowJoinAndLeave) {
    TLTPServer server(Host());
    ASSERT_TRUE(server.Ok());
    server.AnswerLogon(2);
    // The URL's port is never used: the transport goes to 3015.
    Client* reader = Open("tltp://" + Host() + ":4000/Item", kKQTLModeAutomatic | kKQTLModeRead);
    ASSERT_TRUE(Active(reader));
    ASSERT_TRUE(Received(server, tltptest::kConnectToItem, 1));
    // A writer on the same item, named in another case: the union grows.
    Client* writer = Open("tltp://" + Host() + "/ITEM", kKQTLModeWrite);
    ASSERT_TRUE(Received(server, tltptest::kConnectToItem, 2));
    ASSERT_TRUE(Active(writer));
    // A second reader adds nothing: told Active at once, nothing sent.
    Client* second = Open("tltp://" + Host() + "/item", kKQTLModeAutomatic | kKQTLModeRead);
    EXPECT_EQ(second->user.LastState(), kKQTLStateActive);
    EXPECT_EQ(KQTLTLTPConnectionCount(), 1);
    // The writer leaves: the union shrinks.
    Close(writer);
    ASSERT_TRUE(Received(server, tltptest::kConnectToItem, 3));
    Close(reader);
    Close(second);
    ASSERT_TRUE(Received(server, tltptest::kDisconnect, 1));
    std::vector<int32> flags;
    std::vector<int32> after;
    for (const Message& m : server.Received()) {
        if (m.command == tltptest::kConnectToItem) {
            flags.push_back(m.number);
            EXPECT_EQ(m.name, "Item");
        }
        if (m.command == tltptest::kRemoveItem) {
            EXPECT_EQ(m.name, "item");
        }
        if (m.command >= tltptest::kConnectToItem) after.push_back(m.command);
    }
    EXPECT_EQ(flags, (std::vector<int32>{3, 7, 3}));
    EXPECT_EQ(after, (std::vector<int32>{4, 4, 4, 5}));
    EXPECT_EQ(server.Received().back().command, tltptest::kDisconnect);
    EXPECT_EQ(KQTLTLTPConnectionCount(), 0);
    // The socket is closed as the connection goes.
    EXPECT_TRUE(Until([&] { return !server.ClientOpen(); }));
}

// ---- Writes ----

TEST_F(TLTPClientTest, LossyWritesQueuedTogetherFoldIntoTheLastOne) {
    TLTPServer server(Host());
    ASSERT_TRUE(server.Ok());
    server.Answer(3, true, true);
    Client* c =
        Open("tltp://" + Host() + "/Item", kKQTLModeLossyWrites | kKQTLModeAutomatic | kKQTLModeRead | kKQTLModeWrite);
    ASSERT_TRUE(Active(c));
    ASSERT_EQ(TLTPThreadGetState(), kTLTPThreadRunning);
    TLTPThreadHold(true);
    for (int32 v : {1, 2, 3})
        ASSERT_EQ(Write(c, v), kS_OK);
    EXPECT_EQ(TLTPThreadQueuedCount(), 1);
    TLTPThreadHold(false);
    ASSERT_TRUE(Until([&] { return c->user.Saw("Write end: 3"); }));
    const auto w = Of(server.Received(), tltptest::kSetValWithReply);
    ASSERT_EQ(w.size(), 1u);
    EXPECT_EQ(w[0].writeId, 3u);
    EXPECT_EQ(WrittenValue(w[0]), 3);
    for (const char* text : {"Write ack: 1", "Write ack: 2", "Write ack: 3", "Write begin: 3"})
        EXPECT_TRUE(c->user.Saw(text)) << text;
    for (const char* text : {"Write begin: 1", "Write begin: 2", "Write end: 1", "Write end: 2"})
        EXPECT_FALSE(c->user.Saw(text)) << text;
    EXPECT_EQ(KQTLTLTPPendingWriteCount(), 0);
}

std::atomic<uInt32> gNow{1000};
uInt32 TestClock() {
    return gNow.load();
}

TEST_F(TLTPClientTest, WriteIdsWrapToOneAndUnansweredWritesExpireByTheMonotonicClock) {
    TLTPServer server(Host());
    ASSERT_TRUE(server.Ok());
    server.Answer(3, true);
    mClock.Use({&TestClock});
    KQTLSetTLTPWriteCounterStart(31998);
    Client* c = Open("tltp://" + Host() + "/Item", kKQTLModeAutomatic | kKQTLModeRead | kKQTLModeWrite);
    ASSERT_TRUE(Active(c));
    ASSERT_EQ(Write(c, 10), kS_OK); // id 31999
    gNow += 15;
    ASSERT_EQ(Write(c, 11), kS_OK); // id 1; the first is 15 s old: kept
    EXPECT_EQ(KQTLTLTPPendingWriteCount(), 2);
    gNow += 1;
    ASSERT_EQ(Write(c, 12), kS_OK); // id 2; the first is now 16 s old: dropped
    EXPECT_EQ(KQTLTLTPPendingWriteCount(), 2);
    ASSERT_TRUE(Received(server, tltptest::kSetValWithReply, 3));
    const auto w = Of(server.Received(), tltptest::kSetValWithReply);
    EXPECT_EQ(w[0].writeId, 31999u);
    EXPECT_EQ(w[1].writeId, 1u);
    EXPECT_EQ(w[2].writeId, 2u);
    // The late reply finds no record; the others complete.
    ASSERT_TRUE(server.SetValReply(31999, true));
    ASSERT_TRUE(server.SetValReply(1, true));
    ASSERT_TRUE(server.SetValReply(2, false));
    ASSERT_TRUE(Until([&] { return KQTLTLTPPendingWriteCount() == 0; }));
    EXPECT_TRUE(c->user.Saw("Write end: 1"));
    EXPECT_FALSE(c->user.Saw("Write end: 31999"));
    EXPECT_FALSE(c->user.Saw("Write end: 2")); // a failed write tells nothing
}

// A value longer than the socket's send queue holds is written while the
// main thread, whose dispatch runs the NC layer's poll handler, only waits
// for the publishing lock, which the request thread holds while it writes
// (as a case's tear-down or a user's next call waits for it): the write
// goes on without that thread, reaches the server whole, and the lock
// comes free.
TEST_F(TLTPClientTest, ALongWriteEndsWhileTheMainThreadOnlyWaitsForThePublishingLock) {
    TLTPServer server(Host());
    ASSERT_TRUE(server.Ok());
    server.AnswerLogon(2);
    Client* c = Open("tltp://" + Host() + "/Item", kKQTLModeAutomatic | kKQTLModeRead | kKQTLModeWrite);
    ASSERT_TRUE(Active(c));
    ASSERT_TRUE(Received(server, tltptest::kConnectToItem, 1));
    const std::string text(1 << 20, 'x');
    CZPFlex* f = new CZPFlex();
    CKQStr t(text.c_str());
    ASSERT_EQ(f->SetString(&t), kS_OK);
    {
        CKQMutexLock hold(KQTLPublishingLock());
        EXPECT_EQ(c->t->SetValue(f), kS_OK);
    }
    f->Release();
    // No occurrence handler of this thread runs meanwhile.
    EXPECT_TRUE(qxtest::WaitUntil(
        [&] {
            CKQMutexLock hold(KQTLPublishingLock());
            return Count(server.Received(), tltptest::kSetVal) >= 1;
        },
        tltptest::kWaitMs, [] { std::this_thread::sleep_for(std::chrono::milliseconds(1)); }));
    const std::vector<Message> w = Of(server.Received(), tltptest::kSetVal);
    ASSERT_EQ(w.size(), 1u);
    EXPECT_EQ(w[0].name, "Item");
    EXPECT_GE(w[0].valueData.size(), text.size());
}

// ---- The server's errors ----

TEST_F(TLTPClientTest, ServerErrorsReachTheClientsTheyConcern) {
    TLTPServer server(Host());
    ASSERT_TRUE(server.Ok());
    server.AnswerLogon(2);
    // A client of another item that sees every step through pushed values.
    Client* probe = Open("tltp://" + Host() + "/probe", kKQTLModeAutomatic | kKQTLModeRead);
    ASSERT_TRUE(Active(probe));
    const struct {
        int32 code;
        KQResult hr;
        const char* text;
        bool reader, writer;
    } cases[] = {
        {50, int32(0x80070005u), "Not permitted to create new items.", true, true},
        {51, int32(0x80070005u), "Not permitted to write data item.", false, true},
        {52, int32(0x80070005u), "Not permitted to read data item.", true, false},
        {53, int32(0x8ABD0001u), "Can't create data item, name has illegal characters.", true, true},
        {55, int32(0x8ABD0002u), "Can't create data item, server item limit exceeded.", true, true},
        {56, int32(0x8ABD0004u), "Can't connect to data item, another write connection exists. ", false, true},
        {54, int32(0x8ABD0003u), "Can't connect to server, server connection limit exceeded.", true, true},
    };
    int32 step = 0;
    for (const auto& row : cases) {
        const std::string item = "e" + std::to_string(row.code);
        Client* reader = Open("tltp://" + Host() + "/" + item, kKQTLModeAutomatic | kKQTLModeRead);
        Client* writer = Open("tltp://" + Host() + "/" + item, kKQTLModeWrite);
        ASSERT_TRUE(Active(reader) && Active(writer)) << row.code;
        ASSERT_TRUE(server.Error(row.code, "E" + std::to_string(row.code)));
        ASSERT_TRUE(server.PushValue("probe", I32Desc(), I32(++step)));
        ASSERT_TRUE(Until([&] {
            const auto v = probe->user.Values();
            return (!v.empty() && v.back() == step) || probe->user.CountState(kKQTLStateError) > 0;
        })) << row.code;
        for (auto [client, told] : {std::pair{reader, row.reader}, std::pair{writer, row.writer}}) {
            const auto states = client->user.States();
            size_t errors = 0;
            for (const auto& s : states)
                if (s.state == kKQTLStateError) {
                    ++errors;
                    EXPECT_EQ(s.hr, row.hr) << row.code;
                    EXPECT_NE(s.text.find(row.text), std::string::npos) << row.code << " " << s.text;
                }
            EXPECT_EQ(errors, told ? 1u : 0u) << row.code;
        }
        if (row.code == 54) {
            EXPECT_EQ(probe->user.CountState(kKQTLStateError), 1u);
        }
        // A client told of an error sends nothing more.
        if (row.writer) {
            ASSERT_EQ(Write(writer, 99), kS_OK);
        }
        Close(reader);
        Close(writer);
    }
    for (const Message& m : server.Received())
        EXPECT_FALSE(m.command == tltptest::kSetVal && WrittenValue(m) == 99);
}

} // namespace

namespace {

// ---- Loss of the connection ----

TEST_F(TLTPClientTest, EachLossCodeEndsTheLogonOnceAndANewClientReconnects) {
    TLTPServer server(Host());
    ASSERT_TRUE(server.Ok());
    server.AnswerLogon(2);
    const struct {
        KQResult given, told;
    } cases[] = {{int32(0x80072745u), int32(0x80072745u)},
                 {int32(0x8007274Du), int32(0x8007274Du)},
                 {kRefused, kRefused},
                 {int32(0x800A4692u), int32(0x800A4692u)},
                 {kNotConnected, kRefused}};
    int accepted = 0;
    for (const auto& row : cases) {
        Client* c = Open("tltp://" + Host() + "/Item", kKQTLModeAutomatic | kKQTLModeRead);
        ASSERT_TRUE(Active(c)) << std::hex << row.given;
        ++accepted;
        ASSERT_TRUE(Until([&] { return server.Accepted() == accepted; }));
        KQTLTLTPReportTransportStatus(Host().c_str(), kKQTLStateError, row.given, "lost");
        KQTLTLTPReportTransportStatus(Host().c_str(), kKQTLStateError, row.given, "lost again");
        const auto states = c->user.States();
        ASSERT_EQ(c->user.CountState(kKQTLStateError), 1u) << std::hex << row.given;
        EXPECT_EQ(states.back().hr, row.told);
        // The socket is closed; it stays silent for the dead client.
        ASSERT_TRUE(Until([&] { return !server.ClientOpen(); }));
        EXPECT_EQ(c->user.CountState(kKQTLStateError), 1u);
        // No value reaches the dead client; a new one logs on again.
        Client* next = Open("tltp://" + Host() + "/item", kKQTLModeAutomatic | kKQTLModeRead);
        ASSERT_TRUE(Active(next));
        ++accepted;
        EXPECT_EQ(server.Accepted(), accepted);
        ASSERT_TRUE(server.PushValue("Item", I32Desc(), I32(3)));
        ASSERT_TRUE(Until([&] { return next->user.Values().size() == 1; }));
        EXPECT_TRUE(c->user.Values().empty());
        Close(next);
        Close(c);
        ASSERT_TRUE(Until([&] { return KQTLTLTPConnectionCount() == 0 && !server.ClientOpen(); }));
    }
}

TEST_F(TLTPClientTest, APeerThatClosesOrLosesTheFrameEndsTheLogonAndTheNextClientReconnects) {
    TLTPServer server(Host());
    ASSERT_TRUE(server.Ok());
    server.AnswerLogon(2);
    const char* ways[] = {"frame", "close"};
    int accepted = 0;
    std::vector<Client*> dead;
    for (const char* way : ways) {
        Client* c = Open("tltp://" + Host() + "/Item", kKQTLModeAutomatic | kKQTLModeRead | kKQTLModeWrite);
        ASSERT_TRUE(Active(c)) << way;
        ++accepted;
        ASSERT_TRUE(Until([&] { return server.Accepted() == accepted && server.ClientOpen(); })) << way;
        if (std::string(way) == "close") {
            // The peer's close is heard at once, without a write.
            server.CloseClient();
        } else {
            // An odd total length: nothing after it can be framed.
            ASSERT_TRUE(server.SendRaw({0x07, 0, 0, 0, 0x00, 0x03, 0x01}));
        }
        ASSERT_TRUE(Until([&] { return c->user.CountState(kKQTLStateError) == 1; })) << way;
        ASSERT_TRUE(Until([&] { return !server.ClientOpen(); })) << way;
        dead.push_back(c);
    }
    Client* next = Open("tltp://" + Host() + "/Item", kKQTLModeAutomatic | kKQTLModeRead);
    ASSERT_TRUE(Active(next));
    EXPECT_EQ(server.Accepted(), accepted + 1);
    for (Client* c : dead)
        EXPECT_EQ(c->user.CountState(kKQTLStateError), 1u);
}

// A server that closes its connection while its values still arrive, round
// after round: each client hears the loss once, its connection is closed on
// the client's thread while the main thread may still be taking values, and
// a new client connects again.
TEST_F(TLTPClientTest, AServerThatClosesWhileValuesArriveEndsEachConnectionCleanly) {
    TLTPServer server(Host());
    ASSERT_TRUE(server.Ok());
    server.AnswerLogon(2);
    constexpr int kRounds = 8;
    for (int round = 0; round < kRounds; ++round) {
        Client* c = Open("tltp://" + Host() + "/Feed", kKQTLModeAutomatic | kKQTLModeRead);
        ASSERT_TRUE(Active(c)) << round;
        ASSERT_TRUE(Until([&] { return server.Accepted() == round + 1 && server.ClientOpen(); })) << round;
        std::atomic<bool> stop{false};
        std::thread pusher([&] {
            for (int32 i = 0; i < 400 && !stop.load(); ++i)
                if (!server.PushValue("Feed", I32Desc(), I32(i))) break;
        });
        // Values are arriving; the server closes in their midst.
        const bool some = Until([&] { return c->user.Values().size() >= 3; });
        server.CloseClient();
        stop.store(true);
        pusher.join();
        ASSERT_TRUE(some) << round;
        ASSERT_TRUE(Until([&] { return c->user.CountState(kKQTLStateError) >= 1; })) << round;
        EXPECT_EQ(c->user.CountState(kKQTLStateError), 1u) << round;
        Close(c);
        ASSERT_TRUE(Until([&] { return KQTLTLTPConnectionCount() == 0 && !server.ClientOpen(); })) << round;
    }
}

// ---- Malformed messages ----

TEST_F(TLTPClientTest, MessagesLackingTheirElementsOrNotClustersAreDropped) {
    TLTPServer server(Host());
    ASSERT_TRUE(server.Ok());
    Client* c = Open("tltp://" + Host() + "/Item", kKQTLModeAutomatic | kKQTLModeRead | kKQTLModeWrite);
    ASSERT_TRUE(Received(server, tltptest::kIntro2, 1));
    using flexenc::Code;
    using flexenc::StringData;
    // A logon without its level, and one that is no cluster.
    ASSERT_TRUE(server.SendRaw(TLTPServer::Build(tltptest::kLoggedOn, {})));
    ASSERT_TRUE(server.SendRaw(flexenc::I32(tltptest::kLoggedOn)));
    ASSERT_TRUE(server.LoggedOn(2));
    ASSERT_TRUE(Active(c));
    ASSERT_TRUE(Received(server, tltptest::kConnectToItem, 1));
    // A value without its value, a confirmation and a reply without their
    // last element, an error without its name, a value nested too deep.
    const Bytes malformed[] = {
        TLTPServer::Build(tltptest::kSetVal, {{Code(0x0900), StringData("Item")}}),
        TLTPServer::Build(tltptest::kConnectToItemSuccessful, {{Code(0x0900), StringData("Item")}}),
        TLTPServer::Build(tltptest::kSetValReply, {{Code(0x0301), flexenc::I32Data(1)}}),
        TLTPServer::Build(54, {}),
        TLTPServer::Build(tltptest::kSetVal, {{Code(0x0900), StringData("Item")}, {Code(0x0300), {}}}),
    };
    for (const Bytes& m : malformed)
        ASSERT_TRUE(server.SendRaw(m));
    const Bytes deep = flexenc::NestedVariants(5000);
    Bytes message = TLTPServer::Build(tltptest::kSetVal, {{Code(0x0900), StringData("Item")}});
    ASSERT_TRUE(server.SendRaw(
        flexenc::Block(flexenc::ClusterDesc({Code(0x0300), Code(0x0900), Bytes(deep.begin() + 4, deep.end())}),
                       flexenc::Cat({flexenc::I32Data(tltptest::kSetVal), StringData("Item")}))));
    ASSERT_TRUE(server.PushValue("Item", I32Desc(), I32(5)));
    ASSERT_TRUE(Until([&] { return !c->user.Values().empty(); }));
    EXPECT_EQ(c->user.Values(), std::vector<int32>{5});
    EXPECT_EQ(c->user.CountState(kKQTLStateError), 0u);
    // Logged on once, by the message that carried its level.
    EXPECT_EQ(Count(server.Received(), tltptest::kConnectToItem), 1u);
    EXPECT_EQ(server.Accepted(), 1);
}

TEST_F(TLTPClientTest, AForwardingValueFromThePeerIsDataNotARedirect) {
    TLTPServer server(Host());
    ASSERT_TRUE(server.Ok());
    server.AnswerLogon(2);
    Client* c = Open("tltp://" + Host() + "/Item", kKQTLModeAutomatic | kKQTLModeRead);
    ASSERT_TRUE(Active(c));
    ASSERT_TRUE(Received(server, tltptest::kConnectToItem, 1));
    const Bytes value = TLTPServer::Build(tltptest::kSetVal,
                                          {{flexenc::Code(0x0900), flexenc::StringData("Item")}, {I32Desc(), I32(8)}});
    ASSERT_TRUE(server.SendRaw(flexenc::WithAttribute(value, "_ForwardURL", flexenc::Code(0x0900),
                                                      flexenc::StringData("tcpip://127.0.0.70:3015/1/[flexpacket]"))));
    ASSERT_TRUE(Until([&] { return !c->user.Values().empty(); }));
    EXPECT_EQ(c->user.Values(), std::vector<int32>{8});
    EXPECT_TRUE(server.ClientOpen());
    EXPECT_EQ(server.Accepted(), 1);
}

// ---- Threads and the end ----

TEST_F(TLTPClientTest, SynchronousOpensOnTwoThreadsMakeTwoConnectionsOpenedAtOnce) {
    TLTPServer server(Host());
    ASSERT_TRUE(server.Ok());
    Client* clients[2] = {};
    int32 runBefore[2] = {}, runAfter[2] = {};
    {
        // The socket work of a synchronous open runs in the opening thread,
        // before Open returns, though the request thread runs.
        TLTPThreadInitialize();
        ASSERT_EQ(TLTPThreadGetState(), kTLTPThreadRunning);
        TLTPThreadHold(true);
        std::thread a([&] {
            runBefore[0] = TLTPThreadRequestsRun();
            clients[0] = Open("tltp://" + Host() + "/Item", kKQTLModeAutomatic | kKQTLModeRead, 1);
            runAfter[0] = TLTPThreadRequestsRun();
        });
        a.join();
        std::thread b([&] {
            runBefore[1] = TLTPThreadRequestsRun();
            clients[1] = Open("tltp://" + Host() + "/Item", kKQTLModeAutomatic | kKQTLModeRead, 1);
            runAfter[1] = TLTPThreadRequestsRun();
        });
        b.join();
        EXPECT_EQ(TLTPThreadQueuedCount(), 0);
        TLTPThreadHold(false);
    }
    EXPECT_EQ(KQTLTLTPConnectionCount(), 2);
    EXPECT_GT(runAfter[0], runBefore[0]);
    EXPECT_GT(runAfter[1], runBefore[1]);
    EXPECT_TRUE(Until([&] { return server.Accepted() == 2; }));
    // Two ordinary opens share one connection.
    const qxtest::FreeAddress second({tltptest::kTLTPPort}, 1);
    ASSERT_TRUE(second.Ok());
    TLTPServer other(second.Dotted());
    ASSERT_TRUE(other.Ok());
    Open("tltp://" + second.Dotted() + "/a", kKQTLModeAutomatic | kKQTLModeRead);
    Open("tltp://" + second.Dotted() + "/b", kKQTLModeAutomatic | kKQTLModeRead);
    EXPECT_EQ(KQTLTLTPConnectionCount(), 3);
    EXPECT_TRUE(Until([&] { return other.Accepted() == 1; }));
}

TEST_F(TLTPClientTest, TheClientEndsWithConnectionsOpen) {
    TLTPServer server(Host());
    ASSERT_TRUE(server.Ok());
    server.Answer(3, true);
    Client* c = Open("tltp://" + Host() + "/Item", kKQTLModeAutomatic | kKQTLModeRead | kKQTLModeWrite);
    ASSERT_TRUE(Active(c));
    ASSERT_EQ(TLTPThreadGetState(), kTLTPThreadRunning);
    TLTPThreadHold(true);
    ASSERT_EQ(Write(c, 1), kS_OK); // queued, never run
    EXPECT_EQ(TLTPThreadQueuedCount(), 1);
    EXPECT_EQ(KQTLTerminateApp(), kS_OK);
    EXPECT_EQ(TLTPThreadGetState(), kTLTPThreadNotStarted);
    EXPECT_EQ(TLTPThreadQueuedCount(), 0);
    EXPECT_EQ(KQTLTLTPConnectionCount(), 0);
    ASSERT_TRUE(Until([&] { return !server.ClientOpen(); }));
    EXPECT_EQ(Count(server.Received(), tltptest::kSetValWithReply), 0u);
    // The user still closes its connection afterwards.
    Close(c);
}

} // namespace

namespace {

// ---- URL options and private connections ----

TEST_F(TLTPClientTest, UrlOptionsAreTakenAndBufferedReadersWithoutUpdatesGetAConnectionOfTheirOwn) {
    TLTPServer server(Host());
    ASSERT_TRUE(server.Ok());
    server.Answer(3, true, true);
    // "buffered" adds 0x08, "writeack=FALSE" turns acknowledgement off,
    // "tcp" is consumed; other options stay in the item name.
    Client* c = Open("tltp://" + Host() + "/Item?buffered=true&writeack=FALSE&x=1&tcp=kqtl",
                     kKQTLModeAutomatic | kKQTLModeRead | kKQTLModeWrite);
    ASSERT_TRUE(Active(c));
    ASSERT_EQ(Write(c, 4), kS_OK);
    ASSERT_TRUE(Received(server, tltptest::kSetVal, 1));
    const auto connects = Of(server.Received(), tltptest::kConnectToItem);
    ASSERT_EQ(connects.size(), 1u);
    EXPECT_EQ(connects[0].name, "Item?x=1");
    EXPECT_EQ(connects[0].number, 0x0F);
    EXPECT_EQ(Of(server.Received(), tltptest::kSetVal)[0].name, "Item?x=1");
    EXPECT_FALSE(c->user.Saw("Write ack: 1"));
    EXPECT_EQ(Count(server.Received(), tltptest::kSetValWithReply), 0u);
    // A buffered reader without updates has a connection of its own; with
    // updates it shares the server's.
    EXPECT_EQ(KQTLTLTPConnectionCount(), 1);
    Client* own = Open("tltp://" + Host() + "/Other", kKQTLModeRead | 0x08);
    EXPECT_EQ(KQTLTLTPConnectionCount(), 2);
    Client* shared = Open("tltp://" + Host() + "/Other", kKQTLModeAutomatic | kKQTLModeRead | 0x08);
    EXPECT_EQ(KQTLTLTPConnectionCount(), 2);
    // Each such reader has its own: the key is its own address.
    Client* own2 = Open("tltp://" + Host() + "/Other", kKQTLModeRead | 0x08);
    EXPECT_EQ(KQTLTLTPConnectionCount(), 3);
    ASSERT_TRUE(Active(own));
    ASSERT_TRUE(Active(shared));
    ASSERT_TRUE(Active(own2));
    EXPECT_TRUE(Until([&] { return server.Accepted() == 3; }));
}

// The client's end (as at a shutdown) while a large value is being checked
// and built on its connection's thread: the end returns once that value is
// let go, without walking the rest of it, and the value reaches no one.
TEST_F(TLTPClientTest, TheClientsEndGivesUpAValueInProgress) {
    TLTPServer server(Host());
    ASSERT_TRUE(server.Ok());
    server.AnswerLogon(2);
    Client* c = Open("tltp://" + Host() + "/Log", kKQTLModeAutomatic | kKQTLModeRead);
    ASSERT_TRUE(Active(c));
    ASSERT_TRUE(Received(server, tltptest::kConnectToItem, 1));
    // An array of clusters of a tagged string and an integer: many steps.
    constexpr int32 kElements = 40000;
    const auto [desc, data] = flexenc::ManyStepArray(kElements);
    const Bytes block = flexenc::Block(desc, data);
    const int64 before = QXFlexWalkSteps();
    ASSERT_EQ(QXFlexValidate(block.data(), int32(block.size()), kQXFlexStrict | kQXFlexWithData), int32(block.size()));
    const int64 oneWalk = QXFlexWalkSteps() - before;
    ASSERT_GT(oneWalk, 4 * kQXFlexWalkStopCheck);

    qxtest::DecodeHold hold(int32(block.size()) / 2);
    const int32 abandons = KQTLTCPReceiveAbandons();
    ASSERT_TRUE(server.PushValue("Log", desc, data));
    ASSERT_TRUE(Until([&] { return hold.Entered(); }));
    std::atomic<bool> ended{false};
    std::thread end([&] {
        KQTLTerminateApp();
        ended = true;
    });
    // The end has told the connection to give its value up; then the walk is
    // let go.
    const bool told = Until([&] { return KQTLTCPReceiveAbandons() > abandons; });
    const int64 start = QXFlexWalkSteps();
    hold.Release();
    const bool joined = Until([&] { return ended.load(); });
    end.join();
    ASSERT_TRUE(told);
    ASSERT_TRUE(joined);
    EXPECT_LT(QXFlexWalkSteps() - start, oneWalk / 2) << "one walk takes " << oneWalk << " steps";
    EXPECT_TRUE(Until([] { return KQTLTCPReceiveThreads() == 0; }));
    EXPECT_TRUE(c->user.Values().empty());
}

} // namespace
