// The reliable channel and its connection ends on a real machine: a
// RealSocket on port 2343 of 127.0.x.2 through the RT proxy and its host
// side, against a raw peer at 127.0.x.3 that speaks the channel's datagrams
// by script. The retry timer runs on a channel of its own with an injected
// clock.
#include <gtest/gtest.h>

#include <arpa/inet.h>

#include <atomic>
#include <cstring>
#include <mutex>
#include <thread>

#include "quillon/distributor.h"
#include "quillon/quillonsocket.h"
#include "quillon/vardata.h"
#include "tests/quillon/quillon_machine.h"

namespace {

using qntest::Eventually;
using qntest::Machine;
using qntest::TestReceiver;

constexpr uint32_t kPeerChannelId = 0x5151;
constexpr uint32_t kPeerEndId = 0x4242;

class End final : public QuillonSocket {
public:
    explicit End(uint32_t peer) : QuillonSocket(peer) {}
    void Reset(int32_t code) override {
        lastReset = code;
        Disconnect(code);
    }
    const char16_t* GetName() override { return u"svc"; }
    std::atomic<int32_t> lastReset{0};
};

void Put16(std::vector<uint8_t>& d, size_t at, uint32_t v) {
    d[at] = uint8_t(v);
    d[at + 1] = uint8_t(v >> 8);
}
void Put32(std::vector<uint8_t>& d, size_t at, uint32_t v) {
    for (int i = 0; i < 4; ++i)
        d[at + size_t(i)] = uint8_t(v >> (8 * i));
}
uint16_t Get16(const std::vector<uint8_t>& d, size_t at) {
    return uint16_t(d[at] | d[at + 1] << 8);
}
uint32_t Get32(const std::vector<uint8_t>& d, size_t at) {
    return uint32_t(d[at]) | uint32_t(d[at + 1]) << 8 | uint32_t(d[at + 2]) << 16 | uint32_t(d[at + 3]) << 24;
}

// A message datagram as the peer's channel sends it: one whole message
// unless flags say otherwise; acknowledges nothing new, credit 10.
std::vector<uint8_t> Message(uint16_t version, uint16_t tsn, uint8_t flags, uint32_t socketId,
                             const std::vector<uint8_t>& payload) {
    size_t h = version > 0x0100 ? 14 : 12;
    std::vector<uint8_t> d(h);
    d[0] = QUILLON_MESSAGE;
    d[1] = flags;
    Put16(d, 2, tsn);
    Put16(d, 4, 10);
    Put16(d, 6, 0xFFFF);
    Put32(d, 8, socketId);
    d.insert(d.end(), payload.begin(), payload.end());
    if (h == 14) Put16(d, 12, uint32_t(d.size()));
    return d;
}

std::vector<uint8_t> Ack(uint16_t tsn, uint16_t credit, bool outOfSequence = false) {
    std::vector<uint8_t> a{QUILLON_MSG_ACK, uint8_t(outOfSequence ? 0x08 : 0), 0, 0, 0, 0};
    Put16(a, 2, tsn);
    Put16(a, 4, credit);
    return a;
}

std::vector<uint8_t> Bytes(size_t n, uint8_t seed) {
    std::vector<uint8_t> b(n);
    for (size_t i = 0; i < n; ++i)
        b[i] = uint8_t(i * 31 + seed);
    return b;
}

// What an owner's receiver is told.
class Receiver final : public IQuillonSocketReceiver {
public:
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
    void Status(int32_t status, int32_t error, int32_t) override {
        std::lock_guard<std::mutex> hold(lock);
        statuses.emplace_back(status, error);
    }
    std::atomic<int> refs{1};
    std::mutex lock;
    std::vector<std::vector<uint8_t>> messages;
    std::vector<std::pair<int32_t, int32_t>> statuses;
};

// One channel from the engine to a raw peer of its own port, with one end.
class ChannelTest : public Machine {
protected:
    void Open(uint16_t version, uint16_t port = 2400, uint16_t firstTx = 0, uint16_t firstRx = 0) {
        raw = std::make_unique<qnraw::Peer>(peerAddress, port);
        ASSERT_TRUE(raw->Ok());
        rs = Start(receiver);
        ASSERT_NE(rs, nullptr);
        ch = rs->GetDistributor(peerAddress, htons(port));
        ASSERT_NE(ch, nullptr);
        ch->SetSequenceForTests(firstTx, firstRx);
        ch->SetPeerId(kPeerChannelId);
        ch->SetPeerVersion(version);
        end = new End(kPeerEndId);
        end->AttachChannel(ch);
        ASSERT_TRUE(end->MarkConnected());
        mPort = port;
    }
    void TearDown() override {
        if (end != nullptr) end->Release();
        if (ch != nullptr) ch->Release();
        if (rs != nullptr) Stop(rs, receiver);
        raw.reset();
        Machine::TearDown();
    }
    bool PeerSend(const std::vector<uint8_t>& d) { return raw->SendTo(engineAddress, qnraw::kPort, d); }
    // The next datagram of command cmd the engine sends the peer.
    bool Next(uint8_t cmd, std::vector<uint8_t>& out, int ms = 5000) {
        auto endAt = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
        for (int i = 0; i < 10000 && std::chrono::steady_clock::now() < endAt; ++i) {
            qnraw::Datagram d;
            if (!raw->Receive(d, 100)) continue;
            if (!d.bytes.empty() && d.bytes[0] == cmd) {
                out = d.bytes;
                return true;
            }
        }
        return false;
    }
    // Everything the engine sent the peer until it answered a probe.
    std::vector<std::vector<uint8_t>> Drain(uint16_t tag) {
        std::vector<qnraw::Datagram> before;
        EXPECT_TRUE(raw->Probe(engineAddress, qnraw::kPort, tag, 10000, &before));
        std::vector<std::vector<uint8_t>> out;
        for (auto& d : before)
            out.push_back(d.bytes);
        return out;
    }

