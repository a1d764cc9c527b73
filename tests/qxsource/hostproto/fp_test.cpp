// The update queue and DCO transfer on fixture VIs whose clumps write
// indicators through the compiled-code callback table (fp_clumps.S): queue
// passes, "FPUpdateRate", kUQSynchronize, compare-before-posting, the write
// modes, flat handles, chart history, corrupt DCO tables, index checks, and
// execution threads writing while the main thread changes observers.

#include "tests/qxsource/hostproto/fp_fixture.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <thread>
#include <vector>

#include "qxsource/hostproto/dcoseams.h"
#include "qxsource/hostproto/fpbindingseams.h"
#include "qxsource/hostproto/rtattrs.h"
#include "tests/support/seam_scope.h"

namespace qxtest {
namespace {

// Drives the update queue and the DCO transfer code from the test thread, except for the stress
// test, which adds writer threads. A write marks the DCO's state and may queue a record; a
// dispatch or a served internal event later carries the value to the display, and the tests read
// flags, queue length and pending events between those steps. VIs come from MakeFPVI and stay with
// the fixture, which disposes of them in TearDown. The seams take plain function pointers, so
// their recorders keep results in file-level variables that a test resets before use.
TEST_F(FPTest, CodeWritesAnIndicatorThroughTheCallbackTable) {
    TestVI* t = MakeFPVI("writer");
    ASSERT_NE(t, nullptr);
    ASSERT_EQ(DCOCount(t->ds), 3);
    attachPanel(t);
    work(t)->writes = 5;
    ASSERT_TRUE(RunToIdle(t));
    ASSERT_EQ(DCOCount(t->ds), 3);
    // Five writes: the first posts, the others find the value not shown yet.
    EXPECT_EQ(FPUpdateQueueLength(t->ds), 0); // the run's pumping processed it
    EXPECT_EQ(displayed(t), 4);
    EXPECT_EQ(state(t, 0)->toDisplay, 0);
    // The two directions are consumed separately: the queue pass cleared toDisplay, while
    // toDataSpace stays set until the data space reads the value below.
    EXPECT_EQ(state(t, 0)->toDataSpace, 1);
    int32 v = -1;
    // Direction 0 reads the transfer slot into v and clears toDataSpace; v starts at -1 so that a
    // call that copies nothing fails the next check.
    EXPECT_EQ(TransferDCOValue(t->ds, 0, &v, 0, nullptr, nullptr), kMgErrNone);
    EXPECT_EQ(v, 4);
    EXPECT_EQ(state(t, 0)->toDataSpace, 0);
}

TEST_F(FPTest, SameValueTwicePostsOnce) {
    TestVI* t = MakeFPVI("same");
    ASSERT_NE(t, nullptr);
    attachPanel(t);
    int32 v = 42;
    // Mode 2 marks the value for both the display and the data space; FPModeTest lists what each
    // mode does.
    ASSERT_EQ(WriteDCOFromDataSpace(t->ds, 0, &v, 2, nullptr, nullptr), kMgErrNone);
    EXPECT_EQ(FPUpdateQueueLength(t->ds), 1);
    // Empties the queue, so a length of 0 after the next write means that it posted nothing.
    FPUpdateQueueDispatch(t->dsh, t->vi, 1);
    EXPECT_EQ(displayed(t), 42);
    // DCO 0 is compared before posting: 42 is already displayed, so no record is queued, whereas
    // 43 below differs and queues one.
    ASSERT_EQ(WriteDCOFromDataSpace(t->ds, 0, &v, 2, nullptr, nullptr), kMgErrNone);
    EXPECT_EQ(FPUpdateQueueLength(t->ds), 0);
    v = 43;
    ASSERT_EQ(WriteDCOFromDataSpace(t->ds, 0, &v, 2, nullptr, nullptr), kMgErrNone);
    EXPECT_EQ(FPUpdateQueueLength(t->ds), 1);
}

TEST_F(FPTest, AWriteNobodyWantsStaysPendingUntilAPanelShowsIt) {
    TestVI* t = MakeFPVI("unwanted");
    ASSERT_NE(t, nullptr);
    int32 v = 1;
    // The update is not lost for want of a panel: postPending records that a post is still owed.
    ASSERT_EQ(QXWriteScalarTransferData(t->ds, 0, &v), kMgErrNone); // no panel: no post
    EXPECT_EQ(state(t, 0)->postPending, 1);
    v = 2;
    ASSERT_EQ(WriteDCOFromDataSpace(t->ds, 0, &v, 2, nullptr, nullptr), kMgErrNone);
    EXPECT_EQ(FPUpdateQueueLength(t->ds), 0);
    EXPECT_EQ(state(t, 0)->postPending, 1);
    attachPanel(t);
    // The three writes carry different values, 1, 2 and 3, so the comparison before posting cannot
    // be what held the earlier ones back; the missing panel is.
    v = 3;
    ASSERT_EQ(WriteDCOFromDataSpace(t->ds, 0, &v, 2, nullptr, nullptr), kMgErrNone);
    // One record for three writes: the owed updates are not queued separately, and posting settles
    // the debt in postPending.
    EXPECT_EQ(FPUpdateQueueLength(t->ds), 1);
    EXPECT_EQ(state(t, 0)->postPending, 0);
}

// A write that no panel, binding or host took leaves its value marked for
// display and its update owed: the next write once a panel wants it posts,
// even of the same value into a DCO compared before posting.
struct OwedRow {
    const char* name;
    uInt8 compareBefore;
};
class FPOwedTest : public FPTest, public ::testing::WithParamInterface<OwedRow> {};

TEST_P(FPOwedTest, AnUpdateNobodyTookIsPostedByTheNextWriteAPanelWants) {
    TestVI* t = MakeFPVI("owed");
    ASSERT_NE(t, nullptr);
    // Replaces the 1 that FillDCOs stored, so the same steps run with and without the comparison.
    DCOEntryAt(t->ds, 0)->compareBefore = GetParam().compareBefore;
    int32 v = 5;
    ASSERT_EQ(WriteDCOFromDataSpace(t->ds, 0, &v, 2, nullptr, nullptr), kMgErrNone);
    EXPECT_EQ(FPUpdateQueueLength(t->ds), 0);
    EXPECT_EQ(state(t, 0)->toDisplay, 1);
    EXPECT_EQ(state(t, 0)->postPending, 1);
    // The same 5 is written all three times. Were equality alone decisive, the compared row would
    // never post; the owed update has to override it.
    ASSERT_EQ(WriteDCOFromDataSpace(t->ds, 0, &v, 2, nullptr, nullptr), kMgErrNone); // still nobody
    EXPECT_EQ(FPUpdateQueueLength(t->ds), 0);
    EXPECT_EQ(state(t, 0)->postPending, 1);
    attachPanel(t);
    ASSERT_EQ(WriteDCOFromDataSpace(t->ds, 0, &v, 2, nullptr, nullptr), kMgErrNone);
    EXPECT_EQ(FPUpdateQueueLength(t->ds), 1);
    EXPECT_EQ(state(t, 0)->postPending, 0);
    // The queue pass, not the post, is what clears toDisplay and makes the value the displayed
    // one.
    FPUpdateQueueDispatch(t->dsh, t->vi, 1);
    EXPECT_EQ(displayed(t), 5);
    EXPECT_EQ(state(t, 0)->toDisplay, 0);
}

INSTANTIATE_TEST_SUITE_P(Owed, FPOwedTest,
                         ::testing::Values(OwedRow{"ComparedBeforePosting", 1}, OwedRow{"NotCompared", 0}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(FPTest, RateZeroKeepsOneEventPerQueue) {
    EXPECT_EQ(FPGetUpdateSettings().updateRate, 0); // from the preference file
    TestVI* t = MakeFPVI("rate0");
    ASSERT_NE(t, nullptr);
    // The same DCO is posted five times: records are not merged, so the length reaches 5, but they
    // share a single internal event, which drains them all when served.
    for (int32 i = 0; i < 5; ++i)
        ASSERT_EQ(FPUpdateQueuePost(t->ds, 0, 0, kUQDCOUpdate), kMgErrNone);
    EXPECT_EQ(FPUpdateQueueLength(t->ds), 5);
    EXPECT_EQ(ExecPendingInternalEvents(), 1);
    // At rate 0 a queue raises its event directly and never goes on the batch list;
    // BatchedUpdatesWaitForTheTimer shows the other path.
    EXPECT_EQ(FPBatchListCount(), 0);
    ExecServeInternalEvents(8);
    EXPECT_EQ(FPUpdateQueueLength(t->ds), 0);
    EXPECT_EQ(ExecPendingInternalEvents(), 0);
}

// Marks DCOs 0..count-1 published and the VI running (a VI publishes its
// values while it runs): each update then reaches the publishing seam, where
// a test watches it. Idle marks the VI idle again.
void PublishAll(TestVI* t, int32 count) {
    for (int32 i = 0; i < count; ++i) {
        QXDCOEntry* e = DCOEntryAt(t->ds, i);
        // A fatal assertion in a helper leaves just the helper, so callers wrap PublishAll in
        // ASSERT_NO_FATAL_FAILURE to stop the test as well.
        ASSERT_NE(e, nullptr) << i;
        e->flags |= kDCOPublishedBits;
    }
    t->vi->eState = kVIStateRunning;
}
// Tests call this last, so that the fixture's disposal finds the VI idle, as MakeFPVI left it.
void Idle(TestVI* t) {
    t->vi->eState = kVIStateIdle;
}

std::vector<int32> gShown;
// Keeps the index alone; the order of the calls is what the test compares.
void RecordShown(QXDataSpaceHeader*, int32 idx) {
    gShown.push_back(idx);
}

TEST_F(FPTest, RecordsAreHandledInPostingOrder) {
    TestVI* t = MakeFPVI("order");
    ASSERT_NE(t, nullptr);
    attachPanel(t);
    gShown.clear();
    // Watched where each record ends: the publishing of its (published) DCO.
    ASSERT_NO_FATAL_FAILURE(PublishAll(t, 3));
    // The fixture copies the table and takes it out in TearDown, so the temporary passed here need
    // not live on.
    UseDCOSeams({RecordShown});
    // Neither sorted nor unique: handling by index would give 0, 0, 1, 2, and merging duplicates
    // would drop the second 0.
    for (int32 idx : {2, 0, 1, 0})
        ASSERT_EQ(FPUpdateQueuePost(t->ds, idx, 0, kUQDCOUpdate), kMgErrNone);
    ExecServeInternalEvents(4);
    EXPECT_EQ(gShown, (std::vector<int32>{2, 0, 1, 0}));
    Idle(t);
}

TEST_F(FPTest, BatchedUpdatesWaitForTheTimer) {
    TestVI* t = MakeFPVI("batched");
    ASSERT_NE(t, nullptr);
    FPUpdateSettings s;
    s.updateRate = 10;
    // Overrides the rate of 0 from the fixture's preferences for this test; TearDown puts default
    // settings back.
    FPSetSettings(s);
    for (int32 i = 0; i < 3; ++i)
        ASSERT_EQ(FPUpdateQueuePost(t->ds, 0, 0, kUQDCOUpdate), kMgErrNone);
    // With a rate above 0 the queue itself goes on the batch list, once for its three records, and
    // no event is raised.
    EXPECT_EQ(FPBatchListCount(), 1);
    EXPECT_EQ(ExecPendingInternalEvents(), 0);
    // Panel updates are not batched.
    ASSERT_EQ(FPUpdateQueuePost(t->ds, 0, 0, kUQPanelUpdate), kMgErrNone);
    // The panel record raises an event at once, although the queue it joins is still waiting on
    // the batch list.
    EXPECT_EQ(ExecPendingInternalEvents(), 1);
    // Runs the batch pass by hand instead of waiting for the timer. It drains all four records,
    // the panel update included, and takes the queue off the list.
    FPProcessPendingUpdateQueues();
    EXPECT_EQ(FPBatchListCount(), 0);
    EXPECT_EQ(FPUpdateQueueLength(t->ds), 0);
}

// The publishing seam of the test below: while the queue is processed, post
// one more record and ask for a nested dispatch.
TestVI* gNested;
int32 gDisplays;
// Runs inside a queue pass. The counter lets just the first call post; without it each handled
// record would queue another and the queue would never empty.
void PostDuringProcessing(QXDataSpaceHeader*, int32) {
    if (gDisplays++ == 0) {
        FPUpdateQueuePost(gNested->ds, 0, 0, kUQDCOUpdate);
        // A dispatch from within a pass must not handle the new record, or this seam would be
        // entered again before its first call returned.
        FPUpdateQueueDispatch(gNested->dsh, gNested->vi, 0);
    }
}

TEST_F(FPTest, RecordsPostedWhileProcessingWaitAPass) {
    TestVI* t = MakeFPVI("nested");
    ASSERT_NE(t, nullptr);
    attachPanel(t);
    gNested = t;
    gDisplays = 0;
    ASSERT_NO_FATAL_FAILURE(PublishAll(t, 1));
    UseDCOSeams({PostDuringProcessing});
    ASSERT_EQ(FPUpdateQueuePost(t->ds, 0, 0, kUQDCOUpdate), kMgErrNone);
    ASSERT_EQ(ExecPendingInternalEvents(), 1);
    // Serves a single event, so the state between the two passes can be checked: one display done,
    // the record posted meanwhile still queued, and one new event to bring it.
    ExecServeInternalEvents(1);
    EXPECT_EQ(gDisplays, 1);
    EXPECT_EQ(FPUpdateQueueLength(t->ds), 1);  // waits for the next pass
    EXPECT_EQ(ExecPendingInternalEvents(), 1); // exactly one more event
    ExecServeInternalEvents(4);
    EXPECT_EQ(gDisplays, 2);
    EXPECT_EQ(FPUpdateQueueLength(t->ds), 0);
    EXPECT_EQ(ExecPendingInternalEvents(), 0);
    Idle(t);
}

// Kind 6 hands a binding's received value to its control, kind 5 ends the
// binding's suppression of republishing, each with the record's control key.
std::vector<std::pair<char, int32>> gBindingCalls;
// Both recorders append to one list, each with its own letter, so the order of calls across the
// two kinds is checked as well.
void RecordTransfer(VIRec*, int32 key) {
    gBindingCalls.push_back({'T', key});
}
void RecordEndSuppress(VIRec*, int32 key) {
    gBindingCalls.push_back({'S', key});
}

TEST_F(FPTest, BindingKindsReachTheirBindingsWithTheControlKey) {
    TestVI* t = MakeFPVI("bindings");
    ASSERT_NE(t, nullptr);
    const FPBindingSeams table = {RecordTransfer, RecordEndSuppress};
    // The table is declared before the scope, so it is destroyed after it and stays valid for as
    // long as the seam can point to it.
    SeamScope<FPBindingSeams> scope(gFPBindingSeams, &table);
    gBindingCalls.clear();
    // The last two rows repeat the kinds as the raw numbers 6 and 5, so a changed constant fails
    // here. The keys vary from 0 to 2 to show that the record's own key is handed on.
    const struct {
        int32 kind;
        int32 key;
        char call;
    } cases[] = {{kUQBindingTransfer, 2, 'T'}, {kUQBindingEndSuppress, 2, 'S'}, {6, 0, 'T'}, {5, 1, 'S'}};
    for (const auto& c : cases)
        ASSERT_EQ(FPUpdateQueuePost(t->ds, c.key, 0, c.kind), kMgErrNone);
    FPUpdateQueueDispatch(t->dsh, t->vi, 1);
    // Fatal on purpose: the loop below indexes gBindingCalls by case and would run past a shorter
    // list.
    ASSERT_EQ(gBindingCalls.size(), std::size(cases));
    for (size_t i = 0; i < std::size(cases); ++i) {
        EXPECT_EQ(gBindingCalls[i].first, cases[i].call) << i;
        EXPECT_EQ(gBindingCalls[i].second, cases[i].key) << i;
    }
}

TEST_F(FPTest, SynchronizeWithoutHostRequeuesAndBadIndicesAreRefused) {
    TestVI* t = MakeFPVI("sync");
    ASSERT_NE(t, nullptr);
    ASSERT_EQ(RQXIsConnected(), 0);
    // Element n of the fixture has index n + 3, so element 1 is index 4, element 2 is 5 and
    // element 3 is 6.
    QE* qe = t->elem(1);            // index 4
    qe->codeAddr = Code(QXF_Count); // harmless should a thread run it
    t->elem(2)->codeAddr = Code(QXF_Count);
    ASSERT_EQ(FPUpdateQueuePost(t->ds, 0, 4, kUQSynchronize), kMgErrNone);
    // An index past 2^31 does not wrap into the element table.
    EXPECT_EQ(QEFromIdx(t->ds, 0x80000003u), nullptr);
    // Posting accepts these indices; they are refused when the record is handled. kTElemCount + 3
    // is the first index past the last element, by the same offset of 3.
    for (int32 bad : {0, -1, kTElemCount + 3, int32(0x80000003)})
        ASSERT_EQ(FPUpdateQueuePost(t->ds, 0, bad, kUQSynchronize), kMgErrNone);
    PrEQ* runQueue = ESysPrEQ(DSA(t->ds)->cachedESys);
    ASSERT_NE(runQueue, nullptr);
    // Posting alone must not requeue the element; without this check the one after the pass would
    // prove little.
    EXPECT_FALSE(QEQueuedOn(runQueue, qe));
    ExecServeInternalEvents(4);
    EXPECT_TRUE(QEQueuedOn(runQueue, qe));
    EXPECT_EQ(FPUpdateQueueLength(t->ds), 0);
    // Without a queue the element is requeued at once.
    QE* other = t->elem(2);
    // The queue's pointer is kept aside and put back below, since the data space still needs its
    // queue when the fixture disposes of it.
    auto* q = reinterpret_cast<FPUpdateQueue*>(uintptr_t(t->ds->fpUpdateQueue));
    t->ds->fpUpdateQueue = 0;
    ASSERT_EQ(FPUpdateQueuePost(t->ds, 0, 5, kUQSynchronize), kMgErrNone);
    EXPECT_TRUE(QEQueuedOn(runQueue, other));
    t->ds->fpUpdateQueue = uInt32(uintptr_t(q));
    // The host's answer requeues once the front-panel side of the host
    // protocol has started, and not before.
    QE* third = t->elem(3);
    third->codeAddr = Code(QXF_Count);
    // Index 6 is the third element. This call arrives before FPHostInit, so it neither requeues
    // nor counts, as the count of 0 below confirms.
    FPHostRequeue(6, t->dsh);
    EXPECT_FALSE(QEQueuedOn(runQueue, third));
    ASSERT_EQ(FPHostInit(), kMgErrNone);
    EXPECT_EQ(FPHostRequeueCount(nullptr), 0);
    FPHostRequeue(6, t->dsh);
    EXPECT_TRUE(QEQueuedOn(runQueue, third));
    FPHostRequeue(int32(0x80000003), t->dsh); // refused
    int32 last = 0;
    // Refused requests count too: after FPHostInit came index 6 and the bad one, giving 2, and the
    // last index is kept as it arrived.
    EXPECT_EQ(FPHostRequeueCount(&last), 2);
    EXPECT_EQ(last, int32(0x80000003));
    FPHostShutdown();
    // Shutting down also takes the host's opcode handler out of the message table.
    EXPECT_EQ(RQXActiveHandler(kOpFPDCOOpFlagsSet), nullptr);
}

// One write of 77 in a given mode and what must follow: whether the slot received it, the two
// direction flags, and whether a record was queued.
struct ModeRow {
    const char* name;
    int32 mode;
    uInt8 alwaysUpdate;
    bool copied;
    uInt8 toDisplay, toDataSpace;
    bool posted;
};
class FPModeTest : public FPTest, public ::testing::WithParamInterface<ModeRow> {};

TEST_P(FPModeTest, WriteDCOFromDataSpace) {
    const ModeRow& r = GetParam();
    TestVI* t = MakeFPVI("mode");
    ASSERT_NE(t, nullptr);
    attachPanel(t);
    // Matters in mode 0, where it decides between no effect at all and the same result as mode 3.
    FPStateOf(t->ds)->alwaysUpdate = r.alwaysUpdate;
    int32 v = 77;
    ASSERT_EQ(WriteDCOFromDataSpace(t->ds, 0, &v, r.mode, nullptr, nullptr), kMgErrNone);
    int32 slot;
    std::memcpy(&slot, DCOSlot(t->ds, DCOEntryAt(t->ds, 0)), 4);
    // MakeFPVI zeroes the data area, so 77 in the slot can come from this write alone.
    EXPECT_EQ(slot == 77, r.copied);
    EXPECT_EQ(state(t, 0)->toDisplay, r.toDisplay);
    EXPECT_EQ(state(t, 0)->toDataSpace, r.toDataSpace);
    EXPECT_EQ(FPUpdateQueueLength(t->ds) == 1, r.posted);
}

// A post goes with toDisplay in each row: mode 1 copies the value and marks it for the data space,
// but queues nothing.
INSTANTIATE_TEST_SUITE_P(Modes, FPModeTest,
                         ::testing::Values(ModeRow{"IndicatorNotForced", 0, 0, false, 0, 0, false},
                                           ModeRow{"IndicatorAlwaysUpdate", 0, 1, true, 1, 0, true},
                                           ModeRow{"FromPanel", 1, 0, true, 0, 1, false},
                                           ModeRow{"BothDirections", 2, 0, true, 1, 1, true},
                                           ModeRow{"ForcedIndicator", 3, 0, true, 1, 0, true}),
                         [](const auto& info) { return std::string(info.param.name); });

// One handle shape and length argument, with the expected error and byte count; a refused write
// must leave the slot without a handle, hence 0 copied.
struct FlatRow {
    const char* name;
    int32 elements;    // dimension size in the handle
    int32 handleExtra; // bytes beyond 4 + 4 x elements
    int32 length;
    MgErr err;
    int32 copied; // bytes in the transfer handle
};
class FPFlatTest : public FPTest, public ::testing::WithParamInterface<FlatRow> {};

TEST_P(FPFlatTest, Lengths) {
    const FlatRow& r = GetParam();
    TestVI* t = MakeFPVI("flat");
    ASSERT_NE(t, nullptr);
    QXDCOEntry* e = DCOEntryAt(t->ds, 1);
    e->flatHeader = 4; // the dimension size
    // DimensionBeyondTheHandle gives 4 + 4000 - 3996 = 8 bytes, a handle far too small for the
    // 1000 elements its first word claims.
    const int32 size = 4 + 4 * r.elements + r.handleExtra;
    UHandle h = DSNewHClr(size);
    ASSERT_NE(h, nullptr);
    std::memcpy(*h, &r.elements, 4);
    // Length 0 takes the whole handle, and bit 31 marks an explicit byte count in the lower bits.
    // Another length is checked against the size worked out from the dimension, header plus count
    // times element size.
    EXPECT_EQ(WriteFlatHandleTransferData(t->ds, 1, h, r.length), r.err);
    UHandle slot;
    std::memcpy(&slot, DCOSlot(t->ds, e), 4);
    EXPECT_EQ(slot ? DSGetHandleSize(slot) : 0, r.copied);
    if (!r.err) {
        UHandle out = nullptr;
        // The read hands out a handle of its own, which is freed here apart from the one in the
        // slot.
        EXPECT_EQ(ReadFlatHandleTransferData(t->ds, 1, &out, r.length), kMgErrNone);
        EXPECT_EQ(out ? DSGetHandleSize(out) : 0, r.copied);
        if (out) DSDisposeHandle(out);
    }
    if (slot) DSDisposeHandle(slot);
    // The slot's handle was just freed, so its pointer is cleared lest the data space keep a stale
    // one.
    std::memset(DCOSlot(t->ds, e), 0, 4);
    DSDisposeHandle(h);
}

// For 3 elements the computed size is 4 + 3 x 4 = 16: the 24-byte handle yields 16 bytes, and a
// length of 12 is refused as too short. 0x80000100 asks for 256 bytes of an 8-byte handle and is
// refused.
INSTANTIATE_TEST_SUITE_P(Flat, FPFlatTest,
                         ::testing::Values(FlatRow{"ZeroTakesTheHandleSize", 3, 2, 0, kMgErrNone, 18},
                                           FlatRow{"Bit31GivesTheLength", 3, 0, int32(0x80000008), kMgErrNone, 8},
                                           FlatRow{"Bit31BeyondTheHandle", 1, 0, int32(0x80000100), kMgErrCorrupt, 0},
                                           FlatRow{"ComputedFromDimensions", 3, 8, 16, kMgErrNone, 16},
                                           FlatRow{"LengthBelowTheCount", 3, 0, 12, kMgErrCorrupt, 0},
                                           FlatRow{"DimensionBeyondTheHandle", 1000, -3996, 16, kMgErrCorrupt, 0}),
                         [](const auto& info) { return std::string(info.param.name); });

// The host connection's chart table: the VI's charts as its data space
// describes them (DCO 2, one slot), a slot index equal to the count changes
// nothing, and a second removal answers 1.
TEST_F(FPTest, ChartTableHoldsAVIsChartsUntilRemoved) {
    TestVI* t = MakeFPVI("charts");
    ASSERT_NE(t, nullptr);
    QXChartTable& table = RQXChartTable();
    UHandle ds = t->vi->mainDS;
    ASSERT_EQ(table.AddVI(t->vi), kMgErrNone);
    int32* slots = nullptr;
    int32 n = 0;
    ASSERT_EQ(table.GetSlots(ds, 2, &slots, &n), kMgErrNone);
    ASSERT_EQ(n, 1);
    ASSERT_NE(slots, nullptr);
    // GetSlots returns a pointer into the table itself, so 7 is planted directly and the effect of
    // ClearSlot shows through the same pointer.
    slots[0] = 7;
    // The chart has one slot, so 1 is the first index past the end and -1 lies before the start.
    for (int32 bad : {1, -1})
        EXPECT_EQ(table.ClearSlot(ds, 2, bad), 1) << bad;
    EXPECT_EQ(slots[0], 7);
    EXPECT_EQ(table.ClearSlot(ds, 2, 0), kMgErrNone);
    EXPECT_EQ(slots[0], 0);
    EXPECT_EQ(table.GetSlots(ds, 1, &slots, &n), 1); // DCO 1 has no chart
    // A failed lookup also resets the caller's pointer, so the address from the earlier call is
    // not left behind.
    EXPECT_EQ(slots, nullptr);
    EXPECT_EQ(table.RemoveVI(t->vi), kMgErrNone);
    EXPECT_EQ(table.RemoveVI(t->vi), 1);
    EXPECT_EQ(table.GetSlots(ds, 2, &slots, &n), 1);
}

TEST_F(FPTest, ChartHistoryWraps) {
    TestVI* t = MakeFPVI("chart");
    ASSERT_NE(t, nullptr);
    QXChartRecord* rec = chartWithRing(t, 4);
    ASSERT_NE(rec, nullptr);
    double v[6] = {1, 2, 3, 4, 5, 6};
    // Appending just buffers the values; UpdateChartHistoryRecord moves them into the ring and
    // empties the buffer.
    ASSERT_EQ(QXChartAppendPending(t->ds, 2, 0, v, 6), kMgErrNone);
    EXPECT_EQ(rec->pendingCount, 6);
    UpdateChartHistoryRecord(t->ds, 2);
    EXPECT_EQ(rec->pendingCount, 0);
    // Six values go into four slots: 5 and 6 overwrite 1 and 2. The total counts all 6, the ring
    // holds 4, and the next write goes to 6 mod 4 = 2.
    EXPECT_EQ(rec->hist.total, 6);
    EXPECT_EQ(rec->hist.held, 4);
    EXPECT_EQ(rec->hist.writeIndex, 2);
    double slot0;
    // The ring starts with its 4-byte capacity, so slot 0 begins at byte 4.
    std::memcpy(&slot0, *rec->hist.ring + 4, 8);
    EXPECT_EQ(slot0, 5.0);
    EXPECT_EQ(QXChartAppendPending(t->ds, 0, 0, v, 1), kMgErrArg); // DCO 0 has no chart
    // The ring from chartWithRing is the test's to free, and the record must not keep its address
    // afterwards.
    DSDisposeHandle(rec->hist.ring);
    rec->hist.ring = nullptr;
}

TEST_F(FPTest, DCOIndicesFromOutsideAreChecked) {
    TestVI* t = MakeFPVI("indices");
    ASSERT_NE(t, nullptr);
    // A snapshot of the whole data space, header included, so a stray write by a refused call
    // shows up wherever it lands.
    const std::vector<uInt8> before(At(t->ds, 0), At(t->ds, kFSize));
    // With three DCOs, 3 is the first index past the table; the largest and the most negative
    // values would reach far outside it if used as offsets.
    for (int32 bad : {-1, 3, 1 << 20, int32(0x80000000)}) {
        EXPECT_EQ(SetDCOModeFlags(t->ds, bad, 0xff, 0), kMgErrArg);
        EXPECT_EQ(SetDCOUpdateMode(t->dsh, bad, 0), kMgErrArg);
        // Returns 0 for "nothing transferred" rather than an error, so a bad index looks like a
        // DCO with nothing pending.
        EXPECT_EQ(TransferDCOIfPending(t->ds, bad), 0);
        EXPECT_EQ(DCOValueArrived(t->ds, bad, 1), kMgErrArg);
        int32 v = 1;
        EXPECT_EQ(WriteDCOFromDataSpace(t->ds, bad, &v, 2, nullptr, nullptr), kMgErrArg);
        EXPECT_EQ(TransferDCOValue(t->ds, bad, &v, 2, nullptr, nullptr), kMgErrArg);
        DCOUpdateOnMainThread(t->ds, bad);
    }
    EXPECT_EQ(std::vector<uInt8>(At(t->ds, 0), At(t->ds, kFSize)), before);
    // The host's kOpFPDCOOpFlagsSet reaches the same check.
    ASSERT_EQ(FPHostInit(), kMgErrNone);
    RQXHandler h = RQXActiveHandler(kOpFPDCOOpFlagsSet);
    ASSERT_NE(h, nullptr);
    RTEmbConnection conn(reinterpret_cast<ConstPStr>("\4host"), 0x7f000001, 1);
    // Each row is the DCO index, the flags to set and the flags to clear; just the last names an
    // existing DCO.
    const int32 words[3][3] = {{-5, 0xff, 0}, {1000, 0xff, 0}, {0, 0x04, 0x01}};
    for (const auto& w : words) {
        std::memcpy(conn.mHeader + 28, w, 12);
        // The handler answers 1 whether or not it refused the index, so the mode flags below have
        // to tell the cases apart.
        EXPECT_EQ(h(&conn, t->dsh), 1);
    }
    EXPECT_EQ(state(t, 0)->modeFlags, 0x04);
    EXPECT_EQ(state(t, 1)->modeFlags, 0);
    FPHostShutdown();
}

TEST_F(FPTest, UpdateModeFollowsRemoteObserversAndTheEmbeddedObserverThePanel) {
    TestVI* t = MakeFPVI("modes");
    ASSERT_NE(t, nullptr);
    RTEmbConnection conn(reinterpret_cast<ConstPStr>("\4peer"), 0x7f000001, 1);
    conn.mState = kConnStateIdle;
    auto* e = new RQXEmbeddedFPObserver(&conn, t->vi);
    ReplacePrimaryFPObserver(t->vi, e);
    // The embedded observer wants updates just while the VI shows a panel: 0 here, 1 once
    // attachPanel has run.
    EXPECT_EQ(e->WantsUpdates(), 0);
    attachPanel(t);
    EXPECT_EQ(e->WantsUpdates(), 1);
    ASSERT_EQ(SetDCOModeFlags(t->ds, 0, kDCOModeNoPost, 0), kMgErrNone);
    ASSERT_EQ(AddRemoteFPObserver(&conn, t->vi, 1, 2, 0, 0), kMgErrNone);
    // With a remote observer present, mode 1 drops kDCOModeNoPost and leaves kDCOModeRemote alone.
    ASSERT_EQ(SetDCOUpdateMode(t->dsh, 0, 1), kMgErrNone);
    EXPECT_EQ(state(t, 0)->modeFlags, kDCOModeRemote);
    ASSERT_EQ(RemoveRemoteFPObserver(t->vi, &conn), 1);
    ASSERT_EQ(SetDCOModeFlags(t->ds, 0, kDCOModeNoPost, 0), kMgErrNone);
    ASSERT_EQ(SetDCOUpdateMode(t->dsh, 0, 1), kMgErrNone); // a local panel keeps bit 0
    EXPECT_EQ(state(t, 0)->modeFlags, kDCOModeNoPost);
    // Mode 0 clears the flag even with the local panel still attached.
    ASSERT_EQ(SetDCOUpdateMode(t->dsh, 0, 0), kMgErrNone);
    EXPECT_EQ(state(t, 0)->modeFlags, 0);
    EXPECT_EQ(TransferDCOIfPending(t->ds, 0), 0);
}

// A clone shares its main data space's queue: its posts name the main data
// space, so disposing the clone leaves neither a stale event nor a stalled queue.
TEST_F(FPTest, AClonePostsUnderItsMainDataSpace) {
    TestVI* t = MakeFPVI("cloned");
    ASSERT_NE(t, nullptr);
    attachPanel(t);
    UHandle ch = NewVIDataSpace(t->vi, nullptr, kFSize - int32(kQXDataSpaceHeaderSize), true);
    ASSERT_NE(ch, nullptr);
    QXDataSpaceHeader* c = DSHeader(ch);
    // Copies the data area but not the header, and does so before ExecInitDataSpace, whose results
    // the copy would otherwise overwrite.
    std::memcpy(At(c, kQXDataSpaceHeaderSize), At(t->ds, kQXDataSpaceHeaderSize), kFSize - kQXDataSpaceHeaderSize);
    ASSERT_EQ(ExecInitDataSpace(c, false), kMgErrNone);
    c->multiThreaded = 1;
    // Shares the main data space's queue. This and the layout offset and size below are set by
    // hand, because the header was not copied, and they must be in place before DCOTableInit.
    c->fpUpdateQueue = t->ds->fpUpdateQueue;
    DSB(c)->layoutOffset = kTLayout;
    DSC(c)->dsSize = kFSize;
    ASSERT_EQ(DCOTableInit(c), kMgErrNone);
    ASSERT_EQ(DCOCount(c), 3);
    ASSERT_EQ(FPUpdateQueuePost(c, 0, 0, kUQDCOUpdate), kMgErrNone);
    EXPECT_EQ(ExecPendingInternalEvents(), 1);
    // Disposes of the clone while its post is still pending; the event must survive, as it names
    // the main data space.
    DisposeDataSpace(ch, false);
    EXPECT_EQ(ExecPendingInternalEvents(), 1); // the main data space's event stays
    ExecServeInternalEvents(4);
    // A queue that still believed its event was pending would raise no new one, so a fresh post is
    // what reveals a stall.
    ASSERT_EQ(FPUpdateQueuePost(t->ds, 0, 0, kUQDCOUpdate), kMgErrNone);
    EXPECT_EQ(ExecPendingInternalEvents(), 1); // not stalled
    ExecServeInternalEvents(4);
    EXPECT_EQ(FPUpdateQueueLength(t->ds), 0);
}

// A clone run at top level takes the panel its VI's main data space shows;
// a run of the main data space itself, or one through a VI reference, moves
// nothing, nor does a main data space without a panel.
TEST_F(FPTest, ATopLevelRunOfACloneTakesTheMainDataSpacesPanel) {
    TestVI* t = MakeFPVI("cloned");
    ASSERT_NE(t, nullptr);
    TestVI* c = CloneFPVI(t);
    TestVI* byRef = CloneFPVI(t);
    ASSERT_TRUE(c && byRef);
    ASSERT_EQ(DSFrontPanel(t->ds), nullptr);
    // First a run with no panel on the main data space: there is nothing to take, and the clone
    // must stay without one.
    ASSERT_TRUE(RunToIdle(c));
    EXPECT_EQ(DSFrontPanel(c->ds), nullptr);
    SetDSFrontPanel(t->ds, &gPanel, true);
    ASSERT_EQ(DSFrontPanel(t->ds), &gPanel);
    ASSERT_TRUE(RunToIdle(t));
    EXPECT_EQ(DSFrontPanel(t->ds), &gPanel);
    ASSERT_EQ(GoVIByRef(byRef->ds), kMgErrNone);
    // GoVIByRef only starts the run, so the test pumps until the VI is idle and the clone's own
    // first element has finished.
    ASSERT_TRUE(PumpUntil([&] { return t->state() == kVIStateIdle && byRef->e1()->state == 0; }));
    EXPECT_EQ(DSFrontPanel(t->ds), &gPanel);
    EXPECT_EQ(DSFrontPanel(byRef->ds), nullptr);
    // The same clone as in the first run, now with a panel to take: the panel moves rather than
    // being shared, and both active flags move with it.
    ASSERT_TRUE(RunToIdle(c));
    EXPECT_EQ(DSFrontPanel(t->ds), nullptr);
    EXPECT_EQ(DSFrontPanel(c->ds), &gPanel);
    EXPECT_EQ(DSB(t->ds)->panelActive1, 0);
    EXPECT_EQ(DSB(t->ds)->panelActive2, 0);
    EXPECT_EQ(DSB(c->ds)->panelActive1, 1);
    EXPECT_EQ(DSB(c->ds)->panelActive2, 1);
}

// breakIt runs inside Finish, after the tables are filled and before InitDSLayout checks them, so
// each row spoils one otherwise valid image.
struct CorruptRow {
    const char* name;
    void (*breakIt)(QXDataSpaceHeader* ds);
};
// Computes the address without going through DCOEntryAt, since the table is not yet set up when a
// row damages it.
QXDCOEntry* E(QXDataSpaceHeader* ds, int32 i) {
    return reinterpret_cast<QXDCOEntry*>(At(ds, kFDCO)) + i;
}
DSLayout* L(QXDataSpaceHeader* ds) {
    return reinterpret_cast<DSLayout*>(At(ds, kTLayout));
}
class FPCorruptTest : public FPTest, public ::testing::WithParamInterface<CorruptRow> {};

TEST_P(FPCorruptTest, TheVIIsRefused) {
    MgErr err = kMgErrNone;
    EXPECT_EQ(MakeFPVI("corrupt", GetParam().breakIt, &err), nullptr);
    EXPECT_NE(err, kMgErrNone);
    // Finish adds the VI to mFP even when the layout is refused, so it can be examined here and is
    // disposed of in TearDown.
    TestVI* t = mFP.back();
    EXPECT_NE(t->vi->viFlags & kVIFlagBrokenCode, 0u);
    EXPECT_EQ(DCOCount(t->ds), 0);
    EXPECT_EQ(FPStateOf(t->ds), nullptr);
    // Nothing reaches the table of a refused VI.
    int32 v = 5;
    // Index 0 is valid for an intact VI; it fails here because the refused one has a DCO count of
    // 0.
    EXPECT_EQ(WriteDCOFromDataSpace(t->ds, 0, &v, 2, nullptr, nullptr), kMgErrArg);
}

// Several rows sit on a boundary: a 32-byte state record at kFSize - 8 starts inside and ends
// outside, and a table at kFSize - 60 has room for one of its three entries. A count of 1 << 26
// times 60 bytes exceeds a signed 32-bit integer, so a size check must not multiply in that width.
INSTANTIATE_TEST_SUITE_P(
    Fields, FPCorruptTest,
    ::testing::Values(CorruptRow{"IndexNotItsPosition", [](QXDataSpaceHeader* ds) { E(ds, 1)->index = 2; }},
                      CorruptRow{"CopyProcedure17", [](QXDataSpaceHeader* ds) { E(ds, 2)->copyProc = 17; }},
                      CorruptRow{"StatePastTheEnd", [](QXDataSpaceHeader* ds) { E(ds, 0)->stateOffset = kFSize - 8; }},
                      CorruptRow{"StateInTheHeader", [](QXDataSpaceHeader* ds) { E(ds, 0)->stateOffset = 100; }},
                      CorruptRow{"ValueOutside", [](QXDataSpaceHeader* ds) { E(ds, 1)->valueOffset = 1 << 30; }},
                      CorruptRow{"SlotOutside", [](QXDataSpaceHeader* ds) { E(ds, 2)->slotOffset = -8; }},
                      CorruptRow{"NegativeSize", [](QXDataSpaceHeader* ds) { E(ds, 0)->size = -4; }},
                      CorruptRow{"HugeSize", [](QXDataSpaceHeader* ds) { E(ds, 0)->size = 0x7ffffff0; }},
                      CorruptRow{"TablePastTheEnd",
                                 [](QXDataSpaceHeader* ds) { L(ds)->w[kLayDCOTable] = kFSize - 60; }},
                      CorruptRow{"CountBeyondTheData", [](QXDataSpaceHeader* ds) { L(ds)->w[kLayDCOCount] = 1 << 26; }},
                      CorruptRow{"NegativeCount", [](QXDataSpaceHeader* ds) { L(ds)->w[kLayDCOCount] = -1; }},
                      CorruptRow{"CopyRoutineOutsideTheCode",
                                 [](QXDataSpaceHeader* ds) {
                                     E(ds, 0)->copyProc = 15;
                                     E(ds, 0)->copyRoutine = 1 << 24;
                                 }},
                      CorruptRow{"ChartRecordOutside",
                                 [](QXDataSpaceHeader* ds) {
                                     int32 off = kFSize;
                                     // Byte 12 of the chart table is the middle word of the first
                                     // chart's description, the offset of its record; kFSize is
                                     // the first offset past the data space.
                                     std::memcpy(At(ds, kFChart + 12), &off, 4);
                                 }},
                      CorruptRow{"ChartOfAMissingDCO",
                                 [](QXDataSpaceHeader* ds) {
                                     int16 dco = 9;
                                     // Byte 4 of the chart table names the first group's DCO; 9 is
                                     // refused because the table has three entries.
                                     std::memcpy(At(ds, kFChart + 4), &dco, 2);
                                 }}),
    [](const auto& info) { return std::string(info.param.name); });

// ---- Execution threads against observer changes ---------------------------------------------------

std::atomic<int32> gOrderFaults{0};
// BatchLocked receives no argument and finds its data space through this, so it must be set before
// the probe is installed.
TestVI* gOrderVI;
#ifndef NDEBUG
// Counts a fault when a thread at the queue lock already holds the batch mutex or a DCO's lock.
// Taken in the opposite order by another thread, those locks could deadlock.
void QueueLocked(QXDataSpaceHeader* ds) {
    if (ThMutexHeldByMe(ExecBatchDCOMutex())) ++gOrderFaults;
    for (int32 i = 0; i < DCOCount(ds); ++i)
        if (ThMutexHeldByMe(DCOStateOf(ds, DCOEntryAt(ds, i))->lock)) ++gOrderFaults;
}
// The batch mutex is to be taken with neither the queue's lock nor a DCO's lock held; together
// with QueueLocked this checks the order from both ends.
void BatchLocked() {
    auto* q = reinterpret_cast<FPUpdateQueue*>(uintptr_t(gOrderVI->ds->fpUpdateQueue));
    if (q && ThMutexHeldByMe(q->lock)) ++gOrderFaults;
    for (int32 i = 0; i < DCOCount(gOrderVI->ds); ++i)
        if (ThMutexHeldByMe(DCOStateOf(gOrderVI->ds, DCOEntryAt(gOrderVI->ds, i))->lock)) ++gOrderFaults;
}
#else
// Optimised builds record no mutex holders: the stress still runs, without the lock-order check.
void QueueLocked(QXDataSpaceHeader*) {}
void BatchLocked() {}
#endif

class FPStressTest : public FPTest {
protected:
    // A rate above 0 sends the writers' updates through the batch list, so the batch mutex is
    // exercised along with the queue and DCO locks.
    std::string Prefs() const override { return "FPUpdateRate=10\n"; }
};

TEST_F(FPStressTest, ExecutionThreadsWriteWhileObserversComeAndGo) {
    TestVI* t = MakeFPVI("stress");
    ASSERT_NE(t, nullptr);
    attachPanel(t);
    gOrderVI = t;
    gOrderFaults = 0;
    FPLockProbe probe{QueueLocked, BatchLocked};
    FPSetLockProbe(&probe);
    RTEmbConnection conn(reinterpret_cast<ConstPStr>("\4peer"), 0x7f000001, 1);
    conn.mState = kConnStateIdle;
    constexpr int32 kThreads = 8, kWrites = 400, kRounds = 200;
    std::atomic<int32> done{0};
    std::vector<std::thread> writers;
    for (int32 w = 0; w < kThreads; ++w) {
        writers.emplace_back([&, w] {
            for (int32 i = 0; i < kWrites; ++i) {
                // Values never repeat across threads: thread 0 writes 0 to 399, thread 7 writes
                // 2800 to 3199, so the comparison before posting rarely suppresses a post.
                int32 v = w * kWrites + i;
                WriteDCOFromDataSpace(t->ds, 0, &v, 2, nullptr, nullptr);
                // Reads the observer state that the main thread keeps changing, as do the two
                // observer queries below.
                SetDCOUpdateMode(t->dsh, 0, 1);
                QXWriteScalarTransferData(t->ds, 0, &v);
                VIHasRemoteObservers(t->vi);
                FPObserverControllerStatus(t->vi);
            }
            ++done;
        });
    }
    // Runs at least 200 rounds and goes on until all eight writers are done, so observers keep
    // coming and going for as long as anyone writes.
    for (int32 r = 0; r < kRounds || done.load() < kThreads; ++r) {
        ASSERT_EQ(AddRemoteFPObserver(&conn, t->vi, r, r, r & 1, 0), kMgErrNone);
        FPProcessPendingUpdateQueues();
        ExecServeInternalEvents(8);
        EXPECT_EQ(RemoveRemoteFPObserver(t->vi, &conn), 1);
        if (r > 100000) break; // bound
    }
    for (auto& th : writers)
        th.join();
    // Writers may have posted after the last round's pass, so one more is needed once they have
    // joined, before the batch list can be expected empty.
    FPProcessPendingUpdateQueues();
    ExecServeInternalEvents(8);
    EXPECT_EQ(gOrderFaults.load(), 0);
    EXPECT_EQ(FPObserverCount(t->vi), 0);
    EXPECT_EQ(FPBatchListCount(), 0);
}

} // namespace
} // namespace qxtest
