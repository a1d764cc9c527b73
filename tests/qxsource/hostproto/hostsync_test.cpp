// Synchronous calls to the host over a real connection: the alert bodies
// against bytes written out by hand, the host's answers reaching their
// callers, acknowledgements that match no call, the four-slot limit, a
// silent host, a host that disconnects during a wait, and the refusal inside
// CommandAction. Callers run on threads of their own (execution threads) and
// on the engine thread, which keeps the main loop's duties while it waits.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "qxapi/compat.h"
#include "qxsource/conn/rtopcodes.h"
#include "qxsource/hostproto/rtservices.h"
#include "qxsource/hostproto/rtsync.h"
#include "qxsource/hostproto/rttagseams.h"
#include "tests/qxsource/hostproto/host_engine_fixture.h"
#include "tests/support/seam_scope.h"

namespace {

using qxtest::HostClient;
using qxtest::HostPacket;

// A PStr built from text.
std::vector<uChar> P(const std::string& s) {
    std::vector<uChar> v(1, uChar(s.size()));
    v.insert(v.end(), s.begin(), s.end());
    return v;
}

int32 Addr(const void* p) {
    return int32(intptr_t(p));
}

void PutLE(std::vector<uint8_t>& b, size_t at, uint32_t v) {
    std::memcpy(b.data() + at, &v, 4);
}

class HostSyncTest : public qxtest::HostEngineTest {
protected:
    void TearDown() override {
        RQXSetSyncCallTimeout(0);
        HostEngineTest::TearDown();
    }
};

// Both alerts, answered by the host: the body as the host sees it, and the
// answer as the caller gets it (the chosen button for two buttons).
TEST_F(HostSyncTest, AlertsCarryTheirRecordAndReturnTheHostsAnswer) {
    ASSERT_NO_FATAL_FAILURE(StartEngine());
    HostClient h;
    ASSERT_NO_FATAL_FAILURE(Login(h));
    const std::vector<uChar> message = P("Disk full"), second = P("Retry");
    static const char kData[] = "details";

    auto two = std::async(std::launch::async, [&] {
        return RQXSendTwoButtonAlert(52, Addr(kData), Addr(message.data()), Addr(second.data()), 7, 8, 9);
    });
    HostPacket p;
    ASSERT_TRUE(h.WaitFor(kOpTwoButtonAlert, &p));
    std::vector<uint8_t> golden(528 + 4 + 7, 0);
    PutLE(golden, 0, 48);
    std::memcpy(golden.data() + 4, message.data(), message.size());
    std::memcpy(golden.data() + 260, second.data(), second.size());
    PutLE(golden, 516, 7);
    PutLE(golden, 520, 8);
    PutLE(golden, 524, 9);
    golden[531] = 7; // the data's length, big-endian
    std::memcpy(golden.data() + 532, kData, 7);
    EXPECT_EQ(p.body, golden);
    h.SendAck(kOpTwoButtonAlertAck, p.w[0], 0, 1);
    EXPECT_EQ(two.get(), 1);

    // One button: the second text and the value stay zeros; the data is a PStr.
    const std::vector<uChar> pdata = P("pdata");
    auto one = std::async(std::launch::async,
                          [&] { return RQXSendOneButtonAlert(53, Addr(pdata.data()), Addr(message.data()), 3, 4); });
    ASSERT_TRUE(h.WaitFor(kOpOneButtonAlert, &p));
    std::vector<uint8_t> goldenOne(528, 0);
    PutLE(goldenOne, 0, 48);
    std::memcpy(goldenOne.data() + 4, message.data(), message.size());
    PutLE(goldenOne, 520, 3);
    PutLE(goldenOne, 524, 4);
    EXPECT_EQ(p.body, goldenOne);
    h.SendAck(kOpOneButtonAlertAck, p.w[0], 0, 0);
    EXPECT_EQ(one.get(), 0);

    // The user-interface stubs' alerts are forwarded the same way.
    auto stub = std::async(std::launch::async, [&] {
        return TwoButtonAlert(52, Addr(kData), Addr(message.data()), Addr(second.data()), 0, 0, 0);
    });
    ASSERT_TRUE(h.WaitFor(kOpTwoButtonAlert, &p));
    h.SendAck(kOpTwoButtonAlertAck, p.w[0], 0, 2);
    EXPECT_EQ(stub.get(), 2);
    EXPECT_EQ(RQXSyncCallsBusy(), 0);
}

// An acknowledgement whose sequence (w4) or opcode matches no waiting call
// is ignored; the matching one then ends the call.
TEST_F(HostSyncTest, AcknowledgementMatchingNoCallIsIgnored) {
    ASSERT_NO_FATAL_FAILURE(StartEngine());
    HostClient h;
    ASSERT_NO_FATAL_FAILURE(Login(h));
    const std::vector<uChar> message = P("?");
    auto two = std::async(std::launch::async, [&] {
        return RQXSendTwoButtonAlert(52, Addr(""), Addr(message.data()), Addr(message.data()), 0, 0, 0);
    });
    HostPacket p;
    ASSERT_TRUE(h.WaitFor(kOpTwoButtonAlert, &p));
    h.SendAck(kOpTwoButtonAlertAck, p.w[0] + 100, 0, 5); // no such sequence
    h.SendAck(kOpOneButtonAlertAck, p.w[0], 0, 6);       // another opcode
    ASSERT_TRUE(h.Ping());                               // both handled by now
    EXPECT_EQ(two.wait_for(std::chrono::milliseconds(0)), std::future_status::timeout);
    h.SendAck(kOpTwoButtonAlertAck, p.w[0], 0, 1);
    EXPECT_EQ(two.get(), 1);
}

// Four calls wait at most; a fifth fails at once (0 for two buttons).
TEST_F(HostSyncTest, FifthConcurrentCallFails) {
    ASSERT_NO_FATAL_FAILURE(StartEngine());
    HostClient h;
    ASSERT_NO_FATAL_FAILURE(Login(h));
    const std::vector<uChar> message = P("m");
    auto call = [&] {
        return RQXSendTwoButtonAlert(52, Addr(""), Addr(message.data()), Addr(message.data()), 0, 0, 0);
    };
    std::vector<std::future<int32>> calls;
    for (int i = 0; i < 4; ++i)
        calls.push_back(std::async(std::launch::async, call));
    std::vector<uint32_t> seqs;
    for (int i = 0; i < 4; ++i) {
        HostPacket p;
        ASSERT_TRUE(h.WaitFor(kOpTwoButtonAlert, &p));
        seqs.push_back(p.w[0]);
    }
    ASSERT_TRUE(qxtest::WaitUntil([] { return RQXSyncCallsBusy() == 4; }, qxtest::kEngineWaitMs));
    EXPECT_EQ(call(), 0);
    EXPECT_EQ(RQXSyncCallsBusy(), 4);
    for (size_t i = 0; i < seqs.size(); ++i)
        h.SendAck(kOpTwoButtonAlertAck, seqs[i], 0, int32_t(10 + i));
    std::vector<int32> answers;
    for (auto& f : calls)
        answers.push_back(f.get());
    std::sort(answers.begin(), answers.end());
    EXPECT_EQ(answers, (std::vector<int32>{10, 11, 12, 13}));
}

// A host that never answers: the wait ends by its bound (0 for two
// buttons, 56 for one), and the slot is free again.
TEST_F(HostSyncTest, SilentHostEndsTheWaitByItsBound) {
    ASSERT_NO_FATAL_FAILURE(StartEngine());
    HostClient h;
    ASSERT_NO_FATAL_FAILURE(Login(h));
    RQXSetSyncCallTimeout(200);
    const std::vector<uChar> message = P("m");
    EXPECT_EQ(RQXSendOneButtonAlert(52, Addr(""), Addr(message.data()), 0, 0), kNCErrTimeout);
    EXPECT_EQ(RQXSendTwoButtonAlert(52, Addr(""), Addr(message.data()), Addr(message.data()), 0, 0, 0), 0);
    EXPECT_EQ(RQXSyncCallsBusy(), 0);
    // An answer that comes after the bound is ignored.
    HostPacket p;
    ASSERT_TRUE(h.WaitFor(kOpOneButtonAlert, &p));
    h.SendAck(kOpOneButtonAlertAck, p.w[0], 0, 0);
    EXPECT_TRUE(h.Ping());
}

// The host goes away while calls wait, on an execution thread and on the
// engine thread: both end with 1 and touch nothing of the deleted
// connection (AddressSanitizer watches).
TEST_F(HostSyncTest, DisconnectDuringAWaitAnswersOne) {
    ASSERT_NO_FATAL_FAILURE(StartEngine());
    HostClient h;
    ASSERT_NO_FATAL_FAILURE(Login(h));
    const std::vector<uChar> message = P("m");
    auto offMain =
        std::async(std::launch::async, [&] { return RQXSendOneButtonAlert(52, Addr(""), Addr(message.data()), 0, 0); });
    std::promise<int32> onMain;
    auto onMainResult = onMain.get_future();
    ASSERT_TRUE(Run([&] {}));
    // Queued for the engine thread; it waits there, pumping.
    std::thread poster(
        [&] { Run([&] { onMain.set_value(RQXSendOneButtonAlert(52, Addr(""), Addr(message.data()), 0, 0)); }); });
    HostPacket p;
    ASSERT_TRUE(h.WaitFor(kOpOneButtonAlert, &p));
    ASSERT_TRUE(h.WaitFor(kOpOneButtonAlert, &p));
    ASSERT_TRUE(qxtest::WaitUntil([] { return RQXSyncCallsBusy() == 2; }, qxtest::kEngineWaitMs));
    h.Close();
    EXPECT_EQ(offMain.get(), 1);
    EXPECT_EQ(onMainResult.get(), 1);
    poster.join();
    EXPECT_EQ(RQXSyncCallsBusy(), 0);
}

// A call made on the engine thread keeps the main loop going and gets the
// host's answer; inside CommandAction a call is refused.
std::atomic<int32> gInsideResult{-1};

int32 CallFromHandler(RTEmbConnection*, UHandle) {
    RTProtoMsg m;
    RQXMsgInit(&m, kOpOneButtonAlert, nullptr);
    int32 result = 0;
    gInsideResult.store(MakeSyncCall(&m, kOpOneButtonAlertAck, &result, 0, nullptr));
    return 1;
}

TEST_F(HostSyncTest, EngineThreadWaitsPumpingAndCommandActionRefuses) {
    ASSERT_NO_FATAL_FAILURE(StartEngine());
    HostClient h;
    ASSERT_NO_FATAL_FAILURE(Login(h));
    const std::vector<uChar> message = P("m");
    std::promise<int32> done;
    auto result = done.get_future();
    std::thread poster(
        [&] { Run([&] { done.set_value(RQXSendOneButtonAlert(52, Addr(""), Addr(message.data()), 0, 0)); }); });
    HostPacket p;
    ASSERT_TRUE(h.WaitFor(kOpOneButtonAlert, &p));
    h.SendAck(kOpOneButtonAlertAck, p.w[0], 0, 0);
    EXPECT_EQ(result.get(), 0);
    poster.join();

    // A routine of the message table (the tag request's, through its seam)
    // that makes a synchronous call while the command is being handled.
    const RQXTagSeams& installed = gRQXTagSeams.Now();
    const RQXTagSeams calling{&CallFromHandler, installed.tagListAck, installed.connectionEnded};
    qxtest::SeamScope<RQXTagSeams> scope(gRQXTagSeams, &calling);
    h.Send(kOpUpdateRemoteTagList);
    ASSERT_TRUE(h.Ping());
    EXPECT_EQ(gInsideResult.load(), 1);
}

} // namespace
