// File refnums and the file primitives on a temporary target root: the
// refnum functions, opening by mode, copying, moving, deleting and listing
// (a VI library archive written by the fixture builder listed as a folder),
// path arrays, building paths, the posted-record cache, and two closes of
// one refnum at once.

#include "qxsource/dio/filerefnum.h"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "mgsource/debug/dbgtools.h"
#include "qxsource/base/progmenu.h"
#include "qxsource/dio/diogencode.h"
#include "qxsource/dio/filerts.h"
#include "qxsource/dio/postproc.h"
#include "qxsource/typeddata/gencode.h"
#include "tests/qxsource/vi/archive_env.h"
#include "tests/support/report_capture.h"

namespace {

using namespace qxtest;
using P = qxtest::TestPath;
namespace fs = std::filesystem;

// The text comes back through an out string, so this wrapper lets a check compare a path in one
// expression.
std::string Text(Path p) {
    std::string s;
    GetPathText(p, &s);
    return s;
}

// A data-space array of long strings.
UHandle StrArray(const std::vector<std::string>& names) {
    // The block is a 4-byte count followed by one 4-byte string handle per name, so three names
    // need 4 + 4 * 3 = 16 bytes. The fixed size of 4 relies on a build with 32-bit pointers.
    UHandle h = DSNewHClr(4 + 4 * int32(names.size()));
    int32 n = int32(names.size());
    std::memcpy(*h, &n, 4);
    for (int32 i = 0; i < n; ++i) {
        // Each element is its own handle with a 4-byte count before the characters and no
        // terminator, so "abc" takes 7 bytes. The array then refers to it, and FreeStrArray has to
        // dispose of both levels.
        auto s = reinterpret_cast<LStrHandle>(DSNewHandle(4 + int32(names[size_t(i)].size())));
        (*s)->cnt = int32(names[size_t(i)].size());
        std::memcpy((*s)->str, names[size_t(i)].data(), names[size_t(i)].size());
        std::memcpy(*h + 4 + 4 * i, &s, 4);
    }
    return h;
}

// Copies the array's strings out without taking ownership. A null array reads as empty, so a check
// against an empty list accepts either form, while a null element shows up as "<null>" and stays
// distinct from an empty string.
std::vector<std::string> Strings(UHandle h) {
    std::vector<std::string> out;
    if (!h) return out;
    int32 n;
    std::memcpy(&n, *h, 4);
    for (int32 i = 0; i < n; ++i) {
        LStrHandle s;
        std::memcpy(&s, *h + 4 + 4 * i, 4);
        out.push_back(s ? std::string(reinterpret_cast<const char*>((*s)->str), size_t((*s)->cnt)) : "<null>");
    }
    return out;
}

// Disposes of the element strings before the block that holds their handles, since the handles
// can't be read once the block is gone. The count is taken once, before the first disposal,
// because Strings reads the elements too. The caller's variable ends up null, so a second call
// does nothing.
void FreeStrArray(UHandle* h) {
    if (!*h) return;
    for (int32 i = 0, n = int32(Strings(*h).size()); i < n; ++i) {
        UHandle s;
        std::memcpy(&s, **h + 4 + 4 * i, 4);
        if (s) DSDisposeHandle(s);
    }
    DSDisposeHandle(*h);
    *h = nullptr;
}

// Starts the file layer on top of the archive fixture's environment and stops it in reverse order.
// The path in mOut is destroyed while the file layer is still up, and the base fixture goes last.
class FileRefNums : public ArchiveFixture {
protected:
    void SetUp() override {
        ArchiveFixture::SetUp();
        ASSERT_EQ(FileIOInit(), kMgErrNone);
    }
    void TearDown() override {
        FDestroyPath(&mOut);
        EXPECT_EQ(FileIOUninit(), kMgErrNone);
        ArchiveFixture::TearDown();
    }
    // Gives the host's name for a file on the target's drive C, so a test can prepare and inspect
    // through the host what the engine sees as "C:\...".
    std::string C(const std::string& rel) const { return mRoot.Host("C/" + rel); }
    // Shared out path for the calls that take a Path pointer. Tests pass it again without freeing
    // it between calls, and TearDown destroys whatever the last call left.
    Path mOut = nullptr;
};

TEST_F(FileRefNums, MakeReadDisposeAndClose) {
    WriteFile(C("a.txt"), "abc");
    P path("C:\\a.txt");
    File fd = nullptr;
    ASSERT_EQ(FMOpen(&fd, path, kFMOpenReadWrite, kFMDenyNone), kMgErrNone);
    FileRefNum r = 0;
    // The refnum is put on a descriptor that is already open, which lets the test follow the life
    // of the refnum and that of the file separately.
    ASSERT_EQ(FNewRefNum(path, fd, &r), kMgErrNone);
    EXPECT_TRUE(FIsARefNum(r));
    EXPECT_TRUE(RefNumIsValid(r, kRefKindDataLog, 0));
    File got = nullptr;
    EXPECT_EQ(FRefNumToFD(r, &got), kMgErrNone);
    EXPECT_EQ(got, fd);
    P copy("C:\\other");
    EXPECT_EQ(FRefNumToPath(r, copy), kMgErrNone);
    EXPECT_EQ(Text(copy), "C:\\a.txt");
    // Disposing forgets the refnum but leaves the file open.
    EXPECT_EQ(FDisposeRefNum(r), kMgErrNone);
    EXPECT_FALSE(FIsARefNum(r));
    EXPECT_EQ(FDisposeRefNum(r), kMgErrArg);
    EXPECT_EQ(FRefNumToFD(r, &got), kMgErrArg);
    // A failed lookup also overwrites its output: the descriptor becomes null here, and the path
    // that held "C:\a.txt" becomes not-a-path below.
    EXPECT_EQ(got, nullptr);
    EXPECT_EQ(FRefNumToPath(r, copy), kMgErrArg);
    EXPECT_FALSE(FIsAPath(copy));
    int32 n = 0;
    // The descriptor hasn't been read or written yet, so the two bytes land at the start: "abc"
    // becomes "xyc", which is what the file holds after the close.
    EXPECT_EQ(FMWrite(fd, 2, &n, reinterpret_cast<ConstUPtr>("xy")), kMgErrNone);
    // Closing through a refnum closes the file: a second refnum on it.
    ASSERT_EQ(FNewRefNum(path, fd, &r), kMgErrNone);
    EXPECT_EQ(FCloseRefNum(int32(r)), kMgErrNone);
    EXPECT_FALSE(FIsARefNum(r));
    EXPECT_EQ(FCloseRefNum(int32(r)), kMgErrArg);
    EXPECT_EQ(ReadFile(C("a.txt")), "xyc");
    // RTFileRefNumToPath of a dead refnum: not-a-path and 0.
    EXPECT_EQ(RTFileRefNumToPath(r, &mOut), kMgErrNone);
    ASSERT_NE(mOut, nullptr);
    EXPECT_EQ(FPathType(mOut), kPathNotAPath);
}

// Runs through the refnum kinds with numbers that no open call handed out. The device kind accepts
// 5 as it stands, while the other rows are refused. An unknown kind, and an object kind with class
// 0, must each leave exactly one warning as well as the refusal.
TEST_F(FileRefNums, ValidityOverTheKinds) {
    ReportCapture rc;
    struct Case {
        int32 kind, refClass;
        uInt32 refnum;
        Bool32 valid;
    } cases[] = {
        {kRefKindDevice, 0, 5, 1},           {kRefKindVidra, 0, 0, 0},
        {kRefKindUntyped, 0, 7, 0},          {kRefKindDotNet, 0, 7, 0},
        {kRefKindByteStream, 0, 0x12345, 0}, {kRefKindOccurrence, 0, 0x12345, 0},
        {kRefKindTCP, 0, 0x12345, 0},        {kRefKindQXObject, 1, 0x12345, 0},
        {kRefKindQXObject, 0, 0x12345, 0},   {99, 0, 1, 0},
    };
    for (const Case& c : cases)
        EXPECT_EQ(RefNumIsValid(c.refnum, c.kind, c.refClass), c.valid) << c.kind << " " << c.refClass;
    EXPECT_EQ(rc.Count("bad refnum kind 99", kDbgWarn), 1);
    EXPECT_EQ(rc.Count("bad kQXObjRefNumKind 0", kDbgWarn), 1);
}

// A run-time menu refnum is valid while its VI keeps its menu record.
TEST_F(FileRefNums, MenuRefnumsAreValidWhileTheirVIHasAMenu) {
    RTMenuVI vi;
    vi.menuWord = kRTMenuKindFile;
    ASSERT_EQ(RTMenuSetup(&vi), kMgErrNone);
    ASSERT_NE(vi.menu, nullptr);
    // The cookie is copied while the menu record exists, because the last check needs its value
    // after RTMenuRelease has taken the record away.
    const MCCookie menu = vi.menu->cookie;
    ASSERT_NE(menu, 0u);
    EXPECT_TRUE(RefNumIsValid(menu, kRefKindMenu, 0));
    EXPECT_FALSE(RefNumIsValid(0, kRefKindMenu, 0));
    RTMenuRelease(&vi);
    EXPECT_FALSE(RefNumIsValid(menu, kRefKindMenu, 0));
    RTMenuFini();
}

// Two clumps closing one refnum at once (a close racing the close at its
// VI's end, or two clumps sharing the refnum): exactly one closes the file,
// the other is told the refnum is gone; neither reads the record the other
// freed, nor closes the descriptor a second time.
TEST_F(FileRefNums, TwoClosesAtOnceCloseOnce) {
    WriteFile(C("c.bin"), "x");
    P path("C:\\c.bin");
    // Whether the two closes really overlap depends on the scheduler, so the race is repeated on a
    // fresh refnum many times.
    constexpr int kRounds = 300;
    for (int round = 0; round < kRounds; ++round) {
        FileRefNum r = 0;
        ASSERT_EQ(FOpenRefNumByMode(path, 0, 2, &r), kMgErrNone);
        std::atomic<int> arrived{0};
        // Both results start as an error that neither close is expected to give, so a closer that
        // stored nothing would fail the comparison below.
        MgErr results[2] = {kMgErrGeneric, kMgErrGeneric};
        auto closer = [&](int i) {
            arrived.fetch_add(1);
            // Each thread waits until both have arrived, which brings the two closes as near
            // together as possible. The spin limit keeps a thread from hanging here if its partner
            // doesn't start.
            for (long spins = 0; arrived.load() < 2 && spins < 100000000; ++spins) {
            }
            results[i] = FCloseRefNum(int32(r));
        };
        std::thread a(closer, 0), b(closer, 1);
        a.join();
        b.join();
        // Either thread may win, so the results are compared without regard to order: one success
        // and one kMgErrArg.
        std::multiset<MgErr> got(std::begin(results), std::end(results));
        ASSERT_EQ(got, (std::multiset<MgErr>{kMgErrNone, kMgErrArg})) << "round " << round;
        EXPECT_FALSE(FIsARefNum(r));
    }
    // The file was closed every time: it opens denying everyone else.
    File fd = nullptr;
    // Denying all sharing makes this open a probe for leftovers: a descriptor still open from one
    // of the rounds would make it fail.
    ASSERT_EQ(FMOpen(&fd, path, kFMOpenReadWrite, kFMDenyReadWrite), kMgErrNone);
    EXPECT_EQ(FMClose(fd), kMgErrNone);
}

// A clump asking a refnum for its descriptor or path while another closes
// it: the asker gets the live record's values or "not a refnum", never the
// record the close freed.
TEST_F(FileRefNums, AskingForTheFileOrPathDuringACloseReadsNoFreedRecord) {
    WriteFile(C("q.bin"), "x");
    P path("C:\\q.bin");
    constexpr int kRounds = 300;
    for (int round = 0; round < kRounds; ++round) {
        FileRefNum r = 0;
        ASSERT_EQ(FOpenRefNumByMode(path, 0, 2, &r), kMgErrNone);
        std::atomic<bool> closed{false};
        std::atomic<int> asked{0};
        std::thread asker([&] {
            P got("C:\\");
            // The limit ends the thread even if the close is never signalled, for example after a
            // failure in the main thread.
            while (asked.load() < 1000000) {
                // The flag is read before the two questions and tested after them. A true value
                // therefore means that this pass asked both questions after the close had
                // finished, so the loop covers the dead refnum as well as the live one.
                const bool wasClosed = closed.load();
                File fd = nullptr;
                const MgErr fdErr = FRefNumToFD(r, &fd);
                const MgErr pathErr = FRefNumToPath(r, got);
                ++asked;
                // Both answers are legal for either question, and the two may differ within one
                // pass, because the close can fall between them.
                EXPECT_TRUE(fdErr == kMgErrNone || fdErr == kMgErrArg) << fdErr;
                EXPECT_TRUE(pathErr == kMgErrNone || pathErr == kMgErrArg) << pathErr;
                if (wasClosed) break;
            }
        });
        // Holds the close back until the asker has finished one pass, so the thread is known to be
        // running when the refnum goes.
        while (asked.load() == 0 && !closed.load())
            std::this_thread::yield();
        EXPECT_EQ(FCloseRefNum(int32(r)), kMgErrNone);
        closed.store(true);
        asker.join();
        File fd = nullptr;
        EXPECT_EQ(FRefNumToFD(r, &fd), kMgErrArg) << "round " << round;
    }
}

// A close while an operation uses the refnum: the refnum goes at once, the
// file stays open for the operation and is closed when it ends. A use that
// must have the refnum alone is refused while another uses it, and keeps
// others out while it lasts.
TEST_F(FileRefNums, ACloseDuringAUseClosesTheFileWhenTheUseEnds) {
    WriteFile(C("u.bin"), "abcd");
    P path("C:\\u.bin");
    // Tells whether someone still has the file open: the open denies all sharing and so fails
    // while another descriptor exists. On success it closes its own descriptor at once, so that
    // the probe doesn't disturb the next check.
    auto openElsewhere = [&] {
        File fd = nullptr;
        const MgErr err = FMOpen(&fd, path, kFMOpenRead, kFMDenyReadWrite);
        if (!err) FMClose(fd);
        return err;
    };
    for (bool dispose : {false, true}) {
        SCOPED_TRACE(dispose ? "dispose" : "close");
        FileRefNum r = 0;
        ASSERT_EQ(FOpenRefNumByMode(path, 0, kFMOpenReadWrite, &r), kMgErrNone);
        // The descriptor is kept aside because the dispose round must close the file itself, when
        // the refnum can no longer be asked for it.
        File fd = nullptr;
        ASSERT_EQ(FRefNumToFD(r, &fd), kMgErrNone);
        {
            // The inner block sets the length of the use. Its end is the moment at which a file
            // whose refnum was closed meanwhile gets closed.
            FileRefNumUse use(r);
            ASSERT_TRUE(use);
            EXPECT_EQ(use.FD(), fd);
            EXPECT_EQ(dispose ? FDisposeRefNum(r) : FCloseRefNum(int32(r)), kMgErrNone);
            EXPECT_FALSE(FIsARefNum(r));
            EXPECT_EQ(FCloseRefNum(int32(r)), kMgErrArg);
            // A use begun after the close is turned away with kMgErrArg, like any dead refnum,
            // although the earlier use is still running.
            FileRefNumUse late(r);
            EXPECT_FALSE(late);
            EXPECT_EQ(late.Error(), kMgErrArg);
            // The file is still the use's.
            EXPECT_NE(openElsewhere(), kMgErrNone);
            int32 n = 0;
            // The write goes through after the close has already answered success. It replaces the
            // first two bytes of "abcd", giving the "xycd" read back below.
            EXPECT_EQ(FMWrite(use.FD(), 2, &n, reinterpret_cast<ConstUPtr>("xy")), kMgErrNone);
        }
        if (dispose) {
            // A disposed refnum's file stays open and is its owner's.
            EXPECT_NE(openElsewhere(), kMgErrNone);
            EXPECT_EQ(FMClose(fd), kMgErrNone);
        }
        EXPECT_EQ(openElsewhere(), kMgErrNone);
        EXPECT_EQ(ReadFile(C("u.bin")), "xycd");
        // Restores the contents, so that the second round's "xycd" proves its own write and not
        // the first round's.
        WriteFile(C("u.bin"), "abcd");
    }
    FileRefNum r = 0;
    ASSERT_EQ(FOpenRefNumByMode(path, 0, kFMOpenReadWrite, &r), kMgErrNone);
    {
        FileRefNumUse shared(r);
        ASSERT_TRUE(shared);
        // Asking for exclusive use doesn't wait for the shared one to end. It fails at once with
        // kMgErrNoPerm, which tells a busy refnum from a dead one.
        FileRefNumUse alone(r, FileRefNumUse::kExclusive);
        EXPECT_FALSE(alone);
        EXPECT_EQ(alone.Error(), kMgErrNoPerm);
    }
    {
        FileRefNumUse alone(r, FileRefNumUse::kExclusive);
        ASSERT_TRUE(alone);
        // While the exclusive use lasts, others get kMgErrArg, the same answer as for a refnum
        // that is gone. RTFileFlush is refused in the same way, which shows that it claims a use
        // of its own.
        FileRefNumUse other(r);
        EXPECT_FALSE(other);
        EXPECT_EQ(other.Error(), kMgErrArg);
        EXPECT_EQ(RTFileFlush(r), kMgErrArg);
    }
    // The exclusive use hid the refnum but didn't close it: once the block ends, the same refnum
    // works again.
    EXPECT_EQ(RTFileFlush(r), kMgErrNone);
    EXPECT_EQ(FCloseRefNum(int32(r)), kMgErrNone);
    EXPECT_EQ(openElsewhere(), kMgErrNone);
}

TEST_F(FileRefNums, OpenByModeAccessAndExistence) {
    // Mode 0 needs an existing file, 1 creates a missing one but keeps old contents, 2 empties an
    // existing file, 3 creates a missing one, and 4 refuses an existing one. Mode 5 and access 4
    // are out of range and must leave the file untouched.
    struct Case {
        uChar mode, access;
        bool exists;
        MgErr err;
        std::string after; // contents afterwards ("-" absent)
    } cases[] = {
        {0, 0, true, kMgErrNone, "old"},   {0, 1, false, kMgErrNotFound, "-"}, {1, 0, true, kMgErrNone, "old"},
        {1, 2, false, kMgErrNone, ""},     {2, 0, true, kMgErrNone, ""},       {3, 2, false, kMgErrNone, ""},
        {4, 0, true, kMgErrExists, "old"}, {4, 3, false, kMgErrNone, ""},      {5, 0, true, kMgErrArg, "old"},
        {0, 4, true, kMgErrArg, "old"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << int(c.mode) << " " << int(c.access) << " " << c.exists);
        fs::remove(C("f.bin"));
        if (c.exists) WriteFile(C("f.bin"), "old");
        P path("C:\\f.bin");
        // Starting from 99 shows that a failed open writes 0 and doesn't leave the caller's old
        // value in place.
        FileRefNum r = 99;
        EXPECT_EQ(FOpenRefNumByMode(path, c.mode, c.access, &r), c.err);
        if (c.err) {
            EXPECT_EQ(r, 0u);
        } else {
            EXPECT_TRUE(FIsARefNum(r));
            EXPECT_EQ(FCloseRefNum(int32(r)), kMgErrNone);
        }
        // The "-" keeps a missing file apart from an empty one, which matters for the modes that
        // create or empty the file.
        EXPECT_EQ(fs::exists(C("f.bin")) ? ReadFile(C("f.bin")) : "-", c.after);
    }
    P notAPath;
    notAPath.p = FNotAPath(nullptr);
    FileRefNum r = 99;
    EXPECT_EQ(FOpenRefNumByMode(notAPath, 1, 0, &r), kMgErrArg);
    EXPECT_EQ(r, 0u);
}

TEST_F(FileRefNums, CopyAndMoveRules) {
    fs::create_directories(C("d/sub"));
    WriteFile(C("d/a.txt"), "A");
    WriteFile(C("d/sub/b.txt"), "B");
    WriteFile(C("x.txt"), "X");
    // The rows run in order on one tree and build on each other. The first copy of x.txt into d
    // succeeds, so its repeat finds d\x.txt and answers kMgErrExists. The later copy of d to e
    // takes that x.txt along, and the last row moves e into d\sub.
    struct Case {
        bool copy;
        std::string from, to;
        MgErr err;
        std::string out; // the path out, "-" for not-a-path
    } cases[] = {
        // Equal paths: a copy answers 10; a move of the same name too.
        {true, "C:\\x.txt", "C:\\X.TXT", kMgErrExists, "-"},
        {false, "C:\\x.txt", "C:\\x.txt", kMgErrExists, "-"},
        // A folder never goes into itself or a folder inside it.
        {true, "C:\\d", "C:\\d\\sub", kMgErrArg, "-"},
        {true, "C:\\d", "C:\\D\\sub\\new", kMgErrArg, "-"},
        {false, "C:\\d", "C:\\d\\sub", kMgErrArg, "-"},
        // An existing folder receives the source under its own name.
        {true, "C:\\x.txt", "C:\\d", kMgErrNone, "C:\\d\\x.txt"},
        {true, "C:\\x.txt", "C:\\d", kMgErrExists, "-"},
        {true, "C:\\x.txt", "C:\\d\\a.txt", kMgErrExists, "-"},
        {true, "C:\\x.txt", "C:\\none\\y.txt", kMgErrNotFound, "-"},
        {true, "C:\\x.txt", "C:\\x.txt\\y.txt", kMgErrArg, "-"},
        {true, "C:\\d", "C:\\e", kMgErrNone, "C:\\e"},
        {false, "C:\\e", "C:\\d\\sub", kMgErrNone, "C:\\d\\sub\\e"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.from + " -> " + c.to);
        P from(c.from), to(c.to);
        EXPECT_EQ(c.copy ? RTFileCopy(from, to, &mOut) : RTFileMove(from, to, &mOut), c.err);
        EXPECT_EQ(FIsAPath(mOut) ? Text(mOut) : "-", c.out);
    }
    // Nothing grew inside the source, the copy has the whole tree, the move
    // took it away.
    EXPECT_FALSE(fs::exists(C("d/sub/d")));
    EXPECT_EQ(ReadFile(C("d/sub/e/sub/b.txt")), "B");
    EXPECT_EQ(ReadFile(C("d/sub/e/x.txt")), "X");
    EXPECT_FALSE(fs::exists(C("e")));
    // A move that changes only the letter case renames.
    P from("C:\\x.txt"), to("C:\\X.txt");
    // The same spelling on both sides was refused above with kMgErrExists, so the equality test
    // for a move has to respect letter case, unlike the one for a copy. The check on the old name
    // can hold only where the host's file names are case sensitive.
    EXPECT_EQ(RTFileMove(from, to, &mOut), kMgErrNone);
    EXPECT_TRUE(fs::exists(C("X.txt")));
    EXPECT_FALSE(fs::exists(C("x.txt")));
}

TEST_F(FileRefNums, DeleteRefusesAFolderWithEntries) {
    fs::create_directories(C("full/inner"));
    fs::create_directories(C("empty"));
    WriteFile(C("f.txt"), "f");
    P full("C:\\full"), empty("C:\\empty"), file("C:\\f.txt"), missing("C:\\missing");
    // An empty subfolder is enough to count as an entry. The refusal must come before anything is
    // removed, so the inner folder is checked afterwards.
    EXPECT_EQ(RTFileDelete(full), kMgErrIO);
    EXPECT_TRUE(fs::exists(C("full/inner")));
    EXPECT_EQ(RTFileDelete(empty), kMgErrNone);
    EXPECT_EQ(RTFileDelete(file), kMgErrNone);
    EXPECT_EQ(RTFileDelete(missing), kMgErrNotFound);
    EXPECT_FALSE(fs::exists(C("empty")));
    EXPECT_FALSE(fs::exists(C("f.txt")));
    // With true as its second argument the core function removes the folder together with its
    // contents, which RTFileDelete refused for the same path.
    EXPECT_EQ(RTFileDeleteCore(full, true), kMgErrNone);
    EXPECT_FALSE(fs::exists(C("full")));
}

TEST_F(FileRefNums, ListsFoldersPatternsAndArchives) {
    // The folder's name has an extension so that the pattern below can be seen to filter folders
    // as well as files: "*.d*" keeps two.dat and sub.d and drops one.txt.
    fs::create_directories(C("l/sub.d"));
    WriteFile(C("l/one.txt"), "1");
    WriteFile(C("l/two.dat"), "2");
    vifixture::ArchiveSpec plan;
    plan.members = {PlainMember("m1.txt", {1}), PlainMember("m2.txt", {2})};
    Put("pack.qlb", vifixture::BuildArchive(plan).bytes);
    // The same two handles go through each listing, so the checks also show that a call replaces
    // the earlier names and doesn't add to them.
    UHandle files = nullptr, folders = nullptr;
    P l("C:\\l");
    ASSERT_EQ(RTFileListDir(l, nullptr, nullptr, 0, &files, &folders), kMgErrNone);
    EXPECT_EQ(Strings(files), (std::vector<std::string>{"one.txt", "two.dat"}));
    EXPECT_EQ(Strings(folders), (std::vector<std::string>{"sub.d"}));
    UHandle pat = StrArray({"*.d*"});
    // The pattern is borrowed from the first element of pat and must not be disposed of
    // separately, since FreeStrArray(&pat) frees it.
    LStrHandle pattern;
    std::memcpy(&pattern, *pat + 4, 4);
    ASSERT_EQ(RTFileListDir(l, pattern, nullptr, 0, &files, &folders), kMgErrNone);
    EXPECT_EQ(Strings(files), (std::vector<std::string>{"two.dat"}));
    EXPECT_EQ(Strings(folders), (std::vector<std::string>{"sub.d"}));
    P archive(Os("pack.qlb"));
    ASSERT_EQ(RTFileListDir(archive, nullptr, nullptr, 0, &files, &folders), kMgErrNone);
    EXPECT_EQ(Strings(files), (std::vector<std::string>{"m1.txt", "m2.txt"}));
    EXPECT_EQ(Strings(folders), std::vector<std::string>{});
    P missing("C:\\missing");
    // A failed listing must also clear the names left by the archive listing before it.
    EXPECT_EQ(RTFileListDir(missing, nullptr, nullptr, 0, &files, &folders), kMgErrNotFound);
    EXPECT_EQ(Strings(files), std::vector<std::string>{});
    FreeStrArray(&pat);
    FreeStrArray(&files);
    FreeStrArray(&folders);
}

TEST_F(FileRefNums, PathArraysBothWays) {
    struct Case {
        std::vector<std::string> names;
        uChar relative;
        MgErr err;
        std::string path;
    } cases[] = {
        {{"C", "a", "b.txt"}, 0, kMgErrNone, "C:\\a\\b.txt"},
        {{"C", "a", "", "b"}, 0, kMgErrNone, "C:\\b"},
        {{"a", "b"}, 1, kMgErrNone, "a\\b"},
        {{"", "x"}, 0, kMgErrArg, "-"},
    };
    for (const Case& c : cases) {
        UHandle names = StrArray(c.names);
        EXPECT_EQ(RTFileArrayToPath(names, c.relative, &mOut), c.err);
        EXPECT_EQ(FIsAPath(mOut) ? Text(mOut) : "-", c.path);
        FreeStrArray(&names);
    }
    P abs("C:\\a\\b.txt");
    UHandle names = nullptr;
    uChar rel = 9;
    ASSERT_EQ(RTFilePathToArray(abs, &rel, &names), kMgErrNone);
    EXPECT_EQ(Strings(names), (std::vector<std::string>{"C", "a", "b.txt"}));
    EXPECT_EQ(rel, 0);
    Bool32 rel32 = 9;
    P relp("x\\y");
    // This variant fills the array it is given, where RTFilePathToArray takes the handle's
    // address. The array shrinks from three names to two, and the flag is written at full 32-bit
    // width over the 9.
    ASSERT_EQ(FPathToArr(relp, &rel32, names), kMgErrNone);
    EXPECT_EQ(Strings(names), (std::vector<std::string>{"x", "y"}));
    EXPECT_EQ(rel32, 1);
    // The relative flag counts as set for 7 just as for 1 in the table above.
    ASSERT_EQ(FArrToPath(names, 7, relp), kMgErrNone);
    EXPECT_EQ(Text(relp), "x\\y");
    FreeStrArray(&names);
    int16 type = -1;
    P unc("\\\\srv\\share\\f");
    // The call's own result tells the kinds apart, 0 for the UNC path and 1 for the relative one,
    // so it isn't an error code.
    EXPECT_EQ(RTFilePathType(unc, &type), 0);
    EXPECT_EQ(type, 0);
    EXPECT_EQ(RTFilePathType(relp, &type), 1);
}

TEST_F(FileRefNums, BuildPathFromEachNameType) {
    P base("C:\\a");
    // One name may hold several levels: the separator inside it is honoured, so this single string
    // adds both b and c.txt to the base.
    UHandle arr = StrArray({"b\\c.txt"});
    LStrHandle s;
    std::memcpy(&s, *arr + 4, 4);
    // Descriptors in memory: native size word, then code and flags.
    const uChar stringTD[] = {8, 0, 0x30, 0, 0xFF, 0xFF, 0xFF, 0xFF};
    const uChar pathTD[] = {4, 0, 0x32, 0};
    const uChar substrTD[] = {4, 0, 0x3F, 0};
    const uChar numTD[] = {4, 0, 0x03, 0};
    ASSERT_EQ(RTFileBuildPath(base, &s, TDAt(stringTD), &mOut), kMgErrNone);
    EXPECT_EQ(Text(mOut), "C:\\a\\b\\c.txt");
    P rel("d");
    // The name is passed as the address of its value, whatever its type, so the wrapped path is
    // first copied into a plain Path variable.
    Path relVal = rel;
    ASSERT_EQ(RTFileBuildPath(base, &relVal, TDAt(pathTD), &mOut), kMgErrNone);
    EXPECT_EQ(Text(mOut), "C:\\a\\d");
    // A substring is a pointer and a length without a terminator. The length 3 covers "e\f" of
    // "e\fgh", so the result ends in e\f and the letters g and h must not appear.
    struct {
        const char* p;
        int32 n;
    } sub = {"e\\fgh", 3};
    ASSERT_EQ(RTFileBuildPath(base, &sub, TDAt(substrTD), &mOut), kMgErrNone);
    EXPECT_EQ(Text(mOut), "C:\\a\\e\\f");
    int32 num = 5;
    // A numeric descriptor isn't a name. Besides the error, the path left in mOut by the previous
    // call must give way to not-a-path.
    EXPECT_EQ(RTFileBuildPath(base, &num, TDAt(numTD), &mOut), kMgErrArg);
    EXPECT_FALSE(FIsAPath(mOut));
    FreeStrArray(&arr);
}

TEST_F(FileRefNums, VILibraryAndStartUp) {
    P lib("C:\\x");
    ASSERT_EQ(FPVILib(lib), kMgErrNone);
    EXPECT_EQ(Text(lib), "C:\\kq-rt\\lib\\vi.lib");
    // Start-up and shut-down are idempotent; refnums need a started jar.
    EXPECT_EQ(FileIOInit(), kMgErrNone);
    EXPECT_EQ(FileIOUninit(), kMgErrNone);
    EXPECT_EQ(FileIOUninit(), kMgErrNone);
    FileRefNum r = 5;
    // With the file layer stopped no refnum can be made, and the output is set to 0 in place of
    // the 5 it held.
    EXPECT_NE(FNewRefNum(lib, nullptr, &r), kMgErrNone);
    EXPECT_EQ(r, 0u);
    // Started again so that refnums work, and so that TearDown stops a running layer as in the
    // other tests.
    ASSERT_EQ(FileIOInit(), kMgErrNone);
    EXPECT_EQ(FNewRefNum(lib, nullptr, &r), kMgErrNone);
    EXPECT_EQ(FDisposeRefNum(r), kMgErrNone);
}

TEST_F(FileRefNums, PostedRecordCacheOf32) {
    EXPECT_EQ(PostedProcCacheSpare(), kPostedProcCacheSlots);
    std::vector<PostedProcRecHandle> taken;
    // Takes one record more than the cache holds, so the last one has to be supplied with no spare
    // left. Each record gets a nonzero generation, which makes the later check for a cleared
    // record meaningful.
    for (int i = 0; i < kPostedProcCacheSlots + 1; ++i) {
        taken.push_back(PostedProcRecTake());
        ASSERT_NE(taken.back(), nullptr);
        (*taken.back())->generation = i + 1;
    }
    EXPECT_EQ(PostedProcCacheSpare(), 0);
    // Returning all 33: the 33rd finds every slot full and is freed.
    for (auto* rec : taken)
        PostedProcRecReturn(rec);
    EXPECT_EQ(PostedProcCacheSpare(), kPostedProcCacheSlots);
    // The record returned last is the next taken, cleared.
    PostedProcRecHandle a = PostedProcRecTake();
    PostedProcRecReturn(a);
    PostedProcRecHandle b = PostedProcRecTake();
    EXPECT_EQ(a, b);
    EXPECT_EQ((*b)->generation, 0);
    PostedProcRecReturn(b);
}

TEST_F(FileRefNums, InformationTypesLocksAndFolders) {
    WriteFile(C("i.txt"), "12345");
    P file("C:\\i.txt"), folder("C:\\newdir"), missing("C:\\missing");
    uChar isFolder = 9;
    int32 size = -1;
    // All four parts start nonzero, so the zeros seen below were written by the calls.
    AbsTime t{1, 1, 1, 1};
    EXPECT_EQ(RTFileInfo(file, &isFolder, &size, &t), kMgErrNone);
    EXPECT_EQ(isFolder, 0);
    EXPECT_EQ(size, 5);
    EXPECT_GT(t.secLo, 0u);
    // The OR is zero only when both parts are, so the time is in whole seconds.
    EXPECT_EQ(t.fracLo | t.fracHi, 0u);
    // A missing file clears the size and time left by the successful call before it.
    EXPECT_EQ(RTFileInfo(missing, &isFolder, &size, &t), kMgErrNotFound);
    EXPECT_EQ(size, 0);
    EXPECT_EQ(t.secLo, 0u);
    EXPECT_EQ(RTFileNewDir(folder, nullptr, nullptr), kMgErrNone);
    EXPECT_TRUE(fs::is_directory(C("newdir")));
    EXPECT_EQ(RTFileNewDir(folder, nullptr, nullptr), kMgErrExists);
    UHandle strs = StrArray({"abc", "ABCD"});
    LStrHandle three, four;
    std::memcpy(&three, *strs + 4, 4);
    std::memcpy(&four, *strs + 8, 4);
    LStrHandle type = nullptr, creator = nullptr;
    // A code must have exactly four characters. The three-character one fails the argument check,
    // the four-character one gets past it and is answered with 12, and passing neither reads the
    // present codes into new strings that the caller frees.
    EXPECT_EQ(RTFileTypeAndCreator(file, three, nullptr, &type, &creator), kMgErrArg);
    EXPECT_EQ(type, nullptr);
    EXPECT_EQ(RTFileTypeAndCreator(file, four, nullptr, &type, &creator), 12);
    EXPECT_EQ(RTFileTypeAndCreator(file, nullptr, nullptr, &type, &creator), kMgErrNone);
    ASSERT_NE(type, nullptr);
    EXPECT_EQ((*type)->cnt, 4);
    EXPECT_EQ(std::string(reinterpret_cast<char*>((*creator)->str), 4), "????");
    DSDisposeHandle(reinterpret_cast<UHandle>(type));
    DSDisposeHandle(reinterpret_cast<UHandle>(creator));
    FreeStrArray(&strs);
    FileRefNum r = 0;
    ASSERT_EQ(FOpenRefNumByMode(file, 0, 0, &r), kMgErrNone);
    // A negative count is refused before any lock is made. The last argument then chooses the
    // action: 1 locks the two bytes and 0 unlocks them.
    EXPECT_EQ(RTFileLockRange(r, 0, 0, -1, 1), kMgErrArg);
    EXPECT_EQ(RTFileLockRange(r, 0, 0, 2, 1), kMgErrNone);
    EXPECT_EQ(RTFileLockRange(r, 0, 0, 2, 0), kMgErrNone);
    EXPECT_EQ(FCloseRefNum(int32(r)), kMgErrNone);
    // The path is both input and output: the call cuts it down to the root of its volume, so it is
    // passed by address and destroyed by the test.
    Path vol = TextPath("C:\\newdir");
    float64 total = -1, used = -1, avail = -1;
    EXPECT_EQ(RTFileVolumeInfo(&vol, &total, &used, &avail), kMgErrNone);
    EXPECT_EQ(Text(vol), "C:\\");
    EXPECT_GT(total, 0);
    EXPECT_EQ(used, total - avail);
    FDestroyPath(&vol);
}

TEST_F(FileRefNums, DateAndTimeTexts) {
    LStrHandle a = nullptr, b = nullptr;
    // The value is above 2147483647, the largest signed 32-bit number, so treating the time as
    // signed would turn it negative.
    const uInt32 t = 3000000000u;
    EXPECT_EQ(RTDateString(&a, t, 2), kMgErrNone);
    // A format number outside the known ones gives the same text as format 2, which the comparison
    // below checks.
    EXPECT_EQ(RTDateString(&b, t, 9), kMgErrNone);
    ASSERT_NE(a, nullptr);
    EXPECT_GT((*a)->cnt, 0);
    EXPECT_EQ(std::string(reinterpret_cast<char*>((*a)->str), size_t((*a)->cnt)),
              std::string(reinterpret_cast<char*>((*b)->str), size_t((*b)->cnt)));
    EXPECT_EQ(RTTimeString(&a, t, 1), kMgErrNone);
    EXPECT_EQ(RTTimeString(&b, t, 0), kMgErrNone);
    // The two texts are for the same moment, so the difference in length comes from the last
    // argument alone.
    EXPECT_GT((*a)->cnt, (*b)->cnt);
    DSDisposeHandle(reinterpret_cast<UHandle>(a));
    DSDisposeHandle(reinterpret_cast<UHandle>(b));
}

// Checks the table that ties slot numbers to procedures: 385 to 416 is 32 slots, and the four
// single ones bring the permitted set to 36.
TEST(DioGenCode, EverySlotOnceInTheFileRange) {
    int32 n = 0;
    const GenCodeEntry* e = DioGenCodeList(&n);
    std::set<int32> slots;
    for (int32 i = 0; i < n; ++i) {
        EXPECT_NE(e[i].proc, nullptr);
        EXPECT_TRUE((e[i].slot >= 385 && e[i].slot <= 416) || e[i].slot == 425 || e[i].slot == 437 ||
                    e[i].slot == 560 || e[i].slot == 561)
            << e[i].slot;
        // The insertion reports false for a number already in the set, which catches two entries
        // claiming one slot.
        EXPECT_TRUE(slots.insert(e[i].slot).second) << e[i].slot;
    }
    // Fixes the table's first entry, so reordering the list fails here even if its slots stay
    // valid.
    EXPECT_EQ(e[0].proc, reinterpret_cast<GenCodeProc>(&RTFileArrayToPath));
}

} // namespace
