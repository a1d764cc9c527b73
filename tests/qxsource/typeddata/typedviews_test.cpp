// Tests of aligned data-space blocks (alignment, resize in place and by
// moving, recognition by the registry: an ordinary handle or a block of
// foreign memory is answered without being read), the proxy caller's
// data-space type, and the typed views: substrings over each storage kind
// editing a string in place, typed pointers over timestamps and clusters,
// and array views editing an array in place.

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "mgsource/memory/memory.h"
#include "qxsource/typeddata/alignedds.h"
#include "qxsource/typeddata/builtintd.h"
#include "qxsource/typeddata/dataops.h"
#include "qxsource/typeddata/tdimage.h"
#include "qxsource/typeddata/typedviews.h"
#include "tests/qxsource/typeddata/value_util.h"
#include "tests/support/report_capture.h"

namespace {

using namespace qxtd;
using valutil::I32At;
using valutil::T;
using valutil::V;

// ---- Aligned blocks ------------------------------------------------------------------------------

TEST(AlignedDSPtr, AlignedZeroedResizedInPlaceOrMoved) {
    // A request of 100 bytes at 32 returns a handle that is really the address of an AlignedDSPtr
    // record. That is why the cast below works, and why *h is the aligned data address.
    UHandle h = AlignedDSPtrNewAligned(100, 32);
    ASSERT_NE(h, nullptr);
    auto* r = reinterpret_cast<AlignedDSPtr*>(h);
    EXPECT_EQ(r->tag, kAlignedDSTag);
    EXPECT_EQ(std::memcmp(&r->tag, "FAKE", 4), 0);
    EXPECT_EQ(r->self, r);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(*h) % 32, 0u);
    for (int i = 0; i < 100; ++i)
        ASSERT_EQ((*h)[i], 0);
    EXPECT_EQ(AlignedDSPtrSize(h), 100);
    // A non-zero pattern lets the later checks tell bytes carried over by a resize from bytes the
    // resize cleared.
    std::memset(*h, 0x5A, 100);
    uChar* before = *h;
    // 132 is the size plus the alignment, so this measures the space from the aligned start to the
    // end of the raw memory. With data 8 bytes past raw, 124 remain and growth to 120 must stay in
    // place; with data 16 past, 116 remain and the block may move. The offset depends on the
    // allocator, so the address is compared only when there is room.
    const bool room = r->raw + 132 - r->data > 120;
    ASSERT_EQ(AlignedDSPtrResize(h, 120), kMgErrNone);
    if (room) {
        EXPECT_EQ(*h, before);
    }
    EXPECT_EQ((*h)[119], 0) << "grown bytes are zero";
    ASSERT_EQ(AlignedDSPtrResize(h, 50), kMgErrNone);
    EXPECT_EQ(AlignedDSPtrSize(h), 50);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(*h) % 32, 0u);
    for (int i = 0; i < 50; ++i)
        ASSERT_EQ((*h)[i], 0x5A);
    EXPECT_EQ(AlignedDSPtrDispose(h), kMgErrNone);
    // h dangles here. The call can still be made because the registry is asked about the address
    // and the freed record is not read.
    EXPECT_EQ(AlignedDSPtrSize(h), 0) << "a disposed block is no longer one";
}

TEST(AlignedDSPtr, Alignments) {
    UHandle one = AlignedDSPtrNewAligned(10, 1);
    ASSERT_NE(one, nullptr);
    AlignedDSPtrDispose(one);
    // 24 is not a power of two and 0 is no alignment at all; both give a null handle, while 1
    // above is accepted.
    EXPECT_EQ(AlignedDSPtrNewAligned(10, 24), nullptr);
    EXPECT_EQ(AlignedDSPtrNewAligned(10, 0), nullptr);
    UHandle dflt = AlignedDSPtrNew(8);
    ASSERT_NE(dflt, nullptr);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(*dflt) % 32, 0u);
    AlignedDSPtrDispose(dflt);
}

