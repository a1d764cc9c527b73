// Tests of REdLoadResFile and REdSaveResFile on real files in a temporary
// target root, checked against the independent fixture builder.

#include "qxsource/base/resedit.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstring>
#include <filesystem>
#include <string>

#include "mgsource/files/filemgr.h"
#include "mgsource/memory/memory.h"
#include "mgsource/resources/resource.h"
#include "platform/drives.h"
#include "platform/files.h"
#include "tests/support/target_root.h"
#include "tests/support/test_path.h"
#include "tools/resfixture/resfixture.h"

namespace rf = resfixture;

namespace {

using P = qxtest::TestPath;

// Takes the length from the string itself, so B("") gives an empty byte list, which Sample() uses
// for a resource without data.
rf::Bytes B(const std::string& s) {
    return rf::Bytes(s.begin(), s.end());
}

// The list begins with a 32-bit count. The handle is dereferenced without a null check, so a test
// must first know that a list exists: loading an empty file leaves it null.
int32 Count(UHandle list) {
    int32 n = 0;
    std::memcpy(&n, *list, 4);
    return n;
}

// Entries lie packed behind the 4-byte count, 16 bytes apart, so entry 2 starts at 4 + 16 * 2 =
// 36. The result is a copy, but its name and data handles are still those of the list and must not
// be used once the list is disposed.
REdEntry Entry(UHandle list, int32 i) {
    REdEntry e;
    std::memcpy(&e, *list + 4 + 16 * i, 16);
    return e;
}

// A null handle and an empty string both read as "". A test that must tell a missing name from an
// empty one compares the handle with nullptr itself.
std::string Text(LStrHandle h) {
    return h ? std::string(reinterpret_cast<const char*>((*h)->str), size_t((*h)->cnt)) : "";
}

// Builds the count-then-text form that list entries hold. There is no terminator: "x" takes 4 + 1
// = 5 bytes. The tests put the handle into a list entry and afterwards dispose the list, not the
// handle.
LStrHandle NewLStr(const std::string& s) {
    LStrHandle h = reinterpret_cast<LStrHandle>(DSNewHandle(int32(s.size()) + 4));
    (*h)->cnt = int32(s.size());
    std::memcpy((*h)->str, s.data(), s.size());
    return h;
}

class REdTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The drives are pointed at the temporary root before the file and resource managers start
        // on them.
        pl::SetTargetRoot(mRoot.Dir().c_str());
        ASSERT_EQ(FMInit(), kMgErrNone);
        ASSERT_EQ(RInitResourceMgr(), kMgErrNone);
    }
    void TearDown() override {
        // Goes before the resource manager ends. The list may be null here, as after the
        // empty-file test or a failed load.
        REdDisposeList(&mList);
        RFiniResourceMgr();
        pl::SetTargetRoot(nullptr);
    }
    // Names the host's side of a file on drive C: Host("a.rsc") is the file that the engine opens
    // as C:\a.rsc.
    std::string Host(const std::string& n) const { return mRoot.Host("C/" + n); }

    qxtest::TempTargetRoot mRoot;
    // Null stands for no list yet. Loads append to it, so a test that wants a fresh result loads
    // into a list of its own.
    UHandle mList = nullptr;
};

// The order is mixed on purpose: QXIN 9, STR# 1, QXIN 2. A load has to gather the two QXIN
// resources and put 2 before 9. Only one resource has a name and one has no data, which covers
// both edge cases.
rf::Contents Sample() {
    rf::Contents c;
    c.resources = {
        {FourCC("QXIN"), 9, "Nine", 0, B("nine"), 0},
        {FourCC("STR#"), 1, std::nullopt, 0, rf::EncodeStrList({"a", "b"}), 0},
        {FourCC("QXIN"), 2, std::nullopt, 0, B(""), 0},
    };
    return c;
}

TEST_F(REdTest, LoadListsTypesInOrderAndIdsAscending) {
    ASSERT_TRUE(rf::SaveFile(Host("a.rsc"), rf::Write(Sample()).bytes));
    P path("C:\\a.rsc");
    ASSERT_EQ(REdLoadResFile(path, &mList), kMgErrNone);
    ASSERT_NE(mList, nullptr);
    ASSERT_EQ(Count(mList), 3);
    const REdEntry e0 = Entry(mList, 0), e1 = Entry(mList, 1), e2 = Entry(mList, 2);
    EXPECT_EQ(e0.type, FourCC("QXIN"));
    EXPECT_EQ(e0.id, 2);
    // A resource without a name has a null name handle, not an empty string. Text() could not show
    // the difference.
    EXPECT_EQ(e0.name, nullptr);
    EXPECT_EQ(Text(e0.data), "");
    EXPECT_EQ(e1.id, 9);
    EXPECT_EQ(Text(e1.name), "Nine");
    EXPECT_EQ(Text(e1.data), "nine");
    EXPECT_EQ(e2.type, FourCC("STR#"));
    // Loading again appends.
    ASSERT_EQ(REdLoadResFile(path, &mList), kMgErrNone);
    // 3 + 3 = 6: the same types and ids are listed twice, not merged.
    EXPECT_EQ(Count(mList), 6);
}

