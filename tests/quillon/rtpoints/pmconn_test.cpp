// Process-manager connections: the locate message, the bounded reader of
// the answers, what unknown and located names do, the states the masters
// see before they are attached, the idle pass and the connection end only
// while names wait.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "quillon/packedstring.h"
#include "quillon/rtpoints/pmconn.h"
#include "quillon/rtpoints/rtpoint.h"
#include "quillon/rtpoints/rtstate.h"
#include "tests/quillon/rtpoints/rtpoints_fixture.h"
#include "tests/quillon/rtpoints/rtpoints_golden.h"

namespace {

using rtgolden::Bytes;

// A process-manager connection without a connection end: connects and
// disconnects are counted, messages kept.
class LocalPM : public ProcManConn {
public:
    LocalPM() : ProcManConn(nullptr, u"plc", u"engine") {}
    int32_t Connect() override {
        QnGlobalLock lock(&mSocketLock);
        if (mSocket == nullptr) {
            mSocket = reinterpret_cast<IQuillonSocket*>(&mMark); // never called: every use is overridden
            ++connects;
        }
        return 0;
    }
    bool Open() {
        QnGlobalLock lock(&mSocketLock);
        return mSocket != nullptr;
    }
    std::vector<Bytes> sent;
    int connects = 0;
    int closes = 0;

protected:
    void SendMessage(const uint8_t* data, uint32_t size) override { sent.emplace_back(data, data + size); }
    void CloseSocket(IQuillonSocket* socket) override {
        if (socket != nullptr) ++closes;
    }

private:
    char mMark = 0;
};

Bytes Text(const char16_t* text) {
    Buffer b;
    BufferAppendWideText(b, text);
    return Bytes(b.Data(), b.Data() + b.Size());
}

void Le32(Bytes& out, int32_t v) {
    for (int i = 0; i < 4; ++i)
        out.push_back(uint8_t(uint32_t(v) >> (8 * i)));
}

// An entry of a location message: the name, the result and, for a found
// name, flags and the three names (and the server name with flag 1).
Bytes Entry(const char16_t* name, int32_t result, uint8_t flags = 0, const char16_t* server = nullptr,
            const Bytes& extra = {}, const char16_t* process = u"engine") {
    Bytes body = Text(name);
    Le32(body, result);
    if (result >= 0) {
        body.push_back(flags);
        for (const char16_t* t : {u"plc", process, u"svc"}) {
            Bytes b = Text(t);
            body.insert(body.end(), b.begin(), b.end());
        }
        if (flags & 1) {
            Bytes b = Text(server);
            body.insert(body.end(), b.begin(), b.end());
        }
    }
    body.insert(body.end(), extra.begin(), extra.end());
    Bytes e;
    Le32(e, int32_t(body.size()));
    e.insert(e.end(), body.begin(), body.end());
    return e;
}

Bytes Location(const std::vector<Bytes>& entries, int count = -1) {
    Bytes m = {PMMSG_LOCATION, 0, 0, 0};
    const uint16_t n = uint16_t(count < 0 ? int(entries.size()) : count);
    m[2] = uint8_t(n);
    m[3] = uint8_t(n >> 8);
    for (const Bytes& e : entries)
        m.insert(m.end(), e.begin(), e.end());
    return m;
}

class PM : public ::testing::Test {
protected:
    void SetUp() override { pm->LockUses(); } // the table's use, never given back: the test deletes it
    PointMaster* Master(const std::u16string& name) {
        PointMaster* m = new PointMaster(name); // the point part: the map key
        m->AddRef();
        m->Attach(&owner, pm);
        QnGlobalLock lock(pm->ConnectionLock());
        EXPECT_EQ(pm->AddPointMaster(name, m), 0);
        m->Release(); // the map holds it
        return m;
    }
    void Feed(const Bytes& b) { pm->Receive(b.data(), uint32_t(b.size())); }
    void TearDown() override {
        for (QRTPoint* p : points)
            p->Release();
        owner.conns.clear(); // the real-time connections let their masters go
        delete pm;           // and the masters go with it
    }
    rtfixture::Owner owner;
    rtfixture::Sink sink;
    LocalPM* pm = new LocalPM();
    std::vector<QRTPoint*> points;
};

TEST_F(PM, TwoNamesAskedTogetherLeaveInOneLocate) {
    pm->LocateNew(u"Tank");
    pm->LocateNew(u"Pump");
    pm->LocateNew(u"Tank");
    EXPECT_EQ(pl::WaitForSingleObject(pm->NamesEvent(), 0), pl::WAIT_OBJECT_0);
    pm->SendNames(1);
    EXPECT_EQ(pl::WaitForSingleObject(pm->NamesEvent(), 0), pl::WAIT_TIMEOUT);
    ASSERT_EQ(pm->sent.size(), 1u);
    Bytes want = {18, 0, 2, 0};
    for (const char16_t* t : {u"plc", u"engine"}) {
        Bytes b = Text(t);
        want.insert(want.end(), b.begin(), b.end());
    }
    for (const char16_t* t : {u"Pump", u"Tank"}) { // in name order
        Bytes b = Text(t);
        Le32(want, int32_t(b.size()));
        want.insert(want.end(), b.begin(), b.end());
    }
    EXPECT_EQ(pm->sent[0], want);
    EXPECT_TRUE(pm->NamesToSend().empty());
    EXPECT_EQ(pm->SentNames(), (std::set<std::u16string>{u"Pump", u"Tank"}));
    EXPECT_EQ(pm->connects, 1);
    pm->SendNames(1); // nothing new: no message
    EXPECT_EQ(pm->sent.size(), 1u);
    pm->SendNames(2); // the full resend
    ASSERT_EQ(pm->sent.size(), 2u);
    EXPECT_EQ(pm->sent[1], want);
}

TEST_F(PM, UnknownNamesAreMarkedAndAskedForAgainInTheFullResend) {
    PointMaster* m = Master(u"Tank");
    pm->LocateNew(u"Tank");
    Feed(Location({Entry(u"Tank", -3)})); // before it was sent
    EXPECT_EQ(m->StatusWord(), kPmUnknownName);
    EXPECT_TRUE(pm->NamesToSend().empty());
    EXPECT_EQ(pm->SentNames(), std::set<std::u16string>{u"Tank"});
    pm->SendNames(2);
    EXPECT_EQ(pm->sent.size(), 1u);
    EXPECT_TRUE(pm->Open()); // still waiting: still connected
}

TEST_F(PM, TheLastAnswerDisconnectsAndANameWithoutServerNameGetsItsFullName) {
    PointMaster* tank = Master(u"Tank");
    PointMaster* pump = Master(u"Pump");
    points.push_back(new QRTPoint(&sink, 1, PointOptions{}));
    points.back()->Join(tank);
    pm->LocateNew(u"Tank");
    pm->LocateNew(u"Pump");
    pm->SendNames(1);
    sink.Clear();
    Feed(Location({Entry(u"Tank", 0)}));
    EXPECT_EQ(tank->ServerName(), u"\\\\plc\\engine\\Tank");
    ASSERT_NE(tank->Connection(), nullptr);
    EXPECT_EQ(tank->Connection()->GetName(), u"plc\\engine\\svc");
    ASSERT_FALSE(sink.statuses.empty());
    EXPECT_EQ(sink.statuses[0].code, kPmStatusLocated);
    EXPECT_TRUE(pm->Open()); // Pump still waits
    Feed(Location({Entry(u"Pump", 0, 1, u"pump-on-server")}));
    EXPECT_EQ(pump->ServerName(), u"pump-on-server");
    EXPECT_FALSE(pm->Open());
    EXPECT_EQ(pm->closes, 1);
    EXPECT_EQ(pl::WaitForSingleObject(pm->ConnectEvent(), 0), pl::WAIT_TIMEOUT);
    pm->LocateNew(u"Valve"); // a new name connects again
    EXPECT_EQ(pm->connects, 2);
}

TEST_F(PM, LocationMessagesAreReadWithinTheirBounds) {
    const Bytes good = Location({Entry(u"A", 0), Entry(u"B", -1), Entry(u"C", 0, 1, u"srv")});
    struct Row {
        const char* what;
        Bytes message;
        std::vector<std::u16string> names;
    } rows[] = {
        {"whole", good, {u"A", u"B", u"C"}},
        {"count beyond the entries", Location({Entry(u"A", 0)}, 5), {u"A"}},
        {"longer entry is skipped by its length",
         Location({Entry(u"A", 0, 0, nullptr, {9, 9, 9}), Entry(u"B", -1)}),
         {u"A", u"B"}},
        {"another id", Bytes{19, 0, 1, 0}, {}},
        {"short header", Bytes{PMMSG_LOCATION, 0, 1}, {}},
    };
    for (const Row& row : rows) {
        std::vector<std::u16string> names;
        ReadLocationMessage(row.message.data(), uint32_t(row.message.size()),
                            [&](const PmLocation& e) { names.push_back(e.name); });
        EXPECT_EQ(names, row.names) << row.what;
    }
    // A negative length and one past the end end the message.
    for (int32_t bad : {-1, 0x7FFFFFFF, 1000}) {
        Bytes m = Location({Entry(u"A", 0)}, 2);
        Le32(m, bad);
        m.insert(m.end(), 8, 0);
        int n = 0;
        ReadLocationMessage(m.data(), uint32_t(m.size()), [&](const PmLocation&) { ++n; });
        EXPECT_EQ(n, 1) << bad;
    }
    // Every truncation, each in a block of exactly its size: only whole
    // entries come out, each with the fields it was written with.
    for (size_t cut = 0; cut < good.size(); ++cut) {
        std::vector<uint8_t> copy(good.begin(), good.begin() + cut);
        std::vector<PmLocation> got;
        ReadLocationMessage(copy.data(), uint32_t(copy.size()), [&](const PmLocation& e) { got.push_back(e); });
        for (const PmLocation& e : got) {
            if (e.name == u"C") {
                EXPECT_EQ(e.serverName, u"srv");
            }
            if (e.name != u"B") {
                EXPECT_EQ(e.service, u"svc");
            }
        }
        EXPECT_LT(got.size(), 3u);
    }
    // An entry whose fields pass its own length is dropped.
    Bytes e = Entry(u"A", 0);
    e[0] = uint8_t(e[0] - 2);
    e.resize(e.size() - 2);
    int n = 0;
    const Bytes m = Location({e, Entry(u"B", -1)});
    ReadLocationMessage(m.data(), uint32_t(m.size()), [&](const PmLocation& x) { n += x.name == u"B" ? 1 : 100; });
    EXPECT_EQ(n, 1);
}

TEST_F(PM, StatesReachOnlyMastersNotAttachedWithTheirFlags) {
    PointMaster* m = Master(u"Tank");
    points.push_back(new QRTPoint(&sink, 1, PointOptions{}));
    points.back()->Join(m);
    sink.Clear();
    struct Row {
        std::vector<int32_t> statuses;
        int32_t state;
        uint32_t flags;
    } rows[] = {
        {{1, 5}, 5, kPmFlagSeekMachine | kPmFlagNoMachine | kPmFlagLost},
        {{0, 1, 2, 5}, 5, kPmFlagSeekMachine | kPmFlagNoService | kPmFlagLost},
        {{0, 1, 2, 3}, 3, kPmFlagSeekMachine | kPmFlagLost},
        {{4}, 4, 0},
    };
    for (const Row& row : rows) {
        for (int32_t s : row.statuses)
            pm->Status(s, 0, 0);
        EXPECT_EQ(pm->State(), row.state);
        EXPECT_EQ(pm->StatusFlags(), row.flags);
    }
    EXPECT_EQ(sink.statuses.back().code, kPmStatusWaiting); // after the connect
    EXPECT_EQ(m->StatusWord(), 0u);
    EXPECT_EQ(pl::WaitForSingleObject(pm->RunEvent(), 0), pl::WAIT_OBJECT_0);
    pm->Status(5, 0, 0);
    EXPECT_EQ(pl::WaitForSingleObject(pm->RunEvent(), 0), pl::WAIT_TIMEOUT);
}

TEST_F(PM, ADyingMasterIsLetGoByTheSecondIdlePass) {
    PointMaster* m = Master(u"Tank");
    m->AddRef(); // the test's own look
    QRTPoint* p = new QRTPoint(&sink, 1, PointOptions{});
    p->Join(m);
    p->Release(); // the last client goes
    uint32_t idle = 1999;
    pm->IdleRelease(2000, &idle); // below the caching time: nothing
    EXPECT_EQ(idle, 1999u);
    idle = 2000;
    pm->IdleRelease(2000, &idle);
    EXPECT_EQ(idle, 0u);
    {
        QnGlobalLock lock(pm->ConnectionLock());
        EXPECT_EQ(pm->FindPointMaster(u"Tank"), m); // marked only
    }
    idle = 2500;
    pm->IdleRelease(2000, &idle);
    {
        QnGlobalLock lock(pm->ConnectionLock());
        EXPECT_EQ(pm->FindPointMaster(u"Tank"), nullptr);
    }
    m->Release();
}

// A master that moves to another connection waits for the old one's
// unsubscribe without the connection lock: while it waits, the lock's other
// users go on (a point's master is made, idle passes run), and an idle pass
// that lets the master go meanwhile keeps it from being attached to the new
// connection. The mover runs on a thread of its own; the test writes the old
// connection's pass once the mover waits for it.
TEST_F(PM, AMoveWaitsForItsUnsubscribeWithoutTheConnectionLock) {
    for (bool letGo : {false, true}) {
        SCOPED_TRACE(letGo ? "let go meanwhile" : "kept");
        // Each case moves from the connection of engine to one of its own.
        const std::u16string name = letGo ? u"Pump" : u"Tank";
        const char16_t* const to = letGo ? u"engine3" : u"engine2";
        PointMaster* m = Master(name);
        m->AddRef(); // the test's own look
        QRTPoint* p = new QRTPoint(&sink, 1, PointOptions{});
        p->Join(m);
        Feed(Location({Entry(name.c_str(), 0)}));
        RealTimeConn* old = m->Connection();
        ASSERT_NE(old, nullptr);
        const uint32_t h = m->hPM();
        std::atomic<bool> moved{false};
        std::thread mover([&] {
            Feed(Location({Entry(name.c_str(), 0, 0, nullptr, {}, to)}));
            moved = true;
        });
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (!old->UnsubscribeWaits().Contains(h) && std::chrono::steady_clock::now() < deadline)
            std::this_thread::yield();
        ASSERT_TRUE(old->UnsubscribeWaits().Contains(h));
        // The mover waits, and the connection lock is free.
        const bool free = pl::TryEnterCriticalSection(pm->ConnectionLock());
        if (free) pl::LeaveCriticalSection(pm->ConnectionLock());
        EXPECT_TRUE(free);
        Master(letGo ? u"Valve" : u"Gate");
        if (letGo) {
            p->Release(); // the last client goes: two idle passes let the master go
            p = nullptr;
            for (int i = 0; i < 2; ++i) {
                uint32_t idle = 2000;
                pm->IdleRelease(2000, &idle);
            }
            QnGlobalLock lock(pm->ConnectionLock());
            EXPECT_EQ(pm->FindPointMaster(name), nullptr);
        }
        RealTimeConn::Messages pass;
        {
            QnGlobalLock lock(&QnRealTimeLock);
            old->WritePass(&pass);
        }
        mover.join();
        EXPECT_TRUE(moved);
        EXPECT_EQ(old->PointCount(), 0u);
        ASSERT_EQ(owner.conns.size(), letGo ? 3u : 2u);
        RealTimeConn* target = owner.conns.back().get();
        EXPECT_EQ(target->Process(), to);
        if (letGo) {
            EXPECT_EQ(target->PointCount(), 0u); // not attached: nothing holds it there
            EXPECT_EQ(target->Uses(), 1);        // only the table's: it closes
        } else {
            EXPECT_EQ(m->Connection(), target);
            EXPECT_EQ(target->PointCount(), 1u);
            EXPECT_TRUE(m->Pending() & kPendSubscribe);
        }
        if (p != nullptr) points.push_back(p);
        m->Release();
    }
}

// A connection whose thread runs: sends are kept under a lock and waited
// for by the test.
class ThreadedPM : public ProcManConn {
public:
    ThreadedPM(QuillonRealTimeState* state, bool* gone) : ProcManConn(state, u"plc", u"engine"), mGone(gone) {}
    ~ThreadedPM() override { __atomic_store_n(mGone, true, __ATOMIC_RELEASE); }
    int32_t Connect() override { return 0; }
    // Waits (bounded) for the n-th message.
    bool WaitSends(size_t n) {
        std::unique_lock<std::mutex> lock(mLock);
        return mChanged.wait_for(lock, std::chrono::seconds(20), [&] { return mSent.size() >= n; });
    }

protected:
    void SendMessage(const uint8_t* data, uint32_t size) override {
        {
            std::lock_guard<std::mutex> lock(mLock);
            mSent.emplace_back(data, data + size);
        }
        mChanged.notify_all();
    }

private:
    bool* mGone;
    std::mutex mLock;
    std::condition_variable mChanged;
    std::vector<Bytes> mSent;
};

// Points are made under the state's lock; the last master may give back its
// use just before a point is made and mark the closing just after. The send
// thread then finds the connection closing with a master's use: it stays in
// the table, no longer closing, and closes once that master goes too.
TEST(PMThread, AConnectionThatGetsAMasterAsItsLastOneGoesStaysInItsTable) {
    QuillonRealTimeState* state = new QuillonRealTimeState();
    bool gone = false;
    ThreadedPM* pm = new ThreadedPM(state, &gone);
    ASSERT_EQ(pm->Initialize(), 0);
    {
        QnGlobalLock lock(state->Lock());
        state->InsertProcMan(pm->GetName(), pm);
    }
    pm->LockUses(); // the last master's use
    {
        QnGlobalLock lock(state->Lock());
        pm->UnlockUses(); // the last master goes: closing marked
        pm->LockUses();   // the new point's master, come in between
    }
    // The thread looks under the state's lock: it either clears the closing
    // or takes the connection out of the table.
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (pm->Closing() && pl::WaitForSingleObject(state->ProcManEmpty(), 0) != pl::WAIT_OBJECT_0 &&
           std::chrono::steady_clock::now() < until)
        std::this_thread::yield();
    EXPECT_EQ(pl::WaitForSingleObject(state->ProcManEmpty(), 0), pl::WAIT_TIMEOUT);
    EXPECT_FALSE(pm->Closing());
    pm->UnlockUses(); // the new master goes: now the connection closes
    EXPECT_EQ(pl::WaitForSingleObject(state->ProcManEmpty(), 20000), pl::WAIT_OBJECT_0);
    for (int i = 0; i < 4000 && !(__atomic_load_n(&gone, __ATOMIC_ACQUIRE) && state->Life() == 1); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    EXPECT_TRUE(__atomic_load_n(&gone, __ATOMIC_ACQUIRE));
    EXPECT_EQ(state->Life(), 1);
    state->Drop();
}

// A send pass lets a master go under the real-time lock once it has written
// its unsubscribe; for a process's last master that gives back the last
// master's use of the process-manager connection. Meanwhile a point is made
// on that process: the connection lock held, the new master's use taken,
// its point joins under the real-time lock. Answers whether both were done
// within the bound (the threads are left as they are when not).
bool LastMasterGoesWhileAPointIsMade() {
    LocalPM* pm = new LocalPM();
    pm->LockUses(); // the table's
    rtfixture::Owner owner;
    rtfixture::Sink sink;
    PointMaster* last = new PointMaster(u"Tank");
    last->AddRef(); // the send pass's: the last reference
    last->Attach(&owner, pm);
    std::promise<void> connectionHeld, realTimeHeld, senderDone, makerDone;
    std::future<void> connectionHeldF = connectionHeld.get_future();
    std::future<void> realTimeHeldF = realTimeHeld.get_future();
    std::future<void> senderDoneF = senderDone.get_future();
    std::future<void> makerDoneF = makerDone.get_future();
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    QRTPoint* point = nullptr;
    std::thread sender([&] {
        connectionHeldF.wait();
        {
            QnGlobalLock lock(&QnRealTimeLock);
            realTimeHeld.set_value();
            last->Release();
        }
        senderDone.set_value();
    });
    std::thread maker([&] {
        {
            QnGlobalLock lock(pm->ConnectionLock());
            connectionHeld.set_value();
            realTimeHeldF.wait();
            // The new master comes once the last one's use is given back.
            while (pm->Uses() != 1 && std::chrono::steady_clock::now() < until)
                std::this_thread::yield();
            PointMaster* made = new PointMaster(u"Pump");
            made->Attach(&owner, pm);
            pm->AddPointMaster(u"Pump", made);
            point = new QRTPoint(&sink, 1, PointOptions{});
            point->Join(made);
        }
        makerDone.set_value();
    });
    const bool done = senderDoneF.wait_until(until) == std::future_status::ready &&
                      makerDoneF.wait_until(until) == std::future_status::ready;
    if (!done) {
        sender.detach();
        maker.detach();
        return false;
    }
    sender.join();
    maker.join();
    point->Release();
    delete pm; // the map's master goes with it
    return true;
}

TEST(PMLocks, TheLastMasterGoingUnderTheRealTimeLockWaitsForNoThreadThatMakesAPoint) {
    // In a process of its own: threads that wait for each other would keep
    // the real-time lock for good.
    EXPECT_EXIT(std::_Exit(LastMasterGoesWhileAPointIsMade() ? 0 : 1), ::testing::ExitedWithCode(0), "");
}

TEST(PMThread, NamesLeaveOnceConnectedAreResentAndTheConnectionLeavesTheTableWhenUnused) {
    QuillonRealTimeState* state = new QuillonRealTimeState();
    state->minCachingTime = 50;
    bool gone = false;
    ThreadedPM* pm = new ThreadedPM(state, &gone);
    pm->SetNamesWaitMs(20);
    ASSERT_EQ(pm->Initialize(), 0);
    {
        QnGlobalLock lock(state->Lock());
        state->InsertProcMan(pm->GetName(), pm);
    }
    pm->LockUses(); // a master's use
    pm->LocateNew(u"Tank");
    pm->Status(4, 0, 0);
    EXPECT_TRUE(pm->WaitSends(1)); // the new name
    EXPECT_TRUE(pm->WaitSends(2)); // five names waits later: the full resend
    pm->UnlockUses();              // only the table's use is left
    EXPECT_EQ(pl::WaitForSingleObject(state->ProcManEmpty(), 20000), pl::WAIT_OBJECT_0);
    for (int i = 0; i < 4000 && !(__atomic_load_n(&gone, __ATOMIC_ACQUIRE) && state->Life() == 1); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    EXPECT_TRUE(__atomic_load_n(&gone, __ATOMIC_ACQUIRE));
    EXPECT_EQ(state->Life(), 1);
    state->Drop();
}

} // namespace
