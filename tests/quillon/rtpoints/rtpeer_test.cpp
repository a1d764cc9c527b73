// Real-time points over real sockets: a session at 127.0.x.2 (the RT proxy
// with the real host side in-process) asks for a point of a machine played
// by qnpeer at 127.0.x.3, whose classified-ads server advertises its process
// manager and point server. The point is located, subscribed and its value
// reaches the session's client.
#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

#include "quillon/mainsocket.h"
#include "quillon/rtclient.h"
#include "quillon/rtpoints/quillonrealtime.h"
#include "tests/quillon/quillon_machine.h"
#include "tests/support/qnpeer.h"

namespace {

class Client final : public CQuillonRTClient {
public:
    static Client* Make() { return new Client; }
    void OnDataChange(int32_t cookie, uint32_t flags, const VarData& value, int32_t, uint32_t, uint32_t) override {
        std::lock_guard<std::mutex> l(lock);
        if (flags & kPuValue) values.emplace_back(cookie, value.ToDouble());
    }
    void OnStatusChange(int32_t cookie, int32_t code, int32_t, int32_t) override {
        std::lock_guard<std::mutex> l(lock);
        statuses.emplace_back(cookie, code);
    }
    bool HasValue(int32_t cookie, double v) {
        std::lock_guard<std::mutex> l(lock);
        for (const auto& e : values)
            if (e.first == cookie && e.second == v) return true;
        return false;
    }
    bool HasStatus(int32_t cookie, int32_t code) {
        std::lock_guard<std::mutex> l(lock);
        for (const auto& e : statuses)
            if (e.first == cookie && e.second == code) return true;
        return false;
    }
    std::mutex lock;
    std::vector<std::pair<int32_t, double>> values;
    std::vector<std::pair<int32_t, int32_t>> statuses;

private:
    Client() = default;
};

class PeerTest : public qntest::Machine {
protected:
    void SetUp() override {
        Machine::SetUp();
        if (HasFatalFailure()) return;
        peer.reset(); // qnpeer runs the machine's ads server itself
        const std::string dotted = qnraw::Dotted(x, 3);
        computer.assign(dotted.begin(), dotted.end());
        remote = std::make_unique<qnpeer::Machine>(peerAddress, computer, u"engine", u"svc");
        ASSERT_TRUE(remote->Ok());
        client = Client::Make();
        ASSERT_TRUE(NewQuillonRealTime(nullptr, client, &session));
    }
    void TearDown() override {
        for (IQuillonRealTimePoint* p : points)
            p->Release();
        if (session != nullptr) {
            EXPECT_EQ(session->Release(), 0);
        }
        MainSocket::Shutdown();
        remote.reset();
        if (client != nullptr) client->Release();
        Machine::TearDown();
    }
    IQuillonRealTimePoint* Point(const std::u16string& point, int32_t cookie) {
        IQuillonRealTimePoint* p = nullptr;
        const std::u16string name = u"\\\\" + computer + u"\\engine\\" + point;
        EXPECT_EQ(session->CreatePoint(name.c_str(), cookie, PointOptions{}, &p), 0);
        if (p != nullptr) points.push_back(p);
        return p;
    }

