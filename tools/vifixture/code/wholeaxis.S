/* Code of wholeaxis.vi: moves one axis of a motion board through the motion
   library (kqmcdrv.dll) and reads where it arrived. The move is made by a
   target-position move part that the library's factory makes: the factory
   comes from the export kqmcCreateInstance, its methods and the part's are
   reached through their interface tables (stdcall, the interface pointer
   first). The export is reached as a call-library node reaches it: through
   the external-call routine (callback slot 702), which calls this code's
   procedure with the data space; the procedure calls the function whose
   address the linker patched into the data space (an "XFun" link):

     kqmcCreateInstance(&factory)
     factory->SetBoard(board)                               slot 5
     factory->CreateInstance(0, target-position move id, &part) slot 3
     part->SelectAxis(axis)                                 slot 7
     part->LoadAxisTargetPosition(target)                   slot 25
     part->Start(0)                                         slot 9
     part->ReadAxisCurrentMoveData(0, &position)            slot 13
     part->Release(), factory->Release()                    slot 2

   The first failure ends the sequence (what was got is released all the
   same); 'status' is 0 or the first error, the external-call routine's own
   error when the call did not complete (1097, also when the library was not
   found and the function's word holds no address).

   Connector pane: U32 board, U32 axis, DBL target (controls), DBL position,
   I32 status (indicators). Data, after the header, in this order: */
#include "qxdata/dataspace_offsets.inc"
#include "qxexec/exec_offsets.inc"

#define TARGET (QX_DS_HEADER_SIZE + 0)     /* DBL */
#define POSITION (QX_DS_HEADER_SIZE + 8)   /* DBL */
#define BOARD (QX_DS_HEADER_SIZE + 16)
#define AXIS (QX_DS_HEADER_SIZE + 20)
#define STATUS (QX_DS_HEADER_SIZE + 24)
#define FN_CREATE (QX_DS_HEADER_SIZE + 28) /* the linked kqmcCreateInstance */
#define FACTORY (QX_DS_HEADER_SIZE + 32)
#define PART (QX_DS_HEADER_SIZE + 36)
#define CALL_RESULT (QX_DS_HEADER_SIZE + 40) /* the external-call routine's answer */
#define FP_TABLE (QX_DS_HEADER_SIZE + 44)
#define FP_COUNT 5
/* The panel, then the execution tables (vicode.inc). */
#include "wholepanel.inc"

#define QX_SLOT_CALL_EXTERNAL_FUNCTION 702
/* The external-call routine's answer for a call that did not complete. */
#define QX_EXT_CALL_FAULTED 1097

/* Interface-table slots (byte offsets in the table). */
#define M_RELEASE (4 * 2)
#define F_CREATE_INSTANCE (4 * 3)
#define F_SET_BOARD (4 * 5)
#define P_SELECT_AXIS (4 * 7)
#define P_START (4 * 9)
#define P_READ_MOVE_DATA (4 * 13)
#define P_LOAD_TARGET (4 * 25)

/* Calls slot of the interface pointer in %eax (pushed last, after the
   arguments the caller pushed); the stack is put back from %esi. */
.macro METHOD slot
    push %eax
    mov (%eax), %eax
    call *\slot(%eax)
    mov %esi, %esp
.endm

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
    movl $0, FACTORY(%ebx)
    movl $0, PART(%ebx)
    movl $0, POSITION(%ebx)
    movl $0, (POSITION + 4)(%ebx)
    /* kqmcCreateInstance(&factory); a link that found no library left 0
       or 1 in the word: nothing to call, answered as a call that did not
       complete. */
    movl $QX_EXT_CALL_FAULTED, STATUS(%ebx)
    cmpl $1, FN_CREATE(%ebx)
    jbe 8f
    lea FACTORY(%ebx), %eax
    push %eax
    call *FN_CREATE(%ebx)
    mov %esi, %esp
    mov %eax, STATUS(%ebx)
    test %eax, %eax
    jnz 8f
    /* factory->SetBoard(board) */
    pushl BOARD(%ebx)
    mov FACTORY(%ebx), %eax
    METHOD F_SET_BOARD
    mov %eax, STATUS(%ebx)
    test %eax, %eax
    jnz 8f
    /* factory->CreateInstance(0, the target-position move's id, &part) */
    lea PART(%ebx), %eax
    push %eax
    mov QX_DS_CODE_BASE(%ebx), %eax
    add $(target_move_id - qx_code_block), %eax
    push %eax
    pushl $0
    mov FACTORY(%ebx), %eax
    METHOD F_CREATE_INSTANCE
    mov %eax, STATUS(%ebx)
    test %eax, %eax
    jnz 8f
    /* part->SelectAxis(axis) */
    pushl AXIS(%ebx)
    mov PART(%ebx), %eax
    METHOD P_SELECT_AXIS
    mov %eax, STATUS(%ebx)
    test %eax, %eax
    jnz 8f
    /* part->LoadAxisTargetPosition(target) */
    pushl (TARGET + 4)(%ebx)
    pushl TARGET(%ebx)
    mov PART(%ebx), %eax
    METHOD P_LOAD_TARGET
    mov %eax, STATUS(%ebx)
    test %eax, %eax
    jnz 8f
    /* part->Start(0) */
    pushl $0
    mov PART(%ebx), %eax
    METHOD P_START
    mov %eax, STATUS(%ebx)
    test %eax, %eax
    jnz 8f
    /* part->ReadAxisCurrentMoveData(0, &position) */
    lea POSITION(%ebx), %eax
    push %eax
    pushl $0
    mov PART(%ebx), %eax
    METHOD P_READ_MOVE_DATA
    mov %eax, STATUS(%ebx)
8:  /* Release what was got: the part, then the factory. */
    mov PART(%ebx), %eax
    test %eax, %eax
    jz 7f
    METHOD M_RELEASE
    movl $0, PART(%ebx)
7:  mov FACTORY(%ebx), %eax
    test %eax, %eax
    jz 9f
    METHOD M_RELEASE
    movl $0, FACTORY(%ebx)
9:  xor %eax, %eax
    pop %esi
    pop %ebx
    ret

/* The target-position move's interface id (word-aligned, as the library
   reads it). */
    .p2align 2
target_move_id:
    .long 0xF2E5D900
    .short 0x19DC, 0x4BDC
    .byte 0x99, 0xB7, 0xCD, 0xE0, 0xA1, 0xD7, 0xB1, 0x16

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
