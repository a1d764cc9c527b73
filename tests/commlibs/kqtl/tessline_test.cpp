// The publishing connection over the in-process "test" scheme: access modes,
// the connect loop and its status reports, writes and reads across two
// connections, the poll thread and its race with destruction, forwarding
// links, pending writes, buffering, and the texts a client sees.

#include <gtest/gtest.h>

#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "commlibs/kqcom/kqcore/kqservices.h"
#include "commlibs/kqcom/kqtl/kqtlint.h"
#include "commlibs/kqcom/kqtl/tlbuffering.h"
#include "platform/threads.h"
#include "tests/support/tessline_user.h"
#include "tests/support/wait_until.h"

namespace {

// Bound of every wait: a failure ends the test, it never times anything.
constexpr uInt32 kWaitBound = 20000;

struct Status {
    int32 state;
    KQResult hr;
    std::string text;
};

// The client of a connection: records what it is told and wakes a waiter
// after each report. A hook may act on the connection from inside a report.
class Client final : public qxtest::TesslineUser {
public:
    Client() : mEvent(KQEventCreate()) {}
    // Reports use mMutex and mEvent, so every connection and poll thread that knows this client
    // must be finished before it is destroyed. That is why tests with automatic readers wait for
    // KQTLClientThreads() to reach 0 before they return.
    ~Client() { KQHandleClose(mEvent); }

    // May run on a poll thread, hence the lock. Only the number is kept; -1 stands for a value
    // that GetLong did not fill in. The event is set after the lock is released, so a woken waiter
    // doesn't run straight into it.
    KQResult OnDataUpdated(int32, CZPFlex* value) override {
        {
            std::lock_guard<std::mutex> hold(mMutex);
            int32 n = -1;
            value->GetLong(&n);
            mData.push_back(n);
        }
        KQEventSet(mEvent);
        return kS_OK;
    }
    KQResult OnStatusChanged(int32, int32 state, KQResult hr, IKQStr* text) override {
        {
            std::lock_guard<std::mutex> hold(mMutex);
            mStatus.push_back({state, hr, CKQStr(text).Str()});
        }
        // Runs after the report is recorded, so the hook already finds it through Saw, and outside
        // the lock, since Saw and Data take the same non-recursive mutex and would deadlock. The
        // hook may release the connection, so nothing after it touches anything but the client.
        if (mHook) mHook(state);
        KQEventSet(mEvent);
        return kS_OK;
    }

    // Returns a copy made under the lock, so that Saw and Count can walk through it while another
    // thread adds reports.
    std::vector<Status> Statuses() {
        std::lock_guard<std::mutex> hold(mMutex);
        return mStatus;
    }
    std::vector<int32> Data() {
        std::lock_guard<std::mutex> hold(mMutex);
        return mData;
    }
    bool Saw(const std::string& text) {
        for (const Status& s : Statuses())
            if (s.text == text) return true;
        return false;
    }
    int32 Count(const std::string& text) {
        int32 n = 0;
        for (const Status& s : Statuses())
            n += s.text == text;
        return n;
    }
    // Waits, bounded, until cond holds.
    template <class Cond> bool WaitFor(Cond cond) {
        // One pause lasts at most 20000 / 2000 = 10 unless a report sets the event sooner. The
        // short pause matters for conditions that no report announces, such as the last poll
        // thread ending.
        return qxtest::WaitUntil(cond, int(kWaitBound), [this] { KQEventWait(mEvent, kWaitBound / 2000); });
    }

