// The flex value validity test in the same run as its baselines:
//   - validating the 10,000-element array of clusters {I32, DBL, string}
//     (written by the typed-data flex writer) against msgpack-cxx unpacking
//     the same records (a peer only: parsing its own bytes into its object
//     tree);
//   - validating a block of about 1 MiB (clusters {I32, DBL, string}) against
//     memcpy of the same bytes;
//   - building the 10,000 clusters {I32, DBL, string} with the container's
//     builders (each cluster from three parts, the array of them as nested
//     values), then validating the block and loading it into a container
//     from a stream, against msgpack-cxx packing the same records and
//     unpacking them.
// "ratio" is our time over the baseline's.

#define MSGPACK_NO_BOOST 1
#include <benchmark/benchmark.h>
#include <msgpack.hpp>

#include <cstring>
#include <string>
#include <vector>

#include "bench/support/bench_util.h"
#include "bench/support/cluster_array.h"
#include "commlibs/kqcom/flexdata/flexdata.h"
#include "commlibs/kqcom/flexdata/flexformat.h"
#include "commlibs/kqcom/kqcore/kqstream.h"
#include "qxsource/typeddata/flex.h"
#include "tests/support/flexenc.h"

namespace {

// Shared by all the validations here. Each one compares the result with the block's full size, so
// a check that ends early counts as a failure.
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
        // The records are computed from the index instead of being read from the handle. Record 8,
        // for example, gets the number 8, the double 10.0 and a text of 5 + 8 % 7 = 6 letters 'i'.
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
            // Only the object tree is built; no records are extracted from it, since validation
            // produces no values either.
            const msgpack::object_handle oh = msgpack::unpack(buf.data(), buf.size());
            benchmark::DoNotOptimize(oh.get().via.array.size);
        });
    }
    state.counters["ratio"] = qxbench::Ratio(tOurs, tBase);
    state.counters["bytes"] = size;
    qxbench::FreeClusterArray(h);
}

