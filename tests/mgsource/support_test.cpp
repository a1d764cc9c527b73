// String utilities: short, long, C and counted strings, case rules, hash,
// wildcard matcher (checked against the C library's fnmatch) and line ends.

#include "mgsource/text/support.h"

#include <fnmatch.h>
#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "mgsource/debug/dbgtools.h"
#include "mgsource/memory/memory.h"
#include "mgsource/threads/thread.h"
#include "tests/support/report_capture.h"

namespace {

// A short string held in a std::string: length byte, then the bytes.
std::string P(const std::string& s) {
    // Both the length byte and the body are cut at 255, so they agree for oversized input: 300
    // characters give a length byte of 255 followed by 255 bytes.
    return std::string(1, char(s.size() > 255 ? 255 : s.size())) + s.substr(0, 255);
}
// The result points into p and owns nothing. A temporary such as Pp(P("x")) lasts until the end of
// the full expression, which covers the call it is passed to; a pointer that must outlive that
// needs a named string behind it.
ConstPStr Pp(const std::string& p) {
    return reinterpret_cast<ConstPStr>(p.data());
}
// The length comes from the first byte and not from a terminator, so NUL bytes inside the string
// are kept.
std::string FromP(ConstPStr p) {
    return std::string(reinterpret_cast<const char*>(p) + 1, p[0]);
}

// A DS long-string handle holding s (null for nullptr).
LStrHandle L(const char* s, int32 n = -1) {
    LStrHandle h = nullptr;
    if (!s) return nullptr;
    // A negative n means a C string to be measured; callers whose text may hold NUL bytes pass the
    // length themselves.
    if (n < 0) n = int32(std::strlen(s));
    // The four extra bytes hold the count in front of the characters. No terminator is stored, so
    // readers have to go by cnt.
    auto hh = reinterpret_cast<LStrHandle>(DSNewHandle(n + 4));
    (*hh)->cnt = n;
    std::memcpy((*hh)->str, s, size_t(n));
    h = hh;
    return h;
}
std::string FromL(LStrHandle h) {
    // Null and empty handles both read as "", so a test that must tell them apart checks the
    // handle itself.
    return h ? std::string(reinterpret_cast<const char*>((*h)->str), (*h)->cnt) : "";
}
// Releases through the DS calls and accepts null. Handles made in the AZ zone are released with
// AZDisposeHandle instead.
void Free(LStrHandle h) {
    if (h) DSDisposeHandle(reinterpret_cast<UHandle>(h));
}

// ---- Comparisons ------------------------------------------------------------

struct CmpCase {
    // Held as std::string rather than C strings so that a row can carry a NUL byte.
    std::string a, b;
    // The difference of the first unequal bytes or, when one string is a prefix of the other, the
    // difference of the lengths: "ab" against "abcd" gives 2 - 4 = -2.
    int32 raw;  // PStrCmp / LStrCmp / LenBlockCmp
    int32 fold; // the case-insensitive forms
};

// Exact values are expected, not just signs. In the "Z" against "_" row folding turns the order
// round: 90 - 95 = -5 raw, but 122 - 95 = 27 once Z has become z. Folding to upper case would have
// left it negative.
const CmpCase kCmpCases[] = {
    {"", "", 0, 0},
    {"abc", "abc", 0, 0},
    {"abc", "abd", 'c' - 'd', 'c' - 'd'},
    {"abc", "ab", 1, 1},
    {"ab", "abcd", -2, -2},
    {"ABC", "abc", 'A' - 'a', 0},
    {"Abc", "aBD", 'A' - 'a', 'c' - 'd'},
    {"Z", "_", 'Z' - '_', 'z' - '_'}, // folding goes to lower case
    {"[", "a", '[' - 'a', '[' - 'a'},
    {"\xE9", "a", 0xE9 - 'a', 0xE9 - 'a'},      // bytes compare unsigned
    {"\xC9", "\xE9", 0xC9 - 0xE9, 0xC9 - 0xE9}, // no folding above ASCII
    {std::string("a\0b", 3), std::string("a\0c", 3), 'b' - 'c', 'b' - 'c'},
};

class StringCompare : public ::testing::TestWithParam<CmpCase> {};

// Runs one row through the short, pointer-to-pointer, long, handle and counted-block forms. They
// share one expected value per case rule, so a form that drifts from the others fails on the same
// row.
TEST_P(StringCompare, AllFormsAgree) {
    const CmpCase& c = GetParam();
    std::string pa = P(c.a), pb = P(c.b);
    EXPECT_EQ(PStrCmp(Pp(pa), Pp(pb)), c.raw);
    EXPECT_EQ(PStrCaseCmp(Pp(pa), Pp(pb)), c.fold);
    EXPECT_EQ(PStrEqual(Pp(pa), Pp(pb)) != 0, c.raw == 0);
    EXPECT_EQ(PStrCaseEqual(Pp(pa), Pp(pb)) != 0, c.fold == 0);
    // The PPStr forms take the address of a string pointer, so the pointers need variables of
    // their own.
    ConstPStr qa = Pp(pa), qb = Pp(pb);
    EXPECT_EQ(PPStrCmp(&qa, &qb), c.raw);
    EXPECT_EQ(PPStrCaseCmp(&qa, &qb), c.fold);

    // Explicit lengths keep all three bytes of the row with an embedded NUL; measuring with strlen
    // would cut it to "a" and make both sides equal.
    LStrHandle la = L(c.a.data(), int32(c.a.size())), lb = L(c.b.data(), int32(c.b.size()));
    EXPECT_EQ(LStrCmp(*la, *lb), c.raw);
    EXPECT_EQ(LStrCaseCmp(*la, *lb), c.fold);
    EXPECT_EQ(LStrHCmp(la, lb), c.raw);
    EXPECT_EQ(LStrHCaseCmp(la, lb), c.fold);
    auto ua = reinterpret_cast<const uChar*>(c.a.data());
    auto ub = reinterpret_cast<const uChar*>(c.b.data());
    EXPECT_EQ(LenBlockCmp(ua, int32(c.a.size()), ub, int32(c.b.size())), c.raw);
    EXPECT_EQ(LenBlockCaseCmp(ua, int32(c.a.size()), ub, int32(c.b.size())), c.fold);
    Free(la);
    Free(lb);
}

INSTANTIATE_TEST_SUITE_P(Table, StringCompare, ::testing::ValuesIn(kCmpCases));

// A null string ranks as an empty one: equal to empty, below "x" and above nothing. The handle
// forms follow the same rule for a null handle.
TEST(LStrCmp, NullAndEmptyRules) {
    LStrHandle empty = L(""), x = L("x");
    EXPECT_EQ(LStrCmp(nullptr, *empty), 0);
    EXPECT_EQ(LStrCmp(*empty, nullptr), 0);
    EXPECT_EQ(LStrCmp(nullptr, *x), -1);
    EXPECT_EQ(LStrCmp(*x, nullptr), 1);
    EXPECT_EQ(LStrCmp(*x, *x), 0);
    EXPECT_EQ(LStrHCmp(nullptr, empty), 0);
    EXPECT_EQ(LStrHCmp(nullptr, x), -1);
    EXPECT_EQ(LStrHCaseCmp(x, nullptr), 1);
    EXPECT_EQ(LenBlockCmp(nullptr, 0, reinterpret_cast<const uChar*>("x"), 1), -1);
    // The length of 5 is disregarded because the pointer is null, so the block counts as empty and
    // equals the other side.
    EXPECT_EQ(LenBlockCaseCmp(nullptr, 5, reinterpret_cast<const uChar*>(""), 0), 0);
    Free(empty);
    Free(x);
}

// Inputs are C strings and n limits how many characters are compared.
struct NCaseCase {
    const char* a;
    const char* b;
    int32 n;
    int32 result;
};

// A string that ends early gives uneven results: "abc" against "ab" is 1, while "ab" against "abc"
// is 0 - 'c' = -99. A limit of zero or less compares nothing and gives 0, and differences beyond
// the limit do not count.
TEST(StrNCaseCmp, Table) {
    const NCaseCase cases[] = {
        {"abc", "ab", 5, 1},      {"ab", "abc", 5, -'c'}, {"ABC", "abd", 2, 0}, {"ABC", "abd", 3, 'c' - 'd'},
        {"abc", "abc", 9, 0},     {"x", "y", 0, 0},       {"x", "y", -3, 0},    {"", "", 4, 0},
        {"Z", "_", 1, 'z' - '_'},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.a) + " vs " + c.b);
        EXPECT_EQ(StrNCaseCmp(c.a, c.b, c.n), c.result);
        EXPECT_EQ(StrNCaseEqual(c.a, c.b, c.n) != 0, c.result == 0);
    }
    // Bytes are taken as unsigned: 0xF0 - 0x10 is 224, where signed chars would give -32 and
    // reverse the order.
    EXPECT_EQ(BlockCmp("ab\xF0", "ab\x10", 3), 0xF0 - 0x10);
    EXPECT_EQ(BlockCmp("abc", "abd", 2), 0);
    char s[] = "full";
    EXPECT_EQ(StrSetEmpty(s), s);
    EXPECT_EQ(s[0], 0);
}

