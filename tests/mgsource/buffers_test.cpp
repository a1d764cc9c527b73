// Input and output buffers and string outputs over memory, handles, long
// strings and real files in a temporary target root.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "mgsource/debug/dbgtools.h"
#include "mgsource/debug/qxexcept.h"
#include "mgsource/files/InputBuf.h"
#include "mgsource/files/OutputBuf.h"
#include "mgsource/files/pathmgr.h"
#include "mgsource/memory/memory.h"
#include "mgsource/text/StringOutput.h"
#include "platform/drives.h"
#include "platform/environ.h"
#include "tests/support/report_capture.h"
#include "tests/support/target_root.h"

namespace {

// Gives each test an empty target root with a C:\temp directory that TMPDIR names, and captures
// the debug reports. The buffers report a pending error when they are destroyed, so tests that
// count such reports put the buffer in an inner scope and look at mCapture after it.
class BuffersTest : public ::testing::Test {
protected:
    void SetUp() override {
        pl::SetTargetRoot(mRoot.Dir().c_str());
        // The empty file is there to make the temp directory exist before a test opens something
        // in it.
        qxtest::WriteFile(mRoot.Host("C/temp/.keep"), "");
        pl::SetEnvironmentVariableA("TMPDIR", "C:\\temp");
    }
    void TearDown() override {
        // The variable and the root are settings of the process, not of the fixture object, so
        // they would reach later tests if they were left set.
        pl::SetEnvironmentVariableA("TMPDIR", nullptr);
        pl::SetTargetRoot(nullptr);
    }
    // Uses EXPECT because a gtest ASSERT cannot be used in a function that returns a value. After
    // a failed conversion the caller gets whatever p holds, initially null. The caller owns the
    // path.
    static Path MakePath(const std::string& text) {
        Path p = nullptr;
        EXPECT_EQ(FTextToPath(reinterpret_cast<const uChar*>(text.data()), int32(text.size()), &p), kMgErrNone);
        return p;
    }
    // Builds a long string as a 4-byte count followed by the characters, without a terminator. The
    // caller owns the handle until an LStrInputBuf takes it over; the corrupt-count tests
    // overwrite cnt afterwards, while the block keeps its true size.
    static LStrHandle MakeLStr(const std::string& text) {
        auto h = reinterpret_cast<LStrHandle>(DSNewHandle(int32(text.size()) + 4));
        (*h)->cnt = int32(text.size());
        std::memcpy((*h)->str, text.data(), text.size());
        return h;
    }
    qxtest::TempTargetRoot mRoot;
    qxtest::ReportCapture mCapture;
};

// ---- Readers ----

TEST_F(BuffersTest, MemInputBufEndOfDataRules) {
    const char data[10] = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9};
    MgErr err = -1;
    int32 got = -1;
    {
        MemInputBuf in(data, 10);
        // The result points into the caller's block, so nothing is copied and the block has to
        // outlive the buffer's use.
        EXPECT_EQ(in.Read(4, &err, nullptr), reinterpret_cast<const uChar*>(data));
        EXPECT_EQ(in.Read(4, &err, nullptr), reinterpret_cast<const uChar*>(data + 4));
        // Two bytes are left. Without a place to report a short count, asking for four is an
        // error, and the two bytes are not handed out.
        EXPECT_EQ(in.Read(4, &err, nullptr), nullptr);
        EXPECT_EQ(err, kMgErrCorrupt);
        EXPECT_EQ(in.Read(1, &err, nullptr), nullptr); // the error sticks
        EXPECT_EQ(err, kMgErrCorrupt);
        // After an error the size is reported as -1, so a caller that only asks for the size still
        // notices the failure.
        EXPECT_EQ(in.GetSize(), -1);
    }
    EXPECT_EQ(mCapture.Count("MemInputBuf finished with 74 error", kDbgPrintf), 1);
    MemInputBuf in(data, 10);
    in.Read(8, &err, nullptr);
    // With a count pointer the same request is a normal short read: two bytes, then null with a
    // count of 0, and no error in either case.
    EXPECT_EQ(in.Read(4, &err, &got), reinterpret_cast<const uChar*>(data + 8));
    EXPECT_EQ(got, 2);
    EXPECT_EQ(in.Read(4, &err, &got), nullptr);
    EXPECT_EQ(got, 0);
    EXPECT_EQ(err, kMgErrNone);
    EXPECT_EQ(in.Tell(), 10);
    EXPECT_EQ(in.GetSize(), 10);
    // Requests near 2^31 are compared with what remains, never added.
    EXPECT_EQ(in.Read(0x7FFFFFFF, &err, &got), nullptr);
    EXPECT_EQ(err, kMgErrNone);
}

