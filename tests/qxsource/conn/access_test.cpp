// Access lists without the network: entry parsing, building, the checks of
// address and VI entries, the log lines, and tables replaced while other
// threads check them.

#include "qxsource/conn/access.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "mgsource/files/pathmgr.h"
#include "mgsource/memory/memory.h"
#include "mgsource/threads/thread.h"
#include "qxapi/memory.h"
#include "qxapi/strings.h"
#include "tests/qxsource/conn/access_test_util.h"
#include "tests/support/pascal_string.h"
#include "tests/support/report_capture.h"

namespace {

using qxtest::PStrBuf;
using qxtest::access::HostTable;
using qxtest::access::IP;
using qxtest::access::List;
using qxtest::access::ViTable;

// Starts the memory and thread managers before each test that builds tables. The entry-parsing
// tests do without it, as they parse into an entry on the stack.
class AccessTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_EQ(MemInit(), kMgErrNone);
        ASSERT_EQ(ThInit(), kMgErrNone);
    }
};

// ---- Host entries -----------------------------------------------------------------

struct HostCase {
    const char* entry;
    int32 flags; // kind and bits; 1 for invalid
    uInt32 address;
    // The bits that must agree: 0xFFFF0000 for "10.1.*", and all of them for a full address. It is
    // 0 for entries that are not addresses.
    uInt32 mask;
    // A valid entry keeps the text behind its sign, so "c+*" is stored as "*". An invalid one
    // keeps everything, sign included.
    const char* name; // stored text
};

class HostEntryTest : public ::testing::TestWithParam<HostCase> {};

// The parser reports an invalid entry twice, by its result and in the flags, and the two must
// agree. It still fills in every field, so address and mask are checked for invalid entries as
// well.
TEST_P(HostEntryTest, ParsesToKindAddressMaskAndName) {
    const HostCase& c = GetParam();
    TcpAccessEntry e;
    const bool valid = ParseTcpAccessEntry(PStrBuf(c.entry), &e);
    EXPECT_EQ(valid, c.flags != kQXSAccessInvalid);
    EXPECT_EQ(e.flags, c.flags);
    EXPECT_EQ(e.address, c.address);
    EXPECT_EQ(e.mask, c.mask);
    // The stored name is a Pascal string: its length is in the first byte and the text follows.
    EXPECT_EQ(std::string(reinterpret_cast<char*>(e.name + 1), e.name[0]), c.name);
}

// There is no bit for denying. An entry with "-" simply lacks this one, which is why "-*" expects
// the bare kind.
constexpr int32 kAllow = kQXSAccessAllow;
// "c+" grants access and control together.
constexpr int32 kCtl = kQXSAccessAllow | kQXSAccessControl;

