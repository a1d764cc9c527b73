// The publishing bridge end to end: real publishing connections (KQTL
// 'sentrel://' and 'quillon://' URLs) reach the bridge through the networking
// adapter the application installs, and through it qnpeer's process manager
// and point server over real sockets (the engine's side is the RT proxy with
// the real host side in-process at 127.0.x.2, qnpeer at 127.0.x.3).
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "commlibs/kqcom/kqcore/kqservices.h"
#include "commlibs/kqcom/kqtl/kqtlint.h"
#include "commlibs/kqcom/kqtl/qnmgr.h"
#include "commlibs/kqcom/kqtlqn/qnmgrbridge.h"
#include "quillon/mainsocket.h"
#include "quillon/qnthread.h"
#include "quillon/rtpoints/qnsessions.h"
#include "quillon/rtpoints/rtmessage.h"
#include "tests/quillon/quillon_machine.h"
#include "tests/support/qnpeer.h"

namespace {

// The user session every connection's user hands out: one for all, so the
// connections share one real-time session (and one point-server link).
class SharedSession final : public IUnknown {
public:
    KQResult QueryInterface(const KQGUID&, void** out) override {
        *out = nullptr;
        return kE_NOINTERFACE;
    }
    uInt32 AddRef() override { return uInt32(++refs); }
    uInt32 Release() override { return uInt32(--refs); }
    std::atomic<int32> refs{0};
};

struct Status {
    int32 state;
    KQResult hr;
    std::string text;
};

// A connection's user: records every status and every value it is given
// (they arrive on the bridge's notification thread).
class User final : public ITesslineCallback {
public:
    explicit User(SharedSession* session) : mSession(session) {}
    KQResult QueryInterface(const KQGUID&, void** out) override {
        *out = nullptr;
        return kE_NOINTERFACE;
    }
    uInt32 AddRef() override { return 1; }
    uInt32 Release() override { return 1; }
    KQResult OnDataUpdated(int32, CZPFlex* value) override {
        double d = 0;
        value->GetDouble(&d);
        std::lock_guard<std::mutex> hold(mLock);
        mValues.push_back(d);
        return kS_OK;
    }
    KQResult OnStatusChanged(int32, int32 state, KQResult hr, IKQStr* text) override {
        std::lock_guard<std::mutex> hold(mLock);
        mStatuses.push_back({state, hr, CKQStr(text).Str()});
        return kS_OK;
    }
    KQResult GetUserSession(IKQStr*, int32, void** session) override {
        mSession->AddRef();
        *session = static_cast<IUnknown*>(mSession);
        return kS_OK;
    }

    std::vector<Status> Statuses() {
        std::lock_guard<std::mutex> hold(mLock);
        return mStatuses;
    }
    bool Got(double v) {
        std::lock_guard<std::mutex> hold(mLock);
        for (double d : mValues)
            if (d == v) return true;
        return false;
    }
    bool Has(const char* text) {
        for (const Status& s : Statuses())
            if (s.text.find(text) != std::string::npos) return true;
        return false;
    }

private:
    SharedSession* mSession;
    std::mutex mLock;
    std::vector<Status> mStatuses;
    std::vector<double> mValues;
};

// The bridge's own entries, with its start and stop counted.
std::atomic<int> gInits{0};
std::atomic<int> gTerminates{0};
CKQMutex* gInitLock = nullptr;

int32 CountedInit(CKQMutex* lock) {
    ++gInits;
    gInitLock = lock;
    return QnMgrInit(lock);
}
void CountedTerminate() {
    ++gTerminates;
    QnMgrTerminate();
}

qnpeer::Bytes DoubleBytes(double v) {
    qnpeer::Bytes b(8);
    std::memcpy(b.data(), &v, 8);
    return b;
}

constexpr uInt32 kAutoReadWrite = kKQTLModeAutomatic | kKQTLModeRead | kKQTLModeWrite;

class BridgeEndToEnd : public qntest::Machine {
protected:
    void SetUp() override {
        Machine::SetUp();
        if (HasFatalFailure()) return;
        peer.reset(); // qnpeer runs the machine's ads server itself
        host = qnraw::Dotted(x, 3);
        std::u16string computer(host.begin(), host.end());
        remote = std::make_unique<qnpeer::Machine>(peerAddress, computer, u"engine", u"svc");
        ASSERT_TRUE(remote->Ok());
        KQTLUninit();
        KQComUninit();
        ASSERT_EQ(KQComInit(), kMgErrNone);
        ASSERT_EQ(KQTLInit(), kMgErrNone);
        gInits = 0;
        gTerminates = 0;
        gInitLock = nullptr;
        // What start-up installs, with init and terminate counted.
        table = *QnBridgeAdapter();
        table.m_pfnInit = CountedInit;
        table.m_pfnTerminate = CountedTerminate;
        KQTLSetQnMgrAdapter(&table);
    }
    void TearDown() override {
        for (ITessline* t : open) {
            End(t);
            t->Release();
        }
        open.clear();
        KQTLUninit(); // stops the bridge if a test left it running
        KQComUninit();
        KQTLSetQnMgrAdapter(nullptr);
        EXPECT_FALSE(QnMgrNotifyThreadRunning());
        MainSocket::Shutdown();
        remote.reset();
        Machine::TearDown();
    }
    ITessline* Open(User* user, const std::string& url, uInt32 mode) {
        ITessline* t = nullptr;
        EXPECT_EQ(KQTLCreateInstance(user, 1, &t, 0), kS_OK);
        if (t == nullptr) return nullptr;
        open.push_back(t);
        CKQStr u(url.c_str());
        EXPECT_EQ(t->Open(&u, mode, 0), kS_OK);
        return t;
    }
    // Ends a connection as its users do: under the publishing lock.
    void End(ITessline* t) {
        CKQMutexLock hold(KQTLPublishingLock());
        EXPECT_EQ(t->Disconnect(), kS_OK);
    }
    void Close(ITessline* t) {
        End(t);
        t->Release();
        std::erase(open, t);
    }
    bool Modified(double v) {
        const qnpeer::Bytes needle = DoubleBytes(v);
        for (const qnpeer::Bytes& m : remote->Points().Payloads())
            if (!m.empty() && m[0] == RTMSG_MODIFY &&
                std::search(m.begin(), m.end(), needle.begin(), needle.end()) != m.end())
                return true;
        return false;
    }

