// The quit sequence, the start-up VIs named by "AutoLaunchVIs" (through the
// loader seam, last entry first), the run requests the execution seam
// records, quit notifications, a quit deferred from a nested level, and the
// exported entries of the module.

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>

#include <string>
#include <vector>

#include "commlibs/kqcom/kqcore/kqservices.h"
#include "mgsource/files/pathmgr.h"
#include "mgsource/memory/memory.h"
#include "qxapi/occur.h"
#include "qxsource/app/appquit.h"
#include "qxsource/exec/appcloseevent.h"
#include "qxsource/exec/eventoracle.h"
#include "qxsource/vi/appclassseams.h"
#include "qxsource/vi/appevent.h"
#include "qxsource/vi/appquit.h"
#include "qxsource/vi/appresfile.h"
#include "qxsource/vi/viobj.h"
#include "tests/qxsource/app/app_env.h"
#include "tests/qxsource/vi/answer_vi.h"
#include "tests/support/seam_scope.h"
#include "tests/support/test_path.h"
#include "tools/resfixture/resfixture.h"
#include "tools/vifixture/archive.h"

namespace {

using qxtest::AppEnv;
using qxtest::RecordStep;

// Gives an empty string for a null path or a failed conversion. The string handle belongs to this
// function once set, so it is disposed on the failure path as well.
std::string PathString(Path p) {
    LStrHandle s = nullptr;
    std::string t;
    if (p && FPathToDSString(p, &s) == kMgErrNone && s)
        t.assign(reinterpret_cast<const char*>((*s)->str), size_t((*s)->cnt));
    if (s) DSDisposeHandle(reinterpret_cast<UHandle>(s));
    return t;
}

// Globals, because the loader seam takes a plain function that cannot carry state. Entry i of
// gOpenFlags belongs to entry i of gOpened, so the two are cleared together.
std::vector<std::string> gOpened;
std::vector<int32> gOpenFlags;

// The loader seam of the tests: "fail.vi" fails to load; the others load as
// a VI named after the file.
MgErr OpenRecorder(Path path, int32 flags, int32, VIRec** vi) {
    const std::string text = PathString(path);
    // Recorded before the failure is decided, so a refused file still shows up in the order of
    // opens.
    gOpened.push_back(text);
    gOpenFlags.push_back(flags);
    *vi = nullptr;
    // The number itself is looked for later, in the report about fail.vi.
    if (text.find("fail.vi") != std::string::npos) return 1124;
    // Room for the longest Pascal string: a length byte and 255 characters.
    uChar name[256];
    FNamePtr(path, name);
    *vi = NewVICore(kVITypeProxyCallee, name, 0, false);
    return *vi ? kMgErrNone : kMgErrMemFull;
}

// The recorder as the application's open (the run stays the least table's,
// which records the request); the fixture puts back the table it found.
void UseOpenRecorder() {
    // Static, because the seam is given the table's address and uses it after this function has
    // returned.
    static const AppOpenSeams kRecorder = {&OpenRecorder, kAppOpenSeamsLeast.runVI};
    gAppOpenSeams.Install(&kRecorder);
}

class AppStartVIs : public AppEnv {
protected:
    std::string Prefs() const override {
        return "AutoLaunchVIs=\"C:\\vis\\first.vi;relative.vi;C:\\vis\\fail.vi;C:\\vis\\missing.vi;C:\\vis\\last."
               "vi\"\r\n";
    }
    void SetUp() override {
        // The contents "x" satisfy a check for existence but are no VI, which the case with the
        // real loader depends on.
        for (const char* f : {"first.vi", "fail.vi", "last.vi"})
            qxtest::WriteFile(mRoot.Host(std::string("C/vis/") + f), "x");
        AppEnv::SetUp();
        gOpened.clear();
        gOpenFlags.clear();
    }
};

TEST_F(AppStartVIs, OpensAndRunsTheStartUpVIsLastFirstAndGoesOnPastFailures) {
    // Installed before Start, since the start itself works through the list.
    UseOpenRecorder();
    ASSERT_EQ(Start(), kMgErrNone) << AllReports();
    // Only three of the five entries reach the loader; the relative and the missing one are
    // reported and dropped before it.
    EXPECT_EQ(gOpened, (std::vector<std::string>{"C:\\vis\\last.vi", "C:\\vis\\fail.vi", "C:\\vis\\first.vi"}));
    for (int32 f : gOpenFlags)
        EXPECT_EQ(f, 0xC);
    // The two that loaded were handed to the execution system, last first.
    ASSERT_EQ(AppRunRequestCount(), 2);
    EXPECT_STREQ(AppRunRequestName(0), "last.vi");
    EXPECT_STREQ(AppRunRequestName(1), "first.vi");
    EXPECT_TRUE(Reported("AutoLaunch VI relative.vi has a bad path type")) << AllReports();
    EXPECT_TRUE(Reported("AutoLaunch VI C:\\vis\\missing.vi: no such file")) << AllReports();
    EXPECT_TRUE(Reported("AutoLaunch VI C:\\vis\\fail.vi could not be opened and run (error 1124)")) << AllReports();
    EXPECT_TRUE(AppInitialised());
}

// Through the real loader: files that are not VI files are reported, one by
// one, and the engine runs on.
TEST_F(AppStartVIs, StartUpFilesThatAreNotVIsAreReportedAndTheEngineRuns) {
    // No recorder is installed here, so the same list goes to the real loader and both existing
    // files are refused for their contents.
    ASSERT_EQ(Start(), kMgErrNone) << AllReports();
    EXPECT_TRUE(Reported("AutoLaunch VI C:\\vis\\last.vi could not be opened and run")) << AllReports();
    EXPECT_TRUE(Reported("AutoLaunch VI C:\\vis\\first.vi could not be opened and run")) << AllReports();
    EXPECT_EQ(AppRunRequestCount(), 0);
    EXPECT_TRUE(AppInitialised());
    EXPECT_FALSE(WQuitting());
}

TEST_F(AppStartVIs, ARelativeLaunchDocumentIsFoundInTheLibraryFolder) {
    qxtest::WriteFile(mRoot.Host("C/kq-rt/system/doc.vi"), "x");
    ASSERT_EQ(Start(), kMgErrNone) << AllReports();
    // Installed and cleared after the start, so the start-up VIs do not mix with the one open this
    // case is about.
    UseOpenRecorder();
    gOpened.clear();
    // The length byte stands in a literal of its own: written together, the hex escape would
    // swallow the "d" of "doc.vi" as another hex digit.
    const uChar name[] = "\x06"
                         "doc.vi";
    Path rel = FMakePath(nullptr, 1, name, nullptr);
    ASSERT_NE(rel, nullptr);
    AppOpenDocument(rel, 1, 1);
    FDestroyPath(&rel);
    ASSERT_EQ(gOpened.size(), 1u);
    // The one-name path was completed with the folder the file was written to above, before the
    // loader saw it.
    EXPECT_EQ(gOpened[0], "c:\\kq-rt\\system\\doc.vi");
}

class AppQuit : public AppEnv {};

TEST_F(AppQuit, QuitStopsTheServersDisposesEveryVIAndEndsTheEngine) {
    ASSERT_EQ(Start(), kMgErrNone) << AllReports();
    const uChar name[] = "\x01"
                         "A";
    // Puts something in the VI list, so that the empty list after the quit shows a disposal and
    // not just an unused engine.
    VIRec* vi = NewVICore(kVITypeProxyCallee, name, 0, false);
    ASSERT_NE(vi, nullptr);
    std::vector<std::string> steps;
    // The trace goes in after the start, so it holds the steps of the quit alone.
    mStepTrace.Use({&RecordStep, &steps});
    QuitApplication(false, false);
    // The order matters as well as the names: the servers stop first, then the connections are
    // cleaned up, and the execution system goes last.
    EXPECT_EQ(steps, (std::vector<std::string>{"TCPServerStop", "CleanUPFPPConnections", "TargetExecShutdown"}));
    EXPECT_EQ(VIListHead(), nullptr);
    EXPECT_TRUE(WQuitting());
    EXPECT_FALSE(AppQuitInProgress());
}

TEST_F(AppQuit, QuitRequestEventRunsTheQuitSequence) {
    ASSERT_EQ(Start(), kMgErrNone) << AllReports();
    // Unlike a direct QuitApplication, this only posts a request; the quit happens while the
    // events are dispatched.
    AppRequestQuit();
    WDispatchPendingEvents();
    EXPECT_TRUE(WQuitting());
}

TEST_F(AppQuit, WithAQuitNotificationOnlyTheOccurrenceFires) {
    ASSERT_EQ(Start(), kMgErrNone) << AllReports();
    Occurrence occ = AllocOccur();
    Occurrence quitOcc = 0;
    // The second argument chooses the action: 1 installs the notification, 0 further down removes
    // it.
    ASSERT_EQ(InstallQuitNotification(occ, 1, &quitOcc), kMgErrNone);
    EXPECT_NE(quitOcc, 0u);
    std::vector<std::string> steps;
    mStepTrace.Use({&RecordStep, &steps});
    QuitApplication(false, false);
    // No step ran and the engine is not quitting: with a notification installed, QuitApplication
    // leaves the engine as it was.
    EXPECT_TRUE(steps.empty());
    EXPECT_FALSE(WQuitting());
    // Removed, the next quit ends the engine; removing it again is 42.
    EXPECT_EQ(InstallQuitNotification(occ, 0, nullptr), kMgErrNone);
    EXPECT_EQ(InstallQuitNotification(occ, 0, nullptr), kMgErrGeneric);
    QuitApplication(false, false);
    EXPECT_TRUE(WQuitting());
    DeallocOccur(occ);
}

TEST_F(AppQuit, AQuitInsideANestedLevelWaitsForTheRootLevel) {
    ASSERT_EQ(Start(), kMgErrNone) << AllReports();
    // Sets the level by hand to stand for a quit called from inside nested work.
    AppSetNestingLevel(1);
    QuitApplication(false, false);
    // The quit is neither run nor lost: it is marked for a retry and a message is posted to bring
    // it back.
    EXPECT_TRUE(AppQuitRetryPending());
    EXPECT_FALSE(WQuitting());
    EXPECT_TRUE(Reported("Posted Quit Message")) << AllReports();
    // The level must be back at 0 before the dispatch, as the retry is subject to the same check.
    AppSetNestingLevel(0);
    WDispatchPendingEvents();
    EXPECT_FALSE(AppQuitRetryPending());
    EXPECT_TRUE(WQuitting());
}

TEST_F(AppQuit, AQuitThatAsksTheUserGoesToTheCloseEventHandlerWhenOneIsRegistered) {
    ASSERT_EQ(Start(), kMgErrNone) << AllReports();
    EventOracle& o = TheEventOracle();
    int32 q = -1;
    ASSERT_EQ(o.CreateQueueObject(&q, 0, 0), 0);
    // Registers the queue for exactly the source, type and kind that the close event carries; the
    // record's fields are compared with the same three constants below.
    ASSERT_EQ(o.Register(q, kAppEventSource, kAppCloseEventType, kAppEventKind, 0, nullptr, nullptr, -1, nullptr, 0, 0),
              0);
    std::vector<std::string> steps;
    mStepTrace.Use({&RecordStep, &steps});
    // The first argument asks the user. With a handler registered, that question becomes a queued
    // event and the quit stops there, with no step run.
    QuitApplication(true, false);
    EXPECT_TRUE(steps.empty());
    EXPECT_FALSE(WQuitting());
    ASSERT_EQ(o.Queue(q)->Count(), 1);
    // Starts at 0 so that the -1 expected below can only have been written by FrontRecord.
    int32 ref = 0;
    QXEvent* ev = o.Queue(q)->FrontRecord(&ref);
    ASSERT_NE(ev, nullptr);
    EXPECT_EQ(ev->Type(), kAppCloseEventType);
    EXPECT_EQ(ev->Source(), kAppEventSource);
    EXPECT_EQ(ev->Flags(), kAppEventKind);
    EXPECT_EQ(ref, -1);
    // The queue hands out the base event type; the cast checks that the record really is an
    // application event before its own fields are read.
    auto* info = dynamic_cast<ApplicationEventInfo*>(ev);
    ASSERT_NE(info, nullptr);
    EXPECT_EQ(info->mProgrammaticQuit, 0);
    // The event's data pointer must be the address of its own header, not of a copy.
    EXPECT_EQ(info->Data(), static_cast<void*>(info->Header()));
    // Forced, or without asking the user, the quit goes on regardless.
    QuitApplication(false, false);
    // Still the one unread event from before: this quit went past the handler without queueing a
    // second.
    EXPECT_EQ(o.Queue(q)->Count(), 1);
    EXPECT_TRUE(WQuitting());
    // The oracle is reached through a global accessor, so the queue is destroyed here rather than
    // left registered for later cases.
    o.DestroyQueueObject(q, true);
}

TEST_F(AppQuit, QuitNodeCallbackPostsAProgrammaticQuit) {
    ASSERT_EQ(Start(), kMgErrNone) << AllReports();
    QuitNodeCallback();
    // The mark is up from the post until the quit has run, and is down again once the dispatch
    // below has ended the engine.
    EXPECT_TRUE(AppProgrammaticQuit());
    WDispatchPendingEvents();
    EXPECT_TRUE(WQuitting());
    EXPECT_FALSE(AppProgrammaticQuit());
}

TEST_F(AppQuit, MenuCommandsAnswerOne) {
    ASSERT_EQ(Start(), kMgErrNone) << AllReports();
    // The answer is 1 whether or not a command quits, so it says nothing about the effect;
    // WQuitting tells the third command from the first two.
    EXPECT_EQ(DoMenuCommand(36, nullptr, 26, nullptr), 1);
    EXPECT_EQ(DoMenuCommand(25, nullptr, 5, nullptr), 1);
    EXPECT_FALSE(WQuitting());
    EXPECT_EQ(DoMenuCommand(30, nullptr, 23, nullptr), 1);
    EXPECT_TRUE(WQuitting());
}

TEST_F(AppQuit, ExportedEntries) {
    ASSERT_EQ(Start(), kMgErrNone) << AllReports();
    // The engine makes its own host classes (the socket, 1; the user-session
    // manager, 2; the two waveform objects, 3 and 4; the thread object, 8)
    // and no others.
    for (int32 id : {0, 5, 6, 7, 9, -1})
        EXPECT_EQ(CreateQXClassInstance(id, nullptr), nullptr) << id;
    // Each object comes with a reference owned by the caller, given back with Release.
    for (int32 id : {1, 2, 3, 4, 8}) {
        auto* made = static_cast<IUnknown*>(CreateQXClassInstance(id, nullptr));
        ASSERT_NE(made, nullptr) << id;
        made->Release();
    }
    {
        static constexpr AppClassSeams kNumbered = {
            [](int32 id, void*) -> void* { return reinterpret_cast<void*>(intptr_t(0x1000 + id)); }};
        qxtest::SeamScope<AppClassSeams> classes(gAppClassSeams, &kNumbered);
        EXPECT_EQ(CreateQXClassInstance(3, nullptr), reinterpret_cast<void*>(0x1003));
        // The factory would answer 0x1005, so the null shows that the id is turned away before the
        // seam is asked.
        EXPECT_EQ(CreateQXClassInstance(5, nullptr), nullptr);
    }
    EXPECT_EQ(InstallFDFilter(), kMgErrNotSupported);
    // The answer is 0 and not the count of characters, which for "%d" with 1 would be 1.
    EXPECT_EQ(DbgPrintf("%d", 1), 0);
    const uChar name[] = "\x05"
                         "Mixed";
    VIRec* vi = NewVICore(kVITypeProxyCallee, name, 0, false);
    ASSERT_NE(vi, nullptr);
    // The lookup ignores case but compares the whole name: "mIXED" finds the VI, while the
    // four-character "Mixe" does not match as a prefix.
    EXPECT_EQ(FindVIByName(reinterpret_cast<ConstPStr>("\x05"
                                                       "mIXED")),
              vi);
    EXPECT_EQ(FindVIByName(reinterpret_cast<ConstPStr>("\x04"
                                                       "Mixe")),
              nullptr);
    EXPECT_EQ(FindVIByName(nullptr), nullptr);
    EXPECT_EQ(AppLogFileSaved(), 0);
    // The mark goes from 0 to 1 and is the only trace of this call that is checked.
    LogFileHasBeenSaved();
    EXPECT_EQ(AppLogFileSaved(), 1);
}

// ---- The quit plug-in --------------------------------------------------------------

// Without the plug-in file the quit goes on (the default resource file names
// one that is not there).
TEST_F(AppQuit, AMissingQuitPlugInLetsTheQuitGoOn) {
    ASSERT_EQ(Start(), kMgErrNone) << AllReports();
    int32 answer = -1;
    VIRec* vi = nullptr;
    // Running the plug-in directly shows that it is missing, so the quit below is known to go on
    // without an answer and not because of one.
    EXPECT_EQ(RunPluginVI(7, &vi, true, 0, &answer), kMgErrNotFound);
    QuitApplication(false, false);
    EXPECT_TRUE(WQuitting());
}

// A quit plug-in that answers false cancels the quit: the servers keep
// running and the engine too, the VIs in memory are still disposed. One
// that answers true lets the quit go on. The plug-in is a real VI file in
// the application's "plugins" folder, loaded and called by the engine.
class AppQuitPlugIn : public AppQuit, public ::testing::WithParamInterface<bool> {};

// Runs the plug-in twice: once directly, to see its answer, and once through QuitApplication, to
// see what the answer does to the quit.
TEST_P(AppQuitPlugIn, ThePlugInsBooleanDecides) {
    const bool goOn = GetParam();
    std::filesystem::create_directories(mRoot.Host("C/kq-rt/system/plugins"));
    // Writes a VI built for this parameter, so the value the engine returns comes from running the
    // file and not from a seam.
    WriteBytes("C/kq-rt/system/plugins/Quit Plugin.vi",
               vifixture::BuildVI(qxtest::AnswerVI("Quit Plugin.vi", goOn)).bytes);
    ASSERT_EQ(Start(), kMgErrNone) << AllReports();
    int32 answer = -1;
    VIRec* vi = nullptr;
    EXPECT_EQ(RunPluginVI(7, &vi, true, 0, &answer), kMgErrNone) << AllReports();
    EXPECT_EQ(answer, goOn ? 1 : 0);
    // The pointer is null after a successful run as well, so the caller has no plug-in VI to
    // dispose.
    EXPECT_EQ(vi, nullptr);
    // The trace starts after the direct run, so the steps belong to the quit alone.
    std::vector<std::string> steps;
    mStepTrace.Use({&RecordStep, &steps});
    QuitApplication(false, false);
    mStepTrace.Restore();
    EXPECT_EQ(VIListHead(), nullptr);
    if (goOn) {
        EXPECT_EQ(steps, (std::vector<std::string>{"TCPServerStop", "CleanUPFPPConnections", "TargetExecShutdown"}));
        EXPECT_TRUE(WQuitting());
    } else {
        // A cancelled quit must stop before the first step, as servers already stopped would leave
        // a running engine without them.
        EXPECT_TRUE(steps.empty());
        EXPECT_FALSE(WQuitting());
    }
    EXPECT_FALSE(AppQuitInProgress());
}
// Bool() supplies false and true; the generator gives the two runs readable names, Cancel and
// GoOn.
INSTANTIATE_TEST_SUITE_P(Answers, AppQuitPlugIn, ::testing::Bool(),
                         [](const auto& info) { return std::string(info.param ? "GoOn" : "Cancel"); });

// ---- Top-level VIs of an archive and the built application ---------------------------

// launch.qlb holds outer.vi (top level) and its subVI inner.vi; notop.qlb
// holds a VI not marked top level; empty.qlb holds nothing.
class AppTopLevel : public AppEnv {
protected:
    // The archives are put in place before the environment is set up, so derived fixtures can name
    // them in their settings.
    void SetUp() override {
        std::filesystem::create_directories(mRoot.Host("C/arch"));
        std::filesystem::copy_file(std::string(VI_FIXTURE_DIR) + "/launch.qlb", mRoot.Host("C/arch/launch.qlb"));
        vifixture::ArchiveSpec notop;
        // Only the name and the contents are filled in. The member keeps the default for its
        // top-level mark, which is what makes this archive one with nothing to open.
        vifixture::ArchiveMember member;
        member.name = "noop.vi";
        auto noop = resfixture::LoadFile(std::string(VI_FIXTURE_DIR) + "/noop.vi");
        ASSERT_TRUE(noop);
        member.contents = *noop;
        notop.members.push_back(member);
        WriteBytes("C/arch/notop.qlb", vifixture::BuildArchive(notop).bytes);
        WriteBytes("C/arch/empty.qlb", vifixture::BuildArchive(vifixture::ArchiveSpec{}).bytes);
        AppEnv::SetUp();
        gOpened.clear();
        gOpenFlags.clear();
    }
    // The caller owns the path and destroys it; null means the text could not be made into a path.
    static Path PathOf(const char* text) {
        Path p = nullptr;
        FTextToPath(reinterpret_cast<const uChar*>(text), int32(std::strlen(text)), &p);
        return p;
    }
    // The alerts (WAlert writes them on the console) of what f does.
    template <typename F> static std::string Alerts(F f) {
        // Captures all of standard output while f runs and keeps just the alerts, one per line,
        // from "Error Message =" to the end of the line. Other output of f is dropped, and no
        // alert gives an empty string.
        testing::internal::CaptureStdout();
        f();
        const std::string out = testing::internal::GetCapturedStdout();
        std::string alerts;
        for (size_t at = out.find("Error Message ="); at != std::string::npos; at = out.find("Error Message =", at + 1))
            alerts += out.substr(at, out.find('\n', at) - at) + "\n";
        return alerts;
    }
};

TEST_F(AppTopLevel, OnlyTheTopLevelMembersOfAnArchiveAreOpened) {
    ASSERT_EQ(Start(), kMgErrNone) << AllReports();
    // Installed after the start, so the list holds only what OpenTopLevelVIsOfFile opens.
    UseOpenRecorder();
    Path p = PathOf("C:\\arch\\launch.qlb");
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(OpenTopLevelVIsOfFile(p, 0x201), kMgErrNone) << AllReports();
    FDestroyPath(&p);
    // A member's path is the archive's path with the member's name added. inner.vi is absent
    // because it is only a subVI.
    EXPECT_EQ(gOpened, (std::vector<std::string>{"C:\\arch\\launch.qlb\\outer.vi"}));
    EXPECT_EQ(gOpenFlags, (std::vector<int32>{0x201}));
}

TEST_F(AppTopLevel, ThroughTheRealLoaderTheTopLevelVIIsLoadedWithItsSubVI) {
    ASSERT_EQ(Start(), kMgErrNone) << AllReports();
    Path p = PathOf("C:\\arch\\launch.qlb");
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(OpenTopLevelVIsOfFile(p, 0x201), kMgErrNone) << AllReports();
    FDestroyPath(&p);
    // Both names are eight characters long, hence the length byte 8. inner.vi was not opened by
    // itself: finding it in memory shows that loading outer.vi brought it in.
    EXPECT_NE(FindVIByName(reinterpret_cast<ConstPStr>("\x08outer.vi")), nullptr) << AllReports();
    EXPECT_NE(FindVIByName(reinterpret_cast<ConstPStr>("\x08inner.vi")), nullptr) << AllReports();
}

TEST_F(AppTopLevel, NothingToOpenOffersTheLocateDialogWhichCancels) {
    ASSERT_EQ(Start(), kMgErrNone) << AllReports();
    UseOpenRecorder();
    const std::string alerts = Alerts([] {
        // Three ways to have nothing to open: a member that is not top level, no members, and no
        // file at all. Each ends in the same cancelled result.
        for (const char* file : {"C:\\arch\\notop.qlb", "C:\\arch\\empty.qlb", "C:\\arch\\none.qlb"}) {
            Path p = PathOf(file);
            ASSERT_NE(p, nullptr);
            EXPECT_EQ(OpenTopLevelVIsOfFile(p, 1), kMgErrCancelled) << file;
            FDestroyPath(&p);
        }
    });
    EXPECT_TRUE(gOpened.empty());
    EXPECT_TRUE(Reported("Locate the VI")) << AllReports();
    // The alerts belong to a built application; here the locate dialog takes their place.
    EXPECT_EQ(alerts, "");
}

// A built application: its file (token 242, "RTTarget.ApplicationPath") is the archive
// whose top-level VIs the end of the launch documents opens.
class AppBuiltApplication : public AppTopLevel {
protected:
    // Put together from two overridable parts, so a derived fixture can change the archive or add
    // a setting without repeating the rest.
    std::string Prefs() const override { return "RTTarget.ApplicationPath=\"C:\\arch\\" + File() + "\"\r\n" + Extra(); }
    virtual std::string File() const { return "launch.qlb"; }
    virtual std::string Extra() const { return ""; }
};

TEST_F(AppBuiltApplication, TheEndOfTheLaunchDocumentsOpensTheTopLevelVIs) {
    ASSERT_EQ(Start(), kMgErrNone) << AllReports();
    // Checked first, since without it the lines below would not be about a built application.
    ASSERT_TRUE(AppIsBuiltApplication()) << AllReports();
    UseOpenRecorder();
    AppEndOfLaunchDocuments();
    EXPECT_EQ(gOpened, (std::vector<std::string>{"C:\\arch\\launch.qlb\\outer.vi"}));
    EXPECT_EQ(gOpenFlags, (std::vector<int32>{0x201}));
    EXPECT_TRUE(Reported("Welcome to Embedded Quorvex")) << AllReports();
    // With no path the application's own file is used.
    gOpened.clear();
    // The null path falls back to launch.qlb from the settings, whose one top-level VI gives the
    // single open.
    EXPECT_EQ(OpenTopLevelVIsOfFile(nullptr, 1), kMgErrNone);
    EXPECT_EQ(gOpened.size(), 1u);
}

class AppBuiltPurge : public AppBuiltApplication {
protected:
    std::string Extra() const override { return "RTTarget.PurgeStartupAppWhenDone=True\r\n"; }
};

TEST_F(AppBuiltPurge, PurgeStartupAppWhenDoneOpensWithCloseWhenDone) {
    ASSERT_EQ(Start(), kMgErrNone) << AllReports();
    UseOpenRecorder();
    AppEndOfLaunchDocuments();
    // The setting changes only the flags: 0x11 here against 0x201 in the case without it.
    EXPECT_EQ(gOpenFlags, (std::vector<int32>{0x11}));
}

// Items 10 (members, none opened) and 11 (no members) of string list 14545.
class AppBuiltNoTop : public AppBuiltApplication {
protected:
    bool WriteAppRes(vifixture::AppResSpec* s) const override {
        auto& list = s->stringLists[14545];
        // Items count from 1 and the vector from 0, so items 10 and 11 are at indexes 9 and 10 and
        // the list needs 11 entries.
        list.resize(11);
        list[9] = "Nothing of the application could be opened.";
        list[10] = "The application has no VIs.";
        return true;
    }
    std::string File() const override { return "notop.qlb"; }
};

TEST_F(AppBuiltNoTop, ABuiltApplicationWithNothingToOpenShowsTheAlert) {
    ASSERT_EQ(Start(), kMgErrNone) << AllReports();
    UseOpenRecorder();
    // The null path selects the application's own file, notop.qlb: it has a member but none at top
    // level, so item 10 is shown.
    const std::string alerts = Alerts([] { EXPECT_EQ(OpenTopLevelVIsOfFile(nullptr, 1), kMgErrCancelled); });
    EXPECT_TRUE(gOpened.empty());
    EXPECT_EQ(alerts, "Error Message =Nothing of the application could be opened.\n");
    // A built application gets the alert instead of the locate dialog, the reverse of the case
    // without one.
    EXPECT_FALSE(Reported("Locate the VI")) << AllReports();
}

// Inherits both alert texts and changes only the archive, so the text shown depends on the archive
// having no members.
class AppBuiltEmpty : public AppBuiltNoTop {
protected:
    std::string File() const override { return "empty.qlb"; }
};

TEST_F(AppBuiltEmpty, ABuiltApplicationWithoutMembersShowsTheOtherAlert) {
    ASSERT_EQ(Start(), kMgErrNone) << AllReports();
    UseOpenRecorder();
    // Goes through the end of the launch documents instead of a direct open, which shows that the
    // alert appears on the normal way in too.
    EXPECT_EQ(Alerts([] { AppEndOfLaunchDocuments(); }), "Error Message =The application has no VIs.\n");
    EXPECT_TRUE(Reported("Welcome to Embedded Quorvex")) << AllReports();
}

} // namespace
