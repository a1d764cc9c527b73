// Tests of resource files: the stored format against hand-written golden
// bytes and against the independent fixture builder (tools/resfixture) in
// both directions, the checked map load under a corruption table and a
// bounded mutation loop, the open-file objects and the manager calls, and
// random edit sequences against a model, with "resMemMapping" off and on.

#include <gtest/gtest.h>

#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "mgsource/files/filemgr.h"
#include "mgsource/memory/memory.h"
#include "mgsource/resources/RFReadWrite.h"
#include "mgsource/resources/resource.h"
#include "platform/drives.h"
#include "platform/files.h"
#include "tests/support/pascal_string.h"
#include "tests/support/report_capture.h"
#include "tests/support/target_root.h"
#include "tests/support/test_path.h"
#include "tools/resfixture/resfixture.h"

namespace rf = resfixture;

namespace {

using P = qxtest::TestPath;

// The returned vector owns the bytes, so callers that need a pointer keep it in a named variable
// and pass data(). The layout is a length byte followed by the characters: "ab" becomes 2, 'a',
// 'b'.
std::vector<uChar> PS(const std::string& s) {
    return qxtest::PascalBytes(s);
}

// Takes the length from p[0] and copies that many bytes from p + 1, so 2, 'a', 'b' gives "ab" and
// a zero first byte gives an empty string. Nothing after the counted bytes is looked at, which
// lets tests pass a 256-byte buffer that is mostly unset.
std::string FromPS(const uChar* p) {
    return std::string(reinterpret_cast<const char*>(p + 1), p[0]);
}

rf::Bytes B(const std::string& s) {
    return rf::Bytes(s.begin(), s.end());
}

// Makes a handle in the AZ zone holding exactly the string's bytes, with no length byte or
// terminator. The caller owns it until an RAdd accepts it; after a refused RAdd it still has to be
// disposed by the test. An empty string gives a handle of size 0 and skips the copy.
UHandle NewAZ(const std::string& s) {
    UHandle h = AZNewHandle(int32(s.size()));
    if (!s.empty()) std::memcpy(*h, s.data(), s.size());
    return h;
}

// Copies the whole handle by its size, not up to a zero byte, so binary contents compare
// correctly. Because it is a copy, the result stays valid after the handle is released or
// disposed.
std::string DataOf(UHandle h) {
    return std::string(reinterpret_cast<const char*>(*h), size_t(AZGetHandleSize(h)));
}

// The trailing space belongs to the type: a type is exactly four characters, and the golden bytes
// below show the space stored as its fourth byte.
constexpr uInt32 kSTR = FourCC("STR ");
constexpr uInt32 kSTRL = FourCC("STR#");
constexpr uInt32 kQXIN = FourCC("QXIN");

// Gives each test a temporary target root of its own, with the file and resource managers started
// on it. Save and Load reach the files from the host side, past the engine, while Open and Create
// go through it. A test can therefore set up or inspect one side without trusting the other.
class ResFileTest : public ::testing::Test {
protected:
    // The target root is set before anything opens a path, and the file manager is started before
    // the resource manager. Mapping is put to a known "off" so that a test sees it on only when it
    // asks for it.
    void SetUp() override {
        pl::SetTargetRoot(mRoot.Dir().c_str());
        ASSERT_EQ(FMInit(), kMgErrNone);
        RSetResMemMapping(false);
        ASSERT_EQ(RInitResourceMgr(), kMgErrNone);
        // The unique id counter outlives a file, so it is put back here. Tests that expect
        // RUniqueID to answer 128 first depend on this.
        RSetUniqueIDCounter(128);
    }
    // The resource manager goes down before the target root is taken away. Mapping is switched off
    // again because parameterised tests turn it on and the setting would otherwise carry over to
    // the next test.
    void TearDown() override {
        RFiniResourceMgr();
        RSetResMemMapping(false);
        pl::SetTargetRoot(nullptr);
    }
    // Host and Os name the same file from two sides: for "r.rsc" this is the host path of
    // "C/r.rsc" under the temporary root, and Os gives the drive path the engine is handed. A
    // subfolder needs "/" here and a backslash in Os.
    std::string Host(const std::string& name = "r.rsc") const { return mRoot.Host("C/" + name); }
    std::string Os(const std::string& name = "r.rsc") const { return "C:\\" + name; }
    // An ASSERT returns from this helper alone, so after a failed save the calling test goes on,
    // already marked as failed.
    void Save(const rf::Bytes& bytes, const std::string& name = "r.rsc") {
        ASSERT_TRUE(rf::SaveFile(Host(name), bytes));
    }
    // A missing or unreadable file comes back as empty bytes instead of stopping the test, so the
    // comparison with the expected bytes is what reports it.
    rf::Bytes Load(const std::string& name = "r.rsc") { return rf::LoadFile(Host(name)).value_or(rf::Bytes{}); }
    MgErr Open(int32 mode, MCCookie* ref, const std::string& name = "r.rsc") {
        P path(Os(name));
        return ROpenFile(path, mode, ref, nullptr, nullptr);
    }
    // The second argument, 1, lets the create replace an existing file; with 0 the same call
    // answers kMgErrExists. The creator comes before the file type in the argument list, although
    // the header stores the type first.
    void Create(const std::string& name = "r.rsc") {
        P path(Os(name));
        ASSERT_EQ(RCreateFile(path, 1, FourCC("QXFX"), FourCC("TEST"), 0666), kMgErrNone);
    }

    qxtest::TempTargetRoot mRoot;
};

// A file with three types, names, and typed contents, written by the builder.
rf::Contents Sample() {
    // Seven resources under four types, chosen for their edges: ids of QXIN are given out of order
    // and include a negative one, some entries have no name, two have no data, and one is 5000
    // bytes. Many tests rely on these exact ids, sizes and counts, so a change here reaches far
    // beyond this function.
    rf::Contents c;
    // Set to 0 explicitly, since the builder's default is another value: the golden file, built
    // without touching this field, carries 0x20 in its attribute word. Tests that read the
    // attributes back expect no stored bits from this sample.
    c.mapAttributes = 0;
    c.resources = {
        {kQXIN, 5, "Five", 0, B("five-data"), 0},
        {kQXIN, -3, std::nullopt, 0, B(""), 0},
        {kQXIN, 200, "Two hundred", 0, B(std::string(5000, 'z')), 0},
        {kSTR, 1, "Greeting", 0, rf::EncodeStr("hello"), 0},
        {kSTR, 2, std::nullopt, 0, rf::Bytes{}, 0}, // a "STR " of size 0
        {kSTRL, 7, std::nullopt, 0, rf::EncodeStrList({"one", "two", "three"}), 0},
        {FourCC("LSTL"), 9, "MixedCase", 0, rf::EncodeLStrList({"a", "bcdef"}), 0},
    };
    return c;
}

// The permission bits of a host file, or -1.
int ModeOf(const std::string& host) {
    // The mask 07777 drops the file type bits that st_mode also holds, so the result can be
    // compared directly with values such as 0640.
    struct stat st;
    return ::stat(host.c_str(), &st) == 0 ? int(st.st_mode & 07777) : -1;
}

// The names in the host folder of drive C.
std::vector<std::string> NamesIn(const std::string& folder) {
    std::vector<std::string> names;
    for (const auto& e : std::filesystem::directory_iterator(folder))
        names.push_back(e.path().filename().string());
    // The directory iterator gives names in no fixed order. Sorting makes two listings comparable
    // with ==, which is how tests show that a save left no additional file in the folder.
    std::sort(names.begin(), names.end());
    return names;
}

// ---- Golden bytes ----

TEST_F(ResFileTest, GoldenBytesOfASmallFile) {
    Create();
    MCCookie ref = 0;
    ASSERT_EQ(Open(kFMOpenReadWrite, &ref), kMgErrNone);
    const auto name = PS("ab");
    // The data is a counted string, 2 then "hi", so the record holds 3 bytes. On success the file
    // takes over the handle, which is why nothing here disposes it.
    ASSERT_EQ(RAdd(NewAZ("\x02hi"), ref, kSTR, 128, name.data()), kMgErrNone);
    // Closing is what writes the addition to disk; the bytes are loaded after this.
    ASSERT_EQ(RCloseFile(ref), kMgErrNone);
    // Written by hand from the layout: header, one padded record, the map.
    const uChar golden[] = {
        'R', 'S', 'R', 'C',  0x0D, 0x0A, 0,   3,   'T', 'E', 'S', 'T', 'Q', 'X', 'F', 'X', // magic .. creator
        0,   0,   0,   40,   0,    0,    0,   91,  0,   0,   0,   32,  0,   0,   0,   8,   // map and data
        0,   0,   0,   3,    2,    'h',  'i', 0,                                           // record
        'R', 'S', 'R', 'C',  0x0D, 0x0A, 0,   3,   'T', 'E', 'S', 'T', 'Q', 'X', 'F', 'X', // header copy
        0,   0,   0,   40,   0,    0,    0,   91,  0,   0,   0,   32,  0,   0,   0,   8,   //
        0,   0,   0,   0,    0,    0,    0,   0,                                           // reserved
        0,   0,   0,   0x20,                                                               // attributes
        0,   0,   0,   52,   0,    0,    0,   88,                                          // list offsets
        0,   0,   0,   0,    'S',  'T',  'R', ' ', 0,   0,   0,   0,   0,   0,   0,   16,  // type list
        0,   0,   0,   128,  0,    0,    0,   0,   0,   0,   0,   0,   0,   0,   0,   0,   0, 0, 0, 0, // reference
        2,   'a', 'b',                                                                                 // names
    };
    const rf::Bytes file = Load();
    // The size adds up to 131: a 32-byte header, an 8-byte record (4 for the count, 3 of data, 1
    // of padding) and a 91-byte map. The map is 52 bytes of fixed part, 16 of type list, 20 for
    // one reference and 3 for the name, which gives the list offsets 52 and 88.
    ASSERT_EQ(file.size(), sizeof golden);
    EXPECT_EQ(std::memcmp(file.data(), golden, sizeof golden), 0);

    // The independent builder writes the same bytes.
    rf::Contents c;
    // The map attributes are left at the builder's default here, unlike in Sample, because the
    // engine's file has 0x20 in that word.
    c.resources = {{kSTR, 128, "ab", 0, B("\x02hi"), 0}};
    EXPECT_EQ(rf::Write(c).bytes, file);
}

TEST_F(ResFileTest, CreatedFileIsTheEmptyHeader) {
    Create();
    const rf::Bytes file = Load();
    ASSERT_EQ(file.size(), 32u);
    EXPECT_EQ(file, rf::Write(rf::Contents{}).bytes);
    P path(Os());
    uInt32 type = 0, creator = 0;
    EXPECT_EQ(RGetFileType(path, &type, &creator), kMgErrNone);
    EXPECT_EQ(type, FourCC("TEST"));
    EXPECT_EQ(creator, FourCC("QXFX"));
    // With the replace argument 0 an existing file is an error. The file made above must still
    // open afterwards, which the next steps show.
    EXPECT_EQ(RCreateFile(path, 0, 0, 0, 0666), kMgErrExists);
    MCCookie ref = 0;
    ASSERT_EQ(Open(kFMOpenReadWrite, &ref), kMgErrNone);
    int32 n = -1;
    EXPECT_EQ(RCountTypes(ref, &n), kMgErrNone);
    EXPECT_EQ(n, 0);
    // No resource of this type exists, so the answer is simply the counter's starting value from
    // SetUp.
    EXPECT_EQ(RUniqueID(ref, kSTR), 128);
    ASSERT_EQ(RCloseFile(ref), kMgErrNone);
}

// Creating a file over an existing one leaves the old file whole under its
// name until the new one is complete: a refnum still open on the old file
// reads on, a create whose write fails leaves the old bytes and no other
// file, and the new file keeps the old one's permissions.
TEST_F(ResFileTest, CreatingOverAFileLeavesItWholeUntilTheNewOneIsComplete) {
    // With a resource larger than the reader's read-ahead, read from the
    // file itself when asked for.
    rf::Contents contents = Sample();
    // 100000 bytes of one letter, so that the data cannot already be in memory from the open and
    // the later RGet has to go to the old file.
    const std::string large(100000, 'L');
    contents.resources.push_back({kQXIN, 300, std::nullopt, 0, B(large), 0});
    const rf::Bytes old = rf::Write(contents).bytes;
    P path(Os());

    // An open refnum of the old file.
    Save(old);
    MCCookie ref = 0;
    ASSERT_EQ(Open(kFMOpenRead, &ref), kMgErrNone);
    ASSERT_EQ(RCreateFile(path, 1, FourCC("QXFX"), FourCC("TEST"), 0666), kMgErrNone);
    EXPECT_EQ(Load(), rf::Write(rf::Contents{}).bytes);
    UHandle h = nullptr;
    // The path now names the new, empty file, yet this refnum must still deliver the old contents.
    // That works because a rename replaces the name and leaves an already open file readable;
    // truncating the old file in place would break it.
    EXPECT_EQ(RGet(ref, kQXIN, 300, &h), kMgErrNone);
    EXPECT_TRUE(h && DataOf(h) == large);
    ASSERT_EQ(RCloseFile(ref), kMgErrNone);

    // A write that fails: the file-size limit lets 16 of the 32 bytes out.
    Save(old);
    // The listing is taken with the old file in place and is the reference for the rest of the
    // test: after each case the folder must hold the same names, so a temporary file left behind
    // shows up as a difference.
    const auto before = NamesIn(Host(""));
    struct rlimit was;
    ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &was), 0);
    struct rlimit small = was;
    // Lowering just the soft limit lets the process raise it again afterwards. The limit applies
    // to the whole process, so nothing else may write a file until it is restored.
    small.rlim_cur = 16;
    // By default SIGXFSZ ends the process when a write passes the limit. Ignored, the write fails
    // with an error instead, which is the case wanted here. The signal is ignored before the limit
    // drops and restored after it is lifted.
    const auto oldHandler = std::signal(SIGXFSZ, SIG_IGN);
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
    const MgErr err = RCreateFile(path, 1, FourCC("QXFX"), FourCC("TEST"), 0666);
    ::setrlimit(RLIMIT_FSIZE, &was);
    std::signal(SIGXFSZ, oldHandler);
    EXPECT_NE(err, kMgErrNone);
    EXPECT_EQ(Load(), old);
    EXPECT_EQ(NamesIn(Host("")), before);

    // Permissions: the replaced file's; a new file the usual ones.
    struct Case {
        const char* what;
        int mode; // -1: no file before
    } cases[] = {{"private", 0600}, {"group", 0640}, {"new", -1}};
    // A new file gets 0666 less the process's umask: with a umask of 022 that is 0644. The two
    // other cases set their mode with chmod, which the umask does not touch, so they must come
    // back exactly.
    const int usual = 0666 & ~int(pl::GetProcessUmask());
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Each case starts without the file; otherwise the mode left by the case before would be
        // the one the create keeps, and "new" would not be new.
        std::filesystem::remove(Host());
        if (c.mode >= 0) {
            Save(old);
            ASSERT_EQ(::chmod(Host().c_str(), mode_t(c.mode)), 0);
        }
        ASSERT_EQ(RCreateFile(path, 1, FourCC("QXFX"), FourCC("TEST"), 0666), kMgErrNone);
        EXPECT_EQ(ModeOf(Host()), c.mode >= 0 ? c.mode : usual);
        EXPECT_EQ(Load(), rf::Write(rf::Contents{}).bytes);
    }
    EXPECT_EQ(NamesIn(Host("")), before);

    // Refusals answer what a create that replaces the file answers, and
    // leave it as it was: a read-only file, one held open denying writers, a
    // folder.
    struct Refusal {
        // make brings about the condition and undo ends it, so that the next case starts from an
        // ordinary file. An ASSERT inside make leaves just that lambda, not the test.
        const char* what;
        std::function<void()> make, undo;
    };
    File holder = nullptr;
    const Refusal refusals[] = {
        {"read-only", [&] { ASSERT_EQ(::chmod(Host().c_str(), 0444), 0); },
         [&] { ASSERT_EQ(::chmod(Host().c_str(), 0644), 0); }},
        {"held", [&] { ASSERT_EQ(FMOpen(&holder, path, kFMOpenRead, kFMDenyWrite), kMgErrNone); },
         [&] { EXPECT_EQ(FMClose(holder), kMgErrNone); }},
    };
    for (const Refusal& r : refusals) {
        SCOPED_TRACE(r.what);
        Save(old);
        r.make();
        File probe = nullptr;
        // The expected code is measured, not written down: the plain replacing create is tried
        // under the same condition and RCreateFile must give the same answer. The ASSERT below it
        // matters, because a probe that succeeded would have replaced the file and proved nothing.
        const MgErr want = FCreateAlways(&probe, path, 0666, kFMOpenReadWrite, kFMDenyNone, nullptr);
        ASSERT_NE(want, kMgErrNone);
        EXPECT_EQ(RCreateFile(path, 1, FourCC("QXFX"), FourCC("TEST"), 0666), want);
        r.undo();
        EXPECT_EQ(Load(), old);
        EXPECT_EQ(NamesIn(Host("")), before);
    }
    std::filesystem::create_directories(Host("folder.rsc"));
    P folderPath(Os("folder.rsc"));
    File probe = nullptr;
    // A folder under the wanted name is asked the same way. It is then checked to be a folder
    // still, and removed so that the listing matches again.
    const MgErr wantFolder = FCreateAlways(&probe, folderPath, 0666, kFMOpenReadWrite, kFMDenyNone, nullptr);
    ASSERT_NE(wantFolder, kMgErrNone);
    EXPECT_EQ(RCreateFile(folderPath, 1, FourCC("QXFX"), FourCC("TEST"), 0666), wantFolder);
    EXPECT_TRUE(std::filesystem::is_directory(Host("folder.rsc")));
    std::filesystem::remove(Host("folder.rsc"));
    EXPECT_EQ(NamesIn(Host("")), before);

    // A path with no room for a temporary name beside it within the path
    // limit is still created, in place.
    const std::string folder(250, 'd');
    std::filesystem::create_directories(Host(folder));
    Save(old, folder + "/a.rsc");
    const std::string text = Os(folder + "\\a.rsc");
    ASSERT_EQ(text.size(), 259u);
    P longPath(text);
    ASSERT_EQ(RCreateFile(longPath, 1, FourCC("QXFX"), FourCC("TEST"), 0666), kMgErrNone);
    EXPECT_EQ(Load(folder + "/a.rsc"), rf::Write(rf::Contents{}).bytes);
    // The single name left shows both that the file was created and that no temporary file stayed
    // beside it.
    EXPECT_EQ(NamesIn(Host(folder)), std::vector<std::string>{"a.rsc"});
}

