// Tests of the class callback registry (set, find, remove, remove by name,
// releases), the connector-pane check of callback VIs, the automation entries
// of the callback table, and the compatibility table's mutex entries from two
// threads.
#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "qxapi/thread.h"
#include "qxsource/server/classcallback.h"
#include "qxsource/server/classcallbackseams.h"
#include "qxsource/typeddata/automgr.h"
#include "qxsource/typeddata/gencode.h"
#include "tests/qxsource/server/om_test_util.h"
#include "tests/support/report_capture.h"
#include "tests/support/seam_scope.h"

namespace {

using namespace omtest;

// Registry tests name a callback by class number and length-prefixed string, and watch released
// references through a seam that appends them to one global list, so both the references and their
// order can be compared. The fixture empties that list before each test and disposes of the
// registry after it, as both outlive a single test. The pane tests build type descriptors as bytes
// and change one property at a time from an accepted pane. The automation test must initialise
// before it looks at the slots, and the mutex test lets two threads share plain counters that the
// lock alone protects.
struct LName {
    // The name "Open" becomes 8 bytes: a 4-byte length of 4 in native byte order, then the four
    // characters with no ending zero.
    explicit LName(const std::string& s) : bytes(4 + s.size()) {
        int32 n = int32(s.size());
        std::memcpy(bytes.data(), &n, 4);
        std::memcpy(bytes.data() + 4, s.data(), s.size());
    }
    // This overload lets a temporary be written as &LName("Open"). The pointer leads into the
    // temporary's own vector, so it holds until the end of the full expression: pass it straight
    // to a call and do not store it.
    const LStr* operator&() const { return reinterpret_cast<const LStr*>(bytes.data()); }
    std::vector<uChar> bytes;
};

// Kept in order of release, since one test compares the sequence and not just the set.
std::vector<ClassCallbackVIRef> gReleased;
void Release(ClassCallbackVIRef ref) {
    gReleased.push_back(ref);
}

class ClassCallbacks : public ::testing::Test {
protected:
    void SetUp() override { gReleased.clear(); }
    // The seam member is still in place here, because the fixture's members are destroyed after
    // TearDown. A release made by the disposal therefore reaches the recorder.
    void TearDown() override { ClassCallbackDisposeAll(); }
    static constexpr ClassCallbackSeams kWatched = {&Release};
    qxtest::SeamScope<ClassCallbackSeams> mReleases{gClassCallbackSeams, &kWatched};
};

TEST_F(ClassCallbacks, SetTwiceKeepsOneEntryAndReportsTheFirst) {
    // The start value 99 shows that the first set writes 0 for "no earlier entry" and does not
    // leave the output alone.
    ClassCallbackVIRef old = 99;
    ASSERT_EQ(ClassCallbackSet(3, &LName("Open"), 11, &old), kMgErrNone);
    EXPECT_EQ(old, 0u);
    ASSERT_EQ(ClassCallbackSet(3, &LName("Open"), 12, &old), kMgErrNone);
    EXPECT_EQ(old, 11u);
    EXPECT_TRUE(gReleased.empty()); // the old reference is the caller's
    ClassCallbackVIRef v = 0;
    EXPECT_TRUE(ClassCallbackFind(3, &LName("Open"), &v));
    EXPECT_EQ(v, 12u);
    EXPECT_FALSE(ClassCallbackFind(3, &LName("open"), &v)); // names are case-sensitive
    EXPECT_FALSE(ClassCallbackFind(4, &LName("Open"), &v));
}

TEST_F(ClassCallbacks, RemovingTheLastNameRemovesTheClass) {
    ASSERT_EQ(ClassCallbackSet(3, &LName("A"), 1, nullptr), kMgErrNone);
    ASSERT_EQ(ClassCallbackSet(3, &LName("B"), 2, nullptr), kMgErrNone);
    ASSERT_EQ(ClassCallbackSet(5, &LName("A"), 3, nullptr), kMgErrNone);
    ClassCallbackVIRef v = 0;
    EXPECT_TRUE(ClassCallbackRemove(3, &LName("B"), &v));
    EXPECT_EQ(v, 2u);
    // A second removal finds nothing and must add nothing to the release list.
    EXPECT_FALSE(ClassCallbackRemove(3, &LName("B"), &v));
    EXPECT_EQ(ClassCallbackRemoveName(&LName("A")), 2);
    // The 2 comes from the single removal, which releases the reference as well as reporting it.
    // The removal by name then gives 3 (class 5) before 1 (class 3).
    EXPECT_EQ(gReleased, (std::vector<ClassCallbackVIRef>{2, 3, 1}));
    EXPECT_FALSE(ClassCallbackFind(3, &LName("A"), &v));
    // Both class entries are gone: a new set starts them again.
    ASSERT_EQ(ClassCallbackSet(3, &LName("A"), 4, nullptr), kMgErrNone);
    EXPECT_TRUE(ClassCallbackFind(3, &LName("A"), &v));
}

struct PaneCase {
    const char* what;
    std::vector<Terminal> terms;
    bool ok;
};

// Set in a terminal's flags it marks an output; 0 stands for an input.
constexpr uInt16 kOut = 0x100;

TEST(CallbackVIPaneOK, ExactTerminals) {
    ClassTable table;
    table.Install();
    Bytes obj3 = RefTD(ObjId(3)), obj4 = RefTD(ObjId(4)), obj1 = RefTD(ObjId(1));
    Bytes var = TDBytesOf(kTDVariant, {}), i32 = I32TD(), str = TDBytesOf(kTDString, {0xFF, 0xFF, 0xFF, 0xFF});
    // The terminal order is fixed: object reference, context in, context out, traverse flags. The
    // context types stay variants, so a case can vary the flags, the object class and the last
    // type.
    auto pane = [&](const Bytes& obj, uInt16 objFlags, uInt16 inFlags, uInt16 outFlags, uInt16 travFlags,
                    const Bytes& trav) {
        return std::vector<Terminal>{{objFlags, obj, "objref"},
                                     {inFlags, var, "context in"},
                                     {outFlags, var, "context out"},
                                     {travFlags, trav, "traverse flags"}};
    };
    // Each refused case departs from an accepted pane in one point, so a failure names the check
    // that broke. All are asked for class 4, of which class 3 is a descendant and class 1 is not.
    const std::vector<PaneCase> cases = {
        {"the class itself", pane(obj4, 0, 0, kOut, kOut, i32), true},
        {"a descendant class", pane(obj3, 0, 0, kOut, kOut, i32), true},
        {"an unrelated class", pane(obj1, 0, 0, kOut, kOut, i32), false},
        {"traverse flags as input", pane(obj4, 0, 0, kOut, 0, i32), false},
        {"objref as output", pane(obj4, kOut, 0, kOut, kOut, i32), false},
        {"context out as input", pane(obj4, 0, 0, 0, kOut, i32), false},
        {"traverse flags a string", pane(obj4, 0, 0, kOut, kOut, str), false},
        {"a terminal missing", {{0, obj4, "objref"}, {0, var, "context in"}, {kOut, var, "context out"}}, false},
    };
    for (const PaneCase& c : cases) {
        Bytes p = Pane(c.terms);
        EXPECT_EQ(CallbackVIPaneOK(4, AsTD(p)), c.ok) << c.what;
    }
    // A descriptor that is no connector pane at all is refused too.
    EXPECT_FALSE(CallbackVIPaneOK(4, AsTD(i32)));
}

// ---- Automation entries -------------------------------------------------------------------

TEST(AutoMgr, InitOnceAndEntriesAnswerUnavailable) {
    ASSERT_EQ(AutoMgrInit(), kMgErrNone);
    // A repeated initialisation succeeds.
    EXPECT_EQ(AutoMgrInit(), kMgErrNone);
    EXPECT_TRUE(AutoMgrInitialised());
    ASSERT_EQ(InitGenCode(1), kMgErrNone);
    for (int32 slot : {633, 634, 648, 649, 660})
        EXPECT_TRUE(GenCodeSlotFilled(slot)) << slot;
    Bytes described = RefTD(NameId(kRefActiveX, "\x11"
                                                "Word"));
    Bytes plain = RefTD(NameId(kRefVISA, "x"));
    Bytes net;
    Put16(net, kRefDotNet);
    Put16(net, 0x103);
    Bytes netTD = RefTD(net);
    EXPECT_EQ(AutoOpenRefnum(AsTD(described), nullptr), kMgErrAutomationUnavailable);
    // The same plain refnum is an argument error to open, yet closing it below succeeds. The kind
    // of refnum is judged before automation is reported as unavailable.
    EXPECT_EQ(AutoOpenRefnum(AsTD(plain), nullptr), kMgErrArg);
    EXPECT_EQ(AutoClose(AsTD(described), nullptr), kMgErrAutomationUnavailable);
    EXPECT_EQ(AutoClose(AsTD(plain), nullptr), kMgErrNone);
    EXPECT_EQ(AutoClose(AsTD(netTD), nullptr), kMgErrDotNetClassRefnum);
    EXPECT_EQ(AutoUnavailable(), kMgErrAutomationUnavailable);
    AutoMgrUninit();
    EXPECT_FALSE(AutoMgrInitialised());
}

// ---- Mutex entries -------------------------------------------------------------------------

TEST(CompatMutex, ExcludesTwoThreads) {
    ThMutex m = nullptr;
    ASSERT_EQ(ThMutexCreate(&m, "compat"), kMgErrNone);
    CompatMutexAcquire(nullptr); // ignored
    CompatMutexRelease(nullptr);
    constexpr int kRounds = 2000;
    // Plain integers on purpose: only the mutex keeps the two threads' updates apart. Were it to
    // let both in, increments could be lost and the total fall short of 2 * 2000 = 4000.
    int shared = 0;
    int inside = 0;
    bool overlap = false;
    auto work = [&] {
        for (int i = 0; i < kRounds; ++i) {
            CompatMutexAcquire(m);
            // The holder must see exactly 1 after its own increment; a 2 means the other thread is
            // between acquire and release.
            if (++inside != 1) overlap = true;
            ++shared;
            --inside;
            CompatMutexRelease(m);
        }
    };
    std::thread a(work), b(work);
    // Both joins come before the counters are read, as the reads below take no lock.
    a.join();
    b.join();
    EXPECT_FALSE(overlap);
    EXPECT_EQ(shared, 2 * kRounds);
    ThMutexDestroy(m);
}

} // namespace
