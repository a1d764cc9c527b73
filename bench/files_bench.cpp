// Cost of the drive mapping: opening and closing a file through
// pl::CreateFileA (resolution, sharing table, handle table) against open(2)
// and close(2) of the same Linux path, in a deep folder chain and in a large
// folder, with names written as stored (the one-stat fast path) and with
// their case changed (the per-name folder scan). Each benchmark times both in
// the same iteration and reports "ratio" (ours over the baseline).

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "bench/support/bench_util.h"
#include "platform/drives.h"
#include "platform/files.h"
#include "platform/threads.h"

namespace {

constexpr int kOpens = 2000;
constexpr int kDepth = 24;
constexpr int kLargeFolder = 4000;

// A target root in /tmp with a deep chain and a large folder, removed at exit.
struct Tree {
    std::string root;
    std::string deepHost, deepDrive, deepDriveUpper;
    std::string largeHost, largeDrive, largeDriveUpper;

    Tree() {
        std::string tmpl = (std::filesystem::temp_directory_path() / "qxbench.XXXXXX").string();
        if (!mkdtemp(tmpl.data())) std::abort();
        root = tmpl;
        std::string host = root + "/C", drive = "C:", upper = "C:";
        for (int i = 0; i < kDepth; i++) {
            std::string name = "Level" + std::to_string(i);
            host += "/" + name;
            drive += "\\" + name;
            upper += "\\LEVEL" + std::to_string(i);
        }
        std::filesystem::create_directories(host);
        deepHost = host + "/Data.bin";
        deepDrive = drive + "\\Data.bin";
        deepDriveUpper = upper + "\\DATA.BIN";
        std::ofstream(deepHost) << "x";

        std::filesystem::create_directories(root + "/C/Large");
        for (int i = 0; i < kLargeFolder; i++)
            std::ofstream(root + "/C/Large/File" + std::to_string(i) + ".dat") << "x";
        largeHost = root + "/C/Large/File" + std::to_string(kLargeFolder - 1) + ".dat";
        largeDrive = "C:\\Large\\File" + std::to_string(kLargeFolder - 1) + ".dat";
        largeDriveUpper = "C:\\LARGE\\FILE" + std::to_string(kLargeFolder - 1) + ".DAT";
        pl::SetTargetRoot(root.c_str());
    }
    ~Tree() {
        pl::SetTargetRoot(nullptr);
        std::error_code ec;
        std::filesystem::remove_all(root, ec);
    }
};

Tree& TheTree() {
    static Tree tree;
    return tree;
}

void OpenOurs(const std::string& drivePath) {
    for (int i = 0; i < kOpens; i++) {
        pl::HANDLE h = pl::CreateFileA(drivePath.c_str(), pl::GENERIC_READ, pl::FILE_SHARE_READ, nullptr,
                                       pl::OPEN_EXISTING, pl::FILE_ATTRIBUTE_NORMAL, nullptr);
        if (h == pl::INVALID_HANDLE_VALUE) std::abort();
        pl::CloseHandle(h);
    }
}

void OpenLinux(const std::string& host) {
    for (int i = 0; i < kOpens; i++) {
        int fd = ::open(host.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0) std::abort();
        ::close(fd);
    }
}

void Compare(benchmark::State& state, const std::string& drivePath, const std::string& host) {
    double ours = 0, base = 0;
    for (auto _ : state) {
        ours += qxbench::Seconds([&] { OpenOurs(drivePath); });
        base += qxbench::Seconds([&] { OpenLinux(host); });
    }
    state.counters["ratio"] = qxbench::Ratio(ours, base);
}

void BM_DeepFolderExactCase(benchmark::State& state) {
    Compare(state, TheTree().deepDrive, TheTree().deepHost);
}
BENCHMARK(BM_DeepFolderExactCase)->Unit(benchmark::kMillisecond);

void BM_DeepFolderOtherCase(benchmark::State& state) {
    Compare(state, TheTree().deepDriveUpper, TheTree().deepHost);
}
BENCHMARK(BM_DeepFolderOtherCase)->Unit(benchmark::kMillisecond);

void BM_LargeFolderExactCase(benchmark::State& state) {
    Compare(state, TheTree().largeDrive, TheTree().largeHost);
}
BENCHMARK(BM_LargeFolderExactCase)->Unit(benchmark::kMillisecond);

void BM_LargeFolderOtherCase(benchmark::State& state) {
    Compare(state, TheTree().largeDriveUpper, TheTree().largeHost);
}
BENCHMARK(BM_LargeFolderOtherCase)->Unit(benchmark::kMillisecond)->Iterations(3);

} // namespace

BENCHMARK_MAIN();