    TestReceiver receiver;
    Receiver endReceiver; // outlives the end, which TearDown releases
    RealSocket* rs = nullptr;
    Distributor* ch = nullptr;
    End* end = nullptr;
    std::unique_ptr<qnraw::Peer> raw;
    uint16_t mPort = 0;
};

// A message is cut into datagrams of at most 1000 bytes: the first of
// several carries the total after 2 reserved bytes.
TEST_F(ChannelTest, MessagesAreCutIntoTheGoldenDatagrams) {
    struct Row {
        uint16_t version;
        uint32_t length;
        std::vector<std::pair<uint32_t, uint8_t>> datagrams; // size, flags
    };
    const Row rows[] = {
        {0x0100, 988, {{1000, 0x06}}}, {0x0100, 989, {{1000, 0x03}, {19, 0x05}}},
        {0x0101, 986, {{1000, 0x06}}}, {0x0101, 987, {{1000, 0x03}, {21, 0x05}}},
        {0x0100, 1, {{13, 0x06}}},
    };
    uint16_t port = 2400;
    for (const Row& row : rows) {
        SCOPED_TRACE(testing::Message() << "version " << row.version << " length " << row.length);
        if (end != nullptr) {
            end->Release();
            end = nullptr;
            ch->Release();
            ch = nullptr;
            Stop(rs, receiver);
            rs = nullptr;
        }
        ASSERT_NO_FATAL_FAILURE(Open(row.version, port++));
        std::vector<uint8_t> msg = Bytes(row.length, 7);
        ASSERT_EQ(end->Send(msg.data(), row.length, 5000), 0);
        std::vector<uint8_t> got;
        uint32_t h = row.version > 0x0100 ? 14 : 12;
        for (size_t i = 0; i < row.datagrams.size(); ++i) {
            std::vector<uint8_t> d;
            ASSERT_TRUE(Next(QUILLON_MESSAGE, d));
            EXPECT_EQ(d.size(), row.datagrams[i].first);
            EXPECT_EQ(d[1] & 0x77, row.datagrams[i].second);
            EXPECT_EQ(Get16(d, 2), i);
            EXPECT_EQ(Get32(d, 8), kPeerEndId);
            if (h == 14) {
                EXPECT_EQ(Get16(d, 12), d.size());
            }
            uint32_t at = h;
            if (d[1] & 0x01 && d[1] & 0x02) {
                EXPECT_EQ(Get16(d, h), 0);
                EXPECT_EQ(Get32(d, h + 2), row.length);
                at = h + 6;
            }
            got.insert(got.end(), d.begin() + at, d.end());
        }
        EXPECT_EQ(got, msg);
        PeerSend(Ack(uint16_t(row.datagrams.size() - 1), 10));
    }
}

// Short messages queued while the first still waits for credit share its
// datagram; a control message never does.
TEST_F(ChannelTest, ShortMessagesShareAWaitingDatagram) {
    ASSERT_NO_FATAL_FAILURE(Open(0x0101));
    // No credit: nothing may go out yet.
    PeerSend(Ack(0xFFFF, 0));
    Drain(1);
    std::vector<uint8_t> a = Bytes(10, 1), b = Bytes(10, 2);
    ASSERT_EQ(end->Send(a.data(), 10, 5000), 0);
    ASSERT_EQ(end->Send(b.data(), 10, 5000), 0);
    ASSERT_EQ(end->SendMessage(a.data(), 10, 5000, true), 0);
    EXPECT_EQ(ch->TransmitFullForTests(), 2u);
    PeerSend(Ack(0xFFFF, 10));
    std::vector<uint8_t> d;
    ASSERT_TRUE(Next(QUILLON_MESSAGE, d));
    ASSERT_EQ(d.size(), 40u);
    EXPECT_EQ(Get16(d, 12), 24);
    EXPECT_EQ(Get32(d, 24), kPeerEndId);
    EXPECT_EQ(Get16(d, 28), 40);
    EXPECT_EQ(std::vector<uint8_t>(d.begin() + 14, d.begin() + 24), a);
    EXPECT_EQ(std::vector<uint8_t>(d.begin() + 30, d.end()), b);
    // Under load the first may be sent again before the control message
    // goes: its repeats are passed over.
    const uint16_t shared = Get16(d, 2);
    for (int i = 0; i < 20 && Get16(d, 2) == shared; ++i)
        ASSERT_TRUE(Next(QUILLON_MESSAGE, d));
    EXPECT_NE(Get16(d, 2), shared);
    EXPECT_EQ(d.size(), 24u);
    EXPECT_EQ(d[1] & 0x20, 0x20);
    PeerSend(Ack(1, 10));
}

// Sequence numbers wrap from 65535 to 0 in both directions.
TEST_F(ChannelTest, SequenceNumbersWrap) {
    ASSERT_NO_FATAL_FAILURE(Open(0x0100, 2400, 65535, 65535));
    std::vector<uint8_t> m = Bytes(20, 3);
    for (uint16_t want : {uint16_t(65535), uint16_t(0)}) {
        ASSERT_EQ(end->Send(m.data(), 20, 5000), 0);
        std::vector<uint8_t> d;
        ASSERT_TRUE(Next(QUILLON_MESSAGE, d));
        EXPECT_EQ(Get16(d, 2), want);
        PeerSend(Ack(want, 10));
    }
    EXPECT_TRUE(Eventually([&] { return ch->TransmitFullForTests() == 0; }));
    for (uint16_t tsn : {uint16_t(65535), uint16_t(0)}) {
        std::vector<uint8_t> p = Bytes(5, uint8_t(tsn));
        PeerSend(Message(0x0100, tsn, 0x06, end->SocketId(), p));
        Buffer b;
        ASSERT_EQ(end->Receive(b, 5000), 0);
        EXPECT_EQ(std::vector<uint8_t>(b.Data(), b.Data() + b.Size()), p);
    }
}

// Datagrams out of order are held and acknowledged at once with the flag;
// the sender resends the one after the acknowledged tsn once, at once.
TEST_F(ChannelTest, OutOfOrderIsAcknowledgedAtOnceAndResentOnce) {
    ASSERT_NO_FATAL_FAILURE(Open(0x0100));
    for (uint16_t tsn = 1; tsn <= 5; ++tsn)
        PeerSend(Message(0x0100, tsn, 0x06, end->SocketId(), Bytes(4, uint8_t(tsn))));
    std::vector<uint8_t> a;
    ASSERT_TRUE(Next(QUILLON_MSG_ACK, a));
    EXPECT_EQ(a[1], 0x08);
    EXPECT_EQ(Get16(a, 2), 0xFFFF);
    PeerSend(Message(0x0100, 0, 0x06, end->SocketId(), Bytes(4, 0)));
    for (uint8_t i = 0; i <= 5; ++i) {
        Buffer b;
        ASSERT_EQ(end->Receive(b, 5000), 0);
        EXPECT_EQ(b.Data()[0], Bytes(4, i)[0]);
    }

    // Only the fast resend may send a datagram again.
    ch->SetDisconnectTimeout(0);
    std::vector<uint8_t> m = Bytes(8, 9);
    for (int i = 0; i < 3; ++i)
        ASSERT_EQ(end->Send(m.data(), 8, 5000), 0);
    for (int i = 0; i < 3; ++i) {
        std::vector<uint8_t> d;
        ASSERT_TRUE(Next(QUILLON_MESSAGE, d));
    }
    PeerSend(Ack(0, 10, true));
    std::vector<uint8_t> d;
    ASSERT_TRUE(Next(QUILLON_MESSAGE, d)) << "no fast resend";
    EXPECT_EQ(Get16(d, 2), 1);
    PeerSend(Ack(0, 10, true));
    for (auto& later : Drain(2))
        EXPECT_NE(later[0], QUILLON_MESSAGE) << "resent twice";
    PeerSend(Ack(2, 10));
}

// A message for a socket id below the channel's range is dropped without
// an acknowledgement; one in range is taken and acknowledged.
TEST_F(ChannelTest, SocketIdsOutsideTheRangeAreDropped) {
    ASSERT_NO_FATAL_FAILURE(Open(0x0100));
    PeerSend(Message(0x0100, 0, 0x06, end->SocketId() - 1, Bytes(4, 1)));
    for (auto& d : Drain(3))
        EXPECT_NE(d[0], QUILLON_MSG_ACK);
    PeerSend(Message(0x0100, 0, 0x06, end->SocketId(), Bytes(4, 1)));
    Buffer b;
    EXPECT_EQ(end->Receive(b, 5000), 0);
}

// Malformed datagrams from the peer are refused or cut, never read past
// their end, and the channel goes on delivering.
TEST_F(ChannelTest, MalformedDatagramsAreRefusedAndDeliveryGoesOn) {
    struct Row {
        const char* what;
        uint16_t version;
        std::function<std::vector<uint8_t>(uint32_t id, uint16_t tsn)> make;
    };
    auto first = [](uint16_t version, uint32_t length, uint32_t total) {
        return [=](uint32_t id, uint16_t tsn) {
            std::vector<uint8_t> d = Message(version, tsn, 0x03, id, {});
            size_t h = d.size();
            d.resize(length, 0xAB);
            if (length >= h + 6) Put32(d, h + 2, total);
            if (version > 0x0100) Put16(d, 12, length);
            return d;
        };
    };
    const Row rows[] = {
        {"first of several, 13 bytes", 0x0100, first(0x0100, 13, 0)},
        {"first of several, 17 bytes", 0x0100, first(0x0100, 17, 0)},
        {"first of several, 19 bytes extended", 0x0101, first(0x0101, 19, 0)},
        {"announces 2 GB", 0x0100,
         [](uint32_t id, uint16_t tsn) {
             std::vector<uint8_t> d = Message(0x0100, tsn, 0x03, id, std::vector<uint8_t>(6 + 100, 1));
             Put32(d, 14, 0x7FFFFFF0);
             return d;
         }},
        {"end offset before the header", 0x0101,
         [](uint32_t id, uint16_t tsn) {
             std::vector<uint8_t> d = Message(0x0101, tsn, 0x06, id, Bytes(20, 1));
             Put16(d, 12, 3);
             return d;
         }},
        {"end offset past the datagram", 0x0101,
         [](uint32_t id, uint16_t tsn) {
             std::vector<uint8_t> d = Message(0x0101, tsn, 0x06, id, Bytes(20, 1));
             Put16(d, 12, 900);
             return d;
         }},
        {"record that does not end past its start", 0x0101,
         [](uint32_t id, uint16_t tsn) {
             std::vector<uint8_t> d = Message(0x0101, tsn, 0x06, id, Bytes(4, 1));
             size_t at = d.size();
             d.resize(at + 6 + 4, 0);
             Put32(d, at, id);
             Put16(d, at + 4, uint32_t(at));
             return d;
         }},
        {"record cut short", 0x0101,
         [](uint32_t id, uint16_t tsn) {
             std::vector<uint8_t> d = Message(0x0101, tsn, 0x06, id, Bytes(4, 1));
             d.push_back(1);
             d.push_back(2);
             return d;
         }},
    };
    uint16_t port = 2400;
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        if (end != nullptr) {
            end->Release();
            end = nullptr;
            ch->Release();
            ch = nullptr;
            Stop(rs, receiver);
            rs = nullptr;
        }
        ASSERT_NO_FATAL_FAILURE(Open(row.version, port++));
        uint32_t id = end->SocketId();
        PeerSend(row.make(id, 0));
        std::vector<uint8_t> good = Bytes(30, 5);
        PeerSend(Message(row.version, 1, 0x06, id, good));
        // A refused datagram takes no tsn: 0 is then still expected (else
        // this one is an old duplicate).
        PeerSend(Message(row.version, 0, 0x06, id, good));
        Buffer b;
        ASSERT_EQ(end->Receive(b, 5000), 0);
        // The malformed datagram's first message may be whole (a record
        // cut short drops only the rest): take the good one after it.
        if (b.Size() != good.size()) {
            ASSERT_EQ(end->Receive(b, 5000), 0);
        }
        EXPECT_EQ(std::vector<uint8_t>(b.Data(), b.Data() + b.Size()), good);
    }
}

