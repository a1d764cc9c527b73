// Tests of the file stand-in: drive mapping, sharing and locks, positions,
// read-only files, names, searches, times, volumes, mappings, streams and
// the private environment. Every test runs on real files in its own
// temporary target root.

#include "platform/files.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <latch>
#include <string>
#include <thread>
#include <vector>

#include "platform/drives.h"
#include "platform/environ.h"
#include "platform/threads.h"
#include "tests/support/target_root.h"

namespace {

using namespace pl;

// A temporary target root made current for the stand-in, with the private
// environment reset around the test.
class FilesTest : public ::testing::Test {
protected:
    // The private environment lives outside the fixture object, so it is reset on both sides of a
    // test. Otherwise a variable set by one test would still be there for the next.
    void SetUp() override {
        SetTargetRoot(mRoot.Dir().c_str());
        ResetEnvironment();
    }
    void TearDown() override {
        ResetEnvironment();
        SetTargetRoot(nullptr);
    }
    // Maps a relative name such as C/s.bin to its real path under the root, where the drive letter
    // is a plain folder. It is the host's view of C:\s.bin and is case-sensitive, so tests use it
    // to check the exact spelling stored on disk.
    std::string Host(const std::string& rel) const { return mRoot.Host(rel); }
    // Writes straight to the host file and so bypasses the sharing, lock and attribute checks of
    // the calls under test. Tests name folders they have not made, so the helper must create
    // missing parents.
    void Put(const std::string& rel, const std::string& text) { qxtest::WriteFile(Host(rel), text); }
    std::string Get(const std::string& rel) const { return qxtest::ReadFile(Host(rel)); }

