// Tests of the byte-order tables, the binary data reader and writer, and the
// memory and file byte streams (real files in a temporary target root).

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "mgsource/files/BinDataReader.h"
#include "mgsource/files/BinDataWriter.h"
#include "mgsource/files/ByteStream.h"
#include "mgsource/files/Endianizer.h"
#include "mgsource/files/filemgr.h"
#include "mgsource/memory/memory.h"
#include "mgsource/text/fpu.h"
#include "platform/drives.h"
#include "tests/support/target_root.h"

namespace {

// Takes the written bytes out of a buffer for comparison. Detaching moves ownership here, so the
// handle is disposed of here and the buffer can take no more writes. With true the handle's size
// is exactly the number of bytes written, which lets the vector's length stand for the stream's.
// No handle gives an empty vector.
std::vector<uChar> Bytes(HandleOutputBuf& out) {
    UHandle h = out.DetachHandle(true);
    if (!h) return {};
    // A handle points to the block's pointer, so *h is the first byte. The copy must be made
    // before the handle is disposed of.
    std::vector<uChar> v(*h, *h + AZGetHandleSize(h));
    AZDisposeHandle(h);
    return v;
}

// ---- Endianizer ----

TEST(Endianizer, Write16OrderAndSizes) {
    const uInt16 v = 0x1234;
    uChar big[2], native[2];
    // On a little-endian machine v lies in memory as 34 12. The big order swaps the two bytes, the
    // native one copies them as they are.
    BigEndianizer().Write2(&v, big);
    NativeEndianizer().Write2(&v, native);
    EXPECT_EQ(big[0], 0x12);
    EXPECT_EQ(big[1], 0x34);
    EXPECT_EQ(native[0], 0x34);
    EXPECT_EQ(native[1], 0x12);
    // The extended float differs in size as well as in byte order, so offsets after such a field
    // are not the same in the two kinds of stream.
    EXPECT_EQ(BigEndianizer().ExtSize(), 16);
    EXPECT_EQ(NativeEndianizer().ExtSize(), 10);
    const uChar b4[4] = {1, 2, 3, 4};
    EXPECT_EQ(BigEndianizer().Get32(b4), 0x01020304u);
    EXPECT_EQ(NativeEndianizer().Get32(b4), 0x04030201u);
}

TEST(ExtStandardForm, KnownValuesAndRoundTrip) {
    // 1.0: sign 0, exponent 0x3FFF, fraction 0.
    uChar ext[10], stored[16];
    // The stored form puts the sign and the 15-bit exponent in the first two bytes and the
    // fraction after them. The leading 1 that the 10-byte format keeps explicitly is left out, so
    // 1.0 has an all-zero fraction.
    ExtStore(ext, 1.0L);
    ExtToStandardForm(ext, stored);
    const uChar one[16] = {0x3F, 0xFF};
    EXPECT_EQ(std::memcmp(stored, one, 16), 0);
    // -1.5: fraction's top bit set.
    ExtStore(ext, -1.5L);
    ExtToStandardForm(ext, stored);
    // The sign bit joins the exponent here: 0x8000 + 0x3FFF = 0xBFFF. In binary 1.5 is 1.1, so the
    // single fraction bit shows up as 0x80 in the next byte.
    EXPECT_EQ(stored[0], 0xBF);
    EXPECT_EQ(stored[1], 0xFF);
    EXPECT_EQ(stored[2], 0x80);
    // The values go beyond the range of a double and include both zeros, infinity and a denormal,
    // the cases where the explicit leading bit cannot simply be assumed to be 1.
    const long double values[] = {
        0.0L,      -0.0L, 1.0L / 3.0L, 1e4000L, -1e-4000L, 3.14159265358979323846L, __builtin_infl(),
        1.0e-4940L /* denormal */};
    for (long double x : values) {
        ExtStore(ext, x);
        ExtToStandardForm(ext, stored);
        uChar back[10];
        ExtFromStandardForm(stored, back);
        // Comparing bytes and not values keeps 0.0 and -0.0 apart. The cast to double serves the
        // failure message only and may print infinity or zero for the extreme values.
        EXPECT_EQ(std::memcmp(back, ext, 10), 0) << double(x);
    }
}

// ---- Reader and writer ----

TEST(BinDataWriter, CountingPassEqualsWritingPass) {
    // One sequence serves both passes, so the counted size and the written size cannot drift
    // apart. The reads further down must follow the same order, with the same padding arguments.
    auto writeAll = [](BinDataWriter& w) {
        int32 n = 0;
        uChar ext[10];
        ExtStore(ext, 2.5L);
        // A length byte of 4 and four characters, 5 bytes in all; WritePStr with a padding of 2
        // brings them to 6.
        const uChar ps[] = {4, 'a', 'b', 'c', 'd'};
        n += w.WriteI8(-1);
        n += w.WriteU16(0x1234);
        n += w.WriteI32(-2);
        n += w.WriteU64(0x0102030405060708ull);
        n += w.WriteFourCC(FourCC("RSRC"));
        n += w.WritePoint(Point{3, 4});
        n += w.WriteRect(Rect{1, 2, 3, 4});
        n += w.WriteF32(1.5f);
        n += w.WriteF64(-2.25);
        n += w.WriteExt(ext);
        n += w.WriteBool(1);
        n += w.WritePStr(ps, 2);
        // Align returns the number of padding bytes it added, so the sum stays equal to the
        // stream's size.
        n += w.Align(4);
        n += w.WriteBytes("xyz", 3);
        return n;
    };
    // The plain OutputBuf stores nothing and only adds up sizes, which makes the first pass a dry
    // run for sizing the real buffer.
    OutputBuf counter;
    BinDataWriter w(&counter, BigEndianizer());
    const int32 counted = writeAll(w);
    EXPECT_EQ(counted, counter.GetSize());
    HandleOutputBuf out(counted);
    // The writer hands back the buffer it used before and goes on in the same byte order. The new
    // buffer starts at position 0, so Align pads the second pass just as it did the first.
    EXPECT_EQ(w.SetOutputBuf(&out), &counter);
    EXPECT_EQ(writeAll(w), counted);
    EXPECT_EQ(w.GetError(), kMgErrNone);
    std::vector<uChar> bytes = Bytes(out);
    ASSERT_EQ(int32(bytes.size()), counted);

    MemInputBuf in(bytes.data(), int32(bytes.size()));
    BinDataReader r(&in, BigEndianizer());
    EXPECT_EQ(r.ReadI8(), -1);
    EXPECT_EQ(r.ReadU16(), 0x1234);
    EXPECT_EQ(r.ReadI32(), -2);
    EXPECT_EQ(r.ReadU64(), 0x0102030405060708ull);
    EXPECT_EQ(r.ReadFourCC(), FourCC("RSRC"));
    Point pt;
    r.ReadPoint(&pt);
    EXPECT_EQ(pt.v, 3);
    EXPECT_EQ(pt.h, 4);
    Rect rc;
    r.ReadRect(&rc);
    EXPECT_EQ(rc.right, 4);
    EXPECT_EQ(r.ReadF32(), 1.5f);
    EXPECT_EQ(r.ReadF64(), -2.25);
    uChar ext[10];
    r.ReadExt(ext);
    EXPECT_EQ(ExtLoad(ext), 2.5L);
    EXPECT_EQ(r.ReadBool(), 1);
    // A length byte can announce up to 255 characters, hence 256 bytes.
    uChar ps[256];
    // The padding must be the same 2 as in the write, so that the pad byte is consumed with the
    // string and the following Align starts from the same position.
    r.ReadPStr(ps, 2);
    EXPECT_EQ(ps[0], 4);
    EXPECT_EQ(std::memcmp(ps + 1, "abcd", 4), 0);
    r.Align(4);
    char xyz[3];
    r.ReadBytes(xyz, 3);
    EXPECT_EQ(std::memcmp(xyz, "xyz", 3), 0);
    EXPECT_EQ(r.GetError(), kMgErrNone);
}

TEST(BinDataWriter, SizesAndAlignment) {
    OutputBuf counter;
    BinDataWriter w(&counter, BigEndianizer());
    const uChar ps[] = {4, 'a', 'b', 'c', 'd'};
    EXPECT_EQ(w.WritePStr(ps, 2), 6);
    EXPECT_EQ(w.Align(4), 2); // size 6 -> 8
    EXPECT_EQ(w.Align(4), 0);
    EXPECT_EQ(w.Align(0), 0); // no division by zero
    EXPECT_EQ(w.Align(1), 0);
    uChar ext[10] = {};
    EXPECT_EQ(w.WriteExt(ext), 16);
    // A second writer on the same counter, where only the byte order differs: the extended float
    // now takes 10 bytes instead of 16.
    BinDataWriter n(&counter, NativeEndianizer());
    EXPECT_EQ(n.WriteExt(ext), 10);
    // A null string is legal and takes just the room of its 32-bit count.
    EXPECT_EQ(w.WriteLStr(nullptr), 4);
}

TEST(BinDataWriter, FullBufferSticksAndWritesReturnZero) {
    uChar buf[6];
    StaticOutputBuf out(buf, 6);
    BinDataWriter w(&out, BigEndianizer());
    EXPECT_EQ(w.WriteI32(1), 4);
    // Two bytes are left and four are needed, so nothing is written. The single byte after it
    // would fit, but is refused because of the earlier error.
    EXPECT_EQ(w.WriteI32(2), 0);
    EXPECT_EQ(w.WriteU8(1), 0); // the first error sticks
    EXPECT_EQ(w.GetError(), kMgErrCorrupt);
}

TEST(BinDataReader, TruncatedInputGivesDefaultsAnd74) {
    const uChar two[2] = {0x12, 0x34};
    MemInputBuf in(two, 2);
    BinDataReader r(&in, BigEndianizer());
    // A value cut short is not built from the bytes that are there: the result is 0, not
    // 0x12340000.
    EXPECT_EQ(r.ReadI32(), 0);
    EXPECT_EQ(r.GetError(), kMgErrCorrupt);
    uChar dst[8];
    // The 0xAA fill proves that ReadBytes clears the whole requested length on failure, so the
    // caller never sees stale memory.
    std::memset(dst, 0xAA, 8);
    r.ReadBytes(dst, 8);
    for (uChar b : dst)
        EXPECT_EQ(b, 0);
    // Once the error is set, each of these reads returns its default. A caller can read a whole
    // record and ask GetError once at the end.
    EXPECT_EQ(r.ReadF64(), 0.0);
    EXPECT_EQ(r.ReadLStr(), nullptr);
    uChar ext[10];
    r.ReadExt(ext);
    for (uChar b : ext)
        EXPECT_EQ(b, 0);
}

TEST(BinDataReader, LStrCountsAndAlign) {
    const uChar zero[4] = {0, 0, 0, 0};
    MemInputBuf in0(zero, 4);
    BinDataReader r0(&in0, BigEndianizer());
    // An empty string also comes back as null, so null alone does not mean failure; GetError tells
    // the two apart.
    EXPECT_EQ(r0.ReadLStr(), nullptr);
    EXPECT_EQ(r0.GetError(), kMgErrNone);

    // A count larger than the input: no allocation of that size, error 74.
    const uChar huge[6] = {0x7F, 0xFF, 0xFF, 0xF0, 'a', 'b'};
    MemInputBuf in1(huge, 6);
    BinDataReader r1(&in1, BigEndianizer());
    EXPECT_EQ(r1.ReadLStr(), nullptr);
    EXPECT_EQ(r1.GetError(), kMgErrCorrupt);

    // In big-endian order these bytes are -2. A negative count is corrupt data, not an empty
    // string.
    const uChar neg[4] = {0xFF, 0xFF, 0xFF, 0xFE};
    MemInputBuf in2(neg, 4);
    BinDataReader r2(&in2, BigEndianizer());
    EXPECT_EQ(r2.ReadLStr(), nullptr);
    EXPECT_EQ(r2.GetError(), kMgErrCorrupt);

    const uChar ok[6] = {0, 0, 0, 2, 'h', 'i'};
    MemInputBuf in3(ok, 6);
    BinDataReader r3(&in3, BigEndianizer());
    LStrHandle s = r3.ReadLStr();
    ASSERT_NE(s, nullptr);
    EXPECT_EQ((*s)->cnt, 2);
    EXPECT_EQ(std::memcmp((*s)->str, "hi", 2), 0);
    // ReadLStr gives the handle to its caller, who has to dispose of it.
    DSDisposeHandle(reinterpret_cast<UHandle>(s));
    r3.Align(0); // leaves the position, no division by zero
    r3.Align(1);
    EXPECT_EQ(r3.GetError(), kMgErrNone);
}

TEST(BinDataReaderWriter, PathRoundTripAndCorruptPath) {
    Path p = nullptr;
    const char* text = "C:\\dir\\file.rsc";
    ASSERT_EQ(FTextToPath(reinterpret_cast<const uChar*>(text), int32(std::strlen(text)), &p), kMgErrNone);
    HandleOutputBuf out(0);
    BinDataWriter w(&out, BigEndianizer());
    const int32 n = w.WritePath(p);
    // With a null destination FFlattenPath only measures, which gives an independent figure for
    // the size WritePath reports.
    EXPECT_EQ(n, FFlattenPath(p, nullptr));
    std::vector<uChar> bytes = Bytes(out);
    MemInputBuf in(bytes.data(), int32(bytes.size()));
    BinDataReader r(&in, BigEndianizer());
    Path back = nullptr;
    r.ReadPath(&back);
    EXPECT_EQ(r.GetError(), kMgErrNone);
    ASSERT_NE(back, nullptr);
    EXPECT_EQ(FPathCmp(p, back), 0);
    FDisposePath(back);

    // Byte 7 is the low byte of the big-endian size field. The path needs 4 + 2 + 4 + 9 = 19
    // bytes, so the field now claims 69 where 19 follow.
    bytes[7] = uChar(bytes[7] + 50); // size past the input
    MemInputBuf in2(bytes.data(), int32(bytes.size()));
    BinDataReader r2(&in2, BigEndianizer());
    Path bad = nullptr;
    r2.ReadPath(&bad);
    EXPECT_NE(r2.GetError(), kMgErrNone);
    // A failed ReadPath leaves null, so there is nothing to dispose of here.
    EXPECT_EQ(bad, nullptr);
    FDisposePath(p);
}

// The path goes through the writer's and reader's own byte order, so a
// native stream takes its paths back too; a cut-off path is the buffer's
// error, sticky in the reader.
TEST(BinDataReaderWriter, PathInEitherOrderAndCutOff) {
    Path p = nullptr;
    const char* text = "C:\\a\\bc";
    ASSERT_EQ(FTextToPath(reinterpret_cast<const uChar*>(text), int32(std::strlen(text)), &p), kMgErrNone);
    for (const Endianizer* order : {&BigEndianizer(), &NativeEndianizer()}) {
        HandleOutputBuf out(0);
        BinDataWriter w(&out, *order);
        // An 8-byte head, 4 more bytes, then "C", "a" and "bc", each with a length byte: 19 in
        // all.
        EXPECT_EQ(w.WritePath(p), 8 + 4 + 2 + 2 + 3);
        // The 7 is a marker behind the path. Reading it back below shows that ReadPath consumed
        // exactly its 19 bytes.
        EXPECT_EQ(w.WriteI16(7), 2);
        std::vector<uChar> bytes = Bytes(out);
        ASSERT_EQ(bytes.size(), 21u);
        // The size field: 4 + 2 + 2 + 3 = 11, in the stream's order.
        EXPECT_EQ(bytes[order == &BigEndianizer() ? 7 : 4], 11);
        MemInputBuf in(bytes.data(), int32(bytes.size()));
        BinDataReader r(&in, *order);
        Path back = nullptr;
        r.ReadPath(&back);
        EXPECT_EQ(r.ReadI16(), 7);
        EXPECT_EQ(r.GetError(), kMgErrNone);
        ASSERT_NE(back, nullptr);
        EXPECT_EQ(FPathCmp(p, back), 0);
        FDestroyPath(&back);

        // Six bytes end in the middle of the size field at offsets 4 to 7, so the read fails
        // before the path's length is even known.
        MemInputBuf cut(bytes.data(), 6);
        BinDataReader rc(&cut, *order);
        Path none = nullptr;
        rc.ReadPath(&none);
        EXPECT_EQ(none, nullptr);
        EXPECT_EQ(rc.GetError(), kMgErrCorrupt);
        EXPECT_EQ(rc.ReadI16(), 0);
        EXPECT_EQ(rc.GetError(), kMgErrCorrupt);
    }
    // A full fixed buffer refuses the path; the writer takes the error over.
    uChar small[10];
    StaticOutputBuf tight(small, sizeof small);
    BinDataWriter wt(&tight, BigEndianizer());
    // The path needs 19 bytes and the buffer has 10. The return value 0 and the sticky error go
    // together, and the one-byte write after it is refused too.
    EXPECT_EQ(wt.WritePath(p), 0);
    EXPECT_EQ(wt.GetError(), kMgErrCorrupt);
    EXPECT_EQ(wt.WriteU8(1), 0);
    FDestroyPath(&p);
}

// ---- MemByteStream ----

TEST(MemByteStream, SkipReadWriteEdges) {
    char buf[7] = "abcdef";
    // The length of 6 keeps the literal's terminator out of the stream.
    MemByteStream s(buf, 6);
    EXPECT_EQ(s.Skip(3), kMgErrNone);
    // From 3 the move would end at -2. It stops at 0 and reports the end, so an error from Skip
    // does not mean that the position is unchanged.
    EXPECT_EQ(s.Skip(-5), kMgErrEOF);
    EXPECT_EQ(s.Tell(), 0);
    EXPECT_EQ(s.Remaining(), 6);
    EXPECT_EQ(s.Skip(2), kMgErrNone);
    EXPECT_EQ(s.Skip(10), kMgErrEOF); // 4 left: the move stops at the end
    EXPECT_EQ(s.Tell(), 6);
    EXPECT_EQ(s.Remaining(), 0);
    uChar b = 1;
    // Reading at the end clears the output byte; it is set to 1 beforehand to make that visible.
    EXPECT_EQ(s.ReadByte(&b), kMgErrEOF);
    EXPECT_EQ(b, 0);
    // Nothing was lost: the whole stream is there again from the start.
    EXPECT_EQ(s.Skip(-6), kMgErrNone);
    EXPECT_EQ(s.Tell(), 0);
    EXPECT_EQ(s.Remaining(), 6);
    char all[6] = {};
    int32 got6 = 0;
    EXPECT_EQ(s.Read(6, &got6, all), kMgErrNone);
    EXPECT_EQ(std::string(all, size_t(got6)), "abcdef");

    MemByteStream t(buf, 6);
    char got[10];
    int32 n = 0;
    EXPECT_EQ(t.Read(-1, &n, got), kMgErrArg);
    // A short read still delivers what there is: six bytes and their count, together with the
    // end-of-file code.
    EXPECT_EQ(t.Read(10, &n, got), kMgErrEOF);
    EXPECT_EQ(n, 6);
    MemByteStream u(buf, 6);
    // The stream writes straight into buf. After "XY" four bytes remain, and Fill uses them up
    // before it reports the end.
    EXPECT_EQ(u.Write("XY", 2), kMgErrNone);
    EXPECT_EQ(u.Fill('z', 10), kMgErrEOF);
    EXPECT_EQ(std::string(buf, 6), "XYzzzz");
    EXPECT_EQ(u.PutByte('q'), kMgErrEOF);
    MemByteStream none;
    EXPECT_FALSE(none.IsValid());
    // A stream without memory answers with an argument error, which keeps it distinct from one
    // that has reached its end.
    EXPECT_EQ(none.Skip(1), kMgErrArg);
    EXPECT_EQ(none.Read(1, &n, got), kMgErrArg);
}

TEST(MemByteStream, PrintfAndAdvance) {
    char buf[32] = {};
    MemByteStream s(buf, 32);
    EXPECT_EQ(s.Printf("%d-%s", 42, "x"), kMgErrNone);
    // The position moves by the four characters of "42-x"; a terminator is not counted.
    EXPECT_EQ(s.Tell(), 4);
    EXPECT_EQ(std::string(buf, 4), "42-x");
    // Only 28 bytes remain, so the request fails as a whole and the position stays at 4, as the
    // next call shows by returning buf + 4.
    EXPECT_EQ(s.Advance(100), nullptr);
    EXPECT_EQ(s.Advance(8), reinterpret_cast<uChar*>(buf + 4));
    EXPECT_EQ(s.Tell(), 12);
    LStrHandle h = reinterpret_cast<LStrHandle>(DSNewHandle(4 + 3));
    (*h)->cnt = 3;
    std::memcpy((*h)->str, "abc", 3);
    // The stream covers the characters only, without the 4-byte count in front of them. It does
    // not own the handle, which the test disposes of itself.
    MemByteStream ls(h);
    EXPECT_EQ(ls.Remaining(), 3);
    MemByteStream nul(static_cast<LStrHandle>(nullptr));
    EXPECT_FALSE(nul.IsValid());
    DSDisposeHandle(reinterpret_cast<UHandle>(h));
}

// ---- FileByteStream ----

class FileByteStreamTest : public ::testing::Test {
protected:
    void SetUp() override {
        pl::SetTargetRoot(mRoot.Dir().c_str());
        ASSERT_EQ(FMInit(), kMgErrNone);
        std::string data(5000, '\0');
        for (size_t i = 0; i < data.size(); i++)
            data[i] = char('a' + i % 26);
        qxtest::WriteFile(mRoot.Host("C/f.bin"), data);
        const char* text = "C:\\f.bin";
        ASSERT_EQ(FTextToPath(reinterpret_cast<const uChar*>(text), 8, &mPath), kMgErrNone);
        ASSERT_EQ(FMOpen(&mFile, mPath, kFMOpenReadWrite, kFMDenyNone), kMgErrNone);
    }
    // TearDown also runs when SetUp stops at a failed assertion, so the file may never have been
    // opened.
    void TearDown() override {
        if (mFile) FMClose(mFile);
        FDisposePath(mPath);
        pl::SetTargetRoot(nullptr);
    }
    // Reads the file from the host side, past the stream under test. Stream data still held in its
    // window need not show up here, so the stream must be gone first.
    std::string Contents() { return qxtest::ReadFile(mRoot.Host("C/f.bin")); }