INSTANTIATE_TEST_SUITE_P(
    Table, HostEntryTest,
    ::testing::Values(HostCase{"+*", kQXSAccessAny | kAllow, 0, 0, "*"}, HostCase{"-*", kQXSAccessAny, 0, 0, "*"},
                      HostCase{"c+*", kQXSAccessAny | kCtl, 0, 0, "*"},
                      HostCase{"+127.0.0.2", kQXSAccessExact | kAllow, 0x7F000002, 0xFFFFFFFF, "127.0.0.2"},
                      HostCase{"+10.1.*", kQXSAccessPrefix | kAllow, 0x0A010000, 0xFFFF0000, "10.1.*"},
                      HostCase{"-10.*", kQXSAccessPrefix, 0x0A000000, 0xFF000000, "10.*"},
                      HostCase{"+1.2.3.*", kQXSAccessPrefix | kAllow, 0x01020300, 0xFFFFFF00, "1.2.3.*"},
                      HostCase{"+1.2.3.4*", kQXSAccessPrefix | kAllow, 0x01020304, 0xFFFFFFFF, "1.2.3.4*"},
                      HostCase{"+Server-1", kQXSAccessName | kAllow, 0, 0, "Server-1"},
                      HostCase{"+rig.lab.example", kQXSAccessName | kAllow, 0, 0, "rig.lab.example"},
                      HostCase{"-*.lab.example", kQXSAccessDomain, 0, 0, "*.lab.example"},
                      // Stored as written; it never matches a (lower-cased) peer name.
                      HostCase{"+*.LAB.Example", kQXSAccessDomain | kAllow, 0, 0, "*.LAB.Example"},
                      // Invalid: the whole entry text is kept.
                      HostCase{"", 1, 0, 0, ""}, HostCase{"c", 1, 0, 0, "c"}, HostCase{"c+", 1, 0, 0, "c+"},
                      HostCase{"+", 1, 0, 0, "+"}, HostCase{"*", 1, 0, 0, "*"}, HostCase{"x+*", 1, 0, 0, "x+*"},
                      HostCase{"+10.1*", 1, 0, 0, "+10.1*"}, HostCase{"+10.1", 1, 0, 0, "+10.1"},
                      HostCase{"+1.2.3.4.5", 1, 0, 0, "+1.2.3.4.5"}, HostCase{"+1.2.*.4", 1, 0, 0, "+1.2.*.4"},
                      HostCase{"+256.1.1.1", 1, 0, 0, "+256.1.1.1"}, HostCase{"+123", 1, 0, 0, "+123"},
                      // 2^32 + 1 would wrap to 1: too large for 32 bits.
                      HostCase{"+4294967297.0.0.1", 1, 0, 0, "+4294967297.0.0.1"},
                      HostCase{"+99999999999999999999.1.1.1", 1, 0, 0, "+99999999999999999999.1.1.1"},
                      HostCase{"-*.", 1, 0, 0, "-*."}, HostCase{"+*x", 1, 0, 0, "+*x"},
                      HostCase{"+*.5", 1, 0, 0, "+*.5"}, HostCase{"+a..b", 1, 0, 0, "+a..b"},
                      HostCase{"+.a", 1, 0, 0, "+.a"}, HostCase{"+a.", 1, 0, 0, "+a."},
                      HostCase{"+a_b", 1, 0, 0, "+a_b"}, // A last label with a letter makes a host name.
                      HostCase{"+1.2.3.4x", kQXSAccessName | kAllow, 0, 0, "1.2.3.4x"},
                      HostCase{"+1.2.3.4**", 1, 0, 0, "+1.2.3.4**"}, HostCase{"+*.*", 1, 0, 0, "+*.*"}));

// ---- Host checks ------------------------------------------------------------------

struct CheckCase {
    std::vector<std::string> list;
    uInt32 peer;
    // When set, an entry that is invalid counts as a match and denies; when 0, the scan passes
    // over it.
    int32 strict;
    int32 allowed;
    int32 control;
};

// Takes its start-up from AccessTest, since building a table needs the memory manager, and its
// cases from the parameter interface.
class HostCheckTest : public AccessTest, public ::testing::WithParamInterface<CheckCase> {};

TEST_P(HostCheckTest, TheLastMatchingEntryDecides) {
    const CheckCase& c = GetParam();
    HostTable t(c.list);
    ASSERT_EQ(t.err, 0);
    EXPECT_EQ(QXSTcpAccessAllowed(t.table, c.peer, c.strict), c.allowed);
    EXPECT_EQ(QXSTcpControlAllowed(t.table, c.peer, c.strict), c.control);
}

