// The host protocol and remote panels of the real qxengine as an outside
// client meets them: the program started in a temporary target root prepared
// as `make run` prepares it (the fixture "qxapp.rsc" in C:\kq-rt\system,
// default settings), its listeners put on an address of each case's own
// (127.0.x.N, x the program's own loopback subnet; the remote-panel cases
// also switch the HTTP server on), and driven through real sockets by the
// test clients of tests/support, which are written from the protocols'
// descriptions alone. Every wait is bounded and synchronised on what the
// engine sends or on its sockets closing.

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <string>
#include <vector>

#include "mgsource/settings/rootpassword.h"
#include "tests/support/engine_process.h"
#include "tests/support/hostclient.h"
#include "tests/support/qnraw.h"
#include "tests/support/rpclient.h"
#include "tests/support/target_root.h"
#include "tests/support/tcpstream.h"
#include "tests/support/tsrawclient.h"

namespace {

using Clock = std::chrono::steady_clock;
using Bytes = std::vector<uint8_t>;
using qxtest::HostClient;
using qxtest::HostPacket;
using qxtest::RPClient;
using qxtest::RPPacket;

constexpr int kStartMs = qxtest::kEngineStartMs;
constexpr uint16_t kHostPort = 3079;
constexpr uint16_t kWebPort = 8041;
constexpr uint16_t kVIServerPort = 3363;
constexpr uint32_t kAppVersion = 0x07006061;

// Host-protocol opcodes the cases use.
enum : int32_t {
    kOpPing = 2,
    kOpAttach = 3,
    kOpDoRunCommand = 4,
    kOpDownLoad = 9,
    kOpCloseInstrument = 13,
    kOpDSFPHeapStatus = 22,
    kOpHQXReqProfileData = 71,
    kOpPingAck = 1103,
    kOpDoRunCommandAck = 1105,
    kOpDownLoadAck = 1112,
    kOpScheduleUpdateDCODisplay = 1114,
    kOpAttachAck = 1126,
    kOpDSFPHeapStatusAck = 1182,
    kOpRQXRetProfileData = 1196,
    kOpUpdateRemoteTagList = 92,
    kOpUpdateRemoteTagListAck = 1214,
};
constexpr int32_t kErrVINotInMemory = 1004;

// The loopback subnet 127.0.x.0 of this run of the program: picked free and
// claimed until the program ends, so that runs side by side on one machine
// never reach each other's engines. 0 when none is free.
int WireSubnet() {
    static int claim = -1;
    static const int x = qnraw::PickSubnet(&claim);
    return x;
}

// 127.0.x.n: an address of the case's own.
uint32_t WireAddr(int n) {
    return 0x7F000000u | uint32_t(WireSubnet()) << 8 | uint32_t(n);
}
std::string WireText(int n) {
    return qnraw::Dotted(WireSubnet(), n);
}

Bytes Fixture(const std::string& name) {
    std::ifstream in(std::string(VI_FIXTURE_DIR) + "/" + name, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

Bytes PStrBytes(const std::string& s) {
    Bytes b(1 + s.size());
    b[0] = uint8_t(s.size());
    std::memcpy(b.data() + 1, s.data(), s.size());
    return b;
}

Bytes BE32(uint32_t v) {
    Bytes b(4);
    qxtest::tcp::PutBE(b.data(), v);
    return b;
}

class HostEngineWire : public ::testing::Test {
protected:
    // The root as `make run` leaves it, the host listener (and, with web,
    // the HTTP server; with viServer, the TCP VI Server on kVIServerPort) on
    // 127.0.x.n; extraPrefs: further preference lines, extraSections:
    // sections after [qxrt].
    void Prepare(int n, bool web = false, const std::string& extraPrefs = "", const std::string& extraSections = "",
                 bool viServer = false) {
        ASSERT_NE(WireSubnet(), 0) << "no free loopback subnet";
        mN = n;
        std::filesystem::create_directories(mRoot.Host("C/kq-rt/system"));
        std::filesystem::copy_file(std::string(VI_FIXTURE_DIR) + "/qxapp.rsc", mRoot.Host("C/kq-rt/system/qxapp.rsc"));
        std::string ini = "[qxrt]\r\nRT_FPProtocol.BindAddress=" + WireText(n) + "\r\n";
        if (viServer)
            ini += "server.tcp.enabled=True\r\nserver.tcp.ListenAddress=" + WireText(n) +
                   "\r\nserver.tcp.port=" + std::to_string(kVIServerPort) + "\r\n";
        else
            ini += "server.tcp.enabled=False\r\n";
        if (web)
            ini += "WebServer.Enabled=True\r\nWebServer.ListenAddress=" + WireText(n) +
                   "\r\nWebServer.Port=" + std::to_string(kWebPort) + "\r\n";
        ini += extraPrefs + extraSections;
        qxtest::WriteFile(mRoot.Host("C/kq-rt.ini"), ini);
    }

    // The program's output goes to a file: nothing to drain.
    bool Start() { return mEngine.Start(QXENGINE_PATH, mRoot.Dir(), mRoot.Host("engine-output.txt")); }

    // The program's output, and its debug log when the case turned it on
    // ("DPrintfLogging").
    std::string Output() {
        std::string out = mEngine.Output();
        std::ifstream log(mRoot.Host("C/temp/qxengine_7.0b61__cur.txt"), std::ios::binary);
        if (log) out += "\n--- debug log ---\n" + std::string(std::istreambuf_iterator<char>(log), {});
        return out;
    }

    // Connects a host once the listener is up (bounded retries).
    bool ConnectHost(HostClient& h, uint32_t from = 0) {
        const auto deadline = Clock::now() + std::chrono::milliseconds(kStartMs);
        for (int i = 0; i < 600 && Clock::now() < deadline; ++i) {
            if (h.Connect(WireAddr(mN), kHostPort, 2000, from)) return true;
            poll(nullptr, 0, 100);
        }
        return false;
    }

    // A connected host whose record was accepted.
    void LoginHost(HostClient& h, qxtest::TargetRecord* reply = nullptr) {
        ASSERT_TRUE(ConnectHost(h)) << Output();
        qxtest::TargetRecord r;
        ASSERT_TRUE(h.Login("", &r)) << Output();
        ASSERT_EQ(r.status, 0u) << Output();
        if (reply) *reply = r;
    }

    qxtest::TempTargetRoot mRoot;
    qxtest::EngineProcess mEngine;
    int mN = 0;
};

// ---- The connect record and the framing of every reply ---------------------------------------

TEST_F(HostEngineWire, TheTargetRecordCarriesTheApplicationsVersionAndRepliesKeepTheFraming) {
    Prepare(1);
    ASSERT_TRUE(Start());
    HostClient h;
    qxtest::TargetRecord r;
    ASSERT_NO_FATAL_FAILURE(LoginHost(h, &r));
    EXPECT_EQ(r.magic, "QFPP");
    EXPECT_EQ(r.engineVersion, kAppVersion);
    // The profile snapshot: word 22 counts every byte that follows the
    // header, so the packets after it are read where they begin.
    h.Send(kOpHQXReqProfileData);
    HostPacket snap;
    ASSERT_TRUE(h.WaitFor(kOpRQXRetProfileData, &snap)) << Output();
    for (int i = 0; i < 3; ++i) {
        HostPacket ack;
        ASSERT_TRUE(h.Ping(&ack, 10000)) << Output();
        EXPECT_EQ(ack.Op(), kOpPingAck);
        EXPECT_EQ(ack.w[22], 0u);
    }
}

// ---- Downloads -------------------------------------------------------------------------------

TEST_F(HostEngineWire, ASecondDownloadUnderAnotherHostChannelOnlyRenamesTheChannel) {
    Prepare(2);
    ASSERT_TRUE(Start());
    HostClient h;
    ASSERT_NO_FATAL_FAILURE(LoginHost(h));
    qxtest::DownloadRecord rec;
    rec.name = "leaf.vi";
    rec.blocks[0] = Fixture("leaf.vi");
    ASSERT_FALSE(rec.blocks[0].empty());
    HostPacket first;
    ASSERT_TRUE(h.Download(5, qxtest::EncodeDownloadRecord(rec), &first)) << Output();
    ASSERT_EQ(first.Word(5), 0) << Output();
    const uint32_t channel = first.w[3];
    ASSERT_NE(channel, 0u);
    // The same VI again, as the host's channel 9: re-used, the channel kept.
    HostPacket second;
    ASSERT_TRUE(h.Download(9, qxtest::EncodeDownloadRecord(rec), &second)) << Output();
    EXPECT_EQ(second.Word(5), 0) << Output();
    EXPECT_EQ(second.w[3], channel);
    EXPECT_EQ(second.Word(2), 9);
    // The host now names the VI's channel 9: a run under 9 is answered, one
    // under the old 5 refused as a channel mismatch.
    HostPacket run;
    ASSERT_TRUE(h.Run(9, channel, "leaf.vi", &run)) << Output();
    EXPECT_EQ(run.Word(5), 0);
    EXPECT_EQ(run.Word(2), 9);
    ASSERT_TRUE(h.Run(5, channel, "leaf.vi", &run)) << Output();
    EXPECT_EQ(run.Word(5), 1011);
}

// A VI downloaded once or twice (the second time only its host channel
// moves) is gone after one close: a run by its name then finds no VI. Each
// round downloads it afresh.
TEST_F(HostEngineWire, OneCloseDisposesAVIHoweverOftenItWasDownloaded) {
    Prepare(21);
    ASSERT_TRUE(Start());
    HostClient h;
    ASSERT_NO_FATAL_FAILURE(LoginHost(h));
    qxtest::DownloadRecord rec;
    rec.name = "leaf.vi";
    rec.blocks[0] = Fixture("leaf.vi");
    ASSERT_FALSE(rec.blocks[0].empty());
    int32_t hostChannel = 30;
    for (int downloads : {2, 1, 3}) {
        SCOPED_TRACE(downloads);
        uint32_t channel = 0;
        for (int i = 0; i < downloads; ++i) {
            HostPacket ack;
            ASSERT_TRUE(h.Download(++hostChannel, qxtest::EncodeDownloadRecord(rec), &ack)) << Output();
            ASSERT_EQ(ack.Word(5), 0) << Output();
            if (i == 0) channel = ack.w[3];
            EXPECT_EQ(ack.w[3], channel);
        }
        // The close has no answer of its own: the ping after it is answered
        // once it was handled.
        h.Send(kOpCloseInstrument, hostChannel, channel);
        ASSERT_TRUE(h.Ping()) << Output();
        HostPacket run;
        ASSERT_TRUE(h.Run(hostChannel, 0, "leaf.vi", &run)) << Output();
        EXPECT_EQ(run.Word(5), kErrVINotInMemory) << Output();
    }
}

// ---- The single host slot ----------------------------------------------------------------------

TEST_F(HostEngineWire, AHostThatStopsInsideAHeaderDoesNotHoldTheSlot) {
    Prepare(3);
    ASSERT_TRUE(Start());
    HostClient stalled;
    ASSERT_NO_FATAL_FAILURE(LoginHost(stalled));
    ASSERT_TRUE(stalled.Ping()) << Output();
    // Ten bytes of a 92-byte header, then nothing.
    const Bytes part(10, 0);
    ASSERT_TRUE(stalled.SendBytes(part.data(), part.size()));
    // Meanwhile another host is turned away as the slot is taken...
    HostClient other;
    ASSERT_TRUE(ConnectHost(other));
    qxtest::TargetRecord r;
    ASSERT_TRUE(other.Login("", &r)) << Output();
    EXPECT_EQ(r.status, 0x20u);
    EXPECT_TRUE(other.WaitClosed());
    // ...until the engine gives up on the half header and frees it.
    ASSERT_TRUE(stalled.WaitClosed(40000)) << Output();
    ASSERT_TRUE(ConnectHost(other));
    ASSERT_TRUE(other.Login("", &r)) << Output();
    EXPECT_EQ(r.status, 0u);
    EXPECT_TRUE(other.Ping()) << Output();
}

// ---- Passwords -----------------------------------------------------------------------------------

class HostEngineWirePassword : public HostEngineWire {
protected:
    void PrepareWithPassword(int n, const std::string& password) {
        RootPasswordSetIterations(1000); // quick to check; its count travels with it
        const std::string stored = RootPasswordHash(RootPasswordValue{false, password});
        RootPasswordSetIterations(0);
        ASSERT_FALSE(stored.empty());
        Prepare(n, false, "", "[Security]\r\nRootPassword=" + stored + "\r\n");
    }
    // One connect record from a local address; the status the target answers.
    // sent, answered: when the record went out and the answer came in.
    uint32_t Try(const qxtest::HostRecordSpec& record, uint32_t from, Clock::time_point* sent = nullptr,
                 Clock::time_point* answered = nullptr) {
        HostClient h;
        if (!ConnectHost(h, from)) return 0xFFFFFFFFu;
        qxtest::TargetRecord r;
        if (sent) *sent = Clock::now();
        if (!h.Login(record, &r)) return 0xFFFFFFFEu;
        if (answered) *answered = Clock::now();
        // The slot is free again once the target has closed.
        if (r.status == 0) h.Send(11); // kOpDisconnect
        h.WaitClosed();
        return r.status;
    }
};

TEST_F(HostEngineWirePassword, APasswordIsComparedWholeAndAGuessingPeerIsSlowedDown) {
    ASSERT_NO_FATAL_FAILURE(PrepareWithPassword(4, "s3cret"));
    ASSERT_TRUE(Start());
    const uint32_t owner = WireAddr(105);
    qxtest::HostRecordSpec right;
    right.password = "s3cret";
    // A NUL inside the password does not end it: "s3cret" and more is not "s3cret".
    qxtest::HostRecordSpec withNul;
    withNul.password = std::string("s3cret\0xyz", 10);
    EXPECT_EQ(Try(withNul, owner), 0x02u) << Output();
    EXPECT_EQ(Try(right, owner), 0u) << Output(); // an accepted one clears the count
    // Three wrong guesses in a row; the right password from the guesser is
    // then refused unchecked for a while (the engine's default, 10 s from
    // the third refusal). The wait is only known to be inside that while
    // when the third guess went out and the right one was answered within
    // it: on a machine too loaded for that, the round is tried again from
    // a guesser of its own, whose count starts afresh.
    constexpr auto kLock = std::chrono::milliseconds(10000);
    qxtest::HostRecordSpec wrong;
    wrong.password = "guess";
    bool checked = false;
    for (int round = 0; round < 8 && !checked; ++round) {
        SCOPED_TRACE(round);
        const uint32_t guesser = WireAddr(104 + 2 * round);
        Clock::time_point thirdSent, rightAnswered;
        for (int i = 0; i < 3; ++i)
            ASSERT_EQ(Try(wrong, guesser, &thirdSent), 0x02u) << i << Output();
        const uint32_t status = Try(right, guesser, nullptr, &rightAnswered);
        if (rightAnswered - thirdSent < kLock) {
            EXPECT_EQ(status, 0x02u) << Output();
            checked = true;
        } else {
            // Too late to tell: the lock may have run out, or not yet.
            EXPECT_TRUE(status == 0x02u || status == 0u) << status << Output();
        }
    }
    // A machine too loaded to get a right password to the target within the
    // default lock in any round cannot tell here; the lock itself is checked
    // in-process with a lock longer than any machine takes
    // (HostConnTest.AGuessingPeersRightPasswordIsRefusedWhileItsLockLasts).
    if (!checked) std::cout << "no round got the right password to the target within the lock: not told here\n";
    // Another peer is not affected.
    EXPECT_EQ(Try(right, owner), 0u) << Output();
}

// ---- Remote panels -------------------------------------------------------------------------------

// A VI started from disk whose code writes 2 + 3 into its one indicator; a
// host attaches to it, shows its panel and runs it; a remote-panel client
// opens the same panel.
class HostEngineWirePanel : public HostEngineWire {
protected:
    void PreparePanel(int n) {
        std::filesystem::create_directories(mRoot.Host("C/vis"));
        std::filesystem::copy_file(std::string(VI_FIXTURE_DIR) + "/indicator.vi", mRoot.Host("C/vis/indicator.vi"));
        Prepare(n, true, "AutoLaunchVIs=\"C:\\vis\\indicator.vi\"\r\n");
    }
    bool ConnectPanel(RPClient& c) {
        const auto deadline = Clock::now() + std::chrono::milliseconds(kStartMs);
        for (int i = 0; i < 600 && Clock::now() < deadline; ++i) {
            if (c.Connect(WireAddr(mN), kWebPort, 0, 2000)) return true;
            poll(nullptr, 0, 100);
        }
        return false;
    }
    // The host attaches to the VI, shows its panel (target 1, host updates
    // on) and runs it; *upd: the display update of the indicator that follows.
    void ShowAndRun(HostClient& h, HostPacket* upd) {
        HostPacket att;
        ASSERT_TRUE(h.Call(kOpAttach, kOpAttachAck, &att, 12, 0, {}, PStrBytes("indicator.vi"))) << Output();
        ASSERT_EQ(att.Word(5), 0) << Output();
        const uint32_t channel = att.w[3];
        std::vector<uint32_t> w7(15, 0);
        w7[0] = 1;
        w7[4] = 1;
        HostPacket st;
        ASSERT_TRUE(h.Call(kOpDSFPHeapStatus, kOpDSFPHeapStatusAck, &st, 12, channel, w7)) << Output();
        HostPacket run;
        ASSERT_TRUE(h.Run(12, channel, "indicator.vi", &run)) << Output();
        ASSERT_EQ(run.Word(5), 0);
        ASSERT_TRUE(h.WaitFor(kOpScheduleUpdateDCODisplay, upd)) << Output();
        ASSERT_EQ(upd->Word(7), 0);
    }
    // Returns once the remote-panel client c is told that the VI's start-up
    // run has ended (the panel description's execution state is idle). c
    // only asks for descriptions: it never attaches to the panel. The VI
    // references it is given keep the VI in memory while it stays connected.
    void WaitForTheStartUpRunToEnd(RPClient& c) {
        constexpr uint32_t kIdle = 1;
        ASSERT_TRUE(ConnectPanel(c)) << Output();
        ASSERT_TRUE(c.RequestFPP()) << Output();
        RPPacket p;
        ASSERT_TRUE(c.Handshake(kAppVersion, kAppVersion, 9, "wire", &p)) << Output();
        const auto deadline = Clock::now() + std::chrono::milliseconds(kStartMs);
        for (int i = 0; i < 200 && Clock::now() < deadline; ++i) {
            c.Send(2, 0, {}, PStrBytes("indicator.vi"));
            ASSERT_TRUE(c.WaitFor(17, &p)) << Output();
            qxtest::RPPanelDescription d;
            ASSERT_TRUE(qxtest::RPDecodePanelDescription(p, &d));
            if ((d.execState & 0xF) == kIdle) return;
        }
        FAIL() << "the start-up run did not end\n" << Output();
    }
};

TEST_F(HostEngineWirePanel, ValuesTravelFlattenedBothWaysAndThePanelDescriptionCarriesImageAndValues) {
    PreparePanel(5);
    ASSERT_TRUE(Start());
    HostClient h;
    ASSERT_NO_FATAL_FAILURE(LoginHost(h));
    // The host shows the panel and runs the VI: its indicator shows 5.
    HostPacket upd;
    ASSERT_NO_FATAL_FAILURE(ShowAndRun(h, &upd));
    const Bytes hostForm = upd.body; // no charts: the flattened value alone
    ASSERT_EQ(hostForm, BE32(5));

    RPClient c;
    ASSERT_TRUE(ConnectPanel(c)) << Output();
    ASSERT_TRUE(c.RequestFPP()) << Output();
    RPPacket p;
    ASSERT_TRUE(c.Handshake(kAppVersion, kAppVersion, 9, "wire", &p)) << Output();
    ASSERT_EQ(p.Word(5), 0);
    c.Send(2, 0, {}, PStrBytes("indicator.vi"));
    ASSERT_TRUE(c.WaitFor(17, &p)) << Output();
    const int32_t ref = p.Word(0);
    // The description: the fixed area from the VI's description record,
    // then its blobs: the VI's stored image and the panel's values.
    qxtest::RPPanelDescription d;
    ASSERT_TRUE(qxtest::RPDecodePanelDescription(p, &d));
    EXPECT_EQ(d.name, "indicator.vi");
    EXPECT_EQ(d.viType, 2u);
    int32_t refAt284;
    std::memcpy(&refAt284, d.viRefBytes, 4);
    EXPECT_EQ(refAt284, ref);
    EXPECT_EQ(d.word296, 1u); // the main data space shows a panel
    EXPECT_EQ(d.word300, 1u); // the record's word at 328
    EXPECT_GE(d.blobs.size(), 6u);
    size_t sum = 0;
    for (const Bytes& b : d.blobs)
        sum += 4 + b.size();
    EXPECT_EQ(d.blobBytes, sum);
    const Bytes image = Fixture("indicator.vi");
    const Bytes panelData = [&] {
        Bytes b = BE32(1); // one DCO: index 0, 4 bytes, the value
        for (const Bytes& part : {BE32(0), BE32(4), BE32(5)})
            b.insert(b.end(), part.begin(), part.end());
        return b;
    }();
    bool hasImage = false, hasValues = false;
    for (const Bytes& b : d.blobs) {
        hasImage = hasImage || b == image;
        hasValues = hasValues || b == panelData;
    }
    EXPECT_TRUE(hasImage);
    EXPECT_TRUE(hasValues);

    // Attached: the indicator's value comes as the host's does.
    c.Send(3, ref);
    ASSERT_TRUE(c.WaitFor(20, &p)) << Output();
    qxtest::RPDCOData v;
    EXPECT_TRUE(qxtest::RPDecodeDCOData(p, &v));
    EXPECT_EQ(v.index, 0);
    EXPECT_EQ(v.charts, 0);
    EXPECT_EQ(v.flatSize, 4);
    EXPECT_EQ(v.value, hostForm);

    // The client takes control and sets the value in the same form: the
    // panel shows it, and the host is asked to show it too.
    c.Send(10, ref);
    ASSERT_TRUE(c.WaitFor(26, &p)) << Output();
    ASSERT_EQ(p.Word(5), 2);
    c.SendValue(ref, 0, BE32(9));
    const auto deadline = Clock::now() + std::chrono::milliseconds(20000);
    bool shown = false;
    for (int i = 0; i < 100 && !shown && Clock::now() < deadline; ++i) {
        if (!h.WaitFor(kOpScheduleUpdateDCODisplay, &upd, qxtest::tcp::RemainingMs(deadline))) break;
        shown = upd.body == BE32(9);
    }
    EXPECT_TRUE(shown) << Output();
}

// The start-up run writes the indicator while no host is connected and no
// panel is shown: nobody takes its update. A host that comes afterwards,
// shows the panel and runs the VI is still sent the value.
TEST_F(HostEngineWirePanel, AHostIsShownTheValueOfItsRunAfterARunNobodyWatched) {
    PreparePanel(8);
    ASSERT_TRUE(Start());
    RPClient c;
    ASSERT_NO_FATAL_FAILURE(WaitForTheStartUpRunToEnd(c));
    HostClient h;
    ASSERT_NO_FATAL_FAILURE(LoginHost(h));
    HostPacket upd;
    ASSERT_NO_FATAL_FAILURE(ShowAndRun(h, &upd));
    EXPECT_EQ(upd.body, BE32(5));
}

// A viewer of the start-up VI's panel comes and goes, leaving as a client
// does (opcode 1) or by dropping its connection: the VI stays in memory, so
// the next viewer still finds its panel and a host still runs it by name.
TEST_F(HostEngineWirePanel, AViewerThatLeavesLeavesTheStartUpVIInMemory) {
    PreparePanel(9);
    ASSERT_TRUE(Start());
    for (bool dropped : {false, true}) {
        SCOPED_TRACE(dropped ? "dropped" : "said goodbye");
        RPClient c;
        ASSERT_NO_FATAL_FAILURE(WaitForTheStartUpRunToEnd(c));
        RPPacket p;
        c.Send(2, 0, {}, PStrBytes("indicator.vi"));
        ASSERT_TRUE(c.WaitFor(17, &p)) << Output();
        c.Send(3, p.Word(0));
        ASSERT_TRUE(c.WaitFor(22, &p)) << Output();
        // The engine closes its end once it has let go of the client's
        // references; a dropped client is seen by its next read.
        if (dropped) {
            shutdown(c.Fd(), SHUT_WR);
        } else {
            c.Send(1);
        }
        ASSERT_TRUE(c.WaitClosed()) << Output();
        c.Close();
        // What the viewer's leaving posted runs before a new viewer's
        // requests: it finds the panel.
        RPClient next;
        ASSERT_TRUE(ConnectPanel(next)) << Output();
        ASSERT_TRUE(next.RequestFPP()) << Output();
        ASSERT_TRUE(next.Handshake(kAppVersion, kAppVersion, 9, "next", &p)) << Output();
        next.Send(2, 0, {}, PStrBytes("indicator.vi"));
        ASSERT_TRUE(next.Read(&p)) << Output();
        EXPECT_EQ(p.Op(), 17) << "reason " << p.Word(5) << "\n" << Output();
        next.Send(1);
        ASSERT_TRUE(next.WaitClosed()) << Output();
    }
    HostClient h;
    ASSERT_NO_FATAL_FAILURE(LoginHost(h));
    HostPacket run;
    ASSERT_TRUE(h.Run(12, 0, "indicator.vi", &run)) << Output();
    EXPECT_EQ(run.Word(5), 0) << Output();
}

} // namespace

namespace {

// ---- The I/O name-tag list -------------------------------------------------------------------------

// A stored tag filter: third index, flags, second index, kind, category, no
// strings (every index negative).
Bytes TagFilter(int32_t kind) {
    Bytes b;
    for (int32_t v : {-1, 0, -1, kind, -1, 0}) {
        const Bytes w = BE32(uint32_t(v));
        b.insert(b.end(), w.begin(), w.end());
    }
    return b;
}

// The host asks for a kind's list and gets, as the body of 1214, the changed
// flag, its own filter back and the kind's stored list; a request too short
// for a filter is refused with an empty body, and the connection goes on.
TEST_F(HostEngineWire, TheTagListRequestIsAnsweredWithTheStoredList) {
    Prepare(7);
    ASSERT_TRUE(Start());
    HostClient h;
    ASSERT_NO_FATAL_FAILURE(LoginHost(h));
    struct Case {
        int32_t kind;
        Bytes after; // what follows the echoed filter
        int32_t changed;
    };
    Bytes volatileList;
    for (int32_t v : {0, 8, -1, 0, -1, -1, 0}) {
        const Bytes w = BE32(uint32_t(v));
        volatileList.insert(volatileList.end(), w.begin(), w.end());
    }
    // Kind 8 always reports a change and has no entries; kind 5 makes no
    // kind, so nothing follows the filter.
    const Case cases[] = {{8, volatileList, 1}, {8, volatileList, 1}, {5, {}, 0}};
    for (const Case& c : cases) {
        HostPacket ack;
        const Bytes filter = TagFilter(c.kind);
        ASSERT_TRUE(h.Call(kOpUpdateRemoteTagList, kOpUpdateRemoteTagListAck, &ack, 0, 0, {}, filter)) << Output();
        EXPECT_EQ(ack.Word(5), 0);
        Bytes want = BE32(uint32_t(c.changed));
        want.insert(want.end(), filter.begin(), filter.end());
        want.insert(want.end(), c.after.begin(), c.after.end());
        EXPECT_EQ(ack.body, want) << "kind " << c.kind;
        EXPECT_EQ(ack.w[22], uint32_t(want.size()));
    }
    HostPacket refused;
    const Bytes shortFilter(23, 0);
    ASSERT_TRUE(h.Call(kOpUpdateRemoteTagList, kOpUpdateRemoteTagListAck, &refused, 0, 0, {}, shortFilter)) << Output();
    EXPECT_NE(refused.Word(5), 0);
    EXPECT_TRUE(refused.body.empty());
    EXPECT_TRUE(h.Ping()) << Output();
}

// ---- Many newcomers at once ---------------------------------------------------------------------

// While a host is served, a crowd of newcomers connects at the same moment
// (far more than the listener's backlog): each one is answered with the busy
// record and closed, the crowd never waiting 20 s without one of them
// answered (the whole crowd may take longer on a loaded machine); none is
// left believing it is connected while no one will ever take it.
TEST_F(HostEngineWire, ACrowdOfNewcomersIsAnsweredEveryOne) {
    Prepare(6);
    ASSERT_TRUE(Start());
    HostClient first;
    ASSERT_NO_FATAL_FAILURE(LoginHost(first));
    ASSERT_TRUE(first.Ping()) << Output();
    constexpr int kCrowd = 400;
    struct Newcomer {
        int fd = -1;
        size_t got = 0;
        uint8_t rec[76] = {};
        bool closed = false;
    };
    std::vector<Newcomer> crowd(kCrowd);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(kHostPort);
    to.sin_addr.s_addr = htonl(WireAddr(mN));
    for (Newcomer& n : crowd) {
        n.fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        ASSERT_GE(n.fd, 0);
        const int r = connect(n.fd, reinterpret_cast<const sockaddr*>(&to), sizeof to);
        ASSERT_TRUE(r == 0 || errno == EINPROGRESS) << errno;
    }
    // Bounded by a stall (20 s without progress) and, whatever the progress,
    // by 5 minutes.
    const auto limit = Clock::now() + std::chrono::minutes(5);
    auto deadline = Clock::now() + std::chrono::milliseconds(20000);
    int open = kCrowd;
    for (int round = 0; round < 100000 && open > 0 && Clock::now() < deadline; ++round) {
        std::vector<pollfd> fds;
        std::vector<Newcomer*> who;
        for (Newcomer& n : crowd)
            if (!n.closed) {
                fds.push_back(pollfd{n.fd, POLLIN, 0});
                who.push_back(&n);
            }
        if (poll(fds.data(), fds.size(), qxtest::tcp::RemainingMs(deadline)) <= 0) break;
        for (size_t i = 0; i < fds.size(); ++i) {
            if (!fds[i].revents) continue;
            Newcomer& n = *who[i];
            uint8_t buf[128];
            const ssize_t r = read(n.fd, buf, sizeof buf);
            if (r > 0) {
                for (ssize_t k = 0; k < r && n.got < sizeof n.rec; ++k)
                    n.rec[n.got++] = buf[k];
            } else if (r == 0 || (errno != EAGAIN && errno != EINTR)) {
                n.closed = true;
                --open;
            }
        }
        deadline = std::min(limit, Clock::now() + std::chrono::milliseconds(20000));
    }
    int answered = 0, busy = 0;
    for (Newcomer& n : crowd) {
        answered += n.got == sizeof n.rec && n.closed;
        busy += n.got == sizeof n.rec && qxtest::DecodeRecord(n.rec).status == 0x20;
        close(n.fd);
    }
    EXPECT_EQ(answered, kCrowd) << Output();
    EXPECT_EQ(busy, kCrowd);

    EXPECT_TRUE(first.Ping()) << Output();
}

} // namespace

namespace {

// ---- Cleaning up the test set --------------------------------------------------------------------

// The request that disposes every VI the host put on the target (opcode 18)
// and the packets around it.
enum : int32_t {
    kOpDisconnect = 11,
    kOpCleanUpTestSet = 18,
    kOpSetVIState = 27,
    kOpCanGo = 33,
    kOpVIStateInfo = 1118,
    kOpCleanedUpTestSet = 1124,
    kOpInstrumentClosed = 1125,
    kOpCanGoAck = 1142,
};
constexpr int32_t kErrNoSuchChannel = 1026;
// The TCP VI Server's goodbye to its clients when it stops.
constexpr int32_t kTSServerBye = 17;

uint32_t BodyWordLE(const HostPacket& p, size_t at) {
    if (p.body.size() < at + 4) return 0xFFFFFFFFu;
    return uint32_t(p.body[at]) | uint32_t(p.body[at + 1]) << 8 | uint32_t(p.body[at + 2]) << 16 |
           uint32_t(p.body[at + 3]) << 24;
}

class HostEngineWireCleanUp : public HostEngineWire {
protected:
    // Downloads a fixture VI under hostChannel; its channel id.
    uint32_t DownloadVI(HostClient& h, const std::string& name, int32_t hostChannel) {
        qxtest::DownloadRecord rec;
        rec.name = name;
        rec.blocks[0] = Fixture(name);
        EXPECT_FALSE(rec.blocks[0].empty()) << name;
        HostPacket ack;
        EXPECT_TRUE(h.Download(hostChannel, qxtest::EncodeDownloadRecord(rec), &ack)) << Output();
        EXPECT_EQ(ack.Word(5), 0) << name << Output();
        EXPECT_NE(ack.w[3], 0u) << name;
        return ack.w[3];
    }

    // Runs parked.vi (downloaded as channel, hostChannel), whose run does not
    // end until it is aborted; returns once the state the target reports
    // after the run's answer says it is running.
    void RunParked(HostClient& h, int32_t hostChannel, uint32_t channel) {
        HostPacket run;
        ASSERT_TRUE(h.Run(hostChannel, channel, "parked.vi", &run)) << Output();
        ASSERT_EQ(run.Word(5), 0) << Output();
        HostPacket info;
        for (int i = 0; i < 20; ++i) {
            ASSERT_TRUE(h.WaitFor(kOpVIStateInfo, &info)) << Output();
            if (info.w[3] == channel) break;
        }
        ASSERT_EQ(info.w[3], channel);
        EXPECT_EQ(BodyWordLE(info, 4) & 0x3, 2u) << "execution state " << BodyWordLE(info, 4);
    }

    // Returns once the target reports the VI of this channel idle (its run
    // has ended): a state report (27) whose state has the idle bit and not
    // the running one.
    void WaitIdle(HostClient& h, uint32_t channel) {
        for (int i = 0; i < 50; ++i) {
            HostPacket st;
            ASSERT_TRUE(h.WaitFor(kOpSetVIState, &st)) << Output();
            if (st.w[3] == channel && (st.w[8] & 0x3) == 1) return;
        }
        FAIL() << "the run did not end\n" << Output();
    }

    // The cleanup request: its acknowledgement (header only, no VI), then a
    // ping, whose answer comes once everything the request set off is done.
    void CleanUp(HostClient& h, int32_t hostChannel = 0, const Bytes& body = {}) {
        const uint32_t seq = h.Send(kOpCleanUpTestSet, hostChannel, 0, {}, body);
        HostPacket ack;
        ASSERT_TRUE(h.WaitAck(kOpCleanedUpTestSet, seq, &ack)) << Output();
        EXPECT_EQ(ack.Word(5), 0) << Output();
        EXPECT_EQ(ack.Word(2), hostChannel);
        EXPECT_EQ(ack.w[3], 0u);
        EXPECT_EQ(ack.w[22], 0u);
        ASSERT_TRUE(h.Ping()) << Output();
    }

    // The host leaves (the target closes once it has said so) and a new one
    // logs in: the number of VIs in memory that its record gives.
    uint32_t Relogin(HostClient& h) {
        h.Send(kOpDisconnect);
        EXPECT_TRUE(h.WaitClosed()) << Output();
        h.Close();
        qxtest::TargetRecord r;
        [&] { ASSERT_NO_FATAL_FAILURE(LoginHost(h, &r)); }();
        return r.viCount;
    }

    // The error a run of the VI by name answers (1004: not in memory).
    int32_t RunByName(HostClient& h, int32_t hostChannel, const std::string& name) {
        HostPacket run;
        if (!h.Run(hostChannel, 0, name, &run)) {
            ADD_FAILURE() << "no answer to the run of " << name << "\n" << Output();
            return -1;
        }
        return run.Word(5);
    }

    // True when the target closes the connection without having sent a
    // packet of this opcode (packets until the close are read whole).
    bool ClosedWithout(HostClient& h, int32_t opcode) {
        for (const HostPacket& p : h.Inbox())
            if (p.Op() == opcode) return false;
        const auto deadline = Clock::now() + std::chrono::milliseconds(qxtest::kHostWaitMs);
        for (int i = 0; i < 1000; ++i) {
            HostPacket p;
            if (!h.ReadPacket(&p, qxtest::tcp::RemainingMs(deadline))) return h.WaitClosed(1000);
            if (p.Op() == opcode) return false;
        }
        return false;
    }

    // The VIs are gone after the cleanup: the host was told of each one's
    // closing (with the channel ids the downloads gave), a packet naming its
    // channel is answered as for no VI, and a run by name finds none.
    struct Gone {
        uint32_t channel;
        int32_t hostChannel;
        const char* name;
    };
    void ExpectGone(HostClient& h, const std::vector<Gone>& vis) {
        for (const Gone& g : vis) {
            SCOPED_TRACE(g.name);
            const HostPacket* closed = nullptr;
            for (const HostPacket& p : h.Inbox())
                if (p.Op() == kOpInstrumentClosed && p.w[3] == g.channel) closed = &p;
            ASSERT_NE(closed, nullptr) << Output();
            EXPECT_EQ(closed->Word(2), g.hostChannel);
            EXPECT_EQ(closed->w[22], 0u);
            HostPacket canGo;
            ASSERT_TRUE(h.Call(kOpCanGo, kOpCanGoAck, &canGo, g.hostChannel, g.channel)) << Output();
            EXPECT_EQ(canGo.Word(5), kErrNoSuchChannel);
            EXPECT_EQ(RunByName(h, g.hostChannel, g.name), kErrVINotInMemory);
        }
    }

    // The error an attach to the VI by name answers (1004: not in memory).
    int32_t AttachByName(HostClient& h, int32_t hostChannel, const std::string& name) {
        HostPacket att;
        if (!h.Call(kOpAttach, kOpAttachAck, &att, hostChannel, 0, {}, PStrBytes(name))) {
            ADD_FAILURE() << "no answer to the attach to " << name << "\n" << Output();
            return -1;
        }
        return att.Word(5);
    }

    // A greeted client of the TCP VI Server (bounded retries while the
    // engine starts).
    bool ConnectVIServer(qxtest::ts::RawClient& c) {
        const auto deadline = Clock::now() + std::chrono::milliseconds(kStartMs);
        for (int i = 0; i < 600 && Clock::now() < deadline; ++i) {
            if (c.ConnectTo(WireAddr(mN), kVIServerPort, 2000) && c.Greet()) return true;
            poll(nullptr, 0, 100);
        }
        return false;
    }
};

// Two VIs downloaded, one of them run to its end: after the request both are
// gone (the host is told of each one's closing, its channel names nothing
// any more, a run by name finds no VI, a new host is told of no VI in
// memory), and the engine goes on serving: a VI downloaded afterwards runs.
TEST_F(HostEngineWireCleanUp, EveryDownloadedVIIsDisposedAndTheEngineServesOn) {
    Prepare(22);
    ASSERT_TRUE(Start());
    HostClient h;
    ASSERT_NO_FATAL_FAILURE(LoginHost(h));
    const uint32_t leaf = DownloadVI(h, "leaf.vi", 40);
    const uint32_t adder = DownloadVI(h, "adder.vi", 41);
    ASSERT_FALSE(HasFailure());
    HostPacket run;
    ASSERT_TRUE(h.Run(40, leaf, "leaf.vi", &run)) << Output();
    ASSERT_EQ(run.Word(5), 0) << Output();
    ASSERT_NO_FATAL_FAILURE(WaitIdle(h, leaf));
    ASSERT_NO_FATAL_FAILURE(CleanUp(h));
    ASSERT_NO_FATAL_FAILURE(ExpectGone(h, {{leaf, 40, "leaf.vi"}, {adder, 41, "adder.vi"}}));
    EXPECT_EQ(Relogin(h), 0u) << Output();

    // Serving on: a download and its run.
    const uint32_t again = DownloadVI(h, "leaf.vi", 42);
    ASSERT_TRUE(h.Run(42, again, "leaf.vi", &run)) << Output();
    EXPECT_EQ(run.Word(5), 0) << Output();
}

// A downloaded VI still running when the request comes whose code gave its
// thread up with nothing an abort wakes (parked.vi) cannot be reset: it
// stays in memory rather than be freed under its run, while the others go;
// the request is acknowledged and the engine serves on.
TEST_F(HostEngineWireCleanUp, ARunningVIThatCannotBeResetStaysAndTheOthersGo) {
    Prepare(26);
    ASSERT_TRUE(Start());
    HostClient h;
    ASSERT_NO_FATAL_FAILURE(LoginHost(h));
    const uint32_t parked = DownloadVI(h, "parked.vi", 41);
    const uint32_t leaf = DownloadVI(h, "leaf.vi", 42);
    ASSERT_FALSE(HasFailure());
    ASSERT_NO_FATAL_FAILURE(RunParked(h, 41, parked));
    ASSERT_NO_FATAL_FAILURE(CleanUp(h));
    ASSERT_NO_FATAL_FAILURE(ExpectGone(h, {{leaf, 42, "leaf.vi"}}));
    EXPECT_EQ(AttachByName(h, 41, "parked.vi"), 0) << Output();
    EXPECT_EQ(Relogin(h), 1u) << Output();
}

// The TCP VI Server is stopped for the cleanup and, as it was listening
// before, listens again once the request is answered: a new client is
// greeted.
TEST_F(HostEngineWireCleanUp, AListeningVIServerListensAgainAfterwards) {
    Prepare(23, false, "", "", true);
    ASSERT_TRUE(Start());
    qxtest::ts::RawClient before;
    ASSERT_TRUE(ConnectVIServer(before)) << Output();
    before.Close();
    HostClient h;
    ASSERT_NO_FATAL_FAILURE(LoginHost(h));
    DownloadVI(h, "leaf.vi", 40);
    ASSERT_NO_FATAL_FAILURE(CleanUp(h));
    qxtest::ts::RawClient after;
    ASSERT_TRUE(after.ConnectTo(WireAddr(mN), kVIServerPort, 5000)) << Output();
    EXPECT_TRUE(after.Greet()) << Output();
    EXPECT_EQ(RunByName(h, 40, "leaf.vi"), kErrVINotInMemory);
}

// Stopping the TCP VI Server for the cleanup shuts down the connections it
// serves: each client is sent the server's goodbye (17) and closed.
TEST_F(HostEngineWireCleanUp, TheVIServersClientsAreToldGoodbye) {
    Prepare(27, false, "DPrintfLogging=True\r\n", "", true);
    ASSERT_TRUE(Start());
    qxtest::ts::RawClient before;
    ASSERT_TRUE(ConnectVIServer(before)) << Output();
    HostClient h;
    ASSERT_NO_FATAL_FAILURE(LoginHost(h));
    ASSERT_NO_FATAL_FAILURE(CleanUp(h));
    qxtest::ts::Reply bye;
    ASSERT_TRUE(before.Read(&bye)) << Output();
    EXPECT_EQ(bye.code, kTSServerBye);
    EXPECT_TRUE(before.WaitClosed()) << Output();
}

// A TCP VI Server that was off stays off: nothing listens on its port after
// the request.
TEST_F(HostEngineWireCleanUp, AVIServerThatWasOffStaysOff) {
    Prepare(24);
    ASSERT_TRUE(Start());
    HostClient h;
    ASSERT_NO_FATAL_FAILURE(LoginHost(h));
    DownloadVI(h, "leaf.vi", 40);
    ASSERT_NO_FATAL_FAILURE(CleanUp(h));
    EXPECT_LT(qxtest::tcp::Connect(WireAddr(mN), kVIServerPort, 5000, 0), 0);
    EXPECT_EQ(RunByName(h, 40, "leaf.vi"), kErrVINotInMemory);
}

// A request the engine cannot read whole (its body cut off by the host's
// leaving, or announced larger than any body the engine takes) is not
// carried out: the connection closes, the VI stays, and the next host is
// served. Bytes after a request that takes none are read and passed over.
TEST_F(HostEngineWireCleanUp, ARequestIsCarriedOutOnlyWhenReadWhole) {
    Prepare(25);
    ASSERT_TRUE(Start());
    HostClient h;
    ASSERT_NO_FATAL_FAILURE(LoginHost(h));
    DownloadVI(h, "leaf.vi", 40);
    ASSERT_FALSE(HasFailure());
    struct Case {
        const char* what;
        uint32_t tail; // header word 22
        size_t sent;   // body bytes that follow
        bool hostLeaves;
    };
    const Case cases[] = {
        {"body cut off", 64, 10, true},
        {"2 GiB announced", 0x7FFFFFFFu, 0, false},
        {"negative size", 0x80000000u, 0, false},
        {"all ones", 0xFFFFFFFFu, 16, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        uint32_t w[23] = {};
        w[0] = h.NextSequence();
        w[1] = kOpCleanUpTestSet;
        w[22] = c.tail;
        ASSERT_TRUE(h.SendRaw(w, Bytes(c.sent, 0x5A), true));
        if (c.hostLeaves) shutdown(h.Fd(), SHUT_WR);
        EXPECT_TRUE(ClosedWithout(h, kOpCleanedUpTestSet)) << Output();
        h.Close();
        qxtest::TargetRecord r;
        ASSERT_NO_FATAL_FAILURE(LoginHost(h, &r));
        EXPECT_EQ(r.viCount, 1u) << Output();
        EXPECT_EQ(AttachByName(h, 40, "leaf.vi"), 0) << Output();
    }
    // A body where none is expected: the request is carried out, and the
    // packet after it is read where it begins.
    ASSERT_NO_FATAL_FAILURE(CleanUp(h, 7, Bytes(300, 0xA5)));
    EXPECT_EQ(AttachByName(h, 40, "leaf.vi"), kErrVINotInMemory);
}

// The host's clean-up of its test set closes every remote front-panel
// connection first; the panel server goes on taking new ones.
TEST_F(HostEngineWirePanel, TheHostsCleanUpClosesTheViewersAndTheServerTakesNewOnes) {
    PreparePanel(28);
    ASSERT_TRUE(Start());
    RPClient viewer;
    ASSERT_NO_FATAL_FAILURE(WaitForTheStartUpRunToEnd(viewer));
    HostClient h;
    ASSERT_NO_FATAL_FAILURE(LoginHost(h));
    const uint32_t seq = h.Send(kOpCleanUpTestSet, 0, 0, {}, {});
    HostPacket ack;
    ASSERT_TRUE(h.WaitAck(kOpCleanedUpTestSet, seq, &ack)) << Output();
    EXPECT_EQ(ack.Word(5), 0) << Output();
    EXPECT_TRUE(viewer.WaitClosed()) << Output();
    RPClient next;
    ASSERT_TRUE(ConnectPanel(next)) << Output();
    ASSERT_TRUE(next.RequestFPP()) << Output();
    RPPacket p;
    EXPECT_TRUE(next.Handshake(kAppVersion, kAppVersion, 9, "next", &p)) << Output();
}

// ---- The host's commands on one VI ------------------------------------------------------------

// The commands on one VI and their answers.
enum : int32_t {
    kOpUpdateStepDebugFlags = 29,
    kOpCallGoProc = 34,
    kOpSetVIFreeRun = 35,
    kOpSetVINoFreeRun = 36,
    kOpResetVI = 37,
    kOpResume = 38,
    kOpRetryCore = 42,
    kOpSetLoggingFlag = 51,
    kOpSetviSuspendFlag = 53,
    kOpSetInstrStateAck = 1132,
    kOpUpdateStepDebugFlagsAck = 1134,
    kOpCallGoProcAck = 1143,
    kOpSetVIFreeRunAck = 1144,
    kOpSetVINoFreeRunAck = 1145,
    kOpResetVIAck = 1146,
    kOpResumeAck = 1147,
    kOpRetryCoreAck = 1154,
    kOpSetLoggingFlagAck = 1176,
    kOpSetviSuspendFlagAck = 1178,
};

class HostEngineWireVICmds : public HostEngineWireCleanUp {
protected:
    // The VI's state information as an attach by name answers it: the
    // execution flags word, the state, the six debugging bytes (the third
    // the logging byte), the suspend and the stepping bytes.
    struct State {
        uint32_t execFlags = 0;
        uint32_t state = 0;
        uint32_t logging = 0;
        uint32_t suspend = 0;
        uint32_t stepping = 0;
    };
    State StateOf(HostClient& h, int32_t hostChannel, const std::string& name) {
        HostPacket att;
        State s;
        if (!h.Call(kOpAttach, kOpAttachAck, &att, hostChannel, 0, {}, PStrBytes(name))) {
            ADD_FAILURE() << "no answer to the attach to " << name << "\n" << Output();
            return s;
        }
        EXPECT_EQ(att.Word(5), 0) << Output();
        EXPECT_GE(att.body.size(), 40u);
        s.execFlags = BodyWordLE(att, 0);
        s.state = BodyWordLE(att, 4);
        s.logging = BodyWordLE(att, 20) >> 16;
        s.suspend = BodyWordLE(att, 28) >> 16;
        s.stepping = BodyWordLE(att, 32) & 0xFFFF;
        return s;
    }

    // A command's answer error (-1 without an answer).
    int32_t Command(HostClient& h, int32_t op, int32_t ackOp, int32_t hostChannel, uint32_t channel,
                    const std::vector<uint32_t>& words7 = {}) {
        HostPacket ack;
        if (!h.Call(op, ackOp, &ack, hostChannel, channel, words7)) {
            ADD_FAILURE() << "no answer to opcode " << op << "\n" << Output();
            return -1;
        }
        return ack.Word(5);
    }

    // The packets read until the answers (ack opcodes) to both sequences
    // have arrived, in the order they came; empty when either is missing at
    // the deadline.
    std::vector<HostPacket> ReadUntilAnswered(HostClient& h, uint32_t seqA, int32_t ackA, uint32_t seqB, int32_t ackB) {
        std::vector<HostPacket> read;
        bool a = false, b = false;
        const auto deadline = Clock::now() + std::chrono::milliseconds(qxtest::kHostWaitMs);
        for (int i = 0; i < 1000 && !(a && b); ++i) {
            HostPacket p;
            if (!h.ReadPacket(&p, qxtest::tcp::RemainingMs(deadline))) return {};
            a = a || (p.Op() == ackA && p.w[4] == seqA);
            b = b || (p.Op() == ackB && p.w[4] == seqB);
            read.push_back(std::move(p));
        }
        if (!(a && b)) read.clear();
        return read;
    }

    // Where in the packets the answer to seq (ack opcode) is; -1 when absent.
    static int IndexOfAnswer(const std::vector<HostPacket>& read, uint32_t seq, int32_t ackOp) {
        for (size_t i = 0; i < read.size(); ++i)
            if (read[i].Op() == ackOp && read[i].w[4] == seq) return int(i);
        return -1;
    }

    // Where the report that the VI of this channel is idle (a state report,
    // 27, with the idle bit and not the running one) is; -1 when absent.
    static int IndexOfIdleReport(const std::vector<HostPacket>& read, uint32_t channel) {
        for (size_t i = 0; i < read.size(); ++i)
            if (read[i].Op() == kOpSetVIState && read[i].w[3] == channel && (read[i].w[8] & 0x3) == 1) return int(i);
        return -1;
    }
};

// The state and flags rows change what the VI's state information shows
// afterwards; free run is refused (1000) in state 0 or 4 and set or
// cleared otherwise; the host's check before a run answers 1000 for a bad
// VI.
TEST_F(HostEngineWireVICmds, StateFlagsAndDebuggingRowsChangeWhatTheStateInformationShows) {
    Prepare(28);
    ASSERT_TRUE(Start());
    HostClient h;
    ASSERT_NO_FATAL_FAILURE(LoginHost(h));
    const uint32_t leaf = DownloadVI(h, "leaf.vi", 40);
    const State before = StateOf(h, 40, "leaf.vi");
    EXPECT_EQ(before.state & 0xF, 1u);
    EXPECT_EQ(before.execFlags & 0x400, 0u);

    // Free run on and off for an idle VI.
    EXPECT_EQ(Command(h, kOpSetVIFreeRun, kOpSetVIFreeRunAck, 40, leaf), 0);
    EXPECT_EQ(StateOf(h, 40, "leaf.vi").execFlags & 0x400, 0x400u);
    EXPECT_EQ(Command(h, kOpSetVINoFreeRun, kOpSetVINoFreeRunAck, 40, leaf), 0);
    EXPECT_EQ(StateOf(h, 40, "leaf.vi").execFlags & 0x400, 0u);

    // The logging row sets the flags word and the logging byte; the
    // suspend and stepping rows their bytes (16-bit values at header bytes
    // 40 and 34).
    const uint32_t flags = before.execFlags | 0x20;
    EXPECT_EQ(Command(h, kOpSetLoggingFlag, kOpSetLoggingFlagAck, 40, leaf, {flags, 0x101}), 0);
    EXPECT_EQ(Command(h, kOpSetviSuspendFlag, kOpSetviSuspendFlagAck, 40, leaf, {0, 0, 0, 0x0003}), 0);
    EXPECT_EQ(Command(h, kOpUpdateStepDebugFlags, kOpUpdateStepDebugFlagsAck, 40, leaf, {0, 0x00050000}), 0);
    State s = StateOf(h, 40, "leaf.vi");
    EXPECT_EQ(s.execFlags, flags);
    EXPECT_EQ(s.logging, 1u);
    EXPECT_EQ(s.suspend, 3u);
    EXPECT_EQ(s.stepping, 5u);
    EXPECT_EQ(Command(h, kOpSetviSuspendFlag, kOpSetviSuspendFlagAck, 40, leaf, {0, 0, 0, 0}), 0);
    EXPECT_EQ(Command(h, kOpUpdateStepDebugFlags, kOpUpdateStepDebugFlagsAck, 40, leaf, {0, 0}), 0);

    // The state row: flags word and state. In state 0 (bad) and 4 free run
    // and the rights for a run are refused; the idle state is given back.
    struct Case {
        uint32_t state;
        int32_t answer;
    } cases[] = {{0, 1000}, {4, 1000}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.state);
        EXPECT_EQ(Command(h, kOpSetVIState, kOpSetInstrStateAck, 40, leaf, {before.execFlags, c.state}), 0);
        s = StateOf(h, 40, "leaf.vi");
        EXPECT_EQ(s.execFlags, before.execFlags);
        EXPECT_EQ(s.state & 0xF, c.state);
        EXPECT_EQ(Command(h, kOpSetVIFreeRun, kOpSetVIFreeRunAck, 40, leaf), c.answer);
        EXPECT_EQ(Command(h, kOpSetVINoFreeRun, kOpSetVINoFreeRunAck, 40, leaf), c.answer);
        EXPECT_EQ(Command(h, kOpCanGo, kOpCanGoAck, 40, leaf), c.answer);
    }
    EXPECT_EQ(Command(h, kOpSetVIState, kOpSetInstrStateAck, 40, leaf, {before.execFlags, before.state}), 0);
    EXPECT_EQ(StateOf(h, 40, "leaf.vi").state, before.state);
    ASSERT_TRUE(h.Ping()) << Output();
}

// The host's start of a VI: the rights (kOpCanGo) mark it running, the
// start (kOpCallGoProc) runs it, and its run ends; a start without the
// rights, a resume or a retry of a VI that did not stop is refused (1000).
// The host's reset of one VI answers the abort's result: a VI that is not
// running cannot be aborted (1000), nor can one whose run gave up its thread
// with nothing an abort wakes (parked.vi: its run goes on), and the
// connection reads on after the waited reset.
TEST_F(HostEngineWireVICmds, TheStartRowsRunAVIAndTheResetAnswersTheAbortsResult) {
    Prepare(29);
    ASSERT_TRUE(Start());
    HostClient h;
    ASSERT_NO_FATAL_FAILURE(LoginHost(h));
    const uint32_t leaf = DownloadVI(h, "leaf.vi", 40);
    const uint32_t parked = DownloadVI(h, "parked.vi", 41);
    struct Refused {
        int32_t op;
        int32_t ack;
    } refused[] = {{kOpCallGoProc, kOpCallGoProcAck},
                   {kOpResume, kOpResumeAck},
                   {kOpRetryCore, kOpRetryCoreAck},
                   {kOpResetVI, kOpResetVIAck}};
    for (const Refused& r : refused)
        EXPECT_EQ(Command(h, r.op, r.ack, 40, leaf), 1000) << "opcode " << r.op;
    EXPECT_EQ(StateOf(h, 40, "leaf.vi").state & 0xF, 1u);

    h.Inbox().clear();
    EXPECT_EQ(Command(h, kOpCanGo, kOpCanGoAck, 40, leaf), 0);
    EXPECT_EQ(Command(h, kOpCallGoProc, kOpCallGoProcAck, 40, leaf), 0);
    ASSERT_NO_FATAL_FAILURE(WaitIdle(h, leaf));
    EXPECT_EQ(StateOf(h, 40, "leaf.vi").state & 0xF, 1u);

    ASSERT_NO_FATAL_FAILURE(RunParked(h, 41, parked));
    EXPECT_EQ(Command(h, kOpResetVI, kOpResetVIAck, 41, parked), 1000);
    EXPECT_EQ(StateOf(h, 41, "parked.vi").state & 0x3, 2u);
    ASSERT_TRUE(h.Ping()) << Output();
}

// The host's reset of a VI whose run waits until it is aborted (waiting.vi)
// answers 0 once the run has ended: the host is told that the VI went idle
// first, and it can run and be reset again. The connection is read while a
// reset goes on: a ping sent right after the reset of a run that its abort
// cannot end (parked.vi, given up after a short look) is answered before
// the reset's 1000.
TEST_F(HostEngineWireVICmds, AResetAnswersOnceTheRunHasEndedAndTheConnectionIsReadMeanwhile) {
    Prepare(30);
    ASSERT_TRUE(Start());
    HostClient h;
    ASSERT_NO_FATAL_FAILURE(LoginHost(h));
    const uint32_t waiting = DownloadVI(h, "waiting.vi", 42);
    const uint32_t parked = DownloadVI(h, "parked.vi", 43);
    ASSERT_FALSE(HasFailure());

    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE(round);
        EXPECT_EQ(Command(h, kOpCanGo, kOpCanGoAck, 42, waiting), 0);
        EXPECT_EQ(Command(h, kOpCallGoProc, kOpCallGoProcAck, 42, waiting), 0);
        // The run waits: still running after a round trip.
        ASSERT_TRUE(h.Ping()) << Output();
        ASSERT_EQ(StateOf(h, 42, "waiting.vi").state & 0x3, 2u) << Output();
        h.Inbox().clear();
        const uint32_t reset = h.Send(kOpResetVI, 42, waiting);
        const uint32_t ping = h.Send(kOpPing);
        const std::vector<HostPacket> read = ReadUntilAnswered(h, reset, kOpResetVIAck, ping, kOpPingAck);
        ASSERT_FALSE(read.empty()) << Output();
        const int ack = IndexOfAnswer(read, reset, kOpResetVIAck);
        EXPECT_EQ(read[size_t(ack)].Word(5), 0) << Output();
        EXPECT_EQ(read[size_t(ack)].Word(2), 42);
        const int idle = IndexOfIdleReport(read, waiting);
        EXPECT_GE(idle, 0) << Output();
        EXPECT_LT(idle, ack);
        EXPECT_EQ(StateOf(h, 42, "waiting.vi").state & 0xF, 1u);
    }

    ASSERT_NO_FATAL_FAILURE(RunParked(h, 43, parked));
    const uint32_t reset = h.Send(kOpResetVI, 43, parked);
    const uint32_t ping = h.Send(kOpPing);
    const std::vector<HostPacket> read = ReadUntilAnswered(h, reset, kOpResetVIAck, ping, kOpPingAck);
    ASSERT_FALSE(read.empty()) << Output();
    const int ack = IndexOfAnswer(read, reset, kOpResetVIAck);
    EXPECT_EQ(read[size_t(ack)].Word(5), 1000) << Output();
    EXPECT_LT(IndexOfAnswer(read, ping, kOpPingAck), ack);
    EXPECT_EQ(StateOf(h, 43, "parked.vi").state & 0x3, 2u);
}

// The host's reset of a VI whose run waits until it is aborted and that has
// a hierarchy below it (waitingcaller.vi calls mid.vi, which calls leaf.vi,
// and adder.vi; each downloaded under a channel of its own): once the run
// has ended the host is told the state of every VI of the hierarchy, each
// idle, and then the reset's answer 0. Twice, the second run as the first.
TEST_F(HostEngineWireVICmds, AResetTellsTheStateOfEveryVIOfTheHierarchyBeforeItsAnswer) {
    Prepare(31);
    ASSERT_TRUE(Start());
    HostClient h;
    ASSERT_NO_FATAL_FAILURE(LoginHost(h));
    struct Member {
        const char* name;
        int32_t hostChannel;
        uint32_t channel;
    } tree[] = {{"leaf.vi", 40, 0}, {"mid.vi", 41, 0}, {"adder.vi", 42, 0}, {"waitingcaller.vi", 43, 0}};
    for (Member& m : tree)
        m.channel = DownloadVI(h, m.name, m.hostChannel);
    ASSERT_FALSE(HasFailure());
    const Member& top = tree[3];

    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE(round);
        EXPECT_EQ(Command(h, kOpCanGo, kOpCanGoAck, top.hostChannel, top.channel), 0);
        EXPECT_EQ(Command(h, kOpCallGoProc, kOpCallGoProcAck, top.hostChannel, top.channel), 0);
        // The run waits: still running after a round trip.
        ASSERT_TRUE(h.Ping()) << Output();
        ASSERT_EQ(StateOf(h, top.hostChannel, top.name).state & 0x3, 2u) << Output();
        h.Inbox().clear();
        const uint32_t reset = h.Send(kOpResetVI, top.hostChannel, top.channel);
        const uint32_t ping = h.Send(kOpPing);
        const std::vector<HostPacket> read = ReadUntilAnswered(h, reset, kOpResetVIAck, ping, kOpPingAck);
        ASSERT_FALSE(read.empty()) << Output();
        const int ack = IndexOfAnswer(read, reset, kOpResetVIAck);
        EXPECT_EQ(read[size_t(ack)].Word(5), 0) << Output();
        for (const Member& m : tree) {
            SCOPED_TRACE(m.name);
            // The last state information of the VI before the answer.
            int info = -1;
            for (int i = 0; i < ack; ++i)
                if (read[size_t(i)].Op() == kOpVIStateInfo && read[size_t(i)].w[3] == m.channel) info = i;
            ASSERT_GE(info, 0) << Output();
            EXPECT_EQ(read[size_t(info)].Word(2), m.hostChannel);
            EXPECT_EQ(BodyWordLE(read[size_t(info)], 4) & 0xF, 1u) << "execution state";
        }
        EXPECT_EQ(StateOf(h, top.hostChannel, top.name).state & 0xF, 1u);
    }
}

} // namespace
