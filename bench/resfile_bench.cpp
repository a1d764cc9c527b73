// Resource files: opening a file and getting 1000 resources through RGet
// against reading the same file's bytes whole through the file manager, and
// RUpdateFile writing a 10 MB file against one raw write of the same bytes.
// Each benchmark times both in the same iteration and reports "ratio" (ours
// over the baseline).

#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "bench/support/bench_util.h"
#include "mgsource/filemgr.h"
#include "mgsource/memory.h"
#include "mgsource/resource.h"
#include "platform/drives.h"

namespace {

constexpr int kResources = 1000;
constexpr int32 kBigChunk = 1 << 20; // ten of them: 10 MB

struct Env {
    std::string root;
    Path many = nullptr, big = nullptr, raw = nullptr;
    Env() {
        std::string tmpl = (std::filesystem::temp_directory_path() / "qxresbench.XXXXXX").string();
        if (!mkdtemp(tmpl.data())) std::abort();
        root = tmpl;
        std::filesystem::create_directories(root + "/C");
        pl::SetTargetRoot(root.c_str());
        FMInit();
        RInitResourceMgr();
        many = MakePath("C:\\many.rsc");
        big = MakePath("C:\\big.rsc");
        raw = MakePath("C:\\raw.bin");
        RCreateFile(many, 1, FourCC("QXFX"), FourCC("TEST"), 0666);
        MCCookie ref = 0;
        ROpenFile(many, kFMOpenReadWrite, &ref, nullptr, nullptr);
        for (int i = 0; i < kResources; i++) {
            UHandle h = AZNewHandle(64 + i % 200);
            std::memset(*h, i & 0xFF, size_t(AZGetHandleSize(h)));
            RAdd(h, ref, FourCC("QXIN"), i, nullptr);
        }
        RCloseFile(ref);
    }
    ~Env() {
        FDisposePath(many);
        FDisposePath(big);
        FDisposePath(raw);
        RFiniResourceMgr();
        pl::SetTargetRoot(nullptr);
        std::filesystem::remove_all(root);
    }
    static Path MakePath(const char* text) {
        Path p = nullptr;
        FTextToPath(reinterpret_cast<const uChar*>(text), int32(std::strlen(text)), &p);
        return p;
    }
};

Env& TheEnv() {
    static Env env;
    return env;
}

void BM_OpenAndGet1000(benchmark::State& state) {
    Env& env = TheEnv();
    double ours = 0, base = 0;
    std::vector<uChar> buf(1 << 20);
    for (auto _ : state) {
        ours += qxbench::Seconds([&] {
            MCCookie ref = 0;
            ROpenFile(env.many, kFMOpenRead, &ref, nullptr, nullptr);
            for (int i = 0; i < kResources; i++) {
                UHandle h = nullptr;
                RGet(ref, FourCC("QXIN"), i, &h);
                benchmark::DoNotOptimize(h);
            }
            RCloseFile(ref);
        });
        base += qxbench::Seconds([&] {
            File f = nullptr;
            FMOpen(&f, env.many, kFMOpenRead, kFMDenyNone);
            int32 got = 0;
            FMRead(f, int32(buf.size()), &got, buf.data());
            FMClose(f);
            benchmark::DoNotOptimize(got);
        });
    }
    state.counters["ratio"] = qxbench::Ratio(ours, base);
}
BENCHMARK(BM_OpenAndGet1000)->Unit(benchmark::kMillisecond);

void BM_Update10MB(benchmark::State& state) {
    Env& env = TheEnv();
    std::vector<uChar> bytes(size_t(10) * kBigChunk, 0x5A);
    double ours = 0, base = 0;
    for (auto _ : state) {
        state.PauseTiming();
        RCreateFile(env.big, 1, FourCC("QXFX"), FourCC("TEST"), 0666);
        MCCookie ref = 0;
        ROpenFile(env.big, kFMOpenReadWrite, &ref, nullptr, nullptr);
        for (int i = 0; i < 10; i++) {
            UHandle h = AZNewHandle(kBigChunk);
            std::memset(*h, i, size_t(kBigChunk));
            RAdd(h, ref, FourCC("BIG "), i, nullptr);
        }
        state.ResumeTiming();
        ours += qxbench::Seconds([&] { RUpdateFile(ref); });
        base += qxbench::Seconds([&] {
            File f = nullptr;
            FCreateAlways(&f, env.raw, 0666, kFMOpenReadWrite, kFMDenyNone, nullptr);
            int32 put = 0;
            FMWrite(f, int32(bytes.size()), &put, bytes.data());
            FFlush(f);
            FMClose(f);
        });
        state.PauseTiming();
        RCloseFile(ref);
        state.ResumeTiming();
    }
    state.counters["ratio"] = qxbench::Ratio(ours, base);
}
BENCHMARK(BM_Update10MB)->Unit(benchmark::kMillisecond)->Iterations(10);

} // namespace

BENCHMARK_MAIN();
