// Fake library functions that compiled code calls through the protected
// call frame. Each takes the caller's data space; the data block right after
// its 328-byte header is the execution tests' (see exec_fixture.h): the word
// at +20 receives what a function reports, the word at +48 holds a routine
// of the test that a function may call back.

#include <csignal>
#include <cstdint>

#include "qxexport.h"

#define FX QX_EXTERN_C

namespace {

int32_t* Word(void* ds, int off) {
    return reinterpret_cast<int32_t*>(static_cast<char*>(ds) + 328 + off);
}

unsigned short ControlWord() {
    unsigned short cw = 0;
    asm volatile("fnstcw %0" : "=m"(cw));
    return cw;
}

} // namespace

// Reports the control word it was called with and returns.
FX int QxExtFake_Return(void* ds) {
    *Word(ds, 20) = ControlWord();
    return 7;
}

// Writes through a null pointer.
FX int QxExtFake_Fault(void* ds) {
    *Word(ds, 20) = 1;
    *static_cast<volatile int*>(nullptr) = 1;
    return 0;
}

// Unmasks the zero-divide exception and divides by zero. The unit traps at
// the next wait; where an emulator does not model the trap, the function
// raises it as the processor would.
FX int QxExtFake_DivZero(void* ds) {
    unsigned short cw = ControlWord() & ~0x04;
    asm volatile("fldcw %0" : : "m"(cw));
    volatile double a = 1.0, b = 0.0;
    volatile double c = a / b;
    asm volatile("fwait");
    unsigned short sw = 0;
    asm volatile("fnstsw %0" : "=m"(sw));
    if (sw & 0x04) raise(SIGFPE);
    *Word(ds, 20) = int32_t(c);
    return 0;
}

// Leaves the unit rounding toward zero.
FX int QxExtFake_ChangeFPU(void*) {
    unsigned short cw = 0x0C7F;
    asm volatile("fldcw %0" : : "m"(cw));
    return 0;
}

// Leaves a value on the register stack and the (masked) precision flag
// raised: a function that breaks the calling convention.
FX int QxExtFake_LeaveStack(void*) {
    asm volatile("fld1\n\tfldpi\n\tfdivp");
    return 0;
}

// Calls the test's routine (which switches the context's element).
FX int QxExtFake_Switch(void* ds) {
    auto fn = reinterpret_cast<void (*)(void*)>(static_cast<uintptr_t>(*Word(ds, 48)));
    if (fn) fn(ds);
    return 0;
}

// Throws a C++ exception out of the library.
FX int QxExtFake_Throw(void*) {
    throw 42;
}

namespace {

// Never reached: the recursion has no bound the compiler could see.
volatile int32_t gRecurseLimit = -1;

// One frame of an unbounded descent; the frame is used after the call, so
// the call cannot become a jump.
int Descend(volatile char* above, int32_t depth) {
    volatile char frame[256];
    frame[0] = char(depth);
    frame[255] = above ? above[0] : 0;
    if (depth == gRecurseLimit) return frame[0];
    return Descend(frame, depth + 1) + frame[255];
}

} // namespace

// Recurses until the stack runs out.
FX int QxExtFake_Recurse(void* ds) {
    *Word(ds, 20) = 2;
    return Descend(nullptr, 0);
}
