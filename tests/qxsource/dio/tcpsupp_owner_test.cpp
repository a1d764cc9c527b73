// Operations of the covers that are still pending when the VI that started
// them stops, on connections the VI did not open (so its end closes
// nothing): the memory the VI gave up is never read or written by them, and
// a slow name look-up of one completion holds up no other completion and no
// VI's stop. Real clumps on real execution threads (the execution fixture's
// VIs), the NC layer over the machine's loopback sockets (nc_linuxsock.h).

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "mgsource/network/connect.h"
#include "mgsource/network/connectint.h"
#include "mgsource/network/ncseams.h"
#include "mgsource/threads/thread.h"
#include "qxapi/memory.h"
#include "qxapi/strings.h"
#include "qxsource/dio/tcpsupp.h"
#include "qxsource/exec/execsys.h"
#include "qxsource/exec/runctl.h"
#include "qxsource/exec/vistate.h"
#include "tests/mgsource/nc_linuxsock.h"
#include "tests/mgsource/nc_test_util.h"
#include "tests/qxsource/exec/mech_fixture.h"

namespace {

using qxtest::MechVI;

constexpr MgErr kUntouched = -7;
constexpr int32 kWaitMs = 20000;

MgErr Load(MgErr& s) {
    return std::atomic_ref<MgErr>(s).load();
}

// The whole block of a string handle (count and bytes).
std::string Block(LStrHandle h) {
    return std::string(reinterpret_cast<const char*>(*h), size_t(DSGetHandleSize(reinterpret_cast<UHandle>(h))));
}

// The local port of an NC connection (its socket is a Linux one here).
uInt16 LocalPort(uInt32 conn) {
    NCRec* rec = NConnInfo(conn);
    if (!rec) return 0;
    sockaddr_in sa{};
    socklen_t len = sizeof sa;
    if (getsockname(rec->socket, reinterpret_cast<sockaddr*>(&sa), &len) != 0) return 0;
    return ntohs(sa.sin_port);
}

class TCPSuppOwnerTest : public qxtest::MechTest {
protected:
    void SetUp() override {
        ASSERT_NO_FATAL_FAILURE(MechTest::SetUp());
        NCSetIPSocketSet(qxtest::nclinux::Set());
        ASSERT_EQ(NCPollInit(), kMgErrNone);
        ASSERT_EQ(NCInit(), kMgErrNone);
    }
    void TearDown() override {
        NCExit();
        TCPSuppUninit();
        NCSetIPSocketSet(nullptr);
        MechTest::TearDown();
    }
    // An accepted connection of a listener on 127.0.0.1 made outside any VI
    // (no cleanup procedure closes it), with a plain Linux socket as its
    // peer; a receive buffer size for the peer when rcvBuf > 0. An ordinary
    // (not direct) connection has its readiness run by this thread's
    // occurrence handlers (qxtest::nc::PumpUntil).
    uInt32 Pair(int* peer, int rcvBuf = 0, int32 direct = 1) {
        uInt16 port = 0;
        mListener = qxtest::nc::ListenLoopback(&port, direct);
        *peer = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        EXPECT_GE(*peer, 0);
        if (rcvBuf > 0) setsockopt(*peer, SOL_SOCKET, SO_RCVBUF, &rcvBuf, sizeof rcvBuf);
        sockaddr_in sa{};
        sa.sin_family = AF_INET;
        sa.sin_port = htons(port);
        sa.sin_addr.s_addr = htonl(qxtest::nc::kLoopback);
        EXPECT_EQ(connect(*peer, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
        uInt32 conn = 0;
        NCAddr from{};
        qxtest::nc::Completions& c = mAccepts;
        const size_t before = c.Count();
        const MgErr err = NCWaitOnListen(mListener, 5000, qxtest::nc::Completions::Callback, c.Data(), &conn, &from);
        if (err == kNCErrPending) {
            EXPECT_TRUE(qxtest::nc::PumpUntil([&] { return c.Count() == before + 1; }, kWaitMs));
            conn = c.Count() > before ? c.At(before).evt.u.accept.newConn : 0;
        }
        return conn;
    }
    // A VI whose first run starts an operation that pends (start answers
    // the cover's result) and whose next run, the abort exit, ends it.
    MechVI* PendingVI(const char* name, std::atomic<int32>* pended, std::function<MgErr(QE*)> start) {
        MechVI* vi = MakeMechVI(name, 1, [pended, start](MechVI& m, QE* qe) -> uInt32 {
            if (m.count++ != 0) return MechVI::End();
            qe->state = kQEWaiting2; // a waiting element: a reset requeues it
            if (start(qe) != kNCErrPending) {
                ++m.errors;
                return MechVI::End();
            }
            ++*pended;
            return 0;
        });
        if (vi) vi->markWaiting = true;
        return vi;
    }
    bool StartPending(MechVI* vi, std::atomic<int32>* pended) {
        return vi && Start(vi) && qxtest::WaitFor([&] { return pended->load() == 1 || vi->errors; }, kWaitMs) &&
               vi->errors == 0;
    }
    bool Stop(MechVI* vi) { return AbortVI(vi->t->ds, true) == kMgErrNone && WaitIdle(vi); }
    // A VI waiting on a listener of its own with name resolution, and the
    // raw peer that connects to it.
    struct ListenWait {
        uInt16 port = 0;
        uInt32 listener = 0;
        TCPWaitListenParams pb{};
        int32 conn = 0;
        LStrHandle addr = nullptr;
        std::atomic<int32> pended{0};
        MechVI* vi = nullptr;
        int peer = -1;
    };
    // Listens on loopback and starts the VI named name waiting there.
    void BeginListenWait(ListenWait& x, const std::string& name) {
        x.listener = qxtest::nc::ListenLoopback(&x.port, 1);
        ASSERT_NE(x.listener, 0u);
        x.vi = PendingVI(name.c_str(), &x.pended, [&x](QE* qe) {
            x.pb = TCPWaitListenParams{qe, kUntouched, 0, &x.conn, nullptr, &x.addr, x.listener, nullptr, 1};
            return TCPWaitListenCover(&x.pb);
        });
        ASSERT_TRUE(StartPending(x.vi, &x.pended));
    }
    // The wait got its connection and the slow name server's name.
    static void ExpectNamedConnection(ListenWait& x) {
        EXPECT_EQ(Load(x.pb.status), kMgErrNone);
        EXPECT_NE(x.conn, 0);
        ASSERT_NE(x.addr, nullptr);
        EXPECT_EQ(std::string(reinterpret_cast<const char*>((*x.addr)->str), size_t((*x.addr)->cnt)), "slowpeer.test");
    }
    // Frees what the wait got and closes its listener and peer.
    static void EndListenWait(ListenWait& x) {
        DSDisposeHandle(reinterpret_cast<UHandle>(x.addr));
        if (x.conn && NCIsConn(uInt32(x.conn))) {
            EXPECT_EQ(NCClose(uInt32(x.conn)), kMgErrNone);
        }
        EXPECT_EQ(NCClose(x.listener), kMgErrNone);
        close(x.peer);
    }
    // What a read of size bytes outside any VI gets (mode 0 standard, 1
    // buffered, ...), waiting for it (bounded); the error as text otherwise.
    static std::string ReadOutside(uInt32 conn, int32 size, int32 mode) {
        LStrHandle got = nullptr;
        TCPReadParams pb{nullptr, kUntouched, 0, &got};
        MgErr err = TCPReadCover(conn, size, kWaitMs, &pb, mode);
        if (err == kNCErrPending) {
            if (!qxtest::WaitFor([&] { return Load(pb.status) != kUntouched; }, kWaitMs + 5000)) return "no completion";
            err = Load(pb.status);
        }
        std::string text = err ? "error " + std::to_string(err) : std::string();
        if (!err && got) text = std::string(reinterpret_cast<const char*>((*got)->str), size_t((*got)->cnt));
        if (got) DSDisposeHandle(reinterpret_cast<UHandle>(got));
        return text;
    }
    static std::string ReadDatagramOutside(uInt32 conn, int32 size) {
        LStrHandle got = nullptr;
        UDPReadParams pb{&got, nullptr, nullptr, kUntouched, nullptr};
        MgErr err = UDPReadCover(&pb, conn, size, kWaitMs);
        if (err == kNCErrPending) {
            if (!qxtest::WaitFor([&] { return Load(pb.status) != kNCErrPending; }, kWaitMs + 5000))
                return "no completion";
            err = Load(pb.status);
        }
        std::string text = err ? "error " + std::to_string(err) : std::string();
        if (!err && got) text = std::string(reinterpret_cast<const char*>((*got)->str), size_t((*got)->cnt));
        if (got) DSDisposeHandle(reinterpret_cast<UHandle>(got));
        return text;
    }
    // The bytes the pending read of the connection has taken (-1: none pends).
    static int32 Taken(uInt32 conn) {
        ThMutexLock lock(::nc::gConnLock);
        NCRec* r = ::nc::Lookup(conn);
        return r && r->pbRead ? r->pbRead->done : -1;
    }
    // Every ticket but n freed (a completion frees its ticket just after it
    // has stored the status).
    static bool TicketsBackTo(int32 n) {
        return qxtest::WaitFor([n] { return TCPSuppTicketsInUse() == n; }, kWaitMs);
    }
    // Whether the select thread has reported the connection readable (the
    // listener acceptable) and nothing has run its pending operation since.
    static bool Ready(uInt32 conn) {
        ThMutexLock lock(::nc::gConnLock);
        NCRec* r = ::nc::Lookup(conn);
        return r && (r->events & (kNCEvReadable | kNCEvAcceptable));
    }
    // Whether a connection waits in the listener for a wait.
    static bool Waiting(uInt32 listener) {
        ThMutexLock lock(::nc::gConnLock);
        NCRec* r = ::nc::Lookup(listener);
        return r && r->pbRead && r->pbRead->acceptQueue;
    }
    bool StaleReaches(int32 n) {
        return qxtest::WaitFor([&] { return TCPSuppStaleCompletions() >= n; }, kWaitMs);
    }
    uInt32 mListener = 0;
    qxtest::nc::Completions mAccepts;
};

// A read pends on a connection the VI did not open; the VI stops, and the
// block of its string goes to a new owner, who fills it. The peer's bytes
// that then come do not land in that block: the stop took the read back,
// and they go to the connection's next reader.
TEST_F(TCPSuppOwnerTest, AStoppedVIsPendingTCPReadLeavesTheStringItGaveUpAlone) {
    int peer = -1;
    const uInt32 server = Pair(&peer);
    ASSERT_NE(server, 0u);
    const int32 staleBefore = TCPSuppStaleCompletions();
    const int32 ticketsBefore = TCPSuppTicketsInUse();
    LStrHandle str = nullptr;
    TCPReadParams pb{};
    std::atomic<int32> pended{0};
    MechVI* vi = PendingVI("reader", &pended, [&](QE* qe) {
        pb = TCPReadParams{qe, kUntouched, 0, &str};
        return TCPReadCover(server, 10, -1, &pb, 0);
    });
    ASSERT_TRUE(StartPending(vi, &pended));
    ASSERT_TRUE(Stop(vi));
    ASSERT_NE(str, nullptr);
    ASSERT_EQ(DSGetHandleSize(reinterpret_cast<UHandle>(str)), 14);
    std::memset(*str, 'A', 14);
    ASSERT_EQ(send(peer, "0123456789", 10, 0), 10);
    // The connection serves the next reader, who gets them.
    EXPECT_EQ(ReadOutside(server, 10, 0), "0123456789");
    EXPECT_EQ(Block(str), std::string(14, 'A'));
    EXPECT_EQ(Load(pb.status), kUntouched);
    EXPECT_EQ(TCPSuppStaleCompletions(), staleBefore);
    EXPECT_TRUE(TicketsBackTo(ticketsBefore));
    DSDisposeHandle(reinterpret_cast<UHandle>(str));
    EXPECT_EQ(NCClose(server), kMgErrNone);
    close(peer);
    EXPECT_EQ(NCClose(mListener), kMgErrNone);
}

// The same for a datagram read.
TEST_F(TCPSuppOwnerTest, AStoppedVIsPendingUDPReadLeavesTheStringItGaveUpAlone) {
    NCAddr local = qxtest::nc::IPAddr(qxtest::nc::kLoopback, 0);
    uInt32 udp = 0;
    ASSERT_EQ(NCConnect2(&local, nullptr, nullptr, 0, -1, &udp, 1), kMgErrNone);
    const uInt16 port = LocalPort(udp);
    ASSERT_NE(port, 0);
    const int32 staleBefore = TCPSuppStaleCompletions();
    const int32 ticketsBefore = TCPSuppTicketsInUse();
    LStrHandle str = nullptr;
    int32 from = kUntouched;
    int16 fromPort = 7;
    UDPReadParams pb{};
    std::atomic<int32> pended{0};
    MechVI* vi = PendingVI("dgreader", &pended, [&](QE* qe) {
        pb = UDPReadParams{&str, &from, &fromPort, kUntouched, qe};
        return UDPReadCover(&pb, udp, 10, -1);
    });
    ASSERT_TRUE(StartPending(vi, &pended));
    ASSERT_TRUE(Stop(vi));
    ASSERT_NE(str, nullptr);
    ASSERT_EQ(DSGetHandleSize(reinterpret_cast<UHandle>(str)), 14);
    std::memset(*str, 'A', 14);
    const int peer = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(peer, 0);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(port);
    to.sin_addr.s_addr = htonl(qxtest::nc::kLoopback);
    ASSERT_EQ(sendto(peer, "0123456789", 10, 0, reinterpret_cast<sockaddr*>(&to), sizeof to), 10);
    // The stop took the read back: the datagram goes to the next reader.
    EXPECT_EQ(ReadDatagramOutside(udp, 16), "0123456789");
    EXPECT_EQ(Block(str), std::string(14, 'A'));
    EXPECT_EQ(Load(pb.status), kNCErrPending); // as the cover left it
    EXPECT_EQ(from, kUntouched);
    EXPECT_EQ(fromPort, 7);
    EXPECT_EQ(TCPSuppStaleCompletions(), staleBefore);
    EXPECT_TRUE(TicketsBackTo(ticketsBefore));
    DSDisposeHandle(reinterpret_cast<UHandle>(str));
    close(peer);
    EXPECT_EQ(NCClose(udp), kMgErrNone);
}

// A read of 6 pends after taking "ABC" of the peer's bytes, in each mode
// that keeps a partial read; the VI stops. The bytes go back to the
// connection: the next read is not refused as busy, and it gets "ABC" and
// then the rest, in order.
TEST_F(TCPSuppOwnerTest, BytesAStoppedVIsReadHadTakenGoToTheNextReader) {
    for (const int32 mode : {0, 1, 2}) {
        SCOPED_TRACE(mode);
        int peer = -1;
        const uInt32 server = Pair(&peer);
        ASSERT_NE(server, 0u);
        const int32 staleBefore = TCPSuppStaleCompletions();
        const int32 ticketsBefore = TCPSuppTicketsInUse();
        LStrHandle str = nullptr;
        TCPReadParams pb{};
        std::atomic<int32> pended{0};
        const std::string name = "partial" + std::to_string(mode);
        MechVI* vi = PendingVI(name.c_str(), &pended, [&](QE* qe) {
            pb = TCPReadParams{qe, kUntouched, 0, &str};
            return TCPReadCover(server, 6, -1, &pb, mode);
        });
        ASSERT_TRUE(StartPending(vi, &pended));
        ASSERT_EQ(send(peer, "ABC", 3, 0), 3);
        ASSERT_TRUE(qxtest::WaitFor([&] { return Taken(server) == 3; }, kWaitMs));
        ASSERT_TRUE(Stop(vi));
        EXPECT_EQ(Taken(server), -1); // nothing pends any more
        LStrHandle got = nullptr;
        TCPReadParams next{nullptr, kUntouched, 0, &got};
        ASSERT_EQ(TCPReadCover(server, 6, kWaitMs, &next, 0), kNCErrPending); // 57 before
        ASSERT_EQ(send(peer, "DEF", 3, 0), 3);
        ASSERT_TRUE(qxtest::WaitFor([&] { return Load(next.status) != kUntouched; }, kWaitMs));
        EXPECT_EQ(Load(next.status), kMgErrNone);
        ASSERT_NE(got, nullptr);
        EXPECT_EQ(std::string(reinterpret_cast<const char*>((*got)->str), size_t((*got)->cnt)), "ABCDEF");
        EXPECT_EQ(Load(pb.status), kUntouched);
        EXPECT_EQ(TCPSuppStaleCompletions(), staleBefore);
        EXPECT_TRUE(TicketsBackTo(ticketsBefore));
        DSDisposeHandle(reinterpret_cast<UHandle>(got));
        DSDisposeHandle(reinterpret_cast<UHandle>(str));
        EXPECT_EQ(NCClose(server), kMgErrNone);
        close(peer);
        EXPECT_EQ(NCClose(mListener), kMgErrNone);
    }
}

// A VI's stop and the completion of its read race, round after round: the
// peer's bytes arrive while the VI stops. Each round the bytes go to exactly
// one reader, the VI (which then ends on its own) or the connection's next
// reader (the stop took the read back, or the completion already on its way
// gave the bytes back); the stopped VI's string is never written, and every
// ticket is freed once.
TEST_F(TCPSuppOwnerTest, AStopRacingTheReadsCompletionLosesNoTicketAndCompletesOnce) {
    int peer = -1;
    const uInt32 server = Pair(&peer);
    ASSERT_NE(server, 0u);
    constexpr int32 rounds = 200;
    const int32 ticketsBefore = TCPSuppTicketsInUse();
    int32 toVI = 0, toNext = 0, givenBack = 0;
    LStrHandle str = nullptr;
    TCPReadParams pb{};
    std::atomic<int32> pended{0};
    MechVI* vi = PendingVI("racer", &pended, [&](QE* qe) {
        pb = TCPReadParams{qe, kUntouched, 0, &str};
        return TCPReadCover(server, 6, -1, &pb, 1);
    });
    ASSERT_NE(vi, nullptr);
    for (int32 round = 0; round < rounds; ++round) {
        SCOPED_TRACE(round);
        vi->count = 0;
        pended = 0;
        const int32 staleBefore = TCPSuppStaleCompletions();
        ASSERT_TRUE(StartPending(vi, &pended));
        // Half the rounds send all at once, half "ABC" first (a partial read).
        if (round & 1) {
            ASSERT_EQ(send(peer, "ABC", 3, 0), 3);
            ASSERT_TRUE(qxtest::WaitFor([&] { return Taken(server) == 3; }, kWaitMs));
        }
        std::atomic<bool> go{false};
        std::thread sender([&] {
            while (!go.load()) {
            }
            for (int32 spin = round % 7 * 50; spin > 0; --spin)
                std::atomic_signal_fence(std::memory_order_seq_cst);
            const char* rest = (round & 1) ? "DEF" : "ABCDEF";
            EXPECT_EQ(send(peer, rest, strlen(rest), 0), ssize_t(strlen(rest)));
        });
        go = true;
        AbortVI(vi->t->ds, true); // the VI may have ended already
        sender.join();
        ASSERT_TRUE(WaitIdle(vi));
        // Settled: the ticket is freed by whichever side ends it.
        ASSERT_TRUE(TicketsBackTo(ticketsBefore));
        const int32 stale = TCPSuppStaleCompletions() - staleBefore;
        const MgErr status = Load(pb.status);
        ASSERT_LE(stale, 1);
        if (status == kMgErrNone) {
            ++toVI;
            EXPECT_EQ(stale, 0);
            ASSERT_NE(str, nullptr);
            EXPECT_EQ(std::string(reinterpret_cast<const char*>((*str)->str), size_t((*str)->cnt)), "ABCDEF");
        } else if (stale == 1) {
            ++givenBack; // the completion was queued before the stop
            EXPECT_EQ(status, kUntouched);
            EXPECT_EQ(ReadOutside(server, 6, 0), "ABCDEF");
        } else {
            ++toNext;
            EXPECT_EQ(status, kUntouched);
            EXPECT_EQ(ReadOutside(server, 6, 0), "ABCDEF");
        }
        // A stopped VI's string was never written.
        if (status != kMgErrNone && str) {
            EXPECT_EQ((*str)->cnt, 6);
        }
        if (str) DSDisposeHandle(reinterpret_cast<UHandle>(str));
        str = nullptr;
        if (HasFatalFailure()) break;
    }
    RecordProperty("toVI", toVI);
    RecordProperty("toNext", toNext);
    RecordProperty("givenBack", givenBack);
    EXPECT_EQ(toVI + toNext + givenBack, rounds);
    EXPECT_GT(toNext, 0);
    EXPECT_TRUE(TicketsBackTo(ticketsBefore));
    EXPECT_EQ(NCClose(server), kMgErrNone);
    close(peer);
    EXPECT_EQ(NCClose(mListener), kMgErrNone);
}

// A write pends behind a peer that does not read; the VI stops and the
// block of its string goes to a new owner, who fills it. What the peer then
// receives is the string as the VI wrote it, all of it, and nothing of the
// new owner's.
TEST_F(TCPSuppOwnerTest, AStoppedVIsPendingTCPWriteSendsNothingOfTheStringItGaveUp) {
    constexpr int32 kSize = 4 << 20; // far more than the queue and the socket buffers take
    int peer = -1;
    const uInt32 server = Pair(&peer, 4096);
    ASSERT_NE(server, 0u);
    const int32 staleBefore = TCPSuppStaleCompletions();
    LStrHandle str = nullptr;
    ASSERT_EQ(LStrFromPtr(&str, kSize, std::string(size_t(kSize), 'w').data()), kMgErrNone);
    int32 count = 0;
    TCPWriteParams pb{};
    std::atomic<int32> pended{0};
    MechVI* vi = PendingVI("writer", &pended, [&](QE* qe) {
        pb = TCPWriteParams{qe, kUntouched, 0, &count};
        return TCPWriteCover(server, str, -1, &pb, 0);
    });
    ASSERT_TRUE(StartPending(vi, &pended));
    ASSERT_TRUE(Stop(vi));
    std::memset((*str)->str, 'B', size_t(kSize));
    // The peer takes everything that comes (bounded).
    std::vector<char> got;
    std::vector<char> buf(65536);
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(kWaitMs);
    while (int32(got.size()) < kSize && std::chrono::steady_clock::now() < end) {
        pollfd p{peer, POLLIN, 0};
        if (poll(&p, 1, 200) <= 0) continue;
        const ssize_t n = recv(peer, buf.data(), buf.size(), 0);
        if (n <= 0) break;
        got.insert(got.end(), buf.begin(), buf.begin() + n);
    }
    EXPECT_EQ(std::count(got.begin(), got.end(), 'B'), 0);
    EXPECT_EQ(int32(got.size()), kSize);
    EXPECT_EQ(std::count(got.begin(), got.end(), 'w'), int32(got.size()));
    ASSERT_TRUE(StaleReaches(staleBefore + 1));
    EXPECT_EQ(Load(pb.status), kUntouched);
    DSDisposeHandle(reinterpret_cast<UHandle>(str));
    EXPECT_EQ(NCClose(server), kMgErrNone);
    close(peer);
    EXPECT_EQ(NCClose(mListener), kMgErrNone);
}

// A reverse look-up that takes long: it holds its caller until the test
// lets it go (bounded), and answers a name.
struct SlowLookUp {
    static inline std::atomic<int32> entered{0};
    static inline std::atomic<bool> released{false};
    static inline char name[] = "slowpeer.test";
    static inline QXHostEnt ent{name, nullptr, int16(kQXAfInet), 4, nullptr};
    static QXHostEnt* NC_SOCKAPI HostByAddr(const char*, int32, int32) {
        ++entered;
        qxtest::WaitFor([] { return released.load(); }, 60000);
        return &ent;
    }
};

// The slow look-up installed for a test's length, its counts from the start;
// at the end it lets a look-up still held go on.
struct SlowLookUpScope {
    NCWinSockSeams slow = gNCWinSockSeams.Now();
    const NCWinSockSeams* saved = gNCWinSockSeams.Current();
    SlowLookUpScope() {
        slow.gethostbyaddr = &SlowLookUp::HostByAddr;
        SlowLookUp::entered = 0;
        SlowLookUp::released = false;
        gNCWinSockSeams.Install(&slow);
    }
    ~SlowLookUpScope() {
        SlowLookUp::released = true;
        gNCWinSockSeams.Restore(saved);
    }
    SlowLookUpScope(const SlowLookUpScope&) = delete;
    SlowLookUpScope& operator=(const SlowLookUpScope&) = delete;
};

// A wait on a listener that turns the peer's address into a host name, and
// a look-up that does not end: meanwhile another VI's read completes, and
// another VI stops (its pending read and the connection it opened end with
// it). The waiting VI then gets the name.
TEST_F(TCPSuppOwnerTest, ASlowReverseLookUpHoldsUpNoOtherCompletionNorAStop) {
    const SlowLookUpScope slowLookUp;
    // The waiter: a listener of its own, a wait with name resolution.
    struct Waiter {
        TCPWaitListenParams pb{};
        int32 listener = 0, conn = 0;
        int16 bound = 0, port = 0;
        LStrHandle addr = nullptr;
        std::atomic<int32> pended{0};
        std::atomic<int32> done{0};
    } wt;
    MechVI* waiter = MakeMechVI("waiter", 1, [&wt](MechVI& m, QE* qe) -> uInt32 {
        if (m.count++ != 0) {
            ++wt.done;
            return MechVI::End();
        }
        int16 any = 0;
        int32 ip = int32(qxtest::nc::kLoopback);
        if (TCPCreateListenCover(&any, &ip, &wt.listener, &wt.bound) != kMgErrNone) ++m.errors;
        wt.pb = TCPWaitListenParams{qe, kUntouched, 0, &wt.conn, &wt.port, &wt.addr, uInt32(wt.listener), nullptr, 1};
        if (TCPWaitListenCover(&wt.pb) != kNCErrPending) {
            ++m.errors;
            return MechVI::End();
        }
        ++wt.pended;
        return 0;
    });
    ASSERT_TRUE(StartPending(waiter, &wt.pended));
    // The reader: a read on a connection made here.
    int peer = -1;
    const uInt32 server = Pair(&peer);
    ASSERT_NE(server, 0u);
    LStrHandle text = nullptr;
    TCPReadParams rd{};
    std::atomic<int32> readPended{0};
    MechVI* reader = PendingVI("reader", &readPended, [&](QE* qe) {
        rd = TCPReadParams{qe, kUntouched, 0, &text};
        return TCPReadCover(server, 3, -1, &rd, 0);
    });
    ASSERT_TRUE(StartPending(reader, &readPended));
    // The VI that stops: a datagram read on a socket of its own.
    int32 udp = 0;
    LStrHandle dgram = nullptr;
    UDPReadParams up{};
    std::atomic<int32> udpPended{0};
    MechVI* stopping = PendingVI("stopping", &udpPended, [&](QE* qe) {
        NCAddr local = qxtest::nc::IPAddr(qxtest::nc::kLoopback, 0);
        if (UDPOpenCover(&local, &udp) != kMgErrNone) return MgErr(kMgErrArg);
        up = UDPReadParams{&dgram, nullptr, nullptr, kUntouched, qe};
        return UDPReadCover(&up, uInt32(udp), 16, -1);
    });
    ASSERT_TRUE(StartPending(stopping, &udpPended));
    // A peer for the waiter: its completion starts the look-up.
    const int client = qxtest::nc::RawConnect(uInt16(wt.bound));
    ASSERT_TRUE(qxtest::WaitFor([] { return SlowLookUp::entered.load() == 1; }, kWaitMs));
    // While it lasts, the read completes...
    ASSERT_EQ(send(peer, "abc", 3, 0), 3);
    EXPECT_TRUE(qxtest::WaitFor([&] { return Load(rd.status) != kUntouched; }, 10000));
    EXPECT_FALSE(SlowLookUp::released.load());
    // ... and the VI stops, closing its socket; a watchdog lets the look-up
    // go should the stop wait for it.
    std::atomic<bool> stopped{false}, heldUp{false};
    std::thread watchdog([&] {
        if (!qxtest::WaitFor([&] { return stopped.load(); }, 10000)) {
            heldUp = true;
            SlowLookUp::released = true;
        }
    });
    EXPECT_TRUE(Stop(stopping));
    stopped = true;
    watchdog.join();
    EXPECT_FALSE(heldUp.load());
    EXPECT_TRUE(qxtest::WaitFor([&] { return !NCIsConn(uInt32(udp)); }, 10000));
    EXPECT_EQ(Load(up.status), kNCErrPending);
    // The look-up ends: the waiter gets the name.
    SlowLookUp::released = true;
    ASSERT_TRUE(WaitIdle(reader));
    ASSERT_TRUE(WaitIdle(waiter));
    EXPECT_EQ(Load(rd.status), kMgErrNone);
    ASSERT_NE(text, nullptr);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>((*text)->str), size_t((*text)->cnt)), "abc");
    EXPECT_EQ(Load(wt.pb.status), kMgErrNone);
    EXPECT_NE(wt.conn, 0);
    EXPECT_NE(wt.port, 0);
    ASSERT_NE(wt.addr, nullptr);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>((*wt.addr)->str), size_t((*wt.addr)->cnt)), "slowpeer.test");
    EXPECT_EQ(waiter->errors + reader->errors + stopping->errors, 0);
    close(client);
    close(peer);
    DSDisposeHandle(reinterpret_cast<UHandle>(text));
    DSDisposeHandle(reinterpret_cast<UHandle>(dgram));
    DSDisposeHandle(reinterpret_cast<UHandle>(wt.addr));
    EXPECT_EQ(NCClose(server), kMgErrNone);
    EXPECT_EQ(NCClose(mListener), kMgErrNone);
}

