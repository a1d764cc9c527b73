// The flex value validity test in the same run as its baselines:
//   - validating the 10,000-element array of clusters {I32, DBL, string}
//     (written by the typed-data flex writer) against msgpack-cxx unpacking
//     the same records (a peer only: parsing its own bytes into its object
//     tree);
//   - validating a block of about 1 MiB (clusters {I32, DBL, string}) against
//     memcpy of the same bytes.
// "ratio" is our time over the baseline's.

#define MSGPACK_NO_BOOST 1
#include <benchmark/benchmark.h>
#include <msgpack.hpp>

#include <cstring>
#include <string>
#include <vector>

#include "bench/support/bench_util.h"
#include "bench/support/cluster_array.h"
#include "kqcom/flexformat.h"
#include "qxdata/flex.h"
#include "tests/support/flexenc.h"

namespace {

constexpr uInt32 kStrictData = kQXFlexStrict | kQXFlexWithData;

void BM_FlexValidateClusterArray(benchmark::State& state) {
    qxbench::LeaveSingleThreaded();
    UHandle h = qxbench::MakeClusterArray();
    const TD* td = TDAt(qxbench::kClusterArray);
    const int32 size = FlexWritePacket(td, &h, nullptr, 0);
    std::vector<uChar> packet(size_t(size > 0 ? size : 1));
    FlexWritePacket(td, &h, packet.data(), size);
    msgpack::sbuffer buf;
    {
        msgpack::packer<msgpack::sbuffer> pk(buf);
        pk.pack_array(uInt32(qxbench::kClusters));
        for (int32 i = 0; i < qxbench::kClusters; ++i) {
            const std::string s(size_t(5 + i % 7), char('a' + i % 26));
            pk.pack_array(3);
            pk.pack_int32(i);
            pk.pack_double(i * 1.25);
            pk.pack(s);
        }
    }
    double tOurs = 0, tBase = 0;
    for (auto _ : state) {
        tOurs += qxbench::Seconds([&] {
            if (QXFlexValidate(packet.data(), size, kStrictData) != size) state.SkipWithError("invalid block");
        });
        tBase += qxbench::Seconds([&] {
            const msgpack::object_handle oh = msgpack::unpack(buf.data(), buf.size());
            benchmark::DoNotOptimize(oh.get().via.array.size);
        });
    }
    state.counters["ratio"] = qxbench::Ratio(tOurs, tBase);
    state.counters["bytes"] = size;
    qxbench::FreeClusterArray(h);
}

void BM_FlexValidateMiB(benchmark::State& state) {
    qxbench::LeaveSingleThreaded();
    using flexenc::Bytes;
    Bytes data;
    int32 count = 0;
    while (data.size() < (1u << 20) - 64) {
        flexenc::Append(data, flexenc::I32Data(count));
        const double d = count * 0.5;
        const auto* p = reinterpret_cast<const uint8_t*>(&d);
        data.insert(data.end(), p, p + 8);
        flexenc::Append(data, flexenc::StringData("value" + std::to_string(count % 1000)));
        if (data.size() & 1) data.push_back(0);
        ++count;
    }
    Bytes dims = flexenc::I32Data(count);
    flexenc::Append(dims, data);
    const Bytes desc = flexenc::ArrayDesc(
        1, flexenc::ClusterDesc({flexenc::Code(0x0300), flexenc::Code(0x0402), flexenc::Code(0x0900)}));
    const Bytes block = flexenc::Block(desc, dims);
    const int32 size = int32(block.size());
    std::vector<uChar> copy(block.size());
    double tOurs = 0, tBase = 0;
    for (auto _ : state) {
        tOurs += qxbench::Seconds([&] {
            if (QXFlexValidate(block.data(), size, kStrictData) != size) state.SkipWithError("invalid block");
        });
        tBase += qxbench::Seconds([&] {
            std::memcpy(copy.data(), block.data(), block.size());
            benchmark::DoNotOptimize(copy.data());
        });
    }
    state.counters["ratio"] = qxbench::Ratio(tOurs, tBase);
    state.counters["bytes"] = size;
}

BENCHMARK(BM_FlexValidateClusterArray)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_FlexValidateMiB)->Unit(benchmark::kMillisecond);

} // namespace

BENCHMARK_MAIN();
