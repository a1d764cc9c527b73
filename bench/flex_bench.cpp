// The flex form against msgpack-cxx packing the same data in the same run:
// writing and reading a 10,000-element array of clusters {I32, DBL,
// string}. Reading builds the value (handles for the strings) on our side and
// a vector of records with owned strings on msgpack's. "ratio" is our time
// over msgpack's.

#define MSGPACK_NO_BOOST 1
#include <benchmark/benchmark.h>
#include <msgpack.hpp>

#include <cstring>
#include <string>
#include <vector>

#include "bench/support/bench_util.h"
#include "bench/support/cluster_array.h"
#include "mgsource/memory/memory.h"
#include "qxsource/typeddata/dataops.h"
#include "qxsource/typeddata/flex.h"

namespace {

using qxbench::kClusterArray;
using qxbench::kClusters;
// Stride of one cluster in the native array block; element i starts at 4 + kElt * i, behind the
// int32 count.
constexpr int32 kElt = qxbench::kClusterElt;

// The string is owned so that a record stays valid after the msgpack object tree it was read from
// is gone.
struct Record {
    int32 n;
    double d;
    std::string s;
};

// Walks the same native block that the flex writer gets, so both sides pay for following the
// string handles. Clearing first makes buf hold exactly one packing, however often it is reused.
void PackMsgpack(UHandle h, msgpack::sbuffer& buf) {
    buf.clear();
    msgpack::packer<msgpack::sbuffer> pk(buf);
    pk.pack_array(uInt32(kClusters));
    for (int32 i = 0; i < kClusters; ++i) {
        const uChar* e = *h + 4 + kElt * i;
        int32 n;
        double d;
        std::memcpy(&n, e, 4);
        std::memcpy(&d, e + 4, 8);
        UHandle s = QxLoadHandle(e + 12);
        int32 len;
        std::memcpy(&len, *s, 4);
        pk.pack_array(3);
        pk.pack_int32(n);
        pk.pack_double(d);
        // This writes only the string's header. The body call must follow at once with the same
        // length, or the stream can't be parsed.
        pk.pack_str(uInt32(len));
        pk.pack_str_body(reinterpret_cast<const char*>(*s + 4), uInt32(len));
    }
}

void BM_FlexWriteClusterArray(benchmark::State& state) {
    qxbench::LeaveSingleThreaded();
    UHandle h = qxbench::MakeClusterArray();
    const TD* td = TDAt(kClusterArray);
    // A call with no buffer yields the packet's size, which then sets the capacity for the timed
    // calls.
    const int32 size = FlexWritePacket(td, &h, nullptr, 0);
    // Keeps the vector at one byte or more, so a zero or negative size never turns into a huge
    // size_t here.
    std::vector<uChar> out(size_t(size > 0 ? size : 1));
    // Starting at twice the flex size is meant to keep buffer growth out of the timed packing.
    msgpack::sbuffer buf(size_t(size) * 2);
    double tOurs = 0, tBase = 0;
    for (auto _ : state) {
        tOurs += qxbench::Seconds([&] { benchmark::DoNotOptimize(FlexWritePacket(td, &h, out.data(), size)); });
        tBase += qxbench::Seconds([&] { PackMsgpack(h, buf); });
        benchmark::DoNotOptimize(out.data());
        benchmark::DoNotOptimize(buf.data());
    }
    state.counters["ratio"] = qxbench::Ratio(tOurs, tBase);
    state.counters["bytes"] = size;
    state.counters["msgpack_bytes"] = double(buf.size());
    qxbench::FreeClusterArray(h);
}

// Packet and msgpack buffer are both encoded once from the same array, before the loop, so only
// decoding is timed.
void BM_FlexReadClusterArray(benchmark::State& state) {
    qxbench::LeaveSingleThreaded();
    UHandle h = qxbench::MakeClusterArray();
    const TD* td = TDAt(kClusterArray);
    const int32 size = FlexWritePacket(td, &h, nullptr, 0);
    std::vector<uChar> packet(size_t(size > 0 ? size : 1));
    FlexWritePacket(td, &h, packet.data(), size);
    msgpack::sbuffer buf;
    PackMsgpack(h, buf);
    double tOurs = 0, tBase = 0;
    for (auto _ : state) {
        // Reset on each pass, because every read hands back a new descriptor and value that are
        // freed at the end of the pass.
        TD* readTD = nullptr;
        UPtr data = nullptr;
        tOurs += qxbench::Seconds([&] {
            if (UnflattenFromVIFlexData(packet.data(), size, nullptr, &readTD, &data, kFlexReadPadded))
                state.SkipWithError("flex read failed");
        });
        // Declared outside the timed lambda, so destroying the records is not counted, just as
        // freeing our value is not. Reserving and filling them is.
        std::vector<Record> records;
        tBase += qxbench::Seconds([&] {
            const msgpack::object_handle oh = msgpack::unpack(buf.data(), buf.size());
            const msgpack::object& root = oh.get();
            records.reserve(root.via.array.size);
            for (uInt32 i = 0; i < root.via.array.size; ++i) {
                // The union members are read without type checks. That holds because PackMsgpack
                // wrote an outer array whose entries are arrays of three: number, double, string.
                const msgpack::object* f = root.via.array.ptr[i].via.array.ptr;
                records.push_back({f[0].as<int32>(), f[1].as<double>(), f[2].as<std::string>()});
            }
        });
        benchmark::DoNotOptimize(records.data());
        if (data) {
            // Order matters: DeflateValue needs the descriptor to find what the value holds, so it
            // runs before the data block is freed, and the descriptor goes last.
            DeflateValue(readTD, data);
            DSDisposePtr(data);
        }
        if (readTD) DSDisposePtr(reinterpret_cast<UPtr>(readTD));
    }
    state.counters["ratio"] = qxbench::Ratio(tOurs, tBase);
    qxbench::FreeClusterArray(h);
}

BENCHMARK(BM_FlexWriteClusterArray)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_FlexReadClusterArray)->Unit(benchmark::kMillisecond);

} // namespace

BENCHMARK_MAIN();
