// Whole-file saves of resource files and INI files as their users meet
// them: through a symbolic link, over a file with two names, of a private
// file, and in a folder full of what interrupted saves and other programs
// left there, among them a file the user named "<name>.tmp". Each save is
// made by a resource-file create over the file, an update of a resource
// file opened by its path, and a change of an INI file.

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "mgsource/files/filemgr.h"
#include "mgsource/memory/memory.h"
#include "mgsource/resources/resource.h"
#include "mgsource/settings/inifile.h"
#include "platform/drives.h"
#include "platform/environ.h"
#include "tests/support/target_root.h"
#include "tests/support/test_path.h"
#include "tools/resfixture/resfixture.h"

namespace rf = resfixture;

namespace {

using P = qxtest::TestPath;

rf::Bytes B(const std::string& s) {
    return rf::Bytes(s.begin(), s.end());
}

std::string Text(const rf::Bytes& b) {
    return std::string(b.begin(), b.end());
}

// One way of saving a file: its name's extension, what the file holds
// before, the save through a drive path, and whether a text is what the
// save writes.
struct Saver {
    const char* name;
    const char* ext;
    std::function<std::string()> before;
    std::function<bool(const std::string& os)> save;
    std::function<bool(const std::string& text)> saved;
};

std::string OldResFile() {
    rf::Contents c;
    c.resources = {{FourCC("QXIN"), 5, std::string("Five"), 0, B("five-data"), 0}};
    return Text(rf::Write(c).bytes);
}

// A resource of the type (of the id, unless any) holding data.
bool HasResource(const std::string& text, uInt32 type, int32 id, const std::string& data, bool anyId = false) {
    const rf::ReadResult r = rf::Read(B(text));
    if (!r.ok()) return false;
    for (const auto& e : r.contents.resources)
        if (e.type == type && (anyId || e.id == id) && e.data == B(data)) return true;
    return false;
}

const Saver kSavers[] = {
    {"ResourceCreate", ".rsc", OldResFile,
     [](const std::string& os) {
         P path(os);
         return RCreateFile(path, 1, FourCC("QXFX"), FourCC("TEST"), 0666) == kMgErrNone;
     },
     [](const std::string& text) { return B(text) == rf::Write(rf::Contents{}).bytes; }},
    {"ResourceUpdate", ".rsc", OldResFile,
     [](const std::string& os) {
         P path(os);
         MCCookie ref = 0;
         if (ROpenFile(path, kFMOpenReadWrite, &ref, nullptr, nullptr) != kMgErrNone) return false;
         UHandle h = AZNewHandle(5);
         std::memcpy(*h, "fresh", 5);
         const MgErr added = RAdd(h, ref, FourCC("ZZZZ"), RUniqueID(ref, FourCC("ZZZZ")), nullptr);
         const MgErr closed = RCloseFile(ref);
         return added == kMgErrNone && closed == kMgErrNone;
     },
     [](const std::string& text) {
         return HasResource(text, FourCC("ZZZZ"), 0, "fresh", true) &&
                HasResource(text, FourCC("QXIN"), 5, "five-data");
     }},
    {"IniChange", ".ini", [] { return std::string("[s]\nk=old\n"); },
     [](const std::string& os) {
         ph_fwk::IniFileRef ref(os);
         return ref.SetValue("s", "k", "new");
     },
     [](const std::string& text) { return text == "\n[s]\nk=new\n\n"; }},
};

class SaveTest : public ::testing::TestWithParam<Saver> {
protected:
    void SetUp() override {
        pl::SetTargetRoot(mRoot.Dir().c_str());
        pl::ResetEnvironment();
        ASSERT_EQ(FMInit(), kMgErrNone);
        ASSERT_EQ(RInitResourceMgr(), kMgErrNone);
        std::filesystem::create_directories(Host("C"));
    }
    void TearDown() override {
        RFiniResourceMgr();
        pl::ResetEnvironment();
        pl::SetTargetRoot(nullptr);
    }
    std::string Host(const std::string& rel) const { return mRoot.Host(rel); }
    std::string Read(const std::string& rel) const { return qxtest::ReadFile(Host(rel)); }
    void Write(const std::string& rel, const std::string& text) { qxtest::WriteFile(Host(rel), text); }
    std::vector<std::string> NamesIn(const std::string& rel) const {
        std::vector<std::string> names;
        for (const auto& e : std::filesystem::directory_iterator(Host(rel)))
            names.push_back(e.path().filename().string());
        std::sort(names.begin(), names.end());
        return names;
    }
    static int ModeOf(const std::string& host) {
        struct stat st;
        return ::stat(host.c_str(), &st) == 0 ? int(st.st_mode & 0777) : -1;
    }

