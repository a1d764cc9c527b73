// Tests of the host side's channel end: the CRC, framed pieces in the ring
// (golden bytes), the server connect sequence against a hand-driven engine
// side, and messages longer than a ring.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "hostproxy/channel.h"
#include "qxdoorbell.h"
#include "tests/support/channel_client.h"

using namespace hostproxy;
using namespace qxpeer;

namespace {

// A window in plain memory, with ring A given to the server and ring B to the
// client, as after a connect.
struct MemWindow {
    alignas(8) uint8_t bytes[kWin] = {};
    MemWindow() {
        PutLE32(bytes + kOwnerA, 1);
        PutLE32(bytes + kOwnerB, 0);
    }
};

} // namespace

TEST(ChannelCrc, MatchesTheChannelsFiguresAndABitwiseForm) {
    EXPECT_EQ(ChannelCrc("abc", 3), 0x1A22DCBBu);
    EXPECT_EQ(ChannelCrc("", 0), 0u);
    EXPECT_EQ(ChannelCrc(nullptr, 5), BitCrc(Bytes(5, 0))); // a null source is zeros
    Bytes data(1000);
    for (size_t i = 0; i < data.size(); ++i)
        data[i] = uint8_t(i * 37 + 11);
    EXPECT_EQ(ChannelCrc(data.data(), data.size()), BitCrc(data));
    // Chained: the unfinished value continues over the next bytes.
    uint32_t part = ChannelCrc(data.data(), 400, 0xFFFFFFFFu, false);
    EXPECT_EQ(ChannelCrc(data.data() + 400, 600, part), BitCrc(data));
    // Split at odd points, so that eight-byte steps and byte tails meet.
    for (size_t cut : {size_t(1), size_t(5), size_t(13), size_t(997)}) {
        uint32_t head = ChannelCrc(data.data(), cut, 0xFFFFFFFFu, false);
        EXPECT_EQ(ChannelCrc(data.data() + cut, data.size() - cut, head), BitCrc(data)) << cut;
    }
    // Runs of zeros longer than one block of the zero source.
    EXPECT_EQ(ChannelCrc(nullptr, 1500), BitCrc(Bytes(1500, 0)));
}

TEST(ServerChannelFramed, WritesGoldenBytesIntoRingA) {
    MemWindow w;
    ServerChannel ch(w.bytes, kWin, -1, 100, nullptr);
    int32_t st = kStatusOk;
    ch.BeginWrite(st);
    ch.WriteFramed(st, "hello", 5);
    ch.WriteFramed(st, "ignored", 0); // nothing at all, not even a CRC
    ch.WriteFramed(st, nullptr, 5);   // five zero bytes
    ch.WriteWord(st, 2);
    ch.EndWrite();
    ASSERT_EQ(st, kStatusOk);
    const uint8_t expect[] = {
        'h', 'e', 'l', 'l', 'o',  0,    0,    0,    0x63, 0x05, 0xca, 0xa8, // "hello", padding, CRC 0xA8CA0563
        0,   0,   0,   0,   0,    0,    0,    0,    0x4b, 0xf3, 0xc6, 0x10, // 5 zeros, CRC 0x10C6F34B
        2,   0,   0,   0,   0xa7, 0xb0, 0xe7, 0x42,                         // word 2, CRC 0x42E7B0A7
        0,   0,   0,   0,                                                   // untouched
    };
    EXPECT_EQ(Bytes(w.bytes + kRingA, w.bytes + kRingA + sizeof expect), Bytes(expect, expect + sizeof expect));
    EXPECT_EQ(GetLE32(w.bytes + kOwnerA), 0u); // handed to the client
}

