// One power-state policy for a whole benchmark program: while a program that
// times hand-overs between threads runs, every processor stays out of its
// deep idle states (the kernel's PM QoS request through /dev/cpu_dma_latency,
// held at 0 µs for as long as the file stays open). A thread woken onto a
// processor that was halted pays that processor's exit latency (tens of µs on
// a virtual machine), a thread woken onto one that was still busy does not:
// without one policy a loopback echo answers in 6 µs or in 80 µs depending on
// what ran just before it, and a ratio against it swings by a factor of ten
// from run to run. Both sides of every comparison run under the same policy,
// and neither does less work for it.
//
// Where the file cannot be opened (not allowed, not there) nothing is held
// and the program says so; the figures are then those of the machine's own
// policy. Header-only; one object per program (QX_HOLD_POWER_STATE).
#pragma once

#include <cstdint>
#include <cstdio>
#include <fcntl.h>
#include <unistd.h>

namespace qxbench {

class PowerStateHold {
public:
    PowerStateHold() {
        mFd = open("/dev/cpu_dma_latency", O_WRONLY | O_CLOEXEC);
        const int32_t zero = 0;
        if (mFd >= 0 && write(mFd, &zero, sizeof zero) != ssize_t(sizeof zero)) {
            close(mFd);
            mFd = -1;
        }
        fprintf(stderr, "power state: %s\n",
                mFd >= 0 ? "processors held out of idle states (/dev/cpu_dma_latency 0) for the whole program"
                         : "not held (/dev/cpu_dma_latency cannot be opened): the machine's own idle policy");
    }
    ~PowerStateHold() {
        if (mFd >= 0) close(mFd);
    }
    PowerStateHold(const PowerStateHold&) = delete;
    PowerStateHold& operator=(const PowerStateHold&) = delete;
    bool Held() const { return mFd >= 0; }

private:
    int mFd = -1;
};

// The program's hold, taken before main runs and given back at its end.
inline PowerStateHold& ProgramPowerState() {
    static PowerStateHold hold;
    return hold;
}

} // namespace qxbench

// In one file of a benchmark program: takes the hold at start-up.
#define QX_HOLD_POWER_STATE()                                                                                          \
    namespace {                                                                                                        \
    [[maybe_unused]] const bool qxPowerStateHeld = qxbench::ProgramPowerState().Held();                                \
    }
