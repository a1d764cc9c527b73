// Test helper: calls an exported function with a list of 32-bit argument
// words, as compiled VI code does (pushed last word first), and reports
// how many bytes of them the callee removed from the stack: N for a
// stdcall function of N argument bytes, 0 for a cdecl one.
//
// int32_t QXMotionCallWords(void* fn, const uint32_t* words, uint32_t count,
//                           uint32_t* popped);   answers the callee's EAX
//
// QXMotionCallWordsSkewed takes a fifth argument, skew: the stack pointer at
// the call lies that many bytes below a 16-byte boundary (0, 4, 8 or 12), as
// compiled VI code leaves it: that code keeps its stack 4-byte aligned only.

    .section .note.GNU-stack,"",@progbits
    .text
    .globl QXMotionCallWords
    .type QXMotionCallWords, @function
    .globl QXMotionCallWordsSkewed
    .type QXMotionCallWordsSkewed, @function
QXMotionCallWords:
    pushl %ebp
    movl %esp, %ebp
    pushl %ebx
    pushl %esi
    pushl %edi
    xorl %edx, %edx             // no skew
    jmp 3f
QXMotionCallWordsSkewed:
    pushl %ebp
    movl %esp, %ebp
    pushl %ebx
    pushl %esi
    pushl %edi
    movl 24(%ebp), %edx         // skew
    andl $12, %edx
3:  movl %esp, %edi             // the stack before the arguments
    movl 12(%ebp), %esi
    movl 16(%ebp), %ecx
    // The arguments start on a 16-byte boundary, as the compiler's callers
    // keep it, less the skew.
    leal (,%ecx,4), %eax
    subl %eax, %esp
    andl $-16, %esp
    addl %eax, %esp
    subl %edx, %esp
1:  testl %ecx, %ecx
    jz 2f
    decl %ecx
    pushl (%esi,%ecx,4)
    jmp 1b
2:  movl %esp, %ebx             // the stack with the arguments pushed
    call *8(%ebp)
    movl %esp, %ecx
    subl %ebx, %ecx             // bytes the callee removed
    movl 20(%ebp), %edx
    movl %ecx, (%edx)
    movl %edi, %esp
    popl %edi
    popl %esi
    popl %ebx
    popl %ebp
    ret
    .size QXMotionCallWords, QXMotionCallWordsSkewed-QXMotionCallWords
    .size QXMotionCallWordsSkewed, .-QXMotionCallWordsSkewed
