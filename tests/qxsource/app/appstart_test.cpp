// Application start-up and shutdown on a temporary root: the fixed orders of
// the module steps, the steps that end the start-up and those that do not,
// the application resource file (missing, corrupt, wrong version), the
// configuration token names, the settings block's defaults and overrides,
// the search paths, the write-back of settings and the folder table.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <ostream>
#include <string>
#include <vector>

#include "mgsource/settings/config.h"
#include "qxsource/exec/vistate.h"
#include "qxsource/hostproto/transport/rtconn.h"
#include "qxsource/vi/appconfig.h"
#include "qxsource/vi/appfolders.h"
#include "qxsource/vi/appresfile.h"
#include "qxsource/vi/viobj.h"
#include "qxsource/vi/viobjseams.h"
#include "tests/qxsource/app/app_env.h"
#include "tests/support/test_path.h"
#include "tools/resfixture/resfixture.h"
#include "tools/vifixture/bytes.h"

namespace {

using qxtest::AppEnv;
using qxtest::RecordStep;

// The start-up in its fixed order: debug settings, settings defaults, the
// application resource files, folders, extension tables, versions, the
// host-protocol hook, tags, special folders, temporary folder, hidden
// window, then the modules, the socket jar, start-up DLLs, factories, the
// error-text lock and the load trace.
const std::vector<std::string> kStartOrder = {"ReadDebugSettings",
                                              "SettingsDefaults",
                                              "OpenAppResFiles",
                                              "InitAppFolders",
                                              "ExtensionTables",
                                              "Versions",
                                              "HostProtocolStartHook",
                                              "TagMgrInit",
                                              "InitSpecialDirs",
                                              "FGetTempDir",
                                              "HiddenWindow",
                                              "InitFPServer",
                                              "ReadDefaultConfig",
                                              "InitLinker",
                                              "InitExec",
                                              "OMInit",
                                              "AutoMgrInit",
                                              "FileIOInit",
                                              "InitQxVariants",
                                              "QnBaseInit",
                                              "KQComInit",
                                              "KQTLInit",
                                              "TLBaseClassInit",
                                              "ArchiveSettings",
                                              "InitAppInstanceRecord",
                                              "InitGenCode",
                                              "InitUnitTable",
                                              "CheckCallbackTable",
                                              "TreeInit",
                                              "VIServerInit",
                                              "VisaMgrInit",
                                              "GPIBInit",
                                              "WebServerInit",
                                              "TraceToolInit",
                                              "TCPServerInit",
                                              "TargetExecInit",
                                              "HostProtocolPrefsInit",
                                              "EventOracleInit",
                                              "UserEventsInit",
                                              "ChannelTableInit",
                                              "InitFPProtoServer",
                                              "RTTesslineRefInit",
                                              "FPTesslineInit",
                                              "AsyncSocketJar",
                                              "LoadStartupDLLs",
                                              "MechFactoriesInit",
                                              "ErrorTextLock",
                                              "LoadTrace"};

// The names the stop event must record after "RTRunCleanupProcs", compared element for element, so
// adding, moving or renaming a shutdown step means changing this list too. It is not the start
// order reversed: VIServerInit comes before TCPServerInit at the start, and VIServerUninit comes
// before TCPServerUninit here.
const std::vector<std::string> kShutdownOrder = {"FreeErrorTexts",
                                                 "FileLoadLogClose",
                                                 "VIServerKeyedList",
                                                 "VIServerUninit",
                                                 "TCPServerUninit",
                                                 "TraceToolUninit",
                                                 "FinishExec",
                                                 "EventOracleUninit",
                                                 "GPIBCleanup",
                                                 "VisaMgrUninit",
                                                 "TagMgrUninit",
                                                 "RefObjDisposeAll",
                                                 "DisposeAsyncSocketJar",
                                                 "RTTesslineRefUninit",
                                                 "ChannelTableDispose",
                                                 "WebServerUninit",
                                                 "TLBaseClassUninit",
                                                 "KQTLUninit",
                                                 "KQComUninit",
                                                 "QnBaseUninit",
                                                 "InitGenCode0",
                                                 "OMUninit",
                                                 "UninitQxVariants",
                                                 "FileIOUninit",
                                                 "DisposeUnitTable",
                                                 "DestroyHiddenWindow",
                                                 "CleanUpArchive",
                                                 "TmpResFiles",
                                                 "ProgFindRecords",
                                                 "CompatLibraries",
                                                 "Linker",
                                                 "DisposeConfigGlobals",
                                                 "UserEventsUninit",
                                                 "TargetExecShutdown",
                                                 "RQXShutdown",
                                                 "VersionRecords",
                                                 "CloseAppResFiles",
                                                 "DisposeSpecialDirs",
                                                 "DisposeAppFolders",
                                                 "FPTLPendingQueueDispose",
                                                 "MechFactoriesUninit",
                                                 "DestroyErrorTextLock",
                                                 "DbgDisposeMessageTexts",
                                                 "MemDisposeAlertTexts",
                                                 "ProfilerUninit",
                                                 "QuitNotifications"};

// Turns a Pascal string into a std::string: the length comes from the first byte and the
// characters start one byte later, so no terminating zero is needed. The pointer is read at once
// and must not be null.
std::string Str(ConstPStr p) {
    return std::string(reinterpret_cast<const char*>(p + 1), p[0]);
}

// Adds nothing to AppEnv, so its tests run with the environment's own preferences and resource
// file. Tests that need other contents derive a fixture and override Prefs or WriteAppRes.
class AppStart : public AppEnv {};

TEST_F(AppStart, StartUpStopEventAndShutdownRunTheirStepsInTheFixedOrders) {
    std::vector<std::string> steps;
    // The trace keeps a pointer to this local vector, so the vector has to stay alive while steps
    // may still be recorded.
    mStepTrace.Use({&RecordStep, &steps});
    ASSERT_EQ(Start(), kMgErrNone) << AllReports();
    EXPECT_EQ(steps, kStartOrder);
    EXPECT_TRUE(AppInitialised());
    EXPECT_NE(AppErrorTextLock(), nullptr);
    // Emptied so that the second comparison sees just the names recorded from the stop event on.
    steps.clear();
    MGSendStopEvent();
    // The cleanup procedures are traced under a name of their own ahead of the shutdown table,
    // which is why it is put in front here and is missing from kShutdownOrder.
    std::vector<std::string> expected = {"RTRunCleanupProcs"};
    expected.insert(expected.end(), kShutdownOrder.begin(), kShutdownOrder.end());
    EXPECT_EQ(steps, expected);
    EXPECT_FALSE(AppInitialised());
    EXPECT_EQ(AppErrorTextLock(), nullptr);
    EXPECT_EQ(AppResFile(), 0u);
    // The tables say the same.
    ASSERT_EQ(AppStepCount(kAppPhaseStart), int32(kStartOrder.size()));
    // The count was asserted first, so the index stays inside kStartOrder. This loop checks the
    // table itself, where the trace above checked what ran.
    for (int32 i = 0; i < AppStepCount(kAppPhaseStart); ++i)
        EXPECT_EQ(AppStepName(kAppPhaseStart, i), kStartOrder[size_t(i)]);
}

// VI objects made while the application runs consult its settings block;
// after the shutdown they are back on the built-in answers.
TEST_F(AppStart, NewVIObjectsConsultTheSettingsBlock) {
    ASSERT_EQ(Start(), kMgErrNone) << AllReports();
    // Fetches the current seam table at each call instead of keeping one, so the same lambda also
    // sees the change of answers after the stop event.
    const auto ask = [](int32 token) { return gVIObjSeams.Now().configBool(token); };
    // Tokens 251 and 350 answer true while the application runs and false after the stop, so they
    // are the ones that tell the settings block from the built-in answers. Token 243 is false here
    // and could not show the difference.
    EXPECT_TRUE(ask(251));
    EXPECT_TRUE(ask(350));
    EXPECT_FALSE(ask(-1)); // "autoPreallocate"
    EXPECT_FALSE(ask(243));
    EXPECT_FALSE(AutoPreallocateEnabled());
    // Changes the block at run time, with no key in the file involved. Both questions below follow
    // at once, so neither works from a copy taken at start-up.
    AppSettingSetInt(kSetAutoPreallocate, 1);
    EXPECT_TRUE(ask(-1));
    EXPECT_TRUE(AutoPreallocateEnabled());
    MGSendStopEvent();
    // The value 1 set above no longer counts once the stop event has run.
    EXPECT_FALSE(AutoPreallocateEnabled());
    EXPECT_FALSE(ask(251));
    EXPECT_FALSE(ask(350));
}

// Calls the shutdown in both states where there is nothing to shut down: before a start, and after
// the stop event has already done the work. The first call must also leave the later start able to
// succeed.
TEST_F(AppStart, ShutdownTwiceAndWithoutAStartIsHarmless) {
    AppShutdown();
    ASSERT_EQ(Start(), kMgErrNone) << AllReports();
    MGSendStopEvent();
    AppShutdown();
    EXPECT_EQ(AppResFile(), 0u);
}

// The host connection jar is made at start-up, before any host is heard
// (no host side here: the listener is not started, the jar is there all the
// same), and disposed at shutdown; the host-protocol setting of token 393
// is read by its step, off without its key.
struct HostPrefCase {
    // A whole preference line with its line end, appended as it is after the debugging line.
    const char* prefs;
    // What RQXHostProtocolPref must return after the start: 1 for True, 0 for False or for no key.
    int32 pref;
};
// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of the
// type. Without it a failing case would be printed as raw bytes.
void PrintTo(const HostPrefCase& c, std::ostream* os) {
    *os << (c.prefs[0] ? c.prefs : "<no key>");
}
class AppStartHostTables : public AppEnv, public ::testing::WithParamInterface<HostPrefCase> {
protected:
    std::string Prefs() const override { return std::string("debugging=False\r\n") + GetParam().prefs; }
};

TEST_P(AppStartHostTables, TheConnectionJarLivesFromStartToShutdownAndToken393IsRead) {
    // Checked before the start, so that the same question afterwards shows the start-up made the
    // jar and it was not left by an earlier test.
    EXPECT_FALSE(RQXConnectionJarExists());
    ASSERT_EQ(Start(), kMgErrNone) << AllReports();
    EXPECT_TRUE(RQXConnectionJarExists());
    EXPECT_EQ(RQXHostProtocolPref(), GetParam().pref);
    // Each start-up step is idempotent: the jar is kept, not made twice.
    EXPECT_EQ(AppRunNamedStep("ChannelTableInit"), kMgErrNone);
    EXPECT_TRUE(RQXConnectionJarExists());
    MGSendStopEvent();
    EXPECT_FALSE(RQXConnectionJarExists());
    // The stop event has already run this step, so here it meets a jar that is gone and must still
    // report no error.
    EXPECT_EQ(AppRunNamedStep("ChannelTableDispose"), kMgErrNone);
}

INSTANTIATE_TEST_SUITE_P(Prefs, AppStartHostTables,
                         ::testing::Values(HostPrefCase{"", 0}, HostPrefCase{"configToken393=True\r\n", 1},
                                           HostPrefCase{"configToken393=False\r\n", 0}));

// A module step that fails: the failing ones end the start-up with their
// error (the application quits with it); the others are reported by their
// module and the start-up goes on.
struct FailCase {
    // Must be a name from the start table, since AppSetStep refuses others and the test asserts
    // that it accepted this one.
    const char* step;
    // True when an error from the step must end the start-up, false when the remaining steps must
    // still run.
    bool ends;
};
void PrintTo(const FailCase& c, std::ostream* os) {
    *os << c.step;
}
class AppStartFailure : public AppEnv, public ::testing::WithParamInterface<FailCase> {};

TEST_P(AppStartFailure, OnlyTheStepsMarkedFailingEndTheStartUp) {
    const FailCase c = GetParam();
    std::vector<std::string> steps;
    mStepTrace.Use({&RecordStep, &steps});
    // Puts a function that just fails in place of the step's own, so the real module is not
    // initialised in this run. Start has to come afterwards, as it is what calls the replacement.
    ASSERT_TRUE(AppSetStep(c.step, []() -> MgErr { return kMgErrGeneric; }));
    const MgErr err = Start();
    if (c.ends) {
        EXPECT_EQ(err, kMgErrGeneric);
        // A step is recorded even when it fails, and nothing may be recorded after it, so the
        // failing name must be the last one in the trace.
        EXPECT_EQ(steps.back(), c.step);
        EXPECT_FALSE(AppInitialised());
        EXPECT_TRUE(WQuitting());
        // The step's own error becomes the exit code of the application. The refusal of a wrong
        // resource file version differs: there the exit code is 1.
        EXPECT_EQ(MGExitCode(), kMgErrGeneric);
    } else {
        EXPECT_EQ(err, kMgErrNone) << AllReports();
        // The whole order is still expected, the failed step included, which shows that neither it
        // nor any later step was skipped.
        EXPECT_EQ(steps, kStartOrder);
        EXPECT_TRUE(AppInitialised());
    }
}

// A sample from both groups, five steps that end the start-up and seven that do not.
// InitFPProtoServer and InitFPServer look alike but belong to different groups. A step whose
// failing mark changes has to be changed here as well.
INSTANTIATE_TEST_SUITE_P(Steps, AppStartFailure,
                         ::testing::Values(FailCase{"TreeInit", true}, FailCase{"VIServerInit", true},
                                           FailCase{"InitFPProtoServer", true}, FailCase{"MechFactoriesInit", true},
                                           FailCase{"ErrorTextLock", true}, FailCase{"InitExec", false},
                                           FailCase{"OMInit", false}, FailCase{"VisaMgrInit", false},
                                           FailCase{"GPIBInit", false}, FailCase{"TCPServerInit", false},
                                           FailCase{"InitFPServer", false}, FailCase{"LoadStartupDLLs", false}));

TEST_F(AppStart, UnknownStepNamesAreRefused) {
    // The function is null as well, but it is the unknown name that must cause the refusal. No
    // start is needed, because the step tables can be searched without one.
    EXPECT_FALSE(AppSetStep("NoSuchStep", nullptr));
    EXPECT_EQ(AppRunNamedStep("NoSuchStep"), kMgErrArg);
}

TEST_F(AppStart, TokenNamesComeFromStringList11400) {
    ASSERT_EQ(Start(), kMgErrNone) << AllReports();
    EXPECT_EQ(Str(GetConfigTokenName(242)), "RTTarget.ApplicationPath");
    EXPECT_EQ(Str(GetConfigTokenName(354)), "hideRootWindow");
    // Past the list: reported, and "token%ld".
    EXPECT_EQ(Str(GetConfigTokenName(5000)), "token5000");
    EXPECT_TRUE(Reported("getting config token(5000)")) << AllReports();
    const AppVersions& v = GetAppVersions();
    // The resource file's version and the engine's must agree for the start to get this far;
    // AppStartWrongVersion covers the case where they differ.
    EXPECT_EQ(v.current, kAppEngineVersion);
    EXPECT_EQ(v.oldestCompatible, 0x6002000u);
    EXPECT_EQ(Str(v.systemText), "KQ-RT 7.0");
}

// Without the application resource file, or with a corrupt one, the engine
// starts: its own version, no token names, every token-named setting at
// its default.
class AppStartWithoutResFile : public AppEnv, public ::testing::WithParamInterface<bool> {
protected:
    // Returning false makes the environment write no application resource file. The corrupt case
    // then writes its own file in the test body.
    bool WriteAppRes(vifixture::AppResSpec*) const override { return false; }
    // The hideRootWindow key is there on purpose: its value True differs from the default, so
    // reading 0 for it later shows that the key was not looked up.
    std::string Prefs() const override { return "debugging=False\r\nhideRootWindow=True\r\n"; }
};

TEST_P(AppStartWithoutResFile, StartsWithDefaultsAndAClearReport) {
    // Has to be on the root before Start, which opens the file. The 200 equal bytes exist as a
    // file but do not form a resource file, and must give the same result and report as no file at
    // all.
    if (GetParam()) qxtest::WriteFile(mRoot.Host("C/kq-rt/system/qxapp.rsc"), std::string(200, '\x5a'));
    ASSERT_EQ(Start(), kMgErrNone) << AllReports();
    EXPECT_TRUE(AppInitialised());
    EXPECT_EQ(AppResFile(), 0u);
    EXPECT_TRUE(Reported("application resource file \"qxapp.rsc\" could not be opened")) << AllReports();
    // A length byte of 0, that is an empty name. This differs from a number past the end of a
    // loaded list, which gives "token" and the number.
    EXPECT_EQ(GetConfigTokenName(354)[0], 0);
    EXPECT_EQ(AppSettingInt(kSetWriteBack354), 0); // the key is named by a token: not read
    EXPECT_EQ(GetAppVersions().current, kAppEngineVersion);
}

// False runs with the file missing, true with the corrupt one.
INSTANTIATE_TEST_SUITE_P(Missing, AppStartWithoutResFile, ::testing::Values(false, true));

class AppStartWrongVersion : public AppEnv {
protected:
    bool WriteAppRes(vifixture::AppResSpec* s) const override {
        // Changes one field and leaves the rest of the prepared file as it was. The alert shows
        // this value as 7.0b62 beside the engine's 7.0b61, so a difference in the build number
        // alone is enough to be refused.
        s->vers[1].version = 0x7006062;
        return true;
    }
};

TEST_F(AppStartWrongVersion, IsRefusedWithTheAlertNamingBothVersions) {
    EXPECT_EQ(Start(), kMgErrArg);
    EXPECT_TRUE(WQuitting());
    // The exit code is a plain 1 and not the kMgErrArg that Start returns, unlike a failing module
    // step, where the two are the same.
    EXPECT_EQ(MGExitCode(), 1);
    EXPECT_TRUE(
        Reported("Executable version (7.0b61) doesn't match resource file (7.0b62).\nCheck your configuration."))
        << AllReports();
    EXPECT_FALSE(AppInitialised());
}

class AppStartNoVers1 : public AppEnv {
protected:
    bool WriteAppRes(vifixture::AppResSpec* s) const override {
        // The file still opens but lacks this one resource. That ends the start-up with
        // kMgErrCorrupt, while a file that cannot be opened at all lets the engine start on its
        // own version.
        s->vers.erase(1);
        return true;
    }
};

TEST_F(AppStartNoVers1, IsRefusedWithAReport) {
    EXPECT_EQ(Start(), kMgErrCorrupt);
    EXPECT_TRUE(Reported("nofile vers")) << AllReports();
}

// The path of token 242 naming an existing plain file opens it as the
// application file, whose "FLAG" resources GetAppFlag reads; a file that is
// no resource file is ignored.
class AppFileOfToken242 : public AppEnv, public ::testing::WithParamInterface<bool> {
protected:
    // The key is the name that token 242 gets from the string list, so this relies on the
    // environment's normal application resource file. The path maps to C/app/built.bin below the
    // temporary root.
    std::string Prefs() const override { return "RTTarget.ApplicationPath=\"C:\\app\\built.bin\"\r\n"; }
    // Places the file first and then runs the base set-up; mRoot is a member and can be used as
    // soon as the fixture is constructed.
    void SetUp() override {
        if (GetParam()) {
            resfixture::Contents c;
            // Flags 3 and 4 are stored as 1 and 0, and flag 5 is left out so that the test can see
            // the fallback value.
            c.resources.push_back(vifixture::MakeResource(vifixture::Fcc("FLAG"), 3, {0x01}));
            c.resources.push_back(vifixture::MakeResource(vifixture::Fcc("FLAG"), 4, {0x00}));
            WriteBytes("C/app/built.bin", resfixture::Write(c).bytes);
        } else {
            qxtest::WriteFile(mRoot.Host("C/app/built.bin"), std::string(100, 'q'));
        }
        AppEnv::SetUp();
    }
};

TEST_P(AppFileOfToken242, OpensTheApplicationFileOrIgnoresANonResourceFile) {
    ASSERT_EQ(Start(), kMgErrNone) << AllReports();
    if (GetParam()) {
        EXPECT_NE(AppFile(), 0u);
        // The second argument is the answer for a missing flag, and it is chosen to differ from
        // what is stored: flag 3 gives 1 and not 0, flag 4 gives 0 and not 1. Flag 5 has no
        // resource, so its fallback 7 comes back.
        EXPECT_EQ(GetAppFlag(3, 0), 1);
        EXPECT_EQ(GetAppFlag(4, 1), 0);
        EXPECT_EQ(GetAppFlag(5, 7), 7);
    } else {
        EXPECT_EQ(AppFile(), 0u);
        EXPECT_EQ(GetAppFlag(3, 7), 7);
    }
    // Holds in both cases: opening or ignoring the built application's file must not disturb the
    // engine's own resource file.
    EXPECT_NE(AppResFile(), 0u);
    // The host releasing a built application closes its file alone.
    CloseAppFile();
    EXPECT_EQ(AppFile(), 0u);
    EXPECT_NE(AppResFile(), 0u);
    // By now no file is open, so this second call and the shutdown after it must both cope with
    // one that is already closed.
    CloseAppFile();
    MGSendStopEvent();
    EXPECT_EQ(AppFile(), 0u);
}

INSTANTIATE_TEST_SUITE_P(Files, AppFileOfToken242, ::testing::Values(true, false));

// ---- Settings --------------------------------------------------------------------

struct SettingCase {
    AppSettingId id;
    const char* key; // as the preference file names it
    // Expected when the preference file lacks the key.
    int32 def;
    const char* value; // written
    // The value as an integer, with True read as 1 and False as 0.
    int32 read;        // read back
};

void PrintTo(const SettingCase& c, std::ostream* os) {
    *os << c.key;
}

class AppSettings : public AppEnv, public ::testing::WithParamInterface<SettingCase> {
protected:
    // Adds the case's key to the debugging line only when mOverride is set; the port case, for
    // example, then adds "server.tcp.port=4000".
    std::string Prefs() const override {
        return std::string("debugging=False\r\n") +
               (mOverride ? std::string(GetParam().key) + "=" + GetParam().value + "\r\n" : "");
    }
    // Prefs looks at this flag, so it has to be set before the environment asks for the preference
    // text. AppSettingsOverride therefore sets it ahead of the base set-up.
    bool mOverride = false;
};

TEST_P(AppSettings, DefaultWithoutTheKey) {
    ASSERT_EQ(Start(), kMgErrNone) << AllReports();
    EXPECT_EQ(AppSettingInt(GetParam().id), GetParam().def) << GetParam().key;
}

// A class of its own because GoogleTest ties tests to the fixture they name: the default test does
// not run again here, and this suite needs its own instantiation.
class AppSettingsOverride : public AppSettings {
protected:
    void SetUp() override {
        mOverride = true;
        AppSettings::SetUp();
    }
};

TEST_P(AppSettingsOverride, TheKeyOverridesTheDefault) {
    ASSERT_EQ(Start(), kMgErrNone) << AllReports();
    EXPECT_EQ(AppSettingInt(GetParam().id), GetParam().read) << GetParam().key;
}

// Every row has a read value that differs from its default, such as 3363 and 4000 for the port.
// Keep this for new rows, since with equal values the override test would pass even if the key
// were ignored.
const SettingCase kSettingCases[] = {
    {kSetVisaSelectionIndex, "VisaSelectionIndex", 1, "4", 4},
    {kSetPromoteDWarnInternals, "promoteDWarnInternals.default", 1, "False", 0},
    {kSetDataSpaceDebug, "debugDataSpaces", 0, "True", 1},
    {kSetTimeFormat114, "timeFormat", 0, "3", 3},
    {kSetPreallocateUI, "preallocateUIEnabled", 1, "False", 0},
    {kSetVIServerOn, "server.vi.enabled", 1, "False", 0},
    {kSetTcpEnabled, "server.tcp.enabled", 1, "False", 0},
    {kSetTcpPort, "server.tcp.port", 3363, "4000", 4000},
    {kSetTcpParanoid, "server.tcp.paranoid", 1, "False", 0},
    {kSetVIServer183, "server.vi.callsEnabled", 1, "False", 0},
    {kSetHttp243, "RTTarget.BuiltApplication", 0, "True", 1},
    {kSetWriteBack335, "warnOnStartup", 1, "False", 0},
    {kSetWriteBack354, "hideRootWindow", 0, "True", 1},
    {kSetAutoPreallocate, "autoPreallocate", 0, "True", 1},
    {kSetVIServer336, "server.tcp.connectionCheck", 10000, "250", 250},
    {kSetProbes398, "probesAutoClose", 0, "True", 1},
    {kSetNumStatusItemsToLog, "numStatusItemsToLog", 0, "7", 7},
};

// The same table feeds both suites, so a new row is tested without its key and with it.
INSTANTIATE_TEST_SUITE_P(Table, AppSettings, ::testing::ValuesIn(kSettingCases));
INSTANTIATE_TEST_SUITE_P(Table, AppSettingsOverride, ::testing::ValuesIn(kSettingCases));

// Reads a list laid out as a 4-byte count followed by Pascal strings packed one after the other,
// and joins them with semicolons. With count 1 and the bytes 2, '+', '*' the result is "+*".
std::string ListText(CPStrHandle h) {
    // A missing list gets a text of its own, so that it cannot be mistaken for a list with no
    // entries.
    if (!h) return "<none>";
    std::string out;
    const uChar* p = reinterpret_cast<const uChar*>(*h);
    int32 n = 0;
    // Copied bytewise, so that the count is read without assuming how the block is aligned or
    // typed.
    std::memcpy(&n, p, 4);
    p += 4;
    for (int32 i = 0; i < n; ++i) {
        if (i) out += ";";
        out.append(reinterpret_cast<const char*>(p + 1), p[0]);
        // Steps over the length byte and the characters it counts: 3 bytes for "+*".
        p += 1 + p[0];
    }
    return out;
}

TEST_F(AppStart, StringListDefaultsAreTheirOwnLists) {
    ASSERT_EQ(Start(), kMgErrNone) << AllReports();
    EXPECT_EQ(ListText(AppSettingList(kSetVIAccess)), "+*");
    EXPECT_EQ(ListText(AppSettingList(kSetHttpAccess)), "+*");
    EXPECT_EQ(ListText(AppSettingList(kSetTcpAccess)), "+127.0.0.1");
    // The default search path, "<foundvi>" second and not recursive.
    ASSERT_NE(AppSearchPath(), nullptr);
    EXPECT_EQ((*AppSearchPath())->count, 5);
    // The index counts from 0, so 1 is the second of the five entries.
    EXPECT_EQ(AppFoundDirsIndex(), 1);
    EXPECT_FALSE(AppFoundDirsRecursive());
}

class AppTcpDisabled : public AppEnv {
protected:
    std::string Prefs() const override { return "server.tcp.enabled=False\r\n"; }
};

TEST_F(AppTcpDisabled, LeavesTheTcpServerWithoutAnAccessTable) {
    ASSERT_EQ(Start(), kMgErrNone) << AllReports();
    // The switched-off server has a null handle here, not an empty list. The VI list checked next
    // keeps its default, so the setting affects the TCP table alone.
    EXPECT_EQ(AppSettingList(kSetTcpAccess), nullptr);
    EXPECT_EQ(ListText(AppSettingList(kSetVIAccess)), "+*");
}

struct SearchCase {
    const char* value;
    // Position of the "<foundvi>" entry counted from 0, or -1 when the path has none.
    int32 index;
    // True when that entry itself ends in "\*"; the ending of other entries does not count.
    bool recursive;
};
void PrintTo(const SearchCase& c, std::ostream* os) {
    *os << c.value;
}
class AppSearchPathKey : public AppEnv, public ::testing::WithParamInterface<SearchCase> {
protected:
    std::string Prefs() const override { return std::string("viSearchPath=\"") + GetParam().value + "\"\r\n"; }
};

TEST_P(AppSearchPathKey, FoundFoldersCacheFollowsTheKey) {
    ASSERT_EQ(Start(), kMgErrNone) << AllReports();
    EXPECT_EQ(AppFoundDirsIndex(), GetParam().index) << GetParam().value;
    EXPECT_EQ(AppFoundDirsRecursive(), GetParam().recursive) << GetParam().value;
}

// The first path has no "<foundvi>", giving -1. In the second it is entry 1 without "\*", so it is
// not recursive although the entry before it is. In the third it is entry 2 with "\*", so it is.
INSTANTIATE_TEST_SUITE_P(Keys, AppSearchPathKey,
                         ::testing::Values(SearchCase{"<topvi>\\*;<vilib>\\*", -1, false},
                                           SearchCase{"<topvi>\\*;<foundvi>", 1, false},
                                           SearchCase{"<vilib>;<topvi>\\*;<foundvi>\\*", 2, true}));

// Token 354 changed to its default at run time: its key is removed at
// shutdown; changed away from the stored value: written.
class AppWriteBack : public AppEnv {
protected:
    std::string Prefs() const override { return "hideRootWindow=True\r\nwarnOnStartup=True\r\n"; }
    // Reads the key as it stands in the configuration now, not from the settings block. Any error
    // from CfgReadRaw counts as "<absent>".
    std::string Stored(const char* key) {
        std::string text;
        // Room for the length byte and the 255 characters that one byte can count, so keys must
        // not be longer than that.
        uChar k[256];
        k[0] = uChar(std::strlen(key));
        std::memcpy(k + 1, key, k[0]);
        return CfgReadRaw(k, &text) == kMgErrNone ? text : "<absent>";
    }
};

TEST_F(AppWriteBack, SettingsReturnToTheFileAtTheStopEvent) {
    ASSERT_EQ(Start(), kMgErrNone) << AllReports();
    // Makes sure the True of the file was read. Otherwise setting 0 below would change nothing and
    // the removal of the key would not be tested.
    ASSERT_EQ(AppSettingInt(kSetWriteBack354), 1);
    AppSettingSetInt(kSetWriteBack354, 0);
    // The file has no key for this one, so the changed value must appear as a new entry, "False".
    AppSettingSetInt(kSetWriteBack344, 0);
    // Sets the value that the file already gave. It is also the default, yet the key must stay: a
    // key is removed when its value was changed to the default, not merely for being equal to it.
    AppSettingSetInt(kSetWriteBack335, 1);
    MGSendStopEvent();
    EXPECT_EQ(Stored("hideRootWindow"), "<absent>");
    EXPECT_EQ(Stored("showProfileWindow"), "False");
    EXPECT_EQ(Stored("warnOnStartup"), "True"); // equal to its current value: untouched
}

// Every VI's cleanup procedures run at the stop event before the settings go
// back to the preference file and before the first shutdown step.
class AppCleanupOrder : public AppWriteBack {
public:
    // Stored is protected, and RecordCleanup is a free function outside the fixture, so it needs
    // this public way in.
    std::string StoredNow(const char* key) { return Stored(key); }
};
// A cleanup procedure is a plain function that gets just an int32, so the fixture, the step list
// and the text it read have to pass through globals.
AppCleanupOrder* gCleanupFixture = nullptr;
std::vector<std::string>* gCleanupSteps = nullptr;
std::string gStoredAtCleanup;

int32 RecordCleanup(int32) {
    gCleanupSteps->push_back("cleanup");
    // Reads the key while the procedure runs, so the test can tell later whether the write-back
    // had already happened.
    gStoredAtCleanup = gCleanupFixture->StoredNow("hideRootWindow");
    return 0;
}

TEST_F(AppCleanupOrder, CleanupProceduresRunBeforeTheWriteBackAndTheShutdown) {
    ASSERT_EQ(Start(), kMgErrNone) << AllReports();
    const uChar name[] = "\x09"
                         "owner.vi";
    // The procedure is registered through the name of a VI, so a VI with that name has to exist
    // first.
    VIRec* vi = NewVICore(kVITypeProxyCallee, name, 0, false);
    ASSERT_NE(vi, nullptr);
    ASSERT_EQ(SetCleanupProcByVIName(name, &RecordCleanup, 7, kCleanTopEnd), 1);
    // Gives the write-back something to do: the file still says True, and the change to the
    // default must remove the key.
    AppSettingSetInt(kSetWriteBack354, 0);
    std::vector<std::string> steps;
    // Both pointers must be set before the stop event, because RecordCleanup uses them without a
    // check.
    gCleanupFixture = this;
    gCleanupSteps = &steps;
    // The step trace and RecordCleanup write to the same vector, which is what shows their order
    // relative to each other. Installed after Start, so the start-up steps are not in it.
    mStepTrace.Use({&RecordStep, &steps});
    MGSendStopEvent();
    // Stops the test here if too little was recorded, as the next lines index the first three
    // entries.
    ASSERT_GE(steps.size(), 3u);
    EXPECT_EQ(steps[0], "RTRunCleanupProcs");
    EXPECT_EQ(steps[1], "cleanup");
    EXPECT_EQ(steps[2], "FreeErrorTexts");
    EXPECT_EQ(std::count(steps.begin(), steps.end(), "cleanup"), 1);
    // The procedure saw the file before the write-back changed it.
    EXPECT_EQ(gStoredAtCleanup, "True");
    EXPECT_EQ(Stored("hideRootWindow"), "<absent>");
}

// The built-files flag needs the setting of token 243, which the start-up
// knows once the settings are read: the trailer is read then (this test
// program carries none, so the flag stays off).
class AppBuiltFiles : public AppEnv {
protected:
    std::string Prefs() const override { return "RTTarget.BuiltApplication=True\r\n"; }
};

TEST_F(AppBuiltFiles, TheTrailerIsReadOnceTheSettingIsKnown) {
    ASSERT_EQ(Start(), kMgErrNone) << AllReports();
    // The report is the evidence that the trailer was looked for. The flag is off with and without
    // the setting, so it could not show this by itself.
    EXPECT_TRUE(Reported("is my appfiles name")) << AllReports();
    EXPECT_FALSE(AppBuiltFilesFlag());
}

TEST_F(AppStart, WithoutTheSettingTheTrailerIsNotRead) {
    ASSERT_EQ(Start(), kMgErrNone) << AllReports();
    EXPECT_FALSE(Reported("is my appfiles name")) << AllReports();
    EXPECT_FALSE(AppBuiltFilesFlag());
}

// ---- Folders -------------------------------------------------------------------------

std::string PathString(Path p) {
    // A null path means that the folder is not defined and gets its own text; a path that cannot
    // be converted gives an empty string.
    if (!p) return "<none>";
    LStrHandle s = nullptr;
    std::string t;
    if (FPathToDSString(p, &s) == kMgErrNone && s)
        t.assign(reinterpret_cast<const char*>((*s)->str), size_t((*s)->cnt));
    // FPathToDSString hands over a new handle that the caller has to dispose of. This is done
    // outside the success branch, so a handle left by a failed call is released too.
    if (s) DSDisposeHandle(reinterpret_cast<UHandle>(s));
    return t;
}

TEST_F(AppStart, FolderTableOnATemporaryRoot) {
    ASSERT_EQ(Start(), kMgErrNone) << AllReports();
    struct {
        AppFolderId id;
        const char* path;
    } cases[] = {
        {kFolderApp, "c:\\kq-rt\\system"},
        {kFolderVILib, "c:\\kq-rt\\system\\vi.lib"},
        {kFolderControlLib, "c:\\kq-rt\\system\\control.lib"},
        {kFolderHelp, "c:\\kq-rt\\system\\help"},
        {kFolderProject, "c:\\kq-rt\\system\\project"},
        {kFolderTemplates, "c:\\kq-rt\\system\\templates"},
        {kFolderMenus, "c:\\kq-rt\\system\\menus"},
        {kFolderRTMenus, "c:\\kq-rt\\system\\rtmenus"},
        {kFolderPDA, "c:\\kq-rt\\system\\PDA"},
        {kFolderRemoteVIs, "c:\\kq-rt\\system\\rvi"},
        {kFolderExamples, "c:\\kq-rt\\system\\examples"},
        {kFolderData, "c:\\kq-rt\\system\\data"},
    };
    for (auto& c : cases)
        EXPECT_EQ(PathString(AppFolder(c.id)), c.path) << c.id;
    // The temporary folder and the status log in it.
    const std::string temp = PathString(AppFolder(kFolderTemp));
    // The temporary folder depends on the environment, so its path is not fixed here. It only has
    // to exist as a name and be the folder that holds the status log.
    EXPECT_FALSE(temp.empty());
    EXPECT_EQ(PathString(AppFolder(kFolderStatusLog)), temp + "\\QXStatus.txt");
    // The user data folder was made.
    const std::string data = PathString(AppFolder(kFolderUserData));
    EXPECT_NE(data.find("Quorvex Data"), std::string::npos) << data;
    // No shared folder on this root.
    EXPECT_EQ(AppFolder(kFolderShared), nullptr);
    EXPECT_TRUE(Reported("No KQ shared path defined.")) << AllReports();
    // The name used when the preference file sets no palette; AppSharedFolder covers the case with
    // a key.
    EXPECT_STREQ(AppPaletteSetName(kPaletteCurrent), "default");
}

class AppSharedFolder : public AppEnv {
protected:
    std::string Prefs() const override { return "paletteSet.tools=\"mine\"\r\n"; }
};

TEST_F(AppSharedFolder, SharedFolderWhenItExistsAndPaletteNamesFromTheFile) {
    // Made before Start, because the folder table is filled during the start-up and the shared
    // folder is entered only if it is found then.
    std::filesystem::create_directories(mRoot.Host("C/KQ-RT/SYSTEM/SHARED"));
    ASSERT_EQ(Start(), kMgErrNone) << AllReports();
    EXPECT_NE(AppFolder(kFolderShared), nullptr);
    EXPECT_FALSE(Reported("No KQ shared path defined.")) << AllReports();
    EXPECT_STREQ(AppPaletteSetName(kPalette343), "mine");
}

} // namespace