// A time-out notice must carry its 4-byte body; one without it leaves the
// disconnect time-out alone even when the cell held other bytes before.
TEST_F(ChannelTest, ATimeoutNoticeWithoutItsBodyIsRefused) {
    ASSERT_NO_FATAL_FAILURE(Open(0x0100));
    uint32_t id = end->SocketId();
    std::vector<uint8_t> fill(40, 0);
    Put32(fill, 0, 0x11223344);
    for (uint16_t tsn = 0; tsn < 10; ++tsn) {
        PeerSend(Message(0x0100, tsn, 0x06, id, fill));
        Buffer b;
        ASSERT_EQ(end->Receive(b, 5000), 0);
    }
    uint16_t tsn = 10;
    for (uint32_t body : {0u, 3u}) {
        PeerSend(Message(0x0100, tsn, 0x56, 0, std::vector<uint8_t>(body, 0x77)));
        PeerSend(Message(0x0100, uint16_t(tsn + 1), 0x06, id, {1}));
        Buffer b;
        ASSERT_EQ(end->Receive(b, 5000), 0);
        EXPECT_EQ(ch->DisconnectTimeout(), 12000u) << body;
        tsn = uint16_t(tsn + 2);
    }
    std::vector<uint8_t> announce(8, 0);
    Put32(announce, 0, 7000);
    PeerSend(Message(0x0100, tsn, 0x56, 0, announce));
    EXPECT_TRUE(Eventually([&] { return ch->DisconnectTimeout() == 7000u; }));
}