// A VI's wait turns the peer's address into a host name, and the look-up
// takes long (its thread holds the completion); the VI stops meanwhile, and
// a second client comes and waits in the listener. Another wait on the
// listener waits behind the look-up (one that must not wait finds nothing):
// the stopped VI's connection goes back to the listener first, and the
// waits that follow get the first client and then the second, in order.
TEST_F(TCPSuppOwnerTest, AWaitWaitsBehindAStoppedVIsWaitWhoseNameIsLookedUp) {
    const SlowLookUpScope slowLookUp;
    uInt16 port = 0;
    const uInt32 listener = qxtest::nc::ListenLoopback(&port, 1);
    const int32 staleBefore = TCPSuppStaleCompletions();
    TCPWaitListenParams pb{};
    int32 conn = 0;
    LStrHandle addr = nullptr;
    std::atomic<int32> pended{0};
    MechVI* vi = PendingVI("stopped", &pended, [&](QE* qe) {
        pb = TCPWaitListenParams{qe, kUntouched, 0, &conn, nullptr, &addr, listener, nullptr, 1};
        return TCPWaitListenCover(&pb);
    });
    ASSERT_TRUE(StartPending(vi, &pended));
    const int first = qxtest::nc::RawConnect(port);
    ASSERT_TRUE(qxtest::WaitFor([] { return SlowLookUp::entered.load() == 1; }, kWaitMs));
    ASSERT_TRUE(Stop(vi));
    const int second = qxtest::nc::RawConnect(port);
    ASSERT_TRUE(qxtest::WaitFor([&] { return Waiting(listener); }, kWaitMs));
    // Behind the look-up: nothing yet for a wait that must not wait, and a
    // wait that may waits.
    qxtest::nc::Completions c;
    uInt32 got = 0;
    NCAddr from{};
    EXPECT_EQ(NCWaitOnListen(listener, 0, qxtest::nc::Completions::Callback, c.Data(), &got, &from),
              kNCErrTimeout); // the second client before
    EXPECT_EQ(got, 0u);
    ASSERT_EQ(NCWaitOnListen(listener, kWaitMs, qxtest::nc::Completions::Callback, c.Data(), &got, &from),
              kNCErrPending);
    SlowLookUp::released = true;
    ASSERT_TRUE(qxtest::WaitFor([&] { return c.Count() == 1; }, kWaitMs));
    EXPECT_TRUE(StaleReaches(staleBefore + 1));
    auto localPort = [](int fd) {
        sockaddr_in own{};
        socklen_t len = sizeof own;
        return getsockname(fd, reinterpret_cast<sockaddr*>(&own), &len) == 0 ? ntohs(own.sin_port) : 0;
    };
    const qxtest::nc::Completions::Entry e = c.At(0);
    EXPECT_EQ(e.evt.err, kMgErrNone);
    EXPECT_EQ(NCAddrGetPort(&e.evt.u.accept.peer), localPort(first));
    uInt32 next = 0;
    NCAddr nextFrom{};
    // The second client is taken on the select thread's next pass, after the
    // first accept's answer: a wait that must not wait finds it once it is.
    EXPECT_TRUE(qxtest::WaitFor(
        [&] {
            return NCWaitOnListen(listener, 0, qxtest::nc::Completions::Callback, c.Data(), &next, &nextFrom) ==
                   kMgErrNone;
        },
        kWaitMs));
    EXPECT_EQ(NCAddrGetPort(&nextFrom), localPort(second));
    // Nothing came for the stopped VI.
    EXPECT_EQ(Load(pb.status), kUntouched);
    EXPECT_EQ(conn, 0);
    EXPECT_EQ(addr, nullptr);
    for (uInt32 k : {e.evt.u.accept.newConn, next})
        if (k) {
            EXPECT_EQ(NCClose(k), kMgErrNone);
        }
    EXPECT_EQ(NCClose(listener), kMgErrNone);
    close(first);
    close(second);
}

