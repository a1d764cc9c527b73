// Tests of the path manager: text to path and back, normalisation, joins,
// relative paths, comparison, names and the flattened form.

#include "mgsource/files/pathmgr.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "mgsource/files/Endianizer.h"
#include "mgsource/files/InputBuf.h"
#include "mgsource/files/OutputBuf.h"
#include "mgsource/memory/memory.h"
#include "platform/environ.h"
#include "tests/support/test_path.h"

namespace {

using P = qxtest::TestPath;

// The path's text; the test fails when it has none.
std::string Text(Path p) {
    std::string s;
    EXPECT_TRUE(qxtest::GetPathText(p, &s));
    return s;
}

// Reads each name as a counted string: buf[0] is the length and the bytes start at buf + 1, so 256
// bytes hold the longest name of 255. An up-level comes out as an empty string, which is how the
// expected lists below write "..".
std::vector<std::string> Comps(Path p) {
    std::vector<std::string> v;
    uChar buf[256];
    for (int32 i = 0; i < FDepth(p); i++) {
        EXPECT_EQ(FPathComponent(p, i, buf), kMgErrNone);
        v.emplace_back(reinterpret_cast<const char*>(buf + 1), buf[0]);
    }
    return v;
}

// Turns a C string into a counted string in one of eight buffers used in turn. The pointers in one
// FMakePath call stay distinct as long as it takes at most eight; a ninth call writes over the
// first buffer. The length is one byte, so the text must not exceed 255 characters, and no
// terminating zero is written.
const uChar* PS(const char* s) {
    static thread_local uChar bufs[8][256];
    static thread_local int next = 0;
    uChar* b = bufs[next++ % 8];
    b[0] = uChar(std::strlen(s));
    std::memcpy(b + 1, s, b[0]);
    return b;
}

// One text with the path expected from it. The text in back differs from the input wherever
// parsing drops or adds something: "C:x" comes back as "C:\x".
struct TextCase {
    const char* text;
    int32 type;
    std::vector<std::string> comps;
    const char* back; // the text of the path
};

class TextToPath : public ::testing::TestWithParam<TextCase> {};

TEST_P(TextToPath, ParsesAndPrints) {
    const TextCase& c = GetParam();
    P path(c.text);
    int32 type = -1;
    EXPECT_EQ(FGetPathType(path.p, &type), kMgErrNone);
    EXPECT_EQ(type, c.type) << c.text;
    EXPECT_EQ(Comps(path.p), c.comps) << c.text;
    EXPECT_EQ(Text(path.p), c.back) << c.text;
    // The handle is exactly its data.
    EXPECT_EQ(FPathHandleSize(path.p), FPathDataSize(path.p));
}

const std::string k300(300, 'x');

// In "a\..\..\b" the first ".." cancels a, while the second finds nothing to cancel and stays as
// an empty name, which leaves {"", "b"}. A share prefix such as "\\srv\sh" is a single component,
// so ".." cannot split it. A forward slash is an ordinary character in a name, a colon separates
// only after the drive letter, and "." and doubled backslashes leave no component.
INSTANTIATE_TEST_SUITE_P(
    Paths, TextToPath,
    ::testing::Values(TextCase{"C:", kPathAbsolute, {"C"}, "C:\\"}, TextCase{"C:\\", kPathAbsolute, {"C"}, "C:\\"},
                      TextCase{"C:\\dir\\file", kPathAbsolute, {"C", "dir", "file"}, "C:\\dir\\file"},
                      TextCase{"C:x", kPathAbsolute, {"C", "x"}, "C:\\x"},
                      TextCase{"dir\\file", kPathRelative, {"dir", "file"}, "dir\\file"},
                      TextCase{".", kPathRelative, {}, "."}, TextCase{"..\\x", kPathRelative, {"", "x"}, "..\\x"},
                      TextCase{"a\\..\\..\\b", kPathRelative, {"", "b"}, "..\\b"},
                      TextCase{"C:\\a\\..\\b", kPathAbsolute, {"C", "b"}, "C:\\b"},
                      // Up-levels stop at the volume.
                      TextCase{"C:\\..", kPathAbsolute, {"C"}, "C:\\"},
                      TextCase{"C:\\..\\D", kPathAbsolute, {"C", "D"}, "C:\\D"},
                      TextCase{"C:\\a\\..\\..\\b\\c", kPathAbsolute, {"C", "b", "c"}, "C:\\b\\c"},
                      TextCase{"\\\\srv\\sh\\..\\x", kPathUNC, {"\\\\srv\\sh", "x"}, "\\\\srv\\sh\\x"},
                      TextCase{"\\\\srv\\share\\x", kPathUNC, {"\\\\srv\\share", "x"}, "\\\\srv\\share\\x"},
                      TextCase{"C:\\a\\b\\", kPathAbsolute, {"C", "a", "b"}, "C:\\a\\b"},
                      TextCase{"C:\\a:b", kPathAbsolute, {"C", "a:b"}, "C:\\a:b"},
                      TextCase{"C:/a", kPathAbsolute, {"C", "/a"}, "C:\\/a"},
                      TextCase{"C:\\.\\a\\\\b", kPathAbsolute, {"C", "a", "b"}, "C:\\a\\b"}));

TEST(FTextToPath, VolumeFromCurrentDirectoryAndLongElements) {
    // The text "\dir" names no volume, so its C has to come from the current directory. Resetting
    // the environment first keeps the result independent of tests that ran earlier.
    pl::ResetEnvironment();
    P rooted("\\dir");
    EXPECT_EQ(Comps(rooted.p), (std::vector<std::string>{"C", "dir"}));
    std::string longName(300, 'n');
    P cut("C:\\" + longName);
    // A component's length is a single byte, so of the 300 characters the first 255 are kept and
    // the parse still succeeds.
    EXPECT_EQ(Comps(cut.p)[1], std::string(255, 'n'));
    P null;
    // Null text of length zero is valid input and gives the empty path; a null place for the
    // result is the argument error.
    EXPECT_EQ(FTextToPath(nullptr, 0, &null.p), kMgErrNone);
    EXPECT_TRUE(FIsEmptyPath(null.p));
    EXPECT_EQ(FTextToPath(nullptr, 0, nullptr), kMgErrArg);
}

TEST(FPathToText, MeasuresThenWrites) {
    P path("C:\\dir\\file");
    // A count of -1 on entry asks for the length alone. This LStr has room for one character, so
    // the call must not write the text into it. The answer is 11: "C:\" is 3, "dir" 3, the
    // separator 1 and "file" 4.
    LStr measure{-1, {0}};
    EXPECT_EQ(FPathToText(path.p, &measure), kMgErrNone);
    EXPECT_EQ(measure.cnt, 11);
    // Four bytes for the count, then the 11 characters just measured.
    std::vector<uChar> block(4 + 11);
    auto* text = reinterpret_cast<LStrPtr>(block.data());
    // The count on entry selects the mode, so it must not be negative here for the text to be
    // written.
    text->cnt = 0;
    EXPECT_EQ(FPathToText(path.p, text), kMgErrNone);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(text->str), 11), "C:\\dir\\file");
    Path nap = FNotAPath(nullptr);
    EXPECT_EQ(Text(nap), "");
    FDestroyPath(&nap);
}

