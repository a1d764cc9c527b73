// The publishing client against plain copies in the same run:
//   - a value written on one "test" connection and delivered to another
//     connection's client, against one CopyFrom of the value;
//   - the packet queue taking and giving 1 KiB values with a limit of 1,000
//     packets, against a std::deque of byte vectors with the same drop rule.
// "ratio" is our time over the baseline's.

#include <benchmark/benchmark.h>

#include <cstdint>
#include <deque>
#include <string>
#include <vector>

#include "bench/support/bench_util.h"
#include "commlibs/kqcom/kqcore/kqservices.h"
#include "commlibs/kqcom/kqtl/kqtl.h"
#include "commlibs/kqcom/kqtl/tlbuffering.h"
#include "tests/support/tessline_user.h"

namespace {

// Clock readings surround a batch of 200 operations, which spreads their cost thinly over each
// one.
constexpr int kBatch = 200;

class Counter final : public qxtest::TesslineUser {
public:
    KQResult OnDataUpdated(int32, CZPFlex*) override {
        ++mData;
        return kS_OK;
    }
    KQResult OnStatusChanged(int32, int32, KQResult, IKQStr*) override { return kS_OK; }
    int64 mData = 0;
};

// The caller owns the returned value and has to Release it.
CZPFlex* KiBValue() {
    CZPFlex* v = new CZPFlex();
    CKQStr text(std::string(1024, 'k').c_str());
    v->SetString(&text);
    return v;
}

void BM_TestSchemeDelivery(benchmark::State& state) {
    qxbench::LeaveSingleThreaded();
    KQComInit();
    KQTLInit();
    Counter writerClient, readerClient;
    ITessline* w = nullptr;
    ITessline* r = nullptr;
    // The clients are passed by address and live on this stack, so both connections must be
    // released before the function returns.
    KQTLCreateInstance(&writerClient, 1, &w, 0);
    KQTLCreateInstance(&readerClient, 2, &r, 0);
    CKQStr wu("test://bench/w"), ru("test://bench/r");
    w->Open(&wu, kKQTLModeAutomatic | kKQTLModeWrite, 0);
    r->Open(&ru, kKQTLModeRead | kKQTLModeNoFirstRead, 0);
    CZPFlex* v = KiBValue();
    // The same target is reused for every copy, so the baseline does not include creating a flex
    // object.
    CZPFlex* copy = new CZPFlex(0);
    double tOurs = 0, tCopy = 0;
    for (auto _ : state) {
        tOurs += qxbench::Seconds([&] {
            for (int i = 0; i < kBatch; ++i) {
                // Each write is followed at once by an Update of the reader, so the time covers
                // writing and delivery, one value at a time.
                w->SetValue(v);
                r->Update(kKQTLModeRead);
            }
        });
        tCopy += qxbench::Seconds([&] {
            for (int i = 0; i < kBatch; ++i)
                copy->CopyFrom(v);
        });
    }
    // Demands exactly one OnDataUpdated call per write. Two writes merged into one delivery, or an
    // extra delivery when the connection opens, would fail here.
    if (readerClient.mData != int64(state.iterations()) * kBatch) state.SkipWithError("values were lost");
    state.counters["ratio"] = qxbench::Ratio(tOurs, tCopy);
    state.counters["ns_ours"] = tOurs * 1e9 / (double(state.iterations()) * kBatch);
    state.counters["ns_copy"] = tCopy * 1e9 / (double(state.iterations()) * kBatch);
    // Values and connections go first, then KQTL, then the layer it was started after.
    copy->Release();
    v->Release();
    w->Release();
    r->Release();
    KQTLUninit();
    KQComUninit();
}
BENCHMARK(BM_TestSchemeDelivery)->UseRealTime();

// The baseline queue: the same limits and the same retained last value.
class PlainQueue {
public:
    PlainQueue(int64 maxBytes, int32 maxPackets) : mMaxBytes(maxBytes), mMaxPackets(maxPackets) {}
    void Enqueue(const std::vector<uint8_t>& v) {
        // Without fresh data the list can still hold the value kept by the last Dequeue. It was
        // already handed out, so it is thrown away before the new one goes in.
        if (!mHasData) {
            mList.clear();
            mBytes = 0;
        }
        const int64 s = int64(v.size());
        // Drops the oldest packets until the new one fits: with 1000 held and a limit of 1000,
        // 1000 + 1 > 1000 removes one. The loop also stops on an empty list, so a value larger
        // than the byte limit is still stored, alone.
        while (!mList.empty() && (int64(mList.size()) + 1 > mMaxPackets || mBytes + s > mMaxBytes)) {
            mBytes -= int64(mList.front().size());
            mList.pop_front();
        }
        mList.push_back(v);
        mBytes += s;
        mHasData = true;
    }
    void Dequeue(std::vector<uint8_t>* out) {
        // Before the first Enqueue there is nothing to give, and out is left as it was.
        if (mList.empty()) return;
        *out = mList.front();
        // The last packet is not removed but only marked as used, so further calls return it again
        // until the next Enqueue replaces it.
        if (mList.size() >= 2) {
            mBytes -= int64(mList.front().size());
            mList.pop_front();
        } else {
            mHasData = false;
        }
    }

private:
    std::deque<std::vector<uint8_t>> mList;
    int64 mBytes = 0;
    int64 mMaxBytes;
    int32 mMaxPackets;
    bool mHasData = false;
};

void BM_BufferingKiBValues(benchmark::State& state) {
    constexpr int32 kPackets = 1000;
    // When the packet limit decides, 1500 values in leave 1000 and drop 500. The 1000 reads then
    // remove 999 and retain the last, which the next pass discards on its first Enqueue, so passes
    // start alike.
    constexpr int kIn = 1500; // a third beyond the limit: drops included
    KQTLBindFlexServices();
    TLBuffering ours;
    ours.SetOptions(TLBuffering::kDefaultMaxBytes, kPackets, 0);
    PlainQueue theirs(TLBuffering::kDefaultMaxBytes, kPackets);
    CZPFlex* v = KiBValue();
    CZPFlex* out = new CZPFlex(0);
    // Plain bytes of the same text length, without the flex value's own header.
    const std::vector<uint8_t> bytes(1024, 'k');
    std::vector<uint8_t> got;
    double tOurs = 0, tStd = 0;
    for (auto _ : state) {
        tOurs += qxbench::Seconds([&] {
            for (int i = 0; i < kIn; ++i)
                ours.Enqueue(v);
            for (int i = 0; i < kPackets; ++i)
                ours.Dequeue(out);
        });
        tStd += qxbench::Seconds([&] {
            for (int i = 0; i < kIn; ++i)
                theirs.Enqueue(bytes);
            for (int i = 0; i < kPackets; ++i)
                theirs.Dequeue(&got);
        });
    }
    benchmark::DoNotOptimize(got.data());
    state.counters["ratio"] = qxbench::Ratio(tOurs, tStd);
    // One pass is 1500 + 1000 = 2500 operations, so the figure is an average over enqueues and
    // dequeues.
    state.counters["ns_ours"] = tOurs * 1e9 / (double(state.iterations()) * (kIn + kPackets));
    state.counters["ns_deque"] = tStd * 1e9 / (double(state.iterations()) * (kIn + kPackets));
    out->Release();
    v->Release();
}
BENCHMARK(BM_BufferingKiBValues)->UseRealTime();

} // namespace

BENCHMARK_MAIN();
