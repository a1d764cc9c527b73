// Clump code of the execution tests, written as compiled VI code would be:
// entered with (context, dequeue flag, 0, element) on the stack, the data
// space in EBP and the element in EAX; each returns the next code address.
// The test data block (ExecTestData in exec_fixture.h) sits right after the
// data-space header.

#include "qxexec/exec_offsets.inc"

#define D(off) (328 + (off))(%ebp)
#define T_COUNTER 0
#define T_PASSES 4
#define T_ABORTED 8
#define T_JOIN 12
#define T_SUB_ENTRY 16
#define T_RAN_ON 20
#define T_CALL 24
#define T_YIELDS 36
#define T_GATE 40
#define T_SKIPPED 44
#define T_HOOK 48
#define T_PEER 52
#define T_SPARE 56
#define T_DONE 60

    .section .note.GNU-stack,"",@progbits
    .text

// Address of a code label, position independent.
.macro ADDR sym, reg
    call 91f
91: popl \reg
    addl $(\sym - 91b), \reg
.endm

// Calls the test's hook (if any) with the element in %esi.
.macro HOOK
    movl D(T_HOOK), %ecx
    testl %ecx, %ecx
    jz 92f
    pushl %esi
    call *%ecx
    addl $4, %esp
92:
.endm

// Records the running context's execution-system index (the element in
// %esi carries the context that runs it).
.macro RAN_ON
    movl QX_QE_CTX(%esi), %ecx
    movl QX_CTX_ES_INDEX(%ecx), %edx
    movl %edx, D(T_RAN_ON)
.endm

// Exits the subVI whose data space is in %ebp to its caller: on to the
// caller's code when it continues here, nothing when VIExit answers 1, and
// the start code again for the next waiting caller when it answers 0.
.macro EXIT_TO_CALLER
    leal QX_DS_ENTRY(%ebp), %eax
    pushl %eax
    call VIExit
    addl $4, %esp
    cmpl $1, %eax
    ja 94f
    je 95f
    movl QX_DS_START_CODE(%ebp), %eax
    ret
95: xorl %eax, %eax
    ret
94: movl QX_QE_CODE(%eax), %eax
    ret
.endm

// Calls the subVI whose entry is in the data block with the element in
// %esi as the caller, to resume at the label: on with the callee's start
// code when VIEntrance answers 1 (it runs here), else back to the loop.
.macro CALL_SUBVI resume
    ADDR \resume, %eax
    movl %eax, QX_QE_CODE(%esi)
    leal D(T_CALL), %eax
    movl %eax, QX_QE_CALL_RECORD(%esi)
    orl $0x800000, D(T_CALL + QX_CR_FLAGS)
    pushl D(T_SUB_ENTRY)
    pushl %esi
    call VIEntrance
    addl $8, %esp
    testl %eax, %eax
    jz 93f
    movl D(T_SUB_ENTRY), %ecx
    movl QX_VE_ENTRY_QE+QX_QE_DS(%ecx), %ecx
    movl QX_DS_START_CODE(%ecx), %eax
    ret
93: xorl %eax, %eax
    ret
.endm

    .globl QXT_CodeBase
QXT_CodeBase:
    ret

// Entry routine of a VI that does its work in one clump.
    .globl QXT_Simple
QXT_Simple:
    movl %eax, %esi
    RAN_ON
    lock incl D(T_COUNTER)
    HOOK
    ADDR RunProcTrampoline, %eax
    ret

// Entry routine whose diagram goes on in a clump of its own, run by the
// loop: it records where its four stack arguments start, modulo 16 (the
// loop hands them over on a 16-byte boundary), and ends the run.
    .globl QXT_AlignEntry
QXT_AlignEntry:
    ADDR QXT_AlignProbe, %eax
    ret
QXT_AlignProbe:
    leal 4(%esp), %ecx
    andl $15, %ecx
    movl %ecx, D(T_SPARE)
    ADDR RunProcTrampoline, %eax
    ret

// Entry routine of a diagram of three clumps: A and B run in parallel and
// both feed C (fire count 2), which ends the run.
    .globl QXT_JoinEntry
