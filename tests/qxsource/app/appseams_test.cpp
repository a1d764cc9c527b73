// The composition root's seam steps: with the steps removed, each lower
// floor answers as its absent services do; installed again, the engine's
// modules answer.

#include <gtest/gtest.h>

#include <string>

#include "mgsource/main/wbackgroundseams.h"
#include "qxsource/app/appseams.h"
#include "qxsource/exec/execgencode.h"
#include "qxsource/typeddata/gencode.h"
#include "qxsource/typeddata/gencodeseams.h"
#include "qxsource/vi/appquit.h"
#include "qxsource/vi/appquitseams.h"
#include "qxsource/vi/archiveservices.h"
#include "qxsource/vi/dataspaceseams.h"
#include "qxsource/vi/linkerseams.h"

namespace {

// A callback slot that the execution system fills.
int32 ExecSlot() {
    int32 n = 0;
    const GenCodeEntry* entries = ExecGenCodeList(&n);
    return n > 0 ? entries[0].slot : -1;
}

TEST(AppSeams, RemovedStepsLeaveTheLeastTablesAndInstallingThemAgainReachesTheModules) {
    int32 count = 0;
    const AppSeamStep* steps = AppSeamSteps(&count);
    ASSERT_NE(steps, nullptr);
    std::string names;
    for (int32 i = 0; i < count; ++i)
        names += std::string(steps[i].name) + " ";
    for (const char* name : {"WBackgroundSeams", "GenCodeSeams", "LinkerSeams", "DataSpaceSeams", "AppQuitSeams"})
        EXPECT_NE(names.find(name), std::string::npos) << name;

    const int32 slot = ExecSlot();
    ASSERT_GE(slot, 0);
    // The other tests of this program run with the seams installed.
    struct Reinstall {
        ~Reinstall() {
            AppInstallSeams();
            InitGenCode(0);
        }
    } reinstall;
    AppRemoveSeams();
    EXPECT_FALSE(AppSeamsInstalled());
    EXPECT_FALSE(gGenCodeSeams.Installed());
    EXPECT_FALSE(gLinkerSeams.Installed());
    EXPECT_FALSE(gDataSpaceSeams.Installed());
    EXPECT_FALSE(gAppQuitSeams.Installed());
    EXPECT_FALSE(gWBackgroundSeams.Installed());
    // Absent services: no higher floor's callback slots, no execution
    // threads, no application to quit, no archive services.
    ASSERT_EQ(InitGenCode(1), kMgErrNone);
    EXPECT_FALSE(GenCodeSlotFilled(slot));
    EXPECT_FALSE(gDataSpaceSeams.Now().execMultiThreaded());
    EXPECT_EQ(gDataSpaceSeams.Now().execInit(nullptr, false), kMgErrNone);
    QuitApplication(false, false);
    EXPECT_FALSE(AppQuitInProgress());
    EXPECT_EQ(ArchiveAppResFile(), 0u);

    AppInstallSeams();
    AppInstallSeams(); // idempotent
    EXPECT_TRUE(AppSeamsInstalled());
    EXPECT_TRUE(gGenCodeSeams.Installed());
    EXPECT_TRUE(gLinkerSeams.Installed());
    EXPECT_TRUE(gDataSpaceSeams.Installed());
    EXPECT_TRUE(gAppQuitSeams.Installed());
    EXPECT_TRUE(gWBackgroundSeams.Installed());
    ASSERT_EQ(InitGenCode(1), kMgErrNone);
    EXPECT_TRUE(GenCodeSlotFilled(slot));
}

} // namespace
