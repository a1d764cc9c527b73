/*
 * Checks the formatting engine in two ways: randomized conversions are compared with the C
 * library's snprintf, and the engine's own syntax is compared with literal strings. Most cases go
 * through Fmt, which formats into a local buffer and hands back the counted bytes. Tests of faulty
 * formats create a ReportCapture before formatting, then check both the text that got out and the
 * reports collected. The later tests cover the entry points that write elsewhere: bounded buffers,
 * length-prefixed strings, resizable handles and an open file.
 */
#include "mgsource/text/sprintf.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "mgsource/files/filemgr.h"
#include "mgsource/files/pathmgr.h"
#include "mgsource/memory/memory.h"
#include "mgsource/text/fpu.h"
#include "mgsource/text/numtypes.h"
#include "platform/drives.h"
#include "tests/support/report_capture.h"
#include "tests/support/target_root.h"

namespace {

// SPrintf into a string (the format must not contain a NUL).
template <typename... Args> std::string Fmt(const char* fmt, Args... args) {
    char buf[1024];
    // The '#' fill makes the check at buf[n] meaningful: a zero there must have been written by
    // SPrintf and cannot be left over from the stack.
    std::memset(buf, '#', sizeof buf);
    int32 n = SPrintf(buf, fmt, args...);
    EXPECT_EQ(buf[n], 0);
    // Built from the returned count, not up to a NUL, so a wrong count shows as a wrong string.
    return std::string(buf, size_t(n));
}

// Builds a length byte followed by the text, without a NUL. The text can be at most 255 bytes
// because its length is narrowed to one byte, and storage needs one byte more than the text. The
// result points into storage, so it lives no longer than that.
PStr MakePStr(uChar* storage, const char* s) {
    storage[0] = uChar(std::strlen(s));
    std::memcpy(storage + 1, s, storage[0]);
    return storage;
}

// ---- Against the C library over the shared subset -----------------------------------------

// Integer, string, character and fixed-point conversions that both engines
// format the same way (C's %X is our %x; our %f falls back to the exponential
// form only for values too large for the field, which the table avoids).
TEST(SPrintf, AgreesWithSnprintfOverTheSharedSubset) {
    // The fixed seed repeats the same sequence of draws on each run, so a failing format can be
    // met again.
    std::mt19937 rng(101);
    const char* flags[] = {"", "-", "0"};
    int32 checked = 0;
    for (int i = 0; i < 6000; ++i) {
        std::string fspec = "%";
        std::string cspec = "%";
        std::string flag = flags[rng() % 3];
        int kind = int(rng() % 6);
        // -1 stands for "leave it out of the format"; the same holds for precision.
        int width = (rng() % 3 == 0) ? -1 : int(rng() % 25);
        int precision = (rng() % 2 == 0) ? -1 : int(rng() % 11); // at most 17 digits in all
        // 0..24 becomes 10..34, which holds a sign and the at most six integer digits of the
        // values drawn below.
        if (kind == 5 && width >= 0) width += 10;                // fixed point: room for the value
        if (kind == 3 && flag == "0") flag = "";                 // zero padding of strings is ours only
        // The comma operator puts both assignments under the if, so precision is dropped whichever
        // flag is drawn.
        if (kind == 4) flag = (rng() & 1) ? "-" : "", precision = -1;
        if (kind <= 2) precision = -1; // an integer's precision is the C library's only
        fspec += flag;
        if (width >= 0) fspec += std::to_string(width);
        if (precision >= 0) fspec += "." + std::to_string(precision);
        // Copied before the conversion letter is added, since the letter may differ between the
        // two engines.
        cspec = fspec;
        std::string want, got;
        char cbuf[512];
        switch (kind) {
        case 0:
        case 1:
        case 2: {
            static const char kOurs[] = "dux";
            static const char kC[] = "duX";
            int32 v = int32(rng());
            // The remainder keeps its sign, giving -999..999. These short values leave room for
            // padding, where a ten-digit value would overrun many of the widths.
            if (rng() % 4 == 0) v %= 1000;
            fspec += kOurs[kind];
            cspec += kC[kind];
            std::snprintf(cbuf, sizeof cbuf, cspec.c_str(), v);
            got = Fmt(fspec.c_str(), v);
            break;
        }
        case 3: {
            std::string s(rng() % 20, 'a');
            for (char& c : s)
                c = char('a' + rng() % 26);
            fspec += 's';
            cspec += 's';
            std::snprintf(cbuf, sizeof cbuf, cspec.c_str(), s.c_str());
            got = Fmt(fspec.c_str(), s.c_str());
            break;
        }
        case 4: {
            int c = int('A' + rng() % 26);
            // Widths 2 and 4 make our %c unpack several characters from the integer (see
            // OwnConversions), which %c in C does not do.
            if (width == 2 || width == 4) width = 1;
            // Rebuilt from the start because fspec already contains the width as it was before the
            // replacement above.
            fspec = "%" + flag + (width >= 0 ? std::to_string(width) : "") + "c";
            // Our %c ignores the width.
            std::snprintf(cbuf, sizeof cbuf, "%c", c);
            got = Fmt(fspec.c_str(), c);
            break;
        }
        default: {
            // Drawing the exponent evenly, not the value, gives tiny numbers as large a share as
            // big ones: 1e-6 up to 1e6.
            std::uniform_real_distribution<double> mag(-6, 6);
            double v = std::pow(10.0, mag(rng)) * ((rng() & 1) ? -1 : 1);
            // Eighths are exact in binary, so 0.125 at two places lies precisely halfway between
            // 0.12 and 0.13 and tests the rounding of ties.
            if (rng() % 10 == 0) v = double(int32(rng() % 2000) - 1000) / 8; // exact ties
            fspec += 'f';
            cspec += 'f';
            std::snprintf(cbuf, sizeof cbuf, cspec.c_str(), v);
            got = Fmt(fspec.c_str(), v);
            break;
        }
        }
        want = cbuf;
        ASSERT_EQ(got, want) << "format " << fspec;
        ++checked;
    }
    EXPECT_EQ(checked, 6000);
}

// ---- Edge cases -----------------------------------------------------------------------------

TEST(SPrintf, FieldsAndNumbers) {
    // With no destination the text is only measured: "42" gives 2.
    EXPECT_EQ(SPrintf(nullptr, "%d", 42), 2);
    EXPECT_EQ(Fmt("%5d", 42), "   42");
    EXPECT_EQ(Fmt("%05d", -42), "-0042");
    EXPECT_EQ(Fmt("%-5d|", 42), "42   |");
    EXPECT_EQ(Fmt("%.2f", 3.14159), "3.14");
    EXPECT_EQ(Fmt("%3f", 123456.0), "1.234560E+5"); // does not fit three columns
    EXPECT_EQ(Fmt("%f", 1e-30), "1.000000E-30");    // nor 18 places
    EXPECT_EQ(Fmt("%.3e", 1234.5678), "1.235E+3");
    EXPECT_EQ(Fmt("%e", 1234.5678), "1.234568E+3");
    EXPECT_EQ(Fmt("%12g", 0.000123456789), " 1.234568E-4"); // width 12: 7 digits
    EXPECT_EQ(Fmt("%.30e", 1.0), "1.0000000000000000E+0");  // at most 17 digits
    EXPECT_EQ(Fmt("%f", INFINITY), "Inf");
    EXPECT_EQ(Fmt("%08.2f", -3.5), "-0003.50");
    EXPECT_EQ(Fmt("%u", -1), "4294967295");
    EXPECT_EQ(Fmt("%x", 255), "FF");
    EXPECT_EQ(Fmt("%o", 8), "10");
    EXPECT_EQ(Fmt("%b", 5), "101");
    EXPECT_EQ(Fmt("%ld", 7), "7");
    // Precision cuts first and width pads what is left: "abcdef" becomes "abc", then two spaces
    // fill the five columns.
    EXPECT_EQ(Fmt("%5.3s|%-5.3s|%.0s|", "abcdef", "abcdef", "abcdef"), "  abc|abc  ||");
    EXPECT_EQ(Fmt("100%%"), "100%");
    EXPECT_EQ(Fmt("end%"), "end%");
}

TEST(SPrintf, TypedNumericArguments) {
    int64 m1 = -1;
    uInt32 ff = 255;
    // With a type in braces the argument is the address of the number, not the number itself.
    EXPECT_EQ(Fmt("%{iQ}d", &m1), "-1");
    EXPECT_EQ(Fmt("%{uL}x", &ff), "FF");
    float f = 2.5f;
    EXPECT_EQ(Fmt("%.1{fS}f", &f), "2.5");
    uChar ext[10];
    long double x = 1.25L;
    // Where long double is the x87 format, its value occupies the first ten bytes and the rest is
    // padding.
    std::memcpy(ext, &x, 10);
    EXPECT_EQ(Fmt("%.2{fX}f", ext), "1.25");
    double c[2] = {1, -2};
    // A complex number is two adjacent doubles, real part first; the precision applies to both.
    EXPECT_EQ(Fmt("%.0{cD}f", c), "1 -2 i");
    int16 w = -3;
    // The star takes the type code from the argument list, ahead of the address.
    EXPECT_EQ(Fmt("%{*}d", int(kNumI16), &w), "-3");
    uInt8 b = 200;
    EXPECT_EQ(Fmt("%{uB}b", &b), "11001000");
}

TEST(SPrintf, OwnConversions) {
    uInt32 code = FourCC("RSRC");
    EXPECT_EQ(Fmt("%4c", code), "RSRC");
    // The low byte comes out first: 0x41 is A, 0x42 is B.
    EXPECT_EQ(Fmt("%2c", 0x4241), "AB");
    EXPECT_EQ(Fmt("%c", 'x'), "x");
    Rect r{1, 2, 3, 4};
    EXPECT_EQ(Fmt("%r", &r), "(1, 2, 3, 4)");
    EXPECT_EQ(Fmt("%R", &r), "tlbr(1, 2, 3, 4)");
    EXPECT_EQ(Fmt("%10r", &r), "(1, 2, 3, 4)"); // width ignored
    Point p{7, 5};                              // v 7, h 5
    // Printed horizontal first, the reverse of the order in which Point stores its fields.
    EXPECT_EQ(Fmt("%q", p), "(5,7)");
    EXPECT_EQ(Fmt("%Q", p), "hv(5,7)");
    uChar ps[32];
    EXPECT_EQ(Fmt("[%p]", MakePStr(ps, "short")), "[short]");
    // An LStr starts with a 32-bit count, so the raw bytes need that alignment before the cast.
    alignas(4) uChar lsBytes[16];
    LStr* ls = reinterpret_cast<LStr*>(lsBytes);
    ls->cnt = 4;
    std::memcpy(ls->str, "long", 4);
    EXPECT_EQ(Fmt("%P %lp", ls, ls), "long long");
    // A handle is a pointer to a pointer, so the address of the local ls serves as one without any
    // allocation.
    LStrHandle h = &ls;
    EXPECT_EQ(Fmt("[%H][%H]", h, static_cast<LStrHandle>(nullptr)), "[long][]");
    EXPECT_EQ(Fmt("%6H|", h), "  long|");
}

TEST(SPrintf, PathConversion) {
    Path p = nullptr;
    const char* text = "C:\\data\\log.txt";
    ASSERT_EQ(FTextToPath(reinterpret_cast<const uChar*>(text), int32(std::strlen(text)), &p), kMgErrNone);
    EXPECT_EQ(Fmt("[%z]", p), "[C:\\data\\log.txt]");
    EXPECT_EQ(Fmt("[%20z]", p), "[C:\\data\\log.txt]"); // width ignored
    // 3 + 120 + 1 + 130 = 254 bytes, just past the limit.
    std::string longText = "C:\\" + std::string(120, 'a') + "\\" + std::string(130, 'b');
    Path longPath = nullptr;
    ASSERT_EQ(FTextToPath(reinterpret_cast<const uChar*>(longText.c_str()), int32(longText.size()), &longPath),
              kMgErrNone);
    EXPECT_EQ(Fmt("[%z]", longPath), "[]"); // longer than 252 bytes: nothing
    EXPECT_EQ(Fmt("[%z]", static_cast<Path>(nullptr)), "[]");
    FDestroyPath(&p);
    FDestroyPath(&longPath);
}

TEST(SPrintf, BackslashEscapes) {
    // Backslashes are doubled so that the engine sees them, not the compiler. One or two uppercase
    // hex digits after a backslash give a byte: \41 is A, while \4G is byte 4 followed by G.
    // Lowercase letters do not count as digits, so \7e is byte 7 and then e, and \b and \f keep
    // their own meanings. \n yields two bytes, CR and LF.
    struct {
        const char* fmt;
        const char* text;
    } cases[] = {
        {"a\\nb", "a\r\nb"},
        {"\\t|\\s|\\r", "\t| |\r"},
        {"\\41\\42", "AB"},
        {"\\4G", "\x04G"},
        {"\\\\", "\\"},
        {"\\q", "q"},
        {"\\b\\f", "\b\f"},
        {"x\\", "x\\"},
        {"\\7E", "~"},
        {"\\7e", "\x07"
                 "e"},
    };
    for (auto& c : cases)
        EXPECT_EQ(Fmt(c.fmt), c.text) << c.fmt;
}

TEST(SPrintf, DecimalSeparatorGivenInTheFormat) {
    EXPECT_EQ(Fmt("%,;%.1f", 2.5), "2,5");
    // "%;" with no character before the semicolon returns to the point for the conversions after
    // it.
    EXPECT_EQ(Fmt("%,;%.1f %;%.1f", 2.5, 2.5), "2,5 2.5");
    EXPECT_EQ(Fmt("%\\2C;%.2f", 0.25), "0,25"); // the separator written as an escape
    EXPECT_EQ(Fmt("%:;%.1e", 1500.0), "1:5E+3");
    EXPECT_EQ(Fmt("%,;%d", 1000), "1000");
}

TEST(SPrintf, PositionalParameters) {
    EXPECT_EQ(Fmt("%2$s %1$s", "a", "b"), "b a");
    EXPECT_EQ(Fmt("%1$d-%1$d", 7), "7-7");
    // 2.25 is an exact tie at one place and rounds to the even digit, 2.2.
    EXPECT_EQ(Fmt("%2$.1f|%1$5d|%3$c", 42, 2.25, 'z'), "2.2|   42|z");
    Point p{1, 2};
    // Variable arguments can be fetched only in passing order and with known types, so the format
    // has to be scanned for the types before %3$q can be written first.
    EXPECT_EQ(Fmt("%3$q %1$s %2$.2f", "s", 0.5, p), "(2,1) s 0.50");
    EXPECT_EQ(Fmt("x%10$d%9$d%8$d%7$d%6$d%5$d%4$d%3$d%2$d%1$dy", 1, 2, 3, 4, 5, 6, 7, 8, 9, 10), "x10987654321y");
    EXPECT_EQ(Fmt("\\t%1$s", "t"), "\tt");
}

TEST(SPrintf, PositionalMistakesAreReported) {
    qxtest::ReportCapture capture;
    EXPECT_EQ(Fmt("%1$s %s", "a", "b"), ""); // found while recording the positions: nothing written
    EXPECT_EQ(capture.Count("Can't mix ANSI and %n$ specifiers"), 1);
    EXPECT_EQ(capture.Count("Unknown Conversion"), 1);
    capture.Clear();
    // Nothing names parameter 1, so its type is unknown and the list cannot be stepped past it to
    // reach parameter 2.
    EXPECT_EQ(Fmt("%2$s", "a", "b"), "");
    EXPECT_EQ(capture.Count("Not all parameters between 1 and 1 specified"), 1);
    capture.Clear();
    EXPECT_EQ(Fmt("%1$s %1$d", "a"), "");
    // The message counts parameters from 0, so %1$ is parameter 0; here it is claimed as a string
    // and then as an integer.
    EXPECT_EQ(capture.Count("Parameter 0 type info [-1] redefined (was [-2])"), 1);
    capture.Clear();
    EXPECT_EQ(Fmt("ab%11$d", 1), "ab");
    EXPECT_EQ(capture.Count("Positional parameter 10 out of range"), 1);
    capture.Clear();
    // The opposite mix: the format starts with a plain conversion, so "a " is already out when the
    // positional one turns up.
    EXPECT_EQ(Fmt("%s %1$s", "a", "b"), "a ");
    EXPECT_EQ(capture.Count("Can't mix ANSI and %n$ specifiers"), 1);
}

TEST(SPrintf, UnknownConversionsAndNullStringsDoNotEndTheProcess) {
    qxtest::ReportCapture capture;
    // Each of these stops at the bad conversion: the text before it stays, the text after it is
    // dropped, and one report is made per call.
    EXPECT_EQ(Fmt("a%kb%dc", 5), "a");
    EXPECT_EQ(Fmt("a%+d", 5), "a");
    EXPECT_EQ(Fmt("a%.", 5), "a");
    EXPECT_EQ(Fmt("a%{zz}d", 5), "a");
    EXPECT_EQ(Fmt("a%5", 5), "a");
    EXPECT_EQ(capture.Count("Unknown Conversion"), 5);
    capture.Clear();
    // A null string prints as nothing and formatting carries on, as the final 3 shows.
    EXPECT_EQ(Fmt("[%s][%s][%p]%d", static_cast<const char*>(nullptr), static_cast<const char*>(nullptr),
                  static_cast<const char*>(nullptr), 3),
              "[][][]3");
    EXPECT_EQ(capture.Reports().size(), 1u) << "reported once per call";
}

TEST(SPrintf, ThreadsFormatIndependently) {
    // Each thread sets its own separator in its formats; none may see another's.
    const char* formats[4] = {"%,;%.2f|%d", "%:;%.2f|%d", "%.2f|%d", "%/;%.2f|%d"};
    const char* expected[4] = {"1,25|", "1:25|", "1.25|", "1/25|"};
    std::atomic<int> mismatches{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        // t is captured by value because the loop goes on changing it; the shared arrays and the
        // counter are captured by reference and outlive the threads thanks to the joins below.
        threads.emplace_back([&, t] {
            InitFPState();
            for (int i = 0; i < 2000; ++i) {
                char buf[64];
                int32 n = SNPrintf(buf, sizeof buf, formats[t], 1.25, i);
                if (std::string(buf, size_t(n)) != expected[t] + std::to_string(i)) ++mismatches;
            }
        });
    }
    for (auto& th : threads)
        th.join();
    EXPECT_EQ(mismatches.load(), 0);
}

// ---- Wrappers -------------------------------------------------------------------------------

TEST(SNPrintf, StopsAtTheEndOfTheRange) {
    char buf[8];
    std::memset(buf, '#', sizeof buf);
    // The result is the number of bytes stored, not the 6 that the whole text needs as in C's
    // snprintf, and no terminator is added: the fifth byte is still '#'.
    EXPECT_EQ(SNPrintf(buf, 4, "%s", "abcdef"), 4);
    EXPECT_EQ(std::string(buf, 5), "abcd#");
    EXPECT_EQ(SNPrintf(buf, 8, "%d|%d", 1234, 5678), 8);
    EXPECT_EQ(std::string(buf, 8), "1234|567");
}

TEST(SPrintfv, FormatIsAByteRange) {
    char buf[16];
    // SPrintfv takes a va_list, so a variadic lambda is needed to make one; len is the last named
    // parameter, as va_start requires.
    auto call = [&](const char* fmt, int32 len, ...) {
        va_list args;
        va_start(args, len);
        int32 n = SPrintfv(buf, 16, fmt, len, args);
        va_end(args);
        return std::string(buf, size_t(n));
    };
    // Five bytes cover "%d-%d", so the zzz after them is not part of the format.
    EXPECT_EQ(call("%d-%dzzz", 5, 1, 2), "1-2");
    EXPECT_EQ(call("%d", 1, 7), "%"); // the format ends after the percent sign
}

TEST(PPrintf, CutsTo255Bytes) {
    // One length byte plus the 255 characters it can count.
    uChar p[256];
    std::string big(300, 'x');
    EXPECT_EQ(PPrintf(p, "%s", big.c_str()), 255);
    EXPECT_EQ(p[0], 255);
    EXPECT_EQ(p[255], 'x');
    uChar fmt[16];
    EXPECT_EQ(PPrintfp(p, MakePStr(fmt, "<%d>"), 12), 4);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(p + 1), p[0]), "<12>");
    char c[16];
    // The format is length-prefixed here, but the output is a C string with its terminator.
    EXPECT_EQ(SPrintfp(c, MakePStr(fmt, "[%s]"), "p"), 3);
    EXPECT_STREQ(c, "[p]");
}

