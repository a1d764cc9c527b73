/* Code of a VI that opens a motion ID and closes it again through the motion
   library, each call made as a library-call node makes it: through the
   external-call routine (callback slot 702), which calls a procedure of this
   code with the data space; the procedure calls the library's function,
   whose address the linker patched into the data space (an "XFun" link per
   function), with the stdcall convention, and stores what it answered.

   Data, after the header, in this order (the test builds the VI):
     U32 kqmcOpenMotionID   (linked)        U32 kqmcCloseMotionID (linked)
     U32 board id                           U32 the motion ID opened
     I32 open's answer                      I32 close's answer
     I32 the external-call routine's answer for the open, then the close
     I32 the stack drift seen across both library calls (0: each callee
         removed exactly its arguments)
   then the execution tables. */
#include "qxdata/dataspace_offsets.inc"
#include "qxexec/exec_offsets.inc"

#define OPEN_FN (QX_DS_HEADER_SIZE + 0)
#define CLOSE_FN (QX_DS_HEADER_SIZE + 4)
#define BOARD (QX_DS_HEADER_SIZE + 8)
#define MOTION_ID (QX_DS_HEADER_SIZE + 12)
#define OPEN_RESULT (QX_DS_HEADER_SIZE + 16)
#define CLOSE_RESULT (QX_DS_HEADER_SIZE + 20)
#define CALL_OPEN (QX_DS_HEADER_SIZE + 24)
#define CALL_CLOSE (QX_DS_HEADER_SIZE + 28)
#define DRIFT (QX_DS_HEADER_SIZE + 32)
/* Where the execution tables start (vicode.inc). */
#define QX_TABLES (QX_DS_HEADER_SIZE + 36)
#include "vicode.inc"

#define QX_SLOT_CALL_EXTERNAL_FUNCTION 702

    .text
    QX_CODE_HEADER init_code_ptrs, patch_list, code_end

init_code_ptrs:
    QX_VI_INIT_CODE_PTRS entry, start, code_end, site_install, reloc_entry, reloc_base

/* Both calls, each through CallExternalFunction(proc, ds, element offset);
   data space in %ebp, the element in %eax (kept). */
open_and_close:
    push %esi
    push %ebx
    mov %eax, %esi
    mov %eax, %ebx
    sub %ebp, %ebx                  /* the element's offset in the data space */
    push %ebx
    push %ebp
    .byte 0x68                      /* push imm32: the procedure's address */
    .long open_proc - qx_code_block
reloc_open:
    QX_CALL site_call_open
    add $12, %esp
    mov %eax, CALL_OPEN(%ebp)
    push %ebx
    push %ebp
    .byte 0x68                      /* push imm32: the procedure's address */
    .long close_proc - qx_code_block
reloc_close:
    QX_CALL site_call_close
    add $12, %esp
    mov %eax, CALL_CLOSE(%ebp)
    mov %esi, %eax
    pop %ebx
    pop %esi
    ret

/* int32 open_proc(ds), cdecl: kqmcOpenMotionID(board, 0, &motion ID). */
open_proc:
    push %ebx
    push %esi
    mov 12(%esp), %ebx
    mov %esp, %esi
    lea MOTION_ID(%ebx), %eax
    push %eax
    pushl $0
    pushl BOARD(%ebx)
    call *OPEN_FN(%ebx)
    mov %eax, OPEN_RESULT(%ebx)
    sub %esp, %esi
    add %esi, DRIFT(%ebx)
    xor %eax, %eax
    pop %esi
    pop %ebx
    ret

/* int32 close_proc(ds), cdecl: kqmcCloseMotionID(motion ID). */
close_proc:
    push %ebx
    push %esi
    mov 12(%esp), %ebx
    mov %esp, %esi
    pushl MOTION_ID(%ebx)
    call *CLOSE_FN(%ebx)
    mov %eax, CLOSE_RESULT(%ebx)
    sub %esp, %esi
    add %esi, DRIFT(%ebx)
    xor %eax, %eax
    pop %esi
    pop %ebx
    ret

/* Entry routine (top-level run): data space in %ebp, element in %eax. */
entry:
    call open_and_close
    QX_END_TOP_LEVEL

/* Start code (called as a subVI): its own entry element in %eax. */
start:
    call open_and_close
    QX_EXIT_TO_CALLER site_exit

    QX_CODE_END code_end
patch_list:
    QX_CALL_SITE site_install, QX_SLOT_INSTALL_DEFAULT_CODE_PROCS
    QX_CALL_SITE site_call_open, QX_SLOT_CALL_EXTERNAL_FUNCTION
    QX_CALL_SITE site_call_close, QX_SLOT_CALL_EXTERNAL_FUNCTION
    QX_CALL_SITE site_exit, QX_SLOT_VI_EXIT
    QX_RELOC_BEGIN 4
    QX_RELOC (reloc_entry-4)
    QX_RELOC (reloc_base-4)
    QX_RELOC (reloc_open-4)
    QX_RELOC (reloc_close-4)
    QX_RELOC_END
    QX_PATCH_END