TEST_F(BuffersTest, MemInputBufWithoutBlock) {
    MgErr err = 0;
    // A null block is an argument error even though a size of 10 is claimed, and GetSize reports
    // the failure as -1.
    MemInputBuf none(nullptr, 10);
    EXPECT_EQ(none.Read(1, &err, nullptr), nullptr);
    EXPECT_EQ(err, kMgErrArg);
    EXPECT_EQ(none.GetSize(), -1);
    MemInputBuf negative("x", 1);
    EXPECT_EQ(negative.Read(-1, &err, nullptr), nullptr);
    EXPECT_EQ(err, kMgErrArg);
}

TEST_F(BuffersTest, LStrInputBufTakesTheHandleAndChecksItsCount) {
    LStrHandle h = MakeLStr("hello world");
    MgErr err = -1;
    int32 got = 0;
    {
        LStrInputBuf in(&h);
        // The buffer clears the caller's variable and frees the handle itself, so the test must
        // not dispose of it.
        EXPECT_EQ(h, nullptr); // taken over
        EXPECT_EQ(in.GetSize(), 11);
        const uChar* p = in.Read(5, &err, nullptr);
        ASSERT_NE(p, nullptr);
        EXPECT_EQ(std::string(reinterpret_cast<const char*>(p), 5), "hello");
        // Six bytes, " world", are left of the eleven.
        p = in.Read(100, &err, &got);
        EXPECT_EQ(got, 6);
        EXPECT_EQ(in.Tell(), 11);
    }
    // A count larger than the block (corrupt data) is an overrun, not a read
    // past the handle; a count near 2^31 cannot wrap the check.
    for (int32 badCount : {12, 1000, 0x7FFFFFFF, 0x7FFFFFFC}) {
        // The block has room for 8 characters. A count of 12 equals the whole block including the
        // count field, and 0x7FFFFFFC + 4 no longer fits in an int32, so a check that adds the
        // header to the count would wrap.
        LStrHandle bad = MakeLStr("abcdefgh");
        (*bad)->cnt = badCount;
        LStrInputBuf in(&bad);
        EXPECT_EQ(in.Read(1, &err, &got), nullptr) << badCount;
        EXPECT_EQ(err, kMgErrCorrupt);
    }
    // A negative count: overrun without nread, the end of data with it.
    LStrHandle neg = MakeLStr("abc");
    (*neg)->cnt = -5;
    LStrInputBuf negIn(&neg);
    EXPECT_EQ(negIn.Read(1, &err, &got), nullptr);
    EXPECT_EQ(err, kMgErrNone);
    // The read before set no error, so this one is judged afresh; the missing count pointer alone
    // turns the end of data into an overrun.
    EXPECT_EQ(negIn.Read(1, &err, nullptr), nullptr);
    EXPECT_EQ(err, kMgErrCorrupt);
    LStrHandle null = nullptr;
    LStrInputBuf nullIn(&null);
    // The constructor cannot return an error, so a null handle shows up at the first Read.
    EXPECT_EQ(nullIn.Read(1, &err, nullptr), nullptr);
    EXPECT_EQ(err, kMgErrArg);
}

