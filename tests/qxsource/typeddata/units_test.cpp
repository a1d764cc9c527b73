// Tests of units of measure: the compiled built-in table, ParseUnitString
// against hand-computed factors, offsets, unit lists and prefix powers, the
// errors of malformed texts (with arithmetic on and off), the text of unit
// lists, UnitStringToFactor against unit-numeric descriptors, and
// UnitConversionFromY.

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <numbers>
#include <string>
#include <vector>

#include "mgsource/files/ByteStream.h"
#include "qxsource/typeddata/units.h"
#include "tests/support/report_capture.h"

// Entries compare and print by value (found by argument lookup, so beside
// the type).
bool operator==(const UnitEntry& a, const UnitEntry& b) {
    return a.code == b.code && a.exponent == b.exponent;
}
void PrintTo(const UnitEntry& e, std::ostream* os) {
    *os << "{" << e.code << "," << e.exponent << "}";
}

namespace {

constexpr double kPi = std::numbers::pi;
using Entries = std::vector<UnitEntry>;

constexpr int16 S = kUnitS, M = kUnitM, KG = kUnitKg, A = kUnitA, K = kUnitK, RAD = kUnitRad;

class Units : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        qxtest::ReportCapture reports;
        ASSERT_EQ(InitUnitTable(), 0);
        // The built-in definitions all compile, in table order, silently.
        EXPECT_TRUE(reports.Reports().empty());
    }
    static void TearDownTestSuite() { DisposeUnitTable(); }
};

Entries EntriesOf(const UnitRecord& r) {
    return Entries(r.entries, r.entries + r.count);
}

// A unit list as descriptors hold it (count, then {code, exponent} pairs),
// placed at an odd address to show that nothing reads it aligned.
struct ListBytes {
    explicit ListBytes(const Entries& e) : bytes(3 + 4 * e.size()) {
        int16 n = int16(e.size());
        std::memcpy(&bytes[1], &n, 2);
        for (size_t i = 0; i < e.size(); ++i)
            std::memcpy(&bytes[3 + 4 * i], &e[i], 4);
    }
    const int16* list() const { return reinterpret_cast<const int16*>(&bytes[1]); }
    std::vector<uChar> bytes;
};

std::string TextOf(const Entries& e) {
    ListBytes b(e);
    int32 n = UnitVectorToText(b.list(), nullptr);
    std::string s(size_t(n) + 1, '#');
    EXPECT_EQ(UnitVectorToText(b.list(), s.data()), n);
    EXPECT_EQ(s[size_t(n)], '\0');
    s.resize(size_t(n));
    return s;
}

// A DBL unit numeric descriptor with this unit list.
std::vector<uChar> UnitDBL(const Entries& e) {
    std::vector<uChar> td(6 + 4 * e.size());
    TDPutU16(td.data(), uInt16(td.size()));
    td[2] = 0x1A;
    int16 n = int16(e.size());
    std::memcpy(&td[4], &n, 2);
    for (size_t i = 0; i < e.size(); ++i)
        std::memcpy(&td[6 + 4 * i], &e[i], 4);
    return td;
}

void ExpectRelNear(double got, double want) {
    EXPECT_NEAR(got, want, std::fabs(want) * 1e-12) << "want " << want;
}

// ---- The table ----------------------------------------------------------------------

TEST_F(Units, InitUnitTableCompilesEveryDerivedUnit) {
    int32 n = 0, bases = 0;
    for (; gUtable[n].symbol; ++n) {
        if (!gUtable[n].definition) {
            EXPECT_EQ(n, bases++) << "base units stand first";
            EXPECT_EQ(gUtable[n].record, nullptr);
        } else {
            ASSERT_NE(gUtable[n].record, nullptr) << gUtable[n].symbol;
            EXPECT_GT(gUtable[n].record->factor, 0) << gUtable[n].symbol;
        }
        EXPECT_EQ(gUtable[n].name, nullptr);
        EXPECT_EQ(gUtable[n].altName, nullptr);
    }
    EXPECT_EQ(n, kUnitTableCount);
    EXPECT_EQ(bases, kUnitBaseCount);
    // Idempotent: the records stay where they are.
    const UnitRecord* g = gUtable[9].record;
    EXPECT_EQ(InitUnitTable(), 0);
    EXPECT_EQ(gUtable[9].record, g);
    EXPECT_TRUE(UnitTableReady());
}

