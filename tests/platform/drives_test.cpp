// Tests of the drive layer's confinement: symbolic links planted in the
// target root that lead out of a drive are refused by every file call, links
// that stay inside keep working, FIFOs and devices never block or spin a
// caller, and the root is read once. And of its names in another case: the
// kept listing of a folder follows changes made behind the layer's back, and
// new names in a folder listed once cost no listing. Real links, FIFOs and threads in a
// temporary target root; every wait is bounded.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/drives.h"
#include "platform/environ.h"
#include "platform/files.h"
#include "platform/threads.h"
#include "tests/platform/platform_test_util.h"
#include "tests/support/target_root.h"

namespace {

using namespace pl;

constexpr DWORD R = GENERIC_READ, W = GENERIC_WRITE;
constexpr DWORD SRW = FILE_SHARE_READ | FILE_SHARE_WRITE;

HANDLE Open(const char* name, DWORD access, DWORD disposition = OPEN_EXISTING) {
    return CreateFileA(name, access, SRW, nullptr, disposition, FILE_ATTRIBUTE_NORMAL, nullptr);
}

// Runs a call on its own thread and waits a bounded time for it. When the
// call blocks (the fault under test has come back), unblock() is run so the
// thread can end, and the test fails instead of hanging the suite.
bool FinishesInTime(const std::function<void()>& call, const std::function<void()>& unblock) {
    qxtest::PlThread t([&] {
        call();
        return DWORD(0);
    });
    const bool inTime = WaitForSingleObject(t.Handle(), 20000) == WAIT_OBJECT_0;
    for (int i = 0; !inTime && i < 200 && WaitForSingleObject(t.Handle(), 100) != WAIT_OBJECT_0; i++)
        unblock();
    if (WaitForSingleObject(t.Handle(), 0) != WAIT_OBJECT_0) {
        std::fprintf(stderr, "a call stays blocked even with the other end opened\n");
        std::abort();
    }
    return inTime;
}

// A target root with a folder outside it that links planted in the root
// point to. Each test runs twice: with the kernel's own resolution beneath a
// folder (openat2) and with the layer's walk name by name.
class DrivesTest : public ::testing::TestWithParam<BeneathMethod> {
protected:
    void SetUp() override {
        if (GetParam() == BeneathMethod::kKernel && BeneathMethodInUse() != BeneathMethod::kKernel)
            GTEST_SKIP() << "this kernel (or emulator) has no openat2";
        ForceBeneathWalk(GetParam() == BeneathMethod::kWalk);
        std::string tmpl = (std::filesystem::temp_directory_path() / "qxoutside.XXXXXX").string();
        ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
        mOutside = tmpl;
        qxtest::WriteFile(mOutside + "/secret", "outside");
        std::filesystem::create_directories(mOutside + "/emptydir");
        SetTargetRoot(mRoot.Dir().c_str());
        ResetEnvironment();
    }
    void TearDown() override {
        ForceBeneathWalk(false);
        ResetEnvironment();
        SetTargetRoot(nullptr);
        std::error_code ec;
        if (!mOutside.empty()) std::filesystem::remove_all(mOutside, ec);
    }
    std::string Host(const std::string& rel) const { return mRoot.Host(rel); }
    void Put(const std::string& rel, const std::string& text) { qxtest::WriteFile(Host(rel), text); }
    void Link(const std::string& target, const std::string& rel) {
        ASSERT_EQ(::symlink(target.c_str(), Host(rel).c_str()), 0) << rel;
    }
    // The outside folder as nothing but a file listing, to show it untouched.
    std::string OutsideListing() const {
        std::string s;
        for (const auto& e : std::filesystem::directory_iterator(mOutside))
            s += e.path().filename().string() + ";";
        return s;
    }

    qxtest::TempTargetRoot mRoot;
    std::string mOutside;
};

// ---- Links that leave the drive ----

// Every call through a link that leads out of the drive, as a table: each
// must fail with ERROR_ACCESS_DENIED and leave the outside folder as it was.
struct EscapeCase {
    const char* what;
    std::function<bool()> call; // true when the call (wrongly) succeeded
};

void ExpectAllRefused(const std::vector<EscapeCase>& cases, const std::string& outsideSecretPath,
                      const std::function<std::string()>& listing) {
    const std::string before = listing();
    for (const EscapeCase& c : cases) {
        SetLastError(0);
        EXPECT_FALSE(c.call()) << c.what;
        EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED) << c.what;
        EXPECT_EQ(listing(), before) << c.what;
        EXPECT_EQ(qxtest::ReadFile(outsideSecretPath), "outside") << c.what;
    }
    struct stat st;
    ASSERT_EQ(::stat(outsideSecretPath.c_str(), &st), 0);
    EXPECT_NE(st.st_mode & 0200, 0u); // attributes untouched
}

