// Byte-stream reads and writes through file refnums on a temporary target
// root: lines across the 1024-byte chunks, byte counts, arrays cut to what
// the file held, and writes with their option bits.

#include "qxsource/dio/filestream.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "qxsource/dio/datalog.h"
#include "qxsource/typeddata/dataops.h"
#include "tests/qxsource/base/special_dirs_root.h"
#include "tests/support/target_root.h"

namespace {

using namespace qxtest;

// A missing handle or an empty master pointer reads as "<null>", so an expected "" also proves
// that the call made a string.
std::string Text(LStrHandle h) {
    return h && *h ? std::string(reinterpret_cast<const char*>((*h)->str), size_t((*h)->cnt)) : "<null>";
}

// Each test shares one open refnum and one string handle, both released in TearDown. The refnum is
// closed before FileIOUninit, and the target root goes last because the open file lives in it.
class ByteStreams : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_NO_FATAL_FAILURE(StartSpecialDirs(mRoot, nullptr));
        ASSERT_EQ(FileIOInit(), kMgErrNone);
    }
    void TearDown() override {
        if (mRef) {
            EXPECT_EQ(FCloseRefNum(int32(mRef)), kMgErrNone);
        }
        if (mStr) DSDisposeHandle(reinterpret_cast<UHandle>(mStr));
        EXPECT_EQ(FileIOUninit(), kMgErrNone);
        DisposeSpecialDirs();
    }
    // Opens C:\s.bin holding contents, positioned at its start.
    File Open(const std::string& contents) {
        // The earlier refnum is closed before its host file is rewritten, and mRef is zeroed so
        // that a failed open leaves TearDown nothing stale to close. A File from an earlier call
        // must not be used after this.
        if (mRef) FCloseRefNum(int32(mRef));
        mRef = 0;
        WriteFile(mRoot.Host("C/s.bin"), contents);
        TestPath p("C:\\s.bin");
        EXPECT_EQ(FOpenRefNumByMode(p, 0, 0, &mRef), kMgErrNone);
        File f = nullptr;
        FRefNumToFD(mRef, &f);
        return f;
    }
    int32 Pos(File f) {
        // The start value -1 keeps a tell that wrote nothing from passing as position 0.
        int32 pos = -1;
        FMTell(f, &pos);
        return pos;
    }
    TempTargetRoot mRoot;
    FileRefNum mRef = 0;
    LStrHandle mStr = nullptr;
};

TEST_F(ByteStreams, ReadLineKeepsItsEndAcrossChunks) {
    // With 1023 x's, a CR falls at index 1023, the last byte of the first chunk, and its LF at
    // index 1024 opens the next one. Joining them gives a line of 1025 bytes. With 1024 x's, the
    // first chunk holds no line end at all.
    const std::string x1023(1023, 'x'), x1024(1024, 'x');
    // A count of 0 sets no bound. A count of 4 stops "abcdef\n" after "abcd" without an error,
    // although no line end was met. A file that ends before a line end gives its text together
    // with kMgErrEOF.
    struct Case {
        const char* name;
        std::string file;
        int32 count;
        MgErr err;
        std::string line;
        int32 pos;
    } cases[] = {
        {"CR LF", "ab\r\nrest", 0, kMgErrNone, "ab\r\n", 4},
        {"LF", "ab\ncd", 0, kMgErrNone, "ab\n", 3},
        {"CR then text", "ab\rcd", 0, kMgErrNone, "ab\r", 3},
        {"CR LF across the chunk end", x1023 + "\r\ntail", 0, kMgErrNone, x1023 + "\r\n", 1025},
        {"CR ending the chunk, then text", x1023 + "\ryz", 0, kMgErrNone, x1023 + "\r", 1024},
        {"LF just after a full chunk", x1024 + "\nz", 0, kMgErrNone, x1024 + "\n", 1025},
        {"no line end", "abc", 0, kMgErrEOF, "abc", 3},
        {"count bounds the line", "abcdef\n", 4, kMgErrNone, "abcd", 4},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        File f = Open(c.file);
        // The same handle serves every case, so a short line must fully replace a long one: "abc"
        // follows a line of 1025 bytes.
        EXPECT_EQ(ReadLine(f, c.count, &mStr), c.err);
        EXPECT_EQ(Text(mStr), c.line);
        // The position must be just behind the line, whatever was read ahead. In "ab\rcd" the byte
        // after the CR decides whether an LF belongs to the line, yet the position stays at 3.
        EXPECT_EQ(Pos(f), c.pos);
    }
}

