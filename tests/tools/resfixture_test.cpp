// Tests of the resource-file fixture builder: golden images written by hand,
// writer -> reader round trips over a table of files, every field corrupted in
// turn, and the resdump/resmake tools run as programs.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <functional>
#include <stdexcept>
#include <string>
#include <unistd.h>

#include "tests/tools/resfixture_golden.h"
#include "tools/resfixture/resfixture.h"

namespace {

using namespace resfixture;

// Checks a resource-file writer and its reader against hand-written bytes, against each other and
// against damaged input. Contents go through Write, which returns the bytes and a Layout with the
// position of the fields, and Read turns the bytes back into contents and a layout to compare. The
// corruption tests use the writer's layout to find the field they patch, so they depend on the
// layout checks made before them. Many tests read both strictly and laxly, because some files are
// refused only in strict mode. The last test runs the command-line tools on a temporary file.
Bytes ToBytes(const uint8_t* p, size_t n) {
    return Bytes(p, p + n);
}
// Takes the array by reference so that N is deduced and no golden image can be passed with a wrong
// length.
template <size_t N> Bytes ToBytes(const uint8_t (&a)[N]) {
    return ToBytes(a, N);
}
Bytes Text(const std::string& s) {
    return Bytes(s.begin(), s.end());
}
// Makes recognizable data: seed 1 and three bytes give 1, 8, 15, wrapping at 256. Different seeds
// make records differ, so data returned for the wrong resource shows up in a comparison.
Bytes Pattern(size_t n, uint8_t seed) {
    Bytes b(n);
    for (size_t i = 0; i < n; ++i)
        b[i] = static_cast<uint8_t>(seed + i * 7);
    return b;
}

// The type parameter is an array of five, four characters and the terminator, so a literal of
// another length does not compile. A name of std::nullopt means no name, which is not the same as
// an empty one.
Resource Res(const char (&type)[5], int32_t id, std::optional<std::string> name, uint32_t attrs, Bytes data) {
    Resource r;
    r.type = Fcc(type);
    r.id = id;
    r.name = std::move(name);
    r.attributes = attrs;
    r.data = std::move(data);
    return r;
}

// The golden file's resources, in the order they were given.
Contents GoldenContents() {
    Contents c;
    // Id 7 comes before id 3 and another type stands between them, so the writer has to group by
    // type and sort ids to match the golden image.
    c.resources.push_back(Res("STR ", 7, "ab", 0, Text("hi")));
    c.resources.push_back(Res("DATA", -1, std::nullopt, kResAttrProtected, {}));
    c.resources.push_back(Res("STR ", 3, std::nullopt, kResAttrChanged, {1, 2, 3, 4}));
    return c;
}

// What a reader gives back: types in list order, each type's ids ascending.
Contents Normalized(Contents c, const WriteOptions& o) {
    // Without an explicit type order, types rank by first appearance in the input. For the golden
    // contents that gives "STR " and then "DATA".
    std::vector<FourCC> types = o.typeOrder;
    if (types.empty())
        for (const Resource& r : c.resources)
            if (std::find(types.begin(), types.end(), r.type) == types.end()) types.push_back(r.type);
    // The rank is the type's index in the list; a type that is not listed would get the list's
    // size and sort last.
    auto rank = [&](FourCC t) { return std::find(types.begin(), types.end(), t) - types.begin(); };
    // With sortIds off, two resources of one type compare as equal, and the stable sort keeps
    // their input order. With it on, the golden ids 7, -1, 3 come out as 3, 7, -1, because the
    // type ranks before the id.
    std::stable_sort(c.resources.begin(), c.resources.end(), [&](const Resource& a, const Resource& b) {
        if (rank(a.type) != rank(b.type)) return rank(a.type) < rank(b.type);
        return o.sortIds && a.id < b.id;
    });
    return c;
}

// ---------------------------------------------------------------------------
// Golden bytes

TEST(ResFixtureGolden, WriteEmptyFileGivesTheCreatedHeader) {
    const Image image = Write(Contents{});
    EXPECT_EQ(image.bytes, ToBytes(resgolden::kEmptyFile));
    // No resources means 32 bytes of header and nothing else, so the layout has no map. Code that
    // uses layout.map must test it first.
    EXPECT_FALSE(image.layout.map.has_value());
}

TEST(ResFixtureGolden, WriteThreeResourcesMatchesHandWrittenImage) {
    const Image image = Write(GoldenContents());
    // Stops the test on a mismatch, since the positions checked below mean something only for this
    // exact image.
    ASSERT_EQ(image.bytes, ToBytes(resgolden::kThreeResources));

    const Layout& l = image.layout;
    ASSERT_TRUE(l.map);
    EXPECT_EQ(l.map->start, resgolden::kThreeMap);
    EXPECT_EQ(l.map->typeCount, resgolden::kThreeTypeList);
    // References are indexed in map order, not input order: 0 is C, 1 is A and 2 is B.
    EXPECT_EQ(l.map->refs[0].start, resgolden::kThreeRefs);
    EXPECT_EQ(l.map->nameList, resgolden::kThreeNameList);
    // One length byte and the two characters of "ab".
    EXPECT_EQ(l.map->nameListSize, 3u);
    EXPECT_EQ(l.map->refs[1].name, resgolden::kThreeNameList);
    EXPECT_EQ(l.map->refs[1].record, 40u); // A's record: data block 32 + 8
    // This is where the field lies, not its value: 104 for the type list, 4 for the count, 12 for
    // the "STR " entry and 8 for the type and count of "DATA" give 128.
    EXPECT_EQ(l.map->types[1].refListOffset, resgolden::kThreeTypeList + 4 + 12 + 8);
}

TEST(ResFixtureGolden, ReadThreeResourcesGivesMapOrder) {
    const ReadResult r = Read(resgolden::kThreeResources);
    ASSERT_TRUE(r.ok()) << r.message;
    Contents expected = GoldenContents();
    // Rearranges A, B, C into C, A, B, the order of the reference records. The list copies the
    // elements before the assignment replaces them.
    expected.resources = {expected.resources[2], expected.resources[0], expected.resources[1]};
    EXPECT_EQ(r.contents, expected);
    // The reader has to find the same field positions that the writer noted while writing.
    EXPECT_EQ(r.layout, Write(GoldenContents()).layout);
}

TEST(ResFixtureGolden, ReadVersion2AcceptsAnyLineEnd) {
    const ReadResult r = Read(resgolden::kVersion2Empty);
    ASSERT_TRUE(r.ok()) << r.message;
    EXPECT_EQ(r.contents.version, 2);
    EXPECT_TRUE(r.contents.resources.empty());

    Contents c;
    c.version = 2;
    // The writer stores the line-end bytes as given, which is what lets other tests make headers
    // with wrong ones.
    c.lineEnd = {0, 0};
    EXPECT_EQ(Write(c).bytes, ToBytes(resgolden::kVersion2Empty));
}

TEST(ResFixtureGolden, WriteAppendedBlockPutsOffsetTrailerLast) {
    // The literal is split because a hex escape takes in every hex digit that follows, and the E
    // of "ELF" would become part of it.
    const Bytes host = Text("\x7f"
                            "ELFhost!!");
    WriteOptions o;
    o.appendTo = host;
    const Image image = Write(GoldenContents(), o);

    Bytes expected = host;
    expected.insert(expected.end(), std::begin(resgolden::kThreeResources), std::end(resgolden::kThreeResources));
    // The trailer is the block's start as a big-endian word. The host has 1 + 9 = 10 bytes, hence
    // 0x0A.
    for (uint8_t b : {0x00, 0x00, 0x00, 0x0A})
        expected.push_back(b);
    // The block is byte for byte the standalone file, so the offsets stored in it count from the
    // block's own start and not from the start of the image.
    EXPECT_EQ(image.bytes, expected);
    EXPECT_EQ(AppendBlock(host, ToBytes(resgolden::kThreeResources)), expected);
    EXPECT_EQ(image.layout.base, host.size());
    EXPECT_EQ(image.layout.trailer, host.size() + sizeof resgolden::kThreeResources);
    // Layout positions, unlike the stored offsets, count from the start of the whole image: 10 +
    // 52 = 62.
    EXPECT_EQ(image.layout.map->start, host.size() + resgolden::kThreeMap);
}

TEST(ResFixtureGolden, EncodeStringListsMatchHandWrittenBytes) {
    EXPECT_EQ(EncodeStrList({"a", ""}), ToBytes(resgolden::kStrList));
    EXPECT_EQ(EncodeLStrList({"x", "hello"}), ToBytes(resgolden::kLStrList));
    EXPECT_EQ(EncodeStr("hey"), (Bytes{3, 'h', 'e', 'y'}));
    EXPECT_EQ(Fcc("STR#"), 0x23525453u); // first character in the lowest byte
    EXPECT_EQ(FccText(Fcc("STR ")), "STR ");
    // A record is a 4-byte count and the data, rounded up to a multiple of 4. 4092 bytes fill 4096
    // exactly, while 4093 need 4097 and take 4100.
    EXPECT_EQ(RecordSize(0), 4u);
    EXPECT_EQ(RecordSize(4092), 4096u);
    EXPECT_EQ(RecordSize(4093), 4100u);
}

// ---------------------------------------------------------------------------
// Round trips

struct RoundTripCase {
    // Becomes part of the test's name, so it must be unique in the table and made of letters,
    // digits or underscores.
    std::string name;
    Contents contents;
    WriteOptions options;
};

std::vector<RoundTripCase> RoundTripCases() {
    std::vector<RoundTripCase> cases;
    cases.push_back({"Empty", {}, {}});
    {
        WriteOptions o;
        o.emptyForm = EmptyForm::BareMap;
        cases.push_back({"EmptyBareMap", {}, o});
    }
    {
        Contents c;
        c.resources.push_back(Res("vers", 1, std::nullopt, 0, Text("1.0")));
        cases.push_back({"OneResource", c, {}});
    }
    {
        // Types named in an unsorted order, ids given unsorted, negative and extreme ids.
        Contents c;
        // Expected back are "mmmm" 0, then "zzzz" INT32_MIN, -7, 5, then "aaaa" 1, INT32_MAX. Ids
        // must be compared as signed numbers, or the negative ones would land after the positive
        // ones.
        c.resources.push_back(Res("zzzz", 5, std::nullopt, 0, Pattern(3, 1)));
        c.resources.push_back(Res("aaaa", INT32_MAX, std::nullopt, 0, Pattern(1, 2)));
        c.resources.push_back(Res("zzzz", -7, std::nullopt, 0, Pattern(0, 3)));
        c.resources.push_back(Res("mmmm", 0, std::nullopt, 0, Pattern(6, 4)));
        c.resources.push_back(Res("zzzz", INT32_MIN, std::nullopt, 0, Pattern(8, 5)));
        c.resources.push_back(Res("aaaa", 1, std::nullopt, 0, Pattern(2, 6)));
        WriteOptions o;
        o.typeOrder = {Fcc("mmmm"), Fcc("zzzz"), Fcc("aaaa")};
        cases.push_back({"ManyTypesUnsorted", c, o});
    }
    {
        // Names on some resources, added in an order that is not the map order,
        // an empty name and a 255-byte name.
        Contents c;
        c.resources.push_back(Res("QXIN", 30, "third.vi", 0, Text("x")));
        c.resources.push_back(Res("QXIN", 10, std::nullopt, 0, Text("yy")));
        // An empty name still has a length byte in the name list and must come back as a name, not
        // as none.
        c.resources.push_back(Res("icl8", 1, "", 0, Text("zzz")));
        // 255 is the largest length that the name's single length byte can hold.
        c.resources.push_back(Res("QXIN", 20, std::string(255, 'N'), 0, Text("wwww")));
        c.resources.push_back(Res("icl8", 0, "Icon", 0, Text("v")));
        cases.push_back({"Names", c, {}});
        WriteOptions o;
        // The two options change where names and records lie in the file but not the order of the
        // references, so Normalized ignores them and the same contents are expected.
        o.nameOrder = NameOrder::Reference;
        o.dataOrder = DataOrder::Input;
        cases.push_back({"NamesInMapOrderRecordsInInputOrder", c, o});
    }
    {
        // Record sizes around every padding and the 4096-byte record boundary.
        Contents c;
        // Sizes 0 to 8 go through every remainder of 4 at least twice. Size 0 gives a 4-byte
        // record, 1 to 4 give 8 bytes, and 5 to 8 give 12.
        for (int n = 0; n < 9; ++n)
            c.resources.push_back(Res("pad ", n, std::nullopt, 0, Pattern(n, 9)));
        c.resources.push_back(Res("long", 4092, std::nullopt, 0, Pattern(4092, 1)));
        c.resources.push_back(Res("long", 4093, std::nullopt, 0, Pattern(4093, 2)));
        c.resources.push_back(Res("long", 100000, std::nullopt, 0, Pattern(100000, 3)));
        cases.push_back({"LongData", c, {}});
    }
    {
        Contents c;
        c.version = 2;
        // Arbitrary bytes are allowed here because the line end is not checked in version 2.
        c.lineEnd = {0x12, 0x34};
        c.resources.push_back(Res("STR ", 1, "v2", 0, EncodeStr("two")));
        cases.push_back({"Version2", c, {}});
        // The case above holds its own copy, so c can be changed for the next one. Version 7 needs
        // the real line end again, or the reader would refuse it.
        c.version = 7;
        c.lineEnd = {0x0D, 0x0A};
        cases.push_back({"Version7", c, {}});
    }
    {
        // Attribute words, slots, reserved words and map attributes carried through.
        Contents c;
        c.fileType = Fcc("QXAR");
        c.creator = Fcc("QXRT");
        // The words all differ and have no repeated bytes, so a swapped field or a wrong byte
        // order shows up in the comparison.
        c.mapAttributes = 0x12345678;
        c.reserved1 = 0xA1B2C3D4;
        c.reserved2 = 0x01020304;
        c.resources.push_back(
            Res("STR#", 2, "list", kResAttrProtected | kResAttrChanged | 0x100, EncodeStrList({"a"})));
        c.resources.back().slot = 0xCAFEF00D;
        cases.push_back({"AttributesAndRawWords", c, {}});
    }
    {
        Contents c = GoldenContents();
        WriteOptions o;
        // The block then starts at 1001, where none of its words is aligned in the image. Record
        // padding has to be reckoned inside the block.
        o.appendTo = Pattern(1001, 77); // an odd-sized host file
        cases.push_back({"AppendedBlock", c, o});
        // Without resources, what is appended after the host is a bare 32-byte header and its
        // trailer.
        c.resources.clear();
        o.appendTo = Text("host");
        cases.push_back({"AppendedEmpty", c, o});
    }
    return cases;
}

class ResFixtureRoundTrip : public ::testing::TestWithParam<RoundTripCase> {};

TEST_P(ResFixtureRoundTrip, WriteThenReadGivesContentsAndLayoutBack) {
    const RoundTripCase& tc = GetParam();
    const Image image = Write(tc.contents, tc.options);
    // Whatever the writer makes must pass the strict checks, and a lax read must return exactly
    // the same contents and layout.
    for (bool strict : {true, false}) {
        ReadOptions ro;
        ro.strict = strict;
        const ReadResult r = Read(image.bytes, ro);
        ASSERT_TRUE(r.ok()) << r.message;
        // The writer groups and sorts the resources, so comparing with the contents as given would
        // fail for the unsorted cases.
        Contents expected = Normalized(tc.contents, tc.options);
        if (!image.layout.map) {
            // A header-only file has no map: nothing of the map comes back.
            expected.mapAttributes = 0;
        }
        EXPECT_EQ(r.contents, expected);
        // Compares all positions at once, optional parts such as the map and the trailer included.
        EXPECT_EQ(r.layout, image.layout);
    }
}

// Checks the layout against the raw bytes. The round trip alone would not notice a position that
// the writer and the reader both get wrong.
TEST_P(ResFixtureRoundTrip, ReadRecordsMatchEveryLaidOutField) {
    const RoundTripCase& tc = GetParam();
    const Image image = Write(tc.contents, tc.options);
    const Layout& l = image.layout;
    EXPECT_EQ(GetFcc(image.bytes, l.header.magic), Fcc("RSRC"));
    EXPECT_EQ(GetBE32(image.bytes, l.header.dataOffset), 32u);
    // Stored offsets count from the block's start, and the map follows the data directly. The
    // golden file has 32 + 20 = 52; a header-only file has 32 + 0.
    EXPECT_EQ(GetBE32(image.bytes, l.header.mapOffset), 32u + l.dataSize);
    if (!l.map) return;
    // The map is the last part of the block, so it ends at the trailer of an appended block and
    // otherwise at the end of the image.
    EXPECT_EQ(l.map->start + l.map->size, l.trailer ? *l.trailer : image.bytes.size());
    const ReadResult r = Read(image.bytes);
    ASSERT_TRUE(r.ok()) << r.message;
    // The layout's references and the resources read back run in the same map order, so one index
    // serves both.
    for (size_t i = 0; i < l.map->refs.size(); ++i) {
        const RefFields& f = l.map->refs[i];
        const Resource& res = r.contents.resources[i];
        EXPECT_EQ(static_cast<int32_t>(GetBE32(image.bytes, f.id)), res.id);
        EXPECT_EQ(GetBE32(image.bytes, f.record), res.data.size());
        // A reference stores an offset into the data block; the layout holds the position in the
        // image. For the golden A that is 32 + 8 = 40.
        EXPECT_EQ(f.record, l.data + GetBE32(image.bytes, f.dataOffset));
        EXPECT_EQ(f.name.has_value(), res.name.has_value());
        if (f.name) {
            // Name offsets count from the name list. A resource without a name has no position to
            // check here.
            EXPECT_EQ(*f.name, l.map->nameList + GetBE32(image.bytes, f.nameOffset));
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, ResFixtureRoundTrip, ::testing::ValuesIn(RoundTripCases()),
                         [](const auto& info) { return info.param.name; });

TEST(ResFixtureWrite, UnsortedIdsOnRequestAreRejectedByTheReader) {
    Contents c;
    c.resources.push_back(Res("TYPE", 2, std::nullopt, 0, {}));
    c.resources.push_back(Res("TYPE", 1, std::nullopt, 0, {}));
    WriteOptions o;
    // Leaves the ids as 2, 1, a file that the writer makes only on request, to show that the
    // reader checks the order itself.
    o.sortIds = false;
    const ReadResult r = Read(Write(c, o).bytes);
    EXPECT_EQ(r.error, ReadError::RefOrder) << r.message;
    // This write sorts again, but two equal ids cannot be put in order: ids within a type must
    // strictly increase.
    c.resources[1].id = 2; // a duplicate id is as bad
    EXPECT_EQ(Read(Write(c).bytes).error, ReadError::RefOrder);
}

TEST(ResFixtureWrite, RefusesInputTheFormatCannotHold) {
    Contents c;
    c.resources.push_back(Res("TYPE", 1, std::string(256, 'x'), 0, {}));
    EXPECT_THROW(Write(c), std::invalid_argument);
    // Makes the name valid, so the exceptions below can come only from the type order. That list
    // must name each type in use exactly once.
    c.resources[0].name = "ok";
    WriteOptions o;
    o.typeOrder = {Fcc("OTHR")};
    EXPECT_THROW(Write(c, o), std::invalid_argument); // misses a type in use
    o.typeOrder = {Fcc("TYPE"), Fcc("OTHR")};
    EXPECT_THROW(Write(c, o), std::invalid_argument); // names a type without resources
    o.typeOrder = {Fcc("TYPE"), Fcc("TYPE")};
    EXPECT_THROW(Write(c, o), std::invalid_argument);
}

// ---------------------------------------------------------------------------
// Header forms

TEST(ResFixtureRead, HeaderValidityByVersionAndLineEnd) {
    struct Case {
        // Signed, so negative versions can be written; they must be refused like 0 and 1 and not
        // pass as large numbers.
        int16_t version;
        uint8_t lineEnd0, lineEnd1;
        ReadError expected;
    } cases[] = {
        {3, 0x0D, 0x0A, ReadError::None},
        {2, 0xAB, 0xCD, ReadError::None},
        {7, 0x0D, 0x0A, ReadError::None},
        {3, 0x0A, 0x0D, ReadError::BadLineEnd},
        {7, 0x00, 0x00, ReadError::BadLineEnd},
        {1, 0x0D, 0x0A, ReadError::BadVersion},
        {0, 0x0D, 0x0A, ReadError::BadVersion},
        {-1, 0x0D, 0x0A, ReadError::BadVersion},
        {INT16_MIN, 0x0D, 0x0A, ReadError::BadVersion},
    };
    for (const Case& tc : cases) {
        Contents c = GoldenContents();
        c.version = tc.version;
        c.lineEnd = {tc.lineEnd0, tc.lineEnd1};
        // The writer does not check the version or the line end, so refusing them is up to the
        // reader. The rows with a bad version have a correct line end, which leaves one possible
        // cause.
        const ReadResult r = Read(Write(c).bytes);
        EXPECT_EQ(r.error, tc.expected) << "version " << tc.version << ": " << r.message;
    }
}

TEST(ResFixtureRead, ShortImagesAreTooShortNotBadMagic) {
    const Bytes golden = ToBytes(resgolden::kThreeResources);
    // All are below the 32 bytes of a header. With 20 bytes the magic is complete and correct, and
    // the size must still be what is reported.
    for (size_t n : {0u, 1u, 20u, 31u}) {
        const ReadResult r = Read(std::span(golden.data(), n));
        EXPECT_EQ(r.error, ReadError::TooShort) << n;
    }
    // Every truncation of a complete file is refused.
    for (size_t n = 0; n < golden.size(); ++n)
        EXPECT_FALSE(Read(std::span(golden.data(), n)).ok()) << n;
}

TEST(ResFixtureRead, AppendedBlockIsFoundOnlyWhenSearched) {
    WriteOptions o;
    o.appendTo = Text("not a resource file, just some program bytes");
    const Image image = Write(GoldenContents(), o);
    ReadOptions ro;
    // Limits the read to a header at offset 0, where the host's text stands in place of the magic.
    ro.searchAppended = false;
    EXPECT_EQ(Read(image.bytes, ro).error, ReadError::BadMagic);
    const ReadResult r = Read(image.bytes);
    ASSERT_TRUE(r.ok()) << r.message;
    EXPECT_EQ(r.layout.base, o.appendTo->size());

    // Trailer pointing outside: the error of the header at 0.
    Bytes bad = image.bytes;
    // Replaces the block's offset with one far beyond the image. The reader must then fall back to
    // the error for offset 0 and not follow it.
    PutBE32(bad, *image.layout.trailer, 0xFFFFFF00);
    EXPECT_EQ(Read(bad).error, ReadError::BadMagic);
    // Trailer pointing at a corrupt block: that block's error.
    bad = image.bytes;
    // The position already includes the host's length, so this changes the version of the appended
    // block. Its magic stays valid, and the block's own error is expected.
    PutBE16(bad, image.layout.header.version, 1);
    const ReadResult r2 = Read(bad);
    EXPECT_EQ(r2.error, ReadError::BadVersion) << r2.message;
}

TEST(ResFixtureRead, NameListOffsetLeftAfterLastNameRemovedIsAccepted) {
    // Removing the last named resource leaves the name-list offset at the end of
    // the map with no names behind it.
    Contents c = GoldenContents();
    // Resource 0 is the only one with a name, so the name list becomes empty.
    c.resources[0].name.reset();
    Image image = Write(c);
    // Points the name list at the map's end, 52 + 28 + 3 * 20 = 140 here. An offset equal to the
    // map's size is the largest one accepted.
    PutBE32(image.bytes, image.layout.map->nameListOffset, static_cast<uint32_t>(image.layout.map->size));
    const ReadResult r = Read(image.bytes);
    ASSERT_TRUE(r.ok()) << r.message;
    EXPECT_EQ(r.layout.map->nameListSize, 0u);

    // Bytes behind the reference lists without a name list: only a strict read minds.
    Image grown = Write(c);
    grown.bytes.insert(grown.bytes.end(), {0, 0, 0, 0});
    // The map grows from 140 to 144 bytes. Both the header and its copy in the map get the new
    // size, so that the extra bytes are the one thing left to object to.
    const uint32_t mapSize = static_cast<uint32_t>(grown.layout.map->size + 4);
    PutBE32(grown.bytes, grown.layout.header.mapSize, mapSize);
    PutBE32(grown.bytes, grown.layout.map->header.mapSize, mapSize);
    EXPECT_EQ(Read(grown.bytes).error, ReadError::NameListOffset);
    ReadOptions lax;
    lax.strict = false;
    EXPECT_TRUE(Read(grown.bytes, lax).ok());
}

TEST(ResFixtureRead, LaxReadAcceptsMapBeforeData) {
    // Header, map, then data: a layout the writer never makes but any reader accepts.
    const Image image = Write(GoldenContents());
    const Layout& l = image.layout;
    const size_t mapSize = l.map->size;
    Bytes moved(image.bytes.begin(), image.bytes.begin() + 32);
    // The map runs to the end of the image, as nothing is appended here. The data block, which
    // ends where the map began, is added after it.
    moved.insert(moved.end(), image.bytes.begin() + l.map->start, image.bytes.end());
    moved.insert(moved.end(), image.bytes.begin() + l.data, image.bytes.begin() + l.map->start);
    // The header's copy is the first part of the map, which now starts at 32, so both copies are
    // patched alike.
    for (size_t header : {size_t{0}, size_t{32}}) {
        // In a header the map offset is at byte 16 and the data offset at byte 24. The map goes to
        // 32 and the data to 32 + 143 = 175. Offsets inside the map and the data block are
        // relative to those and need no change.
        PutBE32(moved, header + 16, 32);
        PutBE32(moved, header + 24, static_cast<uint32_t>(32 + mapSize));
    }
    ReadOptions lax;
    lax.strict = false;
    const ReadResult r = Read(moved, lax);
    ASSERT_TRUE(r.ok()) << r.message;
    EXPECT_EQ(r.contents, Read(image.bytes).contents);
    // A strict read insists on the writer's own arrangement, with the data before the map.
    EXPECT_EQ(Read(moved).error, ReadError::BlockLayout);
}

// ---------------------------------------------------------------------------
// Corruption: each field of a rich file in turn

Contents RichContents() {
    Contents c;
    // Five bytes leave three bytes of padding, which the PaddingNonzero row needs. The rows also
    // rely on "three" being the first name in the list and "neg" the last.
    c.resources.push_back(Res("STR ", 3, "three", 0, Pattern(5, 1)));
    c.resources.push_back(Res("STR ", 1, std::nullopt, 0, Pattern(1, 2)));
    c.resources.push_back(Res("icl8", 100, std::nullopt, 0, Pattern(1024, 3)));
    c.resources.push_back(Res("STR ", 2, "two", 0, {}));
    c.resources.push_back(Res("DATA", -5, "neg", kResAttrProtected, Pattern(4, 4)));
    return c;
}

struct Corruption {
    const char* name;
    // Gets the writer's layout of the intact image and patches through it, so no row needs fixed
    // file positions. It must change at least one byte.
    std::function<void(Bytes&, const Layout&)> apply;
    ReadError strict; // expected in strict mode
    ReadError lax;    // expected in lax mode
};

void Put(Bytes& b, size_t at, uint32_t v) {
    PutBE32(b, at, v);
}
// In the rich file: ref 0 "STR " 1 (no name), ref 1 "STR " 2 ("two", 0 bytes),
// ref 2 "STR " 3 ("three", 5 bytes), ref 3 "icl8" 100, ref 4 "DATA" -5 ("neg").
const RefFields& Ref(const Layout& l, size_t i) {
    // Uses at(), so a wrong index in a row throws instead of reading past the vector.
    return l.map->refs.at(i);
}
uint32_t MapSize(const Layout& l) {
    return static_cast<uint32_t>(l.map->size);
}

// Each row breaks one thing and names the first error expected in each mode. Where lax expects
// None, the file can still be read but is not what the writer would make: a RecordCountShorter
// record has count 4 in place of 5, so a lax read returns 4 bytes while a strict one sees a gap
// before the next record. Rows may expect different errors: a map size of 51 breaks the block
// layout in strict mode, and in lax mode falls below the map's 52-byte fixed part. A new check in
// the reader can change which error comes first.
const Corruption kCorruptions[] = {
    {"Magic", [](Bytes& b, const Layout& l) { PutFcc(b, l.header.magic, Fcc("RSRX")); }, ReadError::BadMagic,
     ReadError::BadMagic},
    {"LineEnd", [](Bytes& b, const Layout& l) { b[l.header.lineEnd + 1] = 0x0D; }, ReadError::BadLineEnd,
     ReadError::BadLineEnd},
    {"Version1", [](Bytes& b, const Layout& l) { PutBE16(b, l.header.version, 1); }, ReadError::BadVersion,
     ReadError::BadVersion},
    {"VersionNegative", [](Bytes& b, const Layout& l) { PutBE16(b, l.header.version, 0xFFFD); }, ReadError::BadVersion,
     ReadError::BadVersion},
    {"HeaderFileType", [](Bytes& b, const Layout& l) { PutFcc(b, l.header.fileType, Fcc("XXXX")); },
     ReadError::MapHeaderMismatch, ReadError::MapHeaderMismatch},
    {"HeaderCreator", [](Bytes& b, const Layout& l) { PutFcc(b, l.header.creator, Fcc("XXXX")); },
     ReadError::MapHeaderMismatch, ReadError::MapHeaderMismatch},
    {"MapOffsetPastEnd",
     [](Bytes& b, const Layout& l) { Put(b, l.header.mapOffset, GetBE32(b, l.header.mapOffset) + 1); },
     ReadError::MapOutside, ReadError::MapOutside},
    {"MapOffsetWraps", [](Bytes& b, const Layout& l) { Put(b, l.header.mapOffset, 0xFFFFFFF0); }, ReadError::MapOutside,
     ReadError::MapOutside},
    {"MapSizePastEnd", [](Bytes& b, const Layout& l) { Put(b, l.header.mapSize, MapSize(l) + 1); },
     ReadError::MapOutside, ReadError::MapOutside},
    {"MapSizeBelowFixedPart", [](Bytes& b, const Layout& l) { Put(b, l.header.mapSize, 51); }, ReadError::BlockLayout,
     ReadError::MapTooSmall},
    {"DataSizePastEnd", [](Bytes& b, const Layout& l) { Put(b, l.header.dataSize, 0x7FFFFFFF); },
     ReadError::DataOutside, ReadError::DataOutside},
    {"HeaderDataOffsetWraps", [](Bytes& b, const Layout& l) { Put(b, l.header.dataOffset, 0xFFFFFFFF); },
     ReadError::DataOutside, ReadError::DataOutside},
    {"DataOffsetShifted", [](Bytes& b, const Layout& l) { Put(b, l.header.dataOffset, 36); }, ReadError::BlockLayout,
     ReadError::DataLength},
    {"CopyMagic", [](Bytes& b, const Layout& l) { b[l.map->header.magic] = 'r'; }, ReadError::MapHeaderMismatch,
     ReadError::MapHeaderMismatch},
    {"CopyLineEnd", [](Bytes& b, const Layout& l) { b[l.map->header.lineEnd] = 0; }, ReadError::MapHeaderMismatch,
     ReadError::MapHeaderMismatch},
    {"CopyVersion", [](Bytes& b, const Layout& l) { PutBE16(b, l.map->header.version, 4); },
     ReadError::MapHeaderMismatch, ReadError::MapHeaderMismatch},
    {"CopyFileType", [](Bytes& b, const Layout& l) { PutFcc(b, l.map->header.fileType, Fcc("XXXX")); },
     ReadError::MapHeaderMismatch, ReadError::MapHeaderMismatch},
    {"CopyCreator", [](Bytes& b, const Layout& l) { PutFcc(b, l.map->header.creator, Fcc("XXXX")); },
     ReadError::MapHeaderMismatch, ReadError::MapHeaderMismatch},
    {"CopyMapOffset", [](Bytes& b, const Layout& l) { Put(b, l.map->header.mapOffset, 0); },
     ReadError::MapHeaderMismatch, ReadError::None},
    {"CopyDataSize", [](Bytes& b, const Layout& l) { Put(b, l.map->header.dataSize, 12345); },
     ReadError::MapHeaderMismatch, ReadError::None},
    {"TypeListOffsetPastMap", [](Bytes& b, const Layout& l) { Put(b, l.map->typeListOffset, MapSize(l) + 1); },
     ReadError::TypeListOffset, ReadError::TypeListOffset},
    {"TypeListOffsetNegative", [](Bytes& b, const Layout& l) { Put(b, l.map->typeListOffset, 0xFFFFFFFC); },
     ReadError::TypeListOffset, ReadError::TypeListOffset},
    {"TypeListOffsetNot52", [](Bytes& b, const Layout& l) { Put(b, l.map->typeListOffset, 56); },
     ReadError::TypeListOffset, ReadError::TypeCount},
    {"NameListOffsetPastMap", [](Bytes& b, const Layout& l) { Put(b, l.map->nameListOffset, MapSize(l) + 1); },
     ReadError::NameListOffset, ReadError::NameListOffset},
    {"NameListOffsetNegative", [](Bytes& b, const Layout& l) { Put(b, l.map->nameListOffset, 0xFFFFFFF0); },
     ReadError::NameListOffset, ReadError::NameListOffset},
    {"NameListOffsetZeroWithNames", [](Bytes& b, const Layout& l) { Put(b, l.map->nameListOffset, 0); },
     ReadError::NameOffset, ReadError::NameOffset},
    {"NameListOffsetShifted",
     [](Bytes& b, const Layout& l) { Put(b, l.map->nameListOffset, GetBE32(b, l.map->nameListOffset) + 1); },
     ReadError::NameOffset, ReadError::NameOffset},
    {"TypeCountTooLarge", [](Bytes& b, const Layout& l) { Put(b, *l.map->typeCount, 100); }, ReadError::TypeCount,
     ReadError::TypeCount},
    {"TypeCountZero", [](Bytes& b, const Layout& l) { Put(b, *l.map->typeCount, 0xFFFFFFFF); }, ReadError::TypeCount,
     ReadError::TypeCount},
    {"TypeCountNegative", [](Bytes& b, const Layout& l) { Put(b, *l.map->typeCount, 0x80000000); },
     ReadError::TypeCount, ReadError::TypeCount},
    {"TypeCountSmaller", [](Bytes& b, const Layout& l) { Put(b, *l.map->typeCount, 0); }, ReadError::RefListOffset,
     ReadError::None},
    {"TypeTwice", [](Bytes& b, const Layout& l) { PutFcc(b, l.map->types[2].type, GetFcc(b, l.map->types[0].type)); },
     ReadError::DuplicateType, ReadError::DuplicateType},
    {"RefCountNone", [](Bytes& b, const Layout& l) { Put(b, l.map->types[0].countMinusOne, 0xFFFFFFFF); },
     ReadError::RefCount, ReadError::RefCount},
    {"RefCountPastMap", [](Bytes& b, const Layout& l) { Put(b, l.map->types[2].countMinusOne, 1000); },
     ReadError::RefCount, ReadError::RefCount},
    {"RefCountHuge", [](Bytes& b, const Layout& l) { Put(b, l.map->types[1].countMinusOne, 0x7FFFFFFF); },
     ReadError::RefCount, ReadError::RefCount},
    {"RefListOverTypeList", [](Bytes& b, const Layout& l) { Put(b, l.map->types[1].refListOffset, 0); },
     ReadError::RefListOffset, ReadError::RefListOffset},
    {"RefListWraps", [](Bytes& b, const Layout& l) { Put(b, l.map->types[1].refListOffset, 0xFFFFFFF0); },
     ReadError::RefListOffset, ReadError::RefListOffset},
    {"RefListShifted",
     [](Bytes& b, const Layout& l) {
         // A reference record has 20 bytes, so the list now starts one record late. The three "STR
         // " references become ids 2, 3 and 100, still ascending, which is why a lax read accepts
         // them.
         Put(b, l.map->types[0].refListOffset, GetBE32(b, l.map->types[0].refListOffset) + 20);
     },
     ReadError::RefListOffset, ReadError::None},
    {"IdsOutOfOrder", [](Bytes& b, const Layout& l) { Put(b, Ref(l, 0).id, 2); }, ReadError::RefOrder,
     ReadError::RefOrder},
    {"IdLargest", [](Bytes& b, const Layout& l) { Put(b, Ref(l, 1).id, 0x7FFFFFFF); }, ReadError::RefOrder,
     ReadError::RefOrder},
    {"NameOffsetNegative", [](Bytes& b, const Layout& l) { Put(b, Ref(l, 1).nameOffset, 0xFFFFFFFE); },
     ReadError::NameOffset, ReadError::NameOffset},
    {"NameOffsetAtMapEnd",
     [](Bytes& b, const Layout& l) { Put(b, Ref(l, 1).nameOffset, static_cast<uint32_t>(l.map->nameListSize)); },
     ReadError::NameOffset, ReadError::NameOffset},
    {"NameOffsetInsideName",
     [](Bytes& b, const Layout& l) {
         // The name's first character becomes a length byte, so offset 1 reads as the
         // two-character name "hr". It lies inside the map, so only the strict check of the list's
         // structure refuses it.
         b[l.map->names.front() + 1] = 2; // makes "three" read as a name from its second byte on
         Put(b, Ref(l, 1).nameOffset, 1);
     },
     ReadError::NameList, ReadError::None},
    {"NameShared", [](Bytes& b, const Layout& l) { Put(b, Ref(l, 0).nameOffset, GetBE32(b, Ref(l, 1).nameOffset)); },
     ReadError::NameList, ReadError::None},
    {"NameLengthPastMap", [](Bytes& b, const Layout& l) { b[l.map->names.back()] = 255; }, ReadError::NameOffset,
     ReadError::NameOffset},
    {"NameLengthShort", [](Bytes& b, const Layout& l) { b[l.map->names.front()] -= 1; }, ReadError::NameList,
     ReadError::None},
    {"DataOffsetAtEnd",
     [](Bytes& b, const Layout& l) { Put(b, Ref(l, 3).dataOffset, static_cast<uint32_t>(l.dataSize)); },
     ReadError::DataOffset, ReadError::DataOffset},
    {"DataOffsetCountCut",
     [](Bytes& b, const Layout& l) { Put(b, Ref(l, 3).dataOffset, static_cast<uint32_t>(l.dataSize - 2)); },
     ReadError::DataOffset, ReadError::DataOffset},
    {"DataOffsetWraps", [](Bytes& b, const Layout& l) { Put(b, Ref(l, 3).dataOffset, 0xFFFFFFFC); },
     ReadError::DataOffset, ReadError::DataOffset},
    {"DataOffsetShared",
     [](Bytes& b, const Layout& l) { Put(b, Ref(l, 4).dataOffset, GetBE32(b, Ref(l, 0).dataOffset)); },
     ReadError::DataLayout, ReadError::None},
    {"RecordCountNegative", [](Bytes& b, const Layout& l) { Put(b, Ref(l, 2).record, 0xFFFFFFFF); },
     ReadError::DataLength, ReadError::DataLength},
    {"RecordCountPastData",
     [](Bytes& b, const Layout& l) { Put(b, Ref(l, 2).record, static_cast<uint32_t>(l.dataSize)); },
     ReadError::DataLength, ReadError::DataLength},
    {"RecordCountShorter", [](Bytes& b, const Layout& l) { Put(b, Ref(l, 2).record, 4); }, ReadError::DataLayout,
     ReadError::None},
    {"PaddingNonzero", [](Bytes& b, const Layout& l) { b[Ref(l, 2).data + 5] = 1; }, ReadError::Padding,
     ReadError::None},
    {"BytesAfterMap",
     [](Bytes& b, const Layout&) {
         // The sizes in the headers stay as they were, so the block ends four bytes before the
         // image does.
         b.insert(b.end(), {0, 0, 0, 0});
     },
     ReadError::BlockLayout, ReadError::None},
};

class ResFixtureCorrupt : public ::testing::TestWithParam<Corruption> {};

TEST_P(ResFixtureCorrupt, ReaderRejectsTheField) {
    const Corruption& tc = GetParam();
    WriteOptions o;
    // Fixes the reference order that the indices in the table rely on.
    o.typeOrder = {Fcc("STR "), Fcc("icl8"), Fcc("DATA")};
    const Image image = Write(RichContents(), o);
    // Proves the image good before it is damaged, so an error below comes from the patch.
    ASSERT_TRUE(Read(image.bytes).ok());
    Bytes bad = image.bytes;
    tc.apply(bad, image.layout);
    // Catches a patch that writes the value already there, which would otherwise test nothing.
    ASSERT_NE(bad, image.bytes);
    ReadOptions ro;
    // Keeps the reader from taking the last four bytes of the damaged image for a trailer.
    ro.searchAppended = false;
    const ReadResult strict = Read(bad, ro);
    EXPECT_EQ(strict.error, tc.strict) << strict.message;
    // The message is empty exactly when the read succeeds.
    EXPECT_EQ(strict.ok(), strict.message.empty());
    ro.strict = false;
    const ReadResult lax = Read(bad, ro);
    EXPECT_EQ(lax.error, tc.lax) << lax.message;
    // With the appended-block search, a file whose header is valid reads the same.
    if (tc.strict != ReadError::BadMagic && tc.strict != ReadError::BadLineEnd && tc.strict != ReadError::BadVersion) {
        // Read without options is strict, so the strict column applies. The three excluded errors
        // concern the header at 0, where the search might go on to the end of the image.
        EXPECT_EQ(Read(bad).error, tc.strict);
    }
}

INSTANTIATE_TEST_SUITE_P(Fields, ResFixtureCorrupt, ::testing::ValuesIn(kCorruptions),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(ResFixtureCorruptSweep, EveryByteFlippedNeverReadsOutOfBounds) {
    // Sanitizers watch every read; each flipped image must give an answer.
    WriteOptions o;
    // Appending brings the trailer and the search for the block into the sweep. The image has 9 +
    // 1298 + 4 = 1311 bytes, which makes 7866 reads with three masks and two modes.
    o.appendTo = Text("hostbytes");
    const Image image = Write(RichContents(), o);
    size_t rejected = 0;
    for (size_t i = 0; i < image.bytes.size(); ++i) {
        // Flips the lowest bit, the highest bit and all bits. In the first byte of a big-endian
        // word the highest bit turns an offset or count negative.
        for (uint8_t mask : {0x01, 0x80, 0xFF}) {
            Bytes bad = image.bytes;
            bad[i] ^= mask;
            for (bool strict : {true, false}) {
                ReadOptions ro;
                ro.strict = strict;
                const ReadResult r = Read(bad, ro);
                // Some flips may go unnoticed, such as those in the host's bytes or in resource
                // data, so no single result is required. A refusal must explain itself, though.
                if (!r.ok()) {
                    ++rejected;
                    EXPECT_FALSE(r.message.empty());
                }
            }
        }
    }
    // Guards against a sweep that passes because the reader refuses nothing.
    EXPECT_GT(rejected, 0u);
}

// ---------------------------------------------------------------------------
// The tools as programs

std::string RunCommand(const std::string& command, int* status) {
    std::string out;
    // The command goes through the shell, so quotes and redirections in it work. Only standard
    // output is captured unless the command adds 2>&1.
    FILE* p = popen(command.c_str(), "r");
    if (!p) return out;
    char buf[512];
    size_t n;
    // Reads to the end before pclose, so the program can write all its output and is not cut off
    // by a closed pipe.
    while ((n = fread(buf, 1, sizeof buf, p)) > 0)
        out.append(buf, n);
    *status = pclose(p);
    return out;
}

TEST(ResFixtureTools, ResmakeThenResdumpListsTypesIdsNamesAndSizes) {
    // A writable array, because mkdtemp replaces the six X's in place.
    char dir[] = "/tmp/resfixture.XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    const std::string file = std::string(dir) + "/made.rsrc";
    // Starts at a failing value, because RunCommand leaves it alone when the command cannot be
    // started.
    int status = -1;
    // The quotes keep the space in 'STR ' within one argument. The first resource has type, id,
    // name and data; the second leaves out the name and has a negative id.
    RunCommand(std::string(RESMAKE_PATH) + " " + file + " --type QXAR 'STR :5:Hello=hello world' 'icl8:-2=xyz' 2>&1",
               &status);
    ASSERT_EQ(status, 0);

    const auto bytes = LoadFile(file);
    ASSERT_TRUE(bytes);
    const ReadResult r = Read(*bytes);
    ASSERT_TRUE(r.ok()) << r.message;
    // Stops the test here if the count is wrong, since the lines below index both resources.
    ASSERT_EQ(r.contents.resources.size(), 2u);
    EXPECT_EQ(r.contents.fileType, Fcc("QXAR"));
    EXPECT_EQ(r.contents.resources[0].name, "Hello");
    EXPECT_EQ(r.contents.resources[1].id, -2);

    const std::string out = RunCommand(std::string(RESDUMP_PATH) + " " + file, &status);
    EXPECT_EQ(status, 0);
    EXPECT_NE(out.find("file type 'QXAR'"), std::string::npos) << out;
    EXPECT_NE(out.find("'STR ' x1"), std::string::npos) << out;
    EXPECT_NE(out.find("\"Hello\""), std::string::npos) << out;
    // "hello world" has 11 bytes. The spaces belong to the tool's column widths, so a change to
    // its output format breaks these searches.
    EXPECT_NE(out.find("size       11"), std::string::npos) << out;
    EXPECT_NE(out.find("id          -2"), std::string::npos) << out;

    // A corrupt file: the reader's error and exit status 1.
    Bytes bad = *bytes;
    // Damages the magic. Resdump reports the reader's error by name, and the 2>&1 below captures
    // it even if it goes to standard error.
    bad[0] = 'X';
    ASSERT_TRUE(SaveFile(file, bad));
    const std::string err = RunCommand(std::string(RESDUMP_PATH) + " " + file + " 2>&1", &status);
    // pclose returns a wait status, not the plain exit code, so an exit status of 1 does not
    // appear as 1 and the test asks for nonzero.
    EXPECT_NE(status, 0);
    EXPECT_NE(err.find("BadMagic"), std::string::npos) << err;

    // The file goes first, as rmdir removes only an empty directory.
    std::remove(file.c_str());
    rmdir(dir);
}

} // namespace