// Two VIs wait on listeners of their own with name resolution; the first
// wait's look-up takes long, and the second's queues behind it. The module
// ends meanwhile (its VI still waiting, or stopped): the queued look-up is
// never made, and the connection it held is closed (its peer sees the end)
// and its ticket freed; the look-up under way finishes as usual. The
// waiting VI then stops as any other.
TEST_F(TCPSuppOwnerTest, TheEndOfTheModuleClosesTheConnectionOfALookUpNeverMade) {
    for (const bool stopFirst : {false, true}) {
        SCOPED_TRACE(stopFirst);
        const SlowLookUpScope slowLookUp;
        const int32 ticketsBefore = TCPSuppTicketsInUse();
        ListenWait w[2];
        for (int32 i = 0; i < 2; ++i)
            ASSERT_NO_FATAL_FAILURE(BeginListenWait(w[i], "looked" + std::to_string(i) + (stopFirst ? "s" : "w")));
        w[0].peer = qxtest::nc::RawConnect(w[0].port);
        ASSERT_TRUE(qxtest::WaitFor([] { return SlowLookUp::entered.load() == 1; }, kWaitMs));
        w[1].peer = qxtest::nc::RawConnect(w[1].port);
        ASSERT_TRUE(qxtest::WaitFor([] { return TCPSuppLookUpsQueued() == 1; }, kWaitMs));
        if (stopFirst) {
            ASSERT_TRUE(Stop(w[1].vi));
        }
        // The end waits for the look-up under way; that is let go once the
        // end has taken the queue.
        std::thread ending([] { TCPSuppUninit(); });
        EXPECT_TRUE(qxtest::WaitFor([] { return TCPSuppLookUpsQueued() == 0; }, kWaitMs));
        SlowLookUp::released = true;
        ending.join();
        EXPECT_EQ(SlowLookUp::entered.load(), 1);
        // The queued wait's peer sees its connection closed.
        char byte = 0;
        pollfd p{w[1].peer, POLLIN, 0};
        ASSERT_EQ(poll(&p, 1, kWaitMs), 1);
        EXPECT_EQ(recv(w[1].peer, &byte, 1, 0), 0);
        // The first VI got its connection and the peer's name.
        ASSERT_TRUE(WaitIdle(w[0].vi));
        ExpectNamedConnection(w[0]);
        // Nothing came for the second, which stops as any other.
        if (!stopFirst) {
            EXPECT_TRUE(Stop(w[1].vi));
        }
        EXPECT_EQ(Load(w[1].pb.status), kUntouched);
        EXPECT_EQ(w[1].conn, 0);
        EXPECT_EQ(w[1].addr, nullptr);
        EXPECT_TRUE(TicketsBackTo(ticketsBefore));
        EXPECT_EQ(w[0].vi->errors + w[1].vi->errors, 0);
        for (ListenWait& x : w)
            EndListenWait(x);
    }
}

