// The VI Server's and the proxy callees' seam steps: the application's
// tables are installed for the whole program, so their host, observer and
// TCP entries must answer as the least tables do while the host protocol and
// the TCP VI Server and its client are not running.

#include <gtest/gtest.h>

#include <string>

#include "qxsource/app/appseams.h"
#include "qxsource/conn/vrefseams.h"
#include "qxsource/exec/pxcalleeseams.h"
#include "qxsource/server/tcpserver.h"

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
