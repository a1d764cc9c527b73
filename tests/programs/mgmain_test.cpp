// MGMain and the target preparation in-process: the time zone, OS and
// temporary folder from the preference file; MGMain's result when the
// application's start fails or quits with a code (death tests: MGMain runs
// the whole engine once per process).

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "hostproxy/hostproxy.h"
#include "mgsource/main/mgmain.h"
#include "platform/drives.h"
#include "platform/environ.h"
#include "platform/physmem.h"
#include "qxsource/app/appinit.h"
#include "qxsource/app/appstartseams.h"
#include "qxsource/app/rttarget.h"
#include "qxsource/app/targethostseams.h"
#include "rtproxy/rtproxy.h"
#include "rtproxy/rtproxysock.h"
#include "tests/support/seam_scope.h"
#include "tests/support/target_root.h"

namespace {

MgErr StartHostSide(const char* window) {
    return hostproxy::Start(window);
}

// A length of 0, or of 300 and more, gives "<unset>", so a value that does not fit the buffer is
// never returned cut short; "EST5EDT" gives 7 and is copied by that length.
std::string Env(const char* name) {
    char buf[300];
    pl::DWORD n = pl::GetEnvironmentVariableA(name, buf, sizeof buf);
    return n > 0 && n < sizeof buf ? std::string(buf, n) : std::string("<unset>");
}

class TargetSettingsTest : public ::testing::Test {
protected:
    void SetUp() override {
        pl::SetTargetRoot(mRoot.Dir().c_str());
        pl::ResetEnvironment();
    }
    // Runs while mHostSide and mRoot still exist. The RT proxy client goes down before the host
    // side it talks to, and the window is released last. TZ is also taken out of the process's own
    // environment, so that a zone set by one test cannot reach the next.
    void TearDown() override {
        ProxyShutdown();
        hostproxy::Stop();
        pl::PhysWindowRelease();
        pl::ResetEnvironment();
        unsetenv("TZ");
    }
    qxtest::TempTargetRoot mRoot;
    static constexpr TargetHostSeams kHostSideHere = {&StartHostSide};
    // In place before SetUp and until after TearDown; kHostSideHere is static, so the pointer
    // stays valid throughout.
    qxtest::SeamScope<TargetHostSeams> mHostSide{gTargetHostSeams, &kHostSideHere};
};

TEST_F(TargetSettingsTest, ReadTargetSettingsSetsTimeZoneOSAndTempFolder) {
    qxtest::WriteFile(mRoot.Host("C/kq-rt.ini"), "[QXRT]\r\nRTTarget.TimeZone=EST5EDT\r\n");
    ReadTargetSettings();
    EXPECT_EQ(Env("TZ"), "EST5EDT");
    EXPECT_EQ(Env("OS"), "PharLap");
    EXPECT_EQ(Env("TMPDIR"), "C:\\temp");
    EXPECT_TRUE(std::filesystem::is_directory(mRoot.Host("C/temp")));
    // The transport found the in-process host side.
    ASSERT_NE(RTProxyGetClient(), nullptr);
    EXPECT_TRUE(RTProxyGetClient()->Ready());
}

// No preference file is written here, so there is no zone to read.
TEST_F(TargetSettingsTest, MissingZoneLeavesTZUnsetAndTMPDIRIsSetEvenWhenTheFolderCannotBeMade) {
    // "C:\temp" is a plain file: the folder cannot be made.
    qxtest::WriteFile(mRoot.Host("C/temp"), "not a folder");
    ReadTargetSettings();
    EXPECT_EQ(Env("TZ"), "<unset>");
    EXPECT_EQ(Env("TMPDIR"), "C:\\temp");
    EXPECT_TRUE(std::filesystem::is_regular_file(mRoot.Host("C/temp")));
}

// ---- MGMain (one engine per death-test child) ----------------------------------------

MgErr gStartResult = 0;
// The hook takes no arguments, so RunEngine hands it its result through gStartResult, set before
// MGMain runs.
MgErr StartHook() {
    return gStartResult;
}
MgErr QuitAtStartHook() {
    AppRequestQuit(); // before the application runs: kept, honoured at once
    return kMgErrNone;
}

// Meant for a death-test child: it sets up what the fixture above does for its tests, since
// MGMainDeathTest has only a root. The seam tables are declared before their scopes and so outlive
// them.
int RunEngine(MgErr (*hook)(), MgErr startResult, const std::string& root) {
    pl::SetTargetRoot(root.c_str());
    static constexpr TargetHostSeams kHostSideHere = {&StartHostSide};
    qxtest::SeamScope<TargetHostSeams> hostSide(gTargetHostSeams, &kHostSideHere);
    gStartResult = startResult;
    const AppStartSeams start = {hook};
    qxtest::SeamScope<AppStartSeams> scope(gAppStartSeams, &start);
    char prog[] = "prog";
    char a[] = "a";
    char dd[] = "--";
    char x[] = "x";
    char* argv[] = {prog, a, dd, x, nullptr};
    int result = MGMain(4, argv);
    ProxyShutdown();
    hostproxy::Stop();
    pl::PhysWindowRelease();
    return result;
}

class MGMainDeathTest : public ::testing::Test {
protected:
    // The threadsafe style executes the test program again for the child, so the engine starts in
    // a fresh process.
    void SetUp() override { GTEST_FLAG_SET(death_test_style, "threadsafe"); }
    qxtest::TempTargetRoot mRoot;
};

TEST_F(MGMainDeathTest, ReturnsTheApplicationsQuitCode) {
    // The 5 travels from gStartResult through StartHook and MGMain's result to _Exit, which ends
    // the child without running exit handlers or static destructors.
    EXPECT_EXIT(std::_Exit(RunEngine(&StartHook, 5, mRoot.Dir())), ::testing::ExitedWithCode(5), "");
}

TEST_F(MGMainDeathTest, ReturnsZeroWhenTheApplicationQuitsNormally) {
    EXPECT_EXIT(std::_Exit(RunEngine(&QuitAtStartHook, 0, mRoot.Dir())), ::testing::ExitedWithCode(0), "");
}

} // namespace
