// Tests of scan from string: the Part's cases for each kind of output, error
// positions and the settling of outputs, scan after format giving back the
// formatted values, bounded string outputs, input never read past its end,
// the nodes by slot, and a bounded mutation loop.

#include <gtest/gtest.h>

#include <cfloat>
#include <cmath>
#include <cstring>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "mgsource/files/ByteStream.h"
#include "mgsource/files/filemgr.h"
#include "mgsource/text/support.h"
#include "platform/drives.h"
#include "qxsource/typeddata/gencode.h"
#include "qxsource/typeddata/scanstr.h"
#include "tests/qxsource/typeddata/fmt_util.h"
#include "tests/qxsource/typeddata/gencode_caller.h"
#include "tests/support/report_capture.h"
#include "tests/support/target_root.h"

using namespace fmtutil;

namespace {

// ScanFromString over text; remaining text and offset into the results.
struct ScanResult {
    // The scan's return value: 0 on success, or a negative code such as -85 when the text does not
    // match the format.
    int32 code;
    std::string rest;
    int32 offset;
};
// Runs one scan from offset 0 and returns what it left over. The outputs land in the variables
// that the caller registered in a, so the same Args can serve several scans and each one
// overwrites the last result. The string outputs stay the caller's to free; the handles made here
// are freed before returning.
ScanResult Scan(const std::string& fmt, const std::string& text, Args& a, void** defaults = nullptr) {
    LStrHandle f = L(fmt), in = L(text);
    static LStrHandle rest; // below 2 GB: the tagged remaining form needs it
    // The static keeps its value between calls, so it is cleared before each scan instead of
    // passing in the handle of the previous one.
    rest = nullptr;
    // Starts at -1, which is no valid position, so a scan that leaves the offset unwritten can be
    // told from one that ends at 0.
    int32 offset = -1;
    const int32 r = ScanFromString(nullptr, &f, in, &rest, 0, &offset, a.Count(), defaults, a.Block());
    ScanResult out{r, S(rest), offset};
    Free(f);
    Free(in);
    Free(rest);
    return out;
}

TEST(ScanFromString, NumbersAndStrings) {
    int32 n = 0;
    LStrHandle s = nullptr;
    Args a;
    a.Add(Num(kTDI32), &n).Add(BuiltinTD(kBTDString), &s);
    ScanResult r = Scan("%d%s", "12abc", a);
    EXPECT_EQ(r.code, 0);
    EXPECT_EQ(n, 12);
    EXPECT_EQ(S(s), "abc");
    EXPECT_EQ(r.rest, "");
    // The offset counts consumed bytes: two for the number and three for the string, which is the
    // whole of "12abc".
    EXPECT_EQ(r.offset, 5);
    Free(s);
    Args b;
    b.Add(BuiltinTD(kBTDString), &s);
    // %s skips the leading blanks and stops at the next one, which stays in the rest: " world"
    // still begins with its space.
    EXPECT_EQ(Scan("%s", "  hello world", b).rest, " world");
    EXPECT_EQ(S(s), "hello");
    EXPECT_EQ(Scan("%[a-c]", "abcd", b).rest, "d");
    EXPECT_EQ(S(s), "abc");
    EXPECT_EQ(Scan("%[^,]", "x,y", b).rest, ",y");
    EXPECT_EQ(S(s), "x");
    // A ] directly after the opening bracket is a member of the set and does not close it. The set
    // here is ] and a, so the scan takes "]a]" and stops at b.
    EXPECT_EQ(Scan("%[]a]", "]a]b", b).rest, "b");
    EXPECT_EQ(S(s), "]a]");
    EXPECT_EQ(Scan("%3s", "abcdef", b).rest, "def");
    EXPECT_EQ(S(s), "abc");
    Free(s);
    // The one-value form takes the whole rest of the input.
    LStrHandle one = nullptr;
    const char text[] = "  hello world";
    // The 2 is the length of the format and the 13 that of the text without its terminating zero;
    // both are passed as counted bytes.
    EXPECT_EQ(ScanValueFromBuffer(BuiltinTD(kBTDString), "%s", 2, text, 13, nullptr, &one, 0), 0);
    EXPECT_EQ(S(one), "  hello world");
    Free(one);
}

TEST(ScanFromString, Booleans) {
    struct Row {
        const char* text;
        int32 code;
        int want;
    };
    // A want of 7 is the default, not a scanned value. "maybe" gives the default together with
    // error -85, while "N" gives it with code 0.
    const Row rows[] = {{"on", 0, 1}, {"YES", 0, 1},  {"t", 0, 1},       {"off", 0, 0}, {"No", 0, 0},
                        {"F", 0, 0},  {"TrUe", 0, 1}, {"maybe", -85, 7}, {"N", 0, 7}};
    for (const Row& r : rows) {
        // The output starts at 9 and the default is 7, so an untouched output, a default and a
        // scanned 0 or 1 can all be told apart.
        uChar b = 9, d = 7;
        void* defaults[1] = {&d};
        Args a;
        a.Add(BuiltinTD(kBTDBoolean), &b);
        EXPECT_EQ(Scan("%s", r.text, a, defaults).code, r.code) << r.text;
        EXPECT_EQ(b, r.want) << r.text;
    }
    uChar b = 0;
    Args a;
    a.Add(BuiltinTD(kBTDBoolean), &b);
    // A number scanned into a boolean is reduced to true or false: 5 is stored as 1, not as 5.
    EXPECT_EQ(Scan("%d", "5", a).code, 0);
    EXPECT_EQ(b, 1);
}

TEST(ScanFromString, Enumerations) {
    uInt16 e = 0;
    Args a;
    a.Add(EnumTD(), &e);
    // The longer item name wins: "AB" is taken from "ABC" and gives 1, although the name "A",
    // which gives 0, matches too.
    EXPECT_EQ(Scan("%s", "ABC", a).rest, "C");
    EXPECT_EQ(e, 1);
    // A number past the last item is limited to it, so 7 is stored as 2 and the scan still
    // succeeds.
    EXPECT_EQ(Scan("%d", "7", a).code, 0);
    EXPECT_EQ(e, 2);
    // No item name matches and there is no default, so the output is reset: the 2 left by the scan
    // before becomes 0.
    EXPECT_EQ(Scan("%s", "Q", a).code, -85);
    EXPECT_EQ(e, 0);
    EXPECT_EQ(Scan("%[A]", "AB", a).rest, "B");
    EXPECT_EQ(e, 0);
}

TEST(ScanFromString, FloatsAndDefaults) {
    double x = 0, d = 4.5;
    Args a;
    a.Add(Num(kTDDBL), &x);
    EXPECT_EQ(Scan("%f", "  1.5e3x", a).rest, "x");
    EXPECT_EQ(x, 1500);
    x = 9;
    // Without a table of defaults a failed conversion clears its output, so the 9 set above
    // becomes 0.
    EXPECT_EQ(Scan("%f", "x", a).code, -85);
    EXPECT_EQ(x, 0);
    x = 9;
    // With a default present, ScanFromString reports the error and leaves the output alone: x
    // stays 9 and does not become 4.5. The one-value form below does store the default.
    void* defaults[1] = {&d};
    EXPECT_EQ(Scan("%f", "x", a, defaults).code, -85);
    EXPECT_EQ(x, 9);
    // The prefix %,; makes the comma the decimal separator for the conversion after it, so "1,5"
    // reads as 1.5 and not as 1 with ",5" left over.
    EXPECT_EQ(Scan("%,;%f", "1,5", a).code, 0);
    EXPECT_EQ(x, 1.5);
    // %p accepts an SI prefix after the number: k multiplies 2.5 by 1000.
    EXPECT_EQ(Scan("%p", "2.5k", a).code, 0);
    EXPECT_EQ(x, 2500);
    // One-value form: no error, the default.
    double y = 1;
    // The 1 returned here is not an error code. It matches the one byte of "x" that was not
    // consumed, just as the one-value scan of a whole text returns 0.
    EXPECT_EQ(ScanValueFromBuffer(Num(kTDDBL), "%f", 2, "x", 1, &d, &y, 0), 1);
    EXPECT_EQ(y, 4.5);
    double c[2] = {0, 0};
    Args b;
    // A complex output fills two adjacent doubles, real part first, which is why c has two
    // elements.
    b.Add(Num(kTDCDB), c);
    EXPECT_EQ(Scan("%f", "1.5+2i rest", b).rest, " rest");
    EXPECT_EQ(c[0], 1.5);
    EXPECT_EQ(c[1], 2);
}

TEST(ScanFromString, ErrorPositions) {
    struct Row {
        const char* fmt;
        const char* text;
        int32 code;
        // The argument at which the scan failed, counted from 1. It is 0 on success and also for
        // the count errors -83 and -84, which belong to no single argument.
        int32 index;
    };
    // Literal text that fails to match is charged to a neighbouring argument: the comma in "%d,%d"
    // against "1;2" reports 1, and so does the x before the first conversion. Input that runs out
    // before the second number reports 2. Code -82 marks an unknown conversion, -83 more arguments
    // than the format uses, and -84 fewer.
    const Row rows[] = {
        {"%d,%d", "1;2", -85, 1}, {"%d %d", "1 ", -85, 2},  {"%d %d", "1 2", 0, 0},    {"x%d %d", "y1 2", -85, 1},
        {"%d%d", "1 ", -85, 2},   {"%d %d", "a 2", -85, 1}, {"%d%%%d", "1%2", 0, 0},   {"%d %d", "", -85, 1},
        {"%d %q", "1 2", -82, 2}, {"%d", "1", -83, 0},      {"%d %d %d", "1", -84, 0},
    };
    for (const Row& r : rows) {
        int32 p = 0, q = 0;
        Args a;
        a.Add(Num(kTDI32), &p).Add(Num(kTDI32), &q);
        EXPECT_EQ(Scan(r.fmt, r.text, a).code, r.code) << r.fmt << " on '" << r.text << "'";
        EXPECT_EQ(a.Index(), r.index) << r.fmt << " on '" << r.text << "'";
    }
}

// A format that suited one call's arguments is checked again when the
// arguments' types, their count or the format's bytes change, row after row.
TEST(ScanFromString, AFormatIsCheckedAgainstEachCallsArguments) {
    int32 n = 0, m = 0;
    double x = 0;
    LStrHandle s = nullptr;
    Args ints, mixed, one, text, wrong;
    ints.Add(Num(kTDI32), &n).Add(Num(kTDI32), &m);
    mixed.Add(Num(kTDI32), &n).Add(Num(kTDDBL), &x);
    one.Add(Num(kTDI32), &n);
    text.Add(Num(kTDI32), &n).Add(BuiltinTD(kBTDString), &s);
    wrong.Add(BuiltinTD(kBTDString), &s).Add(Num(kTDI32), &m);
    struct Row {
        const char* fmt;
        Args* args;
        int32 code;
    };
    // Accepted and refused combinations alternate, so a verdict carried over from an earlier row
    // would give a wrong code. "%d %d" passes with ints, fails with -84 for one argument, then
    // passes again. "%d %x" has the same length as "%d %d" and differs in a single byte. Code -81
    // is a conversion that does not suit its argument's type.
    const Row rows[] = {
        {"%d %d", &ints, 0}, {"%d %d", &mixed, 0},  {"%d %d", &ints, 0}, {"%d %d", &one, -84},
        {"%d %d", &ints, 0}, {"%d %s", &ints, -81}, {"%d %s", &text, 0}, {"%d %s", &wrong, -81},
        {"%d %s", &text, 0}, {"%d %x", &ints, 0},   {"%d %d", &ints, 0}, {"%d", &ints, -83},
    };
    for (const Row& r : rows)
        EXPECT_EQ(Scan(r.fmt, "12 34", *r.args).code, r.code) << r.fmt << " with " << r.args->Count() << " arguments";
    Free(s);
}

TEST(ScanFromString, FailureClearsLaterOutputsWithoutDefaults) {
    int32 p = 5, q = 6;
    LStrHandle s = L("old");
    int32 dq = 8;
    // A null entry means that argument has no default, so a single table can mix outputs to be
    // cleared with outputs to be kept.
    void* defaults[3] = {nullptr, &dq, nullptr};
    Args a;
    a.Add(Num(kTDI32), &p).Add(Num(kTDI32), &q).Add(BuiltinTD(kBTDString), &s);
    // The scan fails at the first conversion, yet the string, which it never reached, is emptied
    // too: settling covers the later outputs as well as the failing one.
    EXPECT_EQ(Scan("%d %d %s", "x", a, defaults).code, -85);
    EXPECT_EQ(p, 0);
    EXPECT_EQ(q, 6); // it has a default: left alone
    EXPECT_EQ(S(s), "");
    Free(s);
}

TEST(ScanFromString, OffsetsAndArguments) {
    int32 n = 0;
    Args a;
    a.Add(Num(kTDI32), &n);
    LStrHandle f = L("%d"), in = L("ab12");
    int32 off = 0;
    // The scan starts at byte 2, past "ab". The offset it gives back counts from the start of the
    // input, so it is 4 and not 2. A null remaining string is accepted.
    EXPECT_EQ(ScanFromString(nullptr, &f, in, nullptr, 2, &off, 1, nullptr, a.Block()), 0);
    EXPECT_EQ(n, 12);
    EXPECT_EQ(off, 4);
    // A start past the end fails like empty input, with -85, and the offset is the input's length
    // of 4 rather than 99.
    EXPECT_EQ(ScanFromString(nullptr, &f, in, nullptr, 99, &off, 1, nullptr, a.Block()), -85);
    EXPECT_EQ(off, 4);
    // A negative start is an argument error, -1, and so is an argument count of 0 in the next
    // call; neither gives one of the scan codes from -81 to -85.
    EXPECT_EQ(ScanFromString(nullptr, &f, in, nullptr, -1, &off, 1, nullptr, a.Block()), -1);
    EXPECT_EQ(ScanFromString(nullptr, &f, in, nullptr, 0, &off, 0, nullptr, a.Block()), -1);
    Free(f);
    Free(in);
}

TEST(ScanFromString, BoundedStringsAndInputEnd) {
    // A string bounded to 4 bytes keeps at most 4.
    constexpr auto kBounded = qxtd::TDImg(qxtd::TDStringOf(kTDString, 4));
    // Eight zeroed bytes hold the 4-byte length and room for 4 characters, the full size of a
    // string with this bound.
    LStrHandle s = reinterpret_cast<LStrHandle>(DSNewHClr(8));
    Args a;
    a.Add(&kBounded.head, &s);
    EXPECT_EQ(Scan("%s", "abcdefgh", a).code, 0);
    EXPECT_EQ(S(s), "abcd");
    Free(s);
    // The input is a buffer of exactly its bytes: nothing past it is read.
    for (const char* text : {"1", "12", "1.5e", "-", "ab", "1+2"}) {
        const size_t n = std::strlen(text);
        // The vector has no terminating zero, so code that looked for one, or peeked at the byte
        // after a cut-off number such as "1.5e", would read outside the storage.
        std::vector<char> exact(text, text + n);
        double x = 0;
        ScanValueFromBuffer(Num(kTDDBL), "%f", 2, exact.data(), int32(n), nullptr, &x, 0);
        LStrHandle str = nullptr;
        ScanValueFromBuffer(BuiltinTD(kBTDString), "%[0-9]", 6, exact.data(), int32(n), nullptr, &str, 0);
        Free(str);
        MemByteStream m(exact.data(), int32(n));
        EXPECT_LE(ComplexTextLength(&m, 0, '.'), int32(n));
    }
}

TEST(ScanFromString, RemainingStringIsReadInPlace) {
    // A substring record as the remaining string refers to the input itself,
    // which outlives the call.
    static int32 rec[3];
    const uintptr_t tagged = reinterpret_cast<uintptr_t>(rec);
    // The top bit of the address marks it as a substring record rather than a string handle. The
    // record's own address must therefore have that bit clear, or tagging it would change nothing.
    ASSERT_EQ(tagged & 0x80000000u, 0u);
    LStrHandle f = L("%d"), in = L("12 rest");
    int32 n = 0, offset = -1;
    Args a;
    a.Add(Num(kTDI32), &n);
    EXPECT_EQ(ScanFromString(nullptr, &f, in, reinterpret_cast<LStrHandle*>(tagged | 0x80000000u), 0, &offset,
                             a.Count(), nullptr, a.Block()),
              0);
    EXPECT_EQ(n, 12);
    EXPECT_EQ(offset, 2);
    // The record holds an address inside the input, not a copy: "12" takes two bytes, so it points
    // at str + 2 with a length of 5 for " rest".
    EXPECT_EQ(rec[0], int32(reinterpret_cast<uintptr_t>((*in)->str + 2)));
    EXPECT_EQ(rec[1], 5);
    EXPECT_EQ(rec[2], 1);
    // Freed after the record has been checked, because the record points into this handle's bytes.
    Free(in);

    // Row by row with the remaining string wired back into the input: one
    // handle for both.
    static LStrHandle rows;
    rows = L("1\n22\n333\n");
    std::vector<int32> got;
    for (int32 i = 0; i < 3; ++i) {
        // Each pass starts at offset 0 and replaces rows with what it left: "\n22\n333\n", then
        // "\n333\n", then "\n". %d skips the line end in front of the next number. The input must
        // not be lost before the remainder has been taken from it, since both are the same handle.
        ASSERT_EQ(ScanFromString(nullptr, &f, rows, &rows, 0, nullptr, a.Count(), nullptr, a.Block()), 0);
        got.push_back(n);
    }
    EXPECT_EQ(got, (std::vector<int32>{1, 22, 333}));
    ASSERT_NE(rows, nullptr);
    // The handle shrinks with its text: its size is exactly the 4-byte length plus the bytes that
    // remain.
    EXPECT_EQ(DSGetHandleSize(reinterpret_cast<UHandle>(rows)), 4 + LStrLenH(rows));
    EXPECT_EQ(S(rows), "\n");
    Free(rows);
    Free(f);
}

TEST(ScanValueFromString, RemainingFormsAndSlots) {
    // Must come before the slot checks, which read the table of routines by number.
    ASSERT_EQ(InitGenCode(1), kMgErrNone);
    EXPECT_EQ(GenCodeRoutineAt(413), GenCodeProcOf(&ScanFromFile));
    EXPECT_EQ(GenCodeRoutineAt(575), GenCodeProcOf(&ScanFromString));
    EXPECT_EQ(GenCodeRoutineAt(583), GenCodeProcOf(&ScanValueFromString));
    static int32 rec[3];
    static LStrHandle rest;
    double x = 0;
    const char text[] = "2.5 tail";
    const uintptr_t tagged = reinterpret_cast<uintptr_t>(rec);
    ASSERT_EQ(tagged & 0x80000000u, 0u);
    // The format is empty here, length 0 and null, and the double is still read as 2.5. The 8 is
    // the length of the text, so 5 bytes remain from text + 3.
    EXPECT_EQ(ScanValueFromString(8, text, Num(kTDDBL), nullptr, &x, 0, nullptr,
                                  reinterpret_cast<void*>(tagged | 0x80000000u)),
              0);
    EXPECT_EQ(x, 2.5);
    EXPECT_EQ(rec[0], int32(reinterpret_cast<uintptr_t>(text + 3)));
    EXPECT_EQ(rec[1], 5);
    EXPECT_EQ(rec[2], 1);
    rest = nullptr;
    int32 kept = 0;
    // The same routine reached through its slot, with each argument passed as one word. %d into a
    // double stops at the point, which gives 2 and leaves ".5 tail".
    EXPECT_EQ(qxtest::CallSlot(583,
                               {8, qxtest::Word(text), qxtest::Word(Num(kTDDBL)), 0, qxtest::Word(&x), 2,
                                qxtest::Word("%d"), qxtest::Word(&rest)},
                               &kept),
              0);
    EXPECT_EQ(kept, 1);
    EXPECT_EQ(x, 2);
    EXPECT_EQ(S(rest), ".5 tail");
    Free(rest);
}

// Scan after format gives the value back, for the conversions that keep it
// whole.
TEST(ScanFromString, InvertsFormat) {
    const int32 ints[] = {0, 1, -1, 42, INT32_MIN, INT32_MAX, 123456789};
    for (int32 v : ints)
        for (const char* conv : {"%d", "%x", "%o", "%b", "%u", "%12d", "%-12d"}) {
            Args a;
            int32 in = v;
            a.Add(Num(kTDI32), &in);
            const std::string text = Format(conv, a);
            // The complement differs from v for every v, so an output that was never written
            // cannot pass for a correct one.
            int32 out = ~v;
            Args b;
            b.Add(Num(kTDI32), &out);
            EXPECT_EQ(Scan(conv, text, b).code, 0) << conv << " " << text;
            EXPECT_EQ(out, v) << conv << " '" << text << "'";
        }
    const double inf = std::numeric_limits<double>::infinity();
    // The set includes the largest finite double, the smallest normal one, the smallest subnormal
    // one and both infinities. %.16e writes 17 significant digits, enough to identify any finite
    // double exactly.
    const double dbls[] = {0.0,           1.0, -1.5, 0.1,    1e22, DBL_MAX, DBL_MIN, 4.9406564584124654e-324,
                           6.02214076e23, inf, -inf, 1.0 / 3};
    for (double v : dbls)
        for (const char* conv : {"%.16e", "%.16g", "%,;%.16e", "%25.16e"}) {
            Args a;
            double in = v;
            a.Add(Num(kTDDBL), &in);
            const std::string text = Format(conv, a);
            double out = 7;
            Args b;
            b.Add(Num(kTDDBL), &out);
            EXPECT_EQ(Scan(conv, text, b).code, 0) << conv << " " << text;
            EXPECT_EQ(out, v) << conv << " '" << text << "'";
        }
    double nan = NAN, back = 0;
    Args a, b;
    a.Add(Num(kTDDBL), &nan);
    b.Add(Num(kTDDBL), &back);
    EXPECT_EQ(Scan("%f", Format("%f", a), b).code, 0);
    // NaN is unequal to itself, so it cannot go through the comparison used for the other values.
    EXPECT_TRUE(std::isnan(back));
    LStrHandle s = L("word"), t = nullptr;
    uChar on = 1, got = 0;
    uInt16 e = 2, ge = 0;
    Args c, d;
    c.Add(BuiltinTD(kBTDString), &s).Add(BuiltinTD(kBTDBoolean), &on).Add(EnumTD(), &e);
    d.Add(BuiltinTD(kBTDString), &t).Add(BuiltinTD(kBTDBoolean), &got).Add(EnumTD(), &ge);
    // The blanks in the format separate the three fields. The string must be a single word, since
    // %s would stop at a blank inside it.
    EXPECT_EQ(Scan("%s %s %s", Format("%s %s %s", c), d).code, 0);
    EXPECT_EQ(S(t), "word");
    EXPECT_EQ(got, 1);
    EXPECT_EQ(ge, 2);
    Free(s);
    Free(t);
}

TEST(ScanFromString, MutatedFormatsAndInputs) {
    const char alphabet[] = "%-.[]^\\;,sdfegpxobuhl0123456789 \t\nabc+eEi";
    // A fixed seed makes each run produce the same mutations, so a failing round can be repeated.
    std::mt19937 rng(155);
    qxtest::ReportCapture quiet;
    for (int32 round = 0; round < 3000; ++round) {
        std::string f = "%d %f %s %[a-c]";
        std::string text = "12 3.5e2 word abcabc 1+2i";
        for (std::string* s : {&f, &text}) {
            const int32 edits = 1 + int32(rng() % 4);
            for (int32 e = 0; e < edits; ++e) {
                // The position may equal the length. An insertion then appends, and a deletion
                // does nothing, so a round can end with fewer changes than edits.
                const size_t at = rng() % (s->size() + 1);
                const char c = alphabet[rng() % (sizeof alphabet - 1)];
                if (rng() & 1)
                    s->insert(at, 1, c);
                else if (at < s->size())
                    s->erase(at, 1);
            }
        }
        int32 i = 0;
        double x = 0;
        LStrHandle s1 = nullptr, s2 = nullptr;
        Args a;
        a.Add(Num(kTDI32), &i).Add(Num(kTDDBL), &x).Add(BuiltinTD(kBTDString), &s1).Add(BuiltinTD(kBTDString), &s2);
        // Exact copies without a terminating zero: both format and text must be read by their
        // lengths alone.
        std::vector<char> exactFmt(f.begin(), f.end()), exactText(text.begin(), text.end());
        MemByteStream in(exactText.data(), int32(exactText.size()));
        int32 err = 0;
        const int32 left =
            ScanFromStream(nullptr, exactFmt.data(), int32(exactFmt.size()), &in, nullptr, a.Block(), 4, &err, 0);
        // Whether the mutated format is accepted does not matter here. What must hold is that the
        // count of unread bytes lies between 0 and the length of the text.
        ASSERT_GE(left, 0);
        ASSERT_LE(left, int32(text.size()));
        // A consumed byte goes to at most one output, so the two strings together cannot be longer
        // than the text.
        ASSERT_LE(LStrLenH(s1) + LStrLenH(s2), int32(text.size()));
        Free(s1);
        Free(s2);
    }
}

// A memory stream's bytes are scanned in place, a file stream's byte by
// byte: the same formats over the same texts give the same outputs, errors,
// index cell and position either way.
TEST(ScanFromStream, AMemoryStreamScansAsAFileStreamDoes) {
    qxtest::TempTargetRoot root;
    // Makes C:\scan.txt resolve inside the temporary root, where the loop below writes the same
    // file as C/scan.txt.
    pl::SetTargetRoot(root.Dir().c_str());
    ASSERT_EQ(FMInit(), kMgErrNone);
    const char* fileText = "C:\\scan.txt";
    Path path = nullptr;
    ASSERT_EQ(FTextToPath(reinterpret_cast<const uChar*>(fileText), int32(std::strlen(fileText)), &path), kMgErrNone);
    const std::string longWord(1500, 'w');
    std::vector<std::pair<std::string, std::string>> cases = {
        {"%d\t%f\t%s\n%s", "12\t3.5e2\tword\nnext"},
        {"%d %f %s %[a-c]", "  -7   0.25 \t\n x abcabcd"},
        {"%3d%2f%4s%[^,]", "123456789abcdefg,h"},
        {"%d,%f;%s", "1,2;"},
        {"%s %s", longWord + " " + longWord},
        {"%x %o %b %s", "fF 17 101 tail"},
        {"%d %s", "x"},
        {"%[a-z]%d%s", "abc12  "},
        {"%s", ""},
    };
    std::mt19937 rng(31);
    const char alphabet[] = "%-.[]^\\;,sdfegpxobuhl0123456789 \t\nabc+eEi";
    for (int32 round = 0; round < 400; ++round) {
        std::string f = "%d %f %s %[a-c]";
        std::string text = "12 3.5e2 word abcabc 1+2i";
        for (std::string* t : {&f, &text})
            for (int32 e = 0, edits = 1 + int32(rng() % 4); e < edits; ++e) {
                const size_t at = rng() % (t->size() + 1);
                const char c = alphabet[rng() % (sizeof alphabet - 1)];
                if (rng() & 1)
                    t->insert(at, 1, c);
                else if (at < t->size())
                    t->erase(at, 1);
            }
        cases.push_back({f, text});
    }
    qxtest::ReportCapture quiet;
    for (const auto& [f, text] : cases) {
        qxtest::WriteFile(root.Host("C/scan.txt"), text);
        File file = nullptr;
        ASSERT_EQ(FMOpen(&file, path, kFMOpenRead, kFMDenyNone), kMgErrNone);
        // Both sides start from the same values, so an output that neither scan writes compares
        // equal, and one that a single side writes shows up as a difference.
        struct Side {
            int32 i = -1;
            double x = -1;
            LStrHandle s1 = nullptr, s2 = nullptr;
            int32 err = 0, left = 0, at = 0, cell = 0;
        } sides[2];
        for (int32 k = 0; k < 2; ++k) {
            Side& o = sides[k];
            std::vector<char> exactFmt(f.begin(), f.end()), bytes(text.begin(), text.end());
            bytes.push_back('\0'); // an empty text has storage too
            // The stream is given the length of the text, so the extra zero is storage and not
            // input.
            MemByteStream mem(bytes.data(), int32(text.size()));
            FileByteStream fs;
            ASSERT_EQ(fs.Attach(file), kMgErrNone);
            ByteStream* in = k == 0 ? static_cast<ByteStream*>(&mem) : &fs;
            Args a;
            a.Add(Num(kTDI32), &o.i).Add(Num(kTDDBL), &o.x).Add(BuiltinTD(kBTDString), &o.s1);
            a.Add(BuiltinTD(kBTDString), &o.s2);
            o.left =
                ScanFromStream(nullptr, exactFmt.data(), int32(exactFmt.size()), in, nullptr, a.Block(), 4, &o.err, 0);
            o.at = in->Tell();
            // The first word of the argument block is the index cell. It is copied now because the
            // block belongs to a, which ends with this pass.
            o.cell = a.Block()[0];
        }
        FMClose(file);
        const Side &m = sides[0], &d = sides[1];
        EXPECT_EQ(m.err, d.err) << f << " | " << text;
        EXPECT_EQ(m.left, d.left) << f << " | " << text;
        EXPECT_EQ(m.at, d.at) << f << " | " << text;
        EXPECT_EQ(m.cell, d.cell) << f << " | " << text;
        EXPECT_EQ(m.i, d.i) << f << " | " << text;
        // Compares the bits instead of the values, so two equal NaNs agree and 0 differs from -0.
        EXPECT_EQ(std::memcmp(&m.x, &d.x, sizeof m.x), 0) << f << " | " << text;
        EXPECT_EQ(S(m.s1), S(d.s1)) << f << " | " << text;
        EXPECT_EQ(S(m.s2), S(d.s2)) << f << " | " << text;
        for (Side& o : sides) {
            Free(o.s1);
            Free(o.s2);
        }
    }
    FDisposePath(path);
    // Cleared before root goes out of scope, so later tests do not keep using a temporary
    // directory.
    pl::SetTargetRoot(nullptr);
}

} // namespace
