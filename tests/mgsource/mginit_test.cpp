// Manager start-up and exit: launch arguments and documents, nesting of
// MGInit/MGExit, MGQuit and the exit code, the start and stop events, the
// drain at exit, the launch name; the support module's shared values.

#include <gtest/gtest.h>

#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

#include "mgsource/files/pathmgr.h"
#include "mgsource/main/eventq.h"
#include "mgsource/main/mginit.h"
#include "mgsource/main/mgmain.h"
#include "mgsource/main/window.h"
#include "mgsource/memory/memory.h"
#include "mgsource/text/supportinit.h"
#include "mgsource/threads/thread.h"
#include "platform/drives.h"
#include "platform/sysinfo.h"
#include "tests/mgsource/managers_env.h"
#include "tests/support/report_capture.h"
#include "tests/support/target_root.h"

namespace {

class MGInitTest : public ::testing::Test {
protected:
    void SetUp() override { pl::SetTargetRoot(mRoot.Dir().c_str()); }
    // MGExit stops the memory and thread managers: started again for the
    // tests after this one.
    void TearDown() override {
        while (MGInitCount() > 0)
            MGExit();
        qxtest::StartManagers();
    }
    qxtest::TempTargetRoot mRoot;
};

// argv as MGInit wants it (mutable C strings that outlive the call).
struct Args {
    explicit Args(std::vector<std::string> a) : texts(std::move(a)) {
        for (auto& t : texts)
            ptrs.push_back(t.data());
        ptrs.push_back(nullptr);
    }
    int32 Count() const { return int32(texts.size()); }
    char** Argv() { return ptrs.data(); }
    std::vector<std::string> texts;
    std::vector<char*> ptrs;
};

struct QueuedDoc {
    int32 kind;
    std::string name; // last path component of an open-document event
    int32 modifiers;
    int32 tail;
};

// Takes every queued event (no application filter is installed here); frees
// the paths of open-document events.
std::vector<QueuedDoc> TakeQueued() {
    std::vector<QueuedDoc> out;
    WEventRec ev;
    for (int i = 0; i < 64 && WEventQueueGet(&ev); ++i) {
        QueuedDoc d{ev.kind, "", 0, 0};
        if (ev.kind == kWEvOpenDoc) {
            Path p = reinterpret_cast<Path>(intptr_t(ev.data[kMGOpenDocPath]));
            uChar name[256] = {0};
            FNamePtr(p, name);
            d.name.assign(reinterpret_cast<char*>(name + 1), name[0]);
            d.modifiers = ev.data[kMGOpenDocModifiers];
            d.tail = ev.data[kMGOpenDocTail];
            FDestroyPath(&p);
        }
        out.push_back(d);
    }
    return out;
}

TEST_F(MGInitTest, MGInitStoresArgumentsAfterDashDashAndHidesThem) {
    Args args({"prog", "a", "--", "x", "y"});
    int32 argc = args.Count();
    ASSERT_EQ(MGInit(&argc, args.Argv()), kMgErrNone);
    EXPECT_EQ(argc, 2);

    int32 count = 0;
    char** list = nullptr;
    MGLaunchArgsGet(&count, &list);
    ASSERT_EQ(count, 3);
    ASSERT_NE(list, nullptr);
    EXPECT_STREQ(list[0], "prog");
    EXPECT_STREQ(list[1], "x");
    EXPECT_STREQ(list[2], "y");

    // Only "a" is opened, then the end of the launch documents.
    auto queued = TakeQueued();
    ASSERT_EQ(queued.size(), 2u);
    EXPECT_EQ(queued[0].kind, kWEvOpenDoc);
    EXPECT_EQ(queued[0].name, "a");
    EXPECT_EQ(queued[0].modifiers, 0);
    EXPECT_EQ(queued[0].tail, -2);
    EXPECT_EQ(queued[1].kind, kWEvEndLaunch);

    EXPECT_EQ(MGExit(), 0);
    MGLaunchArgsGet(&count, &list);
    EXPECT_EQ(count, 0);
    EXPECT_EQ(list, nullptr);
}

TEST_F(MGInitTest, MGInitWithoutDashDashKeepsOnlyTheProgramName) {
    Args args({"prog", "a"});
    int32 argc = args.Count();
    ASSERT_EQ(MGInit(&argc, args.Argv()), kMgErrNone);
    EXPECT_EQ(argc, 2);
    int32 count = 0;
    char** list = nullptr;
    MGLaunchArgsGet(&count, &list);
    ASSERT_EQ(count, 1);
    EXPECT_STREQ(list[0], "prog");
}

struct LaunchCase {
    std::vector<std::string> argv;
    std::vector<QueuedDoc> expected; // the end event (-2) follows
};

class GetLaunchArgsTest : public MGInitTest, public ::testing::WithParamInterface<LaunchCase> {};

TEST_P(GetLaunchArgsTest, PostsOneOpenDocumentPerArgument) {
    ASSERT_EQ(MGInit(nullptr, nullptr), kMgErrNone);
    TakeQueued();
    Args args(GetParam().argv);
    EXPECT_EQ(GetLaunchArgs(args.Count(), args.Argv()), kMgErrNone);
    auto queued = TakeQueued();
    const auto& want = GetParam().expected;
    ASSERT_EQ(queued.size(), want.size() + 1);
    for (size_t i = 0; i < want.size(); ++i) {
        EXPECT_EQ(queued[i].kind, kWEvOpenDoc) << i;
        EXPECT_EQ(queued[i].name, want[i].name) << i;
        EXPECT_EQ(queued[i].modifiers, want[i].modifiers) << i;
    }
    EXPECT_EQ(queued.back().kind, kWEvEndLaunch);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, GetLaunchArgsTest,
    ::testing::Values(LaunchCase{{"prog", "-n", "doc", "b"}, {{kWEvOpenDoc, "doc", 8, -2}, {kWEvOpenDoc, "b", 0, -2}}},
                      LaunchCase{{"prog", "/n", "doc"}, {{kWEvOpenDoc, "doc", 8, -2}}},
                      // "-n" as the last argument is itself opened.
                      LaunchCase{{"prog", "b", "-n"}, {{kWEvOpenDoc, "b", 0, -2}, {kWEvOpenDoc, "-n", 0, -2}}},
                      LaunchCase{{"prog", "a", "--", "x"}, {{kWEvOpenDoc, "a", 0, -2}}}, LaunchCase{{"prog"}, {}}));

TEST_F(MGInitTest, NestedInitAndExitWorkOnlyAtTheOutermostLevel) {
    EXPECT_EQ(MGExit(), 0); // nothing started: nothing to do
    EXPECT_EQ(MGInitCount(), 0);
    ASSERT_EQ(MGInit(nullptr, nullptr), kMgErrNone);
    ASSERT_EQ(MGInit(nullptr, nullptr), kMgErrNone);
    EXPECT_EQ(MGInitCount(), 2);
    MGExit();
    EXPECT_EQ(MGInitCount(), 1);
    EXPECT_TRUE(MGPreInitialised());
    EXPECT_TRUE(ThIsInitialised());
    EXPECT_TRUE(SupportStarted());
    MGExit();
    EXPECT_EQ(MGInitCount(), 0);
    EXPECT_FALSE(MGPreInitialised());
    EXPECT_FALSE(ThIsInitialised());
    EXPECT_FALSE(SupportStarted());
    // The pre-initialisation runs again after a complete exit.
    ASSERT_EQ(MGInit(nullptr, nullptr), kMgErrNone);
    EXPECT_TRUE(MGPreInitialised());
}

TEST_F(MGInitTest, MGQuitKeepsTheFirstNonZeroCodeAndQuitsOnce) {
    ASSERT_EQ(MGInit(nullptr, nullptr), kMgErrNone);
    EXPECT_FALSE(MGIsInitialised());
    MGQuit(0);
    EXPECT_TRUE(MGIsInitialised());
    EXPECT_EQ(MGExitCode(), 0);
    EXPECT_FALSE(WQuitting());
    MGQuit(5);
    EXPECT_TRUE(WQuitting());
    MGQuit(7);
    EXPECT_EQ(MGExitCode(), 5);
}

std::vector<int32> gSeenKinds;
int32 gQuitWith = 0;

int32 RecordingHandler(WEventRec* ev, void*) {
    // The record is packed: copy the field rather than bind a reference to it.
    gSeenKinds.push_back(int32(ev->kind));
    if (ev->kind == kWEvStart) MGQuit(gQuitWith);
    return 0;
}

TEST_F(MGInitTest, StartAndStopEventsReachTheApplicationOnce) {
    gSeenKinds.clear();
    gQuitWith = 0;
    MGAppGlobals g;
    g.eventHandler = &RecordingHandler;
    MGRecordAppGlobals(g);
    ASSERT_EQ(MGInit(nullptr, nullptr), kMgErrNone);
    EXPECT_EQ(MGSendStartEvent(false), 0);
    EXPECT_TRUE(MGIsInitialised());
    // Initialised already: the exit code, nothing sent.
    EXPECT_EQ(MGSendStartEvent(false), 0);
    MGSendStopEvent();
    EXPECT_FALSE(MGIsInitialised());
    MGSendStopEvent(); // not initialised: nothing
    EXPECT_EQ(gSeenKinds, (std::vector<int32>{kWEvStart, kWEvStop}));
    MGRecordAppGlobals(MGAppGlobals{});
}

TEST_F(MGInitTest, StartEventAnswersTheApplicationsExitCode) {
    gSeenKinds.clear();
    gQuitWith = 9;
    MGAppGlobals g;
    g.eventHandler = &RecordingHandler;
    MGRecordAppGlobals(g);
    ASSERT_EQ(MGInit(nullptr, nullptr), kMgErrNone);
    EXPECT_EQ(MGSendStartEvent(false), 9);
    EXPECT_TRUE(WQuitting());
    // The stop event is sent by exit when the application was initialised.
    MGExit();
    EXPECT_EQ(gSeenKinds, (std::vector<int32>{kWEvStart, kWEvStop}));
    MGRecordAppGlobals(MGAppGlobals{});
}

TEST_F(MGInitTest, ExitFreesLaunchDocumentsLeftInTheQueue) {
    qxtest::ReportCapture reports;
    Args args({"prog", "one", "two", "-n", "three"});
    int32 argc = args.Count();
    ASSERT_EQ(MGInit(&argc, args.Argv()), kMgErrNone);
    MGExit();
    EXPECT_EQ(reports.Count("Recovered 0 DS Hdls for 0 bytes."), 1);
    EXPECT_EQ(reports.Count("Recovered 0 AZ Hdls for 0 bytes."), 1);
}

TEST_F(MGInitTest, MGInitReadsThreadPrioritiesAndMemorySwitchesFromThePreferenceFile) {
    qxtest::WriteFile(mRoot.Host("C/kq-rt.ini"),
                      "[qxrt]\r\nthpri_high=-5\r\nthpri_tcrit=20\r\nmemoryChecking=True\r\n");
    // The test environments may have started the thread manager already;
    // start-up reads the priorities only when it starts the manager itself.
    const bool threadsWereStarted = ThIsInitialised();
    ThExit();
    ASSERT_EQ(MGInit(nullptr, nullptr), kMgErrNone);
    // The table is sorted: the smaller value takes the lower class.
    int32 expected[kThPriorityClasses] = {-15, -5, 0, 2, 20};
    for (int32 cls = 0; cls < kThPriorityClasses; ++cls) {
        int32 v = 99;
        EXPECT_EQ(ThPriorityMapGetSet(cls, nullptr, &v), kMgErrNone);
        EXPECT_EQ(v, expected[cls]) << cls;
    }
    EXPECT_TRUE(MemGetChecking());
    MGExit();
    MemSetChecking(false);
    if (threadsWereStarted) ThInit();
}

struct NameCase {
    const char* file;
    const char* name;
};

class LaunchNameTest : public ::testing::TestWithParam<NameCase> {};

TEST_P(LaunchNameTest, MGBuildLaunchName) {
    char out[260];
    std::memset(out, 'Z', sizeof out);
    const char* f = GetParam().file;
    MGBuildLaunchName(f, int32(std::strlen(f)), out, sizeof out);
    EXPECT_STREQ(out, GetParam().name);
}

INSTANTIATE_TEST_SUITE_P(Cases, LaunchNameTest,
                         ::testing::Values(NameCase{"c:\\kq-rt\\system\\qxengine.exe", "qxengine"},
                                           NameCase{"C:\\a.exe", "a"}, NameCase{"qxrt.exe", "qxrt"},
                                           NameCase{"ab.exe", "ab"}, // 6 characters: still a name
                                           // Shorter than an extension: clamped, never before the text.
                                           NameCase{"abc", ""}, NameCase{"", ""}, NameCase{".exe", ""},
                                           NameCase{"x\\.exe", "x\\"}));

TEST(LaunchName, OutputIsBoundedBySize) {
    char out[4];
    const char* f = "C:\\longername.exe";
    MGBuildLaunchName(f, int32(std::strlen(f)), out, sizeof out);
    EXPECT_STREQ(out, "lon");
}

TEST(MGModuleName, GetModuleLongFileNameOfTheProgram) {
    char buf[260];
    int32 n = GetModuleLongFileName(nullptr, buf, sizeof buf);
    ASSERT_GT(n, 6);
    EXPECT_EQ(int32(std::strlen(buf)), n);
    char name[260];
    MGBuildLaunchName(buf, n, name, sizeof name);
    EXPECT_STREQ(name, "qxengine");
    // A buffer too small for the name: no overrun, the kernel's answer.
    char small[8];
    EXPECT_EQ(GetModuleLongFileName(nullptr, small, sizeof small), int32(sizeof small));
    EXPECT_EQ(small[sizeof small - 1], 0);
}

TEST(MGVersion, GetVersionSetsBit31) {
    EXPECT_EQ(GetVersion(), pl::GetVersion() | 0x80000000u);
    EXPECT_EQ(MGSyncHook(), 0);
}

// ---- Support module -------------------------------------------------------------

class SupportInitTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_EQ(MemInit(), kMgErrNone);
        ASSERT_EQ(ThInit(), kMgErrNone);
    }
    // The managers stay: modules other tests started hold handles in the
    // memory manager's zones.
    void TearDown() override { FinishSupport(); }
};

