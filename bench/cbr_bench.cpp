// A call by reference of an adder, the whole call as a user's program makes
// it (begin the native call, prepare the clone's parameter table, wire the
// values, call the clone as a subVI: its clump runs the add and returns
// through VIExit, finish the native call), against the same adder called as
// a static subVI (the caller fills the callee's parameter table and calls it
// the same way). Both sides run from one caller clump through the clump
// loop, in alternating runs of 500 calls; "ratio" is the median run's time
// over the baseline's.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstring>
#include <vector>

#include "bench/support/exec_bench_vi.h"
#include "qxapi/events.h"
#include "qxsource/server/callbyref.h"
#include "qxsource/server/viprops.h"
#include "qxsource/vi/linker.h"

extern "C" {
void QXB_CbrCall();
void QXB_CbrAdderStart();
}

namespace {

struct CallerData {
    int32 count;
    VIEntry* (*before)(QE*);
    void (*after)(QE*);
    VIEntry* entry;
};

struct Table3 {
    alignas(4) uChar bytes[CBRTableBytes(3)] = {};
    ParamTable* get() { return reinterpret_cast<ParamTable*>(bytes); }
};

// {size, code, flags} of an int32 named x, y or sum; the pane around three of them.
const uChar kPane[] = {34, 0, 0xF0, 0,    3, 0,   0,   0,  0, 0, 0, 0, 0, 0, // function type, 3 terminals
                       6,  0, 0x03, 0x40, 1, 'x',                            // x
                       6,  0, 0x03, 0x40, 1, 'y',                            // y
                       8,  0, 0x03, 0x40, 3, 's', 'u', 'm'};                 // sum

uInt32 Code(void (*f)()) {
    return uInt32(reinterpret_cast<uintptr_t>(f));
}

// What both sides share: the caller's data space and values, the table the
// callee reads, and the number of adds run.
struct Call {
    QXDataSpaceHeader* callerDS = nullptr;
    int32 x = 1, y = 2, sum = 0;
    Table3 buf;
    int64_t adds = 0;
    // Call by reference.
    int32 refnum = 0;
    Table3 callee;
    int32 cx = 0, cy = 0, csum = 0;
    // Static.
    QXDataSpaceHeader* staticDS = nullptr;
    Table3 direct;
} gCall;

void Wire(ParamTable* t) {
    t->entries[0].data = &gCall.x;
    t->entries[1].data = &gCall.y;
    t->entries[2].data = &gCall.sum;
}

VIEntry* BeforeByRef(QE*) {
    UHandle ds = nullptr;
    if (VIRefBeginNativeCall(gCall.refnum, &ds) != kMgErrNone) return nullptr;
    if (CBRPrepareCall(gCall.refnum, ds, gCall.callerDS, gCall.buf.get(), gCall.callee.get()) != kMgErrNone)
        return nullptr;
    Wire(gCall.buf.get());
    QXDataSpaceHeader* h = DSHeader(ds);
    DSB(h)->params = gCall.buf.get();
    return DSEntry(h);
}
void AfterByRef(QE*) {
    VIRefFinishNativeCall(gCall.refnum);
}

VIEntry* BeforeStatic(QE*) {
    std::memcpy(gCall.buf.bytes, gCall.direct.bytes, sizeof gCall.buf.bytes);
    Wire(gCall.buf.get());
    DSB(gCall.staticDS)->params = gCall.buf.get();
    return DSEntry(gCall.staticDS);
}
void AfterStatic(QE*) {}

} // namespace

// The adder's clump calls this with its data space.
extern "C" void QXB_CbrAdd(QXDataSpaceHeader* ds) {
    ParamTable* t = DSB(ds)->params;
    int32 x = 0, y = 0;
    std::memcpy(&x, t->entries[0].data, 4);
    std::memcpy(&y, t->entries[1].data, 4);
    const int32 sum = x + y;
    std::memcpy(t->entries[2].data, &sum, 4);
    ++gCall.adds;
}