TEST(LStrPrintf, HandleHoldsExactlyTheText) {
    // Four bytes hold just the count. The call has to grow the block to 4 + 9 = 13 bytes, with no
    // terminator after the text.
    LStrHandle h = reinterpret_cast<LStrHandle>(DSNewHandle(4));
    ASSERT_NE(h, nullptr);
    EXPECT_EQ(LStrPrintf(h, "%s=%d", "answer", 42), kMgErrNone);
    EXPECT_EQ((*h)->cnt, 9);
    EXPECT_EQ(DSGetHandleSize(reinterpret_cast<UHandle>(h)), 13);
    EXPECT_EQ(std::string(reinterpret_cast<char*>((*h)->str), 9), "answer=42");
    EXPECT_EQ(LStrPrintf(nullptr, "x"), kMgErrArg);
    DSDisposeHandle(reinterpret_cast<UHandle>(h));
}

TEST(HPrintf, CreatesOrResizesAnAZHandle) {
    UHandle h = HPrintf(nullptr, "%d items", 3);
    ASSERT_NE(h, nullptr);
    // Seven characters and a terminating NUL, unlike the LStr above.
    EXPECT_EQ(AZGetHandleSize(h), 8);
    EXPECT_STREQ(reinterpret_cast<char*>(*h), "3 items");
    UHandle same = HPrintf(h, "%s", "longer text here");
    // Growing keeps the handle itself, so the caller's copy stays good; the text is read through
    // *h afresh because the block may have moved.
    EXPECT_EQ(same, h);
    EXPECT_STREQ(reinterpret_cast<char*>(*h), "longer text here");
    AZDisposeHandle(h);
}

} // namespace

