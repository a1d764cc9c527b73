// The NC layer's send queues (connectsend.cpp) over the machine's own
// sockets: writes that complete once queued reach the peer whole and in
// order, before a shutdown of the sending side, a close or the layer's exit;
// a write that does not fit waits for room; a failed send is reported by the
// next write. The stream is the same with the queues off (limit 0), where
// the caller sends.

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "mgsource/network/connect.h"
#include "mgsource/network/connectint.h"
#include "mgsource/network/wsocswch.h"
#include "tests/mgsource/nc_linuxsock.h"
#include "tests/mgsource/nc_test_util.h"
#include "tests/support/target_root.h"

namespace {

using qxtest::nc::Completions;
using qxtest::nc::RawConnect;

constexpr int kWaitMs = 10000;

template <typename Pred> bool PumpUntil(Pred pred, int ms = kWaitMs) {
    return qxtest::nc::PumpUntil(pred, ms);
}

std::vector<uChar> Pattern(size_t n) {
    std::vector<uChar> v(n);
    for (size_t i = 0; i < n; ++i)
        v[i] = uChar((i * 7 + i / 4096) & 0xFF);
    return v;
}

// A stretch in which a stream must move: a bound reached only when the
// connection has stopped sending (or the peer reading), never by a whole
// stream that a busy machine carries slowly.
constexpr int kStreamWaitMs = 120000;

// Reads a raw socket on a thread until end of stream, an error, or a
// stretch of kStreamWaitMs with nothing new.
class Reader {
public:
    explicit Reader(int fd, bool start = true) : mFd(fd) {
        if (start) Start();
    }
    ~Reader() { Join(); }
    void Start() {
        mThread = std::thread([this] {
            auto quietUntil = std::chrono::steady_clock::now() + std::chrono::milliseconds(kStreamWaitMs);
            char buf[65536];
            while (std::chrono::steady_clock::now() < quietUntil) {
                pollfd p{mFd, POLLIN, 0};
                if (poll(&p, 1, 100) <= 0) continue;
                const ssize_t n = recv(mFd, buf, sizeof buf, 0);
                if (n <= 0) {
                    mEnded = n == 0;
                    return;
                }
                mBytes.insert(mBytes.end(), buf, buf + n);
                quietUntil = std::chrono::steady_clock::now() + std::chrono::milliseconds(kStreamWaitMs);
            }
        });
    }
    void Join() {
        if (mThread.joinable()) mThread.join();
    }
    const std::vector<uChar>& Bytes() const { return mBytes; }
    bool Ended() const { return mEnded; }

private:
    int mFd;
    std::thread mThread;
    std::vector<uChar> mBytes;
    bool mEnded = false;
};

class NCSendTest : public ::testing::TestWithParam<int32> {
protected:
    void SetUp() override {
        ASSERT_NO_FATAL_FAILURE(qxtest::nc::StartNCLayer(qxtest::nclinux::Set()));
        nc::SetSendQueueLimit(GetParam());
    }
    void TearDown() override {
        NCExit();
        nc::SetSendQueueLimit(nc::kNCSendQueueDefault);
        NCSetIPSocketSet(nullptr);
        EXPECT_EQ(SelectListCount(), 0);
        EndOccurrences();
        WEventQueueInit(0);
        for (int fd : mRaw)
            close(fd);
    }
    // An accepted NC connection whose peer is a raw socket (*peer).
    uInt32 Accept(int* peer) {
        uInt16 port = 0;
        const uInt32 l = qxtest::nc::ListenLoopback(&port);
        *peer = RawConnect(port);
        mRaw.push_back(*peer);
        uInt32 conn = 0;
        Completions c;
        MgErr err = NCWaitOnListen(l, 5000, Completions::Callback, c.Data(), &conn, nullptr);
        if (err == kNCErrPending) {
            EXPECT_TRUE(PumpUntil([&] { return c.Count() == 1; }));
            conn = c.At(0).evt.u.accept.newConn;
        }
        EXPECT_NE(conn, 0u);
        EXPECT_EQ(NCClose(l), 0);
        return conn;
    }
    // Writes data in pieces as the HTTP server does, each piece after the
    // last one completed; false when a write failed.
    bool WriteInPieces(uInt32 conn, std::vector<uChar>& data, int32 piece) {
        Completions c;
        for (size_t at = 0; at < data.size();) {
            int32 len = int32(std::min<size_t>(size_t(piece), data.size() - at));
            const size_t before = c.Count();
            const MgErr err = NCWrite2(conn, data.data() + at, &len, 5000, Completions::Callback, c.Data());
            if (err == kNCErrPending) {
                if (!PumpUntil([&] { return c.Count() > before; })) return false;
                const NCEvt evt = c.At(before).evt;
                if (evt.err != 0) return false;
                len = evt.u.io.done;
            } else if (err != 0) {
                return false;
            }
            at += size_t(len);
        }
        return true;
    }
    std::vector<int> mRaw;
    qxtest::TempTargetRoot mRoot;
};

TEST_P(NCSendTest, PiecesReachThePeerInOrderAndACloseLosesNothing) {
    int peer = -1;
    const uInt32 conn = Accept(&peer);
    Reader reader(peer);
    std::vector<uChar> data = Pattern(1 << 20);
    ASSERT_TRUE(WriteInPieces(conn, data, 4096));
    // Closed at once after the last write: what is still queued goes out first.
    EXPECT_EQ(NCClose(conn), 0);
    reader.Join();
    EXPECT_TRUE(reader.Ended());
    ASSERT_EQ(reader.Bytes().size(), data.size());
    EXPECT_TRUE(reader.Bytes() == data);
}

TEST_P(NCSendTest, ShuttingTheSendingSideComesAfterTheQueuedBytes) {
    int peer = -1;
    const uInt32 conn = Accept(&peer);
    Reader reader(peer);
    std::vector<uChar> data = Pattern(256 * 1024);
    ASSERT_TRUE(WriteInPieces(conn, data, 4096));
    EXPECT_EQ(NCShutdownSend(conn), 0);
    // The peer sees every byte, then the end of the stream, while the
    // connection is still open.
    reader.Join();
    EXPECT_TRUE(reader.Ended());
    EXPECT_TRUE(reader.Bytes() == data);
    // Nothing may follow the end of the stream.
    uChar more[4] = {};
    int32 len = 4;
    EXPECT_NE(NCWrite2(conn, more, &len, 0, nullptr, 0), 0);
    EXPECT_EQ(NCClose(conn), 0);
}

TEST_P(NCSendTest, TheLayersExitSendsWhatIsStillQueued) {
    int peer = -1;
    const uInt32 conn = Accept(&peer);
    Reader reader(peer);
    std::vector<uChar> data = Pattern(512 * 1024);
    ASSERT_TRUE(WriteInPieces(conn, data, 32768));
    EXPECT_EQ(NCClose(conn), 0);
    NCExit();
    reader.Join();
    EXPECT_TRUE(reader.Ended());
    EXPECT_TRUE(reader.Bytes() == data);
}

INSTANTIATE_TEST_SUITE_P(QueuedAndDirect, NCSendTest, ::testing::Values(nc::kNCSendQueueDefault, 0),
                         [](const ::testing::TestParamInfo<int32>& info) {
                             return info.param ? std::string("Queued") : std::string("CallerSends");
                         });

using NCSendQueueTest = NCSendTest;

TEST_P(NCSendQueueTest, AWriteThatDoesNotFitWaitsForRoom) {
    int peer = -1;
    const uInt32 conn = Accept(&peer);
    // The peer reads nothing yet: the socket's buffers and the queue fill up.
    std::vector<uChar> data = Pattern(16 << 20);
    Completions c;
    int32 len = int32(data.size());
    ASSERT_EQ(NCWrite2(conn, data.data(), &len, -1, Completions::Callback, c.Data()), kNCErrPending);
    int32 again = 4;
    EXPECT_EQ(NCWrite2(conn, data.data(), &again, -1, Completions::Callback, c.Data()), kNCErrBusy);
    EXPECT_EQ(c.Count(), 0u);
    Reader reader(peer);
    if (!PumpUntil([&] { return c.Count() == 1; }, kStreamWaitMs)) {
        // The write must not outlive its buffer and completion record.
        EXPECT_EQ(QXNCAbortClose(conn), 0);
        PumpUntil([&] { return c.Count() == 1; });
        reader.Join();
        FAIL() << "the write was not done; the peer read " << reader.Bytes().size() << " bytes";
    }
    EXPECT_EQ(c.At(0).evt.what, kNCWriteDone);
    EXPECT_EQ(c.At(0).evt.err, 0);
    EXPECT_EQ(c.At(0).evt.u.io.done, int32(data.size()));
    EXPECT_EQ(NCClose(conn), 0);
    reader.Join();
    EXPECT_TRUE(reader.Bytes() == data);
}

// Reads what the peer socket holds until its end: true when it ends in a
// reset (never a clean end), within ms.
bool EndsInReset(int fd, int ms) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (std::chrono::steady_clock::now() < deadline) {
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, 100) <= 0) continue;
        char buf[65536];
        const ssize_t n = recv(fd, buf, sizeof buf, MSG_DONTWAIT);
        if (n == 0) return false;
        if (n < 0 && errno == ECONNRESET) return true;
    }
    return false;
}

