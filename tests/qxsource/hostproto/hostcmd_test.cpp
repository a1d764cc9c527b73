// The host protocol's message set: dispatch of received opcodes on a target
// without VIs (acknowledgements and their errors, opcodes ignored, sequence
// checks, the password check, the acknowledgement route's order), and the
// packet builders and byte-order conversion checked against bytes written
// out by hand.

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "mgsource/memory/memory.h"
#include "mgsource/settings/rootpassword.h"
#include "qxsource/conn/rtopcodes.h"
#include "qxsource/dio/tagmgr.h"
#include "qxsource/hostproto/rtdownload.h"
#include "qxsource/hostproto/rtexec.h"
#include "qxsource/hostproto/rtsettings.h"
#include "qxsource/hostproto/rttagseams.h"
#include "qxsource/hostproto/rtvicmds.h"
#include "qxsource/hostproto/transport/rtcommand.h"
#include "qxsource/hostproto/transport/rtmsgtable.h"
#include "qxsource/hostproto/updatequeue.h"
#include "tests/qxsource/hostproto/host_engine_fixture.h"
#include "tests/support/report_capture.h"
#include "tests/support/seam_scope.h"

namespace {

using qxtest::HostClient;
using qxtest::HostPacket;

class HostCmdTest : public qxtest::HostEngineTest {};

// Rows acknowledged for a channel id (77) that names no VI.
TEST_F(HostCmdTest, RowsForAChannelWithoutAVIAnswerTheirErrors) {
    ASSERT_NO_FATAL_FAILURE(StartEngine());
    HostClient h;
    ASSERT_NO_FATAL_FAILURE(Login(h));
    struct Case {
        int32_t op;
        int32_t ack;
        int32_t error;
    } cases[] = {
        {kOpAttach, kOpAttachAck, 1004},
        {kOpDoRunCommand, kOpDoRunCommandAck, 1004},
        {kOpDoFreeRun, kOpDoFreeRunAck, 1004},
        {kOpUserUpdateDCODisplay, kOpUserUpdateDCODisplayAck, 1004},
        {kOpContinuousUpdate, kOpContinuousUpdateAck, 1004},
        {kOpNoUpdate, kOpNoUpdateAck, 1004},
        {kOpDownLoad, kOpDownLoadAck, 1004},
        {kOpCloseApp, kOpCloseAppAck, 1004},
        {kOpSetVIEdit, kOpCloseAppAck, 1004},
        {kOpDSFPHeapStatus, kOpDSFPHeapStatusAck, 1026},
        {kOpNodeFlag, kOpNodeFlagAck, 16},
        {kOpSetVIState, kOpSetInstrStateAck, 1026},
        {kOpSetDSNodeDBGFlagsFlag, kOpSetDSNodeDBGFlagsFlagsAck, 1026},
        {kOpUpdateStepDebugFlags, kOpUpdateStepDebugFlagsAck, 1026},
        {kOpEnQRunQ, kOpEnQRunQAck, 16},
        {kOpDelQEFromHiliteList, kOpDelQEFromHiliteListAck, 1026},
        {kOpCanGo, kOpCanGoAck, 1026},
        {kOpCallGoProc, kOpCallGoProcAck, 1026},
        {kOpSetVIFreeRun, kOpSetVIFreeRunAck, 1026},
        {kOpSetVINoFreeRun, kOpSetVINoFreeRunAck, 1026},
        {kOpResetVI, kOpResetVIAck, 1026},
        {kOpResume, kOpResumeAck, 1026},
        {kOpDeQSSQ, kOpDeQSSQAck, 16},
        {kOpEmptyHiliteList, kOpEmptyHiliteListReply, 1026},
        {kOpRetryCore, kOpRetryCoreAck, 1026},
        {kOpEnqPrEQ, kOpEnqPrEQAck, 16},
        {kOpSetOrClearVIFlags, kOpSetOrClearVIFlagsReply, 1026},
        {kOpDeQNodeFlagEnQRunQ, kOpDeQNodeFlagEnQRunQAck, 16},
        {kOpEmptySSQAndEnQRunQ, kOpEmptySSQAndEnQRunQAck, 1026},
        {kOpSetLoggingFlag, kOpSetLoggingFlagAck, 1026},
        {kOpSetviWindowFlag, kOpSetviWindowFlagAck, 1026},
        {kOpSetviSuspendFlag, kOpSetviSuspendFlagAck, 1026},
        {kOpSetPriorityAck, kOpSetPriorityAckReply, 1026},
        {kOpDoResetCommand, kOpDoResetCommandAck, 1},
        {kOpBuildAppFileImage, kOpCopyBuildAppFileAck, 1},
        {kOpCleanUpTestSet, kOpCleanedUpTestSet, 0},
        {kOpTestDLLLoadable, kOpTestDLLLoadableAck, 0},
        {kOpClearEQXErrors, kOpClearEQXErrorsAck, 0},
        {kOpGetEQXErrors, kOpGetEQXErrorsAck, 0},
        {kOpVIHasReferences, kOpVIHasReferencesAck, 0},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(RQXOpcodeName(c.op));
        HostPacket ack;
        ASSERT_TRUE(h.Call(c.op, c.ack, &ack, 55, 77, {1, 2, 3}));
        EXPECT_EQ(ack.Word(5), c.error);
        EXPECT_EQ(ack.Word(2), 55); // the host's channel comes back
        EXPECT_EQ(ack.Word(3), 0);  // no VI: no channel id
    }
    // The ack of a test for loadable libraries carries one zero word.
    HostPacket ack;
    ASSERT_TRUE(h.Call(kOpTestDLLLoadable, kOpTestDLLLoadableAck, &ack));
    EXPECT_EQ(ack.body, std::vector<uint8_t>(4, 0));
}

TEST_F(HostCmdTest, UnknownOpcodesAndRowsWithoutAnswerAreIgnored) {
    ASSERT_NO_FATAL_FAILURE(StartEngine());
    HostClient h;
    ASSERT_NO_FATAL_FAILURE(Login(h));
    HostPacket request;
    ASSERT_TRUE(h.WaitFor(kOpRequestErrorList, &request));
    for (int32_t op : std::vector<int32_t>{1,
                                           10,
                                           17,
                                           25,
                                           94,
                                           500,
                                           1100,
                                           1101,
                                           1182,
                                           1184,
                                           1215,
                                           5000,
                                           -1,
                                           kOpGetDCOVal,
                                           kOpDSWindowStatus,
                                           kOpFPHeapOpValueUpdate,
                                           kOpFPDCOOpFlagsSet,
                                           kOpCodeSetAllDfltMsg,
                                           kOpSetPTabCallFlags,
                                           kOpHQXReqHiliteFlags,
                                           kOpClearChartHistory,
                                           kOpSignalFPActivity,
                                           kOpControlVI,
                                           kOpTurnProfileOff,
                                           kOpReleaseAppRes,
                                           kOpOneButtonAlertAck,
                                           kOpPingReplyToEqx,
                                           kOpUQSynchronize,
                                           kOpSetSystemTime,
                                           kOpSendCfgInfo,
                                           kOpDownloadErrorList,
                                           kOpDoDDOAttrCallDone,
                                           kOpDoReset})
        h.Send(op, 3, 77, {4, 5});
    const uint32_t seq = h.Send(kOpPing);
    HostPacket next;
    ASSERT_TRUE(h.ReadPacket(&next));
    EXPECT_EQ(next.Op(), kOpPingAck);
    EXPECT_EQ(next.w[4], seq);
}

TEST_F(HostCmdTest, OutOfSequencePacketsAreReportedAndStillHandled) {
    ASSERT_NO_FATAL_FAILURE(StartEngine());
    HostClient h;
    ASSERT_NO_FATAL_FAILURE(Login(h));
    qxtest::ReportCapture reports;
    uint32_t w[23] = {};
    w[0] = 500;
    w[1] = kOpPing;
    ASSERT_TRUE(h.SendRaw(w, {}));
    ASSERT_TRUE(h.SendRaw(w, {}));
    w[0] = 499;
    ASSERT_TRUE(h.SendRaw(w, {}));
    HostPacket a;
    ASSERT_TRUE(h.WaitAck(kOpPingAck, 500, &a));
    ASSERT_TRUE(h.WaitAck(kOpPingAck, 500, &a));
    ASSERT_TRUE(h.WaitAck(kOpPingAck, 499, &a));
    EXPECT_EQ(reports.Count("RTEmbConnection::CommandAction: message received out of sequence (opCode = 2)"), 2);
}

// A ping's or a sync's acknowledgement is queued for the host as soon as the
// command is handled when no event is waiting; it never overtakes an
// acknowledgement still waiting in the event queue, nor one of an earlier
// command of a burst.
TEST_F(HostCmdTest, RQXPostAckAcknowledgementsLeaveInTheOrderOfTheirCommands) {
    ASSERT_NO_FATAL_FAILURE(StartEngine());
    HostClient h;
    ASSERT_NO_FATAL_FAILURE(Login(h));
    HostPacket p;
    ASSERT_TRUE(h.WaitFor(kOpRequestErrorList, &p));
    // An acknowledgement waiting in the event queue while a ping comes.
    uint32_t pingSeq = 0;
    ASSERT_TRUE(Run([&] {
        RQXSendReply(RQXReply{kOpConfirmPasswordAck, 4242, kMgErrNone, 0, nullptr, 0});
        pingSeq = h.Send(kOpPing);
    }));
    ASSERT_TRUE(h.ReadPacket(&p));
    EXPECT_EQ(p.Op(), kOpConfirmPasswordAck);
    EXPECT_EQ(p.w[4], 4242u);
    ASSERT_TRUE(h.ReadPacket(&p));
    EXPECT_EQ(p.Op(), kOpPingAck);
    EXPECT_EQ(p.w[4], pingSeq);
    // A burst: acknowledgements through the event queue and at once, mixed.
    const std::vector<uint8_t> text = {0, 0, 0, 1, 'x'};
    struct Sent {
        uint32_t seq;
        int32_t ack;
    };
    std::vector<Sent> sent;
    for (int round = 0; round < 4; ++round) {
        sent.push_back({h.Send(kOpConfirmPassword, 0, 0, {}, text), kOpConfirmPasswordAck});
        sent.push_back({h.Send(kOpPing), kOpPingAck});
        sent.push_back({h.Send(kOpSync, 0, 0, {uint32_t(round)}), kOpSyncAck});
    }
    for (const Sent& s : sent) {
        ASSERT_TRUE(h.ReadPacket(&p));
        EXPECT_EQ(p.Op(), s.ack);
        EXPECT_EQ(p.w[4], s.seq);
    }
}

TEST_F(HostCmdTest, ConfirmPasswordChecksAFlattenedLongString) {
    ASSERT_NO_FATAL_FAILURE(StartEngine());
    HostClient h;
    ASSERT_NO_FATAL_FAILURE(Login(h));
    auto lstr = [](const std::string& s, int32_t declared = -1) {
        const uint32_t n = declared >= 0 ? uint32_t(declared) : uint32_t(s.size());
        std::vector<uint8_t> b = {uint8_t(n >> 24), uint8_t(n >> 16), uint8_t(n >> 8), uint8_t(n)};
        b.insert(b.end(), s.begin(), s.end());
        return b;
    };
    HostPacket ack;
    // No password set: any text verifies.
    ASSERT_TRUE(h.Call(kOpConfirmPassword, kOpConfirmPasswordAck, &ack, 0, 0, {}, lstr("anything")));
    EXPECT_EQ(ack.Word(6), 1);
    ASSERT_TRUE(Run([] {
        RootPasswordSetIterations(1);
        RootPasswordSet("", "pa55");
    }));
    struct Case {
        const char* what;
        std::vector<uint8_t> body;
        int32_t result;
    } cases[] = {
        {"right", lstr("pa55"), 1},
        {"wrong", lstr("pa56"), 0},
        {"empty", lstr(""), 0},
        {"length past the body", lstr("pa55", 5), 0},
        {"negative length", lstr("pa55", -2 & 0x7FFFFFFF), 0},
        {"no length", {}, 0},
        {"short length", {0, 0}, 0},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_TRUE(h.Call(kOpConfirmPassword, kOpConfirmPasswordAck, &ack, 0, 0, {}, c.body));
        EXPECT_EQ(ack.Word(6), c.result);
        EXPECT_EQ(ack.Word(5), 0);
    }
}

TEST_F(HostCmdTest, QueriesWithoutVIsAnswerTheirBodies) {
    ASSERT_NO_FATAL_FAILURE(StartEngine());
    HostClient h;
    ASSERT_NO_FATAL_FAILURE(Login(h));
    HostPacket ack;
    ASSERT_TRUE(h.Call(kOpSync, kOpSyncAck, &ack, 0, 0, {0}));
    EXPECT_EQ(ack.Word(6), 0);
    EXPECT_EQ(ack.body, std::vector<uint8_t>(28, 0));
    ASSERT_TRUE(h.Call(kOpSync, kOpSyncAck, &ack, 0, 0, {1}));
    EXPECT_EQ(ack.Word(6), 1);
    ASSERT_EQ(ack.body.size(), 28u);
    ASSERT_TRUE(h.Call(kOpAZMemStats, kOpAZMemStatsAck, &ack));
    EXPECT_EQ(ack.Word(5), 0);
    EXPECT_EQ(ack.body.size(), 48u);
    ASSERT_TRUE(h.Call(kOpGetEmbeddedPath, kOpGetEmbeddedPathAck, &ack));
    EXPECT_FALSE(ack.body.empty());
    // The configuration block: {size + 4, size (big-endian), size bytes of values}.
    ASSERT_TRUE(h.Call(kOpGetCfgInfo, kOpGetCfgInfoAck, &ack));
    ASSERT_GE(ack.body.size(), 8u);
    int32_t total = 0;
    std::memcpy(&total, ack.body.data(), 4);
    const uint32_t inner =
        uint32_t(ack.body[4]) << 24 | uint32_t(ack.body[5]) << 16 | uint32_t(ack.body[6]) << 8 | ack.body[7];
    EXPECT_EQ(uint32_t(total), inner + 4);
    EXPECT_EQ(ack.body.size(), 8u + inner);
    // kOpDebuging toggles message printing.
    const int32 before = Get<int32>([] { return RQXMessagePrinting(); });
    h.Send(kOpDebuging);
    ASSERT_TRUE(h.Ping());
    EXPECT_EQ(Get<int32>([] { return RQXMessagePrinting(); }), !before);
    h.Send(kOpDebuging);
    ASSERT_TRUE(h.Ping());
    EXPECT_EQ(Get<int32>([] { return RQXMessagePrinting(); }), before);
}

// A host's tag-list request makes a kind for its connection; the kind goes
// when the connection ends, so hosts that come and go leave nothing behind.
TEST_F(HostCmdTest, AHostsTagKindsGoWithItsConnection) {
    ASSERT_NO_FATAL_FAILURE(StartEngine());
    qxtest::SeamScope<RQXTagSeams> installed(gRQXTagSeams, &kTagHostSeams);
    const int32 before = Get<int32>([] { return TagRegistryCount(); });
    HostClient h;
    ASSERT_NO_FATAL_FAILURE(Login(h));
    std::vector<uint8_t> filter;
    for (int32_t v : {-1, 0, -1, 8, -1, 0})
        for (int shift = 24; shift >= 0; shift -= 8)
            filter.push_back(uint8_t(uint32_t(v) >> shift));
    HostPacket ack;
    ASSERT_TRUE(h.Call(kOpUpdateRemoteTagList, kOpUpdateRemoteTagListAck, &ack, 0, 0, {}, filter));
    EXPECT_EQ(ack.Word(5), 0);
    EXPECT_EQ(Get<int32>([] { return TagRegistryCount(); }), before + 1);
    h.Close();
    EXPECT_TRUE(qxtest::WaitUntil([&] { return Get<int32>([] { return TagRegistryCount(); }) == before; },
                                  qxtest::kEngineWaitMs));
}

// The quit request reaches the application window as its quit event.
TEST_F(HostCmdTest, QuitIsHandedToTheApplicationAndReadingStops) {
    ASSERT_NO_FATAL_FAILURE(StartEngine());
    HostClient h;
    ASSERT_NO_FATAL_FAILURE(Login(h));
    ASSERT_TRUE(h.Ping());
    EXPECT_EQ(QuitRequests(), 0);
    h.Send(kOpQuit);
    EXPECT_TRUE(qxtest::WaitUntil([this] { return QuitRequests() == 1; }, qxtest::kEngineWaitMs));
}

// A reset of an absent VI answers error 1 from the remote VI event, which
// resumes reading: acknowledgements keep the order of their packets.
TEST_F(HostCmdTest, AcknowledgementsLeaveInTheOrderOfTheirPackets) {
    ASSERT_NO_FATAL_FAILURE(StartEngine());
    HostClient h;
    ASSERT_NO_FATAL_FAILURE(Login(h));
    HostPacket request;
    ASSERT_TRUE(h.WaitFor(kOpRequestErrorList, &request));
    std::vector<uint32_t> seqs;
    for (int i = 0; i < 20; ++i) {
        seqs.push_back(h.Send(i % 2 ? kOpPing : kOpDoResetCommand, 9, 0));
    }
    for (int i = 0; i < 20; ++i) {
        HostPacket p;
        ASSERT_TRUE(h.ReadPacket(&p));
        EXPECT_EQ(p.Op(), i % 2 ? kOpPingAck : kOpDoResetCommandAck);
        EXPECT_EQ(p.w[4], seqs[size_t(i)]);
        EXPECT_EQ(p.Word(5), i % 2 ? 0 : 1);
    }
}

// ---- Builders and byte order, without a network ----------------------------------------------

class HostPacketTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_EQ(MemInit(), kMgErrNone);
        ASSERT_EQ(ThInit(), kMgErrNone);
        mHandle = DSNewHandle(4096);
        ASSERT_NE(mHandle, nullptr);
    }
    void TearDown() override { DSDisposeHandle(mHandle); }
    // Builds msg; the packet's bytes (empty when nothing is to be sent).
    std::vector<uint8_t> Build(RTProtoMsg& m) {
        int32 size = 0;
        if (!RQXBuildPacket(nullptr, &m, mHandle, &size)) return {};
        return std::vector<uint8_t>(*mHandle, *mHandle + size);
    }
    static RTProtoMsg Msg(int32 op) {
        RTProtoMsg m{};
        m.inUse = 1;
        m.sequence = 3;
        m.opcode = op;
        m.hostChannel = 4;
        m.channelId = 5;
        m.arg1 = 6;
        m.arg2 = 7;
        m.arg3 = 8;
        for (int32 i = 0; i < 132; ++i)
            m.SetM(i, 100 + i);
        return m;
    }
    static uint32_t W(const std::vector<uint8_t>& p, int word) {
        uint32_t v;
        std::memcpy(&v, p.data() + 4 * word, 4);
        return v;
    }
    UHandle mHandle = nullptr;
};

