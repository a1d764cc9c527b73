// Tests of the pattern compiler and matcher (CompilePattern, MatchPattern,
// QxPatternSearch): compiled forms, match tables with offsets, agreement with
// POSIX regcomp/regexec on generated patterns and texts, the step bound on
// hostile patterns, size limits, malformed compiled patterns from outside and
// the two callback slots.

#include <gtest/gtest.h>
#include <regex.h>

#include <cstring>
#include <random>
#include <string>

#include "mgsource/memory/memory.h"
#include "qxsource/typeddata/gencode.h"
#include "qxsource/typeddata/strroutines.h"
#include "tests/qxsource/typeddata/fmt_util.h"
#include "tests/qxsource/typeddata/gencode_caller.h"

namespace {

using fmtutil::Free;
using fmtutil::L;
using fmtutil::S;

std::string Compile(const std::string& pat) {
    std::string out(2 * pat.size() + 10, '\0');
    const int32 n = QxCompilePatternText(reinterpret_cast<const uChar*>(pat.data()), int32(pat.size()),
                                         reinterpret_cast<uChar*>(out.data()), int32(out.size()));
    EXPECT_GT(n, 0) << pat;
    out.resize(size_t(n > 0 ? n : 0));
    return out;
}

QxPatternResult Search(const std::string& code, const std::string& text, int32 offset = 0) {
    QxPatternResult r;
    EXPECT_EQ(QxPatternSearch(reinterpret_cast<const uChar*>(code.data()), int32(code.size()),
                              reinterpret_cast<const uChar*>(text.data()), int32(text.size()), offset, &r),
              kMgErrNone);
    return r;
}

// ---- Compiled forms -------------------------------------------------------------------------------

struct CompileCase {
    const char* pattern;
    std::string code; // without the terminating NUL
};

const CompileCase kCompileCases[] = {
    {"^ab+", std::string("X`abb")},
    {"a*", "aa"},
    {".", "("},
    {".*", ")"},
    {".+", "*"},
    {".?", ","},
    {"x?", "dx"},
    {"$", " "},
    {"a$", "`a "},
    {"a$b", "`a`$`b"},
    {"^", "X"},
    {"a^", "`a`^"},
    {"**", "`*`*"},
    {"a**", "aa`*"},
    {"^*", "X`*"},
    {"\\.", "`."},
    {"\\t", "`\t"},
    {"\\", "`\\"},
    {"[0-9]", std::string("0\x04\x00"
                          "09",
                          5)},
    {"[^a]", std::string("0\x04\x03"
                         "aa",
                         5)},
    {"[~a]+", std::string("2\x04\x01"
                          "aa",
                          5)},
    {"[a-Z]", std::string("0\x08\x00--ZZaa", 9)},
    {"[]a]", std::string("0\x06\x00]]aa", 7)},
    {"[abc", "`[`a`b`c"},
    {"[\\]]", std::string("0\x04\x00]]", 5)},
};

class CompileTable : public ::testing::TestWithParam<CompileCase> {};

TEST_P(CompileTable, Opcodes) {
    const CompileCase& c = GetParam();
    EXPECT_EQ(Compile(c.pattern), c.code + std::string(1, '\0')) << c.pattern;
}

INSTANTIATE_TEST_SUITE_P(CompilePattern, CompileTable, ::testing::ValuesIn(kCompileCases));

TEST(CompilePattern, LargeSetsUseTheBitmapAndStayWithinTheRoom) {
    // Every other printable byte: more runs than the run list holds.
    std::string pat = "[";
    for (int c = 33; c < 127; c += 2)
        pat += (c == ']' || c == '\\' || c == '^' || c == '-') ? '!' : char(c);
    pat += "]";
    const std::string code = Compile(pat);
    ASSERT_EQ(code.size(), 36u);
    EXPECT_EQ(code[1], 34);
    EXPECT_EQ(code[2] & 4, 4);
    EXPECT_EQ(Search(code, "ab").start, 0);
    EXPECT_EQ(Search(code, "\"").start, -1);
    // The worst case of the room: literals only, and sets of singletons.
    for (const std::string& p : {std::string(300, 'q'), std::string("[a][b][c][d]"), std::string("[^\\x01]")})
        EXPECT_LE(Compile(p).size(), 2 * p.size() + 10);
}

TEST(CompilePattern, RefusesSourcesAboveTheLimitAndSizesTheOutput) {
    static LStrHandle out;
    out = nullptr;
    const std::string big(size_t(kQxPatternMaxSource) + 1, 'a');
    EXPECT_EQ(CompilePattern(int32(big.size()), big.data(), &out), kMgErrArg);
    EXPECT_EQ(CompilePattern(3, "ab*", &out), kMgErrNone);
    ASSERT_NE(out, nullptr);
    EXPECT_EQ(S(out), std::string("`aab\0", 5));
    EXPECT_EQ(DSGetHandleSize(reinterpret_cast<UHandle>(out)), 4 + 2 * 3 + 10);
    EXPECT_EQ(CompilePattern(0, nullptr, &out), kMgErrNone);
    EXPECT_EQ(S(out), std::string(1, '\0'));
    EXPECT_EQ(CompilePattern(-1, "a", &out), kMgErrArg);
    EXPECT_EQ(CompilePattern(1, "a", nullptr), kMgErrArg);
    Free(out);
}

// ---- Match tables ------------------------------------------------------------------------------------

struct MatchCase {
    const char* pattern;
    std::string text;
    int32 offset;
    int32 start; // -1: no match
    int32 end;
};

const MatchCase kMatchCases[] = {
    {"^ab+", "abbbc", 0, 0, 4},
    {"b*$", "abbb", 0, 1, 4},
    {"[0-9]+", "x12y", 0, 1, 3},
    {"^ab", "xab", 0, -1, -1},
    {"^ab", "xab", 1, 1, 3},
    {"ab", "abab", 1, 2, 4},
    {"ab", "abab", -5, 0, 2},
    {"ab", "abab", 9, -1, -1},
    {"a*ab", "aaab", 0, 0, 4},
    {"a+b?", "caab", 0, 1, 4},
    {"x*", "abc", 0, 0, 0},
    {"x*", "abc", 2, 2, 2},
    {"$", "abc", 0, -1, -1}, // tried at positions up to the last byte only
    {"^$", "", 0, 0, 0},     // anchored: tried at the offset itself
    {"x*", "", 0, -1, -1},   // no position to try
    {"c$", "abcc", 0, 3, 4},
    {".", "\n", 0, 0, 1},
    {"[^a]",
     "\x01"
     "ab",
     0, 2, 3}, // "^" leaves out control bytes
    {"[~a]",
     "\x01"
     "ab",
     0, 0, 1},                  // "~" does not
    {"[a-Z]+", "Z-a", 0, 0, 3}, // a range across classes is three members
    {"[z-a]", "-", 0, 0, 1},    // descending: three members
    {"a\\.b", "aXb a.b", 0, 4, 7},
    {"\\41+", "xAAy", 0, 1, 3}, // hexadecimal escape
    {"[\\t ]+", "a \t b", 0, 1, 4},
    {"a**", "aa*", 0, 0, 3},
    {"*a", "b*a", 0, 1, 3},
    {"a?a?a?aaa", "aaa", 0, 0, 3},
    {"[0-9]+\\.[0-9]*", "v 12.5.7", 0, 2, 6},
    {"\xE9+", "a\xE9\xE9", 0, 1, 3},
};

class MatchTable : public ::testing::TestWithParam<MatchCase> {};

TEST_P(MatchTable, OffsetsAndPieces) {
    const MatchCase& c = GetParam();
    static LStrHandle code, before, match, after;
    code = before = match = after = nullptr;
    ASSERT_EQ(CompilePattern(int32(std::strlen(c.pattern)), c.pattern, &code), kMgErrNone);
    int32 past = 1234;
    ASSERT_EQ(MatchPattern(&code, int32(c.text.size()), c.text.data(), c.offset, &before, &match, &after, &past),
              kMgErrNone);
    if (c.start < 0) {
        EXPECT_EQ(past, -1);
        EXPECT_EQ(S(before), c.text);
        EXPECT_EQ(S(match), "");
        EXPECT_EQ(S(after), "");
    } else {
        EXPECT_EQ(past, c.end) << c.pattern;
        EXPECT_EQ(S(before), c.text.substr(0, size_t(c.start))) << c.pattern;
        EXPECT_EQ(S(match), c.text.substr(size_t(c.start), size_t(c.end - c.start))) << c.pattern;
        EXPECT_EQ(S(after), c.text.substr(size_t(c.end))) << c.pattern;
    }
    for (LStrHandle* h : {&code, &before, &match, &after})
        Free(*h);
}

INSTANTIATE_TEST_SUITE_P(MatchPattern, MatchTable, ::testing::ValuesIn(kMatchCases));

TEST(MatchPattern, SubstringOutputsReferToTheText) {
    static LStrHandle code;
    code = nullptr;
    ASSERT_EQ(CompilePattern(3, "b+c", &code), kMgErrNone);
    static int32 rec[3][3];
    const uintptr_t tag = 0x80000000u;
    ASSERT_EQ(reinterpret_cast<uintptr_t>(rec) & tag, 0u);
    const char text[] = "abbcd";
    int32 past = 0;
    ASSERT_EQ(MatchPattern(&code, 5, text, 0, reinterpret_cast<void*>(reinterpret_cast<uintptr_t>(rec[0]) | tag),
                           reinterpret_cast<void*>(reinterpret_cast<uintptr_t>(rec[1]) | tag),
                           reinterpret_cast<void*>(reinterpret_cast<uintptr_t>(rec[2]) | tag), &past),
              kMgErrNone);
    EXPECT_EQ(past, 4);
    const int32 expect[3][3] = {
        {qxtest::Word(text), 1, 1}, {qxtest::Word(text + 1), 3, 1}, {qxtest::Word(text + 4), 1, 1}};
    for (int i = 0; i < 3; ++i)
        for (int j = 0; j < 3; ++j)
            EXPECT_EQ(rec[i][j], expect[i][j]) << i << "," << j;
    // Null outputs are skipped.
    EXPECT_EQ(MatchPattern(&code, 5, text, 0, nullptr, nullptr, nullptr, nullptr), kMgErrNone);
    Free(code);
}

// ---- Agreement with POSIX ---------------------------------------------------------------------------

// Patterns from atoms whose meaning is the same in both grammars, texts over
// the atoms' alphabet. Both search for the leftmost start; at a start POSIX
// takes the longest match and ours the greedy one (each repeated element as
// long as the rest allows), which are the same when no repeated element can
// take a byte that the element after it could also start with. The start is
// compared always, the end for those patterns.
struct Atom {
    const char* text;
    const char* members;
};
const Atom kAtoms[] = {{"a", "a"},     {"b", "b"},     {"c", "c"},     {".", "abc"},
                       {"[ab]", "ab"}, {"[^a]", "bc"}, {"[b-c]", "bc"}};

TEST(MatchPattern, AgreesWithPosixOnGeneratedPatterns) {
    std::mt19937 rng(7);
    int compared = 0, endsCompared = 0;
    for (int round = 0; round < 1500; ++round) {
        std::string pat;
        const bool anchored = rng() % 4 == 0, atEnd = rng() % 4 == 0;
        if (anchored) pat += "^";
        const int n = 1 + int(rng() % 5);
        bool greedyAgrees = true;
        std::string prevMembers;
        bool prevRepeated = false;
        for (int i = 0; i < n; ++i) {
            const Atom& a = kAtoms[rng() % (sizeof kAtoms / sizeof kAtoms[0])];
            const char* rep = std::array<const char*, 4>{"", "*", "+", "?"}[rng() % 4];
            pat += a.text;
            pat += rep;
            if (prevRepeated)
                for (const char* m = a.members; *m; ++m)
                    if (prevMembers.find(*m) != std::string::npos) greedyAgrees = false;
            prevMembers = a.members;
            prevRepeated = *rep != 0;
        }
        if (atEnd) pat += "$";
        regex_t re;
        ASSERT_EQ(regcomp(&re, pat.c_str(), REG_EXTENDED), 0) << pat;
        const std::string code = Compile(pat);
        for (int t = 0; t < 8; ++t) {
            std::string text;
            const int len = int(rng() % 24);
            for (int i = 0; i < len; ++i)
                text += char('a' + rng() % 3);
            const int32 offset = len ? int32(rng() % uint32_t(len)) : 0;
            regmatch_t m[1];
            const std::string rest = text.substr(size_t(offset));
            const bool posix = regexec(&re, rest.c_str(), 1, m, 0) == 0;
            const QxPatternResult r = Search(code, text, offset);
            // Unanchored searches stop before the end of the text: an empty
            // match there is not looked for.
            if (posix && !anchored && offset + m[0].rm_so == len) {
                EXPECT_EQ(r.start, -1) << pat << " on " << text;
                continue;
            }
            ASSERT_EQ(r.start >= 0, posix) << pat << " on " << text << " from " << offset;
            ++compared;
            if (!posix) continue;
            EXPECT_EQ(r.start, offset + m[0].rm_so) << pat << " on " << text << " from " << offset;
            if (greedyAgrees) {
                EXPECT_EQ(r.end, offset + m[0].rm_eo) << pat << " on " << text << " from " << offset;
                ++endsCompared;
            }
        }
        regfree(&re);
    }
    EXPECT_GT(compared, 5000);
    EXPECT_GT(endsCompared, 2000);
}

// ---- Hostile patterns ---------------------------------------------------------------------------------

// Patterns on which a backtracking matcher takes exponential or high
// polynomial time. Steps stay within a small constant times instructions x
// text positions.
TEST(MatchPattern, HostilePatternsStayWithinTheStepBound) {
    struct Case {
        std::string pattern;
        std::string text;
        bool matches;
    };
    std::string opt, req;
    for (int i = 0; i < 300; ++i) {
        opt += "a?";
        req += "a";
    }
    std::string stars;
    for (int i = 0; i < 40; ++i)
        stars += "a*";
    const Case cases[] = {
        {opt + req, std::string(300, 'a'), true},
        {stars + "b", std::string(3000, 'a'), false},
        {".*.*.*.*.*.*.*.*x", std::string(5000, 'y'), false},
        {"[ab]*[ab]*[ab]*c", std::string(4000, 'a') + "b", false},
        {"^" + stars + "$", std::string(2000, 'a') + "b", false},
    };
    for (const Case& c : cases) {
        const std::string code = Compile(c.pattern);
        const QxPatternResult r = Search(code, c.text);
        EXPECT_EQ(r.start >= 0, c.matches) << c.pattern.substr(0, 20);
        const int64 bound = 5 * int64(r.instructions + 1) * (int64(c.text.size()) + 2);
        EXPECT_LE(r.steps, bound) << c.pattern.substr(0, 20);
        EXPECT_GT(r.steps, 0);
    }
}

TEST(MatchPattern, CompiledPatternsFromOutsideAreDecodedSafely) {
    // Above the compiled limit: refused.
    std::string big(size_t(kQxPatternMaxCompiled) + 1, '(');
    QxPatternResult r;
    EXPECT_EQ(QxPatternSearch(reinterpret_cast<const uChar*>(big.data()), int32(big.size()),
                              reinterpret_cast<const uChar*>("a"), 1, 0, &r),
              kMgErrArg);
    // Invalid opcodes, a truncated literal, truncated or malformed sets: no
    // match, whatever the text.
    for (const std::string& code : {std::string("e"), std::string("`"), std::string("(+"), std::string("0\x09\x00", 3),
                                    std::string("0\x05\x00"
                                                "ab",
                                                5),
                                    std::string("0\x22\x04", 3), std::string("(X")})
        EXPECT_EQ(Search(code, "ab(X`e").start, -1) << code;
    // A literal may be a zero byte: the length decides, not the NUL.
    EXPECT_EQ(Search(std::string("`\0`a\0", 5), std::string("x\0a", 3)).start, 1);
    // Random bytes never crash and never exceed the bound.
    std::mt19937 rng(11);
    for (int i = 0; i < 2000; ++i) {
        std::string code(rng() % 40, '\0');
        for (char& c : code)
            c = char(rng() % 3 ? "X (0`abcd\x01\x02"[rng() % 12] : char(rng()));
        const std::string text = "ab(X`e 0";
        const QxPatternResult s = Search(code, text, int32(rng() % 10) - 2);
        EXPECT_LE(s.steps, 5 * int64(s.instructions + 1) * int64(text.size() + 2));
    }
}

TEST(MatchPattern, RegisteredAndCallableBySlot) {
    ASSERT_EQ(InitGenCode(1), kMgErrNone);
    EXPECT_EQ(GenCodeRoutineAt(580), GenCodeProcOf(&MatchPattern));
    EXPECT_EQ(GenCodeRoutineAt(581), GenCodeProcOf(&CompilePattern));
    static LStrHandle code, match;
    code = match = nullptr;
    static const char pat[] = "[0-9]+";
    int32 kept = 0;
    EXPECT_EQ(qxtest::CallSlot(581, {6, qxtest::Word(pat), qxtest::Word(&code)}, &kept), 0);
    EXPECT_EQ(kept, 1);
    static const char text[] = "ab123c";
    static int32 past;
    past = 0;
    EXPECT_EQ(qxtest::CallSlot(
                  580, {qxtest::Word(&code), 6, qxtest::Word(text), 0, 0, qxtest::Word(&match), 0, qxtest::Word(&past)},
                  &kept),
              0);
    EXPECT_EQ(kept, 1);
    EXPECT_EQ(past, 5);
    EXPECT_EQ(S(match), "123");
    Free(code);
    Free(match);
}

} // namespace
