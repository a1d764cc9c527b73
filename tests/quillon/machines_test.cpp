// Three machines find each other by broadcast: this test process's
// classified-ads server at 127.0.x.2 and two more engine processes at
// 127.0.x.3 and 127.0.x.4 (this program again, running only its machine
// test), each broadcasting to the other two through its host side. The
// test starts them, asks them for their broadcast tables through a pipe and
// ends them.

#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <string>
#include <vector>

#include "peer_process.h"
#include "quillon/classifieds.h"
#include "quillon/mainsocket.h"
#include "quillon/masterserver.h"
#include "quillon/quillonad.h"
#include "quillon_machine.h"

namespace {

using qntest::Eventually;
using qntest::kCommandFd;
using qntest::kReplyFd;
using qntest::Machine;
using qntest::ReadLine;
using qntest::WriteLine;

std::string Narrow(const std::u16string& s) {
    std::string out;
    for (char16_t c : s)
        out.push_back(char(c));
    return out;
}

// The names of a broadcast table, sorted, joined by spaces.
std::string Joined(const std::vector<MachineEntry>& entries) {
    std::vector<std::string> names;
    for (const MachineEntry& e : entries)
        names.push_back(Narrow(e.name));
    std::sort(names.begin(), names.end());
    std::string out;
    for (const std::string& n : names)
        out += (out.empty() ? "" : " ") + n;
    return out;
}

// Another machine: this program running the machine test at 127.0.x.host.
class MachineProcess : public qntest::PeerProcess {
public:
    bool Start(int x, int host) {
        return PeerProcess::Start("ThreeMachinesPeer.DISABLED_Serve",
                                  {"QN_PEER_SUBNET=" + std::to_string(x), "QN_PEER_HOST=" + std::to_string(host)});
    }
    // Asks for the broadcast table until it is want (bounded): the last
    // answer.
    std::string TableBecomes(const std::string& want) {
        std::string got;
        for (int i = 0; i < 300; ++i) {
            got = Ask("table");
            if (got == want) return got;
            usleep(20000);
        }
        return got;
    }
};

std::atomic<LocalMasterServer*> gLocal{nullptr};
const QnMasterServerMakers kCaptureLocal{
    [](QuillonClassifieds* server, const char16_t* machine) -> IQnMasterServer* {
        LocalMasterServer* m = QnNewLocalMasterServer(server, machine);
        gLocal = m;
        return m;
    },
    [](QuillonClassifieds* server, const char16_t* machine, bool) -> IQnMasterServer* {
        return QnNewRemoteMasterServer(server, machine);
    },
    QnReadMasterSettings,
};

class ThreeMachinesTest : public Machine {
protected:
    ThreeMachinesTest() {
        peerHost = 5;
        alsoBroadcastTo = {3, 4};
    }
    void TearDown() override {
        if (server != nullptr) server->Release();
        if (local != nullptr) local->Release();
        QnSetMasterServerMakers(nullptr);
        gLocal = nullptr;
        MainSocket::Shutdown();
        QnSetAdvertiseWait(pl::INFINITE);
        Machine::TearDown();
    }
    IQuillonClassifieds* server = nullptr;
    LocalMasterServer* local = nullptr;
};

// Each local master server learns the other two machines by broadcast,
// whichever started first; a machine that shuts down leaves the others'
// broadcast tables.
TEST_F(ThreeMachinesTest, LocalMasterServersFindEachOtherAndWithdraw) {
    const std::string two = qnraw::Dotted(x, 2), three = qnraw::Dotted(x, 3), four = qnraw::Dotted(x, 4);
    if (!qnraw::PortFree(qnraw::Address(x, 4), qnraw::kPort)) GTEST_SKIP() << "127.0.x.4:2343 is taken";
    MachineProcess m3, m4;
    ASSERT_TRUE(m3.Start(x, 3));
    ASSERT_EQ(m3.Read(), "ready 0");
    ASSERT_TRUE(m4.Start(x, 4));
    ASSERT_EQ(m4.Read(), "ready 0");
    QnSetAdvertiseWait(10000);
    QnSetMasterServerMakers(&kCaptureLocal);
    ASSERT_EQ(CreateQuillonClassifieds(&server), 0);
    local = gLocal.load();
    ASSERT_NE(local, nullptr);
    local->AddRef();

    EXPECT_EQ(m3.TableBecomes(two + " " + four), two + " " + four);
    EXPECT_EQ(m4.TableBecomes(two + " " + three), two + " " + three);
    EXPECT_TRUE(Eventually([&] { return Joined(local->Broadcast()) == three + " " + four; }, 30000))
        << Joined(local->Broadcast());

    EXPECT_EQ(m3.Ask("quit"), "bye");
    EXPECT_EQ(m3.Finish(), 0);
    EXPECT_TRUE(Eventually([&] { return Joined(local->Broadcast()) == four; }, 30000)) << Joined(local->Broadcast());
    EXPECT_EQ(m4.TableBecomes(two), two);

    // The test's reference keeps the server: stopping need not wait for it.
    static_cast<QuillonClassifieds*>(server)->SetStopWait(0);
    EXPECT_EQ(server->Release(), 0);
    server = nullptr;
    EXPECT_EQ(m4.TableBecomes(""), "");
    EXPECT_EQ(m4.Ask("quit"), "bye");
    EXPECT_EQ(m4.Finish(), 0);
}

// Another machine: its own server at 127.0.x.N, scripted through its pipes.
class ThreeMachinesPeer : public Machine {
protected:
    ThreeMachinesPeer() {
        const char* subnet = std::getenv("QN_PEER_SUBNET");
        const char* host = std::getenv("QN_PEER_HOST");
        x = subnet != nullptr ? std::atoi(subnet) : 0;
        engineHost = host != nullptr ? std::atoi(host) : 3;
        peerHost = engineHost + 3;
        for (int h : {2, 3, 4})
            if (h != engineHost) alsoBroadcastTo.push_back(h);
    }
};

TEST_F(ThreeMachinesPeer, DISABLED_Serve) {
    ASSERT_NE(std::getenv("QN_PEER_SUBNET"), nullptr);
    QnSetAdvertiseWait(10000);
    QnSetMasterServerMakers(&kCaptureLocal);
    IQuillonClassifieds* own = nullptr;
    const int32_t created = CreateQuillonClassifieds(&own);
    LocalMasterServer* local = gLocal.load();
    ASSERT_TRUE(WriteLine(kReplyFd, "ready " + std::to_string(created == 0 && local != nullptr ? 0 : 1)));
    ASSERT_EQ(created, 0);
    for (int i = 0; i < 10000; ++i) {
        std::string command;
        if (!ReadLine(kCommandFd, &command, 120000)) break;
        if (command == "table")
            WriteLine(kReplyFd, Joined(local->Broadcast()));
        else if (command == "quit")
            break;
        else
            WriteLine(kReplyFd, "unknown");
    }
    own->Release();
    QnSetMasterServerMakers(nullptr);
    MainSocket::Shutdown();
    QnSetAdvertiseWait(pl::INFINITE);
    WriteLine(kReplyFd, "bye");
}

} // namespace
