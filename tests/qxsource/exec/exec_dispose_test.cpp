// VIs that are to go while something still runs in them, on real execution
// threads: the clean-up of every VI resets a running VI and waits for the
// reset's end before it frees the VI; a VI with a subVI call inside it (the
// callee of a caller whose call record points into it) is never judged idle
// nor freed under the call, and goes once the call has returned.

#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "tests/qxsource/exec/exec_fixture.h"
#include "tests/support/report_capture.h"

namespace qxtest {
namespace {

class DisposeRunTest : public ExecTest {
protected:
    // The VI goes with a disposal, not with the fixture's: its record (and
    // the proc table in it) stays until the test's fixture has ended.
    void TakeOver(TestVI* t) {
        for (auto& v : mVIs)
            if (v.get() == t) mGone.push_back(std::move(v));
        std::erase(mVIs, nullptr);
    }
    void TakeOverAll() {
        for (auto& v : mVIs)
            mGone.push_back(std::move(v));
        mVIs.clear();
    }
    // Caller calls callee (whose start code holds the call while its gate
    // is set) through callee's entry; linked, the callee is the caller's
    // subVI as the linker would make it.
    static void Wire(TestVI* caller, TestVI* callee, bool linked) {
        if (linked) {
            ASSERT_EQ(VIAddSubVI(caller->vi, callee->vi), kMgErrNone);
        }
        caller->data()->subEntry = callee->entry();
    }
    static QE* Owner(TestVI* t) { return std::atomic_ref<QE*>(t->entry()->owner).load(); }

    std::vector<std::unique_ptr<TestVI>> mGone;
};

// A running VI whose loop runs on an execution thread when every VI is
// cleaned up: its run is reset and the reset's end waited for before the VI
// is freed, so no thread meets its data space afterwards (ASan), and the
// system the loop ran on goes on serving runs.
TEST_F(DisposeRunTest, TheCleanUpResetsARunningVIAndWaitsForTheResetBeforeItGoes) {
    TestVI* t = MakeVI("cleanedloop", {.execSystem = 1, .entry = Code(QXT_Loop)});
    ASSERT_NE(t, nullptr);
    t->data()->passes = -1;
    ASSERT_EQ(GoVI(t->ds), kMgErrNone);
    ASSERT_TRUE(WaitFor([&] { return std::atomic_ref<int32>(t->data()->counter).load() > 2; }));
    VIRec* vi = t->vi;
    TakeOverAll();
    ReportCapture reports;
    EXPECT_EQ(CleanUpTestSet(0), 0);
    EXPECT_FALSE(IsVIInMemory(vi));
    EXPECT_EQ(ResetListCount(), 0);
    EXPECT_EQ(reports.Count("CleanUpTestSet: a VI still runs after its reset; it is left to its thread"), 0);
    TestVI* after = MakeVI("after", {.entry = Code(QXT_Simple)});
    ASSERT_NE(after, nullptr);
    ASSERT_TRUE(RunToIdle(after));
    EXPECT_EQ(after->data()->counter, 1);
}

// A callee with its caller's call inside (held there by its gate) is not
// idle for a disposal, whether it is the caller's subVI (reserved while the
// caller runs) or only called through an entry the caller holds (as a call
// by reference, with no link between the two). It keeps its state; once the
// call has returned and the caller's run ended, nothing runs in it.
struct CalleeCase {
    const char* name;
    bool linked;
    friend void PrintTo(const CalleeCase& c, std::ostream* os) { *os << c.name; }
};
class CalleeInsideTest : public DisposeRunTest, public ::testing::WithParamInterface<CalleeCase> {};

TEST_P(CalleeInsideTest, ACalleeWithACallInsideIsNotIdleUntilTheCallHasReturned) {
    TestVI* caller = MakeVI("caller", {.execSystem = 1, .entry = Code(QXT_CallerEntry)});
    TestVI* callee = MakeVI("callee", {.execSystem = 255, .start = Code(QXT_SubStart)});
    ASSERT_TRUE(caller && callee);
    ASSERT_NO_FATAL_FAILURE(Wire(caller, callee, GetParam().linked));
    callee->data()->gate = 1;
    ASSERT_EQ(GoVI(caller->ds), kMgErrNone);
    ASSERT_TRUE(WaitFor([&] { return Owner(callee) == caller->e1(); }));
    const uInt32 state = callee->state();
    EXPECT_FALSE(ResetVIForDisposal(callee->ds));
    EXPECT_EQ(callee->state(), state);
    EXPECT_EQ(Owner(callee), caller->e1());
    callee->data()->gate = 0;
    ASSERT_TRUE(PumpUntil([&] { return caller->state() == kVIStateIdle && caller->e1()->state == 0; }));
    EXPECT_EQ(callee->data()->counter, 1);
    EXPECT_EQ(caller->data()->done, 1);
    EXPECT_TRUE(ResetVIForDisposal(callee->ds));
    EXPECT_EQ(callee->state(), kVIStateIdle);
}

const CalleeCase kCallees[] = {{"SubVIOfTheCaller", true}, {"CalledWithoutALink", false}};
INSTANTIATE_TEST_SUITE_P(Callees, CalleeInsideTest, ::testing::ValuesIn(kCallees),
                         [](const ::testing::TestParamInfo<CalleeCase>& i) { return std::string(i.param.name); });

// A VI nobody holds, asked to go while a caller's call is inside it: it is
// not freed under the call (the call's return writes into its data space)
// but left pending, and the next purge after the call takes it.
TEST_F(DisposeRunTest, ACalleeAskedToGoDuringACallStaysUntilTheCallHasReturned) {
    TestVI* caller = MakeVI("caller", {.execSystem = 1, .entry = Code(QXT_CallerEntry)});
    TestVI* callee = MakeVI("callee", {.execSystem = 255, .start = Code(QXT_SubStart)});
    ASSERT_TRUE(caller && callee);
    ASSERT_NO_FATAL_FAILURE(Wire(caller, callee, false));
    callee->data()->gate = 1;
    ASSERT_EQ(GoVI(caller->ds), kMgErrNone);
    ASSERT_TRUE(WaitFor([&] { return Owner(callee) == caller->e1(); }));
    VIRec* vi = callee->vi;
    vi->viFlags3 &= ~kVIFlag3NeverPurge;
    TakeOver(callee);
    TryDisposeVI(vi, 0, false);
    ASSERT_TRUE(IsVIInMemory(vi));
    EXPECT_NE(vi->execFlags & kExecFlagPendingDisposal, 0u);
    EXPECT_EQ(Owner(callee), caller->e1());
    callee->data()->gate = 0;
    ASSERT_TRUE(PumpUntil([&] { return caller->state() == kVIStateIdle && caller->e1()->state == 0; }));
    EXPECT_EQ(callee->data()->counter, 1);
    PurgeUnusedVIs(false);
    EXPECT_FALSE(IsVIInMemory(vi));
}

} // namespace
} // namespace qxtest
