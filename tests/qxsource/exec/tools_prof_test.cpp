// The VI profiler: run accounting to exact figures with an injected CPU
// clock, memory figures against the baselines, the switch's edge cases, the
// snapshot's bytes as the host reads them (memory flag on and off), and the
// statistics' lifetime while execution threads charge them and profiling is
// switched on and off.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <string>
#include <thread>
#include <type_traits>
#include <vector>

#include "mgsource/memory/memory.h"
#include "qxapi/memory.h"
#include "qxapi/strings.h"
#include "qxdata/td.h"
#include "qxexec/exec_offsets.inc"
#include "qxsource/base/errcluster.h"
#include "qxsource/exec/profmeasureseams.h"
#include "qxsource/exec/runctl.h"
#include "qxsource/vi/linker.h"
#include "qxsource/vi/viobj.h"
#include "tests/qxsource/exec/tools_fixture.h"
#include "tests/support/report_capture.h"
#include "tests/support/seam_scope.h"

using namespace qxtest;

namespace {

std::atomic<uInt64> gNow{0};
void FakeClock(Time64* out) {
    const uInt64 v = gNow.load();
    out->hi = uInt32(v >> 32);
    out->lo = uInt32(v);
}

std::atomic<uInt32> gSize{1000}, gSecond{10};
void FakeSize(QXDataSpaceHeader*, uInt32* size, uInt32* second) {
    *size = gSize.load();
    *second = gSecond.load();
}

// The wall clock the profiler dates its start and snapshots by: the start
// at 1000, every later reading 2000.
std::atomic<int> gSecondsRead{0};
uInt32 FakeSeconds() {
    return gSecondsRead++ == 0 ? 1000 : 2000;
}

MgErr FailCounting(bool on) {
    return on ? kMgErrGeneric : kMgErrNone;
}

class ProfTest : public ToolsTest {
protected:
    void SetUp() override {
        ToolsTest::SetUp();
        Measure(&ProfMeasureSeams::clock, &FakeClock);
        gNow = 0;
        gSize = 1000;
        gSecond = 10;
    }
    void TearDown() override {
        for (auto& t : mVIs)
            for (int32 i = 0; i < kTElemCount; ++i)
                t->elem(i)->ctx = nullptr;
        SetVIProfileState(kProfOff);
        mMeasures.Restore();
        ToolsTest::TearDown();
    }
    // One of the profiler's measures replaced by the test's (null: the
    // real one again) until the test ends.
    template <class F> void Measure(F ProfMeasureSeams::*entry, std::type_identity_t<F> fn) {
        ProfMeasureSeams m = gProfMeasureSeams.Now();
        m.*entry = fn ? fn : kProfMeasureSeamsLeast.*entry;
        mMeasures.Use(m);
    }
    ProfStatsBlock Block(TestVI* t) {
        ProfStatsBlock b{};
        EXPECT_TRUE(ProfVIBlock(t->ds, &b));
        return b;
    }
    void At(uInt64 t) { gNow = t; }
    // The profiling start dated 1000, the snapshots 2000 (seconds since 1904).
    void FixSeconds() {
        gSecondsRead = 0;
        Measure(&ProfMeasureSeams::seconds, &FakeSeconds);
    }

