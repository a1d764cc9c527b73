// Trace of the host side: one line per call, formatted into a fixed buffer
// and written to stderr in a single call so that lines of different threads
// do not interleave. The level is one atomic word; no lock.
#include "hostproxy/trace.h"

#include <algorithm>
#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <unistd.h>

namespace hostproxy {

namespace {
std::atomic<int32_t> gLevel{0};
} // namespace

void SetTraceLevel(int32_t level) {
    gLevel.store(level, std::memory_order_relaxed);
}
int32_t TraceLevel() {
    return gLevel.load(std::memory_order_relaxed);
}

void Trace(int32_t level, const char* format, ...) {
    if (level > TraceLevel()) return;
    char buf[1024];
    int head = snprintf(buf, sizeof buf, "qxhostproxy: ");
    va_list args;
    va_start(args, format);
    int n = vsnprintf(buf + head, sizeof buf - size_t(head), format, args);
    va_end(args);
    size_t len = n < 0 ? size_t(head) : std::min(sizeof buf - 1, size_t(head) + size_t(n));
    ssize_t w = write(2, buf, len);
    (void)w; // nothing sensible to do when stderr is gone
}

} // namespace hostproxy
