// The classified-ads server and advertisements on a real machine: the server
// in the test process at 127.0.x.2:2343 (through the RT proxy), local
// services and clients through the library's own client ends, and a raw peer
// at 127.0.x.3 playing another machine, datagram by datagram.

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <deque>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <vector>

#include "platform/sync.h"
#include "quillon/broadcastsocket.h"
#include "quillon/buffer.h"
#include "quillon/classifieds.h"
#include "quillon/mainsocket.h"
#include "quillon/masterserver.h"
#include "quillon/packedstring.h"
#include "quillon/qnglobals.h"
#include "quillon/quillonad.h"
#include "quillon/uniqueid.h"
#include "quillon/vardata.h"
#include "quillon_machine.h"

namespace {

using qntest::Eventually;
using qntest::LE32;
using qntest::Machine;
using Bytes = std::vector<uint8_t>;

uint32_t Get32(const Bytes& d, size_t at) {
    return uint32_t(d[at]) | uint32_t(d[at + 1]) << 8 | uint32_t(d[at + 2]) << 16 | uint32_t(d[at + 3]) << 24;
}

Bytes ToBytes(const Buffer& b) {
    return b.Size() == 0 ? Bytes() : Bytes(b.Data(), b.Data() + b.Size());
}

Bytes Error(int32_t code) {
    Bytes e{0xFF};
    for (uint8_t b : LE32(uint32_t(code)))
        e.push_back(b);
    return e;
}

// A request carrying one ad.
Bytes AdRequest(uint8_t command, const std::u16string& name, const std::u16string& service, uint16_t port,
                const Bytes& data = {}) {
    Buffer b;
    b.Append(&command, 1);
    WriteAdRecord(b, name, service, AdEntry(port, u"KQ", u"1.0", data.empty() ? nullptr : data.data(), data.size()));
    return ToBytes(b);
}

Bytes Packed(const std::string& text) {
    Buffer b;
    PackedString(text.c_str()).AppendTo(b);
    return ToBytes(b);
}

// A provider: one receiver per server end, told of host-table changes.
class Provider final : public IQuillonPublisher {
public:
    class End final : public IQuillonSocketReceiver {
    public:
        int32_t QueryInterface(const QnGuid&, void** out) override {
            *out = nullptr;
            return kQnENoInterface;
        }
        int32_t AddRef() override { return ++refs; }
        int32_t Release() override { return --refs; }
        void Receive(Buffer&) override {}
        void Status(int32_t, int32_t, int32_t) override {}
        std::atomic<int32_t> refs{1};
    };
    int32_t QueryInterface(const QnGuid&, void** out) override {
        *out = nullptr;
        return kQnENoInterface;
    }
    int32_t AddRef() override { return ++refs; }
    int32_t Release() override { return --refs; }
    int32_t NewReceiver(IQuillonSocket* socket, IQuillonSocketReceiver** out) override {
        socket->AddRef();
        {
            std::lock_guard<std::mutex> hold(lock);
            sockets.push_back(socket);
        }
        end.AddRef();
        *out = &end;
        ++subscribes;
        return 0;
    }
    int32_t HostsChanged(IHosts* hosts) override {
        std::lock_guard<std::mutex> hold(lock);
        std::vector<uint32_t> list;
        uint32_t a = 0;
        for (uint16_t i = 0; hosts != nullptr && hosts->Get(i, &a); ++i)
            list.push_back(a);
        hostLists.push_back(list);
        return 0;
    }
    void ReleaseSockets() {
        std::lock_guard<std::mutex> hold(lock);
        for (IQuillonSocket* s : sockets)
            s->Release();
        sockets.clear();
    }
    std::vector<std::vector<uint32_t>> HostLists() {
        std::lock_guard<std::mutex> hold(lock);
        return hostLists;
    }
    std::atomic<int32_t> refs{1};
    std::atomic<int> subscribes{0};
    End end;
    std::mutex lock;
    std::vector<IQuillonSocket*> sockets;
    std::vector<std::vector<uint32_t>> hostLists;
};

// A client end's receiver: every message in arrival order.
class Collector final : public IQuillonSocketReceiver {
public:
    int32_t QueryInterface(const QnGuid&, void** out) override {
        *out = nullptr;
        return kQnENoInterface;
    }
    int32_t AddRef() override { return ++refs; }
    int32_t Release() override { return --refs; }
    void Receive(Buffer& m) override {
        std::lock_guard<std::mutex> hold(lock);
        messages.push_back(ToBytes(m));
    }
    void Status(int32_t, int32_t, int32_t) override {}
    size_t Count() {
        std::lock_guard<std::mutex> hold(lock);
        return messages.size();
    }
    Bytes At(size_t i) {
        std::lock_guard<std::mutex> hold(lock);
        return i < messages.size() ? messages[i] : Bytes();
    }
    Bytes Last() {
        std::lock_guard<std::mutex> hold(lock);
        return messages.empty() ? Bytes() : messages.back();
    }
    std::atomic<int32_t> refs{1};
    std::mutex lock;
    std::vector<Bytes> messages;
};

class ClassifiedsTest : public Machine {
protected:
    void SetUp() override {
        Machine::SetUp();
        if (HasFatalFailure()) return;
        QnSetAdvertiseWait(10000);
        ASSERT_EQ(CreateQuillonClassifieds(&server), 0);
        ASSERT_NE(server, nullptr);
        own = static_cast<QuillonClassifieds*>(server);
    }
    void TearDown() override {
        for (IQuillonSocket* s : ends)
            s->Release();
        ends.clear();
        if (server != nullptr) server->Release();
        MainSocket::Shutdown();
        QnSetAdvertiseWait(pl::INFINITE);
        Machine::TearDown();
    }

    // A client end of this machine to the server, answering by Receive.
    IQuillonSocket* Open(IQuillonSocketReceiver* receiver = nullptr) {
        IQuillonSocket* s = nullptr;
        EXPECT_EQ(
            NewQuillonClientSocket(nullptr, GetHostMachineName(), kQnClassAdsName, kQnClassAdsService, receiver, &s),
            0);
        if (s != nullptr) ends.push_back(s);
        return s;
    }
    static bool Post(IQuillonSocket* s, const Bytes& request) {
        Buffer b;
        b.Append(request.data(), uint32_t(request.size()));
        return s->Send(b, 10000) == 0;
    }
    static bool Next(IQuillonSocket* s, Bytes* out) {
        Buffer reply;
        if (s->Receive(reply, 10000) != 0) return false;
        *out = ToBytes(reply);
        return true;
    }
    static Bytes Ask(IQuillonSocket* s, const Bytes& request) {
        Buffer b;
        if (!request.empty()) b.Append(request.data(), uint32_t(request.size()));
        EXPECT_EQ(s->Send(b, 10000), 0);
        Bytes out;
        EXPECT_TRUE(Next(s, &out));
        return out;
    }
    // The ad of name/service as FIND_AD_CMD answers it.
    AdEntry Find(IQuillonSocket* s, const std::u16string& name, const std::u16string& service) {
        Bytes reply = Ask(s, AdRequest(FIND_AD_CMD, name, service, 0));
        AdEntry e;
        if (reply.empty() || reply[0] != FIND_AD_RSP) return e;
        const uint8_t* p = reply.data() + 1;
        std::u16string n, v;
        EXPECT_TRUE(ReadAdRecord(&p, reply.data() + reply.size(), &n, &v, &e));
        return e;
    }
    // The server's own transport replaced by one without errors after the
    // loss of lost (waited for up to 30 s).
    bool TransportReplaced(RealSocket* lost) {
        return Eventually(
            [&] {
                RealSocket* now = own->OwnAd()->Manager()->Transport();
                return now != lost && now->ErrorState() == 0;
            },
            30000);
    }

