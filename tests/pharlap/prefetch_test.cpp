// Board services: the LED register in the shared window, the switches, the
// program path, reboot as a process end, and prefetch lists run against the
// real host side (hostproxy in-process, host files under a temporary host
// root) with the RAM-disk files landing in a temporary target root.
#include "pharlap/phsource/prefetch/prefetch.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <cstring>
#include <memory>
#include <string>

#include "hostproxy/handlers.h"
#include "hostproxy/hostproxy.h"
#include "mgsource/dbgtools.h"
#include "mgsource/memory.h"
#include "mgsource/thread.h"
#include "platform/board.h"
#include "platform/drives.h"
#include "platform/physmem.h"
#include "qxsource/rtproxy.h"
#include "tests/qxsource/rtproxy_test_util.h"
#include "tests/support/report_capture.h"
#include "tests/support/target_root.h"

namespace {

uInt16 LedWordSeenByTheHost() {
    pl::PhysWindow w;
    EXPECT_TRUE(pl::PhysWindowOpen(pl::PhysWindowName(), &w));
    uInt16 v = std::atomic_ref<uInt16>(*reinterpret_cast<uInt16*>(static_cast<uInt8*>(w.base) + 0xA)).load();
    pl::PhysWindowClose(&w);
    return v;
}

class LedTest : public ::testing::Test {
protected:
    void SetUp() override { pl::PhysWindowRelease(); } // a fresh zeroed window
    void TearDown() override { pl::PhysWindowRelease(); }
};

TEST_F(LedTest, LedOutputSetsOneBitOfTheSharedRegister) {
    EXPECT_EQ(LedOutput(2, 1), -1);
    EXPECT_EQ(LedOutput(-1, 1), -1);
    EXPECT_EQ(LedInput(2), -1);
    EXPECT_EQ(LedWordSeenByTheHost(), 0);
    EXPECT_EQ(LedOutput(1, 1), 0);
    EXPECT_EQ(LedInput(1), 1);
    EXPECT_EQ(LedInput(0), 0) << "LED 0 unchanged";
    EXPECT_EQ(LedWordSeenByTheHost(), 2);
    EXPECT_EQ(LedOutput(0, 5), 0);
    EXPECT_EQ(LedWordSeenByTheHost(), 3);
    EXPECT_EQ(LedOutput(1, 0), 0);
    EXPECT_EQ(LedOutput(0, -3), 0) << "zero or below clears";
    EXPECT_EQ(LedWordSeenByTheHost(), 0);
}

TEST_F(LedTest, LedInputReadsWhatTheOtherSideWrote) {
    // Bits beyond the two LEDs belong to the board: kept as they are.
    auto* reg = static_cast<uInt16*>(pl::MapPhysical(pl::kPhysLedRegister, 2));
    ASSERT_NE(reg, nullptr);
    std::atomic_ref<uInt16>(*reg).store(0xF002);
    EXPECT_EQ(LedInput(0), 0);
    EXPECT_EQ(LedInput(1), 1);
    EXPECT_EQ(LedOutput(0, 1), 0);
    EXPECT_EQ(LedWordSeenByTheHost(), 0xF003);
}

TEST(BoardTest, SwitchesAndProgramPath) {
    EXPECT_EQ(SystemSwitchInput(), -1);
    EXPECT_EQ(UserSwitchInput(), -1);
    EXPECT_STREQ(ProgramPathHook(), "c:\\kq-rt\\system\\qxengine.exe");
}

TEST(BoardDeathTest, RebootSystemEndsTheProcessWithTheResetCode) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(RebootSystem(), ::testing::ExitedWithCode(pl::kBoardResetExitCode), "");
}

// ---- Prefetch lists over the real host side -------------------------------------------

class PrefetchTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_EQ(kMgErrNone, MemInit());
        ASSERT_EQ(kMgErrNone, ThInit());
        pl::SetTargetRoot(mTarget.Dir().c_str());
        char tmpl[] = "/tmp/qxhost.XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        mHostRoot = tmpl;
        hostproxy::HostSettings hs;
        hs.files.root = mHostRoot;
        hs.prefetchConfig = "prefetch.txt";
        hs.print = [](const std::string&) {};
        hostproxy::Options opts;
        opts.connectTimeoutMs = 300;
        opts.handler = std::make_shared<hostproxy::HostHandler>(hs);
        ASSERT_EQ(mServer.Start(mWindow.Name(), opts), 0);
        RTProxyConfig cfg;
        cfg.window = mWindow.Base();
        cfg.connectTimeoutMs = 5000;
        cfg.heartbeatMs = 100;
        ASSERT_TRUE(RTProxyStart(&cfg));
    }
    void TearDown() override {
        RTProxyStop();
        mServer.Stop();
        PrefetchExit();
        DbgSetDebugging(false);
        pl::SetTargetRoot(nullptr);
        std::system(("rm -rf " + mHostRoot).c_str());
    }
    void HostFile(const std::string& name, const std::string& body) { qxtest::WriteFile(mHostRoot + "/" + name, body); }
    bool HostHas(const std::string& name) {
        struct stat st;
        return stat((mHostRoot + "/" + name).c_str(), &st) == 0;
    }

    qxtest::TempTargetRoot mTarget;
    std::string mHostRoot;
    qxtest::TestWindow mWindow;
    hostproxy::Server mServer;
};

