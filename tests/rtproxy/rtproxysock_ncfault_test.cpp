// A VI's TCP streams through the network-connection layer (NCConnect2,
// NCWaitOnListen, NCRead2, NCWrite2, NCClose) over the RT proxy to the real
// host side (in-process, real sockets), while the host side fails reply
// batches (a bad CRC, a wrong sequence number), drops the answer of a batch
// before such a reset, or loses a request batch unread, keeping its session
// each time. Raw Linux sockets on 127.0.0.1 stream a known pattern to the
// engine and read the one the engine writes; both are checked byte by byte:
// no gap, no byte twice, the end of each stream where it was sent.

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "hostproxy/handlers.h"
#include "hostproxy/hostproxy.h"
#include "mgsource/network/connect.h"
#include "rtproxy/rtproxy.h"
#include "rtproxy/rtproxysock.h"
#include "tests/mgsource/nc_test_util.h"
#include "tests/rtproxy/rtproxy_test_util.h"
#include "tests/rtproxy/rtproxysock_sockets.h"
#include "tests/support/wait_until.h"

namespace {

using hostproxy::Fault;
using qxtest::nc::Completions;

constexpr uint32_t kToEngine = 1;   // the stream a raw peer sends the engine
constexpr uint32_t kFromEngine = 2; // the stream the engine sends a raw peer
constexpr int kFaults = 64;
constexpr int kWaitMs = 60000;

// The byte at offset i of stream id: a hash of both, so that a gap or a
// repeat of any length shows at its first byte.
uInt8 PatternByte(uint32_t id, uint64_t i) {
    uint32_t x = uint32_t(i) * 2654435761u + uint32_t(i >> 32) * 40503u + id * 0x9E3779B9u;
    x ^= x >> 13;
    x *= 0x5BD1E995u;
    x ^= x >> 15;
    return uInt8(x);
}

void FillPattern(uint32_t id, uint64_t from, uChar* out, size_t n) {
    for (size_t k = 0; k < n; ++k)
        out[k] = PatternByte(id, from + k);
}

// What the threads of the test share.
struct Shared {
    std::atomic<uint64_t> engineRead{0}; // bytes of kToEngine the engine has checked
    std::atomic<uint64_t> peerRead{0};   // bytes of kFromEngine the peer has checked
    std::atomic<bool> faultsDone{false};
    std::atomic<bool> abandon{false}; // the engine's side gave up: the peers stop
    std::mutex lock;
    std::vector<std::string> errors;

