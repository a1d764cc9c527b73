// Tests of VI objects and data spaces: NewVICore, InitDataSpace and
// DisposeDataSpace (main and parallel data spaces), the list of VIs in memory
// and its order, purge protection from many threads, purging and disposal,
// MarkTreeMembers and SetVITitle.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <future>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "qxdata/td.h"
#include "qxsource/vi/linker.h"
#include "qxsource/vi/linkername.h"
#include "qxsource/vi/viobj.h"
#include "qxsource/vi/viobjseams.h"
#include "tests/support/report_capture.h"
#include "tests/support/seam_scope.h"

namespace {

using qxtest::ReportCapture;

// A VI as the loader would make it: type 2, named, on the list.
VIRec* MakeVI(const char* name, int16 type = kVITypeVI) {
    auto* vi = new VIRec;
    uChar p[256];
    p[0] = uChar(std::strlen(name));
    std::memcpy(p + 1, name, p[0]);
    LinkerNameFindOrCreate(p, &vi->linkerName);
    LinkerNameAddRef(vi->linkerName);
    vi->viType = type;
    vi->priority = 1;
    vi->eState = kVIStateIdle;
    return vi;
}

std::vector<VIRec*> ListOrder() {
    std::vector<VIRec*> out;
    for (VIRec* v = VIListHead(); v && out.size() < 1000; v = v->nextVI)
        out.push_back(v);
    return out;
}

size_t IndexOf(const std::vector<VIRec*>& order, VIRec* vi) {
    for (size_t i = 0; i < order.size(); ++i)
        if (order[i] == vi) return i;
    return order.size();
}

class VIObjTest : public ::testing::Test {
protected:
    void SetUp() override { VIObjInit(); }
    void TearDown() override {
        VIObjUninit();
        EXPECT_EQ(VIListHead(), nullptr);
        RunLinkerNameSweep();
        EXPECT_EQ(LinkerNameCount(), 0);
        LinkerNamesUninit();
    }
};

struct CoreCase {
    int16 type;
    bool made;
};
class NewVICoreTest : public VIObjTest, public ::testing::WithParamInterface<CoreCase> {};

TEST_P(NewVICoreTest, OnlyProxyTypesAreMade) {
    ReportCapture reports;
    static const uChar kName[] = "\x05proxy";
    VIRec* vi = NewVICore(GetParam().type, kName, 0, false);
    if (!GetParam().made) {
        EXPECT_EQ(vi, nullptr);
        EXPECT_EQ(reports.Count("Incompatible viType"), 1);
        EXPECT_EQ(reports.Count("NewVICore Failed"), 1);
        EXPECT_EQ(VIListHead(), nullptr);
        return;
    }
    ASSERT_NE(vi, nullptr);
    EXPECT_TRUE(IsVIInMemory(vi));
    EXPECT_EQ(vi->execFlags, kExecFlagInitial);
    EXPECT_EQ(vi->eState & 0xF, kVIStateIdle);
    EXPECT_EQ(vi->priority, 1);
    ASSERT_NE(vi->linkerName, nullptr);
    EXPECT_EQ(vi->linkerName->refCount, 1);
    if (GetParam().type == kVITypeProxyCaller) {
        EXPECT_TRUE(vi->viFlags & kVIFlagReentrant);
        EXPECT_EQ(vi->execSystem, 0xFFFFFFFFu);
        EXPECT_EQ(vi->mainDS, nullptr);
    } else {
        EXPECT_EQ(vi->execSystem, 0u);
        ASSERT_NE(vi->connPane, nullptr);
        ASSERT_NE(vi->mainDS, nullptr);
        const QXDataSpaceHeader* ds = DSHeader(vi->mainDS);
        EXPECT_EQ(std::memcmp(ds->signature, "DATA", 4), 0);
        EXPECT_EQ(ds->vi, uint32_t(reinterpret_cast<uintptr_t>(vi)));
        EXPECT_EQ(ds->dsHandle, uint32_t(reinterpret_cast<uintptr_t>(vi->mainDS)));
        EXPECT_EQ(ds->self, uint32_t(reinterpret_cast<uintptr_t>(ds)));
        EXPECT_EQ(ds->typeMap, uint32_t(reinterpret_cast<uintptr_t>(vi->typeMap)));
        EXPECT_EQ(ds->priority, 1);
        EXPECT_EQ(ds->setAtInit, 1);
    }
    DisposeVI(vi, true);
    EXPECT_EQ(VIListHead(), nullptr);
}

INSTANTIATE_TEST_SUITE_P(Types, NewVICoreTest,
                         ::testing::Values(CoreCase{kVITypeProxyCaller, true}, CoreCase{kVITypeProxyCallee, true},
                                           CoreCase{kVITypeVI, false}, CoreCase{kVITypeCustomControl, false},
                                           CoreCase{kVITypeProbe, false}));

TEST_F(VIObjTest, NewVICoreWithoutNameSaysSo) {
    ReportCapture reports;
    VIRec* vi = NewVICore(kVITypeProxyCaller, nullptr, 0, false);
    ASSERT_NE(vi, nullptr);
    EXPECT_EQ(reports.Count("NewVICore: name was NULL... You wanted the window opened??"), 1);
    DisposeVI(vi, true);
}

TEST_F(VIObjTest, DataSpaceSerialsCountUp) {
    static const uChar kName[] = "\x01x";
    VIRec* a = NewVICore(kVITypeProxyCallee, kName, 0, false);
    VIRec* b = NewVICore(kVITypeProxyCallee, kName, 0, false);
    ASSERT_TRUE(a && b);
    EXPECT_EQ(a->linkerName, b->linkerName); // one shared name
    EXPECT_EQ(a->linkerName->refCount, 2);
    EXPECT_EQ(DSHeader(b->mainDS)->dsSerial, DSHeader(a->mainDS)->dsSerial + 1);
    DisposeVI(a, true);
    DisposeVI(b, true);
}

TEST_F(VIObjTest, ParallelDataSpacesChainFromTheMainOneAndAreFreedWithTheVI) {
    ReportCapture reports;
    VIRec* vi = MakeVI("reentrant");
    vi->viFlags = kVIFlagReentrant | kVIFlagCopied1000 | kVIFlagPanel8000 | kVIFlagPanel40;
    vi->viFlags2 = kVIFlag2Panel;
    vi->execFlags = kExecFlagDebug20 | kExecFlagDebug8000;
    InsertVIInList(vi);
    UHandle main = NewVIDataSpace(vi, nullptr, 64, false);
    ASSERT_NE(main, nullptr);
    DSHeader(main)->inherited = 0x1234;
    DSHeader(main)->procTable = 0x5678;
    EXPECT_EQ(DSHeader(main)->panelFlags, 7);
    EXPECT_EQ(DSHeader(main)->viFlag1000, 1);
    EXPECT_EQ(DSHeader(main)->debug, 6);
    std::vector<UHandle> clones;
    for (int i = 0; i < 3; ++i) {
        clones.push_back(NewVIDataSpace(vi, nullptr, 64, true));
        ASSERT_NE(clones.back(), nullptr);
        const QXDataSpaceHeader* c = DSHeader(clones.back());
        EXPECT_EQ(c->inherited, 0x1234u);
        EXPECT_EQ(c->procTable, 0x5678u);
        EXPECT_EQ(c->viFlag1000, 0);
        EXPECT_EQ(c->wantsUpdates, 0);
    }
    // Newest first on the chain.
    EXPECT_EQ(DSHeader(main)->nextClone, uint32_t(reinterpret_cast<uintptr_t>(clones[2])));
    EXPECT_EQ(VIParallelDataSpaceCount(vi), 3);
    for (UHandle c : clones)
        EXPECT_TRUE(VIOwnsDataSpace(vi, c));
    EXPECT_TRUE(VIOwnsDataSpace(vi, main));

    // A second main data space is refused.
    EXPECT_EQ(NewVIDataSpace(vi, nullptr, 8, false), nullptr);

    UHandle middle = clones[1];
    DisposeDataSpace(middle, true);
    EXPECT_FALSE(VIOwnsDataSpace(vi, middle));
    EXPECT_EQ(VIParallelDataSpaceCount(vi), 2);
    EXPECT_EQ(DSHeader(clones[2])->nextClone, uint32_t(reinterpret_cast<uintptr_t>(clones[0])));
    EXPECT_EQ(reports.Count("No typemap for dataspace"), 1);

    DisposeVI(vi, true);
    EXPECT_EQ(reports.Count("Parallel Dataspaces not disposed"), 0);
}

TEST_F(VIObjTest, InitDataSpaceWithoutVIWarns) {
    ReportCapture reports;
    InitDataSpace(nullptr);
    EXPECT_EQ(reports.Count("InitDataSpace: no ds/vi!"), 1);
}

TEST_F(VIObjTest, ACallerInsertedBeforeItsSubVIIsMovedBehindIt) {
    VIRec* top = MakeVI("top");
    VIRec* mid = MakeVI("mid");
    VIRec* leaf = MakeVI("leaf");
    ASSERT_EQ(VIAddSubVI(top, mid), 0);
    ASSERT_EQ(VIAddSubVI(mid, leaf), 0);
    InsertVIInList(top);
    InsertVIInList(mid);
    InsertVIInList(leaf);
    auto order = ListOrder();
    ASSERT_EQ(order.size(), 3u);
    EXPECT_LT(IndexOf(order, leaf), IndexOf(order, mid));
    EXPECT_LT(IndexOf(order, mid), IndexOf(order, top));
    EXPECT_EQ(VIListTail(), top);
    ReportCapture reports;
    InsertVIInList(mid);
    EXPECT_EQ(reports.Count("VI already on TestSet"), 1);
    EXPECT_EQ(ListOrder().size(), 3u);
    EXPECT_TRUE(RemoveVIFromList(mid));
    EXPECT_FALSE(RemoveVIFromList(mid));
    EXPECT_FALSE(IsVIInMemory(mid));
    InsertVIInList(mid);
}

TEST_F(VIObjTest, PurgeDisposesCallersBeforeCalleesAndKeepsProtectedVIs) {
    VIRec* top = MakeVI("top");
    VIRec* sub = MakeVI("sub");
    VIRec* kept = MakeVI("kept");
    ASSERT_EQ(VIAddSubVI(top, sub), 0);
    InsertVIInList(sub);
    InsertVIInList(top);
    InsertVIInList(kept);
    EXPECT_EQ(SetPurgeability(kept, false), 1);
    EXPECT_FALSE(VICanBeDisposed(sub)); // it has a caller
    PurgeUnusedVIs(false);
    auto order = ListOrder();
    ASSERT_EQ(order.size(), 1u);
    EXPECT_EQ(order[0], kept);
    // A protected VI asked to go is marked pending instead.
    TryDisposeVI(kept, 0, false);
    EXPECT_TRUE(kept->execFlags & kExecFlagPendingDisposal);
    EXPECT_EQ(SetPurgeability(kept, true), 0);
    PurgeUnusedVIs(false);
    EXPECT_EQ(VIListHead(), nullptr);
}

TEST_F(VIObjTest, NeverPurgeAndRunningVIs) {
    ReportCapture reports;
    VIRec* vi = MakeVI("never");
    vi->viFlags3 = kVIFlag3NeverPurge;
    InsertVIInList(vi);
    PurgeUnusedVIs(true);
    EXPECT_TRUE(IsVIInMemory(vi));
    vi->viFlags3 = 0;
    vi->eState = kVIStateRunning;
    TryDisposeVI(vi, 0, false); // reset first, then disposed
    EXPECT_EQ(VIListHead(), nullptr);
    EXPECT_EQ(reports.Count("Disposing VI without calling Reset on it!"), 0);
}

// Every VI type the list can hold leaves it on disposal, probes included:
// a disposed VI left linked would be walked by the next purge (ASan).
class DisposeListedTest : public VIObjTest, public ::testing::WithParamInterface<int16> {};

TEST_P(DisposeListedTest, DisposedVILeavesTheListAndPurgeGoesOn) {
    VIRec* before = MakeVI("before");
    VIRec* listed = MakeVI("listed", GetParam());
    VIRec* after = MakeVI("after");
    InsertVIInList(before);
    InsertVIInList(listed);
    InsertVIInList(after);
    EXPECT_EQ(SetPurgeability(before, false), 1);
    DisposeVI(listed, true);
    auto order = ListOrder();
    ASSERT_EQ(order.size(), 2u);
    EXPECT_EQ(std::set<VIRec*>(order.begin(), order.end()), (std::set<VIRec*>{before, after}));
    PurgeUnusedVIs(false);
    EXPECT_EQ(ListOrder(), std::vector<VIRec*>{before});
    EXPECT_EQ(SetPurgeability(before, true), 0);
    PurgeUnusedVIs(false);
    EXPECT_EQ(VIListHead(), nullptr);
}

INSTANTIATE_TEST_SUITE_P(Types, DisposeListedTest,
                         ::testing::Values(int16(kVITypeProbe), int16(kVITypeVI), int16(kVITypeLinked4),
                                           int16(kVITypeCustomControl), int16(kVITypeLinked7)));

TEST_F(VIObjTest, ReleasingAnUnprotectedVIStaysAtZeroAndReportsOnce) {
    ReportCapture reports;
    VIRec* vi = MakeVI("p");
    InsertVIInList(vi);
    EXPECT_EQ(SetPurgeability(vi, true), -1);
    EXPECT_EQ(vi->purgeProtect, 0);
    EXPECT_TRUE(IsPurgeable(vi));
    EXPECT_EQ(reports.Count("SetPrgeability TRUE became negative"), 1);
}

TEST_F(VIObjTest, ProtectionFromManyThreadsBalances) {
    VIRec* vi = MakeVI("shared");
    InsertVIInList(vi);
    constexpr int kThreads = 4, kRounds = 5000;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([vi] {
            for (int i = 0; i < kRounds; ++i) {
                SetPurgeability(vi, false);
                SetPurgeability(vi, true);
            }
        });
    for (auto& t : threads)
        t.join();
    EXPECT_TRUE(IsPurgeable(vi));
    for (int i = 0; i < 3; ++i)
        SetPurgeability(vi, false);
    EXPECT_FALSE(IsPurgeable(vi));
    // Disposal drops every protection.
    DisposeVI(vi, true);
    EXPECT_EQ(VIListHead(), nullptr);
}

// Proxy callers joining and leaving the list as the threads that call
// through them make and dispose them: rounds of batch VIs made, then
// disposed; their names new in every round, or the same each round.
void ChurnProxyCallers(int rounds, int batch, bool newNamesEachRound) {
    std::vector<VIRec*> alive;
    for (int r = 0; r < rounds; ++r) {
        for (int b = 0; b < batch; ++b) {
            const std::string n = "px" + (newNamesEachRound ? std::to_string(r) + "_" : std::string()) +
                                  std::to_string(b) + ".ProxyCaller";
            std::vector<uChar> p(n.size() + 1);
            p[0] = uChar(n.size());
            std::memcpy(p.data() + 1, n.data(), n.size());
            if (VIRec* px = NewVICore(kVITypeProxyCaller, p.data(), 0, false)) alive.push_back(px);
        }
        for (VIRec* px : alive)
            DisposeVI(px, true);
        alive.clear();
    }
}

// Proxy callers are made with names nobody holds yet while another thread
// runs the name sweep over and over: the sweep never frees a name between
// its making and the new VI's reference on it (ASan), and every proxy caller
// keeps its name until it is disposed of.
TEST_F(VIObjTest, ProxyVIsMadeWhileTheNameSweepRunsKeepTheirNames) {
    constexpr int kRounds = 300; // the maker's rounds of new names
    constexpr int kBatch = 16;
    std::atomic<bool> done{false};
    std::atomic<int> made{0}, sweeps{0};
    // One sweep for each proxy caller made (the maker does not wait for
    // them): the sweeps keep coming while names are made, and the maker is
    // not kept from the linker by a sweeper that never lets go.
    std::thread sweeper([&] {
        int seen = -1;
        for (int i = 0; i < 100000000 && !done.load(); ++i) {
            const int now = made.load();
            if (now == seen) {
                std::this_thread::yield();
                continue;
            }
            seen = now;
            RunLinkerNameSweep();
            sweeps.fetch_add(1);
        }
    });
    int wrong = 0;
    for (int r = 0; r < kRounds; ++r) {
        std::vector<std::pair<VIRec*, std::string>> alive;
        for (int b = 0; b < kBatch; ++b) {
            const std::string n = "sw" + std::to_string(r) + "_" + std::to_string(b) + ".ProxyCaller";
            std::vector<uChar> p(n.size() + 1);
            p[0] = uChar(n.size());
            std::memcpy(p.data() + 1, n.data(), n.size());
            if (VIRec* px = NewVICore(kVITypeProxyCaller, p.data(), 0, false)) alive.emplace_back(px, n);
            made.fetch_add(1);
        }
        for (auto& [px, n] : alive) {
            const LinkerName* ln = px->linkerName;
            if (!ln || std::string(reinterpret_cast<const char*>(ln->text + 1), ln->text[0]) != n) ++wrong;
            DisposeVI(px, true);
        }
    }
    done.store(true);
    sweeper.join();
    EXPECT_EQ(wrong, 0);
    EXPECT_GT(sweeps.load(), 0);
}

// Proxy callers join and leave the list on the threads that reserve VIs for
// calling while compiled code finds VIs by name on others: every look-up of a
// VI that stays in memory finds it, whatever the list and its index by name
// go through meanwhile, and none reads a VI that has gone.
TEST_F(VIObjTest, LookUpsByNameWhileProxiesJoinAndLeaveOnAnotherThread) {
    constexpr int kKept = 48;
    std::vector<VIRec*> kept;
    std::vector<std::vector<uChar>> names;
    for (int i = 0; i < kKept; ++i) {
        const std::string n = "kept" + std::to_string(i) + ".vi";
        kept.push_back(MakeVI(n.c_str()));
        InsertVIInList(kept.back());
        names.emplace_back(n.size() + 1);
        names.back()[0] = uChar(n.size());
        std::memcpy(names.back().data() + 1, n.data(), n.size());
    }
    constexpr int kFinders = 2;
    constexpr int kRounds = 150;      // proxies made and disposed
    constexpr int kBatch = 40;        // alive at once: the index grows and shrinks
    constexpr int kLookUps = 2000000; // bound of each finder's loop
    std::atomic<bool> done{false};
    std::atomic<int> wrong{0}, lookUps{0};
    std::vector<std::thread> finders;
    for (int f = 0; f < kFinders; ++f)
        finders.emplace_back([&, f] {
            for (int i = 0; i < kLookUps && !done.load(); ++i) {
                const int k = (i * 7 + f) % kKept;
                if (FindVIOnList(names[size_t(k)].data()) != kept[size_t(k)]) wrong.fetch_add(1);
                if (!IsVIInMemory(kept[size_t(k)])) wrong.fetch_add(1);
                lookUps.fetch_add(1);
            }
        });
    std::thread maker([&] {
        ChurnProxyCallers(kRounds, kBatch, true);
        done.store(true);
    });
    maker.join();
    for (auto& t : finders)
        t.join();
    EXPECT_EQ(wrong.load(), 0);
    EXPECT_GT(lookUps.load(), 0);
    for (int i = 0; i < kKept; ++i)
        EXPECT_EQ(FindVIOnList(names[size_t(i)].data()), kept[size_t(i)]);
    for (VIRec* vi : kept)
        DisposeVI(vi, true);
    EXPECT_EQ(VIListHead(), nullptr);
}

// The names of the VIs other than proxy callers in the order they were
// disposed (the disposal of a VI's references comes first in its disposal).
std::mutex gDisposedLock;
std::vector<std::string> gDisposed;
bool (*gDisposeRefsBefore)(VIRec*) = nullptr;
bool RecordDisposal(VIRec* vi) {
    if (vi->viType != kVITypeProxyCaller && vi->linkerName) {
        const uChar* t = vi->linkerName->text;
        std::lock_guard<std::mutex> hold(gDisposedLock);
        gDisposed.emplace_back(reinterpret_cast<const char*>(t + 1), t[0]);
    }
    return gDisposeRefsBefore(vi);
}

// The VIs other than proxy VIs on the list.
int CountListedNonProxies() {
    QXVIListHold hold;
    int n = 0;
    for (VIRec* v = VIListHead(); v && n < 100000; v = v->nextVI)
        if (v->viType != kVITypeProxyCaller && v->viType != kVITypeProxyCallee) ++n;
    return n;
}

// Proxy callers join and leave the list on another thread (as on the threads
// that reserve VIs for calling) while the main thread purges again and again:
// each purge disposes the VIs nobody keeps, the caller before its subVI, keeps
// the protected ones, and neither reads a proxy that has gone nor disposes one
// (its own thread does).
TEST_F(VIObjTest, PurgesWhileProxiesJoinAndLeaveOnAnotherThread) {
    VIObjSeams recording = gVIObjSeams.Now();
    gDisposeRefsBefore = recording.disposeVIRefs;
    recording.disposeVIRefs = &RecordDisposal;
    qxtest::SeamScope<VIObjSeams> seams(gVIObjSeams, &recording);
    {
        std::lock_guard<std::mutex> hold(gDisposedLock);
        gDisposed.clear();
    }
    constexpr int kKept = 16; // protected: every purge walks past them
    std::vector<VIRec*> kept;
    for (int i = 0; i < kKept; ++i) {
        kept.push_back(MakeVI(("kept" + std::to_string(i)).c_str()));
        InsertVIInList(kept.back());
        SetPurgeability(kept.back(), false);
    }
    constexpr int kRounds = 600;    // proxies made and disposed
    constexpr int kBatch = 24;      // alive at once
    constexpr int kPurges = 100000; // bound of the main thread's loop
    std::atomic<bool> done{false};
    std::thread maker([&] {
        ChurnProxyCallers(kRounds, kBatch, false);
        done.store(true);
    });
    int purges = 0, wrong = 0;
    for (; purges < kPurges && (!done.load() || purges < 2); ++purges) {
        VIRec* top = MakeVI("top");
        VIRec* sub = MakeVI("sub");
        VIAddSubVI(top, sub);
        InsertVIInList(sub);
        InsertVIInList(top);
        PurgeUnusedVIs(false);
        if (CountListedNonProxies() != kKept) ++wrong;
    }
    maker.join();
    EXPECT_EQ(wrong, 0);
    EXPECT_GT(purges, 0);
    std::vector<std::string> expected;
    for (int i = 0; i < purges; ++i) {
        expected.push_back("top");
        expected.push_back("sub");
    }
    {
        std::lock_guard<std::mutex> hold(gDisposedLock);
        EXPECT_EQ(gDisposed, expected);
    }
    for (VIRec* vi : kept)
        EXPECT_TRUE(IsVIInMemory(vi));
    for (VIRec* vi : kept)
        SetPurgeability(vi, true);
    PurgeUnusedVIs(false);
    EXPECT_EQ(VIListHead(), nullptr);
}

// The count of a VI's references stands in for the VI Server, whose lock a
// thread may hold while it takes the list lock: each call has another thread
// take the list's hold and waits for it (bounded), so a count asked for under
// the hold is seen as a wait that never ends.
std::mutex gHoldersLock;
std::vector<std::thread> gHolders;
std::atomic<int> gRefCounts{0}, gCountsUnderTheHold{0};
int32 RefCountAwayFromTheHold(VIRec*) {
    auto taken = std::make_shared<std::promise<void>>();
    std::future<void> seen = taken->get_future();
    {
        std::lock_guard<std::mutex> hold(gHoldersLock);
        gHolders.emplace_back([taken] {
            QXVIListHold list;
            taken->set_value();
        });
    }
    gRefCounts.fetch_add(1);
    if (seen.wait_for(std::chrono::seconds(20)) != std::future_status::ready) gCountsUnderTheHold.fetch_add(1);
    return 0;
}

// The purge and the disposal of every VI ask for the count of each VI's
// references outside the list's hold.
TEST_F(VIObjTest, PurgeAndCleanUpCountReferencesOutsideTheListsHold) {
    VIObjSeams counting = gVIObjSeams.Now();
    counting.viRefCount = &RefCountAwayFromTheHold;
    qxtest::SeamScope<VIObjSeams> seams(gVIObjSeams, &counting);
    for (bool cleanUp : {false, true}) {
        SCOPED_TRACE(cleanUp ? "clean-up" : "purge");
        gRefCounts.store(0);
        gCountsUnderTheHold.store(0);
        VIRec* top = MakeVI("top");
        VIRec* sub = MakeVI("sub");
        VIRec* kept = MakeVI("kept");
        VIAddSubVI(top, sub);
        InsertVIInList(sub);
        InsertVIInList(top);
        InsertVIInList(kept);
        SetPurgeability(kept, false);
        if (cleanUp) {
            EXPECT_EQ(CleanUpTestSet(0), 0);
        } else {
            PurgeUnusedVIs(false);
            EXPECT_EQ(ListOrder(), std::vector<VIRec*>{kept});
            DisposeVI(kept, true);
        }
        EXPECT_EQ(VIListHead(), nullptr);
        std::lock_guard<std::mutex> hold(gHoldersLock);
        for (std::thread& t : gHolders)
            t.join();
        gHolders.clear();
        EXPECT_GT(gRefCounts.load(), 0);
        EXPECT_EQ(gCountsUnderTheHold.load(), 0);
    }
}

// The linker relinks calls of a hierarchy on one thread (each link and
// unlink places caller and callee on the list again) while another walks
// under the list's hold, as the reset's report to the host does: every walk
// finds every VI on the list, and every VI it reaches from the top through
// the subVI lists is on it too.
TEST_F(VIObjTest, AWalkUnderTheHoldSeesEveryVIWhileTheLinkerRelinks) {
    VIRec* top = MakeVI("top");
    VIRec* mid = MakeVI("mid");
    VIRec* leaf = MakeVI("leaf");
    VIRec* side = MakeVI("side");
    const std::vector<VIRec*> all{top, mid, leaf, side};
    for (VIRec* vi : {leaf, side, mid, top})
        InsertVIInList(vi);
    AddCallerLink(mid, leaf, false);
    AddCallerLink(top, mid, false);
    AddCallerLink(top, side, false);
    constexpr int kRelinks = 3000; // rounds of the linker's thread
    constexpr int kWalks = 200000; // bound of the walking thread's loop
    std::atomic<bool> done{false};
    std::thread linker([&] {
        for (int i = 0; i < kRelinks; ++i) {
            RemoveCallerLink(top, mid, false);
            AddCallerLink(top, mid, false);
            RemoveCallerLink(mid, leaf, false);
            AddCallerLink(mid, leaf, false);
            RemoveCallerLink(top, side, false);
            AddCallerLink(top, side, false);
        }
        done.store(true);
    });
    int walks = 0, missed = 0, reachedOff = 0;
    for (; walks < kWalks && (!done.load() || walks < 2); ++walks) {
        QXVIListHold hold;
        std::set<VIRec*> listed;
        for (VIRec* v = VIListHead(); v && listed.size() < 1000; v = v->nextVI)
            listed.insert(v);
        for (VIRec* vi : all)
            if (!listed.count(vi)) ++missed;
        std::vector<VIRec*> stack{top};
        for (int guard = 0; !stack.empty() && guard < 1000; ++guard) {
            VIRec* v = stack.back();
            stack.pop_back();
            if (!listed.count(v)) ++reachedOff;
            for (int32 i = 0; i < VIListCount(v->subVIs); ++i)
                stack.push_back(VIListAt(v->subVIs, i));
        }
    }
    linker.join();
    EXPECT_GT(walks, 1);
    EXPECT_EQ(missed, 0) << "in " << walks << " walks";
    EXPECT_EQ(reachedOff, 0) << "in " << walks << " walks";
    // The order stays that of the calls: every VI after its subVIs.
    const std::vector<VIRec*> order = ListOrder();
    EXPECT_LT(IndexOf(order, leaf), IndexOf(order, mid));
    EXPECT_LT(IndexOf(order, mid), IndexOf(order, top));
    EXPECT_LT(IndexOf(order, side), IndexOf(order, top));
    EXPECT_LT(IndexOf(order, top), order.size());
    for (VIRec* vi : {top, mid, leaf, side})
        DisposeVI(vi, true);
    EXPECT_EQ(VIListHead(), nullptr);
}

TEST_F(VIObjTest, MarkTreeMembersCountsSharedSubVIsOnce) {
    VIRec* top = MakeVI("top");
    VIRec* a = MakeVI("a");
    VIRec* b = MakeVI("b");
    VIRec* shared = MakeVI("shared");
    VIRec* excluded = MakeVI("excluded");
    VIRec* linkedTop = MakeVI("linkedTop");
    VIAddSubVI(top, a);
    VIAddSubVI(top, b);
    VIAddSubVI(a, shared);
    VIAddSubVI(b, shared);
    VIAddSubVI(b, excluded);
    VIAddSubVI(shared, linkedTop);
    excluded->viFlags2 = kVIFlag2Excluded;
    linkedTop->viFlags2 = kVIFlag2LinkedTop;
    for (VIRec* v : {linkedTop, excluded, shared, a, b, top})
        InsertVIInList(v);
    EXPECT_EQ(MarkTreeMembers(top, 0, true), 4); // top, a, b, shared
    EXPECT_TRUE(linkedTop->execFlags & kExecFlagVisited);
    EXPECT_FALSE(linkedTop->execFlags & kExecFlagMember);
    EXPECT_FALSE(excluded->execFlags & kExecFlagVisited);
    for (VIRec* v = VIListHead(); v; v = v->nextVI)
        v->execFlags &= ~(kExecFlagVisited | kExecFlagMember);
    EXPECT_EQ(MarkTreeMembers(top, 0, false), 5);
    ReportCapture reports;
    EXPECT_EQ(MarkTreeMembers(nullptr, 0, false), 0);
    EXPECT_EQ(reports.Count("MarkTreeMembers: NULL VI"), 1);
}

TEST_F(VIObjTest, CleanUpTestSetDisposesEveryVIEvenProtectedOnes) {
    VIRec* top = MakeVI("top");
    VIRec* sub = MakeVI("sub");
    VIAddSubVI(top, sub);
    InsertVIInList(sub);
    InsertVIInList(top);
    SetPurgeability(sub, false);
    SetPurgeability(top, false);
    static const uChar kName[] = "\x02px";
    ASSERT_NE(NewVICore(kVITypeProxyCaller, kName, 0, false), nullptr);
    EXPECT_EQ(CleanUpTestSet(0), 0);
    EXPECT_EQ(VIListHead(), nullptr);
    EXPECT_EQ(VIListTail(), nullptr);
}

TEST_F(VIObjTest, SetVITitle) {
    VIRec* vi = MakeVI("t");
    InsertVIInList(vi);
    int32 changed = -1;
    static const uChar kTitle[] = "\x05Hello";
    EXPECT_EQ(SetVITitle(vi, kTitle, &changed, false), 0);
    EXPECT_EQ(changed, 1);
    EXPECT_EQ(SetVITitle(vi, kTitle, &changed, false), 0);
    EXPECT_EQ(changed, 0);
    ASSERT_NE(vi->title, nullptr);
    EXPECT_EQ(std::memcmp(*vi->title, kTitle, 6), 0);
    EXPECT_EQ(SetVITitle(vi, nullptr, &changed, false), 0);
    EXPECT_EQ(changed, 1);
    EXPECT_EQ(vi->title, nullptr);
}

TEST(VIObjDialogs, StubsAnswerNotSupported) {
    EXPECT_EQ(DumpDialogsToDirectory(), 0);
    EXPECT_EQ(RecompileDialogs(), 53);
    EXPECT_EQ(SaveDialogAsVIExternal(), 53);
    EXPECT_EQ(SaveRunTimeDialogVIs(), 53);
}

} // namespace

