// Tests of the host side's server over a real shared-memory window, driven
// from a hand-written engine side: negotiation, request and reply batches,
// resets on bad batches, the reply cache, heartbeats and state pushes,
// reconciliation with the replay, and every fault hook.
#include <gtest/gtest.h>

#include <condition_variable>
#include <malloc.h>
#include <mutex>
#include <set>
#if defined(__SANITIZE_ADDRESS__)
// The address sanitizer's count of the bytes its allocator hands out.
extern "C" size_t __sanitizer_get_current_allocated_bytes();
#endif

#include "hostproxy/hostproxy.h"
#include "hostproxy/session.h"
#include "tests/support/channel_client.h"

using namespace hostproxy;
using namespace qxpeer;

namespace {

const std::map<uint32_t, std::vector<size_t>> kShapes = {
    {kReqWSAStartup, {4, 400, 4}},
    {kReqWSACleanup, {4, 4}},
    {kReqSocket, {4, 4}},
};

Bytes Half(uint16_t v) {
    return {uint8_t(v), uint8_t(v >> 8)};
}

// A core handler that counts what it executes and can hold answers back.
class CountingHandler : public CoreHandler {
public:
    bool Handle(const Request& req, Reply& reply, ReplySink& sink) override {
        std::lock_guard<std::mutex> hold(mLock);
        ++mHandled[req.type];
        if (req.type == kReqSocket) {
            // Deferred: answered later by Release().
            mDeferred.push_back(req.id);
            return false;
        }
        return CoreHandler::Handle(req, reply, sink);
    }
    void SetSink(ReplySink* sink) override { mSink = sink; }
    void StateLists(std::vector<int32_t>& r, std::vector<int32_t>& w, std::vector<int32_t>& e) override {
        std::lock_guard<std::mutex> hold(mLock);
        r = mReadable;
        w.clear();
        e.clear();
    }
    void DropSession() override {
        ++mDrops;
        CoreHandler::DropSession();
    }
    int Handled(uint32_t type) {
        std::lock_guard<std::mutex> hold(mLock);
        return mHandled[type];
    }
    void Release(int32_t result) {
        std::vector<uint32_t> ids;
        {
            std::lock_guard<std::mutex> hold(mLock);
            ids.swap(mDeferred);
        }
        for (uint32_t id : ids) {
            Reply r;
            r.Word(uint32_t(result)).Word(0);
            mSink->Complete(kReqSocket, id, std::move(r));
        }
    }
    void SetReadable(std::vector<int32_t> r) {
        {
            std::lock_guard<std::mutex> hold(mLock);
            mReadable = std::move(r);
        }
        mSink->NotifyStateChange();
    }
    std::atomic<int> mDrops{0};
    std::vector<std::pair<ReconcileAction, int32_t>> mSteps;

protected:
    bool RecreateSocket(const ReplaySocket& r) override {
        mSteps.push_back({ReconcileAction::kRecreate, r.number});
        return true;
    }
    bool UpdateSocket(const ReplaySocket& r) override {
        mSteps.push_back({ReconcileAction::kUpdate, r.number});
        return true;
    }
    void CloseSocket(int32_t n) override { mSteps.push_back({ReconcileAction::kClose, n}); }

private:
    std::mutex mLock;
    std::map<uint32_t, int> mHandled;
    std::vector<uint32_t> mDeferred;
    std::vector<int32_t> mReadable;
    ReplySink* mSink = nullptr;
};

class ServerTest : public ::testing::Test {
protected:
    void SetUp() override {
        mHandler = std::make_shared<CountingHandler>();
        mOpts.connectTimeoutMs = 300;
        mOpts.heartbeatMs = 60000; // tests that want heartbeats shorten it
        mOpts.handler = mHandler;
    }
    void StartServer() { ASSERT_EQ(mServer.Start(mWin.Name(), mOpts), kMgErrNone); }
    void Up(const Bytes& replay = {}) {
        StartServer();
        ASSERT_TRUE(mClient.ConnectAndNegotiate(replay));
        ASSERT_TRUE(mServer.WaitNegotiations(1, 5000));
        // The first batch after a negotiation is the state push.
        ReplyBatch b;
        ASSERT_TRUE(mClient.ReadBatch(b, kShapes));
        EXPECT_EQ(b.count, 0u);
        EXPECT_EQ(b.seq, mClient.mServerSeq + 1);
    }
    // Reconnects after the server (or we) signalled a reset.
    void Reconnect(uint64_t negotiations, const Bytes& replay = {}) {
        ASSERT_TRUE(mClient.ConnectAndNegotiate(replay));
        ASSERT_TRUE(mServer.WaitNegotiations(negotiations, 5000));
        ReplyBatch b;
        ASSERT_TRUE(mClient.ReadBatch(b, kShapes));
        EXPECT_EQ(b.seq, mClient.mServerSeq + 1);
    }
    bool ServerSignalledReset() {
        return WaitFor([&] { return mClient.Load(kServerFlag) == 1; });
    }
    void SendStartup(uint32_t id) {
        Message m;
        m.Record(kReqWSAStartup, id, {Half(0x0101)});
        ASSERT_TRUE(mClient.SendBatch(m, 1));
    }

    TestWindow mWin;
    TestClient mClient{mWin.Base()};
    std::shared_ptr<CountingHandler> mHandler;
    Options mOpts;
    Server mServer;
};

} // namespace

TEST_F(ServerTest, NegotiationAnswersTwoTwoAndTakesTheReplay) {
    Message replay;
    replay.Word(3); // startup count
    replay.Word(7).Word(2).Word(1).Word(6);
    replay.Word(1).Word(0xFFFF).Word(4).Word(4).Piece({1, 0, 0, 0}); // one option with 4 data bytes
    replay.Word(1).Word(0x8004667E).Word(1);                         // one ioctl
    replay.Word(1).Piece(Bytes{2, 0, 0x1F, 0x90, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0});
    replay.Word(1).Word(5);
    replay.Word(0xFFFFFFFFu);
    Up(replay.Stream());
    EXPECT_EQ(mClient.mServerMajor, 2u);
    EXPECT_EQ(mClient.mServerMinor, 2u);
    Stats s = mServer.GetStats();
    EXPECT_EQ(s.clientMajor, 2u);
    EXPECT_EQ(s.clientMinor, 2u);
    EXPECT_EQ(s.replayStartupCount, 3);
    EXPECT_EQ(s.replaySockets, 1u);
    SessionSocket k = mHandler->GetSession().Get(7);
    EXPECT_EQ(k.state, SocketState::kCreated);
    EXPECT_EQ(k.type, 1);
    ASSERT_EQ(k.options.size(), 1u);
    EXPECT_EQ(k.options[0].data, (Bytes{1, 0, 0, 0}));
    ASSERT_EQ(k.ioctls.size(), 1u);
    EXPECT_EQ(k.ioctls[0].value, 1u);
    EXPECT_TRUE(k.bound);
    EXPECT_EQ(k.address[3], 0x90);
    EXPECT_TRUE(k.listening);
    EXPECT_EQ(k.backlog, 5);
    ASSERT_EQ(mHandler->mSteps.size(), 1u);
    EXPECT_EQ(mHandler->mSteps[0], std::make_pair(ReconcileAction::kRecreate, 7));
}

