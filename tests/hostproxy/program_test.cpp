// Tests of the qxhostproxy program as a real second process: it attaches the
// window named on its command line or in QXRT_WINDOW, serves the channel,
// and ends cleanly on SIGINT or SIGTERM (also under the emulator, where a
// signal handler once made it abort) or when the window's name is gone.
#include <gtest/gtest.h>

#include <cerrno>
#include <csignal>
#include <spawn.h>
#include <sys/wait.h>

#include "hostproxy/messages.h"
#include "tests/support/channel_client.h"

extern char** environ;

using namespace qxpeer;

namespace {

// The user-mode emulator for i386 programs, empty when this machine has none.
std::string FindEmulator() {
    const char* path = getenv("PATH");
    std::string dirs = path ? path : "/usr/bin:/bin";
    for (size_t start = 0; start <= dirs.size();) {
        size_t end = dirs.find(':', start);
        if (end == std::string::npos) end = dirs.size();
        for (const char* name : {"qemu-i386", "qemu-i386-static"}) {
            std::string candidate = dirs.substr(start, end - start) + "/" + name;
            if (access(candidate.c_str(), X_OK) == 0) return candidate;
        }
        start = end + 1;
    }
    return {};
}

class Program {
public:
    // env entries replace the inherited ones of the same name; launcher, when
    // given, runs the program (an emulator).
    Program(std::vector<std::string> args, std::vector<std::string> env = {}, const std::string& launcher = {}) {
        args.insert(args.begin(), QX_HOSTPROXY_PROGRAM);
        if (!launcher.empty()) args.insert(args.begin(), launcher);
        std::vector<char*> argv;
        for (auto& a : args)
            argv.push_back(a.data());
        argv.push_back(nullptr);
        // Inherited entries named in env (and QXRT_WINDOW, never inherited)
        // are left out; env's entries with a value are added.
        std::vector<std::string> keys{"QXRT_WINDOW="};
        for (const std::string& e : env)
            keys.push_back(e.substr(0, e.find('=')) + "=");
        std::vector<std::string> envStore;
        for (char** e = environ; *e; ++e) {
            bool named = false;
            for (const std::string& k : keys)
                named = named || strncmp(*e, k.c_str(), k.size()) == 0;
            if (!named) envStore.push_back(*e);
        }
        for (auto& e : env)
            envStore.push_back(e);
        std::vector<char*> envp;
        for (auto& e : envStore)
            envp.push_back(e.data());
        envp.push_back(nullptr);
        EXPECT_EQ(posix_spawn(&mPid, argv[0], nullptr, nullptr, argv.data(), envp.data()), 0);
    }
    ~Program() {
        if (mPid > 0) {
            kill(mPid, SIGKILL);
            waitpid(mPid, nullptr, 0);
        }
    }
    // Waits (bounded: an emulated child is slow) for the end: the exit code,
    // 128 + the signal that ended it, or -1 when it did not end in time.
    int Wait(int ms = 30000) {
        int status = 0;
        bool ended = WaitFor([&] { return waitpid(mPid, &status, WNOHANG) == mPid; }, ms);
        if (!ended) return -1;
        mPid = -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }
    void Signal(int sig) { kill(mPid, sig); }

private:
    pid_t mPid = -1;
};

// Connect, negotiate and run one WSAStartup through the program.
void Exchange(TestClient& client) {
    ASSERT_TRUE(client.ConnectAndNegotiate());
    EXPECT_EQ(client.mServerMajor, 2u);
    Message m;
    m.Record(hostproxy::kReqWSAStartup, 1, {Bytes{1, 1}});
    ASSERT_TRUE(client.SendBatch(m, 1));
    ReplyBatch b;
    ASSERT_TRUE(client.ReadReplies(b, {{hostproxy::kReqWSAStartup, {4, 400, 4}}}));
    ASSERT_EQ(b.records.size(), 1u);
    EXPECT_EQ(b.records[0].id, 1u);
    EXPECT_EQ(FromLE(b.records[0].payload[0].data()), 0u);
}

} // namespace

TEST(QxHostProxyProgram, ServesTheWindowNamedOnItsCommandLineUntilSigterm) {
    TestWindow win;
    Program p({"--connect-timeout", "300", win.Name()});
    TestClient client(win.Base());
    Exchange(client);
    p.Signal(SIGTERM);
    EXPECT_EQ(p.Wait(), 0);
    EXPECT_EQ(client.Load(kServerFlag), 1u); // it told the engine it left
}

TEST(QxHostProxyProgram, TakesTheWindowFromQxrtWindow) {
    TestWindow win;
    Program p({"--connect-timeout", "300"}, {"QXRT_WINDOW=" + win.Name()});
    TestClient client(win.Base());
    Exchange(client);
    p.Signal(SIGINT);
    EXPECT_EQ(p.Wait(), 0);
}

TEST(QxHostProxyProgram, EndsWhenTheWindowIsGone) {
    TestWindow win;
    Program p({"--connect-timeout", "100", "--window", win.Name()});
    TestClient client(win.Base());
    Exchange(client);
    win.Unlink();
    client.Store(kClientFlag, 1); // a reset: the program goes back to connecting and finds the name gone
    EXPECT_EQ(p.Wait(), 0);
}

