// The guarded call of the fault guard (faultguard.h) and its resume.
//
// QXFaultFrameCall(f, proc, arg) (regparm(3): EAX = f, EDX = proc, ECX =
// arg) saves EBP, EBX, ESI and EDI in its own frame, keeps the stack pointer
// that holds them in f->sp, links f into the thread's guard chain (f->sig
// cleared; the thread made ready first when it is not), aligns the stack to
// 16 bytes and calls proc(arg), then unlinks f; proc's EAX is returned. The
// frame is left through EBP, so a procedure that pops its own argument
// returns to a sound frame.
//
// QXFaultFrameResume(f, sig) (regparm(3): EAX = f, EDX = sig) is entered by
// the fault handler in place of a return from proc: it takes the stack
// pointer back from f->sp, unlinks f and leaves QXFaultFrameCall with sig in
// EAX, the four registers as the caller had them. f must be the innermost
// open frame of the calling thread; the handler sets f->sig first.
// The library call frame (qxsource/exec/extcallframe.S) lays out a fault
// frame of its own the same way and leaves through QXFaultFrameResume too:
// the words at f->sp are EDI, ESI, EBX, EBP and the address returned to.
//
// The frame describes itself to the unwinder, so that an exception thrown by
// proc passes through it to the caller's handler (which unlinks f: the
// frame's own unlink is skipped on that way out).
//
// The thread-local words are the executable's own (local-exec model): this
// file is linked into programs only, never into a shared object.

    .section .note.GNU-stack,"",@progbits
    .text

// FaultFrame: sp, outer, sig.
    .set kFrameSp, 0
    .set kFrameOuter, 4
    .set kFrameSig, 8

    .globl QXFaultFrameCall
    .type QXFaultFrameCall, @function
    .p2align 4
QXFaultFrameCall:
    .cfi_startproc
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
    cmpb $0, %gs:_ZN2pl11tFaultReadyE@ntpoff
    je .Lready
.Lopen:
    movl %gs:_ZN2pl9tFaultTopE@ntpoff, %ebx
    movl %esp, kFrameSp(%eax)  /* where the resume comes back to */
    movl %ebx, kFrameOuter(%eax)
    movl $0, kFrameSig(%eax)
    movl %eax, %gs:_ZN2pl9tFaultTopE@ntpoff
    movl %eax, %esi
    andl $-16, %esp
    subl $16, %esp
    movl %ecx, 0(%esp)
    call *%edx
    movl kFrameOuter(%esi), %ecx
    movl %ecx, %gs:_ZN2pl9tFaultTopE@ntpoff
    leal -12(%ebp), %esp
.Lrestore:
    popl %edi
    popl %esi
    popl %ebx
    popl %ebp
    .cfi_def_cfa %esp, 4
    .cfi_restore %ebp
    .cfi_restore %ebx
    .cfi_restore %esi
    .cfi_restore %edi
    ret
    .cfi_def_cfa %ebp, 8
    .cfi_offset %ebp, -8
    .cfi_offset %ebx, -12
    .cfi_offset %esi, -16
    .cfi_offset %edi, -20
.Lready:
    // The thread's first guarded call: handlers installed, alternate stack
    // given. The three arguments kept across the call.
    andl $-16, %esp
    subl $16, %esp
    movl %eax, 0(%esp)
    movl %edx, 4(%esp)
    movl %ecx, 8(%esp)
    call _ZN2pl29MakeThreadReadyForFaultFramesEv
    movl 0(%esp), %eax
    movl 4(%esp), %edx
    movl 8(%esp), %ecx
    leal -12(%ebp), %esp
    jmp .Lopen
    .cfi_endproc
    .size QXFaultFrameCall, .-QXFaultFrameCall

    .globl QXFaultFrameResume
    .type QXFaultFrameResume, @function
    .p2align 4
QXFaultFrameResume:
    .cfi_startproc
    movl kFrameSp(%eax), %esp
    movl kFrameOuter(%eax), %ecx
    movl %ecx, %gs:_ZN2pl9tFaultTopE@ntpoff
    movl %edx, %eax
    jmp .Lrestore
    .cfi_endproc
    .size QXFaultFrameResume, .-QXFaultFrameResume