INSTANTIATE_TEST_SUITE_P(
    Table, HostCheckTest,
    ::testing::Values(
        CheckCase{{"+*"}, IP(10, 0, 0, 1), 0, 1, 0}, CheckCase{{"+*", "-*"}, IP(10, 0, 0, 1), 0, 0, 0},
        CheckCase{{"-*", "+*"}, IP(10, 0, 0, 1), 1, 1, 0}, CheckCase{{"c+*"}, IP(10, 0, 0, 1), 1, 1, 1},
        CheckCase{{"+10.1.*"}, IP(10, 1, 0, 0), 0, 1, 0}, CheckCase{{"+10.1.*"}, IP(10, 1, 255, 255), 0, 1, 0},
        CheckCase{{"+10.1.*"}, IP(10, 2, 0, 0), 0, 0, 0}, CheckCase{{"+10.1.*"}, IP(11, 1, 0, 0), 0, 0, 0},
        // Byte order: .2 passes, its mirror 2.0.0.127 does not.
        CheckCase{{"+127.0.0.2"}, IP(127, 0, 0, 2), 1, 1, 0}, CheckCase{{"+127.0.0.2"}, IP(2, 0, 0, 127), 1, 0, 0},
        CheckCase{{"+127.0.0.2"}, IP(127, 0, 0, 3), 1, 0, 0}, CheckCase{{"c+*", "-10.*"}, IP(10, 9, 9, 9), 1, 0, 0},
        CheckCase{{"c+*", "+10.*"}, IP(10, 9, 9, 9), 1, 1, 0},
        // An invalid last entry denies in strict checks and is skipped otherwise.
        CheckCase{{"+*", "bogus"}, IP(10, 0, 0, 1), 1, 0, 0}, CheckCase{{"+*", "bogus"}, IP(10, 0, 0, 1), 0, 1, 0},
        CheckCase{{}, IP(10, 0, 0, 1), 0, 0, 0},
        // Longer lists of every kind: the scan passes over missed address
        // entries and stops at the first entry that matches, whatever its kind.
        CheckCase{{"-*", "+10.1.*", "bogus", "-10.1.2.3", "+192.168.*"}, IP(10, 1, 2, 3), 0, 0, 0},
        CheckCase{{"-*", "+10.1.*", "bogus", "-10.1.2.3", "+192.168.*"}, IP(10, 1, 2, 4), 0, 1, 0},
        CheckCase{{"-*", "+10.1.*", "bogus", "-10.1.2.3", "+192.168.*"}, IP(10, 1, 2, 4), 1, 0, 0},
        CheckCase{{"-*", "+10.1.*", "bogus", "-10.1.2.3", "+192.168.*"}, IP(8, 8, 8, 8), 0, 0, 0},
        CheckCase{{"-*", "+10.1.*", "bogus", "-10.1.2.3", "+192.168.*"}, IP(192, 168, 7, 1), 1, 1, 0},
        CheckCase{{"c+10.1.2.3", "-192.168.*", "-11.*", "-10.1.2.4"}, IP(10, 1, 2, 3), 0, 1, 1}));

// Long lists of address entries after a few catch-all and invalid ones,
// built afresh and rebuilt in place at another length: every check answers
// as a plain scan of the parsed entries from the last one up, the peers that
// no address entry matches after a scan of the whole list.
TEST_F(AccessTest, LongListsAnswerAsAScanOfTheirEntries) {
    // The reference answer, kept as plain as possible: walk down from the last entry and let the
    // first match decide by the wanted bit. An invalid entry has neither the allow nor the control
    // bit, so matching it denies. Name and domain entries are not handled, because makeList
    // creates none.
    auto model = [](TcpAccessTable t, uInt32 peer, int32 strict, int32 bit) {
        for (int32 i = TcpAccessCount(t) - 1; i >= 0; --i) {
            const TcpAccessEntry* e = TcpAccessEntryAt(t, i);
            const int32 kind = e->flags & kQXSAccessKindMask;
            const bool match = kind == kQXSAccessAny || (kind == kQXSAccessExact && peer == e->address) ||
                               (kind == kQXSAccessPrefix && ((peer ^ e->address) & e->mask) == 0) ||
                               (kind == kQXSAccessInvalid && strict);
            if (match) return (e->flags & bit) ? 1 : 0;
        }
        // A peer that no entry matches is denied.
        return 0;
    };
    // A fixed seed gives the same lists in every run, so a failure can be repeated.
    uInt32 seed = 12345;
    // Unsigned arithmetic wraps at 32 bits, which this generator relies on.
    auto next = [&seed] { return seed = seed * 1103515245u + 12345u; };
    auto makeList = [&](int n) {
        std::vector<std::string> list;
        for (int i = 0; i < n; ++i) {
            // The lowest bits of such a generator repeat after few steps, so they are dropped
            // before choices are made from the rest.
            const uInt32 r = next() >> 8;
            const std::string sign = (r & 1) ? "+" : "-";
            // The first number runs from 10 to 12 and the others from 0 to 3. With so few values,
            // many entries overlap and their order matters.
            const std::string a = std::to_string(10 + (r >> 1) % 3), b = std::to_string((r >> 3) % 4),
                              c = std::to_string((r >> 5) % 4), d = std::to_string((r >> 7) % 4);
            // Catch-all and invalid entries only near the front: a peer the
            // address entries miss is checked against the whole list.
            switch (i < n / 20 ? (r >> 9) % 16 : 2 + (r >> 9) % 14) {
            // Cases 0 and 1 can come up only in the first twentieth of the list, which is the
            // first 150 of 3000 entries. Further on the choice starts at 2.
            case 0:
                list.push_back(sign + "*");
                break;
            case 1:
                // There is no sign in front, so the parser marks the entry as invalid.
                list.push_back("bogus" + std::to_string(i));
                break;
            case 2:
                // The entries that grant control, so that the control check has answers other than
                // 0 to compare.
                list.push_back("c+" + a + "." + b + ".*");
                break;
            case 3:
            case 4:
            case 5:
                list.push_back(sign + a + "." + b + ".*");
                break;
            case 6:
            case 7:
                list.push_back(sign + a + ".*");
                break;
            default:
                // A full address. Past the front of the list this is 8 of the 14 possible choices.
                list.push_back(sign + a + "." + b + "." + c + "." + d);
                break;
            }
        }
        return list;
    };
    HostTable t(makeList(3000));
    ASSERT_EQ(t.err, 0);
    // Round 0 checks the fresh table of 3000 entries, round 1 the same table rebuilt with 5000 and
    // round 2 with 700. Anything left over from the longer table would show in the last round.
    for (int round = 0; round < 3; ++round) {
        if (round > 0) {
            List again(makeList(round == 1 ? 5000 : 700)); // in place: longer, then shorter
            // Passing the existing table replaces its contents; no second table is made.
            ASSERT_EQ(QXSSpecifyTcpAccess(&t.table, again.h), 0);
        }
        // The peers reach one step beyond the values used in the lists. 9 and 13 are the first
        // number of no entry, so these peers miss every address entry and are scanned down to the
        // catch-all and invalid ones. A last number of 4 can be matched by a prefix but by no full
        // address.
        for (uInt32 a = 9; a <= 13; ++a)
            for (uInt32 b = 0; b < 5; ++b)
                for (uInt32 c = 0; c < 5; ++c)
                    for (uInt32 d = 0; d < 5; ++d)
                        for (int32 strict = 0; strict < 2; ++strict) {
                            const uInt32 peer = IP(a, b, c, d);
                            ASSERT_EQ(QXSTcpAccessAllowed(t.table, peer, strict),
                                      model(t.table, peer, strict, kQXSAccessAllow))
                                << round << " " << a << "." << b << "." << c << "." << d << " " << strict;
                            // Checked apart from access, because an entry can grant access without
                            // control.
                            ASSERT_EQ(QXSTcpControlAllowed(t.table, peer, strict),
                                      model(t.table, peer, strict, kQXSAccessControl))
                                << round << " " << a << "." << b << "." << c << "." << d << " " << strict;
                        }
    }
}