    ExecContext mFake{}; // a context with the profiling flag, for the item hooks
    SeamOverride<ProfMeasureSeams> mMeasures{gProfMeasureSeams};
};

// Compiled code's profile lists in a fixture VI's data: the block of
// nodes and transfer items goes after the test layout, the layout record
// moves behind it (tables lie before the layout), and the layout set-up
// runs again. The links and block pointers are left as garbage: the set-up
// makes them. Answers InitDSLayout's result.
struct SiteSpec {
    VIRec* callee;
    int32 word;
    int32 byRef;
};
constexpr int32 kProfBlock = kTSize;
constexpr int32 ProfListBytes(int32 nodes, int32 items) {
    return int32(sizeof(ProfListsHeader)) + nodes * int32(sizeof(ProfNode)) + items * int32(sizeof(ProfTransferItem));
}
constexpr int32 kProfExtra = ProfListBytes(4, 2) + int32(sizeof(DSLayout));

void PlaceProfLists(TestVI* t, const std::vector<SiteSpec>& sites, int32 items, int32 blockOffset = kProfBlock) {
    uInt8* base = reinterpret_cast<uInt8*>(t->ds);
    const ProfListsHeader h{int32(sites.size()), items};
    std::memcpy(base + kProfBlock, &h, sizeof h);
    auto* n = reinterpret_cast<ProfNode*>(base + kProfBlock + sizeof h);
    for (size_t i = 0; i < sites.size(); ++i) {
        n[i] = ProfNode{};
        n[i].callee = sites[i].callee;
        n[i].nodeWord = sites[i].word;
        n[i].byRef = sites[i].byRef;
        n[i].next = reinterpret_cast<ProfNode*>(uintptr_t(0x1234));
        n[i].block = reinterpret_cast<ProfStatsBlock*>(uintptr_t(0x5678));
    }
    auto* it = reinterpret_cast<ProfTransferItem*>(n + sites.size());
    for (int32 i = 0; i < items; ++i) {
        it[i] = ProfTransferItem{};
        it[i].calls = 5; // cleared when the statistics are made
        it[i].next = reinterpret_cast<ProfTransferItem*>(uintptr_t(0x9abc));
    }
    const int32 layout = kProfBlock + ProfListBytes(int32(sites.size()), items);
    std::memmove(base + layout, base + DSB(t->ds)->layoutOffset, sizeof(DSLayout));
    reinterpret_cast<DSLayout*>(base + layout)->w[kLayProfLists] = blockOffset;
    DSB(t->ds)->layoutOffset = layout;
    DSB(t->ds)->layoutDone = 0;
}

MgErr GiveProfLists(TestVI* t, const std::vector<SiteSpec>& sites, int32 items) {
    PlaceProfLists(t, sites, items);
    return InitDSLayout(t->ds);
}

ProfNode* NodesOf(TestVI* t) {
    return reinterpret_cast<ProfNode*>(reinterpret_cast<uInt8*>(t->ds) + kProfBlock + sizeof(ProfListsHeader));
}

// The sub-records of the snapshot record named name (false: no record).
bool SnapshotSubs(const std::string& name, std::vector<SnapshotSubInfo>* subs) {
    for (int32 i = 0; i < SnapshotCount(); ++i) {
        std::string n;
        if (SnapshotRecordInfo(i, &n, subs) && n == name) return true;
    }
    return false;
}

TEST_F(ProfTest, RunAccountingWithAnInjectedClockGivesExactFigures) {
    TestVI* t = MakeVI("Acc", VIOpts{});
    ASSERT_NE(t, nullptr);
    ASSERT_EQ(SetVIProfileState(kProfOn), kMgErrNone);
    ASSERT_TRUE(ProfHasStats(t->ds));
    mFake.traceFlags = 1;
    QE* qe = t->elem(0);
    qe->ctx = &mFake;
    // Element 3 runs 100..300 and 450..500 on its own timer, 300..450 in an
    // item without a timer of its own (its second timer).
    At(100);
    ProfTimeSwitch(nullptr, qe);
    At(300);
    EXPECT_EQ(ProfEnterItem(qe, nullptr), 1);
    At(450);
    ProfLeaveItem(qe, nullptr);
    At(500);
    ProfTimeSwitch(qe, nullptr);
    ProfChargeTimer(t->ds, 0, 1000);
    ProfileVIExit(t->ds);
    ProfStatsBlock b = Block(t);
    EXPECT_EQ(b.acc[0], 250u);
    EXPECT_EQ(b.acc[1], 1000u);
    EXPECT_EQ(b.acc[4], 150u);
    EXPECT_EQ(b.acc[5], 1400u);
    EXPECT_EQ(b.acc[6], 0u);
    EXPECT_EQ(b.acc[7], 1400u);
    EXPECT_EQ(b.shortest, 1400u);
    EXPECT_EQ(b.longest, 1400u);
    EXPECT_EQ(b.count, 1);
    // A second, shorter run merges in.
    At(1000);
    ProfTimeSwitch(nullptr, qe);
    At(1100);
    ProfTimeSwitch(qe, nullptr);
    ProfileVIExit(t->ds);
    b = Block(t);
    EXPECT_EQ(b.acc[0], 350u);
    EXPECT_EQ(b.acc[5], 1500u);
    EXPECT_EQ(b.shortest, 100u);
    EXPECT_EQ(b.longest, 1400u);
    EXPECT_EQ(b.count, 2);
    // The item hooks do nothing for a clump without the profiling flag.
    mFake.traceFlags = 0;
    EXPECT_EQ(ProfEnterItem(qe, nullptr), 0);
}

TEST_F(ProfTest, MemoryFiguresAreMeasuredAgainstTheBaselines) {
    TestVI* t = MakeVI("Mem", VIOpts{});
    ASSERT_NE(t, nullptr);
    Measure(&ProfMeasureSeams::size, &FakeSize);
    SetVIProfileMemory(true);
    ASSERT_EQ(SetVIProfileState(kProfOn), kMgErrNone); // baselines 1000 and 10
    gSize = 1300;
    gSecond = 40;
    ProfileVIExit(t->ds);
    ProfStatsBlock b = Block(t);
    EXPECT_EQ(std::vector<uInt32>(b.mem, b.mem + 6), (std::vector<uInt32>{300, 300, 300, 30, 30, 30}));
    gSize = 1100;
    gSecond = 10;
    ProfileVIExit(t->ds);
    b = Block(t);
    // Averages weighted by the run counts; the smaller minimum, the larger maximum.
    EXPECT_EQ(std::vector<uInt32>(b.mem, b.mem + 6), (std::vector<uInt32>{200, 100, 300, 15, 0, 30}));
    // A measure below its baseline is reported and used as it is.
    gSize = 900;
    ProfileVIExit(t->ds);
    b = Block(t);
    EXPECT_EQ(b.mem[1], 100u);
    EXPECT_EQ(b.mem[2], 900u);
    EXPECT_EQ(b.count, 3);
}

TEST_F(ProfTest, SwitchEdgeCases) {
    TestVI* t = MakeVI("Edge", VIOpts{});
    ASSERT_NE(t, nullptr);
    EXPECT_EQ(SetVIProfileState(7), kMgErrArg);
    EXPECT_EQ(GetVIProfileState(), kProfOff);
    ProfileVIExit(t->ds); // no statistics: reported, nothing else
    Measure(&ProfMeasureSeams::counting, &FailCounting);
    EXPECT_EQ(SetVIProfileState(kProfOn), kMgErrGeneric); // the kernel refused thread time counting
    EXPECT_EQ(GetVIProfileState(), kProfOff);
    EXPECT_FALSE(ProfHasStats(t->ds));
    Measure(&ProfMeasureSeams::counting, nullptr);
    ASSERT_EQ(SetVIProfileState(kProfOn), kMgErrNone);
    EXPECT_TRUE(ProfHasStats(t->ds));
    EXPECT_EQ(SetVIProfileState(kProfOn), kMgErrNone); // twice: reported, nothing changes
    EXPECT_TRUE(ProfHasStats(t->ds));
    // A VI loaded while profiling runs gets statistics with its data space;
    // a probe VI does not.
    TestVI* late = MakeVI("Late", VIOpts{});
    VIOpts probe;
    probe.type = kVITypeProbe;
    TestVI* p = MakeVI("Probe", probe);
    ASSERT_TRUE(late && p);
    EXPECT_TRUE(ProfHasStats(late->ds));
    EXPECT_FALSE(ProfHasStats(p->ds));
    ASSERT_EQ(SetVIProfileState(kProfOff), kMgErrNone);
    EXPECT_FALSE(ProfHasStats(t->ds));
    EXPECT_FALSE(ProfHasStats(late->ds));
    EXPECT_EQ(ProfRetiredCount(), 0);
}

TEST_F(ProfTest, CallSitesAndTransfersGoIntoTheCallersTables) {
    TestVI* caller = MakeVI("Caller", VIOpts{});
    TestVI* sub = MakeVI("Sub", VIOpts{});
    ASSERT_TRUE(caller && sub);
    // The caller's diagram: a first node (not accounted), a call of Sub and
    // two call-by-reference sites; one front-panel transfer.
    ProfNode n[4]{};
    n[1].callee = sub->vi;
    n[2].byRef = 1;
    n[2].nodeWord = 77;
    n[3].byRef = 1;
    n[3].nodeWord = 88;
    for (int i = 0; i < 3; ++i)
        n[i].next = &n[i + 1];
    ProfTransferItem item{};
    item.calls = 5; // cleared when the statistics are made
    ProfSetDSLists(caller->ds, &n[0], &item);
    ASSERT_EQ(SetVIProfileState(kProfOn), kMgErrNone);
    for (const ProfNode& x : n)
        ASSERT_NE(x.block, nullptr);
    EXPECT_EQ(item.calls, 0);
    // Sub runs as the caller's callee (the link the execution system sets):
    // its run lands in the calling node's block.
    sub->ds->callerDS = uInt32(uintptr_t(caller->ds));
    ProfChargeTimer(sub->ds, 0, 500);
    ProfileVIExit(sub->ds);
    EXPECT_EQ(n[1].block->acc[7], 500u);
    EXPECT_EQ(n[1].block->count, 1);
    // A call by reference ran 300; a transfer ran 100..300.
    n[2].block->acc[5] = n[2].block->acc[7] = 300;
    n[2].block->shortest = n[2].block->longest = 300;
    n[2].block->count = 1;
    mFake.traceFlags = 1;
    QE* qe = caller->elem(0);
    qe->ctx = &mFake;
    At(100);
    EXPECT_EQ(ProfEnterItem(qe, &item), 1);
    At(300);
    ProfLeaveItem(qe, &item);
    EXPECT_EQ(item.calls, 1);
    ProfileVIExit(caller->ds);
    ProfStatsBlock b = Block(caller);
    EXPECT_EQ(b.acc[6], 500u + 300u + 200u);
    EXPECT_EQ(b.acc[7], 1000u);
    EXPECT_EQ(item.total, 200u);
    EXPECT_EQ(item.timer.acc, 0u);
    EXPECT_EQ(n[1].block->count, 0); // merged blocks are cleared
    ASSERT_EQ(GatherSnapshotData(), kMgErrNone);
    std::vector<SnapshotSubInfo> subs;
    std::string name;
    bool found = false;
    for (int32 i = 0; i < SnapshotCount(); ++i) {
        ASSERT_TRUE(SnapshotRecordInfo(i, &name, &subs));
        if (name != "Caller") continue;
        found = true;
        ASSERT_EQ(subs.size(), 2u);
        EXPECT_EQ(subs[0].kind, 0);
        EXPECT_EQ(subs[0].name, "Sub");
        EXPECT_EQ(subs[1].kind, 1);
        EXPECT_EQ(subs[1].name, "Call By Ref.#1");
        EXPECT_EQ(subs[1].word, 77);
    }
    EXPECT_TRUE(found);
    // The caller unlinks Sub: its entry goes.
    ProfUnlinkUpdate(caller->vi, sub->vi);
    ASSERT_EQ(GatherSnapshotData(), kMgErrNone);
    for (int32 i = 0; i < SnapshotCount(); ++i) {
        ASSERT_TRUE(SnapshotRecordInfo(i, &name, &subs));
        if (name == "Caller") {
            EXPECT_EQ(subs.size(), 1u);
        }
    }
    // Switching off leaves no node pointing at freed blocks.
    ASSERT_EQ(SetVIProfileState(kProfOff), kMgErrNone);
    for (const ProfNode& x : n)
        EXPECT_EQ(x.block, nullptr);
    ProfSetDSLists(caller->ds, nullptr, nullptr);
}

TEST_F(ProfTest, GlobalVIsGetTheFiguresOfTheGlobalsTheirCallersUse) {
    TestVI* a = MakeVI("UserA", VIOpts{});
    TestVI* b = MakeVI("UserB", VIOpts{});
    VIOpts go;
    go.type = kVITypeLinked4;
    TestVI* glob = MakeVI("Glob", go);
    ASSERT_TRUE(a && b && glob);
    // A: a first node, globals 3 and 5 of Glob; B: global 3 of Glob.
    ProfNode na[3]{}, nb[2]{};
    na[1].callee = na[2].callee = nb[1].callee = glob->vi;
    na[1].nodeWord = nb[1].nodeWord = 3;
    na[2].nodeWord = 5;
    na[0].next = &na[1];
    na[1].next = &na[2];
    nb[0].next = &nb[1];
    ProfSetDSLists(a->ds, &na[0], nullptr);
    ProfSetDSLists(b->ds, &nb[0], nullptr);
    ASSERT_EQ(SetVIProfileState(kProfOn), kMgErrNone);
    EXPECT_FALSE(ProfHasStats(glob->ds));
    // Compiled code charges the sites' blocks; the runs' accounting keeps
    // them (a global VI has no subVI entry).
    auto charge = [](ProfNode& n, uInt64 t, int32 count) {
        n.block->acc[5] = n.block->acc[7] = t;
        n.block->shortest = n.block->longest = t;
        n.block->count = count;
    };
    charge(na[1], 100, 1);
    charge(na[2], 200, 2);
    charge(nb[1], 400, 4);
    ProfileVIExit(a->ds);
    ProfileVIExit(b->ds);
    EXPECT_EQ(na[1].block->count, 1);
    ASSERT_EQ(GatherSnapshotData(), kMgErrNone);
    struct Want {
        const char* record;
        std::vector<std::pair<int32, int32>> subs; // word, run count
    };
    const Want wants[] = {{"UserA", {{3, 1}, {5, 2}}}, {"UserB", {{3, 4}}}, {"Glob", {{3, 5}, {5, 2}}}};
    for (const Want& w : wants) {
        bool found = false;
        for (int32 i = 0; i < SnapshotCount(); ++i) {
            std::string name;
            std::vector<SnapshotSubInfo> subs;
            ASSERT_TRUE(SnapshotRecordInfo(i, &name, &subs));
            if (name != w.record) continue;
            found = true;
            ASSERT_EQ(subs.size(), w.subs.size()) << w.record;
            for (size_t k = 0; k < subs.size(); ++k) {
                EXPECT_EQ(subs[k].kind, 2) << w.record;
                EXPECT_EQ(subs[k].name, "Glob") << w.record;
                EXPECT_EQ(subs[k].word, w.subs[k].first) << w.record;
                EXPECT_EQ(subs[k].count, w.subs[k].second) << w.record;
            }
        }
        EXPECT_TRUE(found) << w.record;
    }
    ASSERT_EQ(SetVIProfileState(kProfOff), kMgErrNone);
    ProfSetDSLists(a->ds, nullptr, nullptr);
    ProfSetDSLists(b->ds, nullptr, nullptr);
}

TEST_F(ProfTest, DataSizeStatisticsOfATransfer) {
    ProfTransferItem item{};
    SetVIProfileMemory(true);
    ProfUpdateDataSizeStats(&item, 10, 1); // off: nothing
    EXPECT_EQ(item.sizes.count, 0);
    ASSERT_EQ(SetVIProfileState(kProfOn), kMgErrNone);
    ProfUpdateDataSizeStats(&item, 10, 1);
    ProfUpdateDataSizeStats(&item, 30, 5);
    EXPECT_EQ(item.sizes.count, 2);
    EXPECT_EQ(item.sizes.avg, 20u);
    EXPECT_EQ(item.sizes.min, 10u);
    EXPECT_EQ(item.sizes.max, 30u);
    EXPECT_EQ(item.sizes.avg2, 3u);
    EXPECT_EQ(item.sizes.min2, 1u);
    EXPECT_EQ(item.sizes.max2, 5u);
}

// ---- The snapshot's bytes ----

struct Bytes {
    std::vector<uInt8> b;
    void U32(uInt32 v) {
        for (int i = 3; i >= 0; --i)
            b.push_back(uInt8(v >> (8 * i)));
    }
    void U16(uInt16 v) {
        b.push_back(uInt8(v >> 8));
        b.push_back(uInt8(v));
    }
    void U8(uInt8 v) { b.push_back(v); }
    void F64(double d) {
        uInt64 v;
        std::memcpy(&v, &d, 8);
        for (int i = 7; i >= 0; --i)
            b.push_back(uInt8(v >> (8 * i)));
    }
    void Name(const std::string& s) {
        U32(uInt32(s.size()));
        b.insert(b.end(), s.begin(), s.end());
    }
};

// One VI "Snap" after one run of 2 s charged to its first timer: written by
// hand from the serialised form (start 1000, snapshot 2000).
std::vector<uInt8> GoldenSnapshot(bool memory) {
    Bytes g;
    g.U32(1000);
    g.U32(2000);
    g.U8(memory ? 1 : 0);
    g.U32(1); // records
    g.U16(2); // VI type
    g.Name("Snap");
    const double acc[10] = {0, 2.0, 0, 0, 0, 2.0, 0, 2.0, 2.0, 2.0};
    for (double d : acc)
        g.F64(d);
    if (memory)
        for (uInt32 m : {300u, 300u, 300u, 30u, 30u, 30u})
            g.U32(m);
    g.U32(1);   // runs
    g.F64(2.0); // average own time per run
    g.U32(0);   // sub-records
    return g.b;
}

class SnapshotBytes : public ProfTest, public ::testing::WithParamInterface<bool> {};

TEST_P(SnapshotBytes, WriteSnapshotInTheHostsByteOrder) {
    const bool memory = GetParam();
    TestVI* t = MakeVI("Snap", VIOpts{});
    ASSERT_NE(t, nullptr);
    Measure(&ProfMeasureSeams::size, &FakeSize);
    SetVIProfileMemory(memory);
    FixSeconds();
    ASSERT_EQ(SetVIProfileState(kProfOn), kMgErrNone);
    ProfChargeTimer(t->ds, 0, 20000000); // 2 s in 100-ns units
    gSize = 1300;
    gSecond = 40;
    ProfileVIExit(t->ds);
    ASSERT_EQ(GatherSnapshotData(), kMgErrNone);
    EXPECT_EQ(SnapshotCount(), 1);
    UHandle h = nullptr;
    ASSERT_EQ(WriteSnapshotToHandle(&h, true), kMgErrNone);
    ASSERT_NE(h, nullptr);
    const std::vector<uInt8> got(*h, *h + AZGetHandleSize(h));
    EXPECT_EQ(got, GoldenSnapshot(memory));
    AZDisposeHandle(h);
    // In the engine's own order the same fields, byte-swapped.
    ASSERT_EQ(WriteSnapshotToHandle(&h, false), kMgErrNone);
    uInt32 start = 0;
    std::memcpy(&start, *h, 4);
    EXPECT_EQ(start, 1000u);
    EXPECT_EQ(AZGetHandleSize(h), int32(got.size()));
    AZDisposeHandle(h);
}

INSTANTIATE_TEST_SUITE_P(MemoryFlag, SnapshotBytes, ::testing::Bool());

// A VI "User" that used global 7 of the global VI "Glob" once for 1 s:
// the user's sub-record names the global VI after its word, the global VI's
// own does not (it is the record's name).
TEST_F(ProfTest, GlobalSubRecordsAreWrittenWithTheGlobalsNameOnlyInsideOtherVIs) {
    TestVI* user = MakeVI("User", VIOpts{});
    VIOpts go;
    go.type = kVITypeLinked4;
    TestVI* glob = MakeVI("Glob", go);
    ASSERT_TRUE(user && glob);
    ProfNode n[2]{};
    n[0].next = &n[1];
    n[1].callee = glob->vi;
    n[1].nodeWord = 7;
    ProfSetDSLists(user->ds, &n[0], nullptr);
    FixSeconds();
    ASSERT_EQ(SetVIProfileState(kProfOn), kMgErrNone);
    n[1].block->acc[5] = n[1].block->acc[7] = 10000000; // 1 s
    n[1].block->shortest = n[1].block->longest = 10000000;
    n[1].block->count = 1;
    ASSERT_EQ(GatherSnapshotData(), kMgErrNone);
    ASSERT_EQ(SnapshotCount(), 2);
    auto stats = [](Bytes* g, double t, int32 runs) {
        const double acc[10] = {0, 0, 0, 0, 0, t, 0, t, t, t};
        for (double d : acc)
            g->F64(d);
        g->U32(uInt32(runs));
    };
    Bytes g;
    g.U32(1000);
    g.U32(2000);
    g.U8(0);
    g.U32(2);
    for (int32 i = 0; i < 2; ++i) {
        std::string name;
        ASSERT_TRUE(SnapshotRecordInfo(i, &name, nullptr));
        const bool isGlobal = name == "Glob";
        g.U16(isGlobal ? 4 : 2);
        g.Name(name);
        stats(&g, isGlobal ? 1.0 : 0.0, isGlobal ? 1 : 0); // the user itself never ran
        g.F64(isGlobal ? 1.0 : 0.0);
        g.U32(1);
        g.U16(2);
        stats(&g, 1.0, 1);
        g.F64(1.0);
        g.U32(7);
        if (!isGlobal) g.Name("Glob");
    }
    UHandle h = nullptr;
    ASSERT_EQ(WriteSnapshotToHandle(&h, true), kMgErrNone);
    ASSERT_NE(h, nullptr);
    EXPECT_EQ(std::vector<uInt8>(*h, *h + AZGetHandleSize(h)), g.b);
    AZDisposeHandle(h);
    ASSERT_EQ(SetVIProfileState(kProfOff), kMgErrNone);
    ProfSetDSLists(user->ds, nullptr, nullptr);
}

// ---- Lifetime under load ----

TEST_F(ProfTest, SwitchingOffWhileThreadsChargeNeverFreesStatisticsInUse) {
    Measure(&ProfMeasureSeams::clock, nullptr); // the real thread CPU clock
    TestVI* t[4];
    ExecContext fake[4]{};
    for (int i = 0; i < 4; ++i) {
        t[i] = MakeVI(("Load" + std::to_string(i)).c_str(), VIOpts{});
        ASSERT_NE(t[i], nullptr);
        fake[i].traceFlags = 1;
        t[i]->elem(0)->ctx = &fake[i];
    }
    std::atomic<bool> stop{false};
    std::atomic<int32> loops{0};
    std::vector<std::thread> threads;
    for (int i = 0; i < 4; ++i)
        threads.emplace_back([&, i] {
            QE* qe = t[i]->elem(0);
            ProfStatsBlock b;
            for (int32 n = 0; n < 1000000 && !stop.load(); ++n) {
                ProfTimeSwitch(nullptr, qe);
                ProfEnterItem(qe, nullptr);
                ProfLeaveItem(qe, nullptr);
                ProfTimeSwitch(qe, nullptr);
                ProfChargeTimer(t[i]->ds, 1, 1);
                if (ProfHasStats(t[i]->ds)) ProfileVIExit(t[i]->ds);
                ProfVIBlock(t[i]->ds, &b);
                loops.fetch_add(1);
            }
        });
    // The switching starts once the threads charge.
    for (int32 spin = 0; loops.load() < 4 && spin < 100000000; ++spin)
        std::this_thread::yield();
    for (int32 round = 0; round < 200; ++round) {
        ASSERT_EQ(SetVIProfileState(kProfOn), kMgErrNone);
        ASSERT_EQ(SetVIProfileState(kProfOff), kMgErrNone);
    }
    stop = true;
    for (auto& th : threads)
        th.join();
    EXPECT_GT(loops.load(), 0);
    EXPECT_EQ(ProfRetiredCount(), 0); // every block freed once its last user let go
}

TEST_F(ProfTest, AccumulatorsAreNeverReadHalfWritten) {
    TestVI* t = MakeVI("Wide", VIOpts{});
    ASSERT_NE(t, nullptr);
    ASSERT_EQ(SetVIProfileState(kProfOn), kMgErrNone);
    // Every run adds K to accumulator 2: a figure read whole is a multiple of K.
    constexpr uInt64 K = 0x100000001ull;
    std::atomic<bool> stop{false};
    std::atomic<int32> runs{0};
    std::thread writer([&] {
        for (int32 n = 0; n < 2000000 && !stop.load(); ++n) {
            ProfChargeTimer(t->ds, 1, K);
            ProfileVIExit(t->ds);
            runs.fetch_add(1);
        }
    });
    for (int32 spin = 0; runs.load() < 1 && spin < 100000000; ++spin)
        std::this_thread::yield();
    int32 bad = 0;
    for (int32 n = 0; n < 20000; ++n) {
        const ProfStatsBlock b = Block(t);
        if (b.acc[2] % K != 0 || b.acc[5] % K != 0) ++bad;
    }
    stop = true;
    writer.join();
    EXPECT_EQ(bad, 0);
}

TEST_F(ProfTest, FixtureVIsRunOnExecutionThreadsWhileProfilingToggles) {
    Measure(&ProfMeasureSeams::clock, nullptr);
    TestVI* caller[4];
    TestVI* callee[4];
    for (int i = 0; i < 4; ++i) {
        caller[i] = MakeVI(("caller" + std::to_string(i)).c_str(), {.entry = Code(QXT_CallerEntry)});
        callee[i] = MakeVI(("callee" + std::to_string(i)).c_str(), {.start = Code(QXT_SubStart)});
        ASSERT_TRUE(caller[i] && callee[i]);
        ASSERT_EQ(VIAddSubVI(caller[i]->vi, callee[i]->vi), kMgErrNone);
        caller[i]->data()->subEntry = callee[i]->entry();
    }
    StartThreadsForLoadedVIs(1);
    // Starts the four callers at once and serves the main thread until all
    // of them are idle again.
    auto runAll = [&] {
        for (int i = 0; i < 4; ++i)
            if (GoVI(caller[i]->ds) != kMgErrNone) return false;
        return PumpUntil([&] {
            for (int i = 0; i < 4; ++i)
                if (caller[i]->state() != kVIStateIdle || caller[i]->e1()->state != 0) return false;
            return true;
        });
    };
    for (int32 round = 0; round < 20; ++round) {
        ASSERT_EQ(SetVIProfileState(round % 2 ? kProfOff : kProfOn), kMgErrNone);
        ASSERT_TRUE(runAll());
    }
    for (int i = 0; i < 4; ++i)
        EXPECT_EQ(callee[i]->data()->counter, 20);
    // The callees' runs were accounted while profiling was on.
    ASSERT_EQ(SetVIProfileState(kProfOn), kMgErrNone);
    ASSERT_TRUE(runAll());
    for (int i = 0; i < 4; ++i)
        EXPECT_EQ(Block(callee[i]).count, 1) << i;
}

// The offsets fixture assembly reads are generated from the same records.
TEST(ProfLayout, GeneratedAssemblerOffsetsMatchTheRecords) {
    EXPECT_EQ(QX_PN_BLOCK, 0);
    EXPECT_EQ(QX_PN_CALLEE, 4);
    EXPECT_EQ(QX_PN_NEXT, 8);
    EXPECT_EQ(QX_PN_WORD, 12);
    EXPECT_EQ(QX_PN_BYREF, 16);
    EXPECT_EQ(QX_PN_SIZE, int(sizeof(ProfNode)));
    EXPECT_EQ(QX_PTI_TOTAL, 16);
    EXPECT_EQ(QX_PTI_CALLS, 24);
    EXPECT_EQ(QX_PTI_NEXT, 56);
    EXPECT_EQ(QX_PSB_SIZE, 108);
    EXPECT_EQ(QX_EC_CODE, kErrClusterCode);
    EXPECT_EQ(QX_EC_SOURCE, 5);
    EXPECT_EQ(QX_EC_SIZE, 9);
}

} // namespace

