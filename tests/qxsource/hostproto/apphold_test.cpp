// Tests of the hold a download takes on a VI's application: made resident
// and purgeable again by SetPurgeabilityOfApp, on a hierarchy of fixture
// VIs that changes between the two.

#include "qxsource/hostproto/rtdownload.h"
#include "qxsource/vi/viobjseams.h"
#include "tests/qxsource/vi/loader_env.h"
#include "tests/support/report_capture.h"
#include "tests/support/seam_scope.h"

namespace {

using namespace qxtest;

int32 ProtectionsOf(VIRec* vi) {
    return __atomic_load_n(&vi->purgeProtect, __ATOMIC_SEQ_CST);
}

class AppHoldTest : public LoaderFixture {
protected:
    void SetUp() override {
        LoaderFixture::SetUp();
        if (HasFatalFailure()) return;
        Put("top.vi", FixtureFile("top.vi"));
        Put("mid.vi", FixtureFile("mid.vi"));
        Put("leaf.vi", FixtureFile("leaf.vi"));
        PutVI(SmallVI("other.vi"));
        top = Open("top.vi");
        mid = InMemory("mid.vi");
        leaf = InMemory("leaf.vi");
        other = Open("other.vi");
        ASSERT_NE(top, nullptr);
        ASSERT_NE(mid, nullptr);
        ASSERT_NE(leaf, nullptr);
        ASSERT_NE(other, nullptr);
    }
    VIRec* top = nullptr;
    VIRec* mid = nullptr;
    VIRec* leaf = nullptr;
    VIRec* other = nullptr;
};

// The hierarchy changes while the application is held: a VI that joined it
// keeps the protection its own holder took, and a VI that left it gets back
// the protection the hold took.
TEST_F(AppHoldTest, AReleaseGivesBackExactlyWhatTheHoldTook) {
    ReportCapture reports;
    SetPurgeability(other, false); // its own holder
    SetPurgeabilityOfApp(top, false);
    for (VIRec* v : {top, mid, leaf})
        EXPECT_EQ(ProtectionsOf(v), 1);
    EXPECT_EQ(ProtectionsOf(other), 1);

    // The linker links a call of other into top; mid stops calling leaf.
    ASSERT_EQ(VIAddSubVI(top, other), kMgErrNone);
    VIRemoveSubVI(mid, leaf);

    SetPurgeabilityOfApp(top, true);
    for (VIRec* v : {top, mid, leaf})
        EXPECT_EQ(ProtectionsOf(v), 0);
    EXPECT_EQ(ProtectionsOf(other), 1);
    EXPECT_EQ(reports.Count("SetPrgeability TRUE became negative"), 0);
    SetPurgeability(other, true);
}

// Making purgeable a VI that was never made resident here (a VI closed
// twice, or one of the hierarchy after its application) leaves every
// protection as it is.
TEST_F(AppHoldTest, AReleaseWithoutAHoldChangesNothing) {
    ReportCapture reports;
    SetPurgeability(leaf, false); // its own holder
    SetPurgeabilityOfApp(top, false);
    SetPurgeabilityOfApp(top, true);
    EXPECT_EQ(ProtectionsOf(leaf), 1);
    for (VIRec* v : {top, leaf, other})
        SetPurgeabilityOfApp(v, true);
    EXPECT_EQ(ProtectionsOf(top), 0);
    EXPECT_EQ(ProtectionsOf(mid), 0);
    EXPECT_EQ(ProtectionsOf(leaf), 1);
    EXPECT_EQ(ProtectionsOf(other), 0);
    EXPECT_EQ(reports.Count("SetPrgeability TRUE became negative"), 0);
    SetPurgeability(leaf, true);
}

// The application's VI goes while it is held (a forced replacement, the
// shutdown's clean-up): nobody is left to release the hold, so its
// protections go back as the VI goes, and a purge takes the rest.
TEST_F(AppHoldTest, AnApplicationWhoseVIGoesWhileHeldGivesItsProtectionsBack) {
    ReportCapture reports;
    static constexpr VIObjSeams kHost{&RQXDataSpaceGoing, [](VIRec*) -> int32 { return 0; },
                                      [](VIRec*) { return true; }, [](int32) { return false; }, nullptr};
    SeamScope host(gVIObjSeams, &kHost);
    SetPurgeability(leaf, false); // its own holder
    SetPurgeabilityOfApp(top, false);
    for (VIRec* v : {top, mid, leaf})
        ASSERT_GE(ProtectionsOf(v), 1);
    DisposeVI(top, true);
    EXPECT_EQ(ProtectionsOf(mid), 0);
    EXPECT_EQ(ProtectionsOf(leaf), 1);
    PurgeUnusedVIs(false);
    EXPECT_EQ(InMemory("mid.vi"), nullptr);
    EXPECT_NE(InMemory("leaf.vi"), nullptr);
    EXPECT_EQ(reports.Count("SetPrgeability TRUE became negative"), 0);
    SetPurgeability(leaf, true);
}

} // namespace
