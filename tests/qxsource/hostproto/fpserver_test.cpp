// The remote-panel server over real sockets: the HTTP server's real listener
// hands "FPP" connections over, the engine's NC layer runs through the RT
// proxy and its in-process host side, the test client (rpclient) speaks from
// plain Linux sockets on loopback. The test thread is the engine's main
// thread: it runs the NC completions, the application events and the
// background write step; clients run beside it.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <future>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "mgsource/main/eventq.h"
#include "mgsource/memory/memory.h"
#include "mgsource/network/connect.h"
#include "mgsource/settings/config.h"
#include "mgsource/threads/occurmgr.h"
#include "qxsource/app/appseams.h"
#include "qxsource/conn/access.h"
#include "qxsource/hostproto/fpconn.h"
#include "qxsource/hostproto/fplog.h"
#include "qxsource/server/webint.h"
#include "qxsource/server/webserver.h"
#include "tests/qxsource/hostproto/fp_pump.h"
#include "tests/qxsource/server/proxied_names_fixture.h"
#include "tests/support/report_capture.h"
#include "tests/support/rpclient.h"
#include "tests/support/target_root.h"

namespace {

using namespace std::chrono_literals;
using qxtest::RPClient;
using qxtest::RPPacket;

constexpr uint32_t kLoop = 0x7F000001;
constexpr int kWaitMs = 30000;

std::atomic<uInt32> gFakeSecs{0};
uInt32 FakeClock() {
    return gFakeSecs.load();
}

using qxtest::Pump;

// Golden bytes, by hand: a handshake with application version 7.0b61 in
// words 5 and 6, protocol 9 in word 7 and the name "ab".
const std::vector<uint8_t> kGoldenHandshake = {
    0, 0,   0,    0,    0, 0, 0,    0,    0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, // words 0-4
    7, 0,   0x60, 0x61, 7, 0, 0x60, 0x61, 0, 0, 0, 9,                         // words 5-7
    0, 0,   0,    0,    0, 0, 0,    0,    0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 3, // words 8-12
    2, 'a', 'b'};
// The server's first packet (sequence 0): opcode 15, accepted.
const std::vector<uint8_t> kGoldenAccepted = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 15, 0, 0, 0, 0, 0, 0,
                                              0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,  0, 0, 0, 0, 0, 0,
                                              0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,  0, 0, 0, 0};
// Refused: word 4 '?', word 5 = 3.
const std::vector<uint8_t> kGoldenRefused3 = {0, 0,   0, 0, 0, 0, 0, 0, 0, 0, 0, 15, 0, 0, 0, 0, 0, 0,
                                              0, '?', 0, 0, 0, 3, 0, 0, 0, 0, 0, 0,  0, 0, 0, 0, 0, 0,
                                              0, 0,   0, 0, 0, 0, 0, 0, 0, 0, 0, 0,  0, 0, 0, 0};

// Replaces the HTTP server's host table with a one-entry list (as a change
// of "WebServer.TcpAccess" would).
MgErr SetWebHostList(const std::string& entry) {
    UHandle list = AZNewHandle(int32(4 + 1 + entry.size()));
    if (!list) return kMgErrMemFull;
    const int32 one = 1;
    std::memcpy(*list, &one, 4);
    (*list)[4] = uChar(entry.size());
    std::memcpy(*list + 5, entry.data(), entry.size());
    const MgErr err = QXSSpecifyTcpAccess(&qxweb::Srv().tcpTable, reinterpret_cast<CPStrHandle>(list));
    AZDisposeHandle(list);
    return err;
}

