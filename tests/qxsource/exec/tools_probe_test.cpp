// Probes on a fixture VI's signals: marks in the node-debug table (two
// probes on one signal, signal 0, signals outside the table), plain probes
// showing numbers, strings and queue refnums, custom probes that make the
// node's element wait until they finish on another thread, and hooking while
// execution threads walk the probe list.
#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "mgsource/memory/memory.h"
#include "qxapi/strings.h"
#include "qxsource/base/qxerrors.h"
#include "qxsource/exec/codeprocs.h"
#include "qxsource/exec/probeseams.h"
#include "qxsource/exec/stepping.h"
#include "qxsource/exec/steppingseams.h"
#include "qxsource/hostproto/dco.h"
#include "tests/qxsource/exec/tools_fixture.h"
#include "tests/support/report_capture.h"
#include "tests/support/seam_scope.h"

using namespace qxtest;

namespace {

// Base for the tests below: mT is the VI whose signals are probed, and mP holds four plain probe
// VIs that start out unhooked. A test that must see an element being requeued calls MakeQueue
// first; the others leave mQueue empty.
class ProbeTest : public ToolsTest {
protected:
    void SetUp() override {
        ToolsTest::SetUp();
        mT = MakeProbedVI("Probed");
        ASSERT_NE(mT, nullptr);
        VIOpts o;
        o.type = kVITypeProbe;
        for (int i = 0; i < 4; ++i) {
            mP[i] = MakeVI(("Probe" + std::to_string(i)).c_str(), o);
            ASSERT_NE(mP[i], nullptr);
        }
    }
    // A run queue of our own without threads, to see the element requeued.
    void MakeQueue() {
        ASSERT_EQ(NewExecQ(&mQueue.runQ, 5), kMgErrNone);
        ASSERT_EQ(ThMutexCreate(&mQueue.lock, "ProbeTestQ"), kMgErrNone);
        // The signature is written after the queue and its lock exist. Only then does the next
        // line make the probed VI's data space point to mQueue, which lives in the fixture, so
        // TearDown has to take that pointer out again.
        mQueue.sig = kPrEQSig;
        DSEntry(mT->ds)->runQueue = &mQueue;
    }
    void TearDown() override {
        // A null runQ means the test never called MakeQueue, so there is no queue or lock to give
        // back.
        if (mQueue.runQ) {
            // DeQUnprotected leaves the locking to its caller, so the lock is held while leftover
            // elements are taken off. They are dropped, not run.
            ThMutexAcquire(mQueue.lock);
            while (DeQUnprotected(mQueue.runQ)) {
            }
            ThMutexRelease(mQueue.lock);
            // The data space must stop pointing to mQueue before the queue and its mutex are
            // destroyed. The base teardown comes last because this line still uses mT.
            DSEntry(mT->ds)->runQueue = nullptr;
            DisposeExecQ(mQueue.runQ);
            ThMutexDestroy(mQueue.lock);
        }
        ToolsTest::TearDown();
    }
    // Gives the four raw bytes of an int32 in native byte order, not its decimal text. Int(200) is
    // C8 00 00 00 on a little-endian machine, which is the form Shown is compared with for a
    // numeric probe.
    static std::string Int(int32 v) { return std::string(reinterpret_cast<const char*>(&v), 4); }

