// Start-up shared by the archive tests: a temporary target root with the
// special folders (temporary folder C:\temp), the file and resource
// managers, the extension tables of VIs, controls, templates and archives,
// and helpers to place archives written by the fixture builder.
#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "mgsource/files/filemgr.h"
#include "mgsource/memory/memory.h"
#include "mgsource/resources/resource.h"
#include "mgsource/text/supportinit.h"
#include "mgsource/threads/thread.h"
#include "mgsource/time/timemgr.h"
#include "platform/drives.h"
#include "qxsource/base/path.h"
#include "qxsource/vi/archive.h"
#include "qxsource/vi/archiveservices.h"
#include "tests/qxsource/base/special_dirs_root.h"
#include "tests/support/target_root.h"
#include "tests/support/test_path.h"
#include "tools/resfixture/resfixture.h"
#include "tools/vifixture/archive.h"

namespace qxtest {

using Bytes = std::vector<uint8_t>;

// Builds a length-prefixed string: one length byte, then the text with no terminator, so "a.vi"
// becomes 4, 'a', '.', 'v', 'i'. The length must fit the one byte, so s may hold at most 255
// characters. In calls such as PS(name).data() the vector lives only until the end of the full
// expression, so the pointer must not be kept.
inline std::vector<uChar> PS(const std::string& s) {
    std::vector<uChar> p(s.size() + 1);
    p[0] = uChar(s.size());
    std::memcpy(p.data() + 1, s.data(), s.size());
    return p;
}

// A missing fixture records a failure with its name but does not stop the test, which goes on with
// empty bytes.
inline Bytes FixtureFile(const std::string& name) {
    auto b = resfixture::LoadFile(std::string(VI_FIXTURE_DIR) + "/" + name);
    EXPECT_TRUE(b.has_value()) << name;
    return b.value_or(Bytes{});
}

inline Bytes HandleBytes(UHandle h) {
    return h ? Bytes(*h, *h + AZGetHandleSize(h)) : Bytes{};
}

class ArchiveFixture : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_EQ(MemInit(), kMgErrNone);
        ASSERT_EQ(ThInit(), kMgErrNone);
        ASSERT_EQ(InitSupport(), kMgErrNone);
        // An ASSERT inside a called function only leaves that function; the wrapper makes SetUp
        // stop as well when the folders cannot be made.
        ASSERT_NO_FATAL_FAILURE(StartSpecialDirs(mRoot, "lib"));
        ASSERT_EQ(FMInit(), kMgErrNone);
        RSetResMemMapping(false);
        ASSERT_EQ(RInitResourceMgr(), kMgErrNone);
        gArchiveSeams.Remove();
        ArchiveReadSettings();
        // Each row is 8 bytes, a 4-byte type and the extension with its terminating null, so the
        // array can be copied into the table as it stands.
        struct Ext {
            uInt32 type;
            char text[4];
        };
        const Ext exts[] = {{FourCC("QXAR"), "qlb"}, {FourCC("QXIN"), "vi"},  {FourCC("QXCC"), "ctl"},
                            {FourCC("sVIN"), "vit"}, {FourCC("sVCC"), "ctt"}, {FourCC("QXSB"), "qsb"}};
        const int32 n = int32(sizeof exts / sizeof exts[0]);
        // A 4-byte count followed by the rows: six extensions give 4 + 48 = 52 bytes.
        UHandle table = AZNewHandle(4 + 8 * n);
        std::memcpy(*table, &n, 4);
        std::memcpy(*table + 4, exts, sizeof exts);
        FSetRezExtTables(table, nullptr);
    }
    // CleanUpArchive comes first because it removes temporary files and so still needs the target
    // root, which is cleared last.
    void TearDown() override {
        CleanUpArchive();
        gArchiveSeams.Remove();
        FSetRezExtTables(nullptr, nullptr);
        RFiniResourceMgr();
        DisposeSpecialDirs();
        pl::SetTargetRoot(nullptr);
    }
    // Host path of a file in C:\lib, and its OS text.
    std::string Host(const std::string& name) const { return mRoot.Host("C/lib/" + name); }
    static std::string Os(const std::string& name) { return "C:\\lib\\" + name; }
    // A failed save leaves only Put, not the test that called it.
    void Put(const std::string& name, const Bytes& bytes) { ASSERT_TRUE(resfixture::SaveFile(Host(name), bytes)); }
    Bytes Get(const std::string& name) const { return resfixture::LoadFile(Host(name)).value_or(Bytes{}); }
    // Takes a full host path as Host and Temp return it, unlike Put and Get, which take a bare
    // name.
    bool Exists(const std::string& hostPath) const { return resfixture::LoadFile(hostPath).has_value(); }
    // The host path of a temporary member file such as "uarc%ld.vi".
    std::string Temp(const std::string& pattern) const {
        char name[64];
        // The pattern is the format string itself, so it must hold exactly one %ld: for process
        // 1234, "uarc2%ld.vi" gives "uarc21234.vi".
        std::snprintf(name, sizeof name, pattern.c_str(), long(SupportProcessId()));
        return mRoot.Host(std::string("C/temp/") + name);
    }

    TempTargetRoot mRoot;
};

// A plain member (not a VI) of the given bytes.
inline vifixture::ArchiveMember PlainMember(const std::string& name, const Bytes& contents, bool compressed = true) {
    vifixture::ArchiveMember m;
    m.name = name;
    m.type = resfixture::Fcc("TEXT");
    m.contents = contents;
    m.compressed = compressed;
    // The two times differ so that a test notices when they are swapped.
    m.modified = 0xD1000000;
    m.created = 0xD0800000;
    return m;
}

inline vifixture::ArchiveMember VIMember(const std::string& name, bool compressed = true, uint32_t flags = 0) {
    vifixture::ArchiveMember m;
    m.name = name;
    // The comparison is case-sensitive and a bare ".ctl" counts as a VI, since the name must be
    // longer than the suffix.
    m.type = name.size() > 4 && name.substr(name.size() - 4) == ".ctl" ? vifixture::kTypeControl : vifixture::kTypeVI;
    m.contents = FixtureFile(name);
    m.compressed = compressed;
    m.flags = flags;
    return m;
}

} // namespace qxtest
