// Tests of VI methods through ThisApp: the code of every method id, run with
// wait, release and abort, control values by name with their error texts
// (and a caller's type and value checked before use), lock state, the
// execution-state method, the platform codes of panel packages, icons
// read from a real resource file (a short one refused), control values as
// variants, set-to-defaults through the code's own procedure, empty panel
// images, and the VI's tagged data in its two lists.

#include <atomic>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <thread>
#include <utility>
#include <vector>

#include "mgsource/files/filemgr.h"
#include "mgsource/resources/resource.h"
#include "platform/drives.h"
#include "qxapi/memory.h"
#include "qxapi/resource.h"
#include "qxsource/conn/asyncref.h"
#include "qxsource/conn/objclass.h"
#include "qxsource/exec/execsys.h"
#include "qxsource/exec/vistate.h"
#include "qxsource/hostproto/rtpanel.h"
#include "qxsource/hostproto/rtpanelseams.h"
#include "qxsource/server/vimethods.h"
#include "qxsource/typeddata/flatten.h"
#include "qxsource/typeddata/qxvariant.h"
#include "qxsource/typeddata/tdcopy.h"
#include "qxsource/typeddata/tdstandard.h"
#include "qxsource/vi/linker.h"
#include "qxsource/vi/vitags.h"
#include "tests/qxsource/server/vimember_test_util.h"
#include "tests/support/report_capture.h"
#include "tests/support/target_root.h"
#include "tests/support/test_path.h"
#include "tests/support/vitag_util.h"