    // Not guarded by mMutex: set it before Open, and clear it only when no other thread can be
    // reporting. The hooks capture locals of the test by reference and must not outlive them.
    std::function<void(int32)> mHook;

private:
    std::mutex mMutex;
    std::vector<Status> mStatus;
    std::vector<int32> mData;
    KQHandle mEvent;
};

class TesslineTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Takes down whatever is still initialised before starting afresh. The publishing client
        // goes before the component core and comes up after it.
        KQTLUninit();
        KQComUninit();
        ASSERT_EQ(KQComInit(), kMgErrNone);
        ASSERT_EQ(KQTLInit(), kMgErrNone);
        KQTLSetTestPollInterval(10);
        KQTLSetForwardLimit(16);
    }
    void TearDown() override {
        // The poll interval and the forward limit are global, and some tests change them. Setting
        // them back here also covers a test that an ASSERT ended early.
        KQTLSetTestPollInterval(10);
        KQTLSetForwardLimit(16);
        KQTLUninit();
        KQComUninit();
    }

    // The caller owns the one reference returned and must release it. A null client is allowed,
    // and such a connection reports to nobody.
    static ITessline* Make(Client* client) {
        ITessline* t = nullptr;
        EXPECT_EQ(KQTLCreateInstance(client, 7, &t, 0), kS_OK);
        return t;
    }
    static KQResult Open(ITessline* t, const char* url, uInt32 mode) {
        CKQStr u(url);
        return t->Open(&u, mode, 0);
    }
    static int32 State(ITessline* t) {
        int32 s = 0;
        // GetInfo takes null for each output that isn't wanted, so every helper asks for just one.
        t->GetInfo(nullptr, &s, nullptr, nullptr);
        return s;
    }
    static std::string Text(ITessline* t) {
        CKQStr s;
        t->GetInfo(nullptr, nullptr, nullptr, &s);
        return s.Str();
    }
    static std::string Current(ITessline* t) {
        CKQStr s;
        t->GetCurrentURL(&s);
        return s.Str();
    }
    static int32 ValueOf(ITessline* t) {
        // GetValue fills a value that the caller supplies. The call also uses up the connection's
        // mark for new data: HasNewData goes from 1 to 0 across it. The result is -1 if the value
        // can't be read as a number.
        CZPFlex* v = new CZPFlex(0);
        t->GetValue(v);
        int32 n = -1;
        v->GetLong(&n);
        v->Release();
        return n;
    }
    // Writes n into the shared test value through a connection of its own.
    static void Publish(CZPFlex* value) {
        // The test scheme keeps one value for all its URLs, so what is written under /writer
        // reaches readers of any other path, and it stays after this connection is released. The
        // ASSERT leaves only this function, not the calling test.
        ITessline* w = Make(nullptr);
        ASSERT_EQ(Open(w, "test://h/writer", kKQTLModeAutomatic | kKQTLModeWrite), kS_OK);
        w->SetValue(value);
        w->Release();
    }
    static CZPFlex* Link(const char* target) {
        // A link is an ordinary string value, the target URL, marked by an attribute named
        // _ForwardURL. The caller releases the link; the mark's own reference is given up here,
        // which leaves the link holding it.
        CZPFlex* v = new CZPFlex();
        CKQStr t(target), name("_ForwardURL");
        v->SetString(&t);
        CZPFlex* mark = new CZPFlex(1);
        v->SetAttribute(&name, mark);
        mark->Release();
        return v;
    }
};

TEST_F(TesslineTest, OpenRefusesBadModes) {
    Client c;
    ITessline* t = Make(&c);
    // A bad mode is refused by Open's return value, before any connecting: the state stays
    // Unconnected and the client hears nothing. A bad URL, in contrast, is accepted and ends in
    // the Error state.
    for (uInt32 mode : {0x12u, 0x101u, 0x00u, 0x01u, 0x80000002u}) {
        EXPECT_EQ(Open(t, "test://h/x", mode), kE_FAIL) << mode;
        EXPECT_EQ(State(t), kKQTLStateUnconnected) << mode;
    }
    EXPECT_TRUE(c.Statuses().empty());
    uInt32 mode = 0;
    t->GetMode(&mode);
    // None of the refused modes was stored.
    EXPECT_EQ(mode, 2u);
    t->Release();
}

