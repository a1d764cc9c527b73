// The flex value block between the engine's two sides: every packet the
// typed-data flex writer makes passes the strict validity test with its own
// length, and the typed-data reader takes the independent encoder's blocks
// (1-byte cluster elements padded, as the block layout has them) and writes
// them back byte for byte; the value container takes the writer's packets,
// walks them with its iterators and builds their clusters again from the
// elements, byte for byte.

#include <gtest/gtest.h>

#include <vector>

#include "commlibs/kqcom/flexdata/flexdata.h"
#include "commlibs/kqcom/flexdata/flexformat.h"
#include "qxsource/typeddata/flex.h"
#include "qxsource/typeddata/tdimage.h"
#include "tests/commlibs/kqcom/flexio_util.h"
#include "tests/qxsource/typeddata/flex_util.h"
#include "tests/support/flexenc.h"

namespace {

using FlexFormatRoundTrip = flexutil::Fixture;

TEST_F(FlexFormatRoundTrip, WriterPacketsAreValid) {
    flexutil::Generator gen(79);
    for (int32 i = 0; i < 300; ++i) {
        const flexutil::Bytes t = gen.Type(0);
        flexutil::Generator::Value value(&gen, t, 0);
        const flexutil::Bytes packet = flexutil::PacketOf(value.td, value.data);
        ASSERT_FALSE(packet.empty()) << i;
        EXPECT_EQ(QXFlexValidate(packet.data(), int32(packet.size()), kQXFlexStrict | kQXFlexWithData),
                  int32(packet.size()))
            << i << ::testing::PrintToString(packet);
    }
}

TEST_F(FlexFormatRoundTrip, ReaderTakesTheEncodersBlocks) {
    const flexenc::Bytes blocks[] = {flexenc::kGoldenI32Seven, flexenc::kGoldenEmptyString, flexenc::kGoldenAbc,
                                     flexenc::kGoldenU8Array, flexenc::kGoldenCluster};
    for (const flexenc::Bytes& b : blocks) {
        SCOPED_TRACE(::testing::PrintToString(b));
        TD* td = nullptr;
        UPtr data = nullptr;
        ASSERT_EQ(UnflattenFromVIFlexData(b.data(), int32(b.size()), nullptr, &td, &data, kFlexReadPadded), kMgErrNone);
        EXPECT_EQ(flexutil::PacketOf(td, data), b);
        flexutil::FreeValue(td, data);
        DSDisposePtr(reinterpret_cast<UPtr>(td));
    }
}

// The flattened value of a container or view, checked to be valid.
flexutil::Bytes BlockOf(IFlexData* f) {
    kqtest::BytesBlob b;
    EXPECT_EQ(f->CopyToBlob(&b), kS_OK);
    const flexutil::Bytes bytes(b.Contents().begin(), b.Contents().end());
    EXPECT_EQ(QXFlexValidate(bytes.data(), int32(bytes.size()), kQXFlexStrict | kQXFlexWithData), int32(bytes.size()));
    return bytes;
}

// Walks every element of f with the iterators; a cluster is built again from
// its elements and must come out as f's value. Answers the elements seen.
int32 WalkAndRebuild(CZPFlex* f, int32 depth) {
    const int32 code = f->GetType();
    if ((code != 0x0800 && code != 0x0801) || depth > 4) return 0;
    const int32 n = f->GetNumElements();
    int32 seen = 0;
    std::vector<IFlexData*> at;
    for (int32 i = 0; i < n && i < 40; ++i) {
        IFlexData* it = nullptr;
        EXPECT_EQ(f->CreateElementIterator(&it), kS_OK);
        EXPECT_EQ(it->Next(i), kS_OK);
        BlockOf(it);
        seen += 1 + WalkAndRebuild(static_cast<CZPFlex*>(it), depth + 1);
        at.push_back(it);
    }
    if (code == 0x0801) {
        std::vector<uintptr_t> parts;
        for (IFlexData* it : at)
            parts.push_back(QXFlexPart(static_cast<CZPFlex*>(it)));
        // The value without its own tags (names, attributes).
        CZPFlex* plain = new CZPFlex();
        EXPECT_EQ(plain->CopyFrom(f), kS_OK);
        EXPECT_EQ(plain->RemoveAllAttributes(), kS_OK);
        CZPFlex* rebuilt = new CZPFlex();
        EXPECT_EQ(CZPFlexBuildClusterParts(rebuilt, int32(parts.size()), parts.data()), kS_OK);
        EXPECT_EQ(BlockOf(rebuilt), BlockOf(plain));
        rebuilt->Release();
        plain->Release();
    }
    for (IFlexData* it : at)
        it->Release();
    return seen;
}

TEST_F(FlexFormatRoundTrip, ContainersTakeWriterPacketsAndGiveThemBack) {
    flexutil::Generator gen(1979);
    int32 elements = 0;
    for (int32 i = 0; i < 200; ++i) {
        SCOPED_TRACE(i);
        const flexutil::Bytes t = gen.Type(0);
        flexutil::Generator::Value value(&gen, t, 0);
        const flexutil::Bytes packet = flexutil::PacketOf(value.td, value.data);
        kqtest::BytesBlob in(kqtest::Bytes(packet.begin(), packet.end()));
        CZPFlex* f = new CZPFlex();
        ASSERT_EQ(f->SetFromBlob(&in), kS_OK);
        elements += WalkAndRebuild(f, 0);
        // Saved as it came, and read back by the typed-data reader.
        kqtest::MemoryStream out({});
        ASSERT_EQ(f->Save(&out), kS_OK);
        EXPECT_EQ(flexutil::Bytes(out.Contents().begin(), out.Contents().end()), packet);
        TD* td = nullptr;
        UPtr data = nullptr;
        ASSERT_EQ(UnflattenFromVIFlexData(out.Contents().data(), int32(out.Contents().size()), nullptr, &td, &data,
                                          kFlexReadPadded),
                  kMgErrNone);
        flexutil::FreeValue(td, data);
        DSDisposePtr(reinterpret_cast<UPtr>(td));
        f->Release();
    }
    EXPECT_GT(elements, 100);
}

} // namespace
