// Real-time connections: the connection end's statuses as the masters and
// their clients see them, the status flags, the once-a-second report and
// what a lost connection tells the owning client object.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "quillon/quillonsocket.h"
#include "quillon/rtpoints/rtconn.h"
#include "quillon/rtpoints/rtstate.h"
#include "tests/quillon/rtpoints/rtpoints_fixture.h"
#include "tests/quillon/rtpoints/rtpoints_golden.h"

namespace {

using rtfixture::Feed;
using rtgolden::Bytes;

// A connection that keeps what its send passes send.
class Recording : public rtfixture::LocalConn {
public:
    using LocalConn::LocalConn;
    // Kept without a lock, since the tests that use it call SendPass themselves on the test
    // thread.
    std::vector<Bytes> sent;

protected:
    void SendMessage(const uint8_t* data, uint32_t size) override { sent.emplace_back(data, data + size); }
};

// Fixture for tests that play the connection end by hand: they call Status and Feed where a real
// end would report and deliver, and read the outcome from the sink or from the recorded messages.
// RecordSends has to come before the first Locate, because it replaces the factory and does not
// change a connection already made.
class Conn : public rtfixture::Fixture {
protected:
    // Connections that record their messages; every pass ticks at once.
    void RecordSends() {
        // With the owner not reporting a connection itself, each test decides when Status(4)
        // arrives.
        owner.connected = false;
        owner.make = [](const std::u16string& c, const std::u16string& p, const std::u16string& s) {
            auto conn = std::make_unique<Recording>(c, p, s);
            conn->SetTickMs(0);
            return std::unique_ptr<RealTimeConn>(std::move(conn));
        };
    }
    // The cast is unchecked, so it is valid just for connections made by the factory that
    // RecordSends installs.
    static Recording* Rec(RealTimeConn* conn) { return static_cast<Recording*>(conn); }
    // The message ids of what the passes sent, taken out of the record.
    static std::vector<int> TakeIds(RealTimeConn* conn) {
        std::vector<int> ids;
        // at(0) throws on an empty message, so a pass that sends nothing but an empty buffer fails
        // the test instead of reading past its end.
        for (const Bytes& b : Rec(conn)->sent)
            ids.push_back(b.at(0));
        Rec(conn)->sent.clear();
        return ids;
    }
    // The codes of all cookies together, in the order in which they arrived.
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
    // Joining already reports to the client; clearing here leaves just what the statuses below
    // cause.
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
    // The loss takes the subscription away, so the master has to subscribe anew on the next
    // connection.
    EXPECT_FALSE(m->Flags() & kPmSubscribed);
    EXPECT_EQ(conn->StatusFlags(), kRtFlagLost);
    conn->Status(4, 0, 900);
    // Status 4 reports 14 and then 16, the subscribe answer 17, the loss 15, and the second status
    // 4 again 14 and 16.
    EXPECT_EQ(Codes(), (std::vector<int32_t>{14, 16, 17, 15, 14, 16}));
    EXPECT_EQ(conn->StatusFlags(), 0u);
    EXPECT_EQ(m->StatusWord(), 0u);
}

// The state is the status plus ten, while the flags also depend on the phases passed before. The
// unknown status 9 changes neither: after 1 and 9 the state is still 11.
TEST_F(Conn, StatusFlagsKeepTheHistoryOfTheConnectPhases) {
    // A loss is put down to the phase it interrupts: 1, 5 gives kRtFlagNoMachine, 1, 2, 5 gives
    // kRtFlagNoService, and 1, 2, 3, 5 gives neither. Such a flag is gone once a later attempt
    // gets past that phase, but kRtFlagLost and kRtFlagSeekMachine stay until status 4 clears them
    // all.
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
        // A new connection for each row, because the flags carry history from one status to the
        // next.
        RealTimeConn conn(u"plc", u"engine", u"svc");
        for (int32_t s : row.statuses)
            conn.Status(s, 0, 0);
        EXPECT_EQ(conn.State(), row.state) << row.statuses.size();
        EXPECT_EQ(conn.StatusFlags(), row.flags) << row.statuses.size();
    }
}

// The third argument of Status is a running time, and clients get the accumulated sum of its
// differences. Here that is 1000, then 1000 + 500 = 1500. The connect at 4000 adds nothing and
// sets the base back to 0, so the loss at 600 adds 600 and gives 2100.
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
    // Four statuses make five reports, because the connect is reported as 14 and as 16.
    ASSERT_EQ(sink.statuses.size(), 5u);
    EXPECT_EQ(sink.statuses[0].count, 1000);
    EXPECT_EQ(sink.statuses[1].count, 1500);
    EXPECT_EQ(sink.statuses[2].count, 1500); // 14
    EXPECT_EQ(sink.statuses[3].count, 1500); // 16
    EXPECT_EQ(sink.statuses[4].count, 2100);
    EXPECT_EQ(sink.statuses[4].code, kRtStatusLost);
    // The second argument of Status reaches the client unchanged.
    EXPECT_EQ(sink.statuses[4].argument, 7);
}

