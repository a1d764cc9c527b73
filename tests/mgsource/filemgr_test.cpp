// Tests of the file manager on real files in a temporary target root: OS
// text and the name check, open to close, seek and size, locks, information,
// access rights, move, copy, remove, folders, listings, volumes, extension
// tables and folder paths.

#include "mgsource/files/filemgr.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/statvfs.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "mgsource/memory/memory.h"
#include "mgsource/settings/config.h"
#include "platform/drives.h"
#include "platform/environ.h"
#include "platform/files.h"
#include "platform/threads.h"
#include "tests/support/pascal_string.h"
#include "tests/support/target_root.h"
#include "tests/support/target_root_test.h"
#include "tests/support/test_path.h"
#include "tools/resfixture/resfixture.h"

namespace {

// A path owned by the test; an empty path when made without text.
struct P : qxtest::TestPath {
    using TestPath::TestPath;
    // A default constructor is not inherited by the using declaration, so it is written out. The
    // result serves both as the empty path and as a path for calls such as FAppPath to fill.
    P() { p = FEmptyPath(nullptr); }
};

// The path's text; the test fails when it has none.
std::string Text(Path p) {
    std::string s;
    // EXPECT is needed because a fatal gtest assertion cannot be used in a function that returns a
    // value.
    EXPECT_TRUE(qxtest::GetPathText(p, &s));
    return s;
}

std::vector<uChar> PS(const std::string& s) {
    return qxtest::PascalBytes(s);
}

// An extension table handle: {count, entries {type, ext[4]}}.
UHandle ExtTable(std::vector<std::pair<const char*, const char*>> entries) {
    // Four bytes of count plus eight per entry, so two entries take 20 bytes. The tests pass the
    // handle to FSetRezExtTables and do not dispose of it themselves.
    UHandle h = AZNewHClr(4 + 8 * int32(entries.size()));
    int32 n = int32(entries.size());
    std::memcpy(*h, &n, 4);
    for (int32 i = 0; i < n; i++) {
        // FourCC takes a reference to a char[5], hence the cast from a pointer. Each type string
        // must therefore be exactly four characters and its terminator.
        uInt32 type = FourCC(*reinterpret_cast<const char(*)[5]>(entries[size_t(i)].first));
        std::memcpy(*h + 4 + 8 * i, &type, 4);
        // strncpy pads a short extension with zeros, so "vi" is stored as v, i, 0, 0. A
        // four-character extension would have no terminator.
        std::strncpy(reinterpret_cast<char*>(*h + 8 + 8 * i), entries[size_t(i)].second, 4);
    }
    return h;
}

class FileMgrTest : public qxtest::TargetRootTest {
protected:
    void SetUp() override {
        TargetRootTest::SetUp();
        ASSERT_EQ(FMInit(), kMgErrNone);
    }
    // The tables are set through a free function and not held in the fixture, so they are cleared
    // here to keep one test's extensions out of the next.
    void TearDown() override {
        FSetRezExtTables(nullptr, nullptr);
        TargetRootTest::TearDown();
    }
    std::string Host(const std::string& rel) const { return mRoot.Host(rel); }
    void Put(const std::string& rel, const std::string& text) { qxtest::WriteFile(Host(rel), text); }
};

// ---- Names and OS text ----

TEST(FNameIsValid, Flags) {
    // Reserved names must match as a whole, so com1 is reserved while com10 and console are not. A
    // trailing dot on nul. is reported alone, without the reserved flag. Bad characters are
    // collected in the order they appear in the name.
    struct Case {
        const char* name;
        int32 flags;
        const char* bad;
    } cases[] = {
        {"file.txt", 0, ""},
        {"a.", kNameTrailingDot, ""},
        {"com1", kNameReserved, ""},
        {"CLOCK$", kNameReserved, ""},
        {"lpt0", kNameReserved, ""},
        {"com10", 0, ""},
        {"console", 0, ""},
        {"a:b*c", kNameBadChars, ":*"},
        {"x/y\\", kNameBadChars, "/\\"},
        {"\xe9t\xe9", 0, ""},
        {"nul.", kNameTrailingDot, ""},
    };
    for (const Case& c : cases) {
        char bad[64] = "";
        EXPECT_EQ(FNameIsValid(PS(c.name).data(), bad), c.flags) << c.name;
        EXPECT_STREQ(bad, c.bad) << c.name;
    }
}

TEST(FPathToOSPath, TextAndRefusals) {
    // Room for the longest accepted text, 260 bytes, and its terminator.
    char os[261];
    {
        P p("C:\\dir\\file.txt");
        EXPECT_EQ(FPathToOSPath(p, os, 0), kMgErrNone);
        EXPECT_STREQ(os, "C:\\dir\\file.txt");
    }
    {
        // A bare volume gains the backslash that makes it a root, and its letter keeps its case.
        P p("c:");
        EXPECT_EQ(FPathToOSPath(p, os, 0), kMgErrNone);
        EXPECT_STREQ(os, "c:\\");
    }
    // The refusals are a trailing dot, reserved names at the root and in a folder, a forward
    // slash, a relative path, and a drive of two letters.
    for (const char* text : {"C:\\name.", "C:\\com1", "C:\\dir\\clock$", "C:/a", "rel\\x", "CD:\\x"}) {
        P p(text);
        EXPECT_EQ(FPathToOSPath(p, os, 0), kMgErrArg) << text;
    }
    for (const char* text : {"C:\\com10", "C:\\console"}) {
        P p(text);
        EXPECT_EQ(FPathToOSPath(p, os, 0), kMgErrNone) << text;
    }
    P empty;
    EXPECT_EQ(FPathToOSPath(empty, os, 0), kMgErrArg);
    // Over 260 bytes: 1, whatever the last OS error holds.
    std::string ok = "C:\\" + std::string(100, 'a') + "\\" + std::string(156, 'b');
    // 3 bytes of root, 100 of folder, 1 separator and 156 of name make exactly 260. One more
    // character in over crosses the limit.
    ASSERT_EQ(ok.size(), 260u);
    P fits(ok), over(ok + "c");
    EXPECT_EQ(FPathToOSPath(fits, os, 0), kMgErrNone);
    // Error 5 maps to 8 in FErrFromOS, so an answer of kMgErrArg shows the length refusal does not
    // go through the last error.
    pl::SetLastError(pl::ERROR_ACCESS_DENIED);
    EXPECT_EQ(FPathToOSPath(over, os, 0), kMgErrArg);
    // The buffer still held the text of fits, so a refusal must empty it.
    EXPECT_STREQ(os, "");
}

TEST(FErrFromOS, Table) {
    // Several OS codes share one MgErr: file not found, path not found and a bad directory name
    // are all 7, while access denied, sharing and lock violations are all 8. A full disk (112) is
    // the general 6 here, although errno 28 gives 9 in the next table.
    struct Case {
        pl::DWORD os;
        MgErr err;
    } cases[] = {{2, 7},   {3, 7},    {267, 7}, {5, 8},   {32, 8},  {33, 8}, {8, 2},
                 {80, 10}, {183, 10}, {87, 1},  {123, 1}, {158, 1}, {1, 6},  {112, 6}};
    for (const Case& c : cases) {
        pl::SetLastError(c.os);
        EXPECT_EQ(FErrFromOS(), c.err) << c.os;
    }
}

TEST(FErrFromErrno, Table) {
    // The flag matters for errno 2: a missing file is 7 with flag 0 but 1 with flag 1. The other
    // rows leave the flag at 0.
    struct Case {
        int e;
        int32 flag;
        MgErr err;
    } cases[] = {{0, 0, 0},   {2, 0, 7},   {2, 1, 1},   {9, 0, 1},  {22, 0, 1}, {12, 0, 2}, {13, 0, 8},
                 {17, 0, 10}, {23, 0, 11}, {24, 0, 11}, {28, 0, 9}, {29, 0, 4}, {5, 0, 6}};
    for (const Case& c : cases) {
        // errno is set right before the call, since a library call in between could change it.
        errno = c.e;
        EXPECT_EQ(FErrFromErrno(c.flag), c.err) << c.e;
    }
}

TEST(FSecs1904, FileTimesFrom1904) {
    // The start of 1970 in FILETIME units, 100 ns ticks since 1601. From 1904 to 1970 there are
    // 24107 days, and 24107 * 86400 gives the 2082844800 seconds expected below.
    const uInt64 unixEpoch = 116444736000000000ull;
    EXPECT_EQ(FSecs1904FromFileTime(unixEpoch), 2082844800u);
    EXPECT_EQ(FSecs1904FromFileTime(unixEpoch + 10000000ull * 86400), 2082844800u + 86400);
    EXPECT_EQ(FFileTimeFromSecs1904(2082844800u), unixEpoch);
    // 1601 lies before 1904, so the result stops at 0 instead of wrapping to a large unsigned
    // value.
    EXPECT_EQ(FSecs1904FromFileTime(0), 0u);
}

// ---- Open files ----

TEST_F(FileMgrTest, OpenReadWriteSeekAndSize) {
    P vol("C:"), missing("C:\\missing.bin"), path("C:\\f.bin");
    File f = nullptr;
    EXPECT_EQ(FMOpen(&f, vol, kFMOpenRead, kFMDenyNone), kMgErrArg);
    EXPECT_EQ(FMOpen(&f, missing, kFMOpenRead, kFMDenyNone), kMgErrNotFound);
    // f.bin does not exist yet, so kMgErrArg instead of kMgErrNotFound shows that the open mode is
    // checked before the file is looked up.
    EXPECT_EQ(FMOpen(&f, path, 4, kFMDenyNone), kMgErrArg);
    // f denies reading and writing to others until it is closed, which the sharing check further
    // down depends on.
    EXPECT_EQ(FCreate(&f, path, 0666, kFMOpenReadWrite, kFMDenyReadWrite, nullptr), kMgErrNone);
    File again = nullptr;
    EXPECT_EQ(FCreate(&again, path, 0666, kFMOpenReadWrite, kFMDenyNone, nullptr), kMgErrExists);
    int32 n = -1;
    EXPECT_EQ(FMWrite(f, 10, &n, reinterpret_cast<const uChar*>("0123456789")), kMgErrNone);
    EXPECT_EQ(n, 10);
    // A write of zero bytes accepts a null buffer and still sets the count, replacing the 10 left
    // from the write before.
    EXPECT_EQ(FMWrite(f, 0, &n, nullptr), kMgErrNone);
    EXPECT_EQ(n, 0);
    int32 pos = -1, size = -1;
    EXPECT_EQ(FMTell(f, &pos), kMgErrNone);
    EXPECT_EQ(pos, 10);
    // Beyond the end: 4, at the end. Before the start: 4, at 0.
    EXPECT_EQ(FMSeek(f, 11, kFMFromStart), kMgErrEOF);
    FMTell(f, &pos);
    EXPECT_EQ(pos, 10);
    EXPECT_EQ(FMSeek(f, -20, kFMFromCurrent), kMgErrEOF);
    FMTell(f, &pos);
    EXPECT_EQ(pos, 0);
    // Three before the end of 10 bytes is position 7, which leaves three bytes for the read of
    // five below.
    EXPECT_EQ(FMSeek(f, -3, kFMFromEnd), kMgErrNone);
    FMTell(f, &pos);
    EXPECT_EQ(pos, 7);
    EXPECT_EQ(FMSeek(f, 0, kFMFromCurrent), kMgErrNone);
    uChar buf[16];
    // A short read is both an error and a partial success: kMgErrEOF comes back with the count of
    // bytes delivered, so callers must look at n as well.
    EXPECT_EQ(FMRead(f, 5, &n, buf), kMgErrEOF);
    EXPECT_EQ(n, 3);
    EXPECT_EQ(FMRead(f, 5, &n, buf), kMgErrEOF); // at the end
    EXPECT_EQ(n, 0);
    // FSetEOF: a position beyond the new end stays at the new end; one
    // before it is kept.
    EXPECT_EQ(FSetEOF(f, 4), kMgErrNone);
    EXPECT_EQ(FGetEOF(f, &size), kMgErrNone);
    EXPECT_EQ(size, 4);
    FMTell(f, &pos);
    EXPECT_EQ(pos, 4);
    FMSeek(f, 1, kFMFromStart);
    EXPECT_EQ(FSetEOF(f, 8), kMgErrNone);
    FMTell(f, &pos);
    EXPECT_EQ(pos, 1);
    EXPECT_EQ(FSetEOF(f, -1), kMgErrArg);
    EXPECT_EQ(FFlush(f), kMgErrNone);

    // Held without sharing: 8 after the retries.
    File other = nullptr;
    EXPECT_EQ(FMOpen(&other, path, kFMOpenRead, kFMDenyNone), kMgErrNoPerm);
    EXPECT_EQ(other, nullptr);
    EXPECT_EQ(FMClose(f), kMgErrNone);
    EXPECT_EQ(FMClose(nullptr), kMgErrArg);
    // The explicit length keeps the four zero bytes that FSetEOF added, which would otherwise end
    // the literal at "0123".
    EXPECT_EQ(qxtest::ReadFile(Host("C/f.bin")), std::string("0123\0\0\0\0", 8));
    // Open mode 3 truncates.
    EXPECT_EQ(FMOpen(&f, path, kFMOpenWriteTruncate, kFMDenyNone), kMgErrNone);
    EXPECT_EQ(FGetEOF(f, &size), kMgErrNone);
    EXPECT_EQ(size, 0);
    FMClose(f);
    // Truncating mode is valid for FMOpen but refused by FCreateAlways. Plain write mode is
    // accepted, even though f.bin already exists.
    EXPECT_EQ(FCreateAlways(&f, path, 0666, kFMOpenWriteTruncate, kFMDenyNone, nullptr), kMgErrArg);
    EXPECT_EQ(FCreateAlways(&f, path, 0666, kFMOpenWrite, kFMDenyNone, nullptr), kMgErrNone);
    FMClose(f);
}

TEST_F(FileMgrTest, LockRangesBetweenDescriptors) {
    Put("C/l.bin", std::string(64, 'x'));
    P path("C:\\l.bin");
    File a = nullptr, b = nullptr;
    ASSERT_EQ(FMOpen(&a, path, kFMOpenReadWrite, kFMDenyNone), kMgErrNone);
    ASSERT_EQ(FMOpen(&b, path, kFMOpenReadWrite, kFMDenyNone), kMgErrNone);
    EXPECT_EQ(FLockOrUnlockRange(a, kFMFromEnd, -16, 8, 1), kMgErrNone); // bytes 48..55
    uChar buf[8];
    int32 n;
    FMSeek(b, 50, kFMFromStart);
    // Bytes 50 to 53 lie inside the range locked through a, so the read through b fails. Bytes 40
    // to 43 below lie before it and can be read.
    EXPECT_EQ(FMRead(b, 4, &n, buf), kMgErrNoPerm);
    FMSeek(b, 40, kFMFromStart);
    EXPECT_EQ(FMRead(b, 4, &n, buf), kMgErrNone);
    // 9 is not one of the seek origins, so it is refused as an argument.
    EXPECT_EQ(FLockOrUnlockRange(a, 9, 0, 8, 1), kMgErrArg);
    EXPECT_EQ(FLockOrUnlockRange(a, kFMFromStart, 48, 4, 0), kMgErrArg); // not that range: 158
    FMSeek(a, 48, kFMFromStart);
    // Position 48 plus offset 0 names bytes 48 to 55 again. Lock and unlock may use different
    // origins as long as they resolve to the same start and length.
    EXPECT_EQ(FLockOrUnlockRange(a, kFMFromCurrent, 0, 8, 0), kMgErrNone);
    FMSeek(b, 50, kFMFromStart);
    EXPECT_EQ(FMRead(b, 4, &n, buf), kMgErrNone);
    FMClose(a);
    FMClose(b);
}

// Reads and writes at an offset: the position stays (or, for a write with
// move, ends after the bytes), a short read answers 4, the other handle's
// locks and the access rights hold as for FMRead and FMWrite.
TEST_F(FileMgrTest, ReadAndWriteAtAnOffset) {
    Put("C/o.bin", "0123456789");
    P path("C:\\o.bin");
    File a = nullptr, b = nullptr, ro = nullptr;
    ASSERT_EQ(FMOpen(&a, path, kFMOpenReadWrite, kFMDenyNone), kMgErrNone);
    ASSERT_EQ(FMOpen(&b, path, kFMOpenReadWrite, kFMDenyNone), kMgErrNone);
    ASSERT_EQ(FMOpen(&ro, path, kFMOpenRead, kFMDenyNone), kMgErrNone);
    FMSeek(a, 3, kFMFromStart);
    uChar buf[16] = {};
    int32 n = -1, pos = -1;
    EXPECT_EQ(FMReadAt(a, 6, 3, &n, buf), kMgErrNone);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(buf), size_t(n)), "678");
    // Only bytes 8 and 9 remain before the end, so two of the five arrive.
    EXPECT_EQ(FMReadAt(a, 8, 5, &n, buf), kMgErrEOF);
    EXPECT_EQ(n, 2);
    EXPECT_EQ(FMWriteAt(a, 12, 2, &n, reinterpret_cast<const uChar*>("ab")), kMgErrNone); // past the end: a hole
    EXPECT_EQ(n, 2);
    FMTell(a, &pos);
    EXPECT_EQ(pos, 3);
    // The last argument asks for the position to move, so it ends at 0 + 2 instead of staying at
    // 3.
    EXPECT_EQ(FMWriteAt(a, 0, 2, &n, reinterpret_cast<const uChar*>("AB"), true), kMgErrNone);
    FMTell(a, &pos);
    EXPECT_EQ(pos, 2);
    // The write at 12 left bytes 10 and 11 as zeros in a file of 14 bytes, so the expected text
    // needs its explicit length.
    EXPECT_EQ(qxtest::ReadFile(Host("C/o.bin")), std::string("AB23456789\0\0ab", 14));
    EXPECT_EQ(FMReadAt(a, -1, 2, &n, buf), kMgErrArg);
    EXPECT_EQ(FMWriteAt(a, -1, 2, &n, buf), kMgErrArg);
    EXPECT_EQ(FMWriteAt(ro, 0, 2, &n, buf), kMgErrNoPerm);
    // b locks bytes 4 and 5. A read of 5 to 6 and a write of 3 to 4 each overlap by one byte and
    // fail, while a read of 6 to 7 starts just past the lock.
    EXPECT_EQ(FLockOrUnlockRange(b, kFMFromStart, 4, 2, 1), kMgErrNone);
    EXPECT_EQ(FMReadAt(a, 5, 2, &n, buf), kMgErrNoPerm);
    EXPECT_EQ(FMWriteAt(a, 3, 2, &n, buf), kMgErrNoPerm);
    EXPECT_EQ(FMReadAt(a, 6, 2, &n, buf), kMgErrNone);
    // Neither the refused calls nor the reads since the moving write may have shifted the position
    // from 2.
    FMTell(a, &pos);
    EXPECT_EQ(pos, 2);
    FMClose(a);
    FMClose(b);
    FMClose(ro);
}

