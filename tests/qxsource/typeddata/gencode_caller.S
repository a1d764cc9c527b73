// Test helper: calls a routine of the compiled-code callback table by slot
// the way compiled code does: the data space in EBP, the arguments as 32-bit
// words on a stack that is only 4-byte aligned, the result in EAX. Checks
// that the routine keeps EBP (and the other callee-saved registers).
//
// int32 QxGenCodeCall(QxGenCodeCallRec* rec); the record (gencode_caller.h):
//   0 table, 4 slot, 8 nargs, 12 args, 16 dataSpace, 20 result, 24 kept

    .section .note.GNU-stack,"",@progbits
    .text
    .globl QxGenCodeCall
    .type QxGenCodeCall, @function
QxGenCodeCall:
    pushl %ebp
    movl %esp, %ebp
    pushl %ebx
    pushl %esi
    pushl %edi
    movl 8(%ebp), %ebx
    movl %esp, %edi
    // Start the argument block so that the last push leaves ESP at 4 mod 16.
    movl 8(%ebx), %ecx
    leal (,%ecx,4), %edx
    movl %esp, %eax
    subl %edx, %eax
    subl $16, %eax
    andl $-16, %eax
    addl $4, %eax
    addl %edx, %eax
    movl %eax, %esp
    movl 12(%ebx), %esi
1:  testl %ecx, %ecx
    jz 2f
    decl %ecx
    pushl (%esi,%ecx,4)
    jmp 1b
2:  movl 4(%ebx), %eax
    movl (%ebx), %edx
    movl (%edx,%eax,4), %eax
    movl 16(%ebx), %ebp
    movl $0x13572468, %esi
    call *%eax
    movl %eax, 20(%ebx)
    xorl %ecx, %ecx
    cmpl 16(%ebx), %ebp
    jne 3f
    cmpl $0x13572468, %esi
    jne 3f
    movl $1, %ecx
3:  movl %ecx, 24(%ebx)
    movl %edi, %esp
    popl %edi
    popl %esi
    popl %ebx
    popl %ebp
    ret
    .size QxGenCodeCall, . - QxGenCodeCall