TEST_F(Conn, TheTickReachesOnlyMastersThatAreNotSubscribed) {
    PointMaster* a = NewMaster(u"\\\\plc\\engine\\A");
    PointMaster* b = NewMaster(u"\\\\plc\\engine\\B");
    // A has to be located before B: the golden subscribe answer names handle 5, which goes to the
    // first master placed on the connection.
    RealTimeConn* conn = Locate(a);
    // B lands on the same connection as A, so a tick on conn could reach both.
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
    // The flushed event is set just when no write is in flight and the pass is closed, as in the
    // first row, and the pass is opened with it. A write in flight (second row) keeps both events
    // unset; a pass already open (third row) means no write block is waiting, so nothing is
    // signalled.
    struct Row {
        int32_t inFlight;
        bool passSet;
        bool flushed;
    } rows[] = {{0, false, true}, {1, false, false}, {0, true, false}};
    for (const Row& row : rows) {
        RealTimePassGate gate;
        // Both events are manual-reset, so the zero-length waits below read their state without
        // changing it.
        gate.passEvent = pl::CreateEventA(nullptr, pl::TRUE, row.passSet, nullptr);
        gate.flushedEvent = pl::CreateEventA(nullptr, pl::TRUE, pl::FALSE, nullptr);
        gate.writesInFlight = row.inFlight;
        {
            // The inner scope destroys the connection before the handles of the gate it points to
            // are closed.
            RealTimeConn conn(u"plc", u"engine", u"svc");
            conn.SetGate(&gate);
            conn.Status(4, 0, 0);
            // Connecting alone must not signal; the loss that follows is what does.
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
    // With a tick of 0 no pass has to wait for its turn, so three passes make three offers.
    for (int i = 0; i < 3; ++i)
        conn->SendPass();
    ASSERT_EQ(Rec(conn)->sent.size(), 3u);
    for (const Bytes& b : Rec(conn)->sent)
        EXPECT_EQ(b, rtgolden::kVersionOffer);
    Rec(conn)->sent.clear();
    // The offers leave the pending subscribe in place, and so the first pass after the select
    // still has it to send.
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
    // The write further down needs a subscribed master whose access allows writing, which these
    // two answers provide.
    Feed(conn, rtgolden::kSubscribed); // a (hPM 5)
    Feed(conn, rtgolden::kUpdateAttr); // read and write
    TakeIds(conn);
    // B joins only now, so that its subscribe is still due in the same pass as A's state change
    // and write.
    Locate(b);
    Join(b, 2);
    {
        // Calls that change a master are made under the real-time lock; the scope ends before the
        // pass runs.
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
        // Asked for after the other three messages have gone, so the unsubscribe appears alone in
        // the next pass.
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
    // No pass ran since the write and the changed wants, so both are still unsent when the
    // connection is lost.
    conn->Status(5, 0, 0);
    conn->Status(4, 0, 0);
    // Drops the subscribe sent before the loss, so that the checks see just the new connection's
    // messages.
    TakeIds(conn);
    conn->SendPass();
    EXPECT_EQ(TakeIds(conn), std::vector<int>{RTMSG_VERSION_OFFER});
    Feed(conn, rtgolden::kVersionSelect2);
    conn->SendPass();
    // Neither the earlier write nor the changed wants go out in this pass: the server must first
    // know the point again.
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
        // In a lambda, ASSERT_EQ returns from the lambda alone; the test itself goes on after a
        // failed write.
        ASSERT_EQ(m->Write(v), 0);
    };
    // Small and empty passes count together against the limit of 100: 60 + 40 = 100 keeps the
    // large storage, 60 + 41 = 101 gives it back.
    struct Row {
        uint32_t smallPasses, emptyPasses;
        bool kept;
    } rows[] = {{0, 100, true}, {0, 101, false}, {100, 0, true}, {101, 0, false}, {60, 40, true}, {60, 41, false}};
    for (const Row& row : rows) {
        write(big);
        conn->SendPass();
        // Shows that the big write really enlarged this builder; otherwise a row expecting the
        // storage to be given back would pass without testing anything.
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

// A connection whose sends and end another thread may watch.
class Watched : public rtfixture::LocalConn {
public:
    Watched(bool* gone, QuillonRealTimeState* state = nullptr, RealTimePassGate* gate = nullptr)
        : LocalConn(u"plc", u"engine", u"svc", state, gate), mGone(gone) {}
    // May run on the send thread, hence the release store, paired with the acquire load in the
    // polling test. It runs before the base class destructors, so a true flag does not yet mean
    // that the connection has let go of the state.
    ~Watched() override { __atomic_store_n(mGone, true, __ATOMIC_RELEASE); }
    // Waits (bounded) until a message with this id was sent.
    bool WaitSent(uint8_t id) {
        std::unique_lock<std::mutex> lock(mLock);
        // The predicate looks through all messages so far, so one sent before the wait began is
        // found too.
        return mSent.wait_for(lock, std::chrono::seconds(10), [&] {
            for (const Bytes& b : mMessages)
                if (!b.empty() && b[0] == id) return true;
            return false;
        });
    }

protected:
    void SendMessage(const uint8_t* data, uint32_t size) override {
        {
            std::lock_guard<std::mutex> lock(mLock);
            mMessages.emplace_back(data, data + size);
        }
        mSent.notify_all();
    }

private:
    // Belongs to the test and must outlive the connection, which writes to it as it is destroyed.
    bool* mGone;
    std::mutex mLock;
    std::condition_variable mSent;
    std::vector<Bytes> mMessages;
};

// Polls for outcomes that have no event to wait on: 2000 rounds of 5 ms, about 10 seconds, then
// one last look. The condition is read while other threads run, so it must be fit for that.
bool WaitUntil(const std::function<bool()>& done) {
    for (int i = 0; i < 2000; ++i) {
        if (done()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return done();
}

TEST(ConnLife, TheReceiverAnswersItsTwoIdentifiersOnly) {
    bool gone = false;
    Watched* conn = new Watched(&gone);
    void* out = nullptr;
    EXPECT_EQ(conn->QueryInterface(kQnIidQuillonSocketReceiver, &out), 0);
    EXPECT_EQ(out, static_cast<IQuillonSocketReceiver*>(conn));
    EXPECT_EQ(conn->QueryInterface(kQnIidUnknownPublished, &out), 0);
    EXPECT_EQ(conn->QueryInterface(kQnIidQuillonAttribute, &out), kQnENoInterface);
    EXPECT_EQ(out, nullptr);
    // The object starts with one reference and each successful query adds one, making three; the
    // refused query adds none and clears the pointer.
    EXPECT_EQ(conn->Release(), 2);
    EXPECT_EQ(conn->Release(), 1);
    EXPECT_EQ(conn->GetName(), u"plc\\engine\\svc");
    EXPECT_EQ(conn->SetTransmitWinsize(5), kQnENoInterface); // no connection end yet
    EXPECT_FALSE(gone);
    EXPECT_EQ(conn->Release(), 0);
    EXPECT_TRUE(gone);
}

TEST(ConnLife, TheFirstUnlockToOneStartsClosingAndTheLastTearsDown) {
    bool gone = false;
    Watched* conn = new Watched(&gone);
    // Uses are counted from 0, so the count passes 1 on the way up as well; only a fall to 1
    // starts the closing.
    EXPECT_EQ(conn->Lock(), 1);
    EXPECT_EQ(conn->Lock(), 2);
    EXPECT_EQ(conn->Unlock(), 1);
    EXPECT_TRUE(conn->Closing());
    // Set although no Status(4) ever came: closing sets the run event too, so that a thread
    // waiting on it can wake and finish.
    EXPECT_EQ(pl::WaitForSingleObject(conn->RunEvent(), 0), pl::WAIT_OBJECT_0);
    EXPECT_FALSE(gone);
    EXPECT_EQ(conn->Unlock(), 0);
    EXPECT_TRUE(gone);
}

// The last master's hold goes while another master, moving onto the
// connection, finds it and takes its hold under the real-time lock (after
// the count fell, before the closing was marked): the connection stays open
// for that master.
TEST(ConnLife, AHoldTakenAsTheLastOtherOneGoesKeepsTheConnectionOpen) {
    bool gone = false;
    Watched* conn = new Watched(&gone);
    conn->Lock(); // the table's
    conn->Lock(); // the last master's
    std::thread leaving;
    {
        // Holding this lock stops the leaving thread between lowering the count and marking the
        // closing, which is the gap the test needs.
        QnGlobalLock lock(&QnRealTimeLock);
        leaving = std::thread([&] { conn->Unlock(); });
        // A count of 1 shows that the other thread is past its decrement. Taking the new hold
        // earlier would leave the count at 2 after the decrement, and the race would not occur.
        EXPECT_TRUE(WaitUntil([&] { return conn->Uses() == 1; }));
        conn->SetClosing(false); // as the moving master finds it
        // Brings the count back to 2 before the lock is freed, so the leaving thread finds another
        // hold and does not close.
        conn->Lock();
    }
    leaving.join();
    EXPECT_FALSE(conn->Closing());
    EXPECT_EQ(pl::WaitForSingleObject(conn->RunEvent(), 0), pl::WAIT_TIMEOUT); // not connected: nothing to run
    EXPECT_EQ(conn->Unlock(), 1);                                              // that master goes too: now it closes
    EXPECT_TRUE(conn->Closing());
    EXPECT_EQ(conn->Unlock(), 0);
    EXPECT_TRUE(gone);
}

TEST(ConnLife, TheSendThreadServesTheConnectionThenTakesItOutOfTheTable) {
    QuillonRealTimeState* state = new QuillonRealTimeState();
    RealTimePassGate gate;
    // The pass starts open, as outside a write block, so the send thread can run at once.
    gate.passEvent = pl::CreateEventA(nullptr, pl::TRUE, pl::TRUE, nullptr);
    gate.flushedEvent = pl::CreateEventA(nullptr, pl::TRUE, pl::FALSE, nullptr);
    bool gone = false;
    Watched* conn = new Watched(&gone, state, &gate);
    ASSERT_EQ(conn->Initialize(), 0);
    // One hold is the test's, the other the connection's.
    EXPECT_EQ(state->Life(), 2);
    {
        QnGlobalLock lock(&QnRealTimeLock);
        state->InsertRealTime(conn->GetName(), conn);
    }
    // The empty event is unset while the table has an entry; a session's release can wait on it.
    EXPECT_EQ(pl::WaitForSingleObject(state->RealTimeEmpty(), 0), pl::WAIT_TIMEOUT);
    conn->Lock(); // a master's hold
    conn->Status(4, 0, 0);
    EXPECT_TRUE(conn->WaitSent(RTMSG_VERSION_OFFER));
    // The flushed event follows a pass with nothing in flight.
    EXPECT_EQ(pl::WaitForSingleObject(gate.flushedEvent, 10000), pl::WAIT_OBJECT_0);
    // The count falls to 1, which starts the closing; the send thread then removes the entry and
    // gives up the table's hold.
    conn->Unlock(); // the master goes: only the table holds it
    EXPECT_EQ(pl::WaitForSingleObject(state->RealTimeEmpty(), 10000), pl::WAIT_OBJECT_0);
    EXPECT_TRUE(WaitUntil([&] { return __atomic_load_n(&gone, __ATOMIC_ACQUIRE); }));
    // Waited for separately, because the connection drops its hold on the state after the flag is
    // set.
    EXPECT_TRUE(WaitUntil([&] { return state->Life() == 1; }));
    state->Drop();
    // Closed last, since the send thread uses the gate until the connection is gone.
    pl::CloseHandle(gate.passEvent);
    pl::CloseHandle(gate.flushedEvent);
}

// This connection never enters a table and never has a use counted, so Release alone has to end
// the thread that Initialize started.
TEST(ConnLife, AConnectionDestroyedByItsOwnerEndsItsThreadAndGivesBackTheState) {
    QuillonRealTimeState* state = new QuillonRealTimeState();
    bool gone = false;
    RealTimeConn* conn = new rtfixture::LocalConn(u"plc", u"engine", u"svc", state);
    ASSERT_EQ(conn->Initialize(), 0);
    conn->Release();
    // The connection's hold on the state goes with its destruction, which may finish after Release
    // has returned.
    EXPECT_TRUE(WaitUntil([&] { return state->Life() == 1; }));
    state->Drop();
    (void)gone;
}

TEST(ConnLife, TableKeysCompareWithoutRegardToCase) {
    QnKeyLess less;
    // Neither key being less than the other is what makes them the same entry in an ordered table,
    // so both directions are checked.
    EXPECT_FALSE(less(u"PLC\\Engine\\Svc", u"plc\\engine\\svc"));
    EXPECT_FALSE(less(u"plc\\engine\\svc", u"PLC\\Engine\\Svc"));
    // Without folding this would be false, because a capital P sorts before a small p; folded, the
    // keys first differ at a and b.
    EXPECT_TRUE(less(u"plc\\a", u"PLC\\B"));
    EXPECT_FALSE(less(u"\u00C9", u"\u00E9"));
    // These two differ by 0x20, just as the accented pair above does, so folding by that offset
    // alone would wrongly make them equal.
    EXPECT_TRUE(less(u"\u00D7", u"\u00F7")); // the two signs are not letters
}

} // namespace
