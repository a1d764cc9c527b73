// Tests of the VI fixture builder: golden bytes written by hand from the stored
// formats, writer -> validating reader round trips over tables of VIs, types and
// values, corruption of single fields found by the readers, the ready fixtures
// opened through the engine's resource manager, and vimake/vidump as programs.

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>
#include <sys/wait.h>

#include "mgsource/files/filemgr.h"
#include "mgsource/memory/memory.h"
#include "mgsource/resources/resource.h"
#include "mgsource/threads/thread.h"
#include "mgsource/time/timemgr.h"
#include "platform/drives.h"
#include "tests/support/target_root.h"
#include "tests/support/test_path.h"
#include "tests/tools/vifixture_golden.h"
#include "tools/vifixture/desc.h"

namespace {

using namespace vifixture;
namespace g = vigolden;

// Takes the array by reference so that N is deduced and the whole golden table, its length
// included, becomes a Bytes that compares directly with the builder's output.
template <size_t N> Bytes B(const uint8_t (&a)[N]) {
    return Bytes(a, a + N);
}

std::string Fixture(const std::string& name) {
    return std::string(VI_FIXTURE_DIR) + "/" + name;
}

// A file that can't be loaded is recorded as a failure but doesn't stop the test: the caller goes
// on with empty bytes, so a reader's complaint may follow the real cause in the log.
Bytes LoadFixture(const std::string& name) {
    auto b = resfixture::LoadFile(Fixture(name));
    EXPECT_TRUE(b.has_value()) << name;
    return b.value_or(Bytes{});
}

// Linear search by type and id; the first match wins. The result points into c.resources, so the
// Contents must stay alive and unchanged while it is used. Null means the resource isn't stored,
// which some tests expect.
const resfixture::Resource* Find(const resfixture::Contents& c, vifixture::FourCC t, int32_t id) {
    for (const auto& r : c.resources)
        if (r.type == t && r.id == id) return &r;
    return nullptr;
}

// The minimal VI of the golden bytes.
ViSpec MinimalVI() {
    // The golden tables depend on each value set here, and most cases of kViCases start from this
    // spec: a change here means changing the tables by hand.
    ViSpec v;
    v.name = "a.vi";
    v.state.viFlags = 0x20;
    v.state.execFlags = 0x2000;
    v.state.execSystem = 3;
    v.state.link = {1, 2, 3};
    // Sixteen different bytes, 0x10 to 0x1F, so that a shifted or swapped id shows up in the
    // comparison.
    for (int i = 0; i < 16; ++i)
        v.state.id[i] = static_cast<uint8_t>(0x10 + i);
    // One number without a default value: the data space has a type map entry, but there is
    // nothing to store as defaults, hence no DFDS resource below.
    v.data.push_back({Num(tc::kI32), std::nullopt, false});
    return v;
}

// ---------------------------------------------------------------------------
// Golden bytes

TEST(ViFixtureGolden, MinimalVIResourcesMatchTheFormatByteForByte) {
    // The built file goes through the general resource reader, not ReadVI, so the stored bytes of
    // each resource are compared before any VI-level decoding.
    const resfixture::ReadResult rr = resfixture::Read(BuildVI(MinimalVI()).bytes);
    ASSERT_TRUE(rr.ok()) << rr.message;
    const auto& c = rr.contents;
    EXPECT_EQ(c.fileType, Fcc("QXIN"));
    EXPECT_EQ(c.creator, Fcc("QRVX"));
    const auto* rsid = Find(c, Fcc("RSID"), 0);
    // Fatal on purpose: the next lines dereference the pointer.
    ASSERT_NE(rsid, nullptr);
    EXPECT_EQ(rsid->name, "a.vi");
    EXPECT_EQ(rsid->data, (Bytes{0, 0, 0, 0}));
    EXPECT_EQ(Find(c, Fcc("QXSR"), 0)->data, B(g::kState));
    EXPECT_EQ(Find(c, Fcc("CPTM"), 0)->data, B(g::kConPane));
    EXPECT_EQ(Find(c, Fcc("DSTM"), 0)->data, B(g::kTypeMap));
    EXPECT_EQ(Find(c, Fcc("DFDS"), 0), nullptr); // flag 0x08: nothing stored
    EXPECT_EQ(Find(c, Fcc("LIvi"), 0)->data, B(g::kLinkNoRefs));
    EXPECT_EQ(Find(c, Fcc("VITS"), 0)->data, (Bytes{0, 0, 0, 0}));
    // These two are checked for presence, not contents.
    ASSERT_NE(Find(c, Fcc("LIds"), 0), nullptr);
    ASSERT_NE(Find(c, Fcc("LIfp"), 0), nullptr);
    // The spec sets no code, so no code resource may appear.
    EXPECT_EQ(Find(c, Fcc("VICD"), 0), nullptr);
}

TEST(ViFixtureGolden, ReferenceRecordAndTagsMatchTheFormat) {
    LinkRefSpec ref;
    ref.name = "b.vi";
    ref.offsets = {1};
    ref.type = FunctionTd({});
    ref.path = Value::PathOf(1, {"b.vi"});
    // Encoder and decoder are each held against the same hand-written bytes. A plain round trip
    // would miss a mistake made the same way in both.
    const LinkInfo info{{{Fcc("QXIN"), "a.vi", std::nullopt, {ref}}}};
    EXPECT_EQ(EncodeLinkInfo(info), B(g::kLinkOneRef));
    EXPECT_EQ(DecodeLinkInfo(B(g::kLinkOneRef)), info);

    // The same minimal VI with one tag added; its VITS changes from the four zero bytes seen above
    // to the golden tag record.
    ViSpec v = MinimalVI();
    v.tags.push_back({"n", Num(tc::kI32), Value::Int(5)});
    const resfixture::ReadResult rr = resfixture::Read(BuildVI(v).bytes);
    EXPECT_EQ(Find(rr.contents, Fcc("VITS"), 0)->data, B(g::kTags));
}

// The times are set to fixed values because they are part of the directory bytes. Both lie above
// 0x7FFFFFFF, the range of a signed 32-bit number.
TEST(ViFixtureGolden, ArchiveDirectoryAndCompressionMatchTheFormat) {
    std::vector<ArchiveMember> members(2);
    members[0].name = "top.vi";
    members[0].flags = 0x10;
    members[1].name = "leaf.vi";
    for (auto& m : members) {
        m.modified = 0xD0000001;
        m.created = 0xD0000002;
    }
    EXPECT_EQ(EncodeDirectory(members), B(g::kDirectory));
    // The packed bytes are compared exactly, so a compressor that packs differently fails here
    // even if its output unpacks correctly. The next line checks the way back on its own.
    EXPECT_EQ(Compress(B(g::kPlain)), B(g::kPacked));
    EXPECT_EQ(Decompress(B(g::kPacked)), B(g::kPlain));
    // Entry sizes: 6 and 7 characters take 40 bytes, 8 take 44.
    for (auto [len, size] : {std::pair{6, 40}, {7, 40}, {8, 44}}) {
        // The directory is a 24-byte head plus the entry. The name starts 32 bytes into the entry
        // with a length byte, and the entry is rounded up to 4: 32 + 1 + 7 = 40 fits exactly, 32 +
        // 1 + 8 = 41 becomes 44.
        std::vector<ArchiveMember> one(1);
        one[0].name = std::string(static_cast<size_t>(len), 'n');
        EXPECT_EQ(EncodeDirectory(one).size(), size_t(24 + size)) << len;
    }
}

TEST(ViFixtureGolden, CodeResourceMatchesTheFormat) {
    CodeSpec plan;
    // The body starts at offset 0x20 of the block: a call (0xE8) with its operand at 0x21, a
    // return, two bytes of filling, then at 0x28 a little-endian address word holding 0x20. That
    // is why the call site is 0x21 and the relocation 0x28, and why the code ends at 0x20 + 12 =
    // 0x2C.
    plan.body = {0xE8, 0, 0, 0, 0, 0xC3, 0, 0, 0x20, 0, 0, 0};
    plan.callSites = {{0x21, 745}};
    plan.relocations = {0x28};
    EXPECT_EQ(BuildCode(plan), B(g::kCode));
    const CodeInfo ci = ParseCode(B(g::kCode));
    EXPECT_EQ(ci.codeEnd, 0x2Cu);
    EXPECT_EQ(ci.callSites, (std::vector<CallSite>{{0x21, 745}}));
    EXPECT_EQ(ci.relocations, (std::vector<uint32_t>{0x28}));
    // One group of three offsets takes 24 bytes: the 8-byte head and five words padded to 16.
    plan.relocations = {0x20, 0x24, 0x28};
    // This block is measured, not run, so it doesn't matter that the offset 0x20 now names the
    // call instruction instead of an address word.
    const Bytes three = BuildCode(plan);
    EXPECT_EQ(ParseCode(three).patchListEnd - 0x40 - 8 - 8, 24u);
}

TEST(ViFixtureGolden, FlattenedValuesMatchTheFormat) {
    // A default-constructed Value stands for the type's null value in the path and array lines.
    // The enum is given by its label: "c" is the third, so index 2 in the single byte of an Enum8.
    EXPECT_EQ(Flatten(VariantTd(), Value::EmptyVariant()), B(g::kEmptyVariant));
    EXPECT_EQ(Flatten(TimestampTd(), Value::Time(1, 0)), B(g::kTimestampOne));
    EXPECT_EQ(Flatten(Num(tc::kEXT), Value::Float(3.5)), B(g::kExt3_5));
    EXPECT_EQ(Flatten(PathTd(), Value{}), B(g::kNullPath));
    EXPECT_EQ(Flatten(ArrayTd(Num(tc::kI32), {-1, -1}), Value{}), Bytes(8, 0)); // null 2-D array: two zero dimensions
    EXPECT_EQ(Flatten(EnumTd(tc::kEnum8, {"a", "b", "c"}), Value::Str("c")), (Bytes{2}));
}

// ---------------------------------------------------------------------------
// Type descriptors

TEST(ViFixtureTypes, TextEncodeDecodeRoundTrip) {
    // Between them these cover names, bounded strings, fixed and open dimensions, units, nesting,
    // functions, refnums and the /0x flag suffix, which the text form must carry as well as the
    // stored form.
    const char* texts[] = {
        "I32",
        "Cluster{U8, DBL, I16}",
        "Enum8{'a','bc'} 'odd names'",
        "String(8) 'bounded'",
        "Array(Cluster{String 's', Path}, -1, 4)",
        "Unit(DBL, 0:1, 3:-2)",
        "Named('type', Cluster{Bool, Variant})",
        "Func(0; 0 I32 'x'; 1 String 'y')",
        "Refnum(17, I32)",
        "Timestamp",
        "ABlock(328, 4)",
        "Cluster{I32/0x20 'x', I32/0x28 'y'}/0x8",
    };
    for (const char* t : texts) {
        // Two independent round trips start from the parsed descriptor: through the stored bytes,
        // and through the text that TdText prints. Both must give an equal descriptor, names and
        // flags included.
        const Td td = ParseTd(t);
        const Bytes stored = EncodeTd(td);
        EXPECT_EQ(stored.size() % 2, 0u) << t;
        // The first big-endian word is the descriptor's full size, counting itself: one of 6 bytes
        // begins 00 06.
        EXPECT_EQ(((stored[0] << 8) | stored[1]), static_cast<int>(stored.size())) << t;
        EXPECT_EQ(DecodeTd(stored), td) << t;
        EXPECT_EQ(ParseTd(TdText(td)), td) << t;
    }
    // 1 + 8 + 2 = 11 bytes: no alignment gaps between the elements and none at the end.
    EXPECT_EQ(DataSize(ParseTd("Cluster{U8, DBL, I16}")), 11u); // packed
    EXPECT_EQ(DataSize(TimestampTd()), 16u);
    // Named wrappers take no room in the data; the size is that of the I32 inside both.
    EXPECT_EQ(DataSize(ParseTd("Named('a', Named('b', I32))")), 4u);
}

TEST(ViFixtureTypes, DecoderRefusesMalformedDescriptors) {
    // Stored descriptors, each broken in the one way its label says. In the element case the
    // cluster claims 8 bytes and its element starts at 6 with a size of 6, so it would end at 12,
    // outside its parent.
    struct Case {
        const char* what;
        Bytes stored;
    } cases[] = {
        {"odd size", {0x00, 0x05, 0x00, 0x03, 0x00}},
        {"size below 4", {0x00, 0x02, 0x00, 0x03}},
        {"size past the data", {0x00, 0x08, 0x00, 0x03}},
        {"unknown code", {0x00, 0x04, 0x00, 0x99}},
        {"cluster count past the body", {0x00, 0x06, 0x00, 0x50, 0x00, 0x09}},
        {"element past its parent", {0x00, 0x08, 0x00, 0x50, 0x00, 0x01, 0x00, 0x06, 0x00, 0x03}},
        {"name flag without name", {0x00, 0x04, 0x40, 0x03}},
        {"size disagrees with contents", {0x00, 0x06, 0x00, 0x03, 0x00, 0x00}},
    };
    // The exception type matters: FormatError is the reader's own refusal, so running into some
    // other exception doesn't count as finding the fault.
    for (const Case& c : cases)
        EXPECT_THROW(DecodeTd(c.stored), FormatError) << c.what;
    // Nesting deeper than the limit.
    Td deep = Num(tc::kI32);
    // Each pass wraps the previous type in one more array. The test doesn't pin the exact limit,
    // just that 40 levels are beyond it.
    for (int i = 0; i < 40; ++i)
        deep = ArrayTd(deep);
    EXPECT_THROW(DecodeTd(EncodeTd(deep)), FormatError);
}

TEST(ViFixtureValues, FlattenReadRoundTripOverEveryKind) {
    // Pairs of type text and value text. The value can't be parsed alone: ParseValue needs the
    // type to know, for example, that 1 is an enum index or 7 a refnum.
    const std::pair<const char*, const char*> cases[] = {
        {"I8", "-5"},
        {"U64", "0xFEDCBA9876543210"},
        {"SGL", "1.5"},
        {"EXT", "-0.125"},
        {"CXT", "[0.5, -2]"},
        {"Bool", "true"},
        {"String", "\"a\\x00b\""},
        {"Path", "@\"/C/x/y.vi\""},
        {"Path", "@\"rel\""},
        {"Path", "@null"},
        {"Array(I16, -1, -1)", "[[1, 2, 3], [4, 5, 6]]"},
        {"Array(String)", "[]"},
        {"Cluster{I32, String}", "{1, \"x\"}"},
        {"Timestamp", "t(-1, 5)"},
        {"Variant", "<Array(DBL) = [1, 2]>"},
        {"Variant", "<>"},
        {"Variant", "<Variant = <I8 = 1>>"},
        {"Enum16{'a','b'}", "1"},
        {"Refnum(0)", "7"},
        {"Block(3)", "\"abc\""},
        {"Tag", "\"Dev1\""},
    };
    for (const auto& [type, text] : cases) {
        // Text to value, value to flat bytes, bytes back to a value. The second value is flattened
        // again and compared as bytes, since the bytes are what gets stored.
        const Td td = ParseTd(type);
        const Value v = ParseValue(text, td);
        const Bytes flat = Flatten(td, v);
        In in(flat);
        const Value back = ReadValue(in, td);
        // A reader that stops early would leave bytes behind and misplace whatever follows the
        // value in a real resource, so full consumption is checked apart from the value.
        EXPECT_TRUE(in.atEnd()) << type;
        EXPECT_EQ(Flatten(td, back), flat) << type << " = " << text;
        // The printed text must parse again under the same type; here just the kind is compared,
        // not the value itself.
        EXPECT_EQ(ParseValue(ValueText(td, back), td).kind, back.kind) << ValueText(td, back);
    }
}

TEST(ViFixtureValues, ReaderRefusesCorruptCounts) {
    // A string count beyond the data, a negative count, a huge array, a bad path tag, a short variant.
    const std::pair<Td, Bytes> cases[] = {
        {StringTd(), {0, 0, 0, 9, 'a'}},
        {StringTd(), {0xFF, 0xFF, 0xFF, 0xFF}},
        {ArrayTd(Num(tc::kI32)), {0x7F, 0xFF, 0xFF, 0xFF, 0, 0, 0, 1}},
        {PathTd(), {'P', 'T', 'H', '1', 0, 0, 0, 0, 0, 0, 0, 0}},
        {VariantTd(), {0, 0, 0, 3}},
    };
    // Counts have to be checked against the bytes left before anything is reserved or read. The
    // array case asks for 0x7FFFFFFF numbers of 4 bytes, nearly 8 GiB, from 8 bytes of input;
    // failing to allocate that would not be a FormatError and so would fail the test.
    for (const auto& [td, bytes] : cases) {
        In in(bytes);
        EXPECT_THROW(ReadValue(in, td), FormatError) << TdText(td);
    }
}

// ---------------------------------------------------------------------------
// VI files: writer -> reader

struct ViCase {
    // Goes into SCOPED_TRACE, so a failure names its case.
    const char* what;
    // A plain function pointer: the lambdas in the table capture nothing, and the spec is built
    // when the test asks for it, not while the program's static objects are being set up.
    ViSpec (*make)();
};

// The stored size of the state record follows from the version, so changing the version alone is
// enough to reach each of the record sizes in the table.
ViSpec WithVersion(uint32_t v) {
    ViSpec s = MinimalVI();
    s.state.version = v;
    return s;
}

// CorruptedFieldsAreFoundByTheReader picks its VI from this table by index 8, the last entry. Add
// new cases after it; one inserted earlier shifts that index to a VI without the fields it
// corrupts.
const ViCase kViCases[] = {
    {"minimal", [] { return MinimalVI(); }},
    {"state of 68 bytes", [] { return WithVersion(0x6502011); }},
    {"state of 76 bytes", [] { return WithVersion(0x7004000); }},
    {"state of 78 bytes", [] { return WithVersion(0x7004020); }},
    {"state of 82 bytes", [] { return WithVersion(0x7006018); }},
    {"newer than the engine",
     [] {
         // The version is one above the oldest compatible one, 0x7006061, which is also the
         // version in the default application resources.
         ViSpec s = WithVersion(0x7006062);
         s.oldestCompatible = 0x7006061;
         return s;
     }},
    {"old layout",
     [] {
         // The older state record; the read-back test leaves out the execution system, the link
         // values and the record size for this layout.
         ViSpec s = MinimalVI();
         s.layout = StateLayout::Old;
         s.state.version = 0x6002000;
         return s;
     }},
    {"control with resource id 7",
     [] {
         // A resource id other than 0 shows that writer and reader take the id from the spec
         // instead of assuming 0.
         ViSpec s = MinimalVI();
         s.name = "c.ctl";
         s.fileType = kTypeControl;
         s.state.viType = 6;
         s.resId = 7;
         s.conPane = EnumTd(tc::kEnum16, {"x", "y"});
         return s;
     }},
    {"defaults, subVIs, tags, documents, instance, code",
     [] {
         ViSpec s = MinimalVI();
         // The four elements cover the kinds the defaults code tells apart: a number and a cluster
         // with stored defaults, a word without one, and an element whose default is built in.
         // Just the first two yield stored items.
         s.data = {{Num(tc::kI32), Value::Int(4), false},
                   {ClusterTd({StringTd().Named("s"), Num(tc::kDBL)}),
                    ParseValue("{\"q\", 2}", ParseTd("Cluster{String, DBL}")), false},
                   {Num(tc::kU32), std::nullopt, false},
                   {Num(tc::kI16), std::nullopt, true}};
         // Must come after s.data is filled: DataOffsetOf works out the position of element 2, the
         // U32 that the subVI link refers to, from the elements before it.
         s.subVIs = {{"b.vi", DataOffsetOf(s, 2), FunctionTd({}), Fcc("QXIN")}};
         s.tags = {{"t1", StringTd(), Value::Str("v")}, {"t2", Num(tc::kDBL), Value::Float(1.25)}};
         s.description = "desc";
         s.title = "Title";
         s.helpTag = "tag";
         s.helpPath = Value::PathOf(1, {"help", "a.html"});
         // The instance is a complete VI file of its own, kept as bytes under its key.
         s.instances[1] = BuildVI(MinimalVI()).bytes;
         CodeSpec cs;
         // A call and a return. The body is placed at 0x20 of the block, so the call's operand,
         // the call site, is at 0x21.
         cs.body = {0xE8, 0, 0, 0, 0, 0xC3};
         cs.callSites = {{0x21, 745}};
         s.code = BuildCode(cs);
         return s;
     }},
};

// Each spec is built, read back and compared with the plan. Parts the spec leaves implicit, such
// as the type map and the link information, are compared with what the builder's own functions
// derive from the same plan.
TEST(ViFixtureFiles, WriterReadBackByTheValidatingReader) {
    for (const ViCase& c : kViCases) {
        SCOPED_TRACE(c.what);
        const ViSpec plan = c.make();
        const ViImage img = BuildVI(plan);
        // Declared outside the macro, whose statement has a scope of its own; the comparisons
        // below need the result.
        ViRead r;
        ASSERT_NO_THROW(r = ReadVI(img.bytes));
        EXPECT_EQ(r.name, plan.name);
        EXPECT_EQ(r.resId, plan.resId);
        EXPECT_EQ(r.fileType, plan.fileType);
        EXPECT_EQ(r.state.version, plan.state.version);
        EXPECT_EQ(r.state.viFlags, plan.state.viFlags);
        EXPECT_EQ(r.state.execFlags, plan.state.execFlags);
        EXPECT_EQ(r.state.viType, plan.state.viType);
        EXPECT_EQ(r.state.id, plan.state.id);
        EXPECT_EQ(r.layout, plan.layout);
        // These fields and the version-dependent size are compared for the current layout alone.
        if (plan.layout == StateLayout::Current) {
            EXPECT_EQ(r.state.execSystem, plan.state.execSystem);
            EXPECT_EQ(r.state.link, plan.state.link);
            EXPECT_EQ(img.size(Fcc("QXSR"), plan.resId), StateSize(plan.state.version));
        }
        EXPECT_EQ(r.conPane, plan.conPane);
        EXPECT_EQ(r.typeMap, TypeMapOf(plan));
        EXPECT_EQ(r.livi, DefaultLIvi(plan));
        EXPECT_EQ(r.lids, DefaultLIds(plan));
        EXPECT_EQ(r.tags.size(), plan.tags.size());
        EXPECT_EQ(r.description, plan.description);
        EXPECT_EQ(r.title, plan.title);
        EXPECT_EQ(r.helpTag, plan.helpTag);
        EXPECT_EQ(r.oldestCompatible, plan.oldestCompatible);
        EXPECT_EQ(r.code.has_value(), plan.code.has_value());
        EXPECT_EQ(r.instances.size(), plan.instances.size());
        // DefaultsOf gives no value when the plan stores no defaults, as for the minimal VI; then
        // there is nothing to compare.
        if (auto d = DefaultsOf(plan)) {
            ASSERT_TRUE(r.defaults.has_value());
            Out o;
            size_t k = 0;
            // The items read back hold no entry for elements without a stored default, so k moves
            // on just for those that have one. In the last case items 0 and 1 belong to elements 0
            // and 1, and elements 2 and 3 are passed over. Too few items make at() throw.
            for (const DataElem& e : plan.data)
                if (e.def && !e.builtinDefault) FlattenValue(o, e.type, r.defaults->items.at(k++));
            EXPECT_EQ(o.bytes, *d);
        }
    }
}

// Single fields corrupted: the reader names the fault (offset within the field's resource).
TEST(ViFixtureFiles, CorruptedFieldsAreFoundByTheReader) {
    // The richest case: it has defaults, a subVI reference, tags and code, so the fields and
    // resource types named below all exist in the file.
    ViSpec plan = kViCases[8].make();
    const ViImage img = BuildVI(plan);
    // For a field two bytes wide the value has to sit in the upper half of the word, hence the
    // shifts by 16 in the table. Written without the shift, a small value would be poked as 0.
    // Wider fields take the value as it is.
    struct Poke {
        const char* field;
        uint32_t value;
    } pokes[] = {
        {"QXSR.version", 0x7006018},            // the size no longer fits the version
        {"QXSR.contentBits", 0},                // no content bits: still a readable VI (checked below)
        {"DSTM.size", 0x0003u << 16},           // odd size
        {"DSTM.header.bytes", 327},             // header block not 328 bytes
        {"LIvi.public0.marker", 2u << 16},      // no public first
        {"LIvi.public0.refCount", 1000},        // more references than the block holds
        {"LIvi.public0.endMarker", 4u << 16},   // public not ended by marker 3
        {"LIvi.public0.ref0.marker", 5u << 16}, // reference without marker 2
        {"LIvi.public0.ref0.offsetCount", 0x10000000},
        {"LIvi.public0.ref0.path", 0x50544831}, // "PTH1"
        {"LIvi.public0.ref0.pathLength", 0x1000},
        {"LIds.public0.ref0.typeWord", 0x7FFFu << 16},
        {"VICD.verifier", 0x636f6446}, // "codF"
        {"VICD.tag", 0x69333837},      // "i387"
        {"VICD.codeEnd", 0x10000},
        {"VICD.end.back", 0},
        {"VICD.patch0.index", 772},
        {"VICD.patch0.offset", 0x100000},
    };
    for (const Poke& p : pokes) {
        SCOPED_TRACE(p.field);
        // A fresh copy each time, so that one fault can't hide behind another.
        Bytes bad = img.bytes;
        const Field& f = img.field(p.field);
        PokeField(bad, f, f.width == 2 ? p.value >> 16 : p.value);
        // The single entry that must stay readable: it gets the opposite check and then skips the
        // one for an exception.
        if (std::string(p.field) == "QXSR.contentBits") {
            PokeField(bad, f, 0); // no type map stored: still a readable VI
            EXPECT_NO_THROW(ReadVI(bad));
            continue;
        }
        // Any exception counts as found here; the test doesn't fix its type or message.
        EXPECT_ANY_THROW(ReadVI(bad));
    }
    // Truncating a resource (lowering its count word) is found too.
    for (vifixture::FourCC type :
         {Fcc("QXSR"), Fcc("CPTM"), Fcc("DSTM"), Fcc("DFDS"), Fcc("LIvi"), Fcc("LIds"), Fcc("VITS"), Fcc("VICD")}) {
        Bytes bad = img.bytes;
        // The count is lowered by 4 bytes, so the loss is at the end of the data, where a reader
        // that doesn't compare its needs with the size would run on into whatever follows.
        TruncateResource(bad, img, type, plan.resId, static_cast<uint32_t>(img.size(type, plan.resId) - 4));
        EXPECT_ANY_THROW(ReadVI(bad)) << FccText(type);
    }
}

// ---------------------------------------------------------------------------
// Archives and the application resource file

TEST(ViFixtureArchive, WrittenCompressedAndStoredAndReadBack) {
    // Two VIs, one compressed and one stored, and a third member of another type, so that both
    // storage forms and both palette lists are covered.
    ArchiveSpec plan;
    for (auto [name, compressed] : {std::pair{"one.vi", true}, {"two.vi", false}}) {
        ViSpec v = MinimalVI();
        v.name = name;
        ArchiveMember m;
        m.name = name;
        m.contents = BuildVI(v).bytes;
        m.compressed = compressed;
        plan.members.push_back(m);
    }
    ArchiveMember other;
    other.name = "lib.qsb";
    other.type = Fcc("QXSB");
    other.contents = {1, 0, 0, 2};
    plan.members.push_back(other);
    const ArchiveImage img = BuildArchive(plan);
    const ArchiveRead r = ReadArchive(img.bytes);
    ASSERT_EQ(r.members.size(), 3u);
    for (size_t k = 0; k < 3; ++k) {
        EXPECT_EQ(r.members[k].name, plan.members[k].name);
        EXPECT_EQ(r.members[k].contents, plan.members[k].contents);
        EXPECT_EQ(r.members[k].compressed, plan.members[k].compressed);
        // Member ids start at 1 and follow the order of the plan.
        EXPECT_EQ(r.members[k].id, static_cast<int32_t>(k + 1));
    }
    // The lists are split by member type: the VIs in one, the library in the other, each in member
    // order.
    EXPECT_EQ(r.paletteVI, (std::vector<std::string>{"one.vi", "two.vi"}));
    EXPECT_EQ(r.paletteOther, (std::vector<std::string>{"lib.qsb"}));
    // Corrupt the count and a name: the reader refuses.
    Bytes bad = img.bytes;
    // The member count is the last word of the directory's 24-byte head; 99 is far more than the
    // three entries present.
    resfixture::PutBE32(bad, img.directory + 20, 99);
    EXPECT_ANY_THROW(ReadArchive(bad));
    bad = img.bytes;
    // Offset 32 of an entry is the name's length byte, so the letters start at 33. Overwriting
    // three of them turns "two.vi" into "oNE.vi"; both names have six characters, so the length
    // stays right and the clash of names is the fault.
    bad[img.entries[1] + 32 + 1] = 'o';
    bad[img.entries[1] + 32 + 2] = 'N';
    bad[img.entries[1] + 32 + 3] = 'E';
    EXPECT_ANY_THROW(ReadArchive(bad)); // "oNE.vi" equals "one.vi" without regard to case
    // Duplicate names are refused by the writer as well.
    plan.members[1].name = "ONE.VI";
    // The writer refuses the plan itself, hence std::invalid_argument, while a reader's refusal
    // concerns stored bytes.
    EXPECT_THROW(BuildArchive(plan), std::invalid_argument);
}

TEST(ViFixtureAppRes, DefaultsWrittenAndReadBack) {
    const AppResRead a = ReadAppRes(BuildAppRes(DefaultAppRes()));
    ASSERT_EQ(a.vers.size(), 5u);
    EXPECT_EQ(a.vers.at(1).version, 0x7006061u);
    EXPECT_GE(a.stringLists.at(kTokenList).size(), 398u);
    // Tokens are numbered from 1, the vector from 0: token 3 is element 2. The engine's
    // RGetIndString is asked for the same string by its number 3 further down.
    EXPECT_EQ(a.stringLists.at(kTokenList)[3 - 1], "viSearchPath");
    ASSERT_EQ(a.extl0.size(), 4u);
    EXPECT_EQ(a.extl0[0].type, Fcc("QXIN"));
    EXPECT_EQ(a.extl0[0].ext, "vi");
    // A big-endian count, then the four-character type and the extension with a zero after it. In
    // the next line the version takes four bytes, the 2 takes two, and the text follows its length
    // byte.
    EXPECT_EQ(EncodeExtl({{Fcc("QXAR"), "qlb"}}), (Bytes{0, 0, 0, 1, 'Q', 'X', 'A', 'R', 'q', 'l', 'b', 0}));
    EXPECT_EQ(EncodeVers({0x7006061, 2, "7.0"}), (Bytes{0x07, 0x00, 0x60, 0x61, 0, 2, 3, '7', '.', '0'}));
}

// ---------------------------------------------------------------------------
// The ready fixtures: the builder's reader and the engine's resource manager

const char* const kFixtures[] = {"top.vi",      "mid.vi",   "leaf.vi",       "noop.vi",  "reentrant.vi",
                                 "defaults.vi", "ring.ctl", "hierarchy.qlb", "qxapp.rsc"};

TEST(ViFixtureReady, EveryFixtureReadsBack) {
    // The list leaves out the archive and the application resource file, which have readers of
    // their own and are checked at the end of this test.
    for (const char* n : {"top.vi", "mid.vi", "leaf.vi", "noop.vi", "reentrant.vi", "defaults.vi", "ring.ctl"}) {
        ViRead r;
        ASSERT_NO_THROW(r = ReadVI(LoadFixture(n))) << n;
        EXPECT_EQ(r.name, n);
    }
    const ViRead top = ReadVI(LoadFixture("top.vi"));
    ASSERT_EQ(top.lids->publics.at(0).refs.size(), 1u);
    EXPECT_EQ(top.lids->publics[0].refs[0].name, "mid.vi");
    // Link offsets count from the start of the data space, whose header block takes 328 bytes, so
    // 328 is the first word of the VI's own data.
    EXPECT_EQ(top.lids->publics[0].refs[0].offsets, (std::vector<int32_t>{328}));
    const ViRead reent = ReadVI(LoadFixture("reentrant.vi"));
    EXPECT_EQ(reent.state.viFlags & 0x20, 0x20u);
    const ViRead defs = ReadVI(LoadFixture("defaults.vi"));
    EXPECT_FALSE(defs.code.has_value());
    EXPECT_EQ(defs.state.execFlags & 0x2000, 0x2000u);
    EXPECT_GE(defs.defaults->items.size(), 38u);
    const ViRead ring = ReadVI(LoadFixture("ring.ctl"));
    EXPECT_EQ(ring.fileType, kTypeControl);
    const ArchiveRead lib = ReadArchive(LoadFixture("hierarchy.qlb"));
    ASSERT_EQ(lib.members.size(), 4u);
    EXPECT_EQ(lib.members[0].flags & 0x10, 0x10u);
    EXPECT_FALSE(lib.members[2].compressed);
    // A member stored without compression must be the stand-alone file byte for byte.
    EXPECT_EQ(lib.members[2].contents, LoadFixture("leaf.vi"));
    EXPECT_EQ(ReadAppRes(LoadFixture("qxapp.rsc")).vers.at(1).version, 0x7006061u);
}

TEST(ViFixtureReady, AssembledCodeHasItsCallSitesAndRelocations) {
    struct Want {
        // The comparison keeps the order of the patch list, so moving a call in the assembly
        // source changes the expected row. Slot 445 comes first because InitCodePtrs calls it to
        // install the defaults; 432 is the exit through which the start code leaves, and it ends
        // each row.
        const char* name;
        std::vector<int32_t> slots;
        size_t relocations; // the entry routine first, then the code base, then continuations
    } wants[] = {{"noop", {445, 432}, 2},
                 {"add", {445, 745, 432}, 2},
                 {"caller", {445, 429, 432}, 3},
                 {"wholeaxis", {445, 702, 745, 432}, 3},
                 {"wholetltp", {445, 430, 618, 621, 620, 619, 745, 432}, 7},
                 {"wholepoint", {445, 430, 618, 620, 619, 745, 432}, 6}};
    for (const Want& w : wants) {
        const auto bin = resfixture::LoadFile(std::string(VI_CODE_DIR) + "/" + w.name + ".bin");
        ASSERT_TRUE(bin) << w.name;
        // ParseCode works on the block as stored, before binding: address words still hold offsets
        // from the start of the block.
        const CodeInfo ci = ParseCode(*bin);
        std::vector<int32_t> slots;
        for (const CallSite& s : ci.callSites)
            slots.push_back(s.index);
        EXPECT_EQ(slots, w.slots) << w.name;
        // Fatal because the first relocation is used as an index right below.
        ASSERT_EQ(ci.relocations.size(), w.relocations) << w.name;
        // The relocated word holds the entry routine's offset inside the code.
        const uint32_t entry = (*bin)[ci.relocations[0]] | (*bin)[ci.relocations[0] + 1] << 8;
        EXPECT_GT(entry, ci.initCodePtrs);
        EXPECT_LT(entry, ci.codeEnd);
        // Every call site is preceded by a relative call (0xE8) or a move of an immediate (0xB8-0xBF).
        for (const CallSite& s : ci.callSites) {
            // The opcode sits right before the four bytes to be patched and decides what goes in:
            // a call takes the distance from the end of the operand, a move the routine's absolute
            // address. The low three bits of the move's opcode select the register, so the mask
            // 0xF8 accepts all eight.
            const uint8_t op = (*bin)[s.offset - 1];
            EXPECT_TRUE(op == 0xE8 || (op & 0xF8) == 0xB8) << w.name << " " << s.offset;
        }
    }
}

// A call-library link ("xfun" in a description) is an 'XFun' reference of
// the data space's link information: the function's linker name, the offset
// of the data word that receives its address, the library's path relative
// to the VI.
TEST(ViFixtureReady, LibraryFunctionsAreLinkedToTheirDataWords) {
    const ViRead axis = ReadVI(LoadFixture("wholeaxis.vi"));
    ASSERT_TRUE(axis.lids.has_value());
    std::vector<std::string> names;
    std::vector<int32_t> offsets;
    for (const LinkRefSpec& r : axis.lids->publics.at(0).refs) {
        EXPECT_EQ(r.cls, Fcc("XFun"));
        EXPECT_EQ(r.path.pathType, 1);
        EXPECT_EQ(r.path.components, (std::vector<std::string>{"kqmcdrv.dll"}));
        names.push_back(r.name);
        // Each function has exactly one data word to receive its address; the check also guards
        // the index that follows.
        ASSERT_EQ(r.offsets.size(), 1u);
        // Measured from the start of the data space: the 328-byte header, two numbers of 8 bytes
        // and three of 4 give 328 + 16 + 12 = 356.
        offsets.push_back(r.offsets[0]);
    }
    EXPECT_EQ(names, (std::vector<std::string>{"kqmcdrv.dll:kqmcCreateInstance"}));
    // Two numbers of 8 bytes and three of 4 come before the word.
    EXPECT_EQ(offsets, (std::vector<int32_t>{356}));
}

// Starts memory, threads and time once for the whole program, before the first test. A fatal
// failure here keeps the tests from running at all.
class EngineEnvironment : public ::testing::Environment {
public:
    void SetUp() override {
        ASSERT_EQ(MemInit(), kMgErrNone);
        ASSERT_EQ(ThInit(), kMgErrNone);
        ASSERT_EQ(TimeMgrInit(), kMgErrNone);
    }
};
// The initializer is what counts: it registers the environment before main runs the tests.
// GoogleTest takes ownership and deletes the object, so nothing here may delete it.
const auto* gEnv = ::testing::AddGlobalTestEnvironment(new EngineEnvironment);

// Each test gets a target root of its own in a temporary directory, so the files it copies there
// don't meet those of another test. TearDown closes the resource manager while that root is still
// set and clears the root last.
class ViFixtureEngine : public ::testing::Test {
protected:
    void SetUp() override {
        pl::SetTargetRoot(mRoot.Dir().c_str());
        ASSERT_EQ(FMInit(), kMgErrNone);
        ASSERT_EQ(RInitResourceMgr(), kMgErrNone);
    }
    void TearDown() override {
        RFiniResourceMgr();
        pl::SetTargetRoot(nullptr);
    }
    qxtest::TempTargetRoot mRoot;
};

// Every file the builder wrote opens with the engine's resource manager, with
// the file type, resources and ids the builder's own reader finds.
TEST_F(ViFixtureEngine, EveryFixtureOpensWithTheResourceManager) {
    for (const char* n : kFixtures) {
        SCOPED_TRACE(n);
        const Bytes bytes = LoadFixture(n);
        ASSERT_TRUE(resfixture::SaveFile(mRoot.Host(std::string("C/") + n), bytes));
        const resfixture::ReadResult rr = resfixture::Read(bytes);
        ASSERT_TRUE(rr.ok());
        qxtest::TestPath path(std::string("C:\\") + n);
        MCCookie ref = 0;
        uInt32 type = 0, creator = 0;
        ASSERT_EQ(ROpenFile(path, kFMOpenRead, &ref, &type, &creator), kMgErrNone);
        EXPECT_EQ(type, rr.contents.fileType);
        EXPECT_EQ(creator, Fcc("QRVX"));
        int32 types = 0;
        EXPECT_EQ(RCountTypes(ref, &types), kMgErrNone);
        // The engine counts types, not resources, so the number is compared with the type list of
        // the map.
        EXPECT_EQ(types, static_cast<int32>(rr.layout.map->types.size()));
        for (const auto& r : rr.contents.resources) {
            UHandle h = nullptr;
            ASSERT_EQ(RGet(ref, r.type, r.id, &h), kMgErrNone) << FccText(r.type) << " " << r.id;
            // Fatal: memcmp below reads r.data.size() bytes from the handle, which must hold that
            // many.
            ASSERT_EQ(static_cast<size_t>(AZGetHandleSize(h)), r.data.size());
            EXPECT_EQ(std::memcmp(*h, r.data.data(), r.data.size()), 0) << FccText(r.type) << " " << r.id;
            if (r.name) {
                // The name is passed as a Pascal string, a length byte followed by the characters:
                // "top.vi" becomes 6 and six letters. A name must therefore fit in 255 characters.
                // Just the success of the lookup is checked, since the data was compared by id
                // above.
                std::vector<uChar> ps(1 + r.name->size());
                ps[0] = static_cast<uChar>(r.name->size());
                std::memcpy(ps.data() + 1, r.name->data(), r.name->size());
                UHandle hn = nullptr;
                EXPECT_EQ(RGetNamed(ref, r.type, ps.data(), &hn), kMgErrNone) << *r.name;
            }
        }
        // Controls, archives and the application resource file are left out of this check.
        if (rr.contents.fileType == kTypeVI) {
            // All of a VI's resources share the id RSID holds.
            UHandle rsid = nullptr;
            ASSERT_EQ(RGetInd(ref, Fcc("RSID"), 1, &rsid), kMgErrNone);
            // The stored word is big-endian and has to be converted before it can serve as an id.
            const int32_t id =
                static_cast<int32_t>(resfixture::GetBE32(std::span<const uint8_t>(static_cast<uint8_t*>(*rsid), 4), 0));
            for (vifixture::FourCC t : {Fcc("QXSR"), Fcc("CPTM"), Fcc("LIvi"), Fcc("VITS")}) {
                UHandle h = nullptr;
                EXPECT_EQ(RGet(ref, t, id, &h), kMgErrNone) << FccText(t);
            }
        }
        if (std::string(n) == "qxapp.rsc") {
            // Room for the longest Pascal string: the length byte and 255 characters. The text
            // therefore starts at buf + 1.
            uChar buf[256] = {};
            EXPECT_EQ(RGetIndString(ref, buf, kTokenList, 3), kMgErrNone);
            EXPECT_EQ(std::string(reinterpret_cast<char*>(buf + 1), buf[0]), "viSearchPath");
            UHandle v = nullptr;
            ASSERT_EQ(RGet(ref, Fcc("vers"), 1, &v), kMgErrNone);
            EXPECT_EQ(resfixture::GetBE32(std::span<const uint8_t>(static_cast<uint8_t*>(*v), 4), 0), 0x7006061u);
        }
        EXPECT_EQ(RCloseFile(ref), kMgErrNone);
    }
}

// ---------------------------------------------------------------------------
// vimake and vidump as programs

int RunTool(const std::string& cmd, std::string* out = nullptr) {
    // The command goes through the shell, so paths in it must not contain blanks or other
    // characters the shell interprets. Error output is merged into the same pipe, which lets the
    // tests search messages and normal output together.
    FILE* p = popen((cmd + " 2>&1").c_str(), "r");
    if (!p) return -1;
    std::string text;
    char buf[4096];
    size_t n;
    // The output is read to its end before pclose waits for the program; otherwise a program with
    // much to print could block on a full pipe.
    while ((n = fread(buf, 1, sizeof buf, p)) > 0)
        text.append(buf, n);
    const int status = pclose(p);
    if (out) *out = text;
    // The raw wait status has to be decoded first. A program ended by a signal gives -1, which
    // can't be mistaken for the exit codes 0 and 1 that the tests expect.
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TEST(ViFixtureTools, VidumpPrintsEveryFixtureAndNamesAFault) {
    for (const char* n : kFixtures) {
        std::string out;
        EXPECT_EQ(RunTool(std::string(VIDUMP_PATH) + " " + Fixture(n) + " --members", &out), 0) << n << out;
        // Two spellings are searched, a fault with an offset and one without. The exit code alone
        // wouldn't show a fault that was printed but not counted.
        EXPECT_EQ(out.find("fault at"), std::string::npos) << out;
        EXPECT_EQ(out.find("fault:"), std::string::npos) << out;
    }
    std::string out;
    RunTool(std::string(VIDUMP_PATH) + " " + Fixture("leaf.vi"), &out);
    EXPECT_NE(out.find("default I32/0x20 'x' = 2"), std::string::npos) << out;
    EXPECT_NE(out.find("call site 0xA2 -> slot 745"), std::string::npos) << out;

    const ViImage img = BuildVI(MinimalVI());
    Bytes bad = img.bytes;
    // The marker that ends a public is 3; 9 makes this one field wrong and leaves the rest of the
    // file intact.
    resfixture::PutBE16(bad, img.field("LIvi.public0.endMarker").offset, 9);
    char tmpl[] = "/tmp/vidumpXXXXXX";
    // mkstemp replaces the X's in tmpl with a unique name and creates the file. The descriptor
    // isn't needed, because SaveFile writes by name.
    const int fd = mkstemp(tmpl);
    ASSERT_GE(fd, 0);
    close(fd);
    ASSERT_TRUE(resfixture::SaveFile(tmpl, bad));
    EXPECT_EQ(RunTool(std::string(VIDUMP_PATH) + " " + tmpl, &out), 1);
    // Field offsets count from the start of the file, as the poke above relies on, and vidump must
    // report the same number in decimal.
    EXPECT_NE(out.find("fault at offset " + std::to_string(img.field("LIvi.public0.endMarker").offset)),
              std::string::npos)
        << out;
    std::remove(tmpl);
}

TEST(ViFixtureTools, VimakeWritesADescriptionAndReportsBadLines) {
    char dir[] = "/tmp/vimakeXXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    const std::string desc = std::string(dir) + "/d.txt";
    // The stream is a temporary, destroyed at the end of the statement; that writes out and closes
    // the file before vimake opens it. The archive names x.vi, which the block before it
    // describes.
    std::ofstream(desc) << "vi x.vi\n  conpane Func(0; 0 DBL 'v')\n  data DBL 'v' = 1.5\n  tag 'k' I32 = 3\nend\n"
                           "archive x.qlb\n  member x.vi top stored\nend\napp a.rsc\n  token 3 path\nend\n";
    std::string out;
    ASSERT_EQ(RunTool(std::string(VIMAKE_PATH) + " -o " + dir + " " + desc, &out), 0) << out;
    const ViRead r = ReadVI(resfixture::LoadFile(std::string(dir) + "/x.vi").value());
    // The VI has a single data element, so its default is item 0.
    EXPECT_EQ(r.defaults->items.at(0).f, 1.5);
    EXPECT_EQ(ReadArchive(resfixture::LoadFile(std::string(dir) + "/x.qlb").value()).members.at(0).name, "x.vi");
    EXPECT_EQ(ReadAppRes(resfixture::LoadFile(std::string(dir) + "/a.rsc").value()).stringLists.at(kTokenList)[2],
              "path");

    // Both descriptions are wrong in their second line: the first uses Int32 where the type is
    // spelled I32, the second gives a function without a library. vimake must exit with 1 and name
    // that line.
    for (const char* bad : {"vi y.vi\n  data Int32 'v'\nend\n", "vi y.vi\n  xfun 0 \"NoLibrary\"\nend\n"}) {
        // Opening the file again truncates it, so nothing of the previous description remains.
        std::ofstream(desc) << bad;
        EXPECT_EQ(RunTool(std::string(VIMAKE_PATH) + " -o " + dir + " " + desc, &out), 1) << bad;
        EXPECT_NE(out.find("line 2"), std::string::npos) << out;
    }
    RunTool(std::string("rm -rf ") + dir);
}

} // namespace