// A connection closed while its peer reads nothing does not keep its socket
// for good: once none of its queued bytes has gone for the orphan's life,
// the rest is dropped and the socket closed with a reset; the queue goes.
TEST_P(NCSendQueueTest, AClosedConnectionsBytesThatNoOneReadsHaveABoundedLife) {
    int peer = -1;
    const uInt32 conn = Accept(&peer);
    const int small = 4096;
    setsockopt(peer, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    // The system holds little for the peer: the queue stays full.
    EXPECT_EQ(QXNCSetSendBuffer(conn, 4096), 0);
    std::vector<uChar> data = Pattern(8 << 20);
    Completions c;
    int32 len = int32(data.size());
    ASSERT_EQ(NCWrite2(conn, data.data(), &len, -1, Completions::Callback, c.Data()), kNCErrPending);
    EXPECT_EQ(NCClose(conn), 0);
    ASSERT_TRUE(PumpUntil([&] { return c.Count() == 1; }, 30000));
    // The peer starts reading only now: it reads what had gone, then the
    // reset, never the end of a stream that looks whole.
    EXPECT_TRUE(PumpUntil([] { return nc::SendQueuesInUse() == 0; }, nc::kNCOrphanLifeMs * 6));
    EXPECT_TRUE(EndsInReset(peer, 30000));
}

// QXNCAbortClose: what is queued is dropped, the peer reads a reset at once.
TEST_P(NCSendQueueTest, AnAbortiveCloseResetsThePeerAndDropsTheQueue) {
    int peer = -1;
    const uInt32 conn = Accept(&peer);
    const int small = 4096;
    setsockopt(peer, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    std::vector<uChar> data = Pattern(1 << 20);
    Completions c;
    int32 len = int32(data.size());
    const MgErr err = NCWrite2(conn, data.data(), &len, -1, Completions::Callback, c.Data());
    ASSERT_TRUE(err == kNCErrPending || err == kMgErrNone) << err;
    EXPECT_EQ(QXNCAbortClose(conn), 0);
    EXPECT_TRUE(PumpUntil([] { return nc::SendQueuesInUse() == 0; }, 30000));
    EXPECT_TRUE(EndsInReset(peer, 30000));
    EXPECT_EQ(QXNCAbortClose(conn), kMgErrArg); // gone
}

TEST_P(NCSendQueueTest, AFailedSendIsReportedByTheNextWrite) {
    int peer = -1;
    const uInt32 conn = Accept(&peer);
    // The peer resets the connection: the queued bytes cannot go.
    linger hard{1, 0};
    ASSERT_EQ(setsockopt(peer, SOL_SOCKET, SO_LINGER, &hard, sizeof hard), 0);
    close(peer);
    mRaw.clear();
    // Writes larger than a caller sends itself, so they are queued; one
    // that would wait (56) goes on.
    std::vector<uChar> piece = Pattern(4 * nc::kNCInlineSend);
    MgErr err = 0;
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(kWaitMs);
    for (int i = 0; i < 2000 && (err == 0 || err == kNCErrTimeout) && std::chrono::steady_clock::now() < end; ++i) {
        int32 len = int32(piece.size());
        err = NCWrite2(conn, piece.data(), &len, 0, nullptr, 0);
        if (err == 0 || err == kNCErrTimeout) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    EXPECT_EQ(err, kNCErrClosed); // WSAECONNRESET
    int32 len = int32(piece.size());
    EXPECT_EQ(NCWrite2(conn, piece.data(), &len, 0, nullptr, 0), kNCErrClosed); // and stays
    EXPECT_EQ(NCClose(conn), 0);
}

// A small write on a connection with nothing queued is sent by its caller:
// it has left when NCWrite2 returns (the peer can read it without any other
// thread running), and the next larger write queues behind nothing.
TEST_P(NCSendQueueTest, ASmallWriteOnAnIdleConnectionIsSentByItsCaller) {
    int peer = -1;
    const uInt32 conn = Accept(&peer);
    uChar hello[5] = {'h', 'e', 'l', 'l', 'o'};
    int32 len = 5;
    ASSERT_EQ(NCWrite2(conn, hello, &len, 0, nullptr, 0), 0);
    EXPECT_EQ(nc::SendQueuesInUse(), 0);
    char got[5] = {};
    pollfd p{peer, POLLIN, 0};
    ASSERT_EQ(poll(&p, 1, kWaitMs), 1);
    ASSERT_EQ(recv(peer, got, 5, MSG_WAITALL), 5);
    EXPECT_EQ(std::string(got, 5), "hello");
    EXPECT_EQ(NCClose(conn), 0);
}

INSTANTIATE_TEST_SUITE_P(Queued, NCSendQueueTest, ::testing::Values(nc::kNCSendQueueDefault));

// The socket calls of the send thread, counted.
std::atomic<int> gShutdowns{0};
std::atomic<int> gCloses{0};
int32 NC_SOCKAPI CountingShutdown(QXSocket s, int32 how) {
    ++gShutdowns;
    return qxtest::nclinux::Shutdown(s, how);
}
int32 NC_SOCKAPI CountingClose(QXSocket s) {
    ++gCloses;
    return qxtest::nclinux::Close(s);
}
const NCIPSocketSet* CountingSet() {
    static const NCIPSocketSet set = [] {
        NCIPSocketSet s = *qxtest::nclinux::Set();
        s.shutdown = CountingShutdown;
        s.funcs.closesocket = CountingClose;
        return s;
    }();
    return &set;
}

class NCSendCountTest : public NCSendTest {
protected:
    void SetUp() override {
        ASSERT_NO_FATAL_FAILURE(qxtest::nc::StartNCLayer(CountingSet()));
        nc::SetSendQueueLimit(GetParam());
    }
};

// A connection whose sending side was shut after its queued bytes is closed
// without a second shutdown: through the RT proxy every call is a round trip.
TEST_P(NCSendCountTest, ASendingSideShutBeforeTheCloseIsShutOnce) {
    int peer = -1;
    const uInt32 conn = Accept(&peer);
    Reader reader(peer);
    std::vector<uChar> data = Pattern(64 * 1024);
    ASSERT_TRUE(WriteInPieces(conn, data, 4096));
    const int shutdowns = gShutdowns.load(), closes = gCloses.load();
    EXPECT_EQ(NCShutdownSend(conn), 0);
    reader.Join();
    EXPECT_TRUE(reader.Ended());
    EXPECT_TRUE(reader.Bytes() == data);
    EXPECT_EQ(NCClose(conn), 0);
    // The send thread shuts and then closes: once the close is counted, so
    // is every shutdown before it.
    ASSERT_TRUE(PumpUntil([&] { return gCloses.load() == closes + 1; }));
    EXPECT_EQ(gShutdowns.load() - shutdowns, 1);
}

INSTANTIATE_TEST_SUITE_P(Queued, NCSendCountTest, ::testing::Values(nc::kNCSendQueueDefault));

// The sends, with the thread that made each.
std::atomic<int> gSends{0};
std::atomic<int> gSendsByTestThread{0};
thread_local bool tTestThread = false;
int32 NC_SOCKAPI ThreadNotingSend(QXSocket s, const char* b, int32 n, int32 f) {
    ++gSends;
    if (tTestThread) ++gSendsByTestThread;
    return qxtest::nclinux::Send(s, b, n, f);
}
const NCIPSocketSet* ThreadNotingSet() {
    static const NCIPSocketSet set = [] {
        NCIPSocketSet s = *qxtest::nclinux::Set();
        s.funcs.send = ThreadNotingSend;
        return s;
    }();
    return &set;
}

class NCQueueWritesTest : public NCSendTest {
protected:
    void SetUp() override {
        ASSERT_NO_FATAL_FAILURE(qxtest::nc::StartNCLayer(ThreadNotingSet()));
        nc::SetSendQueueLimit(GetParam());
        tTestThread = true;
    }
    void TearDown() override {
        tTestThread = false;
        NCSendTest::TearDown();
    }
};

// After QXNCQueueWrites even small writes on an idle connection are queued:
// the caller never sends, and the peer reads every answer in order, then the
// end of the stream the shutdown queued behind them.
TEST_P(NCQueueWritesTest, SmallWritesAreQueuedAndKeepTheirOrder) {
    int peer = -1;
    const uInt32 conn = Accept(&peer);
    ASSERT_EQ(QXNCQueueWrites(conn), 0);
    Reader reader(peer);
    const int sends = gSends.load(), byCaller = gSendsByTestThread.load();
    std::vector<uChar> data;
    for (int i = 0; i < 20; ++i) {
        std::vector<uChar> answer = Pattern(size_t(100 + i * 37));
        answer[0] = uChar(i);
        int32 len = int32(answer.size());
        ASSERT_EQ(NCWrite2(conn, answer.data(), &len, 0, nullptr, 0), 0);
        EXPECT_EQ(len, int32(answer.size()));
        data.insert(data.end(), answer.begin(), answer.end());
    }
    EXPECT_EQ(NCShutdownSend(conn), 0);
    reader.Join();
    EXPECT_TRUE(reader.Ended());
    EXPECT_TRUE(reader.Bytes() == data);
    EXPECT_GT(gSends.load(), sends);
    EXPECT_EQ(gSendsByTestThread.load(), byCaller);
    EXPECT_EQ(NCClose(conn), 0);
}

TEST_P(NCQueueWritesTest, RefusesWhatIsNoStreamConnection) {
    EXPECT_EQ(QXNCQueueWrites(0), kMgErrArg);
    EXPECT_EQ(QXNCQueueWrites(0x7654321u), kMgErrArg);
    uInt16 port = 0;
    const uInt32 l = qxtest::nc::ListenLoopback(&port);
    EXPECT_EQ(QXNCQueueWrites(l), kMgErrArg);
    EXPECT_EQ(NCClose(l), 0);
}

INSTANTIATE_TEST_SUITE_P(Queued, NCQueueWritesTest, ::testing::Values(nc::kNCSendQueueDefault));

// Without queues (limit 0) the connection's writes stay with their callers.
class NCQueueWritesOffTest : public NCQueueWritesTest {};

TEST_P(NCQueueWritesOffTest, WithoutQueuesTheCallerSends) {
    int peer = -1;
    const uInt32 conn = Accept(&peer);
    EXPECT_EQ(QXNCQueueWrites(conn), kMgErrNotSupported);
    const int byCaller = gSendsByTestThread.load();
    uChar hello[5] = {'h', 'e', 'l', 'l', 'o'};
    int32 len = 5;
    ASSERT_EQ(NCWrite2(conn, hello, &len, 0, nullptr, 0), 0);
    EXPECT_EQ(gSendsByTestThread.load(), byCaller + 1);
    char got[5] = {};
    pollfd p{peer, POLLIN, 0};
    ASSERT_EQ(poll(&p, 1, kWaitMs), 1);
    ASSERT_EQ(recv(peer, got, 5, MSG_WAITALL), 5);
    EXPECT_EQ(std::string(got, 5), "hello");
    EXPECT_EQ(NCClose(conn), 0);
}

INSTANTIATE_TEST_SUITE_P(Unqueued, NCQueueWritesOffTest, ::testing::Values(0));

// A send that stalls: the first one made while armed waits until released,
// and the kernel id of its thread is kept.
std::mutex gStallLock;
std::condition_variable gStallCv;
bool gStallArmed = false, gStalled = false, gStallReleased = false;
pid_t gStalledTid = 0;
int32 NC_SOCKAPI StallingSend(QXSocket s, const char* b, int32 n, int32 f) {
    std::unique_lock<std::mutex> hold(gStallLock);
    if (gStallArmed) {
        gStallArmed = false;
        gStalled = true;
        gStalledTid = pid_t(syscall(SYS_gettid));
        gStallCv.notify_all();
        gStallCv.wait_for(hold, std::chrono::seconds(60), [] { return gStallReleased; });
    }
    hold.unlock();
    return qxtest::nclinux::Send(s, b, n, f);
}
const NCIPSocketSet* StallingSet() {
    static const NCIPSocketSet set = [] {
        NCIPSocketSet s = *qxtest::nclinux::Set();
        s.funcs.send = StallingSend;
        return s;
    }();
    return &set;
}

class NCSendStallTest : public NCSendTest {
protected:
    void SetUp() override {
        {
            // Nothing armed, stalled or released by an earlier run.
            std::lock_guard<std::mutex> hold(gStallLock);
            gStallArmed = gStalled = gStallReleased = false;
            gStalledTid = 0;
        }
        ASSERT_NO_FATAL_FAILURE(qxtest::nc::StartNCLayer(StallingSet()));
        nc::SetSendQueueLimit(GetParam());
    }
    void TearDown() override {
        Release();
        NCSendTest::TearDown();
    }
    static void Release() {
        std::lock_guard<std::mutex> hold(gStallLock);
        gStallReleased = true;
        gStallCv.notify_all();
    }
};

// A send thread still inside a send when the layer ends is given up on; the
// layer starts again with a thread of its own. Once the send returns, the
// old thread leaves by itself: it neither goes on beside the new one (which
// the next end would not wait for) nor finds the lock it takes gone, and it
// frees the queue it was sending, closing the socket of its connection.
TEST_P(NCSendStallTest, AThreadGivenUpOnAtTheEndLeavesByItselfWhenItsSendReturns) {
    int peer = -1;
    const uInt32 conn = Accept(&peer);
    {
        std::lock_guard<std::mutex> hold(gStallLock);
        gStallArmed = true;
    }
    std::vector<uChar> data = Pattern(8192);
    int32 len = int32(data.size());
    Completions c;
    const MgErr err = NCWrite2(conn, data.data(), &len, 5000, Completions::Callback, c.Data());
    ASSERT_TRUE(err == 0 || err == kNCErrPending) << err;
    {
        std::unique_lock<std::mutex> hold(gStallLock);
        ASSERT_TRUE(gStallCv.wait_for(hold, std::chrono::seconds(10), [] { return gStalled; }));
    }
    ThSetTerminateTimeout(20);
    NCExit();
    ThSetTerminateTimeout(10000);
    EXPECT_EQ(nc::SendThreadsLeft(), 1);
    ASSERT_EQ(NCPollInit(), kMgErrNone);
    ASSERT_EQ(NCInit(), kMgErrNone);
    EXPECT_EQ(nc::SendThreadsLeft(), 2);
    Release();
    // The old thread's end, as the kernel sees it (bounded).
    const std::string task = "/proc/self/task/" + std::to_string(gStalledTid);
    bool gone = false;
    for (int i = 0; i < 10000 && !gone; ++i) {
        gone = access(task.c_str(), F_OK) != 0;
        if (!gone) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    EXPECT_TRUE(gone) << "the send thread given up on runs on";
    EXPECT_EQ(nc::SendThreadsLeft(), 1);
    // The stalled send went through.
    std::vector<uChar> got;
    for (int i = 0; i < 1000 && got.size() < data.size(); ++i) {
        pollfd p{peer, POLLIN, 0};
        if (poll(&p, 1, 10) <= 0) continue;
        char buf[4096];
        const ssize_t n = recv(peer, buf, sizeof buf, 0);
        if (n <= 0) break;
        got.insert(got.end(), buf, buf + n);
    }
    EXPECT_TRUE(got == data);
    // The connection was closed at the end with its bytes still going: the
    // old thread closes its socket as it leaves, and the peer reads the end.
    bool ended = false;
    for (int i = 0; i < 1000 && !ended; ++i) {
        pollfd p{peer, POLLIN, 0};
        if (poll(&p, 1, 10) <= 0) continue;
        char buf[64];
        const ssize_t n = recv(peer, buf, sizeof buf, 0);
        ended = n == 0;
        if (n < 0) break;
    }
    EXPECT_TRUE(ended) << "the socket of the queue given up on stays open";
}

INSTANTIATE_TEST_SUITE_P(Queued, NCSendStallTest, ::testing::Values(nc::kNCSendQueueDefault));

} // namespace
