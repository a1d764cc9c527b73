// The host connection over real loopback sockets through the RT proxy: the
// connect record both ways (golden bytes, faults to status bits), one host
// at a time, truncated records, headers and bodies, body sizes at and past
// the bounds, byte order for hosts of either kind, and closing from either
// side. Each case's listener gets a port of its own on loopback.

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>

#include <atomic>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "mgsource/settings/rootpassword.h"
#include "qxsource/conn/rtopcodes.h"
#include "tests/qxsource/hostproto/host_engine_fixture.h"

namespace {

using qxtest::HostClient;
using qxtest::HostPacket;
using qxtest::HostRecordSpec;
using qxtest::Loopback;
using qxtest::TargetRecord;

std::vector<uint8_t> LE(std::initializer_list<uint32_t> words) {
    std::vector<uint8_t> out;
    for (uint32_t w : words)
        for (int i = 0; i < 4; ++i)
            out.push_back(uint8_t(w >> (8 * i)));
    return out;
}

std::vector<uint8_t> BE(std::initializer_list<uint32_t> words) {
    std::vector<uint8_t> out;
    for (uint32_t w : words)
        for (int i = 3; i >= 0; --i)
            out.push_back(uint8_t(w >> (8 * i)));
    return out;
}

std::vector<uint8_t> Cat(std::vector<uint8_t> a, const std::vector<uint8_t>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

std::vector<uint8_t> Zeros(size_t n) {
    return std::vector<uint8_t>(n, 0);
}

// The target's reply to an accepted host, written out by hand: "QFPP",
// version 1, the application's version word 7.0b61 (0x07006061), "i386", no
// VIs, an empty password area, the status, flags bit 0, four zero words.
std::vector<uint8_t> GoldenTargetRecord(uint32_t status) {
    std::vector<uint8_t> r = {'Q', 'F', 'P', 'P'};
    r = Cat(r, BE({1, 0x07006061}));
    r = Cat(r, {'i', '3', '8', '6'});
    r = Cat(r, BE({0}));
    r = Cat(r, Zeros(32));
    r = Cat(r, BE({status, 1, 0, 0, 0, 0}));
    return r;
}

class HostConnTest : public qxtest::HostEngineTest {
protected:
    // Protocol state and last error, read on the engine thread.
    int32 ProtoState() {
        return Get<int32>([] { return RQXProtocolState(); });
    }
    bool WaitProtoState(int32 want) {
        return qxtest::WaitUntil([&] { return ProtoState() == want; }, qxtest::kEngineWaitMs);
    }
};

TEST_F(HostConnTest, ConnectRecordsAndAPingInGoldenBytes) {
    ASSERT_NO_FATAL_FAILURE(StartEngine());
    HostClient h;
    ASSERT_TRUE(Connect(h));
    const std::vector<uint8_t> mine =
        Cat(Cat({'Q', 'F', 'P', 'P'}, BE({1, 0x01000000})), Cat({'i', '3', '8', '6'}, Zeros(76 - 16)));
    ASSERT_TRUE(h.SendBytes(mine.data(), mine.size()));
    std::vector<uint8_t> reply(76);
    ASSERT_TRUE(h.ReadBytes(reply.data(), reply.size()));
    EXPECT_EQ(reply, GoldenTargetRecord(0));
    ASSERT_TRUE(WaitProtoState(kRQXProtoConnected));
    // The first host of a run is asked for the engine's error texts: opcode
    // 1213, sequence 0, an empty list (count 0).
    std::vector<uint8_t> request(92 + 4);
    ASSERT_TRUE(h.ReadBytes(request.data(), request.size()));
    EXPECT_EQ(request, Cat(LE({0, 1213}), Cat(Zeros(4 * 20), LE({4, 0}))));
    // Ping (sequence 5), answered by kOpPingAck carrying 5 in word 4.
    const std::vector<uint8_t> ping = Cat(LE({5, 2}), Zeros(92 - 8));
    ASSERT_TRUE(h.SendBytes(ping.data(), ping.size()));
    std::vector<uint8_t> ack(92);
    ASSERT_TRUE(h.ReadBytes(ack.data(), ack.size()));
    EXPECT_EQ(ack, Cat(LE({1, 1103, 0, 0, 5, 0, 0}), Zeros(92 - 28)));
}

TEST_F(HostConnTest, HostOfTheOtherByteOrderGetsConvertedPackets) {
    ASSERT_NO_FATAL_FAILURE(StartEngine());
    HostClient h;
    ASSERT_TRUE(Connect(h));
    HostRecordSpec hostRec;
    hostRec.processor = "PPC ";
    TargetRecord r;
    ASSERT_TRUE(h.Login(hostRec, &r));
    EXPECT_EQ(r.status, 0u);
    EXPECT_EQ(r.processor, "i386");
    // The target still reads the host's packets in its own order; it sends
    // words 0 to 6 and 22 converted.
    std::vector<uint8_t> request(92 + 4);
    ASSERT_TRUE(h.ReadBytes(request.data(), request.size()));
    EXPECT_EQ(request, Cat(BE({0, 1213}), Cat(Zeros(4 * 20), Cat(BE({4}), LE({0})))));
    const std::vector<uint8_t> ping = Cat(LE({0x01020304, 2}), Zeros(92 - 8));
    ASSERT_TRUE(h.SendBytes(ping.data(), ping.size()));
    std::vector<uint8_t> ack(92);
    ASSERT_TRUE(h.ReadBytes(ack.data(), ack.size()));
    EXPECT_EQ(ack, Cat(BE({1, 1103, 0, 0, 0x01020304, 0, 0}), Zeros(92 - 28)));
    // The client's own decoder agrees.
    HostPacket p;
    ASSERT_TRUE(h.Ping(&p));
    EXPECT_EQ(p.Op(), 1103);
}

TEST_F(HostConnTest, LittleEndianProcessorTagsGetPacketsUnconverted) {
    ASSERT_NO_FATAL_FAILURE(StartEngine());
    for (const char* tag : {"ux86", "PWNT", "axwn", "axlx", "axdu", "ARM ", "i386"}) {
        SCOPED_TRACE(tag);
        HostClient h;
        ASSERT_TRUE(Connect(h));
        HostRecordSpec hostRec;
        hostRec.processor = tag;
        TargetRecord r;
        ASSERT_TRUE(h.Login(hostRec, &r));
        ASSERT_EQ(r.status, 0u);
        EXPECT_FALSE(h.BigEndian());
        HostPacket ack;
        ASSERT_TRUE(h.Ping(&ack));
        EXPECT_EQ(ack.Word(5), 0);
        h.Send(kOpDisconnect);
        EXPECT_TRUE(h.WaitClosed());
        ASSERT_TRUE(WaitProtoState(kRQXProtoClosed));
    }
}

// Faults of the host's connect record: the reply's status bits, then the
// close; the protocol state passes through 3 and ends at 0.
TEST_F(HostConnTest, ConnectRecordFaultsAnswerStatusBitsAndClose) {
    ASSERT_NO_FATAL_FAILURE(StartEngine());
    RootPasswordSetIterations(1);
    ASSERT_EQ(RootPasswordSet("", "s3cret"), 1);
    struct Case {
        const char* what;
        HostRecordSpec hostRec;
        uint32_t status;
    } cases[] = {
        {"accepted", {"QFPP", 1, 0x01008000, "i386", "s3cret", -1}, 0x00},
        {"wrong magic", {"QFPX", 1, 0x01008000, "i386", "s3cret", -1}, 0x10},
        {"wrong version", {"QFPP", 2, 0x01008000, "i386", "s3cret", -1}, 0x04},
        {"version 0", {"QFPP", 0, 0x01008000, "i386", "s3cret", -1}, 0x04},
        {"wrong password", {"QFPP", 1, 0x01008000, "i386", "guess", -1}, 0x02},
        {"empty password", {"QFPP", 1, 0x01008000, "i386", "", -1}, 0x02},
        {"magic and password", {"qfpp", 1, 0x01008000, "i386", "nope", -1}, 0x12},
        {"all three", {"\0\0\0\0", 7, 0, "i386", "x", -1}, 0x16},
        {"length byte 32", {"QFPP", 1, 0x01008000, "i386", "s3cret", 32}, 0x02},
        {"length byte 255", {"QFPP", 1, 0x01008000, "i386", "s3cret", 255}, 0x02},
        {"length byte shorter", {"QFPP", 1, 0x01008000, "i386", "s3cret", 3}, 0x02},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.what);
        HostClient h;
        ASSERT_TRUE(Connect(h));
        TargetRecord r;
        ASSERT_TRUE(h.Login(c.hostRec, &r));
        EXPECT_EQ(r.magic, "QFPP");
        EXPECT_EQ(r.version, 1u);
        EXPECT_EQ(r.status, c.status);
        EXPECT_EQ(r.flags, 1u);
        if (c.status == 0) {
            HostPacket ack;
            EXPECT_TRUE(h.Ping(&ack));
            h.Send(kOpDisconnect);
        }
        // Refused or done: the target closes, and the next host is served.
        EXPECT_TRUE(h.WaitClosed());
        ASSERT_TRUE(WaitProtoState(kRQXProtoClosed));
        EXPECT_EQ(Get<int32>([] { return RQXIsConnected(); }), 0);
    }
}

// A peer that keeps giving wrong passwords is refused unchecked for a
// while after the third; once that time has passed its password is checked
// again (here the lock is short).
TEST_F(HostConnTest, AGuessingPeerIsCheckedAgainOnceItsLockHasPassed) {
    RQXParams params = qxtest::TestParams();
    params.passwordLockMs = 200;
    params.passwordLockMaxMs = 200;
    ASSERT_NO_FATAL_FAILURE(StartEngine("", params));
    RootPasswordSetIterations(1);
    ASSERT_EQ(RootPasswordSet("", "s3cret"), 1);
    auto attempt = [&](const std::string& password) {
        HostClient h;
        EXPECT_TRUE(Connect(h));
        TargetRecord r;
        EXPECT_TRUE(h.Login(password, &r));
        if (r.status == 0) h.Send(kOpDisconnect);
        EXPECT_TRUE(h.WaitClosed());
        EXPECT_TRUE(WaitProtoState(kRQXProtoClosed));
        return r.status;
    };
    for (int i = 0; i < 3; ++i)
        EXPECT_EQ(attempt("guess"), 0x02u);
    // Bounded: the lock is 200 ms, the pause between attempts 50 ms.
    bool accepted = false;
    for (int i = 0; i < 400 && !accepted; ++i) {
        accepted = attempt("s3cret") == 0;
        if (!accepted) poll(nullptr, 0, 50);
    }
    EXPECT_TRUE(accepted);
    // Accepted: the count starts over, three more wrong ones are checked.
    for (int i = 0; i < 2; ++i)
        EXPECT_EQ(attempt("guess"), 0x02u);
    EXPECT_EQ(attempt("s3cret"), 0u);
}

// While its lock lasts (here far longer than any machine takes), a guessing
// peer's right password is refused unchecked; another peer's is accepted.
TEST_F(HostConnTest, AGuessingPeersRightPasswordIsRefusedWhileItsLockLasts) {
    RQXParams params = qxtest::TestParams();
    params.passwordLockMs = 600000;
    params.passwordLockMaxMs = 600000;
    ASSERT_NO_FATAL_FAILURE(StartEngine("", params));
    RootPasswordSetIterations(1);
    ASSERT_EQ(RootPasswordSet("", "s3cret"), 1);
    auto attempt = [&](const std::string& password, uint32_t from) {
        HostClient h;
        EXPECT_TRUE(h.Connect(mAddress, mPort, qxtest::kHostWaitMs, from));
        TargetRecord r;
        EXPECT_TRUE(h.Login(password, &r));
        if (r.status == 0) h.Send(kOpDisconnect);
        EXPECT_TRUE(h.WaitClosed());
        EXPECT_TRUE(WaitProtoState(kRQXProtoClosed));
        return r.status;
    };
    const uint32_t guesser = Loopback(61), other = Loopback(62);
    for (int i = 0; i < 3; ++i)
        EXPECT_EQ(attempt("guess", guesser), 0x02u) << i;
    EXPECT_EQ(attempt("s3cret", guesser), 0x02u);
    EXPECT_EQ(attempt("s3cret", other), 0u);
}

TEST_F(HostConnTest, AddressRefusedByTheHostAccessListGetsStatusOne) {
    ASSERT_NO_FATAL_FAILURE(StartEngine("RTTarget.HostAccess=\"-*\"\n"));
    HostClient h;
    ASSERT_TRUE(Connect(h));
    TargetRecord r;
    ASSERT_TRUE(h.Login("", &r));
    EXPECT_EQ(r.status, 0x01u);
    EXPECT_TRUE(h.WaitClosed());
}

TEST_F(HostConnTest, SecondHostGetsBusyStatusAndTheFirstAPing) {
    ASSERT_NO_FATAL_FAILURE(StartEngine());
    HostClient first;
    ASSERT_NO_FATAL_FAILURE(Login(first));
    for (int i = 0; i < 3; ++i) {
        HostClient second;
        ASSERT_TRUE(Connect(second));
        // The busy record comes without waiting for the newcomer's own.
        std::vector<uint8_t> reply(76);
        ASSERT_TRUE(second.ReadBytes(reply.data(), reply.size()));
        std::vector<uint8_t> busy = GoldenTargetRecord(0x20);
        std::memset(busy.data() + 12, 0, 4); // the busy record carries no processor tag
        std::memset(busy.data() + 56, 0, 4); // and no flags
        EXPECT_EQ(reply, busy);
        EXPECT_TRUE(second.WaitClosed());
        HostPacket ping;
        ASSERT_TRUE(first.WaitFor(kOpPingFromEQX, &ping));
        EXPECT_EQ(ping.body.size(), 0u);
    }
    // The first host is still served.
    EXPECT_TRUE(first.Ping());
}

// A host that sends part of its record and then stops holds the only slot
// for the record's time-out at most; then the next host is served.
TEST_F(HostConnTest, SilentHalfRecordTimesOutAndFreesTheSlot) {
    ASSERT_NO_FATAL_FAILURE(StartEngine());
    HostClient slow;
    ASSERT_TRUE(Connect(slow));
    const std::vector<uint8_t> rec = qxtest::EncodeHostRecord({});
    ASSERT_TRUE(slow.SendBytes(rec.data(), 10));
    ASSERT_TRUE(WaitProtoState(kRQXProtoAccepted)); // the slot is taken
    // Meanwhile a second host is told the target is busy.
    HostClient other;
    ASSERT_TRUE(Connect(other));
    std::vector<uint8_t> reply(76);
    ASSERT_TRUE(other.ReadBytes(reply.data(), reply.size()));
    EXPECT_EQ(qxtest::DecodeRecord(reply.data()).status, 0x20u);
    EXPECT_TRUE(slow.WaitClosed());
    ASSERT_TRUE(WaitProtoState(kRQXProtoClosed));
    HostClient next;
    ASSERT_NO_FATAL_FAILURE(Login(next));
    EXPECT_TRUE(next.Ping());
}

// Every truncation of a connect record, a header and a body, the host then
// closing its side: the target closes the connection and serves the next host.
TEST_F(HostConnTest, EveryTruncationClosesAndTheNextHostIsServed) {
    ASSERT_NO_FATAL_FAILURE(StartEngine());
    const std::vector<uint8_t> rec = qxtest::EncodeHostRecord({});
    for (size_t k = 0; k < rec.size(); ++k) {
        SCOPED_TRACE("record bytes " + std::to_string(k));
        HostClient h;
        ASSERT_TRUE(Connect(h));
        ASSERT_TRUE(h.SendBytes(rec.data(), k));
        shutdown(h.Fd(), SHUT_WR);
        ASSERT_TRUE(h.WaitClosed());
        ASSERT_TRUE(WaitProtoState(kRQXProtoClosed));
    }
    uint32_t w[23] = {};
    w[0] = 9;
    w[1] = kOpPing;
    w[22] = 16;
    const std::vector<uint8_t> header = qxtest::EncodeHeader(w);
    for (size_t k = 1; k < header.size() + 16; ++k) {
        SCOPED_TRACE("packet bytes " + std::to_string(k));
        HostClient h;
        ASSERT_NO_FATAL_FAILURE(Login(h));
        std::vector<uint8_t> bytes = header;
        bytes.resize(header.size() + 16, 0xAB);
        ASSERT_TRUE(h.SendBytes(bytes.data(), k));
        shutdown(h.Fd(), SHUT_WR);
        ASSERT_TRUE(h.WaitClosed());
        ASSERT_TRUE(WaitProtoState(kRQXProtoClosed));
    }
    HostClient last;
    ASSERT_NO_FATAL_FAILURE(Login(last));
    EXPECT_TRUE(last.Ping());
}

// A body that stops halfway with the host still connected: the body read's
// bound ends it.
TEST_F(HostConnTest, StalledBodyTimesOut) {
    ASSERT_NO_FATAL_FAILURE(StartEngine());
    HostClient h;
    ASSERT_NO_FATAL_FAILURE(Login(h));
    uint32_t w[23] = {};
    w[1] = kOpPing;
    w[22] = 100;
    const std::vector<uint8_t> header = qxtest::EncodeHeader(w);
    ASSERT_TRUE(h.SendBytes(header.data(), header.size()));
    ASSERT_TRUE(h.SendBytes(header.data(), 10));
    EXPECT_TRUE(h.WaitClosed());
    ASSERT_TRUE(WaitProtoState(kRQXProtoClosed));
}

TEST_F(HostConnTest, BodySizesAtAndBeyondTheBounds) {
    RQXParams p = qxtest::TestParams();
    p.maxTailBytes = 1 << 20;
    ASSERT_NO_FATAL_FAILURE(StartEngine("", p));
    struct Case {
        const char* what;
        uint32_t tail;
        size_t send;
        bool served;
    } cases[] = {
        {"no body", 0, 0, true},
        {"one byte", 1, 1, true},
        {"4096", 4096, 4096, true},
        {"4097 grows the buffer", 4097, 4097, true},
        {"at the bound", 1 << 20, 1 << 20, true},
        {"one past the bound", (1 << 20) + 1, 0, false},
        {"-1", 0xFFFFFFFFu, 0, false},
        {"2^31-1", 0x7FFFFFFFu, 0, false},
        {"2^31", 0x80000000u, 0, false},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.what);
        HostClient h;
        ASSERT_NO_FATAL_FAILURE(Login(h));
        uint32_t w[23] = {};
        w[0] = 77;
        w[1] = kOpPing;
        w[22] = c.tail;
        ASSERT_TRUE(h.SendRaw(w, std::vector<uint8_t>(c.send, 0x5A), true));
        if (c.served) {
            HostPacket ack;
            ASSERT_TRUE(h.WaitAck(kOpPingAck, 77, &ack));
            EXPECT_TRUE(h.Ping()); // the next header is read where it starts
            h.Send(kOpDisconnect);
        }
        EXPECT_TRUE(h.WaitClosed());
        ASSERT_TRUE(WaitProtoState(kRQXProtoClosed));
    }
}