// A relative path joined onto a base never leaves the base's volume, however
// many up-levels it holds.
TEST(FAddPath, UpLevelsStopAtTheVolume) {
    // With "C:\a\b" and four up-levels, the first two remove b and a, and the other two find only
    // the volume and are dropped, giving "C:\". For a share the whole "\\srv\sh" plays the part of
    // the volume.
    const struct {
        const char *base, *rel, *joined;
    } cases[] = {
        {"C:\\", "..\\D", "C:\\D"},
        {"C:\\", "..\\..\\D\\x", "C:\\D\\x"},
        {"C:\\a", "..\\..\\b\\c", "C:\\b\\c"},
        {"C:\\a\\b", "..\\..\\..\\..", "C:\\"},
        {"C:\\a\\b", "..\\x", "C:\\a\\x"},
        {"\\\\srv\\sh", "..\\x", "\\\\srv\\sh\\x"},
        {"\\\\srv\\sh\\a", "..\\..\\..\\y", "\\\\srv\\sh\\y"},
    };
    for (const auto& c : cases) {
        P base(c.base), rel(c.rel);
        // The join refuses an absolute path on a non-empty base, so a text that parsed as absolute
        // would test something else.
        ASSERT_EQ(FPathType(rel.p), kPathRelative) << c.rel;
        Path out = FEmptyPath(nullptr);
        EXPECT_EQ(FAddPath(base.p, rel.p, out), kMgErrNone) << c.base << " + " << c.rel;
        EXPECT_EQ(Text(out), c.joined) << c.base << " + " << c.rel;
        EXPECT_EQ(FPathType(out), FPathType(base.p));
        EXPECT_EQ(FPathHandleSize(out), FPathDataSize(out));
        FDestroyPath(&out);
    }
    // The same holds for components set directly and then normalised.
    Path made = FMakePath(nullptr, kPathAbsolute, PS("C"), PS(""), PS("D"), nullptr);
    ASSERT_NE(made, nullptr);
    // FMakePath keeps the empty name as it was given; it is the normalisation that drops it, since
    // only the volume stands before it. D is then a plain name below C, not a drive.
    EXPECT_EQ(FNormalizePath(made), kMgErrNone);
    EXPECT_EQ(Text(made), "C:\\D");
    FDestroyPath(&made);
}

