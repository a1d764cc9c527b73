// The file calls whole-file saves and shared appends stand on: what a name
// finally names through symbolic links beneath its drive, new files made
// with given permissions, and the update lock between handles of a file.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <string>
#include <thread>

#include "platform/drives.h"
#include "platform/environ.h"
#include "platform/files.h"
#include "platform/threads.h"
#include "tests/support/target_root.h"
#include "tests/support/wait_until.h"

namespace {

using namespace pl;

class FileSavesTest : public ::testing::Test {
protected:
    void SetUp() override {
        SetTargetRoot(mRoot.Dir().c_str());
        ResetEnvironment();
        std::filesystem::create_directories(Host("C/real"));
        std::filesystem::create_directories(Host("C/sub"));
    }
    void TearDown() override {
        ResetEnvironment();
        SetTargetRoot(nullptr);
    }
    std::string Host(const std::string& rel) const { return mRoot.Host(rel); }
    void Link(const std::string& text, const std::string& rel) { std::filesystem::create_symlink(text, Host(rel)); }

    qxtest::TempTargetRoot mRoot;
};

TEST_F(FileSavesTest, ResolveFinalNameFollowsLinksThatStayBeneathTheDrive) {
    qxtest::WriteFile(Host("C/real/File.txt"), "x");
    ASSERT_EQ(::chmod(Host("C/real/File.txt").c_str(), 0640), 0);
    std::filesystem::create_hard_link(Host("C/real/File.txt"), Host("C/real/second.txt"));
    Link("real/File.txt", "C/a");
    Link("../a", "C/sub/b");      // a link to a link
    Link("real/new.txt", "C/n");  // to a name not there yet
    Link("../../etc/x", "C/up");  // above the drive's root
    Link("/etc/passwd", "C/abs"); // out of the drive
    Link("loop2", "C/loop1");
    Link("loop1", "C/loop2");
    struct Case {
        const char* name;
        DWORD err;
        const char* path;
        bool exists;
        DWORD links;
    } cases[] = {
        {"C:\\real\\file.txt", ERROR_SUCCESS, "C:\\real\\File.txt", true, 2},
        {"C:\\A", ERROR_SUCCESS, "C:\\real\\File.txt", true, 2},
        {"c:\\sub\\b", ERROR_SUCCESS, "C:\\real\\File.txt", true, 2},
        {"C:\\n", ERROR_SUCCESS, "C:\\real\\new.txt", false, 0},
        {"C:\\real\\none.txt", ERROR_SUCCESS, "C:\\real\\none.txt", false, 0},
        {"C:\\up", ERROR_ACCESS_DENIED, "", false, 0},
        {"C:\\abs", ERROR_ACCESS_DENIED, "", false, 0},
        {"C:\\loop1", ERROR_ACCESS_DENIED, "", false, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FinalName fin;
        ASSERT_EQ(ResolveFinalName(c.name, &fin), c.err);
        if (c.err) continue;
        EXPECT_EQ(fin.path, c.path);
        EXPECT_EQ(fin.exists, c.exists);
        EXPECT_EQ(fin.links, c.links);
        if (c.exists) {
            EXPECT_EQ(fin.mode, 0640u);
        }
    }
}

TEST_F(FileSavesTest, CreateNewFileAGivesTheModeFromTheStartAndNeverOpensWhatIsThere) {
    HANDLE h = CreateNewFileA("C:\\real\\p.tmp", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ, 0600);
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    struct stat st;
    ASSERT_EQ(::stat(Host("C/real/p.tmp").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    DWORD put = 0;
    EXPECT_TRUE(WriteFile(h, "abc", 3, &put, nullptr));
    EXPECT_TRUE(CloseHandle(h));
    // An existing name, a link (even one to nowhere): refused, untouched.
    Link("nowhere.txt", "C/real/l.tmp");
    for (const char* name : {"C:\\real\\p.tmp", "C:\\real\\l.tmp"}) {
        SCOPED_TRACE(name);
        EXPECT_EQ(CreateNewFileA(name, GENERIC_WRITE, 0, 0600), INVALID_HANDLE_VALUE);
        EXPECT_EQ(GetLastError(), DWORD(ERROR_FILE_EXISTS));
    }
    EXPECT_EQ(qxtest::ReadFile(Host("C/real/p.tmp")), "abc");
    EXPECT_FALSE(std::filesystem::exists(Host("C/real/nowhere.txt")));
}

// Two handles of one file: the second's lock waits until the first unlocks;
// a handle closed while holding it lets the next one in; only the holder
// unlocks.
TEST_F(FileSavesTest, TheUpdateLockStandsBetweenHandlesOfOneFile) {
    qxtest::WriteFile(Host("C/real/log.bin"), "data");
    auto open = [] {
        return CreateFileA("C:\\real\\log.bin", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                           nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    };
    HANDLE a = open(), b = open();
    ASSERT_NE(a, INVALID_HANDLE_VALUE);
    ASSERT_NE(b, INVALID_HANDLE_VALUE);
    ASSERT_TRUE(LockFileForUpdate(a));
    EXPECT_FALSE(UnlockFileForUpdate(b));
    EXPECT_EQ(GetLastError(), DWORD(ERROR_NOT_LOCKED));
    // Neither reads nor writes wait for it.
    DWORD n = 0;
    char buf[4];
    EXPECT_TRUE(ReadFile(b, buf, 4, &n, nullptr));
    std::atomic<bool> waiting{false}, got{false}, firstDone{false}, inOrder{false};
    std::thread second([&] {
        waiting = true;
        EXPECT_TRUE(LockFileForUpdate(b));
        inOrder = firstDone.load();
        got = true;
    });
    ASSERT_TRUE(qxtest::WaitUntil([&] { return waiting.load(); }, 60000));
    firstDone = true;
    EXPECT_TRUE(UnlockFileForUpdate(a));
    ASSERT_TRUE(qxtest::WaitUntil([&] { return got.load(); }, 60000));
    second.join();
    EXPECT_TRUE(inOrder.load());
    // The holder's handle closes: the lock goes with it.
    got = false;
    std::thread third([&] {
        EXPECT_TRUE(LockFileForUpdate(a));
        got = true;
    });
    EXPECT_TRUE(CloseHandle(b));
    ASSERT_TRUE(qxtest::WaitUntil([&] { return got.load(); }, 60000));
    third.join();
    EXPECT_TRUE(UnlockFileForUpdate(a));
    EXPECT_TRUE(CloseHandle(a));
}

} // namespace
