/* Code of wholeaxis.vi: moves one axis of a motion board through the motion
   library (kqmcdrv.dll) and reads where it arrived. The library's functions
   are reached as a call-library node reaches them: through the external-call
   routine (callback slot 702), which calls this code's procedure with the
   data space; the procedure calls each function, whose address the linker
   patched into the data space (an "XFun" link per function), with the
   stdcall convention:

     kqmcOpenMotionID(board, 0, &id)   kqmcSetAxis(id, axis)
     kqmcLoadAxisTargetPosition(id, target)   kqmcStart(id, 0)
     kqmcReadAxisCurrentMoveData(id, 0, &position)   kqmcCloseMotionID(id)

   The first failure ends the sequence (an opened ID is closed all the same);
   'status' is 0 or the first error, the external-call routine's own error
   when the call did not complete.

   Connector pane: U32 board, U32 axis, DBL target (controls), DBL position,
   I32 status (indicators). Data, after the header, in this order: */
#include "qxdata/dataspace_offsets.inc"
#include "qxexec/exec_offsets.inc"

#define TARGET (QX_DS_HEADER_SIZE + 0)     /* DBL */
#define POSITION (QX_DS_HEADER_SIZE + 8)   /* DBL */
#define BOARD (QX_DS_HEADER_SIZE + 16)
#define AXIS (QX_DS_HEADER_SIZE + 20)
#define STATUS (QX_DS_HEADER_SIZE + 24)
#define FN_OPEN (QX_DS_HEADER_SIZE + 28)   /* the six linked functions */
#define FN_SET_AXIS (QX_DS_HEADER_SIZE + 32)
#define FN_LOAD_TARGET (QX_DS_HEADER_SIZE + 36)
#define FN_START (QX_DS_HEADER_SIZE + 40)
#define FN_READ_MOVE (QX_DS_HEADER_SIZE + 44)
#define FN_CLOSE (QX_DS_HEADER_SIZE + 48)
#define MOTION_ID (QX_DS_HEADER_SIZE + 52)
#define CALL_RESULT (QX_DS_HEADER_SIZE + 56) /* the external-call routine's answer */
#define FP_TABLE (QX_DS_HEADER_SIZE + 60)
#define FP_COUNT 5
/* The panel, then the execution tables (vicode.inc). */
#include "wholepanel.inc"

#define QX_SLOT_CALL_EXTERNAL_FUNCTION 702

    .text
    QX_CODE_HEADER init_code_ptrs, patch_list, code_end

init_code_ptrs:
    QX_VI_INIT_CODE_PTRS_BEGIN entry, start, code_end, site_install, reloc_entry, reloc_base
    FP_OBJECT 0, BOARD, 4, COPY_I32, 1
    FP_OBJECT 1, AXIS, 4, COPY_I32, 1
    FP_OBJECT 2, TARGET, 8, COPY_DBL, 1
    FP_OBJECT 3, POSITION, 8, COPY_DBL, 0
    FP_OBJECT 4, STATUS, 4, COPY_I32, 0
    FP_LAYOUT
    QX_VI_INIT_CODE_PTRS_END

/* The node: CallExternalFunction(proc, ds, element offset), then
   MarkDataSpaceChanged(ds); data space in %ebp, the element in %eax (kept).
   The external-call routine finds the element by its offset in this data
   space; a caller from outside (the TCP VI Server) runs the VI at top level
   on an element of its own, which lies elsewhere: that run calls the
   procedure directly. */
move_axis:
    push %esi
    push %ebx
    mov %eax, %esi
    mov %eax, %ebx
    sub %ebp, %ebx                  /* the element's offset in the data space */
    movl $0, STATUS(%ebp)
    cmp $(QX_TABLES + QX_TABLES_SIZE), %ebx
    jb 2f                           /* below the data's end, or "negative" */
    push %ebp
    call move_proc
    add $4, %esp
    jmp 3f