TEST(FAddPath, JoinsAndRelPathInverts) {
    // The pairs cover a sibling branch, equal paths, a target above the start, a target below it,
    // another volume and a share.
    const char* pairs[][2] = {{"C:\\a\\b", "C:\\a\\c\\d"}, {"C:\\a", "C:\\a"},       {"C:\\x\\y\\z", "C:\\"},
                              {"C:\\", "C:\\p\\q"},        {"C:\\a\\b", "D:\\e\\f"}, {"\\\\s\\h\\a", "\\\\s\\h\\b\\c"}};
    for (auto& pr : pairs) {
        P from(pr[0]), to(pr[1]);
        Path rel = FEmptyPath(nullptr);
        ASSERT_EQ(FRelPath(from.p, to.p, rel), kMgErrNone) << pr[0];
        EXPECT_EQ(FPathType(rel), kPathRelative);
        Path back = FEmptyPath(nullptr);
        ASSERT_EQ(FAddPath(from.p, rel, back), kMgErrNone) << pr[0] << " " << pr[1];
        // A relative path cannot switch volumes, so this pair cannot lead back to its target: D
        // arrives as an ordinary name under C.
        if (std::string(pr[1]) != "D:\\e\\f") {
            EXPECT_EQ(FPathCmp(back, to.p), 0) << pr[0] << " -> " << pr[1] << " gave " << Text(back);
        } else {
            // Across volumes the join stays on the base's volume.
            EXPECT_EQ(Text(back), "C:\\D\\e\\f");
        }
        FDestroyPath(&rel);
        FDestroyPath(&back);
    }
    P from("C:\\a\\b"), to("C:\\a\\c\\d");
    Path rel = FEmptyPath(nullptr);
    FRelPath(from.p, to.p, rel);
    // The two paths share C and a. One up-level leaves b, then c and d follow, so the start counts
    // as a folder even when it could be a file.
    EXPECT_EQ(Comps(rel), (std::vector<std::string>{"", "c", "d"}));
    // The result may be one of the inputs.
    EXPECT_EQ(FRelPath(from.p, to.p, from.p), kMgErrNone);
    EXPECT_EQ(Text(from.p), "..\\c\\d");
    // Joining an absolute path onto the empty path gives it back; onto a
    // non-empty one is refused.
    Path empty = FEmptyPath(nullptr);
    P unc("\\\\srv\\share\\x");
    EXPECT_EQ(FAddPath(empty, unc.p, rel), kMgErrNone);
    EXPECT_EQ(FPathType(rel), kPathUNC);
    EXPECT_EQ(Text(rel), "\\\\srv\\share\\x");
    EXPECT_EQ(FAddPath(to.p, unc.p, rel), kMgErrArg);
    FDestroyPath(&empty);
    FDestroyPath(&rel);
}

