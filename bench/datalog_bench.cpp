// Cost of datalog appends and of folder-tree copies: 100,000 flat (I32) and
// 100,000 string records appended one by one through RTFileWrite against the
// same flattened bytes written one record at a time with FMWrite, and a
// 1,000-file tree copied by RTFileCopy against std::filesystem::copy, and
// 100 to 10,000 new files created one by one in one folder through the file
// manager against open(2) and close(2). Each benchmark times both in the
// same iteration and reports "ratio" (ours over the baseline).
//
// A datalog append flushes the file to the disk when a record starts a new
// group of 128 (the first record, then every 128th), so that the file on the
// disk is whole after every write. The baseline doing the same work flushes
// after the same records ("ratio"); "ratio_unflushed" is ours over the same
// writes without any flush, where the flushes' cost (most of the time on a
// disk of a few ms per flush) counts against ours alone.

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "bench/support/bench_util.h"
#include "mgsource/files/filemgr.h"
#include "mgsource/files/pathmgr.h"
#include "mgsource/memory/memory.h"
#include "mgsource/threads/thread.h"
#include "platform/drives.h"
#include "qxsource/dio/datalog.h"
#include "qxsource/dio/filerefnum.h"
#include "qxsource/dio/filerts.h"

namespace {

constexpr int32 kRecords = 100000;
constexpr int kTreeFolders = 10, kTreeFiles = 100;

struct Root {
    std::string dir;
    Root() {
        std::string tmpl = (std::filesystem::temp_directory_path() / "qxbench.XXXXXX").string();
        if (!mkdtemp(tmpl.data())) std::abort();
        dir = tmpl;
        std::filesystem::create_directories(dir + "/C");
        pl::SetTargetRoot(dir.c_str());
        if (MemInit() || ThInit() || FileIOInit()) std::abort();
        for (int d = 0; d < kTreeFolders; ++d) {
            const std::string folder = dir + "/C/tree/d" + std::to_string(d);
            std::filesystem::create_directories(folder);
            for (int f = 0; f < kTreeFiles; ++f)
                std::ofstream(folder + "/f" + std::to_string(f) + ".txt") << "contents " << d << " " << f;
        }
    }
    ~Root() {
        FileIOUninit();
        pl::SetTargetRoot(nullptr);
        std::error_code ec;
        std::filesystem::remove_all(dir, ec);
    }
};

Root& TheRoot() {
    static Root root;
    return root;
}

Path MakePath(const std::string& text) {
    Path p = nullptr;
    if (FTextToPath(reinterpret_cast<const uChar*>(text.data()), int32(text.size()), &p)) std::abort();
    return p;
}

// Native descriptors: {size, code, flags} then the body.
const uChar kI32[] = {4, 0, 0x03, 0};
const uChar kStr[] = {8, 0, 0x30, 0, 0xFF, 0xFF, 0xFF, 0xFF};

struct Types {
    UHandle table = nullptr;
    int32 rec = 0, ref = 0;
    Types(const uChar* td, int32 n) {
        table = AZNewHandle(2 * n + 6);
        std::memcpy(*table, td, size_t(n));
        const uChar head[] = {uChar(n + 6), 0, 0x70, 0, 1, 0};
        std::memcpy(*table + n, head, 6);
        std::memcpy(*table + n + 6, td, size_t(n));
        ref = n;
    }
    ~Types() { AZDisposeHandle(table); }
};

void Append(benchmark::State& state, bool strings, int32 records = kRecords) {
    Root& root = TheRoot();
    Types types(strings ? kStr : kI32, strings ? 8 : 4);
    Path dl = MakePath("C:\\bench.dtl"), plain = MakePath("C:\\plain.bin");
    LStrHandle s = reinterpret_cast<LStrHandle>(DSNewHandle(4 + 32));
    double ours = 0, base = 0, unflushed = 0;
    for (auto _ : state) {
        FileRefNum r = 0;
        if (DatalogCreateCore(dl, 2, nullptr, nullptr, TDAt(*types.table), &r, true)) std::abort();
        ours += qxbench::Seconds([&] {
            for (int32 i = 0; i < records; ++i) {
                int32 pos = 0;
                MgErr err;
                if (strings) {
                    (*s)->cnt = std::snprintf(reinterpret_cast<char*>((*s)->str), 32, "record %d", int(i));
                    err = RTFileWrite(r, &types.table, types.ref, 0, 0, &types.table, 0, &s, &pos, 0);
                } else {
                    err = RTFileWrite(r, &types.table, types.ref, 0, 0, &types.table, 0, &i, &pos, 0);
                }
                if (err) std::abort();
            }
        });
        FCloseRefNum(int32(r));
        for (const bool flush : {true, false}) {
            File f = nullptr;
            if (FCreateAlways(&f, plain, 0666, kFMOpenReadWrite, kFMDenyNone, nullptr)) std::abort();
            (flush ? base : unflushed) += qxbench::Seconds([&] {
                uChar buf[40];
                for (int32 i = 0; i < records; ++i) {
                    int32 n = 4, put = 0;
                    if (strings) {
                        n = std::snprintf(reinterpret_cast<char*>(buf + 4), 32, "record %d", int(i));
                        buf[0] = buf[1] = 0;
                        buf[2] = uChar(n >> 8);
                        buf[3] = uChar(n);
                        n += 4;
                    } else {
                        buf[0] = uChar(i >> 24);
                        buf[1] = uChar(i >> 16);
                        buf[2] = uChar(i >> 8);
                        buf[3] = uChar(i);
                    }
                    if (FMWrite(f, n, &put, buf)) std::abort();
                    if (flush && i % 128 == 0 && FFlush(f)) std::abort();
                }
            });
            FMClose(f);
        }
    }
    (void)root;
    DSDisposeHandle(reinterpret_cast<UHandle>(s));
    FDestroyPath(&dl);
    FDestroyPath(&plain);
    state.counters["ratio"] = qxbench::Ratio(ours, base);
    state.counters["ratio_unflushed"] = qxbench::Ratio(ours, unflushed);
    const double appended = double(state.iterations()) * records;
    state.counters["ns_per_record"] = ours * 1e9 / appended;
    state.counters["base_ns_per_record"] = base * 1e9 / appended;
}

void BM_DatalogAppendFlat(benchmark::State& state) {
    Append(state, false);
}
BENCHMARK(BM_DatalogAppendFlat)->Unit(benchmark::kMillisecond)->Iterations(1);

void BM_DatalogAppendString(benchmark::State& state) {
    Append(state, true);
}
BENCHMARK(BM_DatalogAppendString)->Unit(benchmark::kMillisecond)->Iterations(1);

// The same appends into logs of 100 to 100,000 records: the time per record
// stays flat when an append does not depend on what the log holds already.
void BM_GrowthDatalogFlat(benchmark::State& state) {
    Append(state, false, int32(state.range(0)));
}
BENCHMARK(BM_GrowthDatalogFlat)->RangeMultiplier(10)->Range(100, 100000)->Unit(benchmark::kMillisecond)->Iterations(1);

void BM_GrowthDatalogString(benchmark::State& state) {
    Append(state, true, int32(state.range(0)));
}
BENCHMARK(BM_GrowthDatalogString)
    ->RangeMultiplier(10)
    ->Range(100, 100000)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1);

