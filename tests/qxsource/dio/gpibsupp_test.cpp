// GPIB address and command strings, packed addresses, time-out codes and
// the default time-out, and status Booleans.

#include "qxsource/dio/gpibsupp.h"

#include <gtest/gtest.h>

#include <climits>
#include <cstring>
#include <string>

#include "mgsource/memory/memory.h"
#include "qxapi/memory.h"
#include "qxapi/strings.h"

namespace {

// Holds the one string handle that the parsing tests feed to the code under test. Each test gets
// its own fixture, so no handle carries over from one test to the next.
class GpibSuppTest : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_EQ(MemInit(), kMgErrNone); }
    // Gives a handle the fixture still owns: the next call frees it, so a test must not keep or
    // dispose of it. Empty text yields a null handle, so the "" rows exercise null input.
    LStrHandle Str(const std::string& s) {
        DSDisposeHandle(reinterpret_cast<UHandle>(mStr));
        // Without this an empty string would return the handle just freed, and TearDown would
        // dispose of it a second time.
        mStr = nullptr;
        if (!s.empty()) {
            EXPECT_EQ(LStrFromPtr(&mStr, int32(s.size()), s.data()), kMgErrNone);
        }
        return mStr;
    }
    void TearDown() override { DSDisposeHandle(reinterpret_cast<UHandle>(mStr)); }
    LStrHandle mStr = nullptr;
};

// A secondary address goes in the high byte with 0x60 added, the primary in the low byte: "2:5+3"
// gives (0x60 + 3) << 8 | 5 = 0x6305. A lone "31" is accepted as address -1, yet "5+31" fails. A
// board prefix already read survives a later failure, as "3:" shows.
TEST_F(GpibSuppTest, AddressStrings) {
    struct Case {
        const char* text;
        int32 board;
        int16 address;
        int32 error;
    } cases[] = {
        {"2:5+3", 2, 0x6305, 0}, {"31", 0, -1, 0},      {"5+31", 0, -1, 30},
        {"5", 0, 5, 0},          {"0", 0, 0, 0},        {"30+30", 0, 0x7E1E, 0},
        {"999:1", 999, 1, 0},    {"1000:1", 0, -1, 30}, {"32", 0, -1, 30},
        {"", 0, -1, 30},         {"5+", 0, -1, 30},     {"5x", 0, -1, 30},
        {"a", 0, -1, 30},        {"3:", 3, -1, 30},     {"99999999999999999999", 0, -1, 30},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        // No row expects these starting values, so an output the parser leaves unwritten fails the
        // comparison.
        int32 board = -5, error = -5;
        int16 address = 77;
        GpibParseAddress(Str(c.text), &board, &address, &error);
        EXPECT_EQ(board, c.board);
        EXPECT_EQ(address, c.address);
        EXPECT_EQ(error, c.error);
    }
}

// Names match in lower case only. A known name with bad arguments keeps its index beside error 38,
// as in "gts 2", whereas an unknown name gives kGpibCmdNone. In "ppc A 4" the letter becomes the
// value and the number the address.
TEST_F(GpibSuppTest, CommandStrings) {
    struct Case {
        const char* text;
        int32 index;
        int16 address;
        int32 value;
        int32 error;
        int32 board;
        const char* bytes; // "cmd" only
    } cases[] = {
        {"sic", kGpibCmdSic, -1, 0, 0, 0, nullptr},           {"  3: sre 1", kGpibCmdSre, -1, 1, 0, 3, nullptr},
        {"cac0", kGpibCmdCac, -1, 0, 0, 0, nullptr},          {"gts 2", kGpibCmdGts, -1, 0, 38, 0, nullptr},
        {"cmd ?_@", kGpibCmdCmd, -1, 0, 0, 0, "?_@"},         {"cmdx", kGpibCmdCmd, -1, 0, 38, 0, nullptr},
        {"loc", kGpibCmdLoc, -1, 0, 0, 0, nullptr},           {"loc 5+2", kGpibCmdLoc, 0x6205, 0, 0, 0, nullptr},
        {"off 31", kGpibCmdOff, -1, 0, 38, 0, nullptr},       {"pct", kGpibCmdPct, -1, 0, 38, 0, nullptr},
        {"pct 7", kGpibCmdPct, 7, 0, 0, 0, nullptr},          {"ppc A 4", kGpibCmdPpc, 4, 'A', 0, 0, nullptr},
        {"rsv B", kGpibCmdRsv, -1, 'B', 0, 0, nullptr},       {"rsv", kGpibCmdRsv, -1, 0, 38, 0, nullptr},
        {"llo extra", kGpibCmdLlo, -1, 0, 38, 0, nullptr},    {"SIC", kGpibCmdNone, -1, 0, 38, 0, nullptr},
        {"xyz", kGpibCmdNone, -1, 0, 38, 0, nullptr},         {"", kGpibCmdNone, -1, 0, 38, 0, nullptr},
        {"1000:sic", kGpibCmdNone, -1, 0, 39, 1000, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        int32 index = -5, value = 0, error = -5, board = -5, length = -1;
        int16 address = 77;
        const uChar* bytes = nullptr;
        GpibParseCommand(Str(c.text), &index, &address, &value, &bytes, &length, &error, &board);
        EXPECT_EQ(index, c.index);
        EXPECT_EQ(address, c.address);
        EXPECT_EQ(error, c.error);
        // On failure only index, address and error are compared, so the value and board columns of
        // failing rows assert nothing.
        if (!c.error) {
            EXPECT_EQ(value, c.value);
            EXPECT_EQ(board, c.board);
        }
        if (c.bytes) {
            ASSERT_NE(bytes, nullptr);
            EXPECT_EQ(std::string(reinterpret_cast<const char*>(bytes), size_t(length)), c.bytes);
        }
    }
}

// Secondary 31 means none here, so 5 and 31 pack to plain 5. Refusals still write the output: the
// primary alone if it is valid (5 and 32 leave 5), otherwise -1.
TEST(GpibPack, Table) {
    struct Case {
        int32 primary, secondary;
        MgErr result;
        int16 address;
    } cases[] = {
        {5, 3, 0, 0x6305}, {0, 0, 0, 0x6000}, {30, 30, 0, 0x7E1E}, {5, 31, 0, 5},   {31, 31, 0, -1},
        {31, 3, 38, -1},   {5, 32, 38, 5},    {32, 31, 38, -1},    {-1, 0, 38, -1}, {5, -1, 38, 5},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.primary << "+" << c.secondary);
        int16 out = 99;
        EXPECT_EQ(GpibPackAddress(c.primary, c.secondary, &out), c.result);
        EXPECT_EQ(out, c.address);
    }
}