TEST_F(HostPacketTest, HeaderWordsAndOpcodeSpecificWords) {
    struct Case {
        int32 op;
        std::vector<std::pair<int, uint32_t>> words; // header word -> value
        size_t body;
    } cases[] = {
        {kOpPingFromEQX, {{0, 3}, {1, 1200}, {2, 4}, {3, 5}, {4, 6}, {5, 7}, {6, 8}, {7, 0}, {22, 0}}, 0},
        {kOpSetOrClearVIFlags, {{7, 100}, {8, 101}, {9, 0}}, 0},
        {kOpDrawReservedVI, {{7, 0}, {9, 102}}, 0},
        {kOpShowBreakObj, {{7, 100}, {8, 101}, {9, 102}, {10, 0}}, 0},
        {kOpDoMultiDebugStep, {{7, 100}, {21, 114}, {22, 0}}, 0},
        {kOpUQSynchronize, {{7, 100}, {8, 0}}, 0},
        {kOpDelQEFromHiliteList, {{11, 0}, {12, 105}, {16, 109}, {17, 0}}, 0},
        {kOpExecOpenFP, {{7, 100}, {10, 103}, {11, 0}}, 0},
        {kOpUpdateFPObserverStatus, {{7, 100}, {8, 101}}, 0},
        {kOpDllRequest, {{22, 520}}, 520},
        {kOpOneButtonAlert, {{22, 528}}, 528},
        {kOpSyncAck, {{22, 28}}, 28},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(RQXOpcodeName(c.op));
        RTProtoMsg m = Msg(c.op);
        const std::vector<uint8_t> p = Build(m);
        ASSERT_EQ(p.size(), 92 + c.body);
        for (auto& [word, value] : c.words)
            EXPECT_EQ(W(p, word), value) << "word " << word;
    }
}

