// Clocks over CLOCK_MONOTONIC and CLOCK_REALTIME.
//
// Owns the two offsets: the tick offset (tests move GetTickCount to its
// 32-bit wrap) and the clock offset (setting the controller's clock moves
// only this, never the machine's). Both are lock-free 64-bit atomics.

#include "platform/clock.h"

#include <atomic>
#include <ctime>

#include "platform/threads.h"

namespace pl {

namespace {

constinit std::atomic<int64_t> gTickOffsetMs{0};
constinit std::atomic<int64_t> gClockOffset100ns{0};
static_assert(std::atomic<int64_t>::is_always_lock_free);

int64_t NowNs(clockid_t clock) {
    struct timespec t;
    // Cannot fail for these two clocks with a valid pointer.
    clock_gettime(clock, &t);
    return int64_t(t.tv_sec) * 1000000000LL + t.tv_nsec;
}

} // namespace

DWORD GetTickCount() {
    int64_t ms = NowNs(CLOCK_MONOTONIC) / 1000000 + gTickOffsetMs.load(std::memory_order_relaxed);
    return DWORD(uint64_t(ms)); // wraps like the controller's tick
}

void SetTickOffset(int64_t ms) {
    gTickOffsetMs.store(ms, std::memory_order_relaxed);
}

int64_t GetTickOffset() {
    return gTickOffsetMs.load(std::memory_order_relaxed);
}

BOOL QueryPerformanceCounter(LARGE_INTEGER* count) {
    if (!count) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    count->QuadPart = NowNs(CLOCK_MONOTONIC);
    return TRUE;
}

BOOL QueryPerformanceFrequency(LARGE_INTEGER* freq) {
    if (!freq) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    freq->QuadPart = 1000000000LL;
    return TRUE;
}

void GetSystemTimeAsFileTime(FILETIME* ft) {
    int64_t v = NowNs(CLOCK_REALTIME) / 100 + kFileTimeUnixEpoch + gClockOffset100ns.load(std::memory_order_relaxed);
    ft->dwLowDateTime = DWORD(uint64_t(v) & 0xFFFFFFFFu);
    ft->dwHighDateTime = DWORD(uint64_t(v) >> 32);
}

void SetClockOffset(int64_t hundredNs) {
    gClockOffset100ns.store(hundredNs, std::memory_order_relaxed);
}

int64_t GetClockOffset() {
    return gClockOffset100ns.load(std::memory_order_relaxed);
}

} // namespace pl
