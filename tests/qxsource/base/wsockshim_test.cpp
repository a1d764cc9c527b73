// Tests of the embedded WinSock shim "wsock32.dll" against the engine's real
// WinSock entry points and an in-process host side: start-up counting, the
// calls before start-up and after the last clean-up, and forwarding.

#include <gtest/gtest.h>

#include <cstring>

#include "hostproxy/hostproxy.h"
#include "mgsource/extcode/extcode.h"
#include "rtproxy/rtproxy.h"
#include "rtproxy/rtproxysock.h"
#include "tests/rtproxy/rtproxy_test_util.h"
#include "wsockshim/wsockshimload.h"

namespace {

using Fn0 = uInt32(QX_STDCALL*)();
using Fn1 = uInt32(QX_STDCALL*)(uInt32);
using Fn2 = uInt32(QX_STDCALL*)(uInt32, void*);
using Fn3 = uInt32(QX_STDCALL*)(uInt32, uInt32, uInt32);

class WinSockShim : public ::testing::Test {
protected:
    void SetUp() override {
        hostproxy::Options opts;
        opts.connectTimeoutMs = 300;
        ASSERT_EQ(server.Start(window.Name(), opts), 0);
        RTProxyConfig cfg;
        cfg.window = window.Base();
        testing::internal::CaptureStdout();
        ASSERT_TRUE(RTProxyStart(&cfg));
        ASSERT_EQ(ProxyInit(), 1);
        int32 size = 0;
        const void* image = WinSockShimImage(&size);
        shim = PharLapLoadLibrary("wsock32.dll", image, size);
        ASSERT_NE(shim, nullptr);
        startup = reinterpret_cast<Fn2>(GetProcAddress(shim, "WSAStartup"));
        cleanup = reinterpret_cast<Fn0>(GetProcAddress(shim, "WSACleanup"));
        lastError = reinterpret_cast<Fn0>(GetProcAddress(shim, "WSAGetLastError"));
        closesocket = reinterpret_cast<Fn1>(GetProcAddress(shim, "closesocket"));
        htons = reinterpret_cast<Fn1>(GetProcAddress(shim, reinterpret_cast<const char*>(9)));
        socket = reinterpret_cast<Fn3>(GetProcAddress(shim, "socket"));
        ASSERT_TRUE(startup && cleanup && lastError && closesocket && htons && socket);
    }
    void TearDown() override {
        if (shim) FreeLibrary(shim);
        ProxyShutdown();
        server.Stop();
        std::string out = testing::internal::GetCapturedStdout();
        if (HasFailure()) printf("%s", out.c_str());
    }
    qxtest::TestWindow window;
    hostproxy::Server server;
    pl::HMODULE shim = nullptr;
    Fn2 startup = nullptr;
    Fn0 cleanup = nullptr, lastError = nullptr;
    Fn1 closesocket = nullptr, htons = nullptr;
    Fn3 socket = nullptr;
};

TEST_F(WinSockShim, StartupAndCleanupAreCounted) {
    // Before start-up.
    EXPECT_EQ(closesocket(5), 0xFFFFFFFFu);
    EXPECT_EQ(lastError(), 10093u);
    EXPECT_EQ(cleanup(), 10093u);

    QXWSAData first, second;
    std::memset(&first, 0xEE, sizeof first);
    std::memset(&second, 0xEE, sizeof second);
    ASSERT_EQ(startup(0x101, &first), 0u);
    EXPECT_EQ(first.wVersion, kQXWinSockVersion);
    ASSERT_EQ(startup(0x202, &second), 0u);
    EXPECT_EQ(second.wVersion, 0x101);
    EXPECT_EQ(htons(0x1234), 0x3412u);

    // A call forwarded to the engine gets the engine's answer.
    uInt32 s = socket(kQXAfInet, kQXSockStream, kQXIpProtoTcp);
    if (s != 0xFFFFFFFFu) {
        EXPECT_EQ(closesocket(s), 0u);
    }

    // The first clean-up only counts down: calls still reach the engine.
    EXPECT_EQ(cleanup(), 0u);
    EXPECT_EQ(closesocket(0xFFFF), 0xFFFFFFFFu);
    EXPECT_NE(lastError(), 10093u);
    // The second ends the start-up; calls are refused again.
    EXPECT_EQ(cleanup(), 0u);
    EXPECT_EQ(closesocket(0xFFFF), 0xFFFFFFFFu);
    EXPECT_EQ(lastError(), 10093u);
    EXPECT_EQ(cleanup(), 10093u);
}

} // namespace