TEST(AlignedDSPtr, OtherHandlesAreNeverRead) {
    UHandle ds = DSNewHClr(16);
    EXPECT_EQ(AlignedDSPtrSize(ds), 0);
    // A refused call must leave the ordinary handle as it was: its size is still 16 below, and the
    // test still owns it and disposes it the normal way.
    EXPECT_EQ(AlignedDSPtrResize(ds, 4), kMgErrArg);
    EXPECT_EQ(AlignedDSPtrDispose(ds), kMgErrArg);
    EXPECT_EQ(DSGetHandleSize(ds), 16);
    DSDisposeHandle(ds);
    // Four bytes of heap posing as a handle: reading the words after the
    // first would overrun them.
    auto* tiny = new uChar*[1];
    tiny[0] = nullptr;
    EXPECT_EQ(AlignedDSPtrSize(reinterpret_cast<UHandle>(tiny)), 0);
    EXPECT_FALSE(AlignedDSPtrIsBlock(reinterpret_cast<UHandle>(tiny)));
    delete[] tiny;
    // A record copied elsewhere, tag and all, is not a registered block.
    UHandle h = AlignedDSPtrNewAligned(8, 8);
    // The copy carries a valid tag, but its self field still holds the address of the original
    // record, and its own address was never registered.
    AlignedDSPtr copy = *reinterpret_cast<AlignedDSPtr*>(h);
    EXPECT_EQ(AlignedDSPtrSize(reinterpret_cast<UHandle>(&copy)), 0);
    AlignedDSPtrDispose(h);
}

TEST(AlignedDSPtr, ManyThreadsMakeAndDisposeBlocks) {
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([] {
            // Sizes run from 64 to 263 while the four threads register and unregister at the same
            // time. A lost or mixed-up registry entry would show as a wrong size or a failed
            // dispose.
            for (int i = 0; i < 200; ++i) {
                UHandle h = AlignedDSPtrNewAligned(64 + i, 16);
                ASSERT_NE(h, nullptr);
                ASSERT_EQ(AlignedDSPtrSize(h), 64 + i);
                ASSERT_EQ(AlignedDSPtrDispose(h), kMgErrNone);
            }
        });
    for (auto& th : threads)
        th.join();
}

// The result describes the proxy's data space as a cluster of three: an aligned block, a header
// cluster and a parameter cluster with one element per terminal.
TEST(ProxyCallerDSTDNew, TwoTerminalsOneFlaggedVoid) {
    // Function descriptor: 2 terminals, a word, flags {0, 0x400}, then I32 and DBL.
    const auto fd =
        V(TDDesc(functionCode, 0, Cat(U16(2), U16(0), U16(0), U16(0x400), TDScalar(kTDI32), TDScalar(kTDDBL))));
    const TD* fdp = T(fd);
    UHandle h = ProxyCallerDSTDNew(&fdp);
    ASSERT_NE(h, nullptr);
    const TD* td = TDAt(*h);
    // The descriptor's own size word must agree with the handle that holds it, with no slack at
    // the end.
    EXPECT_EQ(TDSize(td), DSGetHandleSize(h));
    ASSERT_EQ(TDCode(td), kTDCluster);
    ASSERT_EQ(TDEltCount(td), 3);
    const TD* block = TDNthElt(td, 0);
    EXPECT_EQ(TDCode(block), kTDAlignedBlock);
    EXPECT_EQ(DataSize(block), 328);
    const TD* hdr = TDNthElt(td, 1);
    EXPECT_EQ(TDEltCount(hdr), 11);
    // Eleven element descriptors of 4 bytes follow 6 bytes of size, code, flags and count, which
    // makes 50.
    EXPECT_EQ(TDSize(hdr), 4 * 11 + 6);
    const TD* params = TDNthElt(td, 2);
    EXPECT_EQ(TDFlags(params), kTDFlagNoHandles);
    ASSERT_EQ(TDEltCount(params), 2);
    EXPECT_EQ(TDCode(TDNthElt(params, 0)), kTDI32);
    // The second terminal is a DBL, but its flag word 0x400 turns it into a void, which keeps its
    // position in the cluster without taking data.
    EXPECT_EQ(TDCode(TDNthElt(params, 1)), kTDVoid);
    // 328 for the block, 44 for the header and 4 for the I32 make 376; the void adds nothing.
    EXPECT_EQ(DataSize(td), 328 + 44 + 4);
    DSDisposeHandle(h);
}

