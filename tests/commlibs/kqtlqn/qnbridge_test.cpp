// The publishing bridge's entries as the "sentrel" protocol object calls
// them, from a recording publishing connection, against qnpeer's process
// manager and point server at 127.0.x.3 over real sockets (the engine's
// side is the RT proxy with the real host side in-process at 127.0.x.2).
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "commlibs/kqcom/kqtlqn/qnmgrbridge.h"
#include "quillon/buffer.h"
#include "quillon/mainsocket.h"
#include "quillon/packedstring.h"
#include "quillon/rtpoints/qnsessions.h"
#include "quillon/rtpoints/rtmessage.h"
#include "tests/quillon/quillon_machine.h"
#include "tests/support/qnpeer.h"

namespace {

struct Status {
    int32 state;
    KQResult code;
    std::string text;
    bool operator==(const Status& o) const { return state == o.state && code == o.code && text == o.text; }
};

std::ostream& operator<<(std::ostream& os, const Status& s) {
    return os << "{" << s.state << ", 0x" << std::hex << uint32_t(s.code) << std::dec << ", \"" << s.text << "\"}";
}

struct Delivery {
    int32 type = 0;
    double number = 0;
    std::string narrow;
    int32 odcFlags = -1;
    int32 quality = -1;
};

int32 Attribute(CZPFlex* v, const char* name) {
    CKQStr n(name);
    IFlexData* a = nullptr;
    if (v->GetAttribute(&n, &a) != 0 || a == nullptr) {
        if (a != nullptr) a->Release();
        return -1;
    }
    int32 x = -1;
    a->GetLong(&x);
    a->Release();
    return x;
}

// A publishing connection that records every status and value it is given.
class Connection final : public ITesslineProtocolClient {
public:
    KQResult QueryInterface(const KQGUID&, void** out) override {
        *out = nullptr;
        return kE_NOINTERFACE;
    }
    uInt32 AddRef() override { return 1; }
    uInt32 Release() override { return 1; }
    KQResult OnNewData(CZPFlex* v) override {
        Delivery d;
        d.type = v->GetType();
        v->GetDouble(&d.number);
        if (d.type == 0x0900) {
            CKQStr s;
            v->GetString(&s);
            d.narrow = s.c_str();
        }
        d.odcFlags = Attribute(v, "OdcFlags");
        d.quality = Attribute(v, "Quality");
        std::lock_guard<std::mutex> l(mLock);
        mValues.push_back(d);
        return 0;
    }
    KQResult ProtocolSetStatus(int32 state, KQResult hr, IKQStr* text, int32) override {
        std::lock_guard<std::mutex> l(mLock);
        mStatuses.push_back({state, hr, std::string(text->GetBuffer(), size_t(text->GetLength()))});
        return 0;
    }
    KQResult GetUserSession(IKQStr*, int32, void**) override { return kE_NOTIMPL; }
    KQResult SetContentType(IKQStr*) override { return kE_NOTIMPL; }
    KQResult ParseStream(ISequentialStream*, int32, int32) override { return kE_NOTIMPL; }
    KQResult WriteStream(ISequentialStream*, CZPFlex*) override { return kE_NOTIMPL; }
    int32 GetState() override { return 0; }

