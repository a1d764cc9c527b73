// Clump code of the unit-access tests, written as compiled VI code would be
// (see exec_clumps.S for the conventions). The data block's spare word holds
// the unit access record.

#include "qxexec/exec_offsets.inc"

#define D(off) (328 + (off))(%ebp)
#define T_COUNTER 0
#define T_RAN_ON 20
#define T_YIELDS 36
#define T_GATE 40
#define T_HOOK 48
#define T_SPARE 56

    .section .note.GNU-stack,"",@progbits
    .text

.macro ADDR sym, reg
    call 91f
91: popl \reg
    addl $(\sym - 91b), \reg
.endm

// Entry routine: acquires the unit (giving up the thread while it waits or
// moves), records the system it holds the unit on, counts, calls the hook,
// releases (giving up the thread when moved back), records the system it
// ends on (yields word) and ends the run. The release result goes to the
// gate word.
    .globl QXT2_Unit
QXT2_Unit:
    movl %eax, %esi
    ADDR QXT2_UnitAcquire, %eax
    movl %eax, QX_QE_CODE(%esi)
    jmp 1f
QXT2_UnitAcquire:
    movl %eax, %esi
1:  pushl $1
    pushl %esi
    pushl D(T_SPARE)
    call UnitAccess
    addl $12, %esp
    testl %eax, %eax
    jz 2f
    xorl %eax, %eax
    ret
2:  movl QX_QE_CTX(%esi), %ecx
    movl QX_CTX_ES_INDEX(%ecx), %edx
    movl %edx, D(T_RAN_ON)
    lock incl D(T_COUNTER)
    movl D(T_HOOK), %ecx
    testl %ecx, %ecx
    jz 3f
    pushl %esi
    call *%ecx
    addl $4, %esp
3:  ADDR QXT2_UnitAfter, %eax
    movl %eax, QX_QE_CODE(%esi)
    pushl $2
    pushl %esi
    pushl D(T_SPARE)
    call UnitAccess
    addl $12, %esp
    movl %eax, D(T_GATE)
    cmpl $2, %eax
    jne 4f
    xorl %eax, %eax
    ret
4:  movl %esi, %eax
QXT2_UnitAfter:
    movl %eax, %esi
    movl QX_QE_CTX(%esi), %ecx
    movl QX_CTX_ES_INDEX(%ecx), %edx
    movl %edx, D(T_YIELDS)
    ADDR RunProcTrampoline, %eax
    ret

// A clump that counts and ends.
    .globl QXT2_Count
QXT2_Count:
    lock incl D(T_COUNTER)
    xorl %eax, %eax
    ret
