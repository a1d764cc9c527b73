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
// action installed before. Costs a frame that keeps four registers per call
// (no system call, no signal mask saved) and one process-wide sigaction per signal,
// installed on first use. The handlers run on the thread's alternate signal
// stack: the first guarded call of a thread gives it one (unless it has one
// already), freed when the thread ends, so that a stack overflow inside the
// call is caught like any other fault.
int GuardedCall(GuardedProc proc, void* arg, int* result);

// Whether the calling thread is inside a guarded call.
bool InGuardedCall();

// The same guard in the caller's own frame, for the hottest caller (one
// call layer less than GuardedCall):
//
//   pl::FaultFrame f;
//   try {
//       pl::QXFaultFrameCall(&f, proc, arg);  // proc's result
//   } catch (...) {
//       pl::CloseFaultFrame(&f);              // an exception leaves f open
//       ...
//   }
//   if (f.sig) ...                            // the signal that ended it
//
// QXFaultFrameCall (faultcall.S) opens f (making the thread ready on its
// first use), keeps the caller's EBX, ESI, EDI and EBP and the stack pointer
// that holds them, calls, and closes f; a fault inside proc comes back out of
// it with f.sig set and f closed, those registers restored.
struct FaultFrame {
    void* sp;
    FaultFrame* outer;
    int sig;
};
extern "C" __attribute__((regparm(3))) int QXFaultFrameCall(FaultFrame* f, GuardedProc proc, void* arg);
// The calling thread's innermost open frame, and whether the thread is
// ready for them (handlers installed, alternate stack given).
extern __thread FaultFrame* tFaultTop;
extern __thread bool tFaultReady;
void MakeThreadReadyForFaultFrames();
inline void CloseFaultFrame(FaultFrame* f) {
    tFaultTop = f->outer;
}

} // namespace pl
