// Tests of format into string: the conversions it shares with the C
// library's snprintf (a generated table over conversions, flags, widths,
// precisions and special values), its own conversions against hand-written
// texts, the size bound against every text written, the checker's errors and
// positions, the limits on widths and on formats that end inside a
// specifier, the three nodes by slot, and a bounded mutation loop.

#include <gtest/gtest.h>

#include <cfloat>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "mgsource/files/ByteStream.h"
#include "mgsource/files/pathmgr.h"
#include "mgsource/text/formatparser.h"
#include "mgsource/text/numtext.h"
#include "qxdata/timestamp.h"
#include "qxsource/typeddata/gencode.h"
#include "qxsource/typeddata/textfileseams.h"
#include "tests/qxsource/typeddata/fmt_util.h"
#include "tests/qxsource/typeddata/gencode_caller.h"
#include "tests/support/report_capture.h"
#include "tests/support/seam_scope.h"

using namespace fmtutil;

namespace {

// Formats one value through the engine into a stream the size of the bound
// and checks that the bound holds.
std::string One(const std::string& fmt, const TD* td, void* data) {
    // A descriptor with a count of 0 selects the form for a single value. The mutation test uses
    // the other form: a null descriptor, the block of pairs and their count.
    const int32 bound = FormatPreflightSize(td, data, fmt.data(), int32(fmt.size()), 0);
    EXPECT_GE(bound, 0) << fmt;
    // The buffer has exactly the bound's bytes, with no room for a terminator, so a text longer
    // than the preflight promised cannot fit. A negative bound is taken as 0 here, since size_t
    // would turn it into a huge length.
    std::string buf(size_t(bound > 0 ? bound : 0), '\0');
    MemByteStream s(buf.data(), bound);
    // Starts at -1 so that a call which never writes its error code fails the check below.
    int32 err = -1;
    const int32 n = FormatIntoStream(td, data, fmt.data(), int32(fmt.size()), &s, 0, &err, 0);
    EXPECT_EQ(err, 0) << fmt;
    EXPECT_GE(n, 0) << fmt << " overran its bound " << bound;
    return buf.substr(0, size_t(n > 0 ? n : 0));
}

// The C library's text in this system's spelling: NaN, Inf, exponent "E+3".
std::string Normalise(std::string s, bool negZero, bool plus = false) {
    // Both replacements have three letters like the originals, so they leave a padded text's width
    // as it was.
    for (const char* from : {"nan", "inf"}) {
        const size_t at = s.find(from);
        if (at != std::string::npos) s.replace(at, 3, from[0] == 'n' ? "NaN" : "Inf");
    }
    const size_t e = s.find('e');
    if (e != std::string::npos) {
        s[e] = 'E';
        size_t d = e + 2;
        // Drops leading zeros of the exponent as long as another digit follows: "1.000000e-05"
        // becomes "1.000000E-5", "e+00" becomes "E+0", and "e+22" stays as it is. The start at e +
        // 2 steps over the exponent's sign.
        while (d + 1 < s.size() && s[d] == '0' && s[d + 1] >= '0' && s[d + 1] <= '9')
            s.erase(d, 1);
    }
    if (negZero) {
        // The number core writes a negative zero as zero: with "+" it gets
        // the plus sign.
        const size_t m = s.find('-');
        if (m != std::string::npos && plus)
            s[m] = '+';
        else if (m != std::string::npos)
            s.erase(m, 1);
    }
    return s;
}

struct SharedCase {
    std::string fmt;
    std::string want;
};

// C text of one conversion padded so that, once normalised, it has the
// width the system pads to.
template <class T>
std::string CText(const std::string& flags, int32 width, const std::string& prec, char conv, T v, bool negZero) {
    char buf[512];
    // The bare text keeps only the "+" flag. "-" and "0" act on padding alone, and there is none
    // without a width.
    const std::string bare = "%" + std::string(flags.find('+') != std::string::npos ? "+" : "") + prec + conv;
    std::snprintf(buf, sizeof buf, bare.c_str(), v);
    const std::string raw = buf;
    // Counts the characters that normalising removes from the exponent, so that C can be asked for
    // that much more width. For 1.0 under %25e the raw text has 12 characters and the normalised
    // one 11, so C pads to 26 and 25 remain. Passing true for plus swaps the sign of a negative
    // zero instead of dropping it, which keeps the sign out of this count.
    const int32 delta = int32(raw.size()) - int32(Normalise(raw, negZero, true).size());
    std::string f = "%" + flags;
    if (width > 0) f += std::to_string(width + delta);
    f += prec + conv;
    std::snprintf(buf, sizeof buf, f.c_str(), v);
    const bool plus = flags.find('+') != std::string::npos;
    std::string out = Normalise(buf, negZero, plus);
    // Without "+" a negative zero loses its sign after C has padded, so "-0.000000" in a width of
    // 25 comes back with 24 characters. If the number filled its width without padding, as with a
    // width of 8, the text is already long enough and nothing is added.
    if (negZero && !plus && width > 0 && int32(out.size()) < width) {
        // The dropped sign leaves one pad byte short: pad as the system does.
        const bool left = flags.find('-') != std::string::npos;
        // C ignores "0" when "-" is also given, so left justification is decided first.
        const bool zero = flags.find('0') != std::string::npos && !left;
        if (left)
            out += ' ';
        else
            out.insert(zero && (out[0] == '+') ? 1 : 0, 1, zero ? '0' : ' ');
    }
    return out;
}

// The set "-0" checks that left justification wins over zero fill, and "-+" and "+0" combine the
// sign with each way of padding.
const std::vector<std::string> kFlagSets = {"", "-", "+", "0", "-+", "+0", "-0"};

// Runs each flag set and width through the engine and through snprintf and compares the texts.
// There are 7 x 5 x 7 = 245 signed cases and 4 x 5 x 6 x 3 = 360 unsigned ones, 605 together; the
// floor of 400 at the end catches loops that skip too much.
TEST(FormatIntoStream, MatchesSnprintfForIntegers) {
    const int32 signedValues[] = {0, 1, -1, 42, -42, INT32_MAX, INT32_MIN};
    const uInt32 unsignedValues[] = {0u, 1u, 0xFFu, 0x7FFFFFFFu, 0x80000000u, 0xFFFFFFFFu};
    int checked = 0;
    for (const std::string& flags : kFlagSets)
        for (int32 width : {0, 1, 5, 12, 25}) {
            // A width of 0 is left out of the specifier, because a written 0 would be read as the
            // zero fill flag.
            const std::string w = width ? std::to_string(width) : "";
            for (int32 v : signedValues) {
                const std::string got = One("%" + flags + w + "d", Num(kTDI32), &v);
                ASSERT_EQ(got, CText(flags, width, "", 'd', v, false)) << flags << width << " " << v;
                ++checked;
            }
            if (flags.find('+') != std::string::npos) continue; // C ignores "+" for unsigned conversions
            for (uInt32 v : unsignedValues)
                for (char conv : {'u', 'x', 'o'}) {
                    const std::string got = One("%" + flags + w + conv, Num(kTDU32), &v);
                    // The engine writes hexadecimal digits in capitals under x, so its text is
                    // held against C's X.
                    ASSERT_EQ(got, CText(flags, width, "", conv == 'x' ? 'X' : conv, v, false))
                        << flags << width << conv << " " << v;
                    ++checked;
                }
        }
    EXPECT_GT(checked, 400);
}

// Compares the f and e conversions with snprintf over ordinary, huge, denormal and non-finite
// values. The loops make 5040 combinations, and the two skips below remove roughly 700 of them.
TEST(FormatIntoStream, MatchesSnprintfForDoubles) {
    const double inf = std::numeric_limits<double>::infinity();
    const double values[] = {0.0,
                             -0.0,
                             1.0,
                             -1.5,
                             0.1,
                             123.456,
                             1e-5,
                             -2.5e-7,
                             1e22,
                             1e16,
                             DBL_MAX,
                             DBL_MIN,
                             4.9406564584124654e-324,
                             -1e-310,
                             std::nan(""),
                             inf,
                             -inf,
                             0.5,
                             2.5,
                             999.9996};
    int checked = 0;
    for (char conv : {'f', 'e'})
        for (const std::string& flags : kFlagSets)
            for (int32 width : {0, 8, 25})
                for (const char* prec : {"", ".0", ".1", ".3", ".10", ".15"})
                    for (double v : values) {
                        // The core writes 17 significant digits and zeros after them.
                        const int32 p = prec[0] ? std::atoi(prec + 1) : 6;
                        // Adds the digits before the point to the decimals and skips what needs
                        // more than 17. For 123.456 a precision of .10 needs 3 + 10 = 13 and is
                        // compared, while .15 needs 18 and is skipped. 1e16 passes only with .0,
                        // which needs exactly 17. Zero has no logarithm and must be kept out of
                        // this sum.
                        if (conv == 'f' && std::isfinite(v) && v != 0 && std::fabs(v) >= 1e-300 &&
                            int32(std::floor(std::log10(std::fabs(v)))) + 1 + p > 17)
                            continue;
                        // C pads NaN and infinity with spaces even under the "0" flag, so these
                        // combinations are not compared.
                        if (!std::isfinite(v) && flags.find('0') != std::string::npos) continue;
                        // True for -0.0 and, under f, for tiny negatives such as -1e-310, whose 15
                        // or fewer decimals are all zero. The two are told apart below, because
                        // only a real -0.0 is expected to lose its sign.
                        const bool negZero =
                            std::signbit(v) && std::isfinite(v) && (v == 0 || (conv == 'f' && std::fabs(v) < 1e-15));
                        const std::string w = width ? std::to_string(width) : "";
                        double x = v;
                        const std::string got = One("%" + flags + w + prec + conv, Num(kTDDBL), &x);
                        if (negZero && conv == 'f' && v != 0) {
                            // A negative value that rounds to zero keeps its sign in both.
                            ASSERT_EQ(got, CText(flags, width, prec, conv, v, false)) << prec << conv << " " << v;
                        } else {
                            ASSERT_EQ(got, CText(flags, width, prec, conv, v, v == 0 && std::signbit(v)))
                                << "%" << flags << w << prec << conv << " of " << v;
                        }
                        ++checked;
                    }
    EXPECT_GT(checked, 3000);
}

// The system's own conversions and the rules of justification.
struct OwnCase {
    const char* fmt;
    double value; // as the type below
    int32 type;
    const char* want;
};

// "%,;" sets a decimal comma, so 1.5 gives 1,50. "%_3f" keeps three significant digits: 12355
// gives 12400 and 0.012345 gives 0.0123. "%^" keeps the exponent a multiple of three, so 12346
// gives 12.35E+3. "%#" strips trailing zeros and a bare point, so 2.0 gives 2. "%g" takes the
// plain form for 0.0001 and 1000000 but the exponent form for 0.00001. Each row has one value, so
// a second specifier comes out as literal text, as in the last row.
const OwnCase kOwnCases[] = {
    {"%5.2f", 3.14159, kTDDBL, " 3.14"},
    {"%-6d|", 42, kTDI32, "42    |"},
    {"%+d", 5, kTDI32, "+5"},
    {"%05d", -42, kTDI32, "-0042"},
    {"%+05d", 42, kTDI32, "+0042"},
    {"%g", 0.0001, kTDDBL, "0.000100"},
    {"%g", 0.00001, kTDDBL, "1.000000E-5"},
    {"%g", 1000000, kTDDBL, "1000000.000000"},
    {"%,;%.2f", 1.5, kTDDBL, "1,50"},
    {"%,;%.1f%;%.1f", 1.5, kTDDBL, "1,5%.1f"},
    {"%b", 5, kTDU8, "101"},
    {"%x", -1, kTDI8, "FF"},
    {"%x", 255, kTDDBL, "FF"},
    {"%.3p", 1500, kTDDBL, "1.500k"},
    {"%^.2e", 12346, kTDDBL, "12.35E+3"},
    {"%_3f", 12355, kTDDBL, "12400"},
    {"%_3f", 0.012345, kTDDBL, "0.0123"},
    {"%_3e", 12345, kTDDBL, "1.23E+4"},
    {"%_0f", 12345, kTDDBL, "10000"},
    {"%_2d", 12345, kTDI32, "12000"},
    {"%#.4f", 1.5, kTDDBL, "1.5"},
    {"%#f", 2.0, kTDDBL, "2"},
    {"%#e", 1.5, kTDDBL, "1.5E+0"},
    {"%#60f", 1.5, kTDDBL, "                                                         1.5"},
    {"%_20f", 1.0, kTDDBL, "1.000000000000"},
    {"%s", 2.5, kTDDBL, "2.500000"},
    {"%k", 2.5, kTDDBL, "2.500000"},
    {"%hd", 7, kTDI32, "7"},
    {"%5.1{}f", 2, kTDDBL, "  2.0"},
    {"\\41\\s%d\\t", 1, kTDI32, "A 1\t"},
    {"a%%b%dc%d", 1, kTDI32, "a%b1c%d"},
};

class OwnConversion : public ::testing::TestWithParam<OwnCase> {};

TEST_P(OwnConversion, GivesItsText) {
    const OwnCase& c = GetParam();
    uChar data[16] = {};
    // The table stores each value as a double, and this turns it into the case's own type. -1
    // becomes the single I8 byte 0xFF, which is why %x is expected to give FF and not eight
    // digits.
    ConvertNum(kTDDBL, &c.value, c.type, data);
    EXPECT_EQ(One(c.fmt, Num(c.type), data), c.want);
}

INSTANTIATE_TEST_SUITE_P(Table, OwnConversion, ::testing::ValuesIn(kOwnCases));

TEST(FormatIntoString, TextKinds) {
    LStrHandle str = L("abcdef");
    uChar on = 1, off = 0;
    uInt16 e1 = 1, e9 = 9;
    int32 n = 3;
    Args a;
    a.Add(BuiltinTD(kBTDString), &str).Add(BuiltinTD(kBTDString), &str).Add(Num(kTDI32), &n);
    // The precision cuts "abcdef" to three characters, but a width of 5 is only a minimum and
    // leaves the longer text whole.
    EXPECT_EQ(Format("%.3s|%05s|%d", a), "abc|abcdef|3");
    Args b;
    b.Add(BuiltinTD(kBTDBoolean), &on).Add(BuiltinTD(kBTDBoolean), &off).Add(BuiltinTD(kBTDBoolean), &on);
    EXPECT_EQ(Format("%s %-6s| %.2s", b), "TRUE FALSE | TR");
    Args c;
    c.Add(BuiltinTD(kBTDBoolean), &on).Add(EnumTD(), &e1).Add(EnumTD(), &e9).Add(EnumTD(), &e9);
    // A Boolean under %d gives its number. The enum value 9 is written as the item text Cee under
    // %4s, with one space making up the width of four, and as the plain number under the last %d.
    EXPECT_EQ(Format("%d %s %4s %d", c), "1 AB  Cee 9");
    Free(str);
    LStrHandle padded = L("ab");
    Args d;
    d.Add(BuiltinTD(kBTDString), &padded);
    // The "0" flag does not fill a string with zeros: the three missing characters are spaces.
    // Paths differ, as the next test shows.
    EXPECT_EQ(Format("%05s", d), "   ab");
    Free(padded);
}

TEST(FormatIntoString, PathsAndTimestamps) {
    Path p = nullptr;
    const char* text = "C:\\dir\\file.txt";
    ASSERT_EQ(FTextToPath(reinterpret_cast<const uChar*>(text), int32(std::strlen(text)), &p), kMgErrNone);
    // Any conversion character renders a path (the checker accepts only s).
    EXPECT_EQ(One("[%20z]", BuiltinTD(kBTDPath), &p), "[     C:\\dir\\file.txt]");
    // The path has 15 characters, so a width of 20 adds five. Unlike a string, a path does take
    // the zero fill.
    EXPECT_EQ(One("[%020z]", BuiltinTD(kBTDPath), &p), "[00000C:\\dir\\file.txt]");
    EXPECT_EQ(One("[%-17s]", BuiltinTD(kBTDPath), &p), "[C:\\dir\\file.txt  ]");
    EXPECT_EQ(One("[%.6s]", BuiltinTD(kBTDPath), &p), "[C:\\dir]");
    FDestroyPath(&p);
    // A timestamp renders under the time formatter's default text.
    AbsTime t{0, 0x80000000u, 86400u * 365u, 0};
    std::string direct;
    // The expected text comes from the time formatter itself, so this checks only that %s passes
    // the timestamp through with the "%c" format.
    ASSERT_EQ(FormatAbsTime("%c", t, &direct, 0, 15), kMgErrNone);
    EXPECT_EQ(One("%s", BuiltinTD(kBTDTimestamp), &t), direct);
}

TEST(FormatIntoString, UnitsConvertOrShowQuestionMark) {
    std::vector<uChar> volt = VoltTD();
    double v = 0.5;
    // The stored 0.5 V is scaled to the unit in braces, giving 500 mV. An unknown unit leaves the
    // number unscaled and is shown behind a question mark, and with no braces the descriptor's own
    // unit follows the number.
    EXPECT_EQ(One("%{mV}f", TDAt(volt.data()), &v), "500.000000 mV");
    EXPECT_EQ(One("%{xyz}f", TDAt(volt.data()), &v), "0.500000 ?xyz");
    EXPECT_EQ(One("%.1f", TDAt(volt.data()), &v), "0.5 V");
    // An integer conversion writes no unit, even though the descriptor has one.
    EXPECT_EQ(One("%d", TDAt(volt.data()), &v), "0");
    double big = 1.0;
    // The displayed number is far larger than the stored one: the bound follows it.
    EXPECT_EQ(One("%{nV}f", TDAt(volt.data()), &big), "1000000000.000000 nV");
}

TEST(FormatIntoString, InitialTextAndSameHandle) {
    int32 n = 7;
    Args a;
    a.Add(Num(kTDI32), &n);
    LStrHandle f = L("<%d>"), init = L("abc"), out = nullptr;
    // The output handle starts out null, so the call has to make the string itself.
    ASSERT_EQ(FormatIntoString(nullptr, &f, &init, &out, 1, a.Block()), 0);
    EXPECT_EQ(S(out), "abc<7>");
    // The initial string may be the output itself.
    ASSERT_EQ(FormatIntoString(nullptr, &f, &out, &out, 1, a.Block()), 0);
    EXPECT_EQ(S(out), "abc<7><7>");
    Free(f);
    Free(init);
    Free(out);
    qxtest::ReportCapture cap;
    // A null output pointer is answered with 1, not with a negated error code, and is reported
    // once. The capture has to be in place before the call in order to count that report.
    EXPECT_EQ(FormatIntoString(nullptr, nullptr, nullptr, nullptr, 1, a.Block()), 1);
    EXPECT_EQ(cap.Count("NULL output string pointer passed to printf node"), 1);
}

TEST(FormatIntoString, EmptyFormatUsesDefault) {
    int32 n = 3;
    double x = 1.5;
    LStrHandle s = L("hi");
    uChar on = 1;
    Args a;
    a.Add(Num(kTDI32), &n).Add(Num(kTDDBL), &x).Add(BuiltinTD(kBTDString), &s).Add(BuiltinTD(kBTDBoolean), &on);
    // An empty format is replaced by one built from the argument types, with a space between
    // specifiers: %d for the integer, %f for the double and %s for both the string and the
    // Boolean.
    EXPECT_EQ(Format("", a), "3 1.500000 hi TRUE");
    // A Pascal string: byte 0 is the length and the text starts at byte 1, so 256 bytes hold the
    // longest one possible.
    uChar pstr[256];
    DefaultFormatForArgs(pstr, a.Pairs(), a.Count());
    EXPECT_EQ(std::string(reinterpret_cast<char*>(pstr + 1), pstr[0]), "%d %f %s %s");
    Free(s);
}

struct CheckCase {
    const char* fmt;
    int32 lenient;
    MgErr want;
    // What the argument block's index holds after the check: the number of the specifier at fault,
    // counted from 1. It is 0 on success and, in the strict rows, also when there are too many or
    // too few specifiers.
    int32 index;
};

TEST(CheckFormatArgs, ErrorsAndPositions) {
    // The rows are all checked against the same two arguments, an I32 and a string. %hd is refused
    // here although the engine itself formats it, as kOwnCases shows. In the last row the
    // separator settings and %% take no argument, so %d and %s still match the two values.
    const CheckCase cases[] = {
        {"%d %s", 0, 0, 0},
        {"%d %d", 0, kMgErrFmtArgType, 2},
        {"%s %s", 0, kMgErrFmtArgType, 1},
        {"%d", 0, kMgErrFmtFewerSpecs, 0},
        {"%d %s %d", 0, kMgErrFmtMoreSpecs, 0},
        {"%hd %s", 0, kMgErrFmtConversion, 1},
        {"%d %q", 0, kMgErrFmtConversion, 2},
        {"%q %q %d", 1, kMgErrFmtMoreSpecs, 1},
        {"%q %s", 1, kMgErrFmtConversion, 1},
        {"%{V}d %s", 0, kMgErrFmtArgType, 1},
        {"%d %5", 0, kMgErrFmtConversion, 2},
        {"%d %[ab", 0, kMgErrFmtConversion, 2},
        {"%ld %[^,]", 0, 0, 0},
        {"%,;%d%;%%%s", 0, 0, 0},
    };
    int32 n = 1;
    LStrHandle s = L("x");
    for (const CheckCase& c : cases) {
        // Built anew for each row, so an index left by an earlier row cannot pass for this row's
        // answer.
        Args a;
        a.Add(Num(kTDI32), &n).Add(BuiltinTD(kBTDString), &s);
        LStrHandle f = L(c.fmt);
        EXPECT_EQ(CheckFormatArgs(f, 2, a.Block(), c.lenient), c.want) << c.fmt;
        EXPECT_EQ(a.Index(), c.index) << c.fmt;
        // The node answers the check error negated and an empty output.
        LStrHandle out = L("old");
        // Only the strict rows go through the node. The continue also skips the frees at the end
        // of the loop, so both handles are released here.
        if (c.lenient) {
            Free(out);
            Free(f);
            continue;
        }
        EXPECT_EQ(FormatIntoString(nullptr, &f, nullptr, &out, 2, a.Block()), -int32(c.want)) << c.fmt;
        // The output held "old" before the call, so an empty text shows that a refused format
        // clears it. A row that passes is checked for its return value only.
        if (c.want) {
            EXPECT_EQ(S(out), "") << c.fmt;
        }
        Free(out);
        Free(f);
    }
    Free(s);
}

TEST(FormatIntoStream, ExtraSpecifiersAreLiteralAndFormatEndsAreRefused) {
    int32 n = 5;
    // One value is bound, so the second %d and the unfinished % at the end have nothing to format
    // and are copied as text.
    EXPECT_EQ(One("%d and %d %", Num(kTDI32), &n), "5 and %d %");
    // A format that ends inside a bound specifier is refused, never read past.
    for (const char* f : {"%", "%5", "%-+", "%.3", "%{mV", "%[abc", "%l"}) {
        const std::string fmt(f); // exactly the bytes, no terminator read
        // The vector leaves out the zero byte that std::string keeps after its text, so a memory
        // checker can notice a read just one byte past the format.
        std::vector<char> exact(fmt.begin(), fmt.end());
        char buf[64];
        MemByteStream s(buf, 64);
        int32 err = 0;
        EXPECT_EQ(FormatIntoStream(Num(kTDI32), &n, exact.data(), int32(exact.size()), &s, 0, &err, 0), -1) << f;
        EXPECT_EQ(err, kMgErrFmtConversion) << f;
    }
    // FormatValueToString keeps the prefix alone on an engine failure.
    LStrHandle out = nullptr;
    // The lengths are passed apart from the texts: 3 for the prefix and 2 for the format. The call
    // still answers kMgErrNone although "%5" is refused.
    EXPECT_EQ(FormatValueToString(3, "ab:", Num(kTDI32), &n, 2, "%5", &out), kMgErrNone);
    EXPECT_EQ(S(out), "ab:");
    Free(out);
}

TEST(FormatIntoStream, HugeWidthsAreRefusedWithoutAllocating) {
    int32 n = 5;
    Args a;
    a.Add(Num(kTDI32), &n);
    int32 code = 0;
    EXPECT_EQ(Format("%2000000000d", a, &code), "");
    EXPECT_EQ(code, kMgErrArg);
    // Twenty digits do not fit even a 64-bit integer. The width must be refused as too large and
    // not wrap round to a small number that would be accepted.
    EXPECT_EQ(Format("%99999999999999999999d", a, &code), "");
    EXPECT_EQ(code, kMgErrArg);
    EXPECT_EQ(FormatPreflightSize(Num(kTDI32), &n, "%2000000000d", 12, 0), -1);
    // Huge precisions are pinned: 63 decimals at most.
    double x = 1.0;
    const std::string t = One("%.2000000000f", Num(kTDDBL), &x);
    // One digit, the point and 63 decimals make 65 characters.
    EXPECT_EQ(t.size(), 65u);
    LStrHandle s = L("abc");
    EXPECT_EQ(One("%.2000000000s", BuiltinTD(kBTDString), &s), "abc");
    // A width just under the limit works and is bounded.
    EXPECT_EQ(One("%100000d", Num(kTDI32), &n).size(), 100000u);
    Free(s);
}

TEST(FormatIntoStream, EndOfLineOption) {
    LStrHandle s = L("a\nb");
    char buf[64];
    MemByteStream m(buf, 64);
    int32 err = 0;
    const char fmt[] = "%s\\n|\n";
    const int32 n = FormatIntoStream(BuiltinTD(kBTDString), &s, fmt, int32(sizeof fmt - 1), &m, 0, &err, 1);
    ASSERT_EQ(err, 0);
    // The three line feeds come from three places: the string value, the escape \\n in the format
    // and the raw newline at its end. With the last argument set to 1, each becomes a carriage
    // return and line feed.
    EXPECT_EQ(std::string(buf, size_t(n)), "a\r\nb\r\n|\r\n");
    Free(s);
}

TEST(FormatValueToString, DefaultsAndPrefix) {
    LStrHandle s = L("text"), out = nullptr;
    ASSERT_EQ(FormatValueToString(2, "> ", BuiltinTD(kBTDString), &s, 0, nullptr, &out), kMgErrNone);
    EXPECT_EQ(S(out), "> text");
    double x = 0.25;
    // The same output handle is used again, and the new text replaces "> text" instead of
    // following it.
    ASSERT_EQ(FormatValueToString(0, nullptr, Num(kTDDBL), &x, 0, nullptr, &out), kMgErrNone);
    EXPECT_EQ(S(out), "0.250000");
    Free(s);
    Free(out);
}

TEST(FormatNodes, RegisteredAndCallableBySlot) {
    ASSERT_EQ(InitGenCode(1), kMgErrNone);
    EXPECT_EQ(GenCodeRoutineAt(414), GenCodeProcOf(&FormatIntoFile));
    EXPECT_EQ(GenCodeRoutineAt(576), GenCodeProcOf(&FormatIntoString));
    EXPECT_EQ(GenCodeRoutineAt(582), GenCodeProcOf(&FormatValueToString));
    int32 n = 12;
    Args a;
    a.Add(Num(kTDI32), &n);
    static LStrHandle f, out;
    // The handles are static and would keep their values if the test ran again in the same
    // process, so both are set before the call.
    f = L("n=%03d");
    out = nullptr;
    int32 kept = 0;
    // The six words follow the parameter order of the direct calls above: null, the format, no
    // initial text, the output, the argument count and the argument block.
    EXPECT_EQ(qxtest::CallSlot(576, {0, qxtest::Word(&f), 0, qxtest::Word(&out), 1, qxtest::Word(a.Block())}, &kept),
              0);
    EXPECT_EQ(kept, 1);
    EXPECT_EQ(S(out), "n=012");
    Free(f);
    Free(out);
}

TEST(FormatIntoFile, LeastSeamKnowsNoRefnum) {
    int32 n = 9;
    Args a;
    a.Add(Num(kTDI32), &n);
    LStrHandle f = L("v=%d\n");
    // Without diagram file I/O no refnum is known and no file can be opened.
    qxtest::SeamScope<QxTextFileSeams> least(gTextFileSeams, nullptr);
    // The two refusals have different answers: an unknown refnum gives -1, while a null refnum
    // with the fourth argument at 1 gives the negated error code.
    EXPECT_EQ(FormatIntoFile(nullptr, &f, reinterpret_cast<void*>(1), 0, nullptr, 1, a.Block()), -1);
    EXPECT_EQ(FormatIntoFile(nullptr, &f, nullptr, 1, nullptr, 1, a.Block()), -int32(kMgErrNotSupported));
    Free(f);
}

// Random mutations of format strings: no crash, no read past the format,
// and the bound always holds.
TEST(FormatIntoStream, MutatedFormatsStayInBounds) {
    const std::string seeds[] = {"%5.2f|%-+08d|%s",        "%_3e %#g %^p", "%{mV}f %x %b %o",
                                 "%[a-z]%,;%.3f%;\\41\\n", "%%%d%%%s%%",   "%10.4{V}e %u"};
    const char alphabet[] = "%-+^0#_.{}[]^\\;,sdfegpxobuhlLk0123456789 \xC3\n";
    // The seed is fixed, so each run makes the same formats and a failure can be repeated.
    std::mt19937 rng(31);
    int32 i32 = -123;
    double dbl = 6.02e23;
    LStrHandle str = L("mutant");
    std::vector<uChar> volt = VoltTD();
    double vv = 0.003;
    uInt16 en = 2;
    uChar b = 1;
    Args a;
    a.Add(Num(kTDI32), &i32).Add(Num(kTDDBL), &dbl).Add(BuiltinTD(kBTDString), &str).Add(TDAt(volt.data()), &vv);
    a.Add(EnumTD(), &en).Add(BuiltinTD(kBTDBoolean), &b);
    // Stays alive through the loop to take in reports that the mutated formats may cause.
    qxtest::ReportCapture quiet;
    for (int32 round = 0; round < 3000; ++round) {
        std::string f = seeds[size_t(round) % (sizeof seeds / sizeof seeds[0])];
        const int32 edits = 1 + int32(rng() % 4);
        for (int32 e = 0; e < edits; ++e) {
            // The position may equal the length, which is valid for inserting at the end. Erasing
            // and replacing need a character there, so they check the position again.
            const size_t at = f.empty() ? 0 : rng() % (f.size() + 1);
            // Leaves out the literal's terminator, so no zero byte gets into a format.
            const char c = alphabet[rng() % (sizeof alphabet - 1)];
            switch (rng() % 3) {
            case 0:
                f.insert(at, 1, c);
                break;
            case 1:
                if (at < f.size()) f.erase(at, 1);
                break;
            default:
                if (at < f.size()) f[at] = c;
                break;
            }
        }
        std::vector<char> exact(f.begin(), f.end());
        const int32 bound = FormatPreflightSize(nullptr, a.Pairs(), exact.data(), int32(exact.size()), a.Count());
        ASSERT_GE(bound, 0) << f;
        // The spare byte keeps the buffer from being empty when the bound is 0. The stream is
        // still given the bound alone, so the byte cannot hide a text that is too long.
        std::vector<char> buf(size_t(bound) + 1);
        MemByteStream s(buf.data(), bound);
        int32 err = 0;
        const int32 n = FormatIntoStream(nullptr, a.Pairs(), exact.data(), int32(exact.size()), &s, a.Count(), &err, 0);
        // Other errors are accepted, since a mutated format may well be malformed. Only running
        // out of room shows that the preflight size was too small.
        ASSERT_NE(err, kMgErrEOF) << "bound " << bound << " too small for '" << f << "'";
        if (n >= 0) {
            ASSERT_LE(n, bound);
        }
        LStrHandle fh = L(f);
        // The answer is ignored, as the call is made only to run the checker over the same text.
        // Odd rounds use the lenient mode and even rounds the strict one.
        CheckFormatArgs(fh, a.Count(), a.Block(), round & 1);
        Free(fh);
    }
    Free(str);
}

} // namespace