// Every byte value goes through both conversions, so the range from 0x80 up is shown to stay put
// along with digits and punctuation. ASCII letter cases lie 32 apart.
TEST(CaseConversion, OnlyAsciiLettersChangeWhateverTheLocale) {
    std::vector<uChar> up(256), low(256);
    for (int i = 0; i < 256; ++i)
        up[i] = low[i] = uChar(i);
    BlockToUpper(up.data(), 256);
    BlockToLower(low.data(), 256);
    for (int i = 0; i < 256; ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(up[i], (i >= 'a' && i <= 'z') ? i - 32 : i);
        EXPECT_EQ(low[i], (i >= 'A' && i <= 'Z') ? i + 32 : i);
    }
    LStrHandle h = L("mIxEd \xE9 42");
    LStrToUpper(h);
    EXPECT_EQ(FromL(h), "MIXED \xE9 42");
    LStrToLower(h);
    EXPECT_EQ(FromL(h), "mixed \xE9 42");
    LStrToUpper(nullptr); // allowed
    Free(h);
}

// ---- Short strings ------------------------------------------------------------

TEST(PStrNCpy, CopiesAtMostNBytesCountingTheLengthByte) {
    // n covers the length byte too, so n = 4 leaves room for three characters and the stored
    // length becomes 3. With n = 1 the result is an empty string, and with n of zero or less the
    // destination is left as it was.
    struct Case {
        int32 n;
        std::string expect;
    } cases[] = {{-5, "keep"}, {0, "keep"}, {1, ""}, {2, "h"}, {4, "hel"}, {6, "hello"}, {300, "hello"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.n);
        uChar dst[256];
        std::string keep = P("keep"), src = P("hello");
        // A known string is put in first so that the rows expecting no copy can be told from rows
        // that write an empty string.
        std::memcpy(dst, keep.data(), keep.size());
        EXPECT_EQ(PStrNCpy(dst, Pp(src), c.n), dst);
        EXPECT_EQ(FromP(dst), c.expect);
    }
}