TEST_F(REdTest, EmptyFileLeavesTheListAlone) {
    P path("C:\\e.rsc");
    // A valid resource file that holds no resources: the load succeeds and allocates nothing.
    ASSERT_EQ(RCreateFile(path, 1, FourCC("QRVX"), FourCC("QXRS"), 0666), kMgErrNone);
    ASSERT_EQ(REdLoadResFile(path, &mList), kMgErrNone);
    EXPECT_EQ(mList, nullptr);
}

TEST_F(REdTest, SaveThenLoadGivesTheSameResources) {
    ASSERT_TRUE(rf::SaveFile(Host("a.rsc"), rf::Write(Sample()).bytes));
    P in("C:\\a.rsc"), out("C:\\b.rsc");
    ASSERT_EQ(REdLoadResFile(in, &mList), kMgErrNone);
    // The older content is not a resource file, so the save must replace it without having to read
    // it.
    qxtest::WriteFile(Host("b.rsc"), "an older file that the save replaces");
    ASSERT_EQ(REdSaveResFile(out, &mList), kMgErrNone);
    // Byte for byte what the independent builder makes of the same list.
    rf::Contents want;
    // The expected file carries this type and creator, although the list passed to the save holds
    // neither.
    want.fileType = FourCC("QXRS");
    want.creator = FourCC("QRVX");
    want.resources = {
        {FourCC("QXIN"), 2, std::nullopt, 0, B(""), 0},
        {FourCC("QXIN"), 9, "Nine", 0, B("nine"), 0},
        {FourCC("STR#"), 1, std::nullopt, 0, rf::EncodeStrList({"a", "b"}), 0},
    };
    EXPECT_EQ(rf::LoadFile(Host("b.rsc")).value(), rf::Write(want).bytes);
    // A second list, because loading into mList would append to the entries it is compared with.
    UHandle again = nullptr;
    ASSERT_EQ(REdLoadResFile(out, &again), kMgErrNone);
    ASSERT_EQ(Count(again), 3);
    for (int32 i = 0; i < 3; i++) {
        EXPECT_EQ(Entry(again, i).type, Entry(mList, i).type);
        EXPECT_EQ(Entry(again, i).id, Entry(mList, i).id);
        EXPECT_EQ(Text(Entry(again, i).name), Text(Entry(mList, i).name));
        EXPECT_EQ(Text(Entry(again, i).data), Text(Entry(mList, i).data));
    }
    REdDisposeList(&again);
}

// A saved file keeps the permissions of the file it replaces; a new one
// gets the usual ones.
TEST_F(REdTest, SavedFileKeepsThePermissionsOfTheOneItReplaces) {
    ASSERT_TRUE(rf::SaveFile(Host("a.rsc"), rf::Write(Sample()).bytes));
    P in("C:\\a.rsc"), out("C:\\b.rsc");
    ASSERT_EQ(REdLoadResFile(in, &mList), kMgErrNone);
    // Gives the permission bits, or -1 when the file cannot be examined, so that a missing file
    // fails the comparison.
    auto mode = [&] {
        struct stat st;
        return ::stat(Host("b.rsc").c_str(), &st) == 0 ? int(st.st_mode & 07777) : -1;
    };
    // The -1 round has no older file and expects the permissions of a new one.
    for (const int kept : {0600, 0640, 0604, -1}) {
        SCOPED_TRACE(kept);
        // Clears away the file saved by the round before. In the first round there is nothing to
        // remove, which is no error.
        std::filesystem::remove(Host("b.rsc"));
        if (kept >= 0) {
            qxtest::WriteFile(Host("b.rsc"), "an older file that the save replaces");
            // Set by chmod because the mode given when a file is created would be cut by the
            // umask.
            ASSERT_EQ(::chmod(Host("b.rsc").c_str(), mode_t(kept)), 0);
        }
        ASSERT_EQ(REdSaveResFile(out, &mList), kMgErrNone);
        // For a new file with a umask of 022 this expects 0666 & ~022 = 0644.
        EXPECT_EQ(mode(), kept >= 0 ? kept : 0666 & ~int(pl::GetProcessUmask()));
    }
}

