// Flex packets from outside that are wrong: every truncation of a set of
// packets, a bounded loop of mutations, nesting beyond the limit and lengths
// that would overflow 32 bits. Each is an error or a sound value, never a
// crash or a read past the packet (every packet is read from a heap copy of
// exactly its size, so AddressSanitizer sees any such read).
#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <vector>

#include "qxdata/flextd.h"
#include "qxsource/typeddata/builtintd.h"
#include "qxsource/typeddata/flex.h"
#include "qxsource/typeddata/qxvariant.h"
#include "qxsource/typeddata/tdimage.h"
#include "tests/qxsource/typeddata/flex_util.h"

namespace {

using FlexRobust = flexutil::Fixture;

using flexutil::Bytes;
using flexutil::Writer;

// Reads bytes (exactly n of them) into a fresh variant; on success the value
// read must write a packet again (a void value reads as the empty variant,
// which holds nothing to write).
MgErr ReadExact(const Bytes& b, size_t n) {
    flexutil::Exact copy(b, n);
    QxVariant* v = NewQxVariant();
    const MgErr err = v->SetFromFlexBytes(copy.Data(), copy.Size());
    if (err == kMgErrNone && !v->IsEmpty()) {
        EXPECT_GT(FlexWritePacket(v->GetTD(), v->GetData(), nullptr, 0), 0)
            << ::testing::PrintToString(Bytes(b.begin(), b.begin() + long(n)));
    } else {
        EXPECT_EQ(v->type, nullptr);
        EXPECT_EQ(v->attrs, nullptr);
    }
    QxVariantDestroy(v);
    return err;
}

// Packets of every kind the reader knows, from the writer and by hand.
std::vector<Bytes> SamplePackets() {
    std::vector<Bytes> out;
    flexutil::Generator gen(7);
    for (int32 i = 0; i < 12; ++i) {
        const Bytes t = gen.Type(0);
        flexutil::Generator::Value value(&gen, t, 0);
        Bytes p = flexutil::PacketOf(TDAt(t.data()), value.data);
        if (!p.empty()) out.push_back(p);
    }
    // A DBL waveform (with its "_KQ_MDT" record) and a variant with attributes.
    const TD* wave = BuiltinTD(kBTDDBLWaveform);
    uChar* w = DSNewPClr(DataSize(wave));
    EXPECT_EQ(InflateDefData(wave, w), kMgErrNone);
    out.push_back(flexutil::PacketOf(wave, w));
    flexutil::FreeValue(wave, w);
    QxVariant* v = NewQxVariant();
    const int32 seven = 7;
    EXPECT_EQ(v->SetContents(&seven, BuiltinTD(kTDI32), false), kMgErrNone);
    UHandle s = valutil::NewStr("text");
    EXPECT_EQ(v->SetAttribute(reinterpret_cast<const uChar*>("name"), 4, BuiltinTD(kBTDString), &s, nullptr),
              kMgErrNone);
    DSDisposeHandle(s);
    out.push_back(flexutil::PacketOf(BuiltinTD(kBTDVariant), &v));
    QxVariantDestroy(v);
    out.push_back(Writer().U16(0x0A00).I32(2).U16('h').U16('i').Packet());
    out.push_back(Writer().U16(0x8001).U16(0x4009).I32(6).U16(0).U16(0x0905).U16(0).U16(1).Raw({1, 'x'}).Packet());
    return out;
}

TEST_F(FlexRobust, SamplesReadBack) {
    for (const Bytes& p : SamplePackets())
        EXPECT_EQ(ReadExact(p, p.size()), kMgErrNone);
}

TEST_F(FlexRobust, EveryTruncationIsAnError) {
    for (const Bytes& p : SamplePackets()) {
        for (size_t n = 0; n < p.size(); ++n) {
            // The packet cut short, its length saying more than is there.
            EXPECT_NE(ReadExact(p, n), kMgErrNone) << n;
            // The packet cut short with its length made to agree (even
            // lengths only: an odd one is refused at once).
            if (n >= 4) {
                Bytes cut(p.begin(), p.begin() + long(n));
                FlexPutI32(cut.data(), int32(n));
                EXPECT_NE(ReadExact(cut, n), kMgErrNone) << n;
            }
        }
    }
}

TEST_F(FlexRobust, MutationsNeverCrash) {
    std::mt19937 rng(424242);
    static const int32 kInteresting[] = {0,          1,          -1,     2,  6,  0x7FFFFFFF, int32(0x80000000),
                                         0x10000000, 0x0FFFFFFE, 0xFFFF, 31, 32, 0x1FFF};
    int32 accepted = 0, refused = 0;
    const std::vector<Bytes> samples = SamplePackets();
    for (int32 round = 0; round < 3000; ++round) {
        Bytes p = samples[rng() % samples.size()];
        const int32 edits = 1 + int32(rng() % 3);
        for (int32 e = 0; e < edits && p.size() > 4; ++e) {
            const size_t at = rng() % p.size();
            switch (rng() % 5) {
            case 0:
                p[at] = uChar(rng());
                break;
            case 1:
                p[at] ^= uChar(1u << (rng() % 8));
                break;
            case 2:
                if (at + 4 <= p.size()) FlexPutI32(p.data() + at, kInteresting[rng() % std::size(kInteresting)]);
                break;
            case 3:
                if (at + 2 <= p.size())
                    FlexPutU16(p.data() + at, uInt16(kInteresting[rng() % std::size(kInteresting)]));
                break;
            default: {
                // Two bytes inserted or removed, the total length kept right.
                if (rng() % 2)
                    p.insert(p.begin() + long(at), {uChar(rng()), uChar(rng())});
                else if (at + 2 <= p.size() && at >= 4)
                    p.erase(p.begin() + long(at), p.begin() + long(at) + 2);
                FlexPutI32(p.data(), int32(p.size()));
                break;
            }
            }
        }
        (ReadExact(p, p.size()) == kMgErrNone ? accepted : refused)++;
    }
    EXPECT_GT(refused, 0);
    EXPECT_GT(accepted, 0);
}

// inner wrapped depth times: wrap(n) gives the bytes that go before and after
// a wrapped part of n bytes. Built in one pass from the sizes (a copy per
// level would cost memory and time quadratic in the depth).
template <class Wrap> Bytes Nest(const Bytes& inner, int32 depth, Wrap wrap) {
    std::vector<std::pair<Bytes, Bytes>> levels;
    levels.reserve(size_t(depth));
    size_t n = inner.size();
    for (int32 i = 0; i < depth; ++i) {
        levels.push_back(wrap(n));
        n += levels.back().first.size() + levels.back().second.size();
    }
    Bytes out;
    out.reserve(n);
    for (auto l = levels.rbegin(); l != levels.rend(); ++l)
        out.insert(out.end(), l->first.begin(), l->first.end());
    out.insert(out.end(), inner.begin(), inner.end());
    for (const auto& l : levels)
        out.insert(out.end(), l.second.begin(), l.second.end());
    return out;
}

// Arrays nested depth deep around an I32.
Bytes NestedArrays(int32 depth) {
    const Bytes desc = Nest(Writer().U16(0x0300).Get(), depth, [](size_t n) {
        return std::pair{Writer().U16(0x0800).U16(1).I32(int32(n) + 4).Get(), Bytes{}};
    });
    Writer data;
    for (int32 i = 0; i < depth; ++i)
        data.I32(1);
    data.I32(42);
    return Writer().Raw(desc).Raw(data.Get()).Packet();
}

// Variants nested depth deep around an I32: each level a packet of its own.
Bytes NestedVariants(int32 depth) {
    return Nest(Writer().U16(0x0300).I32(42).Packet(), depth, [](size_t n) {
        return std::pair{Writer().I32(int32(n) + 6).U16(0x0902).Get(), Bytes{}};
    });
}

// Attribute records nested depth deep (each value carrying the next record).
Bytes NestedAttributes(int32 depth) {
    const Bytes head = Writer().U16(0x4003).I32(10 + 2).U16(0x0900).I32(1).Text("a").Raw({0}).Get();
    const Bytes tail = Writer().U16(0x0300).I32(1).Get();
    // The innermost value: a description and its data.
    const Bytes value = Nest(Writer().U16(0x0300).I32(1).Get(), depth, [&](size_t n) {
        return std::pair{Writer().U16(0x4002).I32(int32(head.size() + n) + 4).Raw(head).Get(), tail};
    });
    return Writer().Raw(value).Packet();
}

TEST_F(FlexRobust, NestingIsBounded) {
    const int32 most = kFlexMaxValueNesting;
    EXPECT_EQ(ReadExact(NestedArrays(8), NestedArrays(8).size()), kMgErrNone);
    EXPECT_EQ(ReadExact(NestedVariants(most), NestedVariants(most).size()), kMgErrNone);
    EXPECT_EQ(ReadExact(NestedAttributes(most), NestedAttributes(most).size()), kMgErrNone);
    for (int32 depth : {most + 1, 40, 200, 5000}) {
        const Bytes v = NestedVariants(depth), r = NestedAttributes(depth);
        EXPECT_EQ(ReadExact(v, v.size()), kMgErrGeneric) << depth;
        EXPECT_EQ(ReadExact(r, r.size()), kMgErrGeneric) << depth;
    }
    for (int32 depth : {kFlexMaxDepth + 1, 200, 5000}) {
        const Bytes a = NestedArrays(depth);
        EXPECT_EQ(ReadExact(a, a.size()), kMgErrGeneric) << depth;
        flexutil::Exact ea(a, a.size());
        EXPECT_EQ(FlexCheckPacket(ea.Data(), ea.Size(), 0, nullptr, nullptr), kMgErrCorrupt);
    }
    // The writer bounds variants nested in variants the same way.
    QxVariant* v = NewQxVariant();
    const int32 x = 1;
    ASSERT_EQ(v->SetContents(&x, BuiltinTD(kTDI32), false), kMgErrNone);
    for (int32 i = 0; i < 40; ++i) {
        // Wrapped by hand: a copy of a deep variant costs time exponential in
        // its depth (see the issue note).
        QxVariant* outer = NewQxVariant();
        QxVariant* none = nullptr;
        ASSERT_EQ(outer->SetContents(&none, BuiltinTD(kBTDVariant), false), kMgErrNone);
        QxVariant* made;
        std::memcpy(&made, outer->data, sizeof made);
        QxVariantDestroy(made);
        std::memcpy(outer->data, &v, sizeof v);
        v = outer;
    }
    EXPECT_EQ(FlexWritePacket(BuiltinTD(kBTDVariant), &v, nullptr, 0), -1);
    // Taken apart from the outside in, each level without its inner variant.
    while (v) {
        QxVariant* inner = nullptr;
        if (v->data && TDCode(v->GetTD()) == kTDVariant) {
            std::memcpy(&inner, v->data, sizeof inner);
            std::memset(v->data, 0, sizeof inner);
        }
        QxVariantDestroy(v);
        v = inner;
    }
}

TEST_F(FlexRobust, LengthsThatWouldOverflow) {
    const Bytes packets[] = {
        // Dimensions whose product overflows 32 bits.
        Writer().U16(0x0800).U16(2).I32(6).U16(0x0101).I32(0x10000).I32(0x10000).I32(0).Packet(),
        Writer().U16(0x0800).U16(3).I32(6).U16(0x0300).I32(0x7FFFFFFF).I32(0x7FFFFFFF).I32(2).Packet(),
        Writer().U16(0x0800).U16(1).I32(6).U16(0x0300).I32(-1).Packet(),
        // Counts far beyond the packet.
        Writer().U16(0x0900).I32(0x7FFFFFFF).Packet(),
        Writer().U16(0x0A00).I32(0x40000001).Packet(),
        Writer().U16(0x0900).I32(-4).Packet(),
        // A nested value whose length passes the packet, or is negative.
        Writer().U16(0x0902).I32(0x7FFFFFFE).U16(0x0300).Packet(),
        Writer().U16(0x0902).I32(-8).U16(0x0300).Packet(),
        // A header length near the top of the int32 range.
        Writer().U16(0x4002).I32(0x7FFFFFFE).U16(0x0300).I32(0).Packet(),
        // 32 dimensions.
        [] {
            Writer w;
            w.U16(0x0800).U16(32).I32(6).U16(0x0101);
            for (int i = 0; i < 32; ++i)
                w.I32(1);
            return w.Raw({7, 0}).Packet();
        }(),
        // A path component running past the packet.
        Writer().U16(0x0905).U16(0).U16(1).Raw({200, 'x'}).Packet(),
        // A cluster description without elements.
        Writer().U16(0x0801).U16(0).Packet(),
    };
    for (const Bytes& p : packets)
        EXPECT_NE(ReadExact(p, p.size()), kMgErrNone);
}

TEST_F(FlexRobust, PacketAtAnOddAddressIsRefused) {
    const Bytes p = Writer().U16(0x0300).I32(5).Packet();
    Bytes shifted(p.size() + 1);
    std::memcpy(shifted.data() + 1, p.data(), p.size());
    flexutil::Exact copy(shifted, shifted.size());
    QxVariant* v = NewQxVariant();
    EXPECT_EQ(v->SetFromFlexBytes(copy.Data() + 1, int32(p.size())), kMgErrGeneric);
    QxVariantDestroy(v);
}

} // namespace