TEST_F(ByteStreams, ReadBytesCounts) {
    File f = Open("0123456789");
    // The handle is still null here, and the next check wants "" instead of "<null>": reading zero
    // bytes makes an empty string.
    EXPECT_EQ(ReadBytes(f, 0, &mStr), kMgErrNone);
    EXPECT_EQ(Text(mStr), "");
    EXPECT_EQ(ReadBytes(f, 4, &mStr), kMgErrNone);
    EXPECT_EQ(Text(mStr), "0123");
    // Without a string the two bytes are skipped. Bytes 4 and 5 are gone, so the next read starts
    // at 6, and its request for 10 gives the four left, "6789", with kMgErrEOF.
    EXPECT_EQ(ReadBytes(f, 2, nullptr), kMgErrNone);
    EXPECT_EQ(ReadBytes(f, 10, &mStr), kMgErrEOF);
    EXPECT_EQ(Text(mStr), "6789");
    f = Open("abc");
    // A count of -1 takes all that is left and still reports the end of the file, while -2 below
    // is refused as an argument.
    EXPECT_EQ(ReadBytes(f, -1, &mStr), kMgErrEOF);
    EXPECT_EQ(Text(mStr), "abc");
    // The file is already at its end. The largest count must answer kMgErrEOF, not fail over
    // memory for 2 GB.
    EXPECT_EQ(ReadBytes(f, 0x7FFFFFFF, &mStr), kMgErrEOF);
    EXPECT_EQ(ReadBytes(f, -2, &mStr), kMgErrArg);
}