TEST_F(BuffersTest, FileInputBufReadsAheadAndAcrossItsBuffer) {
    std::string content;
    for (int i = 0; i < 10000; ++i)
        content += char('a' + i % 26);
    qxtest::WriteFile(mRoot.Host("C/temp/in.bin"), content);
    Path path = MakePath("C:\\temp\\in.bin");
    MgErr err = -1;
    int32 got = 0;
    {
        FileInputBuf in(path);
        EXPECT_EQ(in.GetSize(), 10000);
        std::string back;
        // Mixed sizes, one larger than the starting buffer.
        for (int32 n : {1, 100, 5000, 3, 4093, 7}) {
            // The bytes are appended at once because the pointer leads into the buffer's own
            // memory, which the next Read may refill or move.
            const uChar* p = in.Read(n, &err, nullptr);
            ASSERT_NE(p, nullptr) << n;
            back.append(reinterpret_cast<const char*>(p), size_t(n));
        }
        // The sizes above add up to 9204, so of the 1000 bytes asked for the last 796 arrive.
        const uChar* p = in.Read(1000, &err, &got);
        ASSERT_NE(p, nullptr);
        back.append(reinterpret_cast<const char*>(p), size_t(got));
        EXPECT_EQ(back, content);
        EXPECT_EQ(in.Tell(), 10000);
        EXPECT_EQ(in.Read(10, &err, &got), nullptr);
        EXPECT_EQ(got, 0);
        EXPECT_EQ(err, kMgErrNone);
    }
    {
        // Truncated input without nread: end of file (4), which sticks.
        FileInputBuf in(path);
        EXPECT_NE(in.Read(9990, &err, nullptr), nullptr);
        // Ten bytes are left and 20 are asked for. A file reports end of file here, where a memory
        // buffer reports corrupt data.
        EXPECT_EQ(in.Read(20, &err, nullptr), nullptr);
        EXPECT_EQ(err, kMgErrEOF);
        EXPECT_EQ(in.GetSize(), -1);
    }
    EXPECT_EQ(mCapture.Count("FileInputBuf finished with 4 error", kDbgPrintf), 1);
    FDestroyPath(&path);
    Path missing = MakePath("C:\\temp\\missing.bin");
    FileInputBuf none(missing);
    // The failure to open is kept by the constructor and comes out at the first Read with its
    // original code.
    EXPECT_EQ(none.Read(1, &err, nullptr), nullptr);
    EXPECT_EQ(err, kMgErrNotFound);
    FDestroyPath(&missing);
}

TEST_F(BuffersTest, FileInputBufNeverGrowsBeyondTheFile) {
    qxtest::WriteFile(mRoot.Host("C/temp/six.bin"), "abcdef");
    Path path = MakePath("C:\\temp\\six.bin");
    MgErr err = -1;
    int32 got = -1;
    {
        // A count far beyond the file: the end of file at once, no block of
        // that size asked for (which would be 2).
        FileInputBuf in(path);
        EXPECT_EQ(in.Read(2, &err, nullptr)[0], 'a');
        EXPECT_EQ(in.Read(0x7FFFFFF0, &err, nullptr), nullptr);
        EXPECT_EQ(err, kMgErrEOF);
    }
    {
        // With a count of what was read: what is there.
        FileInputBuf in(path);
        EXPECT_NE(in.Read(1, &err, nullptr), nullptr);
        // One of six bytes is consumed, so the huge request is cut down to the five that remain.
        const uChar* p = in.Read(0x7FFFFFF0, &err, &got);
        ASSERT_NE(p, nullptr);
        EXPECT_EQ(got, 5);
        EXPECT_EQ(err, kMgErrNone);
        EXPECT_EQ(std::string(reinterpret_cast<const char*>(p), 5), "bcdef");
    }
    FDestroyPath(&path);
}

TEST_F(BuffersTest, FileInputBufLeavesCallersFileAfterConsumedBytes) {
    qxtest::WriteFile(mRoot.Host("C/temp/hundred.bin"), std::string(100, 'x'));
    Path path = MakePath("C:\\temp\\hundred.bin");
    File f = nullptr;
    ASSERT_EQ(FMOpen(&f, path, kFMOpenRead, kFMDenyNone), kMgErrNone);
    {
        // The buffer reads ahead, so the file itself may be well past byte 10 by now. Its
        // destructor has to put the position back to the consumed bytes, and it leaves the file
        // open, since the caller still closes it below.
        FileInputBuf in(f);
        MgErr err;
        EXPECT_NE(in.Read(10, &err, nullptr), nullptr);
    }
    int32 pos = -1;
    EXPECT_EQ(FMTell(f, &pos), kMgErrNone);
    EXPECT_EQ(pos, 10);
    EXPECT_EQ(FMClose(f), kMgErrNone);
    FDestroyPath(&path);
}

// ---- Writers ----

