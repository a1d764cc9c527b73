// The engine's asynchronous socket over the NC layer and the machine's
// loopback sockets: a scripted peer on 127.0.0.1, connects that succeed,
// are refused or have no address, received data and the peer's close, a
// write to a peer that never reads, and the jar's disposal at shutdown.

#include "qxsource/publishing/qxasyncsocket.h"

#include "qxsource/publishing/qxthreadobj.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "kqcom/kqcom.h"
#include "mgsource/network/connect.h"
#include "mgsource/network/wsocswch.h"
#include "mgsource/threads/thread.h"
#include "tests/mgsource/nc_linuxsock.h"
#include "tests/mgsource/nc_test_util.h"
#include "tests/support/wait_until.h"

namespace {

constexpr int kWaitMs = 20000;

// The callback: records every report; takes the bytes on OnReceive.
class Recorder final : public IKQAsyncSocketCallback {
public:
    KQResult QueryInterface(const KQGUID&, void** out) override {
        *out = nullptr;
        return kE_NOINTERFACE;
    }
    uInt32 AddRef() override { return uInt32(++mCount); }
    uInt32 Release() override { return uInt32(--mCount); }
    KQResult OnConnect(KQResult hr) override {
        mConnects.push_back(hr);
        return hr;
    }
    KQResult OnReserved4(KQResult) override { return kS_OK; }
    KQResult OnReceive(KQResult hr) override {
        ++mReceives;
        mHeldDuringReceive = mHeldDuringReceive && mCount >= 3;
        if (hr == kS_OK && mSocket) {
            char bytes[100];
            int32 n = 0;
            mSocket->Read(bytes, sizeof bytes, &n);
            mData.append(bytes, size_t(n));
        }
        return kS_OK;
    }
    KQResult OnWrite(KQResult hr) override {
        mWrites.push_back(hr);
        return kS_OK;
    }
    KQResult OnDisconnect(KQResult hr) override {
        mDisconnects.push_back(hr);
        return kS_OK;
    }

    IKQAsyncSocket* mSocket = nullptr;
    int32 mCount = 1;
    std::vector<KQResult> mConnects, mWrites, mDisconnects;
    int32 mReceives = 0;
    bool mHeldDuringReceive = true; // its own, the socket's and the report's reference
    std::string mData;
};

class AsyncSocketTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_NO_FATAL_FAILURE(qxtest::nc::StartNCLayer(qxtest::nclinux::Set()));
        ASSERT_EQ(QXAsyncSocketInit(), kMgErrNone);
    }
    void TearDown() override {
        QXAsyncSocketUninit();
        NCExit();
        NCSetIPSocketSet(nullptr);
        EndOccurrences();
        WEventQueueInit(0);
        for (int fd : mFds)
            close(fd);
    }

    // A listening peer on 127.0.0.1; its port.
    uInt16 Listen() {
        const int fd = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in sa{};
        sa.sin_family = AF_INET;
        sa.sin_addr.s_addr = htonl(qxtest::nc::kLoopback);
        EXPECT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
        EXPECT_EQ(listen(fd, 4), 0);
        socklen_t len = sizeof sa;
        getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len);
        mFds.push_back(fd);
        mListener = fd;
        return ntohs(sa.sin_port);
    }
    int Accept() {
        const int fd = accept(mListener, nullptr, nullptr);
        mFds.push_back(fd);
        return fd;
    }
    // A connected socket and its peer.
    IKQAsyncSocket* Connected(Recorder* rec, int* peer) {
        const uInt16 port = Listen();
        IKQAsyncSocket* s = QXAsyncSocketCreate();
        EXPECT_NE(s, nullptr);
        rec->mSocket = s;
        const std::string address = "127.0.0.1:" + std::to_string(port);
        const KQResult hr = s->Connect(rec, 0, address.c_str(), 5000);
        EXPECT_TRUE(hr == kS_OK || hr == TLMgErrToHResult(kNCErrPending)) << std::hex << hr;
        EXPECT_TRUE(qxtest::nc::PumpUntil([&] { return !rec->mConnects.empty(); }, kWaitMs));
        *peer = Accept();
        return s;
    }

    std::vector<int> mFds;
    int mListener = -1;
};

