// Tests of arrays to and from spreadsheet strings: the fixed examples, round
// trips of generated tables (numbers, strings with empty cells, 1-D to 4-D,
// odd delimiters), huge and malformed texts, and the two callback slots.

#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "mgsource/memory/memory.h"
#include "qxsource/typeddata/arrays.h"
#include "qxsource/typeddata/builtintd.h"
#include "qxsource/typeddata/dataops.h"
#include "qxsource/typeddata/gencode.h"
#include "qxsource/typeddata/strroutines.h"
#include "tests/qxsource/typeddata/fmt_util.h"
#include "tests/qxsource/typeddata/gencode_caller.h"

namespace {

using fmtutil::Free;
using fmtutil::L;
using fmtutil::S;

// An array descriptor of ndims variable dimensions over an element
// descriptor.
std::vector<uChar> ArrayTD(int32 ndims, const std::vector<uChar>& elt) {
    std::vector<uChar> td(4 + 2 + 4 * size_t(ndims));
    td[2] = kTDArray;
    const uInt16 n = uInt16(ndims);
    std::memcpy(td.data() + 4, &n, 2);
    for (int32 k = 0; k < ndims; ++k) {
        const int32 v = -1;
        std::memcpy(td.data() + 6 + 4 * k, &v, 4);
    }
    td.insert(td.end(), elt.begin(), elt.end());
    const uInt16 size = uInt16(td.size());
    std::memcpy(td.data(), &size, 2);
    return td;
}
std::vector<uChar> Scalar(uChar code) {
    return {4, 0, code, 0};
}
std::vector<uChar> StringElt() {
    return {8, 0, kTDString, 0, 0xFF, 0xFF, 0xFF, 0xFF};
}

// A packed array value: dimensions and elements in one buffer, with the
// strided view of it that compiled code passes.
struct Table {
    std::vector<int32> dims;
    std::vector<double> dbl;
    std::vector<LStrHandle> str;
    std::vector<int32> view;