std::vector<EscapeCase> CallsThrough(const std::string& dir) {
    auto p = [dir](const char* leaf) { return dir + "\\" + leaf; };
    auto opened = [](HANDLE h) {
        if (h == INVALID_HANDLE_VALUE) return false;
        CloseHandle(h);
        return true;
    };
    return {
        {"read", [=] { return opened(Open(p("secret").c_str(), R)); }},
        {"read other case", [=] { return opened(Open(p("SECRET").c_str(), R)); }},
        {"write", [=] { return opened(Open(p("secret").c_str(), W)); }},
        {"truncate", [=] { return opened(Open(p("secret").c_str(), W, TRUNCATE_EXISTING)); }},
        {"create", [=] { return opened(Open(p("new.txt").c_str(), W, CREATE_NEW)); }},
        {"create always", [=] { return opened(Open(p("new.txt").c_str(), W, CREATE_ALWAYS)); }},
        {"attributes", [=] { return GetFileAttributesA(p("secret").c_str()) != INVALID_FILE_ATTRIBUTES; }},
        {"set attributes", [=] { return SetFileAttributesA(p("secret").c_str(), FILE_ATTRIBUTE_READONLY) != 0; }},
        {"delete", [=] { return DeleteFileA(p("secret").c_str()) != 0; }},
        {"move out", [=] { return MoveFileA(p("secret").c_str(), "C:\\stolen") != 0; }},
        {"move in", [=] { return MoveFileA("C:\\mine.txt", p("planted").c_str()) != 0; }},
        {"copy out", [=] { return CopyFileA(p("secret").c_str(), "C:\\copied", FALSE) != 0; }},
        {"copy in", [=] { return CopyFileA("C:\\mine.txt", p("planted").c_str(), FALSE) != 0; }},
        {"copy over", [=] { return CopyFileA("C:\\mine.txt", p("secret").c_str(), FALSE) != 0; }},
        {"make folder", [=] { return CreateDirectoryA(p("made").c_str(), nullptr) != 0; }},
        {"remove folder", [=] { return RemoveDirectoryA(p("emptydir").c_str()) != 0; }},
        {"list",
         [=] {
             WIN32_FIND_DATAA d;
             HANDLE h = FindFirstFileA(p("*").c_str(), &d);
             if (h == INVALID_HANDLE_VALUE) return false;
             FindClose(h);
             return true;
         }},
        {"list one",
         [=] {
             WIN32_FIND_DATAA d;
             HANDLE h = FindFirstFileA(p("secret").c_str(), &d);
             if (h == INVALID_HANDLE_VALUE) return false;
             FindClose(h);
             return true;
         }},
        {"current directory", [=] { return SetCurrentDirectoryA(dir.c_str()) != 0; }},
        {"fopen read",
         [=] {
             std::FILE* f = pl::fopen(p("secret").c_str(), "rb");
             if (f) std::fclose(f);
             return f != nullptr;
         }},
        {"fopen append",
         [=] {
             std::FILE* f = pl::fopen(p("secret").c_str(), "ab");
             if (f) std::fclose(f);
             return f != nullptr;
         }},
    };
}

TEST_P(DrivesTest, AbsoluteLinkOutOfTheRootIsRefused) {
    Put("C/mine.txt", "mine");
    Link(mOutside, "C/lnk");
    ExpectAllRefused(CallsThrough("C:\\lnk"), mOutside + "/secret", [this] { return OutsideListing(); });
    // Deeper below the link, and through a link in a folder of the drive.
    std::filesystem::create_directories(Host("C/a/b"));
    Link(mOutside, "C/a/b/deep");
    ExpectAllRefused(CallsThrough("C:\\A\\b\\deep"), mOutside + "/secret", [this] { return OutsideListing(); });
}

TEST_P(DrivesTest, RelativeLinkClimbingOutIsRefused) {
    Put("C/mine.txt", "mine");
    // From <root>/C/sub: "../../…/<outside>" climbs above the root.
    std::filesystem::create_directories(Host("C/sub"));
    // The outside folder relative to <root>/C/sub, through the file system root.
    std::string up;
    for (const auto& part : std::filesystem::path(Host("C/sub")))
        if (part != "/") up += "../";
    Link(up + mOutside.substr(1), "C/sub/up");
    ASSERT_TRUE(std::filesystem::exists(Host("C/sub/up/secret"))); // the link really leads out
    ExpectAllRefused(CallsThrough("C:\\sub\\up"), mOutside + "/secret", [this] { return OutsideListing(); });
}

