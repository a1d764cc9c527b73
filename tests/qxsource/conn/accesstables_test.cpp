// The servers' access tables as start-up builds them from a preference file
// in a temporary target root: keys, defaults, overrides, the enabling flags,
// and start-up and shutdown run twice.

#include "qxsource/conn/accesstables.h"

#include "qxsource/conn/ownnameseams.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <ostream>
#include <string>
#include <vector>

#include "mgsource/memory/memory.h"
#include "mgsource/settings/config.h"
#include "mgsource/threads/thread.h"
#include "tests/qxsource/conn/access_test_util.h"
#include "tests/qxsource/server/proxied_names_fixture.h"
#include "tests/support/pascal_string.h"
#include "tests/support/seam_scope.h"
#include "tests/support/target_root_test.h"

namespace {

using qxtest::PStrBuf;
using qxtest::access::IP;
using qxtest::access::List;

// Read by the seam function below when a name is asked for, so a test that wants another name must
// set it before the tables are built.
std::string gOwnName;
// Ignores its argument, so the same name comes back whatever value is passed.
std::string OwnName(int32) {
    return gOwnName;
}

// A table as text: entries joined by "|", each as written ("c+", "+", "-"
// and the name; VI entries with their limit when it is not the default);
// "absent" for a null table.
std::string Describe(int32 id) {
    // The id must be in range: an unknown id gives a null descriptor, which the next line would
    // dereference.
    const QxAccessTableDesc* d = QxAccessTableDescFor(id);
    std::string out;
    // The descriptor's kind selects the accessor. Asking the accessor of the other kind gives
    // null, which would read as "absent" even for a table that exists.
    if (d->host) {
        TcpAccessTable t = QxHostAccessTable(id);
        if (!t) return "absent";
        for (int32 i = 0; i < TcpAccessCount(t); ++i) {
            const TcpAccessEntry* e = TcpAccessEntryAt(t, i);
            // Names are Pascal strings: byte 0 holds the length and the text starts at byte 1, so
            // the length is passed explicitly.
            const std::string name(reinterpret_cast<const char*>(e->name + 1), e->name[0]);
            // Invalid is one value of the masked kind field, so it is compared for equality, not
            // tested as a bit. It takes precedence over the signs below, and the name keeps its
            // own text: "+1.2.3" reads "!+1.2.3".
            const bool invalid = (e->flags & kQXSAccessKindMask) == kQXSAccessInvalid;
            const char* sign = invalid                          ? "!"
                               : (e->flags & kQXSAccessControl) ? "c+"
                               : (e->flags & kQXSAccessAllow)   ? "+"
                                                                : "-";
            // A table without entries leaves the text empty, which keeps it distinct from
            // "absent".
            out += (i ? "|" : "") + std::string(sign) + name;
        }
        return out;
    }
    ViAccessTable t = QxViAccessTable(id);
    if (!t) return "absent";
    for (int32 i = 0; i < ViAccessCount(t); ++i) {
        const ViAccessEntry* e = ViAccessEntryAt(t, i);
        const std::string pat(reinterpret_cast<const char*>(e->pattern + 1), e->pattern[0]);
        // 300 is left out, so "60+Panel*.vi" shows its limit while an entry that spells out 300
        // looks like one without a limit.
        const std::string limit = e->limit != 300 ? std::to_string(e->limit) : "";
        // Anything without the allow flag gets "-", so the malformed entry "abc" reads "-abc",
        // just like a real denial.
        out += (i ? "|" : "") + limit + ((e->flags & kQXSAccessAllow) ? "+" : "-") + pat;
    }
    return out;
}

// Runs a test against a fresh target root and a fixed own name. Building the tables is left to the
// test body, since preferences and name must be in place first.
class AccessTablesTest : public qxtest::TargetRootTest {
protected:
    void SetUp() override {
        ASSERT_EQ(MemInit(), kMgErrNone);
        ASSERT_EQ(ThInit(), kMgErrNone);
        TargetRootTest::SetUp();
        ASSERT_EQ(CfgInit(), kMgErrNone);
        gOwnName = "rt-target.lab";
        mOwnName.Use({&OwnName});
    }
    void TearDown() override {
        // Tables go first, while the seam and the configuration are still up. A test that has
        // already shut them down is fine, because a second call does nothing.
        QxAccessTablesUninit();
        mOwnName.Restore();
        CfgFini();
        TargetRootTest::TearDown();
    }
    // Writes the preference file with a last-write time of its own, so that
    // the next read takes it from disk.
    void WritePrefs(const std::string& body) {
        // Static, so the stamps keep rising across the tests of one process: 5000000, 5000010 and
        // so on. Two writes within the same second still get different times.
        static std::atomic<long> sNext{5000000};
        const std::string path = mRoot.Host("C/kq-rt.ini");
        qxtest::WriteFile(path, "[qxrt]\n" + body);
        timespec times[2];
        times[0].tv_sec = times[1].tv_sec = sNext.fetch_add(10);
        times[0].tv_nsec = times[1].tv_nsec = 0;
        // Set after the write, which would otherwise leave the current time on the file. A failed
        // assertion only leaves this function, so callers wrap the call in
        // ASSERT_NO_FATAL_FAILURE.
        ASSERT_EQ(0, utimensat(AT_FDCWD, path.c_str(), times, 0));
    }
    qxtest::SeamOverride<QxOwnNameSeams> mOwnName{gQxOwnNameSeams};
};

struct Case {
    const char* what;
    const char* prefs; // body of the section
    const char* ownName;
    const char* tables[kQxAccessTableCount]; // tcp hosts, VI server VIs, engine hosts, web hosts, web VIs
    bool paranoid;
};

// Only the TCP hosts and web hosts depend on an enabling flag: the first is on by default, the
// second off. The web VI table is built either way. An empty value counts as no value, so
// "server.tcp.access=" still gives "+rt-target.lab".
const Case kCases[] = {
    {"defaults", "", "rt-target.lab", {"+rt-target.lab", "+*", "+*", "absent", "+*"}, true},
    {"no own name gives an empty list", "", "", {"", "+*", "+*", "absent", "+*"}, true},
    {"TCP VI Server disabled",
     "server.tcp.enabled=False\nserver.tcp.access=\"+*\"\n",
     "rt-target.lab",
     {"absent", "+*", "+*", "absent", "+*"},
     true},
    {"web server enabled with its default",
     "WebServer.Enabled=True\n",
     "rt-target.lab",
     {"+rt-target.lab", "+*", "+*", "c+*", "+*"},
     true},
    {"every key set",
     "server.tcp.enabled=True\nserver.tcp.paranoid=False\nserver.tcp.access=\"+10.1.*;-10.1.2.3\"\n"
     "server.vi.access=\"-*;+Main.vi\"\nRTTarget.HostAccess=\"-*;+127.0.0.2\"\n"
     "WebServer.Enabled=True\nWebServer.TcpAccess=\"+*;c+127.0.0.1\"\nWebServer.ViAccess=\"60+Panel*.vi;abc\"\n",
     "rt-target.lab",
     {"+10.1.*|-10.1.2.3", "-*|+Main.vi", "-*|+127.0.0.2", "+*|c+127.0.0.1", "60+Panel*.vi|-abc"},
     false},
    {"keys compared ignoring case",
     "SERVER.VI.ACCESS=\"-*\"\nrttarget.hostaccess=\"+1.2.3.4\"\n",
     "x",
     {"+x", "-*", "+1.2.3.4", "absent", "+*"},
     true},
    {"web hosts ignored while the web server is off",
     "WebServer.TcpAccess=\"+*\"\n",
     "rt-target.lab",
     {"+rt-target.lab", "+*", "+*", "absent", "+*"},
     true},
    {"empty value and invalid entries",
     "server.tcp.access=\nRTTarget.HostAccess=\"+1.2.3\"\n",
     "rt-target.lab",
     {"+rt-target.lab", "+*", "!+1.2.3", "absent", "+*"},
     true},
};

// GoogleTest finds this by argument-dependent lookup; without it a failing case would be printed
// as raw bytes.
void PrintTo(const Case& c, std::ostream* os) {
    *os << c.what;
}

class AccessTablesCases : public AccessTablesTest, public ::testing::WithParamInterface<Case> {};

TEST_P(AccessTablesCases, BuiltFromKeysOrDefaults) {
    const Case& c = GetParam();
    // Replaces the name set by SetUp, before the build below uses it for the default TCP list.
    gOwnName = c.ownName;
    ASSERT_NO_FATAL_FAILURE(WritePrefs(c.prefs));
    ASSERT_EQ(QxAccessTablesInit(), kMgErrNone);
    for (int32 id = 0; id < kQxAccessTableCount; ++id)
        EXPECT_EQ(Describe(id), c.tables[id]) << QxAccessTableDescFor(id)->key;
    EXPECT_EQ(QxTcpServerParanoid(), c.paranoid);
}

// Test names allow no spaces, so the index is used instead of the description: "case4" is "every
// key set".
INSTANTIATE_TEST_SUITE_P(Prefs, AccessTablesCases, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<Case>& i) { return "case" + std::to_string(i.index); });