// The return value is the resulting length. From 200 + 200 characters the first 200 stay and 255 -
// 200 = 55 of the second are taken, since one length byte cannot express more.
TEST(PStrCat, CutsTheSumTo255) {
    uChar dst[256];
    std::string a = P(std::string(200, 'a')), b = P(std::string(200, 'b'));
    PStrCpy(dst, Pp(a));
    EXPECT_EQ(PStrCat(dst, Pp(b)), 255);
    EXPECT_EQ(FromP(dst), std::string(200, 'a') + std::string(55, 'b'));
    std::string x = P("xy");
    PStrCpy(dst, Pp(P("ab")));
    EXPECT_EQ(PStrCat(dst, Pp(x)), 4);
    EXPECT_EQ(FromP(dst), "abxy");
}

TEST(PStrConversions, TruncateTo255AndTerminate) {
    std::string longText(300, 'q');
    uChar p[256];
    EXPECT_EQ(CToPStr(longText.c_str(), p), 255);
    EXPECT_EQ(p[0], 255);
    // Needs at least 256 bytes: up to 255 characters plus the terminator that PToCStr adds.
    char c[300];
    EXPECT_EQ(PToCStr(p, c), 255);
    EXPECT_EQ(std::string(c), std::string(255, 'q'));

    // The buffer is viewed as a long string, which starts with a 32-bit count, hence the
    // alignment.
    alignas(4) uChar lbuf[300];
    auto* ls = reinterpret_cast<LStrPtr>(lbuf);
    std::string hi = P("hi there");
    EXPECT_EQ(PToLStr(Pp(hi), ls), 8);
    EXPECT_EQ(ls->cnt, 8);
    EXPECT_EQ(LToPStr(ls, p), 8);
    EXPECT_EQ(FromP(p), "hi there");
    // A null source converts to an empty string and returns 0. The destination is still written,
    // as the checks on c[0] and ls->cnt show.
    EXPECT_EQ(LToPStr(nullptr, p), 0);
    EXPECT_EQ(LToCStr(nullptr, c), 0);
    EXPECT_EQ(c[0], 0);
    EXPECT_EQ(CToLStr("abc", ls), 3);
    EXPECT_EQ(LToCStr(ls, c), 3);
    EXPECT_STREQ(c, "abc");
    EXPECT_EQ(CToLStr(nullptr, ls), 0);
    EXPECT_EQ(ls->cnt, 0);
}

