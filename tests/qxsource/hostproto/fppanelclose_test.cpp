// Closing a VI's panel through the VI Server (the panel-open property set to
// false) with remote-panel clients attached: real clients (rpclient) on
// loopback reach the HTTP server's listener through the RT proxy; the client
// whose connection holds the reference the close came through is told that
// the panel closed when it controls the panel, a watching one is not. The
// test thread is the engine's main thread; clients run beside it.
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <future>
#include <memory>
#include <string>
#include <vector>

#include "hostproxy/handlers.h"
#include "hostproxy/hostproxy.h"
#include "mgsource/config.h"
#include "mgsource/connect.h"
#include "mgsource/eventq.h"
#include "qxsource/hostproto/fplog.h"
#include "qxsource/hostproto/fpmsgset.h"
#include "qxsource/rtproxysock.h"
#include "qxsource/server/accessnames.h"
#include "qxsource/server/viprops.h"
#include "qxsource/server/vref.h"
#include "qxsource/server/webint.h"
#include "qxsource/server/webserver.h"
#include "tests/mgsource/nc_test_util.h"
#include "tests/qxsource/hostproto/fp_fixture.h"
#include "tests/qxsource/hostproto/fp_pump.h"
#include "tests/qxsource/rtproxy_test_util.h"
#include "tests/support/rpclient.h"

namespace qxtest {
namespace {

using namespace std::chrono_literals;

constexpr uint32_t kLoop = 0x7F000001;
// Default limit for one wait; C() allows twice this, so a client step that uses up its own full
// wait still returns before C() gives up.
constexpr int kWaitMs = 30000;

// Builds a string with a one-byte length in front: "close.vi" becomes 9 bytes, an 8 followed by
// the 8 characters. The name must not exceed 255 bytes, because the length is cut to one byte
// while the copy takes the whole string.
std::vector<uint8_t> PStrBytes(const std::string& s) {
    std::vector<uint8_t> b(1 + s.size());
    b[0] = uint8_t(s.size());
    std::memcpy(b.data() + 1, s.data(), s.size());
    return b;
}

// Runs the HTTP server, the panel server and the VI Server on the test thread, with the RT proxy
// and its host side beneath them. Client calls block, so they go through C(), which keeps the
// engine served meanwhile.
class PanelCloseTest : public FPTest {
protected:
    std::string Prefs() const override {
        // Port 0 names no fixed port; SetUp asks the listener which one it got and the clients
        // connect to that.
        return FPTest::Prefs() + "WebServer.Enabled=True\nWebServer.Port=0\nWebServer.RootPath=C:\\www\n"
                                 "WebServer.ViAccess=\"+*\"\n";
    }
    void SetUp() override {
        FPTest::SetUp();
        // A fatal assertion in the base SetUp returns from that function alone, so it has to be
        // checked here before anything is built on top.
        if (HasFatalFailure()) return;
        mHandler = std::make_shared<hostproxy::HostHandler>();
        mNames = std::make_shared<hostproxy::TestNameTable>();
        mHandler->SetTestNames(mNames);
        hostproxy::Options opts;
        opts.connectTimeoutMs = 300;
        opts.handler = mHandler;
        // Both ends share one window: the host side opens it by name, the RT proxy below takes its
        // base address.
        ASSERT_EQ(mServer.Start(mWindow.Name(), opts), 0);
        RTProxyConfig cfg;
        cfg.window = mWindow.Base();
        cfg.connectTimeoutMs = 5000;
        cfg.heartbeatMs = 100;
        ASSERT_TRUE(RTProxyStart(&cfg));
        // Set as soon as the proxy runs, so that TearDown shuts it down even if a later assertion
        // leaves SetUp early.
        mProxy = true;
        ASSERT_NO_FATAL_FAILURE(nc::StartNCLayer(nullptr));
        QxAccessNamesFlush();
        ASSERT_EQ(CfgInit(), kMgErrNone);
        ASSERT_EQ(WebServerInit(), kMgErrNone);
        mPort = QxWebListenerPort();
        ASSERT_NE(mPort, 0);
        FPServerParams p;
        p.handshakeTimeoutMs = 20000;
        p.errorCloseDelayMs = 0;
        FPSetParams(&p);
        FPSetSeams(nullptr);
        ASSERT_EQ(InitFPServer(), kMgErrNone);
        FPServerInstallWebHook();
        FPSetSettings(FPServerSettings{});
        ASSERT_EQ(VIServerInit(true), kMgErrNone);
        ASSERT_EQ(VIMembersInstall(true), kMgErrNone);
        ASSERT_EQ(FPMessageSetInit(), kMgErrNone);
        // Set last: TearDown's server block assumes that all the steps above succeeded.
        mServing = true;
    }
    void TearDown() override {
        if (mServing) {
            // Clients go first, while the engine can still be pumped to notice the closed
            // connections.
            for (auto& c : mClients)
                c->Close();
            CleanUPFPPConnections();
            // Waits up to 5 s for the connections to drain before the panel server is taken down.
            // The result is not checked, so teardown goes on after a timeout.
            FPPump([] { return FPConnectionCount() == 0; }, 5000, true);
            FPMessageSetShutdown();
            FPServerUninit();
            WebServerStop();
            WebServerUninit();
            QxWebSetHooks(QxWebHooks{});
            FPSetParams(nullptr);
            VIMembersInstall(false);
            // References go before the VI Server does. The loop reads nextVI after the call, so it
            // relies on the VI record outliving its reference list.
            for (VIRec* vi = VIListHead(); vi; vi = vi->nextVI)
                DisposeVIRefList(vi);
            VIServerInit(false);
        }
        if (mProxy) {
            QxAccessNamesFlush();
            NCExit();
            WEventQueueInit(0);
            // The engine's side of the proxy ends before the host side it talks to is stopped.
            ProxyShutdown();
            mServer.Stop();
        }
        FPTest::TearDown();
    }