// Assembles the block by hand with the test encoders, so the flex writer plays no part in it. The
// memcpy baseline shows what merely touching the same bytes costs.
void BM_FlexValidateMiB(benchmark::State& state) {
    qxbench::LeaveSingleThreaded();
    using flexenc::Bytes;
    Bytes data;
    int32 count = 0;
    // Stops at 1,048,512 bytes, which leaves some room below 1 MiB for the last record, the
    // element count and the descriptor.
    while (data.size() < (1u << 20) - 64) {
        flexenc::Append(data, flexenc::I32Data(count));
        const double d = count * 0.5;
        const auto* p = reinterpret_cast<const uint8_t*>(&d);
        data.insert(data.end(), p, p + 8);
        // The texts run from "value0" to "value999", so their lengths vary between 6 and 8
        // characters.
        flexenc::Append(data, flexenc::StringData("value" + std::to_string(count % 1000)));
        // Keeps every record at an even offset. "value10" has 7 characters and needs the extra
        // byte; "value7" has 6 and does not.
        if (data.size() & 1) data.push_back(0);
        ++count;
    }
    // The element count is known only after the loop but must precede the elements, so the data is
    // appended to it and not the other way round.
    Bytes dims = flexenc::I32Data(count);
    flexenc::Append(dims, data);
    // One dimension of clusters. The three codes must stand in the order in which the loop writes
    // the fields: I32, double, string.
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

// A stream that reads a block in memory from its start again after each
// whole block.
class BlockStream final : public ISequentialStream {
public:
    // Keeps the pointer without copying, so the bytes must outlive the stream.
    explicit BlockStream(const uChar* bytes, uInt32 n) : mBytes(bytes), mSize(n) {}
    KQResult QueryInterface(const KQGUID&, void** out) override {
        *out = nullptr;
        return kE_NOINTERFACE;
    }
    // The count is a constant because the stream lives on the stack; a Release by its user must
    // not destroy it.
    uInt32 AddRef() override { return 1; }
    uInt32 Release() override { return 1; }
    // Copies what is left at most and reports a short read with status 1. With 100 bytes, position
    // 90 and a request for 20, it delivers 10, returns 1 and goes back to 0.
    KQResult Read(void* buf, uInt32 n, uInt32* got) override {
        const uInt32 k = n < mSize - mPos ? n : mSize - mPos;
        std::memcpy(buf, mBytes + mPos, k);
        mPos += k;
        // Wrapping here keeps mPos below mSize for a block that isn't empty, so the subtraction
        // above can't underflow.
        if (mPos == mSize) mPos = 0;
        if (got) *got = k;
        return k == n ? kS_OK : 1;
    }
    KQResult Write(const void*, uInt32, uInt32*) override { return kE_NOTIMPL; }
    virtual ~BlockStream() = default;

private:
    const uChar* mBytes;
    uInt32 mSize;
    uInt32 mPos = 0;
};

// Times the whole life of the values, building, checking, loading and releasing, so the baseline
// likewise creates and destroys its buffer and object tree inside its lambda.
void BM_FlexBuildClusterArray(benchmark::State& state) {
    qxbench::LeaveSingleThreaded();
    constexpr int32 kCount = 10000;
    // Made before the loop and used by both sides, so generating the texts costs neither of them
    // time.
    std::vector<std::string> texts;
    for (int32 i = 0; i < kCount; ++i)
        texts.emplace_back(size_t(5 + i % 7), char('a' + i % 26));
    double tOurs = 0, tBase = 0;
    int32 size = 0;
    for (auto _ : state) {
        tOurs += qxbench::Seconds([&] {
            // These three parts are refilled for every cluster. That works only as long as a built
            // cluster does not depend on them after CZPFlexBuildCluster returns.
            CZPFlex* n = new CZPFlex(0);
            CZPFlex* d = new CZPFlex(0);
            CZPFlex* s = new CZPFlex(0);
            std::vector<CZPFlex*> clusters(kCount);
            std::vector<IKQBlob*> blobs(kCount);
            for (int32 i = 0; i < kCount; ++i) {
                CKQStr text(texts[size_t(i)].c_str());
                n->SetLong(i);
                d->SetDouble(i * 1.25);
                s->SetString(&text);
                clusters[size_t(i)] = new CZPFlex();
                // The 3 must match the number of parts that follow; their order fixes the
                // cluster's layout as I32, DBL, string.
                CZPFlexBuildCluster(clusters[size_t(i)], 3, QXFlexPart(n), QXFlexPart(d), QXFlexPart(s));
                // Only the blob pointer is noted for the array call. The clusters stay referenced
                // until the end of the lambda, well after SetFlexArray has read the list.
                blobs[size_t(i)] = clusters[size_t(i)]->Blob();
            }
            CZPFlex* array = new CZPFlex();
            const int32 dims[] = {kCount};
            if (array->SetFlexArray(1, dims, blobs.data(), 0) != kS_OK) state.SkipWithError("build failed");
            size = array->GetSize();
            if (QXFlexValidate(array->GetBuffer(), size, kStrictData) != size) state.SkipWithError("invalid block");
            // The stream reads straight from the array's buffer, so the array may be released only
            // after the load.
            BlockStream in(array->GetBuffer(), uInt32(size));
            CZPFlex* loaded = new CZPFlex();
            if (loaded->Load(&in) != kS_OK) state.SkipWithError("load failed");
            loaded->Release();
            array->Release();
            for (CZPFlex* c : clusters)
                c->Release();
            n->Release();
            d->Release();
            s->Release();
        });
        tBase += qxbench::Seconds([&] {
            msgpack::sbuffer buf;
            msgpack::packer<msgpack::sbuffer> pk(buf);
            pk.pack_array(uInt32(kCount));
            for (int32 i = 0; i < kCount; ++i) {
                pk.pack_array(3);
                pk.pack_int32(i);
                pk.pack_double(i * 1.25);
                pk.pack(texts[size_t(i)]);
            }
            const msgpack::object_handle oh = msgpack::unpack(buf.data(), buf.size());
            benchmark::DoNotOptimize(oh.get().via.array.size);
        });
    }
    state.counters["ratio"] = qxbench::Ratio(tOurs, tBase);
    state.counters["bytes"] = size;
}

BENCHMARK(BM_FlexValidateClusterArray)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_FlexValidateMiB)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_FlexBuildClusterArray)->Unit(benchmark::kMillisecond);

} // namespace

BENCHMARK_MAIN();
