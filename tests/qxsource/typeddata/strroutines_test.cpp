// Tests of the smaller string routines: pick a line, character classes,
// substring comparison, matching against a list or a true/false pair, token
// scanning (with and without its cache), the long/short/C string
// conversions, and their callback slots.

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "mgsource/memory/memory.h"
#include "qxsource/typeddata/gencode.h"
#include "qxsource/typeddata/strroutines.h"
#include "qxsource/typeddata/typedviews.h"
#include "tests/qxsource/typeddata/fmt_util.h"
#include "tests/qxsource/typeddata/gencode_caller.h"

namespace {

using fmtutil::Free;
using fmtutil::L;
using fmtutil::S;

// ---- PickLine -----------------------------------------------------------------------------------------

struct PickCase {
    std::string text;
    // Counts from zero. An index below zero or past the last line is no error: the call succeeds
    // and adds an empty line, so only the prefix is left in the output.
    int32 index;
    std::string line;
};

const PickCase kPickCases[] = {
    {"a\r\nb\rc", 0, "a"}, {"a\r\nb\rc", 1, "b"}, {"a\r\nb\rc", 2, "c"}, {"a\r\nb\rc", 3, ""},
    {"a\r\nb\rc", -1, ""}, {"\n\nx\n", 2, "x"},   {"\n\nx\n", 3, ""},    {"", 0, ""},
    {"one", 0, "one"},     {"a\n\rb", 1, ""},     {"a\n\rb", 2, "b"},    {"x\r", 1, ""},
};

class PickTable : public ::testing::TestWithParam<PickCase> {};

TEST_P(PickTable, PrefixAndLine) {
    const PickCase& c = GetParam();
    // The output starts with text in it, so the check below also shows that PickLine replaces old
    // contents instead of adding to them.
    LStrHandle out = L("old");
    ASSERT_EQ(PickLine(3, "p: ", c.index, int32(c.text.size()), c.text.data(), &out), kMgErrNone);
    EXPECT_EQ(S(out), "p: " + c.line);
    Free(out);
}

INSTANTIATE_TEST_SUITE_P(PickLine, PickTable, ::testing::ValuesIn(kPickCases));

TEST(PickLine, PrefixMayBeTheOutputItself) {
    LStrHandle out = L("head ");
    // The prefix points into the block of the very handle that is to receive the result. The
    // routine has to keep these 5 bytes intact while it resizes and fills that handle; otherwise
    // "head " would be lost or read from a stale address.
    const char* prefix = reinterpret_cast<const char*>((*out)->str);
    ASSERT_EQ(PickLine(5, prefix, 1, 8, "x\ny tail", &out), kMgErrNone);
    EXPECT_EQ(S(out), "head y tail");
    // A negative prefix length is an argument error, and so is a call with no output handle. Index
    // 1 of the 8 bytes above was "y tail", so nothing but the arguments is at fault here.
    EXPECT_EQ(PickLine(-1, "a", 0, 0, "", &out), kMgErrArg);
    EXPECT_EQ(PickLine(0, nullptr, 0, 1, "a", nullptr), kMgErrArg);
    Free(out);
}

// ---- CharClass -----------------------------------------------------------------------------------------

TEST(CharClass, EveryByte) {
    // Works out the class from plain ranges, separately from the routine. Bytes 9 to 13 and the
    // space are white space (2), and the remaining codes below 32 plus 127 are controls (1).
    // Whatever no range claims, such as '_' (95), falls through to 6. Bytes from 128 up are class
    // 0, whatever letter a code page may put there.
    for (int c = 0; c < 256; ++c) {
        int32 expect;
        if (c >= 128)
            expect = 0;
        else if ((c >= 9 && c <= 13) || c == 32)
            expect = 2;
        else if (c <= 8 || (c >= 14 && c <= 31) || c == 127)
            expect = 1;
        else if (c >= '0' && c <= '9')
            expect = 3;
        else if (c >= 'A' && c <= 'Z')
            expect = 4;
        else if (c >= 'a' && c <= 'z')
            expect = 5;
        else
            expect = 6;
        EXPECT_EQ(CharClass(uInt8(c)), expect) << c;
    }
    EXPECT_EQ(CharClass('\t'), 2);
    EXPECT_EQ(CharClass('_'), 6);
    EXPECT_EQ(CharClass(0xE9), 0);
}

// ---- SubstringCompare --------------------------------------------------------------------------------

TEST(SubstringCompare, BytesThenLengths) {
    const struct {
        const char* a;
        const char* b;
        // Only the sign is compared in this table, because the size of a nonzero result depends on
        // which bytes differ.
        int32 sign;
    } cases[] = {{"abc", "abd", -1}, {"ab", "abc", -1}, {"abc", "ab", 1}, {"", "", 0},    {"x", "x", 0},
                 {"\xE9", "a", 1},   {"a", "\xE9", -1}, {"", "a", -1},    {"b", "abc", 1}};
    for (const auto& c : cases) {
        const QXSubString a = QXSubString::FromBuf(c.a, int32(std::strlen(c.a)));
        const QXSubString b = QXSubString::FromBuf(c.b, int32(std::strlen(c.b)));
        const int32 r = SubstringCompare(&a, &b);
        // Reduces the result to -1, 0 or 1: a result of 136 gives 1 - 0 = 1, and one of -5 gives 0
        // - 1 = -1.
        EXPECT_EQ((r > 0) - (r < 0), c.sign) << c.a << " vs " << c.b;
    }
    const QXSubString ab = QXSubString::FromBuf("ab", 2), abc = QXSubString::FromBuf("abc", 3);
    EXPECT_EQ(SubstringCompare(&ab, &abc), -1);
    const QXSubString e9 = QXSubString::FromBuf("\xE9", 1), a = QXSubString::FromBuf("a", 1);
    // Bytes compare as unsigned values, so the result is 233 - 97 = 136. With signed chars 0xE9
    // would be -23 and would sort before 'a'.
    EXPECT_EQ(SubstringCompare(&e9, &a), 0xE9 - 'a');
    EXPECT_EQ(SubstringCompare(&ab, &ab), 0);
    // A null substring is accepted: it sorts before a real one, and two nulls are equal.
    EXPECT_EQ(SubstringCompare(nullptr, &ab), -1);
    EXPECT_EQ(SubstringCompare(&ab, nullptr), 1);
    EXPECT_EQ(SubstringCompare(nullptr, nullptr), 0);
}

// ---- MatchFirstString and MatchTrueFalseString ---------------------------------------------------------

struct ListCase {
    std::string text;
    std::vector<std::string> list;
    // Position of the matching entry, or -1 when no entry begins the text.
    int32 index;
    // The text after the matched entry, or the whole text when nothing matched.
    std::string rest;
};

// An entry matches when the text begins with it, and the search stops at the first such entry. An
// empty entry therefore matches at once and consumes nothing: {"dog", "", "car"} gives 1 and
// leaves "carrot" whole. An entry longer than the text, such as "carrots", cannot match.
const ListCase kListCases[] = {
    {"carrot", {"cat", "car"}, 1, "rot"},
    {"carrot", {"car", "carrot"}, 0, "rot"}, // the first that begins the text, not the longest
    {"carrot", {"dog", "", "car"}, 1, "carrot"},
    {"carrot", {"dog", "carrots"}, -1, "carrot"},
    {"", {"a"}, -1, ""},
    {"", {""}, 0, ""},
    {"abc", {}, -1, "abc"},
};

class ListTable : public ::testing::TestWithParam<ListCase> {};

TEST_P(ListTable, IndexAndRest) {
    const ListCase& c = GetParam();
    // The list with a stride of 8 bytes: each handle followed by a filler word.
    std::vector<int32> words;
    // Kept beside the words so that the strings can be freed at the end; the view does not free
    // them.
    std::vector<LStrHandle> handles;
    for (const std::string& s : c.list) {
        handles.push_back(L(s));
        words.push_back(qxtest::Word(handles.back()));
        // The filler is no valid handle, so a routine that stepped by 4 bytes instead of the given
        // stride would pick up -1 as its second entry.
        words.push_back(-1);
    }
    const QxStrListView list{reinterpret_cast<LStrHandle*>(words.data()), int32(c.list.size()), 8};
    static LStrHandle rest;
    // A static is initialised once for all the rows, so it is set back to null before each call.
    rest = nullptr;
    // No row expects 99, so an index the routine failed to write would show up.
    int32 index = 99;
    ASSERT_EQ(MatchFirstString(int32(c.text.size()), c.text.data(), &list, &index, &rest), kMgErrNone);
    EXPECT_EQ(index, c.index);
    EXPECT_EQ(S(rest), c.rest);
    Free(rest);
    for (LStrHandle& h : handles)
        Free(h);
}

INSTANTIATE_TEST_SUITE_P(MatchFirstString, ListTable, ::testing::ValuesIn(kListCases));

TEST(MatchTrueFalseString, TrueFirstThenFalseCaseSensitive) {
    const struct {
        const char* text;
        const char* t;
        const char* f;
        // 0 stands both for a match of the false string and for no match. In these rows the rest
        // tells them apart: "FALSE!" leaves "!", while "true" is left whole.
        uInt8 result;
        const char* rest;
    } cases[] = {{"TRUE!", "TRUE", "FALSE", 1, "!"},   {"FALSE!", "TRUE", "FALSE", 0, "!"},
                 {"true", "TRUE", "FALSE", 0, "true"}, {"on", "", "off", 1, "on"},
                 {"yesno", "yes", "yesno", 1, "no"},   {"ye", "yes", "no", 0, "ye"}};
    // The true string is tried first and wins even when the false string would match more: "yesno"
    // against "yes" and "yesno" gives 1 and leaves "no". An empty true string matches any text, so
    // "on" gives 1 with nothing removed.
    for (const auto& c : cases) {
        static LStrHandle rest;
        rest = nullptr;
        // Neither 0 nor 1, so a result that was never written fails the check.
        uInt8 r = 7;
        ASSERT_EQ(MatchTrueFalseString(int32(std::strlen(c.text)), c.text, int32(std::strlen(c.t)), c.t,
                                       int32(std::strlen(c.f)), c.f, &r, &rest),
                  kMgErrNone);
        EXPECT_EQ(r, c.result) << c.text;
        EXPECT_EQ(S(rest), c.rest) << c.text;
        Free(rest);
    }
}

// ---- ScanStringForTokens ------------------------------------------------------------------------------

// An array handle of long strings.
UHandle StrArray(const std::vector<std::string>& items) {
    // The block is a 4-byte count followed by one 4-byte handle per string, so two strings take 4
    // + 4 * 2 = 12 bytes.
    UHandle h = DSNewHClr(int32(4 + 4 * items.size()));
    const int32 n = int32(items.size());
    std::memcpy(*h, &n, 4);
    for (size_t i = 0; i < items.size(); ++i) {
        LStrHandle s = L(items[i]);
        // Stores the handle itself, not its text, so the array now owns the string. Entry 1 lands
        // at offset 8.
        std::memcpy(*h + 4 + 4 * i, &s, 4);
    }
    return h;
}
void FreeStrArray(UHandle& h) {
    // Tokens passes a null handle here when it ran without a delimiter list.
    if (!h) return;
    int32 n;
    std::memcpy(&n, *h, 4);
    for (int32 i = 0; i < n; ++i) {
        LStrHandle s;
        std::memcpy(&s, *h + 4 + 4 * i, 4);
        // The strings go before the block, since the block holds the only copies of their handles.
        Free(s);
    }
    DSDisposeHandle(h);
    h = nullptr;
}

struct Token {
    std::string text;
    // Position in the operator list, -1 for a token that is no operator, or -2 when there are no
    // more tokens.
    int32 index;
    // Where the next call has to start, or -1 once the text is used up.
    int32 offset;
};

// Calls the scanner from offset 0, each call given the offset the previous
// one returned, until the index is -2 (at most 40 calls).
std::vector<Token> Tokens(const std::string& text, const std::vector<std::string>* delims,
                          const std::vector<std::string>& ops, int32 allowEmpty, QxTokenCache* cache = nullptr) {
    // A null handle, unlike an empty array, makes the scanner split at white space.
    UHandle d = delims ? StrArray(*delims) : nullptr;
    UHandle o = StrArray(ops);
    std::vector<Token> out;
    int32 offset = 0;
    LStrHandle tok = nullptr;
    // The bound keeps the test from hanging if the scanner never reports the end.
    for (int i = 0; i < 40; ++i) {
        int32 index = 99;
        EXPECT_EQ(ScanStringForTokens(text.data(), int32(text.size()), d, o, &offset, allowEmpty, &tok, &index, cache),
                  kMgErrNone);
        // The token is copied out at once, because the next call writes into the same handle. The
        // closing -2 record is stored too, so the expected sequences end in "[|-2|-1]".
        out.push_back({S(tok), index, offset});
        if (index == -2) break;
    }
    Free(tok);
    FreeStrArray(d);
    FreeStrArray(o);
    return out;
}

std::string Show(const std::vector<Token>& ts) {
    std::string s;
    // Joins the whole run into one string, so a failure prints every token with its index and
    // offset, not just the first difference.
    for (const Token& t : ts)
        s += "[" + t.text + "|" + std::to_string(t.index) + "|" + std::to_string(t.offset) + "]";
    return s;
}

struct TokenCase {
    std::string text;
    std::vector<std::string> delims; // {"<ws>"}: no list
    std::vector<std::string> ops;
    int32 allowEmpty;
    std::string expect;
};

// The longest operator or delimiter wins, whatever its place in the list: "<=" at index 1 beats
// "<" at index 0. A plain token's offset passes the delimiter after it ("a" in "a,,b" gives 2),
// while an operator's does not ("12" before ";" gives 4). Empty entries are ignored. "%%" in an
// operator stands for one percent sign, so "%d%%" takes "50%" from "50%% x". A trailing k joins
// "2.5k" but stays apart after an exponent, as in "-3.5e2k".
const TokenCase kTokenCases[] = {
    {"a+b", {"<ws>"}, {"+"}, 0, "[a|-1|1][+|0|2][b|-1|-1][|-2|-1]"},
    {"  x  yz ", {"<ws>"}, {}, 0, "[x|-1|4][yz|-1|8][|-2|-1]"},
    {"a,,b", {","}, {}, 0, "[a|-1|2][b|-1|-1][|-2|-1]"},
    {"a,,b", {","}, {}, 1, "[a|-1|2][|-1|3][b|-1|-1][|-2|-1]"},
    {"a,", {","}, {}, 1, "[a|-1|2][|-1|-1][|-2|-1]"},
    {"a<=b<c", {"<ws>"}, {"<", "<="}, 0, "[a|-1|1][<=|1|3][b|-1|4][<|0|5][c|-1|-1][|-2|-1]"},
    {"a::b:c", {":", "::"}, {}, 0, "[a|-1|3][b|-1|5][c|-1|-1][|-2|-1]"},
    {"x=12;y=-3.5e2k",
     {";"},
     {"=", "%d", "%g"},
     0,
     "[x|-1|1][=|0|2][12|1|4][y|-1|6][=|0|7][-3.5e2|2|13][k|-1|-1][|-2|-1]"},
    {"v=2.5k", {"<ws>"}, {"=", "%g"}, 0, "[v|-1|1][=|0|2][2.5k|1|-1][|-2|-1]"},
    {"a-1", {"<ws>"}, {"-", "%d"}, 0, "[a|-1|1][-|0|2][1|1|-1][|-2|-1]"},
    {"a - 1", {"<ws>"}, {"%d"}, 0, "[a|-1|2][-|-1|4][1|0|-1][|-2|-1]"},
    {"0x1F ff", {"<ws>"}, {"0x%x"}, 0, "[0x1F|0|4][ff|-1|-1][|-2|-1]"},
    {"id_1(q)", {"<ws>"}, {"%s(", ")"}, 0, "[id_1(|0|5][q|-1|6][)|1|-1][|-2|-1]"},
    {"50%% x", {"<ws>"}, {"%d%%"}, 0, "[50%|0|3][%|-1|5][x|-1|-1][|-2|-1]"},
    {"a\tb", {"", "\t"}, {""}, 0, "[a|-1|2][b|-1|-1][|-2|-1]"},
    {"", {"<ws>"}, {}, 1, "[|-1|-1][|-2|-1]"},
    {"   ", {"<ws>"}, {}, 0, "[|-2|-1]"},
};

class TokenTable : public ::testing::TestWithParam<TokenCase> {};

TEST_P(TokenTable, Sequence) {
    const TokenCase& c = GetParam();
    // Turns the marker row into a null delimiter list; a real list goes through unchanged.
    const bool ws = c.delims.size() == 1 && c.delims[0] == "<ws>";
    EXPECT_EQ(Show(Tokens(c.text, ws ? nullptr : &c.delims, c.ops, c.allowEmpty)), c.expect) << c.text;
    // The cache gives the same tokens, on its first call and afterwards.
    QxTokenCache cache{nullptr, nullptr, nullptr, 0};
    EXPECT_EQ(Show(Tokens(c.text, ws ? nullptr : &c.delims, c.ops, c.allowEmpty, &cache)), c.expect) << c.text;
    // Empty text, and text of blanks split at white space, hold no token to look up, so for those
    // rows the cache is not required to be filled.
    if (c.text.size() > 0 && !(ws && c.text.find_first_not_of(' ') == std::string::npos)) {
        EXPECT_NE(cache.firstByte, nullptr);
    }
    // Tokens builds new arrays on each run and frees the old ones, so a filled cache has to work
    // with new handles that hold the same strings.
    EXPECT_EQ(Show(Tokens(c.text, ws ? nullptr : &c.delims, c.ops, c.allowEmpty, &cache)), c.expect) << c.text;
    QxTokenCacheDispose(&cache);
}

INSTANTIATE_TEST_SUITE_P(ScanStringForTokens, TokenTable, ::testing::ValuesIn(kTokenCases));

TEST(ScanStringForTokens, OffsetsOutsideTheTextAndTheCacheRecord) {
    UHandle ops = StrArray({"+", "%d"});
    LStrHandle tok = nullptr;
    int32 index = 0;
    // The text is 3 bytes long. A negative start means the scan is already over and gives -2. A
    // start at or past the end gives one last empty token with index -1, because empty tokens are
    // allowed here.
    for (int32 start : {-1, -100, 3, 99}) {
        int32 offset = start;
        ASSERT_EQ(ScanStringForTokens("a+b", 3, nullptr, ops, &offset, 1, &tok, &index, nullptr), kMgErrNone);
        EXPECT_EQ(S(tok), "");
        EXPECT_EQ(index, start < 0 ? -2 : -1) << start;
        EXPECT_EQ(offset, -1);
    }
    EXPECT_EQ(ScanStringForTokens("a", 1, nullptr, ops, nullptr, 0, &tok, &index, nullptr), kMgErrArg);
    QxTokenCache cache{nullptr, nullptr, nullptr, 0};
    int32 offset = 0;
    ASSERT_EQ(ScanStringForTokens("a+1", 3, nullptr, ops, &offset, 0, &tok, &index, &cache), kMgErrNone);
    ASSERT_NE(cache.operOrder, nullptr);
    int32 n, first, second;
    // The order is laid out like an array handle: a 4-byte count, then the positions of the
    // operators in the caller's list, in sorted order.
    std::memcpy(&n, *cache.operOrder, 4);
    std::memcpy(&first, *cache.operOrder + 4, 4);
    std::memcpy(&second, *cache.operOrder + 8, 4);
    EXPECT_EQ(n, 2);
    EXPECT_EQ(first, 1); // "%d" sorts before "+"
    EXPECT_EQ(second, 0);
    EXPECT_EQ(cache.firstPercent, 1);
    QxTokenCacheDispose(&cache);
    // Disposing also clears the pointer, so the record does not keep a dangling handle.
    EXPECT_EQ(cache.firstByte, nullptr);
    Free(tok);
    FreeStrArray(ops);
}

// ---- Long and short strings -------------------------------------------------------------------------

TEST(LStrToStrHandle, ShortAndCStringsIntoBuffersAndHandles) {
    static LStrHandle src;
    src = L("hello");
    // Has room for the longest short string, 1 length byte and 255 characters.
    uChar buf[300];
    // With the direct flag the second argument is the buffer itself; without it, as further down,
    // it is the address of a handle.
    ASSERT_EQ(LStrToStrHandle(&src, buf, kQxStrPascal | kQxStrDirect), kMgErrNone);
    EXPECT_EQ(buf[0], 5);
    // The length is given explicitly because the short form is not relied on to end in a NUL.
    EXPECT_EQ(std::string(reinterpret_cast<char*>(buf + 1), 5), "hello");
    ASSERT_EQ(LStrToStrHandle(&src, buf, kQxStrDirect), kMgErrNone);
    EXPECT_STREQ(reinterpret_cast<char*>(buf), "hello");
    UHandle h = nullptr;
    // The handle starts out null, so the routine has to allocate it. Its size is 5 characters plus
    // the NUL.
    ASSERT_EQ(LStrToStrHandle(&src, &h, 0), kMgErrNone);
    ASSERT_NE(h, nullptr);
    EXPECT_EQ(AZGetHandleSize(h), 6);
    EXPECT_STREQ(reinterpret_cast<char*>(*h), "hello");
    // A long source is cut at 255 bytes in the short form; the handle is
    // resized to fit.
    Free(src);
    src = L(std::string(400, 'x'));
    // The handle still has 6 bytes from the previous call and must grow to 1 + 255 = 256.
    ASSERT_EQ(LStrToStrHandle(&src, &h, kQxStrPascal), kMgErrNone);
    EXPECT_EQ(AZGetHandleSize(h), 256);
    EXPECT_EQ((*h)[0], 255);
    // An empty source.
    Free(src);
    ASSERT_EQ(LStrToStrHandle(&src, &h, 0), kMgErrNone);
    // An empty C string is still one byte, the NUL, so the handle shrinks to 1 and not to 0.
    EXPECT_EQ(AZGetHandleSize(h), 1);
    EXPECT_EQ((*h)[0], 0);
    EXPECT_EQ(LStrToStrHandle(&src, nullptr, 0), kMgErrArg);
    AZDisposeHandle(h);
}

TEST(StrToLStrHandle, FromPointersAndHandles) {
    LStrHandle out = nullptr;
    // The length byte says 3, so the trailing 'd' must not reach the output.
    const uChar pstr[] = {3, 'a', 'b', 'c', 'd'};
    ASSERT_EQ(StrToLStrHandle(const_cast<uChar*>(pstr), &out, kQxStrPascal | kQxStrDirect), kMgErrNone);
    EXPECT_EQ(S(out), "abc");
    ASSERT_EQ(StrToLStrHandle(const_cast<char*>("xyz"), &out, kQxStrDirect), kMgErrNone);
    EXPECT_EQ(S(out), "xyz");
    // Handles: the text is bounded by the handle's size.
    UHandle az = AZNewHandle(4);
    std::memcpy(*az, "wxyz", 4); // no NUL inside
    ASSERT_EQ(StrToLStrHandle(az, &out, 0), kMgErrNone);
    EXPECT_EQ(S(out), "wxyz");
    (*az)[0] = 200; // a length byte past the handle
    // The length is cut to the 3 bytes that follow the length byte in the 4-byte handle, so
    // nothing is read beyond the block.
    ASSERT_EQ(StrToLStrHandle(az, &out, kQxStrPascal), kMgErrNone);
    EXPECT_EQ(S(out), "xyz");
    AZDisposeHandle(az);
    UHandle ds = DSNewHandle(3);
    std::memcpy(*ds, "p\0q", 3);
    // Within a handle the text ends at the first NUL or at the handle's size, whichever comes
    // first: here after 1 of 3 bytes. The source is a DS handle this time, so both kinds are
    // accepted.
    ASSERT_EQ(StrToLStrHandle(ds, &out, 0), kMgErrNone);
    EXPECT_EQ(S(out), "p");
    DSDisposeHandle(ds);
    // A null source: an empty string.
    ASSERT_EQ(StrToLStrHandle(nullptr, &out, 0), kMgErrNone);
    EXPECT_EQ(S(out), "");
    ASSERT_EQ(StrToLStrHandle(nullptr, &out, kQxStrDirect | kQxStrPascal), kMgErrNone);
    EXPECT_EQ(S(out), "");
    EXPECT_EQ(StrToLStrHandle(nullptr, nullptr, 0), kMgErrArg);
    Free(out);
}

TEST(StringRoutines, RegisteredAndCallableBySlot) {
    // A failure here ends the test before any slot is looked up or called through.
    ASSERT_EQ(InitGenCode(1), kMgErrNone);
    // Pairs each slot number with the routine expected there. The numbers are how callers reach
    // the routines, so moving a routine to another slot breaks them.
    const std::pair<int32, GenCodeProc> slots[] = {
        {516, GenCodeProcOf(&LStrToStrHandle)},     {517, GenCodeProcOf(&StrToLStrHandle)},
        {563, GenCodeProcOf(&SubstringCompare)},    {574, GenCodeProcOf(&CharClass)},
        {579, GenCodeProcOf(&ScanStringForTokens)}, {584, GenCodeProcOf(&PickLine)},
        {585, GenCodeProcOf(&MatchFirstString)},    {586, GenCodeProcOf(&MatchTrueFalseString)}};
    for (const auto& [slot, proc] : slots)
        EXPECT_EQ(GenCodeRoutineAt(slot), proc) << slot;
    int32 kept = 0;
    // '7' is a digit, hence class 3.
    EXPECT_EQ(qxtest::CallSlot(574, {'7'}, &kept), 3);
    EXPECT_EQ(kept, 1);
    static LStrHandle out;
    out = nullptr;
    static const char text[] = "l0\nl1";
    EXPECT_EQ(qxtest::CallSlot(584, {1, qxtest::Word(">"), 1, 5, qxtest::Word(text), qxtest::Word(&out)}, &kept), 0);
    EXPECT_EQ(kept, 1);
    EXPECT_EQ(S(out), ">l1");
    Free(out);
}

} // namespace
