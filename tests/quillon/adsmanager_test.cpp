// Ads managers on a real transport at 127.0.x.2:2343, driven by a raw peer at
// 127.0.x.3 that writes QUILLON_CONNECT as a client does: admission and its
// refusals, duplicates, a restarted client, the plain form, a private
// manager's any-key admission, the shared manager's lifetime, and a
// transport the socket layer lost (the RT proxy stopped) replaced.

#include <gtest/gtest.h>

#include <arpa/inet.h>

#include <atomic>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "quillon/adsmanager.h"
#include "quillon/buffer.h"
#include "quillon/mainsocket.h"
#include "quillon/qnmemoryseams.h"
#include "quillon/qnsystem.h"
#include "quillon_machine.h"
#include "tests/support/seam_scope.h"

namespace {

using qntest::Eventually;
using qntest::LE32;
using qntest::Machine;
using Bytes = std::vector<uint8_t>;

// The provider's receiver of one server end: the statuses it was told.
class EndReceiver final : public IQuillonSocketReceiver {
public:
    int32_t QueryInterface(const QnGuid&, void** out) override {
        *out = nullptr;
        return int32_t(0x80004002);
    }
    int32_t AddRef() override { return ++refs; }
    int32_t Release() override { return --refs; }
    void Receive(Buffer&) override {}
    void Status(int32_t status, int32_t error, int32_t) override {
        std::lock_guard<std::mutex> hold(lock);
        statuses.emplace_back(status, error);
    }
    bool Told(int32_t status, int32_t error) {
        std::lock_guard<std::mutex> hold(lock);
        for (auto& s : statuses)
            if (s.first == status && s.second == error) return true;
        return false;
    }
    std::atomic<int32_t> refs{1};
    std::mutex lock;
    std::vector<std::pair<int32_t, int32_t>> statuses;
};

class TestAd final : public IQnAdvertisement {
public:
    explicit TestAd(std::u16string key) : key(std::move(key)) {}
    int32_t AddRef() override { return ++refs; }
    int32_t Release() override { return --refs; }
    std::u16string Key() override { return key; }
    bool Withdrawn() override { return withdrawn; }
    int32_t Subscribe(IQuillonSocket* socket, IQuillonSocketReceiver** out) override {
        ++subscribes;
        *out = nullptr;
        if (subscribeCode != 0) return subscribeCode;
        if (!giveReceiver) return 0;
        // A provider keeps the end it serves: its last release ends it.
        socket->AddRef();
        std::lock_guard<std::mutex> hold(lock);
        sockets.push_back(socket);
        receiver.AddRef();
        *out = &receiver;
        return 0;
    }
    uint32_t DisconnectTimeoutMs() override { return 12000; }
    uint32_t PingValue() override { return 10000; }
    bool AddHost(uint32_t) override { return true; }
    void RemoveHost(uint32_t) override {}
    void ReleaseSockets() {
        std::lock_guard<std::mutex> hold(lock);
        for (IQuillonSocket* s : sockets)
            s->Release();
        sockets.clear();
    }

