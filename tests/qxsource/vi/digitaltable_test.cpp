// Tests of CmpDigitalTableData: tables with and without transitions, tables
// against Booleans, unsupported kinds and counts that do not fit their handles.

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "qxapi/memory.h"
#include "qxsource/vi/digitaltable.h"
#include "tests/support/report_capture.h"

namespace {

// A table value that frees its handles.
class Table {
public:
    // Builds both handles by hand. Transitions hold an int32 count and then that many int32
    // starts; data holds int32 rows, int32 width and then one byte per state, row after row.
    // Table({0, 5}, 2, {0, 1, 1, 1}) gives 12 bytes of transitions and 12 of data, with 2 rows.
    Table(std::vector<int32> starts, int32 width, std::vector<uChar> states, bool withTransitions = true) {
        if (withTransitions) {
            t.transitions = DSNewHClr(int32(4 + 4 * starts.size()));
            int32 n = int32(starts.size());
            std::memcpy(*t.transitions, &n, 4);
            // An empty vector may give a null data(), which memcpy must not get even for zero
            // bytes.
            if (n) std::memcpy(*t.transitions + 4, starts.data(), 4 * starts.size());
        }
        t.data = DSNewHClr(int32(8 + states.size()));
        // A zero width would divide by zero, so such a table gets no rows.
        int32 rows = width ? int32(states.size()) / width : 0;
        std::memcpy(*t.data, &rows, 4);
        std::memcpy(*t.data + 4, &width, 4);
        if (!states.empty()) std::memcpy(*t.data + 8, states.data(), states.size());
    }
    Table() = default;
    // Pass tables by reference: a copy would share the handles, and both destructors would dispose
    // of them.
    ~Table() {
        if (t.transitions) DSDisposeHandle(t.transitions);
        if (t.data) DSDisposeHandle(t.data);
    }
    QXDigitalTable t{};
};

int32 Cmp(const Table& a, const Table& b) {
    return CmpDigitalTableData('T', &a.t, 'T', &b.t);
}

TEST(CmpDigitalTableData, TenPlainRowsEqualTwoRowsWithTransitions) {
    std::vector<uChar> ten;
    // Rows 0 to 4 are {0, 1} and rows 5 to 9 are {1, 1}, so the states change just at the starts 0
    // and 5 of the packed table.
    for (int r = 0; r < 10; ++r) {
        ten.push_back(r < 5 ? 0 : 1);
        ten.push_back(1);
    }
    Table plain({}, 2, ten, false);
    Table packed({0, 5}, 2, {0, 1, 1, 1});
    EXPECT_EQ(Cmp(plain, packed), 0);
    EXPECT_EQ(Cmp(packed, plain), 0);
    Table other({0, 5}, 2, {0, 1, 1, 0});
    EXPECT_EQ(Cmp(plain, other), 1);
}

TEST(CmpDigitalTableData, TablesAgainstTables) {
    Table a({0, 3}, 1, {1, 0});
    Table sameStarts({0, 3}, 1, {1, 0});
    Table laterLast({0, 4}, 1, {1, 0});
    Table laterFirst({1, 3}, 1, {1, 0});
    // Four states at width 2 still make two rows, so the starts match and the width differs.
    Table wider({0, 3}, 2, {1, 0, 0, 0});
    Table empty1, empty2;
    Table plainA({}, 1, {1, 0}, false);
    Table plainB({}, 1, {1, 0, 0}, false);
    EXPECT_EQ(Cmp(a, sameStarts), 0);
    EXPECT_EQ(Cmp(a, laterLast), 1);
    EXPECT_EQ(Cmp(a, laterFirst), 1);
    EXPECT_EQ(Cmp(a, wider), 1);
    EXPECT_EQ(Cmp(empty1, empty2), 0);
    EXPECT_EQ(Cmp(a, empty1), 1);
    EXPECT_EQ(Cmp(plainA, plainB), 1); // different row counts
}

TEST(CmpDigitalTableData, TablesAgainstBooleans) {
    const uChar t = 1, f = 0;
    // States 1 and 4 both match true, and 0 and 3 below both match false; a mixed or empty table
    // matches neither.
    Table high({0}, 2, {1, 4});
    Table low({0, 2}, 1, {0, 3});
    Table mixed({0}, 2, {1, 0});
    Table empty;
    struct Case {
        const Table* table;
        const uChar* value;
        int32 expected;
    } cases[] = {{&high, &t, 0},  {&high, &f, 1},  {&low, &f, 0},   {&low, &t, 1},
                 {&mixed, &t, 1}, {&mixed, &f, 1}, {&empty, &t, 1}, {&empty, &f, 1}};
    for (const Case& c : cases) {
        EXPECT_EQ(CmpDigitalTableData('T', &c.table->t, '!', c.value), c.expected);
        EXPECT_EQ(CmpDigitalTableData('!', c.value, 'T', &c.table->t), c.expected);
    }
}

TEST(CmpDigitalTableData, UnsupportedKindsAndOverlongCountsAreDifferent) {
    qxtest::ReportCapture reports;
    const uChar t = 1;
    EXPECT_EQ(CmpDigitalTableData('!', &t, '!', &t), 1);
    EXPECT_EQ(reports.Count("CmpDigitalTableData : type combination not supported!!!"), 1);
    Table a({0}, 1, {1});
    Table liar({0}, 1, {1});
    int32 rows = 1000;
    // The count now claims 1000 rows while the handle keeps its 9 bytes.
    std::memcpy(*liar.t.data, &rows, 4);
    EXPECT_EQ(Cmp(a, liar), 1);
    int32 n = 1 << 20;
    std::memcpy(*a.t.transitions, &n, 4);
    // The same table on both sides still counts as different, so equal pointers must not skip the
    // check of the counts.
    EXPECT_EQ(Cmp(a, a), 1);
}

} // namespace
