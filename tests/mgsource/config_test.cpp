// Tests of the preference file access (CfgRead, CfgWrite, CfgRemove) on the
// real preference file "C:\kq-rt.ini" of a temporary target root.
#include "mgsource/settings/config.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <atomic>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "mgsource/debug/dbgtools.h"
#include "mgsource/extcode/cfqcapi.h"
#include "mgsource/extcode/extcode.h"
#include "mgsource/files/pathmgr.h"
#include "mgsource/memory/memory.h"
#include "mgsource/settings/profile.h"
#include "mgsource/settings/rootpassword.h"
#include "mgsource/text/support.h"
#include "mgsource/text/support2.h"
#include "platform/drives.h"
#include "platform/environ.h"
#include "tests/support/report_capture.h"
#include "tests/support/target_root.h"
#include "tests/support/target_root_test.h"
#include "tests/support/test_path.h"

namespace {

// Drives preference reads and writes through CfgRead, CfgWrite, CfgRemove and CfgWriteSetting and
// compares the outcome with the INI file on disk. The fixture sets up memory, then the temporary
// target root, then the settings, and shuts the settings down while the root still stands. Most
// tests write a value, look at the stored text through the profile functions or as raw file bytes,
// and read it back; others plant file text and check how it parses. The last group calls the Cfq
// functions with and without a fake data acquisition library in the root. Those functions keep
// their folder and library between calls, so these tests must release both before they end.
class CfgTest : public qxtest::TargetRootTest {
protected:
    void SetUp() override {
        ASSERT_EQ(kMgErrNone, MemInit());
        TargetRootTest::SetUp();
        ASSERT_EQ(kMgErrNone, CfgInit());
    }
    void TearDown() override {
        CfgFini();
        TargetRootTest::TearDown();
    }
    std::string PrefHost() const { return mRoot.Host("C/kq-rt.ini"); }
    // Gives the file a last-write time of its own, so that the next read
    // takes it from disk as a fresh start of the engine would.
    void ReadAfresh() {
        // Shared by the whole test process, so no two calls set the same time: 4000000, then
        // 4000010 and so on. Whole seconds keep the times distinct even where the file system
        // stores them coarsely.
        static std::atomic<long> sNext{4000000};
        timespec times[2];
        times[0].tv_sec = times[1].tv_sec = sNext.fetch_add(10);
        times[0].tv_nsec = times[1].tv_nsec = 0;
        // A failed ASSERT returns from this helper only; the calling test goes on.
        ASSERT_EQ(0, utimensat(AT_FDCWD, PrefHost().c_str(), times, 0));
    }
    // The body must end its own lines. The text starts directly with the section header, whereas a
    // file rewritten by the INI library starts with a blank line; tests use that difference to
    // tell whether the file was touched.
    void WritePrefs(const std::string& body) { qxtest::WriteFile(PrefHost(), "[qxrt]\n" + body); }
    // The raw value as the file holds it (through the profile function, so
    // without the INI library's outer quotes).
    std::string Stored(const char* key) {
        char buf[512];
        GetPrivateProfileStringA("qxrt", key, "<none>", buf, sizeof buf, "C:\\kq-rt.ini");
        return buf;
    }
};

using qxtest::TextPath;

// A cleared handle serves as a valid empty list because its count starts at zero; the tests insert
// at index 0 or at the current count right away.
ObjListHandle NewObjList() {
    return reinterpret_cast<ObjListHandle>(AZNewHClr(16));
}

// ---- Round trips of every kind ----

struct ScalarCase {
    const char* name;
    int32 kind;
    // Its size also sets the size of the buffer that the value is read back into, so it must match
    // what CfgRead stores for the kind.
    std::vector<uChar> value; // the value's bytes
    const char* stored;       // what the file holds (outer quotes removed)
};

// Copies the object representation in host byte order, so T must be trivially copyable. Naming T
// at the call, as in Bytes<float32>(1.5f), fixes the width to that of the preference kind.
template <typename T> std::vector<uChar> Bytes(T v) {
    std::vector<uChar> b(sizeof v);
    std::memcpy(b.data(), &v, sizeof v);
    return b;
}

// The floats are exactly representable in binary and within six decimals, so the byte comparison
// after a round trip is fair. INT32_MIN is the value whose negation overflows. The font text keeps
// its quotes in Stored because they do not enclose the whole value: it ends in 0.
const ScalarCase kScalarCases[] = {
    {"Color", kCfgColor, Bytes<uInt32>(0x00ABCDEF), "00abcdef"},
    {"ColorTransparent", kCfgColor, Bytes<uInt32>(kCfgColorTransparent), "transparent"},
    {"Rect", kCfgRect, Bytes(Rect{1, -2, 300, 4}), "1,-2,300,4"},
    {"BoolTrue", kCfgBool, Bytes<int32>(1), "True"},
    {"BoolFalse", kCfgBool, Bytes<int32>(0), "False"},
    {"Int32", kCfgInt32, Bytes<int32>(-123456), "-123456"},
    {"Int32Min", kCfgInt32, Bytes<int32>(INT32_MIN), "-2147483648"},
    {"Float", kCfgFloat, Bytes<float32>(1.5f), "1.500000"},
    {"FloatNegative", kCfgFloat, Bytes<float32>(-0.25f), "-0.250000"},
    {"FloatLarge", kCfgFloat, Bytes<float32>(16777216.0f), "16777216.000000"},
    {"Font", kCfgFont, Bytes<int32>(0), "\"\" 0"},
};

class CfgScalarTest : public CfgTest, public ::testing::WithParamInterface<ScalarCase> {};

TEST_P(CfgScalarTest, CfgWriteThenCfgRead) {
    const ScalarCase& c = GetParam();
    ASSERT_EQ(kMgErrNone, CfgWrite(c.kind, "key", c.value.data()));
    EXPECT_EQ(c.stored, Stored("key"));
    // The filler makes bytes that CfgRead fails to set show up in the comparison below.
    std::vector<uChar> back(c.value.size(), 0xEE);
    ASSERT_EQ(kMgErrNone, CfgRead(c.kind, "key", back.data()));
    EXPECT_EQ(c.value, back);
}

// The table's names become part of the test names, so they must be unique and made of letters and
// digits.
INSTANTIATE_TEST_SUITE_P(Cfg, CfgScalarTest, ::testing::ValuesIn(kScalarCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(CfgTest, RoundTripStringKinds) {
    // PStr in a handle: written between double quotes, read into a handle
    // that CfgRead creates.
    UHandle ph = AZNewHandle(6);
    // A PStr is a length byte followed by the characters with no terminator: 5 plus "hello" makes
    // the 6 bytes. The octal escape takes at most three digits, so the h is not swallowed.
    std::memcpy(*ph, "\005hello", 6);
    ASSERT_EQ(kMgErrNone, CfgWrite(kCfgPStr, "pstr", &ph));
    EXPECT_EQ("hello", Stored("pstr"));
    UHandle back = nullptr;
    ASSERT_EQ(kMgErrNone, CfgRead(kCfgPStr, "pstr", &back));
    ASSERT_NE(nullptr, back);
    EXPECT_EQ(6, AZGetHandleSize(back));
    EXPECT_EQ(0, std::memcmp(*back, "\005hello", 6));

    // PStr in a caller buffer.
    uChar buf[256] = "\003a;b";
    // The semicolon separates items in the list kinds; here it has to survive as plain text.
    ASSERT_EQ(kMgErrNone, CfgWrite(kCfgPStrBuf, "pbuf", buf));
    uChar bufBack[256] = {};
    ASSERT_EQ(kMgErrNone, CfgRead(kCfgPStrBuf, "pbuf", bufBack));
    // Four bytes are the length byte 3 and the characters a, ; and b. The rest of the buffer is
    // not compared.
    EXPECT_EQ(0, std::memcmp(buf, bufBack, 4));

    // Long string.
    LStrHandle ls = nullptr;
    ASSERT_EQ(kMgErrNone, LStrFromPtr(&ls, 11, "long string"));
    ASSERT_EQ(kMgErrNone, CfgWrite(kCfgLStr, "lstr", &ls));
    LStrHandle lsBack = nullptr;
    ASSERT_EQ(kMgErrNone, CfgRead(kCfgLStr, "lstr", &lsBack));
    EXPECT_EQ("long string", std::string(reinterpret_cast<char*>((*lsBack)->str), (*lsBack)->cnt));

    // PStr and list handles are released with AZDisposeHandle, long strings with DSDisposeHandle.
    // Keep the pairs matched when adding a kind.
    AZDisposeHandle(ph);
    AZDisposeHandle(back);
    DSDisposeHandle(reinterpret_cast<UHandle>(ls));
    DSDisposeHandle(reinterpret_cast<UHandle>(lsBack));
}

TEST_F(CfgTest, RoundTripListKinds) {
    // String list: count, then the strings.
    const uChar items[] = {3, 0, 0, 0, 3, 'o', 'n', 'e', 0, 3, 't', 'w', 'o'};
    // The 13 bytes are the count 3 as a little-endian int32, then length-prefixed strings: 3
    // "one", 0 for an empty string, 3 "two". In the file the empty one shows as two separators in
    // a row, and it must still count as an item when read back.
    CPStrHandle sl = reinterpret_cast<CPStrHandle>(AZNewHandle(sizeof items));
    std::memcpy(*sl, items, sizeof items);
    ASSERT_EQ(kMgErrNone, CfgWrite(kCfgStrList, "strs", &sl));
    EXPECT_EQ("one;;two", Stored("strs"));
    CPStrHandle slBack = nullptr;
    ASSERT_EQ(kMgErrNone, CfgRead(kCfgStrList, "strs", &slBack));
    ASSERT_EQ(int32(sizeof items), AZGetHandleSize(reinterpret_cast<UHandle>(slBack)));
    EXPECT_EQ(0, std::memcmp(*slBack, items, sizeof items));

    // Integer list.
    ObjListHandle il = NewObjList();
    for (int32 v : {1, -2, 300})
        HObjListInsert(il, reinterpret_cast<void*>(intptr_t(v)), (*il)->count);
    // The numbers sit in the list's pointer slots themselves, cast through intptr_t. They are not
    // addresses, so disposing of the list handle is enough and nothing may be freed per item.
    ASSERT_EQ(kMgErrNone, CfgWrite(kCfgIntList, "ints", &il));
    EXPECT_EQ("1;-2;300", Stored("ints"));
    ObjListHandle ilBack = nullptr;
    ASSERT_EQ(kMgErrNone, CfgRead(kCfgIntList, "ints", &ilBack));
    ASSERT_EQ(3, (*ilBack)->count);
    // Narrowing the slot back to int32 restores the sign, whatever the pointer width.
    EXPECT_EQ(-2, int32(reinterpret_cast<intptr_t>((*ilBack)->objs[1])));
    EXPECT_EQ(300, int32(reinterpret_cast<intptr_t>((*ilBack)->objs[2])));

    AZDisposeHandle(reinterpret_cast<UHandle>(sl));
    AZDisposeHandle(reinterpret_cast<UHandle>(slBack));
    AZDisposeHandle(reinterpret_cast<UHandle>(il));
    AZDisposeHandle(reinterpret_cast<UHandle>(ilBack));
}

TEST_F(CfgTest, RoundTripPathKinds) {
    Path p = TextPath("C:\\data\\log file.txt");
    ASSERT_EQ(kMgErrNone, CfgWrite(kCfgPath, "path", &p));
    EXPECT_EQ("C:\\data\\log file.txt", Stored("path"));
    Path back = nullptr;
    ASSERT_EQ(kMgErrNone, CfgRead(kCfgPath, "path", &back));
    EXPECT_EQ(0, FPathCmp(p, back));

    ObjListHandle pl1 = NewObjList();
    // The inserted path belongs to the list from here on, as no other variable holds it. The loop
    // at the end of the test frees it.
    HObjListInsert(pl1, TextPath("C:\\a"), 0);
    HObjListInsert(pl1, TextPath("D:\\b\\c"), 1);
    ASSERT_EQ(kMgErrNone, CfgWrite(kCfgPathList, "paths", &pl1));
    EXPECT_EQ("C:\\a;D:\\b\\c", Stored("paths"));
    // Reading empties the list first (its paths are freed).
    ObjListHandle plBack = NewObjList();
    HObjListInsert(plBack, TextPath("C:\\old"), 0);
    ASSERT_EQ(kMgErrNone, CfgRead(kCfgPathList, "paths", &plBack));
    ASSERT_EQ(2, (*plBack)->count);
    for (int32 i = 0; i < 2; ++i)
        EXPECT_EQ(0, FPathCmp(static_cast<Path>((*pl1)->objs[i]), static_cast<Path>((*plBack)->objs[i])));

    // An empty list is written as two quotes and reads as missing.
    ObjListHandle empty = NewObjList();
    ASSERT_EQ(kMgErrNone, CfgWrite(kCfgPathList, "none", &empty));
    EXPECT_EQ(kMgErrCfgNotFound, CfgRead(kCfgPathList, "none", &plBack));

    // Paths go first and the list handle after them, since the handle holds the only references.
    // Going by the count is right whether or not the failed read above emptied plBack.
    for (ObjListHandle h : {pl1, plBack}) {
        for (int32 i = 0; i < (*h)->count; ++i) {
            Path q = static_cast<Path>((*h)->objs[i]);
            FDestroyPath(&q);
        }
        AZDisposeHandle(reinterpret_cast<UHandle>(h));
    }
    AZDisposeHandle(reinterpret_cast<UHandle>(empty));
    FDestroyPath(&p);
    FDestroyPath(&back);
}

// ---- Reading texts ----

struct ReadCase {
    const char* name;
    const char* line; // the line in section qxrt
    int32 kind;
    MgErr err;
    int32 value; // for Boolean and int32 reads (unchanged: 77)
};

// On any error the caller's variable keeps its 77. Boolean words match in any case but only as a
// whole, so "trueish" is refused, while "transparent" is matched as a prefix. An empty value
// counts as missing and not as malformed. QuotedTwice needs two layers removed: the double quotes,
// then the single ones, leaving yes.
const ReadCase kReadCases[] = {
    {"BoolOn", "k=ON", kCfgBool, kMgErrNone, 1},
    {"BoolYes", "k=Yes", kCfgBool, kMgErrNone, 1},
    {"BoolTRUE", "k=TRUE", kCfgBool, kMgErrNone, 1},
    {"BoolOff", "k=off", kCfgBool, kMgErrNone, 0},
    {"BoolNo", "k=NO", kCfgBool, kMgErrNone, 0},
    {"BoolOneRefused", "k=1", kCfgBool, kMgErrCfgValue, 77},
    {"BoolTruthy", "k=trueish", kCfgBool, kMgErrCfgValue, 77},
    {"QuotedTwice", "k=\"'yes'\"", kCfgBool, kMgErrNone, 1},
    {"Int", "k=42", kCfgInt32, kMgErrNone, 42},
    {"IntQuoted", "k='-7'", kCfgInt32, kMgErrNone, -7},
    {"IntGarbage", "k=4x2", kCfgInt32, kMgErrCfgValue, 77},
    {"EmptyValue", "k=", kCfgInt32, kMgErrCfgNotFound, 77},
    {"EmptyQuotes", "k=\"\"", kCfgInt32, kMgErrCfgNotFound, 77},
    {"MissingKey", "other=1", kCfgInt32, kMgErrCfgNotFound, 77},
    {"ColorBadHex", "k=zz", kCfgColor, kMgErrCfgValue, 77},
    {"ColorTransparentPrefix", "k=Transparent-ish", kCfgColor, kMgErrNone, int32(kCfgColorTransparent)},
    {"ColorUpperHex", "k=00FF00", kCfgColor, kMgErrNone, 0xFF00},
};

class CfgReadTest : public CfgTest, public ::testing::WithParamInterface<ReadCase> {};

TEST_P(CfgReadTest, CfgRead) {
    const ReadCase& c = GetParam();
    WritePrefs(std::string(c.line) + "\n");
    // The start value must be the 77 that the table uses for "unchanged". Four bytes suffice for
    // the Boolean, int32 and color kinds in the table.
    int32 v = 77;
    EXPECT_EQ(c.err, CfgRead(c.kind, "k", &v));
    EXPECT_EQ(c.value, v);
}

INSTANTIATE_TEST_SUITE_P(Cfg, CfgReadTest, ::testing::ValuesIn(kReadCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(CfgTest, RectNeedsFourNumbersWithOneSeparatorEach) {
    // In "1;2 3x4" the separators are a semicolon, a space and an x: one character of any of these
    // kinds will do. In "1,,2,3,4" the second comma stands where a number must begin, so the value
    // is refused even though four numbers are present.
    WritePrefs("good=1;2 3x4\nshort=1,2,3\ndouble=1,,2,3,4\n");
    Rect r{9, 9, 9, 9};
    ASSERT_EQ(kMgErrNone, CfgRead(kCfgRect, "good", &r));
    EXPECT_EQ(1, r.top);
    EXPECT_EQ(2, r.left);
    EXPECT_EQ(3, r.bottom);
    EXPECT_EQ(4, r.right);
    EXPECT_EQ(kMgErrCfgValue, CfgRead(kCfgRect, "short", &r));
    EXPECT_EQ(kMgErrCfgValue, CfgRead(kCfgRect, "double", &r));
}

TEST_F(CfgTest, StringListWithTrailingSeparatorHasAnEmptyLastItem) {
    WritePrefs("k=\"a;b;\"\n");
    CPStrHandle h = nullptr;
    ASSERT_EQ(kMgErrNone, CfgRead(kCfgStrList, "k", &h));
    // "a;b;" gives three items: 1 'a', 1 'b' and a zero length for the text after the last
    // separator. With the four count bytes that makes 9 bytes.
    const uChar expect[] = {3, 0, 0, 0, 1, 'a', 1, 'b', 0};
    ASSERT_EQ(int32(sizeof expect), AZGetHandleSize(reinterpret_cast<UHandle>(h)));
    EXPECT_EQ(0, std::memcmp(*h, expect, sizeof expect));
    AZDisposeHandle(reinterpret_cast<UHandle>(h));
}

TEST_F(CfgTest, BadIntegerListIsEmptiedAndRefused) {
    WritePrefs("k=1; 2;x\n");
    ObjListHandle h = NewObjList();
    HObjListInsert(h, reinterpret_cast<void*>(intptr_t(5)), 0);
    // Unlike the scalar kinds, a failed list read does change the caller's list: the 5 is dropped
    // and 1 and 2 are stored before x stops the parse. The blank before the 2 is accepted.
    EXPECT_EQ(kMgErrCfgValue, CfgRead(kCfgIntList, "k", &h));
    EXPECT_EQ(2, (*h)->count); // read up to the bad item, the old entry gone
    AZDisposeHandle(reinterpret_cast<UHandle>(h));
}

TEST_F(CfgTest, FontTextsParse) {
    // The accepted form is a quoted name, a size and optional style letters in either case. The
    // other two lines lack the closing quote and the size.
    WritePrefs("ok=\"Courier New\" 12 BiU\nnoclose=\"Courier 12\nnosize=\"Courier\"\n");
    int32 font = 5;
    EXPECT_EQ(kMgErrNone, CfgRead(kCfgFont, "ok", &font));
    EXPECT_EQ(0, font);
    EXPECT_EQ(kMgErrCfgValue, CfgRead(kCfgFont, "noclose", &font));
    EXPECT_EQ(kMgErrCfgValue, CfgRead(kCfgFont, "nosize", &font));
}

TEST_F(CfgTest, LongStringIsCutTo255CharactersWithItsOpeningQuote) {
    const std::string text(400, 'x');
    LStrHandle h = nullptr;
    ASSERT_EQ(kMgErrNone, LStrFromPtr(&h, int32(text.size()), text.data()));
    // The 400 characters are cut without an error, so a caller learns of the loss only by reading
    // the value back.
    ASSERT_EQ(kMgErrNone, CfgWrite(kCfgLStr, "long", &h));
    // The opening quote counts among the 255 characters; the closing one is lost.
    const std::string expect = "\"" + std::string(254, 'x');
    EXPECT_EQ("\n[qxrt]\nlong=" + expect + "\n\n", qxtest::ReadFile(PrefHost()));
    LStrHandle back = nullptr;
    ASSERT_EQ(kMgErrNone, CfgRead(kCfgLStr, "long", &back));
    EXPECT_EQ(expect, std::string(reinterpret_cast<char*>((*back)->str), (*back)->cnt));
    // A fresh reading of the file gives the same.
    ReadAfresh();
    // The handle now holds the earlier result, so this read also checks that an existing string is
    // replaced and not appended to.
    ASSERT_EQ(kMgErrNone, CfgRead(kCfgLStr, "long", &back));
    EXPECT_EQ(expect, std::string(reinterpret_cast<char*>((*back)->str), (*back)->cnt));
    // Too long for a PStr of 255 characters? No: exactly 255 fit.
    uChar buf[256];
    EXPECT_EQ(kMgErrNone, CfgRead(kCfgPStrBuf, "long", buf));
    // 255 is the most a length byte can express, and with that byte the text fills the 256-byte
    // buffer completely.
    EXPECT_EQ(255, buf[0]);
    DSDisposeHandle(reinterpret_cast<UHandle>(h));
    DSDisposeHandle(reinterpret_cast<UHandle>(back));
}

// Each text fills the first 254 bytes of its line exactly (key, "=", the
// writer's opening quote and the text's start), followed by a section
// header or a password entry: a reader that took the rest of a long line
// for a line of its own would find a "Security" section with a password
// of unknown form, which locks every host out.
TEST_F(CfgTest, LongTextsCannotPlantSectionsOrKeys) {
    // For the first text, 8 characters of key, 1 for "=", 1 for the quote and 244 of filler make
    // 254; for the second it is 12 + 1 + 1 + 240. A change to a key's length needs the opposite
    // change in its filler, or the planted text no longer starts right at the boundary.
    const std::string a = std::string(244, 'A') + "[Security]";
    const std::string b = std::string(240, 'B') + "RootPassword=x";
    for (auto [key, text] : {std::pair{"aaaaaaaa", &a}, std::pair{"bbbbbbbbbbbb", &b}}) {
        LStrHandle h = nullptr;
        ASSERT_EQ(kMgErrNone, LStrFromPtr(&h, int32(text->size()), text->data()));
        EXPECT_EQ(kMgErrNone, CfgWrite(kCfgLStr, key, &h));
        DSDisposeHandle(reinterpret_cast<UHandle>(h));
    }
    ReadAfresh();
    char buf[64];
    const char kSections[] = "qxrt\0";
    // The array holds "qxrt" and two nulls, 6 bytes, so the expected length is 4, the letters
    // alone. The comparison below covers both nulls as well, so a second section name would show
    // up in either check.
    EXPECT_EQ(sizeof kSections - 2, GetPrivateProfileStringA(nullptr, nullptr, "", buf, sizeof buf, "C:\\kq-rt.ini"));
    EXPECT_EQ(0, std::memcmp(kSections, buf, sizeof kSections));
    EXPECT_EQ(1, RootPasswordVerify("anything"));
    // Each text reads back whole, cut with its opening quote at 255 characters.
    EXPECT_EQ("\"" + a, Stored("aaaaaaaa"));
    // The quote, 240 filler characters and the 14 of "RootPassword=x" add up to exactly 255, so
    // only the closing quote is lost and the planted text is still part of the value.
    EXPECT_EQ(("\"" + b).substr(0, 255), Stored("bbbbbbbbbbbb"));
}

// ---- Errors and the file ----

TEST_F(CfgTest, UnknownKindIsRefused) {
    int32 v = 0;
    EXPECT_EQ(kMgErrCfgKind, CfgRead(13, "k", &v));
    EXPECT_EQ(kMgErrCfgKind, CfgRead(-1, "k", &v));
    EXPECT_EQ(kMgErrCfgKind, CfgWrite(13, "k", &v));
    // The refused write must fail before it touches the disk, so no file appears.
    EXPECT_FALSE(std::filesystem::exists(PrefHost()));
}

TEST_F(CfgTest, NoFileReadsAsMissingAndTheFirstWriteCreatesIt) {
    int32 v = 3;
    EXPECT_EQ(kMgErrCfgNotFound, CfgRead(kCfgInt32, "k", &v));
    EXPECT_EQ(3, v);
    EXPECT_FALSE(std::filesystem::exists(PrefHost()));
    // Removing from a file that does not exist succeeds and, like the read above, must not create
    // it.
    EXPECT_EQ(kMgErrNone, CfgRemove("k"));
    EXPECT_FALSE(std::filesystem::exists(PrefHost()));
    v = 8;
    ASSERT_EQ(kMgErrNone, CfgWrite(kCfgInt32, "k", &v));
    // The writer puts a blank line before the section header and another after its last entry.
    // Other tests compare against this same layout.
    EXPECT_EQ("\n[qxrt]\nk=8\n\n", qxtest::ReadFile(PrefHost()));
}

TEST_F(CfgTest, SettingEqualToItsDefaultIsRemoved) {
    const int32 dflt = 3363;
    int32 v = 100;
    // The default is passed by address like the value. A value that differs from it is stored; an
    // equal one deletes the key, so a later read reports it as missing and the reader has to
    // supply the default itself.
    ASSERT_EQ(kMgErrNone, CfgWriteSetting(kCfgInt32, "port", &v, &dflt));
    EXPECT_EQ("100", Stored("port"));
    v = 3363;
    ASSERT_EQ(kMgErrNone, CfgWriteSetting(kCfgInt32, "port", &v, &dflt));
    EXPECT_EQ("<none>", Stored("port"));
    // Only the entry goes; the emptied section keeps its header.
    EXPECT_EQ("\n[qxrt]\n\n", qxtest::ReadFile(PrefHost()));
    // Nothing to remove is no error.
    EXPECT_EQ(kMgErrNone, CfgWriteSetting(kCfgInt32, "port", &v, &dflt));
}

TEST_F(CfgTest, StringWithALineEndIsNotWritten) {
    WritePrefs("a=1\n");
    uChar buf[256] = "\0";
    const char text[] = "x\n[Security]\nRootPassword=";
    // The length byte leaves out the literal's terminator: 1 + 1 + 10 + 1 + 13 gives 26
    // characters, line ends included.
    buf[0] = uChar(sizeof text - 1);
    std::memcpy(buf + 1, text, sizeof text - 1);
    EXPECT_EQ(kMgErrIO, CfgWrite(kCfgPStrBuf, "a", buf));
    // The bytes are exactly those planted, without the leading blank line that a rewrite adds, so
    // the old value of the key survives and the file was not rewritten.
    EXPECT_EQ("[qxrt]\na=1\n", qxtest::ReadFile(PrefHost()));
}

TEST_F(CfgTest, RemoveDeletesOnlyThatKey) {
    WritePrefs("a=1\nb=2\n");
    EXPECT_EQ(kMgErrNone, CfgRemove("a"));
    // The key is already gone, and removing it again is no error.
    EXPECT_EQ(kMgErrNone, CfgRemove("a"));
    EXPECT_EQ("\n[qxrt]\nb=2\n\n", qxtest::ReadFile(PrefHost()));
}

TEST_F(CfgTest, WriteToAReadOnlyFileIsAccessDenied) {
    WritePrefs("a=1\n");
    ASSERT_EQ(0, chmod(PrefHost().c_str(), 0444));
    int32 v = 2;
    // A file that cannot be opened for writing gives kMgErrNoPerm for both writing and removing,
    // distinct from the kMgErrIO of a refused text.
    EXPECT_EQ(kMgErrNoPerm, CfgWrite(kCfgInt32, "a", &v));
    EXPECT_EQ(kMgErrNoPerm, CfgRemove("a"));
    chmod(PrefHost().c_str(), 0644);
}

TEST_F(CfgTest, OtherSpellingsOfTheFileSeeTheSameSettings) {
    int32 v = 1;
    ASSERT_EQ(kMgErrNone, CfgWrite(kCfgBool, "debugging", &v));
    char buf[16];
    // Section, key and file name are matched without regard to case, and a forward slash works as
    // well as a backslash. The result 4 is the length of "True".
    EXPECT_EQ(4u, GetPrivateProfileStringA("QXRT", "DEBUGGING", "", buf, sizeof buf, "C:/KQ-RT.INI"));
    EXPECT_STREQ("True", buf);
    // After C++ unescaping the name holds two backslashes in a row, which must still lead to the
    // same file. The value written this way has to reach the CfgRead below.
    ASSERT_NE(0, WritePrivateProfileStringA("qxrt", "debugging", "off", "c:\\\\KQ-rt.ini"));
    EXPECT_EQ(kMgErrNone, CfgRead(kCfgBool, "debugging", &v));
    EXPECT_EQ(0, v);
}

TEST_F(CfgTest, OutsideWriteIsSeenByTheNextRead) {
    WritePrefs("n=1\n");
    int32 v = 0;
    ASSERT_EQ(kMgErrNone, CfgRead(kCfgInt32, "n", &v));
    EXPECT_EQ(1, v);
    WritePrefs("n=2\n");
    // Both bodies have the same length and may be written within one tick of the file clock, so
    // neither size nor time would be sure to differ. Setting a clearly different time makes the
    // change detectable.
    timespec times[2] = {{2000000, 0}, {2000000, 0}};
    ASSERT_EQ(0, utimensat(AT_FDCWD, PrefHost().c_str(), times, 0));
    ASSERT_EQ(kMgErrNone, CfgRead(kCfgInt32, "n", &v));
    EXPECT_EQ(2, v);
}

TEST_F(CfgTest, ConcurrentReadersEachGetTheirOwnValue) {
    std::string body;
    constexpr int kThreads = 4;
    // Every key gets 200 copies of a letter of its own, so text leaking from one reader into
    // another is visible at once.
    for (int t = 0; t < kThreads; ++t)
        body += "s" + std::to_string(t) + "=\"" + std::string(200, char('a' + t)) + "\"\n";
    WritePrefs(body);
    std::atomic<int> wrong{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        // The index is captured by value because the loop changes it while the threads run. The
        // counter is shared by reference and therefore atomic.
        threads.emplace_back([&, t] {
            const std::string key = "s" + std::to_string(t);
            for (int i = 0; i < 200; ++i) {
                uChar buf[256];
                // The buffer is looked at only after a successful read; the short circuit keeps an
                // unset length byte from being used.
                if (CfgRead(kCfgPStrBuf, key.c_str(), buf) != kMgErrNone ||
                    std::string(reinterpret_cast<char*>(buf + 1), buf[0]) != std::string(200, char('a' + t)))
                    ++wrong;
            }
        });
    }
    // The threads use locals of this test by reference, so they must be joined before the count is
    // read and before the test returns.
    for (auto& th : threads)
        th.join();
    EXPECT_EQ(0, wrong.load());
}

TEST_F(CfgTest, PreferenceFileSectionAndStartReport) {
    Path p = nullptr;
    ASSERT_EQ(kMgErrNone, CfgGetPrefFilePath(&p));
    Path expect = TextPath("C:\\kq-rt.ini");
    EXPECT_EQ(0, FPathCmp(p, expect));
    LStrHandle s = nullptr;
    ASSERT_EQ(kMgErrNone, CfgGetPrefSection(&s));
    EXPECT_EQ("qxrt", std::string(reinterpret_cast<char*>((*s)->str), (*s)->cnt));
    EXPECT_EQ(kMgErrArg, CfgGetPrefFilePath(nullptr));
    EXPECT_EQ(kMgErrArg, CfgGetPrefSection(nullptr));

    qxtest::ReportCapture reports;
    // The fixture's own CfgInit ran before the capture existed, so it is called again to have its
    // report recorded.
    CfgInit();
    EXPECT_EQ(1, reports.Count("Preference file = C:\\kq-rt.ini", kDbgPrintf));
    FDestroyPath(&p);
    FDestroyPath(&expect);
    DSDisposeHandle(reinterpret_cast<UHandle>(s));
}

TEST_F(CfgTest, DataAcquisitionQueriesAnswerNoLibrary) {
    Path folder = TextPath("C:\\daq");
    CfqSetConfigPath(folder);
    CfqSetConfigPath(folder); // later calls do nothing
    // No library file was placed in this root, and the queries pass the code 1 on to their
    // callers.
    EXPECT_EQ(1, CfqLoadDaqLib());
    EXPECT_EQ(1, CfqGetCurrentRemoteConfiguration(nullptr, nullptr, nullptr));
    EXPECT_EQ(1, CfqGetCurrentConfiguration(nullptr));
    EXPECT_EQ(1, CfqIsCurrentConfigCurrent());
    EXPECT_EQ(1, CfqGetU32Attrib(nullptr, nullptr, nullptr));
    EXPECT_EQ(1, CfqGetCStringAttrib(nullptr, nullptr, nullptr, nullptr));
    EXPECT_EQ(1, CfqGetAllVirtualChannels(nullptr, nullptr, nullptr, nullptr, nullptr));
    // The folder is remembered outside the fixture, and a later CfqSetConfigPath does nothing
    // while one is set. Dropping it here lets the next test choose its own; a second call is
    // allowed.
    CfqDisposeConfigPath();
    CfqDisposeConfigPath();
    FDestroyPath(&folder);
}

// The fake library's record of the last entry point called.
int LastDaqCall(void** args) {
    // Call this after a Cfq query and before CfqUnloadDaqLib: it asks for the library by bare name
    // and relies on getting the module that the query already loaded, since the record lives
    // there.
    pl::HMODULE lib = nullptr;
    EXPECT_EQ(kMgErrNone, LoadExternalLib("qxdaq.dll", &lib, nullptr));
    void* proc = nullptr;
    EXPECT_EQ(kMgErrNone, LoadExternalFunc("QxdaqFake_LastCall", lib, &proc));
    // EXPECT is used above because ASSERT cannot return from a function with a result, so a
    // missing entry point has to be caught here; -1 matches no call number the tests expect.
    const int call = proc ? reinterpret_cast<int (*)(void**)>(proc)(args) : -1;
    UnloadExternalLib(lib);
    return call;
}

// Gives recognizable pointer values, for example 0x1003 for Arg(3), so that a swapped or dropped
// argument shows in the comparison. They point at nothing and must not be dereferenced.
void* Arg(int n) {
    return reinterpret_cast<void*>(uintptr_t(0x1000 + n));
}

TEST_F(CfgTest, DataAcquisitionQueriesReachTheLibraryInTheConfigFolder) {
    std::filesystem::create_directories(mRoot.Host("C/daq"));
    std::filesystem::copy_file(QX_FAKE_QXDAQ, mRoot.Host("C/daq/qxdaq.dll"));
    Path folder = TextPath("C:\\daq");
    CfqSetConfigPath(folder);
    // The caller's path can go at once; the load below still has to find the folder.
    FDestroyPath(&folder);
    void* args[5] = {};
    EXPECT_EQ(0, CfqLoadDaqLib());
    // The fake answers 100 plus the number of its entry point, so 101 goes with call 1 and 105
    // with call 5. The wrappers return that answer unchanged, while 0, 1 and 2 from CfqLoadDaqLib
    // mean loaded, not found and refused.
    EXPECT_EQ(101, CfqGetCurrentRemoteConfiguration(Arg(1), Arg(2), Arg(3)));
    EXPECT_EQ(1, LastDaqCall(args));
    EXPECT_EQ(args[2], Arg(3));
    EXPECT_EQ(102, CfqGetCurrentConfiguration(Arg(1)));
    EXPECT_EQ(103, CfqIsCurrentConfigCurrent());
    EXPECT_EQ(104, CfqGetU32Attrib(Arg(1), Arg(2), Arg(3)));
    EXPECT_EQ(105, CfqGetCStringAttrib(Arg(1), Arg(2), Arg(3), Arg(4)));
    EXPECT_EQ(5, LastDaqCall(args));
    EXPECT_EQ(args[3], Arg(4));
    // The five-argument channel list when the library has it.
    EXPECT_EQ(106, CfqGetAllVirtualChannels(Arg(1), Arg(2), Arg(3), Arg(4), Arg(5)));
    EXPECT_EQ(6, LastDaqCall(args));
    EXPECT_EQ(args[4], Arg(5));
    // The library is released before the folder is forgotten, so the next test starts unbound and
    // without a folder.
    CfqUnloadDaqLib();
    CfqDisposeConfigPath();
}

TEST_F(CfgTest, DataAcquisitionOlderChannelListByBareName) {
    // No folder: the bare name, found in the system folder.
    std::filesystem::create_directories(mRoot.Host("C/kq-rt/system"));
    std::filesystem::copy_file(QX_FAKE_QXDAQ_OLD, mRoot.Host("C/kq-rt/system/qxdaq.dll"));
    void* args[5] = {};
    // No explicit load comes first: the query binds the library itself. This library lacks the
    // five-argument entry, so its older one is called, answering 107.
    EXPECT_EQ(107, CfqGetAllVirtualChannels(Arg(1), Arg(2), Arg(3), Arg(4), Arg(5)));
    EXPECT_EQ(7, LastDaqCall(args));
    // The first, second, fourth and fifth arguments.
    EXPECT_EQ(args[0], Arg(1));
    EXPECT_EQ(args[1], Arg(2));
    // The third argument has no place in the older call, so the fourth and fifth each move up by
    // one.
    EXPECT_EQ(args[2], Arg(4));
    EXPECT_EQ(args[3], Arg(5));
    CfqUnloadDaqLib();
}

TEST_F(CfgTest, DataAcquisitionLibraryWithoutRequiredEntryIsRefused) {
    std::filesystem::create_directories(mRoot.Host("C/kq-rt/system"));
    std::filesystem::copy_file(QX_FAKE_QXDAQ_BAD, mRoot.Host("C/kq-rt/system/qxdaq.dll"));
    // The code 2 means that a library was found but lacks an entry point that is required, as
    // opposed to 1 for no library at all.
    EXPECT_EQ(2, CfqLoadDaqLib());
    EXPECT_EQ(2, CfqIsCurrentConfigCurrent()); // tried again, refused again
    // Once a complete library is in place the next query binds it.
    std::filesystem::copy_file(QX_FAKE_QXDAQ, mRoot.Host("C/kq-rt/system/qxdaq.dll"),
                               std::filesystem::copy_options::overwrite_existing);
    EXPECT_EQ(103, CfqIsCurrentConfigCurrent());
    CfqUnloadDaqLib();
}

} // namespace
