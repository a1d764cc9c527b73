// Register-stack entries of the floating-point helpers.
//
// Compiled code passes floating-point arguments on the x87 register stack and
// may keep live values below them. Each entry therefore:
//   1. pops its arguments into a frame array (in[0] was on top),
//   2. saves the whole unit with fnsave, which also resets it to an empty
//      stack under control word 0x37F, so the C++ half has all eight
//      registers and the thread's rounding and precision,
//   3. calls the C++ half  impl(in, out, arg1, arg2)  with the entry's first
//      two memory arguments forwarded,
//   4. restores the caller's unit with frstor (values below the arguments,
//      control word, exception flags) and
//   5. pushes the results, out[0] last so that it ends on top.
// EAX keeps the C++ half's int result. The C++ halves are in fpmath.cpp.

    .section .note.GNU-stack,"",@progbits
    .text

// Frame below the 16-byte aligned stack pointer:
#define F_ARG0 0      /* in pointer */
#define F_ARG1 4      /* out pointer */
#define F_ARG2 8      /* forwarded first memory argument */
#define F_ARG3 12     /* forwarded second memory argument */
#define F_IN 16       /* 4 spilled arguments, 12 bytes each */
#define F_OUT 64      /* 4 results, 12 bytes each */
#define F_SAVE 112    /* 108-byte fnsave image */
#define F_SIZE 224

// Pops ecx arguments into F_IN (ecx may be 0).
.macro POP_ARGS_ECX
    xorl %edx, %edx
1:  cmpl %ecx, %edx
    jae 2f
    imull $12, %edx, %eax
    fstpt F_IN(%esp,%eax)
    incl %edx
    jmp 1b
2:
.endm

// Pushes ecx results from F_OUT, the last first (ecx may be 0); keeps eax.
.macro PUSH_RESULTS_ECX
    movl %eax, %edx
3:  testl %ecx, %ecx
    jz 4f
    decl %ecx
    imull $12, %ecx, %eax
    fldt F_OUT(%esp,%eax)
    jmp 3b
4:  movl %edx, %eax
.endm

.macro ENTER
    pushl %ebp
    movl %esp, %ebp
    pushl %ebx
    subl $F_SIZE, %esp
    andl $-16, %esp
.endm

.macro CALL_IMPL impl
    fnsave F_SAVE(%esp)
    leal F_IN(%esp), %eax
    movl %eax, F_ARG0(%esp)
    leal F_OUT(%esp), %eax
    movl %eax, F_ARG1(%esp)
    movl 8(%ebp), %eax
    movl %eax, F_ARG2(%esp)
    movl 12(%ebp), %eax
    movl %eax, F_ARG3(%esp)
    call \impl
    frstor F_SAVE(%esp)
.endm

.macro LEAVE
    movl -4(%ebp), %ebx
    movl %ebp, %esp
    popl %ebp
    ret
.endm

// An entry with a fixed number of arguments and results.
.macro FP_ENTRY name, impl, nin, nout
    .globl \name
    .hidden \name
    .type \name, @function
\name:
    ENTER
    movl $\nin, %ecx
    POP_ARGS_ECX
    CALL_IMPL \impl
    movl $\nout, %ecx
    PUSH_RESULTS_ECX
    LEAVE
    .size \name, . - \name
