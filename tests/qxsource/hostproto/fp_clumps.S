// Clump code of the front-panel tests, written as compiled VI code would be:
// indicator writes go through the compiled-code callback table, whose
// address the test leaves in the work block (FPWork in fp_test.cpp).

#include "vicode.inc"

#define W(off) (1336 + (off))(%ebp)
#define W_TABLE 0
#define W_WRITES 4
#define W_COUNT 8
#define VALUE0 1232

    .section .note.GNU-stack,"",@progbits
    .text

.macro ADDR sym, reg
    call 91f
91: popl \reg
    addl $(\sym - 91b), \reg
.endm

// Writes DCO 0 W_WRITES times (values 0, 1, ...) in both directions.
    .globl QXF_WriteEntry
QXF_WriteEntry:
    pushl %esi
    pushl %edi
    movl %eax, %esi
    xorl %edi, %edi
1:  cmpl W(W_WRITES), %edi
    jge 2f
    movl %edi, VALUE0(%ebp)
    pushl $0
    pushl %esi
    pushl $2
    leal VALUE0(%ebp), %ecx
    pushl %ecx
    pushl $0
    pushl %ebp
    movl W(W_TABLE), %ecx
    call *(QX_SLOT_WRITE_DCO_FROM_DATA_SPACE * 4)(%ecx)
    addl $24, %esp
    incl %edi
    jmp 1b
2:  popl %edi
    popl %esi
    ADDR RunProcTrampoline, %eax
    ret

// A clump that counts its runs and gives up its thread.
    .globl QXF_Count
QXF_Count:
    lock incl W(W_COUNT)
    xorl %eax, %eax
    ret