TEST_F(ServerTest, WSAStartupIsAnsweredWithTheNextSequenceNumbers) {
    Up();
    SendStartup(1);
    ReplyBatch b;
    ASSERT_TRUE(mClient.ReadReplies(b, kShapes));
    EXPECT_TRUE(b.crcOk);
    ASSERT_EQ(b.records.size(), 1u);
    const ReplyRecord& r = b.records[0];
    EXPECT_EQ(r.type, kReqWSAStartup);
    EXPECT_EQ(r.id, 1u);
    EXPECT_EQ(r.trailId, 1u);
    EXPECT_EQ(r.trailType, kReqWSAStartup);
    ASSERT_EQ(r.payload.size(), 3u);
    EXPECT_EQ(FromLE(r.payload[0].data()), 0u);
    const Bytes& data = r.payload[1];
    EXPECT_EQ(data[0], 1);
    EXPECT_EQ(data[1], 1);
    EXPECT_STREQ(reinterpret_cast<const char*>(&data[4]), "Kelquin RTProxy");
    EXPECT_STREQ(reinterpret_cast<const char*>(&data[261]), "Running");
    EXPECT_EQ(data[390] | data[391] << 8, 256);
    EXPECT_EQ(FromLE(r.payload[2].data()), 0u);
    const uint32_t clientSeq = mClient.mClientSeq;
    EXPECT_TRUE(mServer.WaitStats(
        [&](const Stats& s) { return s.clientSequence == clientSeq && s.serverSequence == b.seq; }, 10000));
    EXPECT_EQ(mHandler->GetSession().StartupCount(), 1);

    // A known request this layer does not serve: answered without payload.
    Message m;
    m.Record(kReqGetHostName, 2, {LE(64)});
    ASSERT_TRUE(mClient.SendBatch(m, 1));
    ASSERT_TRUE(mClient.ReadReplies(b, kShapes));
    ASSERT_EQ(b.records.size(), 1u);
    EXPECT_EQ(b.records[0].type, kReqGetHostName | kNoPayloadBit);
    EXPECT_EQ(b.records[0].trailType, kReqGetHostName | kNoPayloadBit);
}

// Answers given while a request batch is read go out from the reader itself
// when ring A is free; an answer finished on another thread (here the test's)
// is written by the writer thread. Either way each arrives once, with the
// doorbells on or off.
class ServerDirectTest : public ServerTest, public ::testing::WithParamInterface<bool> {};

TEST_P(ServerDirectTest, ReaderWritesItsAnswersAndOthersGoThroughTheWriter) {
    mOpts.doorbell = GetParam();
    Up();
    for (uint32_t id = 1; id <= 5; ++id) {
        SendStartup(id);
        ReplyBatch b;
        ASSERT_TRUE(mClient.ReadReplies(b, kShapes));
        ASSERT_EQ(b.records.size(), 1u);
        EXPECT_EQ(b.records[0].id, id);
        EXPECT_TRUE(b.crcOk);
    }
    ASSERT_TRUE(mServer.WaitStats([](const Stats& s) { return s.repliesSent == 5u; }, 10000));
    const uint64_t direct = mServer.GetStats().directBatches;
    EXPECT_GE(direct, 1u);

    Message m;
    m.Record(kReqSocket, 6, {LE(2), LE(1), LE(6)});
    ASSERT_TRUE(mClient.SendBatch(m, 1));
    ASSERT_TRUE(WaitFor([&] { return mHandler->Handled(kReqSocket) == 1; }));
    // The reader is done with the sixth batch (its flush of the batch's
    // answers comes before the count): an answer finished from here on is
    // the writer thread's. Finished earlier, the reader's flush would
    // rightly take it along.
    ASSERT_TRUE(mServer.WaitStats([](const Stats& s) { return s.requestBatches == 6u; }, 10000));
    mHandler->Release(3);
    ReplyBatch b;
    ASSERT_TRUE(mClient.ReadReplies(b, kShapes));
    ASSERT_EQ(b.records.size(), 1u);
    EXPECT_EQ(b.records[0].id, 6u);
    EXPECT_EQ(FromLE(b.records[0].payload[0].data()), 3u);
    ASSERT_TRUE(mServer.WaitStats([](const Stats& s) { return s.repliesSent == 6u; }, 10000));
    EXPECT_EQ(mServer.GetStats().directBatches, direct);
}

INSTANTIATE_TEST_SUITE_P(Doorbell, ServerDirectTest, ::testing::Bool());

// An answer ready while ring A is still with the engine (it has a
// readiness batch to take): the reader waits for the ring briefly itself,
// or leaves the answer to the writer thread; either way the engine takes
// the readiness first and then the answer, once, in sequence, every round,
// with the doorbells on or off.
TEST_P(ServerDirectTest, AnAnswerWhileTheEngineHoldsRingAFollowsTheReadiness) {
    mOpts.doorbell = GetParam();
    Up();
    for (uint32_t id = 1; id <= 60; ++id) {
        const uint64_t pushed = mServer.GetStats().stateBatches;
        mHandler->SetReadable({int32_t(id % 2 ? 3 : 4)});
        ASSERT_TRUE(mServer.WaitStats([&](const Stats& s) { return s.stateBatches > pushed; }, 10000));
        SendStartup(id);
        ReplyBatch state, answer;
        ASSERT_TRUE(mClient.ReadBatch(state, kShapes)) << "round " << id;
        EXPECT_EQ(state.count, 0u);
        EXPECT_EQ(state.lists[0], (std::vector<uint32_t>{id % 2 ? 3u : 4u}));
        ASSERT_TRUE(mClient.ReadBatch(answer, kShapes)) << "round " << id;
        ASSERT_EQ(answer.count, 1u) << "round " << id;
        EXPECT_EQ(answer.records[0].id, id);
        EXPECT_EQ(answer.seq, state.seq + 1);
        EXPECT_TRUE(answer.crcOk);
    }
    EXPECT_TRUE(mServer.WaitStats([](const Stats& s) { return s.repliesSent == 60u; }, 10000));
    RecordProperty("written_by_the_reader", std::to_string(mServer.GetStats().directBatches));
}