    std::u16string computer;
    std::unique_ptr<qnpeer::Machine> remote;
    Client* client = nullptr;
    IQuillonRealTime* session = nullptr;
    std::vector<IQuillonRealTimePoint*> points;
};

TEST_F(PeerTest, APointIsLocatedSubscribedAndItsValueReachesTheClient) {
    Point(u"Tank", 7);
    ASSERT_TRUE(qntest::Eventually([&] { return client->HasValue(7, 10.0); }, 20000));
    EXPECT_TRUE(client->HasStatus(7, kRtStatusSubscribed));
    {
        // The manager named no server: the point's server name is
        // \\computer\process\point.
        QuillonRealTimeState* state = static_cast<QuillonRealTime*>(session)->State();
        QnGlobalLock stateLock(state->Lock());
        ProcManConn* pm = state->FindProcMan(computer + u"\\engine");
        ASSERT_NE(pm, nullptr);
        QnGlobalLock connLock(pm->ConnectionLock());
        QnGlobalLock rtLock(&QnRealTimeLock);
        PointMaster* m = pm->FindPointMaster(u"Tank");
        ASSERT_NE(m, nullptr);
        EXPECT_EQ(m->ServerName(), u"\\\\" + computer + u"\\engine\\Tank");
    }
    EXPECT_EQ(remote->Locates(), (std::vector<std::vector<std::u16string>>{{u"Tank"}}));
    // The manager's last answer ends its connection.
    EXPECT_TRUE(qntest::Eventually([&] { return remote->Manager().Disconnects() >= 1; }, 20000));
    const std::vector<qnpeer::Bytes> sent = remote->Points().Payloads();
    ASSERT_FALSE(sent.empty());
    EXPECT_EQ(sent[0], (qnpeer::Bytes{0xFD, 0x02, 0x01, 0x02}));

    // A write with the block of blockAndFlush returns once the point server
    // has the modify.
    ASSERT_EQ(session->BeginWriteBlock(), 0);
    VarData v;
    v.SetDouble(4);
    ASSERT_EQ(points[0]->Write(v), 0);
    ASSERT_EQ(session->EndWriteBlock(), 0);
    EXPECT_TRUE(qntest::Eventually([&] {
        for (const qnpeer::Bytes& m : remote->Points().Payloads())
            if (!m.empty() && m[0] == RTMSG_MODIFY) return true;
        return false;
    }));
}

// Names asked for before the manager is reached go in one PMMSG_LOCATE.
TEST_F(PeerTest, NamesWaitingForTheManagerGoInOneLocate) {
    remote->holdAds = true;
    Point(u"Tank", 1);
    Point(u"Pump", 2);
    remote->holdAds = false;
    ASSERT_TRUE(qntest::Eventually([&] { return client->HasValue(1, 10.0) && client->HasValue(2, 10.0); }, 20000));
    const auto locates = remote->Locates();
    ASSERT_EQ(locates.size(), 1u);
    std::vector<std::u16string> names = locates[0];
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::u16string>{u"Pump", u"Tank"}));
}

// A server that never selects a version is offered versions pass after
// pass and never sent a point.
TEST_F(PeerTest, VersionsAreOfferedAgainUntilTheServerSelectsOne) {
    remote->selectVersion = false;
    Point(u"Tank", 1);
    auto offers = [&] {
        int n = 0;
        for (const qnpeer::Bytes& m : remote->Points().Payloads()) {
            EXPECT_EQ(m, (qnpeer::Bytes{0xFD, 0x02, 0x01, 0x02}));
            n += !m.empty() && m[0] == 0xFD;
        }
        return n;
    };
    EXPECT_TRUE(qntest::Eventually([&] { return offers() >= 3; }, 20000));
    EXPECT_FALSE(client->HasStatus(1, kRtStatusSubscribed));
    // Selected at last: the point follows.
    remote->selectVersion = true;
    EXPECT_TRUE(qntest::Eventually([&] { return client->HasValue(1, 10.0); }, 20000));
}

// A point let go by its client is unsubscribed once its master has been
// idle for two passes of the minimum caching time.
TEST_F(PeerTest, AnIdleMasterIsUnsubscribedAfterTwoIdlePasses) {
    void* attributes = nullptr;
    ASSERT_EQ(session->QueryInterface(kQnIidQuillonAttribute, &attributes), 0);
    VarData ms;
    ms.SetDouble(100);
    EXPECT_EQ(static_cast<IQuillonAttribute*>(attributes)->Set(u"QUILLON_MINCACHING_TIMEOUT", ms), 0);
    static_cast<IQuillonAttribute*>(attributes)->Release();
    Point(u"Tank", 1);
    ASSERT_TRUE(qntest::Eventually([&] { return client->HasValue(1, 10.0); }, 20000));
    points.back()->Release();
    points.pop_back();
    EXPECT_TRUE(qntest::Eventually(
        [&] {
            for (const qnpeer::Bytes& m : remote->Points().Payloads())
                if (!m.empty() && m[0] == RTMSG_UNSUBSCRIBE) return true;
            return false;
        },
        20000));
}

