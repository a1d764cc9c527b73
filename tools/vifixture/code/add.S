/* Code of a VI that adds two numbers: I32 x at the first data byte of its data
   space, I32 y after it, the I32 sum after that; marks the data space changed.
   Its execution tables follow the three numbers. Run at top level (entry
   routine) or as a subVI (start code, left through its VIEntry). */
#include "qxdata/dataspace_offsets.inc"
#include "qxexec/exec_offsets.inc"
/* Where the execution tables start (vicode.inc). */
#define QX_TABLES (QX_DS_HEADER_SIZE + 12)
#include "vicode.inc"

#define X (QX_DS_HEADER_SIZE + 0)
#define Y (QX_DS_HEADER_SIZE + 4)
#define SUM (QX_DS_HEADER_SIZE + 8)

    .text
    QX_CODE_HEADER init_code_ptrs, patch_list, code_end

init_code_ptrs:
    QX_VI_INIT_CODE_PTRS entry, start, code_end, site_install, reloc_entry, reloc_base

/* The sum, then MarkDataSpaceChanged(ds); data space in %ebp. */
add_numbers:
    mov X(%ebp), %eax
    add Y(%ebp), %eax
    mov %eax, SUM(%ebp)
    push %ebp
    QX_CALL site_mark
    add $4, %esp
    ret

/* Entry routine (top-level run): data space in %ebp, element in %eax. */
entry:
    push %eax
    call add_numbers
    pop %eax
    QX_END_TOP_LEVEL

/* Start code (called as a subVI): its own entry element in %eax. */
start:
    call add_numbers
    QX_EXIT_TO_CALLER site_exit

    QX_CODE_END code_end
patch_list:
    QX_CALL_SITE site_install, QX_SLOT_INSTALL_DEFAULT_CODE_PROCS
    QX_CALL_SITE site_mark, QX_SLOT_MARK_DATA_SPACE_CHANGED
    QX_CALL_SITE site_exit, QX_SLOT_VI_EXIT
    QX_RELOC_BEGIN 2
    QX_RELOC (reloc_entry-4)
    QX_RELOC (reloc_base-4)
    QX_RELOC_END
    QX_PATCH_END
