// The "tltp" client against servers that lie about their frames: total
// lengths that are too small, negative or far beyond what comes, values
// whose descriptions lie, a logon and a value sent one byte at a time, a
// flood of bytes nobody asked for, a server that never logs the client on,
// and a server address that refuses one open after another. Each case ends
// with the client told of the loss or the frame dropped, never a wrong
// value, its memory bounded by the bytes that came, and a new client of the
// same server working afterwards.
//
// Each test serves on a free loopback address of its own (port 3015 is
// fixed); the fixture is tests/support/tltp_fixture.h.

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/heap_in_use.h"
#include "tests/support/tcpstream.h"
#include "tests/support/tltp_fixture.h"

namespace {

using flexenc::Bytes;
using tltptest::Client;
using tltptest::Count;
using tltptest::kWaitMs;
using tltptest::TLTPServer;

// A stretch in which a flooded client must take in more of the flood, or,
// once all of it is sent, decode and drop what it holds: the client reads
// the socket at once and decodes later, so the last stretch covers the
// decoding of up to the whole flood. A bound reached only when the client
// has stopped (the flood's decoding takes seconds on an idle machine, some
// minutes on a heavily loaded one).
constexpr int kStretchMs = 30 * kWaitMs;

class TLTPHostileTest : public tltptest::ClientFixture {
protected:
    Client* Reader() { return Open("tltp://" + Host() + "/Item", kKQTLModeAutomatic | kKQTLModeRead); }
    static Bytes Value(int32 v) {
        return TLTPServer::Build(tltptest::kSetVal, {{flexenc::Code(0x0900), flexenc::StringData("Item")},
                                                     {flexenc::Code(0x0300), flexenc::I32Data(v)}});
    }
    // A new reader of the server gets a value pushed to it.
    void ANewReaderWorks(TLTPServer& server) {
        Client* c = Reader();
        ASSERT_TRUE(Active(c));
        ASSERT_TRUE(
            Until([&] { return Count(server.Received(), tltptest::kConnectToItem) >= 1 && server.ClientOpen(); }));
        ASSERT_TRUE(Until(
            [&] {
                server.PushValue("Item", flexenc::Code(0x0300), flexenc::I32Data(9));
                return !c->user.Values().empty();
            },
            5000));
        EXPECT_EQ(c->user.Values().front(), 9);
        Close(c);
        EXPECT_TRUE(Until([&] { return KQTLTLTPConnectionCount() == 0; }));
    }
};

// Blocks whose total length lies, or whose description lies, sent to an
// active reader before a true value: the reader is told of the loss or the
// frame is dropped and the true value comes; no other value ever arrives.
TEST_F(TLTPHostileTest, FramesThatLieAreDroppedOrEndTheLogon) {
    TLTPServer server(Host());
    ASSERT_TRUE(server.Ok());
    server.AnswerLogon(2);
    const Bytes good = Value(5);
    auto withLength = [&](int32_t total, const Bytes& block) {
        Bytes b = block;
        b[0] = uint8_t(total);
        b[1] = uint8_t(total >> 8);
        b[2] = uint8_t(total >> 16);
        b[3] = uint8_t(total >> 24);
        return b;
    };
    const int32_t n = int32_t(good.size());
    // The value's block with its cluster's element count (after the total
    // length and the cluster's type word) replaced, or the size of its first
    // element's record (after the count).
    auto withCount = [&](uint16_t count) {
        Bytes b = good;
        b[6] = uint8_t(count);
        b[7] = uint8_t(count >> 8);
        return b;
    };
    auto withRecordSize = [&](int32_t size) {
        Bytes b = good;
        for (int i = 0; i < 4; ++i)
            b[8 + i] = uint8_t(uint32_t(size) >> (8 * i));
        return b;
    };
    const struct {
        const char* name;
        Bytes block;
        bool lastsTheStream; // the frame is too long: the true value is taken into it
    } cases[] = {
        {"total length 0", withLength(0, good), false},
        {"total length -1", withLength(-1, good), false},
        {"total length -2^31", withLength(INT32_MIN, good), false},
        {"total length 4", withLength(4, good), false},
        {"total length 5", withLength(5, good), false},
        {"one short", withLength(n - 1, good), false},
        {"one long", withLength(n + 1, good), true},
        {"2^31-1", withLength(0x7FFFFFFF, good), true},
        {"64 MiB", withLength(64 << 20, good), true},
        {"an element count of 0", withCount(0), false},
        {"an element count of 65535", withCount(0xFFFF), false},
        {"an element count of 4", withCount(4), false},
        {"a record size of 0", withRecordSize(0), false},
        {"a record size of -1", withRecordSize(-1), false},
        {"a record size past the block", withRecordSize(0x7FFFFFFF), false},
        {"a string length past the block",
         TLTPServer::Build(tltptest::kSetVal, {{flexenc::Code(0x0900), {0xFF, 0xFF, 0xFF, 0x7F, 'I'}},
                                               {flexenc::Code(0x0300), flexenc::I32Data(6)}}),
         false},
        {"the value's description a huge array",
         TLTPServer::Build(tltptest::kSetVal,
                           {{flexenc::Code(0x0900), flexenc::StringData("Item")},
                            {flexenc::ArrayDesc(1, flexenc::Code(0x0300)), {0xFF, 0xFF, 0xFF, 0x7F}}}),
         false},
    };
    for (const auto& row : cases) {
        SCOPED_TRACE(row.name);
        Client* c = Reader();
        ASSERT_TRUE(Active(c));
        ASSERT_TRUE(Until([&] { return server.ClientOpen(); }));
        const long before = qxtest::HeapBytesInUse();
        ASSERT_TRUE(server.SendRaw(row.block));
        server.SendRaw(good);
        // The true value, or the loss of the stream.
        const bool settled = Until([&] { return !c->user.Values().empty() || c->user.CountState(kKQTLStateError) > 0; },
                                   row.lastsTheStream ? 1000 : kWaitMs);
        if (row.lastsTheStream && !settled) {
            // The frame waits for bytes that never come: the peer goes.
            server.CloseClient();
            EXPECT_TRUE(Until([&] { return c->user.CountState(kKQTLStateError) > 0; }));
        } else {
            EXPECT_TRUE(settled);
        }
        for (int32 v : c->user.Values())
            EXPECT_EQ(v, 5);
        EXPECT_LT(qxtest::HeapBytesInUse() - before, 4L << 20);
        Close(c);
        ASSERT_TRUE(Until([&] { return KQTLTLTPConnectionCount() == 0 && !server.ClientOpen(); }));
    }
    ANewReaderWorks(server);
}

namespace {

// A TLTP server written by hand on address:3015 for one client connection:
// it reads the client's blocks (framed by their total length) and answers
// the logon at level 2 and a value, each byte in a segment of its own with
// a pause, or floods the client with blocks it never asked for.
class ByteServer {
public:
    ByteServer(const std::string& address, bool flood) {
        mListen = ::socket(AF_INET, SOCK_STREAM, 0);
        const int on = 1;
        ::setsockopt(mListen, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(tltptest::kTLTPPort);
        ::inet_pton(AF_INET, address.c_str(), &a.sin_addr);
        if (::bind(mListen, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(mListen, 1) != 0) {
            ::close(mListen);
            mListen = -1;
            return;
        }
        mThread = std::thread([this, flood] { Serve(flood); });
    }
    ~ByteServer() {
        mStop.store(true);
        if (mListen >= 0) ::shutdown(mListen, SHUT_RDWR);
        const int fd = mPeer.load();
        if (fd >= 0) ::shutdown(fd, SHUT_RDWR);
        if (mThread.joinable()) mThread.join();
        if (mListen >= 0) ::close(mListen);
    }
    bool Ok() const { return mListen >= 0; }
    int Sent() const { return mSent.load(); }
    // Bytes of the flood handed to the socket so far: they move on only as
    // fast as the client reads and drops what came before.
    size_t Flooded() const { return mFlooded.load(); }

private:
    // The next whole block from the client (false at its end).
    static bool ReadBlock(int fd, Bytes* block) {
        uint8_t len[4];
        if (!qxtest::tcp::ReadExact(fd, len, 4, kWaitMs)) return false;
        const uint32_t total =
            uint32_t(len[0]) | uint32_t(len[1]) << 8 | uint32_t(len[2]) << 16 | uint32_t(len[3]) << 24;
        if (total < 4 || total > (1u << 20)) return false;
        block->assign(len, len + 4);
        block->resize(total);
        return qxtest::tcp::ReadExact(fd, block->data() + 4, total - 4, kWaitMs);
    }
    bool Slowly(int fd, const Bytes& b) {
        for (uint8_t byte : b) {
            if (mStop.load() || !qxtest::tcp::SendAll(fd, &byte, 1, kWaitMs)) return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        return true;
    }
    void Serve(bool flood) {
        const int fd = ::accept(mListen, nullptr, nullptr);
        if (fd < 0) return;
        mPeer.store(fd);
        Bytes block;
        // CmdIntro1, CmdIntro2, then CmdConnectToItem after the logon.
        if (ReadBlock(fd, &block) && ReadBlock(fd, &block)) {
            const Bytes logon = TLTPServer::Build(tltptest::kLoggedOn, {{flexenc::Code(0x0300), flexenc::I32Data(2)}});
            if (flood ? qxtest::tcp::SendAll(fd, logon.data(), logon.size(), kWaitMs) : Slowly(fd, logon)) {
                if (ReadBlock(fd, &block)) {
                    if (flood) Flood(fd);
                    const Bytes value =
                        TLTPServer::Build(tltptest::kSetVal, {{flexenc::Code(0x0900), flexenc::StringData("Item")},
                                                              {flexenc::Code(0x0300), flexenc::I32Data(7)}});
                    if (flood ? qxtest::tcp::SendAll(fd, value.data(), value.size(), kWaitMs) : Slowly(fd, value))
                        mSent.store(1);
                }
            }
        }
        // Whatever else comes is dropped until the client goes.
        uint8_t sink[512];
        for (int i = 0; i < 4096 && !mStop.load(); ++i)
            if (::recv(fd, sink, sizeof sink, 0) <= 0) break;
        ::close(mPeer.exchange(-1));
    }
    // Blocks of every kind nobody asked for: values of items the client
    // does not hold, replies to writes never made, item confirmations,
    // commands unknown, and blocks that do not load; some 1 MiB.
    void Flood(int fd) {
        using flexenc::Code;
        using flexenc::StringData;
        Bytes chunk;
        for (int i = 0; i < 32; ++i) {
            const std::string name = "Other" + std::to_string(i);
            Bytes m;
            switch (i % 5) {
            case 0:
                m = TLTPServer::Build(tltptest::kSetVal,
                                      {{Code(0x0900), StringData(name)}, {Code(0x0300), flexenc::I32Data(i)}});
                break;
            case 1:
                m = TLTPServer::Build(tltptest::kSetValReply,
                                      {{Code(0x0301), flexenc::I32Data(i)}, {Code(0x0300), flexenc::I32Data(1)}});
                break;
            case 2:
                m = TLTPServer::Build(tltptest::kConnectToItemSuccessful,
                                      {{Code(0x0900), StringData(name)}, {Code(0x0300), flexenc::I32Data(15)}});
                break;
            case 3:
                m = TLTPServer::Build(1000 + i, {{Code(0x0900), StringData(name)}});
                break;
            default:
                m = Bytes{16, 0, 0, 0, 0xEE, 0xEE, 0xEE, 0xEE, 0xEE, 0xEE, 0xEE, 0xEE, 0xEE, 0xEE, 0xEE, 0xEE};
                break;
            }
            chunk.insert(chunk.end(), m.begin(), m.end());
        }
        const size_t rounds = (1u << 20) / chunk.size();
        for (size_t r = 0; r < rounds && !mStop.load(); ++r) {
            if (!qxtest::tcp::SendAll(fd, chunk.data(), chunk.size(), kStretchMs)) return;
            mFlooded.fetch_add(chunk.size());
        }
    }

    int mListen = -1;
    std::atomic<int> mPeer{-1};
    std::atomic<bool> mStop{false};
    std::atomic<int> mSent{0};
    std::atomic<size_t> mFlooded{0};
    std::thread mThread;
};

} // namespace

// The logon and a value sent one byte at a time come through whole; a flood
// of blocks nobody asked for is read and dropped, with memory bounded, and
// the value after it comes through.
//
// The value stands behind the whole flood in the stream, so it comes only
// once the client has decoded and dropped some 30,000 blocks: a few seconds
// of work under the emulator with the sanitizers on an idle machine, and
// minutes for copies that share a loaded one. The wait is bounded by
// progress: it gives up only once the flood has stopped moving for a whole
// stretch.
TEST_F(TLTPHostileTest, SplitAndFloodedStreamsCarryTheTrueValue) {
    for (const bool flood : {false, true}) {
        SCOPED_TRACE(flood ? "flood" : "one byte at a time");
        ByteServer server(Host(), flood);
        ASSERT_TRUE(server.Ok());
        const long before = qxtest::HeapBytesInUse();
        Client* c = Reader();
        bool came = false;
        for (size_t moved = size_t(-1); !came && moved != server.Flooded();) {
            moved = server.Flooded();
            came = Until([&] { return !c->user.Values().empty(); }, flood ? kStretchMs : kWaitMs);
        }
        ASSERT_TRUE(came) << server.Flooded() << " bytes of the flood sent";
        EXPECT_EQ(c->user.Values(), std::vector<int32>{7});
        EXPECT_EQ(c->user.CountState(kKQTLStateError), 0u);
        EXPECT_LT(qxtest::HeapBytesInUse() - before, 4L << 20);
        Close(c);
        EXPECT_TRUE(Until([&] { return KQTLTLTPConnectionCount() == 0; }));
    }
}

// A server that accepts and never logs the client on keeps its client
// Connecting until the client leaves, which ends it cleanly; an address
// where nothing listens refuses one open after another, each told once;
// then a server there serves a new reader.
TEST_F(TLTPHostileTest, SilentAndRefusingServersLeaveNothingBehind) {
    {
        TLTPServer silent(Host());
        ASSERT_TRUE(silent.Ok());
        Client* c = Reader();
        ASSERT_TRUE(Until([&] { return Count(silent.Received(), tltptest::kIntro2) >= 1; }));
        Until([] { return false; }, 300);
        EXPECT_NE(c->user.LastState(), kKQTLStateActive);
        EXPECT_EQ(c->user.CountState(kKQTLStateError), 0u);
        Close(c);
        EXPECT_TRUE(Until([&] { return KQTLTLTPConnectionCount() == 0; }));
        EXPECT_TRUE(silent.WaitClientsClosed());
    }
    for (int i = 0; i < 20; ++i) {
        SCOPED_TRACE(i);
        Client* c = Reader();
        ASSERT_TRUE(Until([&] { return c->user.CountState(kKQTLStateError) > 0; }));
        Until([] { return false; }, 20);
        EXPECT_EQ(c->user.CountState(kKQTLStateError), 1u);
        EXPECT_TRUE(c->user.Values().empty());
        Close(c);
        ASSERT_TRUE(Until([&] { return KQTLTLTPConnectionCount() == 0; }));
    }
    // Nothing is kept for a server no connection uses any more.
    EXPECT_TRUE(Until([] { return KQTLTLTPSocketURLCount() == 0; }));
    TLTPServer server(Host());
    ASSERT_TRUE(server.Ok());
    server.AnswerLogon(2);
    ANewReaderWorks(server);
}

// A stop that finds a reader's close still queued (the request thread held)
// leaves nothing of that server's socket for the next start.
TEST_F(TLTPHostileTest, AStopWithAQueuedCloseLeavesNothingForTheNextStart) {
    Client* c = Reader();
    ASSERT_TRUE(Until([&] { return c->user.CountState(kKQTLStateError) > 0; }));
    TLTPThreadHold(true);
    Close(c);
    EXPECT_GT(KQTLTLTPSocketURLCount(), 0);
    tltptest::StopLayers();
    ASSERT_NO_FATAL_FAILURE(tltptest::StartLayers());
    EXPECT_EQ(KQTLTLTPSocketURLCount(), 0);
    EXPECT_EQ(KQTLTLTPConnectionCount(), 0);
}

// A reader that leaves a server just as a new reader of it comes: the
// request thread takes the first one's leaving (and whatever its transport
// reports as it closes) only after the new one's open. The new reader hears
// its own outcome: a refusal where nothing listens, the logon where a
// server answers; never its transport closed under it.
TEST_F(TLTPHostileTest, AReaderLeavingLeavesTheNextReadersTransportAlone) {
    for (const bool listening : {false, true}) {
        SCOPED_TRACE(listening ? "a server" : "nothing listening");
        std::unique_ptr<TLTPServer> server;
        if (listening) {
            server = std::make_unique<TLTPServer>(Host());
            ASSERT_TRUE(server->Ok());
        }
        for (int i = 0; i < 6; ++i) {
            SCOPED_TRACE(i);
            const size_t intros = listening ? Count(server->Received(), tltptest::kIntro2) : 0;
            Client* first = Reader();
            if (listening) {
                ASSERT_TRUE(Until([&] { return Count(server->Received(), tltptest::kIntro2) > intros; }));
            } else {
                ASSERT_TRUE(Until([&] { return first->user.CountState(kKQTLStateError) > 0; }));
            }
            TLTPThreadHold(true);
            Close(first);
            Client* next = Reader();
            if (listening) server->AnswerLogon(2);
            TLTPThreadHold(false);
            if (listening) {
                EXPECT_TRUE(Active(next));
                server->AnswerLogon(-1);
            } else {
                EXPECT_TRUE(Until([&] { return next->user.CountState(kKQTLStateError) > 0; }));
            }
            EXPECT_NE(next->user.LastState(), kKQTLStateUnconnected);
            Close(next);
            ASSERT_TRUE(Until([&] { return KQTLTLTPConnectionCount() == 0; }));
            if (listening) {
                ASSERT_TRUE(Until([&] { return !server->ClientOpen(); }));
            }
        }
    }
}

} // namespace
