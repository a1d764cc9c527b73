// The remote-panel figures of the application members: a real remote-panel
// client connected through the HTTP server's take-over (loopback, through
// the RT proxy), then the application's properties 65 and 66 and methods
// 2030, 2034 and 2050 through the VI Server's front doors. The test thread
// is the engine's main thread.
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <future>
#include <string>
#include <vector>

#include "mgsource/memory/memory.h"
#include "mgsource/settings/config.h"
#include "qxapi/strings.h"
#include "qxsource/app/appseams.h"
#include "qxsource/app/connseams.h"
#include "qxsource/conn/objrefvisit.h"
#include "qxsource/conn/vref.h"
#include "qxsource/hostproto/connvisit.h"
#include "qxsource/hostproto/fpconn.h"
#include "qxsource/hostproto/fplog.h"
#include "qxsource/hostproto/fpmsgset.h"
#include "qxsource/hostproto/fpserverseams.h"
#include "qxsource/hostproto/fpstats.h"
#include "qxsource/server/appprops.h"
#include "qxsource/server/webserver.h"
#include "qxsource/typeddata/tdimage.h"
#include "tests/qxsource/hostproto/fp_pump.h"
#include "tests/qxsource/server/proxied_names_fixture.h"
#include "tests/support/rpclient.h"
#include "tests/support/target_root.h"