// Flush waits until the peer has acknowledged what was sent.
TEST_F(ChannelTest, FlushWaitsForTheAcknowledgement) {
    ASSERT_NO_FATAL_FAILURE(Open(0x0100));
    std::vector<uint8_t> m = Bytes(50, 1);
    ASSERT_EQ(end->Send(m.data(), 50, 5000), 0);
    std::atomic<bool> flushed{false};
    std::thread t([&] {
        end->Flush();
        flushed = true;
    });
    std::vector<uint8_t> d;
    ASSERT_TRUE(Next(QUILLON_MESSAGE, d));
    Drain(4);
    EXPECT_FALSE(flushed.load());
    PeerSend(Ack(0, 10));
    EXPECT_TRUE(Eventually([&] { return flushed.load(); }));
    t.join();
}

// A wait that fails (not a time-out, not an event) queues nothing and says
// so.
TEST_F(ChannelTest, AFailedWaitInSendIsAFailure) {
    ASSERT_NO_FATAL_FAILURE(Open(0x0100));
    uint16_t tsn = 0;
    uint8_t m[4] = {1, 2, 3, 4};
    EXPECT_EQ(
        ch->Send(m, 4, end->PeerSocketId(), reinterpret_cast<pl::HANDLE>(uintptr_t(0x7ffffff0)), 1000, &tsn, false),
        kQnEFail);
    EXPECT_EQ(ch->TransmitFullForTests(), 0u);
    EXPECT_EQ(ch->Send(m, 0, end->PeerSocketId(), nullptr, 1000, &tsn, false), kQnErrMalformed);
}

// The peer's disconnect notice in a sideband message resets the end it
// names.
TEST_F(ChannelTest, ASidebandDisconnectListResetsTheNamedEnd) {
    ASSERT_NO_FATAL_FAILURE(Open(0x0100));
    std::vector<uint8_t> body(12 + 8, 0);
    Put16(body, 4, 1);
    Put16(body, 6, 1);
    Put16(body, 8, 12);
    Put16(body, 10, 1);
    Put32(body, 12, kPeerEndId);
    Put32(body, 16, end->SocketId());
    PeerSend(Message(0x0100, 0, 0x16, 0, body));
    EXPECT_TRUE(Eventually([&] { return end->lastReset.load() == kQnErrPeerGone; }));
    // The end's own close tells the peer once as a plain datagram.
    std::vector<uint8_t> d;
    ASSERT_TRUE(Next(QUILLON_DISCONNECT, d));
    EXPECT_EQ(Get32(d, 4), kPeerEndId);
    EXPECT_EQ(Get32(d, 8), end->SocketId());
}

// Settings by name: any letter case, windows clamped to 1..100.
TEST_F(ChannelTest, AttributesAreReadAndWrittenByName) {
    ASSERT_NO_FATAL_FAILURE(Open(0x0100));
    struct Row {
        const char16_t* name;
        double set;
        double get;
    };
    const Row rows[] = {
        {u"TRANSMIT_WINSIZE", 0, 1},   {u"receive_winsize", 250, 100},    {u"RECEIVE_WINSIZE", -5, 100},
        {u"Transmit_WinSize", 37, 37}, {u"QUILLON_PING_TIMEOUT", 2.9, 2}, {u"QUILLON_DISCONNECT_TIMEOUT", 4500.7, 4500},
    };
    for (const Row& r : rows) {
        VarData v;
        v.SetDouble(r.set);
        EXPECT_EQ(end->Set(r.name, v), 0);
        VarData out;
        EXPECT_EQ(end->Get(r.name, out), 0);
        double got = -1;
        EXPECT_TRUE(out.GetDouble(&got));
        EXPECT_EQ(got, r.get) << std::string(r.name, r.name + std::char_traits<char16_t>::length(r.name));
    }
    VarData t;
    t.SetDouble(1);
    EXPECT_EQ(end->Set(u"QUILLONSOCK_COALESCING", t), kQnErrValueKind);
    EXPECT_EQ(end->Set(u"NO_SUCH", t), kQnErrUnknownName);
    Buffer info;
    EXPECT_TRUE(end->GetInfo("PEER_UDP_PORT", info));
    ASSERT_EQ(info.Size(), 2u);
    EXPECT_EQ(*reinterpret_cast<const uint16_t*>(info.Data()), htons(mPort));
    EXPECT_FALSE(end->GetInfo("peer_udp_port", info));
    EXPECT_EQ(info.Size(), 0u);
}