namespace {

using qxtest::FreeLStr;
using qxtest::LStrOf;
using qxtest::MakeFixtureVI;
using qxtest::ReportCapture;
using qxtest::TestVI;
using qxtest::TextOf;
using qxtest::VIMemberFileTest;
using qxtest::VIMemberTest;

MgErr Call(int32 refnum, int32 id, std::vector<QXAttrEntry> params, PStr errText = nullptr,
           AsyncRef** pending = nullptr) {
    return VIRefDoMethod(refnum, id, int32(params.size()), params.data(), kVIRefOptLocal, errText, pending);
}

QXAttrEntry In(void* data) {
    return {0, 0, nullptr, 0, data};
}
QXAttrEntry Out(void* data) {
    return {1, 0, nullptr, 0, data};
}

// The value of an image parameter (1016, 1057, 1059, 1062): depth, width,
// height and the pixel bytes {int32 n, bytes}.
struct Image {
    int32 depth = 0;
    int32 width = 0;
    int32 height = 0;
    UHandle bytes = nullptr;
    std::vector<uChar> Pixels() const {
        if (!bytes || DSGetHandleSize(bytes) < 4) return {};
        int32 n = 0;
        std::memcpy(&n, *bytes, 4);
        if (n < 0 || n > DSGetHandleSize(bytes) - 4) return {};
        return std::vector<uChar>(*bytes + 4, *bytes + 4 + n);
    }
    void Free() {
        DSDisposeHandle(bytes);
        bytes = nullptr;
    }
};
static_assert(sizeof(Image) == 16);

// ---- Every method id ----

struct MethodCase {
    int32 id;
    MgErr expected;
};

class MethodCode : public VIMemberTest, public ::testing::WithParamInterface<MethodCase> {};

TEST_P(MethodCode, AnswersItsCode) {
    const MethodCase& c = GetParam();
    MakeFixtureVI("methods.vi");
    int32 refnum = 0;
    OpenRef("methods.vi", 0, &refnum);
    ReportCapture reports;
    EXPECT_EQ(Call(refnum, c.id, {}), c.expected) << c.id;
    if (c.expected == 1036) {
        EXPECT_EQ(reports.Count("ThisApp_VIDoMethod: bad selector: " + std::to_string(c.id)), 1);
    }
}

std::vector<MethodCase> MethodCases() {
    std::vector<MethodCase> v = {{1005, 53}, {1019, 53},   {1045, 53},   {1016, 53}, {1059, 53}, {1062, 53},
                                 {1032, 1},  {1042, 0},    {1021, 0},    {1012, 0},  {1051, 1},  {1052, 1},
                                 {1053, 0},  {1004, 1000}, {1041, 0},    {1072, 0},  {1073, 1},  {1076, 0},
                                 {1033, 0},  {1034, 0},    {1035, 0},    {1036, 0},  {1037, 1},  {1038, 1},
                                 {1039, 1},  {999, 1036},  {1077, 1036}, {-1, 1036}};
    // Editing-environment methods need the editing reservation, never granted here.
    for (int32 id : {1000, 1001, 1002, 1006, 1007, 1008, 1011, 1018, 1022, 1023, 1025, 1040, 1043, 1044, 1046,
                     1047, 1048, 1049, 1054, 1055, 1056, 1058, 1060, 1061, 1064, 1070, 1071, 1074, 1075})
        v.push_back({id, 1027});
    return v;
}

INSTANTIATE_TEST_SUITE_P(Ids, MethodCode, ::testing::ValuesIn(MethodCases()));

TEST_F(VIMemberTest, MethodsOfOtherClientsAreBadSelectorsEvenWhenReservedForCalling) {
    MakeFixtureVI("calls.vi");
    int32 refnum = 0;
    VIRef* ref = OpenRef("calls.vi", kVIRefOptReserve, &refnum);
    ASSERT_EQ(ref->reservation, kVIRefResCall);
    // Reserved for calling: edit-time methods answer 1000.
    EXPECT_EQ(Call(refnum, 1006, {}), 1000);
    EXPECT_EQ(Call(refnum, 1042, {}), 0);
}

// ---- Run, wait, release, abort ----

TEST_F(VIMemberTest, RunWithoutWaitingLeavesNoAsyncReference) {
    TestVI* t = MakeRunVI("run.vi");
    ASSERT_NE(t, nullptr);
    int32 refnum = 0;
    OpenRef("run.vi", 0, &refnum);
    uChar no = 0;
    AsyncRef* pending = reinterpret_cast<AsyncRef*>(1);
    EXPECT_EQ(Call(refnum, 1003, {Out(nullptr), In(&no), In(&no)}, nullptr, &pending), 0);
    EXPECT_EQ(pending, nullptr);
    EXPECT_EQ(AsyncRefListCount(ThisAppObj()), 0);
    EXPECT_EQ(t->state(), uInt32(kVIStateRunning));
    // Abort of the running VI through the reference resets its data space.
    EXPECT_EQ(Call(refnum, 1004, {}), 0);
    EXPECT_TRUE(WaitUntil([t] { return t->state() == kVIStateIdle; }));
    EXPECT_EQ(Call(refnum, 1004, {}), 1000); // nothing runs now
}

// While the execution system's trace tool is on, each run is noted with the
// VI's name.
TEST_F(VIMemberTest, RunIsTracedWhileTracingIsOn) {
    TestVI* t = MakeRunVI("traced.vi");
    ASSERT_NE(t, nullptr);
    int32 refnum = 0;
    OpenRef("traced.vi", 0, &refnum);
    uChar no = 0;
    for (bool tracing : {false, true}) {
        ExecSetTracing(tracing);
        ReportCapture reports;
        EXPECT_EQ(Call(refnum, 1003, {Out(nullptr), In(&no), In(&no)}), 0);
        EXPECT_EQ(reports.Count("Running: traced.vi", 0), tracing ? 1 : 0);
        EXPECT_TRUE(EndRun(t));
    }
    ExecSetTracing(false);
    // A VI that cannot run is refused before anything is noted.
    MakeFixtureVI("bad.vi", kVITypeVI, 0, 0, kVIStateBad);
    OpenRef("bad.vi", 0, &refnum);
    ExecSetTracing(true);
    ReportCapture reports;
    EXPECT_EQ(Call(refnum, 1003, {Out(nullptr), In(&no), In(&no)}), 1003);
    EXPECT_EQ(reports.Count("Running: bad.vi"), 0);
    ExecSetTracing(false);
}

TEST_F(VIMemberTest, RunWithWaitCompletesWhenTheRunEnds) {
    TestVI* t = MakeRunVI("wait.vi");
    ASSERT_NE(t, nullptr);
    int32 refnum = 0;
    OpenRef("wait.vi", 0, &refnum);
    AsyncRef* pending = nullptr;
    ASSERT_EQ(Call(refnum, 1003, {}, nullptr, &pending), 55); // wait defaults to true
    ASSERT_NE(pending, nullptr);
    EXPECT_EQ(AsyncRefListCount(ThisAppObj()), 1);
    ASSERT_TRUE(EndRun(t));
    EXPECT_TRUE(WaitUntil([] { return AsyncRefListCount(ThisAppObj()) == 0; }));
    EXPECT_EQ(pending->err, 0);
    AsyncRefDropWaiter(pending);
}

TEST_F(VIMemberTest, RunWithReleaseClosesTheReferenceAtTheEnd) {
    TestVI* t = MakeRunVI("release.vi");
    ASSERT_NE(t, nullptr);
    int32 refnum = 0;
    OpenRef("release.vi", 0, &refnum);
    uChar no = 0, yes = 1;
    ASSERT_EQ(Call(refnum, 1003, {Out(nullptr), In(&no), In(&yes)}), 0);
    EXPECT_TRUE(IsAVIRef(refnum));
    ASSERT_TRUE(EndRun(t));
    EXPECT_TRUE(WaitUntil([refnum] { return !IsAVIRef(refnum); }));
}

TEST_F(VIMemberTest, RunOfABadVIIsRefused) {
    MakeFixtureVI("bad.vi", kVITypeVI, 0, 0, kVIStateBad);
    int32 refnum = 0;
    OpenRef("bad.vi", 0, &refnum);
    EXPECT_EQ(Call(refnum, 1003, {}), 1003);
}

// ---- Small methods ----

TEST_F(VIMemberTest, LockStateAndFakeExecStates) {
    VIRec* vi = MakeFixtureVI("state.vi");
    int32 refnum = 0;
    OpenRef("state.vi", 0, &refnum);
    uInt16 lock = 0;
    uChar pw = 9;
    ASSERT_EQ(Call(refnum, 1021, {Out(&lock), Out(&pw)}), 0);
    EXPECT_EQ(lock, 2);
    EXPECT_EQ(pw, 0);
    struct {
        int32 what;
        MgErr err;
        uInt32 state;
        uInt32 exec;
    } const steps[] = {
        {1, 36, kVIStateIdle, 0},    // no panel
        {3, 0, kVIStateIdle, 0x400}, // free run
        {5, 0, kVIStateIdle, 0x4C0}, // paused, single-step mode on
        {4, 0, kVIStateIdle, 0xC0},  // free run cleared
        {9, 0, kVIStateIdle, 0xC0},  // other values do nothing
        {6, 0, kVIStateIdle, 0},     // active mark cleared: no longer paused
    };
    for (const auto& s : steps) {
        int32 what = s.what;
        EXPECT_EQ(Call(refnum, 1041, {Out(nullptr), In(&what)}), s.err) << s.what;
        EXPECT_EQ(vi->eState & 0xF, s.state) << s.what;
        EXPECT_EQ(vi->execFlags, s.exec) << s.what;
    }
    int32 purge = 0;
    ASSERT_EQ(Call(refnum, 1076, {Out(nullptr), In(&purge)}), 0);
    EXPECT_NE(vi->viFlags3 & 0x40, 0u);
}

// Method 1041 changes the state through the execution system's transitions:
// whoever follows the VI's state (the host, the remote panels) hears of each
// change, as of a real run; making the VI idle also ends its free run.
struct StateNotes {
    std::vector<std::pair<int32, int32>> seen; // kind, argument
    VIRec* vi = nullptr;
    static void Note(VIRec* vi, int32 kind, int32 arg, void* user) {
        auto* self = static_cast<StateNotes*>(user);
        if (vi == self->vi) self->seen.emplace_back(kind, arg);
    }
};

TEST_F(VIMemberTest, FakeExecStatesAreTheExecutionSystemsTransitions) {
    VIRec* vi = MakeFixtureVI("told.vi");
    vi->fpHeap = DSNewHClr(8);
    int32 refnum = 0;
    OpenRef("told.vi", 0, &refnum);
    StateNotes notes;
    notes.vi = vi;
    ASSERT_EQ(AddVIStateNoteObserver(&StateNotes::Note, &notes), kMgErrNone);
    struct {
        int32 what;
        uInt32 state;
        uInt32 exec;
        std::vector<std::pair<int32, int32>> told;
    } const steps[] = {
        {1, kVIStateRunning, 0, {{kVINoteBroadcast, int32(kVIStateRunning)}}},
        {3, kVIStateRunning, 0x400, {}},
        {5, kVIStateRunning, 0x4C0, {{kVINoteStateChange, int32(kVIStateRunning)}}},
        {6, kVIStateRunning, 0x400, {{kVINoteStateChange, int32(kVIStateRunning)}}},
        {2, kVIStateIdle, 0, {{kVINoteStateChange, int32(kVIStateIdle)}}},
    };
    for (const auto& s : steps) {
        notes.seen.clear();
        int32 what = s.what;
        EXPECT_EQ(Call(refnum, 1041, {Out(nullptr), In(&what)}), kMgErrNone) << s.what;
        EXPECT_EQ(vi->eState & 0xF, s.state) << s.what;
        EXPECT_EQ(vi->execFlags, s.exec) << s.what;
        EXPECT_EQ(notes.seen, s.told) << s.what;
    }
    RemoveVIStateNoteObserver(&StateNotes::Note, &notes);
}

// The execution flags hold the free-run bit that method 1041 sets and
// clears on the thread that serves it and the visited mark that the main
// thread's hierarchy walks set and clear at the same moment: the free-run
// bit reads back as the last call made it after each call, and at the end.
TEST_F(VIMemberTest, FreeRunAndHierarchyMarksChangeTheExecutionFlagsOnTwoThreadsWithoutLoss) {
    VIRec* vi = MakeFixtureVI("marks.vi");
    int32 refnum = 0;
    OpenRef("marks.vi", 0, &refnum);
    constexpr int kCalls = 20000;
    constexpr int kMaxWalks = 400000;
    std::atomic<int> ready{0};
    std::atomic<bool> callerDone{false};
    std::atomic<int> callWrong{0};
    std::atomic<int> bitLost{0};
    std::thread caller([&] {
        ready.fetch_add(1);
        for (int spins = 0; ready.load() < 2 && spins < (1 << 26); ++spins) {
        }
        for (int i = 0; i < kCalls; ++i) {
            int32 what = i & 1 ? 4 : 3; // free run set, then cleared
            if (Call(refnum, 1041, {Out(nullptr), In(&what)}))
                callWrong.fetch_add(1);
            else if (((GetVIFlagGroup(vi, 2) & kExecFlagFreeRun) != 0) != (what == 3))
                bitLost.fetch_add(1);
        }
        callerDone.store(true);
    });
    ready.fetch_add(1);
    for (int spins = 0; ready.load() < 2 && spins < (1 << 26); ++spins) {
    }
    static const uChar kOther[] = "\x08"
                                  "other.vi";
    int walks = 0, found = 0;
    for (; !callerDone.load() && walks < kMaxWalks; ++walks)
        found += IsInHierarchy(vi, kOther) ? 1 : 0;
    caller.join();
    EXPECT_GT(walks, 0);
    EXPECT_EQ(found, 0);
    EXPECT_EQ(callWrong.load(), 0);
    EXPECT_EQ(bitLost.load(), 0) << "free-run bit lost to a walk's mark, in " << kCalls << " calls";
    EXPECT_EQ(GetVIFlagGroup(vi, 2) & kExecFlagFreeRun, 0u); // the last call cleared it
    EXPECT_EQ(ReleaseVIRef(refnum), kMgErrNone);
}

// Method 1041 grants the running state to one caller only: two threads ask
// for it at the same moment through their own references, and in every
// round exactly one of them gets it (the other hears the state error)
// before the main thread sets the VI idle again.
TEST_F(VIMemberTest, OnlyOneOfTwoCallersAtOnceMarksTheVIRunning) {
    VIRec* vi = MakeFixtureVI("running.vi");
    vi->fpHeap = DSNewHClr(8);
    int32 refs[2] = {0, 0};
    OpenRef("running.vi", 0, &refs[0]);
    OpenRef("running.vi", 0, &refs[1]);
    constexpr int kRounds = 10000;
    std::atomic<int> go{-1}, done{0}, granted{0}, wrong{0};
    std::atomic<bool> stuck{false};
    auto caller = [&](int t) {
        for (int r = 0; r < kRounds && !stuck.load(); ++r) {
            for (int spins = 0; go.load() < r; ++spins)
                if (spins > (1 << 28) || stuck.load()) return stuck.store(true);
            int32 what = 1;
            const MgErr err = Call(refs[t], 1041, {Out(nullptr), In(&what)});
            if (err == kMgErrNone)
                granted.fetch_add(1);
            else if (err != kVIMethErrState)
                wrong.fetch_add(1);
            done.fetch_add(1);
        }
    };
    std::thread a(caller, 0), b(caller, 1);
    int twice = 0, never = 0;
    for (int r = 0; r < kRounds && !stuck.load(); ++r) {
        granted.store(0);
        go.store(r);
        for (int spins = 0; done.load() < 2 * (r + 1); ++spins)
            if (spins > (1 << 28)) stuck.store(true);
        if (stuck.load()) break;
        twice += granted.load() > 1 ? 1 : 0;
        never += granted.load() == 0 ? 1 : 0;
        EXPECT_EQ(GetVIEState(vi), kVIStateRunning);
        int32 idle = 2;
        if (Call(refs[0], 1041, {Out(nullptr), In(&idle)}) != kMgErrNone) {
            ADD_FAILURE() << "setting the VI idle failed";
            stuck.store(true);
        }
    }
    a.join();
    b.join();
    EXPECT_FALSE(stuck.load());
    EXPECT_EQ(wrong.load(), 0);
    EXPECT_EQ(never, 0);
    EXPECT_EQ(twice, 0) << "both callers marked the VI running, in " << kRounds << " rounds";
    EXPECT_EQ(GetVIEState(vi), kVIStateIdle);
    for (int32 r : refs)
        EXPECT_EQ(ReleaseVIRef(r), kMgErrNone);
    DSDisposeHandle(vi->fpHeap);
    vi->fpHeap = nullptr;
}

// The hierarchy digest of a VI changes with the identifiers of its subVIs.
TEST_F(VIMemberTest, HierarchyDigestFollowsTheSubVIs) {
    VIRec* top = MakeFixtureVI("top.vi");
    VIRec* sub = MakeFixtureVI("sub.vi");
    std::memset(top->id, 1, 16);
    std::memset(sub->id, 2, 16);
    int32 refnum = 0;
    OpenRef("top.vi", 0, &refnum);
    LStrHandle alone = nullptr, withSub = nullptr;
    ASSERT_EQ(Call(refnum, 1063, {Out(nullptr), In(nullptr), In(nullptr), Out(&alone)}), 0);
    ASSERT_NE(alone, nullptr);
    EXPECT_EQ((*alone)->cnt, 16);
    ASSERT_EQ(VIAddSubVI(top, sub), kMgErrNone);
    ASSERT_EQ(Call(refnum, 1063, {Out(nullptr), In(nullptr), In(nullptr), Out(&withSub)}), 0);
    EXPECT_NE(TextOf(alone), TextOf(withSub));
    VIRemoveSubVI(top, sub);
    FreeLStr(alone);
    FreeLStr(withSub);
}

TEST(VIMethodsPlatform, PackagePlatformCodes) {
    struct {
        int32 kind, type;
        const char* code;
    } const rows[] = {{2, 1, "POWR"},  {2, 16, "POWC"}, {3, 3, "i386"},  {3, 15, "i386"},
                      {3, 8, "ux86"},  {4, 4, "sprc"},  {4, 5, "sprc"},  {8, 8, "ARM "},
                      {2, 3, nullptr}, {3, 4, nullptr}, {5, 5, nullptr}, {8, 3, nullptr}};
    for (const auto& r : rows) {
        const uInt32 got = VIPackagePlatform(r.kind, r.type);
        if (!r.code) {
            EXPECT_EQ(got, 0u) << r.kind << "/" << r.type;
            continue;
        }
        char c[5] = {};
        std::memcpy(c, &got, 4);
        EXPECT_STREQ(c, r.code);
    }
}

TEST_F(VIMemberTest, PackageMethodChecksPlatformAndCode) {
    VIRec* vi = MakeFixtureVI("pkg.vi");
    int32 refnum = 0;
    OpenRef("pkg.vi", 0, &refnum);
    int32 opts = 0, type = 1, kind = 2;
    EXPECT_EQ(Call(refnum, 1050, {Out(nullptr), In(&opts), In(&type), In(&kind)}), 1000); // another platform
    type = 2;
    EXPECT_EQ(Call(refnum, 1050, {Out(nullptr), In(&opts), In(&type), In(&kind)}), 1); // no such platform
    EXPECT_EQ(Call(refnum, 1050, {}), 1000);                                           // i386 without compiled code
    vi->codeHandle = AZNewHandle(4);
    EXPECT_EQ(Call(refnum, 1050, {}), 0); // nobody asked for the package
    // A VI without a file has no image to package; the output stays as it was.
    UHandle pkg = nullptr;
    EXPECT_EQ(Call(refnum, 1050, {Out(nullptr), Out(&pkg)}), kMgErrArg);
    EXPECT_EQ(pkg, nullptr);
    vi->eState = kVIStateBad;
    EXPECT_EQ(Call(refnum, 1050, {Out(nullptr), Out(&pkg)}), 1000);
    AZDisposeHandle(vi->codeHandle);
    vi->codeHandle = nullptr;
}

// The package of a VI with a file is its stored image, as an int32 length
// followed by the bytes; an earlier value of the output is reused.
TEST_F(VIMemberFileTest, PackageMethodReturnsTheStoredImage) {
    std::string image(3001, '\0');
    for (size_t i = 0; i < image.size(); ++i)
        image[i] = char(i * 13 + 5);
    {
        std::ofstream f(mRoot->Host("C/pkg.vi"), std::ios::binary);
        f.write(image.data(), std::streamsize(image.size()));
    }
    VIRec* vi = MakeFixtureVI("pkg.vi");
    vi->path = qxtest::TextPath("C:\\pkg.vi");
    vi->codeHandle = AZNewHandle(4);
    int32 refnum = 0;
    OpenRef("pkg.vi", 0, &refnum);
    LStrHandle pkg = LStrOf(std::string("old"));
    int32 opts = 0, type = 3, kind = 3;
    // Options given in place of the package: the checks only.
    ASSERT_EQ(Call(refnum, 1050, {Out(nullptr), In(&opts), In(&type), In(&kind)}), 0);
    EXPECT_EQ(TextOf(pkg), "old");
    ASSERT_EQ(Call(refnum, 1050, {Out(nullptr), Out(&pkg), In(&type), In(&kind)}), 0);
    EXPECT_EQ(TextOf(pkg), image);
    // A packager in force makes the package instead of the stored image.
    static const RQXPackageSeams packager{[](VIRec*, uInt32, UHandle* out) -> MgErr {
        *out = AZNewHandle(3);
        if (!*out) return kMgErrMemFull;
        std::memcpy(**out, "pkg", 3);
        return kMgErrNone;
    }};
    gRQXPackageSeams.Install(&packager);
    const MgErr packaged = Call(refnum, 1050, {Out(nullptr), Out(&pkg), In(&type), In(&kind)});
    gRQXPackageSeams.Remove();
    ASSERT_EQ(packaged, 0);
    EXPECT_EQ(TextOf(pkg), "pkg");
    // A file that went away is an error.
    std::remove(mRoot->Host("C/pkg.vi").c_str());
    EXPECT_NE(Call(refnum, 1050, {Out(nullptr), Out(&pkg)}), 0);
    FreeLStr(pkg);
    AZDisposeHandle(vi->codeHandle);
    vi->codeHandle = nullptr;
}

TEST_F(VIMemberTest, RemotePanelClientsOfAVI) {
    MakeFixtureVI("clients.vi");
    int32 refnum = 0;
    OpenRef("clients.vi", 0, &refnum);
    int32 count = 5;
    ASSERT_EQ(Call(refnum, 1072, {Out(nullptr), Out(nullptr), Out(&count)}), 0);
    EXPECT_EQ(count, -1);
    UHandle list = nullptr;
    ASSERT_EQ(Call(refnum, 1072, {Out(nullptr), Out(&list), Out(&count)}), 0);
    EXPECT_EQ(count, 0);
    DSDisposeHandle(list);
    // No client at that address and port: 1.
    LStrHandle addr = LStrOf(std::string("127.0.0.1"));
    int32 port = 8000;
    EXPECT_EQ(Call(refnum, 1073, {Out(nullptr), In(&addr)}), 1);
    EXPECT_EQ(Call(refnum, 1073, {Out(nullptr), In(&addr), In(&port)}), 1);
    FreeLStr(addr);
    LStrHandle bad = LStrOf(std::string("not an address"));
    EXPECT_EQ(Call(refnum, 1073, {Out(nullptr), In(&bad)}), 1);
    FreeLStr(bad);
}

// The server's status records narrowed to one VI: its records kept in order,
// the strings of the others freed (ASan finds a leak or a double free).
TEST(VIMethodsClients, StatusRecordsAreNarrowedToTheVI) {
    const char* const vis[] = {"a.vi", "b.vi", "a.vi", "ab.vi", nullptr};
    const int32 n = 5;
    UHandle h = DSNewHClr(4 + 68 * n);
    std::memcpy(*h, &n, 4);
    for (int32 i = 0; i < n; ++i) {
        LStrHandle s[3] = {vis[i] ? LStrOf(std::string(vis[i])) : nullptr, LStrOf(std::string("peer")),
                           LStrOf(std::string("client"))};
        std::memcpy(*h + 4 + 68 * i, s, sizeof s);
        const int32 port = 1000 + i;
        std::memcpy(*h + 4 + 68 * i + 12, &port, 4);
    }
    EXPECT_EQ(VINarrowClientRecords(h, reinterpret_cast<ConstPStr>("\x04"
                                                                   "a.vi")),
              2);
    int32 kept = 0;
    std::memcpy(&kept, *h, 4);
    ASSERT_EQ(kept, 2);
    for (int32 i = 0; i < 2; ++i) {
        int32 port = 0;
        std::memcpy(&port, *h + 4 + 68 * i + 12, 4);
        EXPECT_EQ(port, 1000 + 2 * i);
    }
    // A null name frees every record left.
    EXPECT_EQ(VINarrowClientRecords(h, nullptr), 0);
    std::memcpy(&kept, *h, 4);
    EXPECT_EQ(kept, 0);
    // A count larger than the handle holds is not believed.
    const int32 lie = 1000;
    std::memcpy(*h, &lie, 4);
    EXPECT_EQ(VINarrowClientRecords(h, nullptr), 0);
    DSDisposeHandle(h);
}

// ---- Control values ----

// The standard (flattened) form of a descriptor.
LStrHandle FlatType(const omtest::Bytes& native) {
    TD* copy = TDDup(omtest::AsTD(native));
    EXPECT_EQ(TDStandardize(copy, 1), kMgErrNone);
    LStrHandle h = LStrOf(copy->hdr, int32(native.size()));
    DSDisposePtr(reinterpret_cast<UPtr>(copy));
    return h;
}

LStrHandle FlatI32(int32 v) {
    const uChar be[4] = {uChar(uInt32(v) >> 24), uChar(uInt32(v) >> 16), uChar(uInt32(v) >> 8), uChar(v)};
    return LStrOf(be, 4);
}

TEST_F(VIMemberTest, SetAndGetControlValuesByName) {
    VIRec* vi = MakePanelVI("panel.vi", {"Count", "Limit"});
    int32 refnum = 0;
    OpenRef("panel.vi", 0, &refnum);
    LStrHandle name = LStrOf(std::string("Limit"));
    LStrHandle type = FlatType(omtest::I32TD());
    LStrHandle value = FlatI32(0x01020304);
    ASSERT_EQ(Call(refnum, 1009, {Out(nullptr), In(&name), In(&type), In(&value)}), 0);
    EXPECT_EQ(SlotValue(vi, 1), 0x01020304);
    EXPECT_EQ(SlotValue(vi, 0), 0);
    LStrHandle flat = nullptr, flatType = nullptr;
    ASSERT_EQ(Call(refnum, 1010, {Out(&flat), In(&name), Out(&flatType)}), 0);
    EXPECT_EQ(TextOf(flat), std::string("\x01\x02\x03\x04", 4));
    // The type comes back with its name, in the standard form.
    LStrHandle named = FlatType(omtest::Named(omtest::I32TD(), "Limit"));
    EXPECT_EQ(TextOf(flatType), TextOf(named));
    for (LStrHandle h : {name, type, value, flat, flatType, named})
        FreeLStr(h);
}

TEST_F(VIMemberTest, ControlNameErrorsCarryTheirTexts) {
    MakePanelVI("names.vi", {"Count"});
    int32 refnum = 0;
    OpenRef("names.vi", 0, &refnum);
    struct {
        std::string name;
        const char* text;
    } const rows[] = {{"", "no name provided"}, {"Missing", "\"Missing\" not found"}, {"count", "\"count\" not found"}};
    for (const auto& r : rows) {
        LStrHandle name = LStrOf(r.name);
        LStrHandle flat = nullptr;
        uChar text[256] = {};
        EXPECT_EQ(Call(refnum, 1010, {Out(&flat), In(&name)}, text), 1) << r.name;
        EXPECT_EQ(std::string(reinterpret_cast<char*>(text + 1), text[0]), r.text);
        FreeLStr(name);
        FreeLStr(flat);
    }
}

// The panel's type, the data space's type map, must be a cluster: any other
// map is reported and no control is looked up in it.
TEST_F(VIMemberTest, ControlsAreFoundOnlyInAClusterTypeMap) {
    VIRec* vi = MakePanelVI("map.vi", {"Count"});
    int32 refnum = 0;
    OpenRef("map.vi", 0, &refnum);
    auto map = reinterpret_cast<UHandle>(uintptr_t(DSHeader(vi->mainDS)->typeMap));
    LStrHandle name = LStrOf(std::string("Count"));
    for (uChar code : {uChar(kTDArray), uChar(kTDI32), uChar(kTDCluster)}) {
        (*map)[2] = code;
        LStrHandle flat = nullptr;
        uChar text[256] = {};
        ReportCapture reports;
        const MgErr err = Call(refnum, 1010, {Out(&flat), In(&name)}, text);
        if (code == kTDCluster) {
            EXPECT_EQ(err, 0);
            EXPECT_EQ(reports.Count("not a cluster type"), 0);
        } else {
            EXPECT_EQ(err, 1) << int(code);
            EXPECT_EQ(std::string(reinterpret_cast<char*>(text + 1), text[0]), "not a cluster type");
            EXPECT_EQ(reports.Count("not a cluster type", 2), 1);
            EXPECT_EQ(flat, nullptr);
        }
        FreeLStr(flat);
    }
    FreeLStr(name);
}

TEST_F(VIMemberTest, SetControlValueChecksTheCallersTypeAndValue) {
    VIRec* vi = MakePanelVI("checked.vi", {"Count"});
    int32 refnum = 0;
    OpenRef("checked.vi", 0, &refnum);
    SetSlot(vi, 0, 77);
    LStrHandle name = LStrOf(std::string("Count"));
    LStrHandle good = FlatType(omtest::I32TD());
    const uChar oversized[] = {0x00, 0x40, 0x00, 0x03}; // claims 64 bytes in 4
    const uChar odd[] = {0x00, 0x05, 0x00, 0x03, 0x00, 0x00};
    LStrHandle badTypes[] = {LStrOf(oversized, 4), LStrOf(odd, 6), LStrOf(oversized, 2)};
    LStrHandle value = FlatI32(5);
    for (LStrHandle t : badTypes) {
        EXPECT_EQ(Call(refnum, 1009, {Out(nullptr), In(&name), In(&t), In(&value)}), kMgErrCorrupt);
        EXPECT_EQ(SlotValue(vi, 0), 77);
    }
    // A value shorter than the control's type.
    LStrHandle shortValue = LStrOf("\x00\x01", 2);
    EXPECT_EQ(Call(refnum, 1009, {Out(nullptr), In(&name), In(&good), In(&shortValue)}), kMgErrCorrupt);
    LStrHandle empty = LStrOf("", 0);
    EXPECT_EQ(Call(refnum, 1009, {Out(nullptr), In(&name), In(&good), In(&empty)}), kMgErrCorrupt);
    EXPECT_EQ(SlotValue(vi, 0), 77);
    for (LStrHandle h : {name, good, value, shortValue, empty, badTypes[0], badTypes[1], badTypes[2]})
        FreeLStr(h);
}

TEST_F(VIMemberTest, AllControlValuesFollowTheirTransferByte) {
    VIRec* vi = MakePanelVI("all.vi", {"A", "B"});
    int32 refnum = 0;
    OpenRef("all.vi", 0, &refnum);
    SetSlot(vi, 0, 1);
    SetSlot(vi, 1, 2);
    DCOEntryAt(DSHeader(vi->mainDS), 1)->noRetransfer = 1;
    UHandle all = nullptr;
    ASSERT_EQ(Call(refnum, 1020, {Out(&all)}), 0);
    int32 n = 0;
    std::memcpy(&n, *all, 4);
    ASSERT_EQ(n, 1);
    LStrHandle rec[3];
    std::memcpy(rec, *all + 4, sizeof rec);
    EXPECT_EQ(TextOf(rec[0]), "A");
    EXPECT_EQ(TextOf(rec[1]), std::string("\0\0\0\x01", 4));
    uChar yes = 1;
    ASSERT_EQ(Call(refnum, 1020, {Out(&all), In(&yes)}), 0); // the earlier strings are freed
    std::memcpy(&n, *all, 4);
    ASSERT_EQ(n, 1);
    std::memcpy(rec, *all + 4, sizeof rec);
    EXPECT_EQ(TextOf(rec[0]), "B");
    for (LStrHandle h : rec)
        FreeLStr(h);
    DSDisposeHandle(all);
}

// ---- Icons from a real resource file ----

class IconTest : public qxtest::VIMemberFileTest {
protected:
    void TearDown() override {
        for (MCCookie rf : mFiles)
            RCloseFile(rf);
        VIMemberFileTest::TearDown();
    }
    // A resource file with icons of the given sizes (0: missing).
    MCCookie IconFile(const char* file, int32 icon, int32 icl4, int32 icl8) {
        qxtest::TestPath p((std::string("C:\\") + file).c_str());
        EXPECT_EQ(RCreateFile(p, 1, FourCC("QXEN"), FourCC("QXIN"), 0666), kMgErrNone);
        MCCookie rf = 0;
        EXPECT_EQ(ROpenFile(p, kFMOpenReadWrite, &rf, nullptr, nullptr), kMgErrNone);
        const struct {
            const char* type;
            int32 size;
        } res[] = {{"ICON", icon}, {"icl4", icl4}, {"icl8", icl8}};
        for (const auto& r : res) {
            if (!r.size) continue;
            UHandle h = AZNewHandle(r.size);
            for (int32 i = 0; i < r.size; ++i)
                (*h)[i] = uChar(i * 7 + r.size);
            uInt32 t = 0;
            std::memcpy(&t, r.type, 4);
            EXPECT_EQ(RAdd(h, rf, t, 1, reinterpret_cast<ConstPStr>("\0")), kMgErrNone);
        }
        mFiles.push_back(rf);
        return rf;
    }
    std::vector<MCCookie> mFiles;
};

TEST_F(IconTest, IconsAreReadWhole) {
    VIRec* vi = MakeFixtureVI("icons.vi");
    vi->resFile = IconFile("icons.rsc", 128, 512, 1024);
    vi->resourceId = 1;
    int32 refnum = 0;
    OpenRef("icons.vi", 0, &refnum);
    Image img[3];
    ASSERT_EQ(Call(refnum, 1057, {Out(nullptr), Out(&img[0]), Out(&img[1]), Out(&img[2])}), 0);
    const int32 depth[3] = {1, 4, 8};
    for (int32 k = 0; k < 3; ++k) {
        EXPECT_EQ(img[k].depth, depth[k]);
        EXPECT_EQ(img[k].width, 32);
        EXPECT_EQ(img[k].height, 32);
        const std::vector<uChar> pixels = img[k].Pixels();
        ASSERT_EQ(int32(pixels.size()), 128 * depth[k]);
        EXPECT_EQ(pixels[5], uChar(5 * 7 + 128 * depth[k]));
        img[k].Free();
    }
    // Only entries that flow out receive an image: an image the caller hands
    // in as an input stays as it was.
    Image mine;
    mine.bytes = DSNewHClr(4);
    Image icl4;
    ASSERT_EQ(Call(refnum, 1057, {Out(nullptr), In(&mine), Out(&icl4)}), 0);
    EXPECT_EQ(DSGetHandleSize(mine.bytes), 4);
    EXPECT_EQ(mine.depth, 0);
    EXPECT_EQ(icl4.Pixels().size(), 512u);
    mine.Free();
    icl4.Free();
    vi->resFile = 0;
}

TEST_F(IconTest, AShortIconResourceIsAnError) {
    VIRec* vi = MakeFixtureVI("short.vi");
    vi->resFile = IconFile("short.rsc", 128, 512, 1000);
    vi->resourceId = 1;
    int32 refnum = 0;
    OpenRef("short.vi", 0, &refnum);
    UHandle img = nullptr;
    EXPECT_EQ(Call(refnum, 1057, {Out(nullptr), Out(nullptr), Out(nullptr), Out(&img)}), kMgErrCorrupt);
    EXPECT_EQ(img, nullptr);
    vi->resFile = IconFile("missing.rsc", 128, 0, 0);
    EXPECT_EQ(Call(refnum, 1057, {Out(nullptr), Out(nullptr), Out(&img)}), kMgErrNotFound);
    vi->resFile = 0;
}

// ---- Control values as variants ----

QxVariant* I32Variant(int32 v) {
    QxVariant* var = NewQxVariant();
    EXPECT_EQ(var->SetContents(&v, omtest::AsTD(omtest::I32TD()), false), kMgErrNone);
    return var;
}

int32 I32Of(const QxVariant* v) {
    int32 x = -1;
    EXPECT_EQ(v->GetContents(&x, omtest::AsTD(omtest::I32TD())), kMgErrNone);
    return x;
}

TEST_F(VIMemberTest, ControlValuesAsVariants) {
    VIRec* vi = MakePanelVI("variants.vi", {"Count", "Limit"});
    int32 refnum = 0;
    OpenRef("variants.vi", 0, &refnum);
    LStrHandle name = LStrOf(std::string("Limit"));
    QxVariant* in = I32Variant(0x0A0B0C0D);
    ASSERT_EQ(Call(refnum, 1051, {Out(nullptr), In(&name), In(&in)}), 0);
    EXPECT_EQ(SlotValue(vi, 1), 0x0A0B0C0D);
    QxVariant* out = nullptr;
    ASSERT_EQ(Call(refnum, 1052, {Out(&out), In(&name)}), 0);
    ASSERT_NE(out, nullptr);
    EXPECT_EQ(I32Of(out), 0x0A0B0C0D);
    // An empty variant has no value to set; the control keeps its value.
    QxVariant* empty = nullptr;
    EXPECT_EQ(Call(refnum, 1051, {Out(nullptr), In(&name), In(&empty)}), 1);
    EXPECT_EQ(SlotValue(vi, 1), 0x0A0B0C0D);
    LStrHandle missing = LStrOf(std::string("Missing"));
    uChar text[256] = {};
    EXPECT_EQ(Call(refnum, 1052, {Out(&out), In(&missing)}, text), 1);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(text + 1), text[0]), "\"Missing\" not found");
    // All values: one {name, variant} record per control (twice: the first answer is freed).
    SetSlot(vi, 0, 7);
    UHandle all = nullptr;
    for (int32 round = 0; round < 2; ++round) {
        ASSERT_EQ(Call(refnum, 1053, {Out(&all)}), 0);
        int32 n = 0;
        std::memcpy(&n, *all, 4);
        ASSERT_EQ(n, 2);
        ASSERT_GE(DSGetHandleSize(all), 4 + 2 * 8);
        LStrHandle recName = nullptr;
        QxVariant* recValue = nullptr;
        std::memcpy(&recName, *all + 4, 4);
        std::memcpy(&recValue, *all + 8, 4);
        EXPECT_EQ(TextOf(recName), "Count");
        EXPECT_EQ(I32Of(recValue), 7);
    }
    int32 n = 0;
    std::memcpy(&n, *all, 4);
    for (int32 i = 0; i < n; ++i) {
        LStrHandle recName = nullptr;
        QxVariant* recValue = nullptr;
        std::memcpy(&recName, *all + 4 + 8 * i, 4);
        std::memcpy(&recValue, *all + 8 + 8 * i, 4);
        FreeLStr(recName);
        QxVariantDestroy(recValue);
    }
    DSDisposeHandle(all);
    QxVariantDestroy(in);
    QxVariantDestroy(out);
    FreeLStr(name);
    FreeLStr(missing);
}