    std::u16string key;
    std::atomic<int32_t> refs{1};
    std::atomic<int> subscribes{0};
    std::atomic<bool> withdrawn{false};
    std::atomic<int32_t> subscribeCode{0};
    bool giveReceiver = true;
    EndReceiver receiver;
    std::mutex lock;
    std::vector<IQuillonSocket*> sockets;
};

void Text(Bytes& d, const std::string& t) {
    d.push_back(uint8_t(t.size() << 3));
    d.insert(d.end(), t.begin(), t.end());
    d.push_back(0);
}

Bytes Connect(bool extended, uint32_t socketId, uint32_t channelId, uint8_t mark, const std::string& name = "Ads",
              const std::string& service = "SVC") {
    Bytes d = {1, uint8_t(extended ? 0x40 : 0), 0x34, 0x12};
    for (Bytes part : {LE32(socketId), LE32(channelId)})
        d.insert(d.end(), part.begin(), part.end());
    d.insert(d.end(), {mark, 0, 0});
    if (!extended) return d;
    Text(d, name);
    Text(d, service);
    d.insert(d.end(), {0x02, 0x00, 0x00, 0x01, 0x01, 0x01});
    Text(d, "KQ");
    return d;
}

class AdsManagerTest : public Machine {
protected:
    // The next answer to a CONNECT (CONNECTED, DIST_DISCONNECT or ERROR);
    // pings and other channel traffic are passed over.
    bool Answer(Bytes* out) {
        for (int i = 0; i < 100; ++i) {
            qnraw::Datagram d;
            if (!peer->Receive(d, 10000)) return false;
            if (d.bytes.empty()) continue;
            const uint8_t c = d.bytes[0];
            if (c == QUILLON_CONNECTED || c == QUILLON_DIST_DISCONNECT || c == QUILLON_ERROR) {
                *out = d.bytes;
                return true;
            }
        }
        return false;
    }
    Bytes Ask(const Bytes& request) {
        Bytes out;
        EXPECT_TRUE(Send(request));
        EXPECT_TRUE(Answer(&out));
        return out;
    }
    // A request to the manager's transport, whatever its port: the answer
    // from that port, or nothing when none comes (what earlier transports
    // still send is passed over).
    Bytes AskAt(QuillonAdsManager* m, const Bytes& request) {
        RealSocket* transport = m->Transport();
        if (transport == nullptr) return {};
        const uint16_t port = transport->LocalPort();
        EXPECT_TRUE(peer->SendTo(engineAddress, ntohs(port), request));
        for (int i = 0; i < 100; ++i) {
            qnraw::Datagram d;
            if (!peer->Receive(d, 10000)) break;
            if (d.from.sin_port != port || d.bytes.empty()) continue;
            const uint8_t c = d.bytes[0];
            if (c == QUILLON_CONNECTED || c == QUILLON_DIST_DISCONNECT || c == QUILLON_ERROR) return d.bytes;
        }
        return {};
    }
    // Stops the RT proxy under m's transport, which gives its ends up with
    // the socket layer's error, and starts a new one.
    void LoseTheTransport(QuillonAdsManager* m, TestAd& ad) {
        RealSocket* lost = m->Transport();
        ASSERT_NE(lost, nullptr);
        StopProxy();
        ASSERT_TRUE(Eventually([&] { return lost->LossReported(); })) << "the transport did not hear of the loss";
        EXPECT_EQ(lost->ErrorState(), int32_t(0x80072742));
        EXPECT_TRUE(Eventually([&] { return ad.receiver.Told(IASTATUS_CE_DISCONNECTED, int32_t(0x80072742)); }))
            << "the server end was not told";
        ASSERT_NO_FATAL_FAILURE(StartProxy());
    }
    static Bytes Error(const Bytes& request, int32_t code) {
        Bytes e = {QUILLON_ERROR, request[1], request[2], request[3]};
        Bytes c = LE32(uint32_t(code));
        e.insert(e.end(), c.begin(), c.end());
        return e;
    }
    // An advertisement that outlives the test's body: a manager a failed
    // check left behind still reaches it until TearDown.
    TestAd& NewAd(const char16_t* key) { return ads.emplace_back(key); }
    std::deque<TestAd> ads;

