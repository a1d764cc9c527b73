// Tests of the INI file library (ph_fwk): reading and writing real files in
// a temporary target root, the shared cache, reloads and iterators.
#include "mgsource/settings/inifile.h"

#include <fcntl.h>
#include <poll.h>
#include <strings.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "platform/drives.h"
#include "platform/environ.h"
#include "platform/threads.h"
#include "tests/support/target_root.h"
#include "tests/support/target_root_test.h"

namespace {

using ph_fwk::IniFile;
using ph_fwk::IniFileRef;
using ph_fwk::IniFileRegistry;

class IniTest : public qxtest::TargetRootTest {
protected:
    std::string Host(const std::string& rel) const { return mRoot.Host(rel); }
    void Write(const std::string& rel, const std::string& text) { qxtest::WriteFile(Host(rel), text); }
    std::string Read(const std::string& rel) const { return qxtest::ReadFile(Host(rel)); }

    // Sets the file's last-write time to a value no write of this run has,
    // so that a reload does not depend on the clock's resolution.
    void ForceNewTime(const std::string& rel) {
        static std::atomic<long> sNext{1000000};
        timespec times[2];
        times[0].tv_sec = times[1].tv_sec = sNext.fetch_add(10);
        times[0].tv_nsec = times[1].tv_nsec = 0;
        ASSERT_EQ(0, utimensat(AT_FDCWD, Host(rel).c_str(), times, 0));
    }

