// The target error log's entries about the libraries VIs lack, on VIs the
// loader brought into memory from real VI files: a library that is nowhere,
// a function of a library that is loaded, a subroutine that is missing; the
// walk over the top-level members of the application's resource file (a
// real archive); and the start-up events, all behind the built-application
// setting (configuration token 243).

#include <filesystem>

#include "mgsource/extcode/extcode.h"
#include "mgsource/settings/config.h"
#include "qxsource/base/pref.h"
#include "qxsource/hostproto/rterrlog.h"
#include "qxsource/vi/viobj.h"
#include "qxsource/vi/viobjseams.h"
#include "qxsource/vi/viopen.h"
#include "tests/qxsource/hostproto/errlog_entries.h"
#include "tests/qxsource/vi/loader_env.h"
#include "tests/support/seam_scope.h"

namespace {

using namespace qxtest;
using P = qxtest::TestPath;

using Entry = qxtest::LogEntry;

class HostLibsLogTest : public LoaderFixture {
protected:
    void SetUp() override {
        LoaderFixture::SetUp();
        ExtCodeInit();
        std::filesystem::create_directories(mRoot.Host("C"));
        const Bytes ini = {'[', 'q', 'x', 'r', 't', ']', '\n'};
        ASSERT_TRUE(resfixture::SaveFile(mRoot.Host("C/kq-rt.ini"), ini));
        ASSERT_EQ(CfgInit(), kMgErrNone);
        RQXClearLogEntries();
    }
    void TearDown() override {
        RQXClearLogEntries();
        gArchiveSeams.Remove();
        if (mArchive) CloseArchive(mArchive);
        CfgFini();
        LoaderFixture::TearDown();
        ExtCodeExit();
        EXPECT_EQ(ExtCodeLoadedCount(), 0);
    }
    static void SetBuiltApp(bool on) {
        int32 v = on ? 1 : 0;
        ASSERT_EQ(CfgWrite(kCfgBool, PrefTokenName(243).c_str(), &v), kMgErrNone);
    }
    void PutLibrary(const std::string& rel) {
        const std::string to = mRoot.Host("C/lib/" + rel);
        std::filesystem::create_directories(std::filesystem::path(to).parent_path());
        std::filesystem::copy_file(QX_FAKE_EXTLIB, to, std::filesystem::copy_options::overwrite_existing);
    }
    // Puts the VIs and a library "fixa.dll" in C:\lib and loads every VI.
    void LoadVIs() {
        PutLibrary("fixa.dll");
        PutVI(CallsFunctions("lonely.vi", {"nolib.dll:foo", "nolib.dll:bar"}));
        PutVI(CallsFunctions("okay.vi", {"fixa.dll:foo"}));
        PutVI(CallsFunctions("mixed.vi", {"fixa.dll:nosuch", "gone.dll:x"}));
        PutVI(CallsFunctions("other.vi", {"other.dll:f"}));
        vf::ViSpec sub = CallsFunctions("subr.vi", {"unused:x"});
        sub.lids->publics[0].refs.back().cls = vf::Fcc("QXSB");
        sub.lids->publics[0].refs.back().name = "nosub";
        PutVI(sub);
        P folder(Os(""));
        Path entries[] = {folder};
        VISearchSetPath(entries, 1, -1, false);
        for (const char* n : {"lonely.vi", "okay.vi", "mixed.vi", "other.vi", "subr.vi"})
            ASSERT_NE(Open(n), nullptr) << n;
        RQXClearLogEntries();
    }
    // The application's resource file: an archive of the VI files (a VI
    // file is made for a name that has none).
    void InstallAppArchive(const std::vector<std::pair<std::string, uint32_t>>& members) {
        vf::ArchiveSpec plan;
        for (const auto& [name, flags] : members) {
            vf::ArchiveMember m;
            m.name = name;
            m.flags = flags;
            m.contents = Exists(Host(name)) ? Get(name) : vf::BuildVI(SmallVI(name)).bytes;
            plan.members.push_back(m);
        }
        Put("app.qlb", vf::BuildArchive(plan).bytes);
        P path(Os("app.qlb"));
        ASSERT_EQ(OpenArchive(path, &mArchive, kFMOpenRead, nullptr, nullptr), kMgErrNone);
        gArchive = mArchive;
        static constexpr ArchiveSeams kSeams = {[] { return false; }, [] { return gArchive; },
                                                [](ArchiveCleanupProc, void*, int32) { return int32(0); }};
        gArchiveSeams.Install(&kSeams);
    }