// No table is treated as a refusal and not as an error, for hosts and VIs alike, and the limit is
// then 0.
TEST_F(AccessTest, ANullTableDeniesEveryone) {
    EXPECT_EQ(QXSTcpAccessAllowed(nullptr, IP(127, 0, 0, 1), 0), 0);
    EXPECT_EQ(QXSTcpControlAllowed(nullptr, IP(127, 0, 0, 1), 0), 0);
    EXPECT_EQ(QXSViAccessAllowed(nullptr, PStrBuf("a.vi"), nullptr), 0);
    EXPECT_EQ(QXSViAccessLimit(nullptr, PStrBuf("a.vi"), nullptr), 0);
}

TEST_F(AccessTest, ANullListDisposesTheTableAndAnEmptyListDeniesAll) {
    HostTable t({"+*"});
    ASSERT_NE(t.table, nullptr);
    // A null list means no table at all: the old one is disposed and the caller's variable is set
    // to null.
    EXPECT_EQ(QXSSpecifyTcpAccess(&t.table, nullptr), 0);
    EXPECT_EQ(t.table, nullptr);
    List empty({});
    // An empty list is different from a null one: it makes a real table with no entries, and
    // nobody can match it.
    EXPECT_EQ(QXSSpecifyTcpAccess(&t.table, empty.h), 0);
    ASSERT_NE(t.table, nullptr);
    EXPECT_EQ(TcpAccessCount(t.table), 0);
    EXPECT_EQ(QXSTcpAccessAllowed(t.table, IP(127, 0, 0, 1), 0), 0);
}

TEST_F(AccessTest, AMalformedListKeepsTheTableInPlace) {
    HostTable t({"+*"});
    TcpAccessTable before = t.table;
    // A count larger than the entries the handle holds.
    List bad({"-*"});
    // The list holds one entry, but its leading count is overwritten to claim five.
    const int32 count = 5;
    std::memcpy(*bad.h, &count, 4);
    EXPECT_NE(QXSSpecifyTcpAccess(&t.table, bad.h), 0);
    EXPECT_EQ(t.table, before);
    // The refused list said "-*". Access is still granted, so the old contents are in place and
    // not merely the old handle.
    EXPECT_EQ(QXSTcpAccessAllowed(t.table, IP(127, 0, 0, 1), 1), 1);
}

