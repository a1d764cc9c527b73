// The biased entrance of a subVI that is not reentrant, on real execution
// threads (one thread a system, so each caller keeps its thread): a caller
// alone takes the entry by its bias; a second thread revokes the bias while
// the first is inside, or while both call again and again with a third
// joining mid-run; an abort during a biased call leaves the entry free and
// still biased. Every call runs, none twice at once.
//
// A caller on a system of several threads (the default) never biases an
// entry. Where the kernel offers no barrier on every thread (some emulators), an
// entry is never biased: the same runs then check that the shared protocol
// alone serves them.

#include <atomic>
#include <string>

#include "platform/threads.h"
#include "tests/qxsource/exec/exec_fixture.h"

namespace qxtest {
namespace {

uInt8 Bias(const TestVI* t) {
    return std::atomic_ref<uInt8>(DSC(t->ds)->entryBias).load();
}
uInt8 Busy(const TestVI* t) {
    return std::atomic_ref<uInt8>(DSC(t->ds)->entryBusy).load();
}
QE* Owner(const TestVI* t) {
    return std::atomic_ref<QE*>(t->entry()->owner).load();
}
int32 Waiting(const TestVI* t) {
    return std::atomic_ref<int32>(static_cast<ExecQ*>(t->entry()->waiting)->count).load();
}
bool BiasedToAThread(uInt8 b) {
    return b != kEntryBiasFresh && b < kEntryBiasRevoking;
}
// Whether entries can be biased here (the barrier works).
bool Biasable() {
    static const bool usable = pl::BarrierOnAllThreads();
    return usable;
}

void ExpectEntryFree(const TestVI* sub) {
    EXPECT_EQ(Owner(sub), nullptr);
    EXPECT_EQ(Busy(sub), 0);
    EXPECT_EQ(Waiting(sub), 0);
    EXPECT_EQ(DSB(sub->ds)->entered, 0);
}

class BiasTest : public ExecTest {
protected:
    std::string Prefs() const override { return "token139=1\n"; }
    // The caller calls sub the number of times and runs to its end: every
    // call ran, one at a time, each seeing its caller.
    void CallOneAtATime(TestVI* sub, TestVI* caller, int32 calls) {
        gOneAtATime.Reset();
        sub->data()->hook = OneAtATime;
        caller->data()->subEntry = sub->entry();
        caller->data()->passes = calls;
        ASSERT_TRUE(RunToIdle(caller));
        EXPECT_EQ(sub->data()->counter, calls);
        EXPECT_EQ(gOneAtATime.overlaps.load(), 0);
        EXPECT_EQ(gOneAtATime.unlinked.load(), 0);
    }
};

TEST_F(BiasTest, ACallerAloneTakesTheEntryByItsBias) {
    constexpr int32 kCalls = 1000;
    TestVI* sub = MakeVI("alone", {.execSystem = 255, .start = Code(QXT_SubStart)});
    TestVI* caller = MakeVI("caller", {.entry = Code(QXT_CallLoop)});
    ASSERT_TRUE(sub && caller);
    EXPECT_EQ(Bias(sub), kEntryBiasFresh);
    CallOneAtATime(sub, caller, kCalls);
    if (Biasable()) {
        EXPECT_TRUE(BiasedToAThread(Bias(sub))) << int(Bias(sub));
    } else {
        EXPECT_EQ(Bias(sub), kEntryBiasRevoked);
    }
    ExpectEntryFree(sub);
    EXPECT_EQ(caller->data()->call.callFlags & kCallInProgress, 0u);
    // A subroutine's entry, taken by its busy word, is never biased.
    TestVI* subr = MakeVI("subr", {.execSystem = 255, .subroutine = true, .start = Code(QXT_SubrStart)});
    ASSERT_NE(subr, nullptr);
    EXPECT_EQ(Bias(subr), kEntryBiasRevoked);
}

// A second thread wants the entry while the call that took it by its bias is
// inside: it revokes the bias and waits in the queue; the biased exit serves
// it. The entry then runs the shared protocol, for its first caller too.
TEST_F(BiasTest, RevocationWhileTheOwnerIsInside) {
    TestVI* sub = MakeVI("held", {.execSystem = 255, .start = Code(QXT_SubStart)});
    TestVI* a = MakeVI("first", {.execSystem = 1, .entry = Code(QXT_CallerEntry)});
    TestVI* b = MakeVI("second", {.execSystem = 2, .entry = Code(QXT_CallerEntry)});
    ASSERT_TRUE(sub && a && b);
    a->data()->subEntry = sub->entry();
    b->data()->subEntry = sub->entry();
    sub->data()->gate = 1;
    ASSERT_EQ(GoVI(a->ds), kMgErrNone);
    ASSERT_TRUE(WaitFor([&] { return Owner(sub) == a->e1(); }));
    const uInt8 firstBias = Bias(sub);
    if (Biasable()) {
        EXPECT_TRUE(BiasedToAThread(firstBias)) << int(firstBias);
        EXPECT_EQ(Busy(sub), 1);
    }
    ASSERT_EQ(GoVI(b->ds), kMgErrNone);
    ASSERT_TRUE(WaitFor([&] { return Waiting(sub) == 1; }));
    EXPECT_EQ(Bias(sub), kEntryBiasRevoked);
    EXPECT_EQ(Owner(sub), a->e1());
    EXPECT_EQ(sub->data()->counter, 0);
    sub->data()->gate = 0;
    ASSERT_TRUE(PumpUntil([&] { return a->state() == kVIStateIdle && b->state() == kVIStateIdle; }))
        << "runs of the callee " << sub->data()->counter;
    EXPECT_EQ(sub->data()->counter, 2);
    EXPECT_EQ(a->data()->done, 1);
    EXPECT_EQ(b->data()->done, 1);
    ExpectEntryFree(sub);
    // Revoked for good: the first caller's next call takes the shared path.
    ASSERT_TRUE(RunToIdle(a));
    EXPECT_EQ(sub->data()->counter, 3);
    EXPECT_EQ(Bias(sub), kEntryBiasRevoked);
    ExpectEntryFree(sub);
}

// Two execution systems call one subVI again and again; the first calls
// alone for a while (the entry biased to its thread), the second joins and
// revokes the bias wherever the first happens to be, a third joins later.
// No call is lost and none runs while another is inside; the entry ends free.
struct RaceCase {
    const char* name;
    uInt32 calleeSystem; // 255: inline on each caller's thread; else its own (the exit on another thread)
};
const RaceCase kRaces[] = {{"Inline", 255}, {"OnItsOwnSystem", 4}};

class BiasRaceTest : public BiasTest, public ::testing::WithParamInterface<RaceCase> {};

TEST_P(BiasRaceTest, TwoSystemsCallAThirdJoinsMidRun) {
    constexpr int32 kCalls = 4000, kRounds = 4;
    for (int32 round = 0; round < kRounds; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        const std::string n = std::to_string(round);
        TestVI* sub =
            MakeVI(("raced" + n).c_str(), {.execSystem = GetParam().calleeSystem, .start = Code(QXT_SubStart)});
        ASSERT_NE(sub, nullptr);
        sub->data()->hook = OneAtATime;
        gOneAtATime.Reset();
        TestVI* callers[3];
        for (int32 i = 0; i < 3; ++i) {
            callers[i] = MakeVI(("racer" + n + "_" + std::to_string(i)).c_str(),
                                {.execSystem = uInt32(1 + i), .entry = Code(QXT_CallLoop)});
            ASSERT_NE(callers[i], nullptr);
            callers[i]->data()->subEntry = sub->entry();
            callers[i]->data()->passes = kCalls;
        }
        // The first alone, then the second at a point that moves from round
        // to round, then the third.
        ASSERT_EQ(GoVI(callers[0]->ds), kMgErrNone);
        const int32 joinAt = 100 + 450 * round;
        ASSERT_TRUE(WaitFor([&] { return std::atomic_ref<int32>(sub->data()->counter).load() >= joinAt; }));
        if (Biasable()) {
            EXPECT_NE(Bias(sub), kEntryBiasRevoked);
        }
        ASSERT_EQ(GoVI(callers[1]->ds), kMgErrNone);
        ASSERT_TRUE(
            WaitFor([&] { return std::atomic_ref<int32>(sub->data()->counter).load() >= joinAt + kCalls / 2; }));
        ASSERT_EQ(GoVI(callers[2]->ds), kMgErrNone);
        auto allDone = [&] {
            for (TestVI* t : callers)
                if (t->state() != kVIStateIdle || t->e1()->state != 0 || t->data()->done != 1) return false;
            return true;
        };
        ASSERT_TRUE(PumpUntil(allDone, 60000)) << "runs of the callee " << sub->data()->counter;
        for (TestVI* t : callers) {
            EXPECT_EQ(t->data()->passes, 0);
            EXPECT_EQ(t->data()->call.callFlags & kCallInProgress, 0u);
        }
        EXPECT_EQ(sub->data()->counter, 3 * kCalls);
        EXPECT_EQ(gOneAtATime.overlaps.load(), 0);
        EXPECT_EQ(gOneAtATime.unlinked.load(), 0);
        EXPECT_EQ(Bias(sub), kEntryBiasRevoked);
        ExpectEntryFree(sub);
    }
}

INSTANTIATE_TEST_SUITE_P(Races, BiasRaceTest, ::testing::ValuesIn(kRaces),
                         [](const auto& info) { return std::string(info.param.name); });

// The caller of a call that came in by the bias is reset while the callee is
// inside: the call under way returns, the aborted caller makes no other, the
// entry is left free and still biased, and the next calls take it again.
TEST_F(BiasTest, AbortDuringABiasedCall) {
    constexpr int32 kCalls = 5;
    TestVI* sub = MakeVI("aborted", {.execSystem = 255, .start = Code(QXT_SubStart)});
    TestVI* caller = MakeVI("caller", {.entry = Code(QXT_CallLoop)});
    ASSERT_TRUE(sub && caller);
    caller->data()->subEntry = sub->entry();
    caller->data()->passes = kCalls;
    sub->data()->gate = 1;
    ASSERT_EQ(GoVI(caller->ds), kMgErrNone);
    ASSERT_TRUE(WaitFor([&] { return Owner(sub) == caller->e1(); }));
    const uInt8 bias = Bias(sub);
    if (Biasable()) {
        EXPECT_TRUE(BiasedToAThread(bias)) << int(bias);
        EXPECT_EQ(Busy(sub), 1);
    }
    // The reset marks the caller; the callee, held at its gate, then returns.
    ASSERT_EQ(ResetVI(caller->ds, false), kMgErrNone);
    ASSERT_NE(std::atomic_ref<uInt8>(caller->e1()->abortMark).load(), 0);
    std::atomic_ref<int32>(sub->data()->gate).store(0);
    ASSERT_TRUE(PumpUntil([&] { return caller->state() == kVIStateIdle && caller->e1()->state == 0; }));
    EXPECT_EQ(sub->data()->counter, 1);
    EXPECT_EQ(caller->data()->passes, kCalls - 1);
    EXPECT_EQ(caller->data()->call.callFlags & kCallInProgress, 0u);
    ExpectEntryFree(sub);
    EXPECT_EQ(Bias(sub), bias);
    // Ready to be called again, by the same bias.
    caller->data()->passes = 10;
    caller->data()->done = 0;
    ASSERT_TRUE(RunToIdle(caller));
    EXPECT_EQ(sub->data()->counter, 11);
    EXPECT_EQ(caller->data()->done, 1);
    EXPECT_EQ(Bias(sub), bias);
    ExpectEntryFree(sub);
}

// With the default configuration an execution system has several threads,
// and a caller there may resume on any of them after a wait: its first call
// leaves the entry to the shared protocol at once, so no later call from
// another of those threads has a bias to revoke.
class SeveralThreadsTest : public BiasTest {
protected:
    std::string Prefs() const override { return ""; }
};

TEST_F(SeveralThreadsTest, ACallerOnASystemOfSeveralThreadsLeavesTheEntryUnbiased) {
    constexpr int32 kCalls = 200;
    TestVI* sub = MakeVI("shared", {.execSystem = 255, .start = Code(QXT_SubStart)});
    TestVI* caller = MakeVI("caller", {.execSystem = 1, .entry = Code(QXT_CallLoop)});
    ASSERT_TRUE(sub && caller);
    CallOneAtATime(sub, caller, kCalls);
    EXPECT_EQ(Bias(sub), kEntryBiasRevoked);
    ExpectEntryFree(sub);
}

} // namespace
} // namespace qxtest
