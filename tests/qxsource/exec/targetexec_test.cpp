// The target execution behaviour: the run command over every execution
// state, flag and mode; an installed override and VIs marked to keep the
// default; free run, abort and pause through the behaviour; the hierarchy
// digest (stability, order, marked subVIs, cycles and diamonds, and a
// digest taken while the calls change on another thread).

#include <atomic>
#include <cstring>
#include <functional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "mgsource/memory/memory.h"
#include "qxsource/exec/targetexec.h"
#include "qxsource/exec/targetexecseams.h"
#include "qxsource/vi/linkername.h"
#include "tests/qxsource/exec/exec_fixture.h"
#include "tests/support/report_capture.h"

namespace qxtest {
namespace {

// Drives the run, free-run, abort and pause commands through seams that the tests control, then
// checks the hierarchy digest on call trees built by hand. The seam lambdas capture nothing, so
// they answer from the one global gSeam, which SetUp resets and the table test resets again for
// its rows. TargetExecTest installs the seams before TargetExecInit and removes them after
// TargetExecExit, so both calls find them in place. CountingBehavior plays an installed override
// whose operations count calls. DigestTest needs no seams; it gives its VIs known ids and compares
// digests while calls are added and removed.
struct SeamState {
    bool host = false;
    bool hostOwns = false;
    int32 remote = 0;
    int32 remoteRuns = 0;
    int32 viRefActive = -1; // -1: the data space does not run through a reference
} gSeam;

// The entries are matched to the members of TargetExecSeams by position alone, so a member added
// or moved there must be followed here.
const TargetExecSeams kSeams = {
    [](QXDataSpaceHeader*, bool claim) -> int32 {
        // A claim turns 0 into 1 but answers the value from before it: the caller that claims a
        // free reference sees 0, the next one sees 1. With -1 nothing is claimed.
        const int32 run = gSeam.viRefActive;
        if (run == 0 && claim) gSeam.viRefActive = 1;
        return run;
    },
    [] { return gSeam.host; },
    [](QXDataSpaceHeader*) { return gSeam.hostOwns; },
    [](int32) {},
    [](VIRec*) { return gSeam.remote; },
    [](VIRec*) { ++gSeam.remoteRuns; },
    [](VIRec*) {},
    [](VIRec*) {},
};

class TargetExecTest : public ExecTest {
protected:
    void SetUp() override {
        ExecTest::SetUp();
        // The global outlives a test, so it goes back to its defaults before the behaviour can ask
        // it anything.
        gSeam = SeamState{};
        gTargetExecSeams.Install(&kSeams);
        ASSERT_EQ(TargetExecInit(), kMgErrNone);
    }
    void TearDown() override {
        TargetExecShutdown();
        TargetExecExit();
        gTargetExecSeams.Remove();
        ExecTest::TearDown();
    }
};

TEST_F(TargetExecTest, RunCommandOverStatesFlagsAndModes) {
    // Each setup is applied in the loop below. kKeepDefaultMode1 and kKeepDefaultHost set the same
    // VI flag and differ only in whether the host seam answers true.
    enum Setup { kPlain, kHostOwns, kRemote, kBlocked, kSubroutine, kKeepDefaultMode1, kKeepDefaultHost };
    // The rows with state 1 show what else decides once the state allows a run. With the
    // keep-default mark and mode 1, for example, the answer is kRunErrBadVI while the host seam
    // says false, and the VI runs (state 2) when it says true. State 7 with the host owning the VI
    // is refused with flag 0 and moves to 9 with flag 1.
    struct Case {
        uInt32 state;
        int32 flag, mode;
        Setup setup;
        MgErr result;
        const char* report; // debug print expected, or null
        uInt32 after;       // state after the command
    } cases[] = {
        {0, 0, 0, kPlain, kRunErrBadVI, nullptr, 0},
        {2, 0, 0, kPlain, kExecErrNotNow, "can not be run. eState=0x2", 2},
        {4, 0, 0, kPlain, kExecErrNotNow, "can not be run. eState=0x4", 4},
        {6, 1, 0, kPlain, kExecErrNotNow, "can not be run. eState=0x6", 6},
        {8, 0, 0, kPlain, kExecErrNotNow, "can not be run. eState=0x8", 8},
        {9, 1, 0, kPlain, kExecErrNotNow, "can not be run. eState=0x9", 9},
        {14, 0, 0, kPlain, kExecErrNotNow, "can not be run. eState=0xE", 14},
        {3, 0, 0, kPlain, kExecErrNotNow, "unknown eState=0x3", 3},
        {12, 0, 0, kPlain, kExecErrNotNow, "unknown eState=0xC", 12},
        {10, 1, 1, kPlain, kExecErrNotNow, "unknown eState=0xA", 10},
        {11, 0, -1, kPlain, kExecErrNotNow, "unknown eState=0xB", 11},
        {15, 1, 0, kPlain, kExecErrNotNow, "unknown eState=0xF", 15},
        {0, 1, 1, kPlain, kRunErrBadVI, nullptr, 0},
        {7, 0, 0, kHostOwns, kExecErrNotNow, nullptr, 7},
        {7, 1, 0, kHostOwns, kMgErrNone, nullptr, 9},
        {1, 0, 0, kRemote, kMgErrNone, nullptr, 1},
        {5, 0, 0, kRemote, kMgErrNone, nullptr, 5},
        {13, 0, 0, kRemote, kMgErrNone, nullptr, 13},
        {1, 0, 0, kBlocked, kExecErrNotNow, nullptr, 1},
        {1, 0, 0, kSubroutine, kRunErrNotRunnable, nullptr, 1},
        {1, 0, 1, kKeepDefaultMode1, kRunErrBadVI, nullptr, 1},
        {1, 0, 1, kKeepDefaultHost, kMgErrNone, nullptr, 2},
        {1, 0, 0, kPlain, kMgErrNone, nullptr, 2},
    };
    int32 i = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::Message() << "state " << c.state << " flag " << c.flag << " setup " << c.setup);
        // A new VI for each row (run0, run1, ...), so no row sees the flags another one has set.
        TestVI* t = MakeVI(("run" + std::to_string(i++)).c_str(), {.entry = Code(QXT_Loop)});
        ASSERT_NE(t, nullptr);
        // With passes at -1 the loop goes on until it is aborted, so a VI that was started is
        // still running when its state is checked.
        t->data()->passes = -1;
        // This also clears remoteRuns, so the count checked below belongs to this row alone.
        gSeam = SeamState{};
        gSeam.hostOwns = c.setup == kHostOwns;
        gSeam.remote = c.setup == kRemote ? 3 : 0;
        gSeam.host = c.setup == kKeepDefaultHost;
        if (c.setup == kBlocked) t->vi->execFlags |= 0x800;
        if (c.setup == kSubroutine) t->vi->viFlags |= kVIFlagSubroutinePriority;
        if (c.setup == kKeepDefaultMode1 || c.setup == kKeepDefaultHost) t->vi->viFlags2 |= kVIFlag2KeepDefaultA;
        // Written straight into the record, past the execution system: for most rows the state is
        // only a claim, with no run behind it.
        t->vi->eState = c.state;
        ReportCapture reports;
        EXPECT_EQ(TargetExecRun(t->ds, c.flag, c.mode), c.result);
        // The text is searched for inside each message, so the words around it may change. A null
        // report leaves the messages of that row unchecked.
        if (c.report) {
            bool seen = false;
            for (const CapturedReport& r : reports.Reports())
                seen = seen || r.message.find(c.report) != std::string::npos;
            EXPECT_TRUE(seen) << c.report;
        }
        EXPECT_EQ(t->state(), c.after);
        // A remote row goes to the remote seam exactly once and keeps its state, since the local
        // VI is not started.
        EXPECT_EQ(gSeam.remoteRuns, c.setup == kRemote ? 1 : 0);
        // The row that begins in state 2 also ends in 2, but nothing runs there. Only a row that
        // went from 1 to 2 has a real run to abort.
        if (c.state == 1 && t->state() == 2) {
            ASSERT_EQ(AbortVI(t->ds, true), kMgErrNone);
            EXPECT_EQ(t->state(), kVIStateIdle);
        }
        // Takes back the state written in by hand, so the fixture later disposes of a VI that
        // counts as idle.
        t->vi->eState = kVIStateIdle;
    }
}

