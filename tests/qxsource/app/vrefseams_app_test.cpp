// The VI Server's and the proxy callees' seam steps: the application's
// tables are installed for the whole program, so their host, observer and
// TCP entries must answer as the least tables do while the host protocol and
// the TCP VI Server and its client are not running.

#include <gtest/gtest.h>

#include <string>

#include "qxsource/app/appseams.h"
#include "qxsource/conn/vimemberseams.h"
#include "qxsource/conn/vrefseams.h"
#include "qxsource/exec/pxcalleeseams.h"
#include "qxsource/server/appprops.h"
#include "qxsource/server/tcpserver.h"
#include "qxsource/server/viprops.h"

namespace {

TEST(VIServerSeamsStep, HostObserverAndTCPEntriesAnswerAsTheLeastTableWhileTheirModulesAreDown) {
    ASSERT_TRUE(AppSeamsInstalled());
    ASSERT_TRUE(gVIServerSeams.Installed());
    const VIServerSeams& now = gVIServerSeams.Now();
    const VIServerSeams& least = kVIServerSeamsLeast;
    ASSERT_NE(&now, &least);

    EXPECT_FALSE(now.hostConnected());
    const uChar name[] = "\x07leaf.vi";
    EXPECT_EQ(now.hostRequestDownload(nullptr, name, 0), least.hostRequestDownload(nullptr, name, 0));
    EXPECT_EQ(now.hostRequestClose(nullptr), least.hostRequestClose(nullptr));
    EXPECT_EQ(now.hostRequestClose(nullptr), 64);

    int marker = 0;
    void* pending = &marker;
    EXPECT_EQ(now.observersAttrVector(nullptr, nullptr, 0, nullptr, &pending), kMgErrNone);
    EXPECT_EQ(pending, nullptr);
    pending = &marker;
    EXPECT_EQ(now.observersDoMethod(nullptr, nullptr, 0, 0, nullptr, &pending), kMgErrNone);
    EXPECT_EQ(pending, nullptr);

    EXPECT_EQ(now.tcpConnectionCount(), 0);
    now.tcpLog("VIServerSeamsStep", "nothing is written");
    EXPECT_EQ(now.tcpStop(), kMgErrNone);
}

TEST(VIServerSeamsStep, RemovingTheStepLeavesTheLeastTableAndInstallingItAgainReachesTheModules) {
    int32 count = 0;
    const AppSeamStep* steps = AppSeamSteps(&count);
    const AppSeamStep* step = nullptr;
    for (int32 i = 0; i < count; ++i)
        if (std::string(steps[i].name) == "VIServerSeams") step = &steps[i];
    ASSERT_NE(step, nullptr);
    const VIServerSeams* installed = &gVIServerSeams.Now();
    step->remove();
    EXPECT_FALSE(gVIServerSeams.Installed());
    EXPECT_EQ(&gVIServerSeams.Now(), &kVIServerSeamsLeast);
    EXPECT_EQ(gVIServerSeams.Now().hostRequestClose(nullptr), 64);
    step->install();
    EXPECT_TRUE(gVIServerSeams.Installed());
    EXPECT_EQ(&gVIServerSeams.Now(), installed);
    EXPECT_EQ(gVIServerSeams.Now().tcpStop, &TSVIServerStop);
}

// ThisApp's members: the application members answer from AppMembersInit to
// AppMembersUninit, as the least table before and after; without the step,
// the least table answers whatever runs.
TEST(VIServerSeamsStep, TheApplicationMembersAnswerOnlyWhileStartedAndTheStepPutsBackWhatWasThere) {
    ASSERT_TRUE(gVIServerMemberSeams.Installed());
    ASSERT_FALSE(AppMembersStarted());
    ASSERT_FALSE(VIMembersInstalled());
    // One entry and no vector: the members refuse the argument (1), the
    // least table answers the entry as unsupported (1043 at entry 1).
    const auto vector = [] {
        MgErr err = -1;
        int32 fail = -1;
        const MgErr r = gVIServerMemberSeams.Now().appAttrVector(1, nullptr, 0, &err, nullptr, nullptr, &fail);
        return std::to_string(r) + "/" + std::to_string(err) + "/" + std::to_string(fail);
    };
    EXPECT_EQ(vector(), "0/1043/1");
    ASSERT_EQ(AppMembersInit(), kMgErrNone);
    EXPECT_EQ(vector(), "1/0/0");
    int32 count = 0;
    const AppSeamStep* steps = AppSeamSteps(&count);
    const AppSeamStep* step = nullptr;
    for (int32 i = 0; i < count; ++i)
        if (std::string(steps[i].name) == "VIServerMemberSeams") step = &steps[i];
    ASSERT_NE(step, nullptr);
    const VIServerMemberSeams* installed = &gVIServerMemberSeams.Now();
    step->remove();
    EXPECT_EQ(&gVIServerMemberSeams.Now(), &kVIServerMemberSeamsLeast);
    EXPECT_EQ(vector(), "0/1043/1");
    step->install();
    EXPECT_EQ(&gVIServerMemberSeams.Now(), installed);
    EXPECT_EQ(vector(), "1/0/0");
    AppMembersUninit();
    EXPECT_EQ(vector(), "0/1043/1");
}

TEST(PxCalleeSeamsStep, TheClientsEntriesAnswerAsTheLeastTableWhileTheClientIsDown) {
    ASSERT_TRUE(gPxCalleeSeams.Installed());
    const PxCalleeSeams& now = gPxCalleeSeams.Now();
    ASSERT_NE(&now, &kPxCalleeSeamsLeast);
    int marker = 0;
    void* pending = &marker;
    EXPECT_EQ(now.startCall(nullptr, &pending), 64);
    EXPECT_EQ(pending, nullptr);
    now.sendResetDown(nullptr, &marker); // nothing is sent
}

} // namespace