class FPServerTest : public qxtest::ProxiedNamesFixture {
protected:
    void SetUp() override {
        ProxiedNamesFixture::SetUp();
        ASSERT_EQ(CfgInit(), kMgErrNone);
        qxtest::WriteFile(mRoot.Host("C/kq-rt.ini"),
                          "[qxrt]\r\nWebServer.Enabled=True\r\nWebServer.Port=0\r\nWebServer.RootPath=C:\\www\r\n"
                          "WebServer.LogPath=C:\\web.log\r\nWebServer.LogEnabled=True\r\n");
        qxtest::WriteFile(mRoot.Host("C/www/index.html"), "home");
        ASSERT_EQ(WebServerInit(), kMgErrNone);
        mPort = QxWebListenerPort();
        ASSERT_NE(mPort, 0);
        FPServerParams p;
        p.handshakeTimeoutMs = 20000;
        p.errorCloseDelayMs = 0;
        FPSetParams(&p);
        ASSERT_EQ(InitFPServer(), kMgErrNone);
        AppInstallSeams();
        FPSetSettings(FPServerSettings{});
    }
    void TearDown() override {
        CleanUPFPPConnections();
        Pump([] { return FPConnectionCount() == 0; }, 5000);
        FPServerUninit();
        FPSetNetLoadLogging(0);
        WebServerStop();
        QxWebSetParams(QxWebParams{});
        WebServerUninit();
        FPSetParams(nullptr);
        for (const qxtest::CapturedReport& r : mReports.Reports())
            if (r.severity >= 2) ADD_FAILURE() << "unexpected report: " << r.message;
        ProxiedNamesFixture::TearDown();
    }

    // Runs f on a client thread while this thread serves.
    template <typename F> auto Client(F f) {
        auto fut = std::async(std::launch::async, f);
        EXPECT_TRUE(Pump([&] { return fut.wait_for(0s) == std::future_status::ready; }, kWaitMs * 2));
        return fut.get();
    }
    // Connects, asks for "FPP" and (unless noHandshake) shakes hands.
    bool Open(RPClient& c, RPPacket* reply, uint32_t protocol = 9, uint32_t second = kFPServerVersion,
              const std::string& name = "client") {
        return Client([&] {
            if (!c.Connect(kLoop, mPort)) return false;
            if (!c.RequestFPP()) return false;
            return reply ? c.Handshake(kFPServerVersion, second, protocol, name, reply) : true;
        });
    }
    FPServerConnection* Only() {
        const std::vector<uInt32> ids = FPConnectionIds();
        return ids.size() == 1 ? FPResolveConnID(ids[0]) : nullptr;
    }
    void PostOps(FPServerConnection* c, int32 op, int n) {
        for (int i = 0; i < n; i++) {
            FPProtoMsg m;
            FPMsgInit(c, &m, op, 0, 0);
            c->PostMessage(&m, 0);
        }
    }
    std::string Log() { return qxtest::ReadFile(mRoot.Host("C/web.log")); }

    uInt16 mPort = 0;
    qxtest::ReportCapture mReports;
};

// ---- The client and the codec ---------------------------------------------------------

TEST_F(FPServerTest, ClientCodecMatchesGoldenBytes) {
    RPPacket p;
    p.w[2] = 0;
    p.w[5] = p.w[6] = kFPServerVersion;
    p.w[7] = 9;
    p.body = {2, 'a', 'b'};
    EXPECT_EQ(qxtest::RPEncode(p), kGoldenHandshake);
    RPPacket back;
    qxtest::RPDecodeHeader(kGoldenRefused3.data(), &back);
    EXPECT_EQ(back.Op(), 15);
    EXPECT_EQ(back.Word(4), '?');
    EXPECT_EQ(back.Word(5), 3);
}

// The engine's codec on the same golden bytes, both ways.
TEST_F(FPServerTest, StandardizePacketGolden) {
    std::vector<uint8_t> bytes = kGoldenHandshake;
    FPPacketHeader h;
    std::memcpy(&h, bytes.data(), sizeof h);
    ASSERT_EQ(StandardizePacket(&h, bytes.data() + 52, 3, kFPToNative), kMgErrNone);
    EXPECT_EQ(h.w[5], kFPServerVersion);
    EXPECT_EQ(h.w[7], 9u);
    EXPECT_EQ(h.w[12], 3u);
    ASSERT_EQ(StandardizePacket(&h, bytes.data() + 52, 3, kFPToWire), kMgErrNone);
    EXPECT_EQ(std::memcmp(&h, kGoldenHandshake.data(), 52), 0);
}

