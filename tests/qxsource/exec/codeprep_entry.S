// Test helper: enters compiled code the way the execution loop enters a
// clump: the data space in EBP, the element in EAX, four 32-bit stack
// arguments (context 0, dequeue flag 0, 0, element), the next code address
// answered in EAX. Checks that the code keeps EBP and the other callee-saved
// registers.
//
// void QxEnterCompiledCode(QxCompiledCall* rec); the record:
//   0 code, 4 dataSpace, 8 element, 12 result, 16 kept (1: registers kept)

    .section .note.GNU-stack,"",@progbits
    .text
    .globl QxEnterCompiledCode
    .type QxEnterCompiledCode, @function
QxEnterCompiledCode:
    pushl %ebp
    movl %esp, %ebp
    pushl %ebx
    pushl %esi
    pushl %edi
    movl 8(%ebp), %ecx
    pushl %ecx                  // the record, for after the call
    pushl 8(%ecx)               // element
    pushl $0
    pushl $0                    // dequeue flag
    pushl $0                    // context
    movl 0(%ecx), %edx
    movl 8(%ecx), %eax
    movl 4(%ecx), %ebp
    movl $0x2468ACE0, %ebx
    movl $0x13572468, %esi
    movl $0x0F1E2D3C, %edi
    call *%edx
    addl $16, %esp
    popl %ecx
    movl %eax, 12(%ecx)
    xorl %edx, %edx
    cmpl 4(%ecx), %ebp
    jne 1f
    cmpl $0x2468ACE0, %ebx
    jne 1f
    cmpl $0x13572468, %esi
    jne 1f
    cmpl $0x0F1E2D3C, %edi
    jne 1f
    movl $1, %edx
1:  movl %edx, 16(%ecx)
    popl %edi
    popl %esi
    popl %ebx
    popl %ebp
    ret
    .size QxEnterCompiledCode, . - QxEnterCompiledCode
