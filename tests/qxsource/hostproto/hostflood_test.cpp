// The host connection under load, every flood bounded in count and time:
// pings acknowledged in order, many newcomers refused without leaking a
// proxy socket, posts from many threads across reconnects and a shutdown,
// and a host that stops reading.

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "qxsource/conn/rtopcodes.h"
#include "tests/qxsource/hostproto/host_engine_fixture.h"
#include "tests/support/report_capture.h"

namespace {

using qxtest::HostClient;
using qxtest::HostPacket;

class HostFloodTest : public qxtest::HostEngineTest {};

TEST_F(HostFloodTest, TenThousandPingsAreAcknowledgedInOrder) {
    ASSERT_NO_FATAL_FAILURE(StartEngine());
    HostClient h;
    ASSERT_NO_FATAL_FAILURE(Login(h));
    HostPacket request;
    ASSERT_TRUE(h.WaitFor(kOpRequestErrorList, &request));
    constexpr int kTotal = 10000, kWindow = 250;
    int acked = 0;
    uint32_t expected = h.NextSequence();
    for (int sent = 0; sent < kTotal; sent += kWindow) {
        for (int i = 0; i < kWindow; ++i)
            h.Send(kOpPing);
        for (int i = 0; i < kWindow; ++i) {
            HostPacket p;
            ASSERT_TRUE(h.ReadPacket(&p)) << "after " << acked << " acks";
            ASSERT_EQ(p.Op(), kOpPingAck);
            ASSERT_EQ(p.w[4], expected++);
            ++acked;
        }
    }
    EXPECT_EQ(acked, kTotal);
}

TEST_F(HostFloodTest, AThousandNewcomersAreRefusedWithoutLeakingSockets) {
    ASSERT_NO_FATAL_FAILURE(StartEngine());
    HostClient first;
    ASSERT_NO_FATAL_FAILURE(Login(first));
    ASSERT_TRUE(first.Ping());
    const int32 ncBase = Get<int32>([] { return NCConnectionCount(); });
    const int32 hostBase = HostSocketsOpen();
    constexpr int kThreads = 4, kEach = 250;
    std::atomic<int> busy{0}, failed{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([&] {
            for (int i = 0; i < kEach; ++i) {
                HostClient h;
                if (!Connect(h)) {
                    failed.fetch_add(1);
                    continue;
                }
                uint8_t rec[76];
                if (h.ReadBytes(rec, sizeof rec) && qxtest::DecodeRecord(rec).status == 0x20) busy.fetch_add(1);
                if (!h.WaitClosed()) failed.fetch_add(1000000); // a newcomer left open
            }
        });
    for (auto& t : threads)
        t.join();
    EXPECT_LT(failed.load(), 1000000);
    EXPECT_GT(busy.load(), 0);
    EXPECT_EQ(busy.load() + failed.load(), kThreads * kEach);
    // Every refused stream is closed on both sides of the proxy.
    EXPECT_TRUE(qxtest::WaitUntil([&] { return Get<int32>([] { return NCConnectionCount(); }) == ncBase; },
                                  qxtest::kEngineWaitMs));
    EXPECT_TRUE(qxtest::WaitUntil([&] { return HostSocketsOpen() == hostBase; }, qxtest::kEngineWaitMs));
    // The first host got a ping per newcomer and is still served.
    EXPECT_TRUE(first.Ping(nullptr, qxtest::kEngineWaitMs));
    int pings = 0;
    for (auto& p : first.Inbox())
        pings += p.Op() == kOpPingFromEQX;
    EXPECT_EQ(pings, busy.load());
}

// Posters on eight threads while hosts come and go and the listener shuts
// down: every post finds a live connection or none (ASan checks the rest).
TEST_F(HostFloodTest, PostsFromManyThreadsAcrossReconnectsAndShutdown) {
    ASSERT_NO_FATAL_FAILURE(StartEngine());
    std::atomic<bool> stop{false};
    std::atomic<long> posted{0};
    // The posters run until the test has seen what it needs, however long
    // the rounds take on a busy machine (a fixed number of posts could run
    // out before the shutdown), and are stopped on every way out.
    std::vector<std::thread> posters;
    struct Joiner {
        std::atomic<bool>& stop;
        std::vector<std::thread>& threads;
        ~Joiner() {
            stop.store(true);
            for (auto& t : threads)
                if (t.joinable()) t.join();
        }
    } joiner{stop, posters};
    for (int t = 0; t < 8; ++t)
        posters.emplace_back([&, t] {
            for (long i = 0; !stop.load(); ++i) {
                RTProtoMsg m;
                RQXMsgInit(&m, t % 2 ? kOpPingFromEQX : kOpScheduleUpdateDCODisplay, nullptr);
                m.SetM(0, int32(i % 7));
                RQXPostMessage(&m);
                posted.fetch_add(1);
                if (i % 64 == 0) std::this_thread::yield();
            }
        });
    for (int round = 0; round < 5; ++round) {
        HostClient h;
        ASSERT_NO_FATAL_FAILURE(Login(h));
        for (int i = 0; i < 20; ++i) {
            HostPacket p;
            ASSERT_TRUE(h.ReadPacket(&p));
        }
        if (round % 2) {
            h.Send(kOpDisconnect);
            EXPECT_TRUE(h.WaitClosed(qxtest::kEngineWaitMs));
        } else {
            h.Close();
        }
        ASSERT_TRUE(qxtest::WaitUntil([&] { return Get<int32>([] { return RQXProtocolState(); }) == kRQXProtoClosed; },
                                      qxtest::kEngineWaitMs));
    }
    HostClient last;
    ASSERT_NO_FATAL_FAILURE(Login(last));
    // Shut down under the posters, then let them run on against no connection.
    StopEngine();
    const long atShutdown = posted.load();
    EXPECT_TRUE(qxtest::WaitUntil([&] { return posted.load() > atShutdown + 1000; }, qxtest::kEngineWaitMs));
    stop.store(true);
    for (auto& t : posters)
        t.join();
}

TEST_F(HostFloodTest, AHostThatStopsReadingIsClosedAtTheQueueBound) {
    RQXParams p = qxtest::TestParams();
    p.writeQueueLimit = 200;
    ASSERT_NO_FATAL_FAILURE(StartEngine("", p));
    HostClient h;
    ASSERT_NO_FATAL_FAILURE(Login(h));
    qxtest::ReportCapture reports;
    // The host never reads: state changes pile up until the bound.
    std::atomic<bool> stop{false};
    std::thread poster([&] {
        for (int i = 0; i < 1000000 && !stop.load(); ++i) {
            RTProtoMsg m;
            RQXMsgInit(&m, kOpSetVIState, nullptr);
            m.SetM(0, i);
            if (RQXPostMessage(&m) != kMgErrNone) break;
            if (i % 256 == 0) std::this_thread::yield();
        }
    });
    const bool closed = qxtest::WaitUntil(
        [&] { return Get<int32>([] { return RQXProtocolState(); }) == kRQXProtoClosed; }, qxtest::kEngineWaitMs);
    stop.store(true);
    poster.join();
    EXPECT_TRUE(closed);
    EXPECT_TRUE(h.WaitClosed());
    EXPECT_EQ(reports.Count("RQXWritePendingMsges: host write queue full; closing the connection"), 1);
}

TEST_F(HostFloodTest, WidenedListenerWithoutPasswordWarnsAtStartUp) {
    qxtest::ReportCapture reports;
    // 0.0.0.0 is widened; the host side binds it to its own QXRT_BIND
    // (loopback by default).
    ASSERT_NO_FATAL_FAILURE(StartEngine("", qxtest::TestParams(), "0.0.0.0"));
    int warned = 0;
    for (auto& r : reports.Reports())
        warned += r.message.find("no root password is set") != std::string::npos;
    EXPECT_EQ(warned, 1);
    StopEngine();
    reports.Clear();
}

} // namespace