// A point server that drops the connection: the client sees the loss (15),
// the connection end connects again (14), versions are agreed again and the
// point is subscribed again (16, 17) and gets the server's value.
TEST_F(PeerTest, ALostPointServerIsSubscribedAgainOnceReconnected) {
    Point(u"Tank", 1);
    ASSERT_TRUE(qntest::Eventually([&] { return client->HasValue(1, 10.0); }, 20000));
    remote->value = 20.0;
    remote->Points().DropClient();
    ASSERT_TRUE(qntest::Eventually([&] { return client->HasValue(1, 20.0); }, 30000));
    // In order, with others between: connected, subscribed, lost, connected
    // again, attached, subscribed. The statuses come on the library's own
    // thread and need not be in before the value: the test waits for them.
    const std::vector<int32_t> want{kRtStatusConnected, kRtStatusSubscribed, kRtStatusLost,
                                    kRtStatusConnected, kRtStatusAttached,   kRtStatusSubscribed};
    std::vector<int32_t> codes;
    auto seen = [&] {
        codes.clear();
        {
            std::lock_guard<std::mutex> l(client->lock);
            for (const auto& st : client->statuses)
                if (st.first == 1 && (codes.empty() || codes.back() != st.second)) codes.push_back(st.second);
        }
        size_t at = 0;
        for (int32_t c : codes)
            if (at < want.size() && c == want[at]) ++at;
        return at == want.size();
    };
    EXPECT_TRUE(qntest::Eventually(seen, 30000)) << ::testing::PrintToString(codes);
    EXPECT_GE(remote->Points().Connects(), 2);
}

// With the host side dropping 1 % and then 10 % of the engine's datagrams,
// points are still located and subscribed, their values arrive and a write
// block still ends once its write was sent (the library sends again what
// was lost; qnpeer's answers are not dropped).
TEST_F(PeerTest, PointsAndWriteBlocksWorkThroughLoss) {
    struct Row {
        uint32_t perMille;
        const char16_t* point;
        int32_t cookie;
    } rows[] = {{10, u"Tank", 1}, {100, u"Pump", 2}};
    const uint64_t seen = handler->Sockets().UdpFaultSeen();
    for (const Row& row : rows) {
        SCOPED_TRACE(row.perMille);
        IQuillonRealTimePoint* p = Point(row.point, row.cookie);
        ASSERT_NE(p, nullptr);
        // The library's transport exists once the first point asked for
        // its manager; its datagrams are the ones dropped.
        ASSERT_TRUE(qntest::Eventually([] { return MainSocket::Current() != nullptr; }));
        hostproxy::UdpFault fault;
        fault.port = ntohs(MainSocket::Current()->Transport()->LocalPort());
        fault.seed = 7;
        fault.dropPerMille = row.perMille;
        handler->Sockets().SetUdpFaults({fault});
        ASSERT_TRUE(qntest::Eventually([&] { return client->HasValue(row.cookie, 10.0); }, 30000));
        ASSERT_EQ(session->BeginWriteBlock(), 0);
        VarData v;
        v.SetDouble(double(row.cookie));
        ASSERT_EQ(p->Write(v), 0);
        EXPECT_EQ(session->EndWriteBlock(), 0);
    }
    EXPECT_GT(handler->Sockets().UdpFaultSeen(), seen); // the hook saw the engine's datagrams
    handler->Sockets().SetUdpFaults({});
}

} // namespace