// A time-out is rounded up to the next code: 2500 ms gets code 12, which stands for 3000 ms.
// Anything above 1000000 ms stays at code 17.
TEST(GpibTimeout, CodesAndTheDefault) {
    struct Case {
        int32 ms, code;
    } cases[] = {{0, 0},      {1, 5},      {2, 6},        {2500, 12},    {3000, 12},
                 {10000, 13}, {10001, 14}, {1000000, 17}, {1000001, 17}, {INT32_MAX, 17}};
    for (const Case& c : cases)
        EXPECT_EQ(GpibTimeoutCodeFor(c.ms), c.code) << c.ms;
    EXPECT_EQ(GpibTimeoutCodeMs(4), 0);
    EXPECT_EQ(GpibTimeoutCodeMs(12), 3000);
    EXPECT_EQ(GpibTimeoutCodeMs(18), -1);
    // The process starts at 10 s; each setting answers the previous default.
    EXPECT_EQ(GpibSetTimeout(-1), 10000);
    // The default is kept as a code, so the later query answers 3000, not the 2500 set here. The
    // -1 before it only asked and changed nothing.
    EXPECT_EQ(GpibSetTimeout(2500), 10000);
    EXPECT_EQ(GpibDefaultTimeoutCode(), 12);
    EXPECT_EQ(GpibSetTimeout(-1), 3000);
    EXPECT_EQ(GpibSetTimeout(5000000), 3000);
    EXPECT_EQ(GpibDefaultTimeoutCode(), 17);
    EXPECT_EQ(GpibSetTimeout(0), 1000000);
    EXPECT_EQ(GpibDefaultTimeoutCode(), 0);
    // Puts the process-wide default back for whatever runs afterwards.
    EXPECT_EQ(GpibSetTimeout(10000), 0);
    EXPECT_EQ(GpibDefaultTimeoutCode(), kGpibDefaultTimeoutCode);
}

TEST_F(GpibSuppTest, StatusBooleansAndMasks) {
    UHandle b = nullptr;
    ASSERT_EQ(GpibStatusToBooleans(0x8103, &b), kMgErrNone);
    int32 n = 0;
    std::memcpy(&n, *b, 4);
    ASSERT_EQ(n, 16);
    // Element i is bit i, lowest first: 0x8103 has bits 0, 1, 8 and 15 set.
    for (int32 i = 0; i < 16; ++i)
        EXPECT_EQ((*b)[4 + i], uChar(i == 0 || i == 1 || i == 8 || i == 15)) << i;
    EXPECT_EQ(GpibBooleansToMask(b), 0x8103);
    // A mask array counts at most 16 elements and never past its block.
    n = 40;
    // The count now claims 40 elements while the block holds 16 bytes after it, and the mask must
    // come out unchanged.
    std::memcpy(*b, &n, 4);
    EXPECT_EQ(GpibBooleansToMask(b), 0x8103);
    n = 2;
    std::memcpy(*b, &n, 4);
    // Only elements 0 and 1 count now, so bits 8 and 15 drop out.
    EXPECT_EQ(GpibBooleansToMask(b), 0x3);
    EXPECT_EQ(GpibBooleansToMask(nullptr), 0);
    DSDisposeHandle(b);
}

} // namespace
