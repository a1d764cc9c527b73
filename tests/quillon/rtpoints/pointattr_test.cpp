// ParsePointName over a table of names, and PointAttributes: Compare,
// Assign, Merge, CopyOut, ToClientForm and Read of the message form.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "quillon/buffer.h"
#include "quillon/rtpoints/pointattr.h"
#include "quillon/rtpoints/rtmessage.h"

namespace {

// Checks the point-name parser and the attribute record it travels with, mostly by running tables
// of cases through one loop. The parser cases compare a return code and three output strings. The
// record cases turn on its mask, whose bits say which fields are present: tests plant values in
// fields whose bit is clear and then check whether an operation ignores them or carries them
// along. The last test builds a message by hand, reads it back, and then reads each shorter prefix
// of it.
struct NameCase {
    const char16_t* name;
    int32_t result;
    const char16_t* machine = nullptr;
    const char16_t* process = nullptr;
    const char16_t* point = nullptr;
};

TEST(ParsePointName, Table) {
    // Failing rows leave the three expected strings null, which is fine because the loop reads
    // them just for result 0. In the source each backslash is doubled, so the first row is the
    // name \\plc\engine\Tank.Level.
    const std::vector<NameCase> cases = {
        {u"\\\\plc\\engine\\Tank.Level", 0, u"plc", u"engine", u"Tank.Level"},
        {u"\\\\.\\engine\\a\\b", 0, u".", u"engine", u"a\\b"},
        {u"\\\\plc\\engine\\'It''s here'.x", 0, u"plc", u"engine", u"'It''s here'.x"},
        {u"\\\\plc\\engine\\a.", 0, u"plc", u"engine", u"a."},
        {u"\\\\plc.lab\\e_2\\p/q r\tz", 0, u"plc.lab", u"e_2", u"p/q r\tz"},
        {u"\\\\plc\\engine\\a\\", kNameEmptyToken},
        {u"\\\\plc\\engine\\a\\\r", kNameEmptyToken},
        {u"\\\\plc\\engine\\a..b", kNameDoubleSep},
        {u"\\\\plc\\engine\\.a", kNameDoubleSep},
        {u"\\\\plc\\\\engine\\a", kNameDoubleSep},
        {u"\\\\plc\\engine", kNameNoPoint},
        {u"\\\\plc\\engine\\", kNameNoPoint},
        {u"\\\\plc\\9engine\\a", kNameBadProcess},
        {u"\\\\plc\\en-gine\\a", kNameBadProcess},
        {u"\\\\plc", kNameNoProcess},
        {u"\\\\plc\\", kNameNoProcess},
        {u"\\\\\\plc\\engine\\a", kNameThirdSep},
        {u"\\plc\\engine\\a", kNameNoLeadingSeps},
        {u"", kNameNoLeadingSeps},
        {u"\\\\", kNameEmpty},
        {u"\\\\pl c\\engine\\a", kNameMachineEnd},
        {u"\\\\/plc\\engine\\a", kNameBadMachine},
        {u"\\\\plc\\engine\\'abc", kNameOpenQuote},
        {u"\\\\plc\\engine\\'ab''", kNameOpenQuote},
        {u"\\\\plc\\engine\\ab'c'", kNameTrailing},
        {u"\\\\plc\\engine\\ab\r\n", kNameTrailing},
    };
    for (const NameCase& c : cases) {
        // The outputs start as non-empty markers, so a parser that cleared or partly filled them
        // before failing would be caught.
        std::u16string machine = u"m", process = u"p", point = u"x";
        const int32_t rc = ParsePointName(c.name, &machine, &process, &point);
        // Narrows the name unit by unit to a char string for the failure message, which works
        // because the table holds ASCII names.
        SCOPED_TRACE(std::string(c.name, c.name + std::char_traits<char16_t>::length(c.name)));
        EXPECT_EQ(rc, c.result);
        if (c.result == 0) {
            EXPECT_EQ(machine, c.machine);
            EXPECT_EQ(process, c.process);
            EXPECT_EQ(point, c.point);
        } else {
            EXPECT_EQ(machine, u"m"); // outputs untouched on failure
            EXPECT_EQ(process, u"p");
            EXPECT_EQ(point, u"x");
        }
    }
    std::u16string a, b, c;
    // A null name must give the same code as the empty string in the table.
    EXPECT_EQ(ParsePointName(nullptr, &a, &b, &c), kNameNoLeadingSeps);
}

// Sets access, text and a value type of 3 whatever the mask says, so a caller can build a record
// that holds a value in a field marked as not present.
PointAttributes Record(uint32_t mask, int32_t access = 0, const char16_t* text = u"") {
    PointAttributes r;
    r.mask = mask;
    r.valueType = 3;
    r.access = access;
    r.text = text;
    return r;
}

TEST(PointAttributes, CompareTable) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    struct Case {
        const char* what;
        PointAttributes a, b;
        bool equal;
    };
    PointAttributes n1 = Record(kAttrNumber1), n2 = Record(kAttrNumber1);
    // The NaN stands on the left against 2.0 on the right, and the row expects them to count as
    // equal; a plain == on the two doubles would say they differ.
    n1.numbers[0] = nan;
    n2.numbers[0] = 2.0;
    PointAttributes absent1 = Record(kAttrAccess, 0x10), absent2 = Record(kAttrAccess, 0x10);
    absent1.numbers[1] = 1.0; // not present: not compared
    absent1.reserved16 = 7;
    const std::vector<Case> cases = {
        {"masks differ", Record(kAttrAccess, 0x10), Record(kAttrAccess | kAttrText, 0x10), false},
        {"rights differ", Record(kAttrAccess, 0x10), Record(kAttrAccess, 0x30), false},
        {"text case only", Record(kAttrText, 0, u"Tank"), Record(kAttrText, 0, u"tANK"), true},
        {"text differs", Record(kAttrText, 0, u"Tank"), Record(kAttrText, 0, u"Tanks"), false},
        {"NaN equals", n1, n2, true},
        {"absent fields ignored", absent1, absent2, true},
    };
    for (const Case& c : cases)
        EXPECT_EQ(c.a.Compare(c.b), c.equal) << c.what;
}