TEST_F(AsyncSocketTest, AddressesThatCannotBeParsedAreReportedNotConnected) {
    const char* bad[] = {"127.0.0.1",
                         ":80",
                         "127.0.0.1:",
                         "127.0.0.1:x1",
                         "127.0.0.1:65536",
                         "127.0.0.1:123456",
                         "no such host.invalid:80"};
    for (const char* address : bad) {
        IKQAsyncSocket* s = QXAsyncSocketCreate();
        Recorder rec;
        EXPECT_EQ(s->Connect(&rec, 0, address, 1000), TLMgErrToHResult(kNCErrAddr)) << address;
        ASSERT_EQ(rec.mConnects.size(), 1u) << address;
        EXPECT_EQ(rec.mConnects[0], TLMgErrToHResult(kNCErrAddr)) << address;
        EXPECT_EQ(s->GetLastError(), TLMgErrToHResult(kNCErrAddr)) << address;
        // Nothing was connected: writing finds no connection.
        EXPECT_EQ(s->Write("x", 1, 100), TLMgErrToHResult(kNCErrNotConn)) << address;
        s->Release();
        EXPECT_EQ(rec.mCount, 1) << address;
    }
}

TEST_F(AsyncSocketTest, ARefusedConnectIsReportedThroughOnConnect) {
    const uInt16 port = Listen();
    close(mListener); // nobody listens there any more
    mFds.pop_back();
    IKQAsyncSocket* s = QXAsyncSocketCreate();
    Recorder rec;
    const std::string address = "127.0.0.1:" + std::to_string(port);
    const KQResult hr = s->Connect(&rec, 0, address.c_str(), -1);
    ASSERT_TRUE(qxtest::nc::PumpUntil([&] { return !rec.mConnects.empty(); }, kWaitMs));
    if (hr != TLMgErrToHResult(kNCErrPending)) {
        EXPECT_EQ(hr, rec.mConnects[0]);
    }
    // The refusal arrives as the NC layer names it: "refused" (63,
    // 0x800A468F) or, over the machine's sockets here, "not connected" (64).
    EXPECT_TRUE(rec.mConnects[0] == TLMgErrToHResult(kNCErrRefused) ||
                rec.mConnects[0] == TLMgErrToHResult(kNCErrNotConn))
        << std::hex << rec.mConnects[0];
    s->Release();
}

TEST_F(AsyncSocketTest, DataArrivesUntilThePeerClosesThenOnlyTheCloseIsReported) {
    Recorder rec;
    int peer = -1;
    IKQAsyncSocket* s = Connected(&rec, &peer);
    ASSERT_EQ(rec.mConnects.at(0), kS_OK);
    CKQStr address;
    EXPECT_EQ(s->GetAddress(&address), kS_OK);
    EXPECT_EQ(std::string(address.GetBuffer(), address.GetLength()).rfind("127.0.0.1:", 0), 0u);
    ASSERT_EQ(send(peer, "hello ", 6, 0), 6);
    ASSERT_TRUE(qxtest::nc::PumpUntil([&] { return rec.mData.size() >= 6; }, kWaitMs));
    ASSERT_EQ(send(peer, "world", 5, 0), 5);
    ASSERT_TRUE(qxtest::nc::PumpUntil([&] { return rec.mData.size() >= 11; }, kWaitMs));
    EXPECT_EQ(rec.mData, "hello world");
    // Each report held the callback itself: a Close elsewhere cannot free it
    // under the call.
    EXPECT_TRUE(rec.mHeldDuringReceive);
    // A write reaches the peer and reports through OnWrite.
    EXPECT_EQ(s->Write("ping", 4, 5000), kS_OK);
    char got[4] = {};
    EXPECT_EQ(recv(peer, got, 4, MSG_WAITALL), 4);
    EXPECT_EQ(std::string(got, 4), "ping");
    ASSERT_EQ(rec.mWrites.size(), 1u);
    EXPECT_EQ(rec.mWrites[0], kS_OK);
    const int32 receives = rec.mReceives;
    close(peer);
    mFds.pop_back();
    ASSERT_TRUE(qxtest::nc::PumpUntil([&] { return !rec.mDisconnects.empty(); }, kWaitMs));
    EXPECT_EQ(rec.mDisconnects[0], TLMgErrToHResult(kNCErrClosed));
    EXPECT_EQ(rec.mReceives, receives);
    s->Release();
}