TEST_F(TesslineTest, ConnectReportsAndBadURLsEndInError) {
    // The codes are held unsigned because those with the top bit set would be negative as a
    // KQResult; the comparison below casts to match. Ports 70000 and 0 both fall outside 1 to
    // 65535 and count as a format error, as does a URL without a scheme separator.
    struct Case {
        const char* url;
        int32 state;
        uInt32 hr;
        const char* text;
    } cases[] = {
        {"test://h/x", kKQTLStateActive, 0, "Active:Connection Active"},
        {"nope://h/x", kKQTLStateError, 0x8ABE0001u, "Error: Unrecognized Protocol"},
        {"test://h/x#a", kKQTLStateError, 0x80004005u, "Error: Anchor points in ULR (#) not supported."},
        {"test://h:70000/x", kKQTLStateError, 0x8ABE0002u, "Error: Unrecognized URL format."},
        {"test://h:0/x", kKQTLStateError, 0x8ABE0002u, "Error: Unrecognized URL format."},
        {"test", kKQTLStateError, 0x8ABE0002u, "Error: Unrecognized URL format."},
    };
    for (const Case& k : cases) {
        Client c;
        ITessline* t = Make(&c);
        // The return value is kS_OK for every row, so a caller has to look at the state, the code
        // or the text to learn how the connect went.
        EXPECT_EQ(Open(t, k.url, kKQTLModeRead), kS_OK) << k.url;
        EXPECT_EQ(State(t), k.state) << k.url;
        EXPECT_EQ(Text(t), k.text) << k.url;
        KQResult hr = 0;
        t->GetInfo(nullptr, nullptr, &hr, nullptr);
        EXPECT_EQ(uInt32(hr), k.hr) << k.url;
        ASSERT_FALSE(c.Statuses().empty());
        EXPECT_EQ(c.Statuses().back().text, k.text) << k.url;
        t->Release();
    }
    Client c;
    ITessline* t = Make(&c);
    Open(t, "test://h/x", kKQTLModeRead);
    const std::vector<Status> s = c.Statuses();
    // The exact count matters: a repeated or additional report would fail here, even if the three
    // texts came in the right order.
    ASSERT_EQ(s.size(), 3u);
    EXPECT_EQ(s[0].text, "Connecting: Parsing URL.");
    EXPECT_EQ(s[1].text, "Connecting: Connecting");
    EXPECT_EQ(s[2].text, "Active:Connection Active");
    EXPECT_EQ(Current(t), "test://h/x");
    t->Release();
}

TEST_F(TesslineTest, WriteOnOneConnectionReadOnAnother) {
    Client wc, rc;
    ITessline* w = Make(&wc);
    ITessline* r = Make(&rc);
    ASSERT_EQ(Open(w, "test://h/a", kKQTLModeAutomatic | kKQTLModeWrite), kS_OK);
    CZPFlex* v = new CZPFlex(42);
    ASSERT_EQ(w->SetValue(v), kS_OK);
    v->Release();
    // Ack, begin and end, in that order, each Active.
    std::vector<Status> s = wc.Statuses();
    // Protects the index below: with fewer than three reports s.size() - 3 would wrap around to a
    // huge number. With three reports from the connect and three from the write, the loop looks at
    // indices 3, 4 and 5.
    ASSERT_GE(s.size(), 3u);
    const std::vector<std::string> writes = {"Active:Write ack: 0", "Active:Write begin: 0", "Active:Write end: 0"};
    for (size_t i = 0; i < 3; ++i) {
        EXPECT_EQ(s[s.size() - 3 + i].text, writes[i]);
        EXPECT_EQ(s[s.size() - 3 + i].state, kKQTLStateActive);
    }
    EXPECT_EQ(wc.Data(), std::vector<int32>{42}); // the writer's client hears of its own value

    ASSERT_EQ(Open(r, "test://h/b", kKQTLModeRead), kS_OK);
    EXPECT_EQ(rc.Data(), std::vector<int32>{42}); // read once after connecting
    // Telling the client about a value doesn't count as reading it; only the GetValue inside
    // ValueOf clears the mark.
    EXPECT_EQ(r->HasNewData(), 1);
    EXPECT_EQ(ValueOf(r), 42);
    EXPECT_EQ(r->HasNewData(), 0);
    // No poll thread without automatic mode.
    EXPECT_EQ(KQTLClientThreads(), 0);
    w->Release();
    r->Release();
}

TEST_F(TesslineTest, AutomaticReadersArePolled) {
    KQTLSetTestPollInterval(1);
    Client rc;
    ITessline* r = Make(&rc);
    // Without the first read, every value the client gets must come from the poll thread.
    ASSERT_EQ(Open(r, "test://h/b", kKQTLModeRead | kKQTLModeAutomatic | kKQTLModeNoFirstRead), kS_OK);
    EXPECT_EQ(KQTLClientThreads(), 1);
    CZPFlex* v = new CZPFlex(5);
    Publish(v);
    v->Release();
    EXPECT_TRUE(rc.WaitFor([&] {
        // Size and last value come from one snapshot, so they belong together. Early ticks may
        // still deliver what was there before the 5 was published, so only the last value is
        // compared, and three deliveries show that polling repeats.
        std::vector<int32> d = rc.Data();
        return d.size() >= 3 && d.back() == 5;
    }));
    r->Release();
    // Release doesn't wait for the poll thread, which may still be winding down, and the client on
    // this stack must outlive it.
    EXPECT_TRUE(rc.WaitFor([] { return KQTLClientThreads() == 0; }));
}