TEST_P(DrivesTest, LinkToAFileOutsideIsRefused) {
    Put("C/plain.txt", "plain");
    Link(mOutside + "/secret", "C/secret.lnk");
    std::string up;
    for (const auto& part : std::filesystem::path(Host("C")))
        if (part != "/") up += "../";
    Link(up + mOutside.substr(1) + "/secret", "C/rel.lnk");
    for (const char* name : {"C:\\secret.lnk", "C:\\rel.lnk"}) {
        SCOPED_TRACE(name);
        SetLastError(0);
        EXPECT_EQ(Open(name, R), INVALID_HANDLE_VALUE);
        EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
        EXPECT_EQ(Open(name, W, OPEN_ALWAYS), INVALID_HANDLE_VALUE);
        EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
        EXPECT_EQ(GetFileAttributesA(name), INVALID_FILE_ATTRIBUTES);
        EXPECT_FALSE(SetFileAttributesA(name, FILE_ATTRIBUTE_READONLY));
        EXPECT_FALSE(CopyFileA("C:\\nothing", name, FALSE));
        std::FILE* f = pl::fopen(name, "w");
        EXPECT_EQ(f, nullptr);
        if (f) std::fclose(f);
        WIN32_FIND_DATAA d;
        EXPECT_EQ(FindFirstFileA(name, &d), INVALID_HANDLE_VALUE);
    }
    // A listing of the drive does not show what the links lead to.
    WIN32_FIND_DATAA d;
    HANDLE h = FindFirstFileA("C:\\*", &d);
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    do {
        EXPECT_EQ(std::string(d.cFileName).find(".lnk"), std::string::npos) << d.cFileName;
    } while (FindNextFileA(h, &d));
    FindClose(h);
    EXPECT_EQ(qxtest::ReadFile(mOutside + "/secret"), "outside");
    struct stat st;
    ASSERT_EQ(::stat((mOutside + "/secret").c_str(), &st), 0);
    EXPECT_NE(st.st_mode & 0200, 0u);
}

