// The engine side of the host-protocol tests: the RT proxy with its
// in-process host side, and an engine "main thread" of the test's own
// (engine_loop.h) that runs the host listener until the test ends. The
// listener binds port 0 on loopback through the real proxy and the test reads
// back the port it got, so cases running side by side never meet; the test's
// host is a plain Linux client (tests/support/hostclient).
//
// Work on the engine's own state runs on that thread through Run(), which
// waits (bounded) for it.
#pragma once

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "hostproxy/handlers.h"
#include "hostproxy/hostproxy.h"
#include "mgsource/main/eventq.h"
#include "mgsource/main/window.h"
#include "mgsource/memory/memory.h"
#include "mgsource/network/connect.h"
#include "mgsource/settings/config.h"
#include "mgsource/threads/occurmgr.h"
#include "mgsource/threads/thread.h"
#include "mgsource/time/timemgr.h"
#include "qxsource/conn/accesstables.h"
#include "qxsource/hostproto/transport/rtcommand.h"
#include "qxsource/hostproto/transport/rtconn.h"
#include "qxsource/hostproto/transport/rtmsgtable.h"
#include "rtproxy/rtproxysock.h"
#include "tests/mgsource/mainloop_fixture.h"
#include "tests/qxsource/hostproto/engine_loop.h"
#include "tests/rtproxy/rtproxy_test_util.h"
#include "tests/support/hostclient.h"
#include "tests/support/target_root_test.h"

namespace qxtest {

constexpr int kEngineWaitMs = 90000; // a bound, reached only when the engine fails

inline uint32_t Loopback(int n) {
    return 0x7F000000u | uint32_t(n);
}

// Parameters the tests use: short waits where a test waits them out.
inline RQXParams TestParams() {
    RQXParams p;
    // Long enough for an emulated run to pass a legitimate record or a
    // megabyte body through the proxy; short enough to wait out in a test.
    p.connectRecordTimeoutMs = 5000;
    p.tailReadTimeoutMs = 10000;
    p.writeTimeoutMs = 10000;
    p.disconnectWaitMs = 3000;
    p.closeDelayMs = 1;
    return p;
}

class HostEngineTest : public TargetRootTest {
protected:
    // The engine for VI downloads: the target's folders for libraries,
    // temporary files and downloads made first, the panel updates unthrottled.
    void StartVIEngine() {
        for (const char* d : {"C/kq-rt/lib", "C/temp", "C/kq-rt/system", "C/kq-rt/startup"})
            std::filesystem::create_directories(mRoot.Host(d));
        StartEngine("FPUpdateRate=0\n");
    }
    // prefs: extra preference lines; bind: the listener's address setting.
    // The host side binds a wildcard address to its own (loopback by
    // default), so hosts reach such a listener on 127.0.0.1.
    void StartEngine(const std::string& prefs = "", RQXParams params = TestParams(),
                     const std::string& bind = "127.0.0.1") {
        in_addr a{};
        ASSERT_EQ(inet_pton(AF_INET, bind.c_str(), &a), 1) << bind;
        mAddress = a.s_addr == INADDR_ANY ? Loopback(1) : ntohl(a.s_addr);
        ASSERT_EQ(MemInit(), kMgErrNone);
        ASSERT_EQ(ThInit(), kMgErrNone);
        WriteFile(mRoot.Host("C/kq-rt.ini"), "[qxrt]\nRT_FPProtocol.BindAddress=" + bind +
                                                 "\nRT_FPProtocol.Port=0\nserver.tcp.enabled=False\n" + prefs);
        ASSERT_EQ(CfgInit(), kMgErrNone);
        hostproxy::Options opts;
        opts.connectTimeoutMs = 300;
        mHandler = std::make_shared<hostproxy::HostHandler>();
        opts.handler = mHandler;
        ASSERT_EQ(mServer.Start(mWindow.Name(), opts), 0);
        RTProxyConfig cfg;
        cfg.window = mWindow.Base();
        cfg.connectTimeoutMs = 5000;
        cfg.heartbeatMs = 100;
        ASSERT_TRUE(RTProxyStart(&cfg));
        mProxyStarted = true;
        RQXSetParams(&params);
        ASSERT_EQ(mEngine.Start(0, kEngineWaitMs), kMgErrNone);
        mPort = mEngine.Port();
    }

    // A host connected to the listener (false when it did not connect).
    bool Connect(HostClient& h, int ms = kHostWaitMs) { return h.Connect(mAddress, mPort, ms); }

    void StopEngine() { mEngine.Stop(); }

    void TearDown() override {
        StopEngine();
        if (mProxyStarted) {
            ProxyShutdown();
            mServer.Stop();
            mProxyStarted = false;
        }
        RQXSetParams(nullptr);
        TargetRootTest::TearDown();
    }

    // Runs fn on the engine thread and waits for it (false on time-out).
    bool Run(std::function<void()> fn, int ms = kEngineWaitMs) {
        auto done = std::make_shared<std::atomic<bool>>(false);
        mEngine.Post([fn, done] {
            fn();
            done->store(true);
        });
        return qxtest::WaitUntil([&] { return done->load(); }, ms);
    }

    // The value lives as long as the posted work: work that outlasts the
    // wait still runs later on the engine thread.
    template <typename T> T Get(std::function<T()> fn) {
        auto v = std::make_shared<T>();
        EXPECT_TRUE(Run([v, fn] { *v = fn(); }));
        return *v;
    }

    // A connected and logged-in host.
    void Login(HostClient& h, TargetRecord* reply = nullptr) {
        ASSERT_TRUE(Connect(h));
        TargetRecord r;
        ASSERT_TRUE(h.Login("", &r));
        ASSERT_EQ(r.status, 0u);
        if (reply) *reply = r;
    }

    // The application's quit requests that reached the engine's application
    // window.
    int QuitRequests() const { return mEngine.QuitRequests(); }

    // Sockets the proxy's host side holds open (leak checks).
    int32 HostSocketsOpen() { return mHandler ? mHandler->Sockets().OpenCount() : -1; }

    // Where the test's hosts reach the listener, and the port it got.
    uint32_t mAddress = 0;
    uint16_t mPort = 0;
    std::shared_ptr<hostproxy::HostHandler> mHandler;

private:
    TestWindow mWindow;
    hostproxy::Server mServer;
    bool mProxyStarted = false;
    QxEngineLoop mEngine;
};

} // namespace qxtest