TEST_F(TargetExecTest, RunThroughAVIReference) {
    TestVI* t = MakeVI("viref", {.entry = Code(QXT_Simple)});
    ASSERT_NE(t, nullptr);
    // 1 means that the reference is already running: the command is refused and says so in one
    // report.
    gSeam.viRefActive = 1;
    ReportCapture reports;
    EXPECT_EQ(DoRunCommand(t->ds, 0, 0), kExecErrNotNow);
    EXPECT_EQ(reports.Reports().size(), 1u);
    gSeam.viRefActive = 0;
    // The reference is claimed before the VI type is checked, so the refusal of a probe VI leaves
    // the mark at 1, and the test has to clear it by hand before the next run.
    t->vi->viType = kVITypeProbe;
    EXPECT_EQ(DoRunCommand(t->ds, 0, 0), kRunErrNotRunnable);
    EXPECT_EQ(gSeam.viRefActive, 1); // stays marked
    t->vi->viType = kVITypeVI;
    gSeam.viRefActive = 0;
    EXPECT_EQ(DoRunCommand(t->ds, 0, 0), kMgErrNone);
    EXPECT_TRUE(PumpUntil([&] { return t->data()->counter == 1 && t->state() == kVIStateIdle; }));
}

// base must stay the first member: the operations receive a TargetExecBehavior pointer and cast it
// back to CountingBehavior, which works only while both have the same address.
struct CountingBehavior {
    TargetExecBehavior base;
    int32 runs = 0, freeRuns = 0, aborts = 0;
    // Static because the object is gone by the time the test reads the count.
    static std::atomic<int32> sDeleted;
};
std::atomic<int32> CountingBehavior::sDeleted{0};