// Each derived unit's base-unit text parses back to its own dimensions, and
// a unit of factor 1 and offset 0 prints under a name with those dimensions.
TEST_F(Units, EveryDerivedUnitPrintsAndParsesBack) {
    for (int32 i = kUnitBaseCount; gUtable[i].symbol; ++i) {
        SCOPED_TRACE(gUtable[i].symbol);
        const UnitRecord& r = *gUtable[i].record;
        Entries e = EntriesOf(r);
        ListBytes b(e);
        std::string base(size_t(BaseUnitsToText(b.list(), nullptr)) + 1, 0);
        BaseUnitsToText(b.list(), base.data());
        base.resize(base.size() - 1);
        UnitRecord back;
        const char* t = base.empty() ? "-" : base.c_str();
        ASSERT_EQ(ParseUnitString(&t, &back, 0, nullptr), 0) << base;
        EXPECT_EQ(EntriesOf(back), e);
        EXPECT_EQ(back.factor, 1.0);
        if (r.factor == 1 && r.offset == 0) {
            std::string name = TextOf(e);
            const char* n = name.c_str();
            ASSERT_EQ(ParseUnitString(&n, &back, 0, nullptr), 0) << name;
            EXPECT_EQ(EntriesOf(back), e) << name;
        }
    }
}

// ---- Parsing against hand-computed records -----------------------------------------

struct ParseCase {
    const char* text;
    double factor;
    double offset;
    Entries entries;
    int32 prefixPower;
};

const double kLb = 0.45359237, kFt = 0.3048, kIn = kFt / 12, kLbf = 4.448222;
const double kAtm = 1.01325 * 1e6 * 1e-5 * 1e4; // bar = 1e6 dyn cm^-2, dyn = 1e-5 N