TEST_F(TesslineTest, TheClientServesAgainAfterTerminateAndInit) {
    // The refnums' shutdown terminates the client; a later user in the same
    // process initialises it again and must find automatic readers polled.
    Client before, after;
    ITessline* r = Make(&before);
    ASSERT_EQ(Open(r, "test://h/t", kKQTLModeRead | kKQTLModeAutomatic | kKQTLModeNoFirstRead), kS_OK);
    EXPECT_TRUE(before.WaitFor([&] { return before.Data().size() > 3; }));
    EXPECT_EQ(KQTLTerminateApp(), kS_OK);
    // The poller of the terminated client ends and delivers nothing more.
    EXPECT_TRUE(before.WaitFor([] { return KQTLClientThreads() == 0; }));
    // Counted only after the poll thread is gone, as a last tick could otherwise still add a
    // value. The later comparison comes after the second connection has been polled several times,
    // which gives a surviving poller time to show itself.
    const size_t delivered = before.Data().size();
    ASSERT_EQ(KQTLInit(), kMgErrNone);
    ITessline* again = Make(&after);
    ASSERT_EQ(Open(again, "test://h/t", kKQTLModeRead | kKQTLModeAutomatic | kKQTLModeNoFirstRead), kS_OK);
    EXPECT_TRUE(after.WaitFor([&] { return after.Data().size() > 3; }));
    EXPECT_EQ(before.Data().size(), delivered);
    again->Release();
    // The old connection outlives the terminate and the new init, and its last reference is still
    // released in the normal way.
    r->Release();
    EXPECT_TRUE(after.WaitFor([] { return KQTLClientThreads() == 0; }));
}

TEST_F(TesslineTest, DestructionRacesThePoller) {
    // Every cycle starts a poll thread that ticks without pause against the
    // connection's end; no tick may reach a freed object.
    KQTLSetTestPollInterval(0);
    Client rc;
    for (int i = 0; i < 10000; ++i) {
        ITessline* r = Make(&rc);
        ASSERT_EQ(Open(r, "test://h/b", kKQTLModeRead | kKQTLModeAutomatic), kS_OK);
        // Odd cycles give up the processor, so the poll thread has a chance to be running when the
        // release comes; even cycles release at once, possibly before its first tick.
        if (i % 2) pl::Sleep(0);
        r->Release();
    }
    EXPECT_TRUE(rc.WaitFor([] { return KQTLClientThreads() == 0; }));
}

TEST_F(TesslineTest, ForwardToAnotherTestURLReconnects) {
    CZPFlex* link = Link("test://h/next");
    Publish(link);
    link->Release();
    Client rc;
    ITessline* r = Make(&rc);
    // Skipping the first read keeps Open from meeting the link, so the connection is still at its
    // first URL when Update reads it.
    ASSERT_EQ(Open(r, "test://h/first", kKQTLModeRead | kKQTLModeNoFirstRead), kS_OK);
    EXPECT_EQ(Current(r), "test://h/first");
    // A read outside the open loop: the reconnect runs on a thread of its
    // own, never on the stack of the delivery.
    ASSERT_EQ(r->Update(kKQTLModeRead), kS_OK);
    EXPECT_TRUE(rc.Saw("Connecting: Forwarding connection to new URL."));
    // The first Active report came from Open, and the second can only come from the reconnect.
    // Since that runs on another thread, the URL and state are checked only after both waits.
    EXPECT_TRUE(rc.WaitFor([&] { return rc.Count("Active:Connection Active") == 2; }));
    EXPECT_TRUE(rc.WaitFor([] { return KQTLClientThreads() == 0; }));
    EXPECT_EQ(Current(r), "test://h/next");
    EXPECT_EQ(State(r), kKQTLStateActive);
    EXPECT_TRUE(rc.Data().empty()); // a link is not data
    r->Release();
}

