// Fault catching for calls into outside code (see faultguard.h). The
// handlers are installed once and stay; each chains to the action it
// replaced when the faulting thread has no guard open.
#include "platform/faultguard.h"

#include <atomic>
#include <csetjmp>
#include <csignal>
#include <mutex>

namespace pl {
namespace {

constexpr int kSignals[] = {SIGSEGV, SIGBUS, SIGFPE, SIGILL};
constexpr int kSignalCount = int(sizeof kSignals / sizeof kSignals[0]);
struct sigaction gOld[kSignalCount];
std::once_flag gInstalled;
std::atomic<bool> gInstalledDone{false};

struct Guard {
    sigjmp_buf env;
    Guard* outer;
};
thread_local Guard* tGuard = nullptr;

int SlotOf(int sig) {
    for (int i = 0; i < kSignalCount; ++i)
        if (kSignals[i] == sig) return i;
    return -1;
}

void OnFault(int sig, siginfo_t* info, void* uc) {
    if (Guard* g = tGuard) siglongjmp(g->env, sig);
    const int i = SlotOf(sig);
    const struct sigaction& old = gOld[i < 0 ? 0 : i];
    if ((old.sa_flags & SA_SIGINFO) && old.sa_sigaction) {
        old.sa_sigaction(sig, info, uc);
        return;
    }
    if (old.sa_handler != SIG_DFL && old.sa_handler != SIG_IGN && old.sa_handler != nullptr) {
        old.sa_handler(sig);
        return;
    }
    // No earlier handler: the default action, by faulting again.
    signal(sig, SIG_DFL);
    if (info && info->si_code <= 0) raise(sig);
}

void Install() {
    for (int i = 0; i < kSignalCount; ++i) {
        struct sigaction sa {};
        sa.sa_sigaction = OnFault;
        sa.sa_flags = SA_SIGINFO | SA_NODEFER;
        sigemptyset(&sa.sa_mask);
        sigaction(kSignals[i], &sa, &gOld[i]);
    }
}

} // namespace

int GuardedCall(GuardedProc proc, void* arg, int* result) {
    // Installed once; later calls skip the once-flag's library call.
    if (!gInstalledDone.load(std::memory_order_acquire)) {
        std::call_once(gInstalled, Install);
        gInstalledDone.store(true, std::memory_order_release);
    }
    Guard g;
    g.outer = tGuard;
    // The handler runs with nothing blocked (SA_NODEFER, empty mask), so
    // the mask need not be saved: no system call per guarded call.
    const int sig = sigsetjmp(g.env, 0);
    if (sig != 0) {
        tGuard = g.outer;
        return sig;
    }
    tGuard = &g;
    const int r = proc(arg);
    tGuard = g.outer;
    if (result) *result = r;
    return 0;
}

bool InGuardedCall() {
    return tGuard != nullptr;
}

} // namespace pl