// A save that never ended (its process died between making its temporary
// file beside the resource file and renaming it) leaves a temporary file.
// The next save in the folder that succeeds, a create over a file or an
// update, removes what was left there, for that file or another, since the
// process that made it is gone; a file that only looks like one stays.
TEST_F(ResFileTest, ASuccessfulSaveRemovesTheTemporaryFileAnEndedSaveLeftForIt) {
    Save(rf::Write(Sample()).bytes);
    Save(rf::Write(Sample()).bytes, "other.rsc");
    // This name has the form of a temporary file but comes from no save. It must survive both
    // cases, so clean-up cannot go by the name's pattern alone.
    qxtest::WriteFile(Host("~12345678.tmp"), "not a save's");
    // A save that dies after writing a part of its temporary file, in a
    // process of its own; the name it left.
    auto leftBy = [&](const std::string& name) {
        // The name of the temporary file is not known to the parent, so it is found as the one
        // entry that the folder gained while the child ran.
        const auto before = NamesIn(Host(""));
        // A real second process is needed, since what is left behind counts as abandoned when its
        // maker has ended. The child calls just what it needs and leaves through _exit, which runs
        // no destructors or exit handlers that could tidy up the file or report test results
        // twice.
        const pid_t child = ::fork();
        if (child == 0) {
            P path(Os(name));
            File f = nullptr;
            Path temp = nullptr;
            if (FCreateBeside(path, &f, &temp) == kMgErrNone) {
                int32 put = 0;
                FMWrite(f, 4, &put, reinterpret_cast<const uChar*>("RSRC"));
            }
            ::_exit(0); // no rename, no clean-up
        }
        int status = 0;
        // Waiting does more than order the steps: it also reaps the child, so its process id is
        // truly gone before the next save looks. EXPECT is used here because the lambda returns a
        // string and an ASSERT needs a void function.
        EXPECT_EQ(::waitpid(child, &status, 0), child);
        std::vector<std::string> added;
        for (const std::string& n : NamesIn(Host("")))
            if (std::find(before.begin(), before.end(), n) == before.end()) added.push_back(n);
        EXPECT_EQ(added.size(), 1u);
        return added.empty() ? std::string() : added[0];
    };
    struct Case {
        const char* what;
        std::function<void()> save;
    };
    const Case cases[] = {
        {"a create over the file", [&] { Create(); }},
        {"an update of the file opened by its path",
         [&] {
             MCCookie ref = 0;
             ASSERT_EQ(Open(kFMOpenReadWrite, &ref), kMgErrNone);
             const auto name = PS("new");
             ASSERT_EQ(RAdd(NewAZ("fresh"), ref, kSTR, 900, name.data()), kMgErrNone);
             ASSERT_EQ(RCloseFile(ref), kMgErrNone);
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string mine = leftBy("r.rsc");
        // The second leftover belongs to a file that the save does not touch. Its removal shows
        // that the clean-up covers the folder and not just the file being saved.
        const std::string others = leftBy("other.rsc");
        ASSERT_FALSE(mine.empty());
        ASSERT_FALSE(others.empty());
        ASSERT_EQ(mine.front(), '~');
        // The first case empties r.rsc, and the second then adds its resource to that empty file.
        // Both go through a save that completes, which is the point at which leftovers are
        // removed.
        c.save();
        const auto names = NamesIn(Host(""));
        EXPECT_EQ(std::count(names.begin(), names.end(), mine), 0);
        EXPECT_EQ(std::count(names.begin(), names.end(), others), 0);
        EXPECT_EQ(std::count(names.begin(), names.end(), "~12345678.tmp"), 1);
    }
}

// An update of a file opened by its path leaves the old file whole until the
// new one is complete: an update whose writes fail leaves the old bytes, no
// other file, and the refnum with its changes still to write; once writes
// go through, the refnum reads every resource from the new file and updates
// again. The file keeps its permissions.
TEST_F(ResFileTest, AnUpdateLeavesTheOldFileWholeUntilTheNewOneIsComplete) {
    rf::Contents contents = Sample();
    const std::string large(100000, 'L');
    contents.resources.push_back({kQXIN, 300, std::nullopt, 0, B(large), 0});
    const rf::Bytes old = rf::Write(contents).bytes;
    Save(old);
    ASSERT_EQ(::chmod(Host().c_str(), 0640), 0);
    const auto before = NamesIn(Host(""));
    MCCookie ref = 0;
    ASSERT_EQ(Open(kFMOpenReadWrite, &ref), kMgErrNone);
    const std::string added(50000, 'A');
    ASSERT_EQ(RAdd(NewAZ(added), ref, FourCC("ZZZZ"), 1, nullptr), kMgErrNone);

    // Room for a little more than the old file: the new record does not fit.
    struct rlimit was;
    ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &was), 0);
    struct rlimit small = was;
    // The old file is already over 105000 bytes and 1000 more are allowed, so the 50000-byte
    // addition cannot fit. The failure thus comes part of the way through the writing and not at
    // its first byte.
    small.rlim_cur = old.size() + 1000;
    const auto oldHandler = std::signal(SIGXFSZ, SIG_IGN);
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
    const MgErr err = RUpdateFile(ref);
    ::setrlimit(RLIMIT_FSIZE, &was);
    std::signal(SIGXFSZ, oldHandler);
    EXPECT_NE(err, kMgErrNone);
    EXPECT_EQ(Load(), old);
    EXPECT_EQ(NamesIn(Host("")), before);
    int32 attrs = 0;
    EXPECT_EQ(RGetFileAttrs(ref, &attrs), kMgErrNone);
    // The changed bit must survive the failure. It is what tells that there is still something to
    // write, and the retry below depends on it.
    EXPECT_NE(attrs & kResMapChanged, 0);

    // The same refnum tries again with the limit lifted and without adding the resource a second
    // time: the pending change was kept in memory.
    ASSERT_EQ(RUpdateFile(ref), kMgErrNone);
    EXPECT_EQ(ModeOf(Host()), 0640);
    EXPECT_EQ(NamesIn(Host("")), before);
    UHandle h = nullptr;
    // This resource was not loaded before the update, so the read has to use the new file and the
    // offsets that the update gave it.
    ASSERT_EQ(RGet(ref, kQXIN, 300, &h), kMgErrNone);
    EXPECT_EQ(DataOf(h), large);
    ASSERT_EQ(RGet(ref, kSTR, 1, &h), kMgErrNone);
    EXPECT_EQ(DataOf(h), std::string("\x05hello"));
    // A second change after the save shows that the refnum is still usable for writing; the close
    // below is what stores it.
    ASSERT_EQ(RAdd(NewAZ("more"), ref, FourCC("ZZZZ"), 2, nullptr), kMgErrNone);
    ASSERT_EQ(RCloseFile(ref), kMgErrNone);
    EXPECT_EQ(ModeOf(Host()), 0640);
    EXPECT_EQ(NamesIn(Host("")), before);
    // What the independent reader finds: every resource, old and new.
    const rf::ReadResult r = rf::Read(Load());
    ASSERT_TRUE(r.ok()) << r.message;
    rf::Contents want = contents;
    want.resources.push_back({FourCC("ZZZZ"), 1, std::nullopt, 0, B(added), 0});
    want.resources.push_back({FourCC("ZZZZ"), 2, std::nullopt, 0, B("more"), 0});
    // Both sides are keyed by type and id, so the comparison does not depend on the order in which
    // the reader lists them. Names are left out of it.
    std::map<std::pair<uInt32, int32>, rf::Bytes> found, wanted;
    for (const auto& e : r.contents.resources)
        found[{e.type, e.id}] = e.data;
    for (const auto& e : want.resources)
        wanted[{e.type, e.id}] = e.data;
    EXPECT_EQ(found, wanted);
}