    static uint32_t Id(const Bytes& reply) {
        return uint32_t(reply[4]) | uint32_t(reply[5]) << 8 | uint32_t(reply[6]) << 16 | uint32_t(reply[7]) << 24;
    }
};

uint64_t gMemory = 0;
uint64_t LowMemory() {
    return gMemory;
}
constexpr QnMemorySeams kLowMemory = {&LowMemory};

TEST_F(AdsManagerTest, RequestsAreAcceptedOnceAndRefusedWithTheirCodes) {
    TestAd ad(u"Ads/SVC");
    QuillonAdsManager* m = GetAdsManager(false, &ad, true);
    ASSERT_NE(m, nullptr);
    EXPECT_EQ(UniversalAdsManager::Current(), m);

    const Bytes first = Connect(true, 0x1001, 0xC1, 1);
    Bytes reply = Ask(first);
    ASSERT_EQ(reply.size(), 14u);
    EXPECT_EQ(Bytes(reply.begin(), reply.begin() + 4), (Bytes{QUILLON_CONNECTED, 0x40, 0x34, 0x12}));
    EXPECT_EQ(reply[12] | reply[13] << 8, 0x0101);
    const uint32_t serverId = Id(reply);
    EXPECT_TRUE(Eventually([&] { return ad.receiver.Told(IASTATUS_CE_CONNECTED, 0); }));

    // The same request again: the same end, no second subscription.
    reply = Ask(first);
    ASSERT_EQ(reply.size(), 14u);
    EXPECT_EQ(Id(reply), serverId);
    EXPECT_EQ(ad.subscribes.load(), 1);

    // Refusals on the known channel, each answered with its code.
    struct Row {
        const char* what;
        Bytes request;
        int32_t code;
        std::function<void()> before, after;
    };
    std::optional<qxtest::SeamScope<QnMemorySeams>> low;
    const Row rows[] = {
        {"unknown key", Connect(true, 0x1002, 0xC1, 0, "Other", "SVC"), kQnEFail, nullptr, nullptr},
        {"14 bytes", Bytes(first.begin(), first.begin() + 14), kQnErrMalformed, nullptr, nullptr},
        {"empty product",
         [&] {
             Bytes d(first.begin(), first.end() - 4);
             d.insert(d.end(), {0, 0});
             return d;
         }(),
         kQnEFail, nullptr, nullptr},
        {"withdrawn", Connect(true, 0x1003, 0xC1, 0), kQnEFail, [&] { ad.withdrawn = true; },
         [&] { ad.withdrawn = false; }},
        {"subscribe fails", Connect(true, 0x1004, 0xC1, 0), int32_t(0x80070005),
         [&] { ad.subscribeCode = int32_t(0x80070005); }, [&] { ad.subscribeCode = 0; }},
        {"no receiver", Connect(true, 0x1005, 0xC1, 0), kQnEFail, [&] { ad.giveReceiver = false; },
         [&] { ad.giveReceiver = true; }},
        {"low memory", Connect(true, 0x1006, 0xC1, 0), kQnEOutOfMemory,
         [&] {
             gMemory = kQnAdmitMinMemory - 1;
             low.emplace(gQnMemorySeams, &kLowMemory);
         },
         [&] { low.reset(); }},
    };
    for (const Row& row : rows) {
        if (row.before) row.before();
        EXPECT_EQ(Ask(row.request), Error(row.request, row.code)) << row.what;
        if (row.after) row.after();
    }

    // A restarted client (another channel id) without the new-channel mark:
    // the old channel is given up, its end told 0x8ABC0010, and the answer is
    // QUILLON_DIST_DISCONNECT for the new id.
    // (The given-up channel tells the peer too, for the old id.)
    ASSERT_TRUE(Send(Connect(true, 0x2001, 0xC2, 0)));
    std::vector<Bytes> disconnects;
    for (int i = 0; i < 2; ++i) {
        Bytes dd;
        ASSERT_TRUE(Answer(&dd));
        disconnects.push_back(dd);
    }
    auto DistDisconnect = [](uint32_t channel) {
        Bytes want = {QUILLON_DIST_DISCONNECT, 0, 0, 0};
        Bytes id = LE32(channel);
        want.insert(want.end(), id.begin(), id.end());
        return want;
    };
    EXPECT_EQ(disconnects, (std::vector<Bytes>{DistDisconnect(0xC1), DistDisconnect(0xC2)}));
    EXPECT_TRUE(Eventually([&] { return ad.receiver.Told(IASTATUS_CE_DISCONNECTED, kQnErrPeerGone); }));

    // With the mark set a new channel is made; the plain form names no key,
    // which the shared manager does not serve.
    reply = Ask(Connect(true, 0x3001, 0xC3, 1));
    ASSERT_EQ(reply.size(), 14u);
    EXPECT_NE(Id(reply), serverId);
    const Bytes plain = Connect(false, 0x3003, 0xC3, 0);
    EXPECT_EQ(Ask(plain), Error(plain, kQnEFail));

    m->RemoveAd(&ad);
    EXPECT_EQ(Ask(Connect(true, 0x3002, 0xC3, 0)), Error(Connect(true, 0x3002, 0xC3, 0), kQnEFail));
    ad.ReleaseSockets();
    m->ReleaseUser();
    EXPECT_EQ(UniversalAdsManager::Current(), nullptr);
    EXPECT_TRUE(Eventually([&] { return ad.refs.load() == 1; })) << "every reference on the ad is given back";
}

TEST_F(AdsManagerTest, APrivateManagerAcceptsAnyKeyAndTheSharedOneIsRemadeAfterItsLastUser) {
    TestAd mine(u"Mine/ONE");
    QuillonAdsManager* p = GetAdsManager(true, &mine, true);
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(UniversalAdsManager::Current(), nullptr);
    Bytes reply = Ask(Connect(true, 0x1001, 0xD1, 1, "Whatever", "ELSE"));
    ASSERT_EQ(reply.size(), 14u);
    EXPECT_EQ(reply[0], QUILLON_CONNECTED);
    EXPECT_EQ(mine.subscribes.load(), 1);
    // The plain form: 12 bytes, the flag byte kept.
    reply = Ask(Connect(false, 0x1002, 0xD1, 0));
    ASSERT_EQ(reply.size(), 12u);
    EXPECT_EQ(Bytes(reply.begin(), reply.begin() + 4), (Bytes{QUILLON_CONNECTED, 0, 0x34, 0x12}));
    EXPECT_EQ(mine.subscribes.load(), 2);
    mine.ReleaseSockets();
    p->RemoveAd(&mine);
    p->ReleaseUser();

    // Two users of the shared manager: the first release keeps it.
    TestAd a(u"A/S"), b(u"B/S");
    QuillonAdsManager* m1 = GetAdsManager(false, &a, false);
    ASSERT_NE(m1, nullptr);
    EXPECT_EQ(GetAdsManager(false, &b, false), m1);
    EXPECT_EQ(m1->Users(), 2);
    m1->RemoveAd(&b);
    m1->ReleaseUser();
    EXPECT_EQ(UniversalAdsManager::Current(), m1);
    m1->RemoveAd(&a);
    m1->ReleaseUser();
    EXPECT_EQ(UniversalAdsManager::Current(), nullptr);
    QuillonAdsManager* m2 = GetAdsManager(false, &a, false);
    ASSERT_NE(m2, nullptr);
    EXPECT_EQ(m2->Users(), 1);
    m2->RemoveAd(&a);
    m2->ReleaseUser();
    EXPECT_EQ(UniversalAdsManager::Current(), nullptr);
    for (TestAd* ad : {&mine, &a, &b})
        EXPECT_TRUE(Eventually([&] { return ad->refs.load() == 1; })) << ad->refs;
}

TEST_F(AdsManagerTest, ServerEndsAndChannelsAreBoundedAgainstAFlood) {
    TestAd ad(u"Ads/SVC");
    QuillonAdsManager* m = GetAdsManager(false, &ad, true);
    ASSERT_NE(m, nullptr);
    m->SetLimits(2, 1);
    for (uint32_t s = 1; s <= 2; ++s)
        ASSERT_EQ(Ask(Connect(true, s, 0xE1, s == 1)).size(), 14u) << s;
    EXPECT_EQ(m->LiveEnds(), 2u);
    const Bytes third = Connect(true, 3, 0xE1, 0);
    EXPECT_EQ(Ask(third), Error(third, kQnEOutOfMemory));
    EXPECT_EQ(ad.subscribes.load(), 2) << "the refused request reached no provider";

    // A second client address while the one channel allowed is in use.
    qnraw::Peer other(qnraw::Address(x, 4), 0);
    ASSERT_TRUE(other.Ok());
    const Bytes fromOther = Connect(true, 9, 0xF1, 1);
    ASSERT_TRUE(other.SendTo(engineAddress, qnraw::kPort, fromOther));
    Bytes answer;
    for (int i = 0; i < 100; ++i) {
        qnraw::Datagram d;
        ASSERT_TRUE(other.Receive(d, 10000));
        if (!d.bytes.empty() && d.bytes[0] == QUILLON_ERROR) {
            answer = d.bytes;
            break;
        }
    }
    EXPECT_EQ(answer, Error(fromOther, kQnEOutOfMemory));

    // Ends that go make room again.
    ad.ReleaseSockets();
    ASSERT_TRUE(Eventually([&] { return m->LiveEnds() == 0; }));
    const Bytes again = Connect(true, 4, 0xE1, 0);
    EXPECT_EQ(Ask(again).size(), 14u);
    ad.ReleaseSockets();
    m->RemoveAd(&ad);
    m->ReleaseUser();
    EXPECT_TRUE(Eventually([&] { return ad.refs.load() == 1; }));
}

TEST_F(AdsManagerTest, AWithdrawalIsBoundedWhenNoClassifiedsServiceAnswers) {
    TestAd ad(u"Ads/SVC");
    QuillonAdsManager* m = GetAdsManager(true, &ad, false);
    ASSERT_NE(m, nullptr);
    const uint8_t attributes[] = {1, 2, 3};
    // Nothing serves the classified ads on this machine: the withdrawal gives
    // up after its bounds and counts as done; a placement reports the failure.
    EXPECT_EQ(m->UnregisterService(u"Ads", u"SVC", u"KQ", u"1.0", attributes, 3), 0);
    EXPECT_NE(m->RegisterService(u"Ads", u"SVC", u"KQ", u"1.0", attributes, 3, 300), 0);
    m->RemoveAd(&ad);
    m->ReleaseUser();
    MainSocket::Shutdown();
    EXPECT_TRUE(Eventually([&] { return ad.refs.load() == 1; }));
}

} // namespace