std::string Text(LStrHandle h) {
    return h ? std::string(reinterpret_cast<char*>((*h)->str), size_t((*h)->cnt)) : "<null>";
}

TEST_F(SupportInitTest, InitSupportMakesTheSharedValuesAndFinishClearsThem) {
    ASSERT_EQ(InitSupport(), kMgErrNone);
    EXPECT_EQ(InitSupport(), kMgErrNone); // idempotent
    EXPECT_EQ(Text(SupportCRText()), "\r");
    EXPECT_EQ(Text(SupportLFText()), "\n");
    EXPECT_EQ(Text(SupportCRLFText()), "\r\n");
    EXPECT_EQ(Text(SupportTabText()), "\t");
    EXPECT_EQ(Text(SupportEmptyText()), "");
    EXPECT_EQ(AZGetHandleSize(reinterpret_cast<UHandle>(SupportCRLFText())), 6);
    EXPECT_TRUE(FIsEmptyPath(SupportEmptyPath()));
    EXPECT_FALSE(FIsAPath(SupportNotAPath()));
    EXPECT_TRUE(FIsAPathOrNotAPath(SupportNotAPath()));
    EXPECT_EQ(SupportProcessId(), int32(getpid()));

    auto bits32 = [](float32 f) {
        uInt32 u;
        std::memcpy(&u, &f, 4);
        return u;
    };
    auto bits64 = [](float64 d) {
        uInt64 u;
        std::memcpy(&u, &d, 8);
        return u;
    };
    EXPECT_EQ(bits32(SupportPosInf32()), 0x7F800000u);
    EXPECT_EQ(bits32(SupportNegInf32()), 0xFF800000u);
    EXPECT_EQ(bits64(SupportPosInf64()), 0x7FF0000000000000ull);
    EXPECT_EQ(bits64(SupportNegInf64()), 0xFFF0000000000000ull);
    EXPECT_EQ(bits64(SupportNaN64()), ~0ull);

    FinishSupport();
    EXPECT_FALSE(SupportStarted());
    EXPECT_EQ(SupportCRText(), nullptr);
    EXPECT_EQ(SupportLFText(), nullptr);
    EXPECT_EQ(SupportCRLFText(), nullptr);
    EXPECT_EQ(SupportTabText(), nullptr);
    EXPECT_EQ(SupportEmptyText(), nullptr);
    EXPECT_EQ(SupportEmptyPath(), nullptr);
    EXPECT_EQ(SupportNotAPath(), nullptr);
    FinishSupport(); // twice: harmless
}

} // namespace
