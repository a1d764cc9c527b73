// Front-panel observers: the operations per class, the primary observer,
// a host disconnection, and what a remote panel's observer sends: real
// clients on loopback attach to fixture VIs' panels (fpmsg_fixture.h), the
// traffic rings read the server's clock, which the fixture sets.

#include "tests/qxsource/hostproto/fpmsg_fixture.h"
#include "tests/qxsource/hostproto/host_engine_fixture.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <vector>

#include "qxsource/hostproto/fpobserver.h"
#include "qxsource/hostproto/transport/rtconn.h"
#include "qxsource/vi/viobj.h"

namespace qxtest {
namespace {

int32 DSPointers() {
    MemStatRec r{};
    EXPECT_EQ(DSMemStats(&r), kMgErrNone);
    return r.nPointers;
}

class FPObserverTest : public FPMsgTest {
protected:
    void SetUp() override {
        FPMsgTest::SetUp();
        if (HasFatalFailure()) return;
        gNow = 1000;
        mConn = std::make_unique<RTEmbConnection>(reinterpret_cast<ConstPStr>("\4test"), 0x7f000001, 1);
        mConn->mState = kConnStateIdle;
    }
    void TearDown() override {
        DisposeAllFPObservers(&mVI);
        DisposeAllFPObservers(&mOther);
        FPMsgTest::TearDown();
    }
    VIRec mVI, mOther;
    std::unique_ptr<RTEmbConnection> mConn;
};

TEST_F(FPObserverTest, TheListLockExistsBeforeAnyStartUp) {
    EXPECT_NE(FPObserverListMutex(), nullptr);
    EXPECT_EQ(FPObserverListInit(), kMgErrNone);
}

// One row per class: the answers of the operations that do not send.
struct ClassRow {
    const char* name;
    std::function<FPObserver*(ProtocolConnection*, VIRec*)> make;
    int32 remote, primary, hasConn, releaseResult, statusAfterRelease, statusAfterSetControl1, menuResult;
    bool warnsOnEmbedded;
};

class FPObserverClassTest : public FPObserverTest, public ::testing::WithParamInterface<ClassRow> {};

TEST_P(FPObserverClassTest, Operations) {
    const ClassRow& r = GetParam();
    FPObserver* o = r.make(mConn.get(), &mVI);
    FPObserverListAdd(&mVI, o);
    EXPECT_EQ(o->IsRemote(), r.remote);
    EXPECT_EQ(o->IsPrimary(), r.primary);
    EXPECT_EQ(o->GetConnection() != nullptr, r.hasConn != 0);
    o->SetStatus(kFPStatusWaiting);
    EXPECT_EQ(o->ReleaseControl(), r.releaseResult);
    EXPECT_EQ(o->status, r.statusAfterRelease);
    o->SetControl(1);
    EXPECT_EQ(o->status, r.statusAfterSetControl1);
    void* ref = nullptr;
    EXPECT_EQ(o->MenuRequest1(nullptr, &ref), r.menuResult);
    if (ref) DSDisposePtr(static_cast<UPtr>(ref));
    o->SetNumEmbeddedFPObservers(3);
    EXPECT_EQ(o->GetNumEmbeddedFPObservers(), 3);
    EXPECT_EQ(FindPrimaryFPObserver(&mVI), r.primary ? o : nullptr);
    EXPECT_EQ(FindRemoteFPObserver(&mVI, mConn.get()), r.remote ? o : nullptr);
    EXPECT_EQ(VIHasRemoteObservers(&mVI), r.remote);
}

INSTANTIATE_TEST_SUITE_P(
    Classes, FPObserverClassTest,
    ::testing::Values(
        ClassRow{"Local", [](ProtocolConnection*, VIRec*) -> FPObserver* { return new LocalFPObserver; }, 0, 1, 0, 0,
                 kFPStatusWatching, kFPStatusControlling, kMgErrNone, true},
        ClassRow{"Remote", [](ProtocolConnection* c, VIRec*) -> FPObserver* { return new RemoteFPObserver(c); }, 1, 0,
                 1, 1, kFPStatusReleased, kFPStatusReleased, kMgErrPending, true},
        ClassRow{"Host", [](ProtocolConnection* c, VIRec* v) -> FPObserver* { return new RQXHostFPObserver(c, v); }, 0,
                 1, 1, 1, kFPStatusReleased, kFPStatusReleased, kMgErrNotSupported, false},
        ClassRow{"Embedded",
                 [](ProtocolConnection* c, VIRec* v) -> FPObserver* { return new RQXEmbeddedFPObserver(c, v); }, 0, 1,
                 1, 0, kFPStatusWatching, kFPStatusControlling, kMgErrNotSupported, false}),
    [](const auto& info) { return std::string(info.param.name); });

// A remote panel's observer sends its menu requests to its client; only a
// controller's request gets a pending reference.
TEST_F(FPObserverTest, RemoteMenuRequestsMakeAPendingReferenceOnlyForTheController) {
    TestVI* t = PanelVI("menu.vi");
    ASSERT_NE(t, nullptr);
    Seat w{"w"};
    ASSERT_NO_FATAL_FAILURE(Attach("menu.vi", {&w}));
    FPServerConnection* conn = ConnOf(w.ref);
    ASSERT_NE(conn, nullptr);
    FPObserver* o = FindRemoteFPObserver(t->vi, conn);
    ASSERT_NE(o, nullptr);
    struct Case {
        int32 status;
        bool ref;
    } cases[] = {{0, false}, {1, false}, {2, true}, {3, true}, {4, true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.status);
        o->SetStatusQuiet(c.status);
        void* ref = nullptr;
        EXPECT_EQ(o->MenuRequest3(nullptr, &ref), kMgErrPending);
        RPPacket p;
        ASSERT_TRUE(Expect(w, kFPMsgMenu3, &p));
        EXPECT_EQ(p.Word(kFPWViRef), w.ref);
        EXPECT_EQ(ref != nullptr, c.ref);
        if (ref) DSDisposePtr(static_cast<UPtr>(ref));
    }
    // A failed send (the connection takes no more messages) is answered
    // unchanged and frees the reference.
    o->SetStatusQuiet(kFPStatusControlling);
    conn->mPostingEnabled = 0;
    const int32 before = DSPointers();
    void* ref = nullptr;
    EXPECT_EQ(o->MenuRequest2(nullptr, &ref), kNCErrClosed);
    EXPECT_EQ(ref, nullptr);
    EXPECT_EQ(DSPointers(), before);
    conn->mPostingEnabled = 1;
    // Without an open connection: 64.
    const int32 state = conn->mState;
    conn->mState = kConnStateClosing;
    EXPECT_EQ(o->MenuRequest4(nullptr, &ref), kFPErrNoConnection);
    conn->mState = state;
    EXPECT_TRUE(Silent(w, kFPMsgMenu2));
}

TEST_F(FPObserverTest, PrimaryReplacedByItselfAndByAnother) {
    auto* a = new RQXEmbeddedFPObserver(mConn.get(), &mVI);
    ReplacePrimaryFPObserver(&mVI, a);
    ReplacePrimaryFPObserver(&mVI, a);
    EXPECT_EQ(FPObserverCount(&mVI), 1);
    EXPECT_EQ(FindPrimaryFPObserver(&mVI), a);
    auto* b = new LocalFPObserver;
    ReplacePrimaryFPObserver(&mVI, b);
    EXPECT_EQ(FPObserverCount(&mVI), 1);
    EXPECT_EQ(FindPrimaryFPObserver(&mVI), b);
}

TEST_F(FPObserverTest, HostDisconnectLeavesOneLocalObserverWithStatusAndCount) {
    auto* e = new RQXEmbeddedFPObserver(mConn.get(), &mVI);
    ReplacePrimaryFPObserver(&mVI, e);
    e->SetNumEmbeddedFPObservers(5);
    e->SetStatus(kFPStatusControlling);
    ASSERT_EQ(AddRemoteFPObserver(mConn.get(), &mVI, 11, 12, 0, 0), kMgErrNone);
    ASSERT_EQ(FPObserverHostClosed(&mVI), kMgErrNone);
    FPObserver* p = FindPrimaryFPObserver(&mVI);
    ASSERT_NE(p, nullptr);
    EXPECT_NE(dynamic_cast<LocalFPObserver*>(p), nullptr);
    EXPECT_EQ(p->status, kFPStatusControlling);
    EXPECT_EQ(p->GetNumEmbeddedFPObservers(), 5);
    EXPECT_EQ(FPObserverCount(&mVI), 2); // the local one and the remote client
}

// The host logged in to the engine hears of the primary observer's status
// (kOpUpdateFPObserverStatus, the status in word 7) only when it changes;
// the engine's thread makes the observers.
class FPObserverHostTest : public HostEngineTest {
protected:
    void TearDown() override {
        Run([this] {
            DisposeAllFPObservers(&mVI);
            DisposeAllFPObservers(&mOther);
        });
        HostEngineTest::TearDown();
    }
    // The status messages that reached the host up to a ping's answer,
    // which the engine sends after whatever it queued before.
    std::vector<int32_t> StatusUpToPing(HostClient& h) {
        std::vector<int32_t> got;
        EXPECT_TRUE(h.Ping());
        for (HostPacket& p : h.Inbox())
            if (p.Op() == kOpUpdateFPObserverStatus) got.push_back(p.Word(7));
        h.Inbox().clear();
        return got;
    }
    VIRec mVI, mOther;
};

TEST_F(FPObserverHostTest, HostIsToldOnlyOfRealStatusChanges) {
    ASSERT_NO_FATAL_FAILURE(StartEngine());
    HostClient h;
    ASSERT_NO_FATAL_FAILURE(Login(h));
    EXPECT_TRUE(StatusUpToPing(h).empty());
    RQXEmbeddedFPObserver* e = nullptr;
    ASSERT_TRUE(Run([&] {
        e = new RQXEmbeddedFPObserver(RQXCurrentConnection(), &mVI);
        FPObserverListAdd(&mVI, e);
        e->SetStatus(kFPStatusWatching); // unchanged: nothing
    }));
    EXPECT_TRUE(StatusUpToPing(h).empty());
    ASSERT_TRUE(Run([&] { e->SetStatus(kFPStatusHome); }));
    EXPECT_EQ(StatusUpToPing(h), std::vector<int32_t>{kFPStatusHome});
    // Only remote observers: no primary, nothing sent.
    int32 controller = -1, status = -1;
    ASSERT_TRUE(Run([&] {
        if (AddRemoteFPObserver(RQXCurrentConnection(), &mOther, 1, 2, 1, 0) != kMgErrNone) return;
        status = FindControllingFPObserver(&mOther)->status;
        controller = FPObserverControllerStatus(&mOther);
    }));
    EXPECT_TRUE(StatusUpToPing(h).empty());
    EXPECT_EQ(status, kFPStatusControlling);
    EXPECT_EQ(controller, kFPStatusControlling);
}

TEST_F(FPObserverTest, RemoteStatusFollowsIntoSubPanels) {
    ASSERT_EQ(AddRemoteFPObserver(mConn.get(), &mVI, 1, 2, 0, 0), kMgErrNone);
    ASSERT_EQ(AddRemoteFPObserver(mConn.get(), &mOther, 3, 4, 0, 0), kMgErrNone);
    auto* owner = static_cast<RemoteFPObserver*>(FindRemoteFPObserver(&mVI, mConn.get()));
    ASSERT_EQ(owner->AddSubPanelVI(&mOther), kMgErrNone);
    owner->SetStatus(kFPStatusControlling);
    EXPECT_EQ(FindRemoteFPObserver(&mOther, mConn.get())->status, kFPStatusControlling);
    EXPECT_EQ(owner->RemoveSubPanelVI(&mOther), 1);
    EXPECT_EQ(owner->RemoveSubPanelVI(&mOther), 0);
    EXPECT_EQ(RemoveRemoteFPObserver(&mOther, mConn.get()), 1);
    EXPECT_EQ(VIHasRemoteObservers(&mOther), 0);
}

TEST_F(FPObserverTest, TrafficRingsKeepTheLast240SecondsThatSawTraffic) {
    auto* o = new RemoteFPObserver(mConn.get());
    FPObserverListAdd(&mVI, o);
    EXPECT_EQ(o->GetTrafficLoad(0, ~0u), 0u);
    gNow = 5000;
    o->NoteTraffic(0, 10);
    o->NoteTraffic(0, 5); // same second: one slot
    EXPECT_EQ(o->trafficA.newest, 0);
    EXPECT_EQ(o->GetTrafficLoad(5000, 5000), 15u);
    // B is read only when A has nothing in the window.
    gNow = 6000;
    o->NoteTraffic(1, 7);
    EXPECT_EQ(o->GetTrafficLoad(6000, 6000), 7u);
    // 240 further seconds push the first one out.
    for (uInt32 s = 1; s <= 240; ++s) {
        gNow = 5000 + s;
        o->NoteTraffic(0, 1);
    }
    EXPECT_EQ(o->trafficA.Sum(5000, 5000), 0u);
    EXPECT_EQ(o->trafficA.Sum(5001, 5240), 240u);
    EXPECT_EQ(o->trafficA.newest, 240 % kFPTrafficSlots);
}

} // namespace
} // namespace qxtest