TEST_F(ByteStreams, ArraysAreCutToTheElementsRead) {
    // A 2-D array of I32 in memory: native size, code, flags, dims, element.
    const uChar arr2[] = {20, 0, 0x40, 0, 2, 0, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 4, 0, 0x03, 0};
    UHandle table = AZNewHandle(sizeof arr2);
    std::memcpy(*table, arr2, sizeof arr2);
    // The request is always 3 by 4. Less than one row shortens the row, so 3 elements give 1 by 3.
    // From one row on, whole rows are kept and the unfinished one is filled with zeros: 6 elements
    // give 2 by 4 with two zeros at the end. Of 13 elements, 12 are read.
    struct Case {
        int32 elements;
        MgErr err;
        int32 rows, cols;
        std::vector<int32> values;
    } cases[] = {
        {3, kMgErrEOF, 1, 3, {1, 2, 3}},
        {6, kMgErrEOF, 2, 4, {1, 2, 3, 4, 5, 6, 0, 0}},
        {13, kMgErrNone, 3, 4, {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.elements);
        std::string bytes;
        // Each element is written as four bytes, high byte first, and compared in native order
        // below, so the read has to swap them.
        for (int32 i = 1; i <= c.elements; ++i)
            bytes += std::string{0, 0, 0, char(i)};
        Open(bytes);
        // The block is built after Open because Open replaces mRef.
        FileReadBlockParams b{mRef, nullptr, 0, 0, 0, nullptr, 0, 0};
        int32 dims[2] = {3, 4};
        UHandle arr = nullptr;
        int32 pos = -1;
        EXPECT_EQ(RTFileReadBlock(&b, dims, 0, &pos, &arr, &table, 0, 0), c.err);
        ASSERT_NE(arr, nullptr);
        int32 d[2];
        // In memory the array is its two dimensions, 8 bytes, followed directly by the elements.
        std::memcpy(d, *arr, 8);
        EXPECT_EQ(d[0], c.rows);
        EXPECT_EQ(d[1], c.cols);
        std::vector<int32> got(size_t(d[0] * d[1]));
        std::memcpy(got.data(), *arr + 8, got.size() * 4);
        EXPECT_EQ(got, c.values);
        // The position counts the bytes consumed: 12 for three elements, and 48 for thirteen,
        // since the last one is not touched.
        EXPECT_EQ(pos, 4 * (c.elements < 12 ? c.elements : 12));
        DSDisposeHandle(arr);
    }
    AZDisposeHandle(table);
}

// Elements that hold handles have no fixed size: they are read one by one,
// and the array is cut to what the file held as a flat one is.
TEST_F(ByteStreams, ArraysOfStringsAreReadOneByOneAndCut) {
    // Two descriptors share the table: a 1-D array of strings at byte 0, 18 bytes long, and a 2-D
    // one at byte 18. The typeAt of a case is that byte offset.
    const uChar types[] = {18,   0,    0x40, 0,    1,  0, 0xFF, 0xFF, 0xFF, 0xFF, 8,    0,    0x30, 0,
                           0xFF, 0xFF, 0xFF, 0xFF, 22, 0, 0x40, 0,    2,    0,    0xFF, 0xFF, 0xFF, 0xFF,
                           0xFF, 0xFF, 0xFF, 0xFF, 8,  0, 0x30, 0,    0xFF, 0xFF, 0xFF, 0xFF};
    UHandle table = AZNewHandle(sizeof types);
    std::memcpy(*table, types, sizeof types);
    // Each string is a four-byte big-endian length and its characters, so the three end at bytes
    // 5, 11 and 18, which are the positions the cases expect.
    const std::string file{0, 0, 0, 1, 'a', 0, 0, 0, 2, 'b', 'b', 0, 0, 0, 3, 'c', 'c', 'c'};
    // Three strings in a 2 by 2 request keep both rows and leave the last element empty. In a 3 by
    // 4 request they don't fill one row, so the result shrinks to 1 by 3.
    struct Case {
        int32 typeAt;
        std::vector<int32> dims; // -1: all
        MgErr err;
        std::vector<int32> outDims;
        std::vector<std::string> values;
        int32 pos;
    } cases[] = {
        {0, {5}, kMgErrEOF, {3}, {"a", "bb", "ccc"}, 18},
        {0, {2}, kMgErrNone, {2}, {"a", "bb"}, 11},
        {0, {0}, kMgErrNone, {0}, {}, 0},
        {0, {-1}, kMgErrNone, {3}, {"a", "bb", "ccc"}, 18},
        {18, {2, 2}, kMgErrEOF, {2, 2}, {"a", "bb", "ccc", ""}, 18},
        {18, {3, 4}, kMgErrEOF, {1, 3}, {"a", "bb", "ccc"}, 18},
        {18, {1, 3}, kMgErrNone, {1, 3}, {"a", "bb", "ccc"}, 18},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.typeAt << " " << c.dims[0]);
        File f = Open(file);
        UHandle arr = nullptr;
        std::vector<int32> dims = c.dims;
        // A dimension of -1 goes through RTFileReadBinary. Running into the end of the file is
        // then the expected finish and gives no error, unlike asking for 5 strings and finding 3.
        if (c.dims[0] < 0) {
            EXPECT_EQ(RTFileReadBinary(reinterpret_cast<void*>(uintptr_t(mRef)), 0, nullptr, dims.data(), &arr, &table,
                                       c.typeAt, 1, 0),
                      c.err);
        } else {
            FileReadBlockParams b{mRef, nullptr, 0, 0, 0, nullptr, 0, 0};
            EXPECT_EQ(RTFileReadBlock(&b, dims.data(), 0, nullptr, &arr, &table, c.typeAt, 0), c.err);
        }
        int32 pos = -1;
        EXPECT_EQ(FMTell(f, &pos), kMgErrNone);
        EXPECT_EQ(pos, c.pos);
        if (!arr) { // an empty array may be no handle at all
            EXPECT_TRUE(c.values.empty());
            continue;
        }
        const size_t nd = c.outDims.size();
        std::vector<int32> got(nd);
        std::memcpy(got.data(), *arr, 4 * nd);
        EXPECT_EQ(got, c.outDims);
        std::vector<std::string> values;
        for (size_t i = 0; i < c.values.size(); ++i) {
            LStrHandle h = nullptr;
            // The elements are four-byte handles. One that was never filled may be null and counts
            // as an empty string, like the fourth of the 2 by 2 case.
            std::memcpy(&h, *arr + 4 * nd + 4 * i, 4);
            values.push_back(h ? Text(h) : "");
        }
        EXPECT_EQ(values, c.values);
        // The strings are handles of their own, so the array is released through its type
        // descriptor; disposing of the outer handle alone would leave them behind.
        DeflateDataHelp(TDAt(*table + c.typeAt), &arr, reinterpret_cast<uChar*>(&arr) + 4, 1);
    }
    AZDisposeHandle(table);
}

