// NC layer streams through either provider: names and literal addresses,
// echoes, reads of several connections at once, accepts beside a waiting
// read, closes under reads and writes, long writes to slow peers, many
// connections answered at once, and a message read in pieces.

#include "mgsource/network/connect.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <poll.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "mgsource/memory/memory.h"
#include "mgsource/network/connectint.h"
#include "mgsource/network/wsocswch.h"
#include "tests/mgsource/nc_layer_fixture.h"
#include "tests/mgsource/nc_test_util.h"
#include "tests/support/pascal_string.h"

namespace {

using namespace qxtest::nclayer;

// A peer's read of a whole stream, and a write's wait for the peer to make
// room: reached only when bytes stop coming (an emulated proxy on a loaded
// machine moves megabytes slowly).
constexpr int kStreamWaitMs = 120000;

// ---- Start-up, names ---------------------------------------------------------------------

TEST_P(NCProviderTest, NamesAndLiteralAddresses) {
    uInt32 ip = 0;
    PStrBuf lit("10.1.2.3");
    EXPECT_EQ(NCHostToIP(lit.b, &ip), 0);
    EXPECT_EQ(ip, 0x0A010203u);
    UHandle list = nullptr;
    PStrBuf local("localhost");
    EXPECT_EQ(NCStrToIPArray(local.b, nullptr, &list), 0);
    ASSERT_NE(list, nullptr);
    int32 count = 0;
    std::memcpy(&count, *list, 4);
    EXPECT_EQ(count, 1);
    DSDisposeHandle(list);
    EXPECT_EQ(NCStrToIPArray(lit.b, nullptr, nullptr), 1);
    uChar text[256];
    EXPECT_EQ(NCIPToStr2(0x7F000001, text, 1), 0);
    EXPECT_EQ(P(text), "127.0.0.1");
    NCAddr a = IPAddr(0xC0A80001, 80);
    EXPECT_EQ(NCAddrToStr(&a, text, 1), 0);
    EXPECT_EQ(P(text), "192.168.0.1");
}

// ---- Through either provider ------------------------------------------------------------

TEST_P(NCProviderTest, AnEchoComesBackToAnImmediateRead) {
    uInt16 port = 0;
    const uInt32 l = Listen(&port);
    Completions accepts, connects;
    uInt32 none = 0;
    ASSERT_EQ(NCWaitOnListen(l, -1, Completions::Callback, accepts.Data(), &none, nullptr), kNCErrPending);
    NCAddr remote = IPAddr(kLoopback, port);
    uInt32 client = 0;
    const MgErr cerr = NCConnect2(nullptr, &remote, Completions::Callback, connects.Data(), 5000, &client, 0);
    ASSERT_TRUE(cerr == 0 || cerr == kNCErrPending) << cerr;
    ASSERT_TRUE(PumpUntil([&] { return accepts.Count() == 1 && (cerr == 0 || connects.Count() == 1); }));
    EXPECT_EQ(accepts.At(0).evt.err, 0);
    if (cerr == kNCErrPending) {
        EXPECT_EQ(connects.At(0).evt.err, 0);
    }
    const uInt32 server = accepts.At(0).evt.u.accept.newConn;
    ASSERT_NE(server, 0u);
    EXPECT_EQ(accepts.At(0).evt.u.accept.peer.addr, kLoopback);
    // Echo: client -> server -> client, with reads that wait.
    uChar ping[] = {'p', 'i', 'n', 'g'}, got[4] = {}, back[4] = {};
    Completions reads;
    int32 len = 4;
    ASSERT_EQ(NCRead2(server, got, &len, 5000, Completions::Callback, reads.Data(), kNCReadStandard), kNCErrPending);
    len = 4;
    EXPECT_EQ(NCWrite2(client, ping, &len, 5000, Completions::Callback, reads.Data()), 0);
    ASSERT_TRUE(PumpUntil([&] { return reads.Count() == 1; }));
    EXPECT_EQ(reads.At(0).evt.err, 0);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(got), 4), "ping");
    len = 4;
    ASSERT_EQ(NCRead2(client, back, &len, 5000, Completions::Callback, reads.Data(), kNCReadImmediate), kNCErrPending);
    len = 4;
    EXPECT_EQ(NCWrite2(server, got, &len, 5000, Completions::Callback, reads.Data()), 0);
    ASSERT_TRUE(PumpUntil([&] { return reads.Count() == 2; }));
    EXPECT_EQ(reads.At(1).evt.err, 0);
    EXPECT_GE(reads.At(1).evt.u.io.done, 1);
    EXPECT_EQ(NCClose(client), 0);
    EXPECT_EQ(NCClose(server), 0);
    EXPECT_EQ(NCClose(l), 0);
    EXPECT_EQ(SelectListCount(), 0);
}

