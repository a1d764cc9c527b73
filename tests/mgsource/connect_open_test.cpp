// NC layer listeners, connects and accepts on loopback sockets, through
// either provider: a connection opened, echoed and closed, on several
// threads at once; argument errors; refused connects, and a report that
// comes after its socket's number was taken again.

#include "mgsource/network/connect.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "mgsource/memory/memory.h"
#include "mgsource/network/connectint.h"
#include "mgsource/network/wsocswch.h"
#include "tests/mgsource/nc_layer_fixture.h"
#include "tests/mgsource/nc_linuxsock.h"
#include "tests/mgsource/nc_test_util.h"
#include "tests/support/wait_until.h"

namespace {

using namespace qxtest::nclayer;

// Every NCProviderTest case, of this file and of the other connect_*_test.cpp
// files, runs over either provider.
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

} // namespace