TEST_F(HostConnTest, DisconnectFromEitherSide) {
    ASSERT_NO_FATAL_FAILURE(StartEngine());
    {
        HostClient h;
        ASSERT_NO_FATAL_FAILURE(Login(h));
        h.Send(kOpDisconnect);
        EXPECT_TRUE(h.WaitClosed());
        ASSERT_TRUE(WaitProtoState(kRQXProtoClosed));
        EXPECT_EQ(Get<MgErr>([] { return RQXLastError(); }), kNCErrClosed);
    }
    {
        // The target's own disconnect: kOpDisconnect is written, then the
        // stream closes.
        HostClient h;
        ASSERT_NO_FATAL_FAILURE(Login(h));
        ASSERT_TRUE(h.Ping());
        MgErr err = -1;
        ASSERT_TRUE(Run([&] { err = RQXDisconnect(); }));
        EXPECT_EQ(err, kMgErrNone);
        HostPacket p;
        ASSERT_TRUE(h.WaitFor(kOpDisconnect, &p));
        EXPECT_TRUE(h.WaitClosed());
        EXPECT_EQ(ProtoState(), kRQXProtoClosed);
    }
    {
        // A host that never lets the disconnect finish: bounded all the same.
        HostClient h;
        ASSERT_NO_FATAL_FAILURE(Login(h));
        ASSERT_TRUE(Run([] { RQXDisconnect(); }));
        EXPECT_TRUE(h.WaitClosed());
    }
    {
        // The host goes away: the target notices and closes its side.
        HostClient h;
        ASSERT_NO_FATAL_FAILURE(Login(h));
        h.Close();
        ASSERT_TRUE(WaitProtoState(kRQXProtoClosed));
        HostClient again;
        ASSERT_NO_FATAL_FAILURE(Login(again));
        EXPECT_TRUE(again.Ping());
    }
}