TEST_F(BuffersTest, CountingAndStaticWriters) {
    MgErr err = -1;
    OutputBuf counter;
    // A null result does not mean failure for the counting buffer: nothing is stored, so there is
    // no memory to return. Callers have to look at the error code.
    EXPECT_EQ(counter.Reserve(10, &err), nullptr);
    EXPECT_EQ(err, kMgErrNone);
    counter.Reserve(0x7FFFFFFF, &err); // saturates instead of wrapping
    EXPECT_EQ(counter.GetSize(), 0x7FFFFFFF);

    uChar buf[8];
    {
        StaticOutputBuf out(buf, 8);
        EXPECT_EQ(out.Reserve(4, &err), buf);
        EXPECT_EQ(out.Reserve(4, &err), buf + 4);
        // The buffer is full after two reservations. The refused one adds nothing, so GetSize
        // still gives 8, unlike a reader, which gives -1 after an error.
        EXPECT_EQ(out.Reserve(4, &err), nullptr);
        EXPECT_EQ(err, kMgErrCorrupt);
        EXPECT_EQ(out.GetSize(), 8);
    }
    EXPECT_EQ(mCapture.Count("StaticOutputBuf finished with 74 error", kDbgPrintf), 1);
    StaticOutputBuf measure(nullptr, 0);
    // Reserving nothing from an empty buffer gives null without an error, one more case where only
    // the code counts.
    EXPECT_EQ(measure.Reserve(0, &err), nullptr);
    EXPECT_EQ(err, kMgErrNone);
    StaticOutputBuf big(buf, 8);
    big.Reserve(4, &err);
    // 4 + 0x7FFFFFFE would overflow an int32; the request must be seen as larger than the four
    // bytes left.
    EXPECT_EQ(big.Reserve(0x7FFFFFFE, &err), nullptr);
    EXPECT_EQ(err, kMgErrCorrupt);
}

TEST_F(BuffersTest, HandleOutputBufGrowsAndDetaches) {
    MgErr err = -1;
    UHandle detached = nullptr;
    {
        HandleOutputBuf out(16);
        for (int i = 0; i < 300; ++i) {
            // Growing from 16 to 300 * 33 = 9900 bytes may move the block, so each reservation is
            // filled before the next one is made.
            uChar* p = out.Reserve(33, &err);
            ASSERT_NE(p, nullptr);
            std::memset(p, i & 0xFF, 33);
        }
        EXPECT_EQ(out.GetSize(), 9900);
        // With true the handle is cut to the bytes reserved, without spare room from growing,
        // which the size check below relies on.
        detached = out.DetachHandle(true);
        ASSERT_NE(detached, nullptr);
        EXPECT_EQ(out.Reserve(1, &err), nullptr); // no handle any more
        EXPECT_EQ(err, kMgErrArg);
    }
    EXPECT_EQ(AZGetHandleSize(detached), 9900);
    // The last byte belongs to reservation 299, and 299 & 0xFF = 43.
    EXPECT_EQ((*detached)[9899], 299 & 0xFF);
    AZDisposeHandle(detached); // the writer no longer frees it
    HandleOutputBuf huge(0);
    // The test asks only for some error, as the exact code is not part of what is checked.
    EXPECT_EQ(huge.Reserve(0x7FFFFFFF, &err), nullptr);
    EXPECT_NE(err, kMgErrNone);
}

TEST_F(BuffersTest, FileOutputBufWritesEveryReservation) {
    Path path = MakePath("C:\\temp\\out.bin");
    MgErr err = -1;
    {
        FileOutputBuf out(path);
        uChar* p = out.Reserve(100, &err);
        ASSERT_NE(p, nullptr);
        std::memset(p, 'A', 100);
        p = out.Reserve(100, &err);
        // Data is filled in after Reserve returns, so a reservation can be written out at the
        // earliest by the next Reserve, by Close or by the destructor. The pointer must not be
        // used beyond that.
        ASSERT_NE(p, nullptr);
        std::memset(p, 'B', 100);
        EXPECT_EQ(out.Close(), kMgErrNone);
        // The size can still be asked for after Close, while new reservations are refused.
        EXPECT_EQ(out.GetSize(), 200);
        EXPECT_EQ(out.Reserve(1, &err), nullptr);
        EXPECT_EQ(err, kMgErrArg); // closed
    }
    EXPECT_EQ(qxtest::ReadFile(mRoot.Host("C/temp/out.bin")), std::string(100, 'A') + std::string(100, 'B'));
    {
        // A larger reservation than the starting buffer, written at destruction.
        FileOutputBuf out(path);
        // Opening the same path again replaces the 200 bytes from before; the file must end up
        // with exactly these 10000.
        std::memset(out.Reserve(10000, &err), 'C', 10000);
    }
    EXPECT_EQ(qxtest::ReadFile(mRoot.Host("C/temp/out.bin")), std::string(10000, 'C'));
    FDestroyPath(&path);
}