TEST_F(FPServerTest, HandshakeGoldenReply) {
    RPClient c;
    std::vector<uint8_t> got(52);
    ASSERT_TRUE(Client([&] {
        if (!c.Connect(kLoop, mPort) || !c.RequestFPP()) return false;
        c.SendBytes(kGoldenHandshake.data(), kGoldenHandshake.size());
        return c.ReadBytes(got.data(), got.size());
    }));
    EXPECT_EQ(got, kGoldenAccepted);
    FPServerConnection* conn = Only();
    ASSERT_NE(conn, nullptr);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(conn->mClientName + 1), conn->mClientName[0]), "ab");
    EXPECT_EQ(conn->mAccepted, 1);
    // Protocol 8: the refusal's bytes, then the close.
    RPClient d;
    std::vector<uint8_t> refusal(52);
    std::vector<uint8_t> old = kGoldenHandshake;
    old[31] = 8;
    ASSERT_TRUE(Client([&] {
        if (!d.Connect(kLoop, mPort) || !d.RequestFPP()) return false;
        d.SendBytes(old.data(), old.size());
        return d.ReadBytes(refusal.data(), refusal.size()) && d.WaitClosed();
    }));
    EXPECT_EQ(refusal, kGoldenRefused3);
}

// ---- Handshake outcomes ------------------------------------------------------------------

struct HandshakeCase {
    const char* what;
    uint32_t protocol;
    uint32_t second;
    bool refuseHost;
    int32_t status;
    int32_t code;
    const char* logWords;
};

class FPHandshakeTable : public FPServerTest, public ::testing::WithParamInterface<HandshakeCase> {};

TEST_P(FPHandshakeTable, ReplyLogAndClose) {
    const HandshakeCase& k = GetParam();
    RPClient c;
    ASSERT_TRUE(Open(c, nullptr));
    if (k.refuseHost) {
        // The host table changes between the HTTP request and the handshake.
        ASSERT_EQ(SetWebHostList("+127.0.0.9"), kMgErrNone);
    }
    RPPacket r;
    size_t extra = 0;
    const bool closed = Client([&] {
        if (!c.Handshake(kFPServerVersion, k.second, k.protocol, "me", &r)) return false;
        return k.code == 0 ? true : c.WaitClosed(kWaitMs, &extra);
    });
    ASSERT_TRUE(closed) << k.what;
    EXPECT_EQ(r.Word(4), k.status) << k.what;
    EXPECT_EQ(r.Word(5), k.code) << k.what;
    EXPECT_EQ(extra, 0u);
    if (k.code != 0) {
        EXPECT_TRUE(Pump([] { return FPConnectionCount() == 0; }));
    } else {
        EXPECT_EQ(FPConnectionCount(), 1);
    }
    const std::string log = Log();
    EXPECT_NE(log.find(std::string("] FPP ") + k.logWords), std::string::npos) << log;
    EXPECT_NE(log.find(" me (127.0.0.1)"), std::string::npos) << log;
    if (k.code != 0) {
        EXPECT_NE(log.find("FPP ConnClosed"), std::string::npos) << log;
    }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, FPHandshakeTable,
    ::testing::Values(
        HandshakeCase{"accepted", 9, kFPServerVersion, false, 0, 0, "ConnAllowed - -"},
        HandshakeCase{"protocol 8", 8, kFPServerVersion, false, '?', 3,
                      "ConnDenied IncompatibleFPProtocolVersion - me (127.0.0.1) Incompatible Remote Panel Protocol "
                      "version. server version = 9. client version = 8"},
        HandshakeCase{"newer client", 9, kFPServerVersion + 1, false, '?', 4,
                      "ConnDenied IncompatibleQXVersion - me (127.0.0.1) Incompatible Quorvex version. server "
                      "version = 7.0b61. client version = 7.0b61"},
        HandshakeCase{"host refused", 9, kFPServerVersion, true, '?', 2, "ConnDenied TCPAccessDenied"}),
    [](const ::testing::TestParamInfo<HandshakeCase>& i) { return std::to_string(i.index); });