// Pings sent back to back: each is acknowledged once, in the order sent
// (an acknowledgement leaves before the next header is read), and the
// connection goes on serving. A host that resets its connection right after
// such a burst, while acknowledgements are still being written, is closed
// and the next host is served.
TEST_F(HostConnTest, PingsInABurstAreAcknowledgedInOrderAndAHostResetAmongThemIsClosed) {
    ASSERT_NO_FATAL_FAILURE(StartEngine());
    {
        HostClient h;
        ASSERT_NO_FATAL_FAILURE(Login(h));
        std::vector<uint32_t> sent;
        for (int i = 0; i < 60; ++i)
            sent.push_back(h.Send(kOpPing));
        std::vector<uint32_t> acked;
        for (int guard = 0; guard < 1000 && acked.size() < sent.size(); ++guard) {
            HostPacket p;
            ASSERT_TRUE(h.ReadPacket(&p));
            if (p.Op() == kOpPingAck) acked.push_back(p.w[4]);
        }
        EXPECT_EQ(acked, sent);
        EXPECT_TRUE(h.Ping());
    }
    ASSERT_TRUE(WaitProtoState(kRQXProtoClosed));
    for (int round = 0; round < 5; ++round) {
        HostClient h;
        ASSERT_NO_FATAL_FAILURE(Login(h));
        for (int i = 0; i < 20; ++i)
            h.Send(kOpPing);
        const linger reset{1, 0};
        ASSERT_EQ(setsockopt(h.Fd(), SOL_SOCKET, SO_LINGER, &reset, sizeof reset), 0);
        h.Close();
        ASSERT_TRUE(WaitProtoState(kRQXProtoClosed)) << round;
    }
    HostClient again;
    ASSERT_NO_FATAL_FAILURE(Login(again));
    EXPECT_TRUE(again.Ping());
}

