// The clean-up of every VI (CleanUpTestSet, which the application's quit runs)
// while loaded VIs still run on execution threads: a running VI is reset and
// its reset waited for before it goes; one whose run does not end in time,
// and the subVI its call is held in, stay (a warning each) instead of being
// freed under the call, and go at the next clean-up once the run has ended.
// (The fixture's caller passes no reset on to its subVI: its reset cannot
// end while the subVI holds its call.)

#include <atomic>
#include <cstdio>
#include <ostream>
#include <string>
#include <vector>

#include "qxsource/exec/execsys.h"
#include "qxsource/exec/runctl.h"
#include "tests/qxsource/vi/loaded_exec_fixture.h"
#include "tests/support/report_capture.h"

namespace {

using namespace qxtest;

using LoadedCleanUp = LoadedExecFixture;

constexpr const char* kLeft = "CleanUpTestSet: a VI still runs after its reset; it is left to its thread";

// heldcallerA.vi calls held.vi (on an execution system of its own), which
// holds the call while its first number is set; the caller's reset is not
// passed on to the subVI, so the caller's run cannot end while the call is
// held.
TEST_F(LoadedCleanUp, ARunningVIWhoseCallIsHeldStaysWithItsSubVIUntilTheRunHasEnded) {
    VIRec* a = nullptr;
    VIRec* held = nullptr;
    ASSERT_TRUE(OpenHeldCallers({{"heldcallerA.vi", &a}}, &held));
    QXDataSpaceHeader* hds = DSHeader(held->mainDS);
    QE* aElem = RunIntoHeldCall(a, held);
    ASSERT_NE(aElem, nullptr);
    // The wait for the reset is bounded: it runs out while the call is held.
    SetResetWaitMs(100);
    {
        ReportCapture reports;
        EXPECT_EQ(CleanUpTestSet(0), 0);
        EXPECT_EQ(InMemory("heldcallerA.vi"), a);
        EXPECT_EQ(InMemory("held.vi"), held);
        EXPECT_EQ(reports.Count(kLeft), 2);
        EXPECT_EQ(reports.Count("Disposing VI without calling Reset on it!"), 0);
    }
    EXPECT_EQ(std::atomic_ref<QE*>(DSEntry(hds)->owner).load(), aElem);
    HoldCalls(held, false);
    ASSERT_TRUE(PumpUntil([&] { return Idle(a) && Idle(held); }));
    EXPECT_EQ(DSWord(held->mainDS, 332), 1u);
    ReportCapture reports;
    EXPECT_EQ(CleanUpTestSet(0), 0);
    EXPECT_EQ(InMemory("heldcallerA.vi"), nullptr);
    EXPECT_EQ(InMemory("held.vi"), nullptr);
    EXPECT_EQ(reports.Count(kLeft), 0);
}

// Two callers of held.vi, the first inside and the second queued on its
// entry: neither caller's reset can end while the call is held (the queued
// caller's element waits in the subVI's queue), so all three stay. Released,
// the held call returns, the queued caller, aborted, leaves the queue
// without a run of the subVI, and every VI goes at the next clean-up.
TEST_F(LoadedCleanUp, AQueuedCallerStaysWithTheHeldCallUntilItHasLeftTheQueue) {
    VIRec* a = nullptr;
    VIRec* b = nullptr;
    VIRec* held = nullptr;
    ASSERT_TRUE(OpenHeldCallers({{"heldcallerA.vi", &a}, {"heldcallerB.vi", &b}}, &held));
    QXDataSpaceHeader* hds = DSHeader(held->mainDS);
    QE* aElem = RunIntoHeldCall(a, held);
    ASSERT_NE(aElem, nullptr);
    ASSERT_EQ(GoVI(DSHeader(b->mainDS)), kMgErrNone);
    auto* waiting = static_cast<ExecQ*>(DSEntry(hds)->waiting);
    ASSERT_TRUE(PumpUntil([&] { return ExecQCount(waiting) == 1; }));
    SetResetWaitMs(100);
    {
        ReportCapture reports;
        EXPECT_EQ(CleanUpTestSet(0), 0);
        EXPECT_EQ(InMemory("heldcallerA.vi"), a);
        EXPECT_EQ(InMemory("heldcallerB.vi"), b);
        EXPECT_EQ(InMemory("held.vi"), held);
        EXPECT_EQ(reports.Count(kLeft), 3);
    }
    EXPECT_EQ(ExecQCount(waiting), 1);
    HoldCalls(held, false);
    ASSERT_TRUE(PumpUntil([&] { return Idle(a) && Idle(b) && Idle(held); }));
    EXPECT_EQ(ExecQCount(waiting), 0);
    EXPECT_EQ(DSWord(held->mainDS, 332), 1u); // only the held call ran
    ReportCapture reports;
    EXPECT_EQ(CleanUpTestSet(0), 0);
    EXPECT_EQ(InMemory("heldcallerA.vi"), nullptr);
    EXPECT_EQ(InMemory("heldcallerB.vi"), nullptr);
    EXPECT_EQ(InMemory("held.vi"), nullptr);
    EXPECT_EQ(reports.Count(kLeft), 0);
}

// parked.vi, a start-up program waiting for work, gives its thread up in
// its first clump with nothing the engine's abort wakes (no wait of the
// engine's, no element marked waiting, no abort callback): its reset can
// never end. The clean-up sees that after a short look, not at the reset
// wait's bound (set here far beyond the look), and the quit's common bound
// ends the waits of resets that merely do not end (the held call); either
// VI stays, never freed under its run, and the other VIs go.
struct StuckCase {
    const char* name;
    std::vector<const char*> files;
    const char* runs;    // the VI started
    int32 commonBoundMs; // the quit's bound, or -1
    std::vector<const char*> staying;
    const char* why; // the disposal's warning, its VI's name in place of %s
    friend void PrintTo(const StuckCase& c, std::ostream* os) { *os << c.name; }
};

class StuckResetTest : public LoadedExecFixture, public ::testing::WithParamInterface<StuckCase> {
protected:
    void TearDown() override {
        SetDisposalResetBound(-1);
        LoadedExecFixture::TearDown();
    }
};

TEST_P(StuckResetTest, AVIWhoseResetDoesNotEndStaysWithoutHoldingTheCleanUp) {
    const StuckCase& c = GetParam();
    for (const char* n : c.files)
        PutAt(n, FixtureFile(n));
    PutAt("adder.vi", FixtureFile("adder.vi"));
    VIRec* runs = Open(c.runs);
    ASSERT_NE(runs, nullptr);
    ASSERT_NE(Open("adder.vi"), nullptr);
    if (VIRec* held = InMemory("held.vi")) HoldCalls(held, true);
    QE* e1 = DSElement1(DSHeader(runs->mainDS));
    ASSERT_EQ(GoVI(DSHeader(runs->mainDS)), kMgErrNone);
    // The first clump has run (a thread took the element) before the reset.
    ASSERT_TRUE(PumpUntil([&] { return std::atomic_ref<ExecContext*>(e1->ctx).load() != nullptr; }));
    SetResetWaitMs(120000);
    if (c.commonBoundMs >= 0) SetDisposalResetBound(c.commonBoundMs);
    ReportCapture reports;
    EXPECT_EQ(CleanUpTestSet(0), 0);
    for (const char* n : c.staying)
        EXPECT_NE(InMemory(n), nullptr) << n;
    EXPECT_EQ(InMemory("adder.vi"), nullptr);
    EXPECT_EQ(reports.Count(kLeft), int(c.staying.size()));
    char why[256];
    std::snprintf(why, sizeof why, c.why, c.runs);
    EXPECT_EQ(reports.Count(why), 1) << why;
    EXPECT_EQ(reports.Count("Disposing VI without calling Reset on it!"), 0);
    EXPECT_EQ(GetVIEState(runs), kVIStateRunning);
    if (VIRec* held = InMemory("held.vi")) {
        HoldCalls(held, false);
        EXPECT_TRUE(PumpUntil([&] { return Idle(runs) && Idle(held); }));
    }
}

const StuckCase kStuck[] = {
    {"Parked",
     {"parked.vi"},
     "parked.vi",
     -1,
     {"parked.vi"},
     "ResetVIForDisposal: \"%s\" gave up its thread with nothing its abort wakes; its run goes on"},
    {"HeldCallAtTheQuitsBound",
     {"held.vi", "heldcallerA.vi"},
     "heldcallerA.vi",
     300,
     {"heldcallerA.vi", "held.vi"},
     "ResetVIForDisposal: \"%s\" did not reach its abort exit in time"},
};
INSTANTIATE_TEST_SUITE_P(Stuck, StuckResetTest, ::testing::ValuesIn(kStuck),
                         [](const ::testing::TestParamInfo<StuckCase>& i) { return std::string(i.param.name); });

} // namespace
