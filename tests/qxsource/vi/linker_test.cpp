// Tests of the linker: shared names, publics and waiting references,
// link-information blocks written by the independent fixture builder
// (resolution, patching of data-space slots, parallel data spaces of a
// reentrant subVI, removal, clones made and disposed on several threads), a
// table of corrupt records, cycles of calls and the bound on nested loading.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cstring>
#include <functional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "qxapi/memory.h"
#include "qxapi/strings.h"
#include "qxsource/app/appreclaim.h"
#include "qxsource/exec/runctl.h"
#include "qxsource/vi/linker.h"
#include "qxsource/vi/linkobjloadseams.h"
#include "qxsource/vi/viobj.h"
#include "tests/qxsource/vi/linker_test_util.h"
#include "tests/support/report_capture.h"
#include "tests/support/seam_scope.h"
#include "tools/vifixture/linkinfo.h"

namespace {

using qxtest::ReportCapture;
using vifixture::Fcc;
using Block = vifixture::LinkInfo;
using vifixture::LinkLayout;
using vifixture::LinkPublicSpec;
using vifixture::LinkRefSpec;

constexpr int32 kDataSize = 64; // data bytes behind each header
constexpr int32 kSlotA = 328, kSlotB = 332;

struct PName {
    uChar b[256];
    explicit PName(const std::string& s) {
        b[0] = uChar(s.size());
        std::memcpy(b + 1, s.data(), s.size());
    }
    operator ConstPStr() const { return b; }
};

UHandle ToHandle(const std::vector<uint8_t>& bytes) {
    UHandle h = DSNewHClr(int32(bytes.size()));
    std::memcpy(*h, bytes.data(), bytes.size());
    return h;
}

MgErr AddBlock(void* owner, const Block& info) {
    UHandle h = ToHandle(vifixture::EncodeLinkInfo(info));
    MgErr err = AddLinkInfo(owner, h, nullptr);
    DSDisposeHandle(h);
    return err;
}

LinkRefSpec Ref(const char (&cls)[5], const std::string& name, std::vector<int32_t> offsets) {
    LinkRefSpec r;
    r.cls = Fcc(cls);
    r.name = name;
    r.offsets = std::move(offsets);
    return r;
}

using qxtest::Slot;
using qxtest::Word;

class LinkerTest : public ::testing::Test {
public:
    void SetUp() override {
        VIObjInit();
        ASSERT_EQ(InitLinker(), 0);
    }
    void TearDown() override {
        mLoader.Restore();
        VIObjUninit();
        LinkerUninit();
        RunLinkerNameSweep();
        EXPECT_EQ(LinkerNameCount(), 0);
        LinkerNamesUninit();
    }

    // A VI as the loader makes one: named, on the list, with a main data
    // space, and the publics and references of its two blocks.
    VIRec* Load(const std::string& name, std::vector<LinkRefSpec> viRefs, std::vector<LinkRefSpec> dsRefs,
                bool reentrant = false) {
        auto* vi = new VIRec;
        LinkerNameFindOrCreate(PName(name), &vi->linkerName);
        LinkerNameAddRef(vi->linkerName);
        vi->viType = kVITypeVI;
        vi->priority = 1;
        vi->eState = kVIStateIdle;
        if (reentrant) {
            vi->viFlags |= kVIFlagReentrant;
            vi->codeHandle = AZNewHClr(16);
        }
        InsertVIInList(vi);
        EXPECT_NE(NewVIDataSpace(vi, nullptr, kDataSize, false), nullptr);
        Block li{{LinkPublicSpec{Fcc("QXIN"), name, std::nullopt, std::move(viRefs)}}};
        EXPECT_NE(AddBlock(vi, li), kLinkErrBadVILinkInfo);
        Block ld{{LinkPublicSpec{Fcc("VIDS"), name, std::nullopt, std::move(dsRefs)}}};
        EXPECT_NE(AddBlock(vi->mainDS, ld), kLinkErrBadDSLinkInfo);
        return vi;
    }