// Reads of several connections at once, some closed while their reads are
// under way (with the proxied WinSock the bytes may then still be on their
// way back): every read that completes has its own connection's bytes and
// no other's, the closed ones complete "closed", and over the rounds the
// socket numbers of closed connections are used again.
TEST_P(NCProviderTest, ReadsOfConnectionsAtOnceKeepTheirOwnBytesThroughCloses) {
    constexpr int kConns = 4, kRounds = 6;
    for (int round = 0; round < kRounds; ++round) {
        uInt32 conns[kConns];
        int peers[kConns];
        std::string sent[kConns];
        for (int i = 0; i < kConns; ++i) {
            conns[i] = AcceptFromRaw(&peers[i]);
            ASSERT_NE(conns[i], 0u);
            sent[i] = "round " + std::to_string(round) + " connection " + std::to_string(i) + "|";
            ASSERT_EQ(send(peers[i], sent[i].data(), sent[i].size(), 0), ssize_t(sent[i].size()));
        }
        uChar got[kConns][64] = {};
        Completions reads[kConns];
        int32 done[kConns];
        bool pending[kConns];
        for (int i = 0; i < kConns; ++i) {
            int32 len = int32(sent[i].size());
            // Half wait for the whole message, half take what has come.
            const int16 mode = i % 2 ? kNCReadStandard : kNCReadImmediate;
            const MgErr err = NCRead2(conns[i], got[i], &len, 5000, Completions::Callback, reads[i].Data(), mode);
            ASSERT_TRUE(err == 0 || err == kNCErrPending) << err;
            pending[i] = err == kNCErrPending;
            done[i] = pending[i] ? 0 : len;
        }
        // The last connection is closed while its read may be under way.
        const int closed = kConns - 1;
        EXPECT_EQ(NCClose(conns[closed]), 0);
        ASSERT_TRUE(PumpUntil([&] {
            for (int i = 0; i < kConns; ++i)
                if (pending[i] && reads[i].Count() == 0) return false;
            return true;
        }));
        for (int i = 0; i < kConns; ++i) {
            if (pending[i]) {
                const NCEvt e = reads[i].At(0).evt;
                if (i == closed) {
                    EXPECT_EQ(e.err, kNCErrClosed) << round;
                    continue;
                }
                EXPECT_EQ(e.err, 0) << round << "/" << i;
                done[i] = e.u.io.done;
            }
            if (i == closed) continue;
            // Immediate reads may complete with a first part; the rest follows.
            std::string all(reinterpret_cast<char*>(got[i]), size_t(std::max(done[i], 0)));
            while (all.size() < sent[i].size()) {
                uChar more[64] = {};
                int32 len = int32(sent[i].size() - all.size());
                MgErr err = ReadWaited(conns[i], more, &len);
                ASSERT_EQ(err, 0);
                all.append(reinterpret_cast<char*>(more), size_t(len));
            }
            EXPECT_EQ(all, sent[i]) << round << "/" << i;
            EXPECT_EQ(NCClose(conns[i]), 0);
        }
    }
    EXPECT_TRUE(PumpUntil([&] { return SelectListCount() == 0; }));
}

