// RT proxy channel: CRC, the bytes framed pieces leave in the rings, ring
// turns with a real reader thread, the connect handshake and its time-outs;
// the physical window it lives in.

#include "rtproxy/rtproxychannel.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "hostproxy/channel.h"
#include "platform/physmem.h"
#include "platform/threads.h"
#include "qxproxycrc.h"
#include "tests/rtproxy/rtproxy_test_util.h"

namespace {

using qxpeer::Message;
using qxtest::TestWindow;

constexpr uInt32 kRingB = kRTProxyRingAOffset + 15248;

TEST(RTProxyCrc, KnownValuesAndAgreementWithBitwiseCrc) {
    EXPECT_EQ(RTProxyCrc("abc", 3), 0x1A22DCBBu);
    EXPECT_EQ(RTProxyCrc("hello", 5), 0xA8CA0563u);
    std::vector<uInt8> data(1000);
    for (size_t i = 0; i < data.size(); ++i)
        data[i] = uInt8(i * 37 + 11);
    for (size_t n : {size_t(0), size_t(1), size_t(7), size_t(1000)})
        EXPECT_EQ(RTProxyCrc(data.data(), n), qxpeer::BitCrc(data.data(), n)) << n;
    // Every length around the eight-byte steps, from every start offset
    // (unaligned loads), against the bitwise form.
    for (size_t at = 0; at < 8; ++at)
        for (size_t n = 0; n <= 64; ++n)
            EXPECT_EQ(RTProxyCrc(data.data() + at, n), qxpeer::BitCrc(data.data() + at, n)) << at << "+" << n;
}

// Long pieces take the carry-less folding where the processor has it: the
// same values as the bitwise form, from every start offset, around each of
// its steps (64-byte blocks, 16-byte blocks, the byte tail), and when a
// running value is continued.
TEST(RTProxyCrc, LongPiecesAgreeWithTheBitwiseCrc) {
    std::vector<uInt8> data(70000);
    for (size_t i = 0; i < data.size(); ++i)
        data[i] = uInt8((i * 2654435761u) >> 13);
    const size_t lengths[] = {127, 128, 129, 143, 144, 191, 192, 193, 255, 256, 257, 1023, 4109, 15248, 65543};
    for (size_t at = 0; at < 16; ++at)
        for (size_t n : lengths)
            EXPECT_EQ(RTProxyCrc(data.data() + at, n), qxpeer::BitCrc(data.data() + at, n)) << at << "+" << n;
    for (uint32_t c : {0u, 1u, 0x80000000u, 0xFFFFFFFFu, 0x1A22DCBBu})
        for (size_t n : lengths)
            EXPECT_EQ(qxcrc::Update(c, data.data() + 3, n), qxcrc::UpdateTables(c, data.data() + 3, n))
                << c << " " << n;
    // Zeros (a null source) go through the same path in pieces.
    std::vector<uInt8> zeros(20000, 0);
    EXPECT_EQ(qxcrc::UpdateZeros(0xFFFFFFFFu, zeros.size()),
              qxcrc::UpdateTables(0xFFFFFFFFu, zeros.data(), zeros.size()));
}

TEST(RTProxyChannelCreate, RingSizesAndSides) {
    TestWindow w;
    EXPECT_EQ(RTProxyRingSize(0x8000), 15248u);
    EXPECT_EQ(RTProxyRingSize(2272), 0u);
    std::unique_ptr<RTProxyChannel> client(RTProxyChannel::Create(0, -1, w.Base(), 0x8000, "LOCAL"));
    std::unique_ptr<RTProxyChannel> server(RTProxyChannel::Create(1, -1, w.Base(), 0x8000, "HOST"));
    ASSERT_TRUE(client && server);
    EXPECT_STREQ(client->Name(), "LOCAL");
    EXPECT_EQ(client->RingSize(), 15248u);
    EXPECT_EQ(client->ReadRing(), w.Base() + 1248);
    EXPECT_EQ(client->WriteRing(), w.Base() + 16496);
    EXPECT_EQ(server->ReadRing(), w.Base() + 16496);
    EXPECT_EQ(server->WriteRing(), w.Base() + 1248);
    EXPECT_EQ(client->IsUp(), 1);
    EXPECT_EQ(RTProxyChannel::Create(0, -1, w.Base(), 2272, "X"), nullptr);
    EXPECT_EQ(RTProxyChannel::Create(0, -1, nullptr, 0x8000, "X"), nullptr);
}

// A 5-byte piece, a 0-byte piece and a measuring pass, compared with the
// bytes written by hand from the layout.
TEST(RTProxyChannelFraming, GoldenBytesOfFiveAndZeroBytePieces) {
    TestWindow w;
    memset(w.Base() + kRingB, 0xAA, 64);
    w.Connected();
    std::unique_ptr<RTProxyChannel> ch(RTProxyChannel::Create(0, -1, w.Base(), 0x8000, "LOCAL"));
    int32 status = 0;
    uInt32 counter = 0;
    ch->BeginWrite(&status);
    ch->WriteFramed(&status, "hello", 5, &counter, 1); // measure only: nothing written
    EXPECT_EQ(counter, 5u);
    EXPECT_EQ(w.Base()[kRingB], 0xAA);
    ch->WriteFramed(&status, "hello", 5, &counter, 0);
    ch->WriteFramed(&status, "zz", 0, &counter, 0);
    ch->WriteFramed(&status, nullptr, 3, &counter, 0); // null source: zeros
    EXPECT_EQ(counter, 13u);
    ch->EndWrite(&status);
    EXPECT_EQ(status, 0);
    // 'h' 'e' 'l' 'l' 'o' 0 0 0, CRC 0xA8CA0563 little-endian; then 3 zeros
    // padded to 4 and the CRC of three zero bytes.
    std::vector<uInt8> want = {'h', 'e', 'l', 'l', 'o', 0, 0, 0, 0x63, 0x05, 0xCA, 0xA8};
    Message zeros;
    zeros.Piece({0, 0, 0});
    want.insert(want.end(), zeros.Stream().begin(), zeros.Stream().end());
    EXPECT_EQ(std::vector<uInt8>(w.Base() + kRingB, w.Base() + kRingB + want.size()), want);
    EXPECT_EQ(w.Base()[kRingB + want.size()], 0xAA); // nothing beyond
    EXPECT_EQ(w.Word(kRTProxyOwnerBOffset), 1u);     // handed to the server
}

TEST(RTProxyChannelFraming, ReadsHandWrittenPiecesAndDetectsCorruption) {
    TestWindow w;
    w.Connected();
    Message g;
    g.Piece({'a', 'b', 'c'}).Word(0x12345678).Piece({1, 2, 3, 4, 5});
    memcpy(w.Base() + kRTProxyRingAOffset, g.Stream().data(), g.Stream().size());
    w.SetWord(kRTProxyOwnerAOffset, 0); // the server hands ring A over
    std::unique_ptr<RTProxyChannel> ch(RTProxyChannel::Create(0, -1, w.Base(), 0x8000, "LOCAL"));
    int32 status = 0;
    char abc[3];
    ch->BeginRead(&status);
    ch->ReadFramed(&status, abc, 3);
    EXPECT_EQ(std::string(abc, 3), "abc");
    ch->ReadFramed(&status, nullptr, 0); // reads nothing, not even a CRC
    EXPECT_EQ(ch->ReadU32(&status), 0x12345678u);
    ch->ReadFramed(&status, nullptr, 5); // discarded unchecked
    ch->EndRead(&status);
    EXPECT_EQ(status, 0);
    EXPECT_EQ(w.Word(kRTProxyOwnerAOffset), 1u);

    // The same message with one data byte flipped: status 2.
    w.Base()[kRTProxyRingAOffset + 1] ^= 0x40;
    w.SetWord(kRTProxyOwnerAOffset, 0);
    ch->BeginRead(&status);
    ch->ReadFramed(&status, abc, 3);
    EXPECT_EQ(status, kRTProxyReset);
    uInt32 after = ch->ReadU32(&status); // skipped: the status is set
    EXPECT_EQ(after, 0u);
    ch->EndRead(&status);

    // A corrupted piece read into a null destination is not checked.
    status = 0;
    w.SetWord(kRTProxyOwnerAOffset, 0);
    ch->BeginRead(&status);
    ch->ReadFramed(&status, nullptr, 3);
    EXPECT_EQ(status, 0);
    ch->EndRead(&status);
}

// One piece longer than the ring: the engine's writer hands the full ring to
// a reader thread and continues at the ring's start.
class RTProxyChannelTurns : public ::testing::TestWithParam<uInt32> {};

TEST_P(RTProxyChannelTurns, LongPieceStreamsThroughTheRing) {
    const uInt32 n = GetParam();
    TestWindow w;
    w.Connected();
    std::unique_ptr<RTProxyChannel> client(RTProxyChannel::Create(0, -1, w.Base(), 0x8000, "LOCAL"));
    std::unique_ptr<RTProxyChannel> server(RTProxyChannel::Create(1, 5000, w.Base(), 0x8000, "HOST"));
    std::vector<uInt8> data(n);
    for (uInt32 i = 0; i < n; ++i)
        data[i] = uInt8(i * 7 + (i >> 8));
    std::vector<uInt8> got(n);
    int32 readStatus = 0;
    uInt32 tail = 0;
    std::thread reader([&] {
        server->BeginRead(&readStatus);
        server->ReadFramed(&readStatus, got.data(), n);
        tail = server->ReadU32(&readStatus);
        server->EndRead(&readStatus);
    });
    int32 status = 0;
    client->BeginWrite(&status);
    client->WriteFramed(&status, data.data(), n, nullptr, 0);
    client->WriteU32(&status, 0xCAFEF00D);
    client->EndWrite(&status);
    reader.join();
    EXPECT_EQ(status, 0);
    EXPECT_EQ(readStatus, 0);
    EXPECT_EQ(got, data);
    EXPECT_EQ(tail, 0xCAFEF00Du);
    // The next message starts at the ring's start again.
    client->BeginWrite(&status);
    client->WriteU32(&status, 0x01020304);
    client->EndWrite(&status);
    EXPECT_EQ(memcmp(w.Base() + kRingB, "\x04\x03\x02\x01", 4), 0);
}

INSTANTIATE_TEST_SUITE_P(Sizes, RTProxyChannelTurns, ::testing::Values(20000u, 15248u, 40000u));

// The engine's channel against the host side's with pieces of every length
// around the ring's size (each side works out a piece's CRC in stretches
// while the other moves the ring), both ways at once: on each side one
// thread writes while another reads, as the transport's threads do. Data,
// zeros from a null source, and a piece read into a null destination, with
// and without doorbells; a CRC spoilt after a long piece is still seen.
TEST(RTProxyChannelStreaming, BothSidesAgreeOnPiecesOfEveryLengthBothWaysAtOnce) {
    const uInt32 kRing = 15248;
    const std::vector<uInt32> sizes = {
        1, 3, 4, 5, kRing - 4, kRing - 1, kRing, kRing + 1, kRing + 5, 2 * kRing, 2 * kRing + 3, 65539, 100000};
    for (bool doorbell : {true, false}) {
        SCOPED_TRACE(doorbell ? "doorbells" : "polling");
        TestWindow w;
        w.Connected();
        // Both sides' waits are bounded: a side that fails a piece stops
        // taking the ring, and the other must then give up, not hang.
        std::unique_ptr<RTProxyChannel> engine(RTProxyChannel::Create(0, 5000, w.Base(), 0x8000, "LOCAL"));
        ASSERT_NE(engine, nullptr);
        engine->SetDoorbell(doorbell);
        hostproxy::ServerChannel host(w.Base(), 0x8000, 5000, 5000, nullptr, doorbell);
        for (uInt32 n : sizes) {
            SCOPED_TRACE(n);
            std::vector<uInt8> data(n), other(n);
            for (uInt32 i = 0; i < n; ++i) {
                data[i] = uInt8(i * 13 + (i >> 9) + n);
                other[i] = uInt8(i * 29 + (i >> 7) + 3);
            }
            // Engine to host: data, zeros, a discarded piece, a marker.
            std::vector<uInt8> got(n), zeros(n, 0xEE);
            int32_t hostReadStatus = -1;
            uint32_t marker = 0;
            std::thread hostReader([&] {
                int32_t s = hostproxy::kStatusOk;
                host.BeginRead(s);
                host.ReadFramed(s, got.data(), n);
                host.ReadFramed(s, zeros.data(), n);
                host.ReadFramed(s, nullptr, n);
                marker = host.ReadWord(s);
                host.EndRead();
                hostReadStatus = s;
            });
            // Host to engine at the same time: data, then data followed by
            // zeros as one piece, a length.
            int32_t hostWriteStatus = -1;
            std::thread hostWriter([&] {
                int32_t s = hostproxy::kStatusOk;
                host.BeginWrite(s);
                host.WriteFramed(s, other.data(), n);
                host.WriteFramed(s, other.data(), n, n);
                host.WriteWord(s, n);
                host.EndWrite();
                hostWriteStatus = s;
            });
            std::vector<uInt8> back(n), padded(2 * size_t(n), 0xEE);
            int32 readStatus = 0;
            uInt32 length = 0;
            std::thread engineReader([&] {
                engine->BeginRead(&readStatus);
                engine->ReadFramed(&readStatus, back.data(), n);
                engine->ReadFramed(&readStatus, padded.data(), 2 * n);
                length = engine->ReadU32(&readStatus);
                engine->EndRead(&readStatus);
            });
            int32 status = 0;
            engine->BeginWrite(&status);
            engine->WriteFramed(&status, data.data(), n, nullptr, 0);
            engine->WriteFramed(&status, nullptr, n, nullptr, 0);
            engine->WriteFramed(&status, data.data(), n, nullptr, 0);
            engine->WriteU32(&status, 0x5A5A0000u + n);
            engine->EndWrite(&status);
            hostReader.join();
            hostWriter.join();
            engineReader.join();
            EXPECT_EQ(status, 0);
            EXPECT_EQ(hostReadStatus, hostproxy::kStatusOk);
            EXPECT_EQ(got, data);
            EXPECT_EQ(zeros, std::vector<uInt8>(n, 0));
            EXPECT_EQ(marker, 0x5A5A0000u + n);
            EXPECT_EQ(readStatus, 0);
            EXPECT_EQ(hostWriteStatus, hostproxy::kStatusOk);
            EXPECT_EQ(back, other);
            EXPECT_TRUE(std::equal(other.begin(), other.end(), padded.begin()));
            EXPECT_EQ(std::vector<uInt8>(padded.begin() + n, padded.end()), std::vector<uInt8>(n, 0));
            EXPECT_EQ(length, n);
        }
        // A spoilt CRC after a piece of several ring turns fails the read.
        const std::vector<uInt8> big(3 * kRing + 7, 0x42);
        std::vector<uInt8> got(big.size());
        std::thread writer([&] {
            int32_t s = hostproxy::kStatusOk;
            host.BeginWrite(s);
            host.CorruptNextCrc();
            host.WriteFramed(s, big.data(), uint32_t(big.size()));
            host.EndWrite();
        });
        int32 status = 0;
        engine->BeginRead(&status);
        engine->ReadFramed(&status, got.data(), uInt32(got.size()));
        engine->EndRead(&status);
        writer.join();
        EXPECT_EQ(status, kRTProxyReset);
    }
}

// Messages made of words, as most are: each side puts a word and its CRC
// into the ring in one step when both fit, and otherwise frames it as any
// piece, so the words cross ring turns at every offset (a lead piece of 8
// bytes leaves 4 bytes at a turn: room for the word but not its CRC). A word
// whose bytes or CRC were spoilt fails the read on both sides.
TEST(RTProxyChannelWords, WordsCrossRingTurnsAtEveryOffsetAndSpoiltWordsFail) {
    const uInt32 kRing = 15248;
    const uInt32 kWords = 3 * kRing / 8 + 5;
    auto value = [](uInt32 i, uInt32 lead) { return i * 0x9E3779B9u ^ lead; };
    for (uInt32 lead : {0u, 4u, 8u}) {
        SCOPED_TRACE(lead);
        TestWindow w;
        w.Connected();
        std::unique_ptr<RTProxyChannel> engine(RTProxyChannel::Create(0, 5000, w.Base(), 0x8000, "LOCAL"));
        ASSERT_NE(engine, nullptr);
        hostproxy::ServerChannel host(w.Base(), 0x8000, 5000, 5000, nullptr, true);
        const std::vector<uInt8> leadBytes(lead, 0x5C);
        std::vector<uint32_t> atHost, atEngine;
        int32_t hostStatus = -1, hostWriteStatus = -1;
        std::thread hostReader([&] {
            int32_t s = hostproxy::kStatusOk;
            std::vector<uint8_t> skip(lead);
            host.BeginRead(s);
            host.ReadFramed(s, skip.data(), lead);
            for (uInt32 i = 0; i < kWords && s == hostproxy::kStatusOk; ++i)
                atHost.push_back(host.ReadWord(s));
            host.EndRead();
            hostStatus = s;
        });
        std::thread hostWriter([&] {
            int32_t s = hostproxy::kStatusOk;
            host.BeginWrite(s);
            host.WriteFramed(s, leadBytes.data(), lead);
            for (uInt32 i = 0; i < kWords; ++i)
                host.WriteWord(s, value(i, lead) + 1);
            host.EndWrite();
            hostWriteStatus = s;
        });
        int32 readStatus = 0;
        std::thread engineReader([&] {
            std::vector<uInt8> skip(lead);
            engine->BeginRead(&readStatus);
            engine->ReadFramed(&readStatus, skip.data(), lead);
            for (uInt32 i = 0; i < kWords && readStatus == 0; ++i)
                atEngine.push_back(engine->ReadU32(&readStatus));
            engine->EndRead(&readStatus);
        });
        int32 status = 0;
        uInt32 counter = 0;
        engine->BeginWrite(&status);
        engine->WriteFramed(&status, leadBytes.data(), lead, &counter, 0);
        for (uInt32 i = 0; i < kWords; ++i)
            engine->WriteU32(&status, value(i, lead), &counter);
        engine->EndWrite(&status);
        hostReader.join();
        hostWriter.join();
        engineReader.join();
        EXPECT_EQ(status, 0);
        EXPECT_EQ(counter, lead + 4 * kWords);
        EXPECT_EQ(hostStatus, hostproxy::kStatusOk);
        EXPECT_EQ(hostWriteStatus, hostproxy::kStatusOk);
        EXPECT_EQ(readStatus, 0);
        ASSERT_EQ(atHost.size(), size_t(kWords));
        ASSERT_EQ(atEngine.size(), size_t(kWords));
        for (uInt32 i = 0; i < kWords; ++i) {
            EXPECT_EQ(atHost[i], value(i, lead)) << i;
            EXPECT_EQ(atEngine[i], value(i, lead) + 1) << i;
        }
    }

    // A spoilt word: a byte of the second word flipped in ring B fails the
    // host's read of it; the host's fault hook spoils the CRC of its next
    // word, which fails the engine's.
    TestWindow w;
    w.Connected();
    std::unique_ptr<RTProxyChannel> engine(RTProxyChannel::Create(0, 5000, w.Base(), 0x8000, "LOCAL"));
    hostproxy::ServerChannel host(w.Base(), 0x8000, 5000, 5000, nullptr, true);
    int32 status = 0;
    engine->BeginWrite(&status);
    engine->WriteU32(&status, 11);
    engine->WriteU32(&status, 22);
    engine->EndWrite(&status);
    ASSERT_EQ(status, 0);
    w.Base()[kRingB + 8 + 2] ^= 0x01;
    int32_t s = hostproxy::kStatusOk;
    host.BeginRead(s);
    EXPECT_EQ(host.ReadWord(s), 11u);
    EXPECT_EQ(s, hostproxy::kStatusOk);
    EXPECT_EQ(host.ReadWord(s), 0u);
    EXPECT_EQ(s, hostproxy::kStatusReset);
    s = hostproxy::kStatusOk;
    host.BeginWrite(s);
    host.WriteWord(s, 33);
    host.CorruptNextCrc();
    host.WriteWord(s, 44);
    host.EndWrite();
    ASSERT_EQ(s, hostproxy::kStatusOk);
    engine->BeginRead(&status);
    EXPECT_EQ(engine->ReadU32(&status), 33u);
    EXPECT_EQ(status, 0);
    EXPECT_EQ(engine->ReadU32(&status), 0u);
    EXPECT_EQ(status, kRTProxyReset);
}

TEST(RTProxyChannelConnect, ClientWithoutServerTimesOutAndLaterWaitsFail) {
    TestWindow w;
    w.Connected();
    std::unique_ptr<RTProxyChannel> ch(RTProxyChannel::Create(0, -1, w.Base(), 0x8000, "LOCAL", 100));
    int32 status = 0;
    ch->Connect(&status);
    EXPECT_EQ(status, kRTProxyTimeout);
    EXPECT_EQ(w.Word(kRTProxyClientConnectOffset), 1u); // left raised
    status = 0;
    ch->BeginRead(&status); // its own flag is raised: status 2 at once
    EXPECT_EQ(status, kRTProxyReset);
    status = 0;
    ch->BeginWrite(&status);
    EXPECT_EQ(status, kRTProxyReset);
}

TEST(RTProxyChannelConnect, ServerWithoutClientTimesOut) {
    TestWindow w;
    std::unique_ptr<RTProxyChannel> ch(RTProxyChannel::Create(1, -1, w.Base(), 0x8000, "HOST", 100));
    int32 status = 0;
    ch->Connect(&status);
    EXPECT_EQ(status, kRTProxyTimeout);
    EXPECT_EQ(w.Word(kRTProxyServerConnectOffset), 1u);
}

TEST(RTProxyChannelConnect, HandshakeGrantsRingsAndSignalResetFailsBothSides) {
    TestWindow w;
    std::unique_ptr<RTProxyChannel> client(RTProxyChannel::Create(0, -1, w.Base(), 0x8000, "LOCAL", 5000));
    std::unique_ptr<RTProxyChannel> server(RTProxyChannel::Create(1, 2000, w.Base(), 0x8000, "HOST", 5000));
    int32 serverStatus = 0;
    std::thread t([&] { server->Connect(&serverStatus); });
    int32 status = 0;
    client->Connect(&status);
    t.join();
    EXPECT_EQ(status, 0);
    EXPECT_EQ(serverStatus, 0);
    EXPECT_EQ(w.Word(kRTProxyServerConnectOffset), 0u);
    EXPECT_EQ(w.Word(kRTProxyClientConnectOffset), 0u);
    EXPECT_EQ(w.Word(kRTProxyOwnerAOffset), 1u);
    EXPECT_EQ(w.Word(kRTProxyOwnerBOffset), 0u);

    // A raised client flag fails the waits of both sides with status 2.
    client->SignalReset(&status);
    EXPECT_EQ(w.Word(kRTProxyClientConnectOffset), 1u);
    serverStatus = 0;
    server->BeginRead(&serverStatus);
    EXPECT_EQ(serverStatus, kRTProxyReset);
    status = 0;
    client->BeginWrite(&status);
    EXPECT_EQ(status, kRTProxyReset);
}

TEST(RTProxyChannelWait, TimeoutAndAbort) {
    TestWindow w;
    w.Connected();
    std::unique_ptr<RTProxyChannel> server(RTProxyChannel::Create(1, 50, w.Base(), 0x8000, "HOST"));
    int32 status = 0;
    server->BeginRead(&status); // the client never hands ring B over
    EXPECT_EQ(status, kRTProxyTimeout);
    std::unique_ptr<RTProxyChannel> client(RTProxyChannel::Create(0, -1, w.Base(), 0x8000, "LOCAL"));
    RTProxyAbort abort{0};
    status = 0;
    std::thread t([&] {
        client->BeginRead(&status, &abort); // waits without limit until aborted
    });
    abort.store(1);
    t.join();
    EXPECT_EQ(status, 0);
}

TEST(ProxyTrace, PrintsOnlyLevelZeroOnTheConsole) {
    testing::internal::CaptureStdout();
    ProxyTrace(2, "detail %d\n", 1);
    ProxyTrace(0, "LOCAL: Failed to lock socket manager\n");
    ProxyTrace(10, "LOCAL: Reset requested\n");
    std::string long_text(2000, 'x');
    ProxyTrace(0, "%s", long_text.c_str());
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(out, "LOCAL: Failed to lock socket manager\n" + std::string(1023, 'x'));
}

// ---- The physical window ----------------------------------------------------

TEST(PhysMem, WindowBoundsLedRegisterAndNameAttach) {
    pl::PhysWindowRelease();
    uInt8* base = static_cast<uInt8*>(pl::MapPhysical(0xD0000, 0x8000));
    ASSERT_NE(base, nullptr);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(base) % 8, 0u);
    EXPECT_EQ(pl::MapPhysical(0xD000A, 2), base + 0xA);
    EXPECT_EQ(pl::MapPhysical(0xD7FFF, 1), base + 0x7FFF);
    EXPECT_EQ(pl::MapPhysical(0xCFFFF, 2), nullptr);
    EXPECT_EQ(pl::GetLastError(), pl::ERROR_INVALID_ADDRESS);
    EXPECT_EQ(pl::MapPhysical(0xD7FFF, 2), nullptr);
    EXPECT_EQ(pl::MapPhysical(0xD0000, 0x8001), nullptr);
    const char* name = pl::PhysWindowName();
    ASSERT_NE(name, nullptr);
    std::string first = name;
    EXPECT_EQ(first.rfind("/qxrt-window.", 0), 0u);
    struct stat st;
    ASSERT_EQ(stat(("/dev/shm" + first).c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    // Another mapping by name sees the same bytes (the LED word here).
    pl::PhysWindow other;
    ASSERT_TRUE(pl::PhysWindowOpen(first.c_str(), &other));
    EXPECT_FALSE(other.owner);
    uInt16 led = 0x5A5A;
    memcpy(base + 0xA, &led, 2);
    EXPECT_EQ(memcmp(static_cast<uInt8*>(other.base) + 0xA, &led, 2), 0);

    // QXRT_WINDOW attaches the instance to an existing window.
    pl::PhysWindow made;
    ASSERT_TRUE(pl::PhysWindowOpen(nullptr, &made));
    EXPECT_TRUE(made.owner);
    setenv("QXRT_WINDOW", made.name, 1);
    pl::PhysWindowRelease();
    EXPECT_NE(stat(("/dev/shm" + first).c_str(), &st), 0); // the made name is gone
    uInt8* attached = static_cast<uInt8*>(pl::MapPhysical(0xD0000, 16));
    ASSERT_NE(attached, nullptr);
    EXPECT_STREQ(pl::PhysWindowName(), made.name);
    attached[3] = 0x77;
    EXPECT_EQ(static_cast<uInt8*>(made.base)[3], 0x77);
    unsetenv("QXRT_WINDOW");
    pl::PhysWindowRelease();
    EXPECT_EQ(stat((std::string("/dev/shm") + made.name).c_str(), &st), 0); // attached: left alone
    pl::PhysWindowClose(&made);
    pl::PhysWindowClose(&other);
    EXPECT_FALSE(pl::PhysWindowOpen("/qxrt-window.no-such", &other));
}

// A process killed before its exit leaves its window's name in /dev/shm: the
// next window made removes it. A name of a process that runs stays, and so
// does a name of another form.
TEST(PhysWindow, AWindowLeftByAProcessThatIsGoneIsRemoved) {
    const auto make = [](const std::string& name) {
        const int fd = shm_open(name.c_str(), O_RDWR | O_CREAT | O_EXCL, 0600);
        ASSERT_GE(fd, 0) << name;
        close(fd);
    };
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) _exit(0);
    int status = 0;
    ASSERT_TRUE(qxtest::ReapChild(child, &status, 60000)) << "the child process did not end within a minute";
    const std::string gone = "/qxrt-window." + std::to_string(child) + ".00112233445566ff";
    const std::string live = "/qxrt-window." + std::to_string(getpid()) + ".00112233445566ff";
    const std::string other = "/qxrt-window." + std::to_string(child) + ".keep";
    for (const std::string& n : {gone, live, other})
        ASSERT_NO_FATAL_FAILURE(make(n));
    pl::PhysWindow made;
    ASSERT_TRUE(pl::PhysWindowOpen(nullptr, &made));
    struct stat st;
    EXPECT_NE(stat(("/dev/shm" + gone).c_str(), &st), 0);
    EXPECT_EQ(stat(("/dev/shm" + live).c_str(), &st), 0);
    EXPECT_EQ(stat(("/dev/shm" + other).c_str(), &st), 0);
    pl::PhysWindowClose(&made);
    for (const std::string& n : {gone, live, other})
        shm_unlink(n.c_str());
}

// Another local user may plant names in /dev/shm: the names a window is made
// under cannot be guessed, so planting the names an instance would have
// used before does not keep it from making one.
TEST(PhysWindow, PlantedNamesDoNotKeepAWindowFromBeingMade) {
    pl::PhysWindow probe;
    ASSERT_TRUE(pl::PhysWindowOpen(nullptr, &probe));
    const std::string prefix = "/qxrt-window." + std::to_string(getpid()) + ".";
    ASSERT_EQ(std::string(probe.name).rfind(prefix, 0), 0u) << probe.name;
    // The next names of a counting scheme, whatever the count reached.
    uInt32 next = 0;
    std::string suffix = probe.name + prefix.size();
    if (suffix.size() < 10 && suffix.find_first_not_of("0123456789") == std::string::npos)
        next = uInt32(std::stoul(suffix));
    std::vector<std::string> planted;
    for (uInt32 n = 1; n <= 32; ++n) {
        for (uInt32 base : {0u, next}) {
            std::string name = prefix + std::to_string(base + n);
            int fd = shm_open(name.c_str(), O_RDWR | O_CREAT | O_EXCL, 0600);
            if (fd < 0) continue;
            close(fd);
            planted.push_back(name);
        }
    }
    pl::PhysWindow made;
    bool ok = pl::PhysWindowOpen(nullptr, &made);
    for (const std::string& name : planted)
        shm_unlink(name.c_str());
    ASSERT_TRUE(ok) << pl::GetLastError();
    EXPECT_EQ(std::string(made.name).rfind(prefix, 0), 0u) << made.name;
    for (const std::string& name : planted)
        EXPECT_NE(name, made.name);
    // At least 64 bits of suffix (16 hex digits), different every time.
    EXPECT_GE(strlen(made.name) - prefix.size(), 16u) << made.name;
    EXPECT_STRNE(made.name, probe.name);
    pl::PhysWindowClose(&made);
    pl::PhysWindowClose(&probe);
}

} // namespace