// ---- Set to defaults, panel images ----

int32 gSetAllCalls = 0;
QXDataSpaceHeader* gSetAllDS = nullptr;
MgErr gSetAllAnswer = 0;

QX_CALLBACK uInt32 RecordSetAllToDefault(QXDataSpaceHeader* ds, uInt32, uInt32, uInt32) noexcept {
    ++gSetAllCalls;
    gSetAllDS = ds;
    return uInt32(gSetAllAnswer);
}

TEST_F(VIMemberTest, ReinitToDefaultsRunsTheCodesProcedure) {
    VIRec* vi = MakeFixtureVI("dflt.vi");
    int32 refnum = 0;
    OpenRef("dflt.vi", 0, &refnum);
    QXDataSpaceHeader* ds = DSHeader(vi->mainDS);
    const uInt32 savedTable = ds->procTable;
    CodeProcTable table{};
    table.slot[kCPSetAllDflt] = uInt32(uintptr_t(&RecordSetAllToDefault));
    ds->procTable = uInt32(uintptr_t(&table));
    gSetAllCalls = 0;
    for (MgErr answer : {MgErr(0), MgErr(kMgErrCorrupt)}) {
        gSetAllAnswer = answer;
        EXPECT_EQ(Call(refnum, 1012, {}), answer);
    }
    EXPECT_EQ(gSetAllCalls, 2);
    EXPECT_EQ(gSetAllDS, ds);
    ds->procTable = savedTable;
}

