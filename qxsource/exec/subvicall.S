// VIEntrance(callerQE, entry) and VIExit(entry): the subVI call's entrance
// and exit as compiled code calls them, their usual paths without a frame.
//
// Compiled code may call either with the stack at any alignment. The usual
// paths call nothing, so they need no realigned stack and no frame: two
// registers saved on the entrance, one on the exit. Every other case leaves
// with the stack as it came and goes on, by a jump, to a C++ routine of the
// clump loop (subvicall.cpp, subvicall.h) that realigns for itself and
// returns to the caller: from the start when nothing is written yet, else
// from the step it stopped at.
//
// The entrance's usual path does what the C++ entrance does, in its order:
// the entry and the caller checked, the caller's context kept as the
// context of its call; untraced and not aborted, the entry claimed by its
// bias to this thread (busy byte set, the bias byte read again: no fence,
// as in C++) or, its bias revoked and no biased call inside, by one locked
// compare-and-swap of the owner; the callee's entered byte, generation and
// call chain link; the call record's callee and marks; the callee placed on
// the caller's context (same execution system or priority, no node
// debugging); the entry element handed back as the context's current
// element and the thread's hand-back mark; 1.
//
// The exit's usual path, likewise: the entry and its element's context
// checked, untraced, a caller inside; a biased call (busy byte set), or one
// of the shared protocol with no caller queued; the entry settled
// (generation, idle element, no run queue, entered byte, abort mark) and,
// no note of the call's end to make, freed: a biased call with plain
// stores, the owner before the busy byte, then the bias byte read (revoking
// or revoked: the C++ side serves the queue); a call of the shared protocol
// by a locked exchange of the owner. Then the caller's in-progress mark
// cleared, and a caller that runs on the entry element's context made its
// current element and handed back, the queue looked at once more after a
// shared exit. The answer is the caller.
//
// The thread-local words are the executable's own (local-exec model): this
// file is linked into programs only, never into a shared object.

#include "qxsource/exec/subvicall.h"

    .section .note.GNU-stack,"",@progbits
    .text

// The way out of the entrance, its two registers restored: ret, or a jump
// to the C++ side with the stack as it came. The unwinder's view after it is
// that of the code before it.
    .macro ENTRANCE_OUT how:vararg
    .cfi_remember_state
    POP_SAVED %esi
    POP_SAVED %ebx
    \how
    .cfi_restore_state
    .endm

// The same out of the exit, its one register restored.
    .macro EXIT_OUT how:vararg
    .cfi_remember_state
    POP_SAVED %ebx
    \how
    .cfi_restore_state
    .endm

// A saved register back, for the unwinder too.
    .macro POP_SAVED reg
    popl \reg
    .cfi_adjust_cfa_offset -4
    .cfi_restore \reg
    .endm

// The exit's look at the entry's queue (EDX), EBX scratch: on to the label
// when callers wait in it.
    .macro IF_CALLERS_WAIT label
    movl QX_SV_VE_WAITING(%edx), %ebx
    testl %ebx, %ebx
    je 93f
    cmpl $QX_SV_WQ_SIG_VALUE, QX_SV_WQ_SIG(%ebx)
    jne 93f
    cmpl $0, QX_SV_WQ_COUNT(%ebx)
    jne \label
93:
    .endm

// The exit's caller (EAX) once the entry is free, EBX scratch: its call's
// in-progress mark cleared; on the entry element's context (ECX) it is made
// the current element and handed back, else on to the label.
    .macro CONTINUE_HERE elsewhere
    movl QX_SV_QE_CALL(%eax), %ebx
    testl %ebx, %ebx
    je 94f
    andl $~QX_SV_CALL_IN_PROGRESS, QX_SV_CR_FLAGS(%ebx)
94:
    cmpl %ecx, QX_SV_QE_CTX(%eax)
    jne \elsewhere
    movl %eax, QX_SV_CTX_CURRENT(%ecx)
    movl %eax, %gs:tQXHandedBack@ntpoff
    .endm

// The exit's way to a routine that takes (entry, context, caller) in EAX,
// EDX and ECX: its usual path holds them in EDX, ECX and EAX.
    .macro EXIT_TO target
    xchgl %eax, %edx
    xchgl %edx, %ecx
    jmp \target
    .endm

// The exit's settling of the entry, EDX the entry and EBX its data space:
// the generation, the element idle, no run queue, not entered, no abort
// mark; ZF clear when a note of the call's end may be due (node debugging,
// or a call noted when it was on: the two bytes side by side).
    .macro SETTLE_EXIT
    incl QX_SV_DS_GENERATION(%ebx)
    cmpb $QX_SV_QE_IDLE, QX_SV_VE_QE+QX_SV_QE_STATE(%edx)
    je 91f
    movb $QX_SV_QE_IDLE, QX_SV_VE_QE+QX_SV_QE_STATE(%edx)
