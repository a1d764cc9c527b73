// Test helpers for the flattened form and data comparison: descriptors built
// at run time, a value holder that frees what the value owns, random
// descriptors and values (fixed seeds), and an equality model of values
// written from the comparison rules, independently of the engine's walks.
#pragma once

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <initializer_list>
#include <random>
#include <string>
#include <vector>

#include "mgsource/files/pathmgr.h"
#include "mgsource/memory/memory.h"
#include "qxdata/td.h"
#include "qxsource/typeddata/dataops.h"
#include "qxsource/typeddata/tdvalidate.h"
#include "tests/qxsource/typeddata/value_util.h"

namespace flatutil {

using Bytes = std::vector<uInt8>;

// The result points into the vector's own storage, so it holds only until the vector is resized or
// destroyed.
inline const TD* T(const Bytes& b) {
    return TDAt(b.data());
}
// Low byte first, the native order of descriptors in memory; the stored form a peer sends is
// big-endian and goes through the reader and writer instead.
inline void PutU16(Bytes& b, uInt16 v) {
    b.push_back(uInt8(v));
    b.push_back(uInt8(v >> 8));
}
inline void PutI32(Bytes& b, int32 v) {
    for (int i = 0; i < 4; ++i)
        b.push_back(uInt8(uInt32(v) >> (8 * i)));
}
// Overwrites four bytes in place, where the vector overload appends. The copy goes through memcpy
// because the destination may be unaligned.
inline void PutI32(void* p, int32 v) {
    std::memcpy(p, &v, 4);
}
inline void PutI16(void* p, int16 v) {
    std::memcpy(p, &v, 2);
}
inline int16 I16At(const void* p) {
    int16 v;
    std::memcpy(&v, p, 2);
    return v;
}
using valutil::I32At;
using valutil::Ld;
using valutil::NewStr;
using valutil::St;
using valutil::Str;

// {size, code, flags, body}.
inline Bytes Desc(uInt8 code, const Bytes& body) {
    Bytes b;
    // The size word counts the four header bytes too, so an empty body gives 4. It is 16 bits
    // wide, so body plus header must stay within 65535.
    PutU16(b, uInt16(4 + body.size()));
    b.push_back(code);
    b.push_back(0);
    b.insert(b.end(), body.begin(), body.end());
    return b;
}
// Handle and path codes carry a body even in their simplest form: a zero word for the handle, a
// limit of -1 for the path. The other codes are passed on as a bare header.
inline Bytes Num(uInt8 code) {
    if (code == handleCode) return Desc(code, {0, 0});
    if (code == kTDPath) return Desc(code, {0xFF, 0xFF, 0xFF, 0xFF});
    return Desc(code, {});
}
inline Bytes Str(int32 limit = -1) {
    Bytes body;
    PutI32(body, limit);
    return Desc(kTDString, body);
}
// Each item's name is a length byte and one letter. Three items give the count 3, then 1 'a' 1 'b'
// 1 'c', for a descriptor of 12 bytes.
inline Bytes Enum(uInt8 code, int items) {
    Bytes body;
    PutU16(body, uInt16(items));
    for (int i = 0; i < items; ++i) {
        body.push_back(1);
        body.push_back(uInt8('a' + i));
    }
    if (body.size() & 1) body.push_back(0);
    return Desc(code, body);
}
// Dimensions not given in dims become -1, which means variable size: two dimensions with dims {3}
// are written as 3 and -1.
inline Bytes Array(const Bytes& elt, int ndims, std::vector<int32> dims = {}) {
    Bytes body;
    PutU16(body, uInt16(ndims));
    for (int i = 0; i < ndims; ++i)
        PutI32(body, i < int(dims.size()) ? dims[size_t(i)] : -1);
    body.insert(body.end(), elt.begin(), elt.end());
    return Desc(kTDArray, body);
}
inline Bytes Cluster(const std::vector<Bytes>& elts) {
    Bytes body;
    PutU16(body, uInt16(elts.size()));
    for (const Bytes& e : elts)
        body.insert(body.end(), e.begin(), e.end());
    return Desc(kTDCluster, body);
}
// The name is a length byte and its text, padded so that the inner descriptor starts at an even
// offset. The name "ab" brings the body to 7 bytes and takes a pad byte; "abc" brings it to 8 and
// takes none. The length byte limits names to 255 characters.
inline Bytes Wrapped(const std::string& name, const Bytes& inner) {
    Bytes body;
    PutI32(body, 0);
    body.push_back(uInt8(name.size()));
    body.insert(body.end(), name.begin(), name.end());
    if (body.size() & 1) body.push_back(0);
    body.insert(body.end(), inner.begin(), inner.end());
    return Desc(NamedTypeWrapper, body);
}
inline Bytes Timestamp() {
    Bytes body;
    PutU16(body, kMDTTimestamp);
    const Bytes inner = Cluster({Num(kTDI32), Num(kTDI32), Num(kTDI32), Num(kTDI32)});
    body.insert(body.end(), inner.begin(), inner.end());
    return Desc(kTDMeasure, body);
}
inline Bytes Refnum(uInt16 kind) {
    Bytes body;
    PutU16(body, kind);
    // These two kinds carry a counted name after the kind word; a one-letter name keeps the body
    // even, at 4 bytes.
    if (kind == kRefVISA || kind == kRefIVI) {
        body.push_back(1);
        body.push_back('v');
    }
    return Desc(kTDRefnum, body);
}
// Works on its own copy, so the caller's descriptor is unchanged. Offset 3 is the flags byte that
// Desc sets to zero.
inline Bytes WithFlags(Bytes td, uInt8 flags) {
    td[3] = flags;
    return td;
}

inline std::string Hex(const Bytes& b) {
    static const char kD[] = "0123456789abcdef";
    std::string s;
    for (uInt8 c : b) {
        s += kD[c >> 4];
        s += kD[c & 15];
    }
    return s;
}

// Elements follow the int32 count with no padding, so two doubles take 4 + 16 = 20 bytes and the
// first lies at offset 4. The caller owns the handle.
template <class E> UHandle NewArray1D(std::initializer_list<E> elts) {
    UHandle h = DSNewHClr(4 + int32(elts.size() * sizeof(E)));
    PutI32(*h, int32(elts.size()));
    int i = 0;
    for (E e : elts)
        std::memcpy(*h + 4 + sizeof(E) * size_t(i++), &e, sizeof(E));
    return h;
}
// The bytes are the raw elements in row order, and their number must match rows times cols times
// the element size; nothing here checks it.
inline UHandle NewArray2D(int32 rows, int32 cols, const std::vector<uChar>& bytes) {
    UHandle h = DSNewHClr(8 + int32(bytes.size()));
    PutI32(*h, rows);
    PutI32(*h + 4, cols);
    if (!bytes.empty()) std::memcpy(*h + 8, bytes.data(), bytes.size());
    return h;
}
// A DS handle holding bytes (a block of types).
inline UHandle Handle(const Bytes& b) {
    UHandle h = DSNewHandle(int32(b.size()));
    std::memcpy(*h, b.data(), b.size());
    return h;
}

// A value of a descriptor in a zero-filled block; what it owns is freed at
// the end. The descriptor is checked to be sound first.
class Val {
public:
    // Only zero-fills the block and makes no defaults. A test that needs the handles of bounded or
    // fixed types must call InflateDefData before using the value.
    explicit Val(Bytes tdBytes) : td(std::move(tdBytes)) {
        EXPECT_EQ(TDValidate(td.data(), int32(td.size())), kMgErrNone) << Hex(td);
        // The four extra bytes keep data() non-null for a type whose size is 0, such as an empty
        // repeat.
        mData.assign(size_t(DataSize(T(td))) + 4, 0);
    }
    // Walks the block by td, so td must still describe it here, and a handle stored in the block
    // must not be disposed of elsewhere as well.
    ~Val() { DeflateValue(T(td), mData.data()); }
    // A copy would hold the same handles, and both destructors would free them.
    Val(const Val&) = delete;
    Val& operator=(const Val&) = delete;
    uChar* data() { return mData.data(); }