    // GoogleTest builds a new fixture object for each test, so files left by one test cannot be
    // seen by another. The member is destroyed after TearDown, when the root is no longer set.
    qxtest::TempTargetRoot mRoot;
};

// Closes a handle at scope end.
struct Closer {
    explicit Closer(HANDLE h) : h(h) {}
    ~Closer() {
        // Both failure values are skipped: a failed file open gives INVALID_HANDLE_VALUE, a failed
        // mapping gives null. A test that closes the handle early must set h to
        // INVALID_HANDLE_VALUE, or the destructor would close it a second time.
        if (h != INVALID_HANDLE_VALUE && h) CloseHandle(h);
    }
    HANDLE h;
};

HANDLE Open(const char* name, DWORD access, DWORD share, DWORD disposition = OPEN_EXISTING) {
    return CreateFileA(name, access, share, nullptr, disposition, FILE_ATTRIBUTE_NORMAL, nullptr);
}

// Makes a single ReadFile call from the current position, so text past 4096 bytes is not returned.
// The buffer is cut to the count that was read. A failed read is recorded as a test failure, but
// the caller still gets a string back.
std::string ReadAll(HANDLE h) {
    std::string s(4096, '\0');
    DWORD n = 0;
    EXPECT_TRUE(ReadFile(h, s.data(), DWORD(s.size()), &n, nullptr));
    s.resize(n);
    return s;
}

constexpr DWORD R = GENERIC_READ, W = GENERIC_WRITE, RW = GENERIC_READ | GENERIC_WRITE;
constexpr DWORD SR = FILE_SHARE_READ, SW = FILE_SHARE_WRITE, SRW = FILE_SHARE_READ | FILE_SHARE_WRITE;

// ---- Sharing ----

struct ShareCase {
    // The first pair describes the open that is held, the second the one tried against it. An
    // access of 0 asks for neither reading nor writing.
    DWORD access1, share1, access2, share2;
    // Whether the second open must succeed while the first is still held.
    bool second;
};

// FilesTest is already a test class, so only the parameter interface is added. Each row runs in
// its own fixture and therefore on a fresh s.bin.
class ShareMatrix : public FilesTest, public ::testing::WithParamInterface<ShareCase> {};

TEST_P(ShareMatrix, CreateFileASecondOpenAgainstFirst) {
    const ShareCase& c = GetParam();
    Put("C/s.bin", "data");
    Closer first(Open("C:\\s.bin", c.access1, c.share1));
    ASSERT_NE(first.h, INVALID_HANDLE_VALUE);
    // The second open spells the name differently, so the sharing record must belong to the file
    // and not to the text. Example: a first open that reads and shares both admits a writer
    // sharing both, but refuses a writer that shares only writing, because that one denies the
    // reading already going on. An open with access 0 conflicts with nobody in these rows, even
    // when it shares nothing.
    Closer second(Open("c:\\S.BIN", c.access2, c.share2));
    if (c.second) {
        EXPECT_NE(second.h, INVALID_HANDLE_VALUE);
    } else {
        EXPECT_EQ(second.h, INVALID_HANDLE_VALUE);
        EXPECT_EQ(GetLastError(), ERROR_SHARING_VIOLATION);
    }
}

// The kernel's rule: each open's access must be shared by the other, both ways.
INSTANTIATE_TEST_SUITE_P(Files, ShareMatrix,
                         ::testing::Values(ShareCase{R, SR, R, SR, true}, ShareCase{R, SR, W, SRW, false},
                                           ShareCase{R, SRW, W, SRW, true}, ShareCase{R, SRW, W, SW, false},
                                           ShareCase{W, SR, R, SRW, true}, ShareCase{W, SR, R, SR, false},
                                           ShareCase{RW, 0, R, SRW, false}, ShareCase{R, 0, R, SRW, false},
                                           ShareCase{RW, SRW, RW, SRW, true}, ShareCase{0, 0, RW, 0, true},
                                           ShareCase{R, SR, 0, 0, true}, ShareCase{W, SW, W, SW, true}));

TEST_F(FilesTest, SharingEndsWithCloseAndDeleteNeedsShareDelete) {
    Put("C/s.bin", "x");
    HANDLE h = Open("C:\\s.bin", R, SR);
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    EXPECT_FALSE(DeleteFileA("C:\\s.bin"));
    EXPECT_EQ(GetLastError(), ERROR_SHARING_VIOLATION);
    EXPECT_FALSE(MoveFileA("C:\\s.bin", "C:\\t.bin"));
    EXPECT_EQ(GetLastError(), ERROR_SHARING_VIOLATION);
    CloseHandle(h);
    // Sharing nothing makes this the strictest open possible: it fails if the closed handle left
    // any sharing record behind.
    Closer w(Open("C:\\s.bin", W, 0));
    EXPECT_NE(w.h, INVALID_HANDLE_VALUE);

    Put("C/d.bin", "x");
    // Here the holder agreed to deletion, so the name may go while the handle is still open. The
    // Closer then closes a handle whose file has no name left.
    Closer shared(Open("C:\\d.bin", R, SR | FILE_SHARE_DELETE));
    EXPECT_TRUE(DeleteFileA("C:\\d.bin"));
}

TEST_F(FilesTest, ExclusiveOpensRaceToExactlyOneWinner) {
    // The sharing check and the open it grants are one step: of many threads
    // opening a new file exclusively at once, exactly one gets it, and every
    // other one is refused for sharing, never told that the file it was
    // allowed to create or replace already exists.
    constexpr int kThreads = 8;
    // Both dispositions may create the file, so a late thread meets a file that another has just
    // made. Every round has its own name, built from the disposition and round number, so each
    // race starts without the file.
    for (DWORD disposition : {DWORD(OPEN_ALWAYS), DWORD(CREATE_ALWAYS)})
        for (int round = 0; round < 20; round++) {
            std::string name = "C:\\race" + std::to_string(disposition) + "-" + std::to_string(round) + ".bin";
            // The threads only count, and the expectations run after the joins. Each thread reads
            // its own last error right after its failed open, since that value is kept per thread.
            std::atomic<int> winners{0}, otherErrors{0};
            // The count equals the number of threads, so losers must arrive as well as the winner.
            // A thread that returned without arriving would leave the others waiting forever. A
            // latch cannot be reset, hence a new one for each round.
            std::latch tried(kThreads);
            std::vector<std::thread> threads;
            for (int i = 0; i < kThreads; i++)
                threads.emplace_back([&] {
                    HANDLE h = Open(name.c_str(), RW, 0, disposition);
                    if (h != INVALID_HANDLE_VALUE)
                        winners++;
                    else if (GetLastError() != ERROR_SHARING_VIOLATION)
                        otherErrors++;
                    tried.arrive_and_wait(); // the winner holds the file until every thread has tried
                    if (h != INVALID_HANDLE_VALUE) CloseHandle(h);
                });
            // The lambdas hold references to the round's name, counters and latch, so all threads
            // must end before these go out of scope.
            for (auto& t : threads)
                t.join();
            EXPECT_EQ(winners.load(), 1) << name;
            EXPECT_EQ(otherErrors.load(), 0) << name;
        }
}

// ---- Locks ----

TEST_F(FilesTest, LockFileMatrix) {
    Put("C/l.bin", std::string(100, 'a'));
    Closer a(Open("C:\\l.bin", RW, SRW));
    Closer b(Open("C:\\l.bin", RW, SRW));
    // Offset and length are given as low and high words: this locks bytes 10 to 19 for the first
    // handle.
    ASSERT_TRUE(LockFile(a.h, 10, 0, 10, 0));
    char buf[8];
    DWORD n;
    // Every transfer is 5 bytes long. From 8 it covers 8 to 12 and from 15 it covers 15 to 19, so
    // both touch the lock and fail for the other handle. From 0 it ends at 4 and from 20 it starts
    // just past the lock, so both pass. The owner may work inside its own range.
    struct Io {
        HANDLE h;
        LONG at;
        bool ok;
    } reads[] = {{b.h, 8, false}, {b.h, 15, false}, {b.h, 0, true}, {b.h, 20, true}, {a.h, 12, true}};
    for (const Io& io : reads) {
        SetFilePointer(io.h, io.at, nullptr, FILE_BEGIN);
        EXPECT_EQ(ReadFile(io.h, buf, 5, &n, nullptr), io.ok ? TRUE : FALSE) << "read at " << io.at;
        if (!io.ok) {
            EXPECT_EQ(GetLastError(), ERROR_LOCK_VIOLATION);
        }
        // A read that succeeded moved the position on by 5, so it is set again to make the write
        // cover the same bytes as the read.
        SetFilePointer(io.h, io.at, nullptr, FILE_BEGIN);
        EXPECT_EQ(WriteFile(io.h, "zzzzz", 5, &n, nullptr), io.ok ? TRUE : FALSE) << "write at " << io.at;
    }
    // Overlapping locks are refused, this handle's own included.
    EXPECT_FALSE(LockFile(b.h, 19, 0, 2, 0));
    EXPECT_EQ(GetLastError(), ERROR_LOCK_VIOLATION);
    EXPECT_FALSE(LockFile(a.h, 15, 0, 1, 0));
    // Bytes 20 to 24 begin right after the first lock, so neighbours do not clash, while the
    // request for 19 and 20 above overlapped by one byte. The second handle keeps this lock until
    // it is closed below.
    EXPECT_TRUE(LockFile(b.h, 20, 0, 5, 0));
    // Unlocking needs this handle's exact range.
    EXPECT_FALSE(UnlockFile(a.h, 10, 0, 5, 0));
    EXPECT_EQ(GetLastError(), ERROR_NOT_LOCKED);
    // The range is exact, but the lock belongs to the other handle.
    EXPECT_FALSE(UnlockFile(b.h, 10, 0, 10, 0));
    EXPECT_EQ(GetLastError(), ERROR_NOT_LOCKED);
    EXPECT_FALSE(UnlockFile(a.h, 50, 0, 1, 0));
    EXPECT_TRUE(UnlockFile(a.h, 10, 0, 10, 0));
    EXPECT_FALSE(UnlockFile(a.h, 10, 0, 10, 0));
    EXPECT_EQ(GetLastError(), ERROR_NOT_LOCKED);
    // Closing a handle ends its locks.
    CloseHandle(b.h);
    b.h = INVALID_HANDLE_VALUE;
    // Bytes 20 to 24 were locked by the handle just closed, so this read succeeds only if closing
    // released them.
    SetFilePointer(a.h, 20, nullptr, FILE_BEGIN);
    EXPECT_TRUE(ReadFile(a.h, buf, 5, &n, nullptr));
}

// ---- Positions and sizes ----

TEST_F(FilesTest, SetFilePointerAndEndOfFile) {
    Closer f(Open("C:\\p.bin", RW, 0, CREATE_NEW));
    ASSERT_NE(f.h, INVALID_HANDLE_VALUE);
    DWORD n;
    ASSERT_TRUE(WriteFile(f.h, "hello", 5, &n, nullptr));
    EXPECT_EQ(n, 5u);
    // Moving by 0 from the current position changes nothing and is the way to ask where the
    // position is.
    EXPECT_EQ(SetFilePointer(f.h, 0, nullptr, FILE_CURRENT), 5u);
    // Reading at the end succeeds with nothing.
    char buf[16];
    EXPECT_TRUE(ReadFile(f.h, buf, sizeof buf, &n, nullptr));
    EXPECT_EQ(n, 0u);
    // Before the start: refused, position kept.
    EXPECT_EQ(SetFilePointer(f.h, -6, nullptr, FILE_CURRENT), INVALID_SET_FILE_POINTER);
    EXPECT_EQ(GetLastError(), ERROR_NEGATIVE_SEEK);
    EXPECT_EQ(SetFilePointer(f.h, 0, nullptr, FILE_CURRENT), 5u);
    // The move method must be FILE_BEGIN, FILE_CURRENT or FILE_END, and 7 is none of them.
    EXPECT_EQ(SetFilePointer(f.h, 0, nullptr, 7), INVALID_SET_FILE_POINTER);
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
    // Past the end, a write leaves a hole of zeros.
    EXPECT_EQ(SetFilePointer(f.h, 3, nullptr, FILE_END), 8u);
    ASSERT_TRUE(WriteFile(f.h, "!", 1, &n, nullptr));
    EXPECT_EQ(GetFileSize(f.h, nullptr), 9u);
    // The length is passed because the text holds NUL bytes and would otherwise end after "hello".
    // The end was at 5 and the move added 3, so bytes 5 to 7 are the hole and "!" sits at 8,
    // giving 9 bytes.
    EXPECT_EQ(Get("C/p.bin"), std::string("hello\0\0\0!", 9));
    // SetEndOfFile cuts and grows at the position.
    EXPECT_EQ(SetFilePointer(f.h, 2, nullptr, FILE_BEGIN), 2u);
    ASSERT_TRUE(SetEndOfFile(f.h));
    EXPECT_EQ(GetFileSize(f.h, nullptr), 2u);
    // Moving past the end does not change the size by itself. The file stays at 2 bytes until
    // SetEndOfFile makes the position its new end.
    EXPECT_EQ(SetFilePointer(f.h, 10, nullptr, FILE_BEGIN), 10u);
    ASSERT_TRUE(SetEndOfFile(f.h));
    EXPECT_EQ(GetFileSize(f.h, nullptr), 10u);
    EXPECT_TRUE(FlushFileBuffers(f.h));
    // Without write access.
    Closer r(Open("C:\\p.bin", R, SRW));
    EXPECT_EQ(r.h, INVALID_HANDLE_VALUE); // the first open shares nothing
    // Closed by hand, because the next open would otherwise be refused just as the previous one
    // was.
    CloseHandle(f.h);
    f.h = INVALID_HANDLE_VALUE;
    Closer ro(Open("C:\\p.bin", R, SRW));
    EXPECT_FALSE(WriteFile(ro.h, "x", 1, &n, nullptr));
    EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
    EXPECT_FALSE(SetEndOfFile(ro.h));
    EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
}

TEST_F(FilesTest, SparseFilePastFourGiB) {
    Closer f(Open("C:\\big.bin", RW, 0, CREATE_ALWAYS));
    ASSERT_NE(f.h, INVALID_HANDLE_VALUE);
    const uint64_t at = 5ull << 30; // 5 GiB
    // 5 GiB is 0x140000000, so the high word is 1 and the low word 0x40000000.
    LONG high = LONG(at >> 32);
    // The high word goes in and comes out through the pointer, and the return value is only the
    // low word. With a high word in use, a low word can equal INVALID_SET_FILE_POINTER by chance,
    // so success is read from the last error.
    EXPECT_EQ(SetFilePointer(f.h, LONG(uint32_t(at)), &high, FILE_BEGIN), DWORD(at));
    EXPECT_EQ(GetLastError(), ERROR_SUCCESS);
    EXPECT_EQ(high, 1);
    DWORD n;
    ASSERT_TRUE(WriteFile(f.h, "tail", 4, &n, nullptr));
    DWORD sizeHigh = 0;
    EXPECT_EQ(GetFileSize(f.h, &sizeHigh), DWORD(at + 4));
    EXPECT_EQ(sizeHigh, 1u);
    struct stat st;
    // Asks the host for the size too, so a position cut to 32 bits would show up as a file of
    // about 1 GiB.
    ASSERT_EQ(::stat(Host("C/big.bin").c_str(), &st), 0);
    EXPECT_EQ(uint64_t(st.st_size), at + 4);
    // Without a high word the position must fit 32 bits.
    EXPECT_EQ(SetFilePointer(f.h, 0, nullptr, FILE_END), INVALID_SET_FILE_POINTER);
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
    // Reading back across the 4 GiB line.
    high = LONG(at >> 32);
    // Starts two bytes before the text, inside the hole. Eight bytes are asked for but only 2 + 4
    // = 6 remain, so the read succeeds with a short count. Taking 2 from 0x40000000 does not
    // borrow, so the high word stays 1.
    SetFilePointer(f.h, LONG(uint32_t(at)) - 2, &high, FILE_BEGIN);
    char buf[8] = {};
    ASSERT_TRUE(ReadFile(f.h, buf, 8, &n, nullptr));
    EXPECT_EQ(n, 6u);
    EXPECT_EQ(std::string(buf, 6), std::string("\0\0tail", 6));
}

// Whether mmap itself maps a file past 4 GiB in a 32-bit process: qemu-user
// before 8.0 cuts the offset to 32 bits, so its views show the wrong page.
bool MapsPastFourGiB(const std::string& path, uint64_t at, const char* expect, size_t len) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    // The mapping outlives the descriptor, which is why the descriptor can be closed before the
    // bytes are compared.
    void* p = ::mmap(nullptr, len, PROT_READ, MAP_SHARED, fd, off_t(at));
    ::close(fd);
    if (p == MAP_FAILED) return false;
    bool same = std::memcmp(p, expect, len) == 0;
    ::munmap(p, len);
    return same;
}