TEST(FPathCmp, ComparesIgnoringCase) {
    Path a = FMakePath(nullptr, kPathAbsolute, PS("C"), PS("a"), PS("b"), nullptr);
    Path b = FMakePath(nullptr, kPathAbsolute, PS("c"), PS("A"), PS("B"), nullptr);
    Path c = FMakePath(nullptr, kPathAbsolute, PS("C"), PS("a"), nullptr);
    Path d = FMakePath(nullptr, kPathRelative, PS("C"), PS("a"), nullptr);
    EXPECT_EQ(FPathCmp(a, b), 0);
    // For paths of the same type the result is the position, counted from 1, of the first
    // component that differs. Here the first two match and the third exists on one side only,
    // hence 3. A difference in type gives -1, as does a null on one side, while two nulls are
    // equal.
    EXPECT_EQ(FPathCmp(a, c), 3);
    EXPECT_EQ(FPathCmp(c, d), -1);
    EXPECT_EQ(FPathCmp(nullptr, nullptr), 0);
    EXPECT_EQ(FPathCmp(a, nullptr), -1);
    EXPECT_EQ(FPathCmpLexical(a, b), 0);
    // The lexical form gives an order instead of a position: a path sorts after its own prefix,
    // absolute sorts before relative, and null sorts before a path.
    EXPECT_GT(FPathCmpLexical(a, c), 0);
    EXPECT_LT(FPathCmpLexical(c, d), 0);
    EXPECT_EQ(FPathCmpLexical(nullptr, a), -1);
    EXPECT_EQ(FPathCmpLexical(a, nullptr), 1);
    // An absolute path whose first name is empty is freed.
    EXPECT_EQ(FMakePath(d, kPathAbsolute, PS(""), PS("x"), nullptr), nullptr);
    // d is not destroyed here because the failed FMakePath call above has already freed it.
    FDestroyPath(&a);
    FDestroyPath(&b);
    FDestroyPath(&c);
}

// The block of a path, as the handle holds it.
std::vector<uChar> Block(Path p) {
    // The size comes from the handle and not from the path's own count, so bytes left over at the
    // end of a block would show up as a difference.
    const int32 n = DSGetHandleSize(reinterpret_cast<UHandle>(p));
    const uChar* b = reinterpret_cast<const uChar*>(*p);
    return std::vector<uChar>(b, b + n);
}

