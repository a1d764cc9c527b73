// The networking library's message buffer against std::vector<uint8_t>:
// building a 1,000-field message of numbers and packed texts, copying a
// message (a shared Buffer against a vector copy), and reading packed texts
// through the bounded reader against memcpy of the same bytes. Each
// benchmark times both in the same iteration and reports "ratio" (ours over
// the baseline).

#include <benchmark/benchmark.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "bench/support/bench_util.h"
#include "quillon/buffer.h"
#include "quillon/packedstring.h"
#include "quillon/qnbase.h"
#include "quillon/qnnumber.h"

namespace {

// Half of the fields are numbers and half texts, so Fields makes 500 of each and one message is
// 500 number-text pairs.
constexpr int kFields = 1000;
constexpr int kRounds = 100;

// Called first in each benchmark here, before a Buffer or PackedString is made.
void Start() {
    QnBaseInit();
    qxbench::LeaveSingleThreaded();
}

// The fields: numbers of every encoded size and texts of 4 to 40 bytes.
struct Fields {
    std::vector<uint32_t> numbers;
    std::vector<std::unique_ptr<PackedString>> texts;
    std::vector<std::vector<uint8_t>> pieces; // the same fields' bytes, in order
    Fields() {
        for (int i = 0; i < kFields / 2; ++i) {
            // The product wraps at 32 bits and is then shifted right by 0, 8, 16 or 24 bits, so
            // the values run from four bytes down to one. For i = 1 it is 2654435761 >> 8 =
            // 10368889; for i = 3 the wrapped product 3668339987 >> 24 = 218.
            uint32_t n = uint32_t(i) * 2654435761u >> (i % 4 * 8);
            numbers.push_back(n);
            Buffer b;
            QnWriteNumber(n, b);
            pieces.emplace_back(b.Data(), b.Data() + b.Size());
            // The length is 6 + i % 37 plus the digits of i: "point.0" has 7 characters, and i =
            // 36 gives 6 + 36 + 2 = 44.
            std::string text = "point." + std::string(size_t(i % 37), 'p') + std::to_string(i);
            texts.push_back(std::make_unique<PackedString>(text.c_str()));
            const PackedString& p = *texts.back();
            // Number and text go into pieces in turn, the same order in which the build loop
            // writes them, so both sides do the same sequence of appends.
            pieces.emplace_back(p.Bytes(), p.Bytes() + p.Size());
        }
    }
};

void BM_QnBufferBuildMessage(benchmark::State& state) {
    Start();
    Fields fields;
    double ours = 0, base = 0;
    for (auto _ : state) {
        ours += qxbench::Seconds([&] {
            for (int r = 0; r < kRounds; ++r) {
                // A new message each round makes both sides pay for growing from empty; the vector
                // below gets no reserve for the same comparison.
                Buffer message;
                for (size_t i = 0; i < fields.numbers.size(); ++i) {
                    QnWriteNumber(fields.numbers[i], message);
                    fields.texts[i]->AppendTo(message);
                }
                benchmark::DoNotOptimize(message.Data());
            }
        });
        base += qxbench::Seconds([&] {
            for (int r = 0; r < kRounds; ++r) {
                std::vector<uint8_t> message;
                for (const auto& piece : fields.pieces)
                    message.insert(message.end(), piece.begin(), piece.end());
                benchmark::DoNotOptimize(message.data());
            }
        });
    }
    // Both sums run over all iterations, so this is a ratio of totals, not a mean of ratios.
    state.counters["ratio"] = qxbench::Ratio(ours, base);
}
// The time the framework prints covers both sides together; the ratio counter is what tells them
// apart.
BENCHMARK(BM_QnBufferBuildMessage)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_QnBufferCopy(benchmark::State& state) {
    Start();
    std::vector<uint8_t> bytes(64 * 1024, 0x5A);
    Buffer message;
    message.Append(bytes.data(), uint32_t(bytes.size()));
    constexpr int kCopies = 10000;
    double ours = 0, base = 0;
    for (auto _ : state) {
        ours += qxbench::Seconds([&] {
            for (int i = 0; i < kCopies; ++i) {
                Buffer copy(message); // one locked increment, no bytes
                benchmark::DoNotOptimize(copy.Data());
            }
        });
        base += qxbench::Seconds([&] {
            for (int i = 0; i < kCopies; ++i) {
                // Each pass pays for an allocation, a copy of 65,536 bytes and a free.
                std::vector<uint8_t> copy(bytes);
                benchmark::DoNotOptimize(copy.data());
            }
        });
    }
    state.counters["ratio"] = qxbench::Ratio(ours, base);
}
BENCHMARK(BM_QnBufferCopy)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_QnPackedRead(benchmark::State& state) {
    Start();
    Fields fields;
    Buffer message;
    // Lets the baseline step from text to text without decoding a length.
    std::vector<uint32_t> sizes;
    for (const auto& text : fields.texts) {
        text->AppendTo(message);
        sizes.push_back(text->Size());
    }
    // Taken after the last append; message must stay unchanged while these pointers are in use.
    const uint8_t* begin = message.Data();
    const uint8_t* end = begin + message.Size();
    double ours = 0, base = 0;
    for (auto _ : state) {
        ours += qxbench::Seconds([&] {
            for (int r = 0; r < kRounds; ++r) {
                const uint8_t* cursor = begin;
                PackedString text;
                // The loop ends when CopyFrom returns false, so it relies on CopyFrom moving
                // cursor past each text it reads and failing once cursor reaches end.
                while (text.CopyFrom(&cursor, end))
                    benchmark::DoNotOptimize(text.Bytes());
            }
        });
        base += qxbench::Seconds([&] {
            for (int r = 0; r < kRounds; ++r) {
                const uint8_t* cursor = begin;
                for (uint32_t size : sizes) {
                    // A fresh block per text, so the baseline is an allocation and a copy rather
                    // than memcpy alone.
                    auto* copy = new uint8_t[size];
                    std::memcpy(copy, cursor, size);
                    benchmark::DoNotOptimize(copy);
                    delete[] copy;
                    cursor += size;
                }
            }
        });
    }
    state.counters["ratio"] = qxbench::Ratio(ours, base);
}
BENCHMARK(BM_QnPackedRead)->Unit(benchmark::kMillisecond)->UseRealTime();

} // namespace

BENCHMARK_MAIN();
