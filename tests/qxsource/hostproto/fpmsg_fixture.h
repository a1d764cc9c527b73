// The remote-panel message tests' fixture: test clients (rpclient) on
// loopback reach the HTTP server's real listener through the RT proxy and its
// in-process host side and open panels of fixture VIs (fp_fixture.h); the
// test thread is the engine's main thread, clients run beside it.
#pragma once

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <chrono>
#include <cstring>
#include <functional>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "hostproxy/handlers.h"
#include "hostproxy/hostproxy.h"
#include "mgsource/main/eventq.h"
#include "mgsource/main/window.h"
#include "mgsource/network/connect.h"
#include "mgsource/settings/config.h"
#include "mgsource/threads/occurmgr.h"
#include "qxsource/app/appseams.h"
#include "qxsource/conn/access.h"
#include "qxsource/conn/accessnames.h"
#include "qxsource/conn/asyncref.h"
#include "qxsource/conn/objclass.h"
#include "qxsource/conn/objrefvisit.h"
#include "qxsource/conn/tcpmsg.h"
#include "qxsource/conn/vref.h"
#include "qxsource/conn/vrefobj.h"
#include "qxsource/exec/execapp.h"
#include "qxsource/exec/runctl.h"
#include "qxsource/hostproto/fplog.h"
#include "qxsource/hostproto/fpmsgset.h"
#include "qxsource/hostproto/rtattrs.h"
#include "qxsource/hostproto/rtpanel.h"
#include "qxsource/server/tcpclient.h"
#include "qxsource/server/viprops.h"
#include "qxsource/server/webint.h"
#include "qxsource/server/webserver.h"
#include "qxsource/typeddata/tdimage.h"
#include "qxsource/typeddata/tdstandard.h"
#include "rtproxy/rtproxysock.h"
#include "tests/mgsource/nc_test_util.h"
#include "tests/qxsource/hostproto/fp_fixture.h"
#include "tests/qxsource/hostproto/fp_pump.h"
#include "tests/rtproxy/rtproxy_test_util.h"
#include "tests/support/rpclient.h"

