// Board services: the LED register in the shared window, the switches, the
// program path, reboot as a process end, and prefetch lists run against the
// real host side (hostproxy in-process, host files under a temporary host
// root) with the RAM-disk files landing in a temporary target root.
#include "pharlap/phsource/prefetch/prefetch.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <string>
#include <thread>

#include "hostproxy/handlers.h"
#include "hostproxy/hostproxy.h"
#include "mgsource/debug/dbgtools.h"
#include "mgsource/memory/memory.h"
#include "mgsource/threads/thread.h"
#include "platform/board.h"
#include "platform/drives.h"
#include "platform/physmem.h"
#include "rtproxy/rtproxy.h"
#include "tests/rtproxy/rtproxy_test_util.h"
#include "tests/support/report_capture.h"
#include "tests/support/target_root.h"

// Tests board and prefetch code from both ends of what it shares with a host. The LED tests write
// through one side and read the same window through a mapping opened separately. The reboot tests
// need processes of their own, so one runs as a death test and the other spawns this binary again,
// keeping its count in a file. The prefetch fixture starts the host server, then the target's
// proxy; a test writes host files and a list, loads the list, and looks for results in the target
// root, the memory file table or the captured reports.
extern char** environ;

namespace {

uInt16 LedWordSeenByTheHost() {
    pl::PhysWindow w;
    EXPECT_TRUE(pl::PhysWindowOpen(pl::PhysWindowName(), &w));
    // The register is 16 bits wide at byte 0xA of the window, an even offset, as an atomic access
    // of that width needs.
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
    // Only LEDs 0 and 1 exist. Other numbers give -1, and the register read below must still be 0
    // after these calls.
    EXPECT_EQ(LedOutput(2, 1), -1);
    EXPECT_EQ(LedOutput(-1, 1), -1);
    EXPECT_EQ(LedInput(2), -1);
    EXPECT_EQ(LedWordSeenByTheHost(), 0);
    EXPECT_EQ(LedOutput(1, 1), 0);
    EXPECT_EQ(LedInput(1), 1);
    EXPECT_EQ(LedInput(0), 0) << "LED 0 unchanged";
    EXPECT_EQ(LedWordSeenByTheHost(), 2);
    // The value is a truth value and not a bit pattern: 5 sets just bit 0, so 2 becomes 3.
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
    // 0xF002 is the top four bits plus bit 1, so LED 0 reads 0 and LED 1 reads 1. Lighting LED 0
    // must merge its bit in and give 0xF003; writing the LED bits alone would give 3.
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
    // This style runs the test binary afresh for the death test instead of only forking, so
    // threads already running here cannot upset the child.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(RebootSystem(), ::testing::ExitedWithCode(pl::kBoardResetExitCode), "");
}

// The program started again in place of itself: a child run of this test
// program counts its boots in a file and reboots until it has booted twice.
TEST(BoardExecTest, Child) {
    // The variable is also the switch: in an ordinary run it is unset and the test skips, so the
    // main test process never reboots.
    const char* file = std::getenv("QXRT_TEST_BOOT_FILE");
    if (!file) GTEST_SKIP() << "run by RebootSystemWithExecStartsTheProgramAgain";
    int boots = 0;
    // On the first boot there is no file and the count stays 0. The new count must be on disk
    // before the reboot, since memory does not survive it: the first boot writes 1 and reboots,
    // the second reads 1, writes 2 and ends.
    std::ifstream(file) >> boots;
    std::ofstream(file) << boots + 1;
    if (boots + 1 < 2) RebootSystem();
}

TEST(BoardExecTest, RebootSystemWithExecStartsTheProgramAgain) {
    char tmpl[] = "/tmp/qxboot.XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    std::string file = std::string(tmpl) + "/boots";
    std::string self(4096, '\0');
    // readlink adds no terminating zero, so its result gives the length and the string is cut to
    // it below.
    ssize_t n = readlink("/proc/self/exe", self.data(), self.size() - 1);
    ASSERT_GT(n, 0);
    self.resize(size_t(n));
    std::string filter = "--gtest_filter=BoardExecTest.Child";
    char* argv[] = {self.data(), filter.data(), nullptr};
    std::vector<std::string> envText = {"QXRT_REBOOT=exec", "QXRT_TEST_BOOT_FILE=" + file};
    // The child runs one test: no sharding of this run may leave it out.
    auto dropped = [](const char* e) {
        // The first two names are set afresh above, and an inherited copy would leave two entries
        // of one name.
        for (const char* name : {"QXRT_REBOOT=", "QXRT_TEST_BOOT_FILE=", "GTEST_TOTAL_SHARDS=", "GTEST_SHARD_INDEX="})
            if (std::strncmp(e, name, std::strlen(name)) == 0) return true;
        return false;
    };
    for (char** e = environ; *e; e++)
        if (!dropped(*e)) envText.push_back(*e);
    std::vector<char*> envp;
    // Pointers are taken only once envText is complete; a later push_back could move the strings
    // and leave them dangling.
    for (std::string& t : envText)
        envp.push_back(t.data());
    envp.push_back(nullptr);
    posix_spawn_file_actions_t quiet;
    posix_spawn_file_actions_init(&quiet);
    posix_spawn_file_actions_addopen(&quiet, 1, "/dev/null", O_WRONLY, 0);
    pid_t pid = 0;
    int spawned = posix_spawn(&pid, self.c_str(), &quiet, nullptr, argv, envp.data());
    posix_spawn_file_actions_destroy(&quiet);
    ASSERT_EQ(spawned, 0);
    int status = 0;
    pid_t done = 0;
    // Polling instead of a blocking wait lets a program that reboots forever fail the test. One
    // pid covers both boots, because a program replaced in place keeps its pid.
    for (int i = 0; i < 3000 && done == 0; i++) { // at most 30 s
        done = waitpid(pid, &status, WNOHANG);
        if (done == 0) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    if (done == 0) {
        kill(pid, SIGKILL);
        waitpid(pid, &status, 0);
        FAIL() << "the rebooted program did not end";
    }
    EXPECT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
    int boots = 0;
    std::ifstream(file) >> boots;
    EXPECT_EQ(boots, 2) << "started once, rebooted into itself once";
    std::system(("rm -rf " + std::string(tmpl)).c_str());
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
        // PrefetchLoad takes no name, so this setting names the list it runs; PrefetchLoadList is
        // given one.
        hs.prefetchConfig = "prefetch.txt";
        hs.print = [](const std::string&) {};
        hostproxy::Options opts;
        opts.connectTimeoutMs = 300;
        opts.handler = std::make_shared<hostproxy::HostHandler>(hs);
        // The server opens the window by name, while the proxy below is handed the base of the
        // same window. The server is started first so that the proxy finds its other side there.
        ASSERT_EQ(mServer.Start(mWindow.Name(), opts), 0);
        RTProxyConfig cfg;
        cfg.window = mWindow.Base();
        cfg.connectTimeoutMs = 5000;
        cfg.heartbeatMs = 100;
        ASSERT_TRUE(RTProxyStart(&cfg));
    }
    void TearDown() override {
        // Both sides stop before the host root they work on is removed.
        RTProxyStop();
        mServer.Stop();
        // Entries must not outlive a test: the 128-entry test finds m127 only if the table starts
        // empty.
        PrefetchExit();
        // A prefetch load can leave debugging switched on, as the first prefetch test checks.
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
    // Declared before mServer, so it is destroyed after it and the window outlasts its user.
    qxtest::TestWindow mWindow;
    hostproxy::Server mServer;
};

TEST_F(PrefetchTest, PrefetchLoadRunsTheHostsListIntoRamDiskAndMemoryFiles) {
    HostFile("abc.txt", "alpha beta\n");
    HostFile("my file.txt", "with a blank");
    // The length is given because the data holds a zero byte, which would otherwise end the string
    // after two bytes.
    HostFile("cal.bin", std::string("\x01\x02\x00\x03", 4));
    HostFile("drv.dll", "not a library");
    // A line holds a command letter in either case, a flag, a host file and an optional target
    // name, with quotes around names that contain blanks. Without a target, "S 1 abc.txt" lands as
    // C:\abc.txt.
    HostFile("prefetch.txt", "! a comment line\n"
                             "S 1 abc.txt\n"
                             "s 0 \"my file.txt\" \"C:\\sub dir\\x y.txt\"\n"
                             "B 0 cal.bin\n"
                             "D 1 drv.dll\n"
                             "X 0 abc.txt other.txt\n"
                             "B 0 missing.bin\n"
                             "S 0\n"
                             "Z 0 x\n");
    // Writing this file creates "sub dir" on the target drive; the load does not make missing
    // folders itself.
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
    // Look-up ignores case, accepts a null size pointer and returns the same block each time.
    EXPECT_EQ(GetMemoryFileInfo("cal.bin", nullptr), cal);
    EXPECT_EQ(GetMemoryFileInfo("missing.bin", nullptr), nullptr);
    EXPECT_FALSE(HostHas("drv.dll")) << "deleted even though it did not load";
    struct stat st;
    EXPECT_NE(stat(mTarget.Host("C/other.txt").c_str(), &st), 0) << "unknown command ignored";
    EXPECT_TRUE(DbgGetDebugging());
}

// Names without a drive are taken from C:\, which is why the first report shows a longer name than
// the list. Error 123 marks a name that climbs above the drive; error 3 marks a folder that does
// not exist.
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
    // The drive is a folder within the target root, so one step too far lands in the root and two
    // land in its parent. escape3 goes into "a" and up twice, one step too far; the other two
    // climb two steps. Both places are checked for each name.
    for (const char* name : {"escape.txt", "escape2.txt", "escape3.txt"}) {
        EXPECT_NE(stat((parent + "/" + name).c_str(), &st), 0) << name;
        EXPECT_NE(stat((mTarget.Dir() + "/" + name).c_str(), &st), 0) << name;
    }
}

TEST_F(PrefetchTest, TheMemoryFileTableKeeps128Entries) {
    HostFile("d.bin", "x");
    std::string list;
    // One host file is loaded under 129 names, m0 to m128. The first 128 fill the table, so m127
    // is found and m128 is dropped.
    for (int i = 0; i < 129; i++)
        list += "B 0 d.bin m" + std::to_string(i) + "\n";
    HostFile("mem.txt", list);
    PrefetchLoadList("mem.txt");
    EXPECT_NE(GetMemoryFileInfo("M127", nullptr), nullptr);
    EXPECT_EQ(GetMemoryFileInfo("m128", nullptr), nullptr);
}

TEST_F(PrefetchTest, AListTheHostCannotOpenDoesNothing) {
    // A missing file, an empty name and a null name must all return normally and add no memory
    // file.
    PrefetchLoadList("nothing.txt");
    PrefetchLoadList("");
    PrefetchLoadList(nullptr);
    EXPECT_EQ(GetMemoryFileInfo("x", nullptr), nullptr);
}

} // namespace
