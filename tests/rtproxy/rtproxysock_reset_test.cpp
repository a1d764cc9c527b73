// The engine's socket table and its calls nobody waits for while the host
// side is down and after it comes back: the real host side (hostproxy,
// in-process) is stopped and a new one, with no sockets of the last,
// started in its place, as when the host program restarts. Peers are real
// Linux sockets on 127.0.0.1.

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "hostproxy/handlers.h"
#include "hostproxy/hostproxy.h"
#include "rtproxy/rtproxy.h"
#include "rtproxy/rtproxysock.h"
#include "rtproxy/rtproxysocktable.h"
#include "tests/rtproxy/rtproxy_test_util.h"

namespace {

using qxtest::TestWindow;

// The host side with real sockets, recording the type and first word of
// every request it runs.
class RecordingHost : public hostproxy::HostHandler {
public:
    bool Handle(const hostproxy::Request& req, hostproxy::Reply& reply, hostproxy::ReplySink& sink) override {
        {
            std::lock_guard<std::mutex> hold(mLock);
            mSeen.emplace_back(req.type, req.Word(0));
        }
        return HostHandler::Handle(req, reply, sink);
    }
    std::vector<std::pair<uint32_t, uint32_t>> Seen() {
        std::lock_guard<std::mutex> hold(mLock);
        return mSeen;
    }

private:
    std::mutex mLock;
    std::vector<std::pair<uint32_t, uint32_t>> mSeen;
};

// Which numbers the engine's socket table holds.
std::set<QXSocket> TableNumbers() {
    std::set<QXSocket> in;
    RTProxyClient* client = RTProxyGetClient();
    if (!client || !RTProxyLockSocketTable()) return in;
    for (int32 s = 0; s < kRTProxyMaxSockets; ++s)
        if (client->Table().IsValid(s)) in.insert(QXSocket(s));
    RTProxyUnlockSocketTable();
    return in;
}

class RTProxySockReset : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(StartHost());
        RTProxyConfig cfg;
        cfg.window = window.Base();
        cfg.connectTimeoutMs = 5000;
        cfg.heartbeatMs = 100;
        testing::internal::CaptureStdout();
        ASSERT_TRUE(RTProxyStart(&cfg));
        ASSERT_EQ(ProxyInit(), 1);
        QXWSAData wsa;
        ASSERT_EQ(QXWS_WSAStartup(0x0101, &wsa), 0);
    }
    void TearDown() override {
        ProxyShutdown();
        if (server) server->Stop();
        std::string out = testing::internal::GetCapturedStdout();
        if (HasFailure()) printf("%s", out.c_str());
    }
    // A new host side with no sockets of the last one.
    bool StartHost() {
        host = std::make_shared<RecordingHost>();
        server = std::make_unique<hostproxy::Server>();
        hostproxy::Options opts;
        opts.connectTimeoutMs = 300;
        opts.handler = host;
        return server->Start(window.Name(), opts) == 0;
    }
    // Stops the host side and waits (bounded) until the engine's side has
    // taken the connection down for its reset.
    bool StopHost() {
        server->Stop();
        RTProxyClient* client = RTProxyGetClient();
        for (int i = 0; i < 10000; ++i) {
            if (client && !client->Channel()->IsUp()) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        return false;
    }
    // The next host side, once the engine has negotiated with it.
    bool RestartHost() {
        const uInt32 resets = RTProxyGetClient()->Resets();
        if (!StartHost() || !server->WaitNegotiations(1, 20000)) return false;
        for (int i = 0; i < 10000; ++i) {
            if (RTProxyGetClient()->Resets() > resets) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        return false;
    }

    TestWindow window;
    std::shared_ptr<RecordingHost> host;
    std::unique_ptr<hostproxy::Server> server;
};

// While the host side is down, sockets made meanwhile get local numbers and
// closes (waited for or not) free theirs: four threads open and close
// sockets at once, so a number freed a second time after being handed out
// again would be handed out twice, or missing from the table. The table
// holds exactly the sockets kept, before and after the next host side
// comes, which re-creates exactly those; every one closes afterwards.
TEST_F(RTProxySockReset, ClosesWhileTheHostSideIsDownFreeEachNumberOnce) {
    ASSERT_TRUE(StopHost());
    std::mutex lock;
    std::set<QXSocket> held;
    int twice = 0, failed = 0;
    auto work = [&](int id) {
        int kept = 0;
        for (int i = 0; i < 300; ++i) {
            const QXSocket s = QXWS_socket(kQXAfInet, kQXSockStream, kQXIpProtoTcp);
            if (s == kQXInvalidSocket) {
                std::lock_guard<std::mutex> hold(lock);
                ++failed;
                continue;
            }
            {
                std::lock_guard<std::mutex> hold(lock);
                if (!held.insert(s).second) ++twice;
                if (i % 3 == 0 && kept < 8) {
                    ++kept;
                    continue;
                }
                held.erase(s); // free for others from the close on
            }
            const int32 rc = (i + id) % 2 ? RTProxyCloseSocketNoWait(s) : QXWS_closesocket(s);
            if (rc != 0) {
                std::lock_guard<std::mutex> hold(lock);
                ++failed;
            }
        }
    };
    std::vector<std::thread> threads;
    for (int id = 0; id < 4; ++id)
        threads.emplace_back(work, id);
    for (std::thread& t : threads)
        t.join();
    EXPECT_EQ(twice, 0);
    EXPECT_EQ(failed, 0);
    EXPECT_EQ(held.size(), 32u);
    EXPECT_EQ(TableNumbers(), held);

    ASSERT_TRUE(RestartHost());
    EXPECT_EQ(server->GetStats().replaySockets, uint32_t(held.size()));
    EXPECT_EQ(TableNumbers(), held);
    for (QXSocket s : held)
        EXPECT_EQ(QXWS_closesocket(s), 0) << s;
    EXPECT_TRUE(TableNumbers().empty());
}

} // namespace