TEST_F(FilesTest, SparseFileViewPastFourGiB) {
    Closer f(Open("C:\\big.bin", RW, 0, CREATE_ALWAYS));
    ASSERT_NE(f.h, INVALID_HANDLE_VALUE);
    const uint64_t at = 5ull << 30; // 5 GiB
    LONG high = LONG(at >> 32);
    SetFilePointer(f.h, LONG(uint32_t(at)), &high, FILE_BEGIN);
    DWORD n;
    ASSERT_TRUE(WriteFile(f.h, "tail", 4, &n, nullptr));
    if (!MapsPastFourGiB(Host("C/big.bin"), at, "tail", 4))
        GTEST_SKIP() << "mmap of this machine (qemu-user emulation) cannot map a file past 4 GiB";
    // A read-only view past 4 GiB.
    HANDLE m = CreateFileMappingA(f.h, nullptr, PAGE_READONLY, 0, 0, nullptr);
    ASSERT_NE(m, nullptr);
    // The offset is split into 1 and 0x40000000. The low word is a multiple of 65536, the
    // granularity Win32 asks of view offsets.
    auto* view = static_cast<const char*>(MapViewOfFile(m, FILE_MAP_READ, DWORD(at >> 32), DWORD(at), 4));
    ASSERT_NE(view, nullptr);
    EXPECT_EQ(std::string(view, 4), "tail");
    EXPECT_TRUE(UnmapViewOfFile(view));
    CloseHandle(m);
}

// ---- Dispositions ----

TEST_F(FilesTest, CreateFileADispositions) {
    Put("C/e.txt", "old");
    // The error is checked on success as well: OPEN_ALWAYS on an existing file succeeds and still
    // reports ERROR_ALREADY_EXISTS. A missing file and a missing folder on the way to it are told
    // apart, and truncating without write access is an invalid request even though the file
    // exists.
    struct Case {
        const char* name;
        DWORD access, disposition;
        bool ok;
        DWORD error;
    } cases[] = {
        {"C:\\e.txt", RW, CREATE_NEW, false, ERROR_FILE_EXISTS},
        {"C:\\n1.txt", RW, CREATE_NEW, true, ERROR_SUCCESS},
        {"C:\\n2.txt", RW, OPEN_ALWAYS, true, ERROR_SUCCESS},
        {"C:\\e.txt", R, OPEN_ALWAYS, true, ERROR_ALREADY_EXISTS},
        {"C:\\n3.txt", R, OPEN_EXISTING, false, ERROR_FILE_NOT_FOUND},
        {"C:\\nodir\\n3.txt", R, OPEN_EXISTING, false, ERROR_PATH_NOT_FOUND},
        {"C:\\nodir\\n3.txt", RW, CREATE_ALWAYS, false, ERROR_PATH_NOT_FOUND},
        {"C:\\e.txt", R, TRUNCATE_EXISTING, false, ERROR_INVALID_PARAMETER},
        {"C:\\n4.txt", W, TRUNCATE_EXISTING, false, ERROR_FILE_NOT_FOUND},
        {"C:\\e.txt", R, 9, false, ERROR_INVALID_PARAMETER},
        {"C:\\", R, OPEN_EXISTING, false, ERROR_ACCESS_DENIED},
        {"Q:\\x.txt", R, OPEN_ALWAYS, false, ERROR_PATH_NOT_FOUND},
        {"\\\\server\\share\\x", R, OPEN_EXISTING, false, ERROR_BAD_NETPATH},
    };
    for (const Case& c : cases) {
        // A marker value, so a row expecting ERROR_SUCCESS passes only if the open itself set the
        // last error to that.
        SetLastError(12345);
        Closer h(Open(c.name, c.access, SRW, c.disposition));
        EXPECT_EQ(h.h != INVALID_HANDLE_VALUE, c.ok) << c.name << " " << c.disposition;
        EXPECT_EQ(GetLastError(), c.error) << c.name << " " << c.disposition;
    }
    // Several rows opened or tried to truncate this file, and none may have changed its contents.
    EXPECT_EQ(Get("C/e.txt"), "old");
    {
        // Unlike the rows above, this one does replace the contents: the open succeeds, reports
        // that the file was there and leaves it empty.
        Closer h(Open("C:\\e.txt", W, 0, CREATE_ALWAYS));
        EXPECT_EQ(GetLastError(), ERROR_ALREADY_EXISTS);
    }
    EXPECT_EQ(Get("C/e.txt"), "");
    std::filesystem::create_directories(Host("C/dir"));
    Closer d(Open("C:\\dir", R, SRW));
    EXPECT_EQ(d.h, INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
}

// ---- Names ----

TEST_F(FilesTest, OpenIgnoresCaseOfExistingNamesAndCreatesNewOnesAsGiven) {
    Put("C/Dir/File.TXT", "contents");
    // Slashes of both kinds mix freely. In the last spelling "." is dropped and "x\.." cancels out
    // as text, although no folder x exists.
    for (const char* name :
         {"C:\\Dir\\File.TXT", "c:\\dir\\file.txt", "C:/DIR/FILE.txt", "c:\\DIR/./x\\..\\file.TXT"}) {
        Closer h(Open(name, R, SR));
        ASSERT_NE(h.h, INVALID_HANDLE_VALUE) << name;
        EXPECT_EQ(ReadAll(h.h), "contents");
    }
    // The folder part matches the existing Dir in spite of its case, so no second folder appears.
    // The last part matches nothing and is stored as it was typed.
    Closer n(Open("c:\\DIR\\NewName.Txt", W, 0, CREATE_NEW));
    ASSERT_NE(n.h, INVALID_HANDLE_VALUE);
    EXPECT_TRUE(std::filesystem::exists(Host("C/Dir/NewName.Txt")));
    ResolvedPath r;
    ASSERT_EQ(ResolveDrivePath("c:\\dir\\FILE.txt", &r), ERROR_SUCCESS);
    // The canonical form carries the spelling stored on disk, not the one that was asked for.
    EXPECT_EQ(r.canonical, "C:\\Dir\\File.TXT");
    EXPECT_EQ(r.host, Host("C/Dir/File.TXT"));
}

TEST_F(FilesTest, NameSpellingsFollowChangesOnDisk) {
    Put("C/Box/Item.txt", "1");
    // This first lookup ties the upper-case spelling to Item.txt, and the changes below make that
    // answer out of date.
    EXPECT_EQ(GetFileAttributesA("C:\\BOX\\ITEM.TXT"), FILE_ATTRIBUTE_NORMAL);
    // Renamed and recreated behind the stand-in's back: the old spelling is
    // not trusted.
    std::filesystem::remove(Host("C/Box/Item.txt"));
    Put("C/Box/iTEM.txt", "2");
    Put("C/Box/Other.txt", "3");
    Closer a(Open("C:\\BOX\\ITEM.TXT", R, SRW));
    ASSERT_NE(a.h, INVALID_HANDLE_VALUE);
    EXPECT_EQ(ReadAll(a.h), "2");
    // This file appeared after the folder was first searched, so a remembered list of names would
    // miss it.
    Closer b(Open("c:\\box\\other.TXT", R, SRW));
    ASSERT_NE(b.h, INVALID_HANDLE_VALUE);
    // The host removes the name although a handle still has the file open. The lookup must follow
    // the folder on disk, not the open handle.
    std::filesystem::remove(Host("C/Box/iTEM.txt"));
    EXPECT_EQ(GetFileAttributesA("C:\\BOX\\ITEM.TXT"), INVALID_FILE_ATTRIBUTES);
    EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);
}