TEST_P(DrivesTest, LinkToAnotherDriveIsRefused) {
    std::filesystem::create_directories(Host("D"));
    qxtest::WriteFile(Host("D/secret"), "outside");
    Link("../D", "C/other");
    SetLastError(0);
    EXPECT_EQ(Open("C:\\other\\secret", R), INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
    // The drive itself is reached by its own letter.
    HANDLE h = Open("D:\\secret", R);
    EXPECT_NE(h, INVALID_HANDLE_VALUE);
    if (h != INVALID_HANDLE_VALUE) CloseHandle(h);
}

// ---- Links that stay inside ----

TEST_P(DrivesTest, LinksInsideTheDriveKeepWorking) {
    Put("C/data/real/file.txt", "inside");
    Link("data/real", "C/short"); // a folder link
    std::filesystem::create_directories(Host("C/data/sub"));
    Link("../real/file.txt", "C/data/sub/back"); // a file link climbing within the drive
    Link("../../short", "C/data/sub/loop");      // a chain of links

    auto read = [](const char* name) {
        HANDLE h = Open(name, R);
        if (h == INVALID_HANDLE_VALUE) return std::string("<") + std::to_string(GetLastError()) + ">";
        char buf[64];
        DWORD n = 0;
        ReadFile(h, buf, sizeof buf, &n, nullptr);
        CloseHandle(h);
        return std::string(buf, n);
    };
    EXPECT_EQ(read("C:\\short\\file.txt"), "inside");
    EXPECT_EQ(read("c:\\SHORT\\FILE.TXT"), "inside"); // case-insensitive through the link
    EXPECT_EQ(read("C:\\data\\sub\\back"), "inside");
    EXPECT_EQ(read("C:\\Data\\Sub\\Loop\\File.txt"), "inside");
    // Resolved name by name from the folder held: a link met on the way, or
    // as the last name, still resolves from the drive folder, so its ".."
    // climbs above the folder it sits in.
    EXPECT_EQ(read("C:\\DATA\\SUB\\BACK"), "inside");
    EXPECT_EQ(read("C:\\data\\sub\\loop\\FILE.TXT"), "inside");
    EXPECT_EQ(GetFileAttributesA("C:\\DATA\\SUB\\BACK"), FILE_ATTRIBUTE_NORMAL);
    EXPECT_EQ(GetFileAttributesA("C:\\short"), FILE_ATTRIBUTE_DIRECTORY);
    EXPECT_EQ(GetFileAttributesA("C:\\data\\sub\\back"), FILE_ATTRIBUTE_NORMAL);

    // Creating, writing, attributes, listing, moving and deleting through a link.
    HANDLE h = Open("C:\\short\\new.txt", W, CREATE_NEW);
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    DWORD n = 0;
    EXPECT_TRUE(WriteFile(h, "made", 4, &n, nullptr));
    CloseHandle(h);
    EXPECT_EQ(qxtest::ReadFile(Host("C/data/real/new.txt")), "made");
    EXPECT_TRUE(SetFileAttributesA("C:\\short\\new.txt", FILE_ATTRIBUTE_READONLY));
    EXPECT_EQ(GetFileAttributesA("C:\\data\\real\\new.txt"), FILE_ATTRIBUTE_READONLY);
    EXPECT_TRUE(SetFileAttributesA("C:\\short\\new.txt", FILE_ATTRIBUTE_NORMAL));
    WIN32_FIND_DATAA d;
    HANDLE s = FindFirstFileA("C:\\short\\*.txt", &d);
    ASSERT_NE(s, INVALID_HANDLE_VALUE);
    std::string names = d.cFileName;
    while (FindNextFileA(s, &d))
        names += std::string(";") + d.cFileName;
    FindClose(s);
    EXPECT_EQ(names, "file.txt;new.txt");
    EXPECT_TRUE(CreateDirectoryA("C:\\short\\made", nullptr));
    EXPECT_TRUE(std::filesystem::is_directory(Host("C/data/real/made")));
    EXPECT_TRUE(RemoveDirectoryA("C:\\short\\made"));
    EXPECT_TRUE(MoveFileA("C:\\short\\new.txt", "C:\\short\\moved.txt"));
    EXPECT_TRUE(std::filesystem::exists(Host("C/data/real/moved.txt")));
    EXPECT_TRUE(CopyFileA("C:\\short\\moved.txt", "C:\\data\\sub\\loop\\copy.txt", TRUE));
    EXPECT_EQ(qxtest::ReadFile(Host("C/data/real/copy.txt")), "made");
    EXPECT_TRUE(DeleteFileA("C:\\short\\moved.txt"));
    EXPECT_FALSE(std::filesystem::exists(Host("C/data/real/moved.txt")));
    EXPECT_TRUE(SetCurrentDirectoryA("C:\\short"));
    EXPECT_EQ(read("file.txt"), "inside");
    std::FILE* f = pl::fopen("C:\\short\\stream.txt", "w");
    ASSERT_NE(f, nullptr);
    std::fputs("streamed", f);
    std::fclose(f);
    EXPECT_EQ(qxtest::ReadFile(Host("C/data/real/stream.txt")), "streamed");
}

TEST_P(DrivesTest, LinkLoopsAreRefusedNotFollowedForever) {
    Link("b", "C/a");
    Link("a", "C/b");
    SetLastError(0);
    EXPECT_EQ(Open("C:\\a\\x", R), INVALID_HANDLE_VALUE);
    EXPECT_NE(GetLastError(), ERROR_SUCCESS);
    EXPECT_EQ(Open("C:\\a", R), INVALID_HANDLE_VALUE);
    EXPECT_NE(GetLastError(), ERROR_SUCCESS);
}

// ---- FIFOs and devices ----

TEST_P(DrivesTest, FifoIsRefusedWithoutBlocking) {
    const std::string fifo = Host("C/kq-rt.ini");
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    // A writer or reader on the other end, opened only when a call blocks.
    auto unblockReader = [&] {
        int fd = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK);
        if (fd >= 0) ::close(fd);
    };
    auto unblockWriter = [&] {
        int fd = ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK);
        if (fd >= 0) ::close(fd);
    };
    struct Case {
        const char* what;
        std::function<bool()> call; // true when the call (wrongly) succeeded
        bool reader;
    };
    const Case cases[] = {
        {"open for reading",
         [] {
             HANDLE h = Open("C:\\kq-rt.ini", R);
             if (h != INVALID_HANDLE_VALUE) CloseHandle(h);
             return h != INVALID_HANDLE_VALUE;
         },
         true},
        {"open for writing",
         [] {
             HANDLE h = Open("C:\\KQ-RT.INI", W, OPEN_ALWAYS);
             if (h != INVALID_HANDLE_VALUE) CloseHandle(h);
             return h != INVALID_HANDLE_VALUE;
         },
         false},
        {"fopen",
         [] {
             std::FILE* f = pl::fopen("C:\\kq-rt.ini", "r");
             if (f) std::fclose(f);
             return f != nullptr;
         },
         true},
        {"copy from", [] { return CopyFileA("C:\\kq-rt.ini", "C:\\copy.ini", FALSE) != 0; }, true},
    };
    for (const Case& c : cases) {
        bool succeeded = true;
        DWORD err = 0;
        EXPECT_TRUE(FinishesInTime(
            [&] {
                succeeded = c.call();
                err = GetLastError();
            },
            c.reader ? std::function<void()>(unblockReader) : std::function<void()>(unblockWriter)))
            << c.what << " blocked";
        EXPECT_FALSE(succeeded) << c.what;
        EXPECT_EQ(err, ERROR_ACCESS_DENIED) << c.what;
    }
    // Copying onto the FIFO with a reader waiting neither blocks nor feeds it.
    qxtest::WriteFile(Host("C/src.ini"), "x");
    int reader = ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK);
    ASSERT_GE(reader, 0);
    EXPECT_FALSE(CopyFileA("C:\\src.ini", "C:\\kq-rt.ini", FALSE));
    EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
    char byte;
    EXPECT_LE(::read(reader, &byte, 1), 0);
    ::close(reader);
    // The FIFO is still a name: it is listed and may be deleted.
    EXPECT_NE(GetFileAttributesA("C:\\kq-rt.ini"), INVALID_FILE_ATTRIBUTES);
    EXPECT_TRUE(DeleteFileA("C:\\kq-rt.ini"));
}