TEST(ServerChannelFramed, ReadsRingBAndChecksEachCrc) {
    MemWindow w;
    Message m;
    m.Piece({'h', 'e', 'l', 'l', 'o'}).Word(7).Piece({1, 2, 3});
    Bytes& s = m.Stream();
    memcpy(w.bytes + kRingB, s.data(), s.size());
    PutLE32(w.bytes + kOwnerB, 1);

    ServerChannel ch(w.bytes, kWin, -1, 100, nullptr);
    int32_t st = kStatusOk;
    ch.BeginRead(st);
    char text[5];
    ch.ReadFramed(st, text, 5);
    EXPECT_EQ(std::string(text, 5), "hello");
    EXPECT_EQ(ch.ReadWord(st), 7u);
    ch.ReadFramed(st, nullptr, 3); // consumed unchecked
    ch.EndRead();
    EXPECT_EQ(st, kStatusOk);
    EXPECT_EQ(GetLE32(w.bytes + kOwnerB), 0u);

    // The same message with one CRC byte changed: status 2.
    w.bytes[kRingB + 8] ^= 1;
    PutLE32(w.bytes + kOwnerB, 1);
    st = kStatusOk;
    ch.BeginRead(st);
    ch.ReadFramed(st, text, 5);
    EXPECT_EQ(st, kStatusReset);
    // Later reads do nothing once the status is set.
    EXPECT_EQ(ch.ReadWord(st), 0u);
}

TEST(ServerChannelFramed, CorruptNextCrcHookSpoilsOnePiece) {
    MemWindow w;
    ServerChannel ch(w.bytes, kWin, -1, 100, nullptr);
    int32_t st = kStatusOk;
    ch.BeginWrite(st);
    ch.CorruptNextCrc();
    ch.WriteWord(st, 1);
    ch.WriteWord(st, 1);
    EXPECT_EQ(GetLE32(w.bytes + kRingA + 4), ~BitCrc(LE(1)));
    EXPECT_EQ(GetLE32(w.bytes + kRingA + 12), BitCrc(LE(1)));
}

TEST(ServerChannelConnect, CompletesAgainstAHandDrivenClient) {
    TestWindow win;
    TestClient client(win.Base());
    ServerChannel ch(win.Base(), kWin, -1, 5000, nullptr);
    // Stale state from an earlier connection: rings owned the wrong way.
    client.Store(kOwnerA, 0);
    client.Store(kOwnerB, 1);
    int32_t st = -1;
    std::thread server([&] {
        int32_t s = kStatusOk;
        ch.Connect(s);
        st = s;
    });
    ASSERT_TRUE(WaitFor([&] { return client.Load(kServerFlag) == 1; }));
    EXPECT_TRUE(client.Connect());
    server.join();
    EXPECT_EQ(st, kStatusOk);
    EXPECT_EQ(client.Load(kServerFlag), 0u);
    EXPECT_EQ(client.Load(kClientFlag), 0u);
    EXPECT_EQ(client.Load(kOwnerA), 1u); // the server may write
    EXPECT_EQ(client.Load(kOwnerB), 0u); // the client may write
}

TEST(ServerChannelConnect, GivesUpWithoutAClientAndLeavesItsFlagRaised) {
    TestWindow win;
    TestClient client(win.Base());
    ServerChannel ch(win.Base(), kWin, -1, 100, nullptr);
    int32_t st = kStatusOk;
    ch.Connect(st);
    EXPECT_EQ(st, kStatusTimeout);
    EXPECT_EQ(client.Load(kServerFlag), 1u);
    EXPECT_EQ(client.Load(kClientFlag), 0u);
}

TEST(ServerChannelConnect, StopRequestEndsConnectAndWaits) {
    TestWindow win;
    std::atomic<bool> abort{false};
    ServerChannel ch(win.Base(), kWin, -1, 60000, &abort);
    std::thread stopper([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        abort = true;
    });
    int32_t st = kStatusOk;
    ch.Connect(st);
    stopper.join();
    EXPECT_EQ(st, kStatusTimeout);
    st = kStatusOk;
    ch.BeginRead(st); // would wait for ever on ring B
    EXPECT_EQ(st, kStatusTimeout);
}