namespace {

// Holds the threads that reach it while it is armed, until it is opened.
class Gate {
public:
    void Arm() {
        std::lock_guard<std::mutex> hold(mLock);
        mArmed = true;
        mEntered = false;
    }
    // A thread passing: blocks while armed (bounded), after telling it came.
    void Pass() {
        std::unique_lock<std::mutex> hold(mLock);
        if (!mArmed) return;
        mEntered = true;
        mChanged.notify_all();
        mChanged.wait_for(hold, std::chrono::seconds(20), [&] { return !mArmed; });
    }
    bool WaitEntered() {
        std::unique_lock<std::mutex> hold(mLock);
        return mChanged.wait_for(hold, std::chrono::seconds(20), [&] { return mEntered; });
    }
    void Open() {
        std::lock_guard<std::mutex> hold(mLock);
        mArmed = false;
        mChanged.notify_all();
    }

private:
    std::mutex mLock;
    std::condition_variable mChanged;
    bool mArmed = false, mEntered = false;
};

// A counting handler whose state lists and WSACleanup calls can be held.
class GatedHandler : public CountingHandler {
public:
    bool Handle(const Request& req, Reply& reply, ReplySink& sink) override {
        if (req.type == kReqWSACleanup) mCall.Pass();
        return CountingHandler::Handle(req, reply, sink);
    }
    void StateLists(std::vector<int32_t>& r, std::vector<int32_t>& w, std::vector<int32_t>& e) override {
        mLists.Pass();
        CountingHandler::StateLists(r, w, e);
    }
    Gate mCall, mLists;
};

} // namespace

// Readiness alone does not go out ahead of the answers of a request batch
// the reader took meanwhile: neither when the reader took it while the
// readiness batch was being put together (its lists wait for the sockets'
// lock, which the reader's calls hold), nor when the readiness waited for
// ring A to come back from the engine. The reader's answer goes first and
// carries the fresh lists.
TEST_F(ServerTest, ReadinessWaitsForTheAnswersOfABatchTakenMeanwhile) {
    auto gated = std::make_shared<GatedHandler>();
    mHandler = gated;
    mOpts.handler = gated;
    Up();
    auto cleanup = [&](uint32_t id) {
        Message m;
        m.Record(kReqWSACleanup, id, {});
        return mClient.SendBatch(m, 1);
    };
    // 1. The request batch is taken while the writer holds the lists.
    gated->mLists.Arm();
    gated->SetReadable({7});
    ASSERT_TRUE(gated->mLists.WaitEntered());
    gated->mCall.Arm();
    ASSERT_TRUE(cleanup(1));
    ASSERT_TRUE(gated->mCall.WaitEntered());
    uint64_t held = mServer.GetStats().statesHeld;
    gated->mLists.Open();
    EXPECT_TRUE(mServer.WaitStats([&](const Stats& s) { return s.statesHeld > held; }, 10000));
    gated->mCall.Open();
    ReplyBatch b;
    ASSERT_TRUE(mClient.ReadBatch(b, kShapes));
    EXPECT_EQ(b.count, 1u) << "readiness went ahead of the answer";
    EXPECT_EQ(b.lists[0], (std::vector<uint32_t>{7}));
    if (b.count == 0) {
        ASSERT_TRUE(mClient.ReadReplies(b, kShapes));
    }

    // 2. The readiness waits for ring A, which the engine holds with an
    // earlier push, and the request batch comes meanwhile.
    const uint64_t pushed = mServer.GetStats().stateBatches;
    gated->SetReadable({3});
    ReplyBatch first;
    ASSERT_TRUE(mServer.WaitStats([&](const Stats& s) { return s.stateBatches > pushed; }, 10000));
    gated->SetReadable({4});
    gated->mCall.Arm();
    held = mServer.GetStats().statesHeld; // nothing to hold back for yet
    ASSERT_TRUE(cleanup(2));
    ASSERT_TRUE(gated->mCall.WaitEntered());
    ASSERT_TRUE(mClient.ReadBatch(first, kShapes)); // ring A goes back
    EXPECT_EQ(first.count, 0u);
    EXPECT_EQ(first.lists[0], (std::vector<uint32_t>{3}));
    EXPECT_TRUE(mServer.WaitStats([&](const Stats& s) { return s.statesHeld > held; }, 10000));
    gated->mCall.Open();
    ASSERT_TRUE(mClient.ReadBatch(b, kShapes));
    EXPECT_EQ(b.count, 1u) << "readiness went ahead of the answer";
    EXPECT_EQ(b.lists[0], (std::vector<uint32_t>{4}));
    EXPECT_EQ(b.seq, first.seq + 1);
}

TEST_F(ServerTest, TenRecordsInOneBatchAreAllAnswered) {
    Up();
    Message m;
    for (uint32_t id = 1; id <= 10; ++id)
        m.Record(kReqWSACleanup, id, {});
    ASSERT_TRUE(mClient.SendBatch(m, 10));
    std::set<uint32_t> ids;
    ReplyBatch b;
    while (ids.size() < 10) {
        ASSERT_TRUE(mClient.ReadReplies(b, kShapes));
        for (const ReplyRecord& r : b.records) {
            EXPECT_EQ(r.type, kReqWSACleanup);
            ids.insert(r.id);
        }
    }
    EXPECT_EQ(mServer.GetStats().executed, 10u);
}

Bytes Str(const std::string& t) {
    return Bytes(t.begin(), t.end());
}

