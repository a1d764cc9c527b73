// The flex value block between the engine's two sides: every packet the
// typed-data flex writer makes passes the strict validity test with its own
// length, and the typed-data reader takes the independent encoder's blocks
// (1-byte cluster elements padded, as the block layout has them) and writes
// them back byte for byte.

#include <gtest/gtest.h>

#include <vector>

#include "kqcom/flexformat.h"
#include "qxdata/flex.h"
#include "qxdata/tdimage.h"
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

} // namespace
