// CallExternalFunction(proc, ds, qeOffset): the library call frame's usual
// path, in one frame of its own.
//
// The usual call: the thread has an execution context (the thread manager
// started, the thread's value word "ECTX"), the context runs the element at
// ds + qeOffset, the main loop needs no switch (not the user-interface
// context, or the loop already in mode 3), and calls are caught
// ("extFuncCatching"). Any other call leaves this frame as it came and goes
// on to QXExtCallFrameAll (extcall.cpp), which takes every case.
//
// The usual path does what the full frame does, in its order: the element
// parked on the context with stage 255; the unit's exceptions cleared and
// the frame's control word loaded (each only when it would change
// something); proc(ds) called under a fault frame of the thread's guard
// chain (faultguard.h); the abort callback cleared when set; stage and
// parked element back; the unit reset unless it is as a reset leaves it;
// the result (0, 1097 when a fault or an exception ended the call, 1 with
// the element queued again when the context no longer runs it).
//
// The fault frame is laid out as QXFaultFrameCall (faultcall.S) lays its
// own, so that QXFaultFrameResume leaves through it: the stack pointer kept
// in the frame holds EDI, ESI, EBX, EBP and the address to go on at, here
// the path after the call, with the frame's sig word set by the handler.
// An exception from proc is caught here (the frame's catch-all entry in the
// exception table): the fault frame closed, the exception ended, sig -1.
//
// The thread-local words are the executable's own (local-exec model), and
// the globals are reached from the GOT register: this file is linked into
// programs only, never into a shared object.

#include "qxsource/exec/extcallframe.h"

    .section .note.GNU-stack,"",@progbits
    .text

// The frame below EBP: the caller's EBX, ESI, EDI; the element's stage and
// the context's parked element as they were; a scratch word; the fault
// frame (sp, outer, sig).
    .set kSavedStage, -16
    .set kSavedParked, -20
    .set kScratch, -24
    .set kFault, -36
    .set kFaultSp, kFault
    .set kFaultOuter, kFault + 4
    .set kFaultSig, kFault + 8
    .set kFrameBottom, kFault

// Calls a C++ routine with the stack aligned as the ABI wants it; the frame
// bottom back after.
    .macro ALIGNED_CALL target
    andl $-16, %esp
    call \target
    leal kFrameBottom(%ebp), %esp
    .endm

// The caller's registers back, the stack pointer at the return address;
// the unwinder's view of the whole frame remembered for the code after the
// way out (.cfi_restore_state there).
    .macro POP_FRAME
    popl %edi
    popl %esi
    popl %ebx
    popl %ebp
    .cfi_remember_state
    .cfi_def_cfa %esp, 4
    .cfi_restore %ebp
    .cfi_restore %ebx
    .cfi_restore %esi
    .cfi_restore %edi
    .endm

    .globl CallExternalFunction
    .type CallExternalFunction, @function
    .p2align 4
CallExternalFunction:
.LFrameStart:
    .cfi_startproc
    .cfi_personality 0x9b, DW.ref.__gxx_personality_v0
    .cfi_lsda 0x1b, .LFrameLsda
    pushl %ebp
    .cfi_adjust_cfa_offset 4
    .cfi_offset %ebp, -8
    movl %esp, %ebp
    .cfi_def_cfa_register %ebp
    pushl %ebx
    .cfi_offset %ebx, -12
    pushl %esi
    .cfi_offset %esi, -16
    pushl %edi
    .cfi_offset %edi, -20
    // proc and ds given.
    cmpl $0, 8(%ebp)
    je .Lall
    movl 12(%ebp), %ecx
    testl %ecx, %ecx
    je .Lall
    call .Lgot
.Lgot:
    popl %ebx
    addl $_GLOBAL_OFFSET_TABLE_+(.-.Lgot), %ebx
    // The thread's context: the thread manager started, the thread's record,
    // its value word.
    cmpl $0, _ZN4qxth13gCreateThreadE@GOTOFF(%ebx)
    je .Lall
    movl %gs:_ZN4qxth5tSelfE@ntpoff, %eax
    testl %eax, %eax
    je .Lall
    cmpl $QX_XC_CTX_SIG, QX_XC_TH_VALUE(%eax)
    jne .Lall
    movl QX_XC_TH_DATA(%eax), %edi
    testl %edi, %edi
    je .Lall
    // The element, which the context runs.
    movl 16(%ebp), %esi
    addl %ecx, %esi
    je .Lall
    cmpl %esi, QX_XC_CTX_CURRENT(%edi)
    jne .Lall
    // The loop's mode: on the user-interface context it must be 3 already.
    cmpl $0, QX_XC_CTX_ES(%edi)
    jne .Lcatching
    cmpl $3, gWLoopMode@GOTOFF(%ebx)
    jne .Lall
.Lcatching:
    cmpb $0, gQXExtCallCatching@GOTOFF(%ebx)
    je .Lall

    // Parked, stage 255.
    movzbl QX_XC_QE_STAGE(%esi), %eax
    pushl %eax
    pushl QX_XC_CTX_PARKED(%edi)
    movl %esi, QX_XC_CTX_PARKED(%edi)
    movb $255, QX_XC_QE_STAGE(%esi)
    subl $(kSavedParked - kFrameBottom), %esp
    // The unit: exceptions cleared (fnclex clears the status bits 0x80FF),
    // the five exception masks set and rounding to nearest.
    fnstsw %ax
    testw $0x80FF, %ax
    jne .Lclear
.Lcleared:
    fnstcw kScratch(%ebp)
    movzwl kScratch(%ebp), %eax
    andl $0xC3D, %eax
    cmpl $0x3D, %eax
    jne .Lcontrol
