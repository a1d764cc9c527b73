// A reset tells the host the state of the reset VI's hierarchy, end to end:
// the test host client, over loopback through the real RT proxy, downloads
// heldcallerA.vi and the subVI it calls, held.vi (each on a channel of its
// own), runs the caller while held.vi holds it inside the call, and resets
// it: the host's reset without a run (answered at once), the host's reset
// of one VI (answered once the reset is over) and a reset made on a thread
// of its own. Each time the VI's state information (kOpVIStateInfo) comes
// for both VIs, once, before the answer. The hierarchy's walk runs on the
// resetting thread while the host loads and closes VIs: nothing read is
// freed under it. A reset that nothing can be posted for holds up none of
// the host's other commands: the main loop answers it when it is over.

#include <atomic>
#include <chrono>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "mgsource/main/eventq.h"
#include "mgsource/main/window.h"
#include "qxsource/conn/rtopcodes.h"
#include "qxsource/exec/execrecords.h"
#include "qxsource/exec/execsys.h"
#include "qxsource/exec/runctl.h"
#include "qxsource/exec/vistate.h"
#include "qxsource/hostproto/rtchannel.h"
#include "qxsource/hostproto/rtexec.h"
#include "qxsource/hostproto/transport/rtconn.h"
#include "qxsource/vi/viobj.h"
#include "tests/qxsource/hostproto/fixture_bytes.h"
#include "tests/qxsource/hostproto/host_engine_fixture.h"
#include "tests/qxsource/hostproto/host_vi_env.h"
#include "tests/qxsource/hostproto/queue_full.h"
#include "tests/support/failalloc.h"

