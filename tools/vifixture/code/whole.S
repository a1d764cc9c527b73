/* Code of the whole system's top VI: it calls the sequence (one subVI,
   whose data-space handle the linker stores in the first data word) after
   leaving its own data space's address in the sequence's first data word;
   the sequence runs every part and copies each part's status and value into
   this VI's indicators. The indicators are front-panel objects on the
   connector pane (all outputs), so a caller from outside (the TCP VI
   Server) reads them after the run. The call is made as caller.S makes it:
   at top level by the element the entry routine was entered with, whose
   continuation (the end of the run) the sequence's exit reaches; as a
   subVI by its own entry element.

   Data, after the header, in this order (the fixture fixes it):
     U32 the sequence's data-space handle
     I32 status          DBL point value      DBL axis position
     I32 datalog status  I32 datalog read     I32 tcp status
     I32 tcp reply       I32 tltp status      I32 tltp read
     I32 point status    I32 axis status
   then the panel block (object table and connector list) and the
   execution tables. */
#include "qxdata/dataspace_offsets.inc"
#include "qxexec/exec_offsets.inc"

#define SUB_DS (QX_DS_HEADER_SIZE + 0)
#define OUT (QX_DS_HEADER_SIZE + 4)
#define OUTPUTS 11
#define FP_TABLE (QX_DS_HEADER_SIZE + 56)
#define FP_SIZE 60
#define CONN_LIST (FP_TABLE + OUTPUTS * FP_SIZE)
#define PANEL_SIZE (OUTPUTS * FP_SIZE + OUTPUTS * 4)
/* Where the execution tables start (vicode.inc). */
#define QX_TABLES (FP_TABLE + PANEL_SIZE)
#include "vicode.inc"

#define CALL_RECORD (QX_TABLES + QX_T_CALL)

/* Layout words (byte offsets): the front-panel object table's count and
   place, the block of object-number lists and the second connector list's
   count. */
#define LAY_FP_COUNT 24
#define LAY_FP_TD 32
#define LAY_LIST_TD 80
#define LAY_CONN_COUNT 112

/* Front-panel object entry fields (byte offsets). */
#define FPE_DATA 4
#define FPE_SIZE 8
#define FPE_CONN 12
#define FPE_FLAGS 16
#define FPE_COPY 20
#define FPE_CONTROL 21
#define FP_OUTPUT 2
/* Copy routines: 4 and 8 bytes. */
#define COPY_4 3
#define COPY_8 4

    .text
    QX_CODE_HEADER init_code_ptrs, patch_list, code_end

/* One indicator: index (= connector), data offset after the header, size. */
.macro FP_INDICATOR index, data, size, copy
    lea (FP_TABLE + \index * FP_SIZE)(%eax), %ecx
    movl $(QX_DS_HEADER_SIZE + \data), FPE_DATA(%ecx)
    movl $\size, FPE_SIZE(%ecx)
    movl $\index, FPE_CONN(%ecx)
    movl $FP_OUTPUT, FPE_FLAGS(%ecx)
    movb $\copy, FPE_COPY(%ecx)
    movb $0, FPE_CONTROL(%ecx)
    movl $\index, (CONN_LIST + 4 * \index)(%eax)
.endm

/* InitCodePtrs(ds): as QX_VI_INIT_CODE_PTRS, and the panel tables. */
init_code_ptrs:
    QX_VI_INIT_CODE_PTRS_BEGIN entry, start, code_end, site_install, reloc_entry, reloc_base
    FP_INDICATOR 0, 4, 4, COPY_4
    FP_INDICATOR 1, 8, 8, COPY_8
    FP_INDICATOR 2, 16, 8, COPY_8
    FP_INDICATOR 3, 24, 4, COPY_4
    FP_INDICATOR 4, 28, 4, COPY_4
    FP_INDICATOR 5, 32, 4, COPY_4
    FP_INDICATOR 6, 36, 4, COPY_4
    FP_INDICATOR 7, 40, 4, COPY_4
    FP_INDICATOR 8, 44, 4, COPY_4
    FP_INDICATOR 9, 48, 4, COPY_4
    FP_INDICATOR 10, 52, 4, COPY_4
    movl $OUTPUTS, QX_LAY(LAY_FP_COUNT)(%eax)
    movl $FP_TABLE, QX_LAY(LAY_FP_TD)(%eax)
    movl $CONN_LIST, QX_LAY(LAY_LIST_TD)(%eax)
    movl $OUTPUTS, QX_LAY(LAY_CONN_COUNT)(%eax)
    QX_VI_INIT_CODE_PTRS_END

/* Entry routine (top-level run): the element it was entered with calls. */
entry:
    mov %eax, %ecx
    jmp call_sequence

/* Start code (called as a subVI): its own entry element calls. */
start:
    lea QX_DS_ENTRY_QE(%ebp), %ecx
    movl $(after_sequence - qx_code_block), QX_QE_CODE(%ecx)
reloc_after:

/* The call; the calling element in %ecx, its continuation set. */
call_sequence:
    mov %ecx, %esi
    mov SUB_DS(%ebp), %edi
    test %edi, %edi
    jz 2f                           /* not linked: nothing to call */
    mov (%edi), %edi
    mov %ebp, QX_DS_HEADER_SIZE(%edi) /* where the sequence reports */
    lea CALL_RECORD(%ebp), %eax
    mov %eax, QX_QE_CALL_RECORD(%esi)
    orl $QX_CALL_IN_PROGRESS, (CALL_RECORD + QX_CR_FLAGS)(%ebp)
    lea QX_DS_ENTRY(%edi), %ebx
    push %ebx
    push %esi
    QX_CALL site_enter              /* VIEntrance(callerQE, entry) */
    add $8, %esp
    test %eax, %eax
    jz 1f
    mov QX_DS_START_CODE(%edi), %eax
    ret
1:  xor %eax, %eax
    ret
2:  mov QX_QE_CODE(%esi), %eax
    ret

/* Back as a subVI: leave the VIEntry. */
after_sequence:
    QX_EXIT_TO_CALLER site_exit

    QX_CODE_END code_end
patch_list:
    QX_CALL_SITE site_install, QX_SLOT_INSTALL_DEFAULT_CODE_PROCS
    QX_CALL_SITE site_enter, QX_SLOT_VI_ENTRANCE
    QX_CALL_SITE site_exit, QX_SLOT_VI_EXIT
    QX_RELOC_BEGIN 3
    QX_RELOC (reloc_entry-4)
    QX_RELOC (reloc_base-4)
    QX_RELOC (reloc_after-4)
    QX_RELOC_END
    QX_PATCH_END
