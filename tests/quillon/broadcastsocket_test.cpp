// The broadcast end of a machine's server socket: what it sends reaches
// the other machine at 127.0.x.3 as one datagram with the header, its own
// copy never comes back, and received broadcasts reach its one receiver
// only with the whole tag.
#include <gtest/gtest.h>

#include <cstring>

#include "quillon/broadcastsocket.h"
#include "tests/quillon/quillon_machine.h"

namespace {

using qntest::Eventually;
using qntest::Machine;
using qntest::TestReceiver;

// Records each delivered message and, when given a reply and a socket, answers from inside
// Receive, because Reply is refused once the delivery is over.
class BroadcastReceiver final : public IQuillonSocketReceiver {
public:
    int32_t QueryInterface(const QnGuid&, void** out) override {
        *out = nullptr;
        return kQnENoInterface;
    }
    int32_t AddRef() override { return ++refs; }
    // Never deletes: the receiver is a fixture member or a local, and the count only shows whether
    // the socket gives back what it takes.
    int32_t Release() override { return --refs; }
    void Receive(Buffer& message) override {
        std::vector<uint8_t> bytes(message.Data(), message.Data() + message.Size());
        if (socket != nullptr && !reply.empty()) {
            Buffer b;
            b.Append(reply.data(), uint32_t(reply.size()));
            replyResult = socket->Reply(b);
        }
        // Taken after the reply, so the lock is not held across a call into the socket.
        std::lock_guard<std::mutex> hold(lock);
        received.push_back(bytes);
    }
    void Status(int32_t, int32_t, int32_t) override {}
    std::vector<std::vector<uint8_t>> Received() {
        std::lock_guard<std::mutex> hold(lock);
        return received;
    }

    std::atomic<int32_t> refs{1};
    BroadcastSocket* socket = nullptr;
    std::vector<uint8_t> reply;
    // Starts at 1 so that a 0 proves Reply was called and succeeded.
    std::atomic<int32_t> replyResult{1};
    std::mutex lock;
    std::vector<std::vector<uint8_t>> received;
};

std::vector<uint8_t> Header() {
    return {5, 'Q', 'V', 'Z'};
}

class BroadcastMachine : public Machine {
protected:
    void SetUp() override {
        Machine::SetUp();
        // A fatal failure in the base SetUp returns only from that function, so it must be checked
        // before a socket is started on a half-built machine.
        if (HasFatalFailure()) return;
        rs = Start(owner);
        ASSERT_NE(rs, nullptr);
        ASSERT_EQ(rs->GetBroadcastSocket(&b, &receiver), 0);
        receiver.socket = b;
    }
    void TearDown() override {
        // TearDown runs even after SetUp failed part way, so both pointers may still be null. The
        // broadcast end is given up before its server socket is stopped.
        if (b != nullptr) {
            EXPECT_EQ(b->RemoveReceiver(&receiver), 0);
            b->Release();
        }
        if (rs != nullptr) Stop(rs, owner);
        // Back at the initial 1 means each reference taken on the receiver was released.
        EXPECT_EQ(receiver.refs.load(), 1);
        Machine::TearDown();
    }
    // The next broadcast-port datagram at the peer.
    bool NextAtPeer(qnraw::Datagram& d) { return peer->Receive(d, 10000); }

