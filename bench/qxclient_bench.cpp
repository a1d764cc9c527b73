// Calls of a VI from external code against a direct call of a C adder:
//
//   CallVIFromDll: ReserveEPDS + CallVIFromDll + ReleaseEPDS of the adder VI
//                  (its entry in assembly, run through its proxy caller on
//                  the calling thread), from N threads of their own; per
//                  call against the same threads calling a C adder through
//                  a function pointer. With N = 8 the run also times one
//                  thread and reports the per-call cost of 8 against 1.

#include <benchmark/benchmark.h>

#include <atomic>
#include <cstring>
#include <thread>
#include <vector>

#include "bench/support/bench_util.h"
#include "bench/support/exec_bench_vi.h"
#include "bench/support/serve_main.h"
#include "mgsource/memory/memory.h"
#include "mgsource/threads/occurmgr.h"
#include "mgsource/threads/thread.h"
#include "mgsource/time/timemgr.h"
#include "qxapi/events.h"
#include "qxdata/td.h"
#include "qxsource/conn/vref.h"
#include "qxsource/exec/clumploop.h"
#include "qxsource/exec/codeprocs.h"
#include "qxsource/exec/execsys.h"
#include "qxsource/exec/qxclient.h"
#include "qxsource/exec/qxclientseams.h"
#include "qxsource/exec/viep.h"
#include "qxsource/vi/linkername.h"
#include "qxsource/vi/viobj.h"

extern "C" void QX4_Adder();

