// The datagram transport on a real machine: a RealSocket on port 2343 of
// 127.0.x.2 through the RT proxy and its host side, driven by a raw peer at
// 127.0.x.3.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>
#include <thread>

#include "quillon/distributor.h"
#include "quillon/mainsocket.h"
#include "quillon/qnsocket.h"
#include "quillon/quillonsocket.h"
#include "tests/quillon/quillon_machine.h"
#include "tests/rtproxy/held_reply_host.h"

namespace {

using qntest::Eventually;
using qntest::LE32;
using qntest::Machine;
using qntest::TestReceiver;

enum class Outcome { kIgnored, kError, kReceiver, kProcess, kProbeReply };

struct Expect {
    Outcome outcome;
    uint32_t code = 0;
};

// What the transport makes of a datagram of this command and length from a
// peer without a channel, while no broadcast receiver is registered.
Expect ExpectFor(uint8_t cmd, uint32_t len) {
    if (len < 4 || len > 1000) return {Outcome::kIgnored};
    switch (cmd) {
    case QUILLON_CONNECT:
        return len < 15 ? Expect{Outcome::kError, 0x8ABC0001} : Expect{Outcome::kProcess};
    case QUILLON_DISCONNECT:
        return len == 12 ? Expect{Outcome::kIgnored} : Expect{Outcome::kError, 0x8ABC0001};
    case QUILLON_DIST_DISCONNECT:
    case QUILLON_BROADCAST:
        return {Outcome::kIgnored};
    case QUILLON_MESSAGE:
        return {Outcome::kError, 0x80004005};
    case QUILLON_MSG_ACK:
        return len < 6 ? Expect{Outcome::kIgnored} : Expect{Outcome::kError, 0x80004005};
    case QUILLON_PROBE:
        return {Outcome::kProbeReply};
    default:
        return {Outcome::kReceiver};
    }
}

std::vector<uint8_t> Datagram(uint8_t cmd, uint32_t len, uint32_t row) {
    std::vector<uint8_t> d(len);
    for (uint32_t i = 0; i < len; ++i)
        d[i] = uint8_t(i * 7 + row * 13 + 1);
    if (len > 0) d[0] = cmd;
    return d;
}

// Every command at every length the format cares about; a probe after each
// row shows the receive loop alive and everything before it read.
TEST_F(Machine, EveryCommandAtEveryLengthIsAnsweredOrIgnoredAndTheLoopGoesOn) {
    TestReceiver r;
    RealSocket* rs = Start(r);
    ASSERT_NE(rs, nullptr);
    const uint8_t kCommands[] = {0, 1, 2, 3, 4, 5, 16, 17, 32, 253, 254, 255};
    const uint32_t kLengths[] = {0, 3, 4, 5, 7, 8, 11, 12, 13, 14, 15, 1000, 1001};
    uint32_t row = 0;
    for (uint8_t cmd : kCommands) {
        for (uint32_t len : kLengths) {
            SCOPED_TRACE(testing::Message() << "command " << int(cmd) << ", " << len << " bytes");
            ++row;
            r.Clear();
            std::vector<uint8_t> d = Datagram(cmd, len, row);
            ASSERT_TRUE(Send(d));
            std::vector<qnraw::Datagram> back;
            ASSERT_TRUE(Probe(uint16_t(row), &back)) << "the receive loop ended";
            Expect e = ExpectFor(cmd, len);
            switch (e.outcome) {
            case Outcome::kIgnored:
                EXPECT_TRUE(back.empty());
                EXPECT_TRUE(r.Calls().empty());
                break;
            case Outcome::kError: {
                ASSERT_EQ(back.size(), 1u);
                std::vector<uint8_t> want{32, d[1], d[2], d[3]};
                for (uint8_t b : LE32(e.code))
                    want.push_back(b);
                EXPECT_EQ(back[0].bytes, want);
                EXPECT_TRUE(r.Calls().empty());
                break;
            }
            case Outcome::kReceiver: {
                EXPECT_TRUE(back.empty());
                auto calls = r.Calls();
                ASSERT_EQ(calls.size(), 1u);
                EXPECT_EQ(calls[0].slot, 0);
                EXPECT_EQ(calls[0].bytes, d);
                EXPECT_EQ(calls[0].from.sin_addr.s_addr, peerAddress);
                EXPECT_EQ(calls[0].from.sin_port, htons(qnraw::kPort));
                break;
            }
            case Outcome::kProcess: {
                EXPECT_TRUE(back.empty());
                ASSERT_TRUE(Eventually([&] { return !r.Calls().empty(); }));
                auto calls = r.Calls();
                ASSERT_EQ(calls.size(), 1u);
                EXPECT_EQ(calls[0].slot, 1);
                EXPECT_EQ(calls[0].bytes, d) << "a queued request keeps exactly its datagram's bytes";
                break;
            }
            case Outcome::kProbeReply:
                ASSERT_EQ(back.size(), 1u);
                EXPECT_EQ(back[0].bytes, (std::vector<uint8_t>{254, 0, d[2], d[3], 0x00, 0x01}));
                break;
            }
        }
    }
    Stop(rs, r);
}

// A retransmitted QUILLON_CONNECT queued while the deliver thread is busy
// replaces the first: delivered once, with the newest bytes.
TEST_F(Machine, TwoConnectsOfOneRequestAreDeliveredOnceWithTheSecondsBytes) {
    TestReceiver r;
    std::mutex m;
    std::condition_variable cv;
    bool gateOpen = false, gateEntered = false;
    r.onProcess = [&](const std::vector<uint8_t>& bytes) {
        if (bytes[4] != 0xEE) return;
        std::unique_lock<std::mutex> hold(m);
        gateEntered = true;
        cv.notify_all();
        cv.wait_for(hold, std::chrono::seconds(10), [&] { return gateOpen; });
    };
    RealSocket* rs = Start(r);
    ASSERT_NE(rs, nullptr);
    std::vector<uint8_t> gate = Datagram(1, 15, 1);
    gate[4] = 0xEE;
    ASSERT_TRUE(Send(gate));
    {
        std::unique_lock<std::mutex> hold(m);
        ASSERT_TRUE(cv.wait_for(hold, std::chrono::seconds(10), [&] { return gateEntered; }));
    }
    std::vector<uint8_t> first = Datagram(1, 20, 2), second = Datagram(1, 17, 3), other = Datagram(1, 15, 4);
    for (auto* d : {&first, &second})
        std::copy_n(LE32(0x1234).begin(), 4, d->begin() + 4);
    std::copy_n(LE32(0x5678).begin(), 4, other.begin() + 4);
    ASSERT_TRUE(Send(first));
    ASSERT_TRUE(Send(other));
    ASSERT_TRUE(Send(second));
    ASSERT_TRUE(Probe(1));
    {
        std::lock_guard<std::mutex> hold(m);
        gateOpen = true;
    }
    cv.notify_all();
    ASSERT_TRUE(Eventually([&] { return r.CallsOf(1).size() >= 3; }));
    ASSERT_TRUE(Probe(2));
    auto calls = r.CallsOf(1);
    ASSERT_EQ(calls.size(), 3u);
    EXPECT_EQ(calls[0].bytes, gate);
    EXPECT_EQ(calls[1].bytes, second) << "the newest retransmission, in the first one's place";
    EXPECT_EQ(calls[2].bytes, other);
    Stop(rs, r);
}

// A connection end of the library on a channel: a reset disconnects it
// and is remembered.
class End final : public QuillonSocket {
public:
    explicit End(uint32_t peer) : QuillonSocket(peer) {}
    void Reset(int32_t code) override {
        {
            std::lock_guard<std::mutex> hold(lock);
            resets.push_back(code);
        }
        Disconnect(code);
    }
    const char16_t* GetName() override { return u"svc"; }
    std::vector<int32_t> Resets() {
        std::lock_guard<std::mutex> hold(lock);
        return resets;
    }
    std::mutex lock;
    std::vector<int32_t> resets;
};

// A connected end on a channel of the transport to the raw peer.
struct Connected {
    Distributor* ch = nullptr;
    End* end = nullptr;
    ~Connected() {
        if (end != nullptr) end->Release();
        if (ch != nullptr) ch->Release();
    }
};

void Connect(RealSocket* rs, uint32_t address, uint16_t port, uint32_t peerEnd, Connected& c) {
    c.ch = rs->GetDistributor(address, port);
    ASSERT_NE(c.ch, nullptr);
    c.ch->SetPeerId(0x77);
    c.ch->SetPeerVersion(0x0100);
    c.end = new End(peerEnd);
    c.end->AttachChannel(c.ch);
    ASSERT_TRUE(c.end->MarkConnected());
}

std::vector<uint8_t> MessageTo(uint32_t socketId, uint16_t tsn, const std::vector<uint8_t>& payload) {
    std::vector<uint8_t> d{QUILLON_MESSAGE, 0x06, uint8_t(tsn), uint8_t(tsn >> 8), 10, 0, 0xFF, 0xFF};
    for (uint8_t b : LE32(socketId))
        d.push_back(b);
    d.insert(d.end(), payload.begin(), payload.end());
    return d;
}

std::vector<uint8_t> DistDisconnect(uint32_t id, size_t length = 8) {
    std::vector<uint8_t> d{4, 0, 0, 0};
    for (uint8_t b : LE32(id))
        d.push_back(b);
    d.resize(length);
    return d;
}

// With a channel to the peer: its messages reach the end and are
// acknowledged, a short acknowledgement and a QUILLON_DIST_DISCONNECT with
// another id or too short leave the channel alone, the one with its id gives
// it up without a word back.
TEST_F(Machine, AChannelGetsItsMessagesAndIsGivenUpOnlyByItsOwnId) {
    TestReceiver r;
    RealSocket* rs = Start(r);
    ASSERT_NE(rs, nullptr);
    {
        Connected c;
        ASSERT_NO_FATAL_FAILURE(Connect(rs, peerAddress, htons(qnraw::kPort), 0x2222, c));
        const uint32_t id = c.ch->Id();
        std::vector<uint8_t> payload = Datagram(9, 30, 1);
        ASSERT_TRUE(Send(MessageTo(c.end->SocketId(), 0, payload)));
        Buffer b;
        ASSERT_EQ(c.end->Receive(b, 10000), 0);
        EXPECT_EQ(std::vector<uint8_t>(b.Data(), b.Data() + b.Size()), payload);
        bool acked = false;
        for (int i = 0; i < 100 && !acked; ++i) {
            qnraw::Datagram d;
            acked = peer->Receive(d, 100) && !d.bytes.empty() && d.bytes[0] == QUILLON_MSG_ACK;
        }
        ASSERT_TRUE(acked);
        ASSERT_TRUE(Send(Datagram(17, 5, 3)));
        ASSERT_TRUE(Send(DistDisconnect(id + 1)));
        ASSERT_TRUE(Send(DistDisconnect(id, 7)));
        std::vector<qnraw::Datagram> back;
        ASSERT_TRUE(Probe(1, &back));
        EXPECT_TRUE(back.empty());
        EXPECT_TRUE(r.CallsOf(3).empty());
        EXPECT_FALSE(c.ch->Closing());
        EXPECT_EQ(c.ch->PeerId(), 0x77u);

        ASSERT_TRUE(Send(DistDisconnect(id)));
        back.clear();
        ASSERT_TRUE(Probe(2, &back));
        EXPECT_TRUE(back.empty()) << "giving the channel up sends nothing back";
        auto lost = r.CallsOf(3);
        ASSERT_EQ(lost.size(), 1u);
        EXPECT_EQ(lost[0].channel, c.ch);
        EXPECT_EQ(lost[0].code, int32_t(0x8ABC0010));
        EXPECT_TRUE(c.ch->Closing());
        EXPECT_EQ(c.ch->PeerId(), 0u);
        EXPECT_EQ(rs->FindDistributor(peerAddress, htons(qnraw::kPort)), nullptr);
        rs->ScheduleTransmit(c.ch); // nothing to send: dropped again
    }
    Stop(rs, r);
}

// QUILLON_DISCONNECT names an end of a channel: the matching one is reset
// through the deliver thread, a mismatching peer id is refused.
TEST_F(Machine, ADisconnectResetsTheNamedEndOrIsRefused) {
    TestReceiver r;
    RealSocket* rs = Start(r);
    ASSERT_NE(rs, nullptr);
    {
        Connected c;
        ASSERT_NO_FATAL_FAILURE(Connect(rs, peerAddress, htons(qnraw::kPort), 0x2222, c));
        const uint32_t mine = c.end->SocketId();
        auto disconnect = [](uint32_t to, uint32_t from) {
            std::vector<uint8_t> d{3, 0, 0, 0};
            for (uint8_t b : LE32(to))
                d.push_back(b);
            for (uint8_t b : LE32(from))
                d.push_back(b);
            return d;
        };
        struct Row {
            std::vector<uint8_t> bytes;
            int32_t error; // 0: no answer
        } rows[] = {
            {disconnect(mine, 0x3333), int32_t(0x8ABC0003)},
            {disconnect(mine + 1, 0x2222), 0},
            {disconnect(mine, 0x2222), 0},
        };
        uint16_t tag = 0;
        for (const Row& row : rows) {
            EXPECT_TRUE(c.end->Resets().empty()) << "reset before its datagram";
            ASSERT_TRUE(Send(row.bytes));
            std::vector<qnraw::Datagram> back;
            ASSERT_TRUE(Probe(++tag, &back));
            // The reset end tells the peer on its channel; no error comes back.
            std::erase_if(back, [](const qnraw::Datagram& d) { return d.bytes[0] != QUILLON_ERROR; });
            if (row.error == 0) {
                EXPECT_TRUE(back.empty());
            } else {
                ASSERT_EQ(back.size(), 1u);
                std::vector<uint8_t> want{32, 0, 0, 0};
                for (uint8_t b : LE32(uint32_t(row.error)))
                    want.push_back(b);
                EXPECT_EQ(back[0].bytes, want);
            }
        }
        ASSERT_TRUE(Eventually([&] { return !c.end->Resets().empty(); }));
        ASSERT_TRUE(Eventually([&] { return c.end->UseCount() == 1; }));
        EXPECT_EQ(c.end->Resets(), std::vector<int32_t>{int32_t(0x8ABC0010)});
        EXPECT_TRUE(c.end->IsDisconnected());
    }
    Stop(rs, r);
}

// The channel table is ordered descending by (address, port) as stored, one
// channel per peer; the retry pass waits 250 ms without channels and never
// more than 2000 ms; a channel whose peer never acknowledges is given up
// with 0x8ABC0009 when its disconnect time-out has passed, the others stay.
TEST_F(Machine, TheChannelTableAndTheRetryPass) {
    TestReceiver r;
    RealSocket* rs = Start(r);
    ASSERT_NE(rs, nullptr);
    EXPECT_EQ(rs->RetryWait(), 250u);
    const std::pair<uint32_t, uint16_t> keys[] = {
        {0x0200007F, 0x0100}, {0x0300007F, 0x0100}, {0x0200007F, 0x0200}, {0xFF00007F, 0x0001}, {0x0200007F, 0x0100}};
    std::vector<Distributor*> got;
    for (auto k : keys)
        got.push_back(rs->GetDistributor(k.first, k.second));
    EXPECT_EQ(got[0], got[4]) << "one channel per peer";
    EXPECT_EQ(rs->ChannelKeys(),
              (std::vector<std::pair<uint32_t, uint16_t>>{
                  {0xFF00007F, 0x0001}, {0x0300007F, 0x0100}, {0x0200007F, 0x0200}, {0x0200007F, 0x0100}}));
    EXPECT_EQ(rs->FindDistributor(0x0200007F, 0x0300), nullptr);
    {
        Connected c;
        ASSERT_NO_FATAL_FAILURE(Connect(rs, peerAddress, htons(qnraw::kPort), 0x2222, c));
        c.ch->SetDisconnectTimeout(1500);
        std::vector<uint8_t> m = Datagram(9, 20, 4);
        ASSERT_EQ(c.end->Send(m.data(), uint32_t(m.size()), 5000), 0);
        uint32_t longest = 0;
        ASSERT_TRUE(Eventually([&] {
            longest = std::max(longest, rs->RetryWait());
            return !r.CallsOf(3).empty();
        }));
        EXPECT_LE(longest, 2000u);
        auto lost = r.CallsOf(3);
        ASSERT_EQ(lost.size(), 1u);
        EXPECT_EQ(lost[0].channel, c.ch);
        EXPECT_EQ(lost[0].code, int32_t(0x8ABC0009));
    }
    EXPECT_EQ(rs->ChannelKeys().size(), 4u) << "the idle channels stay";
    for (Distributor* d : got)
        d->Release();
    Stop(rs, r);
}

// The setters reach every channel with the window bounds applied.
TEST_F(Machine, SettersReachEveryChannelWithinTheirBounds) {
    TestReceiver r;
    RealSocket* rs = Start(r);
    ASSERT_NE(rs, nullptr);
    Distributor* a = rs->GetDistributor(0x0200007F, 1);
    Distributor* b = rs->GetDistributor(0x0300007F, 1);
    EXPECT_EQ(rs->SetDisconnectTimeout(7000), 0);
    EXPECT_EQ(rs->SetPingTimeout(7), 0);
    for (Distributor* d : {a, b}) {
        EXPECT_EQ(d->DisconnectTimeout(), 7000u);
        EXPECT_EQ(d->PingTimeout(), 7000u) << "microseconds";
    }
    const uint32_t kWindows[][2] = {{0, 1}, {1, 1}, {50, 50}, {100, 100}, {101, 100}, {0xFFFFFFFF, 100}};
    for (auto w : kWindows) {
        EXPECT_EQ(rs->SetTransmitWindow(w[0]), 0);
        EXPECT_EQ(rs->SetReceiveWindow(w[0]), 0);
        for (Distributor* d : {a, b}) {
            EXPECT_EQ(d->TransmitWindowWanted(), w[1]) << w[0];
            EXPECT_EQ(d->ReceiveWindowWanted(), w[1]) << w[0];
        }
    }
    for (bool on : {false, true}) {
        EXPECT_EQ(rs->SetCoalescing(on), 0);
        for (Distributor* d : {a, b})
            EXPECT_EQ(d->Coalescing(), on);
    }
    a->Release();
    b->Release();
    Stop(rs, r);
}

// Close acts once: every channel is given up with E_ABORT, once; then
// nothing new is made or found, and a second Close does nothing.
TEST_F(Machine, CloseTwiceGivesEveryChannelUpOnce) {
    TestReceiver r;
    RealSocket* rs = Start(r);
    ASSERT_NE(rs, nullptr);
    Distributor* a = rs->GetDistributor(0x0200007F, 1);
    Distributor* b = rs->GetDistributor(0x0300007F, 1);
    rs->CloseService(u"svc", int32_t(0x80004004));
    auto lostSvc = r.CallsOf(2);
    ASSERT_EQ(lostSvc.size(), 2u);
    EXPECT_EQ(lostSvc[0].service, u"svc");
    EXPECT_FALSE(a->Closing());
    rs->Close();
    rs->Close();
    auto lost = r.CallsOf(3);
    ASSERT_EQ(lost.size(), 2u);
    for (const auto& c : lost)
        EXPECT_EQ(c.code, int32_t(0x80004004));
    EXPECT_EQ(rs->GetDistributor(0x0400007F, 1), nullptr);
    EXPECT_EQ(rs->FindDistributor(0x0200007F, 1), nullptr);
    EXPECT_EQ(rs->ErrorState(), int32_t(0x80004004));
    EXPECT_TRUE(rs->ChannelKeys().empty());
    for (Distributor* d : {a, b}) {
        EXPECT_TRUE(d->Closing());
        d->Release();
    }
    rs->Release();
    ASSERT_TRUE(Eventually([&] { return r.refs.load() == 1; }));
}

// A send after the close (a channel giving itself up late, an end's
// disconnect notice) goes nowhere: the closed socket's number may already
// name the next transport's socket on the same port, which must not carry
// it.
TEST_F(Machine, ASendAfterTheCloseNeverLeavesThroughTheNextSocket) {
    TestReceiver r, next;
    RealSocket* rs = Start(r);
    ASSERT_NE(rs, nullptr);
    rs->Close();
    RealSocket* after = Start(next);
    ASSERT_NE(after, nullptr) << "port 2343 is free again";
    QXSockAddrIn to{};
    to.sin_family = int16(kQXAfInet);
    to.sin_port = htons(qnraw::kPort);
    to.sin_addr.s_addr = peerAddress;
    for (uint32_t id = 1; id <= 3; ++id)
        rs->SendDistDisconnect(to, 0x5150u + id);
    qnraw::Datagram d;
    while (peer->Receive(d, 300))
        EXPECT_NE(d.bytes.empty() ? 0 : d.bytes[0], QUILLON_DIST_DISCONNECT)
            << "a late send left through the next socket";
    ASSERT_TRUE(Probe(7)) << "the next transport serves";
    Stop(after, next);
    rs->Release();
    ASSERT_TRUE(Eventually([&] { return r.refs.load() == 1; }));
}

// The engine's sockets with recvfrom replaced.
QnSocketSeams EngineSocketsWithRecvFrom(decltype(QnSocketSeams::recvfrom) recvfrom) {
    QnSocketSeams t = qntest::kEngineSockets;
    t.recvfrom = recvfrom;
    return t;
}

// The receive loop held between its look at the close and its recvfrom: a
// socket table whose recvfrom counts its calls and, once armed, waits at a
// gate before making the engine's call, and records what that call read and
// on which number. Process-wide, as a transport left running by a failed
// test may still use the table.
struct ReceiveGate {
    std::atomic<int> calls{0};
    std::atomic<bool> armed{false};
    std::atomic<bool> waiting{false};
    std::atomic<bool> open{false};
    std::atomic<bool> returned{false};
    std::atomic<QXSocket> number{kQXInvalidSocket};
    std::mutex lock;
    std::vector<uint8_t> read; // guarded by lock

