// Tests of the type cast: numbers to and from their big-endian bytes, strings
// to and from numeric arrays, clusters to and from bytes, images whose sizes
// do not divide the destination's elements, short images, the old Boolean
// image, resets, and sources whose counts pass their handles.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "mgsource/memory/memory.h"
#include "qxsource/typeddata/dataops.h"
#include "qxsource/typeddata/gencode.h"
#include "qxsource/typeddata/tdimage.h"
#include "qxsource/typeddata/typecast.h"
#include "tests/qxsource/typeddata/value_util.h"

namespace {

using namespace qxtd;
using valutil::Bytes;

// Descriptors come as arrays whose lengths differ by type. Copying them into Bytes gives them one
// type, so they can share helpers and case tables.
template <size_t N> Bytes B(const std::array<uChar, N>& a) {
    return Bytes(a.begin(), a.end());
}
// The result points into b and stays valid only while b lives and is not resized.
const TD* T(const Bytes& b) {
    return TDAt(b.data());
}

const Bytes kStr = B(TDStringOf());
const Bytes kI32 = B(TDScalar(kTDI32));
const Bytes kU32 = B(TDScalar(kTDU32));
const Bytes kSGL = B(TDScalar(kTDSGL));
const Bytes kBool = B(TDScalar(kTDBoolean));
const Bytes kI16Arr = B(TDArrayOf(TDScalar(kTDI16)));
const Bytes kU32Arr = B(TDArrayOf(TDScalar(kTDU32)));
const Bytes kU8Arr = B(TDArrayOf(TDScalar(kTDU8)));
const Bytes kBoolArr = B(TDArrayOf(TDScalar(kTDBoolean)));
const Bytes kEnum3 = B(TDEnumOf(kTDEnumU8, "a", "b", "c"));
// The image of this cluster is 1 + 2 + 4 = 7 bytes without padding, whatever the layout in memory.
const Bytes kClu = B(TDClusterOf(TDScalar(kTDU8), TDScalar(kTDU16), TDScalar(kTDI32)));
const Bytes kCluArr = B(TDArrayOf(TDClusterOf(TDScalar(kTDU8), TDScalar(kTDU16))));

UHandle Str(const Bytes& b) {
    // Building the string from a range keeps zero bytes, which a C string would cut off. The
    // caller disposes the handle.
    return valutil::NewStr(std::string(b.begin(), b.end()));
}
Bytes StrBytes(UHandle h) {
    // A null handle counts as an empty string. Otherwise the handle holds an int32 length followed
    // by that many bytes.
    if (!h) return {};
    return Bytes(*h + 4, *h + 4 + valutil::I32At(*h));
}

// A 1-D array handle of elements of size s (native order) from raw bytes.
UHandle Arr(int32 count, const Bytes& elts) {
    UHandle h = DSNewHClr(int32(4 + elts.size()));
    // The count is stored as given and not checked against elts, which lets a test build an array
    // that claims more than its handle holds.
    TDPutI32(*h, count);
    if (!elts.empty()) std::memcpy(*h + 4, elts.data(), elts.size());
    return h;
}
template <class V> std::vector<V> Elts(UHandle h) {
    // The count in the handle is trusted here, so this is meant for results whose count is right.
    // A null handle gives no elements.
    std::vector<V> out(h ? size_t(valutil::I32At(*h)) : 0);
    if (!out.empty()) std::memcpy(out.data(), *h + 4, out.size() * sizeof(V));
    return out;
}

// Offsets of a cluster's elements in memory.
std::vector<int32> Offsets(const TD* cluster) {
    std::vector<int32> out;
    int32 off = 0;
    for (int32 k = 0; k < TDEltCount(cluster); ++k) {
        const TD* e = TDNthElt(cluster, k);
        // Alignment comes before the offset is recorded, and the size is added after it. Taking
        // both from AlignDatum and DataSize keeps the tests independent of the layout in force.
        off = AlignDatum(e, off);
        out.push_back(off);
        off += DataSize(e);
    }
    return out;
}
template <class V> V At(const uChar* base, int32 off) {
    V v;
    // In a packed cluster a field may sit at an odd offset, so the value is copied by bytes and
    // not read through a V pointer. Put does the same for writing.
    std::memcpy(&v, base + off, sizeof v);
    return v;
}
template <class V> void Put(uChar* base, int32 off, V v) {
    std::memcpy(base + off, &v, sizeof v);
}

TEST(TypeCastCore, NumberToStringAndBack) {
    const int32 v = 0x01020304;
    UHandle s = nullptr;
    ASSERT_EQ(TypeCastCore(T(kI32), &v, T(kStr), &s, 0), kMgErrNone);
    // The image is big-endian while the I32 in memory is little-endian, so the most significant
    // byte, 1, comes first.
    EXPECT_EQ(StrBytes(s), (Bytes{1, 2, 3, 4}));
    int32 back = 0;
    ASSERT_EQ(TypeCastCore(T(kStr), s, T(kI32), &back, 0), kMgErrNone);
    EXPECT_EQ(back, v);
    const float one = 1.0f;
    uInt32 bits = 0;
    ASSERT_EQ(TypeCastCore(T(kSGL), &one, T(kU32), &bits, 0), kMgErrNone);
    // A number to number cast keeps the bits and not the value: 1.0f has sign 0, biased exponent
    // 127 and an empty fraction, which is 0x3F800000.
    EXPECT_EQ(bits, 0x3F800000u);
    DSDisposeHandle(s);
}

TEST(TypeCastCore, ShortImagesReadAsZeroForScalars) {
    struct Case {
        Bytes src;
        int32 expect;
    };
    // The missing bytes are the low-order ones, because the image is big-endian: {1, 2} reads as
    // 0x01020000. A fifth byte is ignored.
    const Case cases[] = {
        {{}, 0}, {{1}, 0x01000000}, {{1, 2}, 0x01020000}, {{1, 2, 3}, 0x01020300}, {{1, 2, 3, 4, 5}, 0x01020304}};
    for (const Case& c : cases) {
        UHandle s = Str(c.src);
        // Starting from -1 shows that the missing bytes are written as zero and not merely left as
        // they were.
        int32 out = -1;
        ASSERT_EQ(TypeCastCore(T(kStr), s, T(kI32), &out, 0), kMgErrNone);
        EXPECT_EQ(out, c.expect);
        DSDisposeHandle(s);
    }
    // From an array of bytes too.
    UHandle a = Arr(2, {1, 2});
    int32 out = -1;
    ASSERT_EQ(TypeCastCore(T(kU8Arr), a, T(kI32), &out, 0), kMgErrNone);
    EXPECT_EQ(out, 0x01020000);
    DSDisposeHandle(a);
}

TEST(TypeCastCore, StringToNumericArraysDropsPartialElements) {
    struct Case {
        const Bytes* dst;
        size_t bytes;
        int32 elements;
    };
    const Bytes src = {1, 2, 3, 4, 5, 6, 7, 8, 9};
    // The element count is the byte count divided by the element size, rounded down: 5 / 2 = 2, 7
    // / 4 = 1 and 9 / 4 = 2.
    const Case cases[] = {{&kI16Arr, 5, 2}, {&kI16Arr, 1, 0}, {&kU32Arr, 7, 1}, {&kU32Arr, 9, 2}, {&kU8Arr, 9, 9}};
    for (const Case& c : cases) {
        UHandle s = Str(Bytes(src.begin(), src.begin() + long(c.bytes)));
        UHandle out = nullptr;
        ASSERT_EQ(TypeCastCore(T(kStr), s, T(*c.dst), &out, 0), kMgErrNone);
        // Even one byte cast to I16s, which gives no elements, must yield an allocated array with
        // a count of 0.
        ASSERT_NE(out, nullptr);
        EXPECT_EQ(valutil::I32At(*out), c.elements);
        DSDisposeHandle(out);
        DSDisposeHandle(s);
    }
    UHandle s = Str({1, 2, 3, 4, 5});
    UHandle out = nullptr;
    ASSERT_EQ(TypeCastCore(T(kStr), s, T(kI16Arr), &out, 0), kMgErrNone);
    EXPECT_EQ(Elts<int16>(out), (std::vector<int16>{0x0102, 0x0304}));
    // And the array back to its bytes; then to U32s (6 bytes: one element).
    UHandle bytes = nullptr;
    ASSERT_EQ(TypeCastCore(T(kI16Arr), out, T(kStr), &bytes, 0), kMgErrNone);
    EXPECT_EQ(StrBytes(bytes), (Bytes{1, 2, 3, 4}));
    // These are native-order I16s: 02 01 is 0x0102. Their image is the bytes 1 to 6, of which the
    // first four make one U32 and the last two are dropped.
    UHandle three = Arr(3, {0x02, 0x01, 0x04, 0x03, 0x06, 0x05});
    UHandle u32 = nullptr;
    ASSERT_EQ(TypeCastCore(T(kI16Arr), three, T(kU32Arr), &u32, 0), kMgErrNone);
    EXPECT_EQ(Elts<uInt32>(u32), (std::vector<uInt32>{0x01020304}));
    for (UHandle h : {s, out, bytes, three, u32})
        DSDisposeHandle(h);
}

TEST(TypeCastCore, EnumsAreClamped) {
    for (uChar v : {uChar(0), uChar(2), uChar(3), uChar(7), uChar(255)}) {
        UHandle s = Str({v});
        uChar e = 9;
        ASSERT_EQ(TypeCastCore(T(kStr), s, T(kEnum3), &e, 0), kMgErrNone);
        // The enum has the items 0 to 2, so 3, 7 and 255 all become 2, the last item.
        EXPECT_EQ(e, v < 3 ? v : 2);
        DSDisposeHandle(s);
    }
}

TEST(TypeCastCore, ClusterToBytesAndBack) {
    const std::vector<int32> off = Offsets(T(kClu));
    // Both v and back start zeroed, so any padding between the elements is equal and the whole
    // buffers can be compared below.
    std::vector<uChar> v(size_t(DataSize(T(kClu))), 0);
    Put<uChar>(v.data(), off[0], 1);
    Put<uInt16>(v.data(), off[1], 0x0203);
    Put<int32>(v.data(), off[2], 4);
    UHandle s = nullptr;
    ASSERT_EQ(TypeCastCore(T(kClu), v.data(), T(kStr), &s, 0), kMgErrNone);
    EXPECT_EQ(StrBytes(s), (Bytes{1, 2, 3, 0, 0, 0, 4}));
    std::vector<uChar> back(v.size(), 0);
    ASSERT_EQ(TypeCastCore(T(kStr), s, T(kClu), back.data(), 0), kMgErrNone);
    EXPECT_EQ(back, v);
    // A short image: the missing bytes read as zero.
    const Bytes full = {1, 2, 3, 0, 0, 0, 4};
    for (size_t len = 0; len < full.size(); ++len) {
        SCOPED_TRACE(len);
        UHandle cut = Str(Bytes(full.begin(), full.begin() + long(len)));
        // The filler 0xEE would show through in any element that the cast failed to write.
        std::vector<uChar> part(v.size(), 0xEE);
        ASSERT_EQ(TypeCastCore(T(kStr), cut, T(kClu), part.data(), 0), kMgErrNone);
        EXPECT_EQ(At<uChar>(part.data(), off[0]), len >= 1 ? 1 : 0);
        // With two bytes the U16 has only its high byte, so it reads 0x0200 and not 0x0002.
        EXPECT_EQ(At<uInt16>(part.data(), off[1]), len >= 3 ? 0x0203 : len == 2 ? 0x0200 : 0);
        // The I32 stays 0 for every length tried, because its one nonzero byte is the seventh and
        // the loop stops at six.
        EXPECT_EQ(At<int32>(part.data(), off[2]), 0);
        DSDisposeHandle(cut);
    }
    DSDisposeHandle(s);
}

TEST(TypeCastCore, StringToClusterArray) {
    const TD* elt = TDArrayElt(T(kCluArr));
    const std::vector<int32> off = Offsets(elt);
    const int32 stride = DataSize(elt);
    // An element takes 3 bytes in the image, whatever its stride in memory, so 7 bytes give two
    // elements and the final 5 is dropped.
    UHandle s = Str({1, 0, 2, 3, 0, 4, 5});
    UHandle out = nullptr;
    ASSERT_EQ(TypeCastCore(T(kStr), s, T(kCluArr), &out, 0), kMgErrNone);
    ASSERT_NE(out, nullptr);
    ASSERT_EQ(valutil::I32At(*out), 2);
    // The count alone does not prove that the handle is large enough for two elements at the
    // memory stride.
    ASSERT_GE(DSGetHandleSize(out), 4 + 2 * stride);
    const uChar* e = *out + 4;
    EXPECT_EQ(At<uChar>(e, off[0]), 1);
    EXPECT_EQ(At<uInt16>(e, off[1]), 2);
    EXPECT_EQ(At<uChar>(e + stride, off[0]), 3);
    EXPECT_EQ(At<uInt16>(e + stride, off[1]), 4);
    UHandle bytes = nullptr;
    ASSERT_EQ(TypeCastCore(T(kCluArr), out, T(kStr), &bytes, 0), kMgErrNone);
    EXPECT_EQ(StrBytes(bytes), (Bytes{1, 0, 2, 3, 0, 4}));
    DSDisposeHandle(bytes);
    DSDisposeHandle(out);
    DSDisposeHandle(s);
}

TEST(TypeCastCore, OldBooleans) {
    const uChar t = 1;
    UHandle s = nullptr;
    // The last argument selects the old Boolean image: one Boolean takes 16 bits and TRUE sets the
    // top one, giving 0x80, 0.
    ASSERT_EQ(TypeCastCore(T(kBool), &t, T(kStr), &s, 1), kMgErrNone);
    EXPECT_EQ(StrBytes(s), (Bytes{0x80, 0}));
    uChar back = 0;
    ASSERT_EQ(TypeCastCore(T(kStr), s, T(kBool), &back, 1), kMgErrNone);
    EXPECT_EQ(back, 1);
    UHandle arr = Arr(3, {1, 0, 1});
    UHandle packed = nullptr;
    ASSERT_EQ(TypeCastCore(T(kBoolArr), arr, T(kStr), &packed, 1), kMgErrNone);
    // An array packs one bit per element from the top bit down and fills up to 16 bits: 1, 0, 1
    // becomes binary 10100000, which is 0xA0, then a zero byte.
    EXPECT_EQ(StrBytes(packed), (Bytes{0xA0, 0}));
    UHandle unpacked = nullptr;
    ASSERT_EQ(TypeCastCore(T(kStr), packed, T(kBoolArr), &unpacked, 1), kMgErrNone);
    // The image does not record that there were three elements, so unpacking gives one for each of
    // its 16 bits, and the 13 fill bits read as FALSE.
    std::vector<uChar> expect(16, 0);
    expect[0] = expect[2] = 1;
    EXPECT_EQ(Elts<uChar>(unpacked), expect);
    for (UHandle h : {s, arr, packed, unpacked})
        DSDisposeHandle(h);
}

TEST(TypeCastCore, NeverReadsPastTheSource) {
    // Counts larger than their handles.
    UHandle arr = Arr(1000, {0x02, 0x01, 0x04, 0x03});
    UHandle out = nullptr;
    ASSERT_EQ(TypeCastCore(T(kI16Arr), arr, T(kStr), &out, 0), kMgErrNone);
    // The count says 1000 but the handle holds two I16s, so the image must stop after four bytes.
    EXPECT_EQ(StrBytes(out), (Bytes{1, 2, 3, 4}));
    UHandle str = Str({1, 2});
    // The length now claims 500 bytes where two exist. The cast must read those two and treat the
    // rest as zero, as for a short image.
    TDPutI32(*str, 500);
    int32 v = -1;
    ASSERT_EQ(TypeCastCore(T(kStr), str, T(kI32), &v, 0), kMgErrNone);
    EXPECT_EQ(v, 0x01020000);
    for (UHandle h : {arr, out, str})
        DSDisposeHandle(h);
}

TEST(TypeCast, NullSourceResetsAndSlot504IsFilled) {
    // One block of types: the string at 0, the I32 at 8.
    Bytes block = kStr;
    block.insert(block.end(), kI32.begin(), kI32.end());
    UHandle types = DSNewHandle(int32(block.size()));
    std::memcpy(*types, block.data(), block.size());
    UHandle s = Str({1, 2});
    // Types are passed as a handle and a byte offset, the source first. A null source resets the
    // destination: a string handle becomes null here, and a number becomes 0 below.
    ASSERT_EQ(TypeCast(types, 8, types, 0, nullptr, &s, 0), kMgErrNone);
    EXPECT_EQ(s, nullptr);
    int32 v = 7;
    ASSERT_EQ(TypeCast(types, 0, types, 8, nullptr, &v, 0), kMgErrNone);
    EXPECT_EQ(v, 0);
    const int32 x = 0x01020304;
    ASSERT_EQ(TypeCast(types, 8, types, 0, &x, &s, 0), kMgErrNone);
    EXPECT_EQ(StrBytes(s), (Bytes{1, 2, 3, 4}));
    // The block is 12 bytes long, so offset 400 lies outside it and must be refused before any
    // descriptor is read there.
    EXPECT_EQ(TypeCast(types, 400, types, 0, &x, &s, 0), kMgErrArg);
    int32 n = 0;
    const GenCodeEntry* list = TypeCastGenCodeList(&n);
    ASSERT_EQ(n, 1);
    EXPECT_EQ(list[0].slot, 504);
    DSDisposeHandle(s);
    DSDisposeHandle(types);
}

} // namespace