// The silence bound must outlast one exchange on a loaded or emulated machine
// (at 200 ms the program reset before a slow client had sent its first batch).
constexpr const char* kSilenceMs = "2000";

TEST(QxHostProxyProgram, EndsWhenTheEngineFallsSilentAndItsWindowIsGone) {
    TestWindow win;
    Program p({"--connect-timeout", "100", "--silence", kSilenceMs, win.Name()});
    TestClient client(win.Base());
    Exchange(client);
    win.Unlink(); // the engine ended without a word
    EXPECT_EQ(p.Wait(), 0);
}

TEST(QxHostProxyProgram, EndsWhenTheEngineStopsInTheMiddleOfABatchAndItsWindowIsGone) {
    TestWindow win;
    Program p({"--connect-timeout", "100", "--silence", kSilenceMs, win.Name()});
    TestClient client(win.Base());
    Exchange(client);
    ASSERT_TRUE(client.SendFirstRingOnly(client.LongBatch()));
    win.Unlink(); // the engine ended half-way through its batch
    EXPECT_EQ(p.Wait(), 0);
}

TEST(QxHostProxyProgram, CreatesTheWindowForAnEngineThatAttachesLater) {
    std::string name = "/qxhp-test.create." + std::to_string(getpid());
    Program p({"--create", "--connect-timeout", "300", name});
    {
        TestWindow win(name);
        ASSERT_NE(win.Base(), nullptr);
        TestClient client(win.Base());
        Exchange(client);
        p.Signal(SIGTERM);
        EXPECT_EQ(p.Wait(), 0);
    }
    EXPECT_LT(shm_open(name.c_str(), O_RDONLY, 0), 0); // removed at exit
    EXPECT_EQ(errno, ENOENT);
}

TEST(QxHostProxyProgram, ArmsFaultsFromItsCommandLineAndRestartsOnSighup) {
    TestWindow win;
    Program p({"--connect-timeout", "300", "--fault", "version3", win.Name()});
    TestClient client(win.Base());
    ASSERT_TRUE(client.Connect());
    EXPECT_FALSE(client.Negotiate());
    EXPECT_EQ(client.mServerMajor, 3u);
    Exchange(client); // the next negotiation answers 2.2
    p.Signal(SIGHUP);
    EXPECT_TRUE(WaitFor([&] { return client.Load(kServerFlag) == 1; })); // it asks the engine to reconnect
    Exchange(client);
    p.Signal(SIGTERM);
    EXPECT_EQ(p.Wait(), 0);
}

TEST(QxHostProxyProgram, RefusesBadCommandLinesAndMissingWindows) {
    EXPECT_EQ(Program({}).Wait(), 2);                         // no window at all
    EXPECT_EQ(Program({"--heartbeat", "x", "/w"}).Wait(), 2); // not a number
    EXPECT_EQ(Program({"--bogus"}).Wait(), 2);                // unknown option
    EXPECT_EQ(Program({"--attach-wait", "0", "/qxhp-test.none"}).Wait(), 1);
}

// SIGINT and SIGTERM end the program in order (exit 0) and remove the window
// it made, natively and under the emulator.
struct SignalCase {
    int sig;
    bool emulated;
};

class QxHostProxyProgramSignals : public ::testing::TestWithParam<SignalCase> {};

TEST_P(QxHostProxyProgramSignals, EndInOrderAndRemoveTheWindowItMade) {
    const SignalCase c = GetParam();
    std::string launcher;
    if (c.emulated) {
        launcher = FindEmulator();
        if (launcher.empty()) GTEST_SKIP() << "no i386 emulator on this machine";
    }
    static int counter = 0;
    std::string name = "/qxhp-test.signal." + std::to_string(getpid()) + "." + std::to_string(counter++);
    // The leak check at exit cannot run under the emulator; it is not what
    // is tested here.
    Program p({"--create", "--connect-timeout", "300", name}, {"ASAN_OPTIONS=detect_leaks=0"}, launcher);
    {
        TestWindow win(name);
        ASSERT_NE(win.Base(), nullptr);
        TestClient client(win.Base());
        Exchange(client);
        p.Signal(c.sig);
        EXPECT_EQ(p.Wait(), 0);
    }
    int left = shm_open(name.c_str(), O_RDONLY, 0);
    EXPECT_LT(left, 0) << "the window outlived the program";
    if (left >= 0) {
        close(left);
        shm_unlink(name.c_str());
    }
}

INSTANTIATE_TEST_SUITE_P(Signals, QxHostProxyProgramSignals,
                         ::testing::Values(SignalCase{SIGINT, false}, SignalCase{SIGTERM, false},
                                           SignalCase{SIGINT, true}, SignalCase{SIGTERM, true}),
                         [](const ::testing::TestParamInfo<SignalCase>& info) {
                             return std::string(info.param.sig == SIGINT ? "Sigint" : "Sigterm") +
                                    (info.param.emulated ? "Emulated" : "Native");
                         });
