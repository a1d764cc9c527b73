// The client side of the networking library on a real machine: the engine
// at 127.0.x.2 through the RT proxy, against a raw peer at 127.0.x.3 that
// plays that machine's classified-ads server (port 2343) and a service
// (port 2400), scripted datagram by datagram. Also the library's counted
// start and stop.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>
#include <vector>

#include "guarded.h"
#include "platform/sync.h"
#include "platform/threads.h"
#include "quillon/adsmap.h"
#include "quillon/distributor.h"
#include "quillon/mainsocket.h"
#include "quillon/qnglobals.h"
#include "quillon/serverads.h"
#include "tests/quillon/quillon_machine.h"
#include "tests/support/seam_scope.h"

namespace {

using qntest::Eventually;
using qntest::LE32;
using qntest::Machine;

constexpr uint16_t kServicePort = 2400;
constexpr uint32_t kAdsServerEnd = 0x1001;
constexpr uint32_t kAdsServerChannel = 0x5151;

uint32_t Get32(const std::vector<uint8_t>& d, size_t at) {
    return uint32_t(d[at]) | uint32_t(d[at + 1]) << 8 | uint32_t(d[at + 2]) << 16 | uint32_t(d[at + 3]) << 24;
}

// What a client end's receiver is told.
class Receiver final : public IQuillonSocketReceiver {
public:
    struct Report {
        int32_t state, error, elapsed;
    };
    int32_t QueryInterface(const QnGuid&, void** out) override {
        *out = nullptr;
        return kQnENoInterface;
    }
    int32_t AddRef() override { return ++refs; }
    int32_t Release() override { return --refs; }
    void Receive(Buffer& m) override {
        std::lock_guard<std::mutex> hold(lock);
        messages.emplace_back(m.Data(), m.Data() + m.Size());
    }
    void Status(int32_t state, int32_t error, int32_t elapsed) override {
        std::lock_guard<std::mutex> hold(lock);
        reports.push_back({state, error, elapsed});
    }
    std::vector<Report> Reports() {
        std::lock_guard<std::mutex> hold(lock);
        return reports;
    }
    // The states in the order reported, repeats folded.
    std::vector<int32_t> States() {
        std::vector<int32_t> out;
        for (const Report& r : Reports())
            if (out.empty() || out.back() != r.state) out.push_back(r.state);
        return out;
    }
    int32_t Last() {
        auto r = Reports();
        return r.empty() ? -1 : r.back().state;
    }
    std::atomic<int> refs{1};
    std::mutex lock;
    std::vector<Report> reports;
    std::vector<std::vector<uint8_t>> messages;
};

// A receiver that holds the client manager's thread in its first report of
// state 2, where an attempt has found the machine and is about to take a
// channel to the service, until the test lets it go.
class HeldReceiver final : public IQuillonSocketReceiver {
public:
    int32_t QueryInterface(const QnGuid&, void** out) override {
        *out = nullptr;
        return kQnENoInterface;
    }
    int32_t AddRef() override { return ++refs; }
    int32_t Release() override { return --refs; }
    void Receive(Buffer&) override {}
    void Status(int32_t state, int32_t, int32_t) override {
        if (state != CS_SEEKSERVICE) return;
        std::unique_lock<std::mutex> hold(lock);
        if (held) return;
        held = true;
        changed.notify_all();
        changed.wait_for(hold, std::chrono::seconds(30), [&] { return go; });
        left = true;
    }
    // True while the thread is held (it has not left the report).
    bool Holding() {
        std::lock_guard<std::mutex> hold(lock);
        return held && !left;
    }
    bool WaitHeld() {
        std::unique_lock<std::mutex> hold(lock);
        return changed.wait_for(hold, std::chrono::seconds(30), [&] { return held; });
    }
    void Go() {
        std::lock_guard<std::mutex> hold(lock);
        go = true;
        changed.notify_all();
    }
    std::atomic<int> refs{1};

private:
    std::mutex lock;
    std::condition_variable changed;
    bool held = false;
    bool go = false;
    bool left = false;
};

std::vector<uint8_t> Packed(const char* text) {
    std::vector<uint8_t> d{uint8_t(std::strlen(text) << 3)};
    d.insert(d.end(), text, text + std::strlen(text));
    d.push_back(0);
    return d;
}

// QUILLON_CONNECT as the client manager sends it: the 15 fixed bytes, then
// in the extended form name, service, the two versions and the product.
std::vector<uint8_t> ConnectBody(const char* name, const char* service) {
    std::vector<uint8_t> d = Packed(name);
    std::vector<uint8_t> s = Packed(service);
    d.insert(d.end(), s.begin(), s.end());
    const uint8_t versions[] = {0x02, 0x00, 0x00, 0x01, 0x01, 0x01};
    d.insert(d.end(), versions, versions + 6);
    std::vector<uint8_t> p = Packed("KQ");
    d.insert(d.end(), p.begin(), p.end());
    return d;
}

std::vector<uint8_t> Connected(const std::vector<uint8_t>& connect, uint32_t end, uint32_t channel, size_t length,
                               uint8_t flags, uint16_t version = 0x0100) {
    std::vector<uint8_t> d{2, flags, connect[2], connect[3]};
    for (uint8_t b : LE32(end))
        d.push_back(b);
    for (uint8_t b : LE32(channel))
        d.push_back(b);
    d.push_back(uint8_t(version));
    d.push_back(uint8_t(version >> 8));
    d.resize(length);
    return d;
}

std::vector<uint8_t> MessageTo(uint32_t socketId, uint16_t tsn, const std::vector<uint8_t>& payload) {
    std::vector<uint8_t> d{QUILLON_MESSAGE, 0x06, uint8_t(tsn), uint8_t(tsn >> 8), 10, 0, 0xFF, 0xFF};
    for (uint8_t b : LE32(socketId))
        d.push_back(b);
    d.insert(d.end(), payload.begin(), payload.end());
    return d;
}

std::vector<uint8_t> AckOf(const std::vector<uint8_t>& message) {
    return {QUILLON_MSG_ACK, 0, message[2], message[3], 10, 0};
}

class ClientTest : public Machine {
protected:
    void SetUp() override {
        Machine::SetUp();
        if (HasFatalFailure()) return;
        machine = qnraw::Dotted(x, 3);
        wmachine.assign(machine.begin(), machine.end());
        service = std::make_unique<qnraw::Peer>(peerAddress, kServicePort);
        ASSERT_TRUE(service->Ok());
    }
    void TearDown() override {
        for (IQuillonSocket* s : sockets)
            s->Release();
        MainSocket::Shutdown();
        MainSocket::SetTickForTests(0);
        service.reset();
        Machine::TearDown();
    }

