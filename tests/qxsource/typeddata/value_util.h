// Test helpers for values of any type: descriptors held in vectors, a dump of
// a value's contents (handles followed, written independently of the engine's
// own walks), and a filler that gives a value non-default contents. Shared by
// the data-operation, conversion and typed-view tests.
#pragma once

#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <string>
#include <vector>

#include "mgsource/memory/memory.h"
#include "qxdata/td.h"
#include "qxsource/typeddata/dataops.h"
#include "qxsource/typeddata/tdimage.h"

namespace valutil {

// Starts the memory manager once for the test program.
class MemoryEnvironment : public ::testing::Environment {
public:
    void SetUp() override { ASSERT_EQ(MemInit(), kMgErrNone); }
};
// An inline variable has a single definition in the whole program, so the environment is
// registered once however many test sources include this header. GoogleTest takes ownership of the
// object.
inline ::testing::Environment* const gMemoryEnvironment = ::testing::AddGlobalTestEnvironment(new MemoryEnvironment);

using Bytes = std::vector<uChar>;

template <size_t N> Bytes V(const std::array<uChar, N>& a) {
    return Bytes(a.begin(), a.end());
}
inline const TD* T(const Bytes& b) {
    return TDAt(b.data());
}

// Exactly 4 bytes are copied, so a handle must be 4 bytes wide in this build. Copying, unlike a
// cast, also works at the unaligned offsets found inside packed clusters.
inline UHandle Ld(const void* p) {
    UHandle h;
    std::memcpy(&h, p, 4);
    return h;
}
inline void St(void* p, UHandle h) {
    std::memcpy(p, &h, 4);
}
inline int32 I32At(const void* p) {
    int32 v;
    std::memcpy(&v, p, 4);
    return v;
}

// A new long string holding text.
inline UHandle NewStr(const std::string& text) {
    // The block is a 4-byte count in native byte order followed by the characters, with no
    // terminator: "abc" takes 7 bytes.
    UHandle h = DSNewHandle(int32(text.size()) + 4);
    const int32 n = int32(text.size());
    std::memcpy(*h, &n, 4);
    std::memcpy(*h + 4, text.data(), text.size());
    return h;
}
inline std::string Str(UHandle h) {
    if (!h) return "<null>";
    return std::string(reinterpret_cast<char*>(*h + 4), size_t(I32At(*h)));
}

// The contents of a value as text: flat bytes in hex, handles followed.
inline void Dump(const TD* td, const uChar* p, std::string& out) {
    td = TDSkipWrapper(td);
    const int32 code = TDCode(td);
    // Every run ends in a blank, even one of zero bytes, so neighbouring fields cannot merge into
    // the same text.
    auto hex = [&](const uChar* q, int32 n) {
        static const char kDigits[] = "0123456789abcdef";
        for (int32 i = 0; i < n; ++i) {
            out += kDigits[q[i] >> 4];
            out += kDigits[q[i] & 15];
        }
        out += ' ';
    };
    switch (code) {
    case kTDString:
    case kTDStringKind:
    case kTDChannelTag:
    case kTDPath: {
        UHandle h = Ld(p);
        if (!h) {
            out += "N ";
            return;
        }
        // The handle's whole size is printed and dumped, not just the counted characters, so slack
        // behind the count shows up as a difference. On a little-endian machine "abc" gives
        // "s7:03000000616263 ".
        out += "s" + std::to_string(DSGetHandleSize(h)) + ":";
        hex(*h, DSGetHandleSize(h));
        return;
    }
    case handleCode: {
        UHandle h = Ld(p);
        if (!h) {
            out += "N ";
            return;
        }
        hex(*h, AZGetHandleSize(h));
        return;
    }
    case kTDArray: {
        UHandle h = Ld(p);
        if (!h) {
            out += "N ";
            return;
        }
        const int32 nd = TDArrayDims(td);
        int64 n = 1;
        out += "[";
        for (int32 i = 0; i < nd; ++i) {
            // The element count is the product of the dimensions: 2 x 3 gives 6, and a single zero
            // gives none. The elements start right after the 4 * nd bytes of dimensions.
            n *= I32At(*h + 4 * i);
            out += std::to_string(I32At(*h + 4 * i)) + ",";
        }
        out += "] ";
        const TD* e = TDArrayElt(td);
        for (int64 i = 0; i < n; ++i)
            Dump(e, *h + 4 * nd + i * DataSize(e), out);
        return;
    }
    case kTDCluster: {
        const TD* e = TDClusterFirstElt(td);
        int32 off = 0;
        out += "{ ";
        for (int32 i = 0; i < TDEltCount(td); ++i, e = TDNextElt(e)) {
            Dump(e, p + off, out);
            off += DataSize(e);
        }
        out += "} ";
        return;
    }
    case kTDRepeat: {
        const TD* e = TDAt(TDBytes(td) + 6);
        for (int32 i = 0; i < TDEltCount(td); ++i)
            Dump(e, p + i * DataSize(e), out);
        return;
    }
    case kTDTagged: {
        int16 tag;
        std::memcpy(&tag, p, 2);
        out += "t" + std::to_string(tag) + " ";
        // A tag outside the element range prints only its number. The chosen element is dumped
        // from p itself, so its bytes begin at the tag.
        if (tag >= 0 && tag < TDEltCount(td)) Dump(TDNthElt(td, tag), p, out);
        return;
    }
    default:
        hex(p, DataSize(td));
    }
}
inline std::string Dump(const TD* td, const void* p) {
    std::string out;
    Dump(td, static_cast<const uChar*>(p), out);
    return out;
}

// Gives a valid value (the type's default, or zero for types without size
// limits) non-default contents derived from seed.
inline void Fill(const TD* td, uChar* p, int seed) {
    td = TDSkipWrapper(td);
    const int32 code = TDCode(td);
    const std::string text = "v" + std::to_string(seed) + "-text";
    switch (code) {
    case kTDString:
    case kTDStringKind:
    case kTDChannelTag: {
        // A limit of -1 means unbounded, and the handle is replaced. Any other limit needs a
        // handle already in place; its low 31 bits are the capacity, and the count is written only
        // when the top bit is clear. With seed 3 and limit 4, "v3-text" becomes "v3-t" with count
        // 4.
        const int32 bound = TDStringLimit(td);
        UHandle h = Ld(p);
        if (bound == -1) {
            if (h) DSDisposeHandle(h);
            St(p, NewStr(text));
            return;
        }
        const int32 c = bound & 0x7FFFFFFF;
        const int32 n = int32(text.size()) < c ? int32(text.size()) : c;
        std::memcpy(*h + 4, text.data(), size_t(n));
        if (bound >= 0) std::memcpy(*h, &n, 4);
        return;
    }
    case kTDArray: {
        const TD* e = TDArrayElt(td);
        const int32 nd = TDArrayDims(td);
        const int32 esz = DataSize(e);
        UHandle h = Ld(p);
        int32 dims[8];
        int64 n = 1;
        for (int32 i = 0; i < nd; ++i) {
            const int32 w = TDArrayDim(td, i);
            // A dimension of -1 is variable and gets 2 elements, one below -1 is fixed by its low
            // 31 bits, and others are upper bounds. So 0x80000005 gives 5, 4 gives 2 and 1 stays
            // 1. The array above holds at most eight dimensions.
            dims[i] = w == -1 ? 2 : (w < -1 ? (w & 0x7FFFFFFF) : (w < 2 ? w : 2));
            n *= dims[i];
        }
        // A handle already present is kept at its size, so it must have room for the chosen
        // dimensions. In a new block, only elements with size limits need inflating, because zero
        // is a valid default for the rest.
        if (!h) {
            h = DSNewHClr(4 * nd + int32(n) * esz);
            St(p, h);
            for (int64 i = 0; i < n && TDHasSizeLimits(e); ++i)
                InflateDefData(e, *h + 4 * nd + i * esz);
        }
        for (int32 i = 0; i < nd; ++i)
            std::memcpy(*h + 4 * i, &dims[i], 4);
        for (int64 i = 0; i < n; ++i)
            Fill(e, *h + 4 * nd + i * esz, seed + int(i) + 1);
        return;
    }
    case kTDCluster: {
        const TD* e = TDClusterFirstElt(td);
        int32 off = 0;
        for (int32 i = 0; i < TDEltCount(td); ++i, e = TDNextElt(e)) {
            Fill(e, p + off, seed * 7 + i);
            off += DataSize(e);
        }
        return;
    }
    case kTDRepeat: {
        const TD* e = TDAt(TDBytes(td) + 6);
        for (int32 i = 0; i < TDEltCount(td); ++i)
            Fill(e, p + i * DataSize(e), seed + i);
        return;
    }
    case kTDPath:
    case handleCode:
    case kTDTagged:
    case kTDRefnum:
    case kTDVariant:
        return; // left at their defaults
    case kTDBoolean:
        p[0] = 1;
        return;
    default:
        // Bytes count upwards from the seed and wrap at 256: seed 1 fills an I32 with 32, 33, 34,
        // 35, so a swapped or lost byte is visible.
        for (int32 i = 0; i < DataSize(td); ++i)
            p[i] = uChar(seed * 31 + i + 1);
    }
}

} // namespace valutil