TEST_F(VIMemberTest, PanelImagesAreEmptyRecordsOfTheAskedDepth) {
    MakeFixtureVI("image.vi");
    int32 refnum = 0;
    OpenRef("image.vi", 0, &refnum);
    struct {
        int32 id;
        int32 depth; // 0: not given
        int32 expected;
    } const rows[] = {{1016, 0, 8}, {1016, 24, 24}, {1059, 1, 1}, {1062, 4, 4}, {1016, 5, 8}};
    for (const auto& r : rows) {
        int32 depth = r.depth;
        Image img;
        EXPECT_EQ(Call(refnum, r.id, {Out(nullptr), In(r.depth ? &depth : nullptr), Out(&img)}), 53) << r.id;
        EXPECT_EQ(img.depth, r.expected) << r.id << "/" << r.depth;
        EXPECT_EQ(img.width | img.height, 0);
        EXPECT_EQ(img.Pixels(), std::vector<uChar>());
        img.Free();
    }
    // The depth input flowing out is not written over: only the image
    // parameter receives an image.
    int32 depth = 4;
    Image img;
    EXPECT_EQ(Call(refnum, 1016, {Out(nullptr), Out(&depth), Out(&img)}), 53);
    EXPECT_EQ(depth, 4);
    EXPECT_EQ(img.depth, 4);
    img.Free();
}