// ---- Substrings ----------------------------------------------------------------------------------

TEST(QXSubString, LongStringHandleEditedInPlace) {
    UHandle h = valutil::NewStr("abcdef");
    QXSubString s = QXSubString::OnLStrHandle(&h);
    // Arguments are the text, its length, the offset and the number of characters removed. Taking
    // 3 characters at offset 2 out of "abcdef" leaves "ab" and "f" around the "X".
    ASSERT_EQ(s.Replace("X", 1, 2, 3), kMgErrNone);
    EXPECT_EQ(valutil::Str(h), "abXf");
    // An edit may move the handle's data, so the view has to refresh its own text and len along
    // with the handle.
    EXPECT_EQ(std::string(s.text, size_t(s.len)), "abXf");
    // Offset -1 stands for the end of the string, so this appends.
    ASSERT_EQ(s.Replace("yz", 2, -1, 0), kMgErrNone);
    EXPECT_EQ(valutil::Str(h), "abXfyz");
    ASSERT_EQ(s.InsertCStr("--", 0), kMgErrNone);
    EXPECT_EQ(valutil::Str(h), "--abXfyz");
    ASSERT_EQ(s.AppendPrintf("%d", 42), kMgErrNone);
    EXPECT_EQ(valutil::Str(h), "--abXfyz42");
    ASSERT_EQ(s.Printf("x=%d", 7), kMgErrNone);
    EXPECT_EQ(valutil::Str(h), "x=7");
    // The source points into the very text being replaced. The "7" of "x=7" must survive although
    // the edit shrinks that same buffer.
    ASSERT_EQ(s.SetSubStr(QXSubString::FromBuf(s.text + 2, 1)), kMgErrNone) << "a source inside the view";
    EXPECT_EQ(valutil::Str(h), "7");
    qxtest::ReportCapture reports;
    // The string is one character long, so removing 5 from offset 0 is out of range and is both
    // refused and reported.
    EXPECT_EQ(s.Replace("q", 1, 0, 5), kMgErrArg);
    EXPECT_EQ(reports.Count("BadParams"), 1);
    // The view was given the address of h, so it can set h to null when it frees it. No dispose
    // follows for that reason.
    ASSERT_EQ(s.Resize(0), kMgErrNone);
    EXPECT_EQ(h, nullptr) << "length 0 frees the handle";
    EXPECT_EQ(s.text, nullptr);
}

TEST(QXSubString, AppendPrintfOnText) {
    UHandle h = valutil::NewStr("x=");
    QXSubString s = QXSubString::OnLStrHandle(&h);
    ASSERT_EQ(s.AppendPrintf("%d", 42), kMgErrNone);
    EXPECT_EQ(valutil::Str(h), "x=42");
    DSDisposeHandle(h);
}

TEST(QXSubString, ShortStringBufferLimits) {
    uChar buf[256];
    // The filler makes sure that a zero found at buf[255] was written by Resize.
    std::memset(buf, 0xEE, sizeof buf);
    buf[0] = 0;
    QXSubString s = QXSubString::OnPStrBuf(buf);
    ASSERT_EQ(s.Resize(254), kMgErrNone);
    EXPECT_EQ(buf[0], 254);
    EXPECT_EQ(buf[255], 0);
    // A length byte could hold 255, but the terminator would then fall at index 256, one past the
    // buffer. At 254 it takes the last byte, index 255.
    EXPECT_EQ(s.Resize(255), kMgErrArg);
    EXPECT_EQ(s.len, 254);
}

