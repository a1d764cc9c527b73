// The component core's strings and byte vector: the string operations'
// edge cases, printf growth, the buffer interfaces, conversions between
// narrow and wide text without the process locale, and the byte vector's
// exact growth and failed allocations.

#include <gtest/gtest.h>

#include <clocale>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <map>
#include <string>

#include "commlibs/kqcom/kqcore/kqbytevector.h"
#include "commlibs/kqcom/kqcore/kqbytevectorseams.h"
#include "commlibs/kqcom/kqcore/kqstr.h"
#include "tests/support/seam_scope.h"

namespace {

// ---- CKQStr operations ----

TEST(CKQStr, CompareNoCase) {
    struct Case {
        const char* mine;
        const char* other;
        int32 n; // -1: the whole text
        int32 expected;
    };
    // A result of 0 doesn't mean equal length: one text only has to begin with the other, ignoring
    // case. So "file:" matches "FILE" in both directions, and an empty text matches anything,
    // since zero characters are compared. A caller that needs full equality must compare the
    // lengths too.
    const Case cases[] = {
        {"FILE", "file:", -1, 0}, // stops at the shorter length
        {"file:", "FILE", -1, 0},        {"abc", "abd", -1, -1},  {"b", "A", -1, 1}, {"TLTP://x", "tltp://y", 7, 0},
        {"TLTP://x", "tltp://y", 8, -1}, {"", "anything", -1, 0}, {"ab", "", -1, 0},
    };
    for (const Case& c : cases) {
        CKQStr s(c.mine);
        EXPECT_EQ(c.n < 0 ? s.CompareNoCase(c.other) : s.CompareNoCase(c.other, c.n), c.expected)
            << c.mine << " vs " << c.other;
    }
    // A zero inside either text ends the comparison.
    CKQStr withZero("ab\0X", 4);
    // The count of 4 reaches X and Y at index 3, which differ, so a 0 can only come from stopping
    // at the zero at index 2.
    EXPECT_EQ(withZero.CompareNoCase("AB\0Y", 4), 0);
    CKQStr other("FILE");
    EXPECT_EQ(CKQStr("file:").CompareNoCase(&other), 0);
    // The cast selects the interface overload, as a bare nullptr would fit a const char* parameter
    // as well. A null text counts as a match here, not as the smaller one.
    EXPECT_EQ(CKQStr("x").CompareNoCase(static_cast<IKQStr*>(nullptr)), 0);
}

TEST(CKQStr, EditingEdgeCases) {
    struct Case {
        const char* name;
        const char* input;
        // Returns the text to compare. Mid and Left hand back a new string, while the operations
        // that edit in place go through the comma operator, which returns s after the edit.
        std::function<CKQStr(CKQStr&)> op;
        const char* expected;
    };
    // Arguments out of range are clipped, not refused. Mid(-3, 2) moves the start to 0 and keeps
    // the whole count, giving "ab"; counting from -3 would give nothing. TrimLeft removes blanks
    // only if something else follows them, so a text of blanks alone stays as it is. MakeLower
    // changes A to Z only: the byte C4 is left alone, although Latin-1 has a lower-case form for
    // it.
    const Case cases[] = {
        {"Mid beyond the end", "abcde", [](CKQStr& s) { return s.Mid(10); }, ""},
        {"Mid at the end", "abcde", [](CKQStr& s) { return s.Mid(5); }, ""},
        {"Mid clipped", "abcde", [](CKQStr& s) { return s.Mid(3, 10); }, "de"},
        {"Mid with count", "abcde", [](CKQStr& s) { return s.Mid(1, 2); }, "bc"},
        {"Mid with count 0", "abcde", [](CKQStr& s) { return s.Mid(1, 0); }, ""},
        {"Mid from below 0", "abcde", [](CKQStr& s) { return s.Mid(-3, 2); }, "ab"},
        {"Left beyond", "abc", [](CKQStr& s) { return s.Left(9); }, "abc"},
        {"Left negative", "abc", [](CKQStr& s) { return s.Left(-1); }, ""},
        {"DeleteLeft all", "abcde", [](CKQStr& s) { return (s.DeleteLeft(7), s); }, ""},
        {"DeleteLeft some", "abcde", [](CKQStr& s) { return (s.DeleteLeft(2), s); }, "cde"},
        {"DeleteRight all", "abcde", [](CKQStr& s) { return (s.DeleteRight(5), s); }, ""},
        {"DeleteRight some", "abcde", [](CKQStr& s) { return (s.DeleteRight(2), s); }, "abc"},
        {"DeleteRight negative", "abc", [](CKQStr& s) { return (s.DeleteRight(-2), s); }, "abc"},
        {"TrimLeft only blanks", "  \t", [](CKQStr& s) { return (s.TrimLeft(), s); }, "  \t"},
        {"TrimLeft blanks then letter", "  x", [](CKQStr& s) { return (s.TrimLeft(), s); }, "x"},
        {"TrimLeft keeps the rest", "\t a b ", [](CKQStr& s) { return (s.TrimLeft(), s); }, "a b "},
        {"MakeLower", "Tltp://HOST/A_B", [](CKQStr& s) { return (s.MakeLower(), s); }, "tltp://host/a_b"},
        {"MakeLower leaves other bytes", "A\xC4\xE9", [](CKQStr& s) { return (s.MakeLower(), s); }, "a\xC4\xE9"},
    };
    for (const Case& c : cases) {
        CKQStr s(c.input);
        EXPECT_EQ(c.op(s).Str(), std::string(c.expected)) << c.name;
    }
}

TEST(CKQStr, FindAndNumbers) {
    CKQStr url("tltp://host:3015/a/b");
    // Both searches take a set of characters, not a substring. The first hit is the colon at 4,
    // and the last is the slash before b at 18. An empty or null set matches nothing and gives -1.
    EXPECT_EQ(url.FindOneOf(":/"), 4);
    EXPECT_EQ(url.ReverseFindOneOf(":/"), 18);
    EXPECT_EQ(url.FindOneOf("#"), -1);
    EXPECT_EQ(url.FindOneOf(""), -1);
    EXPECT_EQ(url.ReverseFindOneOf(nullptr), -1);
    // ToLong skips leading blanks, accepts one sign and stops at the first character that is no
    // digit, so "3015/a" gives 3015. Without digits the result is 0, which can't be told from a
    // real zero. Values out of range stick to the nearest limit instead of wrapping.
    const struct {
        const char* text;
        int32 value;
    } numbers[] = {{"42", 42},
                   {"  -17x", -17},
                   {"+8", 8},
                   {"abc", 0},
                   {"", 0},
                   {"99999999999", INT32_MAX},
                   {"-99999999999", INT32_MIN},
                   {"3015/a", 3015}};
    for (const auto& n : numbers)
        EXPECT_EQ(CKQStr(n.text).ToLong(), n.value) << n.text;
}

TEST(CKQStr, FormatGrowsToTheWholeText) {
    CKQStr s;
    const std::string thousand(1000, 'x');
    ASSERT_EQ(s.Format("%s", thousand.c_str()), kS_OK);
    EXPECT_EQ(s.Length(), 1000);
    EXPECT_EQ(s.Str(), thousand);
    // A text of 256 characters leaves no room for the ending zero in a buffer of 256. A size check
    // that is off by one would lose the last y here, while the text of 1000 would still pass.
    const std::string exact(256, 'y'); // exactly the first buffer: grows once
    ASSERT_EQ(s.Format("%s", exact.c_str()), kS_OK);
    EXPECT_EQ(s.Str(), exact);
    // The engine's printf rules: a line end passes as it is, hexadecimal is
    // upper case.
    ASSERT_EQ(s.Format("%d:%s:%u\n%x|%5.2f|%c|%%", -5, "ab", 7u, 255, 3.14159, 'Q'), kS_OK);
    // 255 comes out as FF where the C library's %x gives ff, and %5.2f pads 3.14 to five places,
    // hence the blank after the bar.
    EXPECT_EQ(s.Str(), "-5:ab:7\nFF| 3.14|Q|%");
    // An empty format is valid and clears the earlier text; only a null format is refused.
    ASSERT_EQ(s.Format(""), kS_OK);
    EXPECT_TRUE(s.IsEmpty());
    EXPECT_EQ(s.Format(nullptr), kE_INVALIDARG);
}

// ---- Buffer interfaces ----

// A caller's buffer that cannot grow beyond its room.
class FixedBuffer final : public IKQStr {
public:
    KQResult QueryInterface(const KQGUID&, void** out) override {
        if (out) *out = nullptr;
        return kE_NOTIMPL;
    }
    // The counts are constants because the object lives on the test's stack and must not be
    // deleted through Release.
    uInt32 AddRef() override { return 1; }
    uInt32 Release() override { return 1; }
    const char* GetBuffer() override { return mRoom; }
    int32 GetLength() override { return mLength; }
    char* GetWriteBuffer() override { return mRoom; }
    // Checks before it changes anything, so a refused call keeps the old length and text. The
    // longest accepted count is 7, as the eighth byte holds the ending zero: "hello" fits with 5,
    // a text of 19 characters does not.
    KQResult SetLength(int32 count, int32) override {
        if (count < 0 || count >= int32(sizeof mRoom)) return kE_OUTOFMEMORY;
        mLength = count;
        mRoom[count] = 0;
        return kS_OK;
    }

private:
    char mRoom[8] = {};
    int32 mLength = 0;
};

TEST(CKQStr, BufferInterface) {
    CKQStr s("hello");
    FixedBuffer fixed;
    ASSERT_EQ(s.CopyToBuffer(&fixed), kS_OK);
    EXPECT_STREQ(fixed.GetBuffer(), "hello");
    CKQStr longer("far too long for it");
    // The Assign below reads "hello" back from the same buffer, so the refused copy must leave its
    // content alone.
    EXPECT_EQ(longer.CopyToBuffer(&fixed), kE_OUTOFMEMORY); // the target's failure, not S_OK
    EXPECT_EQ(s.CopyToBuffer(nullptr), kE_POINTER);
    CKQStr copy;
    ASSERT_EQ(copy.Assign(&fixed), kS_OK);
    EXPECT_EQ(copy.Str(), "hello");
    // Source and target are the same object here. An Assign that dropped or resized its own buffer
    // before reading the source would lose the text.
    EXPECT_EQ(copy.Assign(&copy), kS_OK);
    EXPECT_EQ(copy.Str(), "hello");
    IKQStr* itf = &copy;
    // Growing from 5 to 7 keeps the text and fills the new places with zeros. The comparison names
    // the length 7, since a plain C string would end at the first zero.
    EXPECT_EQ(itf->SetLength(7, 0), kS_OK);
    EXPECT_EQ(std::string(itf->GetBuffer(), 7), std::string("hello\0\0", 7));
    EXPECT_EQ(itf->SetLength(-1, 0), kE_INVALIDARG);
    // The caller writes straight into the buffer, so the string's length is wrong until
    // ReleaseBuffer. Without an argument that call measures up to the first zero, here 3; with a
    // count it cuts the text to that length.
    char* w = copy.GetBufferSetLength(16);
    ASSERT_NE(w, nullptr);
    std::strcpy(w, "abc");
    copy.ReleaseBuffer();
    EXPECT_EQ(copy.Str(), "abc");
    copy.ReleaseBuffer(2);
    EXPECT_EQ(copy.Str(), "ab");
}

TEST(CKQStr, QueryInterfaceAndCounts) {
    CKQStr s("x");
    const struct {
        KQGUID iid;
        KQResult hr;
        bool self;
    } cases[] = {{kIIDUnknown, kS_OK, true}, {kIIDKQStr, kS_OK, true}, {kIIDTessline, kE_NOTIMPL, false}};
    for (const auto& c : cases) {
        // Starts as a non-null marker, so that a refusal that sets the pointer to null can be told
        // from one that leaves it untouched.
        void* out = reinterpret_cast<void*>(uintptr_t(1));
        EXPECT_EQ(s.QueryInterface(c.iid, &out), c.hr);
        // The expected address is that of the interface, not of the object, because the two may
        // differ in a class with base classes.
        EXPECT_EQ(out, c.self ? static_cast<void*>(static_cast<IKQStr*>(&s)) : nullptr);
        CKQWStr w(u"x");
        out = reinterpret_cast<void*>(uintptr_t(1));
        EXPECT_EQ(w.QueryInterface(c.iid, &out), c.hr);
        EXPECT_EQ(out, c.self ? static_cast<void*>(static_cast<IKQWStr*>(&w)) : nullptr);
    }
    EXPECT_EQ(s.QueryInterface(kIIDKQStr, nullptr), kE_POINTER);
    // The answer adds no reference; a copy starts at 0 again.
    auto* heap = new CKQStr("counted");
    EXPECT_EQ(heap->AddRef(), 1u);
    EXPECT_EQ(heap->AddRef(), 2u);
    // The source's count is 2 at this point, but the copy's first AddRef gives 1: references
    // belong to an object, not to its text.
    CKQStr copy(*heap);
    EXPECT_EQ(copy.AddRef(), 1u);
    CKQStr moved(std::move(copy)); // a move takes the text, never the count
    EXPECT_EQ(moved.Str(), "counted");
    EXPECT_EQ(moved.AddRef(), 1u);
    // B (0x42) sorts before a (0x61) and b (0x62). The map's order respects case, unlike
    // CompareNoCase, so "B" and "b" are two keys.
    std::map<CKQStr, int> byName{{CKQStr("b"), 2}, {CKQStr("B"), 1}, {CKQStr("a"), 3}};
    EXPECT_EQ(byName.begin()->first.Str(), "B"); // byte-wise order
    EXPECT_EQ(byName.at(CKQStr("a")), 3);
    EXPECT_EQ(heap->Release(), 1u);
    EXPECT_EQ(heap->Release(), 0u); // deleted here
}

// ---- Narrow and wide text ----

TEST(KQText, ConversionsUseFixedTables) {
    // An environment that names a locale: text operations must not adopt it.
    ::setenv("LC_ALL", "C.UTF-8", 1);
    // With a null argument setlocale only reads the current name. The name is copied because a
    // later call may overwrite the storage behind the returned pointer.
    const std::string localeBefore = std::setlocale(LC_ALL, nullptr);
    struct Case {
        const char* name;
        std::u16string wide;
        std::string narrow;
    };
    // A character without a byte becomes one question mark, and a surrogate pair counts as one
    // character, so it gives one mark and not two. The euro literal is split in two because the
    // hexadecimal escape would otherwise take in the 5.
    const Case toNarrow[] = {
        {"ASCII", u"abc", "abc"},
        {"Latin-1 letter", u"\u00E9t\u00E9", "\xE9t\xE9"},
        {"euro sign", u"\u20AC5",
         "\x80"
         "5"},
        {"unmappable", u"a\u4E2Db", "a?b"},
        {"C1 control has no byte", u"\u0081", "?"},
        {"surrogate pair is one character", u"x\U0001F600y", "x?y"},
        {"lone surrogate", std::u16string(1, char16_t(0xD800)), "?"},
    };
    for (const Case& c : toNarrow) {
        EXPECT_EQ(KQWideToNarrow(c.wide.data(), int32(c.wide.size())), c.narrow) << c.name;
        CKQWStr w(c.wide.data(), int32(c.wide.size()));
        EXPECT_EQ(CKQStr(&w).Str(), c.narrow) << c.name;
    }
    // The two directions are not inverse everywhere: the byte 81 widens to U+FFFD, while U+0081
    // narrows to a question mark.
    const Case toWide[] = {
        {"ASCII", u"abc", "abc"},
        {"high byte", u"\u00E9", "\xE9"},
        {"euro sign", u"\u20AC", "\x80"},
        {"undefined byte", u"\uFFFD", "\x81"},
    };
    for (const Case& c : toWide) {
        EXPECT_EQ(KQNarrowToWide(c.narrow.data(), int32(c.narrow.size())), c.wide) << c.name;
        CKQStr n(c.narrow.c_str());
        EXPECT_EQ(CKQWStr(&n).Str(), c.wide) << c.name;
    }
    EXPECT_EQ(CKQStr(static_cast<const char16_t*>(u"wide\u4E2D")).Str(), "wide?");
    // The results are dropped on purpose. The calls only run so that the next check can see
    // whether comparing or searching changed the locale.
    CKQStr("A").CompareNoCase("a");
    CKQStr("b").FindOneOf("b");
    EXPECT_EQ(std::string(std::setlocale(LC_ALL, nullptr)), localeBefore);
    ::unsetenv("LC_ALL");
}

// ---- Byte vector ----

TEST(KQByteVector, ExactGrowth) {
    KQByteVector v;
    EXPECT_EQ(v.Data(), nullptr);
    ASSERT_EQ(v.SetSize(100), kS_OK);
    EXPECT_EQ(v.Capacity(), 100);
    std::memset(v.Data(), 0xAB, 100);
    // Size 0 gives the block back, so Data is null and Capacity 0. Other reductions, such as 10 to
    // 4 below, keep the block.
    ASSERT_EQ(v.SetSize(0), kS_OK);
    EXPECT_EQ(v.Data(), nullptr);
    EXPECT_EQ(v.Capacity(), 0);
    ASSERT_EQ(v.SetSize(10), kS_OK);
    EXPECT_EQ(v.Size(), 10);
    EXPECT_EQ(v.Capacity(), 10);
    ASSERT_EQ(v.SetSize(4), kS_OK); // only the size changes
    EXPECT_EQ(v.Capacity(), 10);
    ASSERT_EQ(v.SetSize(11), kS_OK); // exactly 11, no growth factor
    EXPECT_EQ(v.Capacity(), 11);
    EXPECT_EQ(v.SetSize(-1), kE_INVALIDARG);
    EXPECT_EQ(v.Size(), 11);

    KQByteVector c;
    ASSERT_EQ(c.SetSize(50), kS_OK);
    std::memset(c.Data(), 7, 50);
    // Raising the capacity must carry the content over and leave the size alone; byte 49 is the
    // last one that has to survive.
    ASSERT_EQ(c.SetCapacity(200), kS_OK);
    EXPECT_EQ(c.Size(), 50);
    EXPECT_EQ(c.Capacity(), 200);
    EXPECT_EQ(c.Data()[49], 7);
    ASSERT_EQ(c.SetCapacity(20), kS_OK); // below the size: the size shrinks
    EXPECT_EQ(c.Size(), 20);
    EXPECT_EQ(c.SetCapacity(-5), kE_INVALIDARG);
    // The source ends up empty and without a block, so only one of the two vectors frees it.
    KQByteVector moved(std::move(c));
    EXPECT_EQ(moved.Size(), 20);
    EXPECT_EQ(c.Size(), 0);
    EXPECT_EQ(c.Data(), nullptr);
}

int gAllocations = 0;
int gFailFrom = 0; // allocations from this count on fail
void* FailingRealloc(void* block, size_t size) {
    // Counts first and then compares: with gAllocations at 0 and gFailFrom at 1 the very first
    // call fails, while gFailFrom at 3 would let two through. A failure leaves the old block
    // alone, as realloc itself does. Both counters must be set before each use.
    return ++gAllocations >= gFailFrom ? nullptr : std::realloc(block, size);
}
const KQByteVectorSeams kFailingRealloc = {&FailingRealloc};

TEST(KQByteVector, FailedAllocationLeavesTheVector) {
    struct Step {
        const char* name;
        std::function<KQResult(KQByteVector&)> op;
    };
    // Both sizes lie above the capacity of 16, so neither step can succeed without a new
    // allocation.
    const Step steps[] = {
        {"grow", [](KQByteVector& v) { return v.SetSize(64); }},
        {"make room", [](KQByteVector& v) { return v.SetCapacity(1000); }},
    };
    for (const Step& s : steps) {
        KQByteVector v;
        ASSERT_EQ(v.SetSize(16), kS_OK);
        std::memset(v.Data(), 0x5A, 16);
        const uChar* before = v.Data();
        gAllocations = 0;
        gFailFrom = 1;
        {
            // The scope object lives only in this block: the vector got its 16 bytes before it,
            // and the checks and the vector's destruction come after it.
            qxtest::SeamScope<KQByteVectorSeams> failing(gKQByteVectorSeams, &kFailingRealloc);
            EXPECT_EQ(s.op(v), kE_OUTOFMEMORY) << s.name;
        }
        EXPECT_EQ(v.Size(), 16) << s.name;
        EXPECT_EQ(v.Capacity(), 16) << s.name;
        // The old address must still be there. Storing realloc's result in the vector before
        // testing it for null would lose the block.
        EXPECT_EQ(v.Data(), before) << s.name;
        for (int i = 0; i < 16; ++i)
            EXPECT_EQ(v.Data()[i], 0x5A) << s.name;
    }
    // The same failure without an earlier block: the vector must stay empty, not report a size of
    // 10 over a null pointer.
    KQByteVector empty;
    gAllocations = 0;
    gFailFrom = 1;
    {
        qxtest::SeamScope<KQByteVectorSeams> failing(gKQByteVectorSeams, &kFailingRealloc);
        EXPECT_EQ(empty.SetSize(10), kE_OUTOFMEMORY);
    }
    EXPECT_EQ(empty.Data(), nullptr);
    EXPECT_EQ(empty.Size(), 0);
}

} // namespace