    TestVI* mT = nullptr;
    TestVI* mP[4] = {};
    // Value-initialised so that runQ is null until MakeQueue fills it; TearDown depends on that.
    PrEQ mQueue{};
};

// The mark is a yes/no value, not a count: it reads 1 with two probes hooked and still 1 after the
// first is unhooked. It may fall to 0 only when no other probe is left on signal 3.
TEST_F(ProbeTest, TwoProbesOnOneSignalKeepTheMarkUntilBothAreUnhooked) {
    ASSERT_EQ(HookProbe(mP[0]->vi, mT->dsh, 3, 11), kMgErrNone);
    ASSERT_EQ(HookProbe(mP[1]->vi, mT->dsh, 3, 12), kMgErrNone);
    EXPECT_EQ(Mark(mT, 3), 1);
    EXPECT_EQ(ProbeCount(mT->dsh), 2);
    UnHookProbe(mP[0]->vi);
    EXPECT_EQ(Mark(mT, 3), 1);
    UnHookProbe(mP[1]->vi);
    EXPECT_EQ(Mark(mT, 3), 0);
    EXPECT_EQ(ProbeCount(mT->dsh), 0);
    UnHookProbe(mP[1]->vi); // no longer hooked: reported, nothing else
}

TEST_F(ProbeTest, SignalZeroAndTheNoMarksFlagLeaveTheTableAlone) {
    // Signal 0 can be hooked, but it gets no mark in the table.
    ASSERT_EQ(HookProbe(mP[0]->vi, mT->dsh, 0, 0), kMgErrNone);
    // The flag is set only after the first hook, which keeps the two cases apart: probe 0 tries
    // signal 0 with the flag clear, probe 1 tries the ordinary signal 2 with the flag set.
    mT->vi->execFlags |= kExecFlagNoProbeMarks;
    ASSERT_EQ(HookProbe(mP[1]->vi, mT->dsh, 2, 0), kMgErrNone);
    for (int32 s = 0; s < kPNodeCount; ++s)
        EXPECT_EQ(Mark(mT, s), 0) << s;
    // A missing mark does not mean a missing probe: both are on the data space's list.
    EXPECT_EQ(ProbeCount(mT->dsh), 2);
}

TEST_F(ProbeTest, SignalIndexOutsideTheNodeTableIsRefused) {
    // kPNodeCount is the first index past the table. 0x40000000 is there for the arithmetic: table
    // entries are 4 bytes, and 0x40000000 * 4 is 2^32, which wraps to offset 0 in 32 bits. The
    // index itself must therefore be checked, not the offset made from it.
    for (int32 bad : {kPNodeCount, 1000, -1, 0x40000000}) {
        EXPECT_EQ(HookProbe(mP[0]->vi, mT->dsh, bad, 0), kMgErrArg) << bad;
        // A refused hook must leave the probe unhooked, not half set up. The null arguments show
        // that ProbeInfo can be asked only whether the probe is hooked.
        EXPECT_FALSE(ProbeInfo(mP[0]->vi, nullptr, nullptr, nullptr));
    }
    EXPECT_EQ(ProbeCount(mT->dsh), 0);
    // The last signal of the table is accepted.
    EXPECT_EQ(HookProbe(mP[0]->vi, mT->dsh, kPNodeCount - 1, 0), kMgErrNone);
    EXPECT_EQ(Mark(mT, kPNodeCount - 1), 1);
}

TEST_F(ProbeTest, PlainProbesShowNumbersStringsAndQueueRefnums) {
    // Signals 2, 5, 6 and 7 cover a number, a string, a queue refnum and a signal that the update
    // below does not reach.
    ASSERT_EQ(HookProbe(mP[0]->vi, mT->dsh, 2, 0), kMgErrNone);
    ASSERT_EQ(HookProbe(mP[1]->vi, mT->dsh, 5, 0), kMgErrNone);
    ASSERT_EQ(HookProbe(mP[2]->vi, mT->dsh, 6, 0), kMgErrNone);
    ASSERT_EQ(HookProbe(mP[3]->vi, mT->dsh, 7, 0), kMgErrNone);
    // A node with outputs 2..6: only plain probes, so it never waits.
    EXPECT_EQ(NodeProbeUpdate(2, 5, mT->dsh, mT->elem(0)), 0);
    // The fixture's numeric signals hold 100 times their index, so signal 2 shows 200; later tests
    // read 300 from signal 3 and 400 from signal 4.
    EXPECT_EQ(Shown(mP[0]->vi), Int(200));
    EXPECT_EQ(Shown(mP[1]->vi), "hello");
    const std::string noRefnum = Shown(mP[2]->vi);
    // Only the ending is compared, since the text before it is a message that may be worded
    // differently. " - 0x0" is six characters long, and " - 0x1234" further down is nine.
    EXPECT_EQ(noRefnum.substr(noRefnum.size() - 6), " - 0x0") << noRefnum;
    EXPECT_EQ(Shown(mP[3]->vi), ""); // signal 7 is not an output of this node
    // A refnum the queue factory does not know shows the invalid-refnum text.
    const int32 bogus = 0x1234;
    // Signal values lie 4 bytes apart, so signal 6 is at 6 * 4 = 24 from kPValues. memcpy is used
    // because the data space is handled as raw bytes here.
    std::memcpy(reinterpret_cast<uInt8*>(mT->ds) + kPValues + 24, &bogus, 4);
    EXPECT_EQ(NodeProbeUpdate(6, 1, mT->dsh, mT->elem(0)), 0);
    const std::string invalid = Shown(mP[2]->vi);
    EXPECT_EQ(invalid.substr(invalid.size() - 9), " - 0x1234") << invalid;
    // With the numbers cut off, the two messages must still differ: a refnum of zero and an
    // unknown refnum are reported in different words.
    EXPECT_NE(invalid.substr(0, invalid.size() - 9), noRefnum.substr(0, noRefnum.size() - 6));
}

TEST_F(ProbeTest, CorruptedProbeInfoIsReportedAndNeverWaits) {
    ASSERT_EQ(HookProbe(mP[0]->vi, mT->dsh, 2, 0), kMgErrNone);
    // Two bad ranges: the first starts at signal 0, the second has a count of 0. The second starts
    // at the hooked signal 2, yet the probe must stay empty, so the count decides and not just the
    // start.
    EXPECT_EQ(NodeProbeUpdate(0, 1, mT->dsh, mT->elem(0)), 0);
    EXPECT_EQ(NodeProbeUpdate(2, 0, mT->dsh, mT->elem(0)), 0);
    EXPECT_EQ(Shown(mP[0]->vi), "");
    UpdateProbe(2, mP[0]->vi, mP[1]->dsh); // another data space: "confused probe"
    EXPECT_EQ(Shown(mP[0]->vi), "");
}

// These globals carry what the replacement runners saw back to the tests. They are atomic because
// gStarted is read on another thread, the one that plays the end of the probe's VI.
std::atomic<QE*> gStarted{nullptr};
std::atomic<int32> gRuns{0};
std::atomic<int32> gSeenValue{0};

// Stands in for starting the probe's VI: it notes the value and the waiting element and reports a
// start without running anything. Whoever uses it must later pass gStarted to ProbeDone, or the
// element keeps waiting.
int32 DeferredRunner(VIRec*, const void* value, const TD*, QE* qe) {
    int32 v = 0;
    std::memcpy(&v, value, 4);
    gSeenValue.store(v);
    gRuns.fetch_add(1);
    gStarted.store(qe);
    return 1; // started; ProbeDone comes from the probe's end
}

// Counts the attempt and reports that nothing was started. No ProbeDone will follow, so the caller
// must not leave the element waiting.
int32 NotStartedRunner(VIRec*, const void*, const TD*, QE*) {
    gRuns.fetch_add(1);
    return 0;
}

const ProbeSeams kDeferredRunner = {&DeferredRunner};
const ProbeSeams kNotStartedRunner = {&NotStartedRunner};

TEST_F(ProbeTest, CustomProbeMakesTheNodeWaitUntilItsVIHasRun) {
    MakeQueue();
    TestVI* custom = MakeVI("Custom", VIOpts{});
    ASSERT_NE(custom, nullptr);
    // A custom and a plain probe share signal 4, to show that waiting for the one does not keep
    // the other from being updated.
    ASSERT_EQ(HookCustomProbe(custom->vi, mT->dsh, 4, 0), kMgErrNone);
    ASSERT_EQ(HookProbe(mP[0]->vi, mT->dsh, 4, 0), kMgErrNone);
    gRuns = 0;
    qxtest::SeamScope runner(gProbeSeams, &kDeferredRunner);
    QE* qe = mT->elem(1);
    // The result 1 tells the caller to stop running this element. Until ProbeDone is called it
    // counts one probe as outstanding and is on no run queue.
    EXPECT_EQ(NodeProbeUpdate(4, 1, mT->dsh, qe), 1);
    EXPECT_EQ(gRuns.load(), 1);
    EXPECT_EQ(gSeenValue.load(), 400);
    EXPECT_EQ(Shown(mP[0]->vi), Int(400)); // the plain probe was updated too
    EXPECT_EQ(ProbeWaiting(qe), 1);
    EXPECT_FALSE(QEQueuedOn(&mQueue, qe));
    // The probe's VI ends on another thread: the element goes back on its queue.
    std::thread end([&] { ProbeDone(gStarted.load()); });
    // Joining first makes sure ProbeDone has returned before the wait count and the queue are
    // looked at.
    end.join();
    EXPECT_EQ(ProbeWaiting(qe), 0);
    EXPECT_TRUE(QEQueuedOn(&mQueue, qe));
    UnhookProbeFromDS(custom->vi);
}

TEST_F(ProbeTest, CustomProbeThatDoesNotStartLetsTheNodeGoOn) {
    MakeQueue();
    TestVI* custom = MakeVI("Custom", VIOpts{});
    ASSERT_NE(custom, nullptr);
    ASSERT_EQ(HookCustomProbe(custom->vi, mT->dsh, 4, 0), kMgErrNone);
    gRuns = 0;
    qxtest::SeamScope runner(gProbeSeams, &kNotStartedRunner);
    QE* qe = mT->elem(1);
    // The range is signals 3 and 4, so the custom probe sits on the second output and the update
    // has to look past the first. Since nothing started, the result is 0 and the wait count is
    // back at 0.
    EXPECT_EQ(NodeProbeUpdate(3, 2, mT->dsh, qe), 0);
    EXPECT_EQ(gRuns.load(), 1);
    EXPECT_EQ(ProbeWaiting(qe), 0);
    // The caller goes on with the element itself, so it must not be put on the queue as well.
    EXPECT_FALSE(QEQueuedOn(&mQueue, qe));
    UnhookProbeFromDS(custom->vi);
}

TEST_F(ProbeTest, CustomProbeVIRunsOnAnExecutionThreadBeforeTheNodeGoesOn) {
    MakeQueue();
    // The entry code adds one to the VI's counter on each run, so the counter tells whether and
    // how often the probe's VI really ran. No replacement runner is installed in this test.
    TestVI* custom = MakeVI("CustomRun", {.entry = Code(QXT_Simple)});
    ASSERT_NE(custom, nullptr);
    ASSERT_EQ(HookCustomProbe(custom->vi, mT->dsh, 4, 0), kMgErrNone);
    StartThreadsForLoadedVIs(1);
    QE* qe = mT->elem(2);
    // The default start: the value into the probe's control, its VI run.
    EXPECT_EQ(NodeProbeUpdate(4, 1, mT->dsh, qe), 1);
    // Both conditions are awaited because the lines below read results of both: the released
    // element on its queue, and the data of a VI that has finished running.
    ASSERT_TRUE(PumpUntil([&] { return ProbeWaiting(qe) == 0 && custom->state() == kVIStateIdle; }));
    EXPECT_EQ(custom->data()->counter, 1);
    int32 control = 0;
    std::memcpy(&control, reinterpret_cast<uInt8*>(custom->ds) + kTValues, 4);
    EXPECT_EQ(control, 400);
    // mQueue has no threads serving it, so the requeued element stays there to be found.
    EXPECT_TRUE(QEQueuedOn(&mQueue, qe));
    // A string value cannot go into this probe's int32 control (no type
    // map to convert into): the probe does not start and the node goes on.
    ASSERT_EQ(HookCustomProbe(custom->vi, mT->dsh, 5, 0), kMgErrNone);
    // The same probe was just hooked again, now to signal 5, without being unhooked first. A fresh
    // element is used because elem(2) is still on the queue from the first part.
    EXPECT_EQ(NodeProbeUpdate(5, 1, mT->dsh, mT->elem(3)), 0);
    UnhookProbeFromDS(custom->vi);
}

// A type map for fixture probes: the data space as one opaque block (what
// the disposal deflates), then a string type at kStrTD.
constexpr int32 kStrTD = 16;
// Gives a probe VI a type map so that its values can be treated as strings. The bytes are copied
// into a new handle, and the VI record and the data space both get that same handle. Call it
// before setting any tdOffset to kStrTD.
void GiveStringTypeMap(TestVI* t) {
    static const uInt8 kMap[24] = {16, 0, 0x50, 0, 1, 0, 10,        0, 0x60, 0,    0x48, 0x01,
                                   0,  0, 4,    0, 8, 0, kTDString, 0, 0xFF, 0xFF, 0xFF, 0xFF};
    UHandle tm = DSNewHandle(int32(sizeof kMap));
    ASSERT_NE(tm, nullptr);
    std::memcpy(*tm, kMap, sizeof kMap);
    t->vi->typeMap = tm;
    t->ds->typeMap = uInt32(uintptr_t(tm));
}

// Reads a string handle out of raw data-space bytes; memcpy avoids relying on the alignment or
// type of p. A zeroed slot gives null.
LStrHandle HandleAt(const uInt8* p) {
    LStrHandle h = nullptr;
    std::memcpy(&h, p, sizeof h);
    return h;
}

// Zeroing the slot after disposal keeps a stale handle from being read or disposed again, so a
// second call, or a call on an empty slot, does no harm.
void FreeHandleAt(uInt8* p) {
    if (LStrHandle h = HandleAt(p)) DSDisposeHandle(reinterpret_cast<UHandle>(h));
    std::memset(p, 0, sizeof(LStrHandle));
}

TEST_F(ProbeTest, CustomProbeOfAStringRunsOnItsOwnCopyAndUnhookingClearsIt) {
    MakeQueue();
    TestVI* custom = MakeVI("CustomStr", {.entry = Code(QXT_Simple)});
    ASSERT_NE(custom, nullptr);
    GiveStringTypeMap(custom);
    auto* fp = reinterpret_cast<FPObjEntry*>(reinterpret_cast<uInt8*>(custom->ds) + kTFP);
    // Entry 0 is the probe's control and entry 1 its indicator. Both get the string type, since
    // the two share one value in place; CustomProbeInPlaceTest covers pairs that cannot.
    fp[0].tdOffset = fp[1].tdOffset = kStrTD;
    uInt8* control = reinterpret_cast<uInt8*>(custom->ds) + kTValues;
    // Signal 5 lies at 5 * 4 = 20 from the start of the values.
    uInt8* signal = reinterpret_cast<uInt8*>(mT->ds) + kPValues + 20;
    ASSERT_EQ(HookCustomProbe(custom->vi, mT->dsh, 5, 0), kMgErrNone);
    StartThreadsForLoadedVIs(1);
    // The first run copies "hello". The signal is then changed to "hello, again", and the second
    // run must replace the probe's old string with the new one. Each run uses its own element, as
    // the earlier one stays on the queue.
    for (int32 run = 1; run <= 2; ++run) {
        QE* qe = mT->elem(run);
        EXPECT_EQ(NodeProbeUpdate(5, 1, mT->dsh, qe), 1) << run;
        ASSERT_TRUE(PumpUntil([&] { return ProbeWaiting(qe) == 0 && custom->state() == kVIStateIdle; }));
        EXPECT_EQ(custom->data()->counter, run);
        EXPECT_TRUE(QEQueuedOn(&mQueue, qe));
        // The control holds a string of its own; the probed value is untouched.
        EXPECT_NE(HandleAt(control), HandleAt(signal));
        EXPECT_EQ(LText(HandleAt(control)), run == 1 ? "hello" : "hello, again");
        EXPECT_EQ(LText(HandleAt(signal)), run == 1 ? "hello" : "hello, again");
        LStrHandle h = HandleAt(signal);
        ASSERT_EQ(LStrFromPtr(&h, 12, "hello, again"), kMgErrNone);
        // LStrFromPtr takes the address of the handle and may change it, so the handle is written
        // back to the signal's slot.
        std::memcpy(signal, &h, sizeof h);
    }
    // Unhooking resets the probe, sets its control up for no signal and
    // unreserves the VIs it holds.
    TestVI* held = MakeVI("HeldByProbe", VIOpts{});
    ASSERT_NE(held, nullptr);
    // Gives the probe a subVI with a reservation of 1, so that the unhooking below has something
    // to release; it must be back at 0 afterwards.
    ASSERT_EQ(VIAddSubVI(custom->vi, held->vi), 0);
    UpdateVIReservation(held->vi, false);
    ASSERT_EQ(held->vi->reservation, 1);
    UnHookProbe(custom->vi);
    EXPECT_EQ(LText(HandleAt(control)), "");
    EXPECT_EQ(Mark(mT, 5), 0);
    EXPECT_EQ(custom->state(), kVIStateIdle);
    EXPECT_EQ(held->vi->reservation, 0);
    EXPECT_EQ(held->state(), kVIStateIdle);
    // The control may still own an empty string handle after the reset, so the test frees what is
    // left.
    FreeHandleAt(control);
}

// One mismatch between a probe's control and its indicator. The control is always a string; each
// case changes either the indicator's size or its type, so a refusal can be traced to that one
// difference.
struct InPlaceCase {
    const char* what;
    int32 indicatorSize;
    int32 indicatorTD; // -1: the type map's first descriptor (not a string)
};

class CustomProbeInPlaceTest : public ProbeTest, public ::testing::WithParamInterface<InPlaceCase> {};

TEST_P(CustomProbeInPlaceTest, AnIndicatorThatCannotShareTheControlIsRefused) {
    MakeQueue();
    TestVI* custom = MakeVI("CustomBad", {.entry = Code(QXT_Simple)});
    ASSERT_NE(custom, nullptr);
    GiveStringTypeMap(custom);
    auto* fp = reinterpret_cast<FPObjEntry*>(reinterpret_cast<uInt8*>(custom->ds) + kTFP);
    fp[0].tdOffset = kStrTD;
    // A negative value selects offset 0, the type map's first descriptor. With it the size stays
    // 4, as for a string handle, so only the type is wrong; the other case keeps the string type
    // and makes the size 8.
    fp[1].tdOffset = GetParam().indicatorTD < 0 ? 0 : GetParam().indicatorTD;
    fp[1].dataSize = GetParam().indicatorSize;
    ASSERT_EQ(HookCustomProbe(custom->vi, mT->dsh, 5, 0), kMgErrNone);
    // Capturing starts after the hook, so the count covers only what the update reports.
    qxtest::ReportCapture reports;
    EXPECT_EQ(NodeProbeUpdate(5, 1, mT->dsh, mT->elem(1)), 0);
    EXPECT_EQ(reports.Count("bad probe inplace situation"), 1);
    // The refusal comes before any work is done: the VI has not run, its control has received no
    // string, and the element is neither waiting nor queued.
    EXPECT_EQ(custom->data()->counter, 0);
    EXPECT_EQ(HandleAt(reinterpret_cast<uInt8*>(custom->ds) + kTValues), nullptr);
    EXPECT_FALSE(QEQueuedOn(&mQueue, mT->elem(1)));
    UnhookProbeFromDS(custom->vi);
}

// The what text becomes part of the test's name, and googletest accepts only letters, digits and
// underscores there, so write new entries without spaces.
INSTANTIATE_TEST_SUITE_P(Cases, CustomProbeInPlaceTest,
                         ::testing::Values(InPlaceCase{"LargerIndicator", 8, kStrTD},
                                           InPlaceCase{"OtherKindOfValue", 4, -1}),
                         [](const auto& info) { return std::string(info.param.what); });

// A plain probe with its one DCO: a string indicator after the test layout.
constexpr int32 kDCOTable = kTSize;
// The pieces follow one another from kTSize: the table entry at +0, its state at +60, the value at
// +92 and the handle slot at +100. They end at +108, so kDCOExtra is 108 bytes; a change to one
// size moves the rest.
constexpr int32 kDCOState = kDCOTable + 60;
constexpr int32 kDCOValue = kDCOState + 32;
constexpr int32 kDCOSlot = kDCOValue + 8;
constexpr int32 kDCOExtra = kDCOSlot + 8 - kTSize;

TEST_F(ProbeTest, PlainProbeShowsAStringThroughAConvertedCopy) {
    VIOpts o;
    o.type = kVITypeProbe;
    o.extraBytes = kDCOExtra;
    TestVI* probe = MakeVI("StringProbe", o);
    ASSERT_NE(probe, nullptr);
    GiveStringTypeMap(probe);
    uInt8* base = reinterpret_cast<uInt8*>(probe->ds);
    auto* e = reinterpret_cast<QXDCOEntry*>(base + kDCOTable);
    // Fields not set below must read as zero, so the entry is cleared first.
    std::memset(e, 0, sizeof *e);
    e->stateOffset = kDCOState;
    e->tdOffset = kStrTD;
    // Four bytes, the size of a string handle in this 32-bit data space.
    e->size = 4;
    e->valueOffset = kDCOValue;
    e->slotOffset = kDCOSlot;
    auto* l = reinterpret_cast<DSLayout*>(base + kTLayout);
    // The layout words announce the single DCO. They and the entry are filled in before
    // DCOTableInit, which sets up the table, and SetEQXProbeFlags comes after it because it
    // changes the DCO's state.
    l->w[kLayDCOCount] = 1;
    l->w[kLayDCOTable] = kDCOTable;
    ASSERT_EQ(DCOTableInit(probe->ds), kMgErrNone);
    SetEQXProbeFlags(probe->vi);
    EXPECT_EQ(DCOStateOf(probe->ds, e)->neverCompare, 1);
    ASSERT_EQ(HookProbe(probe->vi, mT->dsh, 5, 0), kMgErrNone);
    uInt8* signal = reinterpret_cast<uInt8*>(mT->ds) + kPValues + 20;
    // The texts go from short to longer to empty, so the DCO's copy has to grow and then shrink to
    // nothing, and no part of an earlier text may remain.
    for (const char* text : {"hello", "a longer text than before", ""}) {
        LStrHandle h = HandleAt(signal);
        ASSERT_EQ(LStrFromPtr(&h, int32(std::strlen(text)), text), kMgErrNone);
        std::memcpy(signal, &h, sizeof h);
        EXPECT_EQ(NodeProbeUpdate(5, 1, mT->dsh, mT->elem(0)), 0);
        // The DCO owns a copy; the temporary made for it is gone (ASan).
        EXPECT_NE(HandleAt(base + kDCOSlot), HandleAt(signal));
        EXPECT_EQ(LText(HandleAt(base + kDCOSlot)), text);
        EXPECT_EQ(Shown(probe->vi), text);
    }
    UnHookProbe(probe->vi);
    // After unhooking, the slot still holds the last copy, which the test has to dispose of
    // itself.
    FreeHandleAt(base + kDCOSlot);
}

TEST_F(ProbeTest, HookingWhileExecutionThreadsUpdateProbes) {
    std::atomic<bool> stop{false};
    std::atomic<int32> updates{0};
    std::vector<std::thread> threads;
    for (int i = 0; i < 4; ++i)
        threads.emplace_back([&, i] {
            // The count bounds each thread's work even if stop were never set; normally stop ends
            // the loop.
            for (int32 n = 0; n < 200000 && !stop.load(); ++n) {
                // The range covers the table from signal 1 to its last one, so it includes the
                // signals the main thread hooks. Each thread works with an element of its own;
                // only the probe list and the marks are shared.
                NodeProbeUpdate(1, kPNodeCount - 1, mT->dsh, mT->elem(i));
                updates.fetch_add(1);
            }
        });
    // The hooking starts once every thread walks the list.
    for (int32 spin = 0; updates.load() < 4 && spin < 100000000; ++spin)
        std::this_thread::yield();
    // Each round puts the four probes on four different signals out of 1 to 6 and then takes them
    // all off. In round 5, for example, probes 0 to 3 go to signals 6, 1, 2 and 3.
    for (int32 round = 0; round < 300; ++round) {
        for (int i = 0; i < 4; ++i)
            ASSERT_EQ(HookProbe(mP[i]->vi, mT->dsh, 1 + (round + i) % 6, 0), kMgErrNone);
        for (int i = 0; i < 4; ++i)
            UnHookProbe(mP[i]->vi);
    }
    stop = true;
    for (auto& t : threads)
        t.join();
    EXPECT_GT(updates.load(), 0);
    // Each hook was paired with an unhook, so a mark still set here would mean that one of them
    // went wrong while the list was being walked.
    for (int32 s = 0; s < kPNodeCount; ++s)
        EXPECT_EQ(Mark(mT, s), 0) << s;
}

TEST_F(ProbeTest, ProbeFlagsAndTestSetMembership) {
    ASSERT_EQ(HookProbe(mP[0]->vi, mT->dsh, 2, 0), kMgErrNone);
    EXPECT_EQ(IsProbeOfTestSetVI(mP[0]->vi), 1);
    EXPECT_EQ(IsProbeOfTestSetVI(mP[1]->vi), 0); // not hooked
    EXPECT_EQ(IsProbeOfTestSetVI(mT->vi), 0);    // not a probe: reported
    SetEQXProbeFlags(mT->vi);                    // wrong type: reported, nothing changed
    SetEQXProbeFlags(mP[0]->vi);                 // no DCO on the fixture probe: nothing to set
    UHandle dsh = nullptr;
    int32 signal = 0, value = 0;
    ASSERT_TRUE(ProbeInfo(mP[0]->vi, &dsh, &signal, &value));
    EXPECT_EQ(dsh, mT->dsh);
    EXPECT_EQ(signal, 2);
}

// ---- The run procedure's probe and single-step stages ----------------------------------------

std::vector<std::array<int32, 3>> gStepPosts; // {sub-kind, a, b} the debugger posted

// Hooks that let stepping run without a debugger: most do nothing, one answers false, and the
// posting hook records its arguments in gStepPosts for the tests to compare.
const StepHostSeams kStepHooks = {
    [](QXDataSpaceHeader*, QE*, int32) {},
    [](QXDataSpaceHeader*, QE*) {},
    [](QXDataSpaceHeader*, QE*, int32) {},
    [](VIRec*) {},
    [](QXDataSpaceHeader*, int32) {},
    [](QXDataSpaceHeader*) { return false; },
    [](int32 sub, QXDataSpaceHeader*, QE*, int32 a, int32 b) {
        gStepPosts.push_back({sub, a, b});
    },
    [](UHandle, UHandle, int32) {},
};

// An element of the probed VI stopped at node 1, whose outputs are signals
// 2 and 3, with the node record compiled code would leave.
class RunProcStageTest : public ProbeTest {
protected:
    // The resume and abort offsets differ so that the address an element continues at tells which
    // of the two was taken.
    static constexpr int32 kNode = 1, kResume = 4, kAbort = 8;
    void SetUp() override {
        ProbeTest::SetUp();
        // Both offsets must lie inside the code, or the run procedure refuses the record, as
        // BadNodeRecordsAreRefused shows.
        ASSERT_GT(DSC(mT->ds)->codeSize, kAbort);
        gStepPosts.clear();
        gStepHostSeams.Install(&kStepHooks);
        mQE = mT->elem(1);
        mQE->ds = mT->ds;
        // In order: node 1, the resume offset, a zero, the abort offset, the first signal 2, the
        // signal count 2, and the wire marks 0x05 that a step writes to the node's table entry.
        mRec = {kNode, kResume, 0, kAbort, 2, 2, 0x05};
    }
    void TearDown() override {
        // Elements left parked are taken off the paused queue, not run.
        if (DSDebugState* d = DSDebug(mT->ds, false)) {
            // The paused queue is guarded by the data space's rights mutex, and DeQUnprotected
            // does not take it itself.
            ThMutexLock hold(mT->entry()->dsRights);
            while (DeQUnprotected(d->pausedQ)) {
            }
        }
        gStepHostSeams.Remove();
        ExecDropInternalEvents();
        ProbeTest::TearDown();
    }
    // Enters the run procedure on the test's own thread. savedCode carries the address of mRec,
    // not a copy, so the record must stay alive and unchanged while an element is parked with it.
    uInt32 Run(int32 stage) {
        mQE->stage = uInt8(stage);
        mQE->savedCode = uInt32(uintptr_t(&mRec));
        return NormalVIRunProc(mT->ds, mQE);
    }
    uInt32 At(int32 off) const { return DSB(mT->ds)->codeBase + uInt32(off); }
    // The 4-byte entry of a node or signal. These tests use byte 1 for the wire marks a step
    // leaves and byte 3 for the debug flags that ask for a stop.
    uInt8* Node(int32 n) { return DSC(mT->ds)->nodeDebugTable + 4 * n; }
    // Gives -1 when the data space has no debug state or no hilite table yet, which the tests read
    // as "not stepped".
    int32 HiliteNode() {
        DSDebugState* d = DSDebug(mT->ds, false);
        return d && d->hilite ? d->hilite[mQE->index].node : -1;
    }
    // Checks that the element continues at off: code address set, stage 4,
    // the record given back.
    void ExpectContinues(uInt32 got, int32 off) {
        EXPECT_EQ(got, At(off));
        EXPECT_EQ(mQE->codeAddr, At(off));
        EXPECT_EQ(mQE->stage, kRunStageReturning);
        EXPECT_EQ(mQE->savedCode, 0u);
    }