// Copies and parents are made on the blocks themselves: byte for byte what
// the path that names the same thing holds, into another handle or in
// place, and refused for what is no path.
TEST(PathBlocks, CopiesParentsAndComparesAsTheNamedPath) {
    const std::string longName(255, 'n');
    struct Case {
        const char* text;   // the path copied
        const char* parent; // its folder's text ("": the empty path), null: it has none
    };
    const Case cases[] = {
        {"C:\\a\\b.txt", "C:\\a"},   {"C:\\", ""},          {"x\\y\\z", "x\\y"},
        {"\\\\s\\h\\f", "\\\\s\\h"}, {"\\\\s\\h", nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        P from(c.text);
        Path to = FEmptyPath(nullptr);
        ASSERT_EQ(FPathCpy(to, from.p), kMgErrNone);
        EXPECT_EQ(Block(to), Block(from.p));
        EXPECT_EQ(FPathCmp(to, from.p), 0);
        Path dir = FEmptyPath(nullptr);
        if (c.parent) {
            // P needs some text even when the expected parent is the empty path. In that case
            // "C:\" is parsed but its block is not used.
            P named(*c.parent ? c.parent : "C:\\");
            // This must run before FDirName writes to dir, because for an empty parent the
            // expected bytes are those of dir while it is still empty.
            const std::vector<uChar> want = *c.parent ? Block(named.p) : Block(dir);
            ASSERT_EQ(FDirName(from.p, dir), kMgErrNone);
            EXPECT_EQ(Block(dir), want);
            ASSERT_EQ(FDirName(to, to), kMgErrNone); // in place
            EXPECT_EQ(Block(to), want);
            // The parent matches the source in all of its components, so the first difference lies
            // one past its depth. For "C:\a\b.txt" the parent has depth 2 and the result is 3; for
            // "C:\" the parent is empty and the result is 1.
            EXPECT_EQ(FPathCmp(to, from.p), FDepth(to) + 1);
        } else {
            // A lone share has no parent and is refused, whereas a lone drive has the empty path
            // as its parent.
            EXPECT_EQ(FDirName(from.p, dir), kMgErrArg);
        }
        FDestroyPath(&dir);
        FDestroyPath(&to);
    }
    // The longest name, the not-a-path and the empty path copy as they are.
    Path p = FMakePath(nullptr, kPathAbsolute, PS("C"), PS(longName.c_str()), nullptr);
    Path q = FEmptyPath(nullptr);
    Path none = FNotAPath(nullptr);
    Path empty = FEmptyPath(nullptr);
    // The same target takes all three in turn, so its block has to shrink after the 255-character
    // name as well as grow for it.
    for (Path src : {p, none, empty}) {
        ASSERT_EQ(FPathCpy(q, src), kMgErrNone);
        EXPECT_EQ(Block(q), Block(src));
    }
    // Names of the same start but other lengths differ where they differ.
    Path r = FMakePath(nullptr, kPathAbsolute, PS("C"), PS(longName.substr(1).c_str()), nullptr);
    // r's second name has 254 characters and p's has 255, all the same letter, so only the length
    // tells them apart. The position is 2 whichever path comes first.
    EXPECT_EQ(FPathCmp(p, r), 2);
    EXPECT_EQ(FPathCmp(r, p), 2);
    // A block whose count runs past its end is no path: refused, and the
    // copy's target keeps what it held.
    const std::vector<uChar> held = Block(q);
    // A block starts with two bytes of type and two of count, in native order, so byte 2 is the
    // low byte of the count. It goes from 2 to 9 while the block still holds two names.
    reinterpret_cast<uChar*>(*r)[2] = 9;
    EXPECT_EQ(FPathCpy(q, r), kMgErrArg);
    EXPECT_EQ(Block(q), held);
    EXPECT_EQ(FDirName(r, q), kMgErrArg);
    // Comparing a damaged path with itself does not give 0, so FPathCmp must check the block even
    // when both handles are the same.
    EXPECT_EQ(FPathCmp(r, r), -1);
    // Puts the true count back so that r is a well-formed path again before it is destroyed.
    reinterpret_cast<uChar*>(*r)[2] = 2;
    FDestroyPath(&p);
    FDestroyPath(&q);
    FDestroyPath(&r);
    FDestroyPath(&none);
    FDestroyPath(&empty);
}

TEST(FAppendName, NamesAndParents) {
    P path("C:\\a");
    // An empty name means an up-level, which an absolute path refuses at its end. The relative
    // path below accepts it, and x stays in front of it because appending does not normalise.
    EXPECT_EQ(FAppendName(path.p, PS("")), kMgErrArg);
    EXPECT_EQ(FAppendName(path.p, nullptr), kMgErrArg);
    EXPECT_EQ(FAppendName(path.p, PS("b.txt")), kMgErrNone);
    EXPECT_EQ(Text(path.p), "C:\\a\\b.txt");
    P rel("x");
    EXPECT_EQ(FAppendName(rel.p, PS("")), kMgErrNone);
    EXPECT_EQ(Comps(rel.p), (std::vector<std::string>{"x", ""}));
    uChar name[256];
    EXPECT_EQ(FNamePtr(path.p, name), kMgErrNone);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(name + 1), name[0]), "b.txt");
    Path dir = FEmptyPath(nullptr);
    EXPECT_EQ(FDirName(path.p, dir), kMgErrNone);
    EXPECT_EQ(Text(dir), "C:\\a");
    EXPECT_EQ(FVolName(path.p, dir), kMgErrNone);
    EXPECT_EQ(Text(dir), "C:\\");
    P unc("\\\\s\\h");
    EXPECT_EQ(FDirName(unc.p, dir), kMgErrArg);
    Path empty = FEmptyPath(nullptr);
    EXPECT_EQ(FNamePtr(empty, name), kMgErrArg);
    // The failed call also sets the length byte to zero, so the "b.txt" read earlier is not left
    // in the buffer.
    EXPECT_EQ(name[0], 0);
    FDestroyPath(&empty);
    FDestroyPath(&dir);
    EXPECT_EQ(FDestroyPath(nullptr), kMgErrNone);
}

TEST(FGetFileExtension, LastDotAfterTheFirstCharacter) {
    char ext[64];
    // The extension includes its dot and starts at the last one. A dot in first place begins the
    // name, so ".profile" has no extension.
    FGetFileExtension("a.b.c", ext);
    EXPECT_STREQ(ext, ".c");
    FGetFileExtension(".profile", ext);
    EXPECT_STREQ(ext, "");
    FGetFileExtension("name", ext);
    EXPECT_STREQ(ext, "");
}

