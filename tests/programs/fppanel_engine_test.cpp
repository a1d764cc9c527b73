// Remote panels of the real qxengine, and its shutdown after the servers'
// clients, as outside clients meet them: the program started on a target
// root prepared as `make run` prepares it (the fixture application, the
// settings in C:\kq-rt.ini), its listeners (host protocol, HTTP server, TCP
// VI Server) on a loopback address of the case's own, driven through real
// sockets by the clients of tests/support, which are written from the
// protocols' descriptions alone.
//
// What it must hold: a packet whose lengths lie is refused and its
// connection closed, nothing outside the packet touched and every other
// client served on; a panel given back while a host shows the same panel
// passes control only among remote-panel clients; a visitor that only looks
// at a start-up VI's panel leaves the VI in memory; and an engine that
// served clients quits cleanly.
//
// Every wait is bounded and ends on what the engine sends, its sockets
// closing or its exit.

#include <gtest/gtest.h>

#include <poll.h>
#include <sys/socket.h>
#include <sys/wait.h>

#include <chrono>
#include <csignal>
#include <cstring>
#include <string>
#include <vector>

#include "tests/support/engine_target.h"
#include "tests/support/hostclient.h"
#include "tests/support/rpclient.h"
#include "tests/support/tcpstream.h"
#include "tests/support/tsrawclient.h"
#include "tools/vifixture/td.h"

namespace {

using Clock = std::chrono::steady_clock;
using Bytes = std::vector<uint8_t>;
using qxtest::HostClient;
using qxtest::HostPacket;
using qxtest::RPClient;
using qxtest::RPPacket;
namespace ts = qxtest::ts;

constexpr int kStartMs = qxtest::kEngineStartMs;
constexpr uint16_t kWebPort = 8041;
constexpr uint32_t kAppVersion = 0x07006061;
constexpr int32_t kProtocolVersion = 9;

// Host-protocol opcodes the cases use.
enum : int32_t {
    kOpAttach = 3,
    kOpDSFPHeapStatus = 22,
    kOpAttachAck = 1126,
    kOpDSFPHeapStatusAck = 1182,
};

// Remote-panel opcodes the cases use.
enum : int32_t {
    kRPClose = 1,
    kRPOpen = 2,
    kRPAttach = 3,
    kRPRequestControl = 10,
    kRPClosePanel = 12,
    kRPPanelDescription = 17,
    kRPVIStatus = 22,
    kRPControlReply = 26,
};

Bytes PStrBytes(const std::string& s) {
    Bytes b(1 + s.size());
    b[0] = uint8_t(s.size());
    std::memcpy(b.data() + 1, s.data(), s.size());
    return b;
}

void PutBE(Bytes* b, size_t at, uint32_t v) {
    qxtest::tcp::PutBE(b->data() + at, v);
}

bool HasFault(const std::string& out) {
    return out.find("Internal Error") != std::string::npos || out.find("runtime error") != std::string::npos ||
           out.find("AddressSanitizer") != std::string::npos;
}

class FPPanelEngine : public ::testing::Test {
protected:
    // The application, indicator.vi and adder.vi in C:\vis, every server on
    // the case's address (the HTTP server on kWebPort), and extra settings.
    void StartEngine(const std::string& extra = "") {
        ASSERT_TRUE(mTarget.PickAddress({qxtest::kHostPort, kWebPort, qxtest::kTSPort})) << "no free address";
        const std::string dotted = qxtest::DottedAddress(mTarget.address);
        mTarget.Prepare(VI_FIXTURE_DIR, {"indicator.vi", "adder.vi"},
                        mTarget.ListenLines() + "WebServer.Enabled=True\r\nWebServer.ListenAddress=" + dotted +
                            "\r\nWebServer.Port=" + std::to_string(kWebPort) + "\r\nDPrintfLogging=True\r\n" + extra);
        ASSERT_TRUE(mTarget.engine.Start(QXENGINE_PATH, mTarget.root.Dir(), mTarget.OutputFile()));
        ASSERT_TRUE(mTarget.WaitListening(kStartMs)) << Output();
    }

    std::string Output() const { return mTarget.Output(); }

    // A remote-panel client past "FPP" (bounded retries while the HTTP
    // server comes up).
    void ConnectPanel(RPClient& c) {
        const auto deadline = Clock::now() + std::chrono::milliseconds(kStartMs);
        bool connected = false;
        for (int i = 0; i < 600 && !connected && Clock::now() < deadline; ++i) {
            connected = c.Connect(mTarget.address, kWebPort, 0, 2000);
            if (!connected) poll(nullptr, 0, 100);
        }
        ASSERT_TRUE(connected) << Output();
        ASSERT_TRUE(c.RequestFPP()) << Output();
    }