// The comparison of the strings here is case-sensitive, so "Tank" after assigning "TANK" proves
// that the old spelling stayed. Text that really differs is replaced, and the mask ends up equal
// to the source's.
TEST(PointAttributes, AssignKeepsTextThatDiffersOnlyInCase) {
    PointAttributes mine = Record(kAttrText, 0, u"Tank");
    mine.Assign(Record(kAttrText, 0, u"TANK"));
    EXPECT_EQ(mine.text, u"Tank");
    mine.Assign(Record(kAttrText | kAttrAccess, 0x20, u"Pump"));
    EXPECT_EQ(mine.text, u"Pump");
    EXPECT_EQ(mine.mask, kAttrText | kAttrAccess);
}

TEST(PointAttributes, MergeTakesPresentFieldsOnly) {
    PointAttributes into = Record(kAttrValueType);
    into.valueType = 0x1005;
    PointAttributes from = Record(kAttrAccess, 0x30);
    from.valueType = 9; // not present
    into.Merge(from);
    // 0x06 is the union of the value type bit 0x02 and the access bit 0x04. The source's value
    // type 9 has no bit set and must not overwrite 0x1005.
    EXPECT_EQ(into.mask, 0x06u);
    EXPECT_EQ(into.valueType, 0x1005);
    EXPECT_EQ(into.access, 0x30);
}