// Connections arriving together while another connection's read waits
// (with the proxied WinSock their accepts then go ahead, the answers taken
// in later by the poll handler): every peer is accepted once, with its own
// address, and its connection reads the bytes that peer wrote. Peers that
// arrive as the listener closes end closed, whether their accept was still
// on its way or not.
TEST_P(NCProviderTest, AcceptsBesideAWaitingReadEachBringTheirOwnPeer) {
    StandingRead standing;
    ASSERT_NO_FATAL_FAILURE(StartStandingRead(&standing));
    auto localPort = [](int fd) {
        sockaddr_in sa{};
        socklen_t len = sizeof(sa);
        getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len);
        return uInt16(ntohs(sa.sin_port));
    };
    uInt16 port = 0;
    const uInt32 l = Listen(&port);
    constexpr int kPeers = 6;
    std::vector<uInt16> peerPorts;
    for (int i = 0; i < kPeers; ++i) {
        const int fd = qxtest::nc::RawConnect(port);
        ASSERT_GE(fd, 0);
        mRaw.push_back(fd);
        const std::string hello = "peer " + std::to_string(i) + "|";
        ASSERT_EQ(send(fd, hello.data(), hello.size(), 0), ssize_t(hello.size()));
        peerPorts.push_back(localPort(fd));
    }
    for (int i = 0; i < kPeers; ++i) {
        uInt32 conn = 0;
        NCAddr from{};
        MgErr err = AcceptWaited(l, &conn, &from);
        ASSERT_EQ(err, 0) << i;
        ASSERT_NE(conn, 0u);
        EXPECT_EQ(from.addr, kLoopback);
        const auto at = std::find(peerPorts.begin(), peerPorts.end(), NCAddrGetPort(&from));
        ASSERT_NE(at, peerPorts.end()) << "an unknown or repeated peer: port " << NCAddrGetPort(&from);
        const int k = int(at - peerPorts.begin());
        *at = 0;
        const std::string hello = "peer " + std::to_string(k) + "|";
        uChar got[32] = {};
        int32 len = int32(hello.size());
        err = ReadWaited(conn, got, &len);
        ASSERT_EQ(err, 0);
        EXPECT_EQ(std::string(reinterpret_cast<char*>(got), size_t(len)), hello);
        EXPECT_EQ(NCClose(conn), 0);
    }
    // Late peers: the listener closes while the layer may be accepting them.
    constexpr int kLate = 3;
    std::vector<int> late;
    for (int i = 0; i < kLate; ++i) {
        const int fd = qxtest::nc::RawConnect(port);
        ASSERT_GE(fd, 0);
        mRaw.push_back(fd);
        late.push_back(fd);
    }
    Completions lastWait;
    uInt32 conn = 0;
    const MgErr lastErr = NCWaitOnListen(l, -1, Completions::Callback, lastWait.Data(), &conn, nullptr);
    if (lastErr == kNCErrPending) PumpUntil([&] { return lastWait.Count() == 1; }, 50);
    EXPECT_EQ(NCClose(l), 0);
    if (lastErr == 0) {
        EXPECT_EQ(NCClose(conn), 0);
    }
    for (size_t i = 0; i < lastWait.Count(); ++i) {
        if (const uInt32 c = lastWait.At(i).evt.u.accept.newConn) {
            EXPECT_EQ(NCClose(c), 0);
        }
    }
    ASSERT_NO_FATAL_FAILURE(EndStandingRead(&standing));
    // Whatever the listener took in was closed with it or on its arrival
    // (an answer still on its way is taken in by the poll handler).
    for (int fd : late) {
        ssize_t n = -1;
        EXPECT_TRUE(PumpUntil([&] {
            char b[4];
            n = recv(fd, b, sizeof b, MSG_DONTWAIT);
            return n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK);
        })) << "a late peer's connection stayed open";
        EXPECT_TRUE(n == 0 || errno == ECONNRESET) << n;
    }
    EXPECT_TRUE(PumpUntil([&] { return SelectListCount() == 0; }));
}