// ---- String outputs ----

TEST_F(BuffersTest, LogFileNames) {
    // The last argument asks for the ".txt" extension. The returned object belongs to the caller,
    // as does the one from Clone.
    LogFileName* name = NewLogFileName(kLogInTempDir, "x", true);
    ASSERT_NE(name, nullptr);
    EXPECT_STREQ(name->Name(), "C:\\temp\\x.txt"); // the separator is supplied
    LogFileName* copy = name->Clone();
    EXPECT_STREQ(copy->Name(), name->Name());
    delete copy;
    delete name;
    // The directory now ends in a separator, and no second one may be added.
    pl::SetEnvironmentVariableA("TMPDIR", "C:\\temp\\");
    name = NewLogFileName(kLogInTempDirToo, "y", false);
    EXPECT_STREQ(name->Name(), "C:\\temp\\y");
    delete name;
    name = NewLogFileName(kLogAsGiven, "D:\\z.log", false);
    EXPECT_STREQ(name->Name(), "D:\\z.log");
    delete name;
    name = NewLogFileName(kLogInProgramDir, "p", true);
    EXPECT_STREQ(name->Name(), "c:\\kq-rt\\system\\p.txt");
    // Using the program directory works but leaves one report in the capture.
    EXPECT_EQ(mCapture.Count("You shouldn't be using this option in Quorvex"), 1);
    delete name;

    QXExcept e;
    try {
        NewLogFileName(kLogInTempDir, nullptr, false);
    } catch (...) {
        // Turns the exception being handled into a QXExcept, so it has to be called inside the
        // catch block. If nothing were thrown, e would keep its earlier content and the checks
        // after it would fail.
        QXExceptFromCurrent(e);
    }
    EXPECT_EQ(e.GetError(), kMgErrArg);
    EXPECT_STREQ(e.GetDetail(), "inFilename is NULL");
    // The limit applies to the finished path. The directory's 8 characters and 280 make 288, which
    // would fit; the 4 of ".txt" bring it to 292.
    const std::string longName(280, 'n');
    try {
        NewLogFileName(kLogInTempDir, longName.c_str(), true);
    } catch (...) {
        QXExceptFromCurrent(e);
    }
    EXPECT_EQ(e.GetError(), 7);
    EXPECT_STREQ(e.GetDetail(), "Path too long");
    // 288 characters fit exactly; 289 do not.
    name = NewLogFileName(kLogAsGiven, std::string(288, 'k').c_str(), false);
    ASSERT_NE(name, nullptr);
    delete name;
    EXPECT_THROW(NewLogFileName(kLogAsGiven, std::string(289, 'k').c_str(), false), QXExcept);
}

TEST_F(BuffersTest, FileStringOutputAppendsReplacesAndDropsLongMessages) {
    LogFileName* name = NewLogFileName(kLogInTempDir, "sink", true);
    FileStringOutput* out = NewFileStringOutput(name);
    delete name; // the sink keeps its own copy
    ASSERT_NE(out, nullptr);
    // Printf returns the running number of messages, including those that are not written. That is
    // why the first message in the file is already number 2.
    EXPECT_EQ(out->Printf("closed\n"), 1); // counted, not written
    // The argument chooses the mode: 0 starts the file anew and 1 appends to it, as the two
    // openings further down show.
    out->Open(0);
    ASSERT_TRUE(out->IsOpen());
    EXPECT_EQ(out->Printf("a %d %s\n", 1, "b"), 2);
    const std::string huge(3000, 'h');
    // A message too long for the sink is dropped whole, not cut, but still counted.
    EXPECT_EQ(out->Printf("%s", huge.c_str()), 3);
    // A Pascal string: length byte 5, then the text. In this Printf %p takes such a string and
    // does not print an address.
    uChar pstr[] = "\x05short";
    out->Printf("%p|\n", pstr);
    // Deleting the sink closes the file, so the content can be compared afterwards.
    delete out;
    const std::string file = mRoot.Host("C/temp/sink.txt");
    EXPECT_EQ(qxtest::ReadFile(file), "a 1 b\nshort|\n");

    name = NewLogFileName(kLogInTempDir, "sink", true);
    out = NewFileStringOutput(name);
    out->Open(1);
    out->Printf("more\n");
    delete out;
    EXPECT_EQ(qxtest::ReadFile(file), "a 1 b\nshort|\nmore\n");
    // The name is still the test's own, because each sink works with its copy; it is deleted only
    // at the end.
    out = NewFileStringOutput(name);
    out->Open(0);
    out->Printf("fresh\n");
    delete out;
    delete name;
    EXPECT_EQ(qxtest::ReadFile(file), "fresh\n");
}