    void Fail(const std::string& e) {
        std::lock_guard<std::mutex> hold(lock);
        if (errors.size() < 20) errors.push_back(e);
    }
    bool Failed() {
        std::lock_guard<std::mutex> hold(lock);
        return !errors.empty();
    }
};

// Checks n received bytes of stream id at offset at; false (failed) on the
// first that differs.
bool Check(Shared& sh, const char* who, uint32_t id, uint64_t at, const uChar* bytes, size_t n) {
    for (size_t k = 0; k < n; ++k) {
        if (bytes[k] != PatternByte(id, at + k)) {
            sh.Fail(std::string(who) + ": byte " + std::to_string(at + k) + " differs (" + std::to_string(n) +
                    " bytes read at " + std::to_string(at) + ")");
            return false;
        }
    }
    return true;
}

void SetTimeouts(int fd) {
    timeval tv{60, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
    setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof(tv));
}

// The raw peer the engine connects to: accepts on lfd, streams kToEngine in
// chunks of varying size until the faults are done (and a tail after
// them), then ends its sending half. *sent: the bytes it sent.
void StreamingPeer(Shared& sh, int lfd, uint64_t* sent) {
    pollfd p{lfd, POLLIN, 0};
    if (poll(&p, 1, kWaitMs) != 1) {
        sh.Fail("the engine's connection never reached the streaming peer");
        return;
    }
    const int fd = accept(lfd, nullptr, nullptr);
    if (fd < 0) {
        sh.Fail("the streaming peer could not accept");
        return;
    }
    SetTimeouts(fd);
    std::vector<uChar> chunk(8192);
    uint64_t at = 0;
    uint64_t tail = 0;
    for (uint32_t round = 0; !sh.abandon.load(); ++round) {
        if (sh.faultsDone.load()) {
            if (tail >= 20000) break;
        }
        const size_t n = 1 + (round * 977u) % chunk.size();
        FillPattern(kToEngine, at, chunk.data(), n);
        const ssize_t k = send(fd, chunk.data(), n, MSG_NOSIGNAL);
        if (k <= 0) {
            sh.Fail("the streaming peer's send failed after " + std::to_string(at) + " bytes");
            break;
        }
        at += uint64_t(k);
        if (sh.faultsDone.load()) tail += uint64_t(k);
    }
    *sent = at;
    shutdown(fd, SHUT_WR);
    // Until the engine closes its end: a close of ours now could reset the
    // connection under bytes the engine has not read yet.
    char b;
    while (!sh.abandon.load() && recv(fd, &b, 1, 0) > 0) {
    }
    close(fd);
}

// The raw peer that connects to the engine's listener at port and reads
// kFromEngine to its end, checking every byte. *got: the bytes it read;
// *ended: whether it read the end of the stream.
void ReadingPeer(Shared& sh, uInt16 port, uint64_t* got, bool* ended) {
    const int fd = qxtest::nc::RawConnect(port);
    if (fd < 0) return;
    SetTimeouts(fd);
    std::vector<uChar> buf(16384);
    uint64_t at = 0;
    for (;;) {
        const ssize_t k = recv(fd, buf.data(), buf.size(), 0);
        if (k == 0) {
            *ended = true;
            break;
        }
        if (k < 0) {
            if (!sh.abandon.load()) sh.Fail("the reading peer's recv failed after " + std::to_string(at) + " bytes");
            break;
        }
        if (!Check(sh, "the reading peer", kFromEngine, at, buf.data(), size_t(k))) break;
        at += uint64_t(k);
        sh.peerRead.store(at);
    }
    *got = at;
    close(fd);
}

class RTProxyNCFaults : public ::testing::Test {
protected:
    // Brings up the host side, the RT proxy and the layer on the calling
    // thread.
    void Start() {
        hostproxy::Options opts;
        opts.connectTimeoutMs = 300;
        opts.heartbeatMs = 50;
        opts.handler = std::make_shared<hostproxy::HostHandler>();
        ASSERT_EQ(server.Start(window.Name(), opts), 0);
        RTProxyConfig cfg;
        cfg.window = window.Base();
        cfg.connectTimeoutMs = 5000;
        cfg.heartbeatMs = 100;
        ASSERT_TRUE(RTProxyStart(&cfg));
        client = RTProxyGetClient();
        ASSERT_NE(client, nullptr);
        ASSERT_NO_FATAL_FAILURE(qxtest::nc::StartNCLayer(nullptr));
    }
    // Ends what Start began, the thread manager included (the layer ran on
    // a thread of its own).
    void Stop() {
        NCExit();
        EndOccurrences();
        WEventQueueInit(0);
        ThExit();
        ProxyShutdown();
        server.Stop();
    }
    // Arms a fault and waits (bounded) until it has fired.
    bool Fire(Fault f) {
        const uint64_t fired = server.GetStats().faultsFired;
        server.InjectFault(f);
        return server.WaitStats([&](const hostproxy::Stats& s) { return s.faultsFired > fired; }, kWaitMs);
    }
    // One fault of the round i, waited for until the reset it causes is over
    // on both sides.
    bool OneFault(int i) {
        const uInt32 resets = client->Resets();
        const uint64_t negotiations = server.GetStats().negotiations;
        bool ok = false;
        switch (i % 4) {
        case 0:
            ok = Fire(Fault::kCorruptCrc);
            break;
        case 1:
            ok = Fire(Fault::kWrongSequence);
            break;
        case 2:
            ok = Fire(Fault::kDropReply) && Fire(Fault::kCorruptCrc);
            break;
        default:
            ok = Fire(Fault::kLoseRequests);
            break;
        }
        return ok &&
               qxtest::WaitUntil([&] { return client->Resets() > resets && client->Channel()->IsUp(); }, kWaitMs) &&
               server.WaitNegotiations(negotiations + 1, kWaitMs);
    }
    // The faults, each after both streams moved on since the last.
    void Faults(Shared& sh, int* fired) {
        for (int i = 0; i < kFaults && !sh.Failed() && !sh.abandon.load(); ++i) {
            const uint64_t read = sh.engineRead.load(), peer = sh.peerRead.load();
            qxtest::WaitUntil(
                [&] { return (sh.engineRead.load() > read && sh.peerRead.load() > peer) || sh.abandon.load(); },
                kWaitMs);
            if (!OneFault(i)) {
                sh.Fail("fault " + std::to_string(i) + " did not reset the transport");
                break;
            }
            ++*fired;
        }
        sh.faultsDone = true;
    }