// ---- Tagged data ----

// A {int32 n, 4-byte elements} handle.
template <typename T> UHandle Counted(const std::vector<T>& elems) {
    UHandle h = DSNewHClr(4 + 4 * int32(elems.size()));
    const int32 n = int32(elems.size());
    std::memcpy(*h, &n, 4);
    if (n) std::memcpy(*h + 4, elems.data(), 4 * elems.size());
    return h;
}

TEST_F(VIMemberTest, TagsAreSetGotAndRemovedWithTheirPersistence) {
    VIRec* vi = MakeFixtureVI("tags.vi");
    int32 refnum = 0;
    OpenRef("tags.vi", 0, &refnum);
    LStrHandle a = LStrOf(std::string("alpha")), b = LStrOf(std::string("beta")), c = LStrOf(std::string("gamma"));
    LStrHandle upper = LStrOf(std::string("ALPHA"));
    QxVariant* one = I32Variant(1);
    QxVariant* two = I32Variant(2);
    uChar yes = 1, no = 0;
    // The list is made on first use; setting a tag twice keeps one with the second value.
    ASSERT_EQ(vi->taggedData.own.items, nullptr);
    ASSERT_EQ(Call(refnum, 1037, {Out(nullptr), In(&a), In(&one), In(&yes)}), 0);
    ASSERT_EQ(Call(refnum, 1037, {Out(nullptr), In(&a), In(&two)}), 0); // persistence defaults to false
    ASSERT_EQ(Call(refnum, 1037, {Out(nullptr), In(&b), In(&one), In(&yes)}), 0);
    EXPECT_EQ(qxtest::OwnTagCount(vi->taggedData), 2);
    // Get: value, found and persistence; names compare exactly.
    struct {
        LStrHandle* name;
        bool found;
        int32 value;
        bool persistent;
    } const gets[] = {{&a, true, 2, false}, {&b, true, 1, true}, {&c, false, 0, false}, {&upper, false, 0, false}};
    for (const auto& g : gets) {
        QxVariant* got = nullptr;
        uChar found = 9, keep = 9;
        ASSERT_EQ(Call(refnum, 1038, {Out(nullptr), In(g.name), Out(&got), Out(&found), Out(&keep)}), 0);
        EXPECT_EQ(found != 0, g.found) << TextOf(*g.name);
        EXPECT_EQ(keep != 0, g.persistent) << TextOf(*g.name);
        if (g.found) {
            EXPECT_EQ(I32Of(got), g.value);
        }
        EXPECT_TRUE(QxVariantIsDefault(got) != g.found);
        QxVariantDestroy(got);
    }
    // Persistence of several: only the names present count.
    UHandle abc = Counted<LStrHandle>({a, b, c});
    int32 n = -1;
    ASSERT_EQ(Call(refnum, 1035, {Out(nullptr), In(&abc), In(&yes), Out(&n)}), 0);
    EXPECT_EQ(n, 2);
    ASSERT_NE(qxtest::OwnTag(vi->taggedData, "alpha"), nullptr);
    EXPECT_EQ(qxtest::OwnTag(vi->taggedData, "alpha")->flags, 1);
    // Set several: names and values must pair up.
    UHandle names = Counted<LStrHandle>({a, c});
    UHandle values = Counted<QxVariant*>({one, two});
    UHandle shortValues = Counted<QxVariant*>({two});
    EXPECT_EQ(Call(refnum, 1034, {Out(nullptr), In(&names), In(&shortValues)}), 1);
    ASSERT_EQ(Call(refnum, 1034, {Out(nullptr), In(&names), In(&values), In(&no), Out(&n)}), 0);
    EXPECT_EQ(n, 2);
    EXPECT_EQ(qxtest::OwnTagCount(vi->taggedData), 3);
    ASSERT_NE(qxtest::OwnTag(vi->taggedData, "gamma"), nullptr);
    EXPECT_EQ(qxtest::OwnTag(vi->taggedData, "gamma")->flags, 0);
    // Remove one, then several, then all with the count.
    uChar removed = 0;
    ASSERT_EQ(Call(refnum, 1039, {Out(nullptr), In(&c), Out(&removed)}), 0);
    EXPECT_EQ(removed, 1);
    ASSERT_EQ(Call(refnum, 1039, {Out(nullptr), In(&c), Out(&removed)}), 0);
    EXPECT_EQ(removed, 0);
    ASSERT_EQ(Call(refnum, 1033, {Out(nullptr), In(&abc), Out(&n)}), 0);
    EXPECT_EQ(n, 2);
    EXPECT_EQ(qxtest::OwnTagCount(vi->taggedData), 0);
    for (LStrHandle h : {a, b, c})
        ASSERT_EQ(Call(refnum, 1037, {Out(nullptr), In(&h), In(&one)}), 0);
    ASSERT_EQ(Call(refnum, 1036, {Out(nullptr), Out(&n)}), 0);
    EXPECT_EQ(n, 3);
    EXPECT_EQ(qxtest::OwnTagCount(vi->taggedData), 0);
    // Tags left on the VI go with it.
    ASSERT_EQ(Call(refnum, 1037, {Out(nullptr), In(&a), In(&two)}), 0);
    for (UHandle h : {abc, names, values, shortValues})
        DSDisposeHandle(h);
    for (LStrHandle h : {a, b, c, upper})
        FreeLStr(h);
    QxVariantDestroy(one);
    QxVariantDestroy(two);
}

} // namespace