// The end of the module gives up waiting for a look-up that does not end
// (the wait's bound shortened here), and the module is used again at once:
// a second VI's wait starts a new look-up thread while the first still
// looks. Once the name server answers, both waits get the name, and the
// thread the end gave up on leaves by itself, touching nothing the end or
// the new thread own; the module then ends as usual.
TEST_F(TCPSuppOwnerTest, ALookUpThatOutlastsTheEndOfTheModuleEndsSafely) {
    const SlowLookUpScope slowLookUp;
    const int32 threadsBefore = TCPSuppLookUpThreads();
    ListenWait w[2];
    for (int32 i = 0; i < 2; ++i) {
        ListenWait& x = w[i];
        ASSERT_NO_FATAL_FAILURE(BeginListenWait(x, "outlasting" + std::to_string(i)));
        x.peer = qxtest::nc::RawConnect(x.port);
        if (i == 0) {
            ASSERT_TRUE(qxtest::WaitFor([] { return SlowLookUp::entered.load() == 1; }, kWaitMs));
            ThSetTerminateTimeout(20);
            TCPSuppUninit(); // gives up on the thread that looks
            ThSetTerminateTimeout(10000);
            EXPECT_FALSE(SlowLookUp::released.load());
        }
    }
    // The new thread has taken the second look-up (look-ups are made one at
    // a time: it waits behind the first).
    ASSERT_TRUE(qxtest::WaitFor([&] { return TCPSuppLookUpThreads() == threadsBefore + 2; }, kWaitMs));
    ASSERT_TRUE(qxtest::WaitFor([] { return TCPSuppLookUpsQueued() == 0; }, kWaitMs));
    SlowLookUp::released = true;
    for (ListenWait& x : w) {
        ASSERT_TRUE(WaitIdle(x.vi));
        ExpectNamedConnection(x);
        EXPECT_EQ(x.vi->errors, 0);
    }
    EXPECT_EQ(SlowLookUp::entered.load(), 2);
    // The thread given up on leaves; the new one stays until the end.
    EXPECT_TRUE(qxtest::WaitFor([&] { return TCPSuppLookUpThreads() == threadsBefore + 1; }, kWaitMs));
    TCPSuppUninit();
    EXPECT_EQ(TCPSuppLookUpThreads(), threadsBefore);
    for (ListenWait& x : w)
        EndListenWait(x);
}