// The result is the match position plus the pattern length. "lo w" is found at 3 in "Hello World",
// giving 3 + 4 = 7; "ABC" searched from 1 in "abcabc" is found at 3, giving 6. An empty pattern, a
// negative start and a start at or past the end all give -1.
TEST(PStrCaseFind, ReturnsTheIndexJustPastTheMatch) {
    struct Case {
        const char* text;
        int32 start;
        const char* pat;
        int32 result;
    } cases[] = {
        {"Hello World", 0, "WORLD", 11},
        {"Hello World", 0, "lo w", 7},
        {"abcabc", 1, "ABC", 6},
        {"abcabc", 4, "abc", -1},
        {"abc", 0, "", -1},
        {"abc", 0, "abcd", -1},
        {"abc", -1, "a", -1},
        {"abc", 4, "a", -1},
        {"aaa", 3, "a", -1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(PStrCaseFind(Pp(P(c.text)), c.start, Pp(P(c.pat))), c.result);
    }
}

TEST(PStrHash, MatchesTheClassicElfHashAndFolds) {
    // An independent reference for the hash. Each step shifts in four bits, folds the top four
    // bits back into bits 4 to 7 and clears them, so the value stays below 2^28.
    auto elf = [](const std::string& s) {
        uInt32 h = 0;
        for (uChar c : s) {
            h = (h << 4) + c;
            uInt32 g = h & 0xF0000000u;
            if (g) h ^= g >> 24;
            h &= ~g;
        }
        return h;
    };
    // The second argument turns on case folding. One character hashes to its own code, here 65,
    // and both an empty and a null string hash to 0.
    EXPECT_EQ(PStrHash(Pp(P("A")), 0), 65u);
    EXPECT_EQ(PStrHash(Pp(P("")), 1), 0u);
    EXPECT_EQ(PStrHash(nullptr, 0), 0u);
    EXPECT_EQ(PStrHash(Pp(P("a")), 1), PStrHash(Pp(P("A")), 1));
    // The fixed seed repeats the same strings on each run, so a failure can be reproduced.
    std::mt19937 rng(7);
    for (int i = 0; i < 200; ++i) {
        std::string s;
        for (int n = int(rng() % 60); n > 0; --n)
            s += char(rng() & 0xFF);
        uInt32 h = PStrHash(Pp(P(s)), 0);
        EXPECT_EQ(h, elf(s));
        EXPECT_LT(h, 1u << 28);
        std::string up = s;
        // Folding goes to upper case here, unlike the comparisons, and touches ASCII letters
        // alone. Hashing the folded text with the reference must equal the folding hash of the
        // original.
        for (auto& ch : up)
            if (ch >= 'a' && ch <= 'z') ch = char(ch - 32);
        EXPECT_EQ(PStrHash(Pp(P(s)), 1), elf(up));
    }
}

TEST(PStrDup, CopiesIntoANewPointerBlock) {
    std::string s = P("dup me");
    // The copy belongs to the caller, who releases it with DSDisposePtr.
    PStr d = PStrDup(Pp(s));
    ASSERT_NE(d, nullptr);
    EXPECT_EQ(FromP(d), "dup me");
    DSDisposePtr(d);
    EXPECT_EQ(PStrDup(nullptr), nullptr);
}

// ---- Long strings ---------------------------------------------------------------

TEST(LStrFromPtr, CreatesResizesAndEmptiesToNull) {
    LStrHandle h = nullptr;
    EXPECT_EQ(LStrFromPtr(&h, 5, "hello"), kMgErrNone);
    EXPECT_EQ(FromL(h), "hello");
    // Four bytes of count plus five characters: the block is sized exactly.
    EXPECT_EQ(DSGetHandleSize(reinterpret_cast<UHandle>(h)), 9);
    // The two bytes sit at block offsets 7 and 8, while the new size is 4 + 2 = 6. They have to be
    // moved to the front before the block shrinks, or the source would be cut off.
    EXPECT_EQ(LStrFromPtr(&h, 2, (*h)->str + 3), kMgErrNone); // source inside the handle
    EXPECT_EQ(FromL(h), "lo");
    // Length zero turns the handle into null instead of leaving an empty string, which is why this
    // test has nothing to free at the end.
    EXPECT_EQ(LStrFromPtr(&h, 0, "x"), kMgErrNone);
    EXPECT_EQ(h, nullptr);
    EXPECT_EQ(LStrFromPtr(nullptr, 3, "abc"), kMgErrArg);
    EXPECT_EQ(LStrFromPtr(&h, -1, "abc"), kMgErrArg);
    EXPECT_EQ(h, nullptr);
}

TEST(LStrAppend, GrowsOnlyWhenNeededOrTrims) {
    LStrHandle h = L("ab");
    // Makes the block larger than its contents need while the count stays 2, so the next append
    // can show whether spare room is kept.
    ASSERT_EQ(DSSetHandleSize(reinterpret_cast<UHandle>(h), 64), kMgErrNone); // slack
    LStrHandle add = L("cd");
    EXPECT_EQ(LStrAppendBytes(h, *add), kMgErrNone);
    EXPECT_EQ(FromL(h), "abcd");
    EXPECT_EQ(DSGetHandleSize(reinterpret_cast<UHandle>(h)), 64);
    EXPECT_EQ(LStrAppendBytesTrim(h, *add), kMgErrNone);
    EXPECT_EQ(FromL(h), "abcdcd");
    // The trimming form cuts the block to the contents, 4 + 6 = 10, where the plain form left all
    // 64 bytes in place.
    EXPECT_EQ(DSGetHandleSize(reinterpret_cast<UHandle>(h)), 10);
    // The block must grow from 10 to 16 bytes while the source lies inside it, so the source may
    // move during the call, and its count changes once the append is done.
    EXPECT_EQ(LStrAppendBytes(h, *h), kMgErrNone); // appending itself
    EXPECT_EQ(FromL(h), "abcdcdabcdcd");
    {
        // The inner scope keeps the capture to this one call, so the single report belongs to the
        // null handle.
        qxtest::ReportCapture capture;
        EXPECT_EQ(LStrAppendBytes(nullptr, *add), kMgErrArg);
        EXPECT_EQ(capture.Reports().size(), 1u);
    }
    Free(h);
    Free(add);
}

// The last argument picks the zone when the handle has to be created: 1 gives an AZ handle, which
// the AZ calls then accept. Appending null text to a null handle succeeds and creates nothing.
TEST(LStrAppendCStr, CreatesInTheRequestedZone) {
    LStrHandle h = nullptr;
    EXPECT_EQ(LStrAppendCStr(&h, nullptr, 0), kMgErrNone);
    EXPECT_EQ(h, nullptr);
    EXPECT_EQ(LStrAppendCStr(&h, "one", 1), kMgErrNone);
    EXPECT_EQ(AZCheckHandle(reinterpret_cast<UHandle>(h)), kMgErrNone);
    EXPECT_EQ(LStrAppendCStr(&h, " two", 1), kMgErrNone);
    EXPECT_EQ(FromL(h), "one two");
    EXPECT_EQ(AZGetHandleSize(reinterpret_cast<UHandle>(h)), 11);
    // The added NUL is counted as a character: the count goes from 7 to 8 and the block from 11 to
    // 12 bytes.
    EXPECT_EQ(LStrAddNul(h, 1), kMgErrNone);
    EXPECT_EQ((*h)->cnt, 8);
    EXPECT_EQ((*h)->str[7], 0);
    EXPECT_EQ(AZGetHandleSize(reinterpret_cast<UHandle>(h)), 12);
    // Emptying keeps the handle and shrinks it to its four-byte count, unlike LStrFromPtr with
    // length zero, which leaves null.
    EXPECT_EQ(LStrSetEmpty(h), kMgErrNone);
    EXPECT_EQ((*h)->cnt, 0);
    EXPECT_EQ(AZGetHandleSize(reinterpret_cast<UHandle>(h)), 4);
    EXPECT_EQ(LStrSetEmpty(nullptr), kMgErrArg);
    AZDisposeHandle(reinterpret_cast<UHandle>(h));
}

TEST(CopyPStrToDSLStr, CreatesOrResizes) {
    LStrHandle h = nullptr;
    std::string s = P("copy");
    EXPECT_EQ(CopyPStrToDSLStr(Pp(s), &h), kMgErrNone);
    EXPECT_EQ(FromL(h), "copy");
    std::string t = P("longer text");
    EXPECT_EQ(CopyPStrToDSLStr(Pp(t), &h), kMgErrNone);
    EXPECT_EQ(FromL(h), "longer text");
    EXPECT_EQ(DSGetHandleSize(reinterpret_cast<UHandle>(h)), 15);
    Free(h);
}

// ---- Concatenated lists ---------------------------------------------------------

CPStrHandle NewList(const std::vector<std::string>& items) {
    // A block of four bytes with a zero count is a valid empty list. Inserting at the current
    // count appends, so the items keep their order.
    auto h = reinterpret_cast<CPStrHandle>(AZNewHandle(4));
    (*h)->cnt = 0;
    for (const auto& s : items)
        EXPECT_EQ(CPStrInsert(h, Pp(P(s)), (*h)->cnt), kMgErrNone);
    return h;
}

std::vector<std::string> Items(CPStrHandle h) {
    std::vector<std::string> out;
    for (int32 i = 0; i < (*h)->cnt; ++i)
        out.push_back(FromP(CPStrIndex(h, i)));
    return out;
}

// Works out the size from the layout: four bytes of count, then a length byte and the characters
// of each string. {"ab"} takes 4 + 1 + 2 = 7 bytes.
int32 ExpectedSize(const std::vector<std::string>& items) {
    int32 n = 4;
    for (const auto& s : items)
        n += int32(s.size()) + 1;
    return n;
}

// Positions out of range are pinned to the nearest end rather than refused. After each group of
// edits the handle size must equal the packed size, so neither slack nor a cut tail goes
// unnoticed.
TEST(CPStr, InsertRemoveReplaceKeepTheExactSize) {
    CPStrHandle h = NewList({"alpha", "beta"});
    EXPECT_EQ(CPStrInsert(h, Pp(P("zeta")), 99), kMgErrNone); // beyond the count: appends
    EXPECT_EQ(CPStrInsert(h, Pp(P("first")), -4), kMgErrNone);
    std::vector<std::string> want = {"first", "alpha", "beta", "zeta"};
    EXPECT_EQ(Items(h), want);
    EXPECT_EQ(CPStrSize(*h), ExpectedSize(want));
    EXPECT_EQ(AZGetHandleSize(reinterpret_cast<UHandle>(h)), ExpectedSize(want));

    // The new string is 14 characters longer than "beta", so "zeta" behind it has to move up
    // within the grown block.
    EXPECT_EQ(CPStrReplace(h, Pp(P("a much longer beta")), 2), kMgErrNone);
    EXPECT_EQ(CPStrReplace(h, Pp(P("z")), 77), kMgErrNone);      // pinned to the last
    EXPECT_EQ(CPStrReplace(h, CPStrIndex(h, 0), 1), kMgErrNone); // source inside the list
    want = {"first", "first", "a much longer beta", "z"};
    EXPECT_EQ(Items(h), want);
    EXPECT_EQ(AZGetHandleSize(reinterpret_cast<UHandle>(h)), ExpectedSize(want));

    EXPECT_EQ(CPStrRemove(h, 1), kMgErrNone);
    // Position 50 is pinned to the last string, which removes "z".
    EXPECT_EQ(CPStrRemove(h, 50), kMgErrNone);
    want = {"first", "a much longer beta"};
    EXPECT_EQ(Items(h), want);
    EXPECT_EQ(AZGetHandleSize(reinterpret_cast<UHandle>(h)), ExpectedSize(want));
    EXPECT_EQ(CPStrIndex(h, -3), CPStrIndex(h, 0));

    // The callback decides what counts as equal: the folding one finds the string at index 1, the
    // exact one does not find it.
    EXPECT_EQ(CPStrFind(h, Pp(P("A MUCH LONGER BETA")), &PStrCaseCmp), 1);
    EXPECT_EQ(CPStrFind(h, Pp(P("A MUCH LONGER BETA")), &PStrCmp), -1);
    AZDisposeHandle(reinterpret_cast<UHandle>(h));
}

// The first unequal pair decides, here 'y' - 'w' = 2. The count matters when all shared positions
// are equal, so the two-string list sorts before the three-string one.
TEST(CPStr, ComparesStringByStringThenByCount) {
    CPStrHandle a = NewList({"x", "y"}), b = NewList({"x", "y", "z"}), c = NewList({"x", "w"});
    EXPECT_EQ(CPStrCmp(*a, *b), -1);
    EXPECT_EQ(CPStrCmp(*a, *c), 'y' - 'w');
    EXPECT_FALSE(CPStrListEqual(*a, *b));
    CPStrHandle a2 = NewList({"x", "y"});
    EXPECT_TRUE(CPStrListEqual(*a, *a2));
    for (auto h : {a, b, c, a2})
        AZDisposeHandle(reinterpret_cast<UHandle>(h));
}

TEST(CPStr, EmptyListAnswersWithoutTouchingMemory) {
    CPStrHandle h = NewList({});
    qxtest::ReportCapture capture;
    EXPECT_EQ(CPStrIndex(h, 0), nullptr);
    EXPECT_EQ(CPStrRemove(h, 0), kMgErrArg);
    EXPECT_EQ(CPStrReplace(h, Pp(P("x")), 0), kMgErrArg);
    // With no strings to compare, the search answers -1 even though the callback is null.
    EXPECT_EQ(CPStrFind(h, Pp(P("x")), nullptr), -1);
    EXPECT_EQ((*h)->cnt, 0);
    AZDisposeHandle(reinterpret_cast<UHandle>(h));
}

TEST(CPStr, CorruptCountIsRefused) {
    CPStrHandle h = NewList({"ab"});
    (*h)->cnt = 1000; // far more strings than the block holds
    qxtest::ReportCapture capture;
    // Walking 1000 strings would run past the seven-byte block, so the insert has to check against
    // the block size and must leave that size unchanged.
    EXPECT_EQ(CPStrInsert(h, Pp(P("x")), 0), kMgErrCorrupt);
    // 500 is below the false count, so a check against the count alone would let it through.
    EXPECT_EQ(CPStrIndex(h, 500), nullptr);
    EXPECT_EQ(AZGetHandleSize(reinterpret_cast<UHandle>(h)), 7);
    EXPECT_GE(capture.Reports().size(), 2u);
    AZDisposeHandle(reinterpret_cast<UHandle>(h));
}

TEST(CPStrDeathTest, NullHandleIsACallerError) {
    // The literal is a short string of length 1: the octal escape ends before the letter a.
    // EXPECT_EXIT runs the call in a child process, so the exit with code 1 does not end the test
    // run.
    EXPECT_EXIT(CPStrInsert(nullptr, reinterpret_cast<ConstPStr>("\1a"), 0), testing::ExitedWithCode(1), "");
    EXPECT_EXIT(CPStrSize(nullptr), testing::ExitedWithCode(1), "");
}

// ---- Wildcards --------------------------------------------------------------------

bool Fits(const std::string& pat, const std::string& text, int32 sep = 0, StrNCmpProc cmp = nullptr, int32 esc = 0) {
    // Lengths are passed explicitly, so patterns and texts may contain NUL bytes. A null callback
    // selects the case-folding comparison, escape 0 selects the backquote, and separator 0 means
    // that no character is special as a separator.
    return StrFitsPattern(reinterpret_cast<const uChar*>(pat.data()), reinterpret_cast<const uChar*>(text.data()),
                          int32(pat.size()), int32(text.size()), cmp, esc, sep) != 0;
}

int32 ExactCmp(ConstCStr a, ConstCStr b, int32 n) {
    return std::memcmp(a, b, size_t(n));
}

// With a separator set, "*" and "?" stop at it and "**" crosses it: "*x" fails on "a\b\x" where
// "**x" fits. A backquote makes the next character literal, and one at the very end of the pattern
// stands for itself.
TEST(StrFitsPattern, Table) {
    struct Case {
        const char* pat;
        const char* text;
        int32 sep;
        bool fits;
    } cases[] = {
        {"a*c", "abbc", 0, true},
        {"a?c", "ac", 0, false},
        {"a`*", "a*", 0, true},
        {"a`*", "ab", 0, false},
        {"", "", 0, true},
        {"", "a", 0, false},
        {"a*", "a\\b", '\\', false},
        {"a**", "a\\b", '\\', true},
        {"a*\\b", "ax\\b", '\\', true},
        {"a?b", "a\\b", '\\', false},
        {"*", "", 0, true},
        {"*.TXT", "read.me.txt", 0, true},
        {"**x", "a\\b\\x", '\\', true},
        {"*x", "a\\b\\x", '\\', false},
        {"ab`", "ab`", 0, true},
        {"a``b", "a`b", 0, true},
        {"a`?", "aX", 0, false},
        {"a`?", "a?", 0, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.pat) + " ~ " + c.text);
        EXPECT_EQ(Fits(c.pat, c.text, c.sep), c.fits);
    }
    // The escape compares exactly; literals go through the callback.
    EXPECT_FALSE(Fits("a`B", "ab"));
    EXPECT_TRUE(Fits("AB", "ab"));
    EXPECT_FALSE(Fits("AB", "ab", 0, &ExactCmp));
    // Naming another escape character gives it the role of the backquote, so "#*" matches a
    // literal star.
    EXPECT_TRUE(Fits("a#*", "a*", 0, nullptr, '#'));
    // Returns the index of the first wildcard, 2 for "ab?c*", or -1 when the pattern has none.
    EXPECT_EQ(FindMatchCh(reinterpret_cast<const uChar*>("ab?c*"), 5, 0), 2);
    EXPECT_EQ(FindMatchCh(reinterpret_cast<const uChar*>("abc"), 3, 0), -1);
}

