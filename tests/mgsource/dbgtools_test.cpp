#include "mgsource/dbgtools.h"

#include <gtest/gtest.h>

#include "tests/support/report_capture.h"

namespace {

TEST(DbgPrintfSite, HookSeesEveryReportWithItsSeverity) {
    qxtest::ReportCapture capture;
    DbgSetDebugging(false);
    DPrintf("note %d", 1);
    DWarn("warning %s", "two");
    auto reports = capture.Reports();
    ASSERT_EQ(reports.size(), 2u);
    EXPECT_EQ(reports[0].severity, kDbgPrintf);
    EXPECT_EQ(reports[0].message, "note 1");
    EXPECT_EQ(reports[1].severity, kDbgWarn);
    EXPECT_EQ(reports[1].message, "warning two");
}

TEST(DBPrintf, PrintsOnlyWhileDebugging) {
    DbgSetDebugging(false);
    EXPECT_EQ(DBPrintf("quiet %d", 1), 0);
    DbgSetDebugging(true);
    testing::internal::CaptureStdout();
    int32 count = DBPrintf("loud %d", 2);
    std::string out = testing::internal::GetCapturedStdout();
    DbgSetDebugging(false);
    EXPECT_GT(count, 0);
    EXPECT_EQ(out, "loud 2\n");
}

TEST(DAbortDeathTest, EndsProcessWithExitCodeOne) {
    EXPECT_EXIT(DAbort("fatal %d", 3), testing::ExitedWithCode(1), "");
}

} // namespace