namespace {

std::string Text(const uChar* p) {
    return std::string(reinterpret_cast<const char*>(p + 1), p[0]);
}

TEST_F(VIObjTest, NewUntitledNameSkipsNamesInMemory) {
    uChar name[256] = {0};
    int32 first = NewUntitledName(name, 0);
    EXPECT_GE(first, 1);
    EXPECT_EQ(Text(name), "Untitled " + std::to_string(first));
    // A VI that bears the next name makes the counter skip it.
    std::string taken = "Untitled " + std::to_string(first + 1);
    VIRec* vi = MakeVI(taken.c_str());
    InsertVIInList(vi);
    int32 next = NewUntitledName(name, 0);
    EXPECT_EQ(next, first + 2);
    uChar mine[256] = "\x04"
                      "Main";
    int32 k = NewUntitledName(mine, 1);
    EXPECT_EQ(Text(mine), "[" + std::to_string(k) + "] Main");
    EXPECT_EQ(NewUntitledName(name, 99), 0);
}

} // namespace

namespace {

TEST_F(VIObjTest, TheProxyDataSpaceDescriptorIsSound) {
    static const uChar kName[] = "\x02pc";
    VIRec* vi = NewVICore(kVITypeProxyCallee, kName, 0, false);
    ASSERT_NE(vi, nullptr);
    const TD* td = reinterpret_cast<const TD*>(*vi->typeMap);
    EXPECT_EQ(TDSize(td), 16);
    EXPECT_EQ(TDCode(td), 0x50);
    DisposeVI(vi, true);
}

} // namespace