TEST(QXSubString, CBufferAndReadOnly) {
    char buf[8] = "abc";
    // The capacity of 8 includes the terminator: "abc" plus "defg" needs exactly 8 bytes, and one
    // more character is refused with the text unchanged.
    QXSubString s = QXSubString::OnCBuf(8, buf, 3);
    ASSERT_EQ(s.AppendCStr("defg"), kMgErrNone);
    EXPECT_STREQ(buf, "abcdefg");
    EXPECT_EQ(s.AppendCStr("h"), kMgErrArg);
    EXPECT_STREQ(buf, "abcdefg");
    qxtest::ReportCapture reports;
    // A view from FromBuf is read-only, so edits and resizes fail, each with its own report.
    QXSubString ro = QXSubString::FromBuf("const", 5);
    EXPECT_EQ(ro.AppendCStr("x"), kMgErrArg);
    EXPECT_EQ(reports.Count("Can't Change Fixed Strings!"), 1);
    EXPECT_EQ(ro.Resize(2), kMgErrArg);
    EXPECT_EQ(reports.Count("Cant resize fixed strings"), 1);
    char out[4];
    // Text that is too long is cut, not refused: a size of 4 leaves three characters and the
    // terminator.
    ASSERT_EQ(QXSubString::FromBuf("hello", 5).ToCStr(out, 4), kMgErrNone);
    EXPECT_STREQ(out, "hel");
}

TEST(QXSubString, OwnBufferSpillsAndComesBack) {
    const int64 before = MemHandleBytes();
    QXSubStringBuf own;
    QXSubString s = QXSubString::InitOwnBuf(&own);
    ASSERT_EQ(s.SetCStr("0123456789"), kMgErrNone);
    EXPECT_EQ(s.text, own.buffer);
    // 300 characters do not fit the built-in buffer, so the text moves to a handle. Shrinking to
    // 20 brings it back and frees that handle, which the byte count at the end confirms.
    ASSERT_EQ(s.Resize(300), kMgErrNone);
    EXPECT_EQ(own.spilled, 1);
    EXPECT_EQ(std::string(s.text, 10), "0123456789");
    std::memset(s.text + 10, 'z', 290);
    ASSERT_EQ(s.Resize(20), kMgErrNone);
    EXPECT_EQ(own.spilled, 0);
    EXPECT_EQ(own.handle, nullptr);
    EXPECT_EQ(s.text, own.buffer);
    EXPECT_EQ(std::string(s.text, 20), "0123456789zzzzzzzzzz");
    EXPECT_EQ(MemHandleBytes(), before);
}

TEST(QXSubString, AZShortString) {
    UHandle h = AZNewHandle(6);
    // The literal is split because a hex escape takes in every hex digit after it, so "\x03abc"
    // would be read as one character. The "!!" stands for data behind the short string that edits
    // must shift but keep.
    std::memcpy(*h,
                "\x03"
                "abc"
                "!!",
                6);
    QXSubString s = QXSubString::OnAZPStr(h);
    ASSERT_EQ(s.AppendCStr("de"), kMgErrNone);
    EXPECT_EQ((*h)[0], 5);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(*h), 8), std::string("\x05"
                                                                       "abcde"
                                                                       "!!",
                                                                       8));
    // Null text of length 0 makes this a pure deletion: "abcd" goes, leaving "e" with a length
    // byte of 1 and the "!!" directly behind it.
    ASSERT_EQ(s.Replace(nullptr, 0, 0, 4), kMgErrNone);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(*h), 4), std::string("\x01"
                                                                       "e!!",
                                                                       4));
    AZDisposeHandle(h);
}

TEST(QXSubString, Comparisons) {
    const auto ab = QXSubString::FromBuf("ab", 2);
    // When one string is a prefix of the other, the shorter sorts first; the empty string, even
    // with a null pointer, sorts before "ab".
    EXPECT_EQ(ab.Cmp(QXSubString::FromBuf("abc", 3)), -1);
    EXPECT_EQ(QXSubString::FromBuf("AB", 2).CaseCmp(ab), 0);
    EXPECT_EQ(QXSubString::FromBuf(nullptr, 0).Cmp(ab), -1);
    EXPECT_EQ(ab.CmpBuf(nullptr, 0), 1);
}