namespace {

// The adder (reentrant, its main data space public, its clones running its
// clump) opened by reference, the static adder and the caller: made once,
// for every repetition.
struct Setup {
    bool ok = false;
    qxbench::ExecBenchVI caller;
};

Setup MakeSetup() {
    Setup out;
    qxbench::StartExecForBench();
    WEventQueueInit(1);
    VIServerInit(true);
    VIMembersInstall(true);
    static const uChar kName[] = "\x08"
                                 "adder.vi";
    auto* adder = new VIRec;
    LinkerNameFindOrCreate(kName, &adder->linkerName);
    LinkerNameAddRef(adder->linkerName);
    adder->viType = kVITypeVI;
    adder->viFlags = kVIFlagReentrant;
    adder->eState = kVIStateIdle;
    adder->priority = 1;
    adder->connPane = AZNewHandle(int32(sizeof kPane));
    std::memcpy(*adder->connPane, kPane, sizeof kPane);
    NewVIDataSpace(adder, nullptr, 16, false);
    DataSpacePublic(adder->mainDS);
    InsertVIInList(adder);
    int32& r = gCall.refnum;
    OpenVIRefByName(kThisAppRefnum, kName, nullptr, kVIRefOptLocal | kVIRefOptReentrant | kVIRefFlagClone, nullptr, &r,
                    nullptr, nullptr);
    UHandle clone = nullptr;
    if (!r || VIRefBeginNativeCall(r, &clone) != kMgErrNone || !clone) return out;
    VIRefFinishNativeCall(r);
    QXDataSpaceHeader* cloneDS = DSHeader(clone);
    ExecInitDataSpace(cloneDS, false);
    DSB(cloneDS)->startCode = Code(QXB_CbrAdderStart);
    DSB(cloneDS)->esysChoice = 255;
    qxbench::ExecBenchVI st = qxbench::MakeExecBenchVI(255);
    DSB(st.ds)->startCode = Code(QXB_CbrAdderStart);
    gCall.staticDS = st.ds;
    out.caller = qxbench::MakeExecBenchVI(0);
    gCall.callerDS = out.caller.ds;
    for (Table3* t : {&gCall.callee, &gCall.direct}) {
        ParamTableInit(t->get(), 3);
        t->get()->entries[0] = {&gCall.cx, 0};
        t->get()->entries[1] = {&gCall.cy, 0};
        t->get()->entries[2] = {&gCall.csum, 0};
    }
    out.ok = true;
    return out;
}

void BM_CallByRefAdder(benchmark::State& state) {
    static const Setup setup = MakeSetup();
    if (!setup.ok) {
        state.SkipWithError("the adder could not be opened");
        return;
    }
    const qxbench::ExecBenchVI& caller = setup.caller;
    gCall.adds = 0;
    auto* data = reinterpret_cast<CallerData*>(caller.block());
    QE* c = caller.elem(0);
    // Alternating short runs of each side, the medians compared: a run of a
    // few hundred microseconds is seldom preempted, a long one under load is.
    constexpr int32 kRun = 500;
    const int32 runs = int32(state.range(0)) / kRun;
    auto run = [&](VIEntry* (*before)(QE*), void (*after)(QE*)) {
        data->count = kRun;
        data->before = before;
        data->after = after;
        c->codeAddr = Code(QXB_CbrCall);
        return qxbench::Seconds([&] {
            EnqPrRunQ(0, c);
            ExecLoop(MainExecContext(), 0);
        });
    };
    std::vector<double> ours, base;
    for (auto _ : state) {
        for (int32 i = 0; i < runs; ++i) {
            ours.push_back(run(BeforeByRef, AfterByRef));
            base.push_back(run(BeforeStatic, AfterStatic));
        }
    }
    const int64_t n = int64_t(state.iterations()) * runs * kRun;
    if (gCall.adds != n * 2 || gCall.sum != 3) state.SkipWithError("calls were not all run");
    auto median = [](std::vector<double>& t) {
        std::nth_element(t.begin(), t.begin() + std::ptrdiff_t(t.size() / 2), t.end());
        return t[t.size() / 2] / kRun;
    };
    const double oursCall = median(ours), baseCall = median(base);
    state.counters["ns_per_call"] = oursCall * 1e9;
    state.counters["base_ns"] = baseCall * 1e9;
    state.counters["ratio"] = qxbench::Ratio(oursCall, baseCall);
}
BENCHMARK(BM_CallByRefAdder)->Arg(20000)->Iterations(5)->Unit(benchmark::kMillisecond);

} // namespace

BENCHMARK_MAIN();