    // The loader's entry a test gives the linker (none: the real one).
    qxtest::SeamOverride<LinkObjLoadSeams> mLoader{gLinkObjLoadSeams};
};

TEST_F(LinkerTest, NamesDifferingInCaseAreOneName) {
    LinkerName* a = nullptr;
    LinkerName* b = nullptr;
    int32 ba = LinkerNameFindOrCreate(PName("Main.vi"), &a);
    int32 bb = LinkerNameFindOrCreate(PName("MAIN.VI"), &b);
    EXPECT_EQ(a, b);
    EXPECT_EQ(ba, bb);
    EXPECT_GE(ba, 0);
    EXPECT_LT(ba, kLinkerNameChains);
    EXPECT_EQ(RunLinkerNameSweep(), 1); // nobody referenced it
}

// LinkerNameFindOrCreate compares hashes before texts; every name that the
// case-blind text comparison calls equal is still the same record, for every
// byte value, in chains of many names, and after a change of case.
TEST_F(LinkerTest, LinkerNameFindOrCreateAgreesWithTheTextComparison) {
    std::vector<LinkerName*> byByte(256, nullptr);
    for (int c = 0; c < 256; ++c) {
        const uChar name[3] = {2, 'n', uChar(c)};
        LinkerNameFindOrCreate(name, &byByte[size_t(c)]);
        ASSERT_NE(byByte[size_t(c)], nullptr);
    }
    int equalPairs = 0;
    for (int c = 0; c < 256; ++c)
        for (int d = 0; d < 256; ++d) {
            const uChar a[3] = {2, 'n', uChar(c)}, b[3] = {2, 'n', uChar(d)};
            const bool equal = PStrCaseCmp(a, b) == 0;
            equalPairs += equal && c != d;
            EXPECT_EQ(byByte[size_t(c)] == byByte[size_t(d)], equal) << c << " " << d;
        }
    EXPECT_GT(equalPairs, 0);
    std::vector<LinkerName*> many;
    for (int i = 0; i < 3000; ++i) {
        LinkerName* n = nullptr;
        LinkerNameFindOrCreate(PName("Sub" + std::to_string(i) + ".vi"), &n);
        many.push_back(n);
    }
    for (int i = 0; i < 3000; ++i) {
        LinkerName* n = nullptr;
        LinkerNameFindOrCreate(PName("sUB" + std::to_string(i) + ".VI"), &n);
        ASSERT_EQ(n, many[size_t(i)]) << i;
    }
    LinkerNameSetText(many[0], PName("SUB0.vi"));
    LinkerName* again = nullptr;
    LinkerNameFindOrCreate(PName("sub0.VI"), &again);
    EXPECT_EQ(again, many[0]);
    RunLinkerNameSweep();
}

// A name takes another spelling of itself only: a text that differs in more
// than case is refused with nothing changed, and the name's chain stays
// sorted and whole (a text moved to another place would break both).
TEST_F(LinkerTest, ANameTakesOnlyAnotherSpellingOfItself) {
    // Names of one chain, so that a change of place would show in its order.
    const int32 bucket = LinkerNameBucket(PName("m0.vi"));
    std::vector<std::string> texts;
    for (int i = 0; texts.size() < 6 && i < 100000; ++i) {
        if (LinkerNameBucket(PName("m" + std::to_string(i) + ".vi")) == bucket)
            texts.push_back("m" + std::to_string(i) + ".vi");
    }
    ASSERT_EQ(texts.size(), 6u);
    std::vector<LinkerName*> names;
    for (const std::string& t : texts) {
        LinkerName* n = nullptr;
        LinkerNameFindOrCreate(PName(t), &n);
        ASSERT_NE(n, nullptr);
        names.push_back(n);
    }
    LinkerName* first = names[0];
    auto text = [](const LinkerName* n) { return std::string(reinterpret_cast<const char*>(n->text + 1), n->text[0]); };
    for (const char* other : {"zzzz.vi", "", "m0.v", "n0.vi"}) {
        EXPECT_EQ(LinkerNameSetText(first, PName(other)), kMgErrArg) << other;
        EXPECT_EQ(text(first), texts[0]) << other;
        EXPECT_EQ(LinkerNameFind(PName(texts[0])), first) << other;
        EXPECT_EQ(LinkerNameFind(PName(other)), nullptr) << other;
    }
    EXPECT_EQ(LinkerNameSetText(nullptr, PName("m0.vi")), kMgErrArg);
    EXPECT_EQ(LinkerNameSetText(first, PName("M0.VI")), kMgErrNone);
    EXPECT_EQ(text(first), "M0.VI");
    for (size_t i = 0; i < texts.size(); ++i)
        EXPECT_EQ(LinkerNameFind(PName(texts[i])), names[i]) << texts[i];
    EXPECT_EQ(LinkerNameFind(PName("zzzz.vi")), nullptr);
    // The chain from its smallest name: sorted, and every name of it there.
    LinkerName* head = *std::min_element(
        names.begin(), names.end(), [](LinkerName* a, LinkerName* b) { return PStrCaseCmp(a->text, b->text) < 0; });
    std::set<LinkerName*> seen;
    for (LinkerName* q = head; q && seen.size() <= names.size(); q = q->next) {
        if (q->next) {
            EXPECT_LT(PStrCaseCmp(q->text, q->next->text), 0);
        }
        seen.insert(q);
    }
    EXPECT_EQ(seen, std::set<LinkerName*>(names.begin(), names.end()));
    RunLinkerNameSweep();
}

// Each chain stays sorted case-blind and holds exactly the live names while
// names arrive in a scrambled order, some leave at once (their last
// reference dropped), the sweep takes others, and more arrive: chains of
// hundreds of names each, walked through their links from the smallest name.
TEST_F(LinkerTest, ChainsStaySortedAndWholeAsNamesComeAndGo) {
    constexpr int kN = 60000;
    auto name = [](int i) { return "Chain" + std::to_string(int64_t(i) * 7919 % 100003) + ".vi"; };
    std::vector<LinkerName*> names(kN, nullptr);
    auto make = [&](int i) {
        const int32 bucket = LinkerNameFindOrCreate(PName(name(i)), &names[size_t(i)]);
        ASSERT_NE(names[size_t(i)], nullptr) << i;
        ASSERT_EQ(bucket, LinkerNameBucket(PName(name(i))));
        LinkerNameAddRef(names[size_t(i)]);
    };
    for (int i = 0; i < kN; ++i)
        make(i);
    std::set<int> gone;
    for (int i = 0; i < kN; i += 3) { // dropped at once
        LinkerNameReleaseNow(names[size_t(i)]);
        gone.insert(i);
    }
    for (int i = 1; i < kN; i += 5) { // left for the sweep
        if (gone.count(i)) continue;
        LinkerNameRelease(names[size_t(i)]);
        gone.insert(i);
    }
    RunLinkerNameSweep();
    for (int i = 0; i < kN; i += 6) { // made again, in another case
        std::string upper = name(i);
        for (char& ch : upper)
            ch = char(std::toupper(uChar(ch)));
        const int32 bucket = LinkerNameFindOrCreate(PName(upper), &names[size_t(i)]);
        ASSERT_EQ(bucket, LinkerNameBucket(PName(name(i))));
        LinkerNameAddRef(names[size_t(i)]);
        gone.erase(i);
    }
    // Every live name is found again; each chain, walked from its smallest
    // name, is in ascending case-blind order and holds exactly its live names.
    std::vector<std::vector<LinkerName*>> chains(kLinkerNameChains);
    for (int i = 0; i < kN; ++i) {
        if (gone.count(i)) continue;
        LinkerName* again = nullptr;
        LinkerNameFindOrCreate(PName(name(i)), &again);
        ASSERT_EQ(again, names[size_t(i)]) << i;
        chains[size_t(LinkerNameBucket(PName(name(i))))].push_back(again);
    }
    int32 live = 0;
    for (auto& chain : chains) {
        if (chain.empty()) continue;
        live += int32(chain.size());
        LinkerName* first = chain[0];
        for (LinkerName* n : chain)
            if (PStrCaseCmp(n->text, first->text) < 0) first = n;
        std::set<LinkerName*> walked;
        for (LinkerName* n = first; n; n = n->next) {
            ASSERT_TRUE(walked.insert(n).second);
            if (n->next) {
                ASSERT_LT(PStrCaseCmp(n->text, n->next->text), 0);
            }
        }
        EXPECT_EQ(walked, std::set<LinkerName*>(chain.begin(), chain.end()));
    }
    EXPECT_EQ(LinkerNameCount(), live);
    for (int i = 0; i < kN; ++i)
        if (!gone.count(i)) LinkerNameRelease(names[size_t(i)]);
    RunLinkerNameSweep();
}

// Publics among many names: each is found by name and class in any case
// after others were removed around it (their names freed and made again),
// a removed one is not found, and publics of one name differ by class and
// owner.
TEST_F(LinkerTest, PublicsAreFoundAmongManyAsTheyComeAndGo) {
    constexpr int kN = 5000;
    auto owner = [](int i) { return reinterpret_cast<void*>(uintptr_t(i + 1) * 16); };
    auto name = [](int i) { return "Pub" + std::to_string(i * 7919) + ".vi"; };
    for (int i = 0; i < kN; ++i)
        ASSERT_EQ(AddPublic(owner(i), PName(name(i)), kLinkControl, nullptr, nullptr), 0) << i;
    for (int i = 0; i < kN; i += 3)
        RemovePublic(FindLinkInfo(PName(name(i)), kLinkControl, nullptr));
    RunLinkerNameSweep();
    for (int i = 0; i < kN; i += 6)
        ASSERT_EQ(AddPublic(owner(i + kN), PName(name(i)), kLinkControl, nullptr, nullptr), 0) << i;
    for (int i = 0; i < kN; ++i) {
        std::string upper = name(i);
        for (char& ch : upper)
            ch = char(std::toupper(uChar(ch)));
        LinkInfo* p = FindLinkInfo(PName(upper), kLinkControl, nullptr);
        if (i % 3 != 0)
            ASSERT_TRUE(p && p->owner == owner(i)) << i;
        else if (i % 6 == 0)
            ASSERT_TRUE(p && p->owner == owner(i + kN)) << i;
        else
            ASSERT_EQ(p, nullptr) << i;
    }
    // One name, two classes and two owners.
    ASSERT_EQ(AddPublic(owner(1), PName(name(1)), kLinkPanelHeap, nullptr, nullptr), 0);
    EXPECT_EQ(FindLinkInfo(PName(name(1)), kLinkPanelHeap, nullptr)->cls, kLinkPanelHeap);
    EXPECT_EQ(FindLinkInfo(PName(name(1)), kLinkControl, owner(1))->cls, kLinkControl);
    EXPECT_EQ(FindLinkInfo(PName(name(1)), kLinkControl, owner(2)), nullptr);
}

TEST_F(LinkerTest, AReferenceWaitsUntilItsTargetIsLoadedAndIsThenPatched) {
    VIRec* top = Load("top.vi", {Ref("QXIN", "mid.vi", {-1})}, {Ref("VIDS", "mid.vi", {kSlotA})});
    EXPECT_EQ(LinkWaitingCount(PName("mid.vi")), 2);
    EXPECT_EQ(Slot(top->mainDS, kSlotA), 0u);
    VIRec* mid = Load("mid.vi", {Ref("QXIN", "leaf.vi", {-1})}, {Ref("VIDS", "leaf.vi", {kSlotA, 208})});
    VIRec* leaf = Load("leaf.vi", {}, {});
    EXPECT_EQ(LinkWaitingCount(PName("mid.vi")), 0);
    EXPECT_EQ(LinkWaitingCount(PName("leaf.vi")), 0);
    EXPECT_EQ(Slot(top->mainDS, kSlotA), Word(mid->mainDS));
    EXPECT_EQ(Slot(mid->mainDS, kSlotA), Word(leaf->mainDS));
    EXPECT_EQ(DSHeader(mid->mainDS)->linkedDS, Word(leaf->mainDS));
    EXPECT_EQ(VIListAt(top->subVIs, 0), mid);
    EXPECT_EQ(VIListAt(leaf->callers, 0), mid);
    EXPECT_TRUE(VIHasCallers(mid));
    EXPECT_FALSE(VIHasCallers(top));
    // Callees before callers on the list.
    EXPECT_EQ(VIListHead(), leaf);
    EXPECT_EQ(VIListTail(), top);
    for (const char* n : {"top.vi", "MID.vi", "leaf.VI"})
        EXPECT_NE(FindVIInMemory(PName(n)), nullptr) << n;
    EXPECT_EQ(FindVIInMemory(PName("other.vi")), nullptr);

    // Removing the middle VI clears the slots that pointed to it, and its
    // callers' references wait again.
    DisposeVI(mid, true);
    EXPECT_EQ(Slot(top->mainDS, kSlotA), 0u);
    EXPECT_EQ(VIListCount(top->subVIs), 0);
    EXPECT_EQ(VIListCount(leaf->callers), 0);
    EXPECT_EQ(LinkWaitingCount(PName("mid.vi")), 2);
    EXPECT_EQ(FindVIInMemory(PName("mid.vi")), nullptr);
    PurgeUnusedVIs(false);
    EXPECT_EQ(VIListHead(), nullptr);
}

TEST_F(LinkerTest, EachSlotOfAReentrantSubVIGetsItsOwnParallelDataSpace) {
    VIRec* sub = Load("re.vi", {}, {}, true);
    VIRec* caller = Load("caller.vi", {Ref("QXIN", "re.vi", {-1})}, {Ref("VIDS", "re.vi", {kSlotA, kSlotB, 336})});
    EXPECT_EQ(VIParallelDataSpaceCount(sub), 3);
    std::set<uint32_t> seen;
    for (int32 off : {kSlotA, kSlotB, 336}) {
        UHandle c = reinterpret_cast<UHandle>(uintptr_t(Slot(caller->mainDS, off)));
        ASSERT_NE(c, nullptr);
        EXPECT_NE(c, sub->mainDS);
        EXPECT_TRUE(VIOwnsDataSpace(sub, c));
        EXPECT_EQ(DSHeader(c)->callerDS, Word(caller->mainDS));
        seen.insert(Word(c));
    }
    EXPECT_EQ(seen.size(), 3u);
    EXPECT_EQ(LinkCloneCount(DataSpacePublicOf(sub->mainDS)), 3);
    DisposeVI(caller, true);
    EXPECT_EQ(VIParallelDataSpaceCount(sub), 0);
    EXPECT_EQ(LinkCloneCount(DataSpacePublicOf(sub->mainDS)), 0);
}

// Clones of a reentrant caller made and disposed on several threads at once,
// as the VI Server does for references opened for reentrant calls: each
// clone gets clones of its own of the reentrant subVI in both its slots, and
// disposing it takes them along. The lists, chains and publics' owners stay
// sound throughout; at the end only the main data space's two subVI clones
// are left.
TEST_F(LinkerTest, ClonesMadeAndDisposedOnSeveralThreadsAtOnceKeepListsAndChainsSound) {
    VIRec* inner = Load("inner.vi", {}, {}, true);
    VIRec* outer = Load("outer.vi", {Ref("QXIN", "inner.vi", {-1})}, {Ref("VIDS", "inner.vi", {kSlotA, kSlotB})}, true);
    LinkInfo* outerPub = DataSpacePublicOf(outer->mainDS);
    LinkInfo* innerPub = DataSpacePublicOf(inner->mainDS);
    ASSERT_NE(outerPub, nullptr);
    ASSERT_NE(innerPub, nullptr);
    ASSERT_EQ(VIParallelDataSpaceCount(inner), 2);
    constexpr int kThreads = 4;
    constexpr int kRounds = 150;
    constexpr int kHeld = 3; // clones each thread keeps at a time
    std::atomic<int> failures{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([&] {
            std::vector<UHandle> held;
            for (int i = 0; i < kRounds; ++i) {
                UHandle c = CloneVIDataSpace(outer, nullptr);
                if (!c || !VIOwnsDataSpace(outer, c)) {
                    failures.fetch_add(1);
                    continue;
                }
                const UHandle a = reinterpret_cast<UHandle>(uintptr_t(Slot(c, kSlotA)));
                const UHandle b = reinterpret_cast<UHandle>(uintptr_t(Slot(c, kSlotB)));
                if (!a || !b || a == b || a == inner->mainDS || !VIOwnsDataSpace(inner, a) ||
                    !VIOwnsDataSpace(inner, b) || DSHeader(a)->callerDS != Word(c) || DSHeader(b)->callerDS != Word(c))
                    failures.fetch_add(1);
                held.push_back(c);
                if (int(held.size()) > kHeld) {
                    DisposeParallelDS(held.front(), nullptr);
                    held.erase(held.begin());
                }
            }
            for (UHandle c : held)
                DisposeParallelDS(c, nullptr);
        });
    for (auto& th : threads)
        th.join();
    EXPECT_EQ(failures.load(), 0);
    EXPECT_EQ(DataSpacePublicOf(outer->mainDS), outerPub);
    EXPECT_EQ(outerPub->owner, outer->mainDS);
    EXPECT_EQ(innerPub->owner, inner->mainDS);
    EXPECT_EQ(LinkCloneCount(outerPub), 0);
    EXPECT_EQ(VIParallelDataSpaceCount(outer), 0);
    EXPECT_EQ(LinkCloneCount(innerPub), 2);
    EXPECT_EQ(VIParallelDataSpaceCount(inner), 2);
    DisposeVI(outer, true);
    EXPECT_EQ(VIParallelDataSpaceCount(inner), 0);
    EXPECT_EQ(LinkCloneCount(innerPub), 0);
}

// Proxy callers are made and disposed on the threads that reserve VIs for
// calling (a name, a VI public and its removal each), while the main thread
// goes on adding, finding and removing publics of other names: both keep
// every public of theirs, and neither reads the other's names or lists as
// they change (the names' index grows and shrinks meanwhile).
TEST_F(LinkerTest, ProxyVIsMadeOnAnotherThreadWhileTheMainThreadLinksKeepTheTablesSound) {
    constexpr int kRounds = 60; // the maker's rounds
    constexpr int kBatch = 24;  // proxies alive at once
    constexpr int kMain = 1500; // the main thread's publics a pass
    constexpr int kPasses = 400;
    auto owner = [](int i) { return reinterpret_cast<void*>(uintptr_t(i + 1) * 16); };
    auto name = [](int pass, int i) { return "main" + std::to_string(pass % 3) + "_" + std::to_string(i) + ".ctl"; };
    std::atomic<bool> done{false};
    std::atomic<int> makerFailures{0};
    std::thread maker([&] {
        for (int r = 0; r < kRounds; ++r) {
            std::vector<VIRec*> alive;
            for (int b = 0; b < kBatch; ++b) {
                const PName n("target" + std::to_string(r) + "_" + std::to_string(b) + ".vi.ProxyCaller");
                VIRec* px = NewVICore(kVITypeProxyCaller, n, 0, false);
                if (!px || VIPublicOf(px) == nullptr || FindLinkInfo(n, kLinkVI, nullptr) == nullptr) {
                    makerFailures.fetch_add(1);
                    if (!px) continue;
                }
                alive.push_back(px);
            }
            for (VIRec* px : alive) {
                const PName n(
                    std::string(reinterpret_cast<const char*>(px->linkerName->text + 1), px->linkerName->text[0]));
                DisposeVI(px, true);
                if (FindLinkInfo(n, kLinkVI, nullptr) != nullptr) makerFailures.fetch_add(1);
            }
        }
        done.store(true);
    });
    int mainFailures = 0;
    int passes = 0;
    for (; passes < kPasses && (!done.load() || passes < 2); ++passes) {
        for (int i = 0; i < kMain; ++i)
            if (AddPublic(owner(i), PName(name(passes, i)), kLinkControl, nullptr, nullptr) != 0) ++mainFailures;
        for (int i = 0; i < kMain; ++i) {
            LinkInfo* p = FindLinkInfo(PName(name(passes, i)), kLinkControl, nullptr);
            if (!p || p->owner != owner(i)) ++mainFailures;
        }
        for (int i = 0; i < kMain; ++i)
            if (LinkInfo* p = FindLinkInfo(PName(name(passes, i)), kLinkControl, nullptr)) RemovePublic(p);
    }
    maker.join();
    EXPECT_TRUE(done.load());
    EXPECT_EQ(makerFailures.load(), 0);
    EXPECT_EQ(mainFailures, 0);
    EXPECT_GT(passes, 0);
    EXPECT_EQ(VIListHead(), nullptr);
}

// Proxy VIs join and leave the list of VIs in memory on another thread (as
// proxy callers do on the threads that reserve VIs for calling) while the
// main thread walks the list from outside: each walk finds the hierarchy
// whole and none reads a VI that has gone.
TEST_F(LinkerTest, AWalkOfTheListMeetsProxiesJoiningAndLeavingOnAnotherThread) {
    Load("sub.vi", {}, {});
    VIRec* top = Load("top.vi", {Ref("QXIN", "sub.vi", {-1})}, {});
    constexpr int kRounds = 300;
    constexpr int kBatch = 24;
    constexpr int kWalks = 1000000; // bound of the main thread's loop
    std::atomic<bool> done{false};
    std::thread maker([&] {
        for (int r = 0; r < kRounds; ++r) {
            std::vector<VIRec*> alive;
            for (int b = 0; b < kBatch; ++b)
                if (VIRec* px =
                        NewVICore(kVITypeProxyCaller, PName("p" + std::to_string(b) + ".ProxyCaller"), 0, false))
                    alive.push_back(px);
            for (VIRec* px : alive)
                DisposeVI(px, true);
        }
        done.store(true);
    });
    int wrong = 0, walks = 0;
    for (; walks < kWalks && (!done.load() || walks < 2); ++walks) {
        if (!IsInHierarchy(top, PName("sub.vi"))) ++wrong;
        if (IsInHierarchy(top, PName("elsewhere.vi"))) ++wrong;
    }
    maker.join();
    EXPECT_EQ(wrong, 0);
    EXPECT_GT(walks, 0);
}

// Two threads walk one hierarchy at once, each again and again: every walk
// finds the VI at the end of its search and misses a name outside it (a
// walk that kept its marks in the VIs would skip VIs the other had marked).
// The walks leave the marks of the many VIs in memory outside the
// hierarchy as they were.
TEST_F(LinkerTest, HierarchyWalksOnTwoThreadsAtOnceKeepToThemselves) {
    constexpr int kMiddle = 60;   // VIs the top calls, each calling a VI of its own
    constexpr int kOthers = 1000; // VIs in memory outside the hierarchy
    constexpr int kWalks = 400;   // each thread's
    VIRec* top = Load("top.vi", {}, {});
    for (int i = 0; i < kMiddle; ++i) {
        VIRec* mid = Load("mid" + std::to_string(i) + ".vi", {}, {});
        VIRec* low = Load("low" + std::to_string(i) + ".vi", {}, {});
        ASSERT_EQ(VIAddSubVI(mid, low), kMgErrNone);
        ASSERT_EQ(VIAddSubVI(top, mid), kMgErrNone);
    }
    std::vector<VIRec*> others;
    for (int i = 0; i < kOthers; ++i) {
        others.push_back(Load("other" + std::to_string(i) + ".vi", {}, {}));
        others.back()->execFlags |= kExecFlagVisited;
    }
    // The first subVI is searched last: its own subVI ends the walk.
    const PName last("low0.vi"), outside("other7.vi");
    std::atomic<int> wrong{0};
    std::atomic<int> ready{0};
    auto walker = [&] {
        ready.fetch_add(1);
        for (int spin = 0; ready.load() < 2 && spin < 100000000; ++spin) {
        }
        for (int w = 0; w < kWalks; ++w) {
            if (!IsInHierarchy(top, last)) wrong.fetch_add(1);
            if (IsInHierarchy(top, outside)) wrong.fetch_add(1);
        }
    };
    std::thread other(walker);
    walker();
    other.join();
    EXPECT_EQ(wrong.load(), 0);
    int cleared = 0;
    for (VIRec* v : others)
        cleared += (v->execFlags & kExecFlagVisited) == 0;
    EXPECT_EQ(cleared, 0);
}

// Threads that each make and dispose of rounds clones of vi (the VI
// Server's way), keeping up to five at a time so that the chains stay long;
// each counts clones it could not make in failures and leaves running.
std::vector<std::thread> ChurnClones(VIRec* vi, int threads, int rounds, std::atomic<int>& running,
                                     std::atomic<int>& failures) {
    std::vector<std::thread> out;
    for (int t = 0; t < threads; ++t)
        out.emplace_back([vi, rounds, &running, &failures] {
            std::vector<UHandle> held;
            for (int i = 0; i < rounds; ++i) {
                UHandle c = CloneVIDataSpace(vi, nullptr);
                if (!c) {
                    failures.fetch_add(1);
                    continue;
                }
                held.push_back(c);
                if (held.size() > 4) {
                    DisposeParallelDS(held.front(), nullptr);
                    held.erase(held.begin());
                }
            }
            for (UHandle c : held)
                DisposeParallelDS(c, nullptr);
            running.fetch_sub(1);
        });
    return out;
}

// Clones of a reentrant VI are made and disposed on other threads while the
// main thread walks every VI's chain of data spaces from outside (the memory
// reclaimer): no walk reads a clone that has gone, and the chains stay whole.
TEST_F(LinkerTest, WalksOfTheChainsOfDataSpacesMeetClonesComingAndGoing) {
    VIRec* inner = Load("inner.vi", {}, {}, true);
    VIRec* outer = Load("outer.vi", {Ref("QXIN", "inner.vi", {-1})}, {Ref("VIDS", "inner.vi", {kSlotA})}, true);
    ASSERT_EQ(VIParallelDataSpaceCount(inner), 1);
    constexpr int kThreads = 4;
    constexpr int kRounds = 1500;
    constexpr int kWalks = 1000000; // bound of the main thread's loop
    std::atomic<int> running{kThreads}, failures{0};
    std::vector<std::thread> threads = ChurnClones(outer, kThreads, kRounds, running, failures);
    int walks = 0;
    for (; walks < kWalks && (running.load() > 0 || walks < 2); ++walks)
        ReclaimMemory(16, 0);
    for (auto& th : threads)
        th.join();
    EXPECT_EQ(failures.load(), 0);
    EXPECT_GT(walks, 0);
    EXPECT_EQ(VIParallelDataSpaceCount(outer), 0);
    EXPECT_EQ(VIParallelDataSpaceCount(inner), 1);
}

// Clones of a reentrant VI are made and disposed on other threads (as the
// VI Server's references do) while the main thread changes the VI's
// execution settings, which go into every data space of its chain: no
// change writes into a clone that has gone, and every clone that stays
// carries the last settings.
TEST_F(LinkerTest, ExecutionSettingsReachEveryCloneWhileClonesComeAndGo) {
    VIRec* outer = Load("outer.vi", {}, {}, true);
    constexpr int kThreads = 4;
    constexpr int kRounds = 1500;
    constexpr int kChanges = 1000000; // bound of the main thread's loop
    std::atomic<int> running{kThreads}, failures{0};
    std::vector<std::thread> threads = ChurnClones(outer, kThreads, kRounds, running, failures);
    int changes = 0;
    for (; changes < kChanges && (running.load() > 0 || changes < 2); ++changes) {
        outer->priority = changes % 2 ? 2 : 1;
        PropagateVIExecSystem(outer);
    }
    for (auto& th : threads)
        th.join();
    EXPECT_EQ(failures.load(), 0);
    EXPECT_GT(changes, 0);
    EXPECT_EQ(VIParallelDataSpaceCount(outer), 0);
    // Clones made now and the main one take the settings of the next change.
    UHandle kept = CloneVIDataSpace(outer, nullptr);
    ASSERT_NE(kept, nullptr);
    outer->priority = 3;
    PropagateVIExecSystem(outer);
    EXPECT_EQ(DSHeader(outer->mainDS)->priority, 3);
    EXPECT_EQ(DSHeader(kept)->priority, 3);
    DisposeParallelDS(kept, nullptr);
}

TEST_F(LinkerTest, ACycleOfCallsMarksTheClosingCallerBadAndAddsNoLink) {
    VIRec* a = Load("a.vi", {Ref("QXIN", "b.vi", {-1})}, {});
    VIRec* b = Load("b.vi", {Ref("QXIN", "a.vi", {-1})}, {});
    // b -> a was linked first; a -> b would close the cycle.
    EXPECT_EQ(VIListAt(b->subVIs, 0), a);
    EXPECT_EQ(VIListCount(a->subVIs), 0);
    EXPECT_TRUE(a->viFlags & 0x4);
    EXPECT_EQ(a->eState & 0xF, kVIStateBad);
    CleanUpTestSet(0);
    EXPECT_EQ(VIListHead(), nullptr);
}

TEST_F(LinkerTest, LoadStatusOfTheMissingTargetsIsNoErrorOfTheBlock) {
    // Each answer of the loader's entry comes back as the block's status;
    // the block itself is recorded without error.
    static int32 answer;
    const int32 answers[] = {kLinkLoadBySearch, kLinkLoadAtPath, kLinkLoadEndLoad, kLinkLoadStop, kLinkLoadNoLoader};
    mLoader.Use({[](ConstPStr, uInt32, Path, Path, uInt32, const void*) -> int32 { return answer; }});
    for (int32 a : answers) {
        answer = a;
        const std::string name = "holder" + std::to_string(a);
        auto* vi = new VIRec;
        LinkerNameFindOrCreate(PName(name), &vi->linkerName);
        LinkerNameAddRef(vi->linkerName);
        vi->viType = kVITypeVI;
        InsertVIInList(vi);
        Block li{{LinkPublicSpec{Fcc("QXIN"), name, std::nullopt, {Ref("QXIN", "absent" + name, {-1})}}}};
        UHandle h = ToHandle(vifixture::EncodeLinkInfo(li));
        LinkLoadStatus status = kLinkLoadNotFound;
        EXPECT_EQ(AddLinkInfo(vi, h, nullptr, &status), kMgErrNone) << a;
        EXPECT_EQ(status, a);
        EXPECT_NE(FindLinkInfo(PName(name), kLinkVI, vi), nullptr) << a;
        DSDisposeHandle(h);
    }
    // Nothing missing: nothing loaded.
    Block none{{LinkPublicSpec{Fcc("QXIN"), "alone", std::nullopt, {}}}};
    auto* vi = new VIRec;
    LinkerNameFindOrCreate(PName("alone"), &vi->linkerName);
    LinkerNameAddRef(vi->linkerName);
    vi->viType = kVITypeVI;
    InsertVIInList(vi);
    UHandle h = ToHandle(vifixture::EncodeLinkInfo(none));
    LinkLoadStatus status = kLinkLoadNotFound;
    EXPECT_EQ(AddLinkInfo(vi, h, nullptr, &status), kMgErrNone);
    EXPECT_EQ(status, kLinkLoadBySearch);
    DSDisposeHandle(h);
}

TEST_F(LinkerTest, NestedLoadingIsBounded) {
    // Every VI the loader brings in refers to a next one that is not in memory.
    static LinkerTest* self;
    static int loads;
    self = this;
    loads = 0;
    mLoader.Use({[](ConstPStr name, uInt32 cls, Path, Path, uInt32, const void*) -> int32 {
        if (cls != kLinkVI || loads > 1000) return 7;
        ++loads;
        std::string n(reinterpret_cast<const char*>(name + 1), name[0]);
        self->Load(n, {Ref("QXIN", n + "x", {-1})}, {});
        return 1;
    }});
    Load("root", {Ref("QXIN", "rootx", {-1})}, {});
    EXPECT_GT(loads, 10);
    EXPECT_LE(loads, 64);
    mLoader.Restore();
    CleanUpTestSet(0);
}

TEST_F(LinkerTest, ARepeatedReferenceMergesItsOffsets) {
    ReportCapture reports;
    VIRec* vi = Load("r.vi", {}, {Ref("VIDS", "s.vi", {kSlotA}), Ref("VIDS", "s.vi", {kSlotA, kSlotB})});
    EXPECT_EQ(reports.Count("Purging redundant reference"), 1);
    LinkInfo* pub = DataSpacePublicOf(vi->mainDS);
    ASSERT_NE(pub, nullptr);
    ASSERT_EQ(LinkRefCount(pub->refs), 1);
    LinkRef* ref = LinkRefAt(pub->refs, 0);
    EXPECT_EQ(LinkRefOffsetCount(ref), 2);
    VIRec* s = Load("s.vi", {}, {});
    EXPECT_EQ(Slot(vi->mainDS, kSlotA), Word(s->mainDS));
    EXPECT_EQ(Slot(vi->mainDS, kSlotB), Word(s->mainDS));
}

// ---- Corrupt link-information blocks ----

struct Corruption {
    const char* what;
    bool dataSpace; // the block of a data space (16) or of a VI (17)
    std::function<void(std::vector<uint8_t>&, const LinkLayout&)> mutate;
};

void Put16(std::vector<uint8_t>& b, size_t at, uint16_t v) {
    b[at] = uint8_t(v >> 8);
    b[at + 1] = uint8_t(v);
}
void Put32(std::vector<uint8_t>& b, size_t at, uint32_t v) {
    for (int i = 0; i < 4; ++i)
        b[at + i] = uint8_t(v >> (24 - 8 * i));
}

const Corruption kCorruptions[] = {
    {"first marker not a public", true, [](auto& b, auto&) { Put16(b, 0, 2); }},
    {"unknown public class", false, [](auto& b, auto& l) { std::memcpy(&b[l.publics[0].cls], "ABCD", 4); }},
    {"public name past the end", false, [](auto& b, auto& l) { b[l.publics[0].name] = 255; }},
    {"type on a data-space public", true, [](auto& b, auto& l) { Put16(b, l.publics[0].typeWord, 2); }},
    {"type past the end", false, [](auto& b, auto& l) { Put16(b, l.publics[0].typeWord, 0x7FFF); }},
    {"reference count too large", true, [](auto& b, auto& l) { Put32(b, l.publics[0].refCount, 0x10000000); }},
    {"reference count one more", true, [](auto& b, auto& l) { Put32(b, l.publics[0].refCount, 3); }},
    {"reference count one less", false, [](auto& b, auto& l) { Put32(b, l.publics[0].refCount, 1); }},
    {"reference marker", true, [](auto& b, auto& l) { Put16(b, l.publics[0].refs[0].marker, 1); }},
    {"unknown reference class", false, [](auto& b, auto& l) { std::memcpy(&b[l.publics[0].refs[0].cls], "zzzz", 4); }},
    {"reference name past the end", true, [](auto& b, auto& l) { b[l.publics[0].refs[1].name] = 250; }},
    {"offset count too large", true, [](auto& b, auto& l) { Put32(b, l.publics[0].refs[0].offsetCount, 0x40000000); }},
    {"offset inside the header", true, [](auto& b, auto& l) { Put32(b, l.publics[0].refs[0].offsets, 327); }},
    {"offset at the end of the data", true,
     [](auto& b, auto& l) { Put32(b, l.publics[0].refs[0].offsets, 328 + kDataSize - 3); }},
    {"negative offset", true, [](auto& b, auto& l) { Put32(b, l.publics[0].refs[0].offsets, 0xFFFFFFFC); }},
    {"header slot 208 for a non-subVI", true, [](auto& b, auto& l) { Put32(b, l.publics[0].refs[1].offsets, 208); }},
    {"offset twice", true, [](auto& b, auto& l) { Put32(b, l.publics[0].refs[0].offsets + 4, kSlotA); }},
    {"expected type past the end", false, [](auto& b, auto& l) { Put16(b, l.publics[0].refs[0].typeWord, 0x7000); }},
    {"expected type unsound", false, [](auto& b, auto& l) { b[l.publics[0].refs[0].typeWord + 3] = 0xEE; }},
    {"path tag", true, [](auto& b, auto& l) { b[l.publics[0].refs[0].path] = 'X'; }},
    {"path length past the end", true, [](auto& b, auto& l) { Put32(b, l.publics[0].refs[0].path + 4, 0x100000); }},
    {"end marker", true, [](auto& b, auto& l) { Put16(b, l.publics[0].endMarker, 4); }},
    {"truncated trailer", false, [](auto& b, auto& l) { b.resize(l.publics[0].refs[1].trailer + 5); }},
    {"truncated to the marker", false, [](auto& b, auto&) { b.resize(1); }},
};

class CorruptLinkInfoTest : public LinkerTest, public ::testing::WithParamInterface<Corruption> {};

TEST_P(CorruptLinkInfoTest, IsRefusedWithNothingRecorded) {
    const Corruption& c = GetParam();
    auto* vi = new VIRec;
    LinkerNameFindOrCreate(PName("victim.vi"), &vi->linkerName);
    LinkerNameAddRef(vi->linkerName);
    vi->viType = kVITypeVI;
    InsertVIInList(vi);
    ASSERT_NE(NewVIDataSpace(vi, nullptr, kDataSize, false), nullptr);
    LinkRefSpec typed = c.dataSpace ? Ref("VIDS", "sub.vi", {kSlotA, kSlotB}) : Ref("QXIN", "sub.vi", {kSlotA, kSlotB});
    if (!c.dataSpace) typed.type = vifixture::Num(vifixture::tc::kI32);
    Block info{{LinkPublicSpec{c.dataSpace ? Fcc("VIDS") : Fcc("QXIN"),
                               "victim.vi",
                               std::nullopt,
                               {typed, c.dataSpace ? Ref("QXSB", "other", {336}) : Ref("QXCC", "other", {336})}}}};
    LinkLayout layout;
    std::vector<uint8_t> bytes = vifixture::EncodeLinkInfo(info, &layout);
    {
        // The unchanged block is sound (and recorded), so each row tests its one field.
        UHandle h = ToHandle(bytes);
        // The default loader finds none of the targets.
        LinkLoadStatus status = kLinkLoadBySearch;
        EXPECT_EQ(AddLinkInfo(c.dataSpace ? static_cast<void*>(vi->mainDS) : vi, h, nullptr, &status), kMgErrNone);
        EXPECT_EQ(status, kLinkLoadNoLoader);
        DSDisposeHandle(h);
        RemovePublic(FindLinkInfo(PName("victim.vi"), c.dataSpace ? kLinkDataSpace : kLinkVI, nullptr));
        ASSERT_EQ(LinkWaitingCount(PName("sub.vi")), 0);
    }
    c.mutate(bytes, layout);
    UHandle h = ToHandle(bytes);
    ReportCapture reports;
    MgErr err = AddLinkInfo(c.dataSpace ? static_cast<void*>(vi->mainDS) : vi, h, nullptr);
    DSDisposeHandle(h);
    EXPECT_EQ(err, c.dataSpace ? kLinkErrBadDSLinkInfo : kLinkErrBadVILinkInfo) << c.what;
    EXPECT_EQ(FindLinkInfo(PName("victim.vi"), c.dataSpace ? kLinkDataSpace : kLinkVI, nullptr), nullptr) << c.what;
    EXPECT_EQ(LinkWaitingCount(PName("sub.vi")), 0) << c.what;
    EXPECT_EQ(LinkWaitingCount(PName("other")), 0) << c.what;
    for (int32 off = 328; off < 328 + kDataSize; off += 4)
        EXPECT_EQ(Slot(vi->mainDS, off), 0u) << c.what;
}

INSTANTIATE_TEST_SUITE_P(Fields, CorruptLinkInfoTest, ::testing::ValuesIn(kCorruptions));

TEST_F(LinkerTest, APublicAlreadyPresentIsRefused) {
    VIRec* vi = Load("twice.vi", {}, {});
    Block li{{LinkPublicSpec{Fcc("QXIN"), "TWICE.vi", std::nullopt, {}}}};
    EXPECT_EQ(AddBlock(vi, li), kLinkErrBadVILinkInfo);
}

} // namespace

namespace {

TEST_F(LinkerTest, LinkAtRunTimeWaitsForAMissingTargetAndPatchesWhenItArrives) {
    VIRec* holder = Load("holder.vi", {}, {});
    LinkInfo* pub = DataSpacePublicOf(holder->mainDS);
    ASSERT_NE(pub, nullptr);
    EXPECT_EQ(LinkAtRunTime(pub, kSlotA, PName("late.vi"), kLinkDataSpace, nullptr, nullptr, 0), 42);
    EXPECT_EQ(LinkAtRunTime(pub, kSlotB, PName("late.vi"), kLinkDataSpace, nullptr, nullptr, 0), 42);
    EXPECT_EQ(LinkWaitingCount(PName("late.vi")), 1);
    VIRec* late = Load("late.vi", {}, {});
    EXPECT_EQ(Slot(holder->mainDS, kSlotA), Word(late->mainDS));
    EXPECT_EQ(Slot(holder->mainDS, kSlotB), Word(late->mainDS));
    EXPECT_EQ(LinkAtRunTime(pub, 336, PName("late.vi"), kLinkDataSpace, nullptr, nullptr, 0), 0);
    EXPECT_EQ(Slot(holder->mainDS, 336), Word(late->mainDS));
    // Removing uses one by one deletes the reference with the last.
    EXPECT_EQ(RemoveRefAtOffset(pub, kSlotA, PName("late.vi"), kLinkDataSpace), 0);
    EXPECT_EQ(Slot(holder->mainDS, kSlotA), 0u);
    EXPECT_EQ(Slot(holder->mainDS, kSlotB), Word(late->mainDS));
    EXPECT_EQ(RemoveRefAtOffset(pub, kLinkOffsetAll, PName("late.vi"), kLinkDataSpace), 1);
    EXPECT_EQ(Slot(holder->mainDS, kSlotB), 0u);
    EXPECT_EQ(Slot(holder->mainDS, 336), 0u);
    EXPECT_EQ(LinkRefCount(pub->refs), 0);
}

TEST_F(LinkerTest, ARenamedPublicTakesItsReferrersAlongOrLeavesThemWaiting) {
    VIRec* caller = Load("caller.vi", {}, {Ref("VIDS", "old.vi", {kSlotA})});
    VIRec* target = Load("old.vi", {}, {});
    LinkInfo* pub = DataSpacePublicOf(target->mainDS);
    LinkerName* fresh = nullptr;
    LinkerNameFindOrCreate(PName("new.vi"), &fresh);
    ChangePublicName(pub, fresh, nullptr, true);
    EXPECT_EQ(FindLinkInfo(PName("new.vi"), kLinkDataSpace, nullptr), pub);
    EXPECT_EQ(Slot(caller->mainDS, kSlotA), Word(target->mainDS));
    LinkerName* third = nullptr;
    LinkerNameFindOrCreate(PName("third.vi"), &third);
    ChangePublicName(pub, third, nullptr, false);
    EXPECT_EQ(Slot(caller->mainDS, kSlotA), 0u);
    EXPECT_EQ(LinkWaitingCount(PName("new.vi")), 1);
    // Put the name back so that the VI's own name matches its public at disposal.
    LinkerName* back = nullptr;
    LinkerNameFindOrCreate(PName("old.vi"), &back);
    ChangePublicName(pub, back, nullptr, true);
}

TEST(ReplaceFirstPublicName, ResizesTheBlockAroundTheName) {
    Block info{{LinkPublicSpec{Fcc("QXIN"), "abc", std::nullopt, {Ref("QXIN", "sub", {-1})}}}};
    for (const std::string& name : {std::string("a-much-longer-name.vi"), std::string("x"), std::string("abcd")}) {
        UHandle h = ToHandle(vifixture::EncodeLinkInfo(info));
        ASSERT_EQ(ReplaceFirstPublicName(h, PName(name)), 0);
        Block expected = info;
        expected.publics[0].name = name;
        std::vector<uint8_t> want = vifixture::EncodeLinkInfo(expected);
        ASSERT_EQ(DSGetHandleSize(h), int32(want.size())) << name;
        EXPECT_EQ(std::memcmp(*h, want.data(), want.size()), 0) << name;
        DSDisposeHandle(h);
    }
}

} // namespace

namespace {

TEST_F(LinkerTest, SwitchingReentranceClonesAndReleasesCallerSlots) {
    VIRec* sub = Load("sw.vi", {}, {});
    sub->codeHandle = AZNewHClr(16);
    VIRec* caller = Load("user.vi", {}, {Ref("VIDS", "sw.vi", {kSlotA, kSlotB})});
    EXPECT_EQ(Slot(caller->mainDS, kSlotA), Word(sub->mainDS));
    SetVIReentrant(sub, true);
    EXPECT_EQ(VIParallelDataSpaceCount(sub), 2);
    EXPECT_NE(Slot(caller->mainDS, kSlotA), Word(sub->mainDS));
    EXPECT_NE(Slot(caller->mainDS, kSlotA), Slot(caller->mainDS, kSlotB));
    SetVIReentrant(sub, false);
    EXPECT_EQ(VIParallelDataSpaceCount(sub), 0);
    EXPECT_EQ(Slot(caller->mainDS, kSlotA), Word(sub->mainDS));
    EXPECT_EQ(Slot(caller->mainDS, kSlotB), Word(sub->mainDS));
}

TEST_F(LinkerTest, ARenamedVIKeepsItsCallersAndPublics) {
    VIRec* sub = Load("before.vi", {}, {});
    VIRec* caller = Load("c.vi", {Ref("QXIN", "before.vi", {-1})}, {Ref("VIDS", "before.vi", {kSlotA})});
    ASSERT_EQ(ChangeVIName(sub, PName("after.vi"), nullptr, false), 0);
    EXPECT_EQ(FindVIInMemory(PName("after.vi")), sub);
    EXPECT_EQ(FindVIInMemory(PName("before.vi")), nullptr);
    EXPECT_NE(DataSpacePublicOf(sub->mainDS), nullptr);
    EXPECT_EQ(Slot(caller->mainDS, kSlotA), Word(sub->mainDS));
    EXPECT_EQ(VIListAt(caller->subVIs, 0), sub);
    // A change of case keeps the one name.
    LinkerName* name = sub->linkerName;
    ASSERT_EQ(ChangeVIName(sub, PName("AFTER.vi"), nullptr, false), 0);
    EXPECT_EQ(sub->linkerName, name);
    EXPECT_EQ(std::memcmp(name->text,
                          "\x08"
                          "AFTER.vi",
                          9),
              0);
}

} // namespace

namespace {

TEST_F(LinkerTest, AConnectorPaneOtherThanExpectedMakesTheCallerBad) {
    VIRec* sub = Load("pane.vi", {}, {});
    LinkRefSpec typed = Ref("QXIN", "pane.vi", {-1});
    typed.type = vifixture::Num(vifixture::tc::kI32);
    VIRec* caller = Load("expects.vi", {typed}, {});
    EXPECT_TRUE(caller->viFlags & 0x4);
    EXPECT_EQ(caller->eState & 0xF, kVIStateBad);
    EXPECT_EQ(VIListAt(caller->subVIs, 0), sub); // linked all the same
    VIRec* fine = Load("fine.vi", {Ref("QXIN", "pane.vi", {-1})}, {});
    EXPECT_FALSE(fine->viFlags & 0x4);
    EXPECT_EQ(fine->eState & 0xF, kVIStateIdle);
}

} // namespace

namespace {

TEST_F(LinkerTest, RefreshingAVIGivesItsCallersItsConnectorPane) {
    VIRec* sub = Load("refresh.vi", {}, {});
    VIRec* caller = Load("refresher.vi", {Ref("QXIN", "refresh.vi", {-1})}, {});
    (void)caller;
    static const uChar kPane[] = {6, 0, 0x50, 0, 0, 0}; // native order
    sub->connPane = AZNewHClr(sizeof kPane);
    std::memcpy(*sub->connPane, kPane, sizeof kPane);
    sub->stamps[0] = 11;
    sub->stamps[2] = 33;
    RefreshVILinkRecords(sub);
    LinkInfo* pub = VIPublicOf(sub);
    ASSERT_EQ(LinkRefCount(pub->referrers), 1);
    LinkRef* r = LinkRefAt(pub->referrers, 0);
    ASSERT_NE(r->typeDesc, 0);
    EXPECT_EQ(std::memcmp(reinterpret_cast<uChar*>(*NameHeap()) + r->typeDesc, kPane, sizeof kPane), 0);
    LinkInfo* ds = DataSpacePublicOf(sub->mainDS);
    EXPECT_EQ(ds->stamps[0], 11u);
    EXPECT_EQ(ds->stamps[2], 33u);
}

} // namespace