91:
    movl $0, QX_SV_VE_RUN_QUEUE(%edx)
    movb $0, QX_SV_DS_ENTERED(%ebx)
    cmpb $0, QX_SV_VE_QE+QX_SV_QE_ABORT(%edx)
    je 92f
    movb $0, QX_SV_VE_QE+QX_SV_QE_ABORT(%edx)
92:
    cmpw $0, QX_SV_DS_INSIDE_CALL(%ebx)
    .endm

    .globl VIEntrance
    .type VIEntrance, @function
    .p2align 4
VIEntrance:
    .cfi_startproc
    pushl %ebx
    .cfi_adjust_cfa_offset 4
    .cfi_offset %ebx, -8
    pushl %esi
    .cfi_adjust_cfa_offset 4
    .cfi_offset %esi, -12
    movl 16(%esp), %esi                         // the entry
    movl 12(%esp), %ebx                         // the caller's element
    testl %esi, %esi
    je .LentAll
    cmpl $QX_SV_VE_SIG_VALUE, QX_SV_VE_SIG(%esi)
    jne .LentAll
    testl %ebx, %ebx
    je .LentAll
    // The caller's context, kept as that of its call.
    movl QX_SV_QE_CTX(%ebx), %ecx
    cmpl %ecx, QX_SV_QE_CALLER_CTX(%ebx)
    je 1f
    movl %ecx, QX_SV_QE_CALLER_CTX(%ebx)
1:
    // A context, no trace tool, no abort.
    testl %ecx, %ecx
    je .LentAll
    testb $2, QX_SV_CTX_TRACE(%ecx)
    jne .LentAll
    cmpb $1, QX_SV_QE_ABORT(%ebx)
    je .LentAll
    movl QX_SV_VE_QE+QX_SV_QE_DS(%esi), %edx    // the callee's data space
    // The biased claim: the entry biased to this thread and free, the busy
    // byte set, the bias read again, the owner stored.
    movzbl %gs:tQXBiasToken@ntpoff, %eax
    cmpb %al, QX_SV_DS_BIAS(%edx)
    jne .Lshared
    cmpb $0, QX_SV_DS_BUSY(%edx)
    jne .Lshared
    movb $1, QX_SV_DS_BUSY(%edx)
    cmpb %al, QX_SV_DS_BIAS(%edx)
    jne .LbackOff
    movl %ebx, QX_SV_VE_OWNER(%esi)
.Lclaimed:
    // Entered, its generation, the call chain's link.
    movb $1, QX_SV_DS_ENTERED(%edx)
    incl QX_SV_DS_GENERATION(%edx)
    movl QX_SV_QE_DS(%ebx), %eax
    cmpl %eax, QX_SV_DS_CALLER_DS(%edx)
    je 2f
    movl %eax, QX_SV_DS_CALLER_DS(%edx)
2:
    // The call record: its callee; a call with flags in the upper half (one
    // marked in progress) sets both marks, each only when not set.
    movl QX_SV_QE_CALL(%ebx), %eax
    testl %eax, %eax
    je .Lplace
    cmpl $0, QX_SV_CR_CALLEE(%eax)
    je .Lcallee
.LcalleeKnown:
    cmpl $0xFFFF, QX_SV_CR_FLAGS(%eax)
    jbe .LlowFlags
    testb $2, QX_SV_DS_DEBUG_BITS(%edx)
    je .LdebugBits
.LdebugBitsSet:
    cmpb $1, QX_SV_DS_CALL_HAS_FLAGS(%edx)
    jne .LhasFlags
.Lplace:
    // Placement: the callee runs where its caller does (same system, or
    // same as caller at no higher priority), the debugger not listening.
    cmpb $255, QX_SV_DS_ES_CHOICE(%edx)
    jne .Lchoice
    movzbl QX_SV_DS_PRIORITY(%edx), %eax
    cmpl %eax, QX_SV_CTX_PRIORITY(%ecx)
    jl .LentPlace
.LnodeDebug:
    cmpb $0, QX_SV_DS_NODE_DEBUG(%edx)
    jne .LentPlace
    // Inline: the entry element is the context's, its current element and
    // the hand-back mark.
    cmpl %ecx, QX_SV_VE_QE+QX_SV_QE_CTX(%esi)
    je 3f
    movl %ecx, QX_SV_VE_QE+QX_SV_QE_CTX(%esi)
3:
    movl QX_SV_CTX_PREQ(%ecx), %eax
    movl %eax, QX_SV_VE_RUN_QUEUE(%esi)
    leal QX_SV_VE_QE(%esi), %eax
    movl %eax, QX_SV_CTX_CURRENT(%ecx)
    movl %eax, %gs:tQXHandedBack@ntpoff
    movl $1, %eax
    ENTRANCE_OUT ret

