// Small pieces every benchmark here shares: timing one run of a lambda,
// the ratio of our time over the baseline's, leaving glibc's
// single-threaded short cuts before measuring, and running an outside tool
// (a load generator, a baseline server). Header-only.
#pragma once

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <string>
#include <sys/syscall.h>
#include <thread>
#include <unistd.h>

namespace qxbench {

// Instructions instead of seconds. Where our programs run under qemu-i386
// and the machine has no processor counters, scripts/run-benchmarks loads
// an instruction counter into the emulator (tools/insncount) and sets
// QX_BENCH_INSTRUCTIONS=1; Seconds then answers the instructions every
// thread of the process executed during the call, in billions, so each
// ratio is one of instructions and each "ns" counter counts instructions.
inline bool CountingInstructions() {
    static const bool on = [] {
        const char* v = std::getenv("QX_BENCH_INSTRUCTIONS");
        return v && *v == '1';
    }();
    return on;
}

// Instructions executed so far by every thread (0 without the counter).
// The counter answers a marker call the kernel refuses at once (a write to
// descriptor -1) by writing the count to the pipe the call names; the pipe
// does not block, so without the counter the read just finds nothing.
inline uint64_t InstructionsSoFar() {
    constexpr long kMagic = 0x51584943; // "QXIC"
    thread_local int pipeEnds[2] = {-1, -1};
    if (pipeEnds[0] < 0 && pipe2(pipeEnds, O_NONBLOCK | O_CLOEXEC) != 0) return 0;
    syscall(SYS_write, -1, pipeEnds[1], kMagic, 1);
    uint64_t count = 0;
    if (read(pipeEnds[0], &count, sizeof count) != ssize_t(sizeof count)) return 0;
    return count;
}

// Wall-clock seconds one call of f takes (instructions in billions, see
// CountingInstructions).
template <class F> double Seconds(F&& f) {
    if (CountingInstructions()) {
        const uint64_t i0 = InstructionsSoFar();
        f();
        return double(InstructionsSoFar() - i0) * 1e-9;
    }
    auto t0 = std::chrono::steady_clock::now();
    f();
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

// With QX_BENCH_MAPS=PATH the program leaves its memory map in PATH when it
// ends, so that scripts/insncount can name the functions of a profile.
struct MapsAtExit {
    MapsAtExit() {
        if (std::getenv("QX_BENCH_MAPS"))
            std::atexit([] {
                FILE* in = std::fopen("/proc/self/maps", "r");
                FILE* out = std::fopen(std::getenv("QX_BENCH_MAPS"), "w");
                char b[4096];
                size_t n;
                while (in && out && (n = std::fread(b, 1, sizeof b, in)) > 0)
                    std::fwrite(b, 1, n, out);
                if (in) std::fclose(in);
                if (out) std::fclose(out);
            });
    }
};
inline MapsAtExit gMapsAtExit;

// Our time over the baseline's; 0 when the baseline took no measurable time
// (a run that was skipped before measuring).
inline double Ratio(double ours, double base) {
    return base > 0 ? ours / base : 0;
}

// The engine always runs several threads; glibc takes single-threaded short
// cuts (no lock prefix) until the first thread starts, which would flatter
// the baselines. Starting one thread ends them for the process.
inline void LeaveSingleThreaded() {
    std::thread([] {}).join();
}

// What a shell command prints on its standard output ("" when it cannot run).
inline std::string RunCommand(const std::string& cmd) {
    std::string out;
    if (FILE* p = popen(cmd.c_str(), "r")) {
        char b[4096];
        size_t n;
        while ((n = fread(b, 1, sizeof b, p)) > 0)
            out.append(b, n);
        pclose(p);
    }
    return out;
}

// Whether a tool is on the PATH.
inline bool HaveTool(const char* tool) {
    return !RunCommand(std::string("command -v ") + tool + " 2>/dev/null").empty();
}

} // namespace qxbench
