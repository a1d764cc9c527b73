// Tests of the error texts on a temporary target root: ".err" files in the
// eight error folders, lookups by code, the main file alone, the language
// choice, GetErrorPaths, and lists received from the host (every truncation
// refused).

#include "qxsource/base/qxerrors.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "mgsource/files/filemgr.h"
#include "mgsource/memory/memory.h"
#include "mgsource/settings/config.h"
#include "platform/drives.h"
#include "platform/environ.h"
#include "qxsource/app/appinit.h"
#include "qxsource/base/path.h"
#include "tests/qxsource/base/special_dirs_root.h"
#include "tests/support/report_capture.h"
#include "tests/support/target_root.h"
#include "tests/support/test_path.h"

namespace {

using qxtest::TextPath;

// Turns a path into text for comparison. An invalid path or a failed conversion gives a marker
// string instead of a crash, so a failing comparison prints something readable. The string handle
// from the conversion is disposed here after its bytes are copied.
std::string Text(Path p) {
    if (!FIsAPath(p)) return "<not a path>";
    LStrHandle h = nullptr;
    if (FPathToDSString(p, &h) != kMgErrNone || !h) return "<none>";
    std::string s(reinterpret_cast<const char*>((*h)->str), size_t((*h)->cnt));
    DSDisposeHandle(reinterpret_cast<UHandle>(h));
    return s;
}

// Puts every tag on a line of its own, because the loader recognises tags at the start of a line.
// Tests pass another prolog to vary the case and the line ending.
std::string ErrFile(const std::string& body, const char* prolog = "<?xml version=\"1.0\">\n") {
    return std::string(prolog) + "<kqdocument>\n" + body + "</kqdocument>\n";
}

// The text has to be empty or end with its own newline. Otherwise the closing tag would land in
// the middle of the last text line and be read as text.
std::string Element(int32 code, const std::string& text) {
    return "<kqerror code=\"" + std::to_string(code) + "\">\n" + text + "</kqerror>\n";
}

// Looks a code up; "<absent>" when it has no text, "" for an empty text.
std::string Lookup(int32 code) {
    LStrHandle h = nullptr;
    if (!GGetOneErrorCode(code, &h)) {
        // A handle can be left set even when the lookup reports no text, so it is freed on this
        // way out too.
        if (h) DSDisposeHandle(reinterpret_cast<UHandle>(h));
        return "<absent>";
    }
    // A code defined with an empty text gives true and a null handle, which must stay distinct
    // from an absent code.
    if (!h) return "";
    std::string s(reinterpret_cast<const char*>((*h)->str), size_t((*h)->cnt));
    // The block holds the 4-byte count, the text and one byte more: 8 characters make 13 bytes.
    EXPECT_EQ(DSGetHandleSize(reinterpret_cast<UHandle>(h)), (*h)->cnt + 5);
    DSDisposeHandle(reinterpret_cast<UHandle>(h));
    return s;
}

// Gives each test its own temporary root and empty error texts. Texts, version resource and
// replacement table are set through free functions and outlive a test object, so they are reset
// here rather than by a destructor.
class ErrorTexts : public ::testing::Test {
protected:
    void SetUp() override {
        // A fatal assertion inside a helper only returns from that helper, so this wrapper is what
        // stops SetUp when the root cannot be prepared.
        ASSERT_NO_FATAL_FAILURE(qxtest::StartSpecialDirs(mRoot, "extra"));
        ASSERT_EQ(InitApp(), kMgErrNone); // the error-text lock
        ASSERT_NE(AppErrorTextLock(), nullptr);
        SetErrorTextVersionResource(nullptr, 0);
        FreeErrorTexts();
    }
    void TearDown() override {
        // Texts go first, while the application state set up by InitApp is still there. The target
        // root is unset last, before mRoot itself is destroyed as a member.
        FreeErrorTexts();
        SetErrorTextVersionResource(nullptr, 0);
        SetErrorTextReplacementTable(nullptr, 0);
        ShutdownApp();
        DisposeSpecialDirs();
        CfgFini();
        pl::SetTargetRoot(nullptr);
    }
    // Takes a path relative to the root with the drive as its first folder: "C/extra/c.err" is
    // what the code under test sees as "C:\extra\c.err".
    void Write(const std::string& rel, const std::string& contents) { qxtest::WriteFile(mRoot.Host(rel), contents); }
    qxtest::TempTargetRoot mRoot;
};

// The eight folders, in their order.
const char* const kFolders[kErrorPathCount] = {
    "c:\\kq-rt\\system\\errors",
    "c:\\kq-rt\\system\\errors\\English",
    "C:\\extra",
    "C:\\extra\\English",
    "C:\\kq-rt\\lib\\project\\errors",
    "C:\\kq-rt\\lib\\project\\errors\\English",
    "C:\\kq-rt\\lib\\user.lib\\errors",
    "C:\\kq-rt\\lib\\user.lib\\errors\\English",
};

// The folders come in pairs, a folder and then its language subfolder, so the odd indexes change
// with the language.
TEST_F(ErrorTexts, GetErrorPathsListsTheEightFoldersInOrder) {
    PathArrayHandle list = nullptr;
    ASSERT_EQ(GetErrorPaths(&list), kMgErrNone);
    ASSERT_NE(list, nullptr);
    // Fatal, because the loop below indexes kErrorPathCount elements.
    ASSERT_EQ((*list)->count, kErrorPathCount);
    for (int32 i = 0; i < kErrorPathCount; ++i)
        EXPECT_EQ(Text((*list)->elt[i]), kFolders[i]) << i;
    // A second call refills the same handle (its paths freed first).
    ASSERT_EQ(GetErrorPaths(&list), kMgErrNone);
    EXPECT_EQ(Text((*list)->elt[7]), kFolders[7]);
    // The caller owns both the paths and the array; the paths are destroyed first because they are
    // reached through the array's handle.
    for (int32 i = 0; i < kErrorPathCount; ++i)
        FDestroyPath(&(*list)->elt[i]);
    DSDisposeHandle(reinterpret_cast<UHandle>(list));
    EXPECT_EQ(GetErrorPaths(nullptr), kMgErrArg);

    // The folder of token 401 from the preference file; the language from the
    // version resource.
    Path tok = TextPath("C:\\mine");
    ASSERT_EQ(CfgWrite(kCfgPath, "token401", &tok), kMgErrNone);
    FDestroyPath(&tok);
    // The last two bytes carry the region, high byte first.
    const uChar vers[6] = {1, 0, 0x80, 0, 0, kRegionGerman};
    SetErrorTextVersionResource(vers, 6);
    EXPECT_EQ(ErrorTextLanguage(), "German");
    // The old handle is disposed, so the variable must be null again for a new list to be made
    // instead of refilling freed memory.
    list = nullptr;
    ASSERT_EQ(GetErrorPaths(&list), kMgErrNone);
    EXPECT_EQ(Text((*list)->elt[1]), "c:\\kq-rt\\system\\errors\\German");
    EXPECT_EQ(Text((*list)->elt[6]), "C:\\mine\\errors");
    EXPECT_EQ(Text((*list)->elt[7]), "C:\\mine\\errors\\German");
    for (int32 i = 0; i < kErrorPathCount; ++i)
        FDestroyPath(&(*list)->elt[i]);
    DSDisposeHandle(reinterpret_cast<UHandle>(list));
}

// Region 2 has no language of its own: it falls back to English and reports once, while region 0
// gives English silently.
TEST_F(ErrorTexts, LanguageFromTheRegionCode) {
    struct Case {
        int16 region;
        const char* language;
        int warnings;
    } cases[] = {{0, "English", 0}, {1, "French", 0}, {3, "German", 0}, {14, "Japanese", 0}, {2, "English", 1}};
    for (const Case& c : cases) {
        // A new capture for each case keeps the count from including earlier warnings.
        qxtest::ReportCapture reports;
        const uChar vers[6] = {1, 0, 0x80, 0, uChar(uInt16(c.region) >> 8), uChar(c.region)};
        SetErrorTextVersionResource(vers, 6);
        EXPECT_EQ(ErrorTextLanguage(), c.language) << c.region;
        EXPECT_EQ(reports.Count("We must have added a language and not fixed this function. See function description "
                                "for more info."),
                  c.warnings)
            << c.region;
    }
    SetErrorTextVersionResource(nullptr, 0);
    EXPECT_EQ(ErrorTextLanguage(), "English");
}

TEST_F(ErrorTexts, FilesOfEveryFolderJoinTextsOfOneCode) {
    // Folder 1 and folder 8 both define 7; folder 3 only 8; a lower-case prolog passes.
    Write("C/kq-rt/system/errors/a.err", ErrFile(Element(7, "File not found.\n") + Element(-2, "Minus two.\n")));
    // The upper-case extension checks that the match on ".err" ignores case.
    Write("C/kq-rt/lib/user.lib/errors/English/b.ERR", ErrFile(Element(7, "Second text.\n")));
    Write("C/extra/c.err", ErrFile(Element(8, "Line one\r\nLine two\r\n"), "<?XML VERSION=\"1.0\"?>\r\n"));
    // Not error files: another extension, a file without the prolog, a folder.
    Write("C/kq-rt/system/errors/d.txt", ErrFile(Element(9, "ignored\n")));
    Write("C/kq-rt/system/errors/e.err", "<kqdocument>\n" + Element(10, "no prolog\n") + "</kqdocument>\n");
    // A folder whose name ends in ".err" must not be taken for a file or stop the search.
    std::filesystem::create_directories(mRoot.Host("C/kq-rt/lib/project/errors/dir.err"));

    // Texts join in folder order with "---\n" between them, so folder 1 comes before folder 8.
    EXPECT_EQ(Lookup(7), "File not found.\n---\nSecond text.\n");
    EXPECT_EQ(Lookup(-2), "Minus two.\n");
    EXPECT_EQ(Lookup(8), "Line one\r\nLine two\r\n");
    EXPECT_EQ(Lookup(9), "<absent>");
    EXPECT_EQ(Lookup(10), "<absent>");
    // The load state is 0 with nothing loaded, 1 after the main file alone and 2 after the full
    // load or a list from the host.
    EXPECT_EQ(ErrorTextsLoadState(), 2);
    EXPECT_TRUE(ErrorTextsAvailable());
    EXPECT_FALSE(GGetOneErrorCode(7, nullptr));
}

TEST_F(ErrorTexts, LookupsByCodeRange) {
    std::string body;
    // The lowest value is written as a subtraction because 2147483648 does not fit in an int32
    // before the minus sign is applied.
    const int32 codes[] = {-2147483647 - 1, -1, 0, 1, 42, 5000, 2147483647};
    for (int32 c : codes)
        body += Element(c, "text " + std::to_string(c) + "\n");
    body += Element(77, ""); // present with an empty text
    Write("C/kq-rt/system/errors/range.err", ErrFile(body));
    for (int32 c : codes)
        EXPECT_EQ(Lookup(c), "text " + std::to_string(c) + "\n") << c;
    // Codes 2, 43, 4999 and 2147483646 each sit beside a defined one, so a search that settled for
    // the nearest entry would fail here.
    for (int32 c : {-3, 2, 43, 4999, 2147483646})
        EXPECT_EQ(Lookup(c), "<absent>") << c;
    // An empty text: true, and the handle passed in is disposed.
    LStrHandle h = reinterpret_cast<LStrHandle>(DSNewHClr(16));
    EXPECT_TRUE(GGetOneErrorCode(77, &h));
    EXPECT_EQ(h, nullptr);
    // A found text resizes a handle passed in.
    h = reinterpret_cast<LStrHandle>(DSNewHClr(200));
    ASSERT_TRUE(GGetOneErrorCode(42, &h));
    // "text 42\n" is 8 characters, so the 200-byte handle shrinks to 4 + 8 + 1 = 13 bytes.
    EXPECT_EQ((*h)->cnt, 8);
    EXPECT_EQ(DSGetHandleSize(reinterpret_cast<UHandle>(h)), 13);
    DSDisposeHandle(reinterpret_cast<UHandle>(h));
}

TEST_F(ErrorTexts, MalformedContentKeepsEveryElementAround) {
    // Each fault must cost only itself: the element with code "abc" is skipped, code 5 is inside a
    // comment block, and code 11 has no closing tag before the file ends. Code 6 lies between them
    // and must survive.
    std::string body = "stray line\n" + std::string("<kqerror code=\"abc\">\n") + "skipped\n" + "</kqerror>\n" +
                       "<kqcomment>\n" + "<kqerror code=\"5\">\n" + "</kqcomment>\n" +
                       "<kqcomment> one-line comment </kqcomment>\n" + Element(6, "after\n") +
                       "<kqerror code=\"11\">\nnever closed\n";
    Write("C/kq-rt/system/errors/bad.err", "<?xml version=\"1.0\">\n<kqdocument>\n" + body);
    // A line longer than any read buffer carries a closing tag in its middle:
    // only a tag at the start of a whole line counts.
    std::string longLine = std::string(300, 'x') + "</kqerror> still text\n";
    // A reader that took the line in pieces could find the closing tag at the start of a piece and
    // cut the text short.
    Write("C/kq-rt/system/errors/long.err", ErrFile(Element(12, longLine)));
    EXPECT_EQ(Lookup(6), "after\n");
    EXPECT_EQ(Lookup(5), "<absent>");
    EXPECT_EQ(Lookup(11), "<absent>");
    EXPECT_EQ(Lookup(12), longLine);
}

TEST_F(ErrorTexts, LoadXMLErrorFilesResultIsTheLastFaultMet) {
    Write("C/a.err", ErrFile(Element(1, "one\n") + "junk\n"));
    Write("C/b.err", ErrFile(Element(2, "two\n") + Element(1, "b one\n")));
    // A later fault replaces an earlier one, but a good file does not clear it. In the last case a
    // missing file, then a malformed one, then a good one give kErrLoadMalformed. The stray "junk"
    // line makes a.err malformed, yet its text for code 1 is still stored.
    struct Case {
        std::vector<std::string> files;
        int32 result;
        size_t texts;
    } cases[] = {
        {{"C:\\b.err"}, 0, 2},
        {{"C:\\a.err"}, kErrLoadMalformed, 1},
        {{"C:\\nothere.err"}, kErrLoadCannotOpen, 0},
        {{"C:\\a.err", "C:\\nothere.err"}, kErrLoadCannotOpen, 1},
        {{"C:\\nothere.err", "C:\\a.err", "C:\\b.err"}, kErrLoadMalformed, 2},
    };
    for (const Case& c : cases) {
        // Texts of one code join within a table, so each case needs an empty one for its count to
        // hold.
        ErrorTextTable table;
        EXPECT_EQ(LoadXMLErrorFiles(&table, c.files, "---\n"), c.result) << c.files.size();
        EXPECT_EQ(table.texts.size(), c.texts);
    }
    ErrorTextTable table;
    EXPECT_EQ(LoadXMLErrorFiles(&table, {"C:\\a.err", "C:\\b.err"}, "|"), kErrLoadMalformed);
    // The separator is inserted exactly as given, with no newline added.
    EXPECT_EQ(table.texts[1], "one\n|b one\n");
    EXPECT_EQ(LoadXMLErrorFiles(nullptr, {"C:\\a.err"}, "---\n"), kErrLoadNoTable);
}

TEST_F(ErrorTexts, MainFileAloneForTheScriptNode) {
    std::string longText(300, 'q');
    Write("C/kq-rt/system/errors/English/quorvex.err",
          ErrFile(Element(3, "main three\n") + Element(4, longText + "\n")));
    // This folder precedes the English one in search order, yet the joined text below starts with
    // the main file's, because that file was read first.
    Write("C/kq-rt/system/errors/other.err", ErrFile(Element(3, "other three\n")));
    // Room for a length byte and at most 255 characters.
    uChar out[256];
    EXPECT_FALSE(GetMainErrorText(3, nullptr));
    ASSERT_TRUE(GetMainErrorText(3, out));
    EXPECT_EQ(std::string(reinterpret_cast<char*>(out + 1), out[0]), "main three\n");
    EXPECT_EQ(ErrorTextsLoadState(), 1);
    ASSERT_TRUE(GetMainErrorText(4, out));
    // The stored text is 301 characters with its newline and is cut to what the length byte can
    // express.
    EXPECT_EQ(out[0], 255);
    EXPECT_FALSE(GetMainErrorText(99, out));
    // A code that is not found still sets the length to zero, so the buffer does not keep the
    // previous text.
    EXPECT_EQ(out[0], 0);
    // The full load then skips the main file already read: no doubled text.
    EXPECT_EQ(Lookup(3), "main three\n---\nother three\n");
    // With the main table complete, the main file goes into the second table.
    ASSERT_TRUE(GetMainErrorText(3, out));
    // The result is the main file's text alone, not the joined text that Lookup now returns.
    EXPECT_EQ(std::string(reinterpret_cast<char*>(out + 1), out[0]), "main three\n");
}

TEST_F(ErrorTexts, ListFromTheHostReplacesTextsAndStopsTheDiskSearch) {
    Write("C/kq-rt/system/errors/a.err", ErrFile(Element(1, "disk one\n")));
    // Numbers are big-endian: a count of 2, then code 1 with "host" and its NUL, then 0xFFFFFFFE,
    // which is -2, with an empty text.
    const uChar list[] = {0, 0, 0, 2, 0, 0, 0, 1, 'h', 'o', 's', 't', 0, 0xFF, 0xFF, 0xFF, 0xFE, 0};
    EXPECT_EQ(StoreErrorListBytes(list, int32(sizeof list)), kMgErrNone);
    EXPECT_EQ(ErrorTextsLoadState(), 2);
    // The list already put the state at 2, so "disk one" is not searched for or joined.
    EXPECT_EQ(Lookup(1), "host");
    EXPECT_EQ(Lookup(-2), "");
    // A later list replaces a code's text.
    const uChar again[] = {0, 0, 0, 1, 0, 0, 0, 1, 'n', 'e', 'w', 0};
    UHandle h = DSNewHandle(int32(sizeof again));
    std::memcpy(*h, again, sizeof again);
    EXPECT_EQ(StoreErrorList(h), kMgErrNone);
    // StoreErrorList leaves the handle with the caller, who disposes it whatever the result.
    DSDisposeHandle(h);
    EXPECT_EQ(Lookup(1), "new");
    qxtest::ReportCapture reports;
    EXPECT_EQ(StoreErrorList(nullptr), kMgErrArg);
    EXPECT_EQ(reports.Count("errorCodeData cannot be NULL"), 1);
}

TEST_F(ErrorTexts, EmptyListFromTheHostMarksTextsLoaded) {
    Write("C/kq-rt/system/errors/a.err", ErrFile(Element(1, "disk one\n")));
    // A count of zero is a valid list. It marks the texts as loaded, so the disk is left alone,
    // but none are available.
    const uChar list[] = {0, 0, 0, 0};
    EXPECT_EQ(StoreErrorListBytes(list, 4), kMgErrNone);
    EXPECT_EQ(Lookup(1), "<absent>");
    EXPECT_FALSE(ErrorTextsAvailable());
}

TEST_F(ErrorTexts, TruncatedOrLyingHostListsStoreNothing) {
    // A valid list of three entries; every shorter prefix is refused.
    std::vector<uChar> full = {0, 0, 0, 3, 0, 0, 0, 5, 'f', 'i', 'v', 'e', 0, 0, 0, 0, 6, 0, 0, 0, 0, 7, 's', 0};
    // The entries end at bytes 13, 18 and 24. Prefixes of 13 and 18 bytes hold only whole entries
    // and are refused because the count still says 3. The state must stay 0 each time, so entries
    // read before the fault are not kept.
    for (size_t n = 0; n < full.size(); ++n) {
        EXPECT_EQ(StoreErrorListBytes(full.data(), int32(n)), kMgErrCorrupt) << n;
        EXPECT_EQ(ErrorTextsLoadState(), 0) << n;
    }
    // A count can lie in either direction, and a last text without its NUL must not be read past
    // the end of the data.
    struct Case {
        const char* what;
        std::vector<uChar> bytes;
    } cases[] = {
        {"negative count", {0xFF, 0xFF, 0xFF, 0xFF, 0, 0, 0, 1, 'a', 0}},
        {"count beyond the data", {0x7F, 0xFF, 0xFF, 0xFF, 0, 0, 0, 1, 'a', 0}},
        {"count one too many", {0, 0, 0, 2, 0, 0, 0, 1, 'a', 0, 0, 0, 0, 2, 'b'}},
        {"text without its NUL", {0, 0, 0, 1, 0, 0, 0, 1, 'a', 'b', 'c'}},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(StoreErrorListBytes(c.bytes.data(), int32(c.bytes.size())), kMgErrCorrupt) << c.what;
        EXPECT_EQ(ErrorTextsLoadState(), 0) << c.what;
    }
    // Through a handle, the handle's size bounds the data.
    UHandle h = DSNewHandle(int32(full.size() - 1));
    // Copies 23 of the 24 bytes, so only the final NUL is missing.
    std::memcpy(*h, full.data(), full.size() - 1);
    EXPECT_EQ(StoreErrorList(h), kMgErrCorrupt);
    DSDisposeHandle(h);
    EXPECT_EQ(ErrorTextsLoadState(), 0);
    // The complete list is accepted after all the refusals, which shows they left nothing behind
    // that blocks a good one.
    ASSERT_EQ(StoreErrorListBytes(full.data(), int32(full.size())), kMgErrNone);
    EXPECT_EQ(Lookup(5), "five");
    EXPECT_EQ(Lookup(6), "");
    EXPECT_EQ(Lookup(7), "s");
}

// Files loaded twice into one table would join each text with itself, as in "t0\n---\nt0\n", so
// exact comparison also detects a repeated load.
TEST_F(ErrorTexts, ConcurrentFirstLookupsLoadOnce) {
    std::string body;
    for (int32 c = 0; c < 200; ++c)
        body += Element(c, "t" + std::to_string(c) + "\n");
    Write("C/kq-rt/system/errors/many.err", ErrFile(body));
    std::atomic<int> wrong{0};
    std::vector<std::thread> threads;
    // Each thread starts at its own code and steps by 7, so the first lookups compete for the
    // load. The thread number is captured by value because the loop changes it.
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([&wrong, t] {
            for (int32 c = t; c < 200; c += 7)
                if (Lookup(c) != "t" + std::to_string(c) + "\n") wrong++;
        });
    for (auto& th : threads)
        th.join();
    EXPECT_EQ(wrong.load(), 0);
}

TEST_F(ErrorTexts, JapaneseReplacementFileReplacesAMatchingFile) {
    const uChar vers[6] = {1, 0, 0x80, 0, 0, kRegionJapanese};
    SetErrorTextVersionResource(vers, 6);
    Write("C/kq-rt/system/errors/Japanese/j.err", ErrFile(Element(20, "ab:xyz new\n")));
    // This file is not loaded as an error file itself, having the wrong extension; it is only
    // reached through the row whose text before the colon is "ab".
    Write("C/kq-rt/system/errors/Japanese/OldErrs/ab-errors.txt", ErrFile(Element(20, "old text\n")));
    Write("C/kq-rt/system/errors/Japanese/k.err", ErrFile(Element(21, "kept\n")));
    // A row matches when its first (length - 2) characters begin the first
    // text line of the file's first element.
    static const ErrReplacementRow rows[] = {{20, "ab:xyz"}, {21, "kept"}};
    // "ab:xyz" has 6 characters, so its first 4, "ab:x", are compared and match j.err. "kept"
    // matches k.err by "ke" but has no colon, so it is reported and the file stays as it is. The
    // rows are static and remain valid until TearDown clears the table.
    SetErrorTextReplacementTable(rows, 2);
    qxtest::ReportCapture reports;
    EXPECT_EQ(Lookup(20), "old text\n");
    EXPECT_EQ(Lookup(21), "kept\n");
    EXPECT_EQ(reports.Count("There should be colon in this string. Something's wrong."), 1);
    // The replacement took the file's place on disk.
    EXPECT_EQ(qxtest::ReadFile(mRoot.Host("C/kq-rt/system/errors/Japanese/j.err")), ErrFile(Element(20, "old text\n")));
}

} // namespace