const ParseCase kParseCases[] = {
    // Base units, prefixes, the kilogram and the gram.
    {"m", 1, 0, {{M, 1}}, 0},
    {"kg", 1, 0, {{KG, 1}}, 0},
    {"g", 1e-3, 0, {{KG, 1}}, 0},
    {"mg", 1e-6, 0, {{KG, 1}}, -3},
    {"ug", 1e-9, 0, {{KG, 1}}, -6},
    {"Mg", 1e3, 0, {{KG, 1}}, 6},
    {"t", 1e3, 0, {{KG, 1}}, 0},
    {"ms", 1e-3, 0, {{S, 1}}, -3},
    {"min", 60, 0, {{S, 1}}, 0},
    {"mi", 5280 * kFt, 0, {{M, 1}}, 0},
    {"mm", 1e-3, 0, {{M, 1}}, -3},
    {"dam", 10, 0, {{M, 1}}, 1},
    {"dl", 1e-4, 0, {{M, 3}}, -1},
    {"k-m", 1e3, 0, {{M, 1}}, 3},
    {"Ym", 1e24, 0, {{M, 1}}, 24},
    {"ym", 1e-24, 0, {{M, 1}}, -24},
    {"am", 1e-18, 0, {{M, 1}}, -18},
    {"a", 365.2531897 * 86400, 0, {{S, 1}}, 0},
    {"fermi", 1e-15, 0, {{M, 1}}, 0},
    {"hubble", 9.46073e24, 0, {{M, 1}}, 0},
    // Powers and quotients.
    {"cm^2", 1e-4, 0, {{M, 2}}, 100},
    {"b", 1e-28, 0, {{M, 2}}, 0},
    {"km/h", 1000.0 / 3600, 0, {{S, -1}, {M, 1}}, 3},
    {"s^-1", 1, 0, {{S, -1}}, 100},
    {"s^+2", 1, 0, {{S, 2}}, 100},
    {"/s", 1, 0, {{S, -1}}, 100},
    {"m m^-1", 1, 0, {}, 0},
    {"m kg", 1, 0, {{M, 1}, {KG, 1}}, 0},
    {"m\tkg", 1, 0, {{M, 1}, {KG, 1}}, 0},
    {"m^32767", 1, 0, {{M, 32767}}, 100},
    {"m^-32768", 1, 0, {{M, -32768}}, 100},
    {"m^32767 m^-1 m", 1, 0, {{M, 32767}}, 100},
    // Derived units.
    {"N", 1, 0, {{S, -2}, {M, 1}, {KG, 1}}, 0},
    {"kg m/s^2", 1, 0, {{S, -2}, {M, 1}, {KG, 1}}, 0},
    {"Pa", 1, 0, {{S, -2}, {M, -1}, {KG, 1}}, 0},
    {"J/kg K", 1, 0, {{S, -2}, {M, 2}, {K, 1}}, 0},
    {"V", 1, 0, {{S, -3}, {M, 2}, {KG, 1}, {A, -1}}, 0},
    {"mV", 1e-3, 0, {{S, -3}, {M, 2}, {KG, 1}, {A, -1}}, -3},
    {"mV/s", 1e-3, 0, {{S, -4}, {M, 2}, {KG, 1}, {A, -1}}, -3},
    {"kN^2", 1e6, 0, {{S, -4}, {M, 2}, {KG, 2}}, 100},
    {"l", 1e-3, 0, {{M, 3}}, 0},
    {"deg", kPi / 180, 0, {{RAD, 1}}, 0},
    {"'", kPi / 180 / 60, 0, {{RAD, 1}}, 0},
    {"\"", kPi / 180 / 3600, 0, {{RAD, 1}}, 0},
    {"lb", kLb, 0, {{KG, 1}}, 0},
    {"oz", kLb / 16, 0, {{KG, 1}}, 0},
    {"in", kIn, 0, {{M, 1}}, 0},
    {"kn", 1852.0 / 3600, 0, {{S, -1}, {M, 1}}, 0},
    {"atm", kAtm, 0, {{S, -2}, {M, -1}, {KG, 1}}, 0},
    {"m.Hg", 1000 * kAtm / 760, 0, {{S, -2}, {M, -1}, {KG, 1}}, 0},
    {"psi", kLbf / (kIn * kIn), 0, {{S, -2}, {M, -1}, {KG, 1}}, 0},
    {"eV", 1.60217642e-19, 0, {{S, -2}, {M, 2}, {KG, 1}}, 0},
    {"Oe", 1000 / (4 * kPi), 0, {{M, -1}, {A, 1}}, 0},
    {"fl.oz", 3.7854118e-3 / 128, 0, {{M, 3}}, 0},
    {"P", 0.1, 0, {{S, -1}, {M, -1}, {KG, 1}}, 0},
    // Units with an offset.
    {"degC", 1, 273.15, {{K, 1}}, 0},
    {"degF", 5.0 / 9, 459.67, {{K, 1}}, 0},
    {"mdegC", 1e-3, 273150, {{K, 1}}, -3},
    {"Fdeg", 5.0 / 9, 0, {{K, 1}}, 0},
    // Placeholders and the empty unit.
    {"$2 m", 1, 0, {{-2, 1}, {M, 1}}, 0},
    {"$9^2 $1", 1, 0, {{-9, 2}, {-1, 1}}, 100},
    {"-", 1, 0, {}, 100},
    {"  -  ", 1, 0, {}, 100},
    {"", 1, 0, {}, 100},
};

class UnitParse : public Units, public ::testing::WithParamInterface<ParseCase> {};

TEST_P(UnitParse, ParseUnitStringMatchesHandComputedRecord) {
    const ParseCase& c = GetParam();
    UnitRecord r;
    const char* t = c.text;
    int32 pp = 0;
    ASSERT_EQ(ParseUnitString(&t, &r, 0, &pp), 0);
    EXPECT_EQ(*t, '\0');
    ExpectRelNear(r.factor, c.factor);
    ExpectRelNear(r.offset, c.offset);
    EXPECT_EQ(EntriesOf(r), c.entries);
    EXPECT_EQ(pp, c.prefixPower);
}
INSTANTIATE_TEST_SUITE_P(Table, UnitParse, ::testing::ValuesIn(kParseCases));

