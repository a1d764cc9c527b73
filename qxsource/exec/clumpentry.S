// Entries into compiled VI code and the run-procedure trampoline.
//
// QXCodeCall(code, ebpValue, eaxValue, a0, a1, a2, a3) enters compiled code
// the way the clump loop does: EBX, ESI, EDI and EBP are saved, the stack is
// aligned to 16 bytes, the four arguments are pushed (a0 lowest), EBP holds
// the data space and EAX the element; the code's EAX is returned. The saved
// stack pointer is kept in the frame itself, so code that does not restore
// EBP or ESI still returns to a sound frame.
//
// RunProcTrampoline is a code address entered like clump code: it calls
// slot 0 of the code-proc table of the data space in EBP with (data space,
// element in EAX) and returns that procedure's result.

    .section .note.GNU-stack,"",@progbits
    .text

    .globl QXCodeCall
    .type QXCodeCall, @function
QXCodeCall:
    pushl %ebp
    movl %esp, %ebp
    pushl %ebx
    pushl %esi
    pushl %edi
    movl %esp, %edi            /* stack pointer to come back to */
    andl $-16, %esp
    subl $16, %esp
    movl %edi, (%esp)          /* kept above the arguments */
    subl $16, %esp
    movl 20(%ebp), %ebx
    movl %ebx, 0(%esp)
    movl 24(%ebp), %ebx
    movl %ebx, 4(%esp)
    movl 28(%ebp), %ebx
    movl %ebx, 8(%esp)
    movl 32(%ebp), %ebx
    movl %ebx, 12(%esp)
    movl 8(%ebp), %ecx         /* code */
    movl 16(%ebp), %eax        /* element */
    movl 12(%ebp), %ebp        /* data space */
    call *%ecx
    addl $16, %esp
    movl (%esp), %esp
    popl %edi
    popl %esi
    popl %ebx
    popl %ebp
    ret
    .size QXCodeCall, .-QXCodeCall

/* QXClumpRun(context in EAX, dequeue flag in EDX, element in ECX, the
   loop's chain block on the stack) runs the element's clump as
   QXCodeCall(element's code address, element's data space, element,
   context, dequeue flag, 0, element) would, with the arguments passed in
   registers and pushed once: the clump loop's call. Its one caller, the
   clump loop, is the engine's own compiled C++, whose calls keep the stack
   aligned to 16 bytes (as every routine that compiled or external code
   calls re-establishes on entry): the return address and the four saved
   registers leave it 12 bytes short of the boundary, so 12 bytes of
   padding align the arguments without the realignment and the saved stack
   pointer of QXCodeCall, which anyone may call. The padding keeps the
   context: a clump may write its own argument words.

   The chain: when the clump returns a code address and a subVI's entrance
   or exit handed an element back (the thread's hand-back mark
   tQXHandedBack, a thread-local word read by name: this file is linked
   into programs only; the mark is the context's current element), the loops' event count still reads what
   the loop kept when it last found its words quiet (the block's quietAt:
   no writer has raised it since, so the pass between the two clumps has
   nothing to do for them), and the element itself asks for no pass (the
   element's looks of RunsAtOnce in clumploop.cpp), that element runs at
   once in this frame: its mark is taken, the address becomes its code
   address and its clump is called with (context, 0, 0, element). Anything
   else returns the result to the loop, the mark left for its own look (a
   moved count is looked at there, word by word). Registers are reloaded
   after every clump, which may change any of them but the stack
   pointer. */
#define CR_PAD_CTX 16          /* the context, in the padding */
#define CR_CHAIN 48            /* the chain block: the stack argument */
#define QE_DS 8
#define QE_CODE 12
#define QE_STATE 37
#define QE_ABORT 38
#define QE_BUSY_WAIT 6
#define CTX_CURRENT 16
#define DS_NODE_DEBUG 228
#define DS_DEBUG_STATE 316
#define CH_EVENTS 28
#define CH_QUIET_AT 32
    .globl QXClumpRun
    .type QXClumpRun, @function
QXClumpRun:
    pushl %ebp                 /* EBP becomes the data space: no frame of its own */
    pushl %ebx
    pushl %esi
    pushl %edi
    subl $12, %esp             /* padding: the arguments start on the boundary */
    movl %eax, (%esp)          /* the context, kept (CR_PAD_CTX once the arguments are pushed) */
    pushl %ecx                 /* a3: element */
    pushl $0                   /* a2 */
    pushl %edx                 /* a1: dequeue flag */
    pushl %eax                 /* a0: context */
    movl %ecx, %eax            /* element */
    movl QE_DS(%ecx), %ebp     /* its data space */
    call *QE_CODE(%ecx)        /* its code address */
.Lchain:
    testl %eax, %eax           /* the clump gave up its element */
    jz .Ldone
    movl %gs:tQXHandedBack@ntpoff, %esi /* the element handed back, or none */
    testl %esi, %esi
    jz .Ldone
    movl CR_PAD_CTX(%esp), %edi
    cmpl CTX_CURRENT(%edi), %esi
    jne .Ldone
    /* the loop's words: quiet while the event count has not moved */
    movl CR_CHAIN(%esp), %ebx
    movl CH_EVENTS(%ebx), %edx
    movl (%edx), %edx
    cmpl CH_QUIET_AT(%ebx), %edx
    jne .Ldone
    /* the element: not being reset, not waiting for a busy subroutine, in
       a data space without node debugging or a debugging state */
    cmpb $0, QE_ABORT(%esi)
    jne .Ldone
    cmpb $QE_BUSY_WAIT, QE_STATE(%esi)
    je .Ldone
    movl QE_DS(%esi), %edx
    cmpb $0, DS_NODE_DEBUG(%edx)
    jne .Ldone
    cmpl $0, DS_DEBUG_STATE(%edx)
    jne .Ldone
    movl $0, %gs:tQXHandedBack@ntpoff /* the mark taken */
    movl %edx, %ebp            /* the element's data space */
    movl %eax, QE_CODE(%esi)
    movl %edi, 0(%esp)         /* a0: context */
    movl $0, 4(%esp)           /* a1: not dequeued */
    movl $0, 8(%esp)           /* a2 */
    movl %esi, 12(%esp)        /* a3: element */
    movl %eax, %ecx
    movl %esi, %eax
    call *%ecx
    jmp .Lchain
.Ldone:
    addl $28, %esp             /* the arguments and the padding */
    popl %edi
    popl %esi
    popl %ebx
    popl %ebp
    ret
    .size QXClumpRun, .-QXClumpRun

    .globl RunProcTrampoline
    .type RunProcTrampoline, @function
RunProcTrampoline:
    pushl %ebp
    movl (%ebp), %ecx          /* the data space's code-proc table */
    movl (%ecx), %ecx          /* slot 0: the run procedure */
    pushl %eax                 /* element */
    pushl %ebp                 /* data space */
    call *%ecx
    addl $8, %esp
    popl %ebp
    ret
    .size RunProcTrampoline, .-RunProcTrampoline