// ---- Flattened form ----

TEST(FFlattenPath, RoundTripsAndNullPath) {
    for (const char* text : {"C:\\dir\\file.vi", ".", "..\\x", "\\\\srv\\share\\x", "C:"}) {
        P path(text);
        // A null destination measures the flattened form without writing it.
        int32 size = FFlattenPath(path.p, nullptr);
        std::vector<uChar> buf(size_t(size) + 4, 0xEE);
        EXPECT_EQ(FFlattenPath(path.p, buf.data()), size);
        EXPECT_EQ(std::memcmp(buf.data(), "PTH0", 4), 0);
        // The 8 bytes in front of the path's data are the tag and a four-byte length.
        EXPECT_EQ(size, 8 + FPathDataSize(path.p));
        Path back = nullptr;
        EXPECT_EQ(FUnFlattenPath(buf.data(), &back), size) << text;
        EXPECT_EQ(FPathCmp(back, path.p), 0) << text;
        // Into an existing handle too.
        EXPECT_EQ(FUnFlattenPathBounded(buf.data(), &back, size), size);
        FDestroyPath(&back);
        // Every truncation is an error, never a read past the input.
        for (int32 cut = 0; cut < size; cut++) {
            std::vector<uChar> part(buf.begin(), buf.begin() + cut);
            Path t = nullptr;
            MgErr err = kMgErrNone;
            // Failure is reported as one more than the number of bytes offered, so a caller can
            // tell it from success by a result beyond its input. At a cut of 0 the result is 1.
            EXPECT_EQ(FUnFlattenPathBounded(part.data(), &t, cut, &err), cut + 1);
            EXPECT_EQ(err, kMgErrEOF);
            EXPECT_EQ(t, nullptr);
        }
    }
    // A null path is a length of zero followed by four zero bytes, 12 in all. Those last four are
    // written and consumed although the length does not count them.
    const uChar golden[12] = {'P', 'T', 'H', '0', 0, 0, 0, 0, 0, 0, 0, 0};
    uChar out[12];
    EXPECT_EQ(FFlattenPath(nullptr, out), 12);
    EXPECT_EQ(std::memcmp(out, golden, 12), 0);
    Path none = nullptr;
    EXPECT_EQ(FUnFlattenPath(golden, &none), 12);
    EXPECT_EQ(none, nullptr);
    Path held = FEmptyPath(nullptr);
    EXPECT_EQ(FUnFlattenPath(golden, &held), 0); // a null path into a variable that holds one
    FDestroyPath(&held);
}

TEST(FFlattenPath, GoldenBytesBigEndian) {
    Path p = FMakePath(nullptr, kPathAbsolute, PS("C"), PS("ab"), nullptr);
    // The length 9 covers two bytes of type, two of count, 1 + 1 for "C" and 1 + 2 for "ab". With
    // the 8 bytes of tag and length the whole is 17.
    const uChar golden[] = {'P', 'T', 'H', '0', 0, 0, 0, 9, 0, 0, 0, 2, 1, 'C', 2, 'a', 'b'};
    uChar out[sizeof golden];
    EXPECT_EQ(FFlattenPath(p, out), int32(sizeof golden));
    EXPECT_EQ(std::memcmp(out, golden, sizeof golden), 0);
    FDestroyPath(&p);
}

TEST(FUnFlattenPath, CountThatDisagreesWithTheBytesIsCorrupt) {
    // Each entry breaks one thing. In the second, the length 6 covers type and count in four bytes
    // and leaves two, enough for "C" but not for the second name that the count promises.
    struct Bad {
        std::vector<uChar> bytes;
        MgErr err;
    } cases[] = {
        {{'P', 'T', 'H', '1', 0, 0, 0, 4, 0, 0, 0, 0}, kMgErrCorrupt},                 // tag
        {{'P', 'T', 'H', '0', 0, 0, 0, 6, 0, 0, 0, 2, 1, 'C'}, kMgErrCorrupt},         // two names, bytes for one
        {{'P', 'T', 'H', '0', 0, 0, 0, 7, 0, 0, 0, 1, 1, 'C', 'x'}, kMgErrCorrupt},    // bytes left over
        {{'P', 'T', 'H', '0', 0, 0, 0, 6, 0, 0, 0xFF, 0xFF, 1, 'C'}, kMgErrCorrupt},   // negative count
        {{'P', 'T', 'H', '0', 0, 0, 0, 6, 0, 0, 0, 1, 200, 'C'}, kMgErrCorrupt},       // name past the end
        {{'P', 'T', 'H', '0', 0x7F, 0xFF, 0xFF, 0xFF, 0, 0, 0, 1, 1, 'C'}, kMgErrEOF}, // length past the input
    };
    for (const Bad& c : cases) {
        Path p = nullptr;
        MgErr err = kMgErrNone;
        int32 n = int32(c.bytes.size());
        EXPECT_EQ(FUnFlattenPathBounded(c.bytes.data(), &p, n, &err), n + 1);
        EXPECT_EQ(err, c.err);
        // A failed read leaves the caller's variable null, so there is nothing to destroy.
        EXPECT_EQ(p, nullptr);
    }
}