    // A remote-panel client whose handshake was accepted.
    void Greet(RPClient& c, const std::string& name) {
        ASSERT_NO_FATAL_FAILURE(ConnectPanel(c));
        RPPacket reply;
        ASSERT_TRUE(c.Handshake(kAppVersion, kAppVersion, kProtocolVersion, name, &reply)) << Output();
        ASSERT_EQ(reply.Word(4), 0) << Output();
    }

    // Opens indicator.vi's panel: its VI reference from the description
    // (*idle: whether the VI's run has ended).
    int32_t OpenIndicator(RPClient& c, bool* idle = nullptr) {
        c.Send(kRPOpen, 0, {}, PStrBytes("indicator.vi"));
        RPPacket p;
        EXPECT_TRUE(c.Read(&p)) << Output();
        EXPECT_EQ(p.Op(), kRPPanelDescription) << "reason " << p.Word(5) << "\n" << Output();
        qxtest::RPPanelDescription d;
        const bool decoded = p.Op() == kRPPanelDescription && qxtest::RPDecodePanelDescription(p, &d);
        EXPECT_TRUE(p.Op() != kRPPanelDescription || decoded);
        if (idle) *idle = decoded && (d.execState & 0xF) == 1;
        return p.Word(0);
    }

    // Opens indicator.vi's panel until the description says the VI's
    // start-up run has ended.
    void OpenIndicatorOnceIdle(RPClient& c) {
        bool idle = false;
        for (int i = 0; i < 200 && !idle && !::testing::Test::HasFailure(); ++i)
            OpenIndicator(c, &idle);
        ASSERT_TRUE(idle) << "the start-up run did not end\n" << Output();
    }

    void LoginHost(HostClient& h) {
        ASSERT_TRUE(h.Connect(mTarget.address, qxtest::kHostPort)) << Output();
        qxtest::TargetRecord r;
        ASSERT_TRUE(h.Login("", &r)) << Output();
        ASSERT_EQ(r.status, 0u) << Output();
    }

    // The host attaches to indicator.vi by name: the error word of the ack
    // (0, or 1004 when the VI is not in memory) and the channel.
    int32_t HostAttach(HostClient& h, uint32_t* channel) {
        HostPacket att;
        EXPECT_TRUE(h.Call(kOpAttach, kOpAttachAck, &att, 12, 0, {}, PStrBytes("indicator.vi"))) << Output();
        if (channel) *channel = att.w[3];
        return att.Word(5);
    }

    // The engine still serves: a new remote-panel client is greeted, and
    // nothing was reported.
    void ExpectServing() {
        ASSERT_TRUE(mTarget.engine.Running()) << Output();
        RPClient c;
        ASSERT_NO_FATAL_FAILURE(Greet(c, "after"));
        c.Send(kRPClose);
        EXPECT_TRUE(c.WaitClosed()) << Output();
        EXPECT_FALSE(HasFault(mTarget.Output())) << Output();
    }

    // SIGTERM: the engine ends with status 0 and reports no fault.
    void ExpectCleanQuit() {
        mTarget.ExpectQuits();
        EXPECT_FALSE(HasFault(mTarget.Output())) << Output();
    }

