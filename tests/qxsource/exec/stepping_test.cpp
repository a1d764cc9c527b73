// Single-stepping: the stop decision over the node-debug flags, the paused
// queue and hilite list, release of paused elements (which then run),
// debug-mode clearing, checks of node numbers and element indexes, and the
// node-debug stages' evaluation.

#include <array>
#include <vector>

#include "qxsource/exec/stepping.h"
#include "qxsource/exec/steppingseams.h"
#include "tests/qxsource/exec/exec_fixture.h"
#include "tests/support/report_capture.h"

// Element code that raises the counter in the VI's data block. Tests wait on that counter to see
// that a released element really ran.
extern "C" void QXT2_Count();

namespace qxtest {
namespace {

struct Posted {
    int32 sub, a, b;
};
// The hooks are lambdas without captures, so they can become plain function pointers but can
// record only into globals. SetUp resets these for each test.
std::vector<Posted> gPosted;
int32 gDeleted = 0, gCleared = 0, gEmptied = 0;
struct Invalidated {
    UHandle caller, callee;
    int32 value;
};
std::vector<Invalidated> gInvalidated; // what the host was asked to redraw

// The entries are matched to the members of StepHostSeams by position, so their order matters. The
// posting hook only observes: the event still goes into the internal queue and is served or
// dropped later.
const StepHostSeams kHooks = {
    [](QXDataSpaceHeader*, QE*, int32) {},
    [](QXDataSpaceHeader*, QE*) { ++gDeleted; },
    [](QXDataSpaceHeader*, QE*, int32) { ++gCleared; },
    [](VIRec*) { ++gEmptied; },
    [](QXDataSpaceHeader*, int32) {},
    [](QXDataSpaceHeader*) { return false; },
    [](int32 sub, QXDataSpaceHeader*, QE*, int32 a, int32 b) {
        gPosted.push_back({sub, a, b});
    },
    [](UHandle caller, UHandle callee, int32 value) {
        gInvalidated.push_back({caller, callee, value});
    },
};

// Valid node numbers are 0 to 7. Each node has four bytes in the debug table.
constexpr int32 kNodes = 8;

// Gives one VI a node-debug table owned by the fixture and replaces the host with recording hooks.
// Tests set a node's flags, call SingleNodeExec through Exec, and then look at three places: the
// paused queue, the hilite list and the posted events. The list and the queue are touched under
// the entry's dsRights mutex.
class SteppingTest : public ExecTest {
protected:
    // The table pointer and the node count are set together, because the count is what bounds an
    // index into the table.
    void SetUp() override {
        ExecTest::SetUp();
        gPosted.clear();
        gInvalidated.clear();
        gDeleted = gCleared = gEmptied = 0;
        gStepHostSeams.Install(&kHooks);
        mT = MakeVI("stepped", {.entry = Code(QXT_Simple)});
        ASSERT_NE(mT, nullptr);
        mTable.fill(0);
        DSC(mT->ds)->nodeDebugTable = mTable.data();
        DSLayoutOf(mT->ds)->w[kLayNodeCount] = kNodes;
    }
    // Takes out the hooks, resets the global debug switch and drops events a test posted but never
    // served, so that none of this reaches the next test.
    void TearDown() override {
        gStepHostSeams.Remove();
        SetNodeDebugGlobal(false);
        ExecDropInternalEvents();
        ExecTest::TearDown();
    }
    // The flags are the last of a node's four bytes: node 2 has its flags at index 11, node 3 at
    // index 15.
    uInt8& Flags(int32 node) { return mTable[4 * node + 3]; }
    // The last argument names the following node, whose flags may receive a mark. The result is 1
    // when the element was parked and 0 when it may go on.
    int32 Exec(QE* qe, int32 when, int32 node) { return SingleNodeExec(qe, when, 0, 0, node, node + 1); }
    TestVI* mT = nullptr;
    std::array<uInt8, 4 * kNodes> mTable{};
};

TEST_F(SteppingTest, StopDecisionOverFlags) {
    // Flags decide together with the time of the call. For example, 0x22 at time 2 parks the
    // element, loses its 0x20 bit and marks the next node with 0x40, whereas 0x08 leaves the same
    // mark without parking. 0x04 stops at time 1 alone and is used up there, and 0x40 is used up
    // at time 0 but survives time 1.
    struct Case {
        uInt8 flags;
        int32 when;
        int32 parked;
        int32 event; // sub-kind posted, 0 none
        int32 a;
        uInt8 after;
        uInt8 nextMark;
        bool listed;
    } cases[] = {
        {0x02, 2, 1, kIEvAddHiliteVI, 0, 0x02, 0, true},
        {0x22, 2, 1, kIEvAddHiliteVI, 0, 0x02, 0x40, true},
        {0x08, 2, 0, 0, 0, 0x08, 0x40, false},
        {0x01, 0, 1, kIEvNodeStop, 0, 0x01, 0, false},
        {0x10, 0, 1, kIEvNodeStop, 0x10, 0x10, 0, false},
        {0x04, 1, 1, kIEvNodeStop, 0x04, 0x00, 0, false},
        {0x04, 0, 0, 0, 0, 0x04, 0, false},
        {0x40, 0, 0, 0, 0, 0x00, 0, false},
        {0x40, 1, 0, 0, 0, 0x40, 0, false},
        {0x02, 0, 1, kIEvAddHiliteVI, 0, 0x02, 0, true},
        {0x00, 1, 0, 0, 0, 0x00, 0, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::Message() << "flags " << int(c.flags) << " when " << c.when);
        mTable.fill(0);
        gPosted.clear();
        // Node 2 is tested with node 3 as its successor, so both flag bytes lie inside the table.
        Flags(2) = c.flags;
        QE* qe = mT->elem(0);
        EXPECT_EQ(Exec(qe, c.when, 2), c.parked);
        EXPECT_EQ(PausedCount(mT->ds), c.parked);
        ASSERT_EQ(gPosted.size(), c.event ? 1u : 0u);
        if (c.event) {
            EXPECT_EQ(gPosted[0].sub, c.event);
            EXPECT_EQ(gPosted[0].a, c.a);
        }
        EXPECT_EQ(Flags(2), c.after);
        EXPECT_EQ(Flags(3), c.nextMark);
        {
            ThMutexLock hold(mT->entry()->dsRights);
            EXPECT_EQ(!HiliteListIsEmpty(mT->ds), c.listed);
            if (c.listed) {
                EXPECT_EQ(HiliteListEntry(qe)->node, 2);
            }
        }
        // Release without queueing (the host owns nothing, the element
        // never ran: it would be scheduled, so take it off first).
        ThMutexAcquire(mT->entry()->dsRights);
        // The next case parks the same element again. An entry left in the queue or the list would
        // spoil its counts, so both are emptied by hand.
        while (DeQUnprotected(DSDebug(mT->ds, false)->pausedQ)) {
        }
        while (HiliteListPop(mT->ds)) {
        }
        ThMutexRelease(mT->entry()->dsRights);
    }
}

TEST_F(SteppingTest, BadCallsAreRefused) {
    ReportCapture reports;
    Flags(1) = 0x02;
    // Flag 0x02 would park the element at time 0 or 2, so the result 0 shows that the time value 3
    // was refused.
    EXPECT_EQ(Exec(mT->elem(0), 3, 1), 0);
    EXPECT_EQ(reports.Count("SingleNodeExec() bad whenCalled value!!"), 1);
    // Node numbers outside the table index nothing.
    EXPECT_EQ(Exec(mT->elem(0), 2, kNodes), 0);
    EXPECT_EQ(Exec(mT->elem(0), 2, -1), 0);
    EXPECT_EQ(Exec(mT->elem(0), 2, 1 << 20), 0);
    EXPECT_EQ(PausedCount(mT->ds), 0);
    EXPECT_EQ(NodeDebugEntry(mT->ds, kNodes), nullptr);
    // Element indexes outside the list (element count + 3 entries).
    ThMutexLock hold(mT->entry()->dsRights);
    // Makes sure the list exists, so the null results below come from the index check and not from
    // a missing list.
    ASSERT_NE(HiliteListGet(mT->ds), nullptr);
    // A copy is changed so that the VI's real element keeps its index.
    QE stray = *mT->elem(0);
    // With kTElemCount + 3 entries the last valid index is kTElemCount + 2, so this is the first
    // one outside.
    stray.index = uInt32(kTElemCount + 3);
    EXPECT_EQ(HiliteListEntry(&stray), nullptr);
    EXPECT_EQ(HiliteListPush(mT->ds, &stray), nullptr);
    // The largest unsigned index would pass a signed upper-bound check as -1, and adding one to it
    // wraps to 0.
    stray.index = 0xFFFFFFFFu;
    EXPECT_EQ(HiliteListRemove(mT->ds, &stray), nullptr);
    EXPECT_FALSE(HiliteListRemoveIndex(mT->ds, 1000));
    EXPECT_FALSE(HiliteListRemoveIndex(mT->ds, uInt32(kTElemCount + 3)));
    EXPECT_TRUE(HiliteListIsEmpty(mT->ds));
}

// Follows one element through a full cycle: parked, released, run, and parked again. The second
// stop matters because a stale list entry or release mark could suppress it.
TEST_F(SteppingTest, ListedOnceReleasedRunsAndListedAgain) {
    QE* qe = mT->elem(1);
    qe->codeAddr = Code(QXT2_Count);
    mT->vi->execFlags |= kExecFlagDebugMode;
    Flags(4) = kNodeStep;
    ASSERT_EQ(Exec(qe, 2, 4), 1);
    {
        ThMutexLock hold(mT->entry()->dsRights);
        ReportCapture reports;
        HiliteEntry* e = HiliteListEntry(qe);
        // A second push returns the existing entry and reports the duplicate. The pops that follow
        // prove there was one entry, since the second pop gives 0, the value for an empty list.
        EXPECT_EQ(HiliteListPush(mT->ds, qe), e);
        EXPECT_EQ(reports.Count("already on hilitelist?"), 1);
        EXPECT_EQ(HiliteListPop(mT->ds), qe->index);
        EXPECT_EQ(HiliteListPop(mT->ds), 0u);
        // Puts the element back, so that the release below finds it listed as it was after the
        // stop.
        HiliteListPush(mT->ds, qe);
    }
    // Threads start only after the element is parked, and the release is then what lets them run
    // it.
    ASSERT_EQ(StartESystemThreads(ESysIndexOf(1, 1)), kMgErrNone);
    ReleasePausedElements(mT->ds);
    // The release is recorded in the first byte of node 4's entry, at index 16, apart from the
    // flags in its last byte.
    EXPECT_EQ(mTable[4 * 4], kNodeReleased);
    EXPECT_EQ(gDeleted, 1);
    EXPECT_EQ(gCleared, 1);
    ASSERT_TRUE(WaitFor([&] { return mT->data()->counter == 1; }));
    EXPECT_EQ(PausedCount(mT->ds), 0);
    {
        ThMutexLock hold(mT->entry()->dsRights);
        EXPECT_TRUE(HiliteListIsEmpty(mT->ds));
    }
    ASSERT_EQ(Exec(qe, 2, 4), 1); // stops and is listed again
    ThMutexLock hold(mT->entry()->dsRights);
    EXPECT_FALSE(HiliteListIsEmpty(mT->ds));
    // Takes the element off the paused queue by hand, since nothing releases it after this second
    // stop.
    DeQUnprotected(DSDebug(mT->ds, false)->pausedQ);
}

// Leaving debug mode removes the stepping stop in both rounds, but the parked element stays parked
// while the VI is being stepped and is released and run otherwise.
TEST_F(SteppingTest, ClearDebugModeKeepsPausedElementsWhileStepping) {
    for (bool stepping : {true, false}) {
        SCOPED_TRACE(stepping);
        QE* qe = mT->elem(2);
        qe->codeAddr = Code(QXT2_Count);
        mT->data()->counter = 0;
        mT->vi->execFlags |= kExecFlagDebugMode | (stepping ? kExecFlagStep : 0);
        // Two flags are set so that the check afterwards can tell clearing the stepping bit from
        // wiping the whole byte.
        Flags(5) = kNodeStep | kNodeStopReport;
        ASSERT_EQ(Exec(qe, 0, 5), 1);
        ASSERT_EQ(StartESystemThreads(ESysIndexOf(1, 1)), kMgErrNone);
        gEmptied = 0;
        ClearDebugMode(mT->vi);
        EXPECT_EQ(mT->vi->execFlags & kExecFlagDebugMode, 0u);
        EXPECT_EQ(Flags(5), kNodeStopReport); // the stepping stop is gone
        EXPECT_EQ(gEmptied, 1);
        if (stepping) {
            EXPECT_EQ(PausedCount(mT->ds), 1);
            ThMutexLock hold(mT->entry()->dsRights);
            EXPECT_FALSE(HiliteListIsEmpty(mT->ds));
            // Nothing released the element in this round, so it is removed here. The second round
            // parks the same element and expects to start clean.
            DeQUnprotected(DSDebug(mT->ds, false)->pausedQ);
            while (HiliteListPop(mT->ds)) {
            }
        } else {
            EXPECT_EQ(PausedCount(mT->ds), 0);
            ASSERT_TRUE(WaitFor([&] { return mT->data()->counter == 1; }));
            ThMutexLock hold(mT->entry()->dsRights);
            EXPECT_TRUE(HiliteListIsEmpty(mT->ds));
        }
        mT->vi->execFlags &= ~kExecFlagStep;
    }
}

// Builds a call by hand: the tested VI's entry is owned by an element of the caller, whose call
// record names the VI, the call flags and node 3. NodeDebugEval follows that chain to reach both
// the call flags and the caller's own node flags.
TEST_F(SteppingTest, NodeDebugEvalFromTheCallFlags) {
    TestVI* caller = MakeVI("stepcaller", {.entry = Code(QXT_Simple)});
    ASSERT_NE(caller, nullptr);
    std::array<uInt8, 4 * kNodes> callerTable{};
    DSC(caller->ds)->nodeDebugTable = callerTable.data();
    DSLayoutOf(caller->ds)->w[kLayNodeCount] = kNodes;
    QE* owner = caller->e1();
    QXCallRecord call{mT->vi, 0, 3};
    owner->callRecord = &call;
    mT->entry()->owner = owner;
    // Flags of 0 leave the panel active, while bit 0x1 alone makes it inactive. Further bits build
    // on 0x1: 0x10000001 gives stop value 3 with the panel shown and active. In the last row
    // 0x00600001 meets caller flag 0x01, which gives stop value 2 and a redraw request.
    struct Case {
        uInt32 w;
        uInt8 callerFlags;
        uInt8 stop, show, active;
        bool invalidate;
    } cases[] = {
        {0x0, 0, 0, 0, 1, false},        {0x1, 0, 0, 0, 0, false},        {0x80000001, 0, 1, 0, 1, false},
        {0x10000001, 0, 3, 1, 1, false}, {0x20000001, 0, 8, 0, 0, false}, {0x00600001, 0x01, 2, 0, 0, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::Message() << std::hex << c.w);
        gPosted.clear();
        call.callFlags = c.w;
        callerTable[4 * 3 + 3] = c.callerFlags;
        // A value no case expects, so that a stop value of 0 must have been written by the call.
        DSB(mT->ds)->stopAtEntry = 0x55;
        EXPECT_EQ(NodeDebugEval(mT->ds), 0);
        EXPECT_EQ(DSB(mT->ds)->stopAtEntry, c.stop);
        EXPECT_EQ(DSB(mT->ds)->showPanel, c.show);
        EXPECT_EQ(DSB(mT->ds)->panelActive1, c.active);
        // This bit is used up by the evaluation. The last row sets it, as 0x00600001 contains
        // 0x200000.
        EXPECT_EQ(call.callFlags & 0x200000u, 0u);
        EXPECT_EQ(!gPosted.empty() && gPosted[0].sub == kIEvDebugInvalidate, c.invalidate);
        if (c.invalidate) {
            EXPECT_EQ(gPosted[0].a, 3);
        }
        // The main thread passes the request on to the host: the data space,
        // its caller's and the caller's node.
        gInvalidated.clear();
        // Serves in batches of up to 16 until nothing is left, so an unwanted second request would
        // show in the size check.
        while (ExecServeInternalEvents(16) > 0) {
        }
        ASSERT_EQ(gInvalidated.size(), c.invalidate ? 1u : 0u);
        if (c.invalidate) {
            // The first handle is that of the evaluated data space, the second that of the VI
            // calling it.
            EXPECT_EQ(gInvalidated[0].caller, UHandle(uintptr_t(mT->ds->dsHandle)));
            EXPECT_EQ(gInvalidated[0].callee, UHandle(uintptr_t(caller->ds->dsHandle)));
            EXPECT_EQ(gInvalidated[0].value, 3);
        }
    }
    // The call record is a local variable, so the links to it are cut before the test returns.
    mT->entry()->owner = nullptr;
    owner->callRecord = nullptr;
}

// A result of 1 lets the caller go on, and 0 means the element was handed over. A set request flag
// is enough to cause the hand-over.
TEST_F(SteppingTest, HiliteCheckHandsTheEntryElementToTheMainThread) {
    EXPECT_EQ(HiliteCheck(mT->ds), 1);
    EXPECT_TRUE(gPosted.empty());
    DSDebug(mT->ds, true)->requestFlags = 1;
    EXPECT_TRUE(NodeDebugPending(mT->ds));
    EXPECT_EQ(HiliteCheck(mT->ds), 0);
    ASSERT_EQ(gPosted.size(), 1u);
    EXPECT_EQ(gPosted[0].sub, kIEvDSRequest);
    // An abort mark wins over the pending request, so an aborted element is not held back.
    mT->entry()->entryQE.abortMark = 1;
    EXPECT_EQ(HiliteCheck(mT->ds), 1);
    mT->entry()->entryQE.abortMark = 0;
    DSDebug(mT->ds, true)->requestFlags = 0;
    // The global switch has the same effect with the request flags back at 0. TearDown turns it
    // off again.
    SetNodeDebugGlobal(true);
    EXPECT_EQ(HiliteCheck(mT->ds), 0);
}

} // namespace
} // namespace qxtest