TEST_F(Units, ParseUnitStringOffsetConvertsTemperatures) {
    // 32 degF is 273.15 K, and 300 K shows as 80.33 degF.
    UnitRecord r;
    const char* t = "degF";
    ASSERT_EQ(ParseUnitString(&t, &r, 0, nullptr), 0);
    ExpectRelNear((32 + r.offset) * r.factor, 273.15);
    ExpectRelNear(300 / r.factor - r.offset, 80.33);
    t = "degC";
    ASSERT_EQ(ParseUnitString(&t, &r, 0, nullptr), 0);
    EXPECT_NEAR((-40 + r.offset) * r.factor, 233.15, 1e-9);
}

struct ArithmeticCase {
    const char* text;
    double factor;
    double offset;
};
TEST_F(Units, ParseUnitStringArithmeticScalesAndShifts) {
    const ArithmeticCase cases[] = {
        {"* 3 m", 3, 0},
        {"* 1e6 m", 1e6, 0},
        {"*.5 m", 0.5, 0},
        {"/ 4 / pi m", 1 / (4 * kPi), 0},
        {"* pi m", kPi, 0},
        {"+ 273.15 K", 1, 273.15},
        {"- 32 * 5 / 9 degC", 5.0 / 9, 459.67},
        {"* 2 + 3 K", 2, 1.5},
        {"/ / 2 m", 0.5, 0}, // "/ n" while a "/" waits: the wait goes on
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        UnitRecord r;
        const char* t = c.text;
        int32 pp = 0;
        int16 err = ParseUnitString(&t, &r, 1, &pp);
        ASSERT_EQ(err, 0);
        ExpectRelNear(r.factor, c.factor);
        ExpectRelNear(r.offset, c.offset);
        EXPECT_EQ(pp, kUnitNoPrefixPower); // arithmetic: never a lone prefixed unit
    }
}

// ---- Malformed texts -------------------------------------------------------------

struct BadCase {
    const char* text;
    int32 arithmetic;
    int16 error;
    int32 failAt; // offset *text is left at
};