// ---- Information ----

TEST_F(FileMgrTest, ExistsAndInfo) {
    Put("C/dir/a.txt", "a");
    Put("C/dir/b.vi", "bb");
    Put("C/dir/c", "ccc");
    std::filesystem::create_directories(Host("C/empty"));
    P empty, dir("C:\\dir"), file("C:\\dir\\b.vi"), none("C:\\none"), vol("C:");
    // The answers are 0 for nothing, 1 for a file and 2 for a folder, with volumes and the empty
    // path counted as folders.
    EXPECT_EQ(FExists(empty), 2);
    EXPECT_EQ(FExists(dir), 2);
    EXPECT_EQ(FExists(file), 1);
    EXPECT_EQ(FExists(none), 0);
    EXPECT_EQ(FExists(vol), 2);
    EXPECT_EQ(FDirExists(dir), kMgErrNone);
    EXPECT_EQ(FDirExists(file), kMgErrArg);
    EXPECT_EQ(FDirExists(none), kMgErrNotFound);

    FSetRezExtTables(ExtTable({{"QXIN", "vi"}, {"QXAR", "llb"}}), nullptr);
    FileInfoRecord info;
    // The filler makes fields that FGetInfo does not write visible, as the check on reserved
    // shows.
    std::memset(&info, 0x55, sizeof info);
    ASSERT_EQ(FGetInfo(dir, &info), kMgErrNone);
    // For a folder, size is its number of entries, not bytes.
    EXPECT_EQ(info.size, 3);
    EXPECT_EQ(info.folder, 1);
    EXPECT_EQ(info.type, FourCC("????"));
    EXPECT_EQ(info.permissions, 0777);
    EXPECT_EQ(info.reserved, 0x55555555); // left as it was
    EXPECT_EQ(info.owner[0], 0);

    // A fixed modification time lets mdate be checked exactly. 08:09:10 UTC on that day is Unix
    // second 1275898150.
    ASSERT_EQ(std::system(("touch -d '2010-06-07 08:09:10 UTC' '" + Host("C/dir/b.vi") + "'").c_str()), 0);
    ASSERT_EQ(FGetInfo(file, &info), kMgErrNone);
    EXPECT_EQ(info.folder, 0);
    EXPECT_EQ(info.size, 2);
    EXPECT_EQ(info.type, FourCC("QXIN"));
    EXPECT_EQ(info.creator, FourCC("QRVX"));
    EXPECT_EQ(info.permissions, 0666);
    // The sum is 3358742950, too large for a signed 32-bit value but within uInt32.
    EXPECT_EQ(info.mdate, uInt32(1275898150 + 2082844800LL));
    EXPECT_NE(info.cdate, 0u);
    uInt32 mod = 0;
    int32 ro = -1;
    EXPECT_EQ(FGetFileModDate(file, nullptr, &mod, &ro), kMgErrNone);
    EXPECT_EQ(mod, info.mdate);
    EXPECT_EQ(ro, 0);

    ASSERT_EQ(FGetInfo(vol, &info), kMgErrNone);
    EXPECT_EQ(info.folder, 1);
    EXPECT_EQ(info.mdate, 0u);
    EXPECT_EQ(info.size, 2); // dir and empty
    ASSERT_EQ(FGetInfo(empty, &info), kMgErrNone);
    EXPECT_EQ(info.size, 1); // the volumes
    // For the empty path reserved must come back as 0, whereas the call on dir left the filler in
    // place.
    EXPECT_EQ(info.reserved, 0);
    P emptyDir("C:\\empty");
    ASSERT_EQ(FGetInfo(emptyDir, &info), kMgErrNone);
    EXPECT_EQ(info.size, 0);
    EXPECT_EQ(FGetInfo(none, &info), kMgErrNotFound);

    // FSetInfo sets both times and the permissions.
    ASSERT_EQ(FGetInfo(file, &info), kMgErrNone);
    // Both times are above 2147483647, so any step through a signed 32-bit value would spoil them.
    info.mdate = 3000000000u;
    info.cdate = 2900000000u;
    info.permissions = 0444;
    // The same call sets the times and makes the file read-only, and neither change may block the
    // other.
    ASSERT_EQ(FSetInfo(file, &info), kMgErrNone);
    FileInfoRecord back;
    ASSERT_EQ(FGetInfo(file, &back), kMgErrNone);
    EXPECT_EQ(back.mdate, 3000000000u);
    EXPECT_EQ(back.cdate, 2900000000u);
    EXPECT_EQ(back.permissions, 0444);
    struct stat st;
    // Asking the host directly checks the stored time independently of FGetInfo, whose conversion
    // could hide a matching error in FSetInfo. The expected Unix second is 917155200.
    ASSERT_EQ(::stat(Host("C/dir/b.vi").c_str(), &st), 0);
    EXPECT_EQ(int64(st.st_mtime), int64(3000000000u) - 2082844800LL);
}

