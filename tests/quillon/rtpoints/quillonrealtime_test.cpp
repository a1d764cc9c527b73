// The real-time client object of a user session: its settings and
// interfaces, point creation through shared process-manager connections and
// masters, the relay of notifications to the client, write blocks and the
// release that waits for the session's connections, each wait bounded.
//
// The connections are the library's own with their threads running; only
// their connection ends are left out (messages are recorded and fed by
// hand).
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "quillon/packedstring.h"
#include "quillon/rtclient.h"
#include "quillon/rtpoints/quillonrealtime.h"
#include "tests/quillon/rtpoints/rtpoints_golden.h"

namespace {

using rtgolden::Bytes;
using Clock = std::chrono::steady_clock;
constexpr auto kWait = std::chrono::seconds(10);

// What the connections of one session did, for the test thread to wait on.
struct Log {
    std::mutex lock;
    std::condition_variable changed;
    std::vector<std::pair<const RealTimeConn*, Bytes>> sent;
    std::vector<std::string> settings; // "ping 2500 svc1"
    int connsMade = 0, connsGone = 0;
    // holdModify: a send pass's modify message waits (modifyHeld) until letGo.
    bool holdModify = false, modifyHeld = false, letGo = false;

    template <typename Pred> bool WaitFor(Pred pred) {
        std::unique_lock<std::mutex> l(lock);
        return changed.wait_until(l, Clock::now() + kWait, [&] { return pred(); });
    }
    bool SentId(const RealTimeConn* conn, uint8_t id) {
        for (const auto& s : sent)
            if (s.first == conn && !s.second.empty() && s.second[0] == id) return true;
        return false;
    }
    void Setting(const char* what, uint32_t n, const std::u16string& service) {
        std::lock_guard<std::mutex> l(lock);
        settings.push_back(std::string(what) + " " + std::to_string(n) + " " +
                           std::string(service.begin(), service.end()));
        changed.notify_all();
    }
};

// A real-time connection without a connection end; its handles start at 5
// so that the golden server messages address its first point.
class TestConn : public RealTimeConn {
public:
    TestConn(const std::u16string& c, const std::u16string& p, const std::u16string& s, QuillonRealTimeState* state,
             RealTimePassGate* gate, Log* log)
        : RealTimeConn(c, p, s, state, gate), mLog(log) {
        for (int i = 0; i < 4; ++i)
            NewHandle();
        ++log->connsMade;
        SetTickMs(20);
    }
    ~TestConn() override {
        std::lock_guard<std::mutex> l(mLog->lock);
        ++mLog->connsGone;
        mLog->changed.notify_all();
    }
    int32_t Connect() override { return 0; }
    int32_t SetTransmitWinsize(uint32_t n) override { return Note("transmit", n); }
    int32_t SetReceiveWinsize(uint32_t n) override { return Note("receive", n); }
    int32_t SetDisconnectTimeout(uint32_t n) override { return Note("disconnect", n); }
    int32_t SetPingTimeout(uint32_t n) override { return Note("ping", n); }
    int32_t SetCoalescing(bool on) override { return Note("coalescing", on ? 1 : 0); }
    void Feed(const Bytes& b) { Receive(b.data(), uint32_t(b.size())); }

protected:
    void SendMessage(const uint8_t* data, uint32_t size) override {
        std::unique_lock<std::mutex> l(mLog->lock);
        if (mLog->holdModify && size > 0 && data[0] == RTMSG_MODIFY) {
            mLog->modifyHeld = true;
            mLog->changed.notify_all();
            mLog->changed.wait_for(l, kWait, [this] { return mLog->letGo; });
        }
        mLog->sent.emplace_back(this, Bytes(data, data + size));
        mLog->changed.notify_all();
    }

private:
    int32_t Note(const char* what, uint32_t n) {
        mLog->Setting(what, n, Service());
        return 0;
    }
    Log* mLog;
};

// A process-manager connection without a connection end.
class TestPM : public ProcManConn {
public:
    using ProcManConn::ProcManConn;
    int32_t Connect() override { return 0; }
    void Feed(const Bytes& b) { Receive(b.data(), uint32_t(b.size())); }

protected:
    void SendMessage(const uint8_t*, uint32_t) override {}
    void CloseSocket(IQuillonSocket*) override {}
};

class TestRealTime : public QuillonRealTime {
public:
    TestRealTime(Log* log, bool* gone) : QuillonRealTime(&mSessionMark), mLog(log), mGone(gone) {}
    std::vector<TestPM*> pms;     // as made; the tables own them
    std::vector<TestConn*> conns; // likewise

protected:
    ~TestRealTime() override { *mGone = true; }
    ProcManConn* MakeProcMan(const std::u16string& computer, const std::u16string& process) override {
        pms.push_back(new TestPM(State(), computer, process, Gate()));
        return pms.back();
    }
    RealTimeConn* MakeRealTime(const std::u16string& computer, const std::u16string& process,
                               const std::u16string& service) override {
        conns.push_back(new TestConn(computer, process, service, State(), Gate(), mLog));
        return conns.back();
    }

private:
    char mSessionMark = 0;
    Log* mLog;
    bool* mGone;
};

class Client final : public CQuillonRTClient {
public:
    static Client* Make() { return new Client; }
    struct Data {
        int32_t cookie;
        uint32_t flags;
        double value;
        uint32_t low, high;
    };
    void OnDataChange(int32_t cookie, uint32_t flags, const VarData& value, int32_t, uint32_t low,
                      uint32_t high) override {
        std::lock_guard<std::mutex> l(lock);
        data.push_back({cookie, flags, value.ToDouble(), low, high});
        changed.notify_all();
    }
    void OnStatusChange(int32_t cookie, int32_t code, int32_t, int32_t) override {
        std::lock_guard<std::mutex> l(lock);
        statuses.emplace_back(cookie, code);
        changed.notify_all();
    }
    void OnAttributeChange(int32_t cookie, const PointAttributesClient& a) override {
        std::lock_guard<std::mutex> l(lock);
        access.emplace_back(cookie, a.access);
        changed.notify_all();
    }
    template <typename Pred> bool WaitFor(Pred pred) {
        std::unique_lock<std::mutex> l(lock);
        return changed.wait_until(l, Clock::now() + kWait, [&] { return pred(); });
    }
    bool HasData(int32_t cookie, double value) {
        for (const Data& d : data)
            if (d.cookie == cookie && (d.flags & kPuValue) && d.value == value) return true;
        return false;
    }
    std::mutex lock;
    std::condition_variable changed;
    std::vector<Data> data;
    std::vector<std::pair<int32_t, int32_t>> statuses;
    std::vector<std::pair<int32_t, int32_t>> access;

private:
    Client() = default;
};

void Le32(Bytes& out, int32_t v) {
    for (int i = 0; i < 4; ++i)
        out.push_back(uint8_t(uint32_t(v) >> (8 * i)));
}

void AppendText(Bytes& out, const std::u16string& text) {
    Buffer b;
    BufferAppendWideText(b, text.c_str());
    out.insert(out.end(), b.Data(), b.Data() + b.Size());
}

// A location answer: each point name found on plc\engine\service.
Bytes Location(const std::vector<std::pair<std::u16string, std::u16string>>& found) {
    Bytes m = {PMMSG_LOCATION, 0, uint8_t(found.size()), 0};
    for (const auto& [name, service] : found) {
        Bytes body;
        AppendText(body, name);
        Le32(body, 0);
        body.push_back(0);
        for (const std::u16string& t : {std::u16string(u"plc"), std::u16string(u"engine"), service})
            AppendText(body, t);
        Le32(m, int32_t(body.size()));
        m.insert(m.end(), body.begin(), body.end());
    }
    return m;
}

class RealTime : public ::testing::Test {
protected:
    void SetUp() override {
        client = Client::Make();
        rt = new TestRealTime(&log, &gone);
        ASSERT_EQ(rt->Initialize(client), 0);
        state = rt->State();
        state->Hold(); // kept until every connection thread has let go
    }
    void TearDown() override {
        for (IQuillonRealTimePoint* p : points)
            p->Release();
        if (rt != nullptr) rt->Release();
        EXPECT_TRUE(gone);
        // A connection drops its hold on the state when it is destroyed:
        // once only the test's hold is left, no connection of this test is
        // left.
        const auto until = Clock::now() + kWait;
        while (state->Life() > 1 && Clock::now() < until)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        EXPECT_EQ(state->Life(), 1);
        std::lock_guard<std::mutex> l(log.lock);
        EXPECT_EQ(log.connsGone, log.connsMade);
        state->Drop();
        client->Release();
    }
    IQuillonRealTimePoint* Point(const char16_t* name, int32_t cookie, PointOptions options = {}) {
        IQuillonRealTimePoint* p = nullptr;
        EXPECT_EQ(rt->CreatePoint(name, cookie, options, &p), 0);
        if (p != nullptr) points.push_back(p);
        return p;
    }
    // A point on plc\engine\svc, subscribed, with read and write access.
    TestConn* Subscribed(const char16_t* name, int32_t cookie) {
        Point(name, cookie);
        rt->pms.at(0)->Feed(Location({{u"Tank", u"svc"}}));
        TestConn* conn = rt->conns.at(0);
        conn->Status(4, 0, 0);
        EXPECT_TRUE(log.WaitFor([&] { return log.SentId(conn, RTMSG_VERSION_OFFER); }));
        conn->Feed(rtgolden::kVersionSelect2);
        EXPECT_TRUE(log.WaitFor([&] { return log.SentId(conn, RTMSG_SUBSCRIBE); }));
        conn->Feed(rtgolden::kSubscribed);
        conn->Feed(rtgolden::kUpdateAttr);
        return conn;
    }
    Log log;
    QuillonRealTimeState* state = nullptr;
    bool gone = false;
    Client* client = nullptr;
    TestRealTime* rt = nullptr;
    std::vector<IQuillonRealTimePoint*> points;
};

VarData Number(double v) {
    VarData d;
    d.SetDouble(v);
    return d;
}

TEST_F(RealTime, ANewSessionHasTheDefaultSettingsAndAnswersItsInterfaces) {
    struct Row {
        const char16_t* name;
        double value; // -1: a Boolean false
    } rows[] = {{u"TRANSMIT_WINSIZE", 5},
                {u"receive_winsize", 5},
                {u"QUILLON_PING_TIMEOUT", 10000},
                {u"QUILLON_DISCONNECT_TIMEOUT", 12000},
                {u"QuillonSock_Coalescing", -1}};
    for (const Row& row : rows) {
        VarData v;
        ASSERT_EQ(rt->Get(row.name, v), 0);
        if (row.value < 0) {
            bool b = true;
            EXPECT_TRUE(v.GetBool(&b));
            EXPECT_FALSE(b);
        } else {
            double d = 0;
            EXPECT_TRUE(v.GetDouble(&d)) << std::string(row.name, row.name + 5);
            EXPECT_EQ(d, row.value);
        }
    }
    VarData v;
    EXPECT_EQ(rt->Get(u"QUILLON_MINCACHING_TIMEOUT", v), kQnErrUnknownName);
    EXPECT_EQ(rt->Get(u"NO_SUCH", v), kQnErrUnknownName);
    EXPECT_EQ(rt->Set(u"QUILLONSOCK_COALESCING", Number(1)), kQnErrValueKind);
    VarData text(u"2500");
    EXPECT_EQ(rt->Set(u"QUILLON_PING_TIMEOUT", text), kQnErrValueKind);
    EXPECT_EQ(rt->Set(u"NO_SUCH", Number(1)), kQnErrUnknownName);
    EXPECT_EQ(rt->State()->pingTimeout, 10000u);
    EXPECT_EQ(rt->State()->minCachingTime, 2000u);

    IQuillonRealTime* primary = rt;
    for (const QnGuid& iid : {kQnIidUnknown, kQnIidRealTime, kQnIidRealTime2}) {
        void* out = nullptr;
        ASSERT_EQ(rt->QueryInterface(iid, &out), 0);
        EXPECT_EQ(out, static_cast<void*>(primary));
        rt->Release();
    }
    void* out = nullptr;
    ASSERT_EQ(rt->QueryInterface(kQnIidQuillonAttribute, &out), 0);
    EXPECT_EQ(out, static_cast<void*>(static_cast<IQuillonAttribute*>(rt)));
    rt->Release();
    out = &out;
    EXPECT_EQ(rt->QueryInterface(kQnIidRealTimeClient, &out), kQnENoInterface);
    EXPECT_EQ(out, nullptr);
    EXPECT_EQ(primary->NotImplemented(), kQnENotImpl);
    EXPECT_EQ(client->Count(), 2); // the session's reference
}

TEST(RealTimeMade, NewQuillonRealTimeHoldsTheClientUntilTheLastRelease) {
    Client* client = Client::Make();
    char session = 0;
    IQuillonRealTime* rt = nullptr;
    ASSERT_TRUE(NewQuillonRealTime(&session, client, &rt));
    ASSERT_NE(rt, nullptr);
    EXPECT_EQ(client->Count(), 2);
    rt->AddRef();
    EXPECT_EQ(rt->Release(), 1);
    EXPECT_EQ(client->Count(), 2);
    EXPECT_EQ(rt->Release(), 0);
    EXPECT_EQ(client->Count(), 1);
    EXPECT_FALSE(NewQuillonRealTime(&session, client, nullptr));
    client->Release();
}

TEST_F(RealTime, SettingChangesReachEveryConnectionOnlyWhenTheValueChanges) {
    Point(u"\\\\plc\\engine\\A", 1);
    Point(u"\\\\plc\\engine\\B", 2);
    rt->pms.at(0)->Feed(Location({{u"A", u"svc1"}, {u"B", u"svc2"}}));
    ASSERT_EQ(rt->conns.size(), 2u);
    ASSERT_EQ(rt->Set(u"quillon_ping_timeout", Number(2500.7)), 0);
    ASSERT_EQ(rt->Set(u"QUILLON_PING_TIMEOUT", Number(2500)), 0);
    VarData on;
    on.SetBool(true);
    ASSERT_EQ(rt->Set(u"QUILLONSOCK_COALESCING", on), 0);
    ASSERT_EQ(rt->Set(u"TRANSMIT_WINSIZE", Number(5)), 0); // unchanged
    ASSERT_EQ(rt->Set(u"QUILLON_MINCACHING_TIMEOUT", Number(300)), 0);
    VarData v;
    double d = 0;
    ASSERT_EQ(rt->Get(u"QUILLON_PING_TIMEOUT", v), 0);
    ASSERT_TRUE(v.GetDouble(&d));
    EXPECT_EQ(d, 2500);
    EXPECT_EQ(rt->State()->minCachingTime, 300u);
    std::lock_guard<std::mutex> l(log.lock);
    EXPECT_EQ(log.settings,
              (std::vector<std::string>{"ping 2500 svc1", "ping 2500 svc2", "coalescing 1 svc1", "coalescing 1 svc2"}));
}

TEST_F(RealTime, PointsOfOneProcessShareAConnectionAndOneNameSharesAMaster) {
    struct Bad {
        const char16_t* name;
        PointOptions options;
        int32_t error;
    } bad[] = {{u"\\\\plc\\engine\\A", {kOptDeadband, 0, 0, 150}, kRtErrBadDeadband},
               {u"\\\\plc\\engine\\A", {kOptDeadband, 0, 0, -1}, kRtErrBadDeadband},
               {u"\\\\plc\\engine\\A", {kOptInterval, 0, -1, 0}, kRtErrBadInterval},
               {u"\\\\plc\\engine", {}, kNameNoPoint},
               {u"plc\\engine\\A", {}, kNameNoLeadingSeps}};
    for (const Bad& row : bad) {
        IQuillonRealTimePoint* p = nullptr;
        EXPECT_EQ(rt->CreatePoint(row.name, 1, row.options, &p), row.error);
        EXPECT_EQ(p, nullptr);
    }
    EXPECT_TRUE(rt->pms.empty()); // nothing made for a refused point

    Point(u"\\\\plc\\engine\\A", 1);
    Point(u"\\\\PLC\\Engine\\B", 2);
    Point(u"\\\\plc\\engine\\A", 3);
    ASSERT_EQ(rt->pms.size(), 1u);
    TestPM* pm = rt->pms[0];
    EXPECT_EQ(pm->NamesToSend(), (std::set<std::u16string>{u"A", u"B"}));
    QnGlobalLock lock(pm->ConnectionLock());
    QnGlobalLock rtLock(&QnRealTimeLock);
    ASSERT_NE(pm->FindPointMaster(u"A"), nullptr);
    EXPECT_EQ(pm->FindPointMaster(u"A")->ClientCount(), 2);
    EXPECT_EQ(pm->FindPointMaster(u"B")->ClientCount(), 1);
    EXPECT_EQ(pm->Uses(), 3); // the table's and one per master
}

TEST_F(RealTime, NotificationsReachTheClientAndASecondPointFirstGetsTheCurrentState) {
    TestConn* conn = Subscribed(u"\\\\plc\\engine\\Tank", 1);
    conn->Feed(rtgolden::kUpdateTen);
    ASSERT_TRUE(client->WaitFor([&] { return client->HasData(1, 10); }));
    Point(u"\\\\plc\\engine\\Tank", 2);
    std::lock_guard<std::mutex> l(client->lock);
    EXPECT_TRUE(client->HasData(2, 10)); // made during the creation: no wait
    bool attributes = false, subscribed = false;
    for (const auto& a : client->access)
        attributes |= a.first == 1 && a.second == 0x30;
    for (const auto& s : client->statuses)
        subscribed |= s.first == 2 && s.second == kRtStatusSubscribed;
    EXPECT_TRUE(attributes);
    EXPECT_TRUE(subscribed);
    for (const Client::Data& d : client->data) {
        if (!(d.flags & kPuTime)) {
            EXPECT_EQ(d.low, 0u);
            EXPECT_EQ(d.high, 0u);
        }
        EXPECT_NE(d.flags, 0u);
    }
}

TEST_F(RealTime, AWriteBlockEndsOnceTheSendPassHasWrittenTheWrite) {
    EXPECT_EQ(rt->EndWriteBlock(), 0); // nothing in flight: at once
    TestConn* conn = Subscribed(u"\\\\plc\\engine\\Tank", 1);
    ASSERT_EQ(rt->BeginWriteBlock(), 0);
    ASSERT_EQ(points[0]->Write(Number(4)), 0);
    EXPECT_EQ(rt->EndWriteBlock(), 0);
    EXPECT_EQ(rt->WritesInFlight(), 0);
    {
        // Sent before the block ended: no wait here.
        std::lock_guard<std::mutex> l(log.lock);
        EXPECT_TRUE(log.SentId(conn, RTMSG_MODIFY));
    }
    // Outside a block writes are not counted.
    ASSERT_EQ(points[0]->Write(Number(5)), 0);
    EXPECT_EQ(rt->WritesInFlight(), 0);
}

// A write the send pass has taken from its list is still in flight until the
// pass has sent it: a block that ends meanwhile waits for the send.
TEST_F(RealTime, AWriteBlockWaitsForTheSendOfAWriteItsPassHasTaken) {
    TestConn* conn = Subscribed(u"\\\\plc\\engine\\Tank", 1);
    {
        std::lock_guard<std::mutex> l(log.lock);
        log.holdModify = true;
    }
    ASSERT_EQ(rt->BeginWriteBlock(), 0);
    ASSERT_EQ(points[0]->Write(Number(4)), 0);
    std::atomic<bool> ended{false};
    std::thread ender([&] {
        EXPECT_EQ(rt->EndWriteBlock(), 0);
        ended = true;
    });
    EXPECT_TRUE(log.WaitFor([&] { return log.modifyHeld; })); // the pass is inside its send
    EXPECT_EQ(rt->WritesInFlight(), 1);
    EXPECT_FALSE(ended.load());
    {
        std::lock_guard<std::mutex> l(log.lock);
        log.letGo = true;
        log.changed.notify_all();
    }
    ender.join();
    EXPECT_TRUE(ended.load());
    std::lock_guard<std::mutex> l(log.lock);
    EXPECT_TRUE(log.SentId(conn, RTMSG_MODIFY));
}

// A write block closes the connections' send passes until it ends, so that
// its writes go out together once it does; a block begun on another thread
// meanwhile waits for the first to end, and the pass is open again after.
TEST_F(RealTime, AWriteBlockHoldsThePassesAndASecondBlockWaitsForTheFirst) {
    TestConn* conn = Subscribed(u"\\\\plc\\engine\\Tank", 1);
    ASSERT_EQ(rt->BeginWriteBlock(), 0);
    EXPECT_EQ(pl::WaitForSingleObject(rt->Gate()->passEvent, 0), pl::WAIT_TIMEOUT);
    ASSERT_EQ(points[0]->Write(Number(4)), 0);
    std::atomic<bool> firstEnded{false}, secondStarts{false}, endedFirst{false};
    int32_t second = -1;
    std::thread other([&] {
        secondStarts = true;
        second = rt->BeginWriteBlock();
        endedFirst = firstEnded.load();
        if (second == 0) rt->CancelWriteBlock();
    });
    const auto deadline = Clock::now() + kWait;
    while (!secondStarts && Clock::now() < deadline)
        std::this_thread::yield();
    firstEnded = true;
    EXPECT_EQ(rt->EndWriteBlock(), 0);
    other.join();
    EXPECT_EQ(second, 0);
    EXPECT_TRUE(endedFirst);
    {
        std::lock_guard<std::mutex> l(log.lock);
        EXPECT_TRUE(log.SentId(conn, RTMSG_MODIFY));
    }
    EXPECT_EQ(pl::WaitForSingleObject(rt->Gate()->passEvent, 0), pl::WAIT_OBJECT_0);
    EXPECT_EQ(rt->WritesInFlight(), 0);
}

// Runs f on a thread of its own and answers whether it returned within the
// wait; if not, unblock() lets it return before the thread is joined.
template <typename F, typename U> bool ReturnsInTime(F f, U unblock) {
    std::mutex m;
    std::condition_variable cv;
    bool done = false;
    std::thread t([&] {
        f();
        std::lock_guard<std::mutex> l(m);
        done = true;
        cv.notify_all();
    });
    bool inTime;
    {
        std::unique_lock<std::mutex> l(m);
        inTime = cv.wait_until(l, Clock::now() + kWait, [&] { return done; });
    }
    if (!inTime) unblock();
    t.join();
    return inTime;
}

TEST_F(RealTime, AWriteBlockThatCannotBeSentEndsAtItsBound) {
    TestConn* conn = Subscribed(u"\\\\plc\\engine\\Tank", 1);
    conn->Status(5, 0, 0); // lost: the write waits for a connection
    rt->SetWaitBounds(100, kQrtReleaseWaitMs);
    ASSERT_EQ(rt->BeginWriteBlock(), 0);
    ASSERT_EQ(points[0]->Write(Number(4)), 0);
    EXPECT_EQ(rt->WritesInFlight(), 1);
    int32_t result = 0;
    EXPECT_TRUE(ReturnsInTime([&] { result = rt->EndWriteBlock(); }, [&] { pl::SetEvent(rt->Gate()->flushedEvent); }));
    EXPECT_EQ(result, kRtErrTimeout);
}

TEST_F(RealTime, ReleasingTheLastReferenceWaitsForEveryConnectionOfTheSession) {
    Point(u"\\\\plc\\engine\\A", 1);
    Point(u"\\\\plc\\other\\B", 2);
    rt->pms.at(0)->Feed(Location({{u"A", u"svc1"}}));
    ASSERT_EQ(rt->pms.size(), 2u);
    ASSERT_EQ(rt->conns.size(), 1u);
    for (IQuillonRealTimePoint* p : points)
        p->Release();
    points.clear();
    TestRealTime* object = rt;
    rt = nullptr;
    EXPECT_EQ(object->Release(), 0);
    EXPECT_TRUE(gone);
    {
        QnGlobalLock lock(state->Lock());
        QnGlobalLock rtLock(&QnRealTimeLock);
        EXPECT_EQ(state->ProcManCount(), 0u);
        EXPECT_EQ(state->RealTimeCount(), 0u);
    }
    EXPECT_EQ(QuillonRealTime::Abandoned(), 0);
}

// A connection end holds its receiver and reports until its final status,
// which may come after the session's release has returned (a disconnect
// from another thread, the end's own last report): the connections still
// have the gate and the state they report through.
TEST_F(RealTime, StatusesThatComeAfterTheReleaseFindWhatTheConnectionsReportThrough) {
    TestConn* conn = Subscribed(u"\\\\plc\\engine\\Tank", 1);
    ASSERT_EQ(rt->pms.size(), 1u);
    ProcManConn* pm = rt->pms.at(0);
    // The ends' references on their receivers.
    pm->AddRef();
    conn->AddRef();
    for (IQuillonRealTimePoint* p : points)
        p->Release();
    points.clear();
    TestRealTime* object = rt;
    rt = nullptr;
    EXPECT_EQ(object->Release(), 0);
    ASSERT_TRUE(gone);
    EXPECT_EQ(QuillonRealTime::Abandoned(), 0);
    // The ends' last reports: the connections are lost.
    pm->Status(5, 0, 0);
    conn->Status(5, 0, 0);
    EXPECT_EQ(conn->State(), kRtStatusLost);
    EXPECT_EQ(state->Life(), 3); // the test's hold and one for each connection still there
    pm->Release();
    conn->Release();
}

TEST_F(RealTime, AReleaseThatAHeldPointOutlivesIsAbandonedAtItsBoundAndReapedLater) {
    Point(u"\\\\plc\\engine\\Tank", 1);
    rt->pms.at(0)->Feed(Location({{u"Tank", u"svc"}}));
    rt->SetWaitBounds(kQrtWriteBlockWaitMs, 100);
    TestRealTime* object = rt;
    rt = nullptr;
    // The client still holds its point, so its master keeps the real-time
    // connection.
    EXPECT_TRUE(ReturnsInTime([&] { object->Release(); },
                              [&] {
                                  points[0]->Release();
                                  points.clear();
                              }));
    ASSERT_FALSE(gone);
    EXPECT_EQ(object->ReleaseResult(), kRtErrTimeout);
    EXPECT_EQ(QuillonRealTime::Abandoned(), 1);
    EXPECT_FALSE(object->Reap(0));
    points[0]->Release();
    points.clear();
    EXPECT_TRUE(object->Reap(10000));
    EXPECT_TRUE(gone);
    EXPECT_EQ(QuillonRealTime::Abandoned(), 0);
}

} // namespace
