// The machine directory against its baselines, each timed in the same run:
// a local master server's ListMachines of 1,000 announced machines against
// a hand-written writer of the same bytes, and the reading of that machine
// list into a machine table against a plain loop over its records into a
// vector. The master server runs on a classified-ads server of this process
// at 127.0.x.2. Ratios are ours over the baseline.

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "bench/support/ads_machine.h"
#include "bench/support/bench_util.h"
#include "bench/support/proxied_echo.h"
#include "bench/support/quillon_sockets.h"
#include "quillon/buffer.h"
#include "quillon/classifieds.h"
#include "quillon/mainsocket.h"
#include "quillon/masterserver.h"
#include "quillon/qnbase.h"
#include "quillon/qnsockseams.h"
#include "quillon/uniqueid.h"
#include "tests/support/qnraw.h"

namespace {

constexpr int kMachines = 1000;

using Machine = qxbench::AdsMachine<QuillonClassifieds>;

struct Named {
    std::string name;
    uint32_t services;
};

// Names of fewer than 32 narrow characters, in table order.
std::vector<Named> Machines(int count = kMachines) {
    std::vector<Named> out;
    for (int i = 0; i < count; ++i) {
        char name[32];
        std::snprintf(name, sizeof name, "machine%05d", i);
        out.push_back({name, uint32_t(i % 8)});
    }
    return out;
}

// The time per machine of each side, for reading growth across sizes.
void PerMachine(benchmark::State& state, int count, double ours, double base) {
    const double n = double(state.iterations()) * count;
    state.counters["ns_per_machine"] = ours * 1e9 / n;
    state.counters["base_ns_per_machine"] = base * 1e9 / n;
}

void Put32(std::vector<uint8_t>& out, size_t at, uint32_t v) {
    for (int i = 0; i < 4; ++i)
        out[at + size_t(i)] = uint8_t(v >> (8 * i));
}

// The counted records written by hand: count, one-byte header, the text and
// its terminator, the services.
void WriteByHand(const std::vector<Named>& machines, std::vector<uint8_t>& out) {
    out.clear();
    for (const Named& m : machines) {
        const size_t at = out.size();
        const size_t n = m.name.size();
        out.resize(at + 4 + 1 + n + 1 + 4);
        Put32(out, at, uint32_t(1 + n + 1 + 4));
        out[at + 4] = uint8_t(n << 3);
        std::memcpy(&out[at + 5], m.name.data(), n);
        out[at + 5 + n] = 0;
        Put32(out, at + 6 + n, m.services);
    }
}

void ListMachines(benchmark::State& state, int count) {
    Machine box;
    if (const char* e = box.Start(QuillonClassifieds::Create)) {
        state.SkipWithError(e);
        return;
    }
    QnMasterServerParams params;
    params.maxKnownMachines = count;
    QnSetMasterServerParams(params);
    LocalMasterServer* local = QnNewLocalMasterServer(box.server, u"bench");
    QnSetMasterServerParams(QnMasterServerParams{});
    if (local == nullptr) {
        state.SkipWithError("no master server");
        return;
    }
    const std::vector<Named> machines = Machines(count);
    bool ok = true;
    for (const Named& m : machines) {
        const std::u16string name(m.name.begin(), m.name.end());
        ok = ok && local->AddMachine(name.c_str(), m.services, 1020);
    }
    Buffer ours;
    local->ListMachines(ours);
    std::vector<uint8_t> base;
    WriteByHand(machines, base);
    ok = ok && ours.Size() == base.size() && std::memcmp(ours.Data(), base.data(), base.size()) == 0;
    double tOurs = 0, tBase = 0;
    uint32_t sum = 0;
    for (auto _ : state) {
        tOurs += qxbench::Seconds([&] {
            Buffer out;
            local->ListMachines(out);
            sum += out.Size();
        });
        tBase += qxbench::Seconds([&] {
            std::vector<uint8_t> out;
            WriteByHand(machines, out);
            sum += uint32_t(out.size());
        });
    }
    benchmark::DoNotOptimize(sum);
    local->SignalShutdown();
    local->Release();
    if (!ok) state.SkipWithError("the lists differ");
    state.counters["ratio_by_hand"] = qxbench::Ratio(tOurs, tBase);
    PerMachine(state, count, tOurs, tBase);
}

void BM_ListMachines1000(benchmark::State& state) {
    ListMachines(state, kMachines);
}
BENCHMARK(BM_ListMachines1000)->Unit(benchmark::kMicrosecond)->Iterations(100);

// The same lists of 100 to 100,000 machines.
void BM_GrowthListMachines(benchmark::State& state) {
    ListMachines(state, int(state.range(0)));
}
BENCHMARK(BM_GrowthListMachines)->RangeMultiplier(10)->Range(100, 100000)->Unit(benchmark::kMillisecond);

// The plain loop: each record's count, narrow name and services into a
// vector, trusting the bytes.
void ReadByHand(const std::vector<uint8_t>& list, std::vector<Named>& out) {
    out.clear();
    size_t at = 0;
    while (at + 4 <= list.size()) {
        const uint32_t n = uint32_t(list[at]) | uint32_t(list[at + 1]) << 8 | uint32_t(list[at + 2]) << 16 |
                           uint32_t(list[at + 3]) << 24;
        const uint8_t* r = &list[at + 4];
        const size_t len = r[0] >> 3;
        Named m;
        m.name.assign(reinterpret_cast<const char*>(r + 1), len);
        std::memcpy(&m.services, r + 1 + len + 1, 4);
        out.push_back(std::move(m));
        at += 4 + n;
    }
}

void ReadMachineList(benchmark::State& state, int count) {
    QnBaseInit();
    const std::vector<Named> machines = Machines(count);
    std::vector<uint8_t> list;
    WriteByHand(machines, list);
    MachineTable table;
    std::vector<Named> plain;
    bool ok = QnReadMachineList(list.data(), list.data() + list.size(), u"bench", count, table) &&
              table.Size() == size_t(count);
    ReadByHand(list, plain);
    ok = ok && plain.size() == size_t(count);
    double tOurs = 0, tBase = 0;
    size_t sum = 0;
    for (auto _ : state) {
        tOurs += qxbench::Seconds([&] {
            QnReadMachineList(list.data(), list.data() + list.size(), u"bench", count, table);
            sum += table.Size();
        });
        tBase += qxbench::Seconds([&] {
            ReadByHand(list, plain);
            sum += plain.size();
        });
    }
    benchmark::DoNotOptimize(sum);
    if (!ok) state.SkipWithError("the list was not read whole");
    state.counters["ratio_plain_loop"] = qxbench::Ratio(tOurs, tBase);
    PerMachine(state, count, tOurs, tBase);
}

void BM_ReadMachineList1000(benchmark::State& state) {
    ReadMachineList(state, kMachines);
}
BENCHMARK(BM_ReadMachineList1000)->Unit(benchmark::kMicrosecond)->Iterations(100);

// The same lists of 100 to 100,000 machines. Guest instructions a machine
// (scripts/insncount, one run each), at 100 / 1,000 / 10,000 / 100,000
// machines, the plain loop's 144-145 throughout: each name inserted into the
// table with a search of it, 4,050 / 5,173 / 6,246 / 7,220 (ratio 27.9 /
// 35.9 / 43.4 / 50.1); a name that sorts after the last one read (a list in
// the table order a master writes) put at the end without a search, 2,709 /
// 2,724 / 2,726 / 2,726 (ratio 18.6 / 18.9 / 18.9 / 18.9). What remains is
// the same for every machine: the name's reading into wide text, its
// comparisons with this machine's and the last name, and the allocations of
// the entry. No goal: the rows show growth only.
void BM_GrowthReadMachineList(benchmark::State& state) {
    ReadMachineList(state, int(state.range(0)));
}
BENCHMARK(BM_GrowthReadMachineList)->RangeMultiplier(10)->Range(100, 100000)->Unit(benchmark::kMillisecond);

} // namespace

BENCHMARK_MAIN();