    Bytes td;

private:
    std::vector<uChar> mData;
};

// ---- Random descriptors and values ----------------------------------------------------------

inline Bytes RandomScalar(std::mt19937& rng) {
    static const uInt8 kCodes[] = {kTDI8,  kTDI16, kTDI32, kTDI64, kTDU8,  kTDU16, kTDU32,     kTDU64,
                                   kTDSGL, kTDDBL, kTDEXT, kTDCSG, kTDCDB, kTDCXT, kTDBoolean, kTDU8};
    const int pick = int(rng() % 24);
    if (pick < 16) return Num(kCodes[pick]);
    switch (pick) {
    case 16:
    case 17:
        return Str();
    case 18:
        return Str(int32(rng() % 6));
    case 19:
        return Str(TDLimitFixed(int32(1 + rng() % 5)));
    case 20:
        // Relies on the three enum codes being consecutive. At least one item is made because
        // RandomFill takes a remainder by the item count.
        return Enum(uInt8(kTDEnumU8 + rng() % 3), 1 + int(rng() % 4));
    case 21:
        return Timestamp();
    case 22:
        return Num(kTDPath);
    default:
        return Refnum(kRefTCP);
    }
}

inline Bytes RandomTD(std::mt19937& rng, int depth) {
    const int pick = int(rng() % 10);
    // From depth 3 on only scalars are made, which ends the recursion. Above that, 4 picks in 10
    // are scalars, 3 clusters and 3 arrays.
    if (depth >= 3 || pick < 4) return RandomScalar(rng);
    if (pick < 7) {
        std::vector<Bytes> elts;
        const int n = 1 + int(rng() % 4);
        for (int i = 0; i < n; ++i)
            elts.push_back(RandomTD(rng, depth + 1));
        return Cluster(elts);
    }
    Bytes elt = RandomTD(rng, depth + 1);
    // An array is not made the direct element of another; it is wrapped in a one-element cluster
    // first.
    if (TDCode(T(elt)) == kTDArray) elt = Cluster({elt});
    const int ndims = 1 + int(rng() % 2);
    // Capacities are given only to arrays whose elements own no handles; otherwise pick 9 falls
    // through to a variable array.
    if (pick == 9 && !TDHasHandles(T(elt))) {
        std::vector<int32> dims;
        for (int i = 0; i < ndims; ++i)
            dims.push_back(rng() % 2 ? TDLimitFixed(int32(rng() % 3)) : int32(rng() % 3));
        return Array(elt, ndims, dims);
    }
    return Array(elt, ndims);
}

// Fills a value that holds its type's default with random contents.
inline void RandomFill(const TD* td, uChar* p, std::mt19937& rng) {
    td = TDSkipWrapper(td);
    const int32 code = TDCode(td);
    auto text = [&]() {
        std::string s;
        const int n = int(rng() % 9);
        for (int i = 0; i < n; ++i)
            s += char(rng());
        return s;
    };
    switch (code) {
    case kTDString: {
        const int32 bound = TDStringLimit(td);
        std::string s = text();
        if (bound == -1) {
            if (rng() % 5 == 0) return; // a null handle: the empty string
            // The old handle must go before its slot is overwritten, or it would leak.
            if (UHandle h = Ld(p)) DSDisposeHandle(h);
            St(p, NewStr(s));
            return;
        }
        const int32 cap = TDLimitCount(bound);
        UHandle h = Ld(p);
        if (!h) return;
        // Bounded and fixed strings are written inside the handle the default made, so the text is
        // cut to the capacity. With capacity 5, "ab" gives a bounded string the length 2, while a
        // fixed one keeps length 5 and its last three default bytes.
        const int32 n = int32(s.size()) < cap ? int32(s.size()) : cap;
        std::memcpy(*h + 4, s.data(), size_t(n));
        PutI32(*h, TDLimitIsFixed(bound) ? cap : n);
        return;
    }
    case kTDPath: {
        Path path = reinterpret_cast<Path>(Ld(p));
        const std::string t = rng() % 2 ? "C:\\dir\\file" : "rel\\x";
        FTextToPath(reinterpret_cast<const uChar*>(t.data()), int32(t.size()), &path);
        St(p, reinterpret_cast<UHandle>(path));
        return;
    }
    case kTDEnumU8:
    case kTDEnumU16:
    case kTDEnumU32: {
        // The item count is the first word of the body, at offset 4. The value stays below it, and
        // the low bytes are then copied for the enum's width.
        const uInt32 v = uInt32(rng() % uInt32(TDGetI16(TDBytes(td) + 4)));
        std::memcpy(p, &v, size_t(DataSize(td)));
        return;
    }
    case kTDBoolean:
        p[0] = uChar(rng() % 2);
        return;
    case kTDEXT:
    case kTDCXT: {
        for (int part = 0; part < (code == kTDCXT ? 2 : 1); ++part) {
            // The top bit is the explicit integer bit of the 80-bit format, set here so that the
            // number is normalized.
            const uInt64 m = (uInt64(rng()) << 32 | rng()) | 0x8000000000000000ull;
            // One time in three the exponent is full, giving an infinity or a NaN. Otherwise bit
            // 14 is cleared and bit 0 set, so the exponent is neither zero nor above 0x3FFF and
            // the magnitude stays below 2.
            const uInt16 se = uInt16(rng() % 3 == 0 ? 0x7FFF : (rng() & 0xBFFF) | 1);
            std::memcpy(p + 10 * part, &m, 8);
            std::memcpy(p + 10 * part + 8, &se, 2);
        }
        return;
    }
    case kTDArray: {
        const TD* e = TDArrayElt(td);
        const int32 ndims = TDArrayDims(td);
        const int32 esz = DataSize(e);
        UHandle h = Ld(p);
        const int32 hdr = 4 * ndims;
        if (TDEltCapacity(td) != -1) {
            // Bounded or fixed: the default's handle holds the capacity;
            // the shape keeps within it.
            if (!h) return;
            int64 n = 1;
            for (int32 i = 0; i < ndims; ++i) {
                const int32 d = TDArrayDim(td, i);
                // A fixed dimension keeps its count; a bounded one of 2 becomes 0, 1 or 2. Adding
                // 1 also avoids a remainder by zero when the bound is 0.
                const int32 k = TDLimitIsFixed(d) ? TDLimitCount(d) : int32(rng() % (uInt32(d) + 1));
                PutI32(*h + 4 * i, k);
                n *= k;
            }
            for (int64 i = 0; i < n; ++i)
                RandomFill(e, *h + hdr + i * esz, rng);
            return;
        }
        if (rng() % 6 == 0) return;
        // Room for two dimensions, the most RandomTD makes; a descriptor with more must not reach
        // this point.
        int32 dims[2];
        int64 n = 1;
        for (int32 i = 0; i < ndims; ++i) {
            dims[i] = int32(rng() % 4);
            n *= dims[i];
        }
        if (h) DeflateValue(td, p);
        h = DSNewHClr(hdr + int32(n) * esz);
        for (int32 i = 0; i < ndims; ++i)
            PutI32(*h + 4 * i, dims[i]);
        St(p, h);
        for (int64 i = 0; i < n; ++i) {
            // The defaults must come first: the fill writes bounded and fixed contents into
            // handles that only inflation makes.
            InflateDefData(e, *h + hdr + i * esz);
            RandomFill(e, *h + hdr + i * esz, rng);
        }
        return;
    }
    case kTDCluster: {
        const TD* e = TDClusterFirstElt(td);
        int32 off = 0;
        for (int32 i = 0; i < TDEltCount(td); ++i, e = TDNextElt(e)) {
            RandomFill(e, p + off, rng);
            off += DataSize(e);
        }
        return;
    }
    case kTDMeasure:
    default:
        // Overwrites the whole value with raw bytes, so it suits only types that own no handles,
        // such as the timestamps and refnums RandomScalar makes.
        for (int32 i = 0; i < DataSize(td); ++i)
            p[i] = uChar(rng());
        return;
    }
}

// ---- The equality model ---------------------------------------------------------------------

inline std::string Text(UHandle h) {
    // The length comes from the count, so zero bytes inside the text are kept and compared.
    return h ? std::string(reinterpret_cast<char*>(*h + 4), size_t(I32At(*h))) : std::string();
}

// Equality of two values: numbers and other flat data by bytes, strings by
// text (null is empty), paths by their flattened image, arrays with no
// elements equal whatever their dimensions, other arrays by dimensions and
// elements, clusters by elements.
inline bool ModelEqual(const TD* td, const uChar* a, const uChar* b) {
    td = TDSkipWrapper(td);
    switch (TDCode(td)) {
    case kTDString:
        return Text(Ld(a)) == Text(Ld(b));
    case kTDPath: {
        uChar fa[600], fb[600];
        const int32 na = FFlattenPath(reinterpret_cast<Path>(Ld(a)), fa);
        const int32 nb = FFlattenPath(reinterpret_cast<Path>(Ld(b)), fb);
        return na == nb && std::memcmp(fa, fb, size_t(na)) == 0;
    }
    case kTDArray: {
        const int32 nd = TDArrayDims(td);
        UHandle ha = Ld(a), hb = Ld(b);
        // A null handle counts as 0 elements, and so does a zero in one dimension: null, 0 x 3 and
        // 5 x 0 are equal to one another.
        auto count = [&](UHandle h) {
            int64 n = h ? 1 : 0;
            for (int32 i = 0; h && i < nd; ++i)
                n *= I32At(*h + 4 * i);
            return n;
        };
        const int64 na = count(ha), nb = count(hb);
        if (na != nb) return false;
        if (na == 0) return true;
        // Equal counts are not enough: 2 x 3 and 3 x 2 both hold 6 elements but differ.
        for (int32 i = 0; i < nd; ++i)
            if (I32At(*ha + 4 * i) != I32At(*hb + 4 * i)) return false;
        const TD* e = TDArrayElt(td);
        const int32 esz = DataSize(e);
        for (int64 i = 0; i < na; ++i)
            if (!ModelEqual(e, *ha + 4 * nd + i * esz, *hb + 4 * nd + i * esz)) return false;
        return true;
    }
    case kTDCluster: {
        const TD* e = TDClusterFirstElt(td);
        int32 off = 0;
        for (int32 i = 0; i < TDEltCount(td); ++i, e = TDNextElt(e)) {
            if (!ModelEqual(e, a + off, b + off)) return false;
            off += DataSize(e);
        }
        return true;
    }
    case kTDMeasure:
        // Compares by the inner layout, so a timestamp is compared as its cluster of four I32.
        return ModelEqual(TDEffective(td), a, b);
    default:
        // Floats are compared by bits, so a NaN equals an identical NaN, while 0.0 and -0.0
        // differ.
        return std::memcmp(a, b, size_t(DataSize(td))) == 0;
    }
}

} // namespace flatutil
