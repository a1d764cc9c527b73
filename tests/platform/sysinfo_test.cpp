/*
 * Checks the version, memory and debugger queries of the pl layer. Refused calls must return false
 * and leave ERROR_INVALID_PARAMETER as the last error.
 */
#include "platform/sysinfo.h"

#include <gtest/gtest.h>

#include "platform/threads.h"

namespace {

TEST(GetVersion, PacksMajorMinorBuild) {
    // The major version sits in bits 0-7, the minor in bits 8-15 and the build from bit 16 up:
    // major 4, minor 1, build 2 would read 0x00020104.
    pl::DWORD v = pl::GetVersion();
    EXPECT_EQ(v & 0xFF, pl::kOSMajor);
    EXPECT_EQ((v >> 8) & 0xFF, pl::kOSMinor);
    EXPECT_EQ(v >> 16, pl::kOSBuild);
}

TEST(GetVersionExA, FillsRecordAndChecksItsSize) {
    pl::OSVERSIONINFOA info{};
    info.dwOSVersionInfoSize = sizeof info;
    ASSERT_TRUE(pl::GetVersionExA(&info));
    EXPECT_EQ(info.dwMajorVersion, 4u);
    EXPECT_EQ(info.dwPlatformId, pl::VER_PLATFORM_WIN32_NT);
    EXPECT_STREQ(info.szCSDVersion, "");

    // The size field is checked on each call, so the record accepted above is refused once it
    // claims 12 bytes.
    info.dwOSVersionInfoSize = 12;
    EXPECT_FALSE(pl::GetVersionExA(&info));
    EXPECT_EQ(pl::GetLastError(), pl::ERROR_INVALID_PARAMETER);
}

TEST(EtsGetMemoryStats, ReportsThisMachinesFreePagesAndRefusesNull) {
    // Both fields start non-zero, so heapFreeBytes can read 0 below only if the call wrote it.
    pl::EtsMemoryStats stats{0xDEAD, 0xBEEF};
    ASSERT_TRUE(pl::EtsGetMemoryStats(&stats));
    EXPECT_GT(stats.freePages, 0u); // a running machine has some memory free
    EXPECT_EQ(stats.heapFreeBytes, 0u);

    EXPECT_FALSE(pl::EtsGetMemoryStats(nullptr));
    EXPECT_EQ(pl::GetLastError(), pl::ERROR_INVALID_PARAMETER);
}

TEST(DebugBreak, DoesNothingWithoutDebugger) {
    ASSERT_FALSE(pl::IsDebuggerPresent());
    pl::DebugBreak(); // must return
}

} // namespace
