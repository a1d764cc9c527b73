// Clump code of the call-by-reference benchmark (see cbr_bench.cpp): a
// caller clump that calls a subVI again and again, the benchmark's routines
// choosing the callee before each call and ending it after, and the adder
// clump the callee runs.

#include "qxexec/exec_offsets.inc"

#define D(off) (328 + (off))(%ebp)
#define B_COUNT 0
#define B_BEFORE 4
#define B_AFTER 8
#define B_ENTRY 12

    .section .note.GNU-stack,"",@progbits
    .text

.macro ADDR sym, reg
    call 91f
91: popl \reg
    addl $(\sym - 91b), \reg
.endm

// Caller: until the count is spent, asks its before routine for the entry
// to call (data in place), calls it inline and goes on at QXB_CbrAfter.
    .globl QXB_CbrCall
QXB_CbrCall:
    movl %eax, %esi
    cmpl $0, D(B_COUNT)
    je 2f
    decl D(B_COUNT)
    ADDR QXB_CbrAfter, %eax
    movl %eax, QX_QE_CODE(%esi)
    pushl %esi
    call *D(B_BEFORE)
    addl $4, %esp
    testl %eax, %eax
    jz 2f
    movl %eax, D(B_ENTRY)
    pushl %eax
    pushl %esi
    call VIEntrance
    addl $8, %esp
    testl %eax, %eax
    jz 1f
    movl D(B_ENTRY), %ecx
    movl QX_VE_ENTRY_QE+QX_QE_DS(%ecx), %ecx
    movl QX_DS_START_CODE(%ecx), %eax
    ret
1:  xorl %eax, %eax
    ret
2:  xorl %eax, %eax
    ret

// Back in the caller after the callee's exit: the after routine, then the
// next call.
    .globl QXB_CbrAfter
QXB_CbrAfter:
    movl %eax, %esi
    pushl %esi
    call *D(B_AFTER)
    addl $4, %esp
    movl %esi, %eax
    jmp QXB_CbrCall

// The adder: sum = x + y on its data space's parameter table, then back to
// its caller.
    .globl QXB_CbrAdderStart
QXB_CbrAdderStart:
    pushl %ebp
    call QXB_CbrAdd
    addl $4, %esp
    leal QX_DS_ENTRY(%ebp), %eax
    pushl %eax
    call VIExit
    addl $4, %esp
    cmpl $1, %eax
    jbe 1f
    movl QX_QE_CODE(%eax), %eax
    ret
1:  xorl %eax, %eax
    ret
