// Cost of reading a setting through GetPrivateProfileStringA from a cached
// INI file (a new handle on the file, the registry lookup by identity, the
// freshness check, the map lookups and the copy out). A read must see what
// another program wrote to the file before it, so each read checks the file
// on disk: one stat of its Linux path (identity, size, times, mode compared
// with those of the text in memory). The baseline does the same work in the
// plainest code: a stat of the same file, its fields compared with those
// kept, then the lookup of the key in a std::map and the copy out; "ratio"
// is ours over it. "ratio_bare" is ours over the map lookup alone, without
// the check (no read that checks the file with a system call comes near
// it: the stat alone is several times the lookup).

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>

#include <sys/stat.h>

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

// The file's identity, size, times and mode as one stat gives them.
struct Stamp {
    dev_t dev = 0;
    ino_t ino = 0;
    off_t size = 0;
    mode_t mode = 0;
    timespec mtime{}, ctime{};
    bool operator==(const Stamp& o) const {
        return dev == o.dev && ino == o.ino && size == o.size && mode == o.mode && mtime.tv_sec == o.mtime.tv_sec &&
               mtime.tv_nsec == o.mtime.tv_nsec && ctime.tv_sec == o.ctime.tv_sec && ctime.tv_nsec == o.ctime.tv_nsec;
    }
};

bool TakeStamp(const char* path, Stamp* out) {
    struct stat st;
    if (stat(path, &st) != 0) return false;
    out->dev = st.st_dev;
    out->ino = st.st_ino;
    out->size = st.st_size;
    out->mode = st.st_mode;
    out->mtime = st.st_mtim;
    out->ctime = st.st_ctim;
    return true;
}

// The baseline of a checked read: the file's stamp compared with the one
// kept (a change would reload the map), then the map lookup and the copy.
void ReadMapChecked(const std::map<std::string, std::string>& map, const char* path, const Stamp& kept,
                    const char* key) {
    char buf[64];
    for (int i = 0; i < kReads; i++) {
        Stamp now;
        if (!TakeStamp(path, &now) || !(now == kept)) std::abort();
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
    const std::string path = prefs.root + "/C/kq-rt.ini";
    Stamp kept;
    if (!TakeStamp(path.c_str(), &kept)) std::abort();
    double ours = 0, checked = 0, bare = 0;
    for (auto _ : state) {
        ours += qxbench::Seconds([&] { ReadOurs(key); });
        checked += qxbench::Seconds([&] { ReadMapChecked(prefs.map, path.c_str(), kept, key); });
        bare += qxbench::Seconds([&] { ReadMap(prefs.map, key); });
    }
    state.counters["ratio"] = qxbench::Ratio(ours, checked);
    state.counters["ratio_bare"] = qxbench::Ratio(ours, bare);
}
BENCHMARK(BM_GetPrivateProfileStringCached)->Unit(benchmark::kMillisecond);

} // namespace

BENCHMARK_MAIN();