// A VI's read or wait completes, but its completion waits in the NC layer
// behind another one when the VI stops: the connections here are ordinary
// ones, whose readiness this thread runs, so that both complete in one
// pass, and the other completion stops the VI before the pass goes on. The
// stop cannot take the operation back; its completion gives what it
// brought back, so the next reader or wait gets it first and in order: the
// stream's bytes, the datagram ahead of the next one, the connection.
TEST_F(TCPSuppOwnerTest, WhatAStoppedVIsQueuedCompletionBroughtGoesToTheNextOne) {
    enum Kind { kStream, kDatagram, kAccept };
    for (const Kind kind : {kStream, kDatagram, kAccept}) {
        SCOPED_TRACE(kind);
        // The holding completion: a read on a connection made first, whose
        // completion comes first in the pass.
        int holdPeer = -1;
        const uInt32 hold = Pair(&holdPeer, 0, 0);
        ASSERT_NE(hold, 0u);
        const uInt32 holdListener = mListener;
        qxtest::nc::Completions held;
        MechVI* vi = nullptr;
        std::atomic<int32> stopped{-1};
        // The VI stops from the holding completion, on this thread (which
        // serves the stop), while the pass still holds the other.
        held.hook = [&](NCEvt*, uInt32) { stopped = vi && Stop(vi) ? 1 : 0; };
        uChar holdByte = 0;
        int32 holdLen = 1;
        ASSERT_EQ(NCRead2(hold, &holdByte, &holdLen, kWaitMs, qxtest::nc::Completions::Callback, held.Data(),
                          kNCReadStandard),
                  kNCErrPending);
        // The VI's connection or listener, an ordinary one too.
        int peer = -1;
        uInt32 conn = 0, listener = 0;
        uInt16 port = 0;
        sockaddr_in to{};
        if (kind == kDatagram) {
            NCAddr local = qxtest::nc::IPAddr(qxtest::nc::kLoopback, 0);
            ASSERT_EQ(NCConnect2(&local, nullptr, nullptr, 0, -1, &conn, 0), kMgErrNone);
            peer = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
            ASSERT_GE(peer, 0);
            to.sin_family = AF_INET;
            to.sin_port = htons(LocalPort(conn));
            to.sin_addr.s_addr = htonl(qxtest::nc::kLoopback);
        } else if (kind == kStream) {
            conn = Pair(&peer, 0, 0);
            listener = mListener;
        } else {
            listener = qxtest::nc::ListenLoopback(&port, 0);
        }
        const int32 staleBefore = TCPSuppStaleCompletions();
        const int32 ticketsBefore = TCPSuppTicketsInUse();
        LStrHandle str = nullptr;
        TCPReadParams rp{};
        UDPReadParams up{};
        TCPWaitListenParams wp{};
        int32 accepted = 0;
        std::atomic<int32> pended{0};
        vi = PendingVI("queued", &pended, [&](QE* qe) {
            if (kind == kDatagram) {
                up = UDPReadParams{&str, nullptr, nullptr, kUntouched, qe};
                return UDPReadCover(&up, conn, 16, -1);
            }
            if (kind == kAccept) {
                wp = TCPWaitListenParams{qe, kUntouched, 0, &accepted, nullptr, nullptr, listener, nullptr, 0};
                return TCPWaitListenCover(&wp);
            }
            rp = TCPReadParams{qe, kUntouched, 0, &str};
            return TCPReadCover(conn, 3, -1, &rp, 0);
        });
        ASSERT_TRUE(StartPending(vi, &pended));
        // Both peers send (or connect); no pass has run yet.
        if (kind == kDatagram) {
            for (const char* d : {"one", "two"})
                ASSERT_EQ(sendto(peer, d, 3, 0, reinterpret_cast<sockaddr*>(&to), sizeof to), 3);
        } else if (kind == kStream) {
            ASSERT_EQ(send(peer, "ABCDEF", 6, 0), 6);
        } else {
            peer = qxtest::nc::RawConnect(port);
        }
        ASSERT_EQ(send(holdPeer, "h", 1, 0), 1);
        ASSERT_TRUE(qxtest::WaitFor([&] { return Ready(hold) && Ready(conn ? conn : listener); }, kWaitMs));
        ASSERT_TRUE(qxtest::nc::PumpUntil([&] { return held.Count() == 1; }, kWaitMs));
        ASSERT_EQ(stopped.load(), 1);
        // The completion came after the stop (its ticket is freed once it
        // has given back what it brought).
        ASSERT_TRUE(TicketsBackTo(ticketsBefore));
        EXPECT_EQ(TCPSuppStaleCompletions(), staleBefore + 1);
        if (kind == kDatagram) {
            EXPECT_EQ(ReadDatagramOutside(conn, 16), "one"); // "two" before
            EXPECT_EQ(ReadDatagramOutside(conn, 16), "two");
            EXPECT_EQ(Load(up.status), kNCErrPending); // as the cover left it
        } else if (kind == kStream) {
            EXPECT_EQ(ReadOutside(conn, 6, kNCReadImmediate), "ABCDEF"); // "DEF" before
            EXPECT_EQ(Load(rp.status), kUntouched);
        } else {
            // The connection waits in the listener (it was closed before).
            EXPECT_TRUE(Waiting(listener));
            NCAddr from{};
            EXPECT_EQ(NCWaitOnListen(listener, 0, qxtest::nc::Completions::Callback, held.Data(), &conn, &from),
                      kMgErrNone);
            ASSERT_NE(conn, 0u);
            EXPECT_EQ(send(peer, "hi", 2, 0), 2);
            pollfd p{NConnInfo(conn) ? NConnInfo(conn)->socket : -1, POLLIN, 0};
            ASSERT_EQ(poll(&p, 1, kWaitMs), 1);
            EXPECT_EQ(ReadOutside(conn, 2, 0), "hi");
            EXPECT_EQ(Load(wp.status), kUntouched);
            EXPECT_EQ(accepted, 0);
        }
        EXPECT_TRUE(TicketsBackTo(ticketsBefore)); // the next readers' too
        if (str) DSDisposeHandle(reinterpret_cast<UHandle>(str));
        if (conn) {
            EXPECT_EQ(NCClose(conn), kMgErrNone);
        }
        if (listener) {
            EXPECT_EQ(NCClose(listener), kMgErrNone);
        }
        close(peer);
        EXPECT_EQ(NCClose(hold), kMgErrNone);
        EXPECT_EQ(NCClose(holdListener), kMgErrNone);
        close(holdPeer);
    }
}