    std::vector<Status> Statuses() {
        std::lock_guard<std::mutex> l(mLock);
        return mStatuses;
    }
    std::vector<Delivery> Values() {
        std::lock_guard<std::mutex> l(mLock);
        return mValues;
    }
    bool Has(const char* text) {
        for (const Status& s : Statuses())
            if (s.text == text) return true;
        return false;
    }
    // Whether want appears in order among the statuses from index from on.
    bool HasInOrder(const std::vector<Status>& want, size_t from = 0) {
        const std::vector<Status> all = Statuses();
        size_t i = 0;
        for (size_t k = from; k < all.size() && i < want.size(); ++k)
            if (all[k] == want[i]) ++i;
        return i == want.size();
    }

private:
    std::mutex mLock;
    std::vector<Status> mStatuses;
    std::vector<Delivery> mValues;
};

// The publishing client's user session: only its address matters.
class UserSession final : public IUnknown {
public:
    KQResult QueryInterface(const KQGUID&, void** out) override {
        *out = nullptr;
        return kE_NOINTERFACE;
    }
    uInt32 AddRef() override { return 1; }
    uInt32 Release() override { return 1; }
};

// One protocol object's side of a subscription.
struct Sub {
    Connection conn;
    IUnknown* sessionSlot = nullptr;
    bool ok = false;
};

CZPFlex* NewDouble(double v) {
    CZPFlex* f = new CZPFlex;
    f->SetDouble(v);
    return f;
}

bool Contains(const qnpeer::Bytes& hay, const qnpeer::Bytes& needle) {
    return std::search(hay.begin(), hay.end(), needle.begin(), needle.end()) != hay.end();
}

// A text value as a modify carries it: its kind (narrow 0x20, wide 0x40)
// and the packed text.
qnpeer::Bytes TextValue(bool wide, const char16_t* text) {
    Buffer b;
    const uint8_t kind = wide ? 0x40 : 0x20;
    b.Append(&kind, 1);
    PackedString(text).AppendTo(b);
    return qnpeer::Bytes(b.Data(), b.Data() + b.Size());
}

qnpeer::Bytes DoubleBytes(double v) {
    qnpeer::Bytes b(8);
    std::memcpy(b.data(), &v, 8);
    return b;
}

class BridgeTest : public qntest::Machine {
protected:
    void SetUp() override {
        Machine::SetUp();
        if (HasFatalFailure()) return;
        peer.reset(); // qnpeer runs the machine's ads server itself
        host = qnraw::Dotted(x, 3);
        computer.assign(host.begin(), host.end());
        ASSERT_EQ(QnMgrInit(&publishing), 0);
        empty = new CZPFlex;
    }
    void TearDown() override {
        for (auto& s : subs) {
            QnMgrUnsubscribe(&s->conn, &user, s->sessionSlot);
            if (s->sessionSlot != nullptr) s->sessionSlot->Release();
        }
        subs.clear();
        QnMgrTerminate();
        EXPECT_FALSE(QnMgrNotifyThreadRunning());
        if (empty != nullptr) empty->Release();
        MainSocket::Shutdown();
        remote.reset();
        Machine::TearDown();
    }
    void StartPeer(const std::u16string& process = u"engine") {
        remote = std::make_unique<qnpeer::Machine>(peerAddress, computer, process, u"svc");
        ASSERT_TRUE(remote->Ok());
    }
    Sub* Subscribe(const std::string& path, uInt32 mode, IUnknown* userSession = nullptr, const std::string& at = "") {
        subs.push_back(std::make_unique<Sub>());
        Sub* s = subs.back().get();
        IUnknown* u = userSession != nullptr ? userSession : &user;
        const std::string h = at.empty() ? host : at;
        s->ok = QnMgrSubscribe(h.c_str(), path.c_str(), &s->conn, &u, &s->sessionSlot, empty, mode);
        return s;
    }
    void Unsubscribe(Sub* s) {
        QnMgrUnsubscribe(&s->conn, &user, s->sessionSlot);
        if (s->sessionSlot != nullptr) s->sessionSlot->Release();
        s->sessionSlot = nullptr;
    }
    bool Modified(const qnpeer::Bytes& needle) {
        for (const qnpeer::Bytes& m : remote->Points().Payloads())
            if (!m.empty() && m[0] == RTMSG_MODIFY && Contains(m, needle)) return true;
        return false;
    }
    static bool Subscribed(Sub* s) {
        return qntest::Eventually([&] { return s->conn.Has(kQnTextSubscribed); }, 20000);
    }

