// Helpers of the RT proxy tests: a window of its own per test, test
// requests, and the host side written in the test (TestHost): a server loop
// that follows the channel's and transport's message formats, and on it the
// transport tests' echo server with fault hooks (corrupt a reply, wrong
// sequence, reply without payload, version, held replies). Golden framed
// bytes come from tests/support/channel_frames.h.
#pragma once

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/physmem.h"
#include "rtproxy/rtproxy.h"
#include "rtproxy/rtproxychannel.h"
#include "rtproxy/rtproxysock.h"
#include "tests/support/channel_frames.h"
#include "tests/support/wait_until.h"

namespace qxtest {

// A fresh shared-memory window for one test.
class TestWindow {
public:
    TestWindow() { EXPECT_TRUE(pl::PhysWindowOpen(nullptr, &mWin)); }
    ~TestWindow() { pl::PhysWindowClose(&mWin); }
    TestWindow(const TestWindow&) = delete;
    TestWindow& operator=(const TestWindow&) = delete;
    uInt8* Base() const { return static_cast<uInt8*>(mWin.base); }
    uInt32 Word(uInt32 off) const { return std::atomic_ref<uInt32>(*reinterpret_cast<uInt32*>(Base() + off)).load(); }
    void SetWord(uInt32 off, uInt32 v) { std::atomic_ref<uInt32>(*reinterpret_cast<uInt32*>(Base() + off)).store(v); }
    // The state right after a server's grant.
    void Connected() {
        SetWord(kRTProxyServerConnectOffset, 0);
        SetWord(kRTProxyClientConnectOffset, 0);
        SetWord(kRTProxyOwnerAOffset, kRTProxyServerSide);
        SetWord(kRTProxyOwnerBOffset, kRTProxyClientSide);
    }
    const char* Name() const { return mWin.name; }

private:
    pl::PhysWindow mWin;
};

// Reaps a child process, waiting at most ms for it to end: false when it had
// not ended by then. Such a child is killed and reaped, so that a stuck one
// fails the test instead of holding the test program up.
inline bool ReapChild(pid_t child, int* status, int ms) {
    if (WaitUntil([&] { return waitpid(child, status, WNOHANG) == child; }, ms)) return true;
    kill(child, SIGKILL);
    WaitUntil([&] { return waitpid(child, status, WNOHANG) != 0; }, 10000);
    return false;
}

// Waits (bounded) until pred holds under lock; false on time-out.
template <class Pred> bool WaitUntil(std::mutex& m, std::condition_variable& cv, Pred pred, int ms = 10000) {
    std::unique_lock<std::mutex> hold(m);
    return cv.wait_for(hold, std::chrono::milliseconds(ms), pred);
}

// A connection accepted through the proxy (s) and its plain Linux peer (fd)
// pass bytes both ways: "fresh" from the peer, "new" back.
inline void ExpectBytesBothWays(QXSocket s, int fd) {
    ASSERT_EQ(::send(fd, "fresh", 5, 0), 5);
    char buf[16];
    std::string got;
    for (int i = 0; i < 16 && got.size() < 5; ++i) {
        const int32 n = QXWS_recv(s, buf, sizeof buf, 0);
        ASSERT_GT(n, 0) << QXWS_WSAGetLastError();
        got.append(buf, size_t(n));
    }
    EXPECT_EQ(got, "fresh");
    ASSERT_EQ(QXWS_send(s, "new", 3, 0), 3);
    char seen[8] = {};
    EXPECT_EQ(::recv(fd, seen, sizeof seen, 0), 3);
    EXPECT_STREQ(seen, "new");
}

// Request types of the tests (group 1, functions the socket calls leave free).
constexpr uInt32 kTypeEmpty = RTProxyType(1, 0x7F00);
constexpr uInt32 kTypeEcho = RTProxyType(1, 0x7F01);

// A request carrying one value; the test server answers value + 1 and 0.
struct EchoRequest : RTProxyRequest {
    explicit EchoRequest(uInt32 value, bool local = false) : RTProxyRequest(kTypeEcho), mValue(value), mLocal(local) {}
    void Marshal(RTProxyStream& ch, int32* status, uInt32* counter, uInt8 measureOnly) override {
        ch.WriteU32(status, mValue, counter, measureOnly);
    }
    // As the engine's own requests do: a reply cut short (a stop, a reset)
    // leaves the initial values for whoever answers the call instead.
    void Unmarshal(RTProxyStream& ch, int32* status) override {
        const int32 result = int32(ch.ReadU32(status));
        const int32 error = int32(ch.ReadU32(status));
        if (*status != kRTProxyOK) return;
        mResult = result;
        mError = error;
    }
    uInt8 CompleteLocally() override {
        if (!mLocal) return 0;
        mResult = 0;
        mError = 0;
        mAnsweredLocally = true;
        return 1;
    }
    uInt32 mValue;
    bool mLocal;
    bool mAnsweredLocally = false;
    int32 mResult = -1;
    int32 mError = 10050;
};

struct EmptyRequest : RTProxyRequest {
    EmptyRequest() : RTProxyRequest(kTypeEmpty) {}
};

// What a replay carried, as the server parsed it.
struct ReplayedSocket {
    uInt32 s, family, type, protocol;
    struct Option {
        uInt32 level, name, length;
        std::vector<uInt8> data;
    };
    std::vector<Option> options;
    std::vector<std::pair<uInt32, uInt32>> ioctls;
    bool bound = false;
    std::vector<uInt8> address;
    bool listening = false;
    uInt32 backlog = 0;
};
struct Replay {
    uInt32 startupCount = 0;
    std::vector<ReplayedSocket> sockets;
};

// Reads the socket-table replay a client sends while negotiating, up to its
// end marker (counts and lengths capped, so a broken replay cannot run away).
inline void ReadReplay(RTProxyChannel* ch, RTProxyAbort* abort, int32* status, Replay* r) {
    auto u32 = [&] { return ch->ReadU32(status, abort); };
    r->startupCount = u32();
    for (int guard = 0; guard < 257 && *status == 0; ++guard) {
        uInt32 s = u32();
        if (s == 0xFFFFFFFFu || *status != 0) return;
        ReplayedSocket e{};
        e.s = s;
        e.family = u32();
        e.type = u32();
        e.protocol = u32();
        uInt32 nOpt = std::min<uInt32>(u32(), 64);
        for (uInt32 i = 0; i < nOpt; ++i) {
            ReplayedSocket::Option o{};
            o.level = u32();
            o.name = u32();
            o.length = std::min<uInt32>(u32(), 4096);
            o.data.resize(o.length);
            if (o.length) ch->ReadFramed(status, o.data.data(), o.length, abort);
            e.options.push_back(o);
        }
        uInt32 nIoctl = std::min<uInt32>(u32(), 64);
        for (uInt32 i = 0; i < nIoctl; ++i) {
            uInt32 cmd = u32();
            e.ioctls.emplace_back(cmd, u32());
        }
        e.bound = u32() != 0;
        if (e.bound) {
            e.address.resize(16);
            ch->ReadFramed(status, e.address.data(), 16, abort);
        }
        e.listening = u32() != 0;
        if (e.listening) e.backlog = u32();
        r->sockets.push_back(e);
    }
}

// Writes one of a reply batch's socket-state lists: the count, then the
// socket numbers as one framed piece (none when the list is empty).
inline void WriteList(RTProxyChannel* ch, RTProxyAbort* abort, int32* status, const std::vector<uInt32>& list) {
    ch->WriteU32(status, uInt32(list.size()), nullptr, 0, abort);
    if (list.empty()) return;
    std::vector<uInt8> bytes;
    for (uInt32 v : list)
        for (int i = 0; i < 4; ++i)
            bytes.push_back(uInt8(v >> (8 * i)));
    ch->WriteFramed(status, bytes.data(), uInt32(bytes.size()), nullptr, 0, abort);
}

// The host side's loop, written in the test over the engine's channel in its
// server role: the handshake, the version negotiation (keeping each
// socket-table replay and the client's sequence number) and request batches,
// every record kept in `requests`. A subclass reads each record's payload
// (ReadPayload) and answers each batch (Answer, through BeginReply). Req
// has at least type, id, length and connection. The subclass's constructor
// calls Start and its destructor Stop, so the loop never runs on a half-made
// or half-destroyed object.
template <class Req> class TestHost {
public:
    TestHost(const TestHost&) = delete;
    TestHost& operator=(const TestHost&) = delete;
    virtual ~TestHost() = default;

    void Stop() {
        mAbort.store(1);
        if (mThread.joinable()) mThread.join();
        delete mCh;
        mCh = nullptr;
    }

    std::mutex m;
    std::condition_variable cv;
    // Guarded by m:
    int connections = 0;
    std::vector<Replay> replays;
    std::vector<uInt32> clientSeqAtNegotiation;
    std::vector<std::pair<uInt32, uInt32>> batches; // (sequence, count) of each request batch
    std::vector<Req> requests;
    uInt32 serverSeq;                                  // its own numbering: the client adopts it
    std::vector<uInt32> readable, writable, exception; // state lists of the next reply batches

    template <class Pred> bool Wait(Pred pred, int ms = 10000) { return WaitUntil(m, cv, pred, ms); }
    size_t Count() {
        std::lock_guard<std::mutex> hold(m);
        return requests.size();
    }
    std::vector<Req> Requests() {
        std::lock_guard<std::mutex> hold(m);
        return requests;
    }
    void SetReadable(std::vector<uInt32> r) {
        std::lock_guard<std::mutex> hold(m);
        readable = std::move(r);
    }

protected:
    TestHost(void* window, uInt32 size, int32 connectMs, uInt32 firstSeq) : serverSeq(firstSeq) {
        mCh = RTProxyChannel::Create(kRTProxyServerSide, -1, window, size, "HOST", connectMs);
        EXPECT_NE(mCh, nullptr);
    }
    void Start() {
        if (mCh) mThread = std::thread([this] { Run(); });
    }

    // The major version the host answers; any but 2 fails the negotiation.
    virtual uInt32 AnswerMajor() { return 2; }
    // A new connection has been negotiated (on the server's thread).
    virtual void Connected() {}
    // Reads the payload of a record whose type, id and length are read;
    // false ends the batch.
    virtual bool ReadPayload(int32* status, Req& q) = 0;
    // Answers the records of one batch (all are in `requests` already).
    virtual void Answer(int32* status, const std::vector<Req>& got) = 0;

    uInt32 U32(int32* status) { return mCh->ReadU32(status, &mAbort); }
    void PutU32(int32* status, uInt32 v) { mCh->WriteU32(status, v, nullptr, 0, &mAbort); }
    // Begins a reply batch of count records: the next sequence number (off
    // by seqDelta when a test asks for a wrong one) and the state lists.
    void BeginReply(int32* status, uInt32 count, uInt32 seqDelta = 0) {
        uInt32 seq;
        std::vector<uInt32> r, w, x;
        {
            std::lock_guard<std::mutex> hold(m);
            seq = ++serverSeq;
            r = readable;
            w = writable;
            x = exception;
        }
        mCh->BeginWrite(status, &mAbort);
        PutU32(status, seq + seqDelta);
        PutU32(status, count);
        WriteList(mCh, &mAbort, status, r);
        WriteList(mCh, &mAbort, status, w);
        WriteList(mCh, &mAbort, status, x);
    }

    RTProxyChannel* mCh = nullptr;
    RTProxyAbort mAbort{0};

private:
    void Run() {
        while (!mAbort.load()) {
            int32 status = 0;
            mCh->Connect(&status, &mAbort);
            if (status != 0 || mAbort.load()) continue;
            if (!Negotiate(&status)) {
                // A refused version: give the client time to read the answer,
                // and connect again only once it asks for a new connection.
                if (status == 0) WaitForClientFlag();
                continue;
            }
            Connected();
            Serve(&status);
        }
    }

    void WaitForClientFlag() {
        auto* flag = reinterpret_cast<uInt32*>(mCh->Window() + kRTProxyClientConnectOffset);
        while (!mAbort.load() && std::atomic_ref<uInt32>(*flag).load() != 1)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }

    bool Negotiate(int32* status) {
        mCh->BeginRead(status, &mAbort);
        uInt32 major = U32(status);
        uInt32 minor = U32(status);
        mCh->EndRead(status, &mAbort);
        const uInt32 answer = AnswerMajor();
        mCh->BeginWrite(status, &mAbort);
        PutU32(status, answer);
        PutU32(status, 2);
        mCh->EndWrite(status, &mAbort);
        if (*status != 0 || major != 2 || minor != 2 || answer != 2) return false;
        mCh->BeginRead(status, &mAbort);
        uInt32 clientSeq = U32(status);
        mCh->EndRead(status, &mAbort);
        uInt32 seq;
        {
            std::lock_guard<std::mutex> hold(m);
            seq = serverSeq;
        }
        mCh->BeginWrite(status, &mAbort);
        PutU32(status, seq);
        mCh->EndWrite(status, &mAbort);
        mCh->BeginRead(status, &mAbort);
        Replay replay;
        ReadReplay(mCh, &mAbort, status, &replay);
        mCh->EndRead(status, &mAbort);
        if (*status != 0) return false;
        {
            std::lock_guard<std::mutex> hold(m);
            ++connections;
            replays.push_back(replay);
            clientSeqAtNegotiation.push_back(clientSeq);
        }
        cv.notify_all();
        return true;
    }

    void Serve(int32* status) {
        while (*status == 0 && !mAbort.load()) {
            mCh->BeginRead(status, &mAbort);
            uInt32 seq = U32(status);
            uInt32 count = U32(status);
            std::vector<Req> got;
            for (uInt32 i = 0; i < count && i < 128 && *status == 0; ++i) {
                Req q{};
                q.type = U32(status);
                q.id = U32(status);
                q.length = U32(status);
                if (!ReadPayload(status, q)) break;
                const uInt32 trailId = U32(status);
                const uInt32 trailType = U32(status);
                if (*status != 0) break; // the client reset in the middle: the batch is dropped
                EXPECT_EQ(trailId, q.id);
                EXPECT_EQ(trailType, q.type);
                got.push_back(std::move(q));
            }
            mCh->EndRead(status, &mAbort);
            if (*status != 0 || mAbort.load()) return;
            {
                std::lock_guard<std::mutex> hold(m);
                batches.emplace_back(seq, count);
                for (Req& q : got) {
                    q.connection = connections;
                    requests.push_back(q);
                }
            }
            cv.notify_all();
            Answer(status, got);
        }
    }

    std::thread mThread;
};

// A request as the test server saw it: an echo's value, nothing else.
struct SeenRequest {
    uInt32 type, id, length, value;
    int connection;
};

// The host side of the transport tests: answers echo requests with value + 1
// and 0, empty requests with nothing, with fault hooks.
class TestServer : public TestHost<SeenRequest> {
public:
    struct Faults {
        std::atomic<uInt32> major{2};
        std::atomic<int> corruptNextReply{0}; // flip the first byte of the next answering batch
        std::atomic<int> badSequenceNext{0};  // wrong sequence number in the next answering batch
        std::atomic<int> noPayloadEcho{0};    // answer echoes with the top bit, no payload
        std::atomic<int> holdUntil{0};        // keep echo replies until this many are held
        std::atomic<int> replyUnknownId{0};   // answer an id that was never sent
        std::atomic<int> badTrailer{0};       // trailing id of the next echo answer off by one
    };