// Before an accepted handshake nothing but 0 and 1 is handled; a refused
// client cannot go on. A panel request is answered by the message set (24:
// no such VI in memory) only once the handshake is accepted.
TEST_F(FPServerTest, NothingBeforeTheHandshake) {
    RPClient c;
    ASSERT_TRUE(Open(c, nullptr));
    RPPacket r;
    std::vector<int32_t> ops; // what came up to the handshake's reply, then to the close
    ASSERT_TRUE(Client([&] {
        c.Send(2, 0, {}, {3, 'v', 'i', '1'}); // a panel request before the handshake
        c.Send(0, 0, {0, 0, kFPServerVersion, kFPServerVersion, 9}, {1, 'x'});
        for (int i = 0; i < 1000 && c.Read(&r); ++i) {
            ops.push_back(r.Op());
            if (r.Op() == 15) return true;
        }
        return false;
    }));
    EXPECT_EQ(r.Word(5), 0);
    EXPECT_EQ(std::count(ops.begin(), ops.end(), 24), 0);
    ops.clear();
    ASSERT_TRUE(Client([&] {
        c.Send(2, 0, {}, {3, 'v', 'i', '1'});
        c.Send(1);
        RPPacket p;
        for (int i = 0; i < 1000 && c.Read(&p); ++i)
            ops.push_back(p.Op());
        return true;
    }));
    EXPECT_EQ(std::count(ops.begin(), ops.end(), 24), 1);
    EXPECT_TRUE(Pump([] { return FPConnectionCount() == 0; }));
}

// The access log: peer-chosen names cannot add lines.
TEST_F(FPServerTest, LogEscapesNames) {
    RPClient c;
    RPPacket r;
    ASSERT_TRUE(Open(c, &r, 9, kFPServerVersion, "x\\n\r\nevil - - [0] FPP ConnAllowed"));
    const std::string log = Log();
    EXPECT_EQ(log.find("\nevil"), std::string::npos) << log;
    EXPECT_NE(log.find("x\\x5Cn\\x0D\\x0Aevil"), std::string::npos) << log;
}

// The handshake's name length byte claims more than the body holds.
TEST_F(FPServerTest, HandshakeNameLengthChecked) {
    RPClient c;
    ASSERT_TRUE(Open(c, nullptr));
    RPPacket r;
    ASSERT_TRUE(Client([&] {
        c.Send(0, 0, {0, 0, kFPServerVersion, kFPServerVersion, 9}, {200, 'a', 'b'});
        return c.WaitFor(15, &r);
    }));
    FPServerConnection* conn = Only();
    ASSERT_NE(conn, nullptr);
    EXPECT_EQ(conn->mClientName[0], 2);
}

// ---- Flow control ---------------------------------------------------------------------------

// A client that stops acknowledging: ordinary packets up to last-ack + 11,
// then only those that pass a closed window.
TEST_F(FPServerTest, WindowClosesWithoutAcks) {
    RPClient c;
    RPPacket r;
    c.SetAutoAck(false);
    ASSERT_TRUE(Open(c, &r));
    EXPECT_EQ(r.Seq(), 0u);
    FPServerConnection* conn = Only();
    ASSERT_NE(conn, nullptr);
    PostOps(conn, 18, 30);
    std::vector<uint32_t> seqs;
    ASSERT_TRUE(Client([&] {
        for (int i = 0; i < 11; i++) {
            RPPacket p;
            if (!c.Read(&p) || p.Op() != 18) return false;
            seqs.push_back(p.Seq());
        }
        return true;
    }));
    EXPECT_EQ(seqs.front(), 1u);
    EXPECT_EQ(seqs.back(), 11u);
    EXPECT_EQ(conn->mWindowOpen, 0);
    EXPECT_EQ(conn->WriteQueue().Count(), 19);
    // Five client packets make the server acknowledge: 31 passes the closed
    // window ahead of the held messages; then 56 (no panel left) ends it.
    RPPacket ack, last;
    size_t extra = 0;
    ASSERT_TRUE(Client([&] {
        for (int i = 0; i < 5; i++)
            c.Send(2);
        return c.Read(&ack);
    }));
    EXPECT_EQ(ack.Op(), 31);
    EXPECT_EQ(ack.Word(3), 5);
    FPProtoMsg m;
    FPMsgInit(conn, &m, kFPOpDisconnected, 0, 0);
    // The 56 goes to the head only once the held 18s are gone: purge them as
    // closing a panel would.
    conn->WriteQueue().PurgeByField(0, 1);
    conn->PostMessage(&m, 0);
    ASSERT_TRUE(Client([&] { return c.Read(&last) && c.WaitClosed(kWaitMs, &extra); }));
    EXPECT_EQ(last.Op(), 56);
    EXPECT_EQ(extra, 0u);
}