// One request of every layout the engine writes, with strings, byte pieces
// of given lengths and absent pieces: each must be read in step, so that the
// record after it is read right too.
TEST_F(ServerTest, EveryRequestLayoutIsReadInStep) {
    const Bytes addr = {2, 0, 0x1F, 0x90, 127, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0};
    const std::vector<std::pair<uint32_t, std::vector<Bytes>>> samples = {
        {kReqAccept, {LE(3)}},
        {kReqBind, {LE(3), addr, LE(16)}},
        {kReqCloseSocket, {LE(3)}},
        {kReqConnect, {LE(3), addr, LE(16)}},
        {kReqGetHostByAddr, {LE(4), Bytes{127, 0, 0, 1}, LE(2)}},
        {kReqGetHostByAddr, {LE(0), LE(2)}}, // no address piece
        {kReqGetHostByName, {LE(9), Str("localhost")}},
        {kReqGetHostByName, {LE(0)}}, // empty name: no piece
        {kReqGetHostName, {LE(64)}},
        {kReqGetSockName, {LE(3), LE(16)}},
        {kReqGetSockOpt, {LE(3), LE(0xFFFF), LE(4), LE(4)}},
        {kReqIoctlSocket, {LE(3), LE(0x8004667E), LE(1)}},
        {kReqListen, {LE(3), LE(5)}},
        {kReqRecv, {LE(3), LE(100), LE(0)}},
        {kReqRecvFrom, {LE(3), LE(100), LE(0), LE(16)}},
        {kReqSend, {LE(3), LE(0), LE(5), Str("hello")}},
        {kReqSend, {LE(3), LE(0), LE(uint32_t(-1))}},              // negative length: no piece
        {kReqSend, {LE(3), LE(0), LE(20000), Bytes(20000, 0x5A)}}, // longer than a ring
        {kReqSendTo, {LE(3), LE(0), LE(3), Str("abc"), addr, LE(16)}},
        {kReqSetSockOpt, {LE(3), LE(0xFFFF), LE(4), LE(4), Bytes{1, 0, 0, 0}}},
        {kReqShutdown, {LE(3), LE(2)}},
        {kReqWSACleanup, {}},
        {kReqWSAStartup, {Half(0x0101)}},
        {kReqGetPeerName, {LE(3), LE(16)}},
        {kReqGetServByName, {LE(4), Str("echo"), LE(3), Str("tcp")}},
        {kReqGetServByPort, {LE(7), LE(3), Str("udp")}},
        {kReqGetProtoByName, {LE(3), Str("tcp")}},
        {kReqGetProtoByNumber, {LE(6)}},
        {kReqPrefetchConfig, {LE(1024)}},
        {kReqDaqConfig, {LE(1024)}},
        {kReqPrintString, {LE(5), Str("hello")}},
        {kReqPrintString, {LE(0)}},
        {kReqFOpen, {LE(5), Str("a.txt"), LE(1), Str("r")}},
        {kReqFClose, {LE(1)}},
        {kReqFReadLine, {LE(80), LE(1)}},
        {kReqFSeek, {LE(1), LE(10), LE(0)}},
        {kReqFTell, {LE(1)}},
        {kReqFEof, {LE(1)}},
        {kReqUnlink, {LE(5), Str("a.txt")}},
        {kReqFRead, {LE(1536), LE(512), LE(3), LE(1)}},
    };
    Up();
    std::map<uint32_t, uint32_t> typeOf;
    uint32_t id = 1;
    for (size_t i = 0; i < samples.size(); i += kMaxRequestsPerBatch) {
        Message m;
        uint32_t n = 0;
        for (size_t k = i; k < samples.size() && n < kMaxRequestsPerBatch; ++k, ++n, ++id) {
            m.Record(samples[k].first, id, samples[k].second);
            typeOf[id] = samples[k].first;
        }
        ASSERT_TRUE(mClient.SendBatch(m, n));
    }
    std::set<uint32_t> answered;
    ReplyBatch b;
    while (answered.size() < samples.size()) {
        ASSERT_TRUE(mClient.ReadReplies(b, kShapes));
        ASSERT_TRUE(b.crcOk);
        for (const ReplyRecord& r : b.records) {
            EXPECT_EQ(r.type & ~kNoPayloadBit, typeOf[r.id]) << r.id;
            EXPECT_EQ(r.trailType, r.type);
            answered.insert(r.id);
        }
    }
    EXPECT_EQ(mServer.GetStats().resets, 0u);
    EXPECT_EQ(mServer.GetStats().executed, samples.size());
}

TEST_F(ServerTest, PieceTooLongToKeepIsConsumedAndAnsweredWithoutPayload) {
    mOpts.maxRequestPiece = 1000;
    Up();
    Message m;
    m.Record(kReqSend, 1, {LE(3), LE(0), LE(5000), Bytes(5000, 1)});
    m.Record(kReqWSACleanup, 2, {});
    ASSERT_TRUE(mClient.SendBatch(m, 2));
    std::map<uint32_t, uint32_t> types;
    ReplyBatch b;
    while (types.size() < 2) {
        ASSERT_TRUE(mClient.ReadReplies(b, kShapes));
        for (const ReplyRecord& r : b.records)
            types[r.id] = r.type;
    }
    EXPECT_EQ(types[1], kReqSend | kNoPayloadBit);
    EXPECT_EQ(types[2], kReqWSACleanup);
    EXPECT_EQ(mHandler->Handled(kReqSend), 0); // never reached the handler
}

// The records of a batch are read into those of the last one: a record in
// the place of one whose piece was too long to keep, or of one with a longer
// piece, is read as it stands.
TEST_F(ServerTest, ABatchTakesNothingFromTheRecordsOfTheLast) {
    mOpts.maxRequestPiece = 1000;
    Up();
    Message first;
    first.Record(kReqPrintString, 1, {LE(5000), Bytes(5000, 'x')});
    first.Record(kReqPrintString, 2, {LE(11), Str("hello world")});
    ASSERT_TRUE(mClient.SendBatch(first, 2));
    Message second;
    second.Record(kReqPrintString, 3, {LE(3), Str("abc")});
    second.Record(kReqPrintString, 4, {LE(0)});
    ASSERT_TRUE(mClient.SendBatch(second, 2));
    std::map<uint32_t, uint32_t> types;
    ReplyBatch b;
    while (types.size() < 4) {
        ASSERT_TRUE(mClient.ReadReplies(b, kShapes));
        for (const ReplyRecord& r : b.records)
            types[r.id] = r.type;
    }
    for (uint32_t id = 1; id <= 4; ++id)
        EXPECT_EQ(types[id] & ~kNoPayloadBit, kReqPrintString) << id;
    // All but the first reached the handler: record 3 was not taken for the
    // dropped piece read before it in the same place.
    EXPECT_EQ(mHandler->Handled(kReqPrintString), 3);
    EXPECT_EQ(mServer.GetStats().resets, 0u);
}

