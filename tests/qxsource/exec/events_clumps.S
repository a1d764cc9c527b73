// Clump code of the event-structure tests: one clump whose work is the
// test's step procedure, kept in the data block's hook word (+48). It is
// entered as compiled code is (data space in EBP, element in EAX) and
// answers the step's next code address: 0 gives the thread up until the
// clump is relaunched, which re-enters it here.

    .section .note.GNU-stack,"",@progbits
    .text

    .globl QXT_EventStep
QXT_EventStep:
    pushl %eax
    pushl %ebp
    call *(328 + 48)(%ebp)
    addl $8, %esp
    ret
