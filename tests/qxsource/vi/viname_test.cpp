// Tests of finding a VI in memory by name: after every change of the list
// (VIs joining and leaving it, moved by the caller order, renamed, renamed in
// case only, renamed to a name another VI has, disposed) the look-up answers
// exactly what a walk of the list comparing names without case answers: the
// first VI on the list of that name, or none.

#include <gtest/gtest.h>

#include <atomic>
#include <cctype>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "mgsource/memory/memory.h"
#include "mgsource/threads/thread.h"
#include "qxapi/strings.h"
#include "qxsource/vi/linker.h"
#include "qxsource/vi/linkername.h"
#include "qxsource/vi/viobj.h"

namespace {

std::vector<uChar> P(const std::string& s) {
    std::vector<uChar> p(s.size() + 1);
    p[0] = uChar(s.size());
    std::memcpy(p.data() + 1, s.data(), s.size());
    return p;
}

VIRec* MakeVI(const std::string& name) {
    auto* vi = new VIRec;
    LinkerNameFindOrCreate(P(name).data(), &vi->linkerName);
    LinkerNameAddRef(vi->linkerName);
    vi->viType = kVITypeVI;
    vi->priority = 1;
    vi->eState = kVIStateIdle;
    return vi;
}

// The reference: the walk the look-up replaces.
VIRec* Walk(ConstPStr name) {
    int32 guard = 0;
    for (VIRec* v = VIListHead(); v && guard < 100000; v = v->nextVI, ++guard)
        if (v->linkerName && PStrCaseCmp(v->linkerName->text, name) == 0) return v;
    return nullptr;
}

std::string NameOf(const VIRec* vi) {
    return vi && vi->linkerName
               ? std::string(reinterpret_cast<const char*>(vi->linkerName->text + 1), vi->linkerName->text[0])
               : std::string();
}

// Asks for a name before a change (so that the answer may be remembered) and
// again after it.
class AskedAround {
public:
    explicit AskedAround(std::string name) : mName(std::move(name)) { FindVIOnList(P(mName).data()); }
    void Check() const {
        const auto p = P(mName);
        EXPECT_EQ(FindVIOnList(p.data()), Walk(p.data())) << mName;
    }

private:
    std::string mName;
};

std::string Upper(std::string s) {
    for (char& c : s)
        c = char(std::toupper(uChar(c)));
    return s;
}
std::string Lower(std::string s) {
    for (char& c : s)
        c = char(std::tolower(uChar(c)));
    return s;
}

class VINameTest : public ::testing::Test {
protected:
    // On the main thread, where look-ups use the index by name and remember
    // the VI found last.
    void SetUp() override {
        ASSERT_EQ(MemInit(), kMgErrNone);
        ASSERT_EQ(ThInit(), kMgErrNone);
        ASSERT_TRUE(ThIsMainThread());
        VIObjInit();
    }
    void TearDown() override {
        VIObjUninit();
        EXPECT_EQ(VIListHead(), nullptr);
        RunLinkerNameSweep();
        EXPECT_EQ(LinkerNameCount(), 0);
        LinkerNamesUninit();
    }
    // Every name asked in its own case, upper case and lower case: the
    // look-up answers as the walk, and finding creates no name.
    void ExpectAsWalk(const std::vector<std::string>& names, const std::string& step) {
        SCOPED_TRACE(step);
        const int32 before = LinkerNameCount();
        for (const std::string& n : names)
            for (const std::string& q : {n, Upper(n), Lower(n)}) {
                const auto p = P(q);
                EXPECT_EQ(FindVIOnList(p.data()), Walk(p.data())) << q;
            }
        EXPECT_EQ(LinkerNameCount(), before);
    }
};

enum class Op { kAdd, kRemove, kInsert, kRename, kDispose, kCallerOf };
struct Step {
    Op op;
    int slot;
    const char* name; // kAdd, kRename: the name; kCallerOf: the subVI's slot as text
};

TEST_F(VINameTest, EveryChangeOfTheListIsFoundAsTheWalkFindsIt) {
    const std::vector<std::string> names = {"Alpha.vi", "beta.vi", "Gamma.vi", "Delta.vi", "", "missing.vi", "Alph"};
    const Step steps[] = {
        {Op::kAdd, 0, "Alpha.vi"},
        {Op::kAdd, 1, "beta.vi"},
        {Op::kRemove, 1, nullptr},
        {Op::kInsert, 1, nullptr},
        // Names that differ only in case are one name: the first VI on the
        // list answers (a new VI stands first).
        {Op::kAdd, 2, "ALPHA.VI"},
        {Op::kRemove, 2, nullptr},
        {Op::kInsert, 2, nullptr},
        // Renamed to the name another VI has; then in case only.
        {Op::kRename, 1, "alpha.vi"},
        {Op::kRename, 0, "aLPHA.vi"},
        {Op::kRename, 2, "Gamma.vi"},
        // Renamed while off the list, then listed again.
        {Op::kRemove, 1, nullptr},
        {Op::kRename, 1, "Delta.vi"},
        {Op::kInsert, 1, nullptr},
        // A VI without a name is never found.
        {Op::kAdd, 3, nullptr},
        {Op::kAdd, 4, ""},
        // The caller order moves VIs of one name past each other.
        {Op::kAdd, 5, "Delta.vi"},
        {Op::kCallerOf, 5, "1"},
        {Op::kCallerOf, 1, "2"},
        {Op::kDispose, 2, nullptr},
        {Op::kRename, 5, "Gamma.vi"},
        {Op::kDispose, 0, nullptr},
        {Op::kDispose, 1, nullptr},
        {Op::kDispose, 5, nullptr},
        {Op::kDispose, 3, nullptr},
        {Op::kDispose, 4, nullptr},
    };
    VIRec* slots[6] = {};
    int index = 0;
    for (const Step& s : steps) {
        VIRec*& vi = slots[s.slot];
        const AskedAround asked(vi ? NameOf(vi) : s.name ? s.name : "");
        switch (s.op) {
        case Op::kAdd:
            if (s.name) {
                vi = MakeVI(s.name);
            } else {
                vi = new VIRec;
                vi->viType = kVITypeVI;
            }
            InsertVIInList(vi);
            break;
        case Op::kRemove:
            EXPECT_TRUE(RemoveVIFromList(vi));
            break;
        case Op::kInsert:
            InsertVIInList(vi);
            break;
        case Op::kRename:
            EXPECT_EQ(ChangeVIName(vi, P(s.name).data(), nullptr, false), kMgErrNone);
            break;
        case Op::kDispose:
            DisposeVI(vi, true);
            vi = nullptr;
            break;
        case Op::kCallerOf: {
            VIRec* sub = slots[std::stoi(s.name)];
            ASSERT_EQ(VIAddSubVI(vi, sub), kMgErrNone);
            // Listed again, the caller stands behind its subVI (and its own
            // callers behind it).
            RemoveVIFromList(vi);
            InsertVIInList(vi);
            break;
        }
        }
        SCOPED_TRACE("step " + std::to_string(index));
        asked.Check();
        ExpectAsWalk(names, "step " + std::to_string(index++));
    }
    EXPECT_EQ(VIListHead(), nullptr);
    const auto alpha = P("Alpha.vi");
    EXPECT_EQ(FindVIOnList(alpha.data()), nullptr);
}

TEST_F(VINameTest, ACaseOnlyRenameKeepsTheVIFoundUnderEitherCase) {
    VIRec* vi = MakeVI("Main.vi");
    InsertVIInList(vi);
    ASSERT_EQ(ChangeVIName(vi, P("MAIN.vi").data(), nullptr, false), kMgErrNone);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(vi->linkerName->text + 1), vi->linkerName->text[0]), "MAIN.vi");
    for (const char* q : {"Main.vi", "MAIN.vi", "main.VI"})
        EXPECT_EQ(FindVIOnList(P(q).data()), vi) << q;
}