// The "-" sign must be written for the invalid VI entry of the case table.
TEST_F(AccessTablesTest, DescribeMarksInvalidVIEntriesAsDenying) {
    ASSERT_NO_FATAL_FAILURE(WritePrefs("WebServer.ViAccess=\"abc\"\n"));
    ASSERT_EQ(QxAccessTablesInit(), kMgErrNone);
    const ViAccessEntry* e = ViAccessEntryAt(QxViAccessTable(kQxWebServerVIs), 0);
    ASSERT_NE(e, nullptr);
    // Compares the whole flags word, so no allow bit may accompany the invalid kind. The text form
    // cannot show this.
    EXPECT_EQ(e->flags, kQXSAccessInvalid);
}

TEST_F(AccessTablesTest, TablesAnswerChecksAndShutdownDeniesEverything) {
    ASSERT_NO_FATAL_FAILURE(WritePrefs("RTTarget.HostAccess=\"-*;+127.0.0.2\"\nserver.vi.access=\"-*;+Main*\"\n"
                                       "WebServer.Enabled=True\n"));
    ASSERT_EQ(QxAccessTablesInit(), kMgErrNone);
    EXPECT_TRUE(QXSTcpAccessAllowed(QxHostAccessTable(kQxEngineHosts), IP(127, 0, 0, 2), 1));
    EXPECT_FALSE(QXSTcpAccessAllowed(QxHostAccessTable(kQxEngineHosts), IP(127, 0, 0, 3), 1));
    // No web host list is given, so the default "c+*" grants control to this address.
    EXPECT_TRUE(QXSTcpControlAllowed(QxHostAccessTable(kQxWebServerHosts), IP(127, 0, 0, 3), 1));
    // "main.vi" matches "+Main*", so the pattern comparison ignores case.
    EXPECT_TRUE(QXSViAccessAllowed(QxViAccessTable(kQxViServerVIs), PStrBuf("main.vi"), nullptr));
    EXPECT_FALSE(QXSViAccessAllowed(QxViAccessTable(kQxViServerVIs), PStrBuf("Other.vi"), nullptr));
    EXPECT_EQ(QxHostAccessTable(kQxViServerVIs), nullptr); // a VI table is no host table
    EXPECT_EQ(QxViAccessTable(kQxEngineHosts), nullptr);

    QxAccessTablesUninit();
    QxAccessTablesUninit(); // idempotent
    for (int32 id = 0; id < kQxAccessTableCount; ++id)
        EXPECT_EQ(Describe(id), "absent") << QxAccessTableDescFor(id)->key;
    // The address allowed above is now refused: a null table denies.
    EXPECT_FALSE(QXSTcpAccessAllowed(QxHostAccessTable(kQxEngineHosts), IP(127, 0, 0, 2), 0));
}