// Many clients queued at a listener at once (with the proxied WinSock
// several accepts are then on their way together), and the listener closed
// while some still are, several rounds: every client taken is taken once,
// with its own bytes; every client not taken ends closed, whether its
// accept was on its way, answered and queued, or never made; nothing stays
// listed.
TEST_P(NCProviderTest, AListenerClosedWhileSeveralAcceptsAreOnTheirWayLeavesNoClientOpen) {
    StandingRead standing;
    ASSERT_NO_FATAL_FAILURE(StartStandingRead(&standing));
    constexpr int kRounds = 6, kPeers = 6, kTaken = 3; // six: the backlog the layer asks for, plus one
    for (int round = 0; round < kRounds; ++round) {
        uInt16 port = 0;
        const uInt32 l = Listen(&port);
        ASSERT_NE(l, 0u);
        std::vector<int> peers;
        for (int i = 0; i < kPeers; ++i) {
            const int fd = qxtest::nc::RawConnect(port);
            ASSERT_GE(fd, 0);
            mRaw.push_back(fd);
            peers.push_back(fd);
            char hello[4];
            std::snprintf(hello, sizeof hello, "%02d|", i);
            ASSERT_EQ(send(fd, hello, 3, 0), 3);
        }
        std::vector<bool> seen(kPeers, false);
        std::vector<uInt32> taken;
        for (int i = 0; i < kTaken; ++i) {
            uInt32 conn = 0;
            MgErr err = AcceptWaited(l, &conn);
            ASSERT_EQ(err, 0) << "round " << round << ", accept " << i;
            ASSERT_NE(conn, 0u);
            taken.push_back(conn);
            uChar got[4] = {};
            int32 len = 3;
            err = ReadWaited(conn, got, &len);
            ASSERT_EQ(err, 0);
            const std::string text(reinterpret_cast<char*>(got), size_t(len));
            const int who = std::atoi(text.c_str());
            ASSERT_TRUE(len == 3 && text[2] == '|' && who >= 0 && who < kPeers) << text;
            EXPECT_FALSE(seen[size_t(who)]) << "client " << who << " taken twice";
            seen[size_t(who)] = true;
        }
        EXPECT_EQ(NCClose(l), 0);
        for (uInt32 conn : taken)
            EXPECT_EQ(NCClose(conn), 0);
        for (int i = 0; i < kPeers; ++i) {
            if (seen[size_t(i)]) continue;
            ssize_t n = -1;
            EXPECT_TRUE(PumpUntil([&] {
                char b[4];
                n = recv(peers[size_t(i)], b, sizeof b, MSG_DONTWAIT);
                return n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK);
            })) << "round "
                << round << ": client " << i << " not taken stayed open";
        }
        EXPECT_TRUE(PumpUntil([&] { return SelectListCount() == 1; })) << "round " << round;
    }
    ASSERT_NO_FATAL_FAILURE(EndStandingRead(&standing));
    EXPECT_TRUE(PumpUntil([&] { return SelectListCount() == 0; }));
}

// A read and a write pending when the connection is closed both complete
// with "closed".
TEST_P(NCProviderTest, CloseCompletesAPendingReadAndWrite) {
    int peer = -1;
    const uInt32 conn = AcceptFromRaw(&peer);
    ASSERT_NE(conn, 0u);
    uChar buf[10];
    Completions pending;
    int32 len = 10;
    ASSERT_EQ(NCRead2(conn, buf, &len, -1, Completions::Callback, pending.Data(), kNCReadStandard), kNCErrPending);
    std::vector<uChar> big(32 << 20, 'z');
    int32 wlen = int32(big.size());
    ASSERT_EQ(NCWrite2(conn, big.data(), &wlen, -1, Completions::Callback, pending.Data()), kNCErrPending);
    ASSERT_EQ(NCClose(conn), 0);
    ASSERT_EQ(pending.Count(), 2u);
    EXPECT_EQ(pending.At(0).evt.err, kNCErrClosed);
    EXPECT_EQ(pending.At(1).evt.err, kNCErrClosed);
    EXPECT_EQ(pending.At(0).evt.what + pending.At(1).evt.what, kNCReadDone + kNCWriteDone);
}

