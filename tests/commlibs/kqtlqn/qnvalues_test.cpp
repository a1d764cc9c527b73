// The bridge's value conversions both ways between the publishing client's
// value container and the networking library's values, and the text and
// byte objects the container fills.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "commlibs/kqcom/kqtlqn/qnvalues.h"

namespace {

// A container made on the heap (containers end through Release).
struct Flex {
    Flex() : f(new CZPFlex) {}
    ~Flex() { f->Release(); }
    // A copy would release the same container a second time when it is destroyed, so the holder
    // can't be copied.
    Flex(const Flex&) = delete;
    Flex& operator=(const Flex&) = delete;
    CZPFlex* operator->() const { return f; }
    CZPFlex* f;
};

// The length is passed along with the pointer, so a zero character inside the text would show up
// in a comparison instead of cutting it short.
std::string Narrow(CZPFlex* f) {
    CKQStr s;
    f->GetString(&s);
    return std::string(s.c_str(), size_t(s.Length()));
}

// One container takes every store in turn, so each check also shows that a new value replaces the
// previous one's type. The attribute is set first because it has to outlast all of them.
TEST(BridgeValues, ReceivedValuesBecomeTheContainersTypesAndKeepItsAttributes) {
    Flex f;
    ASSERT_EQ(f->SetDouble(0), 0);
    Flex q;
    q->SetLong(9);
    CKQStr name("Quality");
    ASSERT_EQ(f->SetAttribute(&name, q.f), 0);

    VarData b;
    b.SetBool(true);
    EXPECT_EQ(QnFlexFromVarData(b, f.f), QnFlexResult::kStored);
    EXPECT_EQ(f->GetType(), kQnFlexBoolean);
    int32 bv = 0;
    f->GetBoolean(&bv);
    // Only non-zero is required: the test doesn't fix which number the container uses for true.
    EXPECT_NE(bv, 0);

    VarData d;
    d.SetDouble(2.5);
    EXPECT_EQ(QnFlexFromVarData(d, f.f), QnFlexResult::kStored);
    EXPECT_EQ(f->GetType(), kQnFlexDouble);
    double dv = 0;
    f->GetDouble(&dv);
    // 2.5 has an exact binary form, so comparing for equality is sound.
    EXPECT_EQ(dv, 2.5);

    EXPECT_EQ(QnFlexFromVarData(VarData("plc"), f.f), QnFlexResult::kStored);
    EXPECT_EQ(f->GetType(), kQnFlexNarrow);
    EXPECT_EQ(Narrow(f.f), "plc");

    EXPECT_EQ(QnFlexFromVarData(VarData(u"w\u00e9"), f.f), QnFlexResult::kStored);
    EXPECT_EQ(f->GetType(), kQnFlexWide);
    CKQWStr w;
    f->GetWString(&w);
    EXPECT_EQ(w.Str(), u"w\u00e9");

    const uint8_t raw[] = {0, 1, 0xFF, 7};
    EXPECT_EQ(QnFlexFromVarData(VarData(raw, 4), f.f), QnFlexResult::kStored);
    EXPECT_EQ(f->GetType(), kQnFlexBytes);

    // The attribute set before survives every store.
    IFlexData* got = nullptr;
    ASSERT_EQ(f->GetAttribute(&name, &got), 0);
    int32 qv = 0;
    got->GetLong(&qv);
    got->Release();
    EXPECT_EQ(qv, 9);

    // Pulses and breaks leave the value alone; so does an unknown tag.
    VarData pulse;
    pulse.SetTag11();
    EXPECT_EQ(QnFlexFromVarData(pulse, f.f), QnFlexResult::kPulse);
    VarData brk;
    brk.Adopt(kQnTagBreak, nullptr);
    EXPECT_EQ(QnFlexFromVarData(brk, f.f), QnFlexResult::kBreak);
    VarData none;
    EXPECT_EQ(QnFlexFromVarData(none, f.f), QnFlexResult::kNothing);
    // The bytes were the last real store, so finding their type here shows that the three calls
    // above left the container as it was.
    EXPECT_EQ(f->GetType(), kQnFlexBytes);
}

// Each row fills a new container through its set function and converts it with the row's pointType
// and textTag; the remaining fields say what must come out. Numbers of any width arrive as
// doubles, while booleans keep a tag of their own.
TEST(BridgeValues, WrittenContainersBecomeTheLibrarysValues) {
    struct Row {
        const char* what;
        void (*set)(CZPFlex*);
        uint16_t pointType;
        // With 0 a text keeps its own width; kQnTagNarrow makes a wide text narrow, as the two
        // wide rows show.
        int32_t textTag;
        uint16_t tag;
        double number; // for tags 2 and 3
        // Expected content for both the narrow and the byte results.
        std::string narrow;
    };
    const std::vector<Row> rows = {
        {"boolean one", [](CZPFlex* f) { f->SetBoolean(1); }, 3, 0, kQnTagBool, 1, ""},
        {"boolean zero", [](CZPFlex* f) { f->SetBoolean(0); }, 3, 0, kQnTagBool, 0, ""},
        {"i32", [](CZPFlex* f) { f->SetLong(-7); }, 3, 0, kQnTagDouble, -7, ""},
        {"u8", [](CZPFlex* f) { f->SetU8(200); }, 3, 0, kQnTagDouble, 200, ""},
        {"i16", [](CZPFlex* f) { f->SetI16(-300); }, 3, 0, kQnTagDouble, -300, ""},
        {"double", [](CZPFlex* f) { f->SetDouble(6.25); }, 3, 0, kQnTagDouble, 6.25, ""},
        {"narrow text",
         [](CZPFlex* f) {
             CKQStr s("abc");
             f->SetString(&s);
         },
         3, 0, kQnTagNarrow, 0, "abc"},
        {"narrow text to a byte point",
         [](CZPFlex* f) {
             CKQStr s("abc");
             f->SetString(&s);
         },
         kQnTagBytes, 0, kQnTagBytes, 0, "abc"},
        {"wide text",
         [](CZPFlex* f) {
             CKQWStr s(u"x\u0100");
             f->SetWString(&s);
         },
         3, 0, kQnTagWide, 0, ""},
        {"wide text to a narrow point",
         [](CZPFlex* f) {
             // The three characters cover the cases of narrowing: x stays, U+00E9 fits in one byte
             // and becomes 0xE9, and U+0100 does not fit and becomes a question mark.
             CKQWStr s(u"x\u00e9\u0100");
             f->SetWString(&s);
         },
         3, kQnTagNarrow, kQnTagNarrow, 0, "x\xe9?"},
        {"complex: nothing", [](CZPFlex* f) { f->SetComplexDouble(1, 2); }, 3, 0, kVarDataNone, 0, ""},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        Flex f;
        row.set(f.f);
        const VarData v = QnVarDataFromFlex(f.f, row.pointType, row.textTag);
        // The tag decides which reader below applies, so a mismatch ends the test here.
        ASSERT_EQ(v.Tag(), row.tag);
        if (row.tag == kQnTagBool || row.tag == kQnTagDouble) {
            EXPECT_EQ(v.ToDouble(), row.number);
        }
        if (row.tag == kQnTagNarrow) {
            const char* t = nullptr;
            ASSERT_TRUE(v.GetText(&t));
            EXPECT_EQ(std::string(t), row.narrow);
        }
        if (row.tag == kQnTagBytes) {
            const uint8_t* data = nullptr;
            uint32_t n = 0;
            ASSERT_TRUE(v.GetBytes(&data, &n));
            EXPECT_EQ(std::string(reinterpret_cast<const char*>(data), n), row.narrow); // no terminator
        }
        if (row.tag == kQnTagWide) {
            const char16_t* t = nullptr;
            ASSERT_TRUE(v.GetText(&t));
            // Only one row gives a wide result, so its text is written out here and not kept in
            // the table.
            EXPECT_EQ(std::u16string(t), u"x\u0100");
        }
    }
    // A null container is accepted and gives a value with no content.
    EXPECT_EQ(QnVarDataFromFlex(nullptr, 3, 0).Tag(), kVarDataNone);
}

TEST(BridgeValues, TextAndByteObjectsSizeTheirBuffers) {
    QnWideText w(u"ab");
    EXPECT_EQ(w.GetLength(), 2);
    // Grow takes the number of characters to add, not a new total: 2 + 2 gives 4.
    ASSERT_EQ(w.Grow(2), 0);
    EXPECT_EQ(w.GetLength(), 4);
    EXPECT_EQ(std::u16string(w.GetBuffer(), 2), u"ab");
    EXPECT_EQ(w.GetBuffer()[4], 0);
    // Shortening moves the terminator too: it is now at index 3, right after the new length.
    ASSERT_EQ(w.SetLength(3, 0), 0);
    EXPECT_EQ(w.GetLength(), 3);
    EXPECT_EQ(w.GetBuffer()[3], 0);
    // A negative length is refused with a non-zero result.
    EXPECT_NE(w.SetLength(-1, 0), 0);
    // Starts non-null so that the check below proves the failed query cleared it.
    void* out = &w;
    EXPECT_EQ(w.QueryInterface(kIIDUnknown, &out), kE_FAIL);
    EXPECT_EQ(out, nullptr);

    QnNarrowText n("xyz");
    EXPECT_EQ(n.GetLength(), 3);
    ASSERT_EQ(n.Grow(1), 0);
    // The length is now 4, yet the text still ends after xyz, so the added character is zero.
    EXPECT_EQ(std::string(n.GetBuffer()), "xyz");
    EXPECT_EQ(n.GetLength(), 4);
    ASSERT_EQ(n.SetLength(0, 0), 0);
    // At length 0 there is nothing to write to, but reading still gives an empty string and not
    // null.
    EXPECT_EQ(n.GetWriteBuffer(), nullptr);
    EXPECT_EQ(std::string(n.GetBuffer()), "");
    // An emptied text can be given a length again, and its terminator follows at index 2.
    ASSERT_EQ(n.SetLength(2, 0), 0);
    EXPECT_EQ(n.GetBuffer()[2], 0);

    const uint8_t raw[] = {9, 0, 8};
    QnByteBlock b(raw, 3);
    EXPECT_EQ(b.GetLength(), 3);
    EXPECT_EQ(std::memcmp(b.GetBuffer(), raw, 3), 0);
    EXPECT_EQ(b.GetBuffer()[3], 0); // one byte longer
    ASSERT_EQ(b.SetLength(5, 0), 0);
    EXPECT_EQ(b.GetLength(), 5);
    // The length is dropped along with the missing data, so a caller that trusts GetLength reads
    // nothing.
    QnByteBlock bad(nullptr, 4); // no bytes for a length: empty
    EXPECT_EQ(bad.GetLength(), 0);
}

} // namespace