const BadCase kBadCases[] = {
    // "^" without a usable exponent; exponents outside int16.
    {"m^", 0, kUnitErrExponent, 1},
    {"m^x", 0, kUnitErrExponent, 1},
    {"m^-", 0, kUnitErrExponent, 1},
    {"m^ 2", 0, kUnitErrExponent, 1},
    {"m^32768", 0, kUnitErrExponent, 1},
    {"m^-32769", 0, kUnitErrExponent, 1},
    {"m^40000", 0, kUnitErrExponent, 1},
    {"m^99999999999999999999", 0, kUnitErrExponent, 1},
    {"s /m^-32768", 0, kUnitErrExponent, 3},
    // Sums and products that would leave int16 are refused, not wrapped.
    {"m^32767 m", 0, kUnitErrExponent, 8},
    {"m^-32768 m^-1", 0, kUnitErrExponent, 9},
    {"m^20000 m^20000", 0, kUnitErrExponent, 8},
    {"J^20000", 0, kUnitErrExponent, 0},
    {"s N^-16384 s", 0, kUnitErrExponent, 2},
    // The text ends where a unit is expected.
    {"kg/", 0, kUnitErrTextEnded, 3},
    {"m /  ", 0, kUnitErrTextEnded, 5},
    // Names.
    {"xyz", 0, kUnitErrName, 0},
    {"m zz", 0, kUnitErrName, 2},
    {"1/s", 0, kUnitErrName, 0},
    {"kkg", 0, kUnitErrName, 0},
    {"mkg", 0, kUnitErrName, 0},
    {"dakg", 0, kUnitErrName, 0},
    {"k", 0, kUnitErrName, 0},
    {"k-", 0, kUnitErrName, 0},
    {"^2", 0, kUnitErrName, 0},
    {"m ^2", 0, kUnitErrName, 2},
    {"m^2^3", 0, kUnitErrName, 3},
    {"m//s", 0, kUnitErrName, 2},
    {"m / / s", 0, kUnitErrName, 4},
    {"M", 0, kUnitErrName, 0},
    {"metre", 0, kUnitErrName, 0},
    // Offsets only at power 1, never divided.
    {"degC^2", 0, kUnitErrOffsetPower, 0},
    {"J/degC", 0, kUnitErrOffsetPower, 2},
    {"degF^-1", 0, kUnitErrOffsetPower, 0},
    // Placeholders.
    {"$0", 0, kUnitErrPlaceholder, 0},
    {"$10", 0, kUnitErrPlaceholder, 0},
    {"$", 0, kUnitErrPlaceholder, 0},
    {"m $a", 0, kUnitErrPlaceholder, 2},
    // Arithmetic where it is not allowed, or after a waiting "/".
    {"* 2 m", 0, kUnitErrArithmetic, 0},
    {"m / 2", 0, kUnitErrArithmetic, 2},
    {"+ 3 K", 0, kUnitErrArithmetic, 0},
    {"K -3", 0, kUnitErrArithmetic, 2},
    {"m / * 2 s", 1, kUnitErrArithmetic, 4},
    {"m / - 2 s", 1, kUnitErrArithmetic, 4},
    // A number expected.
    {"* m", 1, kUnitErrNumber, 1},
    {"+", 1, kUnitErrNumber, 1},
    {"* in", 1, kUnitErrNumber, 1},
    {"* pint", 1, kUnitErrNumber, 1},
    // More distinct dimensions than a record holds.
    {"rad sr s m kg A K mol cd $1", 0, kUnitErrTooManyDims, 25},
};

class UnitParseBad : public Units, public ::testing::WithParamInterface<BadCase> {};

TEST_P(UnitParseBad, ParseUnitStringRefusesWithItsError) {
    const BadCase& c = GetParam();
    UnitRecord r;
    const char* t = c.text;
    qxtest::ReportCapture reports;
    EXPECT_EQ(ParseUnitString(&t, &r, c.arithmetic, nullptr), c.error);
    EXPECT_EQ(t - c.text, c.failAt);
    EXPECT_TRUE(reports.Reports().empty()) << "user text is no fault of the table";
    // And for format into string: no factor, no conversion.
    double offset = 1, factor = 1;
    auto td = UnitDBL({{M, 1}});
    EXPECT_FALSE(UnitStringToFactor(c.text, &offset, &factor, TDAt(td.data()), nullptr));
    EXPECT_EQ(offset, 0);
    EXPECT_EQ(factor, 0);
}
INSTANTIATE_TEST_SUITE_P(Table, UnitParseBad, ::testing::ValuesIn(kBadCases));

TEST_F(Units, ParseUnitStringOfHugeTextsEndsWithItsError) {
    // A megabyte of terms: every exponent sum is checked, so the text is
    // refused at the term that would wrap rather than wrapping silently.
    std::string s = "m";
    for (int i = 0; i < 200000; ++i)
        s += " m";
    UnitRecord r;
    const char* t = s.c_str();
    EXPECT_EQ(ParseUnitString(&t, &r, 0, nullptr), kUnitErrExponent);
    EXPECT_EQ(t - s.c_str(), 2 * 32767);
    // A long text that stays in range parses to the empty unit.
    s.clear();
    for (int i = 0; i < 100000; ++i)
        s += "kg/kg ";
    t = s.c_str();
    ASSERT_EQ(ParseUnitString(&t, &r, 0, nullptr), 0);
    EXPECT_EQ(r.count, 0);
    EXPECT_EQ(r.factor, 1.0);
}

