// The Win32 file copy behind FCopyCore, on files of a temporary target root.

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "mgsource/debug/dbgtools.h"
#include "mgsource/files/filemgr.h"
#include "platform/drives.h"
#include "platform/environ.h"
#include "platform/files.h"
#include "platform/threads.h"
#include "tests/support/report_capture.h"
#include "tests/support/target_root.h"

namespace {

class FileCopyTest : public ::testing::Test {
protected:
    void SetUp() override { pl::SetTargetRoot(mRoot.Dir().c_str()); }
    void TearDown() override { pl::ResetEnvironment(); }
    qxtest::TempTargetRoot mRoot;
};

// Byte i is (7i + 3) mod 256, so byte 36 is 255 and byte 37 wraps to 6. The bytes repeat only
// after 256, which exposes data shifted by any smaller distance.
std::string Pattern(size_t n) {
    std::string s(n, 0);
    for (size_t i = 0; i < n; ++i)
        s[i] = char((i * 7 + 3) & 0xFF);
    return s;
}

TEST_F(FileCopyTest, CopiesInChunks) {
    const std::string data = Pattern(1000); // not a multiple of the chunk
    qxtest::WriteFile(mRoot.Host("C/src.bin"), data);
    qxtest::WriteFile(mRoot.Host("C/out/dst.bin"), "old contents that are longer than nothing");
    qxtest::ReportCapture reports;
    EXPECT_EQ(StubFileCopy("C:\\src.bin", "C:\\out\\dst.bin", pl::FALSE), pl::TRUE);
    EXPECT_EQ(qxtest::ReadFile(mRoot.Host("C/out/dst.bin")), data);
    EXPECT_EQ(reports.Count("1000 bytes ", kDbgPrintf), 1);
    // With the fail-if-exists flag set, a destination that does not exist yet must still be
    // created.
    EXPECT_EQ(StubFileCopy("C:\\src.bin", "C:\\new.bin", pl::TRUE), pl::TRUE);
    EXPECT_EQ(qxtest::ReadFile(mRoot.Host("C/new.bin")), data);
    // A zero-byte source is a successful copy, not a read failure.
    qxtest::WriteFile(mRoot.Host("C/empty.bin"), "");
    EXPECT_EQ(StubFileCopy("C:\\empty.bin", "C:\\empty2.bin", pl::FALSE), pl::TRUE);
    EXPECT_EQ(qxtest::ReadFile(mRoot.Host("C/empty2.bin")), "");
}

TEST_F(FileCopyTest, FailIfExistsLeavesTheDestination) {
    qxtest::WriteFile(mRoot.Host("C/src.txt"), "new");
    qxtest::WriteFile(mRoot.Host("C/dst.txt"), "keep me");
    // Clearing the last error keeps a stale code from satisfying the check below.
    pl::SetLastError(0);
    // The destination differs from dst.txt only in case, and must still count as existing.
    EXPECT_EQ(StubFileCopy("C:\\src.txt", "c:\\DST.TXT", pl::TRUE), pl::FALSE);
    EXPECT_EQ(pl::GetLastError(), pl::ERROR_FILE_EXISTS);
    EXPECT_EQ(qxtest::ReadFile(mRoot.Host("C/dst.txt")), "keep me");
}

TEST_F(FileCopyTest, MissingSourceLeavesTheDestination) {
    qxtest::WriteFile(mRoot.Host("C/dst.txt"), "keep me");
    // Overwriting is allowed here, so dst.txt survives only if the source is found missing before
    // the destination is truncated.
    EXPECT_EQ(StubFileCopy("C:\\missing.txt", "C:\\dst.txt", pl::FALSE), pl::FALSE);
    EXPECT_EQ(pl::GetLastError(), pl::ERROR_FILE_NOT_FOUND);
    EXPECT_EQ(qxtest::ReadFile(mRoot.Host("C/dst.txt")), "keep me");
}

TEST_F(FileCopyTest, RefusesToCopyAFileOntoItself) {
    qxtest::WriteFile(mRoot.Host("C/dir/Self.txt"), "precious");
    // The same file is spelled exactly, in another case, and with forward slashes and a parent
    // step, so comparing the raw strings is not enough to detect it.
    for (const char* dst : {"C:\\dir\\Self.txt", "c:\\DIR\\self.TXT", "C:/dir/../dir/SELF.txt"}) {
        SCOPED_TRACE(dst);
        pl::SetLastError(0);
        EXPECT_EQ(StubFileCopy("C:\\dir\\Self.txt", dst, pl::FALSE), pl::FALSE);
        EXPECT_EQ(pl::GetLastError(), pl::ERROR_SHARING_VIOLATION);
        EXPECT_EQ(qxtest::ReadFile(mRoot.Host("C/dir/Self.txt")), "precious");
    }
}

TEST_F(FileCopyTest, ReadFailureRemovesThePartialDestination) {
    qxtest::WriteFile(mRoot.Host("C/src.bin"), Pattern(1000));
    // Another handle locks bytes past the first chunks: reading them fails.
    pl::HANDLE locker = pl::CreateFileA("C:\\src.bin", pl::GENERIC_READ, pl::FILE_SHARE_READ, nullptr,
                                        pl::OPEN_EXISTING, pl::FILE_ATTRIBUTE_NORMAL, nullptr);
    ASSERT_NE(locker, pl::INVALID_HANDLE_VALUE);
    // Offset 300 and length 100, low and high halves each, lock bytes 300 to 399.
    ASSERT_TRUE(pl::LockFile(locker, 300, 0, 100, 0));
    qxtest::ReportCapture reports;
    EXPECT_EQ(StubFileCopy("C:\\src.bin", "C:\\dst.bin", pl::FALSE), pl::FALSE);
    // The code of the failed read must outlast the closing and deleting that follow it.
    EXPECT_EQ(pl::GetLastError(), pl::ERROR_LOCK_VIOLATION);
    EXPECT_EQ(reports.Count("FileCopy: Error reading source file!", kDbgPrintf), 1);
    EXPECT_EQ(pl::GetFileAttributesA("C:\\dst.bin"), pl::INVALID_FILE_ATTRIBUTES);
    EXPECT_TRUE(pl::UnlockFile(locker, 300, 0, 100, 0));
    EXPECT_TRUE(pl::CloseHandle(locker));
}

TEST_F(FileCopyTest, FolderSourceOrBadArguments) {
    std::filesystem::create_directories(mRoot.Host("C/folder"));
    // The folder must be refused without leaving an empty x.bin behind.
    EXPECT_EQ(StubFileCopy("C:\\folder", "C:\\x.bin", pl::FALSE), pl::FALSE);
    EXPECT_EQ(pl::GetFileAttributesA("C:\\x.bin"), pl::INVALID_FILE_ATTRIBUTES);
    EXPECT_EQ(StubFileCopy(nullptr, "C:\\x.bin", pl::FALSE), pl::FALSE);
    EXPECT_EQ(StubFileCopy("C:\\x.bin", nullptr, pl::FALSE), pl::FALSE);
}

} // namespace