TEST_F(FileMgrTest, InfoOfFileOverTwoGiB) {
    P path("C:\\big.bin");
    pl::HANDLE h = pl::CreateFileA("C:\\big.bin", pl::GENERIC_WRITE, 0, nullptr, pl::CREATE_NEW, 0, nullptr);
    ASSERT_NE(h, pl::INVALID_HANDLE_VALUE);
    // A high half of 1 stands for 4 GiB, and the low half adds 1 GiB. SetFilePointer also writes
    // the new high half back, so it needs a variable.
    pl::LONG high = 1;
    pl::SetFilePointer(h, 0x40000000, &high, pl::FILE_BEGIN); // 5 GiB
    pl::DWORD n;
    pl::WriteFile(h, "x", 1, &n, nullptr);
    pl::CloseHandle(h);
    FileInfoRecord info;
    ASSERT_EQ(FGetInfo(path, &info), kMgErrNone);
    // The size field is a signed 32-bit value, so the larger size is capped at its maximum instead
    // of wrapping.
    EXPECT_EQ(info.size, 2147483647);
}

TEST_F(FileMgrTest, AccessRights) {
    Put("C/r.txt", "r");
    P path("C:\\r.txt");
    uChar owner[256], group[256];
    int32 perm = 0;
    // Reading requires somewhere to put the permissions, whereas FSetAccessRights below takes a
    // null pointer as nothing to change.
    EXPECT_EQ(FGetAccessRights(path, owner, group, nullptr), kMgErrArg);
    EXPECT_EQ(FGetAccessRights(path, owner, group, &perm), kMgErrNone);
    EXPECT_EQ(perm, 0666);
    // 0555 has no write bits, so the file becomes read-only and reads back as 0444. The execute
    // bits are not kept.
    perm = 0555;
    EXPECT_EQ(FSetAccessRights(path, nullptr, nullptr, &perm), kMgErrNone);
    EXPECT_EQ(FGetAccessRights(path, owner, group, &perm), kMgErrNone);
    EXPECT_EQ(perm, 0444);
    File f = nullptr;
    EXPECT_EQ(FMOpen(&f, path, kFMOpenWrite, kFMDenyNone), kMgErrNoPerm);
    EXPECT_EQ(FRemove(path), kMgErrNoPerm);
    EXPECT_EQ(FSetAccessRights(path, nullptr, nullptr, nullptr), kMgErrNone);
    // The owner's write bit in 0644 is enough to lift read-only, after which the removal that
    // failed before succeeds.
    perm = 0644;
    EXPECT_EQ(FSetAccessRights(path, nullptr, nullptr, &perm), kMgErrNone);
    EXPECT_EQ(FRemove(path), kMgErrNone);
    P missing("C:\\gone");
    EXPECT_EQ(FSetAccessRights(missing, nullptr, nullptr, &perm), kMgErrNotFound);
    // Bits in the process umask are taken out of the request; a umask of 022 would turn 0777 into
    // 0755.
    EXPECT_EQ(FGetDefPerm(0777), 0777 & ~int32(pl::GetProcessUmask()));
}