// A reply keeps its first pieces in itself and moves them to a list of their
// own when more come: the pieces stay in order either way.
TEST(ReplyPieces, InOrderBeforeAndAfterTheyOutgrowTheReply) {
    Reply r;
    r.Word(1).Half(2).Bytes("abcdefgh", 8);
    ASSERT_EQ(r.Pieces().size(), 3u);
    EXPECT_FALSE(r.PiecesOnHeap());
    r.Text("xyz").Bytes(nullptr, 6).Word(7);
    const ReplyPieces p = r.Pieces();
    ASSERT_EQ(p.size(), 7u);
    EXPECT_TRUE(r.PiecesOnHeap());
    const std::vector<std::pair<uint32_t, std::string>> want = {{4, std::string("\1\0\0\0", 4)},
                                                                {2, std::string("\2\0", 2)},
                                                                {8, "abcdefgh"},
                                                                {4, std::string("\3\0\0\0", 4)},
                                                                {3, "xyz"},
                                                                {6, ""},
                                                                {4, std::string("\7\0\0\0", 4)}};
    for (size_t i = 0; i < want.size(); ++i) {
        EXPECT_EQ(p[i].size, want[i].first) << i;
        EXPECT_EQ(std::string(reinterpret_cast<const char*>(p[i].Data()), p[i].Stored()), want[i].second) << i;
    }
    EXPECT_THROW(p.at(7), std::out_of_range);
    Reply moved = std::move(r);
    EXPECT_EQ(moved.Pieces().size(), 7u);
}

// Batches the server must refuse: it signals a reset, and the engine side can
// connect and negotiate again.
struct BadBatch {
    const char* name;
    uint32_t count;
    uint32_t type;
    uint32_t trailIdDelta;
    uint32_t trailType;
    uint32_t seqDelta;
    bool corruptCrc;
};

class ServerBadBatchTest : public ServerTest, public ::testing::WithParamInterface<BadBatch> {};

TEST_P(ServerBadBatchTest, ResetsTheConnection) {
    const BadBatch& p = GetParam();
    Up();
    Message records;
    for (uint32_t i = 0; i < std::max(p.count, 1u); ++i)
        records.Record(p.type, 1 + i, {}, 1 + i + p.trailIdDelta, p.trailType ? p.trailType : p.type);
    if (p.corruptCrc) records.Stream()[4] ^= 0xFF; // the first record's type CRC
    ASSERT_TRUE(mClient.SendBatch(records, p.count, p.seqDelta));
    EXPECT_TRUE(ServerSignalledReset());
    EXPECT_TRUE(WaitFor([&] { return mServer.GetStats().resets == 1; }));
    EXPECT_EQ(mServer.GetStats().executed, 0u);
    Reconnect(2);
}

INSTANTIATE_TEST_SUITE_P(Cases, ServerBadBatchTest,
                         ::testing::Values(BadBatch{"CountOver10", 11, kReqWSACleanup, 0, 0, 1, false},
                                           BadBatch{"TrailingIdDiffers", 1, kReqWSACleanup, 1, 0, 1, false},
                                           BadBatch{"TrailingTypeDiffers", 1, kReqWSACleanup, 0, kReqWSAStartup, 1,
                                                    false},
                                           BadBatch{"UnknownType", 1, 0x10001, 0, 0, 1, false},
                                           BadBatch{"SequenceSkipped", 1, kReqWSACleanup, 0, 0, 2, false},
                                           BadBatch{"CrcMismatch", 1, kReqWSACleanup, 0, 0, 1, true}),
                         [](const ::testing::TestParamInfo<BadBatch>& info) { return std::string(info.param.name); });

// An engine that stops in the middle of a message (after its connect, or
// after the first ring of a batch longer than one ring) holds the reader no
// longer than the silence limit: the connection is reset, and the engine can
// connect again.
enum class Stall { kAfterConnect, kInsideNegotiation, kInsideBatch };

std::string StallName(const ::testing::TestParamInfo<Stall>& info) {
    static const char* const kNames[] = {"AfterConnect", "InsideNegotiation", "InsideBatch"};
    return kNames[int(info.param)];
}

class ServerStallTest : public ServerTest, public ::testing::WithParamInterface<Stall> {};

TEST_P(ServerStallTest, ResetsAfterTheSilenceLimit) {
    // The limit holds every wait inside a message, the negotiation's too:
    // long enough for a loaded machine's client to negotiate within it.
    mOpts.clientSilenceMs = 1000;
    StartServer();
    switch (GetParam()) {
    case Stall::kAfterConnect:
        ASSERT_TRUE(mClient.Connect()); // and never says hello
        break;
    case Stall::kInsideNegotiation: {
        ASSERT_TRUE(mClient.Connect());
        Message hello;
        hello.Word(2).Word(2);
        ASSERT_TRUE(mClient.Send(hello));
        ASSERT_TRUE(mClient.BeginRead());
        EXPECT_EQ(mClient.Word(), 2u);
        mClient.Word();
        mClient.EndRead(); // and the sequence number never comes
        break;
    }
    case Stall::kInsideBatch: {
        ASSERT_TRUE(mClient.ConnectAndNegotiate());
        ASSERT_TRUE(mServer.WaitNegotiations(1, 5000));
        // The reader takes the first ring and waits for the next turn.
        ASSERT_TRUE(mClient.SendFirstRingOnly(mClient.LongBatch()));
        break;
    }
    }
    EXPECT_TRUE(WaitFor([&] { return mServer.GetStats().resets >= 1; }, 20000));
    EXPECT_EQ(mHandler->Handled(kReqSend), 0);
    // The server is back at its connect: a fresh connection works.
    uint64_t before = mServer.GetStats().negotiations;
    ASSERT_TRUE(mClient.ConnectAndNegotiate());
    EXPECT_TRUE(mServer.WaitNegotiations(before + 1, 5000));
}

INSTANTIATE_TEST_SUITE_P(Cases, ServerStallTest,
                         ::testing::Values(Stall::kAfterConnect, Stall::kInsideNegotiation, Stall::kInsideBatch),
                         StallName);

TEST_F(ServerTest, ReissuedRequestIsAnsweredFromTheCache) {
    Up();
    SendStartup(5);
    ReplyBatch b;
    ASSERT_TRUE(mClient.ReadReplies(b, kShapes));
    ASSERT_EQ(b.records.size(), 1u);
    Bytes first = b.records[0].payload[1];

    // The engine resets before it saw the reply and sends the request again.
    Reconnect(2);
    SendStartup(5);
    ASSERT_TRUE(mClient.ReadReplies(b, kShapes));
    ASSERT_EQ(b.records.size(), 1u);
    EXPECT_EQ(b.records[0].id, 5u);
    EXPECT_EQ(b.records[0].payload[1], first);
    EXPECT_EQ(mHandler->Handled(kReqWSAStartup), 1);
    EXPECT_EQ(mServer.GetStats().cacheHits, 1u);
}

