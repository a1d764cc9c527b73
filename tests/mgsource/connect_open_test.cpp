// NC layer and socket select thread: address splitting and error tables;
// listeners, connects, accepts, the four read modes, writes, close and peer
// close, datagrams, direct connections and the select list, on real loopback
// sockets. The layer runs over the machine's own sockets (nc_linuxsock.h) in
// place of the RT proxy's WinSock, with the same numbers and semantics; the
// cases that hold on either provider also run over the engine's proxied
// WinSock, through the RT proxy channel and the host side (in-process, with
// its real socket handlers).

#include "mgsource/network/connect.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/ioctl.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "hostproxy/handlers.h"
#include "hostproxy/hostproxy.h"
#include "mgsource/memory/memory.h"
#include "mgsource/network/connectint.h"
#include "mgsource/network/ncseams.h"
#include "mgsource/network/wsocswch.h"
#include "mgsource/threads/occurmgr.h"
#include "platform/drives.h"
#include "platform/environ.h"
#include "platform/threads.h"
#include "rtproxy/rtproxysock.h"
#include "tests/mgsource/mainloop_fixture.h"
#include "tests/mgsource/nc_linuxsock.h"
#include "tests/mgsource/nc_test_util.h"
#include "tests/rtproxy/held_reply_host.h"
#include "tests/rtproxy/rtproxy_test_util.h"
#include "tests/support/failalloc.h"
#include "tests/support/pascal_string.h"
#include "tests/support/report_capture.h"
#include "tests/support/seam_scope.h"
#include "tests/support/target_root.h"

namespace {

constexpr int kWaitMs = 10000;
// A peer's read of a whole stream, and a write's wait for the peer to make
// room: reached only when bytes stop coming (an emulated proxy on a loaded
// machine moves megabytes slowly).
constexpr int kStreamWaitMs = 120000;

using qxtest::nc::Completions;
using qxtest::nc::IPAddr;
using qxtest::nc::kLoopback;
using qxtest::nc::RawConnect;

template <typename Pred> bool PumpUntil(Pred pred, int ms = kWaitMs) {
    return qxtest::nc::PumpUntil(pred, ms);
}

std::string P(const uChar* p) {
    return std::string(reinterpret_cast<const char*>(p + 1), p[0]);
}

using qxtest::PStrBuf;

// ---- Pure tables ------------------------------------------------------------------------

struct SplitCase {
    const char* in;
    const char* first;
    const char* second;
    bool result;
};

TEST(NCSplitAddress, Table) {
    const SplitCase cases[] = {
        {"a::b::c", "a", "b::c", true},
        {"a::b", "", "a::b", true},
        {"host:80", "host:80", "", false},
        {"host", "host", "", false},
        {"", "", "", false},
        {"x::", "", "x::", true},
        {"::b::c", "", "b::c", true},
        {"h:p::q", "h:p::q", "", false},
    };
    for (const SplitCase& c : cases) {
        PStrBuf in(c.in);
        uChar first[256] = {9}, second[256] = {9};
        EXPECT_EQ(NCSplitAddress(in.b, first, second) != 0, c.result) << c.in;
        EXPECT_EQ(P(first), c.first) << c.in;
        EXPECT_EQ(P(second), c.second) << c.in;
    }
    uChar first[256] = {3}, second[256] = {3};
    EXPECT_EQ(NCSplitAddress(nullptr, first, second), 0);
    EXPECT_EQ(first[0], 0);
    EXPECT_EQ(second[0], 0);
}

TEST(SockToMgErr, Table) {
    const std::pair<int32, MgErr> cases[] = {
        {0, 0},      {10013, 54}, {10049, 54}, {10022, 1},  {10038, 1},  {10039, 1},  {10041, 1},   {10042, 1},
        {10043, 1},  {10044, 1},  {10024, 11}, {10035, 55}, {10036, 55}, {10037, 57}, {10040, 113}, {10045, 58},
        {10046, 58}, {10047, 58}, {10048, 60}, {10050, 59}, {10051, 59}, {10052, 59}, {10053, 62},  {10054, 66},
        {10055, 61}, {10056, 65}, {10057, 64}, {10060, 56}, {10061, 63}, {10058, 42}, {10004, 42},  {-1, 42},
    };
    for (auto [wsa, mg] : cases)
        EXPECT_EQ(SockToMgErr(wsa), mg) << wsa;
}

TEST(NCRetired, EntriesAnswerNotSupported) {
    EXPECT_EQ(NCCreateListener(), 53);
    EXPECT_EQ(NCAbortListener(), 53);
    EXPECT_EQ(NCConnect(), 53);
    EXPECT_EQ(NCConnectTo(), 53);
    EXPECT_EQ(NCRead(), 53);
    EXPECT_EQ(NCWrite(), 53);
    EXPECT_EQ(NCStrToIP(), 53);
    EXPECT_EQ(NCIPToStr(), 53);
    EXPECT_EQ(NCOpenMulticast(), 53);
    EXPECT_EQ(NCMTU(), 1);
}

TEST(NCAddr, IrdaNamesAndText) {
    NCAddr a;
    PStrBuf empty("");
    EXPECT_EQ(NCIrdaNameToAddr(empty.b, &a), 54);
    EXPECT_EQ(a.family, kNCFamilyIrda);
    PStrBuf longName("abcdefghijklmnopqrstuvwxyz0123");
    EXPECT_EQ(NCIrdaNameToAddr(longName.b, &a), 0);
    EXPECT_STREQ(a.service, "abcdefghijklmnopqrstuvwx"); // 24 characters kept
    uChar out[256];
    EXPECT_EQ(NCAddrToStr(&a, out, 1), 0);
    EXPECT_EQ(P(out), "abcdefghijklmnopqrstuvwx");
    a.family = 7;
    EXPECT_EQ(NCAddrToStr(&a, out, 1), 1);
}

// ---- The layer on loopback sockets ------------------------------------------------------

// Waits until fd has n bytes to read (poll, bounded).
bool WaitReadable(int fd, int n) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(kWaitMs);
    for (;;) {
        int avail = 0;
        if (ioctl(fd, FIONREAD, &avail) == 0 && avail >= n) return true;
        if (std::chrono::steady_clock::now() > end) return false;
        pollfd p{fd, POLLIN, 0};
        poll(&p, 1, 50);
    }
}

// A listener's next connection, waited for: the accept's error (its
// completion's when it pended), the connection in *conn (0 for none) and,
// when asked, its peer in *from. An accept that never completes fails the
// test.
MgErr AcceptWaited(uInt32 l, uInt32* conn, NCAddr* from = nullptr, int32 timeoutMs = 5000) {
    *conn = 0;
    Completions c;
    const MgErr err = NCWaitOnListen(l, timeoutMs, Completions::Callback, c.Data(), conn, from);
    if (err != kNCErrPending) return err;
    if (!PumpUntil([&] { return c.Count() == 1; })) {
        ADD_FAILURE() << "the accept never completed";
        return kNCErrTimeout;
    }
    *conn = c.At(0).evt.u.accept.newConn;
    if (from) *from = c.At(0).evt.u.accept.peer;
    return c.At(0).evt.err;
}

// A read of up to *len bytes into buf, waited for: its error (its
// completion's when it pended), the bytes read in *len. A read that never
// completes fails the test.
MgErr ReadWaited(uInt32 conn, uChar* buf, int32* len, int32 mode = kNCReadStandard, int32 timeoutMs = 5000) {
    Completions c;
    const MgErr err = NCRead2(conn, buf, len, timeoutMs, Completions::Callback, c.Data(), mode);
    if (err != kNCErrPending) return err;
    if (!PumpUntil([&] { return c.Count() == 1; })) {
        ADD_FAILURE() << "the read never completed";
        return kNCErrTimeout;
    }
    *len = c.At(0).evt.u.io.done;
    return c.At(0).evt.err;
}

// A raw socket that takes little at a time (a receive buffer of 4 KiB),
// connected to a loopback port; -1 when it could not connect. The caller
// closes it.
int SlowPeer(uInt16 port) {
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0) return -1;
    int small = 4096;
    setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(port);
    sa.sin_addr.s_addr = htonl(kLoopback);
    if (connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

int SocketOf(uInt32 conn) {
    NCRec* r = NConnInfo(conn);
    return r ? r->socket : -1;
}

// The connections that wait in a listener for a wait, counted.
int32 WaitingInListener(uInt32 listener) {
    ThMutexLock lock(::nc::gConnLock);
    NCRec* r = ::nc::Lookup(listener);
    int32 n = 0;
    for (const NCAcceptEntry* e = r && r->pbRead ? r->pbRead->acceptQueue : nullptr; e; e = e->next)
        ++n;
    return n;
}

uInt16 LocalPortOf(int fd) {
    sockaddr_in sa{};
    socklen_t len = sizeof(sa);
    getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len);
    return ntohs(sa.sin_port);
}

// The socket provider under the layer: the machine's own sockets, or the
// engine's proxied WinSock, whose calls go through the RT proxy channel to
// the host side (in-process, with its real socket handlers) serving loopback
// sockets. Peers outside the engine are plain Linux sockets of the test.
enum class Provider { kLinux, kProxy };

class NCLayer {
protected:
    // host: the proxied WinSock's host side (null: the plain one).
    void StartLayer(Provider provider, std::shared_ptr<hostproxy::HostHandler> host = nullptr) {
        mProvider = provider;
        if (provider == Provider::kProxy) {
            mWindow = std::make_unique<qxtest::TestWindow>();
            hostproxy::Options opts;
            opts.connectTimeoutMs = 300;
            opts.handler = host ? std::move(host) : std::make_shared<hostproxy::HostHandler>();
            ASSERT_EQ(mServer.Start(mWindow->Name(), opts), 0);
            mProxy = true;
            RTProxyConfig cfg;
            cfg.window = mWindow->Base();
            cfg.connectTimeoutMs = 5000;
            cfg.heartbeatMs = 100;
            ASSERT_TRUE(RTProxyStart(&cfg));
            ASSERT_NO_FATAL_FAILURE(qxtest::nc::StartNCLayer(nullptr)); // the engine's proxied WinSock
        } else {
            ASSERT_NO_FATAL_FAILURE(qxtest::nc::StartNCLayer(qxtest::nclinux::Set()));
        }
        ASSERT_TRUE(SelectThreadRunning());
    }
    void StopLayer() {
        NCExit();
        NCSetIPSocketSet(nullptr);
        EXPECT_EQ(SelectListCount(), 0);
        EndOccurrences();
        WEventQueueInit(0);
        if (mProxy) {
            ProxyShutdown();
            mServer.Stop();
        }
        for (int fd : mRaw)
            close(fd);
    }

    uInt32 Listen(uInt16* port, int32 direct = 0) { return qxtest::nc::ListenLoopback(port, direct); }

    // A loopback port that refuses connections: a socket of the test holds
    // it, bound but not listening, until the test ends. (A listener closed
    // again is no such port with the machine's own sockets: while the select
    // thread's wait polls it, a Linux close leaves it listening until that
    // poll returns, and a connect meanwhile is taken and then reset.)
    uInt16 RefusingPort() {
        const int fd = socket(AF_INET, SOCK_STREAM, 0);
        if (fd < 0) return 0;
        mRaw.push_back(fd);
        sockaddr_in sa{};
        sa.sin_family = AF_INET;
        sa.sin_addr.s_addr = htonl(kLoopback);
        if (bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof(sa)) != 0) return 0;
        return LocalPortOf(fd);
    }

    // A raw socket of the test listening on a loopback port (its port by
    // LocalPortOf), closed when the test ends; -1 when it could not listen.
    int RawListener(int backlog) {
        const int fd = socket(AF_INET, SOCK_STREAM, 0);
        if (fd < 0) return -1;
        mRaw.push_back(fd);
        sockaddr_in sa{};
        sa.sin_family = AF_INET;
        sa.sin_addr.s_addr = htonl(kLoopback);
        if (bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof(sa)) != 0 || listen(fd, backlog) != 0) return -1;
        return fd;
    }

    // An accepted NC connection whose peer is a raw socket (*peer).
    uInt32 AcceptFromRaw(int* peer, int32 direct = 0) {
        uInt16 port = 0;
        const uInt32 l = Listen(&port, direct);
        *peer = RawConnect(port);
        mRaw.push_back(*peer);
        uInt32 conn = 0;
        EXPECT_EQ(AcceptWaited(l, &conn), 0);
        EXPECT_NE(conn, 0u);
        EXPECT_EQ(NCClose(l), 0);
        return conn;
    }

    // An accepted connection whose read waits (with the proxied WinSock,
    // other work of the layer then goes ahead); End closes it and sees the
    // read end with "closed".
    struct StandingRead {
        uInt32 conn = 0;
        int peer = -1;
        uChar buf[4] = {};
        int32 len = 4;
        Completions read;
    };
    void StartStandingRead(StandingRead* s) {
        s->conn = AcceptFromRaw(&s->peer);
        ASSERT_NE(s->conn, 0u);
        ASSERT_EQ(NCRead2(s->conn, s->buf, &s->len, -1, Completions::Callback, s->read.Data(), kNCReadStandard),
                  kNCErrPending);
    }
    void EndStandingRead(StandingRead* s) {
        EXPECT_EQ(NCClose(s->conn), 0);
        ASSERT_TRUE(PumpUntil([&] { return s->read.Count() == 1; }));
        EXPECT_EQ(s->read.At(0).evt.err, kNCErrClosed);
    }

    // The local port of an NC connection, asked of its provider.
    uInt16 PortOf(uInt32 conn) const {
        NCRec* r = NConnInfo(conn);
        if (!r) return 0;
        if (mProvider == Provider::kProxy) {
            QXSockAddrIn sa{};
            int32 len = sizeof(sa);
            if (QXWS_getsockname(QXSocket(r->socket), reinterpret_cast<QXSockAddr*>(&sa), &len) != 0) return 0;
            return ntohs(sa.sin_port);
        }
        sockaddr_in sa{};
        socklen_t len = sizeof(sa);
        getsockname(r->socket, reinterpret_cast<sockaddr*>(&sa), &len);
        return ntohs(sa.sin_port);
    }

    // The requests the host side has been sent so far, this count's own
    // round trip included: none made before it is still on its way.
    uint64_t HostRequestsSoFar(uInt32 conn) {
        EXPECT_NE(PortOf(conn), 0);
        return mServer.GetStats().requests;
    }

    Provider mProvider = Provider::kLinux;
    std::vector<int> mRaw;
    qxtest::TempTargetRoot mRoot;
    std::unique_ptr<qxtest::TestWindow> mWindow;
    hostproxy::Server mServer;
    bool mProxy = false;
};

// Cases of the machine's sockets alone.
class NCTest : public ::testing::Test, protected NCLayer {
protected:
    void SetUp() override { ASSERT_NO_FATAL_FAILURE(StartLayer(Provider::kLinux)); }
    void TearDown() override { StopLayer(); }
};

// Cases that hold on either provider.
class NCProviderTest : public ::testing::TestWithParam<Provider>, protected NCLayer {
protected:
    void SetUp() override { ASSERT_NO_FATAL_FAILURE(StartLayer(GetParam())); }
    void TearDown() override { StopLayer(); }
};

INSTANTIATE_TEST_SUITE_P(Providers, NCProviderTest, ::testing::Values(Provider::kLinux, Provider::kProxy),
                         [](const ::testing::TestParamInfo<Provider>& info) {
                             return info.param == Provider::kProxy ? "Proxy" : "Linux";
                         });

TEST_P(NCProviderTest, ListenerConnectAcceptAndEcho) {
    uInt16 port = 0;
    const uInt32 l = Listen(&port);
    Completions accepts, connects, reads;
    uInt32 none = 1;
    NCAddr peer{};
    // A callback may call back into the layer: no NC lock is held meanwhile.
    std::vector<uChar> got(5);
    accepts.hook = [&](NCEvt* evt, uInt32) {
        int32 len = 5;
        EXPECT_EQ(NCRead2(evt->u.accept.newConn, got.data(), &len, 5000, Completions::Callback, reads.Data(), 0),
                  kNCErrPending);
    };
    ASSERT_EQ(NCWaitOnListen(l, -1, Completions::Callback, accepts.Data(), &none, &peer), kNCErrPending);
    EXPECT_EQ(none, 0u);
    EXPECT_EQ(NCWaitOnListen(l, -1, Completions::Callback, accepts.Data(), &none, &peer), kNCErrInUse);
    NCAddr remote = IPAddr(kLoopback, port);
    uInt32 conn = 0;
    const MgErr cerr = NCConnect2(nullptr, &remote, Completions::Callback, connects.Data(), 5000, &conn, 0);
    ASSERT_TRUE(cerr == 0 || cerr == kNCErrPending) << cerr;
    ASSERT_NE(conn, 0u);
    ASSERT_TRUE(PumpUntil([&] { return accepts.Count() == 1 && (cerr == 0 || connects.Count() == 1); }));
    const NCEvt a = accepts.At(0).evt;
    EXPECT_EQ(a.what, kNCAcceptDone);
    EXPECT_EQ(a.err, 0);
    EXPECT_NE(a.u.accept.newConn, 0u);
    EXPECT_EQ(a.u.accept.peer.family, kNCFamilyIP);
    EXPECT_EQ(a.u.accept.peer.addr, kLoopback);
    EXPECT_NE(NCAddrGetPort(&a.u.accept.peer), 0);
    EXPECT_EQ(accepts.At(0).conn, l);
    if (cerr == kNCErrPending) {
        EXPECT_EQ(connects.At(0).evt.what, kNCConnectDone);
        EXPECT_EQ(connects.At(0).evt.err, 0);
        EXPECT_EQ(connects.At(0).conn, conn);
    }
    EXPECT_TRUE(NCIsConn(conn));
    int32 zero = 1;
    EXPECT_EQ(NCSetOption(conn, 0, &zero), 0);
    EXPECT_EQ(NCSetOption(conn, 1, &zero), 1);
    uChar hello[] = {'h', 'e', 'l', 'l', 'o'};
    int32 len = 5;
    EXPECT_EQ(NCWrite2(conn, hello, &len, 5000, Completions::Callback, connects.Data()), 0);
    EXPECT_EQ(len, 5);
    ASSERT_TRUE(PumpUntil([&] { return reads.Count() == 1; }));
    EXPECT_EQ(reads.At(0).evt.what, kNCReadDone);
    EXPECT_EQ(reads.At(0).evt.err, 0);
    EXPECT_EQ(reads.At(0).evt.u.io.done, 5);
    EXPECT_EQ(std::string(got.begin(), got.end()), "hello");
    EXPECT_EQ(NCClose(conn), 0);
    EXPECT_FALSE(NCIsConn(conn));
    EXPECT_EQ(NCClose(conn), 1);
    EXPECT_EQ(NCClose(l), 0);
    // The accepted connection is the only one left.
    EXPECT_EQ(NCConnectionCount(), 1);
}

TEST_P(NCProviderTest, ConnectionsOpenedWrittenAndClosedOnSeveralThreadsLoseNothing) {
    // Several threads each open connections to a plain server, write a
    // message (small ones sent by the caller, larger ones queued; some
    // with every write queued), shut the sending side of some and close
    // them, while the select thread reports many sockets at once and the
    // send thread sends, shuts and closes behind them. Every peer receives
    // exactly its message, then the end of the stream.
    constexpr int kThreads = 4;
    constexpr int kEach = 12;
    const int lfd = socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_GE(lfd, 0);
    mRaw.push_back(lfd);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(qxtest::nc::kLoopback);
    ASSERT_EQ(bind(lfd, reinterpret_cast<sockaddr*>(&sa), sizeof(sa)), 0);
    ASSERT_EQ(listen(lfd, 64), 0);
    socklen_t salen = sizeof(sa);
    ASSERT_EQ(getsockname(lfd, reinterpret_cast<sockaddr*>(&sa), &salen), 0);
    const uInt16 port = ntohs(sa.sin_port);
    auto message = [](int id) {
        std::string m = "id" + std::to_string(id) + ":";
        const size_t size = 600 + size_t(id % 3) * 3000; // beyond the inline size for two of three
        for (size_t i = m.size(); i < size; ++i)
            m.push_back(char('a' + (i * 7 + size_t(id)) % 26));
        return m;
    };
    // The server: one thread accepts every stream and reads each to its end,
    // all in one poll. A thread per stream would add 48 threads of 8 MB stack
    // to the test's own: late in a long run of a sanitized 32-bit program the
    // address space left below 2 GB (the sanitizer's allocator keeps every
    // region it took) no longer has that many 8 MB holes, and the creation of
    // a thread fails.
    std::mutex gotLock;
    std::vector<std::string> got;
    std::atomic<int> ended{0};
    std::thread server([&] {
        struct Stream {
            int fd;
            std::string bytes;
        };
        std::vector<Stream> open;
        auto finish = [&](Stream& s) {
            close(s.fd);
            std::lock_guard g(gotLock);
            got.push_back(std::move(s.bytes));
            ended.fetch_add(1);
        };
        int accepted = 0;
        char buf[8192];
        while (accepted < kThreads * kEach || !open.empty()) {
            const bool accepting = accepted < kThreads * kEach;
            std::vector<pollfd> fds;
            if (accepting) fds.push_back(pollfd{lfd, POLLIN, 0});
            for (const Stream& s : open)
                fds.push_back(pollfd{s.fd, POLLIN, 0});
            if (poll(fds.data(), nfds_t(fds.size()), kWaitMs) <= 0) break;
            const size_t first = accepting ? 1 : 0;
            for (size_t i = open.size(); i-- > 0;) {
                if (!fds[first + i].revents) continue;
                const ssize_t k = recv(open[i].fd, buf, sizeof buf, 0);
                if (k > 0) {
                    open[i].bytes.append(buf, size_t(k));
                    continue;
                }
                finish(open[i]);
                open.erase(open.begin() + std::ptrdiff_t(i));
            }
            if (accepting && fds[0].revents) {
                const int fd = accept(lfd, nullptr, nullptr);
                if (fd < 0) break;
                ++accepted;
                open.push_back(Stream{fd, {}});
            }
        }
        for (Stream& s : open) // quiet for the whole wait: what came so far
            finish(s);
    });
    const int32 missedBefore = nc::SendRingsMissed();
    std::atomic<int> failures{0};
    std::atomic<int> done{0};
    // Waits for the next completion of c, which the test thread's pump or
    // another entry's delivery runs.
    auto await = [](Completions& c, size_t count) {
        return qxtest::WaitUntil([&] { return c.Count() >= count; }, kWaitMs,
                                 [&] { ThEventWaitTimeout(c.event, 100); });
    };
    std::vector<std::thread> writers;
    for (int t = 0; t < kThreads; ++t)
        writers.emplace_back([&, t] {
            for (int i = 0; i < kEach; ++i) {
                const int id = t * kEach + i;
                NCAddr remote = IPAddr(kLoopback, port);
                Completions c;
                uInt32 conn = 0;
                const MgErr cerr = NCConnect2(nullptr, &remote, Completions::Callback, c.Data(), 5000, &conn, 0);
                if (cerr == kNCErrPending && !(await(c, 1) && c.At(0).evt.err == 0)) {
                    failures.fetch_add(1);
                    continue;
                }
                if (cerr != 0 && cerr != kNCErrPending) {
                    failures.fetch_add(1);
                    continue;
                }
                if (i % 2 == 1) QXNCQueueWrites(conn);
                std::string m = message(id);
                int32 len = int32(m.size());
                const size_t before = c.Count();
                const MgErr werr =
                    NCWrite2(conn, reinterpret_cast<UPtr>(m.data()), &len, 5000, Completions::Callback, c.Data());
                if (werr == kNCErrPending) {
                    if (!await(c, before + 1) || c.At(before).evt.err != 0 ||
                        c.At(before).evt.u.io.done != int32(m.size()))
                        failures.fetch_add(1);
                } else if (werr != 0 || len != int32(m.size())) {
                    failures.fetch_add(1);
                }
                if (i % 3 == 0 && NCShutdownSend(conn) != 0) failures.fetch_add(1);
                if (NCClose(conn) != 0) failures.fetch_add(1);
            }
            done.fetch_add(1);
        });
    const bool finished = PumpUntil([&] { return done.load() == kThreads && ended.load() == kThreads * kEach; }, 30000);
    for (std::thread& w : writers)
        w.join();
    server.join();
    ASSERT_TRUE(finished) << done.load() << " writers done, " << ended.load() << " streams ended";
    EXPECT_EQ(failures.load(), 0);
    std::vector<std::string> want;
    for (int id = 0; id < kThreads * kEach; ++id)
        want.push_back(message(id));
    std::sort(want.begin(), want.end());
    std::sort(got.begin(), got.end());
    EXPECT_TRUE(got == want);
    EXPECT_TRUE(PumpUntil([&] { return NCConnectionCount() == 0; }, kWaitMs));
    // Every change that gave the send thread work rang it.
    EXPECT_EQ(nc::SendRingsMissed() - missedBefore, 0);
}

TEST_P(NCProviderTest, ArgumentErrorsChangeNothing) {
    uChar buf[4];
    int32 len = 4;
    EXPECT_EQ(NCRead2(12345, buf, &len, -2, Completions::Callback, 0, 0), 1);
    len = 4;
    EXPECT_EQ(NCRead2(12345, buf, &len, 0, nullptr, 0, 4), 1);
    len = 4;
    EXPECT_EQ(NCRead2(12345, buf, &len, 0, nullptr, 0, 0), 1); // unknown cookie
    len = 4;
    EXPECT_EQ(NCWrite2(12345, buf, &len, 100, nullptr, 0), 1); // would wait without a callback
    uInt32 conn = 7;
    EXPECT_EQ(NCConnect2(nullptr, nullptr, nullptr, 0, 0, &conn, 0), 1);
    EXPECT_EQ(conn, 0u);
    NCAddr bad = IPAddr(kLoopback, 0);
    bad.family = 5;
    EXPECT_EQ(NCCreateListener2(&bad, &conn, 0, nullptr), 1);
    EXPECT_EQ(NCWaitOnListen(12345, 0, Completions::Callback, 0, &conn, nullptr), 1);
    EXPECT_EQ(NCConnectionCount(), 0);
}