    CKQMutex publishing;
    UserSession user;
    CZPFlex* empty = nullptr;
    std::string host;
    std::u16string computer;
    std::unique_ptr<qnpeer::Machine> remote;
    std::vector<std::unique_ptr<Sub>> subs;
};

TEST_F(BridgeTest, AValueReachesTheConnectionAfterSubscriptionSuccessful) {
    StartPeer();
    Sub* s = Subscribe("/engine/Tank", kQnModeRead);
    ASSERT_TRUE(s->ok);
    ASSERT_TRUE(Subscribed(s));
    ASSERT_TRUE(qntest::Eventually([&] { return !s->conn.Values().empty(); }, 20000));
    Delivery d = s->conn.Values()[0];
    EXPECT_EQ(d.type, kQnFlexDouble);
    EXPECT_EQ(d.number, 10.0);
    EXPECT_NE(d.odcFlags & int32(kQnChangeValue), 0);
    // Nothing before the success reached the connection as an error.
    for (const Status& st : s->conn.Statuses())
        EXPECT_NE(st.state, kKQTLStateError) << st;

    remote->PushValue(12.5);
    ASSERT_TRUE(qntest::Eventually([&] {
        for (const Delivery& v : s->conn.Values())
            if (v.number == 12.5) return true;
        return false;
    }));

    // Unsubscribing reports the end.
    Unsubscribe(s);
    EXPECT_EQ(s->conn.Statuses().back(), (Status{kKQTLStateUnconnected, 0, kQnTextDisconnected}));
    EXPECT_EQ(QnMgrSubscriptionCount(), 0u);
}

// URL options reach the point; bad ones fail the subscription with the
// point's code.
TEST_F(BridgeTest, UrlOptionsReachThePointOrFailTheSubscription) {
    StartPeer();
    struct Row {
        std::string query;
        bool ok;
        KQResult code;
        float interval, deadband;
        int32 mode;
        uInt32 report;
        bool block;
    };
    const std::vector<Row> rows = {
        {"", true, 0, 0, 0, kQnCallbackQuillonThread, 7, false},
        {"?updaterate=2&deadband=5", true, 0, 2, 5, kQnCallbackQuillonThread, 7, false},
        {"?updaterate=2.9", true, 0, 2, 0, kQnCallbackQuillonThread, 7, false},
        {"?updaterate=abc", true, 0, 0, 0, kQnCallbackQuillonThread, 7, false},
        {"?CALLBACK=SUBSCRIBINGTHREAD&reportChangesIn=valueOnly", true, 0, 0, 0, kQnCallbackSubscribingThread, 1,
         false},
        {"?callback=quillonThread&reportchangesin=VALUEANDQUALITY&blockAndFlushOnWrite=TRUE&zzz=1", true, 0, 0, 0,
         kQnCallbackQuillonThread, 3, true},
        {"?deadband=150", false, int32(0x8ABC0032u), 0, 0, 0, 0, false},
        {"?deadband=-1", false, int32(0x8ABC0032u), 0, 0, 0, 0, false},
        {"?updaterate=-3", false, int32(0x8ABC0031u), 0, 0, 0, 0, false},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.query);
        Sub* s = Subscribe("/engine/Tank" + row.query, kQnModeRead);
        ASSERT_EQ(s->ok, row.ok);
        QnSubscription* rec = QnMgrFindSubscription(&s->conn);
        ASSERT_NE(rec, nullptr); // also after a failure, until unsubscribed
        if (row.ok) {
            ASSERT_NE(rec->point, nullptr);
            PointOptions o;
            rec->point->GetOptions(&o);
            EXPECT_EQ(o.minInterval, row.interval);
            EXPECT_EQ(o.deadband, row.deadband);
            EXPECT_EQ(o.wants, kWantValue | kWantTime | kWantStatus);
            EXPECT_EQ(rec->callbackMode, row.mode);
            EXPECT_EQ(rec->reportChangesIn, row.report);
            EXPECT_EQ(rec->blockAndFlush, row.block);
        } else {
            EXPECT_EQ(rec->point, nullptr);
            EXPECT_EQ(rec->session, nullptr);
            EXPECT_EQ(s->conn.Statuses().back(), (Status{kKQTLStateError, row.code, kQnTextSubscribeFailed}));
        }
        rec->Release();
        Unsubscribe(s);
    }
    // Every subscription had one session; none holds a use of it now.
    EXPECT_EQ(QnMgrSessions().Uses(&user), 1);
}

// Subscribing-thread callbacks are served too (the target has no window
// messages).
TEST_F(BridgeTest, ACallbackOnTheSubscribingThreadStillDelivers) {
    StartPeer();
    Sub* s = Subscribe("/engine/Tank?callback=subscribingThread", kQnModeRead);
    ASSERT_TRUE(s->ok);
    ASSERT_TRUE(Subscribed(s));
    ASSERT_TRUE(qntest::Eventually([&] { return !s->conn.Values().empty(); }, 20000));
}