    TestServer(void* window, uInt32 size, int32 connectMs = 300) : TestHost(window, size, connectMs, 1000) { Start(); }
    ~TestServer() override { Stop(); }

    Faults faults;

private:
    uInt32 AnswerMajor() override { return faults.major.load(); }
    void Connected() override { mHeld.clear(); }
    bool ReadPayload(int32* status, SeenRequest& q) override {
        if (q.type == kTypeEcho && q.length == 4) q.value = U32(status);
        return true;
    }
    void Answer(int32* status, const std::vector<SeenRequest>& got) override {
        mHeld.insert(mHeld.end(), got.begin(), got.end());
        std::vector<SeenRequest> answer;
        if (int(mHeld.size()) >= faults.holdUntil.load()) answer.swap(mHeld);
        // Faults hit the next batch that answers something, so that a request
        // is certainly in flight when the connection breaks.
        const uInt32 seqDelta = !answer.empty() && faults.badSequenceNext.exchange(0) ? 7 : 0;
        const bool corrupt = !answer.empty() && faults.corruptNextReply.exchange(0);
        const bool unknown = faults.replyUnknownId.exchange(0) != 0;
        BeginReply(status, uInt32(answer.size() + (unknown ? 1 : 0)), seqDelta);
        if (unknown) {
            PutU32(status, kTypeEmpty);
            PutU32(status, 0xDEAD);
            PutU32(status, 0xDEAD);
            PutU32(status, kTypeEmpty);
        }
        const bool noPayload = faults.noPayloadEcho.load() != 0;
        for (const SeenRequest& h : answer) {
            uInt32 type = h.type;
            if (type == kTypeEcho && noPayload) type |= kRTProxyNoPayload;
            PutU32(status, type);
            PutU32(status, h.id);
            if (type == kTypeEcho) {
                PutU32(status, h.value + 1);
                PutU32(status, 0);
            }
            uInt32 trailId = h.id;
            if (h.type == kTypeEcho && faults.badTrailer.exchange(0)) ++trailId;
            PutU32(status, trailId);
            PutU32(status, type);
        }
        if (corrupt) mCh->WriteRing()[0] ^= 0xFF; // breaks the sequence's CRC
        mCh->EndWrite(status, &mAbort);
    }

    std::vector<SeenRequest> mHeld; // echo requests not answered yet (server thread only)
};

} // namespace qxtest