TEST_F(HostPacketTest, OneButtonAlertSendsZerosForTheFieldsItDoesNotUse) {
    RTProtoMsg m = Msg(kOpOneButtonAlert);
    std::memset(m.area, 0xCC, sizeof m.area); // whatever the record held
    const std::vector<uint8_t> p = Build(m);
    ASSERT_EQ(p.size(), 92u + 528u);
    const uint8_t* body = p.data() + 92;
    EXPECT_EQ(std::vector<uint8_t>(body, body + 260), std::vector<uint8_t>(260, 0xCC));
    EXPECT_EQ(std::vector<uint8_t>(body + 260, body + 520), std::vector<uint8_t>(260, 0));
    EXPECT_EQ(std::vector<uint8_t>(body + 520, body + 528), std::vector<uint8_t>(8, 0xCC));
}

TEST_F(HostPacketTest, AttributeCallAndStatusUpdateBodiesFreeTheirData) {
    RTProtoMsg m = Msg(kOpDoDDOAttrCall);
    UPtr data = DSNewPtr(5);
    std::memcpy(data, "abcde", 5);
    m.SetM(0, 5);
    m.SetM(1, int32(intptr_t(data)));
    for (int32 i = 4; i <= 9; ++i)
        m.SetM(i, 0x01020300 + i);
    const std::vector<uint8_t> p = Build(m);
    ASSERT_EQ(p.size(), 92u + 5u + 24u);
    EXPECT_EQ(W(p, 7), 5u);
    EXPECT_EQ(W(p, 8), 103u);
    EXPECT_EQ(W(p, 9), 102u);
    EXPECT_EQ(W(p, 22), 29u);
    EXPECT_EQ(std::string(p.begin() + 92, p.begin() + 97), "abcde");
    EXPECT_EQ(std::vector<uint8_t>(p.begin() + 97, p.begin() + 101), (std::vector<uint8_t>{1, 2, 3, 4}));
    EXPECT_EQ(m.M(1), 0); // freed by the builder

    RTProtoMsg s = Msg(kOpFPTLStatusUpdate);
    UPtr st = DSNewPtr(3);
    std::memcpy(st, "xyz", 3);
    s.SetM(3, int32(intptr_t(st)));
    s.SetM(4, 3);
    const std::vector<uint8_t> q = Build(s);
    ASSERT_EQ(q.size(), 95u);
    EXPECT_EQ(W(q, 11), 3u);
    EXPECT_EQ(std::string(q.begin() + 92, q.end()), "xyz");
    EXPECT_EQ(s.M(3), 0);
}