TEST_F(AsyncSocketTest, AnEndlessWriteToAPeerThatNeverReadsIsBoundedAndClosesTheSocket) {
    const int32 oldBound = QXAsyncSocketSetWriteBound(300);
    Recorder rec;
    int peer = -1;
    IKQAsyncSocket* s = Connected(&rec, &peer);
    ASSERT_EQ(rec.mConnects.at(0), kS_OK);
    // Far more than the two ends' buffers hold: the peer never reads.
    std::vector<char> data(32 << 20, 'x');
    const KQResult hr = s->Write(data.data(), int32(data.size()), -1);
    EXPECT_EQ(hr, TLMgErrToHResult(kNCErrTimeout));
    EXPECT_EQ(s->GetLastError(), hr);
    ASSERT_EQ(rec.mWrites.size(), 1u);
    EXPECT_EQ(rec.mWrites[0], hr);
    // The socket gave the connection up and said so (the NC layer's own
    // close of the timed-out connection may have been reported first).
    ASSERT_FALSE(rec.mDisconnects.empty());
    EXPECT_EQ(rec.mDisconnects.back(), hr);
    EXPECT_EQ(s->Write("x", 1, 100), TLMgErrToHResult(kNCErrNotConn));
    EXPECT_EQ(rec.mCount, 1);
    s->Release();
    QXAsyncSocketSetWriteBound(oldBound);
}

// A write made on a thread of its own goes on while the main thread, whose
// occurrence dispatch runs the NC layer's poll handler, waits for the
// writer without pumping (as it waits for a lock the writer holds): the
// write is more than the send queue holds, so it waits for room, and the
// news of room must reach the write without that thread.
TEST_F(AsyncSocketTest, AWriteOffTheMainThreadGoesOnWhileTheMainThreadWaitsForIt) {
    Recorder rec;
    int peer = -1;
    IKQAsyncSocket* s = Connected(&rec, &peer);
    ASSERT_EQ(rec.mConnects.at(0), kS_OK);
    struct Job {
        IKQAsyncSocket* socket;
        std::vector<char> data;
        std::atomic<KQResult> hr{kE_FAIL};
        std::atomic<bool> done{false};
    } job{s, std::vector<char>(1 << 20, 'x')};
    std::atomic<size_t> received{0};
    std::thread reader([&] {
        std::vector<char> buf(65536);
        while (received.load() < job.data.size()) {
            pollfd p{peer, POLLIN, 0};
            const int ready = poll(&p, 1, 200);
            if (ready < 0 || (ready == 0 && job.done.load())) break;
            if (ready == 0) continue;
            const ssize_t n = recv(peer, buf.data(), buf.size(), 0);
            if (n <= 0) break;
            received += size_t(n);
        }
    });
    ThThread writer = nullptr;
    ASSERT_EQ(ThThreadCreate(
                  &writer,
                  [](void* p) -> int32 {
                      auto* j = static_cast<Job*>(p);
                      j->hr = j->socket->Write(j->data.data(), int32(j->data.size()), 10000);
                      j->done = true;
                      return 0;
                  },
                  &job),
              kMgErrNone);
    // Waits without running this thread's occurrence handlers.
    EXPECT_TRUE(qxtest::WaitUntil([&] { return job.done.load(); }, kWaitMs,
                                  [] { std::this_thread::sleep_for(std::chrono::milliseconds(1)); }));
    ThThreadDestroy(writer);
    reader.join();
    EXPECT_EQ(job.hr.load(), kS_OK) << std::hex << job.hr.load();
    EXPECT_EQ(received.load(), job.data.size());
    s->Release();
}

TEST_F(AsyncSocketTest, ShutdownClosesLiveSocketsQuietlyAndLaterReleasesAreSafe) {
    Recorder rec;
    int peer = -1;
    IKQAsyncSocket* s = Connected(&rec, &peer);
    ASSERT_EQ(rec.mConnects.at(0), kS_OK);
    QXAsyncSocketUninit();
    EXPECT_TRUE(rec.mDisconnects.empty());
    EXPECT_EQ(rec.mCount, 1); // the callback was let go
    // The peer sees the close.
    char byte = 0;
    EXPECT_EQ(recv(peer, &byte, 1, 0), 0);
    EXPECT_EQ(s->Write("x", 1, 100), TLMgErrToHResult(kNCErrNotConn));
    s->Release();
    EXPECT_EQ(QXAsyncSocketCreate(), nullptr); // no jar, no socket
}

} // namespace

namespace {

TEST_F(AsyncSocketTest, APeerThatResetsTheConnectionIsHeardAsTheEnd) {
    Recorder rec;
    int peer = -1;
    IKQAsyncSocket* s = Connected(&rec, &peer);
    ASSERT_EQ(rec.mConnects.at(0), kS_OK);
    linger hard{1, 0};
    ASSERT_EQ(setsockopt(peer, SOL_SOCKET, SO_LINGER, &hard, sizeof hard), 0);
    close(peer); // a reset, not an orderly close
    mFds.pop_back();
    ASSERT_TRUE(qxtest::nc::PumpUntil([&] { return !rec.mDisconnects.empty(); }, kWaitMs));
    EXPECT_TRUE(KQFailed(rec.mDisconnects[0])) << std::hex << rec.mDisconnects[0] << " receives " << rec.mReceives;
    s->Release();
}

} // namespace