    IQuillonSocket* Open(const char16_t* name, const char16_t* svc, Receiver& r) {
        IQuillonSocket* s = nullptr;
        EXPECT_EQ(NewQuillonClientSocket(nullptr, wmachine.c_str(), name, svc, &r, &s), 0);
        if (s != nullptr) sockets.push_back(s);
        return s;
    }
    static ClientSocket* AsClient(IQuillonSocket* s) {
        void* out = nullptr;
        EXPECT_EQ(s->QueryInterface(ClientSocket::kIid, &out), 0);
        s->Release();
        return static_cast<ClientSocket*>(out);
    }

    // The next datagram of command cmd at peer p.
    static bool Next(qnraw::Peer& p, uint8_t cmd, qnraw::Datagram& out, int ms = 10000) {
        auto endAt = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
        for (int i = 0; i < 10000 && std::chrono::steady_clock::now() < endAt; ++i) {
            if (!p.Receive(out, 100)) continue;
            if (!out.bytes.empty() && out.bytes[0] == cmd) return true;
        }
        return false;
    }
    bool Reply(qnraw::Peer& p, const qnraw::Datagram& to, const std::vector<uint8_t>& bytes) {
        return p.SendTo(to.from.sin_addr.s_addr, ntohs(to.from.sin_port), bytes);
    }

    // Plays the ads server: accepts the cache's connection, takes its
    // subscription and sends the table with the given ads.
    void ServeAds(const std::vector<std::pair<std::u16string, AdEntry>>& ads) {
        qnraw::Datagram c;
        ASSERT_TRUE(Next(*peer, QUILLON_CONNECT, c));
        std::vector<uint8_t> body(c.bytes.begin() + 15, c.bytes.end());
        ASSERT_EQ(body, ConnectBody("QuillonClassifieds", "CLASSADS"));
        adsEnd = Get32(c.bytes, 4);
        adsFrom = c;
        ASSERT_TRUE(Reply(*peer, c, Connected(c.bytes, kAdsServerEnd, kAdsServerChannel, 14, 0x40)));
        // A request the cache sent again before it took the reply (a retry
        // point came first, as under load, and a reply that came while it
        // was between two attempts is not taken) is answered again.
        qnraw::Datagram m;
        bool subscribed = false;
        auto endAt = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (!subscribed && std::chrono::steady_clock::now() < endAt) {
            if (!peer->Receive(m, 100) || m.bytes.empty()) continue;
            if (m.bytes[0] == QUILLON_MESSAGE) {
                subscribed = true;
            } else if (m.bytes[0] == QUILLON_CONNECT && m.bytes.size() >= 15 && Get32(m.bytes, 4) == adsEnd) {
                adsFrom = m;
                ASSERT_TRUE(Reply(*peer, m, Connected(m.bytes, kAdsServerEnd, kAdsServerChannel, 14, 0x40)));
            }
        }
        ASSERT_TRUE(subscribed) << "the cache never subscribed";
        EXPECT_EQ(Get32(m.bytes, 8), kAdsServerEnd);
        EXPECT_EQ(std::vector<uint8_t>(m.bytes.begin() + 12, m.bytes.end()), std::vector<uint8_t>{4});
        ASSERT_TRUE(Reply(*peer, m, AckOf(m.bytes)));
        SendTable(ads, 0);
    }
    void SendTable(const std::vector<std::pair<std::u16string, AdEntry>>& ads, uint16_t tsn) {
        Buffer table;
        uint8_t cmd = kQnAllAdsRsp;
        table.Append(&cmd, 1);
        for (const auto& [name, entry] : ads) {
            size_t slash = name.find(u'/');
            WriteAdRecord(table, name.substr(0, slash), name.substr(slash + 1), entry);
        }
        ASSERT_TRUE(Reply(*peer, adsFrom,
                          MessageTo(adsEnd, tsn, std::vector<uint8_t>(table.Data(), table.Data() + table.Size()))));
    }
    static AdEntry Ad(uint16_t port) { return AdEntry(htons(port), u"KQ", u"1.0", nullptr, 0); }
    // Opens an end to ("Svc", "PROCESS"), serves the ads and answers the
    // end's connect request c in the basic form: the end is connected.
    void ConnectSvc(Receiver& r, ClientSocket*& s, qnraw::Datagram& c) {
        s = AsClient(Open(u"Svc", u"PROCESS", r));
        ASSERT_NO_FATAL_FAILURE(ServeAds({{u"Svc/PROCESS", Ad(kServicePort)}}));
        ASSERT_TRUE(Next(*service, QUILLON_CONNECT, c));
        ASSERT_TRUE(Reply(*service, c, Connected(c.bytes, 0x2002, 0x6161, 12, 0)));
        ASSERT_TRUE(Eventually([&] { return r.Last() == CS_CONNECTED; }));
    }

    // With the machine's ads served, opens an end to ("Svc", "PROCESS")
    // whose receiver (held) holds the manager's thread in its first report
    // of state 2; made is the end, its thread held there.
    void HoldAnAttempt(IQuillonSocket*& made) {
        Receiver& r = Rx();
        Open(u"Svc", u"PROCESS", r);
        ASSERT_NO_FATAL_FAILURE(ServeAds({{u"Svc/PROCESS", Ad(kServicePort)}}));
        qnraw::Datagram c;
        ASSERT_TRUE(Next(*service, QUILLON_CONNECT, c)) << "the cache knows the machine and the service";
        ASSERT_EQ(NewQuillonClientSocket(nullptr, wmachine.c_str(), u"Svc", u"PROCESS", &held, &made), 0);
        if (!held.WaitHeld()) {
            held.Go();
            made->Release();
            made = nullptr;
            FAIL() << "the attempt never reported state 2";
        }
    }