// Writes complete once queued and go out behind the caller (through the
// proxy, from its queue); closed right after the last one, the connection still delivers
// every byte in order before the peer sees the end of the stream.
TEST_P(NCProviderTest, PiecesWrittenThenClosedArriveWholeAndInOrder) {
    uInt16 port = 0;
    const uInt32 l = Listen(&port);
    const int peer = RawConnect(port);
    mRaw.push_back(peer);
    uInt32 conn = 0;
    MgErr err = AcceptWaited(l, &conn);
    ASSERT_NE(conn, 0u);
    std::vector<uChar> data(1 << 20);
    for (size_t i = 0; i < data.size(); ++i)
        data[i] = uChar((i * 13 + i / 4096) & 0xFF);
    std::vector<uChar> got;
    bool ended = false;
    std::thread reader([&] {
        const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(kStreamWaitMs);
        char buf[65536];
        while (std::chrono::steady_clock::now() < end) {
            pollfd p{peer, POLLIN, 0};
            if (poll(&p, 1, 100) <= 0) continue;
            const ssize_t n = recv(peer, buf, sizeof buf, 0);
            if (n <= 0) {
                ended = n == 0;
                return;
            }
            got.insert(got.end(), buf, buf + n);
        }
    });
    Completions writes;
    for (size_t at = 0; at < data.size();) {
        int32 len = 4096;
        const size_t before = writes.Count();
        err = NCWrite2(conn, data.data() + at, &len, kStreamWaitMs, Completions::Callback, writes.Data());
        if (err == kNCErrPending) {
            ASSERT_TRUE(PumpUntil([&] { return writes.Count() > before; }, kStreamWaitMs));
            ASSERT_EQ(writes.At(before).evt.err, 0);
            len = writes.At(before).evt.u.io.done;
        } else {
            ASSERT_EQ(err, 0);
        }
        at += size_t(len);
    }
    EXPECT_EQ(NCClose(conn), 0);
    reader.join();
    EXPECT_TRUE(ended);
    ASSERT_EQ(got.size(), data.size());
    EXPECT_TRUE(got == data);
    EXPECT_EQ(NCClose(l), 0);
}

