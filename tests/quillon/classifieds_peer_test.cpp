// Two owners of port 2343: this test process's classified-ads server at
// 127.0.x.2 and a second engine process at 127.0.x.3 (this program again,
// running only its peer test), which the test starts, scripts through a pipe
// and ends. The raw peer stands at 127.0.x.4.

#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <vector>

#include "peer_process.h"
#include "quillon/buffer.h"
#include "quillon/classifieds.h"
#include "quillon/mainsocket.h"
#include "quillon/quillonad.h"
#include "quillon/realsocket.h"
#include "quillon_machine.h"

namespace {

using Bytes = std::vector<uint8_t>;
using qntest::kCommandFd;
using qntest::kReplyFd;
using qntest::Machine;
using qntest::ReadLine;
using qntest::WriteLine;

// Checks that an ad held by one machine's server can be found from another machine but not changed
// from there. TwoServersTest opens a client socket to the second engine's server and compares raw
// replies with bytes built by the helpers here. TwoServersPeer is the child's side, a loop that
// answers text commands. The two run in lockstep: the parent reads "ready" before it connects, and
// reads each reply line before it asks the server what changed.
Bytes Ad(uint8_t command, const std::u16string& name, const std::u16string& service, uint16_t port) {
    Buffer b;
    b.Append(&command, 1);
    WriteAdRecord(b, name, service, AdEntry(port, u"KQ", u"1.0", nullptr, 0));
    return Bytes(b.Data(), b.Data() + b.Size());
}

// The code follows 0xFF in little-endian order: 0x8ABC0005 gives FF 05 00 BC 8A.
Bytes Error(uint32_t code) {
    return {0xFF, uint8_t(code), uint8_t(code >> 8), uint8_t(code >> 16), uint8_t(code >> 24)};
}

class TwoServersTest : public Machine {
protected:
    // Host 3 belongs to the second engine here, so the raw peer moves to 4.
    TwoServersTest() { peerHost = 4; }
    void SetUp() override {
        Machine::SetUp();
        // A fatal assertion in the base SetUp returns only from that function, so it is checked
        // for here.
        if (HasFatalFailure()) return;
        QnSetAdvertiseWait(10000);
        ASSERT_EQ(CreateQuillonClassifieds(&server), 0);
    }
    // Runs even when SetUp or the test stopped early, hence the null checks.
    void TearDown() override {
        if (end != nullptr) end->Release();
        if (server != nullptr) server->Release();
        MainSocket::Shutdown();
        QnSetAdvertiseWait(pl::INFINITE);
        Machine::TearDown();
    }
    // Needs an open end. A failed send or receive gives an empty result, which no expected reply
    // equals.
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
    qntest::PeerProcess other;
    ASSERT_TRUE(other.Start("TwoServersPeer.DISABLED_Serve", {"QN_PEER_SUBNET=" + std::to_string(x)}));
    ASSERT_EQ(other.Read(), "ready 0") << "the second engine's server did not start";
    const std::string there = qnraw::Dotted(x, 3);
    const std::u16string machine(there.begin(), there.end());
    ASSERT_EQ(NewQuillonClientSocket(nullptr, machine.c_str(), kQnClassAdsName, kQnClassAdsService, nullptr, &end), 0);
    EXPECT_EQ(Ask(Ad(FIND_AD_CMD, u"PeerSvc", u"PROCESS", 0)), Error(0x8ABC0005));

    const std::string placed = other.Ask("advertise");
    // rfind at position 0 is a prefix test, so a nonzero code stops here. From "ad 0 4321",
    // substr(5) leaves "4321".
    ASSERT_EQ(placed.rfind("ad 0 ", 0), 0u) << placed;
    const uint16_t port = uint16_t(std::stoi(placed.substr(5)));
    const Bytes found = Ask(Ad(FIND_AD_CMD, u"peersvc", u"process", 0));
    ASSERT_FALSE(found.empty());
    // The reply repeats the names as the request spelled them, not as they were placed. The peer
    // reports its port in host order, while the record carries network order, hence htons.
    EXPECT_EQ(found, Ad(FIND_AD_RSP, u"peersvc", u"process", htons(port)));
    EXPECT_EQ(Ask(Ad(PLACE_AD_CMD, u"Mine", u"SVC", 0x1234)), Error(0x8ABC0003));
    // Names the ad's real port, so the refusal cannot come from a port mismatch.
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
        // A constructor cannot use ASSERT macros, so a missing variable becomes 0 here and the
        // test body reports it.
        x = subnet != nullptr ? std::atoi(subnet) : 0;
        engineHost = 3;
        peerHost = 5;
    }
};

// The DISABLED_ prefix keeps googletest from running this in an ordinary run.
TEST_F(TwoServersPeer, DISABLED_Serve) {
    ASSERT_NE(std::getenv("QN_PEER_SUBNET"), nullptr);
    QnSetAdvertiseWait(10000);
    IQuillonClassifieds* own = nullptr;
    const int32_t created = CreateQuillonClassifieds(&own);
    // Sent before the assertion, so the parent reads the failure code instead of waiting for a
    // line.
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
                // QueryInterface added a reference; ad keeps its own.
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
            // Also answers "unregister" and "release" when no ad is held, so a null ad is not
            // used.
            WriteLine(kReplyFd, "unknown");
        }
    }
    if (ad != nullptr) ad->Release();
    own->Release();
    MainSocket::Shutdown();
    QnSetAdvertiseWait(pl::INFINITE);
    // The answer to "quit", sent last so that the parent reads it only after the server and
    // sockets are shut down.
    WriteLine(kReplyFd, "bye");
}

} // namespace