    IQuillonClassifieds* server = nullptr;
    QuillonClassifieds* own = nullptr;
    // Receivers outlive the ends, which TearDown releases.
    std::deque<Collector> collectors;
    std::vector<IQuillonSocket*> ends;
};

// The raw peer as a client on another machine: connects to the server's
// port and exchanges messages in the base format (12-byte headers).
class RawClient {
public:
    RawClient(qnraw::Peer& peer, in_addr_t server, uint16_t port = 2343) : mPeer(peer), mServer(server), mPort(port) {}
    bool Connect(const std::string& name = "QuillonClassifieds", const std::string& service = "CLASSADS") {
        Bytes c = {QUILLON_CONNECT, 0x40, 0x21, 0x43};
        for (Bytes part : {LE32(mSocket), LE32(mChannel)})
            c.insert(c.end(), part.begin(), part.end());
        c.insert(c.end(), {1, 0, 0});
        for (const std::string& t : {name, service}) {
            Bytes p = Packed(t);
            c.insert(c.end(), p.begin(), p.end());
        }
        c.insert(c.end(), {0x01, 0x00, 0x00, 0x01});
        Bytes kq = Packed("KQ");
        c.insert(c.end(), kq.begin(), kq.end());
        if (!mPeer.SendTo(mServer, mPort, c)) return false;
        for (int i = 0; i < 100; ++i) {
            qnraw::Datagram d;
            if (!mPeer.Receive(d, 10000)) return false;
            if (d.bytes.size() >= 12 && d.bytes[0] == QUILLON_CONNECTED) {
                mServerSocket = Get32(d.bytes, 4);
                return true;
            }
            if (!d.bytes.empty() && d.bytes[0] == QUILLON_ERROR) return false;
        }
        return false;
    }
    // One request, and the next message for this client (acknowledged).
    bool Ask(const Bytes& payload, Bytes* reply) {
        Bytes m{QUILLON_MESSAGE, 0x06, uint8_t(mTsn), uint8_t(mTsn >> 8), 10, 0, 0xFF, 0xFF};
        ++mTsn;
        for (uint8_t b : LE32(mServerSocket))
            m.push_back(b);
        m.insert(m.end(), payload.begin(), payload.end());
        if (!mPeer.SendTo(mServer, mPort, m)) return false;
        for (int i = 0; i < 200; ++i) {
            qnraw::Datagram d;
            if (!mPeer.Receive(d, 10000)) return false;
            if (d.bytes.size() < 12 || d.bytes[0] != QUILLON_MESSAGE || Get32(d.bytes, 8) != mSocket) continue;
            const uint16_t tsn = uint16_t(d.bytes[2] | d.bytes[3] << 8);
            mPeer.SendTo(mServer, mPort, {QUILLON_MSG_ACK, 0, d.bytes[2], d.bytes[3], 10, 0});
            if (mSeen && int16_t(tsn - mLastIn) <= 0) continue;
            mSeen = true;
            mLastIn = tsn;
            reply->assign(d.bytes.begin() + 12, d.bytes.end());
            return true;
        }
        return false;
    }

private:
    qnraw::Peer& mPeer;
    in_addr_t mServer;
    uint16_t mPort;
    uint32_t mSocket = 0x7701;
    uint32_t mChannel = 0x7702;
    uint32_t mServerSocket = 0;
    uint16_t mTsn = 0;
    uint16_t mLastIn = 0;
    bool mSeen = false;
};

// Each request answered once, by its code: places and pulls in any letter
// case, finds, the machine list, announcements, and every failure code.
TEST_F(ClassifiedsTest, RequestsAreAnsweredByTheirCodes) {
    IQuillonSocket* s = Open();
    ASSERT_NE(s, nullptr);
    const Bytes data{7, 8, 9};
    struct Row {
        const char* what;
        Bytes request;
        Bytes reply;
    } rows[] = {
        {"place", AdRequest(PLACE_AD_CMD, u"Svc", u"PROCESS", 0x1111, data), {PLACE_AD_RSP}},
        {"place again, other case", AdRequest(PLACE_AD_CMD, u"SVC", u"process", 0x2222, data), {PLACE_AD_RSP}},
        {"pull with another port", AdRequest(PULL_AD_CMD, u"svc", u"Process", 0x1111), Error(0x8ABC0005)},
        {"find a missing ad", AdRequest(FIND_AD_CMD, u"None", u"PROCESS", 0), Error(0x8ABC0005)},
        {"place cut short", Bytes{PLACE_AD_CMD, 'S', 0, 'v'}, Error(0x80070057)},
        {"find cut short", Bytes{FIND_AD_CMD, 'S', 0}, Error(0x80070057)},
        {"command 0", Bytes{0x00}, Error(0x80004001)},
        {"command 17", Bytes{17}, Error(0x80004001)},
        {"probe", Bytes{PROBE_CMD}, Bytes{0xFE, 0x00, 0x01}},
        {"unsubscribe", Bytes{UNSUBSCRIBE_CMD}, Bytes{UNSUBSCRIBE_RSP}},
        {"shenanigans",
         [] {
             Bytes b{SHENANIGANS_CMD};
             Bytes n = Packed("10.1.2.3");
             b.insert(b.end(), n.begin(), n.end());
             return b;
         }(),
         Bytes{SHENANIGANS_RSP}},
        {"shenanigans without a name", Bytes{SHENANIGANS_CMD}, Bytes{SHENANIGANS_RSP}},
        {"remove me", Bytes{REMOVEME_CMD, uint8_t(30 << 3), 'x'}, Bytes{REMOVEME_RSP}},
    };
    for (const Row& row : rows)
        EXPECT_EQ(Ask(s, row.request), row.reply) << row.what;
    // One ad under the key, the later one.
    EXPECT_EQ(own->AdCount(), 1u);
    AdEntry found = Find(s, u"svc", u"PROCESS");
    EXPECT_EQ(found.port, 0x2222);
    EXPECT_EQ(found.attributes, data);
    // Placed twice, pulled once: the machine has no process left.
    EXPECT_EQ(own->MachineFlags() & kQnMachineHasProcess, kQnMachineHasProcess);
    EXPECT_EQ(Ask(s, AdRequest(PULL_AD_CMD, u"Svc", u"PROCESS", 0x2222)), Bytes{PULL_AD_RSP});
    EXPECT_EQ(own->AdCount(), 0u);
    EXPECT_EQ(own->MachineFlags() & kQnMachineHasProcess, 0u);
}

// The machine list: this machine's own entry; QUERY_RSP carries -1,
// ANNOUNCE_CMD an interval of 900 to 4500 s, or 0 for a name that is absent
// or runs past the request.
TEST_F(ClassifiedsTest, TheMachineListAndAnnouncements) {
    IQuillonSocket* s = Open();
    ASSERT_NE(s, nullptr);
    const std::string machine(GetHostMachineName(),
                              GetHostMachineName() + std::char_traits<char16_t>::length(GetHostMachineName()));
    Bytes entry = Packed(machine);
    for (uint8_t b : LE32(0))
        entry.push_back(b);
    Bytes list = LE32(uint32_t(entry.size()));
    list.insert(list.end(), entry.begin(), entry.end());

    Bytes query{QUERY_RSP, 0xFF, 0xFF, 0xFF, 0xFF};
    query.insert(query.end(), list.begin(), list.end());
    EXPECT_EQ(Ask(s, {QUERY_CMD}), query);
    Bytes refresh{REFRESH_RSP};
    refresh.insert(refresh.end(), list.begin(), list.end());
    EXPECT_EQ(Ask(s, {REFRESH_CMD}), refresh);

    Bytes announce{ANNOUNCE_CMD};
    Bytes name = Packed("10.9.8.7");
    announce.insert(announce.end(), name.begin(), name.end());
    for (uint8_t b : LE32(1))
        announce.push_back(b);
    for (int i = 0; i < 5; ++i) {
        Bytes r = Ask(s, announce);
        ASSERT_GE(r.size(), 5u);
        EXPECT_EQ(r[0], QUERY_RSP);
        const int32_t interval = int32_t(Get32(r, 1));
        EXPECT_GE(interval, 900);
        EXPECT_LE(interval, 4500);
        EXPECT_EQ(Bytes(r.begin() + 5, r.end()), list);
    }
    struct Row {
        const char* what;
        Bytes request;
    } absent[] = {
        {"no name", {ANNOUNCE_CMD}},
        {"empty name", {ANNOUNCE_CMD, 0, 0, 0, 0, 1, 0, 0, 0}},
        {"name longer than the request", {ANNOUNCE_CMD, uint8_t(20 << 3), 'a', 'b'}},
        {"two-byte header cut", {ANNOUNCE_CMD, 0x04}},
        {"invalid header", {ANNOUNCE_CMD, 0x1C, 'a', 0}},
    };
    for (const Row& row : absent) {
        Bytes r = Ask(s, row.request);
        ASSERT_GE(r.size(), 5u) << row.what;
        EXPECT_EQ(Get32(r, 1), 0u) << row.what;
    }
}

// Capability flags: two process ads keep bit 0 until the second is pulled;
// KARNHOLD and TimeSync set and clear bits 1 and 2.
TEST_F(ClassifiedsTest, CapabilityFlagsFollowTheAds) {
    IQuillonSocket* s = Open();
    ASSERT_NE(s, nullptr);
    struct Row {
        uint8_t command;
        const char16_t* name;
        const char16_t* service;
        uint32_t flags;
    } rows[] = {
        {PLACE_AD_CMD, u"A", u"PROCESS", 1}, {PLACE_AD_CMD, u"B", u"Process", 1},  {PULL_AD_CMD, u"A", u"PROCESS", 1},
        {PULL_AD_CMD, u"B", u"PROCESS", 0},  {PLACE_AD_CMD, u"K", u"karnhold", 2}, {PLACE_AD_CMD, u"T", u"TIMESYNC", 6},
        {PULL_AD_CMD, u"K", u"KARNHOLD", 4}, {PULL_AD_CMD, u"T", u"TimeSync", 0},  {PLACE_AD_CMD, u"O", u"OTHER", 0},
    };
    for (const Row& row : rows) {
        const Bytes want{uint8_t(row.command == PLACE_AD_CMD ? PLACE_AD_RSP : PULL_AD_RSP)};
        EXPECT_EQ(Ask(s, AdRequest(row.command, row.name, row.service, 0x3333)), want);
        EXPECT_EQ(own->MachineFlags(), row.flags) << std::string(row.name, row.name + 1);
    }
}

// A subscriber gets the table at subscribing and after every change; after
// unsubscribing it gets nothing more. Subscribers take their messages as they
// come (a client end's unread message holds back its channel).
TEST_F(ClassifiedsTest, SubscribersGetTheTableAfterEveryChange) {
    Collector& ra = collectors.emplace_back();
    Collector& rc = collectors.emplace_back();
    IQuillonSocket* a = Open(&ra);
    IQuillonSocket* b = Open();
    IQuillonSocket* c = Open(&rc);
    ASSERT_TRUE(a != nullptr && b != nullptr && c != nullptr);
    ASSERT_TRUE(Post(a, {SUBSCRIBE_CMD}));
    ASSERT_TRUE(Eventually([&] { return ra.Count() == 1; }));
    EXPECT_EQ(ra.At(0), Bytes{ALL_ADS_RSP});
    EXPECT_EQ(Ask(b, AdRequest(PLACE_AD_CMD, u"One", u"SVC", 0x1234)), Bytes{PLACE_AD_RSP});
    Bytes table{ALL_ADS_RSP};
    Bytes one = AdRequest(0, u"One", u"SVC", 0x1234);
    table.insert(table.end(), one.begin() + 1, one.end());
    ASSERT_TRUE(Eventually([&] { return ra.Last() == table; }));

    ASSERT_TRUE(Post(a, {UNSUBSCRIBE_CMD}));
    ASSERT_TRUE(Eventually([&] { return ra.Last() == Bytes{UNSUBSCRIBE_RSP}; }));
    const size_t seen = ra.Count();
    ASSERT_TRUE(Post(c, {SUBSCRIBE_CMD}));
    ASSERT_TRUE(Eventually([&] { return rc.Count() == 1; }));
    EXPECT_EQ(rc.At(0), table);
    // Two changes (their tables may be one): c gets the last state; a, no
    // longer subscribed, gets nothing until the answer to its probe.
    EXPECT_EQ(Ask(b, AdRequest(PLACE_AD_CMD, u"Two", u"SVC", 0x1235)), Bytes{PLACE_AD_RSP});
    EXPECT_EQ(Ask(b, AdRequest(PULL_AD_CMD, u"Two", u"SVC", 0x1235)), Bytes{PULL_AD_RSP});
    ASSERT_TRUE(Eventually([&] { return rc.Count() >= 2 && rc.Last() == table; }));
    ASSERT_TRUE(Post(a, {PROBE_CMD}));
    ASSERT_TRUE(Eventually([&] { return ra.Count() > seen; }));
    EXPECT_EQ(ra.At(seen), (Bytes{0xFE, 0x00, 0x01}));
}

// Another machine: its place and pull are refused with 0x8ABC0003 and change
// nothing; it may find, query and probe; an empty message is 0x8ABC0001.
TEST_F(ClassifiedsTest, AnotherMachineMayNotPlaceOrPull) {
    IQuillonSocket* s = Open();
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(Ask(s, AdRequest(PLACE_AD_CMD, u"Here", u"SVC", 0x4444)), Bytes{PLACE_AD_RSP});
    RawClient raw(*peer, engineAddress);
    ASSERT_TRUE(raw.Connect());
    struct Row {
        const char* what;
        Bytes request;
        Bytes reply;
    } rows[] = {
        {"place", AdRequest(PLACE_AD_CMD, u"There", u"SVC", 0x5555), Error(0x8ABC0003)},
        {"pull", AdRequest(PULL_AD_CMD, u"Here", u"SVC", 0x4444), Error(0x8ABC0003)},
        {"empty", Bytes{}, Error(0x8ABC0001)},
        {"probe", Bytes{PROBE_CMD}, Bytes{0xFE, 0x00, 0x01}},
        {"find", AdRequest(FIND_AD_CMD, u"here", u"svc", 0),
         [] {
             Bytes b = AdRequest(FIND_AD_RSP, u"here", u"svc", 0x4444);
             return b;
         }()},
    };
    for (const Row& row : rows) {
        Bytes reply;
        ASSERT_TRUE(raw.Ask(row.request, &reply)) << row.what;
        EXPECT_EQ(reply, row.reply) << row.what;
    }
    EXPECT_EQ(own->AdCount(), 1u);
}

// Every cut of each golden request and a bounded run of mutations: each is
// answered exactly once (the next probe's answer follows it directly).
TEST_F(ClassifiedsTest, CutAndMutatedRequestsAreAnsweredOnce) {
    IQuillonSocket* s = Open();
    ASSERT_NE(s, nullptr);
    Bytes announce{ANNOUNCE_CMD};
    Bytes name = Packed("10.9.8.7");
    announce.insert(announce.end(), name.begin(), name.end());
    announce.insert(announce.end(), {1, 0, 0, 0});
    Bytes shenanigans{SHENANIGANS_CMD};
    shenanigans.insert(shenanigans.end(), name.begin(), name.end());
    Bytes removeMe{REMOVEME_CMD};
    removeMe.insert(removeMe.end(), name.begin(), name.end());
    const Bytes golden[] = {
        AdRequest(PLACE_AD_CMD, u"Cut", u"SVC", 0x1010, {1, 2, 3}),
        AdRequest(PULL_AD_CMD, u"Cut", u"SVC", 0x1010, {1, 2, 3}),
        AdRequest(FIND_AD_CMD, u"Cut", u"SVC", 0),
        announce,
        shenanigans,
        removeMe,
    };
    auto once = [&](const Bytes& request) {
        Bytes reply = Ask(s, request);
        EXPECT_FALSE(reply.empty());
        return Ask(s, {PROBE_CMD}) == Bytes{0xFE, 0x00, 0x01};
    };
    for (const Bytes& g : golden)
        for (size_t n = 1; n <= g.size(); ++n)
            ASSERT_TRUE(once(Bytes(g.begin(), g.begin() + n))) << "cut at " << n;
    std::mt19937 random(91);
    for (int i = 0; i < 60; ++i) {
        Bytes m = golden[i % 6];
        for (int k = 0; k < 3; ++k)
            m[1 + random() % (m.size() - 1)] = uint8_t(random());
        ASSERT_TRUE(once(m)) << "mutation " << i;
    }
}

// A second server on this machine cannot have port 2343.
TEST_F(ClassifiedsTest, ASecondServerOnTheMachineFails) {
    IQuillonClassifieds* second = reinterpret_cast<IQuillonClassifieds*>(this);
    EXPECT_EQ(CreateQuillonClassifieds(&second), int32_t(0x80004005));
    EXPECT_EQ(second, reinterpret_cast<IQuillonClassifieds*>(this));
}

// A 1001-byte datagram at port 2343 changes nothing: a place afterwards is
// answered.
TEST_F(ClassifiedsTest, AnOversizedDatagramIsPassedOver) {
    ASSERT_TRUE(Send(Bytes(1001, 0x10)));
    IQuillonSocket* s = Open();
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(Ask(s, AdRequest(PLACE_AD_CMD, u"After", u"SVC", 0x6060)), Bytes{PLACE_AD_RSP});
}

// An advertisement places its ad for its own transport's port with its data;
// an alias shares the port; releasing it pulls it.
TEST_F(ClassifiedsTest, AnAdvertisementIsPlacedWithItsPortAndPulledAtRelease) {
    IQuillonSocket* s = Open();
    ASSERT_NE(s, nullptr);
    Provider provider;
    const uint8_t data[] = {5, 6};
    IQuillonAd* ad = nullptr;
    ASSERT_EQ(AdvertiseQuillonService(u"Svc", u"PROCESS", u"KQ", u"2.0", data, 2, &provider, &ad), 0);
    ASSERT_NE(ad, nullptr);
    void* object = nullptr;
    ASSERT_EQ(ad->QueryInterface(QuillonAd::kIid, &object), 0);
    auto* qad = static_cast<QuillonAd*>(object);
    const uint16_t port = qad->Manager()->Transport()->LocalPort();
    qad->Release();
    AdEntry e = Find(s, u"Svc", u"PROCESS");
    EXPECT_EQ(e.port, port);
    EXPECT_EQ(e.product, u"KQ");
    EXPECT_EQ(e.version, u"2.0");
    EXPECT_EQ(e.attributes, (Bytes{5, 6}));
    EXPECT_EQ(own->MachineFlags() & kQnMachineHasProcess, kQnMachineHasProcess);
    ASSERT_EQ(AdvertiseQuillonAlias(ad, u"Other", u"ALIAS", u"KQ", u"2.0", nullptr, 0), 0);
    EXPECT_EQ(Find(s, u"other", u"alias").port, port);
    EXPECT_EQ(ad->Unregister(u"Other", u"ALIAS", u"KQ", u"2.0", nullptr, 0), 0);
    EXPECT_EQ(Ask(s, AdRequest(FIND_AD_CMD, u"Other", u"ALIAS", 0)), Error(0x8ABC0005));

    // A client of this machine reaches the service; the provider serves it.
    IQuillonSocket* client = nullptr;
    ASSERT_EQ(NewQuillonClientSocket(nullptr, GetHostMachineName(), u"Svc", u"PROCESS", nullptr, &client), 0);
    ends.push_back(client);
    ASSERT_TRUE(Eventually([&] { return provider.subscribes.load() == 1; }));
    // The provider's receiver is made before the manager lists the socket.
    EXPECT_TRUE(Eventually([&] {
        IQuillonSockets* list = nullptr;
        if (ad->GetSockets(&list) != 0 || list == nullptr) return false;
        const bool one = list->Count() == 1;
        list->Release();
        return one;
    }));

    EXPECT_EQ(ad->Release(), 0);
    EXPECT_EQ(Ask(s, AdRequest(FIND_AD_CMD, u"Svc", u"PROCESS", 0)), Error(0x8ABC0005));
    EXPECT_EQ(own->MachineFlags() & kQnMachineHasProcess, 0u);
    provider.ReleaseSockets();
    EXPECT_TRUE(Eventually([&] { return provider.refs.load() == 1; })) << "the advertisement was not freed";
}

// The RT proxy stops under the advertisement's transport (and under the
// classified-ads server's and the client manager's) and a new one starts;
// the machine's classified-ads server is started again by its owner. The
// advertisement placed again is placed for a new transport in place of the
// lost one, on the same port, and a client of this machine finds it there
// and connects: the provider serves it. The advertisement is not made anew.
TEST_F(ClassifiedsTest, AnAdvertisementWhoseTransportWasLostIsPlacedAndReachedThroughANewOne) {
    Provider provider;
    IQuillonAd* ad = nullptr;
    ASSERT_EQ(AdvertiseQuillonService(u"Svc", u"PROCESS", u"KQ", u"2.0", nullptr, 0, &provider, &ad), 0);
    void* object = nullptr;
    ASSERT_EQ(ad->QueryInterface(QuillonAd::kIid, &object), 0);
    auto* qad = static_cast<QuillonAd*>(object);
    RealSocket* lost = qad->Manager()->Transport();
    const uint16_t port = lost->LocalPort();

    ASSERT_NO_FATAL_FAILURE(LoseTransport(lost));
    server->Release();
    server = nullptr;
    ASSERT_EQ(CreateQuillonClassifieds(&server), 0);
    own = static_cast<QuillonClassifieds*>(server);

    EXPECT_EQ(AdvertiseQuillonAlias(ad, u"Svc", u"PROCESS", u"KQ", u"2.0", nullptr, 0), 0);
    RealSocket* now = qad->Manager()->Transport();
    EXPECT_NE(now, lost) << "the lost transport is still in place";
    EXPECT_EQ(now->ErrorState(), 0);
    EXPECT_EQ(now->LocalPort(), port) << "the new transport took another port";
    IQuillonSocket* s = Open();
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(Find(s, u"Svc", u"PROCESS").port, now->LocalPort());

    IQuillonSocket* client = nullptr;
    ASSERT_EQ(NewQuillonClientSocket(nullptr, GetHostMachineName(), u"Svc", u"PROCESS", nullptr, &client), 0);
    ends.push_back(client);
    EXPECT_TRUE(Eventually([&] { return provider.subscribes.load() == 1; }, 30000)) << "the client was not served";

    qad->Release();
    EXPECT_EQ(ad->Release(), 0);
    EXPECT_EQ(Ask(s, AdRequest(FIND_AD_CMD, u"Svc", u"PROCESS", 0)), Error(0x8ABC0005)) << "the ad was not pulled";
    provider.ReleaseSockets();
    EXPECT_TRUE(Eventually([&] { return provider.refs.load() == 1; })) << "the advertisement was not freed";
}

// As above, but the lost transport's port is taken meanwhile: the next
// placement puts a new transport on another port, and the ads the
// advertisement placed before (its own and an alias) are placed again for
// it, so that a find answers the port that serves and a client of this
// machine reaches the service there.
TEST_F(ClassifiedsTest, AdsPlacedBeforeALossNameTheNewTransportsPort) {
    Provider provider;
    IQuillonAd* ad = nullptr;
    ASSERT_EQ(AdvertiseQuillonService(u"Svc", u"PROCESS", u"KQ", u"2.0", nullptr, 0, &provider, &ad), 0);
    const Bytes data{7, 8};
    ASSERT_EQ(AdvertiseQuillonAlias(ad, u"Other", u"ALIAS", u"KQ", u"2.1", data.data(), 2), 0);
    void* object = nullptr;
    ASSERT_EQ(ad->QueryInterface(QuillonAd::kIid, &object), 0);
    auto* qad = static_cast<QuillonAd*>(object);
    RealSocket* lost = qad->Manager()->Transport();
    const uint16_t port = lost->LocalPort();

    ASSERT_NO_FATAL_FAILURE(LoseTransport(lost));
    qnraw::Peer taker(engineAddress, ntohs(port));
    ASSERT_TRUE(taker.Ok()) << "the lost port is not free";

    EXPECT_EQ(AdvertiseQuillonAlias(ad, u"Third", u"ALIAS", u"KQ", u"2.0", nullptr, 0), 0);
    RealSocket* now = qad->Manager()->Transport();
    ASSERT_NE(now, lost) << "the lost transport is still in place";
    EXPECT_EQ(now->ErrorState(), 0);
    ASSERT_NE(now->LocalPort(), port);
    IQuillonSocket* s = Open();
    ASSERT_NE(s, nullptr);
    const AdEntry svc = Find(s, u"Svc", u"PROCESS");
    EXPECT_EQ(svc.port, now->LocalPort());
    EXPECT_EQ(svc.version, u"2.0");
    const AdEntry alias = Find(s, u"Other", u"ALIAS");
    EXPECT_EQ(alias.port, now->LocalPort());
    EXPECT_EQ(alias.version, u"2.1");
    EXPECT_EQ(alias.attributes, data);
    EXPECT_EQ(Find(s, u"Third", u"ALIAS").port, now->LocalPort());

    IQuillonSocket* client = nullptr;
    ASSERT_EQ(NewQuillonClientSocket(nullptr, GetHostMachineName(), u"Svc", u"PROCESS", nullptr, &client), 0);
    ends.push_back(client);
    EXPECT_TRUE(Eventually([&] { return provider.subscribes.load() == 1; }, 30000)) << "the client was not served";

    // The alias is pulled for the port it names now.
    EXPECT_EQ(ad->Unregister(u"other", u"alias", u"KQ", u"2.1", nullptr, 0), 0);
    EXPECT_EQ(Ask(s, AdRequest(FIND_AD_CMD, u"Other", u"ALIAS", 0)), Error(0x8ABC0005));
    qad->Release();
    EXPECT_EQ(ad->Release(), 0);
    EXPECT_EQ(Ask(s, AdRequest(FIND_AD_CMD, u"Svc", u"PROCESS", 0)), Error(0x8ABC0005)) << "the ad was not pulled";
    provider.ReleaseSockets();
    EXPECT_TRUE(Eventually([&] { return provider.refs.load() == 1; })) << "the advertisement was not freed";
}

// The local master server of a server made while it is set, for a test to
// look at.
std::atomic<LocalMasterServer*> gLocal{nullptr};
const QnMasterServerMakers kLocalOnly{
    [](QuillonClassifieds* server, const char16_t* machine) -> IQnMasterServer* {
        LocalMasterServer* m = QnNewLocalMasterServer(server, machine);
        gLocal = m;
        return m;
    },
    nullptr,
    nullptr,
};

// The RT proxy stops under the classified-ads server's own transport (and
// under the client manager's) and a new one starts. Nothing is placed: the
// server's own thread puts a new transport on the well-known port in place
// of the lost one, and its local master server takes the new one's
// broadcast end. Clients of this machine reach the server again and find
// the ads placed before the loss under their ports, and another machine's
// broadcast announcement is recorded and answered.
TEST_F(ClassifiedsTest, TheServerReplacesItsLostTransportByItself) {
    server->Release();
    server = nullptr;
    QnSetMasterServerMakers(&kLocalOnly);
    const int32_t created = CreateQuillonClassifieds(&server);
    QnSetMasterServerMakers(nullptr);
    ASSERT_EQ(created, 0);
    own = static_cast<QuillonClassifieds*>(server);
    LocalMasterServer* local = gLocal.exchange(nullptr);
    ASSERT_NE(local, nullptr);
    local->AddRef();
    const std::unique_ptr<LocalMasterServer, void (*)(LocalMasterServer*)> keep(
        local, [](LocalMasterServer* m) { m->Release(); });
    ASSERT_TRUE(local->HasBroadcastSocket());
    IQuillonSocket* s = Open();
    ASSERT_NE(s, nullptr);
    ASSERT_EQ(Ask(s, AdRequest(PLACE_AD_CMD, u"Before", u"SVC", 0x6060)), Bytes{PLACE_AD_RSP});

    RealSocket* lost = own->OwnAd()->Manager()->Transport();
    ASSERT_NO_FATAL_FAILURE(LoseTransport(lost));
    ASSERT_TRUE(TransportReplaced(lost)) << "the lost transport is still in place";
    EXPECT_EQ(ntohs(own->OwnAd()->Manager()->Transport()->LocalPort()), kQuillonPort);

    IQuillonSocket* again = Open();
    ASSERT_NE(again, nullptr);
    EXPECT_EQ(Find(again, u"Before", u"SVC").port, 0x6060);
    EXPECT_EQ(Ask(again, AdRequest(PLACE_AD_CMD, u"After", u"SVC", 0x7070)), Bytes{PLACE_AD_RSP});
    EXPECT_EQ(Find(again, u"After", u"SVC").port, 0x7070);

    // Another machine's announcement through the new broadcast end. The
    // local master server takes that end on the server's thread after the
    // transport is in place (and again should the socket layer lose the new
    // one too), and a broadcast the end receives before has no receiver and
    // is dropped: like a real peer, this one announces again until it is
    // answered.
    Bytes announce{QUILLON_BROADCAST, 'Q', 'V', 'Z', BROADCAST_ANNOUNCE_CMD};
    for (uint8_t b : Packed("PeerA"))
        announce.push_back(b);
    bool answered = false;
    for (int attempt = 0; attempt < 30 && !answered; ++attempt) {
        ASSERT_TRUE(Send(announce));
        qnraw::Datagram d;
        for (int i = 0; i < 100 && !answered && peer->Receive(d, 1000); ++i)
            answered = d.bytes.size() > 4 && d.bytes[0] == QUILLON_BROADCAST && d.bytes[4] == BROADCAST_ANNOUNCE_RSP &&
                       ntohs(d.from.sin_port) == kQuillonPort;
    }
    EXPECT_TRUE(answered) << "the announcement was not answered";
    EXPECT_TRUE(Eventually([&] {
        for (const MachineEntry& e : local->Broadcast())
            if (e.name == u"PeerA") return true;
        return false;
    })) << "the announcement was not recorded";
}

// Starts whose bind the socket layer answered without making it (as the RT
// proxy answers a bind and getsockname while it stops): the next starts on
// the well-known port [0] and on any other port [1] find no port, as many
// times as armed.
std::atomic<int> gPortlessStarts[2] = {};
int32 QX_STDCALL PortlessGetSockName(QXSocket s, QXSockAddr* name, int32* len) {
    const int32 result = qntest::kEngineSockets.getsockname(s, name, len);
    auto* in = reinterpret_cast<QXSockAddrIn*>(name);
    if (result != 0 || in->sin_port == 0) return result;
    std::atomic<int>& left = gPortlessStarts[ntohs(in->sin_port) == kQuillonPort ? 0 : 1];
    for (int n = left.load(); n > 0;)
        if (left.compare_exchange_weak(n, n - 1)) {
            in->sin_port = 0;
            break;
        }
    return result;
}
const QnSocketSeams kPortlessStarts = [] {
    QnSocketSeams t = qntest::kEngineSockets;
    t.getsockname = PortlessGetSockName;
    return t;
}();

// The transports that replace the lost ones of the classified-ads server
// and of the client manager start without a port, twice and once: neither
// is put in place, each owner starts another at its next pass, and both
// come back on their ports (the server on the well-known one) and serve.
TEST_F(ClassifiedsTest, AReplacementStartedWithoutAPortIsStartedAgain) {
    IQuillonSocket* s = Open();
    ASSERT_NE(s, nullptr);
    ASSERT_EQ(Ask(s, AdRequest(PLACE_AD_CMD, u"Before", u"SVC", 0x6060)), Bytes{PLACE_AD_RSP});
    RealSocket* lost = own->OwnAd()->Manager()->Transport();
    const qxtest::SeamScope<QnSocketSeams> portless(gQnSocketSeams, &kPortlessStarts);
    gPortlessStarts[0] = 2;
    gPortlessStarts[1] = 1;
    ASSERT_NO_FATAL_FAILURE(LoseTransport(lost));
    ASSERT_TRUE(TransportReplaced(lost)) << "the lost transport is still in place";
    EXPECT_EQ(gPortlessStarts[0].load(), 0) << "the server's transport started without a failed start";
    EXPECT_EQ(ntohs(own->OwnAd()->Manager()->Transport()->LocalPort()), kQuillonPort);

    IQuillonSocket* again = Open();
    ASSERT_NE(again, nullptr);
    EXPECT_EQ(Find(again, u"Before", u"SVC").port, 0x6060);
    EXPECT_EQ(gPortlessStarts[1].load(), 0) << "the client manager's transport started without a failed start";
    EXPECT_EQ(Ask(again, AdRequest(PLACE_AD_CMD, u"After", u"SVC", 0x7070)), Bytes{PLACE_AD_RSP});
    EXPECT_EQ(Find(again, u"After", u"SVC").port, 0x7070);
}

// Pulling the advertisement's own name first: its release sends no second
// pull (an ad placed again under that name and port stays).
TEST_F(ClassifiedsTest, AnOwnPullIsNotRepeatedAtRelease) {
    IQuillonSocket* s = Open();
    ASSERT_NE(s, nullptr);
    IQuillonAd* ad = nullptr;
    ASSERT_EQ(AdvertiseQuillonService(u"Mine", u"SVC", u"KQ", u"1.0", nullptr, 0, nullptr, &ad), 0);
    void* object = nullptr;
    ASSERT_EQ(ad->QueryInterface(QuillonAd::kIid, &object), 0);
    const uint16_t port = static_cast<QuillonAd*>(object)->Manager()->Transport()->LocalPort();
    static_cast<QuillonAd*>(object)->Release();
    EXPECT_EQ(ad->Unregister(u"MINE", u"svc", u"KQ", u"1.0", nullptr, 0), 0);
    EXPECT_EQ(own->AdCount(), 0u);
    EXPECT_EQ(Ask(s, AdRequest(PLACE_AD_CMD, u"Mine", u"SVC", port)), Bytes{PLACE_AD_RSP});
    ad->Release();
    EXPECT_EQ(Find(s, u"Mine", u"SVC").port, port);
}

// The five attributes, any letter case; wrong kinds and unknown names.
TEST_F(ClassifiedsTest, AttributesOfAnAdvertisement) {
    IQuillonAd* ad = nullptr;
    ASSERT_EQ(AdvertiseQuillonService(u"Attr", u"SVC", u"KQ", u"1.0", nullptr, 0, nullptr, &ad), 0);
    IQuillonAttribute* attr = nullptr;
    ASSERT_EQ(ad->QueryInterface(kQnIidQuillonAttribute, reinterpret_cast<void**>(&attr)), 0);
    auto number = [](double v) {
        VarData d;
        d.SetDouble(v);
        return d;
    };
    auto flag = [](bool v) {
        VarData d;
        d.SetBool(v);
        return d;
    };
    struct Row {
        const char16_t* name;
        VarData value;
        int32_t code;
        const char16_t* readAs;
        double read;
    } rows[] = {
        {u"QUILLON_DISCONNECT_TIMEOUT", number(5), 0, u"QUILLON_DISCONNECT_TIMEOUT", 10},
        {u"QUILLON_DISCONNECT_TIMEOUT", number(2000000), 0, u"QUILLON_DISCONNECT_TIMEOUT", 1800000},
        {u"quillon_disconnect_timeout", number(0), 0, u"QUILLON_DISCONNECT_TIMEOUT", 0},
        {u"quillon_ping_timeout", number(2500.7), 0, u"QUILLON_PING_TIMEOUT", 2500},
        {u"TRANSMIT_WINSIZE", number(20), 0, u"transmit_winsize", 20},
        {u"RECEIVE_WINSIZE", number(30), 0, u"RECEIVE_WINSIZE", 30},
        {u"QUILLON_PING_TIMEOUT", flag(true), int32_t(0x8ABC0092), u"QUILLON_PING_TIMEOUT", 2500},
        {u"QUILLONSOCK_COALESCING", number(1), int32_t(0x8ABC0092), nullptr, 0},
        {u"QUILLON_MINCACHING_TIMEOUT", number(1), int32_t(0x8ABC0091), nullptr, 0},
    };
    for (const Row& row : rows) {
        const std::string what(row.name, row.name + std::char_traits<char16_t>::length(row.name));
        EXPECT_EQ(attr->Set(row.name, row.value), row.code) << what;
        if (row.readAs == nullptr) continue;
        VarData out;
        ASSERT_EQ(attr->Get(row.readAs, out), 0) << what;
        double v = -1;
        ASSERT_TRUE(out.GetDouble(&v)) << what;
        EXPECT_EQ(v, row.read) << what;
    }
    EXPECT_EQ(attr->Set(u"QUILLONSOCK_COALESCING", flag(false)), 0);
    VarData out;
    ASSERT_EQ(attr->Get(u"QuillonSock_Coalescing", out), 0);
    bool on = true;
    EXPECT_TRUE(out.GetBool(&on));
    EXPECT_FALSE(on);
    EXPECT_EQ(attr->Get(u"NOPE", out), int32_t(0x8ABC0091));
    attr->Release();
    void* none = this;
    EXPECT_EQ(ad->QueryInterface(kQnIidQuillonClassifieds, &none), int32_t(0x80004002));
    EXPECT_EQ(none, nullptr);
    EXPECT_EQ(ad->Release(), 0);
}

// The broadcast end: only for an advertisement made here, and only one
// whose transport has one (the server's own).
TEST_F(ClassifiedsTest, TheBroadcastEndOfAnAdvertisement) {
    Provider foreign;
    class Foreign final : public IQuillonAd {
    public:
        int32_t QueryInterface(const QnGuid&, void** out) override {
            *out = nullptr;
            return kQnENoInterface;
        }
        int32_t AddRef() override { return 1; }
        int32_t Release() override { return 1; }
        int32_t GetSockets(IQuillonSockets**) override { return kQnENotImpl; }
        int32_t Reserved() override { return kQnENotImpl; }
        int32_t RefreshHosts() override { return 0; }
        int32_t Register(const char16_t*, const char16_t*, const char16_t*, const char16_t*, const uint8_t*,
                         uint32_t) override {
            return kQnENotImpl;
        }
        int32_t Unregister(const char16_t*, const char16_t*, const char16_t*, const char16_t*, const uint8_t*,
                           uint32_t) override {
            return kQnENotImpl;
        }
    } other;
    BroadcastSocket* b = nullptr;
    EXPECT_EQ(QnGetAdBroadcastSocket(&b, &other, &foreign.end), int32_t(0x8ABC0006));
    IQuillonAd* ad = nullptr;
    ASSERT_EQ(AdvertiseQuillonService(u"Cast", u"SVC", u"KQ", u"1.0", nullptr, 0, nullptr, &ad), 0);
    EXPECT_EQ(QnGetAdBroadcastSocket(&b, ad, &foreign.end), int32_t(0x80004005));
    ad->Release();
    ASSERT_EQ(QnGetAdBroadcastSocket(&b, own->OwnAd(), &foreign.end), 0);
    ASSERT_NE(b, nullptr);
    EXPECT_EQ(b->GetReceiver(), &foreign.end);
    EXPECT_EQ(QnDropBroadcastReceiver(b, &foreign.end), 0);
}

// A peer-tracking service counts its remote clients in the connected-hosts
// table and tells its provider; another service does not.
TEST_F(ClassifiedsTest, APeerTrackingServiceCountsItsRemoteClients) {
    for (const char16_t* service : {u"KARNHOLD", u"PLAIN"}) {
        Provider provider;
        IQuillonAd* ad = nullptr;
        ASSERT_EQ(AdvertiseQuillonService(u"Track", service, u"KQ", u"1.0", nullptr, 0, &provider, &ad), 0);
        void* object = nullptr;
        ASSERT_EQ(ad->QueryInterface(QuillonAd::kIid, &object), 0);
        const uint16_t port = ntohs(static_cast<QuillonAd*>(object)->Manager()->Transport()->LocalPort());
        static_cast<QuillonAd*>(object)->Release();
        RawClient raw(*peer, engineAddress, port);
        const std::string svc(service, service + std::char_traits<char16_t>::length(service));
        ASSERT_TRUE(raw.Connect("Track", svc));
        ASSERT_TRUE(Eventually([&] { return provider.subscribes.load() == 1; }));
        auto lists = provider.HostLists();
        if (svc == "KARNHOLD") {
            ASSERT_EQ(lists.size(), 1u);
            EXPECT_EQ(lists[0], std::vector<uint32_t>{peerAddress});
        } else {
            EXPECT_TRUE(lists.empty());
        }
        ad->Release();
        provider.ReleaseSockets();
        ASSERT_TRUE(Eventually([&] { return provider.refs.load() == 1; }));
        IHosts* hosts = QnGetHosts();
        ASSERT_NE(hosts, nullptr);
        EXPECT_FALSE(hosts->Contains(peerAddress)) << "the client's use was given back";
    }
}

// Releasing the server withdraws it: its port is free for the next one.
TEST_F(ClassifiedsTest, AReleasedServerFreesItsPort) {
    IQuillonSocket* s = Open();
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(Ask(s, {SUBSCRIBE_CMD}), Bytes{ALL_ADS_RSP});
    EXPECT_EQ(server->Release(), 0);
    server = nullptr;
    IQuillonClassifieds* next = nullptr;
    ASSERT_TRUE(Eventually([&] { return CreateQuillonClassifieds(&next) == 0; }));
    server = next;
    own = static_cast<QuillonClassifieds*>(next);
}

// Stopping waits for the server to be gone only as long as it is told: a
// master server still holding it does not hold up its creator.
TEST_F(ClassifiedsTest, StoppingWaitsForTheServerWithinItsBound) {
    own->AddInternalRef();
    own->SetStopWait(200);
    EXPECT_EQ(server->Release(), 0);
    server = nullptr;
    // Withdrawn: the port is free while the server itself still lives.
    IQuillonClassifieds* next = nullptr;
    ASSERT_TRUE(Eventually([&] { return CreateQuillonClassifieds(&next) == 0; }));
    own->DropInternalRef();
    server = next;
    own = static_cast<QuillonClassifieds*>(next);
}

// A withdrawal ends every connection of the service, also one whose client
// asked the advertisement's transport for another key.
TEST_F(ClassifiedsTest, AWithdrawalEndsEveryConnectionOfItsTransport) {
    Provider provider;
    IQuillonAd* ad = nullptr;
    ASSERT_EQ(AdvertiseQuillonService(u"Ends", u"SVC", u"KQ", u"1.0", nullptr, 0, &provider, &ad), 0);
    void* object = nullptr;
    ASSERT_EQ(ad->QueryInterface(QuillonAd::kIid, &object), 0);
    const uint16_t port = ntohs(static_cast<QuillonAd*>(object)->Manager()->Transport()->LocalPort());
    static_cast<QuillonAd*>(object)->Release();
    RawClient raw(*peer, engineAddress, port);
    ASSERT_TRUE(raw.Connect("Else", "OTHER"));
    ASSERT_TRUE(Eventually([&] { return provider.subscribes.load() == 1; }));
    IQuillonSocket* end = nullptr;
    {
        std::lock_guard<std::mutex> hold(provider.lock);
        end = provider.sockets.at(0);
    }
    int32_t error = 0, time = 0;
    EXPECT_EQ(end->GetStatus(&error, &time), IASTATUS_CE_CONNECTED);
    EXPECT_EQ(ad->Release(), 0);
    EXPECT_EQ(end->GetStatus(&error, &time), IASTATUS_CE_DISCONNECTED);
    provider.ReleaseSockets();
    EXPECT_TRUE(Eventually([&] { return provider.refs.load() == 1; })) << "the advertisement was not freed";
}

// A master server that records what the server asks of it.
class RecordingMaster final : public IQnMasterServer {
public:
    RecordingMaster(QuillonClassifieds* server, const char16_t* machine, bool remote)
        : server(server), name(machine != nullptr ? machine : u""), remote(remote) {
        server->AddInternalRef();
    }
    int32_t AddRef() override { return ++refs; }
    int32_t Release() override {
        const int32_t n = --refs;
        if (n == 0) server->DropInternalRef();
        return n;
    }
    bool ListMachines(Buffer& out) override {
        const uint8_t entry[] = {6, 0, 0, 0, 2 << 3, 'z', 'z', 0, 9, 0}; // "zz", flags 9 (cut to 2 bytes below)
        out.Append(entry, sizeof entry);
        return true;
    }
    void SetBroadcastMode(bool on) override { broadcast = on; }
    void Query() override { ++queries; }
    int32_t DecrementTimeout(uint32_t seconds) override {
        ticks += int(seconds);
        return 0;
    }
    int32_t CheckMachine(const char16_t* machine) override {
        Note(u"check " + std::u16string(machine));
        return 0;
    }
    void SignalShutdown() override { shutdown = true; }
    const char16_t* MachineName() override { return remote ? name.c_str() : nullptr; }
    bool AddMachine(const char16_t* machine, uint32_t flags, uint32_t keep) override {
        Note(u"add " + std::u16string(machine));
        lastFlags = flags;
        lastKeep = keep;
        return accept.load();
    }
    int32_t RemoveMachine(const char16_t* machine) override {
        Note(u"remove " + std::u16string(machine));
        return 0;
    }
    std::vector<std::u16string> Calls() {
        std::lock_guard<std::mutex> hold(lock);
        return calls;
    }