    void Reset() {
        calls = 0;
        armed = false;
        waiting = false;
        open = false;
        returned = false;
        number = kQXInvalidSocket;
        std::lock_guard<std::mutex> hold(lock);
        read.clear();
    }
};
ReceiveGate gGate;

int32 QX_STDCALL GatedRecvFrom(QXSocket s, char* buf, int32 len, int32 flags, QXSockAddr* from, int32* fromlen) {
    ++gGate.calls;
    const bool held = gGate.armed.exchange(false);
    if (held) {
        gGate.number = s;
        gGate.waiting = true;
        for (int i = 0; i < 4000 && !gGate.open.load(); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    const int32 n = QXWS_recvfrom(s, buf, len, flags, from, fromlen);
    if (held) {
        {
            std::lock_guard<std::mutex> hold(gGate.lock);
            if (n > 0) gGate.read.assign(buf, buf + n);
        }
        gGate.returned = true;
    }
    return n;
}

const QnSocketSeams kGatedSockets = EngineSocketsWithRecvFrom(GatedRecvFrom);

// The close comes while the receive loop is past its look at the close and
// not yet in its recvfrom, and another socket (opened by another thread,
// bound to a port of its own) is opened and sent a datagram before that
// recvfrom is made. The closed transport's loop never reads from that
// socket: the datagram waits there for its owner. (Had the close given the
// number back at once, the new socket would have taken it, and the loop's
// recvfrom would have read the new socket's datagram and dropped it.)
TEST_F(Machine, TheReceiveLoopNeverReadsASocketOpenedAfterTheClose) {
    ReceiveGate& gate = gGate;
    gate.Reset();
    qxtest::SeamScope<QnSocketSeams> scope(gQnSocketSeams, &kGatedSockets);
    TestReceiver r;
    RealSocket* rs = Start(r);
    ASSERT_NE(rs, nullptr);
    // The loop waits in a recvfrom; a probe brings it round to the gate.
    gate.armed = true;
    ASSERT_TRUE(Probe(1));
    ASSERT_TRUE(Eventually([&] { return gate.waiting.load(); })) << "the receive loop never came to the gate";

    std::atomic<bool> closed{false};
    std::thread closer;
    // However the test ends, the gate opens and the close is waited for.
    struct Finish {
        ReceiveGate& gate;
        std::thread& closer;
        ~Finish() {
            gate.open = true;
            if (closer.joinable()) closer.join();
        }
    } finish{gate, closer};
    closer = std::thread([&] {
        rs->Close();
        closed = true;
    });
    // A close that gives the number back returns while the loop waits at the
    // gate; one that waits for the loop does not.
    Eventually([&] { return closed.load(); }, 1000);

    QXSocket next = QXWS_socket(kQXAfInet, kQXSockDgram, kQXIpProtoUdp);
    ASSERT_NE(next, kQXInvalidSocket);
    QXSockAddrIn local{};
    local.sin_family = int16(kQXAfInet);
    EXPECT_EQ(QXWS_bind(next, reinterpret_cast<const QXSockAddr*>(&local), sizeof local), 0);
    int32 len = sizeof local;
    ASSERT_EQ(QXWS_getsockname(next, reinterpret_cast<QXSockAddr*>(&local), &len), 0);
    const std::vector<uint8_t> marker{QUILLON_PROBE, 0, 0x4D, 0x4B, 'n', 'e', 'x', 't'};
    ASSERT_TRUE(peer->SendTo(engineAddress, QXWS_ntohs(local.sin_port), marker));
    auto readable = [&](int32 ms) {
        QXFdSet set{};
        set.fd_count = 1;
        set.fd_array[0] = next;
        QXTimeVal t{ms / 1000, ms % 1000 * 1000};
        return QXWS_select(0, &set, nullptr, nullptr, &t) == 1;
    };
    ASSERT_TRUE(readable(10000)) << "the datagram never reached the new socket";

    gate.open = true;
    EXPECT_TRUE(Eventually([&] { return gate.returned.load(); })) << "the held recvfrom never returned";
    closer.join();
    {
        std::lock_guard<std::mutex> hold(gate.lock);
        EXPECT_NE(gate.read, marker) << "the closed transport's loop read socket " << next
                                     << "'s datagram (the loop's number was " << gate.number.load() << ")";
    }
    if (readable(3000)) {
        char buf[64];
        QXSockAddrIn from{};
        int32 fromLen = sizeof from;
        const int32 n = QXWS_recvfrom(next, buf, sizeof buf, 0, reinterpret_cast<QXSockAddr*>(&from), &fromLen);
        EXPECT_EQ(std::vector<uint8_t>(buf, buf + std::max(n, 0)), marker);
    } else {
        ADD_FAILURE() << "the new socket's datagram is gone";
    }
    QXWS_closesocket(next);

    ExpectTheNextTransportServes(rs, r);
}

// The close's wake to the receive loop may be lost like any datagram: it
// goes again until the loop has left, and the close still returns with the
// socket closed (the port free for the next transport).
TEST_F(Machine, ALostWakeOfTheReceiveLoopIsSentAgain) {
    gGate.Reset();
    qxtest::SeamScope<QnSocketSeams> scope(gQnSocketSeams, &kGatedSockets);
    TestReceiver r;
    RealSocket* rs = Start(r);
    ASSERT_NE(rs, nullptr);
    // The loop has taken a probe and gone back into its recvfrom, where
    // only a datagram ends its wait.
    ASSERT_TRUE(Eventually([&] { return gGate.calls.load() == 1; }));
    ASSERT_TRUE(Probe(1));
    ASSERT_TRUE(Eventually([&] { return gGate.calls.load() == 2; }));
    hostproxy::UdpFault f;
    f.port = qnraw::kPort;
    f.dropPattern = {true, true, false};
    const uint64_t seen = handler->Sockets().UdpFaultSeen();
    handler->Sockets().SetUdpFaults({f});
    rs->Close();
    handler->Sockets().SetUdpFaults({});
    EXPECT_GE(handler->Sockets().UdpFaultSeen() - seen, 3u) << "two lost wakes and the one that came through";
    ExpectTheNextTransportServes(rs, r);
}

// A bind answered as made though the socket was not bound (as the RT proxy
// answers one while its connection to the host side is down).
int32 QX_STDCALL BindNotMade(QXSocket, const QXSockAddr*, int32) {
    return 0;
}
const QnSocketSeams kUnboundSockets = [] {
    QnSocketSeams t = qntest::kEngineSockets;
    t.bind = BindNotMade;
    return t;
}();

// A transport whose bind left it without a port does not start: its
// first send would bind it to an address and port the socket layer picks
// (peers would see neither this machine's address nor the port it names).
// With the bind made, the next start on any port serves.
TEST_F(Machine, AStartWhoseBindLeftNoPortFails) {
    TestReceiver r;
    {
        qxtest::SeamScope<QnSocketSeams> scope(gQnSocketSeams, &kUnboundSockets);
        RealSocket* rs = RealSocket::OnPort(0);
        ASSERT_NE(rs, nullptr);
        EXPECT_EQ(rs->Initialize(&r, false), kQnErrBind);
        EXPECT_EQ(rs->LocalPort(), 0);
        rs->Release();
    }
    EXPECT_EQ(RealSocket::OpenTransportsForTests(), 0);
    RealSocket* next = RealSocket::OnPort(0);
    ASSERT_NE(next, nullptr);
    ASSERT_EQ(next->Initialize(&r, false), 0);
    EXPECT_NE(next->LocalPort(), 0);
    Stop(next, r);
}

// The machine whose host side holds its answer to a request the test
// names.
class HeldReplyMachine : public Machine {
protected:
    HeldReplyMachine() {
        makeHandler = [this](const hostproxy::HostSettings& settings) {
            host = std::make_shared<qxtest::HeldReplyHost>(settings);
            return host;
        };
    }
    void TearDown() override {
        if (host) host->LetGo();
        Machine::TearDown();
    }
    std::shared_ptr<qxtest::HeldReplyHost> host;
};

// The close's wake of the receive loop is a send, which waits for the host
// side's answer: a host side that holds it (slow, or gone) holds the close
// no longer than the close's bound (5 s): the close returns while the
// answer is still held (how soon is not asked: a loaded machine may take
// much longer than the bound to get there). Once the answer has come the loop
// leaves, the port is free and the transport goes with its last reference.
// (Any datagram that reaches the loop after the close, a probe the peer
// sent again, ends it as well, and then no wake goes: the case is made
// again.)
TEST_F(HeldReplyMachine, ACloseWhoseWakeTheHostSideHoldsReturnsWithinItsBound) {
    bool held = false;
    for (uint16_t attempt = 1; attempt <= 3 && !held; ++attempt) {
        SCOPED_TRACE(testing::Message() << "attempt " << attempt);
        TestReceiver r;
        RealSocket* rs = Start(r);
        ASSERT_NE(rs, nullptr);
        ASSERT_TRUE(Probe(attempt)) << "the receive loop serves";
        host->Arm(kRTProxyReqSendTo, [](const hostproxy::Request& q) { return q.Int(2) == 1; });
        std::atomic<bool> closed{false};
        std::thread closer;
        qxtest::LetGoAndJoin finish{*host, {&closer}};
        closer = std::thread([&] {
            rs->Close();
            closed = true;
        });
        ASSERT_TRUE(Eventually([&] { return host->WaitHeld(0) || closed.load(); }, 60000));
        held = host->WaitHeld(0);
        if (held) {
            // The answer stays held until the close has returned (or the
            // wait, far beyond the close's bound, gives up).
            EXPECT_TRUE(Eventually([&] { return closed.load(); }, 90000)) << "the close waited for its wake's answer";
        }
        host->LetGo();
        closer.join();
        ExpectTheNextTransportServes(rs, r, uint16_t(10 + attempt), true);
    }
    EXPECT_TRUE(held) << "the close's wake never reached the host side";
}

// How long a close took, in whole seconds: rs's Close on a thread of its
// own, waited for within bound seconds (-1: it had not returned by then;
// the thread is left to the caller's Finish).
int CloseSeconds(RealSocket* rs, std::thread& closer, std::atomic<bool>& closed, int bound) {
    const auto start = std::chrono::steady_clock::now();
    auto took = std::make_shared<std::atomic<int>>(-1);
    closer = std::thread([rs, start, &closed, took] {
        rs->Close();
        *took = int(std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - start).count());
        closed = true;
    });
    Eventually([&] { return closed.load(); }, bound * 1000);
    return closed.load() ? took->load() : -1;
}

// The close's wake went through and ended the receive loop, but the host
// side holds the wake's answer: the close returns once the loop has left
// (well within its 5 s bound), and the socket closes once the answer has
// come, never under the send still on its way: the port is then free.
TEST_F(HeldReplyMachine, ACloseWhoseWakeAnswerIsHeldReturnsOnceTheLoopHasLeft) {
    bool held = false;
    for (uint16_t attempt = 1; attempt <= 3 && !held; ++attempt) {
        SCOPED_TRACE(testing::Message() << "attempt " << attempt);
        TestReceiver r;
        RealSocket* rs = Start(r);
        ASSERT_NE(rs, nullptr);
        ASSERT_TRUE(Probe(attempt)) << "the receive loop serves";
        host->Arm(kRTProxyReqSendTo, [](const hostproxy::Request& q) { return q.Int(2) == 1; });
        std::atomic<bool> closed{false};
        std::thread closer;
        qxtest::LetGoAndJoin finish{*host, {&closer}};
        const int seconds = CloseSeconds(rs, closer, closed, 9);
        held = host->WaitHeld(0);
        if (held) {
            EXPECT_GE(seconds, 0) << "the close waited for its wake's answer";
            EXPECT_LT(seconds, 4) << "the close returned only at its bound";
        }
        host->LetGo();
        closer.join();
        ExpectTheNextTransportServes(rs, r, uint16_t(20 + attempt), true);
    }
    EXPECT_TRUE(held) << "the close's wake never reached the host side";
}

// The close's disconnect notice to a channel's peer is a send the host side
// may hold: the close does not wait for it (the loop is woken all the same),
// and the notice still reaches the peer once the answer has come, before the
// socket closes.
TEST_F(HeldReplyMachine, ACloseWhoseDisconnectNoticeIsHeldReturnsAndTheNoticeStillGoes) {
    TestReceiver r;
    RealSocket* rs = Start(r);
    ASSERT_NE(rs, nullptr);
    Distributor* ch = rs->GetDistributor(peerAddress, htons(qnraw::kPort));
    ASSERT_NE(ch, nullptr);
    ch->SetPeerId(0x5A5A0001u);
    host->Arm(kRTProxyReqSendTo,
              [](const hostproxy::Request& q) { return q.Int(2) == int32_t(kQuillonDistDisconnectSize); });
    std::atomic<bool> closed{false};
    std::thread closer;
    qxtest::LetGoAndJoin finish{*host, {&closer}};
    const int seconds = CloseSeconds(rs, closer, closed, 9);
    EXPECT_TRUE(host->WaitHeld(0)) << "the notice never reached the host side";
    EXPECT_GE(seconds, 0) << "the close waited for its notice's answer";
    EXPECT_LT(seconds, 4) << "the close returned only at its bound";
    host->LetGo();
    closer.join();
    bool noticed = false;
    qnraw::Datagram d;
    while (!noticed && peer->Receive(d, 3000))
        noticed = d.bytes.size() == kQuillonDistDisconnectSize && d.bytes[0] == QUILLON_DIST_DISCONNECT &&
                  std::vector<uint8_t>(d.bytes.begin() + 4, d.bytes.end()) == LE32(0x5A5A0001u);
    EXPECT_TRUE(noticed) << "the held notice was lost";
    ch->Release();
    ExpectTheNextTransportServes(rs, r, 30, true);
}

// A transport whose receive thread never started closes its socket at the
// failed start; a host side that holds the closesocket's answer holds the
// start no longer than the close's bound, and the port is free once the
// answer has come.
TEST_F(HeldReplyMachine, AFailedStartWhoseCloseIsHeldReturnsWithinTheBound) {
    TestReceiver r;
    auto* rs = new RealSocket(true);
    host->Arm(kRTProxyReqCloseSocket);
    RealSocket::SetThreadStartFaultForTests(0);
    std::atomic<bool> done{false};
    std::atomic<int32_t> hr{0};
    std::thread starter([&] {
        hr = rs->Initialize(&r, true);
        done = true;
    });
    struct Finish {
        qxtest::HeldReplyHost& host;
        std::thread& starter;
        ~Finish() {
            host.LetGo();
            if (starter.joinable()) starter.join();
            RealSocket::SetThreadStartFaultForTests(-1);
        }
    } finish{*host, starter};
    EXPECT_TRUE(Eventually([&] { return done.load(); }, 8000)) << "the failed start waited for the close's answer";
    EXPECT_TRUE(host->WaitHeld(0)) << "the close never reached the host side";
    host->LetGo();
    starter.join();
    RealSocket::SetThreadStartFaultForTests(-1);
    EXPECT_EQ(hr.load(), int32_t(0x80004005));
    ExpectTheNextTransportServes(rs, r, 31, true);
}

// The owner may close the transport from a datagram's delivery, on the
// receive thread: the close does not wait for that thread, which closes the
// socket once back in its loop; the port is then free and the transport
// goes with its last reference.
TEST_F(Machine, ACloseOnTheReceiveThreadEndsTheLoop) {
    TestReceiver r;
    RealSocket* rs = Start(r);
    ASSERT_NE(rs, nullptr);
    std::atomic<bool> closed{false};
    r.onReceive = [&](const std::vector<uint8_t>& bytes) {
        if (bytes[0] != 200) return;
        rs->Close();
        closed = true;
    };
    ASSERT_TRUE(Send({200, 0, 0, 0}));
    ASSERT_TRUE(Eventually([&] { return closed.load(); }));
    EXPECT_EQ(rs->ErrorState(), int32_t(0x80004004));
    ExpectTheNextTransportServes(rs, r, 3, true);
}

// A socket table whose recvfrom counts the calls of one thread: the first
// that calls it once armed (the receive loop of the one transport then
// running), with the number it reads. Process-wide, as the gate above.
struct LoopWatch {
    std::atomic<bool> armed{false};
    std::atomic<int> calls{0};
    std::atomic<QXSocket> number{kQXInvalidSocket};
    std::mutex lock;
    std::thread::id thread; // guarded by lock

    void Reset() {
        armed = false;
        calls = 0;
        number = kQXInvalidSocket;
        Forget();
    }
    // The watched thread has ended: its id may be the next thread's.
    void Forget() {
        std::lock_guard<std::mutex> hold(lock);
        thread = std::thread::id();
    }
};
LoopWatch gWatch;

int32 QX_STDCALL WatchedRecvFrom(QXSocket s, char* buf, int32 len, int32 flags, QXSockAddr* from, int32* fromlen) {
    {
        std::lock_guard<std::mutex> hold(gWatch.lock);
        if (gWatch.armed.exchange(false)) {
            gWatch.thread = std::this_thread::get_id();
            gWatch.number = s;
        }
        if (gWatch.thread == std::this_thread::get_id()) ++gWatch.calls;
    }
    return QXWS_recvfrom(s, buf, len, flags, from, fromlen);
}

const QnSocketSeams kWatchedSockets = EngineSocketsWithRecvFrom(WatchedRecvFrom);

// The RT proxy stops under a transport its owner has not closed yet (as at
// the end of a test that left one open), and a new proxy starts, which
// hands the same socket numbers out again. The transport's receive loop
// ends with the first proxy, its pending recvfrom failing: it never calls
// recvfrom again, so the next transport on the same number keeps its
// datagrams. Its close, later, closes nothing of the next transport's.
TEST_F(Machine, AReceiveLoopEndsWithTheProxyAndNeverTouchesItsNumberAgain) {
    gWatch.Reset();
    gWatch.armed = true;
    qxtest::SeamScope<QnSocketSeams> scope(gQnSocketSeams, &kWatchedSockets);
    TestReceiver r;
    RealSocket* rs = Start(r);
    ASSERT_NE(rs, nullptr);
    ASSERT_TRUE(Probe(1)) << "the receive loop serves";
    ASSERT_EQ(RealSocket::ReceiveLoopsForTests(), 1);

    StopProxy();
    const bool ended = Eventually([] { return RealSocket::ReceiveLoopsForTests() == 0; }, 5000);
    EXPECT_TRUE(ended) << "the receive loop goes on without the proxy";
    if (ended) gWatch.Forget();
    const int callsAtTheEnd = gWatch.calls.load();

    ASSERT_NO_FATAL_FAILURE(StartProxy());
    TestReceiver again;
    RealSocket* after = Start(again);
    ASSERT_NE(after, nullptr) << "the next transport binds port 2343";
    // Every datagram reaches the next transport, which answers them all.
    for (uint16_t tag = 2; tag < 12; ++tag)
        EXPECT_TRUE(Probe(tag)) << "probe " << tag;
    EXPECT_EQ(gWatch.calls.load(), callsAtTheEnd)
        << "the ended loop called recvfrom with its old number " << gWatch.number.load() << " on the next proxy";

    rs->Close();
    rs->Release();
    EXPECT_TRUE(Eventually([&] { return r.refs.load() == 1; })) << "the transport was not destroyed";
    EXPECT_EQ(gWatch.calls.load(), callsAtTheEnd);
    EXPECT_TRUE(Probe(12)) << "the next transport still serves after the old one's close";
    Stop(after, again);
}

// The RT proxy stops under a transport with a connected channel: its owner
// hears it at once (well before any time-out of the channel) through
// ConnectionLost with the socket layer's error as an HRESULT (10050:
// 0x80072742), the transport answers that code from then on and makes no
// channel, and its close later still goes as usual.
TEST_F(Machine, ATransportWhoseSocketTheProxyTookTellsItsOwnerAtOnce) {
    TestReceiver r;
    RealSocket* rs = Start(r);
    ASSERT_NE(rs, nullptr);
    {
        Connected c;
        ASSERT_NO_FATAL_FAILURE(Connect(rs, peerAddress, htons(qnraw::kPort), 0x2222, c));
        rs->SetDisconnectTimeout(60000);
        ASSERT_TRUE(Probe(1));
        EXPECT_EQ(rs->ErrorState(), 0);

        StopProxy();
        const int32_t lostCode = int32_t(0x80072742);
        ASSERT_TRUE(Eventually([&] { return !r.CallsOf(3).empty(); }, 5000)) << "the owner was not told";
        auto lost = r.CallsOf(3);
        ASSERT_EQ(lost.size(), 1u);
        EXPECT_EQ(lost[0].channel, c.ch);
        EXPECT_EQ(lost[0].code, lostCode);
        EXPECT_TRUE(c.ch->Closing());
        EXPECT_EQ(rs->ErrorState(), lostCode);
        EXPECT_EQ(rs->GetDistributor(peerAddress, htons(qnraw::kPort + 1)), nullptr)
            << "a deaf transport made a channel";
        EXPECT_TRUE(rs->ChannelKeys().empty());
    }
    ASSERT_NO_FATAL_FAILURE(StartProxy());
    rs->Close();
    EXPECT_EQ(rs->ErrorState(), int32_t(0x80072742)) << "the cause stays after the close";
    EXPECT_EQ(r.CallsOf(3).size(), 1u) << "the close gave the lost channel up again";
    ExpectTheNextTransportServes(rs, r);
}

// The receive loop held after a datagram, before its next recvfrom, while
// the RT proxy stops and the next one starts and a new transport takes the
// same socket number on the same port. The held loop's next call is made
// for its own run: it is refused (10050), and the loop ends without
// reading, answering or closing anything of the new transport's.
struct RecvWatch {
    std::mutex lock;
    struct Call {
        std::thread::id thread;
        QXSocket number;
        int32 result;
    };
    std::vector<Call> calls; // guarded by lock
    std::atomic<bool> on{false};
};
RecvWatch gRecvWatch;

int32 QX_STDCALL RecordedRecvFrom(QXSocket s, char* buf, int32 len, int32 flags, QXSockAddr* from, int32* fromlen) {
    const int32 n = QXWS_recvfrom(s, buf, len, flags, from, fromlen);
    if (gRecvWatch.on.load()) {
        std::lock_guard<std::mutex> hold(gRecvWatch.lock);
        if (gRecvWatch.calls.size() < 10000) gRecvWatch.calls.push_back({std::this_thread::get_id(), s, n});
    }
    return n;
}

const QnSocketSeams kRecordedSockets = EngineSocketsWithRecvFrom(RecordedRecvFrom);

TEST_F(Machine, AReceiveLoopHeldAcrossAProxyRestartNeverReachesTheNextRunsSocket) {
    qxtest::SeamScope<QnSocketSeams> scope(gQnSocketSeams, &kRecordedSockets);
    TestReceiver r;
    RealSocket* rs = Start(r);
    ASSERT_NE(rs, nullptr);

    // The hook holds rs's loop once armed: it records the thread and waits.
    std::atomic<bool> armed{false}, held{false}, open{false};
    std::thread::id heldThread;
    std::mutex idLock;
    RealSocket::SetAfterReceiveForTests([&](RealSocket* which) {
        if (which != rs || !armed.exchange(false)) return;
        {
            std::lock_guard<std::mutex> hold(idLock);
            heldThread = std::this_thread::get_id();
        }
        held = true;
        for (int i = 0; i < 6000 && !open.load(); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
    });
    struct Finish {
        std::atomic<bool>& open;
        ~Finish() {
            open = true;
            RealSocket::SetAfterReceiveForTests(nullptr);
            gRecvWatch.on = false;
        }
    } finish{open};
    armed = true;
    ASSERT_TRUE(Probe(1)) << "the receive loop serves";
    ASSERT_TRUE(Eventually([&] { return held.load(); })) << "the receive loop never came to the hook";

    StopProxy();
    ASSERT_NO_FATAL_FAILURE(StartProxy());
    TestReceiver again;
    RealSocket* after = Start(again);
    ASSERT_NE(after, nullptr) << "the next transport binds port 2343";
    {
        std::lock_guard<std::mutex> hold(gRecvWatch.lock);
        gRecvWatch.calls.clear();
    }
    gRecvWatch.on = true;
    // The new transport's loop has made its first recvfrom: the number it
    // reads is known.
    ASSERT_TRUE(Probe(2)) << "the next transport serves";
    QXSocket nextNumber = kQXInvalidSocket;
    {
        std::lock_guard<std::mutex> hold(gRecvWatch.lock);
        for (const auto& c : gRecvWatch.calls)
            if (c.result > 0) nextNumber = c.number;
    }

    open = true;
    EXPECT_TRUE(Eventually([] { return RealSocket::ReceiveLoopsForTests() == 1; }, 5000))
        << "the held loop goes on on the next run's socket";
    for (uint16_t tag = 3; tag < 13; ++tag)
        EXPECT_TRUE(Probe(tag)) << "probe " << tag;
    gRecvWatch.on = false;
    {
        std::lock_guard<std::mutex> hold(idLock);
        std::lock_guard<std::mutex> hold2(gRecvWatch.lock);
        int heldCalls = 0;
        for (const auto& c : gRecvWatch.calls) {
            if (c.thread != heldThread) continue;
            ++heldCalls;
            EXPECT_EQ(c.result, -1) << "the held loop read a datagram of socket " << c.number
                                    << " (the next transport's is " << nextNumber << ")";
            EXPECT_EQ(c.number, nextNumber) << "the next run handed the same number out again";
        }
        EXPECT_LE(heldCalls, 1) << "the held loop called recvfrom again after a refusal";
    }
    EXPECT_EQ(rs->ErrorState(), int32_t(0x80072742));
    EXPECT_TRUE(r.CallsOf(0).empty()) << "the held loop handed on a datagram of the next transport's";

    rs->Close();
    rs->Release();
    EXPECT_TRUE(Eventually([&] { return r.refs.load() == 1; })) << "the transport was not destroyed";
    EXPECT_TRUE(Probe(13)) << "the next transport still serves after the old one's close";
    Stop(after, again);
}

// A thread that cannot start fails the start: E_FAIL, the started threads
// stopped, the socket closed (port 2343 free again), the receiver let go
// exactly once.
TEST_F(Machine, AThreadThatCannotStartFailsTheStartCleanly) {
    for (int which = 0; which < 3; ++which) {
        SCOPED_TRACE(testing::Message() << "thread " << which);
        TestReceiver r;
        auto* rs = new RealSocket(true);
        RealSocket::SetThreadStartFaultForTests(which);
        EXPECT_EQ(rs->Initialize(&r, true), int32_t(0x80004005));
        RealSocket::SetThreadStartFaultForTests(-1);
        EXPECT_EQ(r.refs.load(), 1) << "the receiver is let go once, at the failure";
        rs->Release();
        ASSERT_TRUE(Eventually([&] { return r.refs.load() == 1; }));
        EXPECT_EQ(r.refs.load(), 1);
        TestReceiver again;
        RealSocket* next = Start(again);
        ASSERT_NE(next, nullptr) << "port 2343 is free again";
        Stop(next, again);
    }
}

// A thread that cannot start while the threads started before it already
// carry traffic: a channel to the peer gets messages out of order (for the
// deliver thread), owes their acknowledgement and has a second message
// waiting to go (for the transmit thread), and the peer disconnects its end
// (a reset for the deliver thread). The failed start gives back every
// reference it was handed: the end is reset, and once the test lets go of
// the end and the channel, the transport is gone.
TEST_F(Machine, AFailedStartGivesBackWhatItsStartedThreadsWereHanded) {
    for (int which : {1, 2}) {
        SCOPED_TRACE(testing::Message() << "thread " << which);
        const uint32_t holders = QnStartupSnapshot().holders;
        TestReceiver r;
        Connected c;
        auto* rs = new RealSocket(true);
        RealSocket::SetThreadStartFaultForTests(which, [&](RealSocket* started) {
            ASSERT_NO_FATAL_FAILURE(Connect(started, peerAddress, htons(qnraw::kPort), 0x2222, c));
            const uint32_t mine = c.end->SocketId();
            ASSERT_TRUE(Send(MessageTo(mine, 1, Datagram(9, 20, 1))));
            ASSERT_TRUE(Send(MessageTo(mine, 0, Datagram(9, 20, 2))));
            std::vector<uint8_t> m = Datagram(9, 20, 3);
            for (int i = 0; i < 2; ++i)
                ASSERT_EQ(c.end->Send(m.data(), uint32_t(m.size()), 5000), 0);
            std::vector<uint8_t> disconnect{QUILLON_DISCONNECT, 0, 0, 0};
            for (uint32_t id : {mine, 0x2222u})
                for (uint8_t b : LE32(id))
                    disconnect.push_back(b);
            ASSERT_TRUE(Send(disconnect));
            ASSERT_TRUE(Probe(1)) << "the receive thread has read it all";
        });
        EXPECT_EQ(rs->Initialize(&r, true), int32_t(0x80004005));
        RealSocket::SetThreadStartFaultForTests(-1);
        ASSERT_NE(c.end, nullptr);
        EXPECT_EQ(r.refs.load(), 1);
        rs->Release();
        EXPECT_EQ(c.end->Resets(), std::vector<int32_t>{int32_t(0x8ABC0010)});
        if (Eventually([&] { return c.end->UseCount() == 1; }, 2000)) {
            c.end->Release();
        } else {
            // Its last release would wait for the other users for ever.
            ADD_FAILURE() << "the end is still in use " << c.end->UseCount() << " times";
        }
        c.end = nullptr;
        c.ch->Release();
        c.ch = nullptr;
        EXPECT_TRUE(Eventually([&] { return QnStartupSnapshot().holders == holders; }, 2000))
            << "the transport is still held: " << QnStartupSnapshot().holders - holders;
    }
}

// A second server socket on the machine's port fails with 0x8ABC0004.
TEST_F(Machine, ASecondServerSocketCannotBindThePort) {
    TestReceiver r, r2;
    RealSocket* rs = Start(r);
    ASSERT_NE(rs, nullptr);
    auto* second = new RealSocket(true);
    EXPECT_EQ(second->Initialize(&r2, false), int32_t(0x8ABC0004));
    second->Release();
    EXPECT_EQ(r2.refs.load(), 1);
    ASSERT_TRUE(Probe(1)) << "the first one still serves";
    Stop(rs, r);
}

// The host side's fault hook on the machine's UDP socket: the probe
// replies it sends are dropped by pattern or seeded rate, duplicated or
// swapped in pairs, and the machine is told each one went.
TEST_F(Machine, TheHostsUdpFaultHookDropsDuplicatesAndReorders) {
    TestReceiver r;
    RealSocket* rs = Start(r);
    ASSERT_NE(rs, nullptr);
    auto probe = [&](uint16_t tag) {
        return peer->SendTo(engineAddress, qnraw::kPort, {253, 0, uint8_t(tag), uint8_t(tag >> 8)});
    };
    // The tags of the probe replies that arrive until the marker's.
    auto replies = [&](uint16_t marker) {
        std::vector<uint16_t> tags;
        qnraw::Datagram d;
        for (int i = 0; i < 100 && peer->Receive(d, 10000); ++i) {
            if (d.bytes.size() != 6 || d.bytes[0] != 254) continue;
            uint16_t tag = uint16_t(d.bytes[2] | d.bytes[3] << 8);
            if (tag == marker) break;
            tags.push_back(tag);
        }
        return tags;
    };
    auto run = [&](const hostproxy::UdpFault& f, int count) {
        uint64_t seen = handler->Sockets().UdpFaultSeen();
        handler->Sockets().SetUdpFaults({f});
        for (int i = 1; i <= count; ++i)
            EXPECT_TRUE(probe(uint16_t(i)));
        if (f.port == qnraw::kPort) {
            EXPECT_TRUE(Eventually([&] { return handler->Sockets().UdpFaultSeen() == seen + uint64_t(count); }));
        }
        handler->Sockets().SetUdpFaults({});
        EXPECT_TRUE(probe(999));
        return replies(999);
    };
    hostproxy::UdpFault f;
    f.port = qnraw::kPort;
    f.dropPattern = {false, true, true};
    EXPECT_EQ(run(f, 7), (std::vector<uint16_t>{1, 4, 7}));
    f = {};
    f.port = qnraw::kPort;
    f.duplicate = true;
    EXPECT_EQ(run(f, 2), (std::vector<uint16_t>{1, 1, 2, 2}));
    f = {};
    f.port = qnraw::kPort;
    f.reorder = true;
    EXPECT_EQ(run(f, 4), (std::vector<uint16_t>{2, 1, 4, 3}));
    f = {};
    f.port = qnraw::kPort;
    f.seed = 7;
    f.dropPerMille = 500;
    std::vector<uint16_t> first = run(f, 40), second = run(f, 40);
    EXPECT_EQ(first, second) << "one seed, one sequence of drops";
    EXPECT_GT(first.size(), 0u);
    EXPECT_LT(first.size(), 40u);
    f.port = 1; // another socket's hook leaves this one alone
    EXPECT_EQ(run(f, 3), (std::vector<uint16_t>{1, 2, 3}));
    Stop(rs, r);
}

// Two sockets of the machine never share a UDP address, even when both ask
// to reuse it: the second bind fails as a second machine's would.
TEST_F(Machine, UdpSocketsNeverShareAnAddress) {
    auto bound = [](QXSocket s) {
        int32 on = 1;
        EXPECT_EQ(QXWS_setsockopt(s, kQXSolSocket, kQXSoReuseAddr, reinterpret_cast<const char*>(&on), 4), 0);
        QXSockAddrIn a{};
        a.sin_family = int16(kQXAfInet);
        a.sin_port = QXWS_htons(qnraw::kPort);
        return QXWS_bind(s, reinterpret_cast<const QXSockAddr*>(&a), sizeof a);
    };
    QXSocket first = QXWS_socket(kQXAfInet, kQXSockDgram, kQXIpProtoUdp);
    QXSocket second = QXWS_socket(kQXAfInet, kQXSockDgram, kQXIpProtoUdp);
    ASSERT_NE(first, kQXInvalidSocket);
    ASSERT_NE(second, kQXInvalidSocket);
    EXPECT_EQ(bound(first), 0);
    EXPECT_EQ(bound(second), kQXSocketError);
    EXPECT_EQ(QXWS_WSAGetLastError(), kQXWSAEADDRINUSE);
    QXWS_closesocket(first);
    QXWS_closesocket(second);
}

} // namespace