namespace {

// These three stand in for the client's seams and do nothing: the benchmark process has its
// managers started already and is not to be quit by the client.
MgErr NoStart() {
    return kMgErrNone;
}
int32 NoQuit() {
    return 0;
}
void NoQuitRequest(bool) {}

// Static, because the data space keeps its address as a 32-bit number and uses it for as long as
// calls are made.
CodeProcTable gProcs{};
QXClient* gClient = nullptr;
const char* gNames[] = {"adder", "C:\\bench"};
// n must equal the number of entries in gNames. The first entry is the text MakeAdder gives the VI
// as its name.
struct {
    int32 n;
    const char* const* names;
} gList{2, gNames};

void MakeAdder() {
    auto* vi = new VIRec;
    // The first byte is the length, 5. The literal is split because "adde" are hex digits too and
    // would be taken into the \x escape.
    const uChar name[] = "\x05"
                         "adder";
    LinkerNameFindOrCreate(name, &vi->linkerName);
    LinkerNameAddRef(vi->linkerName);
    vi->viType = kVITypeVI;
    vi->priority = 1;
    vi->execSystem = 1;
    vi->eState = 1;
    vi->viFlags |= kVIFlagReentrant;
    InsertVIInList(vi);
    UHandle dsh = NewVIDataSpace(vi, nullptr, 64, false);
    QXDataSpaceHeader* ds = DSHeader(dsh);
    std::memset(reinterpret_cast<uInt8*>(ds) + kQXDataSpaceHeaderSize, 0, 64);
    ExecInitDataSpace(ds, false);
    // The address is cut to 32 bits here and for the entry below, so both must lie in the low 4
    // GB.
    ds->procTable = uInt32(uintptr_t(&gProcs));
    InstallDefaultCodeProcs(ds);
    // Set after the default procs are installed, so that they cannot replace the adder's entry.
    gProcs.slot[kCPEntry] = uInt32(uintptr_t(&QX4_Adder));
    DSB(ds)->esysChoice = 1;
    ds->priority = 1;
    // Connector pane: x, y in; sum out (all I32).
    const int32 size = 8 + 2 * 3 + 4 * 3;
    // 26 bytes: an 8-byte head, three 2-byte flags from byte 8 and three 4-byte descriptors from
    // byte 14.
    vi->connPane = AZNewHClr(size);
    uChar* p = *vi->connPane;
    TDPutU16(p, uInt16(size));
    p[2] = uChar(functionCode);
    TDPutU16(p + 4, 3);
    // Byte 12 holds the third terminal's flags, marking sum as the output; x and y keep the zeros
    // of the cleared handle.
    TDPutU16(p + 8 + 4, 0x100);
    for (int32 i = 0; i < 3; ++i) {
        uChar* td = p + 14 + 4 * i;
        TDPutU16(td, 4);
        td[2] = kTDI32;
    }
}

// When StartExecForBench returns false nothing below runs, so a repeated call then adds no second
// adder or client.
void Start() {
    // The managers and the execution system, once.
    if (!qxbench::StartExecForBench()) return;
    WEventQueueInit(1);
    VIServerInit(true);
    static constexpr QXClientSeams kClient{&NoStart, &NoQuit, &NoQuitRequest};
    gQXClientSeams.Install(&kClient);
    MakeAdder();
    // The adder must be in the VI list by now, since the client is given its name to look for.
    InitQXClient(&gClient, 1, &gList);
    // The entry appears only while this thread serves the main-thread work, so the loop serves and
    // waits by turns. The pass limit keeps it from waiting forever.
    for (int32 i = 0; i < 100000 && !QXClientEntry(gClient, 0); ++i) {
        qxbench::ServeMain(1000);
        ThEventWaitTimeout(ExecMainWakeEvent(), 1);
    }
}

// Kept out of line so that the baseline pays for a real call.
int32 __attribute__((noinline)) CAdder(int32 x, int32 y) {
    benchmark::DoNotOptimize(x);
    return x + y;
}

// Seconds for `threads` threads each making `calls` calls of the VI.
double RunVI(int32 threads, int32 calls, std::atomic<int32>* bad) {
    std::atomic<int32> done{0};
    return qxbench::Seconds([&] {
        std::vector<std::thread> ts;
        for (int32 t = 0; t < threads; ++t) {
            // t is captured by value, as the loop changes it while threads start.
            ts.emplace_back([&, t] {
                for (int32 k = 0; k < calls; ++k) {
                    DLLDataSpaceInfo info{};
                    int32 slot = -1;
                    // Non-zero means nothing was reserved: the call counts as bad, and there is no
                    // slot to release.
                    if (ReserveEPDS(0, gClient, &info, &slot)) {
                        bad->fetch_add(1);
                        continue;
                    }
                    auto* params = static_cast<ParamEntry*>(info.params);
                    *static_cast<int32*>(params[0].data) = t;
                    *static_cast<int32*>(params[1].data) = k;
                    CallVIFromDll(0, gClient, &info);
                    // The sum is read before the release, after which another caller may take the
                    // data space. Thread 3 at call 10 must find 13.
                    if (*static_cast<int32*>(params[2].data) != t + k) bad->fetch_add(1);
                    ReleaseEPDS(0, gClient, &info, slot);
                }
                // Done before the thread counts itself finished, so the main thread is still
                // serving meanwhile.
                ReleaseThreadEC();
                done.fetch_add(1);
            });
        }
        // The main thread grows the pool when callers wait.
        while (done.load() < threads) {
            qxbench::ServeMain(1000);
            ThEventWaitTimeout(ExecMainWakeEvent(), 1);
        }
        // A thread may still be returning after it raised done, and destroying an unjoined
        // std::thread ends the process.
        for (auto& th : ts)
            th.join();
    });
}

double RunC(int32 threads, int32 calls) {
    // Volatile makes each call load the pointer again, so the compiler cannot tell that it is
    // CAdder.
    int32 (*volatile fp)(int32, int32) = CAdder;
    return qxbench::Seconds([&] {
        std::vector<std::thread> ts;
        for (int32 t = 0; t < threads; ++t) {
            ts.emplace_back([&, t] {
                // At 20,000 calls on thread 0 the sum is 199,990,000, well inside int32.
                int32 acc = 0;
                for (int32 k = 0; k < calls; ++k)
                    acc += fp(t, k);
                benchmark::DoNotOptimize(acc);
            });
        }
        for (auto& th : ts)
            th.join();
    });
}

void BM_CallVIFromDll(benchmark::State& state) {
    Start();
    const int32 threads = int32(state.range(0));
    const int32 calls = int32(state.range(1));
    std::atomic<int32> bad{0};
    double ours = 0, base = 0, one = 0;
    for (auto _ : state) {
        ours += RunVI(threads, calls, &bad);
        base += RunC(threads, calls);
        if (threads > 1) one += RunVI(1, calls, &bad);
    }
    if (bad.load()) state.SkipWithError("a call failed");
    // Seconds are wall time and n counts the calls of all threads, so ns_per_call falls as threads
    // run side by side. Args {8, 5000} over 3 iterations make 120,000 calls.
    const double n = double(state.iterations()) * threads * calls;
    state.counters["ns_per_call"] = ours / n * 1e9;
    state.counters["base_ns"] = base / n * 1e9;
    state.counters["ratio"] = qxbench::Ratio(ours, base);
    if (threads > 1) {
        const double nOne = double(state.iterations()) * calls;
        // Below 1 means a gain from more threads: 0.06 s for 120,000 calls is 500 ns, 0.03 s for
        // one thread's 15,000 is 2,000 ns, so 0.25.
        state.counters["vs_one_thread"] = qxbench::Ratio(ours / n, one / nOne);
    }
}
BENCHMARK(BM_CallVIFromDll)->Args({1, 20000})->Args({8, 5000})->Iterations(3)->Unit(benchmark::kMillisecond);

} // namespace

BENCHMARK_MAIN();