TEST(LStrSetBounded, BoundAndFixedRoom) {
    UHandle h = DSNewHClr(4 + 4);
    // Text over the bound is cut and still counts as success: six characters become four.
    EXPECT_EQ(LStrSetBounded(&h, "abcdef", 6, 4), kMgErrNone);
    EXPECT_EQ(valutil::Str(h), "abcd");
    EXPECT_EQ(LStrSetBounded(&h, "ab", 2, 5), kMgErrArg) << "room 4 is not the bound 5";
    TDPutI32(*h, 4);
    // A fixed size keeps all 4 characters of room in use, so "xy" is padded with two zero bytes.
    EXPECT_EQ(LStrSetBounded(&h, "xy", 2, TDLimitFixed(4)), kMgErrNone);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(*h + 4), 4), std::string("xy\0\0", 4));
    DSDisposeHandle(h);
}

// ---- Typed pointers and arrays -----------------------------------------------------------------------

TEST(QXDataPtr, TimestampsAsDoubles) {
    const TD* ts = BuiltinTD(kBTDTimestamp);
    ASSERT_NE(ts, nullptr);
    // The fraction counts in units of 2^-32, so 0x80000000 is one half, added to 1 second.
    AbsTime t{0, 0x80000000u, 1, 0};
    QXDataPtr p{ts, &t};
    EXPECT_DOUBLE_EQ(p.GetDouble(), 1.5);
    // The fraction is added upwards even for negative times: the seconds words hold -2, and -2 +
    // 0.5 gives -1.5.
    AbsTime neg{0, 0x80000000u, 0xFFFFFFFEu, -1}; // -1.5
    QXDataPtr n{ts, &neg};
    EXPECT_DOUBLE_EQ(n.GetDouble(), -1.5);
    double d = 0;
    QXDataPtr dp{BuiltinTD(kTDDBL), &d};
    dp.SetAbsTime(t);
    EXPECT_DOUBLE_EQ(d, 1.5);
    AbsTime back{};
    ASSERT_EQ(dp.GetAbsTime(&back), kMgErrNone);
    EXPECT_EQ(back.secLo, 1u);
    EXPECT_EQ(back.fracHi, 0x80000000u);
}

TEST(QXDataPtr, ClusterElementsAndConversion) {
    const auto cl = V(TDClusterOf(TDScalar(kTDI16), TDScalar(kTDDBL), TDStringOf()));
    // The elements are packed without padding: the I16 at 0, the DBL at 2 and the string handle at
    // 10, 14 bytes together.
    uChar v[14] = {};
    QXDataPtr p{T(cl), v};
    ASSERT_EQ(p.InflateDefault(), kMgErrNone);
    EXPECT_EQ(p.NumElts(), 3);
    p.Elt(1).SetDouble(2.75);
    int32 i = 0;
    // Conversion to an integer rounds instead of truncating, so 2.75 reads as 3.
    ASSERT_EQ(p.Elt(1).GetNum(kTDI32, &i), kMgErrNone);
    EXPECT_EQ(i, 3);
    const int32 seven = 7;
    ASSERT_EQ(p.Elt(0).SetNum(kTDI32, &seven), kMgErrNone);
    // The 32-bit read also picks up the first two bytes of the DBL, so the mask keeps just the
    // I16.
    EXPECT_EQ(I32At(v) & 0xFFFF, 7);
    UHandle s = valutil::NewStr("hi");
    ASSERT_EQ(p.Elt(2).ConvertFrom(BuiltinTD(kBTDString), &s, 0), kMgErrNone);
    EXPECT_EQ(valutil::Str(valutil::Ld(v + 10)), "hi");
    // The test disposes its own source handle while Deflate frees the element's, so the converted
    // string has to be a separate handle.
    DSDisposeHandle(s);
    p.Deflate();
    EXPECT_EQ(valutil::Ld(v + 10), nullptr);
}