    int32 Count() const {
        int32 n = 1;
        for (int32 d : dims)
            n *= d;
        return n;
    }
    // {first element, per dimension {size, byte stride}}.
    const void* View(bool strings) {
        const int32 esz = strings ? 4 : 8;
        view.assign(1 + 2 * dims.size(), 0);
        const void* first = strings ? static_cast<const void*>(str.data()) : static_cast<const void*>(dbl.data());
        std::memcpy(view.data(), &first, 4);
        int32 stride = esz;
        for (size_t k = dims.size(); k-- > 0;) {
            view[1 + 2 * k] = dims[k];
            view[2 + 2 * k] = stride;
            stride *= dims[k];
        }
        return view.data();
    }
    ~Table() {
        for (LStrHandle& h : str)
            Free(h);
    }
};

std::vector<int32> DimsOf(UHandle h, int32 ndims) {
    std::vector<int32> d(static_cast<size_t>(ndims));
    if (h) std::memcpy(d.data(), *h, 4 * size_t(ndims));
    return d;
}

std::string ToSheet(const void* view, const std::vector<uChar>& td, const char* fmt, const std::string& delim) {
    static LStrHandle out;
    out = nullptr;
    EXPECT_EQ(ArrayToSpreadsheetString(view, TDAt(td.data()), fmt ? int32(std::strlen(fmt)) : 0, fmt, &out,
                                       int32(delim.size()), delim.data()),
              kMgErrNone);
    std::string s = S(out);
    Free(out);
    return s;
}

UHandle FromSheet(const std::string& text, const std::vector<uChar>& td, const char* fmt, const std::string& delim,
                  MgErr expect = kMgErrNone) {
    UHandle h = nullptr;
    EXPECT_EQ(SpreadsheetStringToArray(int32(text.size()), text.data(), fmt ? int32(std::strlen(fmt)) : 0, fmt,
                                       TDAt(td.data()), &h, int32(delim.size()), delim.data()),
              expect);
    return h;
}

void FreeArray(const std::vector<uChar>& td, UHandle& h) {
    if (!h) return;
    const TD* t = TDAt(td.data());
    SetArraySizeFromTDPtr(TDArrayElt(t), TDArrayDims(t), &h, 0);
    DSDisposeHandle(h);
    h = nullptr;
}

double DblAt(UHandle h, int32 ndims, int32 i) {
    double v;
    std::memcpy(&v, *h + 4 * ndims + 8 * i, 8);
    return v;
}
std::string StrAt(UHandle h, int32 ndims, int32 i) {
    LStrHandle s;
    std::memcpy(&s, *h + 4 * ndims + 4 * i, 4);
    return S(s);
}

// ---- The fixed examples ------------------------------------------------------------------------------

TEST(ArrayToSpreadsheetString, TwoByThreeWithDefaults) {
    Table t;
    t.dims = {2, 3};
    t.dbl = {1, 2, 3, 4, 5, 6};
    const auto td = ArrayTD(2, Scalar(kTDDBL));
    EXPECT_EQ(ToSheet(t.View(false), td, nullptr, ""),
              "1.000000\t2.000000\t3.000000\r\n4.000000\t5.000000\t6.000000\r\n");
    // A 1-D array is one row; a 3-D array has page headers and empty lines.
    Table one;
    one.dims = {3};
    one.dbl = {1.5, -2, 0};
    EXPECT_EQ(ToSheet(one.View(false), ArrayTD(1, Scalar(kTDDBL)), "%.1f", ","), "1.5,-2.0,0.0\r\n");
    Table three;
    three.dims = {2, 1, 2};
    three.dbl = {1, 2, 3, 4};
    EXPECT_EQ(ToSheet(three.View(false), ArrayTD(3, Scalar(kTDDBL)), "%d", ";"),
              "[0, 0, 0]\r\n1;2\r\n\r\n[1, 0, 0]\r\n3;4\r\n\r\n");
}

TEST(ArrayToSpreadsheetString, StridedViewsAndLimits) {
    // Every other column of a 2 x 4 array, through the view's strides.
    std::vector<double> data = {1, 2, 3, 4, 5, 6, 7, 8};
    const double* first = data.data();
    int32 view[5];
    std::memcpy(view, &first, 4);
    view[1] = 2;
    view[2] = 32;
    view[3] = 2;
    view[4] = 16;
    EXPECT_EQ(ToSheet(view, ArrayTD(2, Scalar(kTDDBL)), "%d", " "), "1 3\r\n5 7\r\n");
    // Empty arrays give empty text.
    view[1] = 0;
    EXPECT_EQ(ToSheet(view, ArrayTD(2, Scalar(kTDDBL)), nullptr, ""), "");
    // A count that cannot be formed, or does not fit in 30 bits: 2.
    static LStrHandle out;
    out = nullptr;
    const auto td = ArrayTD(2, Scalar(kTDDBL));
    view[1] = -1;
    EXPECT_EQ(ArrayToSpreadsheetString(view, TDAt(td.data()), 0, nullptr, &out, 0, nullptr), kMgErrMemFull);
    view[1] = 1 << 15;
    view[3] = 1 << 15;
    EXPECT_EQ(ArrayToSpreadsheetString(view, TDAt(td.data()), 0, nullptr, &out, 0, nullptr), kMgErrMemFull);
    EXPECT_EQ(out, nullptr);
    EXPECT_EQ(ArrayToSpreadsheetString(nullptr, TDAt(td.data()), 0, nullptr, &out, 0, nullptr), kMgErrArg);
}

TEST(SpreadsheetStringToArray, MissingCellsAreZeroAndEmptyTextEmpties) {
    const auto td = ArrayTD(2, Scalar(kTDDBL));
    UHandle h = FromSheet("1\t2\n3", td, nullptr, "");
    ASSERT_NE(h, nullptr);
    EXPECT_EQ(DimsOf(h, 2), (std::vector<int32>{2, 2}));
    EXPECT_EQ(DblAt(h, 2, 0), 1);
    EXPECT_EQ(DblAt(h, 2, 1), 2);
    EXPECT_EQ(DblAt(h, 2, 2), 3);
    EXPECT_EQ(DblAt(h, 2, 3), 0);
    // Reading into an existing array replaces every element.
    ASSERT_EQ(SpreadsheetStringToArray(5, "7\r\r\n9", 0, nullptr, TDAt(td.data()), &h, 0, nullptr), kMgErrNone);
    EXPECT_EQ(DimsOf(h, 2), (std::vector<int32>{3, 1}));
    EXPECT_EQ(DblAt(h, 2, 0), 7);
    EXPECT_EQ(DblAt(h, 2, 1), 0);
    EXPECT_EQ(DblAt(h, 2, 2), 9);
    ASSERT_EQ(SpreadsheetStringToArray(0, nullptr, 0, nullptr, TDAt(td.data()), &h, 0, nullptr), kMgErrNone);
    EXPECT_EQ(h, nullptr);
    // Cells that do not scan take zero; a 1-D array reads line ends as bytes.
    h = FromSheet("x,2\r\n,4,", ArrayTD(1, Scalar(kTDDBL)), nullptr, ",");
    ASSERT_NE(h, nullptr);
    EXPECT_EQ(DimsOf(h, 1), (std::vector<int32>{4}));
    EXPECT_EQ(DblAt(h, 1, 0), 0);
    EXPECT_EQ(DblAt(h, 1, 1), 2);
    EXPECT_EQ(DblAt(h, 1, 2), 4);
    EXPECT_EQ(DblAt(h, 1, 3), 0);
    FreeArray(ArrayTD(1, Scalar(kTDDBL)), h);
}

// ---- Round trips -------------------------------------------------------------------------------------

struct RoundTrip {
    std::vector<int32> dims;
    const char* delim;
    const char* fmt; // numbers: the format written and read
};

const RoundTrip kRoundTrips[] = {
    {{7}, "\t", nullptr},      {{1}, ",", "%.3f"},         {{4, 5}, "\t", nullptr},    {{3, 1}, "<->", "%d"},
    {{1, 6}, "  ", "%.3f"},    {{6, 3}, "|", "%.17g"},     {{2, 3, 4}, "\t", nullptr}, {{3, 2, 2}, "::", "%d"},
    {{2, 3, 2, 3}, ",", "%d"}, {{1, 2, 2, 2}, "\t", "%d"}, {{5, 40}, "ab", "%d"},
};

class SheetRoundTrip : public ::testing::TestWithParam<RoundTrip> {};

TEST_P(SheetRoundTrip, Numbers) {
    const RoundTrip& c = GetParam();
    const int32 n = int32(c.dims.size());
    const auto td = ArrayTD(n, Scalar(kTDDBL));
    std::mt19937 rng(uint32_t(c.dims.size() * 131 + c.dims[0]));
    Table t;
    t.dims = c.dims;
    for (int32 i = 0; i < t.Count(); ++i) {
        const double v = double(int32(rng() % 20001) - 10000) / (c.fmt && std::strcmp(c.fmt, "%d") == 0 ? 1 : 8);
        t.dbl.push_back(v);
    }
    const std::string text = ToSheet(t.View(false), td, c.fmt, c.delim);
    UHandle h = FromSheet(text, td, c.fmt, c.delim);
    ASSERT_NE(h, nullptr) << text;
    EXPECT_EQ(DimsOf(h, n), c.dims) << text;
    for (int32 i = 0; i < t.Count(); ++i)
        EXPECT_EQ(DblAt(h, n, i), t.dbl[size_t(i)]) << i << " in " << text.substr(0, 200);
    // Written again, the same text.
    Table back;
    back.dims = DimsOf(h, n);
    for (int32 i = 0; i < back.Count(); ++i)
        back.dbl.push_back(DblAt(h, n, i));
    EXPECT_EQ(ToSheet(back.View(false), td, c.fmt, c.delim), text);
    FreeArray(td, h);
}

TEST_P(SheetRoundTrip, StringsWithEmptyCells) {
    const RoundTrip& c = GetParam();
    const int32 n = int32(c.dims.size());
    const auto td = ArrayTD(n, StringElt());
    std::mt19937 rng(uint32_t(n * 977 + c.dims.back()));
    Table t;
    t.dims = c.dims;
    for (int32 i = 0; i < t.Count(); ++i) {
        std::string s;
        const int len = rng() % 3 == 0 ? 0 : 1 + int(rng() % 6);
        for (int k = 0; k < len; ++k)
            s += "xyzXYZ_019."[rng() % 11]; // never a delimiter's byte
        t.str.push_back(s.empty() ? nullptr : L(s));
    }
    const std::string text = ToSheet(t.View(true), td, nullptr, c.delim);
    UHandle h = FromSheet(text, td, nullptr, c.delim);
    ASSERT_NE(h, nullptr);
    // Rows of empty cells in a single column are empty lines: for 3-D and up
    // those end pages, so the shape is only compared where no row is empty.
    bool emptyRow = false;
    for (int32 i = 0; i < t.Count(); i += c.dims.back()) {
        bool all = true;
        for (int32 k = 0; k < c.dims.back(); ++k)
            all = all && S(t.str[size_t(i + k)]).empty();
        emptyRow = emptyRow || (all && c.dims.back() == 1);
    }
    if (n < 3 || !emptyRow) {
        EXPECT_EQ(DimsOf(h, n), c.dims) << text;
        for (int32 i = 0; i < t.Count(); ++i)
            EXPECT_EQ(StrAt(h, n, i), S(t.str[size_t(i)])) << i << " in " << text;
    }
    FreeArray(td, h);
}

INSTANTIATE_TEST_SUITE_P(SpreadsheetString, SheetRoundTrip, ::testing::ValuesIn(kRoundTrips));

TEST(SpreadsheetStringToArray, HeadersThatDisagreeKeepThePagesInOneDimension) {
    const auto td = ArrayTD(4, Scalar(kTDDBL));
    // Four pages whose headers claim 3 x 3: the product differs, so the
    // leading dimensions become 1 x 4.
    const std::string text = "[0, 0, 0, 0]\r\n1\r\n\r\n[2, 2, 0, 0]\r\n2\r\n\r\n[0]\r\n3\r\n\r\nno header\r\n4\r\n";
    UHandle h = FromSheet(text, td, nullptr, "");
    ASSERT_NE(h, nullptr);
    EXPECT_EQ(DimsOf(h, 4), (std::vector<int32>{1, 4, 1, 1}));
    for (int32 i = 0; i < 4; ++i)
        EXPECT_EQ(DblAt(h, 4, i), i + 1);
    // Later pages with more rows than the first keep the first page's count.
    UHandle g = FromSheet("[0, 0, 0]\r\n1\r\n\r\n[1, 0, 0]\r\n2\r\n5\r\n", ArrayTD(3, Scalar(kTDDBL)), nullptr, "");
    ASSERT_NE(g, nullptr);
    EXPECT_EQ(DimsOf(g, 3), (std::vector<int32>{2, 1, 1}));
    EXPECT_EQ(DblAt(g, 3, 1), 2);
    FreeArray(td, h);
    FreeArray(ArrayTD(3, Scalar(kTDDBL)), g);
}

// ---- Huge and malformed texts -----------------------------------------------------------------------

TEST(SpreadsheetStringToArray, HugeAndMalformedTexts) {
    const auto td1 = ArrayTD(1, Scalar(kTDDBL));
    const auto td2 = ArrayTD(2, Scalar(kTDDBL));
    // A million delimiters: a million and one cells, all zero.
    const std::string tabs(1000000, '\t');
    UHandle h = FromSheet(tabs, td1, nullptr, "");
    ASSERT_NE(h, nullptr);
    EXPECT_EQ(DimsOf(h, 1)[0], 1000001);
    EXPECT_EQ(DblAt(h, 1, 1000000), 0);
    FreeArray(td1, h);
    // No line end: one row.
    std::string row;
    for (int i = 0; i < 20000; ++i)
        row += "12,";
    h = FromSheet(row, td2, nullptr, ",");
    ASSERT_NE(h, nullptr);
    EXPECT_EQ(DimsOf(h, 2), (std::vector<int32>{1, 20001}));
    EXPECT_EQ(DblAt(h, 2, 19999), 12);
    FreeArray(td2, h);
    // A delimiter longer than the text, and one that nearly matches
    // everywhere (the search that a naive comparison makes quadratic).
    h = FromSheet("1,2", td2, nullptr, std::string(5000, ','));
    ASSERT_NE(h, nullptr);
    EXPECT_EQ(DimsOf(h, 2), (std::vector<int32>{1, 1}));
    EXPECT_EQ(DblAt(h, 2, 0), 1);
    FreeArray(td2, h);
    const std::string nearly = std::string(4999, 'a') + "b";
    std::string text = std::string(400000, 'a') + nearly + "7";
    h = FromSheet(text, td1, nullptr, nearly);
    ASSERT_NE(h, nullptr);
    EXPECT_EQ(DimsOf(h, 1)[0], 2);
    EXPECT_EQ(DblAt(h, 1, 1), 7);
    FreeArray(td1, h);
    const QxSheetShape s = QxSpreadsheetShape(text.data(), int32(text.size()), nearly.data(), int32(nearly.size()), 1);
    EXPECT_EQ(s.cols, 2);
    // Many short rows and one wide row: the product is refused with 2
    // rather than allocated.
    std::string wide = std::string(70000, '\n') + std::string(70000, '\t');
    h = FromSheet(wide, td2, nullptr, "", kMgErrMemFull);
    EXPECT_EQ(h, nullptr);
    // Line ends of every kind, and a last row without one.
    h = FromSheet("1\r2\n3\r\n4", td2, nullptr, "");
    ASSERT_NE(h, nullptr);
    EXPECT_EQ(DimsOf(h, 2), (std::vector<int32>{4, 1}));
    EXPECT_EQ(DblAt(h, 2, 3), 4);
    FreeArray(td2, h);
}

TEST(SpreadsheetStrings, RegisteredAndCallableBySlot) {
    ASSERT_EQ(InitGenCode(1), kMgErrNone);
    EXPECT_EQ(GenCodeRoutineAt(549), GenCodeProcOf(&ArrayToSpreadsheetString));
    EXPECT_EQ(GenCodeRoutineAt(550), GenCodeProcOf(&SpreadsheetStringToArray));
    static const auto td = ArrayTD(1, Scalar(kTDDBL));
    static UHandle h;
    h = nullptr;
    static const char text[] = "1;2;3";
    int32 kept = 0;
    EXPECT_EQ(qxtest::CallSlot(550,
                               {5, qxtest::Word(text), 2, qxtest::Word("%d"), qxtest::Word(td.data()), qxtest::Word(&h),
                                1, qxtest::Word(";")},
                               &kept),
              0);
    EXPECT_EQ(kept, 1);
    ASSERT_NE(h, nullptr);
    EXPECT_EQ(DimsOf(h, 1)[0], 3);
    static int32 view[3];
    const uChar* first = *h + 4;
    std::memcpy(view, &first, 4);
    view[1] = 3;
    view[2] = 8;
    static LStrHandle out;
    out = nullptr;
    EXPECT_EQ(qxtest::CallSlot(549,
                               {qxtest::Word(view), qxtest::Word(td.data()), 2, qxtest::Word("%d"), qxtest::Word(&out),
                                1, qxtest::Word("|")},
                               &kept),
              0);
    EXPECT_EQ(kept, 1);
    EXPECT_EQ(S(out), "1|2|3\r\n");
    Free(out);
    FreeArray(td, h);
}

} // namespace
