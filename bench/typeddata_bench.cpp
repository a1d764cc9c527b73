// DataSize of a deep descriptor against a hand-written walk of the same
// structure held in a std::vector of nodes. The tree: a cluster of 10
// clusters of 10 clusters of 10 numerics of mixed codes (1,000 leaves, 111
// clusters), laid out inline as the engine keeps descriptors. "ratio" is our
// time over the vector walk's.

#include <benchmark/benchmark.h>

#include <vector>

#include "bench/support/bench_util.h"
#include "qxdata/td.h"
#include "qxsource/typeddata/tdvalidate.h"

namespace {

constexpr uInt8 kLeafCodes[] = {kTDI8, kTDI16, kTDI32, kTDDBL, kTDU8, kTDBoolean, kTDSGL, kTDU16, kTDEXT, kTDU32};

// Appends a cluster of `fan` children built by child(), fixing its size word.
template <class F> void Cluster(std::vector<uint8_t>& out, int fan, F child) {
    size_t at = out.size();
    out.insert(out.end(), {0, 0, kTDCluster, 0, uint8_t(fan), 0});
    for (int i = 0; i < fan; ++i)
        child(i);
    TDPutU16(out.data() + at, uInt16(out.size() - at));
}

std::vector<uint8_t> BuildTree() {
    std::vector<uint8_t> td;
    Cluster(td, 10, [&](int) {
        Cluster(td, 10, [&](int) { Cluster(td, 10, [&](int i) { td.insert(td.end(), {4, 0, kLeafCodes[i], 0}); }); });
    });
    return td;
}

// The baseline: the same tree as nodes in a vector, children by index.
struct Node {
    int32 size;  // leaf size, or -1 for a cluster
    int32 first; // first child
    int32 count;
};

int32 BuildNodes(std::vector<Node>& nodes, int depth) {
    int32 me = int32(nodes.size());
    nodes.push_back({-1, 0, 10});
    std::vector<int32> kids;
    for (int i = 0; i < 10; ++i) {
        if (depth == 2) {
            static constexpr int32 kSizes[] = {1, 2, 4, 8, 1, 1, 4, 2, 10, 4};
            kids.push_back(int32(nodes.size()));
            nodes.push_back({kSizes[i], 0, 0});
        } else {
            kids.push_back(-1);
        }
    }
    if (depth < 2) {
        for (int i = 0; i < 10; ++i)
            kids[size_t(i)] = BuildNodes(nodes, depth + 1);
    }
    // Children must be contiguous for the walk: copy them to the end.
    int32 first = int32(nodes.size());
    for (int32 k : kids)
        nodes.push_back(nodes[size_t(k)]);
    nodes[size_t(me)].first = first;
    return me;
}

int32 WalkNodes(const std::vector<Node>& nodes, int32 i) {
    const Node& n = nodes[size_t(i)];
    if (n.size >= 0) return n.size;
    int32 total = 0;
    for (int32 k = 0; k < n.count; ++k)
        total += WalkNodes(nodes, n.first + k);
    return total;
}

void BM_DataSizeClusterTree(benchmark::State& state) {
    std::vector<uint8_t> td = BuildTree();
    if (TDValidate(td.data(), int32(td.size())) != kMgErrNone) {
        state.SkipWithError("tree not valid");
        return;
    }
    std::vector<Node> nodes;
    int32 root = BuildNodes(nodes, 0);
    int32 expect = WalkNodes(nodes, root);
    if (DataSize(TDAt(td.data())) != expect) {
        state.SkipWithError("sizes differ");
        return;
    }
    constexpr int kReps = 200;
    double tOurs = 0, tBase = 0;
    for (auto _ : state) {
        tOurs += qxbench::Seconds([&] {
            for (int r = 0; r < kReps; ++r)
                benchmark::DoNotOptimize(DataSize(TDAt(td.data())));
        });
        tBase += qxbench::Seconds([&] {
            for (int r = 0; r < kReps; ++r)
                benchmark::DoNotOptimize(WalkNodes(nodes, root));
        });
    }
    state.counters["ratio"] = qxbench::Ratio(tOurs, tBase);
    state.counters["ns_per_walk"] = tOurs * 1e9 / (double(state.iterations()) * kReps);
}

BENCHMARK(BM_DataSizeClusterTree)->Unit(benchmark::kMicrosecond)->UseRealTime();

} // namespace

BENCHMARK_MAIN();