// ---- Move, copy, remove, folders ----

TEST_F(FileMgrTest, MoveCopyRemove) {
    Put("C/a.txt", "A");
    Put("C/b.txt", "B");
    P a("C:\\a.txt"), b("C:\\b.txt"), c("C:\\c.txt"), vol("C:");
    EXPECT_EQ(FMove(a, b), kMgErrExists);
    EXPECT_EQ(FMove(vol, c), kMgErrArg);
    EXPECT_EQ(FMove(a, c), kMgErrNone);
    EXPECT_EQ(qxtest::ReadFile(Host("C/c.txt")), "A");
    EXPECT_EQ(FCopy(c, b), kMgErrExists);
    // The move freed the name a.txt, so this copy meets no existing file.
    EXPECT_EQ(FCopy(c, a), kMgErrNone);
    EXPECT_EQ(qxtest::ReadFile(Host("C/a.txt")), "A");
    EXPECT_EQ(FRemove(a), kMgErrNone);
    EXPECT_EQ(FRemove(a), kMgErrNotFound);

    // Folders: never copied into themselves; removed only when empty; the
    // current directory steps out of a folder being removed.
    Put("C/f/g/x.txt", "x");
    P f("C:\\f"), inside("C:\\f\\g\\h"), g("C:\\f\\g"), x("C:\\f\\g\\x.txt");
    // inside does not exist yet, so the refusal has to come from its position below f. Such a copy
    // would otherwise meet its own output while walking the folder.
    EXPECT_EQ(FCopy(f, inside), kMgErrArg);
    EXPECT_EQ(FCopy(f, f), kMgErrArg);
    EXPECT_EQ(FRemove(g), kMgErrIO); // not empty: 145
    // g is made the current directory before its last file goes, so the successful removal below
    // must first move the process to C:\f.
    ASSERT_TRUE(pl::SetCurrentDirectoryA("C:\\f\\g"));
    EXPECT_EQ(FRemove(x), kMgErrNone);
    EXPECT_EQ(FRemove(g), kMgErrNone);
    char cwd[64];
    pl::GetCurrentDirectoryA(sizeof cwd, cwd);
    EXPECT_STREQ(cwd, "C:\\f");
    // The folder about to be moved is the current directory, and the move must succeed all the
    // same.
    ASSERT_TRUE(pl::SetCurrentDirectoryA("C:\\f"));
    P k("C:\\k");
    EXPECT_EQ(FMove(f, k), kMgErrNone);
    EXPECT_TRUE(std::filesystem::is_directory(Host("C/k")));
}