    // Every section, key, value and quote kind, one line each.
    static std::string Dump(IniFile& f) {
        std::string out;
        std::unique_ptr<ph_fwk::IniSectionIterator> sections(f.GetSections());
        for (; !sections->AtEnd(); sections->Next()) {
            std::string name;
            sections->Name(name);
            out += "[" + name + "]\n";
            std::unique_ptr<ph_fwk::IniEntryIterator> entries(f.GetEntries(name));
            for (; !entries->AtEnd(); entries->Next()) {
                std::string key;
                entries->Key(key);
                ph_fwk::IniValue v = f.GetIniValue(name, key);
                out += "<" + key + ">=<" + v.mText + ">" + std::to_string(v.mQuote) + "\n";
            }
        }
        return out;
    }
};

// ---- Reading and writing: golden files ----

struct GoldenCase {
    const char* name;
    const char* input;   // the file as found
    const char* dump;    // what is read (see Dump)
    const char* section; // one change, to make the file be written...
    const char* key;
    const char* text;
    const char* written;          // ...and the file as written back
    const char* reread = nullptr; // what that reads as, when not what is in memory
};

const std::string kLong(300, 'a');

const GoldenCase kGoldenCases[] = {
    {"CaseFoldsSectionsAndKeys", "[A]\nx=1\n[a]\nX=2\n", "[A]\n<x>=<2>0\n", "a", "X", "2", "\n[A]\nx=2\n\n"},
    {"HeaderKeepsInnerBlanks", "  [ My Sec ] trailing text\nk=v\n", "[ My Sec ]\n<k>=<v>0\n", " my sec ", "k", "v",
     "\n[ My Sec ]\nk=v\n\n"},
    {"BlankBeforeEqualsIsPartOfKey", "[s]\nkey = 'quoted'   \n", "[s]\n<key >=<quoted>1\n", "s", "other", "x",
     "\n[s]\nkey ='quoted'\nother=x\n\n"},
    {"EmptyDoubleQuotedValue", "[s]\ne=\"\"\n", "[s]\n<e>=<>2\n", "s", "f", "1", "\n[s]\ne=\nf=1\n\n",
     // an empty value loses its quotes
     "[s]\n<e>=<>0\n<f>=<1>0\n"},
    {"UnbalancedQuoteKept", "[s]\nh=\"abc\n", "[s]\n<h>=<\"abc>0\n", "s", "h", "\"abc", "\n[s]\nh=\"abc\n\n"},
    {"CommentsAndLinesBeforeHeader", "top=1\n#x\n[s]\n#c=1\n  #d=2\n\n=novalue\nk=\n", "[s]\n<#d>=<2>0\n<k>=<>0\n", "s",
     "k", "", "\n[s]\n#d=2\nk=\n\n",
     // the key "#d" is written at the start of its line, where it reads as a comment
     "[s]\n<k>=<>0\n"},
    {"LineWithoutEqualsKeepsLineEnd", "[s]\nlonely\n", "[s]\n<lonely\n>=<>0\n", "s", "a", "b",
     "\n[s]\na=b\nlonely\n=\n\n"},
    {"SectionsAndKeysInCaseInsensitiveOrder", "[b]\nZed=1\nalpha=2\n_u=3\n[C]\n[A]\nq=4\n",
     "[A]\n<q>=<4>0\n[b]\n<_u>=<3>0\n<alpha>=<2>0\n<Zed>=<1>0\n[C]\n", "B", "_U", "3",
     "\n[A]\nq=4\n\n[b]\n_u=3\nalpha=2\nZed=1\n\n[C]\n\n"},
    {"InnerQuotesKept", "[s]\nv=\"a 'b' c\"\nw='it''s'\n", "[s]\n<v>=<a 'b' c>2\n<w>=<it''s>1\n", "s", "w", "'it''s'",
     "\n[s]\nv=\"a 'b' c\"\nw='it''s'\n\n"},
    {"WhiteSpaceTrimmedBeforeQuotes", "[s]\nv=  \" padded \"  \r\n", "[s]\n<v>=< padded >2\n", "s", "v",
     "\t\" padded \" ", "\n[s]\nv=\" padded \"\n\n"},
};

class IniGoldenTest : public IniTest, public ::testing::WithParamInterface<GoldenCase> {};

TEST_P(IniGoldenTest, LoadDumpAndSave) {
    const GoldenCase& c = GetParam();
    Write("C/golden.ini", c.input);
    IniFile f("C:\\golden.ini");
    EXPECT_EQ(c.dump, Dump(f));
    f.SetValue(c.section, c.key, c.text);
    EXPECT_EQ(c.written, Read("C/golden.ini"));
    // What was written reads back the same (with the format's two known
    // exceptions).
    IniFile again("C:\\golden.ini");
    EXPECT_EQ(c.reread ? std::string(c.reread) : Dump(f), Dump(again));
}

INSTANTIATE_TEST_SUITE_P(IniFile, IniGoldenTest, ::testing::ValuesIn(kGoldenCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(IniTest, LoadReadsLongLinesWhole) {
    // A long value is cut at 255 characters; the rest of its line never
    // becomes a line of its own, whatever it holds.
    const std::string plantedSection = std::string(250, 'v') + "[Security]";
    const std::string plantedKey = std::string(250, 'w') + "RootPassword=";
    Write("C/long.ini", "[s]\nk=" + std::string(300, 'v') + "\na=" + plantedSection + "\nb=" + plantedKey +
                            "\nhuge=" + std::string(10000, 'h') + "[t]\nafter=1\n" + std::string(300, 'K') + "=x\n");
    IniFile f("C:\\long.ini");
    EXPECT_EQ("[s]\n<a>=<" + plantedSection.substr(0, 255) + ">0\n<after>=<1>0\n<b>=<" + plantedKey.substr(0, 255) +
                  ">0\n<huge>=<" + std::string(255, 'h') + ">0\n<k>=<" + std::string(255, 'v') + ">0\n<" +
                  std::string(255, 'K') + ">=<>0\n",
              Dump(f));
}

TEST_F(IniTest, SetValueCutsTextTo255Characters) {
    IniFile f("C:\\cut.ini");
    f.SetValue("s", "k", kLong);
    EXPECT_EQ(std::string(255, 'a'), f.GetValue("s", "k"));
    EXPECT_EQ("\n[s]\nk=" + std::string(255, 'a') + "\n\n", Read("C/cut.ini"));
}

TEST_F(IniTest, EntriesThatWouldNotReadBackAreRefused) {
    Write("C/inj.ini", "[s]\nk=1\n");
    IniFile f("C:\\inj.ini");
    const struct {
        const char* section;
        const char* key;
        const char* text;
    } refused[] = {
        {"s", "k", "2\n[Security]\nRootPassword=x"}, // a value planting a section
        {"s", "k", "2\r"},
        {"s", "k\nz", "2"},
        {"s", "a=b", "2"},
        {"s]x", "k", "2"},
        {"s\n", "k", "2"},
        {"", "k", "2"},
        {"s", "", "2"},
        {"s", "[Security]", "2"}, // would read as a section header
        {"s", "[k", ""},
        {"s", " k", "2"}, // leading white space is skipped on reading
        {"s", "\tk", "2"},
        {"s", "#k", "2"}, // would read as a comment
        {"s", kLong.c_str(), "2"},
        {kLong.c_str(), "k", "2"},
    };
    for (const auto& r : refused) {
        pl::SetLastError(0);
        EXPECT_THROW(f.SetValue(r.section, r.key, r.text), IniFile::FileIOError) << r.key << " " << r.text;
        EXPECT_EQ(pl::ERROR_INVALID_PARAMETER, pl::GetLastError());
    }
    EXPECT_EQ("[s]\nk=1\n", Read("C/inj.ini"));
    EXPECT_EQ("[s]\n<k>=<1>0\n", Dump(f));
    // A line end past the 255 characters kept does no harm.
    f.SetValue("s", "k", std::string(255, 'x') + "\n[t]");
    EXPECT_EQ(std::string(255, 'x'), f.GetValue("s", "k"));
}

TEST_F(IniTest, EverySavedEntryReadsBackAsWritten) {
    // Longest names and values, quotes, blanks and brackets where they are
    // allowed: another reader of the saved file sees exactly what is kept.
    const std::string n255(255, 'n');
    const struct {
        std::string section, key, text;
    } entries[] = {
        {"s", "k", std::string(255, 'x')},
        {"s", "cut", std::string(250, 'y') + "[Security]\nRootPassword="},
        {"s", "quoted", "\"" + std::string(253, 'q') + "\""},
        {"s", "single", "'" + std::string(300, 'q') + "'"},
        {"s", n255, "v"},
        {n255, "k", "v"},
        {" [sp ace", "k#]x", "v"},
        {"s", "trailing ", "[x]"},
        {"s", "x[y", "#v"},
        {"t", "empty", ""},
    };
    IniFile f("C:\\round.ini");
    for (const auto& e : entries)
        EXPECT_NO_THROW(f.SetValue(e.section, e.key, e.text)) << e.key;
    IniFile fresh("C:\\round.ini");
    EXPECT_EQ(Dump(f), Dump(fresh));
    EXPECT_EQ(std::string(250, 'y') + "[Secu", fresh.GetValue("s", "cut"));
    EXPECT_EQ("'" + std::string(254, 'q'), fresh.GetValue("s", "single"));
}

TEST_F(IniTest, MissingSectionOrKeyThrowsEntryNotFound) {
    Write("C/m.ini", "[s]\nk=v\n");
    IniFile f("C:\\m.ini");
    EXPECT_THROW(f.GetValue("t", "k"), IniFile::EntryNotFoundError);
    EXPECT_THROW(f.GetValue("s", "j"), IniFile::EntryNotFoundError);
    EXPECT_THROW(f.RemoveEntry("s", "j"), IniFile::EntryNotFoundError);
    EXPECT_THROW(f.RemoveSection("t"), IniFile::EntryNotFoundError);
    std::unique_ptr<ph_fwk::IniEntryIterator> none(f.GetEntries("t"));
    EXPECT_TRUE(none->AtEnd());
    EXPECT_FALSE(none->Next());
}

TEST_F(IniTest, RemoveEntryAndSectionRewriteTheFile) {
    Write("C/r.ini", "[a]\nx=1\ny=2\n[b]\nz=3\n");
    IniFile f("C:\\r.ini");
    f.RemoveEntry("A", "X");
    EXPECT_EQ("\n[a]\ny=2\n\n[b]\nz=3\n\n", Read("C/r.ini"));
    f.RemoveSection("B");
    EXPECT_EQ("\n[a]\ny=2\n\n", Read("C/r.ini"));
}

TEST_F(IniTest, ErrorMessagesNameThePathAndStopAt255Characters) {
    EXPECT_STREQ("FileTimeError: Unable to determine modified time for file 'C:\\x.ini'.",
                 ph_fwk::FileTimeError("C:\\x.ini").what());
    EXPECT_STREQ("FileIdError: Unable to open file 'C:\\x.ini' to determine its unique ID.",
                 ph_fwk::FileIdError("C:\\x.ini").what());
    std::string msg = ph_fwk::FileIdError(std::string(400, 'p')).what();
    EXPECT_EQ(255u, msg.size());
    EXPECT_THROW(ph_fwk::GetFileModifiedTime("C:\\missing.ini"), ph_fwk::FileTimeError);
    EXPECT_THROW(ph_fwk::GetUniqueFileId("C:\\missing.ini"), ph_fwk::FileIdError);
}

// ---- Iterators ----

TEST_F(IniTest, IteratorsOwnTheirSnapshot) {
    Write("C/it.ini", "[s]\nb=2\na=1\n[t]\n");
    IniFile f("C:\\it.ini");
    std::unique_ptr<ph_fwk::IniEntryIterator> it(f.GetEntries("s"));
    std::unique_ptr<ph_fwk::IniSectionIterator> names(f.GetSections());
    f.RemoveSection("s"); // the snapshots stay as they were
    std::string key, value, name;
    ASSERT_FALSE(it->AtEnd());
    it->Key(key);
    it->Value(value);
    EXPECT_EQ("a", key);
    EXPECT_EQ("1", value);
    EXPECT_TRUE(it->Next());
    it->Key(key);
    EXPECT_EQ("b", key);
    EXPECT_TRUE(it->Next());
    EXPECT_TRUE(it->AtEnd());
    EXPECT_FALSE(it->Next());
    names->Name(name);
    EXPECT_EQ("s", name);
    EXPECT_TRUE(names->Next());
    names->Name(name);
    EXPECT_EQ("t", name);
    EXPECT_TRUE(names->Next());
    EXPECT_TRUE(names->AtEnd());
}

// ---- Changes on disk ----

TEST_F(IniTest, ReloadsAfterAnOutsideWrite) {
    Write("C/kq-rt.ini", "[qxrt]\na=1\n");
    IniFileRef ref("C:\\kq-rt.ini");
    EXPECT_EQ("1", ref.GetValue("qxrt", "a", "none"));
    Write("C/kq-rt.ini", "[qxrt]\na=2\nb=3\n");
    ForceNewTime("C/kq-rt.ini");
    EXPECT_EQ("2", ref.GetValue("qxrt", "a", "none"));
    EXPECT_EQ("3", ref.GetValue("qxrt", "b", "none"));
}

// A handle made for each read (as the profile functions make one) on a path
// read before: each read still sees the file as it is on disk now.
TEST_F(IniTest, NewHandlesOnAPathReadBeforeSeeTheFileAsItIsNow) {
    auto read = [](const char* path) { return IniFileRef(path).GetValue("qxrt", "a", "none"); };
    Write("C/fresh.ini", "[qxrt]\na=1\n");
    EXPECT_EQ("1", read("C:\\fresh.ini"));
    EXPECT_EQ("1", read("C:\\fresh.ini"));
    Write("C/fresh.ini", "[qxrt]\na=2\n");
    ForceNewTime("C/fresh.ini");
    EXPECT_EQ("2", read("C:\\fresh.ini"));
    // Gone, then back under another spelling of its name.
    std::filesystem::remove(Host("C/fresh.ini"));
    EXPECT_EQ("none", read("C:\\fresh.ini"));
    Write("C/FRESH.INI", "[qxrt]\na=3\n");
    EXPECT_EQ("3", read("C:\\fresh.ini"));
    std::filesystem::remove(Host("C/FRESH.INI"));
    EXPECT_EQ("none", read("C:\\fresh.ini"));
    // Back under its own name, in a folder of its own this time.
    std::filesystem::create_directories(Host("C/d"));
    Write("C/d/fresh.ini", "[qxrt]\na=4\n");
    EXPECT_EQ("4", read("C:\\d\\fresh.ini"));
    EXPECT_EQ("none", read("C:\\fresh.ini"));
}

TEST_F(IniTest, DeletedFileReadsEmptyAndNextWriteRecreatesIt) {
    Write("C/kq-rt.ini", "[qxrt]\na=1\n");
    IniFileRef ref("C:\\kq-rt.ini");
    EXPECT_EQ("1", ref.GetValue("qxrt", "a", "none"));
    std::filesystem::remove(Host("C/kq-rt.ini"));
    EXPECT_EQ("none", ref.GetValue("qxrt", "a", "none"));
    auto [ok, it] = ref.GetSections();
    EXPECT_TRUE(ok);
    EXPECT_TRUE(it->AtEnd());
    delete it;
    EXPECT_TRUE(ref.SetValue("qxrt", "b", "2"));
    EXPECT_EQ("\n[qxrt]\nb=2\n\n", Read("C/kq-rt.ini"));
}

TEST_F(IniTest, RewriteGoesThroughATemporaryFileAndLeavesNoneBehind) {
    Write("C/kq-rt.ini", "[qxrt]\na=1\n");
    IniFileRef ref("C:\\kq-rt.ini");
    ASSERT_TRUE(ref.SetValue("qxrt", "b", "2"));
    size_t files = 0;
    for (const auto& e : std::filesystem::directory_iterator(Host("C"))) {
        EXPECT_EQ("kq-rt.ini", e.path().filename().string()) << "left behind";
        ++files;
    }
    EXPECT_EQ(1u, files);
    // Names a user may have given files beside it are not the rewrite's:
    // they stay as they are, and the rewrite goes through.
    std::filesystem::create_directory(Host("C/kq-rt.ini.tmp"));
    Write("C/kq-rt.tmp", "mine");
    EXPECT_TRUE(ref.SetValue("qxrt", "c", "3"));
    EXPECT_EQ("\n[qxrt]\na=1\nb=2\nc=3\n\n", Read("C/kq-rt.ini"));
    EXPECT_TRUE(std::filesystem::is_directory(Host("C/kq-rt.ini.tmp")));
    EXPECT_EQ("mine", Read("C/kq-rt.tmp"));
}

// The rewrite's rename acts on the folder the name was found in. Each time
// a rewrite has written its temporary file, another thread changes the case
// of the file's name on disk (so that finding it again means reading its
// folder of many names) and swaps the folder for a link to a folder outside
// the target root, planted with a file of the temporary's name, for a
// moment. Nothing outside is ever renamed.
TEST_F(IniTest, ARewriteNeverRenamesOutsideTheFolderItFound) {
    std::filesystem::create_directories(Host("C/cfg"));
    for (int i = 0; i < 3000; ++i)
        std::ofstream(Host("C/cfg/filler" + std::to_string(i) + ".txt")).put('x');
    Write("C/cfg/app.ini", "[s]\nk=0\n");
    qxtest::TempTargetRoot outsideRoot; // only a folder beside the root
    const std::string outside = outsideRoot.Host("elsewhere");
    std::filesystem::create_directories(outside);
    pl::SetTargetRoot(mRoot.Dir().c_str()); // the second root object named itself
    const int watch = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    ASSERT_GE(watch, 0);
    ASSERT_GE(inotify_add_watch(watch, Host("C/cfg").c_str(), IN_CLOSE_WRITE), 0);
    std::atomic<bool> stop{false};
    std::atomic<int> swaps{0};
    std::thread swapper([&] {
        std::error_code ec;
        alignas(inotify_event) char buf[4096];
        for (int i = 0; i < 100000 && !stop.load(); ++i) {
            pollfd p{watch, POLLIN, 0};
            if (poll(&p, 1, 50) <= 0) continue;
            const ssize_t n = read(watch, buf, sizeof buf);
            bool written = false;
            std::string tempName;
            for (ssize_t at = 0; at + ssize_t(sizeof(inotify_event)) <= n;) {
                const auto* e = reinterpret_cast<const inotify_event*>(buf + at);
                if (e->len && strncasecmp(e->name, "~QX", 3) == 0) {
                    written = true;
                    tempName = e->name;
                }
                at += ssize_t(sizeof(inotify_event) + e->len);
            }
            if (!written) continue;
            // A file of the temporary's name outside, for a rename that
            // would follow the link.
            if (!std::filesystem::exists(outside + "/" + tempName, ec))
                std::ofstream(outside + "/" + tempName) << "[s]\n";
            // A little later each time: the moment lands anywhere in the
            // rewrite's finding of its file.
            const auto from = std::chrono::steady_clock::now() + std::chrono::microseconds(150 * (i % 8));
            for (int spin = 0; spin < 10000000 && std::chrono::steady_clock::now() < from; ++spin) {
            }
            const bool lower = std::filesystem::exists(Host("C/cfg/app.ini"), ec);
            std::filesystem::rename(Host(lower ? "C/cfg/app.ini" : "C/cfg/App.ini"),
                                    Host(lower ? "C/cfg/App.ini" : "C/cfg/app.ini"), ec);
            std::filesystem::rename(Host("C/cfg"), Host("C/cfg.found"), ec);
            if (ec) continue;
            std::filesystem::create_directory_symlink(outside, Host("C/cfg"), ec);
            const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(5);
            for (int spin = 0; spin < 10000000 && std::chrono::steady_clock::now() < until; ++spin) {
            }
            std::filesystem::remove(Host("C/cfg"), ec);
            std::filesystem::rename(Host("C/cfg.found"), Host("C/cfg"), ec);
            ++swaps;
        }
    });
    IniFileRef ref("C:\\CFG\\APP.INI");
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    auto escaped = [&] {
        for (const char* name : {"/app.ini", "/App.ini", "/APP.INI"})
            if (std::filesystem::exists(outside + name)) return true;
        return false;
    };
    int done = 0;
    for (int i = 0; i < 2000 && swaps.load() < 150 && std::chrono::steady_clock::now() < deadline && !escaped(); ++i)
        if (ref.SetValue("s", "k", std::to_string(i))) ++done;
    stop.store(true);
    swapper.join();
    close(watch);
    EXPECT_GT(swaps.load(), 0);
    EXPECT_GT(done, 0);
    EXPECT_FALSE(escaped()) << "a rewrite renamed a file outside the root";
    // The real folder is back, with the file.
    ASSERT_FALSE(std::filesystem::is_symlink(Host("C/cfg")));
    EXPECT_TRUE(std::filesystem::exists(Host("C/cfg/app.ini")) || std::filesystem::exists(Host("C/cfg/App.ini")));
}

TEST_F(IniTest, PathTooLongForTheUsualTemporaryNameUsesAShortOneBesideIt) {
    // 257 characters: the name with ".tmp" would pass the 260-character limit.
    const std::string folder(200, 'd');
    const std::string name = std::string(49, 'n') + ".ini";
    const std::string path = "C:\\" + folder + "\\" + name;
    ASSERT_EQ(257u, path.size());
    Write("C/" + folder + "/" + name, "[s]\nk=1\n");
    IniFileRef ref(path);
    ASSERT_TRUE(ref.SetValue("s", "k", "2"));
    EXPECT_EQ("\n[s]\nk=2\n\n", Read("C/" + folder + "/" + name));
    size_t files = 0;
    for (const auto& e : std::filesystem::directory_iterator(Host("C/" + folder))) {
        EXPECT_EQ(name, e.path().filename().string()) << "left behind";
        ++files;
    }
    EXPECT_EQ(1u, files);
}

TEST_F(IniTest, PathWithNoRoomForAnyTemporaryNameIsRefusedNotWrittenInPlace) {
    // 259 characters in a folder of 250: no temporary name fits beside it.
    const std::string folder(250, 'd');
    const std::string path = "C:\\" + folder + "\\a.ini";
    ASSERT_EQ(259u, path.size());
    Write("C/" + folder + "/a.ini", "[s]\nk=1\n");
    IniFileRef ref(path);
    pl::SetLastError(0);
    EXPECT_FALSE(ref.SetValue("s", "k", "2"));
    EXPECT_EQ(pl::ERROR_FILENAME_EXCED_RANGE, pl::GetLastError());
    EXPECT_EQ("[s]\nk=1\n", Read("C/" + folder + "/a.ini"));
    EXPECT_EQ("2", ref.GetValue("s", "k", "d")) << "the change is kept in memory";
}

TEST_F(IniTest, FolderIsNoIniFile) {
    std::filesystem::create_directory(Host("C/folder.ini"));
    IniFileRef ref("C:\\folder.ini");
    EXPECT_EQ("d", ref.GetValue("s", "k", "d"));
    pl::SetLastError(0);
    EXPECT_FALSE(ref.SetValue("s", "k", "1"));
    EXPECT_EQ(pl::ERROR_ACCESS_DENIED, pl::GetLastError());
}

TEST_F(IniTest, ReadOnlyFileRefusesChangesAndKeepsThemInMemory) {
    Write("C/ro.ini", "[s]\nk=1\n");
    IniFile f("C:\\ro.ini");
    ASSERT_EQ(0, chmod(Host("C/ro.ini").c_str(), 0444));
    pl::SetLastError(0);
    EXPECT_THROW(f.SetValue("s", "k", "2"), IniFile::FileIOError);
    EXPECT_EQ(pl::ERROR_ACCESS_DENIED, pl::GetLastError());
    EXPECT_EQ("2", f.GetValue("s", "k"));
    EXPECT_EQ("[s]\nk=1\n", Read("C/ro.ini"));
    chmod(Host("C/ro.ini").c_str(), 0644);
}

// ---- The shared cache ----

TEST_F(IniTest, SpellingsOfOnePathShareOneFile) {
    Write("C/kq-rt.ini", "[qxrt]\n");
    Write("C/Sub/x.ini", "\n");
    auto& reg = IniFileRegistry::Instance();
    auto a = reg.Open("C:/KQ-RT.INI", false);
    ASSERT_TRUE(a);
    EXPECT_EQ(a.get(), reg.Open("c:\\kq-rt.ini", false).get());
    EXPECT_EQ(a.get(), reg.Open("c:\\\\/KQ-rt.ini", false).get());
    EXPECT_EQ(a.get(), reg.Open("kq-rt.ini", false).get()); // relative to the current folder C:\ .
    EXPECT_EQ(a.get(), reg.Open("C:\\sub\\..\\kq-rt.ini", false).get());
    EXPECT_NE(a.get(), reg.Open("C:/SUB/X.INI", false).get());
    EXPECT_FALSE(reg.Open("\\\\Sub\\x.ini", false)); // a network name, not C:\Sub
    EXPECT_EQ(ph_fwk::GetUniqueFileId("C:/KQ-RT.INI"), ph_fwk::GetUniqueFileId("c:\\kq-rt.ini"));

    // Writes through one spelling are seen through the other.
    IniFileRef upper("C:/KQ-RT.INI");
    IniFileRef lower("c:\\kq-rt.ini");
    ASSERT_TRUE(upper.SetValue("qxrt", "k", "v"));
    EXPECT_EQ("v", lower.GetValue("QXRT", "K", ""));
}

TEST_F(IniTest, DifferentFilesNeverShare) {
    // These two names give the same value under an XOR of shifted characters
    // (A and B trade places four characters apart).
    Write("C/AxxxB.ini", "[s]\nk=first\n");
    Write("C/BxxxA.ini", "[s]\nk=second\n");
    IniFileRef one("C:\\AxxxB.ini");
    IniFileRef two("C:\\BxxxA.ini");
    EXPECT_EQ("first", one.GetValue("s", "k", ""));
    EXPECT_EQ("second", two.GetValue("s", "k", ""));
    EXPECT_NE(ph_fwk::GetUniqueFileId("C:\\AxxxB.ini"), ph_fwk::GetUniqueFileId("C:\\BxxxA.ini"));
}

TEST_F(IniTest, OpenCreatesOnlyWhenAsked) {
    auto& reg = IniFileRegistry::Instance();
    EXPECT_FALSE(reg.Open("C:\\new.ini", false));
    EXPECT_FALSE(std::filesystem::exists(Host("C/new.ini")));
    EXPECT_TRUE(reg.Open("C:\\new.ini", true));
    EXPECT_EQ("\n", Read("C/new.ini"));
    EXPECT_FALSE(reg.Open("C:\\nofolder\\new.ini", true));

    IniFileRef ref("C:\\absent.ini");
    EXPECT_EQ("dflt", ref.GetValue("s", "k", "dflt"));
    EXPECT_FALSE(ref.RemoveEntry("s", "k"));
    EXPECT_FALSE(ref.RemoveSection("s"));
    EXPECT_FALSE(std::filesystem::exists(Host("C/absent.ini")));
}

TEST_F(IniTest, DefaultRefNamesTheTargetFile) {
    EXPECT_EQ("C:/KQ-RT.INI", IniFileRef().Path());
    EXPECT_EQ(&ph_fwk::DefaultIniFile(), &ph_fwk::DefaultIniFile());
}

TEST_F(IniTest, ThreadsWritingThroughDifferentSpellingsLoseNothing) {
    Write("C/kq-rt.ini", "\n");
    constexpr int kThreads = 4;
    constexpr int kKeys = 25;
    const char* spellings[kThreads] = {"C:/KQ-RT.INI", "c:\\kq-rt.ini", "C:\\Kq-Rt.Ini", "kq-rt.ini"};
    std::vector<std::thread> threads;
    std::atomic<int> failures{0};
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            IniFileRef ref(spellings[t]);
            for (int k = 0; k < kKeys; ++k) {
                std::string key = "t" + std::to_string(t) + "k" + std::to_string(k);
                if (!ref.SetValue("qxrt", key, std::to_string(k))) ++failures;
                if (ref.GetValue("qxrt", key, "") != std::to_string(k)) ++failures;
            }
        });
    }
    for (auto& th : threads)
        th.join();
    EXPECT_EQ(0, failures.load());
    IniFile fresh("C:\\kq-rt.ini");
    std::unique_ptr<ph_fwk::IniEntryIterator> it(fresh.GetEntries("qxrt"));
    int count = 0;
    for (; !it->AtEnd(); it->Next())
        ++count;
    EXPECT_EQ(kThreads * kKeys, count);
}

} // namespace