namespace {

TEST(FPrintf, WritesTheTextToAnOpenFile) {
    qxtest::TempTargetRoot root;
    pl::SetTargetRoot(root.Dir().c_str());
    ASSERT_EQ(FMInit(), kMgErrNone);
    const char* text = "C:\\printf.txt";
    Path path = nullptr;
    ASSERT_EQ(FTextToPath(reinterpret_cast<const uChar*>(text), int32(std::strlen(text)), &path), kMgErrNone);
    File f = nullptr;
    ASSERT_EQ(FCreateAlways(&f, path, 0666, kFMOpenWrite, kFMDenyNone, nullptr), kMgErrNone);
    // The count is of bytes written after escapes are expanded: "x=5" is 3, and \n adds CR and LF.
    EXPECT_EQ(FPrintf(f, "%s=%d\\n", "x", 5), 5);
    EXPECT_EQ(FPrintf(f, ""), 0);
    // Closed before the host file is read, so that the comparison sees the finished contents.
    EXPECT_EQ(FMClose(f), kMgErrNone);
    EXPECT_EQ(qxtest::ReadFile(root.Host("C/printf.txt")), "x=5\r\n");
    FDestroyPath(&path);
    // Undone while root still exists, so that later tests do not go on resolving paths in this
    // test's directory.
    pl::SetTargetRoot(nullptr);
}

} // namespace