TEST_F(ResFileTest, RecordsUpToTheSingleWriteLimitAndBeyond) {
    // A record starts with a 4-byte count: 4092 bytes of data make 4096 in all, and 4093 go one
    // over. The sizes 0 and 1 cover a record with no data and one that needs padding. Create
    // empties the file again for each round.
    for (int size : {4092, 4093, 0, 1}) {
        Create();
        MCCookie ref = 0;
        ASSERT_EQ(Open(kFMOpenReadWrite, &ref), kMgErrNone);
        const std::string data(size_t(size), 'q');
        ASSERT_EQ(RAdd(NewAZ(data), ref, kQXIN, 1, nullptr), kMgErrNone);
        ASSERT_EQ(RCloseFile(ref), kMgErrNone);
        rf::Contents c;
        c.resources = {{kQXIN, 1, std::nullopt, 0, B(data), 0}};
        EXPECT_EQ(Load(), rf::Write(c).bytes) << size;
    }
}

// ---- Builder-written files read by the engine ----

class ResFileReadTest : public ResFileTest, public ::testing::WithParamInterface<bool> {};

TEST_P(ResFileReadTest, BuilderFileReadsBack) {
    RSetResMemMapping(GetParam());
    const rf::Contents c = Sample();
    Save(rf::Write(c).bytes);
    MCCookie ref = 0;
    uInt32 type = 0, creator = 0;
    {
        // The path goes out of scope before the refnum is used, so the open file cannot depend on
        // the caller keeping it.
        P path(Os());
        ASSERT_EQ(ROpenFile(path, kFMOpenRead, &ref, &type, &creator), kMgErrNone);
    }
    EXPECT_EQ(type, c.fileType);
    EXPECT_EQ(creator, c.creator);
    // The expectation is read back from the built bytes because the map's order differs from the
    // order in Sample: QXIN ids are listed there as 5, -3, 200 and come back as -3, 5, 200.
    const rf::ReadResult expect = rf::Read(rf::Write(c).bytes);
    ASSERT_TRUE(expect.ok());
    int32 nTypes = 0;
    ASSERT_EQ(RCountTypes(ref, &nTypes), kMgErrNone);
    // k runs on across the types, matching the engine's nested type and index order against the
    // reader's flat list. The indexes of types and resources start at 1. If the engine listed too
    // many, at(k) would throw; too few are caught by the count after the loops.
    size_t k = 0;
    for (int32 t = 1; t <= nTypes; t++) {
        uInt32 tt = 0;
        ASSERT_EQ(RGetIndType(ref, &tt, t), kMgErrNone);
        int32 n = 0;
        ASSERT_EQ(RCount(ref, tt, &n), kMgErrNone);
        for (int32 i = 1; i <= n; i++, k++) {
            const rf::Resource& want = expect.contents.resources.at(k);
            UHandle h = nullptr;
            ASSERT_EQ(RGetInd(ref, tt, i, &h), kMgErrNone);
            EXPECT_EQ(DataOf(h), std::string(want.data.begin(), want.data.end()));
            int32 id = 0;
            uInt32 gotType = 0;
            // 256 bytes fit the longest counted name: one length byte and up to 255 characters.
            uChar name[256];
            ASSERT_EQ(RGetInfo(h, &id, &gotType, name), kMgErrNone);
            EXPECT_EQ(id, want.id);
            EXPECT_EQ(gotType, want.type);
            EXPECT_EQ(FromPS(name), want.name.value_or(""));
            // Starts at a value that no resource size can have, so a call that returned success
            // without storing anything would be noticed.
            int32 size = -2;
            EXPECT_EQ(RSize(h, &size), kMgErrNone);
            EXPECT_EQ(size, int32(want.data.size()));
        }
    }
    EXPECT_EQ(k, c.resources.size());

    // Typed contents.
    uChar buf[256];
    EXPECT_EQ(RCopyString(ref, 1, buf), kMgErrNone);
    EXPECT_EQ(FromPS(buf), "hello");
    EXPECT_EQ(RCopyString(ref, 2, buf), kMgErrNoMatch); // size 0: no length byte
    EXPECT_EQ(buf[0], 0);
    EXPECT_EQ(RGetIndString(ref, buf, 7, 3), kMgErrNone);
    EXPECT_EQ(FromPS(buf), "three");
    // String indexes start at 1, so 0 is out of range just like 4 in a list of three. A failed
    // call also leaves an empty string in the buffer, and not the "three" from the call before.
    EXPECT_EQ(RGetIndString(ref, buf, 7, 0), kMgErrNoMatch);
    EXPECT_EQ(buf[0], 0);
    EXPECT_EQ(RGetIndString(ref, buf, 7, 4), kMgErrNoMatch);
    LStrHandle ls = nullptr;
    EXPECT_EQ(RGetIndLStr(ref, &ls, FourCC("LSTL"), 9, 2), kMgErrNone);
    ASSERT_NE(ls, nullptr);
    EXPECT_EQ((*ls)->cnt, 5);
    EXPECT_EQ(std::memcmp((*ls)->str, "bcdef", 5), 0);
    // The string comes in a handle of its own, separate from the resource, and the caller disposes
    // it. On failure the pointer is set to null, as the next call shows, so there is nothing to
    // dispose then.
    AZDisposeHandle(reinterpret_cast<UHandle>(ls));
    EXPECT_EQ(RGetIndLStr(ref, &ls, FourCC("LSTL"), 9, 3), kMgErrNoMatch);
    EXPECT_EQ(ls, nullptr);

    // Lookups by name ignore case; the same handle comes back each time.
    UHandle h1 = nullptr, h2 = nullptr;
    const auto upper = PS("MIXEDCASE");
    EXPECT_EQ(RGetNamed(ref, FourCC("LSTL"), upper.data(), &h1), kMgErrNone);
    EXPECT_EQ(RGet(ref, FourCC("LSTL"), 9, &h2), kMgErrNone);
    EXPECT_EQ(h1, h2);
    EXPECT_EQ(RGet(ref, kSTR, 99, &h1), kMgErrNoMatch);
    EXPECT_EQ(h1, nullptr);

    // Read-only: changes are refused; a refused handle stays the caller's.
    UHandle refused = NewAZ("x");
    EXPECT_EQ(RAdd(refused, ref, kSTR, 50, nullptr), kMgErrNoPerm);
    // A successful dispose shows that the refused RAdd neither took the handle over nor freed it.
    EXPECT_EQ(AZDisposeHandle(refused), kMgErrNone);
    EXPECT_EQ(RSetFileAttrs(ref, 0), kMgErrNoPerm);
    EXPECT_EQ(RChanged(h2), kMgErrNoPerm);
    int32 attrs = 0;
    EXPECT_EQ(RGetFileAttrs(ref, &attrs), kMgErrNone);
    // The sample stores attributes of 0, so the read-only bit seen here comes from the way the
    // file was opened and not from its bytes.
    EXPECT_EQ(attrs, kResMapReadOnly);
    ASSERT_EQ(RCloseFile(ref), kMgErrNone);
    EXPECT_EQ(RCountTypes(ref, &nTypes), kMgErrNotResFile);
}

TEST_P(ResFileReadTest, AppendedBlockIsFoundReadOnlyOnly) {
    RSetResMemMapping(GetParam());
    rf::WriteOptions opt;
    // With 777 foreign bytes in front, the file does not start with the header, and the odd number
    // keeps the block off any even alignment. Opening for writing must be refused even though
    // reading works.
    opt.appendTo = rf::Bytes(777, 0xEE);
    Save(rf::Write(Sample(), opt).bytes);
    MCCookie ref = 0;
    ASSERT_EQ(Open(kFMOpenRead, &ref), kMgErrNone);
    uChar buf[256];
    EXPECT_EQ(RCopyString(ref, 1, buf), kMgErrNone);
    EXPECT_EQ(FromPS(buf), "hello");
    ASSERT_EQ(RCloseFile(ref), kMgErrNone);
    EXPECT_EQ(Open(kFMOpenReadWrite, &ref), kMgErrNotResFile);
}

INSTANTIATE_TEST_SUITE_P(Mapping, ResFileReadTest, ::testing::Values(false, true));

TEST_F(ResFileTest, MemoryImageAndFileImage) {
    const rf::Bytes bytes = rf::Write(Sample()).bytes;
    UHandle image = AZNewHandle(int32(bytes.size()));
    std::memcpy(*image, bytes.data(), bytes.size());
    MCCookie ref = 0;
    // The file now reads from the handle and, since the open succeeded, owns it: the close at the
    // end disposes it, so the test must not.
    ASSERT_EQ(ROpenFileFDOrMem(nullptr, kFMOpenRead, &ref, nullptr, nullptr, image, ZoneHandle::kAZ), kMgErrNone);
    uChar buf[256];
    EXPECT_EQ(RGetIndString(ref, buf, 7, 1), kMgErrNone);
    EXPECT_EQ(FromPS(buf), "one");
    // The whole image needs every resource loaded.
    QXResFile* file = static_cast<QXResFile*>(RLookupFile(ref, true));
    ZoneHandle out;
    // At this point just the string list has been loaded, so building the image is refused. The
    // loops below load the rest through RGetInd, and the same call then succeeds.
    EXPECT_EQ(file->RGetFileImage(&out), kMgErrArg);
    int32 nTypes = 0;
    RCountTypes(ref, &nTypes);
    for (int32 t = 1; t <= nTypes; t++) {
        uInt32 tt;
        int32 n;
        RGetIndType(ref, &tt, t);
        RCount(ref, tt, &n);
        for (int32 i = 1; i <= n; i++) {
            UHandle h;
            ASSERT_EQ(RGetInd(ref, tt, i, &h), kMgErrNone);
        }
    }
    ASSERT_EQ(file->RGetFileImage(&out), kMgErrNone);
    // The image is copied out first because Dispose frees the zone handle that holds it.
    const rf::Bytes img(out.ConstData(), out.ConstData() + out.Size());
    out.Dispose();
    const rf::ReadResult r = rf::Read(img);
    ASSERT_TRUE(r.ok()) << r.message;
    rf::ReadResult want = rf::Read(bytes);
    want.contents.mapAttributes = kResMapReadOnly; // the image carries the in-memory word
    EXPECT_EQ(r.contents, want.contents);
    // The live map still describes the image it was read from.
    EXPECT_EQ(RGetIndString(ref, buf, 7, 2), kMgErrNone);
    EXPECT_EQ(RCloseFile(ref), kMgErrNone); // disposes the image
}