TEST(FFlattenPathToBuf, BufferFormsInEitherByteOrder) {
    Path p = FMakePath(nullptr, kPathAbsolute, PS("C"), PS("ab"), nullptr);
    const uChar big[] = {'P', 'T', 'H', '0', 0, 0, 0, 9, 0, 0, 0, 2, 1, 'C', 2, 'a', 'b'};
    // Only the length, the type and the count follow the byte order. The tag and the names are
    // plain bytes and look the same in both forms.
    const uChar little[] = {'P', 'T', 'H', '0', 9, 0, 0, 0, 0, 0, 2, 0, 1, 'C', 2, 'a', 'b'};
    struct Case {
        const Endianizer* order;
        const uChar* golden;
    } cases[] = {{nullptr, big}, {&BigEndianizer(), big}, {&NativeEndianizer(), little}};
    // A null order means big-endian, so the first two cases expect the same bytes.
    for (const Case& c : cases) {
        uChar out[sizeof big + 3] = {};
        // A plain OutputBuf has no storage and just counts, so it gives the size through the same
        // call that writes.
        OutputBuf counter;
        EXPECT_EQ(FFlattenPathToBuf(p, &counter, c.order), int32(sizeof big));
        EXPECT_EQ(counter.GetSize(), int32(sizeof big));
        {
            StaticOutputBuf sob(out, int32(sizeof out));
            EXPECT_EQ(FFlattenPathToBuf(p, &sob, c.order), int32(sizeof big));
            EXPECT_EQ(std::memcmp(out, c.golden, sizeof big), 0);
        }
        // Read back, twice in a row from one buffer: the reader consumes
        // exactly the flattened form.
        uChar two[2 * sizeof big];
        std::memcpy(two, c.golden, sizeof big);
        std::memcpy(two + sizeof big, c.golden, sizeof big);
        MemInputBuf in(two, int32(sizeof two));
        Path back = nullptr;
        EXPECT_EQ(FUnFlattenPathFromBuf(&in, &back, c.order), kMgErrNone);
        EXPECT_EQ(FPathCmp(back, p), 0);
        EXPECT_EQ(FUnFlattenPathFromBuf(&in, nullptr, c.order), kMgErrNone); // skipped
        // Two forms of 17 bytes each leave the position at 34. The second read had no place for a
        // path, yet it must advance just as far as the first.
        EXPECT_EQ(in.Tell(), int32(sizeof two));
        FDestroyPath(&back);
    }
    // A buffer too small keeps its error; the size is still the answer.
    {
        uChar small[4];
        StaticOutputBuf sob(small, int32(sizeof small));
        // Four bytes hold no more than the tag. The return value stays 17 and does not reveal the
        // failure, so a caller has to ask the buffer for its error.
        EXPECT_EQ(FFlattenPathToBuf(p, &sob, nullptr), int32(sizeof big));
        EXPECT_EQ(sob.Error(), kMgErrCorrupt);
    }
    EXPECT_EQ(FFlattenPathToBuf(p, nullptr, nullptr), int32(sizeof big));
    FDestroyPath(&p);
}