TEST_F(Units, ParseUnitStringRefusesNullArguments) {
    UnitRecord r;
    const char* t = nullptr;
    int32 pp = 0;
    EXPECT_NE(ParseUnitString(&t, &r, 0, &pp), 0);
    EXPECT_EQ(pp, kUnitNoPrefixPower);
    t = "m";
    EXPECT_NE(ParseUnitString(&t, nullptr, 0, nullptr), 0);
    EXPECT_NE(ParseUnitString(nullptr, &r, 0, nullptr), 0);
}

// ---- Unit-list text ----------------------------------------------------------------

struct TextCase {
    Entries entries;
    const char* text;
};
TEST_F(Units, UnitVectorToTextNamesDerivedUnitsElseBaseUnits) {
    const TextCase cases[] = {
        {{}, ""},
        {{{S, -1}}, "Hz"},
        {{{S, -2}, {M, 1}, {KG, 1}}, "N"},
        {{{S, -2}, {M, 2}, {KG, 1}}, "J"},
        {{{S, -2}, {M, 2}}, "Gy"},
        {{{S, 1}, {A, 1}}, "C"},
        {{{M, 1}, {KG, 1}}, "m kg"},
        {{{M, -2}}, "m^-2"},
        {{{S, -2}, {M, 1}}, "s^-2 m"},
        {{{M, 1}}, "m"},
        {{{KG, 1}}, "kg"},
        {{{-3, 1}, {M, 2}}, "$3 m^2"},
        {{{-1022, -1}}, "$1022^-1"},
        {{{M, -32768}}, "m^-32768"},
        // Prefixed codes (only stored descriptors hold them).
        {{{UnitCode(M, 13), 1}}, "km"},
        {{{UnitCode(S, 11), 2}}, "das^2"},
        {{{UnitCode(KG, 13), 1}}, "Mg"},
        {{{UnitCode(KG, 8), 1}}, "g"},
        {{{UnitCode(KG, 7), 1}}, "mg"},
        {{{UnitCode(KG, 12), 1}}, "hkg"}, // 1e5 g has no prefix of its own
        {{{9, 1}, {10, -1}}, "?? ??^-1"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        qxtest::ReportCapture reports;
        EXPECT_EQ(TextOf(c.entries), c.text);
        EXPECT_TRUE(reports.Reports().empty());
    }
}

TEST_F(Units, BaseUnitsToTextNeverLooksForANamedUnit) {
    ListBytes j({{S, -2}, {M, 2}, {KG, 1}});
    char buf[64];
    int32 n = BaseUnitsToText(j.list(), buf);
    EXPECT_STREQ(buf, "s^-2 m^2 kg");
    EXPECT_EQ(n, 11);
    EXPECT_EQ(BaseUnitsToText(j.list(), nullptr), 11);
}

TEST_F(Units, UnitTextOfBogusCodesIsReportedAndGoesOn) {
    struct Bogus {
        Entries entries;
        const char* text;
        const char* report;
    } cases[] = {
        {{{11, 1}}, "??", "bogus unit base"},
        {{{0x3FF, 2}}, "??^2", "bogus unit base"},
        {{{UnitCode(M, 21), 1}}, "?m", "bogus unit prefix"},
        {{{UnitCode(M, 31), 1}}, "?m", "bogus unit prefix"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        qxtest::ReportCapture reports;
        EXPECT_EQ(TextOf(c.entries), c.text);
        EXPECT_GE(reports.Count(c.report), 1);
    }
}

TEST_F(Units, WriteUnitVectorTextWritesToAStream) {
    ListBytes n({{S, -2}, {M, 1}, {KG, 1}}), mkg({{M, 1}, {KG, 1}});
    char buf[32] = {};
    MemByteStream s(buf, sizeof buf);
    int32 err = -1;
    EXPECT_EQ(WriteUnitVectorText(n.list(), &s, &err), 1);
    EXPECT_EQ(err, 0);
    EXPECT_EQ(WriteBaseUnitsText(n.list(), &s, &err), 9);
    EXPECT_EQ(err, 0);
    EXPECT_EQ(std::string(buf, size_t(s.Tell())), "Ns^-2 m kg");
    // A stream that takes no more: 6, and the length all the same.
    char small[3];
    MemByteStream t(small, sizeof small);
    EXPECT_EQ(WriteUnitVectorText(mkg.list(), &t, &err), 4);
    EXPECT_EQ(err, 6);
    EXPECT_EQ(WriteUnitVectorText(mkg.list(), &t, nullptr), 4);
}

// ---- UnitStringToFactor and UnitConversionFromY ---------------------------------

TEST_F(Units, UnitStringToFactorMatchesTheTypesUnit) {
    struct Case {
        Entries type;
        const char* text;
        bool ok;
        double factor, offset;
        int32 prefixPower;
    } cases[] = {
        {{{S, -1}, {M, 1}}, "km/h", true, 1000.0 / 3600, 0, 3},
        {{{S, -1}, {M, 1}}, "m/s", true, 1, 0, 0},
        {{{S, -1}, {M, 1}}, "kn", true, 1852.0 / 3600, 0, 0},
        {{{S, -1}, {M, 1}}, "m", false, 0, 0, 0},
        {{{S, -1}, {M, 1}}, "xyz", false, 0, 0, 100},
        {{{S, -1}, {M, 1}}, "* 2 m/s", false, 0, 0, 100}, // no arithmetic here
        {{{K, 1}}, "degF", true, 5.0 / 9, 459.67, 0},
        {{{S, -3}, {M, 2}, {KG, 1}, {A, -1}}, "mV", true, 1e-3, 0, -3},
        {{{KG, 1}}, "g", true, 1e-3, 0, 0},
        {{}, "-", true, 1, 0, 100},
        {{}, "m", false, 0, 0, 0},
        {{{UnitCode(M, 13), 1}}, "km", false, 0, 0, 3}, // records never hold prefixed codes
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        auto td = UnitDBL(c.type);
        double offset = -1, factor = -1;
        int32 pp = -7;
        EXPECT_EQ(UnitStringToFactor(c.text, &offset, &factor, TDAt(td.data()), &pp), c.ok);
        ExpectRelNear(factor, c.factor);
        ExpectRelNear(offset, c.offset);
        EXPECT_EQ(pp, c.prefixPower);
    }
    // A numeric without a unit has the empty unit list.
    uChar dbl[4] = {4, 0, 0x0A, 0};
    double offset = 0, factor = 0;
    EXPECT_TRUE(UnitStringToFactor("-", &offset, &factor, TDAt(dbl), nullptr));
    EXPECT_EQ(factor, 1.0);
    EXPECT_FALSE(UnitStringToFactor("m", &offset, &factor, TDAt(dbl), nullptr));
    EXPECT_FALSE(UnitStringToFactor(nullptr, &offset, &factor, TDAt(dbl), nullptr));
    EXPECT_FALSE(UnitStringToFactor("-", &offset, &factor, nullptr, nullptr));
}

TEST_F(Units, UnitConversionFromYIsNotSupported) {
    double x = 1;
    EXPECT_EQ(UnitConversionFromY(), 53);
    EXPECT_EQ(UnitConversionFromY(&x, "m", "km", 1), 53);
}

// Runs last in the suite's order of definition; puts the table back.
TEST_F(Units, DisposeUnitTableLeavesDerivedUnitsWithoutRecords) {
    DisposeUnitTable();
    DisposeUnitTable(); // idempotent
    EXPECT_FALSE(UnitTableReady());
    {
        qxtest::ReportCapture reports;
        UnitRecord r;
        const char* t = "m";
        EXPECT_EQ(ParseUnitString(&t, &r, 0, nullptr), 0); // base units need no record
        t = "N";
        EXPECT_EQ(ParseUnitString(&t, &r, 0, nullptr), kUnitErrName);
        EXPECT_EQ(reports.Count("bad (fwd) reference in gUtable"), 1);
    }
    ASSERT_EQ(InitUnitTable(), 0);
    UnitRecord r;
    const char* t = "N";
    EXPECT_EQ(ParseUnitString(&t, &r, 0, nullptr), 0);
}

} // namespace