    qxtest::EngineTarget mTarget;
};

// ---- Packets whose lengths lie ------------------------------------------------------------

// A panel description (opcodes 17, 42, 59, 63) as a client's first packet:
// a 320-byte body whose six blocks start at word 77, the first block's
// length as given, the others 0 and the last fitting the body.
Bytes LyingDescription(int32_t opcode, uint32_t firstLength) {
    Bytes packet(qxtest::kRPHeaderSize + 320, 0);
    PutBE(&packet, 8, uint32_t(opcode));
    PutBE(&packet, 48, 320);
    const size_t body = qxtest::kRPHeaderSize;
    PutBE(&packet, body + 77 * 4, firstLength);
    return packet;
}

// The same, well formed: six blocks of 0 bytes filling the body.
Bytes FittingDescription(int32_t opcode) {
    Bytes packet(qxtest::kRPHeaderSize + 77 * 4 + 6 * 4, 0);
    PutBE(&packet, 8, uint32_t(opcode));
    PutBE(&packet, 48, uint32_t(packet.size() - qxtest::kRPHeaderSize));
    return packet;
}

TEST_F(FPPanelEngine, APacketWhoseBlockLengthsLieIsRefusedAndItsConnectionClosed) {
    ASSERT_NO_FATAL_FAILURE(StartEngine());
    for (int32_t opcode : {17, 42, 59, 63}) {
        for (uint32_t length : {268435456u, 3800u, 64u, 100000u}) {
            SCOPED_TRACE("opcode " + std::to_string(opcode) + ", first block " + std::to_string(length));
            RPClient c;
            ASSERT_NO_FATAL_FAILURE(ConnectPanel(c));
            const Bytes packet = LyingDescription(opcode, length);
            ASSERT_TRUE(c.SendBytes(packet.data(), packet.size()));
            size_t extra = 0;
            EXPECT_TRUE(c.WaitClosed(qxtest::kRPWaitMs, &extra)) << Output();
            EXPECT_EQ(extra, 0u);
            ASSERT_TRUE(mTarget.engine.Running()) << Output();
        }
    }
    ASSERT_NO_FATAL_FAILURE(ExpectServing());
    ExpectCleanQuit();
}

// A description that fits is no reason to close: before the handshake it is
// ignored, and the handshake that follows is answered.
TEST_F(FPPanelEngine, APacketThatFitsIsNotRefused) {
    ASSERT_NO_FATAL_FAILURE(StartEngine());
    for (int32_t opcode : {17, 42, 59, 63}) {
        SCOPED_TRACE("opcode " + std::to_string(opcode));
        RPClient c;
        ASSERT_NO_FATAL_FAILURE(ConnectPanel(c));
        const Bytes packet = FittingDescription(opcode);
        ASSERT_TRUE(c.SendBytes(packet.data(), packet.size()));
        RPPacket reply;
        ASSERT_TRUE(c.Handshake(kAppVersion, kAppVersion, kProtocolVersion, "fits", &reply)) << Output();
        EXPECT_EQ(reply.Word(4), 0);
        c.Send(kRPClose);
        EXPECT_TRUE(c.WaitClosed()) << Output();
    }
    ExpectCleanQuit();
}

// ---- Control given back while a host shows the panel ------------------------------------

// The host attaches to the start-up VI and shows its panel (panel target
// on, host updates on); a remote-panel client opens the same panel,
// attaches, takes control and closes the panel: control goes back without
// the host's observer being taken for a remote-panel client.
TEST_F(FPPanelEngine, APanelGivenBackWhileAHostShowsItStaysWithTheHost) {
    ASSERT_NO_FATAL_FAILURE(StartEngine("AutoLaunchVIs=\"C:\\vis\\indicator.vi\"\r\n"));
    HostClient h;
    ASSERT_NO_FATAL_FAILURE(LoginHost(h));
    uint32_t channel = 0;
    ASSERT_EQ(HostAttach(h, &channel), 0) << Output();
    std::vector<uint32_t> w7(15, 0);
    w7[0] = 1; // panel target
    w7[4] = 1; // host updates
    HostPacket st;
    ASSERT_TRUE(h.Call(kOpDSFPHeapStatus, kOpDSFPHeapStatusAck, &st, 12, channel, w7)) << Output();

    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        RPClient c;
        ASSERT_NO_FATAL_FAILURE(Greet(c, "viewer"));
        const int32_t ref = OpenIndicator(c);
        c.Send(kRPAttach, ref);
        RPPacket p;
        ASSERT_TRUE(c.WaitFor(kRPVIStatus, &p)) << Output();
        c.Send(kRPRequestControl, ref);
        ASSERT_TRUE(c.WaitFor(kRPControlReply, &p)) << Output();
        EXPECT_EQ(p.Word(5), 2) << Output();
        c.Send(kRPClosePanel, ref);
        // The connection stays: the client opens the panel again, then
        // leaves.
        c.Send(kRPOpen, 0, {}, PStrBytes("indicator.vi"));
        EXPECT_TRUE(c.WaitFor(kRPPanelDescription, &p)) << Output();
        c.Send(kRPClose);
        EXPECT_TRUE(c.WaitClosed()) << Output();
        ASSERT_TRUE(mTarget.engine.Running()) << Output();
    }
    HostPacket ping;
    EXPECT_TRUE(h.Ping(&ping)) << Output();
    ASSERT_NO_FATAL_FAILURE(ExpectServing());
    ExpectCleanQuit();
}