namespace {

using namespace std::chrono_literals;
using qxtest::RPClient;
using qxtest::RPPacket;

constexpr uint32_t kLoop = 0x7F000001;
constexpr int kWaitMs = 30000;

int gObserved = 0; // the VI the seams below stand for

class FPAppMembersTest : public qxtest::ProxiedNamesFixture {
protected:
    void SetUp() override {
        ProxiedNamesFixture::SetUp();
        ASSERT_EQ(CfgInit(), kMgErrNone);
        qxtest::WriteFile(mRoot.Host("C/kq-rt.ini"),
                          "[qxrt]\r\nWebServer.Enabled=True\r\nWebServer.Port=0\r\nWebServer.RootPath=C:\\www\r\n");
        ASSERT_EQ(WebServerInit(), kMgErrNone);
        mPort = QxWebListenerPort();
        ASSERT_NE(mPort, 0);
        // One VI (reference 7) observed by every connection, controlled.
        FPServerSeams& s = mServerSeams;
        s.resolveVIRef = [](int32 ref) -> void* { return ref == 7 ? &gObserved : nullptr; };
        s.viName = [](void*, uChar name[256]) {
            std::memcpy(name, "\x04x.vi", 5);
            return true;
        };
        s.observerStatus = [](void*, FPServerConnection*, int32* st, uInt32* created, uInt32* changed, int32* dl) {
            *st = 2, *created = 100, *changed = 200, *dl = -1;
            return true;
        };
        s.releaseVIRef = [](FPServerConnection*, int32) { return true; };
        gFPServerSeams.Install(&mServerSeams);
        ASSERT_EQ(InitFPServer(), kMgErrNone);
        AppInstallSeams();
        ASSERT_EQ(VIServerInit(true), kMgErrNone);
        ASSERT_EQ(AppMembersInit(), kMgErrNone);
    }
    void TearDown() override {
        AppMembersUninit();
        VIServerInit(false);
        CleanUPFPPConnections();
        qxtest::Pump([] { return FPConnectionCount() == 0; }, 5000);
        FPServerUninit();
        gFPServerSeams.Remove();
        WebServerStop();
        WebServerUninit();
        ProxiedNamesFixture::TearDown();
    }
    // A client connected and past the handshake, observing VI reference 7.
    FPServerConnection* Connect(RPClient& c) {
        auto fut = std::async(std::launch::async, [&] {
            RPPacket r;
            return c.Connect(kLoop, mPort) && c.RequestFPP() &&
                   c.Handshake(kFPServerVersion, kFPServerVersion, 9, "me", &r);
        });
        EXPECT_TRUE(qxtest::Pump([&] { return fut.wait_for(0s) == std::future_status::ready; }, kWaitMs));
        if (!fut.get()) return nullptr;
        const std::vector<uInt32> ids = FPConnectionIds();
        FPServerConnection* conn = ids.size() == 1 ? FPResolveConnID(ids[0]) : nullptr;
        if (conn) {
            EXPECT_EQ(conn->AddVIRef(7), kMgErrNone);
        }
        return conn;
    }
    static MgErr Get(int32 id, void* data) {
        QXAttrEntry e = {1u, id, nullptr, 0, data};
        MgErr entryErr = kMgErrNone;
        int32 failIndex = 0;
        MgErr err = AppRefAttrVector(kThisAppRefnum, 1, &e, kVIRefOptLocal, &entryErr, nullptr, nullptr, &failIndex);
        return err ? err : entryErr;
    }
    static MgErr Method(int32 id, std::vector<void*> params) {
        std::vector<QXAttrEntry> vec;
        for (void* p : params)
            vec.push_back({0, 0, nullptr, 0, p});
        return AppRefDoMethod(kThisAppRefnum, id, int32(vec.size()), vec.data(), kVIRefOptLocal, nullptr, nullptr);
    }
    static int32 Count(UHandle h) {
        int32 n = -1;
        if (h) std::memcpy(&n, *h, 4);
        return n;
    }
    static std::string LText(int32 word) {
        auto h = reinterpret_cast<LStrHandle>(intptr_t(word));
        return h && *h ? std::string(reinterpret_cast<const char*>((*h)->str), size_t((*h)->cnt)) : std::string();
    }
    // Frees the array and the handles its records hold.
    static void Free(UHandle h, int32 size, std::vector<int> offsets) {
        if (!h) return;
        for (int32 i = 0; i < Count(h); ++i)
            for (int off : offsets) {
                int32 v = 0;
                std::memcpy(&v, *h + 4 + size * i + off, 4);
                if (v) DSDisposeHandle(reinterpret_cast<UHandle>(intptr_t(v)));
            }
        DSDisposeHandle(h);
    }
    uint16_t mPort = 0;
    FPServerSeams mServerSeams = kFPServerSeamsLeast;
};

TEST_F(FPAppMembersTest, ConnectionStatusAndLoadOfTheServersClients) {
    RPClient c;
    FPServerConnection* conn = Connect(c);
    ASSERT_NE(conn, nullptr);
    // 65: one record per observed panel; a second read into the same
    // variable replaces the records (their strings are freed).
    UHandle status = nullptr;
    for (int round = 0; round < 2; ++round) {
        ASSERT_EQ(Get(65, &status), kMgErrNone);
        ASSERT_EQ(Count(status), 1);
        int32 rec[17];
        std::memcpy(rec, *status + 4, sizeof rec);
        EXPECT_EQ(LText(rec[0]), "x.vi");
        EXPECT_EQ(LText(rec[2]), "me");
        EXPECT_EQ(rec[4], 2); // controlling
        EXPECT_EQ(rec[7], 100);
    }
    Free(status, kFPStatusRecordSize, {0, 4, 8});
    // 66: the target holds no connections to servers.
    UHandle toServers = nullptr;
    ASSERT_EQ(Get(66, &toServers), kMgErrNone);
    EXPECT_EQ(Count(toServers), 0);
    Free(toServers, kFPStatusRecordSize, {0, 4, 8});
    // 2030: the connection's record and its panel's; the time now in output 3.
    uChar since[16] = {};
    UHandle load = nullptr;
    uChar now[16] = {};
    ASSERT_EQ(Method(2030, {nullptr, since, &load, now}), kMgErrNone);
    ASSERT_EQ(Count(load), 2);
    int32 port = 0;
    std::memcpy(&port, *load + 4 + 8, 4);
    EXPECT_EQ(port, conn->mPeerPort);
    int32 nowSecs = 0;
    std::memcpy(&nowSecs, now + 8, 4);
    EXPECT_NE(nowSecs, 0);
    Free(load, kFPLoadRecordSize, {0, 4, 32, 56});
    load = nullptr;
    ASSERT_EQ(Method(2034, {nullptr, since, &load, now}), kMgErrNone);
    EXPECT_EQ(Count(load), 0);
    Free(load, kFPLoadRecordSize, {0, 4, 32, 56});
}

TEST_F(FPAppMembersTest, CloseToServerNeedsBothNamesAndTheMembersGoWithTheServer) {
    LStrHandle a = nullptr, b = nullptr;
    ASSERT_EQ(LStrFromPtr(&a, 4, "host"), kMgErrNone);
    ASSERT_EQ(LStrFromPtr(&b, 4, "x.vi"), kMgErrNone);
    int32 port = 80;
    EXPECT_EQ(Method(2050, {nullptr, &a, nullptr, &port}), kMgErrArg);
    EXPECT_EQ(Method(2050, {nullptr, &a, &b, &port}), kMgErrNone);
    // Without the remote-panel server the members are not available.
    CleanUPFPPConnections();
    FPServerUninit();
    UHandle status = nullptr;
    EXPECT_EQ(Get(65, &status), kMgErrNotSupported);
    EXPECT_EQ(Method(2050, {nullptr, &a, &b, &port}), kMgErrNotSupported);
    DSDisposeHandle(reinterpret_cast<UHandle>(a));
    DSDisposeHandle(reinterpret_cast<UHandle>(b));
}

// A client's object reference inside a value maps to the local reference
// its connection recorded, through the connection's own visitor.
TEST_F(FPAppMembersTest, ObjectReferencesFromAClientMapThroughItsConnection) {
    RPClient c;
    FPServerConnection* conn = Connect(c);
    ASSERT_NE(conn, nullptr);
    EXPECT_EQ(conn->GetProxifyVisitor(), reinterpret_cast<void*>(&RemotePanelProxifyObjRef));
    const int32 entry[9] = {0x1234, 0x5005};
    ASSERT_EQ(FPAddObjRefEntry(conn, entry), kMgErrNone);
    using namespace qxtd;
    static constexpr auto kRef = TDImg(TDDesc(kTDRefnum, 0, Cat(U16(kObjRefnumKind), U16(30))));
    int32 value = 0x5005;
    ASSERT_EQ(ProtoConnProxifyValue(conn, &kRef.head, &value, nullptr), kMgErrNone);
    EXPECT_EQ(value, 0x1234);
}

} // namespace