namespace {

// The RT proxy stops under an ads manager's transport and a new one starts:
// the next operation that needs the transport (a placement; an
// advertisement joining the shared manager) puts a new transport in place
// of the lost one, on the same port (the placed ads name it), and a client
// connects through it. Nothing is made anew by the owner: the manager stays
// the same.
TEST_F(AdsManagerTest, AfterALostTransportTheNextOperationServesThroughANewOne) {
    struct Row {
        const char* what;
        bool privateManager;
        bool wellKnown;
    };
    const Row rows[] = {{"a private manager on the well-known port, at a placement", true, true},
                        {"the shared manager on any port, as an advertisement joins", false, false}};
    uint32_t channel = 0x100;
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        TestAd& ad = NewAd(u"Ads/SVC");
        TestAd& joining = NewAd(u"Join/SVC");
        QuillonAdsManager* m = GetAdsManager(row.privateManager, &ad, row.wellKnown);
        ASSERT_NE(m, nullptr);
        RealSocket* lost = m->Transport();
        const uint16_t port = lost->LocalPort();
        ASSERT_EQ(AskAt(m, Connect(true, 0x1001, ++channel, 1)).size(), 14u);
        ASSERT_NO_FATAL_FAILURE(LoseTheTransport(m, ad));

        if (row.privateManager) {
            // No classified-ads service runs here (the manager on port 2343
            // takes the placement's connection itself, and its provider never
            // answers): the placement fails, but only after the transport was
            // replaced.
            EXPECT_NE(m->RegisterService(u"Ads", u"SVC", u"KQ", u"1.0", nullptr, 0, 300), 0);
        } else {
            EXPECT_EQ(GetAdsManager(false, &joining, false), m);
        }
        RealSocket* now = m->Transport();
        ASSERT_NE(now, lost) << "the lost transport is still in place";
        EXPECT_EQ(now->ErrorState(), 0);
        EXPECT_EQ(now->LocalPort(), port) << "the new transport took another port";

        // A client (it restarted: a new channel) connects through the new
        // transport and the provider serves it.
        const int served = ad.subscribes.load();
        const Bytes reply = AskAt(m, Connect(true, 0x1002, ++channel, 1));
        ASSERT_EQ(reply.size(), 14u);
        EXPECT_EQ(reply[0], QUILLON_CONNECTED);
        EXPECT_EQ(ad.subscribes.load(), served + 1);

        ad.ReleaseSockets();
        if (!row.privateManager) {
            m->RemoveAd(&joining);
            m->ReleaseUser();
        }
        m->RemoveAd(&ad);
        m->ReleaseUser();
        EXPECT_EQ(UniversalAdsManager::Current(), nullptr);
        MainSocket::Shutdown();
        for (TestAd* a : {&ad, &joining})
            EXPECT_TRUE(Eventually([&] { return a->refs.load() == 1; })) << "every reference on the ad is given back";
    }
}

