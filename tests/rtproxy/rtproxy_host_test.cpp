// RT proxy client transport end to end against the real host side: the
// hostproxy library in-process, and the qxhostproxy program in a process of
// its own. The requests are written here from the WinSock request formats
// (WSAStartup, WSACleanup, socket), independently of both sides' code.

#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>

#include "hostproxy/hostproxy.h"
#include "rtproxy/rtproxy.h"
#include "tests/rtproxy/rtproxy_test_util.h"

extern char** environ;

namespace {

using qxtest::TestWindow;

// WSAStartup: request the version (2 bytes); reply result, 400 bytes of
// WSADATA, error.
struct StartupRequest : RTProxyRequest {
    explicit StartupRequest(uInt16 version) : RTProxyRequest(0x1002e), mVersion(version) {}
    void Marshal(RTProxyStream& ch, int32* status, uInt32* counter, uInt8 measureOnly) override {
        uInt8 v[2] = {uInt8(mVersion), uInt8(mVersion >> 8)};
        ch.WriteFramed(status, v, 2, counter, measureOnly);
    }
    void Unmarshal(RTProxyStream& ch, int32* status) override {
        mResult = int32(ch.ReadU32(status));
        ch.ReadFramed(status, mData, sizeof(mData));
        mError = int32(ch.ReadU32(status));
    }
    uInt16 mVersion;
    uInt8 mData[400] = {};
    int32 mResult = -1;
    int32 mError = 10050;
};

struct CleanupRequest : RTProxyRequest {
    CleanupRequest() : RTProxyRequest(0x1002c) {}
    void Unmarshal(RTProxyStream& ch, int32* status) override {
        mResult = int32(ch.ReadU32(status));
        mError = int32(ch.ReadU32(status));
    }
    int32 mResult = -1;
    int32 mError = 10050;
};

// socket(af, type, protocol): the host's core layer does not serve it and
// answers without payload.
struct SocketRequest : RTProxyRequest {
    SocketRequest() : RTProxyRequest(0x1002a) {}
    void Marshal(RTProxyStream& ch, int32* status, uInt32* counter, uInt8 measureOnly) override {
        ch.WriteU32(status, 2, counter, measureOnly);
        ch.WriteU32(status, 1, counter, measureOnly);
        ch.WriteU32(status, 6, counter, measureOnly);
    }
    void Unmarshal(RTProxyStream& ch, int32* status) override {
        mResult = int32(ch.ReadU32(status));
        mError = int32(ch.ReadU32(status));
    }
    int32 mResult = -1;
    int32 mError = 10050;
};

void ExpectStartupAnswered(const StartupRequest& r) {
    EXPECT_EQ(r.mResult, 0);
    EXPECT_EQ(r.mError, 0);
    EXPECT_EQ(r.mData[0], 1); // WinSock 1.1 granted
    EXPECT_EQ(r.mData[1], 1);
    EXPECT_STREQ(reinterpret_cast<const char*>(r.mData + 4), "Kelquin RTProxy");
}

class RTProxyWithHost : public ::testing::Test {
protected:
    void SetUp() override {
        hostproxy::Options opts;
        opts.connectTimeoutMs = 300;
        ASSERT_EQ(server.Start(window.Name(), opts), 0);
        RTProxyConfig cfg;
        cfg.window = window.Base();
        cfg.connectTimeoutMs = 5000;
        cfg.heartbeatMs = 100;
        cfg.retryPauseMs = 2000; // after a refused negotiation
        testing::internal::CaptureStdout();
        ASSERT_TRUE(RTProxyStart(&cfg));
    }
    void TearDown() override {
        RTProxyStop();
        server.Stop();
        out = testing::internal::GetCapturedStdout();
        if (HasFailure()) printf("%s", out.c_str()); // the failure messages were captured too
    }
    TestWindow window;
    hostproxy::Server server;
    std::string out;
};

TEST_F(RTProxyWithHost, StartupCleanupAndAReplyWithoutPayload) {
    StartupRequest s(0x0101);
    ASSERT_TRUE(RTProxyCall(s));
    ExpectStartupAnswered(s);
    SocketRequest sock;
    ASSERT_TRUE(RTProxyCall(sock));
    EXPECT_EQ(sock.mResult, -1);
    EXPECT_EQ(sock.mError, 10050);
    CleanupRequest c;
    ASSERT_TRUE(RTProxyCall(c));
    EXPECT_EQ(c.mResult, 0);
    EXPECT_EQ(c.mError, 0);
    hostproxy::Stats st = server.GetStats();
    EXPECT_EQ(st.clientMajor, 2u);
    EXPECT_EQ(st.clientMinor, 2u);
    EXPECT_GE(st.requests, 3u);
    EXPECT_EQ(RTProxyGetClient()->Resets(), 0u);
}

TEST_F(RTProxyWithHost, IdleBatchesReachTheHost) {
    ASSERT_TRUE(server.WaitNegotiations(1, 5000));
    // Bounded: the client's 100 ms heartbeat brings batches without requests.
    for (int i = 0; i < 5000 && server.GetStats().requestBatches < 3; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    EXPECT_GE(server.GetStats().requestBatches, 3u);
    EXPECT_EQ(server.GetStats().requests, 0u);
}

// A WSAStartup whose reply is read only once the client is stopping: its
// unmarshal holds the reader until the stop's abort byte is set.
struct HeldStartupRequest : StartupRequest {
    explicit HeldStartupRequest(RTProxyClient* c) : StartupRequest(0x0101), client(c) {}
    void Unmarshal(RTProxyStream& ch, int32* status) override {
        reading.store(true);
        for (int i = 0; i < 30000 && !client->Aborted(); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        StartupRequest::Unmarshal(ch, status);
    }
    RTProxyClient* client;
    std::atomic<bool> reading{false};
};

// A stop that cuts the reading of a reply batch short, then a new client on
// the same host side: it adopts the host side's number and negotiates with
// no reset on either side; its calls are answered.
TEST_F(RTProxyWithHost, ANewClientAfterAStopThatCutAReplyShortNegotiatesCleanly) {
    ASSERT_TRUE(server.WaitNegotiations(1, 5000));
    HeldStartupRequest held(RTProxyGetClient());
    std::thread caller([&] { RTProxyCall(held); });
    for (int i = 0; i < 10000 && !held.reading.load(); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    ASSERT_TRUE(held.reading.load()) << "the reply was not read";
    RTProxyStop();
    caller.join();
    const uint64_t resets = server.GetStats().resets;
    RTProxyConfig cfg;
    cfg.window = window.Base();
    cfg.connectTimeoutMs = 5000;
    ASSERT_TRUE(RTProxyStart(&cfg));
    for (int i = 0; i < 3; ++i) {
        StartupRequest s(0x0101);
        ASSERT_TRUE(RTProxyCall(s));
        ExpectStartupAnswered(s);
    }
    EXPECT_EQ(RTProxyGetClient()->Resets(), 0u);
    EXPECT_EQ(RTProxyGetClient()->Connections(), 1u);
    // The host side's numbering, which the client follows (the statistics
    // may lag the batch a moment).
    const uInt32 seq = RTProxyGetClient()->ServerSequence();
    EXPECT_TRUE(server.WaitStats([&](const hostproxy::Stats& s) { return s.serverSequence >= seq; }, 5000));
    hostproxy::Stats st = server.GetStats();
    EXPECT_EQ(st.negotiations, 2u);
    EXPECT_EQ(st.newEngines, 1u); // its batch counter started again
    // The host side's one reset: the new client's connect.
    EXPECT_LE(st.resets, resets + 1);
    const std::string log = testing::internal::GetCapturedStdout();
    testing::internal::CaptureStdout(); // for TearDown
    if (HasFailure()) printf("%s", log.c_str());
    EXPECT_EQ(log.find("LOCAL"), std::string::npos) << log;
    EXPECT_EQ(log.find("Setting proxy reset"), std::string::npos) << log;
}

// Faults of the host side: the client resets, reconnects, replays and sends
// the request again; the answer still arrives.
class RTProxyHostFault : public RTProxyWithHost, public ::testing::WithParamInterface<hostproxy::Fault> {};

TEST_P(RTProxyHostFault, ResetReconnectAndReissue) {
    ASSERT_TRUE(server.WaitNegotiations(1, 5000));
    {
        StartupRequest warm(0x0101); // both sides are serving
        ASSERT_TRUE(RTProxyCall(warm));
    }
    ASSERT_EQ(RTProxyLockSocketTable(), 1);
    RTProxySocketTable& t = RTProxyGetClient()->Table();
    t.Open(9);
    t.RecordCreation(9, 2, 2, 17);
    uInt8 addr[16] = {2, 0, 0x30, 0x39};
    t.RecordBoundAddress(9, addr);
    RTProxyUnlockSocketTable();
    server.InjectFault(GetParam());
    for (int i = 0; i < 3; ++i) {
        StartupRequest s(0x0101);
        ASSERT_TRUE(RTProxyCall(s));
        ExpectStartupAnswered(s);
    }
    // The fault's batch may be read (and the reset counted) by the service
    // thread after the calls have their answers.
    for (int i = 0; i < 10000 && RTProxyGetClient()->Resets() < 1u; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    EXPECT_GE(RTProxyGetClient()->Resets(), 1u);
    hostproxy::Stats st = server.GetStats();
    EXPECT_GE(st.negotiations, 2u);
    EXPECT_EQ(st.replaySockets, 1u);
}

INSTANTIATE_TEST_SUITE_P(Faults, RTProxyHostFault,
                         ::testing::Values(hostproxy::Fault::kCorruptCrc, hostproxy::Fault::kWrongSequence,
                                           hostproxy::Fault::kUnknownId, hostproxy::Fault::kRestart));

// A host side answering version 3 at the next negotiation: calls fail with
// 10050 at once; the client keeps asking in the background, so it uses the
// host side again once it answers version 2 instead of giving up for good.
TEST_F(RTProxyWithHost, VersionThreeAtReconnectionFailsCallsUntilTheHostSideIsBack) {
    StartupRequest first(0x0101);
    ASSERT_TRUE(RTProxyCall(first));
    server.InjectFault(hostproxy::Fault::kVersion3);
    server.InjectFault(hostproxy::Fault::kRestart);
    for (int i = 0; i < 10000 && RTProxyGetClient()->Ready(); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    EXPECT_FALSE(RTProxyGetClient()->Ready());
    StartupRequest s(0x0101);
    EXPECT_FALSE(RTProxyCall(s));
    EXPECT_EQ(s.mResult, -1);
    EXPECT_EQ(s.mError, 10050);
    // The fault answers one negotiation only.
    for (int i = 0; i < 60000 && !RTProxyGetClient()->Ready(); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    ASSERT_TRUE(RTProxyGetClient()->Ready());
    StartupRequest again(0x0101);
    ASSERT_TRUE(RTProxyCall(again));
    ExpectStartupAnswered(again);
}

#ifdef QX_HOSTPROXY_PROGRAM
// The external program attached to our window by name.
TEST(RTProxyExternalHost, ProgramServesTheEngineWindow) {
    TestWindow window;
    std::string name = window.Name();
    const char* argv[] = {QX_HOSTPROXY_PROGRAM, "--window", name.c_str(), "--connect-timeout", "300", nullptr};
    pid_t pid = 0;
    ASSERT_EQ(posix_spawn(&pid, QX_HOSTPROXY_PROGRAM, nullptr, nullptr, const_cast<char**>(argv), environ), 0);
    RTProxyConfig cfg;
    cfg.window = window.Base();
    cfg.connectTimeoutMs = 10000;
    testing::internal::CaptureStdout();
    ASSERT_TRUE(RTProxyStart(&cfg));
    StartupRequest s(0x0101);
    EXPECT_TRUE(RTProxyCall(s));
    ExpectStartupAnswered(s);
    CleanupRequest c;
    EXPECT_TRUE(RTProxyCall(c));
    EXPECT_EQ(c.mResult, 0);
    RTProxyStop();
    testing::internal::GetCapturedStdout();
    kill(pid, SIGTERM);
    int wstatus = 0;
    ASSERT_EQ(waitpid(pid, &wstatus, 0), pid);
    EXPECT_TRUE(WIFEXITED(wstatus));
    EXPECT_EQ(WEXITSTATUS(wstatus), 0);
}
#endif

} // namespace
