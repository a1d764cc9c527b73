// One machine of the networking library in the test process: the RT proxy
// with the real host side in-process, bound to 127.0.x.2 of a loopback
// subnet of the test's own, its broadcasts copied to 127.0.x.2 and
// 127.0.x.3; the library's sockets reach it through the engine's WinSock
// entry points, as the application installs them. A raw peer
// (tests/support/qnraw.h) stands at 127.0.x.3.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "hostproxy/handlers.h"
#include "hostproxy/hostproxy.h"
#include "quillon/qnsockseams.h"
#include "quillon/realsocket.h"
#include "quillon/uniqueid.h"
#include "rtproxy/rtproxy.h"
#include "rtproxy/rtproxysock.h"
#include "tests/rtproxy/rtproxy_test_util.h"
#include "tests/support/qnraw.h"
#include "tests/support/seam_scope.h"

namespace qntest {

// The engine's WinSock entry points, as the application installs them.
inline const QnSocketSeams kEngineSockets{QXWS_socket,
                                          QXWS_bind,
                                          QXWS_setsockopt,
                                          QXWS_getsockname,
                                          QXWS_recvfrom,
                                          QXWS_sendto,
                                          QXWS_closesocket,
                                          QXWS_WSAGetLastError,
                                          QXWS_gethostname,
                                          QXWS_gethostbyname,
                                          QXWS_inet_addr,
                                          QXWS_inet_ntoa,
                                          QXWS_EtsTCPGetDeviceHandle,
                                          QXWS_EtsTCPGetDeviceCfg,
                                          RTProxySocketRun,
                                          RTProxyExpectSocketRun};

// Waits, bounded, until pred holds.
template <class Pred> bool Eventually(Pred pred, int ms = 10000) {
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    for (int i = 0; i < 100000; ++i) {
        if (pred()) return true;
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::yield();
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return pred();
}

// The owner of a RealSocket: records every call.
class TestReceiver final : public IRealSocketReceiver {
public:
    struct Call {
        int slot = -1; // 0 ReceivePacket, 1 ProcessPacket, 2 SockConnLost, 3 ConnectionLost
        QXSockAddrIn from{};
        std::vector<uint8_t> bytes;
        Distributor* channel = nullptr;
        int32_t code = 0;
        std::u16string service;
    };
    void ReceivePacket(QXSockAddrIn sender, const uint8_t* bytes, uint32_t length) override {
        Add(Packet(0, sender, bytes, length));
        if (onReceive) onReceive(std::vector<uint8_t>(bytes, bytes + length));
    }
    void ProcessPacket(QXSockAddrIn sender, const uint8_t* bytes, uint32_t length) override {
        if (onProcess) onProcess(std::vector<uint8_t>(bytes, bytes + length));
        Add(Packet(1, sender, bytes, length));
    }
    void SockConnLost(Distributor* channel, const char16_t* service, int32_t code) override {
        Call c;
        c.slot = 2;
        c.channel = channel;
        c.code = code;
        if (service) c.service = service;
        Add(c);
    }
    void ConnectionLost(Distributor* channel, int32_t code) override {
        Call c;
        c.slot = 3;
        c.channel = channel;
        c.code = code;
        Add(c);
    }
    int32_t AddRef() override { return ++refs; }
    int32_t Release() override { return --refs; }

    std::vector<Call> Calls() {
        std::lock_guard<std::mutex> hold(mLock);
        return mCalls;
    }
    std::vector<Call> CallsOf(int slot) {
        std::vector<Call> out;
        for (const Call& c : Calls())
            if (c.slot == slot) out.push_back(c);
        return out;
    }
    void Clear() {
        std::lock_guard<std::mutex> hold(mLock);
        mCalls.clear();
    }

    std::atomic<int32_t> refs{1};
    std::function<void(const std::vector<uint8_t>&)> onProcess;
    // Called on the receive thread after a ReceivePacket is recorded.
    std::function<void(const std::vector<uint8_t>&)> onReceive;

private:
    static Call Packet(int slot, const QXSockAddrIn& from, const uint8_t* bytes, uint32_t length) {
        Call c;
        c.slot = slot;
        c.from = from;
        c.bytes.assign(bytes, bytes + length);
        return c;
    }
    void Add(Call c) {
        std::lock_guard<std::mutex> hold(mLock);
        mCalls.push_back(std::move(c));
    }
    std::mutex mLock;
    std::vector<Call> mCalls;
};

class Machine : public ::testing::Test {
protected:
    void SetUp() override {
        if (x == 0) x = qnraw::PickSubnet(&mClaim);
        ASSERT_NE(x, 0) << "no free loopback subnet";
        engineAddress = qnraw::Address(x, engineHost);
        peerAddress = qnraw::Address(x, peerHost);
        setenv("QXRT_BIND", qnraw::Dotted(x, engineHost).c_str(), 1);
        std::string broadcast = qnraw::Dotted(x, engineHost) + "," + qnraw::Dotted(x, peerHost);
        for (int host : alsoBroadcastTo)
            broadcast += "," + qnraw::Dotted(x, host);
        setenv("QXRT_BROADCAST", broadcast.c_str(), 1);
        char tmpl[] = "/tmp/qx-qn.XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        mRoot = tmpl;
        hostproxy::HostSettings settings = hostproxy::HostSettings::FromEnvironment();
        settings.files.root = mRoot;
        settings.print = [](const std::string&) {};
        hostproxy::Options opts;
        opts.connectTimeoutMs = 300;
        handler = makeHandler ? makeHandler(settings) : std::make_shared<hostproxy::HostHandler>(settings);
        opts.handler = handler;
        ASSERT_EQ(mServer.Start(mWindow.Name(), opts), 0);
        testing::internal::CaptureStdout();
        mCapturing = true;
        ASSERT_NO_FATAL_FAILURE(StartProxy());
        QnForgetMachineForTests();
        peer = std::make_unique<qnraw::Peer>(peerAddress, qnraw::kPort);
        ASSERT_TRUE(peer->Ok());
    }
    void TearDown() override {
        peer.reset();
        // A transport left open outlives the test; its receive loop must not
        // outlive the RT proxy, whose socket numbers the next test's proxy
        // hands out again.
        EXPECT_EQ(RealSocket::OpenTransportsForTests(), 0) << "a transport was left open";
        StopProxy();
        EXPECT_TRUE(Eventually([] { return RealSocket::ReceiveLoopsForTests() == 0; }))
            << "a receive loop outlived the RT proxy";
        mServer.Stop();
        if (mCapturing) {
            std::string out = testing::internal::GetCapturedStdout();
            if (HasFailure()) printf("%s", out.c_str());
        }
        QnForgetMachineForTests();
        unsetenv("QXRT_BIND");
        unsetenv("QXRT_BROADCAST");
        if (!mRoot.empty()) {
            EXPECT_EQ(system(("rm -rf '" + mRoot + "'").c_str()), 0);
        }
        if (mClaim >= 0) close(mClaim);
        mClaim = -1;
    }

    // A server transport socket with its receiver; Stop closes it and waits
    // until it is gone (its last reference let the receiver go).
    RealSocket* Start(TestReceiver& r) {
        auto* rs = new RealSocket(true);
        int32_t hr = rs->Initialize(&r, true);
        EXPECT_EQ(hr, 0);
        if (hr != 0) {
            rs->Release();
            return nullptr;
        }
        return rs;
    }
    static void Stop(RealSocket* rs, TestReceiver& r) {
        rs->Close();
        rs->Release();
        EXPECT_TRUE(Eventually([&] { return r.refs.load() == 1; })) << "the transport socket was not destroyed";
    }

    // After rs's close: the port is free for the next transport (at once, or
    // within a bounded wait when waitForThePort), which serves it (answers a
    // probe tagged tag), and rs goes with its last reference (its receiver r).
    void ExpectTheNextTransportServes(RealSocket* rs, TestReceiver& r, uint16_t tag = 2, bool waitForThePort = false) {
        TestReceiver again;
        RealSocket* after = nullptr;
        if (waitForThePort) {
            ASSERT_TRUE(Eventually([&] {
                auto* candidate = new RealSocket(true);
                if (candidate->Initialize(&again, true) == 0) {
                    after = candidate;
                    return true;
                }
                candidate->Release();
                return false;
            })) << "port 2343 stays taken";
        } else {
            after = Start(again);
            ASSERT_NE(after, nullptr) << "port 2343 is free again";
        }
        ASSERT_TRUE(Probe(tag)) << "the next transport serves";
        Stop(after, again);
        rs->Release();
        EXPECT_TRUE(Eventually([&] { return r.refs.load() == 1; })) << "the transport was not destroyed";
    }

    // The engine side of the RT proxy, started and connected to the host
    // side, and stopped (with WinSock cleaned up first).
    void StartProxy() {
        RTProxyConfig cfg;
        cfg.window = mWindow.Base();
        cfg.connectTimeoutMs = 5000;
        cfg.heartbeatMs = 100;
        ASSERT_TRUE(RTProxyStart(&cfg));
        mStarted = true;
        ASSERT_EQ(ProxyInit(), 1);
        QXWSAData wsa;
        ASSERT_EQ(QXWS_WSAStartup(kQXWinSockVersion, &wsa), 0);
    }
    void StopProxy() {
        if (!mStarted) return;
        QXWS_WSACleanup();
        ProxyShutdown();
        mStarted = false;
    }
    // The socket layer taken away until the transport hears of the loss,
    // then started again.
    void LoseTransport(RealSocket* lost) {
        StopProxy();
        ASSERT_TRUE(Eventually([&] { return lost->LossReported(); })) << "the transport did not hear of the loss";
        ASSERT_NO_FATAL_FAILURE(StartProxy());
    }

    bool Send(const std::vector<uint8_t>& bytes) { return peer->SendTo(engineAddress, qnraw::kPort, bytes); }
    // A probe answered: everything sent before it has been read.
    bool Probe(uint16_t tag, std::vector<qnraw::Datagram>* before = nullptr) {
        return peer->Probe(engineAddress, qnraw::kPort, tag, 10000, before);
    }

    int x = 0;
    // The subnet (0: picked at SetUp), the engine's and the raw peer's host
    // numbers in it.
    int engineHost = 2;
    int peerHost = 3;
    // Further machines of the subnet that this machine's broadcasts reach.
    std::vector<int> alsoBroadcastTo;
    in_addr_t engineAddress = 0;
    in_addr_t peerAddress = 0;
    std::unique_ptr<qnraw::Peer> peer;
    std::shared_ptr<hostproxy::HostHandler> handler;
    // Makes the host side's handler (null: a plain HostHandler); set before
    // SetUp.
    std::function<std::shared_ptr<hostproxy::HostHandler>(const hostproxy::HostSettings&)> makeHandler;
    const qxtest::SeamScope<QnSocketSeams> mSockets{gQnSocketSeams, &kEngineSockets};

private:
    qxtest::TestWindow mWindow;
    hostproxy::Server mServer;
    std::string mRoot;
    // The socket that claims the picked subnet until TearDown (-1: none).
    int mClaim = -1;
    bool mCapturing = false;
    bool mStarted = false;
};

inline std::vector<uint8_t> LE32(uint32_t v) {
    return {uint8_t(v), uint8_t(v >> 8), uint8_t(v >> 16), uint8_t(v >> 24)};
}

} // namespace qntest