// A wait pends on a listener the VI did not open, and the VI stops: the
// stop takes the wait back. Another VI's wait on the same listener then gets
// the next peer's connection, whether it waits before the peer comes or
// after (the connection then waits in the listener), with or without name
// resolution, and the connection carries its bytes to the peer. Nothing is
// written into the stopped VI's block.
TEST_F(TCPSuppOwnerTest, AStoppedVIsPendingWaitLeavesTheNextConnectionToTheNextWait) {
    for (const int32 resolve : {0, 1}) {
        for (const bool waitFirst : {true, false}) {
            SCOPED_TRACE(testing::Message() << "resolve " << resolve << " waitFirst " << waitFirst);
            uInt16 port = 0;
            const uInt32 listener = qxtest::nc::ListenLoopback(&port, 1);
            const int32 staleBefore = TCPSuppStaleCompletions();
            const int32 ticketsBefore = TCPSuppTicketsInUse();
            TCPWaitListenParams pb{};
            int32 conn = 0;
            int16 peerPort = 7;
            LStrHandle addr = nullptr;
            std::atomic<int32> pended{0};
            MechVI* vi = PendingVI("stopped", &pended, [&](QE* qe) {
                pb = TCPWaitListenParams{qe, kUntouched, 0, &conn, &peerPort, &addr, listener, nullptr, resolve};
                return TCPWaitListenCover(&pb);
            });
            ASSERT_TRUE(StartPending(vi, &pended));
            ASSERT_TRUE(Stop(vi));
            EXPECT_TRUE(TicketsBackTo(ticketsBefore)); // taken back: no completion comes
            // The next VI waits (a time-out bounds it), and on success
            // writes to the connection it got.
            struct Next {
                TCPWaitListenParams pb{};
                int32 conn = 0, timeout = kWaitMs;
                int16 port = 0;
                LStrHandle addr = nullptr;
                MgErr wrote = kUntouched;
                std::atomic<int32> pended{0};
            } next;
            MechVI* waiter = MakeMechVI("next", 1, [&next, listener, resolve](MechVI& m, QE* qe) -> uInt32 {
                if (m.count++ == 0) {
                    next.pb = TCPWaitListenParams{qe,       kUntouched,    0,      &next.conn, &next.port, &next.addr,
                                                  listener, &next.timeout, resolve};
                    qe->state = kQEWaiting2;
                    if (TCPWaitListenCover(&next.pb) == kNCErrPending) {
                        ++next.pended;
                        return 0;
                    }
                }
                if (Load(next.pb.status) == kMgErrNone) {
                    int32 len = 4;
                    next.wrote = NCWrite2(uInt32(next.conn), reinterpret_cast<UPtr>(const_cast<char*>("pong")), &len, 0,
                                          nullptr, 0);
                }
                return MechVI::End();
            });
            ASSERT_NE(waiter, nullptr);
            waiter->markWaiting = true;
            int peer = -1;
            if (waitFirst) {
                ASSERT_TRUE(Start(waiter));
                ASSERT_TRUE(qxtest::WaitFor([&] { return next.pended.load() == 1; }, kWaitMs)); // 60 before
                peer = qxtest::nc::RawConnect(port);
            } else {
                peer = qxtest::nc::RawConnect(port);
                ASSERT_TRUE(qxtest::WaitFor([&] { return Waiting(listener); }, kWaitMs)); // closed before
                ASSERT_TRUE(Start(waiter));
            }
            ASSERT_TRUE(WaitIdle(waiter));
            EXPECT_EQ(Load(next.pb.status), kMgErrNone);
            EXPECT_NE(next.conn, 0);
            EXPECT_EQ(next.wrote, kMgErrNone);
            sockaddr_in own{};
            socklen_t len = sizeof own;
            ASSERT_EQ(getsockname(peer, reinterpret_cast<sockaddr*>(&own), &len), 0);
            EXPECT_EQ(uInt16(next.port), ntohs(own.sin_port));
            EXPECT_NE(next.addr, nullptr);
            // The peer gets the bytes (and the end of the stream only after
            // them, should the waiter's end have closed the connection).
            char got[4] = {};
            pollfd p{peer, POLLIN, 0};
            ASSERT_EQ(poll(&p, 1, kWaitMs), 1);
            EXPECT_EQ(recv(peer, got, 4, MSG_WAITALL), 4);
            EXPECT_EQ(std::string(got, 4), "pong");
            // Nothing came for the stopped VI.
            EXPECT_EQ(TCPSuppStaleCompletions(), staleBefore);
            EXPECT_EQ(Load(pb.status), kUntouched);
            EXPECT_EQ(conn, 0);
            EXPECT_EQ(peerPort, 7);
            EXPECT_EQ(addr, nullptr);
            // The next VI's ticket is freed just after its wait completed.
            EXPECT_TRUE(TicketsBackTo(ticketsBefore));
            close(peer);
            if (next.addr) DSDisposeHandle(reinterpret_cast<UHandle>(next.addr));
            if (next.conn && NCIsConn(uInt32(next.conn))) {
                EXPECT_EQ(NCClose(uInt32(next.conn)), kMgErrNone);
            }
            EXPECT_EQ(NCClose(listener), kMgErrNone);
        }
    }
}

} // namespace