    template <typename Pred> bool Pump(Pred pred, int ms = kWaitMs) { return FPPump(pred, ms, true); }
    // Runs f on a client thread while this thread serves.
    template <typename F> auto C(F f) {
        // The client's requests are answered on this thread, so waiting in get() straight away
        // would deadlock; pumping until the future is ready avoids that.
        auto fut = std::async(std::launch::async, f);
        EXPECT_TRUE(Pump([&] { return fut.wait_for(0s) == std::future_status::ready; }, kWaitMs * 2));
        // After a timeout this still blocks until f returns, so f must bound its own waits.
        return fut.get();
    }
    RPClient& NewClient(const std::string& name) {
        // Held by pointer so that the returned reference stays valid when a later client makes the
        // vector grow.
        mClients.push_back(std::make_unique<RPClient>());
        RPClient& c = *mClients.back();
        EXPECT_TRUE(C([&] {
            RPPacket reply;
            // The steps run in order and stop at the first failure; the handshake counts as
            // accepted when word 5 of the reply is 0.
            return c.Connect(kLoop, mPort) && c.RequestFPP() &&
                   c.Handshake(kFPServerVersion, kFPServerVersion, 9, name, &reply) && reply.Word(5) == 0;
        }));
        return c;
    }
    // Opens and attaches the panel; its reference or 0.
    int32_t OpenAttach(RPClient& c, const std::string& name) {
        return C([&]() -> int32_t {
            RPPacket p;
            c.Send(2, 0, {}, PStrBytes(name));
            // The reference comes from word 0 of message 17 and is sent back in message 3; message
            // 22 must then arrive, otherwise the result is 0.
            if (!c.WaitFor(17, &p)) return 0;
            const int32_t ref = p.Word(0);
            c.Send(3, ref);
            return c.WaitFor(22, &p) ? ref : 0;
        });
    }
    bool Expect(RPClient& c, int32_t op, RPPacket* p) {
        return C([&] { return c.WaitFor(op, p, kWaitMs); });
    }
    // True when no packet of op arrives within ms (while the engine serves).
    bool Silent(RPClient& c, int32_t op, int ms = 300) {
        return C([&] {
            RPPacket p;
            const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
            while (std::chrono::steady_clock::now() < end) {
                const int left =
                    int(std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now())
                            .count());
                // The remaining time can round down to 0 (0.4 ms left) or turn negative after the
                // loop's test, hence the minimum of 1 ms. A Read that returns false counts as
                // silence.
                if (!c.Read(&p, std::max(left, 1))) return true;
                // Packets with another op are read and dropped, so a later Expect cannot find
                // them.
                if (p.Op() == op) return false;
            }
            return true;
        });
    }
    FPServerConnection* ConnOf(int32_t viRef) {
        for (uInt32 id : FPConnectionIds())
            if (FPServerConnection* c = FPResolveConnID(id))
                if (c->FindVIRef(viRef) >= 0) return c;
        return nullptr;
    }
    // Gives -1 when no connection holds the reference or the VI has no observer for that
    // connection.
    int32 StatusOf(TestVI* t, int32_t viRef) {
        FPServerConnection* c = ConnOf(viRef);
        FPObserver* o = c ? FindRemoteFPObserver(t->vi, c) : nullptr;
        return o ? o->status : -1;
    }