// A window closed longer than the stall setting: the next post closes.
TEST_F(FPServerTest, StallClosesOnPost) {
    FPServerParams p = FPGetParams();
    p.clockSecs = FakeClock;
    FPSetParams(&p);
    gFakeSecs = 1000;
    FPServerSettings s;
    s.stallSecs = 2;
    FPSetSettings(s);
    RPClient c;
    RPPacket r;
    c.SetAutoAck(false);
    ASSERT_TRUE(Open(c, &r));
    FPServerConnection* conn = Only();
    ASSERT_NE(conn, nullptr);
    PostOps(conn, 18, 12);
    ASSERT_EQ(conn->mWindowOpen, 0);
    gFakeSecs = 1002; // not yet beyond the setting
    PostOps(conn, 18, 1);
    EXPECT_EQ(FPConnectionCount(), 1);
    EXPECT_NE(conn->mState, kConnStateClosing);
    gFakeSecs = 1003;
    PostOps(conn, 18, 1);
    ASSERT_TRUE(Client([&] { return c.WaitClosed(); }));
    EXPECT_TRUE(Pump([] { return FPConnectionCount() == 0; }));
}

// The queue limit: one opcode 16 with word 4 = 1, later posts dropped,
// closed once 16 is written.
TEST_F(FPServerTest, QueueLimitSendsServerFull) {
    RPClient c;
    RPPacket r;
    c.SetAutoAck(false);
    ASSERT_TRUE(Open(c, &r));
    FPServerConnection* conn = Only();
    ASSERT_NE(conn, nullptr);
    PostOps(conn, 18, 520);
    EXPECT_EQ(conn->mPostingEnabled, 0);
    EXPECT_EQ(conn->WriteQueue().Count(), 501);
    int eighteens = 0, sixteens = 0;
    RPPacket last;
    ASSERT_TRUE(Client([&] {
        c.SetAutoAck(true);
        for (int guard = 0; guard < 2000; guard++) {
            RPPacket p;
            if (!c.Read(&p)) break;
            if (p.Seq() == 11) c.Ack(11); // resumes after the window closed
            if (p.Op() == 18) eighteens++;
            if (p.Op() == 16) {
                sixteens++;
                last = p;
            }
        }
        return c.WaitClosed();
    }));
    EXPECT_EQ(eighteens, 511);
    EXPECT_EQ(sixteens, 1);
    EXPECT_EQ(last.Word(4), 1);
    EXPECT_TRUE(Pump([] { return FPConnectionCount() == 0; }));
}

// The client acknowledges every fifth packet; switched off, it does not.
TEST_F(FPServerTest, ClientAcksEveryFifth) {
    RPClient c;
    RPPacket r;
    ASSERT_TRUE(Open(c, &r));
    FPServerConnection* conn = Only();
    ASSERT_NE(conn, nullptr);
    PostOps(conn, 18, 40);
    ASSERT_TRUE(Client([&] {
        for (int i = 0; i < 40; i++) {
            RPPacket p;
            if (!c.Read(&p)) return false;
        }
        return true;
    }));
    EXPECT_EQ(c.LastAcked(), 40u);
    EXPECT_TRUE(Pump([&] { return conn->mLastServerSeqAcked == 40; }));
    EXPECT_EQ(conn->mWindowOpen, 1);
}

// ---- Bad input ------------------------------------------------------------------------------------

