// The seam steps of the manager layer's host fetch and main loop, the base
// services' preference update, the VI objects and the VI opener: removed,
// each lower floor answers as its absent services do; installed, the
// engine's tables answer the same until the application's start-up switches
// the service on, and then reach it.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "mgsource/extcode/dllfetchseams.h"
#include "mgsource/main/whostseams.h"
#include "qxsource/app/appseams.h"
#include "qxsource/app/baseseams.h"
#include "qxsource/base/pref.h"
#include "qxsource/base/prefseams.h"
#include "qxsource/vi/appconfig.h"
#include "qxsource/vi/viobjseams.h"
#include "qxsource/vi/viopenseams.h"

namespace {

// What a lower floor hears from its seams as they stand.
struct Answers {
    bool canFetch;
    Bool32 pendingWrites;
    MgErr disconnect;
    std::string tokenName;
    std::string indString;
    bool configBool350;
    int32 refsKeeping;
    MgErr openRun;
};

Answers Ask() {
    return Answers{
        gDllFetchSeams.Now().canFetch(),       gWHostSeams.Now().hasPendingWrites(),
        gWHostSeams.Now().disconnect(0),       gPrefAppSeams.Now().tokenName(5),
        gPrefAppSeams.Now().indString(309, 4), gVIObjSeams.Now().configBool(350),
        gVIObjSeams.Now().viRefCount(nullptr), gVIOpenExecSeams.Now().run(nullptr, 0),
    };
}

void ExpectAbsent(const Answers& a) {
    EXPECT_FALSE(a.canFetch);
    EXPECT_EQ(a.pendingWrites, 0);
    EXPECT_EQ(a.disconnect, kMgErrNone);
    EXPECT_EQ(a.tokenName, "token5");
    EXPECT_EQ(a.indString, "");
    EXPECT_FALSE(a.configBool350);
    EXPECT_EQ(a.refsKeeping, 0);
    EXPECT_EQ(a.openRun, kMgErrNotSupported);
}

TEST(BaseSeams, StepsInstallTablesThatAnswerAsAbsentUntilTheirServiceIsOn) {
    int32 count = 0;
    const AppSeamStep* steps = AppSeamSteps(&count);
    std::string names;
    for (int32 i = 0; i < count; ++i)
        names += std::string(steps[i].name) + " ";
    for (const char* name :
         {"DllFetchSeams", "WHostSeams", "PrefServerSeams", "PrefAppSeams", "VIObjSeams", "VIOpenExecSeams"})
        EXPECT_NE(names.find(name), std::string::npos) << name;

    // The other tests of this program run with the seams installed.
    struct Reinstall {
        ~Reinstall() { AppInstallSeams(); }
    } reinstall;
    AppRemoveSeams();
    for (bool installed : {gDllFetchSeams.Installed(), gWHostSeams.Installed(), gPrefServerSeams.Installed(),
                           gPrefAppSeams.Installed(), gVIObjSeams.Installed(), gVIOpenExecSeams.Installed()})
        EXPECT_FALSE(installed);
    EXPECT_EQ(&gPrefServerSeams.Now(), &kPrefServerRecording);
    ExpectAbsent(Ask());

    AppInstallSeams();
    for (bool installed : {gDllFetchSeams.Installed(), gWHostSeams.Installed(), gPrefServerSeams.Installed(),
                           gPrefAppSeams.Installed(), gVIObjSeams.Installed(), gVIOpenExecSeams.Installed()})
        EXPECT_TRUE(installed);
    // No host connection, no VI Server, no settings read, no resource file:
    // the same answers.
    ExpectAbsent(Ask());

    // The preference update reaches the recording stand-in while the
    // servers are off.
    PrefServerRecording() = PrefServerRecord{};
    gPrefServerSeams.Now().tcpServerRestart();
    EXPECT_EQ(PrefServerRecording().calls, std::vector<std::string>{"TCPServerRestart"});
    PrefServerRecording() = PrefServerRecord{};

    // Once the settings are read, VI objects consult them, and stop again at
    // the settings' disposal.
    const int32 saved = AppSettingInt(kSetNewVIFlag350);
    AppSettingSetInt(kSetNewVIFlag350, 1);
    BaseConfigBoolOn(true);
    EXPECT_TRUE(gVIObjSeams.Now().configBool(350));
    BaseConfigBoolOn(false);
    EXPECT_FALSE(gVIObjSeams.Now().configBool(350));
    AppSettingSetInt(kSetNewVIFlag350, saved);
}

} // namespace