extern "C" {
void CBDestroy(TargetExecBehavior* b) {
    ++CountingBehavior::sDeleted;
    delete reinterpret_cast<CountingBehavior*>(b);
}
int32 CBInit(TargetExecBehavior*, int32) {
    return 0;
}
int32 CBShutdown(TargetExecBehavior*) {
    return 0;
}
int32 CBTwo(TargetExecBehavior*, int32, int32) {
    return 0;
}
// 77 differs from the answers the default gives in these tests, so the result alone tells which
// behaviour served the command.
int32 CBRun(TargetExecBehavior* b, QXDataSpaceHeader*, int32, int32) {
    ++reinterpret_cast<CountingBehavior*>(b)->runs;
    return 77;
}
int32 CBFreeRun(TargetExecBehavior* b, VIRec*) {
    ++reinterpret_cast<CountingBehavior*>(b)->freeRuns;
    return 0;
}
int32 CBAbort(TargetExecBehavior* b, VIRec*) {
    ++reinterpret_cast<CountingBehavior*>(b)->aborts;
    return 0;
}
int32 CBThree(TargetExecBehavior*, int32, int32, int32) {
    return 0;
}
int32 CBOne(TargetExecBehavior*, int32) {
    return 0;
}
}
// Filled by position. CBFreeRun stands in two slots, the sixth and the eighth, so freeRuns counts
// calls through either of them.
const TargetExecBehaviorOps kCountingOps = {&CBDestroy, &CBInit,  &CBShutdown, &CBTwo,   &CBRun,
                                            &CBFreeRun, &CBAbort, &CBFreeRun,  &CBThree, &CBOne};

TEST_F(TargetExecTest, OverrideServesUnmarkedVIs) {
    // The behaviour takes over the object with TargetExecSetOverride and destroys it in
    // TargetExecExit, so the counters may be read only until then.
    auto* o = new CountingBehavior{{&kCountingOps}};
    TargetExecSetOverride(&o->base);
    TestVI* plain = MakeVI("plain", {.entry = Code(QXT_Simple)});
    TestVI* marked = MakeVI("marked", {.entry = Code(QXT_Simple)});
    TestVI* marked2 = MakeVI("marked2", {.entry = Code(QXT_Simple)});
    ASSERT_TRUE(plain && marked && marked2);
    marked->vi->viFlags2 |= kVIFlag2KeepDefaultA;
    marked2->vi->viFlags2 |= kVIFlag2KeepDefaultB;
    EXPECT_EQ(TargetExecRun(plain->ds, 0, 0), 77);
    EXPECT_EQ(o->runs, 1);
    // Mode -1 and marked VIs go to the default, which runs them.
    EXPECT_EQ(TargetExecRun(marked->ds, 0, 0), kMgErrNone);
    EXPECT_EQ(TargetExecRun(marked2->ds, 0, 0), kMgErrNone);
    EXPECT_EQ(TargetExecRun(plain->ds, 0, -1), kMgErrNone);
    EXPECT_EQ(o->runs, 1);
    EXPECT_TRUE(PumpUntil([&] {
        return marked->data()->counter == 1 && marked2->data()->counter == 1 && plain->data()->counter == 1 &&
               plain->state() == kVIStateIdle && marked->state() == kVIStateIdle && marked2->state() == kVIStateIdle;
    }));
    // Both calls for plain reach the override, which counts them and starts or stops nothing. The
    // abort of marked goes to the default, so aborts ends at 1 and not 2.
    EXPECT_EQ(TargetExecFreeRun(plain->vi), kMgErrNone);
    EXPECT_EQ(TargetExecAbort(plain->vi), kMgErrNone);
    EXPECT_EQ(TargetExecAbort(marked->vi), kMgErrNone); // default: idle, nothing to abort
    EXPECT_EQ(o->freeRuns, 1);
    EXPECT_EQ(o->aborts, 1);
    CountingBehavior::sDeleted = 0;
    // TearDown calls TargetExecShutdown and TargetExecExit again after this, so both must cope
    // with a behaviour that has already been taken down.
    TargetExecExit();
    EXPECT_EQ(CountingBehavior::sDeleted, 1);
    EXPECT_EQ(TargetExecOverride(), nullptr);
}

