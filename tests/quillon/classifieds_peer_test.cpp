// Two owners of port 2343: this test process's classified-ads server at
// 127.0.x.2 and a second engine process at 127.0.x.3 (this program again,
// running only its peer test), which the test starts, scripts through a pipe
// and ends. The raw peer stands at 127.0.x.4.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <vector>

#include "quillon/buffer.h"
#include "quillon/classifieds.h"
#include "quillon/mainsocket.h"
#include "quillon/quillonad.h"
#include "quillon/realsocket.h"
#include "quillon_machine.h"

extern char** environ;

namespace {

using Bytes = std::vector<uint8_t>;
using qntest::Machine;

constexpr int kCommandFd = 3;
constexpr int kReplyFd = 4;

// One line from fd within ms; false on time-out or end.
bool ReadLine(int fd, std::string* line, int ms) {
    line->clear();
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    for (int i = 0; i < 100000; ++i) {
        const int left =
            int(std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now()).count());
        if (left <= 0) return false;
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, left) <= 0) return false;
        char c = 0;
        if (read(fd, &c, 1) != 1) return false;
        if (c == '\n') return true;
        line->push_back(c);
    }
    return false;
}

bool WriteLine(int fd, const std::string& line) {
    const std::string s = line + "\n";
    return write(fd, s.data(), s.size()) == ssize_t(s.size());
}

Bytes Ad(uint8_t command, const std::u16string& name, const std::u16string& service, uint16_t port) {
    Buffer b;
    b.Append(&command, 1);
    WriteAdRecord(b, name, service, AdEntry(port, u"KQ", u"1.0", nullptr, 0));
    return Bytes(b.Data(), b.Data() + b.Size());
}

Bytes Error(uint32_t code) {
    return {0xFF, uint8_t(code), uint8_t(code >> 8), uint8_t(code >> 16), uint8_t(code >> 24)};
}

// The second engine: this program running the peer test, with its command
// pipe at fd 3 and its reply pipe at fd 4.
class PeerProcess {
public:
    bool Start(int x) {
        int in[2], out[2];
        if (pipe2(in, O_CLOEXEC) != 0) return false;
        if (pipe2(out, O_CLOEXEC) != 0) return false;
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, in[0], kCommandFd);
        posix_spawn_file_actions_adddup2(&actions, out[1], kReplyFd);
        const std::string self = testing::internal::GetArgvs()[0];
        std::vector<std::string> args = {self, "--gtest_filter=TwoServersPeer.DISABLED_Serve",
                                         "--gtest_also_run_disabled_tests"};
        std::vector<char*> argv;
        for (std::string& a : args)
            argv.push_back(a.data());
        argv.push_back(nullptr);
        std::vector<std::string> env;
        for (char** e = environ; *e != nullptr; ++e)
            if (std::string(*e).rfind("GTEST_", 0) != 0) env.emplace_back(*e);
        env.push_back("QN_PEER_SUBNET=" + std::to_string(x));
        std::vector<char*> envp;
        for (std::string& e : env)
            envp.push_back(e.data());
        envp.push_back(nullptr);
        const int rc = posix_spawn(&mPid, self.c_str(), &actions, nullptr, argv.data(), envp.data());
        posix_spawn_file_actions_destroy(&actions);
        close(in[0]);
        close(out[1]);
        mIn = in[1];
        mOut = out[0];
        if (rc != 0) mPid = 0;
        return rc == 0;
    }
    // Sends a command and returns its reply line ("" on time-out).
    std::string Ask(const std::string& command, int ms = 60000) {
        std::string line;
        if (!WriteLine(mIn, command) || !ReadLine(mOut, &line, ms)) return "";
        return line;
    }
    std::string Read(int ms = 60000) {
        std::string line;
        return ReadLine(mOut, &line, ms) ? line : "";
    }
    // Waits, bounded, for the process to end: its exit status, or -1 after
    // it had to be killed.
    int Finish() {
        if (mPid == 0) return -1;
        int status = 0;
        for (int i = 0; i < 600; ++i) {
            if (waitpid(mPid, &status, WNOHANG) == mPid) {
                mPid = 0;
                return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
            }
            usleep(50000);
        }
        kill(mPid, SIGKILL);
        waitpid(mPid, &status, 0);
        mPid = 0;
        return -1;
    }
    ~PeerProcess() {
        if (mPid != 0) {
            kill(mPid, SIGKILL);
            int status = 0;
            waitpid(mPid, &status, 0);
        }
        if (mIn >= 0) close(mIn);
        if (mOut >= 0) close(mOut);
    }

private:
    pid_t mPid = 0;
    int mIn = -1;
    int mOut = -1;
};