    std::string machine;
    std::u16string wmachine;
    std::unique_ptr<qnraw::Peer> service;
    std::vector<IQuillonSocket*> sockets;
    // Receivers outlive the ends, which TearDown releases.
    Receiver& Rx() { return mReceivers.emplace_back(); }
    std::deque<Receiver> mReceivers;
    HeldReceiver held;
    uint32_t adsEnd = 0;
    qnraw::Datagram adsFrom;
};

TEST_F(ClientTest, AMachineIsRequiredAndTheNameJoinsNameAndService) {
    IQuillonSocket* untouched = reinterpret_cast<IQuillonSocket*>(this);
    for (const char16_t* m : {static_cast<const char16_t*>(nullptr), u""}) {
        EXPECT_EQ(NewQuillonClientSocket(nullptr, m, u"a", u"b", nullptr, &untouched), int32_t(0x80070057));
        EXPECT_EQ(untouched, reinterpret_cast<IQuillonSocket*>(this));
    }
    EXPECT_EQ(MainSocket::Current(), nullptr) << "nothing was made";
    Receiver& r = Rx();
    ClientSocket* s = AsClient(Open(u"QuillonClassifieds", u"CLASSADS", r));
    EXPECT_EQ(std::u16string(s->GetName()), u"QuillonClassifieds/CLASSADS");
}

// A service found through the machine's ads: the states 0 to 4 in order,
// the golden extended QUILLON_CONNECT, and messages both ways afterwards.
TEST_F(ClientTest, AnEndConnectsThroughTheAdsToItsService) {
    Receiver& r = Rx();
    ClientSocket* s = AsClient(Open(u"Svc", u"PROCESS", r));
    ASSERT_NO_FATAL_FAILURE(ServeAds({{u"Svc/PROCESS", Ad(kServicePort)}}));
    qnraw::Datagram c;
    ASSERT_TRUE(Next(*service, QUILLON_CONNECT, c));
    std::vector<uint8_t> fixed{1, 0x40, uint8_t(s->AttemptId()), uint8_t(s->AttemptId() >> 8)};
    for (uint8_t b : LE32(s->SocketId()))
        fixed.push_back(b);
    Distributor* ch = s->GetChannel();
    ASSERT_NE(ch, nullptr);
    for (uint8_t b : LE32(ch->Id()))
        fixed.push_back(b);
    fixed.insert(fixed.end(), {1, 0, 0});
    std::vector<uint8_t> golden = fixed;
    std::vector<uint8_t> body = ConnectBody("Svc", "PROCESS");
    golden.insert(golden.end(), body.begin(), body.end());
    EXPECT_EQ(c.bytes, golden);
    ASSERT_TRUE(Reply(*service, c, Connected(c.bytes, 0x2002, 0x6161, 12, 0)));
    ASSERT_TRUE(Eventually([&] { return r.Last() == CS_CONNECTED; }));
    EXPECT_EQ(ch->PeerVersion(), 0x0100);
    EXPECT_EQ(ch->PeerId(), 0x6161u);
    EXPECT_FALSE(ch->NewChannel());
    ch->Release();
    auto states = r.States();
    std::vector<int32_t> want{CS_START, CS_SEEKMACHINE, CS_SEEKSERVICE, CS_CONNECTING, CS_CONNECTED};
    EXPECT_EQ(states, want);

    const uint8_t hello[] = {'h', 'i'};
    ASSERT_EQ(s->Send(hello, 2, 5000), 0);
    qnraw::Datagram m;
    ASSERT_TRUE(Next(*service, QUILLON_MESSAGE, m));
    EXPECT_EQ(Get32(m.bytes, 8), 0x2002u);
    ASSERT_TRUE(Reply(*service, m, MessageTo(s->SocketId(), 0, {'o', 'k'})));
    ASSERT_TRUE(Eventually([&] {
        std::lock_guard<std::mutex> hold(r.lock);
        return !r.messages.empty();
    }));
}

// Replies to QUILLON_CONNECT by length and flag, one end per row, sent in
// row order: 11 bytes and 13 with the extended flag are ignored, 14 with it
// gives the channel its version, 12 without it is accepted too; each reply
// comes twice and is handled once. The ends share one channel, which takes
// the version of the first reply accepted; the last row's end, connected,
// shows every reply before it handled.
TEST_F(ClientTest, ConnectedRepliesAreCheckedByTheirLength) {
    struct Row {
        size_t length;
        uint8_t flags;
        bool accepted;
    } rows[] = {{11, 0, false}, {13, 0x40, false}, {14, 0x40, true}, {12, 0, true}};
    const size_t n = std::size(rows);
    std::vector<Receiver*> receivers;
    std::vector<ClientSocket*> ends;
    for (size_t i = 0; i < n; ++i) {
        receivers.push_back(&Rx());
        ends.push_back(AsClient(Open(u"Svc", u"PROCESS", *receivers.back())));
    }
    ASSERT_NO_FATAL_FAILURE(ServeAds({{u"svc/process", Ad(kServicePort)}}));
    std::vector<qnraw::Datagram> connects;
    for (size_t i = 0; i < n; ++i) {
        qnraw::Datagram c;
        ASSERT_TRUE(Next(*service, QUILLON_CONNECT, c));
        connects.push_back(c);
    }
    for (size_t i = 0; i < n; ++i) {
        auto it = std::find_if(connects.begin(), connects.end(),
                               [&](const qnraw::Datagram& c) { return Get32(c.bytes, 4) == ends[i]->SocketId(); });
        ASSERT_NE(it, connects.end());
        std::vector<uint8_t> reply =
            Connected(it->bytes, 0x3000 + uint32_t(i), 0x7000, rows[i].length, rows[i].flags, 0x0101);
        ASSERT_TRUE(Reply(*service, *it, reply));
        ASSERT_TRUE(Reply(*service, *it, reply));
    }
    ASSERT_TRUE(Eventually([&] { return receivers[n - 1]->Last() == CS_CONNECTED; }));
    for (size_t i = 0; i < n; ++i) {
        auto reports = receivers[i]->Reports();
        size_t fours = size_t(std::count_if(reports.begin(), reports.end(), [](auto& r) { return r.state == 4; }));
        EXPECT_EQ(fours, rows[i].accepted ? 1u : 0u) << i;
        EXPECT_EQ(ends[i]->GetStatus(nullptr, nullptr), rows[i].accepted ? CS_CONNECTED : CS_CONNECTING) << i;
        if (rows[i].accepted) {
            EXPECT_EQ(ends[i]->PeerSocketId(), 0x3000 + uint32_t(i)) << i;
        }
    }
    Distributor* ch = ends[2]->GetChannel();
    ASSERT_NE(ch, nullptr);
    EXPECT_EQ(ch->PeerVersion(), 0x0101);
    ch->Release();
}

// The peer gives the channel up: the end reports 5 with the loss and 0,
// tries again under a new attempt number, and a late reply to the old
// attempt is ignored.
TEST_F(ClientTest, ALostChannelStartsANewAttempt) {
    Receiver& r = Rx();
    ClientSocket* s = nullptr;
    qnraw::Datagram c;
    ASSERT_NO_FATAL_FAILURE(ConnectSvc(r, s, c));
    const uint16_t first = s->AttemptId();
    std::vector<uint8_t> gone{4, 0, 0, 0, c.bytes[8], c.bytes[9], c.bytes[10], c.bytes[11]};
    ASSERT_TRUE(Reply(*service, c, gone));
    qnraw::Datagram again;
    ASSERT_TRUE(Next(*service, QUILLON_CONNECT, again));
    EXPECT_NE(uint16_t(again.bytes[2] | again.bytes[3] << 8), first);
    EXPECT_EQ(uint16_t(again.bytes[2] | again.bytes[3] << 8), s->AttemptId());
    auto reports = r.Reports();
    auto lost = std::find_if(reports.begin(), reports.end(), [](auto& x) { return x.state == CS_FAILED; });
    ASSERT_NE(lost, reports.end());
    EXPECT_EQ(lost->error, int32_t(0x8ABC0010));
    ASSERT_NE(lost + 1, reports.end());
    EXPECT_EQ((lost + 1)->state, CS_START);
    EXPECT_EQ((lost + 1)->error, int32_t(0x8ABC0010));

    // A late reply to the old attempt, then the one to the new: only the
    // second connects.
    ASSERT_TRUE(Reply(*service, again, Connected(c.bytes, 0x2999, 0x6162, 12, 0)));
    ASSERT_TRUE(Reply(*service, again, Connected(again.bytes, 0x2003, 0x6162, 12, 0)));
    ASSERT_TRUE(Eventually([&] { return r.Last() == CS_CONNECTED; }));
    EXPECT_EQ(s->PeerSocketId(), 0x2003u);
    reports = r.Reports();
    EXPECT_EQ(std::count_if(reports.begin(), reports.end(), [](auto& x) { return x.state == CS_CONNECTED; }), 2);
}

// The RT proxy stops under the client manager's transport: a connected end
// hears it at once with the socket layer's error (10050 as 0x80072742)
// rather than from its channel's time-out, and while the transport stays
// lost the end hears that code again at each retry point of its new
// attempts instead of waiting silently for a channel. The transports the
// manager tries in its place meanwhile, which cannot start, are let go: the
// manager goes at its shut-down once the end is released.
TEST_F(ClientTest, AnEndWhoseTransportIsLostHearsWhyAtOnceAndAtEachRetry) {
    Receiver& r = Rx();
    ClientSocket* s = nullptr;
    qnraw::Datagram c;
    ASSERT_NO_FATAL_FAILURE(ConnectSvc(r, s, c));
    MainSocket::SetTickForTests(50);

    StopProxy();
    auto lostReports = [&] {
        auto reports = r.Reports();
        return std::count_if(reports.begin(), reports.end(),
                             [](auto& x) { return x.state == CS_FAILED && x.error == int32_t(0x80072742); });
    };
    EXPECT_TRUE(Eventually([&] { return lostReports() >= 1; }, 5000)) << "the end was not told";
    EXPECT_TRUE(Eventually([&] { return lostReports() >= 3; }, 20000)) << "a new attempt waits silently";
    EXPECT_NE(s->GetStatus(nullptr, nullptr), CS_CONNECTED);
    auto reports = r.Reports();
    EXPECT_EQ(std::count_if(reports.begin(), reports.end(),
                            [](auto& x) { return x.state == CS_FAILED && x.error == int32_t(0x8ABC0009); }),
              0)
        << "the end heard of a time-out instead";

    for (IQuillonSocket* end : sockets)
        end->Release();
    sockets.clear();
    EXPECT_TRUE(MainSocket::Shutdown()) << "something still holds the manager";
}

// The RT proxy stops under the client manager's transport and a new one
// starts: at its next attempt the manager puts a new transport in place of
// the lost one, through which the end it had connects again and an end
// made afterwards connects too; messages go both ways. Nothing is made
// anew by the application: the manager stays the same.
TEST_F(ClientTest, AfterALostTransportTheEndsConnectThroughANewOne) {
    Receiver& r = Rx();
    ClientSocket* s = nullptr;
    qnraw::Datagram c;
    ASSERT_NO_FATAL_FAILURE(ConnectSvc(r, s, c));
    MainSocket* manager = MainSocket::Current();
    ASSERT_NE(manager, nullptr);
    RealSocket* lost = manager->Transport();

    StopProxy();
    ASSERT_TRUE(Eventually([&] {
        auto reports = r.Reports();
        return std::any_of(reports.begin(), reports.end(),
                           [](auto& x) { return x.state == CS_FAILED && x.error == int32_t(0x80072742); });
    })) << "the end was not told";
    ASSERT_NO_FATAL_FAILURE(StartProxy());
    Receiver& r2 = Rx();
    ClientSocket* s2 = AsClient(Open(u"Svc", u"PROCESS", r2));

    // Each end's request through the new transport, answered as it comes.
    std::vector<std::pair<ClientSocket*, Receiver*>> ends{{s, &r}, {s2, &r2}};
    std::vector<qnraw::Datagram> requests(ends.size());
    std::vector<bool> answered(ends.size(), false);
    auto endAt = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (std::count(answered.begin(), answered.end(), true) < int(ends.size()) &&
           std::chrono::steady_clock::now() < endAt) {
        qnraw::Datagram m;
        if (!service->Receive(m, 100) || m.bytes.size() < 15 || m.bytes[0] != QUILLON_CONNECT) continue;
        for (size_t i = 0; i < ends.size(); ++i)
            if (Get32(m.bytes, 4) == ends[i].first->SocketId()) {
                requests[i] = m;
                answered[i] = true;
                ASSERT_TRUE(Reply(*service, m, Connected(m.bytes, 0x3000 + uint32_t(i), 0x7171, 12, 0)));
            }
    }
    for (size_t i = 0; i < ends.size(); ++i) {
        ASSERT_TRUE(answered[i]) << "end " << i << " sent no request through a new transport";
        EXPECT_TRUE(Eventually([&] { return ends[i].second->Last() == CS_CONNECTED; })) << "end " << i;
    }
    EXPECT_EQ(MainSocket::Current(), manager);
    RealSocket* now = manager->Transport();
    EXPECT_NE(now, lost);
    EXPECT_EQ(now->ErrorState(), 0);
    EXPECT_EQ(requests[0].from.sin_port, requests[1].from.sin_port) << "the ends share the new transport";

    for (size_t i = 0; i < ends.size(); ++i) {
        const uint8_t hello[] = {'h', uint8_t('0' + i)};
        ASSERT_EQ(ends[i].first->Send(hello, 2, 5000), 0) << "end " << i;
        qnraw::Datagram m;
        ASSERT_TRUE(Next(*service, QUILLON_MESSAGE, m)) << "end " << i;
        EXPECT_EQ(Get32(m.bytes, 8), 0x3000 + uint32_t(i));
        ASSERT_TRUE(Reply(*service, m, AckOf(m.bytes)));
        ASSERT_TRUE(Reply(*service, m, MessageTo(ends[i].first->SocketId(), uint16_t(i), {'o', 'k'})));
        Receiver& rx = *ends[i].second;
        EXPECT_TRUE(Eventually([&] {
            std::lock_guard<std::mutex> hold(rx.lock);
            return !rx.messages.empty();
        })) << "end "
            << i;
    }
}

// The owner releases an end while the manager's thread is in an attempt
// for it, past its check of the end and before it takes a channel: the
// channel is refused, and the end goes (its receiver let go) once the
// attempt is over. A channel taken then would hold the end for ever; an end
// without a receiver would never return from its final release.
TEST_F(ClientTest, AnEndReleasedDuringAnAttemptTakesNoChannelAndGoes) {
    IQuillonSocket* made = nullptr;
    ASSERT_NO_FATAL_FAILURE(HoldAnAttempt(made));
    ClientSocket* s = AsClient(made);
    // The release marks the end and then waits for the report under way.
    std::thread releaser([s] { s->Release(); });
    const bool closing = Eventually([&] { return s->Closing(); });
    held.Go();
    releaser.join();
    EXPECT_TRUE(closing);
    EXPECT_TRUE(Eventually([&] { return held.refs.load() == 1; })) << "a channel still holds the released end";
}

// The clean-up's stop of the client manager while its thread is held in a
// report to an end's receiver: the stop gives up on the thread at its bound
// and returns, its transport closed; the thread keeps the manager until it
// leaves, and lets the transport go then (which holds the manager as its
// receiver: nothing else would); the end goes once released.
TEST_F(ClientTest, AStopWhoseThreadIsHeldReturnsAtItsBound) {
    const uint32_t holders = QnStartupSnapshot().holders;
    IQuillonSocket* made = nullptr;
    ASSERT_NO_FATAL_FAILURE(HoldAnAttempt(made));
    MainSocket* m = MainSocket::Current();
    ASSERT_NE(m, nullptr);
    RealSocket* transport = m->Transport();
    ASSERT_NE(transport, nullptr);

    EXPECT_FALSE(MainSocket::Shutdown(300)) << "the held thread still holds the manager";
    const bool stillHeld = held.Holding();
    EXPECT_EQ(MainSocket::Current(), nullptr);
    EXPECT_TRUE(transport->Closing()) << "the transport was not closed";
    held.Go();
    EXPECT_TRUE(stillHeld) << "the stop waited for the thread";
    EXPECT_TRUE(Eventually([&] { return !held.Holding(); }));
    made->Release();
    EXPECT_TRUE(Eventually([&] { return held.refs.load() == 1; })) << "the released end did not go";
    EXPECT_TRUE(Eventually([&] { return QnStartupSnapshot().holders == holders; }))
        << "the transport stayed held after the thread left";
}

// The library's last clean-up while the manager's thread is held in a
// report: the clean-up gives up on it, and the held manager's transport
// keeps the library started. The next start works as the first: its new
// manager's threads are registered again and its end connects. The old
// manager goes late, while the new one's stop waits for it to go: that stop
// still says that the new one (which its end holds) did not go.
TEST_F(ClientTest, AStartAfterACleanupThatGaveUpOnTheHeldThreadWorks) {
    if (QnStartupSnapshot().uses == 0) {
        ASSERT_TRUE(QuillonSocketStartup());
    }
    ASSERT_EQ(QnStartupSnapshot().uses, 1u);
    const uint32_t holders = QnStartupSnapshot().holders;
    IQuillonSocket* made = nullptr;
    ASSERT_NO_FATAL_FAILURE(HoldAnAttempt(made));
    ASSERT_EQ(sockets.size(), 1u);
    IQuillonSocket* first = sockets[0];
    sockets.clear();
    EXPECT_EQ(QuillonSocketCleanupWithin(300), int32_t(0x8ABC0009));
    EXPECT_TRUE(QnStartupSnapshot().started) << "the held manager's transport keeps the library";
    ASSERT_TRUE(held.Holding());

    ASSERT_TRUE(QuillonSocketStartup());
    EXPECT_FALSE(QnThreadRegistrySnapshot().closed) << "the start did not open the thread registry";
    // What the old manager sent and nobody read is let go.
    qnraw::Datagram stale;
    while (peer->Receive(stale, 200)) {
    }
    while (service->Receive(stale, 200)) {
    }
    Receiver& r = Rx();
    ClientSocket* s = AsClient(Open(u"Svc", u"PROCESS", r));
    EXPECT_GT(QnThreadRegistrySnapshot().live, 0) << "the new manager's threads are not registered";
    ASSERT_NO_FATAL_FAILURE(ServeAds({{u"Svc/PROCESS", Ad(kServicePort)}}));
    qnraw::Datagram c;
    ASSERT_TRUE(Next(*service, QUILLON_CONNECT, c));
    ASSERT_TRUE(Reply(*service, c, Connected(c.bytes, 0x2002, 0x6161, 12, 0)));
    ASSERT_TRUE(Eventually([&] { return r.Last() == CS_CONNECTED; }));
    RealSocket* transport = MainSocket::Current()->Transport();
    ASSERT_NE(transport, nullptr);
    // Kept while it is watched: under load the stop may close the transport
    // and its last thread let it go before the watch below sees the close.
    transport->AddRef();

    std::thread late([&] {
        // Once the new manager's stop has closed its transport and waits
        // for it to go, the old one is let go.
        Eventually([&] { return transport->Closing(); });
        transport->Release();
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        held.Go();
        made->Release();
        first->Release();
    });
    EXPECT_FALSE(MainSocket::Shutdown(5000)) << "the old manager's end was taken for the new one's";
    late.join();
    EXPECT_TRUE(s->IsDisconnected());
    EXPECT_TRUE(Eventually([&] { return held.refs.load() == 1; })) << "the held end did not go";
    // Both transports go: the new one with its stop, the old one as its
    // thread leaves.
    EXPECT_TRUE(Eventually([&] { return QnStartupSnapshot().holders == holders; }, 20000))
        << "a manager kept its transport";
}

// The library's last clean-up with a bound of its own, while the manager's
// thread is held in a report: the clean-up keeps to that bound for all of
// its waits (the manager's stop included), and returns with the thread still
// held. The thread is let go well past the bound and short of the manager's
// own default bound, by which a stop that waited on its own terms would
// have seen it leave.
TEST_F(ClientTest, QuillonSocketCleanupWithinKeepsToItsBoundWithAHeldThread) {
    if (QnStartupSnapshot().uses == 0) {
        ASSERT_TRUE(QuillonSocketStartup());
    }
    ASSERT_EQ(QnStartupSnapshot().uses, 1u);
    const uint32_t holders = QnStartupSnapshot().holders;
    IQuillonSocket* made = nullptr;
    ASSERT_NO_FATAL_FAILURE(HoldAnAttempt(made));
    std::mutex lock;
    std::condition_variable returned;
    bool cleanupDone = false;
    std::thread releaser([&] {
        std::unique_lock<std::mutex> hold(lock);
        returned.wait_for(hold, std::chrono::milliseconds(kQnMainSocketGoneMs * 4 / 5), [&] { return cleanupDone; });
        held.Go();
    });
    const int32_t result = QuillonSocketCleanupWithin(300);
    const bool stillHeld = held.Holding();
    {
        std::lock_guard<std::mutex> hold(lock);
        cleanupDone = true;
    }
    returned.notify_all();
    releaser.join();
    EXPECT_EQ(result, int32_t(0x8ABC0009));
    EXPECT_TRUE(stillHeld) << "the clean-up waited past its bound for the held thread";
    EXPECT_TRUE(Eventually([&] { return !held.Holding(); }));
    made->Release();
    EXPECT_TRUE(Eventually([&] { return held.refs.load() == 1; })) << "the released end did not go";
    EXPECT_TRUE(Eventually([&] { return QnStartupSnapshot().holders == holders; }, 20000))
        << "the held manager kept its transport";
    if (QnStartupSnapshot().uses == 0) {
        EXPECT_TRUE(QuillonSocketStartup());
    }
}

// The stop closes the transport while it is still the manager's: the
// channels the close gives up reach their connected ends at once, so that
// an end waiting on its channel (a flush of a message its peer never
// acknowledges, as a connection does before its disconnect) is let go by
// the stop rather than at its own time-out.
TEST_F(ClientTest, AStopLetsGoOfAConnectedEndWaitingOnItsChannel) {
    Receiver& r = Rx();
    ClientSocket* s = nullptr;
    qnraw::Datagram c;
    ASSERT_NO_FATAL_FAILURE(ConnectSvc(r, s, c));
    Distributor* ch = s->GetChannel();
    ASSERT_NE(ch, nullptr);
    ch->SetDisconnectTimeout(120000); // far past the waits below
    ch->Release();
    const uint8_t hello[] = {7, 7};
    ASSERT_EQ(s->Send(hello, sizeof hello, 5000), kQnOk);
    std::atomic<bool> flushed{false};
    std::thread flusher([&] {
        s->FlushWithin(60000);
        flushed = true;
    });
    EXPECT_FALSE(s->IsDisconnected());
    EXPECT_FALSE(MainSocket::Shutdown(300)) << "the end still holds the manager";
    EXPECT_TRUE(s->IsDisconnected()) << "the end did not hear of the stop's close";
    EXPECT_TRUE(Eventually([&] { return flushed.load(); }, 5000)) << "the flush still waits";
    if (!flushed.load()) s->MarkDisconnected();
    flusher.join();
}

// A service that is never advertised: 5 with 0x8ABC0011 and 0 after 3, 6,
// 9, 15, 30, 60 and 120 ticks of waiting, state-2 reports in between.
TEST_F(ClientTest, AServiceNeverAdvertisedIsRetriedOnTheSchedule) {
    Receiver& r = Rx();
    Open(u"Nope", u"PROCESS", r);
    ASSERT_NO_FATAL_FAILURE(ServeAds({{u"Svc/PROCESS", Ad(kServicePort)}}));
    // A short tick only once the cache is subscribed: its own connection
    // must not time out while the script answers.
    MainSocket::SetTickForTests(10);
    auto failures = [&] {
        std::vector<int32_t> out;
        for (const auto& x : r.Reports())
            if (x.state == CS_FAILED) out.push_back(x.elapsed);
        return out;
    };
    ASSERT_TRUE(Eventually([&] { return failures().size() >= 7; }, 60000)) << failures().size();
    std::vector<int32_t> got = failures();
    got.resize(7);
    EXPECT_EQ(got, (std::vector<int32_t>{3000, 6000, 9000, 15000, 30000, 60000, 120000}));
    auto reports = r.Reports();
    for (size_t i = 0; i < reports.size(); ++i)
        if (reports[i].state == CS_FAILED) {
            EXPECT_EQ(reports[i].error, int32_t(0x8ABC0011));
            ASSERT_LT(i + 1, reports.size());
            EXPECT_EQ(reports[i + 1].state, CS_START);
        }
    size_t progress = size_t(std::count_if(reports.begin(), reports.end(), [](auto& x) { return x.state == 2; }));
    EXPECT_GT(progress, 100u) << "a report every tick of waiting";
}

// A connect request that goes unanswered is sent again after 3 ticks with
// 5 and 0x8ABC0012; one refused for its length (0x8ABC0001) is sent again
// at once in the basic form.
TEST_F(ClientTest, AnUnansweredOrRefusedRequestIsSentAgain) {
    MainSocket::SetTickForTests(200);
    Receiver& r = Rx();
    ClientSocket* s = AsClient(Open(u"Svc", u"PROCESS", r));
    ASSERT_NO_FATAL_FAILURE(ServeAds({{u"Svc/PROCESS", Ad(kServicePort)}}));
    qnraw::Datagram c;
    ASSERT_TRUE(Next(*service, QUILLON_CONNECT, c)); // dropped
    qnraw::Datagram again;
    ASSERT_TRUE(Next(*service, QUILLON_CONNECT, again));
    EXPECT_EQ(again.bytes, c.bytes);
    // The unanswered request was given up with 0x8ABC0012 before it went
    // again (a retry point that came before the ads table did, as under
    // load, reported 0x8ABC0011 earlier).
    auto reports = r.Reports();
    EXPECT_TRUE(std::all_of(reports.begin(), reports.end(), [](auto& x) {
        return x.state != CS_FAILED || x.error == int32_t(0x8ABC0011) || x.error == int32_t(0x8ABC0012);
    })) << "a failure of another kind";
    EXPECT_TRUE(std::any_of(reports.begin(), reports.end(),
                            [](auto& x) { return x.state == CS_FAILED && x.error == int32_t(0x8ABC0012); }));

    std::vector<uint8_t> refusal{32, again.bytes[1], again.bytes[2], again.bytes[3], 0x01, 0x00, 0xBC, 0x8A};
    ASSERT_TRUE(Reply(*service, again, refusal));
    // The peer refuses every long request, as a server that cannot read it
    // does: a resend the client made before the refusal reached it, or after
    // a refusal that came while it was between two attempts (its peer
    // address not yet found again, as under load), is the long form still,
    // unchanged. The first request that differs is the basic form.
    qnraw::Datagram basic;
    int earlier = 0;
    for (;;) {
        ASSERT_TRUE(Next(*service, QUILLON_CONNECT, basic));
        if (basic.bytes != c.bytes || ++earlier == 20) break;
        ASSERT_TRUE(Reply(*service, basic, refusal));
    }
    ASSERT_EQ(basic.bytes.size(), 15u) << "after " << earlier << " more requests in the long form";
    EXPECT_EQ(basic.bytes[1], 0);
    EXPECT_EQ(std::vector<uint8_t>(basic.bytes.begin() + 2, basic.bytes.end()),
              std::vector<uint8_t>(c.bytes.begin() + 2, c.bytes.begin() + 15));
    // So is the reply: one that comes while the end is between two attempts
    // is not taken, and each basic request sent again is answered again.
    auto endAt = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    ASSERT_TRUE(Reply(*service, basic, Connected(basic.bytes, 0x2002, 0x6161, 12, 0)));
    while (r.Last() != CS_CONNECTED && std::chrono::steady_clock::now() < endAt) {
        qnraw::Datagram more;
        if (!service->Receive(more, 100) || more.bytes.empty() || more.bytes[0] != QUILLON_CONNECT) continue;
        EXPECT_EQ(more.bytes, basic.bytes) << "a request after the basic one that differs";
        ASSERT_TRUE(Reply(*service, more, Connected(more.bytes, 0x2002, 0x6161, 12, 0)));
    }
    ASSERT_EQ(r.Last(), CS_CONNECTED);
    EXPECT_EQ(s->GetStatus(nullptr, nullptr), CS_CONNECTED);
}

// Replies are read only as far as they go: an error reply under 8 bytes
// and a reply to QUILLON_CONNECT under its length are ignored without a
// byte read past them (the bytes end at an unreadable page).
TEST_F(ClientTest, ShortRepliesAreIgnoredWithoutReadingPastThem) {
    Receiver& r = Rx();
    ClientSocket* s = AsClient(Open(u"Svc", u"PROCESS", r));
    ASSERT_NO_FATAL_FAILURE(ServeAds({{u"Svc/PROCESS", Ad(kServicePort)}}));
    qnraw::Datagram c;
    ASSERT_TRUE(Next(*service, QUILLON_CONNECT, c));
    MainSocket* m = MainSocket::Current();
    ASSERT_NE(m, nullptr);
    QXSockAddrIn from{};
    from.sin_family = int16(kQXAfInet);
    from.sin_port = c.from.sin_port;
    from.sin_addr.s_addr = c.from.sin_addr.s_addr;
    from.sin_port = htons(kServicePort);
    from.sin_addr.s_addr = peerAddress;
    std::vector<uint8_t> refusal{32, c.bytes[1], c.bytes[2], c.bytes[3], 0x01, 0x00, 0xBC, 0x8A};
    for (size_t n = 4; n < refusal.size(); ++n) {
        GuardedBytes g(refusal.data(), n);
        m->ProcessPacket(from, g.begin(), uint32_t(n));
    }
    std::vector<uint8_t> reply = Connected(c.bytes, 0x2002, 0x6161, 14, 0x40);
    for (size_t n = 4; n < reply.size(); ++n) {
        GuardedBytes g(reply.data(), n);
        m->ProcessPacket(from, g.begin(), uint32_t(n));
    }
    EXPECT_EQ(s->GetStatus(nullptr, nullptr), CS_CONNECTING);
    GuardedBytes whole(refusal);
    m->ProcessPacket(from, whole.begin(), uint32_t(refusal.size()));
    qnraw::Datagram basic;
    ASSERT_TRUE(Next(*service, QUILLON_CONNECT, basic));
    EXPECT_EQ(basic.bytes.size(), 15u) << "the whole refusal sends the basic form";
}

// The cache: the first table makes it ready and calls no browser; later
// ones replace the table, count and call every browser once; a lost
// subscription tells the browsers and waits for the next first table.
TEST_F(ClientTest, TheAdsCacheReplacesItsTableAndTellsItsBrowsers) {
    struct Browser final : QuillonBrowser {
        int32_t QueryInterface(const QnGuid&, void** out) override {
            *out = nullptr;
            return kQnENoInterface;
        }
        int32_t AddRef() override { return 2; }
        int32_t Release() override { return 1; }
        void ModCountChanged() override { ++changes; }
        void Lost(int32_t code) override { lost = code; }
        std::atomic<int> changes{0};
        std::atomic<int32_t> lost{0};
    } browser;
    Receiver& r = Rx();
    Open(u"Svc", u"PROCESS", r);
    MainSocket* m = MainSocket::Current();
    ServerAds* ads = nullptr;
    ASSERT_TRUE(Eventually([&] { return (ads = m->FindServerAds(wmachine)) != nullptr; }));
    EXPECT_EQ(ads->AddBrowser(&browser), 0);
    EXPECT_EQ(ads->AddBrowser(&browser), int32_t(0x80004005));
    std::vector<ProcessEntry> list;
    ProcessListRequest request{&list, nullptr};
    EXPECT_EQ(ads->ListProcessesWithin(&request, 50), int32_t(0x8ABC0009)) << "no table yet";
    ASSERT_NO_FATAL_FAILURE(ServeAds({{u"A/PROCESS", Ad(1)}, {u"B/CLASSADS", Ad(2)}}));
    ASSERT_TRUE(Eventually([&] { return ads->Ready(); }));
    EXPECT_EQ(ads->ChangeCount(), 0);
    EXPECT_EQ(browser.changes.load(), 0);
    EXPECT_EQ(ads->ListProcessesWithin(&request, 2000), 0);
    ASSERT_EQ(list.size(), 1u);
    EXPECT_EQ(std::u16string(list[0].name), u"A");
    FreeProcessEntries(list);
    uint16_t port = 0;
    EXPECT_EQ(ads->FindPort(u"quillonclassifieds", u"classads", &port), 0);
    EXPECT_EQ(port, htons(2343));

    SendTable({{u"C/PROCESS", Ad(3)}}, 1);
    ASSERT_TRUE(Eventually([&] { return browser.changes.load() == 1; }));
    EXPECT_EQ(ads->ChangeCount(), 1);
    EXPECT_EQ(ads->Table().Count(), 1u);
    EXPECT_EQ(ads->FindPort(u"c", u"process", &port), 0);
    EXPECT_EQ(port, htons(3));
    EXPECT_EQ(ads->FindPort(u"A", u"PROCESS", &port), int32_t(0x8ABC0005));

    ads->Status(CS_FAILED, int32_t(0x8ABC0010), 0);
    EXPECT_EQ(browser.lost.load(), int32_t(0x8ABC0010));
    EXPECT_FALSE(ads->Ready());
    pl::HANDLE abort = pl::CreateEventA(nullptr, pl::TRUE, pl::TRUE, nullptr);
    ProcessListRequest aborted{&list, &abort};
    EXPECT_EQ(ads->ListProcessesWithin(&aborted, 2000), int32_t(0x80004004));
    pl::CloseHandle(abort);
    ads->RemoveBrowser(&browser);
    ads->Release();
}

// Clean-up while a cache is still referenced returns within its bound; the
// manager goes when the last reference does.
TEST_F(ClientTest, CleanUpWithAReferencedCacheEndsInItsBound) {
    Receiver& r = Rx();
    Open(u"Svc", u"PROCESS", r);
    MainSocket* m = MainSocket::Current();
    ASSERT_NE(m, nullptr);
    ServerAds* held = m->GetServerAds(u"127.0.0.99");
    ASSERT_NE(held, nullptr);
    for (IQuillonSocket* s : sockets)
        s->Release();
    sockets.clear();
    EXPECT_FALSE(MainSocket::Shutdown(300)) << "the cache still holds the manager";
    EXPECT_EQ(MainSocket::Current(), nullptr);
    held->Release();
}

// A name lookup that waits until the test lets it go, and counts itself.
std::atomic<bool> gLookupGate{false};
std::atomic<int> gLookups{0};
QXHostEnt* QX_STDCALL GatedLookup(const char*) {
    ++gLookups;
    for (int i = 0; i < 2000 && !gLookupGate.load(); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    return nullptr;
}
std::atomic<uint32_t> gSeconds{1000};
uint32_t TestSeconds() {
    return gSeconds.load();
}

// A lookup that does not end bounds Resolve (0x8ABC0009); one that fails
// leaves 0x8ABC0008 and is not asked again within 60 seconds: the first call
// after it only reaps its thread, the next one asks again.
TEST_F(ClientTest, LookupsAreBoundedAndAFailedMachineWaitsAMinute) {
    QnSocketSeams gated = qntest::kEngineSockets;
    gated.gethostbyname = GatedLookup;
    qxtest::SeamScope<QnSocketSeams> scope(gQnSocketSeams, &gated);
    ServerAds::SetClockForTests(TestSeconds);
    gLookupGate = false;
    gLookups = 0;
    Receiver& r = Rx();
    Open(u"Svc", u"PROCESS", r); // starts the manager
    MainSocket* m = MainSocket::Current();
    ASSERT_NE(m, nullptr);
    ServerAds* ads = m->GetServerAds(u"nowhere.invalid");
    ASSERT_NE(ads, nullptr);
    ASSERT_TRUE(Eventually([&] { return gLookups.load() == 1; })) << gLookups.load();
    EXPECT_EQ(ads->ResolveWithin(50), int32_t(0x8ABC0009));
    ads->DoNameLookup(); // one is under way: nothing more
    gLookupGate = true;
    EXPECT_EQ(ads->ResolveWithin(20000), 0);
    EXPECT_EQ(ads->GetPeerAddress(), 0u);
    EXPECT_EQ(ads->GetLookupError(), int32_t(0x8ABC0008));
    gSeconds += 59;
    ads->DoNameLookup();
    gSeconds += 1;
    ads->DoNameLookup(); // reaps the ended lookup
    EXPECT_EQ(gLookups.load(), 1);
    ads->DoNameLookup();
    EXPECT_EQ(ads->ResolveWithin(20000), 0);
    EXPECT_EQ(gLookups.load(), 2);
    ads->Release();
    ServerAds::SetClockForTests(nullptr);
}

// Releasing the ends that use a subscribed cache destroys it, although its
// own subscription socket still referred to it.
TEST_F(ClientTest, ASubscribedCacheGoesWithItsLastOutsideReference) {
    Receiver& r = Rx();
    Open(u"Svc", u"PROCESS", r);
    ASSERT_NO_FATAL_FAILURE(ServeAds({{u"Svc/PROCESS", Ad(kServicePort)}}));
    MainSocket* m = MainSocket::Current();
    ServerAds* ads = m->FindServerAds(wmachine);
    ASSERT_NE(ads, nullptr);
    ASSERT_TRUE(Eventually([&] { return ads->Ready(); }));
    EXPECT_TRUE(ads->HasSubscription());
    ads->Release();
    for (IQuillonSocket* s : sockets)
        s->Release();
    sockets.clear();
    EXPECT_TRUE(Eventually([&] {
        ServerAds* a = m->FindServerAds(wmachine);
        if (a != nullptr) a->Release();
        return a == nullptr;
    }));
    EXPECT_TRUE(MainSocket::Shutdown(5000)) << "nothing holds the manager any more";
}

} // namespace