// ---- Corruption ----

struct Corruption {
    // One row damages one aspect of a good file. The layout gives the position of each field in
    // the undamaged bytes, so a row names the field and needs no offset of its own. Rows that pass
    // the open but damage a record say in getErr what the read must answer.
    const char* what;
    void (*apply)(rf::Bytes& b, const rf::Layout& l);
    MgErr openErr;             // from ROpenFile (read-only)
    MgErr getErr = kMgErrNone; // from RGet of QXIN 5 when the open succeeds
};

// Three stages show in the expected codes: a bad header, a bad map, and a bad record found when it
// is read. Limits are hit closely where possible: map size 51 is one less than the 52-byte fixed
// part, and a record count of 0x7FFFFFFF overflows a signed 32-bit sum as soon as the 4 count
// bytes are added.
const Corruption kCorruptions[] = {
    {"20 bytes", [](rf::Bytes& b, const rf::Layout&) { b.resize(20); }, kMgErrEOF},
    {"magic", [](rf::Bytes& b, const rf::Layout& l) { b[l.header.magic] = 'X'; }, kMgErrNotResFile},
    {"version 1", [](rf::Bytes& b, const rf::Layout& l) { rf::PutBE16(b, l.header.version, 1); }, kMgErrNotResFile},
    {"version -3", [](rf::Bytes& b, const rf::Layout& l) { rf::PutBE16(b, l.header.version, 0xFFFD); },
     kMgErrNotResFile},
    {"no CR LF", [](rf::Bytes& b, const rf::Layout& l) { b[l.header.lineEnd] = 'x'; }, kMgErrNotResFile},
    {"version 2, any line end",
     [](rf::Bytes& b, const rf::Layout& l) {
         // The map begins with a copy of the header, and a copy that differs is refused, as the
         // row "copy file type" shows. Both are changed alike here so that the version itself is
         // what gets judged. Version 2 opens without the CR LF that version 3 must have.
         rf::PutBE16(b, l.header.version, 2);
         b[l.header.lineEnd] = 'x';
         rf::PutBE16(b, l.map->header.version, 2);
         b[l.map->header.lineEnd] = 'x';
     },
     kMgErrNone},
    {"version 7",
     [](rf::Bytes& b, const rf::Layout& l) {
         // Changed in the header and in its copy, so that the two still agree. A version above 3
         // is accepted.
         rf::PutBE16(b, l.header.version, 7);
         rf::PutBE16(b, l.map->header.version, 7);
     },
     kMgErrNone},
    {"map size 51", [](rf::Bytes& b, const rf::Layout& l) { rf::PutBE32(b, l.header.mapSize, 51); }, kMgErrIO},
    {"map at the end", [](rf::Bytes& b, const rf::Layout& l) { rf::PutBE32(b, l.header.mapOffset, uInt32(b.size())); },
     kMgErrNotResFile}, // the seek succeeds, the read comes short
    {"map past end",
     [](rf::Bytes& b, const rf::Layout& l) { rf::PutBE32(b, l.header.mapOffset, uInt32(b.size() + 1)); },
     kMgErrEOF}, // the seek fails
    {"map far past end", [](rf::Bytes& b, const rf::Layout& l) { rf::PutBE32(b, l.header.mapOffset, 0xFFFFFF00); },
     kMgErrEOF},
    {"map size huge", [](rf::Bytes& b, const rf::Layout& l) { rf::PutBE32(b, l.header.mapSize, 0xFFFFFFF0); },
     kMgErrNotResFile},
    {"file cut short in the map", [](rf::Bytes& b, const rf::Layout&) { b.resize(b.size() - 10); }, kMgErrNotResFile},
    {"data past end", [](rf::Bytes& b, const rf::Layout& l) { rf::PutBE32(b, l.header.dataSize, 0x7FFFFFFF); },
     kMgErrIO},
    {"copy data size past end",
     [](rf::Bytes& b, const rf::Layout& l) { rf::PutBE32(b, l.map->header.dataSize, 0xFFFFFFF0); }, kMgErrIO},
    {"copy file type", [](rf::Bytes& b, const rf::Layout& l) { b[l.map->header.fileType] ^= 1; }, kMgErrIO},
    {"type list past map",
     [](rf::Bytes& b, const rf::Layout& l) { rf::PutBE32(b, l.map->typeListOffset, uInt32(l.map->size + 1)); },
     kMgErrIO},
    {"type list inside fixed part", [](rf::Bytes& b, const rf::Layout& l) { rf::PutBE32(b, l.map->typeListOffset, 8); },
     kMgErrIO},
    {"name list past map",
     [](rf::Bytes& b, const rf::Layout& l) { rf::PutBE32(b, l.map->nameListOffset, uInt32(l.map->size + 1)); },
     kMgErrIO},
    {"name list over the references",
     [](rf::Bytes& b, const rf::Layout& l) { rf::PutBE32(b, l.map->nameListOffset, 60); }, kMgErrIO},
    {"type count -1", [](rf::Bytes& b, const rf::Layout& l) { rf::PutBE32(b, *l.map->typeCount, 0xFFFFFFFF); },
     kMgErrIO},
    {"type count huge", [](rf::Bytes& b, const rf::Layout& l) { rf::PutBE32(b, *l.map->typeCount, 0x10000000); },
     kMgErrIO},
    {"ref count -1",
     [](rf::Bytes& b, const rf::Layout& l) { rf::PutBE32(b, l.map->types[0].countMinusOne, 0xFFFFFFFF); }, kMgErrIO},
    {"ref count huge",
     [](rf::Bytes& b, const rf::Layout& l) { rf::PutBE32(b, l.map->types[0].countMinusOne, 0x0FFFFFFF); }, kMgErrIO},
    {"ref list offset overlaps",
     [](rf::Bytes& b, const rf::Layout& l) {
         // Gives the second type the reference list of the first, so two types would claim the
         // same references.
         rf::PutBE32(b, l.map->types[1].refListOffset, rf::GetBE32(b, l.map->types[0].refListOffset));
     },
     kMgErrIO},
    {"ref list offset negative",
     [](rf::Bytes& b, const rf::Layout& l) { rf::PutBE32(b, l.map->types[0].refListOffset, 0x80000000); }, kMgErrIO},
    {"duplicate type",
     [](rf::Bytes& b, const rf::Layout& l) {
         // Copies the first type's code over the second, so that a look-up by type would have two
         // candidates.
         rf::PutFcc(b, l.map->types[1].type, rf::GetFcc(b, l.map->types[0].type));
     },
     kMgErrIO},
    {"ids out of order", [](rf::Bytes& b, const rf::Layout& l) { rf::PutBE32(b, l.map->refs[0].id, 1000); }, kMgErrIO},
    {"name offset past map",
     [](rf::Bytes& b, const rf::Layout& l) { rf::PutBE32(b, l.map->refs[1].nameOffset, 0x7FFFFF00); }, kMgErrIO},
    {"name offset -2", [](rf::Bytes& b, const rf::Layout& l) { rf::PutBE32(b, l.map->refs[1].nameOffset, 0xFFFFFFFE); },
     kMgErrIO},
    {"name length past map", [](rf::Bytes& b, const rf::Layout& l) { b[*l.map->refs.back().name] = 255; }, kMgErrIO},
    {"names overlapping",
     [](rf::Bytes& b, const rf::Layout& l) {
         // Name offsets count from the start of the name list. The reference of QXIN 200 is
         // pointed one byte into the name "Five", so its length byte would be the letter F.
         const size_t at = *l.map->refs[1].name;
         rf::PutBE32(b, l.map->refs[2].nameOffset, uInt32(at + 1 - l.map->nameList));
     },
     kMgErrIO},
    {"record offset near end",
     [](rf::Bytes& b, const rf::Layout& l) { rf::PutBE32(b, l.map->refs[1].dataOffset, uInt32(l.dataSize - 3)); },
     kMgErrNone, kMgErrEOF},
    {"record offset huge",
     [](rf::Bytes& b, const rf::Layout& l) { rf::PutBE32(b, l.map->refs[1].dataOffset, 0xFFFFFFFE); }, kMgErrNone,
     kMgErrEOF},
    {"record count negative",
     [](rf::Bytes& b, const rf::Layout& l) { rf::PutBE32(b, l.map->refs[1].record, 0xFFFFFFFF); }, kMgErrNone,
     kMgErrEOF},
    {"record count past block",
     [](rf::Bytes& b, const rf::Layout& l) { rf::PutBE32(b, l.map->refs[1].record, uInt32(l.dataSize)); }, kMgErrNone,
     kMgErrEOF},
    {"record count wraps", [](rf::Bytes& b, const rf::Layout& l) { rf::PutBE32(b, l.map->refs[1].record, 0x7FFFFFFF); },
     kMgErrNone, kMgErrEOF},
};

// The parameter is the row's index in the table and whether mapping is on.
class ResFileCorruptTest : public ResFileTest, public ::testing::WithParamInterface<std::tuple<size_t, bool>> {};

TEST_P(ResFileCorruptTest, ErrorCodeNeverACrash) {
    const Corruption& c = kCorruptions[std::get<0>(GetParam())];
    RSetResMemMapping(std::get<1>(GetParam()));
    const rf::Image img = rf::Write(Sample());
    ASSERT_TRUE(img.layout.map.has_value());
    // Rows that damage a record or name use refs[1] and expect the damage to show at QXIN 5.
    // Should the sample or the map order change, this stops the test instead of letting the rows
    // hit another resource.
    ASSERT_EQ(rf::GetBE32(img.bytes, img.layout.map->refs[1].id), 5u); // QXIN -3, 5, 200 come first
    rf::Bytes bytes = img.bytes;
    c.apply(bytes, img.layout);
    Save(bytes);
    MCCookie ref = 0;
    EXPECT_EQ(Open(kFMOpenRead, &ref), c.openErr) << c.what;
    // For rows whose open must fail, the refnum stays 0 and there is nothing more to check. For
    // the others the close must succeed even after a failed read.
    if (ref) {
        UHandle h = nullptr;
        EXPECT_EQ(RGet(ref, kQXIN, 5, &h), c.getErr) << c.what;
        EXPECT_EQ(RCloseFile(ref), kMgErrNone);
    }
}

// The range is taken from the size of the table, so a new row is picked up by itself and runs with
// mapping off and on.
INSTANTIATE_TEST_SUITE_P(Table, ResFileCorruptTest,
                         ::testing::Combine(::testing::Range<size_t>(0, std::size(kCorruptions)), ::testing::Bool()));