TEST(PointAttributes, CopyOutTable) {
    // Access gets 0x30 although its bit is not in the mask, which lets the loop tell a masked copy
    // from an unconditional one.
    PointAttributes r = Record(kAttrValueType | kAttrText | kAttrNumber2, 0x30, u"Tank");
    r.second16 = 4;
    r.numbers[1] = 2.5;
    struct Case {
        uint32_t requested, mask;
    };
    // Each pair is the mask asked for and the mask handed back. Asking for 0x06 yields 0x02,
    // because the record has a value type but no access bit; 0x100 matches nothing in the record
    // and yields 0. A request of 0 is special and returns 0x0E, the three small fields.
    for (const Case& c : std::vector<Case>{{0x06, 0x02}, {0x0, 0x0E}, {0xA0, 0xA0}, {0x100, 0x0}}) {
        PointAttributesClient out{};
        // The mask works in both directions: it carries the request in and the delivered fields
        // out.
        out.mask = c.requested;
        r.CopyOut(&out);
        EXPECT_EQ(out.mask, c.mask) << c.requested;
        if (c.requested == 0) {
            EXPECT_EQ(out.valueType, 3); // copied whatever the record's mask says
            EXPECT_EQ(out.access, 0x30);
            EXPECT_EQ(out.second16, 4);
        }
        if (c.mask & kAttrText) {
            ASSERT_NE(out.text, nullptr);
            EXPECT_EQ(std::u16string(out.text), u"Tank");
            EXPECT_EQ(out.numbers[1], 2.5);
        } else {
            EXPECT_EQ(out.text, nullptr);
        }
        // The text handed out belongs to the caller, so it is freed on each round; rounds without
        // text make the same call with a null pointer.
        FreeClientText(&out);
    }
    PointAttributesClient all{};
    // Unlike CopyOut this takes no request: the record's mask comes back unchanged, and the text
    // again has to be freed by the caller.
    r.ToClientForm(&all);
    EXPECT_EQ(all.mask, r.mask);
    EXPECT_EQ(all.access, 0x30); // present or not
    ASSERT_NE(all.text, nullptr);
    FreeClientText(&all);
}

TEST(PointAttributes, ReadPutsTheFourthBitFieldBeforeTheValueType) {
    Buffer b;
    // The mask goes first and announces which fields follow; the order of the bits in this
    // expression has no effect on the order of the fields.
    PutI32(b, int32_t(kAttrSecond16 | kAttrValueType | kAttrAccess | kAttrNumber3 | kAttrText));
    PutU16(b, 0x0102); // second 16-bit value first
    PutU16(b, 0x1006); // then the value type
    PutI32(b, 0x30);
    PutF64(b, -1.5);
    const uint8_t text[] = {0x18, 'a', 'b', 'c', 0x00};
    b.Append(text, sizeof text);
    const uint8_t* p = b.Data();
    const uint8_t* end = p + b.Size();
    PointAttributes r;
    ASSERT_TRUE(r.Read(&p, end));
    EXPECT_EQ(p, end);
    EXPECT_EQ(r.second16, 0x0102);
    EXPECT_EQ(r.valueType, 0x1006);
    EXPECT_EQ(r.access, 0x30);
    EXPECT_EQ(r.numbers[2], -1.5);
    // The first number's bit is not in the message, so the field keeps its initial zero while the
    // third number is filled.
    EXPECT_EQ(r.numbers[0], 0.0);
    EXPECT_EQ(r.text, u"abc");
    // Every truncation fails without moving the cursor or changing the record.
    for (uint32_t cut = 0; cut < b.Size(); ++cut) {
        const uint8_t* q = b.Data();
        // The message is 25 bytes long, with access in bytes 8 to 11. A cut at 24 therefore still
        // contains the complete access value 0x30, and the record must nevertheless keep 0x10:
        // nothing may be stored until the whole message has been read.
        PointAttributes keep = Record(kAttrAccess, 0x10);
        EXPECT_FALSE(keep.Read(&q, b.Data() + cut)) << cut;
        EXPECT_EQ(q, b.Data());
        EXPECT_EQ(keep.access, 0x10);
    }
}

} // namespace
