// The seam steps whose higher floor came last, on real files: dialog VIs
// found inside a real archive through the special folders, text formatted
// into and scanned from files by path and by file refnum, and the archive
// code's application services. Each case runs first with the least table
// (the absent service's answer) and then with the composition root's.

#include <gtest/gtest.h>

#include <string>

#include "mgsource/files/ByteStream.h"
#include "mgsource/files/bytestreamseams.h"
#include "mgsource/files/filemgr.h"
#include "mgsource/memory/memory.h"
#include "qxsource/app/lastseams.h"
#include "qxsource/base/path.h"
#include "qxsource/base/specialdirseams.h"
#include "qxsource/dio/filerefnum.h"
#include "qxsource/typeddata/builtintd.h"
#include "qxsource/typeddata/formatstr.h"
#include "qxsource/typeddata/scanstr.h"
#include "qxsource/typeddata/textfileseams.h"
#include "qxsource/vi/appresfile.h"
#include "qxsource/vi/archiveservices.h"
#include "tests/qxsource/app/app_env.h"
#include "tests/qxsource/vi/archive_env.h"
#include "tests/support/pascal_string.h"
#include "tests/support/seam_scope.h"
#include "tools/vifixture/archive.h"

namespace {

using qxtest::PStrBuf;
using qxtest::TextPath;

LStrHandle NewLStr(const std::string& s) {
    auto h = reinterpret_cast<LStrHandle>(DSNewHandle(int32(4 + s.size())));
    (*h)->cnt = int32(s.size());
    std::memcpy((*h)->str, s.data(), s.size());
    return h;
}

// The installed tables are the composition root's, put in by its own install
// routine for the test and taken out after it (other tests of this program
// put their own tables into the same seams).
template <void (*Install)(), void (*Remove)()> struct Installed {
    Installed() { Install(); }
    ~Installed() { Remove(); }
};

// The archive tests' start: memory, threads, resources, the special folders
// on a temporary root (with C:\lib), the archives' extensions.
class LastSeams : public qxtest::ArchiveFixture {};

// The dialog VIs live in the archive "vidialogs.rsc" of the system folder:
// without the archive look-up none is found; with it the members are.
TEST_F(LastSeams, DialogVIsAreFoundInsideTheRealArchive) {
    vifixture::ArchiveSpec plan;
    plan.members = {qxtest::PlainMember("rtd_About", {1, 2, 3}), qxtest::PlainMember("rtd_Other", {4})};
    const auto image = vifixture::BuildArchive(plan).bytes;
    qxtest::WriteFile(mRoot.Host("C/kq-rt/system/vidialogs.rsc"),
                      std::string(reinterpret_cast<const char*>(image.data()), image.size()));
    Path p = nullptr;
    {
        qxtest::SeamScope<SpecialDirSeams> absent(gSpecialDirSeams, nullptr); // no archive holds anything
        EXPECT_EQ(FGetDialogVIPath(&p, PStrBuf("About")), kMgErrNotFound);
        EXPECT_EQ(p, nullptr);
    }
    Installed<&AppInstallSpecialDirSeams, &AppRemoveSpecialDirSeams> installed;
    struct Case {
        const char* name;
        MgErr err;
        const char* member;
    } cases[] = {{"About", kMgErrNone, "rtd_About"},
                 {"rtd_Other", kMgErrNone, "rtd_Other"},
                 {"Missing", kMgErrNotFound, nullptr}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(FGetDialogVIPath(&p, PStrBuf(c.name)), c.err);
        if (c.member) {
            EXPECT_EQ(qxtest::PathText(p), std::string("c:\\kq-rt\\system\\vidialogs.rsc\\") + c.member);
            FDestroyPath(&p);
        } else {
            EXPECT_EQ(p, nullptr);
        }
    }
}

// Format Into File by path opens (or makes) the file and hands its refnum
// back; by refnum it goes on where the file stands; Scan From File reads it.
TEST_F(LastSeams, TextGoesIntoFilesByPathAndByRefnum) {
    ASSERT_EQ(FileIOInit(), kMgErrNone);
    struct FileIOOff {
        ~FileIOOff() { FileIOUninit(); }
    } fileIOOff;
    int32 n = 9;
    int32 args[3] = {0, 0, 0};
    ArgPair pair{BuiltinTD(kTDI32), &n};
    std::memcpy(args + 1, &pair, sizeof pair);
    LStrHandle fmt = NewLStr("v=%d\n");
    Path path = TextPath("C:\\temp\\out.txt");
    int32 ref = 0;
    {
        // Least table: no refnum is known and no file can be opened.
        qxtest::SeamScope<QxTextFileSeams> absent(gTextFileSeams, nullptr);
        EXPECT_EQ(FormatIntoFile(nullptr, &fmt, path, 1, &ref, 1, args), -int32(kMgErrNotSupported));
        EXPECT_EQ(ref, 0);
    }
    Installed<&AppInstallTextFileSeams, &AppRemoveTextFileSeams> installed;
    ASSERT_EQ(FormatIntoFile(nullptr, &fmt, path, 1, &ref, 1, args), 0);
    ASSERT_NE(ref, 0);
    EXPECT_TRUE(FIsARefNum(FileRefNum(ref)));
    n = 10;
    EXPECT_EQ(FormatIntoFile(nullptr, &fmt, reinterpret_cast<void*>(uintptr_t(ref)), 0, nullptr, 1, args), 0);
    EXPECT_EQ(FCloseRefNum(ref), 0);
    EXPECT_FALSE(FIsARefNum(FileRefNum(ref)));
    EXPECT_EQ(qxtest::ReadFile(mRoot.Host("C/temp/out.txt")), "v=9\r\nv=10\r\n");
    // A refnum that is not a file's is refused.
    EXPECT_EQ(FormatIntoFile(nullptr, &fmt, reinterpret_cast<void*>(uintptr_t(ref)), 0, nullptr, 1, args),
              -int32(kMgErrArg));

    // Scanned back by path (opened read-only, closed after).
    int32 got = 0;
    ArgPair out{BuiltinTD(kTDI32), &got};
    std::memcpy(args + 1, &out, sizeof out);
    LStrHandle scanFmt = NewLStr("v=%d");
    EXPECT_GE(ScanFromFile(nullptr, &scanFmt, path, 1, nullptr, 1, nullptr, args), 0);
    EXPECT_EQ(got, 9);
    FDestroyPath(&path);
    DSDisposeHandle(reinterpret_cast<UHandle>(fmt));
    DSDisposeHandle(reinterpret_cast<UHandle>(scanFmt));
}

// A scan reads a refnum's file through a byte stream, which holds the
// refnum's use: a close on another clump meanwhile takes the refnum at once
// but leaves the file open for the stream until it ends.
TEST_F(LastSeams, AFileClosedWhileAStreamReadsItStaysOpenUntilTheStreamEnds) {
    ASSERT_EQ(FileIOInit(), kMgErrNone);
    struct FileIOOff {
        ~FileIOOff() { FileIOUninit(); }
    } fileIOOff;
    qxtest::WriteFile(mRoot.Host("C/temp/in.txt"), "abcdef");
    Path path = TextPath("C:\\temp\\in.txt");
    FileRefNum ref = 0;
    ASSERT_EQ(FOpenRefNumByMode(path, 0, kFMOpenRead, &ref), kMgErrNone);
    {
        qxtest::SeamScope<ByteStreamSeams> least(gByteStreamSeams, nullptr); // no refnum resolves
        FileByteStream absent;
        EXPECT_EQ(absent.AttachRefNum(int32(ref)), kMgErrArg);
    }
    Installed<&AppInstallByteStreamSeams, &AppRemoveByteStreamSeams> installed;
    const auto openAlone = [&] {
        File f = nullptr;
        const MgErr err = FMOpen(&f, path, kFMOpenRead, kFMDenyReadWrite);
        if (!err) FMClose(f);
        return err == kMgErrNone;
    };
    {
        FileByteStream fs;
        ASSERT_EQ(fs.AttachRefNum(int32(ref)), kMgErrNone);
        uChar b = 0;
        ASSERT_EQ(fs.ReadByte(&b), kMgErrNone);
        EXPECT_EQ(b, 'a');
        EXPECT_EQ(FCloseRefNum(int32(ref)), 0);
        EXPECT_FALSE(FIsARefNum(ref));
        EXPECT_FALSE(openAlone()); // the stream's file is still open
        char rest[5] = {};
        int32 got = 0;
        EXPECT_EQ(fs.Read(5, &got, rest), kMgErrNone);
        EXPECT_EQ(std::string(rest, size_t(got)), "bcdef");
        FileByteStream late;
        EXPECT_EQ(late.AttachRefNum(int32(ref)), kMgErrArg);
    }
    EXPECT_TRUE(openAlone()); // closed with the stream
    FDestroyPath(&path);
}

// The archive code asks the application for its resource file and the
// program's embedded-files flag, and hangs its cache cleanup on the calling
// VI: absent, none of them; installed, the started application's file, no
// embedded files (the test program carries none) and no cleanup for a
// caller that is no VI.
class LastSeamsApp : public qxtest::AppEnv {};

TEST_F(LastSeamsApp, TheArchiveCodeAsksTheApplication) {
    ASSERT_EQ(Start(), kMgErrNone) << AllReports();
    ASSERT_NE(AppResFile(), 0u);
    const auto cleanup = [](void*) -> int32 { return 0; };
    {
        qxtest::SeamScope<ArchiveSeams> absent(gArchiveSeams, nullptr);
        EXPECT_EQ(ArchiveAppResFile(), 0u);
        EXPECT_FALSE(ArchiveAppFilesFlagSet());
        EXPECT_EQ(ArchiveSetCleanupProc(cleanup, nullptr, 2), 0);
    }
    Installed<&AppInstallArchiveSeams, &AppRemoveArchiveSeams> installed;
    EXPECT_EQ(ArchiveAppResFile(), AppResFile());
    EXPECT_FALSE(ArchiveAppFilesFlagSet());
    EXPECT_EQ(ArchiveSetCleanupProc(cleanup, nullptr, 2), 0);
    MGSendStopEvent();
    EXPECT_EQ(ArchiveAppResFile(), 0u);
}

} // namespace