TEST_F(TargetExecTest, FreeRunAbortAndPauseThroughTheDefault) {
    TestVI* f = MakeVI("free", {.entry = Code(QXT_Simple)});
    TestVI* t = MakeVI("freeabort", {.entry = Code(QXT_Loop)});
    ASSERT_TRUE(f && t);
    EXPECT_EQ(TargetExecFreeRun(f->vi), kMgErrNone); // idle: free run on and go
    EXPECT_NE(f->vi->execFlags & kExecFlagFreeRun, 0u);
    // This VI adds 1 to its counter per run, so a count above 3 can only come from free run
    // starting it again.
    ASSERT_TRUE(PumpUntil([&] { return f->data()->counter > 3; }));
    EXPECT_EQ(TargetExecFreeRun(f->vi), kMgErrNone); // running: toggled off
    EXPECT_EQ(f->vi->execFlags & kExecFlagFreeRun, 0u);
    ASSERT_TRUE(PumpUntil([&] { return f->state() == kVIStateIdle; }));
    t->data()->passes = -1;
    ASSERT_EQ(TargetExecRun(t->ds, 0, 0), kMgErrNone);
    // Waits until the loop is well under way, so that the abort meets a running VI and not one
    // that is still queued.
    ASSERT_TRUE(WaitFor([&] { return t->data()->counter > 10; }));
    EXPECT_EQ(TargetExecAbort(t->vi), kMgErrNone);
    ASSERT_TRUE(PumpUntil([&] { return t->state() == kVIStateIdle; }));
    EXPECT_EQ(t->data()->aborted, 1);
    // On an idle VI pause only toggles the flag: the first call sets it, the second clears it.
    EXPECT_EQ(TargetExecPause(t->vi), kMgErrNone);
    EXPECT_NE(t->vi->execFlags & kExecFlagPaused, 0u);
    EXPECT_EQ(TargetExecPause(t->vi), kMgErrNone);
    EXPECT_EQ(t->vi->execFlags & kExecFlagPaused, 0u);
}

// ---- Digest ---------------------------------------------------------------------------------

class DigestTest : public ExecTest {
protected:
    // The whole id is filled with the tag, which makes the digests repeatable. The tag also forms
    // the name, so the tests give each VI of a hierarchy its own.
    VIRec* V(uChar tag) {
        TestVI* t = MakeVI(("d" + std::to_string(tag)).c_str(), {.entry = Code(QXT_Simple)});
        if (!t) return nullptr;
        std::memset(t->vi->id, tag, sizeof t->vi->id);
        return t->vi;
    }
    std::string Digest(VIRec* vi, bool skip = false) {
        LStrHandle h = nullptr;
        EXPECT_EQ(BuildVIHierarchyDigest(vi, &h, skip, 0), kMgErrNone);
        if (!h) return "";
        EXPECT_EQ((*h)->cnt, 16);
        // The 4-byte count and the 16 digest bytes take 20; the handle is one byte larger.
        EXPECT_EQ(DSGetHandleSize(reinterpret_cast<UHandle>(h)), 21);
        // The length is passed because the digest is raw bytes and may contain zeros.
        std::string s(reinterpret_cast<const char*>((*h)->str), 16);
        DSDisposeHandle(reinterpret_cast<UHandle>(h));
        return s;
    }
};

TEST_F(DigestTest, StableOrderedAndSkipsMarked) {
    VIRec* top = V(1);
    VIRec* a = V(2);
    VIRec* b = V(3);
    VIRec* c = V(4);
    ASSERT_TRUE(top && a && b && c);
    ASSERT_EQ(VIAddSubVI(top, a), kMgErrNone);
    ASSERT_EQ(VIAddSubVI(top, b), kMgErrNone);
    const std::string d1 = Digest(top);
    EXPECT_EQ(Digest(top), d1);
    // c lies two levels below top, so this shows that a change deep in the hierarchy reaches the
    // digest of its top.
    ASSERT_EQ(VIAddSubVI(a, c), kMgErrNone);
    const std::string d2 = Digest(top);
    EXPECT_NE(d2, d1);
    // Marked subVI a (with c below it) does not count when skipping.
    a->viFlags2 |= kVIFlag2KeepDefaultA;
    EXPECT_EQ(Digest(top, false), d2);
    // Removing a and adding it again turns the order a, b into b, a. The full digest therefore
    // differs from d2, while the skipping one equals that of a top that calls b alone.
    VIRemoveSubVI(top, a);
    const std::string withoutA = Digest(top);
    ASSERT_EQ(VIAddSubVI(top, a), kMgErrNone); // now after b: the order changes
    EXPECT_EQ(Digest(top, true), withoutA);
    EXPECT_NE(Digest(top), d2);
    LStrHandle h = nullptr;
    EXPECT_EQ(BuildVIHierarchyDigest(nullptr, &h, false, 0), kMgErrArg);
    EXPECT_EQ(BuildVIHierarchyDigest(top, nullptr, false, 0), kMgErrArg);
}

