// The publishing client's stream parsing against common baselines in the
// same run:
//   - framing a 64 MiB stream of 1 KiB flex values handed over in 8 KiB
//     reads (the flexpacket parser and its data hopper), against
//     msgpack-cxx's streaming unpacker over the same values in its own
//     encoding, fed the same way;
//   - 100,000 lines of tab text read into numbers (the tab-text reader's
//     core, the engine's locale-free conversion), against a strtod loop
//     over the same text.
// "ratio" is our time over the baseline's.

#include <benchmark/benchmark.h>

#include <msgpack.hpp>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "bench/support/bench_util.h"
#include "commlibs/kqcom/kqtl/tlparsers.h"

namespace {

// 64u << 20 is 67,108,864 bytes, which at 1024 bytes per value makes 65,536 values per pass.
constexpr size_t kStreamBytes = 64u << 20;
constexpr uInt32 kPiece = 8192;

// A stream over memory that hands out at most 8 KiB per read.
class PieceStream final : public ISequentialStream {
public:
    // Keeps a reference and not a copy, so the vector has to outlive the stream and must not
    // change while it is being read.
    explicit PieceStream(const std::vector<uChar>& bytes) : mBytes(bytes) {}
    KQResult QueryInterface(const KQGUID&, void** out) override {
        *out = nullptr;
        return kE_NOINTERFACE;
    }
    // The count is fixed because the object lives on the benchmark's stack; a Release from the
    // parser must not delete it.
    uInt32 AddRef() override { return 1; }
    uInt32 Release() override { return 1; }
    KQResult Read(void* buf, uInt32 n, uInt32* got) override {
        // The smallest of the three limits wins: the request, 8192, or what is left. At the end of
        // the data k is 0, so nothing is copied and got reports 0.
        const size_t k = std::min<size_t>({n, kPiece, mBytes.size() - mPos});
        std::memcpy(buf, mBytes.data() + mPos, k);
        mPos += k;
        *got = uInt32(k);
        // Returns kS_OK only when the request was filled completely. Asking for 10,000 bytes
        // mid-stream yields 8192 and the result 1, so a caller has to go by the count in got and
        // not take 1 as the end of the stream.
        return k == n ? kS_OK : 1;
    }
    KQResult Write(const void*, uInt32, uInt32*) override { return kE_NOTIMPL; }
    void Rewind() { mPos = 0; }

private:
    const std::vector<uChar>& mBytes;
    size_t mPos = 0;
};

class CountingClient final : public ITesslineProtocolClient {
public:
    KQResult QueryInterface(const KQGUID&, void** out) override {
        *out = nullptr;
        return kE_NOINTERFACE;
    }
    uInt32 AddRef() override { return 1; }
    uInt32 Release() override { return 1; }
    // Counts the value without reading or keeping it, so the time measured is mostly framing and
    // not the client's work.
    KQResult OnNewData(CZPFlex*) override {
        ++mValues;
        return kS_OK;
    }
    // Any status report counts as an error; a single one makes the benchmark fail at its closing
    // check.
    KQResult ProtocolSetStatus(int32, KQResult, IKQStr*, int32) override {
        ++mErrors;
        return kS_OK;
    }
    KQResult GetUserSession(IKQStr*, int32, void**) override { return kE_FAIL; }
    KQResult SetContentType(IKQStr*) override { return kS_OK; }
    KQResult ParseStream(ISequentialStream*, int32, int32) override { return kE_NOTIMPL; }
    KQResult WriteStream(ISequentialStream*, CZPFlex*) override { return kE_NOTIMPL; }
    int32 GetState() override { return 0; }
    int64 mValues = 0;
    int64 mErrors = 0;
};

void BM_FlexPacketFraming(benchmark::State& state) {
    qxbench::LeaveSingleThreaded();
    KQComInit();
    KQTLInit();
    // 1 KiB values: a string of 1014 bytes is 1024 bytes flattened.
    const std::string text(1014, 'q');
    CZPFlex* v = new CZPFlex();
    CKQStr s(text.c_str());
    v->SetString(&s);
    // Flattens one value once; the stream is then built by repeating these bytes, so no flex
    // object is created per value.
    std::vector<uChar> one(size_t(v->Blob()->GetSize()));
    std::memcpy(one.data(), v->Blob()->GetBuffer(), one.size());
    v->Release();
    const size_t count = kStreamBytes / one.size();
    std::vector<uChar> ours;
    ours.reserve(count * one.size());
    msgpack::sbuffer theirs;
    // Both buffers get the same number of the same texts. Only the framing differs: msgpack puts 3
    // bytes before a 1014-byte string, so its stream is slightly shorter than ours.
    for (size_t i = 0; i < count; ++i) {
        ours.insert(ours.end(), one.begin(), one.end());
        msgpack::pack(theirs, text);
    }
    void* p = nullptr;
    KQComCreateInstance(kKQClassFlexPacketParser, kIIDTesslineParser, &p);
    auto* parser = static_cast<ITesslineParser*>(p);
    CountingClient client;
    // The parser is initialized once and serves all passes. That works because the stream holds
    // whole values only, so a pass ends on a value boundary and leaves no partial value for the
    // next one.
    parser->Init(&client, 0, kKQTLModeRead);
    PieceStream in(ours);
    double tOurs = 0, tTheirs = 0;
    int64 unpacked = 0;
    for (auto _ : state) {
        in.Rewind();
        // A single Read call has to drain the whole stream, since the closing check expects all
        // 65,536 values from each pass.
        tOurs += qxbench::Seconds([&] { parser->Read(&in); });
        tTheirs += qxbench::Seconds([&] {
            msgpack::unpacker unpacker;
            msgpack::object_handle oh;
            // Copies one piece into the unpacker's own buffer, then takes out every value that is
            // complete. A value cut by the piece boundary makes next return false and is finished
            // after the following piece.
            for (size_t at = 0; at < theirs.size(); at += kPiece) {
                const size_t k = std::min<size_t>(kPiece, theirs.size() - at);
                unpacker.reserve_buffer(k);
                std::memcpy(unpacker.buffer(), theirs.data() + at, k);
                unpacker.buffer_consumed(k);
                while (unpacker.next(oh))
                    ++unpacked;
            }
        });
    }
    // With 3 iterations each side must have produced 3 * 65,536 = 196,608 values.
    const int64 expected = int64(state.iterations()) * int64(count);
    if (client.mValues != expected || unpacked != expected || client.mErrors) state.SkipWithError("values were lost");
    state.counters["ratio"] = qxbench::Ratio(tOurs, tTheirs);
    state.counters["MiB_per_s_ours"] = double(state.iterations()) * 64 / tOurs;
    state.counters["MiB_per_s_msgpack"] = double(state.iterations()) * 64 / tTheirs;
    // The parser holds a pointer to the client on this stack, so it is shut down and released
    // before the function returns and before the libraries are closed.
    parser->Term();
    parser->Release();
    KQTLUninit();
    KQComUninit();
}
BENCHMARK(BM_FlexPacketFraming)->UseRealTime()->Iterations(3);

void BM_TabText100kLines(benchmark::State& state) {
    std::string text;
    for (int i = 0; i < 100000; ++i) {
        // For i = 1000 the line is 1000.25, -3.5e-2 and 23 (1000 % 977), separated by tabs.
        text += std::to_string(i) + ".25\t-3.5e-2\t" + std::to_string(i % 977) + "\n";
    }
    std::vector<double> ours, theirs;
    int32 columns = 0, lines = 0;
    double tOurs = 0, tTheirs = 0;
    for (auto _ : state) {
        tOurs += qxbench::Seconds([&] { KQTLParseTabText(text.data(), int32(text.size()), &ours, &columns, &lines); });
        tTheirs += qxbench::Seconds([&] {
            // Clearing keeps the capacity, so passes after the first do not pay for growing the
            // vector.
            theirs.clear();
            const char* q = text.c_str();
            const char* end = q + text.size();
            // Relies on exactly one separator after every number. Stepping past the last line feed
            // puts q at end and stops the loop.
            while (q < end) {
                char* next = nullptr;
                theirs.push_back(std::strtod(q, &next));
                q = next + 1; // past the tab or the line feed
            }
        });
    }
    // The doubles are compared exactly, so both conversions must round all 300,000 values to the
    // same result.
    if (ours != theirs || columns != 3 || lines != 100000) state.SkipWithError("the readers disagree");
    state.counters["ratio"] = qxbench::Ratio(tOurs, tTheirs);
    state.counters["ns_per_line_ours"] = tOurs * 1e9 / (double(state.iterations()) * 100000);
    state.counters["ns_per_line_strtod"] = tTheirs * 1e9 / (double(state.iterations()) * 100000);
}
BENCHMARK(BM_TabText100kLines)->UseRealTime();

} // namespace

BENCHMARK_MAIN();
