// Entries into compiled VI code and the run-procedure trampoline.
//
// QXCodeCall(code, ebpValue, eaxValue, a0, a1, a2, a3) enters compiled code
// the way the clump loop does: EBX, ESI, EDI and EBP are saved, the stack is
// aligned to 16 bytes, the four arguments are pushed (a0 lowest), EBP holds
// the data space and EAX the element; the code's EAX is returned. The saved
// stack pointer is kept in the frame itself, so code that does not restore
// EBP or ESI still returns to a sound frame.
//
// RunProcTrampoline is a code address entered like clump code: it calls
// slot 0 of the code-proc table of the data space in EBP with (data space,
// element in EAX) and returns that procedure's result.

    .section .note.GNU-stack,"",@progbits
    .text

    .globl QXCodeCall
    .type QXCodeCall, @function
QXCodeCall:
    pushl %ebp
    movl %esp, %ebp
    pushl %ebx
    pushl %esi
    pushl %edi
    movl %esp, %edi            /* stack pointer to come back to */
    andl $-16, %esp
    subl $16, %esp
    movl %edi, (%esp)          /* kept above the arguments */
    subl $16, %esp
    movl 20(%ebp), %ebx
    movl %ebx, 0(%esp)
    movl 24(%ebp), %ebx
    movl %ebx, 4(%esp)
    movl 28(%ebp), %ebx
    movl %ebx, 8(%esp)
    movl 32(%ebp), %ebx
    movl %ebx, 12(%esp)
    movl 8(%ebp), %ecx         /* code */
    movl 16(%ebp), %eax        /* element */
    movl 12(%ebp), %ebp        /* data space */
    call *%ecx
    addl $16, %esp
    movl (%esp), %esp
    popl %edi
    popl %esi
    popl %ebx
    popl %ebp
    ret
    .size QXCodeCall, .-QXCodeCall

/* QXClumpRun(context in EAX, dequeue flag in EDX, element in ECX) runs the
   element's clump as QXCodeCall(element's code address, element's data
   space, element, context, dequeue flag, 0, element) would, with the
   arguments passed in registers and pushed once: the clump loop's call.
   Its one caller, the clump loop, is the engine's own compiled C++, whose
   calls keep the stack aligned to 16 bytes (as every routine that compiled
   or external code calls re-establishes on entry): the return address and
   the four saved registers leave it 12 bytes short of the boundary, so 12
   bytes of padding align the arguments without the realignment and the
   saved stack pointer of QXCodeCall, which anyone may call. */
    .globl QXClumpRun
    .type QXClumpRun, @function
QXClumpRun:
    pushl %ebp                 /* EBP becomes the data space: no frame of its own */
    pushl %ebx
    pushl %esi
    pushl %edi
    subl $12, %esp             /* padding: the arguments start on the boundary */
    pushl %ecx                 /* a3: element */
    pushl $0                   /* a2 */
    pushl %edx                 /* a1: dequeue flag */
    pushl %eax                 /* a0: context */
    movl %ecx, %eax            /* element */
    movl 8(%ecx), %ebp         /* its data space (QE offset 8) */
    call *12(%ecx)             /* its code address (QE offset 12) */
    addl $28, %esp             /* the arguments and the padding */
    popl %edi
    popl %esi
    popl %ebx
    popl %ebp
    ret
    .size QXClumpRun, .-QXClumpRun

    .globl RunProcTrampoline
    .type RunProcTrampoline, @function
RunProcTrampoline:
    pushl %ebp
    movl (%ebp), %ecx          /* the data space's code-proc table */
    movl (%ecx), %ecx          /* slot 0: the run procedure */
    pushl %eax                 /* element */
    pushl %ebp                 /* data space */
    call *%ecx
    addl $8, %esp
    popl %ebp
    ret
    .size RunProcTrampoline, .-RunProcTrampoline