    QE* mQE = nullptr;
    QXNodeRecord mRec{};
};

TEST_F(RunProcStageTest, ProbeAndStepStages) {
    // One pass through the run procedure. Either the element continues at continueAt, or it is
    // parked (-1) and the debugger is told why. The cases share one VI, so each must undo what it
    // set up.
    struct Case {
        const char* what;
        int32 stage;
        uInt8 state;      // element state before
        uInt8 abortMark;  // element abort mark
        uInt8 flags;      // node 1's debug flags
        bool plainProbe;  // a plain probe on signal 3
        int32 continueAt; // offset it continues at, -1: parked
        uInt8 stateAfter;
        int32 posted; // sub-kind the debugger posted (0 none)
        int32 postedA;
    } cases[] = {
        {"resume offset", kRunStageResumeNode, 1, 0, 0, false, kResume, 1, 0, 0},
        {"abort offset when the abort mark is set", kRunStageResumeNode, 1, 1, 0, false, kAbort, 1, 0, 0},
        {"probe stage without probes steps on", kRunStageProbe, 1, 0, 0, false, kResume, 1, 0, 0},
        {"probe stage updates a plain probe", kRunStageProbe, 1, 0, 0, true, kResume, 1, 0, 0},
        {"probe stage then a stepping stop", kRunStageProbe, 1, 0, kNodeStep, true, -1, 1, kIEvAddHiliteVI, 0},
        {"released probe element: node stopped", kRunStageAfterProbe, kQEProbeReleased, 0, 0, false, -1, 1,
         kIEvNodeStop, kNodeStopped},
        {"after a probe, not released: no stop", kRunStageAfterProbe, 1, 0, 0, false, kResume, 1, 0, 0},
        {"single step parks", kRunStageNodeStep, 1, 0, kNodeStep, false, -1, 1, kIEvAddHiliteVI, 0},
        {"single step without a stop goes on", kRunStageNodeStep, 1, 0, 0, false, kResume, 1, 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        gStepPosts.clear();
        // Clears marks and flags left by the previous case. This must come before the hook below,
        // which sets a mark in the same table.
        std::memset(DSC(mT->ds)->nodeDebugTable, 0, 4 * kPNodeCount);
        Node(kNode)[3] = c.flags;
        if (c.plainProbe) {
            ASSERT_EQ(HookProbe(mP[0]->vi, mT->dsh, 3, 0), kMgErrNone);
        }
        mQE->state = c.state;
        mQE->abortMark = c.abortMark;
        // Zeroed so that the address checked afterwards can only come from this run.
        mQE->codeAddr = 0;
        const uInt32 got = Run(c.stage);
        EXPECT_EQ(mQE->state, c.stateAfter);
        if (c.plainProbe) {
            // Signal 3 is the second of the node's two outputs, so the update has to cover the
            // full range of the record, not just its first signal.
            EXPECT_EQ(Shown(mP[0]->vi), Int(300));
        }
        if (c.stage != kRunStageResumeNode) {
            // The step marked the node's wires and listed the node in the
            // element's hilite entry.
            EXPECT_EQ(Node(kNode)[1], 0x05);
            EXPECT_EQ(HiliteNode(), kNode);
        } else {
            // Stage kRunStageResumeNode only continues the element; the step was done before it
            // was parked and must not be repeated.
            EXPECT_EQ(Node(kNode)[1], 0);
        }
        if (c.posted) {
            ASSERT_EQ(gStepPosts.size(), 1u);
            EXPECT_EQ(gStepPosts[0][0], c.posted);
            EXPECT_EQ(gStepPosts[0][1], c.postedA);
        } else {
            EXPECT_TRUE(gStepPosts.empty());
        }
        if (c.continueAt >= 0) {
            ExpectContinues(got, c.continueAt);
            EXPECT_EQ(PausedCount(mT->ds), 0);
        } else {
            // Parked: it comes back through the run procedure at stage 18
            // with its record, and then continues at the resume offset.
            EXPECT_EQ(got, 0u);
            EXPECT_EQ(PausedCount(mT->ds), 1);
            EXPECT_EQ(mQE->stage, kRunStageResumeNode);
            EXPECT_EQ(mQE->codeAddr, RunProcTrampolineAddr());
            EXPECT_EQ(mQE->savedCode, uInt32(uintptr_t(&mRec)));
            {
                // Taking the element off the queue plays the part of the debugger letting it go
                // on. The block ends the lock before the run procedure is entered again.
                ThMutexLock hold(mT->entry()->dsRights);
                EXPECT_EQ(DeQUnprotected(DSDebug(mT->ds, false)->pausedQ), mQE);
            }
            ExpectContinues(NormalVIRunProc(mT->ds, mQE), kResume);
        }
        if (c.plainProbe) UnHookProbe(mP[0]->vi);
        ThMutexLock hold(mT->entry()->dsRights);
        // Without this the next case would find node 1 already listed and its check of HiliteNode
        // would prove nothing.
        HiliteListRemove(mT->ds, mQE);
    }
}

TEST_F(RunProcStageTest, CustomProbeHoldsTheElementAtStage21) {
    MakeQueue();
    TestVI* custom = MakeVI("Custom", VIOpts{});
    ASSERT_NE(custom, nullptr);
    ASSERT_EQ(HookCustomProbe(custom->vi, mT->dsh, 2, 0), kMgErrNone);
    gRuns = 0;
    qxtest::SeamScope runner(gProbeSeams, &kDeferredRunner);
    // The result 0 means the element gave up its thread. Its stage, trampoline address and record
    // are already set, so whichever thread takes it from the queue enters the run procedure at the
    // right place.
    EXPECT_EQ(Run(kRunStageProbe), 0u);
    EXPECT_EQ(gRuns.load(), 1);
    EXPECT_EQ(gSeenValue.load(), 200);
    EXPECT_EQ(mQE->stage, kRunStageAfterProbe);
    EXPECT_EQ(mQE->codeAddr, RunProcTrampolineAddr());
    EXPECT_EQ(mQE->savedCode, uInt32(uintptr_t(&mRec)));
    EXPECT_EQ(HiliteNode(), -1); // not stepped yet
    // The probe's VI ends on another thread: the element is requeued and
    // enters the run procedure again, which steps and continues.
    std::thread end([&] { ProbeDone(gStarted.load()); });
    end.join();
    EXPECT_TRUE(QEQueuedOn(&mQueue, mQE));
    // The second entry does the step that the wait put off, then continues at the resume offset.
    ExpectContinues(NormalVIRunProc(mT->ds, mQE), kResume);
    EXPECT_EQ(HiliteNode(), kNode);
    UnhookProbeFromDS(custom->vi);
}

TEST_F(RunProcStageTest, EntryAndExitStopsAskTheMainThread) {
    QE* eq = DSEntryQE(mT->ds);
    DSB(mT->ds)->callHasFlags = 1;
    // The bytes that ask for a stop, and what must come of them. For example, stopAtEntry 0x0B is
    // bits 1, 2 and 8; the stop leaves only bit 2. A value of 3 becomes 2 when the stage is
    // entered directly, but 0 when it is reached through the outputs under node debugging.
    struct Case {
        const char* what;
        int32 stage;
        uInt8 stopAtEntry, showPanel, nodeDebug, suspendAtExit;
        uInt32 result;
        uInt8 stopAfter; // stop-at-entry byte after the stage
        uInt8 stateAfter;
        bool posted; // one request for the main thread
    } cases[] = {
        {"entry without a stop goes on", kRunStageEntryChecks, 0, 0, 0, 0, kRunResultContinue, 0, 0, false},
        {"entry stop keeps the bit of value 2", kRunStageEntryChecks, 0x0B, 0, 0, 0, kRunResultYield, 2,
         kQESuspendEntry, true},
        {"show-panel request stops at entry", kRunStageEntryChecks, 0, 1, 0, 0, kRunResultYield, 0, kQESuspendEntry,
         true},
        {"entered at the entry checks, node debugging keeps it", kRunStageEntryChecks, 3, 0, 1, 0, kRunResultYield, 2,
         kQESuspendEntry, true},
        {"through the outputs, node debugging clears it", kRunStageWriteOutputs, 3, 0, 1, 0, kRunResultYield, 0,
         kQESuspendEntry, true},
        {"exit without a request leaves", kRunStageExitChecks, 0, 0, 0, 0, kRunResultLeave, 0, kQESuspendExit, false},
        {"exit with a suspend request stops", kRunStageExitChecks, 0, 0, 0, 1, kRunResultYield, 0, kQESuspendExit,
         true},
        {"exit under node debugging stops", kRunStageExitChecks, 0, 0, 1, 0, kRunResultYield, 0, kQESuspendExit, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Drops requests left by the previous case, so that the pending count below belongs to
        // this one alone.
        ExecDropInternalEvents();
        DSB(mT->ds)->stopAtEntry = c.stopAtEntry;
        DSB(mT->ds)->showPanel = c.showPanel;
        DSB(mT->ds)->nodeDebug = c.nodeDebug;
        DSB(mT->ds)->suspendAtExit = c.suspendAtExit;
        eq->state = 0;
        eq->abortMark = 0;
        eq->stage = uInt8(c.stage);
        EXPECT_EQ(NormalVIRunProc(mT->ds, eq), c.result);
        EXPECT_EQ(DSB(mT->ds)->stopAtEntry, c.stopAfter);
        EXPECT_EQ(eq->state, c.stateAfter);
        EXPECT_EQ(ExecPendingInternalEvents(), c.posted ? 1 : 0);
    }
    // Taken up again after a stop at entry: with a panel the element waits
    // for the main thread and resumes at the code's resume offset; without
    // one the stop is refused (reported through the skipped-call procedure)
    // and the element resets.
    DSLayout* l = DSLayoutOf(mT->ds);
    ASSERT_NE(l, nullptr);
    // What happens when an element stopped at entry is taken up again, depending on whether the VI
    // has a panel and whether showing it was requested.
    struct After {
        const char* what;
        bool panel;
        uInt8 showPanel;
        uInt32 result;
        bool resumeSet;
    } after[] = {
        {"panel without a show request goes on", true, 0, kRunResultContinue, false},
        {"panel with a show request waits to resume", true, 1, kRunResultYield, true},
        {"no panel: reset", false, 1, kRunResultReset, false},
    };
    // The loop puts a made-up value in fpHeap, so the real one is kept and restored before
    // anything else can use it.
    const uInt32 heap = mT->ds->fpHeap;
    for (const After& c : after) {
        SCOPED_TRACE(c.what);
        ExecDropInternalEvents();
        mT->ds->fpHeap = c.panel ? 1u : 0u; // only its presence is read here
        DSB(mT->ds)->showPanel = c.showPanel;
        DSB(mT->ds)->stopAtEntry = 2;
        // Cleared so that a resume address found afterwards was written by this run; only the case
        // that waits for the main thread writes one.
        DSC(mT->ds)->resumeAddr = 0;
        eq->stage = kRunStageSuspendedAtEntry;
        EXPECT_EQ(NormalVIRunProc(mT->ds, eq), c.result);
        EXPECT_EQ(DSC(mT->ds)->resumeAddr, c.resumeSet ? At(l->w[kLayResume]) : 0u);
        EXPECT_EQ(ExecPendingInternalEvents(), c.result == kRunResultContinue ? 0 : 1);
        // With a panel the stop byte keeps its 2; refusing the stop also clears it.
        EXPECT_EQ(DSB(mT->ds)->stopAtEntry, c.panel ? 2 : 0);
    }
    mT->ds->fpHeap = heap;
    ExecDropInternalEvents();
    DSB(mT->ds)->stopAtEntry = DSB(mT->ds)->showPanel = DSB(mT->ds)->nodeDebug = DSB(mT->ds)->suspendAtExit = 0;
    eq->state = 0;
}

TEST_F(RunProcStageTest, BadNodeRecordsAreRefused) {
    const int32 codeSize = DSC(mT->ds)->codeSize;
    // The loop overwrites mRec, so the valid record is kept for the last check.
    const QXNodeRecord good = mRec;
    // Each record has one bad field and is otherwise valid. An offset equal to codeSize is already
    // outside the code. First signal kPNodeCount - 1 with a count of 2 reaches one past the table,
    // and 0x7FFFFFFF + 2 does not fit an int32, so the range check must not rely on that sum.
    struct Case {
        const char* what;
        QXNodeRecord rec;
    } cases[] = {
        {"negative node", {-1, kResume, 0, kAbort, 2, 2, 0}},
        {"node past the table", {kPNodeCount, kResume, 0, kAbort, 2, 2, 0}},
        {"negative resume offset", {kNode, -4, 0, kAbort, 2, 2, 0}},
        {"resume offset past the code", {kNode, codeSize, 0, kAbort, 2, 2, 0}},
        {"abort offset past the code", {kNode, kResume, 0, codeSize + 100, 2, 2, 0}},
        {"signal 0", {kNode, kResume, 0, kAbort, 0, 1, 0}},
        {"negative signal count", {kNode, kResume, 0, kAbort, 2, -1, 0}},
        {"signals past the table", {kNode, kResume, 0, kAbort, kPNodeCount - 1, 2, 0}},
        {"signal range that overflows", {kNode, kResume, 0, kAbort, 0x7FFFFFFF, 2, 0}},
    };
    // This probe would show 200 if a bad record got as far as the probe update, so its empty text
    // below proves that none did.
    ASSERT_EQ(HookProbe(mP[0]->vi, mT->dsh, 2, 0), kMgErrNone);
    for (const Case& c : cases) {
        for (int32 stage : {kRunStageProbe, kRunStageResumeNode, kRunStageAfterProbe, kRunStageNodeStep}) {
            SCOPED_TRACE(std::string(c.what) + " at stage " + std::to_string(stage));
            ReportCapture reports;
            mRec = c.rec;
            // A state that the after-probe stage would change to 1 for a valid record; finding it
            // unchanged shows that the record was checked before the element was touched.
            mQE->state = kQEProbeReleased;
            mQE->codeAddr = 0;
            EXPECT_EQ(Run(stage), 0u);
            // The refused record is let go, so the element cannot come back with it.
            EXPECT_EQ(mQE->savedCode, 0u);
            EXPECT_EQ(mQE->codeAddr, 0u);
            EXPECT_EQ(mQE->state, kQEProbeReleased);
            EXPECT_EQ(reports.Reports().size(), 1u);
            // Only bytes 1 and 3 are compared, the ones a step uses, because the probe hooked
            // above has its own mark in this table.
            for (int32 n = 0; n < kPNodeCount; ++n)
                EXPECT_EQ(Node(n)[1] | (Node(n)[3]), 0) << n;
            EXPECT_EQ(Shown(mP[0]->vi), "");
            EXPECT_EQ(PausedCount(mT->ds), 0);
        }
    }
    // No record at all.
    ReportCapture reports;
    // Set by hand because Run would store the address of mRec.
    mQE->stage = kRunStageNodeStep;
    mQE->savedCode = 0;
    EXPECT_EQ(NormalVIRunProc(mT->ds, mQE), 0u);
    EXPECT_EQ(reports.Count("no node record at stage 22"), 1);
    // The good record still works.
    mRec = good;
    ExpectContinues(Run(kRunStageProbe), kResume);
    EXPECT_EQ(Shown(mP[0]->vi), Int(200));
}

} // namespace
