// Tests of the qxhostproxy program as a real second process: it attaches the
// window named on its command line or in QXRT_WINDOW, serves the channel,
// and ends cleanly on SIGTERM or when the window's name is gone.
#include <gtest/gtest.h>

#include <cerrno>
#include <csignal>
#include <spawn.h>
#include <sys/wait.h>

#include "hostproxy/messages.h"
#include "tests/hostproxy/test_client.h"

extern char** environ;

using namespace hptest;

namespace {

class Program {
public:
    Program(std::vector<std::string> args, std::vector<std::string> env = {}) {
        args.insert(args.begin(), QX_HOSTPROXY_PROGRAM);
        std::vector<char*> argv;
        for (auto& a : args)
            argv.push_back(a.data());
        argv.push_back(nullptr);
        std::vector<std::string> envStore;
        for (char** e = environ; *e; ++e)
            if (strncmp(*e, "QXRT_WINDOW=", 12) != 0) envStore.push_back(*e);
        for (auto& e : env)
            envStore.push_back(e);
        std::vector<char*> envp;
        for (auto& e : envStore)
            envp.push_back(e.data());
        envp.push_back(nullptr);
        EXPECT_EQ(posix_spawn(&mPid, QX_HOSTPROXY_PROGRAM, nullptr, nullptr, argv.data(), envp.data()), 0);
    }
    ~Program() {
        if (mPid > 0) {
            kill(mPid, SIGKILL);
            waitpid(mPid, nullptr, 0);
        }
    }
    // Waits (bounded) for the end; the exit code, -1 on a timeout or a signal.
    int Wait(int ms = 10000) {
        int status = 0;
        bool ended = WaitFor([&] { return waitpid(mPid, &status, WNOHANG) == mPid; }, ms);
        if (!ended) return -1;
        mPid = -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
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

TEST(QxHostProxyProgram, EndsWhenTheEngineFallsSilentAndItsWindowIsGone) {
    TestWindow win;
    Program p({"--connect-timeout", "100", "--silence", "200", win.Name()});
    TestClient client(win.Base());
    Exchange(client);
    win.Unlink(); // the engine ended without a word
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