TEST_F(ServerTest, KeptRepliesExpireAndTheCacheKeepsItsSize) {
    mOpts.replyCacheMs = 30;
    mOpts.replyCacheMax = 2;
    Up();
    Message m;
    for (uint32_t id = 1; id <= 5; ++id)
        m.Record(kReqWSACleanup, id, {});
    ASSERT_TRUE(mClient.SendBatch(m, 5));
    std::set<uint32_t> ids;
    ReplyBatch b;
    while (ids.size() < 5) {
        ASSERT_TRUE(mClient.ReadReplies(b, kShapes));
        for (const ReplyRecord& r : b.records)
            ids.insert(r.id);
    }
    EXPECT_TRUE(WaitFor([&] { return mServer.GetStats().cacheEntries == 0; }));
    // Expired: the same request is executed again.
    Reconnect(2);
    Message again;
    again.Record(kReqWSACleanup, 1, {});
    ASSERT_TRUE(mClient.SendBatch(again, 1));
    ASSERT_TRUE(mClient.ReadReplies(b, kShapes));
    EXPECT_EQ(mHandler->Handled(kReqWSACleanup), 6);
    EXPECT_EQ(mServer.GetStats().cacheHits, 0u);
}

TEST_F(ServerTest, ReplyCacheKeepsOnlyTheNewestBeyondItsSize) {
    mOpts.replyCacheMax = 2;
    Up();
    for (uint32_t id = 1; id <= 5; ++id) {
        Message m;
        m.Record(kReqWSACleanup, id, {});
        ASSERT_TRUE(mClient.SendBatch(m, 1));
        ReplyBatch b;
        ASSERT_TRUE(mClient.ReadReplies(b, kShapes));
    }
    EXPECT_TRUE(WaitFor([&] { return mServer.GetStats().cacheEntries <= 2; }));
    // The newest reply is still kept for a reissue; the oldest is not.
    Reconnect(2);
    Message m;
    m.Record(kReqWSACleanup, 5, {}).Record(kReqWSACleanup, 1, {});
    ASSERT_TRUE(mClient.SendBatch(m, 2));
    std::set<uint32_t> ids;
    ReplyBatch b;
    while (ids.size() < 2) {
        ASSERT_TRUE(mClient.ReadReplies(b, kShapes));
        for (const ReplyRecord& r : b.records)
            ids.insert(r.id);
    }
    EXPECT_EQ(mServer.GetStats().cacheHits, 1u);
    EXPECT_EQ(mHandler->Handled(kReqWSACleanup), 6);
}

// The replies of entries the cache drops are filled again for new ones:
// each new reply carries its own pieces alone, whatever the reply it reuses
// held (a startup's three pieces, a cleanup's two).
TEST_F(ServerTest, RepliesOfDroppedEntriesCarryOnlyTheirOwnPiecesWhenReused) {
    mOpts.replyCacheMax = 2;
    Up();
    std::vector<Bytes> startup, cleanup;
    for (uint32_t id = 1; id <= 40; ++id) {
        SCOPED_TRACE(id);
        const bool isStartup = id % 3 != 0;
        if (isStartup) {
            SendStartup(id);
        } else {
            Message m;
            m.Record(kReqWSACleanup, id, {});
            ASSERT_TRUE(mClient.SendBatch(m, 1));
        }
        ReplyBatch b;
        ASSERT_TRUE(mClient.ReadReplies(b, kShapes));
        ASSERT_EQ(b.records.size(), 1u);
        const ReplyRecord& r = b.records[0];
        EXPECT_EQ(r.id, id);
        EXPECT_EQ(r.type, isStartup ? kReqWSAStartup : kReqWSACleanup);
        std::vector<Bytes>& same = isStartup ? startup : cleanup;
        if (same.empty())
            same = r.payload;
        else
            EXPECT_EQ(r.payload, same);
    }
    EXPECT_TRUE(WaitFor([&] { return mServer.GetStats().cacheEntries <= 2; }));
    EXPECT_EQ(mServer.GetStats().cacheHits, 0u);
}

// Heap bytes this process holds now.
size_t HeapInUse() {
#if defined(__SANITIZE_ADDRESS__)
    return __sanitizer_get_current_allocated_bytes();
#else
    return mallinfo2().uordblks;
#endif
}

// Thousands of small replies, every one kept for a reissue: what the cache
// holds, entries and all, stays within its byte bound (each entry costs far
// more in bookkeeping than its reply's few bytes), and the newest replies
// still answer their reissue.
TEST_F(ServerTest, ManySmallRepliesKeepTheCacheWithinItsBytes) {
    mOpts.replyCacheBytes = size_t(32) << 10;
    mOpts.replyCacheMax = 1000000; // only the byte bound applies
    mOpts.replyCacheMs = 600000;
    Up();
    const size_t before = HeapInUse();
    constexpr uint32_t kRequests = 6000;
    size_t most = 0;
    for (uint32_t id = 1; id <= kRequests; id += kMaxRequestsPerBatch) {
        Message m;
        for (uint32_t i = 0; i < kMaxRequestsPerBatch; ++i)
            m.Record(kReqWSACleanup, id + i, {});
        ASSERT_TRUE(mClient.SendBatch(m, kMaxRequestsPerBatch));
        uint32_t got = 0;
        while (got < kMaxRequestsPerBatch) {
            ReplyBatch b;
            ASSERT_TRUE(mClient.ReadReplies(b, kShapes));
            got += uint32_t(b.records.size());
        }
        most = std::max(most, mServer.GetStats().cacheBytes);
    }
    Stats st = mServer.GetStats();
    EXPECT_EQ(mHandler->Handled(kReqWSACleanup), int(kRequests));
    EXPECT_LE(st.cacheBytes, mOpts.replyCacheBytes);
    EXPECT_LE(most, mOpts.replyCacheBytes + (size_t(1) << 10)) << "at most a batch beyond the bound, while written";
    // Counted in full: the entries left are far fewer than the requests.
    EXPECT_LT(st.cacheEntries, kRequests / 4);
    EXPECT_GE(st.cacheBytes, size_t(st.cacheEntries) * 32) << "each entry counts its bookkeeping";
    const size_t after = HeapInUse();
    EXPECT_LE(after, before + mOpts.replyCacheBytes + (size_t(64) << 10))
        << "the cache holds " << (after - before) << " bytes for " << st.cacheEntries << " entries";
    // The newest reply still answers its reissue without a second execution.
    Reconnect(2);
    Message again;
    again.Record(kReqWSACleanup, kRequests, {});
    ASSERT_TRUE(mClient.SendBatch(again, 1));
    ReplyBatch b;
    ASSERT_TRUE(mClient.ReadReplies(b, kShapes));
    EXPECT_EQ(mHandler->Handled(kReqWSACleanup), int(kRequests));
    EXPECT_EQ(mServer.GetStats().cacheHits, 1u);
}