    qxtest::TempTargetRoot mRoot;
};

// A process that has ended: its number, no longer anyone's.
pid_t EndedProcess() {
    const pid_t child = ::fork();
    if (child == 0) ::_exit(0);
    int status = 0;
    ::waitpid(child, &status, 0);
    return child;
}

// The file a save through a link writes is the one the link names; the link
// stays a link, and no other file is left in either folder.
TEST_P(SaveTest, ThroughASymbolicLinkTheFileItNamesChangesAndTheLinkStays) {
    const Saver& s = GetParam();
    struct Case {
        const char* link;     // below C
        const char* linkText; // what it holds
    } cases[] = {{"a", "real/f"}, {"sub/a", "../real/f"}, {"sub/b", "a"}};
    std::filesystem::create_directories(Host("C/real"));
    std::filesystem::create_directories(Host("C/sub"));
    for (const Case& c : cases) {
        SCOPED_TRACE(c.link);
        const std::string target = std::string("C/real/f") + s.ext;
        Write(target, s.before());
        for (const Case& l : cases) {
            std::filesystem::remove(Host(std::string("C/") + l.link + s.ext));
            std::filesystem::create_symlink(std::string(l.linkText) + s.ext, Host(std::string("C/") + l.link + s.ext));
        }
        const auto realBefore = NamesIn("C/real");
        const auto subBefore = NamesIn("C/sub");
        std::string os = std::string("C:\\") + c.link + s.ext;
        std::replace(os.begin(), os.end(), '/', '\\');
        ASSERT_TRUE(s.save(os));
        const std::string link = Host(std::string("C/") + c.link + s.ext);
        EXPECT_TRUE(std::filesystem::is_symlink(link));
        EXPECT_EQ(std::filesystem::read_symlink(link).string(), std::string(c.linkText) + s.ext);
        EXPECT_TRUE(s.saved(Read(target)));
        EXPECT_EQ(NamesIn("C/real"), realBefore);
        EXPECT_EQ(NamesIn("C/sub"), subBefore);
    }
}

// A file with two names keeps both: each reads what was saved.
TEST_P(SaveTest, AFileWithTwoNamesKeepsThemBoth) {
    const Saver& s = GetParam();
    const std::string a = std::string("C/a") + s.ext, b = std::string("C/b") + s.ext;
    Write(a, s.before());
    std::filesystem::create_hard_link(Host(a), Host(b));
    ASSERT_EQ(::chmod(Host(a).c_str(), 0640), 0);
    const auto before = NamesIn("C");
    ASSERT_TRUE(s.save(std::string("C:\\a") + s.ext));
    struct stat sa, sb;
    ASSERT_EQ(::stat(Host(a).c_str(), &sa), 0);
    ASSERT_EQ(::stat(Host(b).c_str(), &sb), 0);
    EXPECT_EQ(sa.st_ino, sb.st_ino);
    EXPECT_EQ(sa.st_nlink, 2u);
    EXPECT_TRUE(s.saved(Read(b)));
    EXPECT_EQ(ModeOf(Host(a)), 0640);
    EXPECT_EQ(NamesIn("C"), before);
}

// A private file stays private: what a save writes beside it is never
// readable by others, from its creation on (a save that died after making
// its file shows the mode it was made with), and the file keeps its mode.
TEST_P(SaveTest, APrivateFileIsNeverReadableByOthersWhileItIsSaved) {
    const Saver& s = GetParam();
    const std::string rel = std::string("C/p") + s.ext;
    const std::string os = std::string("C:\\p") + s.ext;
    Write(rel, s.before());
    ASSERT_EQ(::chmod(Host(rel).c_str(), 0600), 0);
    const auto before = NamesIn("C");
    const pid_t child = ::fork();
    if (child == 0) {
        P path(os);
        File f = nullptr;
        Path temp = nullptr;
        if (FCreateBeside(path, &f, &temp) == kMgErrNone) {
            int32 put = 0;
            FMWrite(f, 4, &put, reinterpret_cast<const uChar*>("RSRC"));
        }
        ::_exit(0); // no rename, no clean-up
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    std::vector<std::string> added;
    for (const std::string& n : NamesIn("C"))
        if (std::find(before.begin(), before.end(), n) == before.end()) added.push_back(n);
    ASSERT_EQ(added.size(), 1u);
    EXPECT_EQ(ModeOf(Host("C/" + added[0])), 0600);

    ASSERT_TRUE(s.save(os));
    EXPECT_TRUE(s.saved(Read(rel)));
    EXPECT_EQ(ModeOf(Host(rel)), 0600);
    // The dead save's file went with the save that succeeded.
    EXPECT_EQ(NamesIn("C"), before);
}

// Names other programs made, and a user's "<name>.tmp", never stop a save
// and are never removed; what saves of ended processes (or of this one,
// no longer held) left is removed; a live process's save file stays.
TEST_P(SaveTest, LeftoversAndLookAlikesNeverStopASave) {
    const Saver& s = GetParam();
    const std::string leaf = std::string("f") + s.ext;
    Write("C/" + leaf, s.before());
    std::vector<std::string> kept = {leaf + ".tmp", "~12345678.tmp", "~QX1234.tmp", "~QX0000000Z00000000.tmp"};
    // The names a save of the file once took in turn, all made by someone
    // else: sixteen of them.
    uInt32 seed = 2166136261u;
    for (char c : "C:\\" + leaf)
        seed = (seed ^ uChar(c)) * 16777619u;
    seed ^= 0x5A17B35Du;
    for (uInt32 k = 0; k < 16; ++k) {
        char name[16];
        std::snprintf(name, sizeof name, "~%08X.tmp", unsigned(seed + k * 0x9E3779B9u));
        kept.push_back(name);
    }
    for (const std::string& n : kept)
        Write("C/" + n, "a user's " + n);
    // Saves that never ended: twenty of an ended process, one of this
    // process that no save holds, one of a process that lives.
    const unsigned ended = unsigned(EndedProcess());
    std::vector<std::string> left;
    for (unsigned i = 0; i < 20; ++i) {
        char name[32];
        std::snprintf(name, sizeof name, "~QX%08X%08X.tmp", ended, 0x1000u + i);
        left.push_back(name);
    }
    char mine[32], live[32];
    std::snprintf(mine, sizeof mine, "~qx%08X%08x.TMP", unsigned(::getpid()), 0xabcdefu);
    std::snprintf(live, sizeof live, "~QX%08X%08X.tmp", unsigned(::getppid()), 0x42u);
    left.push_back(mine);
    kept.push_back(live);
    for (const std::string& n : left)
        Write("C/" + n, "RSRC");
    Write(std::string("C/") + live, "RSRC");

    ASSERT_TRUE(s.save(std::string("C:\\") + leaf));
    EXPECT_TRUE(s.saved(Read("C/" + leaf)));
    for (const std::string& n : kept) {
        SCOPED_TRACE(n);
        ASSERT_TRUE(std::filesystem::exists(Host("C/" + n)));
        if (n != live) {
            EXPECT_EQ(Read("C/" + n), "a user's " + n);
        }
    }
    for (const std::string& n : left)
        EXPECT_FALSE(std::filesystem::exists(Host("C/" + n))) << n;
    EXPECT_EQ(NamesIn("C").size(), kept.size() + 1);
    // And again: the names stand in no save's way.
    ASSERT_TRUE(s.save(std::string("C:\\") + leaf));
    EXPECT_EQ(NamesIn("C").size(), kept.size() + 1);
}

INSTANTIATE_TEST_SUITE_P(Saves, SaveTest, ::testing::ValuesIn(kSavers),
                         [](const ::testing::TestParamInfo<Saver>& i) { return std::string(i.param.name); });

} // namespace
