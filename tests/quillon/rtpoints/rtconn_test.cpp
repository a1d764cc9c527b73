// Real-time connections: the connection end's statuses as the masters and
// their clients see them, the status flags, the once-a-second report and
// what a lost connection tells the owning client object.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "quillon/rtpoints/rtconn.h"
#include "tests/quillon/rtpoints/rtpoints_fixture.h"
#include "tests/quillon/rtpoints/rtpoints_golden.h"

namespace {

using rtfixture::Feed;
using rtgolden::Bytes;

// A connection that keeps what its send passes send.
class Recording : public RealTimeConn {
public:
    using RealTimeConn::RealTimeConn;
    std::vector<Bytes> sent;

protected:
    void SendMessage(const uint8_t* data, uint32_t size) override { sent.emplace_back(data, data + size); }
};

class Conn : public rtfixture::Fixture {
protected:
    // Connections that record their messages; every pass ticks at once.
    void RecordSends() {
        owner.connected = false;
        owner.make = [](const std::u16string& c, const std::u16string& p, const std::u16string& s) {
            auto conn = std::make_unique<Recording>(c, p, s);
            conn->SetTickMs(0);
            return std::unique_ptr<RealTimeConn>(std::move(conn));
        };
    }
    static Recording* Rec(RealTimeConn* conn) { return static_cast<Recording*>(conn); }
    // The message ids of what the passes sent, taken out of the record.
    static std::vector<int> TakeIds(RealTimeConn* conn) {
        std::vector<int> ids;
        for (const Bytes& b : Rec(conn)->sent)
            ids.push_back(b.at(0));
        Rec(conn)->sent.clear();
        return ids;
    }
    std::vector<int32_t> Codes() const {
        std::vector<int32_t> codes;
        for (const auto& s : sink.statuses)
            codes.push_back(s.code);
        return codes;
    }
};

TEST_F(Conn, ConnectLossAndReconnectReachTheClientsInOrder) {
    owner.connected = false;
    PointMaster* m = NewMaster();
    RealTimeConn* conn = Locate(m);
    Join(m, 1);
    sink.Clear();
    conn->Status(4, 0, 100);
    EXPECT_TRUE(conn->Connected());
    EXPECT_EQ(pl::WaitForSingleObject(conn->RunEvent(), 0), pl::WAIT_OBJECT_0);
    EXPECT_EQ(pl::WaitForSingleObject(conn->SendEvent(), 0), pl::WAIT_OBJECT_0);
    EXPECT_TRUE(m->Pending() & kPendSubscribe); // asked to subscribe again
    Feed(conn, rtgolden::kSubscribed);
    conn->Status(5, 0x8ABC0010, 300);
    EXPECT_FALSE(conn->Connected());
    EXPECT_EQ(pl::WaitForSingleObject(conn->RunEvent(), 0), pl::WAIT_TIMEOUT);
    EXPECT_FALSE(m->Flags() & kPmSubscribed);
    EXPECT_EQ(conn->StatusFlags(), kRtFlagLost);
    conn->Status(4, 0, 900);
    EXPECT_EQ(Codes(), (std::vector<int32_t>{14, 16, 17, 15, 14, 16}));
    EXPECT_EQ(conn->StatusFlags(), 0u);
    EXPECT_EQ(m->StatusWord(), 0u);
}

TEST_F(Conn, StatusFlagsKeepTheHistoryOfTheConnectPhases) {
    struct Row {
        std::vector<int32_t> statuses;
        int32_t state;
        uint32_t flags;
    } rows[] = {
        {{1}, 11, kRtFlagSeekMachine},
        {{1, 5}, 15, kRtFlagSeekMachine | kRtFlagNoMachine | kRtFlagLost},
        {{1, 5, 0, 1, 2}, 12, kRtFlagSeekMachine | kRtFlagLost},
        {{1, 2, 5}, 15, kRtFlagSeekMachine | kRtFlagNoService | kRtFlagLost},
        {{1, 2, 5, 0, 1, 2, 3}, 13, kRtFlagSeekMachine | kRtFlagLost},
        {{1, 2, 3, 5}, 15, kRtFlagSeekMachine | kRtFlagLost},
        {{1, 2, 3, 4}, 14, 0},
        {{1, 9}, 11, kRtFlagSeekMachine},
    };
    for (const Row& row : rows) {
        RealTimeConn conn(u"plc", u"engine", u"svc");
        for (int32_t s : row.statuses)
            conn.Status(s, 0, 0);
        EXPECT_EQ(conn.State(), row.state) << row.statuses.size();
        EXPECT_EQ(conn.StatusFlags(), row.flags) << row.statuses.size();
    }
}

TEST_F(Conn, ElapsedTimeIsCountedFromThePreviousReportAndRestartsAtAConnect) {
    owner.connected = false;
    PointMaster* m = NewMaster();
    RealTimeConn* conn = Locate(m);
    Join(m, 1);
    sink.Clear();
    conn->Status(1, 0, 1000); // 1000 since 0
    conn->Status(2, 0, 1500); // 500
    conn->Status(4, 0, 4000); // 0, and the clock restarts
    conn->Status(5, 7, 600);  // 600
    ASSERT_EQ(sink.statuses.size(), 5u);
    EXPECT_EQ(sink.statuses[0].count, 1000);
    EXPECT_EQ(sink.statuses[1].count, 1500);
    EXPECT_EQ(sink.statuses[2].count, 1500); // 14
    EXPECT_EQ(sink.statuses[3].count, 1500); // 16
    EXPECT_EQ(sink.statuses[4].count, 2100);
    EXPECT_EQ(sink.statuses[4].code, kRtStatusLost);
    EXPECT_EQ(sink.statuses[4].argument, 7);
}

TEST_F(Conn, TheTickReachesOnlyMastersThatAreNotSubscribed) {
    PointMaster* a = NewMaster(u"\\\\plc\\engine\\A");
    PointMaster* b = NewMaster(u"\\\\plc\\engine\\B");
    RealTimeConn* conn = Locate(a);
    Locate(b);
    Join(a, 1);
    Join(b, 2);
    Feed(conn, rtgolden::kSubscribed); // hPM 5: a
    sink.Clear();
    conn->Tick();
    ASSERT_EQ(sink.statuses.size(), 1u);
    EXPECT_EQ(sink.statuses[0].cookie, 2);
    EXPECT_EQ(sink.statuses[0].code, kRtStatusAttached);
}

TEST_F(Conn, ALossWithNothingInFlightOpensTheOwnersPass) {
    struct Row {
        int32_t inFlight;
        bool passSet;
        bool flushed;
    } rows[] = {{0, false, true}, {1, false, false}, {0, true, false}};
    for (const Row& row : rows) {
        RealTimePassGate gate;
        gate.passEvent = pl::CreateEventA(nullptr, pl::TRUE, row.passSet, nullptr);
        gate.flushedEvent = pl::CreateEventA(nullptr, pl::TRUE, pl::FALSE, nullptr);
        gate.writesInFlight = row.inFlight;
        {
            RealTimeConn conn(u"plc", u"engine", u"svc");
            conn.SetGate(&gate);
            conn.Status(4, 0, 0);
            EXPECT_EQ(pl::WaitForSingleObject(gate.flushedEvent, 0), pl::WAIT_TIMEOUT);
            conn.Status(5, 0, 0);
        }
        EXPECT_EQ(pl::WaitForSingleObject(gate.flushedEvent, 0) == pl::WAIT_OBJECT_0, row.flushed);
        EXPECT_EQ(pl::WaitForSingleObject(gate.passEvent, 0) == pl::WAIT_OBJECT_0, row.flushed || row.passSet);
        pl::CloseHandle(gate.passEvent);
        pl::CloseHandle(gate.flushedEvent);
    }
}

TEST_F(Conn, VersionsAreOfferedEveryPassUntilASelectAndOnlyThenArePointsSent) {
    RecordSends();
    PointMaster* m = NewMaster();
    RealTimeConn* conn = Locate(m);
    Join(m, 1);
    conn->SendPass(); // not connected: nothing
    EXPECT_TRUE(Rec(conn)->sent.empty());
    conn->Status(4, 0, 0);
    for (int i = 0; i < 3; ++i)
        conn->SendPass();
    ASSERT_EQ(Rec(conn)->sent.size(), 3u);
    for (const Bytes& b : Rec(conn)->sent)
        EXPECT_EQ(b, rtgolden::kVersionOffer);
    Rec(conn)->sent.clear();
    EXPECT_TRUE(m->Pending() & kPendSubscribe); // still listed
    Feed(conn, rtgolden::kVersionSelect2);
    conn->SendPass();
    EXPECT_EQ(TakeIds(conn), std::vector<int>{RTMSG_SUBSCRIBE});
    conn->SendPass(); // nothing to send: no message
    EXPECT_TRUE(Rec(conn)->sent.empty());
}

TEST_F(Conn, OnePassSendsSubscribeSetStateModifyUnsubscribeInThatOrder) {
    RecordSends();
    PointMaster* a = NewMaster(u"\\\\plc\\engine\\A");
    PointMaster* b = NewMaster(u"\\\\plc\\engine\\B");
    RealTimeConn* conn = Locate(a);
    conn->Status(4, 0, 0);
    Feed(conn, rtgolden::kVersionSelect2);
    Join(a, 1);
    conn->SendPass();
    Feed(conn, rtgolden::kSubscribed); // a (hPM 5)
    Feed(conn, rtgolden::kUpdateAttr); // read and write
    TakeIds(conn);
    Locate(b);
    Join(b, 2);
    {
        QnGlobalLock lock(&QnRealTimeLock);
        VarData v;
        v.SetDouble(4);
        ASSERT_EQ(a->Write(v), 0);
        a->UpdateWants(kWantTime, 0, false);
    }
    conn->SendPass();
    EXPECT_EQ(TakeIds(conn), (std::vector<int>{RTMSG_SUBSCRIBE, RTMSG_SET_STATE, RTMSG_MODIFY}));
    {
        QnGlobalLock lock(&QnRealTimeLock);
        a->RequestUnsubscribe();
    }
    conn->SendPass();
    EXPECT_EQ(TakeIds(conn), std::vector<int>{RTMSG_UNSUBSCRIBE});
}

TEST_F(Conn, AfterAReconnectionVersionsAreOfferedAgainAndPointsSubscribedFirst) {
    RecordSends();
    PointMaster* m = NewMaster();
    RealTimeConn* conn = Locate(m);
    Join(m, 1);
    conn->Status(4, 0, 0);
    Feed(conn, rtgolden::kVersionSelect2);
    conn->SendPass();
    Feed(conn, rtgolden::kSubscribed);
    Feed(conn, rtgolden::kUpdateAttr);
    {
        QnGlobalLock lock(&QnRealTimeLock);
        VarData v;
        v.SetDouble(4);
        ASSERT_EQ(m->Write(v), 0);
        m->UpdateWants(kWantTime, 0, false);
    }
    conn->Status(5, 0, 0);
    conn->Status(4, 0, 0);
    TakeIds(conn);
    conn->SendPass();
    EXPECT_EQ(TakeIds(conn), std::vector<int>{RTMSG_VERSION_OFFER});
    Feed(conn, rtgolden::kVersionSelect2);
    conn->SendPass();
    EXPECT_EQ(TakeIds(conn), std::vector<int>{RTMSG_SUBSCRIBE});
}

TEST_F(Conn, AMessagesStorageIsGivenBackAfterMoreThanAHundredSmallPasses) {
    RecordSends();
    PointMaster* m = NewMaster();
    RealTimeConn* conn = Locate(m);
    Join(m, 1);
    conn->Status(4, 0, 0);
    Feed(conn, rtgolden::kVersionSelect2);
    conn->SendPass();
    Feed(conn, rtgolden::kSubscribed);
    Feed(conn, rtgolden::kUpdateAttr);
    const std::string big(6000, 'x');
    auto write = [&](const std::string& text) {
        QnGlobalLock lock(&QnRealTimeLock);
        VarData v;
        v.SetText(text.c_str());
        ASSERT_EQ(m->Write(v), 0);
    };
    struct Row {
        uint32_t smallPasses, emptyPasses;
        bool kept;
    } rows[] = {{0, 100, true}, {0, 101, false}, {100, 0, true}, {101, 0, false}, {60, 40, true}, {60, 41, false}};
    for (const Row& row : rows) {
        write(big);
        conn->SendPass();
        ASSERT_GE(conn->Builder(2).buffer.Capacity(), 6000u);
        for (uint32_t i = 0; i < row.smallPasses; ++i) {
            write("small");
            conn->SendPass();
        }
        for (uint32_t i = 0; i < row.emptyPasses; ++i)
            conn->SendPass();
        EXPECT_EQ(conn->Builder(2).buffer.Capacity() >= 6000, row.kept) << row.smallPasses << " " << row.emptyPasses;
        EXPECT_EQ(conn->Builder(2).buffer.Size(), kRtHeaderSize); // a fresh header either way
    }
    // The messages sent were whole: the last small one carries its text.
    EXPECT_EQ(TakeIds(conn).back(), RTMSG_MODIFY);
}

} // namespace