2:  push %ebx
    push %ebp
    .byte 0x68                      /* push imm32: the procedure's address */
    .long move_proc - qx_code_block
reloc_proc:
    QX_CALL site_call
    add $12, %esp
3:  mov %eax, CALL_RESULT(%ebp)
    test %eax, %eax
    jz 1f
    cmpl $0, STATUS(%ebp)
    jne 1f
    mov %eax, STATUS(%ebp)
1:  push %ebp
    QX_CALL site_mark
    add $4, %esp
    mov %esi, %eax
    pop %ebx
    pop %esi
    ret

/* int32 move_proc(ds), cdecl. %ebx: the data space; %esi: the stack as it
   was before each call (put back after it, whatever the callee removed). */
move_proc:
    push %ebx
    push %esi
    mov 12(%esp), %ebx
    mov %esp, %esi
    movl $0, MOTION_ID(%ebx)
    movl $0, POSITION(%ebx)
    movl $0, (POSITION + 4)(%ebx)
    /* kqmcOpenMotionID(board, 0, &id) */
    lea MOTION_ID(%ebx), %eax
    push %eax
    pushl $0
    pushl BOARD(%ebx)
    call *FN_OPEN(%ebx)
    mov %esi, %esp
    mov %eax, STATUS(%ebx)
    test %eax, %eax
    jnz 9f
    /* kqmcSetAxis(id, axis) */
    pushl AXIS(%ebx)
    pushl MOTION_ID(%ebx)
    call *FN_SET_AXIS(%ebx)
    mov %esi, %esp
    mov %eax, STATUS(%ebx)
    test %eax, %eax
    jnz 8f
    /* kqmcLoadAxisTargetPosition(id, target) */
    pushl (TARGET + 4)(%ebx)
    pushl TARGET(%ebx)
    pushl MOTION_ID(%ebx)
    call *FN_LOAD_TARGET(%ebx)
    mov %esi, %esp
    mov %eax, STATUS(%ebx)
    test %eax, %eax
    jnz 8f
    /* kqmcStart(id, 0) */
    pushl $0
    pushl MOTION_ID(%ebx)
    call *FN_START(%ebx)
    mov %esi, %esp
    mov %eax, STATUS(%ebx)
    test %eax, %eax
    jnz 8f
    /* kqmcReadAxisCurrentMoveData(id, 0, &position) */
    lea POSITION(%ebx), %eax
    push %eax
    pushl $0
    pushl MOTION_ID(%ebx)
    call *FN_READ_MOVE(%ebx)
    mov %esi, %esp
    mov %eax, STATUS(%ebx)
8:  /* kqmcCloseMotionID(id); its error counts when all before succeeded */
    pushl MOTION_ID(%ebx)
    call *FN_CLOSE(%ebx)
    mov %esi, %esp
    cmpl $0, STATUS(%ebx)
    jne 9f
    mov %eax, STATUS(%ebx)
9:  xor %eax, %eax
    pop %esi
    pop %ebx
    ret

/* Entry routine (top-level run): data space in %ebp, element in %eax. */
entry:
    call move_axis
    QX_END_TOP_LEVEL

/* Start code (called as a subVI): its own entry element in %eax. */
start:
    call move_axis
    QX_EXIT_TO_CALLER site_exit

    QX_CODE_END code_end
patch_list:
    QX_CALL_SITE site_install, QX_SLOT_INSTALL_DEFAULT_CODE_PROCS
    QX_CALL_SITE site_call, QX_SLOT_CALL_EXTERNAL_FUNCTION
    QX_CALL_SITE site_mark, QX_SLOT_MARK_DATA_SPACE_CHANGED
    QX_CALL_SITE site_exit, QX_SLOT_VI_EXIT
    QX_RELOC_BEGIN 3
    QX_RELOC (reloc_entry-4)
    QX_RELOC (reloc_base-4)
    QX_RELOC (reloc_proc-4)
    QX_RELOC_END
    QX_PATCH_END