// Point statuses become the connection's status texts, in order.
TEST_F(BridgeTest, PointStatusesBecomeStatusTexts) {
    StartPeer();
    Sub* s = Subscribe("/engine/Tank", kQnModeRead);
    ASSERT_TRUE(s->ok);
    ASSERT_TRUE(Subscribed(s));
    auto* session = static_cast<QuillonRealTime*>(QnMgrSessionOf(s->sessionSlot));
    ASSERT_NE(session, nullptr);
    const int32_t cookie = int32_t(reinterpret_cast<uintptr_t>(&s->conn));
    const size_t mark = s->conn.Statuses().size();
    {
        // As a point's connection does: under the real-time lock.
        QnGlobalLock lock(&QnRealTimeLock);
        session->OnStatusChange(cookie, 4, 0, 1);
        session->OnStatusChange(cookie, 5, int32(0x8ABC0012u), 2);
        session->OnStatusChange(cookie, 4, 0, 3);
        session->OnStatusChange(cookie, 15, int32(0x8ABC0011u), 4);
        session->OnStatusChange(cookie, 16, 0, 5);
        session->OnStatusChange(cookie, 5, int32(0x8ABC0008u), 6);
        session->OnStatusChange(cookie, 17, 0, 7);
    }
    const std::vector<Status> want = {
        {kKQTLStateConnecting, 0, kQnTextConnecting},
        {kKQTLStateError, int32(0x8ABC0012u), kQnTextCannotConnect},
        {kKQTLStateConnecting, 0, kQnTextConnecting},
        {kKQTLStateError, kQnErrNoSuchName, kQnTextCannotConnect},
        {kKQTLStateConnecting, 0, kQnTextConnecting},
        {kKQTLStateError, kQnErrNoSuchName, kQnTextCannotConnect},
        // Not connected any more: the access check passes again.
        {kKQTLStateActive, 0, kQnTextSubscribed},
    };
    EXPECT_TRUE(qntest::Eventually([&] { return s->conn.HasInOrder(want, mark); }))
        << ::testing::PrintToString(s->conn.Statuses());

    // Pulses and breaks are reported; a time-only change with "valueOnly"
    // waits for the next value's delivery.
    const size_t values = s->conn.Values().size();
    {
        QnGlobalLock lock(&QnRealTimeLock);
        VarData pulse;
        pulse.SetTag11();
        session->OnDataChange(cookie, kQnChangeValue, pulse, 0, 0);
        VarData brk;
        brk.Adopt(kQnTagBreak, nullptr);
        session->OnDataChange(cookie, kQnChangeValue, brk, 0, 0);
    }
    EXPECT_TRUE(qntest::Eventually([&] {
        return s->conn.HasInOrder({{kKQTLStateActive, 0, kQnTextPulse}, {kKQTLStateActive, 0, kQnTextBreak}}, mark);
    }));
    EXPECT_TRUE(qntest::Eventually([&] { return s->conn.Values().size() >= values + 2; }));
}

TEST_F(BridgeTest, WithValueOnlyATimeChangeWaitsForTheNextValue) {
    StartPeer();
    Sub* s = Subscribe("/engine/Tank?reportChangesIn=valueOnly", kQnModeRead);
    ASSERT_TRUE(s->ok);
    ASSERT_TRUE(Subscribed(s));
    ASSERT_TRUE(qntest::Eventually([&] { return !s->conn.Values().empty(); }, 20000));
    auto* session = static_cast<QuillonRealTime*>(QnMgrSessionOf(s->sessionSlot));
    const int32_t cookie = int32_t(reinterpret_cast<uintptr_t>(&s->conn));
    const size_t before = s->conn.Values().size();
    {
        QnGlobalLock lock(&QnRealTimeLock);
        VarData v;
        v.SetDouble(77);
        session->OnDataChange(cookie, kQnChangeTime, v, 0, 5);
        session->OnDataChange(cookie, kQnChangeValue, v, 0, 5);
    }
    ASSERT_TRUE(qntest::Eventually([&] {
        for (const Delivery& d : s->conn.Values())
            if (d.number == 77) return true;
        return false;
    }));
    const std::vector<Delivery> all = s->conn.Values();
    ASSERT_EQ(all.size(), before + 1); // the time change alone was not delivered
    EXPECT_EQ(all.back().odcFlags, int32(kQnChangeTime | kQnChangeValue));
}