TEST_F(ResFileTest, TypedContentsBoundedByTheResourceSize) {
    rf::Contents c;
    rf::Bytes strl = {0, 5, 3, 'a', 'b', 'c'}; // says 5 strings, holds 1
    // Says 2 strings. The second has length 200 with a single byte behind it, so the list is good
    // for index 1 and must be refused at index 2.
    rf::Bytes strl2 = {0, 2, 3, 'a', 'b', 'c', 200, 'x'};
    // A count of 3, then "q" with length 1, then a length of 0x7FFFFFF0 with no data. Index 3 has
    // to be refused too, because reaching it means stepping over the second string.
    rf::Bytes lstl = {0, 0, 0, 3, 0, 0, 0, 1, 'q', 0, 0, 0, 0x7F, 0xFF, 0xFF, 0xF0};
    c.resources = {{kSTRL, 1, std::nullopt, 0, strl, 0},
                   {kSTRL, 2, std::nullopt, 0, strl2, 0},
                   {kSTRL, 3, std::nullopt, 0, {0x80, 0}, 0},
                   {kSTRL, 4, std::nullopt, 0, {7}, 0},
                   {FourCC("LSTL"), 1, std::nullopt, 0, lstl, 0},
                   {FourCC("PATH"), 1, std::nullopt, 0, B("PTH0\x7f\xff\xff\xff"), 0}};
    Save(rf::Write(c).bytes);
    MCCookie ref = 0;
    ASSERT_EQ(Open(kFMOpenRead, &ref), kMgErrNone);
    uChar buf[256];
    EXPECT_EQ(RGetIndString(ref, buf, 1, 1), kMgErrNone);
    // The count of 5 allows index 2, but the six bytes of the resource end after the first string.
    // The size of the resource decides, not its own count.
    EXPECT_EQ(RGetIndString(ref, buf, 1, 2), kMgErrNoMatch);
    EXPECT_EQ(RGetIndString(ref, buf, 2, 2), kMgErrNoMatch); // length 200 past the end
    EXPECT_EQ(RGetIndString(ref, buf, 3, 1), kMgErrNoMatch); // negative count
    EXPECT_EQ(RGetIndString(ref, buf, 4, 1), kMgErrNoMatch); // no room for a count
    LStrHandle ls = nullptr;
    EXPECT_EQ(RGetIndLStr(ref, &ls, FourCC("LSTL"), 1, 1), kMgErrNone);
    AZDisposeHandle(reinterpret_cast<UHandle>(ls));
    EXPECT_EQ(RGetIndLStr(ref, &ls, FourCC("LSTL"), 1, 2), kMgErrNoMatch);
    EXPECT_EQ(RGetIndLStr(ref, &ls, FourCC("LSTL"), 1, 3), kMgErrNoMatch);
    EXPECT_EQ(RGetIndLStr(ref, nullptr, FourCC("LSTL"), 1, 1), kMgErrArg);
    Path p = nullptr;
    // The flattened path gives a length of 0x7FFFFFFF with nothing behind it. The exact code is
    // left open; what counts is an error and a null path.
    EXPECT_NE(RGetPath(ref, FourCC("PATH"), 1, &p), kMgErrNone);
    EXPECT_EQ(p, nullptr);
    ASSERT_EQ(RCloseFile(ref), kMgErrNone);
}

TEST_F(ResFileTest, FailedUpdateLeavesFileUntouchedAndOpen) {
    const rf::Image img = rf::Write(Sample());
    rf::Bytes bytes = img.bytes;
    rf::PutBE32(bytes, img.layout.map->refs[5].record, 0x7FFFFFF0); // a record past the block
    Save(bytes);
    // The test holds the file object itself and not a refnum, because it must look at the object
    // after a failed close and then delete it.
    QXResFile* file = nullptr;
    {
        P path(Os());
        ASSERT_EQ(ResFileFactory::OpenByPath(path, kFMOpenReadWrite, &file, nullptr, nullptr), kMgErrNone);
    }
    ASSERT_EQ(file->RAddBytes("new", 3, FourCC("ZZZZ"), 1, nullptr), kMgErrNone);
    // Closing first saves, and the save reads the old records: the one with the count 0x7FFFFFF0
    // runs past the block and gives the end-of-file code. The close is then abandoned, leaving the
    // object open with its changes.
    EXPECT_EQ(file->Close(), kMgErrEOF);
    EXPECT_TRUE(file->IsOpen());
    int32 n = 0;
    EXPECT_EQ(file->RCountTypes(&n), kMgErrNone);
    // The four types of the sample and the added ZZZZ: the change is still held in memory.
    EXPECT_EQ(n, 5);
    EXPECT_EQ(Load(), bytes); // checked before the first write
    delete file;              // drops the changes
    EXPECT_EQ(Load(), bytes);
}

TEST_F(ResFileTest, AppResFileOfAProgramWithoutResources) {
    // The running program (this test) has no resource block appended: an
    // error, nothing opened. A given path is opened like ROpenFile.
    MCCookie ref = 1;
    EXPECT_NE(ROpenAppResFile(nullptr, kFMOpenRead, &ref), kMgErrNone);
    EXPECT_EQ(ref, 0u);
    EXPECT_EQ(ROpenAppResFile(nullptr, kFMOpenRead, nullptr), kMgErrArg);
    rf::WriteOptions opt;
    opt.appendTo = rf::Bytes(100, 0x90);
    Save(rf::Write(Sample(), opt).bytes, "app.exe");
    P path(Os("app.exe"));
    ASSERT_EQ(ROpenAppResFile(path, kFMOpenRead, &ref), kMgErrNone);
    uChar buf[256];
    EXPECT_EQ(RGetIndString(ref, buf, 7, 2), kMgErrNone);
    EXPECT_EQ(FromPS(buf), "two");
    ASSERT_EQ(RCloseFile(ref), kMgErrNone);
}

TEST_F(ResFileTest, PathResourceRoundTrip) {
    Create();
    MCCookie ref = 0;
    ASSERT_EQ(Open(kFMOpenReadWrite, &ref), kMgErrNone);
    P path("C:\\dir\\sub\\file.vi");
    // Called without a buffer, FFlattenPath answers the size needed. The second call fills the
    // handle of exactly that size and must give the same number.
    const int32 n = FFlattenPath(path, nullptr);
    UHandle h = AZNewHandle(n);
    ASSERT_EQ(FFlattenPath(path, *h), n);
    ASSERT_EQ(RAdd(h, ref, FourCC("PATH"), 3, nullptr), kMgErrNone);
    ASSERT_EQ(RCloseFile(ref), kMgErrNone);
    ASSERT_EQ(Open(kFMOpenRead, &ref), kMgErrNone);
    Path back = nullptr;
    ASSERT_EQ(RGetPath(ref, FourCC("PATH"), 3, &back), kMgErrNone);
    ASSERT_NE(back, nullptr);
    EXPECT_EQ(FPathCmp(back, path), 0);
    // RGetPath builds a new path that the caller disposes. When it fails it leaves null, as the
    // next two checks show for a missing id.
    FDisposePath(back);
    EXPECT_EQ(RGetPath(ref, FourCC("PATH"), 4, &back), kMgErrNoMatch);
    EXPECT_EQ(back, nullptr);
    // An unknown refnum gives "no match" here and not the "not a resource file" answer of calls
    // such as RCountTypes.
    EXPECT_EQ(RGetPath(99, FourCC("PATH"), 3, &back), kMgErrNoMatch);
    ASSERT_EQ(RCloseFile(ref), kMgErrNone);
}

TEST_F(ResFileTest, MutationLoopNeverCrashes) {
    const rf::Bytes valid = rf::Write(Sample()).bytes;
    // The seed is fixed, and the generator's sequence is laid down by the C++ standard, so a
    // failing iteration can be run again.
    std::mt19937 rng(12345);
    int opened = 0;
    for (int iter = 0; iter < 400; iter++) {
        rf::Bytes b = valid;
        const int flips = 1 + int(rng() % 4);
        for (int f = 0; f < flips; f++) {
            const size_t at = rng() % b.size();
            // About one time in three the byte is replaced by a random one, otherwise a single bit
            // is flipped. Single bits keep many files nearly valid, so that they pass the open and
            // reach the reading code.
            b[at] = rng() % 3 == 0 ? uChar(rng()) : uChar(b[at] ^ (1u << (rng() % 8)));
        }
        Save(b);
        // Odd iterations run with mapping on, even ones with it off.
        RSetResMemMapping(iter % 2 == 1);
        MCCookie ref = 0;
        // A refusal is a good result here, whatever its code. The count of opened files, checked
        // at the end, makes sure that the loop did not just test refusals.
        if (Open(kFMOpenRead, &ref) != kMgErrNone) continue;
        opened++;
        int32 nTypes = 0;
        RCountTypes(ref, &nTypes);
        for (int32 t = 1; t <= nTypes; t++) {
            uInt32 tt = 0;
            int32 n = 0;
            RGetIndType(ref, &tt, t);
            RCount(ref, tt, &n);
            for (int32 i = 1; i <= n; i++) {
                UHandle h = nullptr;
                if (RGetInd(ref, tt, i, &h) == kMgErrNone) {
                    int32 id = 0;
                    uChar name[256];
                    EXPECT_EQ(RGetInfo(h, &id, nullptr, name), kMgErrNone);
                    uChar buf[256];
                    // The typed reads are tried on any id found, whatever its type, so contents
                    // are often read as something they are not. The results are ignored; the calls
                    // just have to return.
                    RCopyString(ref, id, buf);
                    RGetIndString(ref, buf, id, 2);
                    LStrHandle ls = nullptr;
                    if (RGetIndLStr(ref, &ls, tt, id, 2) == kMgErrNone) AZDisposeHandle(reinterpret_cast<UHandle>(ls));
                }
            }
        }
        EXPECT_EQ(RCloseFile(ref), kMgErrNone);
    }
    EXPECT_GT(opened, 0);
}

TEST_F(ResFileTest, MutatedFilesSurviveEditsAndUpdates) {
    // Maps that pass the checks but were not written here (shared names,
    // odd name lists, moved records) are edited and written back; every
    // result is either an error code or a file the strict reader accepts.
    const rf::Bytes valid = rf::Write(Sample()).bytes;
    std::mt19937 rng(999);
    int updated = 0;
    for (int iter = 0; iter < 300; iter++) {
        rf::Bytes b = valid;
        const size_t at = rng() % b.size();
        // One flipped bit per file, fewer than in the loop above, so that more files open for
        // writing and reach the save.
        b[at] = uChar(b[at] ^ (1u << (rng() % 8)));
        Save(b);
        MCCookie ref = 0;
        if (Open(kFMOpenReadWrite, &ref) != kMgErrNone) continue;
        const auto name = PS("added");
        UHandle added = NewAZ("added data");
        if (RAdd(added, ref, kQXIN, 77, name.data()) != kMgErrNone) AZDisposeHandle(added); // refused: still ours
        UHandle h = nullptr;
        // A successful RRemove hands the handle to the caller, who disposes it. If the read or the
        // removal fails, the handle is not the test's to free.
        if (RGetInd(ref, kSTR, 1, &h) == kMgErrNone && RRemove(h, ref) == kMgErrNone) AZDisposeHandle(h);
        if (RCloseFile(ref) == kMgErrNone) {
            updated++;
            const rf::ReadResult r = rf::Read(Load(), rf::ReadOptions{true, false});
            EXPECT_TRUE(r.ok()) << iter << ": " << r.message;
        }
    }
    EXPECT_GT(updated, 0);
}

// ---- Objects and manager calls ----

TEST_F(ResFileTest, AddsKeepIdOrderAndRefuseRepeats) {
    Create();
    MCCookie ref = 0;
    ASSERT_EQ(Open(kFMOpenReadWrite, &ref), kMgErrNone);
    // Added as 5, 1, 3 and later read by index as 1, 3, 5, which is what 2 * i - 1 gives for i
    // from 1 to 3.
    for (int32 id : {5, 1, 3})
        ASSERT_EQ(RAdd(NewAZ("d" + std::to_string(id)), ref, kQXIN, id, nullptr), kMgErrNone);
    UHandle dup = NewAZ("x");
    EXPECT_EQ(RAdd(dup, ref, kQXIN, 3, nullptr), 14);
    AZDisposeHandle(dup); // refused: still the caller's
    // A null handle gets the same code as a repeated id.
    EXPECT_EQ(RAdd(nullptr, ref, kQXIN, 9, nullptr), 14);
    // A handle from the DS zone is refused, as resources must be in the AZ zone. It was not taken
    // over, so it goes back through the DS call.
    UHandle ds = DSNewHandle(4);
    EXPECT_EQ(RAdd(ds, ref, kQXIN, 9, nullptr), kMgErrZone);
    DSDisposeHandle(ds);
    for (int32 i = 1; i <= 3; i++) {
        UHandle h;
        ASSERT_EQ(RGetInd(ref, kQXIN, i, &h), kMgErrNone);
        int32 id;
        RGetInfo(h, &id, nullptr, nullptr);
        EXPECT_EQ(id, 2 * i - 1);
    }
    EXPECT_EQ(RUniqueID(ref, kSTR), 128);
    // Each answer moves the counter on, even though nothing was added with the first id.
    EXPECT_EQ(RUniqueID(ref, kSTR), 129);
    // Put back to 128 so that the search begins at ids that are now in use: 128 to 130 are taken
    // for QXIN, and 131 is the first free one.
    RSetUniqueIDCounter(128);
    for (int32 id = 128; id <= 130; id++)
        ASSERT_EQ(RAdd(NewAZ("u"), ref, kQXIN, id, nullptr), kMgErrNone);
    EXPECT_EQ(RUniqueID(ref, kQXIN), 131);
    EXPECT_EQ(RUniqueID(12345, kQXIN), kMgErrNotResFile);
    ASSERT_EQ(RCloseFile(ref), kMgErrNone);
    const rf::ReadResult r = rf::Read(Load());
    ASSERT_TRUE(r.ok()) << r.message;
    ASSERT_EQ(r.contents.resources.size(), 6u);
    EXPECT_EQ(r.contents.resources[0].id, 1);
    EXPECT_EQ(r.contents.resources[2].id, 5);
}

