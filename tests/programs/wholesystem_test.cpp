// The whole system end to end: the real qxengine is started in a temporary
// target root prepared as `make run` prepares it (the fixture "qxapp.rsc" in
// C:\kq-rt\system, default settings) with whole.vi and its parts in C:\whole
// and named in AutoLaunchVIs. The VIs are built from the fixture
// description by the fixture builder, with the addresses of this test's own
// peers put into their defaults. At start-up whole.vi runs every part once:
// it writes and reads a datalog through file refnums (checked on the disk),
// exchanges data with a loopback TCP peer of this test (checked on both
// sides), writes a value over TLTP to the scripted server, which sends it
// back, reads a real-time point from a machine of points in another process
// (tests/support/pointpeer.h; the machine is asked for the point) and moves
// an axis through the motion library (kqmcdrv.dll in the system folder) on
// the board emulator, which notes where the axis arrived. Then, as users
// would, a TCP VI Server client calls whole.vi and reads every part's status
// and value from its indicators, a host logs in, downloads it and runs it
// again, and a remote-panel client opens its panel and attaches to it.
//
// The engine's listeners keep their ports and the TLTP server the protocol's
// own, each on a loopback address of the process's own, so parallel copies
// of this program do not meet. Every wait is bounded and ends on what the
// engine writes or sends.

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/engine_process.h"
#include "tests/support/hostclient.h"
#include "tests/support/pointpeer.h"
#include "tests/support/rpclient.h"
#include "tests/support/target_root.h"
#include "tests/support/tltpserver.h"
#include "tests/support/tsrawclient.h"
#include "tools/vifixture/desc.h"
#include "tools/vifixture/td.h"

extern char** environ;

