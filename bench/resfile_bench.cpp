// Resource files: opening a file, getting every resource through RGet and
// closing it again, against a plain program doing the same work on the same
// file with system calls (open, read of the whole file, check of the header,
// map and record bounds, binary search of each id in the stored reference
// list, one malloc and copy per resource, frees and close); and RUpdateFile
// writing a 10 MB file against one raw write of the same bytes. Each
// benchmark times both in the same iteration and reports "ratio" (ours over
// the baseline). BM_OpenAndGetSize runs the open-and-get path at 100 to
// 100,000 resources.

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "bench/support/bench_util.h"
#include "mgsource/files/Endianizer.h"
#include "mgsource/files/filemgr.h"
#include "mgsource/memory/memory.h"
#include "mgsource/resources/resource.h"
#include "platform/drives.h"

namespace {

constexpr int kResources = 1000;
constexpr int32 kBigChunk = 1 << 20; // ten of them: 10 MB

// Fills a new resource file of n "QXIN" resources, ids 0..n-1, sizes 64 to
// 263 bytes, through the resource manager.
void MakeResFile(Path path, int n) {
    RCreateFile(path, 1, FourCC("QXFX"), FourCC("TEST"), 0666);
    MCCookie ref = 0;
    if (ROpenFile(path, kFMOpenReadWrite, &ref, nullptr, nullptr)) std::abort();
    for (int i = 0; i < n; i++) {
        UHandle h = AZNewHandle(64 + i % 200);
        std::memset(*h, i & 0xFF, size_t(AZGetHandleSize(h)));
        if (RAdd(h, ref, FourCC("QXIN"), i, nullptr)) std::abort();
    }
    if (RCloseFile(ref)) std::abort();
}

struct Env {
    std::string root;
    Path many = nullptr, big = nullptr, raw = nullptr;
    Env() {
        qxbench::LeaveSingleThreaded();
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
        MakeResFile(many, kResources);
    }
    ~Env() {
        FDestroyPath(&many);
        FDestroyPath(&big);
        FDestroyPath(&raw);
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

// The baseline: what a plain program does to get n resources of one type
// out of the file at native path `file`: one read of the whole file, the
// header and map checked, each id found by binary search in the stored
// (big-endian) reference list, its record checked and copied into its own
// malloc block; then everything freed. Aborts on a file it cannot read.
void PlainOpenAndGet(const std::string& file, int n, std::vector<uChar>& buf, std::vector<void*>& out) {
    const int fd = open(file.c_str(), O_RDONLY);
    struct stat st;
    if (fd < 0 || fstat(fd, &st) != 0) std::abort();
    buf.resize(size_t(st.st_size));
    if (read(fd, buf.data(), buf.size()) != ssize_t(buf.size())) std::abort();
    const uChar* f = buf.data();
    const uInt32 size = uInt32(buf.size());
    if (size < 32 || std::memcmp(f, "RSRC", 4) != 0) std::abort();
    const uInt32 mapOff = GetBE32(f + 16), mapSize = GetBE32(f + 20);
    const uInt32 dataOff = GetBE32(f + 24), dataSize = GetBE32(f + 28);
    if (mapOff > size || mapSize > size - mapOff || dataOff > size || dataSize > size - dataOff) std::abort();
    const uChar* map = f + mapOff;
    const uInt32 tl = GetBE32(map + 44);
    if (tl + 4 > mapSize) std::abort();
    const uInt32 nTypes = GetBE32(map + tl) + 1;
    if (tl + 4 + uInt64(nTypes) * 12 > mapSize) std::abort();
    const uChar* data = f + dataOff;
    out.clear();
    for (int id = 0; id < n; id++) {
        const uChar* refs = nullptr;
        int32 count = 0;
        for (uInt32 t = 0; t < nTypes; t++) {
            const uChar* te = map + tl + 4 + t * 12;
            if (std::memcmp(te, "QXIN", 4) != 0) continue;
            count = int32(GetBE32(te + 4)) + 1;
            const uInt32 lo = tl + GetBE32(te + 8);
            if (lo > mapSize || uInt64(count) * 20 > mapSize - lo) std::abort();
            refs = map + lo;
        }
        int32 l = 0, h = count - 1, at = -1;
        while (l <= h) {
            const int32 m = (l + h) / 2;
            const int32 v = int32(GetBE32(refs + m * 20));
            if (v == id) {
                at = m;
                break;
            }
            if (v < id)
                l = m + 1;
            else
                h = m - 1;
        }
        if (at < 0) std::abort();
        const uInt32 d = GetBE32(refs + at * 20 + 12);
        if (dataSize < 4 || d > dataSize - 4) std::abort();
        const uInt32 len = GetBE32(data + d);
        if (len > dataSize - 4 - d) std::abort();
        void* p = std::malloc(len);
        std::memcpy(p, data + d + 4, len);
        out.push_back(p);
    }
    for (void* p : out)
        std::free(p);
    close(fd);
}

// Ours: the user's whole path.
void OpenAndGet(Path path, int n) {
    MCCookie ref = 0;
    if (ROpenFile(path, kFMOpenRead, &ref, nullptr, nullptr)) std::abort();
    for (int i = 0; i < n; i++) {
        UHandle h = nullptr;
        if (RGet(ref, FourCC("QXIN"), i, &h)) std::abort();
        benchmark::DoNotOptimize(h);
    }
    RCloseFile(ref);
}

void RunOpenAndGet(benchmark::State& state, Path path, const std::string& file, int n) {
    double ours = 0, base = 0;
    std::vector<uChar> buf;
    std::vector<void*> out;
    out.reserve(size_t(n));
    for (auto _ : state) {
        ours += qxbench::Seconds([&] { OpenAndGet(path, n); });
        base += qxbench::Seconds([&] { PlainOpenAndGet(file, n, buf, out); });
    }
    state.counters["ratio"] = qxbench::Ratio(ours, base);
    state.counters["ns_per_get"] = benchmark::Counter(ours / double(n) * 1e9 / double(state.iterations()));
    state.counters["base_ns_per_get"] = benchmark::Counter(base / double(n) * 1e9 / double(state.iterations()));
}

void BM_OpenAndGet1000(benchmark::State& state) {
    Env& env = TheEnv();
    RunOpenAndGet(state, env.many, env.root + "/C/many.rsc", kResources);
}
BENCHMARK(BM_OpenAndGet1000)->Unit(benchmark::kMillisecond);

// The same path at other sizes: the file of n resources is made on first
// use and kept for the run.
void BM_OpenAndGetSize(benchmark::State& state) {
    Env& env = TheEnv();
    const int n = int(state.range(0));
    const std::string name = "sized" + std::to_string(n) + ".rsc";
    Path path = Env::MakePath(("C:\\" + name).c_str());
    const std::string file = env.root + "/C/" + name;
    struct stat st;
    if (stat(file.c_str(), &st) != 0) MakeResFile(path, n);
    RunOpenAndGet(state, path, file, n);
    FDestroyPath(&path);
}
BENCHMARK(BM_OpenAndGetSize)->Unit(benchmark::kMillisecond)->Arg(100)->Arg(1000)->Arg(10000)->Arg(100000);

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