TEST_F(FileMgrTest, NewFolders) {
    P top("C:\\top"), deep("C:\\top\\a\\b\\c"), bad("C:\\top\\x."), vol("C:");
    EXPECT_EQ(FNewDir(top, 0777), kMgErrNone);
    EXPECT_EQ(FNewDir(top, 0777), kMgErrExists);
    EXPECT_EQ(FNewDir(bad, 0777), kMgErrArg);
    EXPECT_EQ(FNewDir(vol, 0777), kMgErrArg);
    // All four levels are asked for but only top exists, so a, b and c are created in turn.
    // Repeating the call succeeds, unlike FNewDir on an existing folder.
    EXPECT_EQ(FNewDirRecursive(deep), kMgErrNone);
    EXPECT_TRUE(std::filesystem::is_directory(Host("C/top/a/b/c")));
    EXPECT_EQ(FNewDirRecursive(deep), kMgErrNone);
    Put("C/top/file", "f");
    P blocked("C:\\top\\file\\sub"), file("C:\\top\\file");
    // A file already at the target is an error, even though an existing folder there is not.
    EXPECT_EQ(FNewDirRecursive(file), kMgErrGeneric);
    // Here a file blocks a middle level; the test requires a failure but does not fix its code.
    EXPECT_NE(FNewDirRecursive(blocked), kMgErrNone);
}

