// Diagram publishing refnums against plain variant copies in the same run:
// a 1,000-element DBL array written through a refnum on a "test" connection
// (RTTesslineRefWrite) and read back (RTTesslineRefRead), against
// QxVariant::SetContents and GetContents of the same array (the conversion
// floor every write and read pays). "ratio" is our time over the baseline's.

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstring>
#include <thread>

#include "bench/support/bench_util.h"
#include "commlibs/kqcom/kqtl/kqtl.h"
#include "kqcom/kqcom.h"
#include "mgsource/main/eventq.h"
#include "mgsource/main/window.h"
#include "mgsource/memory/memory.h"
#include "mgsource/threads/occurmgr.h"
#include "mgsource/threads/thread.h"
#include "mgsource/time/timemgr.h"
#include "qxapi/memory.h"
#include "qxapi/strings.h"
#include "qxsource/publishing/diagramtl.h"
#include "qxsource/publishing/tlbaseclass.h"
#include "qxsource/typeddata/qxvariant.h"
#include "qxsource/typeddata/tdimage.h"
#include "tests/support/occur_settings.h"

namespace {

// Write and read pairs in each timed section. The clock is read once around all 100, so its own
// cost is spread thin.
constexpr int kBatch = 100;
constexpr int32 kElements = 1000;
constexpr auto kDBLArray = qxtd::TDImg(qxtd::TDArrayOf(qxtd::TDScalar(kTDDBL)));

void Start() {
    MemInit();
    ThInit();
    WEventQueueInit(1);
    qxtest::InitOccurrencesWithoutSettings();
    WInitTimers();
    WInitWindows();
    KQComInit();
    KQTLInit();
    TLBaseClassInit();
    RTTesslineRefInit();
}

// Builds an array handle by hand: an int32 count, then the doubles straight after it at offset 4.
// For 1,000 elements that is 8,004 bytes, and element 3 (1.5) sits at offset 28. The doubles need
// not be 8-byte aligned there, hence memcpy instead of a double pointer. The caller disposes the
// handle.
UHandle NewArray() {
    UHandle h = DSNewHandle(4 + 8 * kElements);
    int32 n = kElements;
    std::memcpy(*h, &n, 4);
    for (int32 i = 0; i < kElements; ++i) {
        const double d = i * 0.5;
        std::memcpy(*h + 4 + 8 * i, &d, 8);
    }
    return h;
}

void BM_RefnumWriteReadDBLArray(benchmark::State& state) {
    qxbench::LeaveSingleThreaded();
    Start();
    const TD* td = &kDBLArray.head;
    LStrHandle url = nullptr;
    const char* text = "test://bench/diagramtl";
    LStrFromPtr(&url, int32(std::strlen(text)), text);
    TLParamBlock pb{};
    int32 ref = 0;
    MgErr err = RTTesslineRefOpen(&ref, url, 2, 10000, &pb);
    // The connect is posted to this (the main) thread.
    int32 status[2] = {0, 0};
    // Waits only if the open returned 55; any other result goes straight to the check below with
    // status 0 and skips the benchmark. Each pass serves this thread's events and occurrences
    // itself, since nothing else here would run the posted connect. With a 1 ms sleep per pass, it
    // gives up after 20,000 passes, at least 20 seconds.
    for (int i = 0; i < 20000 && err == 55 && status[0] != 2; ++i) {
        WDispatchPendingEvents();
        OccurRunPendingHere();
        RTTesslineRefGetProperty(ref, 0, status);
        if (status[0] != 2) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    if (status[0] != 2) {
        state.SkipWithError("the refnum did not connect");
        return;
    }
    UHandle out = NewArray();
    UHandle in = NewArray();
    // The parameter blocks take the address of these pointers, which in turn point at the handle
    // variables, not at the array data.
    UPtr outBlock = reinterpret_cast<UPtr>(&out);
    UPtr inBlock = reinterpret_cast<UPtr>(&in);
    QxVariant* v = NewQxVariant();
    double ours = 0, base = 0;
    int64_t failures = 0;
    for (auto _ : state) {
        ours += qxbench::Seconds([&] {
            for (int i = 0; i < kBatch; ++i) {
                TLParamBlock w{};
                w.type = td;
                w.data = &outBlock;
                failures += RTTesslineRefWrite(&ref, kTLInputRefnum, 0, &w) != 0;
                TLParamBlock r{};
                r.type = td;
                r.data = &inBlock;
                r.mode = 0x07;
                failures += RTTesslineRefRead(&ref, kTLInputRefnum, 0, 0, &r) != 0;
            }
        });
        base += qxbench::Seconds([&] {
            for (int i = 0; i < kBatch; ++i) {
                // Same handles and descriptor as above, with one variant reused throughout. Errors
                // from both sides add to the same counter, so anything but 0 casts doubt on the
                // ratio.
                failures += v->SetContents(&out, td, false) != 0;
                failures += v->GetContents(&in, td) != 0;
            }
        });
    }
    state.counters["ratio"] = qxbench::Ratio(ours, base);
    state.counters["failures"] = double(failures);
    QxVariantDestroy(v);
    TLParamBlock c{};
    RTTesslineRefClose(ref, 0, &c);
    // Serves whatever is still queued for this thread before the modules are shut down.
    WDispatchPendingEvents();
    RTTesslineRefUninit();
    TLBaseClassUninit();
    DSDisposeHandle(out);
    DSDisposeHandle(in);
    DSDisposeHandle(reinterpret_cast<UHandle>(url));
}
// A fixed count also keeps the library from calling the function repeatedly to find one, which
// would repeat the start-up and shutdown.
BENCHMARK(BM_RefnumWriteReadDBLArray)->Iterations(20)->Unit(benchmark::kMillisecond);

} // namespace

BENCHMARK_MAIN();