    qxtest::TempTargetRoot mRoot;
    Path mPath = nullptr;
    File mFile = nullptr;
};

TEST_F(FileByteStreamTest, AttachAnchorsTheWindow) {
    // Attach takes the file's current position as the stream's. Window offset and position in the
    // window add up to it, 2028 + 972 = 3000, and 5000 - 3000 bytes remain.
    ASSERT_EQ(FMSeek(mFile, 3000, kFMFromStart), kMgErrNone);
    FileByteStream s;
    ASSERT_EQ(s.Attach(mFile), kMgErrNone);
    EXPECT_EQ(s.WindowOffset(), 2028);
    EXPECT_EQ(s.WindowPosition(), 972);
    EXPECT_EQ(s.Remaining(), 2000);
    uChar b;
    EXPECT_EQ(s.ReadByte(&b), kMgErrNone);
    EXPECT_EQ(b, uChar('a' + 3000 % 26));
}

TEST_F(FileByteStreamTest, ReadsWritesAndSkipsAcrossWindows) {
    {
        // The inner scope matters: the stream has to be destroyed before the file's content and
        // position are checked.
        FileByteStream s;
        ASSERT_EQ(s.Attach(mFile), kMgErrNone);
        std::vector<char> buf(1500);
        int32 n = 0;
        EXPECT_EQ(s.Read(1500, &n, buf.data()), kMgErrNone); // longer than the window: direct
        EXPECT_EQ(n, 1500);
        EXPECT_EQ(buf[1499], char('a' + 1499 % 26));
        EXPECT_EQ(s.Write("XYZ", 3), kMgErrNone);
        // Stepping back over bytes just written must show them and not the older file content.
        EXPECT_EQ(s.Skip(-3), kMgErrNone);
        uChar b;
        EXPECT_EQ(s.ReadByte(&b), kMgErrNone);
        EXPECT_EQ(b, 'X');
        EXPECT_EQ(s.Skip(-10000), kMgErrEOF);
        EXPECT_EQ(s.Tell(), 0);
        // Skip stops at the end of the file and does not extend it; only writing does, as the Fill
        // below shows.
        EXPECT_EQ(s.Skip(6000), kMgErrEOF);
        EXPECT_EQ(s.Tell(), 5000);
        EXPECT_EQ(s.PeekByte(&b), kMgErrEOF);
        EXPECT_EQ(s.Fill('!', 4), kMgErrNone); // extends the file
        // A negative count fills nothing and is no error.
        EXPECT_EQ(s.Fill('!', -1), kMgErrNone);
        EXPECT_EQ(s.Printf("%d", 7), kMgErrNone);
    }
    const std::string c = Contents();
    // The 5000 original bytes, four from Fill and one digit from Printf.
    ASSERT_EQ(c.size(), 5005u);
    EXPECT_EQ(c.substr(1500, 3), "XYZ");
    EXPECT_EQ(c.substr(5000), "!!!!7");
    // The byte right after the overwritten three keeps its letter, offset 1503 % 26 = 21, a 'v'.
    EXPECT_EQ(c[1503], char('a' + 1503 % 26));
    int32 pos = 0;
    FMTell(mFile, &pos);
    EXPECT_EQ(pos, 5005); // left at the stream's position
}

TEST_F(FileByteStreamTest, ReaderOverAFileRefusesACountBeyondTheFile) {
    // A corrupt count read from a file is refused as corrupt data before the
    // file buffer is asked to hold that many bytes.
    const char bytes[] = {0x7F, char(0xFF), char(0xFF), char(0xF0), 'a', 'b'};
    // Replaces the content under the file that SetUp already opened, still at position 0. The
    // count reads as 0x7FFFFFF0 while only two bytes follow it.
    qxtest::WriteFile(mRoot.Host("C/f.bin"), std::string(bytes, sizeof bytes));
    FileInputBuf in(mFile);
    BinDataReader r(&in, BigEndianizer());
    EXPECT_EQ(r.ReadLStr(), nullptr);
    EXPECT_EQ(r.GetError(), kMgErrCorrupt);
}

TEST_F(FileByteStreamTest, AdvanceShortAndLong) {
    FileByteStream s;
    ASSERT_EQ(s.Attach(mFile), kMgErrNone);
    uChar* p = s.Advance(10);
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(p[0], 'a');
    // The 3000 bytes must lie in one piece, so both ends are checked: file offsets 10 and 3009.
    // Each block is checked before the next Advance is asked for.
    p = s.Advance(3000);
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(p[0], uChar('a' + 10 % 26));
    EXPECT_EQ(p[2999], uChar('a' + 3009 % 26));
    // Only 1990 bytes are left. The refused request does not move the stream, so the next block
    // starts at 3010.
    EXPECT_EQ(s.Advance(5000), nullptr);
    p = s.Advance(1000);
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(p[0], uChar('a' + 3010 % 26));
    // Comes after the last use of p, since it ends the use of the advanced block.
    s.ReleaseAdvance();
}

} // namespace