TEST_F(TesslineTest, NoForwardModeTakesTheLinkAsData) {
    CZPFlex* link = Link("test://h/next");
    Publish(link);
    link->Release();
    Client rc;
    ITessline* r = Make(&rc);
    ASSERT_EQ(Open(r, "test://h/first", kKQTLModeRead | kKQTLModeNoForward), kS_OK);
    // The client stores numbers only, so just the number of deliveries is checked here; the link's
    // text is read through GetValue below.
    EXPECT_EQ(rc.Data().size(), 1u);
    EXPECT_EQ(Current(r), "test://h/first");
    CZPFlex* v = new CZPFlex(0);
    r->GetValue(v);
    CKQStr s;
    v->GetString(&s);
    EXPECT_STREQ(s.c_str(), "test://h/next");
    v->Release();
    r->Release();
}

TEST_F(TesslineTest, ForwardToAFileFromTheTestSchemeIsRefused) {
    // Three spellings of a file target: the scheme with a drive path, a bare drive path, and an
    // upper-case scheme. A check for the lower-case prefix "file:" alone would miss the last two.
    for (const char* target : {"file:C:\\kq-rt\\secret.txt", "C:\\kq-rt\\secret.txt", "FILE://h/x.txt"}) {
        CZPFlex* link = Link(target);
        Publish(link);
        link->Release();
        Client rc;
        ITessline* r = Make(&rc);
        ASSERT_EQ(Open(r, "test://h/first", kKQTLModeRead), kS_OK);
        EXPECT_EQ(State(r), kKQTLStateError) << target;
        EXPECT_EQ(Text(r), "Error: Not permitted to read data item.") << target;
        // A refused forward keeps the old URL, and the link is neither delivered nor marked as new
        // data.
        EXPECT_EQ(Current(r), "test://h/first") << target;
        EXPECT_TRUE(rc.Data().empty()) << target;
        EXPECT_EQ(r->HasNewData(), 0) << target;
        r->Release();
    }
}

TEST_F(TesslineTest, AForwardLoopStopsAtTheBound) {
    KQTLSetForwardLimit(3);
    CZPFlex* link = Link("test://h/loop");
    Publish(link);
    link->Release();
    Client rc;
    ITessline* r = Make(&rc);
    ASSERT_EQ(Open(r, "test://h/loop", kKQTLModeRead), kS_OK);
    // The link points back at its own URL, so each reconnect reads it again. With a limit of 3 the
    // report appears four times: the forward that exceeds the limit is still announced, and then
    // the connection ends in Error.
    EXPECT_EQ(rc.Count("Connecting: Forwarding connection to new URL."), 4);
    EXPECT_EQ(State(r), kKQTLStateError);
    EXPECT_EQ(Text(r), "Error: Can't connect to data item.");
    // A new Open starts a new count.
    ASSERT_EQ(Open(r, "test://h/loop", kKQTLModeRead), kS_OK);
    // The client's list runs on across both opens, so 4 + 4 = 8. A count carried over from the
    // first Open would have stopped the second one sooner.
    EXPECT_EQ(rc.Count("Connecting: Forwarding connection to new URL."), 8);
    r->Release();
}

TEST_F(TesslineTest, AClientMayEndTheConnectionFromAForwardReport) {
    CZPFlex* link = Link("test://h/next");
    Publish(link);
    link->Release();
    Client rc;
    ITessline* r = Make(&rc);
    bool ended = false;
    rc.mHook = [&](int32 state) {
        // Saw already finds the report being delivered, as it is recorded before the hook runs.
        // The flag keeps a later Connecting report from releasing the connection a second time.
        if (state == kKQTLStateConnecting && !ended && rc.Saw("Connecting: Forwarding connection to new URL.")) {
            ended = true;
            r->Release(); // the last reference: nothing of r may be touched after this
        }
    };
    // Open still returns kS_OK although the connection was released during the call. From here on
    // r dangles and must not be used, so the remaining checks ask only the client.
    ASSERT_EQ(Open(r, "test://h/first", kKQTLModeRead), kS_OK);
    rc.mHook = nullptr;
    EXPECT_TRUE(ended);
    EXPECT_EQ(rc.Count("Connecting: Forwarding connection to new URL."), 1);
}