    QuillonClassifieds* server;
    std::u16string name;
    bool remote;
    std::atomic<int32_t> refs{1};
    std::atomic<bool> broadcast{false};
    std::atomic<int> queries{0};
    std::atomic<int> ticks{0};
    std::atomic<bool> shutdown{false};
    std::atomic<bool> accept{true};
    std::atomic<uint32_t> lastFlags{0};
    std::atomic<uint32_t> lastKeep{0};

private:
    void Note(const std::u16string& call) {
        std::lock_guard<std::mutex> hold(lock);
        calls.push_back(call);
    }
    std::mutex lock;
    std::vector<std::u16string> calls;
};

std::mutex gMastersLock;
std::vector<std::unique_ptr<RecordingMaster>> gMasters;
std::vector<std::u16string> gMasterNames;

RecordingMaster* MasterAt(size_t i) {
    std::lock_guard<std::mutex> hold(gMastersLock);
    return i < gMasters.size() ? gMasters[i].get() : nullptr;
}

const QnMasterServerMakers kRecordingMakers{
    [](QuillonClassifieds* server, const char16_t* machine) -> IQnMasterServer* {
        std::lock_guard<std::mutex> hold(gMastersLock);
        gMasters.push_back(std::make_unique<RecordingMaster>(server, machine, false));
        return gMasters.back().get();
    },
    [](QuillonClassifieds* server, const char16_t* machine, bool broadcast) -> IQnMasterServer* {
        std::lock_guard<std::mutex> hold(gMastersLock);
        gMasters.push_back(std::make_unique<RecordingMaster>(server, machine, true));
        gMasters.back()->broadcast = broadcast;
        return gMasters.back().get();
    },
    [](bool* broadcast, std::vector<std::u16string>* names) {
        std::lock_guard<std::mutex> hold(gMastersLock);
        *broadcast = true;
        *names = gMasterNames;
    },
};

class MasterServersTest : public ClassifiedsTest {
protected:
    void SetUp() override {
        QnSetMasterServerMakers(&kRecordingMakers);
        ClassifiedsTest::SetUp();
    }
    void TearDown() override {
        ClassifiedsTest::TearDown();
        QnSetMasterServerMakers(nullptr);
        std::lock_guard<std::mutex> hold(gMastersLock);
        gMasters.clear();
        gMasterNames.clear();
    }
};

// The server drives its master servers: the local one first, announcements,
// removals and complaints, the one-second tick, a changed list of remote
// ones, queries after a change of the machine's services and on a refresh,
// and their shutdown when it stops.
TEST_F(MasterServersTest, TheServerDrivesItsMasterServers) {
    RecordingMaster* local = MasterAt(0);
    ASSERT_NE(local, nullptr);
    EXPECT_FALSE(local->remote);
    EXPECT_TRUE(local->broadcast.load());
    IQuillonSocket* s = Open();
    ASSERT_NE(s, nullptr);

    // The machine list: this machine's entry, then the local master server's.
    Bytes query = Ask(s, {QUERY_CMD});
    const Bytes tail{6, 0, 0, 0, 2 << 3, 'z', 'z', 0, 9, 0};
    ASSERT_GT(query.size(), tail.size());
    EXPECT_EQ(Bytes(query.end() - long(tail.size()), query.end()), tail);

    Bytes announce{ANNOUNCE_CMD};
    Bytes name = Packed("10.9.8.7");
    announce.insert(announce.end(), name.begin(), name.end());
    announce.insert(announce.end(), {5, 0, 0, 0});
    Bytes r = Ask(s, announce);
    ASSERT_GE(r.size(), 5u);
    EXPECT_EQ(Get32(r, 1), local->lastKeep.load() - 120) << "the machine is kept 120 s past its next announcement";
    EXPECT_EQ(local->lastFlags.load(), 5u);
    // A machine the local master server cannot hold: interval 0.
    local->accept = false;
    r = Ask(s, announce);
    ASSERT_GE(r.size(), 5u);
    EXPECT_EQ(Get32(r, 1), 0u);

    Bytes removeMe{REMOVEME_CMD};
    removeMe.insert(removeMe.end(), name.begin(), name.end());
    EXPECT_EQ(Ask(s, removeMe), Bytes{REMOVEME_RSP});
    EXPECT_EQ(Ask(s, {REMOVEME_CMD, uint8_t(9 << 3), '1'}), Bytes{REMOVEME_RSP});
    Bytes complaint{SHENANIGANS_CMD};
    complaint.insert(complaint.end(), name.begin(), name.end());
    EXPECT_EQ(Ask(s, complaint), Bytes{SHENANIGANS_RSP});
    EXPECT_EQ(local->Calls(),
              (std::vector<std::u16string>{u"add 10.9.8.7", u"add 10.9.8.7", u"remove 10.9.8.7", u"check 10.9.8.7"}));
    EXPECT_TRUE(Eventually([&] { return local->ticks.load() >= 1; }));

    // A changed list: a remote master server made and asked to query; this
    // machine's own name is passed over; the local one is kept.
    {
        std::lock_guard<std::mutex> hold(gMastersLock);
        gMasterNames = {u"Remote1", GetHostMachineName()};
    }
    pl::SetEvent(own->SettingsChangedEvent());
    ASSERT_TRUE(Eventually([&] { return MasterAt(1) != nullptr && MasterAt(1)->queries.load() == 1; }));
    RecordingMaster* remote = MasterAt(1);
    EXPECT_TRUE(remote->remote);
    EXPECT_EQ(remote->name, u"Remote1");
    EXPECT_EQ(MasterAt(2), nullptr);
    EXPECT_FALSE(local->shutdown.load());

    // A change of this machine's services asks the remote ones; a refresh
    // from this machine asks all of them.
    const int localQueries = local->queries.load();
    EXPECT_EQ(Ask(s, AdRequest(PLACE_AD_CMD, u"K", u"KARNHOLD", 0x1111)), Bytes{PLACE_AD_RSP});
    EXPECT_EQ(remote->queries.load(), 2);
    EXPECT_EQ(local->queries.load(), localQueries);
    Bytes refresh = Ask(s, {REFRESH_CMD});
    ASSERT_FALSE(refresh.empty());
    EXPECT_EQ(refresh[0], REFRESH_RSP);
    EXPECT_EQ(remote->queries.load(), 3);
    EXPECT_EQ(local->queries.load(), localQueries + 1);

    EXPECT_EQ(server->Release(), 0);
    server = nullptr;
    EXPECT_TRUE(local->shutdown.load() && remote->shutdown.load());
    EXPECT_EQ(local->refs.load(), 0);
    EXPECT_EQ(remote->refs.load(), 0);
}

} // namespace