TEST_P(NCProviderTest, ConnectRefusedCompletesWithErrorAndCloses) {
    const uInt16 port = RefusingPort();
    ASSERT_NE(port, 0);
    NCAddr remote = IPAddr(kLoopback, port);
    Completions c;
    uInt32 conn = 0;
    const MgErr err = NCConnect2(nullptr, &remote, Completions::Callback, c.Data(), 5000, &conn, 0);
    if (err == kNCErrPending) {
        ASSERT_TRUE(PumpUntil([&] { return c.Count() == 1; }));
        EXPECT_EQ(c.At(0).evt.what, kNCConnectDone);
        // The socket's own error, not the select thread's "not connected".
        EXPECT_EQ(c.At(0).evt.err, kNCErrRefused);
        EXPECT_FALSE(NCIsConn(conn));
    } else {
        EXPECT_EQ(err, kNCErrRefused);
        EXPECT_EQ(conn, 0u);
    }
    EXPECT_EQ(NCConnectionCount(), 0);
}

TEST_F(NCTest, ARefusalReadByAFailedSelectIsTheConnectsError) {
    // The refusal has been seen once (as "not connected": the exception
    // set) when a select fails and the select thread reads the socket's
    // pending error, which reading clears: the connect still reports it.
    const uInt16 port = RefusingPort();
    ASSERT_NE(port, 0);
    NCAddr remote = IPAddr(kLoopback, port);
    Completions c;
    uInt32 conn = 0;
    const MgErr err = NCConnect2(nullptr, &remote, Completions::Callback, c.Data(), 5000, &conn, 0);
    if (err != kNCErrPending) GTEST_SKIP() << "the refusal came at once (" << err << ")";
    const auto sockErr = [&] {
        ThMutexLock lock(::nc::gConnLock);
        NCRec* r = ::nc::Lookup(conn);
        return r ? r->sockErr : -1;
    };
    // The poll handler does not run meanwhile (nothing pumps), so the
    // connect waits with what the select thread reported.
    ASSERT_TRUE(qxtest::WaitUntil([&] { return sockErr() != 0; }, kWaitMs));
    ASSERT_EQ(sockErr(), kQXWSAENOTCONN);
    // A number no socket has: every select over the list now fails.
    int bogus = 900;
    while (bogus < 1000 && fcntl(bogus, F_GETFD) != -1)
        ++bogus;
    ASSERT_LT(bogus, 1000);
    ASSERT_EQ(SelectListUpdate(bogus, kSelInterestNC, &qxtest::nclinux::Set()->funcs, kNCFamilyIP, 1), 0);
    const int32 passes = SelectThreadPasses();
    ASSERT_TRUE(qxtest::WaitUntil([&] { return SelectThreadPasses() - passes >= 3; }, kWaitMs));
    SelectListUpdate(bogus, 0, nullptr, kNCFamilyIP, 0);
    ASSERT_TRUE(PumpUntil([&] { return c.Count() == 1; }));
    EXPECT_EQ(c.At(0).evt.what, kNCConnectDone);
    EXPECT_EQ(c.At(0).evt.err, kNCErrRefused);
    EXPECT_FALSE(NCIsConn(conn));
}

// Holds the select thread between a poll and the delivery of its reports,
// once, at the first poll that reports a socket error; the test releases it.
class ReportHold {
public:
    ReportHold() { SelectSetReportHold(&ReportHold::Proc, this); }
    ~ReportHold() {
        Release();
        SelectSetReportHold(nullptr, nullptr);
        // The thread may still be inside Proc, or about to call it: a pass
        // begun after this one has left it.
        const int32 passes = SelectThreadPasses();
        EXPECT_TRUE(qxtest::WaitUntil([&] { return SelectThreadPasses() - passes >= 2; }, kWaitMs));
    }
    ReportHold(const ReportHold&) = delete;
    ReportHold& operator=(const ReportHold&) = delete;
    // The socket whose error report is held, -1 when none came in time.
    int32 WaitHeld(int ms) {
        std::unique_lock g(mLock);
        mChanged.wait_for(g, std::chrono::milliseconds(ms), [&] { return mHeld >= 0; });
        return mHeld;
    }
    void Release() {
        std::lock_guard g(mLock);
        mReleased = true;
        mChanged.notify_all();
    }

private:
    static void Proc(const SelectReport* reports, int32 count, void* arg) {
        auto* self = static_cast<ReportHold*>(arg);
        std::unique_lock g(self->mLock);
        if (self->mHeld >= 0) return;
        for (int32 i = 0; i < count && self->mHeld < 0; ++i)
            if (reports[i].code >> 16) self->mHeld = reports[i].socket;
        if (self->mHeld < 0) return;
        self->mChanged.notify_all();
        // Bounded: a test that fails before releasing does not hang here.
        self->mChanged.wait_for(g, std::chrono::milliseconds(kWaitMs), [&] { return self->mReleased; });
    }
    std::mutex mLock;
    std::condition_variable mChanged;
    int32 mHeld = -1;
    bool mReleased = false;
};

TEST_P(NCProviderTest, AReportOnAClosedSocketMissesTheConnectionThatTookItsNumber) {
    // A refused connect's socket is reported "not connected"; before that
    // report is delivered the connection closes and a new connect is given
    // the same socket number (both providers hand out the lowest free one).
    // The report is not the new socket's: its connect succeeds.
    // The close is made here, not by the send thread.
    struct SendQueueOff {
        SendQueueOff() { ::nc::SetSendQueueLimit(0); }
        ~SendQueueOff() { ::nc::SetSendQueueLimit(::nc::kNCSendQueueDefault); }
    } sendQueueOff;
    uInt16 port = 0;
    const uInt32 l = Listen(&port);
    const uInt16 refusing = RefusingPort();
    ASSERT_NE(refusing, 0);
    uInt32 a = 0, b = 0;
    Completions first, second;
    // On a failure, their completions come while first and second live.
    struct CloseBoth {
        uInt32* a;
        uInt32* b;
        ~CloseBoth() {
            if (*a) NCClose(*a);
            if (*b) NCClose(*b);
        }
    } closeBoth{&a, &b};
    {
        ReportHold hold;
        NCAddr remote = IPAddr(kLoopback, refusing);
        const MgErr err = NCConnect2(nullptr, &remote, Completions::Callback, first.Data(), 5000, &a, 0);
        if (err != kNCErrPending) GTEST_SKIP() << "the refusal came at once (" << err << ")";
        const int32 held = hold.WaitHeld(kWaitMs);
        ASSERT_NE(held, -1);
        NCRec* ra = NConnInfo(a);
        ASSERT_NE(ra, nullptr);
        ASSERT_EQ(ra->socket, held);
        EXPECT_EQ(NCClose(a), 0);
        a = 0;
        if (mProvider == Provider::kLinux) {
            // Descriptors freed by earlier tests may lie below the number:
            // fill them, as the proxy's own sockets leave none.
            for (int guard = 0; guard < 1024; ++guard) {
                const int fd = open("/dev/null", O_RDONLY | O_CLOEXEC);
                ASSERT_GE(fd, 0);
                if (fd >= held) {
                    close(fd);
                    ASSERT_EQ(fd, held) << "the closed socket's number was taken meanwhile";
                    break;
                }
                mRaw.push_back(fd);
            }
        }
        NCAddr listener = IPAddr(kLoopback, port);
        ASSERT_EQ(NCConnect2(nullptr, &listener, Completions::Callback, second.Data(), 5000, &b, 0), kNCErrPending);
        NCRec* rb = NConnInfo(b);
        ASSERT_NE(rb, nullptr);
        ASSERT_EQ(rb->socket, held) << "the new connect did not take the closed socket's number";
    } // released: the thread delivers the old socket's report
    ASSERT_TRUE(PumpUntil([&] { return second.Count() == 1; }));
    EXPECT_EQ(second.At(0).evt.what, kNCConnectDone);
    EXPECT_EQ(second.At(0).evt.err, 0);
    EXPECT_TRUE(NCIsConn(b));
    ASSERT_TRUE(PumpUntil([&] { return first.Count() == 1; }));
    EXPECT_EQ(first.At(0).evt.err, kNCErrClosed);
    uInt32 accepted = 0;
    EXPECT_EQ(AcceptWaited(l, &accepted), 0);
    EXPECT_EQ(NCClose(accepted), 0);
    EXPECT_EQ(NCClose(b), 0);
    b = 0;
    EXPECT_EQ(NCClose(l), 0);
}

TEST_F(NCTest, AConnectStillInProgressTimesOutInsteadOfSucceeding) {
    // A listener that never accepts and whose queue is full: further
    // connects stay in progress (their SYNs are dropped).
    const int lfd = socket(AF_INET, SOCK_STREAM, 0);
    mRaw.push_back(lfd);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(kLoopback);
    ASSERT_EQ(bind(lfd, reinterpret_cast<sockaddr*>(&sa), sizeof(sa)), 0);
    ASSERT_EQ(listen(lfd, 0), 0);
    socklen_t slen = sizeof(sa);
    getsockname(lfd, reinterpret_cast<sockaddr*>(&sa), &slen);
    const uInt16 port = ntohs(sa.sin_port);
    for (int i = 0; i < 2; ++i) {
        const int fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
        mRaw.push_back(fd);
        connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof(sa));
    }
    NCAddr remote = IPAddr(kLoopback, port);
    Completions c;
    uInt32 conn = 0;
    const MgErr err = NCConnect2(nullptr, &remote, Completions::Callback, c.Data(), 300, &conn, 0);
    if (err != kNCErrPending) GTEST_SKIP() << "the queue took the connection (" << err << ")";
    ASSERT_TRUE(PumpUntil([&] { return c.Count() == 1; }));
    EXPECT_EQ(c.At(0).evt.what, kNCConnectDone);
    EXPECT_EQ(c.At(0).evt.err, kNCErrTimeout);
    EXPECT_FALSE(NCIsConn(conn));
}

// ---- Read modes ---------------------------------------------------------------------------

struct ReadCase {
    const char* name;
    int32 mode;
    const char* peerSends; // before the read
    int32 len;
    int32 timeout;
    MgErr err;
    const char* got;  // the bytes the read hands out
    const char* next; // what an immediate read finds afterwards ("" for nothing)
};

class NCReadModes : public NCTest, public ::testing::WithParamInterface<ReadCase> {};

TEST_P(NCReadModes, Table) {
    const ReadCase& c = GetParam();
    int peer = -1;
    const uInt32 conn = AcceptFromRaw(&peer);
    const size_t sent = std::strlen(c.peerSends);
    if (sent) {
        ASSERT_EQ(send(peer, c.peerSends, sent, 0), ssize_t(sent));
        ASSERT_TRUE(WaitReadable(SocketOf(conn), int(sent)));
    }
    std::vector<uChar> buf(size_t(c.len) + 1, 0);
    int32 len = c.len;
    Completions done;
    MgErr err = NCRead2(conn, buf.data(), &len, c.timeout, Completions::Callback, done.Data(), c.mode);
    if (err == kNCErrPending) {
        ASSERT_NE(c.timeout, 0);
        ASSERT_TRUE(PumpUntil([&] { return done.Count() == 1; }));
        const NCEvt e = done.At(0).evt;
        EXPECT_EQ(e.what, kNCReadDone);
        EXPECT_EQ(e.u.io.reqLen, c.len);
        EXPECT_EQ(e.u.io.buffer, buf.data());
        err = e.err;
        len = e.u.io.done;
    }
    EXPECT_EQ(err, c.err);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(buf.data()), size_t(len)), c.got);
    uChar rest[32] = {};
    int32 restLen = 32;
    const MgErr restErr = NCRead2(conn, rest, &restLen, 0, nullptr, 0, kNCReadImmediate);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(rest), size_t(restLen)), c.next);
    EXPECT_EQ(restErr, std::strlen(c.next) ? MgErr(kMgErrNone) : MgErr(kNCErrTimeout));
}

const ReadCase kReadCases[] = {
    {"StandardPartialNoWait", kNCReadStandard, "abc", 5, 0, kNCErrTimeout, "abc", ""},
    {"StandardWholeNoWait", kNCReadStandard, "abcdef", 5, 0, 0, "abcde", "f"},
    {"StandardNothingNoWait", kNCReadStandard, "", 5, 0, kNCErrTimeout, "", ""},
    {"StandardPartialTimesOut", kNCReadStandard, "abc", 5, 50, kNCErrTimeout, "abc", ""},
    {"StandardNothingTimesOut", kNCReadStandard, "", 5, 50, kNCErrTimeout, "", ""},
    {"BufferedPartialNoWait", kNCReadBuffered, "abc", 5, 0, kNCErrTimeout, "", "abc"},
    {"BufferedWholeNoWait", kNCReadBuffered, "abcde", 5, 0, 0, "abcde", ""},
    {"BufferedPartialTimesOut", kNCReadBuffered, "abc", 5, 50, kNCErrTimeout, "", "abc"},
    {"BufferedNothingTimesOut", kNCReadBuffered, "", 5, 50, kNCErrTimeout, "", ""},
    {"LineEndsAtCrLf", kNCReadLine, "ab\r\ncd", 10, 0, 0, "ab\r\n", "cd"},
    {"LineEndsAtCrLfWithWait", kNCReadLine, "ab\r\ncd", 10, 50, 0, "ab\r\n", "cd"},
    {"LineFullLengthWithoutCrLf", kNCReadLine, "abcdef", 4, 0, 0, "abcd", "ef"},
    {"LineWithoutCrLfNoWait", kNCReadLine, "abc", 10, 0, kNCErrTimeout, "", "abc"},
    {"LineWithoutCrLfTimesOut", kNCReadLine, "abc", 10, 50, kNCErrTimeout, "", "abc"},
    {"LineNothingNoWait", kNCReadLine, "", 10, 0, kNCErrTimeout, "", ""},
    {"ImmediateSomeNoWait", kNCReadImmediate, "a", 10, 0, 0, "a", ""},
    {"ImmediateSomeWithWait", kNCReadImmediate, "a", 10, 50, 0, "a", ""},
    {"ImmediateNothingNoWait", kNCReadImmediate, "", 10, 0, kNCErrTimeout, "", ""},
    {"ImmediateNothingTimesOut", kNCReadImmediate, "", 10, 50, kNCErrTimeout, "", ""},
};

INSTANTIATE_TEST_SUITE_P(Cases, NCReadModes, ::testing::ValuesIn(kReadCases),
                         [](const ::testing::TestParamInfo<ReadCase>& i) { return std::string(i.param.name); });

TEST_F(NCTest, BufferedBytesComeFirstAndLineReadsSpanArrivals) {
    int peer = -1;
    const uInt32 conn = AcceptFromRaw(&peer);
    ASSERT_EQ(send(peer, "ab\r", 3, 0), 3);
    ASSERT_TRUE(WaitReadable(SocketOf(conn), 3));
    uChar buf[16] = {};
    int32 len = 16;
    Completions done;
    // A CR at the end of one arrival and its LF in the next still end the line.
    ASSERT_EQ(NCRead2(conn, buf, &len, 5000, Completions::Callback, done.Data(), kNCReadLine), kNCErrPending);
    ASSERT_EQ(send(peer, "\nxyz", 4, 0), 4);
    ASSERT_TRUE(PumpUntil([&] { return done.Count() == 1; }));
    EXPECT_EQ(done.At(0).evt.err, 0);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(buf), size_t(done.At(0).evt.u.io.done)), "ab\r\n");
    // "xyz" stays buffered; a standard read of 5 takes it first, then waits
    // for the rest.
    ASSERT_EQ(send(peer, "12", 2, 0), 2);
    ASSERT_TRUE(WaitReadable(SocketOf(conn), 2));
    len = 5;
    EXPECT_EQ(NCRead2(conn, buf, &len, 0, nullptr, 0, kNCReadStandard), 0);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(buf), 5), "xyz12");
}

TEST_P(NCProviderTest, SecondReadWhilePendingIsBusyAndCloseCompletesBoth) {
    int peer = -1;
    const uInt32 conn = AcceptFromRaw(&peer);
    // Fill the peer's receive window: the write stays pending.
    std::vector<uChar> big(16 << 20, 'x');
    uChar buf[8];
    int32 len = 8;
    Completions c;
    ASSERT_EQ(NCRead2(conn, buf, &len, -1, Completions::Callback, c.Data(), kNCReadStandard), kNCErrPending);
    len = 8;
    EXPECT_EQ(NCRead2(conn, buf, &len, -1, Completions::Callback, c.Data(), kNCReadStandard), kNCErrBusy);
    int32 wlen = int32(big.size());
    ASSERT_EQ(NCWrite2(conn, big.data(), &wlen, -1, Completions::Callback, c.Data()), kNCErrPending);
    int32 again = 4;
    EXPECT_EQ(NCWrite2(conn, big.data(), &again, -1, Completions::Callback, c.Data()), kNCErrBusy);
    ASSERT_EQ(NCClose(conn), 0);
    // Both completions were delivered before NCClose returned.
    ASSERT_EQ(c.Count(), 2u);
    std::vector<int32> whats = {c.At(0).evt.what, c.At(1).evt.what};
    std::sort(whats.begin(), whats.end());
    EXPECT_EQ(whats, (std::vector<int32>{kNCReadDone, kNCWriteDone}));
    EXPECT_EQ(c.At(0).evt.err, kNCErrClosed);
    EXPECT_EQ(c.At(1).evt.err, kNCErrClosed);
    EXPECT_EQ(c.At(0).conn, conn);
    EXPECT_EQ(NCConnectionCount(), 0);
}

TEST_P(NCProviderTest, PeerCloseCompletesTheReadWith66AndTheBytesSoFar) {
    int peer = -1;
    const uInt32 conn = AcceptFromRaw(&peer);
    uChar buf[10];
    int32 len = 10;
    Completions c;
    ASSERT_EQ(NCRead2(conn, buf, &len, -1, Completions::Callback, c.Data(), kNCReadStandard), kNCErrPending);
    ASSERT_EQ(send(peer, "xy", 2, 0), 2);
    shutdown(peer, SHUT_WR);
    ASSERT_TRUE(PumpUntil([&] { return c.Count() == 1; }));
    EXPECT_EQ(c.At(0).evt.err, kNCErrClosed);
    EXPECT_EQ(c.At(0).evt.u.io.done, 2);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(buf), 2), "xy");
}

TEST_P(NCProviderTest, ClosingAListenerClosesUncollectedConnectionsAndCompletesTheWait) {
    uInt16 port = 0;
    const uInt32 l = Listen(&port);
    mRaw.push_back(RawConnect(port));
    // Let the layer accept it into the queue: a wait that collects nothing yet
    // is armed only after a pass of the poll handler.
    ASSERT_TRUE(PumpUntil([&] { return NCConnectionCount() == 2; }));
    Completions c;
    uInt32 conn = 0;
    ASSERT_EQ(NCWaitOnListen(l, -1, Completions::Callback, c.Data(), &conn, nullptr), 0);
    ASSERT_NE(conn, 0u);
    mRaw.push_back(RawConnect(port));
    ASSERT_TRUE(PumpUntil([&] { return NCConnectionCount() == 3; }));
    EXPECT_EQ(NCWaitOnListen(l, 0, Completions::Callback, c.Data(), &conn, nullptr), 0); // queued one
    ASSERT_EQ(NCWaitOnListen(l, -1, Completions::Callback, c.Data(), &conn, nullptr), kNCErrPending);
    mRaw.push_back(RawConnect(port));
    ASSERT_TRUE(PumpUntil([&] { return c.Count() == 1; }));
    ASSERT_EQ(NCWaitOnListen(l, -1, Completions::Callback, c.Data(), &conn, nullptr), kNCErrPending);
    // An uncollected connection waits in the queue when the listener closes.
    mRaw.push_back(RawConnect(port));
    ASSERT_TRUE(PumpUntil([&] { return c.Count() == 2; }));
    const int32 before = NCConnectionCount();
    ASSERT_EQ(NCWaitOnListen(l, 50, Completions::Callback, c.Data(), &conn, nullptr), kNCErrPending);
    ASSERT_TRUE(PumpUntil([&] { return c.Count() == 3; }));
    EXPECT_EQ(c.At(2).evt.err, kNCErrTimeout); // nothing came within 50 ms
    EXPECT_EQ(c.At(2).evt.u.accept.newConn, 0u);
    mRaw.push_back(RawConnect(port));
    ASSERT_TRUE(PumpUntil([&] { return NCConnectionCount() == before + 1; }));
    ASSERT_EQ(NCWaitOnListen(l, 0, Completions::Callback, c.Data(), &conn, nullptr), 0);
    ASSERT_EQ(NCWaitOnListen(l, -1, Completions::Callback, c.Data(), &conn, nullptr), kNCErrPending);
    EXPECT_EQ(NCClose(l), 0);
    ASSERT_EQ(c.Count(), 4u);
    EXPECT_EQ(c.At(3).evt.what, kNCAcceptDone);
    EXPECT_EQ(c.At(3).evt.err, kNCErrClosed);
    EXPECT_EQ(c.At(3).evt.u.accept.newConn, 0u);
}

// The bytes a connection's pending read has taken (-1: none pends).
int32 TakenBy(uInt32 conn) {
    ThMutexLock lock(::nc::gConnLock);
    NCRec* r = ::nc::Lookup(conn);
    return r && (r->state & kNCStReadPending) && r->pbRead ? r->pbRead->done : -1;
}

// A pending read taken back in each mode that can hold a partial read: only
// the read of that user data, once; the bytes it had taken come first to
// the next read, its callback never runs, and the connection is not busy.
// A read whose completion is already on its way cannot be taken back.
TEST_F(NCTest, ACancelledReadGivesItsBytesBackAndNeverCompletes) {
    int peer = -1;
    const uInt32 conn = AcceptFromRaw(&peer);
    for (const int32 mode : {kNCReadStandard, kNCReadBuffered, kNCReadLine}) {
        SCOPED_TRACE(mode);
        uChar buf[6] = {};
        int32 len = 6;
        Completions c;
        ASSERT_EQ(NCRead2(conn, buf, &len, 5000, Completions::Callback, c.Data(), mode), kNCErrPending);
        ASSERT_EQ(send(peer, "ABC", 3, 0), 3);
        ASSERT_TRUE(PumpUntil([&] { return TakenBy(conn) == 3; }));
        EXPECT_FALSE(QXNCCancelRead(conn, c.Data() + 1));
        EXPECT_FALSE(QXNCCancelRead(conn + 1, c.Data()));
        EXPECT_TRUE(QXNCCancelRead(conn, c.Data()));
        EXPECT_FALSE(QXNCCancelRead(conn, c.Data())); // nothing pends any more
        EXPECT_EQ(TakenBy(conn), -1);
        ASSERT_EQ(send(peer, "DEF", 3, 0), 3);
        ASSERT_TRUE(WaitReadable(SocketOf(conn), 3));
        uChar out[6] = {};
        len = 6;
        EXPECT_EQ(NCRead2(conn, out, &len, 0, nullptr, 0, kNCReadStandard), kMgErrNone); // 57 before
        EXPECT_EQ(std::string(reinterpret_cast<char*>(out), size_t(len)), "ABCDEF");
        EXPECT_EQ(c.Count(), 0u);
    }
    // Taken back from its own completion: too late.
    uChar buf[3] = {};
    int32 len = 3;
    Completions c;
    std::atomic<int32> lateCancel{-1};
    c.hook = [&](NCEvt* evt, uInt32 from) { lateCancel = QXNCCancelRead(from, evt->userData) ? 1 : 0; };
    ASSERT_EQ(NCRead2(conn, buf, &len, 5000, Completions::Callback, c.Data(), kNCReadStandard), kNCErrPending);
    ASSERT_EQ(send(peer, "xyz", 3, 0), 3);
    ASSERT_TRUE(PumpUntil([&] { return c.Count() == 1; }));
    EXPECT_EQ(lateCancel.load(), 0);
    EXPECT_EQ(c.At(0).evt.err, kMgErrNone);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(buf), 3), "xyz");
    EXPECT_EQ(NCClose(conn), kMgErrNone);
}

// A datagram read taken back: the next datagram waits for the next reader.
TEST_F(NCTest, ACancelledDatagramReadLeavesTheNextDatagramForTheNextReader) {
    NCAddr local = IPAddr(kLoopback, 0);
    uInt32 a = 0, b = 0;
    ASSERT_EQ(NCConnect2(&local, nullptr, nullptr, 0, 0, &a, 0), 0);
    ASSERT_EQ(NCConnect2(&local, nullptr, nullptr, 0, 0, &b, 0), 0);
    uChar buf[16] = {};
    int32 len = 16;
    Completions c;
    ASSERT_EQ(NCReadFrom(b, buf, &len, 5000, Completions::Callback, c.Data(), nullptr), kNCErrPending);
    EXPECT_TRUE(QXNCCancelRead(b, c.Data()));
    NCAddr to = IPAddr(kLoopback, PortOf(b));
    uChar msg[] = "datagram";
    ASSERT_EQ(NCWriteTo(a, msg, 8, 0, 0, 0, &to), 0);
    ASSERT_TRUE(WaitReadable(SocketOf(b), 8));
    len = 16;
    EXPECT_EQ(NCReadFrom(b, buf, &len, 0, nullptr, 0, nullptr), kMgErrNone); // 57 before
    EXPECT_EQ(std::string(reinterpret_cast<char*>(buf), size_t(len)), "datagram");
    EXPECT_EQ(c.Count(), 0u);
    EXPECT_EQ(NCClose(a), kMgErrNone);
    EXPECT_EQ(NCClose(b), kMgErrNone);
}