// ---- Listings ----

std::vector<std::string> Names(CPStrHandle h) {
    std::vector<std::string> v;
    int32 n;
    std::memcpy(&n, *h, 4);
    const uChar* s = reinterpret_cast<const uChar*>(*h) + 4;
    for (int32 i = 0; i < n; i++) {
        v.emplace_back(reinterpret_cast<const char*>(s + 1), s[0]);
        s += 1 + s[0];
    }
    return v;
}

TEST_F(FileMgrTest, ListDirSortedWithRecords) {
    FSetRezExtTables(ExtTable({{"QXIN", "vi"}}), ExtTable({{"QXAR", "llb"}}));
    Put("C/d/zeta.vi", "z");
    Put("C/d/Alpha.llb", "a");
    Put("C/d/beta", "b");
    std::filesystem::create_directories(Host("C/d/Gamma"));
    std::filesystem::create_directories(Host("C/e"));
    // The list starts with room for its count alone, and the records handle starts empty. FListDir
    // resizes both.
    auto names = reinterpret_cast<CPStrHandle>(AZNewHandle(4));
    UHandle types = AZNewHandle(0);
    P d("C:\\d"), e("C:\\e"), none("C:\\none"), empty;
    ASSERT_EQ(FListDir(d, names, types), kMgErrNone);
    // Sorting ignores case, since plain byte order would put Gamma before beta. The type records
    // below follow the same order as the names.
    EXPECT_EQ(Names(names), (std::vector<std::string>{"Alpha.llb", "beta", "Gamma", "zeta.vi"}));
    ASSERT_EQ(AZGetHandleSize(types), int32(4 * sizeof(FileTypeRecord)));
    auto* r = reinterpret_cast<FileTypeRecord*>(*types);
    EXPECT_EQ(r[0].flags, kFileTypeIsFile | kFileTypeValid);
    EXPECT_EQ(r[0].type, FourCC("QXAR"));
    // beta has no registered extension, so it is a file without a valid type. The folder Gamma has
    // no flags at all.
    EXPECT_EQ(r[1].flags, kFileTypeIsFile);
    EXPECT_EQ(r[2].flags, 0);
    EXPECT_EQ(r[3].type, FourCC("QXIN"));
    // The handles still hold the previous listing, so an empty folder must replace the old
    // contents, not add to them.
    ASSERT_EQ(FListDir(e, names, types), kMgErrNone);
    EXPECT_TRUE(Names(names).empty());
    EXPECT_EQ(AZGetHandleSize(types), 0);
    EXPECT_EQ(FListDir(none, names, nullptr), kMgErrNotFound);
    // The empty path lists the volumes.
    std::filesystem::create_directories(Host("D"));
    ASSERT_EQ(FListDir(empty, names, types), kMgErrNone);
    EXPECT_EQ(Names(names), (std::vector<std::string>{"C", "D"}));
    // The pointer is fetched again because resizing the handle may have moved its block.
    r = reinterpret_cast<FileTypeRecord*>(*types);
    // A volume has a valid type but lacks the file flag.
    EXPECT_EQ(r[0].flags, kFileTypeValid);
    EXPECT_EQ(r[0].type, FourCC("hdsk"));
    AZDisposeHandle(reinterpret_cast<UHandle>(names));
    AZDisposeHandle(types);
}

// Option bit 0 takes each file's type from its resource-file header; files
// that are no resource files (text, a cut-off header) keep their extension's
// type, and the plain listing never opens the files.
TEST_F(FileMgrTest, ListDirCoreTypesFromResourceHeaders) {
    FSetRezExtTables(ExtTable({{"QXIN", "vi"}}), ExtTable({{"QXAR", "llb"}}));
    // Builds the bytes of a small resource file whose header carries the given type, with a single
    // resource in it.
    auto image = [](const char(&type)[5]) {
        resfixture::Contents c;
        c.fileType = resfixture::Fcc(type);
        c.resources.push_back({resfixture::Fcc("STR "), 1, std::nullopt, 0, {1, 2, 3}, 0});
        const resfixture::Bytes b = resfixture::Write(c).bytes;
        return std::string(b.begin(), b.end());
    };
    Put("C/r/a.rsrc", image("QXIN"));              // no registered extension
    Put("C/r/b.vi", image("QXAR"));                // the header wins over the extension
    Put("C/r/c.vi", "plain text");                 // not a resource file: the extension
    Put("C/r/d.llb", image("iuCT").substr(0, 20)); // cut-off header: the extension
    Put("C/r/e.txt", "x");
    // A folder gets no type from its name, even with a registered extension.
    std::filesystem::create_directories(Host("C/r/f.vi"));
    // The fields ending in 0 are expected with option 0 and those ending in 1 with option 1. A
    // type of 0 means the record has no valid type, and the loop then leaves its type field
    // unchecked.
    struct Want {
        const char* name;
        int32 flags0;
        uInt32 type0;
        int32 flags1;
        uInt32 type1;
    };
    const Want want[] = {
        {"a.rsrc", kFileTypeIsFile, 0, kFileTypeIsFile | kFileTypeValid, FourCC("QXIN")},
        {"b.vi", kFileTypeIsFile | kFileTypeValid, FourCC("QXIN"), kFileTypeIsFile | kFileTypeValid, FourCC("QXAR")},
        {"c.vi", kFileTypeIsFile | kFileTypeValid, FourCC("QXIN"), kFileTypeIsFile | kFileTypeValid, FourCC("QXIN")},
        {"d.llb", kFileTypeIsFile | kFileTypeValid, FourCC("QXAR"), kFileTypeIsFile | kFileTypeValid, FourCC("QXAR")},
        {"e.txt", kFileTypeIsFile, 0, kFileTypeIsFile, 0},
        {"f.vi", 0, 0, 0, 0},
    };
    auto names = reinterpret_cast<CPStrHandle>(AZNewHandle(4));
    UHandle types = AZNewHandle(0);
    P r("C:\\r");
    for (int32 option : {0, 1}) {
        SCOPED_TRACE(option);
        ASSERT_EQ(FListDirCore(r, names, types, option), kMgErrNone);
        const std::vector<std::string> got = Names(names);
        ASSERT_EQ(got.size(), std::size(want));
        ASSERT_EQ(AZGetHandleSize(types), int32(std::size(want) * sizeof(FileTypeRecord)));
        for (size_t i = 0; i < std::size(want); i++) {
            SCOPED_TRACE(want[i].name);
            EXPECT_EQ(got[i], want[i].name);
            FileTypeRecord rec;
            std::memcpy(&rec, *types + i * sizeof rec, sizeof rec);
            EXPECT_EQ(rec.flags, option ? want[i].flags1 : want[i].flags0);
            const uInt32 type = option ? want[i].type1 : want[i].type0;
            if (type) {
                EXPECT_EQ(rec.type, type);
            }
        }
    }
    // Without records nothing is opened and the names still come back.
    ASSERT_EQ(FListDirCore(r, names, nullptr, 1), kMgErrNone);
    EXPECT_EQ(Names(names).size(), std::size(want));
    AZDisposeHandle(reinterpret_cast<UHandle>(names));
    AZDisposeHandle(types);
}

