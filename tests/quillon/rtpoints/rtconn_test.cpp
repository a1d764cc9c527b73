// Real-time connections: the connection end's statuses as the masters and
// their clients see them, the status flags, the once-a-second report and
// what a lost connection tells the owning client object.
#include <gtest/gtest.h>

#include <vector>

#include "quillon/rtpoints/rtconn.h"
#include "tests/quillon/rtpoints/rtpoints_fixture.h"
#include "tests/quillon/rtpoints/rtpoints_golden.h"

namespace {

using rtfixture::Feed;

class Conn : public rtfixture::Fixture {
protected:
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

} // namespace