// ---- Datagrams ------------------------------------------------------------------------------

TEST_P(NCProviderTest, DatagramsSendReceiveAndMulticastRefused) {
    NCAddr local = IPAddr(kLoopback, 0);
    uInt32 a = 0, b = 0;
    ASSERT_EQ(NCConnect2(&local, nullptr, nullptr, 0, 0, &a, 0), 0);
    ASSERT_EQ(NCConnect2(&local, nullptr, nullptr, 0, 0, &b, 0), 0);
    const uInt16 portA = PortOf(a), portB = PortOf(b);
    ASSERT_NE(portB, 0);
    uChar buf[64];
    int32 len = 64;
    EXPECT_EQ(NCReadFrom(b, buf, &len, 0, nullptr, 0, nullptr), kNCErrTimeout);
    EXPECT_EQ(len, 0);
    Completions c;
    len = 64;
    ASSERT_EQ(NCReadFrom(b, buf, &len, 5000, Completions::Callback, c.Data(), nullptr), kNCErrPending);
    NCAddr to = IPAddr(kLoopback, portB);
    uChar msg[] = "datagram";
    EXPECT_EQ(NCWriteTo(a, msg, 8, 0, 0, 0, &to), 0);
    ASSERT_TRUE(PumpUntil([&] { return c.Count() == 1; }));
    const NCEvt e = c.At(0).evt;
    EXPECT_EQ(e.what, kNCDatagramDone);
    EXPECT_EQ(e.err, 0);
    EXPECT_EQ(e.u.dgram.count, 8);
    EXPECT_EQ(e.u.dgram.from.addr, kLoopback);
    EXPECT_EQ(NCAddrGetPort(&e.u.dgram.from), portA);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(buf), 8), "datagram");
    // Synchronous receive of a second datagram once it is there: the
    // machine's socket tells; through the proxy an immediate read answers
    // "timed out" until then.
    EXPECT_EQ(NCWriteTo(a, msg, 4, 0, 0, 0, &to), 0);
    if (GetParam() == Provider::kLinux) {
        ASSERT_TRUE(WaitReadable(SocketOf(b), 4));
    }
    NCAddr from{};
    MgErr got = kNCErrTimeout;
    ASSERT_TRUE(qxtest::WaitUntil(
        [&] {
            len = 64;
            got = NCReadFrom(b, buf, &len, 0, nullptr, 0, &from);
            return got != kNCErrTimeout;
        },
        kWaitMs));
    EXPECT_EQ(got, 0);
    EXPECT_EQ(len, 4);
    EXPECT_EQ(NCAddrGetPort(&from), portA);
    // A multicast destination on a plain datagram connection is refused.
    NCAddr group = IPAddr(0xEF010203, portB); // 239.1.2.3
    EXPECT_EQ(NCWriteTo(a, msg, 8, 0, 0, 0, &group), kNCErrMulticast);
    // Stream calls on a datagram connection are argument errors.
    len = 4;
    EXPECT_EQ(NCRead2(a, buf, &len, 0, nullptr, 0, 0), 1);
}

// ---- Direct connections, select list ------------------------------------------------------

TEST_P(NCProviderTest, DirectConnectionCallbacksRunOnTheSelectThread) {
    uInt16 port = 0;
    const uInt32 l = Listen(&port, 1);
    Completions c;
    uInt32 conn = 0;
    ASSERT_EQ(NCWaitOnListen(l, -1, Completions::Callback, c.Data(), &conn, nullptr), kNCErrPending);
    const int peer = RawConnect(port);
    mRaw.push_back(peer);
    // No pumping here: only the select thread can deliver.
    ASSERT_TRUE(ThEventWaitTimeout(c.event, kWaitMs));
    ASSERT_EQ(c.Count(), 1u);
    const pl::DWORD mainThread = pl::GetCurrentThreadId();
    EXPECT_NE(c.At(0).thread, mainThread);
    conn = c.At(0).evt.u.accept.newConn;
    ASSERT_NE(conn, 0u);
    EXPECT_EQ(NConnInfo(conn)->direct, 1); // inherited from the listener
    uChar buf[3];
    int32 len = 3;
    ASSERT_EQ(NCRead2(conn, buf, &len, -1, Completions::Callback, c.Data(), kNCReadStandard), kNCErrPending);
    ASSERT_EQ(send(peer, "abc", 3, 0), 3);
    ASSERT_TRUE(ThEventWaitTimeout(c.event, kWaitMs));
    ASSERT_EQ(c.Count(), 2u);
    EXPECT_EQ(c.At(1).evt.err, 0);
    EXPECT_EQ(c.At(1).thread, c.At(0).thread);
    EXPECT_NE(c.At(1).thread, mainThread);
}

TEST_P(NCProviderTest, ATimeOutStartedInADirectCallbackFiresOnTheSelectThread) {
    uInt16 port = 0;
    const uInt32 l = Listen(&port, 1);
    Completions accepts, reads;
    uChar buf[4];
    // The accept callback runs on the select thread and starts a read that
    // waits 50 ms: its time-out handler belongs to that thread.
    accepts.hook = [&](NCEvt* evt, uInt32) {
        int32 len = 4;
        EXPECT_EQ(NCRead2(evt->u.accept.newConn, buf, &len, 50, Completions::Callback, reads.Data(), 0), kNCErrPending);
    };
    uInt32 conn = 0;
    ASSERT_EQ(NCWaitOnListen(l, -1, Completions::Callback, accepts.Data(), &conn, nullptr), kNCErrPending);
    mRaw.push_back(RawConnect(port));
    ASSERT_TRUE(ThEventWaitTimeout(reads.event, kWaitMs)); // no pumping here
    ASSERT_EQ(reads.Count(), 1u);
    EXPECT_EQ(reads.At(0).evt.err, kNCErrTimeout);
    EXPECT_EQ(reads.At(0).thread, accepts.At(0).thread);
}

TEST_F(NCTest, The65thSocketIsRefused) {
    std::vector<uInt32> conns;
    NCAddr local = IPAddr(kLoopback, 0);
    for (int i = 0; i < kSelectListSize; ++i) {
        uInt32 c = 0;
        ASSERT_EQ(NCConnect2(&local, nullptr, nullptr, 0, 0, &c, 0), 0) << i;
        conns.push_back(c);
    }
    EXPECT_EQ(SelectListCount(), kSelectListSize);
    uInt32 extra = 5;
    EXPECT_EQ(NCConnect2(&local, nullptr, nullptr, 0, 0, &extra, 0), kMgErrTooManyFiles);
    EXPECT_EQ(extra, 0u);
    EXPECT_EQ(NCConnectionCount(), kSelectListSize);
    EXPECT_EQ(NCClose(conns[10]), 0);
    EXPECT_EQ(NCConnect2(&local, nullptr, nullptr, 0, 0, &extra, 0), 0);
}

// Closes the listener when it leaves scope, unless closed already: declared
// after the records of its waits, a case that ends early completes them
// while they still exist.
struct ListenerCloser {
    uInt32 listener;
    ~ListenerCloser() {
        if (NCIsConn(listener)) NCClose(listener);
    }
};

// Whether the peer of fd has closed it: the end of the stream or a reset.
bool PeerClosed(int fd) {
    char b;
    const ssize_t n = recv(fd, &b, 1, MSG_DONTWAIT);
    return n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR);
}

// A listener's share keeps entries of the list for its connections alone:
// other sockets cannot take them; while the share is full the listener
// accepts nothing (a report names the share) and clients wait in its
// backlog, to be taken in order as its connections close; a connection keeps
// its entry until it is closed, after its listener has gone too.
TEST_F(NCTest, AListenersShareKeepsItsEntriesAndBoundsItsConnections) {
    qxtest::ReportCapture reports;
    uInt16 port = 0;
    const uInt32 l = Listen(&port);
    ASSERT_EQ(NCSetListenerShare(l, 2, "test server"), 2);
    // The free room: the list less the listener, the share and the room kept
    // for listeners.
    const int32 room = kSelectListSize - 1 - 2 - kSelectListenerRoom;
    EXPECT_EQ(SelectListRoomForConnections(), room);
    std::vector<uInt32> others;
    NCAddr local = IPAddr(kLoopback, 0);
    for (int32 i = 0; i < room; ++i) {
        uInt32 c = 0;
        ASSERT_EQ(NCConnect2(&local, nullptr, nullptr, 0, 0, &c, 0), 0) << i;
        others.push_back(c);
    }
    uInt32 extra = 0;
    EXPECT_EQ(NCConnect2(&local, nullptr, nullptr, 0, 0, &extra, 0), kMgErrTooManyFiles);
    // Listeners still find their room.
    uInt16 port2 = 0;
    const uInt32 l2 = Listen(&port2);
    EXPECT_NE(l2, 0u);

    // The share's two connections get in, whatever the others took.
    std::vector<uInt32> accepted;
    auto acceptOne = [&] {
        Completions c;
        uInt32 conn = 0;
        MgErr err = NCWaitOnListen(l, kWaitMs, Completions::Callback, c.Data(), &conn, nullptr);
        if (err == kNCErrPending) {
            if (!PumpUntil([&] { return c.Count() == 1; })) return false;
            err = c.At(0).evt.err;
            conn = c.At(0).evt.u.accept.newConn;
        }
        if (err || !conn) return false;
        accepted.push_back(conn);
        return true;
    };
    for (int i = 0; i < 2; ++i) {
        mRaw.push_back(RawConnect(port));
        ASSERT_TRUE(acceptOne()) << i;
    }
    int32 size = 0, used = 0;
    ASSERT_TRUE(NCListenerShare(l, &size, &used));
    EXPECT_EQ(size, 2);
    EXPECT_EQ(used, 2);
    // A third and a fourth wait in the backlog, neither accepted nor closed;
    // the listener's wait does not see them yet.
    const std::string full =
        "NCAcceptConn: socket share of the test server full (2 connections); new clients wait in the listener's "
        "backlog";
    const int third = RawConnect(port);
    mRaw.push_back(third);
    Completions waiting, next;
    const ListenerCloser closer{l};
    uInt32 none = 0;
    ASSERT_EQ(NCWaitOnListen(l, -1, Completions::Callback, waiting.Data(), &none, nullptr), kNCErrPending);
    EXPECT_TRUE(PumpUntil([&] { return reports.Count(full) == 1 || PeerClosed(third); }));
    const int fourth = RawConnect(port);
    mRaw.push_back(fourth);
    EXPECT_FALSE(PeerClosed(third)); // closed at once before
    EXPECT_FALSE(PeerClosed(fourth));
    EXPECT_GE(reports.Count(full), 1);
    EXPECT_EQ(waiting.Count(), 0u);
    EXPECT_EQ(WaitingInListener(l), 0);
    // Each connection closed gives its entry back to the share, and the
    // clients are taken in the order they came.
    Completions* waits[] = {&waiting, &next};
    for (size_t i = 0; i < 2; ++i) {
        SCOPED_TRACE(i);
        Completions& w = *waits[i];
        if (i > 0) {
            ASSERT_EQ(NCWaitOnListen(l, -1, Completions::Callback, w.Data(), &none, nullptr), kNCErrPending);
        }
        EXPECT_EQ(NCClose(accepted[i]), 0);
        EXPECT_TRUE(PumpUntil([&] { return w.Count() == 1; }));
        ASSERT_EQ(w.Count(), 1u);
        const Completions::Entry e = w.At(0);
        EXPECT_EQ(e.evt.err, 0);
        EXPECT_EQ(NCAddrGetPort(&e.evt.u.accept.peer), LocalPortOf(i == 0 ? third : fourth));
        accepted[i] = e.evt.u.accept.newConn;
        ASSERT_TRUE(NCListenerShare(l, &size, &used));
        EXPECT_EQ(used, 2);
    }

    // The listener gone, its share keeps only what its connections hold.
    EXPECT_EQ(NCClose(l), 0);
    EXPECT_FALSE(NCListenerShare(l, nullptr, nullptr));
    EXPECT_EQ(NCClose(l2), 0);
    EXPECT_EQ(SelectListCount(), room + 2);
    EXPECT_EQ(SelectListRoomForConnections(), kSelectListSize - room - 2);
    for (uInt32 c : accepted)
        EXPECT_EQ(NCClose(c), 0);
    EXPECT_EQ(SelectListRoomForConnections(), kSelectListSize - room);
    for (uInt32 c : others)
        EXPECT_EQ(NCClose(c), 0);
}

// A listener whose share is full accepts nothing, on either provider (with
// the proxied WinSock, beside a waiting read, its accepts go ahead): its
// clients wait in the backlog, neither accepted nor closed, and are taken
// in the order they came as its connections close.
TEST_P(NCProviderTest, AFullShareLeavesClientsInTheBacklogUntilAPlaceFrees) {
    StandingRead standing;
    ASSERT_NO_FATAL_FAILURE(StartStandingRead(&standing));
    qxtest::ReportCapture reports;
    uInt16 port = 0;
    const uInt32 l = Listen(&port);
    ASSERT_EQ(NCSetListenerShare(l, 1, "small server"), 1);
    const std::string full = "NCAcceptConn: socket share of the small server full (1 connections); new clients wait in "
                             "the listener's backlog";
    std::vector<int> clients;
    for (int i = 0; i < 3; ++i) {
        clients.push_back(RawConnect(port));
        mRaw.push_back(clients.back());
    }
    uInt32 held = 0;
    Completions waits[3];
    const ListenerCloser closer{l};
    for (size_t i = 0; i < clients.size(); ++i) {
        SCOPED_TRACE(i);
        Completions& w = waits[i];
        uInt32 conn = 0;
        NCAddr from{};
        MgErr err = NCWaitOnListen(l, kWaitMs, Completions::Callback, w.Data(), &conn, &from);
        if (i > 0) {
            // The share is full: the client waits in the backlog.
            EXPECT_EQ(err, kNCErrPending); // 0 with a later client before
            if (i == 1) {
                EXPECT_TRUE(PumpUntil([&] { return reports.Count(full) >= 1 || w.Count() > 0; }));
            }
            EXPECT_EQ(w.Count(), 0u);
            EXPECT_FALSE(PeerClosed(clients[i])); // closed at once before
            EXPECT_EQ(NCClose(held), kMgErrNone);
        }
        if (err == kNCErrPending) {
            EXPECT_TRUE(PumpUntil([&] { return w.Count() == 1; }));
            if (w.Count() != 1) break; // the records' ends close what is left
            const Completions::Entry e = w.At(0);
            err = e.evt.err;
            conn = e.evt.u.accept.newConn;
            from = e.evt.u.accept.peer;
        }
        EXPECT_EQ(err, kMgErrNone);
        if (err) break;
        EXPECT_EQ(NCAddrGetPort(&from), LocalPortOf(clients[i]));
        EXPECT_FALSE(PeerClosed(clients[i]));
        held = conn;
    }
    EXPECT_GE(reports.Count(full), 1);
    if (NCIsConn(held)) NCClose(held);
    EXPECT_EQ(NCClose(l), kMgErrNone);
    EndStandingRead(&standing);
}

// The list and one poll, without the layer's thread in the way: sockets that
// no connection owns are polled directly.
class SelectListTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_EQ(MemInit(), kMgErrNone);
        ASSERT_EQ(ThInit(), kMgErrNone);
        NCSetIPSocketSet(qxtest::nclinux::Set()); // its getsockopt names broken sockets
        mTable = &qxtest::nclinux::Set()->funcs;
    }
    void TearDown() override {
        for (int fd : mFds) {
            SelectListUpdate(fd, 0, nullptr, 0, 0);
            close(fd);
        }
        NCSetIPSocketSet(nullptr);
        EXPECT_EQ(SelectListCount(), 0);
    }
    int Udp() {
        const int fd = socket(AF_INET, SOCK_DGRAM, 0);
        sockaddr_in sa{};
        sa.sin_family = AF_INET;
        sa.sin_addr.s_addr = htonl(kLoopback);
        bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof(sa));
        mFds.push_back(fd);
        return fd;
    }
    void MakeReadable(int fd) {
        sockaddr_in sa{};
        socklen_t len = sizeof(sa);
        getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len);
        sendto(fd, "x", 1, 0, reinterpret_cast<sockaddr*>(&sa), sizeof(sa));
        ASSERT_TRUE(WaitReadable(fd, 1));
    }
    const NCSockFuncs* mTable = nullptr;
    std::vector<int> mFds;
};

TEST_F(SelectListTest, ReadinessIsReportedInListOrder) {
    const int a = Udp(), b = Udp(), c = Udp();
    for (int fd : {c, a, b})
        ASSERT_EQ(SelectListUpdate(fd, kSelInterestNC, mTable, 0, 1), 0);
    MakeReadable(a);
    SelectReport r[kSelectListSize];
    int32 n = 0;
    EXPECT_EQ(SelectPollFamily(0, r, &n), 0);
    ASSERT_EQ(n, 3);
    // The first writability means "connected" (0x10); readable adds 1.
    EXPECT_EQ(r[0].socket, c);
    EXPECT_EQ(r[0].code, 0x10u);
    EXPECT_EQ(r[1].socket, a);
    EXPECT_EQ(r[1].code, 0x11u);
    EXPECT_EQ(r[2].socket, b);
    EXPECT_EQ(SelectPollFamily(0, r, &n), 0);
    ASSERT_EQ(n, 3);
    EXPECT_EQ(r[0].code, 0x2u);
    EXPECT_EQ(r[1].code, 0x3u);
    // Removing the middle entry keeps the other two in order.
    ASSERT_EQ(SelectListUpdate(a, 0, nullptr, 0, 0), 0);
    EXPECT_EQ(SelectPollFamily(0, r, &n), 0);
    ASSERT_EQ(n, 2);
    EXPECT_EQ(r[0].socket, c);
    EXPECT_EQ(r[1].socket, b);
    // A listener's readability is reported as 8; IrDA has nothing listed.
    ASSERT_EQ(SelectListMarkListener(c, 0), 0);
    MakeReadable(c);
    EXPECT_EQ(SelectPollFamily(0, r, &n), 0);
    EXPECT_EQ(r[0].code & 0xFFu, 0xAu);
    EXPECT_EQ(SelectPollFamily(1, r, &n), 0);
    EXPECT_EQ(n, 0);
    EXPECT_EQ(SelectListMarkListener(9999, 0), 1);
    EXPECT_EQ(SelectListMarkListener(c, 3), 1);
}

// The thread's wait before a poll watches only what the last poll did not
// find, so a socket that stays readable (nobody reads it) or writable does
// not end every wait at once, and a new condition ends it.
TEST_F(SelectListTest, EachListingHasItsOwnSerialAndReportsCarryIt) {
    const int a = Udp();
    ASSERT_EQ(SelectListUpdate(a, kSelInterestNC, mTable, 0, 1), 0);
    const uInt32 first = SelectListSerial(a, 0);
    EXPECT_NE(first, 0u);
    EXPECT_EQ(SelectListSerial(a, 1), 0u); // another family's socket
    ASSERT_EQ(SelectListUpdate(a, kSelInterestNC, mTable, 0, 1), 0);
    EXPECT_EQ(SelectListSerial(a, 0), first); // the same listing
    SelectReport r[kSelectListSize];
    int32 n = 0;
    EXPECT_EQ(SelectPollFamily(0, r, &n), 0);
    ASSERT_EQ(n, 1); // writable
    EXPECT_EQ(r[0].socket, a);
    EXPECT_EQ(r[0].serial, first);
    // Out and in again, as when the number goes to a new socket.
    ASSERT_EQ(SelectListUpdate(a, 0, nullptr, 0, 0), 0);
    EXPECT_EQ(SelectListSerial(a, 0), 0u);
    ASSERT_EQ(SelectListUpdate(a, kSelInterestNC, mTable, 0, 1), 0);
    const uInt32 second = SelectListSerial(a, 0);
    EXPECT_NE(second, 0u);
    EXPECT_NE(second, first);
    EXPECT_EQ(SelectPollFamily(0, r, &n), 0);
    ASSERT_EQ(n, 1);
    EXPECT_EQ(r[0].serial, second);
}

TEST_F(SelectListTest, TheWaitWatchesOnlyWhatTheLastPollDidNotFind) {
    const int a = Udp(), b = Udp();
    for (int fd : {a, b})
        ASSERT_EQ(SelectListUpdate(fd, kSelInterestNC, mTable, 0, 1), 0);
    auto sets = [](QXFdSet* rd, QXFdSet* wr, QXFdSet* ex) {
        SelectFn fn = nullptr;
        const int32 n = SelectWaitSets(rd, wr, ex, &fn);
        EXPECT_NE(fn, nullptr);
        return n;
    };
    QXFdSet rd, wr, ex;
    EXPECT_EQ(sets(&rd, &wr, &ex), 2);
    EXPECT_EQ(rd.fd_count, 2u); // nothing seen yet: everything watched
    EXPECT_EQ(wr.fd_count, 2u);
    EXPECT_EQ(ex.fd_count, 2u);
    MakeReadable(a);
    SelectReport r[kSelectListSize];
    int32 n = 0;
    EXPECT_EQ(SelectPollFamily(0, r, &n), 0);
    ASSERT_EQ(n, 2);
    EXPECT_EQ(sets(&rd, &wr, &ex), 2);
    ASSERT_EQ(rd.fd_count, 1u); // a was seen readable: only b is watched
    EXPECT_EQ(rd.fd_array[0], QXSocket(b));
    EXPECT_EQ(wr.fd_count, 0u); // both were seen writable
    EXPECT_EQ(ex.fd_count, 2u);
    // A new condition (b readable) ends a wait at once, however long its bound.
    MakeReadable(b);
    EXPECT_TRUE(SelectWaitForChange(60000));
    // Once a's datagram is read, the next poll no longer finds it readable
    // and the wait watches it again.
    char byte;
    ASSERT_EQ(recv(a, &byte, 1, 0), 1);
    EXPECT_EQ(SelectPollFamily(0, r, &n), 0);
    EXPECT_EQ(sets(&rd, &wr, &ex), 2);
    ASSERT_EQ(rd.fd_count, 1u);
    EXPECT_EQ(rd.fd_array[0], QXSocket(a));
}

// A socket the poll newly finds readable is left out of the wait until its
// reader notes that it found it empty; the thread's next wait is for that
// note (so that the next data is watched for at once, not after the
// interval). A listener's note comes from its accept; an entry removed ends
// its await.
TEST_F(SelectListTest, AReaderFindingItsSocketEmptyPutsItBackInTheWait) {
    const int a = Udp(), b = Udp(), l = Udp();
    for (int fd : {a, b, l})
        ASSERT_EQ(SelectListUpdate(fd, kSelInterestNC, mTable, 0, 1), 0);
    ASSERT_EQ(SelectListMarkListener(l, 0), 0);
    auto readSet = [] {
        QXFdSet rd, wr, ex;
        SelectFn fn = nullptr;
        SelectWaitSets(&rd, &wr, &ex, &fn);
        std::vector<int> fds;
        for (uInt32 i = 0; i < rd.fd_count; ++i)
            fds.push_back(int(rd.fd_array[i]));
        std::sort(fds.begin(), fds.end());
        return fds;
    };
    SelectReport r[kSelectListSize];
    int32 n = 0;
    EXPECT_EQ(SelectPollFamily(0, r, &n), 0);
    EXPECT_FALSE(SelectTakeAwaitingDrain()); // nothing readable
    MakeReadable(l);
    EXPECT_EQ(SelectPollFamily(0, r, &n), 0);
    // A listener is read by its accept: awaited as any reader is, and out of
    // the wait until the accept notes it.
    auto sorted = [](std::vector<int> v) {
        std::sort(v.begin(), v.end());
        return v;
    };
    EXPECT_TRUE(SelectTakeAwaitingDrain());
    EXPECT_EQ(readSet(), sorted({a, b}));
    SelectListNoteDrained(l, 0);
    EXPECT_FALSE(SelectTakeAwaitingDrain());
    EXPECT_EQ(readSet(), sorted({a, b, l}));
    ASSERT_EQ(SelectListUpdate(l, 0, nullptr, 0, 0), 0);
    MakeReadable(a);
    MakeReadable(b);
    EXPECT_EQ(SelectPollFamily(0, r, &n), 0);
    EXPECT_TRUE(SelectTakeAwaitingDrain());
    EXPECT_TRUE(readSet().empty());
    // a's reader takes its datagram and finds the socket empty: a is watched
    // again; b still awaited.
    char byte;
    ASSERT_EQ(recv(a, &byte, 1, 0), 1);
    SelectListNoteDrained(a, 0);
    EXPECT_EQ(readSet(), std::vector<int>{a});
    EXPECT_TRUE(SelectTakeAwaitingDrain());
    // b leaves the list: nothing is awaited any more.
    ASSERT_EQ(SelectListUpdate(b, 0, nullptr, 0, 0), 0);
    EXPECT_FALSE(SelectTakeAwaitingDrain());
    // A socket that stays readable is awaited once, not at every poll.
    ASSERT_EQ(SelectListUpdate(b, kSelInterestNC, mTable, 0, 1), 0);
    EXPECT_EQ(SelectPollFamily(0, r, &n), 0);
    EXPECT_TRUE(SelectTakeAwaitingDrain());
    SelectEndAwaitingDrain();
    EXPECT_FALSE(SelectTakeAwaitingDrain());
    EXPECT_EQ(SelectPollFamily(0, r, &n), 0);
    EXPECT_FALSE(SelectTakeAwaitingDrain());
    // Notes for unlisted sockets or other families change nothing.
    SelectListNoteDrained(9999, 0);
    SelectListNoteDrained(b, 1);
    EXPECT_EQ(readSet(), std::vector<int>{a});
}