namespace {

TEST_F(AsyncSocketTest, ClosingReportsTheCloseOnceNotTheCancelledReadAsThePeersClose) {
    Recorder rec;
    int peer = -1;
    IKQAsyncSocket* s = Connected(&rec, &peer);
    ASSERT_EQ(rec.mConnects.at(0), kS_OK);
    // A read is pending; the close ends it.
    EXPECT_EQ(s->Close(), kS_OK);
    ASSERT_EQ(rec.mDisconnects.size(), 1u);
    EXPECT_EQ(rec.mDisconnects[0], kS_OK);
    EXPECT_EQ(rec.mCount, 1);
    char byte = 0;
    EXPECT_EQ(recv(peer, &byte, 1, 0), 0);
    s->Release();
}

// Whether the peer's end has seen the connection's end (EOF or reset),
// without waiting.
bool PeerSawTheEnd(int fd) {
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, 0) != 1) return false;
    char c = 0;
    const ssize_t n = recv(fd, &c, 1, MSG_DONTWAIT);
    return n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK);
}

TEST_F(AsyncSocketTest, TheComponentWrapperReleasedWithoutCloseEndsAndClosesItsConnection) {
    KQComUninit();
    ASSERT_EQ(KQComInit(), kMgErrNone);
    QXHostClassesInstall();
    const int32 live = QXAsyncSocketLiveCount();
    const uInt16 port = Listen();
    Recorder rec;
    void* made = nullptr;
    ASSERT_EQ(KQComCreateInstance(kKQClassAsyncSocket, kIIDKQAsyncSocket, &made), kS_OK);
    IKQAsyncSocket* w = static_cast<IKQAsyncSocket*>(made);
    rec.mSocket = w;
    const std::string address = "127.0.0.1:" + std::to_string(port);
    const KQResult hr = w->Connect(&rec, 0, address.c_str(), 5000);
    EXPECT_TRUE(hr == kS_OK || hr == TLMgErrToHResult(kNCErrPending)) << std::hex << hr;
    ASSERT_TRUE(qxtest::nc::PumpUntil([&] { return !rec.mConnects.empty(); }, kWaitMs));
    ASSERT_EQ(rec.mConnects.at(0), kS_OK);
    const int peer = Accept();
    ASSERT_EQ(send(peer, "x", 1, 0), 1);
    ASSERT_TRUE(qxtest::nc::PumpUntil([&] { return !rec.mData.empty(); }, kWaitMs));
    EXPECT_EQ(QXAsyncSocketLiveCount(), live + 1);
    // The owner lets go without Close: the wrapper ends, the engine socket
    // with it, and the peer sees the connection end.
    rec.mSocket = nullptr;
    w->Release();
    EXPECT_TRUE(qxtest::nc::PumpUntil([&] { return PeerSawTheEnd(peer); }, kWaitMs));
    EXPECT_TRUE(qxtest::nc::PumpUntil([&] { return QXAsyncSocketLiveCount() == live; }, kWaitMs));
    EXPECT_EQ(rec.mCount, 1); // every reference to the callback was given back
    KQComUninit();
    QXHostClassesUninstall();
}

} // namespace

namespace {

// A receive report that keeps reading until the socket is closed under it
// on another thread, and a few reads more.
class RacingReader final : public IKQAsyncSocketCallback {
public:
    KQResult QueryInterface(const KQGUID&, void** out) override {
        *out = nullptr;
        return kE_NOINTERFACE;
    }
    uInt32 AddRef() override { return uInt32(++mCount); }
    uInt32 Release() override { return uInt32(--mCount); }
    KQResult OnConnect(KQResult hr) override {
        mConnect.store(hr);
        mConnected.store(true);
        return kS_OK;
    }
    KQResult OnReserved4(KQResult) override { return kS_OK; }
    KQResult OnReceive(KQResult hr) override {
        IKQAsyncSocket* s = mSocket.load();
        if (hr != kS_OK || !s || mRaced.exchange(true)) return kS_OK;
        mReading.store(true);
        char bytes[512];
        // Bounded: the close on the other thread ends it long before.
        for (int32 i = 0; i < 4000000 && !mClosed.load(); ++i) {
            int32 n = 0;
            if (KQSucceeded(s->Read(bytes, sizeof bytes, &n)) && n > 0) mBytes += n;
        }
        for (int32 i = 0; i < 16; ++i) {
            int32 n = -1;
            if (s->Read(bytes, sizeof bytes, &n) != kE_FAIL || n != 0) ++mReadsAfterClose;
        }
        mDone.store(true);
        return kS_OK;
    }
    KQResult OnWrite(KQResult) override { return kS_OK; }
    KQResult OnDisconnect(KQResult) override {
        ++mDisconnects;
        return kS_OK;
    }