TEST_F(ServerTest, DeferredAnswerGoesOutOnceEvenWhenReissuedMeanwhile) {
    Up();
    Message m;
    m.Record(kReqSocket, 9, {LE(2), LE(1), LE(6)});
    ASSERT_TRUE(mClient.SendBatch(m, 1));
    ASSERT_TRUE(WaitFor([&] { return mHandler->Handled(kReqSocket) == 1; }));
    // Reconnect and send the still unanswered request again: not executed twice.
    Reconnect(2);
    ASSERT_TRUE(mClient.SendBatch(m, 1));
    ASSERT_TRUE(WaitFor([&] { return mServer.GetStats().requests == 2; }));
    EXPECT_EQ(mHandler->Handled(kReqSocket), 1);
    mHandler->Release(4);
    ReplyBatch b;
    ASSERT_TRUE(mClient.ReadReplies(b, kShapes));
    ASSERT_EQ(b.records.size(), 1u);
    EXPECT_EQ(b.records[0].id, 9u);
    EXPECT_EQ(FromLE(b.records[0].payload[0].data()), 4u);
}

TEST_F(ServerTest, AnswerFinishedWhileDisconnectedWaitsForTheReissue) {
    Up();
    Message m;
    m.Record(kReqSocket, 11, {LE(2), LE(2), LE(17)});
    ASSERT_TRUE(mClient.SendBatch(m, 1));
    ASSERT_TRUE(WaitFor([&] { return mHandler->Handled(kReqSocket) == 1; }));
    Reconnect(2);
    // Answered on the new connection before the engine sent it again: held.
    mHandler->Release(3);
    ReplyBatch b;
    ASSERT_TRUE(mClient.SendBatch(m, 1));
    ASSERT_TRUE(mClient.ReadReplies(b, kShapes));
    ASSERT_EQ(b.records.size(), 1u);
    EXPECT_EQ(b.records[0].id, 11u);
    EXPECT_TRUE(mServer.WaitStats([](const Stats& s) { return s.repliesSent == 1u; }, 10000));
}

TEST_F(ServerTest, IdleHeartbeatBatchAfterTheHeartbeatTime) {
    mOpts.heartbeatMs = 50;
    Up();
    ReplyBatch b;
    ASSERT_TRUE(mClient.ReadBatch(b, kShapes));
    EXPECT_EQ(b.count, 0u);
    EXPECT_TRUE(b.crcOk);
    EXPECT_EQ(b.seq, mClient.mServerSeq + 2);
    EXPECT_TRUE(mServer.WaitStats([](const Stats& s) { return s.idleBatches >= 1u; }, 10000));
}

TEST_F(ServerTest, ReadinessChangePushesACountZeroBatch) {
    Up();
    mHandler->SetReadable({3, 44});
    ReplyBatch b;
    ASSERT_TRUE(mClient.ReadBatch(b, kShapes));
    EXPECT_EQ(b.count, 0u);
    EXPECT_EQ(b.lists[0], (std::vector<uint32_t>{3, 44}));
    EXPECT_TRUE(b.lists[1].empty());
    // The one after negotiation and this one.
    EXPECT_TRUE(mServer.WaitStats([](const Stats& s) { return s.stateBatches >= 2u; }, 10000));
    // A notification without a change sends nothing: the next batch to
    // arrive is the one for the change that follows it. (Had the first
    // notification sent a batch, it would come first, with both sockets.)
    mHandler->SetReadable({3, 44});
    mHandler->SetReadable({44});
    ASSERT_TRUE(mClient.ReadBatch(b, kShapes));
    EXPECT_EQ(b.count, 0u);
    EXPECT_EQ(b.lists[0], (std::vector<uint32_t>{44}));
}

TEST_F(ServerTest, ReconnectKeepsMatchingSocketsAndClosesForgottenOnes) {
    Message replay;
    replay.Word(1);
    replay.Word(4).Word(2).Word(2).Word(17).Word(0).Word(0).Word(0).Word(0);
    replay.Word(6).Word(2).Word(1).Word(6).Word(0).Word(0).Word(0).Word(0);
    replay.Word(0xFFFFFFFFu);
    Up(replay.Stream());
    mHandler->GetSession().SetConnected(6); // the engine connected it meanwhile
    mHandler->mSteps.clear();
    Message again;
    again.Word(1);
    again.Word(5).Word(2).Word(1).Word(6).Word(0).Word(0).Word(0).Word(0); // made while down
    again.Word(0xFFFFFFFFu);
    Reconnect(2, again.Stream());
    // 4 was closed by the engine while down; 5 is new; 6 stays (connected).
    std::vector<std::pair<ReconcileAction, int32_t>> expect = {{ReconcileAction::kRecreate, 5},
                                                               {ReconcileAction::kClose, 4}};
    EXPECT_EQ(mHandler->mSteps, expect);
    EXPECT_EQ(mHandler->GetSession().Get(6).state, SocketState::kConnected);
    EXPECT_EQ(mHandler->GetSession().Get(4).state, SocketState::kFree);
}

TEST_F(ServerTest, MalformedReplayResets) {
    StartServer();
    Message replay;
    replay.Word(0).Word(9).Word(2).Word(1).Word(6).Word(0).Word(0).Word(0).Word(0);
    replay.Word(8); // not ascending
    ASSERT_TRUE(mClient.Connect());
    mClient.Negotiate(replay.Stream());
    EXPECT_TRUE(ServerSignalledReset());
    EXPECT_EQ(mServer.GetStats().negotiations, 0u);
    Reconnect(1);
}

// ---- fault hooks -----------------------------------------------------------

TEST_F(ServerTest, FaultDropReplyLeavesItForTheReissue) {
    Up();
    mServer.InjectFault(Fault::kDropReply);
    SendStartup(21);
    ASSERT_TRUE(WaitFor([&] { return mServer.GetStats().faultsFired == 1; }));
    ReplyBatch b;
    mServer.InjectFault(Fault::kUnknownId); // forces a batch we can read without waiting for a heartbeat
    ASSERT_TRUE(mClient.ReadReplies(b, kShapes));
    ASSERT_EQ(b.records.size(), 1u);
    EXPECT_NE(b.records[0].id, 21u); // only the bogus record: the reply was dropped
    Reconnect(2);
    SendStartup(21);
    ASSERT_TRUE(mClient.ReadReplies(b, kShapes));
    ASSERT_EQ(b.records.size(), 1u);
    EXPECT_EQ(b.records[0].id, 21u);
    EXPECT_EQ(mHandler->Handled(kReqWSAStartup), 1);
}

