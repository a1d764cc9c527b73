// Sequential read of a 64 MiB disk image through the ATA driver (task file,
// interrupt thread, 16-bit string input of each block from the emulated
// controller) against pread(2) of the same file in requests of the same
// size. Each iteration times both and reports "ratio" (ours over pread), in
// interrupt mode and in polling mode, with multiple-sector blocks and
// without.

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "atadriver/atadrv.h"
#include "bench/support/bench_util.h"
#include "platform/board.h"
#include "platform/ports.h"

namespace {

constexpr uInt32 kImageBytes = 64u << 20;
constexpr uInt32 kSectors = kImageBytes / 512;
constexpr uInt32 kRequest = 1024; // sectors per driver call, the most it takes

struct Image {
    std::string dir, path;
    Image() {
        std::string tmpl = (std::filesystem::temp_directory_path() / "qxatabench.XXXXXX").string();
        if (!mkdtemp(tmpl.data())) std::abort();
        dir = tmpl;
        path = dir + "/disk.img";
        int fd = ::open(path.c_str(), O_CREAT | O_RDWR | O_TRUNC, 0600);
        if (fd < 0) std::abort();
        std::vector<uint8_t> chunk(1 << 20);
        for (size_t i = 0; i < chunk.size(); i++)
            chunk[i] = uint8_t(i * 131 + 7);
        for (uInt32 off = 0; off < kImageBytes; off += uInt32(chunk.size()))
            if (::pwrite(fd, chunk.data(), chunk.size(), off) != ssize_t(chunk.size())) std::abort();
        ::close(fd);
    }
    ~Image() {
        std::error_code ec;
        std::filesystem::remove_all(dir, ec);
    }
};

Image& TheImage() {
    static Image img;
    return img;
}

void ReadDriver(std::vector<uint8_t>& buf) {
    constexpr int kD = 'D' - 'A';
    for (uInt32 s = 0; s < kSectors; s += kRequest)
        if (!AtaReadWrite(kD, s, buf.data(), kRequest, 0)) std::abort();
    benchmark::DoNotOptimize(buf.data());
}

void ReadPread(int fd, std::vector<uint8_t>& buf) {
    for (uInt32 s = 0; s < kSectors; s += kRequest)
        if (::pread(fd, buf.data(), kRequest * 512, off_t(s) * 512) != ssize_t(kRequest * 512)) std::abort();
    benchmark::DoNotOptimize(buf.data());
}

void BM_AtaSequentialRead(benchmark::State& state) {
    bool polling = state.range(0) != 0;
    pl::AtaDiskOptions opt;
    opt.maxMultiple = uint8_t(state.range(1));
    Image& img = TheImage();
    pl::AtaDetachAll();
    AtaReset();
    AtaSetPolling(polling);
    if (!pl::AtaAttachImage(0x1F0, 0, -1, 0, img.path.c_str(), &opt)) std::abort();
    pl::DriveTableSetAtaLetters('D', 1);
    AtaInstall();
    if (!AtaOpen('D' - 'A')) std::abort();
    int fd = ::open(img.path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) std::abort();
    std::vector<uint8_t> buf(kRequest * 512);
    double ours = 0, base = 0;
    for (auto _ : state) {
        ours += qxbench::Seconds([&] { ReadDriver(buf); });
        base += qxbench::Seconds([&] { ReadPread(fd, buf); });
    }
    ::close(fd);
    AtaClose('D' - 'A');
    AtaReset();
    AtaUninstall();
    pl::AtaDetachAll();
    state.SetBytesProcessed(int64_t(state.iterations()) * kImageBytes);
    state.counters["ratio"] = qxbench::Ratio(ours, base);
    state.counters["MiB/s"] = ours > 0 ? double(state.iterations()) * 64 / ours : 0;
}
BENCHMARK(BM_AtaSequentialRead)
    ->ArgNames({"polling", "multiple"})
    ->Args({0, 16})
    ->Args({0, 0})
    ->Args({1, 16})
    ->Unit(benchmark::kMillisecond)
    ->MinTime(1.0);

} // namespace

BENCHMARK_MAIN();