// Every cut of a header and of a body ends in a close by the bounds, never
// a wait without end. The clients of one table run side by side.
TEST_F(FPServerTest, TruncatedPacketsClose) {
    FPServerParams p = FPGetParams();
    p.handshakeTimeoutMs = 500;
    p.headerTimeoutMs = 300;
    p.bodyTimeoutMs = 300;
    // A client per cut, all at once from one address: the bounds on remote
    // panels, in all and per client, make room for them.
    p.maxConnections = 56;
    p.maxPerClient = 56;
    FPSetParams(&p);
    QxWebParams web;
    web.maxPerClient = 56;
    web.maxRemotePanels = 56;
    web.socketShare = 58;
    QxWebSetParams(web);
    WebServerSetStatus(0);
    ASSERT_EQ(WebServerSetStatus(1), kMgErrNone);
    mPort = QxWebListenerPort();
    // Opens one client per cut from firstCut on (shaking hands first when
    // asked), sends that many bytes, then waits for every close: 0, or the
    // failing cut plus 1000 (no connection) or 3000 (not closed).
    auto cutAll = [&](const std::vector<uint8_t>& bytes, bool handshakeFirst, size_t firstCut) {
        return Client([&] {
            std::vector<std::unique_ptr<RPClient>> cs;
            for (size_t cut = firstCut; cut < bytes.size(); cut++) {
                auto c = std::make_unique<RPClient>();
                RPPacket r;
                if (!c->Connect(kLoop, mPort) || !c->RequestFPP()) return int(cut) + 1000;
                if (handshakeFirst && !c->Handshake(kFPServerVersion, kFPServerVersion, 9, "t", &r))
                    return int(cut) + 1000;
                c->SendBytes(bytes.data(), cut);
                cs.push_back(std::move(c));
            }
            for (size_t i = 0; i < cs.size(); i++)
                if (!cs[i]->WaitClosed()) return int(i + firstCut) + 3000;
            return 0;
        });
    };
    // Before the handshake: every cut of the handshake packet (56 bytes).
    EXPECT_EQ(cutAll(kGoldenHandshake, false, 0), 0);
    EXPECT_TRUE(Pump([] { return FPConnectionCount() == 0; }));
    // After an accepted handshake an idle connection may stay, a started
    // header or body may not: every cut but 0 of a packet with a body.
    p.handshakeTimeoutMs = 20000;
    FPSetParams(&p);
    RPPacket q;
    q.w[1] = 1;
    q.w[2] = 2;
    q.body = {3, 'v', 'i', 'x'};
    EXPECT_EQ(cutAll(qxtest::RPEncode(q), true, 1), 0);
    EXPECT_TRUE(Pump([] { return FPConnectionCount() == 0; }));
}

TEST_F(FPServerTest, TailSizesOutsideTheCapClose) {
    FPServerParams p = FPGetParams();
    p.maxTailBytes = 1024;
    FPSetParams(&p);
    for (uint32_t tail : {0xFFFFFFFFu, 0x7FFFFFFFu, 1025u}) {
        RPClient c;
        RPPacket r;
        ASSERT_TRUE(Open(c, &r));
        RPPacket q;
        q.w[1] = 1;
        q.w[2] = 2;
        q.w[12] = tail;
        const std::vector<uint8_t> bytes = qxtest::RPEncode(q, true);
        ASSERT_TRUE(Client([&] {
            c.SendBytes(bytes.data(), bytes.size());
            return c.WaitClosed();
        })) << tail;
        EXPECT_TRUE(Pump([] { return FPConnectionCount() == 0; }));
    }
}