TEST_F(ResFileTest, HandlesReleaseDetachRemove) {
    Save(rf::Write(Sample()).bytes);
    MCCookie ref = 0;
    ASSERT_EQ(Open(kFMOpenReadWrite, &ref), kMgErrNone);
    UHandle h = nullptr;
    ASSERT_EQ(RGet(ref, kQXIN, 5, &h), kMgErrNone);
    UHandle stranger = AZNewHandle(4);
    int32 id = 0;
    EXPECT_EQ(RGetInfo(stranger, &id, nullptr, nullptr), kMgErrNoMatch);
    EXPECT_EQ(RRelease(stranger), kMgErrNoMatch);
    AZDisposeHandle(stranger);

    // A changed resource is neither released nor detached.
    ASSERT_EQ(RChanged(h), kMgErrNone);
    EXPECT_EQ(RRelease(h), kMgErrArg);
    // The two calls refuse a changed resource with different codes. Letting go of the handle would
    // lose the change, which exists just in memory until the file is saved.
    EXPECT_EQ(RDetach(h), kMgErrNoMatch);
    EXPECT_EQ(DataOf(h), "five-data");

    UHandle g = nullptr;
    ASSERT_EQ(RGet(ref, kSTR, 1, &g), kMgErrNone);
    // After the release the old handle value must not be used again; the next RGet reads the
    // resource afresh and stores a new value in g.
    ASSERT_EQ(RRelease(g), kMgErrNone);
    ASSERT_EQ(RGet(ref, kSTR, 1, &g), kMgErrNone); // read again
    // Detaching separates the handle from the file but leaves the stored resource alone. The
    // manager therefore no longer knows the handle, while the resource still counts in the total
    // at the end.
    ASSERT_EQ(RDetach(g), kMgErrNone);
    EXPECT_EQ(RGetInfo(g, &id, nullptr, nullptr), kMgErrNoMatch);
    AZDisposeHandle(g); // the caller's now

    UHandle r = nullptr;
    ASSERT_EQ(RGet(ref, kQXIN, 200, &r), kMgErrNone);
    int32 attrs = 0;
    ASSERT_EQ(RGetAttrs(r, &attrs), kMgErrNone);
    // The earlier attributes are kept in attrs so that the protection can be lifted again. Setting
    // them back is what lets the second RRemove succeed.
    ASSERT_EQ(RSetAttrs(r, attrs | kResAttrProtected), kMgErrNone);
    EXPECT_EQ(RRemove(r, ref), kMgErrNoMatch); // protected
    EXPECT_EQ(RGetInfo(r, &id, nullptr, nullptr), kMgErrNone);
    ASSERT_EQ(RSetAttrs(r, attrs), kMgErrNone);
    ASSERT_EQ(RRemove(r, ref), kMgErrNone);
    EXPECT_EQ(RGetInfo(r, &id, nullptr, nullptr), kMgErrNoMatch);
    EXPECT_EQ(DataOf(r).size(), 5000u); // handed to the caller
    AZDisposeHandle(r);
    EXPECT_EQ(RLoad(1, 2, 3), -1);
    EXPECT_EQ(RWrite(), -1);
    ASSERT_EQ(RCloseFile(ref), kMgErrNone);
    // A refnum ends with its first successful close; closing it again is an error and not a silent
    // success.
    EXPECT_EQ(RCloseFile(ref), kMgErrNotResFile);

    const rf::ReadResult back = rf::Read(Load());
    ASSERT_TRUE(back.ok()) << back.message;
    // One less than the sample: QXIN 200 was removed. STR 1 was just detached, and so is still in
    // the file.
    EXPECT_EQ(back.contents.resources.size(), Sample().resources.size() - 1);
}

TEST_F(ResFileTest, RefnumGenerationAndKinds) {
    Save(rf::Write(Sample()).bytes);
    MCCookie ref = 0;
    ASSERT_EQ(Open(kFMOpenRead, &ref), kMgErrNone);
    ASSERT_EQ(RCloseFile(ref), kMgErrNone);
    MCCookie again = 0;
    ASSERT_EQ(Open(kFMOpenRead, &again), kMgErrNone);
    // The same file opened again gets a different refnum, so code still holding the old one is
    // told so and does not reach the new file by chance.
    EXPECT_NE(again, ref);
    int32 n;
    EXPECT_EQ(RCountTypes(ref, &n), kMgErrNotResFile);
    uChar buf[256] = {3, 'a', 'b', 'c'};
    // The string calls report a dead refnum as "no match" and clear the buffer, whereas
    // RCountTypes names it as not a resource file.
    EXPECT_EQ(RGetIndString(ref, buf, 7, 1), kMgErrNoMatch);
    EXPECT_EQ(buf[0], 0);
    ASSERT_EQ(RCloseFile(again), kMgErrNone);

    // A reader's refnum (kind 0) answers RGet but not the kind-1 calls.
    RFReadWrite reader;
    {
        P path(Os());
        ASSERT_EQ(reader.Open(path, kFMOpenRead, nullptr, nullptr), kMgErrNone);
    }
    const MCCookie rr = reader.RefNum();
    ASSERT_NE(rr, 0u);
    UHandle h = nullptr;
    EXPECT_EQ(RGet(rr, kSTR, 1, &h), kMgErrNone);
    EXPECT_EQ(RCountTypes(rr, &n), kMgErrNotResFile);
    EXPECT_EQ(RCloseFile(rr), kMgErrNotResFile);
}

TEST_F(ResFileTest, RemovingEverythingLeavesTheEmptyFile) {
    Save(rf::Write(Sample()).bytes);
    MCCookie ref = 0;
    ASSERT_EQ(Open(kFMOpenReadWrite, &ref), kMgErrNone);
    // The loop removes the first resource of the first type until no type is left, as indexes move
    // up after each removal. The sample has seven resources, so 20 rounds are ample, and the bound
    // keeps a removal without effect from looping for ever.
    for (int guard = 0; guard < 20; guard++) {
        int32 nTypes = 0;
        RCountTypes(ref, &nTypes);
        if (!nTypes) break;
        uInt32 tt;
        RGetIndType(ref, &tt, 1);
        UHandle h;
        ASSERT_EQ(RGetInd(ref, tt, 1, &h), kMgErrNone);
        ASSERT_EQ(RRemove(h, ref), kMgErrNone);
        AZDisposeHandle(h);
    }
    ASSERT_EQ(RCloseFile(ref), kMgErrNone);
    // Apart from the type and creator, which stay as they were, this is the builder's empty file:
    // with no resource left, just the 32-byte header remains.
    rf::Contents empty;
    empty.fileType = Sample().fileType;
    empty.creator = Sample().creator;
    EXPECT_EQ(Load(), rf::Write(empty).bytes);
    // A named add after names were all removed starts the name list anew.
    ASSERT_EQ(Open(kFMOpenReadWrite, &ref), kMgErrNone);
    // The unnamed resource comes first, so the file has references but no names yet when the named
    // one is added.
    ASSERT_EQ(RAdd(NewAZ("1"), ref, kQXIN, 1, nullptr), kMgErrNone);
    const auto nm = PS("named");
    ASSERT_EQ(RAdd(NewAZ("2"), ref, kQXIN, 2, nm.data()), kMgErrNone);
    ASSERT_EQ(RCloseFile(ref), kMgErrNone);
    const rf::ReadResult r = rf::Read(Load());
    ASSERT_TRUE(r.ok()) << r.message;
    EXPECT_EQ(r.contents.resources[1].name, std::optional<std::string>("named"));
}

TEST_F(ResFileTest, UpdateRewritesOnlyWhatMoved) {
    Save(rf::Write(Sample()).bytes);
    const rf::Bytes before = Load();
    MCCookie ref = 0;
    ASSERT_EQ(Open(kFMOpenReadWrite, &ref), kMgErrNone);
    ASSERT_EQ(RAdd(NewAZ("new"), ref, FourCC("ZZZZ"), 1, nullptr), kMgErrNone);
    ASSERT_EQ(RUpdateFile(ref), kMgErrNone);
    const rf::ReadResult r = rf::Read(Load());
    ASSERT_TRUE(r.ok()) << r.message;
    // The old records are where they were.
    const rf::Image old = rf::Write(Sample());
    // Data starts at offset 32, right after the header, so this compares the whole old data block.
    // The new record must lie behind it.
    EXPECT_EQ(std::memcmp(Load().data() + 32, before.data() + 32, old.layout.dataSize), 0);
    int32 attrs = -1;
    RGetFileAttrs(ref, &attrs);
    EXPECT_EQ(attrs & kResMapChanged, 0);
    ASSERT_EQ(RCloseFile(ref), kMgErrNone);
}

TEST_F(ResFileTest, OpenFromADescriptorClosesItAtClose) {
    for (bool mapping : {false, true}) {
        RSetResMemMapping(mapping);
        Save(rf::Write(Sample()).bytes);
        P path(Os());
        File fd = nullptr;
        ASSERT_EQ(FMOpen(&fd, path, kFMOpenRead, kFMDenyNone), kMgErrNone);
        MCCookie ref = 0;
        uInt32 type = 0;
        // The open file takes over the descriptor. From here on the test must not close it itself.
        ASSERT_EQ(ROpenFileFDOrMem(fd, kFMOpenRead, &ref, &type, nullptr, nullptr, 0), kMgErrNone);
        EXPECT_EQ(type, FourCC("TEST"));
        uChar buf[256];
        EXPECT_EQ(RCopyString(ref, 1, buf), kMgErrNone);
        ASSERT_EQ(RCloseFile(ref), kMgErrNone);
        // The descriptor went with the file: the path opens exclusively again.
        File again = nullptr;
        // Opening with all sharing denied would fail if the first descriptor were still open,
        // which makes this the proof that the close reached it.
        ASSERT_EQ(FMOpen(&again, path, kFMOpenReadWrite, kFMDenyReadWrite), kMgErrNone);
        FMClose(again);
    }
    // An image must be read-only and without a descriptor.
    UHandle image = AZNewHandle(8);
    MCCookie ref = 0;
    EXPECT_NE(ROpenFileFDOrMem(nullptr, kFMOpenRead, &ref, nullptr, nullptr, image, ZoneHandle::kAZ), kMgErrNone);
    AZDisposeHandle(image); // a failed open leaves it with the caller
}

TEST_F(ResFileTest, ReportsOfRefusedOperations) {
    Save(rf::Write(Sample()).bytes);
    MCCookie ref = 0;
    ASSERT_EQ(Open(kFMOpenRead, &ref), kMgErrNone);
    // Reports are captured from here on, and each refused call must have made its own exactly
    // once. The calls must also return their codes, so the report comes in addition to the error.
    qxtest::ReportCapture reports;
    EXPECT_EQ(RSetFileAttrs(ref, 0), kMgErrNoPerm);
    EXPECT_EQ(RPreAllocFile(ref, 100), kMgErrNoPerm);
    UHandle stranger = AZNewHandle(1);
    EXPECT_EQ(RRelease(stranger), kMgErrNoMatch);
    AZDisposeHandle(stranger);
    EXPECT_EQ(reports.Count("Tried to call RSetFileAttrs on a readonly file"), 1);
    EXPECT_EQ(reports.Count("Tried to call RPreAllocFile on a readonly file"), 1);
    EXPECT_EQ(reports.Count("Releasing a non-resource"), 1);
    ASSERT_EQ(RCloseFile(ref), kMgErrNone);
}