// Every truncation of the golden datagrams, and a bounded loop of random
// mutations of them, leave the channel and its transport working: the
// receive thread answers, the deliver thread delivers on another channel.
TEST_F(ChannelTest, TruncatedAndMutatedDatagramsLeaveTheTransportWorking) {
    uint16_t port = 2400;
    for (uint16_t version : {uint16_t(0x0100), uint16_t(0x0101)}) {
        SCOPED_TRACE(version);
        if (end != nullptr) {
            end->Release();
            end = nullptr;
            ch->Release();
            ch = nullptr;
            Stop(rs, receiver);
            rs = nullptr;
        }
        ASSERT_NO_FATAL_FAILURE(Open(version, port++));
        const uint32_t id = end->SocketId();
        const size_t h = version > 0x0100 ? 14 : 12;
        std::vector<std::vector<uint8_t>> golden;
        golden.push_back(Message(version, 0, 0x06, id, Bytes(10, 1)));
        std::vector<uint8_t> firstBody(1000 - h, 0);
        Put32(firstBody, 2, uint32_t(1000 - h - 6 + 7));
        golden.push_back(Message(version, 1, 0x03, id, firstBody));
        golden.push_back(Message(version, 2, 0x05, id, Bytes(7, 2)));
        std::vector<uint8_t> two = Message(version, 3, 0x06, id, Bytes(10, 3));
        size_t at = two.size();
        two.resize(at + 16, 9);
        Put32(two, at, id);
        Put16(two, at + 4, uint32_t(at + 16));
        golden.push_back(two);
        std::vector<uint8_t> list(20, 0);
        Put32(list, 0, 9000);
        Put16(list, 4, 1);
        Put16(list, 6, 1);
        Put16(list, 8, 12);
        Put16(list, 10, 1);
        Put32(list, 12, 77);
        Put32(list, 16, id);
        golden.push_back(Message(version, 4, 0x56, version > 0x0100 ? ch->Id() : 0, list));
        golden.push_back(Ack(0, 10, true));

        std::atomic<bool> stop{false};
        std::thread reader([&] {
            for (int i = 0; i < 100000 && !stop.load(); ++i) {
                Buffer b;
                end->Receive(b, 50);
            }
        });
        // A probe is answered only after every datagram sent before it, each
        // a receive through the proxy and often an acknowledgement back: one
        // follows every kBatch of them, so that its answer comes well within
        // its bound on a loaded machine too.
        constexpr int kBatch = 10;
        uint16_t tag = 10;
        int unprobed = 0;
        auto send = [&](const std::vector<uint8_t>& d) {
            PeerSend(d);
            if (++unprobed == kBatch) {
                Drain(tag++);
                unprobed = 0;
            }
        };
        for (const auto& g : golden) {
            // Every short length, then every 97th and the whole datagram.
            auto after = [&](size_t n) { return n < 64 || n == g.size() ? n + 1 : std::min(n + 97, g.size()); };
            for (size_t n = 0; n <= g.size(); n = after(n))
                send(std::vector<uint8_t>(g.begin(), g.begin() + ptrdiff_t(n)));
        }
        uint32_t seed = 12345;
        auto rnd = [&] {
            seed = seed * 1103515245u + 12345u;
            return seed >> 8;
        };
        for (int i = 0; i < 600; ++i) {
            std::vector<uint8_t> m = golden[rnd() % golden.size()];
            for (int k = 0, flips = 1 + int(rnd() % 3); k < flips; ++k)
                m[rnd() % m.size()] = uint8_t(rnd());
            send(m);
        }
        Drain(tag++);
        stop = true;
        reader.join();

        qnraw::Peer other(peerAddress, uint16_t(port + 100));
        ASSERT_TRUE(other.Ok());
        Distributor* ch2 = rs->GetDistributor(peerAddress, htons(uint16_t(port + 100)));
        ASSERT_NE(ch2, nullptr);
        ch2->SetPeerVersion(version);
        auto* end2 = new End(kPeerEndId);
        end2->AttachChannel(ch2);
        std::vector<uint8_t> good = Bytes(12, 4);
        other.SendTo(engineAddress, qnraw::kPort, Message(version, 0, 0x06, end2->SocketId(), good));
        Buffer b;
        EXPECT_EQ(end2->Receive(b, 10000), 0);
        EXPECT_EQ(std::vector<uint8_t>(b.Data(), b.Data() + b.Size()), good);
        end2->Release();
        ch2->Release();
    }
}

// Assembly: a message longer than announced is dropped, so is a middle
// datagram with no message begun; the next message comes whole.
TEST_F(ChannelTest, AnEndDropsBrokenMessagesAndTakesTheNext) {
    ASSERT_NO_FATAL_FAILURE(Open(0x0100));
    const uint32_t id = end->SocketId();
    std::vector<uint8_t> firstBody(6, 0);
    Put32(firstBody, 2, 10); // announces 10 bytes
    std::vector<uint8_t> more = Bytes(8, 1);
    firstBody.insert(firstBody.end(), more.begin(), more.end());
    PeerSend(Message(0x0100, 0, 0x03, id, firstBody));
    PeerSend(Message(0x0100, 1, 0x05, id, Bytes(5, 2))); // 13 > 10
    PeerSend(Message(0x0100, 2, 0x05, id, Bytes(5, 3))); // no first
    std::vector<uint8_t> good = Bytes(9, 4);
    PeerSend(Message(0x0100, 3, 0x06, id, good));
    Buffer b;
    ASSERT_EQ(end->Receive(b, 5000), 0);
    EXPECT_EQ(std::vector<uint8_t>(b.Data(), b.Data() + b.Size()), good);
    EXPECT_EQ(end->Receive(b, 0), kQnErrTimeout);
}

// A receiver learns the status when installed, gets data messages once the
// gate is open (never control messages), and hears status 5 once.
TEST_F(ChannelTest, AReceiverGetsStatusesAndMessages) {
    ASSERT_NO_FATAL_FAILURE(Open(0x0100));
    end->SetStatus(IASTATUS_CE_CONNECTED);
    Receiver& r = endReceiver;
    end->SetReceiver(&r);
    {
        std::lock_guard<std::mutex> hold(r.lock);
        ASSERT_EQ(r.statuses.size(), 1u);
        EXPECT_EQ(r.statuses[0].first, IASTATUS_CE_CONNECTED);
    }
    Buffer b;
    EXPECT_EQ(end->Receive(b, 0), kQnErrPeerId);
    end->OpenReceiverGate();
    const uint32_t id = end->SocketId();
    PeerSend(Message(0x0100, 0, 0x26, id, Bytes(3, 1))); // control
    PeerSend(Message(0x0100, 1, 0x06, id, Bytes(4, 2)));
    EXPECT_TRUE(Eventually([&] {
        std::lock_guard<std::mutex> hold(r.lock);
        return !r.messages.empty();
    }));
    {
        std::lock_guard<std::mutex> hold(r.lock);
        ASSERT_EQ(r.messages.size(), 1u);
        EXPECT_EQ(r.messages[0], Bytes(4, 2));
    }
    end->Disconnect();
    end->Disconnect();
    std::vector<uint8_t> d;
    ASSERT_TRUE(Next(QUILLON_DISCONNECT, d));
    for (auto& later : Drain(5))
        EXPECT_NE(later[0], QUILLON_DISCONNECT) << "told twice";
    EXPECT_EQ(end->Send(d.data(), 1, 100), kQnErrPeerGone);
    {
        std::lock_guard<std::mutex> hold(r.lock);
        ASSERT_EQ(r.statuses.size(), 2u);
        EXPECT_EQ(r.statuses[1], std::make_pair(IASTATUS_CE_DISCONNECTED, kQnEAbort));
    }
    // With a receiver the last release returns at once; the end lets the
    // receiver go when its last user does.
    end->Release();
    end = nullptr;
    EXPECT_TRUE(Eventually([&] { return r.refs.load() == 1; }));
}

// ---- the retry timer on an injected clock ------------------------------------

std::atomic<uint32_t> gNow{1000000};
uint32_t FakeClock() {
    return gNow.load();
}

