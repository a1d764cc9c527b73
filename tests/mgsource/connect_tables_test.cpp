// NC layer tables that need no sockets: address splitting, the socket
// error table, the retired entries, and IrDA names and their text.

#include "mgsource/network/connect.h"

#include <gtest/gtest.h>

#include "mgsource/network/wsocswch.h"
#include "tests/mgsource/nc_layer_fixture.h"
#include "tests/support/pascal_string.h"

namespace {

using namespace qxtest::nclayer;

// Feeds fixed inputs to the NC helpers and compares return values and output buffers with literal
// expectations. Text goes in through PStrBuf and comes back through P, so the comparisons are made
// on ordinary strings.
struct SplitCase {
    const char* in;
    const char* first;
    const char* second;
    bool result;
};

TEST(NCSplitAddress, Table) {
    // Two double colons divide the text at the first, so "a::b::c" gives "a" and "b::c". A lone
    // one leaves the whole text in second, and a single colon ahead of it, as in "h:p::q",
    // prevents the split.
    const SplitCase cases[] = {
        {"a::b::c", "a", "b::c", true},
        {"a::b", "", "a::b", true},
        {"host:80", "host:80", "", false},
        {"host", "host", "", false},
        {"", "", "", false},
        {"x::", "", "x::", true},
        {"::b::c", "", "b::c", true},
        {"h:p::q", "h:p::q", "", false},
    };
    for (const SplitCase& c : cases) {
        PStrBuf in(c.in);
        // The nonzero first byte makes an output that was never written show up as a mismatch,
        // even where "" is expected.
        uChar first[256] = {9}, second[256] = {9};
        EXPECT_EQ(NCSplitAddress(in.b, first, second) != 0, c.result) << c.in;
        EXPECT_EQ(P(first), c.first) << c.in;
        EXPECT_EQ(P(second), c.second) << c.in;
    }
    uChar first[256] = {3}, second[256] = {3};
    EXPECT_EQ(NCSplitAddress(nullptr, first, second), 0);
    EXPECT_EQ(first[0], 0);
    EXPECT_EQ(second[0], 0);
}

TEST(SockToMgErr, Table) {
    // The mapping is many to one: 10035 and 10036 both give 55, so the socket error cannot be
    // recovered from the result.
    const std::pair<int32, MgErr> cases[] = {
        {0, 0},      {10013, 54}, {10049, 54}, {10022, 1},  {10038, 1},  {10039, 1},  {10041, 1},   {10042, 1},
        {10043, 1},  {10044, 1},  {10024, 11}, {10035, 55}, {10036, 55}, {10037, 57}, {10040, 113}, {10045, 58},
        {10046, 58}, {10047, 58}, {10048, 60}, {10050, 59}, {10051, 59}, {10052, 59}, {10053, 62},  {10054, 66},
        {10055, 61}, {10056, 65}, {10057, 64}, {10060, 56}, {10061, 63}, {10058, 42}, {10004, 42},  {-1, 42},
    };
    for (auto [wsa, mg] : cases)
        EXPECT_EQ(SockToMgErr(wsa), mg) << wsa;
}

TEST(NCRetired, EntriesAnswerNotSupported) {
    EXPECT_EQ(NCCreateListener(), 53);
    EXPECT_EQ(NCAbortListener(), 53);
    EXPECT_EQ(NCConnect(), 53);
    EXPECT_EQ(NCConnectTo(), 53);
    EXPECT_EQ(NCRead(), 53);
    EXPECT_EQ(NCWrite(), 53);
    EXPECT_EQ(NCStrToIP(), 53);
    EXPECT_EQ(NCIPToStr(), 53);
    EXPECT_EQ(NCOpenMulticast(), 53);
    // Unlike the entries above, this one answers 1, not 53.
    EXPECT_EQ(NCMTU(), 1);
}

TEST(NCAddr, IrdaNamesAndText) {
    NCAddr a;
    PStrBuf empty("");
    EXPECT_EQ(NCIrdaNameToAddr(empty.b, &a), 54);
    // The family is set even though the empty name was refused.
    EXPECT_EQ(a.family, kNCFamilyIrda);
    PStrBuf longName("abcdefghijklmnopqrstuvwxyz0123");
    EXPECT_EQ(NCIrdaNameToAddr(longName.b, &a), 0);
    EXPECT_STREQ(a.service, "abcdefghijklmnopqrstuvwx"); // 24 characters kept
    uChar out[256];
    EXPECT_EQ(NCAddrToStr(&a, out, 1), 0);
    EXPECT_EQ(P(out), "abcdefghijklmnopqrstuvwx");
    // A family that has no text form is answered with 1.
    a.family = 7;
    EXPECT_EQ(NCAddrToStr(&a, out, 1), 1);
}

} // namespace
