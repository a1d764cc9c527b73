// VI execution states: the table of transitions, reservation of a running
// hierarchy and its release, bad-state propagation, hierarchy walks deep
// enough to overflow a small thread stack if they recursed, and walks on
// other threads racing with the main thread's disposal of a VI they reach.

#include <atomic>
#include <chrono>
#include <optional>
#include <thread>
#include <vector>

#include "mgsource/threads/thread.h"
#include "qxsource/app/baseseams.h"
#include "qxsource/exec/vistateseams.h"
#include "qxsource/vi/linkername.h"
#include "qxsource/vi/viopenseams.h"
#include "tests/qxsource/exec/exec_fixture.h"
#include "tests/support/failalloc.h"
#include "tests/support/seam_scope.h"

namespace qxtest {
namespace {

enum class Op { Running, Idle, Bad, Suspended, Retrying, Resuming, Reserve, Unreserve };

struct StateCase {
    const char* name;
    Op op;
    uInt32 from;
    uInt32 to;
};

const StateCase kStates[] = {
    {"RunFromIdle", Op::Running, 1, 2},
    {"RunFromReservedIdle", Op::Running, 5, 6},
    {"RunKeepsSuspendOnCall", Op::Running, 13, 14},
    {"IdleFromRunning", Op::Idle, 2, 1},
    {"IdleFromReservedRunning", Op::Idle, 6, 5},
    {"IdleKeepsSuspendOnCall", Op::Idle, 14, 13},
    {"IdleFromBad", Op::Idle, 0, 1},
    {"Bad", Op::Bad, 6, 0},
    {"Suspended", Op::Suspended, 6, 7},
    {"Retrying", Op::Retrying, 7, 9},
    {"Resuming", Op::Resuming, 7, 12},
    {"ReserveIdle", Op::Reserve, 1, 4},
    {"ReserveRunning", Op::Reserve, 2, 6},
    {"ReserveKeepsSuspended", Op::Reserve, 7, 7},
    {"ReserveRetrying", Op::Reserve, 9, 13},
    {"UnreserveReservedIdle", Op::Unreserve, 5, 1},
    {"UnreserveReserved", Op::Unreserve, 4, 1},
    {"UnreserveRunning", Op::Unreserve, 6, 2},
};

class StateTest : public ExecTest, public ::testing::WithParamInterface<StateCase> {};

TEST_P(StateTest, Transition) {
    const StateCase& c = GetParam();
    VIRec vi;
    vi.viType = kVITypeVI;
    vi.eState = 0xA0 | c.from; // bits above the state are kept
    vi.execFlags = kExecFlagFreeRun;
    static std::vector<uInt32> seen;
    seen.clear();
    static constexpr VIStateSeams kHear{[](VIRec*, uInt32 s) { seen.push_back(s); }};
    std::optional<qxtest::SeamScope<VIStateSeams>> hear(std::in_place, gVIStateSeams, &kHear);
    switch (c.op) {
    case Op::Running:
        SetVIRunning(&vi);
        break;
    case Op::Idle:
        SetVIIdle(&vi);
        break;
    case Op::Bad:
        SetVIBad(&vi);
        break;
    case Op::Suspended:
        SetVISuspended(&vi);
        break;
    case Op::Retrying:
        SetVIRetrying(&vi);
        break;
    case Op::Resuming:
        SetVIResuming(&vi);
        break;
    case Op::Reserve:
        UpdateVIReservation(&vi, false);
        break;
    case Op::Unreserve:
        vi.reservation = 1;
        UnreserveVI(&vi);
        break;
    }
    hear.reset();
    EXPECT_EQ(GetVIEState(&vi), c.to);
    EXPECT_EQ(vi.eState & ~0xFu, 0xA0u);
    // Observers hear of every change (a reservation that keeps the state
    // says nothing).
    if (c.from != c.to || c.op != Op::Reserve) {
        ASSERT_FALSE(seen.empty());
        EXPECT_EQ(seen.back(), c.to);
    } else {
        EXPECT_TRUE(seen.empty());
    }
    if (c.op == Op::Idle || c.op == Op::Bad) {
        EXPECT_EQ(vi.execFlags & kExecFlagFreeRun, 0u);
    }
    if (c.op == Op::Reserve) {
        EXPECT_EQ(vi.reservation, 1);
    }
}

INSTANTIATE_TEST_SUITE_P(States, StateTest, ::testing::ValuesIn(kStates),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(StateWord, TransitionsKeepConcurrentChangesOfTheOtherBits) {
    // One thread runs and idles the VI while another changes the bits above
    // the state in the same word: no change of either is lost.
    VIRec vi;
    vi.eState = 1;
    constexpr int32 kRounds = 20000;
    std::thread other([&] {
        for (int32 i = 0; i < kRounds; ++i)
            std::atomic_ref<uInt32>(vi.eState).fetch_add(0x100);
    });
    for (int32 i = 0; i < kRounds; ++i) {
        SetVIRunning(&vi);
        SetVIIdle(&vi);
    }
    other.join();
    EXPECT_EQ(vi.eState >> 8, uInt32(kRounds));
    EXPECT_EQ(GetVIEState(&vi), kVIStateIdle);
}

class HierarchyTest : public ExecTest {};

TEST_F(HierarchyTest, RunReservesCallersAndSubVIsUntilItEnds) {
    TestVI* caller = MakeVI("caller", {.entry = Code(QXT_Simple)});
    TestVI* top = MakeVI("top", {.entry = Code(QXT_Simple)});
    TestVI* sub = MakeVI("sub", {.execSystem = 255, .start = Code(QXT_SubStart)});
    TestVI* other = MakeVI("other", {.execSystem = 255, .start = Code(QXT_SubStart)});
    ASSERT_TRUE(caller && top && sub && other);
    ASSERT_EQ(VIAddSubVI(caller->vi, top->vi), kMgErrNone);
    ASSERT_EQ(VIAddSubVI(top->vi, sub->vi), kMgErrNone);
    ASSERT_EQ(GoVI(top->ds), kMgErrNone);
    EXPECT_TRUE(AVIIsRunning());
    EXPECT_EQ(top->state(), kVIStateRunning);
    EXPECT_EQ(caller->state(), kVIStateBad);
    EXPECT_TRUE(caller->vi->viFlags & kVIFlagReserved);
    EXPECT_EQ(sub->state(), 4u);
    EXPECT_EQ(sub->vi->reservation, 1);
    // The caller cannot run while its subVI runs at top level.
    EXPECT_EQ(GoVI(caller->ds), kMgErrArg);
    ASSERT_TRUE(PumpUntil([&] { return top->state() == kVIStateIdle && top->e1()->state == 0; }));
    EXPECT_EQ(sub->state(), kVIStateIdle);
    EXPECT_EQ(sub->vi->reservation, 0);
    EXPECT_EQ(caller->state(), kVIStateIdle);
    EXPECT_FALSE(caller->vi->viFlags & kVIFlagReserved);
    EXPECT_FALSE(AVIIsRunning());
    EXPECT_EQ(DSB(top->ds)->reservation, 0);

    // A caller that holds another reserved subVI stays reserved.
    ASSERT_EQ(VIAddSubVI(caller->vi, other->vi), kMgErrNone);
    other->vi->reservation = 1;
    ASSERT_EQ(GoVI(top->ds), kMgErrNone);
    ASSERT_TRUE(PumpUntil([&] { return top->state() == kVIStateIdle && top->e1()->state == 0; }));
    EXPECT_TRUE(caller->vi->viFlags & kVIFlagReserved);
    EXPECT_EQ(caller->state(), kVIStateBad);
    other->vi->reservation = 0;
}

// A call entered or left with debugging: the main thread marks the VI
// suspended on call when its data space asks for it, otherwise ends the
// suspension of its reservation.
TEST_F(HierarchyTest, SuspendStateRequestsAreServedOnTheMainThread) {
    TestVI* sub = MakeVI("suspender", {.entry = Code(QXT_Simple)});
    ASSERT_NE(sub, nullptr);
    struct Case {
        uInt8 suspendAtExit;
        uInt32 from, to;
    } cases[] = {{1, 6, 14}, {1, 1, 9}, {0, 7, 12}, {0, 5, 5}};
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::Message() << c.from << " ask " << int(c.suspendAtExit));
        DSB(sub->ds)->suspendAtExit = c.suspendAtExit;
        SetVIEState(sub->vi, c.from);
        ExecPostInternalEvent(kIEvSuspendState, sub->ds, nullptr, 8, 0);
        while (ExecServeInternalEvents(16) > 0) {
        }
        EXPECT_EQ(sub->state(), c.to);
    }
    DSB(sub->ds)->suspendAtExit = 0;
    SetVIEState(sub->vi, kVIStateIdle);
}

// Events posted while the heap is full (a run's end, a suspension's
// release, from an execution thread), as many as the room the queue keeps
// ahead, are each kept and served: none is lost for want of memory.
TEST_F(HierarchyTest, EventsPostedOnAFullHeapAreKeptAndServed) {
    TestVI* sub = MakeVI("starved", {.entry = Code(QXT_Simple)});
    ASSERT_NE(sub, nullptr);
    // One served with room first: the queue takes its room ahead then.
    ExecPostInternalEvent(kIEvDSRequest, sub->ds, nullptr, 0, 0);
    while (ExecServeInternalEvents(16) > 0) {
    }
    constexpr int32 kPosts = 48;
    {
        qxtest::FailAllocs dry;
        for (int32 i = 0; i < kPosts; i++)
            ExecPostInternalEvent(kIEvDSRequest, sub->ds, nullptr, i, 0);
        // At least (another thread's event may come meanwhile).
        EXPECT_GE(ExecPendingInternalEvents(), kPosts);
    }
    int32 served = 0;
    while (const int32 n = ExecServeInternalEvents(16))
        served += n;
    EXPECT_GE(served, kPosts);
}

// A chain of VIs, each the only subVI of the one before. It disposes of its
// VIs itself: the walks are what is tested here, and the clean-up of every
// VI at the fixture's end would take minutes for twenty thousand of them
// under emulation (each of its rounds walks the whole list of VIs).
struct Chain {
    std::vector<VIRec*> vis;
    std::atomic<bool> walked{false};
    Chain() = default;
    Chain(const Chain&) = delete;
    Chain& operator=(const Chain&) = delete;
    ~Chain() {
        for (VIRec* v : vis)
            DisposeVI(v, true);
    }
};

int32 WalkOnSmallStack(void* arg) {
    auto* chain = static_cast<Chain*>(arg);
    VIRec* leaf = chain->vis.back();
    PropagateVIBad(leaf, true);
    ClearVisitedMarks();
    RTMarkVIHierarchy(chain->vis.front(), true);
    ClearVisitedMarks();
    ReserveCallers(leaf);
    UpdateReservedMarks(leaf);
    PropagateVIBad(leaf, false);
    chain->walked.store(true);
    return 0;
}

TEST_F(HierarchyTest, DeepHierarchiesAreWalkedWithoutRecursion) {
    constexpr int32 kDepth = 20000;
    Chain chain;
    for (int32 i = 0; i < kDepth; ++i) {
        auto* vi = new VIRec;
        vi->viType = kVITypeVI;
        vi->eState = kVIStateIdle;
        InsertVIInList(vi);
        if (i) {
            ASSERT_EQ(VIAddSubVI(chain.vis.back(), vi), kMgErrNone);
        }
        chain.vis.push_back(vi);
    }
    // A thread with the platform's small default stack does the walks.
    ThThread t = nullptr;
    ASSERT_EQ(ThThreadCreate(&t, WalkOnSmallStack, &chain), kMgErrNone);
    // The walks take seconds under emulation on a loaded machine: waited
    // for here (generously), since the removal gives up on a thread after
    // its own time-out.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(5);
    while (!chain.walked.load() && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_TRUE(chain.walked.load());
    ThThreadDestroy(t);
    int32 bad = 0, marked = 0;
    for (VIRec* v : chain.vis) {
        bad += GetVIEState(v) == kVIStateBad ? 1 : 0;
        marked += (v->viFlags & (kVIFlagBadMark | kVIFlagReserved | kVIFlagVisited)) ? 1 : 0;
    }
    EXPECT_EQ(bad, 0);
    EXPECT_EQ(marked, 0);
    // And marked bad all the way up.
    PropagateVIBad(chain.vis.back(), true);
    for (VIRec* v : chain.vis)
        bad += GetVIEState(v) == kVIStateBad ? 1 : 0;
    EXPECT_EQ(bad, kDepth);
}

// A walk on another thread reads a VI's callers under the list's hold and
// acts on them after it; the main thread disposes of one of them in between.
// The disposal waits until the walk has done with the VI, so that the walk
// never reads a freed VI (before, it read the freed caller: ASan reports a
// use after free).
struct WalkRace {
    VIRec* first = nullptr;            // the caller the walk acts on first
    uInt32 waitsBefore = 0;            // QXVIWalkWaits at the start
    std::atomic<bool> inAct{false};    // the walk acts on `first`
    std::atomic<bool> disposed{false}; // the other caller's disposal returned
};

// Holds the walk inside its act on the first caller until the disposal of
// the other one has returned or waits for the walk (bounded all the same).
void HoldWalkInAct(VIRec* vi, int32 kind, int32, void* user) {
    auto* race = static_cast<WalkRace*>(user);
    if (vi != race->first || kind != kVINoteBad) return;
    race->inAct.store(true);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!race->disposed.load() && QXVIWalkWaits() == race->waitsBefore &&
           std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

TEST_F(HierarchyTest, DisposalWaitsForAWalkThatReadTheVIUnderTheListHold) {
    auto make = [] {
        auto* vi = new VIRec;
        vi->viType = kVITypeVI;
        vi->eState = kVIStateIdle;
        InsertVIInList(vi);
        return vi;
    };
    VIRec* sub = make();
    VIRec* first = make();
    VIRec* second = make();
    ASSERT_EQ(VIAddSubVI(first, sub), kMgErrNone);
    ASSERT_EQ(VIAddSubVI(second, sub), kMgErrNone);
    WalkRace race;
    race.first = first;
    race.waitsBefore = QXVIWalkWaits();
    ASSERT_EQ(AddVIStateNoteObserver(HoldWalkInAct, &race), kMgErrNone);
    // Marking sub bad walks up its callers: first, then second.
    std::thread walk([&] { PropagateVIBad(sub, true); });
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!race.inAct.load() && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    ASSERT_TRUE(race.inAct.load());
    DisposeVI(second, true);
    race.disposed.store(true);
    walk.join();
    RemoveVIStateNoteObserver(HoldWalkInAct, &race);
    EXPECT_EQ(QXVIWalkWaits(), race.waitsBefore + 1);
    EXPECT_EQ(GetVIEState(first), kVIStateBad);
    EXPECT_FALSE(IsVIInMemory(second));
    DisposeVI(first, true);
    DisposeVI(sub, true);
}

// A walk never keeps a VI whose disposal has begun, and a disposal does not
// wait for its own thread's walks: their keeps go, and their end does not
// touch the freed VI.
TEST_F(HierarchyTest, WalkKeepsRefuseALeavingVIAndOwnKeepsAreNotWaitedFor) {
    auto* vi = new VIRec;
    vi->viType = kVITypeVI;
    vi->eState = kVIStateIdle;
    InsertVIInList(vi);
    const uInt32 waits = QXVIWalkWaits();
    {
        QXVIWalkPins pins;
        {
            QXVIListHold hold;
            ASSERT_TRUE(pins.Keep(vi));
            ASSERT_TRUE(pins.Keep(vi));
            EXPECT_FALSE(pins.Keep(nullptr));
        }
        EXPECT_EQ(vi->walkKeeps.load(), 2);
        vi->leaving.store(true);
        {
            QXVIListHold hold;
            EXPECT_FALSE(pins.Keep(vi));
        }
        vi->leaving.store(false);
    }
    EXPECT_EQ(vi->walkKeeps.load(), 0);
    {
        QXVIWalkPins pins;
        {
            QXVIListHold hold;
            ASSERT_TRUE(pins.Keep(vi));
        }
        // Disposed of on the thread that keeps it: no wait (nor a hang).
        DisposeVI(vi, true);
        EXPECT_EQ(QXVIWalkWaits(), waits);
    }
}

// A clean-up that an open registered for the end of its VI's run gets the
// VI on the thread that ends the run, while the main thread may dispose of
// the VI: the disposal waits until the procedure has returned (before, the
// procedure read the freed VI: ASan reports a use after free).
struct OpenCleanupRace {
    VIRec* vi = nullptr;
    uInt32 serial = 0;
    uInt32 waitsBefore = 0;
    std::atomic<bool> inProc{false};
    std::atomic<bool> disposed{false};
    std::atomic<VIRec*> given{nullptr};
    std::atomic<uInt32> serialRead{0};
};
OpenCleanupRace* gOpenCleanupRace = nullptr;

// Holds the procedure until the disposal has returned or waits for it
// (bounded all the same), then reads the VI it was given.
void HoldOpenCleanup(void* arg) {
    OpenCleanupRace* race = gOpenCleanupRace;
    auto* vi = static_cast<VIRec*>(arg);
    race->given.store(vi);
    race->inProc.store(true);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!race->disposed.load() && QXVIWalkWaits() == race->waitsBefore &&
           std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    if (vi) race->serialRead.store(vi->serial);
}

TEST_F(HierarchyTest, DisposalWaitsForAnOpensCleanupThatWasGivenTheVI) {
    AppInstallVIOpenExecSeams();
    auto* vi = new VIRec;
    vi->viType = kVITypeVI;
    vi->eState = kVIStateIdle;
    const uChar name[] = "\x0Copenclean.vi";
    LinkerNameFindOrCreate(name, &vi->linkerName);
    ASSERT_NE(vi->linkerName, nullptr);
    LinkerNameAddRef(vi->linkerName);
    InsertVIInList(vi);
    OpenCleanupRace race;
    race.vi = vi;
    race.serial = vi->serial;
    race.waitsBefore = QXVIWalkWaits();
    gOpenCleanupRace = &race;
    ASSERT_EQ(gVIOpenExecSeams.Now().setCleanupByName(vi, &HoldOpenCleanup, kOpenCleanupAtRunEnd), kMgErrNone);
    // The run's end on another thread runs the clean-up procedures.
    std::thread ender([] { RTRunCleanupProcs(nullptr); });
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!race.inProc.load() && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    ASSERT_TRUE(race.inProc.load());
    EXPECT_EQ(race.given.load(), vi);
    DisposeVI(vi, true);
    race.disposed.store(true);
    ender.join();
    gOpenCleanupRace = nullptr;
    AppRemoveVIOpenExecSeams();
    EXPECT_EQ(QXVIWalkWaits(), race.waitsBefore + 1);
    EXPECT_EQ(race.serialRead.load(), race.serial);
    EXPECT_FALSE(IsVIInMemory(vi));
}

// A panel attached to a data space makes both panel-active bytes and the
// debug summary follow it. Without a panel the VI's main data space stays
// active only while something still shows or watches it; moving the panel
// to another data space leaves the first one inactive.
class FrontPanelTest : public ExecTest {};

struct DetachCase {
    const char* name;
    void (*prepare)(TestVI* t);
    uInt8 active;
};

const DetachCase kDetach[] = {
    {"nothing else", [](TestVI*) {}, 0},
    {"panel open", [](TestVI* t) { t->vi->viFlags2 |= kVIFlag2Panel; }, 1},
    {"being debugged", [](TestVI* t) { t->vi->execFlags |= kExecFlagDebugMode; }, 1},
};

TEST_F(FrontPanelTest, PanelActiveBytesFollowTheAttachedPanel) {
    int32 panel = 0;
    for (const DetachCase& c : kDetach) {
        SCOPED_TRACE(c.name);
        TestVI* t = MakeVI(c.name, {.entry = Code(QXT_Simple)});
        ASSERT_NE(t, nullptr);
        SetDSFrontPanel(t->ds, &panel, true);
        EXPECT_EQ(DSB(t->ds)->panelActive1, 1);
        EXPECT_EQ(DSB(t->ds)->panelActive2, 1);
        EXPECT_EQ(DSB(t->ds)->debugBits & 1, 1);
        c.prepare(t);
        SetDSFrontPanel(t->ds, nullptr, false);
        EXPECT_EQ(DSB(t->ds)->panelActive1, c.active);
        EXPECT_EQ(DSB(t->ds)->panelActive2, c.active);
        EXPECT_EQ(DSB(t->ds)->debugBits & 1, c.active);
    }
}

TEST_F(FrontPanelTest, SwapMovesThePanelBetweenDataSpaces) {
    int32 panel = 0;
    TestVI* a = MakeVI("swap a", {.entry = Code(QXT_Simple)});
    TestVI* b = MakeVI("swap b", {.entry = Code(QXT_Simple)});
    ASSERT_TRUE(a && b);
    SetDSFrontPanel(a->ds, &panel, true);
    SwapFrontPanel(&panel, a->ds, b->ds);
    EXPECT_EQ(DSB(a->ds)->panelActive1, 0);
    EXPECT_EQ(DSB(a->ds)->panelActive2, 0);
    EXPECT_EQ(DSB(b->ds)->panelActive1, 1);
    EXPECT_EQ(DSB(b->ds)->panelActive2, 1);
    // Swapping a data space with itself leaves the panel where it is.
    SwapFrontPanel(&panel, b->ds, b->ds);
    EXPECT_EQ(DSB(b->ds)->panelActive1, 1);
    // A missing data space is ignored.
    SetDSFrontPanel(nullptr, &panel, true);
}

} // namespace
} // namespace qxtest