TEST_F(AccessTest, BuildsAndChecksAreLoggedWithTheirTexts) {
    // The capture has to start before the table is built, since building writes log lines too.
    qxtest::ReportCapture reports;
    HostTable t({"+10.1.*", "bogus"});
    char head[64];
    // The log names the list by its handle's address, in at least six upper-case hex digits, so
    // the expected text can only be put together at run time.
    std::snprintf(head, sizeof head, "QXSSpecifyTcpAccess(0x%06lX)", // the engine writes hex in upper case
                  static_cast<unsigned long>(reinterpret_cast<uintptr_t>(t.list.h)));
    EXPECT_EQ(reports.Count(head, 0), 1);
    // The line gives the entry's index, address and mask, flags and stored text.
    EXPECT_EQ(reports.Count("     0: 0x0A010000:0xFFFF0000 0x020005 10.1.*", 0), 1);
    // An invalid entry is logged as well, with zero address and mask, and still takes its place in
    // the numbering.
    EXPECT_EQ(reports.Count("     1: 0x00000000:0x00000000 0x000001 bogus", 0), 1);
    EXPECT_EQ(QXSTcpAccessAllowed(t.table, IP(10, 1, 2, 3), 0), 1);
    EXPECT_EQ(reports.Count("Address 0x0A010203 10.1.2.3 matched by entry '10.1.*'", 0), 1);
    EXPECT_EQ(reports.Count("  flags 0x0000, dnsName '', ipName ''", 0), 1);
    EXPECT_EQ(reports.Count("QXSTcpAccessAllowed: 10.1.2.3 returns ALLOWED", 0), 1);
    EXPECT_EQ(QXSTcpAccessAllowed(t.table, IP(10, 2, 0, 0), 0), 0);
    EXPECT_EQ(reports.Count("QXSTcpAccessAllowed: 10.2.0.0 returns DENIED", 0), 1);
}

// ---- VI entries and checks ---------------------------------------------------------

struct ViCase {
    const char* entry;
    int32 flags;
    // The number in front of the sign, or 300 when the entry gives none. An invalid entry has 300
    // too.
    int32 limit;
    const char* pattern;
};

class ViEntryTest : public ::testing::TestWithParam<ViCase> {};

// Only the filled-in entry is compared here; the parser's own result is not looked at.
TEST_P(ViEntryTest, ParsesToKindLimitAndPattern) {
    const ViCase& c = GetParam();
    ViAccessEntry e;
    ParseViAccessEntry(PStrBuf(c.entry), &e);
    EXPECT_EQ(e.flags, c.flags);
    EXPECT_EQ(e.limit, c.limit);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(e.pattern + 1), e.pattern[0]), c.pattern);
}

// VI entries share the kind constants with host entries but use them differently: a pattern with a
// backslash is a path, kQXSAccessName when plain and kQXSAccessDomain with wildcards. A quoted
// star still makes the entry a wildcard one, as "+a`*b" shows. The limit is read as an unsigned
// 32-bit number, so 4294967295 is accepted and appears as -1, while 4294967296 does not fit and
// makes the entry invalid.
INSTANTIATE_TEST_SUITE_P(Table, ViEntryTest,
                         ::testing::Values(ViCase{"+*", kQXSAccessAny | kAllow, 300, "*"},
                                           ViCase{"-*", kQXSAccessAny, 300, "*"},
                                           ViCase{"60+Main*.vi", kQXSAccessPrefix | kAllow, 60, "Main*.vi"},
                                           ViCase{"+Main.vi", kQXSAccessExact | kAllow, 300, "Main.vi"},
                                           ViCase{"-c:\\kq-rt\\a.vi", kQXSAccessName, 300, "c:\\kq-rt\\a.vi"},
                                           ViCase{"+c:\\kq-rt\\**", kQXSAccessDomain | kAllow, 300, "c:\\kq-rt\\**"},
                                           ViCase{"+a`*b", kQXSAccessPrefix | kAllow, 300, "a`*b"},
                                           ViCase{"+a?", kQXSAccessPrefix | kAllow, 300, "a?"},
                                           ViCase{"0+x", kQXSAccessExact | kAllow, 0, "x"},
                                           ViCase{"4294967295+x", kQXSAccessExact | kAllow, -1, "x"},
                                           ViCase{"abc", 1, 300, "abc"}, ViCase{"+", 1, 300, "+"},
                                           ViCase{"60", 1, 300, "60"}, ViCase{"60x+a", 1, 300, "60x+a"},
                                           ViCase{"", 1, 300, ""}, ViCase{"4294967296+x", 1, 300, "4294967296+x"}));