TEST_F(FilesTest, DotDotNeverLeavesTheDrive) {
    Put("secret.txt", "outside"); // in the root, beside the drive folders
    Put("C/inside.txt", "inside");
    for (const char* name :
         {"C:\\..\\secret.txt", "C:\\a\\..\\..\\..\\secret.txt", "C:/../../secret.txt", "..\\..\\secret.txt"}) {
        ResolvedPath r;
        ASSERT_EQ(ResolveDrivePath(name, &r), ERROR_SUCCESS) << name;
        // A ".." at the drive root has nothing to remove and is dropped. In
        // C:\a\..\..\..\secret.txt the first one cancels a and the other two do nothing, which
        // leaves C:\secret.txt. The relative name ends there too, since it starts from the current
        // directory. Resolving succeeds for a file that is not there and only reports that it does
        // not exist.
        EXPECT_EQ(r.host, Host("C/secret.txt")) << name;
        EXPECT_FALSE(r.exists);
        Closer h(Open(name, R, SRW));
        EXPECT_EQ(h.h, INVALID_HANDLE_VALUE);
        EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);
    }
    // The same clamping, this time onto a file that does exist, so the extra ".." parts do not
    // make a path invalid.
    Closer h(Open("C:\\..\\..\\inside.txt", R, SRW));
    EXPECT_NE(h.h, INVALID_HANDLE_VALUE);
}

TEST_F(FilesTest, ReservedDeviceNamesAreRefused) {
    // A device name counts in either case, in any folder (dir does not even exist), with an
    // extension after it, and with a blank before that extension.
    for (const char* name : {"C:\\CON", "C:\\nul.txt", "C:\\dir\\Aux", "c:\\COM1", "C:\\lpt9.log", "C:\\prn .txt"}) {
        Closer h(Open(name, RW, SRW, OPEN_ALWAYS));
        EXPECT_EQ(h.h, INVALID_HANDLE_VALUE) << name;
        EXPECT_EQ(GetLastError(), ERROR_INVALID_NAME) << name;
    }
    // Near misses that are ordinary files: two digits after COM, a longer word that merely starts
    // like a device name, and the number 0. OPEN_ALWAYS really creates them.
    for (const char* name : {"C:\\COM10", "C:\\console", "C:\\nullx.txt", "C:\\LPT0"}) {
        Closer h(Open(name, RW, SRW, OPEN_ALWAYS));
        EXPECT_NE(h.h, INVALID_HANDLE_VALUE) << name;
    }
    // Characters that cannot be part of a name. A colon is accepted only after the drive letter,
    // and wildcards belong to searches, not to opens.
    for (const char* name : {"C:\\a<b", "C:\\a|b", "C:\\x:y", "C:\\q?.txt", "C:\\*"}) {
        Closer h(Open(name, RW, SRW, OPEN_ALWAYS));
        EXPECT_EQ(GetLastError(), ERROR_INVALID_NAME) << name;
    }
}

TEST_F(FilesTest, PathsOver260CharactersAnswer206) {
    // Three characters for the drive and 100 for the folder make 103. A separator and 156 more
    // reach 260, the longest path accepted here, and one further letter is refused.
    std::string dir = "C:\\" + std::string(100, 'd');
    ASSERT_TRUE(CreateDirectoryA(dir.c_str(), nullptr));
    std::string ok = dir + "\\" + std::string(156, 'f'); // 260 characters
    ASSERT_EQ(ok.size(), 260u);
    Closer a(Open(ok.c_str(), RW, 0, CREATE_NEW));
    EXPECT_NE(a.h, INVALID_HANDLE_VALUE);
    std::string over = ok + "g";
    Closer b(Open(over.c_str(), RW, 0, CREATE_NEW));
    EXPECT_EQ(b.h, INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), ERROR_FILENAME_EXCED_RANGE);
    // A relative text that becomes too long counts too.
    ASSERT_TRUE(SetCurrentDirectoryA(dir.c_str()));
    // The name alone is well within the limit, but joined to the current directory it comes to 103
    // + 1 + 157 = 261.
    std::string rel = std::string(157, 'r');
    EXPECT_EQ(GetFileAttributesA(rel.c_str()), INVALID_FILE_ATTRIBUTES);
    EXPECT_EQ(GetLastError(), ERROR_FILENAME_EXCED_RANGE);
}

TEST_F(FilesTest, MoveFileANeverOverwrites) {
    Put("C/a.txt", "A");
    Put("C/b.txt", "B");
    EXPECT_FALSE(MoveFileA("C:\\a.txt", "C:\\b.txt"));
    EXPECT_EQ(GetLastError(), ERROR_ALREADY_EXISTS);
    EXPECT_FALSE(MoveFileA("C:\\a.txt", "c:\\B.TXT"));
    EXPECT_EQ(GetLastError(), ERROR_ALREADY_EXISTS);
    EXPECT_EQ(Get("C/a.txt"), "A");
    EXPECT_EQ(Get("C/b.txt"), "B");
    // A change of case only is a rename.
    EXPECT_TRUE(MoveFileA("C:\\a.txt", "C:\\A.TXT"));
    EXPECT_TRUE(std::filesystem::exists(Host("C/A.TXT")));
    EXPECT_FALSE(std::filesystem::exists(Host("C/a.txt")));
    EXPECT_TRUE(MoveFileA("C:\\A.TXT", "C:\\c.txt"));
    EXPECT_EQ(Get("C/c.txt"), "A");
    EXPECT_FALSE(MoveFileA("C:\\missing", "C:\\d.txt"));
    EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);
    // A missing source reports the file, while a missing target folder reports the path.
    EXPECT_FALSE(MoveFileA("C:\\c.txt", "C:\\nodir\\d.txt"));
    EXPECT_EQ(GetLastError(), ERROR_PATH_NOT_FOUND);
    // Folders move, but not into themselves.
    Put("C/f/g/x.txt", "x");
    EXPECT_FALSE(MoveFileA("C:\\f", "C:\\f\\g\\h"));
    EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
    EXPECT_TRUE(MoveFileA("C:\\F", "C:\\k"));
    EXPECT_EQ(Get("C/k/g/x.txt"), "x");
}

// A replacement takes the replaced file's place in one step, its permission
// bits and its creation time; what the replacing move would refuse is refused before
// anything changes.
TEST_F(FilesTest, ReplaceFileAKeepsTheReplacedFilesPermissions) {
    // Permission bits without the file type, or -1 if the file is missing, which no expected mode
    // can equal.
    auto mode = [&](const std::string& rel) {
        struct stat st;
        return ::stat(Host(rel).c_str(), &st) == 0 ? int(st.st_mode & 07777) : -1;
    };
    auto creation = [&](const char* name) {
        HANDLE h = CreateFileA(name, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                               FILE_ATTRIBUTE_NORMAL, nullptr);
        FILETIME c{};
        EXPECT_NE(h, INVALID_HANDLE_VALUE);
        if (h != INVALID_HANDLE_VALUE) {
            EXPECT_TRUE(GetFileTime(h, &c, nullptr, nullptr));
            CloseHandle(h);
        }
        return (uint64_t(c.dwHighDateTime) << 32) | c.dwLowDateTime;
    };
    const FILETIME born{0x12345678, 0x01D00000};
    // None of these modes equals the 0666 given to the new file, so a result that kept the new
    // file's own mode would fail for each of them.
    for (const int kept : {0600, 0640, 0604}) {
        Put("C/old.txt", "old");
        HANDLE h = CreateFileA("C:\\old.txt", GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
        ASSERT_NE(h, INVALID_HANDLE_VALUE);
        EXPECT_TRUE(SetFileTime(h, &born, nullptr, nullptr));
        // This handle shares nothing, so it has to be closed before the replacement can go
        // through.
        CloseHandle(h);
        ASSERT_EQ(::chmod(Host("C/old.txt").c_str(), mode_t(kept)), 0);
        Put("C/new.txt", "new");
        ASSERT_EQ(::chmod(Host("C/new.txt").c_str(), 0666), 0);
        EXPECT_TRUE(ReplaceFileA("C:\\OLD.TXT", "C:\\new.txt", nullptr, REPLACEFILE_WRITE_THROUGH, nullptr, nullptr));
        EXPECT_EQ(Get("C/old.txt"), "new");
        EXPECT_FALSE(std::filesystem::exists(Host("C/new.txt")));
        EXPECT_EQ(mode("C/old.txt"), kept);
        EXPECT_EQ(creation("C:\\old.txt"), (uint64_t(born.dwHighDateTime) << 32) | born.dwLowDateTime);
    }
    // Refusals, each leaving both files as they were.
    Put("C/new.txt", "new");
    ASSERT_EQ(::chmod(Host("C/new.txt").c_str(), 0666), 0);
    Put("C/dir/x.txt", "x");
    // Unlike a replacing move, this call needs the replaced file to exist. A backup name and the
    // flag 0x2 are both turned down as invalid parameters.
    struct Case {
        const char* replaced;
        const char* backup;
        DWORD flags;
        DWORD error;
    } cases[] = {
        {"C:\\missing.txt", nullptr, 0, ERROR_FILE_NOT_FOUND},
        {"C:\\nofolder\\old.txt", nullptr, 0, ERROR_PATH_NOT_FOUND},
        {"C:\\dir", nullptr, 0, ERROR_ACCESS_DENIED},
        {"C:\\old.txt", "C:\\backup.txt", 0, ERROR_INVALID_PARAMETER},
        {"C:\\old.txt", nullptr, 0x2, ERROR_INVALID_PARAMETER},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.replaced);
        EXPECT_FALSE(ReplaceFileA(c.replaced, "C:\\new.txt", c.backup, c.flags, nullptr, nullptr));
        EXPECT_EQ(GetLastError(), c.error);
    }
    ASSERT_TRUE(SetFileAttributesA("C:\\old.txt", FILE_ATTRIBUTE_READONLY));
    EXPECT_FALSE(ReplaceFileA("C:\\old.txt", "C:\\new.txt", nullptr, 0, nullptr, nullptr));
    EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
    // The attribute is cleared again so that the next refusal can only come from the open handle.
    ASSERT_TRUE(SetFileAttributesA("C:\\old.txt", FILE_ATTRIBUTE_NORMAL));
    HANDLE h = CreateFileA("C:\\old.txt", GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL,
                           nullptr);
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    EXPECT_FALSE(ReplaceFileA("C:\\old.txt", "C:\\new.txt", nullptr, 0, nullptr, nullptr));
    EXPECT_EQ(GetLastError(), ERROR_SHARING_VIOLATION);
    CloseHandle(h);
    EXPECT_EQ(Get("C/old.txt"), "new");
    EXPECT_EQ(Get("C/new.txt"), "new");
    // The new file must still be there under its own name and with its own mode after all the
    // refusals.
    EXPECT_EQ(mode("C/new.txt"), 0666);
}