TEST_F(TesslineTest, SetValueWhileConnectingIsWrittenOnActive) {
    Client wc;
    ITessline* w = Make(&wc);
    bool set = false;
    wc.mHook = [&](int32 state) {
        // A connect gives two Connecting reports; the flag makes sure that only the first one
        // writes.
        if (state == kKQTLStateConnecting && !set) {
            set = true;
            CZPFlex* v = new CZPFlex(77);
            w->SetValue(v);
            // The test's reference goes away while the write is still pending, so the connection
            // must hold the value itself until it is Active.
            v->Release();
            EXPECT_TRUE(wc.Data().empty()); // held until Active
        }
    };
    ASSERT_EQ(Open(w, "test://h/a", kKQTLModeAutomatic | kKQTLModeWrite), kS_OK);
    wc.mHook = nullptr;
    EXPECT_TRUE(set);
    EXPECT_EQ(wc.Data(), std::vector<int32>{77});
    EXPECT_TRUE(wc.Saw("Active:Write end: 0"));
    Client rc;
    ITessline* r = Make(&rc);
    Open(r, "test://h/b", kKQTLModeRead);
    EXPECT_EQ(ValueOf(r), 77);
    r->Release();
    w->Release();
}

TEST_F(TesslineTest, BufferingModeAndTheQueue) {
    Client rc;
    ITessline* r = Make(&rc);
    // Has to come before Open, because the mode can't be changed once the connection is Active.
    ASSERT_EQ(r->SetBufferingMode(kKQTLBufferingOn), kS_OK);
    ASSERT_EQ(Open(r, "test://h/q?maxpackets=3&x=1", kKQTLModeRead | kKQTLModeNoFirstRead), kS_OK);
    // The maxpackets option is meant for the client: it sets the queue's length and is cut out of
    // the URL, while x=1 stays.
    EXPECT_EQ(Current(r), "test://h/q?x=1");
    int32 n = 0;
    r->GetMaxPackets(&n);
    EXPECT_EQ(n, 3);
    EXPECT_EQ(r->SetBufferingMode(kKQTLBufferingOff), kS_OK); // Active: ignored
    r->GetBufferingMode(&n);
    EXPECT_EQ(n, kKQTLBufferingOn);
    // Each value is read into the queue before the next one replaces it in the scheme. The queue
    // holds 3, so the fourth value pushes out the 1 and leaves 2, 3 and 4, a utilization of 3 / 3
    // = 1.0.
    for (int32 i = 1; i <= 4; ++i) {
        CZPFlex* v = new CZPFlex(i);
        Publish(v);
        v->Release();
        r->Update(kKQTLModeRead);
    }
    EXPECT_TRUE(rc.Data().empty()); // buffered values are read, not pushed
    double u = 0;
    r->GetPacketUtilization(&u);
    EXPECT_DOUBLE_EQ(u, 1.0);
    std::vector<int32> got;
    // Each ReadBuffered moves the oldest packet into the current value, which ValueOf then reads.
    // The fourth call finds the queue empty and leaves the current value, so 4 appears twice.
    for (int i = 0; i < 4; ++i) {
        int32 flag = 0;
        r->ReadBuffered(0, &flag);
        got.push_back(ValueOf(r));
    }
    EXPECT_EQ(got, (std::vector<int32>{2, 3, 4, 4}));
    r->Release();
}

TEST_F(TesslineTest, TimeoutsAccessAndDisconnect) {
    Client c;
    ITessline* t = Make(&c);
    CKQStr url("test://h/x");
    // A timeout out of range behaves like a bad URL: the call returns kS_OK, and the failure shows
    // in the state and the text.
    EXPECT_EQ(t->OpenWait(&url, kKQTLModeRead, 0, -2), kS_OK);
    EXPECT_EQ(Text(t), "Error: Timeout value out of range.");
    EXPECT_EQ(State(t), kKQTLStateError);
    // Opened without waiting: Disconnect refuses a caller outside the lock.
    ASSERT_EQ(Open(t, "test://h/x", kKQTLModeRead), kS_OK);
    EXPECT_EQ(t->Disconnect(), kE_FAIL);
    EXPECT_EQ(State(t), kKQTLStateActive);
    CZPFlex* v = new CZPFlex(1);
    // Writing on a connection opened for reading also returns kS_OK and reports the refusal only
    // through the status.
    EXPECT_EQ(t->WriteValue(v, 0), kS_OK);
    EXPECT_EQ(Text(t), "Error: Incorrect access mode.");
    v->Release();
    EXPECT_EQ(t->DisconnectWait(0), kS_OK);
    EXPECT_EQ(State(t), kKQTLStateUnconnected);
    EXPECT_EQ(Text(t), "Unconnected.");
    // Update on an unconnected connection is accepted and isn't an error.
    EXPECT_EQ(t->Update(kKQTLModeRead), kS_OK);
    EXPECT_EQ(t->OpenWait(&url, kKQTLModeRead, 0, 100), kS_OK);
    EXPECT_EQ(t->Disconnect(), kS_OK); // opened through OpenWait
    EXPECT_EQ(State(t), kKQTLStateUnconnected);
    EXPECT_EQ(t->SetStatusFromCode(kKQTLStateError, int32(0x8007274Du), 19), kS_OK);
    // The second half is looked up in the client's own text table, so this check covers how the
    // message is put together and not the wording of that entry.
    EXPECT_EQ(Text(t), "Error: Can't connect to URL step 1.: " + KQTLText(306).Str());
    t->Release();
}