// While the library's last clean-up waits for its threads (the lost
// transport's among them), an advertisement joining the shared manager
// makes no transport in place of the lost one; the next one after it does.
TEST_F(AdsManagerTest, NoNewTransportIsMadeWhileTheLibrarysCleanUpWaits) {
    TestAd& ad = NewAd(u"Ads/SVC");
    TestAd& during = NewAd(u"During/SVC");
    TestAd& after = NewAd(u"After/SVC");
    QuillonAdsManager* m = GetAdsManager(false, &ad, true);
    ASSERT_NE(m, nullptr);
    RealSocket* lost = m->Transport();
    ASSERT_EQ(AskAt(m, Connect(true, 0x1001, 0x201, 1)).size(), 14u);
    ASSERT_NO_FATAL_FAILURE(LoseTheTransport(m, ad));

    // The clean-up below is the last: the library runs on one start.
    if (QnStartupSnapshot().uses == 0) {
        ASSERT_TRUE(QuillonSocketStartup());
    }
    ASSERT_EQ(QnStartupSnapshot().uses, 1u);
    std::atomic<bool> done{false};
    std::thread cleanup([&] {
        QuillonSocketCleanupWithin(4000);
        done = true;
    });
    ASSERT_TRUE(Eventually([] { return QnCleanupUnderWay(); }, 4000));
    EXPECT_EQ(GetAdsManager(false, &during, false), m);
    EXPECT_EQ(m->Transport(), lost);
    const bool stillWaiting = !done.load();
    cleanup.join();
    EXPECT_TRUE(stillWaiting) << "the clean-up ended before the advertisement joined: nothing was shown";
    EXPECT_FALSE(QnCleanupUnderWay());

    EXPECT_EQ(GetAdsManager(false, &after, false), m);
    RealSocket* now = m->Transport();
    EXPECT_NE(now, lost);
    EXPECT_EQ(now->ErrorState(), 0);
    EXPECT_EQ(AskAt(m, Connect(true, 0x1002, 0x202, 1)).size(), 14u);

    ad.ReleaseSockets();
    for (TestAd* a : {&ad, &during, &after}) {
        m->RemoveAd(a);
        m->ReleaseUser();
    }
    EXPECT_EQ(UniversalAdsManager::Current(), nullptr);
    for (TestAd* a : {&ad, &during, &after})
        EXPECT_TRUE(Eventually([&] { return a->refs.load() == 1; }));
}

} // namespace