// The oldest flattened form packs Boolean arrays 16 to a big-endian 16-bit
// word, each row starting a new word.
TEST_F(ByteStreams, OldPackedBooleanArraysAreUnpackedAndCut) {
    // The 1-D descriptor takes 14 bytes and two bytes of padding follow, so the 2-D one starts at
    // byte 16.
    const uChar types[] = {14, 0,    0x40, 0, 1, 0,    0xFF, 0xFF, 0xFF, 0xFF, 4,    0,    0x21, 0, 0, 0,    18,
                           0,  0x40, 0,    2, 0, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 4, 0, 0x21, 0};
    UHandle table = AZNewHandle(sizeof types);
    std::memcpy(*table, types, sizeof types);
    // A row of 20: 1 0 1 0 0 ... 0 | 1 0 0 0.
    const std::string row{char(0xA0), 0, char(0x80), 0};
    // Bits count from the top of each word: 0xA0 is 1010 0000 and sets elements 0 and 2, and 0x80
    // in the second word sets element 16. Twenty elements take two words, so a row is 4 bytes and
    // its last 12 bits are filling.
    std::vector<uInt8> one(20, 0);
    one[0] = one[2] = one[16] = 1;
    // Asking for 40 elements needs three words but the file has two. The array is cut to the 32
    // bits that were there, filling included.
    struct Case {
        int32 typeAt;
        std::vector<int32> dims;
        int32 rows; // rows in the file
        MgErr err;
        std::vector<int32> outDims;
        int32 pos;
    } cases[] = {
        {0, {20}, 1, kMgErrNone, {20}, 4},        {0, {40}, 1, kMgErrEOF, {32}, 4},
        {16, {2, 20}, 2, kMgErrNone, {2, 20}, 8}, {16, {3, 20}, 2, kMgErrEOF, {2, 20}, 8},
        {16, {1, 20}, 2, kMgErrNone, {1, 20}, 4},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.typeAt << " " << c.dims[0]);
        std::string file;
        for (int32 r = 0; r < c.rows; ++r)
            file += row;
        File f = Open(file);
        UHandle arr = nullptr;
        std::vector<int32> dims = c.dims;
        FileReadBlockParams b{mRef, nullptr, 0, 0, 0, nullptr, 0, 0};
        // Bit 22 of the last argument selects the packed form. Each bit comes back as a whole
        // byte, which is why n elements are compared as n bytes.
        EXPECT_EQ(RTFileReadBlock(&b, dims.data(), 0, nullptr, &arr, &table, c.typeAt, 1u << 22), c.err);
        EXPECT_EQ(Pos(f), c.pos);
        ASSERT_NE(arr, nullptr);
        const size_t nd = c.outDims.size();
        std::vector<int32> got(nd);
        std::memcpy(got.data(), *arr, 4 * nd);
        EXPECT_EQ(got, c.outDims);
        int32 n = 1;
        for (int32 x : got)
            n *= x;
        std::vector<uInt8> values(size_t(n > 0 ? n : 0));
        if (n > 0) std::memcpy(values.data(), *arr + 4 * nd, size_t(n));
        std::vector<uInt8> expected;
        for (int32 r = 0; r < (nd == 2 ? got[0] : 1); ++r) {
            if (r < c.rows) {
                expected.insert(expected.end(), one.begin(), one.end());
            } else {
                expected.insert(expected.end(), 20, 0);
            }
        }
        // For the 40-element request this extends the 20 known values to 32 with zeros, matching
        // the filling bits of the second word.
        expected.resize(size_t(n), 0);
        EXPECT_EQ(values, expected);
        DSDisposeHandle(arr);
    }
    AZDisposeHandle(table);
}