TEST_F(HostPacketTest, MessagesThatNeedAVIOrAnUnknownOpcodeSendNothing) {
    for (int32 op : std::vector<int32>{kOpScheduleUpdateDCODisplay, kOpSetReservedCount, kOpInsertSubPanelVI,
                                       kOpDownLoadRequest, 2, 9999}) {
        SCOPED_TRACE(op);
        RTProtoMsg m = Msg(op);
        if (op == kOpDownLoadRequest) m.SetM(0, 0);
        EXPECT_TRUE(Build(m).empty());
        EXPECT_EQ(W(std::vector<uint8_t>(*mHandle, *mHandle + 92), 1), 0u); // opcode cleared
    }
}

TEST_F(HostPacketTest, EndianizeConvertsTheWordsOfEachOpcode) {
    auto swapped = [](uint32_t v) { return __builtin_bswap32(v); };
    struct Case {
        int32 op;
        std::vector<int> swappedWords;   // header words beyond 0..6 and 22
        std::vector<int> unchangedWords; // header words left alone
    } cases[] = {
        {kOpSetOrClearVIFlags, {7, 8}, {9}}, {kOpDrawReservedVI, {9}, {7, 8}},
        {kOpShowBreakObj, {7, 8, 9}, {10}},  {kOpDoMultiDebugStep, {7, 15, 17, 21}, {16}},
        {kOpUQSynchronize, {7}, {8}},        {kOpDelQEFromHiliteList, {12, 15}, {16}},
        {kOpExecOpenFP, {7, 10}, {11}},      {kOpPingFromEQX, {}, {7, 8}},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(RQXOpcodeName(c.op));
        RTProtoMsg m = Msg(c.op);
        std::vector<uint8_t> p = Build(m);
        ASSERT_FALSE(p.empty());
        std::vector<uint8_t> q = p;
        EndianizePacket(q.data(), int32(q.size()));
        for (int w : {0, 1, 2, 3, 4, 5, 6, 22})
            EXPECT_EQ(W(q, w), swapped(W(p, w))) << "word " << w;
        for (int w : c.swappedWords)
            EXPECT_EQ(W(q, w), swapped(W(p, w))) << "word " << w;
        for (int w : c.unchangedWords)
            EXPECT_EQ(W(q, w), W(p, w)) << "word " << w;
    }
    // Body words of the library request: 128 and 129 only.
    RTProtoMsg m = Msg(kOpDllRequest);
    std::vector<uint8_t> p = Build(m);
    std::memset(p.data() + 92 + 512, 0x11, 8);
    p[92 + 512] = 0x22;
    std::vector<uint8_t> q = p;
    EndianizePacket(q.data(), int32(q.size()));
    EXPECT_EQ(q[92 + 515], 0x22);
    EXPECT_EQ(std::vector<uint8_t>(q.begin() + 92, q.begin() + 92 + 512),
              std::vector<uint8_t>(p.begin() + 92, p.begin() + 92 + 512));
    // A packet shorter than its header is left alone.
    std::vector<uint8_t> shortPacket(40, 7);
    EndianizePacket(shortPacket.data(), 40);
    EXPECT_EQ(shortPacket, std::vector<uint8_t>(40, 7));
}