    MCCookie mArchive = 0;
    static inline MCCookie gArchive = 0;
};

struct UnresolvedCase {
    const char* vi;
    int32 node;
    std::vector<Entry> expected;
};

// One entry per missing library, however many functions name it; a library
// that is loaded is never named, whether or not its function was found; an
// unresolved subroutine of the data space is named after its reference; a
// VI that is not in memory logs nothing.
TEST_F(HostLibsLogTest, UnresolvedLibrariesOfAVI) {
    ASSERT_NO_FATAL_FAILURE(LoadVIs());
    const UnresolvedCase cases[] = {
        {"lonely.vi", 5, {{0, 5, 1078, "nolib.dll"}}},
        {"okay.vi", 0, {}},
        {"mixed.vi", 9, {{0, 9, 1078, "gone.dll"}}},
        {"subr.vi", 0, {{0, 0, 1078, "nosub"}}},
        {"absent.vi", 0, {}},
    };
    for (const UnresolvedCase& c : cases) {
        RQXClearLogEntries();
        EXPECT_EQ(RQXLogUnresolvedLibs(PS(c.vi).data(), c.node), kMgErrNone) << c.vi;
        EXPECT_EQ(LogEntries(), c.expected) << c.vi;
    }
    // Without a host connection the VI has no channel: node 0.
    RQXClearLogEntries();
    EXPECT_EQ(RQXLogUnresolvedLibsOfVI(InMemory("lonely.vi")), kMgErrNone);
    EXPECT_EQ(LogEntries(), (std::vector<Entry>{{0, 0, 1078, "nolib.dll"}}));
    EXPECT_EQ(RQXLogUnresolvedLibsOfVI(nullptr), kMgErrArg);
}

// The application's top-level members are walked in order; members that are
// not top level, or not in memory, add nothing; the setting off, nothing at
// all; a full log ends the walk with its error.
TEST_F(HostLibsLogTest, UnresolvedLibrariesOfTheApplication) {
    ASSERT_NO_FATAL_FAILURE(LoadVIs());
    ASSERT_NO_FATAL_FAILURE(
        InstallAppArchive({{"lonely.vi", 0x10}, {"other.vi", 0}, {"notloaded.vi", 0x10}, {"mixed.vi", 0x10}}));
    const std::vector<Entry> both = {{0, 0, 1078, "nolib.dll"}, {0, 0, 1078, "gone.dll"}};

    SetBuiltApp(false);
    EXPECT_EQ(RQXLogUnresolvedLibsOfApp(), kMgErrNone);
    EXPECT_TRUE(LogEntries().empty());

    SetBuiltApp(true);
    EXPECT_EQ(RQXLogUnresolvedLibsOfApp(), kMgErrNone);
    EXPECT_EQ(LogEntries(), both);

    // Room for one more entry: the first member fills the log, the second
    // is refused and the walk stops there.
    RQXClearLogEntries();
    for (int32 i = 0; i < kRQXLogMaxEntries - 1; ++i)
        ASSERT_EQ(RQXMakeLogEntry(0, 0, 1, nullptr), kMgErrNone);
    EXPECT_EQ(RQXLogUnresolvedLibsOfApp(), kMgErrMemFull);
    const std::vector<Entry> all = LogEntries();
    ASSERT_EQ(all.size(), size_t(kRQXLogMaxEntries));
    EXPECT_EQ(all.back(), both.front());
}

struct StartupCase {
    bool builtApp;
    int32 which;
    int32 code; // 0: no entry
};

// The report of the application-files check becomes an entry only with the
// built-application setting on, and only for the two results it names.
TEST_F(HostLibsLogTest, StartupEventsFollowTheBuiltApplicationSetting) {
    const StartupCase cases[] = {
        {true, 1, 1079}, {true, 101, 1080}, {true, 0, 0}, {true, 7, 0}, {false, 1, 0}, {false, 101, 0},
    };
    for (const StartupCase& c : cases) {
        RQXClearLogEntries();
        SetBuiltApp(c.builtApp);
        RQXLogStartupEvent(c.which);
        const std::vector<Entry> want = c.code ? std::vector<Entry>{{0, 0, c.code, ""}} : std::vector<Entry>{};
        EXPECT_EQ(LogEntries(), want) << c.builtApp << " " << c.which;
    }
}

// The loader's check of the program's trailer reaches the log once the log
// is up, and stops reaching it when the log ends.
TEST_F(HostLibsLogTest, ApplicationFilesCheckReportsToTheLog) {
    SetBuiltApp(true);
    // A built application's settings: token 243 is on.
    static constexpr VIObjSeams kBuilt{[](UHandle) {}, [](VIRec*) -> int32 { return 0; }, [](VIRec*) { return true; },
                                       [](int32 token) { return token == 243; }, nullptr};
    qxtest::SeamScope built(gVIObjSeams, &kBuilt);
    RQXErrLogInit();
    AppFilesFlagReset();
    EXPECT_FALSE(AppFilesFlagSet()); // the test program carries no trailer
    const std::vector<Entry> got = LogEntries();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_TRUE(got[0].code == 1079 || got[0].code == 1080) << got[0].code;
    RQXErrLogShutdown();
    AppFilesFlagReset();
    EXPECT_FALSE(AppFilesFlagSet());
    EXPECT_TRUE(LogEntries().empty());
    AppFilesFlagReset();
}

} // namespace