namespace {

// A VI as the loader makes it but without a linker name.
VIRec* MakeNamelessVI() {
    auto* vi = new VIRec;
    vi->viType = kVITypeVI;
    vi->priority = 1;
    vi->eState = kVIStateIdle;
    return vi;
}

std::set<VIRec*> Listed() {
    QXVIListHold hold;
    std::set<VIRec*> out;
    for (VIRec* v = VIListHead(); v && out.size() < 100000; v = v->nextVI)
        out.insert(v);
    return out;
}

// The judgements of the purge and the clean-up (each asks for the VI's
// references) and the order of disposals, by record.
std::atomic<uInt32> gJudged{0};
int32 CountJudgement(VIRec*) {
    gJudged.fetch_add(1);
    return 0;
}
std::vector<const VIRec*> gGoneOrder;
void (*gOnDisposal)(VIRec*) = nullptr;
bool RecordGone(VIRec* vi) {
    gGoneOrder.push_back(vi);
    if (gOnDisposal) gOnDisposal(vi);
    return true;
}

class ManyVIsTest : public VIObjTest {
protected:
    void SetUp() override {
        VIObjTest::SetUp();
        mSeams = gVIObjSeams.Now();
        mSeams.viRefCount = &CountJudgement;
        mSeams.disposeVIRefs = &RecordGone;
        mScope = std::make_unique<qxtest::SeamScope<VIObjSeams>>(gVIObjSeams, &mSeams);
        gGoneOrder.clear();
        gOnDisposal = nullptr;
    }
    void TearDown() override {
        gOnDisposal = nullptr;
        mScope.reset();
        VIObjTest::TearDown();
    }
    VIObjSeams mSeams{};
    std::unique_ptr<qxtest::SeamScope<VIObjSeams>> mScope;
};

// Thousands of VIs in memory: callers with their subVIs, VIs without a linker
// name, protected ones, ones never purged, and proxy VIs. The purge takes
// exactly the VIs nobody uses, each caller before its subVI; the clean-up
// then takes every VI. Each walks the list and judges the VIs a bounded
// number of times per VI, not once per VI per disposal.
TEST_F(ManyVIsTest, PurgeAndCleanUpOfThousandsOfVIsTakeWorkInProportion) {
    constexpr int kGroups = 1250; // four VIs each
    std::set<VIRec*> stay;
    std::vector<std::pair<VIRec*, VIRec*>> calls; // caller, subVI
    for (int i = 0; i < kGroups; ++i) {
        const std::string n = std::to_string(i);
        VIRec* top = MakeVI(("top" + n).c_str());
        VIRec* sub = MakeVI(("sub" + n).c_str());
        ASSERT_EQ(VIAddSubVI(top, sub), 0);
        InsertVIInList(sub);
        InsertVIInList(top);
        calls.emplace_back(top, sub);
        if (i % 10 == 0) { // a protected caller keeps its subVI
            SetPurgeability(top, false);
            stay.insert(top);
            stay.insert(sub);
        }
        VIRec* nameless = MakeNamelessVI();
        InsertVIInList(nameless);
        if (i % 7 == 0) {
            SetPurgeability(nameless, false);
            stay.insert(nameless);
        }
        VIRec* plain = MakeVI(("plain" + n).c_str());
        InsertVIInList(plain);
        if (i % 13 == 0) {
            plain->viFlags3 = kVIFlag3NeverPurge;
            stay.insert(plain);
        }
        if (i % 250 == 0) {
            const std::string p = "px" + n + ".ProxyCaller";
            std::vector<uChar> pn(p.size() + 1);
            pn[0] = uChar(p.size());
            std::memcpy(pn.data() + 1, p.data(), p.size());
            VIRec* px = NewVICore(i % 500 == 0 ? kVITypeProxyCaller : kVITypeProxyCallee, pn.data(), 0, false);
            ASSERT_NE(px, nullptr);
            stay.insert(px);
        }
    }
    const size_t listed = Listed().size();
    ASSERT_EQ(listed, size_t(kGroups) * 4 + 5);

    const uInt32 steps0 = QXVIListWalkSteps();
    gJudged.store(0);
    PurgeUnusedVIs(false);
    EXPECT_EQ(Listed(), stay);
    EXPECT_LE(QXVIListWalkSteps() - steps0, 3 * listed);
    EXPECT_LE(gJudged.load(), 4 * listed);
    // Callers first: each subVI that went went after its caller.
    auto place = [](const VIRec* vi) {
        for (size_t k = 0; k < gGoneOrder.size(); ++k)
            if (gGoneOrder[k] == vi) return k;
        return gGoneOrder.size();
    };
    int wrongOrder = 0;
    for (size_t i = 0; i < calls.size(); i += 37) // a sample: place() is linear
        if (!stay.count(calls[i].second) && place(calls[i].first) > place(calls[i].second)) ++wrongOrder;
    EXPECT_EQ(wrongOrder, 0);

    const uInt32 steps1 = QXVIListWalkSteps();
    gJudged.store(0);
    EXPECT_EQ(CleanUpTestSet(0), 0);
    EXPECT_EQ(VIListHead(), nullptr);
    EXPECT_LE(QXVIListWalkSteps() - steps1, 8 * stay.size());
    EXPECT_LE(gJudged.load(), 8 * stay.size());
}

// What a disposal does to other VIs while the purge or the clean-up walks
// what it gathered: another gathered VI disposed of with it (one without a
// linker name, one further along the walk), a VI made and listed (the walk
// gathers again and takes it too), a gathered VI disposed of and a proxy VI
// made at once (its record may be the freed one's; the purge never acts on
// it). Protected VIs stay through the purge; the clean-up takes every VI,
// the proxy VI with its fall-back.
enum class Meanwhile { kDisposeNameless, kDisposeNamed, kListNew, kReuseAsProxy };
struct MeanwhileCase {
    const char* name;
    Meanwhile what;
    bool cleanUp;
};
class DisposalMeanwhileTest : public ManyVIsTest, public ::testing::WithParamInterface<MeanwhileCase> {};

VIRec* gTrigger = nullptr;
VIRec* gVictim = nullptr;
Meanwhile gWhat = Meanwhile::kDisposeNamed;
VIRec* gMade = nullptr;
void ActMeanwhile(VIRec* vi) {
    if (vi != gTrigger) return;
    gTrigger = nullptr;
    switch (gWhat) {
    case Meanwhile::kDisposeNameless:
    case Meanwhile::kDisposeNamed:
        DisposeVI(gVictim, true);
        break;
    case Meanwhile::kListNew:
        gMade = MakeVI("late");
        InsertVIInList(gMade);
        break;
    case Meanwhile::kReuseAsProxy: {
        DisposeVI(gVictim, true);
        static const uChar kName[] = "\x0creuse.Caller";
        gMade = NewVICore(kVITypeProxyCaller, kName, 0, false);
        break;
    }
    }
}

TEST_P(DisposalMeanwhileTest, TheWalkActsOnlyOnVIsStillListed) {
    const MeanwhileCase& c = GetParam();
    std::vector<VIRec*> free, kept;
    for (int i = 0; i < 40; ++i) {
        VIRec* vi = i % 3 == 0 ? MakeNamelessVI() : MakeVI(("v" + std::to_string(i)).c_str());
        InsertVIInList(vi);
        if (i % 4 == 1) {
            SetPurgeability(vi, false);
            kept.push_back(vi);
        } else {
            free.push_back(vi);
        }
    }
    // A VI without subVIs joins the list at its head. The purge walks from
    // the tail, the clean-up's choice from the head: the trigger is met
    // first, the victim later.
    gTrigger = c.cleanUp ? free.back() : free.front();
    gVictim = nullptr;
    for (size_t k = 0; k < free.size() / 2 && !gVictim; ++k) {
        VIRec* v = c.cleanUp ? free[free.size() / 2 - k] : free[free.size() / 2 + k];
        if ((v->linkerName == nullptr) == (c.what == Meanwhile::kDisposeNameless)) gVictim = v;
    }
    ASSERT_NE(gVictim, nullptr);
    gWhat = c.what;
    gMade = nullptr;
    gOnDisposal = &ActMeanwhile;
    if (c.cleanUp) {
        EXPECT_EQ(CleanUpTestSet(0), 0);
        EXPECT_EQ(VIListHead(), nullptr);
    } else {
        PurgeUnusedVIs(false);
        std::set<VIRec*> expected(kept.begin(), kept.end());
        if (c.what == Meanwhile::kReuseAsProxy) expected.insert(gMade);
        EXPECT_EQ(Listed(), expected);
        for (VIRec* vi : kept)
            SetPurgeability(vi, true);
        if (gMade && c.what == Meanwhile::kReuseAsProxy) DisposeVI(gMade, true);
        PurgeUnusedVIs(false);
        EXPECT_EQ(VIListHead(), nullptr);
    }
    EXPECT_EQ(gTrigger, nullptr); // the trigger went
    if (c.what == Meanwhile::kListNew) {
        EXPECT_NE(gMade, nullptr);
    }
    // Each VI went once: a record disposed twice would be reported by the
    // memory checker, and is counted here.
    std::set<const VIRec*> once(gGoneOrder.begin(), gGoneOrder.end());
    if (c.what != Meanwhile::kReuseAsProxy) {
        EXPECT_EQ(once.size(), gGoneOrder.size());
    }
}

const MeanwhileCase kMeanwhile[] = {
    {"PurgeNameless", Meanwhile::kDisposeNameless, false},
    {"PurgeNamed", Meanwhile::kDisposeNamed, false},
    {"PurgeNew", Meanwhile::kListNew, false},
    {"PurgeReusedAsProxy", Meanwhile::kReuseAsProxy, false},
    {"CleanUpNameless", Meanwhile::kDisposeNameless, true},
    {"CleanUpNamed", Meanwhile::kDisposeNamed, true},
    {"CleanUpNew", Meanwhile::kListNew, true},
    {"CleanUpReusedAsProxy", Meanwhile::kReuseAsProxy, true},
};
INSTANTIATE_TEST_SUITE_P(Cases, DisposalMeanwhileTest, ::testing::ValuesIn(kMeanwhile),
                         [](const ::testing::TestParamInfo<MeanwhileCase>& i) { return std::string(i.param.name); });

} // namespace