class TwoServersTest : public Machine {
protected:
    TwoServersTest() { peerHost = 4; }
    void SetUp() override {
        Machine::SetUp();
        if (HasFatalFailure()) return;
        QnSetAdvertiseWait(10000);
        ASSERT_EQ(CreateQuillonClassifieds(&server), 0);
    }
    void TearDown() override {
        if (end != nullptr) end->Release();
        if (server != nullptr) server->Release();
        MainSocket::Shutdown();
        QnSetAdvertiseWait(pl::INFINITE);
        Machine::TearDown();
    }
    Bytes Ask(const Bytes& request) {
        Buffer b;
        b.Append(request.data(), uint32_t(request.size()));
        Buffer reply;
        if (end->Send(b, 10000) != 0 || end->Receive(reply, 10000) != 0) return {};
        return Bytes(reply.Data(), reply.Data() + reply.Size());
    }
    IQuillonClassifieds* server = nullptr;
    IQuillonSocket* end = nullptr;
};

// The other engine's ad is found on its own server, this machine may not
// place there, and after the other engine pulls it (then releases the
// advertisement) it is gone.
TEST_F(TwoServersTest, AnAdOfAnotherEngineIsFoundOnItsServerUntilPulled) {
    PeerProcess other;
    ASSERT_TRUE(other.Start(x));
    ASSERT_EQ(other.Read(), "ready 0") << "the second engine's server did not start";
    const std::string there = qnraw::Dotted(x, 3);
    const std::u16string machine(there.begin(), there.end());
    ASSERT_EQ(NewQuillonClientSocket(nullptr, machine.c_str(), kQnClassAdsName, kQnClassAdsService, nullptr, &end), 0);
    EXPECT_EQ(Ask(Ad(FIND_AD_CMD, u"PeerSvc", u"PROCESS", 0)), Error(0x8ABC0005));

    const std::string placed = other.Ask("advertise");
    ASSERT_EQ(placed.rfind("ad 0 ", 0), 0u) << placed;
    const uint16_t port = uint16_t(std::stoi(placed.substr(5)));
    const Bytes found = Ask(Ad(FIND_AD_CMD, u"peersvc", u"process", 0));
    ASSERT_FALSE(found.empty());
    EXPECT_EQ(found, Ad(FIND_AD_RSP, u"peersvc", u"process", htons(port)));
    EXPECT_EQ(Ask(Ad(PLACE_AD_CMD, u"Mine", u"SVC", 0x1234)), Error(0x8ABC0003));
    EXPECT_EQ(Ask(Ad(PULL_AD_CMD, u"PeerSvc", u"PROCESS", htons(port))), Error(0x8ABC0003));

    EXPECT_EQ(other.Ask("unregister"), "unregistered 0");
    EXPECT_EQ(Ask(Ad(FIND_AD_CMD, u"PeerSvc", u"PROCESS", 0)), Error(0x8ABC0005));
    EXPECT_EQ(other.Ask("release"), "released");
    EXPECT_EQ(Ask({PROBE_CMD}), (Bytes{0xFE, 0x00, 0x01}));
    EXPECT_EQ(other.Ask("quit"), "bye");
    EXPECT_EQ(other.Finish(), 0);
}

// The second engine: its own server at 127.0.x.3, scripted through its pipes.
class TwoServersPeer : public Machine {
protected:
    TwoServersPeer() {
        const char* subnet = std::getenv("QN_PEER_SUBNET");
        x = subnet != nullptr ? std::atoi(subnet) : 0;
        engineHost = 3;
        peerHost = 5;
    }
};

TEST_F(TwoServersPeer, DISABLED_Serve) {
    ASSERT_NE(std::getenv("QN_PEER_SUBNET"), nullptr);
    QnSetAdvertiseWait(10000);
    IQuillonClassifieds* own = nullptr;
    const int32_t created = CreateQuillonClassifieds(&own);
    ASSERT_TRUE(WriteLine(kReplyFd, "ready " + std::to_string(created)));
    ASSERT_EQ(created, 0);
    IQuillonAd* ad = nullptr;
    for (int i = 0; i < 100; ++i) {
        std::string command;
        if (!ReadLine(kCommandFd, &command, 120000)) break;
        if (command == "advertise") {
            const int32_t code =
                AdvertiseQuillonService(u"PeerSvc", u"PROCESS", u"KQ", u"1.0", nullptr, 0, nullptr, &ad);
            uint16_t port = 0;
            void* object = nullptr;
            if (ad != nullptr && ad->QueryInterface(QuillonAd::kIid, &object) == 0) {
                port = ntohs(static_cast<QuillonAd*>(object)->Manager()->Transport()->LocalPort());
                static_cast<QuillonAd*>(object)->Release();
            }
            WriteLine(kReplyFd, "ad " + std::to_string(code) + " " + std::to_string(port));
        } else if (command == "unregister" && ad != nullptr) {
            WriteLine(kReplyFd, "unregistered " +
                                    std::to_string(ad->Unregister(u"PeerSvc", u"PROCESS", u"KQ", u"1.0", nullptr, 0)));
        } else if (command == "release" && ad != nullptr) {
            ad->Release();
            ad = nullptr;
            WriteLine(kReplyFd, "released");
        } else if (command == "quit") {
            break;
        } else {
            WriteLine(kReplyFd, "unknown");
        }
    }
    if (ad != nullptr) ad->Release();
    own->Release();
    MainSocket::Shutdown();
    QnSetAdvertiseWait(pl::INFINITE);
    WriteLine(kReplyFd, "bye");
}

} // namespace