class RetryTest : public ::testing::Test {
protected:
    void SetUp() override {
        QnSetClockForTests(FakeClock);
        // No transport: its sends go nowhere, and nothing but the test holds
        // the channel. (A transport whose threads never start would keep the
        // reference each scheduling hands its transmit thread, and with it
        // the channel and itself.)
        ch = new Distributor(0x0100007F, 0x5000, nullptr, 10, 10);
        ch->SetPeerId(kPeerChannelId);
        ch->SetPeerVersion(0x0100);
    }
    void TearDown() override {
        ch->Release();
        QnSetClockForTests(nullptr);
    }
    // One pass of the timer after ms: false when the channel timed out.
    bool Pass(uint32_t ms, uint32_t* wanted) {
        gNow += ms * 1000u;
        *wanted = ms;
        return ch->RetryFunc(wanted);
    }
    Distributor* ch = nullptr;
};

TEST_F(RetryTest, ResendsBackOffUntilTheDisconnectTimeout) {
    uint8_t m[8] = {};
    uint16_t tsn = 0;
    ASSERT_EQ(ch->Send(m, 8, 1, nullptr, -1, &tsn, false), 0);
    ASSERT_FALSE(ch->TransmitPacket());
    uint32_t wanted = 0;
    ASSERT_TRUE(Pass(250, &wanted));
    EXPECT_EQ(wanted, 250u); // the timer takes up the datagram
    std::vector<uint32_t> waits;
    for (int i = 0; i < 20; ++i) {
        uint32_t next = wanted;
        if (!Pass(next, &wanted)) break;
        waits.push_back(wanted);
    }
    EXPECT_EQ(waits, (std::vector<uint32_t>{500, 1000, 2000, 2000, 2000, 2000, 2000, 250, 0}));
    EXPECT_EQ(ch->ResendsForTests(), 9u);
}

TEST_F(RetryTest, AnIdleChannelPingsAfterTenSeconds) {
    uint32_t wanted = 0;
    ASSERT_TRUE(Pass(250, &wanted));
    EXPECT_EQ(ch->TransmitFullForTests(), 0u);
    for (int i = 0; i < 60 && ch->TransmitFullForTests() == 0; ++i)
        ASSERT_TRUE(Pass(wanted, &wanted));
    EXPECT_EQ(ch->TransmitFullForTests(), 1u);
    EXPECT_GE(wanted, 250u);
}

TEST_F(RetryTest, ADisconnectTimeoutOfZeroNeverResendsNorTimesOut) {
    ch->SetDisconnectTimeout(0);
    uint8_t m[8] = {};
    uint16_t tsn = 0;
    ASSERT_EQ(ch->Send(m, 8, 1, nullptr, -1, &tsn, false), 0);
    ch->TransmitPacket();
    uint32_t wanted = 0;
    for (int i = 0; i < 100; ++i)
        ASSERT_TRUE(Pass(2000, &wanted));
    EXPECT_EQ(ch->ResendsForTests(), 0u);
}

// ---- acknowledgements put off after a delivery -----------------------------------

// The real machine on the injected clock: frozen, a put-off acknowledgement
// stays owed until the test moves the clock past its time.
class AckTest : public ChannelTest {
protected:
    void SetUp() override {
        ChannelTest::SetUp();
        QnSetClockForTests(FakeClock);
    }
    void TearDown() override {
        ChannelTest::TearDown();
        QnSetClockForTests(nullptr);
    }
    // The peer sends message tsn to the end, which takes it.
    void Deliver(uint16_t tsn, uint8_t seed) {
        std::vector<uint8_t> payload = Bytes(20, seed);
        ASSERT_TRUE(PeerSend(Message(0x0101, tsn, kQnFlagFirst | kQnFlagLast, end->SocketId(), payload)));
        Buffer got;
        ASSERT_EQ(end->Receive(got, 5000), 0);
        ASSERT_EQ(std::vector<uint8_t>(got.Data(), got.Data() + got.Size()), payload);
    }
    using Seen = std::vector<std::pair<uint8_t, uint16_t>>;
    static void Add(Seen& out, const std::vector<uint8_t>& d) {
        if (d.size() >= 8 && d[0] == QUILLON_MESSAGE) out.emplace_back(d[0], Get16(d, 6));
        if (d.size() >= 6 && d[0] == QUILLON_MSG_ACK) out.emplace_back(d[0], Get16(d, 2));
    }
    // What the engine sent the peer so far, as (command, acknowledged tsn).
    // Only what the receive thread sent is surely in: the probe's answer
    // comes from that thread.
    Seen Sent(uint16_t tag) {
        Seen out;
        for (const std::vector<uint8_t>& d : Drain(tag))
            Add(out, d);
        return out;
    }
    // What the engine sent the peer up to its first datagram of command cmd
    // (included), for datagrams another thread of the engine sends.
    Seen SentUntil(uint8_t cmd) {
        Seen out;
        auto endAt = std::chrono::steady_clock::now() + std::chrono::seconds(5);
        for (int i = 0; i < 1000 && std::chrono::steady_clock::now() < endAt; ++i) {
            qnraw::Datagram d;
            if (!raw->Receive(d, 100)) continue;
            Add(out, d.bytes);
            if (!d.bytes.empty() && d.bytes[0] == cmd) return out;
        }
        ADD_FAILURE() << "no datagram of command " << int(cmd);
        return out;
    }
};

// An answer carries the acknowledgement of the message it answers; a message
// left unanswered is acknowledged on its own when the delay has passed, and
// after that each delivery at once, until an answer follows a delivery again.
// Deliveries here are handed on by the receive thread and an answer on an
// idle channel leaves from the sender's thread, so what they send is in
// before the probe's answer; an answer sent while an earlier one is still
// unacknowledged leaves on the transmit thread, and the peer waits for it.
TEST_F(AckTest, AnswersCarryAcknowledgementsAndTheRestGoOnTheirOwn) {
    ASSERT_NO_FATAL_FAILURE(Open(0x0101));
    EXPECT_EQ(Sent(1), Seen{});

    ASSERT_NO_FATAL_FAILURE(Deliver(0, 1));
    std::vector<uint8_t> answer = Bytes(30, 2);
    ASSERT_EQ(end->Send(answer.data(), 30, 5000), 0);
    EXPECT_EQ(Sent(2), (Seen{{QUILLON_MESSAGE, 0}}));

    ASSERT_NO_FATAL_FAILURE(Deliver(1, 3));
    EXPECT_EQ(Sent(3), Seen{}); // owed, its time not come
    gNow += 3000;
    std::vector<uint8_t> d;
    ASSERT_TRUE(Next(QUILLON_MSG_ACK, d));
    EXPECT_EQ(Get16(d, 2), 1);
    EXPECT_EQ(Get16(d, 4), 10);

    ASSERT_NO_FATAL_FAILURE(Deliver(2, 4));
    EXPECT_EQ(Sent(4), (Seen{{QUILLON_MSG_ACK, 2}})); // at once now

    ASSERT_EQ(end->Send(answer.data(), 30, 5000), 0); // the first is unacknowledged
    EXPECT_EQ(SentUntil(QUILLON_MESSAGE), (Seen{{QUILLON_MESSAGE, 2}}));
    ASSERT_NO_FATAL_FAILURE(Deliver(3, 5));
    EXPECT_EQ(Sent(5), Seen{}); // put off again
    gNow += 3000;
    EXPECT_EQ(SentUntil(QUILLON_MSG_ACK), (Seen{{QUILLON_MSG_ACK, 3}}));
    EXPECT_TRUE(PeerSend(Ack(1, 10)));
}

