// QXT_CallSkewed(fn, skew, a0, a1, clobbered) calls fn(a0, a1) the way
// compiled code may call the engine's routines: its first argument at an
// address that is skew modulo 16 (the return address just below). EBX, ESI
// and EDI hold known words across the call; *clobbered is set to 1 when fn
// changed any of them (EBP is this frame's and must come back too). Returns
// fn's EAX.

    .section .note.GNU-stack,"",@progbits
    .text

    .globl QXT_CallSkewed
    .type QXT_CallSkewed, @function
QXT_CallSkewed:
    pushl %ebp
    movl %esp, %ebp
    pushl %ebx
    pushl %esi
    pushl %edi
    andl $-16, %esp
    subl $32, %esp
    addl 12(%ebp), %esp        /* the first argument's address: skew modulo 16 */
    movl 16(%ebp), %eax
    movl %eax, 0(%esp)
    movl 20(%ebp), %eax
    movl %eax, 4(%esp)
    movl $0x5EB05EB0, %ebx
    movl $0x5E515E51, %esi
    movl $0x5ED15ED1, %edi
    call *8(%ebp)
    xorl %ecx, %ecx
    cmpl $0x5EB05EB0, %ebx
    setne %cl
    cmpl $0x5E515E51, %esi
    jne 1f
    cmpl $0x5ED15ED1, %edi
    je 2f
1:  movl $1, %ecx
2:  movl 24(%ebp), %edx
    movl %ecx, (%edx)
    leal -12(%ebp), %esp
    popl %edi
    popl %esi
    popl %ebx
    popl %ebp
    ret
    .size QXT_CallSkewed, .-QXT_CallSkewed