TEST(FUnFlattenPathFromBuf, ErrorsOfTheBufferForm) {
    const uChar null12[] = {'P', 'T', 'H', '0', 0, 0, 0, 0, 0, 0, 0, 0};
    {
        MemInputBuf in(null12, int32(sizeof null12));
        Path none = nullptr;
        EXPECT_EQ(FUnFlattenPathFromBuf(&in, &none, nullptr), kMgErrNone);
        EXPECT_EQ(none, nullptr);
    }
    {
        MemInputBuf in(null12, int32(sizeof null12));
        Path held = FEmptyPath(nullptr);
        // The null path is refused when the variable already holds a path. The memory form answers
        // the same case with 0; here it is an error code, and held remains the caller's to
        // destroy.
        EXPECT_EQ(FUnFlattenPathFromBuf(&in, &held, nullptr), kMgErrArg);
        FDestroyPath(&held);
    }
    // Running out of input counts as corrupt here, because the error comes from the buffer.
    // FUnFlattenPathBounded reports kMgErrEOF for a length past its input.
    struct Bad {
        std::vector<uChar> bytes;
        MgErr err;
    } cases[] = {
        {{'P', 'T', 'H', '1', 0, 0, 0, 4, 0, 0, 0, 0}, kMgErrCorrupt},             // tag
        {{'P', 'T', 'H', '0', 0, 0, 0, 6, 0, 0, 0, 2, 1, 'C'}, kMgErrCorrupt},     // count
        {{'P', 'T', 'H', '0', 0, 0, 0, 9, 0, 0, 0, 1, 1, 'C'}, kMgErrCorrupt},     // short: the buffer's error
        {{'P', 'T', 'H', '0', 0x7F, 0xFF, 0xFF, 0xFF, 0, 0, 0, 1}, kMgErrCorrupt}, // length past the input
        {{'P', 'T', 'H', '0', 0, 0}, kMgErrCorrupt},                               // short head
    };
    for (const Bad& c : cases) {
        MemInputBuf in(c.bytes.data(), int32(c.bytes.size()));
        Path p = nullptr;
        EXPECT_EQ(FUnFlattenPathFromBuf(&in, &p, nullptr), c.err);
        EXPECT_EQ(p, nullptr);
    }
    EXPECT_EQ(FUnFlattenPathFromBuf(nullptr, nullptr, nullptr), kMgErrArg);
}

TEST(FNormalizePath, RemovesUpLevelsAndFixesTypes) {
    Path p = FMakePath(nullptr, kPathAbsolute, PS("C"), PS(""), PS("x"), nullptr);
    EXPECT_EQ(FNormalizePath(p), kMgErrNone);
    EXPECT_EQ(FPathType(p), kPathAbsolute); // the up-level stops at the volume
    EXPECT_EQ(Comps(p), (std::vector<std::string>{"C", "x"}));
    FDestroyPath(&p);
    // An absolute path whose first name is an up-level becomes relative; one
    // whose first name is a share prefix becomes UNC.
    p = FMakePath(nullptr, kPathRelative, PS(""), PS("x"), nullptr);
    // FMakePath refuses an absolute path whose first name is empty, so this one is made as
    // relative and its type is changed afterwards.
    ASSERT_EQ(FSetPathType(p, kPathAbsolute), kMgErrNone);
    EXPECT_EQ(FNormalizePath(p), kMgErrNone);
    EXPECT_EQ(FPathType(p), kPathRelative);
    EXPECT_EQ(Comps(p), (std::vector<std::string>{"", "x"}));
    FDestroyPath(&p);
    p = FMakePath(nullptr, kPathAbsolute, PS("\\\\s\\h"), PS("a"), PS(""), PS(""), nullptr);
    EXPECT_EQ(FNormalizePath(p), kMgErrNone);
    EXPECT_EQ(FPathType(p), kPathUNC);
    // The first up-level cancels a, and the second stops at the share prefix, which leaves the
    // prefix alone.
    EXPECT_EQ(Comps(p), (std::vector<std::string>{"\\\\s\\h"}));
    FDestroyPath(&p);
    p = FMakePath(nullptr, kPathRelative, PS(""), PS(""), PS("a"), PS(""), PS("b"), nullptr);
    EXPECT_EQ(FNormalizePath(p), kMgErrNone);
    // The two leading up-levels have no name before them and stay, the third cancels a, and b
    // follows.
    EXPECT_EQ(Comps(p), (std::vector<std::string>{"", "", "b"}));
    FDestroyPath(&p);
}

} // namespace