// ---- A visitor leaves the application's VIs alone -------------------------------------------

// A remote-panel client asks for the start-up VI's panel and leaves without
// attaching, saying goodbye or dropping the connection: the VI stays in
// memory, and a host attaches to it by name afterwards.
TEST_F(FPPanelEngine, AVisitorThatLeavesWithoutAttachingLeavesTheStartUpVIInMemory) {
    ASSERT_NO_FATAL_FAILURE(StartEngine("AutoLaunchVIs=\"C:\\vis\\indicator.vi\"\r\n"));
    for (bool dropped : {false, true}) {
        SCOPED_TRACE(dropped ? "dropped" : "said goodbye");
        RPClient c;
        ASSERT_NO_FATAL_FAILURE(Greet(c, "visitor"));
        ASSERT_NO_FATAL_FAILURE(OpenIndicatorOnceIdle(c));
        if (dropped)
            shutdown(c.Fd(), SHUT_WR);
        else
            c.Send(kRPClose);
        ASSERT_TRUE(c.WaitClosed()) << Output();
        c.Close();
        // What the visitor's leaving posted has run before the host's
        // request is read: a second visitor, greeted, comes after it.
        RPClient next;
        ASSERT_NO_FATAL_FAILURE(Greet(next, "next"));
        next.Send(kRPClose);
        ASSERT_TRUE(next.WaitClosed()) << Output();

        HostClient h;
        ASSERT_NO_FATAL_FAILURE(LoginHost(h));
        EXPECT_EQ(HostAttach(h, nullptr), 0) << Output();
    }
    ExpectCleanQuit();
}

// ---- Shutdown after the TCP VI Server's clients --------------------------------------------

ts::Bytes Td(const std::string& text) {
    return vifixture::EncodeTd(vifixture::ParseTd(text));
}

ts::Bytes I32(int32_t v) {
    ts::Bytes b;
    ts::PutLong(&b, v);
    return b;
}

// Clients open adder.vi, call it, release it or leave without releasing;
// then the engine is asked to quit: it ends with status 0 and no internal
// error.
TEST_F(FPPanelEngine, AnEngineThatServedTCPVIServerClientsQuitsCleanly) {
    ASSERT_NO_FATAL_FAILURE(StartEngine());
    using namespace ts::codes;
    const ts::Bytes pane = Td("Func(0; 0 I32 'x', 0 I32 'y', 0x100 I32 'sum')");
    // Session 0 releases its reference and says goodbye, 1 says goodbye
    // holding it, 2 is still connected, holding it, when the engine quits.
    ts::RawClient clients[3];
    for (int session = 0; session < 3; ++session) {
        SCOPED_TRACE("session " + std::to_string(session));
        ts::RawClient& c = clients[session];
        ASSERT_TRUE(c.ConnectTo(mTarget.address, mTarget.tsPort)) << Output();
        ASSERT_TRUE(c.Greet()) << Output();
        ASSERT_TRUE(c.Send(ts::Message(
            0, kOpenVI, 1, ts::OpenVIPayload(0, ts::FlatAbsolutePath({"C", "vis", "adder.vi"}), "", pane))));
        ts::Reply r;
        ASSERT_TRUE(c.Read(&r)) << Output();
        ASSERT_EQ(r.code, kOpenVIReply) << Output();
        ASSERT_EQ(r.error, 0) << Output();
        ASSERT_GE(r.payload.size(), 4u);
        const int32_t ref = ts::GetLong(r.payload.data());
        std::vector<ts::CallTerminal> terms(3);
        terms[0] = {ts::CallTerminal::kInput, Td("I32"), I32(2)};
        terms[1] = {ts::CallTerminal::kInput, Td("I32"), I32(3)};
        terms[2] = {ts::CallTerminal::kWantedOutput, Td("I32"), {}};
        ASSERT_TRUE(c.Send(ts::Message(0, kCall, 2, ts::CallPayload(ref, terms))));
        ASSERT_TRUE(c.Read(&r)) << Output();
        ASSERT_EQ(r.code, kCallReply) << Output();
        EXPECT_EQ(r.error, 0) << Output();
        if (session == 0) {
            ASSERT_TRUE(c.Send(ts::Message(0, kReleaseRef, ref, {})));
        }
        if (session < 2) {
            ASSERT_TRUE(c.Send(ts::Message(0, kClientBye, 3, {})));
            EXPECT_TRUE(c.WaitClosed()) << Output();
        }
    }
    ExpectCleanQuit();
}

} // namespace