// Disk-image and dialog bodies with lying lengths: each checked before the
// walk, on buffers of exactly the body's size (ASan sees any stray byte).
TEST_F(FPServerTest, StandardizeChecksBodyLengths) {
    struct Case {
        const char* what;
        int32 op;
        std::vector<int32> lengths; // the six blocks' lengths as written
        int32 cutBytes;             // body bytes removed at the end
        MgErr expect;
    } cases[] = {
        {"exact", 17, {0, 4, 8, 0, 1, 3}, 0, kMgErrNone},
        {"too long", 17, {0, 4, 8, 0, 1, 100}, 50, kMgErrCorrupt},
        {"negative", 63, {0, -8, 8, 0, 1, 3}, 0, kMgErrCorrupt},
        {"huge", 42, {0x7FFFFFF0, 0, 0, 0, 0, 0}, 0, kMgErrCorrupt},
        {"cut blocks", 59, {4, 4, 4, 4, 4, 4}, 10, kMgErrCorrupt},
        {"no room for the fixed words", 17, {}, 0, kMgErrCorrupt},
    };
    for (const Case& k : cases) {
        std::vector<uint8_t> wire(77 * 4, 0);
        for (int32 n : k.lengths) {
            const uint8_t b[4] = {uint8_t(uint32_t(n) >> 24), uint8_t(uint32_t(n) >> 16), uint8_t(uint32_t(n) >> 8),
                                  uint8_t(n)};
            wire.insert(wire.end(), b, b + 4);
            if (n > 0 && n < 1000) wire.insert(wire.end(), size_t(n), 0xAB);
        }
        if (k.lengths.empty()) wire.resize(40);
        ASSERT_GE(wire.size(), size_t(k.cutBytes));
        wire.resize(wire.size() - size_t(k.cutBytes));
        std::unique_ptr<uint8_t[]> body(new uint8_t[wire.size()]);
        std::memcpy(body.get(), wire.data(), wire.size());
        FPPacketHeader h{};
        h.w[2] = __builtin_bswap32(uint32_t(k.op));
        EXPECT_EQ(StandardizePacket(&h, body.get(), int32(wire.size()), kFPToNative), k.expect) << k.what;
        if (k.expect == kMgErrNone) {
            int32 second = 0;
            std::memcpy(&second, body.get() + 77 * 4 + 4 + 0, 4);
            EXPECT_EQ(second, 4) << k.what; // the second block's length, now native
        }
    }
    // Dialog bodies (43, 44) shorter than their words; 15 with a short message.
    for (int32 op : {43, 44, 15}) {
        std::unique_ptr<uint8_t[]> body(new uint8_t[6]());
        FPPacketHeader h{};
        h.w[2] = __builtin_bswap32(uint32_t(op));
        h.w[12] = __builtin_bswap32(6u);
        const MgErr e = StandardizePacket(&h, body.get(), op == 15 ? 3 : 6, kFPToNative);
        EXPECT_EQ(e, kMgErrCorrupt) << op;
    }
}

// Many idle connections: never more than the cap at once, each closed by
// the handshake bound.
TEST_F(FPServerTest, IdleConnectionsAreBounded) {
    FPServerParams p = FPGetParams();
    p.maxConnections = 16;
    p.handshakeTimeoutMs = 3000;
    FPSetParams(&p);
    constexpr int kClients = 200;
    std::atomic<int> done{0};
    int most = 0;
    auto fut = std::async(std::launch::async, [&] {
        // Opened one after the other, each left idle once the server has
        // answered "FPP": the cap is met while earlier ones still idle.
        std::vector<std::unique_ptr<RPClient>> cs;
        for (int i = 0; i < kClients; i++) {
            auto c = std::make_unique<RPClient>();
            if (c->Connect(kLoop, mPort)) c->RequestFPP();
            cs.push_back(std::move(c));
        }
        // One deadline for all: a server that leaves them open fails the
        // test in bounded time instead of once per client.
        const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(kWaitMs * 4);
        int closed = 0;
        for (auto& c : cs) {
            const auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now()).count();
            if (c->Fd() >= 0 && left > 0 && c->WaitClosed(int(left))) closed++;
        }
        done = 1;
        return closed;
    });
    ASSERT_TRUE(Pump(
        [&] {
            most = std::max(most, FPConnectionCount());
            return done.load() == 1;
        },
        kWaitMs * 4));
    EXPECT_EQ(fut.get(), kClients);
    EXPECT_LE(most, 16);
    EXPECT_GT(most, 0);
    EXPECT_TRUE(Pump([] { return FPConnectionCount() == 0; }));
}

// ---- Addresses and figures ----------------------------------------------------------------------------

// A client at 127.0.0.1 is recorded under the machine's own address (when
// its name is known), while the access check sees where it really came from.
TEST_F(FPServerTest, LoopbackPeerCheckedByRealAddress) {
    char host[256] = {};
    ASSERT_EQ(gethostname(host, sizeof host - 1), 0);
    mNames->AddForward(host, 0x7F000009);
    std::vector<uInt32> addrs;
    ASSERT_EQ(QxAccessNamesForward(host, &addrs, 10000), QxNameState::kFound);
    ASSERT_EQ(SetWebHostList("+127.0.0.1"), kMgErrNone);
    RPClient c;
    RPPacket r;
    ASSERT_TRUE(Open(c, &r));
    EXPECT_EQ(r.Word(5), 0);
    FPServerConnection* conn = Only();
    ASSERT_NE(conn, nullptr);
    EXPECT_EQ(conn->mPeerAddr, 0x7F000009u);
    EXPECT_EQ(conn->mRealPeerAddr, kLoop);
}