    // A connection's user, kept until the fixture goes: the connections a
    // test leaves open (a failed assertion among them) are ended after the
    // test body, and still report to their users then.
    User& NewUser() {
        users.push_back(std::make_unique<User>(&session));
        return *users.back();
    }

    QnMgrTable table{};
    std::string host;
    std::unique_ptr<qnpeer::Machine> remote;
    SharedSession session;
    std::vector<std::unique_ptr<User>> users;
    std::vector<ITessline*> open;
};

// The index of the first status from on whose text holds text, or -1.
int Find(const std::vector<Status>& all, const char* text, int from = 0) {
    for (int i = from; i < int(all.size()); ++i)
        if (all[size_t(i)].text.find(text) != std::string::npos) return i;
    return -1;
}

TEST_F(BridgeEndToEnd, ValuesFlowBothWaysAndStatusesArriveInOrder) {
    User& a = NewUser();
    User& b = NewUser();
    ITessline* ta = Open(&a, "sentrel://" + host + "/engine/Tank", kAutoReadWrite);
    ITessline* tb = Open(&b, "quillon://" + host + "/engine/Pump", kKQTLModeRead);
    ASSERT_NE(ta, nullptr);
    ASSERT_NE(tb, nullptr);
    // The adapter was started once, with the publishing lock, for both.
    EXPECT_EQ(gInits.load(), 1);
    EXPECT_EQ(gInitLock, KQTLPublishingLock());
    EXPECT_TRUE(QnMgrStarted());
    EXPECT_EQ(QnMgrSubscriptionCount(), 2u);

    for (User* u : {&a, &b}) {
        ASSERT_TRUE(qntest::Eventually([&] { return u->Has(kQnTextSubscribed); }, 20000));
        // The point server's first value reaches each connection's user.
        ASSERT_TRUE(qntest::Eventually([&] { return u->Got(10.0); }, 20000));
    }

    // A value the point server pushes reaches both users.
    remote->PushValue(12.5);
    EXPECT_TRUE(qntest::Eventually([&] { return a.Got(12.5) && b.Got(12.5); }, 20000));

    // A value written on the read-write connection reaches the point server.
    CZPFlex* v = new CZPFlex(0);
    v->SetDouble(7.25);
    EXPECT_EQ(ta->SetValue(v), kS_OK);
    v->Release();
    EXPECT_TRUE(qntest::Eventually([&] { return Modified(7.25); }, 20000));

    Close(ta);
    EXPECT_EQ(QnMgrSubscriptionCount(), 1u);
    const std::vector<Status> all = a.Statuses();
    const int connecting = Find(all, kQnTextConnecting);
    const int subscribed = Find(all, kQnTextSubscribed);
    const int disconnected = Find(all, kQnTextDisconnected);
    ASSERT_GE(connecting, 0);
    EXPECT_GT(subscribed, connecting);
    EXPECT_GT(disconnected, subscribed);
    EXPECT_EQ(all[size_t(connecting)].state, kKQTLStateConnecting);
    EXPECT_EQ(all[size_t(subscribed)].state, kKQTLStateActive);
    EXPECT_EQ(all[size_t(disconnected)].state, kKQTLStateUnconnected);
    for (const Status& s : all)
        EXPECT_NE(s.state, kKQTLStateError) << s.text;
    EXPECT_EQ(Find(all, kQnTextSubscribed, subscribed + 1), -1); // reported once

    Close(tb);
    EXPECT_TRUE(b.Has(kQnTextDisconnected));
    EXPECT_EQ(QnMgrSubscriptionCount(), 0u);
    EXPECT_EQ(session.refs.load(), 0); // neither the protocol nor the bridge keeps the user's session
}

TEST_F(BridgeEndToEnd, TerminatingTheClientStopsTheBridgeWithAConnectionOpen) {
    User& a = NewUser();
    ITessline* ta = Open(&a, "sentrel://" + host + "/engine/Tank", kKQTLModeRead);
    ASSERT_NE(ta, nullptr);
    ASSERT_TRUE(qntest::Eventually([&] { return a.Got(10.0); }, 20000));
    ASSERT_TRUE(QnMgrNotifyThreadRunning());

    EXPECT_EQ(KQTLTerminateApp(), kS_OK);
    EXPECT_EQ(gTerminates.load(), 1);
    EXPECT_FALSE(QnMgrStarted());
    EXPECT_FALSE(QnMgrNotifyThreadRunning()); // joined, not left running
    EXPECT_EQ(KQTLTerminateApp(), kS_OK);
    EXPECT_EQ(gTerminates.load(), 1); // a stopped bridge is not stopped again

    // A value pushed now reaches nobody, and closing the connection after
    // the stop is harmless.
    remote->PushValue(3.5);
    Close(ta);
    EXPECT_FALSE(a.Got(3.5));
    EXPECT_EQ(gInits.load(), 1);
}

// A connection still open at the stop lets go of its point and session at
// once: the session's connections and the library's threads end within the
// clean-up, which does not have to give up on any; a write and the close
// after the stop use nothing the stop let go of.
TEST_F(BridgeEndToEnd, StoppingWithAConnectionOpenEndsItsSessionAtOnce) {
    User& a = NewUser();
    User& b = NewUser();
    ITessline* ta = Open(&a, "sentrel://" + host + "/engine/Tank", kAutoReadWrite);
    ITessline* tb = Open(&b, "quillon://" + host + "/engine/Pump", kKQTLModeRead);
    ASSERT_NE(ta, nullptr);
    ASSERT_NE(tb, nullptr);
    for (User* u : {&a, &b})
        ASSERT_TRUE(qntest::Eventually([&] { return u->Got(10.0); }, 20000));
    ASSERT_EQ(QnMgrSessions().Count(), 1u);
    ASSERT_GT(QnThreadRegistrySnapshot().live, 0);

    // The stop runs on a thread of its own; the wait for it is only a guard
    // against a hang, far above the time a clean stop needs.
    std::promise<KQResult> stopped;
    std::future<KQResult> result = stopped.get_future();
    std::thread stopper([&] { stopped.set_value(KQTLTerminateApp()); });
    const bool ended = result.wait_for(std::chrono::seconds(30)) == std::future_status::ready;
    stopper.join();
    ASSERT_TRUE(ended);
    EXPECT_EQ(result.get(), kS_OK);
    EXPECT_EQ(gTerminates.load(), 1);
    EXPECT_TRUE(QnMgrLastStopClean()); // no thread was given up on
    EXPECT_EQ(QnMgrSessions().Count(), 0u);

    // Writing and closing after the stop reach no point.
    CZPFlex* v = new CZPFlex(0);
    v->SetDouble(4.5);
    EXPECT_EQ(ta->SetValue(v), kS_OK);
    v->Release();
    Close(ta);
    Close(tb);
    EXPECT_TRUE(a.Has(kQnTextDisconnected));
    EXPECT_TRUE(b.Has(kQnTextDisconnected));
    EXPECT_FALSE(Modified(4.5));
    EXPECT_EQ(QnMgrSubscriptionCount(), 0u);
    EXPECT_EQ(session.refs.load(), 0);
}

// A URL the bridge refuses ends the connection in an Error its user sees,
// with the point's code; the connection still closes cleanly.
TEST_F(BridgeEndToEnd, ARefusedUrlEndsTheConnectionInAnError) {
    struct Row {
        const char* query;
        KQResult code;
    };
    const Row rows[] = {{"?deadband=150", KQResult(0x8ABC0032u)}, {"?updaterate=-3", KQResult(0x8ABC0031u)}};
    for (const Row& row : rows) {
        SCOPED_TRACE(row.query);
        User& a = NewUser();
        ITessline* ta = Open(&a, "quillon://" + host + "/engine/Tank" + row.query, kKQTLModeRead);
        ASSERT_NE(ta, nullptr);
        const std::vector<Status> all = a.Statuses();
        const int failed = Find(all, kQnTextSubscribeFailed);
        ASSERT_GE(failed, 0);
        EXPECT_EQ(all[size_t(failed)].state, kKQTLStateError);
        EXPECT_EQ(all[size_t(failed)].hr, row.code);
        EXPECT_EQ(Find(all, kQnTextSubscribed), -1);
        Close(ta);
        EXPECT_TRUE(a.Has(kQnTextDisconnected));
        EXPECT_EQ(QnMgrSubscriptionCount(), 0u);
        EXPECT_EQ(session.refs.load(), 0);
    }
    EXPECT_EQ(gInits.load(), 1);
}

} // namespace