TEST_F(FileMgrTest, ManyNamesGrowTheList) {
    // Starting at 1000 gives every name four digits, so the sorted order equals the numeric order.
    // Each name takes 13 bytes with its length, which makes the finished list 4 + 300 * 13 = 3904
    // bytes, grown from a handle of 4.
    for (int i = 0; i < 300; i++)
        Put("C/many/file" + std::to_string(1000 + i) + ".dat", "");
    auto names = reinterpret_cast<CPStrHandle>(AZNewHandle(4));
    P many("C:\\many");
    ASSERT_EQ(FListDir(many, names, nullptr), kMgErrNone);
    std::vector<std::string> v = Names(names);
    ASSERT_EQ(v.size(), 300u);
    EXPECT_EQ(v.front(), "file1000.dat");
    EXPECT_EQ(v.back(), "file1299.dat");
    AZDisposeHandle(reinterpret_cast<UHandle>(names));
}

// ---- Extensions and patterns ----

TEST_F(FileMgrTest, ExtensionTables) {
    // Both tables are searched, and QXIN stands in each with a different extension.
    FSetRezExtTables(ExtTable({{"QXIN", "vi"}, {"QXAR", "llb"}}), ExtTable({{"QXCC", "ctl"}, {"QXIN", "vit"}}));
    EXPECT_EQ(PStrHasRezExt(PS("a.VI").data()), FourCC("QXIN"));
    EXPECT_EQ(PStrHasRezExt(PS("x.ctl").data()), FourCC("QXCC"));
    EXPECT_EQ(PStrHasRezExt(PS("x.txt").data()), 0u);
    EXPECT_EQ(PStrHasRezExt(PS("noext").data()), 0u);
    std::vector<uChar> name = PS("name.");
    // Stripping and appending work in place, so the buffer gets the full 256 bytes a Pascal string
    // can take.
    name.resize(256);
    // The result is the number of bytes removed: 1 for the lone dot here and 4 for ".llb" below.
    // With a type given, an extension of another type stays, and the result is 0.
    EXPECT_EQ(PStrStripRezExt(name.data(), 0), 1);
    EXPECT_EQ(name[0], 4);
    name = PS("lib.llb");
    name.resize(256);
    EXPECT_EQ(PStrStripRezExt(name.data(), FourCC("QXIN")), 0);
    EXPECT_EQ(PStrStripRezExt(name.data(), FourCC("QXAR")), 4);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(name.data() + 1), name[0]), "lib");
    EXPECT_EQ(PStrAppendRezExt(name.data(), FourCC("QXCC")), kMgErrNone);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(name.data() + 1), name[0]), "lib.ctl");
    EXPECT_EQ(PStrAppendRezExt(name.data(), FourCC("ABCD")), kMgErrNoMatch);
    // 253 characters plus ".vi" make 256, one more than a length byte can hold.
    std::vector<uChar> full = PS(std::string(253, 'n'));
    full.resize(256);
    EXPECT_EQ(PStrAppendRezExt(full.data(), FourCC("QXIN")), kMgErrArg);
    P vi("C:\\x\\a.vi"), rel("a.vi");
    EXPECT_EQ(HasRezExt(vi), FourCC("QXIN"));
    EXPECT_EQ(HasRezExt(rel), 0u);
    // A table whose count claims more entries than it holds is read only as
    // far as it goes.
    UHandle lying = ExtTable({{"QXIN", "vi"}});
    // A million entries would need 8000004 bytes, while the handle holds 12. The lookup of b.zz
    // finds no match and so has to stop at the handle's real end.
    int32 huge = 1000000;
    std::memcpy(*lying, &huge, 4);
    FSetRezExtTables(lying, nullptr);
    EXPECT_EQ(PStrHasRezExt(PS("b.vi").data()), FourCC("QXIN"));
    EXPECT_EQ(PStrHasRezExt(PS("b.zz").data()), 0u);
}

TEST(FStrFitsPat, DotRules) {
    auto fits = [](const char* pat, const char* name) {
        return FStrFitsPat(reinterpret_cast<const uChar*>(pat), reinterpret_cast<const uChar*>(name),
                           int32(std::strlen(pat)), int32(std::strlen(name)));
    };
    // "*.*" also fits a name without any dot, while "*.vi" still requires its extension. Letter
    // case is ignored in both directions.
    EXPECT_TRUE(fits("*.*", "README"));
    EXPECT_TRUE(fits("*.*", "a.txt"));
    EXPECT_TRUE(fits("*", "a.txt"));
    EXPECT_TRUE(fits("*.TXT", "a.txt"));
    EXPECT_FALSE(fits("*.vi", "a.txt"));
    EXPECT_TRUE(fits("read*", "README"));
}

