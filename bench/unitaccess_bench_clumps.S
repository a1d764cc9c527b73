// Clump code of the unit hand-off benchmark (see unitaccess_extcall_bench.cpp): two
// elements on two execution systems take turns holding one unit.

#include "qxexec/exec_offsets.inc"

#define D(off) (328 + (off))(%ebp)
#define B_COUNT 0
#define B_HOOK 4
#define B_REC 8

    .section .note.GNU-stack,"",@progbits
    .text

.macro ADDR sym, reg
    call 91f
91: popl \reg
    addl $(\sym - 91b), \reg
.endm

// Acquires the unit (waiting gives up the thread and resumes here), counts
// one turn, releases and asks again; once the count is spent it releases,
// calls the hook and ends.
    .globl QXB2_Unit
QXB2_Unit:
    movl %eax, %esi
    ADDR QXB2_Unit, %eax
    movl %eax, QX_QE_CODE(%esi)
    pushl $1
    pushl %esi
    pushl D(B_REC)
    call UnitAccess
    addl $12, %esp
    testl %eax, %eax
    jz 1f
    xorl %eax, %eax
    ret
1:  lock decl D(B_COUNT)
    js 2f
    pushl $2
    pushl %esi
    pushl D(B_REC)
    call UnitAccess
    addl $12, %esp
    ADDR QXB2_Unit, %eax
    ret
2:  pushl $2
    pushl %esi
    pushl D(B_REC)
    call UnitAccess
    addl $12, %esp
    pushl %esi
    call *D(B_HOOK)
    addl $4, %esp
    xorl %eax, %eax
    ret
