// The host connection on a full heap: the engine's serving thread is refused
// blocks from a few sizes up while a host connects and sends its usual
// messages; the engine survives, the connection ends cleanly or goes on, and
// with memory back the next host connects and is served.

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "qxsource/conn/rtopcodes.h"
#include "qxsource/exec/vistate.h"
#include "qxsource/hostproto/rtchannel.h"
#include "qxsource/hostproto/transport/rtconn.h"
#include "qxsource/vi/viobj.h"
#include "tests/qxsource/hostproto/fixture_bytes.h"
#include "tests/qxsource/hostproto/host_engine_fixture.h"
#include "tests/qxsource/hostproto/host_vi_env.h"
#include "tests/support/failalloc.h"

namespace qxtest {
namespace {

class HostHeapTest : public HostEngineTest, public ::testing::WithParamInterface<size_t> {
protected:
    void SetUp() override {
        HostEngineTest::SetUp();
        ASSERT_NO_FATAL_FAILURE(StartVIEngine());
        MgErr err = kMgErrNone;
        ASSERT_TRUE(Run([&err] { err = QxHostVIStart(); }));
        ASSERT_EQ(err, kMgErrNone);
    }
    void TearDown() override {
        Feed();
        Run([] { QxHostVIStop(); });
        HostEngineTest::TearDown();
    }
    // The engine's thread is refused blocks of atLeast bytes and more until
    // Feed.
    bool Starve(size_t atLeast) {
        return Run([this, atLeast] { mDry = new FailAllocs(atLeast); });
    }
    bool Feed() {
        return Run([this] {
            delete mDry;
            mDry = nullptr;
        });
    }
    FailAllocs* mDry = nullptr;
};

// A host's usual session: "served", or the step at which it failed. Before
// step `from` (0 the connection, 1 the record, ...) dry() runs once. The VI
// runs only with memory (the end of its run is the execution system's to
// post, not the connection's), and the session goes on once the run is over
// (runDone(true) before it, runDone(false) true once it is over).
std::string Session(HostClient& h, uint32_t addr, uint16_t port, int ms, int from = -1,
                    const std::function<void()>& dry = {}, const std::function<bool(bool)>& runDone = {}) {
    int step = 0;
    auto at = [&] {
        if (step++ == from) dry();
    };
    at();
    if (!h.Connect(addr, port, ms)) return "connect";
    at();
    TargetRecord r;
    if (!h.Login("", &r, ms)) return "login";
    if (r.status != 0) return "login status " + std::to_string(r.status);
    at();
    if (!h.Ping(nullptr, ms)) return "ping";
    at();
    QxDownloadPlan plan;
    plan.blocks[0] = Fixture("leaf.vi");
    HostPacket ack;
    if (!h.Download(7, QxEncodeDownload(plan), &ack, ms)) return "download";
    if (ack.Word(5) != 0) return "download error " + std::to_string(ack.Word(5));
    const uint32_t channel = uint32_t(ack.Word(3));
    at();
    if (!h.Call(kOpDSFPHeapStatus, kOpDSFPHeapStatusAck, &ack, 7, channel, {}, {}, ms)) return "heap status";
    at();
    if (from >= 0 && step > from) return "dry before the run";
    if (runDone) runDone(true);
    if (!h.Run(7, channel, "leaf.vi", &ack, ms)) return "run";
    if (ack.Word(5) != 0) return "run error " + std::to_string(ack.Word(5));
    if (runDone && !WaitUntil([&] { return runDone(false); }, ms)) return "run unfinished";
    at();
    h.Send(kOpGetDCOVal, 7, channel, std::vector<uint32_t>(15, 0));
    if (!h.Call(kOpGetEQXErrors, kOpGetEQXErrorsAck, &ack, 0, 0, {}, {}, ms)) return "error log";
    at();
    if (!h.Call(kOpGetCfgInfo, kOpGetCfgInfoAck, &ack, 0, 0, {}, {}, ms)) return "configuration";
    at();
    if (!h.Call(kOpAZMemStats, kOpAZMemStatsAck, &ack, 0, 0, {}, {}, ms)) return "memory figures";
    at();
    if (!h.Call(kOpDoResetCommand, kOpDoResetCommandAck, &ack, 7, channel, {}, {}, ms)) return "reset";
    at();
    h.Send(kOpCloseInstrument, 7, channel);
    if (!h.Ping(nullptr, ms)) return "close";
    return "served";
}

// leaf.vi's sum cleared before its run (start), or whether the run is over:
// the VI idle with the sum in its data space.
bool LeafRunOver(bool start) {
    VIRec* vi = FindVIOnList(reinterpret_cast<const uChar*>("\x07leaf.vi"));
    if (!vi || !vi->mainDS) return false;
    QXDataSpaceHeader* ds = DSHeader(vi->mainDS);
    auto* sum = reinterpret_cast<uInt32*>(reinterpret_cast<uChar*>(ds) + 336);
    if (start) {
        *sum = 0;
        return true;
    }
    return GetVIEState(vi) == kVIStateIdle && DSElement1(ds)->state == 0 && *sum == 5u;
}

// Each step of the session in turn is the first one the engine serves on a
// dry heap: the session goes on or ends there, the engine neither stops nor
// hangs, nothing of the host's is left behind (channels, the connection),
// and with memory back the next host connects and is served. A host that
// gave up while the heap was dry may still wait in the listener's backlog:
// the next one can then be told the target is busy until that one is found
// gone.
TEST_P(HostHeapTest, AFullHeapEndsTheSessionNotTheEngine) {
    {
        HostClient first; // what the engine makes for its first host is made
        ASSERT_EQ(Session(first, mAddress, mPort, kHostWaitMs), "served");
    }
    ASSERT_TRUE(WaitUntil([] { return RQXProtocolState() == kRQXProtoClosed; }, kEngineWaitMs));
    for (int from = 0; from <= 10; ++from) {
        std::string starved;
        bool dried = false;
        {
            HostClient h;
            starved = Session(
                h, mAddress, mPort, 3000, from, [&] { dried = Starve(GetParam()); },
                [this](bool start) { return Get<bool>([start] { return LeafRunOver(start); }); });
        }
        SCOPED_TRACE("dry from step " + std::to_string(from) + ", the session: " + starved);
        ASSERT_TRUE(Feed()) << "the engine's loop hangs";
        EXPECT_TRUE(dried);
        EXPECT_TRUE(WaitUntil([] { return RQXProtocolState() == kRQXProtoClosed; }, kEngineWaitMs));
        // No VI keeps a channel of the connection that is gone.
        EXPECT_EQ(Get<uInt32>([] {
                      VIRec* vi = FindVIOnList(reinterpret_cast<const uChar*>("\x07leaf.vi"));
                      return vi ? RQXChannelIdOf(vi->mainDS) : 0u;
                  }),
                  0u);
        std::string next;
        for (int tries = 0; tries < 3; ++tries) {
            HostClient h;
            next = Session(h, mAddress, mPort, kHostWaitMs);
            if (next != "login status " + std::to_string(kRQXStatusBusy)) break;
        }
        EXPECT_EQ(next, "served");
        EXPECT_TRUE(WaitUntil([] { return RQXProtocolState() == kRQXProtoClosed; }, kEngineWaitMs));
    }
}

INSTANTIATE_TEST_SUITE_P(Sizes, HostHeapTest, ::testing::Values(size_t(1), size_t(24), size_t(200), size_t(4096)));

} // namespace
} // namespace qxtest