TEST_F(ResFileTest, PreAllocExtendsWithZeros) {
    Create();
    MCCookie ref = 0;
    ASSERT_EQ(Open(kFMOpenReadWrite, &ref), kMgErrNone);
    ASSERT_EQ(RPreAllocFile(ref, 20000), kMgErrNone);
    // The file grows at once: 32 bytes of header and the 20000 asked for, before any resource is
    // added.
    EXPECT_EQ(Load().size(), 32u + 20000u);
    uInt32 date = 0;
    int32 ro = -1;
    EXPECT_EQ(RGetModDate(nullptr, ref, &date, &ro), kMgErrNone);
    EXPECT_NE(date, 0u);
    // The date is required, so a null pointer for it is an argument error.
    EXPECT_EQ(RGetModDate(nullptr, ref, nullptr, &ro), kMgErrArg);
    ASSERT_EQ(RAdd(NewAZ("x"), ref, kQXIN, 1, nullptr), kMgErrNone);
    ASSERT_EQ(RCloseFile(ref), kMgErrNone);
    const rf::ReadResult r = rf::Read(Load());
    ASSERT_TRUE(r.ok()) << r.message; // the update cut the file to its map
}

TEST_F(ResFileTest, FiniWithAnOpenFileWarnsAndLeavesItOpen) {
    Save(rf::Write(Sample()).bytes);
    MCCookie ref = 0;
    ASSERT_EQ(Open(kFMOpenRead, &ref), kMgErrNone);
    // The object is fetched while the manager is running and then used directly, because the
    // shutdown comes before the remaining checks.
    ResFile* file = RLookupFile(ref, true);
    {
        qxtest::ReportCapture reports;
        RFiniResourceMgr();
        EXPECT_EQ(reports.Count("The Resource Manager is being shut down with open files!"), 1);
    }
    int32 n = 0;
    EXPECT_EQ(file->RCountTypes(&n), kMgErrNone); // still open
    EXPECT_EQ(n, 4);
    // Shutting down did not free the object, so the test closes and deletes it itself.
    EXPECT_EQ(file->Close(), kMgErrNone);
    delete file;
    // Started again so that the shutdown in TearDown has a running manager to end.
    ASSERT_EQ(RInitResourceMgr(), kMgErrNone);
}

TEST_F(ResFileTest, ThreadsShareAFileAndEditTheirOwn) {
    Save(rf::Write(Sample()).bytes);
    MCCookie shared = 0;
    ASSERT_EQ(Open(kFMOpenRead, &shared), kMgErrNone);
    constexpr int kThreads = 4;
    std::vector<std::thread> threads;
    // One counter per thread, written by that thread alone and read after the joins, so no lock is
    // needed. Threads count failures instead of asserting, since an ASSERT would end just the
    // lambda.
    std::vector<int> failures(kThreads, 0);
    for (int t = 0; t < kThreads; t++) {
        const std::string own = "t" + std::to_string(t) + ".rsc";
        Create(own);
        // t and own are captured by copy, as both change or end with the loop's round while the
        // thread runs on.
        threads.emplace_back([&, t, own] {
            P path(Os(own));
            MCCookie mine = 0;
            if (ROpenFile(path, kFMOpenReadWrite, &mine, nullptr, nullptr)) {
                failures[size_t(t)]++;
                return;
            }
            for (int i = 0; i < 200; i++) {
                UHandle h = nullptr;
                int32 id = 0;
                uChar buf[256];
                if (RGet(shared, kQXIN, 5, &h) || RGetInfo(h, &id, nullptr, nullptr) || id != 5) failures[size_t(t)]++;
                // The index goes through 1, 2 and 3, the strings of the sample's list, so a
                // success is expected each time.
                if (RGetIndString(shared, buf, 7, 1 + i % 3)) failures[size_t(t)]++;
                if (RAdd(NewAZ(std::to_string(i)), mine, kQXIN, i, nullptr)) failures[size_t(t)]++;
                if (i % 3 == 0) {
                    UHandle g = nullptr;
                    if (RGet(mine, kQXIN, i, &g) || RRemove(g, mine)) failures[size_t(t)]++;
                    AZDisposeHandle(g);
                }
                // Saves at i = 49, 99, 149 and 199, so edits are mixed with updates while the
                // other threads read the shared file.
                if (i % 50 == 49 && RUpdateFile(mine)) failures[size_t(t)]++;
            }
            if (RCloseFile(mine)) failures[size_t(t)]++;
        });
    }
    for (auto& th : threads)
        th.join();
    for (int t = 0; t < kThreads; t++) {
        EXPECT_EQ(failures[size_t(t)], 0) << t;
        const rf::ReadResult r = rf::Read(Load("t" + std::to_string(t) + ".rsc"));
        ASSERT_TRUE(r.ok()) << r.message;
        // 200 resources are added and those with i divisible by 3, from 0 to 198, are removed
        // again: 67 of them, which leaves 133.
        EXPECT_EQ(r.contents.resources.size(), 133u);
    }
    ASSERT_EQ(RCloseFile(shared), kMgErrNone);
}

// A look-up that found a file in the jar just before another thread closed
// it must not leave the file cached under its dead refnum: the closed refnum
// then named freed memory.
TEST_F(ResFileTest, AClosedFileIsNeverFoundByItsDeadRefnum) {
    Save(rf::Write(Sample()).bytes);
    std::atomic<MCCookie> current{0};
    std::atomic<bool> done{false};
    std::vector<std::thread> lookers;
    for (int t = 0; t < 3; t++)
        lookers.emplace_back([&, t] {
            while (!done.load()) {
                const MCCookie r = current.load();
                // Threads use different values for the second argument, so both kinds of look-up
                // race against the close. The result is ignored; these threads exist to disturb.
                if (r) RLookupFile(r, t % 2 == 0);
            }
        });
    int found = 0, failed = 0;
    for (int i = 0; i < 1000 && !found && !failed; i++) {
        MCCookie ref = 0;
        if (Open(kFMOpenRead, &ref)) {
            failed++;
            break;
        }
        current.store(ref);
        // Repeated look-ups while the file is open give any cache the chance to hold it, so that
        // the close has something to clear.
        for (int k = 0; k < 20; k++)
            RLookupFile(ref, k % 2 == 0);
        failed += RCloseFile(ref) != kMgErrNone;
        // current still holds the closed refnum during these checks, so the other threads keep
        // asking for it and could put it back into a cache. A dead refnum must give the shared
        // null file object.
        for (int k = 0; k < 50 && !found; k++)
            found += RLookupFile(ref, k % 2 == 0) != TheNullResFile() ? 1 : 0;
        current.store(0);
    }
    // Set on each way out of the loop, as the lookers run until they see it. No ASSERT may stand
    // before the joins: returning with a running std::thread object would end the process.
    done = true;
    for (auto& th : lookers)
        th.join();
    EXPECT_EQ(failed, 0);
    EXPECT_EQ(found, 0);
}

TEST_F(ResFileTest, UpdateOfSharedAndUnorderedRecords) {
    // Two references naming one record, and records stored out of map order:
    // the rewrite must read every record before anything is written over it.
    for (int variant = 0; variant < 2; variant++) {
        rf::WriteOptions opt;
        // The builder then stores the records in the order in which the sample lists them, 5, -3,
        // 200 for QXIN, while the map lists them by id.
        if (variant == 1) opt.dataOrder = rf::DataOrder::Input;
        const rf::Image img = rf::Write(Sample(), opt);
        rf::Bytes bytes = img.bytes;
        // Read from the unpatched image; the one value that the patch changes is then corrected by
        // hand below.
        rf::Contents want = rf::Read(img.bytes).contents;
        if (variant == 0) {
            const auto& refs = img.layout.map->refs;
            // Both references now give the same offset, so QXIN 200 shows "five-data", and the old
            // record of 5000 bytes has no reference left.
            rf::PutBE32(bytes, refs[2].dataOffset, rf::GetBE32(bytes, refs[1].dataOffset));
            want.resources[2].data = want.resources[1].data; // QXIN 200 now reads QXIN 5's record
        }
        Save(bytes);
        MCCookie ref = 0;
        ASSERT_EQ(Open(kFMOpenReadWrite, &ref), kMgErrNone);
        ASSERT_EQ(RAdd(NewAZ("zz"), ref, FourCC("ZZZZ"), 1, nullptr), kMgErrNone);
        ASSERT_EQ(RCloseFile(ref), kMgErrNone);
        const rf::ReadResult r = rf::Read(Load());
        ASSERT_TRUE(r.ok()) << variant << ": " << r.message;
        ASSERT_EQ(r.contents.resources.size(), want.resources.size() + 1);
        // The added type comes after the others, so the old resources keep their places and can be
        // compared by index.
        for (size_t i = 0; i < want.resources.size(); i++)
            EXPECT_EQ(r.contents.resources[i].data, want.resources[i].data) << variant << " " << i;
    }
}

// Records around and beyond the IO object's 16 KB read window, read in
// both orders, from a file whose size is no multiple of the window; then,
// opened read-write, the same file gets a resource added between reads and
// is updated: the writes land where the reads left off.
TEST_F(ResFileTest, RecordsAcrossTheReadWindow) {
    // With its 4-byte count, 16380 bytes of data fill the 16384-byte window exactly and 16379 stay
    // one under. 16384 and 16385 do the same for the data alone, and 40000 spans more than two
    // windows. The small sizes between them shift where the next record starts.
    const std::vector<int> sizes = {0, 1, 16379, 16380, 16384, 16385, 3, 40000, 7};
    rf::Contents c;
    c.mapAttributes = 0;
    for (size_t i = 0; i < sizes.size(); i++) {
        std::string data(size_t(sizes[i]), char('a' + i));
        // The rest of the data is one repeated letter, so a record cut short or read from a
        // neighbouring place is told apart by its end as well as its letter.
        if (!data.empty()) data.back() = '#'; // the last byte is checked too
        c.resources.push_back({kQXIN, int32(i), std::nullopt, 0, B(data), 0});
    }
    Save(rf::Write(c).bytes);
    auto expect = [&](MCCookie ref, size_t i) {
        UHandle h = nullptr;
        ASSERT_EQ(RGet(ref, kQXIN, int32(i), &h), kMgErrNone) << i;
        const rf::Bytes& want = c.resources[i].data;
        EXPECT_EQ(DataOf(h), std::string(want.begin(), want.end())) << i;
    };
    for (int32 mode : {kFMOpenRead, kFMOpenReadWrite}) {
        for (bool backwards : {false, true}) {
            MCCookie ref = 0;
            ASSERT_EQ(Open(mode, &ref), kMgErrNone);
            for (size_t k = 0; k < sizes.size(); k++)
                expect(ref, backwards ? sizes.size() - 1 - k : k);
            ASSERT_EQ(RCloseFile(ref), kMgErrNone);
        }
    }
    MCCookie ref = 0;
    ASSERT_EQ(Open(kFMOpenReadWrite, &ref), kMgErrNone);
    // Index 4 has 16384 bytes and index 7 has 40000, so window-sized reads stand on both sides of
    // the addition. Index 1 is then read after the update, when the offsets and the file may have
    // changed under the reader.
    expect(ref, 4);
    ASSERT_EQ(RAdd(NewAZ("added"), ref, FourCC("ZZZZ"), 1, nullptr), kMgErrNone);
    expect(ref, 7);
    ASSERT_EQ(RUpdateFile(ref), kMgErrNone);
    expect(ref, 1);
    ASSERT_EQ(RCloseFile(ref), kMgErrNone);
    ASSERT_EQ(Open(kFMOpenRead, &ref), kMgErrNone);
    for (size_t i = 0; i < sizes.size(); i++)
        expect(ref, i);
    UHandle h = nullptr;
    ASSERT_EQ(RGet(ref, FourCC("ZZZZ"), 1, &h), kMgErrNone);
    EXPECT_EQ(DataOf(h), "added");
    ASSERT_EQ(RCloseFile(ref), kMgErrNone);
}

