// Test helpers of the flex form: packets written by hand field by field, a
// byte block over a vector (the component core's block interface), exact-size
// heap copies of packets (so that AddressSanitizer sees any read past them),
// values made from their flattened standard form, and a generator of random
// types and values of the kinds the flex form carries unchanged.
#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <initializer_list>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "mgsource/files/pathmgr.h"
#include "mgsource/memory/memory.h"
#include "qxsource/typeddata/builtintd.h"
#include "qxsource/typeddata/dataops.h"
#include "qxsource/typeddata/flatten.h"
#include "qxsource/typeddata/flex.h"
#include "qxsource/typeddata/measuredata.h"
#include "qxsource/typeddata/qxvariant.h"
#include "qxsource/typeddata/tdimage.h"
#include "tests/qxsource/typeddata/value_util.h"

namespace flexutil {

using Bytes = std::vector<uChar>;

// Variants and measurement data installed into the data operations for the
// length of each test.
class Fixture : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_EQ(InitQxVariants(), kMgErrNone); }
    void TearDown() override { UninitQxVariants(); }
};

// A packet (or any run of flex bytes) written field by field, little-endian.
class Writer {
public:
    Writer& U16(uInt16 v) {
        mB.push_back(uChar(v));
        mB.push_back(uChar(v >> 8));
        return *this;
    }
    Writer& I32(int32 v) {
        for (int i = 0; i < 4; ++i)
            mB.push_back(uChar(uInt32(v) >> (8 * i)));
        return *this;
    }
    Writer& Raw(std::initializer_list<uChar> b) {
        mB.insert(mB.end(), b);
        return *this;
    }
    Writer& Raw(const Bytes& b) {
        mB.insert(mB.end(), b.begin(), b.end());
        return *this;
    }
    Writer& Text(const std::string& s) {
        mB.insert(mB.end(), s.begin(), s.end());
        return *this;
    }
    // A whole packet: the bytes so far preceded by their total length.
    Bytes Packet() const {
        Writer w;
        w.I32(int32(mB.size()) + 4);
        w.Raw(mB);
        return w.mB;
    }
    const Bytes& Get() const { return mB; }

private:
    Bytes mB;
};

// The component core's byte block over a vector.
class VecBlob : public IKQBlob {
public:
    VecBlob() = default;
    explicit VecBlob(Bytes b) : mBytes(std::move(b)) {}
    virtual ~VecBlob() = default;
    KQResult QueryInterface(const KQGUID&, void** out) override {
        if (out) *out = nullptr;
        return kIKQNoInterface;
    }
    uInt32 AddRef() override { return 0; }
    uInt32 Release() override { return 0; }
    const uChar* GetBuffer() override { return mBytes.data(); }
    int32 GetSize() override { return int32(mBytes.size()); }
    uChar* GetOwnedBuffer() override { return mBytes.data(); }
    KQResult SetSize(int32 n, int32 keep) override {
        if (!keep) mBytes.clear();
        mBytes.resize(size_t(n), 0);
        return 0;
    }
    Bytes& Get() { return mBytes; }

private:
    Bytes mBytes;
};

// A heap copy of exactly n bytes (n may be below the packet's own length).
class Exact {
public:
    Exact(const Bytes& b, size_t n) : mP(new uChar[n ? n : 1]), mN(n) {
        if (n) std::memcpy(mP.get(), b.data(), n);
    }
    uChar* Data() { return mP.get(); }
    int32 Size() const { return int32(mN); }

private:
    std::unique_ptr<uChar[]> mP;
    size_t mN;
};

// A value of td made from its flattened standard form (big-endian), in a
// block of DataSize bytes; freed with FreeValue.
inline uChar* ValueOf(const TD* td, const Bytes& flat) {
    uChar* mem = DSNewPClr(DataSize(td) > 0 ? DataSize(td) : 1);
    EXPECT_EQ(InflateDefData(td, mem), kMgErrNone);
    const int32 n = int32(flat.size());
    EXPECT_LE(UnflattenFromBuffer(flat.data(), 0, td, mem, n, 0), n);
    return mem;
}
inline void FreeValue(const TD* td, uChar* mem) {
    DeflateValue(td, mem);
    DSDisposePtr(mem);
}

