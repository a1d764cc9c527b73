// Clump code of the execution benchmarks (see exec_bench.cpp): a ping-pong
// of two clumps on two execution systems, and a caller clump that calls a
// subVI inline again and again (on the main thread, or on an execution
// thread).

#include "qxexec/exec_offsets.inc"

#define D(off) (328 + (off))(%ebp)
#define B_COUNT 0
#define B_HOOK 4
#define B_SUB_ENTRY 8
#define B_CALL 12

    .section .note.GNU-stack,"",@progbits
    .text

.macro ADDR sym, reg
    call 91f
91: popl \reg
    addl $(\sym - 91b), \reg
.endm

// Shared end: calls the hook with the element in %esi.
QXB_End:
    pushl %esi
    call *D(B_HOOK)
    addl $4, %esp
    xorl %eax, %eax
    ret

// A: counts down and hands over to its peer (code word) on kind 2.
    .globl QXB_PingA
QXB_PingA:
    movl %eax, %esi
    decl D(B_COUNT)
    js QXB_End
    pushl %esi
    pushl $1
    pushl $2
    pushl QX_QE_WORD(%esi)
    call CondSchedClmp
    addl $16, %esp
    xorl %eax, %eax
    ret

// B: hands back to its peer on kind 1.
    .globl QXB_PingB
QXB_PingB:
    movl %eax, %esi
    pushl %esi
    pushl $1
    pushl $1
    pushl QX_QE_WORD(%esi)
    call CondSchedClmp
    addl $16, %esp
    xorl %eax, %eax
    ret

// Caller: one inline subVI call per pass until the count is spent, as a
// subVI node's code makes it: its call record on the element, marked in
// progress (the exit clears the mark). QXB_Call ends quietly (its run
// queue drains and the loop returns); QXB_CallHook, run on an execution
// thread, ends through the hook.
.macro CALLER self, done
    movl %eax, %esi
    cmpl $0, D(B_COUNT)
    je \done
    decl D(B_COUNT)
    ADDR \self, %eax
    movl %eax, QX_QE_CODE(%esi)
    leal D(B_CALL), %eax
    movl %eax, QX_QE_CALL_RECORD(%esi)
    orl $0x800000, D(B_CALL + QX_CR_FLAGS)
    pushl D(B_SUB_ENTRY)
    pushl %esi
    call VIEntrance
    addl $8, %esp
    testl %eax, %eax
    jz 1f
    movl D(B_SUB_ENTRY), %ecx
    movl QX_VE_ENTRY_QE+QX_QE_DS(%ecx), %ecx
    movl QX_DS_START_CODE(%ecx), %eax
    ret
1:  xorl %eax, %eax
    ret
.endm

    .globl QXB_Call
QXB_Call:
    CALLER QXB_Call, 2f
2:  xorl %eax, %eax
    ret

    .globl QXB_CallHook
QXB_CallHook:
    CALLER QXB_CallHook, QXB_End

// The subVI: returns to its caller at once.
    .globl QXB_SubStart
QXB_SubStart:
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