TEST_F(ServerTest, FaultCorruptCrcSpoilsTheNextBatch) {
    Up();
    mServer.InjectFault(Fault::kCorruptCrc);
    mHandler->SetReadable({}); // a notification that sends nothing keeps the fault armed
    ASSERT_TRUE(WaitFor([&] { return mServer.GetStats().faultsFired == 0; }));
    SendStartup(1);
    ReplyBatch b;
    ASSERT_TRUE(mClient.ReadBatch(b, kShapes));
    EXPECT_FALSE(b.crcOk);
}

TEST_F(ServerTest, FaultWrongSequenceSkipsOne) {
    Up();
    mServer.InjectFault(Fault::kWrongSequence);
    SendStartup(1);
    ReplyBatch b;
    ASSERT_TRUE(mClient.ReadReplies(b, kShapes));
    EXPECT_EQ(b.seq, mClient.mServerSeq + 3);
    EXPECT_TRUE(b.crcOk);
}

TEST_F(ServerTest, FaultUnknownIdSendsARecordNobodyAskedFor) {
    Up();
    mServer.InjectFault(Fault::kUnknownId);
    ReplyBatch b;
    ASSERT_TRUE(mClient.ReadReplies(b, kShapes));
    ASSERT_EQ(b.records.size(), 1u);
    EXPECT_EQ(b.records[0].id, 0xFFFFFF00u);
    EXPECT_EQ(b.records[0].type, kReqCloseSocket | kNoPayloadBit);
    EXPECT_EQ(b.records[0].trailId, 0xFFFFFF00u);
}

TEST_F(ServerTest, FaultVersion3AnswersThreeAndResets) {
    StartServer();
    mServer.InjectFault(Fault::kVersion3);
    ASSERT_TRUE(mClient.Connect());
    EXPECT_FALSE(mClient.Negotiate());
    EXPECT_EQ(mClient.mServerMajor, 3u);
    EXPECT_EQ(mClient.mServerMinor, 2u);
    EXPECT_TRUE(ServerSignalledReset());
    // The next negotiation answers 2.2 again.
    Reconnect(1);
    EXPECT_EQ(mClient.mServerMajor, 2u);
}

TEST_F(ServerTest, ClientOfAnotherMajorIsAnsweredThenReset) {
    StartServer();
    ASSERT_TRUE(mClient.Connect());
    EXPECT_FALSE(mClient.Negotiate({}, 3, 0));
    EXPECT_EQ(mClient.mServerMajor, 2u);
    EXPECT_TRUE(ServerSignalledReset());
    EXPECT_EQ(mServer.GetStats().clientMajor, 3u);
}

TEST_F(ServerTest, FaultRestartForgetsSessionAndCache) {
    Up();
    SendStartup(5);
    ReplyBatch b;
    ASSERT_TRUE(mClient.ReadReplies(b, kShapes));
    mServer.InjectFault(Fault::kRestart);
    EXPECT_TRUE(ServerSignalledReset());
    Reconnect(2);
    EXPECT_EQ(mHandler->mDrops.load(), 1);
    SendStartup(5); // executed again: the cache went with the restart
    ASSERT_TRUE(mClient.ReadReplies(b, kShapes));
    EXPECT_EQ(mHandler->Handled(kReqWSAStartup), 2);
}

// The sequence number of each negotiation tells the engine whether its
// session was kept: 0 from a fresh one (the first, or after a restart),
// never 0 from a kept one, and never below the last batch written.
TEST_F(ServerTest, NegotiatedSequenceTellsWhetherTheSessionWasKept) {
    Up();
    EXPECT_EQ(mClient.mServerSeq, 0u);
    const uint32_t last = mClient.mServerSeq + 1; // the state push read by Up
    Reconnect(2);                                 // a plain reset, ours
    EXPECT_GE(mClient.mServerSeq, last);
    EXPECT_NE(mClient.mServerSeq, 0u);
    mServer.InjectFault(Fault::kRestart);
    EXPECT_TRUE(ServerSignalledReset());
    Reconnect(3);
    EXPECT_EQ(mClient.mServerSeq, 0u);
    Reconnect(4); // kept again
    EXPECT_GE(mClient.mServerSeq, 1u);
}

TEST_F(ServerTest, NewEngineOnTheSameWindowStartsAFreshSession) {
    Up();
    SendStartup(1);
    ReplyBatch b;
    ASSERT_TRUE(mClient.ReadReplies(b, kShapes));
    // Another engine process: its counters and ids start again.
    TestClient next(mWin.Base());
    next.mClientSeq = 0;
    ASSERT_TRUE(next.ConnectAndNegotiate());
    ASSERT_TRUE(mServer.WaitNegotiations(2, 5000));
    EXPECT_EQ(mServer.GetStats().newEngines, 1u);
    EXPECT_EQ(mHandler->mDrops.load(), 1);
    ASSERT_TRUE(next.ReadBatch(b, kShapes));
    Message m;
    m.Record(kReqWSAStartup, 1, {Half(0x0101)});
    ASSERT_TRUE(next.SendBatch(m, 1));
    ASSERT_TRUE(next.ReadReplies(b, kShapes));
    EXPECT_EQ(mHandler->Handled(kReqWSAStartup), 2); // executed, not taken from the old engine's replies
    EXPECT_EQ(mServer.GetStats().cacheHits, 0u);
}

TEST_F(ServerTest, StopAndStartAgainOnTheSameWindow) {
    Up();
    mServer.Stop();
    EXPECT_EQ(mClient.Load(kServerFlag), 1u); // the engine's waits fail now
    EXPECT_FALSE(mServer.Running());
    StartServer();
    Reconnect(1);
    SendStartup(1);
    ReplyBatch b;
    ASSERT_TRUE(mClient.ReadReplies(b, kShapes));
    EXPECT_EQ(b.records[0].id, 1u);
}

TEST(HostProxyStart, InProcessStartAndStop) {
    TestWindow win;
    EXPECT_EQ(hostproxy::Start("/qxhp-test.no-such-window"), kMgErrNotFound);
    EXPECT_EQ(hostproxy::Running(), nullptr);
    Options opts;
    opts.connectTimeoutMs = 300;
    ASSERT_EQ(hostproxy::Start(win.Name().c_str() + 1, opts), kMgErrNone); // the "/" is optional
    EXPECT_EQ(hostproxy::Start(win.Name().c_str(), opts), kMgErrExists);
    ASSERT_NE(hostproxy::Running(), nullptr);
    TestClient client(win.Base());
    ASSERT_TRUE(client.ConnectAndNegotiate());
    EXPECT_TRUE(hostproxy::Running()->WaitNegotiations(1, 5000));
    hostproxy::Stop();
    hostproxy::Stop(); // idempotent
    EXPECT_EQ(hostproxy::Running(), nullptr);
}