TEST(QXArrayPtr, EditsAnArrayInPlace) {
    const auto arr = V(TDArrayOf(TDScalar(kTDI32)));
    UHandle h = nullptr;
    QXDataPtr p{T(arr), &h};
    QXArrayPtr a = p.AsArray1D();
    const double src[3] = {1.6, -2.2, 3.5};
    // The null handle is allocated by this call, and the doubles are rounded to 2, -2 and 4.
    ASSERT_EQ(a.SetFromBuffer(kTDDBL, src, 3), kMgErrNone);
    ASSERT_NE(h, nullptr);
    EXPECT_EQ(a.NumElts(), 3);
    EXPECT_EQ(I32At(a.EltCursor(1).ptr), -2);
    // Edit in place through a cursor.
    QXArrayCursor c = a.FirstElt();
    // The loop ends on equality, so stepping by the stride must land exactly on the end cursor;
    // three steps of 4 bytes do.
    for (uChar* q = c.ptr; q != a.EndCursor().ptr; q += c.stride)
        TDPutI32(q, I32At(q) * 10);
    float out[5];
    int32 count = 0;
    // out starts uninitialized, so the zeros checked in its last two slots come from the call,
    // while count reports the 3 real elements.
    ASSERT_EQ(a.CopyToBuffer(kTDSGL, out, 5, &count), kMgErrNone);
    EXPECT_EQ(count, 3);
    EXPECT_EQ(out[0], 20.0f);
    EXPECT_EQ(out[1], -20.0f);
    EXPECT_EQ(out[2], 40.0f);
    EXPECT_EQ(out[3], 0.0f);
    EXPECT_EQ(out[4], 0.0f);
    ASSERT_EQ(a.Resize(0), kMgErrNone);
    EXPECT_EQ(h, nullptr);
}

TEST(NumArray1D, OwnsItsHandle) {
    const int64 before = MemHandleBytes();
    {
        // The inner scope runs the destructor before the byte count is compared.
        NumArray1D n(kTDU16);
        const uInt16 vals[4] = {1, 2, 3, 65535};
        ASSERT_EQ(n.array.SetFromBuffer(kTDU16, vals, 4), kMgErrNone);
        EXPECT_EQ(n.array.NumElts(), 4);
        int32 count;
        int32 out[4];
        ASSERT_EQ(n.array.CopyToBuffer(kTDI32, out, 4, &count), kMgErrNone);
        // 65535 must widen as unsigned; sign extension would give -1.
        EXPECT_EQ(out[3], 65535);
    }
    EXPECT_EQ(MemHandleBytes(), before);
}

TEST(QXStrWrapper, IKQStrSlots) {
    UHandle text = valutil::NewStr("wrapped");
    QXStrWrapper w(reinterpret_cast<LStrHandle>(text));
    IKQStr* s = &w;
    EXPECT_EQ(s->GetLength(), 7);
    EXPECT_EQ(std::string(s->GetBuffer(), 7), "wrapped");
    EXPECT_EQ(s->GetWriteBuffer(), s->GetBuffer());
    void* out = &out;
    // Even the wrapper's own interface id is refused, and the reference calls return 0: its
    // lifetime is that of the local variable, not of a count.
    EXPECT_EQ(s->QueryInterface(kIIDKQStr, &out), kIKQNoInterface);
    EXPECT_EQ(s->AddRef(), 0);
    EXPECT_EQ(s->Release(), 0);
    ASSERT_EQ(s->SetLength(3, 1), kMgErrNone);
    EXPECT_EQ(std::string(s->GetBuffer(), 3), "wra");
    ASSERT_EQ(StrHolderSetCStr(&w, "c text"), kMgErrNone);
    EXPECT_EQ(s->GetLength(), 6);
    // The wrapper borrows the handle. Its edits may move the text, but the handle value stays the
    // same, so the test can still dispose it here.
    DSDisposeHandle(text);
}

} // namespace