// A stop inside a message ends its reads and writes with kStatusTimeout, as
// it ends the waits: a message cut short never looks whole, so that its end
// is not run (which would hand ring A to the engine with a reply batch cut
// short) and no CRC is checked against bytes never read.
TEST(ServerChannelWait, StopRequestFailsTheReadsAndWritesOfAMessage) {
    for (const bool write : {true, false}) {
        SCOPED_TRACE(write ? "write" : "read");
        MemWindow w;
        Message m;
        m.Word(1).Word(2);
        memcpy(w.bytes + kRingB, m.Stream().data(), m.Stream().size());
        PutLE32(w.bytes + kOwnerB, 1); // a request batch waits
        std::atomic<bool> abort{false};
        ServerChannel ch(w.bytes, kWin, -1, 100, &abort);
        int32_t st = kStatusOk;
        write ? ch.BeginWrite(st) : ch.BeginRead(st);
        ASSERT_EQ(st, kStatusOk);
        write ? ch.WriteWord(st, 1) : (void)ch.ReadWord(st);
        abort = true;
        write ? ch.WriteWord(st, 2) : (void)ch.ReadWord(st);
        EXPECT_EQ(st, kStatusTimeout);
        if (st == kStatusOk) write ? ch.EndWrite() : ch.EndRead();
        EXPECT_EQ(GetLE32(w.bytes + (write ? kOwnerA : kOwnerB)), 1u) << "the ring was handed over";
    }
}

TEST(ServerChannelWait, ARaisedConnectFlagFailsEveryWait) {
    TestWindow win;
    TestClient client(win.Base());
    ServerChannel ch(win.Base(), kWin, -1, 1000, nullptr);
    client.Store(kClientFlag, 1);
    int32_t st = kStatusOk;
    ch.BeginRead(st);
    EXPECT_EQ(st, kStatusReset);
    client.Store(kClientFlag, 0);
    ch.SignalReset();
    EXPECT_EQ(client.Load(kServerFlag), 1u);
    st = kStatusOk;
    ch.BeginWrite(st);
    EXPECT_EQ(st, kStatusReset);
}

TEST(ServerChannelWait, FiniteWaitTimesOut) {
    TestWindow win;
    ServerChannel ch(win.Base(), kWin, 20, 1000, nullptr);
    int32_t st = kStatusOk;
    ch.BeginRead(st); // ring B owned by the client (0)
    EXPECT_EQ(st, kStatusTimeout);
}

namespace {

// Connects the channel (its wait on a thread of its own, as the server's)
// and the client to each other.
bool ConnectBoth(ServerChannel& ch, TestClient& client) {
    std::thread server([&] {
        int32_t s = kStatusOk;
        ch.Connect(s);
    });
    const bool ok = client.Connect();
    server.join();
    return ok;
}

} // namespace

// A piece longer than a ring streams through it in turns, both ways.
TEST(ServerChannelStreaming, PieceLongerThanARingTravelsInTurns) {
    TestWindow win;
    TestClient client(win.Base());
    ServerChannel ch(win.Base(), kWin, -1, 5000, nullptr);
    ASSERT_TRUE(ConnectBoth(ch, client));

    Bytes big(20000);
    for (size_t i = 0; i < big.size(); ++i)
        big[i] = uint8_t(i * 7 + 3);
    // Client to server: the reader sees one continuous piece and its CRC.
    Bytes got(big.size());
    int32_t readStatus = -1;
    uint32_t after = 0;
    std::thread reader([&] {
        int32_t s = kStatusOk;
        ch.BeginRead(s);
        ch.ReadFramed(s, got.data(), uint32_t(got.size()));
        after = ch.ReadWord(s);
        ch.EndRead();
        readStatus = s;
    });
    Message m;
    m.Piece(big).Word(0x12345678);
    ASSERT_TRUE(client.Send(m));
    reader.join();
    EXPECT_EQ(readStatus, kStatusOk);
    EXPECT_EQ(got, big);
    EXPECT_EQ(after, 0x12345678u);

    // Server to client.
    int32_t writeStatus = -1;
    std::thread writer([&] {
        int32_t s = kStatusOk;
        ch.BeginWrite(s);
        ch.WriteFramed(s, big.data(), uint32_t(big.size()));
        ch.WriteWord(s, 5);
        ch.EndWrite();
        writeStatus = s;
    });
    ASSERT_TRUE(client.BeginRead());
    Bytes back = client.Framed(big.size());
    EXPECT_EQ(client.Word(), 5u);
    client.EndRead();
    writer.join();
    EXPECT_EQ(writeStatus, kStatusOk);
    EXPECT_EQ(back, big);
}