// The VI method asks for the digest on its caller's thread while the
// linker adds and removes calls on the main thread: each digest is that of
// one of the hierarchies the changes passed through, never of a list read
// in the middle of a change (the lists grow and shrink, and move in memory,
// as they go).
TEST_F(DigestTest, ADigestTakenWhileCallsChangeIsOfAHierarchyThatWas) {
    constexpr int kSubs = 24;
    constexpr int kRounds = 60; // of the changing thread
    VIRec* top = V(1);
    ASSERT_NE(top, nullptr);
    std::vector<VIRec*> subs;
    for (int i = 0; i < kSubs; ++i) {
        subs.push_back(V(uChar(10 + i)));
        ASSERT_NE(subs.back(), nullptr);
    }
    // One round: every subVI added in turn, then removed in turn; the
    // digests of the hierarchies it passes through.
    auto round = [&](const std::function<void()>& each) {
        for (VIRec* s : subs) {
            VIAddSubVI(top, s);
            each();
        }
        for (VIRec* s : subs) {
            VIRemoveSubVI(top, s);
            each();
        }
    };
    std::set<std::string> were{Digest(top)};
    round([&] { were.insert(Digest(top)); });
    // The empty list gives 1 digest. Adding gives 24 more, for lists of 1 to 24 subVIs. Removing
    // from the front gives 23 new ones, for the last 23 down to the last 1, and then the empty
    // list again: 1 + 24 + 23 = 48.
    ASSERT_EQ(were.size(), size_t(2 * kSubs));
    std::atomic<bool> done{false};
    // No ASSERT may stand between here and the join: it would return with the thread still
    // joinable, which ends the whole program. The thread leaves the set were alone, so the loop
    // below can read it without a lock.
    std::thread linker([&] {
        for (int i = 0; i < kRounds; ++i)
            round([] {});
        done.store(true);
    });
    int taken = 0, strange = 0;
    // Takes at least two digests even when the linker thread finishes first, and at most a
    // million, so that the loop ends in either case.
    for (; taken < 1000000 && (!done.load() || taken < 2); ++taken)
        if (!were.count(Digest(top))) ++strange;
    linker.join();
    EXPECT_EQ(strange, 0) << "of " << taken;
}

TEST_F(DigestTest, CyclesEndAndDiamondsAreCapped) {
    VIRec* a = V(1);
    VIRec* b = V(2);
    ASSERT_TRUE(a && b);
    ASSERT_EQ(VIAddSubVI(a, b), kMgErrNone);
    ASSERT_EQ(VIAddSubVI(b, a), kMgErrNone);
    const std::string cyc = Digest(a);
    EXPECT_EQ(Digest(a), cyc);
    // A chain of 20 diamonds reaches the bottom 2^20 times: capped.
    VIRec* prev = V(10);
    ASSERT_NE(prev, nullptr);
    VIRec* top = prev;
    // Each diamond doubles the number of paths: m is reached 2 times after the first, 4 after the
    // second and 1,048,576 after the twentieth, although the chain has only 61 VIs. The cap must
    // therefore count visits and not distinct VIs.
    for (int32 i = 0; i < 20; ++i) {
        VIRec* l = V(uChar(20 + i));
        VIRec* r = V(uChar(60 + i));
        VIRec* m = V(uChar(100 + i));
        ASSERT_TRUE(l && r && m);
        VIAddSubVI(prev, l);
        VIAddSubVI(prev, r);
        VIAddSubVI(l, m);
        VIAddSubVI(r, m);
        prev = m;
    }
    LStrHandle h = nullptr;
    EXPECT_EQ(BuildVIHierarchyDigest(top, &h, false, 0), kMgErrMemFull);
    // A failed build hands out nothing, so there is no handle to dispose here.
    EXPECT_EQ(h, nullptr);
}

} // namespace
} // namespace qxtest
