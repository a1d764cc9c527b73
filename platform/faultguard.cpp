// Fault catching for calls into outside code (see faultguard.h). The
// handlers are installed once and stay; each chains to the action it
// replaced when the faulting thread has no guard open. They run on the
// thread's alternate signal stack when it has one: a thread gets its own on
// its first guarded call (unless it already has one) and frees it when it
// ends, so that a stack overflow inside guarded code still finds a stack to
// report on.
#include "platform/faultguard.h"

#include <atomic>
#include <csignal>
#include <cstdlib>
#include <mutex>

#if defined(__SANITIZE_ADDRESS__)
#define QX_FAULTGUARD_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define QX_FAULTGUARD_ASAN 1
#endif
#endif
#ifndef QX_FAULTGUARD_ASAN
#define QX_FAULTGUARD_ASAN 0
#endif
#if QX_FAULTGUARD_ASAN
#include <sanitizer/asan_interface.h>
#endif

extern "C" [[noreturn]] __attribute__((regparm(3))) void QXFaultFrameResume(pl::FaultFrame* f, int sig);

namespace pl {
namespace {

constexpr int kSignals[] = {SIGSEGV, SIGBUS, SIGFPE, SIGILL};
constexpr int kSignalCount = int(sizeof kSignals / sizeof kSignals[0]);
struct sigaction gOld[kSignalCount];
std::once_flag gInstalled;
std::atomic<bool> gInstalledDone{false};

// The frame's resume (faultcall.S): the guarded call's registers and stack
// back from the frame, the frame closed, as if proc had returned. The handler blocks nothing
// (SA_NODEFER, empty mask): there is no signal mask to restore. The signal
// number travels in the frame.
using Guard = FaultFrame;

// Room for the handler and what it chains to (a crash reporter, a
// sanitizer's handler); SIGSTKSZ alone is small on some C libraries.
constexpr size_t kAltStackMin = 64 * 1024;

// The calling thread's alternate signal stack, made by this module. The
// destructor runs at thread exit: the stack is taken off the thread before
// it is freed, and only while it is still the thread's one.
class AltStack {
public:
    ~AltStack() {
        if (!mMem) return;
        stack_t cur{};
        if (sigaltstack(nullptr, &cur) != 0) return; // unknown state: left allocated
        if (cur.ss_sp == mMem && !(cur.ss_flags & SS_DISABLE)) {
            if (cur.ss_flags & SS_ONSTACK) return; // still in use: left allocated
            stack_t off{};
            off.ss_flags = SS_DISABLE;
            if (sigaltstack(&off, nullptr) != 0) return;
        }
        std::free(mMem);
        mMem = nullptr;
    }
    // Once per thread: keeps a stack the thread already has.
    void Ensure() {
        if (mChecked) return;
        mChecked = true;
        stack_t cur{};
        if (sigaltstack(nullptr, &cur) != 0 || !(cur.ss_flags & SS_DISABLE)) return;
        const size_t size = size_t(SIGSTKSZ) > kAltStackMin ? size_t(SIGSTKSZ) : kAltStackMin;
        void* mem = std::malloc(size);
        if (!mem) return; // a fault then reports on the thread's own stack, as before
        stack_t st{};
        st.ss_sp = mem;
        st.ss_size = size;
        st.ss_flags = 0;
        if (sigaltstack(&st, nullptr) != 0) {
            std::free(mem);
            return;
        }
        mMem = mem;
    }

private:
    void* mMem = nullptr;
    bool mChecked = false;
};
thread_local AltStack tAltStack;

int SlotOf(int sig) {
    for (int i = 0; i < kSignalCount; ++i)
        if (kSignals[i] == sig) return i;
    return -1;
}

[[noreturn]] void JumpOut(Guard* g, int sig) {
    g->sig = sig;
#if QX_FAULTGUARD_ASAN
    // Leaving frames without returning: the sanitizer forgets their poison.
    __asan_handle_no_return();
#endif
    QXFaultFrameResume(g, sig);
}

void OnFault(int sig, siginfo_t* info, void* uc) {
    if (Guard* g = tFaultTop) JumpOut(g, sig);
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
        sa.sa_flags = SA_SIGINFO | SA_NODEFER | SA_ONSTACK;
        sigemptyset(&sa.sa_mask);
        sigaction(kSignals[i], &sa, &gOld[i]);
    }
}

} // namespace

__thread FaultFrame* tFaultTop = nullptr;
__thread bool tFaultReady = false;

void MakeThreadReadyForFaultFrames() {
    // Installed once; later threads skip the once-flag's library call.
    if (!gInstalledDone.load(std::memory_order_acquire)) {
        std::call_once(gInstalled, Install);
        gInstalledDone.store(true, std::memory_order_release);
    }
    tAltStack.Ensure();
    tFaultReady = true;
}

int GuardedCall(GuardedProc proc, void* arg, int* result) {
    FaultFrame g;
    int r = 0;
    try {
        r = QXFaultFrameCall(&g, proc, arg);
    } catch (...) {
        // The exception goes on to the caller, the guard closed behind it.
        CloseFaultFrame(&g);
        throw;
    }
    if (g.sig) return g.sig;
    if (result) *result = r;
    return 0;
}

bool InGuardedCall() {
    return tFaultTop != nullptr;
}

} // namespace pl