    qxtest::TestWindow window;
    hostproxy::Server server;
    RTProxyClient* client = nullptr;
};

// What the engine's thread did.
struct EngineSide {
    uint64_t read = 0;      // bytes of kToEngine read and checked
    bool readEnded = false; // the read met the end of the stream
    uint64_t written = 0;   // bytes of kFromEngine the layer took
    bool sessionKept = false;
    uInt32 resets = 0;
};

// Reads kToEngine from conn to its end and writes kFromEngine to out until
// the faults are done, with reads of both kinds that complete later (the
// read's own thread runs their completions), then closes both.
void Drive(Shared& sh, uInt32 in, uInt32 out, EngineSide* side) {
    Completions reads, writes;
    std::vector<uChar> rbuf(8192), wbuf(6000);
    bool readPending = false, writePending = false, writeOpen = true;
    size_t readsSeen = 0, writesSeen = 0;
    uint32_t nReads = 0, nWrites = 0;
    int32 wantWrite = 0;
    uint64_t tailFrom = 0;
    const auto tookRead = [&](MgErr err, int32 done) {
        if (done > 0) {
            if (!Check(sh, "the engine", kToEngine, side->read, rbuf.data(), size_t(done))) return false;
            side->read += uint64_t(done);
            sh.engineRead.store(side->read);
        }
        if (err == kNCErrClosed) {
            side->readEnded = true;
            return true;
        }
        if (err != kMgErrNone) {
            sh.Fail("a read ended with error " + std::to_string(err) + " after " + std::to_string(side->read));
            return false;
        }
        return true;
    };
    const auto tookWrite = [&](MgErr err, int32 done) {
        side->written += uint64_t(std::max<int32>(done, 0));
        if (err != kMgErrNone) {
            sh.Fail("a write ended with error " + std::to_string(err) + " after " + std::to_string(side->written));
            return false;
        }
        if (done != wantWrite) {
            sh.Fail("a write took " + std::to_string(done) + " of " + std::to_string(wantWrite) + " bytes");
            return false;
        }
        return true;
    };
    const bool done = qxtest::nc::PumpUntil(
        [&] {
            if (sh.Failed()) return true;
            if (!readPending && !side->readEnded) {
                // Reads that complete on any byte (they go ahead through the
                // proxy) and reads of a given length, in turn.
                const bool immediate = nReads++ % 2 == 0;
                int32 len = immediate ? int32(rbuf.size()) : int32(1 + (nReads * 613u) % 3000u);
                const MgErr err = NCRead2(in, rbuf.data(), &len, -1, Completions::Callback, reads.Data(),
                                          immediate ? kNCReadImmediate : kNCReadStandard);
                if (err == kNCErrPending)
                    readPending = true;
                else if (!tookRead(err, len))
                    return true;
            }
            if (readPending && reads.Count() > readsSeen) {
                const NCEvt e = reads.At(readsSeen++).evt;
                readPending = false;
                if (!tookRead(e.err, e.u.io.done)) return true;
            }
            if (!writePending && writeOpen) {
                if (sh.faultsDone.load() && side->written >= tailFrom + 20000) {
                    // A tail written after the faults, then the end of the
                    // stream (the layer sends what it took before the close).
                    EXPECT_EQ(NCClose(out), 0);
                    writeOpen = false;
                } else {
                    if (!sh.faultsDone.load()) tailFrom = side->written;
                    wantWrite = int32(1 + (nWrites++ * 1733u) % wbuf.size());
                    FillPattern(kFromEngine, side->written, wbuf.data(), size_t(wantWrite));
                    int32 len = wantWrite;
                    const MgErr err = NCWrite2(out, wbuf.data(), &len, -1, Completions::Callback, writes.Data());
                    if (err == kNCErrPending)
                        writePending = true;
                    else if (!tookWrite(err, len))
                        return true;
                }
            }
            if (writePending && writes.Count() > writesSeen) {
                const NCEvt e = writes.At(writesSeen++).evt;
                writePending = false;
                if (!tookWrite(e.err, e.u.io.done)) return true;
            }
            return side->readEnded && !writeOpen;
        },
        5 * kWaitMs);
    if (!done)
        sh.Fail("the streams did not end (read " + std::to_string(side->read) + ", written " +
                std::to_string(side->written) + ")");
    EXPECT_EQ(NCClose(in), 0);
    if (writeOpen) {
        EXPECT_EQ(NCClose(out), 0);
    }
}

// Both streams keep every byte, in order, each once, through resets of the
// transport that keep the host side's session: bad CRCs, wrong sequence
// numbers, answers dropped before a reset, request batches lost unread.
TEST_F(RTProxyNCFaults, StreamsThroughTheConnectionLayerKeepEveryByteThroughResetsThatKeepTheSession) {
    testing::internal::CaptureStdout();
    Shared sh;
    EngineSide side;
    uint64_t peerSent = 0, peerGot = 0;
    bool peerEnded = false;
    int fired = 0;
    std::thread([&] {
        Start();
        if (HasFatalFailure()) {
            Stop();
            return;
        }
        // The raw peer the engine connects to, which streams to it.
        const int lfd = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in la = qxtest::Loopback(0);
        socklen_t laLen = sizeof(la);
        EXPECT_TRUE(bind(lfd, reinterpret_cast<sockaddr*>(&la), sizeof(la)) == 0 && listen(lfd, 4) == 0 &&
                    getsockname(lfd, reinterpret_cast<sockaddr*>(&la), &laLen) == 0);
        std::thread streaming(StreamingPeer, std::ref(sh), lfd, &peerSent);
        Completions connects, accepts;
        NCAddr remote = qxtest::nc::IPAddr(qxtest::nc::kLoopback, ntohs(la.sin_port));
        uInt32 in = 0;
        const MgErr cerr = NCConnect2(nullptr, &remote, Completions::Callback, connects.Data(), kWaitMs, &in, 0);
        EXPECT_TRUE(cerr == 0 || cerr == kNCErrPending) << cerr;
        // The engine's listener, which the reading peer connects to.
        uInt16 port = 0;
        const uInt32 listener = qxtest::nc::ListenLoopback(&port);
        std::thread reading(ReadingPeer, std::ref(sh), port, &peerGot, &peerEnded);
        uInt32 out = 0;
        NCAddr from{};
        const MgErr aerr = NCWaitOnListen(listener, kWaitMs, Completions::Callback, accepts.Data(), &out, &from);
        EXPECT_TRUE(aerr == 0 || aerr == kNCErrPending) << aerr;
        const bool open = qxtest::nc::PumpUntil(
            [&] {
                return (cerr != kNCErrPending || connects.Count() == 1) &&
                       (aerr != kNCErrPending || accepts.Count() == 1);
            },
            kWaitMs);
        EXPECT_TRUE(open);
        if (open && cerr == kNCErrPending) {
            EXPECT_EQ(connects.At(0).evt.err, 0);
        }
        if (open && aerr == kNCErrPending) out = accepts.At(0).evt.u.accept.newConn;
        EXPECT_EQ(NCClose(listener), 0);
        if (open && in != 0 && out != 0 && !HasFailure()) {
            std::thread faults([&] { Faults(sh, &fired); });
            Drive(sh, in, out, &side);
            sh.abandon = sh.Failed();
            sh.faultsDone = true;
            faults.join();
        } else {
            sh.abandon = true;
            sh.faultsDone = true;
            if (in != 0) NCClose(in);
            if (out != 0) NCClose(out);
        }
        side.sessionKept = client->SessionKept();
        side.resets = client->Resets();
        streaming.join();
        reading.join();
        close(lfd);
        Stop();
    }).join();
    std::string log = testing::internal::GetCapturedStdout();
    for (const std::string& e : sh.errors)
        ADD_FAILURE() << e;
    EXPECT_EQ(fired, kFaults);
    EXPECT_GE(side.resets, uInt32(kFaults));
    EXPECT_TRUE(side.sessionKept);
    // To the engine: every byte sent, each checked, then the end.
    EXPECT_TRUE(side.readEnded);
    EXPECT_EQ(side.read, peerSent);
    // From the engine: every byte the layer took, each checked, then the end.
    EXPECT_TRUE(peerEnded);
    EXPECT_EQ(peerGot, side.written);
    if (HasFailure()) printf("%s", log.c_str());
    RecordProperty("bytesToTheEngine", std::to_string(side.read));
    RecordProperty("bytesFromTheEngine", std::to_string(side.written));
}

} // namespace