    TestReceiver owner;
    RealSocket* rs = nullptr;
    BroadcastSocket* b = nullptr;
    BroadcastReceiver receiver;
};

TEST_F(BroadcastMachine, SendsUpTo996BytesAsOneDatagramAndRefuses997) {
    std::vector<uint8_t> payload(996);
    // The factor 3 is odd, so the byte values repeat only after 256 positions and a shifted or
    // lost piece shows. Index 100 gives 300, stored as 44.
    for (size_t i = 0; i < payload.size(); ++i)
        payload[i] = uint8_t(i * 3);
    EXPECT_EQ(b->Send(payload.data(), uint32_t(payload.size()), 0), 0);
    qnraw::Datagram d;
    ASSERT_TRUE(NextAtPeer(d));
    std::vector<uint8_t> want = Header();
    want.insert(want.end(), payload.begin(), payload.end());
    EXPECT_EQ(d.bytes.size(), 1000u);
    EXPECT_EQ(d.bytes, want);
    EXPECT_EQ(d.from.sin_addr.s_addr, engineAddress);
    EXPECT_EQ(d.from.sin_port, htons(qnraw::kPort));

    // 996 bytes and the 4-byte header make exactly 1000; this one more must be refused.
    payload.push_back(0);
    EXPECT_EQ(b->Send(payload.data(), uint32_t(payload.size()), 0), int32_t(0x80004005));
    const uint8_t mark[] = {'m'};
    Buffer buf;
    buf.Append(mark, 1);
    // Sent after the refused payload, so if the peer's next datagram is this mark, nothing went
    // out before it.
    EXPECT_EQ(b->Send(buf, 0), 0);
    ASSERT_TRUE(NextAtPeer(d));
    EXPECT_EQ(d.bytes, (std::vector<uint8_t>{5, 'Q', 'V', 'Z', 'm'})) << "nothing was sent for 997 bytes";

    // The machine's own copies (the host copies every broadcast to both
    // machines) were dropped.
    ASSERT_TRUE(Probe(1));
    EXPECT_TRUE(receiver.Received().empty());
}

TEST_F(BroadcastMachine, DeliversOnlyWithTheWholeTagAndRepliesToTheSender) {
    receiver.reply = {'o', 'k'};
    // Each differs from the tag in one letter, or only in case; the last byte tells which one got
    // through if the check fails.
    const std::vector<uint8_t> kWrong[] = {
        {5, 'X', 'V', 'Z', 1}, {5, 'Q', 'X', 'Z', 2}, {5, 'Q', 'V', 'X', 3}, {5, 'q', 'v', 'z', 4}};
    for (const auto& w : kWrong)
        ASSERT_TRUE(Send(w));
    ASSERT_TRUE(Send({5, 'Q', 'V', 'Z', 'h', 'i'}));
    ASSERT_TRUE(Send({5, 'Q', 'V', 'Z'}));
    std::vector<qnraw::Datagram> before;
    ASSERT_TRUE(Probe(1, &before));
    // A datagram of just the header is still delivered, as an empty message, and it gets a reply
    // too.
    EXPECT_EQ(receiver.Received(), (std::vector<std::vector<uint8_t>>{{'h', 'i'}, {}}));
    EXPECT_EQ(receiver.replyResult.load(), 0);
    ASSERT_EQ(before.size(), 2u) << "one reply per delivered broadcast";
    for (const auto& d : before) {
        EXPECT_EQ(d.bytes, (std::vector<uint8_t>{5, 'Q', 'V', 'Z', 'o', 'k'}));
        EXPECT_EQ(d.from.sin_addr.s_addr, engineAddress);
    }
    Buffer outside;
    EXPECT_EQ(b->Reply(outside), int32_t(0x80004005)) << "no delivery in progress";
}

TEST_F(BroadcastMachine, OneReceiverAndTheEndsAttributes) {
    BroadcastReceiver other;
    EXPECT_EQ(b->SetReceiver(&other), int32_t(0x80004005));
    // Null is accepted but does not displace the receiver set in SetUp, as GetReceiver shows
    // below.
    EXPECT_EQ(b->SetReceiver(nullptr), 0);
    EXPECT_EQ(b->RemoveReceiver(&other), int32_t(0x8ABC0005));
    EXPECT_EQ(b->RemoveReceiver(nullptr), int32_t(0x8ABC0005));
    EXPECT_EQ(b->GetReceiver(), &receiver);
    // The refused SetReceiver kept no reference.
    EXPECT_EQ(other.refs.load(), 1);

    Buffer info;
    // Ports are reported high byte first: 2343 is 9 * 256 + 39, so the bytes are 9 and 39.
    const uint8_t port[2] = {uint8_t(2343 >> 8), uint8_t(2343 & 0xFF)};
    for (const char* name : {"HOST_UDP_PORT", "PEER_UDP_PORT"}) {
        ASSERT_TRUE(b->GetInfo(name, info)) << name;
        ASSERT_EQ(info.Size(), 2u);
        EXPECT_EQ(std::memcmp(info.Data(), port, 2), 0) << name;
    }
    ASSERT_TRUE(b->GetInfo("HOST_IP_ADDRESS", info));
    ASSERT_EQ(info.Size(), 4u);
    uint32_t a = 0;
    // The four bytes are already in the order of sin_addr, so they are copied without a swap.
    std::memcpy(&a, info.Data(), 4);
    EXPECT_EQ(a, engineAddress) << "the machine's address follows its host side's bind address";
    // Names are matched with case. A failed query also empties the buffer, which still held the 4
    // address bytes before the first of these.
    for (const char* name : {"PEER_IP_ADDRESS", "host_udp_port", "ROUND_TRIP_TIME"}) {
        EXPECT_FALSE(b->GetInfo(name, info)) << name;
        EXPECT_EQ(info.Size(), 0u);
    }
    Buffer in;
    EXPECT_EQ(b->Receive(in, 0), int32_t(0x8ABC0003));
    // Both start at 1 so that the zeros below prove they were written.
    int32_t error = 1, time = 1;
    EXPECT_EQ(b->GetStatus(&error, &time), IASTATUS_CE_CONNECTED);
    EXPECT_EQ(error, 0);
    EXPECT_EQ(time, 0);
    void* out = nullptr;
    EXPECT_EQ(b->QueryInterface(kQnIidQuillonSocket, &out), 0);
    EXPECT_EQ(out, static_cast<IQuillonSocket*>(b));
    // Gives back the reference the successful query added; the refused one below adds none to
    // release.
    b->Release();
    EXPECT_EQ(b->QueryInterface(kQnIidQuillonSocketReceiver, &out), kQnENoInterface);
    EXPECT_EQ(out, nullptr);
}

TEST_F(Machine, OnlyAServerSocketWithBroadcastHasABroadcastEnd) {
    TestReceiver r;
    auto* rs = new RealSocket(false);
    ASSERT_EQ(rs->Initialize(&r, false), 0);
    // The socket is up and has a local port, so the refusal below is not due to a failed start.
    EXPECT_NE(rs->LocalPort(), 0);
    BroadcastReceiver br;
    BroadcastSocket* b = nullptr;
    EXPECT_EQ(rs->GetBroadcastSocket(&b, &br), int32_t(0x80004005));
    // The refused call leaves the pointer null, so there is no broadcast end to release before
    // Stop.
    EXPECT_EQ(b, nullptr);
    Stop(rs, r);
}

} // namespace