// A peer that does not read yet: the writes fill the send queue (and, through
// the proxy, several sends of the connection wait on the host side at once)
// until one has to wait for room. Then the peer either reads, and gets every
// byte in order before the end of the stream, or resets the connection, and
// the waiting write or the next one reports it.
TEST_P(NCProviderTest, ASlowPeerGetsEveryByteInOrderOrTheResetIsReported) {
    for (bool reset : {false, true}) {
        SCOPED_TRACE(reset ? "the peer resets" : "the peer reads");
        uInt16 port = 0;
        const uInt32 l = Listen(&port);
        const int peer = SlowPeer(port);
        ASSERT_GE(peer, 0);
        uInt32 conn = 0;
        MgErr err = AcceptWaited(l, &conn);
        ASSERT_NE(conn, 0u);
        EXPECT_EQ(NCClose(l), 0);
        std::vector<uChar> data(8u << 20);
        for (size_t i = 0; i < data.size(); ++i)
            data[i] = uChar((i * 29 + i / 32768) & 0xFF);
        std::vector<uChar> got;
        bool ended = false;
        std::thread reader;
        auto startReader = [&] {
            reader = std::thread([&] {
                const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(kStreamWaitMs);
                std::vector<char> buf(65536);
                while (std::chrono::steady_clock::now() < end) {
                    pollfd p{peer, POLLIN, 0};
                    if (poll(&p, 1, 100) <= 0) continue;
                    const ssize_t n = recv(peer, buf.data(), buf.size(), 0);
                    if (n <= 0) {
                        ended = n == 0;
                        return;
                    }
                    got.insert(got.end(), buf.begin(), buf.begin() + n);
                }
            });
        };
        bool waited = false;
        MgErr failure = 0;
        Completions writes;
        for (size_t at = 0; at < data.size() && failure == 0;) {
            int32 len = 16384;
            const size_t before = writes.Count();
            err = NCWrite2(conn, data.data() + at, &len, kStreamWaitMs, Completions::Callback, writes.Data());
            if (err == kNCErrPending) {
                if (!waited) {
                    // The first write that waits for room: the peer acts.
                    waited = true;
                    if (reset) {
                        linger hard{1, 0};
                        setsockopt(peer, SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
                        shutdown(peer, SHUT_RD);
                        close(peer);
                    } else {
                        startReader();
                    }
                }
                ASSERT_TRUE(PumpUntil([&] { return writes.Count() > before; }, kStreamWaitMs));
                failure = writes.At(before).evt.err;
                len = writes.At(before).evt.u.io.done;
            } else {
                failure = err;
            }
            if (failure == 0) at += size_t(len);
        }
        EXPECT_TRUE(waited); // more than the peer's buffers and the queue hold
        if (reset) {
            EXPECT_NE(failure, 0);
            int32 len = 16;
            EXPECT_NE(NCWrite2(conn, data.data(), &len, 0, nullptr, 0), 0); // and stays
            EXPECT_EQ(NCClose(conn), 0);
            continue;
        }
        EXPECT_EQ(failure, 0);
        EXPECT_EQ(NCClose(conn), 0);
        reader.join();
        close(peer);
        EXPECT_TRUE(ended);
        ASSERT_EQ(got.size(), data.size());
        EXPECT_TRUE(got == data);
    }
}

// Many connections answered at once, as the HTTP server answers them: every
// write queued (QXNCQueueWrites), the sending side shut behind it, and the
// connection closed either at once (its bytes still queued) or once the peer
// has read to the end. The send thread's work then comes from this thread
// and, through the proxy, from the answers of its sends ahead on a proxy
// thread, racing its waits. Every peer gets its answer whole, then the end
// of the stream, and the thread never finds work after a wait that no ring
// ended (a lost wake-up would leave it waiting out its interval).
TEST_P(NCProviderTest, AnswersOfManyConnectionsAtOnceMissNoWakeOfTheSendThread) {
    constexpr int kConns = 12;
    constexpr int kRounds = 6;
    const int32 missedBefore = nc::SendRingsMissed();
    for (int round = 0; round < kRounds; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        uInt16 port = 0;
        const uInt32 l = Listen(&port);
        ASSERT_NE(l, 0u);
        std::vector<int> peers;
        std::vector<uInt32> conns;
        for (int i = 0; i < kConns; ++i) {
            const int peer = RawConnect(port);
            ASSERT_GE(peer, 0);
            mRaw.push_back(peer);
            peers.push_back(peer);
            uInt32 conn = 0;
            ASSERT_EQ(AcceptWaited(l, &conn), 0);
            ASSERT_NE(conn, 0u);
            conns.push_back(conn);
        }
        std::vector<std::string> want(kConns), got(kConns);
        std::vector<char> ended(kConns, 0);
        std::atomic<bool> done{false};
        std::thread reader([&] {
            const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(kStreamWaitMs);
            int open = kConns;
            while (open > 0 && std::chrono::steady_clock::now() < end) {
                std::vector<pollfd> p;
                std::vector<int> which;
                for (int i = 0; i < kConns; ++i)
                    if (!ended[size_t(i)]) {
                        p.push_back(pollfd{peers[size_t(i)], POLLIN, 0});
                        which.push_back(i);
                    }
                if (poll(p.data(), nfds_t(p.size()), 100) <= 0) continue;
                for (size_t k = 0; k < p.size(); ++k) {
                    if (!(p[k].revents & (POLLIN | POLLHUP | POLLERR))) continue;
                    char buf[8192];
                    const ssize_t n = recv(p[k].fd, buf, sizeof buf, 0);
                    const size_t i = size_t(which[k]);
                    if (n > 0) {
                        got[i].append(buf, size_t(n));
                    } else {
                        ended[i] = n == 0 ? 1 : 2;
                        --open;
                    }
                }
            }
            done = true;
        });
        // Joined however the steps below end (the reader is bounded).
        struct Joined {
            std::thread& t;
            ~Joined() {
                if (t.joinable()) t.join();
            }
        } joined{reader};
        for (int i = 0; i < kConns; ++i) {
            // Answers of different lengths, some beyond one chunk of the queue.
            std::string& text = want[size_t(i)];
            for (int k = 0; int(text.size()) < 700 + i * 9000; ++k)
                text += "round " + std::to_string(round) + " connection " + std::to_string(i) + " line " +
                        std::to_string(k) + "\r\n";
            const uInt32 conn = conns[size_t(i)];
            ASSERT_EQ(QXNCQueueWrites(conn), 0);
            int32 len = int32(text.size());
            Completions w;
            const MgErr err =
                NCWrite2(conn, reinterpret_cast<uChar*>(text.data()), &len, 5000, Completions::Callback, w.Data());
            if (err == kNCErrPending) {
                ASSERT_TRUE(PumpUntil([&] { return w.Count() == 1; }));
                ASSERT_EQ(w.At(0).evt.err, 0);
                len = w.At(0).evt.u.io.done;
            } else {
                ASSERT_EQ(err, 0);
            }
            ASSERT_EQ(len, int32(text.size()));
            ASSERT_EQ(NCShutdownSend(conn), 0);
            // Every other one is closed with its bytes still on their way.
            if (i % 2 == 0) {
                EXPECT_EQ(NCClose(conn), 0);
            }
        }
        ASSERT_TRUE(PumpUntil([&] { return done.load(); }));
        reader.join();
        for (int i = 1; i < kConns; i += 2)
            EXPECT_EQ(NCClose(conns[size_t(i)]), 0);
        for (int i = 0; i < kConns; ++i) {
            EXPECT_EQ(ended[size_t(i)], 1) << "connection " << i;
            EXPECT_TRUE(got[size_t(i)] == want[size_t(i)])
                << "connection " << i << ": " << got[size_t(i)].size() << " of " << want[size_t(i)].size() << " bytes";
        }
        EXPECT_EQ(NCClose(l), 0);
    }
    EXPECT_EQ(nc::SendRingsMissed() - missedBefore, 0);
}

// Writes that fill the send queue to one chunk short of its limit, each
// followed at once by a write of that last chunk that does not wait: the
// room left is counted right while the send thread hands chunks over
// (through the proxy they leave the queue as they are submitted), so every
// such write is taken whole, and the peer gets every byte in order.
TEST_P(NCProviderTest, AWriteThatFitsTheQueuesRoomIsTakenWhileChunksGoOut) {
    int peer = -1;
    const uInt32 conn = AcceptFromRaw(&peer);
    ASSERT_NE(conn, 0u);
    const int32 socket = SocketOf(conn);
    constexpr int kRounds = 60;
    constexpr int32 kLast = kNCMaxSendChunk;
    constexpr int32 kFill = nc::kNCSendQueueDefault - kLast;
    std::vector<uChar> data(size_t(::nc::kNCSendQueueDefault) * kRounds);
    for (size_t i = 0; i < data.size(); ++i)
        data[i] = uChar((i * 11 + i / 65536) & 0xFF);
    std::atomic<size_t> target{data.size()};
    std::vector<uChar> got;
    std::thread reader([&] {
        const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(kStreamWaitMs);
        std::vector<char> buf(65536);
        while (got.size() < target.load() && std::chrono::steady_clock::now() < end) {
            pollfd p{peer, POLLIN, 0};
            if (poll(&p, 1, 100) <= 0) continue;
            const ssize_t n = recv(peer, buf.data(), buf.size(), 0);
            if (n <= 0) return;
            got.insert(got.end(), buf.begin(), buf.begin() + n);
        }
    });
    size_t at = 0;
    int refused = 0;
    for (int round = 0; round < kRounds; ++round) {
        if (!PumpUntil([&] { return nc::SendQueueIdle(socket); })) {
            ADD_FAILURE() << "the queue never emptied, round " << round;
            break;
        }
        int32 len = kFill;
        const MgErr fill = NCWrite2(conn, data.data() + at, &len, 0, nullptr, 0);
        at += size_t(len);
        if (fill != 0 || len != kFill) {
            ADD_FAILURE() << "an empty queue refused " << kFill << " bytes: " << fill << ", took " << len;
            break;
        }
        len = kLast;
        const MgErr last = NCWrite2(conn, data.data() + at, &len, 0, nullptr, 0);
        at += size_t(len);
        if (last != 0 || len != kLast) ++refused;
    }
    EXPECT_EQ(refused, 0) << "of " << kRounds << " writes of the last chunk";
    target.store(at);
    reader.join();
    ASSERT_EQ(got.size(), at);
    EXPECT_TRUE(std::equal(got.begin(), got.end(), data.begin()));
    EXPECT_EQ(NCClose(conn), 0);
}

// A message read in pieces (a header, then its body; lines; small buffered
// pieces), the first read waiting for it and the later ones not: each piece
// is the stream's next bytes, whatever the modes, and nothing is left after
// the last. Through the proxy the first read's round trip brings the whole
// message: the later pieces cost the host side no request.
struct PieceCase {
    const char* name;
    const char* message;
    std::vector<std::pair<int32, int32>> reads; // mode, length
    std::vector<std::string> pieces;
};

TEST_P(NCProviderTest, AMessageReadInPiecesComesInOrderFromOneRoundTrip) {
    const PieceCase cases[] = {
        {"header then body", "HEADa body", {{kNCReadImmediate, 4}, {kNCReadStandard, 6}}, {"HEAD", "a body"}},
        {"standard header, immediate body",
         "HEADa body",
         {{kNCReadStandard, 4}, {kNCReadImmediate, 64}},
         {"HEAD", "a body"}},
        {"buffered pieces",
         "0123456789",
         {{kNCReadBuffered, 3}, {kNCReadBuffered, 3}, {kNCReadBuffered, 4}},
         {"012", "345", "6789"}},
        {"lines",
         "GET / HTTP/1.0\r\nHost: x\r\n\r\nbody",
         {{kNCReadLine, 64}, {kNCReadLine, 64}, {kNCReadLine, 64}, {kNCReadStandard, 4}},
         {"GET / HTTP/1.0\r\n", "Host: x\r\n", "\r\n", "body"}},
        {"a line cut by its length",
         "abcdef\r\ngh",
         {{kNCReadLine, 4}, {kNCReadLine, 64}, {kNCReadImmediate, 64}},
         {"abcd", "ef\r\n", "gh"}},
    };
    for (const PieceCase& c : cases) {
        SCOPED_TRACE(c.name);
        int peer = -1;
        const uInt32 conn = AcceptFromRaw(&peer);
        ASSERT_NE(conn, 0u);
        const size_t size = std::strlen(c.message);
        ASSERT_EQ(send(peer, c.message, size, 0), ssize_t(size));
        std::vector<uChar> buf(64);
        int32 len = c.reads[0].second;
        MgErr err = ReadWaited(conn, buf.data(), &len, c.reads[0].first);
        ASSERT_EQ(err, 0);
        EXPECT_EQ(std::string(reinterpret_cast<char*>(buf.data()), size_t(len)), c.pieces[0]);
        const uint64_t before = mProxy ? HostRequestsSoFar(conn) : 0;
        for (size_t i = 1; i < c.reads.size(); ++i) {
            len = c.reads[i].second;
            EXPECT_EQ(NCRead2(conn, buf.data(), &len, 0, nullptr, 0, c.reads[i].first), 0) << i;
            EXPECT_EQ(std::string(reinterpret_cast<char*>(buf.data()), size_t(len)), c.pieces[i]) << i;
        }
        if (mProxy) {
            EXPECT_EQ(HostRequestsSoFar(conn) - before, 1u); // only the count's own
        }
        len = 64;
        EXPECT_EQ(NCRead2(conn, buf.data(), &len, 0, nullptr, 0, kNCReadImmediate), kNCErrTimeout);
        EXPECT_EQ(len, 0);
        EXPECT_EQ(NCClose(conn), 0);
    }
    // A message longer than one round trip brings: a short header read,
    // then a body read that waits, takes the rest of it in order.
    std::vector<uChar> message(100 * 1024 + 4);
    for (size_t i = 0; i < message.size(); ++i)
        message[i] = uChar((i * 7 + i / 1000) & 0xFF);
    int peer = -1;
    const uInt32 conn = AcceptFromRaw(&peer);
    ASSERT_NE(conn, 0u);
    std::thread writer([&] { EXPECT_EQ(send(peer, message.data(), message.size(), 0), ssize_t(message.size())); });
    std::vector<uChar> got(message.size());
    size_t at = 0;
    for (int32 mode : {kNCReadImmediate, kNCReadStandard}) {
        int32 len = mode == kNCReadImmediate ? 4 : int32(message.size() - at);
        MgErr err = ReadWaited(conn, got.data() + at, &len, mode);
        ASSERT_EQ(err, 0);
        ASSERT_GE(len, 1);
        at += size_t(len);
    }
    writer.join();
    EXPECT_EQ(at, message.size());
    EXPECT_TRUE(got == message);
    EXPECT_EQ(NCClose(conn), 0);
}

TEST_P(NCProviderTest, AnUnknownNameFailsAndLocalhostIsTheLoopback) {
    uInt32 ip = 0;
    uChar bad[] = "\x09"
                  "300.1.1.1"; // not a literal: asked of gethostbyname, which fails
    EXPECT_EQ(NCHostToIP(bad, &ip), 54);
    uChar local[] = "\x09"
                    "localhost";
    EXPECT_EQ(NCHostToIP(local, &ip), 0);
    EXPECT_EQ(ip, kLoopback); // the proxied device's address
    uChar text[256];
    EXPECT_EQ(NCIPToStr2(kLoopback, text, 1), 0);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(text + 1), text[0]), "127.0.0.1");
}

} // namespace