.Lcontrolled:

    // The fault frame: opened (the thread made ready on its first one),
    // proc(ds) called with the stack aligned, closed.
    cmpb $0, %gs:_ZN2pl11tFaultReadyE@ntpoff
    je .Lready
.Lopen:
    leal .Lresumed@GOTOFF(%ebx), %eax
    pushl %eax
    pushl %ebp
    pushl %ebx
    pushl %esi
    pushl %edi
    movl %gs:_ZN2pl9tFaultTopE@ntpoff, %eax
    movl %esp, kFaultSp(%ebp)
    movl %eax, kFaultOuter(%ebp)
    movl $0, kFaultSig(%ebp)
    leal kFault(%ebp), %eax
    movl %eax, %gs:_ZN2pl9tFaultTopE@ntpoff
    andl $-16, %esp
    subl $12, %esp
    pushl 12(%ebp)
.LcallStart:
    call *8(%ebp)
.LcallEnd:
    movl kFaultOuter(%ebp), %eax
    movl %eax, %gs:_ZN2pl9tFaultTopE@ntpoff
    // A fault comes back here, the frame closed, its sig word set.
.Lresumed:
    leal kFrameBottom(%ebp), %esp

    // The element's abort callback ends with the call.
    movl QX_XC_QE_DS(%esi), %eax
    testl %eax, %eax
    je .LabortDone
    cmpl $0, QX_XC_DS_ABORT_CALLBACKS(%eax)
    jne .Labort
.LabortDone:
    // Stage and parked element back.
    movl kSavedParked(%ebp), %eax
    movl %eax, QX_XC_CTX_PARKED(%edi)
    movl kSavedStage(%ebp), %eax
    movb %al, QX_XC_QE_STAGE(%esi)
    // The unit as a reset leaves it, or reset: status word all clear, the
    // reset control word.
    fnstsw %ax
    testw %ax, %ax
    jne .Lreset
    fnstcw kScratch(%ebp)
    cmpw $QX_XC_FP_RESET, kScratch(%ebp)
    jne .Lreset
.LresetDone:
    // 0 when the call returned and the context still runs the element.
    cmpl $0, kFaultSig(%ebp)
    jne .Lresult
    cmpl %esi, QX_XC_CTX_CURRENT(%edi)
    jne .Lresult
    xorl %eax, %eax
.Lleave:
    leal -12(%ebp), %esp
    POP_FRAME
    ret
    .cfi_restore_state

// Not the usual call: the frame as it came, to the full frame.
.Lall:
    POP_FRAME
    jmp QXExtCallFrameAll
    .cfi_restore_state

.Lclear:
    fnclex
    jmp .Lcleared

.Lcontrol:
    movzwl kScratch(%ebp), %eax
    andl $0xF3FF, %eax
    orl $0x3D, %eax
    movw %ax, kScratch(%ebp)
    fldcw kScratch(%ebp)
    jmp .Lcontrolled

.Lready:
    ALIGNED_CALL _ZN2pl29MakeThreadReadyForFaultFramesEv
    jmp .Lopen

.Labort:
    movl %esi, %eax
    ALIGNED_CALL QXExtCallClearAbort
    jmp .LabortDone

.Lreset:
    ALIGNED_CALL QXExtCallResetUnit
    jmp .LresetDone

.Lresult:
    movl %edi, %eax
    movl %esi, %edx
    movl kFaultSig(%ebp), %ecx
    ALIGNED_CALL QXExtCallResult
    jmp .Lleave

// An exception from proc (EAX: the exception; EBX, ESI, EDI and EBP as at
// the call): the fault frame it left open closed, the exception ended.
.Lthrown:
    movl kFaultOuter(%ebp), %ecx
    movl %ecx, %gs:_ZN2pl9tFaultTopE@ntpoff
    movl $-1, kFaultSig(%ebp)
    andl $-16, %esp
    subl $12, %esp
    pushl %eax
    call __cxa_begin_catch@PLT
    call __cxa_end_catch@PLT
    jmp .Lresumed
    .cfi_endproc
    .size CallExternalFunction, .-CallExternalFunction

// The exception table: the call of proc lands at .Lthrown with a catch-all;
// no other call in the frame may throw.
    .section .gcc_except_table, "a", @progbits
    .p2align 2
.LFrameLsda:
    .byte 0xff                                  // landing pads from the frame's start
    .byte 0x9b                                  // type table: indirect, pc-relative, sdata4
    .uleb128 .LFrameTypes - .LFrameTypesFrom
.LFrameTypesFrom:
    .byte 0x1                                   // call sites: uleb128
    .uleb128 .LFrameSitesEnd - .LFrameSites
.LFrameSites:
    .uleb128 .LcallStart - .LFrameStart
    .uleb128 .LcallEnd - .LcallStart
    .uleb128 .Lthrown - .LFrameStart
    .uleb128 0x1                                // action 1
.LFrameSitesEnd:
    .byte 0x1                                   // type 1: catch-all
    .byte 0                                     // no further action
    .p2align 2
    .long 0                                     // type 1: any
.LFrameTypes:

// The personality routine's address, as the compiler lays it out.
    .hidden DW.ref.__gxx_personality_v0
    .weak DW.ref.__gxx_personality_v0
    .section .data.rel.local.DW.ref.__gxx_personality_v0, "awG", @progbits, DW.ref.__gxx_personality_v0, comdat
    .p2align 2
    .type DW.ref.__gxx_personality_v0, @object
    .size DW.ref.__gxx_personality_v0, 4
DW.ref.__gxx_personality_v0:
    .long __gxx_personality_v0