TEST_F(PrefetchTest, PrefetchLoadRunsTheHostsListIntoRamDiskAndMemoryFiles) {
    HostFile("abc.txt", "alpha beta\n");
    HostFile("my file.txt", "with a blank");
    HostFile("cal.bin", std::string("\x01\x02\x00\x03", 4));
    HostFile("drv.dll", "not a library");
    HostFile("prefetch.txt", "! a comment line\n"
                             "S 1 abc.txt\n"
                             "s 0 \"my file.txt\" \"C:\\sub dir\\x y.txt\"\n"
                             "B 0 cal.bin\n"
                             "D 1 drv.dll\n"
                             "X 0 abc.txt other.txt\n"
                             "B 0 missing.bin\n"
                             "S 0\n"
                             "Z 0 x\n");
    qxtest::WriteFile(mTarget.Host("C/sub dir/keep"), "");
    PrefetchLoad();

    EXPECT_EQ(qxtest::ReadFile(mTarget.Host("C/abc.txt")), "alpha beta\n");
    EXPECT_FALSE(HostHas("abc.txt")) << "flag 1 deletes the host file";
    EXPECT_EQ(qxtest::ReadFile(mTarget.Host("C/sub dir/x y.txt")), "with a blank");
    EXPECT_TRUE(HostHas("my file.txt"));
    int32 size = 0;
    const void* cal = GetMemoryFileInfo("CAL.BIN", &size);
    ASSERT_NE(cal, nullptr);
    EXPECT_EQ(size, 4);
    EXPECT_EQ(std::memcmp(cal, "\x01\x02\x00\x03", 4), 0);
    EXPECT_EQ(GetMemoryFileInfo("cal.bin", nullptr), cal);
    EXPECT_EQ(GetMemoryFileInfo("missing.bin", nullptr), nullptr);
    EXPECT_FALSE(HostHas("drv.dll")) << "deleted even though it did not load";
    struct stat st;
    EXPECT_NE(stat(mTarget.Host("C/other.txt").c_str(), &st), 0) << "unknown command ignored";
    EXPECT_TRUE(DbgGetDebugging());
}

TEST_F(PrefetchTest, RamDiskTargetsNeverLeaveTheTargetRoot) {
    HostFile("evil.txt", "payload");
    HostFile("list.txt", "S 0 evil.txt ..\\..\\escape.txt\n"
                         "S 0 evil.txt \"C:\\..\\..\\escape2.txt\"\n"
                         "S 0 evil.txt C:/a/../../escape3.txt\n"
                         "S 0 evil.txt nodir\\x.txt\n");
    qxtest::ReportCapture reports;
    PrefetchLoadList("list.txt");
    EXPECT_EQ(reports.Count("Error (gle: 123) creating ramdisk file C:\\..\\..\\escape.txt"), 1);
    EXPECT_EQ(reports.Count("Error (gle: 123) creating ramdisk file C:\\..\\..\\escape2.txt"), 1);
    EXPECT_EQ(reports.Count("Error (gle: 123) creating ramdisk file C:/a/../../escape3.txt"), 1);
    EXPECT_EQ(reports.Count("Error (gle: 3) creating ramdisk file C:\\nodir\\x.txt"), 1) << "path not found";
    std::string parent = mTarget.Dir().substr(0, mTarget.Dir().rfind('/'));
    struct stat st;
    for (const char* name : {"escape.txt", "escape2.txt", "escape3.txt"}) {
        EXPECT_NE(stat((parent + "/" + name).c_str(), &st), 0) << name;
        EXPECT_NE(stat((mTarget.Dir() + "/" + name).c_str(), &st), 0) << name;
    }
}

TEST_F(PrefetchTest, TheMemoryFileTableKeeps128Entries) {
    HostFile("d.bin", "x");
    std::string list;
    for (int i = 0; i < 129; i++)
        list += "B 0 d.bin m" + std::to_string(i) + "\n";
    HostFile("mem.txt", list);
    PrefetchLoadList("mem.txt");
    EXPECT_NE(GetMemoryFileInfo("M127", nullptr), nullptr);
    EXPECT_EQ(GetMemoryFileInfo("m128", nullptr), nullptr);
}

TEST_F(PrefetchTest, AListTheHostCannotOpenDoesNothing) {
    PrefetchLoadList("nothing.txt");
    PrefetchLoadList("");
    PrefetchLoadList(nullptr);
    EXPECT_EQ(GetMemoryFileInfo("x", nullptr), nullptr);
}

} // namespace