// The packet of a value (the writer's own measure and write).
inline Bytes PacketOf(const TD* td, const void* data) {
    const int32 n = FlexWritePacket(td, data, nullptr, 0);
    if (n < 0) return {};
    Bytes b(static_cast<size_t>(n));
    EXPECT_EQ(FlexWritePacket(td, data, b.data(), n), n);
    return b;
}

// Random types and values of the kinds that read back unchanged: the plain
// numbers but 64-bit integers, Booleans, strings, paths, timestamps,
// variants (with attributes), arrays of up to two dimensions and clusters.
class Generator {
public:
    explicit Generator(uInt32 seed) : mRng(seed) {}

    // Arrays hold no arrays directly: the variant's own copy refuses some
    // arrays of arrays (see the issue note), which is not the flex form's
    // concern.
    Bytes Type(int32 depth, bool inArray = false) {
        using namespace qxtd;
        static const uChar kScalars[] = {kTDI8,  kTDI16, kTDI32, kTDU8,  kTDU16, kTDU32,    kTDSGL,
                                         kTDDBL, kTDEXT, kTDCSG, kTDCDB, kTDCXT, kTDBoolean};
        int32 pick = Pick(depth >= 3 ? 6 : 9);
        if (inArray && (pick == 6 || pick == 7)) pick = 8;
        switch (pick) {
        case 0:
        case 1:
        case 2:
            return Scalar(kScalars[Pick(sizeof kScalars)]);
        case 3:
            return valutil::V(TDStringOf());
        case 4:
            return valutil::V(TDStringOf(kTDPath));
        case 5:
            return Pick(2) ? Copy(BuiltinTD(kBTDVariant)) : Copy(BuiltinTD(kBTDTimestamp));
        case 6:
        case 7: {
            const int32 ndims = 1 + Pick(2);
            Bytes b = {0, 0, kTDArray, 0, uChar(ndims), 0};
            for (int32 i = 0; i < ndims; ++i)
                b.insert(b.end(), {0xFF, 0xFF, 0xFF, 0xFF});
            const Bytes elt = Type(depth + 1, true);
            b.insert(b.end(), elt.begin(), elt.end());
            return Sized(b);
        }
        default: {
            const int32 n = 1 + Pick(4);
            Bytes b = {0, 0, kTDCluster, 0, uChar(n), 0};
            for (int32 i = 0; i < n; ++i) {
                const Bytes elt = Type(depth + 1);
                b.insert(b.end(), elt.begin(), elt.end());
            }
            return Sized(b);
        }
        }
    }

