// Tests of the library file operations (Libraryn) on archives written by
// the fixture builder: member information, listing, copying out, and the
// operations that need a library opened for writing, which this target
// refuses; error codes, flags and texts from the application resource file.

#include <filesystem>

#include "mgsource/text/support.h"
#include "qxsource/vi/libraryfile.h"
#include "tests/qxsource/vi/archive_env.h"
#include "tests/support/report_capture.h"

namespace {

using namespace qxtest;
namespace vf = vifixture;
using P = qxtest::TestPath;

// The seam table takes plain functions without context, so the open file is handed to AppRes
// through this global. SetUp fills it and TearDown closes and clears it.
MCCookie gAppRes = 0;
MCCookie AppRes() {
    return gAppRes;
}

// The text is counted, not zero-terminated. A null handle gives "<null>", so it can't pass for an
// empty string.
std::string LStrText(LStrHandle h) {
    return h ? std::string(reinterpret_cast<const char*>((*h)->str), size_t((*h)->cnt)) : std::string("<null>");
}

// The starting values are ones the tests don't expect (a flag is 0 or 1, never 2), so an output
// that Libraryn leaves unwritten shows up.
struct Result {
    MgErr ret = -1;
    int32 code = -1;
    Bool8 flag = 2;
    std::string text;
};

class LibraryTest : public ArchiveFixture {
protected:
    void SetUp() override {
        ArchiveFixture::SetUp();
        // The application resource file with the error texts.
        resfixture::Contents c;
        vf::Out list;
        // The list is a 16-bit count followed by Pascal strings. Entry n reads "text n", so a text
        // a test gets back tells which error index was used: "text 5" means index 5.
        list.U16(25);
        for (int i = 1; i <= 25; i++)
            list.PStr("text " + std::to_string(i));
        c.resources.push_back(vf::MakeResource(resfixture::Fcc("STR#"), kLibraryErrorTextList, list.bytes));
        Put("app.rsc", resfixture::Write(c).bytes);
        P app(Os("app.rsc"));
        ASSERT_EQ(ROpenFile(app, kFMOpenRead, &gAppRes, nullptr, nullptr), kMgErrNone);
        // The table is static so that it outlives SetUp; its lambdas capture nothing, which lets
        // them become function pointers.
        static constexpr ArchiveSeams kSeams = {[] { return false; }, &AppRes,
                                                [](ArchiveCleanupProc, void*, int32) { return int32(0); }};
        gArchiveSeams.Install(&kSeams);

        vf::ArchiveSpec plan;
        // top.vi carries flag 0x10 and is reported as top level; mid.vi is given no flag here and
        // is not.
        plan.members = {VIMember("top.vi", true, 0x10), VIMember("mid.vi", false), PlainMember("notes.txt", {1, 0, 2})};
        // 0x07006061 becomes 0x61600007 in the file, yet the information and the listing must both
        // give 0x07006061.
        plan.members[1].version = __builtin_bswap32(0x7006061); // stored the other way round
        Put("lib.qlb", vf::BuildArchive(plan).bytes);
        mSpec = plan;
        std::filesystem::create_directories(mRoot.Host("C/out"));
        // The list starts with no bytes at all, not even a count, which FreeList has to allow for.
        mList = DSNewHandle(0);
        mText = reinterpret_cast<LStrHandle>(DSNewHandle(4));
    }
    void TearDown() override {
        // The capture must exist before CleanUpArchive runs, or a report made there would be
        // missed.
        ReportCapture rc;
        CleanUpArchive();
        // Every operation restored the cache-enable count and closed its archives.
        EXPECT_EQ(rc.Count("CleanUpArchive: gCachedArc.path non-NULL"), 0);
        // The handles inside the record and the list go first, since FreeList reads them out of
        // mList, which is disposed of next.
        FreeInfo();
        FreeList();
        DSDisposeHandle(mList);
        DSDisposeHandle(reinterpret_cast<UHandle>(mText));
        RCloseFile(gAppRes);
        gAppRes = 0;
        ArchiveFixture::TearDown();
    }
    // Runs one operation and gathers all its outputs. mInfo, mList and mText are shared by every
    // run of a test, so a later run can overwrite handles an earlier one left there; free those
    // first with FreeInfo or FreeList.
    Result Run(int32 op, const std::string& path, const std::string& dest = "") {
        P p(path);
        P d;
        // Without a destination, d stays as its default constructor made it, for the operations
        // that need one path only.
        if (!dest.empty()) d.p = TextPath(dest);
        Result r;
        r.ret = Libraryn(op, p, d, &mInfo, mList, &r.flag, &r.code, mText);
        r.text = LStrText(mText);
        return r;
    }
    void FreeInfo() {
        DSDisposeHandle(reinterpret_cast<UHandle>(mInfo.type));
        DSDisposeHandle(reinterpret_cast<UHandle>(mInfo.creator));
        // Clearing the record keeps TearDown from disposing of the same handles again when a test
        // has already called this.
        mInfo = LibraryMemberInfo{};
    }
    // The list is an int32 count and then records of six 4-byte words, of which words 0, 3 and 4
    // are handles: name, type and creator. The type of record 1 lies at 4 + 24 + 12 = 40.
    void FreeList() {
        if (!mList || DSGetHandleSize(mList) < 4) return;
        int32 n = 0;
        std::memcpy(&n, *mList, 4);
        for (int32 i = 0; i < n; i++)
            for (int32 w : {0, 3, 4}) {
                UHandle h;
                // Handles are stored as 4-byte words, so this relies on pointers of that size.
                std::memcpy(&h, *mList + 4 + 24 * i + 4 * w, 4);
                DSDisposeHandle(h);
            }
        // Only the count is cleared and the size stays, so a second call walks no records and
        // disposes of nothing twice.
        std::memset(*mList, 0, 4);
    }

