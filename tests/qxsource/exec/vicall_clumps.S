// Entry routines of the VIs that outside callers run in the tests of calls
// from external code. A proxy caller enters its target with (caller data
// space, target data space, parameter table, context) on the stack and the
// target's data space in EBP; the routine answers the code address where the
// caller's element continues (the run-procedure trampoline).

#include "qxexec/exec_offsets.inc"

#define D(off) (328 + (off))(%ebp)
#define T_COUNTER 0
#define T_HOOK 48
#define ARG_PARAMS 12

    .section .note.GNU-stack,"",@progbits
    .text

.macro ADDR sym, reg
    call 91f
91: popl \reg
    addl $(\sym - 91b), \reg
.endm

// The adder: sum := x + y through the caller's parameter table (terminals
// 0 and 1 in, 2 out; nothing when the table lacks its signature); counts
// its runs.
    .globl QX4_Adder
QX4_Adder:
    movl ARG_PARAMS(%esp), %ecx
    testl %ecx, %ecx
    jz 1f
    cmpl $QX_PT_SIGNATURE, QX_PT_SIG(%ecx)
    jne 1f
    movl QX_PT_ENTRIES(%ecx), %edx
    movl (%edx), %eax
    movl (QX_PT_ENTRIES + 8)(%ecx), %edx
    addl (%edx), %eax
    movl (QX_PT_ENTRIES + 16)(%ecx), %edx
    movl %eax, (%edx)
    lock incl D(T_COUNTER)
1:  ADDR RunProcTrampoline, %eax
    ret

// A VI whose run is the test's hook, called with the parameter table (the
// slow VI waits there for the test's event).
    .globl QX4_Hooked
QX4_Hooked:
    pushl %ebp
    movl ARG_PARAMS+4(%esp), %ecx
    movl D(T_HOOK), %edx
    subl $4, %esp
    pushl %ecx
    call *%edx
    addl $8, %esp
    popl %ebp
    lock incl D(T_COUNTER)
    ADDR RunProcTrampoline, %eax
    ret