TEST_F(AccessTablesTest, InitTwiceReadsOnceAndAgainAfterShutdown) {
    ASSERT_NO_FATAL_FAILURE(WritePrefs("server.vi.access=\"-*\"\n"));
    ASSERT_EQ(QxAccessTablesInit(), kMgErrNone);
    ASSERT_NO_FATAL_FAILURE(WritePrefs("server.vi.access=\"+A.vi\"\n"));
    // Succeeds without rebuilding, so the new file has no effect until the tables have been shut
    // down.
    ASSERT_EQ(QxAccessTablesInit(), kMgErrNone);
    EXPECT_EQ(Describe(kQxViServerVIs), "-*");
    QxAccessTablesUninit();
    ASSERT_EQ(QxAccessTablesInit(), kMgErrNone);
    EXPECT_EQ(Describe(kQxViServerVIs), "+A.vi");
}

TEST_F(AccessTablesTest, RespecifyReplacesOneTableAndRejectsBadIds) {
    ASSERT_EQ(QxAccessTablesInit(), kMgErrNone);
    // Stays owned by this scope and is disposed before TearDown releases the tables, so the table
    // must not take over the handle.
    List list({"-*", "c+127.0.0.2"});
    ASSERT_EQ(QxAccessTableRespecify(kQxEngineHosts, list.h), kMgErrNone);
    EXPECT_EQ(Describe(kQxEngineHosts), "-*|c+127.0.0.2");
    EXPECT_EQ(Describe(kQxViServerVIs), "+*");
    // Just past the last id and just below the first, the two edges of the valid range.
    EXPECT_EQ(QxAccessTableRespecify(kQxAccessTableCount, list.h), kMgErrArg);
    EXPECT_EQ(QxAccessTableRespecify(-1, list.h), kMgErrArg);
    EXPECT_EQ(QxAccessTableDescFor(kQxAccessTableCount), nullptr);
}