    std::atomic<IKQAsyncSocket*> mSocket{nullptr};
    std::atomic<int32> mCount{1};
    std::atomic<bool> mConnected{false};
    std::atomic<KQResult> mConnect{-1};
    std::atomic<bool> mRaced{false};
    std::atomic<bool> mReading{false};
    std::atomic<bool> mClosed{false};
    std::atomic<bool> mDone{false};
    std::atomic<int64> mBytes{0};
    std::atomic<int32> mReadsAfterClose{0};
    std::atomic<int32> mDisconnects{0};
};

// The publishing thread closes a connection while a receive report on the
// main thread reads from it, round after round, against a peer that sends
// without pause: every read before the close is served, every read after it
// fails cleanly, and nothing is used after it has gone.
TEST_F(AsyncSocketTest, TheComponentWrapperSurvivesACloseOnAnotherThreadDuringAReceiveReport) {
    KQComUninit();
    ASSERT_EQ(KQComInit(), kMgErrNone);
    QXHostClassesInstall();
    const int32 live = QXAsyncSocketLiveCount();
    const uInt16 port = Listen();
    const std::string address = "127.0.0.1:" + std::to_string(port);
    constexpr int kRounds = 25;
    for (int round = 0; round < kRounds; ++round) {
        RacingReader reader;
        void* made = nullptr;
        ASSERT_EQ(KQComCreateInstance(kKQClassAsyncSocket, kIIDKQAsyncSocket, &made), kS_OK);
        IKQAsyncSocket* w = static_cast<IKQAsyncSocket*>(made);
        reader.mSocket.store(w);
        const KQResult hr = w->Connect(&reader, 0, address.c_str(), 5000);
        EXPECT_TRUE(hr == kS_OK || hr == TLMgErrToHResult(kNCErrPending)) << std::hex << hr;
        ASSERT_TRUE(qxtest::nc::PumpUntil([&] { return reader.mConnected.load(); }, kWaitMs)) << round;
        ASSERT_EQ(reader.mConnect.load(), kS_OK) << round;
        const int peer = Accept();
        ASSERT_GE(peer, 0);
        std::atomic<bool> stop{false};
        std::thread sender([&] {
            std::vector<char> chunk(4096, 'v');
            while (!stop.load()) {
                pollfd p{peer, POLLOUT, 0};
                if (poll(&p, 1, 50) != 1) continue;
                if (send(peer, chunk.data(), chunk.size(), MSG_NOSIGNAL | MSG_DONTWAIT) < 0 && errno != EAGAIN &&
                    errno != EWOULDBLOCK)
                    break;
            }
        });
        std::thread closer([&] {
            if (qxtest::WaitUntil([&] { return reader.mReading.load(); }, kWaitMs)) w->Close();
            reader.mClosed.store(true);
        });
        // This thread runs the receive reports meanwhile.
        EXPECT_TRUE(qxtest::nc::DispatchUntil([&] { return reader.mClosed.load() && reader.mDone.load(); }, kWaitMs))
            << round;
        closer.join();
        stop.store(true);
        sender.join();
        EXPECT_TRUE(reader.mReading.load()) << round;
        EXPECT_EQ(reader.mReadsAfterClose.load(), 0) << round;
        EXPECT_EQ(reader.mDisconnects.load(), 1) << round;
        int32 n = -1;
        char byte = 0;
        EXPECT_EQ(w->Read(&byte, 1, &n), kE_FAIL);
        EXPECT_EQ(n, 0);
        reader.mSocket.store(nullptr);
        w->Release();
        EXPECT_TRUE(qxtest::nc::PumpUntil([&] { return reader.mCount.load() == 1; }, kWaitMs)) << round;
    }
    EXPECT_TRUE(qxtest::nc::PumpUntil([&] { return QXAsyncSocketLiveCount() == live; }, kWaitMs));
    KQComUninit();
    QXHostClassesUninstall();
}

} // namespace
