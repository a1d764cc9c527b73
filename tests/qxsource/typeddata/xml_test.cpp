// The XML form of data: golden texts written by hand from the form's rules,
// well-formedness checked by an independent parser (xmllint), write -> read
// round trips of generated values, the reader's error table, malformed and
// huge documents, and every truncation of a valid document.
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "mgsource/memory/memory.h"
#include "mgsource/text/numtext.h"
#include "qxapi/abstime.h"
#include "qxapi/memory.h"
#include "qxapi/paths.h"
#include "qxdata/td.h"
#include "qxsource/typeddata/dataops.h"
#include "qxsource/typeddata/flatten.h"
#include "qxsource/typeddata/gencode.h"
#include "qxsource/typeddata/measuredata.h"
#include "qxsource/typeddata/qxvariant.h"
#include "qxsource/typeddata/tdvalidate.h"
#include "qxsource/typeddata/xmlform.h"
#include "tests/qxsource/typeddata/flat_util.h"
#include "tests/qxsource/typeddata/gencode_caller.h"

namespace {

using namespace flatutil;

class XmlEnvironment : public ::testing::Environment {
public:
    // The order matters: the memory manager comes up before the variants, and a failure of the
    // first assertion leaves SetUp before the second call is tried.
    void SetUp() override {
        ASSERT_EQ(MemInit(), kMgErrNone);
        ASSERT_EQ(InitQxVariants(), kMgErrNone);
    }
};
const auto* gEnv = ::testing::AddGlobalTestEnvironment(new XmlEnvironment);

// ---- Descriptors --------------------------------------------------------------------------

// td with a name appended (flag 0x40).
Bytes Named(Bytes td, const std::string& name) {
    // The name is a length byte and its characters, padded so the descriptor stays even. Since the
    // descriptor has grown, its size in bytes 0 and 1 must be rewritten, low byte first. A 4-byte
    // descriptor named "ab" grows by 3 bytes plus one of padding, so its size bytes become 08 00.
    // Names must stay within 255 characters to fit the length byte.
    td.push_back(uInt8(name.size()));
    td.insert(td.end(), name.begin(), name.end());
    if (td.size() & 1) td.push_back(0);
    td[0] = uInt8(td.size());
    td[1] = uInt8(td.size() >> 8);
    td[3] |= kTDFlagName;
    return td;
}
// The body is a 16-bit item count followed by length-prefixed items packed back to back; only the
// end is padded to an even size. {"x<y", "z"} takes 2 + 4 + 2 = 8 bytes and needs no padding,
// while {"ab"} takes 5 and gets one byte.
Bytes EnumOf(uInt8 code, const std::vector<std::string>& items) {
    Bytes body;
    PutU16(body, uInt16(items.size()));
    for (const std::string& s : items) {
        body.push_back(uInt8(s.size()));
        body.insert(body.end(), s.begin(), s.end());
    }
    if (body.size() & 1) body.push_back(0);
    return Desc(code, body);
}
Bytes StrKind(uInt8 code) {
    Bytes body;
    // The limit of -1 makes the string unbounded, so its handle may have any length.
    PutI32(body, -1);
    return Desc(code, body);
}
// Kind 8: class 1 has a two-byte part; other classes carry a descriptor.
Bytes QXObjectRefnum(uInt16 cls) {
    Bytes body;
    PutU16(body, kRefQXObject);
    PutU16(body, cls);
    if (cls == 1) {
        PutU16(body, 0);
    } else {
        const Bytes type = Num(kTDI32);
        body.insert(body.end(), type.begin(), type.end());
    }
    return Desc(kTDRefnum, body);
}
// The class name is stored twice, and each copy is padded on its own to an even length, unlike
// enumeration items. "My<Class>" has 9 characters plus the length byte, so it needs no padding.
Bytes GenericRefnum(const std::string& cls) {
    Bytes body;
    PutU16(body, kRefGeneric);
    for (int i = 0; i < 2; ++i) {
        body.push_back(uInt8(cls.size()));
        body.insert(body.end(), cls.begin(), cls.end());
        if ((cls.size() + 1) & 1) body.push_back(0);
    }
    return Desc(kTDRefnum, body);
}

// ---- Text helpers -------------------------------------------------------------------------

std::string Write(const TD* td, const void* data) {
    LStrHandle h = nullptr;
    // These checks are EXPECT because a function that returns a value cannot use ASSERT. A failed
    // call may leave the handle null, which then gives an empty string.
    EXPECT_EQ(FlattenToXMLLStr(&h, td, data, 0), kMgErrNone);
    std::string s = h ? std::string(reinterpret_cast<char*>((*h)->str), size_t((*h)->cnt)) : std::string();
    // Each test that writes through this helper also checks that the separate size calculation
    // agrees with the text really produced.
    EXPECT_EQ(int32(s.size()), XMLFlatSize(td, data));
    if (h) DSDisposeHandle(reinterpret_cast<UHandle>(h));
    return s;
}

MgErr Read(const std::string& text, const TD* td, void* data, uInt32 flags = 0) {
    // The text is copied into a handle of its own, which is released whether or not the read
    // succeeds. The leak tests below depend on this: whatever handles remain belong to the value
    // that was read.
    UHandle h = NewStr(text);
    const MgErr err = UnflattenFromXMLLStr(reinterpret_cast<LStrHandle>(h), td, data, flags);
    DSDisposeHandle(h);
    return err;
}

// Lines joined with CR LF, each line ended by one.
std::string Lines(std::initializer_list<std::string> lines) {
    std::string s;
    for (const std::string& l : lines)
        s += l + "\r\n";
    return s;
}

// A scalar element.
std::string Scalar(const std::string& tag, const std::string& name, const std::string& val) {
    // Name and value go in as given, without escaping, so the caller passes them already in
    // written form, such as "a&lt;b" for the name "a<b".
    return Lines({"<" + tag + ">", "<Name>" + name + "</Name>", "<Val>" + val + "</Val>", "</" + tag + ">"});
}

// T must be as wide as the numeric type that code selects, because the conversion writes straight
// into v.
template <class T> T Parse(const char* text, int32 code) {
    T v{};
    EXPECT_TRUE(TextToNumCore(reinterpret_cast<const uChar*>(text), int32(std::strlen(text)), code, &v, -5, '.'));
    return v;
}

// A bare 10-byte image of an extended number. The compiler's long double may occupy 12 or 16
// bytes, and its padding would then shift whatever follows.
struct Ext {
    uChar b[10];
};
struct Cxt {
    uChar b[20];
};

// ---- Golden texts ---------------------------------------------------------------------------

struct GoldenCase {
    // Used as the trace label, so a failure names its row of the table.
    const char* what;
    Bytes td;
    std::vector<uChar> data; // the value's bytes (no handles)
    std::string text;
};

// The object's memory is copied as it stands, so T must have no padding. The two doubles of a
// complex value, for example, give 16 bytes with the real part first.
template <class T> std::vector<uChar> BytesOf(const T& v) {
    std::vector<uChar> b(sizeof v);
    std::memcpy(b.data(), &v, sizeof v);
    return b;
}

// The expected texts fix the number format: five decimals, with an exponent for small and very
// large magnitudes. 0.1 stays "0.10000" while 0.05 becomes "5.00000E-2", and zero is written
// plainly.
std::vector<GoldenCase> GoldenCases() {
    const double inf = INFINITY;
    const double nan = NAN;
    struct Cdb {
        double re, im;
    };
    std::vector<GoldenCase> c;
    c.push_back({"I32", Named(Num(kTDI32), "x"), BytesOf(int32(-5)), Scalar("I32", "x", "-5")});
    c.push_back({"I8", Num(kTDI8), BytesOf(int8(-128)), Scalar("I8", "", "-128")});
    c.push_back({"U8", Num(kTDU8), BytesOf(uInt8(200)), Scalar("U8", "", "200")});
    c.push_back({"I16", Num(kTDI16), BytesOf(int16(-32768)), Scalar("I16", "", "-32768")});
    c.push_back({"U16", Num(kTDU16), BytesOf(uInt16(65535)), Scalar("U16", "", "65535")});
    c.push_back({"U32", Num(kTDU32), BytesOf(uInt32(4294967295u)), Scalar("U32", "", "4294967295")});
    c.push_back({"DBL small", Num(kTDDBL), BytesOf(0.05), Scalar("DBL", "", "5.00000E-2")});
    c.push_back({"DBL 0.1", Num(kTDDBL), BytesOf(0.1), Scalar("DBL", "", "0.10000")});
    c.push_back({"DBL -0.1", Num(kTDDBL), BytesOf(-0.1), Scalar("DBL", "", "-0.10000")});
    c.push_back({"DBL 0", Num(kTDDBL), BytesOf(0.0), Scalar("DBL", "", "0.00000")});
    c.push_back({"DBL 1e300", Num(kTDDBL), BytesOf(1e300), Scalar("DBL", "", "1.00000E+300")});
    c.push_back({"DBL inf", Num(kTDDBL), BytesOf(inf), Scalar("DBL", "", "Inf")});
    c.push_back({"DBL -inf", Num(kTDDBL), BytesOf(-inf), Scalar("DBL", "", "-Inf")});
    c.push_back({"DBL nan", Num(kTDDBL), BytesOf(nan), Scalar("DBL", "", "NaN")});
    c.push_back({"SGL", Num(kTDSGL), BytesOf(0.3f), Scalar("SGL", "", "0.30000")});
    c.push_back({"EXT", Num(kTDEXT), BytesOf(Parse<Ext>("-12.5", kTDEXT)), Scalar("EXT", "", "-12.50000")});
    // 1e-4000 fits the extended format but lies below the smallest double, and the expected text
    // is a plain zero.
    c.push_back({"EXT below DBL", Num(kTDEXT), BytesOf(Parse<Ext>("1e-4000", kTDEXT)), Scalar("EXT", "", "0.00000")});
    // With two plain parts, the minus sign of the second serves as the separator. In the following
    // rows one or both parts need an exponent, and then a "+" comes before the second part
    // whatever its sign, which gives "+-1.00000E-2".
    c.push_back({"CDB", Num(kTDCDB), BytesOf(Cdb{1.5, -2.25}), Scalar("CDB", "", "1.50000 -2.25000 i")});
    c.push_back({"CDB small", Num(kTDCDB), BytesOf(Cdb{0.01, 0.02}), Scalar("CDB", "", "1.00000E-2 +2.00000E-2 i")});
    c.push_back({"CDB mixed", Num(kTDCDB), BytesOf(Cdb{1.5, -0.01}), Scalar("CDB", "", "1.50000 +-1.00000E-2 i")});
    c.push_back({"CSG mixed", Num(kTDCSG), BytesOf(std::array<float, 2>{0.05f, 2.0f}),
                 Scalar("CSG", "", "5.00000E-2 +2.00000 i")});
    c.push_back({"Unit DBL", Desc(kTDDBL + 0x10, {0, 0}), BytesOf(2.0), Scalar("DBL", "", "2.00000")});
    c.push_back({"Boolean", Named(Num(kTDBoolean), "b"), BytesOf(uInt8(1)), Scalar("Boolean", "b", "1")});
    // The byte is written as a number and not reduced to 0 or 1, so a 2 survives.
    c.push_back({"Boolean 2", Num(kTDBoolean), BytesOf(uInt8(2)), Scalar("Boolean", "", "2")});
    // Only the angle brackets and the ampersand are replaced; the quote stays as it is.
    c.push_back(
        {"Escaped name", Named(Num(kTDI32), "a<b>&\"c"), BytesOf(int32(1)), Scalar("I32", "a&lt;b&gt;&amp;\"c", "1")});
    c.push_back(
        {"Enum", Named(EnumOf(kTDEnumU16, {"x<y", "z"}), "e"), BytesOf(uInt16(1)),
         Lines({"<EW>", "<Name>e</Name>", "<Choice>x&lt;y</Choice>", "<Choice>z</Choice>", "<Val>1</Val>", "</EW>"})});
    // The writer does not check an enumeration's value against its items: 7 is written although
    // there is one item. The reader, by contrast, pins such values, as a later test shows.
    c.push_back({"EB", EnumOf(kTDEnumU8, {"a"}), BytesOf(uInt8(7)),
                 Lines({"<EB>", "<Name></Name>", "<Choice>a</Choice>", "<Val>7</Val>", "</EB>"})});
    c.push_back(
        {"Refnum TCP", Named(Refnum(kRefTCP), "r"), BytesOf(uInt32(0x1234)),
         Lines({"<Refnum>", "<Name>r</Name>", "<RefKind>TCP</RefKind>", "<Val>0x00001234</Val>", "</Refnum>"})});
    c.push_back({"Refnum Application", QXObjectRefnum(1), BytesOf(uInt32(0xABCDEF01)),
                 Lines({"<Refnum>", "<Name></Name>", "<RefKind>QX Object</RefKind>", "<RefType>Application</RefType>",
                        "<Val>0xabcdef01</Val>", "</Refnum>"})});
    c.push_back({"Refnum generic", GenericRefnum("My<Class>"), BytesOf(uInt32(1)),
                 Lines({"<Refnum>", "<Name></Name>", "<RefKind>Generic</RefKind>", "<RefType>My&lt;Class&gt;</RefType>",
                        "<Val>0x00000001</Val>", "</Refnum>"})});
    // A 64-bit integer has no element of its own here. It is written as Default with a name and no
    // Val, so the 5 is lost, and the error table shows that the reader rejects this element.
    c.push_back({"I64 Default", Named(Num(kTDI64), "big"), BytesOf(int64(5)),
                 Lines({"<Default>", "<Name>big</Name>", "</Default>"})});
    c.push_back({"Empty variant", Named(Num(kTDVariant), "v"), BytesOf(uInt32(0)),
                 Lines({"<QxVariant>", "<Name>v</Name>", "</QxVariant>"})});
    // A wrapper's own name replaces the name of the type inside it. An unnamed wrapper therefore
    // writes an empty name, and "inner" never appears.
    c.push_back({"Wrapper", Wrapped("T", Named(Num(kTDU8), "inner")), BytesOf(uInt8(3)), Scalar("U8", "", "3")});
    c.push_back({"Named wrapper", Named(Wrapped("T", Named(Num(kTDU8), "inner")), "outer"), BytesOf(uInt8(3)),
                 Scalar("U8", "outer", "3")});
    // The fields are packed: FE FF is the 16-bit -2 with its low byte first, and the Boolean
    // follows at offset 2 without padding.
    c.push_back({"Cluster", Named(Cluster({Named(Num(kTDI16), "a"), Named(Num(kTDBoolean), "b")}), "c"),
                 std::vector<uChar>{0xFE, 0xFF, 1},
                 Lines({"<Cluster>", "<Name>c</Name>", "<NumElts>2</NumElts>"}) + Scalar("I16", "a", "-2") +
                     Scalar("Boolean", "b", "1") + Lines({"</Cluster>"})});
    // The four 32-bit parts appear in memory order as unnamed I32 elements, inside an unnamed
    // Cluster that sits in the Timestamp element.
    AbsTime t{1, 2, 3, -4};
    c.push_back({"Timestamp", Named(Timestamp(), "t"), BytesOf(t),
                 Lines({"<Timestamp>", "<Name>t</Name>", "<Cluster>", "<Name></Name>", "<NumElts>4</NumElts>"}) +
                     Scalar("I32", "", "1") + Scalar("I32", "", "2") + Scalar("I32", "", "3") +
                     Scalar("I32", "", "-4") + Lines({"</Cluster>", "</Timestamp>"})});
    return c;
}

TEST(XmlWriterGolden, EachValueKindWritesItsElement) {
    for (const GoldenCase& g : GoldenCases()) {
        SCOPED_TRACE(g.what);
        // The descriptor is validated first, so a mistake in the builders above shows up as such
        // and not as a puzzling difference in the text.
        ASSERT_EQ(TDValidate(g.td.data(), int32(g.td.size())), kMgErrNone);
        std::vector<uChar> data = g.data;
        // The value is brought to its type's size with zero bytes, and four spare bytes are left
        // behind it.
        data.resize(size_t(DataSize(T(g.td))) + 4);
        EXPECT_EQ(Write(T(g.td), data.data()), g.text);
    }
}

TEST(XmlWriterGolden, StringsPathsAndArrays) {
    // Strings: escaped, raw (0x33) and DAQ channels; a null handle is empty.
    {
        Val v(Named(Str(), "s&t"));
        // The control character and the byte above 127 are expected unchanged: escaping touches
        // only the three markup characters.
        St(v.data(), NewStr("a<b>&\"c\x01\xE9"));
        EXPECT_EQ(Write(T(v.td), v.data()), Scalar("String", "s&amp;t", "a&lt;b&gt;&amp;\"c\x01\xE9"));
        // The raw kind is written without escaping, so its text can hold markup. "&amp;" stays as
        // it is and does not become "&amp;amp;".
        Val raw(StrKind(kTDStringKind));
        St(raw.data(), NewStr("<x/>&amp;"));
        EXPECT_EQ(Write(T(raw.td), raw.data()), Scalar("String", "", "<x/>&amp;"));
        Val chan(Desc(kTDChannelTag, {0xFF, 0xFF, 0xFF, 0xFF, 0, 0}));
        St(chan.data(), NewStr("Dev1/<ai0>"));
        EXPECT_EQ(Write(T(chan.td), chan.data()), Scalar("DAQChannel", "", "Dev1/&lt;ai0&gt;"));
        Val empty(Str());
        EXPECT_EQ(Write(T(empty.td), empty.data()), Scalar("String", "", ""));
    }
    // Paths: the platform text, escaped.
    {
        Val p(Num(kTDPath));
        Path path = nullptr;
        const std::string text = "C:\\a&b\\file";
        ASSERT_EQ(FTextToPath(reinterpret_cast<const uChar*>(text.data()), int32(text.size()), &path), kMgErrNone);
        St(p.data(), reinterpret_cast<UHandle>(path));
        EXPECT_EQ(Write(T(p.td), p.data()), Scalar("Path", "", "C:\\a&amp;b\\file"));
        Val notAPath(Num(kTDPath));
        St(notAPath.data(), reinterpret_cast<UHandle>(FNotAPath(nullptr)));
        // Not-a-path has no platform text: an empty value line.
        EXPECT_EQ(Write(T(notAPath.td), notAPath.data()), Scalar("Path", "", ""));
    }
    // An empty 2-D array: two zero dimensions and one template element.
    {
        Val a(Named(Array(Named(Num(kTDDBL), "d"), 2), "a"));
        const std::string emptyForm =
            Lines({"<Array>", "<Name>a</Name>", "<Dimsize>0</Dimsize>", "<Dimsize>0</Dimsize>"}) +
            Scalar("DBL", "d", "") + Lines({"</Array>"});
        EXPECT_EQ(Write(T(a.td), a.data()), emptyForm);
        // A 3 x 0 array has a handle and a non-zero first dimension, yet its text is the same as
        // for a null handle. The 3 cannot be recovered from the text, so XmlEqual ignores the
        // dimensions of arrays without elements.
        St(a.data(), NewArray2D(3, 0, {}));
        EXPECT_EQ(Write(T(a.td), a.data()), emptyForm);
    }
    // A 2 x 3 array: dimensions outermost first, elements row by row.
    {
        Val a(Array(Num(kTDI16), 2));
        std::vector<uChar> bytes;
        for (int16 i = 0; i < 6; ++i) {
            // Each value is below 256, so its low byte holds it all and the high byte is zero. The
            // elements run 0, 10, 20 for the first row and 30, 40, 50 for the second.
            bytes.push_back(uChar(i * 10));
            bytes.push_back(0);
        }
        St(a.data(), NewArray2D(2, 3, bytes));
        std::string want = Lines({"<Array>", "<Name></Name>", "<Dimsize>2</Dimsize>", "<Dimsize>3</Dimsize>"});
        for (int i = 0; i < 6; ++i)
            want += Scalar("I16", "", std::to_string(i * 10));
        want += Lines({"</Array>"});
        EXPECT_EQ(Write(T(a.td), a.data()), want);
    }
}

TEST(XmlWriterGolden, VariantContentsAreOneNestedElement) {
    QxVariant* v = NewQxVariant();
    ASSERT_NE(v, nullptr);
    const Bytes inner = Named(Num(kTDI32), "n");
    const int32 x = 42;
    ASSERT_EQ(v->SetContents(&x, T(inner), false), kMgErrNone);
    Val var(Num(kTDVariant));
    // A variant value is the pointer itself, so the pointer's bytes are copied into the storage.
    // The inner value keeps its own name "n", while the variant's name stays empty.
    std::memcpy(var.data(), &v, sizeof v);
    EXPECT_EQ(Write(T(var.td), var.data()),
              Lines({"<QxVariant>", "<Name></Name>"}) + Scalar("I32", "n", "42") + Lines({"</QxVariant>"}));
}

TEST(XmlWriter, WithoutDataTheTemplateIsWrittenAndTheResultIsOne) {
    const Bytes td = Cluster({Num(kTDI32), Str(), EnumOf(kTDEnumU8, {"a"})});
    const std::string want =
        Lines({"<Cluster>", "<Name></Name>", "<NumElts>3</NumElts>"}) + Scalar("I32", "", "") +
        Scalar("String", "", "") +
        Lines({"<EB>", "<Name></Name>", "<Choice>a</Choice>", "<Val></Val>", "</EB>", "</Cluster>"});
    // With no buffer the writer only counts, so a size can be found before anything is allocated.
    // With null data it writes each element with an empty Val, and no dimensions or handles are
    // needed.
    XMLDataWriter w(nullptr, 0);
    EXPECT_EQ(w.WriteData(T(td), nullptr), int32(want.size()));
    EXPECT_EQ(XMLFlatSize(T(td), nullptr), int32(want.size()));
    LStrHandle h = nullptr;
    // Null data is an argument error for the flattener, unlike for the writer and the size
    // calculation. The caller still receives a handle with count 0 and must dispose of it.
    EXPECT_EQ(FlattenToXMLLStr(&h, T(td), nullptr, 0), kMgErrArg);
    ASSERT_NE(h, nullptr);
    EXPECT_EQ((*h)->cnt, 0);
    DSDisposeHandle(reinterpret_cast<UHandle>(h));
    // With no destination at all the call succeeds and leaves nothing to release.
    EXPECT_EQ(FlattenToXMLLStr(nullptr, T(td), nullptr, 0), kMgErrNone);
}

TEST(XmlWriter, AFullBufferStopsTheWriterWithError74) {
    const Bytes td = Named(Num(kTDI32), "x");
    const int32 v = 7;
    const std::string want = Scalar("I32", "x", "7");
    std::vector<char> buf(want.size());
    // The limit is one byte short of the text, so everything fits except the last character. The
    // failure is read from GetError, not from the result of WriteData.
    XMLDataWriter w(buf.data(), int32(want.size()) - 1);
    w.WriteData(T(td), &v);
    EXPECT_EQ(w.GetError(), kMgErrCorrupt);
    EXPECT_LT(w.Written(), int32(want.size()));
    // Slots that do not build elements.
    XMLDataWriter c(nullptr, 0);
    // One byte for "a", four for "&lt;", five for "&amp;" and four for "&gt;" make 14.
    EXPECT_EQ(c.WriteEscaped("a<&>", 4), 14);
    // The literal holds the five characters of the tag, a backslash and an "n", and the count
    // grows by 7.
    c.WriteText("<Val>\\n");
    EXPECT_EQ(c.Written(), 14 + 7);
}

// ---- Generated descriptors and values -----------------------------------------------------

// Text with each of the three special characters, a quote and a blank.
std::string GenText(std::mt19937& rng, const char* alphabet) {
    std::string s;
    const size_t n = std::strlen(alphabet);
    // The length is drawn once, before the loop, and ranges from 0 to 8, so empty names and
    // strings occur too.
    for (int i = 0, len = int(rng() % 9); i < len; ++i)
        s += alphabet[rng() % n];
    return s;
}
const char kEscAlphabet[] = "ab <>&\"';x";
// The raw kind is written unescaped, so its alphabet leaves out the angle brackets and the
// ampersand. A "<" there would enter the document as markup and break the round trip and the
// xmllint check.
const char kRawAlphabet[] = "ab \"'x;";

Bytes GenScalar(std::mt19937& rng) {
    // I64 is left out because the reader has no rule for it and every round trip would fail.
    // Variants are left out too, since they are not read back. The case order is part of the fixed
    // seeds' meaning: moving or adding a case changes all generated values.
    switch (rng() % 22) {
    case 0:
        return Num(kTDI8);
    case 1:
        return Num(kTDI16);
    case 2:
        return Num(kTDI32);
    case 3:
        return Num(kTDU8);
    case 4:
        return Num(kTDU16);
    case 5:
        return Num(kTDU32);
    case 6:
        return Num(kTDSGL);
    case 7:
        return Num(kTDDBL);
    case 8:
        return Num(kTDEXT);
    case 9:
        return Num(kTDCSG);
    case 10:
        return Num(kTDCDB);
    case 11:
        return Num(kTDCXT);
    case 12:
        return Num(kTDBoolean);
    case 13:
    case 14:
        return Str();
    case 15:
        return StrKind(kTDStringKind);
    case 16:
        return Desc(kTDChannelTag, {0xFF, 0xFF, 0xFF, 0xFF, 0, 0});
    case 17:
        return Num(kTDPath);
    case 18: {
        // The "i" and index prefix keeps the one to four items distinct and never empty, whatever
        // random text follows. The result then picks one of three consecutive enumeration codes.
        std::vector<std::string> items;
        for (int i = 0, n = 1 + int(rng() % 4); i < n; ++i)
            items.push_back("i" + std::to_string(i) + GenText(rng, kEscAlphabet));
        return EnumOf(uInt8(kTDEnumU8 + rng() % 3), items);
    }
    case 19:
        return Timestamp();
    case 20:
        return Refnum(kRefTCP);
    default:
        return Desc(kTDDBL + 0x10, {0, 0});
    }
}

// Half of the picks give a scalar, three in ten a cluster of one to four elements, and two in ten
// an array. From depth 3 on a scalar is forced, which ends the recursion.
Bytes GenTD(std::mt19937& rng, int depth) {
    const int pick = int(rng() % 10);
    Bytes td;
    if (depth >= 3 || pick < 5) {
        td = GenScalar(rng);
    } else if (pick < 8) {
        std::vector<Bytes> elts;
        for (int i = 0, n = 1 + int(rng() % 4); i < n; ++i)
            elts.push_back(GenTD(rng, depth + 1));
        td = Cluster(elts);
    } else {
        Bytes elt = GenTD(rng, depth + 1);
        // An array may not directly hold another array, so such an element is put into a cluster
        // first. The test looks through wrappers, because a wrapped array counts as one too.
        if (TDCode(TDSkipWrapper(T(elt))) == kTDArray) elt = Cluster({elt});
        // One or two dimensions at most; GenFill has room for just two.
        td = Array(elt, 1 + int(rng() % 2));
    }
    // The name is added before the wrapper, so some wrappers enclose a named type. This exercises
    // the rule that the inner name is dropped.
    if (rng() % 3 == 0) td = Named(td, GenText(rng, kEscAlphabet));
    if (rng() % 8 == 0) td = Wrapped("W", td);
    return td;
}

// The writer keeps five decimals, so each entry must survive that exactly or the copy would
// differ. 3.14159 just fits, and 0.0125 does so as 1.25000E-2.
const char* const kDecimals[] = {"0", "1.5", "-2.25", "0.0125", "-0.05", "12345.5", "1e-5", "3.14159", "-1e10"};

// The value must be a valid default on entry, since old handles are released before new ones are
// stored. Each kind is filled only with contents that the text can carry back, so a difference
// after reading points to the writer or the reader.
void GenFill(const TD* td, uChar* p, std::mt19937& rng) {
    td = TDSkipWrapper(td);
    const int32 code = TDCode(td);
    auto decimal = [&](int32 type, uChar* out) {
        const char* d = kDecimals[rng() % (sizeof kDecimals / sizeof kDecimals[0])];
        uChar v[20] = {};
        // A failed assertion here leaves only the lambda; GenFill goes on, with the test marked as
        // failed.
        ASSERT_TRUE(TextToNumCore(reinterpret_cast<const uChar*>(d), int32(std::strlen(d)), type, v, -5, '.'));
        std::memcpy(out, v, type == kTDSGL ? 4 : type == kTDDBL ? 8 : 10);
    };
    switch (code) {
    case kTDSGL:
    case kTDDBL:
    case kTDEXT:
    case kTDDBL + 0x10:
        // The mask removes the 0x10 of the unit variant, so both DBL forms are converted as plain
        // DBL.
        return decimal(code & 0x0F, p);
    case kTDCSG:
    case kTDCDB:
    case kTDCXT: {
        // Each complex code lies three above the code of its parts, so the subtraction turns CDB
        // into DBL. The imaginary part follows directly, at offset 4, 8 or 10.
        const int32 part = code - 3;
        const int32 size = part == kTDSGL ? 4 : part == kTDDBL ? 8 : 10;
        decimal(part, p);
        return decimal(part, p + size);
    }
    case kTDBoolean:
        p[0] = uChar(rng() % 2);
        return;
    case kTDString:
    case kTDChannelTag:
    case kTDStringKind: {
        if (UHandle h = Ld(p)) DSDisposeHandle(h);
        St(p, NewStr(GenText(rng, code == kTDStringKind ? kRawAlphabet : kEscAlphabet)));
        return;
    }
    case kTDPath: {
        static const char* const kPaths[] = {"C:\\dir\\file", "rel\\x", "C:\\a&b\\c d", ""};
        const char* t = kPaths[rng() % 4];
        Path path = reinterpret_cast<Path>(Ld(p));
        // The path is passed by address and stored again afterwards, because the call may give
        // back a different one.
        FTextToPath(reinterpret_cast<const uChar*>(t), int32(std::strlen(t)), &path);
        St(p, reinterpret_cast<UHandle>(path));
        return;
    }
    case kTDEnumU8:
    case kTDEnumU16:
    case kTDEnumU32: {
        // The item count sits at offset 4 of the descriptor, and the value stays below it. A
        // larger one would be written as it is but pinned on reading, and the comparison would
        // fail. The copy takes the low bytes of v, which relies on little-endian order.
        const uInt32 v = uInt32(rng() % uInt32(TDGetI16(TDBytes(td) + 4)));
        std::memcpy(p, &v, size_t(DataSize(td)));
        return;
    }
    case kTDArray: {
        const TD* e = TDArrayElt(td);
        const int32 nd = TDArrayDims(td);
        const int32 esz = DataSize(e);
        // The old elements are released with the array, and the field is cleared at once, so the
        // early return below leaves a valid empty array.
        if (UHandle old = Ld(p)) {
            DeflateValue(td, p);
            St(p, nullptr);
            (void)old;
        }
        if (rng() % 5 == 0) return; // the empty array as a null handle
        int32 dims[2] = {0, 0};
        int32 n = 1;
        for (int32 i = 0; i < nd; ++i) {
            // Each dimension is 0 to 3, so arrays with a handle but no elements occur as well,
            // next to the null ones. A 3 x 2 array of DBL takes 8 + 6 * 8 = 56 bytes.
            dims[i] = int32(rng() % 4);
            n *= dims[i];
        }
        UHandle h = DSNewHClr(4 * nd + n * esz);
        for (int32 i = 0; i < nd; ++i)
            PutI32(*h + 4 * i, dims[i]);
        St(p, h);
        for (int32 i = 0; i < n; ++i) {
            // Each element is given its default before it is filled, because GenFill expects a
            // valid value whose old handles it may release.
            InflateDefData(e, *h + 4 * nd + i * esz);
            GenFill(e, *h + 4 * nd + i * esz, rng);
        }
        return;
    }
    case kTDCluster: {
        const TD* e = TDClusterFirstElt(td);
        uChar* q = p;
        for (int32 i = 0; i < TDEltCount(td); ++i, e = TDNextElt(e)) {
            q = static_cast<uChar*>(TDAlignedPtr(e, q));
            GenFill(e, q, rng);
            q += DataSize(e);
        }
        return;
    }
    case kTDVariant:
        return; // variants are not read back: left empty
    case kTDMeasure:
        return GenFill(TDEffective(td), p, rng);
    default:
        // Integers, refnums and the like take any bit pattern, since their text form carries each
        // bit.
        for (int32 i = 0; i < DataSize(td); ++i)
            p[i] = uChar(rng());
    }
}

// Equality of two values as the form carries them: strings of every kind by
// text (null is empty), paths by their flattened image, arrays without
// elements equal whatever their dimensions.
bool XmlEqual(const TD* td, const uChar* a, const uChar* b) {
    // Wrappers are skipped, so the comparison depends on the underlying type only. Clusters and
    // arrays recurse here and not in ModelEqual, so the looser rules for strings and empty arrays
    // also hold deep inside a value.
    td = TDSkipWrapper(td);
    switch (TDCode(td)) {
    case kTDStringKind:
    case kTDChannelTag:
        return Text(Ld(a)) == Text(Ld(b));
    case kTDCluster: {
        const TD* e = TDClusterFirstElt(td);
        int32 off = 0;
        for (int32 i = 0; i < TDEltCount(td); ++i, e = TDNextElt(e)) {
            if (!XmlEqual(e, a + off, b + off)) return false;
            off += DataSize(e);
        }
        return true;
    }
    case kTDArray: {
        const int32 nd = TDArrayDims(td);
        UHandle ha = Ld(a), hb = Ld(b);
        auto count = [&](UHandle h) {
            // A null handle counts as 0 elements, the same as a 3 x 0 array.
            int64 n = h ? 1 : 0;
            for (int32 i = 0; h && i < nd; ++i)
                n *= I32At(*h + 4 * i);
            return n;
        };
        const int64 n = count(ha);
        if (n != count(hb)) return false;
        // This return must come before the handles are followed, because either may be null when
        // there are no elements.
        if (n == 0) return true;
        // Equal counts are not enough: 2 x 3 and 3 x 2 both hold 6 elements but are different
        // values.
        for (int32 i = 0; i < nd; ++i)
            if (I32At(*ha + 4 * i) != I32At(*hb + 4 * i)) return false;
        const TD* e = TDArrayElt(td);
        const int32 esz = DataSize(e);
        for (int64 i = 0; i < n; ++i)
            if (!XmlEqual(e, *ha + 4 * nd + i * esz, *hb + 4 * nd + i * esz)) return false;
        return true;
    }
    default:
        return ModelEqual(td, a, b);
    }
}

// ---- An independent parser ----------------------------------------------------------------

// Every text written for printable values is well-formed XML as libxml2
// sees it (xmllint --noout, run as a program; skipped where it is missing).
TEST(XmlWellFormed, WriterOutputPassesXmllint) {
    const char* const kXmllint = "/usr/bin/xmllint";
    if (access(kXmllint, X_OK) != 0) GTEST_SKIP() << "xmllint is not installed";
    // A writable array is needed, since mkdtemp replaces the six X characters in place.
    char dir[] = "/tmp/qxxmlXXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    std::vector<std::string> files;
    auto save = [&](const std::string& text) {
        const std::string name = std::string(dir) + "/d" + std::to_string(files.size()) + ".xml";
        // The stream is a temporary, so the file is flushed and closed at the end of the
        // statement, before xmllint runs. Binary mode keeps the CR LF line ends as written.
        std::ofstream(name, std::ios::binary) << text;
        files.push_back(name);
    };
    for (const GoldenCase& g : GoldenCases()) {
        std::vector<uChar> data = g.data;
        data.resize(size_t(DataSize(T(g.td))) + 4);
        save(Write(T(g.td), data.data()));
    }
    // Strings and names that try to open elements or entities.
    Val s(Named(
        Cluster({Named(Str(), "<Val>x</Val>"), Named(Desc(kTDChannelTag, {0xFF, 0xFF, 0xFF, 0xFF, 0, 0}), "&lt;")}),
        "]]>&"));
    St(s.data(), NewStr("</String><Evil>&amp;&#x41;<!--"));
    // The second string's handle lies 4 bytes in, right after the first. The texts would end the
    // element, start a comment or open a CDATA section if they were not escaped.
    St(s.data() + 4, NewStr("<![CDATA[ x ]]>\""));
    save(Write(T(s.td), s.data()));
    std::mt19937 rng(11);
    for (int i = 0; i < 40; ++i) {
        Val v(GenTD(rng, 0));
        InflateDefData(T(v.td), v.data());
        GenFill(T(v.td), v.data(), rng);
        save(Write(T(v.td), v.data()));
    }
    // One run checks every file, and error output is joined to the normal output, so the report
    // names the documents that failed.
    std::string cmd = std::string(kXmllint) + " --noout";
    for (const std::string& f : files)
        cmd += " " + f;
    cmd += " 2>&1";
    FILE* out = popen(cmd.c_str(), "r");
    ASSERT_NE(out, nullptr);
    std::string report;
    char line[512];
    // The output is read to its end before pclose waits, so the child cannot block on a full pipe.
    while (fgets(line, sizeof line, out))
        report += line;
    const int status = pclose(out);
    // The files go before the result is checked, so they are removed even when xmllint reports an
    // error. The directory can be removed only once it is empty.
    for (const std::string& f : files)
        std::remove(f.c_str());
    rmdir(dir);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << report;
}

} // namespace