// The default source of the target's own name: the host side's name for the
// target, forward to its address and back to the name the address has.
class OwnNameTest : public qxtest::ProxiedNamesFixture {
protected:
    void SetUp() override {
        ProxiedNamesFixture::SetUp();
        char host[256] = {};
        // The last byte of the zeroed buffer is kept back, so the name ends in a null even if it
        // is cut short.
        ASSERT_EQ(gethostname(host, sizeof host - 1), 0);
        mHost = host;
    }
    void TearDown() override {
        QxAccessTablesUninit();
        ProxiedNamesFixture::TearDown();
    }
    std::string mHost;
};

TEST_F(OwnNameTest, ForwardThenReverseGivesTheDefaultEntry) {
    mNames->AddForward(mHost, IP(127, 0, 0, 2));
    mNames->AddReverse(IP(127, 0, 0, 2), "rt-self.lab");
    EXPECT_EQ(QxOwnHostName(), "rt-self.lab");
    ASSERT_EQ(QxAccessTablesInit(), kMgErrNone);
    EXPECT_EQ(Describe(kQxTcpServerHosts), "+rt-self.lab");
}

// Without a reverse name there is no fallback to the forward one. The table exists but is empty,
// and it refuses even the target's own address.
TEST_F(OwnNameTest, NoReverseNameGivesAnEmptyList) {
    mNames->AddForward(mHost, IP(127, 0, 0, 2));
    EXPECT_EQ(QxOwnHostName(), "");
    ASSERT_EQ(QxAccessTablesInit(), kMgErrNone);
    EXPECT_EQ(Describe(kQxTcpServerHosts), "");
    EXPECT_FALSE(QXSTcpAccessAllowed(QxHostAccessTable(kQxTcpServerHosts), IP(127, 0, 0, 2), 1));
}

// No forward entry is added, so the lookup already ends at its first step.
TEST_F(OwnNameTest, UnknownOwnNameGivesAnEmptyList) {
    EXPECT_EQ(QxOwnHostName(), "");
}

} // namespace