// Loaded entries outlive what ends them in every order: released and read
// again, detached (the handle stays the caller's after the file closed),
// removed with the handle handed over, and left loaded at close.
TEST_F(ResFileTest, LoadedEntriesEndCleanlyInEveryOrder) {
    Save(rf::Write(Sample()).bytes);
    for (int round = 0; round < 3; round++) {
        MCCookie ref = 0;
        ASSERT_EQ(Open(kFMOpenReadWrite, &ref), kMgErrNone);
        UHandle a = nullptr, b = nullptr, d = nullptr, r = nullptr;
        ASSERT_EQ(RGet(ref, kQXIN, 5, &a), kMgErrNone);
        UHandle same = nullptr;
        // While a resource stays loaded, asking again gives the same handle and no second copy.
        // The two names must therefore not be released separately.
        ASSERT_EQ(RGet(ref, kQXIN, 5, &same), kMgErrNone);
        EXPECT_EQ(same, a);
        ASSERT_EQ(RRelease(a), kMgErrNone);
        ASSERT_EQ(RGet(ref, kQXIN, 5, &b), kMgErrNone); // a second entry in the same slot
        EXPECT_EQ(DataOf(b), "five-data");
        ASSERT_EQ(RGet(ref, kSTR, 1, &d), kMgErrNone);
        ASSERT_EQ(RDetach(d), kMgErrNone);
        ASSERT_EQ(RGet(ref, kQXIN, 200, &r), kMgErrNone);
        ASSERT_EQ(RRemove(r, ref), kMgErrNone);
        // b ends in a different way in each round: in round 0 it is left loaded for the close to
        // free, in round 1 it is released before, and in round 2 it is detached and so stays with
        // the test.
        if (round == 1) {
            EXPECT_EQ(RRelease(b), kMgErrNone);
        } else if (round == 2) {
            EXPECT_EQ(RDetach(b), kMgErrNone);
        }
        ASSERT_EQ(RCloseFile(ref), kMgErrNone);
        const rf::Bytes hello = rf::EncodeStr("hello");
        // Read after the close on purpose: a detached handle and a removed one must no longer
        // depend on the file.
        EXPECT_EQ(DataOf(d), std::string(hello.begin(), hello.end()));
        EXPECT_EQ(DataOf(r).size(), 5000u);
        AZDisposeHandle(d);
        AZDisposeHandle(r);
        if (round == 2) {
            EXPECT_EQ(DataOf(b), "five-data");
            AZDisposeHandle(b);
        }
        Save(rf::Write(Sample()).bytes); // the removal was written
    }
}

// Refnums seen by many threads at once while others come and go: every
// look-up finds its own file (each holds its own marker), and a closed
// refnum answers 13 however the look-up caches stand.
TEST_F(ResFileTest, RefnumLookupsUnderConcurrentOpenAndClose) {
    constexpr int kThreads = 4;
    constexpr int kRounds = 40;
    constexpr int kGets = 50;
    for (int t = 0; t <= kThreads; t++) {
        // Files m0 to m3 belong to one thread each, and m4 is shared. The texts differ, so a
        // look-up that returned another open file would give the wrong marker and not just pass
        // unnoticed.
        rf::Contents c;
        c.mapAttributes = 0;
        c.resources = {{kQXIN, 1, std::nullopt, 0, B("file" + std::to_string(t)), 0}};
        Save(rf::Write(c).bytes, "m" + std::to_string(t) + ".rsc");
    }
    MCCookie shared = 0;
    ASSERT_EQ(Open(kFMOpenRead, &shared, "m" + std::to_string(kThreads) + ".rsc"), kMgErrNone);
    const std::string sharedMarker = "file" + std::to_string(kThreads);
    std::vector<int> failures(kThreads, 0);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; t++) {
        threads.emplace_back([&, t] {
            const std::string marker = "file" + std::to_string(t);
            P path(Os("m" + std::to_string(t) + ".rsc"));
            MCCookie old = 0;
            for (int round = 0; round < kRounds; round++) {
                MCCookie mine = 0;
                if (ROpenFile(path, kFMOpenRead, &mine, nullptr, nullptr)) {
                    failures[size_t(t)]++;
                    return;
                }
                for (int i = 0; i < kGets; i++) {
                    // Alternating between the thread's own refnum and the shared one makes each
                    // look-up differ from the one before, so a remembered result cannot serve two
                    // calls in a row.
                    const bool own = i % 2 == 0;
                    UHandle h = nullptr;
                    if (RGet(own ? mine : shared, kQXIN, 1, &h) || DataOf(h) != (own ? marker : sharedMarker))
                        failures[size_t(t)]++;
                }
                UHandle h = nullptr;
                // The refnum from the round before is tried after a new file was opened, when its
                // place may already be in use again. It must still be refused.
                if (old && RGet(old, kQXIN, 1, &h) != kMgErrNotResFile) failures[size_t(t)]++;
                if (RCloseFile(mine)) failures[size_t(t)]++;
                // Checked at once after the close as well. The handle must also be null, so that
                // no caller goes on with a stale one.
                if (RGet(mine, kQXIN, 1, &h) != kMgErrNotResFile || h) failures[size_t(t)]++;
                old = mine;
            }
        });
    }
    for (auto& th : threads)
        th.join();
    for (int t = 0; t < kThreads; t++)
        EXPECT_EQ(failures[size_t(t)], 0) << t;
    ASSERT_EQ(RCloseFile(shared), kMgErrNone);
}

TEST(ResFileDeathTest, ProgramErrorsEndTheProcess) {
    // The statement runs in a child process, and just an orderly exit with code 1 passes; a crash
    // by signal would not. First a reader with no open file is asked for it, then an empty
    // resource reference is followed.
    EXPECT_EXIT(
        {
            RFReadWrite empty;
            empty.File();
        },
        ::testing::ExitedWithCode(1), "");
    EXPECT_EXIT(
        {
            ResRef none = ResRef::Fresh();
            none->DataSize();
        },
        ::testing::ExitedWithCode(1), "");
}

// ---- Random edits against a model ----

struct ModelValue {
    // An empty name stands for a resource without one. The edits pass a null name in that case,
    // and both readers' results are turned into an empty string before comparing.
    std::string name;
    std::string data;
};
using Model = std::map<std::pair<uInt32, int32>, ModelValue>;

class ResFileModelTest : public ResFileTest, public ::testing::WithParamInterface<bool> {
protected:
    // Checks the saved file twice, first with the independent reader and then through the engine,
    // so an error that the engine makes alike in writing and reading still shows. It must be
    // called with the file closed.
    void Verify(const Model& model) {
        const rf::ReadResult r = rf::Read(Load());
        ASSERT_TRUE(r.ok()) << r.message;
        ASSERT_EQ(r.contents.resources.size(), model.size());
        for (const rf::Resource& res : r.contents.resources) {
            // The counts are equal by now, so finding each stored resource in the model also means
            // that none is missing from the file.
            auto it = model.find({res.type, res.id});
            ASSERT_NE(it, model.end());
            EXPECT_EQ(std::string(res.data.begin(), res.data.end()), it->second.data);
            EXPECT_EQ(res.name.value_or(""), it->second.name);
        }
        // And through the engine, mapped when asked.
        MCCookie ro = 0;
        ASSERT_EQ(Open(kFMOpenRead, &ro), kMgErrNone);
        for (const auto& [key, v] : model) {
            UHandle h = nullptr;
            ASSERT_EQ(RGet(ro, key.first, key.second, &h), kMgErrNone);
            EXPECT_EQ(DataOf(h), v.data);
            uChar name[256];
            ASSERT_EQ(RGetInfo(h, nullptr, nullptr, name), kMgErrNone);
            EXPECT_EQ(FromPS(name), v.name);
        }
        ASSERT_EQ(RCloseFile(ro), kMgErrNone);
    }
};

TEST_P(ResFileModelTest, RandomEditsMatchTheModel) {
    RSetResMemMapping(GetParam());
    Create();
    Model model;
    // Each parameter has a seed of its own, so the two runs make different edits as well as using
    // different mapping.
    std::mt19937 rng(GetParam() ? 777 : 4242);
    const uInt32 types[] = {kSTR, kQXIN, FourCC("ABCD")};
    MCCookie ref = 0;
    ASSERT_EQ(Open(kFMOpenReadWrite, &ref), kMgErrNone);
    for (int step = 0; step < 300; step++) {
        // Out of ten values, 0 to 4 add, 5 and 6 remove, 7 changes contents, and 8 and 9 save and
        // check. With an empty model the removing and changing values fall through to a save.
        const int op = int(rng() % 10);
        if (op < 5) {
            const uInt32 type = types[rng() % 3];
            // Ids run from -5 to 34 under three types, a range small enough that additions often
            // meet an id in use and the refusal is tested too.
            const int32 id = int32(rng() % 40) - 5;
            // Usually 0 to 19 bytes, and about one time in fifty 5000, which is longer than a
            // record written in a single piece.
            const std::string data(rng() % 50 == 0 ? 5000 : rng() % 20, char('a' + rng() % 26));
            const std::string name = rng() % 2 ? "n" + std::to_string(rng() % 1000) : "";
            const auto pname = PS(name);
            UHandle h = NewAZ(data);
            const MgErr err = RAdd(h, ref, type, id, name.empty() ? nullptr : pname.data());
            // The model decides beforehand what the engine must answer. A refused addition leaves
            // both the file and the model as they were, and the handle with the test.
            if (model.count({type, id})) {
                EXPECT_EQ(err, 14);
                AZDisposeHandle(h);
            } else {
                ASSERT_EQ(err, kMgErrNone);
                model[{type, id}] = {name, data};
            }
        } else if (op < 7 && !model.empty()) {
            auto it = model.begin();
            std::advance(it, rng() % model.size());
            UHandle h = nullptr;
            ASSERT_EQ(RGet(ref, it->first.first, it->first.second, &h), kMgErrNone);
            ASSERT_EQ(RRemove(h, ref), kMgErrNone);
            // Read after the removal: the handle has left the file but must still hold the
            // contents last set, including a change that was not saved yet.
            EXPECT_EQ(DataOf(h), it->second.data);
            AZDisposeHandle(h);
            model.erase(it);
        } else if (op < 8 && !model.empty()) {
            auto it = model.begin();
            std::advance(it, rng() % model.size());
            UHandle h = nullptr;
            ASSERT_EQ(RGet(ref, it->first.first, it->first.second, &h), kMgErrNone);
            const std::string data(rng() % 30, char('A' + rng() % 26));
            // The handle itself stays the same while its block may move, so *h is taken after the
            // resize. RChanged follows the copy to mark the new contents for the next save; the
            // handle is the file's, so it is not disposed here.
            ASSERT_EQ(AZSetHandleSize(h, int32(data.size())), kMgErrNone);
            if (!data.empty()) std::memcpy(*h, data.data(), data.size());
            ASSERT_EQ(RChanged(h), kMgErrNone);
            it->second.data = data;
        } else {
            // Half of the saves update first and then close with nothing left to write; the others
            // leave the saving to the close. Both must give the same file.
            if (rng() % 2) {
                ASSERT_EQ(RUpdateFile(ref), kMgErrNone);
                ASSERT_EQ(RCloseFile(ref), kMgErrNone);
            } else {
                ASSERT_EQ(RCloseFile(ref), kMgErrNone);
            }
            Verify(model);
            // A failed ASSERT inside Verify leaves only Verify. Without this check the edits would
            // go on against a file already known to be wrong.
            if (HasFatalFailure()) return;
            ASSERT_EQ(Open(kFMOpenReadWrite, &ref), kMgErrNone);
        }
    }
    ASSERT_EQ(RCloseFile(ref), kMgErrNone);
    Verify(model);
}

INSTANTIATE_TEST_SUITE_P(Mapping, ResFileModelTest, ::testing::Values(false, true));

} // namespace