QXT_JoinEntry:
    movl %eax, %esi
    movl $1, QX_QE_FIRE_COUNT(%esi)
    movl QX_DS_ELEM_TABLE(%ebp), %edi
    ADDR QXT_JoinA, %eax
    movl %eax, QX_QE_CODE(%edi)
    movl %eax, QX_QE_CODE+QX_QE_SIZE(%edi)
    ADDR QXT_JoinC, %eax
    movl %eax, QX_QE_CODE+2*QX_QE_SIZE(%edi)
    movl $2, QX_QE_FIRE_COUNT+2*QX_QE_SIZE(%edi)
    pushl %esi
    pushl $1
    pushl $1
    pushl %edi
    call CondSchedClmp
    addl $16, %esp
    pushl %esi
    pushl $1
    pushl $1
    leal QX_QE_SIZE(%edi), %eax
    pushl %eax
    call CondSchedClmp
    addl $16, %esp
    xorl %eax, %eax
    ret

QXT_JoinA:
    movl %eax, %esi
    lock incl D(T_JOIN)
    movl QX_DS_ELEM_TABLE(%ebp), %edi
    pushl %esi
    pushl $1
    pushl $1
    leal 2*QX_QE_SIZE(%edi), %eax
    pushl %eax
    call CondSchedClmp
    addl $16, %esp
    xorl %eax, %eax
    ret

QXT_JoinC:
    movl %eax, %esi
    lock incl D(T_COUNTER)
    pushl %esi
    pushl $1
    pushl $1
    leal QX_DS_ELEMENT1(%ebp), %eax
    pushl %eax
    call CondSchedClmp
    addl $16, %esp
    xorl %eax, %eax
    ret

// Entry routine of a caller: calls the subVI whose entry is in the data
// block, then ends the run.
    .globl QXT_CallerEntry
QXT_CallerEntry:
    movl %eax, %esi
    CALL_SUBVI QXT_CallerAfter

QXT_CallerAfter:
    lock incl D(T_DONE)
    ADDR RunProcTrampoline, %eax
    ret

// A caller that calls its subVI once per pass until the passes word is
// spent, then ends its run; each call comes back here.
    .globl QXT_CallLoop
QXT_CallLoop:
    movl %eax, %esi
    cmpb $0, QX_QE_ABORT(%esi)
    jne 2f
    cmpl $0, D(T_PASSES)
    jle 2f
    decl D(T_PASSES)
    CALL_SUBVI QXT_CallLoop
2:  lock incl D(T_DONE)
    ADDR RunProcTrampoline, %eax
    ret

// As QXT_CallLoop, calling the hook before each call.
    .globl QXT_HookCallLoop
QXT_HookCallLoop:
    movl %eax, %esi
    cmpb $0, QX_QE_ABORT(%esi)
    jne 2f
    cmpl $0, D(T_PASSES)
    jle 2f
    decl D(T_PASSES)
    HOOK
    CALL_SUBVI QXT_HookCallLoop
2:  lock incl D(T_DONE)
    ADDR RunProcTrampoline, %eax
    ret

// Start code of a subVI: held while the gate word is set, then counts,
// calls the hook and exits to its caller: on to the caller's code when it
// continues here, nothing when VIExit answers 1, and the start code again
// for the next waiting caller when it answers 0.
    .globl QXT_SubStart
QXT_SubStart:
    movl %eax, %esi
    RAN_ON
    cmpb $0, QX_QE_ABORT(%esi)
    jne 2f
    cmpl $0, D(T_GATE)
    je 2f
    ADDR QXT_SubStart, %eax
    ret
2:  lock incl D(T_COUNTER)
    HOOK
    EXIT_TO_CALLER

// Entry routine of a caller of a subroutine VI: retries while the
// subroutine is busy, counts a skipped call.
    .globl QXT_SubrCallerEntry
QXT_SubrCallerEntry:
    movl %eax, %esi
    ADDR QXT_CallerAfter, %eax
    movl %eax, QX_QE_CODE(%esi)
    leal D(T_CALL), %eax
    movl %eax, QX_QE_CALL_RECORD(%esi)
    pushl D(T_SUB_ENTRY)
    pushl %esi
    call SubroutineEntrance
    addl $8, %esp
    cmpl $0x10000, %eax
    je 1f
    cmpl $-1, %eax
    je 2f
    ADDR QXT_SubrCallerEntry, %eax
    ret
1:  movl D(T_SUB_ENTRY), %ecx
    movl QX_VE_ENTRY_QE+QX_QE_DS(%ecx), %ecx
    movl QX_DS_START_CODE(%ecx), %eax
    ret
2:  lock incl D(T_SKIPPED)
    ADDR RunProcTrampoline, %eax
    ret

// Start code of a subroutine VI: held while the gate word is set.
    .globl QXT_SubrStart
QXT_SubrStart:
    movl %eax, %esi
    cmpl $0, D(T_GATE)
    je 2f
    ADDR QXT_SubrStart, %eax
    ret
