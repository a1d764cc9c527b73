// Test helper: calls a register-stack entry with live values below its
// arguments, then pops its results and the live values back.
//
// int32 FpTestCall(FpTestCallRec* rec): see fpu_test.cpp for the record.
// live[0] is pushed first (deepest); args[0] ends on top; results[0] is the
// value on top after the call; liveOut receives the live values back in the
// order of live. Writes the callee's EAX and the tag word after everything
// was popped (0xFFFF when the stack is empty again).

    .section .note.GNU-stack,"",@progbits
    .text
    .globl FpTestCall
    .type FpTestCall, @function
FpTestCall:
    pushl %ebp
    movl %esp, %ebp
    pushl %ebx
    pushl %esi
    pushl %edi
    movl 8(%ebp), %ebx
    // Live values.
    movl 8(%ebx), %esi
    movl 4(%ebx), %ecx
    xorl %edx, %edx
1:  cmpl %ecx, %edx
    jge 2f
    imull $12, %edx, %eax
    fldt (%esi,%eax)
    incl %edx
    jmp 1b
2:  // Arguments, the last first.
    movl 16(%ebx), %esi
    movl 12(%ebx), %edx
3:  testl %edx, %edx
    jz 4f
    decl %edx
    imull $12, %edx, %eax
    fldt (%esi,%eax)
    jmp 3b
4:  // Two memory arguments, 16-byte aligned at the call.
    andl $-16, %esp
    subl $8, %esp
    pushl 36(%ebx)
    pushl 32(%ebx)
    call *(%ebx)
    movl %eax, 40(%ebx)
    // Results, top first.
    movl 24(%ebx), %esi
    movl 20(%ebx), %ecx
    xorl %edx, %edx
5:  cmpl %ecx, %edx
    jge 6f
    imull $12, %edx, %eax
    fstpt (%esi,%eax)
    incl %edx
    jmp 5b
6:  // Live values back: the last pushed is on top.
    movl 28(%ebx), %esi
    movl 4(%ebx), %edx
7:  testl %edx, %edx
    jz 8f
    decl %edx
    imull $12, %edx, %eax
    fstpt (%esi,%eax)
    jmp 7b
8:  subl $32, %esp
    fnstenv (%esp)
    movzwl 8(%esp), %eax
    movl %eax, 44(%ebx)
    fldcw (%esp)
    movl 40(%ebx), %eax
    leal -12(%ebp), %esp
    popl %edi
    popl %esi
    popl %ebx
    popl %ebp
    ret
    .size FpTestCall, . - FpTestCall