// fnmatch is the reference: case folding, no escapes, and for a separator
// FNM_PATHNAME (where "*" and "?" never match "/"). The engine's "**"
// crosses separators, which fnmatch's does not, so separator patterns carry
// single stars only.
TEST(StrFitsPattern, AgreesWithFnmatchOnGeneratedPatterns) {
    std::mt19937 rng(20261212);
    const char patAlphabet[] = "aAbB*?/";
    const char textAlphabet[] = "aAbB/";
    int checked = 0;
    for (int round = 0; round < 20000; ++round) {
        bool withSep = round % 2;
        std::string pat, text;
        for (int n = int(rng() % 8); n > 0; --n) {
            char c = patAlphabet[rng() % 7];
            // Skipping still uses up a turn of the loop, so such a pattern comes out shorter
            // instead of getting a replacement character.
            if (withSep && c == '*' && !pat.empty() && pat.back() == '*') continue;
            pat += c;
        }
        for (int n = int(rng() % 9); n > 0; --n)
            text += textAlphabet[rng() % 5];
        int flags = FNM_NOESCAPE | FNM_CASEFOLD | (withSep ? FNM_PATHNAME : 0);
        bool want = fnmatch(pat.c_str(), text.c_str(), flags) == 0;
        ASSERT_EQ(Fits(pat, text, withSep ? '/' : 0), want) << "pattern '" << pat << "' text '" << text << "'";
        ++checked;
    }
    EXPECT_EQ(checked, 20000);
}