// Writes: a read-only connection's write before the success is dropped, a
// write-only connection's last one is kept and written once access is
// granted; blockAndFlush returns once the write has been sent.
TEST_F(BridgeTest, AWriteOnlyConnectionsPendingWriteGoesOutOnceGranted) {
    StartPeer();
    remote->holdAds = true; // nobody reaches the machine yet
    Sub* reader = Subscribe("/engine/Tank", kQnModeRead);
    Sub* writer = Subscribe("/engine/Pump", kQnModeWrite);
    ASSERT_TRUE(reader->ok);
    ASSERT_TRUE(writer->ok);
    CZPFlex* dropped = NewDouble(41);
    CZPFlex* first = NewDouble(42);
    CZPFlex* last = NewDouble(43);
    QnMgrWrite(&reader->conn, reader->sessionSlot, dropped);
    QnMgrWrite(&writer->conn, writer->sessionSlot, first);
    QnMgrWrite(&writer->conn, writer->sessionSlot, last);
    remote->holdAds = false;
    ASSERT_TRUE(Subscribed(writer));
    ASSERT_TRUE(Subscribed(reader));
    EXPECT_TRUE(qntest::Eventually([&] { return Modified(DoubleBytes(43)); }, 20000));
    // The reader writes after its success: that one arrives, the early one
    // never did.
    CZPFlex* later = NewDouble(44);
    QnMgrWrite(&reader->conn, reader->sessionSlot, later);
    EXPECT_TRUE(qntest::Eventually([&] { return Modified(DoubleBytes(44)); }, 20000));
    EXPECT_FALSE(Modified(DoubleBytes(41)));
    EXPECT_FALSE(Modified(DoubleBytes(42)));
    for (CZPFlex* f : {dropped, first, last, later})
        f->Release();
}

TEST_F(BridgeTest, ABlockAndFlushWriteReturnsOnceSent) {
    StartPeer();
    Sub* s = Subscribe("/engine/Tank?blockAndFlushOnWrite=true", kQnModeRead | kQnModeWrite);
    ASSERT_TRUE(s->ok);
    ASSERT_TRUE(Subscribed(s));
    auto* session = static_cast<QuillonRealTime*>(QnMgrSessionOf(s->sessionSlot));
    CZPFlex* v = NewDouble(7.5);
    QnMgrWrite(&s->conn, s->sessionSlot, v);
    // The block ended: the pass that wrote the modify has run.
    EXPECT_EQ(session->WritesInFlight(), 0);
    EXPECT_TRUE(qntest::Eventually([&] { return Modified(DoubleBytes(7.5)); }));
    v->Release();
}

// Texts written to the "GP" process's configuration points go narrow, to
// others wide.
TEST_F(BridgeTest, WideTextIsWrittenNarrowWhereTheProcessWantsIt) {
    StartPeer(u"GP");
    Sub* narrow = Subscribe("/GP/Control/IniFile", kQnModeRead | kQnModeWrite);
    Sub* wide = Subscribe("/GP/Other/IniFile", kQnModeRead | kQnModeWrite);
    ASSERT_TRUE(narrow->ok);
    ASSERT_TRUE(wide->ok);
    ASSERT_TRUE(Subscribed(narrow));
    ASSERT_TRUE(Subscribed(wide));
    CZPFlex* a = new CZPFlex;
    CKQWStr ta(u"QxZa");
    a->SetWString(&ta);
    CZPFlex* b = new CZPFlex;
    CKQWStr tb(u"QxZb");
    b->SetWString(&tb);
    QnMgrWrite(&narrow->conn, narrow->sessionSlot, a);
    QnMgrWrite(&wide->conn, wide->sessionSlot, b);
    EXPECT_TRUE(qntest::Eventually([&] { return Modified(TextValue(false, u"QxZa")); }, 20000));
    EXPECT_TRUE(qntest::Eventually([&] { return Modified(TextValue(true, u"QxZb")); }, 20000));
    EXPECT_FALSE(Modified(TextValue(true, u"QxZa")));
    a->Release();
    b->Release();
}