// The message table: a part's rows answer through its routines only while
// the part is active; the table's own rows never do; the tag rows always go
// through the tag seam.
TEST(HostMessageTable, APartsRowsAnswerOnlyWhileItIsActive) {
    struct PartRow {
        RQXPart part;
        int32 received; // 0: none
        RQXHandler routine;
        int32 sent; // 0: none
    };
    const PartRow rows[] = {
        {RQXPart::kExec, kOpDoRunCommand, &FinishDoRunCommand, kOpVIStateInfo},
        {RQXPart::kExec, kOpDoFreeRun, &FinishDoRunCommand, kOpSetReservedCount},
        {RQXPart::kVIHost, kOpDownLoad, &FinishDownLoad, 0},
        {RQXPart::kSettings, kOpSendCfgInfo, &FinishSetCfgInfo, kOpGetCfgInfoAck},
        {RQXPart::kFPUpdates, kOpFPDCOOpFlagsSet, &RQXHostDCOFlagsSet, 0},
        // The commands on one VI.
        {RQXPart::kExec, kOpDSWindowStatus, &RQXDSWindowStatus, 0},
        {RQXPart::kExec, kOpNodeFlag, &RQXNodeFlag, 0},
        {RQXPart::kExec, kOpSetVIState, &RQXSetVIStateCmd, 0},
        {RQXPart::kExec, kOpSetDSNodeDBGFlagsFlag, &RQXSetDSNodeDbgFlagsCmd, 0},
        {RQXPart::kExec, kOpUpdateStepDebugFlags, &RQXUpdateStepDebugFlags, 0},
        {RQXPart::kExec, kOpDelQEFromHiliteList, &RQXDelQEFromHiliteList, 0},
        {RQXPart::kExec, kOpCanGo, &RQXCanGo, 0},
        {RQXPart::kExec, kOpCallGoProc, &RQXCallGoProc, 0},
        {RQXPart::kExec, kOpSetVIFreeRun, &RQXSetFreeRunCmd, 0},
        {RQXPart::kExec, kOpSetVINoFreeRun, &RQXSetFreeRunCmd, 0},
        {RQXPart::kExec, kOpResetVI, &RQXResetVICmd, 0},
        {RQXPart::kExec, kOpResume, &RQXResumeCmd, 0},
        {RQXPart::kExec, kOpEmptyHiliteList, &RQXEmptyHiliteList, 0},
        {RQXPart::kExec, kOpRetryCore, &RQXRetryCore, 0},
        {RQXPart::kExec, kOpSetOrClearVIFlags, &RQXSetOrClearVIFlagsCmd, 0},
        {RQXPart::kExec, kOpEmptySSQAndEnQRunQ, &RQXEmptySSQAndEnQRunQ, 0},
        {RQXPart::kExec, kOpSetLoggingFlag, &RQXSetLoggingFlag, 0},
        {RQXPart::kExec, kOpSetviSuspendFlag, &RQXSetSuspendFlag, 0},
        {RQXPart::kExec, kOpSetPriorityAck, &RQXSetPriority, 0},
        {RQXPart::kExec, kOpFPHeapOpValueUpdate, &RQXFPHeapOpValueUpdate, 0},
        {RQXPart::kExec, kOpCodeSetAllDfltMsg, &RQXCodeSetAllDfltMsgCmd, 0},
        {RQXPart::kExec, kOpSetPTabCallFlags, &RQXSetPTabCallFlags, 0},
        {RQXPart::kExec, kOpClearChartHistory, &RQXClearChartHistory, 0},
        {RQXPart::kExec, kOpSignalFPActivity, &RQXSignalFPActivity, 0},
    };
    for (const PartRow& r : rows) {
        SCOPED_TRACE(r.received);
        const bool was = RQXPartActive(r.part);
        RQXSetPartActive(r.part, false);
        EXPECT_EQ(RQXActiveHandler(r.received), nullptr);
        if (r.sent) {
            EXPECT_EQ(RQXActiveBuilder(r.sent), nullptr);
        }
        RQXSetPartActive(r.part, true);
        EXPECT_EQ(RQXActiveHandler(r.received), r.routine);
        if (r.sent) {
            EXPECT_NE(RQXActiveBuilder(r.sent), nullptr);
        }
        RQXSetPartActive(r.part, was);
        const RQXReceivedRow* row = RQXFindReceivedRow(r.received);
        ASSERT_NE(row, nullptr);
        EXPECT_EQ(row->part, r.part);
    }
    // The table's own answers, and opcodes it does not know.
    EXPECT_EQ(RQXActiveHandler(kOpPing), nullptr);
    EXPECT_EQ(RQXActiveHandler(kOpSync), nullptr);
    EXPECT_EQ(RQXFindReceivedRow(-1), nullptr);
    EXPECT_EQ(RQXFindReceivedRow(kRQXOpHighLast + 1), nullptr);
    EXPECT_EQ(RQXActiveBuilder(kOpPingAck), nullptr);
    // The tag part cannot be switched off: its seam's least table answers.
    RQXSetPartActive(RQXPart::kTags, false);
    EXPECT_TRUE(RQXPartActive(RQXPart::kTags));
    EXPECT_NE(RQXActiveHandler(kOpUpdateRemoteTagList), nullptr);
    EXPECT_NE(RQXActiveBuilder(kOpUpdateRemoteTagListAck), nullptr);
}

} // namespace