// The VI found last answers only for its own name, in any case, and only
// while it is on the list under that name.
TEST_F(VINameTest, TheVIFoundLastAnswersOnlyForItsNameWhileListedUnderIt) {
    VIRec* stays = MakeVI("stays.vi"); // the list never empties
    InsertVIInList(stays);
    VIRec* vi = MakeVI("Alpha.vi");
    InsertVIInList(vi);
    struct Ask {
        const char* name;
        bool found;
    };
    const Ask asks[] = {{"Alpha.vi", true},  {"ALPHA.VI", true},   {"alpha.vi", true},
                        {"Alpha.v", false},  {"Alpha.vi ", false}, {"Alpha.vj", false},
                        {"Alpha.wi", false}, {"Blpha.vi", false},  {"", false}};
    for (int pass = 0; pass < 2; ++pass)
        for (const Ask& a : asks) {
            EXPECT_EQ(FindVIOnList(P("Alpha.vi").data()), vi); // remembered again
            EXPECT_EQ(FindVIOnList(P(a.name).data()), a.found ? vi : nullptr) << a.name << " pass " << pass;
        }
    ASSERT_EQ(ChangeVIName(vi, P("Beta.vi").data(), nullptr, false), kMgErrNone);
    EXPECT_EQ(FindVIOnList(P("alpha.vi").data()), nullptr);
    EXPECT_EQ(FindVIOnList(P("beta.VI").data()), vi);
    RemoveVIFromList(vi);
    EXPECT_EQ(FindVIOnList(P("Beta.vi").data()), nullptr);
    VIRec* other = MakeVI("BETA.vi");
    InsertVIInList(other);
    EXPECT_EQ(FindVIOnList(P("Beta.vi").data()), other);
    InsertVIInList(vi); // two of one name: the first on the list answers
    EXPECT_EQ(FindVIOnList(P("Beta.vi").data()), Walk(P("Beta.vi").data()));
    DisposeVI(vi, true);
    EXPECT_EQ(FindVIOnList(P("Beta.vi").data()), other);
    DisposeVI(other, true);
    EXPECT_EQ(FindVIOnList(P("Beta.vi").data()), nullptr);
    EXPECT_EQ(FindVIOnList(P("STAYS.vi").data()), stays);
    DisposeVI(stays, true);
}