    // Members are destroyed in reverse order, so the clients go first and the window outlasts the
    // server that uses it.
    TestWindow mWindow;
    hostproxy::Server mServer;
    std::shared_ptr<hostproxy::HostHandler> mHandler;
    std::shared_ptr<hostproxy::TestNameTable> mNames;
    std::vector<std::unique_ptr<RPClient>> mClients;
    uInt16 mPort = 0;
    bool mProxy = false;
    bool mServing = false;
};

TEST_F(PanelCloseTest, OnlyAControllingClientOfTheRequestIsToldThePanelClosed) {
    TestVI* t = MakeFPVI("close.vi");
    ASSERT_NE(t, nullptr);
    auto* home = new LocalFPObserver();
    home->SetStatusQuiet(kFPStatusHome);
    home->pendingId = -1;
    FPObserverListAdd(t->vi, home);
    RPClient& a = NewClient("a");
    RPClient& b = NewClient("b");
    const int32_t ra = OpenAttach(a, "close.vi");
    const int32_t rb = OpenAttach(b, "close.vi");
    ASSERT_TRUE(ra && rb);
    RPPacket p;
    // The comma drops Send's result; the assertion rests on message 26 arriving.
    ASSERT_TRUE(C([&] { return a.Send(10, ra), a.WaitFor(26, &p); }));
    ASSERT_EQ(p.Word(5), 2);
    ASSERT_EQ(StatusOf(t, ra), kFPStatusControlling);
    uChar off = 0;
    // Through the watching client's reference: no client is told.
    ASSERT_EQ(VIRefSetProperty(rb, 534, &off, kVIRefOptLocal, nullptr), kMgErrNone);
    EXPECT_TRUE(Silent(b, 64));
    EXPECT_TRUE(Silent(a, 64));
    EXPECT_EQ(StatusOf(t, rb), kFPStatusWatching);
    // Through a reference of no client: nobody either.
    int32 own = 0;
    // This reference is opened by the test itself, so no client connection holds it.
    ASSERT_EQ(OpenThisVIRef(t->vi, &own), kMgErrNone);
    ASSERT_EQ(VIRefSetProperty(own, 534, &off, kVIRefOptLocal, nullptr), kMgErrNone);
    EXPECT_TRUE(Silent(a, 64));
    // Through the controller's reference: it is told (64) and its reference
    // leaves the connection.
    ASSERT_EQ(VIRefSetProperty(ra, 534, &off, kVIRefOptLocal, nullptr), kMgErrNone);
    ASSERT_TRUE(Expect(a, 64, &p));
    EXPECT_EQ(p.Word(0), ra);
    // Polled, since the message may reach the client before the engine has dropped the reference.
    EXPECT_TRUE(Pump([&] { return ConnOf(ra) == nullptr; }));
    // The other client stays attached and watching: the close affects the connection that held the
    // reference, not the rest.
    EXPECT_EQ(StatusOf(t, rb), kFPStatusWatching);
    EXPECT_TRUE(Silent(b, 64));
}

} // namespace
} // namespace qxtest