TEST_P(DrivesTest, LinkToDevZeroIsRefused) {
    Link("/dev/zero", "C/kq-rt.ini");
    SetLastError(0);
    EXPECT_EQ(Open("C:\\kq-rt.ini", R), INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
    std::FILE* f = pl::fopen("C:\\kq-rt.ini", "r");
    EXPECT_EQ(f, nullptr);
    if (f) std::fclose(f);
}

TEST_P(DrivesTest, DeviceNodeInsideTheDriveIsRefused) {
    if (::mknod(Host("C/zero").c_str(), S_IFCHR | 0666, makedev(1, 5)) != 0)
        GTEST_SKIP() << "no permission to make a device node here";
    SetLastError(0);
    EXPECT_EQ(Open("C:\\zero", R), INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
    std::FILE* f = pl::fopen("C:\\zero", "r");
    EXPECT_EQ(f, nullptr);
    if (f) std::fclose(f);
}

// ---- Opening beneath a folder ----

TEST_P(DrivesTest, OpenBeneathTable) {
    Put("C/sub/file", "f");
    Put("C/file2", "g");
    Link("sub", "C/in");
    Link("..", "C/sub/up");
    Link("../..", "C/sub/upup");
    Link(mOutside, "C/abs");
    Link("self", "C/self");
    Link("missing", "C/dangling");
    const int drive = ::open(Host("C").c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(drive, 0);
    struct Case {
        const char* rel;
        int flags;
        int err; // 0: opens
    } const cases[] = {
        {"sub/file", O_RDONLY, 0},
        {"sub/../file2", O_RDONLY, 0},
        {"in/file", O_RDONLY, 0},
        {"in/up/file2", O_RDONLY, 0},
        {"sub/up", O_PATH | O_DIRECTORY, 0},
        {"", O_PATH | O_DIRECTORY, 0},
        {".", O_RDONLY | O_DIRECTORY, 0},
        {"in/./file", O_PATH, 0},
        {"..", O_PATH, EXDEV},
        {"sub/../../C/file2", O_RDONLY, EXDEV},
        {"sub/upup/C/file2", O_RDONLY, EXDEV},
        {"abs/secret", O_RDONLY, EXDEV},
        {"abs", O_PATH, EXDEV},
        {"self", O_RDONLY, ELOOP},
        {"dangling", O_RDONLY, ENOENT},
        {"sub/file/x", O_RDONLY, ENOTDIR},
        {"sub/file", O_RDONLY | O_DIRECTORY, ENOTDIR},
        {"in/new", O_WRONLY | O_CREAT | O_EXCL, 0},
        {"dangling", O_WRONLY | O_CREAT, 0}, // creates "missing" beside the link, as open(2) would
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.rel);
        errno = 0;
        int fd = OpenBeneath(drive, c.rel, c.flags, 0644);
        if (c.err == 0) {
            EXPECT_GE(fd, 0) << std::strerror(errno);
        } else {
            EXPECT_EQ(fd, -1);
            EXPECT_EQ(errno, c.err) << std::strerror(errno);
        }
        if (fd >= 0) {
            EXPECT_NE(::fcntl(fd, F_GETFD) & FD_CLOEXEC, 0);
            ::close(fd);
        }
    }
    EXPECT_TRUE(std::filesystem::exists(Host("C/sub/new")));
    EXPECT_TRUE(std::filesystem::exists(Host("C/missing")));
    ::close(drive);
}

// A drive's folder opened by its letter: the upper-case folder, else the
// lower-case one, as path resolution finds it; nothing for a drive that is
// not there.
// What a resolution answers for names that exist as written, in another
// case, or not at all, at each depth: the names as found on disk, the
// folder held open for the final name, and where a missing folder stops it.
TEST_P(DrivesTest, ResolutionTable) {
    Put("C/Top.txt", "t");
    Put("C/A/B/Deep.txt", "d");
    Link("B", "C/A/ToB");
    struct Row {
        const char* path;
        bool exists, parentExists;
        const char* rel;       // below the drive folder, as on disk
        const char* canonical; // as on disk, new names as given
        const char* folder;    // the folder held for the final name ("" for none)
    };
    const Row rows[] = {
        {"C:\\Top.txt", true, true, "Top.txt", "C:\\Top.txt", "C"},
        {"C:\\TOP.TXT", true, true, "Top.txt", "C:\\Top.txt", "C"},
        {"C:\\New.txt", false, true, "New.txt", "C:\\New.txt", "C"},
        {"C:\\A\\B\\Deep.txt", true, true, "A/B/Deep.txt", "C:\\A\\B\\Deep.txt", "C/A/B"},
        {"C:\\A\\B\\dEEP.TXT", true, true, "A/B/Deep.txt", "C:\\A\\B\\Deep.txt", "C/A/B"},
        {"C:\\A\\B\\New.Txt", false, true, "A/B/New.Txt", "C:\\A\\B\\New.Txt", "C/A/B"},
        {"c:\\a\\b\\New.Txt", false, true, "A/B/New.Txt", "C:\\A\\B\\New.Txt", "C/A/B"},
        {"C:\\a\\B\\deep.txt", true, true, "A/B/Deep.txt", "C:\\A\\B\\Deep.txt", "C/A/B"},
        {"C:\\A\\ToB\\New.txt", false, true, "A/ToB/New.txt", "C:\\A\\ToB\\New.txt", "C/A/B"},
        {"C:\\A\\TOB\\deep.TXT", true, true, "A/ToB/Deep.txt", "C:\\A\\ToB\\Deep.txt", "C/A/B"},
        {"C:\\A\\B", true, true, "A/B", "C:\\A\\B", "C/A"},
        {"C:\\A\\Gone\\New.txt", false, false, "A/Gone/New.txt", "C:\\A\\Gone\\New.txt", ""},
        {"C:\\Top.txt\\New.txt", false, false, "Top.txt/New.txt", "C:\\Top.txt\\New.txt", ""},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.path);
        ResolvedPath r;
        ASSERT_EQ(ResolveDrivePath(row.path, &r), DWORD(ERROR_SUCCESS));
        EXPECT_EQ(r.exists, row.exists);
        EXPECT_EQ(r.parentExists, row.parentExists);
        EXPECT_EQ(r.rel, row.rel);
        EXPECT_EQ(r.canonical, row.canonical);
        EXPECT_EQ(r.host, Host(std::string("C/") + row.rel));
        EXPECT_EQ(r.hostLeaf, r.rel.substr(r.rel.rfind('/') + 1));
        EXPECT_EQ(bool(r.folderFd), row.folder[0] != 0);
        if (r.folderFd && row.folder[0] != 0) {
            struct stat held, folder;
            ASSERT_EQ(::fstat(r.folderFd.Get(), &held), 0);
            ASSERT_EQ(::stat(Host(row.folder).c_str(), &folder), 0);
            EXPECT_EQ(held.st_ino, folder.st_ino);
        }
    }
}

TEST_P(DrivesTest, OpenDriveFindsTheDrivesFolder) {
    Put("C/upper", "u");
    Put("d/lower", "l");
    const struct {
        char drive;
        const char* name; // a file in the folder; null: no drive
    } cases[] = {{'C', "upper"}, {'D', "lower"}, {'E', nullptr}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.drive);
        HostFd fd = OpenDrive(c.drive);
        ASSERT_EQ(bool(fd), c.name != nullptr);
        if (!c.name) continue;
        EXPECT_NE(::fcntl(fd.Get(), F_GETFD) & FD_CLOEXEC, 0);
        struct stat st {};
        EXPECT_EQ(::fstatat(fd.Get(), c.name, &st, 0), 0) << std::strerror(errno);
    }
}