// What was still queued for a host when its connection closed (the answer
// to one of its requests; the answer to a reset it asked for, and the
// reading that resumes after it) goes with that connection: the next host,
// whose sequence numbers start again at 1, gets none of it.
TEST_F(HostConnTest, WhatWasQueuedForAHostThatLeftDoesNotReachTheNext) {
    ASSERT_NO_FATAL_FAILURE(StartEngine());
    HostClient first;
    ASSERT_NO_FATAL_FAILURE(Login(first));
    ASSERT_TRUE(first.Ping());
    // The next host logs in while the engine thread, holding the queued
    // events back, serves only the connection's completions.
    std::atomic<bool> go{false};
    HostClient next;
    TargetRecord record;
    bool loggedIn = false;
    std::thread nextHost([&] {
        for (int i = 0; i < 20000 && !go.load(); ++i)
            poll(nullptr, 0, 1);
        loggedIn = Connect(next) && next.Login("", &record);
    });
    bool connected = false;
    ASSERT_TRUE(Run([&] {
        RQXSendReply(RQXReply{kOpDownLoadAck, next.NextSequence(), kRQXErrNoChannel, 0, nullptr, 3});
        RQXPostRemoteVIEvent(kOpDoResetCommand, nullptr, 3, next.NextSequence(), 1);
        RQXCloseConnection(kMgErrNone);
        go.store(true);
        for (int i = 0; i < 20000 && !connected; ++i) {
            OccurRunPendingHere();
            connected = RQXProtocolState() == kRQXProtoConnected && RQXCurrentConnection() != nullptr;
            if (!connected) poll(nullptr, 0, 1);
        }
    }));
    nextHost.join();
    ASSERT_TRUE(connected);
    ASSERT_TRUE(loggedIn);
    EXPECT_EQ(record.status, 0u);
    EXPECT_TRUE(first.WaitClosed());
    // Whatever was queued before the ping's answer has come by then.
    HostPacket ack;
    ASSERT_TRUE(next.Ping(&ack));
    EXPECT_EQ(ack.w[4], 1u);
    for (const HostPacket& p : next.Inbox())
        EXPECT_TRUE(p.Op() != kOpDownLoadAck && p.Op() != kOpDoResetCommandAck) << p.Op();
    ASSERT_TRUE(next.Ping());
}

TEST_F(HostConnTest, ListenerStaysOnItsLoopbackAddress) {
    // An address of this case's own: no other listener sits beside it.
    ASSERT_NO_FATAL_FAILURE(StartEngine("", qxtest::TestParams(), "127.0.0.32"));
    EXPECT_EQ(Get<uInt32>([] { return RQXListenAddress(); }), Loopback(32));
    HostClient there, elsewhere;
    EXPECT_TRUE(Connect(there));
    EXPECT_FALSE(elsewhere.Connect(Loopback(33), mPort, 2000));
}

} // namespace