// The replacing move takes the old file's place in one step, under the name
// found on disk; what Win32 would refuse is refused and changes nothing.
TEST_F(FilesTest, MoveFileExAReplacesAFileInOneStep) {
    const DWORD kReplace = MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH;
    Put("C/new.txt", "new");
    Put("C/Old.txt", "old");
    // The target spelling finds Old.txt, and the result keeps that stored name, so no OLD.TXT
    // appears beside it.
    EXPECT_TRUE(MoveFileExA("C:\\new.txt", "C:\\OLD.TXT", kReplace));
    EXPECT_EQ(Get("C/Old.txt"), "new");
    EXPECT_FALSE(std::filesystem::exists(Host("C/new.txt")));
    EXPECT_FALSE(std::filesystem::exists(Host("C/OLD.TXT")));
    // To a new name, and with write-through alone (no replacing).
    EXPECT_TRUE(MoveFileExA("C:\\Old.txt", "C:\\fresh.txt", kReplace));
    EXPECT_EQ(Get("C/fresh.txt"), "new");
    Put("C/b.txt", "b");
    // Without the replace flag an existing target is refused, as MoveFileA does.
    EXPECT_FALSE(MoveFileExA("C:\\fresh.txt", "C:\\b.txt", MOVEFILE_WRITE_THROUGH));
    EXPECT_EQ(GetLastError(), ERROR_ALREADY_EXISTS);
    EXPECT_TRUE(MoveFileExA("C:\\b.txt", "C:\\c.txt", MOVEFILE_WRITE_THROUGH));
    // Takes the path of a file and works on the folder that holds it. With a missing folder it
    // fails, as checked further down.
    EXPECT_TRUE(FlushFolderOf("C:\\c.txt"));
    // Refusals: another flag, a folder on either side, a read-only target,
    // an open without FILE_SHARE_DELETE on either side, a missing folder.
    EXPECT_FALSE(MoveFileExA("C:\\c.txt", "C:\\fresh.txt", kReplace | 0x2));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
    Put("C/dir/x.txt", "x");
    EXPECT_FALSE(MoveFileExA("C:\\c.txt", "C:\\dir", kReplace));
    EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
    EXPECT_FALSE(MoveFileExA("C:\\dir", "C:\\c.txt", kReplace));
    EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
    ASSERT_TRUE(SetFileAttributesA("C:\\fresh.txt", FILE_ATTRIBUTE_READONLY));
    EXPECT_FALSE(MoveFileExA("C:\\c.txt", "C:\\fresh.txt", kReplace));
    EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
    ASSERT_TRUE(SetFileAttributesA("C:\\fresh.txt", FILE_ATTRIBUTE_NORMAL));
    // The source open without FILE_SHARE_DELETE, the target open denying
    // writers.
    for (const char* open : {"C:\\c.txt", "C:\\fresh.txt"}) {
        HANDLE h =
            CreateFileA(open, GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
        ASSERT_NE(h, INVALID_HANDLE_VALUE);
        EXPECT_FALSE(MoveFileExA("C:\\c.txt", "C:\\fresh.txt", kReplace)) << open;
        EXPECT_EQ(GetLastError(), ERROR_SHARING_VIOLATION);
        CloseHandle(h);
    }
    EXPECT_FALSE(MoveFileExA("C:\\c.txt", "C:\\nodir\\c.txt", kReplace));
    EXPECT_EQ(GetLastError(), ERROR_PATH_NOT_FOUND);
    EXPECT_FALSE(FlushFolderOf("C:\\nodir\\c.txt"));
    // After all the refusals both files still hold their own text, which the last move below
    // depends on.
    EXPECT_EQ(Get("C/c.txt"), "b");
    EXPECT_EQ(Get("C/fresh.txt"), "new");
    // An open of the target that shares reading and writing does not stand
    // in the way, and keeps reading the old file.
    HANDLE h = CreateFileA("C:\\fresh.txt", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                           FILE_ATTRIBUTE_NORMAL, nullptr);
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    EXPECT_TRUE(MoveFileExA("C:\\c.txt", "C:\\fresh.txt", kReplace));
    char buf[8] = {};
    DWORD got = 0;
    // On the host, a rename points the name at another file, while an open handle stays with the
    // file it opened. The handle therefore still reads "new" when the path already gives "b".
    EXPECT_TRUE(ReadFile(h, buf, sizeof buf, &got, nullptr));
    EXPECT_EQ(std::string(buf, got), "new");
    CloseHandle(h);
    EXPECT_EQ(Get("C/fresh.txt"), "b");
}

TEST_F(FilesTest, MoveFileAAcrossDevicesCopiesFiles) {
    // Drive D on another file system when /dev/shm is one.
    struct stat a, b;
    // Equal device numbers mean both folders are on one file system, where a plain rename would do
    // and the copying path would not be reached.
    if (::stat("/dev/shm", &b) != 0 || ::stat(mRoot.Dir().c_str(), &a) != 0 || a.st_dev == b.st_dev)
        GTEST_SKIP() << "no second file system for drive D";
    // The process id keeps test processes running side by side out of each other's folder.
    std::string other = "/dev/shm/qxfiles." + std::to_string(::getpid());
    std::filesystem::create_directories(other);
    std::filesystem::create_directory_symlink(other, Host("D"));
    Put("C/m.txt", "moved");
    // A host rename cannot cross file systems, so the contents have to be copied and the source
    // removed afterwards. Both halves are checked below.
    EXPECT_TRUE(MoveFileA("C:\\m.txt", "D:\\m.txt"));
    EXPECT_EQ(qxtest::ReadFile(other + "/m.txt"), "moved");
    EXPECT_FALSE(std::filesystem::exists(Host("C/m.txt")));
    Put("C/m.txt", "again");
    EXPECT_FALSE(MoveFileA("C:\\m.txt", "D:\\M.TXT"));
    EXPECT_EQ(GetLastError(), ERROR_ALREADY_EXISTS);
    // The folder lies outside the temporary root, so it is removed here by hand.
    std::filesystem::remove_all(other);
}

TEST_F(FilesTest, CopyFileA) {
    Put("C/src.txt", "payload");
    EXPECT_TRUE(CopyFileA("C:\\src.txt", "C:\\dst.txt", TRUE));
    EXPECT_EQ(Get("C/dst.txt"), "payload");
    Put("C/src.txt", "second");
    // The last argument forbids overwriting, and the existing file is found in spite of its case.
    // The error is ERROR_FILE_EXISTS, whereas MoveFileA reports ERROR_ALREADY_EXISTS for the same
    // clash.
    EXPECT_FALSE(CopyFileA("C:\\src.txt", "C:\\DST.txt", TRUE));
    EXPECT_EQ(GetLastError(), ERROR_FILE_EXISTS);
    EXPECT_EQ(Get("C/dst.txt"), "payload");
    EXPECT_TRUE(CopyFileA("C:\\src.txt", "C:\\DST.txt", FALSE));
    EXPECT_EQ(Get("C/dst.txt"), "second");
    {
        // A reader that shares only reading blocks the copy, which has to write to the target.
        Closer h(Open("C:\\dst.txt", R, SR));
        EXPECT_FALSE(CopyFileA("C:\\src.txt", "C:\\dst.txt", FALSE));
        EXPECT_EQ(GetLastError(), ERROR_SHARING_VIOLATION);
    }
    std::filesystem::create_directories(Host("C/folder"));
    EXPECT_FALSE(CopyFileA("C:\\folder", "C:\\folder2", TRUE));
    EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
    // The read-only attribute travels with the copy.
    ASSERT_TRUE(SetFileAttributesA("C:\\src.txt", FILE_ATTRIBUTE_READONLY));
    EXPECT_TRUE(CopyFileA("C:\\src.txt", "C:\\ro.txt", TRUE));
    EXPECT_EQ(GetFileAttributesA("C:\\ro.txt"), FILE_ATTRIBUTE_READONLY);
    // Permission to overwrite does not cover a read-only target.
    EXPECT_FALSE(CopyFileA("C:\\dst.txt", "C:\\ro.txt", FALSE));
    EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
}

TEST_F(FilesTest, ReadOnlyAttributeHoldsEvenForRoot) {
    Put("C/ro.txt", "keep");
    ASSERT_TRUE(SetFileAttributesA("C:\\ro.txt", FILE_ATTRIBUTE_READONLY));
    EXPECT_EQ(GetFileAttributesA("c:\\RO.TXT"), FILE_ATTRIBUTE_READONLY);
    struct stat st;
    ASSERT_EQ(::stat(Host("C/ro.txt").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0222, 0u);
    for (DWORD disposition : {OPEN_EXISTING, CREATE_ALWAYS, OPEN_ALWAYS}) {
        Closer h(Open("C:\\ro.txt", W, SRW, disposition));
        EXPECT_EQ(h.h, INVALID_HANDLE_VALUE);
        EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
    }
    {
        Closer h(Open("C:\\ro.txt", R, SRW, CREATE_ALWAYS)); // truncation is writing
        EXPECT_EQ(h.h, INVALID_HANDLE_VALUE);
        Closer r(Open("C:\\ro.txt", R, SRW));
        EXPECT_EQ(ReadAll(r.h), "keep");
    }
    EXPECT_FALSE(DeleteFileA("C:\\ro.txt"));
    EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
    // Cleared first, so that the value checked afterwards must come from this fopen.
    errno = 0;
    EXPECT_EQ(pl::fopen("C:\\ro.txt", "a"), nullptr);
    EXPECT_EQ(errno, EACCES);
    EXPECT_EQ(Get("C/ro.txt"), "keep");
    // Clearing the attribute makes it writable again.
    ASSERT_TRUE(SetFileAttributesA("C:\\ro.txt", FILE_ATTRIBUTE_NORMAL));
    EXPECT_EQ(GetFileAttributesA("C:\\ro.txt"), FILE_ATTRIBUTE_NORMAL);
    EXPECT_TRUE(DeleteFileA("C:\\ro.txt"));
    // A new file made read-only still lets its own handle write.
    HANDLE h = CreateFileA("C:\\new.txt", W, 0, nullptr, CREATE_NEW, FILE_ATTRIBUTE_READONLY, nullptr);
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    DWORD n;
    EXPECT_TRUE(WriteFile(h, "ab", 2, &n, nullptr));
    CloseHandle(h);
    EXPECT_EQ(GetFileAttributesA("C:\\new.txt"), FILE_ATTRIBUTE_READONLY);
    EXPECT_EQ(pl::chmod("C:\\new.txt", 0666), 0);
    EXPECT_EQ(GetFileAttributesA("C:\\new.txt"), FILE_ATTRIBUTE_NORMAL);
}

TEST_F(FilesTest, ProgramFileIsTheRunningBinaryReadOnly) {
    const char* exe = "c:\\KQ-RT\\System\\QXENGINE.EXE";
    // No test step put a file at this path, yet it must exist and be read-only. Its contents are
    // checked through the ELF magic below.
    EXPECT_EQ(GetFileAttributesA(exe), FILE_ATTRIBUTE_READONLY);
    Closer r(Open(exe, R, SR));
    ASSERT_NE(r.h, INVALID_HANDLE_VALUE);
    char magic[4];
    DWORD n;
    ASSERT_TRUE(ReadFile(r.h, magic, 4, &n, nullptr));
    // The literal is split because E is a hexadecimal digit and would otherwise be read as part of
    // the \x7f escape.
    EXPECT_EQ(std::string(magic, 4), "\x7f"
                                     "ELF");
    for (DWORD disposition : {OPEN_EXISTING, CREATE_ALWAYS, TRUNCATE_EXISTING}) {
        Closer w(Open(exe, W, SRW, disposition));
        EXPECT_EQ(w.h, INVALID_HANDLE_VALUE);
        EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
    }
    EXPECT_FALSE(DeleteFileA(exe));
    EXPECT_FALSE(SetFileAttributesA(exe, FILE_ATTRIBUTE_NORMAL));
    EXPECT_FALSE(MoveFileA(exe, "C:\\moved.exe"));
    errno = 0;
    EXPECT_EQ(pl::fopen(exe, "r+"), nullptr);
    EXPECT_EQ(errno, EACCES);
    WIN32_FIND_DATAA d;
    HANDLE s = FindFirstFileA(exe, &d);
    ASSERT_NE(s, INVALID_HANDLE_VALUE);
    // The search returns the lower-case name although it was asked for in capitals.
    EXPECT_STREQ(d.cFileName, "qxengine.exe");
    EXPECT_EQ(d.dwFileAttributes, FILE_ATTRIBUTE_READONLY);
    FindClose(s);
    // Copying only reads the source, so it is allowed where writing, deleting and moving were
    // refused.
    EXPECT_TRUE(CopyFileA(exe, "C:\\copy.exe", TRUE));
}

TEST_F(FilesTest, DirectoriesCreateAndRemove) {
    EXPECT_TRUE(CreateDirectoryA("C:\\Top", nullptr));
    EXPECT_FALSE(CreateDirectoryA("C:\\top", nullptr));
    EXPECT_EQ(GetLastError(), ERROR_ALREADY_EXISTS);
    EXPECT_FALSE(CreateDirectoryA("C:\\none\\sub", nullptr));
    EXPECT_EQ(GetLastError(), ERROR_PATH_NOT_FOUND);
    EXPECT_TRUE(CreateDirectoryA("C:\\top\\sub", nullptr));
    EXPECT_EQ(GetFileAttributesA("C:\\TOP\\SUB"), FILE_ATTRIBUTE_DIRECTORY);
    EXPECT_TRUE(std::filesystem::is_directory(Host("C/Top/sub")));
    // The folder still holds sub, so it is not empty and stays.
    EXPECT_FALSE(RemoveDirectoryA("C:\\top"));
    EXPECT_EQ(GetLastError(), ERROR_DIR_NOT_EMPTY);
    Put("C/Top/file", "f");
    EXPECT_FALSE(RemoveDirectoryA("C:\\top\\file"));
    EXPECT_EQ(GetLastError(), ERROR_DIRECTORY);
    EXPECT_FALSE(DeleteFileA("C:\\top\\sub"));
    EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
    // The current directory counts as in use, which makes its removal a sharing error. Moving to
    // the root releases it, and the same call then succeeds.
    ASSERT_TRUE(SetCurrentDirectoryA("C:\\top\\sub"));
    EXPECT_FALSE(RemoveDirectoryA("C:\\top\\sub"));
    EXPECT_EQ(GetLastError(), ERROR_SHARING_VIOLATION);
    ASSERT_TRUE(SetCurrentDirectoryA("C:\\"));
    EXPECT_TRUE(RemoveDirectoryA("C:\\top\\sub"));
    EXPECT_FALSE(RemoveDirectoryA("C:\\"));
    EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
}

// ---- Searches ----

std::vector<std::string> List(const char* pattern, DWORD* error = nullptr) {
    std::vector<std::string> names;
    WIN32_FIND_DATAA d;
    HANDLE h = FindFirstFileA(pattern, &d);
    if (h == INVALID_HANDLE_VALUE) {
        if (error) *error = GetLastError();
        return names;
    }
    // The limit keeps a search that never finishes from hanging the test. The first name comes
    // from FindFirstFileA, so it is stored before the next one is asked for.
    for (int i = 0; i < 1000; i++) {
        names.push_back(d.cFileName);
        if (!FindNextFileA(h, &d)) {
            EXPECT_EQ(GetLastError(), ERROR_NO_MORE_FILES);
            break;
        }
    }
    EXPECT_TRUE(FindClose(h));
    return names;
}

TEST_F(FilesTest, FindFirstFileAListings) {
    Put("C/dir/b.txt", "bb");
    Put("C/dir/A.dat", "a");
    Put("C/dir/README", "r");
    std::filesystem::create_directories(Host("C/dir/Sub"));
    using V = std::vector<std::string>;
    // Names are ordered without regard to case, after the two dot entries. Plain byte order would
    // put README and Sub before b.txt. The pattern *.* also matches names that have no dot.
    EXPECT_EQ(List("C:\\dir\\*.*"), (V{".", "..", "A.dat", "b.txt", "README", "Sub"}));
    EXPECT_EQ(List("c:\\DIR\\*"), (V{".", "..", "A.dat", "b.txt", "README", "Sub"}));
    EXPECT_EQ(List("C:\\dir\\*.TXT"), (V{"b.txt"}));
    // One character, a dot and three more: README and Sub do not fit, nor do the dot entries.
    EXPECT_EQ(List("C:\\dir\\?.???"), (V{"A.dat", "b.txt"}));
    // The ".*" part also matches a name without an extension.
    EXPECT_EQ(List("C:\\dir\\readme.*"), (V{"README"}));
    EXPECT_EQ(List("C:\\dir\\B.TXT"), (V{"b.txt"})); // the name as stored
    EXPECT_EQ(List("C:\\*.*"), (V{"dir"}));          // no dots at a drive root
    DWORD err = 0;
    EXPECT_TRUE(List("C:\\dir\\*.xyz", &err).empty());
    EXPECT_EQ(err, ERROR_FILE_NOT_FOUND);
    EXPECT_TRUE(List("C:\\nodir\\*.*", &err).empty());
    EXPECT_EQ(err, ERROR_PATH_NOT_FOUND);

    WIN32_FIND_DATAA d;
    HANDLE h = FindFirstFileA("C:\\dir\\b.txt", &d);
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    EXPECT_EQ(d.nFileSizeLow, 2u);
    EXPECT_EQ(d.dwFileAttributes, FILE_ATTRIBUTE_NORMAL);
    EXPECT_TRUE(FindClose(h));
    // The first close ended the search, so the same handle is now invalid.
    EXPECT_FALSE(FindClose(h));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
    Closer f(Open("C:\\dir\\b.txt", R, SRW));
    // A file handle is not a search handle, and it must stay usable for its Closer.
    EXPECT_FALSE(FindClose(f.h));
}

// ---- Times ----

uint64_t FileTimeValue(const FILETIME& ft) {
    // The high half is widened before the shift, because shifting a 32-bit value by 32 is
    // undefined.
    return (uint64_t(ft.dwHighDateTime) << 32) | ft.dwLowDateTime;
}

TEST_F(FilesTest, FileTimesAgainstTouch) {
    Put("C/t.txt", "t");
    std::string cmd = "touch -d '2001-02-03 04:05:06.5 UTC' '" + Host("C/t.txt") + "'";
    ASSERT_EQ(std::system(cmd.c_str()), 0);
    // 981173106 is the Unix time of 2001-02-03 04:05:06 UTC. A FILETIME counts units of 100 ns, so
    // seconds are multiplied by 10000000 and the half second adds 5000000. The last number is the
    // distance from 1601, where FILETIME starts, to 1970.
    const uint64_t expect = (981173106ull * 10000000 + 5000000) + 116444736000000000ull;
    Closer h(Open("C:\\t.txt", RW, SRW));
    FILETIME c, a, w;
    ASSERT_TRUE(GetFileTime(h.h, &c, &a, &w));
    EXPECT_EQ(FileTimeValue(w), expect);
    EXPECT_EQ(FileTimeValue(a), expect);
    WIN32_FIND_DATAA d;
    HANDLE s = FindFirstFileA("C:\\t.txt", &d);
    ASSERT_NE(s, INVALID_HANDLE_VALUE);
    FindClose(s);
    EXPECT_EQ(FileTimeValue(d.ftLastWriteTime), expect);

    // SetFileTime, checked with stat(1); a creation time set here is
    // reported back.
    uint64_t when = (1234567890ull * 10000000) + 116444736000000000ull;
    FILETIME ft{DWORD(when), DWORD(when >> 32)};
    // One hour before the write time, so the two cannot be mixed up unnoticed.
    uint64_t born = when - 10000000ull * 3600;
    FILETIME bt{DWORD(born), DWORD(born >> 32)};
    // The null in the middle leaves the access time alone, which is checked below against the time
    // that touch set.
    ASSERT_TRUE(SetFileTime(h.h, &bt, nullptr, &ft));
    std::string out = Host("C/stat.out");
    // A separate program reads the modification time in whole seconds, so the conversion back to
    // Unix time is not checked merely against its own inverse.
    ASSERT_EQ(std::system(("stat -c %Y '" + Host("C/t.txt") + "' > '" + out + "'").c_str()), 0);
    EXPECT_EQ(std::stoll(qxtest::ReadFile(out)), 1234567890);
    ASSERT_TRUE(GetFileTime(h.h, &c, &a, &w));
    EXPECT_EQ(FileTimeValue(w), when);
    EXPECT_EQ(FileTimeValue(a), expect); // unchanged
    EXPECT_EQ(FileTimeValue(c), born);
    BY_HANDLE_FILE_INFORMATION info;
    ASSERT_TRUE(GetFileInformationByHandle(h.h, &info));
    EXPECT_EQ(FileTimeValue(info.ftCreationTime), born);
    EXPECT_EQ(info.nFileSizeLow, 1u);
    EXPECT_EQ(info.dwFileAttributes, FILE_ATTRIBUTE_NORMAL);
}

// ---- Volumes ----

TEST_F(FilesTest, VolumesAgainstStatvfs) {
    std::filesystem::create_directories(Host("d"));
    std::filesystem::create_directories(Host("xy"));
    Put("E", "not a folder");
    // Bit 0 stands for A, so C and D are bits 2 and 3 and the mask is 12. The lower-case folder d
    // counts as a drive. The two-letter folder does not, nor does E, which is a file.
    EXPECT_EQ(GetLogicalDrives(), (1u << 2) | (1u << 3));
    EXPECT_EQ(GetDriveTypeA("C:\\"), DRIVE_FIXED);
    EXPECT_EQ(GetDriveTypeA("D:\\"), DRIVE_FIXED);
    EXPECT_EQ(GetDriveTypeA("E:\\"), DRIVE_NO_ROOT_DIR);
    // Null means the root of the current drive, which is C here.
    EXPECT_EQ(GetDriveTypeA(nullptr), DRIVE_FIXED);

    struct statvfs vfs;
    ASSERT_EQ(::statvfs(Host("C").c_str(), &vfs), 0);
    ULARGE_INTEGER callerFree, total, free;
    ASSERT_TRUE(GetDiskFreeSpaceExA("C:\\", &callerFree, &total, &free));
    EXPECT_EQ(total.QuadPart, uint64_t(vfs.f_blocks) * vfs.f_frsize);
    // Free space moves with other writers: compare within 64 MiB.
    EXPECT_NEAR(double(callerFree.QuadPart), double(uint64_t(vfs.f_bavail) * vfs.f_frsize), 64.0 * 1024 * 1024);
    DWORD spc, bps, freeC, totalC;
    ASSERT_TRUE(GetDiskFreeSpaceA("C:\\", &spc, &bps, &freeC, &totalC));
    EXPECT_EQ(bps, 512u);
    uint64_t cluster = uint64_t(spc) * bps;
    uint64_t expectTotal = uint64_t(vfs.f_blocks) * vfs.f_frsize / cluster;
    // The count is limited to 32 bits. With clusters of 4096 bytes, a volume of 16 TiB has 2^32 of
    // them, one too many, and reports 0xFFFFFFFF.
    EXPECT_EQ(totalC, expectTotal > 0xFFFFFFFFull ? 0xFFFFFFFFu : DWORD(expectTotal));
    EXPECT_FALSE(GetDiskFreeSpaceA("Q:\\", &spc, &bps, &freeC, &totalC));
    EXPECT_EQ(GetLastError(), ERROR_PATH_NOT_FOUND);
}

// ---- Mappings ----

TEST_F(FilesTest, FileMappingReadOnly) {
    std::string data(200000, '\0');
    for (size_t i = 0; i < data.size(); i++)
        data[i] = char(i * 7);
    Put("C/m.bin", data);
    HANDLE f = Open("C:\\m.bin", R, SR);
    ASSERT_NE(f, INVALID_HANDLE_VALUE);
    EXPECT_EQ(CreateFileMappingA(f, nullptr, 0x04 /* PAGE_READWRITE */, 0, 0, nullptr), nullptr);
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
    // 300000 bytes is more than the 200000 in the file, and a read-only mapping cannot make the
    // file grow.
    EXPECT_EQ(CreateFileMappingA(f, nullptr, PAGE_READONLY, 0, 300000, nullptr), nullptr);
    HANDLE m = CreateFileMappingA(f, nullptr, PAGE_READONLY, 0, 0, nullptr);
    ASSERT_NE(m, nullptr);
    CloseHandle(f); // the mapping keeps the file open
    // View offsets must be multiples of 65536, so 1000 is refused while 65536 below is accepted. A
    // length of 0 maps everything from the offset to the end.
    EXPECT_EQ(MapViewOfFile(m, FILE_MAP_READ, 0, 1000, 0), nullptr);
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
    auto* all = static_cast<const char*>(MapViewOfFile(m, FILE_MAP_READ, 0, 0, 0));
    auto* tail = static_cast<const char*>(MapViewOfFile(m, FILE_MAP_READ, 0, 65536, 100));
    ASSERT_NE(all, nullptr);
    ASSERT_NE(tail, nullptr);
    CloseHandle(m); // the views keep the mapping
    EXPECT_EQ(std::string(all, data.size()), data);
    EXPECT_EQ(std::string(tail, 100), data.substr(65536, 100));
    // The file handle and the mapping handle are both closed, so the two views alone keep the file
    // in use.
    EXPECT_FALSE(DeleteFileA("C:\\m.bin"));
    EXPECT_EQ(GetLastError(), ERROR_SHARING_VIOLATION);
    // Only the exact address returned by MapViewOfFile identifies a view.
    EXPECT_FALSE(UnmapViewOfFile(all + 1));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_ADDRESS);
    EXPECT_TRUE(UnmapViewOfFile(all));
    EXPECT_TRUE(UnmapViewOfFile(tail));
    // Deletion works once the last of the two views is gone.
    EXPECT_TRUE(DeleteFileA("C:\\m.bin"));
    Put("C/empty.bin", "");
    Closer e(Open("C:\\empty.bin", R, SR));
    // A size of 0 means the size of the file, and for an empty file that leaves nothing to map.
    EXPECT_EQ(CreateFileMappingA(e.h, nullptr, PAGE_READONLY, 0, 0, nullptr), nullptr);
    EXPECT_EQ(GetLastError(), ERROR_FILE_INVALID);
}

// ---- C run-time streams ----

TEST_F(FilesTest, FopenOverDrivePaths) {
    std::FILE* w = pl::fopen("C:\\KQ-RT.INI", "w");
    ASSERT_NE(w, nullptr);
    std::fputs("[qxrt]\nkey=1\n", w);
    // The stream shares reading and writing; an open that denies writing clashes.
    Closer deny(Open("c:/kq-rt.ini", R, SR));
    EXPECT_EQ(deny.h, INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), ERROR_SHARING_VIOLATION);
    EXPECT_EQ(std::fclose(w), 0);
    Closer exclusive(Open("c:/kq-rt.ini", R, 0));
    ASSERT_NE(exclusive.h, INVALID_HANDLE_VALUE);
    errno = 0;
    // A sharing refusal reaches C callers as EACCES, since fopen reports through errno.
    EXPECT_EQ(pl::fopen("c:\\kq-rt.ini", "r"), nullptr);
    EXPECT_EQ(errno, EACCES);
    CloseHandle(exclusive.h);
    exclusive.h = INVALID_HANDLE_VALUE;
    std::FILE* r = pl::fopen("c:\\kq-rt.ini", "rb");
    ASSERT_NE(r, nullptr);
    char line[64];
    ASSERT_NE(std::fgets(line, sizeof line, r), nullptr);
    EXPECT_STREQ(line, "[qxrt]\n");
    EXPECT_EQ(std::fseek(r, 0, SEEK_END), 0);
    // "[qxrt]\n" is 7 bytes and "key=1\n" is 6, so text mode added no carriage returns.
    EXPECT_EQ(std::ftell(r), 13);
    std::fclose(r);
    EXPECT_EQ(Get("C/KQ-RT.INI"), "[qxrt]\nkey=1\n");
    errno = 0;
    EXPECT_EQ(pl::fopen("C:\\missing.ini", "r"), nullptr);
    EXPECT_EQ(errno, ENOENT);
    EXPECT_EQ(pl::unlink("C:\\kq-rt.ini"), 0);
    EXPECT_EQ(pl::unlink("C:\\kq-rt.ini"), -1);
    EXPECT_EQ(errno, ENOENT);
}