// ---- The lists the layout set-up hands over, on real execution threads ----

namespace {

// What a compiled front-panel transfer does on the execution thread: the
// transfer site is entered, 300 units of CPU time pass, it is left.
ProfTransferItem* gHookItem = nullptr;
void TransferHook(QE* qe) {
    EXPECT_EQ(ProfEnterItem(qe, gHookItem), 1);
    gNow += 300;
    ProfLeaveItem(qe, gHookItem);
}

int CountContaining(const ReportCapture& reports, const std::string& text) {
    int n = 0;
    for (const CapturedReport& r : reports.Reports())
        n += r.message.find(text) != std::string::npos;
    return n;
}

TEST_F(ProfTest, LayoutSetUpHandsOverTheListsThatRealRunsCharge) {
    TestVI* caller = MakeVI("Caller", {.entry = Code(QXT_CallerEntry), .extraBytes = kProfExtra});
    TestVI* callee = MakeVI("Callee", {.start = Code(QXT_SubStart), .extraBytes = kProfExtra});
    ASSERT_TRUE(caller && callee);
    AddCallerLink(caller->vi, callee->vi, false);
    caller->data()->subEntry = callee->entry();
    // Caller: a first node (never accounted), the call of Callee, a call by
    // reference. Callee: one front-panel transfer site.
    ASSERT_EQ(GiveProfLists(caller, {{nullptr, 0, 0}, {callee->vi, 0, 0}, {nullptr, 77, 1}}, 0), kMgErrNone);
    ASSERT_EQ(GiveProfLists(callee, {}, 1), kMgErrNone);
    ProfNode* n = NodesOf(caller);
    EXPECT_EQ(n[0].next, &n[1]);
    EXPECT_EQ(n[1].next, &n[2]);
    EXPECT_EQ(n[2].next, nullptr);
    auto* item = reinterpret_cast<ProfTransferItem*>(NodesOf(callee));
    EXPECT_EQ(item->next, nullptr);
    gHookItem = item;
    callee->data()->hook = &TransferHook;
    StartThreadsForLoadedVIs(1);
    At(1000);
    ASSERT_EQ(SetVIProfileState(kProfOn), kMgErrNone);
    for (int i = 0; i < 3; ++i)
        ASSERT_NE(n[i].block, nullptr) << i;
    EXPECT_EQ(item->calls, 0);
    for (int32 run = 0; run < 2; ++run)
        ASSERT_TRUE(RunToIdle(caller));
    EXPECT_EQ(callee->data()->counter, 2);
    // The callee's runs accounted the transfer site ...
    EXPECT_EQ(item->calls, 2);
    EXPECT_EQ(item->total, 600u);
    const ProfStatsBlock cb = Block(callee);
    EXPECT_EQ(cb.count, 2);
    EXPECT_EQ(cb.acc[6], 600u);
    EXPECT_EQ(cb.acc[7], cb.acc[5] + 600u);
    // ... and charged the caller's node that calls it.
    EXPECT_EQ(n[1].block->count, 2);
    EXPECT_EQ(n[1].block->acc[7], cb.acc[7]);
    EXPECT_EQ(n[2].block->count, 0);
    // The caller's own run end carries the node into its subVI table.
    ProfileVIExit(caller->ds);
    EXPECT_EQ(Block(caller).acc[6], cb.acc[7]);
    EXPECT_EQ(n[1].block->count, 0);
    ASSERT_EQ(GatherSnapshotData(), kMgErrNone);
    std::vector<SnapshotSubInfo> subs;
    ASSERT_TRUE(SnapshotSubs("Caller", &subs));
    ASSERT_EQ(subs.size(), 1u); // the call by reference never ran
    EXPECT_EQ(subs[0].kind, 0);
    EXPECT_EQ(subs[0].name, "Callee");
    EXPECT_EQ(subs[0].count, 2);
    // The linker unlinks Callee from Caller: the profiler drops its entry,
    // without reports.
    ReportCapture reports;
    UnlinkSubVI(callee->vi, caller->vi, false, false);
    EXPECT_EQ(CountContaining(reports, "has no profStats"), 0);
    ASSERT_EQ(GatherSnapshotData(), kMgErrNone);
    ASSERT_TRUE(SnapshotSubs("Caller", &subs));
    EXPECT_TRUE(subs.empty());
    // Switching off leaves no node pointing at freed statistics.
    ASSERT_EQ(SetVIProfileState(kProfOff), kMgErrNone);
    for (int i = 0; i < 3; ++i)
        EXPECT_EQ(n[i].block, nullptr) << i;
    callee->data()->hook = nullptr;
}

TEST_F(ProfTest, UnlinkingReportsACallerWithoutStatisticsOnlyWhileProfiling) {
    TestVI* caller = MakeVI("Lone", VIOpts{});
    TestVI* callee = MakeVI("LoneSub", VIOpts{});
    ASSERT_TRUE(caller && callee);
    ReportCapture reports;
    // Off: nobody has statistics, nothing to say.
    AddCallerLink(caller->vi, callee->vi, false);
    RemoveCallerLink(caller->vi, callee->vi, false);
    EXPECT_EQ(CountContaining(reports, "has no profStats"), 0);
    // On, for a caller whose statistics are gone: reported once; a second
    // unlink changes nothing and says nothing.
    ASSERT_EQ(SetVIProfileState(kProfOn), kMgErrNone);
    ProfFreeStatsForDS(caller->ds);
    AddCallerLink(caller->vi, callee->vi, false);
    RemoveCallerLink(caller->vi, callee->vi, false);
    RemoveCallerLink(caller->vi, callee->vi, false);
    EXPECT_EQ(CountContaining(reports, "(\"Lone\") has no profStats!"), 1);
}

TEST_F(ProfTest, LayoutSetUpRefusesProfileListsOutsideTheData) {
    struct Case {
        const char* what;
        int32 offset;
        int32 nodes; // written over the block's node count
    };
    const Case cases[] = {
        {"inside the header", 200, 1},
        {"misaligned", kProfBlock + 2, 1},
        {"negative count", kProfBlock, -1},
        {"too many nodes", kProfBlock, kProfMaxListEntries + 1},
        {"past the layout record", kProfBlock, 2},
    };
    for (const Case& c : cases) {
        TestVI* t = MakeVI(c.what, {.extraBytes = kProfExtra});
        ASSERT_NE(t, nullptr);
        PlaceProfLists(t, {{nullptr, 0, 0}}, 0, c.offset);
        const ProfListsHeader h{c.nodes, 0};
        std::memcpy(reinterpret_cast<uInt8*>(t->ds) + kProfBlock, &h, sizeof h);
        EXPECT_EQ(InitDSLayout(t->ds), kMgErrCorrupt) << c.what;
    }
}

// ---- Memory figures from the handles a data space holds ----

// The fixture VI's data as one block, then a string after the test layout.
void GiveStringAfterLayout(TestVI* t, const char* text) {
    static const uInt8 kMap[24] = {
        24, 0, 0x50, 0, 2,         0, 10,   0,    0x60, 0,   uInt8(kTSize & 0xFF), uInt8(kTSize >> 8), 0, 0,
        4,  0, 8,    0, kTDString, 0, 0xFF, 0xFF, 0xFF, 0xFF};
    UHandle tm = DSNewHandle(int32(sizeof kMap));
    ASSERT_NE(tm, nullptr);
    std::memcpy(*tm, kMap, sizeof kMap);
    t->vi->typeMap = tm;
    t->ds->typeMap = uInt32(uintptr_t(tm));
    LStrHandle h = nullptr;
    ASSERT_EQ(LStrFromPtr(&h, int32(std::strlen(text)), text), kMgErrNone);
    std::memcpy(reinterpret_cast<uInt8*>(t->ds) + kTSize, &h, sizeof h);
}

LStrHandle StringAfterLayout(QXDataSpaceHeader* ds) {
    LStrHandle h = nullptr;
    std::memcpy(&h, reinterpret_cast<uInt8*>(ds) + kTSize, sizeof h);
    return h;
}

// The diagram of the subVI: its string grows by 1000 bytes on the
// execution thread.
void GrowHook(QE* qe) {
    auto h = reinterpret_cast<UHandle>(StringAfterLayout(qe->ds));
    const int32 n = DSGetHandleSize(h);
    if (DSSetHandleSize(h, n + 1000) == kMgErrNone) reinterpret_cast<LStrHandle>(h)[0]->cnt += 1000;
}

TEST_F(ProfTest, MemoryFiguresComeFromTheHandlesTheDataHolds) {
    TestVI* caller = MakeVI("GrowCaller", {.entry = Code(QXT_CallerEntry)});
    TestVI* t = MakeVI("Grows", {.start = Code(QXT_SubStart), .extraBytes = 4});
    ASSERT_TRUE(caller && t);
    caller->data()->subEntry = t->entry();
    GiveStringAfterLayout(t, "ab");
    t->data()->hook = &GrowHook;
    StartThreadsForLoadedVIs(1);
    SetVIProfileMemory(true);
    const int32 before = DSGetHandleSize(reinterpret_cast<UHandle>(StringAfterLayout(t->ds)));
    ASSERT_EQ(SetVIProfileState(kProfOn), kMgErrNone); // baselines: data space + string, string
    ASSERT_TRUE(RunToIdle(caller));
    const int32 after = DSGetHandleSize(reinterpret_cast<UHandle>(StringAfterLayout(t->ds)));
    const ProfStatsBlock b = Block(t);
    ASSERT_EQ(b.count, 1);
    const uInt32 grown = uInt32(after - before);
    EXPECT_GE(grown, 1000u);
    EXPECT_EQ(std::vector<uInt32>(b.mem, b.mem + 6), (std::vector<uInt32>{grown, grown, grown, grown, grown, grown}));
    t->data()->hook = nullptr;
}

// Profiling switched on while the subVI runs: its data is not walked under
// its clump; the end of that run gives the baselines, the next run's
// figures are measured against them.
TEST_F(ProfTest, ADataSpaceRunningAtSwitchOnTakesItsBaselinesAtItsRunsEnd) {
    TestVI* caller = MakeVI("BusyCaller", {.entry = Code(QXT_CallerEntry)});
    TestVI* t = MakeVI("Busy", {.start = Code(QXT_SubStart), .extraBytes = 4});
    ASSERT_TRUE(caller && t);
    caller->data()->subEntry = t->entry();
    GiveStringAfterLayout(t, "ab");
    t->data()->hook = &GrowHook;
    t->data()->gate = 1;
    StartThreadsForLoadedVIs(1);
    SetVIProfileMemory(true);
    ASSERT_EQ(GoVI(caller->ds), kMgErrNone);
    ASSERT_TRUE(WaitFor([&] { return t->entry()->owner != nullptr; }));
    ASSERT_EQ(SetVIProfileState(kProfOn), kMgErrNone);
    // The gate opens once the running context has taken profiling on (before
    // one of its clump's passes): opened earlier, a pass that began before
    // the switch could find it open and end the run unprofiled.
    ASSERT_TRUE(WaitFor([&] {
        ExecContext* c = std::atomic_ref<ExecContext*>(t->entry()->entryQE.ctx).load();
        return c && (std::atomic_ref<uInt32>(c->traceFlags).load() & 1u) != 0;
    }));
    t->data()->gate = 0;
    ASSERT_TRUE(PumpUntil([&] { return caller->state() == kVIStateIdle && caller->e1()->state == 0; }));
    ProfStatsBlock b = Block(t);
    ASSERT_EQ(b.count, 1);
    EXPECT_EQ(std::vector<uInt32>(b.mem, b.mem + 6), std::vector<uInt32>(6, 0u));
    const int32 before = DSGetHandleSize(reinterpret_cast<UHandle>(StringAfterLayout(t->ds)));
    ASSERT_TRUE(RunToIdle(caller));
    const uInt32 grown = uInt32(DSGetHandleSize(reinterpret_cast<UHandle>(StringAfterLayout(t->ds))) - before);
    b = Block(t);
    ASSERT_EQ(b.count, 2);
    EXPECT_EQ(b.mem[1], 0u);        // the smaller minimum
    EXPECT_EQ(b.mem[2], grown);     // the larger maximum
    EXPECT_EQ(b.mem[0], grown / 2); // averaged over the two runs
    t->data()->hook = nullptr;
}

// ---- Inconsistencies and failures ----

TEST_F(ProfTest, SnapshotReportsItsInconsistencies) {
    TestVI* changed = MakeVI("Changed", VIOpts{});
    TestVI* fine = MakeVI("Fine", VIOpts{});
    VIOpts go;
    go.type = kVITypeLinked4;
    TestVI* empty = MakeVI("EmptyGlob", go);
    ASSERT_TRUE(changed && fine && empty);
    DSC(empty->ds)->fpCount = 0; // a global VI whose panel holds no globals
    ReportCapture reports;
    EXPECT_EQ(AllocSnapshotData(-1), kMgErrArg);
    EXPECT_EQ(reports.Count("AllocSnapshotData precondition violated: negative instrument count"), 1);
    ASSERT_EQ(SetVIProfileState(kProfOn), kMgErrNone);
    changed->vi->viType = kVITypeCustomControl; // statistics made while it was an ordinary VI
    ASSERT_EQ(GatherSnapshotData(), kMgErrNone);
    changed->vi->viType = kVITypeVI;
    EXPECT_EQ(reports.Count("GatherSnapshotData: Wrong VI Type!"), 1);
    EXPECT_EQ(reports.Count("no globals in global vi?"), 1);
    EXPECT_EQ(reports.Count("No global callees should be allocated!"), 0);
    std::vector<SnapshotSubInfo> subs;
    EXPECT_FALSE(SnapshotSubs("Changed", &subs));
    EXPECT_TRUE(SnapshotSubs("Fine", &subs));
    EXPECT_TRUE(SnapshotSubs("EmptyGlob", &subs));
    EXPECT_EQ(SnapshotCount(), 2);
}

TEST_F(ProfTest, RunningOutOfMemoryAtSwitchOnIsRecordedAndLeavesProfilingOff) {
    TestVI* a = MakeVI("Small", VIOpts{});
    TestVI* b = MakeVI("Huge", VIOpts{});
    ASSERT_TRUE(a && b);
    // Timers for this many elements cannot be had in 32 bits.
    const int32 saved = DSB(b->ds)->elemCount;
    DSB(b->ds)->elemCount = 100000000;
    MemClearFailure();
    EXPECT_EQ(SetVIProfileState(kProfOn), kMgErrMemFull);
    DSB(b->ds)->elemCount = saved;
    EXPECT_EQ(GetVIProfileState(), kProfOff);
    EXPECT_FALSE(ProfHasStats(a->ds));
    EXPECT_FALSE(ProfHasStats(b->ds));
    EXPECT_EQ(ProfRetiredCount(), 0);
    MemFailureInfo info{};
    EXPECT_TRUE(MemGetFailure(&info));
    EXPECT_GT(info.size, 0);
    MemClearFailure();
    // Once memory suffices it switches on.
    EXPECT_EQ(SetVIProfileState(kProfOn), kMgErrNone);
    EXPECT_TRUE(ProfHasStats(b->ds));
}

} // namespace
