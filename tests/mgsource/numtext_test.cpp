/*
 * Checks how numbers are written as text, read back from text and streams, and converted between
 * numeric types. Most tests walk a table of inputs with literal results; the rest compare against
 * something independent: the original bits after a round trip, strtol, a second model of the
 * stores, or the same scan over another kind of stream. Outputs are often preset to a marker
 * value, so that a missing write or a write past the end shows. The decimal point, its locale
 * switch and the target root are shared by the whole process, so the tests that change them set
 * them back at their end.
 */
#include "mgsource/text/numtext.h"

#include <gtest/gtest.h>

#include <cfloat>
#include <climits>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "mgsource/files/ByteStream.h"
#include "mgsource/files/filemgr.h"
#include "mgsource/text/fpu.h"
#include "mgsource/text/numtypes.h"
#include "platform/drives.h"
#include "tests/support/report_capture.h"
#include "tests/support/target_root.h"

namespace {

// Only the pointer type changes, so subtracting U(t) from a returned pointer gives an offset into
// the same text.
const uChar* U(const char* s) {
    return reinterpret_cast<const uChar*>(s);
}

// The buffer is one byte longer than the size passed on and filled with '#', so the zero expected
// at index n must have been written by NumToText. The returned length leaves that terminator out.
std::string Text(const void* value, int32 type, int32 notation, int32 size = 256) {
    std::vector<char> buf(size_t(size) + 1, '#');
    int32 n = NumToText(value, type, notation, buf.data(), size);
    EXPECT_EQ(buf[size_t(n)], 0);
    return std::string(buf.data(), size_t(n));
}

std::string TextD(double v, int32 notation) {
    return Text(&v, kNumDBL, notation);
}

// ---- Number to text ------------------------------------------------------------

struct TextCase {
    double value;
    // As the rows show, zero or a negative number gives fixed form with that many decimals, and a
    // small positive one exponential form with that many significant digits. 100 + n uses SI
    // prefixes and 131 + n exponents in steps of three, both with n decimals. 64 to 68 are signed
    // decimal, unsigned decimal, hex, octal and binary.
    int32 notation;
    const char* text;
};

TEST(NumToText, RealNotations) {
    // Ties go to the even digit, so 2.5 gives "2" and 3.5 gives "4". A negative value that rounds
    // to zero keeps its sign, as -0.001 does. The step-of-three form picks the exponent that
    // leaves one to three digits before the point: 0.5 becomes 500E-3.
    const TextCase cases[] = {
        {1234.5678, -2, "1234.57"},
        {1234.5678, 3, "1.23E+3"},
        {1234.5678, 131 + 3, "1.235E+3"},
        {1234.5678, 100 + 3, "1.235k"},
        {0.0012345, 100 + 2, "1.23m"},
        {12345.678, 131 + 3, "12.346E+3"},
        {999.96, 131 + 1, "1.0E+3"}, // rounding carries into the next group of three
        {0.5, 131 + 0, "500E-3"},
        {1e30, 100 + 1, "1.0E+30"}, // beyond the prefixes: engineering form
        {1e300, -2, "1.00E+300"},   // too long for fixed: exponential with 1 + n digits
        {-INFINITY, -2, "-Inf"},
        {INFINITY, 5, "Inf"},
        {NAN, -2, "NaN"},
        {0.0, -3, "0.000"},
        {0.0, 4, "0.000E+0"},
        {-0.001, -2, "-0.00"},
        {0.25, 0, "0"},
        {2.5, 0, "2"},
        {3.5, 0, "4"},
        {0.001, 1, "1E-3"},
        {123456789012345678.0, -1, "123456789012345680.0"},
        {-5.0, 64, "-5"},
        {5.6, 64, "6"},
        {-1.0, 66, "FFFFFFFF"},
        {3e9, 65, "3000000000"},
    };
    for (const TextCase& c : cases)
        EXPECT_EQ(TextD(c.value, c.notation), c.text) << c.value << " @" << c.notation;
}

TEST(NumToText, IntegerTypesAndBases) {
    // Hex shows just the two bytes of the type, while unsigned decimal first widens the value to
    // 32 bits, which turns -1 into 4294967295.
    int16 m1 = -1;
    EXPECT_EQ(Text(&m1, kNumI16, 66), "FFFF");
    EXPECT_EQ(Text(&m1, kNumI16, 64), "-1");
    EXPECT_EQ(Text(&m1, kNumI16, 65), "4294967295");
    // Integer notations show the low 32 bits: 2^32 + 1 prints as 1.
    int64 big = (int64(1) << 32) + 1;
    EXPECT_EQ(Text(&big, kNumI64, 64), "1");
    // 200 is 128 + 64 + 8, hence the binary digits, and 3 * 64 + 1 * 8 + 0, hence octal 310.
    uInt8 u = 200;
    EXPECT_EQ(Text(&u, kNumU8, 68), "11001000");
    EXPECT_EQ(Text(&u, kNumU8, 67), "310");
    int8 e8 = -2;
    EXPECT_EQ(Text(&e8, 0x11, 64), "-2"); // low four bits: I8
    int32 i = -42;
    EXPECT_EQ(Text(&i, kNumI32, -2), "-42.00");
    uInt32 u32 = 4000000000u;
    EXPECT_EQ(Text(&u32, kNumU32, 64), "4000000000");
    // The largest value, 18446744073709551615, rounds to the 17 digits 18446744073709552; three
    // zeros fill it up to the 20 asked for.
    uInt64 u64 = ~uInt64(0);
    EXPECT_EQ(Text(&u64, kNumU64, 20), "1.8446744073709552000E+19"); // 17 digits, then zeros
}

TEST(NumToText, ExtendedExtremes) {
    // Extended values are passed as raw bytes: ExtStore lays the long double out in the form that
    // kNumEXT reads.
    uChar ext[kExtSize];
    ExtStore(ext, LDBL_MAX);
    EXPECT_EQ(Text(ext, kNumEXT, 17), "1.1897314953572318E+4932");
    ExtStore(ext, -1.5e-4900L);
    EXPECT_EQ(Text(ext, kNumEXT, 5), "-1.5000E-4900");
    // The sign goes too when a value is written as zero. The value before this one, at E-4900, is
    // still above the limit and prints in full.
    ExtStore(ext, -LDBL_MIN); // exponents below -4915 are written as zero
    EXPECT_EQ(Text(ext, kNumEXT, 5), "0.0000E+0");
    ExtStore(ext, LDBL_TRUE_MIN);
    EXPECT_EQ(Text(ext, kNumEXT, 3), "0.00E+0");
    ExtStore(ext, 1e4000L);
    EXPECT_EQ(Text(ext, kNumEXT, -2), "1.00E+4000");
}

TEST(NumToText, ComplexForms) {
    // The real part comes first, then the imaginary part with its sign. A negative one brings its
    // own minus and a positive one gets a plus, so 1.5 and 2 give "1.5 +2.0 i".
    double c[2] = {1, -2};
    EXPECT_EQ(Text(c, kNumCDB, 0), "1 -2 i");
    double d[2] = {1.5, 2};
    EXPECT_EQ(Text(d, kNumCDB, -1), "1.5 +2.0 i");
    EXPECT_EQ(Text(nullptr, kNumCDB, 0), "0 + 0i");
    EXPECT_EQ(Text(nullptr, kNumDBL, 0), "0");
    // Notations around -100 write magnitude and angle: 0 + 2i has magnitude 2 and angle pi/2,
    // which is 1.571 to three decimals.
    float p[2] = {0, 2};
    EXPECT_EQ(Text(p, kNumCSG, -100 + 3), "2.000 arg 1.571");
    EXPECT_EQ(Text(c, kNumCDB, 512 + 0x80), "1 -2 i"); // time kinds: fixed without fraction digits
    EXPECT_EQ(TextD(5, 200), "");                      // nothing for real types
    // The capture must exist before the call that reports. Hex cannot show a complex number, so
    // one report is made and the real part alone is written.
    qxtest::ReportCapture capture;
    EXPECT_EQ(Text(d, kNumCDB, 66), "2"); // the real part, 1.5, rounds to even
    EXPECT_EQ(capture.Count("Complex number can't be shown in bin/hex/oct"), 1);
}

TEST(NumToText, NeverWritesPastTheCallersBuffer) {
    qxtest::ReportCapture capture;
    double v = 123456.789;
    // The buffer has eight bytes but the call is told five. Four characters and the terminator
    // fill those, so the '#' at index 5 proves that nothing went further. The cut itself is
    // reported once.
    char buf[8];
    std::memset(buf, '#', sizeof buf);
    int32 n = NumToText(&v, kNumDBL, -3, buf, 5);
    EXPECT_EQ(n, 4);
    EXPECT_STREQ(buf, "1.23"); // a five-byte buffer takes the exponential form, cut to fit
    EXPECT_EQ(buf[5], '#');
    EXPECT_EQ(capture.Count("buffer overflow"), 1);
    // Very long fixed texts switch to exponential form by the buffer's size.
    double huge = 1e200;
    // In fixed form 1e200 with 60 decimals needs 201 digits, a point and 60 more, 262 characters
    // for a buffer of 256. The double nearest to 1e200 lies just below it, so the text starts with
    // nines and ends in E+199.
    std::string t = Text(&huge, kNumDBL, -60, 256);
    EXPECT_EQ(t.substr(0, 20), "9.999999999999999700"); // 1e200 as a double, 17 digits then zeros
    EXPECT_EQ(t.substr(t.size() - 5), "E+199");
    // No buffer, no text.
    EXPECT_EQ(NumToText(&v, kNumDBL, -3, nullptr, 10), 0);
    EXPECT_EQ(NumToText(&v, kNumDBL, -3, buf, 0), 0);
}

TEST(NumToTextCore, DecimalCharacterAndSIExponentCell) {
    double v = 1234.5;
    char buf[64];
    // Starts at -1 so that the 0 expected after the fixed notation must have been written.
    int32 e = -1;
    NumToTextCore(&v, kNumDBL, -1, buf, 64, ',', &e);
    EXPECT_STREQ(buf, "1234,5");
    EXPECT_EQ(e, 0);
    // With a cell to take it, the exponent stays out of the text: 1234.5 is 1.2345 times 10^3, so
    // the buffer gets "1.23" and the cell gets 3.
    NumToTextCore(&v, kNumDBL, 131 + 2, buf, 64, '.', &e);
    EXPECT_STREQ(buf, "1.23");
    EXPECT_EQ(e, 3);
}

// ---- Round trips --------------------------------------------------------------------

TEST(NumToTextAndTextToNum, DoublesRoundTripWith17DigitsBitForBit) {
    // The seed is fixed, so each run tests the same values and a failure can be repeated.
    std::mt19937_64 rng(17);
    int32 checked = 0;
    for (int i = 0; i < 20000; ++i) {
        uInt64 bits = rng();
        // The mask clears the eleven exponent bits and keeps sign and fraction. Random bits alone
        // would almost never give a subnormal.
        if (i % 4 == 0) bits &= 0x800FFFFFFFFFFFFFull; // subnormals
        double v;
        std::memcpy(&v, &bits, 8);
        // An exponent field of all ones is infinity or NaN, and a NaN's payload bits have no text
        // form to come back from.
        if (!std::isfinite(v)) continue;
        char buf[64];
        // 17 significant digits are enough to tell any two doubles apart, so reading the text back
        // must give the very same value.
        int32 n = NumToText(&v, kNumDBL, 17, buf, sizeof buf);
        double back = 0;
        ASSERT_EQ(TextToNum(U(buf), n, kNumDBL, &back, 17), 1) << buf;
        uInt64 backBits;
        std::memcpy(&backBits, &back, 8);
        // Bits are compared, not values, since 0.0 == -0.0 would hide a lost sign.
        ASSERT_EQ(backBits, bits) << buf;
        ++checked;
    }
    // About one in 2048 of the 15000 fully random patterns is not finite, some seven values, so
    // far more than 19000 must remain. The bound catches a loop that skips nearly everything.
    EXPECT_GT(checked, 19000);
}

TEST(NumToTextAndTextToNum, SinglesRoundTripWith9DigitsBitForBit) {
    std::mt19937 rng(9);
    for (int i = 0; i < 20000; ++i) {
        uInt32 bits = rng();
        // The single-precision mask: sign and 23 fraction bits stay, the eight exponent bits go.
        // Nine digits do for floats what 17 do for doubles.
        if (i % 4 == 0) bits &= 0x807FFFFFu;
        float v;
        std::memcpy(&v, &bits, 4);
        if (!std::isfinite(v)) continue;
        char buf[64];
        int32 n = NumToText(&v, kNumSGL, 9, buf, sizeof buf);
        float back = 0;
        ASSERT_EQ(TextToNum(U(buf), n, kNumSGL, &back, 9), 1) << buf;
        uInt32 backBits;
        std::memcpy(&backBits, &back, 4);
        ASSERT_EQ(backBits, bits) << buf;
    }
}

// ---- Text to number ----------------------------------------------------------------

TEST(TextToNum, FloatingTexts) {
    // Blanks may stand after a sign, around the exponent's sign and before a prefix. Capital E
    // with no digits after it is the prefix exa, while a lower-case e without digits makes the
    // text invalid. An exponent too large for the type still succeeds and stores infinity.
    struct {
        const char* text;
        int32 ok;
        double value; // NaN: NaN stored
    } cases[] = {
        {"1.5k", 1, 1500},
        {" 2.5 ", 1, 2.5},
        {"12abc", 0, NAN},
        {"", 0, NAN},
        {"-inf", 1, -INFINITY},
        {"NaN", 1, NAN},
        {"-nan", 0, NAN},
        {"1e3", 1, 1000},
        {"1e - 3", 1, 0.001},
        {"1e", 0, NAN},
        {"- 4", 1, -4},
        {".5", 1, 0.5},
        {"5.", 1, 5},
        {".", 0, NAN},
        {"2 m", 1, 0.002},
        {"3u", 1, 3e-6},
        {"1E", 1, 1e18},
        {"1.2.3", 0, NAN},
        {"+7", 1, 7},
        {"1e400", 1, INFINITY},
        {"123456789012345678901234567890", 1, 1.2345678901234568e29},
        {"0.000000000000000000000000000001", 1, 1e-30},
    };
    for (auto& c : cases) {
        // Starts as a number, so the NaN expected after a refused text shows that failure stores
        // one and does not leave the output alone.
        double v = 0;
        EXPECT_EQ(TextToNum(U(c.text), int32(std::strlen(c.text)), kNumDBL, &v, 0), c.ok) << c.text;
        // NaN never equals itself, so these rows need isnan in place of EXPECT_EQ.
        if (std::isnan(c.value))
            EXPECT_TRUE(std::isnan(v)) << c.text;
        else
            EXPECT_EQ(v, c.value) << c.text;
    }
}

TEST(TextToNum, ComplexTexts) {
    // A lone number sets the real part and a lone number with i the imaginary part; the other
    // becomes 0. Between two parts the sign may be left out, but the closing i may not, and
    // nothing may follow it.
    struct {
        const char* text;
        int32 ok;
        double re, im;
    } cases[] = {
        {"1 -2 i", 1, 1, -2}, {"3", 1, 3, 0},    {"4i", 1, 0, 4},       {"1 + 2.5i", 1, 1, 2.5},
        {"0 + 0i", 1, 0, 0},  {"1 2i", 1, 1, 2}, {"1 +2", 0, NAN, NAN}, {"1 +2 i x", 0, NAN, NAN},
    };
    for (auto& c : cases) {
        // Both cells start at 7, so a part left unwritten shows on success and on failure alike.
        double v[2] = {7, 7};
        EXPECT_EQ(TextToNum(U(c.text), int32(std::strlen(c.text)), kNumCDB, v, 0), c.ok) << c.text;
        if (std::isnan(c.re)) {
            EXPECT_TRUE(std::isnan(v[0]) && std::isnan(v[1])) << c.text;
        } else {
            EXPECT_EQ(v[0], c.re) << c.text;
            EXPECT_EQ(v[1], c.im) << c.text;
        }
    }
    // 2 at angle pi/2 is 0 + 2i. The angle in the text is just the double nearest to pi/2, so its
    // cosine is not quite zero and the parts are compared within 1e-15.
    double polar[2];
    const char* t = "2 ARG 1.5707963267948966";
    EXPECT_EQ(TextToNum(U(t), int32(std::strlen(t)), kNumCDB, polar, 0), 1);
    EXPECT_NEAR(polar[0], 0, 1e-15);
    EXPECT_NEAR(polar[1], 2, 1e-15);
}

TEST(TextToNum, IntegerTypesAndTimeKinds) {
    int32 v = 0;
    // Trailing blanks are accepted, other trailing characters are not, as the next text shows.
    EXPECT_EQ(TextToNum(U("123  "), 5, kNumI32, &v, 64), 1);
    EXPECT_EQ(v, 123);
    EXPECT_EQ(TextToNum(U("12x"), 3, kNumI32, &v, 64), 0);
    uInt8 b = 0;
    EXPECT_EQ(TextToNum(U("ff"), 2, kNumU8, &b, 66), 1);
    EXPECT_EQ(b, 255);
    double d = 0;
    EXPECT_EQ(TextToNum(U("ff"), 2, kNumDBL, &d, 66), 1); // an integer notation for a floating type
    EXPECT_EQ(d, 255);
    // NumToText writes nothing in notation 200 for a real type, and reading in it is refused
    // likewise.
    EXPECT_EQ(TextToNum(U("5"), 1, kNumDBL, &d, 200), 0);
    int64 q = 0;
    EXPECT_EQ(TextToNum(U("-5"), 2, kNumI64, &q, 64), 1);
    EXPECT_EQ(q, -5);
    // A null text fails even though the length says two characters.
    EXPECT_EQ(TextToNum(nullptr, 2, kNumI64, &q, 64), 0);
}

TEST(TextToNum, SIExpansionStaysInsideItsWorkBuffer) {
    // 5000 digits and a prefix are too long to expand, so the call returns 0 and does not cut the
    // text. The 1000 digits further down fit: 1.1e999 times 1000 is beyond a double, which counts
    // as success with infinity.
    std::string longText(5000, '1');
    longText += "k";
    double v = 0;
    EXPECT_EQ(TextToNum(U(longText.c_str()), int32(longText.size()), kNumDBL, &v, 0), 0);
    std::string fits(1000, '1');
    fits += "k";
    EXPECT_EQ(TextToNum(U(fits.c_str()), int32(fits.size()), kNumDBL, &v, 0), 1);
    EXPECT_TRUE(std::isinf(v));
}

TEST(TextToNumCore, UsesTheDecimalCharacterItIsGiven) {
    double v = 0;
    EXPECT_EQ(TextToNumCore(U("3,25"), 4, kNumDBL, &v, 0, ','), 1);
    EXPECT_EQ(v, 3.25);
    EXPECT_EQ(TextToNumCore(U("1.5e-3"), 6, kNumDBL, &v, 0, '.'), 1);
    EXPECT_EQ(v, 1.5e-3);
    // With a point as decimal character the comma is a stray character, so the same text that gave
    // 3.25 is now refused and NaN stored.
    EXPECT_EQ(TextToNumCore(U("3,25"), 4, kNumDBL, &v, 0, '.'), 0);
    EXPECT_TRUE(std::isnan(v));
}

TEST(ScanFloatText, FindsTheEndOfTheNumber) {
    const char* t = "  -1.5e+3xyz";
    // The result points just past the number: two blanks and the seven characters of "-1.5e+3"
    // make 9.
    EXPECT_EQ(ScanFloatText(U(t), int32(std::strlen(t)), '.') - U(t), 9);
    const char* e = "2e+";
    EXPECT_EQ(ScanFloatText(U(e), 3, '.') - U(e), 1); // the exponent part needs a digit
    const char* none = "abc";
    // With no number the start itself comes back, which is how a caller tells "nothing found" from
    // a number.
    EXPECT_EQ(ScanFloatText(U(none), 3, '.'), U(none));
    const char* comma = "3,25";
    EXPECT_EQ(ScanFloatText(U(comma), 4, ',') - U(comma), 4);
}

// ---- Conversion between types --------------------------------------------------------

// Reference model of the stores, written from the rules rather than the code.
struct Expected {
    uChar bytes[20];
    // How many of the bytes count in the comparison; the ones after them stay zero.
    int32 size;
};

// Builds the bytes a store should leave. Integer to integer copies the low bytes of srcBits, so
// nothing is clipped there; every other pair starts from x and rounds, and most integer targets
// then clip to their range.
void Ref(long double x, int32 dst, bool intSource, uInt64 srcBits, Expected* out) {
    int32 size = kNumTypeSize[dst];
    out->size = size;
    std::memset(out->bytes, 0, sizeof out->bytes);
    // Copies the lowest bytes of the 64-bit value, which relies on a little-endian machine. The
    // cap of 8 keeps the copy inside v for a type wider than that.
    auto put = [&](uInt64 v) { std::memcpy(out->bytes, &v, size_t(size > 8 ? 8 : size)); };
    if (intSource && dst <= kNumU64) {
        put(srcBits);
        return;
    }
    // Rounds first and clips after, so 127.6 becomes 128 and then 127. nearbyint sends ties to
    // even in the default rounding mode. NaN takes the lower limit, which gives a signed 32-bit
    // target INT32_MIN.
    auto sat = [&](long double lo, long double hi) -> long double {
        if (std::isnan(x)) return lo;
        long double r = std::nearbyint(x);
        return r < lo ? lo : (r > hi ? hi : r);
    };
    switch (dst) {
    case kNumI8:
        put(uInt64(int64(sat(-128, 127))));
        break;
    case kNumI16:
        put(uInt64(int64(sat(-32768, 32767))));
        break;
    case kNumI32:
        put(uInt64(int64(sat(INT32_MIN, INT32_MAX))));
        break;
    case kNumU8:
        put(uInt64(int64(std::isnan(x) ? 0 : sat(0, 255))));
        break;
    case kNumU16:
        put(uInt64(int64(std::isnan(x) ? 0 : sat(0, 65535))));
        break;
    case kNumU32:
        put(uInt64(std::isnan(x) ? 0 : int64(sat(0, 4294967295.0L))));
        break;
    // 64-bit targets do not clip: NaN and anything out of range on either side store the single
    // pattern 0x8000000000000000. The upper bound is written as "below 2^63", a value a long
    // double holds exactly.
    case kNumI64: {
        long double r = std::nearbyint(x);
        bool in = !std::isnan(x) && r >= -9223372036854775808.0L && r < 9223372036854775808.0L;
        put(in ? uInt64(int64(r)) : 0x8000000000000000ull);
        break;
    }
    // Negative values down to -2^63 keep their two's complement bits, so -1 stores all ones. Below
    // that, from 2^64 up and for NaN the fixed pattern is stored.
    case kNumU64: {
        long double r = std::nearbyint(x);
        if (!std::isnan(x) && r >= 0 && r < 18446744073709551616.0L)
            put(uInt64(r));
        else if (!std::isnan(x) && r < 0 && r >= -9223372036854775808.0L)
            put(uInt64(int64(r)));
        else
            put(0x8000000000000000ull);
        break;
    }
    // Floating targets are plain casts without clipping, so infinities and NaN pass through.
    case kNumSGL: {
        float f = float(x);
        std::memcpy(out->bytes, &f, 4);
        break;
    }
    case kNumDBL: {
        double d = double(x);
        std::memcpy(out->bytes, &d, 8);
        break;
    }
    // The byte layout comes from ExtStore itself, so this case checks which value arrives, not the
    // layout on its own.
    case kNumEXT:
        ExtStore(out->bytes, x);
        break;
    default:
        break;
    }
    return;
}

TEST(ConvertNum, SaturationTableForEveryNumericPair) {
    // The values sit on both sides of the integer limits. 127.4 still rounds to 127 while 127.6
    // and 255.5 round past a limit and have to be clipped; the halves check that ties go to even.
    const long double probes[] = {0,
                                  1,
                                  -1,
                                  2.5,
                                  -2.5,
                                  3.5,
                                  127.4,
                                  127.6,
                                  -128.6,
                                  255.5,
                                  300.7,
                                  -300.7,
                                  65535.4,
                                  70000,
                                  2147483647.0L,
                                  2147483648.0L,
                                  -2147483649.0L,
                                  4294967295.0L,
                                  4294967296.0L,
                                  9223372036854775807.0L,
                                  9.3e18L,
                                  18446744073709551615.0L,
                                  2e19L,
                                  -9.3e18L,
                                  1e30L,
                                  -1e30L,
                                  INFINITY,
                                  -INFINITY,
                                  NAN};
    int32 pairs = 0;
    // The loops count through the type codes, so these must follow one another without a gap from
    // kNumI8 to kNumCXT.
    for (int32 src = kNumI8; src <= kNumCXT; ++src) {
        for (int32 dst = kNumI8; dst <= kNumCXT; ++dst) {
            for (long double p : probes) {
                // Make the source value: the probe stored in the source type (itself saturated).
                uChar srcBytes[20] = {};
                // The imaginary part is the negated probe, so swapped parts would show. Reading
                // the value back tells what the source type really holds: 300.7 stored as I8 is
                // 127, and the expectation has to start from that.
                StoreNumL(src, srcBytes, p, -p);
                long double re, im;
                LoadNumL(src, srcBytes, &re, &im);
                uChar got[24];
                // The fill marks the bytes after the result; the first of them is checked at the
                // end of the pass.
                std::memset(got, 0xCC, sizeof got);
                ConvertNum(src, srcBytes, dst, got);
                Expected want;
                // Each complex code lies three after the real type of its parts, so this gives the
                // type to expect for one part.
                int32 dBase = dst > kNumEXT ? dst - 3 : dst;
                uInt64 srcBits = 0;
                if (src <= kNumU64) {
                    std::memcpy(&srcBits, srcBytes, size_t(kNumTypeSize[src]));
                    // Widens a negative source as an integer conversion does: I8 -1 reads as 0xFF,
                    // bit 7 is set, and OR with all ones shifted by 8 gives 64 ones. Types of 8
                    // bytes are left out, as a shift by 64 is undefined.
                    if (src <= kNumI64 && kNumTypeSize[src] < 8 && (srcBits >> (kNumTypeSize[src] * 8 - 1)) & 1)
                        srcBits |= ~uInt64(0) << (kNumTypeSize[src] * 8);
                }
                Ref(re, dBase, src <= kNumU64, srcBits, &want);
                // Ends the test at the first mismatch, since one wrong rule would otherwise print
                // a line for many pairs and probes.
                ASSERT_EQ(std::memcmp(got, want.bytes, size_t(want.size)), 0)
                    << "src " << src << " dst " << dst << " probe " << double(p);
                if (dst >= kNumCSG) {
                    // The imaginary part follows directly after the real one, at offset want.size.
                    // A source without one must give a stored zero and not leave the fill in
                    // place.
                    Expected wantIm;
                    Ref(src >= kNumCSG ? im : 0.0L, dBase, false, 0, &wantIm);
                    ASSERT_EQ(std::memcmp(got + want.size, wantIm.bytes, size_t(wantIm.size)), 0)
                        << "imaginary: src " << src << " dst " << dst << " probe " << double(p);
                }
                EXPECT_EQ(got[kNumTypeSize[dst]], 0xCC) << "wrote past the destination";
            }
            ++pairs;
        }
    }
    // Fourteen codes on each side; a type added between the two ends changes this count and needs
    // its own case in Ref.
    EXPECT_EQ(pairs, 14 * 14);
}

TEST(ConvertNum, EdgeCasesAndStoreResults) {
    // The same number goes two ways: integer 300 is 0x12C and keeps its low byte 0x2C, 44, while
    // the real 300.7 below is clipped to 127.
    int32 i300 = 300;
    int8 i8 = 0;
    ConvertNum(kNumI32, &i300, kNumI8, &i8);
    EXPECT_EQ(i8, 44);
    double d = 300.7;
    ConvertNum(kNumDBL, &d, kNumI8, &i8);
    EXPECT_EQ(i8, 127);
    d = 2.5;
    int32 i32 = 0;
    ConvertNum(kNumDBL, &d, kNumI32, &i32);
    EXPECT_EQ(i32, 2);
    d = NAN;
    ConvertNum(kNumDBL, &d, kNumI32, &i32);
    EXPECT_EQ(i32, INT32_MIN);
    // The result of StoreNumL does not simply mean "clipped". Clipping -3 to 0 in U8 gives 0, but
    // clipping 1000 to 127 in I8 gives 1, so callers cannot use it alike for all types.
    uInt8 u8;
    EXPECT_EQ(StoreNumL(kNumU8, &u8, -3, 0), 0);
    EXPECT_EQ(u8, 0);
    EXPECT_EQ(StoreNumL(kNumI8, &i8, 1000, 0), 1) << "I8 saturation reports success";
    // 1e19 is above 2^63, about 9.22e18, so the fixed pattern is stored and the call reports 0.
    int64 i64;
    EXPECT_EQ(StoreNumL(kNumI64, &i64, 1e19L, 0), 0);
    EXPECT_EQ(uInt64(i64), 0x8000000000000000ull);
    // 1.8e19 is still below 2^64, about 1.845e19, and is stored exactly. -1 is stored as all ones
    // and yet reports 0.
    uInt64 u64;
    EXPECT_EQ(StoreNumL(kNumU64, &u64, 1.8e19L, 0), 1);
    EXPECT_EQ(u64, 18000000000000000000ull);
    EXPECT_EQ(StoreNumL(kNumU64, &u64, -1, 0), 0);
    EXPECT_EQ(u64, ~uInt64(0));
}

TEST(ConvertNum, RefusesNonNumericCodesAndNullData) {
    qxtest::ReportCapture capture;
    // The 99 must survive the three refused calls, each of which makes a report of its own.
    int32 src = 5, dst = 99;
    ConvertNum(16, &src, kNumI32, &dst); // 16 has low bits 0: no numeric size
    // The low four bits of 31 are 15, one past the last of the fourteen numeric codes.
    ConvertNum(kNumI32, &src, 31, &dst);
    ConvertNum(kNumI32, &src, 0, &dst);
    EXPECT_EQ(dst, 99);
    EXPECT_EQ(capture.Count("ConvertNum called with non-numeric"), 3);
    ConvertNum(kNumI32, nullptr, kNumI32, &dst);
    EXPECT_EQ(capture.Count("ConvertNum called with Empty Data"), 1);
    uInt8 e = 0;
    int32 v = 7;
    ConvertNum(kNumI32, &v, 0x15, &e); // an enumeration code acts as U8
    EXPECT_EQ(e, 7);
}

TEST(NumToInt32, ByTypeAndNull) {
    // The high word is dropped without clipping: 3 * 2^32 + 5 gives 5.
    int64 q = (int64(3) << 32) | 5;
    EXPECT_EQ(NumToInt32(kNumI64, &q), 5);
    // -7.5 is a tie and goes to the even -8; as unsigned it is clipped to 0. The I8 value at the
    // end is an integer source, so there the sign-extended bits of -3 are kept.
    double d = -7.5;
    EXPECT_EQ(NumToInt32(kNumDBL, &d), -8);
    EXPECT_EQ(NumToUInt32(kNumDBL, &d), 0u);
    EXPECT_EQ(NumToInt32(kNumDBL, nullptr), 0);
    int8 b = -3;
    EXPECT_EQ(NumToUInt32(kNumI8, &b), 0xFFFFFFFDu);
}

// ---- Integer parsers and printers ------------------------------------------------------

TEST(DecStrToNum, AgreesWithStrtol) {
    std::mt19937 rng(5);
    // The first eleven characters are drawn from the ten digits and later ones from all fourteen
    // characters, so long texts exceed the range and also end in blanks, signs or letters where
    // parsing has to stop.
    const char alphabet[] = "0123456789 -+a";
    for (int i = 0; i < 20000; ++i) {
        std::string s;
        int lead = int(rng() % 3);
        s.append(size_t(lead), ' ');
        if (rng() % 3 == 0) s += (rng() & 1) ? '-' : '+';
        int len = int(rng() % 14);
        for (int k = 0; k < len; ++k)
            s += alphabet[rng() % (k < 11 ? 10 : 14)];
        errno = 0;
        char* end = nullptr;
        // For numbers beyond 32 bits this comparison needs a 32-bit long, where strtol clips to
        // the same limits as DecStrToNum does for kNumI32.
        long want = std::strtol(s.c_str(), &end, 10);
        ConstUPtr p = U(s.c_str());
        int32 got = DecStrToNum(&p, int32(s.size()), kNumI32);
        ASSERT_EQ(got, int32(want)) << '"' << s << '"';
        // The pointer must stop where strtol stops. Without digits both stay at the very start, in
        // front of any blanks or sign.
        ASSERT_EQ(reinterpret_cast<const char*>(p), end == s.c_str() ? s.c_str() : end) << '"' << s << '"';
    }
}

TEST(DecStrToNum, SaturationAndPinning) {
    std::string nines = "  -99999999999";
    ConstUPtr p = U(nines.c_str());
    EXPECT_EQ(DecStrToNum(&p, int32(nines.size()), kNumI32), INT32_MIN);
    // The parsed value is clipped to the named type even though it comes back as an int32.
    p = U("200");
    EXPECT_EQ(DecStrToNum(&p, 3, kNumI8), 127);
    p = U("-200");
    EXPECT_EQ(DecStrToNum(&p, 4, kNumI8), -128);
    const uChar* abc = U("abc");
    p = abc;
    EXPECT_EQ(DecStrToNum(&p, 3, kNumI32), 0);
    EXPECT_EQ(p, abc);
    p = U("99999999999");
    // The result type is signed, so the largest unsigned value comes back as -1 and needs the
    // cast.
    EXPECT_EQ(uInt32(UDecStrToNum(&p, 11, kNumU32)), 4294967295u);
    p = U("-5");
    EXPECT_EQ(UDecStrToNum(&p, 2, kNumU32), 0) << "unsigned decimal takes no sign";
    p = U("70000");
    EXPECT_EQ(UDecStrToNum(&p, 5, kNumU16), 65535);
}

TEST(HexStrToNum, SignedTypesSaturateAndPin) {
    ConstUPtr p = U("-fF");
    EXPECT_EQ(HexStrToNum(&p, 3, kNumI32), -255);
    // Nine F digits are more than 32 bits hold; the signed type stops at its maximum.
    p = U("FFFFFFFFF");
    EXPECT_EQ(HexStrToNum(&p, 9, kNumI32), INT32_MAX);
    p = U("FFFFFFFFF");
    EXPECT_EQ(uInt32(HexStrToNum(&p, 9, kNumU32)), 0xFFFFFFFFu);
    // For I8 a hex text may give the whole bit pattern, so ff is returned as 255 and not clipped
    // to 127. 100 is 256, which no longer fits eight bits, and is clipped.
    p = U("ff");
    EXPECT_EQ(HexStrToNum(&p, 2, kNumI8), 255) << "bits kept up to 255";
    p = U("100");
    EXPECT_EQ(HexStrToNum(&p, 3, kNumI8), 127);
    p = U("0x10");
    EXPECT_EQ(HexStrToNum(&p, 4, kNumI32), 0) << "no 0x prefix";
    p = U("777");
    EXPECT_EQ(OctStrToNum(&p, 3, kNumI32), 511);
    // Digits outside the base end the number: 101 is 5 and the 2 is left over.
    p = U("1012");
    EXPECT_EQ(BinStrToNum(&p, 4, kNumI32), 5);
}

TEST(ScanDecNum, ReadsFromAStreamAndLeavesItWhenNoNumber) {
    using Scanner = int32 (*)(ByteStream*, int32, int16, int32*);
    struct Case {
        // Holding the scanner in the row lets one table drive all four, as they share one
        // signature.
        Scanner scan;
        const char* text;
        // Zero means no limit; otherwise reading ends after this many characters even if more
        // digits follow.
        int32 width;
        int16 type;
        // Unsigned results are listed as the int32 they come back in, so -1 stands for 4294967295.
        int32 value;
        int32 position; // after the call
    } cases[] = {
        {ScanDecNum, "  -123 x", 0, kNumI32, -123, 6},
        {ScanDecNum, "12345", 3, kNumI32, 123, 3}, // width limits the digits
        {ScanDecNum, "300", 0, kNumI8, 127, 3},    // pinned to the type
        {ScanDecNum, " x12", 0, kNumI32, 0, 0},    // no number: not moved
        {ScanUDecNum, "4294967295", 0, kNumU32, -1, 10},
        {ScanHexNum, "fF;", 0, kNumU32, 255, 2},
        {ScanOctNum, "778", 0, kNumU32, 63, 2},
        {ScanBinNum, "1012", 0, kNumU32, 5, 3},
        {ScanBinNum, "", 0, kNumU32, 0, 0},
        {ScanDecNum, "-99999999999;", 0, kNumI32, INT32_MIN, 12}, // saturates, takes every digit
        {ScanDecNum, "99999999999", 0, kNumI16, 32767, 11},
        {ScanUDecNum, "99999999999", 0, kNumU32, -1, 11},
        {ScanUDecNum, "+5", 0, kNumU32, 0, 0}, // unsigned takes no sign
        {ScanDecNum, "  -", 0, kNumI32, 0, 0}, // a sign alone is no number
        // Around nine digits, where the decimal digits start to be checked.
        {ScanDecNum, "123456789", 0, kNumI32, 123456789, 9},
        {ScanDecNum, "2147483647", 0, kNumI32, INT32_MAX, 10},
        {ScanDecNum, "2147483648", 0, kNumI32, INT32_MAX, 10},
        {ScanDecNum, "-2147483648", 0, kNumI32, INT32_MIN, 11},
        {ScanDecNum, "-2147483649", 0, kNumI32, INT32_MIN, 11},
        {ScanDecNum, "0000000000012x", 0, kNumI32, 12, 13}, // leading zeros past nine digits
        {ScanDecNum, "1234567890123", 10, kNumI32, 1234567890, 10},
        {ScanUDecNum, "4294967296", 0, kNumU32, -1, 10},
        {ScanDecNum, "12345678a", 0, kNumI32, 12345678, 8},
    };
    for (const Case& c : cases) {
        std::string text = c.text;
        MemByteStream in(text.data(), int32(text.size()));
        // Starts at -1 so that kMgErrNone must have been written. Finding no number is not an
        // error: the value is 0 and the position alone tells.
        int32 err = -1;
        EXPECT_EQ(c.scan(&in, c.width, c.type, &err), c.value) << c.text;
        EXPECT_EQ(err, kMgErrNone) << c.text;
        EXPECT_EQ(in.Tell(), c.position) << c.text;
    }
    // A stream without memory and a null stream are argument errors, unlike a text in which no
    // number is found.
    MemByteStream empty;
    int32 err = 0;
    EXPECT_EQ(ScanDecNum(&empty, 0, kNumI32, &err), 0);
    EXPECT_EQ(err, kMgErrArg);
    EXPECT_EQ(ScanHexNum(nullptr, 0, kNumI32, &err), 0);
    EXPECT_EQ(err, kMgErrArg);
}

TEST(ScanFloatNum, ReadsFromAStreamWithOptionalSIPrefix) {
    struct Case {
        const char* text;
        int32 width;
        // Joined to the type code in one argument. Without the prefix flag the k of "1.5k" stays
        // in the stream, and the position is 3 and not 4.
        int32 flags;
        char decimal;
        float64 value;
        int32 position;
    } cases[] = {
        {" 1.5e3 rest", 0, 0, '.', 1500, 6},
        {"2,25;", 0, 0, ',', 2.25, 4},
        {"1.5k", 0, kNumScanSIPrefix, '.', 1500, 4},
        {"1.5k", 0, 0, '.', 1.5, 3}, // no prefix without the flag
        {"3u", 0, kNumScanSIPrefix, '.', 3e-6, 2},
        {"4E", 0, kNumScanSIPrefix, '.', 4e18, 2},   // exa, not an exponent
        {"2e3k", 0, kNumScanSIPrefix, '.', 2000, 3}, // an exponent takes no prefix
        {"123456", 3, 0, '.', 123, 3},
        {"abc", 0, 0, '.', -7, 0}, // nothing read: output untouched
        // Past 18 significant digits the next one rounds the kept ones.
        {"9999999999999999999 ", 0, 0, '.', 1e19, 19},                   // the carry adds a place
        {"99999999999999999949", 0, 0, '.', 99999999999999999900.0, 20}, // rounds down
        {"0.0000123456789012345678951", 0, 0, '.', 1.2345678901234567895e-5, 27},
        {"-12345678901234567890123e-3", 0, 0, '.', -12345678901234567890.123, 27},
    };
    for (const Case& c : cases) {
        std::string text = c.text;
        MemByteStream in(text.data(), int32(text.size()));
        // The marker for "nothing written": the row without a number expects it back.
        float64 out = -7;
        EXPECT_EQ(ScanFloatNum(&in, c.width, kNumDBL | c.flags, &out, c.decimal), kMgErrNone) << c.text;
        // Allows four units in the last place, since digits after the 18th only round the kept
        // ones. The position is compared exactly.
        EXPECT_DOUBLE_EQ(out, c.value) << c.text;
        EXPECT_EQ(in.Tell(), c.position) << c.text;
    }
    std::string text = "70000";
    MemByteStream in(text.data(), int32(text.size()));
    uInt16 small = 0;
    EXPECT_EQ(ScanFloatNum(&in, 0, kNumU16, &small, '.'), kMgErrNone);
    EXPECT_EQ(small, 65535); // saturated to the type
    // 0x30 has zero in its low four bits and so names no numeric type.
    EXPECT_EQ(ScanFloatNum(&in, 0, 0x30, &small, '.'), kMgErrArg);
    MemByteStream empty;
    EXPECT_EQ(ScanFloatNum(&empty, 0, kNumDBL, nullptr, '.'), kMgErrArg);
}

// A memory stream's number is read where it lies, any other stream's from a
// copy: both give the same value, error and position, with a width, at the
// end of the data, past the scan window and from a position inside the text.
TEST(ScanNumbersFromStreams, AMemoryStreamReadsAsAFileStreamDoes) {
    qxtest::TempTargetRoot root;
    pl::SetTargetRoot(root.Dir().c_str());
    ASSERT_EQ(FMInit(), kMgErrNone);
    // Longer than the scan window, so the copy taken from a file stream cannot hold the whole
    // number at once.
    const std::string longDigits(kNumScanWindow + 100, '7');
    struct Case {
        std::string text;
        // Applied with Skip, so a scan also begins in the middle of a number: "12345" from 1 reads
        // 2345.
        int32 start; // position before the call
        int32 width;
    } cases[] = {
        {"  -123 x", 0, 0},
        {"12345", 0, 3},
        {"12345", 1, 0},
        {" x12", 0, 0},
        {"fF;77", 0, 0},
        {"1012", 2, 0},
        {"", 0, 0},
        {"-99999999999;", 0, 0},
        {" 1.5e3 rest", 0, 0},
        {"1.5k", 0, 0},
        {"2e3k 9", 0, 0},
        {"123456", 0, 3},
        {"abc", 0, 0},
        {"3u", 0, 0},
        {"12 3.25", 3, 0},
        {longDigits, 0, 0},
        {"1." + longDigits, 0, 0},
        {"5" + longDigits, 7, 5},
        {"9999", 0, 2000},
    };
    // The target's name for the file that root.Host("C/scan.txt") names on the host; both must
    // stay the same file.
    const char* fileText = "C:\\scan.txt";
    Path path = nullptr;
    ASSERT_EQ(FTextToPath(reinterpret_cast<const uChar*>(fileText), int32(std::strlen(fileText)), &path), kMgErrNone);
    for (const Case& c : cases) {
        // The text is written before the file is opened, and the file is closed again before the
        // next case rewrites it.
        qxtest::WriteFile(root.Host("C/scan.txt"), c.text);
        File file = nullptr;
        ASSERT_EQ(FMOpen(&file, path, kFMOpenRead, kFMDenyNone), kMgErrNone);
        // Kinds 0 to 4 are the integer scanners, with narrow types among them so that clipping is
        // compared too. 5 reads a float, 6 a double, and 7 a double with SI prefixes.
        for (int32 kind = 0; kind < 8; ++kind) {
            const int32 flags = kind == 7 ? kNumScanSIPrefix : 0;
            int32 memValue = 0, fileValue = 0, memErr = -1, fileErr = -1;
            float64 memReal = -7, fileReal = -7;
            int32 memAt = 0, fileAt = 0;
            for (int32 side = 0; side < 2; ++side) {
                std::vector<char> bytes(c.text.begin(), c.text.end());
                bytes.push_back('\0'); // an empty text has storage too
                MemByteStream mem(bytes.data(), int32(c.text.size()));
                FileByteStream fs;
                // One open file serves all passes and the scan before has moved it, so it is
                // rewound before a stream is attached.
                ASSERT_EQ(FMSeek(file, 0, kFMFromStart), kMgErrNone);
                ASSERT_EQ(fs.Attach(file), kMgErrNone);
                ByteStream* in = side == 0 ? static_cast<ByteStream*>(&mem) : &fs;
                // Both streams skip to the same start, so the positions taken after the scan can
                // be compared directly.
                in->Skip(c.start);
                // These references send the results to the variables of the side in turn; the
                // switch below is then the same code for both streams.
                int32& value = side == 0 ? memValue : fileValue;
                int32& err = side == 0 ? memErr : fileErr;
                float64& real = side == 0 ? memReal : fileReal;
                switch (kind) {
                case 0:
                    value = ScanDecNum(in, c.width, kNumI32, &err);
                    break;
                case 1:
                    value = ScanUDecNum(in, c.width, kNumU16, &err);
                    break;
                case 2:
                    value = ScanHexNum(in, c.width, kNumU32, &err);
                    break;
                case 3:
                    value = ScanOctNum(in, c.width, kNumI8, &err);
                    break;
                case 4:
                    value = ScanBinNum(in, c.width, kNumU32, &err);
                    break;
                default:
                    // Kind 5 puts its float into the int32, so the integer comparison after the
                    // loop compares its bits.
                    err = ScanFloatNum(in, c.width, (kind == 5 ? kNumSGL : kNumDBL) | flags,
                                       kind == 5 ? static_cast<void*>(&value) : &real, '.');
                }
                (side == 0 ? memAt : fileAt) = in->Tell();
            }
            EXPECT_EQ(memValue, fileValue) << c.text.substr(0, 20) << " kind " << kind;
            EXPECT_EQ(memErr, fileErr) << c.text.substr(0, 20) << " kind " << kind;
            // Compares bits, which also covers the integer kinds and texts without a number: there
            // both sides must still hold -7.
            EXPECT_EQ(std::memcmp(&memReal, &fileReal, sizeof memReal), 0) << c.text.substr(0, 20) << " kind " << kind;
            EXPECT_EQ(memAt, fileAt) << c.text.substr(0, 20) << " kind " << kind;
        }
        FMClose(file);
    }
    FDisposePath(path);
    // Clears the root before the temporary folder goes away, so later tests do not look for files
    // in it.
    pl::SetTargetRoot(nullptr);
}

TEST(IntegerPrinters, DigitsWithoutLeadingZeros) {
    // Forty bytes hold the longest result, 32 binary digits. The printers return a length, and the
    // strings are built from that without relying on a terminator.
    char buf[40];
    // The smallest value is the hard one: its positive counterpart does not fit in an int32.
    EXPECT_EQ(std::string(buf, size_t(Int32ToDecText(INT32_MIN, buf))), "-2147483648");
    EXPECT_EQ(std::string(buf, size_t(Int32ToDecText(0, buf))), "0");
    EXPECT_EQ(std::string(buf, size_t(UInt32ToDecText(4294967295u, buf))), "4294967295");
    EXPECT_EQ(std::string(buf, size_t(UInt32ToHexText(0xABCDEF, buf))), "ABCDEF");
    EXPECT_EQ(std::string(buf, size_t(UInt32ToOctText(8, buf))), "10");
    EXPECT_EQ(std::string(buf, size_t(UInt32ToBinText(0x80000000u, buf))), "1" + std::string(31, '0'));
}

TEST(RndToNearest, Table) {
    // NaN gives the upper limit here, while ConvertNum to I32 stores INT32_MIN for it, so the two
    // are not interchangeable. Negative values become 0 in the unsigned column.
    struct {
        double x;
        int32 i;
        uInt32 u;
    } cases[] = {
        {2.5, 2, 2},
        {-2.5, -2, 0},
        {3.5, 4, 4},
        {NAN, INT32_MAX, UINT32_MAX},
        {2147483647.0, INT32_MAX, 2147483647u},
        {3e9, INT32_MAX, 3000000000u},
        {-2147483648.0, INT32_MIN, 0},
        {-3e9, INT32_MIN, 0},
        {4294967295.0, INT32_MAX, UINT32_MAX},
        {1e20, INT32_MAX, UINT32_MAX},
        {0.5, 0, 0},
        {1.5, 2, 2},
    };
    for (auto& c : cases) {
        EXPECT_EQ(RndToNearest(c.x), c.i) << c.x;
        EXPECT_EQ(RndToNearestU32(c.x), c.u) << c.x;
    }
}

TEST(InitDecimalPointFromSettings, ReadsTheSwitchFromThePreferenceFile) {
    qxtest::TempTargetRoot root;
    pl::SetTargetRoot(root.Dir().c_str());
    // No preference file: the switch stays as it was.
    EXPECT_EQ(InitDecimalPointFromSettings(), kMgErrNone);
    // Expects the switch to be off when the test starts, so a test that turns it on must turn it
    // off again.
    EXPECT_FALSE(NumGetUseLocaleDecimalPt());
    qxtest::WriteFile(root.Host("C/kq-rt.ini"), "[qxrt]\nuseLocaleDecimalPt=True\n");
    EXPECT_EQ(InitDecimalPointFromSettings(), kMgErrNone);
    EXPECT_TRUE(NumGetUseLocaleDecimalPt());
    // The locale's decimal text is empty on this target: the point stays ".".
    EXPECT_EQ(NumDecimalPoint(), '.');
    // Reading False here also puts the process-wide switch back for the tests that follow.
    qxtest::WriteFile(root.Host("C/kq-rt.ini"), "[qxrt]\nuseLocaleDecimalPt=False\n");
    EXPECT_EQ(InitDecimalPointFromSettings(), kMgErrNone);
    EXPECT_FALSE(NumGetUseLocaleDecimalPt());
    EXPECT_EQ(NumDecimalPoint(), '.');
    pl::SetTargetRoot(nullptr);
}

TEST(InitDecimalPoint, UsesTheLocaleOnlyWhenSwitchedOn) {
    EXPECT_FALSE(NumGetUseLocaleDecimalPt());
    // While the switch is off the given text is ignored. After switching it on, the same call is
    // made again to take the comma over.
    InitDecimalPoint(",");
    EXPECT_EQ(NumDecimalPoint(), '.');
    NumSetUseLocaleDecimalPt(true);
    InitDecimalPoint(",");
    EXPECT_EQ(NumDecimalPoint(), ',');
    double v = 1.5;
    char buf[16];
    // NumToText and TextToNum take no decimal character, so both must follow the process-wide one,
    // in writing and in reading.
    NumToText(&v, kNumDBL, -1, buf, 16);
    EXPECT_STREQ(buf, "1,5");
    double back = 0;
    EXPECT_EQ(TextToNum(U("2,25"), 4, kNumDBL, &back, 0), 1);
    EXPECT_EQ(back, 2.25);
    InitDecimalPoint("");
    EXPECT_EQ(NumDecimalPoint(), '.');
    // The switch goes off first, then the point is set anew, so later tests write and read with
    // '.' again.
    NumSetUseLocaleDecimalPt(false);
    InitDecimalPoint(nullptr);
    EXPECT_EQ(NumDecimalPoint(), '.');
}

} // namespace