namespace qxtest {
namespace {

using Bytes = std::vector<uint8_t>;

// The VI name a state information body carries (a PStr at 40).
std::string NameIn(const HostPacket& p) {
    if (p.body.size() < 41 || p.body.size() < 41u + p.body[40]) return "";
    return std::string(reinterpret_cast<const char*>(p.body.data() + 41), p.body[40]);
}

class HostResetTest : public HostEngineTest {
protected:
    void SetUp() override {
        HostEngineTest::SetUp();
        ASSERT_NO_FATAL_FAILURE(StartVIEngine());
        MgErr err = kMgErrGeneric;
        ASSERT_TRUE(Run([&err] { err = QxHostVIStart(); }));
        ASSERT_EQ(err, kMgErrNone);
    }
    void TearDown() override {
        Run([] { QxHostVIStop(); });
        HostEngineTest::TearDown();
    }
    VIRec* InMemory(const std::string& name) {
        const std::string listed = char(name.size()) + name;
        return Get<VIRec*>([listed] { return FindVIOnList(reinterpret_cast<ConstPStr>(listed.c_str())); });
    }
    // The host downloads the fixture VI name on hostChannel; its channel.
    uint32_t Download(HostClient& h, const std::string& name, int32_t hostChannel) {
        QxDownloadPlan plan;
        plan.name = name;
        plan.blocks[0] = Fixture(name);
        HostPacket ack;
        EXPECT_TRUE(h.Download(hostChannel, QxEncodeDownload(plan), &ack)) << name;
        EXPECT_EQ(ack.Word(5), 0) << name;
        return uint32_t(ack.Word(3));
    }
    // The VIs every case uses: held.vi on host channel 11 and its caller
    // heldcallerA.vi on 12, downloaded by a host that logged in.
    struct HeldPair {
        uint32_t heldChannel = 0, callerChannel = 0;
        VIRec* held = nullptr;
        VIRec* caller = nullptr;
    };
    void LoadHeldPair(HostClient& h, HeldPair* p) {
        ASSERT_NO_FATAL_FAILURE(Login(h));
        p->heldChannel = Download(h, "held.vi", 11);
        p->callerChannel = Download(h, "heldcallerA.vi", 12);
        p->held = InMemory("held.vi");
        p->caller = InMemory("heldcallerA.vi");
        ASSERT_TRUE(p->held && p->caller && p->heldChannel && p->callerChannel);
    }
    // held.vi holds its callers while its first number is non-zero.
    void Hold(VIRec* held, uInt32 v) {
        Run([held, v] { std::atomic_ref<uInt32>(*reinterpret_cast<uInt32*>(*held->mainDS + 328)).store(v); });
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
    bool WaitResetting(VIRec* vi) {
        return WaitUntil(
            [&] {
                return Get<bool>(
                    [vi] { return std::atomic_ref<uInt8>(DSB(DSHeader(vi->mainDS))->resetting).load() != 0; });
            },
            kEngineWaitMs);
    }
    bool WaitIdle(VIRec* vi) {
        return WaitUntil(
            [&] {
                return Get<bool>(
                    [vi] { return GetVIEState(vi) == kVIStateIdle && DSElement1(DSHeader(vi->mainDS))->state == 0; });
            },
            kEngineWaitMs);
    }
    // The host runs heldcallerA.vi (on channel) and its run is held inside
    // its call of held.vi; what the host was sent up to then is read.
    void RunHeld(HostClient& h, uint32_t channel, VIRec* held, VIRec* caller) {
        Hold(held, 1);
        HostPacket run;
        ASSERT_TRUE(h.Run(12, channel, "heldcallerA.vi", &run));
        ASSERT_EQ(run.Word(5), 0);
        ASSERT_TRUE(WaitInsideTheCall(held, caller));
        ASSERT_TRUE(h.Ping());
        h.Inbox().clear();
    }
};

TEST_F(HostResetTest, AResetSendsTheStateOfTheVIAndItsSubVIsOnceBeforeItsAnswer) {
    HostClient h;
    HeldPair vis;
    ASSERT_NO_FATAL_FAILURE(LoadHeldPair(h, &vis));
    const uint32_t heldChannel = vis.heldChannel, callerChannel = vis.callerChannel;
    VIRec *const held = vis.held, *const caller = vis.caller;
    enum class Via { kHostReset, kHostResetVI, kThread };
    const struct {
        Via via;
        const char* what;
    } cases[] = {
        {Via::kHostReset, "the host's reset without a run (kOpDoReset)"},
        {Via::kHostResetVI, "the host's reset of the VI (kOpResetVI)"},
        {Via::kThread, "a reset on a thread of its own"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_NO_FATAL_FAILURE(RunHeld(h, callerChannel, held, caller));
        HostPacket answer;
        switch (c.via) {
        case Via::kHostReset: {
            // Answered at once: the hold is let go after the answer.
            const uint32_t seq = h.Send(kOpDoReset, 12, callerChannel);
            ASSERT_TRUE(h.WaitAck(kOpDoResetAck, seq, &answer));
            EXPECT_EQ(answer.Word(5), 0);
            Hold(held, 0);
            break;
        }
        case Via::kHostResetVI: {
            // Answered once the reset is over: the hold is let go when the
            // reset has begun.
            const uint32_t seq = h.Send(kOpResetVI, 12, callerChannel);
            ASSERT_TRUE(WaitResetting(caller));
            Hold(held, 0);
            ASSERT_TRUE(h.WaitAck(kOpResetVIAck, seq, &answer));
            EXPECT_EQ(answer.Word(5), 0);
            break;
        }
        case Via::kThread: {
            MgErr err = kMgErrGeneric;
            std::thread t([&] { err = ResetVI(DSHeader(caller->mainDS), false); });
            t.join();
            EXPECT_EQ(err, kMgErrNone);
            Hold(held, 0);
            ASSERT_TRUE(h.Ping());
            break;
        }
        }
        int fromCaller = 0, fromHeld = 0;
        for (const HostPacket& p : h.Inbox()) {
            if (p.Op() != kOpVIStateInfo) continue;
            if (uint32_t(p.Word(3)) == callerChannel) {
                ++fromCaller;
                EXPECT_EQ(NameIn(p), "heldcallerA.vi");
            } else if (uint32_t(p.Word(3)) == heldChannel) {
                ++fromHeld;
                EXPECT_EQ(NameIn(p), "held.vi");
            }
        }
        EXPECT_EQ(fromCaller, 1);
        EXPECT_EQ(fromHeld, 1);
        ASSERT_TRUE(WaitIdle(caller));
    }
    // A VI that does not run is not reset: nothing is sent.
    ASSERT_TRUE(h.Ping());
    h.Inbox().clear();
    EXPECT_EQ(Get<MgErr>([caller] { return ResetVI(DSHeader(caller->mainDS), false); }), kMgErrNone);
    ASSERT_TRUE(h.Ping());
    for (const HostPacket& p : h.Inbox())
        EXPECT_NE(p.Op(), kOpVIStateInfo);
}

// The host's reset while no event can be posted to the main thread (the
// event queue full and unable to grow for the command's span): the command ends at once, the
// host's next command is answered while the reset goes on, and the reset is
// answered from the main loop, once its run ends (0) or once it is given up
// at the reset wait (1000).
TEST_F(HostResetTest, AResetWhileNothingCanBePostedHoldsUpNoOtherCommand) {
    // Generous for a command handed in and a ping on a loaded emulated
    // machine, short beside a reset wait: a command that waited for the
    // reset's end would not be back in time.
    constexpr int kServedMs = 4000;
    HostClient h;
    HeldPair vis;
    ASSERT_NO_FATAL_FAILURE(LoadHeldPair(h, &vis));
    const uint32_t callerChannel = vis.callerChannel;
    VIRec *const held = vis.held, *const caller = vis.caller;
    // The hold is let go from this thread: a main thread stuck in the
    // command could not do it.
    uInt32* const holdWord = Get<uInt32*>([held] { return reinterpret_cast<uInt32*>(*held->mainDS + 328); });
    const int32 resetWaitBefore = Get<int32>([] { return ExecGetParams().resetWaitMs; });
    const struct {
        bool letGo; // the hold is let go once the host has been served
        int32 resetWaitMs;
        int32 answer;
        const char* what;
    } cases[] = {
        {true, resetWaitBefore, 0, "the run ends: answered 0"},
        {false, 6000, 1000, "the run holds on past the reset wait: answered 1000"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_NO_FATAL_FAILURE(RunHeld(h, callerChannel, held, caller));
        ASSERT_TRUE(Run([w = c.resetWaitMs] {
            ExecParams p = ExecGetParams();
            p.resetWaitMs = w;
            ExecSetParams(p);
        }));
        // The reset's packet, handed to the connection's dispatch on the
        // engine thread while the queue can take none of its posts (what is
        // queued is served first).
        const uint32_t seq = h.TakeSequence();
        auto handed = std::make_shared<std::atomic<bool>>(false);
        auto full = std::make_shared<std::atomic<bool>>(false);
        Run(
            [seq, callerChannel, handed, full] {
                RTEmbConnection* conn = RQXCurrentConnection();
                if (!conn) return;
                uChar saved[kRQXHeaderSize];
                std::memcpy(saved, conn->mHeader, sizeof saved);
                int32 w[kRQXHeaderWords] = {};
                w[0] = int32(seq);
                w[1] = kOpResetVI;
                w[2] = 12;
                w[3] = int32(callerChannel);
                std::memcpy(conn->mHeader, w, sizeof w);
                WDispatchPendingEvents();
                {
                    // This thread's heap dry for blocks as large as the
                    // queue's growth, and the queue filled to its capacity
                    // with looks that do nothing: no post of this thread's
                    // can be queued (other threads' are served as usual).
                    qxtest::FailAllocs dry(kQueueDryFrom);
                    full->store(FillEventQueue());
                    if (full->load()) conn->CommandAction(kMgErrNone);
                }
                std::memcpy(conn->mHeader, saved, sizeof saved);
                handed->store(true);
            },
            0);
        if (!WaitUntil([&] { return handed->load(); }, kServedMs)) {
            std::atomic_ref<uInt32>(*holdWord).store(0);
            FAIL() << "the reset's command waited for the reset";
        }
        ASSERT_TRUE(full->load()) << "the event queue could still take a post";
        HostPacket pong;
        EXPECT_TRUE(h.Ping(&pong, kServedMs));
        for (const HostPacket& p : h.Inbox())
            EXPECT_NE(p.Op(), kOpResetVIAck) << "answered before the reset was over";
        if (c.letGo) std::atomic_ref<uInt32>(*holdWord).store(0);
        HostPacket answer;
        const bool answered = h.WaitAck(kOpResetVIAck, seq, &answer);
        std::atomic_ref<uInt32>(*holdWord).store(0);
        ASSERT_TRUE(answered);
        EXPECT_EQ(answer.Word(5), c.answer);
        ASSERT_TRUE(WaitIdle(caller));
    }
    ASSERT_TRUE(Run([w = resetWaitBefore] {
        ExecParams p = ExecGetParams();
        p.resetWaitMs = w;
        ExecSetParams(p);
    }));
    EXPECT_TRUE(h.Ping());
}

// A thread resets the held run again and again, and sends the state of the
// hierarchy of a VI the host keeps loading and closing, while the host
// loads and closes that hierarchy and another caller of held.vi: the walks
// meet VIs that join, are relinked and are disposed of. The walks are paced
// by the host's rounds (a few dozen a round): each sends the host a few
// messages, and a machine too busy to carry them as fast as they are made
// would otherwise hold the host's answers behind a queue of thousands.
TEST_F(HostResetTest, TheHierarchysWalkIsSafeWhileTheHostLoadsAndClosesVIs) {
    constexpr int kWalksARound = 40;
    HostClient h;
    HeldPair vis;
    ASSERT_NO_FATAL_FAILURE(LoadHeldPair(h, &vis));
    const uint32_t callerChannel = vis.callerChannel;
    VIRec *const held = vis.held, *const caller = vis.caller;
    ASSERT_NO_FATAL_FAILURE(RunHeld(h, callerChannel, held, caller));
    UHandle callerDS = Get<UHandle>([caller] { return caller->mainDS; });
    std::atomic<UHandle> loadedTop{nullptr};
    std::atomic<bool> done{false};
    std::atomic<int> walks{0}, allowed{0};
    std::thread resetter([&] {
        while (!done.load()) {
            if (walks.load() >= allowed.load()) {
                std::this_thread::sleep_for(std::chrono::milliseconds(2));
                continue;
            }
            ResetVI(DSHeader(callerDS), false);
            if (UHandle top = loadedTop.load()) RQXSendVIStateInfoTree(top);
            walks.fetch_add(1);
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
    });
    // Joined on every way out, a failed assertion's too.
    const std::unique_ptr<std::thread, void (*)(std::thread*)> joined(&resetter, [](std::thread* t) {
        if (t->joinable()) t->join();
    });
    struct Stop {
        std::atomic<bool>& done;
        ~Stop() { done.store(true); }
    } const stop{done}; // destroyed before joined: the thread is told first
    constexpr int kRounds = 4;
    for (int round = 0; round < kRounds; ++round) {
        SCOPED_TRACE(round);
        allowed.fetch_add(kWalksARound);
        const uint32_t leaf = Download(h, "leaf.vi", 21);
        const uint32_t mid = Download(h, "mid.vi", 22);
        const uint32_t top = Download(h, "top.vi", 23);
        const uint32_t other = Download(h, "heldcallerB.vi", 24);
        VIRec* topVI = InMemory("top.vi");
        ASSERT_NE(topVI, nullptr);
        loadedTop.store(Get<UHandle>([topVI] { return topVI->mainDS; }));
        // The callers first: each close disposes of a VI nothing calls.
        const std::pair<int32_t, uint32_t> closes[] = {{24, other}, {23, top}, {22, mid}, {21, leaf}};
        for (const auto& [hostChannel, channel] : closes)
            h.Send(kOpCloseInstrument, hostChannel, channel);
        ASSERT_TRUE(h.Ping()) << walks.load() << " walks so far, " << h.Inbox().size() << " messages read";
        h.Inbox().clear();
        EXPECT_EQ(InMemory("top.vi"), nullptr);
        EXPECT_EQ(InMemory("leaf.vi"), nullptr);
        EXPECT_EQ(InMemory("heldcallerB.vi"), nullptr);
    }
    done.store(true);
    resetter.join();
    EXPECT_GT(walks.load(), 0);
    Hold(held, 0);
    ASSERT_TRUE(WaitIdle(caller));
    // The connection went on throughout.
    EXPECT_TRUE(h.Ping());
}

} // namespace
} // namespace qxtest
