// The "tltp" scheme's client against the scripted TLTP server, through the
// engine's socket and the NC layer over the machine's loopback sockets:
// logon at both server levels, access unions, writes and their
// acknowledgement, folding and expiry, the server's errors, the loss of
// the connection and the reconnect, malformed messages, synchronous opens
// and the end of the client with connections open.
//
// Each test uses its own server address 127.0.0.N (port 3015 is fixed).

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "commlibs/kqcom/kqtl/kqtlint.h"
#include "kqcom/kqservices.h"
#include "kqcom/kqtl.h"
#include "kqcom/tltpclient.h"
#include "kqcom/tltpthread.h"
#include "mgsource/connect.h"
#include "mgsource/wsocswch.h"
#include "qxapi/window.h"
#include "qxsource/publishing/qxasyncsocket.h"
#include "qxsource/publishing/qxthreadobj.h"
#include "tests/mgsource/nc_linuxsock.h"
#include "tests/mgsource/nc_test_util.h"
#include "tests/support/tltpserver.h"

namespace {

using flexenc::Bytes;
using tltptest::Count;
using tltptest::Message;
using tltptest::TLTPServer;

constexpr int kWaitMs = 20000;
constexpr KQResult kRefused = int32(0x800A468Fu);
constexpr KQResult kNotConnected = int32(0x800A4690u);

// What a publishing connection's user sees: its states with their texts,
// and its values (32-bit integers, or -1 for another kind).
class User final : public ITesslineCallback {
public:
    KQResult QueryInterface(const KQGUID&, void** out) override {
        *out = nullptr;
        return kE_NOINTERFACE;
    }
    uInt32 AddRef() override { return 1; }
    uInt32 Release() override { return 1; }
    KQResult OnDataUpdated(int32, CZPFlex* value) override {
        int32 v = -1;
        if (value->GetType() != 0x0300 || KQFailed(value->GetLong(&v))) v = -1;
        std::lock_guard<std::mutex> hold(mLock);
        mValues.push_back(v);
        return kS_OK;
    }
    KQResult OnStatusChanged(int32, int32 state, KQResult hr, IKQStr* text) override {
        std::lock_guard<std::mutex> hold(mLock);
        mStates.push_back({state, hr, CKQStr(text).Str()});
        return kS_OK;
    }
    KQResult GetUserSession(IKQStr*, int32, void**) override { return kE_FAIL; }

    struct Status {
        int32 state;
        KQResult hr;
        std::string text;
    };
    std::vector<Status> States() {
        std::lock_guard<std::mutex> hold(mLock);
        return mStates;
    }
    std::vector<int32> Values() {
        std::lock_guard<std::mutex> hold(mLock);
        return mValues;
    }
    int32 LastState() {
        std::lock_guard<std::mutex> hold(mLock);
        return mStates.empty() ? 0 : mStates.back().state;
    }
    bool Saw(const std::string& text) {
        std::lock_guard<std::mutex> hold(mLock);
        for (const Status& s : mStates)
            if (s.text == text) return true;
        return false;
    }
    size_t CountState(int32 state) {
        std::lock_guard<std::mutex> hold(mLock);
        size_t n = 0;
        for (const Status& s : mStates)
            n += s.state == state ? 1 : 0;
        return n;
    }

private:
    std::mutex mLock;
    std::vector<Status> mStates;
    std::vector<int32> mValues;
};

// A publishing connection on a "tltp" URL with its user.
struct Client {
    User user;
    ITessline* t = nullptr;
};

class TLTPClientTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_NO_FATAL_FAILURE(qxtest::nc::StartNCLayer(qxtest::nclinux::Set()));
        ASSERT_EQ(QXAsyncSocketInit(), kMgErrNone);
        KQTLUninit();
        KQComUninit();
        ASSERT_EQ(KQComInit(), kMgErrNone);
        ASSERT_EQ(KQTLInit(), kMgErrNone);
        QXHostClassesInstall();
        // Socket completions wake the thread; the tests never wait for its
        // own wake.
        TLTPThreadSetWakeInterval(50);
    }
    void TearDown() override {
        for (Client* c : mClients)
            Close(c);
        KQTLUninit();
        KQComUninit();
        QXHostClassesUninstall();
        QXAsyncSocketUninit();
        NCExit();
        NCSetIPSocketSet(nullptr);
        EndOccurrences();
        WEventQueueInit(0);
        KQTLSetTLTPClock(nullptr);
        KQTLSetTLTPWriteCounterStart(0);
        TLTPThreadSetWakeInterval(1000);
    }

    // Runs this thread's occurrence handlers until pred holds (bounded).
    template <class Pred> static bool Until(Pred pred) {
        return qxtest::nc::PumpUntil(
            [&] {
                WDispatchPendingEvents();
                return pred();
            },
            kWaitMs);
    }

    Client* Open(const std::string& url, uInt32 mode, int32 flags = 0) {
        auto* c = new Client;
        mClients.push_back(c);
        CKQMutexLock hold(KQTLPublishingLock());
        EXPECT_EQ(KQTLCreateInstance(&c->user, 1, &c->t, 0), kS_OK);
        CKQStr u(url.c_str());
        EXPECT_EQ(c->t->Open(&u, mode, flags), kS_OK);
        return c;
    }
    void Close(Client* c) {
        if (!c->t) return;
        {
            CKQMutexLock hold(KQTLPublishingLock());
            c->t->Disconnect();
            c->t->Release();
        }
        c->t = nullptr;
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
    static bool Active(Client* c) {
        return Until([&] { return c->user.LastState() == kKQTLStateActive; });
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

    std::vector<Client*> mClients;
};

// ---- Logon ----

TEST_F(TLTPClientTest, LogonAtLevelTwoConnectsAtOnceAndWritesArePlain) {
    TLTPServer server("127.0.0.60");
    ASSERT_TRUE(server.Ok());
    server.AnswerLogon(2);
    Client* c = Open("tltp://127.0.0.60/Folder\\Item", kKQTLModeAutomatic | kKQTLModeRead | kKQTLModeWrite);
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
    TLTPServer server("127.0.0.61");
    ASSERT_TRUE(server.Ok());
    server.AnswerLogon(3);
    server.ReplyToWrites(true);
    Client* c = Open("tltp://127.0.0.61/Item", kKQTLModeAutomatic | kKQTLModeRead | kKQTLModeWrite);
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
