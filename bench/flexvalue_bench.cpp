// A large value's way through the publishing client against a plain string
// of the same size on the same way. The way is that of a value a server
// pushes: the message {command, item name, value} is loaded from a stream
// (framed and checked), its value element is taken through an element
// iterator, and the value is copied to the item, to the connection of the
// reader and to the reader's buffer. The large value is an array of clusters
// {string behind eight marker tags, I32} of about 8 MiB, whose every element
// must be measured; the baseline's value is a string of as many bytes.
// "ratio" is the large value's time over the string's.

#include <benchmark/benchmark.h>

#include <cstring>
#include <string>
#include <vector>

#include "bench/support/bench_util.h"
#include "commlibs/kqcom/flexdata/flexdata.h"
#include "commlibs/kqcom/kqcore/kqstream.h"
#include "tests/support/flexenc.h"

namespace {

using flexenc::Bytes;

constexpr size_t kValueBytes = 8u << 20;

// A stream over a block in memory, from its start again after each block.
class BlockStream final : public ISequentialStream {
public:
    explicit BlockStream(const Bytes& bytes) : mBytes(bytes) {}
    KQResult QueryInterface(const KQGUID&, void** out) override {
        *out = nullptr;
        return kE_NOINTERFACE;
    }
    uInt32 AddRef() override { return 1; }
    uInt32 Release() override { return 1; }
    KQResult Read(void* buf, uInt32 n, uInt32* got) override {
        const size_t left = mBytes.size() - mPos;
        const uInt32 k = n < left ? n : uInt32(left);
        std::memcpy(buf, mBytes.data() + mPos, k);
        mPos += k;
        if (mPos == mBytes.size()) mPos = 0;
        if (got) *got = k;
        return kS_OK;
    }
    KQResult Write(const void*, uInt32, uInt32*) override { return kE_NOTIMPL; }
    virtual ~BlockStream() = default;

private:
    const Bytes& mBytes;
    size_t mPos = 0;
};

// The server's message {6, name, value}.
Bytes Message(const Bytes& valueDesc, const Bytes& valueData) {
    const Bytes desc = flexenc::ClusterDesc({flexenc::Code(0x0300), flexenc::Code(0x0900), valueDesc});
    Bytes data = flexenc::I32Data(6);
    flexenc::Append(data, flexenc::StringData("Plant/Log"));
    data.push_back(0); // the name's pad
    flexenc::Append(data, valueData);
    return flexenc::Block(desc, data);
}

Bytes LargeValueMessage() {
    Bytes marked;
    for (int i = 0; i < 8; ++i)
        flexenc::PutU16(marked, 0x8000);
    const Bytes desc = flexenc::ArrayDesc(
        1, flexenc::ClusterDesc({flexenc::Cat({marked, flexenc::Code(0x0900)}), flexenc::Code(0x0300)}));
    const int32 count = int32(kValueBytes / 12);
    Bytes data = flexenc::I32Data(count);
    data.reserve(kValueBytes + 16);
    for (int32 i = 0; i < count; ++i) {
        flexenc::Append(data, flexenc::StringData("ab"));
        flexenc::Append(data, flexenc::I32Data(i));
    }
    return Message(desc, data);
}

Bytes StringMessage(size_t bytes) {
    return Message(flexenc::Code(0x0900), flexenc::StringData(std::string(bytes, 's')));
}

// The value's way; false when a step failed.
bool Journey(BlockStream* in, CZPFlex* message, CZPFlex* item, CZPFlex* reader, CZPFlex* buffered) {
    if (message->Load(in) != kS_OK) return false;
    IFlexData* it = nullptr;
    bool ok = message->CreateElementIterator(&it) == kS_OK && it && it->Next(2) == kS_OK;
    ok = ok && item->CopyFrom(it) == kS_OK && reader->CopyFrom(item) == kS_OK && buffered->CopyFrom(reader) == kS_OK;
    if (it) it->Release();
    return ok;
}

void BM_FlexLargeValueAgainstString(benchmark::State& state) {
    qxbench::LeaveSingleThreaded();
    const Bytes large = LargeValueMessage();
    const Bytes plain = StringMessage(large.size() - 32);
    BlockStream largeIn(large), plainIn(plain);
    CZPFlex* message = new CZPFlex(0);
    CZPFlex* item = new CZPFlex(0);
    CZPFlex* reader = new CZPFlex(0);
    CZPFlex* buffered = new CZPFlex(0);
    message->SetLoadCap(int32(large.size() + plain.size()));
    double tOurs = 0, tBase = 0;
    for (auto _ : state) {
        tOurs += qxbench::Seconds([&] {
            if (!Journey(&largeIn, message, item, reader, buffered)) state.SkipWithError("large value refused");
        });
        tBase += qxbench::Seconds([&] {
            if (!Journey(&plainIn, message, item, reader, buffered)) state.SkipWithError("string refused");
        });
    }
    buffered->Release();
    reader->Release();
    item->Release();
    message->Release();
    state.counters["ratio"] = qxbench::Ratio(tOurs, tBase);
    state.counters["bytes"] = double(large.size());
}

BENCHMARK(BM_FlexLargeValueAgainstString)->Unit(benchmark::kMillisecond);

} // namespace

BENCHMARK_MAIN();