// ---- Environment and current directory ----

TEST_F(FilesTest, PrivateEnvironmentAndCurrentDirectory) {
    char realCwd[4096];
    // Remembered so that the end of the test can show that changing the private directory never
    // moved the real one.
    ASSERT_NE(::getcwd(realCwd, sizeof realCwd), nullptr);
    ASSERT_TRUE(SetEnvironmentVariableA("QxPrivateVar", "value"));
    EXPECT_EQ(std::getenv("QxPrivateVar"), nullptr);
    char buf[16];
    // When the value fits, the result is its length without the NUL, here 5. A buffer of 5 has no
    // room for the NUL, so the next call answers the size needed, 6.
    EXPECT_EQ(GetEnvironmentVariableA("QXPRIVATEVAR", buf, sizeof buf), 5u);
    EXPECT_STREQ(buf, "value");
    EXPECT_EQ(GetEnvironmentVariableA("qxprivatevar", buf, 5), 6u); // too small: size with NUL
    EXPECT_EQ(GetEnvironmentVariableA("Nothing", buf, sizeof buf), 0u);
    EXPECT_EQ(GetLastError(), ERROR_ENVVAR_NOT_FOUND);
    // A null value deletes the variable.
    ASSERT_TRUE(SetEnvironmentVariableA("QxPrivateVar", nullptr));
    EXPECT_EQ(GetEnvironmentVariableA("QxPrivateVar", buf, sizeof buf), 0u);
    EXPECT_FALSE(SetEnvironmentVariableA("A=B", "x"));

    // TZ alone reaches the run time.
    ASSERT_TRUE(SetEnvironmentVariableA("TZ", "UTC0"));
    ASSERT_NE(std::getenv("TZ"), nullptr);
    EXPECT_STREQ(std::getenv("TZ"), "UTC0");
    ResetEnvironment();
    EXPECT_EQ(std::getenv("TZ"), nullptr);

    EXPECT_EQ(GetCurrentDirectoryA(sizeof buf, buf), 3u);
    EXPECT_STREQ(buf, "C:\\");
    Put("C/Work/Deep/f.txt", "rel");
    ASSERT_TRUE(SetCurrentDirectoryA("c:\\work\\deep"));
    // C:\Work\Deep has 12 characters, so a buffer that is too small gets the answer 13, with the
    // NUL counted. The call below has room and returns 12.
    EXPECT_EQ(GetCurrentDirectoryA(2, buf), 13u);
    char cwd[64];
    EXPECT_EQ(GetCurrentDirectoryA(sizeof cwd, cwd), 12u);
    EXPECT_STREQ(cwd, "C:\\Work\\Deep"); // the names as stored
    Closer h(Open("f.txt", R, SR));
    EXPECT_NE(h.h, INVALID_HANDLE_VALUE);
    ASSERT_TRUE(SetCurrentDirectoryA(".."));
    // The move to ".." made C:\Work current, so this relative name leads to C:\Work\Deep\f.txt. A
    // leading backslash, as in the next line, starts at the root of the current drive instead.
    EXPECT_EQ(GetFileAttributesA("deep\\F.TXT"), FILE_ATTRIBUTE_NORMAL);
    EXPECT_EQ(GetFileAttributesA("\\work"), FILE_ATTRIBUTE_DIRECTORY);
    EXPECT_FALSE(SetCurrentDirectoryA("C:\\nowhere"));
    EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);
    // A path that exists but is a file gets its own error, different from that of a missing
    // folder.
    EXPECT_FALSE(SetCurrentDirectoryA("deep\\f.txt"));
    EXPECT_EQ(GetLastError(), ERROR_DIRECTORY);
    char full[MAX_PATH + 1];
    char* part = nullptr;
    // Works on the text alone: neither a nor b exists. "b/.." cancels out and the rest is joined
    // to C:\Work, which gives 3 + 5 + 2 + 5 = 15 characters. The part pointer is set to the last
    // name inside the caller's buffer.
    EXPECT_EQ(GetFullPathNameA("a/b/../c.txt", sizeof full, full, &part), 15u);
    EXPECT_STREQ(full, "C:\\Work\\a\\c.txt");
    ASSERT_NE(part, nullptr);
    EXPECT_STREQ(part, "c.txt");
    char realAfter[4096];
    ASSERT_NE(::getcwd(realAfter, sizeof realAfter), nullptr);
    EXPECT_STREQ(realAfter, realCwd);
}

TEST_F(FilesTest, RootFollowsQxrtRootUnlessSet) {
    // Null only drops the root set by SetUp. The answer must still be the fixture's folder, so it
    // has to come from the fallback that applies when no root is set.
    SetTargetRoot(nullptr);
    EXPECT_EQ(GetTargetRoot(), mRoot.Dir());
    // An explicit root wins over the fallback, does not have to exist and loses its trailing
    // slash.
    SetTargetRoot("/some/where/");
    EXPECT_EQ(GetTargetRoot(), "/some/where");
}

} // namespace