TEST_P(DrivesTest, FilesPastTwoGiBOpenBeneathTheDrive) {
    // A 32-bit process must ask the kernel for large-file opens itself.
    Link("big", "C/big.lnk");
    int fd = ::open(Host("C/big").c_str(), O_WRONLY | O_CREAT, 0644);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::ftruncate(fd, off_t(3) << 30), 0);
    ::close(fd);
    for (const char* name : {"C:\\big", "C:\\BIG.lnk"}) {
        HANDLE h = Open(name, R);
        ASSERT_NE(h, INVALID_HANDLE_VALUE) << name << " " << GetLastError();
        DWORD high = 0;
        EXPECT_EQ(GetFileSize(h, &high), 0xC0000000u);
        EXPECT_EQ(high, 0u);
        CloseHandle(h);
    }
}

INSTANTIATE_TEST_SUITE_P(Drives, DrivesTest, ::testing::Values(BeneathMethod::kKernel, BeneathMethod::kWalk),
                         [](const ::testing::TestParamInfo<BeneathMethod>& info) {
                             return std::string(info.param == BeneathMethod::kKernel ? "Openat2" : "Walk");
                         });

// ---- Names in another case ----

class NoCaseTest : public ::testing::Test {
protected:
    void SetUp() override {
        SetTargetRoot(mRoot.Dir().c_str());
        ResetEnvironment();
        std::filesystem::create_directories(Host("C/Box"));
    }
    void TearDown() override {
        ResetEnvironment();
        SetTargetRoot(nullptr);
    }
    std::string Host(const std::string& rel) const { return mRoot.Host(rel); }
    // The name on disk that a drive path resolves to, "" when it does not exist.
    static std::string Found(const char* path) {
        ResolvedPath r;
        if (ResolveDrivePath(path, &r) != ERROR_SUCCESS || !r.exists) return "";
        return r.hostLeaf;
    }
    // Makes or removes a name by plain Linux calls, not through the layer.
    void Make(const std::string& rel) {
        int fd = ::open(Host(rel).c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
        ASSERT_GE(fd, 0) << rel;
        ::close(fd);
    }

    qxtest::TempTargetRoot mRoot;
};

TEST_F(NoCaseTest, NewNamesInOneFolderCostNoListingEach) {
    // Every name is new, so each create looks for it in another case first.
    constexpr int kFiles = 300;
    const uint64_t before = FolderListingCount();
    for (int i = 0; i < kFiles; i++) {
        const std::string name = "C:\\Box\\New" + std::to_string(i) + ".dat";
        HANDLE h = Open(name.c_str(), W, CREATE_NEW);
        ASSERT_NE(h, INVALID_HANDLE_VALUE) << name;
        CloseHandle(h);
    }
    EXPECT_LE(FolderListingCount() - before, 2u); // the folder's first look-up, not one a file
    // The kept listing knows every name made, in any case.
    EXPECT_EQ(Found("c:\\box\\NEW150.DAT"), "New150.dat");
    EXPECT_EQ(Found("C:\\BOX\\new299.DAT"), "New299.dat");
    EXPECT_EQ(Found("C:\\Box\\NEW300.dat"), "");
    EXPECT_LE(FolderListingCount() - before, 2u);
}

TEST_F(NoCaseTest, ChangesBehindTheLayersBackAreSeenAtOnce) {
    // The folder listed and kept, then changed by plain calls within the same
    // tick of the file system's clock: every answer follows the folder.
    std::filesystem::create_directories(Host("C/Box/Sub"));
    Make("C/Box/Old.txt");
    EXPECT_EQ(Found("C:\\Box\\missing.txt"), "");
    EXPECT_EQ(Found("C:\\BOX\\OLD.TXT"), "Old.txt");
    struct Step {
        const char* what;
        std::function<void()> change;
        const char* path;
        const char* found; // "" for none
    };
    const std::vector<Step> steps = {
        {"made", [&] { Make("C/Box/Made.TXT"); }, "C:\\box\\made.txt", "Made.TXT"},
        {"deleted", [&] { ::unlink(Host("C/Box/Made.TXT").c_str()); }, "C:\\BOX\\MADE.TXT", ""},
        {"made again in another case", [&] { Make("C/Box/mADE.txt"); }, "C:\\Box\\Made.Txt", "mADE.txt"},
        {"renamed away", [&] { std::filesystem::rename(Host("C/Box/Old.txt"), Host("C/Box/Sub/Old.txt")); },
         "C:\\box\\OLD.txt", ""},
        {"renamed in", [&] { std::filesystem::rename(Host("C/Box/Sub/Old.txt"), Host("C/Box/Back.TXT")); },
         "C:\\box\\back.txt", "Back.TXT"},
        {"a folder made", [&] { ::mkdir(Host("C/Box/NewDir").c_str(), 0755); }, "C:\\BOX\\NEWDIR", "NewDir"},
    };
    for (const Step& s : steps) {
        s.change();
        EXPECT_EQ(Found(s.path), s.found) << s.what;
    }
    // The whole folder replaced by another at the same path.
    std::filesystem::rename(Host("C/Box"), Host("C/Gone"));
    std::filesystem::create_directories(Host("C/Box"));
    Make("C/Box/Other.TXT");
    EXPECT_EQ(Found("C:\\box\\BACK.TXT"), "");
    EXPECT_EQ(Found("C:\\box\\other.txt"), "Other.TXT");
}

TEST_F(NoCaseTest, TheFirstOfNamesDifferingOnlyInCaseWins) {
    Make("C/Box/Dup.txt");
    Make("C/Box/DUP.TXT");
    const std::string first = Found("C:\\Box\\dup.Txt");
    ASSERT_TRUE(first == "Dup.txt" || first == "DUP.TXT") << first;
    EXPECT_EQ(Found("C:\\BOX\\dUP.TXT"), first); // the same one every time
    // With the one found gone, the other answers.
    ::unlink(Host("C/Box/" + first).c_str());
    EXPECT_EQ(Found("C:\\Box\\dup.Txt"), first == "Dup.txt" ? "DUP.TXT" : "Dup.txt");
}

TEST_F(NoCaseTest, ThreadsMakingNamesInOneFolderFindEachOthers) {
    // The folder's first listing races with creates on other threads: the
    // changes made while it runs are not lost.
    constexpr int kThreads = 4, kEach = 40;
    std::atomic<int> wrong{0};
    {
        std::vector<std::unique_ptr<qxtest::PlThread>> threads;
        for (int t = 0; t < kThreads; t++)
            threads.push_back(std::make_unique<qxtest::PlThread>([&, t] {
                for (int i = 0; i < kEach; i++) {
                    const std::string name = "T" + std::to_string(t) + "_" + std::to_string(i) + ".dat";
                    HANDLE h = Open(("C:\\Box\\" + name).c_str(), W, CREATE_NEW);
                    if (h == INVALID_HANDLE_VALUE) {
                        wrong++;
                        continue;
                    }
                    CloseHandle(h);
                    std::string upper = "C:\\BOX\\" + name;
                    for (char& c : upper)
                        c = char(std::toupper(static_cast<unsigned char>(c)));
                    if (Found(upper.c_str()) != name) wrong++;
                }
                return DWORD(0);
            }));
        for (auto& t : threads)
            t->Join();
    }
    EXPECT_EQ(wrong.load(), 0);
    for (int t = 0; t < kThreads; t++)
        for (int i = 0; i < kEach; i += 7) {
            const std::string name = "t" + std::to_string(t) + "_" + std::to_string(i) + ".DAT";
            EXPECT_EQ(Found(("c:\\box\\" + name).c_str()), "T" + std::to_string(t) + "_" + std::to_string(i) + ".dat");
        }
}

TEST_F(NoCaseTest, AChildOfForkLeavesTheParentsListingCurrent) {
    EXPECT_EQ(Found("C:\\Box\\child.txt"), ""); // the folder listed and kept
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // The child changes the folder and looks names up itself.
        int fd = ::open(Host("C/Box/Child.TXT").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
        if (fd >= 0) ::close(fd);
        _exit(fd >= 0 && Found("C:\\BOX\\CHILD.TXT") == "Child.TXT" ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
    EXPECT_EQ(Found("C:\\box\\child.txt"), "Child.TXT");
}

// ---- The root ----

TEST(TargetRoot, FromTheEnvironmentIsReadOnce) {
    qxtest::TempTargetRoot root;
    SetTargetRoot(nullptr);
    ASSERT_EQ(GetTargetRoot(), root.Dir());
    // A later change of the process environment does not move the drives
    // until the layer is told to read it again.
    const std::string saved = std::getenv("QXRT_ROOT");
    ::setenv("QXRT_ROOT", "/changed/later", 1);
    EXPECT_EQ(GetTargetRoot(), root.Dir());
    ReloadTargetRootFromEnvironment();
    EXPECT_EQ(GetTargetRoot(), "/changed/later");
    SetTargetRoot("/explicit");
    EXPECT_EQ(GetTargetRoot(), "/explicit");
    SetTargetRoot(nullptr);
    ::setenv("QXRT_ROOT", saved.c_str(), 1);
    ReloadTargetRootFromEnvironment();
    EXPECT_EQ(GetTargetRoot(), root.Dir());
}

TEST(TargetRoot, ResolutionsRunBesideTimeZoneChanges) {
    // Resolutions (which once read QXRT_ROOT each time) on one thread while
    // another sets and removes TZ, which rebuilds the process environment.
    qxtest::TempTargetRoot root;
    SetTargetRoot(nullptr);
    qxtest::WriteFile(root.Host("C/x.txt"), "x");
    std::atomic<bool> stop{false};
    {
        qxtest::PlThread tz([&] {
            for (int i = 0; i < 2000 && !stop.load(); i++) {
                SetEnvironmentVariableA("TZ", i % 2 ? "UTC0" : nullptr);
                SetEnvironmentVariableA(("QX_FILLER_" + std::to_string(i % 16)).c_str(), "v");
            }
            return DWORD(0);
        });
        for (int i = 0; i < 2000; i++) {
            ResolvedPath r;
            ASSERT_EQ(ResolveDrivePath("C:\\X.TXT", &r), ERROR_SUCCESS);
            ASSERT_TRUE(r.exists);
        }
        stop = true;
        tz.Join();
    }
    ResetEnvironment();
}

} // namespace
