// Small pieces every benchmark here shares: timing one run of a lambda,
// the ratio of our time over the baseline's, leaving glibc's
// single-threaded short cuts before measuring, and running an outside tool
// (a load generator, a baseline server). Header-only.
#pragma once

#include <chrono>
#include <cstdio>
#include <string>
#include <thread>

namespace qxbench {

// Wall-clock seconds one call of f takes.
template <class F> double Seconds(F&& f) {
    auto t0 = std::chrono::steady_clock::now();
    f();
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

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