// The shared claim: the bias revoked, no biased call inside, the owner taken
// by compare-and-swap.
.Lshared:
    cmpb $QX_SV_BIAS_REVOKED, QX_SV_DS_BIAS(%edx)
    jne .LentSlow
    cmpb $0, QX_SV_DS_BUSY(%edx)
    jne .LentSlow
    xorl %eax, %eax
    lock cmpxchgl %ebx, QX_SV_VE_OWNER(%esi)
    jne .LentSlow
    jmp .Lclaimed

.Lcallee:
    pushl QX_SV_DS_VI(%edx)
    .cfi_adjust_cfa_offset 4
    popl QX_SV_CR_CALLEE(%eax)
    .cfi_adjust_cfa_offset -4
    jmp .LcalleeKnown

.LdebugBits:
    orb $2, QX_SV_DS_DEBUG_BITS(%edx)
    jmp .LdebugBitsSet

.LhasFlags:
    movb $1, QX_SV_DS_CALL_HAS_FLAGS(%edx)
    jmp .Lplace

.LlowFlags:
    cmpl $0, QX_SV_CR_FLAGS(%eax)
    setne QX_SV_DS_CALL_HAS_FLAGS(%edx)
    jmp .Lplace

.Lchoice:
    movl QX_SV_CTX_ES(%ecx), %eax
    cmpl %eax, QX_SV_DS_CACHED_ES(%edx)
    jne .LentPlace
    jmp .LnodeDebug

// The other ways: the stack as it came, to the C++ side.
.LentAll:
    ENTRANCE_OUT jmp QXVIEntranceAll
.LentSlow:
    ENTRANCE_OUT jmp QXVIEntranceSlow
.LbackOff:
    ENTRANCE_OUT jmp QXVIEntranceBackOff
.LentPlace:
    ENTRANCE_OUT jmp QXVIEntrancePlace
    .cfi_endproc
    .size VIEntrance, .-VIEntrance

    .globl VIExit
    .type VIExit, @function
    .p2align 4
VIExit:
    .cfi_startproc
    pushl %ebx
    .cfi_adjust_cfa_offset 4
    .cfi_offset %ebx, -8
    movl 8(%esp), %edx                          // the entry
    testl %edx, %edx
    je .LexAll
    cmpl $QX_SV_VE_SIG_VALUE, QX_SV_VE_SIG(%edx)
    jne .LexAll
    // The entry element's context, untraced; the caller inside.
    movl QX_SV_VE_QE+QX_SV_QE_CTX(%edx), %ecx
    testl %ecx, %ecx
    je .LexAll
    cmpl $0, QX_SV_CTX_TRACE(%ecx)
    jne .LexAll
    movl QX_SV_VE_OWNER(%edx), %eax
    testl %eax, %eax
    je .LexAll
    movl QX_SV_VE_QE+QX_SV_QE_DS(%edx), %ebx    // the callee's data space
    cmpb $0, QX_SV_DS_BUSY(%ebx)
    je .LexShared

    // A biased call: the entry settled, then freed with plain stores, the
    // owner before the busy byte, and the bias byte read after them.
    SETTLE_EXIT
    jne .LexNotedBiased
    movl $0, QX_SV_VE_OWNER(%edx)
    movb $0, QX_SV_DS_BUSY(%ebx)
    cmpb $QX_SV_BIAS_REVOKING, QX_SV_DS_BIAS(%ebx)
    jae .LexRevoked
    CONTINUE_HERE .LexContinueBiased
    EXIT_OUT ret

// A call of the shared protocol: no caller queued (else the C++ side passes
// the entry on), the entry settled, then freed by a locked exchange.
.LexShared:
    IF_CALLERS_WAIT .LexAll
    movl QX_SV_VE_QE+QX_SV_QE_DS(%edx), %ebx
    SETTLE_EXIT
    jne .LexNotedShared
    xorl %ebx, %ebx
    xchgl %ebx, QX_SV_VE_OWNER(%edx)
    CONTINUE_HERE .LexContinue
    // Callers queued while the entry was being freed are served.
    IF_CALLERS_WAIT .LexServe
    EXIT_OUT ret

// The other ways: the stack as it came, to the C++ side.
.LexAll:
    EXIT_OUT jmp QXVIExitAll
.LexNotedBiased:
    EXIT_OUT EXIT_TO QXVIExitNotedBiased
.LexNotedShared:
    EXIT_OUT EXIT_TO QXVIExitNotedShared
.LexRevoked:
    EXIT_OUT EXIT_TO QXVIExitRevoked
.LexContinueBiased:
    EXIT_OUT EXIT_TO QXVIExitContinueBiased
.LexContinue:
    EXIT_OUT EXIT_TO QXVIExitContinue
.LexServe:
    EXIT_OUT EXIT_TO QXVIExitServe
    .cfi_endproc
    .size VIExit, .-VIExit