struct ViCheckCase {
    std::vector<std::string> list;
    const char* name;
    // Null for a VI that has no path. Entries that hold a path then cannot match it.
    const char* path; // platform text, or null
    int32 allowed;
    // Comes from the deciding entry even if that entry denies, and is 0 when none matches.
    int32 limit;
};

// Building the tables and the paths needs the managers that AccessTest starts.
class ViCheckTest : public AccessTest, public ::testing::WithParamInterface<ViCheckCase> {};

TEST_P(ViCheckTest, TheLastMatchingEntryDecides) {
    const ViCheckCase& c = GetParam();
    ViTable t(c.list);
    ASSERT_EQ(t.err, 0);
    Path path = nullptr;
    if (c.path) {
        // A path that cannot be made ends the test here, so that a case with a path is not checked
        // without one.
        ASSERT_EQ(FTextToPath(reinterpret_cast<const uChar*>(c.path), int32(std::strlen(c.path)), &path), 0);
    }
    EXPECT_EQ(QXSViAccessAllowed(t.table, PStrBuf(c.name), path), c.allowed);
    EXPECT_EQ(QXSViAccessLimit(t.table, PStrBuf(c.name), path), c.limit);
    // The test made the path, so it disposes it once both checks are done.
    if (path) FDisposePath(path);
}

// VI checks have no strict switch: with "+*" and "abc" the invalid last entry decides, giving
// denied with its limit of 300. Letter case is ignored in names and in paths. The quoted "`?"
// stands for a question mark itself, so "a`?.vi" matches "a?.vi" but not "ab.vi", which an
// unquoted "?" would also take.
INSTANTIATE_TEST_SUITE_P(Table, ViCheckTest,
                         ::testing::Values(ViCheckCase{{"60+Main*.vi"}, "MainLoop.vi", nullptr, 1, 60},
                                           ViCheckCase{{"60+Main*.vi"}, "mainloop.VI", nullptr, 1, 60},
                                           ViCheckCase{{"60+Main*.vi"}, "Other.vi", nullptr, 0, 0},
                                           ViCheckCase{{"+*", "abc"}, "Main.vi", nullptr, 0, 300},
                                           ViCheckCase{{"+*", "-Secret.vi"}, "SECRET.vi", nullptr, 0, 300},
                                           ViCheckCase{{"-*", "10+Main.vi"}, "main.vi", nullptr, 1, 10},
                                           ViCheckCase{{"+c:\\kq-rt\\*.vi"}, "a.vi", "c:\\kq-rt\\a.vi", 1, 300},
                                           // "*" stops at the separator, "**" crosses it.
                                           ViCheckCase{{"+c:\\kq-rt\\*.vi"}, "a.vi", "c:\\kq-rt\\sub\\a.vi", 0, 0},
                                           ViCheckCase{{"+c:\\kq-rt\\**.vi"}, "a.vi", "c:\\kq-rt\\sub\\a.vi", 1, 300},
                                           ViCheckCase{{"+C:\\KQ-RT\\A.VI"}, "a.vi", "c:\\kq-rt\\a.vi", 1, 300},
                                           ViCheckCase{{"+c:\\kq-rt\\a.vi"}, "a.vi", nullptr, 0, 0},
                                           ViCheckCase{{"+a`?.vi"}, "a?.vi", nullptr, 1, 300},
                                           ViCheckCase{{"+a`?.vi"}, "ab.vi", nullptr, 0, 0},
                                           ViCheckCase{{}, "a.vi", nullptr, 0, 0}));