void BM_TreeCopy1000(benchmark::State& state) {
    Root& root = TheRoot();
    qxbench::LeaveSingleThreaded();
    Path from = MakePath("C:\\tree"), to = MakePath("C:\\copy");
    Path out = nullptr;
    double ours = 0, base = 0;
    for (auto _ : state) {
        std::filesystem::remove_all(root.dir + "/C/copy");
        std::filesystem::remove_all(root.dir + "/C/copy2");
        ours += qxbench::Seconds([&] {
            if (RTFileCopy(from, to, &out)) std::abort();
        });
        base += qxbench::Seconds([&] {
            std::filesystem::copy(root.dir + "/C/tree", root.dir + "/C/copy2",
                                  std::filesystem::copy_options::recursive);
        });
    }
    FDestroyPath(&out);
    FDestroyPath(&from);
    FDestroyPath(&to);
    state.counters["ratio"] = qxbench::Ratio(ours, base);
}
BENCHMARK(BM_TreeCopy1000)->Unit(benchmark::kMillisecond)->Iterations(3);

// n new files created and closed one by one in one empty folder, as a copy,
// a save or a datalog makes them: every name is new, so each is looked up
// ignoring case before it is created. The baseline creates the same names
// with open(2) and close(2) in a folder of its own. The cost per file stays
// flat when a look-up does not depend on how many names the folder holds.
void BM_GrowthNewFilesInFolder(benchmark::State& state) {
    Root& root = TheRoot();
    qxbench::LeaveSingleThreaded();
    const int n = int(state.range(0));
    std::vector<Path> paths;
    std::vector<std::string> hosts;
    for (int i = 0; i < n; ++i) {
        const std::string name = "file" + std::to_string(i) + ".dat";
        paths.push_back(MakePath("C:\\grow\\" + name));
        hosts.push_back(root.dir + "/C/grow2/" + name);
    }
    double ours = 0, base = 0;
    for (auto _ : state) {
        std::filesystem::remove_all(root.dir + "/C/grow");
        std::filesystem::remove_all(root.dir + "/C/grow2");
        std::filesystem::create_directories(root.dir + "/C/grow");
        std::filesystem::create_directories(root.dir + "/C/grow2");
        ours += qxbench::Seconds([&] {
            for (Path p : paths) {
                File f = nullptr;
                if (FCreate(&f, p, 0666, kFMOpenReadWrite, kFMDenyNone, nullptr)) std::abort();
                FMClose(f);
            }
        });
        base += qxbench::Seconds([&] {
            for (const std::string& h : hosts) {
                int fd = ::open(h.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
                if (fd < 0) std::abort();
                ::close(fd);
            }
        });
    }
    for (Path& p : paths)
        FDestroyPath(&p);
    state.counters["ratio"] = qxbench::Ratio(ours, base);
    const double files = double(state.iterations()) * n;
    state.counters["ns_per_file"] = ours * 1e9 / files;
    state.counters["base_ns_per_file"] = base * 1e9 / files;
}
BENCHMARK(BM_GrowthNewFilesInFolder)
    ->RangeMultiplier(10)
    ->Range(100, 10000)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1);

} // namespace

BENCHMARK_MAIN();