// A reader's note that comes after the thread's wait for it has ended (while
// the thread selects) must not end the next pass's wait before that pass's
// own reader has drained its socket: the socket would stay out of the select
// and its next data wait for the whole interval.
TEST_F(SelectListTest, ALateNoteDoesNotEndTheNextPassWait) {
    const int a = Udp();
    ASSERT_EQ(SelectListUpdate(a, kSelInterestNC, mTable, 0, 1), 0);
    SelectReport r[kSelectListSize];
    int32 n = 0;
    char byte;
    MakeReadable(a);
    ASSERT_EQ(SelectPollFamily(0, r, &n), 0);
    ASSERT_TRUE(SelectTakeAwaitingDrain());
    // The pass's wait ends first (here without waiting), then the note comes.
    EXPECT_FALSE(SelectWaitDrained(0));
    ASSERT_EQ(recv(a, &byte, 1, 0), 1);
    SelectListNoteDrained(a, 0);
    SelectEndAwaitingDrain();
    // The next data: the next pass awaits the reader again.
    MakeReadable(a);
    ASSERT_EQ(SelectPollFamily(0, r, &n), 0);
    ASSERT_TRUE(SelectTakeAwaitingDrain());
    EXPECT_FALSE(SelectWaitDrained(0)) << "the wait ended on the previous pass's note";
    ASSERT_EQ(recv(a, &byte, 1, 0), 1);
    SelectListNoteDrained(a, 0);
    EXPECT_TRUE(SelectWaitDrained(0));
    SelectEndAwaitingDrain();
}

TEST_F(SelectListTest, ABrokenSocketIsReportedAndTheHealthyOnePolledAgain) {
    const int healthy = Udp();
    const int broken = Udp();
    ASSERT_EQ(SelectListUpdate(broken, kSelInterestNC, mTable, 0, 1), 0);
    ASSERT_EQ(SelectListUpdate(healthy, kSelInterestNC, mTable, 0, 1), 0);
    MakeReadable(healthy);
    // Close the number under the list: select fails on it.
    mFds.pop_back();
    close(broken);
    SelectReport r[kSelectListSize];
    int32 n = 0;
    EXPECT_EQ(SelectPollFamily(0, r, &n), 1); // WSAENOTSOCK mapped
    ASSERT_EQ(n, 2);
    EXPECT_EQ(r[0].socket, broken);
    EXPECT_EQ(r[0].code, uInt32(10038) << 16);
    EXPECT_EQ(r[1].socket, healthy);
    EXPECT_EQ(r[1].code, 0x11u);
    SelectListUpdate(broken, 0, nullptr, 0, 0);
}

TEST_F(SelectListTest, The65thRegistrationIsRefusedAndBadOnesIgnored) {
    for (int32 i = 0; i < kSelectListSize; ++i)
        EXPECT_EQ(SelectListUpdate(1000 + i, 1, mTable, 0, 1), 0);
    EXPECT_EQ(SelectListUpdate(2000, 1, mTable, 0, 1), kMgErrTooManyFiles);
    EXPECT_EQ(SelectListCount(), kSelectListSize);
    // An existing entry still takes more interest bits.
    EXPECT_EQ(SelectListUpdate(1005, 0x400, mTable, 0, 1), 0);
    EXPECT_EQ(SelectListInterest(1005), 0x401u);
    EXPECT_EQ(SelectListUpdate(-1, 1, mTable, 0, 1), 0);
    EXPECT_EQ(SelectListUpdate(3000, 1, mTable, 2, 1), 0);
    EXPECT_EQ(SelectListCount(), kSelectListSize);
    for (int32 i = 0; i < kSelectListSize; ++i)
        SelectListUpdate(1000 + i, 0, nullptr, 0, 0);
}

// Shares of the list: each keeps its size for its listener's connections;
// a share is granted at most what the free room can spare beyond the
// listeners' room; a refusal is reported at most once a second.
TEST_F(SelectListTest, SharesKeepTheirEntriesAndAreGrantedWhatIsFree) {
    constexpr int32 kA = 500, kB = 501; // two listeners
    ASSERT_EQ(SelectListAdd(kA, 1, mTable, 0, kSelChargeListener), 0);
    ASSERT_EQ(SelectListAdd(kB, 1, mTable, 0, kSelChargeListener), 0);
    EXPECT_EQ(SelectListSetShare(kA, 0, 10, "server A"), 10);
    EXPECT_EQ(SelectListSetShare(999, 0, 10, "not listed"), 0);
    // Asking for more than is free: granted what the room can spare.
    const int32 spare = kSelectListSize - 2 - 10 - kSelectListenerRoom;
    EXPECT_EQ(SelectListSetShare(kB, 0, 1000, "server B"), spare);
    EXPECT_EQ(SelectListRoomForConnections(), 0);
    EXPECT_EQ(SelectListAdd(600, 1, mTable, 0, kSelChargeConnection), kMgErrTooManyFiles);
    // B shrinks; its room goes back to the others.
    EXPECT_EQ(SelectListSetShare(kB, 0, spare - 5, "server B"), spare - 5);
    EXPECT_EQ(SelectListRoomForConnections(), 5);
    // A's connections: ten, then refusals, the first reported, the next
    // counted until a report is due.
    for (int32 i = 0; i < 10; ++i)
        EXPECT_EQ(SelectListAdd(700 + i, 1, mTable, 0, kA), 0) << i;
    SelectShareRefusal r;
    EXPECT_EQ(SelectListAdd(710, 1, mTable, 0, kA, &r), kMgErrTooManyFiles);
    EXPECT_TRUE(r.full);
    EXPECT_TRUE(r.report);
    EXPECT_EQ(r.size, 10);
    EXPECT_STREQ(r.name, "server A");
    EXPECT_EQ(SelectListAdd(711, 1, mTable, 0, kA, &r), kMgErrTooManyFiles);
    EXPECT_TRUE(r.full);
    EXPECT_FALSE(r.report);
    int32 size = 0, used = 0;
    EXPECT_TRUE(SelectListShareOf(kA, 0, &size, &used));
    EXPECT_EQ(size, 10);
    EXPECT_EQ(used, 10);
    // A connection of a listener without a share draws on the free room.
    EXPECT_EQ(SelectListAdd(720, 1, mTable, 0, 999), 0);
    EXPECT_EQ(SelectListRoomForConnections(), 4);
    // A's listener leaves: its share keeps its ten connections, no more.
    SelectListUpdate(kA, 0, nullptr, 0, 0);
    EXPECT_FALSE(SelectListShareOf(kA, 0, nullptr, nullptr));
    EXPECT_EQ(SelectListRoomForConnections(), 5);
    for (int32 i = 0; i < 10; ++i)
        SelectListUpdate(700 + i, 0, nullptr, 0, 0);
    EXPECT_EQ(SelectListRoomForConnections(), 15);
    // B gives its share back: no share is kept, so no room is kept for
    // listeners either.
    EXPECT_EQ(SelectListSetShare(kB, 0, 0, nullptr), 0);
    EXPECT_EQ(SelectListRoomForConnections(), kSelectListSize - 2);
    SelectListUpdate(720, 0, nullptr, 0, 0);
    SelectListUpdate(kB, 0, nullptr, 0, 0);
    EXPECT_EQ(SelectListCount(), 0);
}

// A share reserved by name before its listener exists: shares asked for
// earlier are granted no part of it (nor of the entry its listener will
// take), the listener that comes later under that name is granted it in
// full, and a share the room cannot spare at all stays, empty, so that its
// connections are refused as its.
TEST_F(SelectListTest, AReservedShareIsKeptForTheListenerThatComesLater) {
    constexpr int32 kA = 500, kB = 501, kHost = 502;
    constexpr int32 kKept = 4;
    ASSERT_EQ(SelectListReserveShare("late server", kKept), kKept);
    ASSERT_EQ(SelectListAdd(kA, 1, mTable, 0, kSelChargeListener), 0);
    // The reservation and its listener's entry are kept from A.
    const int32 spare = kSelectListSize - 1 - kSelectListenerRoom - (kKept + 1);
    EXPECT_EQ(SelectListSetShare(kA, 0, 1000, "server A"), spare);
    // B's listener still finds the listeners' room; its share finds nothing.
    ASSERT_EQ(SelectListAdd(kB, 1, mTable, 0, kSelChargeListener), 0);
    EXPECT_EQ(SelectListSetShare(kB, 0, 10, "server B"), 0);
    int32 size = -1, used = -1;
    EXPECT_TRUE(SelectListShareOf(kB, 0, &size, &used));
    EXPECT_EQ(size, 0);
    SelectShareRefusal r;
    EXPECT_EQ(SelectListAdd(800, 1, mTable, 0, kB, &r), kMgErrTooManyFiles);
    EXPECT_TRUE(r.full);
    EXPECT_STREQ(r.name, "server B");
    // Nor does any other connection take what is reserved.
    EXPECT_EQ(SelectListAdd(600, 1, mTable, 0, kSelChargeConnection), kMgErrTooManyFiles);
    // The late listener comes and is granted its share in full.
    ASSERT_EQ(SelectListAdd(kHost, 1, mTable, 0, kSelChargeListener), 0);
    EXPECT_EQ(SelectListSetShare(kHost, 0, kKept, "late server"), kKept);
    for (int32 i = 0; i < kKept; ++i)
        EXPECT_EQ(SelectListAdd(900 + i, 1, mTable, 0, kHost), 0) << i;
    // Its listener leaves and comes back: the share is still there for it.
    for (int32 i = 0; i < kKept; ++i)
        SelectListUpdate(900 + i, 0, nullptr, 0, 0);
    SelectListUpdate(kHost, 0, nullptr, 0, 0);
    // A asks again: granted what it had, less the entry B's listener took.
    EXPECT_EQ(SelectListSetShare(kA, 0, 1000, "server A"), spare - 1);
    ASSERT_EQ(SelectListAdd(kHost, 1, mTable, 0, kSelChargeListener), 0);
    EXPECT_EQ(SelectListSetShare(kHost, 0, kKept, "late server"), kKept);
    EXPECT_EQ(SelectListReserveShare("late server", 0), 0);
    for (int32 l : {kA, kB, kHost})
        SelectListUpdate(l, 0, nullptr, 0, 0);
    EXPECT_EQ(SelectListCount(), 0);
}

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

// The end of a test that started the layer over a target root of its own.
void EndLayerOverOwnRoot() {
    NCExit();
    NCSetIPSocketSet(nullptr);
    EndOccurrences();
    WEventQueueInit(0);
    pl::ResetEnvironment();
    pl::SetTargetRoot(nullptr);
}

// "SelectCallInterval" 0 asks for the shortest wait between polls, not for
// none: the select thread of an idle layer, with no socket listed and with an
// idle listener, makes at most about one pass per millisecond of the window
// it is watched over (a thread that only yielded makes one per poll, tens of
// thousands in the same window).
TEST(NCSelectThread, AnIntervalOfZeroWaitsBetweenPollsInsteadOfSpinning) {
    qxtest::TempTargetRoot root;
    qxtest::WriteFile(root.Host("C/kq-rt.ini"), "[qxrt]\nSelectCallInterval=0\n");
    pl::SetTargetRoot(root.Dir().c_str());
    pl::ResetEnvironment();
    ASSERT_NO_FATAL_FAILURE(qxtest::nc::StartNCLayer(qxtest::nclinux::Set()));
    ASSERT_TRUE(SelectThreadRunning());
    // Passes over a window of the test's own: bounded by the window's length.
    auto passesPerMs = [] {
        const int32 before = SelectThreadPasses();
        const auto t0 = std::chrono::steady_clock::now();
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        const int32 passes = SelectThreadPasses() - before;
        const auto ms =
            std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0).count();
        return std::pair<int32, long long>(passes, ms);
    };
    const auto [idlePasses, idleMs] = passesPerMs();
    EXPECT_LE(idlePasses, idleMs + 20) << "no socket listed";
    uInt16 port = 0;
    const uInt32 l = qxtest::nc::ListenLoopback(&port);
    ASSERT_NE(l, 0u);
    const auto [listPasses, listMs] = passesPerMs();
    EXPECT_LE(listPasses, listMs + 20) << "an idle listener";
    // The shortest wait still ends at a new condition: a connection is
    // accepted.
    const int peer = RawConnect(port);
    uInt32 conn = 0;
    AcceptWaited(l, &conn);
    ASSERT_NE(conn, 0u);
    EXPECT_EQ(NCClose(conn), kMgErrNone);
    EXPECT_EQ(NCClose(l), kMgErrNone);
    close(peer);
    EndLayerOverOwnRoot();
}

// With the select thread's interval far longer than any bound here, every
// client has to be seen by the thread's wait itself: the first as it arrives
// at a listener made while the list was empty, and each later one after the
// accept before it. A listener the last poll found readable is watched again
// once the accept made on that report has its answer, not at the end of the
// interval (one connection per interval, one at a time, was what a server
// did whose other sockets were quiet).
class NCLongIntervalTest : public ::testing::TestWithParam<Provider>, protected NCLayer {
protected:
    void SetUp() override {
        qxtest::WriteFile(mRoot.Host("C/kq-rt.ini"), "[qxrt]\nSelectCallInterval=60000\n");
        pl::ResetEnvironment();
        ASSERT_NO_FATAL_FAILURE(StartLayer(GetParam()));
    }
    void TearDown() override {
        StopLayer();
        pl::ResetEnvironment();
    }

    // The connection of the next client of listener l; 0 when it was not
    // seen within 20 s (the listener is then closed, so that its wait ends
    // while its completions are still here).
    uInt32 AcceptNext(uInt32 l) {
        uInt32 conn = 0;
        Completions c;
        const MgErr err = NCWaitOnListen(l, -1, Completions::Callback, c.Data(), &conn, nullptr);
        if (err != kNCErrPending) {
            EXPECT_EQ(err, 0);
            return err ? 0 : conn;
        }
        if (!PumpUntil([&] { return c.Count() == 1; }, 20000)) {
            EXPECT_EQ(NCClose(l), kMgErrNone);
            PumpUntil([&] { return c.Count() == 1; }, 5000);
            return 0;
        }
        EXPECT_EQ(c.At(0).evt.err, 0);
        return c.At(0).evt.u.accept.newConn;
    }

    // The next line read from conn (with its end of line); what it failed
    // with in *why when none came within 20 s.
    std::string ReadLine(uInt32 conn, std::string* why) {
        uChar buf[64] = {};
        int32 len = int32(sizeof buf);
        Completions r;
        const MgErr err = NCRead2(conn, buf, &len, -1, Completions::Callback, r.Data(), kNCReadLine);
        if (err == kNCErrPending) {
            if (!PumpUntil([&] { return r.Count() == 1; }, 20000)) {
                *why = "not seen";
                return {};
            }
            if (r.At(0).evt.err != 0) {
                *why = "error " + std::to_string(r.At(0).evt.err);
                return {};
            }
            len = r.At(0).evt.u.io.done;
        } else if (err != 0) {
            *why = "error " + std::to_string(err);
            return {};
        }
        return std::string(reinterpret_cast<const char*>(buf), size_t(len));
    }
};

INSTANTIATE_TEST_SUITE_P(Providers, NCLongIntervalTest, ::testing::Values(Provider::kLinux, Provider::kProxy),
                         [](const ::testing::TestParamInfo<Provider>& info) {
                             return info.param == Provider::kProxy ? "Proxy" : "Linux";
                         });

TEST_P(NCLongIntervalTest, EachNextClientIsAcceptedWithoutWaitingForTheInterval) {
    uInt16 port = 0;
    const uInt32 l = Listen(&port);
    ASSERT_NE(l, 0u);
    constexpr int kClients = 4;
    uInt32 conn = 0;
    int peer = -1;
    for (int i = 0; i < kClients; ++i) {
        if (conn) {
            EXPECT_EQ(NCClose(conn), kMgErrNone);
        }
        conn = 0;
        peer = RawConnect(port);
        ASSERT_GE(peer, 0);
        mRaw.push_back(peer);
        conn = AcceptNext(l);
        ASSERT_NE(conn, 0u) << "client " << i << " not seen";
    }
    // The last client's byte ends the thread's wait, so that the layer stops
    // without waiting for the interval.
    EXPECT_EQ(NCClose(l), kMgErrNone);
    EXPECT_EQ(send(peer, "x", 1, 0), 1);
}

// With nothing to watch the thread waits for a socket to join the list, not
// for the interval: each listener opened on an empty list sees its client
// and its client's bytes at once, again and again (a lost wake-up would
// leave the thread asleep for a minute).
TEST_P(NCLongIntervalTest, AListenerOpenedOnAnEmptyListIsWatchedAtOnce) {
    constexpr int kRounds = 5;
    for (int round = 0; round < kRounds; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        ASSERT_TRUE(PumpUntil([] { return SelectListCount() == 0; }, 5000));
        uInt16 port = 0;
        const uInt32 l = Listen(&port);
        ASSERT_NE(l, 0u);
        const int peer = RawConnect(port);
        ASSERT_GE(peer, 0);
        mRaw.push_back(peer);
        const uInt32 conn = AcceptNext(l);
        ASSERT_NE(conn, 0u) << "the client was not seen";
        EXPECT_EQ(NCClose(l), kMgErrNone);
        // Its bytes, read as the reader's note puts the socket back in the wait.
        for (int k = 0; k < 3; ++k) {
            const std::string text = "line " + std::to_string(k) + "\r\n";
            ASSERT_EQ(send(peer, text.data(), text.size(), 0), ssize_t(text.size()));
            std::string why;
            EXPECT_EQ(ReadLine(conn, &why), text) << "line " << k << " " << why;
        }
        EXPECT_EQ(NCClose(conn), kMgErrNone);
    }
}

// A socket that joins the list while the thread's select waits on the
// sockets already there ends that select: a second listener opened while the
// thread waits on an idle first one sees its client, and the connection
// accepted there its bytes, at once rather than at the end of the interval
// (a minute here). The stop at the end ends the same wait too.
TEST_P(NCLongIntervalTest, ASocketThatJoinsDuringTheWaitIsWatchedAtOnce) {
    uInt16 idlePort = 0;
    const uInt32 idle = Listen(&idlePort);
    ASSERT_NE(idle, 0u);
    // The thread has polled the idle listener and waits in its select.
    int32 passes = SelectThreadPasses();
    for (int i = 0; i < 50; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        const int32 now = SelectThreadPasses();
        if (now == passes && i >= 2) break;
        passes = now;
    }
    constexpr int kRounds = 3;
    for (int round = 0; round < kRounds; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        uInt16 port = 0;
        const uInt32 l = Listen(&port);
        ASSERT_NE(l, 0u);
        const int peer = RawConnect(port);
        ASSERT_GE(peer, 0);
        mRaw.push_back(peer);
        const uInt32 conn = AcceptNext(l);
        ASSERT_NE(conn, 0u) << "the client of the listener that joined was not seen";
        EXPECT_EQ(NCClose(l), kMgErrNone);
        const std::string text = "joined " + std::to_string(round) + "\r\n";
        ASSERT_EQ(send(peer, text.data(), text.size(), 0), ssize_t(text.size()));
        std::string why;
        EXPECT_EQ(ReadLine(conn, &why), text) << "the bytes: " << why;
        EXPECT_EQ(NCClose(conn), kMgErrNone);
    }
    EXPECT_EQ(NCClose(idle), kMgErrNone);
}

TEST(NCStartup, NetconnOffFailsEveryOperation) {
    qxtest::TempTargetRoot root;
    qxtest::WriteFile(root.Host("C/kq-rt.ini"), "[qxrt]\nnetconn=False\n");
    pl::SetTargetRoot(root.Dir().c_str());
    ASSERT_EQ(MemInit(), kMgErrNone);
    ASSERT_EQ(ThInit(), kMgErrNone);
    ASSERT_EQ(qxtest::InitOccurrencesWithoutSettings(), kMgErrNone);
    NCSetIPSocketSet(qxtest::nclinux::Set());
    EXPECT_EQ(NCInit(), kMgErrMemFull); // no poll occurrence yet
    NCExit();
    ASSERT_EQ(NCPollInit(), kMgErrNone);
    EXPECT_EQ(NCInit(), kMgErrNotSupported);
    EXPECT_EQ(NCStartState(), -1);
    NCAddr local = IPAddr(kLoopback, 0);
    uInt32 conn = 0;
    EXPECT_EQ(NCConnect2(&local, nullptr, nullptr, 0, 0, &conn, 0), kMgErrNotSupported);
    NCExit();
    EXPECT_EQ(NCStartState(), 0);
    NCSetIPSocketSet(nullptr);
    EndOccurrences();
    pl::SetTargetRoot(nullptr);
}

// ---- Taking back and giving back ----------------------------------------------------

std::string Text(const uChar* b, int32 n) {
    return std::string(reinterpret_cast<const char*>(b), size_t(n));
}

// Bytes given back come before everything the connection holds: before the
// peer's later bytes, and before what a read pending meanwhile has taken,
// which then runs again (and completes at once when they are enough).
// Unknown connections, listeners and bad arguments are refused.
TEST_F(NCTest, GivenBackBytesComeFirstToTheNextRead) {
    int peer = -1;
    const uInt32 conn = AcceptFromRaw(&peer);
    uInt16 port = 0;
    const uInt32 l = Listen(&port);
    const uChar abc[] = {'A', 'B', 'C'};
    EXPECT_FALSE(QXNCUnread(conn + 1, abc, 3));
    EXPECT_FALSE(QXNCUnread(l, abc, 3));
    EXPECT_FALSE(QXNCUnread(conn, nullptr, 3));
    EXPECT_FALSE(QXNCUnread(conn, abc, -1));
    EXPECT_TRUE(QXNCUnread(conn, nullptr, 0));
    // No read pending: the next read gets them first.
    ASSERT_EQ(send(peer, "DEF", 3, 0), 3);
    ASSERT_TRUE(WaitReadable(SocketOf(conn), 3));
    EXPECT_TRUE(QXNCUnread(conn, abc, 3));
    uChar out[6] = {};
    int32 len = 6;
    EXPECT_EQ(NCRead2(conn, out, &len, 0, nullptr, 0, kNCReadStandard), kMgErrNone);
    EXPECT_EQ(Text(out, len), "ABCDEF");
    // A read pending meanwhile that has taken "CD".
    Completions c;
    uChar buf[6] = {};
    len = 6;
    ASSERT_EQ(NCRead2(conn, buf, &len, 5000, Completions::Callback, c.Data(), kNCReadStandard), kNCErrPending);
    ASSERT_EQ(send(peer, "CD", 2, 0), 2);
    ASSERT_TRUE(PumpUntil([&] { return TakenBy(conn) == 2; }));
    EXPECT_TRUE(QXNCUnread(conn, abc, 2));
    EXPECT_EQ(TakenBy(conn), 4);
    ASSERT_EQ(send(peer, "EF", 2, 0), 2);
    ASSERT_TRUE(PumpUntil([&] { return c.Count() == 1; }));
    EXPECT_EQ(c.At(0).evt.err, kMgErrNone);
    EXPECT_EQ(Text(buf, c.At(0).evt.u.io.done), "ABCDEF");
    // Enough for the pending read: it completes at once.
    Completions d;
    len = 3;
    ASSERT_EQ(NCRead2(conn, buf, &len, 5000, Completions::Callback, d.Data(), kNCReadStandard), kNCErrPending);
    EXPECT_TRUE(QXNCUnread(conn, abc, 3));
    EXPECT_TRUE(PumpUntil([&] { return d.Count() == 1; }));
    EXPECT_EQ(Text(buf, d.At(0).evt.u.io.done), "ABC");
    EXPECT_EQ(NCClose(conn), kMgErrNone);
    EXPECT_FALSE(QXNCUnread(conn, abc, 3));
    EXPECT_EQ(NCClose(l), kMgErrNone);
}

// Bytes given back that the connection cannot keep for want of memory
// leave a hole in the stream: the connection is closed, so that no reader
// takes the peer's later bytes for them (before, those came next, as if
// they followed on). A read pending meanwhile, which had taken later bytes,
// ends with the memory error and none of them.
TEST_F(NCTest, BytesThatCannotBeGivenBackForWantOfMemoryCloseTheConnection) {
    qxtest::ReportCapture reports;
    // More than the small blocks the close itself takes.
    constexpr int32 kBack = 4096;
    std::vector<uChar> back(size_t(kBack), uChar('A'));
    for (const bool pending : {false, true}) {
        SCOPED_TRACE(pending ? "a read pending" : "no read pending");
        int peer = -1;
        const uInt32 conn = AcceptFromRaw(&peer);
        ASSERT_NE(conn, 0u);
        Completions c;
        uChar buf[8] = {};
        int32 len = 8;
        if (pending) {
            ASSERT_EQ(NCRead2(conn, buf, &len, 5000, Completions::Callback, c.Data(), kNCReadStandard), kNCErrPending);
            ASSERT_EQ(send(peer, "CD", 2, 0), 2);
            ASSERT_TRUE(PumpUntil([&] { return TakenBy(conn) == 2; }));
        } else {
            ASSERT_EQ(send(peer, "CD", 2, 0), 2);
            ASSERT_TRUE(WaitReadable(SocketOf(conn), 2));
        }
        {
            qxtest::FailAllocs dry{size_t(kBack)};
            EXPECT_FALSE(QXNCUnread(conn, back.data(), kBack));
            EXPECT_GT(dry.Refused(), 0);
        }
        if (pending) {
            ASSERT_TRUE(PumpUntil([&] { return c.Count() == 1; }));
            EXPECT_EQ(c.At(0).evt.err, kMgErrMemFull);
            EXPECT_EQ(c.At(0).evt.u.io.done, 0);
        }
        len = 8;
        EXPECT_NE(NCRead2(conn, buf, &len, 0, nullptr, 0, kNCReadStandard), kMgErrNone);
        EXPECT_EQ(len, 0);
        EXPECT_TRUE(PumpUntil([&] { return PeerClosed(peer); }));
        NCClose(conn); // closed already, once mended
        close(peer);
    }
}

