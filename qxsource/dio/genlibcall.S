// The call into an outside library's callback, whatever its convention.
//
// int32 QXGenLibCall(void* proc, const uint32* args, int32 n, int32* popped)
// pushes the n argument words (args[0] lowest) on a stack aligned to 16
// bytes, calls proc and answers its EAX. *popped (when not null) receives the
// bytes the callee took off the stack: 0 for the caller-cleanup convention,
// 4 * n for the callee-cleanup one. Either way the stack is put back from the
// frame, so a library built for the other convention cannot unbalance it.
// EBX, ESI, EDI and EBP are kept for the caller.

    .section .note.GNU-stack,"",@progbits
    .text

    .globl QXGenLibCall
    .type QXGenLibCall, @function
QXGenLibCall:
    .cfi_startproc
    pushl %ebp
    .cfi_def_cfa_offset 8
    .cfi_offset %ebp, -8
    movl %esp, %ebp
    .cfi_def_cfa_register %ebp
    pushl %ebx
    .cfi_offset %ebx, -12
    pushl %esi
    .cfi_offset %esi, -16
    pushl %edi
    .cfi_offset %edi, -20
    movl 16(%ebp), %ecx        /* n */
    movl 12(%ebp), %esi        /* args */
    leal 0(,%ecx,4), %eax
    movl %esp, %edx
    subl %eax, %edx
    andl $-16, %edx
    movl %edx, %esp
    movl %edx, %edi            /* the stack pointer at the call */
    xorl %eax, %eax
1:  cmpl %ecx, %eax
    jge 2f
    movl (%esi,%eax,4), %edx
    movl %edx, (%edi,%eax,4)
    incl %eax
    jmp 1b
2:  movl 8(%ebp), %eax
    call *%eax
    movl %esp, %ecx
    subl %edi, %ecx            /* bytes the callee popped */
    movl 20(%ebp), %edx
    testl %edx, %edx
    jz 3f
    movl %ecx, (%edx)
3:  leal -12(%ebp), %esp
    popl %edi
    popl %esi
    popl %ebx
    popl %ebp
    .cfi_def_cfa %esp, 4
    ret
    .cfi_endproc
    .size QXGenLibCall, .-QXGenLibCall
