// Clump code of the queue and notifier benchmarks (see mech_bench.cpp): one
// clump whose work is a step procedure kept at the start of the data block;
// step(data space, element) answers the next code address.

    .section .note.GNU-stack,"",@progbits
    .text

    .globl QXB_MechStep
QXB_MechStep:
    pushl %eax
    pushl %ebp
    call *328(%ebp)
    addl $8, %esp
    ret