// Kept bytes that cannot be cut back to what they keep for want of memory
// (neither a smaller buffer nor one of their size can be had) are followed
// by bytes already handed out: the read takes its own, and the connection
// is closed, so that no reader takes those for the peer's next ones (before,
// the next read got them as data). Kept bytes given back, which a read
// takes under the lock; the bytes a line read made at once (on a copy of
// its record) keeps after its line; and those a pending line read's step
// keeps.
TEST_F(NCTest, KeptBytesThatCannotBeCutBackCloseTheConnection) {
    qxtest::ReportCapture reports;
    // More than the small blocks the read and the close take.
    constexpr int32 kKept = 4096;
    constexpr size_t kDryFrom = 1024;
    std::vector<uChar> kept(static_cast<size_t>(kKept));
    for (size_t i = 0; i < kept.size(); ++i)
        kept[i] = uChar(i * 7 + 1);
    enum class Way { kGivenBack, kLineAtOnce, kLinePending };
    const std::pair<Way, const char*> ways[] = {
        {Way::kGivenBack, "given back"},
        {Way::kLineAtOnce, "after a line read at once"},
        {Way::kLinePending, "after a pending line read"},
    };
    for (const auto& [way, name] : ways) {
        SCOPED_TRACE(name);
        int peer = -1;
        const uInt32 conn = AcceptFromRaw(&peer);
        ASSERT_NE(conn, 0u);
        std::vector<uChar> buf(size_t(::nc::kNCReadAheadSize) * 2);
        int32 len = 0;
        Completions c;
        c.list.reserve(1); // delivered while the heap refuses
        std::vector<uChar> wire{'a', 'b', '\r', '\n'};
        wire.insert(wire.end(), kept.begin(), kept.end());
        if (way == Way::kGivenBack) {
            ASSERT_TRUE(QXNCUnread(conn, kept.data(), kKept));
        } else {
            // A first line makes the parking place of kept bytes, which the
            // second then takes without asking the heap.
            ASSERT_EQ(send(peer, "x\r\n", 3, 0), 3);
            ASSERT_TRUE(WaitReadable(SocketOf(conn), 3));
            len = 8192;
            ASSERT_EQ(NCRead2(conn, buf.data(), &len, 0, nullptr, 0, kNCReadLine), kMgErrNone);
            ASSERT_EQ(Text(buf.data(), len), "x\r\n");
            if (way == Way::kLinePending) {
                len = 8192;
                ASSERT_EQ(NCRead2(conn, buf.data(), &len, kWaitMs, Completions::Callback, c.Data(), kNCReadLine),
                          kNCErrPending);
            }
            ASSERT_EQ(send(peer, wire.data(), wire.size(), 0), ssize_t(wire.size()));
            ASSERT_TRUE(WaitReadable(SocketOf(conn), int(wire.size())));
        }
        {
            qxtest::FailAllocs dry{kDryFrom};
            switch (way) {
            case Way::kGivenBack:
                len = 8;
                EXPECT_EQ(NCRead2(conn, buf.data(), &len, 0, nullptr, 0, kNCReadStandard), kMgErrNone);
                ASSERT_EQ(len, 8);
                EXPECT_TRUE(std::equal(buf.begin(), buf.begin() + 8, kept.begin()));
                break;
            case Way::kLineAtOnce:
                len = 8192;
                EXPECT_EQ(NCRead2(conn, buf.data(), &len, 0, nullptr, 0, kNCReadLine), kMgErrNone);
                EXPECT_EQ(Text(buf.data(), len), "ab\r\n");
                break;
            case Way::kLinePending:
                ASSERT_TRUE(PumpUntil([&] { return c.Count() == 1; }));
                EXPECT_EQ(c.At(0).evt.err, kMgErrNone);
                EXPECT_EQ(Text(buf.data(), c.At(0).evt.u.io.done), "ab\r\n");
                break;
            }
            EXPECT_GT(dry.Refused(), 0);
        }
        // The next reader finds the connection closed, and so does the peer.
        len = int32(buf.size());
        EXPECT_NE(NCRead2(conn, buf.data(), &len, 0, nullptr, 0, kNCReadImmediate), kMgErrNone);
        EXPECT_EQ(len, 0);
        EXPECT_TRUE(PumpUntil([&] { return PeerClosed(peer); }));
        NCClose(conn); // closed already, once mended
    }
}

// A datagram given back is read before the next one, with its sender (cut
// to the reader's size); a read pending meanwhile completes with it.
TEST_F(NCTest, AGivenBackDatagramComesFirstToTheNextRead) {
    NCAddr local = IPAddr(kLoopback, 0);
    uInt32 a = 0, b = 0;
    ASSERT_EQ(NCConnect2(&local, nullptr, nullptr, 0, 0, &a, 0), 0);
    ASSERT_EQ(NCConnect2(&local, nullptr, nullptr, 0, 0, &b, 0), 0);
    int peer = -1;
    const uInt32 stream = AcceptFromRaw(&peer);
    const NCAddr sender = IPAddr(kLoopback, 1234);
    const uChar one[] = {'o', 'n', 'e'};
    EXPECT_FALSE(QXNCUnreadDatagram(stream, one, 3, &sender));
    EXPECT_FALSE(QXNCUnreadDatagram(b, one, 3, nullptr));
    EXPECT_FALSE(QXNCUnreadDatagram(b, nullptr, 3, &sender));
    EXPECT_FALSE(QXNCUnreadDatagram(b + 99, one, 3, &sender));
    NCAddr to = IPAddr(kLoopback, PortOf(b));
    uChar two[] = {'t', 'w', 'o'};
    ASSERT_EQ(NCWriteTo(a, two, 3, 0, 0, 0, &to), 0);
    ASSERT_TRUE(WaitReadable(SocketOf(b), 3));
    EXPECT_TRUE(QXNCUnreadDatagram(b, one, 3, &sender));
    EXPECT_TRUE(QXNCUnreadDatagram(b, two, 0, &sender)); // an empty one, ahead of it
    uChar buf[16] = {};
    NCAddr from{};
    int32 len = 16;
    EXPECT_EQ(NCReadFrom(b, buf, &len, 0, nullptr, 0, &from), kMgErrNone);
    EXPECT_EQ(len, 0);
    len = 2;
    EXPECT_EQ(NCReadFrom(b, buf, &len, 0, nullptr, 0, &from), kMgErrNone);
    EXPECT_EQ(Text(buf, len), "on");
    EXPECT_EQ(NCAddrGetPort(&from), 1234);
    len = 16;
    EXPECT_EQ(NCReadFrom(b, buf, &len, 0, nullptr, 0, &from), kMgErrNone);
    EXPECT_EQ(Text(buf, len), "two");
    EXPECT_EQ(NCAddrGetPort(&from), PortOf(a));
    Completions c;
    len = 16;
    ASSERT_EQ(NCReadFrom(b, buf, &len, 5000, Completions::Callback, c.Data(), nullptr), kNCErrPending);
    EXPECT_TRUE(QXNCUnreadDatagram(b, one, 3, &sender));
    ASSERT_TRUE(PumpUntil([&] { return c.Count() == 1; }));
    const NCEvt got = c.At(0).evt;
    EXPECT_EQ(got.err, kMgErrNone);
    EXPECT_EQ(got.u.dgram.count, 3);
    EXPECT_EQ(NCAddrGetPort(&got.u.dgram.from), 1234);
    EXPECT_EQ(Text(buf, 3), "one");
    EXPECT_EQ(NCClose(a), 0);
    EXPECT_EQ(NCClose(b), 0);
    EXPECT_EQ(NCClose(stream), 0);
}

// Whether a connection waits in the listener for a wait.
// The machine's sockets, whose listen() first makes the select thread's poll
// of the list (a poll that comes in between, as the thread's may) and notes
// what it found of the socket about to listen.
namespace {

std::atomic<int> gListenSocket{-1};
std::atomic<bool> gReportedBeforeListen{false};
std::atomic<bool> gListedBeforeListen{false};
int32 NC_SOCKAPI PollThenListen(QXSocket s, int32 backlog) {
    gListenSocket = int(s);
    gListedBeforeListen = SelectListInterest(int32(s)) != 0;
    SelectReport reports[kSelectListSize];
    int32 count = 0;
    SelectPollFamily(kNCFamilyIP, reports, &count);
    for (int32 i = 0; i < count; ++i)
        if (reports[i].socket == int32(s)) gReportedBeforeListen = true;
    return qxtest::nclinux::Listen(s, backlog);
}

} // namespace

// A new listener is watched only once it listens: a stream socket that does
// not listen yet polls readable (hang-up), which a poll in between reported
// as a client. Once listed it is watched as a listener and accepts.
TEST(NCListener, IsWatchedOnlyOnceItListens) {
    qxtest::TempTargetRoot root;
    pl::SetTargetRoot(root.Dir().c_str());
    pl::ResetEnvironment();
    NCIPSocketSet set = *qxtest::nclinux::Set();
    set.funcs.listen = PollThenListen;
    ASSERT_NO_FATAL_FAILURE(qxtest::nc::StartNCLayer(&set));
    uInt16 port = 0;
    const uInt32 l = qxtest::nc::ListenLoopback(&port);
    ASSERT_NE(l, 0u);
    EXPECT_FALSE(gListedBeforeListen.load()) << "listed before listen()";
    EXPECT_FALSE(gReportedBeforeListen.load()) << "reported by a poll before listen()";
    const NCRec* r = NConnInfo(l);
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(r->socket, gListenSocket.load());
    EXPECT_EQ(SelectListInterest(r->socket) & kSelListener, uInt32(kSelListener));
    const int peer = RawConnect(port);
    ASSERT_GE(peer, 0);
    uInt32 conn = 0;
    EXPECT_EQ(AcceptWaited(l, &conn), 0);
    EXPECT_NE(conn, 0u);
    if (conn) {
        EXPECT_EQ(NCClose(conn), kMgErrNone);
    }
    EXPECT_EQ(NCClose(l), kMgErrNone);
    close(peer);
    EndLayerOverOwnRoot();
}

bool WaitsInListener(uInt32 listener) {
    ThMutexLock lock(::nc::gConnLock);
    NCRec* r = ::nc::Lookup(listener);
    return r && r->pbRead && r->pbRead->acceptQueue;
}

// A wait taken back never completes, and the next connection waits in the
// listener for the next wait. A connection given back goes to the front of
// the accept queue, or to a wait armed meanwhile.
TEST_F(NCTest, ATakenBackWaitLeavesConnectionsForTheNextWait) {
    uInt16 port = 0;
    const uInt32 l = Listen(&port);
    Completions c;
    uInt32 conn = 1;
    NCAddr from{};
    ASSERT_EQ(NCWaitOnListen(l, 5000, Completions::Callback, c.Data(), &conn, &from), kNCErrPending);
    EXPECT_FALSE(QXNCCancelWait(l, c.Data() + 1));
    EXPECT_FALSE(QXNCCancelWait(l + 99, c.Data()));
    EXPECT_TRUE(QXNCCancelWait(l, c.Data()));
    EXPECT_FALSE(QXNCCancelWait(l, c.Data())); // nothing armed any more
    const int peer = RawConnect(port);
    mRaw.push_back(peer);
    ASSERT_TRUE(PumpUntil([&] { return WaitsInListener(l); }));
    EXPECT_EQ(c.Count(), 0u);
    EXPECT_EQ(NCWaitOnListen(l, 0, Completions::Callback, c.Data(), &conn, &from), kMgErrNone); // 60 before
    ASSERT_NE(conn, 0u);
    EXPECT_FALSE(QXNCCancelWait(conn, c.Data())); // not a listener
    // Given back: the next wait gets it.
    EXPECT_FALSE(QXNCUnaccept(l, conn, nullptr));
    EXPECT_FALSE(QXNCUnaccept(conn, conn, &from));
    EXPECT_FALSE(QXNCUnaccept(l, conn + 99, &from));
    EXPECT_TRUE(QXNCUnaccept(l, conn, &from));
    uInt32 again = 0;
    NCAddr peerAgain{};
    EXPECT_EQ(NCWaitOnListen(l, 0, Completions::Callback, c.Data(), &again, &peerAgain), kMgErrNone);
    EXPECT_EQ(again, conn);
    EXPECT_EQ(NCAddrGetPort(&peerAgain), NCAddrGetPort(&from));
    // A wait armed meanwhile completes with it.
    Completions w;
    ASSERT_EQ(NCWaitOnListen(l, 5000, Completions::Callback, w.Data(), &again, &peerAgain), kNCErrPending);
    EXPECT_TRUE(QXNCUnaccept(l, conn, &from));
    ASSERT_TRUE(PumpUntil([&] { return w.Count() == 1; }));
    EXPECT_EQ(w.At(0).evt.err, kMgErrNone);
    EXPECT_EQ(w.At(0).evt.u.accept.newConn, conn);
    EXPECT_EQ(c.Count(), 0u);
    EXPECT_EQ(NCClose(conn), 0);
    EXPECT_EQ(NCClose(l), 0);
}

// ---- Order and bounds under concurrency -------------------------------------------------

// A read's completion is being delivered on one thread (here held in its
// callback, as a stopped reader's is while it decides to give the bytes
// back) while another thread reads the same connection: that read waits
// behind the completion, so bytes given back from it come first, and the
// later bytes after them. The callback's own thread reads on meanwhile.
TEST_F(NCTest, AReadWaitsBehindAReadCompletionThatMayGiveItsBytesBack) {
    int peer = -1;
    const uInt32 conn = AcceptFromRaw(&peer);
    // 1. Given back from the callback: another thread's read gets them first.
    uChar first[3] = {};
    int32 len = 3;
    Completions held;
    std::promise<void> entered, release;
    std::shared_future<void> released = release.get_future().share();
    held.hook = [&](NCEvt* evt, uInt32 from) {
        entered.set_value();
        EXPECT_EQ(released.wait_for(std::chrono::milliseconds(kWaitMs)), std::future_status::ready);
        EXPECT_TRUE(QXNCUnread(from, first, evt->u.io.done));
    };
    ASSERT_EQ(NCRead2(conn, first, &len, 5000, Completions::Callback, held.Data(), kNCReadStandard), kNCErrPending);
    ASSERT_EQ(send(peer, "ABC", 3, 0), 3);
    uChar second[3] = {};
    int32 secondLen = 3;
    MgErr secondErr = -1;
    Completions other;
    std::thread reader([&] {
        const bool in = entered.get_future().wait_for(std::chrono::milliseconds(kWaitMs)) == std::future_status::ready;
        EXPECT_TRUE(in);
        if (in && send(peer, "DEF", 3, 0) == 3 && WaitReadable(SocketOf(conn), 3))
            secondErr = NCRead2(conn, second, &secondLen, 5000, Completions::Callback, other.Data(), kNCReadStandard);
        release.set_value();
    });
    EXPECT_TRUE(PumpUntil([&] { return held.Count() == 1; }));
    reader.join();
    EXPECT_EQ(secondErr, kNCErrPending); // 0 with "DEF" before
    ASSERT_TRUE(PumpUntil([&] { return other.Count() == 1; }));
    EXPECT_EQ(other.At(0).evt.err, kMgErrNone);
    EXPECT_EQ(Text(second, other.At(0).evt.u.io.done), "ABC");
    uChar rest[3] = {};
    len = 3;
    EXPECT_EQ(NCRead2(conn, rest, &len, 0, nullptr, 0, kNCReadStandard), kMgErrNone);
    EXPECT_EQ(Text(rest, len), "DEF");
    // 2. The callback's own thread reads the next bytes at once.
    Completions own;
    uChar next[3] = {}, more[3] = {};
    int32 moreLen = 3;
    MgErr moreErr = -1;
    own.hook = [&](NCEvt*, uInt32 from) { moreErr = NCRead2(from, more, &moreLen, 0, nullptr, 0, kNCReadStandard); };
    len = 3;
    ASSERT_EQ(NCRead2(conn, next, &len, 5000, Completions::Callback, own.Data(), kNCReadStandard), kNCErrPending);
    ASSERT_EQ(send(peer, "MNOPQR", 6, 0), 6);
    ASSERT_TRUE(PumpUntil([&] { return own.Count() == 1; }));
    EXPECT_EQ(Text(next, 3), "MNO");
    EXPECT_EQ(moreErr, kMgErrNone);
    EXPECT_EQ(Text(more, moreLen), "PQR");
    EXPECT_EQ(NCClose(conn), kMgErrNone);
}

// An accept's completion whose callback keeps a hold on it (its caller
// decides on another thread whether it wants the connection, as a name
// look-up of the TCP primitives does): the listener's next client waits in
// the accept queue behind it, a wait that must not wait finds nothing and
// another waits; the connection given back and the hold ended, that wait
// gets it, and the next wait the later client.
TEST_F(NCTest, AWaitWaitsBehindAnAcceptCompletionThatMayGiveItsConnectionBack) {
    uInt16 port = 0;
    const uInt32 l = Listen(&port);
    EXPECT_EQ(QXNCHoldGiveBack(), 0u); // outside any callback
    Completions held;
    uInt32 hold = 0;
    held.hook = [&](NCEvt*, uInt32) { hold = QXNCHoldGiveBack(); };
    uInt32 conn = 0;
    NCAddr from{};
    ASSERT_EQ(NCWaitOnListen(l, kWaitMs, Completions::Callback, held.Data(), &conn, &from), kNCErrPending);
    const int first = RawConnect(port);
    mRaw.push_back(first);
    ASSERT_TRUE(PumpUntil([&] { return held.Count() == 1; }));
    ASSERT_NE(hold, 0u);
    const NCEvt evt = held.At(0).evt;
    ASSERT_EQ(evt.err, kMgErrNone);
    const int second = RawConnect(port);
    mRaw.push_back(second);
    ASSERT_TRUE(PumpUntil([&] { return WaitingInListener(l) == 1; }));
    Completions next;
    EXPECT_EQ(NCWaitOnListen(l, 0, Completions::Callback, next.Data(), &conn, &from), kNCErrTimeout);
    ASSERT_EQ(NCWaitOnListen(l, kWaitMs, Completions::Callback, next.Data(), &conn, &from), kNCErrPending);
    std::thread giver([&] {
        EXPECT_TRUE(QXNCUnaccept(l, evt.u.accept.newConn, &evt.u.accept.peer));
        QXNCEndGiveBack(hold);
    });
    giver.join();
    ASSERT_TRUE(PumpUntil([&] { return next.Count() == 1; }));
    const Completions::Entry e = next.At(0);
    EXPECT_EQ(e.evt.err, kMgErrNone);
    EXPECT_EQ(e.evt.u.accept.newConn, evt.u.accept.newConn);
    EXPECT_EQ(NCAddrGetPort(&e.evt.u.accept.peer), LocalPortOf(first));
    QXNCEndGiveBack(hold); // ended already: nothing changes
    uInt32 later = 0;
    EXPECT_EQ(NCWaitOnListen(l, 0, Completions::Callback, next.Data(), &later, &from), kMgErrNone);
    EXPECT_EQ(NCAddrGetPort(&from), LocalPortOf(second));
    EXPECT_EQ(NCClose(later), kMgErrNone);
    EXPECT_EQ(NCClose(evt.u.accept.newConn), kMgErrNone);
    EXPECT_EQ(NCClose(l), kMgErrNone);
}

// Noting a read's or an accept's completion as on its way takes no memory:
// with none to be had, a datagram given back to a pending read completes it
// with its bytes, and the next read goes on (before, the note threw under
// the connections lock and ended the process).
TEST_F(NCTest, AReadCompletedWithNoMemoryLeftKeepsItsDatagram) {
    NCAddr local = IPAddr(kLoopback, 0);
    uInt32 a = 0, b = 0;
    ASSERT_EQ(NCConnect2(&local, nullptr, nullptr, 0, 0, &a, 0), 0);
    ASSERT_EQ(NCConnect2(&local, nullptr, nullptr, 0, 0, &b, 0), 0);
    const NCAddr sender = IPAddr(kLoopback, 1234);
    const uChar one[] = {'o', 'n', 'e'};
    uChar buf[16] = {};
    int32 len = 16;
    NCAddr from{};
    Completions c;
    c.list.reserve(1); // the completion is delivered within the call
    ASSERT_EQ(NCReadFrom(b, buf, &len, 5000, Completions::Callback, c.Data(), &from), kNCErrPending);
    {
        qxtest::FailAllocs dry{1};
        EXPECT_TRUE(QXNCUnreadDatagram(b, one, 3, &sender));
    }
    ASSERT_TRUE(PumpUntil([&] { return c.Count() == 1; }));
    EXPECT_EQ(c.At(0).evt.err, kMgErrNone);
    EXPECT_EQ(c.At(0).evt.u.dgram.count, 3);
    EXPECT_EQ(Text(buf, 3), "one");
    // Delivered: the next read takes the next datagram at once.
    NCAddr to = IPAddr(kLoopback, PortOf(b));
    uChar two[] = {'t', 'w', 'o'};
    ASSERT_EQ(NCWriteTo(a, two, 3, 0, 0, 0, &to), 0);
    ASSERT_TRUE(WaitReadable(SocketOf(b), 3));
    len = 16;
    EXPECT_EQ(NCReadFrom(b, buf, &len, 0, nullptr, 0, &from), kMgErrNone);
    EXPECT_EQ(Text(buf, len), "two");
    EXPECT_EQ(NCClose(a), 0);
    EXPECT_EQ(NCClose(b), 0);
}

// The same for an accept: a connection given back to a listener's armed
// wait with no memory to be had completes the wait with it.
TEST_F(NCTest, AnAcceptCompletedWithNoMemoryLeftKeepsItsConnection) {
    int peer = -1;
    const uInt32 conn = AcceptFromRaw(&peer);
    ASSERT_NE(conn, 0u);
    uInt16 port = 0;
    const uInt32 l = Listen(&port);
    Completions c;
    c.list.reserve(1); // the completion is delivered within the call
    uInt32 got = 0;
    NCAddr from{};
    ASSERT_EQ(NCWaitOnListen(l, kWaitMs, Completions::Callback, c.Data(), &got, &from), kNCErrPending);
    const NCAddr back = IPAddr(kLoopback, 4321);
    {
        qxtest::FailAllocs dry{1};
        EXPECT_TRUE(QXNCUnaccept(l, conn, &back));
    }
    ASSERT_TRUE(PumpUntil([&] { return c.Count() == 1; }));
    const NCEvt evt = c.At(0).evt;
    EXPECT_EQ(evt.err, kMgErrNone);
    EXPECT_EQ(evt.u.accept.newConn, conn);
    EXPECT_EQ(NCAddrGetPort(&evt.u.accept.peer), 4321);
    // Delivered: the listener's next client goes to the next wait at once.
    const int next = RawConnect(port);
    mRaw.push_back(next);
    ASSERT_TRUE(PumpUntil([&] { return WaitingInListener(l) == 1; }));
    uInt32 later = 0;
    EXPECT_EQ(NCWaitOnListen(l, 0, Completions::Callback, c.Data(), &later, &from), kMgErrNone);
    EXPECT_EQ(NCAddrGetPort(&from), LocalPortOf(next));
    EXPECT_EQ(NCClose(later), kMgErrNone);
    EXPECT_EQ(NCClose(conn), kMgErrNone);
    EXPECT_EQ(NCClose(l), kMgErrNone);
}

// Takes every block the layer's pool holds, until a block would need
// memory of a size that FailAllocs(sizeof(NCParamBlock)) refuses: while the
// test holds them, no parameter block can be had with such a refusal on.
std::vector<NCParamBlock*> TakePooledBlocks() {
    std::vector<NCParamBlock*> held;
    held.reserve(256);
    ThMutexLock lock(::nc::gConnLock);
    qxtest::FailAllocs dry{sizeof(NCParamBlock)};
    while (held.size() < held.capacity())
        if (NCParamBlock* pb = ::nc::NewBlock(nullptr, nullptr, 0, 0, 0))
            held.push_back(pb);
        else
            break;
    return held;
}

void ReturnBlocks(const std::vector<NCParamBlock*>& held) {
    ThMutexLock lock(::nc::gConnLock);
    for (NCParamBlock* pb : held)
        ::nc::ReleaseBlock(pb);
}