// A VI found by name twice in a row answers the next look-up without the list
// lock; a proxy VI, which the thread calling through it frees, never does.
TEST_F(VINameTest, OnlyVIsOtherThanProxiesAnswerWithoutTheListLock) {
    VIRec* stays = MakeVI("stays.vi"); // the list never empties
    InsertVIInList(stays);
    struct Case {
        int16 type;
        bool remembered;
    };
    const Case cases[] = {{kVITypeVI, true}, {kVITypeProxyCaller, false}, {kVITypeProxyCallee, false}};
    for (const Case& c : cases) {
        VIRec* vi = MakeVI("kind.vi");
        vi->viType = c.type;
        InsertVIInList(vi);
        EXPECT_EQ(FindVIOnList(P("kind.vi").data()), vi);
        EXPECT_EQ(FindVIOnList(P("kind.vi").data()), vi);
        EXPECT_EQ(FindVIOnListRemembered(P("KIND.vi").data()), c.remembered ? vi : nullptr) << c.type;
        RemoveVIFromList(vi);
        EXPECT_EQ(FindVIOnListRemembered(P("kind.vi").data()), nullptr) << c.type;
        vi->viType = kVITypeVI;
        DisposeVI(vi, true);
    }
    DisposeVI(stays, true);
}

// Proxy callers join and leave the list on other threads while the main
// thread asks for one name again and again (answered mostly from the VI
// found last, without the list lock): two VIs of that name take turns on the
// list, and every answer is one that held at some moment of the look-up: a
// VI is never answered after it left the list for good, nor before it joined.
TEST_F(VINameTest, LookUpsOfOneNameRacingItsVIsLeavingAndJoiningAnswerOnlyWhatWasListed) {
    VIRec* stays = MakeVI("stays.vi"); // the list never empties
    InsertVIInList(stays);
    VIRec* vis[2] = {MakeVI("turn.vi"), MakeVI("turn.vi")};
    InsertVIInList(vis[0]);
    // Steps of the other thread, counted once each has returned: after step
    // n the list holds vis[0] (n % 4 == 0), vis[1] (n % 4 == 2) or neither.
    std::atomic<int32> steps{0};
    std::atomic<int64_t> asked{0}; // look-ups ended
    constexpr int32 kSteps = 20000;
    constexpr int kSpins = 1000000; // bound of each wait for the main thread
    std::thread mover([&] {
        for (int32 n = 0; n < kSteps; ++n) {
            // Now and then a look-up begins and ends while vis[0] is listed:
            // the second to end after the wait began.
            if (n % 16 == 0) {
                const int64_t a = asked.load();
                for (int spin = 0; spin < kSpins && asked.load() < a + 2; ++spin)
                    std::this_thread::yield();
            }
            VIRec* vi = vis[(n / 2) % 2];
            if (n % 2 == 0)
                RemoveVIFromList(vi);
            else
                InsertVIInList(vis[((n + 1) / 2) % 2]);
            steps.store(n + 1, std::memory_order_release);
        }
    });
    auto listedAfter = [&](int32 n) -> VIRec* { return n % 4 == 0 ? vis[0] : n % 4 == 2 ? vis[1] : nullptr; };
    const auto name = P("TURN.vi");
    // Every other look-up as the open node's, by a long string of the VI's
    // own spelling, the list's look-up answering when that one does not.
    std::vector<uChar> lstr(sizeof(int32) + 7);
    const int32 cnt = 7;
    std::memcpy(lstr.data(), &cnt, sizeof cnt);
    std::memcpy(lstr.data() + sizeof cnt, "turn.vi", 7);
    const auto* asLStr = reinterpret_cast<const LStr*>(lstr.data());
    int64_t wrong = 0, found = 0;
    for (int64_t i = 0; i < 20000000 && steps.load(std::memory_order_acquire) < kSteps; ++i) {
        const int32 before = steps.load(std::memory_order_acquire);
        VIRec* got = i % 2 ? FindVIOnListRememberedLStr(asLStr) : nullptr;
        if (!got) got = FindVIOnList(name.data());
        const int32 after = steps.load(std::memory_order_acquire);
        asked.fetch_add(1);
        found += got == vis[0];
        // The step under way when the look-up ended may have taken effect.
        bool held = false;
        for (int32 n = before; n <= after + 1 && !held; ++n)
            held = listedAfter(n) == got;
        wrong += held ? 0 : 1;
    }
    mover.join();
    EXPECT_EQ(wrong, 0) << "of " << asked.load() << " look-ups";
    EXPECT_GE(found, kSteps / 16);
    EXPECT_EQ(FindVIOnList(name.data()), listedAfter(kSteps));
    for (VIRec* vi : vis)
        DisposeVI(vi, true);
    DisposeVI(stays, true);
}