// ---- Volumes and folder paths ----

TEST_F(FileMgrTest, VolumeInformation) {
    P path("C:\\some\\file");
    VolInfoRecord info;
    ASSERT_EQ(FGetVolInfo(path, &info), kMgErrNone);
    EXPECT_EQ(Text(path), "C:\\"); // replaced by its volume
    pl::DWORD spc, bps, freeC, totalC;
    ASSERT_TRUE(pl::GetDiskFreeSpaceA("C:\\", &spc, &bps, &freeC, &totalC));
    double total = double(spc) * bps * totalC;
    // The 32-bit field is capped at 4294967295 on larger volumes. FMGetVolInfo below returns
    // doubles, so its total can be compared with the host's without a cap.
    EXPECT_EQ(info.total, total >= 4294967295.0 ? 0xFFFFFFFFu : uInt32(total));
    double freeBytes = 0, totalBytes = 0;
    ASSERT_EQ(FMGetVolInfo(path, &freeBytes, &totalBytes), kMgErrNone);
    struct statvfs vfs;
    ASSERT_EQ(::statvfs(Host("C").c_str(), &vfs), 0);
    EXPECT_EQ(totalBytes, double(uint64_t(vfs.f_blocks) * vfs.f_frsize));
    P q("Q:\\x");
    EXPECT_EQ(FGetVolInfo(q, &info), kMgErrNotFound);
    Path vol = nullptr;
    P where("c:\\a\\b");
    EXPECT_EQ(FMGetVolPath(where, &vol), kMgErrNone);
    EXPECT_EQ(Text(vol), "c:\\");
    // FMGetVolPath created this path through the pointer, so the test has to destroy it.
    FDestroyPath(&vol);
}

TEST_F(FileMgrTest, FolderPaths) {
    P app;
    EXPECT_EQ(FAppPath(app), kMgErrNone);
    EXPECT_EQ(Text(app), "c:\\kq-rt\\system");
    EXPECT_EQ(FSystemDirPath(app), kMgErrNone);
    EXPECT_EQ(Text(app), "c:\\kq-rt\\system");
    Path cwd = nullptr;
    EXPECT_EQ(FGetCurrentDir(&cwd), kMgErrNone);
    EXPECT_EQ(Text(cwd), "C:\\");
    FDestroyPath(&cwd);

    Put("C/Temp/Sub/File.TXT", "t");
    P given("c:\\temp\\SUB\\file.txt"), missing("c:\\temp\\nothing");
    EXPECT_EQ(FExpandPathNames(given), kMgErrNone);
    // Each name takes the case it has on disk, while the drive letter stays as given. When the
    // path does not exist, the call fails and leaves the text untouched.
    EXPECT_EQ(Text(given), "c:\\Temp\\Sub\\File.TXT");
    EXPECT_EQ(FExpandPathNames(missing), kMgErrNotFound);
    EXPECT_EQ(Text(missing), "c:\\temp\\nothing");

    P temp;
    // Without TMPDIR there is no answer. With it set to an existing folder that folder is
    // returned, and with it set to a missing one the call succeeds with the system folder instead.
    EXPECT_EQ(FGetTempDirPath(temp), kMgErrNotFound);
    pl::SetEnvironmentVariableA("TMPDIR", "C:\\TEMP");
    EXPECT_EQ(FGetTempDirPath(temp), kMgErrNone);
    EXPECT_EQ(Text(temp), "C:\\Temp");
    pl::SetEnvironmentVariableA("TMPDIR", "C:\\nowhere");
    EXPECT_EQ(FGetTempDirPath(temp), kMgErrNone);
    EXPECT_EQ(Text(temp), "c:\\kq-rt\\system");

    // Neither a nor b was created, so the parent step is resolved without the folders having to
    // exist.
    P canon("C:\\a\\..\\b");
    Path c = FCanonicalPath(nullptr, canon);
    ASSERT_NE(c, nullptr);
    EXPECT_EQ(Text(c), "C:\\b");
    FDestroyPath(&c);
    Path nowhere = nullptr;
    EXPECT_EQ(FGetOSFolderPath(0, &nowhere), kMgErrNotFound);
}

TEST_F(FileMgrTest, ConfigDirPath) {
    ASSERT_EQ(CfgInit(), kMgErrNone);
    // The file is written after CfgInit, so these values cannot come from a read made during it.
    Put("C/kq-rt.ini", "[qxrt]\nlogdir=C:\\Logs\nfiledir=C:\\Logs\\f.txt\nnodir=C:\\Nowhere\n");
    Put("C/Logs/f.txt", "f");
    Path var = nullptr;
    EXPECT_EQ(FConfigDirPath("logdir", &var, nullptr), kMgErrNone);
    EXPECT_EQ(Text(var), "C:\\Logs");
    P dflt("C:\\default");
    // nodir names a missing folder, so the default is taken. C:\default was not created either,
    // which shows the default is returned without checking that it exists.
    EXPECT_EQ(FConfigDirPath("nodir", &var, dflt), kMgErrNone);
    EXPECT_EQ(Text(var), "C:\\default");
    // var still holds the default from the call before, so each failure from here on must set it
    // to null. The codes tell a missing folder, a file in place of a folder and an absent key
    // apart.
    EXPECT_EQ(FConfigDirPath("nodir", &var, nullptr), kMgErrNotFound);
    EXPECT_EQ(var, nullptr);
    EXPECT_EQ(FConfigDirPath("filedir", &var, nullptr), kMgErrArg);
    EXPECT_EQ(var, nullptr);
    EXPECT_EQ(FConfigDirPath("missing", &var, nullptr), kMgErrPrefMissing);
    EXPECT_EQ(var, nullptr);
    CfgFini();
}

} // namespace
