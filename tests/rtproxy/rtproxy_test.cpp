// RT proxy client transport against a host side written in the test (real
// threads on a real shared-memory window): negotiation, batches, heartbeat,
// local answers while down, resets with reissue, version failure, stop.

#include "rtproxy/rtproxy.h"
#include "rtproxy/rtproxysockint.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/sync.h"
#include "platform/threads.h"
#include "tests/rtproxy/rtproxy_test_util.h"
#include "tests/support/wait_until.h"

namespace {

using qxtest::EchoRequest;
using qxtest::EmptyRequest;
using qxtest::TestServer;
using qxtest::TestWindow;

thread_local bool tIsCaller = false;

class RTProxyTransport : public ::testing::Test {
protected:
    void TearDown() override {
        RTProxyStop();
        server.reset();
        // The failure messages went to the captured output as well.
        const std::string out = Output();
        if (HasFailure()) printf("%s", out.c_str());
    }
    // Starts a client on the test's window with short limits.
    void StartClient(int32 connectMs = 3000, int32 heartbeatMs = 60000, int32 quitGraceMs = 300) {
        RTProxyConfig cfg;
        cfg.window = window.Base();
        cfg.connectTimeoutMs = connectMs;
        cfg.heartbeatMs = heartbeatMs;
        cfg.retryPauseMs = 50;
        cfg.quitGraceMs = quitGraceMs;
        testing::internal::CaptureStdout(); // level-0 traces of resets
        capturing = true;
        ASSERT_TRUE(RTProxyStart(&cfg));
    }
    void StopWaitsForTableHolder(bool layerLock);
    std::string Output() {
        if (!capturing) return "";
        capturing = false;
        return testing::internal::GetCapturedStdout();
    }
    void StartWith(const RTProxyConfig& cfg) {
        testing::internal::CaptureStdout();
        capturing = true;
        ASSERT_TRUE(RTProxyStart(&cfg));
    }
    void StartServer() { server = std::make_unique<TestServer>(window.Base(), 0x8000); }
    // A server and a client that has had one call answered: both serve.
    RTProxyClient* StartServing() {
        StartServer();
        StartClient();
        RTProxyClient* client = RTProxyGetClient();
        EchoRequest first(1);
        EXPECT_TRUE(client && RTProxyCall(first) && first.mResult == 2) << "the first call was not answered";
        return client;
    }
    // Bounded: until the flag is set.
    static bool WaitFlag(const std::atomic<bool>& flag) {
        for (int i = 0; i < 10000 && !flag.load(); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        return flag.load();
    }
    // A caller that holds the running client's socket table on a thread of its
    // own until it lets go (at the latest when the holder goes).
    struct TableHolder {
        std::atomic<bool> held{false}, letGo{false};
        std::thread thread{[this] {
            rtproxyint::TableLock lock(true);
            held = lock.Held();
            WaitFlag(letGo);
        }};
        ~TableHolder() { LetGo(); }
        void LetGo() {
            letGo = true;
            if (thread.joinable()) thread.join();
        }
    };
    // Bounded: until the client is ready again after a failed negotiation.
    static bool WaitReady(RTProxyClient* client) {
        for (int i = 0; i < 60000 && !client->Ready(); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        return client->Ready();
    }

    TestWindow window;
    std::unique_ptr<TestServer> server;
    bool capturing = false;
};

TEST_F(RTProxyTransport, NegotiatesAndAnswersARequest) {
    StartServer();
    StartClient();
    RTProxyClient* client = RTProxyGetClient();
    ASSERT_NE(client, nullptr);
    EXPECT_TRUE(client->Ready());
    EXPECT_EQ(client->Channel()->IsUp(), 1);
    // Adopted from the host (which numbers from 1000), then advanced by each
    // reply batch; an idle batch may already have been answered by now.
    const uInt32 adopted = client->ServerSequence();
    EXPECT_GE(adopted, 1000u);
    {
        std::lock_guard<std::mutex> hold(server->m);
        EXPECT_LE(adopted, server->serverSeq);
    }
    EchoRequest r(41);
    EXPECT_TRUE(RTProxyCall(r));
    EXPECT_EQ(r.mResult, 42);
    EXPECT_EQ(r.mError, 0);
    EXPECT_GT(r.mId, 0u);
    EmptyRequest e;
    EXPECT_TRUE(RTProxyCall(e));
    EXPECT_GT(e.mId, r.mId);
    EXPECT_TRUE(server->Wait([&] { return server->requests.size() == 2; }));
    std::lock_guard<std::mutex> hold(server->m);
    EXPECT_EQ(server->requests[0].value, 41u);
    EXPECT_EQ(server->clientSeqAtNegotiation.at(0), 0u);
    EXPECT_EQ(server->batches.at(0).first, 1u); // negotiated number + 1
    for (size_t i = 1; i < server->batches.size(); ++i)
        EXPECT_EQ(server->batches[i].first, server->batches[i - 1].first + 1);
    ASSERT_EQ(server->replays.size(), 1u);
    EXPECT_TRUE(server->replays[0].sockets.empty());
    EXPECT_EQ(Output(), "");
}

// A caller whose request finds ring B free writes the batch itself, with the
// next sequence number, instead of waking the wake and send threads; the
// host side sees the batches the send thread would have written.
TEST_F(RTProxyTransport, CallerWritesItsOwnBatchWhenTheRingIsFree) {
    StartServer();
    StartClient();
    RTProxyClient* client = RTProxyGetClient();
    ASSERT_NE(client, nullptr);
    // At least 8 calls; bounded beyond: on a loaded machine the wake thread's
    // pass may take a request before its caller looks, now and then.
    uInt32 calls = 0;
    for (; calls < 8 || (calls < 200 && client->CallerBatches() == 0); ++calls) {
        EchoRequest r(calls);
        EXPECT_TRUE(RTProxyCall(r));
        EXPECT_EQ(r.mResult, int32(calls + 1));
    }
    EXPECT_GE(client->CallerBatches(), 1u);
    EXPECT_EQ(client->Outstanding(), 0);
    ASSERT_TRUE(server->Wait([&] { return server->requests.size() == calls; }));
    std::lock_guard<std::mutex> hold(server->m);
    for (size_t i = 1; i < server->batches.size(); ++i)
        EXPECT_EQ(server->batches[i].first, server->batches[i - 1].first + 1);
    for (size_t i = 0; i < server->requests.size(); ++i)
        EXPECT_EQ(server->requests[i].value, i);
}

// A caller whose reply batch nobody else reads reads it itself instead of
// waiting for the service thread to wake it; the replies stay matched to
// their requests.
TEST_F(RTProxyTransport, CallerReadsItsOwnReplyWhenNobodyElseReads) {
    StartServer();
    StartClient();
    RTProxyClient* client = RTProxyGetClient();
    ASSERT_NE(client, nullptr);
    // Bounded: the service thread may win a reply now and then.
    for (uInt32 i = 0; i < 200 && client->CallerReads() == 0; ++i) {
        EchoRequest r(i);
        EXPECT_TRUE(RTProxyCall(r));
        EXPECT_EQ(r.mResult, int32(i + 1));
    }
    EXPECT_GE(client->CallerReads(), 1u);
    EXPECT_EQ(client->Outstanding(), 0);
    EXPECT_EQ(client->SlotsInUse(), 0);
}

// A detached request's answer never runs on the thread of another caller
// that read the reply batch for its own call (the callback may take locks
// that caller holds): it runs on a proxy thread.
TEST_F(RTProxyTransport, DetachedAnswersNeverRunInsideAnotherCall) {
    StartServer();
    server->faults.holdUntil = 2; // the detached reply and the call's in one batch
    StartClient();
    struct Detached : EchoRequest {
        Detached(uInt32 v, std::atomic<int>* onCaller, std::atomic<int>* done)
            : EchoRequest(v), mOnCaller(onCaller), mDone(done) {}
        void Answered() override {
            if (tIsCaller) mOnCaller->fetch_add(1);
            mDone->fetch_add(1);
            delete this;
        }
        std::atomic<int>* mOnCaller;
        std::atomic<int>* mDone;
    };
    std::atomic<int> onCaller{0}, done{0};
    constexpr int kRounds = 10;
    tIsCaller = true;
    for (int i = 0; i < kRounds; ++i) {
        ASSERT_TRUE(RTProxySubmitDetached(new Detached(uInt32(i), &onCaller, &done)));
        ASSERT_TRUE(server->Wait([&] { return server->requests.size() == size_t(2 * i + 1); }));
        EchoRequest r(100);
        EXPECT_TRUE(RTProxyCall(r));
        EXPECT_EQ(r.mResult, 101);
        for (int w = 0; w < 10000 && done.load() < i + 1; ++w)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        ASSERT_EQ(done.load(), i + 1);
    }
    tIsCaller = false;
    EXPECT_EQ(onCaller.load(), 0);
}

TEST_F(RTProxyTransport, IdleBatchesAfterTheHeartbeatInterval) {
    StartServer();
    StartClient(3000, 100);
    ASSERT_TRUE(server->Wait([&] { return server->batches.size() >= 3; }));
    std::lock_guard<std::mutex> hold(server->m);
    for (size_t i = 0; i < server->batches.size(); ++i) {
        EXPECT_EQ(server->batches[i].second, 0u);
        EXPECT_EQ(server->batches[i].first, i + 1);
    }
}

TEST_F(RTProxyTransport, ManyCallersBatchesOfAtMostTenNoneLost) {
    StartServer();
    server->faults.holdUntil = 40; // replies wait until all 40 requests are in
    StartClient();
    std::vector<std::unique_ptr<EchoRequest>> reqs;
    std::vector<std::thread> callers;
    for (int i = 0; i < 40; ++i)
        reqs.push_back(std::make_unique<EchoRequest>(uInt32(i * 10)));
    for (int i = 0; i < 40; ++i)
        callers.emplace_back([&, i] { EXPECT_TRUE(RTProxyCall(*reqs[i])); });
    for (std::thread& t : callers)
        t.join();
    for (int i = 0; i < 40; ++i)
        EXPECT_EQ(reqs[i]->mResult, i * 10 + 1);
    std::lock_guard<std::mutex> hold(server->m);
    EXPECT_EQ(server->requests.size(), 40u);
    for (auto& b : server->batches)
        EXPECT_LE(b.second, 10u);
    EXPECT_EQ(RTProxyGetClient()->Outstanding(), 0);
}

TEST_F(RTProxyTransport, ReplyWithoutPayloadKeepsTheInitialResult) {
    StartServer();
    server->faults.noPayloadEcho = 1;
    StartClient();
    EchoRequest r(5);
    EXPECT_TRUE(RTProxyCall(r));
    EXPECT_EQ(r.mResult, -1);
    EXPECT_EQ(r.mError, 10050);
}

// A corrupted reply batch: status 2, reset, reconnection, replay, and the
// request sent again with the same id.
TEST_F(RTProxyTransport, CorruptReplyResetsAndReissuesWithTheSameId) {
    StartServer();
    StartClient();
    server->faults.corruptNextReply = 1;
    EchoRequest r(7);
    EXPECT_TRUE(RTProxyCall(r));
    EXPECT_EQ(r.mResult, 8);
    EXPECT_GE(RTProxyGetClient()->Resets(), 1u);
    std::lock_guard<std::mutex> hold(server->m);
    EXPECT_GE(server->connections, 2);
    std::vector<qxtest::SeenRequest> seen;
    for (auto& s : server->requests)
        if (s.type == qxtest::kTypeEcho) seen.push_back(s);
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[0].id, r.mId);
    EXPECT_EQ(seen[1].id, r.mId);
    EXPECT_LT(seen[0].connection, seen[1].connection);
    // The client's numbering goes on across the reconnection.
    EXPECT_GT(server->clientSeqAtNegotiation.back(), 0u);
}

TEST_F(RTProxyTransport, SequenceMismatchResetsAndReissues) {
    StartServer();
    StartClient();
    server->faults.badSequenceNext = 1;
    EchoRequest r(100);
    EXPECT_TRUE(RTProxyCall(r));
    EXPECT_EQ(r.mResult, 101);
    std::string out = Output();
    EXPECT_NE(out.find("Setting proxy reset because server sequence number "), std::string::npos) << out;
    EXPECT_NE(out.find(" doesn't match "), std::string::npos) << out;
    std::lock_guard<std::mutex> hold(server->m);
    EXPECT_GE(server->connections, 2);
}

TEST_F(RTProxyTransport, ReplyForAnUnknownIdResets) {
    StartServer();
    StartClient();
    server->faults.replyUnknownId = 1;
    EchoRequest r(1);
    EXPECT_TRUE(RTProxyCall(r));
    EXPECT_EQ(r.mResult, 2);
    // The bogus reply may be read (and the reset counted) after the call's
    // own answer.
    for (int i = 0; i < 10000 && RTProxyGetClient()->Resets() < 1u; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    EXPECT_GE(RTProxyGetClient()->Resets(), 1u);
}

// Trailing id and type that differ are traced; the reply still counts.
TEST_F(RTProxyTransport, TrailerMismatchIsTracedAndIgnored) {
    StartServer();
    server->faults.badTrailer = 1;
    StartClient();
    EchoRequest r(30);
    EXPECT_TRUE(RTProxyCall(r));
    EXPECT_EQ(r.mResult, 31);
    EXPECT_EQ(RTProxyGetClient()->Resets(), 0u);
    std::string out = Output();
    EXPECT_NE(out.find("LOCAL: ERROR(client) Verification of type and id failed! type "), std::string::npos) << out;
}

// The socket table is replayed after a reconnection.
TEST_F(RTProxyTransport, ReplayAfterReconnection) {
    StartServer();
    StartClient();
    RTProxyClient* client = RTProxyGetClient();
    ASSERT_EQ(RTProxyLockSocketTable(), 1);
    RTProxySocketTable& t = client->Table();
    t.StartupUp();
    t.Open(7);
    t.RecordCreation(7, 2, 1, 6);
    int32 yes = 1;
    t.RecordOption(7, 0xFFFF, 4, &yes, 4);
    uInt32 nb = 1;
    t.RecordIoctl(7, int32(0x8004667E), &nb);
    uInt8 addr[16] = {2, 0, 0x1F, 0x90};
    t.RecordBoundAddress(7, addr);
    t.RecordListen(7, 5);
    RTProxyUnlockSocketTable();
    server->faults.corruptNextReply = 1;
    EchoRequest r(1);
    EXPECT_TRUE(RTProxyCall(r));
    std::lock_guard<std::mutex> hold(server->m);
    ASSERT_GE(server->replays.size(), 2u);
    const qxtest::Replay& rp = server->replays.back();
    EXPECT_EQ(rp.startupCount, 1u);
    ASSERT_EQ(rp.sockets.size(), 1u);
    const qxtest::ReplayedSocket& s = rp.sockets[0];
    EXPECT_EQ(s.s, 7u);
    EXPECT_EQ(s.family, 2u);
    ASSERT_EQ(s.options.size(), 1u);
    EXPECT_EQ(s.options[0].length, 4u);
    EXPECT_EQ(s.ioctls.at(0).first, 0x8004667Eu);
    EXPECT_TRUE(s.bound);
    EXPECT_EQ(s.address, std::vector<uInt8>(addr, addr + 16));
    EXPECT_EQ(s.backlog, 5u);
}

TEST_F(RTProxyTransport, StateListsOfReplyBatchesReachTheTable) {
    StartServer();
    {
        std::lock_guard<std::mutex> hold(server->m);
        server->readable = {3, 300};
        server->writable = {4};
    }
    StartClient();
    ASSERT_EQ(RTProxyLockSocketTable(), 1);
    RTProxyGetClient()->Table().Open(3);
    RTProxyGetClient()->Table().Open(4);
    RTProxyUnlockSocketTable();
    EchoRequest r(1);
    EXPECT_TRUE(RTProxyCall(r));
    ASSERT_EQ(RTProxyLockSocketTable(), 1);
    EXPECT_EQ(RTProxyGetClient()->Table().Readable(3), 1);
    EXPECT_EQ(RTProxyGetClient()->Table().Writable(4), 1);
    EXPECT_EQ(RTProxyGetClient()->Table().Readable(4), 0);
    RTProxyUnlockSocketTable();
}

// No host side at start: status 3 after the (short) connect limit, calls
// that can answer locally do, the others wait until a host side comes.
TEST_F(RTProxyTransport, WithoutServerLocalAnswersThenServerArrives) {
    StartClient(150);
    RTProxyClient* client = RTProxyGetClient();
    ASSERT_NE(client, nullptr);
    EXPECT_TRUE(client->Ready());
    EXPECT_EQ(client->Channel()->IsUp(), 0);
    EXPECT_EQ(client->Connections(), 0u);
    EchoRequest local(9, true);
    EXPECT_TRUE(RTProxyCall(local));
    EXPECT_TRUE(local.mAnsweredLocally);
    EXPECT_EQ(local.mResult, 0);

    EchoRequest waiting(20);
    std::thread caller([&] { RTProxyCall(waiting); });
    StartServer();
    caller.join();
    EXPECT_EQ(waiting.mResult, 21);
    EXPECT_GE(client->Connections(), 1u);
}

// A failed negotiation leaves the client not ready, so calls fail at once
// with their initial values: no caller waits for a host side that cannot
// serve it.
TEST_F(RTProxyTransport, VersionMismatchMakesCallsFailWithNetDown) {
    StartServer();
    server->faults.major = 3;
    StartClient();
    RTProxyClient* client = RTProxyGetClient();
    ASSERT_NE(client, nullptr);
    EXPECT_FALSE(client->Ready());
    EchoRequest r(1);
    EXPECT_FALSE(RTProxyCall(r));
    EXPECT_EQ(r.mResult, -1);
    EXPECT_EQ(r.mError, 10050);
    EXPECT_NE(Output().find("version negotiation failed"), std::string::npos);
    // The client keeps asking in the background, so a host side that
    // recovers (or is restarted) is used again.
    server->faults.major = 2;
    EXPECT_TRUE(WaitReady(client));
    EchoRequest again(7);
    EXPECT_TRUE(RTProxyCall(again));
    EXPECT_EQ(again.mResult, 8);
}

TEST_F(RTProxyTransport, VersionMismatchInALaterNegotiationFailsWaitingCalls) {
    StartServer();
    StartClient();
    server->faults.major = 3;
    server->faults.corruptNextReply = 1;
    EchoRequest r(1);
    EXPECT_FALSE(RTProxyCall(r) && r.mResult == 2);
    EXPECT_EQ(r.mResult, -1);
    EXPECT_EQ(r.mError, 10050);
    EXPECT_FALSE(RTProxyGetClient()->Ready());
    EchoRequest after(1);
    EXPECT_FALSE(RTProxyCall(after));
    // One failed negotiation does not end networking for the run.
    server->faults.major = 2;
    EXPECT_TRUE(WaitReady(RTProxyGetClient()));
    EchoRequest again(40);
    EXPECT_TRUE(RTProxyCall(again));
    EXPECT_EQ(again.mResult, 41);
}

// An orderly stop answers a waiting call and frees the client.
TEST_F(RTProxyTransport, StopAnswersWaitingCallsAndAllowsANewStart) {
    StartClient(100);
    EchoRequest waiting(3);
    bool submitted = false;
    std::thread caller([&] { submitted = RTProxyCall(waiting); });
    // Bounded wait until the request is held by the client.
    for (int i = 0; i < 5000 && RTProxyGetClient()->SlotsInUse() == 0; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    RTProxyStop();
    caller.join();
    EXPECT_TRUE(submitted);
    EXPECT_EQ(waiting.mResult, -1);
    EXPECT_EQ(waiting.mError, 10050);
    EXPECT_EQ(RTProxyGetClient(), nullptr);
    EchoRequest none(1);
    EXPECT_FALSE(RTProxyCall(none));
    // A new client on a host side.
    StartServer();
    RTProxyConfig cfg;
    cfg.window = window.Base();
    ASSERT_TRUE(RTProxyStart(&cfg));
    EchoRequest again(50);
    EXPECT_TRUE(RTProxyCall(again));
    EXPECT_EQ(again.mResult, 51);
}

// A request whose batch stays half-written until the client is stopped:
// its marshal (measuring pass) waits for the stop's abort byte, which then
// ends every write of the batch.
struct CutShortRequest : RTProxyRequest {
    explicit CutShortRequest(RTProxyClient* c) : RTProxyRequest(qxtest::kTypeEcho), client(c) {}
    void Marshal(RTProxyStream& ch, int32* status, uInt32* counter, uInt8 measureOnly) override {
        if (measureOnly && !writing.exchange(true))
            for (int i = 0; i < 30000 && !client->Aborted(); ++i)
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
        ch.WriteU32(status, 7, counter, measureOnly);
    }
    RTProxyClient* client;
    std::atomic<bool> writing{false};
};

// A stop that cuts a request batch short leaves ring B with the engine: the
// host side never takes the half-written batch, nor the one before it still
// in the ring, for a new one (it would read the old sequence number, or
// stale records behind a fresh one).
TEST_F(RTProxyTransport, AStopNeverHandsTheHostSideABatchItCutShort) {
    RTProxyClient* client = StartServing();
    ASSERT_NE(client, nullptr);
    CutShortRequest cut(client);
    std::thread caller([&] { RTProxyCall(cut); });
    ASSERT_TRUE(WaitFlag(cut.writing)) << "the batch was not begun";
    // The host side reads no more: what the stop leaves in the window stays.
    server.reset();
    std::atomic_ref<uInt32> ownerB(*reinterpret_cast<uInt32*>(window.Base() + kRTProxyOwnerBOffset));
    EXPECT_EQ(ownerB.load(), uInt32(kRTProxyClientSide)) << "the engine writes ring B";
    RTProxyStop();
    caller.join();
    EXPECT_EQ(ownerB.load(), uInt32(kRTProxyClientSide)) << "the stop handed ring B over with a batch cut short";
}

// An echo whose reply is read only once the client is stopping: its
// unmarshal holds the reader until the stop's abort byte is set, then reads
// its fields; the reads of the batch after it end at once.
struct HeldReplyRequest : RTProxyRequest {
    explicit HeldReplyRequest(RTProxyClient* c) : RTProxyRequest(qxtest::kTypeEcho), client(c) {}
    void Marshal(RTProxyStream& ch, int32* status, uInt32* counter, uInt8 measureOnly) override {
        ch.WriteU32(status, 7, counter, measureOnly);
    }
    void Unmarshal(RTProxyStream& ch, int32* status) override {
        reading.store(true);
        for (int i = 0; i < 30000 && !client->Aborted(); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        mResult = int32(ch.ReadU32(status));
        ch.ReadU32(status);
    }
    RTProxyClient* client;
    std::atomic<bool> reading{false};
    int32 mResult = -1;
};

// A stop that cuts the reading of a reply batch short keeps ring A: handed
// back, the host side would take the batch for read and the replies in its
// unread rest for delivered. The next client negotiates with the same host
// side at once: no reset, no sequence mismatch, its calls answered.
TEST_F(RTProxyTransport, AStopThatCutsAReplyBatchShortKeepsRingAAndTheNextRunIsClean) {
    RTProxyClient* client = StartServing();
    ASSERT_NE(client, nullptr);
    HeldReplyRequest held(client);
    std::thread caller([&] { RTProxyCall(held); });
    ASSERT_TRUE(WaitFlag(held.reading)) << "the reply was not read";
    EXPECT_EQ(window.Word(kRTProxyOwnerAOffset), uInt32(kRTProxyClientSide)) << "the engine reads ring A";
    RTProxyStop();
    caller.join();
    EXPECT_EQ(window.Word(kRTProxyOwnerAOffset), uInt32(kRTProxyClientSide))
        << "the stop handed ring A back with a reply batch read in part";
    // The failure messages so far went to the first run's captured output.
    const std::string firstRun = Output();
    if (HasFailure()) printf("%s", firstRun.c_str());
    EXPECT_EQ(firstRun.find("doesn't match"), std::string::npos) << firstRun;

    StartClient();
    client = RTProxyGetClient();
    ASSERT_NE(client, nullptr);
    for (uInt32 i = 0; i < 3; ++i) {
        EchoRequest r(40 + i);
        ASSERT_TRUE(RTProxyCall(r));
        EXPECT_EQ(r.mResult, int32(41 + i));
    }
    EXPECT_EQ(client->Resets(), 0u);
    EXPECT_EQ(client->Connections(), 1u);
    {
        std::lock_guard<std::mutex> hold(server->m);
        EXPECT_EQ(server->connections, 2);
        EXPECT_EQ(server->clientSeqAtNegotiation.size(), 2u);
        EXPECT_LE(client->ServerSequence(), server->serverSeq);
    }
    EXPECT_EQ(Output(), "");
}

// Bounded: until the caller's request holds a wake slot.
bool WaitHeld(RTProxyClient* client, int32 n = 1) {
    for (int i = 0; i < 10000 && client->SlotsInUse() < n; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    return client->SlotsInUse() >= n;
}

// A quit request ends the wait of a call that waits for a host side that is
// not there, and later calls fail at once, so shutdown never hangs on it.
TEST_F(RTProxyTransport, QuitWithoutAHostSideAnswersWaitingCallsAtOnce) {
    StartClient(100);
    RTProxyClient* client = RTProxyGetClient();
    EchoRequest waiting(3);
    bool submitted = false;
    std::thread caller([&] { submitted = RTProxyCall(waiting); });
    ASSERT_TRUE(WaitHeld(client));
    RTProxyQuit();
    caller.join();
    EXPECT_TRUE(submitted);
    EXPECT_EQ(waiting.mResult, -1);
    EXPECT_EQ(waiting.mError, 10050);
    // A later call is refused, or, when the wake thread gives up just after
    // it was queued, answered the same way by the give-up.
    EchoRequest after(4);
    RTProxyCall(after);
    EXPECT_EQ(after.mResult, -1);
    EXPECT_EQ(after.mError, 10050);
    EXPECT_NE(Output().find("quitting without an answering host side"), std::string::npos);
}

// A quit ends the first connect, which would otherwise wait for the whole
// connect limit, whether it comes before the start or during the connect.
class RTProxyQuitAtStart : public RTProxyTransport, public ::testing::WithParamInterface<bool> {};

TEST_P(RTProxyQuitAtStart, EndsTheFirstConnect) {
    const bool before = GetParam();
    if (before) RTProxyQuit();
    std::mutex m;
    std::condition_variable cv;
    bool started = false;
    std::thread starter([&] {
        StartClient(3600000); // an hour: only the quit can end it
        std::lock_guard<std::mutex> hold(m);
        started = true;
        cv.notify_all();
    });
    for (int i = 0; i < 10000 && !RTProxyGetClient(); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    if (!before) RTProxyQuit();
    bool ended = qxtest::WaitUntil(
        m, cv, [&] { return started; }, 60000);
    EXPECT_TRUE(ended);
    if (!ended) RTProxyStop(); // aborts the connect, so the thread can be joined
    starter.join();
    ASSERT_NE(RTProxyGetClient(), nullptr);
    EXPECT_FALSE(RTProxyGetClient()->Ready());
    EchoRequest r(1);
    EXPECT_FALSE(RTProxyCall(r));
    EXPECT_EQ(r.mError, 10050);
    // Nothing connects any more: the connect request is taken back.
    EXPECT_EQ(window.Word(kRTProxyClientConnectOffset), 0u);
}

INSTANTIATE_TEST_SUITE_P(BeforeOrDuring, RTProxyQuitAtStart, ::testing::Bool());

// A quit while a host side answers leaves calls to it; once it answers
// nothing for the quit grace, the waiting calls get "connection down".
TEST_F(RTProxyTransport, QuitWithAConnectedHostSideGivesUpOnlyWhenItFallsSilent) {
    StartServer();
    StartClient(3000, 60000, 3000); // a grace that a slow machine's answer fits in
    RTProxyQuit();
    EchoRequest answered(5);
    EXPECT_TRUE(RTProxyCall(answered));
    EXPECT_EQ(answered.mResult, 6);
    server->faults.holdUntil = 1000; // the host side keeps every reply
    EchoRequest held(7);
    EXPECT_TRUE(RTProxyCall(held));
    EXPECT_EQ(held.mResult, -1);
    EXPECT_EQ(held.mError, 10050);
    EXPECT_FALSE(RTProxyGetClient()->Ready());
}

// Every wake slot lent: the next call fails at once with its initial values.
TEST_F(RTProxyTransport, AllWakeSlotsLentFailsTheNextCall) {
    StartClient(100); // no host side: the callers wait
    struct Caller {
        EchoRequest req{0};
        pl::HANDLE thread = nullptr;
        static pl::DWORD Run(pl::LPVOID p) {
            RTProxyCall(static_cast<Caller*>(p)->req);
            return 0;
        }
    };
    std::vector<Caller> callers(kRTProxyWakeSlots);
    for (Caller& c : callers) {
        c.thread = pl::CreateThread(nullptr, 0, &Caller::Run, &c, 0, nullptr);
        ASSERT_NE(c.thread, nullptr);
    }
    for (int i = 0; i < 10000 && RTProxyGetClient()->SlotsInUse() < kRTProxyWakeSlots; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    ASSERT_EQ(RTProxyGetClient()->SlotsInUse(), kRTProxyWakeSlots);
    EchoRequest extra(1);
    EXPECT_FALSE(RTProxyCall(extra));
    EXPECT_EQ(extra.mSlot, -1);
    EXPECT_EQ(extra.mResult, -1);
    EXPECT_EQ(extra.mError, 10050);
    RTProxyStop(); // answers every waiting caller
    for (Caller& c : callers) {
        EXPECT_EQ(pl::WaitForSingleObject(c.thread, 10000), pl::WAIT_OBJECT_0);
        pl::CloseHandle(c.thread);
        EXPECT_EQ(c.req.mError, 10050);
    }
}

// The client is published before it has connected: a call made meanwhile
// (here as soon as a new client is found, against a host side that stays)
// waits, and goes to the host side once the negotiation is over. Written
// into the rings ahead of the negotiation, it was read as the negotiation
// (a version refused) and never answered.
TEST_F(RTProxyTransport, ACallMadeWhileTheClientConnectsIsAnsweredAfterTheNegotiation) {
    StartServer();
    RTProxyConfig cfg;
    cfg.window = window.Base();
    cfg.connectTimeoutMs = 5000;
    cfg.heartbeatMs = 60000;
    cfg.retryPauseMs = 50;
    testing::internal::CaptureStdout();
    capturing = true;
    for (int round = 0; round < 20; ++round) {
        // Left to the threads when they hang: a call nobody answers never
        // returns, and the test fails instead of waiting with it.
        auto* r = new EchoRequest(41);
        auto answered = std::make_shared<std::atomic<bool>>(false);
        auto started = std::make_shared<std::atomic<bool>>(false);
        auto submitted = std::make_shared<std::atomic<bool>>(false);
        auto startOk = std::make_shared<std::atomic<bool>>(false);
        // The caller looks for the new client until the start has ended, not
        // for a number of turns: on a loaded machine the start may take
        // longer than any fixed count of yields, and a call made before the
        // client exists fails at once with its initial values.
        std::thread caller([r, answered, started, submitted] {
            while (RTProxyGetClient() == nullptr && !started->load())
                std::this_thread::yield();
            *submitted = RTProxyCall(*r);
            *answered = true;
        });
        std::thread starter([cfg, started, startOk] {
            *startOk = RTProxyStart(&cfg);
            *started = true;
        });
        const bool inTime = WaitFlag(*answered) && WaitFlag(*started);
        if (!inTime) {
            // The quit ends the start's and the call's waits, so that the
            // stop can follow.
            RTProxyQuit();
            const bool ended = WaitFlag(*started) && WaitFlag(*answered);
            if (ended) {
                caller.join();
                starter.join();
                delete r;
            } else {
                caller.detach();
                starter.detach();
            }
            FAIL() << "round " << round << ": the call made while the client connected was never answered";
        }
        caller.join();
        starter.join();
        RTProxyStop();
        EXPECT_TRUE(startOk->load()) << "round " << round;
        EXPECT_TRUE(submitted->load()) << "round " << round << ": the call found no client";
        EXPECT_EQ(r->mResult, 42) << "round " << round;
        EXPECT_EQ(r->mError, 0) << "round " << round;
        delete r;
        if (HasFailure()) return;
    }
}

// A thread that holds the socket table keeps the client: the stop frees it
// only once the table is let go (before, the holder unlocked a freed table),
// whether it holds it through the socket layer's lock or through
// RTProxyLockSocketTable (taken twice: the lock is recursive).
TEST_F(RTProxyTransport, AStopWaitsForAThreadThatHoldsTheSocketTable) {
    StopWaitsForTableHolder(true);
}

TEST_F(RTProxyTransport, AStopWaitsForAThreadThatHoldsTheSocketTableThroughTheProxysLock) {
    StopWaitsForTableHolder(false);
}

void RTProxyTransport::StopWaitsForTableHolder(bool layerLock) {
    StartServing();
    std::atomic<bool> held{false}, letGo{false}, stopped{false};
    std::thread holder([&] {
        if (layerLock) {
            rtproxyint::TableLock lock(true);
            held = lock.Held();
            while (!letGo.load())
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            lock.Table().Open(9); // the table is still the client's
            return;
        }
        RTProxyClient* client = RTProxyGetClient();
        const bool once = RTProxyLockSocketTable() == 1, twice = RTProxyLockSocketTable() == 1;
        held = once && twice;
        while (!letGo.load())
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        client->Table().Open(9); // the table is still the client's
        RTProxyUnlockSocketTable();
        client->Table().Open(10); // still held once
        RTProxyUnlockSocketTable();
    });
    ASSERT_TRUE(WaitFlag(held));
    std::thread stopper([&] {
        RTProxyStop();
        stopped = true;
    });
    for (int i = 0; i < 200 && RTProxyGetClient(); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    EXPECT_EQ(RTProxyGetClient(), nullptr); // taken off at once: no new caller finds it
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_FALSE(stopped.load());
    letGo = true;
    holder.join();
    stopper.join();
    EXPECT_TRUE(stopped.load());
}

// A client config on the test's window whose heartbeat never comes.
RTProxyConfig QuietConfig(void* window, bool doorbell) {
    RTProxyConfig cfg;
    cfg.window = window;
    cfg.heartbeatMs = 60000;
    cfg.doorbell = doorbell;
    return cfg;
}

// A call of its own thread on a request of the heap. Returned waits
// (bounded) for the call to return; when it does not, the thread is left
// with its request (it waits on a client nobody frees), so that the test
// fails rather than hangs.
template <class R> struct CallOnThread {
    CallOnThread()
        : thread([this] {
              RTProxyCall(*request);
              returned = true;
          }) {}
    ~CallOnThread() {
        if (thread.joinable()) thread.detach();
    }
    bool Returned() {
        for (int i = 0; i < 10000 && !returned.load(); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        if (!returned.load()) {
            request.release();
            return false;
        }
        thread.join();
        return true;
    }
    std::unique_ptr<R> request = std::make_unique<R>();
    std::atomic<bool> returned{false};
    std::thread thread;
};

// An echo whose reply holds its reader until the test lets it go: its
// unmarshal waits for `release` (bounded), then reads its fields.
struct StuckReplyRequest : RTProxyRequest {
    StuckReplyRequest() : RTProxyRequest(qxtest::kTypeEcho) {}
    void Marshal(RTProxyStream& ch, int32* status, uInt32* counter, uInt8 measureOnly) override {
        ch.WriteU32(status, 7, counter, measureOnly);
    }
    void Unmarshal(RTProxyStream& ch, int32* status) override {
        reading.store(true);
        for (int i = 0; i < 60000 && !release.load(); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        ch.ReadU32(status);
        ch.ReadU32(status);
    }
    std::atomic<bool> reading{false};
    std::atomic<bool> release{false};
};

// A proxy thread that outlives the stop's wait keeps its client: no second
// client is started on the window meanwhile (the start is refused, with an
// error), and the thread frees the client when it ends, answering its
// caller; a start afterwards serves again.
TEST_F(RTProxyTransport, AThreadOutlivingTheStopKeepsItsClientAndNoSecondOneStarts) {
    StartServer();
    RTProxyConfig cfg = QuietConfig(window.Base(), false); // only the service thread reads replies
    cfg.stopWaitMs = 300;
    StartWith(cfg);
    CallOnThread<StuckReplyRequest> caller;
    ASSERT_TRUE(WaitFlag(caller.request->reading)) << "the reply was not read";
    RTProxyStop(); // the service thread stays inside the unmarshal
    EXPECT_EQ(RTProxyGetClient(), nullptr);
    EXPECT_FALSE(RTProxyStart(&cfg)) << "a second client started on the window of one still running";
    EXPECT_EQ(RTProxyGetClient(), nullptr);
    EXPECT_FALSE(caller.returned.load());
    caller.request->release = true;
    ASSERT_TRUE(caller.Returned()) << "the thread did not free its client when it ended";
    ASSERT_TRUE(RTProxyStart(&cfg));
    EchoRequest again(50);
    EXPECT_TRUE(RTProxyCall(again));
    EXPECT_EQ(again.mResult, 51);
    const std::string out = Output();
    EXPECT_NE(out.find("LOCAL: ERROR: proxy threads did not stop"), std::string::npos) << out;
    EXPECT_NE(out.find("LOCAL: ERROR: the stopped proxy client is still in use; no new client is started"),
              std::string::npos)
        << out;
}

// A thread counted as a caller (RTProxyEnterCaller) whose enter found no
// client of its run: it holds nothing, until the test lets it leave.
struct StrayCaller {
    explicit StrayCaller(uInt32 expectRun)
        : thread([this, expectRun] {
              RTProxyExpectRun(expectRun);
              RTProxyClient* client = RTProxyEnterCaller();
              found = client;
              entered = true;
              for (int i = 0; i < 30000 && !leave.load(); ++i)
                  std::this_thread::sleep_for(std::chrono::milliseconds(1));
              RTProxyLeaveCaller(client);
          }) {}
    ~StrayCaller() {
        leave = true;
        thread.join();
    }
    std::atomic<RTProxyClient*> found{nullptr};
    std::atomic<bool> entered{false};
    std::atomic<bool> leave{false};
    std::thread thread;
};

size_t Occurrences(const std::string& text, const std::string& what) {
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1))
        ++n;
    return n;
}

// A client is kept only for its own callers: a stopped client that one of
// them still held is freed by the next start once that caller lets go, and
// a stop frees its client at once, whatever callers of no client, or of
// another run, are inside a call meanwhile.
TEST_F(RTProxyTransport, OnlyAClientsOwnCallersKeepItFromBeingFreed) {
    StartServer();
    RTProxyConfig cfg = QuietConfig(window.Base(), false);
    cfg.stopWaitMs = 300;
    StartWith(cfg);
    TableHolder holder;
    ASSERT_TRUE(WaitFlag(holder.held));
    RTProxyStop(); // left behind: its own caller holds its table
    StrayCaller ofNone(0);
    ASSERT_TRUE(WaitFlag(ofNone.entered));
    EXPECT_EQ(ofNone.found.load(), nullptr);
    EXPECT_FALSE(RTProxyStart(&cfg)) << "a client still held by its caller was freed";
    holder.LetGo();
    ASSERT_TRUE(RTProxyStart(&cfg)) << "a caller of no client kept the stopped client from being freed";
    EchoRequest first(10);
    EXPECT_TRUE(RTProxyCall(first));
    EXPECT_EQ(first.mResult, 11);

    StrayCaller ofAnotherRun(RTProxyRun() + 1);
    ASSERT_TRUE(WaitFlag(ofAnotherRun.entered));
    EXPECT_EQ(ofAnotherRun.found.load(), nullptr);
    RTProxyStop();
    ASSERT_TRUE(RTProxyStart(&cfg)) << "a caller of another run kept the stopped client from being freed";
    EchoRequest second(20);
    EXPECT_TRUE(RTProxyCall(second));
    EXPECT_EQ(second.mResult, 21);
    const std::string out = Output();
    // The first stop's and the refused start's.
    EXPECT_EQ(Occurrences(out, "LOCAL: ERROR: proxy callers did not return\n"), 2u) << out;
    // A reply batch that arrived while the caller held the table did not
    // keep the service thread past the stop.
    EXPECT_EQ(out.find("LOCAL: ERROR: proxy threads did not stop"), std::string::npos) << out;
}

// An echo of 7 made by CallOnThread.
struct EchoOfSeven : EchoRequest {
    EchoOfSeven() : EchoRequest(7) {}
};

// A reply batch arriving while a caller holds the socket table: its reader
// (the service thread, or with doorbells the calling thread itself) waits
// for the table to store the batch's state lists. A stop ends that wait as
// it ends every other wait of the client (the lists are dropped), so it
// waits for the holder alone ("proxy callers did not return"): the start
// made while the holder keeps the table is refused, and the one made right
// after it lets go frees the stopped client and serves.
TEST_F(RTProxyTransport, AStopEndsAReadersWaitForTheSocketTableACallerHolds) {
    for (const bool doorbell : {false, true}) {
        SCOPED_TRACE(doorbell ? "doorbells on" : "doorbells off");
        StartServer();
        RTProxyConfig cfg = QuietConfig(window.Base(), doorbell);
        // Ample for threads that end at once to be seen ending on a loaded
        // machine; the stop waits as long for the holder.
        cfg.stopWaitMs = 2000;
        StartWith(cfg);
        RTProxyClient* client = RTProxyGetClient();
        ASSERT_NE(client, nullptr);
        TableHolder holder;
        ASSERT_TRUE(WaitFlag(holder.held));
        CallOnThread<EchoOfSeven> caller;
        for (int i = 0; i < 10000 && client->Table().LockWaiters() == 0; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        EXPECT_EQ(client->Table().LockWaiters(), 1) << "the reply's reader did not wait for the table";
        RTProxyStop();
        const bool returned = caller.Returned();
        EXPECT_TRUE(returned) << "the stop did not answer the call";
        if (returned) {
            EXPECT_EQ(caller.request->mResult, -1);
            EXPECT_EQ(caller.request->mError, 10050);
        }
        EXPECT_FALSE(RTProxyStart(&cfg)) << "a client still held by its caller was freed";
        holder.LetGo();
        ASSERT_TRUE(RTProxyStart(&cfg)) << "the stopped client was not freed once its caller let go";
        EchoRequest again(30);
        EXPECT_TRUE(RTProxyCall(again));
        EXPECT_EQ(again.mResult, 31);
        RTProxyStop();
        server.reset();
        const std::string out = Output();
        // The stop's and the refused start's.
        EXPECT_EQ(Occurrences(out, "LOCAL: ERROR: proxy callers did not return\n"), 2u) << out;
        EXPECT_EQ(out.find("LOCAL: ERROR: proxy threads did not stop"), std::string::npos) << out;
        EXPECT_EQ(out.find("LOCAL: ERROR: a caller still reads proxy replies"), std::string::npos) << out;
    }
}

// Calls made from several threads while clients are stopped and started
// again and again (no host side: half of the calls are answered locally,
// the others wait until the stop answers them): each call ends, answered
// by the client it found or with its initial values, and no client is freed
// under a call that entered it.
TEST_F(RTProxyTransport, CallsRacingStopsAndStartsEachEndCleanly) {
    RTProxyConfig cfg = QuietConfig(window.Base(), true);
    cfg.connectTimeoutMs = 50;
    cfg.retryPauseMs = 50;
    StartWith(cfg);
    constexpr int kThreads = 4;
    std::atomic<bool> done{false};
    std::atomic<int> local{0}, failed{0}, wrong{0};
    std::vector<std::thread> callers;
    for (int t = 0; t < kThreads; ++t)
        callers.emplace_back([&, t] {
            for (uInt32 i = 0; !done.load(); ++i) {
                EchoRequest r(i, t % 2 == 0);
                const bool submitted = RTProxyCall(r);
                if (submitted && r.mAnsweredLocally && r.mResult == 0 && r.mError == 0)
                    ++local;
                else if (r.mResult == -1 && r.mError == 10050)
                    ++failed;
                else
                    ++wrong;
            }
        });
    for (int round = 0; round < 8; ++round) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        RTProxyStop();
        EXPECT_TRUE(RTProxyStart(&cfg)) << "round " << round;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    RTProxyStop(); // answers the calls still waiting
    done = true;
    for (std::thread& c : callers)
        c.join();
    EXPECT_EQ(wrong.load(), 0);
    EXPECT_GT(local.load(), 0);
    EXPECT_GT(failed.load(), 0);
    const std::string out = Output();
    EXPECT_EQ(out.find("LOCAL: ERROR"), std::string::npos) << out;
}

// Starts a client, with a watchdog: a start still negotiating after limitMs
// is made to give up (RTProxyQuit), so that a start that would wait for ever
// fails the test instead of hanging it. True when the start returned in time.
bool StartWithin(const RTProxyConfig& cfg, int32 limitMs) {
    std::mutex m;
    std::condition_variable cv;
    bool done = false;
    std::thread watchdog([&] {
        std::unique_lock<std::mutex> hold(m);
        if (cv.wait_for(hold, std::chrono::milliseconds(limitMs), [&] { return done; })) return;
        while (!done) {
            hold.unlock();
            RTProxyQuit();
            hold.lock();
            cv.wait_for(hold, std::chrono::milliseconds(100), [&] { return done; });
        }
    });
    const auto begun = std::chrono::steady_clock::now();
    RTProxyStart(&cfg);
    const bool inTime = std::chrono::steady_clock::now() - begun < std::chrono::milliseconds(limitMs);
    {
        std::lock_guard<std::mutex> hold(m);
        done = true;
    }
    cv.notify_all();
    watchdog.join();
    return inTime;
}

// Calls from several threads while the client is stopped and started again
// and again on the same host side: a stop cuts exchanges short anywhere (a
// batch, a reply, a negotiation, a reset's connect), and every next start
// still negotiates with the host side in bounded time; each call ends,
// answered by the host side or with its initial values, and the host side
// serves the client after the last start.
class RTProxyRestarts : public RTProxyTransport, public ::testing::WithParamInterface<bool> {};

TEST_P(RTProxyRestarts, EveryStartAfterAStopNegotiatesWithTheHostSide) {
    StartServer();
    RTProxyConfig cfg = QuietConfig(window.Base(), GetParam());
    cfg.connectTimeoutMs = 3000;
    cfg.retryPauseMs = 50;
    StartWith(cfg);
    constexpr int kThreads = 4;
    constexpr int kRounds = 12;
    constexpr int32 kStartLimitMs = 30000;
    std::atomic<bool> done{false};
    std::atomic<int> answered{0}, failed{0}, wrong{0};
    std::vector<std::thread> callers;
    for (int t = 0; t < kThreads; ++t)
        callers.emplace_back([&, t] {
            for (uInt32 i = 0; !done.load(); ++i) {
                EchoRequest r(uInt32(t) << 24 | i);
                RTProxyCall(r);
                if (r.mResult == int32(r.mValue + 1) && r.mError == 0)
                    ++answered;
                else if (r.mResult == -1 && r.mError == 10050)
                    ++failed;
                else
                    ++wrong;
            }
        });
    int hung = 0;
    for (int round = 0; round < kRounds && hung < 2; ++round) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5 + 7 * (round % 4)));
        RTProxyStop();
        if (!StartWithin(cfg, kStartLimitMs)) {
            ADD_FAILURE() << "the start of round " << round << " did not return within " << kStartLimitMs << " ms";
            ++hung;
        }
    }
    // The host side serves the client of the last start (a call that is
    // not answered in time is answered by the stop below).
    EchoRequest last(77);
    std::atomic<bool> lastReturned{false};
    std::thread lastCaller([&] {
        RTProxyCall(last);
        lastReturned = true;
    });
    if (hung == 0) {
        EXPECT_TRUE(WaitFlag(lastReturned)) << "the last call was not answered";
        EXPECT_EQ(last.mResult, 78) << "the host side no longer serves";
    }
    done = true;
    RTProxyStop(); // answers the calls still waiting
    lastCaller.join();
    for (std::thread& c : callers)
        c.join();
    EXPECT_EQ(wrong.load(), 0);
    EXPECT_GT(answered.load(), 0);
    // With a host side there, every start negotiates at once.
    const std::string out = Output();
    if (HasFailure()) printf("%s", out.c_str()); // the failure messages so far went there too
    EXPECT_EQ(out.find("LOCAL: ERROR"), std::string::npos) << out;
    EXPECT_EQ(out.find("no host side answered"), std::string::npos) << out;
}

INSTANTIATE_TEST_SUITE_P(Doorbell, RTProxyRestarts, ::testing::Bool());

// A host side that grants the connection and then answers nothing (it lost
// track of the exchange): the start's negotiation gives up after the connect
// limit, says so, asks for a connection again and keeps neither ring it did
// not win; a host side that answers then gets the client connected, and its
// calls answered.
TEST_F(RTProxyTransport, ANegotiationTheHostSideNeverAnswersEndsAndConnectsAgain) {
    RTProxyChannel* silent = RTProxyChannel::Create(kRTProxyServerSide, -1, window.Base(), 0x8000, "HOST", 10000);
    ASSERT_NE(silent, nullptr);
    std::thread granter([&] {
        int32 status = 0;
        silent->Connect(&status);
    });
    RTProxyConfig cfg = QuietConfig(window.Base(), true);
    cfg.connectTimeoutMs = 300;
    testing::internal::CaptureStdout();
    capturing = true;
    EXPECT_TRUE(StartWithin(cfg, 20000)) << "the start waited for the negotiation's answer";
    granter.join();
    delete silent;
    RTProxyClient* client = RTProxyGetClient();
    ASSERT_NE(client, nullptr);
    EXPECT_EQ(client->Connections(), 0u);
    // The version went out; the answer never came: ring A stays the host
    // side's, and the client asks for a connection again.
    EXPECT_EQ(window.Word(kRTProxyOwnerAOffset), uInt32(kRTProxyServerSide));
    EXPECT_EQ(window.Word(kRTProxyClientConnectOffset), 1u);
    StartServer();
    EchoRequest r(5);
    EXPECT_TRUE(RTProxyCall(r));
    EXPECT_EQ(r.mResult, 6);
    EXPECT_GE(client->Connections(), 1u);
    const std::string out = Output();
    EXPECT_NE(out.find("LOCAL: ERROR: the host side did not answer the proxy negotiation within 300 ms; connecting "
                       "again\n"),
              std::string::npos)
        << out;
}

// A start that found no host side leaves its request for a connection
// raised, and the service thread takes the read token for it. Just then
// (the hook holds the thread there) a call's batch fails on the raised flag,
// which parks the send thread until the service thread has reset, and a
// host side arrives and grants the request: the flag is lowered, and the
// host side waits for the client's negotiation instead of handing ring A
// over. The service thread must connect and negotiate rather than wait for
// a reply batch that never comes: the call is answered.
TEST_F(RTProxyTransport, AConnectRequestGrantedAsTheServiceThreadTakesItIsNegotiated) {
    struct Granting {
        TestWindow& window;
        std::function<void()> startServer;
        std::atomic<bool> inHook{false}, grant{false}, granted{false};
        static void Hook(void* arg) {
            Granting& g = *static_cast<Granting*>(arg);
            if (g.inHook.load() || g.window.Word(kRTProxyClientConnectOffset) != 1) return;
            g.inHook = true;
            WaitFlag(g.grant);
            g.startServer();
            for (int i = 0; i < 10000 && g.window.Word(kRTProxyClientConnectOffset) != 0; ++i)
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            g.granted = true;
        }
    } granting{window, [this] { StartServer(); }};
    RTProxyConfig cfg = QuietConfig(window.Base(), true);
    cfg.connectTimeoutMs = 300;
    cfg.heartbeatMs = 0x7FFFFFFF; // no idle batch: nothing but the call meets the raised flag
    cfg.serviceTookToken = &Granting::Hook;
    cfg.serviceHookArg = &granting;
    StartWith(cfg);
    RTProxyClient* client = RTProxyGetClient();
    ASSERT_NE(client, nullptr);
    EXPECT_EQ(client->Connections(), 0u);
    ASSERT_TRUE(WaitFlag(granting.inHook)) << "the service thread never took the token for the raised flag";
    CallOnThread<EchoOfSeven> caller;
    // Time for the call's batch to fail on the raised flag (the send
    // thread then parks).
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    granting.grant = true;
    ASSERT_TRUE(WaitFlag(granting.granted)) << "the host side did not grant the connection";
    ASSERT_TRUE(caller.Returned()) << "the call waited for ever";
    EXPECT_EQ(caller.request->mResult, 8);
    EXPECT_GE(client->Connections(), 1u);
}

// A caller whose reply batch fails (here a corrupt one it reads for its own
// call) raises the reset before it gives the read token back, so that the
// reader taking the token next leaves the channel to the reset procedure.
// The hook holds the caller right after it gave the token back: the reset
// must run and end meanwhile. (Raised only afterwards, the service thread
// could reset on its own first, read the fresh connection, and be made to
// reset it once more by the late flag.) One reset per corrupt batch, and the
// call is answered on the new connection.
TEST_F(RTProxyTransport, AReaderWhoseBatchFailsRaisesTheResetBeforeGivingTheTokenBack) {
    struct Failed {
        std::atomic<RTProxyClient*> client{nullptr};
        std::atomic<uInt32> resetsBefore{0};
        std::atomic<int> fired{0}, resetMeanwhile{0};
        static void Hook(void* arg) {
            auto* f = static_cast<Failed*>(arg);
            RTProxyClient* client = f->client.load();
            if (!client) return;
            f->fired.fetch_add(1);
            for (int i = 0; i < 5000 && client->Resets() == f->resetsBefore.load(); ++i)
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            if (client->Resets() != f->resetsBefore.load()) f->resetMeanwhile.fetch_add(1);
        }
    } failed;
    StartServer();
    RTProxyConfig cfg = QuietConfig(window.Base(), true); // callers read their replies
    cfg.readerFailed = &Failed::Hook;
    cfg.serviceHookArg = &failed;
    StartWith(cfg);
    RTProxyClient* client = RTProxyGetClient();
    ASSERT_NE(client, nullptr);
    failed.client = client;
    // Bounded: the service thread may read a corrupt batch now and then.
    uInt32 corrupted = 0;
    for (uInt32 i = 0; i < 50 && failed.fired.load() == 0; ++i) {
        failed.resetsBefore = client->Resets();
        server->faults.corruptNextReply = 1;
        EchoRequest r(i);
        EXPECT_TRUE(RTProxyCall(r));
        EXPECT_EQ(r.mResult, int32(i + 1));
        ++corrupted;
    }
    ASSERT_GE(failed.fired.load(), 1) << "no caller read a corrupt batch";
    EXPECT_EQ(failed.resetMeanwhile.load(), failed.fired.load()) << "the reset came only after the token went back";
    EXPECT_EQ(client->Resets(), corrupted);
    EXPECT_FALSE(client->Resetting());
}

// A reply that is back before its caller has started to look for it is
// still read by the caller, not by the service thread, whose read would
// cost the caller a wake-up more: a caller that writes its own batch counts
// as the reader before it hands the batch over. The hook holds the caller
// once its batch is out, until a reply batch is in ring A (or was read) and
// a while longer, so that the service thread (which waits for ring A at
// most 1 ms at a time) has every chance to take it; several calls in a
// row. A call counts only when the batch in ring A was the one answering
// it: another batch first (an idle or readiness batch) is the caller's to
// read all the same, but its own reply then comes after it.
TEST_F(RTProxyTransport, AReplyBackBeforeItsCallerLooksIsReadByTheCaller) {
    struct Held {
        std::atomic<RTProxyClient*> client{nullptr};
        const uInt8* window = nullptr;
        const RTProxyRequest* request = nullptr; // the held caller's (its own thread)
        std::atomic<int> held{0};
        bool ours = false; // the batch in ring A answered the held call
        // The id of the first record of the reply batch in ring A (0 when it
        // has none): past the sequence number, the count and the three
        // state lists, each a framed piece with its CRC word.
        uInt32 FirstReplyId() const {
            const uInt8* ring = window + kRTProxyRingAOffset;
            const auto word = [&](size_t at) {
                uInt32 v;
                memcpy(&v, ring + at, 4);
                return v;
            };
            if (word(8) == 0) return 0;
            size_t at = 16;
            for (int list = 0; list < 3; ++list) {
                const uInt32 n = word(at);
                at += 8;
                if (n > 256) return 0;
                if (n > 0) at += 4 * size_t(n) + 4;
            }
            return word(at + 8); // past the type and its CRC
        }
        static void Hook(void* arg) {
            auto* h = static_cast<Held*>(arg);
            RTProxyClient* client = h->client.load();
            if (!client || !h->request) return;
            h->held.fetch_add(1);
            // Bounded, generously: until a reply batch is in ring A or the
            // call was answered.
            qxtest::WaitUntil([&] { return client->Channel()->ReadRingReady() || client->Outstanding() == 0; }, 30000);
            h->ours = client->Channel()->ReadRingReady() && h->FirstReplyId() == h->request->mId;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
    } held;
    StartServer();
    RTProxyConfig cfg = QuietConfig(window.Base(), true); // callers read their replies
    cfg.callerBatchWritten = &Held::Hook;
    cfg.serviceHookArg = &held;
    StartWith(cfg);
    RTProxyClient* client = RTProxyGetClient();
    ASSERT_NE(client, nullptr);
    held.window = window.Base();
    held.client = client;
    const uInt32 readsBefore = client->CallerReads();
    int ownReads = 0, counted = 0;
    // Bounded: a call whose batch the send thread wrote is not held.
    for (uInt32 i = 0; i < 200 && counted < 5; ++i) {
        const int before = held.held.load();
        EchoRequest r(i);
        held.request = &r;
        held.ours = false;
        EXPECT_TRUE(RTProxyCall(r));
        held.request = nullptr;
        EXPECT_EQ(r.mResult, int32(i + 1));
        if (held.held.load() == before || !held.ours) continue;
        ++counted;
        EXPECT_EQ(r.mAnswered.load(), RTProxyRequest::kAnsweredHere) << "call " << i << ": read by another thread";
        ownReads += r.mAnswered.load() == RTProxyRequest::kAnsweredHere ? 1 : 0;
    }
    ASSERT_EQ(counted, 5) << "no call wrote its own batch and found its reply back";
    EXPECT_EQ(ownReads, 5);
    EXPECT_GE(client->CallerReads() - readsBefore, 5u);
    EXPECT_EQ(client->Outstanding(), 0);
    EXPECT_EQ(client->SlotsInUse(), 0);
}

constexpr uInt32 kTypeLongReply = RTProxyType(1, 0x7F02);

// A request whose reply payload is longer than a ring.
struct LongReplyRequest : RTProxyRequest {
    LongReplyRequest() : RTProxyRequest(kTypeLongReply) {}
    void Unmarshal(RTProxyStream& ch, int32* status) override {
        reading.store(true);
        ch.ReadFramed(status, bytes.data(), uInt32(bytes.size()));
    }
    std::vector<uInt8> bytes = std::vector<uInt8>(20000);
    std::atomic<bool> reading{false};
};

// A host side that dies in the middle of a long reply: it hands ring A over
// with the reply's first part and never fills it again. Echoes it answers.
class HalfReplyHost : public qxtest::TestHost<qxtest::SeenRequest> {
public:
    explicit HalfReplyHost(void* window) : TestHost(window, 0x8000, 300, 1000) { Start(); }
    ~HalfReplyHost() override { Stop(); }

private:
    bool ReadPayload(int32* status, qxtest::SeenRequest& q) override {
        if (q.type == qxtest::kTypeEcho && q.length == 4) q.value = U32(status);
        return true;
    }
    void Answer(int32* status, const std::vector<qxtest::SeenRequest>& got) override {
        for (const qxtest::SeenRequest& q : got)
            if (q.type == kTypeLongReply) {
                BeginReply(status, 1);
                PutU32(status, q.type);
                PutU32(status, q.id);
                mCh->EndWrite(status, &mAbort);
                return;
            }
        BeginReply(status, uInt32(got.size()));
        for (const qxtest::SeenRequest& q : got) {
            PutU32(status, q.type);
            PutU32(status, q.id);
            if (q.type == qxtest::kTypeEcho) {
                PutU32(status, q.value + 1);
                PutU32(status, 0);
            }
            PutU32(status, q.id);
            PutU32(status, q.type);
        }
        mCh->EndWrite(status, &mAbort);
    }
};

// A reply spanning two fills of ring A whose host side died after the first:
// the unmarshal's wait for the second ends at the stop, as every other wait
// of the reader does, so the stop neither waits for its limit nor leaves the
// client behind, and the next start serves. Doorbells on: the caller reads
// its reply itself; off: the service thread does.
class RTProxyLongReply : public RTProxyTransport, public ::testing::WithParamInterface<bool> {};

TEST_P(RTProxyLongReply, AStopEndsTheWaitForTheRestOfAReply) {
    auto host = std::make_unique<HalfReplyHost>(window.Base());
    RTProxyConfig cfg = QuietConfig(window.Base(), GetParam());
    StartWith(cfg);
    CallOnThread<LongReplyRequest> caller;
    ASSERT_TRUE(WaitFlag(caller.request->reading)) << "the reply was not read";
    // The reader waits for the rest of the reply once it has handed the
    // ring back.
    for (int i = 0; i < 10000 && window.Word(kRTProxyOwnerAOffset) != uInt32(kRTProxyServerSide); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    ASSERT_EQ(window.Word(kRTProxyOwnerAOffset), uInt32(kRTProxyServerSide));
    const auto start = std::chrono::steady_clock::now();
    RTProxyStop();
    const auto took = std::chrono::steady_clock::now() - start;
    EXPECT_LT(took, std::chrono::seconds(10)) << "the stop waited for the reader";
    ASSERT_TRUE(caller.Returned()) << "the call was not answered";
    const std::string out = Output();
    EXPECT_EQ(out.find("did not stop"), std::string::npos) << out;
    EXPECT_EQ(out.find("still reads"), std::string::npos) << out;
    host.reset();
    StartServer();
    cfg.doorbell = true;
    ASSERT_TRUE(RTProxyStart(&cfg));
    EchoRequest again(50);
    EXPECT_TRUE(RTProxyCall(again));
    EXPECT_EQ(again.mResult, 51);
}

INSTANTIATE_TEST_SUITE_P(DoorbellOnOrOff, RTProxyLongReply, ::testing::Bool());

// Whether a host side connecting now is granted a connection (nobody asks
// for one: its connect times out).
bool HostGranted(TestWindow& window) {
    RTProxyChannel* host = RTProxyChannel::Create(kRTProxyServerSide, -1, window.Base(), 0x8000, "HOST", 300);
    if (!host) return true;
    int32 status = 0;
    host->Connect(&status);
    delete host;
    return status == kRTProxyOK;
}

// A stop while the reset procedure reconnects to a host side that is not
// there takes the client's connect request back: a host side arriving
// afterwards does not grant it (and then wait for a negotiation nobody
// sends).
TEST_F(RTProxyTransport, AStopDuringTheReconnectTakesTheConnectRequestBack) {
    StartClient(100); // no host side: the reset procedure connects every 100 ms
    RTProxyClient* client = RTProxyGetClient();
    ASSERT_NE(client, nullptr);
    for (int i = 0; i < 10000 && window.Word(kRTProxyClientConnectOffset) != 1; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    std::this_thread::sleep_for(std::chrono::milliseconds(150)); // within a reconnect
    RTProxyStop();
    EXPECT_EQ(window.Word(kRTProxyClientConnectOffset), 0u);
    EXPECT_FALSE(HostGranted(window));
}

// The default window: the physical window of this instance, which the host
// side attaches by name.
TEST(RTProxyTransportWindow, ClientOnThePhysicalWindowAndHostAttachedByName) {
    pl::PhysWindowRelease();
    const char* name = pl::PhysWindowName();
    ASSERT_NE(name, nullptr);
    pl::PhysWindow attached;
    ASSERT_TRUE(pl::PhysWindowOpen(name, &attached));
    {
        TestServer server(attached.base, 0x8000);
        RTProxyConfig cfg; // window null: 0xD0000
        cfg.connectTimeoutMs = 3000;
        ASSERT_TRUE(RTProxyStart(&cfg));
        EchoRequest r(11);
        EXPECT_TRUE(RTProxyCall(r));
        EXPECT_EQ(r.mResult, 12);
        RTProxyStop();
    }
    pl::PhysWindowClose(&attached);
    pl::PhysWindowRelease();
}

} // namespace
