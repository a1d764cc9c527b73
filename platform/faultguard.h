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
// call, no signal mask saved) and one process-wide
// sigaction per signal, installed on first use. The handlers run on the
// thread's alternate signal stack: the first guarded call of a thread gives
// it one (unless it has one already), freed when the thread ends, so that a
// stack overflow inside the call is caught like any other fault.
int GuardedCall(GuardedProc proc, void* arg, int* result);

// Whether the calling thread is inside a guarded call.
bool InGuardedCall();

} // namespace pl