TEST_F(REdTest, FailedSaveLeavesNoFile) {
    P out("C:\\c.rsc");
    for (int variant = 0; variant < 2; variant++) {
        // Room for the count and two entries, 36 bytes, built by hand because a load would not
        // give such a list.
        mList = DSNewHClr(4 + 2 * 16);
        const int32 n = 2;
        std::memcpy(*mList, &n, 4);
        REdEntry e{FourCC("QXIN"), 1, nullptr, NewLStr("x")};
        std::memcpy(*mList + 4, &e, 16);
        // variant 0: the second entry repeats the type and id; 1: it has no data.
        REdEntry f{FourCC("QXIN"), variant == 0 ? 1 : 2, NewLStr("name"), variant == 0 ? NewLStr("y") : nullptr};
        // The second entry starts at 4 + 16 = 20.
        std::memcpy(*mList + 20, &f, 16);
        EXPECT_EQ(REdSaveResFile(out, &mList), 14);
        EXPECT_EQ(FExists(out), 0);
        EXPECT_FALSE(std::filesystem::exists(Host("c.rsc.tmp")));
        // Disposed in each round, since the next one puts a new list into the same variable.
        REdDisposeList(&mList);
    }
}

// The new file is written beside the old one and takes its place only when
// complete: a save that fails, or cannot even begin, leaves the old file
// byte for byte, and no temporary file stays behind.
TEST_F(REdTest, FailedSaveKeepsThePreviousFile) {
    const rf::Bytes old = rf::Write(Sample()).bytes;
    ASSERT_TRUE(rf::SaveFile(Host("keep.rsc"), old));
    P out("C:\\keep.rsc");
    // An entry repeating a type and id: 14.
    mList = DSNewHClr(4 + 2 * 16);
    const int32 n = 2;
    std::memcpy(*mList, &n, 4);
    REdEntry e{FourCC("QXIN"), 1, nullptr, NewLStr("x")};
    REdEntry f{FourCC("QXIN"), 1, nullptr, NewLStr("y")};
    std::memcpy(*mList + 4, &e, 16);
    std::memcpy(*mList + 20, &f, 16);
    EXPECT_EQ(REdSaveResFile(out, &mList), 14);
    EXPECT_EQ(rf::LoadFile(Host("keep.rsc")).value(), old);
    // The old file held open denying writers: refused with the error a
    // create over it gives, the file as it was.
    REdDisposeList(&mList);
    // This list is valid, so a refusal can come only from the open file and not from the entries.
    mList = DSNewHClr(4 + 16);
    const int32 one = 1;
    std::memcpy(*mList, &one, 4);
    const REdEntry g{FourCC("QXIN"), 1, nullptr, NewLStr("z")};
    std::memcpy(*mList + 4, &g, 16);
    File holder = nullptr;
    ASSERT_EQ(FMOpen(&holder, out, kFMOpenRead, kFMDenyWrite), kMgErrNone);
    // The expected error is learned from a second file held in the same way: creating over it must
    // fail, and the save must then fail with the same code.
    P probePath("C:\\probe.rsc");
    qxtest::WriteFile(Host("probe.rsc"), "x");
    File probeHolder = nullptr, probe = nullptr;
    ASSERT_EQ(FMOpen(&probeHolder, probePath, kFMOpenRead, kFMDenyWrite), kMgErrNone);
    const MgErr createErr = FCreateAlways(&probe, probePath, 0666, kFMOpenReadWrite, kFMDenyNone, nullptr);
    // Without this, two successes would compare equal below and the refusal would go untested.
    ASSERT_NE(createErr, kMgErrNone);
    EXPECT_EQ(FMClose(probeHolder), kMgErrNone);
    // The probe must be gone before the folder is searched for leftovers at the end.
    EXPECT_EQ(FRemove(probePath), kMgErrNone);
    EXPECT_EQ(REdSaveResFile(out, &mList), createErr);
    EXPECT_EQ(FMClose(holder), kMgErrNone);
    EXPECT_EQ(rf::LoadFile(Host("keep.rsc")).value(), old);
    // A resource refnum open on the old file does not stop the save, and
    // keeps reading the old file whole.
    MCCookie held = 0;
    ASSERT_EQ(ROpenFile(out, kFMOpenRead, &held, nullptr, nullptr), kMgErrNone);
    EXPECT_EQ(REdSaveResFile(out, &mList), kMgErrNone);
    UHandle nine = nullptr;
    // The new file holds only QXIN 1, so finding QXIN 9 shows that the refnum still reads the old
    // contents.
    ASSERT_EQ(RGet(held, FourCC("QXIN"), 9, &nine), kMgErrNone);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(*nine), 4), "nine");
    EXPECT_EQ(RCloseFile(held), kMgErrNone);
    EXPECT_NE(rf::LoadFile(Host("keep.rsc")).value(), old);
    size_t files = 0;
    for (const auto& entry : std::filesystem::directory_iterator(mRoot.Host("C")))
        files += entry.path().filename() != "keep.rsc";
    // Counting everything but keep.rsc finds a leftover under whatever name it was given.
    EXPECT_EQ(files, 0u) << "a temporary file stayed behind";
}

