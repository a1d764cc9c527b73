// A call by reference as compiled diagram code makes it, through the
// routine table: begin the native call (623), prepare the clone's parameter
// table (624), wire the caller's values, run the callee (an adder: sum =
// x + y), finish the native call (625).
//
//   int32 QXT_AdderByRef(GenCodeProc* table, int32 refnum, QXDataSpaceHeader* callerDS,
//                        ParamTable* buf, int32** args /* x, y, sum; null: not wired */)
//
// Answers the first error (the preparation's refusal ends the call: its
// begin is undone already), or -1 when the prepared table lacks the
// signature or its call record does not hold the refnum.

#include "qxexec/exec_offsets.inc"

#define SLOT(n) ((n) * 4)
#define ENTRY_DATA(i) (QX_PT_ENTRIES + 8 * (i))

    .section .note.GNU-stack,"",@progbits
    .text

    .globl QXT_AdderByRef
    .type QXT_AdderByRef, @function
QXT_AdderByRef:
    pushl %ebp
    movl %esp, %ebp
    pushl %ebx
    pushl %esi
    pushl %edi
    subl $4, %esp                   // -16(%ebp): the clone data space
    movl 8(%ebp), %ebx              // the routine table
    movl $0, -16(%ebp)
    leal -16(%ebp), %eax
    pushl %eax
    pushl 12(%ebp)
    call *SLOT(623)(%ebx)
    addl $8, %esp
    testl %eax, %eax
    jnz 9f
    movl -16(%ebp), %ecx            // the clone's own parameter table
    movl (%ecx), %ecx
    movl QX_DS_PARAMS(%ecx), %ecx
    pushl %ecx
    pushl 20(%ebp)
    pushl 16(%ebp)
    pushl -16(%ebp)
    pushl 12(%ebp)
    call *SLOT(624)(%ebx)
    addl $20, %esp
    testl %eax, %eax
    jnz 9f
    movl 20(%ebp), %esi             // the prepared table
    cmpl $QX_PT_SIGNATURE, QX_PT_SIG(%esi)
    jne 8f
    movl QX_PT_CALL(%esi), %eax     // its call record holds the refnum
    testl %eax, %eax
    jz 8f
    movl QX_PCR_REFNUM(%eax), %eax
    cmpl 12(%ebp), %eax
    jne 8f
    movl 24(%ebp), %edi             // the caller's wires
    xorl %ecx, %ecx
1:  movl (%edi, %ecx, 4), %eax
    testl %eax, %eax
    jz 2f
    movl %eax, QX_PT_ENTRIES(%esi, %ecx, 8)
2:  incl %ecx
    cmpl $3, %ecx
    jne 1b
    movl ENTRY_DATA(0)(%esi), %eax  // the callee: sum = x + y
    movl (%eax), %eax
    movl ENTRY_DATA(1)(%esi), %edx
    addl (%edx), %eax
    movl ENTRY_DATA(2)(%esi), %edx
    movl %eax, (%edx)
    pushl 12(%ebp)
    call *SLOT(625)(%ebx)
    addl $4, %esp
    jmp 9f
8:  pushl 12(%ebp)                  // a table not as prepared: finish, answer -1
    call *SLOT(625)(%ebx)
    addl $4, %esp
    movl $-1, %eax
9:  leal -12(%ebp), %esp
    popl %edi
    popl %esi
    popl %ebx
    popl %ebp
    ret
    .size QXT_AdderByRef, . - QXT_AdderByRef