.endm

    FP_ENTRY FpSinh, FpImplSinh, 1, 1
    FP_ENTRY FpCosh, FpImplCosh, 1, 1
    FP_ENTRY FpTanh, FpImplTanh, 1, 1
    FP_ENTRY FpASinh, FpImplASinh, 1, 1
    FP_ENTRY FpACosh, FpImplACosh, 1, 1
    FP_ENTRY FpATanh, FpImplATanh, 1, 1
    FP_ENTRY FpLn1p, FpImplLn1p, 1, 1
    FP_ENTRY FpPower, FpImplPower, 2, 1
    FP_ENTRY FpExp2, FpImplExp2, 1, 1
    FP_ENTRY FpCASin, FpImplCASin, 2, 2
    FP_ENTRY FpCACos, FpImplCACos, 2, 2
    FP_ENTRY FpCASinh, FpImplCASinh, 2, 2
    FP_ENTRY FpCACosh, FpImplCACosh, 2, 2
    FP_ENTRY FpCATan, FpImplCATan, 2, 2
    FP_ENTRY FpCATanh, FpImplCATanh, 2, 2
    FP_ENTRY FpPolarToRect, FpImplPolarToRect, 2, 2
    FP_ENTRY FpRectToPolar, FpImplRectToPolar, 2, 2
    FP_ENTRY FpCRecip, FpImplCRecip, 2, 2
    FP_ENTRY FpCSinc, FpImplCSinc, 2, 2
    FP_ENTRY FpCCot, FpImplCCot, 2, 2
    FP_ENTRY FpCTan, FpImplCTan, 2, 2
    FP_ENTRY FpCTanh, FpImplCTanh, 2, 2
    FP_ENTRY FpCCos, FpImplCCos, 2, 2
    FP_ENTRY FpCCosh, FpImplCCosh, 2, 2
    FP_ENTRY FpCDiv, FpImplCDiv, 4, 2
    FP_ENTRY FpSplit, FpImplSplit, 2, 4
    FP_ENTRY FpCSin, FpImplCSin, 2, 2
    FP_ENTRY FpCCosSin, FpImplCCosSin, 2, 4
    FP_ENTRY FpCSinh, FpImplCSinh, 2, 2

    // ExtToDecRecord(n, rec): the value on top of the stack.
    FP_ENTRY ExtToDecRecord, FpImplExtToDecRecord, 1, 0
    // DecRecordToExt(rec): pushes the value.
    FP_ENTRY DecRecordToExt, FpImplDecRecordToExt, 0, 1

// LoadNum(type, p): pushes one value, or two for a complex type (the C++
// half returns the count).
    .globl LoadNum
    .hidden LoadNum
    .type LoadNum, @function
LoadNum:
    ENTER
    CALL_IMPL FpImplLoadNum
    movl %eax, %ecx
    PUSH_RESULTS_ECX
    LEAVE
    .size LoadNum, . - LoadNum

// ConvertNumCore(type, p): pops one value, or two for a complex type; a code is
// complex when it is within 1..30 and its low four bits are 12..14.
    .globl ConvertNumCore
    .hidden ConvertNumCore
    .type ConvertNumCore, @function
ConvertNumCore:
    ENTER
    movl $1, %ecx
    movl 8(%ebp), %eax
    cmpl $1, %eax
    jl 5f
    cmpl $30, %eax
    jg 5f
    andl $15, %eax
    cmpl $12, %eax
    jl 5f
    cmpl $14, %eax
    jg 5f
    movl $2, %ecx
5:  POP_ARGS_ECX
    CALL_IMPL FpImplStoreNum
    LEAVE
    .size ConvertNumCore, . - ConvertNumCore

// FpCallStep(record): calls the routine at the record's first word with the record.
    .globl FpCallStep
    .hidden FpCallStep
    .type FpCallStep, @function
FpCallStep:
    pushl %ebp
    movl %esp, %ebp
    subl $8, %esp
    andl $-16, %esp
    subl $12, %esp
    movl 8(%ebp), %eax
    pushl %eax
    call *(%eax)
    movl %ebp, %esp
    popl %ebp
    ret
    .size FpCallStep, . - FpCallStep

// The routines by slot, for the code-callback table.
    .section .data.rel.ro,"aw"
    .globl gFpRoutines
    .hidden gFpRoutines
    .type gFpRoutines, @object
    .p2align 2
gFpRoutines:
    .long FpSinh, FpCosh, FpTanh, FpASinh, FpACosh, FpATanh, FpLn1p, FpPower, FpExp2, CheckFPStat
    .long FpCASin, FpCACos, FpCASinh, FpCACosh, FpCATan, FpCATanh
    .long FpPolarToRect, FpRectToPolar, FpCRecip, FpCSinc, FpCCot, FpCTan, FpCTanh, FpCCos, FpCCosh
    .long FpCDiv, FpSplit, FpCSin, FpCCosSin, FpCSinh
    .size gFpRoutines, . - gFpRoutines