namespace qxtest {
namespace {

using namespace std::chrono_literals;

constexpr uint32_t kLoop = 0x7F000001;
constexpr int kWaitMs = 30000;

// The panel fixture's types: a cluster of a first word, then an int32, an
// array of int32 and a double, the three DCOs' descriptors at these offsets
// (a DCO's descriptor is an element of the map other than the first).
constexpr auto kPanelTypes = qxtd::TDClusterOf(qxtd::TDScalar(kTDI32), qxtd::TDScalar(kTDI32),
                                               qxtd::TDArrayOf(qxtd::TDScalar(kTDI32)), qxtd::TDScalar(kTDDBL));
constexpr int32 kPanelTD[3] = {10, 14, 28};

inline std::atomic<uInt32> gNow{100000};
inline uInt32 FakeClock() {
    return gNow.load();
}
// Seconds until window timer 19 of the application window is due, rounded
// up (-1: not pending).
inline int32 ControlTimerSecs() {
    const int32 ms = WTimerRemaining(WWindowFromValue(kWAppWindow), kFPControlTimerId);
    return ms < 0 ? -1 : (ms + 999) / 1000;
}

inline std::vector<uint8_t> PStrBytes(const std::string& s) {
    std::vector<uint8_t> b(1 + s.size());
    b[0] = uint8_t(s.size());
    std::memcpy(b.data() + 1, s.data(), s.size());
    return b;
}

inline void PutBE(std::vector<uint8_t>& v, uint32_t x) {
    v.push_back(uint8_t(x >> 24));
    v.push_back(uint8_t(x >> 16));
    v.push_back(uint8_t(x >> 8));
    v.push_back(uint8_t(x));
}

class FPMsgTest : public FPTest {
protected:
    std::string Prefs() const override {
        return FPTest::Prefs() + "WebServer.Enabled=True\nWebServer.Port=0\nWebServer.RootPath=C:\\www\n"
                                 "WebServer.LogPath=C:\\web.log\nWebServer.LogEnabled=True\n"
                                 "WebServer.ViAccess=\"+*;-secret*\"\n";
    }
    void SetUp() override {
        FPTest::SetUp();
        if (HasFatalFailure()) return;
        mHandler = std::make_shared<hostproxy::HostHandler>();
        mNames = std::make_shared<hostproxy::TestNameTable>();
        mHandler->SetTestNames(mNames);
        hostproxy::Options opts;
        opts.connectTimeoutMs = 300;
        opts.handler = mHandler;
        ASSERT_EQ(mServer.Start(mWindow.Name(), opts), 0);
        RTProxyConfig cfg;
        cfg.window = mWindow.Base();
        cfg.connectTimeoutMs = 5000;
        cfg.heartbeatMs = 100;
        ASSERT_TRUE(RTProxyStart(&cfg));
        mProxy = true;
        ASSERT_NO_FATAL_FAILURE(nc::StartNCLayer(nullptr));
        QxAccessNamesFlush();
        ASSERT_EQ(CfgInit(), kMgErrNone);
        WriteFile(mRoot->Host("C/www/index.html"), "home");
        ASSERT_EQ(WebServerInit(), kMgErrNone);
        mPort = QxWebListenerPort();
        ASSERT_NE(mPort, 0);
        FPServerParams p;
        p.handshakeTimeoutMs = 20000;
        p.errorCloseDelayMs = 0;
        p.clockSecs = FakeClock;
        FPSetParams(&p);
        ASSERT_EQ(InitFPServer(), kMgErrNone);
        AppInstallSeams();
        FPSetSettings(FPServerSettings{});
        ASSERT_EQ(VIServerInit(true), kMgErrNone);
        ASSERT_EQ(FPMessageSetInit(), kMgErrNone);
        ASSERT_EQ(WInitTimers(), kMgErrNone);
        mTimers = true;
        mServing = true;
    }
    void TearDown() override {
        if (mServing) {
            for (auto& c : mClients)
                c->Close();
            CleanUPFPPConnections();
            Pump([] { return FPConnectionCount() == 0; }, 5000);
            FPMessageSetShutdown();
            FPServerUninit();
            WebServerStop();
            WebServerUninit();
            FPSetParams(nullptr);
            for (VIRec* vi = VIListHead(); vi; vi = vi->nextVI)
                DisposeVIRefList(vi);
            VIServerInit(false);
        }
        if (mTimers) WEndTimers();
        mTimers = false;
        if (mProxy) {
            QxAccessNamesFlush();
            NCExit();
            WEventQueueInit(0);
            ProxyShutdown();
            mServer.Stop();
        }
        // The maps describe the panels' DCOs only, not the fixture's data
        // spaces: the disposal must not walk them.
        for (TestVI* t : mFP)
            for (UHandle tm : mTypeMaps)
                if (t->ds->typeMap == uInt32(uintptr_t(tm))) t->ds->typeMap = 0;
        FPTest::TearDown();
        for (UHandle tm : mTypeMaps)
            DSDisposeHandle(tm);
    }
    // Gives the VI's data space a type map and its DCOs their descriptors
    // (offsets in the map); the map goes with the test.
    template <size_t N> void SetTypes(TestVI* t, const qxtd::Bytes<N>& map, std::vector<int32> offsets) {
        SetTypes(t, std::vector<uint8_t>(map.begin(), map.end()), std::move(offsets));
    }
    void SetTypes(TestVI* t, const std::vector<uint8_t>& map, std::vector<int32> offsets) {
        UHandle tm = DSNewHandle(int32(map.size()));
        ASSERT_NE(tm, nullptr);
        std::memcpy(*tm, map.data(), map.size());
        mTypeMaps.push_back(tm);
        t->ds->typeMap = uInt32(uintptr_t(tm));
        for (size_t i = 0; i < offsets.size(); ++i)
            DCOEntryAt(t->ds, int32(i))->tdOffset = offsets[i];
    }

    // Runs f on a client thread while this thread serves.
    template <typename F> auto C(F f) {
        auto fut = std::async(std::launch::async, f);
        EXPECT_TRUE(Pump([&] { return fut.wait_for(0s) == std::future_status::ready; }, kWaitMs * 2));
        return fut.get();
    }

