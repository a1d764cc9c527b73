// Clump code of the queue and notifier tests: one clump whose work is the
// test's step procedure, kept in the data block (hook word, +48); it is
// entered as compiled code is (data space in EBP, element in EAX) and
// answers the step's next code address. And a routine that reads the waiter
// record's offsets from the generated include, for the layout test.

#include "qxexec/exec_offsets.inc"

    .section .note.GNU-stack,"",@progbits
    .text

    .globl QXT_MechStep
QXT_MechStep:
    pushl %eax
    pushl %ebp
    call *(328 + 48)(%ebp)
    addl $8, %esp
    ret

// QXT_RDOffsets(int32* out): the 13 field offsets and the size.
    .globl QXT_RDOffsets
QXT_RDOffsets:
    movl 4(%esp), %ecx
    movl $QX_RD_DONE, 0(%ecx)
    movl $QX_RD_OCCURRENCE, 4(%ecx)
    movl $QX_RD_HANDLER, 8(%ecx)
    movl $QX_RD_QE, 12(%ecx)
    movl $QX_RD_NO_DATA, 16(%ecx)
    movl $QX_RD_GONE, 20(%ecx)
    movl $QX_RD_REFNUM_LIST, 24(%ecx)
    movl $QX_RD_REFNUM, 28(%ecx)
    movl $QX_RD_BUFFER, 32(%ecx)
    movl $QX_RD_COPY, 36(%ecx)
    movl $QX_RD_PENDING, 40(%ecx)
    movl $QX_RD_MUTEX, 44(%ecx)
    movl $QX_RD_SEQUENCE, 48(%ecx)
    movl $QX_RD_SIZE, 52(%ecx)
    ret