TEST_F(ByteStreams, ReadBinaryByPathOrRefnumInEitherOrder) {
    // I32, then a 1-D array of I32.
    const uChar types[] = {4, 0, 0x03, 0, 14, 0, 0x40, 0, 1, 0, 0xFF, 0xFF, 0xFF, 0xFF, 4, 0, 0x03, 0};
    // The I32 descriptor is at byte 0 and the array descriptor at byte 4; the calls below pick one
    // by that offset.
    UHandle table = AZNewHandle(sizeof types);
    std::memcpy(*table, types, sizeof types);
    File f = Open(std::string{1, 0, 0, 0, 2, 0, 0, 0, 3, 0, 0, 0});
    TestPath path("C:\\s.bin");
    int32 v = 0;
    FileRefNum r = 0;
    // Opened by path, the file hands its new refnum back in r. The 1 before the last argument
    // reads big-endian, so the bytes 1 0 0 0 become 0x01000000.
    EXPECT_EQ(RTFileReadBinary(path.p, 1, &r, nullptr, &v, &table, 0, 1, 0), kMgErrNone);
    EXPECT_EQ(v, 0x01000000);
    ASSERT_NE(r, 0u);
    // The same refnum goes on at byte 4, and with 0 in that place the bytes 2 0 0 0 are taken in
    // native order as 2.
    EXPECT_EQ(RTFileReadBinary(reinterpret_cast<void*>(uintptr_t(r)), 0, nullptr, nullptr, &v, &table, 0, 0, 0),
              kMgErrNone);
    EXPECT_EQ(v, 2);
    // The refnum made by the path call belongs to the caller, and TearDown only knows mRef.
    EXPECT_EQ(FCloseRefNum(int32(r)), kMgErrNone);
    // All that is left, as an array in native order.
    EXPECT_EQ(FMSeek(f, 4, kFMFromStart), kMgErrNone);
    UHandle arr = nullptr;
    int32 all = -1;
    EXPECT_EQ(RTFileReadBinary(reinterpret_cast<void*>(uintptr_t(mRef)), 0, nullptr, &all, &arr, &table, 4, 0, 0),
              kMgErrNone);
    ASSERT_NE(arr, nullptr);
    // The first number is the element count. From byte 4 to the end are 8 bytes, hence two
    // elements, 2 and 3.
    int32 got[3] = {};
    std::memcpy(got, *arr, 12);
    EXPECT_EQ(got[0], 2);
    EXPECT_EQ(got[1], 2);
    EXPECT_EQ(got[2], 3);
    DSDisposeHandle(arr);
    // Past the end: 4.
    EXPECT_EQ(RTFileReadBinary(reinterpret_cast<void*>(uintptr_t(mRef)), 0, nullptr, nullptr, &v, &table, 0, 0, 0),
              kMgErrEOF);
    AZDisposeHandle(table);
}

