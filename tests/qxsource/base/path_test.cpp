// Tests of the special folders and path lists on a temporary target root:
// the folder cache and FGetSpecialDir's selectors, symbolic prefixes,
// temporary names, dialog VIs, path lists and containment.

#include "qxsource/base/path.h"
#include "qxsource/base/specialdirseams.h"

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <string>

#include "mgsource/files/filemgr.h"
#include "mgsource/memory/memory.h"
#include "mgsource/settings/config.h"
#include "mgsource/text/supportinit.h"
#include "platform/drives.h"
#include "platform/environ.h"
#include "tests/qxsource/base/special_dirs_root.h"
#include "tests/support/pascal_string.h"
#include "tests/support/target_root.h"
#include "tests/support/test_path.h"

namespace {

using PS = qxtest::PStrBuf;

using qxtest::PathText;
using qxtest::TextPath;

// The tests pass path handles to the folder and path-list functions and compare the resulting
// text. The folder cache, loader folder, seams, settings and target root are shared by the whole
// process, so SetUp starts them on a fresh temporary root and TearDown undoes them. A test that
// changes what the cache is built from has to dispose it and initialise it again. Paths a test
// makes are its own to destroy, unless a call takes them over.
class SpecialDirs : public ::testing::Test {
protected:
    // A fatal failure inside the helper returns only from the helper; the wrapper makes SetUp stop
    // too, so the test body is skipped.
    void SetUp() override { ASSERT_NO_FATAL_FAILURE(qxtest::StartSpecialDirs(mRoot, nullptr)); }
    // The target root is reset last, after the folders and settings found under it are released.
    void TearDown() override {
        DisposeSpecialDirs();
        SetLoaderVIFolder(nullptr);
        gSpecialDirSeams.Remove();
        CfgFini();
        pl::SetTargetRoot(nullptr);
    }
    // Destroyed after TearDown has run, so the temporary root outlives the cache and settings that
    // refer to it.
    qxtest::TempTargetRoot mRoot;
};

TEST_F(SpecialDirs, FGetSpecialDirSelectors) {
    struct Case {
        int32 selector;
        const char* expected;
    } cases[] = {
        {0, "C:\\kq-rt\\lib\\menus"},
        {1, "C:\\kq-rt\\lib\\vi.lib"},
        {2, "C:\\kq-rt\\lib\\control.lib"},
        {3, "C:\\kq-rt\\lib\\help"},
        {4, "C:\\kq-rt\\lib\\project"},
        {5, "C:\\kq-rt\\lib"},
        {7, "C:\\kq-rt\\lib\\instr.lib"},
        {8, "C:\\kq-rt\\lib\\user.lib"},
        {11, "C:\\kq-rt\\lib\\rtmenus"},
        {12, "C:\\kq-rt\\lib\\tools"},
        {16, "C:\\kq-rt\\lib\\resource\\objmgr"},
        {19, "c:\\kq-rt\\system\\PlugInControls"},
        {20, "C:\\kq-rt\\lib\\resource\\BuiltInVIs"},
    };
    for (const Case& c : cases) {
        Path p = FEmptyPath(nullptr);
        // The second query below goes into the same path, so it also shows that the answer
        // replaces the old contents instead of being appended to them.
        ASSERT_EQ(FGetSpecialDir(c.selector, p), kMgErrNone) << c.selector;
        EXPECT_EQ(PathText(p), c.expected) << c.selector;
        // Asked again: the same answer from a rewritten cache variable.
        ASSERT_EQ(FGetSpecialDir(c.selector, p), kMgErrNone) << c.selector;
        EXPECT_EQ(PathText(p), c.expected) << c.selector;
        FDestroyPath(&p);
    }
    // The text serves as a marker: selectors 9 and 10 fail, 22 and 1000 succeed, and none of them
    // may change the path.
    Path p = TextPath("C:\\keep");
    EXPECT_EQ(FGetSpecialDir(9, p), kMgErrNotSupported);
    EXPECT_EQ(FGetSpecialDir(10, p), kMgErrNotSupported);
    EXPECT_EQ(FGetSpecialDir(22, p), kMgErrNone);
    EXPECT_EQ(FGetSpecialDir(1000, p), kMgErrNone);
    EXPECT_EQ(PathText(p), "C:\\keep");
    // The folder of the VI being loaded.
    EXPECT_EQ(FGetSpecialDir(6, p), kMgErrArg);
    Path vi = TextPath("C:\\apps\\main");
    ASSERT_EQ(SetLoaderVIFolder(vi), kMgErrNone);
    EXPECT_EQ(FGetSpecialDir(6, p), kMgErrNone);
    EXPECT_EQ(PathText(p), "C:\\apps\\main");
    FDestroyPath(&vi);
    // Selector 21 onto the empty path.
    Path empty = FEmptyPath(nullptr);
    // Kept out of the table above because that loop asks twice with one path, and this selector
    // builds on what the path already holds.
    EXPECT_EQ(FGetSpecialDir(21, empty), kMgErrNone);
    EXPECT_EQ(PathText(empty), "C:\\kq-rt");
    FDestroyPath(&empty);
    EXPECT_EQ(FGetSpecialDir(1, nullptr), kMgErrArg);
    FDestroyPath(&p);
}

TEST_F(SpecialDirs, CachedFoldersAndTemporaryNames) {
    Path p = FEmptyPath(nullptr);
    ASSERT_EQ(FGetLibDir(p), kMgErrNone);
    EXPECT_EQ(PathText(p), "C:\\kq-rt\\lib");
    ASSERT_EQ(FGetTempDir(p), kMgErrNone);
    EXPECT_EQ(PathText(p), "C:\\temp");
    ASSERT_EQ(FGetAppDir(p), kMgErrNone);
    EXPECT_EQ(PathText(p), "c:\\kq-rt\\system");
    ASSERT_EQ(FGetVILibDir(p), kMgErrNone);
    EXPECT_EQ(PathText(p), "C:\\kq-rt\\lib\\vi.lib");
    // The number in the name is the process id: for an id of 1234 the path is C:\temp\qx1234.tmp.
    Path t = FMakeTempPath(reinterpret_cast<ConstCStr>("qx%ld.tmp"), nullptr);
    ASSERT_NE(t, nullptr);
    EXPECT_EQ(PathText(t), "C:\\temp\\qx" + std::to_string(SupportProcessId()) + ".tmp");
    FDestroyPath(&t);
    FDestroyPath(&p);
    DisposeSpecialDirs();
    // Has no FDestroyPath at the end, because the failing FMakeTempPath below frees it; destroying
    // it here as well would free it twice.
    p = FEmptyPath(nullptr);
    EXPECT_EQ(FGetLibDir(p), kMgErrArg);
    EXPECT_EQ(FGetTempDir(p), kMgErrArg);
    // Without a temporary folder the given path is freed and null returned.
    EXPECT_EQ(FMakeTempPath(reinterpret_cast<ConstCStr>("x"), p), nullptr);
}

TEST_F(SpecialDirs, InitReadsTheLibraryFolderFromThePreferenceFile) {
    // The folder has to exist, since a key that names a missing one is passed over, as the second
    // half shows.
    std::filesystem::create_directories(mRoot.Host("C/other/lib"));
    Path lib = TextPath("C:\\other\\lib");
    ASSERT_EQ(CfgWrite(kCfgPath, "libdir", &lib), kMgErrNone);
    FDestroyPath(&lib);
    // The key is read when the cache is built, so a new value takes effect only after dispose and
    // init.
    DisposeSpecialDirs();
    ASSERT_EQ(InitSpecialDirs(), kMgErrNone);
    Path p = FEmptyPath(nullptr);
    // Only C:\other\lib was created, so vi.lib need not exist for this answer.
    ASSERT_EQ(FGetSpecialDir(kSpecVILib, p), kMgErrNone);
    EXPECT_EQ(PathText(p), "C:\\other\\lib\\vi.lib");
    // A key naming no folder: the application's default.
    lib = TextPath("C:\\missing");
    ASSERT_EQ(CfgWrite(kCfgPath, "libdir", &lib), kMgErrNone);
    FDestroyPath(&lib);
    DisposeSpecialDirs();
    ASSERT_EQ(InitSpecialDirs(), kMgErrNone);
    ASSERT_EQ(FGetLibDir(p), kMgErrNone);
    EXPECT_EQ(PathText(p), "C:\\kq-rt\\lib");
    FDestroyPath(&p);
}

TEST_F(SpecialDirs, SymbolicPrefixes) {
    // The names end at nullptr. The casts are needed because a variable argument list does not
    // convert the string buffer to the pointer that is expected.
    Path p = FMakePath(nullptr, kPathAbsolute, static_cast<PStr>(PS("<VILIB>")), static_cast<PStr>(PS("a")),
                       static_cast<PStr>(PS("b.vi")), nullptr);
    ASSERT_NE(p, nullptr);
    EXPECT_TRUE(FResolveSymbolicPath(p));
    EXPECT_EQ(PathText(p), "C:\\kq-rt\\lib\\vi.lib\\a\\b.vi");
    FDestroyPath(&p);
    p = FMakePath(nullptr, kPathAbsolute, static_cast<PStr>(PS("<osdatadir>")), static_cast<PStr>(PS("x")), nullptr);
    ASSERT_NE(p, nullptr);
    EXPECT_TRUE(FResolveSymbolicPath(p));
    EXPECT_EQ(PathText(p), "C:\\kq-rt\\x"); // selector 21 joins onto the empty path
    FDestroyPath(&p);
    // Relative, as the search path holds it ("<vilib>\*"): the same folder.
    p = FMakePath(nullptr, kPathRelative, static_cast<PStr>(PS("<vilib>")), static_cast<PStr>(PS("*")), nullptr);
    ASSERT_NE(p, nullptr);
    EXPECT_TRUE(FResolveSymbolicPath(p));
    EXPECT_EQ(PathText(p), "C:\\kq-rt\\lib\\vi.lib\\*");
    FDestroyPath(&p);
    // A folder that cannot be had: not-a-path, still true.
    p = FMakePath(nullptr, kPathAbsolute, static_cast<PStr>(PS("<topvi>")), static_cast<PStr>(PS("x")), nullptr);
    // True says only that a prefix was recognised. Whether a usable path came out has to be
    // checked separately with FIsAPath.
    EXPECT_TRUE(FResolveSymbolicPath(p));
    EXPECT_FALSE(FIsAPath(p));
    FDestroyPath(&p);
    p = TextPath("C:\\plain\\x");
    EXPECT_FALSE(FResolveSymbolicPath(p));
    EXPECT_EQ(PathText(p), "C:\\plain\\x");
    FDestroyPath(&p);
}

// Answers the archive lookup for a single name, rtd_About, and keeps the last name asked for. That
// name is static because the seams are plain function pointers with no object behind them.
struct ArchiveProbe {
    static inline std::string lastName;
    static MgErr FileInArchive(Path, ConstPStr name, void*) {
        // A Pascal string: name[0] is the length and the text follows without a terminator, so
        // "rtd_About" is a 9 and then nine characters.
        lastName.assign(reinterpret_cast<const char*>(name + 1), name[0]);
        return lastName == "rtd_About" ? kMgErrNone : kMgErrNotFound;
    }
    static MgErr KeepName(std::string*) { return kMgErrNone; }
};

TEST_F(SpecialDirs, DialogVIsInTheArchive) {
    // Static because Install is given its address, which is in use until TearDown removes the
    // seams after the test body has returned.
    static const SpecialDirSeams seams{&ArchiveProbe::FileInArchive, &ArchiveProbe::KeepName};
    gSpecialDirSeams.Install(&seams);
    Path p = nullptr;
    // No archive yet.
    EXPECT_EQ(FGetDialogVIPath(&p, PS("About")), kMgErrNotFound);
    EXPECT_EQ(p, nullptr);
    qxtest::WriteFile(mRoot.Host("C/kq-rt/system/vidialogs.rsc"), "RSRC");
    // The prefix is added only where it is absent: "About" and "rtd_About" both look up
    // "rtd_About", not "rtd_rtd_About".
    for (const char* name : {"About", "rtd_About"}) {
        ASSERT_EQ(FGetDialogVIPath(&p, PS(name)), kMgErrNone) << name;
        EXPECT_EQ(ArchiveProbe::lastName, "rtd_About");
        EXPECT_EQ(PathText(p), "c:\\kq-rt\\system\\vidialogs.rsc\\rtd_About");
    }
    // Failure also resets p, which held the path of the previous success, so the test has nothing
    // to destroy at the end.
    EXPECT_EQ(FGetDialogVIPath(&p, PS("Missing")), kMgErrNotFound);
    EXPECT_EQ(p, nullptr);
    EXPECT_EQ(FGetDialogRsrcPath(nullptr), kMgErrArg);
}

// Inserting at the current count appends, so the list keeps the order of the texts. The cleared
// handle makes that count start at 0.
ObjListHandle List(std::initializer_list<const char*> texts) {
    ObjListHandle h = reinterpret_cast<ObjListHandle>(AZNewHClr(16));
    for (const char* t : texts)
        EXPECT_EQ(HObjListInsert(h, TextPath(t), (*h)->count), kMgErrNone);
    return h;
}

// The entries are cleared before the handle is disposed, because they can be reached only through
// it.
void FreeList(ObjListHandle h) {
    FPathListClear(h);
    AZDisposeHandle(reinterpret_cast<UHandle>(h));
}

TEST_F(SpecialDirs, PathLists) {
    ObjListHandle two = List({"C:\\a", "C:\\b"});
    ObjListHandle three = List({"C:\\x", "C:\\y", "C:\\z"});
    // 1 means that the lists differ, here two entries against three; equal lists give 0.
    EXPECT_EQ(FPathListCmp(two, three), 1);
    // The destination comes first. It shrinks from three entries to two here, and below an empty
    // list grows to two.
    ASSERT_EQ(FPathListCopy(three, two), kMgErrNone);
    ASSERT_EQ((*three)->count, 2);
    EXPECT_EQ(PathText(static_cast<Path>((*three)->objs[1])), "C:\\b");
    EXPECT_EQ(FPathListCmp(two, three), 0);
    ObjListHandle empty = List({});
    ASSERT_EQ(FPathListCopy(empty, two), kMgErrNone);
    EXPECT_EQ((*empty)->count, 2);
    EXPECT_NE(static_cast<Path>((*empty)->objs[0]), static_cast<Path>((*two)->objs[0])); // copies
    FPathListClear(empty);
    EXPECT_EQ((*empty)->count, 0);
    EXPECT_EQ(FPathListCmp(empty, two), 1);
    FreeList(two);
    FreeList(three);
    FreeList(empty);
}

TEST_F(SpecialDirs, FPathWithinDir) {
    Path a = TextPath("C:\\a");
    // A Pascal string of length 0, which is not the same as no name: the empty name gives true,
    // nullptr gives false.
    uChar upLevel[1] = {0};
    EXPECT_TRUE(FPathWithinDir(a, upLevel));
    EXPECT_FALSE(FPathWithinDir(a, PS("b")));
    // Without a name: is the folder's parent inside the folder? No.
    EXPECT_FALSE(FPathWithinDir(a, nullptr));
    FDestroyPath(&a);
}

} // namespace
