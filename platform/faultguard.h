// Per-thread fault catching around one call into outside code: a fault
// (invalid access, bus error, arithmetic trap, invalid instruction) raised
// by the calling thread inside the call ends the call instead of the process.
#pragma once

namespace pl {

using GuardedProc = int (*)(void* arg);

// Runs proc(arg) and stores its result in *result. Answers 0 when it
// returned, else the number of the signal that ended it (SIGSEGV, SIGBUS,
// SIGFPE, SIGILL); the result is then left unchanged. Nested guards on one
// thread catch at the innermost. A fault outside any guard goes to the
// action installed before. Maps to the compiler's setjmp per call (no system
// call, no signal mask saved) and one process-wide sigaction per signal,
// installed on first use. The handlers run on the thread's alternate signal
// stack: the first guarded call of a thread gives it one (unless it has one
// already), freed when the thread ends, so that a stack overflow inside the
// call is caught like any other fault.
int GuardedCall(GuardedProc proc, void* arg, int* result);

// Whether the calling thread is inside a guarded call.
bool InGuardedCall();

// The same guard opened in the caller's own frame, for the hottest caller
// (one call layer less than GuardedCall):
//
//   pl::FaultFrame f;
//   pl::OpenFaultFrame(&f);            // before the jump point
//   if (__builtin_setjmp(f.jump) == 0) {
//       ... the call ...               // must not throw out of here
//       pl::CloseFaultFrame(&f);
//   } else {
//       pl::CloseFaultFrame(&f);       // f.sig: the signal that ended it
//   }
//
// The function that holds the jump point keeps nothing in registers across
// it (the compiler's setjmp); a fault inside jumps back with f.sig set.
struct FaultFrame {
    void* jump[5];
    FaultFrame* outer;
    int sig;
};
// The calling thread's innermost open frame, and whether the thread is
// ready for them (handlers installed, alternate stack given).
extern __thread FaultFrame* tFaultTop;
extern __thread bool tFaultReady;
void MakeThreadReadyForFaultFrames();
inline void OpenFaultFrame(FaultFrame* f) {
    if (!tFaultReady) MakeThreadReadyForFaultFrames();
    f->outer = tFaultTop;
    f->sig = 0;
    tFaultTop = f;
}
inline void CloseFaultFrame(FaultFrame* f) {
    tFaultTop = f->outer;
}

} // namespace pl
