// The seam step through which the user-interface stubs' alerts reach the
// host protocol: removed, an alert answers as without a host protocol;
// installed, the host protocol's table answers the same until its services
// start (the host-protocol tests send alerts through it to a real host).

#include <gtest/gtest.h>

#include <string>

#include "qxapi/compat.h"
#include "qxsource/app/appseams.h"
#include "qxsource/base/stubalertseams.h"
#include "qxsource/hostproto/rtservices.h"

namespace {

TEST(HostSeamsApp, AlertStepInstallsTheHostProtocolsTableThatAnswersAsAbsentUntilItsServicesStart) {
    int32 count = 0;
    const AppSeamStep* steps = AppSeamSteps(&count);
    int found = 0;
    for (int32 i = 0; i < count; ++i)
        if (std::string(steps[i].name) == "StubAlertSeams") ++found;
    EXPECT_EQ(found, 1);

    // The other tests of this program run with the seams installed.
    struct Reinstall {
        ~Reinstall() { AppInstallSeams(); }
    } reinstall;
    AppRemoveSeams();
    EXPECT_FALSE(gStubAlertSeams.Installed());
    EXPECT_EQ(&gStubAlertSeams.Now(), &kStubAlertLeast);
    EXPECT_EQ(OneButtonAlert(52, 0, 0, 0, 0), kMgErrNotSupported);
    EXPECT_EQ(TwoButtonAlert(52, 0, 0, 0, 0, 0, 0), kMgErrNotSupported);

    AppInstallSeams();
    EXPECT_EQ(&gStubAlertSeams.Now(), &kRQXStubAlertSeams);
    // The host protocol's services have not started in this process.
    EXPECT_EQ(OneButtonAlert(52, 0, 0, 0, 0), kMgErrNotSupported);
    EXPECT_EQ(TwoButtonAlert(52, 0, 0, 0, 0, 0, 0), kMgErrNotSupported);
}

} // namespace