    vf::ArchiveSpec mSpec;
    LibraryMemberInfo mInfo{};
    UHandle mList = nullptr;
    LStrHandle mText = nullptr;
};

TEST_F(LibraryTest, MemberInformationIgnoresCase) {
    const Result r = Run(kLibraryGetInfo, "C:\\lib\\lib.qlb\\TOP.VI");
    EXPECT_EQ(r.ret, kMgErrNone);
    EXPECT_EQ(r.code, kMgErrNone);
    EXPECT_EQ(r.flag, 0);
    EXPECT_EQ(r.text, "");
    EXPECT_EQ(LStrText(mInfo.type), "QXIN");
    EXPECT_EQ(LStrText(mInfo.creator), "QRVX");
    EXPECT_EQ(mInfo.version, 0x7006061u);
    EXPECT_EQ(size_t(mInfo.size), mSpec.members[0].contents.size());
    EXPECT_EQ(mInfo.cdate, mSpec.members[0].created);
    EXPECT_EQ(mInfo.mdate, mSpec.members[0].modified);
    EXPECT_EQ(mInfo.topLevel, 1);
    // A stored member; its version word stored the other way round.
    EXPECT_EQ(Run(kLibraryGetInfo, "C:\\lib\\lib.qlb\\mid.vi").code, kMgErrNone);
    EXPECT_EQ(mInfo.version, 0x7006061u);
    EXPECT_EQ(size_t(mInfo.size), mSpec.members[1].contents.size());
    EXPECT_EQ(mInfo.topLevel, 0);
    EXPECT_EQ(Run(kLibraryGetInfo, "C:\\lib\\lib.qlb\\absent.vi").code, kMgErrNotFound);
    EXPECT_EQ(Run(kLibraryGetInfo, "C:\\lib\\app.rsc\\x").code, kMgErrArg); // not a library
    // A word already in the usual order comes back as it is, so the swap seen for mid.vi depends
    // on the value.
    EXPECT_EQ(LibraryVersionWord(0x12345678), 0x12345678u);
}

TEST_F(LibraryTest, SettingInformationIsNotSupportedAndChangesNothing) {
    const Bytes before = Get("lib.qlb");
    mInfo.cdate = 1;
    // This contradicts the stored flag of top.vi, so a write that did happen would change the
    // bytes compared below.
    mInfo.topLevel = 0;
    const Result r = Run(kLibrarySetInfo, "C:\\lib\\lib.qlb\\top.vi");
    // The return value stays kMgErrNone even for a refused operation; the failure is told by the
    // code and the flag.
    EXPECT_EQ(r.ret, kMgErrNone);
    EXPECT_EQ(r.code, kMgErrNotSupported);
    EXPECT_EQ(r.flag, 1);
    EXPECT_EQ(Get("lib.qlb"), before);
}

TEST_F(LibraryTest, CopyingAMemberOutMakesAFileWithItsBytesAndTimes) {
    Result r = Run(kLibraryCopy, "C:\\lib\\lib.qlb\\top.vi", "C:\\out\\copy.vi");
    EXPECT_EQ(r.code, kMgErrNone);
    // A missing file compares as empty bytes, so the check fails cleanly instead of reading an
    // empty optional.
    EXPECT_EQ(resfixture::LoadFile(mRoot.Host("C/out/copy.vi")).value_or(Bytes{}), mSpec.members[0].contents);
    P copy("C:\\out\\copy.vi");
    FileInfoRecord info{};
    ASSERT_EQ(FGetInfo(copy, &info), kMgErrNone);
    EXPECT_EQ(info.mdate, mSpec.members[0].modified);
    // Into a folder that does not exist yet: it is made.
    r = Run(kLibraryCopy, "C:\\lib\\lib.qlb\\notes.txt", "C:\\fresh\\notes.txt");
    EXPECT_EQ(r.code, kMgErrNone);
    EXPECT_EQ(resfixture::LoadFile(mRoot.Host("C/fresh/notes.txt")).value_or(Bytes{}), (Bytes{1, 0, 2}));
    // A failed copy removes the folder it made.
    r = Run(kLibraryCopy, "C:\\lib\\lib.qlb\\absent.txt", "C:\\gone\\absent.txt");
    EXPECT_EQ(r.code, kMgErrNotFound);
    EXPECT_EQ(r.text, "text 3");
    EXPECT_FALSE(std::filesystem::exists(mRoot.Host("C/gone")));
}

TEST_F(LibraryTest, OperationsThatWriteALibraryAreRefused) {
    vf::ArchiveSpec other;
    other.members = {PlainMember("x.txt", {1})};
    Put("other.qlb", vf::BuildArchive(other).bytes);
    resfixture::SaveFile(mRoot.Host("C/out/plain.txt"), Bytes{'p'});
    // Taken once before all the cases and compared after the last, so no case may change the
    // library.
    const Bytes before = Get("lib.qlb");
    struct Case {
        const char* what;
        int32 op;
        std::string src, dest;
        MgErr code;
        std::string text;
    };
    // Whatever would change a library gives kMgErrNotSupported, including a move out and a delete,
    // which must take the member away. Unsuitable pairs of paths give kMgErrArg. An empty text
    // means the failure came without an entry of the error list.
    const Case cases[] = {
        {"copy into another library", kLibraryCopy, "C:\\lib\\lib.qlb\\top.vi", "C:\\lib\\other.qlb\\top.vi",
         kMgErrNotSupported, ""},
        {"rename inside the library", kLibraryMove, "C:\\lib\\lib.qlb\\top.vi", "C:\\lib\\lib.qlb\\new.vi",
         kMgErrNotSupported, ""},
        {"move out", kLibraryMove, "C:\\lib\\lib.qlb\\top.vi", "C:\\out\\moved.vi", kMgErrNotSupported, "text 5"},
        {"delete", kLibraryDelete, "C:\\lib\\lib.qlb\\top.vi", "", kMgErrNotSupported, "text 5"},
        {"copy a plain file in", kLibraryCopy, "C:\\out\\plain.txt", "C:\\lib\\lib.qlb\\plain.txt", kMgErrNotSupported,
         ""},
        {"plain to plain", kLibraryCopy, "C:\\out\\plain.txt", "C:\\out\\plain2.txt", kMgErrArg, ""},
        {"onto a folder", kLibraryCopy, "C:\\lib\\lib.qlb\\top.vi", "C:\\out", kMgErrArg, ""},
        {"copy out onto a library", kLibraryCopy, "C:\\lib\\lib.qlb\\top.vi", "C:\\lib\\other.qlb", kMgErrArg,
         "text 25"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const Result r = Run(c.op, c.src, c.dest);
        EXPECT_EQ(r.ret, kMgErrNone);
        EXPECT_EQ(r.code, c.code);
        EXPECT_EQ(r.flag, 1);
        EXPECT_EQ(r.text, c.text);
    }
    EXPECT_FALSE(std::filesystem::exists(mRoot.Host("C/out/moved.vi"))) << "no destination left behind";
    EXPECT_EQ(Get("lib.qlb"), before);
}

TEST_F(LibraryTest, ListingGivesEveryMemberInDirectoryOrder) {
    const Result r = Run(kLibraryList, "C:\\lib\\lib.qlb");
    ASSERT_EQ(r.code, kMgErrNone);
    ASSERT_EQ(DSGetHandleSize(mList), 4 + 3 * 24);
    int32 n = 0;
    std::memcpy(&n, *mList, 4);
    ASSERT_EQ(n, 3);
    for (int32 i = 0; i < n; i++) {
        const vf::ArchiveMember& m = mSpec.members[size_t(i)];
        uInt32 w[6];
        // The words are name, creation time, modification time, type, creator and version, in that
        // order.
        std::memcpy(w, *mList + 4 + 24 * i, 24);
        EXPECT_EQ(LStrText(reinterpret_cast<LStrHandle>(uintptr_t(w[0]))), m.name);
        EXPECT_EQ(w[1], m.created);
        EXPECT_EQ(w[2], m.modified);
        EXPECT_EQ(LStrText(reinterpret_cast<LStrHandle>(uintptr_t(w[3]))), resfixture::FccText(m.type));
        EXPECT_EQ(LStrText(reinterpret_cast<LStrHandle>(uintptr_t(w[4]))), "QRVX");
        EXPECT_EQ(w[5], 0x7006061u);
    }
    // The strings must be freed before the next run, which cuts the list down to 4 bytes and would
    // lose their handles.
    FreeList();
    // Not a library.
    EXPECT_EQ(Run(kLibraryList, "C:\\lib\\app.rsc").code, kMgErrArg);
    EXPECT_EQ(DSGetHandleSize(mList), 4);
}

TEST_F(LibraryTest, UnknownOperationsAndRelativePathsAreBadArguments) {
    Result r = Run(6, "C:\\lib\\lib.qlb\\top.vi");
    EXPECT_EQ(r.code, kMgErrArg);
    EXPECT_EQ(r.flag, 1);
    EXPECT_EQ(r.text, "");
    // Only the low 16 bits choose the operation.
    EXPECT_EQ(Run(0x10000 | kLibraryGetInfo, "C:\\lib\\lib.qlb\\top.vi").code, kMgErrNone);
    FreeInfo();
    for (int32 op = 0; op <= 6; op++) {
        SCOPED_TRACE(op);
        // The source is relative and the destination is not, so the source alone must cause the
        // refusal, whatever the operation.
        r = Run(op, "lib.qlb\\top.vi", "C:\\out\\x.vi");
        EXPECT_EQ(r.code, kMgErrArg);
        EXPECT_EQ(r.flag, 1);
    }
}

TEST_F(LibraryTest, CopyOutChecksItsArguments) {
    P src("C:\\lib\\lib.qlb\\top.vi");
    P rel("x\\y");
    P folder("C:\\out");
    // A Pascal string: one length byte and up to 255 characters.
    uChar text[256];
    int32 index = -1;
    // Mode 7 is unknown and the destination is a folder as well. Index 23 rather than the folder's
    // 22 shows that the mode is checked first.
    EXPECT_EQ(ArchiveCopyOut(src, folder, text, 7, &index), kMgErrArg);
    EXPECT_EQ(index, 23);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(text + 1), text[0]), "text 23");
    // Here the folder is wrong too, but the relative path is reported first.
    EXPECT_EQ(ArchiveCopyOut(rel, folder, text, kCopyOutCopy, &index), kMgErrArg);
    EXPECT_EQ(index, 24);
    EXPECT_EQ(ArchiveCopyOut(src, rel, text, kCopyOutCopy, &index), kMgErrArg);
    EXPECT_EQ(index, 24);
    EXPECT_EQ(ArchiveCopyOut(src, folder, text, kCopyOutCopy, &index), kMgErrArg);
    EXPECT_EQ(index, 22);
    P dest("C:\\out\\ok.vi");
    EXPECT_EQ(ArchiveCopyOut(src, dest, text, kCopyOutCopy, &index), kMgErrNone);
    // Success resets both outputs, clearing the index and text of the failures before it.
    EXPECT_EQ(index, 0);
    EXPECT_EQ(text[0], 0);
}

} // namespace