// Missing rights are reported with their texts.
TEST_F(BridgeTest, MissingRightsAreReported) {
    StartPeer();
    struct Row {
        const char* path;
        uint8_t access;
        uInt32 mode;
        Status want;
    };
    const std::vector<Row> rows = {
        {"/engine/P1", 0x10, kQnModeRead | kQnModeWrite, {kKQTLStateError, kQnErrNoWrite, kQnTextNoWrite}},
        {"/engine/P2", 0x20, kQnModeRead, {kKQTLStateError, kQnErrNoRead, kQnTextNoRead}},
        {"/engine/P3", 0x20, kQnModeRead | kQnModeWrite, {kKQTLStateError, kQnErrNoRead, kQnTextNoRead}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.path);
        remote->access = row.access;
        Sub* s = Subscribe(row.path, row.mode);
        ASSERT_TRUE(s->ok);
        EXPECT_TRUE(qntest::Eventually([&] { return s->conn.HasInOrder({row.want}); }, 20000))
            << ::testing::PrintToString(s->conn.Statuses());
        // The point was subscribed: the status has come, and with it no
        // success.
        EXPECT_TRUE(qntest::Eventually(
            [&] {
                QnSubscription* rec = QnMgrFindSubscription(&s->conn);
                bool seen = false;
                if (rec != nullptr) {
                    CKQMutexLock lock(&publishing);
                    seen = rec->lastStatus == 17;
                    rec->Release();
                }
                return seen;
            },
            20000));
        EXPECT_FALSE(s->conn.Has(kQnTextSubscribed));
    }
}

// Subscriptions of one user session share its session; it stays when they
// end and the next one reuses it; stopping the bridge lets go of every
// session at once, also of one whose subscription is still open.
TEST_F(BridgeTest, SubscriptionsOfOneUserSessionShareItsSession) {
    StartPeer();
    Sub* a = Subscribe("/engine/Tank", kQnModeRead);
    Sub* b = Subscribe("/engine/Pump", kQnModeRead);
    ASSERT_TRUE(a->ok && b->ok);
    ASSERT_TRUE(Subscribed(a));
    ASSERT_TRUE(Subscribed(b));
    IQuillonRealTime* shared = QnMgrSessionOf(a->sessionSlot);
    ASSERT_NE(shared, nullptr);
    EXPECT_EQ(QnMgrSessionOf(b->sessionSlot), shared);
    // Another user session's subscription (to a machine nobody plays:
    // qnpeer's services serve one client end each).
    UserSession other;
    Sub* c = Subscribe("/engine/Tank", kQnModeRead, &other, qnraw::Dotted(x, 9));
    ASSERT_TRUE(c->ok);
    EXPECT_NE(QnMgrSessionOf(c->sessionSlot), shared);
    EXPECT_EQ(QnMgrSessions().Uses(&user), 3);
    Unsubscribe(a);
    Unsubscribe(b);
    EXPECT_EQ(QnMgrSessions().Uses(&user), 1);
    Sub* d = Subscribe("/engine/Tank", kQnModeRead);
    ASSERT_TRUE(d->ok);
    EXPECT_EQ(QnMgrSessionOf(d->sessionSlot), shared);
    ASSERT_TRUE(Subscribed(d)) << ::testing::PrintToString(d->conn.Statuses());
    Unsubscribe(d);

    // Stopping with one open subscription (c): both entries go, and c's
    // slot no longer holds its session; c ends harmlessly afterwards.
    QnMgrTerminate();
    EXPECT_EQ(QnMgrSessions().Uses(&user), 0);
    EXPECT_EQ(QnMgrSessions().Uses(&other), 0);
    EXPECT_EQ(QnMgrSessions().Count(), 0u);
    EXPECT_EQ(QnMgrSessionOf(c->sessionSlot), nullptr);
    Unsubscribe(c);
    EXPECT_EQ(QnMgrSessions().Count(), 0u);
}