// A long name is saved through a temporary name of the engine's own in the
// same folder.
TEST_F(REdTest, LongPathsSaveThroughAShortTemporaryName) {
    const std::string folder(200, 'd');
    const std::string name = std::string(51, 'n') + ".rsc";
    std::filesystem::create_directories(Host(folder));
    qxtest::WriteFile(Host(folder + "/" + name), "an older file that the save replaces");
    const std::string text = "C:\\" + folder + "\\" + name;
    // 3 for the drive, 200 for the folder, 1 for the separator and 55 for the name make 259.
    ASSERT_EQ(text.size(), 259u); // with ".tmp" past the limit
    P out(text);
    ASSERT_TRUE(rf::SaveFile(Host("a.rsc"), rf::Write(Sample()).bytes));
    P in("C:\\a.rsc");
    ASSERT_EQ(REdLoadResFile(in, &mList), kMgErrNone);
    ASSERT_EQ(REdSaveResFile(out, &mList), kMgErrNone);
    UHandle again = nullptr;
    ASSERT_EQ(REdLoadResFile(out, &again), kMgErrNone);
    EXPECT_EQ(Count(again), 3);
    REdDisposeList(&again);
    // The source a.rsc lies in the root of the drive, not in this folder, so the saved file should
    // be alone here.
    size_t files = 0;
    for (const auto& entry : std::filesystem::directory_iterator(Host(folder)))
        files += entry.path().filename() != name;
    EXPECT_EQ(files, 0u) << "a temporary file stayed behind";
}

// A save through a symbolic link writes the file the link names and leaves
// the link a link; a file the user named "<name>.tmp" beside either is
// never touched.
TEST_F(REdTest, SaveThroughALinkWritesItsTargetAndLeavesTheUsersFilesAlone) {
    std::filesystem::create_directories(Host("real"));
    qxtest::WriteFile(Host("real/t.rsc"), "an older file that the save replaces");
    // The link text is relative and is resolved from the link's own folder, which leads to
    // C/real/t.rsc.
    std::filesystem::create_symlink("real/t.rsc", Host("t.rsc"));
    qxtest::WriteFile(Host("t.rsc.tmp"), "mine");
    qxtest::WriteFile(Host("real/t.rsc.tmp"), "mine too");
    ASSERT_TRUE(rf::SaveFile(Host("a.rsc"), rf::Write(Sample()).bytes));
    P in("C:\\a.rsc");
    ASSERT_EQ(REdLoadResFile(in, &mList), kMgErrNone);
    P out("C:\\t.rsc");
    ASSERT_EQ(REdSaveResFile(out, &mList), kMgErrNone);
    EXPECT_TRUE(std::filesystem::is_symlink(Host("t.rsc")));
    // A missing file becomes an empty byte list, so it is reported as a failed read instead of
    // throwing.
    const rf::ReadResult r = rf::Read(rf::LoadFile(Host("real/t.rsc")).value_or(rf::Bytes{}));
    ASSERT_TRUE(r.ok()) << r.message;
    EXPECT_EQ(r.contents.resources.size(), 3u);
    EXPECT_EQ(qxtest::ReadFile(Host("t.rsc.tmp")), "mine");
    EXPECT_EQ(qxtest::ReadFile(Host("real/t.rsc.tmp")), "mine too");
    size_t files = 0;
    for (const auto& entry : std::filesystem::directory_iterator(Host("real")))
        files += entry.path().filename() != "t.rsc" && entry.path().filename() != "t.rsc.tmp";
    EXPECT_EQ(files, 0u) << "a temporary file stayed behind";
}

TEST_F(REdTest, FailedLoadFreesTheList) {
    ASSERT_TRUE(rf::SaveFile(Host("a.rsc"), rf::Write(Sample()).bytes));
    P good("C:\\a.rsc"), missing("C:\\none.rsc");
    ASSERT_EQ(REdLoadResFile(good, &mList), kMgErrNone);
    // The list holds three entries from the good load, and they are lost too: a failed load does
    // not hand back what was there before.
    EXPECT_NE(REdLoadResFile(missing, &mList), kMgErrNone);
    EXPECT_EQ(mList, nullptr);
    rf::Bytes bad = rf::Write(Sample()).bytes;
    // One changed byte at the very start is enough for the file to be refused as no resource file.
    bad[0] = 'X';
    ASSERT_TRUE(rf::SaveFile(Host("bad.rsc"), bad));
    P badPath("C:\\bad.rsc");
    EXPECT_EQ(REdLoadResFile(badPath, &mList), kMgErrNotResFile);
    EXPECT_EQ(mList, nullptr);
}

} // namespace