TEST_F(AccessTest, VIChecksAreLogged) {
    qxtest::ReportCapture reports;
    ViTable t({"+Main*.vi"});
    // The same layout as the host line but without address and mask. The flags 0x020005 are again
    // a prefix kind that allows.
    EXPECT_EQ(reports.Count("     0: 0x020005 Main*.vi", 0), 1);
    EXPECT_EQ(QXSViAccessAllowed(t.table, PStrBuf("MainA.vi"), nullptr), 1);
    EXPECT_EQ(reports.Count("VI 'MainA.vi' matched by entry 'Main*.vi'", 0), 1);
    EXPECT_EQ(reports.Count("QXSViAccessAllowed: MainA.vi returns ALLOWED", 0), 1);
}

// A name pattern answers every name exactly as the wildcard matcher does
// with the default comparison and "\" as the separator: every pattern of up
// to four characters from "a", "B", "*", "?" and the quoting "`" against
// every name of up to three characters from "a", "b", "B", "`" (and, so that
// the matcher's other road is taken too, names holding a "\" or a NUL), in
// one table and as the last entry of a longer one. ("*" alone is not a
// pattern: it is the entry for every VI.)
TEST_F(AccessTest, NamePatternsAnswerAsTheWildcardMatcher) {
    // Makes every string of up to the given length, the empty one included, by adding each letter
    // to all strings of the length before. Five letters and length 4 give 1 + 5 + 25 + 125 + 625 =
    // 781 strings.
    auto all = [](const std::string& alphabet, size_t most) {
        std::vector<std::string> out{""};
        for (size_t from = 0, len = 1; len <= most; ++len) {
            // Fixed before the loop adds to the vector. The strings from "from" up to here are
            // those of the previous length, and the new ones must wait for the next turn.
            const size_t to = out.size();
            for (size_t i = from; i < to; ++i)
                for (char c : alphabet)
                    out.push_back(out[i] + c);
            from = to;
        }
        return out;
    };
    const std::vector<std::string> patterns = all("aB*?`", 4);
    std::vector<std::string> names = all("abB`", 3);
    for (const char* odd : {"a\\b", "\\", "*\\a", "a`\\"})
        names.emplace_back(odd);
    // Built with an explicit length, as a plain literal would end at the NUL.
    names.emplace_back(std::string("a\0b", 3));
    // 255 is the longest text that a Pascal string's length byte can state. The next name is just
    // as long, but differs in case and in its last letter.
    names.emplace_back(std::string(255, 'a'));
    names.emplace_back(std::string(254, 'A') + "b");
    // The names in Pascal form, made once because each is checked against hundreds of patterns.
    std::vector<std::vector<uChar>> pnames;
    for (const std::string& name : names) {
        pnames.emplace_back(name.size() + 1);
        pnames.back()[0] = uChar(name.size());
        std::memcpy(pnames.back().data() + 1, name.data(), name.size());
    }
    int32 mismatches = 0;
    for (const std::string& pat : patterns) {
        // An empty pattern would leave the entry "+", which is invalid.
        if (pat.empty() || pat == "*") continue; // "*" alone is the entry for every VI
        ViTable alone({"+" + pat});
        // No name in the set matches the two middle entries, so a name that misses the last entry
        // falls through to "-*" and is denied. That makes the expected answer the same as for the
        // table with one entry.
        ViTable behind({"-*", "+Other?.vi", "-x*y", "+" + pat});
        ASSERT_EQ(alone.err, 0);
        ASSERT_EQ(behind.err, 0);
        for (size_t k = 0; k < names.size(); ++k) {
            const std::string& name = names[k];
            const uChar* pname = pnames[k].data();
            // The matcher takes text and length apart, so NUL bytes and names of full length go in
            // unchanged.
            const int32 want =
                StrFitsPattern(reinterpret_cast<const uChar*>(pat.data()), reinterpret_cast<const uChar*>(name.data()),
                               int32(pat.size()), int32(name.size()), nullptr, 0, '\\')
                    ? 1
                    : 0;
            const int32 got = QXSViAccessAllowed(alone.table, pname, nullptr);
            const int32 gotBehind = QXSViAccessAllowed(behind.table, pname, nullptr);
            if (got != want || gotBehind != want) {
                // Every mismatch is counted but only the first ten are described, so that one
                // broken rule does not flood the output.
                if (++mismatches <= 10)
                    ADD_FAILURE() << "pattern '" << pat << "' name '" << name << "': " << got << "/" << gotBehind
                                  << ", the matcher says " << want;
            }
        }
    }
    EXPECT_EQ(mismatches, 0);
}