// What reaches a connected reading connection: nothing for a quality of 0
// before any value; a quality change otherwise, with the changes so far in
// "OdcFlags"; nothing for a writing-only connection.
TEST(BridgeDelivery, AQualityOfZeroBeforeAnyValueIsNotDelivered) {
    Connection conn;
    QnSubscription* s = new QnSubscription(&conn);
    s->value->SetDouble(0); // as the protocol object's container holds a value
    s->connected = true;
    s->openMode = kQnModeRead;
    VarData none;
    s->ApplyData(kQnChangeQuality, none, 0, 0, 0);
    EXPECT_TRUE(conn.Values().empty());
    s->ApplyData(kQnChangeTime, none, 0, 1, 2);
    EXPECT_TRUE(conn.Values().empty());
    s->ApplyData(kQnChangeQuality, none, 192, 0, 0);
    ASSERT_EQ(conn.Values().size(), 1u);
    EXPECT_EQ(conn.Values()[0].quality, 192);
    EXPECT_EQ(conn.Values()[0].odcFlags, int32(kQnChangeQuality | kQnChangeTime));

    // A writing-only connection is given nothing.
    Connection writer;
    QnSubscription* w = new QnSubscription(&writer);
    w->connected = true;
    w->openMode = kQnModeWrite;
    VarData v;
    v.SetDouble(3);
    w->ApplyData(kQnChangeValue, v, 0, 0, 0);
    EXPECT_TRUE(writer.Values().empty());
    s->Release();
    w->Release();
}

TEST(BridgeStart, StoppingEndsTheNotificationThreadAndTheAdapterHoldsTheFiveEntries) {
    CKQMutex lock;
    ASSERT_EQ(QnMgrInit(&lock), 0);
    EXPECT_EQ(QnMgrInit(&lock), 0); // a second start does nothing
    EXPECT_TRUE(QnMgrStarted());
    EXPECT_TRUE(QnMgrNotifyThreadRunning());
    QnMgrTerminate();
    EXPECT_FALSE(QnMgrStarted());
    EXPECT_FALSE(QnMgrNotifyThreadRunning());
    QnMgrTerminate(); // nothing to stop

    const QnMgrTable* t = QnBridgeAdapter();
    ASSERT_NE(t, nullptr);
    EXPECT_EQ(t->m_pfnSubscribe, &QnMgrSubscribe);
    EXPECT_EQ(t->m_pfnUnsubscribe, &QnMgrUnsubscribe);
    EXPECT_EQ(t->m_pfnWrite, &QnMgrWrite);
    EXPECT_EQ(t->m_pfnInit, &QnMgrInit);
    EXPECT_EQ(t->m_pfnTerminate, &QnMgrTerminate);
}

// Without a user-session slot there is no session: the subscription fails
// with its text and stays until unsubscribed.
TEST(BridgeStart, ASubscriptionWithoutAUserSessionOrBeforeTheStartFails) {
    Connection conn;
    IUnknown* slot = nullptr;
    CZPFlex* empty = new CZPFlex;
    UserSession user;
    IUnknown* userSlot = &user;
    EXPECT_FALSE(QnMgrSubscribe("plc", "/p/q", &conn, &userSlot, &slot, empty, kQnModeRead));
    EXPECT_EQ(slot, nullptr);
    ASSERT_FALSE(conn.Statuses().empty());
    EXPECT_EQ(conn.Statuses().back(), (Status{kKQTLStateError, kE_FAIL, kQnTextSubscribeFailed}));
    QnMgrUnsubscribe(&conn, &user, nullptr);
    EXPECT_EQ(QnMgrSessions().Count(), 0u);

    CKQMutex lock;
    ASSERT_EQ(QnMgrInit(&lock), 0);
    EXPECT_FALSE(QnMgrSubscribe("plc", "/p/q", &conn, nullptr, &slot, empty, kQnModeRead));
    EXPECT_EQ(slot, nullptr);
    ASSERT_FALSE(conn.Statuses().empty());
    EXPECT_EQ(conn.Statuses().back(), (Status{kKQTLStateError, kE_POINTER, kQnTextSubscribeFailed}));
    EXPECT_EQ(QnMgrSubscriptionCount(), 1u);
    QnMgrWrite(&conn, nullptr, empty); // no point: nothing happens
    QnMgrUnsubscribe(&conn, nullptr, nullptr);
    EXPECT_EQ(QnMgrSubscriptionCount(), 0u);
    QnMgrUnsubscribe(&conn, nullptr, nullptr); // unknown: nothing
    empty->Release();
    QnMgrTerminate();
}

} // namespace