// An armed wait's completion needs no memory when it comes. With no block
// to be had then, a client that arrives still completes the wait with its
// connection, and a wait that times out still ends with 56 (before, the
// completion was dropped: the wait never ended, and the connection it had
// taken stayed open with nobody to close it, even after the listener
// closed). The block is taken when the wait is armed instead: a wait that
// cannot have it is refused with 2, and nothing stays armed.
TEST_F(NCTest, AnArmedWaitEndsWithNoMemoryLeftForItsCompletion) {
    uInt16 port = 0;
    const uInt32 l = Listen(&port);
    Completions c;
    c.list.reserve(1); // the completion is delivered while memory is refused
    uInt32 got = 0;
    NCAddr from{};
    std::vector<NCParamBlock*> held = TakePooledBlocks();
    MgErr armed = kMgErrNone;
    {
        qxtest::FailAllocs dry{sizeof(NCParamBlock)};
        armed = NCWaitOnListen(l, -1, Completions::Callback, c.Data(), &got, &from);
    }
    ReturnBlocks(held);
    EXPECT_EQ(armed, kMgErrMemFull);
    if (armed == kNCErrPending) QXNCCancelWait(l, c.Data());
    const struct {
        const char* name;
        bool client;
        int32 timeout;
        MgErr err;
    } cases[] = {
        {"a client arrives", true, -1, kMgErrNone},
        {"the wait times out", false, 300, kNCErrTimeout},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.name);
        c.list.clear();
        ASSERT_EQ(NCWaitOnListen(l, k.timeout, Completions::Callback, c.Data(), &got, &from), kNCErrPending);
        held = TakePooledBlocks();
        int peer = -1;
        if (k.client) {
            peer = RawConnect(port);
            mRaw.push_back(peer);
        }
        bool ended = false;
        {
            qxtest::FailAllocs dry{sizeof(NCParamBlock)};
            ended = PumpUntil([&] { return c.Count() == 1; });
        }
        ReturnBlocks(held);
        ASSERT_TRUE(ended);
        const NCEvt evt = c.At(0).evt;
        EXPECT_EQ(evt.what, kNCAcceptDone);
        EXPECT_EQ(evt.err, k.err);
        if (!k.client) {
            EXPECT_EQ(evt.u.accept.newConn, 0u);
            continue;
        }
        const uInt32 conn = evt.u.accept.newConn;
        ASSERT_NE(conn, 0u);
        EXPECT_EQ(NCAddrGetPort(&evt.u.accept.peer), LocalPortOf(peer));
        uChar hi[] = {'h', 'i'};
        int32 len = 2;
        EXPECT_EQ(NCWrite2(conn, hi, &len, 5000, Completions::Callback, c.Data()), kMgErrNone);
        ASSERT_TRUE(WaitReadable(peer, 2));
        EXPECT_EQ(NCClose(conn), kMgErrNone);
    }
    EXPECT_EQ(NCClose(l), kMgErrNone);
    EXPECT_TRUE(PumpUntil([] { return NCConnectionCount() == 0; }));
}

// A hold asked for with no memory to be had is refused (0, as for a record
// that is gone): nothing waits behind it once the callback has returned.
TEST_F(NCTest, AHoldAskedForWithNoMemoryLeftIsRefused) {
    int peer = -1;
    const uInt32 conn = AcceptFromRaw(&peer);
    ASSERT_NE(conn, 0u);
    Completions held;
    uInt32 hold = 1;
    held.hook = [&](NCEvt*, uInt32) {
        qxtest::FailAllocs dry{1};
        hold = QXNCHoldGiveBack();
    };
    uChar first[3] = {};
    int32 len = 3;
    ASSERT_EQ(NCRead2(conn, first, &len, 5000, Completions::Callback, held.Data(), kNCReadStandard), kNCErrPending);
    ASSERT_EQ(send(peer, "ABCDEF", 6, 0), 6);
    ASSERT_TRUE(PumpUntil([&] { return held.Count() == 1; }));
    EXPECT_EQ(hold, 0u);
    EXPECT_EQ(Text(first, 3), "ABC");
    uChar rest[3] = {};
    len = 3;
    EXPECT_EQ(NCRead2(conn, rest, &len, 0, nullptr, 0, kNCReadStandard), kMgErrNone);
    EXPECT_EQ(Text(rest, len), "DEF");
    EXPECT_EQ(NCClose(conn), kMgErrNone);
}

// A line longer than what one receive asks for comes whole, and the bytes
// after it stay for the next read; so do the bytes after a short line that
// one receive brought with more behind it.
TEST_P(NCProviderTest, ALineLongerThanOneReceiveComesWholeWithTheRestAfterIt) {
    int peer = -1;
    const uInt32 conn = AcceptFromRaw(&peer);
    std::string message(100 * 1024, 'x');
    for (size_t i = 0; i < message.size(); ++i)
        message[i] = char('a' + i % 26);
    message += "\r\nnext\r\ntail";
    std::thread writer([&] { EXPECT_EQ(send(peer, message.data(), message.size(), 0), ssize_t(message.size())); });
    std::vector<uChar> got(message.size() + 16);
    const struct {
        int32 mode;
        int32 len;
        std::string expect;
    } reads[] = {
        {kNCReadLine, int32(got.size()), message.substr(0, 100 * 1024 + 2)},
        {kNCReadLine, 64, "next\r\n"},
        {kNCReadStandard, 4, "tail"},
    };
    for (const auto& rd : reads) {
        int32 len = rd.len;
        MgErr err = ReadWaited(conn, got.data(), &len, rd.mode);
        ASSERT_EQ(err, kMgErrNone);
        EXPECT_TRUE(Text(got.data(), len) == rd.expect) << len;
    }
    writer.join();
    EXPECT_EQ(NCClose(conn), kMgErrNone);
}

// With the memory manager's high-water checking on, DS handles are never
// made smaller: the bytes a connection keeps still come once each, in
// order (a line's rest, a gathering read's surplus, a given-back piece).
TEST_P(NCProviderTest, KeptBytesComeOnceWithHighWaterCheckingOn) {
    MemSetCheckHighWaterMarks(true);
    struct Off {
        ~Off() { MemSetCheckHighWaterMarks(false); }
    } off;
    int peer = -1;
    const uInt32 conn = AcceptFromRaw(&peer);
    const std::string message = "GET / HTTP/1.0\r\nHost: x\r\n\r\nbody";
    ASSERT_EQ(send(peer, message.data(), message.size(), 0), ssize_t(message.size()));
    if (!mProxy) {
        ASSERT_TRUE(WaitReadable(SocketOf(conn), int(message.size())));
    }
    const struct {
        int32 mode;
        int32 len;
        const char* expect;
    } reads[] = {
        {kNCReadLine, 64, "GET / HTTP/1.0\r\n"},
        {kNCReadLine, 64, "Host: x\r\n"},
        {kNCReadLine, 64, "\r\n"},
        {kNCReadStandard, 2, "bo"},
        {kNCReadStandard, 2, "dy"},
    };
    uChar buf[64];
    for (const auto& rd : reads) {
        int32 len = rd.len;
        MgErr err = ReadWaited(conn, buf, &len, rd.mode);
        ASSERT_EQ(err, kMgErrNone);
        EXPECT_EQ(Text(buf, len), rd.expect);
    }
    const uChar back[] = {'X', 'Y'};
    EXPECT_TRUE(QXNCUnread(conn, back, 2));
    int32 len = 64;
    EXPECT_EQ(NCRead2(conn, buf, &len, 0, nullptr, 0, kNCReadImmediate), kMgErrNone);
    EXPECT_EQ(Text(buf, len), "XY");
    len = 64;
    EXPECT_EQ(NCRead2(conn, buf, &len, 0, nullptr, 0, kNCReadImmediate), kNCErrTimeout); // "XY" or "body" again before
    EXPECT_EQ(len, 0);
    EXPECT_EQ(NCClose(conn), kMgErrNone);
}

// A listener's wait whose time-out fired just as a connection completed it:
// the time-out's handler, run only after the next wait was armed, must not
// end that wait; the next wait's own time-out still comes.
TEST_F(NCTest, AFiredTimeOutOfAnEndedWaitLeavesTheNextWaitAlone) {
    uInt16 port = 0;
    // Direct: the select thread completes waits while this thread runs no
    // occurrence handlers, so the fired time-out's handler waits here.
    const uInt32 l = Listen(&port, 1);
    const int32 me = OccurCallerIndex();
    for (const bool clientComes : {true, false}) {
        SCOPED_TRACE(clientComes);
        OccurRunPendingHere();
        Completions first;
        uInt32 conn = 0;
        NCAddr from{};
        ASSERT_EQ(NCWaitOnListen(l, 50, Completions::Callback, first.Data(), &conn, &from), kNCErrPending);
        ASSERT_TRUE(qxtest::WaitUntil([&] { return OccurThreadHasPending(me) != 0; }, kWaitMs)); // it fired
        const int client = RawConnect(port);
        mRaw.push_back(client);
        ASSERT_TRUE(qxtest::WaitUntil([&] { return first.Count() == 1; }, kWaitMs));
        ASSERT_EQ(first.At(0).evt.err, kMgErrNone);
        EXPECT_EQ(NCClose(first.At(0).evt.u.accept.newConn), kMgErrNone);
        Completions next;
        ASSERT_EQ(NCWaitOnListen(l, clientComes ? 60000 : 300, Completions::Callback, next.Data(), &conn, &from),
                  kNCErrPending);
        OccurRunPendingHere(); // the ended wait's time-out runs now
        if (clientComes) {
            mRaw.push_back(RawConnect(port));
            ASSERT_TRUE(PumpUntil([&] { return next.Count() == 1; }));
            EXPECT_EQ(next.At(0).evt.err, kMgErrNone); // 56 at once before
            EXPECT_EQ(NCClose(next.At(0).evt.u.accept.newConn), kMgErrNone);
        } else {
            ASSERT_TRUE(PumpUntil([&] { return next.Count() == 1; }));
            EXPECT_EQ(next.At(0).evt.err, kNCErrTimeout);
            EXPECT_EQ(next.At(0).evt.u.accept.newConn, 0u);
        }
    }
    EXPECT_EQ(NCClose(l), kMgErrNone);
}

// Clients that keep coming while nobody waits on the listener: the first 16
// wait for the waits to come, in the order they came; the ones after them
// are closed at once.
TEST_P(NCProviderTest, ClientsBeyondWhatAListenerHoldsForItsWaitsAreClosedAtOnce) {
    constexpr int32 kHeld = 16;
    uInt16 port = 0;
    const uInt32 l = Listen(&port);
    std::vector<int> clients;
    for (int32 i = 0; i < kHeld + 3; ++i) {
        SCOPED_TRACE(i);
        const int fd = RawConnect(port);
        mRaw.push_back(fd);
        clients.push_back(fd);
        if (i < kHeld) {
            ASSERT_TRUE(PumpUntil([&] { return WaitingInListener(l) == i + 1; }));
        } else {
            ASSERT_TRUE(PumpUntil([&] { return PeerClosed(fd) || WaitingInListener(l) > kHeld; }));
            EXPECT_TRUE(PeerClosed(fd));
            EXPECT_EQ(WaitingInListener(l), kHeld);
        }
    }
    Completions c;
    for (int32 i = 0; i < kHeld; ++i) {
        SCOPED_TRACE(i);
        uInt32 conn = 0;
        NCAddr from{};
        ASSERT_EQ(NCWaitOnListen(l, 0, Completions::Callback, c.Data(), &conn, &from), kMgErrNone);
        EXPECT_EQ(NCAddrGetPort(&from), LocalPortOf(clients[size_t(i)]));
        EXPECT_FALSE(PeerClosed(clients[size_t(i)]));
        EXPECT_EQ(NCClose(conn), kMgErrNone);
    }
    EXPECT_EQ(c.Count(), 0u);
    EXPECT_EQ(NCClose(l), kMgErrNone);
}

// A name look-up still waiting for its name server when the layer ends
// (the look-up thread of the TCP primitives may not have been stopped
// first): the look-up lock it holds stays whole, and it answers with the
// address as text.
std::promise<void>* gLookUpEntered = nullptr;
std::shared_future<void>* gLookUpRelease = nullptr;
QXHostEnt* NC_SOCKAPI HeldLookUp(const char*, int32, int32) {
    gLookUpEntered->set_value();
    gLookUpRelease->wait_for(std::chrono::milliseconds(kWaitMs));
    return nullptr; // no name for it
}

TEST_F(NCTest, TheLayerEndsWhileANameLookUpWaitsForItsNameServer) {
    std::promise<void> entered, release;
    std::shared_future<void> released = release.get_future().share();
    gLookUpEntered = &entered;
    gLookUpRelease = &released;
    qxtest::SeamOverride<NCWinSockSeams> seam(gNCWinSockSeams);
    NCWinSockSeams table = gNCWinSockSeams.Now();
    table.gethostbyaddr = &HeldLookUp;
    seam.Use(table);
    uChar text[256] = {};
    MgErr err = -1;
    std::thread lookUp([&] { err = NCIPToStr2(kLoopback, text, 0); });
    const bool in = entered.get_future().wait_for(std::chrono::milliseconds(kWaitMs)) == std::future_status::ready;
    EXPECT_TRUE(in);
    NCExit(); // freed the look-up lock under the look-up before
    release.set_value();
    lookUp.join();
    seam.Restore();
    EXPECT_EQ(err, kMgErrNone);
    EXPECT_EQ(P(text), "127.0.0.1");
}

// A name look-up that comes after the layer has ended (the TCP primitives'
// look-up thread finishing late) finds it not started, and keeps nothing:
// the layer starts again in the same process, and serves.
TEST_F(NCTest, TheLayerStartsAgainAfterANameLookUpThatCameAfterItsEnd) {
    NCExit();
    uChar text[256] = {};
    MgErr err = -1;
    std::thread late([&] { err = NCIPToStr2(kLoopback, text, 0); });
    late.join();
    EXPECT_EQ(err, kMgErrMemFull);
    EXPECT_EQ(NCStartState(), 0); // -1 before
    ASSERT_EQ(NCPollInit(), kMgErrNone);
    ASSERT_EQ(NCInit(), kMgErrNone); // 2 for ever before
    EXPECT_EQ(NCIPToStr2(kLoopback, text, 1), kMgErrNone);
    EXPECT_EQ(P(text), "127.0.0.1");
    int peer = -1;
    const uInt32 conn = AcceptFromRaw(&peer);
    ASSERT_NE(conn, 0u);
    ASSERT_EQ(send(peer, "hi", 2, 0), 2);
    uChar buf[2] = {};
    int32 len = 2;
    MgErr rerr = ReadWaited(conn, buf, &len, kNCReadStandard, kWaitMs);
    EXPECT_EQ(rerr, kMgErrNone);
    EXPECT_EQ(Text(buf, len), "hi");
    EXPECT_EQ(NCClose(conn), kMgErrNone);
}

// ---- Reads answered later when memory is full -----------------------------------------

// An accept whose answer the test holds: the real call is made, and its
// answer reaches the layer when the test lets it (until then, other reads
// of the layer go ahead, their answers taken in by the poll handler).
struct HeldAccept {
    decltype(NCWinSockSeams::acceptAhead) real = nullptr;
    void (*done)(void*, int32, int32, const QXSockAddr*, int32) = nullptr;
    void* context = nullptr;
    int32 result = 0, error = 0, peerLen = 0;
    QXSockAddr peer[2] = {};
    std::atomic<bool> answered{false};
};
HeldAccept* gHeldAccept = nullptr;

void HeldAcceptDone(void*, int32 result, int32 error, const QXSockAddr* peer, int32 peerLen) {
    HeldAccept& h = *gHeldAccept;
    h.result = result;
    h.error = error;
    h.peerLen = peer ? std::min(peerLen, int32(sizeof(h.peer))) : 0;
    if (h.peerLen > 0) std::memcpy(h.peer, peer, size_t(h.peerLen));
    h.answered.store(true);
}

int32 NC_SOCKAPI HeldAcceptAhead(QXSocket s, QXSockAddr* addr, int32* addrlen,
                                 void (*done)(void*, int32, int32, const QXSockAddr*, int32), void* context) {
    HeldAccept& h = *gHeldAccept;
    if (h.done) return h.real(s, addr, addrlen, done, context); // only the first is held
    const int32 rc = h.real(s, addr, addrlen, &HeldAcceptDone, context);
    if (rc == kNCAcceptAheadPending) {
        h.done = done;
        h.context = context;
    }
    return rc;
}

class NCProxyTest : public ::testing::Test, protected NCLayer {
protected:
    void SetUp() override { ASSERT_NO_FATAL_FAILURE(StartLayer(Provider::kProxy)); }
    void TearDown() override {
        ::nc::SetAheadKeepFailures(0);
        StopLayer();
    }
};

// A read ahead's bytes that the connection's buffer cannot take (memory is
// full) wait for the next reads: every byte comes, in order, none is lost
// and the stream is not reported closed.
TEST_F(NCProxyTest, AReadAheadsBytesWaitWhenTheBufferCannotGrow) {
    // Another connection's read waits, and a listener's accept is on its
    // way (held): the connection's reads go ahead.
    StandingRead standing;
    ASSERT_NO_FATAL_FAILURE(StartStandingRead(&standing));
    int peer = -1;
    const uInt32 conn = AcceptFromRaw(&peer);
    ASSERT_NE(conn, 0u);
    uInt16 port = 0;
    const uInt32 l = Listen(&port);
    mRaw.push_back(RawConnect(port));
    HeldAccept held;
    gHeldAccept = &held;
    qxtest::SeamOverride<NCWinSockSeams> seam(gNCWinSockSeams);
    NCWinSockSeams table = gNCWinSockSeams.Now();
    held.real = table.acceptAhead;
    ASSERT_NE(held.real, nullptr);
    table.acceptAhead = &HeldAcceptAhead;
    seam.Use(table);
    Completions accepted;
    uInt32 none = 0;
    ASSERT_EQ(NCWaitOnListen(l, -1, Completions::Callback, accepted.Data(), &none, nullptr), kNCErrPending);
    ASSERT_TRUE(PumpUntil([&] { return held.answered.load(); }));

    ::nc::SetAheadKeepFailures(1);
    const std::string first = "ab\r\ncd\r\n";
    ASSERT_EQ(send(peer, first.data(), first.size(), 0), ssize_t(first.size()));
    struct Step {
        int32 mode;
        int32 len;
        const char* sendFirst;
        const char* want;
    };
    const Step steps[] = {
        {kNCReadLine, 100, "", "ab\r\n"},
        {kNCReadLine, 100, "", "cd\r\n"},
        {kNCReadStandard, 2, "ef", "ef"},
    };
    for (const Step& step : steps) {
        SCOPED_TRACE(step.want);
        if (*step.sendFirst) {
            ASSERT_EQ(send(peer, step.sendFirst, std::strlen(step.sendFirst), 0), 2);
        }
        uChar buf[100] = {};
        int32 len = step.len;
        MgErr err = ReadWaited(conn, buf, &len, step.mode, kWaitMs);
        EXPECT_EQ(err, kMgErrNone);
        EXPECT_EQ(std::string(reinterpret_cast<char*>(buf), size_t(len)), step.want);
    }
    EXPECT_EQ(::nc::AheadKeepFailuresLeft(), 0) << "no read went ahead";

    // The held accept's answer reaches the layer: the wait takes its client.
    held.done(held.context, held.result, held.error, held.peerLen > 0 ? held.peer : nullptr, held.peerLen);
    ASSERT_TRUE(PumpUntil([&] { return accepted.Count() == 1; }));
    EXPECT_EQ(accepted.At(0).evt.err, 0);
    seam.Restore();
    gHeldAccept = nullptr;
    if (accepted.At(0).evt.u.accept.newConn) {
        EXPECT_EQ(NCClose(accepted.At(0).evt.u.accept.newConn), 0);
    }
    EXPECT_EQ(NCClose(l), 0);
    EXPECT_EQ(NCClose(conn), 0);
    ASSERT_NO_FATAL_FAILURE(EndStandingRead(&standing));
}

// Another connection's work while an answer is held: "hi" written on b
// (its completion, if any, to writes) and a new datagram connection.
MgErr WriteHi(uInt32 b, Completions& writes) {
    uChar hi[] = {'h', 'i'};
    int32 len = 2;
    return NCWrite2(b, hi, &len, kWaitMs, Completions::Callback, writes.Data());
}

MgErr OpenDatagram(uInt32* conn) {
    NCAddr local = IPAddr(kLoopback, 0);
    return NCConnect2(&local, nullptr, nullptr, 0, 0, conn, 0);
}

// The "hi" written on a connection reached its peer.
void ExpectHiAt(int peer) {
    EXPECT_TRUE(WaitReadable(peer, 2));
    char got[2] = {};
    EXPECT_EQ(recv(peer, got, 2, MSG_DONTWAIT), 2);
    EXPECT_EQ(std::string(got, 2), "hi");
}

// Cases over the proxied WinSock whose host side holds its answer to a
// request the test names.
class NCHeldReplyTest : public ::testing::Test, protected NCLayer {
protected:
    void SetUp() override { ASSERT_NO_FATAL_FAILURE(StartLayer(Provider::kProxy, host)); }
    void TearDown() override {
        host->LetGo();
        StopLayer();
    }
    std::shared_ptr<qxtest::HeldReplyHost> host = std::make_shared<qxtest::HeldReplyHost>();

    // The watcher of a call that the poll handler makes on the test's own
    // thread: once the host side holds the call's answer (within heldMs),
    // work runs on a thread of its own (*others), and the answer goes when
    // done() holds or after 5 s (*inTime says which).
    std::thread WatchHeld(std::thread* others, std::function<void()> work, std::function<bool()> done,
                          std::atomic<bool>* inTime, int heldMs = kWaitMs) {
        return std::thread([this, others, work = std::move(work), done = std::move(done), inTime, heldMs] {
            if (!host->WaitHeld(heldMs)) return;
            *others = std::thread(work);
            *inTime = qxtest::WaitUntil(done, 5000);
            host->LetGo();
        });
    }
};

// A close whose closesocket the host side is slow to answer holds up no
// other thread: while it waits, the closed listener or datagram connection
// answers as closed at once, a write on another connection reaches its peer
// and a new connection is opened. The close returns once its answer has
// come. (A stream connection's socket is closed by the send thread.)
TEST_F(NCHeldReplyTest, ACloseWaitingForTheHostSideHoldsUpNoOtherConnection) {
    int peer = -1;
    const uInt32 b = AcceptFromRaw(&peer);
    ASSERT_NE(b, 0u);
    uInt16 port = 0;
    const uInt32 l = Listen(&port);
    for (const bool datagram : {false, true}) {
        SCOPED_TRACE(datagram ? "datagram connection" : "listener");
        uInt32 a = 0;
        NCAddr local = IPAddr(kLoopback, 0);
        if (datagram) {
            ASSERT_EQ(NCConnect2(&local, nullptr, nullptr, 0, 0, &a, 0), 0);
        } else {
            ASSERT_EQ(NCCreateListener2(&local, &a, 0, nullptr), 0);
        }
        // Its own closesocket, not one the send thread makes for a stream
        // closed before.
        const int32 number = SocketOf(a);
        ASSERT_NE(number, -1);
        host->Arm(kRTProxyReqCloseSocket, [number](const hostproxy::Request& q) { return q.Int(0) == number; });
        std::atomic<bool> closed{false};
        std::atomic<MgErr> closeErr{kMgErrArg};
        std::atomic<bool> othersDone{false};
        Bool32 isConn = 1;
        MgErr writeErr = kMgErrArg, connectErr = kMgErrArg;
        uInt32 opened = 0;
        Completions writes, connects;
        std::thread closer, other;
        // However the case ends, the answer goes and both threads are
        // waited for.
        qxtest::LetGoAndJoin finish{*host, {&closer, &other}};
        closer = std::thread([&] {
            closeErr = NCClose(a);
            closed = true;
        });
        ASSERT_TRUE(host->WaitHeld()) << "the close's closesocket never reached the host side";

        other = std::thread([&] {
            isConn = NCIsConn(a);
            writeErr = WriteHi(b, writes);
            NCAddr remote = IPAddr(kLoopback, port);
            connectErr = NCConnect2(nullptr, &remote, Completions::Callback, connects.Data(), kWaitMs, &opened, 0);
            othersDone = true;
        });
        EXPECT_TRUE(qxtest::WaitUntil([&] { return othersDone.load(); }, 5000))
            << "another connection's write and a new connection waited for the close";
        EXPECT_FALSE(closed.load()) << "the close came back before the host side answered it";
        host->LetGo();
        other.join();
        closer.join();
        EXPECT_EQ(closeErr.load(), 0);
        EXPECT_EQ(isConn, 0) << "the closed record still answered as a connection";
        EXPECT_EQ(writeErr, 0);
        ExpectHiAt(peer);
        ASSERT_TRUE(connectErr == 0 || connectErr == kNCErrPending) << connectErr;
        if (connectErr == kNCErrPending) {
            ASSERT_TRUE(PumpUntil([&] { return connects.Count() == 1; }));
            EXPECT_EQ(connects.At(0).evt.err, 0);
        }
        EXPECT_NE(opened, 0u);
        if (opened) {
            EXPECT_EQ(NCClose(opened), 0);
        }
    }
    EXPECT_EQ(NCClose(b), 0);
    EXPECT_EQ(NCClose(l), 0);
}

