// Cost of reading a setting through GetPrivateProfileStringA from a cached
// INI file (a new handle on the file, the registry lookup by identity, the
// freshness check, the map lookups and the copy out) against the bare lookup
// of the same key in a std::map. The freshness check is one stat of the
// file's Linux path (identity, size, times, mode compared with those of the
// text in memory); it is most of the difference, and no exact check does
// without a system call. Each benchmark times both in the same iteration and
// reports "ratio" (ours over the baseline).

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>

#include "bench/support/bench_util.h"
#include "mgsource/settings/profile.h"
#include "platform/drives.h"

namespace {

constexpr int kReads = 2000;
constexpr int kKeys = 40;

// A target root in /tmp holding a preference file of kKeys settings, and the
// same settings in a std::map; removed at exit.
struct Prefs {
    std::string root;
    std::map<std::string, std::string> map;

    Prefs() {
        std::string tmpl = (std::filesystem::temp_directory_path() / "qxbench.XXXXXX").string();
        if (!mkdtemp(tmpl.data())) std::abort();
        root = tmpl;
        std::filesystem::create_directories(root + "/C");
        std::ofstream out(root + "/C/kq-rt.ini");
        out << "[qxrt]\n";
        for (int i = 0; i < kKeys; i++) {
            std::string key = "setting" + std::to_string(i);
            std::string value = "value number " + std::to_string(i);
            out << key << "=" << value << "\n";
            map[key] = value;
        }
        out.close();
        pl::SetTargetRoot(root.c_str());
    }
    ~Prefs() {
        pl::SetTargetRoot(nullptr);
        std::error_code ec;
        std::filesystem::remove_all(root, ec);
    }
};

Prefs& ThePrefs() {
    static Prefs prefs;
    return prefs;
}

void ReadOurs(const char* key) {
    char buf[64];
    for (int i = 0; i < kReads; i++) {
        uInt32 n = GetPrivateProfileStringA("qxrt", key, "", buf, sizeof buf, "C:\\kq-rt.ini");
        benchmark::DoNotOptimize(n);
        if (n == 0) std::abort();
    }
}

void ReadMap(const std::map<std::string, std::string>& map, const char* key) {
    char buf[64];
    for (int i = 0; i < kReads; i++) {
        auto it = map.find(key);
        if (it == map.end()) std::abort();
        std::memcpy(buf, it->second.c_str(), it->second.size() + 1);
        benchmark::DoNotOptimize(buf);
    }
}

void BM_GetPrivateProfileStringCached(benchmark::State& state) {
    Prefs& prefs = ThePrefs();
    const char* key = "setting21";
    ReadOurs(key); // loads the file into the cache
    double ours = 0, base = 0;
    for (auto _ : state) {
        ours += qxbench::Seconds([&] { ReadOurs(key); });
        base += qxbench::Seconds([&] { ReadMap(prefs.map, key); });
    }
    state.counters["ratio"] = qxbench::Ratio(ours, base);
}
BENCHMARK(BM_GetPrivateProfileStringCached)->Unit(benchmark::kMillisecond);

} // namespace

BENCHMARK_MAIN();
