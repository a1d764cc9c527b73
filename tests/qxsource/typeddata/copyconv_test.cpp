// Tests of copy with conversion: the conversion matrix between every pair of
// numeric codes against C++ conversions with the saturation rules (integers
// wrap, floating values saturate, NaN gives a signed integer's minimum and 0
// for the unsigned ones); enums by item name; strings and substring views;
// clusters into arrays; arrays into bounded and fixed arrays and views;
// refnums; and preallocated destinations that must fail without
// reallocating. Runs under UBSan: no conversion may be undefined.

#include <gtest/gtest.h>

#include <cfenv>
#include <cmath>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include "mgsource/memory/memory.h"
#include "qxsource/typeddata/builtintd.h"
#include "qxsource/typeddata/copyconv.h"
#include "qxsource/typeddata/dataops.h"
#include "qxsource/typeddata/eventcodeseams.h"
#include "qxsource/typeddata/tdimage.h"
#include "tests/qxsource/typeddata/value_util.h"
#include "tests/support/report_capture.h"

namespace {

using namespace qxtd;
using valutil::Bytes;
using valutil::I32At;
using valutil::Ld;
using valutil::St;
using valutil::T;
using valutil::V;

// ---- The numeric matrix -------------------------------------------------------------------------

constexpr int kSize[15] = {0, 1, 2, 4, 8, 1, 2, 4, 8, 4, 8, 10, 8, 16, 20};
// Codes 1 to 4 are signed integers, 5 to 8 unsigned, 9 to 11 real and 12 to 14 complex. The model
// functions below rely on this order, and kSize is indexed by the same code.
bool IsInt(int c) {
    return c >= 1 && c <= 8;
}
bool IsSigned(int c) {
    return c >= 1 && c <= 4;
}
// There is no upper bound here, so callers must stay within 1 to 14. A complex code minus 3 is the
// code of its parts, for example 13 (16 bytes) holds two values of code 10 (8 bytes).
bool IsComplex(int c) {
    return c >= 12;
}

// A source value: integer codes hold bits, the others (re, im).
struct Num {
    int code;
    // Full 64-bit pattern, cut to the width of the code when stored. For example -129 ends in byte
    // 0x7F, so as an 8-bit source it becomes 127.
    uInt64 bits;
    long double re, im;
};

// Narrows to float for code 9 and to double for code 10. The remaining real code takes the first
// 10 bytes of the long double, leaving out the padding that the in-memory type carries.
void PutReal(int base, uChar* p, long double x) {
    if (base == 9) {
        const float v = float(x);
        std::memcpy(p, &v, 4);
    } else if (base == 10) {
        const double v = double(x);
        std::memcpy(p, &v, 8);
    } else {
        std::memcpy(p, &x, 10);
    }
}
long double GetReal(int base, const uChar* p) {
    if (base == 9) {
        float v;
        std::memcpy(&v, p, 4);
        return v;
    }
    if (base == 10) {
        double v;
        std::memcpy(&v, p, 8);
        return v;
    }
    // Zeroed first because the copy fills 10 bytes and would leave the padding of the long double
    // unset.
    long double v = 0;
    std::memcpy(&v, p, 10);
    return v;
}

void Store(const Num& n, uChar* p) {
    if (IsInt(n.code)) {
        // Copies the low bytes of the pattern, which assumes a little-endian machine.
        std::memcpy(p, &n.bits, size_t(kSize[n.code]));
    } else if (IsComplex(n.code)) {
        // The real part fills the first half of the value and the imaginary part the second half,
        // both in the base code of the complex one.
        PutReal(n.code - 3, p, n.re);
        PutReal(n.code - 3, p + kSize[n.code] / 2, n.im);
    } else {
        PutReal(n.code, p, n.re);
    }
}

// The source as it reads back (integers sign- or zero-extended).
void Load(int code, const uChar* p, uInt64* bits, long double* re, long double* im) {
    *im = 0;
    if (IsInt(code)) {
        uInt64 v = 0;
        std::memcpy(&v, p, size_t(kSize[code]));
        const int s = kSize[code] * 8;
        // Sign extension: for 8 bits and v = 0x80, bit 7 is set, so the mask ~0 << 8 turns v into
        // -128 as 64 bits. The test s < 64 keeps the shift defined, since shifting a 64-bit value
        // by 64 is undefined.
        if (IsSigned(code) && s < 64 && ((v >> (s - 1)) & 1)) v |= ~uInt64(0) << s;
        *bits = v;
        *re = IsSigned(code) ? static_cast<long double>(static_cast<int64>(v)) : static_cast<long double>(v);
    } else if (IsComplex(code)) {
        *re = GetReal(code - 3, p);
        *im = GetReal(code - 3, p + kSize[code] / 2);
    } else {
        *re = GetReal(code, p);
    }
}

// The limits are tested before the cast, so a value that does not fit never reaches it. NaN goes
// to lo. In between, nearbyintl rounds ties to even: 2.5 gives 2, 3.5 gives 4, and -2.5 gives -2.
int64 SatSigned(long double x, int64 lo, int64 hi) {
    if (std::isnan(x) || x <= static_cast<long double>(lo)) return lo;
    if (x >= static_cast<long double>(hi)) return hi;
    return static_cast<int64>(std::nearbyintl(x));
}

// Model of real to integer conversion. The result is a 64-bit pattern of which Expected copies the
// low bytes, so negative results for narrow signed codes come out right in two's complement.
uInt64 RealToInt(int code, long double x) {
    constexpr long double kTwo63 = 9223372036854775808.0L;
    switch (code) {
    case 1:
        return uInt64(SatSigned(x, INT8_MIN, INT8_MAX));
    case 2:
        return uInt64(SatSigned(x, INT16_MIN, INT16_MAX));
    case 3:
        return uInt64(SatSigned(x, INT32_MIN, INT32_MAX));
    case 5:
    case 6: {
        // The narrow unsigned codes saturate to 32 bits signed first and are then clamped to their
        // own range. So 1e10 becomes INT32_MAX and then 255 or 65535, while NaN becomes INT32_MIN
        // and then 0.
        int64 v = SatSigned(x, INT32_MIN, INT32_MAX);
        const int64 max = code == 5 ? 255 : 65535;
        return uInt64(v < 0 ? 0 : (v > max ? max : v));
    }
    case 7:
        // U32 does not fit the signed 32-bit path, so it has its own limits. NaN must be caught
        // here because it would fail both comparisons and reach the cast.
        if (std::isnan(x) || x <= 0) return 0;
        if (x >= 4294967295.0L) return 4294967295u;
        return uInt64(std::nearbyintl(x));
    case 4:
    case 8: {
        // The upper half of the unsigned 64-bit range does not fit int64. For 9.3e18, 2^63 is
        // subtracted, the rest is converted as a signed value and bit 63 is put back.
        if (code == 8 && x >= kTwo63 && x < 2 * kTwo63)
            return uInt64(static_cast<int64>(std::nearbyintl(x - kTwo63))) | (uInt64(1) << 63);
        // NaN and values outside the signed range give bit 63 alone, so 2e19 and infinity do not
        // become a maximum for either 64-bit code. A negative value in range wraps for code 8: -1
        // gives all bits set.
        if (std::isnan(x) || x >= kTwo63 || x < -kTwo63) return uInt64(1) << 63;
        return uInt64(static_cast<int64>(std::nearbyintl(x)));
    }
    }
    return 0;
}

// Works from the stored bytes rather than from the Num, so precision lost when the source was
// written as a float or cut to a narrow integer is already part of the expected result.
Bytes Expected(int src, const uChar* sp, int dst) {
    uInt64 bits = 0;
    long double re = 0, im = 0;
    Load(src, sp, &bits, &re, &im);
    Bytes out(size_t(kSize[dst]), 0);
    if (IsInt(dst)) {
        // Integer to integer keeps the low bytes of the extended pattern: 256 into one byte gives
        // 0, and -1 from 8 bits fills a wider destination with 0xFF.
        const uInt64 v = IsInt(src) ? bits : RealToInt(dst, re);
        std::memcpy(out.data(), &v, size_t(kSize[dst]));
    } else if (IsComplex(dst)) {
        PutReal(dst - 3, out.data(), re);
        PutReal(dst - 3, out.data() + kSize[dst] / 2, im);
    } else {
        // A complex source loses its imaginary part here, as it does on the way to an integer.
        PutReal(dst, out.data(), re);
    }
    return out;
}

// Builds 18 values for each of the 8 integer codes and 28 for each of the 6 real and complex
// codes, 312 sources in all.
std::vector<Num> Sources() {
    const long double inf = std::numeric_limits<long double>::infinity();
    const long double nan = std::numeric_limits<long double>::quiet_NaN();
    // Chosen around the limits of the integer widths and at ties. 127.5 and 32767.5 are past a
    // signed maximum, 9.3e18 lies between 2^63 and 2^64, and 1e-30 is not zero but rounds to it.
    const std::vector<long double> reals = {0,       1,        -1,    2.5,    3.5,           -2.5,          3.7,
                                            -3.7,    127.5,    128,   -128.7, 255.5,         256,           32767.5,
                                            65535.4, 65536,    1e10,  -1e10,  4294967295.0L, 4294967296.0L, 9.3e18L,
                                            1.9e19L, -9.3e18L, 2e19L, 1e-30L, inf,           -inf,          nan};
    const std::vector<int64> ints = {0,         1,         -1,           127,          128,       255,
                                     256,       -129,      32767,        -32768,       65535,     65536,
                                     INT32_MAX, INT32_MIN, 4294967295LL, 4294967296LL, INT64_MAX, INT64_MIN};
    std::vector<Num> out;
    for (int c = 1; c <= 14; ++c) {
        if (IsInt(c))
            for (int64 v : ints)
                out.push_back({c, uInt64(v), 0, 0});
        else
            for (long double x : reals)
                out.push_back({c, 0, x, IsComplex(c) ? x / 3 : 0});
    }
    return out;
}

TEST(CopyDataConvert, NumericMatrixMatchesTheSaturationRules) {
    // The model rounds with nearbyintl, which follows the current rounding mode. In another mode
    // the expected ties would differ.
    ASSERT_EQ(std::fegetround(), FE_TONEAREST);
    int checked = 0;
    for (const Num& n : Sources()) {
        uChar src[20] = {};
        Store(n, src);
        for (int dst = 1; dst <= 14; ++dst) {
            // Four bytes longer than the largest value (20 bytes), so the guard byte after the
            // destination exists for every code.
            uChar out[24];
            std::memset(out, 0xA5, sizeof out);
            const auto sTD = V(TDScalar(uChar(n.code)));
            const auto dTD = V(TDScalar(uChar(dst)));
            ASSERT_EQ(CopyDataConvert(T(sTD), T(dTD), src, out, 0), kMgErrNone);
            const Bytes want = Expected(n.code, src, dst);
            // Compared as bytes, not as numbers: NaN would not equal itself as a number, and the
            // two signs of zero would look the same.
            ASSERT_EQ(Bytes(out, out + kSize[dst]), want)
                << "from code " << n.code << " value " << double(n.re) << " bits " << n.bits << " to " << dst;
            EXPECT_EQ(out[kSize[dst]], 0xA5) << "nothing written past the destination";
            ++checked;
        }
    }
    // 312 sources times 14 destinations make 4368 checks. The bound fails the test if the source
    // list shrinks badly.
    EXPECT_GT(checked, 3000);
}

// The descriptor with code 0x1A takes a double as its source value, and -7.5 is a tie that goes to
// the even -8.
TEST(CopyDataConvert, UnitAndEnumCodesConvertAsTheirBaseTypes) {
    const auto unitDBL = V(TDDesc(0x1A, 0, Cat(U16(1), U16(2), U16(0xFFFF))));
    const auto i16 = V(TDScalar(kTDI16));
    const double v = -7.5;
    int16 out = 0;
    ASSERT_EQ(CopyDataConvert(T(unitDBL), T(i16), &v, &out, 0), kMgErrNone);
    EXPECT_EQ(out, -8);
}

// ---- Enums ----------------------------------------------------------------------------------------

TEST(CopyDataConvert, EnumsFromNumbersClampToTheirItems) {
    const auto ew = V(TDEnumOf(kTDEnumU16, "a", "b", "c"));
    const auto dbl = V(TDScalar(kTDDBL));
    const auto i32 = V(TDScalar(kTDI32));
    uInt16 out = 99;
    const double d = 3.7;
    // 3.7 rounds to 4, which is past the last of three items, so the result is index 2.
    ASSERT_EQ(CopyDataConvert(T(dbl), T(ew), &d, &out, 0), kMgErrNone);
    EXPECT_EQ(out, 2);
    const int32 neg = -5;
    ASSERT_EQ(CopyDataConvert(T(i32), T(ew), &neg, &out, 0), kMgErrNone);
    EXPECT_EQ(out, 0);
    const double nan = std::nan("");
    // NaN has no item to round to and ends at the first one, in line with the unsigned rule of the
    // matrix.
    ASSERT_EQ(CopyDataConvert(T(dbl), T(ew), &nan, &out, 0), kMgErrNone);
    EXPECT_EQ(out, 0);
}

TEST(CopyDataConvert, EnumsByItemName) {
    const auto abc = V(TDEnumOf(kTDEnumU8, "a", "b", "c"));
    const auto cbxy = V(TDEnumOf(kTDEnumU8, "c", "b", "x", "y"));
    // Source index 1 is "b", which is also item 1 of the destination, and index 2 is "c", found
    // there as item 0. Index 0 is "a", which the destination lacks, and 7 names no item; both give
    // 0.
    const struct { uChar in, out; } cases[] = {{1, 1}, {0, 0}, {2, 0}, {7, 0}};
    for (const auto& c : cases) {
        // A start value that no case expects, so a result of 0 shows that the destination was
        // written.
        uChar out = 0xEE;
        ASSERT_EQ(CopyDataConvert(T(abc), T(cbxy), &c.in, &out, 0), kMgErrNone);
        EXPECT_EQ(out, c.out) << int(c.in);
    }
    // Identical names: the index converts numerically, clamped.
    const auto ab = V(TDEnumOf(kTDEnumU8, "a", "b"));
    const uChar two = 2;
    uChar out = 0;
    // "c" has no item in the shorter list, yet the result is 1 and not the 0 of a failed name
    // lookup: the names of the shorter list match, so index 2 is clamped to its last item.
    ASSERT_EQ(CopyDataConvert(T(abc), T(ab), &two, &out, 0), kMgErrNone);
    EXPECT_EQ(out, 1);
}

// An enum of an old event-type list (12 to 22 items, other names) copied into
// the event-type enum is translated through the execution system's table;
// the least table takes the value as it is.
TEST(CopyDataConvert, OldEventTypesTranslateThroughTheEventIndexTable) {
    const auto old = V(TDEnumOf(kTDEnumU16, "e0", "e1", "e2", "e3", "e4", "e5", "e6", "e7", "e8", "e9", "e10", "e11",
                                "e12", "e13", "e14"));
    const TD* ev = BuiltinTD(kBTDEventType);
    ASSERT_NE(ev, nullptr);
    const struct {
        uInt16 in;
        // The list has 15 items, so 14 is the last valid index and 15, one past it, gives 0.
        uInt32 out;
    } cases[] = {{0, 0}, {2, 32}, {5, 13}, {14, 17}, {15, 0}};
    for (const auto& c : cases) {
        uInt32 out = 0xEEEE;
        ASSERT_EQ(CopyDataConvert(T(old), ev, &c.in, &out, 0), kMgErrNone);
        EXPECT_EQ(out, c.out) << c.in;
    }
    gEventCodeSeams.Install(nullptr);
    const uInt16 two = 2;
    uInt32 out = 0;
    // Without an installed table index 2 passes through as 2, where the table above gave 32. The
    // check is an EXPECT so that a failure still reaches Remove; the seam is global and would
    // otherwise affect later tests.
    EXPECT_EQ(CopyDataConvert(T(old), ev, &two, &out, 0), kMgErrNone);
    gEventCodeSeams.Remove();
    EXPECT_EQ(out, 2u);
}

TEST(CopyDataConvert, BooleanNeverConvertsToANumber) {
    qxtest::ReportCapture reports;
    const uChar t = 1;
    int32 out = 5;
    // The refusal must leave the destination at 5 and log one report, which names the destination
    // code first and the source code second.
    EXPECT_EQ(CopyDataConvert(T(V(TDScalar(kTDBoolean))), T(V(TDScalar(kTDI32))), &t, &out, 0), kMgErrArg);
    EXPECT_EQ(out, 5);
    EXPECT_EQ(reports.Count("CopyDataConvert c=0x3, cSrc=0x21"), 1);
}

// ---- Strings and views ------------------------------------------------------------------------------

TEST(CopyDataConvert, StringIntoSubstringViews) {
    UHandle s = valutil::NewStr("0123456789");
    uChar view[12] = {};
    ASSERT_EQ(CopyDataConvert(T(V(TDStringOf())), T(V(TDStringOf(kTDSubString, 5))), &s, view, 0), kMgErrNone);
    const char* text;
    std::memcpy(&text, view, 4);
    // The view points into the string handle itself, just past the 4-byte count; no text is
    // copied. It is therefore valid only while s keeps its block in place.
    EXPECT_EQ(text, reinterpret_cast<char*>(*s + 4));
    // The view is limited to 5, so it takes the first 5 of the 10 characters. The word after the
    // count is 1 here and 4 for the I32 view further down, the size of one element.
    EXPECT_EQ(I32At(view + 4), 5);
    EXPECT_EQ(I32At(view + 8), 1);
    ASSERT_EQ(CopyDataConvert(T(V(TDStringOf())), T(V(TDStringOf(kTDSubString))), &s, view, 0), kMgErrNone);
    EXPECT_EQ(I32At(view + 4), 10);
    // A fixed view longer than the text would reach past it.
    qxtest::ReportCapture reports;
    EXPECT_EQ(CopyDataConvert(T(V(TDStringOf())), T(V(TDStringOf(kTDSubString, TDLimitFixed(12)))), &s, view, 0),
              kMgErrArg);
    EXPECT_EQ(I32At(view + 4), 10) << "unchanged";
    // The view back into strings: unbounded, bounded.
    UHandle u = nullptr;
    // The unbounded destination starts as a null handle and is allocated by the conversion. The
    // bounded one below has to be inflated beforehand, because its room is preallocated.
    ASSERT_EQ(CopyDataConvert(T(V(TDStringOf(kTDSubString))), T(V(TDStringOf())), view, &u, 0), kMgErrNone);
    EXPECT_EQ(valutil::Str(u), "0123456789");
    UHandle b = nullptr;
    const auto b4 = V(TDStringOf(kTDString, 4));
    ASSERT_EQ(InflateDefData(T(b4), &b), kMgErrNone);
    ASSERT_EQ(CopyDataConvert(T(V(TDStringOf(kTDSubString))), T(b4), view, &b, 0), kMgErrNone);
    EXPECT_EQ(valutil::Str(b), "0123");
    // A view of the destination's own text moves inside it.
    QxStoreHandle(view, nullptr);
    // 4 bytes of count plus 2 characters, so the view starts at the "2" of "0123456789" and its
    // three characters are "234".
    uChar* own = *u + 6;
    std::memcpy(view, &own, 4);
    TDPutI32(view + 4, 3);
    // Source and destination share one block here, so the text has to be moved to the front before
    // the handle may shrink.
    ASSERT_EQ(CopySubStringToLStr(view, &u), kMgErrNone);
    EXPECT_EQ(valutil::Str(u), "234");
    for (UHandle h : {s, u, b})
        DSDisposeHandle(h);
}

TEST(CopyDataConvert, EmptyUnboundedStringIsAllocated) {
    UHandle src = nullptr, dst = nullptr;
    // A null source counts as empty, but the result is a real handle of 4 bytes that holds just
    // the count 0.
    ASSERT_EQ(CopyDataConvert(T(V(TDStringOf())), T(V(TDStringOf())), &src, &dst, 0), kMgErrNone);
    ASSERT_NE(dst, nullptr);
    EXPECT_EQ(DSGetHandleSize(dst), 4);
    DSDisposeHandle(dst);
}

// ---- Clusters and arrays ------------------------------------------------------------------------------

TEST(CopyDataConvert, ClusterIntoArrays) {
    const auto cl = V(TDClusterOf(TDScalar(kTDDBL), TDScalar(kTDDBL), TDScalar(kTDDBL)));
    const double v[3] = {1.4, 2.6, -3.5};
    UHandle h = nullptr;
    // The count comes from the number of cluster elements and each one is converted: 1.4 gives 1,
    // 2.6 gives 3, and the tie -3.5 goes to the even -4.
    ASSERT_EQ(CopyDataConvert(T(cl), T(V(TDArrayOf(TDScalar(kTDI32)))), v, &h, 0), kMgErrNone);
    ASSERT_NE(h, nullptr);
    EXPECT_EQ(I32At(*h), 3);
    EXPECT_EQ(I32At(*h + 4), 1);
    EXPECT_EQ(I32At(*h + 8), 3);
    EXPECT_EQ(I32At(*h + 12), -4);
    DSDisposeHandle(h);
    // Set back to null so that the check at the end can show that the refused copy allocated
    // nothing.
    h = nullptr;
    const Bytes twoD = {18, 0, kTDArray, 0, 2, 0, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 4, 0, kTDI32, 0};
    qxtest::ReportCapture reports;
    EXPECT_EQ(CopyDataConvert(T(cl), T(twoD), v, &h, 0), kMgErrArg);
    EXPECT_EQ(h, nullptr);
}

// Builds the handle layout of a one-dimensional array, a 4-byte count followed by the elements.
// The caller owns the handle and disposes of it.
UHandle I32Array(std::vector<int32> v) {
    UHandle h = DSNewHandle(4 + 4 * int32(v.size()));
    const int32 n = int32(v.size());
    std::memcpy(*h, &n, 4);
    std::memcpy(*h + 4, v.data(), 4 * v.size());
    return h;
}

TEST(CopyDataConvert, ArrayIntoBoundedAndFixedArrays) {
    UHandle src = I32Array({1, 2, 3, 4, 5});
    const auto srcTD = V(TDArrayOf(TDScalar(kTDI32)));
    const auto bounded = V(TDArrayOf(TDScalar(kTDDBL), 3));
    UHandle b = nullptr;
    ASSERT_EQ(InflateDefData(T(bounded), &b), kMgErrNone);
    const UHandle bBefore = b;
    // Five elements go into a capacity of three: the first three are converted, the rest dropped.
    // The handle compared below must be the same one, as a bounded array is filled in place.
    ASSERT_EQ(CopyDataConvert(T(srcTD), T(bounded), &src, &b, 0), kMgErrNone);
    EXPECT_EQ(b, bBefore);
    EXPECT_EQ(I32At(*b), 3);
    double d[3];
    std::memcpy(d, *b + 4, 24);
    EXPECT_EQ(d[0], 1.0);
    EXPECT_EQ(d[2], 3.0);

    const auto fixed = V(TDArrayOf(TDScalar(kTDDBL), TDLimitFixed(8)));
    UHandle f = nullptr;
    ASSERT_EQ(InflateDefData(T(fixed), &f), kMgErrNone);
    for (int i = 0; i < 8; ++i) {
        const double x = 99;
        // Filled with 99 so that elements 5 to 7, which the source does not supply, show whether
        // they were reset.
        std::memcpy(*f + 4 + 8 * i, &x, 8);
    }
    ASSERT_EQ(CopyDataConvert(T(srcTD), T(fixed), &src, &f, 0), kMgErrNone);
    EXPECT_EQ(I32At(*f), 8);
    double e[8];
    std::memcpy(e, *f + 4, 64);
    for (int i = 0; i < 5; ++i)
        EXPECT_EQ(e[i], i + 1.0);
    for (int i = 5; i < 8; ++i)
        EXPECT_EQ(e[i], 0.0) << "reset to the default";

    // Preallocated room that is not the capacity: refused, nothing reallocated.
    UHandle wrong = DSNewHClr(4 + 8 * 2);
    const UHandle wBefore = wrong;
    // The block has room for 2 doubles (20 bytes) while the bound of 3 needs 28. Handle and size
    // are checked afterwards to show that it was not grown to fit.
    EXPECT_EQ(CopyDataConvert(T(srcTD), T(bounded), &src, &wrong, 0), kMgErrMemFull);
    EXPECT_EQ(wrong, wBefore);
    EXPECT_EQ(DSGetHandleSize(wrong), 20);
    // A fixed array whose stored size is not its fixed size.
    TDPutI32(*f, 7);
    EXPECT_EQ(CopyDataConvert(T(srcTD), T(fixed), &src, &f, 0), kMgErrArg);
    for (UHandle h : {src, b, f, wrong})
        DSDisposeHandle(h);
}

TEST(CopyDataConvert, ArraysOfStringsConvertElementByElement) {
    const int64 before = MemHandleBytes();
    const auto srcTD = V(TDArrayOf(TDStringOf()));
    const auto dstTD = V(TDArrayOf(TDStringOf(kTDString, 3), 4));
    // A count and two 4-byte string handles. The strings stored below belong to the array from
    // then on and go away with it in DeflateValue.
    UHandle src = DSNewHClr(4 + 8);
    TDPutI32(*src, 2);
    St(*src + 4, valutil::NewStr("alpha"));
    St(*src + 8, valutil::NewStr("be"));
    UHandle dst = nullptr;
    ASSERT_EQ(InflateDefData(T(dstTD), &dst), kMgErrNone);
    // Both limits apply at once: the array takes 2 of its 4 elements, and each string is cut to 3
    // characters, so "alpha" becomes "alp".
    ASSERT_EQ(CopyDataConvert(T(srcTD), T(dstTD), &src, &dst, 0), kMgErrNone);
    EXPECT_EQ(I32At(*dst), 2);
    EXPECT_EQ(valutil::Str(Ld(*dst + 4)), "alp");
    EXPECT_EQ(valutil::Str(Ld(*dst + 8)), "be");
    DeflateValue(T(srcTD), &src);
    DeflateValue(T(dstTD), &dst);
    // Equal totals show that neither the preallocated inner strings nor the converted ones were
    // lost on the way.
    EXPECT_EQ(MemHandleBytes(), before);
}

TEST(CopyDataConvert, ArrayIntoViewAndBack) {
    UHandle src = I32Array({10, 20, 30, 40});
    const auto arr = V(TDArrayOf(TDScalar(kTDI32)));
    const auto view2 = V(TDDesc(kTDSubArray, 0, Cat(U16(1), I32(2), TDScalar(kTDI32))));
    const auto viewF = V(TDDesc(kTDSubArray, 0, Cat(U16(1), I32(TDLimitFixed(6)), TDScalar(kTDI32))));
    uChar view[12] = {};
    ASSERT_EQ(CopyDataConvert(T(arr), T(view2), &src, view, 0), kMgErrNone);
    // As with strings, the view refers to the first element inside the source handle and owns
    // nothing.
    EXPECT_EQ(Ld(view), reinterpret_cast<UHandle>(*src + 4));
    EXPECT_EQ(I32At(view + 4), 2);
    EXPECT_EQ(I32At(view + 8), 4);
    qxtest::ReportCapture reports;
    EXPECT_EQ(CopyDataConvert(T(arr), T(viewF), &src, view, 0), kMgErrArg) << "fixed 6 beyond 4 elements";
    EXPECT_EQ(I32At(view + 4), 2);
    UHandle back = nullptr;
    const auto dbls = V(TDArrayOf(TDScalar(kTDDBL)));
    // The view is the source now: its 2 elements are converted from I32 to double into a newly
    // allocated array, although the array behind it holds 4.
    ASSERT_EQ(CopyDataConvert(T(view2), T(dbls), view, &back, 0), kMgErrNone);
    EXPECT_EQ(I32At(*back), 2);
    double d[2];
    std::memcpy(d, *back + 4, 16);
    EXPECT_EQ(d[1], 20.0);
    // A view into the destination's own elements (same element type).
    TDPutI32(view + 4, 2);
    // Past the count and two I32 elements, so the view covers 30 and 40. Copying it into its own
    // array must move them to the front before the array is cut to 2 elements.
    uChar* third = *src + 4 + 8;
    std::memcpy(view, &third, 4);
    ASSERT_EQ(CopySubArrayConvert(T(view2), T(arr), view, &src), kMgErrNone);
    EXPECT_EQ(I32At(*src), 2);
    EXPECT_EQ(I32At(*src + 4), 30);
    EXPECT_EQ(I32At(*src + 8), 40);
    DSDisposeHandle(src);
    DSDisposeHandle(back);
}

TEST(CopyDataConvert, ClusterSkipsArraysAtTheTopWhenAsked) {
    const auto cl = V(TDClusterOf(TDScalar(kTDI32), TDArrayOf(TDScalar(kTDI32))));
    uChar src[8], dst[8] = {};
    const int32 seven = 7;
    std::memcpy(src, &seven, 4);
    St(src + 4, I32Array({1}));
    // The flag leaves the array handle in dst null instead of copying it, so the array still
    // belongs to src alone and is disposed of once.
    ASSERT_EQ(CopyDataConvert(T(cl), T(cl), src, dst, kCvtSkipArrays), kMgErrNone);
    EXPECT_EQ(I32At(dst), 7);
    EXPECT_EQ(Ld(dst + 4), nullptr);
    DSDisposeHandle(Ld(src + 4));
}

// ---- Refnums, tags ---------------------------------------------------------------------------------------

TEST(CopyDataConvert, RefnumKinds) {
    qxtest::ReportCapture reports;
    const auto tcp = V(TDDesc(kTDRefnum, 0, U16(kRefTCP)));
    const auto queue = V(TDDesc(kTDRefnum, 0, Cat(U16(kRefQueue), TDScalar(kTDI32))));
    const auto untyped = V(TDDesc(kTDRefnum, 0, U16(kRefUntyped)));
    const uInt32 cookie = 0x00300042;
    uInt32 out = 0;
    // Two typed refnums of different kinds are refused, and the report gives the destination kind
    // before the source kind. From an untyped refnum the same cookie passes unchanged.
    EXPECT_EQ(CopyDataConvert(T(tcp), T(queue), &cookie, &out, 0), kMgErrArg);
    EXPECT_EQ(reports.Count("CopyDataConvert refkind=0x12, refkindSrc=0x5"), 1);
    EXPECT_EQ(out, 0u);
    ASSERT_EQ(CopyDataConvert(T(untyped), T(queue), &cookie, &out, 0), kMgErrNone);
    EXPECT_EQ(out, cookie);
}

TEST(CopyDataConvert, TaggedFormOutOfRangeTagChangesNothing) {
    const auto tg = V(TDDesc(
        kTDTagged, 0,
        Cat(U16(2), TDClusterOf(TDScalar(kTDI16), TDScalar(kTDI32)), TDClusterOf(TDScalar(kTDI16), TDScalar(kTDDBL)))));
    uChar src[10] = {5, 0}, dst[10] = {1, 0, 9, 9, 9, 9, 9, 9, 9, 9};
    // The first two bytes are the tag. There are two forms, so 0 and 1 are valid and 5 is not. The
    // copy must fail before it touches the bytes after the destination's tag.
    EXPECT_EQ(CopyDataConvert(T(tg), T(tg), src, dst, 0), kMgErrArg);
    EXPECT_EQ(dst[2], 9);
}

} // namespace
