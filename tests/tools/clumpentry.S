/* Enters fixture code the way the engine enters clump code, for the code tests:
   qx_test_enter_clump(code, dataSpace, element) puts the data space in %ebp and
   the element in %eax, pushes the four stack arguments (context 0, dequeue flag
   0, 0, element), calls the code and returns its %eax. */
    .text
    .globl qx_test_enter_clump
    .type qx_test_enter_clump, @function
qx_test_enter_clump:
    push %ebp
    mov %esp, %ebp
    push %edi
    mov 8(%ebp), %ecx
    mov 12(%ebp), %edx
    mov 16(%ebp), %eax
    push %eax
    push $0
    push $0
    push $0
    mov %ebp, %edi
    mov %edx, %ebp
    call *%ecx
    mov %edi, %ebp
    add $16, %esp
    pop %edi
    pop %ebp
    ret
    .size qx_test_enter_clump, . - qx_test_enter_clump
    .section .note.GNU-stack, "", @progbits