// A receiver that answers the first message from its callback, on the
// channel's deliver thread, before the channel is done with that delivery;
// at the second it notes whether the channel still owes an acknowledgement
// (the first delivery is over by then).
class Answerer final : public IQuillonSocketReceiver {
public:
    int32_t QueryInterface(const QnGuid&, void** out) override {
        *out = nullptr;
        return kQnENoInterface;
    }
    int32_t AddRef() override { return ++refs; }
    int32_t Release() override { return --refs; }
    void Receive(Buffer& m) override {
        const int n = ++received;
        if (n == 1 && end.load() != nullptr) answered = end.load()->Send(m.Data(), m.Size(), 5000) == 0;
        uint32_t wait = 0;
        if (n == 2) owedAtSecond = channel->SendOwedAck(&wait) ? 1 : 0;
    }
    void Status(int32_t, int32_t, int32_t) override {}
    std::atomic<End*> end{nullptr};
    Distributor* channel = nullptr;
    std::atomic<int> refs{1};
    std::atomic<int> received{0};
    std::atomic<bool> answered{false};
    std::atomic<int> owedAtSecond{-1};
};

// An answer given before the delivery is over carries the acknowledgement
// of what came in order, and leaves none owed for it. The second message
// arrives first (held out of sequence), so that both are in before the first
// is delivered and nothing new comes in while the channel finishes it.
TEST_F(AckTest, AnAnswerFromTheReceiverLeavesNoAcknowledgementOwed) {
    ASSERT_NO_FATAL_FAILURE(Open(0x0101));
    Answerer answerer;
    answerer.channel = ch;
    answerer.end = end;
    end->SetStatus(IASTATUS_CE_CONNECTED);
    end->SetReceiver(&answerer);
    const std::vector<uint8_t> request = Bytes(24, 7);
    ASSERT_TRUE(PeerSend(Message(0x0101, 1, kQnFlagFirst | kQnFlagLast, end->SocketId(), Bytes(5, 8))));
    ASSERT_TRUE(PeerSend(Message(0x0101, 0, kQnFlagFirst | kQnFlagLast, end->SocketId(), request)));
    Drain(1); // both are in
    end->OpenReceiverGate();
    std::vector<uint8_t> d;
    ASSERT_TRUE(Next(QUILLON_MESSAGE, d));
    EXPECT_EQ(Get16(d, 6), 1); // the answer acknowledges both
    EXPECT_EQ(std::vector<uint8_t>(d.begin() + 14, d.end()), request);
    ASSERT_TRUE(Eventually([&] { return answerer.owedAtSecond.load() >= 0; }));
    EXPECT_TRUE(answerer.answered.load());
    EXPECT_EQ(answerer.owedAtSecond.load(), 0);
    PeerSend(Ack(0, 10)); // the answer
    EXPECT_TRUE(Eventually([&] { return ch->TransmitFullForTests() == 0; }));
    answerer.end = nullptr;
    end->Release();
    end = nullptr;
    EXPECT_TRUE(Eventually([&] { return answerer.refs.load() == 1; }));
}

// ---- a reader's wait ----------------------------------------------------------

// A reader waits first on the end's arrival doorbell, then on its events.
// Messages that come while the reader is on its way into Receive, waits on
// the doorbell or waits on the events all reach it, in order; so does a
// disconnect, and a wait with nothing to take ends at its time-out.
TEST_F(ChannelTest, AReaderIsWokenInEveryStretchOfItsWait) {
    ASSERT_NO_FATAL_FAILURE(Open(0x0100));
    const uint32_t id = end->SocketId();
    constexpr int kMessages = 200;
    std::atomic<int> taken{0};
    std::atomic<bool> inOrder{true};
    // The reader's own account of a message it did not take as sent.
    std::atomic<int32_t> failedResult{0};
    std::atomic<uint32_t> failedSize{0};
    std::thread reader([&] {
        for (int i = 0; i < kMessages; ++i) {
            Buffer b;
            const int32_t result = end->Receive(b, 10000);
            if (result != 0 || b.Size() != 6 || b.Data()[0] != uint8_t(i * 30)) {
                failedResult = result;
                failedSize = b.Size();
                inOrder = false;
                return;
            }
            ++taken;
        }
    });
    // Each message goes the moment the one before was taken: it races the
    // reader's way back into its wait.
    for (int i = 0; i < kMessages && inOrder.load(); ++i) {
        if (!PeerSend(Message(0x0100, uint16_t(i), kQnFlagFirst | kQnFlagLast, id, Bytes(6, uint8_t(i * 30)))) ||
            !Eventually([&] { return taken.load() > i || !inOrder.load(); })) {
            ADD_FAILURE() << "message " << i << " was not taken";
            break; // the reader's own time-out ends it
        }
    }
    reader.join();
    EXPECT_TRUE(inOrder.load()) << "message " << taken.load() << ": Receive gave " << std::hex << failedResult.load()
                                << std::dec << " with " << failedSize.load() << " bytes";
    EXPECT_EQ(taken.load(), kMessages);

    // A reader that waits on the events (past the doorbell's stretch): the
    // message, then the disconnect.
    for (uint32_t round = 0; round < 2; ++round) {
        std::atomic<int32_t> result{1};
        const uint32_t before = end->EventWaitsForTests();
        std::thread late([&] {
            Buffer b;
            result = end->Receive(b, pl::INFINITE);
        });
        const bool onEvents = Eventually([&] { return end->EventWaitsForTests() == before + 1; });
        EXPECT_TRUE(onEvents) << "round " << round;
        if (round == 0 && onEvents)
            EXPECT_TRUE(PeerSend(Message(0x0100, uint16_t(kMessages), kQnFlagFirst | kQnFlagLast, id,
                                         Bytes(6, uint8_t(kMessages * 30)))));
        else
            end->Disconnect(); // also what releases the reader when the test has failed
        late.join();
        EXPECT_EQ(result.load(), round == 0 ? 0 : kQnErrPeerGone) << "round " << round;
    }
    Buffer b;
    EXPECT_EQ(end->Receive(b, 20), kQnErrPeerGone);
}