2:  lock incl D(T_COUNTER)
    leal QX_DS_ENTRY(%ebp), %eax
    pushl %eax
    call SubroutineExit
    addl $4, %esp
    testl %eax, %eax
    jz 3f
    movl QX_QE_CODE(%eax), %eax
3:  ret

// A loop of one clump per pass that yields after every pass; the passes
// word counts down to the end of the run (negative: no end). An abort mark
// takes it to its abort exit.
    .globl QXT_Loop
QXT_Loop:
    movl %eax, %esi
    RAN_ON
    cmpb $0, QX_QE_ABORT(%esi)
    jne 9f
    lock incl D(T_COUNTER)
    HOOK
    movl D(T_PASSES), %edx
    testl %edx, %edx
    js 5f
    decl %edx
    movl %edx, D(T_PASSES)
    jle 8f
5:  movl QX_QE_CTX(%esi), %ecx
    cmpl $0, QX_CTX_TIME_SLICE(%ecx)
    jne 6f
    lock incl D(T_YIELDS)
6:  ADDR QXT_Loop, %eax
    ret
8:  ADDR RunProcTrampoline, %eax
    ret
9:  lock incl D(T_ABORTED)
    ADDR RunProcTrampoline, %eax
    ret

// Entry routine of a target data space run by a proxy caller: hands the
// work to a clump on the standard system, which continues the caller's own
// element (the peer word) when done.
    .globl QXT_TargetEntry
QXT_TargetEntry:
    movl D(T_PEER), %ecx
    movl $1, QX_QE_FIRE_COUNT(%ecx)
    movl QX_DS_ELEM_TABLE(%ebp), %edi
    ADDR QXT_TargetClump, %eax
    movl %eax, QX_QE_CODE(%edi)
    pushl $0
    pushl $1
    pushl $1
    pushl %edi
    call CondSchedClmp
    addl $16, %esp
    xorl %eax, %eax
    ret

QXT_TargetClump:
    movl %eax, %esi
    RAN_ON
    lock incl D(T_COUNTER)
    pushl %esi
    pushl $1
    pushl $1
    pushl D(T_PEER)
    call CondSchedClmp
    addl $16, %esp
    xorl %eax, %eax
    ret

// A clump of its own: counts, calls the hook and gives up its thread.
    .globl QXT_Mark
QXT_Mark:
    movl %eax, %esi
    lock incl D(T_COUNTER)
    HOOK
    xorl %eax, %eax
    ret

// Start code of a link of a chain of subVIs: notes in the spare word what
// was wrong with its four stack arguments (bit 0: not on a 16-byte
// boundary, bit 1: not its element's context, bit 3: the third not 0, bit
// 4: not its element), calls the hook, then calls the
// next link (the subVI entry in the data block) with the entry element as
// the caller, or, as the last link, exits at once. Back from the next link
// it counts and exits to its own caller.
    .globl QXT_ChainStart
QXT_ChainStart:
    movl %eax, %esi
    xorl %edx, %edx
    leal 4(%esp), %ecx
    testl $15, %ecx
    jz 1f
    orl $1, %edx
1:  movl QX_QE_CTX(%esi), %ecx
    cmpl %ecx, 4(%esp)
    je 1f
    orl $2, %edx
1:  cmpl $0, 12(%esp)
    je 1f
    orl $8, %edx
1:  cmpl %esi, 16(%esp)
    je 1f
    orl $16, %edx
1:  movl %edx, D(T_SPARE)
    HOOK
    cmpl $0, D(T_SUB_ENTRY)
    je 5f
    CALL_SUBVI QXT_ChainBack
QXT_ChainBack:
5:  lock incl D(T_COUNTER)
    EXIT_TO_CALLER

// Start code of a subVI that waits in its first clump: with its resume
// address written, the hook arms what will wake the entry element, and the
// clump gives up its thread (counting its waits in the yields word).
// Resumed, it counts and exits to its caller.
    .globl QXT_WaitStart
QXT_WaitStart:
    movl %eax, %esi
    lock incl D(T_YIELDS)
    ADDR QXT_WaitBack, %eax
    movl %eax, QX_QE_CODE(%esi)
    HOOK
    xorl %eax, %eax
    ret

QXT_WaitBack:
    movl %eax, %esi
    RAN_ON
    lock incl D(T_COUNTER)
    EXIT_TO_CALLER

    .globl QXT_CodeEnd
QXT_CodeEnd:
    ret