// Frees the handles of load records: names and both histograms.
void FreeLoadRecords(UHandle h) {
    int32 n = 0;
    std::memcpy(&n, *h, 4);
    for (int32 i = 0; i < n; i++)
        for (int off : {0, 4, 32, 56}) {
            int32 v = 0;
            std::memcpy(&v, *h + 4 + 60 * i + off, 4);
            if (v) DSDisposeHandle(reinterpret_cast<UHandle>(intptr_t(v)));
        }
}

TEST_F(FPServerTest, LoadFiguresOnInjectedClock) {
    FPServerParams p = FPGetParams();
    p.clockSecs = FakeClock;
    FPSetParams(&p);
    gFakeSecs = 5000;
    FPSetNetLoadLogging(1);
    RPClient c;
    RPPacket r;
    ASSERT_TRUE(Open(c, &r, 9, kFPServerVersion, "abc")); // received 52 + 4 at 5000
    gFakeSecs = 5003;
    ASSERT_TRUE(Client([&] {
        c.Send(2);
        c.Send(2); // received 2 x 52 at 5003
        return true;
    }));
    FPServerConnection* conn = Only();
    ASSERT_NE(conn, nullptr);
    ASSERT_TRUE(Pump([&] { return conn->mRecvTraffic.newest == 1 && conn->mRecvTraffic.slots[1].bytes == 104; }));
    UHandle h = DSNewHandle(4);
    ASSERT_EQ(FPGetNetLoadData(4000, h, 1), kMgErrNone);
    int32 count = 0, port = 0, width = 0, start = 0;
    std::memcpy(&count, *h, 4);
    ASSERT_EQ(count, 1);
    std::memcpy(&port, *h + 4 + 8, 4);
    EXPECT_NE(port, 0);
    int32 hist[6];
    std::memcpy(hist, *h + 4 + 36, sizeof hist);
    start = hist[2];
    width = hist[4];
    EXPECT_EQ(start, 5000);
    EXPECT_EQ(width, 1);
    UHandle buckets = reinterpret_cast<UHandle>(intptr_t(hist[5]));
    ASSERT_NE(buckets, nullptr);
    int32 b[5];
    std::memcpy(b, *buckets, sizeof b);
    EXPECT_EQ(b[0], 4);
    EXPECT_EQ(b[1], 56);
    EXPECT_EQ(b[2], 0);
    EXPECT_EQ(b[4], 104);
    FreeLoadRecords(h);
    // Newer than the last traffic: no histogram.
    ASSERT_EQ(FPGetNetLoadData(5003, h, 1), kMgErrNone);
    for (int off : {12, 36}) {
        int32 words[6];
        std::memcpy(words, *h + 4 + off, sizeof words);
        EXPECT_EQ(words[5], 0);
    }
    FreeLoadRecords(h);
    DSDisposeHandle(h);
    uInt32 v = 0, cv = 0;
    GetPluginCompatVers(&v, &cv);
    EXPECT_EQ(v, 0x07006061u);
    EXPECT_EQ(cv, 0x07006043u);
    char text[32];
    FPVersionToText(0x07006043, text);
    EXPECT_STREQ(text, "7.0b43");
}

TEST(FPLogReason, Table) {
    struct {
        int32 status, code, reason;
    } cases[] = {{'*', 1, 5}, {'*', 5, 9}, {'*', 6, 0}, {'?', 2, 1}, {'?', 3, 3}, {'?', 4, 2}, {'?', 1, 0}, {0, 0, 0}};
    for (auto& k : cases)
        EXPECT_EQ(FPLogReasonIndex(k.status, k.code), k.reason) << k.status << " " << k.code;
}

} // namespace