// Short patterns and texts are matched in place, longer ones in a heap
// block: around both bounds the answers agree with fnmatch.
TEST(StrFitsPattern, AgreesWithFnmatchAroundTheInlineBounds) {
    std::mt19937 rng(20261213);
    // The lengths run across 64 for patterns and 256 for texts, in every combination, so that a
    // size slip at either edge shows up.
    for (int plen : {63, 64, 65, 66}) {
        for (int tlen : {254, 255, 256, 257}) {
            for (int round = 0; round < 8; ++round) {
                std::string pat, text;
                // At most two stars: fnmatch backtracks, and many stars over a
                // long text would take it very long.
                for (int i = 0; i < plen; ++i)
                    pat += "ab??"[rng() % 4];
                // Both picks may hit the same position, which leaves a single star.
                for (int k = 0; k < 2; ++k)
                    pat[rng() % size_t(plen)] = '*';
                for (int i = 0; i < tlen; ++i)
                    text += "ab"[rng() % 2];
                // Random pairs of this length seldom fit, so the first round forces a match: as
                // many "?" as the text has characters after it is cut to the pattern length.
                if (round == 0) pat = std::string(size_t(plen), '?'), text.resize(size_t(plen));
                const bool want = fnmatch(pat.c_str(), text.c_str(), FNM_NOESCAPE | FNM_CASEFOLD) == 0;
                ASSERT_EQ(Fits(pat, text), want) << "pattern '" << pat << "' text '" << text << "'";
            }
        }
    }
}