    // Gives the zero-filled value at p of td random contents.
    void Fill(const TD* td, uChar* p, int32 depth) {
        const int32 code = TDCode(td);
        switch (code) {
        case kTDBoolean:
            p[0] = uChar(Pick(2));
            return;
        case kTDSGL: {
            const float f = float(int32(Pick(2000)) - 1000) / 8;
            std::memcpy(p, &f, 4);
            return;
        }
        case kTDCSG:
            for (int32 i = 0; i < 2; ++i) {
                const float f = float(int32(Pick(2000)) - 1000) / 4;
                std::memcpy(p + 4 * i, &f, 4);
            }
            return;
        case kTDDBL:
        case kTDCDB:
            for (int32 i = 0; i < (code == kTDDBL ? 1 : 2); ++i) {
                const double d = double(int32(Pick(1000000)) - 500000) / 16;
                std::memcpy(p + 8 * i, &d, 8);
            }
            return;
        case kTDEXT:
        case kTDCXT:
            for (int32 i = 0; i < (code == kTDEXT ? 1 : 2); ++i) {
                const long double x = (long double)(int32(Pick(1000000)) - 500000) / 3;
                std::memcpy(p + 10 * i, &x, 10);
            }
            return;
        case kTDString: {
            const int32 n = Pick(6);
            if (n == 0 && Pick(2)) return; // the null handle
            UHandle h = DSNewHandle(4 + n);
            TDPutI32(*h, n);
            for (int32 i = 0; i < n; ++i)
                (*h)[4 + i] = uChar(Pick(256));
            QxStoreHandle(p, h);
            return;
        }
        case kTDPath: {
            const int32 count = Pick(3);
            std::string comps;
            for (int32 i = 0; i < count; ++i) {
                const int32 n = 1 + Pick(4);
                comps += char(n);
                for (int32 k = 0; k < n; ++k)
                    comps += char('a' + Pick(26));
            }
            Path path = PathNewHandle(int32(4 + comps.size()));
            uChar* b = reinterpret_cast<uChar*>(*path);
            const int16 type = int16(Pick(2)), cnt = int16(count);
            std::memcpy(b, &type, 2);
            std::memcpy(b + 2, &cnt, 2);
            std::memcpy(b + 4, comps.data(), comps.size());
            QxStoreHandle(p, reinterpret_cast<UHandle>(path));
            return;
        }
        case kTDVariant: {
            if (Pick(3) == 0) return; // null
            QxVariant* v = NewQxVariant();
            const Bytes t = depth >= 3 ? Scalar(kTDI32) : Type(depth + 1);
            Value val(this, t, depth + 1);
            EXPECT_EQ(v->SetContents(val.data, TDAt(t.data()), false), kMgErrNone);
            if (Pick(2)) {
                const Bytes at = Scalar(kTDI16);
                Value a(this, at, 3);
                const std::string name = "n" + std::to_string(Pick(5));
                EXPECT_EQ(v->SetAttribute(reinterpret_cast<const uChar*>(name.data()), int32(name.size()),
                                          TDAt(at.data()), a.data, nullptr),
                          kMgErrNone);
            }
            std::memcpy(p, &v, sizeof v);
            return;
        }
        case kTDMeasure: // a timestamp: four words
            for (int32 i = 0; i < 16; ++i)
                p[i] = uChar(Pick(256));
            return;
        case kTDArray: {
            const int32 ndims = TDArrayDims(td);
            const TD* elt = TDArrayElt(td);
            int32 dims[2] = {Pick(4), Pick(3)};
            int32 n = 1;
            for (int32 i = 0; i < ndims; ++i)
                n *= dims[i];
            const int32 esz = DataSize(elt);
            UHandle h = DSNewHClr(4 * ndims + n * esz);
            for (int32 i = 0; i < ndims; ++i)
                TDPutI32(*h + 4 * i, dims[i]);
            QxStoreHandle(p, h);
            for (int32 i = 0; i < n; ++i)
                Fill(elt, *h + 4 * ndims + i * esz, depth + 1);
            return;
        }
        case kTDCluster: {
            const TD* e = TDClusterFirstElt(td);
            int32 off = 0;
            for (int32 i = 0; i < TDEltCount(td); ++i, e = TDNextElt(e)) {
                Fill(e, p + off, depth + 1);
                off += DataSize(e);
            }
            return;
        }
        default:
            for (int32 i = 0; i < DataSize(td); ++i)
                p[i] = uChar(Pick(256));
        }
    }

    // A zero-filled value of a type with random contents, freed at the end.
    struct Value {
        Value(Generator* g, const Bytes& t, int32 depth) : td(TDAt(t.data())) {
            data = DSNewPClr(DataSize(td));
            g->Fill(td, data, depth);
        }
        ~Value() { FreeValue(td, data); }
        Value(const Value&) = delete;
        Value& operator=(const Value&) = delete;
        const TD* td;
        uChar* data;
    };

    int32 Pick(size_t n) { return int32(mRng() % n); }

private:
    static Bytes Scalar(uChar code) { return {4, 0, code, 0}; }
    static Bytes Copy(const TD* td) { return Bytes(TDBytes(td), TDBytes(td) + TDSize(td)); }
    static Bytes Sized(Bytes b) {
        TDPutU16(b.data(), uInt16(b.size()));
        return b;
    }

    std::mt19937 mRng;
};

} // namespace flexutil