// Thousands of VIs, a tenth of them case variants of another's name, then
// removed, renamed (often to a name in use) and listed again in a fixed
// pseudo-random order.
TEST_F(VINameTest, ManyVIsAreFoundAsTheWalkFindsThemThroughRenamesAndRemovals) {
    constexpr int kVIs = 1000;
    std::vector<std::string> names;
    std::vector<VIRec*> vis;
    for (int i = 0; i < kVIs; ++i) {
        std::string n = i % 10 == 9 ? Upper(names[size_t(i / 2)]) : "Sub" + std::to_string(i) + ".vi";
        names.push_back(n);
        vis.push_back(MakeVI(n));
        InsertVIInList(vis.back());
    }
    for (int i = 0; i < 100; ++i)
        names.push_back("absent" + std::to_string(i) + ".vi");
    ExpectAsWalk(names, "all listed");
    uint32_t seed = 12345;
    auto next = [&seed](uint32_t n) {
        seed = seed * 1103515245u + 12345u;
        return (seed >> 8) % n;
    };
    std::vector<bool> listed(size_t(kVIs), true);
    for (int round = 0; round < 1500; ++round) {
        const size_t k = next(kVIs);
        const AskedAround asked(NameOf(vis[k]));
        switch (next(3)) {
        case 0:
            if (listed[k])
                RemoveVIFromList(vis[k]);
            else
                InsertVIInList(vis[k]);
            listed[k] = !listed[k];
            break;
        case 1:
            ASSERT_EQ(ChangeVIName(vis[k], P(names[next(uint32_t(names.size()))]).data(), nullptr, false), kMgErrNone);
            break;
        default:
            ASSERT_EQ(ChangeVIName(vis[k], P("new" + std::to_string(round) + ".vi").data(), nullptr, false),
                      kMgErrNone);
            names.push_back("new" + std::to_string(round) + ".vi");
            break;
        }
        asked.Check();
    }
    ExpectAsWalk(names, "after the changes");
    for (size_t k = 0; k < vis.size(); ++k)
        if (!listed[k]) DisposeVI(vis[k], true);
}

} // namespace