// StrNCaseCmp through a call of its own: the matcher takes its general path,
// which compares literals through the callback.
int32 CaseCmpCalled(ConstCStr a, ConstCStr b, int32 n) {
    return StrNCaseCmp(a, b, n);
}

// With the default comparison, texts without a separator or a NUL are
// matched in one greedy pass; every answer is the general path's, escapes,
// repeated stars, NULs and separators in the texts included.
TEST(StrFitsPattern, DefaultComparisonAnswersAsTheGeneralPath) {
    std::mt19937 rng(20261214);
    // Brace lists add no hidden terminator, so sizeof counts exactly the listed characters, with
    // the NUL among them on purpose.
    const char patAlphabet[] = {'a', 'A', 'b', '*', '?', '`', '#', '/', '\0'};
    const char textAlphabet[] = {'a', 'A', 'b', 'B', '*', '?', '`', '#', '/', '\0'};
    // 0 stands for the default backquote. The star and the letter a check that being the escape
    // takes precedence in the same way on both paths.
    const int32 escapes[] = {0, '#', '*', 'a'};
    int agreed = 0, fitting = 0;
    for (int round = 0; round < 30000; ++round) {
        std::string pat, text;
        for (int n = int(rng() % 9); n > 0; --n)
            pat += patAlphabet[rng() % sizeof patAlphabet];
        // Most texts without the separator or a NUL (the one-pass case).
        const bool plain = round % 4 != 0;
        // Subtracting 2 drops the last two entries, the separator and the NUL, so those two must
        // stay at the end of the alphabet.
        for (int n = int(rng() % 10); n > 0; --n)
            text += textAlphabet[rng() % (plain ? sizeof textAlphabet - 2 : sizeof textAlphabet)];
        const int32 sep = round % 3 == 0 ? 0 : '/';
        const int32 esc = escapes[rng() % 4];
        // The two calls differ in the callback alone, and both comparisons give the same results,
        // so any difference comes from the matching path.
        const bool want = Fits(pat, text, sep, &CaseCmpCalled, esc);
        ASSERT_EQ(Fits(pat, text, sep, nullptr, esc), want)
            << "pattern '" << pat << "' text '" << text << "' separator " << sep << " escape " << esc;
        ++agreed;
        fitting += want;
    }
    EXPECT_EQ(agreed, 30000);
    EXPECT_GT(fitting, 500); // the cases are not all misses
}

