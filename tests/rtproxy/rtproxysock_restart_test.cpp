// The network-connection layer over the RT proxy started, used, stopped and
// started again in one process, each time on a thread of its own as a
// server's thread: the second start behaves as the first. Each instance has
// its own in-process host side with real sockets; its peers are Linux
// sockets on 127.0.0.1.

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "hostproxy/handlers.h"
#include "hostproxy/hostproxy.h"
#include "mgsource/network/connect.h"
#include "rtproxy/rtproxy.h"
#include "rtproxy/rtproxysock.h"
#include "tests/mgsource/nc_test_util.h"
#include "tests/rtproxy/rtproxy_test_util.h"

namespace {

using qxtest::nc::Completions;

constexpr int kConnections = 4;
constexpr int kRounds = 8;
constexpr int kWaitMs = 10000;

// What one instance did: its exchanges, the requests its host side ran for
// them, and how many completions ran on a thread other than the one that
// started and serves the layer.
struct Instance {
    int exchanges = 0;
    uint64_t requests = 0;
    int elsewhere = 0;
    int completions = 0;
};

// Serves kRounds rounds of one request and reply on each of kConnections
// connections (reads that complete on any byte, so that they go ahead
// through the proxy) on the layer the calling thread started.
void ServeRounds(hostproxy::Server& host, Instance* out) {
    const pl::DWORD me = pl::GetCurrentThreadId();
    uInt16 port = 0;
    const uInt32 listener = qxtest::nc::ListenLoopback(&port);
    std::vector<int> peers;
    std::vector<uInt32> conns;
    struct Closer {
        std::vector<int>& fds;
        ~Closer() {
            for (int fd : fds)
                close(fd);
        }
    } closer{peers};
    for (int i = 0; i < kConnections; ++i) {
        peers.push_back(qxtest::nc::RawConnect(port));
        timeval tv{10, 0};
        setsockopt(peers.back(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
        Completions accepted;
        uInt32 conn = 0;
        NCAddr from{};
        const MgErr err = NCWaitOnListen(listener, kWaitMs, Completions::Callback, accepted.Data(), &conn, &from);
        if (err == kNCErrPending) {
            ASSERT_TRUE(qxtest::nc::PumpUntil([&] { return accepted.Count() == 1; }, kWaitMs));
            conn = accepted.At(0).evt.u.accept.newConn;
            ++out->completions;
            if (accepted.At(0).thread != me) ++out->elsewhere;
        } else {
            ASSERT_EQ(err, 0);
        }
        ASSERT_NE(conn, 0u);
        conns.push_back(conn);
    }
    const uint64_t before = host.GetStats().requests;
    for (int round = 0; round < kRounds; ++round) {
        Completions reads, writes;
        std::vector<std::vector<uChar>> got(kConnections, std::vector<uChar>(16));
        for (int i = 0; i < kConnections; ++i) {
            int32 len = 16;
            ASSERT_EQ(NCRead2(conns[size_t(i)], got[size_t(i)].data(), &len, kWaitMs, Completions::Callback,
                              reads.Data(), kNCReadImmediate),
                      kNCErrPending);
        }
        for (int fd : peers)
            ASSERT_EQ(send(fd, "ask", 3, 0), 3);
        ASSERT_TRUE(qxtest::nc::PumpUntil([&] { return reads.Count() == size_t(kConnections); }, kWaitMs));
        for (size_t k = 0; k < reads.Count(); ++k) {
            const Completions::Entry e = reads.At(k);
            EXPECT_EQ(e.evt.err, 0);
            EXPECT_EQ(e.evt.u.io.done, 3);
            ++out->completions;
            if (e.thread != me) ++out->elsewhere;
        }
        for (size_t i = 0; i < size_t(kConnections); ++i) {
            EXPECT_EQ(std::memcmp(got[i].data(), "ask", 3), 0);
            uChar reply[] = {'o', 'k'};
            int32 len = 2;
            EXPECT_EQ(NCWrite2(conns[i], reply, &len, kWaitMs, Completions::Callback, writes.Data()), 0);
            // The layer's send thread sends it while this thread serves.
            ASSERT_TRUE(qxtest::nc::PumpUntil(
                [&] {
                    pollfd readable{peers[i], POLLIN, 0};
                    return poll(&readable, 1, 0) == 1;
                },
                kWaitMs));
            char back[2] = {};
            EXPECT_EQ(recv(peers[i], back, 2, MSG_DONTWAIT), 2);
            EXPECT_EQ(std::string(back, 2), "ok");
            ++out->exchanges;
        }
    }
    out->requests = host.GetStats().requests - before;
    for (uInt32 conn : conns)
        EXPECT_EQ(NCClose(conn), 0);
    EXPECT_EQ(NCClose(listener), 0);
}

// Starts the layer over the RT proxy and a host side of its own on the
// calling thread, serves, and ends everything it started, the thread
// manager included (the next start's thread becomes the main thread).
void Serve(Instance* out) {
    qxtest::TestWindow window;
    hostproxy::Server host;
    hostproxy::Options opts;
    opts.connectTimeoutMs = 300;
    opts.handler = std::make_shared<hostproxy::HostHandler>();
    ASSERT_EQ(host.Start(window.Name(), opts), 0);
    RTProxyConfig cfg;
    cfg.window = window.Base();
    cfg.connectTimeoutMs = 5000;
    cfg.heartbeatMs = 100;
    EXPECT_TRUE(RTProxyStart(&cfg));
    qxtest::nc::StartNCLayer(nullptr);
    if (!::testing::Test::HasFatalFailure()) ServeRounds(host, out);
    NCExit();
    EndOccurrences();
    WEventQueueInit(0);
    ThExit();
    ProxyShutdown();
    host.Stop();
}

Instance RunOnAThreadOfItsOwn() {
    Instance result;
    std::thread([&result] { Serve(&result); }).join();
    return result;
}

// The second start serves as the first did: every completion on its own
// serving thread (none on a thread of the proxy that answered a read), and
// no more requests to the host side per exchange than the first used.
TEST(RTProxySockRestart, ASecondStartOfTheLayerInOneProcessServesAsTheFirst) {
    testing::internal::CaptureStdout();
    const Instance first = RunOnAThreadOfItsOwn();
    const Instance second = RunOnAThreadOfItsOwn();
    std::string out = testing::internal::GetCapturedStdout();
    if (HasFailure()) printf("%s", out.c_str());
    ASSERT_EQ(first.exchanges, kConnections * kRounds);
    ASSERT_EQ(second.exchanges, kConnections * kRounds);
    EXPECT_EQ(first.elsewhere, 0) << "of " << first.completions;
    EXPECT_EQ(second.elsewhere, 0) << "of " << second.completions;
    // Requests per exchange: a read (ahead) and a send each; how reads and
    // their answers meet varies a little between runs, not between starts.
    EXPECT_GE(first.requests, uint64_t(2 * first.exchanges));
    EXPECT_LE(second.requests, first.requests + first.requests / 4) << first.requests;
}

} // namespace
