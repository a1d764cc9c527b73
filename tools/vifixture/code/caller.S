/* Code of a VI that calls one subVI: the linker stores the subVI's data-space
   handle in the first data word of this data space. The calling element enters the
   subVI's VIEntry by a patched relative call (VIEntrance) and, when the subVI
   runs on this thread, continues at the subVI's start code; the subVI's exit
   brings it back to the continuation stored in the element. At top level the
   element is the one the entry routine was entered with, whose continuation
   (the end of the run) is left as it is; as a subVI it is the data space's
   entry element, which leaves through a routine address loaded with a
   patched move (the two forms of call site). */
#include "qxdata/dataspace_offsets.inc"
#include "qxexec/exec_offsets.inc"
/* Where the execution tables start (vicode.inc). */
#define QX_TABLES (QX_DS_HEADER_SIZE + 4)
#include "vicode.inc"

#define SUB_DS (QX_DS_HEADER_SIZE + 0)
#define CALL_RECORD (QX_TABLES + QX_T_CALL)

    .text
    QX_CODE_HEADER init_code_ptrs, patch_list, code_end

init_code_ptrs:
    QX_VI_INIT_CODE_PTRS entry, start, code_end, site_install, reloc_entry, reloc_base

/* Entry routine (top-level run): the element it was entered with (in %eax)
   calls: the data space's own element at top level, the proxy caller's
   element when a caller from outside runs it. The call leaves the element's
   continuation alone, so the subVI's exit brings it straight to the end of
   the run, wherever that element belongs (as QX_END_TOP_LEVEL). */
entry:
    mov %eax, %ecx
    jmp call_sub

/* Start code (called as a subVI): its own entry element calls. */
start:
    lea QX_DS_ENTRY_QE(%ebp), %ecx
    movl $(after_sub - qx_code_block), QX_QE_CODE(%ecx)
reloc_after_sub:

/* The call; the calling element in %ecx, its continuation set. */
call_sub:
    push %ebx
    push %esi
    push %edi
    mov %ecx, %esi
    mov SUB_DS(%ebp), %edi          /* the subVI's data-space handle */
    test %edi, %edi
    jz 2f                           /* not linked: nothing to call */
    mov (%edi), %edi                /* its data space */
    lea CALL_RECORD(%ebp), %eax
    mov %eax, QX_QE_CALL_RECORD(%esi)
    orl $QX_CALL_IN_PROGRESS, (CALL_RECORD + QX_CR_FLAGS)(%ebp)
    lea QX_DS_ENTRY(%edi), %ebx     /* its VIEntry */
    push %ebx
    push %esi
    QX_CALL site_enter              /* VIEntrance(callerQE, entry) */
    add $8, %esp
    test %eax, %eax
    jz 1f
    mov QX_DS_START_CODE(%edi), %eax /* the subVI runs here: its start code */
    jmp 3f
1:  xor %eax, %eax                  /* it runs elsewhere or later */
    jmp 3f
2:  mov QX_QE_CODE(%esi), %eax      /* straight on to the continuation */
3:  pop %edi
    pop %esi
    pop %ebx
    ret

/* Back as a subVI: leave the VIEntry. */
after_sub:
    lea QX_DS_ENTRY(%ebp), %eax
    push %eax
    .byte 0xBA                      /* mov $VIExit, %edx */
site_exit:
    .long 0
    call *%edx                      /* VIExit(entry) */
    add $4, %esp
    QX_AFTER_EXIT

    QX_CODE_END code_end
patch_list:
    QX_CALL_SITE site_install, QX_SLOT_INSTALL_DEFAULT_CODE_PROCS
    QX_CALL_SITE site_enter, QX_SLOT_VI_ENTRANCE
    QX_CALL_SITE site_exit, QX_SLOT_VI_EXIT
    QX_RELOC_BEGIN 3
    QX_RELOC (reloc_entry-4)
    QX_RELOC (reloc_base-4)
    QX_RELOC (reloc_after_sub-4)
    QX_RELOC_END
    QX_PATCH_END