// A piece read into a vector: its old contents go, the bytes arrive whole
// across ring turns (odd length: the padding is not taken), and a spoilt
// CRC still resets; an odd piece within one ring and an empty one too.
TEST(ServerChannelStreaming, PieceReadIntoAVectorAcrossTurns) {
    TestWindow win;
    TestClient client(win.Base());
    ServerChannel ch(win.Base(), kWin, -1, 5000, nullptr);
    ASSERT_TRUE(ConnectBoth(ch, client));

    Bytes big(3 * 15248 + 1001);
    for (size_t i = 0; i < big.size(); ++i)
        big[i] = uint8_t(i * 13 + 5);
    struct Case {
        Bytes piece;
        bool spoil;
    };
    const Case cases[] = {{big, false}, {Bytes{1, 2, 3, 4, 5}, false}, {Bytes{}, false}, {big, true}};
    for (const Case& c : cases) {
        Bytes got(7, 0xEE); // replaced, not appended to
        int32_t readStatus = -1;
        uint32_t after = 0;
        std::thread reader([&] {
            int32_t s = kStatusOk;
            ch.BeginRead(s);
            ch.ReadFramedInto(s, got, uint32_t(c.piece.size()));
            after = ch.ReadWord(s);
            ch.EndRead();
            readStatus = s;
        });
        Message m;
        m.Piece(c.piece).Word(0x0BADF00Du);
        if (c.spoil) m.Stream()[100] ^= 0x40; // a data byte of the piece
        ASSERT_TRUE(client.Send(m));
        reader.join();
        if (c.spoil) {
            EXPECT_EQ(readStatus, kStatusReset);
            EXPECT_EQ(after, 0u); // nothing read after the failure
            continue;
        }
        EXPECT_EQ(readStatus, kStatusOk) << c.piece.size();
        EXPECT_EQ(got, c.piece);
        EXPECT_EQ(after, 0x0BADF00Du);
    }
}

namespace {

// Ring B handed to this window's server end: rings its doorbell.
uint32_t ReaderRings(uint8_t* base) {
    return __atomic_load_n(reinterpret_cast<uint32_t*>(base + QxDoorbellOffset(1, 1)), __ATOMIC_ACQUIRE);
}
void RingReader(uint8_t* base) {
    QxDoorbell(reinterpret_cast<uint32_t*>(base + QxDoorbellOffset(1, 1)), true, true).Ring();
}

} // namespace

