// Point masters: shared subscriptions, what a joining client is given,
// minima, writes, idle passes, lost connections, moves between
// connections, statuses, time queues and the pending lists.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <thread>

#include "quillon/rtpoints/rtconn.h"
#include "tests/quillon/rtpoints/rtpoints_fixture.h"
#include "tests/quillon/rtpoints/rtpoints_golden.h"

namespace {

using rtfixture::Feed;
using rtfixture::ValueAt;
using rtgolden::Bytes;

// Drives a point master through its life with a fixture in place of the server and the client
// callbacks. Most tests create a master, attach it to a connection with Locate, add clients with
// Join, and push prepared server messages in with Feed. Results are seen in two places: the sink,
// which records what clients receive, and the messages a send pass writes, which this helper
// copies out for comparison with expected bytes. Direct calls to WritePass are made with
// QnRealTimeLock held. The last two tests exercise the pending lists without real masters.
Bytes Of(const Buffer& b) {
    return Bytes(b.Data(), b.Data() + b.Size());
}

PointOptions Options(uint16_t wants, float interval = 0, float deadband = 0) {
    PointOptions o;
    // The three mask bits are set even for the default arguments, so an interval or deadband of 0
    // is an explicit choice of the client.
    o.mask = kOptWants | kOptInterval | kOptDeadband;
    o.wants = wants;
    o.minInterval = interval;
    o.deadband = deadband;
    return o;
}

class Master : public rtfixture::Fixture {};

TEST_F(Master, ClientsOfOneNameShareOneSubscription) {
    PointMaster* m = NewMaster();
    RealTimeConn* conn = Locate(m);
    Join(m, 1);
    Join(m, 2);
    QnGlobalLock lock(&QnRealTimeLock);
    RealTimeConn::Messages pass;
    conn->WritePass(&pass);
    // Guards the read of byte 2 below, where the number of entries is found.
    ASSERT_GE(pass.subscribe.Size(), 4u);
    EXPECT_EQ(pass.subscribe.Data()[2], 1); // one entry for both clients
    Feed(conn, rtgolden::kSubscribed);
    // Sends whatever the subscribe reply left pending, so that the next pass shows just what the
    // third client causes. The same Messages object is reused, so the empty subscribe part further
    // down also shows that a pass does not keep earlier bytes.
    conn->WritePass(&pass);
    Join(m, 3, Options(kWantValue | kWantTime, 2.0f, 1.0f));
    conn->WritePass(&pass);
    EXPECT_EQ(pass.subscribe.Size(), 0u); // a third client changes only the set-state
    ASSERT_GE(pass.setState.Size(), 4u);
    EXPECT_EQ(pass.setState.Data()[2], 1);
    EXPECT_EQ(m->ClientCount(), 3);
}

TEST_F(Master, AJoiningClientGetsStateThenAttributesThenTheLastStatus) {
    PointMaster* m = NewMaster();
    RealTimeConn* conn = Locate(m);
    Join(m, 1, Options(kWantValue | kWantTime | kWantStatus));
    Feed(conn, rtgolden::kSubscribed);
    Feed(conn, rtgolden::kUpdateAttr);
    Feed(conn, ValueAt(10.0, 1000));
    Feed(conn, ValueAt(10.0, 2000));
    // Drops what client 1 received, leaving in the sink only what the second Join hands to the new
    // client.
    sink.Clear();
    Join(m, 2, Options(kWantValue | kWantStatus)); // does not want times
    // One letter per callback in order of arrival: data, attributes, status.
    EXPECT_EQ(sink.order, "DAS");
    ASSERT_EQ(sink.data.size(), 1u);
    EXPECT_EQ(sink.data[0].cookie, 2);
    EXPECT_EQ(sink.data[0].flags, kPuValue); // even though client 1 has this value
    EXPECT_EQ(sink.data[0].Number(), 10.0);
    EXPECT_EQ(sink.attrs[0].text, u"Tank");
    EXPECT_EQ(sink.statuses[0].code, kRtStatusSubscribed);
    EXPECT_EQ(sink.statuses[0].count, 0);
}

TEST_F(Master, ANewMasterGivesItsFirstClientStatusZeroAndNothingElse) {
    PointMaster* m = NewMaster();
    Join(m, 1);
    // Compare the "DAS" of the test above: this master has received neither a value nor
    // attributes, so there is nothing to pass on but the status.
    EXPECT_EQ(sink.order, "S");
    EXPECT_EQ(sink.statuses[0].code, 0);
}

TEST_F(Master, MinimaAreTakenOverTheClients) {
    PointMaster* m = NewMaster();
    QRTPoint* a = Join(m, 1, Options(kWantValue, 2.0f, 1.0f));
    Join(m, 2, Options(kWantValue, 0.5f, 3.0f));
    // The two minima come from different clients: the interval 0.5 from the second, the deadband
    // 1.0 from the first.
    EXPECT_EQ(m->MinInterval(), 0.5f);
    EXPECT_EQ(m->MinDeadband(), 1.0f);
    EXPECT_EQ(m->WantCount(0), 2);
    Release(a);
    EXPECT_EQ(m->MinInterval(), 0.5f);
    // With the first client gone the deadband minimum rises from 1.0 to 3.0, so a minimum has to
    // be worked out again from the remaining clients and cannot just be lowered on each join.
    EXPECT_EQ(m->MinDeadband(), 3.0f);
    EXPECT_EQ(m->WantCount(0), 1);
}

TEST_F(Master, WritesNeedWriteAccessAndTheLatestValueIsSentOnce) {
    PointMaster* m = NewMaster();
    RealTimeConn* conn = Locate(m);
    Feed(conn, rtgolden::kSubscribed);
    QnGlobalLock lock(&QnRealTimeLock);
    VarData one, two;
    one.SetDouble(1.0);
    two.SetDouble(2.0);
    // Write access is tested in three steps: no attributes yet, read access alone, and then the
    // attribute message that grants both. A refused write must leave no modify pending.
    EXPECT_EQ(m->Write(one), kQnEFail); // no access rights at all
    PointAttributes readOnly;
    readOnly.mask = kAttrAccess;
    readOnly.access = kAccessRead;
    m->UpdateAttr(readOnly);
    EXPECT_EQ(m->Write(one), kQnEFail);
    EXPECT_EQ(m->Pending() & kPendModify, 0);
    Feed(conn, rtgolden::kUpdateAttr); // read and write
    owner.counting = true;
    ASSERT_EQ(m->Write(one), 0);
    ASSERT_EQ(m->Write(two), 0);
    // The second write came before any send pass, so it takes the place of the first in the same
    // pending modify, and one write is in flight, not two.
    EXPECT_EQ(owner.inFlight, 1);
    RealTimeConn::Messages pass;
    conn->WritePass(&pass);
    EXPECT_EQ(Of(pass.modify),
              (Bytes{0x04, 0x00, 0x01, 0x00, 0x0B, 0x00, 0x00, 0x00, 0x22, 0x03, 0x80, 0, 0, 0, 0, 0, 0, 0x00, 0x40}));
    // Writing the modify into a pass ends the write in flight.
    EXPECT_EQ(owner.inFlight, 0);
    // A write in flight ends with a lost connection too.
    ASSERT_EQ(m->Write(one), 0);
    EXPECT_EQ(owner.inFlight, 1);
    m->ConnectionStatus(kRtStatusLost, 0, 0);
    EXPECT_EQ(owner.inFlight, 0);
    EXPECT_EQ(m->Pending() & kPendModify, 0);
}

TEST_F(Master, TheIdlePassKeepsADyingMasterOnceThenShutsItDown) {
    PointMaster* m = NewMaster();
    RealTimeConn* conn = Locate(m);
    Feed(conn, rtgolden::kSubscribed);
    QnGlobalLock lock(&QnRealTimeLock);
    // A client that joins and leaves at once makes the master dying while its subscription is
    // still in place.
    Release(Join(m, 1));
    EXPECT_TRUE(m->Flags() & kPmDying);
    m->IdleCheck(false); // marked
    Join(m, 2);          // revived before the second pass
    // The revived master must have lost its mark. Were it kept, the first idle pass after the next
    // release would already shut the master down, and the check for an empty dropped list there
    // would fail.
    m->IdleCheck(false);
    m->IdleCheck(false);
    EXPECT_TRUE(locator.dropped.empty());
    EXPECT_TRUE(m->Flags() & kPmSubscribed);
    // Index 1 is client 2; the released client 1 still occupies index 0.
    Release(points[1]);
    // Shutdown and the following send pass give up the other references, so without this one the
    // checks on m below would touch a deleted object.
    m->AddRef(); // this test looks at the master after its shutdown
    m->IdleCheck(false);
    EXPECT_TRUE(locator.dropped.empty());
    m->IdleCheck(false);
    ASSERT_EQ(locator.dropped.size(), 1u);
    EXPECT_TRUE(m->Pending() & kPendUnsubscribe);
    // Shutdown does not forget the handle at once: 5 stays in the waiting set until a pass has
    // written the unsubscribe, and after that FindPoint no longer knows it.
    EXPECT_TRUE(conn->UnsubscribeWaits().Contains(5));
    RealTimeConn::Messages pass;
    conn->WritePass(&pass);
    EXPECT_EQ(Of(pass.unsubscribe), (Bytes{0x02, 0x00, 0x01, 0x00, 0x02, 0x22, 0x03}));
    EXPECT_EQ(conn->FindPoint(5), nullptr);
    EXPECT_EQ(m->Refs(), 1); // only this test's
    m->Release();
}

TEST_F(Master, ALostConnectionDropsTheSubscriptionAndLocatesAgain) {
    PointMaster* m = NewMaster();
    RealTimeConn* conn = Locate(m);
    Join(m, 1);
    Feed(conn, rtgolden::kSubscribed);
    Feed(conn, rtgolden::kUpdateAttr);
    QnGlobalLock lock(&QnRealTimeLock);
    VarData v;
    v.SetDouble(3);
    ASSERT_EQ(m->Write(v), 0);
    // Together with the write above this leaves two kinds of work pending, so the check that both
    // are cleared has something to clear.
    m->UpdateWants(kWantTime, 0, false); // a set-state pending
    locator.located.clear();
    m->OnConnectionLost();
    m->ConnectionStatus(kRtStatusLost, 0, 1);
    // Two handles are involved. The one from the subscription is reset to 0, while 5, under which
    // the connection finds the master, survives.
    EXPECT_EQ(m->hMP(), 0u);
    EXPECT_FALSE(m->Flags() & kPmSubscribed);
    EXPECT_EQ(m->Pending() & (kPendModify | kPendSetState), 0);
    EXPECT_EQ(locator.located, std::vector<std::u16string>{u"\\\\plc\\engine\\Tank"});
    EXPECT_EQ(sink.statuses.back().code, kRtStatusLost);
    EXPECT_EQ(conn->FindPoint(5), m); // still mapped for the resubscription
}

TEST_F(Master, ALostConnectionForgetsAMasterWaitingForItsUnsubscribe) {
    PointMaster* m = NewMaster();
    RealTimeConn* conn = Locate(m);
    Feed(conn, rtgolden::kSubscribed);
    QnGlobalLock lock(&QnRealTimeLock);
    // No send pass follows, so the unsubscribe is still waiting when the connection goes. The
    // master then wants no new subscription: it must not be located again, and both the handle and
    // the wait entry are removed.
    m->RequestUnsubscribe();
    locator.located.clear();
    m->OnConnectionLost();
    EXPECT_TRUE(locator.located.empty());
    EXPECT_EQ(conn->FindPoint(5), nullptr);
    EXPECT_FALSE(conn->UnsubscribeWaits().Contains(5));
}

TEST_F(Master, ProcessManagerStatusesReachClientsOnlyBeforeAttaching) {
    PointMaster* m = NewMaster();
    Join(m, 1);
    sink.Clear();
    m->ManagerStatus(3, 7, 1);
    m->ManagerStatusWord(0x800000);
    ASSERT_EQ(sink.statuses.size(), 1u);
    EXPECT_EQ(sink.statuses[0].count, 1);
    EXPECT_EQ(sink.data.size(), 1u); // the status word, to a client that wants status
    Locate(m);
    // Attaching reports a status of its own to the client, which has to be cleared before checking
    // that the manager's statuses no longer arrive.
    sink.Clear();
    m->ManagerStatus(3, 7, 1);
    m->ManagerStatusWord(0x1000);
    EXPECT_TRUE(sink.statuses.empty());
    EXPECT_TRUE(sink.data.empty());
}

TEST_F(Master, StatusesFromAttachToSubscribedCountFromTheClientsBase) {
    PointMaster* m = NewMaster();
    Join(m, 1);
    // Removes the status given on joining but comes before Locate, so the attach status is the
    // first entry in the list compared below.
    sink.Clear();
    RealTimeConn* conn = Locate(m); // a connected connection: 16
    m->ConnectionStatus(kRtStatusConnected, 0, 2);
    Feed(conn, rtgolden::kSubscribed); // 17 resets the count
    m->ConnectionStatus(kRtStatusConnected, 0, 1);
    std::vector<std::pair<int32_t, int32_t>> got;
    for (const auto& s : sink.statuses)
        got.push_back({s.code, s.count});
    EXPECT_EQ(got,
              (std::vector<std::pair<int32_t, int32_t>>{
                  {kRtStatusAttached, 0}, {kRtStatusConnected, 2}, {kRtStatusSubscribed, 2}, {kRtStatusConnected, 1}}));
}

TEST_F(Master, ThreeClientsAreEachGivenWhatTheyWant) {
    PointMaster* m = NewMaster();
    RealTimeConn* conn = Locate(m);
    Join(m, 1, Options(kWantValue));
    Join(m, 2, Options(kWantStatus | kWantTime));
    Join(m, 3, Options(kWantValue | kWantTime, 0, 1.0f));
    Feed(conn, rtgolden::kSubscribed);
    // Gives the clients a first value and time to measure the next update against; what they
    // receive for it is cleared.
    Feed(conn, ValueAt(10.0, 1000));
    sink.Clear();
    Feed(conn, ValueAt(10.5, 2000));
    std::vector<std::pair<int32_t, uint32_t>> got;
    for (const auto& d : sink.data)
        got.push_back({d.cookie, d.flags});
    std::sort(got.begin(), got.end()); // the client map is ordered by address
    // 1: the value; 2: the time only; 3: the time, the value within its deadband.
    EXPECT_EQ(got, (std::vector<std::pair<int32_t, uint32_t>>{{1, kPuValue}, {2, kPuTime}, {3, kPuTime}}));
}

TEST_F(Master, TimeQueuesLendTheirStatusAndTime) {
    PointMaster* m = NewMaster();
    RealTimeConn* conn = Locate(m);
    Join(m, 1, Options(kWantValue | kWantTime | kWantStatus));
    Feed(conn, rtgolden::kSubscribed);
    Feed(conn, rtgolden::kUpdateTbl);
    Feed(conn, rtgolden::kUpdateTq); // status 0x10, time 2000
    ASSERT_NE(m->Queue(), nullptr);
    // The queue's time already shows as the master's current time, before any value has arrived.
    EXPECT_EQ(m->Current().time, 2000);
    sink.Clear();
    // A value without a time takes the queue's time and status.
    Feed(conn, {0x07, 0x00, 0x01, 0x00, 0x02, 0x00, 0x00, 0x00, 0x14, 0x04});
    ASSERT_EQ(sink.data.size(), 1u);
    EXPECT_EQ(sink.data[0].time, 2000);
    // No value was delivered to this client yet, so the queue's status comes
    // again with the first one.
    EXPECT_EQ(sink.data[0].flags, kPuValue | kPuStatus | kPuTime);
    EXPECT_EQ(sink.data[0].status, 0x10);
    // A second binding to another queue lets go of the first.
    EXPECT_EQ(conn->QueueCount(), 1u);
    Feed(conn, {0x05, 0x00, 0x01, 0x00, 0x05, 0x14, 0x08, 0x00, 0x00, 0x00});
    // This master was the one user of queue 7, so binding it to queue 8 also removes 7 from the
    // connection.
    EXPECT_EQ(m->Queue()->hTQ(), 8u);
    EXPECT_EQ(conn->FindQueue(7), nullptr);
}

TEST_F(Master, AMoveWaitsForTheOldConnectionsUnsubscribe) {
    PointMaster* m = NewMaster();
    RealTimeConn* old = Locate(m);
    Feed(old, rtgolden::kSubscribed);
    int32_t rc = -1;
    // EditConn blocks until the old connection has written the unsubscribe, so it runs on its own
    // thread while this one plays the sender. rc is read after the join, once the thread has
    // finished with it.
    std::thread mover([&] { rc = m->EditConn(u"plc", u"engine2", u"svc", u"abc"); });
    // The old connection's send pass writes the unsubscribe once it is asked for.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!old->UnsubscribeWaits().Contains(5) && std::chrono::steady_clock::now() < deadline)
        std::this_thread::yield();
    RealTimeConn::Messages pass;
    {
        // The lock is held for the pass alone and released before the join, so the mover is not
        // waited for with the lock held.
        QnGlobalLock lock(&QnRealTimeLock);
        old->WritePass(&pass);
    }
    mover.join();
    EXPECT_EQ(rc, 0);
    EXPECT_EQ(Of(pass.unsubscribe), (Bytes{0x02, 0x00, 0x01, 0x00, 0x02, 0x22, 0x03}));
    ASSERT_EQ(owner.conns.size(), 2u);
    EXPECT_EQ(m->Connection(), owner.conns[1].get());
    // The move ends with no subscription on the new connection, just a pending request for one.
    EXPECT_EQ(m->hMP(), 0u);
    EXPECT_EQ(old->PointCount(), 0u);
    EXPECT_EQ(old->Uses(), 1); // only the table's hold: it closes
    EXPECT_TRUE(old->Closing());
    EXPECT_TRUE(m->Pending() & kPendSubscribe);
}

TEST_F(Master, AMoveThatIsNeverAnsweredEndsInItsBound) {
    PointMaster* m = NewMaster();
    RealTimeConn* old = Locate(m);
    Feed(old, rtgolden::kSubscribed);
    // No send pass runs here, so nothing can answer the wait and the last argument, 10, ends it.
    // The move still returns 0 and goes to the new connection.
    EXPECT_EQ(m->EditConn(u"plc", u"engine2", u"svc", u"abc", 10), 0);
    EXPECT_EQ(old->PointCount(), 0u); // the old connection forgot the handle
    EXPECT_FALSE(old->UnsubscribeWaits().Contains(5));
    EXPECT_EQ(m->Connection(), owner.conns[1].get());
}

TEST_F(Master, EditConnReturnsTheConnectionsErrorAndStaysUnattached) {
    PointMaster* m = NewMaster();
    // The owner is told to fail with this code, and EditConn must return it unchanged rather than
    // a general error.
    owner.failWith = int32_t(0x8ABC0004);
    EXPECT_EQ(m->EditConn(u"plc", u"engine", u"svc", u"abc"), int32_t(0x8ABC0004));
    EXPECT_EQ(m->Connection(), nullptr);
    EXPECT_EQ(m->hPM(), 0u);
}

TEST_F(Master, SameLocationAgainOnlyAsksForTheSubscription) {
    PointMaster* m = NewMaster();
    RealTimeConn* conn = Locate(m);
    EXPECT_EQ(m->EditConn(u"PLC", u"Engine", u"SVC", u"abc"), 0); // names compare ignoring case
    // No second connection is made, and the master keeps handle 5 as the connection's single
    // point.
    EXPECT_EQ(owner.conns.size(), 1u);
    EXPECT_EQ(m->hPM(), 5u);
    EXPECT_EQ(conn->PointCount(), 1u);
}

TEST(PendingList, SlotsAreReusedNewestFirstAndTheArrayGrowsInSteps) {
    PendingList list;
    // The elements serve as distinct addresses; they are cast to master pointers that the test
    // itself never dereferences.
    std::vector<PointMaster*> fake(250);
    for (size_t i = 0; i < 10; ++i)
        EXPECT_EQ(list.Add(reinterpret_cast<PointMaster*>(&fake[i])), int32_t(i));
    // Slots 3 and 7 are freed in that order, so the next Add gets 7 and the one after it 3.
    list.Remove(3);
    list.Remove(7);
    EXPECT_EQ(list.Add(reinterpret_cast<PointMaster*>(&fake[20])), 7);
    EXPECT_EQ(list.Add(reinterpret_cast<PointMaster*>(&fake[21])), 3);
    EXPECT_EQ(list.Capacity(), 100u);
    // Ten entries are live, and 91 more make 101, one over the first 100 slots, so the array grows
    // to 200.
    for (size_t i = 10; i < 101; ++i)
        list.Add(reinterpret_cast<PointMaster*>(&fake[i]));
    EXPECT_EQ(list.Capacity(), 200u);
    EXPECT_EQ(list.At(100), reinterpret_cast<PointMaster*>(&fake[100]));
    for (int32_t slot = 0; slot < 101; ++slot)
        list.Remove(slot);
    EXPECT_EQ(list.Live(), 0u);
    EXPECT_EQ(list.Capacity(), 100u);
    // Slot 100 was the last one freed, and plain newest-first reuse would return it; an emptied
    // list shrinks back to 100 slots and starts over at 0.
    EXPECT_EQ(list.Add(reinterpret_cast<PointMaster*>(&fake[0])), 0); // emptied: from slot 0
}

TEST(PendingList, ListingWorkWakesTheSenderOnlyWhileTheModifyListIsEmpty) {
    RealTimeConn conn(u"a", u"b", u"c");
    std::vector<int> fake(3);
    auto* a = reinterpret_cast<PointMaster*>(&fake[0]);
    auto* b = reinterpret_cast<PointMaster*>(&fake[1]);
    conn.ListWork(a);
    conn.ListWork(b);
    // Both calls wake the sender, since listing work does not by itself suppress the next wake.
    EXPECT_EQ(conn.Wakes(), 2u);
    conn.ListModify(a);
    conn.ListWork(b);
    // Listing the modify accounts for the third wake. The work listed after it adds none, because
    // the modify list is no longer empty.
    EXPECT_EQ(conn.Wakes(), 3u);
    // The lists are emptied before conn is destroyed, because their entries do not point to real
    // masters.
    conn.ModifyList().Reset();
    conn.WorkList().Reset();
}

} // namespace