// An open whose socket call the host side is slow to answer (the socket
// itself, a listener's bind, port look-up or listen, a connection's connect,
// a datagram connection's bind) holds up no other thread: while it waits, a
// write on another connection reaches its peer and another connection is
// opened. The open then completes as before, with a working refnum.
TEST_F(NCHeldReplyTest, AnOpenWaitingForTheHostSideHoldsUpNoOtherConnection) {
    enum class Open { kListener, kStream, kDatagram };
    struct Case {
        const char* name;
        Open open;
        uint32_t held;
    };
    const Case cases[] = {
        {"a listener's socket", Open::kListener, kRTProxyReqSocket},
        {"a listener's bind", Open::kListener, kRTProxyReqBind},
        {"a listener's port", Open::kListener, kRTProxyReqGetSockName},
        {"a listener's listen", Open::kListener, kRTProxyReqListen},
        {"a connection's socket", Open::kStream, kRTProxyReqSocket},
        {"a connection's connect", Open::kStream, kRTProxyReqConnect},
        {"a datagram connection's bind", Open::kDatagram, kRTProxyReqBind},
    };
    int peer = -1;
    const uInt32 b = AcceptFromRaw(&peer);
    ASSERT_NE(b, 0u);
    uInt16 port = 0;
    const uInt32 l = Listen(&port);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        host->Arm(c.held);
        std::atomic<bool> opened{false};
        std::atomic<MgErr> openErr{kMgErrArg};
        std::atomic<uInt32> conn{0};
        std::atomic<uInt16> listenerPort{0};
        std::atomic<bool> othersDone{false};
        MgErr writeErr = kMgErrArg, otherErr = kMgErrArg;
        uInt32 other = 0;
        Completions connects, writes;
        std::thread opener, others;
        qxtest::LetGoAndJoin finish{*host, {&opener, &others}};
        opener = std::thread([&] {
            uInt32 a = 0;
            MgErr err = kMgErrArg;
            NCAddr local = IPAddr(kLoopback, 0);
            if (c.open == Open::kListener) {
                uInt16 p = 0;
                err = NCCreateListener2(&local, &a, 0, &p);
                listenerPort = p;
            } else if (c.open == Open::kStream) {
                NCAddr remote = IPAddr(kLoopback, port);
                err = NCConnect2(nullptr, &remote, Completions::Callback, connects.Data(), kWaitMs, &a, 0);
            } else {
                err = NCConnect2(&local, nullptr, nullptr, 0, 0, &a, 0);
            }
            conn = a;
            openErr = err;
            opened = true;
        });
        ASSERT_TRUE(host->WaitHeld()) << "the open's call never reached the host side";
        others = std::thread([&] {
            writeErr = WriteHi(b, writes);
            otherErr = OpenDatagram(&other);
            othersDone = true;
        });
        EXPECT_TRUE(qxtest::WaitUntil([&] { return othersDone.load(); }, 5000))
            << "another connection's write and a new connection waited for the open";
        EXPECT_FALSE(opened.load()) << "the open came back before the host side answered it";
        host->LetGo();
        others.join();
        opener.join();
        EXPECT_EQ(writeErr, 0);
        ExpectHiAt(peer);
        EXPECT_EQ(otherErr, 0);
        if (other) {
            EXPECT_EQ(NCClose(other), 0);
        }
        const uInt32 a = conn.load();
        if (c.open == Open::kStream) {
            ASSERT_TRUE(openErr.load() == 0 || openErr.load() == kNCErrPending) << openErr.load();
            if (openErr.load() == kNCErrPending) {
                ASSERT_TRUE(PumpUntil([&] { return connects.Count() == 1; }));
                EXPECT_EQ(connects.At(0).evt.err, 0);
            }
        } else {
            EXPECT_EQ(openErr.load(), 0);
        }
        ASSERT_NE(a, 0u);
        EXPECT_NE(SocketOf(a), -1);
        if (c.open == Open::kListener) {
            // The listener takes a client: it listens, and is watched.
            EXPECT_NE(listenerPort.load(), 0);
            uInt32 client = 0;
            Completions clientConnects;
            NCAddr remote = IPAddr(kLoopback, listenerPort.load());
            const MgErr ce =
                NCConnect2(nullptr, &remote, Completions::Callback, clientConnects.Data(), kWaitMs, &client, 0);
            EXPECT_TRUE(ce == 0 || ce == kNCErrPending) << ce;
            uInt32 accepted = 0;
            EXPECT_EQ(AcceptWaited(a, &accepted, nullptr, kWaitMs), 0);
            EXPECT_NE(accepted, 0u);
            if (accepted) {
                EXPECT_EQ(NCClose(accepted), 0);
            }
            if (ce == kNCErrPending) PumpUntil([&] { return clientConnects.Count() == 1; });
            if (client) {
                EXPECT_EQ(NCClose(client), 0);
            }
        }
        EXPECT_EQ(NCClose(a), 0);
    }
    EXPECT_EQ(NCClose(b), 0);
    EXPECT_EQ(NCClose(l), 0);
}

// The accept of a listener's client, which the poll handler makes at once
// when nothing else is on its way, waits for the host side with the lock let
// go: another thread's write and open go on meanwhile, and the waiting
// accept then takes the client. A listener closed while its accept waits
// leaves no client open: the accepted connection is closed once the answer
// has come.
TEST_F(NCHeldReplyTest, AnAcceptWaitingForTheHostSideHoldsUpNoOtherConnection) {
    int peer = -1;
    const uInt32 b = AcceptFromRaw(&peer);
    ASSERT_NE(b, 0u);
    for (const bool closeListener : {false, true}) {
        SCOPED_TRACE(closeListener ? "the listener closed meanwhile" : "the listener kept");
        uInt16 port = 0;
        const uInt32 l = Listen(&port);
        ASSERT_NE(l, 0u);
        Completions accepts, writes;
        uInt32 conn = 0;
        NCAddr from{};
        ASSERT_EQ(NCWaitOnListen(l, kWaitMs, Completions::Callback, accepts.Data(), &conn, &from), kNCErrPending);
        host->Arm(kRTProxyReqAccept);
        std::atomic<bool> othersDone{false}, inTime{false};
        std::atomic<MgErr> writeErr{kMgErrArg}, otherErr{kMgErrArg}, closeErr{kMgErrArg};
        std::atomic<uInt32> other{0};
        std::thread watcher, others;
        qxtest::LetGoAndJoin finish{*host, {&watcher, &others}};
        // The poll handler runs on this thread and waits in the accept: a
        // thread of the test lets the answer go once the others are done
        // (or have waited too long).
        watcher = WatchHeld(
            &others,
            [&] {
                writeErr = WriteHi(b, writes);
                uInt32 o = 0;
                otherErr = OpenDatagram(&o);
                other = o;
                if (closeListener) closeErr = NCClose(l);
                othersDone = true;
            },
            [&] { return othersDone.load(); }, &inTime);
        const int client = RawConnect(port);
        mRaw.push_back(client);
        if (closeListener) {
            PumpUntil([&] { return othersDone.load(); }, 15000);
        } else {
            EXPECT_TRUE(PumpUntil([&] { return accepts.Count() == 1; }, 15000));
        }
        watcher.join();
        if (others.joinable()) others.join();
        EXPECT_TRUE(host->WaitHeld(0) || othersDone.load()) << "the accept never reached the host side";
        EXPECT_TRUE(inTime.load()) << "another connection's write and a new connection waited for the accept";
        EXPECT_EQ(writeErr.load(), 0);
        ExpectHiAt(peer);
        EXPECT_EQ(otherErr.load(), 0);
        if (other.load()) {
            EXPECT_EQ(NCClose(other.load()), 0);
        }
        if (closeListener) {
            EXPECT_EQ(closeErr.load(), 0);
            ASSERT_TRUE(PumpUntil([&] { return accepts.Count() == 1; }));
            EXPECT_EQ(accepts.At(0).evt.err, kNCErrClosed);
            // The connection the held accept took is closed, not left open.
            EXPECT_TRUE(qxtest::WaitUntil([&] { return PeerClosed(client); }, kWaitMs))
                << "the client of a closed listener stays connected";
        } else if (accepts.Count() == 1) {
            EXPECT_EQ(accepts.At(0).evt.err, 0);
            const uInt32 c = accepts.At(0).evt.u.accept.newConn;
            EXPECT_NE(c, 0u);
            if (c) {
                EXPECT_EQ(NCClose(c), 0);
            }
            EXPECT_EQ(NCClose(l), 0);
        }
    }
    EXPECT_EQ(NCClose(b), 0);
}

// A read, write, datagram send or receive, shutdown or socket option made at
// once, whose call the host side is slow to answer, holds up no other
// connection: another thread's write reaches its peer and a new connection
// opens meanwhile; the held call then completes with its own result.
TEST_F(NCHeldReplyTest, ACallMadeAtOnceWaitingForTheHostSideHoldsUpNoOtherConnection) {
    enum class Kind { kRead, kWrite, kDatagramSend, kDatagramReceive, kShutdown, kNoDelay };
    struct Case {
        const char* name;
        Kind kind;
        uint32_t held;
    };
    const Case cases[] = {
        {"a stream read", Kind::kRead, kRTProxyReqRecv},
        {"a stream write", Kind::kWrite, kRTProxyReqSend},
        {"a datagram send", Kind::kDatagramSend, kRTProxyReqSendTo},
        {"a datagram receive", Kind::kDatagramReceive, kRTProxyReqRecvFrom},
        {"a shutdown", Kind::kShutdown, kRTProxyReqShutdown},
        {"the nodelay option", Kind::kNoDelay, kRTProxyReqSetSockOpt},
    };
    int peerB = -1;
    const uInt32 b = AcceptFromRaw(&peerB);
    ASSERT_NE(b, 0u);
    struct QueueLimit {
        ~QueueLimit() { ::nc::SetSendQueueLimit(::nc::kNCSendQueueDefault); }
    } restoreLimit;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const bool datagram = c.kind == Kind::kDatagramSend || c.kind == Kind::kDatagramReceive;
        // The shutdown is the caller's only when the send thread does not
        // queue the connection's writes.
        ::nc::SetSendQueueLimit(c.kind == Kind::kShutdown ? 0 : ::nc::kNCSendQueueDefault);
        int peer = -1;
        uInt32 a = 0;
        int udp = -1;
        if (datagram) {
            NCAddr local = IPAddr(kLoopback, 0);
            ASSERT_EQ(NCConnect2(&local, nullptr, nullptr, 0, 0, &a, 0), 0);
            udp = socket(AF_INET, SOCK_DGRAM, 0);
            ASSERT_GE(udp, 0);
            mRaw.push_back(udp);
            sockaddr_in sa{};
            sa.sin_family = AF_INET;
            sa.sin_addr.s_addr = htonl(kLoopback);
            ASSERT_EQ(bind(udp, reinterpret_cast<sockaddr*>(&sa), sizeof(sa)), 0);
        } else {
            a = AcceptFromRaw(&peer);
        }
        ASSERT_NE(a, 0u);
        // What the held call finds waiting.
        if (c.kind == Kind::kRead) {
            ASSERT_EQ(send(peer, "hi", 2, 0), 2);
            ASSERT_TRUE(PumpUntil([&] { return QXNCInputWaiting(a); }));
        } else if (c.kind == Kind::kDatagramReceive) {
            sockaddr_in to{};
            to.sin_family = AF_INET;
            to.sin_addr.s_addr = htonl(kLoopback);
            to.sin_port = htons(PortOf(a));
            ASSERT_EQ(sendto(udp, "hi", 2, 0, reinterpret_cast<sockaddr*>(&to), sizeof(to)), 2);
            const NCRec* rec = NConnInfo(a);
            ASSERT_NE(rec, nullptr);
            ASSERT_TRUE(PumpUntil([&] {
                QXFdSet set{};
                set.fd_count = 1;
                set.fd_array[0] = QXSocket(rec->socket);
                const QXTimeVal now{0, 0};
                return rec->funcs.select(1, &set, nullptr, nullptr, &now) == 1;
            }));
        }
        const int32 number = SocketOf(a);
        ASSERT_NE(number, -1);
        host->Arm(c.held, [number](const hostproxy::Request& q) { return q.Int(0) == number; });
        std::atomic<bool> callDone{false}, othersDone{false};
        std::atomic<MgErr> callErr{kMgErrArg};
        std::atomic<int32> callLen{-1};
        uChar got[8] = {};
        MgErr writeErr = kMgErrArg, openErr = kMgErrArg;
        Completions calls, writes;
        std::thread caller, others;
        qxtest::LetGoAndJoin finish{*host, {&caller, &others}};
        caller = std::thread([&] {
            MgErr err = kMgErrArg;
            int32 len = 2;
            uChar hi[] = {'h', 'i'};
            switch (c.kind) {
            case Kind::kRead:
                err = NCRead2(a, got, &len, kWaitMs, Completions::Callback, calls.Data(), kNCReadStandard);
                break;
            case Kind::kWrite:
                err = NCWrite2(a, hi, &len, kWaitMs, Completions::Callback, calls.Data());
                break;
            case Kind::kDatagramSend: {
                NCAddr to = IPAddr(kLoopback, LocalPortOf(udp));
                err = NCWriteTo(a, hi, 2, 0, 0, 0, &to);
                break;
            }
            case Kind::kDatagramReceive: {
                NCAddr from{};
                err = NCReadFrom(a, got, &len, kWaitMs, Completions::Callback, calls.Data(), &from);
                break;
            }
            case Kind::kShutdown:
                err = NCShutdownSend(a);
                break;
            case Kind::kNoDelay: {
                int32 on = 1;
                err = NCSetOption(a, 0, &on);
                break;
            }
            }
            callLen = len;
            callErr = err;
            callDone = true;
        });
        ASSERT_TRUE(host->WaitHeld()) << "the call never reached the host side";
        others = std::thread([&] {
            writeErr = WriteHi(b, writes);
            uInt32 o = 0;
            openErr = OpenDatagram(&o);
            if (o) NCClose(o);
            othersDone = true;
        });
        EXPECT_TRUE(qxtest::WaitUntil([&] { return othersDone.load(); }, 5000))
            << "another connection's write and a new connection waited for the held call";
        EXPECT_FALSE(callDone.load()) << "the call came back before the host side answered it";
        host->LetGo();
        others.join();
        caller.join();
        EXPECT_EQ(writeErr, 0);
        EXPECT_EQ(openErr, 0);
        ExpectHiAt(peerB);
        EXPECT_EQ(callErr.load(), 0);
        switch (c.kind) {
        case Kind::kRead:
        case Kind::kDatagramReceive:
            EXPECT_EQ(callLen.load(), 2);
            EXPECT_EQ(Text(got, 2), "hi");
            break;
        case Kind::kWrite: {
            EXPECT_EQ(callLen.load(), 2);
            char in[2] = {};
            EXPECT_TRUE(WaitReadable(peer, 2));
            EXPECT_EQ(recv(peer, in, 2, MSG_DONTWAIT), 2);
            EXPECT_EQ(std::string(in, 2), "hi");
            break;
        }
        case Kind::kDatagramSend: {
            char in[4] = {};
            EXPECT_TRUE(WaitReadable(udp, 2));
            EXPECT_EQ(recv(udp, in, sizeof(in), MSG_DONTWAIT), 2);
            break;
        }
        case Kind::kShutdown:
            EXPECT_TRUE(qxtest::WaitUntil([&] { return PeerClosed(peer); }, kWaitMs)) << "the peer saw no end";
            break;
        case Kind::kNoDelay:
            break;
        }
        EXPECT_EQ(calls.Count(), 0) << "a call answered at once also completed";
        EXPECT_EQ(NCClose(a), 0);
    }
    EXPECT_EQ(NCClose(b), 0);
}

// A connect's finish asks the socket for its peer (which proves the
// connection) with the lock let go: while the host side holds that answer,
// another thread's write and open go on; the connect then completes.
TEST_F(NCHeldReplyTest, AConnectsFinishWaitingForTheHostSideHoldsUpNoOtherConnection) {
    int peer = -1;
    const uInt32 b = AcceptFromRaw(&peer);
    ASSERT_NE(b, 0u);
    uInt16 port = 0;
    const uInt32 l = Listen(&port);
    ASSERT_NE(l, 0u);
    host->Arm(kRTProxyReqGetPeerName);
    Completions connects, writes;
    std::atomic<bool> othersDone{false}, inTime{false};
    std::atomic<MgErr> writeErr{kMgErrArg}, otherErr{kMgErrArg};
    std::thread watcher, others;
    qxtest::LetGoAndJoin finish{*host, {&watcher, &others}};
    // The poll handler finishes the connect on this thread and waits there:
    // a thread of the test lets the answer go once the others are done (or
    // have waited too long).
    watcher = WatchHeld(
        &others,
        [&] {
            writeErr = WriteHi(b, writes);
            uInt32 o = 0;
            otherErr = OpenDatagram(&o);
            if (o) NCClose(o);
            othersDone = true;
        },
        [&] { return othersDone.load(); }, &inTime);
    NCAddr remote = IPAddr(kLoopback, port);
    uInt32 a = 0;
    const MgErr err = NCConnect2(nullptr, &remote, Completions::Callback, connects.Data(), kWaitMs, &a, 0);
    ASSERT_TRUE(err == kNCErrPending || err == 0) << err;
    if (err == kNCErrPending) {
        EXPECT_TRUE(PumpUntil([&] { return connects.Count() == 1; }, 15000));
    }
    watcher.join();
    if (others.joinable()) others.join();
    EXPECT_TRUE(othersDone.load()) << "the connect's finish never asked the host side";
    EXPECT_TRUE(inTime.load()) << "another connection's write and a new connection waited for the connect's finish";
    EXPECT_EQ(writeErr.load(), 0);
    EXPECT_EQ(otherErr.load(), 0);
    EXPECT_TRUE(WaitReadable(peer, 2));
    if (connects.Count() == 1) {
        EXPECT_EQ(connects.At(0).evt.err, 0);
    }
    if (a) {
        EXPECT_EQ(NCClose(a), 0);
    }
    EXPECT_EQ(NCClose(l), 0);
    EXPECT_EQ(NCClose(b), 0);
}

// While one thread's read or write of a connection waits for the host side,
// another thread's of the same direction waits behind it: two writes reach
// the peer in the order called, two reads take the bytes in order. A close
// meanwhile returns at once; the held call then reports its own result, and
// only to its caller (no completion), and the peer sees the connection end.
TEST_F(NCHeldReplyTest, ReadsAndWritesOfAConnectionStayInOrderAndACloseMeanwhileEndsIt) {
    // Waits for a call's result: at once, or through its completion.
    const auto result = [&](MgErr err, int32 len, Completions& c, int32* done) {
        if (err == kNCErrPending) {
            EXPECT_TRUE(PumpUntil([&] { return c.Count() == 1; }));
            if (c.Count() != 1) return err;
            *done = c.At(0).evt.u.io.done;
            return MgErr(c.At(0).evt.err);
        }
        *done = len;
        return err;
    };
    {
        SCOPED_TRACE("two writes");
        int peer = -1;
        const uInt32 a = AcceptFromRaw(&peer);
        ASSERT_NE(a, 0u);
        const int32 number = SocketOf(a);
        host->Arm(kRTProxyReqSend, [number](const hostproxy::Request& q) { return q.Int(0) == number; });
        std::atomic<MgErr> e1{kMgErrArg}, e2{kMgErrArg};
        std::atomic<bool> second{false};
        Completions c1, c2;
        std::thread t1, t2;
        qxtest::LetGoAndJoin finish{*host, {&t1, &t2}};
        t1 = std::thread([&] {
            uChar text[] = {'f', 'i', 'r', 's', 't'};
            int32 len = 5;
            e1 = NCWrite2(a, text, &len, kWaitMs, Completions::Callback, c1.Data());
        });
        ASSERT_TRUE(host->WaitHeld());
        t2 = std::thread([&] {
            uChar text[] = {'s', 'e', 'c', 'o', 'n', 'd'};
            int32 len = 6;
            e2 = NCWrite2(a, text, &len, kWaitMs, Completions::Callback, c2.Data());
            second = true;
        });
        EXPECT_FALSE(qxtest::WaitUntil([&] { return second.load(); }, 300)) << "the second write passed the first";
        host->LetGo();
        t1.join();
        t2.join();
        EXPECT_EQ(e1.load(), 0);
        EXPECT_EQ(e2.load(), 0);
        EXPECT_TRUE(WaitReadable(peer, 11));
        char in[16] = {};
        EXPECT_EQ(recv(peer, in, sizeof(in), MSG_DONTWAIT), 11);
        EXPECT_EQ(std::string(in, 11), "firstsecond");
        EXPECT_EQ(NCClose(a), 0);
    }
    {
        SCOPED_TRACE("two reads");
        int peer = -1;
        const uInt32 a = AcceptFromRaw(&peer);
        ASSERT_NE(a, 0u);
        ASSERT_EQ(send(peer, "abcdef", 6, 0), 6);
        ASSERT_TRUE(PumpUntil([&] { return QXNCInputWaiting(a); }));
        const int32 number = SocketOf(a);
        host->Arm(kRTProxyReqRecv, [number](const hostproxy::Request& q) { return q.Int(0) == number; });
        std::atomic<MgErr> e1{kMgErrArg}, e2{kMgErrArg};
        std::atomic<int32> n1{0}, n2{0};
        std::atomic<bool> second{false};
        uChar b1[3] = {}, b2[3] = {};
        Completions c1, c2;
        std::thread t1, t2;
        qxtest::LetGoAndJoin finish{*host, {&t1, &t2}};
        t1 = std::thread([&] {
            int32 len = 3;
            e1 = NCRead2(a, b1, &len, kWaitMs, Completions::Callback, c1.Data(), kNCReadStandard);
            n1 = len;
        });
        ASSERT_TRUE(host->WaitHeld());
        t2 = std::thread([&] {
            int32 len = 3;
            e2 = NCRead2(a, b2, &len, kWaitMs, Completions::Callback, c2.Data(), kNCReadStandard);
            n2 = len;
            second = true;
        });
        EXPECT_FALSE(qxtest::WaitUntil([&] { return second.load(); }, 300)) << "the second read passed the first";
        host->LetGo();
        t1.join();
        t2.join();
        int32 d1 = 0, d2 = 0;
        EXPECT_EQ(result(e1.load(), n1.load(), c1, &d1), 0);
        EXPECT_EQ(result(e2.load(), n2.load(), c2, &d2), 0);
        EXPECT_EQ(Text(b1, d1) + Text(b2, d2), "abcdef");
        EXPECT_EQ(NCClose(a), 0);
    }
    for (const bool write : {false, true}) {
        SCOPED_TRACE(write ? "a close during a held write" : "a close during a held read");
        int peer = -1;
        const uInt32 a = AcceptFromRaw(&peer);
        ASSERT_NE(a, 0u);
        if (!write) {
            ASSERT_EQ(send(peer, "hi", 2, 0), 2);
            ASSERT_TRUE(PumpUntil([&] { return QXNCInputWaiting(a); }));
        }
        const int32 number = SocketOf(a);
        host->Arm(write ? kRTProxyReqSend : kRTProxyReqRecv,
                  [number](const hostproxy::Request& q) { return q.Int(0) == number; });
        std::atomic<MgErr> err{kMgErrArg};
        std::atomic<int32> n{0};
        std::atomic<bool> done{false};
        uChar buf[2] = {'h', 'i'};
        Completions c;
        std::thread t;
        qxtest::LetGoAndJoin finish{*host, {&t}};
        t = std::thread([&] {
            int32 len = 2;
            err = write ? NCWrite2(a, buf, &len, kWaitMs, Completions::Callback, c.Data())
                        : NCRead2(a, buf, &len, kWaitMs, Completions::Callback, c.Data(), kNCReadStandard);
            n = len;
            done = true;
        });
        ASSERT_TRUE(host->WaitHeld());
        EXPECT_EQ(NCClose(a), 0);
        EXPECT_EQ(NCIsConn(a), 0);
        EXPECT_FALSE(done.load()) << "the call came back before the host side answered it";
        host->LetGo();
        t.join();
        EXPECT_EQ(err.load(), 0);
        EXPECT_EQ(n.load(), 2);
        EXPECT_EQ(Text(buf, 2), "hi");
        if (write) {
            EXPECT_TRUE(WaitReadable(peer, 2));
            char in[2] = {};
            EXPECT_EQ(recv(peer, in, 2, MSG_DONTWAIT), 2);
        }
        EXPECT_TRUE(qxtest::WaitUntil([&] { return PeerClosed(peer); }, kWaitMs)) << "the connection stays open";
        PumpUntil([&] { return c.Count() > 0; }, 300);
        EXPECT_EQ(c.Count(), 0) << "the call's result was reported twice";
    }
}

// Another connection's work while a pending step waits at the host side,
// on a thread of its own: an immediate read of the two bytes b's peer sent
// and a write of two bytes to it; with closeMeanwhile, then the close of a,
// and once the step's completion is counted (completed), the step's caller
// lets its bytes go (letGo). Check() looks at what b's reader and peer got.
struct OtherConnectionWork {
    std::atomic<bool> done{false};
    std::atomic<MgErr> readErr{kMgErrArg}, writeErr{kMgErrArg}, closeErr{kMgErrArg};
    std::atomic<int32> readLen{0};
    uChar got[2] = {};
    Completions writes;

    void Run(uInt32 a, uInt32 b, bool closeMeanwhile, const std::function<bool()>& completed,
             const std::function<void()>& letGo) {
        int32 n = 2;
        readErr = NCRead2(b, got, &n, 0, nullptr, 0, kNCReadImmediate);
        readLen = n;
        writeErr = WriteHi(b, writes);
        if (closeMeanwhile) {
            closeErr = NCClose(a);
            // The close's completion is delivered by its entry: the step's
            // caller lets its bytes go.
            if (qxtest::WaitUntil(completed, kWaitMs)) letGo();
        }
        done = true;
    }

    void Check(int peerB) {
        EXPECT_EQ(readErr.load(), 0);
        EXPECT_EQ(readLen.load(), 2);
        EXPECT_EQ(Text(got, 2), "hi");
        EXPECT_EQ(writeErr.load(), 0);
        ExpectHiAt(peerB);
    }
};

