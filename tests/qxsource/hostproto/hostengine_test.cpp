// The real qxengine program serving a host: started in a temporary target
// root whose preference file puts the listener on 127.0.0.61, it accepts the
// test host's connect record, answers pings, takes the host's disconnect and
// quits in order on SIGTERM. Every wait is bounded. The listener keeps the
// protocol's own port (3079), as the program starts without a port setting;
// the address is this case's alone.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstring>
#include <string>
#include <vector>

#include "tests/support/hostclient.h"
#include "tests/support/target_root.h"

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;
constexpr int kStartMs = 60000;

class QxEngineHost : public ::testing::Test {
protected:
    void SetUp() override {
        qxtest::WriteFile(mRoot.Host("C/kq-rt.ini"),
                          "[qxrt]\nRT_FPProtocol.BindAddress=127.0.0.61\nserver.tcp.enabled=False\n");
    }
    void TearDown() override {
        if (mPid > 0) {
            kill(mPid, SIGKILL);
            waitpid(mPid, nullptr, 0);
        }
    }
    bool Start() {
        std::vector<std::string> args = {QXENGINE_PATH, "--root", mRoot.Dir()};
        std::vector<char*> argv;
        for (auto& a : args)
            argv.push_back(a.data());
        argv.push_back(nullptr);
        std::vector<std::string> env;
        for (char** e = environ; *e; ++e)
            if (std::strncmp(*e, "QXRT_", 5) != 0) env.push_back(*e);
        std::vector<char*> envp;
        for (auto& e : env)
            envp.push_back(e.data());
        envp.push_back(nullptr);
        // The program's output goes to a file: nothing to drain.
        const std::string log = mRoot.Host("engine-output.txt");
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, 1, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        posix_spawn_file_actions_adddup2(&actions, 1, 2);
        const int rc = posix_spawn(&mPid, QXENGINE_PATH, &actions, nullptr, argv.data(), envp.data());
        posix_spawn_file_actions_destroy(&actions);
        return rc == 0;
    }
    // The exit status, or -1 when the program did not end in time.
    int WaitExit(int ms) {
        const auto deadline = Clock::now() + std::chrono::milliseconds(ms);
        while (Clock::now() < deadline) {
            int status = 0;
            if (waitpid(mPid, &status, WNOHANG) == mPid) {
                mPid = -1;
                return status;
            }
            poll(nullptr, 0, 20);
        }
        return -1;
    }
    std::string Output() { return qxtest::ReadFile(mRoot.Host("engine-output.txt")); }

    qxtest::TempTargetRoot mRoot;
    pid_t mPid = -1;
};

TEST_F(QxEngineHost, ServesAHostAndQuitsInOrder) {
    ASSERT_TRUE(Start());
    // The listener is up once a connect succeeds (bounded retries).
    qxtest::HostClient h;
    const auto deadline = Clock::now() + std::chrono::milliseconds(kStartMs);
    bool connected = false;
    while (!connected && Clock::now() < deadline) {
        connected = h.Connect(0x7F00003D, 3079, 2000);
        if (!connected) poll(nullptr, 0, 100);
    }
    ASSERT_TRUE(connected) << Output();
    qxtest::TargetRecord r;
    ASSERT_TRUE(h.Login("", &r)) << Output();
    EXPECT_EQ(r.magic, "QFPP");
    EXPECT_EQ(r.status, 0u);
    EXPECT_EQ(r.processor, "i386");
    for (int i = 0; i < 10; ++i) {
        qxtest::HostPacket ack;
        ASSERT_TRUE(h.Ping(&ack)) << Output();
        EXPECT_EQ(ack.Word(5), 0);
    }
    h.Send(11); // kOpDisconnect
    EXPECT_TRUE(h.WaitClosed());
    kill(mPid, SIGTERM);
    const int status = WaitExit(kStartMs);
    ASSERT_NE(status, -1) << Output();
    EXPECT_TRUE(WIFEXITED(status)) << Output();
    EXPECT_EQ(WEXITSTATUS(status), 0) << Output();
}

} // namespace
