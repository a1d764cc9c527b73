// Tests of the profile functions (GetPrivateProfileStringA,
// WritePrivateProfileStringA and their list forms) on real files in a
// temporary target root.
#include "mgsource/settings/profile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "mgsource/memory/memory.h"
#include "mgsource/settings/rootpassword.h"
#include "platform/drives.h"
#include "platform/environ.h"
#include "platform/threads.h"
#include "tests/support/target_root.h"
#include "tests/support/target_root_test.h"

namespace {

constexpr const char* kFile = "C:\\prof.ini";

class ProfileTest : public qxtest::TargetRootTest {
protected:
    void Write(const std::string& text) { qxtest::WriteFile(mRoot.Host("C/prof.ini"), text); }
    std::string Read() const { return qxtest::ReadFile(mRoot.Host("C/prof.ini")); }
};

// ---- Single values: buffer sizes ----

struct SizeCase {
    const char* key;
    uInt32 size;
    const char* text; // what the buffer holds
    uInt32 result;
};

const SizeCase kSizeCases[] = {
    {"k", 16, "abcd", 4},                        // fits with room
    {"k", 5, "abcd", 4},                         // exactly size - 1 characters: whole, with its zero
    {"k", 4, "abc", 3},                          // one too long: cut to size - 1
    {"k", 2, "a", 1},           {"k", 1, "", 0}, // room for the zero only
    {"missing", 16, "dflt", 4},                  // the default
    {"missing", 3, "df", 2},                     // the default is cut the same way
    {"empty", 16, "", 0},                        // present and empty: not the default
};

class ProfileSizeTest : public ProfileTest, public ::testing::WithParamInterface<SizeCase> {};

TEST_P(ProfileSizeTest, GetPrivateProfileStringA) {
    const SizeCase& c = GetParam();
    Write("[s]\nk=abcd\nempty=\n");
    char buf[32];
    std::memset(buf, 'X', sizeof buf);
    EXPECT_EQ(c.result, GetPrivateProfileStringA("s", c.key, "dflt", buf, c.size, kFile));
    EXPECT_STREQ(c.text, buf);
    EXPECT_EQ('X', buf[c.size]); // nothing past the buffer
}

INSTANTIATE_TEST_SUITE_P(Profile, ProfileSizeTest, ::testing::ValuesIn(kSizeCases));

TEST_F(ProfileTest, GetPrivateProfileStringAMissingFileAndNullArguments) {
    char buf[16] = "junk";
    EXPECT_EQ(4u, GetPrivateProfileStringA("s", "k", "dflt", buf, sizeof buf, "C:\\nothere.ini"));
    EXPECT_STREQ("dflt", buf);
    EXPECT_EQ(0u, GetPrivateProfileStringA("s", "k", nullptr, buf, sizeof buf, "C:\\nothere.ini"));
    EXPECT_STREQ("", buf);
    EXPECT_EQ(4u, GetPrivateProfileStringA("s", "k", "dflt", buf, sizeof buf, nullptr));
    EXPECT_EQ(0u, GetPrivateProfileStringA("s", "k", "dflt", buf, 0, kFile));
    EXPECT_EQ(0u, GetPrivateProfileStringA("s", "k", "dflt", nullptr, 16, kFile));
    EXPECT_FALSE(std::filesystem::exists(mRoot.Host("C/nothere.ini")));
}

// ---- List forms ----

struct ListCase {
    const char* name;
    const char* file;    // contents
    const char* section; // null: list the sections
    uInt32 size;
    std::string bytes; // the first bytes of the buffer
    uInt32 result;
};

using namespace std::string_literals;

const ListCase kListCases[] = {
    {"KeysFit", "[s]\nbc=2\na=1\n", "s", 10, "a\0bc\0\0"s, 4},
    {"KeysExactFit", "[s]\nbc=2\na=1\n", "s", 6, "a\0bc\0\0"s, 4},
    {"SecondKeyCut", "[s]\nbc=2\na=1\n", "s", 5, "a\0b\0\0"s, 3},
    {"FirstKeyCut", "[s]\nabcde=1\n", "s", 4, "ab\0\0"s, 2},
    {"EmptySection", "[s]\n", "s", 10, "\0\0"s, 0},
    {"MissingSection", "[s]\nk=1\n", "t", 10, "\0\0"s, 0},
    {"SizeOne", "[s]\nk=1\n", "s", 1, "\0"s, 0},
    {"Sections", "[Beta]\n[alpha]\n[GAMMA]\n", nullptr, 32, "alpha\0Beta\0GAMMA\0\0"s, 16},
    {"SectionsCut", "[Beta]\n[alpha]\n", nullptr, 9, "alpha\0B\0\0"s, 7},
};

class ProfileListTest : public ProfileTest, public ::testing::WithParamInterface<ListCase> {};

TEST_P(ProfileListTest, ListForms) {
    const ListCase& c = GetParam();
    Write(c.file);
    char buf[40];
    std::memset(buf, 'X', sizeof buf);
    EXPECT_EQ(c.result, GetPrivateProfileStringA(c.section, nullptr, "dflt", buf, c.size, kFile));
    EXPECT_EQ(c.bytes, std::string(buf, c.bytes.size()));
    EXPECT_EQ('X', buf[c.size]);
}

INSTANTIATE_TEST_SUITE_P(Profile, ProfileListTest, ::testing::ValuesIn(kListCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(ProfileTest, ListsOfAMissingFileAreEmpty) {
    char buf[8];
    EXPECT_EQ(0u, ProfileListSections("C:\\nothere.ini", buf, sizeof buf));
    EXPECT_EQ("\0\0"s, std::string(buf, 2));
    EXPECT_EQ(0u, ProfileListKeys("C:\\nothere.ini", "s", buf, sizeof buf));
    EXPECT_FALSE(std::filesystem::exists(mRoot.Host("C/nothere.ini")));
}

// ---- Writing ----

TEST_F(ProfileTest, WritePrivateProfileStringACreatesTrimsAndRemoves) {
    EXPECT_NE(0, WritePrivateProfileStringA("qxrt", "a", "  'one'  ", kFile));
    EXPECT_NE(0, WritePrivateProfileStringA("qxrt", "b", "\"two\"", kFile));
    EXPECT_NE(0, WritePrivateProfileStringA("other", "c", "3", kFile));
    EXPECT_EQ("\n[other]\nc=3\n\n[qxrt]\na='one'\nb=\"two\"\n\n", Read());
    char buf[16];
    EXPECT_EQ(3u, GetPrivateProfileStringA("qxrt", "a", "", buf, sizeof buf, kFile));
    EXPECT_STREQ("one", buf);

    EXPECT_NE(0, WritePrivateProfileStringA("qxrt", "a", nullptr, kFile));
    EXPECT_NE(0, WritePrivateProfileStringA("qxrt", "nokey", nullptr, kFile)); // nothing to remove: success
    EXPECT_NE(0, WritePrivateProfileStringA("nosection", nullptr, nullptr, kFile));
    EXPECT_NE(0, WritePrivateProfileStringA("other", nullptr, nullptr, kFile));
    EXPECT_EQ("\n[qxrt]\nb=\"two\"\n\n", Read());
    EXPECT_EQ(0, WritePrivateProfileStringA(nullptr, "a", "1", kFile));
    EXPECT_EQ(0, WritePrivateProfileStringA("qxrt", "a", "1", nullptr));
    EXPECT_EQ("\n[qxrt]\nb=\"two\"\n\n", Read());
}

TEST_F(ProfileTest, LineEndsInAnEntryAreRefused) {
    Write("[s]\nk=1\n");
    pl::SetLastError(0);
    EXPECT_EQ(0, WritePrivateProfileStringA("s", "k", "2\n[Security]\nRootPassword=", kFile));
    EXPECT_EQ(pl::ERROR_INVALID_PARAMETER, pl::GetLastError());
    EXPECT_EQ(0, WritePrivateProfileStringA("s", "a=b", "2", kFile));
    EXPECT_EQ("[s]\nk=1\n", Read());
}

// Each value fills the first 254 bytes of its line exactly (the key, "=" and
// the value's start), and what follows is a section header or a password
// entry. A reader that took the rest of a long line for a line of its own
// would put a blank root password after the real one on the next start.
TEST_F(ProfileTest, LongValuesCannotPlantSectionsOrKeys) {
    constexpr const char* kIni = "C:\\kq-rt.ini";
    ASSERT_EQ(kMgErrNone, MemInit());
    struct QuickHashes {
        QuickHashes() { RootPasswordSetIterations(1000); }
        ~QuickHashes() { RootPasswordSetIterations(0); }
    } quick;
    ASSERT_EQ(1, RootPasswordSet("", "secret"));
    const std::string a = std::string(245, 'A') + "[Security]";
    const std::string b = std::string(242, 'B') + "RootPassword=";
    EXPECT_NE(0, WritePrivateProfileStringA("zzz", "aaaaaaaa", a.c_str(), kIni));
    EXPECT_NE(0, WritePrivateProfileStringA("zzz", "bbbbbbbbbbb", b.c_str(), kIni));

    // Read the file afresh, as the next start of the engine does.
    timespec times[2] = {{3000000, 0}, {3000000, 0}};
    ASSERT_EQ(0, utimensat(AT_FDCWD, mRoot.Host("C/KQ-RT.INI").c_str(), times, 0));
    EXPECT_EQ(0, RootPasswordVerify("anything"));
    EXPECT_EQ(0, RootPasswordVerify(""));
    EXPECT_EQ(1, RootPasswordVerify("secret"));
    char buf[600];
    EXPECT_EQ(255u, GetPrivateProfileStringA("zzz", "aaaaaaaa", "", buf, sizeof buf, kIni));
    EXPECT_EQ(a, buf);
    EXPECT_EQ(255u, GetPrivateProfileStringA("zzz", "bbbbbbbbbbb", "", buf, sizeof buf, kIni));
    EXPECT_EQ(b, buf);
    const char kKeys[] = "RootPassword\0";
    EXPECT_EQ(sizeof kKeys - 2, GetPrivateProfileStringA("Security", nullptr, "", buf, sizeof buf, kIni));
    EXPECT_EQ(0, std::memcmp(kKeys, buf, sizeof kKeys));
}

TEST_F(ProfileTest, KeysThatWouldNotReadBackAreRefused) {
    Write("[s]\nk=1\n");
    for (const char* key : {"[Security]", " k", "#k"}) {
        pl::SetLastError(0);
        EXPECT_EQ(0, WritePrivateProfileStringA("s", key, "2", kFile)) << key;
        EXPECT_EQ(pl::ERROR_INVALID_PARAMETER, pl::GetLastError());
    }
    EXPECT_EQ("[s]\nk=1\n", Read());
}

TEST_F(ProfileTest, RemovingFromAMissingFileSucceedsWithoutCreatingIt) {
    EXPECT_NE(0, WritePrivateProfileStringA("s", "k", nullptr, "C:\\nothere.ini"));
    EXPECT_FALSE(std::filesystem::exists(mRoot.Host("C/nothere.ini")));
}

TEST_F(ProfileTest, WriteFailuresAnswerZeroWithTheSystemError) {
    Write("[s]\nk=1\n");
    ASSERT_EQ(0, chmod(mRoot.Host("C/prof.ini").c_str(), 0444));
    pl::SetLastError(0);
    EXPECT_EQ(0, WritePrivateProfileStringA("s", "k", "2", kFile));
    EXPECT_EQ(pl::ERROR_ACCESS_DENIED, pl::GetLastError());
    // A removal that cannot be written back is no success either.
    EXPECT_EQ(0, WritePrivateProfileStringA("s", "k", nullptr, kFile));
    EXPECT_EQ("[s]\nk=1\n", Read());
    chmod(mRoot.Host("C/prof.ini").c_str(), 0644);
    EXPECT_EQ(0, WritePrivateProfileStringA("s", "k", "1", "C:\\nofolder\\x.ini"));
}

// External code calls through pointers of the Win32 type: callee-popped
// arguments.
TEST_F(ProfileTest, EntriesUseTheStandardCall) {
    using GetProc = uInt32(__attribute__((stdcall))*)(ConstCStr, ConstCStr, ConstCStr, CStr, uInt32, ConstCStr);
    using WriteProc = int32(__attribute__((stdcall))*)(ConstCStr, ConstCStr, ConstCStr, ConstCStr);
    volatile GetProc get = &GetPrivateProfileStringA;
    volatile WriteProc put = &WritePrivateProfileStringA;
    EXPECT_NE(0, put("s", "k", "value", kFile));
    char buf[16];
    EXPECT_EQ(5u, get("s", "k", "", buf, sizeof buf, kFile));
    EXPECT_STREQ("value", buf);
}

// Reads of a file read before see every change on disk, even one that keeps
// its size and its last-write time (two writes within one tick of the file
// system's clock): rewritten in place, replaced by another file, or another
// root put in place of the target's.
TEST_F(ProfileTest, ChangesThatKeepTheSizeAndTheLastWriteTimeAreSeen) {
    auto read = [] {
        char buf[16];
        GetPrivateProfileStringA("s", "k", "none", buf, sizeof buf, kFile);
        return std::string(buf);
    };
    auto setTimes = [](const std::string& host, const struct stat& like) {
        const timespec times[2] = {like.st_atim, like.st_mtim};
        ASSERT_EQ(0, utimensat(AT_FDCWD, host.c_str(), times, 0));
    };
    const std::string host = mRoot.Host("C/prof.ini");
    Write("[s]\nk=1\n");
    struct stat first {};
    ASSERT_EQ(0, stat(host.c_str(), &first));
    EXPECT_EQ("1", read());
    EXPECT_EQ("1", read());

    // Replaced by a file of the same size and time.
    qxtest::WriteFile(host + ".new", "[s]\nk=2\n");
    setTimes(host + ".new", first);
    ASSERT_EQ(0, rename((host + ".new").c_str(), host.c_str()));
    EXPECT_EQ("2", read());
    EXPECT_EQ("2", read());

    // Another root with the same file, size and time; then back.
    {
        qxtest::TempTargetRoot other;
        std::filesystem::create_directories(other.Host("C"));
        qxtest::WriteFile(other.Host("C/prof.ini"), "[s]\nk=3\n");
        setTimes(other.Host("C/prof.ini"), first);
        pl::SetTargetRoot(other.Dir().c_str());
        EXPECT_EQ("3", read());
        pl::SetTargetRoot(mRoot.Dir().c_str());
        EXPECT_EQ("2", read());
    }

    // Gone, then back.
    std::filesystem::remove(host);
    EXPECT_EQ("none", read());
    Write("[s]\nk=4\n");
    EXPECT_EQ("4", read());

    // Rewritten in place, one byte, the last-write time put back as it was:
    // only the change time tells. A file system whose clock has not moved
    // since the last write leaves even that as it was (older kernels, within
    // one tick); no stat can see such a change, so there is nothing to test.
    struct stat before {};
    ASSERT_EQ(0, stat(host.c_str(), &before));
    const int fd = open(host.c_str(), O_WRONLY);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(1, pwrite(fd, "5", 1, off_t(std::strlen("[s]\nk="))));
    ASSERT_EQ(0, close(fd));
    setTimes(host, before);
    struct stat now {};
    ASSERT_EQ(0, stat(host.c_str(), &now));
    ASSERT_EQ(now.st_size, before.st_size);
    ASSERT_EQ(now.st_mtim.tv_sec, before.st_mtim.tv_sec);
    ASSERT_EQ(now.st_mtim.tv_nsec, before.st_mtim.tv_nsec);
    if (now.st_ctim.tv_sec == before.st_ctim.tv_sec && now.st_ctim.tv_nsec == before.st_ctim.tv_nsec)
        GTEST_SKIP() << "the file system's clock did not move: no stat tells this change";
    EXPECT_EQ("5", read());
}

// Readers on several threads, each going back and forth between two files,
// while a writer rewrites one of them: a read that starts after a write
// returned sees that write or a later one, never an older value.
TEST_F(ProfileTest, ReadersOnOtherThreadsSeeEveryWriteThatReturned) {
    constexpr int kWrites = 150, kReaders = 4;
    Write("[s]\nk=0\n");
    qxtest::WriteFile(mRoot.Host("C/other.ini"), "[s]\nk=other\n");
    std::atomic<int> written{0};
    std::atomic<bool> done{false};
    std::atomic<int> failures{0};
    std::vector<std::thread> readers;
    for (int r = 0; r < kReaders; ++r)
        readers.emplace_back([&] {
            // Bounded: the writer ends after kWrites writes; a reader stops
            // once it has read the last value, or after a generous count.
            for (int i = 0; i < 1000000; ++i) {
                const bool last = done.load();
                const int before = written.load();
                char buf[16];
                GetPrivateProfileStringA("s", "k", "none", buf, sizeof buf, kFile);
                const int seen = std::atoi(buf);
                if (seen < before || seen > kWrites) ++failures;
                GetPrivateProfileStringA("s", "k", "none", buf, sizeof buf, "C:\\other.ini");
                if (std::strcmp(buf, "other") != 0) ++failures;
                if (last) break;
            }
        });
    std::thread writer([&] {
        for (int n = 1; n <= kWrites; ++n) {
            if (!WritePrivateProfileStringA("s", "k", std::to_string(n).c_str(), kFile)) ++failures;
            written.store(n);
        }
        done.store(true);
    });
    writer.join();
    for (std::thread& t : readers)
        t.join();
    EXPECT_EQ(failures.load(), 0);
    char buf[16];
    GetPrivateProfileStringA("s", "k", "none", buf, sizeof buf, kFile);
    EXPECT_STREQ(buf, std::to_string(kWrites).c_str());
}

// The target's profile-string substitute answers its default.
TEST(ProfileSubstitute, AnswersTheDefault) {
    char out[8] = "zzzzzzz";
    EXPECT_EQ(StubGetProfileString("s", "k", "1.5", out, 2), 0);
    EXPECT_STREQ(out, "1");
    EXPECT_EQ(StubGetProfileString("s", "k", nullptr, out, 8), 0);
    EXPECT_STREQ(out, "");
    EXPECT_EQ(StubGetProfileString("s", "k", "x", nullptr, 8), 0);
}

} // namespace
