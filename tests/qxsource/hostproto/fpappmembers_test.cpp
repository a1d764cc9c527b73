// The remote-panel figures of the application members and the connection
// status records: real remote-panel clients on loopback (fpmsg_fixture.h)
// open, attach to and control the panels of fixture VIs, then the
// application's properties 65 and 66 and methods 2030, 2034 and 2050
// through the VI Server's front doors, and the status records of the
// server's connections. The server's clock is the fixture's. The test thread
// is the engine's main thread.
#include "tests/qxsource/hostproto/fpmsg_fixture.h"

#include <cstring>
#include <string>
#include <vector>

#include "qxapi/strings.h"
#include "qxsource/conn/objrefvisit.h"
#include "qxsource/hostproto/connvisit.h"
#include "qxsource/hostproto/fpstats.h"
#include "qxsource/server/appprops.h"

namespace qxtest {
namespace {

class FPAppMembersTest : public FPMsgTest {
protected:
    void SetUp() override {
        FPMsgTest::SetUp();
        if (HasFatalFailure()) return;
        ASSERT_EQ(AppMembersInit(), kMgErrNone);
        mMembers = true;
    }
    void TearDown() override {
        if (mMembers) AppMembersUninit();
        FPMsgTest::TearDown();
    }
    // A client named "me" in control of the panel of VI name: its observer
    // made at second 100, control taken at second 200; the VI reference.
    int32_t Controller(const char* name, Seat* s) {
        if (!PanelVI(name)) return 0;
        s->name = "me";
        s->role = kInControl;
        gNow = 100;
        s->client = &NewClient(s->name);
        const int32_t ref = OpenAttach(*s->client, name);
        RPPacket p;
        gNow = 200;
        if (!ref || !C([&] { return s->client->Send(10, ref), s->client->WaitFor(26, &p); }) || p.Word(5) != 2)
            return 0;
        return s->ref = ref;
    }
    // A client's close (opcode 1), served until the server let it go.
    void CloseClient(RPClient& c) {
        ASSERT_TRUE(C([&] {
            c.Send(1);
            return c.WaitClosed();
        }));
        EXPECT_TRUE(Pump([] { return FPConnectionCount() == 0; }));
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
    bool mMembers = false;
};

TEST_F(FPAppMembersTest, ConnectionStatusAndLoadOfTheServersClients) {
    Seat me;
    ASSERT_NE(Controller("x.vi", &me), 0);
    FPServerConnection* conn = ConnOf(me.ref);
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
    NewClient("me");
    const std::vector<uInt32> ids = FPConnectionIds();
    ASSERT_EQ(ids.size(), 1u);
    FPServerConnection* conn = FPResolveConnID(ids[0]);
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

// Connection status: one record per panel a client observes, and the VI
// references a closing connection releases (the VI's observer of that
// client goes with them).
TEST_F(FPAppMembersTest, StatusRecordsAndReleasedReferences) {
    Seat me;
    const int32_t ref = Controller("vi", &me);
    ASSERT_NE(ref, 0);
    FPServerConnection* conn = ConnOf(ref);
    ASSERT_NE(conn, nullptr);
    VIRec* vi = FPVIOfRef(ref);
    ASSERT_NE(vi, nullptr);
    FindRemoteFPObserver(vi, conn)->SetStatusQuiet(kFPStatusReleased); // at second 200
    EXPECT_EQ(conn->FindVIRef(ref), 0);
    EXPECT_EQ(conn->LoadRecordCount(), 2);
    UHandle h = DSNewHandle(4);
    ASSERT_EQ(FPGetConnectionStatus(h, 1), kMgErrNone);
    int32 rec[1 + 17];
    ASSERT_EQ(DSGetHandleSize(h), 4 + 68);
    std::memcpy(rec, *h, sizeof rec);
    EXPECT_EQ(rec[0], 1);
    EXPECT_EQ(rec[5], kFPStatusReleased);      // status
    EXPECT_EQ(rec[8], 100);                    // created, integer part
    EXPECT_EQ(rec[12], 200);                   // last change
    EXPECT_EQ(uint32_t(rec[17]), 0x80000000u); // no deadline
    for (int i : {1, 2, 3})
        DSDisposeHandle(reinterpret_cast<UHandle>(intptr_t(rec[i])));
    DSDisposeHandle(h);
    ASSERT_NO_FATAL_FAILURE(CloseClient(me));
    EXPECT_EQ(FPVIOfRef(ref), nullptr);
    EXPECT_EQ(VIHasRemoteObservers(vi), 0);
}

// One VI's observers: only that VI's records, the controlling observer's
// index, and -1 with no record for a VI nobody observes.
TEST_F(FPAppMembersTest, StatusRecordsOfOneVI) {
    TestVI* a = PanelVI("a");
    TestVI* b = PanelVI("b");
    TestVI* nobody = PanelVI("nobody");
    ASSERT_TRUE(a && b && nobody);
    RPClient& c = NewClient("me");
    const int32_t refA = AttachInControl(c, "a");
    const int32_t refB = OpenAttach(c, "b");
    ASSERT_NE(refA, 0);
    ASSERT_NE(refB, 0);
    FPServerConnection* conn = ConnOf(refA);
    ASSERT_NE(conn, nullptr);
    FindRemoteFPObserver(a->vi, conn)->SetStatusQuiet(kFPStatusReleased);
    FindRemoteFPObserver(b->vi, conn)->SetStatusQuiet(kFPStatusWaiting);
    struct {
        TestVI* t;
        char name;
        int32 status, controller;
    } cases[] = {{a, 'a', kFPStatusReleased, 0}, {b, 'b', kFPStatusWaiting, -1}};
    for (const auto& k : cases) {
        SCOPED_TRACE(k.name);
        UHandle h = DSNewHandle(4);
        int32 controller = 99;
        ASSERT_EQ(FPGetVIConnectionStatus(k.t->vi, h, &controller), kMgErrNone);
        ASSERT_EQ(DSGetHandleSize(h), 4 + 68);
        int32 rec[1 + 17];
        std::memcpy(rec, *h, sizeof rec);
        EXPECT_EQ(rec[0], 1);
        EXPECT_EQ(rec[5], k.status);
        EXPECT_EQ(controller, k.controller);
        LStrHandle name = reinterpret_cast<LStrHandle>(intptr_t(rec[1]));
        EXPECT_EQ((*name)->str[0], k.name);
        for (int i : {1, 2, 3})
            DSDisposeHandle(reinterpret_cast<UHandle>(intptr_t(rec[i])));
        DSDisposeHandle(h);
    }
    UHandle h = DSNewHandle(4);
    int32 controller = 99;
    ASSERT_EQ(FPGetVIConnectionStatus(nobody->vi, h, &controller), kMgErrNone);
    EXPECT_EQ(DSGetHandleSize(h), 4);
    EXPECT_EQ(*reinterpret_cast<int32*>(*h), 0);
    EXPECT_EQ(controller, -1);
    EXPECT_EQ(FPGetVIConnectionStatus(nobody->vi, nullptr, &controller), kMgErrArg);
    DSDisposeHandle(h);
    ASSERT_NO_FATAL_FAILURE(CloseClient(c));
}

} // namespace
} // namespace qxtest
