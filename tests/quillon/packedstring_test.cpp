// Packed texts: the golden encodings, their header functions, the wide-text
// rule, and every truncation through the bounded readers (which fail without
// moving and never read past the cut: the page after it cannot be read).

#include "quillon/packedstring.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "guarded.h"
#include "quillon/buffer.h"
#include "quillon_golden.h"

namespace {

// The buffer's contents are copied into a vector so that a failed comparison prints the bytes. An
// empty buffer takes the first branch, so Data() is not consulted when there is nothing to copy.
std::vector<uint8_t> Bytes(const Buffer& b) {
    return b.Size() == 0 ? std::vector<uint8_t>{} : std::vector<uint8_t>(b.Data(), b.Data() + b.Size());
}

// Each char16_t is cut to one char with no check, so the text must hold just characters up to
// U+00FF. The callers keep to this by passing golden texts that are not marked wide.
std::string Narrow(const std::u16string& text) {
    return std::string(text.begin(), text.end());
}

TEST(PackedString, EncodesTheGoldenTexts) {
    for (const auto& g : qngolden::PackedTexts()) {
        if (g.wide) {
            // Texts whose characters all have narrow forms are written
            // narrow; the wide golden texts are read back below.
            const uint8_t* p = g.bytes.data();
            PackedString copy;
            ASSERT_TRUE(copy.CopyFrom(&p, p + g.bytes.size())) << g.name;
            // ToWide hands over a new array that the caller must release with delete[], hence the
            // array form of unique_ptr here and below.
            std::unique_ptr<char16_t[]> text(copy.ToWide());
            EXPECT_EQ(std::u16string(text.get()), g.text) << g.name;
            continue;
        }
        PackedString packed(Narrow(g.text).c_str());
        Buffer out;
        packed.AppendTo(out);
        EXPECT_EQ(Bytes(out), g.bytes) << g.name;
        // A wide text whose characters all have narrow forms is sent narrow.
        PackedString fromWide(g.text.c_str());
        // The wide constructor has to give the same bytes as the narrow one above, so a receiver
        // cannot tell which of the two built the text.
        Buffer viaWide;
        fromWide.AppendTo(viaWide);
        EXPECT_EQ(Bytes(viaWide), g.bytes) << g.name;
    }
    PackedString ab(u"ab");
    Buffer out;
    ab.AppendTo(out);
    // In a short header the byte length sits above the low three bits: 2 * 8 = 0x10. The
    // terminator follows the text but is not counted in that length.
    EXPECT_EQ(Bytes(out), (std::vector<uint8_t>{0x10, 'a', 'b', 0x00}));
    EXPECT_EQ(ab.Length(), 2u);
    // The wide golden text ab: length 2, size 7.
    const auto& wideAb = qngolden::PackedTexts()[1];
    // The index relies on the golden table keeping the wide ab in second place; reordering the
    // table breaks the checks below.
    const uint8_t* p = wideAb.bytes.data();
    PackedString wide;
    ASSERT_TRUE(wide.CopyFrom(&p, p + wideAb.bytes.size()));
    EXPECT_EQ(wide.Length(), 2u);
    // Length counts characters, Size counts everything on the wire: 1 header byte, 2 characters of
    // 2 bytes, and a 2-byte terminator make 7.
    EXPECT_EQ(wide.Size(), 7u);
}

TEST(PackedString, HeaderFunctionsOnTheGoldenBytes) {
    for (const auto& g : qngolden::PackedTexts()) {
        const uint8_t* p = g.bytes.data();
        EXPECT_TRUE(PackedIsValid(p)) << g.name;
        EXPECT_EQ(PackedIsWide(p), g.wide) << g.name;
        EXPECT_EQ(PackedTotalSize(p), g.totalSize) << g.name;
        EXPECT_EQ(PackedTotalSize(p, p + g.bytes.size()), g.totalSize) << g.name;
        // PackedLength counts bytes, unlike PackedString::Length, which counts characters: the
        // wide ab gives 4 here and 2 there.
        EXPECT_EQ(PackedLength(p), g.text.size() * (g.wide ? 2 : 1)) << g.name;
    }
    // For these kinds the header size is 0 as well, so a caller must check for 0 before stepping
    // over a text by its size, or it would never advance.
    for (const uint8_t* invalid : {qngolden::kPackedKind14, qngolden::kPackedKind15}) {
        EXPECT_FALSE(PackedIsValid(invalid));
        EXPECT_EQ(PackedHeaderSize(invalid), 0u);
        EXPECT_EQ(PackedTotalSize(invalid), 0u);
        EXPECT_EQ(PackedTotalSize(invalid, invalid + 5), 0u);
        PackedString p;
        // CopyFrom without an end returns no verdict that is checked here; an invalid header shows
        // as an empty string whose conversions are null.
        p.CopyFrom(invalid);
        EXPECT_EQ(p.Size(), 0u);
        EXPECT_EQ(p.Length(), 0u);
        EXPECT_EQ(p.ToWide(), nullptr);
        EXPECT_EQ(p.ToNarrow(), nullptr);
    }
    EXPECT_FALSE(PackedIsValid(nullptr));
    // A long header with length 0 has total size 0.
    const uint8_t longEmpty[] = {0x04, 0x00, 0x00, 0x0C, 0x00, 0x00, 0x00, 0x00};
    EXPECT_EQ(PackedTotalSize(longEmpty), 0u);
    // The same array serves twice: read from its start the header begins with 0x04, read from byte
    // 3 it begins with 0x0C, and both carry length 0.
    EXPECT_EQ(PackedTotalSize(longEmpty + 3), 0u);
}

TEST(PackedString, SizesLengthsAndCopies) {
    struct Case {
        std::u16string text;
        uint32_t header;
        uint32_t size;
        uint32_t length;
    };
    // The cases sit on the edges of the header sizes. A 1-byte header has five bits for the
    // length, so 31 bytes fit (1 + 31 + 1 = 33) and 32 need a 2-byte header (2 + 32 + 1 = 35). The
    // limit counts bytes: 16 wide characters are already 32 bytes, giving 2 + 32 + 2 = 36. 4096
    // bytes take a 4-byte header, giving 4101.
    for (const Case& c : {Case{u"ab", 1, 4, 2}, Case{std::u16string(31, u'a'), 1, 33, 31},
                          Case{std::u16string(32, u'a'), 2, 35, 32}, Case{std::u16string(4096, u'a'), 4, 4101, 4096},
                          Case{u"\u4e2d\u6587", 1, 7, 2}, Case{std::u16string(16, u'\u4e2d'), 2, 36, 16}}) {
        PackedString p(c.text.c_str());
        ASSERT_NE(p.Bytes(), nullptr);
        EXPECT_EQ(PackedHeaderSize(p.Bytes()), c.header) << c.text.size();
        EXPECT_EQ(p.Size(), c.size) << c.text.size();
        EXPECT_EQ(p.Length(), c.length) << c.text.size();
        std::unique_ptr<char16_t[]> wide(p.ToWide());
        ASSERT_NE(wide, nullptr);
        EXPECT_EQ(std::u16string(wide.get()), c.text);
    }
    PackedString wide16(std::u16string(16, u'\u4e2d').c_str());
    EXPECT_EQ(wide16.Bytes()[0], qngolden::kWide16Header[0]);
    EXPECT_EQ(wide16.Bytes()[1], qngolden::kWide16Header[1]);

    // One character without a narrow form makes the whole text wide, the plain b included.
    PackedString ab(u"\u4e2db");
    EXPECT_EQ(ab.ToNarrow(), nullptr); // wide text has no narrow copy
    PackedString abc("abc");
    std::unique_ptr<char[]> narrow(abc.ToNarrow());
    EXPECT_STREQ(narrow.get(), "abc");

    // The cast gives both list entries the type const char*, which the loop needs to deduce its
    // list. Null and "" must behave alike.
    for (const char* empty : {static_cast<const char*>(nullptr), ""}) {
        PackedString p(empty);
        EXPECT_EQ(p.Bytes(), nullptr);
        EXPECT_EQ(p.Size(), 0u);
        Buffer out;
        p.AppendTo(out);
        // An empty PackedString holds no bytes of its own, yet it still writes a 2-byte empty
        // text, so the reader finds a field in its place.
        EXPECT_EQ(Bytes(out), (std::vector<uint8_t>{0, 0}));
    }
}

// A text with a character that has no narrow form is sent wide, whole; it
// is never cut at that character.
TEST(PackedString, WideTextWithoutANarrowFormIsSentWide) {
    // The character that forces the wide form stands at the end, at the start and in the middle.
    // In the third text it is U+20AC; the accented letters alone would have stayed narrow.
    for (const char16_t* text : {u"abc\u4e2d", u"\u4e2dabc", u"\u00e9t\u00e9 \u20ac5"}) {
        Buffer out;
        BufferAppendWideText(out, text);
        ASSERT_GE(out.Size(), 1u);
        EXPECT_TRUE(PackedIsWide(out.Data())) << out.Size();
        const uint8_t* cursor = out.Data();
        std::u16string back;
        ASSERT_TRUE(BufferReadPackedString(&cursor, out.Data() + out.Size(), &back));
        EXPECT_EQ(back, std::u16string(text));
        // The cursor must land exactly on the end, which shows that the size the reader derives
        // from the header matches what the writer appended.
        EXPECT_EQ(cursor, out.Data() + out.Size());
    }
    // Latin-1 characters have narrow forms.
    Buffer out;
    BufferAppendWideText(out, u"caf\u00e9");
    // Four characters give the header 4 * 8 = 0x20, and U+00E9 becomes the single byte 0xE9.
    EXPECT_EQ(Bytes(out), (std::vector<uint8_t>{0x20, 'c', 'a', 'f', 0xE9, 0x00}));
}

TEST(BufferAppendWideText, EmptyTextsAreFourZeroBytes) {
    for (const char16_t* text : {static_cast<const char16_t*>(nullptr), u""}) {
        Buffer out;
        BufferAppendWideText(out, text);
        // This differs from PackedString::AppendTo, which writes two zero bytes for an empty text.
        // The readers accept both forms.
        EXPECT_EQ(Bytes(out), (std::vector<uint8_t>{0, 0, 0, 0}));
    }
}

TEST(BufferReadPackedString, EmptyFormsAndInvalidKinds) {
    struct Case {
        const char* name;
        std::vector<uint8_t> bytes;
        bool ok;
        size_t moved;
    };
    // After 00 00 the reader looks at the next two bytes: if they are zero too, all four are one
    // empty text, otherwise it moves by 2 and leaves them for the next read. With 0x18 following,
    // the next text starts there.
    for (const Case& c :
         {Case{"four zeros", {0, 0, 0, 0}, true, 4}, Case{"00 00 then more", {0, 0, 0x18, 0x61}, true, 2},
          Case{"00 00 at the end", {0, 0}, true, 2}, Case{"kind 14", {0x1C, 0x61, 0, 0, 0}, false, 0},
          Case{"kind 15", {0x1E, 0x61, 0, 0, 0}, false, 0},
          Case{"long header, length 0", {0x04, 0x00, 0x61, 0x00}, false, 0}}) {
        GuardedBytes g(c.bytes);
        const uint8_t* cursor = g.begin();
        // The old contents show that the reader clears the text on failure as well as for an empty
        // text.
        std::u16string text = u"old";
        EXPECT_EQ(BufferReadPackedString(&cursor, g.end(), &text), c.ok) << c.name;
        EXPECT_EQ(text, u"") << c.name;
        EXPECT_EQ(size_t(cursor - g.begin()), c.moved) << c.name;
        // The trusting reader agrees where the bytes are whole.
        if (c.bytes.size() >= 4) {
            // This reader is given no end, so the 2-byte case is left out: looking for the
            // four-zero form would take it past the bytes.
            cursor = g.begin();
            EXPECT_EQ(BufferReadPackedString(&cursor), u"") << c.name;
            EXPECT_EQ(size_t(cursor - g.begin()), c.moved) << c.name;
        }
    }
}

// Every cut of every golden text, read by each bounded reader: a cut text
// fails with the cursor where it was; the whole text reads back.
TEST(PackedReaders, EveryTruncationFailsWithoutMoving) {
    for (const auto& g : qngolden::PackedTexts()) {
        // The range includes 0, where there is not even a header byte, and the full size, the one
        // pass that must succeed.
        for (size_t keep = 0; keep <= g.bytes.size(); ++keep) {
            SCOPED_TRACE(std::string(g.name) + " cut to " + std::to_string(keep));
            GuardedBytes bytes(g.bytes.data(), keep);
            bool whole = keep == g.bytes.size();
            EXPECT_EQ(PackedTotalSize(bytes.begin(), bytes.end()), whole ? g.totalSize : 0u);

            const uint8_t* cursor = bytes.begin();
            PackedString copy;
            EXPECT_EQ(copy.CopyFrom(&cursor, bytes.end()), whole);
            EXPECT_EQ(cursor, whole ? bytes.end() : bytes.begin());
            // A failed copy leaves the string empty, not holding the part that was there.
            EXPECT_EQ(copy.Size(), whole ? g.totalSize : 0u);

            cursor = bytes.begin();
            PackedString attached;
            EXPECT_EQ(attached.Attach(&cursor, bytes.end()), whole);
            EXPECT_EQ(cursor, whole ? bytes.end() : bytes.begin());
            if (whole) {
                std::unique_ptr<char16_t[]> w(attached.ToWide());
                // An empty text may come back as a null pointer, which counts as equal to the
                // empty golden text.
                EXPECT_EQ(w ? std::u16string(w.get()) : std::u16string(), g.text);
            }
            // Detach also runs after a failed Attach, so it has to accept a string that holds
            // nothing.
            attached.Detach();

            cursor = bytes.begin();
            // The made-up address shows that the reader sets the result on failure too. Were it
            // left as it is, the comparison and the delete[] below would work on address 1.
            char16_t* wide = reinterpret_cast<char16_t*>(1);
            EXPECT_EQ(PackedString::ToWide(&cursor, bytes.end(), &wide), whole);
            EXPECT_EQ(cursor, whole ? bytes.end() : bytes.begin());
            EXPECT_EQ(wide ? std::u16string(wide) : std::u16string(), whole ? g.text : u"");
            delete[] wide;

            cursor = bytes.begin();
            char* narrow = reinterpret_cast<char*>(1);
            EXPECT_EQ(PackedString::ToNarrow(&cursor, bytes.end(), &narrow), whole);
            EXPECT_EQ(cursor, whole ? bytes.end() : bytes.begin());
            // A whole wide text is a success for ToNarrow: the cursor moves past it, but the
            // result is null because there is no narrow copy. The return value alone does not
            // promise a text.
            std::string wantNarrow = whole && !g.wide ? Narrow(g.text) : "";
            EXPECT_EQ(narrow ? std::string(narrow) : std::string(), wantNarrow);
            delete[] narrow;

            cursor = bytes.begin();
            std::u16string text;
            EXPECT_EQ(BufferReadPackedString(&cursor, bytes.end(), &text), whole);
            EXPECT_EQ(cursor, whole ? bytes.end() : bytes.begin());
            EXPECT_EQ(text, whole ? g.text : u"");
        }
    }
}

// A text without its terminator on the wire still makes a terminated copy:
// the copy ends after the length the header gives.
TEST(PackedReaders, CopiesAreTerminatedByTheReader) {
    const uint8_t noTerminator[] = {0x18, 'a', 'b', 'c', 'X', 'Y'};
    const uint8_t* cursor = noTerminator;
    char* narrow = nullptr;
    // 0x18 is length 3, so the text takes 1 + 3 + 1 = 5 bytes. X stands where the terminator
    // belongs and is passed over unchecked; Y lies outside the range.
    ASSERT_TRUE(PackedString::ToNarrow(&cursor, noTerminator + 5, &narrow));
    EXPECT_STREQ(narrow, "abc");
    delete[] narrow;
    const uint8_t wideNoTerminator[] = {0x22, 'a', 0, 'b', 0, 'Z', 'Z'};
    cursor = wideNoTerminator;
    char16_t* wide = nullptr;
    // 0x22 is a length of 4 bytes with the wide mark 0x02. The size is 1 + 4 + 2 = 7, and the two
    // Z bytes fill the terminator's place.
    ASSERT_TRUE(PackedString::ToWide(&cursor, wideNoTerminator + 7, &wide));
    EXPECT_EQ(std::u16string(wide), u"ab");
    delete[] wide;
}

TEST(SkipWideString, NeverReadsHalfACharacter) {
    struct Case {
        const char* name;
        std::vector<uint8_t> bytes;
        bool ok;
        size_t moved;
    };
    // The terminator is a zero pair at an even offset. In the third case bytes 1 and 2 are both
    // zero but belong to different characters, so the skip ends after byte 3 and moves 4. A single
    // zero byte at the end is half a character and does not count.
    for (const Case& c :
         {Case{"ab and terminator", {'a', 0, 'b', 0, 0, 0}, true, 6}, Case{"terminator only", {0, 0}, true, 2},
          Case{"terminator, then more", {'a', 0, 0, 0, 'z', 0}, true, 4},
          Case{"one byte left", {'a', 0, 'b'}, false, 0}, Case{"odd zero byte", {'a', 0, 0}, false, 0},
          Case{"no terminator", {'a', 0, 'b', 0}, false, 0}, Case{"nothing", {}, false, 0}}) {
        GuardedBytes g(c.bytes);
        const uint8_t* cursor = g.begin();
        EXPECT_EQ(SkipWideString(&cursor, g.end()), c.ok) << c.name;
        // On failure the cursor stays at the start, even when whole characters came before the
        // cut.
        EXPECT_EQ(size_t(cursor - g.begin()), c.moved) << c.name;
    }
}

} // namespace