namespace {

// ---- Round trips ----------------------------------------------------------------------------

// Generated descriptors and values (fixed seed) are written and read back
// into a fresh value of the same type; the text of the copy is the same.
TEST(XmlRoundTrip, GeneratedValuesReadBackEqual) {
    std::mt19937 rng(20261212);
    for (int i = 0; i < 300; ++i) {
        Val v(GenTD(rng, 0));
        // The trace shows the descriptor in hex, which is enough to rebuild a failing type without
        // replaying the whole random sequence.
        SCOPED_TRACE(Hex(v.td));
        InflateDefData(T(v.td), v.data());
        GenFill(T(v.td), v.data(), rng);
        const std::string text = Write(T(v.td), v.data());
        Val copy(v.td);
        InflateDefData(T(copy.td), copy.data());
        ASSERT_EQ(Read(text, T(copy.td), copy.data()), kMgErrNone) << text;
        EXPECT_TRUE(XmlEqual(T(v.td), v.data(), copy.data())) << text;
        // Writing the copy again covers what XmlEqual lets pass or compares in another way: the
        // two texts must match byte for byte.
        EXPECT_EQ(Write(T(copy.td), copy.data()), text);
    }
}

// Every measurement-data flavour with a tag the reader knows: its default
// value, and the same with a timestamp, samples and an error text, written
// and read back (their attribute variants are skipped and stay empty).
TEST(XmlRoundTrip, MeasurementDataOfEveryFlavour) {
    for (int16 flavor = 2; flavor <= 18; ++flavor) {
        const MeasureDataType* mdt = MDTForFlavor(flavor);
        // Flavour numbers without a table entry are passed over, so gaps in the range are allowed.
        if (!mdt) continue;
        SCOPED_TRACE(mdt->tagName);
        const TD* td = mdt->valueTD;
        const int32 size = DataSize(td);
        std::vector<uChar> v(size_t(size) + 4, 0), copy(size_t(size) + 4, 0);
        ASSERT_EQ(InflateDefData(td, v.data()), kMgErrNone);
        // Each flavour seeds its own generator, so its value does not depend on the flavours
        // before it.
        std::mt19937 rng{uInt32(flavor)};
        GenFill(td, v.data(), rng);
        const std::string text = Write(td, v.data());
        // The compared length is the tag name plus its two brackets, so the text must open with
        // exactly this element.
        EXPECT_EQ(text.compare(0, std::strlen(mdt->tagName) + 2, std::string("<") + mdt->tagName + ">"), 0);
        ASSERT_EQ(InflateDefData(td, copy.data()), kMgErrNone);
        ASSERT_EQ(Read(text, td, copy.data()), kMgErrNone) << text;
        EXPECT_TRUE(XmlEqual(td, v.data(), copy.data())) << text;
        EXPECT_EQ(Write(td, copy.data()), text);
        // The values live in plain vectors, which know nothing of handles, so the handles inside
        // must be released by hand.
        DeflateData(td, v.data(), v.data() + size);
        DeflateData(td, copy.data(), copy.data() + size);
    }
}

TEST(XmlRoundTrip, SpecialCharactersInNamesAndStrings) {
    Val v(Named(Cluster({Named(Str(), "<a&b>"), Named(EnumOf(kTDEnumU8, {"<", "&amp;", ">"}), "e&")}), "c<>"));
    St(v.data(), NewStr("</Val><I32>&lt;&&amp;lt;"));
    // The enumeration follows the 4-byte string handle. Value 1 selects "&amp;", an item that
    // looks like an entity and must come back as those same five characters.
    v.data()[4] = 1;
    const std::string text = Write(T(v.td), v.data());
    EXPECT_EQ(text.find("<I32>"), std::string::npos);
    Val copy(v.td);
    ASSERT_EQ(Read(text, T(copy.td), copy.data()), kMgErrNone) << text;
    EXPECT_EQ(Text(Ld(copy.data())), "</Val><I32>&lt;&&amp;lt;");
    EXPECT_EQ(copy.data()[4], 1);
}

// ---- Reading: accepted forms ----------------------------------------------------------------

TEST(XmlReader, ToleratesTextBetweenElementsAttributesAndEmptyForms) {
    const Bytes td = Cluster({Num(kTDI32), Str()});
    Val v(td);
    // The document differs from the writer's form in many ways at once: stray text, an attribute,
    // self-closing names, a blank before the 7 and an unfinished tag at the end. The name "n"
    // matches nothing in the descriptor and is accepted.
    const std::string text = "junk <Cluster a=\"1\">\n\t<Name/>  <NumElts>2</NumElts>x<I32><Name>n</Name><Val> 7</Val>"
                             "</I32><String><Name/><Val/></String>\n</Cluster> trailing <garbage";
    ASSERT_EQ(Read(text, T(td), v.data()), kMgErrNone);
    EXPECT_EQ(I32At(v.data()), 7);
    ASSERT_NE(Ld(v.data() + 4), nullptr);
    EXPECT_EQ(I32At(*Ld(v.data() + 4)), 0); // an empty content is a handle of count 0
}

TEST(XmlReader, ConversionsFollowTheDescriptor) {
    // A U8 element read for an I8 descriptor converts as I8.
    Val i8(Num(kTDI8));
    // The U8 tag passes for an I8 descriptor of the same width, whereas the error table refuses
    // I16 for I32.
    ASSERT_EQ(Read(Scalar("U8", "", "-3"), T(i8.td), i8.data()), kMgErrNone);
    EXPECT_EQ(int8(i8.data()[0]), -3);
    // Booleans keep any byte value.
    Val b(Num(kTDBoolean));
    ASSERT_EQ(Read(Scalar("Boolean", "", "2"), T(b.td), b.data()), kMgErrNone);
    EXPECT_EQ(b.data()[0], 2);
    // Enumerations: the value is pinned to the items.
    const Bytes en = EnumOf(kTDEnumU16, {"a", "b", "c"});
    Val e(en);
    const std::string choices =
        Lines({"<EW>", "<Name></Name>", "<Choice>a</Choice>", "<Choice>b</Choice>", "<Choice>c</Choice>"});
    ASSERT_EQ(Read(choices + Lines({"<Val>-3</Val>", "</EW>"}), T(en), e.data()), kMgErrNone);
    EXPECT_EQ(TDGetU16(e.data()), 0);
    ASSERT_EQ(Read(choices + Lines({"<Val>99</Val>", "</EW>"}), T(en), e.data()), kMgErrNone);
    // With three items the highest index is 2, so 99 becomes 2, just as -3 became 0 above.
    EXPECT_EQ(TDGetU16(e.data()), 2);
    // Complex values in both of the writer's forms, a plus before a minus included.
    Val c(Num(kTDCDB));
    ASSERT_EQ(Read(Scalar("CDB", "", "1.50000 +-1.00000E-2 i"), T(c.td), c.data()), kMgErrNone);
    double parts[2];
    std::memcpy(parts, c.data(), 16);
    EXPECT_EQ(parts[0], 1.5);
    EXPECT_EQ(parts[1], -0.01);
    // Entities: one pass, left to right; the raw kind keeps them.
    Val s(Str());
    // "&amp;" becomes "&" and the "lt;" behind it stays plain text; a second pass would wrongly
    // turn the two into "<". "&gt;" is replaced, while "&quot;" is not known to the reader and
    // stays.
    ASSERT_EQ(Read(Scalar("String", "", "&amp;lt;&gt;&quot;"), T(s.td), s.data()), kMgErrNone);
    EXPECT_EQ(Text(Ld(s.data())), "&lt;>&quot;");
    Val raw(StrKind(kTDStringKind));
    ASSERT_EQ(Read(Scalar("String", "", "&amp;lt;"), T(raw.td), raw.data()), kMgErrNone);
    EXPECT_EQ(Text(Ld(raw.data())), "&amp;lt;");
    // A refnum without RefKind is read without a kind check.
    Val r(Refnum(kRefUDP));
    ASSERT_EQ(Read(Lines({"<Refnum>", "<Name></Name>", "<Val>0x0000ff01</Val>", "</Refnum>"}), T(r.td), r.data()),
              kMgErrNone);
    EXPECT_EQ(uInt32(I32At(r.data())), 0xff01u);
    // Not-a-path.
    Val p(Num(kTDPath));
    ASSERT_EQ(Read(Scalar("Path", "", "&lt;Not A Path&gt;"), T(p.td), p.data()), kMgErrNone);
    // The result is a real path object that marks the absence of a path, so it fails the first
    // test and passes the second. The writer gives such a value an empty Val, so this text form is
    // accepted on reading only.
    EXPECT_FALSE(FIsAPath(reinterpret_cast<Path>(Ld(p.data()))));
    EXPECT_TRUE(FIsAPathOrNotAPath(reinterpret_cast<Path>(Ld(p.data()))));
}

TEST(XmlReader, ArraysReadRowByRowAndTheEmptyFormSkipsItsTemplate) {
    const Bytes td = Array(Num(kTDI16), 2);
    Val a(td);
    std::string text = Lines({"<Array>", "<Name></Name>", "<Dimsize>2</Dimsize>", "<Dimsize>3</Dimsize>"});
    for (int i = 0; i < 6; ++i)
        text += Scalar("I16", "", std::to_string(i));
    // The elements have to start at offset 8, after the two dimensions, and the last index runs
    // fastest: element 3 is the first of the second row.
    ASSERT_EQ(Read(text + "</Array>", T(td), a.data()), kMgErrNone);
    UHandle h = Ld(a.data());
    ASSERT_NE(h, nullptr);
    EXPECT_EQ(I32At(*h), 2);
    EXPECT_EQ(I32At(*h + 4), 3);
    for (int i = 0; i < 6; ++i)
        EXPECT_EQ(I16At(*h + 8 + 2 * i), i);
    // The writer's empty form, with a template that is itself an empty array.
    const Bytes nested = Array(Cluster({Array(Num(kTDDBL), 1)}), 1);
    Val n(nested);
    // The text holds two closing Array tags, and the inner one comes first. The skip must pair
    // them by nesting to find where the outer array ends.
    const std::string empty = Write(T(nested), n.data());
    ASSERT_EQ(Read(empty + Scalar("I32", "", "1"), T(nested), n.data()), kMgErrNone);
    // Dimensions 3 x 0: empty, and "</Array>" must follow at once.
    const std::string zero = Lines({"<Array>", "<Name></Name>", "<Dimsize>3</Dimsize>", "<Dimsize>0</Dimsize>"});
    // The writer turns 3 x 0 into 0 x 0 with a template, so this form never comes from it. With a
    // template the same dimensions fail, as the next check shows.
    ASSERT_EQ(Read(zero + "</Array>", T(td), a.data()), kMgErrNone);
    EXPECT_EQ(Read(zero + Scalar("I16", "", "") + "</Array>", T(td), a.data()), kMgErrXMLNoEndTag);
}

TEST(XmlReader, VariantsAreSkippedAndLeftUnchanged) {
    const Bytes td = Cluster({Num(kTDVariant), Num(kTDI32)});
    Val v(td);
    // Three variants are nested, so the reader must count openings and closings. The name
    // "QxVariant" is text without brackets and must not count as an opening. The 5 arrives only if
    // reading resumes right after the outermost closing tag.
    const std::string text = Lines({"<Cluster>", "<Name></Name>", "<NumElts>2</NumElts>", "<QxVariant>",
                                    "<Name>QxVariant</Name>", "<QxVariant>", "<Name></Name>", "<QxVariant>",
                                    "<Name></Name>", "</QxVariant>", "</QxVariant>", "</QxVariant>"}) +
                             Scalar("I32", "", "5") + "</Cluster>";
    ASSERT_EQ(Read(text, T(td), v.data()), kMgErrNone);
    EXPECT_EQ(Ld(v.data()), nullptr);
    EXPECT_EQ(I32At(v.data() + 4), 5);
}

TEST(XmlReader, OldWaveformIsConvertedToTheCurrentLayout) {
    const MeasureDataType* old = MDTForFlavor(kMDTOldWaveform);
    const MeasureDataType* dbl = MDTForFlavor(kMDTDBLWaveform);
    ASSERT_NE(old, nullptr);
    ASSERT_NE(dbl, nullptr);
    // The old layout as the writer writes it, renamed "WDT", t0 = 100.5 s.
    std::vector<uChar> src(size_t(DataSize(old->valueTD)), 0);
    double t0 = 100.5, dt = 0.5;
    std::memcpy(src.data(), &t0, 8);
    std::memcpy(src.data() + 8, &dt, 8);
    std::string text = Write(old->valueTD, src.data());
    ASSERT_EQ(text.compare(0, 13, "<OldWaveform>"), 0) << text;
    // The lengths 13 and 14 are those of the old opening and closing tags. The closing tag is
    // searched from the end, which finds the one that belongs to the outer element.
    text.replace(0, 13, "<WDT>");
    text.replace(text.rfind("</OldWaveform>"), 14, "</WDT>");
    std::vector<uChar> dst(size_t(DataSize(dbl->valueTD)), 0);
    ASSERT_EQ(InflateDefData(dbl->valueTD, dst.data()), kMgErrNone);
    ASSERT_EQ(Read(text, dbl->valueTD, dst.data()), kMgErrNone) << text;
    AbsTime want;
    AbsTimeFromDouble(100.5, &want);
    // The start time changes its form, from a double in seconds to a 16-byte AbsTime. The step
    // therefore moves from offset 8 in the old layout to offset 16 in the new one.
    EXPECT_EQ(std::memcmp(dst.data(), &want, sizeof want), 0);
    double dtRead;
    std::memcpy(&dtRead, dst.data() + 16, 8);
    EXPECT_EQ(dtRead, 0.5);
    DeflateData(dbl->valueTD, dst.data(), dst.data() + dst.size());
    // An array of old waveforms, each converted in turn.
    const int32 kCount = 6;
    const int32 oldSize = DataSize(old->valueTD);
    // The block is a 4-byte count and the old records back to back. Only the start times are set;
    // zero serves for all other fields.
    UHandle oldArray = DSNewHClr(4 + kCount * oldSize);
    PutI32(*oldArray, kCount);
    for (int32 i = 0; i < kCount; ++i) {
        const double start = 1000.0 * (i + 1);
        std::memcpy(*oldArray + 4 + i * oldSize, &start, 8);
    }
    std::string many = Write(old->arrayTD, &oldArray);
    // Each replacement removes the match it found and the new tag cannot match again, so both
    // loops end.
    for (size_t at = many.find("<OldWaveform>"); at != std::string::npos; at = many.find("<OldWaveform>"))
        many.replace(at, 13, "<WDT>");
    for (size_t at = many.find("</OldWaveform>"); at != std::string::npos; at = many.find("</OldWaveform>"))
        many.replace(at, 14, "</WDT>");
    UHandle newArray = nullptr;
    ASSERT_EQ(Read(many, dbl->arrayTD, &newArray), kMgErrNone) << many;
    ASSERT_NE(newArray, nullptr);
    ASSERT_EQ(I32At(*newArray), kCount);
    const int32 newSize = DataSize(dbl->valueTD);
    for (int32 i = 0; i < kCount; ++i) {
        AbsTimeFromDouble(1000.0 * (i + 1), &want);
        EXPECT_EQ(std::memcmp(*newArray + 4 + i * newSize, &want, sizeof want), 0) << i;
    }
    // Damaged old waveforms: the conversion never reads or writes outside
    // the text (ASan), whatever it finds.
    std::mt19937 rng(5);
    // The results are ignored: damage may leave a readable document. The same handle is used for
    // all reads, so each one, failed or not, must leave a valid value for the next to replace.
    for (int i = 0; i < 300; ++i) {
        std::string bad = many;
        const size_t at = rng() % bad.size();
        if (rng() % 2)
            bad.erase(at, 1 + rng() % 60);
        else
            bad.insert(at, bad.substr(rng() % bad.size(), 1 + rng() % 60));
        Read(bad, dbl->arrayTD, &newArray);
    }
    // The range covers one 4-byte handle, since the value of an array is the handle and not the
    // block it points to.
    DeflateData(old->arrayTD, &oldArray, reinterpret_cast<uChar*>(&oldArray) + 4);
    DeflateData(dbl->arrayTD, &newArray, reinterpret_cast<uChar*>(&newArray) + 4);
}

TEST(XmlReader, NullDataChecksTheTextOnly) {
    const Bytes td = Cluster({Num(kTDI32), Str()});
    Val v(td);
    St(v.data() + 4, NewStr("x"));
    const std::string text = Write(T(td), v.data());
    EXPECT_EQ(Read(text, T(td), nullptr), kMgErrNone);
    // Cut in half, the text must give the same code with and without a destination, so a
    // check-only read can be relied on to predict a real one.
    EXPECT_EQ(Read(text.substr(0, text.size() / 2), T(td), nullptr),
              Read(text.substr(0, text.size() / 2), T(td), v.data()));
}

// ---- Reading: the error table ---------------------------------------------------------------

struct ErrorCase {
    const char* what;
    Bytes td;
    std::string text;
    MgErr err;
};

std::vector<ErrorCase> ErrorCases() {
    const std::string cl = Lines({"<Cluster>", "<Name></Name>"});
    // Some rows fix which check comes first. A missing RefType is a type mismatch, not a missing
    // element. 65536 x 65536 is 2 to the power 32, too large for a 32-bit count. A promised
    // 100,000,000 elements with none present must end at the first absent tag.
    return {
        {"empty text", Num(kTDI32), "", kMgErrXMLBadTypeTag},
        {"unknown element", Num(kTDI32), Scalar("Int", "", "1"), kMgErrXMLBadTypeTag},
        {"tab after the name", Num(kTDI32), "<I32\t>" + Lines({"<Name></Name>", "<Val>1</Val>", "</I32>"}),
         kMgErrXMLBadTypeTag},
        {"Default element", Num(kTDI64), Lines({"<Default>", "<Name></Name>", "</Default>"}), kMgErrXMLBadTypeTag},
        {"no closing tag", Num(kTDI32), Lines({"<I32>", "<Name></Name>", "<Val>1</Val>"}), kMgErrXMLNoEndTag},
        {"wrong Name close", Num(kTDI32), Lines({"<I32>", "<Name>x</Val>", "<Val>1</Val>", "</I32>"}),
         kMgErrXMLNoEndTag},
        {"Val closed late", Num(kTDI32), Lines({"<I32>", "<Name></Name>", "<Val>1", "</I32>", "</Val>"}),
         kMgErrXMLNoEndTag},
        {"cluster not closed", Cluster({Num(kTDU8)}),
         cl + Lines({"<NumElts>1</NumElts>"}) + Scalar("U8", "", "1") + "</Clusterx></Cluster>", kMgErrXMLNoEndTag},
        {"Name missing", Num(kTDI32), Lines({"<I32>", "<Nome></Nome>", "<Val>1</Val>", "</I32>"}),
         kMgErrXMLMissingElement},
        {"Val missing", Num(kTDI32), Lines({"<I32>", "<Name></Name>", "<Value>1</Value>", "</I32>"}),
         kMgErrXMLMissingElement},
        {"RefKind misnamed", Refnum(kRefTCP), Lines({"<Refnum>", "<Name></Name>", "<Kind>TCP</Kind>", "</Refnum>"}),
         kMgErrXMLMissingElement},
        {"DBL for I32", Num(kTDI32), Scalar("DBL", "", "1.00000"), kMgErrXMLTypeMismatch},
        {"I16 for I32", Num(kTDI32), Scalar("I16", "", "1"), kMgErrXMLTypeMismatch},
        {"other refnum kind", Refnum(kRefTCP),
         Lines({"<Refnum>", "<Name></Name>", "<RefKind>UDP</RefKind>", "<Val>0x00000001</Val>", "</Refnum>"}),
         kMgErrXMLTypeMismatch},
        {"RefType missing", QXObjectRefnum(2),
         Lines({"<Refnum>", "<Name></Name>", "<RefKind>QX Object</RefKind>", "<Val>0x00000001</Val>", "</Refnum>"}),
         kMgErrXMLTypeMismatch},
        {"enum item", EnumOf(kTDEnumU8, {"a", "b"}),
         Lines({"<EB>", "<Name></Name>", "<Choice>a</Choice>", "<Choice>B</Choice>", "<Val>0</Val>", "</EB>"}),
         kMgErrXMLEnumMismatch},
        {"not a number", Num(kTDI32), Scalar("I32", "", "abc"), kMgErrXMLBadValue},
        {"empty number", Num(kTDDBL), Lines({"<DBL>", "<Name></Name>", "<Val/>", "</DBL>"}), kMgErrXMLBadValue},
        {"NumElts differs", Cluster({Num(kTDU8)}),
         cl + Lines({"<NumElts>2</NumElts>"}) + Scalar("U8", "", "1") + "</Cluster>", kMgErrXMLBadValue},
        {"NumElts with a blank", Cluster({Num(kTDU8)}),
         cl + Lines({"<NumElts> 1</NumElts>"}) + Scalar("U8", "", "1") + "</Cluster>", kMgErrXMLBadValue},
        {"refnum without 0x", Refnum(kRefTCP), Lines({"<Refnum>", "<Name></Name>", "<Val>00000001</Val>", "</Refnum>"}),
         kMgErrXMLBadValue},
        {"signed Dimsize", Array(Num(kTDU8), 1),
         Lines({"<Array>", "<Name></Name>", "<Dimsize>-1</Dimsize>", "</Array>"}), kMgErrXMLBadValue},
        {"no reading rule", Num(kTDI64), Scalar("I32", "", "1"), kMgErrXMLUnsupportedType},
        {"bounded array", Array(Num(kTDU8), 1, {4}),
         Lines({"<Array>", "<Name></Name>", "<Dimsize>1</Dimsize>"}) + Scalar("U8", "", "1") + "</Array>", kMgErrArg},
        {"dimensions overflow", Array(Num(kTDU8), 2),
         Lines({"<Array>", "<Name></Name>", "<Dimsize>65536</Dimsize>", "<Dimsize>65536</Dimsize>", "</Array>"}),
         kMgErrCorrupt},
        {"more elements than text", Array(Num(kTDU8), 1),
         Lines({"<Array>", "<Name></Name>", "<Dimsize>100000000</Dimsize>", "</Array>"}), kMgErrXMLBadTypeTag},
    };
}

TEST(XmlReaderErrors, EachSmallDocumentGivesItsCode) {
    for (const ErrorCase& c : ErrorCases()) {
        SCOPED_TRACE(c.what);
        Val v(c.td);
        ASSERT_EQ(InflateDefData(T(c.td), v.data()), kMgErrNone);
        EXPECT_EQ(Read(c.text, T(c.td), v.data()), c.err) << c.text;
        // The value is back at its default after a failure.
        std::vector<uChar> def(size_t(DataSize(T(c.td))) + 4, 0);
        // The expected default is built afresh and compared by XmlEqual, so any accepted form of
        // an empty string or array will do. It sits in a plain vector, so its handles are released
        // by hand below.
        InflateDefData(T(c.td), def.data());
        EXPECT_TRUE(XmlEqual(T(c.td), v.data(), def.data()));
        DeflateValue(T(c.td), def.data());
        // A check-only read answers the same.
        EXPECT_EQ(Read(c.text, T(c.td), nullptr), c.err);
    }
    const Bytes td = Num(kTDI32);
    int32 x = 0;
    // A null text handle has a code of its own, different from that of an empty text, which opens
    // the error table.
    EXPECT_EQ(UnflattenFromXMLLStr(nullptr, T(td), &x, 0), kMgErrXMLNoText);
}

TEST(XmlReaderErrors, AFailedReadResetsTheValue) {
    const Bytes td = Cluster({Str(), Num(kTDI32), Array(Num(kTDU8), 1)});
    Val v(td);
    St(v.data(), NewStr("old"));
    // The DBL element is the second of the array, so the failure comes after the string, the
    // integer and one array element have been read. All three fields must then be back at their
    // defaults, not just the array.
    std::string text = Lines({"<Cluster>", "<Name></Name>", "<NumElts>3</NumElts>"}) + Scalar("String", "", "new") +
                       Scalar("I32", "", "9") + Lines({"<Array>", "<Name></Name>", "<Dimsize>2</Dimsize>"}) +
                       Scalar("U8", "", "1") + Scalar("DBL", "", "1.0") + "</Array></Cluster>";
    EXPECT_EQ(Read(text, T(td), v.data()), kMgErrXMLTypeMismatch);
    EXPECT_EQ(Text(Ld(v.data())), "");
    EXPECT_EQ(I32At(v.data() + 4), 0);
    EXPECT_EQ(Ld(v.data() + 8), nullptr);
}

// ---- Malformed and huge documents ------------------------------------------------------------

TEST(XmlReaderHostile, MalformedDocumentsGiveCodesQuickly) {
    const Bytes i32 = Num(kTDI32);
    int32 x = 0;
    // An unterminated element, and one whose name runs to the end.
    EXPECT_EQ(Read("<I32", T(i32), &x), kMgErrXMLBadTypeTag);
    EXPECT_EQ(Read("<I32>\r\n<Name", T(i32), &x), kMgErrXMLNoEndTag);
    EXPECT_EQ(Read(Lines({"<I32>", "<Name></Name>", "<Val>1</Val>", "</I3"}), T(i32), &x), kMgErrXMLNoEndTag);
    // A 100,000-character element name, closed and not.
    const std::string longName(100000, 'N');
    EXPECT_EQ(Read("<" + longName + ">" + Lines({"<Name></Name>", "<Val>1</Val>"}) + "</" + longName + ">", T(i32), &x),
              kMgErrXMLBadTypeTag);
    // A name that never closes must give the same code as a closed but unknown one, so running
    // into the end of the text is no special case for the caller.
    EXPECT_EQ(Read("<" + longName, T(i32), &x), kMgErrXMLBadTypeTag);
    EXPECT_EQ(Read(Lines({"<I32>", "<" + longName + ">"}) + "</I32>", T(i32), &x), kMgErrXMLMissingElement);
    // Elements nested far deeper than the descriptor.
    const Bytes cl = Cluster({Num(kTDI32)});
    Val v(cl);
    std::string deep;
    for (int i = 0; i < 100000; ++i)
        deep += "<Cluster><Name></Name><NumElts>1</NumElts>";
    // The descriptor is one level deep, so the depth of the text must not drive the recursion.
    // Without a closing tag the outer cluster itself fails. A single one at the end is taken for
    // the outer cluster, and the error moves to the inner Cluster found where an I32 is due.
    EXPECT_EQ(Read(deep, T(cl), v.data()), kMgErrXMLNoEndTag);
    EXPECT_EQ(Read(deep + "</Cluster>", T(cl), v.data()), kMgErrXMLTypeMismatch);
    // Variants that open and never close, and many closes without opens.
    const Bytes var = Num(kTDVariant);
    Val vv(var);
    std::string opens = "<QxVariant><Name></Name>";
    for (int i = 0; i < 50000; ++i)
        opens += "<QxVariant>";
    // One closing tag stands against 50,001 openings, so the count never returns to zero and the
    // search ends at the end of the text.
    EXPECT_EQ(Read(opens + "</QxVariant>", T(var), vv.data()), kMgErrXMLNoEndTag);
    // Empty arrays whose template opens arrays without end.
    const Bytes arr = Array(Num(kTDU8), 1);
    Val av(arr);
    std::string arrays = Lines({"<Array>", "<Name></Name>", "<Dimsize>0</Dimsize>"});
    for (int i = 0; i < 50000; ++i)
        arrays += "<Array>";
    EXPECT_EQ(Read(arrays + "</Array>", T(arr), av.data()), kMgErrXMLNoEndTag);
    // Many value elements that all lack their closing ">" but share one
    // closing tag at the end: each is read at the cost of its own text.
    const Bytes many = Array(Num(kTDI32), 1);
    Val mv(many);
    std::string text = Lines({"<Array>", "<Name></Name>", "<Dimsize>20000</Dimsize>"});
    // Each element is 30 characters long, 600,000 in all. Searching for the complete closing tag
    // from each one would run to the end of the text, about 6,000,000,000 steps in total, so the
    // time taken is part of this test. The broken closing tag itself is tolerated, and all 20,000
    // elements count.
    for (int i = 0; i < 20000; ++i)
        text += "<I32><Name/><Val>1</Val></I32!";
    ASSERT_EQ(Read(text + "</Array></I32>", T(many), mv.data()), kMgErrNone);
    EXPECT_EQ(I32At(*Ld(mv.data())), 20000);
}

TEST(XmlReaderHostile, DeeplyNestedDescriptorsReadToTheirDepth) {
    // Forty clusters add no bytes of their own, so the value is still one integer at offset 0.
    // GenTD stops far short of this depth.
    Bytes td = Num(kTDI32);
    for (int i = 0; i < 40; ++i)
        td = Cluster({td});
    Val v(td);
    PutI32(v.data(), 5);
    const std::string text = Write(T(td), v.data());
    Val copy(td);
    ASSERT_EQ(Read(text, T(td), copy.data()), kMgErrNone);
    EXPECT_EQ(I32At(copy.data()), 5);
}

// Every length of a valid document short of its last closing tag fails, and
// the reads leave no handle behind.
TEST(XmlReaderHostile, EveryTruncationFailsAndLeaksNothing) {
    const Bytes td = Named(Cluster({Named(Str(), "s"), Array(Cluster({Num(kTDDBL), Num(kTDPath)}), 1), Timestamp(),
                                    EnumOf(kTDEnumU8, {"a", "b"}), Refnum(kRefTCP), Num(kTDVariant)}),
                           "all");
    Val v(td);
    ASSERT_EQ(InflateDefData(T(td), v.data()), kMgErrNone);
    std::mt19937 rng(3);
    GenFill(T(td), v.data(), rng);
    const std::string text = Write(T(td), v.data());
    ASSERT_GT(text.size(), 100u);
    Val copy(td);
    ASSERT_EQ(InflateDefData(T(td), copy.data()), kMgErrNone);
    // A full read comes before the first count, so the copy already owns its handles in the
    // baseline. The good read after the loop rebuilds the same contents, which makes the two
    // counts comparable.
    ASSERT_EQ(Read(text, T(td), copy.data()), kMgErrNone);
    MemStatRec before{}, after{};
    ASSERT_EQ(DSMemStats(&before), kMgErrNone);
    // The last two characters are the CR LF after the closing tag, so the loop stops at the
    // longest text that still lacks part of that tag.
    for (size_t n = 0; n + 2 < text.size(); ++n) {
        const MgErr err = Read(text.substr(0, n), T(td), copy.data());
        ASSERT_NE(err, kMgErrNone) << n;
        // The two bounds admit only the reader's own codes and rely on their numeric order. A
        // memory or argument error would fall outside them.
        EXPECT_GE(err, kMgErrXMLBadTypeTag) << n;
        EXPECT_LE(err, kMgErrXMLBadValue) << n;
    }
    // The final line end is not needed.
    EXPECT_EQ(Read(text.substr(0, text.size() - 2), T(td), copy.data()), kMgErrNone);
    ASSERT_EQ(DSMemStats(&after), kMgErrNone);
    // Locked and unlocked handles are added up, so a handle that merely changes its lock state is
    // not taken for a leak.
    EXPECT_EQ(after.nUnlockedHdls + after.nLockedHdls, before.nUnlockedHdls + before.nLockedHdls);
    EXPECT_EQ(after.nPointers, before.nPointers);
}

// Documents damaged at random (fixed seed): bytes replaced by the
// characters the scanner looks for, runs cut out or repeated. Each read ends
// with a code or a value; none reads outside the text (ASan) or leaks.
TEST(XmlReaderHostile, DamagedDocumentsNeverCrash) {
    const Bytes td = Cluster({Array(Cluster({Str(), Num(kTDCDB), EnumOf(kTDEnumU16, {"a", "b&"})}), 2), Timestamp(),
                              Refnum(kRefTCP), Num(kTDVariant), Num(kTDPath)});
    Val v(td);
    ASSERT_EQ(InflateDefData(T(td), v.data()), kMgErrNone);
    std::mt19937 rng(77);
    GenFill(T(td), v.data(), rng);
    const std::string text = Write(T(td), v.data());
    Val copy(td);
    ASSERT_EQ(InflateDefData(T(td), copy.data()), kMgErrNone);
    MemStatRec before{}, after{};
    ASSERT_EQ(DSMemStats(&before), kMgErrNone);
    static const char kBytes[] = "<>/&; \r\n0-";
    int failures = 0;
    for (int i = 0; i < 400; ++i) {
        std::string bad = text;
        for (int k = 0, n = 1 + int(rng() % 4); k < n; ++k) {
            const size_t at = rng() % bad.size();
            switch (rng() % 3) {
            case 0:
                // The size is reduced by one to leave out the terminating zero of the literal.
                bad[at] = kBytes[rng() % (sizeof kBytes - 1)];
                break;
            case 1:
                bad.erase(at, 1 + rng() % 40);
                break;
            default:
                // A run of up to 200 characters is doubled in place, which repeats tags or whole
                // elements and upsets counts and nesting.
                bad.insert(at, bad.substr(at, 1 + rng() % 200));
                break;
            }
            // The next round takes a remainder by the size, so the text must not become empty.
            if (bad.empty()) bad = "<";
        }
        const MgErr err = Read(bad, T(td), copy.data());
        failures += err != kMgErrNone;
    }
    // This guards the test itself: if no damaged document failed, the damage would not be reaching
    // the parts that matter.
    EXPECT_GT(failures, 0);
    // The copy is emptied before counting, while the first count still included the handles of its
    // default. The total may therefore end up lower, and only an increase would show a leak.
    DeflateValue(T(td), copy.data());
    std::memset(copy.data(), 0, size_t(DataSize(T(td))));
    ASSERT_EQ(DSMemStats(&after), kMgErrNone);
    EXPECT_LE(after.nUnlockedHdls + after.nLockedHdls, before.nUnlockedHdls + before.nLockedHdls);
}

// ---- Entry points for compiled code ----------------------------------------------------------

TEST(XmlCode, SlotsCallTheWriterReaderAndFlattener) {
    // The slot table must be set up before any slot is looked up or called. Compiled code refers
    // to these routines by number, so the numbers are checked as well as the behaviour.
    ASSERT_EQ(InitGenCode(1), kMgErrNone);
    EXPECT_EQ(GenCodeRoutineAt(501), GenCodeProcOf(&GenFlattenToString));
    EXPECT_EQ(GenCodeRoutineAt(502), GenCodeProcOf(&GenFlattenToStringHandle));
    EXPECT_EQ(GenCodeRoutineAt(699), GenCodeProcOf(&GenFlattenToXML));
    EXPECT_EQ(GenCodeRoutineAt(700), GenCodeProcOf(&GenUnflattenFromXML));
    // Descriptors at an offset inside a block of types.
    Bytes block = {0xAA, 0xBB};
    const Bytes td = Named(Num(kTDI32), "n");
    block.insert(block.end(), td.begin(), td.end());
    UHandle types = Handle(block);
    const int32 value = -77;
    LStrHandle xml = nullptr;
    using qxtest::CallSlot;
    using qxtest::Word;
    // This slot takes the address of the handle and creates the string, while slot 700 takes the
    // handle itself, since it only reads the text.
    EXPECT_EQ(CallSlot(699, {Word(&xml), Word(types), 2, Word(&value), 0}), kMgErrNone);
    ASSERT_NE(xml, nullptr);
    EXPECT_EQ(std::string(reinterpret_cast<char*>((*xml)->str), size_t((*xml)->cnt)), Scalar("I32", "n", "-77"));
    int32 back = 0;
    EXPECT_EQ(CallSlot(700, {Word(xml), Word(types), 2, Word(&back), 0}), kMgErrNone);
    EXPECT_EQ(back, -77);
    EXPECT_EQ(CallSlot(700, {Word(nullptr), Word(types), 2, Word(&back), 0}), kMgErrXMLNoText);
    // Flattening into a given handle (resized in place) and into a new one.
    LStrHandle flat = reinterpret_cast<LStrHandle>(NewStr("xxxxxxxxxx"));
    EXPECT_EQ(CallSlot(501, {Word(flat), Word(types), 2, Word(&value), 0}), kMgErrNone);
    EXPECT_EQ((*flat)->cnt, 4);
    EXPECT_EQ(std::memcmp((*flat)->str, "\xFF\xFF\xFF\xB3", 4), 0);
    EXPECT_EQ(CallSlot(501, {Word(nullptr), Word(types), 2, Word(&value), 0}), kMgErrNone);
    LStrHandle made = nullptr;
    // Unlike slot 501, this one gets the handle's address and so can create the string when the
    // handle is null.
    EXPECT_EQ(CallSlot(502, {Word(&made), Word(types), 2, Word(&value), 0}), kMgErrNone);
    ASSERT_NE(made, nullptr);
    EXPECT_EQ((*made)->cnt, 4);
    // A null type handle is an argument error. The handle in xml must remain valid after it,
    // because the loop below disposes of it.
    EXPECT_EQ(CallSlot(699, {Word(&xml), Word(nullptr), 2, Word(&value), 0}), kMgErrArg);
    for (LStrHandle h : {xml, flat, made})
        DSDisposeHandle(reinterpret_cast<UHandle>(h));
    DSDisposeHandle(types);
}

} // namespace
