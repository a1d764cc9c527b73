// The stored image of a VI that the remote-panel server hands to a client:
// a member of the library archive the VI was loaded from (compressed or
// stored), else the file at the VI's path. Archives are written by the
// independent fixture builder.

#include "qxsource/hostproto/rtdownload.h"
#include "qxsource/vi/linkername.h"
#include "qxsource/vi/viload.h"
#include "qxsource/vi/viobj.h"
#include "tests/qxsource/vi/archive_env.h"

namespace {

using namespace qxtest;
namespace vf = vifixture;
using P = qxtest::TestPath;

class HostImageTest : public ArchiveFixture {
protected:
    void SetUp() override {
        ArchiveFixture::SetUp();
        ASSERT_EQ(LinkerNamesInit(), kMgErrNone);
        vf::ArchiveSpec plan;
        plan.members = {PlainMember("packed.vi", Bytes(7000, 0)), PlainMember("stored.vi", {0, 1, 2, 0, 3}, false)};
        mMembers = plan.members;
        Put("lib.qlb", vf::BuildArchive(plan).bytes);
        Put("plain.vi", {9, 8, 7});
    }
    void TearDown() override {
        if (mVI.linkerName) LinkerNameRelease(mVI.linkerName);
        mVI.linkerName = nullptr;
        FDestroyPath(&mVI.path);
        LinkerNamesUninit();
        ArchiveFixture::TearDown();
    }
    // The VI as the loader leaves it: its name, its path, the archive-member flag.
    void Name(const std::string& name, const std::string& path, bool inArchive) {
        if (mVI.linkerName) LinkerNameRelease(mVI.linkerName);
        LinkerNameFindOrCreate(PS(name).data(), &mVI.linkerName);
        ASSERT_NE(mVI.linkerName, nullptr);
        LinkerNameAddRef(mVI.linkerName);
        FDestroyPath(&mVI.path);
        P p(path);
        mVI.path = FEmptyPath(nullptr);
        FPathCpy(mVI.path, p);
        mVI.viFlags3 = inArchive ? kVIFlag3InArchive : 0;
    }
    Bytes Image(MgErr* err) {
        UHandle h = nullptr;
        *err = RQXReadVIFileImage(&mVI, &h);
        Bytes b = HandleBytes(h);
        if (h) AZDisposeHandle(h);
        return b;
    }
    VIRec mVI;
    std::vector<vf::ArchiveMember> mMembers;
};

TEST_F(HostImageTest, AMemberOfALibraryArchiveIsReadFromTheArchive) {
    for (const vf::ArchiveMember& m : mMembers) {
        SCOPED_TRACE(m.name);
        Name(m.name, Os("lib.qlb\\" + m.name), true);
        MgErr err = kMgErrArg;
        EXPECT_EQ(Image(&err), m.contents);
        EXPECT_EQ(err, kMgErrNone);
    }
}

TEST_F(HostImageTest, AnAbsentMemberOrArchiveIsAnErrorAndAPlainVIIsItsFile) {
    MgErr err = kMgErrNone;
    Name("absent.vi", Os("lib.qlb\\absent.vi"), true);
    EXPECT_TRUE(Image(&err).empty());
    EXPECT_NE(err, kMgErrNone);
    Name("packed.vi", Os("nosuch.qlb\\packed.vi"), true);
    EXPECT_TRUE(Image(&err).empty());
    EXPECT_NE(err, kMgErrNone);
    Name("plain.vi", Os("plain.vi"), false);
    EXPECT_EQ(Image(&err), (Bytes{9, 8, 7}));
    EXPECT_EQ(err, kMgErrNone);
}

} // namespace