TEST_F(ByteStreams, WritesStringsAndArraysWithTheirOptionBits) {
    Open("");
    // The string descriptor is at byte 0 and the array of I32 at byte 8.
    const uChar types[] = {8, 0, 0x30, 0,    0xFF, 0xFF, 0xFF, 0xFF, 14, 0,    0x40,
                           0, 1, 0,    0xFF, 0xFF, 0xFF, 0xFF, 4,    0,  0x03, 0};
    UHandle table = AZNewHandle(sizeof types);
    std::memcpy(*table, types, sizeof types);
    // Six bytes are the four-byte count and two characters. TearDown disposes of the handle.
    mStr = reinterpret_cast<LStrHandle>(DSNewHandle(6));
    (*mStr)->cnt = 2;
    std::memcpy((*mStr)->str, "hi", 2);
    int32 pos = -1;
    // Without option bits only the characters are written, so the position is 2. Option 4 in the
    // next call puts the length in front and adds 6 bytes.
    EXPECT_EQ(RTFileWrite(mRef, nullptr, 0, 0, 0, &table, 0, &mStr, &pos, 0), kMgErrNone);
    EXPECT_EQ(pos, 2);
    EXPECT_EQ(RTFileWrite(mRef, nullptr, 0, 2, 0, &table, 0, &mStr, &pos, 4), kMgErrNone);
    UHandle arr = DSNewHandle(12);
    const int32 arrBytes[3] = {2, 0x01020304, 0x05060708};
    std::memcpy(*arr, arrBytes, 12);
    // The array follows the same rule: 8 bytes of elements alone, then 12 with the count. Elements
    // are written high byte first, so 0x01020304 becomes 1 2 3 4.
    EXPECT_EQ(RTFileWrite(mRef, nullptr, 0, 2, 0, &table, 8, &arr, &pos, 0), kMgErrNone);
    EXPECT_EQ(RTFileWrite(mRef, nullptr, 0, 2, 0, &table, 8, &arr, &pos, 4), kMgErrNone);
    EXPECT_EQ(pos, 2 + 6 + 8 + 12);
    // A 3 in the fourth argument is refused. The comparison of the whole file at the end also
    // shows that nothing was written.
    EXPECT_EQ(RTFileWrite(mRef, nullptr, 0, 3, 0, &table, 0, &mStr, &pos, 0), kMgErrArg);
    // No value to write: refused, the file unchanged.
    for (int32 at : {0, 8})
        EXPECT_EQ(RTFileWrite(mRef, nullptr, 0, 2, 0, &table, at, nullptr, &pos, 0), kMgErrArg);
    // Line ends in the target's form, counted after the conversion.
    DSSetHandleSize(reinterpret_cast<UHandle>(mStr), 8);
    (*mStr)->cnt = 3;
    std::memcpy((*mStr)->str, "a\nb", 3);
    // Option 2 turns "a\nb" into "a\r\nb", and option 4 must then write the length 4, not 3.
    EXPECT_EQ(RTFileWrite(mRef, nullptr, 0, 2, 0, &table, 0, &mStr, &pos, 2 | 4), kMgErrNone);
    const std::string want = std::string("hi") + std::string{0, 0, 0, 2} + "hi" + std::string{1, 2, 3, 4, 5, 6, 7, 8} +
                             std::string{0, 0, 0, 2, 1, 2, 3, 4, 5, 6, 7, 8} + std::string{0, 0, 0, 4} + "a\r\nb";
    // The refnum is still open here, so the writes must already have reached the host file.
    EXPECT_EQ(ReadFile(mRoot.Host("C/s.bin")), want);
    DSDisposeHandle(arr);
    AZDisposeHandle(table);
}

} // namespace