TEST(StrFitsPattern, HostilePatternsFinish) {
    // Backtracking matchers take exponential time here; this one is bounded
    // by pattern length times text length.
    std::string pat, text(3000, 'a');
    for (int i = 0; i < 40; ++i)
        pat += "*a";
    pat += "*b";
    EXPECT_FALSE(Fits(pat, text));
    // One b at the end lets the same pattern fit: the 40 "*a" groups consume letters from the
    // 3000, and the last star stretches to the b.
    EXPECT_TRUE(Fits(pat, text + "b"));
    std::string stars(100000, '?');
    EXPECT_FALSE(Fits(stars, "short"));
    // A negative pattern length with null pointers is answered as no match.
    EXPECT_EQ(StrFitsPattern(nullptr, nullptr, -1, 0, nullptr, 0, 0), 0);
}

// ---- Line ends --------------------------------------------------------------------

UHandle Bytes(const std::string& s, int32 zone) {
    // A plain block without a count: the handle size is the text length. The zone flag has to be
    // the same in Content, in the conversion and on disposal.
    UHandle h = zone ? AZNewHandle(int32(s.size())) : DSNewHandle(int32(s.size()));
    std::memcpy(*h, s.data(), s.size());
    return h;
}

std::string Content(UHandle h, int32 zone) {
    // Reads the whole block, so a conversion that leaves the handle too large or too small fails
    // the comparison even if the text is right.
    int32 n = zone ? AZGetHandleSize(h) : DSGetHandleSize(h);
    return std::string(reinterpret_cast<const char*>(*h), size_t(n));
}

// Builds two-byte characters with the low byte first: "ab" becomes 61 00 62 00 in hex.
std::string Widen(const std::string& s) {
    std::string w;
    for (char c : s) {
        w += c;
        w += '\0';
    }
    return w;
}

// CR, LF and either order of the pair each count as one line end, so "\r\n\r" holds two. Native
// form is CR LF and the way back gives a single LF; the second conversion reads the output of the
// first, not the original input.
TEST(StrHConvert, LineEndsBothWaysNarrowAndWide) {
    struct Case {
        std::string in, native, back;
    } cases[] = {
        {"a\nb\rc\r\nd", "a\r\nb\r\nc\r\nd", "a\nb\nc\nd"},
        {"x\n\ry", "x\r\ny", "x\ny"},
        {"\r\n\r", "\r\n\r\n", "\n\n"},
        {"end\r", "end\r\n", "end\n"},
        {"\n\n", "\r\n\r\n", "\n\n"},
        {"none", "none", "none"},
        {"", "", ""},
    };
    for (int32 zone : {0, 1}) {
        for (const auto& c : cases) {
            SCOPED_TRACE(c.in);
            UHandle h = Bytes(c.in, zone);
            EXPECT_EQ(StrHConvertToNative(h, 0, zone, 0), kMgErrNone);
            EXPECT_EQ(Content(h, zone), c.native);
            EXPECT_EQ(StrHConvertFromNative(h, 0, zone, 0), kMgErrNone);
            EXPECT_EQ(Content(h, zone), c.back);
            zone ? AZDisposeHandle(h) : DSDisposeHandle(h);

            UHandle w = Bytes(Widen(c.in) + "Z", zone); // an odd trailing byte stays last
            // The last argument selects two-byte characters. The added Z is half a character, so
            // it must be carried along unconverted behind the resized text.
            EXPECT_EQ(StrHConvertToNative(w, 0, zone, 1), kMgErrNone);
            EXPECT_EQ(Content(w, zone), Widen(c.native) + "Z");
            EXPECT_EQ(StrHConvertFromNative(w, 0, zone, 1), kMgErrNone);
            EXPECT_EQ(Content(w, zone), Widen(c.back) + "Z");
            zone ? AZDisposeHandle(w) : DSDisposeHandle(w);
        }
    }
}

TEST(StrHConvert, StartsAtTheOffset) {
    // The explicit length of 8 is needed because the text starts with NUL bytes.
    UHandle h = Bytes(std::string("\x00\x00\x00\x03\n\na\n", 8), 0);
    // Bytes before offset 5 are left alone, including the line feed at 4. The two line feeds from
    // there on each gain a CR, so 8 bytes become 10.
    EXPECT_EQ(StrHConvertToNative(h, 5, 0, 0), kMgErrNone);
    EXPECT_EQ(Content(h, 0), std::string("\x00\x00\x00\x03\n\r\na\r\n", 10));
    // The block now holds 10 bytes, so an offset of 11 lies past its end and is refused.
    EXPECT_EQ(StrHConvertToNative(h, 11, 0, 0), kMgErrArg);
    DSDisposeHandle(h);
}

// A null handle ends the process with code 1 instead of returning an error, in both directions and
// with either zone flag.
TEST(StrHConvertDeathTest, NullHandleIsACallerError) {
    EXPECT_EXIT(StrHConvertToNative(nullptr, 0, 0, 0), testing::ExitedWithCode(1), "");
    EXPECT_EXIT(StrHConvertFromNative(nullptr, 0, 1, 0), testing::ExitedWithCode(1), "");
}

} // namespace