TEST_F(TesslineTest, ProtocolListNamesTheKnownSchemes) {
    ITessline* t = Make(nullptr);
    CZPFlex* list = nullptr;
    ASSERT_EQ(t->GetProtocolList(&list), kS_OK);
    const char* schemes[] = {"gridpost:", "file:", "tcpip:", "demofeed:", "tltp:"};
    const char* descriptions[] = {"", "File system", "", "Demo Server item", "Measurement data"};
    // The list is a value whose entries are attributes named Elt-0 to Elt-4, each with attributes
    // of its own. Every GetAttribute hands out a reference that must be released before the
    // pointer is used again.
    for (int32 i = 0; i < 5; ++i) {
        CKQStr name;
        name.Format("Elt-%d", i);
        IFlexData* elt = nullptr;
        ASSERT_EQ(list->GetAttribute(&name, &elt), kS_OK) << i;
        CKQStr p("Protocol"), d("Description"), b("IsBrowsable");
        IFlexData* field = nullptr;
        CKQStr s;
        ASSERT_EQ(elt->GetAttribute(&p, &field), kS_OK);
        field->GetString(&s);
        EXPECT_STREQ(s.c_str(), schemes[i]);
        field->Release();
        field = nullptr;
        ASSERT_EQ(elt->GetAttribute(&d, &field), kS_OK);
        field->GetString(&s);
        EXPECT_STREQ(s.c_str(), descriptions[i]);
        field->Release();
        field = nullptr;
        ASSERT_EQ(elt->GetAttribute(&b, &field), kS_OK);
        // Starts at -1, so a GetLong that doesn't fill it in fails the check for 0 as well as the
        // one for 1.
        int32 yes = -1;
        field->GetLong(&yes);
        // The file protocol and the networking adapter's offer a selection.
        const std::string scheme = schemes[i];
        EXPECT_EQ(yes, scheme == "file:" || scheme == "gridpost:" ? 1 : 0) << schemes[i];
        field->Release();
        elt->Release();
    }
    list->Release();
    t->Release();
}

TEST_F(TesslineTest, StreamsWithoutParsersReportAnUnrecognisedFormat) {
    Client c;
    ITessline* t = Make(&c);
    // A format word no parser takes and no stream to peek at.
    ASSERT_EQ(Open(t, "test://h/x.zzz", kKQTLModeRead), kS_OK);
    void* pc = nullptr;
    // The pointer comes back as void*, so the cast below must name exactly the interface that was
    // asked for. This answer carries a reference, released at the end of the test.
    ASSERT_EQ(t->QueryInterface(kIIDTesslineProtocolClient, &pc), kS_OK);
    auto* client = static_cast<ITesslineProtocolClient*>(pc);
    EXPECT_EQ(client->ParseStream(nullptr, -1, 1), kE_FAIL);
    EXPECT_EQ(Text(t), "Error: Unrecognized data format.");
    KQResult hr = 0;
    t->GetInfo(nullptr, nullptr, &hr, nullptr);
    EXPECT_EQ(uInt32(hr), 0x800A76C1u);
    EXPECT_EQ(client->GetState(), kKQTLStateError);
    EXPECT_EQ(t->StatusChanged(), 0);
    client->Release();
    t->Release();
}

} // namespace