namespace {

namespace ts = qxtest::ts;
namespace vf = vifixture;
using Clock = std::chrono::steady_clock;
using Bytes = std::vector<uint8_t>;

constexpr int kStartMs = 90000; // an emulated engine starts slowly on a loaded machine
constexpr int kRunMs = 90000;
constexpr int kExitMs = 60000;
constexpr int kReplyMs = 60000;
constexpr uint16_t kTSPort = 3363;   // the TCP VI Server's default port
constexpr uint16_t kHostPort = 3079; // the host protocol's
constexpr uint16_t kWebPort = 8042;
constexpr uint32_t kAppVersion = 0x07006061;
constexpr char kCurLog[] = "C/temp/qxengine_7.0b61__cur.txt";

// What whole.vi's datalog part writes: three records from its 'first'.
constexpr int32_t kFirstRecord = 100;
// What its TCP part sends.
constexpr char kMessage[] = "whole system";

constexpr char kWholePane[] =
    "Func(0; 0x100 I32 'status', 0x100 DBL 'point value', 0x100 DBL 'axis position', 0x100 I32 'datalog status', "
    "0x100 I32 'datalog read', 0x100 I32 'tcp status', 0x100 I32 'tcp reply', 0x100 I32 'tltp status', "
    "0x100 I32 'tltp read', 0x100 I32 'point status', 0x100 I32 'axis status')";
// whole.vi's indicators, in connector order.
enum Out {
    kStatus,
    kPointValue,
    kAxisPosition,
    kDatalogStatus,
    kDatalogRead,
    kTcpStatus,
    kTcpReply,
    kTltpStatus,
    kTltpRead,
    kPointStatus,
    kAxisStatus,
    kOutputs
};
// The VIs of the whole system, copied into C:\whole.
const char* const kWholeVIs[] = {"whole.vi",     "wholerun.vi",   "wholefile.vi", "wholetcp.vi",
                                 "wholetltp.vi", "wholepoint.vi", "wholeaxis.vi"};
// What its TLTP part writes and reads back (its default value).
constexpr int32_t kTltpValue = 4242;
// The value of the point the point machine serves ("Tank").
constexpr double kServedPoint = 36.625;
// Where its axis part moves axis 1 of board 1 (its defaults), and what the
// emulator notes for that move.
constexpr double kAxisTarget = 12.5;
constexpr char kAxisArrival[] = "axis 1 at 12.5\n";
constexpr char kMovesFile[] = "emulator-moves.txt";

std::string ReadAll(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

Bytes BE32(int32_t v) {
    Bytes b;
    ts::PutLong(&b, v);
    return b;
}

Bytes BEDouble(double d) {
    uint64_t bits;
    std::memcpy(&bits, &d, 8);
    Bytes b;
    ts::PutLong(&b, int32_t(uint32_t(bits >> 32)));
    ts::PutLong(&b, int32_t(uint32_t(bits)));
    return b;
}

// The peer's answer to a message: the sum of its bytes, as a little-endian
// word (the VI reads the four bytes into an I32 as they come).
int32_t AnswerOf(const std::string& message) {
    int32_t sum = 0;
    for (unsigned char c : message)
        sum += c;
    return sum;
}

// A loopback TCP peer: it accepts connections one after the other, reads
// the message of each (as many bytes as kMessage has, within a bound) and
// answers the sum of its bytes. The messages it got are kept. A silent
// peer reads the message and never answers: it holds the connection open
// until it is destroyed.
class TcpPeer {
public:
    explicit TcpPeer(bool answers = true) : mAnswers(answers) {
        mFd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t n = sizeof a;
        if (mFd < 0 || bind(mFd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(mFd, 8) != 0 ||
            getsockname(mFd, reinterpret_cast<sockaddr*>(&a), &n) != 0)
            return;
        mPort = ntohs(a.sin_port);
        mThread = std::thread([this] { Serve(); });
    }
    ~TcpPeer() {
        mStop = true;
        if (mThread.joinable()) mThread.join();
        if (mFd >= 0) close(mFd);
    }
    uint16_t Port() const { return mPort; }
    std::vector<std::string> Messages() {
        std::lock_guard<std::mutex> hold(mLock);
        return mMessages;
    }
    // Waits until count messages have come.
    bool WaitMessages(size_t count, int ms) {
        const auto deadline = Clock::now() + std::chrono::milliseconds(ms);
        while (Clock::now() < deadline) {
            if (Messages().size() >= count) return true;
            poll(nullptr, 0, 20);
        }
        return false;
    }

private:
    void Serve() {
        while (!mStop) {
            pollfd p{mFd, POLLIN, 0};
            if (poll(&p, 1, 50) <= 0) continue;
            const int c = accept4(mFd, nullptr, nullptr, SOCK_CLOEXEC);
            if (c < 0) continue;
            std::string got;
            const auto deadline = Clock::now() + std::chrono::milliseconds(kReplyMs);
            while (got.size() < std::strlen(kMessage) && Clock::now() < deadline && !mStop) {
                pollfd q{c, POLLIN, 0};
                if (poll(&q, 1, 50) <= 0) continue;
                char buf[64];
                const ssize_t r = read(c, buf, std::min(sizeof buf, std::strlen(kMessage) - got.size()));
                if (r <= 0) break;
                got.append(buf, size_t(r));
            }
            const int32_t answer = AnswerOf(got);
            uint8_t le[4];
            std::memcpy(le, &answer, 4);
            if (mAnswers && write(c, le, 4) != 4) got += " (answer not sent)";
            {
                std::lock_guard<std::mutex> hold(mLock);
                mMessages.push_back(got);
            }
            // The VI closes its end after reading; wait for that (bounded),
            // or, silent, for the end.
            pollfd q{c, POLLIN, 0};
            if (mAnswers) poll(&q, 1, 10000);
            while (!mAnswers && !mStop)
                poll(nullptr, 0, 20);
            close(c);
        }
    }

    const bool mAnswers;
    int mFd = -1;
    uint16_t mPort = 0;
    std::atomic<bool> mStop{false};
    std::mutex mLock;
    std::vector<std::string> mMessages;
    std::thread mThread;
};

// Replaces the one occurrence of from in text.
void ReplaceOnce(std::string* text, const std::string& from, const std::string& to) {
    const size_t at = text->find(from);
    ASSERT_NE(at, std::string::npos) << from;
    ASSERT_EQ(text->find(from, at + 1), std::string::npos) << from;
    text->replace(at, from.size(), to);
}

class WholeSystem : public ::testing::Test {
protected:
    // The root for one case: whole.vi's TCP part sends to peerPort, its
    // datalog part writes logPath (a path of the fixture description's
    // form), its TLTP part goes to TltpAddress(n), its point part to the
    // point machine when one was started (mPoint); the engine's listeners go
    // on a loopback address of the process and case's own.
    // The address of the case's scripted TLTP server (its port is the
    // protocol's own).
    static std::string TltpAddress(int n) {
        const uint32_t a = qxtest::PickLoopbackAddress({tltptest::kTLTPPort}, uint32_t(10 + n));
        EXPECT_NE(a, 0u) << "no free loopback address";
        return qxtest::DottedAddress(a);
    }
    // A TLTP server that accepts the part's logon, item and writes and
    // sends every written value back.
    static void ServeTltp(tltptest::TLTPServer& server) {
        server.AnswerLogon(3);
        server.ConfirmConnects(true);
        server.ReplyToWrites(true);
        server.EchoWrites(true);
    }

    // waitRun: wait until the start-up run has ended.
    void Prepare(int n, uint16_t peerPort, const std::string& logPath, const std::string& tltpAddress,
                 bool waitRun = true) {
        mAddr = qxtest::PickLoopbackAddress({kTSPort, kHostPort, kWebPort}, uint32_t(n));
        ASSERT_NE(mAddr, 0u) << "no free loopback address";
        const std::string addr = qxtest::DottedAddress(mAddr);
        // The fixture description, with this case's peers in the defaults.
        std::string desc = ReadAll(VI_FIXTURE_DESC);
        ASSERT_FALSE(desc.empty());
        ASSERT_NO_FATAL_FAILURE(
            ReplaceOnce(&desc, "data I32 'port' = 6342", "data I32 'port' = " + std::to_string(peerPort)));
        ASSERT_NO_FATAL_FAILURE(ReplaceOnce(&desc, "@\"/C/whole/whole.dtlg\"", "@\"" + logPath + "\""));
        ASSERT_NO_FATAL_FAILURE(
            ReplaceOnce(&desc, "\"tltp://127.0.0.181/whole\"", "\"tltp://" + tltpAddress + "/whole\""));
        if (mPointStarted) {
            ASSERT_NO_FATAL_FAILURE(
                ReplaceOnce(&desc, "\"quillon://127.0.0.3/engine/Tank\"", "\"" + mPoint.Url("Tank") + "\""));
        }
        const std::vector<vf::BuiltFile> files = vf::BuildDescription(desc, VI_CODE_DIR);
        std::filesystem::create_directories(mRoot.Host("C/whole"));
        for (const char* name : kWholeVIs) {
            bool found = false;
            for (const vf::BuiltFile& f : files)
                if (f.name == name) {
                    qxtest::WriteFile(mRoot.Host(std::string("C/whole/") + name),
                                      std::string(f.bytes.begin(), f.bytes.end()));
                    found = true;
                }
            ASSERT_TRUE(found) << name;
        }
        // As `make run` prepares the root, the start-up VI named, the
        // listeners on this case's address, the HTTP server on for panels.
        std::filesystem::create_directories(mRoot.Host("C/kq-rt/system"));
        std::filesystem::copy_file(std::string(VI_FIXTURE_DIR) + "/qxapp.rsc", mRoot.Host("C/kq-rt/system/qxapp.rsc"));
        // The motion library where the engine's loader finds it by its bare
        // name; the board emulator and the configuration store where the
        // library's own loads look.
        for (const auto& [from, to] : {std::pair<const char*, const char*>{QX_KQMCDRV, "kqmcdrv.dll"},
                                       {QX_FAKE_KQMTNCOM, "KQMtnCom.dll"},
                                       {QX_FAKE_KQMCINIT, "KQMCInit.dll"}})
            std::filesystem::copy_file(from, mRoot.Host(std::string("C/kq-rt/system/") + to));
        qxtest::WriteFile(mRoot.Host("C/kq-rt.ini"),
                          std::string("[qxrt]\r\ndebugging=True\r\nDPrintfLogging=True\r\n") +
                              "AutoLaunchVIs=\"C:\\whole\\whole.vi\"\r\n" + "server.tcp.ListenAddress=" + addr +
                              "\r\nRT_FPProtocol.BindAddress=" + addr +
                              "\r\nWebServer.Enabled=True\r\nWebServer.ListenAddress=" + addr +
                              "\r\nWebServer.Port=" + std::to_string(kWebPort) + "\r\n");
        ASSERT_TRUE(Start());
        ASSERT_TRUE(WaitOutput("AutoLaunch VI C:\\whole\\whole.vi loaded and started", 1, kStartMs)) << Output();
        if (waitRun) {
            ASSERT_TRUE(WaitOutput("\"whole.vi\" finished its run", 1, kRunMs)) << Output();
        }
    }
    void TearDown() override {
        if (mEngine.Pid() <= 0) return;
        kill(mEngine.Pid(), SIGTERM);
        const int status = WaitExit(kExitMs);
        if (status == -1) {
            ADD_FAILURE() << "the engine did not quit\n" << Output();
            mEngine.ForceStop();
            return;
        }
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status << "\n" << Output();
        if (mPointStarted) {
            EXPECT_EQ(mPoint.Stop(), 0);
        }
    }

    // The engine: the emulator has board 1 (type 27) and notes each move;
    // with a point machine, the engine's outside sockets go on its subnet.
    // No outside setting leaks in.
    bool Start() {
        std::vector<std::string> env = {"QX_EMU_BOARDS=1:27", "QX_EMU_MOVES=" + mRoot.Host(kMovesFile)};
        if (mPointStarted)
            for (const std::string& e : mPoint.EngineEnv())
                env.push_back(e);
        return mEngine.Start(QXENGINE_PATH, mRoot.Dir(), mRoot.Host("engine-output.txt"), env, {"QXRT_", "QX_EMU_"});
    }
    // Starts the point machine (before Prepare).
    void StartPointMachine() {
        ASSERT_TRUE(mPoint.Start(kServedPoint)) << "no point machine";
        mPointStarted = true;
    }
    // The moves the emulator noted, one line each.
    std::string Moves() { return ReadAll(mRoot.Host(kMovesFile)); }
    // The emulator's note of runs moves of the axis part (bounded wait).
    bool WaitMoves(int runs, int ms) {
        std::string want;
        for (int i = 0; i < runs; ++i)
            want += kAxisArrival;
        const auto deadline = Clock::now() + std::chrono::milliseconds(ms);
        while (Clock::now() < deadline && Moves() != want)
            poll(nullptr, 0, 50);
        return Moves() == want;
    }
    // The point machine was asked for its point (the engine's networking
    // library locates it once and keeps it for the runs after).
    void ExpectPointAsked() {
        std::string asked;
        EXPECT_TRUE(mPoint.AskedOnlyFor("Tank", &asked)) << asked << "\n" << Output();
    }
    bool Running() { return mEngine.Running(); }
    int WaitExit(int ms) { return mEngine.WaitExit(ms); }
    std::string Output() {
        return "exit status " + std::to_string(mEngine.ExitStatus()) + "\n" + ReadAll(mRoot.Host("engine-output.txt")) +
               "\n--- debug log ---\n" + ReadAll(mRoot.Host(kCurLog));
    }
    // Waits until the program's output holds text count times.
    bool WaitOutput(const std::string& text, int count, int ms) {
        const auto deadline = Clock::now() + std::chrono::milliseconds(ms);
        while (Clock::now() < deadline && Running()) {
            const std::string out = ReadAll(mRoot.Host("engine-output.txt"));
            int seen = 0;
            for (size_t at = out.find(text); at != std::string::npos; at = out.find(text, at + 1))
                ++seen;
            if (seen >= count) return true;
            poll(nullptr, 0, 50);
        }
        return false;
    }

    // The records of the datalog whole.vi wrote: the file holds them back
    // to back (I32, big-endian) after its header.
    void ExpectDatalog() {
        const std::string log = ReadAll(mRoot.Host("C/whole/whole.dtlg"));
        ASSERT_FALSE(log.empty()) << Output();
        EXPECT_NE(log.find("DTLG"), std::string::npos);
        Bytes records;
        for (int32_t i = 0; i < 3; ++i) {
            const Bytes b = BE32(kFirstRecord + i);
            records.insert(records.end(), b.begin(), b.end());
        }
        ASSERT_GE(log.size(), records.size());
        EXPECT_EQ(log.substr(log.size() - records.size()), std::string(records.begin(), records.end()));
    }

    // A TCP VI Server client calls whole.vi by path and reads its indicators.
    void CallWhole(std::vector<Bytes>* values) {
        ts::RawClient c;
        const auto deadline = Clock::now() + std::chrono::milliseconds(kStartMs);
        bool greeted = false;
        while (!greeted && Clock::now() < deadline && Running()) {
            greeted = c.ConnectTo(mAddr, kTSPort, 2000) && c.Greet(10000);
            if (!greeted) poll(nullptr, 0, 100);
        }
        ASSERT_TRUE(greeted) << Output();
        ts::Reply open;
        ASSERT_TRUE(c.Send(ts::Message(0, 3, 1,
                                       ts::OpenVIPayload(0, ts::FlatAbsolutePath({"C", "whole", "whole.vi"}), "",
                                                         vf::EncodeTd(vf::ParseTd(kWholePane))))));
        ASSERT_TRUE(c.Read(&open, kReplyMs)) << Output();
        ASSERT_EQ(open.code, 13);
        ASSERT_EQ(open.error, 0) << Output();
        ASSERT_GE(open.payload.size(), 4u);
        const int32_t ref = ts::GetLong(open.payload.data());
        std::vector<ts::CallTerminal> terms(kOutputs);
        for (ts::CallTerminal& t : terms)
            t.kind = ts::CallTerminal::kWantedOutput;
        ts::Reply r;
        ASSERT_TRUE(c.Send(ts::Message(0, 4, 2, ts::CallPayload(ref, terms))));
        ASSERT_TRUE(c.Read(&r, kRunMs)) << Output();
        ASSERT_EQ(r.code, 14);
        ASSERT_EQ(r.error, 0) << Output();
        // Each terminal: its size, then its descriptor and value.
        size_t at = 0;
        const Bytes& p = r.payload;
        for (int i = 0; i < kOutputs; ++i) {
            ASSERT_LE(at + 4, p.size());
            const int32_t size = ts::GetLong(p.data() + at);
            at += 4;
            ASSERT_GT(size, 2) << "output " << i;
            ASSERT_LE(at + size_t(size), p.size());
            const size_t tdSize = size_t(p[at]) << 8 | p[at + 1];
            ASSERT_LE(tdSize, size_t(size));
            values->emplace_back(p.begin() + std::ptrdiff_t(at + tdSize),
                                 p.begin() + std::ptrdiff_t(at + size_t(size)));
            at += size_t(size);
        }
        EXPECT_EQ(at, p.size());
        c.Send(ts::Message(0, 7, ref, {}));
    }

    TcpPeer mPeer;
    qxtest::PointPeer mPoint; // stopped after the engine (declared before it)
    bool mPointStarted = false;
    qxtest::TempTargetRoot mRoot;
    uint32_t mAddr = 0;
    qxtest::EngineProcess mEngine;
};

TEST_F(WholeSystem, RunsEveryPartAtStartUpAndAgainForTheVIServerTheHostAndThePanel) {
    // At start-up: whole.vi is launched and runs to its end.
    ASSERT_NE(mPeer.Port(), 0);
    ASSERT_NO_FATAL_FAILURE(StartPointMachine());
    const std::string tltpAddress = TltpAddress(1);
    tltptest::TLTPServer tltp(tltpAddress);
    ASSERT_TRUE(tltp.Ok());
    ServeTltp(tltp);
    ASSERT_NO_FATAL_FAILURE(Prepare(1, mPeer.Port(), "/C/whole/whole.dtlg", tltpAddress));
    // Its datalog is on the disk, the peer got its message, the point
    // machine was asked for its point and the axis arrived at its target.
    ASSERT_NO_FATAL_FAILURE(ExpectDatalog());
    ASSERT_TRUE(mPeer.WaitMessages(1, kReplyMs)) << Output();
    EXPECT_EQ(mPeer.Messages()[0], kMessage);
    ExpectPointAsked();
    EXPECT_EQ(Moves(), kAxisArrival) << Output();

    // Called over the TCP VI Server: every part runs again and its status
    // and value come back in the indicators.
    std::filesystem::remove(mRoot.Host("C/whole/whole.dtlg"));
    std::vector<Bytes> out;
    ASSERT_NO_FATAL_FAILURE(CallWhole(&out));
    ASSERT_EQ(out.size(), size_t(kOutputs));
    struct Expected {
        Out which;
        int32_t value;
    };
    const Expected expected[] = {
        {kStatus, 0},
        {kDatalogStatus, 0},
        {kDatalogRead, kFirstRecord + 1},
        {kTcpStatus, 0},
        {kTcpReply, AnswerOf(kMessage)},
        {kTltpStatus, 0},
        {kTltpRead, kTltpValue},
        {kPointStatus, 0},
        {kAxisStatus, 0},
    };
    for (const Expected& e : expected)
        EXPECT_EQ(out[e.which], BE32(e.value)) << "output " << e.which;
    EXPECT_EQ(out[kPointValue], BEDouble(kServedPoint));
    EXPECT_EQ(out[kAxisPosition], BEDouble(kAxisTarget));
    ASSERT_NO_FATAL_FAILURE(ExpectDatalog());
    ASSERT_TRUE(mPeer.WaitMessages(2, kReplyMs)) << Output();
    EXPECT_EQ(mPeer.Messages()[1], kMessage);
    EXPECT_TRUE(WaitMoves(2, kReplyMs)) << Moves() << "\n" << Output();

    // A host logs in, downloads whole.vi (the one in memory is used) and
    // runs it: a third run.
    qxtest::HostClient h;
    bool connected = false;
    const auto deadline = Clock::now() + std::chrono::milliseconds(kStartMs);
    while (!connected && Clock::now() < deadline) {
        connected = h.Connect(mAddr, kHostPort, 2000);
        if (!connected) poll(nullptr, 0, 100);
    }
    ASSERT_TRUE(connected) << Output();
    qxtest::TargetRecord target;
    ASSERT_TRUE(h.Login("", &target)) << Output();
    ASSERT_EQ(target.status, 0u) << Output();
    qxtest::DownloadRecord rec;
    rec.name = "whole.vi";
    // The identity the fixture builder gives the VI: when the VI Server's
    // run still holds whole.vi in memory, the download is checked against
    // it; when it has gone, the image is loaded and takes this identity.
    rec.idA = 0;
    rec.idB = 0;
    const std::string image = ReadAll(mRoot.Host("C/whole/whole.vi"));
    rec.blocks[0] = Bytes(image.begin(), image.end());
    qxtest::HostPacket down;
    ASSERT_TRUE(h.Download(5, qxtest::EncodeDownloadRecord(rec), &down)) << Output();
    ASSERT_EQ(down.Word(5), 0) << Output();
    const uint32_t channel = down.w[3];
    ASSERT_NE(channel, 0u);
    qxtest::HostPacket run;
    ASSERT_TRUE(h.Run(5, channel, "whole.vi", &run)) << Output();
    EXPECT_EQ(run.Word(5), 0) << Output();
    ASSERT_TRUE(mPeer.WaitMessages(3, kRunMs)) << Output();
    EXPECT_EQ(mPeer.Messages()[2], kMessage);
    EXPECT_TRUE(WaitMoves(3, kRunMs)) << Moves() << "\n" << Output();

    // A remote-panel client opens whole.vi's panel and attaches to it.
    qxtest::RPClient c;
    bool panel = false;
    for (int i = 0; i < 600 && !panel && Clock::now() < deadline; ++i) {
        panel = c.Connect(mAddr, kWebPort, 0, 2000);
        if (!panel) poll(nullptr, 0, 100);
    }
    ASSERT_TRUE(panel) << Output();
    ASSERT_TRUE(c.RequestFPP()) << Output();
    qxtest::RPPacket p;
    ASSERT_TRUE(c.Handshake(kAppVersion, kAppVersion, 9, "whole", &p)) << Output();
    ASSERT_EQ(p.Word(5), 0);
    Bytes name(1, uint8_t(std::strlen("whole.vi")));
    name.insert(name.end(), {'w', 'h', 'o', 'l', 'e', '.', 'v', 'i'});
    c.Send(2, 0, {}, name);
    ASSERT_TRUE(c.WaitFor(17, &p)) << Output();
    qxtest::RPPanelDescription d;
    ASSERT_TRUE(qxtest::RPDecodePanelDescription(p, &d));
    EXPECT_EQ(d.name, "whole.vi");
    // It attaches: the panel's front-panel values (whole.vi shows its
    // indicators through its connector pane, not as display objects: none)
    // and then the VI's status come for the panel's reference.
    const int32_t ref = p.Word(0);
    c.Send(3, ref);
    ASSERT_TRUE(c.WaitFor(22, &p)) << Output();
    EXPECT_EQ(p.Word(0), ref);
}

// Parts that fail report their errors and the run goes on: the datalog's
// folder is missing, nothing listens at the TCP part's port and no TLTP
// server at the TLTP part's address (its port there is held, not listened
// on). Every part still runs, each status says what went wrong, the whole
// status is the first part's error, and no value is made up; the point and
// axis parts after them still read their point and move their axis.
TEST_F(WholeSystem, APartThatFailsReportsItsErrorAndTheOthersStillRun) {
    uint16_t closedPort = 0;
    {
        TcpPeer gone;
        closedPort = gone.Port();
    }
    ASSERT_NE(closedPort, 0);
    ASSERT_NO_FATAL_FAILURE(StartPointMachine());
    const std::string tltpAddress = TltpAddress(2);
    const uint32_t tltpHost = ntohl(inet_addr(tltpAddress.c_str()));
    qxtest::RefusingPort noTltp(tltpHost, tltptest::kTLTPPort);
    ASSERT_TRUE(noTltp.Ok());
    ASSERT_NO_FATAL_FAILURE(Prepare(2, closedPort, "/C/nowhere/whole.dtlg", tltpAddress));
    EXPECT_EQ(Moves(), kAxisArrival) << Output(); // the start-up run's move
    EXPECT_FALSE(std::filesystem::exists(mRoot.Host("C/nowhere/whole.dtlg")));
    std::vector<Bytes> out;
    ASSERT_NO_FATAL_FAILURE(CallWhole(&out));
    ASSERT_EQ(out.size(), size_t(kOutputs));
    // The datalog's file is not found (7); the connection cannot be made
    // (the NC layer's error: the code of the failed connect).
    EXPECT_EQ(out[kDatalogStatus], BE32(7));
    EXPECT_NE(out[kTcpStatus], BE32(0));
    EXPECT_NE(out[kTltpStatus], BE32(0)); // nobody serves TLTP at its address
    for (Out none : {kDatalogRead, kTcpReply, kTltpRead})
        EXPECT_EQ(out[none], BE32(0)) << "output " << none;
    EXPECT_EQ(out[kStatus], out[kDatalogStatus]);
    EXPECT_TRUE(mPeer.Messages().empty());
    EXPECT_EQ(out[kPointStatus], BE32(0));
    EXPECT_EQ(out[kPointValue], BEDouble(kServedPoint));
    EXPECT_EQ(out[kAxisStatus], BE32(0));
    EXPECT_EQ(out[kAxisPosition], BEDouble(kAxisTarget));
    ExpectPointAsked();
    EXPECT_TRUE(WaitMoves(2, kReplyMs)) << Moves() << "\n" << Output();
}

// The engine quits while the TCP part waits for an answer that does not
// come: the start-up run is stopped with its read pending, and the quit
// ends in order (exit 0, nothing left over) without the read's completion
// touching the stopped VI's data.
TEST_F(WholeSystem, QuittingWhileAPartWaitsOnTheNetworkEndsInOrder) {
    TcpPeer silent(false);
    ASSERT_NE(silent.Port(), 0);
    ASSERT_NO_FATAL_FAILURE(Prepare(3, silent.Port(), "/C/whole/whole.dtlg", TltpAddress(3), false));
    ASSERT_TRUE(silent.WaitMessages(1, kRunMs)) << Output();
    EXPECT_EQ(silent.Messages()[0], kMessage);
    EXPECT_EQ(ReadAll(mRoot.Host("engine-output.txt")).find("\"whole.vi\" finished its run"), std::string::npos);
    kill(mEngine.Pid(), SIGTERM);
    const int status = WaitExit(kExitMs);
    ASSERT_NE(status, -1) << "the engine did not quit\n" << Output();
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status << "\n" << Output();
    EXPECT_NE(Output().find("Recovered 0 AZ Hdls for 0 bytes."), std::string::npos) << Output();
    EXPECT_EQ(Moves(), ""); // the run never reached the axis part
}

} // namespace