// A sink whose Write reports into itself: the inner message is dropped.
class EchoOutput final : public StringOutput {
public:
    std::string text;
    void Write(const char* format, va_list args) override {
        char buf[64];
        FormatInto(buf, sizeof buf, format, args);
        text += buf;
        // Without the guard in the base class this call would enter Write again and never come to
        // an end.
        Printf("inner");
    }
};

TEST_F(BuffersTest, StringOutputDropsReentrantMessages) {
    EchoOutput out;
    EXPECT_EQ(out.Printf("outer %d;", 1), 1);
    // The count goes from 1 to 2, so the dropped inner messages are not counted either. The second
    // message getting through shows that the guard is lifted after each Write.
    EXPECT_EQ(out.Printf("again;"), 2);
    EXPECT_EQ(out.text, "outer 1;again;");
    char small[5];
    va_list none;
    // FormatInto takes a va_list, which only a variadic function can supply, hence this wrapper.
    auto format = [&](const char* f, ...) {
        va_start(none, f);
        int32 n = StringOutput::FormatInto(small, sizeof small, f, none);
        va_end(none);
        return n;
    };
    // The result is the number of characters stored, 4 plus a terminator in the 5-byte buffer, and
    // not the full length of 8 that vsnprintf would return.
    EXPECT_EQ(format("%s", "abcdefgh"), 4);
    EXPECT_STREQ(small, "abcd");
}

TEST_F(BuffersTest, DebugStringOutputReportsEachMessage) {
    DebugStringOutput out;
    // The message holds two line ends but must give a single report.
    out.Printf("line %d\r\n\n", 7);
    EXPECT_EQ(mCapture.Count("line 7", kDbgPrintf), 1);
}

TEST_F(BuffersTest, FileLoadTimingLog) {
    // An older log is put in place to show that opening starts the file anew.
    qxtest::WriteFile(mRoot.Host("C/temp/LoadTrace.txt"), "old run\n");
    ASSERT_EQ(FileLoadLogOpen(kLoadTraceName), kMgErrNone);
    EXPECT_EQ(mCapture.Count("Writing File Load Timing Log to C:\\temp\\LoadTrace.txt", kDbgPrintf), 1);
    ASSERT_TRUE(FileLoadLogIsOpen());
    // The file name is passed as a Pascal string, with 7 as the length of "main.vi".
    uChar file[] = "\x07main.vi";
    FileLoadLogPhase("load", file);
    FileLoadLogPhase("link", file);
    // The log is closed before the file is read, so that its entries are in the file by then.
    FileLoadLogClose();
    FileLoadLogPhase("after", file); // closed: nothing
    std::string text = qxtest::ReadFile(mRoot.Host("C/temp/LoadTrace.txt"));
    EXPECT_EQ(text.find("old run"), std::string::npos);
    // rfind with position 0 matches only at the very start, so no line end may come before the
    // first entry. The time itself varies and is left out of the comparison.
    EXPECT_EQ(text.rfind("File:\tmain.vi\tPhase:\tload\tTimestamp:\t", 0), 0u) << "[" << text << "]";
    // Each entry starts on a new line: the line end comes before the second "File:".
    EXPECT_NE(text.find("\nFile:\tmain.vi\tPhase:\tlink\tTimestamp:\t"), std::string::npos);
    EXPECT_EQ(text.find("after"), std::string::npos);
    EXPECT_EQ(FileLoadLogOpen(nullptr), kMgErrArg);
}

} // namespace
