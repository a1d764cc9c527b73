/* Code of a VI that holds its callers: I32 hold at the first data byte of its
   data space, I32 runs after it. Called as a subVI (start code), it comes back
   to its own start while hold is non-zero (its element keeps its thread, as
   a clump that waits by polling would), unless its element is being aborted;
   then it counts the run and leaves through its VIEntry. At top level it
   only counts. Its execution tables follow the two numbers. */
#include "qxdata/dataspace_offsets.inc"
#include "qxexec/exec_offsets.inc"
/* Where the execution tables start (vicode.inc). */
#define QX_TABLES (QX_DS_HEADER_SIZE + 8)
#include "vicode.inc"

#define HOLD (QX_DS_HEADER_SIZE + 0)
#define RUNS (QX_DS_HEADER_SIZE + 4)

    .text
    QX_CODE_HEADER init_code_ptrs, patch_list, code_end

init_code_ptrs:
    QX_VI_INIT_CODE_PTRS entry, start, code_end, site_install, reloc_entry, reloc_base

/* Entry routine (top-level run): data space in %ebp, element in %eax. */
entry:
    lock incl RUNS(%ebp)
    QX_END_TOP_LEVEL

/* Start code (called as a subVI): its own entry element in %eax. */
start:
    cmpb $0, QX_QE_ABORT(%eax)
    jne 1f
    cmpl $0, HOLD(%ebp)
    je 1f
    mov QX_DS_START_CODE(%ebp), %eax
    ret
1:  lock incl RUNS(%ebp)
    QX_EXIT_TO_CALLER site_exit

    QX_CODE_END code_end
patch_list:
    QX_CALL_SITE site_install, QX_SLOT_INSTALL_DEFAULT_CODE_PROCS
    QX_CALL_SITE site_exit, QX_SLOT_VI_EXIT
    QX_RELOC_BEGIN 2
    QX_RELOC (reloc_entry-4)
    QX_RELOC (reloc_base-4)
    QX_RELOC_END
    QX_PATCH_END