// A table specified again over an older one (its handle resized in place)
// answers from its own patterns, not the old table's.
TEST_F(AccessTest, AVIListSpecifiedAgainAnswersFromItsNewPatterns) {
    // Each entry has its wildcards in another place. "LIBstringUTILS.vi" fits "Lib*Util*.vi" with
    // the stars standing for "string" and "S", letter case ignored.
    List first(std::vector<std::string>{"+Lib*Util*.vi", "-*Test?.vi", "+Main*.vi"});
    List second(std::vector<std::string>{"-Main*.vi", "+*Test?.vi"});
    ViAccessTable table = nullptr;
    ASSERT_EQ(QXSSpecifyViAccess(&table, first.h), 0);
    EXPECT_EQ(QXSViAccessAllowed(table, PStrBuf("MainLoop.vi"), nullptr), 1);
    // Denied by "-*Test?.vi", where "?" takes the "1". The second list turns this answer round.
    EXPECT_EQ(QXSViAccessAllowed(table, PStrBuf("unitTest1.vi"), nullptr), 0);
    EXPECT_EQ(QXSViAccessAllowed(table, PStrBuf("LIBstringUTILS.vi"), nullptr), 1);
    ASSERT_EQ(QXSSpecifyViAccess(&table, second.h), 0);
    EXPECT_EQ(QXSViAccessAllowed(table, PStrBuf("MainLoop.vi"), nullptr), 0);
    EXPECT_EQ(QXSViAccessAllowed(table, PStrBuf("unitTest1.vi"), nullptr), 1);
    // The new list has nothing for this name. Access here would mean that a pattern of the old
    // table was still in use.
    EXPECT_EQ(QXSViAccessAllowed(table, PStrBuf("LIBstringUTILS.vi"), nullptr), 0);
    EXPECT_EQ(QXSViAccessLimit(table, PStrBuf("unitTest1.vi"), nullptr), 300);
    ASSERT_EQ(QXSSpecifyViAccess(&table, nullptr), 0);
}

// ---- Replacing tables while they are checked ------------------------------------------

TEST_F(AccessTest, ChecksOnOtherThreadsSeeTheOldOrTheNewTableWhole) {
    // Both lists give 10.1.2.3 access and control, each through a different
    // entry at a different place; a table seen half-built or freed would
    // deny (an entry of zeros denies in a strict check) or crash.
    std::vector<std::string> a(40, "-10.2.*"), b{"c+*"};
    // Becomes entry 40, the last of 41, so a check of the first list matches at once.
    a.push_back("c+10.1.*");
    // Here the matching "c+*" is entry 0 and 60 entries that miss lie behind it, so a check scans
    // the whole list. With 41 and 61 entries, every replacement also changes the table's length.
    for (int i = 0; i < 60; ++i)
        b.push_back("-11.*");
    List first(a), second(b);
    TcpAccessTable table = nullptr;
    ASSERT_EQ(QXSSpecifyTcpAccess(&table, first.h), 0);
    std::atomic<bool> stop{false};
    // Atomic because both checking threads add to them.
    std::atomic<int> denied{0}, checks{0};
    std::vector<std::thread> checkers;
    for (int k = 0; k < 2; ++k)
        checkers.emplace_back([&] {
            while (!stop.load()) {
                // Both lists grant control to this peer, so a single refusal means that a check
                // saw something other than a whole table.
                if (!QXSTcpControlAllowed(table, IP(10, 1, 2, 3), 1)) ++denied;
                ++checks;
            }
        });
    // Starts with the second list, as the first is already in place. The last turn, 299, is odd
    // and leaves the first list.
    for (int i = 0; i < 300; ++i)
        ASSERT_EQ(QXSSpecifyTcpAccess(&table, (i % 2) ? first.h : second.h), 0);
    // The replacements may be over before the checkers have run at all. This waits for at least
    // two checks, and the bound keeps the test from hanging if they never come.
    for (int i = 0; i < 1000000 && checks.load() < 2; ++i)
        std::this_thread::yield();
    stop = true;
    // The threads must have ended before the counts are judged and the table is disposed, since
    // they use that table until they stop.
    for (auto& t : checkers)
        t.join();
    EXPECT_EQ(denied.load(), 0);
    // 40 entries and the one added behind them.
    EXPECT_EQ(TcpAccessCount(table), 41); // the last build
    QXSSpecifyTcpAccess(&table, nullptr);
}

} // namespace
