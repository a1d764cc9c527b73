// The host's clean-up request (kOpCleanUpTestSet) end to end: the test host
// client, over loopback through the real RT proxy, downloads fixture VIs and
// asks for the clean-up; every VI goes and the ack (no data space, error 0)
// reaches the host over the same connection, which stays usable. A VI that
// stays (its run held in a subVI call past its reset) is reported, and the
// request is still acknowledged. A TCP VI Server listener that ran before
// runs again afterwards; one that was off stays off.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "qxsource/conn/rtopcodes.h"
#include "qxsource/exec/execrecords.h"
#include "qxsource/exec/execsys.h"
#include "qxsource/exec/vistate.h"
#include "qxsource/hostproto/rtchannel.h"
#include "qxsource/server/tcpserver.h"
#include "qxsource/vi/viobj.h"
#include "tests/qxsource/hostproto/fixture_bytes.h"
#include "tests/qxsource/hostproto/host_engine_fixture.h"
#include "tests/qxsource/hostproto/host_vi_env.h"
#include "tests/support/report_capture.h"

namespace qxtest {
namespace {

using Bytes = std::vector<uint8_t>;

constexpr const char* kNotAll =
    "RTEmbConnection::CommandAction: kOpCleanUpTestSet: CleanUpTestSet did not clean up all VIs";

// Whether a TCP connection to port on 127.0.0.1 is accepted (a listener is
// there).
bool Accepts(uint16_t port) {
    const int s = socket(AF_INET, SOCK_STREAM, 0);
    if (s < 0) return false;
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const bool ok = connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    close(s);
    return ok;
}

class HostCleanUpTest : public HostEngineTest {
protected:
    void SetUp() override {
        HostEngineTest::SetUp();
        for (const char* d : {"C/kq-rt/lib", "C/temp", "C/kq-rt/system", "C/kq-rt/startup"})
            std::filesystem::create_directories(mRoot.Host(d));
        // The TCP VI Server (off, as the fixture's settings have it, until a
        // case turns it on) listens on a free port when it is on.
        ASSERT_NO_FATAL_FAILURE(StartEngine("FPUpdateRate=0\nserver.tcp.port=0\n", TestParams(), "127.0.0.1"));
        MgErr err = kMgErrGeneric;
        ASSERT_TRUE(Run([&err] {
            err = QxHostVIStart();
            if (!err) err = TCPServerInit();
        }));
        ASSERT_EQ(err, kMgErrNone);
        mTCPInit = true;
    }
    void TearDown() override {
        if (mTCPInit)
            Run([] {
                TCPServerStop();
                TCPServerUninit();
            });
        Run([] { QxHostVIStop(); });
        HostEngineTest::TearDown();
    }
    // held.vi holds its callers while its first number is non-zero.
    void Hold(VIRec* held, uInt32 v) {
        Run([held, v] { std::atomic_ref<uInt32>(*reinterpret_cast<uInt32*>(*held->mainDS + 328)).store(v); });
    }
    // The reset wait's bound becomes ms; the parameters it had.
    ExecParams SetResetWait(int32 ms) {
        const ExecParams saved = Get<ExecParams>([] { return ExecGetParams(); });
        Run([saved, ms] {
            ExecParams p = saved;
            p.resetWaitMs = ms;
            ExecSetParams(p);
        });
        return saved;
    }
    // Until the run of caller is inside its call of held.
    bool WaitInsideTheCall(VIRec* held, VIRec* caller) {
        QE* const elem = Get<QE*>([caller] { return DSElement1(DSHeader(caller->mainDS)); });
        return WaitUntil(
            [&] {
                return Get<bool>([held, elem] {
                    return std::atomic_ref<QE*>(DSEntry(DSHeader(held->mainDS))->owner).load() == elem;
                });
            },
            kEngineWaitMs);
    }
    VIRec* InMemory(const std::string& name) {
        const std::string listed = char(name.size()) + name;
        return Get<VIRec*>([listed] { return FindVIOnList(reinterpret_cast<ConstPStr>(listed.c_str())); });
    }
    bool AnyVI() {
        return Get<bool>([] {
            QXVIListHold hold;
            return VIListHead() != nullptr;
        });
    }
    // The host downloads the fixture VI name on hostChannel; its channel.
    uint32_t Download(HostClient& h, const std::string& name, int32_t hostChannel) {
        QxDownloadPlan plan;
        plan.name = name;
        plan.blocks[0] = Fixture(name);
        HostPacket ack;
        EXPECT_TRUE(h.Download(hostChannel, QxEncodeDownload(plan), &ack)) << name;
        EXPECT_EQ(ack.Word(5), 0) << name;
        EXPECT_NE(InMemory(name), nullptr) << name;
        return uint32_t(ack.Word(3));
    }
    // The clean-up request and its ack: error 0, no data space.
    void CleanUp(HostClient& h) {
        HostPacket ack;
        ASSERT_TRUE(h.Call(kOpCleanUpTestSet, kOpCleanedUpTestSet, &ack, 0, 0));
        EXPECT_EQ(ack.Word(5), 0);
        EXPECT_EQ(ack.Word(3), 0);
    }
    // Turns the TCP VI Server's listener on (port 0 from the settings: a
    // free port); its port.
    uint16_t ListenerOn() {
        EXPECT_EQ(Get<MgErr>([] { return TSSetServerStatus(1); }), kMgErrNone);
        EXPECT_TRUE(Get<bool>([] { return TCPServerGetStatusText(nullptr) != 0; }));
        return Get<uInt16>([] { return TCPServerGetPort(); });
    }
    bool mTCPInit = false;
};

TEST_F(HostCleanUpTest, EveryVIGoesAndTheHostGetsTheAckOnItsConnection) {
    HostClient h;
    ASSERT_NO_FATAL_FAILURE(Login(h));
    const uint32_t leaf = Download(h, "leaf.vi", 5);
    Download(h, "indicator.vi", 6);
    ASSERT_NE(leaf, 0u);
    ReportCapture reports;
    ASSERT_NO_FATAL_FAILURE(CleanUp(h));
    EXPECT_FALSE(AnyVI());
    EXPECT_EQ(reports.Count(kNotAll), 0);
    // The host's channels to the disposed VIs name nothing now; the
    // connection goes on: a request on the old channel is answered, a new
    // download and another clean-up work.
    HostPacket st;
    ASSERT_TRUE(h.Call(kOpDSFPHeapStatus, kOpDSFPHeapStatusAck, &st, 5, leaf));
    EXPECT_NE(st.Word(5), 0);
    EXPECT_NE(Download(h, "leaf.vi", 7), 0u);
    ASSERT_NO_FATAL_FAILURE(CleanUp(h));
    EXPECT_FALSE(AnyVI());
    EXPECT_TRUE(h.Ping());
}

// heldcallerA.vi's run is held inside its call of held.vi: its reset cannot
// end, so both VIs stay; the line is printed and the host still gets its
// ack. Once the call is let go, the next clean-up takes them.
TEST_F(HostCleanUpTest, AVIThatStaysIsReportedAndTheRequestIsStillAcknowledged) {
    HostClient h;
    ASSERT_NO_FATAL_FAILURE(Login(h));
    Download(h, "held.vi", 11);
    const uint32_t caller = Download(h, "heldcallerA.vi", 12);
    VIRec* held = InMemory("held.vi");
    VIRec* a = InMemory("heldcallerA.vi");
    ASSERT_NE(held, nullptr);
    ASSERT_NE(a, nullptr);
    Hold(held, 1);
    const ExecParams saved = SetResetWait(100);
    HostPacket run;
    ASSERT_TRUE(h.Run(12, caller, "heldcallerA.vi", &run));
    ASSERT_EQ(run.Word(5), 0);
    ASSERT_TRUE(WaitInsideTheCall(held, a));
    {
        ReportCapture reports;
        ASSERT_NO_FATAL_FAILURE(CleanUp(h));
        EXPECT_EQ(reports.Count(kNotAll), 1);
        EXPECT_EQ(InMemory("held.vi"), held);
        EXPECT_EQ(InMemory("heldcallerA.vi"), a);
    }
    Hold(held, 0);
    Run([saved] { ExecSetParams(saved); });
    ASSERT_TRUE(WaitUntil(
        [&] {
            return Get<bool>(
                [a] { return GetVIEState(a) == kVIStateIdle && DSElement1(DSHeader(a->mainDS))->state == 0; });
        },
        kEngineWaitMs));
    ReportCapture reports;
    ASSERT_NO_FATAL_FAILURE(CleanUp(h));
    EXPECT_FALSE(AnyVI());
    EXPECT_EQ(reports.Count(kNotAll), 0);
    EXPECT_TRUE(h.Ping());
}

// Two callers of held.vi, the first inside its held call and the second
// queued on its entry: neither reset can end (nor does either give its
// thread up for good). The resets of the whole request share one reset wait
// bound, so the request is answered after about one bound, not one for each
// such VI; both callers and held.vi stay and are reported.
TEST_F(HostCleanUpTest, TheResetsOfOneRequestShareOneBound) {
    constexpr int32 kBoundMs = 8000; // far above what the request takes besides its waits
    HostClient h;
    ASSERT_NO_FATAL_FAILURE(Login(h));
    Download(h, "held.vi", 31);
    const uint32_t callerA = Download(h, "heldcallerA.vi", 32);
    const uint32_t callerB = Download(h, "heldcallerB.vi", 33);
    VIRec* held = InMemory("held.vi");
    VIRec* a = InMemory("heldcallerA.vi");
    VIRec* b = InMemory("heldcallerB.vi");
    ASSERT_TRUE(held && a && b);
    Hold(held, 1);
    const ExecParams saved = SetResetWait(kBoundMs);
    HostPacket run;
    ASSERT_TRUE(h.Run(32, callerA, "heldcallerA.vi", &run));
    ASSERT_EQ(run.Word(5), 0);
    ASSERT_TRUE(WaitInsideTheCall(held, a));
    ASSERT_TRUE(h.Run(33, callerB, "heldcallerB.vi", &run));
    ASSERT_EQ(run.Word(5), 0);
    ASSERT_TRUE(WaitUntil(
        [&] {
            return Get<bool>(
                [held] { return ExecQCount(static_cast<ExecQ*>(DSEntry(DSHeader(held->mainDS))->waiting)) == 1; });
        },
        kEngineWaitMs));
    {
        ReportCapture reports;
        const auto start = std::chrono::steady_clock::now();
        ASSERT_NO_FATAL_FAILURE(CleanUp(h));
        const auto took = std::chrono::steady_clock::now() - start;
        // One bound for each VI would be two at least.
        EXPECT_LT(took, std::chrono::milliseconds(2 * kBoundMs));
        EXPECT_EQ(reports.Count(kNotAll), 1);
        EXPECT_EQ(InMemory("held.vi"), held);
        EXPECT_EQ(InMemory("heldcallerA.vi"), a);
        EXPECT_EQ(InMemory("heldcallerB.vi"), b);
    }
    Hold(held, 0);
    Run([saved] { ExecSetParams(saved); });
    ASSERT_TRUE(WaitUntil(
        [&] {
            return Get<bool>([a, b] {
                for (VIRec* v : {a, b})
                    if (GetVIEState(v) != kVIStateIdle || DSElement1(DSHeader(v->mainDS))->state != 0) return false;
                return true;
            });
        },
        kEngineWaitMs));
    ReportCapture reports;
    ASSERT_NO_FATAL_FAILURE(CleanUp(h));
    EXPECT_FALSE(AnyVI());
    EXPECT_TRUE(h.Ping());
}

TEST_F(HostCleanUpTest, TheTCPVIServerRunsAgainAfterwardsOnlyWhenItRanBefore) {
    HostClient h;
    ASSERT_NO_FATAL_FAILURE(Login(h));
    // Off before: off after.
    ASSERT_FALSE(Get<bool>([] { return TCPServerGetStatusText(nullptr) != 0; }));
    Download(h, "leaf.vi", 21);
    ASSERT_NO_FATAL_FAILURE(CleanUp(h));
    EXPECT_FALSE(AnyVI());
    EXPECT_TRUE(h.Ping());
    EXPECT_FALSE(Get<bool>([] { return TCPServerGetStatusText(nullptr) != 0; }));
    // Running before: running after, its port accepting.
    const uint16_t port = ListenerOn();
    ASSERT_NE(port, 0);
    ASSERT_TRUE(Accepts(port));
    Download(h, "leaf.vi", 22);
    ASSERT_NO_FATAL_FAILURE(CleanUp(h));
    EXPECT_FALSE(AnyVI());
    ASSERT_TRUE(
        WaitUntil([&] { return Get<bool>([] { return TCPServerGetStatusText(nullptr) != 0; }); }, kEngineWaitMs));
    const uint16_t after = Get<uInt16>([] { return TCPServerGetPort(); });
    ASSERT_NE(after, 0);
    EXPECT_TRUE(Accepts(after));
    EXPECT_TRUE(h.Ping());
}

} // namespace
} // namespace qxtest
