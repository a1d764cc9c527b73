// The NC layer's start and its select thread: the interval between polls
// (zero, and one far longer than any wait here), a listener watched only
// once it listens, and the layer with the netconn setting off.

#include "mgsource/network/connect.h"

#include <gtest/gtest.h>
#include <poll.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>

#include "mgsource/network/connectint.h"
#include "mgsource/network/wsocswch.h"
#include "mgsource/threads/occurmgr.h"
#include "platform/drives.h"
#include "platform/environ.h"
#include "tests/mgsource/nc_layer_fixture.h"
#include "tests/mgsource/nc_linuxsock.h"
#include "tests/mgsource/nc_test_util.h"
#include "tests/support/target_root.h"

namespace {

using namespace qxtest::nclayer;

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

} // namespace