    RPClient& NewClient(const std::string& name = "client") {
        mClients.push_back(std::make_unique<RPClient>());
        RPClient& c = *mClients.back();
        EXPECT_TRUE(C([&] {
            RPPacket reply;
            return c.Connect(kLoop, mPort) && c.RequestFPP() &&
                   c.Handshake(kFPServerVersion, kFPServerVersion, 9, name, &reply) && reply.Word(5) == 0;
        }));
        return c;
    }
    // Opcode 2 with the name; the answer (17 or 24) in *p.
    bool Open(RPClient& c, const std::string& name, RPPacket* p, int32_t viRef = 0) {
        return C([&] {
            c.Send(2, viRef, {}, PStrBytes(name));
            for (int i = 0; i < 50; ++i) {
                if (!c.Read(p)) return false;
                if (p->Op() == 17 || p->Op() == 24) return true;
            }
            return false;
        });
    }
    // Opens and attaches (op 3 or 39); the packets after the attach up to 22.
    int32_t OpenAttach(RPClient& c, const std::string& name, std::vector<RPPacket>* after = nullptr, int32_t op = 3) {
        RPPacket p;
        if (!Open(c, name, &p) || p.Op() != 17) return 0;
        const int32_t ref = p.Word(0);
        std::vector<RPPacket> got;
        const bool ok = C([&] {
            c.Send(op, ref);
            for (int i = 0; i < 50; ++i) {
                RPPacket q;
                if (!c.Read(&q)) return false;
                got.push_back(q);
                if (q.Op() == 22) return true;
            }
            return false;
        });
        if (after) *after = got;
        return ok ? ref : 0;
    }
    // Opens, attaches and takes control (26 with 2); the reference or 0.
    int32_t AttachInControl(RPClient& c, const std::string& name) {
        const int32_t ref = OpenAttach(c, name);
        RPPacket p;
        if (!ref || !C([&] { return c.Send(10, ref), c.WaitFor(26, &p); }) || p.Word(5) != 2) return 0;
        return ref;
    }
    // A client's seat at a panel: its name, whether it takes control, where
    // the packets of its attach go (when asked); once attached, the client
    // and its reference. The seat stands for its client.
    enum Role { kWatching, kInControl };
    struct Seat {
        std::string name = "client";
        Role role = kWatching;
        std::vector<RPPacket>* after = nullptr;
        RPClient* client = nullptr;
        int32_t ref = 0;
        RPClient* operator->() const { return client; }
        operator RPClient&() const { return *client; }
    };
    // The attach preamble of the cases: a new client for each seat, in
    // order, opens the VI's panel, attaches and takes control when its role
    // says so.
    void Attach(const std::string& vi, std::initializer_list<Seat*> seats) {
        for (Seat* s : seats) {
            s->client = &NewClient(s->name);
            s->ref = s->role == kInControl ? AttachInControl(*s->client, vi) : OpenAttach(*s->client, vi, s->after);
            ASSERT_NE(s->ref, 0) << s->name << " at " << vi;
        }
    }
    // Reads until a packet of op (others dropped).
    bool Expect(RPClient& c, int32_t op, RPPacket* p, int ms = kWaitMs) {
        return C([&] { return c.WaitFor(op, p, ms); });
    }
    // True when no packet of op reaches c. A barrier: c sends a request the
    // engine always answers (a tag list, echoed), which it serves after
    // everything it has sent c so far; no packet of op may come before that
    // answer. When another client acted, its own barrier goes first (what
    // it was sent meanwhile is dropped), so that the engine has taken all
    // that client sent.
    bool Silent(RPClient& c, int32_t op, RPClient* actor = nullptr) {
        if (actor && !Barrier(*actor)) return false;
        return Barrier(c, op);
    }
    // Sends c the barrier request and reads up to its answer; false when a
    // packet of op came first (or no answer came).
    bool Barrier(RPClient& c, int32_t op = -1) {
        static const std::vector<uint8_t> kTags = {0, 0, 0, 1, 7, 'b', 'a', 'r', 'r', 'i', 'e', 'r'};
        return C([&] {
            c.Send(kFPOpTagList, 0, {}, kTags);
            RPPacket p;
            for (int i = 0; i < 1000 && c.Read(&p); ++i) {
                if (p.Op() == kFPOpTagListReply && p.body == kTags) return true;
                if (p.Op() == op) return false;
            }
            return false;
        });
    }
    // A fixture VI with the target's own observer holding its panel; its
    // DCOs are an int32, an array of int32 and a double (the chart).
    TestVI* PanelVI(const char* name) {
        TestVI* t = MakeFPVI(name);
        if (!t) return nullptr;
        SetTypes(t, kPanelTypes, {kPanelTD[0], kPanelTD[1], kPanelTD[2]});
        auto* home = new LocalFPObserver();
        home->SetStatusQuiet(kFPStatusHome);
        home->pendingId = -1;
        FPObserverListAdd(t->vi, home);
        return t;
    }
    FPServerConnection* ConnOf(int32_t viRef) {
        for (uInt32 id : FPConnectionIds())
            if (FPServerConnection* c = FPResolveConnID(id))
                if (c->FindVIRef(viRef) >= 0) return c;
        return nullptr;
    }
    int32 StatusOf(TestVI* t, int32_t viRef) {
        FPServerConnection* c = ConnOf(viRef);
        FPObserver* o = c ? FindRemoteFPObserver(t->vi, c) : nullptr;
        return o ? o->status : -1;
    }
    std::string Log() { return ReadFile(mRoot->Host("C/web.log")); }

    TestWindow mWindow;
    hostproxy::Server mServer;
    std::shared_ptr<hostproxy::HostHandler> mHandler;
    std::shared_ptr<hostproxy::TestNameTable> mNames;
    std::vector<std::unique_ptr<RPClient>> mClients;
    uInt16 mPort = 0;
    bool mProxy = false;
    bool mServing = false;
    bool mTimers = false;
    std::vector<UHandle> mTypeMaps;
};

} // namespace
} // namespace qxtest