// A disconnect releases a reader in whatever stretch of its wait it is, and
// a wait with nothing to take ends at its time-out.
TEST_F(ChannelTest, ADisconnectReleasesAReaderAndAnEmptyWaitTimesOut) {
    ASSERT_NO_FATAL_FAILURE(Open(0x0100));
    Buffer b;
    EXPECT_EQ(end->Receive(b, 0), kQnErrTimeout);
    EXPECT_EQ(end->Receive(b, 3), kQnErrTimeout);
    EXPECT_EQ(end->Receive(b, 30), kQnErrTimeout);
    std::atomic<bool> started{false};
    std::atomic<int32_t> result{1};
    std::thread reader([&] {
        started = true;
        Buffer m;
        result = end->Receive(m, pl::INFINITE);
    });
    ASSERT_TRUE(Eventually([&] { return started.load(); }));
    end->Disconnect(); // most often while the reader is on the doorbell
    reader.join();
    EXPECT_EQ(result.load(), kQnErrPeerGone);
}

// An end that does not read holds up neither the acknowledgements the
// transport receives nor the order of the messages it gets afterwards.
TEST_F(ChannelTest, AnEndThatDoesNotReadHoldsNothingElseUp) {
    ASSERT_NO_FATAL_FAILURE(Open(0x0100));
    std::vector<uint8_t> m = Bytes(50, 1);
    ASSERT_EQ(end->Send(m.data(), 50, 5000), 0);
    std::vector<uint8_t> d;
    ASSERT_TRUE(Next(QUILLON_MESSAGE, d));
    std::vector<std::vector<uint8_t>> payloads;
    for (uint16_t tsn = 0; tsn < 4; ++tsn) {
        payloads.push_back(Bytes(20 + tsn, uint8_t(tsn)));
        ASSERT_TRUE(PeerSend(Message(0x0100, tsn, kQnFlagFirst | kQnFlagLast, end->SocketId(), payloads.back())));
    }
    Drain(1);
    PeerSend(Ack(0, 10));
    EXPECT_TRUE(Eventually([&] { return ch->TransmitFullForTests() == 0; }));
    for (const std::vector<uint8_t>& p : payloads) {
        Buffer got;
        ASSERT_EQ(end->Receive(got, 5000), 0);
        EXPECT_EQ(std::vector<uint8_t>(got.Data(), got.Data() + got.Size()), p);
    }
}

} // namespace

namespace {

// Two transports of the machine, each with a channel to the other and one
// end, while the host side drops, repeats or reorders what they send.
TEST_F(Machine, NumberedMessagesArriveOnceAndInOrderDespiteLoss) {
    TestReceiver ra, rb;
    RealSocket* a = Start(ra);
    ASSERT_NE(a, nullptr);
    auto* b = new RealSocket(false);
    ASSERT_EQ(b->Initialize(&rb, false), 0);
    Distributor* ca = a->GetDistributor(engineAddress, b->LocalPort());
    Distributor* cb = b->GetDistributor(engineAddress, a->LocalPort());
    ASSERT_TRUE(ca != nullptr && cb != nullptr);
    ca->SetPeerId(cb->Id());
    cb->SetPeerId(ca->Id());
    ca->SetPeerVersion(kQuillonVersionExtended);
    cb->SetPeerVersion(kQuillonVersionExtended);
    auto* ea = new End(0);
    auto* eb = new End(0);
    ea->SetPeerSocketId(eb->SocketId());
    eb->SetPeerSocketId(ea->SocketId());
    ea->AttachChannel(ca);
    eb->AttachChannel(cb);
    ASSERT_TRUE(ea->MarkConnected() && eb->MarkConnected());

    struct Row {
        const char* what;
        hostproxy::UdpFault fault;
    };
    auto fault = [](uint32_t perMille, std::vector<bool> pattern, bool dup, bool reorder) {
        hostproxy::UdpFault f;
        f.seed = 7;
        f.dropPerMille = perMille;
        f.dropPattern = std::move(pattern);
        f.duplicate = dup;
        f.reorder = reorder;
        return f;
    };
    // Bursts of 4 datagrams in every 40: a burst that swallows a lone
    // datagram's every resend until the disconnect time-out (10 in a row on
    // an idle link) gives the channel up, as it should.
    std::vector<bool> burst(40, false);
    std::fill(burst.begin() + 36, burst.end(), true);
    const Row rows[] = {
        {"1 % loss", fault(10, {}, false, false)}, {"10 % loss", fault(100, {}, false, false)},
        {"bursts", fault(0, burst, false, false)}, {"duplicates", fault(0, {}, true, false)},
        {"reordered", fault(0, {}, false, true)},
    };
    constexpr uint32_t kCount = 10000;
    uint32_t next = 0;
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        hostproxy::UdpFault fa = row.fault, fb = row.fault;
        fa.port = ntohs(a->LocalPort());
        fb.port = ntohs(b->LocalPort());
        handler->Sockets().SetUdpFaults({fa, fb});
        const uint32_t first = next;
        std::atomic<int32_t> sendResult{0};
        std::thread sender([&] {
            for (uint32_t i = first; i < first + kCount; ++i) {
                int32_t hr = ea->Send(&i, sizeof i, 30000);
                if (hr != 0) {
                    sendResult = hr;
                    return;
                }
            }
        });
        for (uint32_t i = first; i < first + kCount; ++i) {
            Buffer got;
            int32_t hr = eb->Receive(got, 30000);
            if (hr != 0 || got.Size() != 4) {
                ADD_FAILURE() << "message " << i << ": " << hr;
                break;
            }
            uint32_t n = 0;
            std::memcpy(&n, got.Data(), 4);
            if (n != i) {
                ADD_FAILURE() << "message " << i << " came as " << n;
                break;
            }
        }
        sender.join();
        EXPECT_EQ(sendResult.load(), 0);
        next = first + kCount;
        if (HasFailure()) break;
    }
    handler->Sockets().SetUdpFaults({});
    ea->Release();
    eb->Release();
    ca->Release();
    cb->Release();
    Stop(a, ra);
    Stop(b, rb);
}

} // namespace