// Request batches while another thread keeps telling the reader a request is
// due (as the writer does after each readiness report): the reader, woken to
// spin and waiting again, takes every batch, in order, whether the batch
// came before, during or after its spin.
TEST(ServerChannelExpect, ExpectedRequestsAreReadInOrderWhileTheWriterKeepsWakingTheReader) {
    TestWindow win;
    TestClient client(win.Base());
    ServerChannel ch(win.Base(), kWin, 20000, 5000, nullptr);
    ASSERT_TRUE(ConnectBoth(ch, client));
    constexpr uint32_t kBatches = 400;
    std::atomic<bool> done{false};
    std::vector<uint32_t> got;
    int32_t st = kStatusOk;
    std::thread reader([&] {
        for (uint32_t i = 0; i < kBatches && st == kStatusOk; ++i) {
            ch.BeginReadFor(st, 20000);
            const uint32_t w = ch.ReadWord(st);
            if (st == kStatusOk) got.push_back(w);
            ch.EndRead();
        }
        done.store(true);
    });
    std::thread writer([&] {
        for (int i = 0; i < 10000000 && !done.load(); ++i) {
            ch.ExpectRequest();
            std::this_thread::yield();
        }
    });
    bool sent = true;
    for (uint32_t i = 0; i < kBatches && sent; ++i) {
        Message m;
        m.Word(i);
        sent = client.Send(m, 20000);
        RingReader(win.Base());
    }
    reader.join();
    done.store(true);
    writer.join();
    EXPECT_TRUE(sent);
    EXPECT_EQ(st, kStatusOk);
    ASSERT_EQ(got.size(), size_t(kBatches));
    for (uint32_t i = 0; i < kBatches; ++i)
        EXPECT_EQ(got[i], i);
}

// Waking the reader pays only while its spins catch the requests: after a
// few expected requests that did not come, only one expectation in sixteen
// wakes it (the wait's own bound still ends each wait), and one that a spin
// catches brings the wake back for every expectation. With the doorbells
// off nothing rings.
TEST(ServerChannelExpect, WakesStopWhileExpectedRequestsDoNotComeAndReturnWithOneCaught) {
    if (!qxdoorbell::SpinPossible()) GTEST_SKIP() << "one processor online: waits never spin";
    TestWindow win;
    TestClient client(win.Base());
    ServerChannel ch(win.Base(), kWin, 20000, 5000, nullptr);
    ASSERT_TRUE(ConnectBoth(ch, client));
    uint32_t rings = ReaderRings(win.Base());
    for (int i = 0; i < 3; ++i)
        ch.ExpectRequest();
    EXPECT_EQ(ReaderRings(win.Base()), rings + 3);
    for (int i = 0; i < 6; ++i) {
        ch.ExpectRequest();
        int32_t st = kStatusOk;
        ch.BeginReadFor(st, 2); // nothing comes
        EXPECT_EQ(st, kStatusTimeout);
    }
    rings = ReaderRings(win.Base());
    for (int i = 0; i < 32; ++i)
        ch.ExpectRequest();
    EXPECT_EQ(ReaderRings(win.Base()), rings + 2);

    // Requests handed over just after the reader begins its wait: once one
    // is caught by the spin, every expectation wakes the reader again.
    constexpr int kTries = 3000;
    std::atomic<int> announced{-1};
    std::atomic<bool> stop{false};
    std::thread engine([&] {
        for (int t = 0; t < kTries && !stop.load(); ++t) {
            const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
            while (announced.load() < t && !stop.load() && std::chrono::steady_clock::now() < deadline)
                qxdoorbell::CpuRelax();
            if (stop.load()) break;
            Message m;
            m.Word(uint32_t(t));
            if (!client.Send(m, 20000)) break;
            RingReader(win.Base());
        }
    });
    bool back = false;
    int tries = 0;
    for (int t = 0; t < kTries && !back; ++t, ++tries) {
        ch.ExpectRequest();
        int32_t st = kStatusOk;
        announced.store(t);
        ch.BeginReadFor(st, 20000);
        EXPECT_EQ(ch.ReadWord(st), uint32_t(t));
        ch.EndRead();
        ASSERT_EQ(st, kStatusOk);
        const uint32_t before = ReaderRings(win.Base());
        ch.ExpectRequest();
        ch.ExpectRequest();
        back = ReaderRings(win.Base()) == before + 2;
    }
    stop.store(true);
    engine.join();
    EXPECT_TRUE(back) << "no expected request was caught by a spin in " << tries << " tries";

    ServerChannel quiet(win.Base(), kWin, 20000, 5000, nullptr, false);
    rings = ReaderRings(win.Base());
    for (int i = 0; i < 20; ++i)
        quiet.ExpectRequest();
    EXPECT_EQ(ReaderRings(win.Base()), rings);
}