// A pending read's step, made by the poll handler, asks the socket with the
// lock let go: while the host side holds that answer, another thread reads
// another connection at once and writes to it. The read then completes with
// its bytes. A close of the connection meanwhile returns at once and ends
// the read with "closed"; the held answer, when it comes, finds nothing of
// the read (its buffer is gone by then) and no second completion.
TEST_F(NCHeldReplyTest, APendingReadsStepWaitingForTheHostSideHoldsUpNoOtherConnection) {
    int peerB = -1;
    const uInt32 b = AcceptFromRaw(&peerB);
    ASSERT_NE(b, 0u);
    for (const bool closeMeanwhile : {false, true}) {
        SCOPED_TRACE(closeMeanwhile ? "closed meanwhile" : "completed");
        int peer = -1;
        const uInt32 a = AcceptFromRaw(&peer);
        ASSERT_NE(a, 0u);
        // What b's read at once finds.
        ASSERT_EQ(send(peerB, "hi", 2, 0), 2);
        ASSERT_TRUE(PumpUntil([&] { return QXNCInputWaiting(b); }));
        auto buf = std::make_unique<uChar[]>(4);
        int32 len = 4;
        Completions reads;
        ASSERT_EQ(NCRead2(a, buf.get(), &len, kWaitMs, Completions::Callback, reads.Data(), kNCReadStandard),
                  kNCErrPending);
        const int32 number = SocketOf(a);
        host->Arm(kRTProxyReqRecv, [number](const hostproxy::Request& q) { return q.Int(0) == number; });
        std::atomic<bool> inTime{false};
        OtherConnectionWork other;
        std::thread watcher, others;
        qxtest::LetGoAndJoin finish{*host, {&watcher, &others}};
        // The poll handler makes the step on this thread and waits there:
        // a thread of the test lets the answer go once the others are done
        // (or have waited too long).
        watcher = WatchHeld(
            &others,
            [&] {
                other.Run(
                    a, b, closeMeanwhile, [&] { return reads.Count() == 1; }, [&] { buf.reset(); });
            },
            [&] { return other.done.load(); }, &inTime);
        ASSERT_EQ(send(peer, "abcd", 4, 0), 4);
        EXPECT_TRUE(PumpUntil([&] { return reads.Count() == 1 && other.done.load(); }, 15000));
        watcher.join();
        if (others.joinable()) others.join();
        EXPECT_TRUE(other.done.load()) << "the pending read's step never asked the host side";
        EXPECT_TRUE(inTime.load()) << "another connection's read and write waited for the pending read's step";
        other.Check(peerB);
        ASSERT_EQ(reads.Count(), 1u);
        const NCEvt done = reads.At(0).evt;
        if (closeMeanwhile) {
            EXPECT_EQ(other.closeErr.load(), 0);
            EXPECT_EQ(done.err, kNCErrClosed);
            EXPECT_EQ(buf, nullptr) << "the close's completion was not delivered by its entry";
            // The held answer comes: nothing more is reported.
            PumpUntil([&] { return reads.Count() > 1; }, 300);
            EXPECT_EQ(reads.Count(), 1u) << "the read completed twice";
            EXPECT_TRUE(qxtest::WaitUntil([&] { return PeerClosed(peer); }, kWaitMs)) << "the connection stays open";
        } else {
            EXPECT_EQ(done.err, 0);
            EXPECT_EQ(done.u.io.done, 4);
            EXPECT_EQ(Text(buf.get(), 4), "abcd");
            EXPECT_EQ(NCClose(a), 0);
        }
    }
    EXPECT_EQ(NCClose(b), 0);
}

// The same for a pending write's step (writes sent by their caller): while
// the host side holds the answer to its send, another thread reads another
// connection at once and writes to it. The write then completes and the
// peer gets every byte in order. A close meanwhile returns at once and ends
// the write with "closed"; its bytes are let go at once, and the held answer
// finds nothing of the write.
TEST_F(NCHeldReplyTest, APendingWritesStepWaitingForTheHostSideHoldsUpNoOtherConnection) {
    struct QueueLimit {
        ~QueueLimit() { ::nc::SetSendQueueLimit(::nc::kNCSendQueueDefault); }
    } restoreLimit;
    ::nc::SetSendQueueLimit(0);
    int peerB = -1;
    const uInt32 b = AcceptFromRaw(&peerB);
    ASSERT_NE(b, 0u);
    for (const bool closeMeanwhile : {false, true}) {
        SCOPED_TRACE(closeMeanwhile ? "closed meanwhile" : "completed");
        // A peer that takes little at a time: the write waits for room.
        uInt16 port = 0;
        const uInt32 l = Listen(&port);
        const int peer = SlowPeer(port);
        ASSERT_GE(peer, 0);
        mRaw.push_back(peer);
        uInt32 a = 0;
        AcceptWaited(l, &a, nullptr, kWaitMs);
        ASSERT_NE(a, 0u);
        EXPECT_EQ(NCClose(l), 0);
        ASSERT_EQ(send(peerB, "hi", 2, 0), 2);
        ASSERT_TRUE(PumpUntil([&] { return QXNCInputWaiting(b); }));
        auto data = std::make_unique<std::vector<uChar>>(4u << 20);
        for (size_t i = 0; i < data->size(); ++i)
            (*data)[i] = uChar((i * 29 + i / 32768) & 0xFF);
        const std::vector<uChar> sent = *data;
        Completions writes;
        int32 len = int32(data->size());
        ASSERT_EQ(NCWrite2(a, data->data(), &len, 4 * kWaitMs, Completions::Callback, writes.Data()), kNCErrPending);
        const int32 number = SocketOf(a);
        host->Arm(kRTProxyReqSend, [number](const hostproxy::Request& q) { return q.Int(0) == number; });
        std::atomic<bool> inTime{false}, stopReading{false};
        OtherConnectionWork other;
        std::vector<uChar> atPeer;
        bool ended = false;
        std::thread watcher, others, reader;
        qxtest::LetGoAndJoin finish{*host, {&watcher, &others, &reader}};
        struct StopReading {
            std::atomic<bool>& stop;
            ~StopReading() { stop = true; }
        } stopReader{stopReading};
        // The peer reads: room frees, and the poll handler's step sends more.
        reader = std::thread([&] {
            const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(6 * kWaitMs);
            std::vector<char> buf(65536);
            while (!stopReading && std::chrono::steady_clock::now() < end && atPeer.size() < sent.size()) {
                pollfd p{peer, POLLIN, 0};
                if (poll(&p, 1, 100) <= 0) continue;
                const ssize_t n = recv(peer, buf.data(), buf.size(), 0);
                if (n <= 0) {
                    ended = true;
                    return;
                }
                atPeer.insert(atPeer.end(), buf.begin(), buf.begin() + n);
            }
        });
        watcher = WatchHeld(
            &others,
            [&] {
                other.Run(
                    a, b, closeMeanwhile, [&] { return writes.Count() == 1; }, [&] { data.reset(); });
            },
            [&] { return other.done.load(); }, &inTime, 6 * kWaitMs);
        EXPECT_TRUE(PumpUntil([&] { return writes.Count() == 1 && other.done.load(); }, 6 * kWaitMs));
        watcher.join();
        if (others.joinable()) others.join();
        EXPECT_TRUE(other.done.load()) << "the pending write's step never asked the host side";
        EXPECT_TRUE(inTime.load()) << "another connection's read and write waited for the pending write's step";
        other.Check(peerB);
        ASSERT_EQ(writes.Count(), 1u);
        const NCEvt done = writes.At(0).evt;
        if (closeMeanwhile) {
            EXPECT_EQ(other.closeErr.load(), 0);
            EXPECT_EQ(done.err, kNCErrClosed);
            EXPECT_EQ(data, nullptr) << "the close's completion was not delivered by its entry";
            PumpUntil([&] { return writes.Count() > 1; }, 300);
            EXPECT_EQ(writes.Count(), 1u) << "the write completed twice";
            reader.join();
            EXPECT_TRUE(ended) << "the connection stays open";
            // What reached the peer is the start of the bytes, in order.
            ASSERT_LE(atPeer.size(), sent.size());
            EXPECT_TRUE(std::equal(atPeer.begin(), atPeer.end(), sent.begin()));
        } else {
            EXPECT_EQ(done.err, 0);
            EXPECT_EQ(done.u.io.done, int32(sent.size()));
            reader.join();
            ASSERT_EQ(atPeer.size(), sent.size());
            EXPECT_TRUE(atPeer == sent);
            EXPECT_EQ(NCClose(a), 0);
        }
    }
    EXPECT_EQ(NCClose(b), 0);
}

// Whether a connection may hold input its reader has not taken: nothing
// after the peer's silence; the peer's bytes once they are there, until a
// read has taken them; bytes given back; a read under way; the peer's end
// of the stream. Unknown connections and listeners answer "may".
TEST_P(NCProviderTest, InputWaitingSaysWhetherAnythingIsLeftUnread) {
    int peer = -1;
    const uInt32 conn = AcceptFromRaw(&peer);
    ASSERT_NE(conn, 0u);
    uInt16 port = 0;
    const uInt32 l = Listen(&port);
    EXPECT_TRUE(QXNCInputWaiting(conn + 1));
    EXPECT_TRUE(QXNCInputWaiting(l));
    EXPECT_FALSE(QXNCInputWaiting(conn));
    const auto readAll = [&](int32 want, const std::string& expect) {
        uChar buf[16] = {};
        int32 len = want;
        Completions r;
        MgErr err = NCRead2(conn, buf, &len, kWaitMs, Completions::Callback, r.Data(), kNCReadStandard);
        if (err == kNCErrPending) {
            EXPECT_TRUE(QXNCInputWaiting(conn)); // a read under way
            ASSERT_TRUE(PumpUntil([&] { return r.Count() == 1; }));
            err = r.At(0).evt.err;
            len = r.At(0).evt.u.io.done;
        }
        EXPECT_EQ(err, kMgErrNone);
        EXPECT_EQ(Text(buf, len), expect);
    };
    ASSERT_EQ(send(peer, "abc", 3, 0), 3);
    EXPECT_TRUE(PumpUntil([&] { return QXNCInputWaiting(conn); }));
    ASSERT_NO_FATAL_FAILURE(readAll(3, "abc"));
    EXPECT_TRUE(PumpUntil([&] { return !QXNCInputWaiting(conn); }));
    const uChar x[] = {'x'};
    ASSERT_TRUE(QXNCUnread(conn, x, 1));
    EXPECT_TRUE(QXNCInputWaiting(conn));
    ASSERT_NO_FATAL_FAILURE(readAll(1, "x"));
    EXPECT_FALSE(QXNCInputWaiting(conn));
    ASSERT_EQ(shutdown(peer, SHUT_WR), 0);
    EXPECT_TRUE(PumpUntil([&] { return QXNCInputWaiting(conn); }));
    EXPECT_EQ(NCClose(conn), kMgErrNone);
    EXPECT_TRUE(QXNCInputWaiting(conn));
    EXPECT_EQ(NCClose(l), kMgErrNone);
}

// Connections that asked for their reads to go ahead have a read's bytes
// brought by an answer taken in later, not by a round trip the caller waits
// for, while the server has others to serve: another such connection open,
// or a client waiting at such a listener. One alone reads at once. Every
// byte still comes, in order. Only connections whose reads can go ahead
// (the proxied WinSock's) may ask.
TEST_P(NCProviderTest, ConnectionsThatAskForReadsAheadGetTheirBytesLaterWhileOthersWait) {
    int peerA = -1, peerB = -1;
    const uInt32 a = AcceptFromRaw(&peerA);
    const uInt32 b = AcceptFromRaw(&peerB);
    ASSERT_NE(a, 0u);
    ASSERT_NE(b, 0u);
    uInt16 port = 0;
    const uInt32 l = Listen(&port);
    const bool proxied = GetParam() == Provider::kProxy;
    EXPECT_FALSE(QXNCAskAhead(a + 99));
    EXPECT_EQ(QXNCAskAhead(l), proxied);
    EXPECT_EQ(QXNCAskAhead(a), proxied);
    EXPECT_EQ(QXNCAskAhead(b), proxied);
    // Sends a piece and reads it once the layer sees it there: at once, or
    // (ahead) with the answer later. The result of the read's call.
    const auto piece = [&](int peer, uInt32 conn, const std::string& sent) -> MgErr {
        EXPECT_EQ(send(peer, sent.data(), sent.size(), 0), ssize_t(sent.size()));
        EXPECT_TRUE(PumpUntil([&] { return QXNCInputWaiting(conn); }));
        uChar buf[16] = {};
        int32 len = int32(sent.size());
        Completions r;
        const MgErr first = NCRead2(conn, buf, &len, kWaitMs, Completions::Callback, r.Data(), kNCReadStandard);
        MgErr err = first;
        if (err == kNCErrPending) {
            EXPECT_TRUE(PumpUntil([&] { return r.Count() == 1; }));
            if (r.Count() != 1) return first;
            err = r.At(0).evt.err;
            len = r.At(0).evt.u.io.done;
        }
        EXPECT_EQ(err, kMgErrNone);
        EXPECT_EQ(Text(buf, len), sent);
        return first;
    };
    const MgErr pending = proxied ? MgErr(kNCErrPending) : MgErr(kMgErrNone);
    // Two open: each read goes ahead.
    for (int round = 0; round < 2; ++round) {
        EXPECT_EQ(piece(peerA, a, "a" + std::to_string(round)), pending) << round;
        EXPECT_EQ(piece(peerB, b, "b" + std::to_string(round)), pending) << round;
    }
    // One alone reads at once.
    EXPECT_EQ(NCClose(b), kMgErrNone);
    EXPECT_EQ(piece(peerA, a, "alone"), kMgErrNone);
    // A client waiting at the listener: ahead again.
    const int waiting = RawConnect(port);
    ASSERT_GE(waiting, 0);
    mRaw.push_back(waiting);
    const NCRec* listener = NConnInfo(l);
    ASSERT_NE(listener, nullptr);
    const auto listenerReady = [&] {
        QXFdSet set{};
        set.fd_count = 1;
        set.fd_array[0] = QXSocket(listener->socket);
        const QXTimeVal now{0, 0};
        return listener->funcs.select(1, &set, nullptr, nullptr, &now) == 1;
    };
    ASSERT_TRUE(PumpUntil(listenerReady));
    EXPECT_EQ(piece(peerA, a, "waiting"), pending);
    if (proxied) {
        // The poll handler takes the client from the backlog into the
        // listener's queue, no wait armed: the listener is no longer
        // reported ready, and the client still waits to be served.
        ASSERT_TRUE(PumpUntil([&] { return !listenerReady(); }));
        EXPECT_EQ(piece(peerA, a, "taken"), pending);
    }
    EXPECT_EQ(NCClose(a), kMgErrNone);
    EXPECT_FALSE(QXNCAskAhead(a));
    EXPECT_EQ(NCClose(l), kMgErrNone);
}

// Pending reads of one connection completed by the poll handler, while
// another thread reads a second connection at once and a third opens,
// reads, is written to and closes connections one after the other: each
// stream arrives whole and in order, every closed read ends once with
// "closed", and no read's buffer is used once its completion is delivered
// (each is a fresh allocation, let go at once).
TEST_P(NCProviderTest, PendingReadsBesideReadsAndClosesOfOtherConnectionsKeepTheirBytesInOrder) {
    constexpr int kBytes = 20000;
    constexpr int kCloses = 16;
    const auto pattern = [](int i) { return char('a' + (i * 7 + i / 26) % 26); };
    int peerA = -1, peerC = -1;
    const uInt32 a = AcceptFromRaw(&peerA);
    const uInt32 c = AcceptFromRaw(&peerC);
    ASSERT_NE(a, 0u);
    ASSERT_NE(c, 0u);
    const int lfd = RawListener(16);
    ASSERT_GE(lfd, 0);
    const uInt16 port = LocalPortOf(lfd);
    std::atomic<bool> stop{false};
    std::string fromC;
    std::atomic<int> closedOnce{0}, closeProblems{0};
    std::thread writer, readerC, closer;
    struct Join {
        std::atomic<bool>& stop;
        std::initializer_list<std::thread*> threads;
        ~Join() {
            stop = true;
            for (std::thread* t : threads)
                if (t->joinable()) t->join();
        }
    } join{stop, {&writer, &readerC, &closer}};
    writer = std::thread([&] {
        for (int i = 0; i < kBytes && !stop;) {
            char piece[97];
            const int n = std::min(int(sizeof(piece)), kBytes - i);
            for (int k = 0; k < n; ++k)
                piece[k] = pattern(i + k);
            if (send(peerA, piece, size_t(n), 0) != n || send(peerC, piece, size_t(n), 0) != n) return;
            i += n;
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    });
    readerC = std::thread([&] {
        const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(4 * kWaitMs);
        while (int(fromC.size()) < kBytes && !stop && std::chrono::steady_clock::now() < end) {
            uChar buf[300];
            int32 n = int32(std::min<size_t>(sizeof(buf), size_t(kBytes) - fromC.size()));
            const MgErr err = NCRead2(c, buf, &n, 0, nullptr, 0, kNCReadImmediate);
            if (err == 0) {
                fromC += Text(buf, n);
            } else if (err == kNCErrTimeout) {
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            } else {
                ADD_FAILURE() << "read at once: " << err;
                return;
            }
        }
    });
    closer = std::thread([&] {
        for (int k = 0; k < kCloses && !stop; ++k) {
            NCAddr remote = IPAddr(kLoopback, port);
            Completions connects, reads;
            uInt32 d = 0;
            const MgErr err = NCConnect2(nullptr, &remote, Completions::Callback, connects.Data(), kWaitMs, &d, 0);
            // The connect's completion comes from the poll handler, on the
            // test's main thread.
            if (err == kNCErrPending && !qxtest::WaitUntil([&] { return connects.Count() == 1; }, kWaitMs)) {
                ++closeProblems;
                return;
            }
            if (err != 0 && err != kNCErrPending) {
                ++closeProblems;
                return;
            }
            const int server = accept(lfd, nullptr, nullptr);
            auto buf = std::make_unique<uChar[]>(64);
            int32 len = 64;
            const MgErr r = NCRead2(d, buf.get(), &len, kWaitMs, Completions::Callback, reads.Data(), kNCReadStandard);
            // Bytes on their way while the read waits: its step may be with
            // the socket when the close comes.
            if (server >= 0) send(server, "xyz", 3, 0);
            if (k % 2) std::this_thread::sleep_for(std::chrono::milliseconds(1));
            EXPECT_EQ(NCClose(d), 0);
            if (r == kNCErrPending && qxtest::WaitUntil([&] { return reads.Count() == 1; }, kWaitMs) &&
                reads.At(0).evt.err == kNCErrClosed)
                ++closedOnce;
            else
                ++closeProblems;
            buf.reset();
            if (server >= 0) close(server);
            if (reads.Count() > 1) ++closeProblems;
        }
    });
    // This thread's reads wait: the poll handler completes them.
    std::string fromA;
    Completions reads;
    for (size_t round = 0; int(fromA.size()) < kBytes && round < size_t(kBytes); ++round) {
        auto buf = std::make_unique<uChar[]>(500);
        int32 len = int32(std::min<size_t>(500, size_t(kBytes) - fromA.size()));
        const size_t before = reads.Count();
        const MgErr err = NCRead2(a, buf.get(), &len, kWaitMs, Completions::Callback, reads.Data(), kNCReadStandard);
        if (err == kNCErrPending) {
            ASSERT_TRUE(PumpUntil([&] { return reads.Count() == before + 1; }));
            const NCEvt evt = reads.At(before).evt;
            ASSERT_EQ(evt.err, 0);
            fromA += Text(buf.get(), evt.u.io.done);
        } else {
            ASSERT_EQ(err, 0);
            fromA += Text(buf.get(), len);
        }
    }
    // The closer's connects complete on this thread.
    EXPECT_TRUE(PumpUntil([&] { return closedOnce.load() + closeProblems.load() == kCloses; }, 4 * kWaitMs));
    readerC.join();
    closer.join();
    writer.join();
    std::string expected;
    for (int i = 0; i < kBytes; ++i)
        expected += pattern(i);
    EXPECT_EQ(fromA, expected);
    EXPECT_EQ(fromC, expected);
    EXPECT_EQ(closedOnce.load(), kCloses);
    EXPECT_EQ(closeProblems.load(), 0);
    EXPECT_EQ(NCClose(a), 0);
    EXPECT_EQ(NCClose(c), 0);
}

// The poll handler looks at the records that have news, not at every live
// one: with many idle connections (as many as the select list leaves room
// for) and one whose reads wait, a run looks at the busy one, not at the
// idle ones. (Looking at every record, each run looked at all of them.)
TEST_F(NCTest, ThePollHandlerLooksAtTheBusyConnectionNotAtEveryIdleOne) {
    constexpr int kIdle = 60;
    constexpr int kReads = 20;
    int peer = -1;
    const uInt32 busy = AcceptFromRaw(&peer);
    ASSERT_NE(busy, 0u);
    const int lfd = RawListener(kIdle);
    ASSERT_GE(lfd, 0);
    NCAddr remote = IPAddr(kLoopback, LocalPortOf(lfd));
    std::vector<uInt32> idle;
    Completions connects;
    size_t pending = 0;
    for (int i = 0; i < kIdle; ++i) {
        uInt32 d = 0;
        const MgErr err = NCConnect2(nullptr, &remote, Completions::Callback, connects.Data(), kWaitMs, &d, 0);
        ASSERT_TRUE(err == 0 || err == kNCErrPending) << err;
        idle.push_back(d);
        if (err == kNCErrPending) ++pending;
    }
    ASSERT_TRUE(PumpUntil([&] { return connects.Count() == pending; }));
    for (size_t i = 0; i < connects.Count(); ++i)
        EXPECT_EQ(connects.At(i).evt.err, 0);
    // The idle connections' steady writability is reported meanwhile: waited
    // for until a pump of 300 ms looks at no record (on a loaded machine the
    // first reports of some come late), within 30 s.
    uInt32 runs0 = 0, looked0 = 0;
    ::nc::PollLooks(&runs0, &looked0);
    for (int settle = 0; settle < 100; ++settle) {
        PumpUntil([] { return false; }, 300);
        const uInt32 lookedBefore = looked0;
        ::nc::PollLooks(&runs0, &looked0);
        if (looked0 == lookedBefore) break;
    }
    Completions reads;
    for (int k = 0; k < kReads; ++k) {
        uChar b = 0;
        int32 len = 1;
        ASSERT_EQ(NCRead2(busy, &b, &len, kWaitMs, Completions::Callback, reads.Data(), kNCReadStandard),
                  kNCErrPending);
        ASSERT_EQ(send(peer, "x", 1, 0), 1);
        ASSERT_TRUE(PumpUntil([&] { return reads.Count() == size_t(k + 1); }));
        EXPECT_EQ(reads.At(size_t(k)).evt.err, 0);
    }
    uInt32 runs1 = 0, looked1 = 0;
    ::nc::PollLooks(&runs1, &looked1);
    const uInt32 runs = runs1 - runs0, looked = looked1 - looked0;
    std::printf("[ looks    ] %d idle connections, 1 busy: %u poll runs looked at %u records (%.2f a run)\n", kIdle,
                unsigned(runs), unsigned(looked), runs ? double(looked) / runs : 0.0);
    EXPECT_GE(runs, uInt32(kReads));
    // Looking at every record would be some 60 a run; a loaded machine may
    // still bring an idle connection's late report (once each at most) and
    // a second look at the busy one.
    EXPECT_LE(looked, 2 * runs + uInt32(kIdle)) << "the poll handler looks at idle connections";
    for (uInt32 d : idle)
        EXPECT_EQ(NCClose(d), 0);
    EXPECT_EQ(NCClose(busy), 0);
}

// A connection between its requests: its read waits for bytes and its
// socket stays writable. The select thread reports that writability once
// per interval for as long as it lasts; it gives the poll handler nothing
// to do and must not wake it (each wake was a main-loop pass for nothing,
// every interval, and a hand-over a request arriving meanwhile waited
// behind). The bytes that come still complete the read at once.
TEST_F(NCTest, AWaitingReadOnAWritableSocketDoesNotWakeThePollHandlerEachInterval) {
    int peer = -1;
    const uInt32 conn = AcceptFromRaw(&peer);
    ASSERT_NE(conn, 0u);
    uChar b[4] = {};
    int32 len = 1;
    Completions reads;
    ASSERT_EQ(NCRead2(conn, b, &len, -1, Completions::Callback, reads.Data(), kNCReadStandard), kNCErrPending);
    // The accept's and the read's own wakes have passed.
    PumpUntil([] { return false; }, 100);
    uInt32 runs0 = 0, looked0 = 0, runs1 = 0, looked1 = 0;
    ::nc::PollLooks(&runs0, &looked0);
    constexpr int kIdleMs = 400; // some 200 intervals of the select thread
    PumpUntil([] { return false; }, kIdleMs);
    ::nc::PollLooks(&runs1, &looked1);
    EXPECT_EQ(reads.Count(), 0u);
    // Before, about one run an interval; a late report of the accept's may
    // still bring one.
    EXPECT_LE(runs1 - runs0, 2u) << "the poll handler woke for a writable socket whose read waits";
    ASSERT_EQ(send(peer, "y", 1, 0), 1);
    ASSERT_TRUE(PumpUntil([&] { return reads.Count() == 1; }));
    EXPECT_EQ(reads.At(0).evt.err, 0);
    EXPECT_EQ(reads.At(0).evt.u.io.done, 1);
    EXPECT_EQ(b[0], 'y');
    EXPECT_EQ(NCClose(conn), 0);
}

} // namespace
